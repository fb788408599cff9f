// virtio-fs controller: one emulated virtio-fs PCI function through the adapter's virtio-fs controller
// library. It exposes the device (tag and queues) and has no file-system backend.
#pragma once

#include <pthread.h>

#include <cstdint>

#include <kest.h>
#include <kest_virtio_fs_ctrl.h>

// Counts characters without a terminator, so a tag of full length is stored unterminated.
#define VIRTIO_FS_CTRL_TAG_LEN 36

struct virtio_fs_ctrl;

// May free the controller, as virtio_fs_ctrl_free does, so it is run without the lock held.
typedef void (*virtio_fs_ctrl_closed_cb)(struct virtio_fs_ctrl *ctrl);
typedef void (*virtio_fs_ctrl_vf_change_cb)(void *ctx, uint32_t pf_index, uint32_t num_vfs);

// Zero, so a freshly zeroed controller already has this type.
enum : uint32_t { VIRTIO_FS_DEV_NONE = 0 };

// Allocated with calloc and released with free: no constructor or destructor runs, so new members
// must be valid as all-zero bytes.
struct virtio_fs_ctrl {
    uint64_t num_threads;
    uint32_t dev_type;
    pthread_mutex_t lock;
    // Has to be set before the release, which reads it once and skips a null.
    virtio_fs_ctrl_closed_cb on_closed;
    uint32_t pf_index;
    // Not released with the controller, unlike pd.
    struct kest_context *kest_ctx;
    struct ibv_pd *pd;
    // Null until the library open succeeds and again once destroy has closed it.
    struct kest_virtio_fs_ctrl *lib;
    void *vf_change_ctx;
    virtio_fs_ctrl_vf_change_cb vf_change_cb;
};

// The strings are used only during init, but vf_change_ctx is kept and must stay valid as long as
// the controller can report VF changes.
struct virtio_fs_ctrl_init_attr {
    const char *emu_manager;
    uint32_t pf_index;
    int32_t vf_index;
    const char *dev_type;
    uint32_t num_threads;
    // Includes the high-priority queue, so 2 is the smallest count that yields a request queue.
    uint32_t num_queues;
    uint32_t queue_depth;
    const char *tag;
    void *vf_change_ctx;
    virtio_fs_ctrl_vf_change_cb vf_change_cb;
    uint8_t force_in_order;
    uint8_t suspend;
    uint8_t recover;
};

struct virtio_fs_regs_params {
    uint32_t num_queues;
    uint32_t queue_depth;
    // May be null, which leaves the tag field zeroed.
    const char *tag;
    uint8_t no_version_1;
};

extern const struct kest_virtio_fs_dev_ops virtio_fs_dev_ops;

// Null on failure; otherwise the caller owns the result and ends it with virtio_fs_ctrl_destroy.
struct virtio_fs_ctrl *virtio_fs_ctrl_init(const struct virtio_fs_ctrl_init_attr *attr);
// Synchronous: the controller is freed on return.
void virtio_fs_ctrl_destroy(struct virtio_fs_ctrl *ctrl);
int virtio_fs_ctrl_progress(struct virtio_fs_ctrl *ctrl);
int virtio_fs_ctrl_progress_all_io(struct virtio_fs_ctrl *ctrl);
int virtio_fs_ctrl_progress_io(struct virtio_fs_ctrl *ctrl, int thread);
int virtio_fs_ctrl_suspend(struct virtio_fs_ctrl *ctrl);
int virtio_fs_ctrl_resume(struct virtio_fs_ctrl *ctrl);
bool virtio_fs_ctrl_is_suspended(struct virtio_fs_ctrl *ctrl);
int virtio_fs_ctrl_state_save(struct virtio_fs_ctrl *ctrl, const char *path);
int virtio_fs_ctrl_state_restore(struct virtio_fs_ctrl *ctrl, const char *path);
int virtio_fs_ctrl_lm_enable(struct virtio_fs_ctrl *ctrl, const char *channel);
int virtio_fs_ctrl_lm_disable(struct virtio_fs_ctrl *ctrl);
void virtio_fs_regs_set(const struct virtio_fs_regs_params *params, union kest_init_regs *regs);

int virtio_fs_ctrl_num_vfs_changed(void *ctrl, uint16_t num_vfs);
int virtio_fs_ctrl_fs_dev_handle_req(void *ctrl, struct kest_virtio_fs_req *req);
void *virtio_fs_ctrl_fs_dev_dma_malloc(size_t size);
// Takes buffers from virtio_fs_ctrl_fs_dev_dma_malloc; null is allowed, as for free.
void virtio_fs_ctrl_fs_dev_dma_free(void *buf);
void virtio_fs_ctrl_free(struct virtio_fs_ctrl *ctrl);
