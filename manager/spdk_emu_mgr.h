// Emulation contexts: one per emulated controller (NVMe, virtio-blk, virtio-fs), binding the controller to its
// PCI function, driving it with SPDK pollers and tearing it down asynchronously. Also the service-wide memory
// pool and the management callbacks that controllers call back into (hot-unplug, VF-count changes).
#pragma once
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/queue.h>

#include "nvme/nvme_spdk_subsystem.h"

struct kest_config;
struct kest_pci;
struct memp;
struct spdk_jsonrpc_request;
struct spdk_poller;
struct spdk_thread;

extern "C" {

// Context kinds (spdk_emu_ctx.type).
enum spdk_emu_ctx_type : uint32_t {
    SPDK_EMU_CTX_NVME = 1,
    SPDK_EMU_CTX_VIRTIO_BLK = 2,
    SPDK_EMU_CTX_VIRTIO_FS = 3,
};

#define SPDK_EMU_MANAGER_NAME_LEN 16
#define SPDK_EMU_NAME_LEN 32
#define SPDK_EMU_PROGRESS_PERIOD_US 100000

// The per-kind operations; every slot takes the controller.
struct spdk_emu_ctx_ctrl_ops {
    const char *name; // prefix of the context names
    int (*progress_admin)(void *ctrl);
    void (*progress)(void *ctrl);
    int (*progress_all_io)(void *ctrl);
    int (*progress_io)(void *ctrl, int thread_index);
    void (*suspend)(void *ctrl);
    bool (*is_suspended)(void *ctrl);
    int (*resume)(void *ctrl);
};

extern const struct spdk_emu_ctx_ctrl_ops spdk_emu_ctx_ctrl_ops_nvme;
extern const struct spdk_emu_ctx_ctrl_ops spdk_emu_ctx_ctrl_ops_virtio_blk;
extern const struct spdk_emu_ctx_ctrl_ops spdk_emu_ctx_ctrl_ops_virtio_fs;

struct spdk_emu_ctx;

struct spdk_emu_io_thread_ctx {
    uint32_t index;
    struct spdk_emu_ctx *ctx;
    struct spdk_thread *thread;          // the IO thread
    struct spdk_thread *creating_thread; // where the context lives
    struct spdk_poller *io_poller;
};

struct spdk_emu_hotunplug_ctx {
    struct kest_pci *pci;
    struct spdk_jsonrpc_request *request; // none for placeholder controllers
};

typedef void (*spdk_emu_ctx_fini_cb)(void *arg);

struct spdk_emu_ctx {
    void *ctrl;
    const struct spdk_emu_ctx_ctrl_ops *ops; // none once teardown has unregistered the pollers
    uint32_t type;                           // spdk_emu_ctx_type
    char emu_manager[SPDK_EMU_MANAGER_NAME_LEN];
    struct kest_pci *pci;
    char name[SPDK_EMU_NAME_LEN];
    struct spdk_poller *progress_poller;
    struct spdk_poller *admin_poller;
    struct spdk_poller *io_poller;
    uint64_t num_io_threads;
    struct spdk_emu_io_thread_ctx *io_threads;
    LIST_ENTRY(spdk_emu_ctx) link;
    nvme_subsys_ctrl_link subsys_link; // NVMe only
    struct nvme_subsystem *subsys;     // NVMe only
    struct kest_config *config;        // NVMe only
    uint16_t num_vfs;
    uint16_t num_vfs_requested;
    uint8_t vf_change_busy;
    uint8_t admin_poller_active;
    uint64_t admin_deadline;
    spdk_emu_ctx_fini_cb fini_cb;
    void *fini_cb_arg;
    uint8_t destroy_pending;
    struct spdk_emu_hotunplug_ctx *hotunplug_ctx;
    // The last unplug request timed out and was taken back: a later acknowledgement by the host is ignored.
    uint8_t hotunplug_withdrawn;
    // Teardown has begun (destroy requested): late management callbacks leave the context alone.
    uint8_t in_teardown;
    // A PF whose teardown was asked for while its VF contexts were still being deleted: the destroy waits
    // for the VF change to finish (fini_cb and its argument are kept meanwhile).
    uint8_t destroy_deferred;
    struct spdk_thread *thread; // the creating thread
};

LIST_HEAD(spdk_emu_ctx_list_head, spdk_emu_ctx);
extern struct spdk_emu_ctx_list_head spdk_emu_list;
extern pthread_mutex_t spdk_emu_list_lock;
// The service-wide memory pool, or none.
struct memp *spdk_emu_get_memp(void);

// Decoded parameters of controller_virtio_blk_create (also built for the placeholder controllers).
struct virtio_blk_create_params {
    char *emulation_manager;
    int32_t pf_id;
    int32_t vf_id;
    char *pci_bdf;
    char *bdev_type;
    char *bdev;
    uint32_t num_queues;
    uint32_t queue_depth;
    uint32_t size_max;
    uint32_t seg_max;
    char *serial;
    bool force_in_order;
    bool suspend;
    bool recover;
    char *mem;
};

struct virtio_fs_create_params {
    char *emulation_manager;
    int32_t pf_id;
    int32_t vf_id;
    char *pci_bdf;
    char *bdev_type;
    uint32_t num_queues;
    uint32_t queue_depth;
    char *tag;
    bool force_in_order;
    bool suspend;
    bool recover;
};

struct spdk_emu_ctx_create_attr {
    const void *params;        // virtio kinds: virtio_blk_create_params / virtio_fs_create_params
    struct kest_config *config; // NVMe: the finished configuration; the context owns it only on success
    uint32_t type;
    const char *emu_manager;
    struct kest_pci *pci;
};

void kest_env_register_MEM_POOL_SIZE(void);

int spdk_emu_init(void);
void spdk_emu_clear(void);

// On an SPDK thread, with spdk_emu_list_lock held; the caller links the result at the head of spdk_emu_list.
struct spdk_emu_ctx *spdk_emu_ctx_create(const struct spdk_emu_ctx_create_attr *attr);
// The caller has unlinked the context (and removed it from its subsystem). fini_cb(arg) runs exactly once,
// always from a later message or poller on the creating thread.
void spdk_emu_ctx_destroy(struct spdk_emu_ctx *ctx, spdk_emu_ctx_fini_cb fini_cb, void *fini_cb_arg);
void spdk_emu_ctx_fini_cb_rpc(void *request);
// Contexts whose teardown has begun and not yet ended (deleted, detached, dropped with their VF, or stopped); the
// modules under them stay until it is 0. Read on the application thread.
uint64_t spdk_emu_ctx_teardowns(void);

// Unlinks ctx from spdk_emu_list and, for NVMe, from its subsystem; spdk_emu_list_lock held.
void spdk_emu_ctx_unlink(struct spdk_emu_ctx *ctx);

// Lookups; the caller holds spdk_emu_list_lock.
struct spdk_emu_ctx *spdk_emu_ctx_find_by_emu_name(const char *name);
struct spdk_emu_ctx *spdk_emu_ctx_find_by_pci_bdf(const char *emu_manager, const char *bdf);
struct spdk_emu_ctx *spdk_emu_ctx_find_by_pci_id(const char *emu_manager, int pf_index, int vf_index, int type);
struct spdk_emu_ctx *spdk_emu_ctx_find_by_nqn_cntlid(const char *nqn, int cntlid);
struct spdk_emu_ctx *spdk_emu_ctx_find(const char *nqn, int cntlid, const char *name);

// Callbacks handed to the controllers.
void spdk_emu_hotunplug_device_begin(void *ctx);
void spdk_emu_hotunplug_timeout(void *ctx);
void spdk_emu_vf_change_event_begin(void *ctx, uint32_t pf_index, uint32_t num_vfs);
void spdk_emu_ctrl_destroy_device_detach_cb(void *ctx);
void spdk_emu_device_detach_end(void *hotunplug_ctx);
void spdk_emu_device_detach_timeout(void *ctx);

// Service start: a placeholder virtio-blk controller that finishes an unplug left over by an earlier run.
struct spdk_emu_ctx *spdk_emu_hotunplug_create_controller(struct kest_pci *pf, const char *device);

// Sets the hot-unplug deadline of the context's controller (seconds since the epoch, -1 due at once); 0 or
// -22 for a kind without hot-unplug.
int spdk_emu_ctx_set_hotunplug_deadline(struct spdk_emu_ctx *ctx, int64_t deadline);

const char *spdk_emu_ctx_type_name(uint32_t type);

} // extern "C"
