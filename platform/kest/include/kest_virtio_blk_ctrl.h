// The adapter's virtio-blk controller library: the host-facing virtio-blk device of one PF or VF.
// The library fetches the host's requests and serves them through the operations table handed to open.
#pragma once

#include <sys/uio.h>

#include <kest_virtio.h>

// virtio-blk feature bits (bit numbers).
enum : uint32_t {
    KEST_VIRTIO_BLK_F_SIZE_MAX = 1,
    KEST_VIRTIO_BLK_F_SEG_MAX = 2,
    KEST_VIRTIO_BLK_F_GEOMETRY = 4,
    KEST_VIRTIO_BLK_F_RO = 5,
    KEST_VIRTIO_BLK_F_BLK_SIZE = 6,
    KEST_VIRTIO_BLK_F_FLUSH = 9,
    KEST_VIRTIO_BLK_F_TOPOLOGY = 10,
    KEST_VIRTIO_BLK_F_CONFIG_WCE = 11,
    KEST_VIRTIO_BLK_F_MQ = 12,
    KEST_VIRTIO_BLK_F_DISCARD = 13,
    KEST_VIRTIO_BLK_F_WRITE_ZEROES = 14,
};

// Length of the device identifier (GET_ID), not NUL-terminated when full.
constexpr uint32_t KEST_VIRTIO_BLK_ID_BYTES = 20;

struct kest_virtio_blk_ctrl : kest_virtio_ctrl {};

// Completion of a block operation: cb(0 success / 1 failure, arg), exactly once, from any thread.
struct kest_virtio_blk_comp {
    void (*cb)(uint32_t status, void *arg);
    void *arg;
};

// One discard / write-zeroes segment as the host wrote it.
struct kest_virtio_blk_seg {
    uint64_t sector;
    uint32_t num_sectors;
    uint32_t flags; // bit 0: unmap (write-zeroes)
};

// The segments of one discard or write-zeroes request; valid until its completion.
struct kest_virtio_blk_range {
    const struct kest_virtio_blk_seg *segs;
    uint32_t num_segs;
};

// Pool buffer request: kept by the library until ready has run or the request was cancelled.
struct kest_virtio_blk_pool_req {
    void *ctx; // the operations' context (the open call's ops_ctx)
    void *arg; // the library's argument of ready
    // The buffer has arrived; mr is the registration that covers it. May run before dma_pool_malloc returns.
    void (*ready)(void *buf, struct ibv_mr *mr, void *arg);
    void *handle;    // the provider's pending-allocation handle (written by the provider)
    uint32_t thread; // IO thread index of the request (UINT32_MAX for -1)
};

// Backend operations, 18 slots in this order. Slots 1-7, 10-14 and 18 get the open call's ops_ctx first;
// thread is the IO thread index of the progress call (-1 for kest_virtio_blk_ctrl_io_progress).
// Slots 1-5: 0 means the completion follows exactly once (from any thread); non-zero means it never does.
// Slots 6-7 may complete inside the call. In zero-copy mode the iovec bases of slots 1-2 are host addresses
// (reached through a cross-function key of the controller's device); otherwise buffers come from slot 8 or
// 15.
struct kest_virtio_blk_dev_ops {
    int (*readv_blocks)(void *ctx, struct iovec *iov, uint32_t iovcnt, uint64_t offset_blocks,
                        uint64_t num_blocks, struct kest_virtio_blk_comp *comp, int thread);
    int (*writev_blocks)(void *ctx, struct iovec *iov, uint32_t iovcnt, uint64_t offset_blocks,
                         uint64_t num_blocks, struct kest_virtio_blk_comp *comp, int thread);
    int (*read)(void *ctx, void *buf, uint64_t offset, uint64_t len, struct kest_virtio_blk_comp *comp,
                int thread);
    int (*write)(void *ctx, void *buf, uint64_t offset, uint64_t len, struct kest_virtio_blk_comp *comp,
                 int thread);
    int (*flush)(void *ctx, uint64_t offset, uint64_t len, struct kest_virtio_blk_comp *comp, int thread);
    int (*write_zeroes)(void *ctx, const struct kest_virtio_blk_range *range, struct kest_virtio_blk_comp *comp);
    int (*discard)(void *ctx, const struct kest_virtio_blk_range *range, struct kest_virtio_blk_comp *comp);
    void *(*dma_malloc)(size_t size);
    void (*dma_free)(void *buf);
    uint64_t (*get_num_blocks)(void *ctx);
    uint32_t (*get_block_size)(void *ctx);
    const char *(*get_bdev_name)(void *ctx); // KEST_VIRTIO_BLK_ID_BYTES bytes
    bool (*is_zcopy)(void *ctx);
    bool (*zcopy_validate_params)(void *ctx, struct iovec *iov, uint32_t iovcnt, uint64_t offset, uint64_t len);
    int (*dma_pool_malloc)(size_t size, struct kest_virtio_blk_pool_req *req); // 0 or -1
    void (*dma_pool_cancel)(struct kest_virtio_blk_pool_req *req);
    void (*dma_pool_free)(struct kest_virtio_blk_pool_req *req, void *buf);
    bool (*dma_pool_enabled)(void *ctx);
};

using kest_virtio_blk_ctrl_attr = kest_virtio_ctrl_attr;
using kest_virtio_blk_debugstat = kest_virtio_debugstat;

extern "C" {

// attr->regs holds the virtio_blk view: features, queues, queue size, capacity, size_max, seg_max, blk_size.
// ops and ops_ctx stay in use until close. NULL on failure.
struct kest_virtio_blk_ctrl *kest_virtio_blk_ctrl_open(struct kest_context *ctx, const kest_virtio_blk_ctrl_attr *attr,
                                                       const struct kest_virtio_blk_dev_ops *ops, void *ops_ctx);
// Synchronous: no operation or callback runs after it returns. 0.
int kest_virtio_blk_ctrl_close(struct kest_virtio_blk_ctrl *c);

// Register poll: refreshes the current and previous images, follows the host driver's status, runs the BAR
// callbacks (VF count, function reset) on the calling thread. Returns the number of events handled.
int kest_virtio_blk_ctrl_progress(struct kest_virtio_blk_ctrl *c);
// Serves every queue; operations get thread index -1. Returns the requests fetched plus completed.
int kest_virtio_blk_ctrl_io_progress(struct kest_virtio_blk_ctrl *c);
// Serves the queues q with q mod num_threads == thread; operations get that index.
int kest_virtio_blk_ctrl_io_progress_thread(struct kest_virtio_blk_ctrl *c, int thread);

// mask KEST_VIRTIO_BAR_DEV_CFG: capacity is always applied; size_max, seg_max, blk_size, queue count, queue
// size and features when non-zero and the host driver is stopped. A change bumps the configuration
// generation and raises the configuration interrupt. 0 = applied.
int kest_virtio_blk_ctrl_bar_setup(struct kest_virtio_blk_ctrl *c, const union kest_init_regs *regs,
                                   uint32_t mask);
// 0; fills the error counters, num_queues and one entry per queue into rec->queues.
int kest_virtio_blk_ctrl_get_debugstat(struct kest_virtio_blk_ctrl *c, kest_virtio_blk_debugstat *rec);

} // extern "C"
