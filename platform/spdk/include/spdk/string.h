/* String helpers. */
#ifndef SPDK_STRING_H
#define SPDK_STRING_H

#include "spdk/stdinc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A heap-allocated printf result, or NULL. */
char *spdk_sprintf_alloc(const char *format, ...) __attribute__((format(printf, 1, 2)));
char *spdk_vsprintf_alloc(const char *format, va_list args);

/* A thread-safe text for an errno value (the sign is ignored). */
const char *spdk_strerror(int errnum);

/* Removes leading and trailing white space in place; returns s. */
char *spdk_str_trim(char *s);

/* Copies src into dst of size bytes and fills the rest with pad, without a terminator. */
void spdk_strcpy_pad(void *dst, const char *src, size_t size, int pad);

/* The length of str when it is padded with pad up to size bytes. */
size_t spdk_strlen_pad(const void *str, size_t size, int pad);

/* Base-10 (or base) conversion of the whole text to a non-negative value; negative errno on failure. */
long int spdk_strtol(const char *nptr, int base);
long long int spdk_strtoll(const char *nptr, int base);

#ifdef __cplusplus
}
#endif

#endif
