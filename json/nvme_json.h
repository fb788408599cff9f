// JSON reader with hexadecimal numbers and optional comments, read through dotted lookup
// paths such as "backends[0].paths[1].addr".
#pragma once
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "json/ns_global_id.h"

enum {
    NVME_JSON_VAL_INVALID = 0,
    NVME_JSON_VAL_NULL = 1,
    NVME_JSON_VAL_TRUE = 2,
    NVME_JSON_VAL_FALSE = 3,
    NVME_JSON_VAL_NUMBER = 4,
    NVME_JSON_VAL_STRING = 5,
    NVME_JSON_VAL_ARRAY_BEGIN = 6,
    NVME_JSON_VAL_ARRAY_END = 7,
    NVME_JSON_VAL_OBJECT_BEGIN = 8,
    NVME_JSON_VAL_OBJECT_END = 9,
    NVME_JSON_VAL_NAME = 10,
};

// Parse flags.
enum {
    NVME_JSON_PARSE_FLAG_DECODE_IN_PLACE = 1,
    NVME_JSON_PARSE_FLAG_ALLOW_COMMENTS = 2,
};

// Parse results below zero.
enum {
    NVME_JSON_PARSE_INVALID = -1,
    NVME_JSON_PARSE_INCOMPLETE = -2,
    NVME_JSON_PARSE_MAX_DEPTH_EXCEEDED = -3,
};

#define NVME_JSON_MAX_NESTING_DEPTH 64
#define NVME_JSON_PATH_MAX_LEN 1023
#define NVME_JSON_PATH_NAME_MAX_LEN 63

struct nvme_json_val {
    char *start;    // strings and names: first byte after the opening quote
    uint32_t len;   // decoded length; begin values: number of values up to their end value
    uint32_t type;
};

// A parsed document; values point into text, which carries a terminator after its bytes.
typedef struct nvme_json {
    char *text;
    struct nvme_json_val *values;
    size_t count;
} nvme_json_t;

struct json_path_node {
    char name[NVME_JSON_PATH_NAME_MAX_LEN + 1];
    struct json_path_node *next;
    struct json_path_node *prev;
    bool no_index;
    int index;
};

struct nvme_json_number {
    bool negative;
    uint64_t significand;
    int64_t exponent;
};

// Tokenizer: count of values of the first JSON value in json[0..size), at most num_values
// stored; or one of the NVME_JSON_PARSE_* codes. *end gets where parsing stopped.
ssize_t nvme_json_parse(void *json, size_t size, struct nvme_json_val *values, size_t num_values, void **end,
                        uint32_t flags);

// File reading: 0 or -1 (the reason goes to standard error).
int nvme_json_parse_config(const char *path, nvme_json_t *doc);
void nvme_json_config_close(nvme_json_t *doc);
int nvme_read_config_file(nvme_json_t *doc, const char *env_name, const char *default_path);
void print_json_error(FILE *stream, int code, const char *path);

// Path parsing; the lookups below parse and free their own lists.
struct json_path_node *nvme_json_parse_path(const char *path);
void nvme_json_free_path(struct json_path_node *head);

// Lookups: 0 or -1 unless told otherwise.
int nvme_json_get_value(const nvme_json_t *doc, const char *path, void *buf, size_t size);
int nvme_json_get_array_size(const nvme_json_t *doc, const char *path);
int nvme_json_get_obj(const nvme_json_t *doc, const char *path);
int nvme_json_get_obj_value(const nvme_json_t *doc, int pos, const char *name, void *buf, size_t size);
// Positional reading, for walking a document once instead of resolving a path per value. Positions index the
// document's values. The value of member name of the object that begins at obj: its position, or -1 when it is
// missing or null (or obj begins no object).
int nvme_json_find_member(const nvme_json_t *doc, int obj, const char *name);
// The next object element of the array that begins at arr after the element at prev (-1: the first), or -1.
int nvme_json_next_object(const nvme_json_t *doc, int arr, int prev);
// The next member name of the object that begins at obj after the name at prev (-1: the first), or -1; its value
// follows at the returned position + 1.
int nvme_json_next_member(const nvme_json_t *doc, int obj, int prev);
// Decodes the value at pos the way nvme_json_get_value decodes a member's value; 0 or -1.
int nvme_json_decode_value(const nvme_json_t *doc, int pos, void *buf, size_t size);
int nvme_json_verify_value(const nvme_json_t *doc, const char *path, uint32_t expected);
int nvme_json_verify_lte_value(const nvme_json_t *doc, const char *path, uint32_t limit);

// Decoders: 0, -22 (not a number), -34 (out of range); bool and string give -1 on a wrong type.
int nvme_json_number_split(const struct nvme_json_val *val, struct nvme_json_number *num);
int nvme_json_decode_bool(const struct nvme_json_val *val, void *out);
int nvme_json_decode_int16(const struct nvme_json_val *val, void *out);
int nvme_json_decode_uint16(const struct nvme_json_val *val, void *out);
int nvme_json_decode_int32(const struct nvme_json_val *val, void *out);
int nvme_json_decode_uint32(const struct nvme_json_val *val, void *out);
int nvme_json_decode_int64(const struct nvme_json_val *val, void *out);
int nvme_json_decode_uint64(const struct nvme_json_val *val, void *out);
// out is a char **: the previous text is freed, a new zero-terminated copy (or none) stored.
int nvme_json_decode_string(const struct nvme_json_val *val, void *out);

// NVMe identifiers from a document.
int nvme_parse_hex_be(uint8_t *buf, const char *text, size_t len);
int nvme_json_get_global_id(const nvme_json_t *doc, const char *prefix, const char *type,
                            uint8_t id[NVME_NS_GLOBAL_ID_MAX_LEN]);
int nvme_json_get_global_id_list(const nvme_json_t *doc, const char *prefix, struct nvme_ns_global_id ids[3]);
void nvme_json_get_quirks(const nvme_json_t *doc, uint32_t *quirks);
