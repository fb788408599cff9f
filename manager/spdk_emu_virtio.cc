// The virtio-blk and virtio-fs kinds of the emulation contexts: their operations and controller creation.
#include <string.h>

#include <kest.h>
#include <kest_virtio.h>
#include <spdk/env.h>

#include "manager/spdk_emu_priv.h"
#include "virtio/virtio_blk_ctrl.h"
#include "virtio/virtio_fs_ctrl.h"

namespace {

// Adapts the virtio-blk and virtio-fs controllers to the generic emulation context. A context
// holds its controller as an untyped pointer, so small wrappers cast it back and forward the call,
// and two operation tables publish them. The create functions turn decoded request parameters and
// the context's PCI function into the controller's init attributes, with the context itself as
// argument of the event callbacks. The casts are unchecked, so a pointer must go only to functions
// of the kind that created it.
virtio_blk_ctrl *vblk(void *c) { return static_cast<virtio_blk_ctrl *>(c); }
virtio_fs_ctrl *vfs(void *c) { return static_cast<virtio_fs_ctrl *>(c); }

void vblk_progress(void *c) { virtio_blk_ctrl_progress(vblk(c)); }
int vblk_progress_all_io(void *c) { return virtio_blk_ctrl_progress_all_io(vblk(c)); }
int vblk_progress_io(void *c, int t) { return virtio_blk_ctrl_progress_io(vblk(c), t); }
// The result is dropped because the operation returns nothing; whether the suspend has taken
// effect is learnt from the is_suspended operation.
void vblk_suspend(void *c) { (void)virtio_blk_ctrl_suspend(vblk(c)); }
bool vblk_is_suspended(void *c) { return virtio_blk_ctrl_is_suspended(vblk(c)); }
int vblk_resume(void *c) { return virtio_blk_ctrl_resume(vblk(c)); }

void vfs_progress(void *c) { (void)virtio_fs_ctrl_progress(vfs(c)); }
int vfs_progress_all_io(void *c) { return virtio_fs_ctrl_progress_all_io(vfs(c)); }
int vfs_progress_io(void *c, int t) { return virtio_fs_ctrl_progress_io(vfs(c), t); }
void vfs_suspend(void *c) { (void)virtio_fs_ctrl_suspend(vfs(c)); }
bool vfs_is_suspended(void *c) { return virtio_fs_ctrl_is_suspended(vfs(c)); }
int vfs_resume(void *c) { return virtio_fs_ctrl_resume(vfs(c)); }

// PF index and VF index of the function: a VF gives its parent's index and its own.
void function_indexes(const kest_pci *pci, uint32_t *pf_index, int32_t *vf_index)
{
    *pf_index = spdk_emu_pci_pf_index(pci);
    *vf_index = spdk_emu_pci_is_vf(pci) ? static_cast<int32_t>(pci->index) : -1;
}

} // namespace

extern "C" {

// The initialisers are positional, so their order must follow the fields of spdk_emu_ctx_ctrl_ops.
const spdk_emu_ctx_ctrl_ops spdk_emu_ctx_ctrl_ops_virtio_blk = {
    "VblkEmu", nullptr, vblk_progress, vblk_progress_all_io, vblk_progress_io, vblk_suspend, vblk_is_suspended,
    vblk_resume,
};

const spdk_emu_ctx_ctrl_ops spdk_emu_ctx_ctrl_ops_virtio_fs = {
    "VfsEmu", nullptr, vfs_progress, vfs_progress_all_io, vfs_progress_io, vfs_suspend, vfs_is_suspended, vfs_resume,
};

} // extern "C"

void *spdk_emu_vblk_ctrl_create(spdk_emu_ctx *ctx, const virtio_blk_create_params *p)
{
    // Without a PCI function there is nothing to derive the PF and VF indexes from.
    if (!p || !ctx->pci)
        return nullptr;
    virtio_blk_ctrl_init_attr a = {};
    a.emu_manager = ctx->emu_manager;
    // For example, PF 2 gives 2 and -1, while VF 3 of PF 0 gives 0 and 3.
    function_indexes(ctx->pci, &a.pf_index, &a.vf_index);
    a.bdev_type = p->bdev_type;
    a.bdev_name = p->bdev;
    a.num_threads = spdk_env_get_core_count();
    a.num_queues = p->num_queues;
    a.queue_depth = p->queue_depth;
    // Zero, which is also what an omitted parameter leaves, selects the default: 4096 here and 1
    // for seg_max, the values spdk_emu_vblk_attach_regs uses too.
    a.size_max = p->size_max ? p->size_max : 4096;
    a.seg_max = p->seg_max ? p->seg_max : 1;
    a.serial = p->serial;
    a.vf_change_ctx = ctx;
    a.vf_change_cb = spdk_emu_vf_change_event_begin;
    a.force_in_order = p->force_in_order;
    a.suspend = p->suspend;
    a.recover = p->recover;
    // An omitted mem counts as not using the pool; the pool pointer below is passed on either way.
    a.use_mem_pool = p->mem && strcmp(p->mem, "pool") == 0;
    a.pool = spdk_emu_get_memp();
    a.hotunplug_ctx = ctx;
    a.hotunplug_begin_cb = spdk_emu_hotunplug_device_begin;
    a.hotunplug_timeout_cb = spdk_emu_hotunplug_timeout;
    return virtio_blk_ctrl_init(&a);
}

void spdk_emu_vblk_ctrl_destroy(void *ctrl, void (*done)(void *arg), void *arg)
{
    // Completion is reported through done, whereas the virtio-fs destroy takes no callback, so
    // callers must treat the two kinds differently.
    virtio_blk_ctrl_destroy(vblk(ctrl), done, arg);
}

void *spdk_emu_vfs_ctrl_create(spdk_emu_ctx *ctx, const virtio_fs_create_params *p)
{
    if (!p || !ctx->pci)
        return nullptr;
    virtio_fs_ctrl_init_attr a = {};
    a.emu_manager = ctx->emu_manager;
    function_indexes(ctx->pci, &a.pf_index, &a.vf_index);
    a.dev_type = p->bdev_type;
    a.num_threads = spdk_env_get_core_count();
    a.num_queues = p->num_queues;
    a.queue_depth = p->queue_depth;
    a.tag = p->tag;
    a.vf_change_ctx = ctx;
    a.vf_change_cb = spdk_emu_vf_change_event_begin;
    a.force_in_order = p->force_in_order;
    a.suspend = p->suspend;
    a.recover = p->recover;
    return virtio_fs_ctrl_init(&a);
}

void spdk_emu_vfs_ctrl_destroy(void *ctrl)
{
    virtio_fs_ctrl_destroy(vfs(ctrl));
}

int spdk_emu_vblk_set_hotunplug_deadline(void *ctrl, int64_t deadline)
{
    vblk(ctrl)->hotunplug_deadline.store(deadline);
    return 0;
}

int spdk_emu_vblk_hotunplug(void *ctrl)
{
    virtio_blk_ctrl *c = vblk(ctrl);
    // A controller without a library handle has no way to ask the host and gives -22, the value of
    // -EINVAL.
    return c->lib ? kest_virtio_ctrl_hotunplug(c->lib) : -22;
}

bool spdk_emu_vblk_dma_pool_enabled(void *ctrl)
{
    return virtio_blk_ctrl_dma_pool_enabled(vblk(ctrl));
}

void spdk_emu_vblk_attach_regs(kest_init_regs *regs, uint64_t blocks, uint32_t block_size, uint32_t num_queues,
                               uint32_t queue_depth)
{
    virtio_blk_regs_params p = {};
    p.blocks = blocks;
    p.block_size = block_size;
    p.size_max = 4096;
    p.seg_max = 1;
    p.num_queues = num_queues;
    p.queue_depth = queue_depth;
    virtio_blk_regs_set(&p, regs);
}

void spdk_emu_vfs_attach_regs(kest_init_regs *regs, uint32_t num_queues, uint32_t queue_depth)
{
    virtio_fs_regs_params p = {};
    p.num_queues = num_queues;
    p.queue_depth = queue_depth;
    p.tag = "";
    virtio_fs_regs_set(&p, regs);
}
