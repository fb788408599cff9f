/* UUIDs (SPDK 21.10 interface), backed by libuuid. */
#ifndef SPDK_UUID_H
#define SPDK_UUID_H

#include "spdk/stdinc.h"

#ifdef __cplusplus
extern "C" {
#endif

struct spdk_uuid {
    union {
        uint8_t raw[16];
    } u;
};

#define SPDK_UUID_STRING_LEN 37 /* 36 characters and the terminator */

/* 0, or -EINVAL for text that is not a UUID. */
int spdk_uuid_parse(struct spdk_uuid *uuid, const char *uuid_str);
/* Lower-case text into uuid_str (at least SPDK_UUID_STRING_LEN bytes); 0 or -EINVAL. */
int spdk_uuid_fmt_lower(char *uuid_str, size_t uuid_str_size, const struct spdk_uuid *uuid);
int spdk_uuid_compare(const struct spdk_uuid *u1, const struct spdk_uuid *u2);
void spdk_uuid_generate(struct spdk_uuid *uuid);
void spdk_uuid_copy(struct spdk_uuid *dst, const struct spdk_uuid *src);

#ifdef __cplusplus
}
#endif

#endif
