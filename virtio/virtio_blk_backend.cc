// The operations the virtio-blk library serves the host's requests through: block IO on the calling thread's
// channel slot, geometry and ID, the zero-copy check, and plain or pool buffers.
#include <cerrno>
#include <cstdlib>

#include <spdk/env.h>
#include <spdk/thread.h>

#include "device/nvme_emu_qops.h"
#include "foundation/logger.h"
#include "foundation/memp.h"
#include "virtio/virtio_blk_ctrl.h"

#define backend_err(fmt, ...) tarn_logger("virtio_blk_controller.cc", __LINE__, TARN_LOG_LEVEL_ERR, "ERR", fmt, ##__VA_ARGS__)

namespace {

// closing and failed stay apart because slot_for turns them into different submit results: -19 for
// a controller that is going away, -1 for a channel or memory that could not be had.
enum class slot_result { ready, closing, failed };

virtio_blk_ctrl *of(void *ctx) { return static_cast<virtio_blk_ctrl *>(ctx); }

// Request records for every request the thread's queues can hold at once: thread -1 serves every queue,
// thread t the queues q with q mod threads == t.
uint64_t slot_capacity(virtio_blk_ctrl *ctrl, int thread)
{
    uint64_t queues = ctrl->lib ? ctrl->lib->num_queues : 1;
    uint64_t depth = ctrl->max_queue_size.load(std::memory_order_relaxed);
    if (queues == 0)
        queues = 1;
    if (depth == 0)
        depth = 256;
    // Rounded up to cover the thread with the largest share. With 8 queues, 3 threads and depth
    // 256, thread 0 serves queues 0, 3 and 6: (8 + 2) / 3 = 3 queues, so 768 records. slot_for has
    // already refused a num_threads of 0.
    if (thread >= 0)
        queues = (queues + ctrl->num_threads - 1) / ctrl->num_threads;
    return queues * depth;
}

// A null ch is what slot_for reads as untaken, so a later request can take the slot afresh. SPDK
// wants a channel put on the thread that got it, so this has to run there, with no request still
// using the records.
void slot_drop(virtio_blk_ctrl_channel *slot)
{
    if (slot->ch)
        spdk_put_io_channel(slot->ch);
    slot->ch = nullptr;
    free(slot->ios);
    slot->ios = nullptr;
    slot->free_ios = nullptr;
    spdk_ext_io_context_clear(&slot->ext_io_ctx);
    slot->owner.store(nullptr);
}

// The channel of this thread's slot, taken on its first request.
slot_result slot_take(virtio_blk_ctrl *ctrl, virtio_blk_ctrl_channel *slot, int thread)
{
    // Claimed before the close flag is read again: a close either sees the claim and releases the slot, or
    // this thread sees the close (or the bdev it already closed) and backs out.
    slot->owner.store(spdk_get_thread());
    // The store above and these loads use the default sequentially consistent order. With a weaker
    // one the loads could run ahead of the store, and the close and this thread could miss each
    // other.
    if (ctrl->closing.load() || ctrl->bdev_type.load() == VIRTIO_BLK_BDEV_NONE) {
        slot->owner.store(nullptr);
        return slot_result::closing;
    }
    slot->ch = spdk_bdev_get_io_channel(ctrl->desc);
    if (!slot->ch) {
        backend_err("Cannot get SPDK IO channel");
        slot->owner.store(nullptr);
        return slot_result::failed;
    }
    uint64_t n = slot_capacity(ctrl, thread);
    slot->ios = static_cast<virtio_blk_ctrl_io *>(calloc(n, sizeof(virtio_blk_ctrl_io)));
    if (!slot->ios) {
        backend_err("Cannot get SPDK IO channel");
        slot_drop(slot);
        return slot_result::failed;
    }
    // Chains the records in array order, ending in null. The slot pointer lets a completion find
    // its slot from the record alone.
    for (uint64_t i = 0; i < n; i++) {
        slot->ios[i].slot = slot;
        slot->ios[i].next = i + 1 < n ? &slot->ios[i + 1] : nullptr;
    }
    slot->free_ios = slot->ios;
    // The key stays null without zero-copy; the context is set up either way because readv and
    // writev pass its opts on each call.
    zcopy_key *key = nullptr;
    if (virtio_blk_ctrl_is_zcopy(ctrl))
        key = zcopy_kest_create_key(ctrl->lib->dev);
    spdk_ext_io_context_init(&slot->ext_io_ctx, key);
    return slot_result::ready;
}

// The slot of a request, or the submit result that refuses it.
int slot_for(virtio_blk_ctrl *ctrl, int thread, virtio_blk_ctrl_channel **out)
{
    if (ctrl->bdev_type.load(std::memory_order_acquire) == VIRTIO_BLK_BDEV_NONE ||
        ctrl->closing.load(std::memory_order_relaxed))
        return -19;
    // -1 is the application thread's all-queues pass, served by slot 0.
    uint64_t idx = thread < 0 ? 0 : (uint64_t)thread;
    // With num_threads = 2, threads -1, 0 and 1 pass and 2 is refused; -1 and 0 share slot 0.
    if (thread < -1 || idx >= ctrl->num_threads)
        return -1;
    virtio_blk_ctrl_channel *slot = &ctrl->channels[idx];
    if (!slot->ch) {
        slot_result r = slot_take(ctrl, slot, thread);
        if (r != slot_result::ready)
            return r == slot_result::closing ? -19 : -1;
    }
    // An empty list means that the slot's records are all in use, so the request is refused, not
    // queued.
    if (!slot->free_ios)
        return -1;
    *out = slot;
    return 0;
}

void virtio_blk_ctrl_spdk_op_done(spdk_bdev_io *bdev_io, bool success, void *arg)
{
    auto *io = static_cast<virtio_blk_ctrl_io *>(arg);
    virtio_blk_ctrl_channel *slot = io->slot;
    kest_virtio_blk_comp *comp = io->comp;
    // The record goes back before the callback, so a request submitted from inside it can reuse
    // the record. That is why comp was read out first.
    io->next = slot->free_ios;
    slot->free_ios = io;
    comp->cb(success ? 0 : 1, comp->arg);
    spdk_bdev_free_io(bdev_io);
    // Counted down after the callback and the free, so a waiting release cannot start from here
    // while either still runs. With 2 in flight, the first completion leaves 1 and the second
    // releases.
    if (--slot->inflight == 0 && slot->release_pending)
        virtio_blk_ctrl_bdev_put_channel(slot);
}

// Hands one request to the bdev through submit(desc, channel, done, io).
template <typename F> int submit(void *ctx, kest_virtio_blk_comp *comp, int thread, F &&op)
{
    virtio_blk_ctrl *ctrl = of(ctx);
    virtio_blk_ctrl_channel *slot = nullptr;
    int rc = slot_for(ctrl, thread, &slot);
    if (rc != 0)
        return rc;
    // Only borrowed at this point: the record stays at the list head until op accepts the request,
    // so a refusal needs no undo and the caller gets the bdev's error code.
    virtio_blk_ctrl_io *io = slot->free_ios;
    io->comp = comp;
    rc = op(ctrl->desc, slot, io);
    if (rc != 0)
        return rc;
    // The pop after op relies on SPDK not running the completion inside the submit call; the
    // callback would otherwise push a record that is still listed.
    slot->free_ios = io->next;
    slot->inflight++;
    return 0;
}

// offset and blocks count device blocks, not bytes. The opts come from the slot's context, which
// slot_take set up with the zero-copy key or null.
int virtio_blk_ctrl_backend_readv_blocks(void *ctx, iovec *iov, uint32_t iovcnt, uint64_t offset, uint64_t blocks,
                         kest_virtio_blk_comp *comp, int thread)
{
    return submit(ctx, comp, thread, [&](spdk_bdev_desc *desc, virtio_blk_ctrl_channel *slot, virtio_blk_ctrl_io *io) {
        return spdk_bdev_readv_blocks_ext(desc, slot->ch, iov, (int)iovcnt, offset, blocks, virtio_blk_ctrl_spdk_op_done, io,
                                          &slot->ext_io_ctx.opts);
    });
}

int virtio_blk_ctrl_backend_writev_blocks(void *ctx, iovec *iov, uint32_t iovcnt, uint64_t offset, uint64_t blocks,
                          kest_virtio_blk_comp *comp, int thread)
{
    return submit(ctx, comp, thread, [&](spdk_bdev_desc *desc, virtio_blk_ctrl_channel *slot, virtio_blk_ctrl_io *io) {
        return spdk_bdev_writev_blocks_ext(desc, slot->ch, iov, (int)iovcnt, offset, blocks, virtio_blk_ctrl_spdk_op_done, io,
                                           &slot->ext_io_ctx.opts);
    });
}

// Takes a byte offset and length, unlike the vectored form, and passes no ext opts. SPDK rejects a
// range that is not a multiple of the block size.
int virtio_blk_ctrl_backend_read(void *ctx, void *buf, uint64_t offset, uint64_t len, kest_virtio_blk_comp *comp, int thread)
{
    return submit(ctx, comp, thread, [&](spdk_bdev_desc *desc, virtio_blk_ctrl_channel *slot, virtio_blk_ctrl_io *io) {
        return spdk_bdev_read(desc, slot->ch, buf, offset, len, virtio_blk_ctrl_spdk_op_done, io);
    });
}

int virtio_blk_ctrl_backend_write(void *ctx, void *buf, uint64_t offset, uint64_t len, kest_virtio_blk_comp *comp, int thread)
{
    return submit(ctx, comp, thread, [&](spdk_bdev_desc *desc, virtio_blk_ctrl_channel *slot, virtio_blk_ctrl_io *io) {
        return spdk_bdev_write(desc, slot->ch, buf, offset, len, virtio_blk_ctrl_spdk_op_done, io);
    });
}

int virtio_blk_ctrl_backend_flush(void *ctx, uint64_t offset, uint64_t len, kest_virtio_blk_comp *comp, int thread)
{
    return submit(ctx, comp, thread, [&](spdk_bdev_desc *desc, virtio_blk_ctrl_channel *slot, virtio_blk_ctrl_io *io) {
        return spdk_bdev_flush(desc, slot->ch, offset, len, virtio_blk_ctrl_spdk_op_done, io);
    });
}

// Write-zeroes and discard are not offered to the host: answered as failed at once.
int refuse_range(kest_virtio_blk_comp *comp)
{
    // Completes before the call returns and then reports 0, so the failure reaches the caller
    // once, through the completion, and not again as a submit error.
    comp->cb(1, comp->arg);
    return 0;
}

int virtio_blk_ctrl_backend_write_zeroes(void *, const kest_virtio_blk_range *, kest_virtio_blk_comp *comp)
{
    return refuse_range(comp);
}

int virtio_blk_ctrl_backend_discard(void *, const kest_virtio_blk_range *, kest_virtio_blk_comp *comp)
{
    return refuse_range(comp);
}

void *virtio_blk_ctrl_backend_dma_malloc(size_t size) { return spdk_dma_malloc(size, 4096, nullptr); }

void virtio_blk_ctrl_backend_dma_free(void *buf) { spdk_dma_free(buf); }

uint64_t virtio_blk_ctrl_backend_get_num_blocks(void *ctx)
{
    virtio_blk_ctrl *ctrl = of(ctx);
    return ctrl->bdev_type.load(std::memory_order_acquire) != VIRTIO_BLK_BDEV_NONE && ctrl->bdev
               ? spdk_bdev_get_num_blocks(ctrl->bdev)
               : 0;
}

uint32_t virtio_blk_ctrl_backend_get_block_size(void *ctx)
{
    virtio_blk_ctrl *ctrl = of(ctx);
    return ctrl->bdev_type.load(std::memory_order_acquire) != VIRTIO_BLK_BDEV_NONE && ctrl->bdev
               ? spdk_bdev_get_block_size(ctrl->bdev)
               : 4096;
}

const char *virtio_blk_ctrl_backend_get_bdev_name(void *ctx) { return of(ctx)->serial; }

bool virtio_blk_ctrl_backend_is_zcopy(void *ctx) { return virtio_blk_ctrl_is_zcopy(of(ctx)); }

bool virtio_blk_ctrl_backend_zcopy_validate_params(void *ctx, iovec *iov, uint32_t iovcnt, uint64_t offset, uint64_t len)
{
    virtio_blk_ctrl *ctrl = of(ctx);
    if (ctrl->bdev_type.load(std::memory_order_acquire) == VIRTIO_BLK_BDEV_NONE || !ctrl->bdev)
        return false;
    // Joins the bdev's alignment with a 4096-byte one, so the stricter wins: alignment 512 gives
    // 511 | 4095 = 4095, alignment 8192 gives 8191. A base address with a mask bit set is
    // misaligned.
    uintptr_t mask = (uintptr_t)(spdk_bdev_get_buf_align(ctrl->bdev) - 1) | 4095;
    for (uint32_t i = 0; i < iovcnt; i++)
        if ((uintptr_t)iov[i].iov_base & mask)
            return false;
    uint32_t bs = spdk_bdev_get_block_size(ctrl->bdev);
    // The zero test comes first because a modulo by zero is undefined. With 512-byte blocks,
    // offset 4096 and length 1024 pass, while length 1000 fails.
    return bs != 0 && offset % bs == 0 && len % bs == 0;
}

void virtio_blk_ctrl_backend_mem_ready(void *buf, void *arg, uint64_t)
{
    auto *req = static_cast<kest_virtio_blk_pool_req *>(arg);
    // The handle is recycled once delivered: a later cancel must not reach another request's.
    req->handle = nullptr;
    req->ready(buf, of(req->ctx)->pool_mr, req->arg);
}

// The pool's thread index of a request, or false when the controller or the pool has no slot for it.
bool pool_thread(virtio_blk_ctrl *ctrl, const kest_virtio_blk_pool_req *req, int *thread)
{
    int t = (int)req->thread;
    // Pool slots are counted from thread -1, so thread 3 needs a slot_count of at least 5. The
    // sign test before the cast keeps -1 from turning into a huge unsigned value.
    if (t < -1 || (t >= 0 && (uint64_t)t >= ctrl->num_threads) || (uint64_t)(t + 1) >= ctrl->pool->slot_count)
        return false;
    *thread = t;
    return true;
}

int virtio_blk_ctrl_backend_dma_pool_malloc(size_t size, kest_virtio_blk_pool_req *req)
{
    virtio_blk_ctrl *ctrl = of(req->ctx);
    int thread;
    req->handle = nullptr;
    if (!ctrl->pool || !pool_thread(ctrl, req, &thread))
        return -1;
    void *buf = memp_alloc(ctrl->pool, size, req, virtio_blk_ctrl_backend_mem_ready, reinterpret_cast<memp_req **>(&req->handle),
                           thread);
    if (buf) {
        req->handle = nullptr;
        req->ready(buf, ctrl->pool_mr, req->arg);
        return 0;
    }
    // No buffer with errno 0 counts as accepted: the request waits and
    // virtio_blk_ctrl_backend_mem_ready delivers the buffer later. Another errno is a failure.
    return errno == 0 ? 0 : -1;
}

// Does nothing once a buffer was delivered, since both delivery paths null the handle before
// calling ready.
void virtio_blk_ctrl_backend_dma_pool_cancel(kest_virtio_blk_pool_req *req)
{
    virtio_blk_ctrl *ctrl = of(req->ctx);
    int thread;
    if (!ctrl->pool || !req->handle || !pool_thread(ctrl, req, &thread))
        return;
    memp_cancel(ctrl->pool, static_cast<memp_req *>(req->handle), thread);
    req->handle = nullptr;
}

void virtio_blk_ctrl_backend_dma_pool_free(kest_virtio_blk_pool_req *req, void *buf)
{
    virtio_blk_ctrl *ctrl = of(req->ctx);
    if (ctrl->pool)
        memp_free(ctrl->pool, buf);
}

bool virtio_blk_ctrl_backend_dma_pool_enabled(void *ctx) { return virtio_blk_ctrl_dma_pool_enabled(of(ctx)); }

} // namespace

// The initialisers are positional, so their order has to match the fields of
// kest_virtio_blk_dev_ops. Pairs such as readv and writev, or read and write, share a signature,
// so a swap would still compile.
const kest_virtio_blk_dev_ops virtio_blk_backend_ops = {
    virtio_blk_ctrl_backend_readv_blocks,
    virtio_blk_ctrl_backend_writev_blocks,
    virtio_blk_ctrl_backend_read,
    virtio_blk_ctrl_backend_write,
    virtio_blk_ctrl_backend_flush,
    virtio_blk_ctrl_backend_write_zeroes,
    virtio_blk_ctrl_backend_discard,
    virtio_blk_ctrl_backend_dma_malloc,
    virtio_blk_ctrl_backend_dma_free,
    virtio_blk_ctrl_backend_get_num_blocks,
    virtio_blk_ctrl_backend_get_block_size,
    virtio_blk_ctrl_backend_get_bdev_name,
    virtio_blk_ctrl_backend_is_zcopy,
    virtio_blk_ctrl_backend_zcopy_validate_params,
    virtio_blk_ctrl_backend_dma_pool_malloc,
    virtio_blk_ctrl_backend_dma_pool_cancel,
    virtio_blk_ctrl_backend_dma_pool_free,
    virtio_blk_ctrl_backend_dma_pool_enabled,
};
