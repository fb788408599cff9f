/* Sets of CPU cores. */
#ifndef SPDK_CPUSET_H
#define SPDK_CPUSET_H

#include "spdk/stdinc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SPDK_CPUSET_SIZE 1024

/* Complete so that callers may keep one on the stack; use the functions, not the members. */
struct spdk_cpuset {
    char str[SPDK_CPUSET_SIZE / 4 + 1];
    uint8_t cpus[SPDK_CPUSET_SIZE / 8];
};

/* A zeroed set, or NULL. */
struct spdk_cpuset *spdk_cpuset_alloc(void);
void spdk_cpuset_free(struct spdk_cpuset *set);

bool spdk_cpuset_equal(const struct spdk_cpuset *set1, const struct spdk_cpuset *set2);
void spdk_cpuset_copy(struct spdk_cpuset *dst, const struct spdk_cpuset *src);
void spdk_cpuset_negate(struct spdk_cpuset *set);
void spdk_cpuset_and(struct spdk_cpuset *dst, const struct spdk_cpuset *src);
void spdk_cpuset_or(struct spdk_cpuset *dst, const struct spdk_cpuset *src);
void spdk_cpuset_xor(struct spdk_cpuset *dst, const struct spdk_cpuset *src);
void spdk_cpuset_zero(struct spdk_cpuset *set);
void spdk_cpuset_set_cpu(struct spdk_cpuset *set, uint32_t cpu, bool state);
bool spdk_cpuset_get_cpu(const struct spdk_cpuset *set, uint32_t cpu);
uint32_t spdk_cpuset_count(const struct spdk_cpuset *set);

/* Lower-case hex without "0x" and without leading zeros ("0" for the empty set). */
const char *spdk_cpuset_fmt(struct spdk_cpuset *set);

/* A hex mask with or without "0x", or a list such as "[0,2-3]"; 0 or -1. */
int spdk_cpuset_parse(struct spdk_cpuset *set, const char *mask);

#ifdef __cplusplus
}
#endif

#endif
