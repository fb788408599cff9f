/* The runtime's RDMA-domain bdev: a memory disk that reaches the buffers of ext IO naming a memory domain the
 * way an RDMA-attached bdev would, by translating them through that domain and moving the data with the
 * adapter's DMA queues (local memory registered on the adapter, remote side named by the translated key).
 * Plain IO (no memory domain) is served from local buffers. Not an SPDK module: its own interface. */
#ifndef SPDK_RT_BDEV_RDMA_H
#define SPDK_RT_BDEV_RDMA_H

#include "spdk/bdev.h"
#include "spdk/uuid.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ibv_pd;

struct spdk_rt_bdev_rdma_opts {
    const char *name;
    uint32_t block_size;
    uint64_t num_blocks;
    size_t buf_align;             /* 0 or 1: no alignment needed */
    const struct spdk_uuid *uuid; /* NULL: a generated one */
    struct ibv_pd *pd;            /* protection domain of the adapter its queue pairs and memory live on */
};

/* On an SPDK thread; NULL on failure. Deleted with spdk_bdev_unregister. */
struct spdk_bdev *spdk_rt_bdev_rdma_create(const struct spdk_rt_bdev_rdma_opts *opts);
/* The disk's bytes, for checks. */
void *spdk_rt_bdev_rdma_data(struct spdk_bdev *bdev);

struct spdk_rt_bdev_rdma_stats {
    uint64_t keyed_ios;   /* IOs whose data moved by translated key */
    uint64_t keyed_bytes;
    uint64_t local_ios;   /* IOs served from local buffers */
    uint64_t failed_ios;  /* translation or DMA failures */
};
/* Sums every channel's counters (relaxed reads: exact once the IO has completed). */
void spdk_rt_bdev_rdma_get_stats(struct spdk_bdev *bdev, struct spdk_rt_bdev_rdma_stats *out);

#ifdef __cplusplus
}
#endif

#endif
