// Storage and network admin scripts: JSON parameters to a --key=value argument vector, the script run without a
// shell, its output and wait status captured; and the tunnel's local methods that serve them to the host.
#include "manager/admin_scripts.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <kest_json_rpc_client.h>
#include <spdk/json.h>
#include <spdk/log.h>
#include "manager/admin_scripts_priv.h"
#include "nvme/nvme_rpc_tunnel.h"

namespace {

// Turns a JSON-RPC request into the run of an external admin script, and the script's output into
// the reply. spdk_get_kest_blacklist_method parses a copy of the client's send buffer and looks
// the method name up in a table; a match yields a heap object that must be passed once to
// spdk_handle_kest_blacklist_method, which frees it. That handler calls the table entry's
// function, which decodes the parameters into an attribute struct, builds an argument vector and
// forks the script through spdk_exec_program. The captured text is then escaped, wrapped in a
// reply and stored on the controller.
constexpr size_t kArgLen = 128;        // each argument is formatted into this many bytes...
constexpr size_t kArgKeep = 126;       // ...and cut to this many characters
// Upper bound for one vector, counting the script path in slot 0 but not the closing NULL.
constexpr size_t kMaxArgs = 64;
// The buffer doubles from here, 32768 to 65536 to 131072, so the limit below has to stay a
// power-of-two multiple of this value for the growth to stop exactly on it.
constexpr size_t kOutputStart = 32768;
constexpr size_t kOutputLimit = 131072; // the output must stay below this
// Room for everything in the reply except the escaped output: 65 characters of fixed JSON text, at
// most 11 for the status and the terminator make 77. Recount when the reply format grows.
constexpr size_t kReplyExtra = 129;

// An argument vector of malloc'ed strings, ended by NULL.
struct arg_vector {
    // Owns the array and its strings, so pass it by reference: a plain copy would free the same
    // pointers twice.
    char **argv = nullptr;
    size_t n = 0, room = 0;

    bool init(size_t entries)
    {
        // The extra zeroed slot keeps the vector NULL-terminated however many entries are added,
        // which execv requires. After a failed init, add must not be called, because room is
        // already set while argv is still null; the callers chain with && for this reason.
        room = entries;
        argv = static_cast<char **>(calloc(entries + 1, sizeof(char *)));
        return argv != nullptr;
    }
    __attribute__((format(printf, 2, 3))) bool add(const char *fmt, ...)
    {
        if (n >= room)
            return false;
        char *a = static_cast<char *>(calloc(1, kArgLen));
        if (!a)
            return false;
        va_list ap;
        va_start(ap, fmt);
        // The size includes the terminator, so 126 characters survive and the rest is dropped
        // without an error. With "--protocol=" taking 11 of them, 115 characters remain for the
        // value.
        vsnprintf(a, kArgKeep + 1, fmt, ap);
        va_end(ap);
        argv[n++] = a;
        return true;
    }
    ~arg_vector()
    {
        for (size_t i = 0; i < n; i++)
            free(argv[i]);
        free(argv);
    }
};

// The script named by the variable, or NULL after logging why.
const char *script_path(const char *var, const char *what)
{
    // The result belongs to the environment and must not be freed; add copies it into the vector.
    const char *path = getenv(var);
    if (!path) {
        SPDK_ERRLOG("Unable to locate %s script\n", what);
        return nullptr;
    }
    // The path is an argument like the others and would be cut to kArgKeep characters, naming another file:
    // refuse what does not fit instead.
    if (strlen(path) > kArgKeep) {
        SPDK_ERRLOG("Script path %s is longer than %zu characters\n", path, kArgKeep);
        return nullptr;
    }
    if (access(path, X_OK) != 0) {
        SPDK_ERRLOG("Script File %s does not exit or missing execution permissions\n", path);
        return nullptr;
    }
    return path;
}

// The number of a writer without locks or allocation, for the forked child.
void child_fail(int err)
{
    // The text takes 43 bytes and an unsigned 32-bit number at most 10 digits, so the message and
    // its newline fit in 64.
    char msg[64] = "child process invoke execv() failed, errno:";
    size_t n = strlen(msg);
    char digits[12];
    size_t d = 0;
    unsigned v = static_cast<unsigned>(err);
    do {
        // Digits come out lowest first and are copied back in reverse: 13 is stored as '3', '1'
        // and printed as "13". The do-while makes zero print one digit.
        digits[d++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && d < sizeof(digits));
    while (d && n < sizeof(msg) - 2)
        msg[n++] = digits[--d];
    msg[n++] = '\n';
    // Standard error is already the pipe here, so the parent collects this message as if the
    // script had printed it. _exit then skips the exit handlers and stdio buffers inherited from
    // the parent, which would otherwise run or be flushed a second time.
    ssize_t w = write(STDERR_FILENO, msg, n);
    (void)w;
    _exit(1);
}

// Repeats a read that a signal interrupted; otherwise returns the byte count, 0 at end of file, or
// -1 with errno set. The int result is wide enough because callers ask for less than kOutputLimit
// bytes.
int read_intr(int fd, void *buf, size_t len)
{
    for (;;) {
        ssize_t n = read(fd, buf, len);
        if (n >= 0 || errno != EINTR)
            return static_cast<int>(n);
    }
}

// Must start zeroed: the string decoder frees the old pointer before storing a new one, and an
// absent optional member is recognised by its null pointer.
struct storage_admin_attr {
    char *protocol, *op, *policy, *qn, *hostqn;
    spdk_emu_args_list paths;
    char *dev, *type;
};

// The last column marks a member as optional, so a request without "protocol" or "op" fails to
// decode. A member name not listed here fails as well.
const spdk_json_object_decoder storage_decoders[] = {
    {"protocol", offsetof(storage_admin_attr, protocol), spdk_json_decode_string, false},
    {"op", offsetof(storage_admin_attr, op), spdk_json_decode_string, false},
    {"policy", offsetof(storage_admin_attr, policy), spdk_json_decode_string, true},
    {"qn", offsetof(storage_admin_attr, qn), spdk_json_decode_string, true},
    {"hostqn", offsetof(storage_admin_attr, hostqn), spdk_json_decode_string, true},
    {"paths", offsetof(storage_admin_attr, paths), spdk_decode_args_list, true},
    {"dev", offsetof(storage_admin_attr, dev), spdk_json_decode_string, true},
    {"type", offsetof(storage_admin_attr, type), spdk_json_decode_string, true},
};

// Like the storage attributes this starts zeroed, but the integers are then preset to -1, since 0
// is a value that gets passed on.
struct network_admin_attr {
    char *op, *action;
    int32_t port;
    char *ipv4_addr;
    int32_t ipv4_prefix;
    char *ipv6_addr;
    int32_t ipv6_prefix, mtu;
    char *ipv4_gateway, *ipv6_gateway;
    spdk_emu_args_list ipv4_nameservers, ipv6_nameservers, domains;
    char *trust, *ecn, *dscp2prio, *prio_tc, *pfc;
    int32_t cable_len;
    char *prio2buffer, *ratelimit, *buffer_size, *roce_accl;
};

// One macro argument gives both the JSON member name and the struct field, so renaming a field
// also changes the name that requests must use.
#define NET_STR(name) {#name, offsetof(network_admin_attr, name), spdk_json_decode_string, true}
#define NET_INT(name) {#name, offsetof(network_admin_attr, name), spdk_json_decode_int32, true}
#define NET_LIST(name) {#name, offsetof(network_admin_attr, name), spdk_decode_args_list, true}
const spdk_json_object_decoder network_decoders[] = {
    {"op", offsetof(network_admin_attr, op), spdk_json_decode_string, false},
    {"action", offsetof(network_admin_attr, action), spdk_json_decode_string, false},
    NET_INT(port), NET_STR(ipv4_addr), NET_INT(ipv4_prefix), NET_STR(ipv6_addr), NET_INT(ipv6_prefix), NET_INT(mtu),
    NET_STR(ipv4_gateway), NET_STR(ipv6_gateway), NET_LIST(ipv4_nameservers), NET_LIST(ipv6_nameservers),
    NET_LIST(domains), NET_STR(trust), NET_STR(ecn), NET_STR(dscp2prio), NET_STR(prio_tc), NET_STR(pfc),
    NET_INT(cable_len), NET_STR(prio2buffer), NET_STR(ratelimit), NET_STR(buffer_size), NET_STR(roce_accl),
};
#undef NET_STR
#undef NET_INT
#undef NET_LIST

// Returns a malloc'ed buffer for the caller to free, or null. A script that ran but exited with an
// error still yields its output, so success has to be judged from status.
char *run_vector(arg_vector &v, int *status, size_t *len)
{
    char *out = spdk_exec_program(v.argv, status, len);
    if (!out)
        SPDK_ERRLOG("Failed to exec program\n");
    return out;
}

// One UTF-8 sequence at s (n bytes left): its length, or 0 when it is no valid sequence.
size_t utf8_len(const unsigned char *s, size_t n)
{
    unsigned char c = s[0];
    size_t len;
    // These bounds apply to the second byte only. Narrowing them after E0, ED, F0 and F4 rejects
    // overlong forms, surrogates and values above U+10FFFF: ED 9F BF is accepted as 3 bytes, ED A0
    // 80 is not.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF)
        len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        lo = c == 0xE0 ? 0xA0 : 0x80;
        hi = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        lo = c == 0xF0 ? 0x90 : 0x80;
        hi = c == 0xF4 ? 0x8F : 0xBF;
    } else
        return 0;
    // Checked before any continuation byte is read, so a sequence cut off at the end of the input
    // counts as invalid instead of being read past its end.
    if (len > n)
        return 0;
    for (size_t i = 1; i < len; i++)
        if (s[i] < (i == 1 ? lo : 0x80) || s[i] > (i == 1 ? hi : 0xBF))
            return 0;
    return len;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Shared with the JSON-RPC methods.

size_t admin_utf8_sanitize(const char *src, size_t len, char *dst)
{
    // Copies valid sequences and puts U+FFFD in place of each byte that starts none. That
    // replacement is 3 bytes, so dst needs 3 * len + 1 bytes and must not overlap src. Zero bytes
    // are copied through, so use the returned length rather than strlen.
    const auto *s = reinterpret_cast<const unsigned char *>(src);
    size_t o = 0;
    for (size_t i = 0; i < len;) {
        size_t n = utf8_len(s + i, len - i);
        if (n == 0) {
            memcpy(dst + o, "\xEF\xBF\xBD", 3);
            o += 3;
            // Only one byte is skipped, so the bytes after a broken lead get their own chance: C3
            // 41 becomes U+FFFD followed by 'A'.
            i++;
            continue;
        }
        memcpy(dst + o, s + i, n);
        o += n;
        i += n;
    }
    dst[o] = '\0';
    return o;
}

size_t spdk_handle_escape_char(const char *src, char *dst, size_t len)
{
    const auto *s = reinterpret_cast<const unsigned char *>(src);
    size_t o = 0;
    for (size_t i = 0; i < len;) {
        unsigned char c = s[i];
        const char *two = nullptr;
        switch (c) {
        case '"': two = "\\\""; break;
        case '\\': two = "\\\\"; break;
        case '\b': two = "\\b"; break;
        case '\f': two = "\\f"; break;
        case '\n': two = "\\n"; break;
        case '\r': two = "\\r"; break;
        case '\t': two = "\\t"; break;
        default: break;
        }
        if (two) {
            memcpy(dst + o, two, 2);
            o += 2;
            i++;
        } else if (c < 0x20) {
            // The size of 7 covers six characters and a terminator that the next write replaces.
            // It still fits on the last input byte, because the caller's buffer has one byte
            // beyond six per input byte.
            o += static_cast<size_t>(snprintf(dst + o, 7, "\\u%04x", c));
            i++;
        } else if (size_t n = utf8_len(s + i, len - i)) {
            memcpy(dst + o, s + i, n);
            o += n;
            i += n;
        } else {
            // An invalid byte is written as the six-character ASCII escape, not as the three raw
            // bytes that admin_utf8_sanitize uses.
            memcpy(dst + o, "\\ufffd", 6);
            o += 6;
            i++;
        }
    }
    dst[o] = '\0';
    return o;
}

int spdk_decode_args_list(const spdk_json_val *val, void *out)
{
    // The list must be zeroed beforehand. An array with more than SPDK_EMU_ARGS_LIST_MAX elements,
    // or with an element that is not a string, fails as a whole and leaves the list empty.
    auto *list = static_cast<spdk_emu_args_list *>(out);
    if (spdk_json_decode_array(val, spdk_json_decode_string, list->strs, SPDK_EMU_ARGS_LIST_MAX, &list->count,
                               sizeof(char *)) != 0) {
        spdk_emu_args_list_free(list);
        return -1;
    }
    return 0;
}

void spdk_emu_args_list_free(spdk_emu_args_list *list)
{
    // Walks all slots instead of the first count, so strings stored before a failed decode are
    // released too. Resetting the pointers makes a second call harmless, which happens when the
    // decoder has already emptied the list and its owner frees it again.
    for (char *&s : list->strs) {
        free(s);
        s = nullptr;
    }
    list->count = 0;
}

char *spdk_exec_program(char *const argv[], int *status, size_t *len)
{
    int fds[2];
    // Close-on-exec keeps both ends out of programs that other threads start meanwhile; a stray
    // copy of the write end would delay end of file here. The dup2 copies in the child do not
    // carry the flag, so the script keeps its output.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        SPDK_ERRLOG("Failed to open pipe. errno:%d\n", errno);
        return nullptr;
    }
    char *out = static_cast<char *>(calloc(1, kOutputStart));
    if (!out) {
        SPDK_ERRLOG("alloc memory for child process `output` failed\n");
        close(fds[0]);
        close(fds[1]);
        return nullptr;
    }
    pid_t pid = fork();
    if (pid < 0) {
        SPDK_ERRLOG("Failed to do fork. errno:%d\n", errno);
        close(fds[0]);
        close(fds[1]);
        free(out);
        return nullptr;
    }
    if (pid == 0) {
        // The child of a threaded process: only async-signal-safe calls until execv.
        int null_fd = open("/dev/null", O_RDONLY);
        // If the service runs with descriptor 0 closed, open returns 0 itself and nothing needs
        // moving. Otherwise the script reads end of file instead of consuming the service's input.
        if (null_fd >= 0 && null_fd != STDIN_FILENO)
            dup2(null_fd, STDIN_FILENO);
        // Both streams share one pipe, so the captured text mixes normal output and error messages
        // in the order they were written.
        if (dup2(fds[1], STDOUT_FILENO) < 0 || dup2(fds[1], STDERR_FILENO) < 0)
            _exit(1);
        // Descriptors of the service (sockets, the log, device files) are not the script's.
        close_range(3, ~0U, 0);
        // No PATH search takes place, since argv[0] is used as the file name. The call returns
        // only on failure.
        execv(argv[0], argv);
        child_fail(errno);
    }
    // The parent has to drop its own write end, or the read loop would never see end of file.
    close(fds[1]);

    size_t cap = kOutputStart, total = 0;
    bool failed = false;
    for (;;) {
        if (total + 1 == cap) { // full: one byte stays for the terminator
            if (cap >= kOutputLimit) {
                // At the limit the buffer holds 131071 bytes and one probe byte tells the cases
                // apart: end of file means the output just fitted, while one more byte means it is
                // too long and the run counts as failed.
                char extra;
                int n = read_intr(fds[0], &extra, 1);
                if (n == 0)
                    break;
                if (n > 0)
                    SPDK_ERRLOG("output from child process exceed limitation(%d)\n", (int)kOutputLimit);
                else
                    SPDK_ERRLOG("read() child process output failed. errno:%d\n", errno);
                failed = true;
                break;
            }
            char *bigger = static_cast<char *>(realloc(out, cap * 2));
            if (!bigger) {
                SPDK_ERRLOG("realloc output buffer to size:%ld failed\n", (long)(cap * 2));
                // The old buffer is still valid after a failed realloc. Leaving the loop instead
                // of returning lets the code below close the pipe, reap the child and free that
                // buffer.
                failed = true;
                break;
            }
            memset(bigger + cap, 0, cap);
            out = bigger;
            cap *= 2;
        }
        int n = read_intr(fds[0], out + total, cap - 1 - total);
        if (n == 0)
            break;
        if (n < 0) {
            SPDK_ERRLOG("read() child process output failed. errno:%d\n", errno);
            failed = true;
            break;
        }
        total += static_cast<size_t>(n);
    }
    // Closed before the wait: a child still writing gets EPIPE instead of blocking on a full pipe.
    close(fds[0]);
    out[total] = '\0';

    int st = 0;
    pid_t w;
    do {
        // Runs after read failures as well, because an unreaped child would remain as a zombie. It
        // blocks until the script exits, with no time limit.
        w = waitpid(pid, &st, 0);
    } while (w < 0 && errno == EINTR);
    if (w < 0) {
        SPDK_ERRLOG("wait child process failed. errno:%d\n", errno);
        free(out);
        return nullptr;
    }
    *status = st;
    // This is the raw wait status, not the exit code: exit code 1 arrives as 256, and callers need
    // WIFEXITED and WEXITSTATUS to take it apart.
    if (st != 0)
        SPDK_ERRLOG("Child Process Returned with error: %d\n", st);
    else
        SPDK_NOTICELOG("Child process finished successfully\n");
    // By now *status has been set even though null is returned, whereas *len is written only on
    // success.
    if (failed) {
        free(out);
        return nullptr;
    }
    if (len)
        *len = total;
    return out;
}

char *spdk_exec_storage_admin_method(const spdk_json_val *params, int *status, size_t *len)
{
    storage_admin_attr attr = {};
    char *out = nullptr;
    if (spdk_json_decode_object(params, storage_decoders, std::size(storage_decoders), &attr) != 0) {
        SPDK_ERRLOG("Failed to decode parameters\n");
    } else if (attr.paths.count + 9 > kMaxArgs) {
        SPDK_ERRLOG("Too many args provided\n");
    } else if (const char *path = script_path("QORV_KEST_STORAGE_ADMIN_PATH", "storage_admin")) {
        arg_vector v;
        bool ok = v.init(attr.paths.count + 9);
        if (!ok)
            SPDK_ERRLOG("allocate memory for execv() argument failed\n");
        // Each step runs only while ok holds, so the first failed allocation stops the building
        // and the script is not started with a partial vector.
        ok = ok && v.add("%s", path) && v.add("--protocol=%s", attr.protocol) && v.add("--op=%s", attr.op);
        if (ok && attr.policy)
            ok = v.add("--policy=%s", attr.policy);
        if (ok && attr.qn)
            ok = v.add("--qn=%s", attr.qn);
        if (ok && attr.hostqn)
            ok = v.add("--hostqn=%s", attr.hostqn);
        for (size_t i = 0; ok && i < attr.paths.count; i++)
            ok = v.add("--path=%s", attr.paths.strs[i]);
        if (ok && attr.dev)
            ok = v.add("--dev=%s", attr.dev);
        if (ok && attr.type)
            ok = v.add("--type=%s", attr.type);
        if (ok)
            out = run_vector(v, status, len);
    }
    // Reached on failure too, since a decode that stops midway may already have stored strings.
    // spdk_json_free_object releases only members decoded with spdk_json_decode_string, so the
    // list needs its own call.
    spdk_json_free_object(storage_decoders, std::size(storage_decoders), &attr);
    spdk_emu_args_list_free(&attr.paths);
    return out;
}

char *spdk_exec_network_admin_method(const spdk_json_val *params, int *status, size_t *len)
{
    network_admin_attr attr = {};
    // -1 stands for "not given", so a port of 0 still produces --port=0 while an absent one adds
    // no argument. A negative number in the request is left out in the same way.
    attr.port = attr.ipv4_prefix = attr.ipv6_prefix = attr.mtu = attr.cable_len = -1;
    char *out = nullptr;
    size_t lists = 0;
    if (spdk_json_decode_object(params, network_decoders, std::size(network_decoders), &attr) != 0) {
        // Besides the list elements there can be 21 entries: the script, op and action, 5 numbers
        // and 13 strings. Reserving 22 leaves one spare and allows 42 list elements in total;
        // lists is assigned here and reused for init.
        SPDK_ERRLOG("Failed to decode parameters\n");
    } else if ((lists = attr.ipv4_nameservers.count + attr.ipv6_nameservers.count + attr.domains.count) + 22 >
               kMaxArgs) {
        SPDK_ERRLOG("Too many args provided\n");
    } else if (const char *path = script_path("QORV_KEST_NETWORK_ADMIN_PATH", "network_admin")) {
        arg_vector v;
        bool ok = v.init(lists + 22);
        if (!ok)
            SPDK_ERRLOG("allocate memory for execv() argument failed\n");
        ok = ok && v.add("%s", path) && v.add("--op=%s", attr.op) && v.add("--action=%s", attr.action);
        // The three helpers share ok by reference, so after one failure the remaining calls do
        // nothing and a single check at the end suffices.
        auto num = [&](const char *fmt, int32_t val) {
            if (ok && val >= 0)
                ok = v.add(fmt, val);
        };
        auto str = [&](const char *fmt, const char *val) {
            if (ok && val)
                ok = v.add(fmt, val);
        };
        // Repeats the option for each element: two domains give two separate --domain arguments in
        // request order.
        auto list = [&](const char *fmt, const spdk_emu_args_list &l) {
            for (size_t i = 0; ok && i < l.count; i++)
                ok = v.add(fmt, l.strs[i]);
        };
        num("--port=%d", attr.port);
        str("--ipv4_addr=%s", attr.ipv4_addr);
        num("--ipv4_prefix=%d", attr.ipv4_prefix);
        str("--ipv6_addr=%s", attr.ipv6_addr);
        num("--ipv6_prefix=%d", attr.ipv6_prefix);
        num("--mtu=%d", attr.mtu);
        str("--ipv4_gateway=%s", attr.ipv4_gateway);
        str("--ipv6_gateway=%s", attr.ipv6_gateway);
        list("--ipv4_nameserver=%s", attr.ipv4_nameservers);
        list("--ipv6_nameserver=%s", attr.ipv6_nameservers);
        list("--domain=%s", attr.domains);
        str("--trust=%s", attr.trust);
        str("--ecn=%s", attr.ecn);
        str("--dscp2prio=%s", attr.dscp2prio);
        str("--prio_tc=%s", attr.prio_tc);
        str("--pfc=%s", attr.pfc);
        num("--cable_len=%d", attr.cable_len);
        str("--prio2buffer=%s", attr.prio2buffer);
        str("--ratelimit=%s", attr.ratelimit);
        str("--buffer_size=%s", attr.buffer_size);
        str("--roce_accl=%s", attr.roce_accl);
        if (ok)
            out = run_vector(v, status, len);
        else
            SPDK_ERRLOG("Failed to build network_admin arguments\n");
    }
    spdk_json_free_object(network_decoders, std::size(network_decoders), &attr);
    spdk_emu_args_list_free(&attr.ipv4_nameservers);
    spdk_emu_args_list_free(&attr.ipv6_nameservers);
    spdk_emu_args_list_free(&attr.domains);
    return out;
}

// Each name is compared with the request's method, and the lookup stops at the null name, so new
// rows go before that last one.
const spdk_kest_blacklist_entry spdk_kest_blacklist[] = {
    {"storage_admin", spdk_exec_storage_admin_method},
    {"network_admin", spdk_exec_network_admin_method},
    {nullptr, nullptr},
};

// ---------------------------------------------------------------------------------------------------------------
// The tunnel's local methods, on the controller's client thread.

namespace {

// The four value pointers lead into values, and those values point into text, so both blocks must
// live until the script function has read params. Copying the struct is fine as long as only one
// copy is released.
struct jsonrpc_request_decoder {
    const spdk_json_val *jsonrpc, *method, *params, *id;
    spdk_json_val *values;
    char *text; // the copy the values point into
};

struct local_call {
    const spdk_kest_blacklist_entry *entry;
    jsonrpc_request_decoder req;
};

// Stores the address of the value without decoding it; for params that is the begin value, from
// which the script function decodes the whole object later.
int capture_val(const spdk_json_val *val, void *out)
{
    *static_cast<const spdk_json_val **>(out) = val;
    return 0;
}

const spdk_json_object_decoder request_decoders[] = {
    {"jsonrpc", offsetof(jsonrpc_request_decoder, jsonrpc), capture_val, true},
    {"method", offsetof(jsonrpc_request_decoder, method), capture_val, false},
    {"params", offsetof(jsonrpc_request_decoder, params), capture_val, true},
    {"id", offsetof(jsonrpc_request_decoder, id), capture_val, true},
};

void release_request(jsonrpc_request_decoder *req)
{
    // Works on a zeroed or partly filled request. The captured member pointers are left as they
    // were and must not be used afterwards.
    free(req->values);
    free(req->text);
    req->values = nullptr;
    req->text = nullptr;
}

bool request_ok(const jsonrpc_request_decoder *r)
{
    // A missing jsonrpc member is accepted, but any value other than "2.0" is refused. Optional
    // members that are absent stay null from the zeroed struct, while method is required and
    // therefore set by now.
    if (r->jsonrpc && !spdk_json_strequal(r->jsonrpc, "2.0"))
        return false;
    if (r->method->type != SPDK_JSON_VAL_STRING)
        return false;
    // The type constants are single bits, so one mask tests several types at once; an id of true
    // or an object is refused.
    if (r->id && !(r->id->type & (SPDK_JSON_VAL_NUMBER | SPDK_JSON_VAL_STRING | SPDK_JSON_VAL_NULL)))
        return false;
    if (r->params && !(r->params->type & (SPDK_JSON_VAL_NULL | SPDK_JSON_VAL_ARRAY_BEGIN | SPDK_JSON_VAL_OBJECT_BEGIN)))
        return false;
    return true;
}

// 0, or -1 after logging the cause.
int parse_request(const char *buf, size_t len, jsonrpc_request_decoder *req)
{
    // Everything before the first '{' and after the last '}' is cut away, so line ends or padding
    // around the object do no harm. On failure text and values may remain allocated, and the
    // caller has to release them.
    const char *first = static_cast<const char *>(memchr(buf, '{', len));
    const char *last = nullptr;
    for (size_t i = len; i-- > 0;)
        if (buf[i] == '}') {
            last = buf + i;
            break;
        }
    if (!first || !last || last < first) {
        SPDK_ERRLOG("Json format wrong\n");
        return -1;
    }
    // Parsed in place, so on a copy: the client still holds the text it may yet forward.
    size_t n = static_cast<size_t>(last - first) + 1;
    req->text = static_cast<char *>(malloc(n + 1));
    if (!req->text) {
        SPDK_ERRLOG("allcate memory for `req` failed\n");
        return -1;
    }
    memcpy(req->text, first, n);
    req->text[n] = '\0';
    void *end = nullptr;
    // The first pass only counts, and without the in-place flag it leaves the text unchanged for
    // the second. For {"id": 1} the count is 4: object begin, name, number, object end.
    ssize_t count = spdk_json_parse(req->text, n, nullptr, 0, &end, 0);
    if (count <= 0) {
        SPDK_ERRLOG("Parsing(1st) JSON Configuration failed (%zd)\n", count);
        return -1;
    }
    req->values = static_cast<spdk_json_val *>(calloc(static_cast<size_t>(count), sizeof(spdk_json_val)));
    if (!req->values) {
        SPDK_ERRLOG("allcate memory for `req->values` failed\n");
        return -1;
    }
    // This pass decodes escapes inside the text itself, so the text cannot be parsed again
    // afterwards. A count that differs from the first pass is treated as a failure.
    ssize_t again = spdk_json_parse(req->text, n, req->values, static_cast<size_t>(count), &end,
                                    SPDK_JSON_PARSE_FLAG_DECODE_IN_PLACE);
    if (again != count) {
        SPDK_ERRLOG("Parsing(2nd) JSON configuration failed (%zd)\n", again);
        return -1;
    }
    if (spdk_json_decode_object(req->values, request_decoders, std::size(request_decoders), req) != 0) {
        SPDK_ERRLOG("Decode Json Object Failed\n");
        return -1;
    }
    if (!request_ok(req)) {
        SPDK_ERRLOG("Check for Json Request Failed\n");
        return -1;
    }
    return 0;
}

} // namespace

void *spdk_get_kest_blacklist_method(nvme_ctrl *ctrl)
{
    kest_json_rpc_client *client = nvme_ctrl_rpc_client(ctrl);
    if (!client || !client->send_buf)
        return nullptr;
    // Zeroed so that release_request can be called after a parse that failed at any step.
    jsonrpc_request_decoder req = {};
    if (parse_request(client->send_buf, client->send_len, &req) != 0) {
        SPDK_ERRLOG("Parse Json Request Failed\n");
        release_request(&req);
        return nullptr;
    }
    for (const spdk_kest_blacklist_entry *e = spdk_kest_blacklist; e->name; e++) {
        if (!spdk_json_strequal(req.method, e->name))
            continue;
        auto *call = static_cast<local_call *>(malloc(sizeof(local_call)));
        // Leaves the loop to reach the release below, so running out of memory looks to the caller
        // like a method that is not local.
        if (!call)
            break;
        call->entry = e;
        // Ownership of the text and values moves into the call here, which is why this path
        // returns without releasing req.
        call->req = req;
        return call;
    }
    release_request(&req);
    return nullptr;
}

int spdk_handle_kest_blacklist_method(void *method, nvme_ctrl *ctrl)
{
    auto *call = static_cast<local_call *>(method);
    kest_json_rpc_client *client = nvme_ctrl_rpc_client(ctrl);
    int status = 0;
    size_t len = 0;
    // Blocks the calling thread until the script has finished. A nonzero wait status is no failure
    // at this point: it travels to the host inside the result together with the output.
    char *out = call->entry->exec(call->req.params, &status, &len);
    char *escaped = nullptr;
    kest_json_rpc_response *resp = nullptr;
    int rc = -1;
    if (!out) {
        SPDK_ERRLOG("Exec %s method failed\n", call->entry->name);
        goto done;
    }
    // Drops the final line ends only; "ok\n\n" shrinks to length 2. Output that is empty or just
    // newlines gives length 0 and an empty string in the reply.
    while (len && out[len - 1] == '\n')
        len--;
    escaped = static_cast<char *>(malloc(len * 6 + 1));
    if (!escaped) {
        SPDK_ERRLOG("Allocate memory for output_escaped failed\n");
        goto done;
    }
    {
        // The braces keep elen in an inner scope, because C++ forbids the earlier jumps to done
        // from crossing its initialisation.
        size_t elen = spdk_handle_escape_char(out, escaped, len);
        resp = static_cast<kest_json_rpc_response *>(malloc(sizeof(*resp)));
        if (!resp) {
            SPDK_ERRLOG("Allocate memory for json response failed\n");
            goto done;
        }
        // This is the size of the zeroed allocation, not the length of the text, which is shorter
        // and followed by zero bytes.
        resp->len = elen + kReplyExtra;
        resp->buf = static_cast<char *>(calloc(1, resp->len));
        if (!resp->buf) {
            SPDK_ERRLOG("Allocate memory for response buffer failed\n");
            // Freed by hand, since the cleanup at done does not cover resp.
            free(resp);
            goto done;
        }
        snprintf(resp->buf, resp->len, "{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": {\"status\": %d, \"output\": \"%s\"}}",
                 status, escaped);
        // After this call resp is neither used nor freed here.
        nvme_ctrl_rpc_store_response(ctrl, resp);
        rc = 0;
    }
// Success and failure both end here. The call object is freed either way, so the caller must not
// use method again, and the send buffer is reset even when no reply was stored.
done:
    free(out);
    free(escaped);
    release_request(&call->req);
    free(call);
    kest_json_rpc_client_reset_send_buf(client);
    return rc;
}
