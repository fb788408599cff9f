/* Test hooks of the bdev layer; never used by the system's code. */
#ifndef SPDK_RT_BDEV_TEST_H
#define SPDK_RT_BDEV_TEST_H

#include "spdk/bdev.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The next k submits on the bdev answer -ENOMEM. */
void spdk_rt_bdev_fail_next_submits(struct spdk_bdev *bdev, uint32_t k);
/* The next k IOs that reach the module complete with success = false. */
void spdk_rt_bdev_fail_next_completions(struct spdk_bdev *bdev, uint32_t k);
/* While held, completions are queued; releasing delivers them on their own threads. */
void spdk_rt_bdev_hold_completions(struct spdk_bdev *bdev, bool hold);

struct spdk_rt_bdev_counters {
    uint64_t submits;
    uint64_t completions;
    uint64_t bytes;
    uint64_t frees;
};
void spdk_rt_bdev_get_counters(struct spdk_bdev *bdev, struct spdk_rt_bdev_counters *out);

/* Moves len bytes between local memory and simulated host memory named by rkey and a host address. */
typedef int (*spdk_rt_rdma_mover)(void *mover_ctx, bool to_host, uint32_t rkey, uint64_t remote_addr,
                                  void *local, size_t len);

struct spdk_rt_test_bdev_opts {
    const char *name;
    uint32_t block_size;
    uint64_t num_blocks;
    uint32_t md_size;
    size_t buf_align;
    bool write_cache;
    const struct spdk_uuid *uuid;
    /* Memory domains the bdev reports; an RDMA one makes it act as an RDMA bdev for ext IO. */
    struct spdk_memory_domain **domains;
    int num_domains;
    int forced_domains_rc; /* nonzero: spdk_bdev_get_memory_domains answers this */
    /* With an RDMA domain: how data reaches the translated (rkey, address). */
    spdk_rt_rdma_mover mover;
    void *mover_ctx;
    /* Handed to the translation as the destination QP. */
    void *ibv_qp;
};

/* A memory-backed bdev for tests; NULL on failure. Delete it with spdk_bdev_unregister. */
struct spdk_bdev *spdk_rt_test_bdev_create(const struct spdk_rt_test_bdev_opts *opts);
/* The test bdev's data, for checks. */
void *spdk_rt_test_bdev_data(struct spdk_bdev *bdev);

#ifdef __cplusplus
}
#endif

#endif
