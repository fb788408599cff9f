// Strict RFC 8259 parser into a flat array of spdk_json_val tokens.
#include <spdk/json.h>

#include <cstring>

namespace {

// The codes are negative, so one ssize_t can carry either a failure or a useful result such as a
// code unit, a sequence length or a token count, and callers need only test for rc < 0.
constexpr ssize_t kInvalid = SPDK_JSON_PARSE_INVALID;
// Reported when the buffer ends where more bytes could still complete the text; kInvalid is for
// bytes already present that cannot be accepted.
constexpr ssize_t kIncomplete = SPDK_JSON_PARSE_INCOMPLETE;
constexpr ssize_t kTooDeep = SPDK_JSON_PARSE_MAX_DEPTH_EXCEEDED;

// Recursive-descent parser whose methods share one cursor, p, and one token counter. value() picks
// a method by the first byte; each consumes its text, moves p past it and emits its token, while
// containers call value() again for their children. The first negative code is passed straight up
// and ends the parse, so p and the tokens stored by then describe only a partial document.
struct Parser {
	uint8_t *p;
	uint8_t *end;
	spdk_json_val *values;
	size_t num_values;
	// Tokens produced so far, including those that did not fit in values.
	size_t count;
	bool in_place;
	bool comments;

	// Counts the token even when there is no room to store it, so a parse with values == nullptr
	// measures how large the array must be.
	void emit(void *start, uint32_t len, spdk_json_val_type type)
	{
		if (values != nullptr && count < num_values) {
			values[count] = spdk_json_val{start, len, type};
		}
		count++;
	}

	// Skips whitespace (and comments when allowed); 0, or an error code.
	ssize_t skip_ws()
	{
		while (p < end) {
			uint8_t c = *p;
			if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
				p++;
				continue;
			}
			// With comments off, a slash is left for the caller, which rejects it as an unexpected
			// byte.
			if (c != '/' || !comments) {
				return 0;
			}
			if (p + 1 >= end) {
				return kIncomplete;
			}
			if (p[1] == '/') {
				p += 2;
				while (p < end && *p != '\n') {
					p++;
				}
				// A line comment must be closed by a newline inside the buffer; without one its
				// end is unknown, so the text counts as incomplete.
				if (p == end) {
					return kIncomplete;
				}
				p++;
			} else if (p[1] == '*') {
				p += 2;
				for (;;) {
					if (p + 1 >= end) {
						return kIncomplete;
					}
					if (p[0] == '*' && p[1] == '/') {
						p += 2;
						break;
					}
					p++;
				}
			} else {
				return kInvalid;
			}
		}
		return 0;
	}

	// Matches byte by byte so that a cut-off word differs from a wrong one: "tru" at the end of
	// the buffer is incomplete, "trux" is invalid. Unlike a number, a whole word may end exactly
	// at the end of the buffer.
	ssize_t literal(const char *word, spdk_json_val_type type)
	{
		size_t n = strlen(word);
		uint8_t *start = p;
		for (size_t i = 0; i < n; i++) {
			if (p == end) {
				return kIncomplete;
			}
			if (*p != static_cast<uint8_t>(word[i])) {
				return kInvalid;
			}
			p++;
		}
		emit(start, static_cast<uint32_t>(n), type);
		return 0;
	}

	static bool digit(uint8_t c) { return c >= '0' && c <= '9'; }

	// Digits of a fraction or an exponent: at least one, and text after them, since a number that ends the
	// buffer may still grow. 0, or the failure.
	ssize_t number_digits()
	{
		if (p == end) {
			return kIncomplete;
		}
		if (!digit(*p)) {
			return kInvalid;
		}
		while (p < end && digit(*p)) {
			p++;
		}
		return p == end ? kIncomplete : 0;
	}

	// A number ending at the end of the buffer may still grow: incomplete.
	ssize_t number()
	{
		uint8_t *start = p;
		if (*p == '-') {
			p++;
		}
		if (p == end) {
			return kIncomplete;
		}
		// A leading zero ends the integer part. In "01" the token is just "0", and the 1 is left
		// for the caller: inside a container it is rejected because a comma or closer must follow.
		if (*p == '0') {
			p++;
		} else if (digit(*p)) {
			while (p < end && digit(*p)) {
				p++;
			}
		} else {
			return kInvalid;
		}
		// Running out of bytes here means more digits could follow: "12" alone is incomplete,
		// while "12 " gives a two-byte number token.
		if (p == end) {
			return kIncomplete;
		}
		if (*p == '.') {
			p++;
			if (ssize_t rc = number_digits()) {
				return rc;
			}
		}
		if (*p == 'e' || *p == 'E') {
			p++;
			// The sign is optional, and a buffer ending right after the 'e' is left to
			// number_digits(), which reports it as incomplete.
			if (p < end && (*p == '+' || *p == '-')) {
				p++;
			}
			if (ssize_t rc = number_digits()) {
				return rc;
			}
		}
		// The token length field is 32 bits wide, so a longer literal is refused instead of being
		// truncated.
		if (p - start > UINT32_MAX) {
			return kInvalid;
		}
		emit(start, static_cast<uint32_t>(p - start), SPDK_JSON_VAL_NUMBER);
		return 0;
	}

	static int hexval(uint8_t c)
	{
		if (c >= '0' && c <= '9') {
			return c - '0';
		}
		if (c >= 'a' && c <= 'f') {
			return c - 'a' + 10;
		}
		if (c >= 'A' && c <= 'F') {
			return c - 'A' + 10;
		}
		return -1;
	}

	// Reads "XXXX" after "\u"; the code unit, or an error code.
	ssize_t hex4()
	{
		uint32_t v = 0;
		for (int i = 0; i < 4; i++) {
			if (p == end) {
				return kIncomplete;
			}
			int h = hexval(*p);
			if (h < 0) {
				return kInvalid;
			}
			// Each hex digit shifts in four bits, so the result is at most 0xFFFF and cannot be
			// mistaken for a negative error code.
			v = (v << 4) | static_cast<uint32_t>(h);
			p++;
		}
		return v;
	}

	// Length of a valid UTF-8 sequence at p (>= 2 bytes), or an error code.
	ssize_t utf8_seq()
	{
		uint8_t c = p[0];
		size_t n;
		// Only the second byte has a narrower range than 80..BF. Raising lo after E0 and F0 rules
		// out overlong forms, and lowering hi after F4 stops at U+10FFFF. Lead bytes C0 and C1
		// could only start overlong forms and are refused outright.
		uint8_t lo = 0x80, hi = 0xBF;
		if (c >= 0xC2 && c <= 0xDF) {
			n = 2;
		} else if (c >= 0xE0 && c <= 0xEF) {
			n = 3;
			if (c == 0xE0) {
				lo = 0xA0;
			} else if (c == 0xED) {
				hi = 0x9F; // no encoded surrogates
			}
		} else if (c >= 0xF0 && c <= 0xF4) {
			n = 4;
			if (c == 0xF0) {
				lo = 0x90;
			} else if (c == 0xF4) {
				hi = 0x8F;
			}
		} else {
			return kInvalid;
		}
		for (size_t i = 1; i < n; i++) {
			if (p + i == end) {
				return kIncomplete;
			}
			uint8_t b = p[i];
			uint8_t l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
			if (b < l || b > h) {
				return kInvalid;
			}
		}
		return static_cast<ssize_t>(n);
	}

	// Encodes a code point in one to four bytes and returns the count; out needs room for four.
	// For example U+00E9 gives C3 A9. The caller has already turned surrogates into full code
	// points.
	static size_t put_utf8(uint8_t *out, uint32_t cp)
	{
		if (cp < 0x80) {
			out[0] = static_cast<uint8_t>(cp);
			return 1;
		}
		if (cp < 0x800) {
			out[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
			out[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
			return 2;
		}
		if (cp < 0x10000) {
			out[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
			out[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
			out[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
			return 3;
		}
		out[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
		out[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
		out[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
		out[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
		return 4;
	}

	// p at the opening quote. Decoded output never outruns the input.
	ssize_t string(spdk_json_val_type type)
	{
		p++;
		uint8_t *start = p;
		uint8_t *out = p;
		size_t len = 0;
		for (;;) {
			if (p == end) {
				return kIncomplete;
			}
			uint8_t c = *p;
			if (c == '"') {
				p++;
				break;
			}
			// Raw control characters are not allowed inside a string; they must come as escapes.
			if (c < 0x20) {
				return kInvalid;
			}
			if (c == '\\') {
				p++;
				if (p == end) {
					return kIncomplete;
				}
				uint8_t e = *p++;
				uint8_t simple = 0;
				switch (e) {
				case '"': simple = '"'; break;
				case '\\': simple = '\\'; break;
				case '/': simple = '/'; break;
				case 'b': simple = '\b'; break;
				case 'f': simple = '\f'; break;
				case 'n': simple = '\n'; break;
				case 'r': simple = '\r'; break;
				case 't': simple = '\t'; break;
				case 'u': break;
				default: return kInvalid;
				}
				if (e != 'u') {
					// len advances whether or not bytes are written, so it counts decoded bytes in
					// both modes.
					if (in_place) {
						out[len] = simple;
					}
					len++;
					continue;
				}
				ssize_t u = hex4();
				if (u < 0) {
					return u;
				}
				uint32_t cp = static_cast<uint32_t>(u);
				// A low surrogate is valid only after a high one, so one standing first is an
				// error.
				if (cp >= 0xDC00 && cp <= 0xDFFF) {
					return kInvalid;
				}
				if (cp >= 0xD800 && cp <= 0xDBFF) {
					for (const char *s = "\\u"; *s; s++) {
						if (p == end) {
							return kIncomplete;
						}
						if (*p++ != static_cast<uint8_t>(*s)) {
							return kInvalid;
						}
					}
					ssize_t lo = hex4();
					if (lo < 0) {
						return lo;
					}
					if (lo < 0xDC00 || lo > 0xDFFF) {
						return kInvalid;
					}
					cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
				}
				uint8_t tmp[4];
				size_t n = put_utf8(tmp, cp);
				if (in_place) {
					memcpy(out + len, tmp, n);
				}
				len += n;
				continue;
			}
			if (c < 0x80) {
				if (in_place) {
					out[len] = c;
				}
				len++;
				p++;
				continue;
			}
			ssize_t n = utf8_seq();
			if (n < 0) {
				return n;
			}
			if (in_place) {
				// Source and target can overlap once an earlier escape has shortened the output,
				// hence memmove.
				memmove(out + len, p, static_cast<size_t>(n));
			}
			len += static_cast<size_t>(n);
			p += n;
		}
		if (len > UINT32_MAX) {
			return kInvalid;
		}
		emit(start, static_cast<uint32_t>(len), type);
		return 0;
	}

	// Fills in the length the begin token could not know: the tokens strictly between begin and
	// end. In {"a":[1]} the array begins at index 2 and closes with count 4, so its len is 1; the
	// object begins at 0 and closes with count 5, so its len is 4. Called after p has passed the
	// closer, which is why the end token starts at p - 1.
	void close_container(size_t begin, spdk_json_val_type end_type)
	{
		if (values != nullptr && begin < num_values) {
			values[begin].len = static_cast<uint32_t>(count - begin - 1);
		}
		emit(p - 1, 1, end_type);
	}

	ssize_t value(int depth)
	{
		ssize_t rc = skip_ws();
		if (rc < 0) {
			return rc;
		}
		if (p == end) {
			return kIncomplete;
		}
		switch (*p) {
		case '{':
		case '[': {
			bool obj = *p == '{';
			// The limit bounds the recursion. The outermost container is at depth 0, so exactly
			// SPDK_JSON_MAX_NESTING_DEPTH nested containers are accepted.
			if (depth >= SPDK_JSON_MAX_NESTING_DEPTH) {
				return kTooDeep;
			}
			// An index rather than a pointer, since the begin token may not have been stored at
			// all.
			size_t begin = count;
			emit(p, 0, obj ? SPDK_JSON_VAL_OBJECT_BEGIN : SPDK_JSON_VAL_ARRAY_BEGIN);
			p++;
			uint8_t closer = obj ? '}' : ']';
			bool first = true;
			for (;;) {
				rc = skip_ws();
				if (rc < 0) {
					return rc;
				}
				if (p == end) {
					return kIncomplete;
				}
				// A closer is taken here only in an empty container. After a comma an element is
				// required, so "[1,]" fails in value() and an object fails on the missing name.
				if (*p == closer && first) {
					p++;
					break;
				}
				if (!first) {
					if (*p == closer) {
						p++;
						break;
					}
					if (*p != ',') {
						return kInvalid;
					}
					p++;
					rc = skip_ws();
					if (rc < 0) {
						return rc;
					}
					if (p == end) {
						return kIncomplete;
					}
				}
				first = false;
				if (obj) {
					if (*p != '"') {
						return kInvalid;
					}
					rc = string(SPDK_JSON_VAL_NAME);
					if (rc < 0) {
						return rc;
					}
					rc = skip_ws();
					if (rc < 0) {
						return rc;
					}
					if (p == end) {
						return kIncomplete;
					}
					if (*p != ':') {
						return kInvalid;
					}
					p++;
				}
				rc = value(depth + 1);
				if (rc < 0) {
					return rc;
				}
			}
			close_container(begin, obj ? SPDK_JSON_VAL_OBJECT_END : SPDK_JSON_VAL_ARRAY_END);
			return 0;
		}
		case '"':
			return string(SPDK_JSON_VAL_STRING);
		case 't':
			return literal("true", SPDK_JSON_VAL_TRUE);
		case 'f':
			return literal("false", SPDK_JSON_VAL_FALSE);
		case 'n':
			return literal("null", SPDK_JSON_VAL_NULL);
		default:
			if (*p == '-' || digit(*p)) {
				return number();
			}
			return kInvalid;
		}
	}
};

} // namespace

// Returns the number of tokens or a negative code. A result above num_values means the array holds
// only the first num_values tokens, and it must not be walked until a parse with enough room has
// succeeded.
extern "C" ssize_t spdk_json_parse(void *json, size_t size, struct spdk_json_val *values,
				   size_t num_values, void **end, uint32_t flags)
{
	if (json == nullptr && size != 0) {
		return kInvalid;
	}
	auto *buf = static_cast<uint8_t *>(json);
	Parser ps{buf, buf + size, values, num_values, 0,
		  (flags & SPDK_JSON_PARSE_FLAG_DECODE_IN_PLACE) != 0,
		  (flags & SPDK_JSON_PARSE_FLAG_ALLOW_COMMENTS) != 0};
	if (size == 0) {
		return kIncomplete;
	}
	ssize_t rc = ps.value(0);
	if (rc < 0) {
		return rc;
	}
	// Trailing whitespace and comments are consumed too, so end points at the first byte that is
	// not part of this value. Whatever follows is not an error here; the caller can compare end
	// with the end of its buffer.
	rc = ps.skip_ws();
	if (rc < 0) {
		return rc;
	}
	if (end != nullptr) {
		*end = ps.p;
	}
	return static_cast<ssize_t>(ps.count);
}
