// virtio-blk controller: one emulated virtio-blk PCI function served from at most one SPDK bdev through the
// adapter's virtio-blk controller library.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include <kest.h>
#include <kest_virtio_blk_ctrl.h>

#include <spdk/bdev.h>

#include "spdk_ext_io/spdk_ext_io.h"

struct memp;
struct spdk_thread;
struct virtio_blk_ctrl;
struct virtio_blk_ctrl_channel;

#define VIRTIO_BLK_CTRL_SERIAL_LEN 20
// Closes that may wait on one bdev close at a time: a removal, a detach and a destroy.
#define VIRTIO_BLK_CTRL_CLOSE_WAITERS 4

enum : uint32_t {
    VIRTIO_BLK_BDEV_NONE = 0,
    VIRTIO_BLK_BDEV_SPDK = 1,
};

typedef void (*virtio_blk_ctrl_closed_cb)(struct virtio_blk_ctrl *ctrl);
typedef void (*virtio_blk_ctrl_vf_change_cb)(void *ctx, uint32_t pf_index, uint32_t num_vfs);
typedef void (*virtio_blk_ctrl_hotunplug_cb)(void *ctx);
typedef void (*virtio_blk_ctrl_destroy_cb)(void *arg);

// A block request on its way through the bdev: the library's completion and the slot that submitted it.
struct virtio_blk_ctrl_io {
    struct kest_virtio_blk_comp *comp;
    struct virtio_blk_ctrl_channel *slot;
    struct virtio_blk_ctrl_io *next;
};

// One IO channel slot per IO thread index. Touched only on its owner thread, except the owner claim, which the
// closing thread reads.
struct virtio_blk_ctrl_channel {
    struct spdk_io_channel *ch;
    std::atomic<struct spdk_thread *> owner;
    // Set by a close for one release of the slot; taken by the release that sends the done.
    std::atomic<struct spdk_thread *> done_thread;
    virtio_blk_ctrl_closed_cb done_cb;
    struct virtio_blk_ctrl *ctrl;
    struct spdk_ext_io_context ext_io_ctx;
    // Request records made with the channel, enough for every queue the slot's thread serves.
    struct virtio_blk_ctrl_io *ios;
    struct virtio_blk_ctrl_io *free_ios;
    // Requests submitted to the bdev and not yet completed; the release waits for them.
    uint64_t inflight;
    uint8_t release_pending;
};

struct virtio_blk_ctrl {
    uint64_t num_threads;
    std::atomic<uint32_t> bdev_type;
    pthread_mutex_t lock;
    // Run in order once the bdev close in progress has finished.
    virtio_blk_ctrl_closed_cb on_closed[VIRTIO_BLK_CTRL_CLOSE_WAITERS];
    uint32_t num_on_closed;
    uint32_t pf_index;
    struct kest_context *kest_ctx;
    struct ibv_pd *pd;
    struct ibv_mr *pool_mr;
    struct kest_virtio_blk_ctrl *lib;
    struct spdk_bdev *bdev;
    struct spdk_bdev_desc *desc;
    struct spdk_thread *open_thread; // the thread that opened the bdev, where it is closed
    struct virtio_blk_ctrl_channel *channels;
    // During a close: the channel releases still outstanding.
    uint64_t num_channels;
    uint8_t bdev_has_rdma_domain;
    char serial[VIRTIO_BLK_CTRL_SERIAL_LEN];
    void *vf_change_ctx;
    virtio_blk_ctrl_vf_change_cb vf_change_cb;
    virtio_blk_ctrl_destroy_cb destroy_cb;
    void *destroy_cb_arg;
    uint8_t zcopy;
    struct memp *pool;
    void *hotunplug_ctx;
    virtio_blk_ctrl_hotunplug_cb hotunplug_begin_cb;
    virtio_blk_ctrl_hotunplug_cb hotunplug_timeout_cb;
    // 0 none, -1 due at once, else seconds since the epoch.
    std::atomic<int64_t> hotunplug_deadline;
    // A bdev close is in progress: new IO fails at once, later closes only wait for it.
    std::atomic<uint8_t> closing;
    // The largest queue size the function offers, noted by the register progress for the IO threads, which
    // size their request records by it.
    std::atomic<uint16_t> max_queue_size;
};

struct virtio_blk_ctrl_init_attr {
    const char *emu_manager;
    uint32_t pf_index;
    int32_t vf_index;
    const char *bdev_type;
    const char *bdev_name;
    uint32_t num_threads;
    uint32_t num_queues;
    uint32_t queue_depth;
    uint32_t size_max;
    uint32_t seg_max;
    const char *serial;
    void *vf_change_ctx;
    virtio_blk_ctrl_vf_change_cb vf_change_cb;
    uint8_t force_in_order;
    uint8_t suspend;
    uint8_t recover;
    uint8_t use_mem_pool;
    struct memp *pool;
    void *hotunplug_ctx;
    virtio_blk_ctrl_hotunplug_cb hotunplug_begin_cb;
    virtio_blk_ctrl_hotunplug_cb hotunplug_timeout_cb;
};

struct virtio_blk_regs_params {
    uint64_t blocks;
    uint32_t block_size;
    uint32_t size_max;
    uint32_t seg_max;
    uint32_t num_queues;
    uint32_t queue_depth;
    uint8_t no_version_1;
};

struct virtio_blk_ctrl_stat {
    uint64_t read_ios;
    uint64_t completed_read_ios;
    uint64_t completed_unordered_read_ios;
    uint64_t write_ios;
    uint64_t completed_write_ios;
    uint64_t completed_unordered_write_ios;
    uint64_t flush_ios;
    uint64_t completed_flush_ios;
    uint64_t completed_unordered_flush_ios;
    uint64_t err_read_ios;
    uint64_t err_write_ios;
    uint64_t err_flush_ios;
    uint64_t outstanding_in_ios;
    uint64_t outstanding_in_bdev_ios;
    uint64_t outstanding_to_host_ios;
    uint64_t fatal_ios;
};

// Filled by the library: the caller points queues at room for the context's largest virtio-blk queue count.
typedef kest_virtio_blk_debugstat virtio_blk_ctrl_debugstat;

extern const struct kest_virtio_blk_dev_ops virtio_blk_backend_ops;

struct virtio_blk_ctrl *virtio_blk_ctrl_init(const struct virtio_blk_ctrl_init_attr *attr);
// Asynchronous: cb(arg) runs once the controller has been freed.
void virtio_blk_ctrl_destroy(struct virtio_blk_ctrl *ctrl, virtio_blk_ctrl_destroy_cb cb, void *arg);
void virtio_blk_ctrl_progress(struct virtio_blk_ctrl *ctrl);
int virtio_blk_ctrl_progress_all_io(struct virtio_blk_ctrl *ctrl);
int virtio_blk_ctrl_progress_io(struct virtio_blk_ctrl *ctrl, int thread);
int virtio_blk_ctrl_suspend(struct virtio_blk_ctrl *ctrl);
int virtio_blk_ctrl_resume(struct virtio_blk_ctrl *ctrl);
bool virtio_blk_ctrl_is_suspended(struct virtio_blk_ctrl *ctrl);
int virtio_blk_ctrl_bdev_attach(struct virtio_blk_ctrl *ctrl, const char *bdev_type, const char *bdev_name,
                                uint32_t size_max, uint32_t seg_max);
int virtio_blk_ctrl_bdev_detach(struct virtio_blk_ctrl *ctrl);
void virtio_blk_ctrl_get_stat(struct virtio_blk_ctrl *ctrl, struct virtio_blk_ctrl_stat *stat);
int virtio_blk_ctrl_get_debugstat(struct virtio_blk_ctrl *ctrl, virtio_blk_ctrl_debugstat *stat);
int virtio_blk_ctrl_state_save(struct virtio_blk_ctrl *ctrl, const char *path);
int virtio_blk_ctrl_state_restore(struct virtio_blk_ctrl *ctrl, const char *path);
int virtio_blk_ctrl_lm_enable(struct virtio_blk_ctrl *ctrl, const char *channel);
int virtio_blk_ctrl_lm_disable(struct virtio_blk_ctrl *ctrl);
bool virtio_blk_ctrl_is_zcopy(struct virtio_blk_ctrl *ctrl);
bool virtio_blk_ctrl_dma_pool_enabled(struct virtio_blk_ctrl *ctrl);
void virtio_blk_regs_set(const struct virtio_blk_regs_params *params, union kest_init_regs *regs);

// Internal steps, shared with the backend operations and the tests.
int virtio_blk_ctrl_bdev_open(struct virtio_blk_ctrl *ctrl, const char *bdev_type, const char *bdev_name,
                              uint64_t *blocks, uint32_t *block_size);
// Closes the bdev; done(ctrl) runs once it is closed (at once when nothing is open). A close begun while one
// is in progress only adds its done.
void virtio_blk_ctrl_bdev_close_begin(struct virtio_blk_ctrl *ctrl, virtio_blk_ctrl_closed_cb done);
void virtio_blk_ctrl_bdev_put_channel(void *slot);
void virtio_blk_ctrl_bdev_close_end(struct virtio_blk_ctrl *ctrl);
void virtio_blk_ctrl_bdev_detach_end(struct virtio_blk_ctrl *ctrl);
void virtio_blk_ctrl_free(struct virtio_blk_ctrl *ctrl);
int virtio_blk_ctrl_num_vfs_changed(void *ctrl, uint16_t num_vfs);
int virtio_blk_ctrl_post_flr(void *ctrl);
void virtio_spdk_bdev_handle_event(enum spdk_bdev_event_type type, struct spdk_bdev *bdev, void *ctrl);

void kest_env_register_VIRTIO_BLK_KEST_ZCOPY();
