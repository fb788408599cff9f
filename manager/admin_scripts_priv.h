// Shared by the admin scripts' local methods and their JSON-RPC methods.
#pragma once
#include <stddef.h>

// Copies len bytes of src into dst (room for 3 * len + 1) with each invalid UTF-8 byte as U+FFFD; returns the
// copied length (dst is NUL-terminated).
size_t admin_utf8_sanitize(const char *src, size_t len, char *dst);
