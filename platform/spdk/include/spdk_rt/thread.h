/* Thread calls of the SPDK-compatible runtime beyond SPDK's own. */
#ifndef SPDK_RT_THREAD_H
#define SPDK_RT_THREAD_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct spdk_thread;

/* True while the thread has not begun to exit. */
bool spdk_rt_thread_is_running(struct spdk_thread *thread);

/* The process-wide message pool: records allocated so far (they are reused, never freed) and records
 * free in the pool itself (not counting the per-thread caches). */
struct spdk_rt_msg_pool_stats {
    uint64_t allocated;
    uint64_t pool_free;
};
void spdk_rt_msg_pool_get_stats(struct spdk_rt_msg_pool_stats *stats);

#ifdef __cplusplus
}
#endif

#endif
