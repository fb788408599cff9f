// The adapter's virtio-fs controller library: the host-facing virtio-fs device of one PF or VF
// (a high-priority queue and request queues). Each request goes to the operations table handed to open.
#pragma once

#include <sys/uio.h>

#include <kest_virtio.h>

struct kest_virtio_fs_ctrl : kest_virtio_ctrl {};

// One request as the library hands it over. The buffers are the library's (from dma_malloc), filled with
// what the host sent; they stay valid until the request is completed.
struct kest_virtio_fs_req {
    uint16_t queue; // 0 = high-priority queue, 1.. = request queues
    uint16_t rsvd0;
    int32_t thread;           // IO thread index of the progress call that fetched it
    const struct iovec *in;   // device-readable part (the request header and its arguments)
    uint32_t in_cnt;
    uint32_t rsvd1;
    const struct iovec *out;  // device-writable part (room for the reply)
    uint32_t out_cnt;
    uint32_t rsvd2;
    uint64_t in_len;  // bytes in `in`
    uint64_t out_len; // bytes of room in `out`
};

// Operations, 3 slots in this order.
// handle_req: 0 = accepted, the handler completes it later with kest_virtio_fs_ctrl_req_complete (from any
// thread); negative = refused, the library completes the request at once with that error.
struct kest_virtio_fs_dev_ops {
    int (*handle_req)(void *ctx, struct kest_virtio_fs_req *req);
    void *(*dma_malloc)(size_t size); // 4096-aligned
    void (*dma_free)(void *buf);
};

using kest_virtio_fs_ctrl_attr = kest_virtio_ctrl_attr;
using kest_virtio_fs_debugstat = kest_virtio_debugstat;

extern "C" {

// attr->regs holds the virtio_fs view: features, queue size, tag, number of request queues.
// The function has 1 + num_request_queues queues. ops and ops_ctx stay in use until close. NULL on failure.
struct kest_virtio_fs_ctrl *kest_virtio_fs_ctrl_open(struct kest_context *ctx, const kest_virtio_fs_ctrl_attr *attr,
                                                     const struct kest_virtio_fs_dev_ops *ops, void *ops_ctx);
// Synchronous: no operation or callback runs after it returns. Requests still held by the handler are
// dropped. 0.
int kest_virtio_fs_ctrl_close(struct kest_virtio_fs_ctrl *c);

// Register poll, as for virtio-blk (VF count callback; there is no function-reset callback). Returns the
// number of events handled, negative when the function is gone.
int kest_virtio_fs_ctrl_progress(struct kest_virtio_fs_ctrl *c);
int kest_virtio_fs_ctrl_io_progress(struct kest_virtio_fs_ctrl *c);
int kest_virtio_fs_ctrl_io_progress_thread(struct kest_virtio_fs_ctrl *c, int thread);

// mask KEST_VIRTIO_BAR_DEV_CFG: tag, request queues, queue size and features, applied when non-zero and the
// host driver is stopped. A change bumps the configuration generation and raises the configuration
// interrupt. 0 = applied.
int kest_virtio_fs_ctrl_bar_setup(struct kest_virtio_fs_ctrl *c, const union kest_init_regs *regs, uint32_t mask);
int kest_virtio_fs_ctrl_get_debugstat(struct kest_virtio_fs_ctrl *c, kest_virtio_fs_debugstat *rec);

// Completes an accepted request. status 0: out_len bytes of the reply were written into req->out;
// negative errno: the library answers the request with that error. 0, or -22 for a request not outstanding.
int kest_virtio_fs_ctrl_req_complete(struct kest_virtio_fs_req *req, int status, uint32_t out_len);

} // extern "C"
