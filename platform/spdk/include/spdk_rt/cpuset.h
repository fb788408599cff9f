/* CPU-set calls of the SPDK-compatible runtime beyond SPDK's own. */
#ifndef SPDK_RT_CPUSET_H
#define SPDK_RT_CPUSET_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct spdk_cpuset;

/* Flips one CPU of the set. */
void spdk_rt_cpuset_switch_cpu(struct spdk_cpuset *set, uint32_t cpu);

#ifdef __cplusplus
}
#endif

#endif
