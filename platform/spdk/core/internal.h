// Shared state of the core runtime's pieces; not part of the public headers.
#pragma once

#include <atomic>
#include <cstdint>

#include "spdk/env.h"
#include "spdk/thread.h"

// A reactor's wake-up: a sender writes the eventfd only while the reactor says it sleeps.
struct spdk_rt_waker {
    std::atomic<bool> sleeping{false};
    int efd = -1;
};

void spdk_rt_waker_kick(spdk_rt_waker *w);

// The core a reactor pthread runs for (UINT32_MAX elsewhere).
void spdk_rt_env_set_current_core(uint32_t core);
// Replaces the core list; 0 or -1 for a bad mask.
int spdk_rt_env_set_cores(const char *mask);

// EAL start-up, once per process.
int spdk_rt_eal_init_once(int mem_size_mb);

// Reactor placement of a thread and its wake-up.
void spdk_rt_thread_set_waker(struct spdk_thread *thread, spdk_rt_waker *w);
bool spdk_rt_thread_has_pending(struct spdk_thread *thread);
// Ticks until the nearest timed poller, UINT64_MAX when none.
uint64_t spdk_rt_thread_next_deadline(struct spdk_thread *thread);
