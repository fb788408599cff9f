// What the virtio-blk and virtio-fs controllers share: finding their function and keeping a library
// controller's live-migration state in a file.
#pragma once

#include <kest.h>
#include <kest_virtio.h>

// The library context of the manager of that name (compared on 16 characters) when it supports type and has
// a plugged PF of that index; none otherwise.
struct kest_context *virtio_ctrl_find_pf(const char *manager, kest_emu_type type, uint32_t pf_index);

// The state file holds exactly the library's blob, no header.

// 0, -12 (no state size or no memory) or -22; log lines carry the caller's source unit.
int virtio_ctrl_state_save(struct kest_virtio_ctrl *lib, const char *path, const char *unit);
int virtio_ctrl_state_restore(struct kest_virtio_ctrl *lib, const char *path, const char *unit);

// The common library calls on a controller that may have none (after destroy began): -19 without one.
inline int virtio_ctrl_suspend(struct kest_virtio_ctrl *lib) { return lib ? kest_virtio_ctrl_suspend(lib) : -19; }
inline int virtio_ctrl_resume(struct kest_virtio_ctrl *lib) { return lib ? kest_virtio_ctrl_resume(lib) : -19; }
inline int virtio_ctrl_lm_enable(struct kest_virtio_ctrl *lib, const char *channel)
{
    return lib ? kest_virtio_ctrl_lm_enable(lib, channel) : -19;
}
inline int virtio_ctrl_lm_disable(struct kest_virtio_ctrl *lib) { return lib ? kest_virtio_ctrl_lm_disable(lib) : -19; }
// No library controller, or one whose host driver is not live or that is suspended.
inline bool virtio_ctrl_is_suspended(struct kest_virtio_ctrl *lib)
{
    return !lib || kest_virtio_ctrl_is_suspended(lib) || kest_virtio_ctrl_is_stopped(lib);
}
