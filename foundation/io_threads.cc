// SPDK IO-thread manager: process-wide, set up and cleared on the application thread.
#include "foundation/io_threads.h"

#include <cstdio>
#include <cstdlib>

#include "foundation/logger.h"
#include "spdk/cpuset.h"
#include "spdk/env.h"
#include "spdk/thread.h"

namespace {

// Written only by init and clear on the application thread; read-only in between.
struct spdk_thread *g_app_thread;
// Indexed by IO thread number. The entries are handles for SPDK threads; freeing the array does
// not end the threads.
struct spdk_thread **g_threads;
uint64_t g_num_threads;

// Used when init fails part way: count is the number of slots already filled, so a failure at slot
// 2 ends threads 1 and 0.
void exit_created(uint64_t count)
{
    for (uint64_t i = count; i-- > 0;)
        spdk_thread_send_msg(g_threads[i], spdk_thread_exit_wrapper, g_threads[i]);
}

} // namespace

// An SPDK thread has to call exit from its own context, so the callers send this as a message and
// do not call it directly.
void spdk_thread_exit_wrapper(void *thread)
{
    spdk_thread_exit(static_cast<struct spdk_thread *>(thread));
}

int spdk_io_mgr_init(void)
{
    g_app_thread = spdk_get_thread();
    uint64_t n = spdk_env_get_core_count();
    // With zero cores one slot is still requested, because calloc(0) may return null and would
    // look like an allocation failure.
    g_threads = static_cast<struct spdk_thread **>(calloc(n ? n : 1, sizeof(*g_threads)));
    if (g_threads == nullptr) {
        tarn_log_err("Failed to allocate IO threads");
        return -1;
    }
    struct spdk_cpuset *mask = spdk_cpuset_alloc();
    if (mask == nullptr) {
        tarn_log_err("Failed to allocate SPDK CPU mask");
        free(g_threads);
        g_threads = nullptr;
        g_num_threads = 0;
        return -1;
    }
    uint64_t i = 0;
    uint32_t core;
    SPDK_ENV_FOREACH_CORE(core)
    {
        char name[32];
        snprintf(name, sizeof(name), "%s%d", "QorvKestThread", (int)i);
        // One mask serves every pass. Without the reset the second thread would also be allowed on
        // the first thread's core.
        spdk_cpuset_zero(mask);
        spdk_cpuset_set_cpu(mask, core, true);
        g_threads[i] = spdk_thread_create(name, mask);
        if (g_threads[i] == nullptr) {
            tarn_log_err("Failed to create thread %s", name);
            spdk_cpuset_free(mask);
            exit_created(i);
            free(g_threads);
            g_threads = nullptr;
            g_num_threads = 0;
            return -1;
        }
        i++;
    }
    spdk_cpuset_free(mask);
    // Published only after every thread exists, so a failed init leaves the count at 0.
    g_num_threads = n;
    return 0;
}

void spdk_io_mgr_clear(void)
{
    for (uint64_t i = 0; i < g_num_threads; i++)
        spdk_thread_send_msg(g_threads[i], spdk_thread_exit_wrapper, g_threads[i]);
    // Each message carries the thread pointer itself and not its slot, so the array can go before
    // the messages run.
    free(g_threads);
    g_threads = nullptr;
    g_num_threads = 0;
}

uint64_t spdk_io_mgr_get_num_threads(void) { return g_num_threads; }

struct spdk_thread *spdk_io_mgr_get_thread(int index)
{
    if (index == -1)
        return g_app_thread;
    // The sign is tested before the cast, since -2 would become a huge unsigned value. With 4
    // threads, 3 is the last valid index and 4 gives null.
    if (index < 0 || static_cast<uint64_t>(index) >= g_num_threads)
        return nullptr;
    return g_threads[index];
}
