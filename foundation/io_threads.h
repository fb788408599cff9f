// SPDK IO threads: one SPDK thread per core of the application, numbered 0..n-1; -1 is the application thread.
#pragma once

#include <cstdint>

struct spdk_thread;

// On the SPDK application thread after the environment is up; 0 or -1 (nothing left behind on failure).
int spdk_io_mgr_init(void);
// Asks every IO thread to exit and forgets them; the application thread is left alone.
void spdk_io_mgr_clear(void);
uint64_t spdk_io_mgr_get_num_threads(void);
// -1 gives the application thread, 0..n-1 an IO thread; none for any other index.
struct spdk_thread *spdk_io_mgr_get_thread(int index);
// Message function: exits the SPDK thread it runs on.
void spdk_thread_exit_wrapper(void *thread);
