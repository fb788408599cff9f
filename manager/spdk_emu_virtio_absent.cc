// Builds without the virtio controllers: virtio contexts cannot be created.
#include <string.h>

#include <kest.h>

#include "manager/spdk_emu_priv.h"

extern "C" {
// Provides the symbols of the virtio adapters where those controllers are not built in, so that
// the rest of the manager still links. Both create functions return null, so no controller comes
// from here for the null operations in these tables to act on. The calls that report a result
// answer -22 or false.
const spdk_emu_ctx_ctrl_ops spdk_emu_ctx_ctrl_ops_virtio_blk = {"VblkEmu", nullptr, nullptr, nullptr,
                                                                nullptr,   nullptr, nullptr, nullptr};
const spdk_emu_ctx_ctrl_ops spdk_emu_ctx_ctrl_ops_virtio_fs = {"VfsEmu", nullptr, nullptr, nullptr,
                                                               nullptr,  nullptr, nullptr, nullptr};
}

void *spdk_emu_vblk_ctrl_create(spdk_emu_ctx *, const virtio_blk_create_params *) { return nullptr; }
void spdk_emu_vblk_ctrl_destroy(void *, void (*)(void *), void *) {}
void *spdk_emu_vfs_ctrl_create(spdk_emu_ctx *, const virtio_fs_create_params *) { return nullptr; }
void spdk_emu_vfs_ctrl_destroy(void *) {}
int spdk_emu_vblk_set_hotunplug_deadline(void *, int64_t) { return -22; }
int spdk_emu_vblk_hotunplug(void *) { return -22; }
bool spdk_emu_vblk_dma_pool_enabled(void *) { return false; }
void spdk_emu_vblk_attach_regs(kest_init_regs *regs, uint64_t, uint32_t, uint32_t, uint32_t)
{
    // The whole union is cleared, so the caller gets defined contents whichever member it reads.
    memset(regs, 0, sizeof(*regs));
}
void spdk_emu_vfs_attach_regs(kest_init_regs *regs, uint32_t, uint32_t) { memset(regs, 0, sizeof(*regs)); }
