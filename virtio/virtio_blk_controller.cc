// virtio-blk controller: the library controller of one function, its bdev, registers, resets, hot-unplug
// progress, statistics and saved state.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <rdma_plat.h>
#include <spdk/thread.h>

#include "foundation/backtrace.h"
#include "foundation/logger.h"
#include "foundation/memp.h"
#include "virtio/virtio_blk_ctrl.h"
#include "virtio/virtio_ctrl_common.h"

namespace {

// Ties one emulated virtio block device to an SPDK bdev, from opening both to tearing them down
// while IO threads may still hold channels. Attach and init open the bdev under the mutex and
// publish its type last. A close is asynchronous: it sets a closing flag, messages the thread that
// owns each claimed channel slot, counts the answers and lets the last one close the descriptor
// and run the waiting callbacks. Freeing the controller is itself such a waiter, so destroy may
// return before the memory is gone. The library controller must be closed and cleared before that
// final close begins.
constexpr uint64_t VIRTIO_BLK_FEATURES = (1ull << KEST_VIRTIO_BLK_F_SIZE_MAX) | (1ull << KEST_VIRTIO_BLK_F_SEG_MAX) |
                                         (1ull << KEST_VIRTIO_BLK_F_BLK_SIZE) | (1ull << KEST_VIRTIO_BLK_F_MQ);
// Verbs require local write permission on a region that grants remote write, so the first flag
// cannot be dropped alone.
constexpr int POOL_MR_ACCESS = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;

// Keeps a null type out of a %s conversion, where it would be undefined behaviour.
const char *bdev_type_text(const char *type) { return type ? type : "(null)"; }

// The host driver is live: the library controller is neither suspended nor stopped.
bool host_driver_up(virtio_blk_ctrl *ctrl)
{
    return !virtio_ctrl_is_suspended(ctrl->lib);
}

// The pool's buffer registered on the controller's protection domain, with relaxed ordering where the
// adapter allows both directions of it.
ibv_mr *register_pool(virtio_blk_ctrl *ctrl)
{
    // The pool stays the caller's: only this registration belongs to the controller, and
    // virtio_blk_ctrl_free undoes it without touching the buffer.
    void *buf = memp_get_buffer(ctrl->pool);
    size_t size = memp_get_size(ctrl->pool);
    kest_relaxed_ordering_caps caps = {};
    if (kest_query_relaxed_ordering_caps(ctrl->kest_ctx->ibv_ctx, &caps) != 0) {
        // Relaxed ordering is only an optimisation here, so a failed query falls back to a plain
        // registration instead of failing the controller.
        tarn_log_warn("Failed to query relaxed ordering caps");
        return rdma_plat_reg_mr(ctrl->pd, buf, size, POOL_MR_ACCESS);
    }
    // The iova passed equals the buffer's own virtual address, so addresses used with this key are
    // the same whichever branch made the registration.
    if (caps.relaxed_ordering_write && caps.relaxed_ordering_read)
        return rdma_plat_reg_mr_iova2(ctrl->pd, buf, size, (uint64_t)(uintptr_t)buf,
                                      POOL_MR_ACCESS | IBV_ACCESS_RELAXED_ORDERING);
    return rdma_plat_reg_mr(ctrl->pd, buf, size, POOL_MR_ACCESS);
}

// Records a callback for the close in progress; the caller holds the mutex. Null is ignored, and a
// callback already in the list is not added again, so two detach calls during one close run
// virtio_blk_ctrl_bdev_detach_end once. Overflowing the fixed array is an assertion failure, not
// an error return.
void add_waiter_locked(virtio_blk_ctrl *ctrl, virtio_blk_ctrl_closed_cb done)
{
    if (!done)
        return;
    for (uint32_t i = 0; i < ctrl->num_on_closed; i++)
        if (ctrl->on_closed[i] == done)
            return;
    tarn_assert(ctrl->num_on_closed < VIRTIO_BLK_CTRL_CLOSE_WAITERS, "bdev close waiters of a virtio-blk controller");
    ctrl->on_closed[ctrl->num_on_closed++] = done;
}

// The last step of a close, entered with the mutex held; leaves it unlocked and runs the waiters.
void close_finish_locked(virtio_blk_ctrl *ctrl)
{
    bool warn = false;
    // Any other type has no descriptor to close and no slots to reset.
    if (ctrl->bdev_type.load() == VIRTIO_BLK_BDEV_SPDK) {
        spdk_bdev_close(ctrl->desc);
        ctrl->bdev = nullptr;
        ctrl->desc = nullptr;
        ctrl->open_thread = nullptr;
        // Forgets the close's completion data. virtio_blk_ctrl_post_flr skips a slot whose done_cb
        // is set, so a callback left behind would make later function resets pass over that slot.
        for (uint64_t i = 0; ctrl->channels && i < ctrl->num_threads; i++) {
            virtio_blk_ctrl_channel *slot = &ctrl->channels[i];
            slot->done_thread.store(nullptr);
            slot->done_cb = nullptr;
        }
        // Sampled under the mutex but logged after the unlock, because once the waiters run the
        // controller may no longer exist.
        warn = host_driver_up(ctrl);
    }
    // Cleared before the type changes, and closing is cleared after it, so a thread that sees
    // closing at 0 again also sees that no bdev is attached.
    ctrl->bdev_has_rdma_domain = 0;
    ctrl->bdev_type.store(VIRTIO_BLK_BDEV_NONE);
    ctrl->closing.store(0);
    // The list is copied to the stack and emptied while the mutex is held. A close started later
    // then begins with an empty list, and the loop below never reads the list from a controller
    // that a waiter has freed.
    virtio_blk_ctrl_closed_cb waiters[VIRTIO_BLK_CTRL_CLOSE_WAITERS];
    uint32_t n = ctrl->num_on_closed;
    memcpy(waiters, ctrl->on_closed, sizeof(waiters));
    memset(ctrl->on_closed, 0, sizeof(ctrl->on_closed));
    ctrl->num_on_closed = 0;
    // Waiters must run unlocked: virtio_blk_ctrl_bdev_detach_end takes this mutex again, and
    // virtio_blk_ctrl_free destroys it.
    pthread_mutex_unlock(&ctrl->lock);
    if (warn)
        tarn_log_warn("BDEV was removed while host driver is still up");
    // The last waiter may free the controller.
    for (uint32_t i = 0; i < n; i++)
        waiters[i](ctrl);
}

// Runs on the thread that began the close, or on the one that opened the bdev if the close began
// outside an SPDK thread, and passes the slot's release on to virtio_blk_ctrl_bdev_close_end.
void slot_done_msg(void *arg)
{
    auto *slot = static_cast<virtio_blk_ctrl_channel *>(arg);
    virtio_blk_ctrl_closed_cb cb = slot->done_cb;
    if (cb)
        cb(slot->ctrl);
}

// Wall-clock seconds since the epoch. The result has no meaning when ok comes back false, so
// callers must test ok first.
int64_t now_seconds(bool &ok)
{
    timespec ts;
    ok = clock_gettime(CLOCK_REALTIME, &ts) == 0;
    return ts.tv_sec;
}

} // namespace

// A constructor runs when the binary is loaded, so the variable is registered before
// virtio_blk_ctrl_init reads it.
__attribute__((constructor)) void kest_env_register_VIRTIO_BLK_KEST_ZCOPY() { kest_env_add("VIRTIO_BLK_KEST_ZCOPY", 1); }

// Builds a full register image from the bdev geometry and limits. Fields not named here are zero,
// and zeroed parameters describe a device of capacity 0, which is how a detach presents it.
void virtio_blk_regs_set(const virtio_blk_regs_params *p, kest_init_regs *regs)
{
    memset(regs, 0, sizeof(*regs));
    regs->virtio_blk.features = VIRTIO_BLK_FEATURES | (p->no_version_1 ? 0 : 1ull << KEST_VIRTIO_F_VERSION_1);
    // The cast keeps the low 16 bits, so 65536 would become 0; virtio_blk_ctrl_init rejects such
    // values before calling this.
    regs->virtio_blk.num_queues = (uint16_t)p->num_queues;
    regs->virtio_blk.queue_size = (uint16_t)p->queue_depth;
    // Capacity is counted in 512-byte sectors whatever the block size: 1000 blocks of 4096 bytes
    // are 4096000 bytes, which shifted right by 9 gives 8000.
    regs->virtio_blk.capacity = (p->blocks * p->block_size) >> 9;
    regs->virtio_blk.size_max = p->size_max;
    regs->virtio_blk.seg_max = p->seg_max;
    regs->virtio_blk.blk_size = p->block_size;
}

// Opens the bdev and reports its geometry; both callers hold the mutex. Type "none" succeeds with
// zero blocks and leaves the controller without a bdev. On failure the type is not set to SPDK and
// no descriptor stays open, so the caller has no bdev to close.
int virtio_blk_ctrl_bdev_open(virtio_blk_ctrl *ctrl, const char *type, const char *name, uint64_t *blocks,
                              uint32_t *block_size)
{
    // Only the first four characters are compared, here and for "spdk" below.
    if (type && strncmp(type, "none", 4) == 0) {
        ctrl->bdev_type.store(VIRTIO_BLK_BDEV_NONE);
        *blocks = 0;
        *block_size = 0;
        return 0;
    }
    if (!type || strncmp(type, "spdk", 4) != 0) {
        ctrl->bdev_type.store(VIRTIO_BLK_BDEV_NONE);
        return -22;
    }
    if (!name) {
        tarn_log_err("bdev type %s needs a bdev name", type);
        return -22;
    }
    // Allocated on the first SPDK open and kept across detach and attach; virtio_blk_ctrl_free
    // releases it.
    if (!ctrl->channels) {
        ctrl->channels = static_cast<virtio_blk_ctrl_channel *>(calloc(ctrl->num_threads, sizeof(virtio_blk_ctrl_channel)));
        if (!ctrl->channels) {
            tarn_log_err("failed to allocate io channels");
            return -22;
        }
    }
    // The back pointer lets a slot travel alone as a message argument and still lead slot_done_msg
    // to its controller.
    for (uint64_t i = 0; i < ctrl->num_threads; i++)
        ctrl->channels[i].ctrl = ctrl;
    spdk_bdev_desc *desc = nullptr;
    // Opened for writing, with the controller as event context, so removal and resize events reach
    // virtio_spdk_bdev_handle_event with it.
    int rc = spdk_bdev_open_ext(name, true, virtio_spdk_bdev_handle_event, ctrl, &desc);
    if (rc != 0) {
        tarn_log_err("failed to open bdev %s err %d", name, rc);
        return -22;
    }
    spdk_bdev *bdev = spdk_bdev_desc_get_bdev(desc);
    if (!bdev) {
        tarn_log_err("failed to get bdev from bdev_desc");
        spdk_bdev_close(desc);
        return -22;
    }
    ctrl->desc = desc;
    ctrl->bdev = bdev;
    // Remembered as the fallback thread for close completions when a close begins outside any SPDK
    // thread.
    ctrl->open_thread = spdk_get_thread();
    // A zero status means the bdev can take the memory domain; virtio_blk_ctrl_is_zcopy depends on
    // this flag.
    ctrl->bdev_has_rdma_domain = spdk_ext_io_zcopy_status(bdev) == 0;
    *blocks = spdk_bdev_get_num_blocks(bdev);
    *block_size = spdk_bdev_get_block_size(bdev);
    // Published last: the IO threads read the descriptor only once they see the type.
    ctrl->bdev_type.store(VIRTIO_BLK_BDEV_SPDK);
    return 0;
}

// Starts a close, or joins the one in progress, and calls done when it is complete. The callback
// can run before this returns, when there is no bdev or no slot has an owner, so a caller that
// passes virtio_blk_ctrl_free must not touch the controller afterwards.
void virtio_blk_ctrl_bdev_close_begin(virtio_blk_ctrl *ctrl, virtio_blk_ctrl_closed_cb done)
{
    pthread_mutex_lock(&ctrl->lock);
    // The slots were already messaged by the first close; sending again would produce extra
    // completions, so a later caller only adds its callback.
    if (ctrl->closing.load()) {
        add_waiter_locked(ctrl, done);
        pthread_mutex_unlock(&ctrl->lock);
        return;
    }
    if (ctrl->bdev_type.load() == VIRTIO_BLK_BDEV_NONE) {
        // Unlocked before the callback for the same reason as in close_finish_locked: it may take
        // or destroy the mutex.
        pthread_mutex_unlock(&ctrl->lock);
        if (done)
            done(ctrl);
        return;
    }
    // Set before the owners are read: a thread that claims a slot after this sees it and backs out.
    ctrl->closing.store(1);
    add_waiter_locked(ctrl, done);
    spdk_thread *self = spdk_get_thread();
    // Completions are delivered as SPDK messages and need a target thread, which a caller outside
    // SPDK does not have.
    if (!self)
        self = ctrl->open_thread;
    // Starts at the slot count and drops by one for each unowned slot: with 4 threads of which 2
    // hold channels, it ends at 2 and two completions are awaited.
    uint64_t pending = ctrl->num_threads;
    for (uint64_t i = 0; i < ctrl->num_threads; i++) {
        virtio_blk_ctrl_channel *slot = &ctrl->channels[i];
        spdk_thread *owner = slot->owner.load();
        if (!owner) {
            pending--;
            continue;
        }
        // Stored before done_thread, because the release path first takes done_thread and then
        // reads done_cb; in the other order it could take the thread and find no callback.
        slot->done_cb = virtio_blk_ctrl_bdev_close_end;
        slot->done_thread.store(self);
        // A channel has to be put on the thread that got it, so the owner does the release.
        spdk_thread_send_msg(owner, virtio_blk_ctrl_bdev_put_channel, slot);
    }
    // Owners may already be answering, but virtio_blk_ctrl_bdev_close_end needs the mutex held
    // here, so no answer is counted before this total is set.
    ctrl->num_channels = pending;
    if (pending > 0) {
        pthread_mutex_unlock(&ctrl->lock);
        return;
    }
    // Nobody has to answer, so the close ends in this call; the mutex passes to the callee, which
    // unlocks it.
    close_finish_locked(ctrl);
}

// Releases one slot's channel. It runs on the owner's thread, which is why it works on the slot
// without the mutex. It may be called twice for one slot, by a reset and by a close, and the
// second call finds the channel already gone.
void virtio_blk_ctrl_bdev_put_channel(void *arg)
{
    auto *slot = static_cast<virtio_blk_ctrl_channel *>(arg);
    // Requests still in the bdev keep the channel; the last completion releases it.
    if (slot->inflight > 0) {
        // Returning early leaves done_thread set, so a waiting close is not reported complete
        // while requests are outstanding.
        slot->release_pending = 1;
        return;
    }
    slot->release_pending = 0;
    if (slot->ch) {
        spdk_put_io_channel(slot->ch);
        slot->ch = nullptr;
        free(slot->ios);
        slot->ios = nullptr;
        slot->free_ios = nullptr;
        // Cleared after the channel and its request array are gone. A close that reads the owner
        // as null does not wait for this slot.
        slot->owner.store(nullptr);
    }
    spdk_ext_io_context_clear(&slot->ext_io_ctx);
    // A reset's release queued before the close's may run first: whichever runs first ends the close for this
    // slot, the other finds nothing to report.
    spdk_thread *done_thread = slot->done_thread.exchange(nullptr);
    if (done_thread && slot->done_cb)
        spdk_thread_send_msg(done_thread, slot_done_msg, slot);
}

// Counts one released slot. With two pending, the first call lowers the count to 1 and returns;
// the second reaches 0 and finishes the close with the mutex still held.
void virtio_blk_ctrl_bdev_close_end(virtio_blk_ctrl *ctrl)
{
    pthread_mutex_lock(&ctrl->lock);
    if (--ctrl->num_channels > 0) {
        pthread_mutex_unlock(&ctrl->lock);
        return;
    }
    close_finish_locked(ctrl);
}

// Receives bdev events with the controller as argument, as registered in
// virtio_blk_ctrl_bdev_open.
void virtio_spdk_bdev_handle_event(enum spdk_bdev_event_type type, spdk_bdev *bdev, void *arg)
{
    auto *ctrl = static_cast<virtio_blk_ctrl *>(arg);
    switch (type) {
    case SPDK_BDEV_EVENT_REMOVE:
        tarn_log_info("closing SPDK bdev %s\n", spdk_bdev_get_name(bdev));
        // No callback is needed on removal: finishing the close gives the descriptor back, and the
        // controller itself lives on without a bdev.
        virtio_blk_ctrl_bdev_close_begin(ctrl, nullptr);
        break;
    case SPDK_BDEV_EVENT_RESIZE: {
        tarn_log_info("resizing SPDK bdev %s\n", spdk_bdev_get_name(bdev));
        // Bytes are computed first and then turned into 512-byte sectors for the register: 2048
        // blocks of 512 bytes make 1048576 bytes and a capacity of 2048.
        uint64_t size = spdk_bdev_get_num_blocks(bdev) * spdk_bdev_get_block_size(bdev);
        tarn_log_info("New size detected for bdev %s: %lu bytes", spdk_bdev_get_name(bdev), (unsigned long)size);
        kest_init_regs regs = {};
        regs.virtio_blk.capacity = size >> 9;
        if (!ctrl->lib || kest_virtio_blk_ctrl_bar_setup(ctrl->lib, &regs, KEST_VIRTIO_BAR_DEV_CFG) != 0)
            tarn_log_warn("Failed to resize bdev %s", spdk_bdev_get_name(bdev));
        break;
    }
    default:
        tarn_log_err("Unsupported bdev event: type %d\n", (int)type);
        break;
    }
}

int virtio_blk_ctrl_num_vfs_changed(void *arg, uint16_t num_vfs)
{
    auto *ctrl = static_cast<virtio_blk_ctrl *>(arg);
    if (ctrl->vf_change_cb)
        ctrl->vf_change_cb(ctrl->vf_change_ctx, ctrl->pf_index, num_vfs);
    return 0;
}

// After a function reset, asks the owners to give up their channels. The bdev stays open and
// attached, and nobody waits for the releases, so this returns before they have happened.
int virtio_blk_ctrl_post_flr(void *arg)
{
    auto *ctrl = static_cast<virtio_blk_ctrl *>(arg);
    tarn_log_info("ctrl %p: PCI FLR detected", arg);
    pthread_mutex_lock(&ctrl->lock);
    for (uint64_t i = 0; ctrl->channels && i < ctrl->num_threads; i++) {
        virtio_blk_ctrl_channel *slot = &ctrl->channels[i];
        spdk_thread *owner = slot->owner.load();
        // A slot whose release a close already asked for keeps that close's completion.
        if (!owner || slot->done_cb)
            continue;
        // With no thread recorded, the release sends no completion and cannot disturb the count of
        // a close.
        slot->done_thread.store(nullptr);
        slot->done_cb = nullptr;
        spdk_thread_send_msg(owner, virtio_blk_ctrl_bdev_put_channel, slot);
    }
    pthread_mutex_unlock(&ctrl->lock);
    return 0;
}

// Builds a controller or returns null with everything undone. Zeroed memory matters:
// virtio_blk_ctrl_free tells what was acquired by testing the pointers. Until the bdev is open a
// failure frees directly; after that it must go through a close.
virtio_blk_ctrl *virtio_blk_ctrl_init(const virtio_blk_ctrl_init_attr *attr)
{
    auto *ctrl = static_cast<virtio_blk_ctrl *>(calloc(1, sizeof(virtio_blk_ctrl)));
    if (!ctrl)
        return nullptr;
    // Made first, so that every failure below frees through virtio_blk_ctrl_free.
    if (pthread_mutex_init(&ctrl->lock, nullptr) != 0) {
        free(ctrl);
        return nullptr;
    }
    // At least one slot must exist, so a request for zero threads becomes one.
    ctrl->num_threads = attr->num_threads ? attr->num_threads : 1;
    // Both travel in 16-bit register fields: a larger value would wrap into another device.
    if (attr->num_queues > UINT16_MAX || attr->queue_depth > UINT16_MAX) {
        tarn_log_err("num_queues %u / queue_depth %u do not fit the device registers (max %u)", attr->num_queues,
                     attr->queue_depth, UINT16_MAX);
        virtio_blk_ctrl_free(ctrl);
        return nullptr;
    }

    const char *serial = attr->serial ? attr->serial : "00000000000000000000";
    // A serial of exactly the maximum length passes, since the field needs no terminator.
    if (strlen(serial) > VIRTIO_BLK_CTRL_SERIAL_LEN) {
        tarn_log_err("Serial value too long (max %d chars)", VIRTIO_BLK_CTRL_SERIAL_LEN);
        virtio_blk_ctrl_free(ctrl);
        return nullptr;
    }
    // Zero-padded; no terminator when it has 20 characters.
    memcpy(ctrl->serial, serial, strlen(serial));

    kest_context *kctx = virtio_ctrl_find_pf(attr->emu_manager, kest_emu_type::virtio_blk, attr->pf_index);
    if (!kctx) {
        virtio_blk_ctrl_free(ctrl);
        return nullptr;
    }
    // virtio_blk_ctrl_free does not release this context, unlike the protection domain allocated
    // on it.
    ctrl->kest_ctx = kctx;
    ctrl->pd = rdma_plat_alloc_pd(kctx->ibv_ctx);
    if (!ctrl->pd) {
        virtio_blk_ctrl_free(ctrl);
        return nullptr;
    }
    if (attr->use_mem_pool && !attr->pool) {
        // Not fatal: the controller is still created, and virtio_blk_ctrl_dma_pool_enabled then
        // reports false.
        tarn_log_warn("Mempool mode requested but memory pool is not provided");
    } else if (attr->use_mem_pool) {
        ctrl->pool = attr->pool;
        ctrl->pool_mr = register_pool(ctrl);
        if (!ctrl->pool_mr) {
            tarn_log_err("failed to alloc");
            virtio_blk_ctrl_free(ctrl);
            return nullptr;
        }
    }

    uint64_t blocks = 0;
    uint32_t block_size = 0;
    pthread_mutex_lock(&ctrl->lock);
    int rc = virtio_blk_ctrl_bdev_open(ctrl, attr->bdev_type, attr->bdev_name, &blocks, &block_size);
    pthread_mutex_unlock(&ctrl->lock);
    if (rc != 0) {
        tarn_log_err("Failed to open bdev of type %s", bdev_type_text(attr->bdev_type));
        virtio_blk_ctrl_free(ctrl);
        return nullptr;
    }

    virtio_blk_regs_params params = {blocks, block_size, attr->size_max, attr->seg_max,
                                      attr->num_queues, attr->queue_depth, 0};
    kest_virtio_blk_ctrl_attr lattr = {};
    virtio_blk_regs_set(&params, &lattr.regs);
    // The hooks are stored before the library controller opens, so callbacks it makes from then on
    // find them in place.
    ctrl->vf_change_ctx = attr->vf_change_ctx;
    ctrl->vf_change_cb = attr->vf_change_cb;
    ctrl->hotunplug_ctx = attr->hotunplug_ctx;
    ctrl->hotunplug_begin_cb = attr->hotunplug_begin_cb;
    ctrl->hotunplug_timeout_cb = attr->hotunplug_timeout_cb;
    // Needs both the environment setting and support in the context. virtio_blk_ctrl_is_zcopy adds
    // the conditions that depend on the attached bdev.
    ctrl->zcopy = kest_env_getenv("VIRTIO_BLK_KEST_ZCOPY") != 0 && kctx->zero_copy;

    // A negative vf_index selects the physical function; 0 is already the first virtual one.
    lattr.type = attr->vf_index >= 0 ? kest_pci_type::virtio_blk_vf : kest_pci_type::virtio_blk_pf;
    lattr.pf_index = attr->pf_index;
    lattr.vf_index = attr->vf_index;
    lattr.cb_ctx = ctrl;
    lattr.bar_cbs.num_vfs_changed = virtio_blk_ctrl_num_vfs_changed;
    lattr.bar_cbs.post_flr = virtio_blk_ctrl_post_flr;
    lattr.pd = ctrl->pd;
    lattr.num_threads = (uint32_t)ctrl->num_threads;
    lattr.force_in_order = attr->force_in_order;
    lattr.suspend = attr->suspend;
    lattr.recover = attr->recover;
    ctrl->lib = kest_virtio_blk_ctrl_open(kctx, &lattr, &virtio_blk_backend_ops, ctrl);
    if (!ctrl->lib) {
        // The bdev may be open by now, so the controller is freed as the close's waiter, which
        // keeps it alive until the descriptor is closed.
        virtio_blk_ctrl_bdev_close_begin(ctrl, virtio_blk_ctrl_free);
        return nullptr;
    }
    ctrl->pf_index = attr->pf_index;
    if (attr->vf_index >= 0)
        tarn_log_info("new virtual VirtIO BLK controller %d [in order %d recover %d] was opened successfully over "
                      "RDMA device %s, PF %d ZCOPY %d, MEMPOOL %d",
                      attr->vf_index, attr->force_in_order, attr->recover, attr->emu_manager, attr->pf_index,
                      ctrl->zcopy, ctrl->pool != nullptr);
    else
        tarn_log_info("new VirtIO BLK controller %d [in order %d recover %d] was opened successfully over RDMA "
                      "device %s ZCOPY %d, MEMPOOL %d",
                      attr->pf_index, attr->force_in_order, attr->recover, attr->emu_manager, ctrl->zcopy,
                      ctrl->pool != nullptr);
    return ctrl;
}

// Last step of a controller's life, reached directly from early init failures and otherwise as a
// close waiter. The bdev must already be closed and the mutex unlocked.
void virtio_blk_ctrl_free(virtio_blk_ctrl *ctrl)
{
    pthread_mutex_destroy(&ctrl->lock);
    // The region goes before its protection domain, which cannot be deallocated while a region
    // still uses it.
    if (ctrl->pool_mr)
        rdma_plat_dereg_mr(ctrl->pool_mr);
    if (ctrl->pd)
        rdma_plat_dealloc_pd(ctrl->pd);
    free(ctrl->channels);
    // Null unless virtio_blk_ctrl_destroy set it, so a failed init notifies nobody.
    if (ctrl->destroy_cb)
        ctrl->destroy_cb(ctrl->destroy_cb_arg);
    free(ctrl);
}

void virtio_blk_ctrl_destroy(virtio_blk_ctrl *ctrl, virtio_blk_ctrl_destroy_cb cb, void *arg)
{
    if (ctrl->lib)
        kest_virtio_blk_ctrl_close(ctrl->lib);
    // Waiters test this pointer: a detach queued earlier then skips its register update instead of
    // using a closed device.
    ctrl->lib = nullptr;
    // Stored before the close begins, since the close may free the controller, and so read these
    // fields, before it returns.
    ctrl->destroy_cb = cb;
    ctrl->destroy_cb_arg = arg;
    virtio_blk_ctrl_bdev_close_begin(ctrl, virtio_blk_ctrl_free);
}

// Advances the library controller, then turns changes in its hotplug state into the owner's
// callbacks. It is a poll: the deadline is noticed only when this is called.
void virtio_blk_ctrl_progress(virtio_blk_ctrl *ctrl)
{
    if (!ctrl->lib)
        return;
    kest_virtio_regs *curr = ctrl->lib->bar_curr;
    kest_virtio_regs *prev = ctrl->lib->bar_prev;
    kest_virtio_blk_ctrl_progress(ctrl->lib);
    // A standalone value that orders no other data, so relaxed is enough.
    ctrl->max_queue_size.store(curr->queue_size, std::memory_order_relaxed);
    auto state = (kest_dev_hotplug_state)curr->pci_hotplug_state;
    auto prev_state = (kest_dev_hotplug_state)prev->pci_hotplug_state;
    // Compared with the previous state so the callback fires on the change to host_done, not on
    // every poll that still sees it.
    if (state == kest_dev_hotplug_state::host_done && prev_state != kest_dev_hotplug_state::host_done) {
        if (ctrl->hotunplug_begin_cb)
            ctrl->hotunplug_begin_cb(ctrl->hotunplug_ctx);
        return;
    }
    if (state != kest_dev_hotplug_state::unplug_requested)
        return;
    bool ok;
    int64_t now = now_seconds(ok);
    if (!ok) {
        tarn_log_err("Failed to get system time");
        return;
    }
    int64_t deadline = ctrl->hotunplug_deadline.load();
    // A deadline of 0 means none is set and -1 means act at once. With 1000 stored, a poll at 999
    // does nothing and one at 1000 goes on.
    if (!((deadline > 0 && deadline <= now) || deadline == -1))
        return;
    // Disarmed before the callback, so one request expires once and a deadline the callback stores
    // is not overwritten.
    ctrl->hotunplug_deadline.store(0);
    // If the driver still has DRIVER_OK set, the unplug timed out; if not, no driver is in the way
    // and the unplug can begin.
    virtio_blk_ctrl_hotunplug_cb cb =
        (curr->device_status & KEST_VIRTIO_STATUS_DRIVER_OK) ? ctrl->hotunplug_timeout_cb : ctrl->hotunplug_begin_cb;
    if (cb)
        cb(ctrl->hotunplug_ctx);
}

int virtio_blk_ctrl_progress_all_io(virtio_blk_ctrl *ctrl)
{
    if (ctrl->lib)
        kest_virtio_blk_ctrl_io_progress(ctrl->lib);
    return -1;
}

int virtio_blk_ctrl_progress_io(virtio_blk_ctrl *ctrl, int thread)
{
    if (ctrl->lib)
        kest_virtio_blk_ctrl_io_progress_thread(ctrl->lib, thread);
    return -1;
}

int virtio_blk_ctrl_suspend(virtio_blk_ctrl *ctrl) { return virtio_ctrl_suspend(ctrl->lib); }

int virtio_blk_ctrl_resume(virtio_blk_ctrl *ctrl) { return virtio_ctrl_resume(ctrl->lib); }

bool virtio_blk_ctrl_is_suspended(virtio_blk_ctrl *ctrl) { return !host_driver_up(ctrl); }

// Opens a bdev on a suspended controller and writes its geometry to the device configuration.
// Success means both steps worked; if the second fails, the bdev is closed again.
int virtio_blk_ctrl_bdev_attach(virtio_blk_ctrl *ctrl, const char *type, const char *name, uint32_t size_max,
                                uint32_t seg_max)
{
    if (host_driver_up(ctrl)) {
        tarn_log_err("Cannot attach bdev while host driver is up");
        return -22;
    }
    uint64_t blocks = 0;
    uint32_t block_size = 0;
    pthread_mutex_lock(&ctrl->lock);
    // A bdev whose close has not finished is still attached.
    if (ctrl->bdev_type.load() != VIRTIO_BLK_BDEV_NONE || ctrl->closing.load()) {
        pthread_mutex_unlock(&ctrl->lock);
        tarn_log_err("There is already a bdev attached to the controller");
        return -22;
    }
    int rc = virtio_blk_ctrl_bdev_open(ctrl, type, name, &blocks, &block_size);
    pthread_mutex_unlock(&ctrl->lock);
    if (rc != 0) {
        tarn_log_err("Failed to open bdev of type %s", bdev_type_text(type));
        return -22;
    }
    // Queue count and depth are left at zero because only the device configuration part is asked
    // to be updated below.
    virtio_blk_regs_params params = {blocks, block_size, size_max, seg_max, 0, 0, 0};
    kest_init_regs regs;
    virtio_blk_regs_set(&params, &regs);
    if (!ctrl->lib || kest_virtio_blk_ctrl_bar_setup(ctrl->lib, &regs, KEST_VIRTIO_BAR_DEV_CFG) != 0) {
        tarn_log_err("Failed to update BAR with new bdev params");
        // The close may outlast this error return, and until it ends another attach is refused.
        virtio_blk_ctrl_bdev_close_begin(ctrl, nullptr);
        return -22;
    }
    return 0;
}

// Close waiter of a detach: once the bdev is gone, shows the host a device with capacity 0.
void virtio_blk_ctrl_bdev_detach_end(virtio_blk_ctrl *ctrl)
{
    pthread_mutex_lock(&ctrl->lock);
    ctrl->bdev_type.store(VIRTIO_BLK_BDEV_NONE);
    pthread_mutex_unlock(&ctrl->lock);
    // After a destroy there is no device left to tell.
    if (!ctrl->lib)
        return;
    virtio_blk_regs_params params = {};
    kest_init_regs regs;
    virtio_blk_regs_set(&params, &regs);
    if (kest_virtio_blk_ctrl_bar_setup(ctrl->lib, &regs, KEST_VIRTIO_BAR_DEV_CFG) != 0)
        tarn_log_err("Failed to update BAR with new bdev params");
}

// Returning 0 means the close has begun, not that it is finished; the registers change in the
// waiter. With no bdev attached the waiter runs at once.
int virtio_blk_ctrl_bdev_detach(virtio_blk_ctrl *ctrl)
{
    if (host_driver_up(ctrl)) {
        tarn_log_err("Cannot detach bdev while host driver is up");
        return -22;
    }
    virtio_blk_ctrl_bdev_close_begin(ctrl, virtio_blk_ctrl_bdev_detach_end);
    return 0;
}

// Sums the counters of the queues; one that has no statistics adds nothing. Without a library
// controller the result is all zeros.
void virtio_blk_ctrl_get_stat(virtio_blk_ctrl *ctrl, virtio_blk_ctrl_stat *stat)
{
    memset(stat, 0, sizeof(*stat));
    if (!ctrl->lib)
        return;
    for (uint32_t q = 0; q < ctrl->lib->num_queues; q++) {
        const kest_virtio_q_io_stats *s = kest_virtio_ctrl_q_io_stats(ctrl->lib, q);
        if (!s)
            continue;
        stat->read_ios += s->read_ios;
        stat->completed_read_ios += s->completed_read_ios;
        stat->completed_unordered_read_ios += s->completed_unordered_read_ios;
        stat->write_ios += s->write_ios;
        stat->completed_write_ios += s->completed_write_ios;
        stat->completed_unordered_write_ios += s->completed_unordered_write_ios;
        stat->flush_ios += s->flush_ios;
        stat->completed_flush_ios += s->completed_flush_ios;
        stat->completed_unordered_flush_ios += s->completed_unordered_flush_ios;
        stat->err_read_ios += s->err_read_ios;
        stat->err_write_ios += s->err_write_ios;
        stat->err_flush_ios += s->err_flush_ios;
        stat->outstanding_in_ios += s->outstanding_in_ios;
        stat->outstanding_in_bdev_ios += s->outstanding_in_bdev_ios;
        stat->outstanding_to_host_ios += s->outstanding_to_host_ios;
        stat->fatal_ios += s->fatal_ios;
    }
}

int virtio_blk_ctrl_get_debugstat(virtio_blk_ctrl *ctrl, virtio_blk_ctrl_debugstat *stat)
{
    return ctrl->lib ? kest_virtio_blk_ctrl_get_debugstat(ctrl->lib, stat) : -19;
}

int virtio_blk_ctrl_state_save(virtio_blk_ctrl *ctrl, const char *path)
{
    return virtio_ctrl_state_save(ctrl->lib, path, __FILE_NAME__);
}

int virtio_blk_ctrl_state_restore(virtio_blk_ctrl *ctrl, const char *path)
{
    return virtio_ctrl_state_restore(ctrl->lib, path, __FILE_NAME__);
}

int virtio_blk_ctrl_lm_enable(virtio_blk_ctrl *ctrl, const char *channel)
{
    return virtio_ctrl_lm_enable(ctrl->lib, channel);
}

int virtio_blk_ctrl_lm_disable(virtio_blk_ctrl *ctrl) { return virtio_ctrl_lm_disable(ctrl->lib); }

// True only while a bdev is attached that can take the memory domain. The acquire load pairs with
// the store that ends virtio_blk_ctrl_bdev_open, so a thread that sees the new type also sees the
// domain flag written before it.
bool virtio_blk_ctrl_is_zcopy(virtio_blk_ctrl *ctrl)
{
    // Without the memory domain the bdev would take host addresses for local memory.
    return ctrl->zcopy && ctrl->bdev_type.load(std::memory_order_acquire) != VIRTIO_BLK_BDEV_NONE &&
           ctrl->bdev_has_rdma_domain && spdk_ext_io_domain;
}

// The pool pointer is set only when pool mode was requested and a pool was given, so this reflects
// the mode in effect, not the one asked for.
bool virtio_blk_ctrl_dma_pool_enabled(virtio_blk_ctrl *ctrl) { return ctrl->pool != nullptr; }
