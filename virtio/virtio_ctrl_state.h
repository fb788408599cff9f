// Live-migration state of a library controller kept in a file: exactly the library's blob, no header.
#pragma once

#include <kest_virtio.h>

// 0, -12 (no state size or no memory) or -22; log lines carry the caller's source unit.
int virtio_ctrl_state_save(struct kest_virtio_ctrl *lib, const char *path, const char *unit);
int virtio_ctrl_state_restore(struct kest_virtio_ctrl *lib, const char *path, const char *unit);
