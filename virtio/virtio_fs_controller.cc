// virtio-fs controller: tag, queues and registers of the function; every host request is refused, since
// the only file-system device type is "none".
#include <cstdlib>
#include <cstring>

#include <rdma_plat.h>

#include "foundation/logger.h"
#include "virtio/virtio_ctrl_common.h"
#include "virtio/virtio_fs_ctrl.h"

// Filled by position, so the order must follow the fields of kest_virtio_fs_dev_ops.
const kest_virtio_fs_dev_ops virtio_fs_dev_ops = {
    virtio_fs_ctrl_fs_dev_handle_req,
    virtio_fs_ctrl_fs_dev_dma_malloc,
    virtio_fs_ctrl_fs_dev_dma_free,
};

// Leaves the request untouched and answers with a negative errno: -19 (ENODEV on Linux) for
// VIRTIO_FS_DEV_NONE, the one value this code stores in dev_type, and -38 (ENOSYS) for another.
int virtio_fs_ctrl_fs_dev_handle_req(void *arg, kest_virtio_fs_req *)
{
    auto *ctrl = static_cast<virtio_fs_ctrl *>(arg);
    return ctrl->dev_type != VIRTIO_FS_DEV_NONE ? -38 : -19;
}

void *virtio_fs_ctrl_fs_dev_dma_malloc(size_t size)
{
    void *buf = nullptr;
    // posix_memalign reports failure by its return value and may leave buf undefined, hence the
    // explicit null. The block is page-aligned for 4 KiB pages and can be released with plain
    // free.
    return posix_memalign(&buf, 4096, size) == 0 ? buf : nullptr;
}

void virtio_fs_ctrl_fs_dev_dma_free(void *buf) { free(buf); }

// Called with the cb_ctx set in virtio_fs_ctrl_init, which is the controller. Without a registered
// callback the change is still accepted with 0.
int virtio_fs_ctrl_num_vfs_changed(void *arg, uint16_t num_vfs)
{
    auto *ctrl = static_cast<virtio_fs_ctrl *>(arg);
    if (ctrl->vf_change_cb)
        ctrl->vf_change_cb(ctrl->vf_change_ctx, ctrl->pf_index, num_vfs);
    return 0;
}

void virtio_fs_regs_set(const virtio_fs_regs_params *p, kest_init_regs *regs)
{
    // Clears the whole union first, so registers not set below read as 0.
    memset(regs, 0, sizeof(*regs));
    regs->virtio_fs.features = p->no_version_1 ? 0 : 1ull << KEST_VIRTIO_F_VERSION_1;
    regs->virtio_fs.queue_size = (uint16_t)p->queue_depth;
    // No terminator when the tag fills the field.
    if (p->tag)
        memcpy(regs->virtio_fs.tag, p->tag, strnlen(p->tag, VIRTIO_FS_CTRL_TAG_LEN));
    // The high-priority queue is not a request queue. Fewer than two queues leaves the library's default
    // (0), and the count never wraps in the 16-bit field.
    uint32_t requests = p->num_queues > 1 ? p->num_queues - 1 : 0;
    // Capped before the cast: 4 queues give 3 request queues, 1 gives 0, and 70000 give 65535
    // instead of a wrapped 4463.
    regs->virtio_fs.num_request_queues = (uint16_t)(requests > UINT16_MAX ? UINT16_MAX : requests);
}

// Does not close the library controller: a caller that has one must close it first, because it was
// opened on this pd. A null pd means init failed before allocating it.
void virtio_fs_ctrl_free(virtio_fs_ctrl *ctrl)
{
    pthread_mutex_destroy(&ctrl->lock);
    if (ctrl->pd)
        rdma_plat_dealloc_pd(ctrl->pd);
    free(ctrl);
}

// Runs on_closed once the device is released; with the only device type there is nothing to release.
static void virtio_fs_ctrl_release(virtio_fs_ctrl *ctrl)
{
    pthread_mutex_lock(&ctrl->lock);
    ctrl->dev_type = VIRTIO_FS_DEV_NONE;
    // Copied under the lock but run after the unlock, since virtio_fs_ctrl_free destroys this
    // mutex and frees ctrl. Callers must not use ctrl after the release.
    virtio_fs_ctrl_closed_cb cb = ctrl->on_closed;
    pthread_mutex_unlock(&ctrl->lock);
    if (cb)
        cb(ctrl);
}

// Returns null on failure, with what was acquired so far released again. The controller starts
// zeroed, which lets virtio_fs_ctrl_free tell whether a pd exists.
virtio_fs_ctrl *virtio_fs_ctrl_init(const virtio_fs_ctrl_init_attr *attr)
{
    auto *ctrl = static_cast<virtio_fs_ctrl *>(calloc(1, sizeof(virtio_fs_ctrl)));
    if (!ctrl)
        return nullptr;
    // Made first, so that every failure below frees through virtio_fs_ctrl_free.
    if (pthread_mutex_init(&ctrl->lock, nullptr) != 0) {
        // There is no mutex to destroy yet, so virtio_fs_ctrl_free must not be used here.
        free(ctrl);
        return nullptr;
    }
    ctrl->num_threads = attr->num_threads ? attr->num_threads : 1;
    kest_context *kctx = nullptr;
    // A bad tag leaves kctx null and therefore pd null, so it leaves through the same check below
    // as a missing PF or a failed pd allocation. A tag of exactly 36 characters passes, 37 are
    // refused.
    if (!attr->tag) {
        tarn_log_err("Please specify the 'tag' value.");
    } else if (strlen(attr->tag) > VIRTIO_FS_CTRL_TAG_LEN) {
        tarn_log_err("Tag value too long (max %d chars)", VIRTIO_FS_CTRL_TAG_LEN);
    } else {
        kctx = virtio_ctrl_find_pf(attr->emu_manager, kest_emu_type::virtio_fs, attr->pf_index);
    }
    if (kctx) {
        ctrl->kest_ctx = kctx;
        ctrl->pd = rdma_plat_alloc_pd(kctx->ibv_ctx);
    }
    if (!ctrl->pd) {
        virtio_fs_ctrl_free(ctrl);
        return nullptr;
    }
    pthread_mutex_lock(&ctrl->lock);
    ctrl->dev_type = VIRTIO_FS_DEV_NONE;
    bool known = attr->dev_type && strncmp(attr->dev_type, "none", 4) == 0;
    pthread_mutex_unlock(&ctrl->lock);
    if (!known) {
        tarn_log_err("Failed to attach fsdev of type %s", attr->dev_type ? attr->dev_type : "(null)");
        virtio_fs_ctrl_free(ctrl);
        return nullptr;
    }

    // The last value is no_version_1: 0 keeps the VERSION_1 feature bit offered.
    virtio_fs_regs_params params = {attr->num_queues, attr->queue_depth, attr->tag, 0};
    kest_virtio_fs_ctrl_attr lattr = {};
    virtio_fs_regs_set(&params, &lattr.regs);
    ctrl->vf_change_ctx = attr->vf_change_ctx;
    ctrl->vf_change_cb = attr->vf_change_cb;
    // A negative vf_index selects the PF itself; 0 and up select a VF of pf_index.
    lattr.type = attr->vf_index >= 0 ? kest_pci_type::virtio_fs_vf : kest_pci_type::virtio_fs_pf;
    lattr.pf_index = attr->pf_index;
    lattr.vf_index = attr->vf_index;
    lattr.cb_ctx = ctrl;
    lattr.bar_cbs.num_vfs_changed = virtio_fs_ctrl_num_vfs_changed;
    lattr.pd = ctrl->pd;
    lattr.num_threads = (uint32_t)ctrl->num_threads;
    lattr.force_in_order = attr->force_in_order;
    lattr.suspend = attr->suspend;
    lattr.recover = attr->recover;
    ctrl->lib = kest_virtio_fs_ctrl_open(kctx, &lattr, &virtio_fs_dev_ops, ctrl);
    if (!ctrl->lib) {
        // Takes the same way out as destroy: the release runs on_closed, which frees ctrl.
        ctrl->on_closed = virtio_fs_ctrl_free;
        virtio_fs_ctrl_release(ctrl);
        return nullptr;
    }
    ctrl->pf_index = attr->pf_index;
    if (attr->vf_index >= 0)
        tarn_log_info("new virtual VirtIO FS controller %d [in order %d recover %d] was opened successfully over "
                      "RDMA device %s, PF %d",
                      attr->vf_index, attr->force_in_order, attr->recover, attr->emu_manager, attr->pf_index);
    else
        tarn_log_info("new VirtIO FS controller %d [in order %d recover %d] was opened successfully over RDMA "
                      "device %s",
                      attr->pf_index, attr->force_in_order, attr->recover, attr->emu_manager);
    return ctrl;
}

// The library controller is closed first, because it holds the pd and callbacks that point at
// ctrl. Clearing lib makes the calls that check it see no controller while the release runs.
void virtio_fs_ctrl_destroy(virtio_fs_ctrl *ctrl)
{
    if (ctrl->lib)
        kest_virtio_fs_ctrl_close(ctrl->lib);
    ctrl->lib = nullptr;
    ctrl->on_closed = virtio_fs_ctrl_free;
    virtio_fs_ctrl_release(ctrl);
}

// Like the suspend, resume and migration switches below, gives -19 when there is no library
// controller.
int virtio_fs_ctrl_progress(virtio_fs_ctrl *ctrl) { return ctrl->lib ? kest_virtio_fs_ctrl_progress(ctrl->lib) : -19; }

int virtio_fs_ctrl_progress_all_io(virtio_fs_ctrl *ctrl)
{
    if (ctrl->lib)
        kest_virtio_fs_ctrl_io_progress(ctrl->lib);
    return -1;
}

int virtio_fs_ctrl_progress_io(virtio_fs_ctrl *ctrl, int thread)
{
    if (ctrl->lib)
        kest_virtio_fs_ctrl_io_progress_thread(ctrl->lib, thread);
    return -1;
}

int virtio_fs_ctrl_suspend(virtio_fs_ctrl *ctrl) { return virtio_ctrl_suspend(ctrl->lib); }

int virtio_fs_ctrl_resume(virtio_fs_ctrl *ctrl) { return virtio_ctrl_resume(ctrl->lib); }

bool virtio_fs_ctrl_is_suspended(virtio_fs_ctrl *ctrl)
{
    return virtio_ctrl_is_suspended(ctrl->lib);
}

// Passes this file's name for the log lines. Without a library controller the result is -12 from
// the size query, not the -19 of the neighbouring calls.
int virtio_fs_ctrl_state_save(virtio_fs_ctrl *ctrl, const char *path)
{
    return virtio_ctrl_state_save(ctrl->lib, path, __FILE_NAME__);
}

int virtio_fs_ctrl_state_restore(virtio_fs_ctrl *ctrl, const char *path)
{
    return virtio_ctrl_state_restore(ctrl->lib, path, __FILE_NAME__);
}

int virtio_fs_ctrl_lm_enable(virtio_fs_ctrl *ctrl, const char *channel)
{
    return virtio_ctrl_lm_enable(ctrl->lib, channel);
}

int virtio_fs_ctrl_lm_disable(virtio_fs_ctrl *ctrl) { return virtio_ctrl_lm_disable(ctrl->lib); }
