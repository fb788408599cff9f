// Streaming JSON writer: buffered output, ASCII-only escaping, sticky failure.
#include <spdk/json.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// State of one output stream, created by spdk_json_write_begin and freed by spdk_json_write_end.
// Every value or name passes through begin_value(), which uses first_value and new_indent to
// decide on the comma and the line break, and its text then goes through emit() into buf. A full
// buffer is handed to write_cb, and the rest follows at the end. Once failed is set, further
// writes return -1, so a caller may ignore single results and check only the last.
struct spdk_json_write_ctx {
	spdk_json_write_cb write_cb;
	void *cb_ctx;
	uint32_t flags;
	uint32_t indent;
	bool new_indent;   // a container was just opened
	bool first_value;  // no value yet at this level
	bool failed;
	size_t buf_len;
	uint8_t buf[4096];
};

namespace {

// Marks the whole stream as failed; the return value lets callers fail and return in one
// statement.
int fail(spdk_json_write_ctx *w)
{
	w->failed = true;
	return -1;
}

// Hands the buffered bytes to the callback, where any nonzero result is a failure. The same buffer
// is filled again afterwards, so the callback has to consume or copy the data before it returns.
int flush(spdk_json_write_ctx *w)
{
	if (w->failed) {
		return -1;
	}
	if (w->buf_len > 0) {
		if (w->write_cb(w->cb_ctx, w->buf, w->buf_len) != 0) {
			return fail(w);
		}
		w->buf_len = 0;
	}
	return 0;
}

// Copies data in pieces as room allows, flushing only when more bytes arrive at a full buffer.
// Text longer than 4096 bytes works, but a token may be split between two callbacks.
int emit(spdk_json_write_ctx *w, const void *data, size_t size)
{
	if (w->failed) {
		return -1;
	}
	const auto *d = static_cast<const uint8_t *>(data);
	while (size > 0) {
		size_t room = sizeof(w->buf) - w->buf_len;
		if (room == 0) {
			if (flush(w) != 0) {
				return -1;
			}
			continue;
		}
		size_t n = size < room ? size : room;
		memcpy(w->buf + w->buf_len, d, n);
		w->buf_len += n;
		d += n;
		size -= n;
	}
	return 0;
}

int emit_str(spdk_json_write_ctx *w, const char *s) { return emit(w, s, strlen(s)); }

bool formatted(const spdk_json_write_ctx *w) { return (w->flags & SPDK_JSON_WRITE_FLAG_FORMATTED) != 0; }

int emit_indent(spdk_json_write_ctx *w)
{
	// Compact output has no line breaks, so this does nothing unless the formatted flag is set.
	if (!formatted(w)) {
		return 0;
	}
	if (emit(w, "\n", 1) != 0) {
		return -1;
	}
	for (uint32_t i = 0; i < w->indent; i++) {
		if (emit(w, "  ", 2) != 0) {
			return -1;
		}
	}
	return 0;
}

// Separator and indentation before a value or a name at the current level.
int begin_value(spdk_json_write_ctx *w)
{
	if (w->failed) {
		return -1;
	}
	if (!w->first_value) {
		if (emit(w, ",", 1) != 0) {
			return -1;
		}
	}
	// Breaks the line before the first item of a container and before each later one. The first
	// top-level value gets no break, and neither does a value after a name, because the name
	// cleared new_indent and set first_value.
	if (w->new_indent || !w->first_value) {
		if (emit_indent(w) != 0) {
			return -1;
		}
	}
	w->first_value = false;
	w->new_indent = false;
	return 0;
}

// Length of the valid UTF-8 sequence at s (at most n bytes) and its code point; 0 if invalid.
size_t utf8_decode(const uint8_t *s, size_t n, uint32_t *cp)
{
	uint8_t c = s[0];
	size_t len;
	// As in the parser, the second byte's range shuts out overlong forms, encoded surrogates and
	// code points above U+10FFFF.
	uint8_t lo = 0x80, hi = 0xBF;
	if (c < 0x80) {
		*cp = c;
		return 1;
	} else if (c >= 0xC2 && c <= 0xDF) {
		len = 2;
		*cp = c & 0x1F;
	} else if (c >= 0xE0 && c <= 0xEF) {
		len = 3;
		*cp = c & 0x0F;
		if (c == 0xE0) {
			lo = 0xA0;
		} else if (c == 0xED) {
			hi = 0x9F;
		}
	} else if (c >= 0xF0 && c <= 0xF4) {
		len = 4;
		*cp = c & 0x07;
		if (c == 0xF0) {
			lo = 0x90;
		} else if (c == 0xF4) {
			hi = 0x8F;
		}
	} else {
		return 0;
	}
	// A sequence cut off by the end of the string is invalid, and no byte past it is read.
	if (len > n) {
		return 0;
	}
	// The lead byte supplied the top bits and each further byte adds six. For E2 82 AC the code
	// point grows from 0x2 to 0x82 to 0x20AC.
	for (size_t i = 1; i < len; i++) {
		uint8_t b = s[i];
		if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) {
			return 0;
		}
		*cp = (*cp << 6) | (b & 0x3F);
	}
	return len;
}

int emit_u16(spdk_json_write_ctx *w, uint32_t unit)
{
	char esc[8];
	snprintf(esc, sizeof(esc), "\\u%04" PRIX32, unit & 0xFFFF);
	return emit(w, esc, 6);
}

int emit_quoted(spdk_json_write_ctx *w, const char *val, size_t len)
{
	const auto *s = reinterpret_cast<const uint8_t *>(val);
	if (emit(w, "\"", 1) != 0) {
		return -1;
	}
	size_t i = 0;
	while (i < len) {
		// Copy a run of bytes that need no escape in one go.
		size_t run = i;
		while (run < len && s[run] >= 0x20 && s[run] < 0x7F && s[run] != '"' && s[run] != '\\') {
			run++;
		}
		if (run > i) {
			if (emit(w, s + i, run - i) != 0) {
				return -1;
			}
			i = run;
			continue;
		}
		uint8_t c = s[i];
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
		if (two != nullptr) {
			if (emit(w, two, 2) != 0) {
				return -1;
			}
			i++;
			continue;
		}
		uint32_t cp;
		size_t n = utf8_decode(s + i, len - i, &cp);
		if (n == 0) {
			return fail(w);
		}
		i += n;
		int rc;
		// Code points above U+FFFF need a surrogate pair. U+1F600 less 0x10000 is 0xF600; its
		// upper ten bits give D83D and its lower ten give DE00.
		if (cp >= 0x10000) {
			cp -= 0x10000;
			rc = emit_u16(w, 0xD800 + (cp >> 10));
			if (rc == 0) {
				rc = emit_u16(w, 0xDC00 + (cp & 0x3FF));
			}
		} else {
			rc = emit_u16(w, cp);
		}
		if (rc != 0) {
			return -1;
		}
	}
	return emit(w, "\"", 1);
}

// Writes ready-made text unquoted as one value. It serves null and the booleans as well as
// numbers.
int write_number(spdk_json_write_ctx *w, const char *fmt_out)
{
	if (begin_value(w) != 0) {
		return -1;
	}
	return emit_str(w, fmt_out);
}

// Replays a flat run of tokens through the public writers, which restore commas, colons and
// indentation. No recursion is needed because the end tokens are in the run. Strings are escaped
// afresh, so the tokens should come from a parse that decoded in place; otherwise escapes still in
// the text would be escaped a second time.
int write_vals(spdk_json_write_ctx *w, const spdk_json_val *val, size_t count)
{
	for (size_t i = 0; i < count; i++) {
		const spdk_json_val *v = &val[i];
		int rc;
		switch (v->type) {
		case SPDK_JSON_VAL_NUMBER:
			rc = spdk_json_write_val_raw(w, v->start, v->len);
			break;
		case SPDK_JSON_VAL_STRING:
			rc = spdk_json_write_string_raw(w, static_cast<const char *>(v->start), v->len);
			break;
		case SPDK_JSON_VAL_NAME:
			rc = spdk_json_write_name_raw(w, static_cast<const char *>(v->start), v->len);
			break;
		case SPDK_JSON_VAL_TRUE:
			rc = spdk_json_write_bool(w, true);
			break;
		case SPDK_JSON_VAL_FALSE:
			rc = spdk_json_write_bool(w, false);
			break;
		case SPDK_JSON_VAL_NULL:
			rc = spdk_json_write_null(w);
			break;
		case SPDK_JSON_VAL_ARRAY_BEGIN:
			rc = spdk_json_write_array_begin(w);
			break;
		case SPDK_JSON_VAL_ARRAY_END:
			rc = spdk_json_write_array_end(w);
			break;
		case SPDK_JSON_VAL_OBJECT_BEGIN:
			rc = spdk_json_write_object_begin(w);
			break;
		case SPDK_JSON_VAL_OBJECT_END:
			rc = spdk_json_write_object_end(w);
			break;
		// A type outside the known ones cannot be written, so it fails the stream instead of
		// leaving a gap.
		default:
			rc = fail(w);
			break;
		}
		if (rc != 0) {
			return -1;
		}
	}
	return 0;
}

} // namespace

extern "C" {

struct spdk_json_write_ctx *spdk_json_write_begin(spdk_json_write_cb write_cb, void *cb_ctx,
		uint32_t flags)
{
	if (write_cb == nullptr) {
		return nullptr;
	}
	// Zeroed memory supplies the rest of the start state: empty buffer, no indentation, not
	// failed.
	auto *w = static_cast<spdk_json_write_ctx *>(calloc(1, sizeof(spdk_json_write_ctx)));
	if (w == nullptr) {
		return nullptr;
	}
	w->write_cb = write_cb;
	w->cb_ctx = cb_ctx;
	w->flags = flags;
	// Keeps a comma from being written before the first value.
	w->first_value = true;
	return w;
}

// Must be called once for each context, even after a failure, because it frees it. The result
// covers the whole stream: -1 if any earlier write failed or the last flush does.
int spdk_json_write_end(struct spdk_json_write_ctx *w)
{
	if (w == nullptr) {
		return 0;
	}
	int rc = flush(w);
	bool failed = w->failed;
	free(w);
	return (rc != 0 || failed) ? -1 : 0;
}

// Copies the bytes as they are, with only the separator added, so the caller must pass text that
// is itself a valid JSON value.
int spdk_json_write_val_raw(struct spdk_json_write_ctx *w, const void *data, size_t len)
{
	if (begin_value(w) != 0) {
		return -1;
	}
	return emit(w, data, len);
}

int spdk_json_write_null(struct spdk_json_write_ctx *w) { return write_number(w, "null"); }

int spdk_json_write_bool(struct spdk_json_write_ctx *w, bool val)
{
	return write_number(w, val ? "true" : "false");
}

int spdk_json_write_uint8(struct spdk_json_write_ctx *w, uint8_t val)
{
	return spdk_json_write_uint64(w, val);
}

int spdk_json_write_uint16(struct spdk_json_write_ctx *w, uint16_t val)
{
	return spdk_json_write_uint64(w, val);
}

int spdk_json_write_int32(struct spdk_json_write_ctx *w, int32_t val)
{
	return spdk_json_write_int64(w, val);
}

int spdk_json_write_uint32(struct spdk_json_write_ctx *w, uint32_t val)
{
	return spdk_json_write_uint64(w, val);
}

int spdk_json_write_int64(struct spdk_json_write_ctx *w, int64_t val)
{
	char s[32];
	snprintf(s, sizeof(s), "%" PRId64, val);
	return write_number(w, s);
}

int spdk_json_write_uint64(struct spdk_json_write_ctx *w, uint64_t val)
{
	char s[32];
	snprintf(s, sizeof(s), "%" PRIu64, val);
	return write_number(w, s);
}

int spdk_json_write_string_raw(struct spdk_json_write_ctx *w, const char *val, size_t len)
{
	// Null is accepted with length 0 and gives an empty string; null with any other length fails
	// the stream.
	if (val == nullptr && len != 0) {
		return fail(w);
	}
	if (begin_value(w) != 0) {
		return -1;
	}
	return emit_quoted(w, val, len);
}

int spdk_json_write_string(struct spdk_json_write_ctx *w, const char *val)
{
	if (val == nullptr) {
		return fail(w);
	}
	return spdk_json_write_string_raw(w, val, strlen(val));
}

int spdk_json_write_string_fmt_v(struct spdk_json_write_ctx *w, const char *fmt, va_list args)
{
	char *s = nullptr;
	// When vasprintf fails the content of s is undefined, so it is not freed on this path.
	if (vasprintf(&s, fmt, args) < 0) {
		return fail(w);
	}
	int rc = spdk_json_write_string(w, s);
	// The text has been copied into the buffer or passed to the callback by now, so the temporary
	// string can go.
	free(s);
	return rc;
}

int spdk_json_write_string_fmt(struct spdk_json_write_ctx *w, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int rc = spdk_json_write_string_fmt_v(w, fmt, args);
	va_end(args);
	return rc;
}

int spdk_json_write_array_begin(struct spdk_json_write_ctx *w)
{
	if (begin_value(w) != 0 || emit(w, "[", 1) != 0) {
		return -1;
	}
	// Starts a fresh level: the first element takes no comma, but in formatted output it goes on
	// its own line.
	w->first_value = true;
	w->new_indent = true;
	w->indent++;
	return 0;
}

int spdk_json_write_object_begin(struct spdk_json_write_ctx *w)
{
	if (begin_value(w) != 0 || emit(w, "{", 1) != 0) {
		return -1;
	}
	w->first_value = true;
	w->new_indent = true;
	w->indent++;
	return 0;
}

// Closes the innermost container. Only the depth is tracked, not the kind of container, so the
// caller must pair array and object calls correctly.
static int write_container_end(struct spdk_json_write_ctx *w, const char *closer)
{
	if (w->failed) {
		return -1;
	}
	// indent is counted in compact output too, which lets an end without a matching begin be
	// caught here.
	if (w->indent == 0) {
		return fail(w);
	}
	w->indent--;
	// first_value still set means nothing was written inside, so the closer follows the opener
	// directly, as in "[]", even in formatted output.
	bool empty = w->first_value;
	w->new_indent = false;
	// The closed container counts as a value of the level around it, so its next sibling gets a
	// comma.
	w->first_value = false;
	if (!empty && emit_indent(w) != 0) {
		return -1;
	}
	return emit(w, closer, 1);
}

int spdk_json_write_array_end(struct spdk_json_write_ctx *w) { return write_container_end(w, "]"); }

int spdk_json_write_object_end(struct spdk_json_write_ctx *w) { return write_container_end(w, "}"); }

// The name takes the comma and indentation of the member. A value must follow it directly, since
// the state left behind suppresses the next separator.
int spdk_json_write_name_raw(struct spdk_json_write_ctx *w, const char *name, size_t len)
{
	if (name == nullptr && len != 0) {
		return fail(w);
	}
	if (begin_value(w) != 0 || emit_quoted(w, name, len) != 0 || emit(w, ":", 1) != 0) {
		return -1;
	}
	if (formatted(w) && emit(w, " ", 1) != 0) {
		return -1;
	}
	// The value that follows takes no separator.
	w->first_value = true;
	return 0;
}

int spdk_json_write_name(struct spdk_json_write_ctx *w, const char *name)
{
	if (name == nullptr) {
		return fail(w);
	}
	return spdk_json_write_name_raw(w, name, strlen(name));
}

// Writes one parsed value with all its contents, taking the extent from spdk_json_val_len. The
// whole token run must be present in memory after val.
int spdk_json_write_val(struct spdk_json_write_ctx *w, const struct spdk_json_val *val)
{
	if (val == nullptr) {
		return fail(w);
	}
	return write_vals(w, val, spdk_json_val_len(val));
}

// Like the other named writers, this writes the name first and skips the value if that failed,
// returning -1 for either.
int spdk_json_write_named_null(struct spdk_json_write_ctx *w, const char *name)
{
	return spdk_json_write_name(w, name) != 0 ? -1 : spdk_json_write_null(w);
}

int spdk_json_write_named_bool(struct spdk_json_write_ctx *w, const char *name, bool val)
{
	return spdk_json_write_name(w, name) != 0 ? -1 : spdk_json_write_bool(w, val);
}

int spdk_json_write_named_uint8(struct spdk_json_write_ctx *w, const char *name, uint8_t val)
{
	return spdk_json_write_name(w, name) != 0 ? -1 : spdk_json_write_uint8(w, val);
}

int spdk_json_write_named_uint16(struct spdk_json_write_ctx *w, const char *name, uint16_t val)
{
	return spdk_json_write_name(w, name) != 0 ? -1 : spdk_json_write_uint16(w, val);
}

int spdk_json_write_named_int32(struct spdk_json_write_ctx *w, const char *name, int32_t val)
{
	return spdk_json_write_name(w, name) != 0 ? -1 : spdk_json_write_int32(w, val);
}

int spdk_json_write_named_uint32(struct spdk_json_write_ctx *w, const char *name, uint32_t val)
{
	return spdk_json_write_name(w, name) != 0 ? -1 : spdk_json_write_uint32(w, val);
}

int spdk_json_write_named_int64(struct spdk_json_write_ctx *w, const char *name, int64_t val)
{
	return spdk_json_write_name(w, name) != 0 ? -1 : spdk_json_write_int64(w, val);
}

int spdk_json_write_named_uint64(struct spdk_json_write_ctx *w, const char *name, uint64_t val)
{
	return spdk_json_write_name(w, name) != 0 ? -1 : spdk_json_write_uint64(w, val);
}

int spdk_json_write_named_string(struct spdk_json_write_ctx *w, const char *name, const char *val)
{
	return spdk_json_write_name(w, name) != 0 ? -1 : spdk_json_write_string(w, val);
}

// Consumes args, so the caller must not read from that va_list again without restarting it.
int spdk_json_write_named_string_fmt_v(struct spdk_json_write_ctx *w, const char *name,
				       const char *fmt, va_list args)
{
	return spdk_json_write_name(w, name) != 0 ? -1 : spdk_json_write_string_fmt_v(w, fmt, args);
}

int spdk_json_write_named_string_fmt(struct spdk_json_write_ctx *w, const char *name,
				     const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int rc = spdk_json_write_named_string_fmt_v(w, name, fmt, args);
	va_end(args);
	return rc;
}

// Opens a member whose value is an array; it is closed with the ordinary
// spdk_json_write_array_end.
int spdk_json_write_named_array_begin(struct spdk_json_write_ctx *w, const char *name)
{
	return spdk_json_write_name(w, name) != 0 ? -1 : spdk_json_write_array_begin(w);
}

int spdk_json_write_named_object_begin(struct spdk_json_write_ctx *w, const char *name)
{
	return spdk_json_write_name(w, name) != 0 ? -1 : spdk_json_write_object_begin(w);
}

} // extern "C"
