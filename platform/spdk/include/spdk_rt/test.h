/* Test hooks of the SPDK-compatible runtime; never for the system's own code. */
#ifndef SPDK_RT_TEST_H
#define SPDK_RT_TEST_H

#ifdef __cplusplus
extern "C" {
#endif

/* The next `after` thread creations succeed, the one after fails, then creation works again; -1 disables. */
void spdk_rt_test_fail_thread_create(int after);

/* Replaces the core list (as -m would) without starting the EAL; 0 or -1. For manually driven threads. */
int spdk_rt_test_set_core_mask(const char *mask);

#ifdef __cplusplus
}
#endif

#endif
