/* Small arithmetic and container helpers. */
#ifndef SPDK_UTIL_H
#define SPDK_UTIL_H

#include "spdk/stdinc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Compile-time constants and macros sit beside inline integer helpers that work on powers of two
   through bit operations and handle zero explicitly. */
#define SPDK_CACHE_LINE_SIZE 64

/* The chosen argument is evaluated twice, so avoid side effects such as i++. */
#define spdk_min(a, b) (((a) < (b)) ? (a) : (b))
#define spdk_max(a, b) (((a) > (b)) ? (a) : (b))

/* Needs a real array; a pointer would give a wrong count. */
#define SPDK_COUNTOF(arr) (sizeof(arr) / sizeof((arr)[0]))

#define SPDK_CONTAINEROF(ptr, type, member) ((type *)((uintptr_t)(ptr) - offsetof(type, member)))

#define SPDK_SEC_TO_USEC 1000000ULL
#define SPDK_SEC_TO_NSEC 1000000000ULL

#define SPDK_BIT(n) (1ul << (n))

#ifdef __cplusplus
#define SPDK_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define SPDK_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Round down / up to a multiple of a power of two. */
#define SPDK_ALIGN_FLOOR(val, align) (__typeof__(val))((val) & ~((__typeof__(val))((align)-1)))
/* Adds align - 1, then rounds down: 13 with align 8 becomes 20, then 16. */
#define SPDK_ALIGN_CEIL(val, align) SPDK_ALIGN_FLOOR(((val) + ((__typeof__(val))(align)-1)), align)

/* Zero is handled apart because __builtin_clz(0) is undefined. */
static inline uint32_t spdk_u32log2(uint32_t x)
{
    return x == 0 ? 0 : 31u - (uint32_t)__builtin_clz(x);
}

static inline uint32_t spdk_u64log2(uint64_t x)
{
    return x == 0 ? 0 : 63u - (uint32_t)__builtin_clzll(x);
}

/* Rounds up to a power of two; x - 1 keeps exact powers unchanged: 8 stays 8, 9 gives 16. x must
   not exceed 2^31. */
static inline uint32_t spdk_align32pow2(uint32_t x)
{
    return x <= 1 ? 1 : 1u << (spdk_u32log2(x - 1) + 1);
}

static inline uint64_t spdk_align64pow2(uint64_t x)
{
    return x <= 1 ? 1 : 1ull << (spdk_u64log2(x - 1) + 1);
}

static inline bool spdk_u32_is_pow2(uint32_t x)
{
    return x != 0 && (x & (x - 1)) == 0;
}

static inline bool spdk_u64_is_pow2(uint64_t x)
{
    return x != 0 && (x & (x - 1)) == 0;
}

/* divisor must not be 0, and the sum must fit in 64 bits: 10 by 4 is 13 / 4 = 3. */
static inline uint64_t spdk_divide_round_up(uint64_t num, uint64_t divisor)
{
    return (num + divisor - 1) / divisor;
}

#ifdef __cplusplus
}
#endif

#endif
