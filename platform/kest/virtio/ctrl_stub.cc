// Virtio controller libraries: every call answers failure until the engines land.
#include <cerrno>

#include <kest_virtio.h>
#include <kest_virtio_blk_ctrl.h>
#include <kest_virtio_fs_ctrl.h>

extern "C" {

// Stands in for the virtio-blk and virtio-fs controller libraries with no device behind them. Both
// open calls set errno to EOPNOTSUPP and return null, so no handle comes from here and the other
// functions ignore their arguments. Close and the I/O polls return 0, meaning nothing to free and
// no work done. The register polls, set-up, statistics and state calls return a negative errno
// value directly and leave errno alone.
kest_virtio_blk_ctrl *kest_virtio_blk_ctrl_open(kest_context *, const kest_virtio_blk_ctrl_attr *,
                                                const kest_virtio_blk_dev_ops *, void *)
{
    errno = EOPNOTSUPP;
    return nullptr;
}
int kest_virtio_blk_ctrl_close(kest_virtio_blk_ctrl *) { return 0; }
int kest_virtio_blk_ctrl_progress(kest_virtio_blk_ctrl *) { return -EOPNOTSUPP; }
int kest_virtio_blk_ctrl_io_progress(kest_virtio_blk_ctrl *) { return 0; }
int kest_virtio_blk_ctrl_io_progress_thread(kest_virtio_blk_ctrl *, int) { return 0; }
int kest_virtio_blk_ctrl_bar_setup(kest_virtio_blk_ctrl *, const kest_init_regs *, uint32_t) { return -EOPNOTSUPP; }
int kest_virtio_blk_ctrl_get_debugstat(kest_virtio_blk_ctrl *, kest_virtio_blk_debugstat *) { return -EOPNOTSUPP; }

kest_virtio_fs_ctrl *kest_virtio_fs_ctrl_open(kest_context *, const kest_virtio_fs_ctrl_attr *,
                                              const kest_virtio_fs_dev_ops *, void *)
{
    errno = EOPNOTSUPP;
    return nullptr;
}
int kest_virtio_fs_ctrl_close(kest_virtio_fs_ctrl *) { return 0; }
int kest_virtio_fs_ctrl_progress(kest_virtio_fs_ctrl *) { return -EOPNOTSUPP; }
int kest_virtio_fs_ctrl_io_progress(kest_virtio_fs_ctrl *) { return 0; }
int kest_virtio_fs_ctrl_io_progress_thread(kest_virtio_fs_ctrl *, int) { return 0; }
int kest_virtio_fs_ctrl_bar_setup(kest_virtio_fs_ctrl *, const kest_init_regs *, uint32_t) { return -EOPNOTSUPP; }
int kest_virtio_fs_ctrl_get_debugstat(kest_virtio_fs_ctrl *, kest_virtio_fs_debugstat *) { return -EOPNOTSUPP; }
// Answers -EINVAL rather than -EOPNOTSUPP: with no controller open, a request passed here cannot
// be one that this library handed out.
int kest_virtio_fs_ctrl_req_complete(kest_virtio_fs_req *, int, uint32_t) { return -EINVAL; }

int kest_virtio_ctrl_suspend(kest_virtio_ctrl *) { return -EOPNOTSUPP; }
int kest_virtio_ctrl_resume(kest_virtio_ctrl *) { return -EOPNOTSUPP; }
// A constant true lets a loop that waits for suspension end at once, although the suspend call
// itself reports failure.
bool kest_virtio_ctrl_is_suspended(kest_virtio_ctrl *) { return true; }
bool kest_virtio_ctrl_is_stopped(kest_virtio_ctrl *) { return true; }
int kest_virtio_ctrl_state_size(kest_virtio_ctrl *, uint32_t *, uint32_t *, uint32_t *) { return -EOPNOTSUPP; }
int kest_virtio_ctrl_state_save(kest_virtio_ctrl *, void *, size_t) { return -EOPNOTSUPP; }
int kest_virtio_ctrl_state_restore(kest_virtio_ctrl *, const void *, size_t) { return -EOPNOTSUPP; }
int kest_virtio_ctrl_lm_enable(kest_virtio_ctrl *, const char *) { return -EOPNOTSUPP; }
int kest_virtio_ctrl_lm_disable(kest_virtio_ctrl *) { return -EOPNOTSUPP; }
// Null is the failure answer here, so a caller has to test the pointer before it reads a counter.
const kest_virtio_q_io_stats *kest_virtio_ctrl_q_io_stats(kest_virtio_ctrl *, uint32_t) { return nullptr; }
int kest_virtio_ctrl_hotunplug(kest_virtio_ctrl *) { return -EOPNOTSUPP; }

} // extern "C"
