/* JSON parser, value decoders and streaming writer (SPDK 21.10 interface). */
#ifndef SPDK_JSON_H
#define SPDK_JSON_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Parses JSON text into a flat array of typed values, maps those values onto C fields, and writes
   JSON as a stream. A reader can call spdk_json_parse with NULL values to learn the count, call it
   again to fill an array, and then hand that array to the object decoder with a table of names,
   offsets and decode functions. Values point into the parsed text, so the text must outlive them.
   Writing is separate: begin gives a context, the write calls send bytes to a callback, and end
   finishes the document. */
enum spdk_json_val_type {
	SPDK_JSON_VAL_INVALID = 0,
/* Zero has no bit in common with a real type, so "any" must be tested on its own; a plain mask
   test against it would match nothing. */
#define SPDK_JSON_VAL_ANY SPDK_JSON_VAL_INVALID
	SPDK_JSON_VAL_NULL = 1U << 1,
	SPDK_JSON_VAL_TRUE = 1U << 2,
	SPDK_JSON_VAL_FALSE = 1U << 3,
	SPDK_JSON_VAL_NUMBER = 1U << 4,
	SPDK_JSON_VAL_STRING = 1U << 5,
	SPDK_JSON_VAL_ARRAY_BEGIN = 1U << 6,
	SPDK_JSON_VAL_ARRAY_END = 1U << 7,
	SPDK_JSON_VAL_OBJECT_BEGIN = 1U << 8,
	SPDK_JSON_VAL_OBJECT_END = 1U << 9,
	SPDK_JSON_VAL_NAME = 1U << 10,
};

/* One parsed token. Strings and names: the text between the quotes (decoded
 * when parsed in place). Numbers: the literal. Begin values: len counts the
 * values up to (not including) the matching end value. */
struct spdk_json_val {
	/* Not NUL-terminated: use it with len, or through spdk_json_strequal and spdk_json_strdup. */
	void *start;
	/* In {"a":[1,2]} the array has len 2 and the object len 5 (name, array begin, 1, 2, array
	   end). Stepping over a container therefore takes len + 2 values: 4 for the array, 7 for the
	   object. */
	uint32_t len;
	enum spdk_json_val_type type;
};

/* Negative, so they cannot be mistaken for a value count. INCOMPLETE means the text ended inside a
   value, so a stream reader can append more input and parse again. */
#define SPDK_JSON_PARSE_INVALID			-1
#define SPDK_JSON_PARSE_INCOMPLETE		-2
#define SPDK_JSON_PARSE_MAX_DEPTH_EXCEEDED	-3

#define SPDK_JSON_MAX_NESTING_DEPTH	64

/* Rewrites escapes inside the input buffer, so the buffer must be writable. Leave it out of a
   counting pass, because parsing already decoded text again can fail or give other strings. */
#define SPDK_JSON_PARSE_FLAG_DECODE_IN_PLACE	0x000000001
#define SPDK_JSON_PARSE_FLAG_ALLOW_COMMENTS	0x000000002

/* Parses the first JSON value in json[0, size). Returns the number of values
 * it holds (only the first num_values are stored; values may be NULL to
 * count), or a negative SPDK_JSON_PARSE_* code. *end receives the first byte
 * after the value and the whitespace following it. */
ssize_t spdk_json_parse(void *json, size_t size, struct spdk_json_val *values, size_t num_values,
			void **end, uint32_t flags);

/* out is untyped: the field behind it must have exactly the type the function writes, and the
   compiler cannot check this. Returns 0 on success. */
typedef int (*spdk_json_decode_fn)(const struct spdk_json_val *val, void *out);

struct spdk_json_object_decoder {
	const char *name;
	/* Byte offset of the target field, normally from offsetof; it is added to the out pointer of
	   the decode call. */
	size_t offset;
	spdk_json_decode_fn decode_func;
	/* When an optional name is absent its field is left untouched, so set defaults before
	   decoding. */
	bool optional;
};

/* Strict form: a name without a decoder is an error. The relaxed form skips such names. */
int spdk_json_decode_object(const struct spdk_json_val *values,
			    const struct spdk_json_object_decoder *decoders, size_t num_decoders,
			    void *out);
int spdk_json_decode_object_relaxed(const struct spdk_json_val *values,
				    const struct spdk_json_object_decoder *decoders, size_t num_decoders,
				    void *out);
/* Element i is written at out + i * stride, so with stride 4 the third lands at byte 8. More than
   max_size elements is a failure. */
int spdk_json_decode_array(const struct spdk_json_val *values, spdk_json_decode_fn decode_func,
			   void *out, size_t max_size, size_t *out_size, size_t stride);
/* Releases the fields decoded with spdk_json_decode_string; memory allocated by custom decoders
   stays the caller's to free. */
void spdk_json_free_object(const struct spdk_json_object_decoder *decoders, size_t num_decoders,
			   void *obj);

int spdk_json_decode_bool(const struct spdk_json_val *val, void *out);
int spdk_json_decode_uint8(const struct spdk_json_val *val, void *out);
int spdk_json_decode_uint16(const struct spdk_json_val *val, void *out);
int spdk_json_decode_int32(const struct spdk_json_val *val, void *out);
int spdk_json_decode_uint32(const struct spdk_json_val *val, void *out);
int spdk_json_decode_uint64(const struct spdk_json_val *val, void *out);
/* out is a char **. The field must hold NULL or a heap string beforehand, since an old value is
   freed before the new copy is stored. */
int spdk_json_decode_string(const struct spdk_json_val *val, void *out);

/* Values spanned by val, itself included (the step to its next sibling). */
size_t spdk_json_val_len(const struct spdk_json_val *val);

bool spdk_json_strequal(const struct spdk_json_val *val, const char *str);
char *spdk_json_strdup(const struct spdk_json_val *val);

int spdk_json_number_to_uint16(const struct spdk_json_val *val, uint16_t *num);
int spdk_json_number_to_int32(const struct spdk_json_val *val, int32_t *num);
int spdk_json_number_to_uint32(const struct spdk_json_val *val, uint32_t *num);
int spdk_json_number_to_uint64(const struct spdk_json_val *val, uint64_t *num);

struct spdk_json_write_ctx;

#define SPDK_JSON_WRITE_FLAG_FORMATTED	0x00000001

/* Receives chunks that need not match whole JSON values and are not NUL-terminated. A nonzero
   return marks the write as failed. */
typedef int (*spdk_json_write_cb)(void *cb_ctx, const void *data, size_t size);

struct spdk_json_write_ctx *spdk_json_write_begin(spdk_json_write_cb write_cb, void *cb_ctx,
		uint32_t flags);
/* Flushes what is buffered and frees w, so w must not be used afterwards. An earlier write failure
   is reported here as well. */
int spdk_json_write_end(struct spdk_json_write_ctx *w);
int spdk_json_write_null(struct spdk_json_write_ctx *w);
int spdk_json_write_bool(struct spdk_json_write_ctx *w, bool val);
int spdk_json_write_uint8(struct spdk_json_write_ctx *w, uint8_t val);
int spdk_json_write_uint16(struct spdk_json_write_ctx *w, uint16_t val);
int spdk_json_write_int32(struct spdk_json_write_ctx *w, int32_t val);
int spdk_json_write_uint32(struct spdk_json_write_ctx *w, uint32_t val);
int spdk_json_write_int64(struct spdk_json_write_ctx *w, int64_t val);
int spdk_json_write_uint64(struct spdk_json_write_ctx *w, uint64_t val);
int spdk_json_write_string(struct spdk_json_write_ctx *w, const char *val);
/* Takes an explicit length, so val needs no terminator; the text is still quoted and escaped. */
int spdk_json_write_string_raw(struct spdk_json_write_ctx *w, const char *val, size_t len);
int spdk_json_write_string_fmt(struct spdk_json_write_ctx *w, const char *fmt,
			       ...) __attribute__((__format__(__printf__, 2, 3)));
int spdk_json_write_string_fmt_v(struct spdk_json_write_ctx *w, const char *fmt, va_list args);
int spdk_json_write_array_begin(struct spdk_json_write_ctx *w);
int spdk_json_write_array_end(struct spdk_json_write_ctx *w);
int spdk_json_write_object_begin(struct spdk_json_write_ctx *w);
int spdk_json_write_object_end(struct spdk_json_write_ctx *w);
/* Must be followed by exactly one value; the named_ functions below do both steps in one call. */
int spdk_json_write_name(struct spdk_json_write_ctx *w, const char *name);
int spdk_json_write_name_raw(struct spdk_json_write_ctx *w, const char *name, size_t len);
/* A begin value writes its whole subtree, so val must sit in its parsed array with the following
   values intact. */
int spdk_json_write_val(struct spdk_json_write_ctx *w, const struct spdk_json_val *val);
/* Bytes go out unchecked and unescaped, so the caller must supply one complete JSON value. */
int spdk_json_write_val_raw(struct spdk_json_write_ctx *w, const void *data, size_t len);

int spdk_json_write_named_null(struct spdk_json_write_ctx *w, const char *name);
int spdk_json_write_named_bool(struct spdk_json_write_ctx *w, const char *name, bool val);
int spdk_json_write_named_uint8(struct spdk_json_write_ctx *w, const char *name, uint8_t val);
int spdk_json_write_named_uint16(struct spdk_json_write_ctx *w, const char *name, uint16_t val);
int spdk_json_write_named_int32(struct spdk_json_write_ctx *w, const char *name, int32_t val);
int spdk_json_write_named_uint32(struct spdk_json_write_ctx *w, const char *name, uint32_t val);
int spdk_json_write_named_int64(struct spdk_json_write_ctx *w, const char *name, int64_t val);
int spdk_json_write_named_uint64(struct spdk_json_write_ctx *w, const char *name, uint64_t val);
int spdk_json_write_named_string(struct spdk_json_write_ctx *w, const char *name, const char *val);
int spdk_json_write_named_string_fmt(struct spdk_json_write_ctx *w, const char *name,
				     const char *fmt, ...) __attribute__((__format__(__printf__, 3, 4)));
int spdk_json_write_named_string_fmt_v(struct spdk_json_write_ctx *w, const char *name,
				       const char *fmt, va_list args);
int spdk_json_write_named_array_begin(struct spdk_json_write_ctx *w, const char *name);
int spdk_json_write_named_object_begin(struct spdk_json_write_ctx *w, const char *name);

/* Lookups in a parsed object: key and value of key_name (type SPDK_JSON_VAL_ANY
 * matches every type). 0, -EINVAL (not an object), -ENOENT, -EDOM (wrong type). */
int spdk_json_find(struct spdk_json_val *object, const char *key_name, struct spdk_json_val **key,
		   struct spdk_json_val **val, enum spdk_json_val_type type);
int spdk_json_find_string(struct spdk_json_val *object, const char *key_name,
			  struct spdk_json_val **key, struct spdk_json_val **val);
int spdk_json_find_array(struct spdk_json_val *object, const char *key_name,
			 struct spdk_json_val **key, struct spdk_json_val **val);
/* Gives the first name, not its value, which is the array element right after it. */
struct spdk_json_val *spdk_json_object_first(struct spdk_json_val *object);
struct spdk_json_val *spdk_json_array_first(struct spdk_json_val *array_begin);
/* From a name this skips its value too: in {"a":[1,2],"b":3} it goes from index 1 to index 6.
   Returns NULL after the last member. */
struct spdk_json_val *spdk_json_next(struct spdk_json_val *it);

#ifdef __cplusplus
}
#endif

#endif
