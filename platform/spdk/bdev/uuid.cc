// UUIDs through libuuid.
#include "spdk/uuid.h"

#include <cerrno>
#include <cstring>

#include <uuid/uuid.h>

// Passes the raw bytes of spdk_uuid to libuuid for parsing, printing, comparing, generating and
// copying. As libuuid accesses a whole uuid_t, the assert rules out a struct too small for it.
static_assert(sizeof(struct spdk_uuid) == sizeof(uuid_t), "spdk_uuid holds a uuid_t");

extern "C" int spdk_uuid_parse(struct spdk_uuid *uuid, const char *uuid_str)
{
    // The constant counts the terminating NUL, so the text must be one character shorter.
    if (!uuid || !uuid_str || strlen(uuid_str) != SPDK_UUID_STRING_LEN - 1)
        return -EINVAL;
    return uuid_parse(uuid_str, uuid->u.raw) == 0 ? 0 : -EINVAL;
}

extern "C" int spdk_uuid_fmt_lower(char *uuid_str, size_t uuid_str_size, const struct spdk_uuid *uuid)
{
    // uuid_unparse_lower takes no size, so the room must be checked first.
    if (!uuid_str || uuid_str_size < SPDK_UUID_STRING_LEN)
        return -EINVAL;
    uuid_unparse_lower(uuid->u.raw, uuid_str);
    return 0;
}

extern "C" int spdk_uuid_compare(const struct spdk_uuid *u1, const struct spdk_uuid *u2)
{
    return uuid_compare(u1->u.raw, u2->u.raw);
}

extern "C" void spdk_uuid_generate(struct spdk_uuid *uuid) { uuid_generate(uuid->u.raw); }

extern "C" void spdk_uuid_copy(struct spdk_uuid *dst, const struct spdk_uuid *src)
{
    uuid_copy(dst->u.raw, src->u.raw);
}
