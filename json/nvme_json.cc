// JSON tokenizer, file reader, dotted-path lookups and typed decoders.
#include "json/nvme_json.h"

#include <assert.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <climits>

#include "json/hex.h"
#include "json/utf.h"

namespace {

bool is_digit(int c)
{
    return c >= '0' && c <= '9';
}

// Cursor over the text plus the output array. p is the next unread byte and end lies one past the
// last, so each read of *p needs p < end first.
struct parser {
    uint8_t *p;
    uint8_t *end;
    // Strings are unescaped over their own bytes, which changes the caller's text.
    bool decode;
    bool comments;
    struct nvme_json_val *values;
    size_t cap;
    // Values found so far, whether stored or not; this is how a pass without an array measures the
    // size needed.
    size_t n;
};

void emit(parser &ps, uint32_t type, uint8_t *start, uint32_t len)
{
    // Values beyond the capacity are counted but dropped, so the count stays right when the array
    // is too small or absent.
    if (ps.values && ps.n < ps.cap) {
        ps.values[ps.n].start = reinterpret_cast<char *>(start);
        ps.values[ps.n].len = len;
        ps.values[ps.n].type = type;
    }
    ps.n++;
}

// Whitespace and, when allowed, comments. 0 or a parse code.
int skip_ws(parser &ps)
{
    while (ps.p < ps.end) {
        uint8_t c = *ps.p;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ps.p++;
            continue;
        }
        if (c != '/' || !ps.comments)
            return 0;   // a '/' without comments is refused by the caller
        if (ps.p + 1 >= ps.end)
            return NVME_JSON_PARSE_INCOMPLETE;
        if (ps.p[1] == '*') {
            uint8_t *q = ps.p + 2;
            while (q + 1 < ps.end && !(q[0] == '*' && q[1] == '/'))
                q++;
            if (q + 1 >= ps.end)
                return NVME_JSON_PARSE_INCOMPLETE;
            ps.p = q + 2;
        } else if (ps.p[1] == '/') {
            uint8_t *q = ps.p + 2;
            // A line comment has to be ended by a line break inside the text. The break itself is
            // left for the next round, which skips it as whitespace.
            while (q < ps.end && *q != '\n' && *q != '\r')
                q++;
            if (q >= ps.end)
                return NVME_JSON_PARSE_INCOMPLETE;
            ps.p = q;
        } else {
            return NVME_JSON_PARSE_INVALID;
        }
    }
    return 0;
}

// Four hex digits at p; -2 when the text ends first, -1 on a non-hex digit.
int read_u4(const uint8_t *p, const uint8_t *end, uint32_t *out)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        // The end is tested before each digit, so a cut-off escape reports incomplete only if the
        // digits present are all hexadecimal.
        if (p + i >= end)
            return NVME_JSON_PARSE_INCOMPLETE;
        int d = json_hex_digit(p[i]);
        if (d < 0)
            return NVME_JSON_PARSE_INVALID;
        v = (v << 4) | (uint32_t)d;
    }
    *out = v;
    return 0;
}

// Length of a UTF-8 sequence judged by its first byte. 0 stands for bytes that cannot start a
// multi-byte sequence: continuation bytes, 0xc0, 0xc1 and those above 0xf4.
int utf8_needed(uint8_t c)
{
    if (c >= 0xc2 && c <= 0xdf)
        return 2;
    if (c >= 0xe0 && c <= 0xef)
        return 3;
    if (c >= 0xf0 && c <= 0xf4)
        return 4;
    return 0;
}

// At the opening quote; emits one value of the given type.
int parse_string(parser &ps, uint32_t type)
{
    ps.p++;
    uint8_t *start = ps.p;
    uint8_t *w = ps.p;
    uint64_t len = 0;

    for (;;) {
        if (ps.p >= ps.end)
            return NVME_JSON_PARSE_INCOMPLETE;
        uint8_t c = *ps.p;
        if (c == '"') {
            ps.p++;
            break;
        }
        // Raw control characters, line breaks included, must be written as escapes inside a
        // string.
        if (c < 0x20)
            return NVME_JSON_PARSE_INVALID;
        if (c == '\\') {
            if (ps.p + 1 >= ps.end)
                return NVME_JSON_PARSE_INCOMPLETE;
            uint8_t e = ps.p[1];
            uint8_t out = 0;
            switch (e) {
            case '"': out = '"'; break;
            case '\\': out = '\\'; break;
            case '/': out = '/'; break;
            case 'b': out = '\b'; break;
            case 'f': out = '\f'; break;
            case 'n': out = '\n'; break;
            case 'r': out = '\r'; break;
            case 't': out = '\t'; break;
            case 'u': break;
            default: return NVME_JSON_PARSE_INVALID;
            }
            if (e != 'u') {
                ps.p += 2;
                if (ps.decode)
                    *w++ = out;
                len++;
                continue;
            }
            uint32_t cp;
            int rc = read_u4(ps.p + 2, ps.end, &cp);
            if (rc)
                return rc;
            ps.p += 6;
            if (utf16_valid_surrogate_high(cp)) {
                if (ps.p >= ps.end || ps.p + 1 >= ps.end)
                    return NVME_JSON_PARSE_INCOMPLETE;
                if (ps.p[0] != '\\' || ps.p[1] != 'u')
                    return NVME_JSON_PARSE_INVALID;
                uint32_t low;
                rc = read_u4(ps.p + 2, ps.end, &low);
                if (rc)
                    return rc;
                if (!utf16_valid_surrogate_low(low))
                    return NVME_JSON_PARSE_INVALID;
                ps.p += 6;
                cp = utf16_decode_surrogate_pair(cp, low);
            } else if (utf16_valid_surrogate_low(cp)) {
                return NVME_JSON_PARSE_INVALID;
            }
            // The escape just read is longer than its UTF-8 form, so w never passes p.
            if (ps.decode)
                w += utf8_encode_unsafe(w, cp);
            len += (uint64_t)utf8_codepoint_len(cp);
        } else if (c >= 0x80) {
            int n = utf8_valid(ps.p, ps.end);
            if (n == 0) {
                // Tells a sequence cut off by the end of the text from a malformed one. With e2 82
                // as the last two bytes, three are needed and the one after the lead is a
                // continuation byte, so the result is incomplete rather than invalid.
                int need = utf8_needed(c);
                if (need && ps.end - ps.p < need) {
                    bool cont = true;
                    for (uint8_t *q = ps.p + 1; q < ps.end; q++)
                        cont = cont && (*q & 0xc0) == 0x80;
                    if (cont)
                        return NVME_JSON_PARSE_INCOMPLETE;
                }
                return NVME_JSON_PARSE_INVALID;
            }
            if (ps.decode) {
                // Source and target can overlap after an escape has shortened the string, hence
                // memmove; until the first escape both are the same place and no copy is needed.
                if (w != ps.p)
                    memmove(w, ps.p, (size_t)n);
                w += n;
            }
            ps.p += n;
            len += (uint64_t)n;
        } else {
            if (ps.decode)
                *w++ = c;
            ps.p++;
            len++;
        }
        // Checked on every round so that the narrowing to 32 bits in emit below loses nothing.
        if (len > UINT32_MAX)
            return NVME_JSON_PARSE_INVALID;
    }
    // The value is start and len only; no terminator is written, so readers must go by the length.
    emit(ps, type, start, (uint32_t)len);
    return 0;
}

// The digits of a fraction or an exponent: at least one.
int parse_digits(parser &ps)
{
    if (ps.p >= ps.end)
        return NVME_JSON_PARSE_INCOMPLETE;
    if (!is_digit(*ps.p))
        return NVME_JSON_PARSE_INVALID;
    while (ps.p < ps.end && is_digit(*ps.p))
        ps.p++;
    return 0;
}

// Checks the syntax and records the raw characters; conversion waits until a caller asks for a
// type. A number may end with the text, since only the parts that must follow a sign, a point, an
// exponent mark or 0x report incomplete.
int parse_number(parser &ps)
{
    uint8_t *start = ps.p;
    bool negative = false;

    if (*ps.p == '-') {
        negative = true;
        ps.p++;
        if (ps.p >= ps.end)
            return NVME_JSON_PARSE_INCOMPLETE;
    }
    // A leading zero stands alone or starts a hexadecimal number. In [012] the number ends after
    // the 0, and the main loop then refuses the 1 because it expects a comma or a bracket.
    if (*ps.p == '0') {
        ps.p++;
        if (ps.p < ps.end && (*ps.p == 'x' || *ps.p == 'X')) {
            if (negative)
                return NVME_JSON_PARSE_INVALID;
            ps.p++;
            if (ps.p >= ps.end)
                return NVME_JSON_PARSE_INCOMPLETE;
            if (json_hex_digit(*ps.p) < 0)
                return NVME_JSON_PARSE_INVALID;
            while (ps.p < ps.end && json_hex_digit(*ps.p) >= 0)
                ps.p++;
            // Hexadecimal numbers have no fraction or exponent; an e was already taken as a digit.
            goto done;
        }
    } else if (is_digit(*ps.p)) {
        while (ps.p < ps.end && is_digit(*ps.p))
            ps.p++;
    } else {
        return NVME_JSON_PARSE_INVALID;
    }
    if (ps.p < ps.end && *ps.p == '.') {
        ps.p++;
        if (int rc = parse_digits(ps))
            return rc;
    }
    if (ps.p < ps.end && (*ps.p == 'e' || *ps.p == 'E')) {
        ps.p++;
        if (ps.p < ps.end && (*ps.p == '+' || *ps.p == '-'))
            ps.p++;
        if (int rc = parse_digits(ps))
            return rc;
    }
done:
    if ((size_t)(ps.p - start) > UINT32_MAX)
        return NVME_JSON_PARSE_INVALID;
    emit(ps, NVME_JSON_VAL_NUMBER, start, (uint32_t)(ps.p - start));
    return 0;
}

int parse_literal(parser &ps)
{
    static const struct {
        const char *text;
        uint32_t type;
    } lits[] = {{"true", NVME_JSON_VAL_TRUE}, {"false", NVME_JSON_VAL_FALSE}, {"null", NVME_JSON_VAL_NULL}};

    // The three words start with different letters, so the first character settles which one is
    // meant, and a later mismatch is final: "tru" at the end of the text is incomplete, "trux" is
    // invalid.
    for (const auto &lit : lits) {
        if (*ps.p != (uint8_t)lit.text[0])
            continue;
        size_t n = strlen(lit.text);
        for (size_t i = 1; i < n; i++) {
            if (ps.p + i >= ps.end)
                return NVME_JSON_PARSE_INCOMPLETE;
            if (ps.p[i] != (uint8_t)lit.text[i])
                return NVME_JSON_PARSE_INVALID;
        }
        emit(ps, lit.type, ps.p, (uint32_t)n);
        ps.p += n;
        return 0;
    }
    return NVME_JSON_PARSE_INVALID;
}

// What may come next. The two "or_end" states hold only right after an opening bracket, which
// permits empty containers; after a comma a plain value or name is due, so [1,] is refused.
enum class pstate { value, value_or_end, name, name_or_end, after_value };

} // namespace

// Loop with an explicit stack instead of recursion. Returns the number of values or a negative
// parse code. Callers can run it once without an array to learn the count and again to fill one; a
// decoding pass must come last, because it overwrites the escapes another pass would need. Content
// after the top-level value is not parsed; end shows where it starts.
ssize_t nvme_json_parse(void *json, size_t size, struct nvme_json_val *values, size_t num_values, void **end,
                        uint32_t flags)
{
    parser ps;
    ps.p = static_cast<uint8_t *>(json);
    ps.end = ps.p + size;
    ps.decode = (flags & NVME_JSON_PARSE_FLAG_DECODE_IN_PLACE) != 0;
    ps.comments = (flags & NVME_JSON_PARSE_FLAG_ALLOW_COMMENTS) != 0;
    ps.values = values;
    ps.cap = values ? num_values : 0;
    ps.n = 0;

    // One entry per open container: the index of its begin value, needed to fill in the length on
    // closing, and its type, which decides the matching bracket.
    struct {
        size_t begin;
        uint32_t type;
    } stack[NVME_JSON_MAX_NESTING_DEPTH];
    int depth = 0;
    pstate st = pstate::value;
    int rc = 0;

    for (;;) {
        rc = skip_ws(ps);
        if (rc)
            break;
        // Tested before the end of the text, so that a document ending right after its top-level
        // value is complete rather than cut off.
        if (st == pstate::after_value && depth == 0)
            break;   // the top-level value is complete
        if (ps.p >= ps.end) {
            rc = NVME_JSON_PARSE_INCOMPLETE;
            break;
        }
        uint8_t c = *ps.p;
        bool close = false;

        switch (st) {
        case pstate::value_or_end:
            if (c == ']') {
                close = true;
                break;
            }
            [[fallthrough]];
        case pstate::value:
            if (c == '{' || c == '[') {
                // Refusing here, before the push, keeps the index into stack in range.
                if (depth == NVME_JSON_MAX_NESTING_DEPTH) {
                    rc = NVME_JSON_PARSE_MAX_DEPTH_EXCEEDED;
                    break;
                }
                uint32_t type = c == '{' ? NVME_JSON_VAL_OBJECT_BEGIN : NVME_JSON_VAL_ARRAY_BEGIN;
                stack[depth].begin = ps.n;
                stack[depth].type = type;
                depth++;
                // The length is unknown yet; 0 holds the place until the container closes.
                emit(ps, type, ps.p, 0);
                ps.p++;
                st = c == '{' ? pstate::name_or_end : pstate::value_or_end;
            } else if (c == '"') {
                rc = parse_string(ps, NVME_JSON_VAL_STRING);
                st = pstate::after_value;
            } else if (c == '-' || is_digit(c)) {
                rc = parse_number(ps);
                st = pstate::after_value;
            } else {
                rc = parse_literal(ps);
                st = pstate::after_value;
            }
            break;
        case pstate::name_or_end:
            if (c == '}') {
                close = true;
                break;
            }
            [[fallthrough]];
        case pstate::name:
            if (c != '"') {
                rc = NVME_JSON_PARSE_INVALID;
                break;
            }
            rc = parse_string(ps, NVME_JSON_VAL_NAME);
            if (rc)
                break;
            rc = skip_ws(ps);
            if (rc)
                break;
            if (ps.p >= ps.end) {
                rc = NVME_JSON_PARSE_INCOMPLETE;
                break;
            }
            if (*ps.p != ':') {
                rc = NVME_JSON_PARSE_INVALID;
                break;
            }
            ps.p++;
            st = pstate::value;
            break;
        case pstate::after_value: {
            // depth is at least 1 here, because this state at depth 0 has already left the loop.
            bool in_object = stack[depth - 1].type == NVME_JSON_VAL_OBJECT_BEGIN;
            if (c == ',') {
                ps.p++;
                st = in_object ? pstate::name : pstate::value;
            } else if (c == (in_object ? '}' : ']')) {
                close = true;
            } else {
                rc = NVME_JSON_PARSE_INVALID;
            }
            break;
        }
        }
        // The breaks above leave only the switch; this one ends the parse.
        if (rc)
            break;
        if (close) {
            assert(depth > 0);
            depth--;
            size_t begin = stack[depth].begin;
            uint32_t end_type = stack[depth].type == NVME_JSON_VAL_OBJECT_BEGIN ? NVME_JSON_VAL_OBJECT_END
                                                                              : NVME_JSON_VAL_ARRAY_END;
            // With too small an array the begin value may never have been stored, and then there
            // is no length to fill in.
            if (ps.values && begin < ps.cap) {
                assert(ps.values[begin].type == stack[depth].type);
                // Counts the values strictly between begin and end, nested ones included. For
                // [1,2] the begin is at 0 and n is 3, so len is 2 and the end value lands at 0 + 2
                // + 1 = 3. The lookups below rely on this to jump over containers.
                size_t between = ps.n - begin - 1;
                if (between > UINT32_MAX) {
                    rc = NVME_JSON_PARSE_INVALID;
                    break;
                }
                ps.values[begin].len = (uint32_t)between;
            }
            emit(ps, end_type, ps.p, 1);
            ps.p++;
            st = pstate::after_value;
        }
    }

    // Set on failure too, to the position the parser had reached.
    if (end)
        *end = ps.p;
    if (rc)
        return rc;
    return (ssize_t)ps.n;
}

void print_json_error(FILE *stream, int code, const char *path)
{
    switch (code) {
    case NVME_JSON_PARSE_MAX_DEPTH_EXCEEDED:
        fprintf(stream, "%s: maximum nesting depth exceeded\n", path);
        break;
    case NVME_JSON_PARSE_INCOMPLETE:
        fprintf(stream, "%s: incomplete JSON\n", path);
        break;
    case NVME_JSON_PARSE_INVALID:
        fprintf(stream, "%s: invalid JSON\n", path);
        break;
    default:
        fprintf(stream, "%s: unknown JSON parse error\n", path);
        break;
    }
}

namespace {

// The buffer starts at 128 KiB and doubles between reads. Fourteen reads allow 13 doublings, so
// the largest file accepted is 1 GiB.
constexpr size_t k_first_read = 128 * 1024;
constexpr int k_max_reads = 14;

// Fills buf[*len..cap) from fd; 1 at end of file, 0 when full, -1 on error.
int fill(int fd, char *buf, size_t cap, size_t *len)
{
    // A read may deliver less than asked for, so it is repeated until the buffer is full or the
    // file ends; an interruption by a signal is simply retried.
    while (*len < cap) {
        ssize_t n = read(fd, buf + *len, cap - *len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            return 1;
        *len += (size_t)n;
    }
    return 0;
}

// The whole file in a buffer with a terminator after its bytes.
char *read_file(const char *path, size_t *out_len)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "%s: file open error\n", path);
        return nullptr;
    }
    size_t cap = k_first_read;
    size_t len = 0;
    char *buf = static_cast<char *>(malloc(cap + 1));
    // A failed allocation skips the loop and leaves through the shared close and error path.
    int rc = buf ? 0 : -1;
    for (int reads = 1; rc == 0; reads++) {
        rc = fill(fd, buf, cap, &len);
        if (rc != 0)
            break;
        if (reads == k_max_reads) {
            // Full after the last read: the file is too large unless it ends right here.
            char probe;
            ssize_t n;
            do {
                n = read(fd, &probe, 1);
            } while (n < 0 && errno == EINTR);
            // Exactly at the limit, only an end of file on the extra byte makes the content
            // complete.
            rc = n == 0 ? 1 : -1;
            break;
        }
        // One byte beyond cap is kept for the terminator. The result goes into its own pointer,
        // because a failed realloc leaves the old buffer allocated and it still has to be freed.
        char *bigger = static_cast<char *>(realloc(buf, cap * 2 + 1));
        if (!bigger) {
            rc = -1;
            break;
        }
        buf = bigger;
        cap *= 2;
    }
    close(fd);
    if (rc != 1) {
        free(buf);
        fprintf(stderr, "%s: file read error\n", path);
        return nullptr;
    }
    buf[len] = '\0';
    *out_len = len;
    return buf;
}

} // namespace

// On success doc owns both the text and the values, whose start pointers lead into that text, so
// the two must live and be released together through nvme_json_config_close. On failure doc is not
// touched and everything allocated here is freed.
int nvme_json_parse_config(const char *path, nvme_json_t *doc)
{
    size_t len = 0;
    char *text = read_file(path, &len);
    if (!text)
        return -1;

    // Counting pass. It must not decode, since the second pass has to find the escapes still in
    // place.
    ssize_t count = nvme_json_parse(text, len, nullptr, 0, nullptr, NVME_JSON_PARSE_FLAG_ALLOW_COMMENTS);
    if (count <= 0) {
        print_json_error(stderr, (int)count, path);
        free(text);
        return -1;
    }
    auto *values = static_cast<struct nvme_json_val *>(calloc((size_t)count, sizeof(struct nvme_json_val)));
    if (!values) {
        perror("values calloc");
        free(text);
        return -1;
    }
    ssize_t rc = nvme_json_parse(text, len, values, (size_t)count, nullptr,
                                 NVME_JSON_PARSE_FLAG_ALLOW_COMMENTS | NVME_JSON_PARSE_FLAG_DECODE_IN_PLACE);
    // Both passes must agree on the count. A different but non-negative result has no parse code,
    // so 0 is passed and the message says unknown error.
    if (rc != count) {
        print_json_error(stderr, rc < 0 ? (int)rc : 0, path);
        free(values);
        free(text);
        return -1;
    }
    doc->text = text;
    doc->values = values;
    doc->count = (size_t)count;
    return 0;
}

void nvme_json_config_close(nvme_json_t *doc)
{
    if (!doc)
        return;
    free(doc->values);
    free(doc->text);
    // With the pointers cleared a second close frees nothing, and valid_pos refuses every later
    // position.
    doc->values = nullptr;
    doc->text = nullptr;
    doc->count = 0;
}

int nvme_read_config_file(nvme_json_t *doc, const char *env_name, const char *default_path)
{
    // A set environment variable wins over the default path; with neither there is nothing to read
    // and the call fails.
    const char *path = env_name ? getenv(env_name) : nullptr;
    if (!path)
        path = default_path;
    if (!path)
        return -1;
    return nvme_json_parse_config(path, doc);
}

// ---- lookup paths ----

void nvme_json_free_path(struct json_path_node *head)
{
    while (head) {
        struct json_path_node *next = head->next;
        free(head);
        head = next;
    }
}

// Splits a path such as "ctrl.ns[2].size" into three linked nodes, the middle one with index 2.
// Returns null for an empty, overlong or malformed path and for one with blanks or tabs. The
// caller frees the list with nvme_json_free_path.
struct json_path_node *nvme_json_parse_path(const char *path)
{
    if (!path)
        return nullptr;
    // Looking one character past the limit is enough to tell a path of exactly the maximum length
    // from a longer one.
    size_t plen = strnlen(path, NVME_JSON_PATH_MAX_LEN + 1);
    if (plen == 0 || plen > NVME_JSON_PATH_MAX_LEN)
        return nullptr;
    if (memchr(path, ' ', plen) || memchr(path, '\t', plen))
        return nullptr;

    struct json_path_node *head = nullptr, *tail = nullptr;
    const char *p = path;
    const char *end = path + plen;
    while (p < end) {
        const char *dot = static_cast<const char *>(memchr(p, '.', (size_t)(end - p)));
        const char *seg_end = dot ? dot : end;
        if (seg_end == p) {
            // Empty segments are dropped, so "a..b" means the same as "a.b".
            p = seg_end + 1;   // empty segment
            continue;
        }
        const char *br = static_cast<const char *>(memchr(p, '[', (size_t)(seg_end - p)));
        const char *name_end = br ? br : seg_end;
        size_t name_len = (size_t)(name_end - p);
        if (name_len > NVME_JSON_PATH_NAME_MAX_LEN)
            goto fail;

        {
            bool no_index = true;
            int index = 0;
            if (br) {
                // "[digits]" closing the segment; a leading '-' makes it "no index".
                const char *q = br + 1;
                bool neg = false;
                if (q < seg_end && *q == '-') {
                    neg = true;
                    q++;
                }
                if (q >= seg_end || !is_digit(*q))
                    goto fail;
                long long v = 0;
                while (q < seg_end && is_digit(*q)) {
                    v = v * 10 + (*q - '0');
                    // Checked per digit: v is at most INT_MAX before each multiplication, so the
                    // long long cannot overflow.
                    if (v > INT_MAX)
                        goto fail;
                    q++;
                }
                // The bracket must be the last character of the segment, which refuses "a[1]b" as
                // well as "a[1][2]".
                if (q + 1 != seg_end || *q != ']')
                    goto fail;
                if (!neg) {
                    no_index = false;
                    index = (int)v;
                }
            }
            auto *node = static_cast<struct json_path_node *>(calloc(1, sizeof(struct json_path_node)));
            if (!node)
                goto fail;
            memcpy(node->name, p, name_len);
            node->name[name_len] = '\0';
            node->no_index = no_index;
            node->index = index;
            node->prev = tail;
            if (tail)
                tail->next = node;
            else
                head = node;
            tail = node;
        }
        p = seg_end + 1;
    }
    return head;
fail:
    // Frees the nodes linked so far, so a failure halfway through leaks nothing.
    nvme_json_free_path(head);
    return nullptr;
}

namespace {

// Number of values the value at i takes, its end value included.
size_t value_span(const nvme_json_t *doc, size_t i)
{
    const struct nvme_json_val &v = doc->values[i];
    if (v.type == NVME_JSON_VAL_ARRAY_BEGIN || v.type == NVME_JSON_VAL_OBJECT_BEGIN) {
        size_t end = i + (size_t)v.len + 1;
        // Relies on each container's end type being numbered one above its begin type. Where
        // assertions are compiled out, the fallback below takes over.
        bool matched = end < doc->count && doc->values[end].type == v.type + 1;
        assert(matched && "container end matches its begin");
        if (!matched)
            return doc->count - i;   // stop the walk rather than read past the values
        // The contents plus the begin and end values: the array [1,2] has len 2 and spans 4.
        return (size_t)v.len + 2;
    }
    return 1;
}

bool valid_pos(const nvme_json_t *doc, long pos)
{
    return doc && doc->values && pos >= 0 && (size_t)pos < doc->count;
}

bool name_equals(const struct nvme_json_val &v, const char *name)
{
    size_t n = strlen(name);
    // Names in the text carry no terminator, so the lengths must match before the bytes are
    // compared.
    return v.len == n && memcmp(v.start, name, n) == 0;
}

// Position of the first direct member named name of the object at obj, or -1.
long find_member(const nvme_json_t *doc, long obj, const char *name)
{
    if (!valid_pos(doc, obj) || doc->values[obj].type != NVME_JSON_VAL_OBJECT_BEGIN)
        return -1;
    size_t i = (size_t)obj + 1;
    while (i < doc->count && doc->values[i].type != NVME_JSON_VAL_OBJECT_END) {
        bool member = doc->values[i].type == NVME_JSON_VAL_NAME && i + 1 < doc->count;
        assert(member && "object holds name and value pairs");
        if (!member)
            return -1;
        if (name_equals(doc->values[i], name))
            return (long)i;
        // Steps over the name and its entire value, so equal names deeper down are not found. In
        // {"a":{"b":1},"b":2} the name a is at 1 and its object spans 4, which leads straight to
        // the outer b at 6. Of duplicate names the first one wins.
        i += 1 + value_span(doc, i + 1);
    }
    return -1;
}

// Position of object element n of the array at arr, or -1.
long select_element(const nvme_json_t *doc, long arr, int n)
{
    if (!valid_pos(doc, arr) || doc->values[arr].type != NVME_JSON_VAL_ARRAY_BEGIN)
        return -1;
    int seen = 0;
    size_t i = (size_t)arr + 1;
    while (i < doc->count && doc->values[i].type != NVME_JSON_VAL_ARRAY_END) {
        // Only objects are counted, other elements are passed over: in [1,{},2,{}] index 1 is the
        // second object. A negative n matches nothing.
        if (doc->values[i].type == NVME_JSON_VAL_OBJECT_BEGIN) {
            if (seen == n)
                return (long)i;
            seen++;
        }
        i += value_span(doc, i);
    }
    return -1;
}

// Counts by the same rule as select_element, so indexes from 0 to the result minus 1 can be
// selected. The caller must have checked that arr is an array.
int count_objects(const nvme_json_t *doc, long arr)
{
    int seen = 0;
    size_t i = (size_t)arr + 1;
    while (i < doc->count && doc->values[i].type != NVME_JSON_VAL_ARRAY_END) {
        if (doc->values[i].type == NVME_JSON_VAL_OBJECT_BEGIN)
            seen++;
        i += value_span(doc, i);
    }
    return seen;
}

// Member name position of seg in the object at obj; -1 when missing or null.
long member_of(const nvme_json_t *doc, long obj, const struct json_path_node *seg)
{
    long m = find_member(doc, obj, seg->name);
    // A null value is treated as if the member were absent, here and so in all the path lookups.
    if (m < 0 || (size_t)m + 1 >= doc->count || doc->values[m + 1].type == NVME_JSON_VAL_NULL)
        return -1;
    return m;
}

// Walks the segments before last (exclusive); the object reached, or -1.
long walk(const nvme_json_t *doc, const struct json_path_node *seg, const struct json_path_node *last)
{
    // Starts at the top-level value, which must be an object. A path with a single segment never
    // enters the loop and yields that object itself.
    long cur = 0;
    if (!valid_pos(doc, cur) || doc->values[0].type != NVME_JSON_VAL_OBJECT_BEGIN)
        return -1;
    for (; seg && seg != last; seg = seg->next) {
        long m = member_of(doc, cur, seg);
        if (m < 0)
            return -1;
        long v = m + 1;
        // Without an index the member has to be an object; with one it has to be an array, and the
        // chosen object in it becomes the current one.
        if (seg->no_index) {
            if (doc->values[v].type != NVME_JSON_VAL_OBJECT_BEGIN)
                return -1;
            cur = v;
        } else {
            cur = select_element(doc, v, seg->index);
            if (cur < 0)
                return -1;
        }
    }
    return cur;
}

const struct json_path_node *last_node(const struct json_path_node *head)
{
    while (head && head->next)
        head = head->next;
    return head;
}

int decode_byte(const struct nvme_json_val *val, uint8_t *out)
{
    // Integer part only, from a terminated copy, read like strtol with base 0.
    char tmp[128];
    const char *s = val->start;
    size_t n = 0;
    // In hexadecimal an e is a digit and must not end the integer part.
    bool hex = val->len > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    while (n < val->len) {
        char c = s[n];
        if (!hex && (c == '.' || c == 'e' || c == 'E'))
            break;
        n++;
    }
    // Also refuses a number that would not fit in tmp with its terminator.
    if (n == 0 || n >= sizeof(tmp))
        return -1;
    memcpy(tmp, s, n);
    tmp[n] = '\0';
    errno = 0;
    char *endp = nullptr;
    long long v = strtoll(tmp, &endp, 0);
    // Takes signed and unsigned bytes alike and keeps the low 8 bits: -1 is stored as 0xff, the
    // same as 255.
    if (errno || endp == tmp || v < -127 || v > 255)
        return -1;
    *out = (uint8_t)(v & 0xff);
    return 0;
}

// The type of the value found decides the conversion, and size is both the room in buf and, for
// numbers, the integer width wanted.
int decode_into(const struct nvme_json_val *val, void *buf, size_t size)
{
    if (size == 0)
        return -1;
    switch (val->type) {
    // Booleans write a single byte whatever size is, so callers with a wider variable should clear
    // it first.
    case NVME_JSON_VAL_TRUE:
    case NVME_JSON_VAL_FALSE:
        *static_cast<uint8_t *>(buf) = val->type == NVME_JSON_VAL_TRUE ? 1 : 0;
        return 0;
    case NVME_JSON_VAL_NUMBER:
        switch (size) {
        case 1:
            return decode_byte(val, static_cast<uint8_t *>(buf));
        case 2:
            // The signed decoders serve signed and unsigned callers at this width and the next
            // two, since they also take positive values up to the unsigned maximum.
            return nvme_json_decode_int16(val, buf) ? -1 : 0;
        case 4:
            return nvme_json_decode_int32(val, buf) ? -1 : 0;
        case 8:
            return nvme_json_decode_int64(val, buf) ? -1 : 0;
        default:
            fprintf(stderr, "Wrong size %ld for integer value\n", (long)size);
            return -1;
        }
    case NVME_JSON_VAL_STRING: {
        // A long string is cut to fit and still terminated. Size 0 was refused above, otherwise
        // size - 1 would wrap around.
        size_t n = val->len < size - 1 ? val->len : size - 1;
        memcpy(buf, val->start, n);
        static_cast<char *>(buf)[n] = '\0';
        return 0;
    }
    default:
        return -1;
    }
}

} // namespace

namespace {

// Parses path, finds the member it names and hands f its name position and the path's last segment; f's
// answer, or -1 when the path does not parse or the member is missing or null.
template <typename F>
long on_path_member(const nvme_json_t *doc, const char *path, F &&f)
{
    struct json_path_node *segs = nvme_json_parse_path(path);
    if (!segs)
        return -1;
    const struct json_path_node *last = last_node(segs);
    long rc = -1;
    long obj = walk(doc, segs, last);
    if (obj >= 0) {
        // walk stops at the object that holds the last segment, so the final name is looked up
        // here and f can rely on a value at m + 1.
        long m = member_of(doc, obj, last);
        if (m >= 0)
            rc = f(m, last);
    }
    // Freed only after f has run, because f may still read the last segment.
    nvme_json_free_path(segs);
    return rc;
}

} // namespace

int nvme_json_get_value(const nvme_json_t *doc, const char *path, void *buf, size_t size)
{
    if (!doc || !buf)
        return -1;
    return (int)on_path_member(doc, path, [&](long m, const struct json_path_node *) -> long {
        return decode_into(&doc->values[m + 1], buf, size);
    });
}

int nvme_json_get_array_size(const nvme_json_t *doc, const char *path)
{
    if (!doc)
        return -1;
    return (int)on_path_member(doc, path, [&](long m, const struct json_path_node *) -> long {
        // Gives the number of objects in the array, not of all its elements: [] and [1,2] both
        // give 0, and a value that is not an array gives -1.
        return doc->values[m + 1].type == NVME_JSON_VAL_ARRAY_BEGIN ? count_objects(doc, m + 1) : -1;
    });
}

int nvme_json_get_obj(const nvme_json_t *doc, const char *path)
{
    if (!doc)
        return -1;
    long rc = on_path_member(doc, path, [&](long m, const struct json_path_node *last) -> long {
        // Two kinds of position come back: without an index that of the member's name, with an
        // index that of the chosen object itself.
        return last->no_index ? m : select_element(doc, m + 1, last->index);
    });
    return rc > INT_MAX ? -1 : (int)rc;
}

int nvme_json_get_obj_value(const nvme_json_t *doc, int pos, const char *name, void *buf, size_t size)
{
    if (!valid_pos(doc, pos) || !name || !buf)
        return -1;
    // pos may be an object or the name right before it, the two forms nvme_json_get_obj returns,
    // so the scan moves forward to the object's begin.
    size_t i = (size_t)pos;
    while (i < doc->count && doc->values[i].type != NVME_JSON_VAL_OBJECT_BEGIN)
        i++;
    if (i >= doc->count)
        return -1;
    long m = find_member(doc, (long)i, name);
    if (m < 0 || doc->values[m + 1].type == NVME_JSON_VAL_NULL)
        return -1;
    return decode_into(&doc->values[m + 1], buf, size);
}

// Looks only at direct members of obj and returns the position of the value, ready for
// nvme_json_decode_value or, for a container, for the two iterators below.
int nvme_json_find_member(const nvme_json_t *doc, int obj, const char *name)
{
    if (!name)
        return -1;
    long m = find_member(doc, obj, name);
    if (m < 0 || (size_t)m + 1 >= doc->count || doc->values[m + 1].type == NVME_JSON_VAL_NULL || m + 1 > INT_MAX)
        return -1;
    return (int)(m + 1);
}

int nvme_json_next_object(const nvme_json_t *doc, int arr, int prev)
{
    if (!valid_pos(doc, arr) || doc->values[arr].type != NVME_JSON_VAL_ARRAY_BEGIN)
        return -1;
    // Index of the array's end value. For [{}] at 0 the span is 4, so end is 3.
    size_t end = (size_t)arr + value_span(doc, (size_t)arr) - 1;
    size_t i = prev < 0 ? (size_t)arr + 1 : (size_t)prev + value_span(doc, (size_t)prev);
    if (prev >= 0 && (prev <= arr || (size_t)prev >= end))
        return -1;
    // Whole elements are stepped over, so objects nested inside an element are not returned. A
    // walk starts with prev at -1 and then passes back each position it was given, until -1 ends
    // it.
    for (; i < end; i += value_span(doc, i))
        if (doc->values[i].type == NVME_JSON_VAL_OBJECT_BEGIN)
            return i > INT_MAX ? -1 : (int)i;
    return -1;
}

// Iterates like nvme_json_next_object but returns positions of names; the value of each member is
// at the position plus one.
int nvme_json_next_member(const nvme_json_t *doc, int obj, int prev)
{
    if (!valid_pos(doc, obj) || doc->values[obj].type != NVME_JSON_VAL_OBJECT_BEGIN)
        return -1;
    size_t end = (size_t)obj + value_span(doc, (size_t)obj) - 1;
    // prev must be a name inside this object, and this is settled before its value is measured
    // below.
    if (prev >= 0 && (prev <= obj || (size_t)prev >= end || doc->values[prev].type != NVME_JSON_VAL_NAME))
        return -1;
    size_t i = prev < 0 ? (size_t)obj + 1 : (size_t)prev + 1 + value_span(doc, (size_t)prev + 1);
    if (i >= end || doc->values[i].type != NVME_JSON_VAL_NAME || i + 1 >= end || i > INT_MAX)
        return -1;
    return (int)i;
}

int nvme_json_decode_value(const nvme_json_t *doc, int pos, void *buf, size_t size)
{
    if (!valid_pos(doc, pos) || !buf)
        return -1;
    return decode_into(&doc->values[pos], buf, size);
}

int nvme_json_verify_value(const nvme_json_t *doc, const char *path, uint32_t expected)
{
    // Starts at 0 because a boolean or a short string fills only part of the four bytes. The
    // results stay distinct: -1 when the value cannot be read, -EINVAL when it was read but
    // differs.
    uint32_t v = 0;
    int rc = nvme_json_get_value(doc, path, &v, sizeof(v));
    if (rc)
        return rc;
    return v == expected ? 0 : -EINVAL;
}

int nvme_json_verify_lte_value(const nvme_json_t *doc, const char *path, uint32_t limit)
{
    uint32_t v = 0;
    int rc = nvme_json_get_value(doc, path, &v, sizeof(v));
    if (rc)
        return rc;
    // The comparison is unsigned, so a negative number in the document counts as a very large one:
    // -1 is stored as 4294967295 and exceeds every smaller limit.
    return v <= limit ? 0 : -EINVAL;
}

// ---- numbers ----

int nvme_json_number_split(const struct nvme_json_val *val, struct nvme_json_number *num)
{
    // Splits a number into sign, significand and power of ten without floating point, so no digit
    // is rounded. Integers come out with exponent 0 however they are written, as long as they fit
    // in 64 bits: 1.50e2 gathers 150 with two fraction digits, and 2 - 2 leaves 150 and 0.
    if (!val || val->type != NVME_JSON_VAL_NUMBER || val->len == 0)
        return -EINVAL;
    const char *p = val->start;
    const char *end = p + val->len;
    bool negative = false;
    uint64_t sig = 0;

    if (*p == '-') {
        negative = true;
        p++;
    }
    if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
        if (p == end)
            return -EINVAL;
        for (; p < end; p++) {
            int d = json_hex_digit(*p);
            if (d < 0)
                return -EINVAL;
            // The limit is rearranged so that the test itself cannot overflow; it runs before sig
            // is multiplied.
            if (sig > (UINT64_MAX - (uint64_t)d) / 16)
                return -ERANGE;
            sig = sig * 16 + (uint64_t)d;
        }
        num->negative = negative;
        num->significand = sig;
        num->exponent = 0;
        return 0;
    }

    uint64_t frac = 0;
    bool any = false;
    // Shared by the integer part, the fraction and the exponent. The first two gather into the
    // same significand, and frac remembers how many digits came after the point: 1.5 gives 15 with
    // frac 1. any records that at least one digit was seen.
    auto digits = [&](uint64_t &acc, bool count_frac) -> int {
        while (p < end && is_digit(*p)) {
            uint64_t d = (uint64_t)(*p - '0');
            if (acc > (UINT64_MAX - d) / 10)
                return -ERANGE;
            acc = acc * 10 + d;
            if (count_frac)
                frac++;
            any = true;
            p++;
        }
        return 0;
    };
    if (digits(sig, false))
        return -ERANGE;
    if (p < end && *p == '.') {
        p++;
        if (digits(sig, true))
            return -ERANGE;
    }
    if (!any)
        return -EINVAL;

    int64_t exp = 0;
    if (p < end && (*p == 'e' || *p == 'E')) {
        p++;
        bool exp_neg = false;
        if (p < end && (*p == '+' || *p == '-')) {
            exp_neg = *p == '-';
            p++;
        }
        uint64_t eabs = 0;
        any = false;
        if (digits(eabs, false))
            return -ERANGE;
        if (!any)
            return -EINVAL;
        if (exp_neg) {
            // The negative range reaches one further than the positive one. Negating in unsigned
            // arithmetic lets 2^63 become INT64_MIN without signed overflow.
            if (eabs > (uint64_t)INT64_MAX + 1)
                return -ERANGE;
            exp = (int64_t)(0 - eabs);
        } else {
            if (eabs > (uint64_t)INT64_MAX)
                return -ERANGE;
            exp = (int64_t)eabs;
        }
    }
    if (p != end)
        return -EINVAL;

    // Makes sure the subtraction below cannot pass INT64_MIN.
    if (frac > (uint64_t)INT64_MAX || exp < INT64_MIN + (int64_t)frac)
        return -ERANGE;
    exp -= (int64_t)frac;

    if (sig == 0) {
        exp = 0;   // zero is zero whatever its exponent
    } else if (exp < 0) {
        // Trailing zeros are moved into the exponent only while the division is exact, so the
        // value is unchanged: 10e-1 becomes 1 with exponent 0, and 1.20 becomes 12 with exponent
        // -1.
        while (exp < 0 && sig >= 10 && sig % 10 == 0) {
            sig /= 10;
            exp++;
        }
    } else {
        // A positive exponent is multiplied out as far as 64 bits allow. 1e3 becomes 1000 with
        // exponent 0, whereas 1e30 stops at 10^19 with 11 left over.
        while (exp > 0 && sig <= UINT64_MAX / 10) {
            sig *= 10;
            exp--;
        }
    }
    num->negative = negative;
    num->significand = sig;
    num->exponent = exp;
    return 0;
}

namespace {

int split_integer(const struct nvme_json_val *val, struct nvme_json_number *num)
{
    int rc = nvme_json_number_split(val, num);
    if (rc)
        return rc;
    // After the split an exponent that is not 0 means either a real fraction, as in 1.5, or an
    // integer too large for 64 bits, as in 1e30.
    if (num->exponent != 0)
        return -ERANGE;
    return 0;
}

// An integer stored as the U-wide two's complement pattern. Without negatives any minus sign (-0 too) is
// refused; neg_max and pos_max bound the magnitude, and signed decoders take positives up to the unsigned
// maximum, as the same bits.
template <typename U>
int decode_integer(const struct nvme_json_val *val, void *out, bool negatives, uint64_t neg_max,
                   uint64_t pos_max)
{
    struct nvme_json_number num;
    int rc = split_integer(val, &num);
    if (rc)
        return rc;
    if (num.negative ? !negatives || num.significand > neg_max : num.significand > pos_max)
        return -ERANGE;
    // Negation in unsigned arithmetic yields the two's complement bits: -2 as 16 bits is 0xfffe.
    // The outer cast is needed because a 16-bit operand is promoted to int.
    U v = num.negative ? (U)(0 - (U)num.significand) : (U)num.significand;
    // out is written only after every check has passed, so a refused number leaves the caller's
    // variable as it was. Copying bytes asks for no particular type or alignment behind out.
    memcpy(out, &v, sizeof(v));
    return 0;
}

} // namespace

int nvme_json_decode_bool(const struct nvme_json_val *val, void *out)
{
    if (!val || (val->type != NVME_JSON_VAL_TRUE && val->type != NVME_JSON_VAL_FALSE))
        return -1;
    *static_cast<uint8_t *>(out) = val->type == NVME_JSON_VAL_TRUE ? 1 : 0;
    return 0;
}

int nvme_json_decode_int16(const struct nvme_json_val *val, void *out)
{
    // A value such as 40000 is accepted and stored as 0x9c40, which an int16_t reads back as
    // -25536.
    return decode_integer<uint16_t>(val, out, true, 32767, 65535);
}

int nvme_json_decode_uint16(const struct nvme_json_val *val, void *out)
{
    return decode_integer<uint16_t>(val, out, false, 0, 65535);
}

int nvme_json_decode_int32(const struct nvme_json_val *val, void *out)
{
    return decode_integer<uint32_t>(val, out, true, 2147483647ULL, 4294967295ULL);
}

int nvme_json_decode_uint32(const struct nvme_json_val *val, void *out)
{
    return decode_integer<uint32_t>(val, out, false, 0, 4294967295ULL);
}

int nvme_json_decode_int64(const struct nvme_json_val *val, void *out)
{
    return decode_integer<uint64_t>(val, out, true, UINT64_MAX, UINT64_MAX);
}

int nvme_json_decode_uint64(const struct nvme_json_val *val, void *out)
{
    return decode_integer<uint64_t>(val, out, false, 0, UINT64_MAX);
}

int nvme_json_decode_string(const struct nvme_json_val *val, void *out)
{
    char **target = static_cast<char **>(out);
    // The target must hold null or a pointer from malloc before the call, because its old string
    // is released first. It is null after any failure, and on success the caller owns the new
    // copy.
    free(*target);
    *target = nullptr;
    if (!val || (val->type != NVME_JSON_VAL_STRING && val->type != NVME_JSON_VAL_NAME))
        return -1;
    if (memchr(val->start, '\0', val->len))
        return -1;
    *target = strndup(val->start, val->len);
    return *target ? 0 : -1;
}
