// The SPDK-bdev backend of an emulated NVMe controller: endpoint type 4, its namespaces (open bdevs with one
// lazily made IO channel per queue id) and the data paths of its 18 slots.
#pragma once
#include <pthread.h>
#include <stdint.h>
#include <sys/queue.h>

#include <atomic>

#include "json/ns_global_id.h"
#include "nvme/nvme_spdk_subsystem.h"
#include "spdk_ext_io/spdk_ext_io.h"

// The backend's lines, from whichever of its files, carry one source unit.
#define nvme_spdk_log_err(fmt, ...) tarn_logger("nvme_spdk_ctrl", __LINE__, TARN_LOG_LEVEL_ERR, "ERR", fmt, ##__VA_ARGS__)
#define nvme_spdk_log_warn(fmt, ...)                                                                           \
    tarn_logger("nvme_spdk_ctrl", __LINE__, TARN_LOG_LEVEL_WARN, "WARN", fmt, ##__VA_ARGS__)
#define nvme_spdk_log_info(fmt, ...)                                                                           \
    tarn_logger("nvme_spdk_ctrl", __LINE__, TARN_LOG_LEVEL_INFO, "INFO", fmt, ##__VA_ARGS__)

struct nvme_emu_ep;
struct nvme_emu_qops;
struct nvme_driver_request;
struct spdk_bdev;
struct spdk_bdev_desc;
struct spdk_io_channel;
struct spdk_thread;
struct nvme_spdk_ctrl;
struct nvme_spdk_namespace;

typedef void (*nvme_spdk_ns_delete_cb)(void *arg);

// A cache line of its own: each slot is written on every IO by the poller that owns it.
struct alignas(64) nvme_spdk_channel {
    struct spdk_io_channel *ch;
    struct spdk_thread *owner;
    struct nvme_spdk_namespace *ns;
    struct spdk_thread *notify; // where a namespace deletion wants this slot's end message
    struct spdk_ext_io_context ext_io;
    // Owner thread only: IO on this slot not yet completed, and a release waiting for them.
    uint32_t inflight;
    uint8_t release_pending;
};

// A deletion callback beyond the first: a second deletion request folded into the running one.
struct nvme_spdk_ns_waiter {
    nvme_spdk_ns_delete_cb cb;
    void *arg;
    struct nvme_spdk_ns_waiter *next;
};

struct nvme_spdk_namespace {
    struct spdk_bdev *bdev;
    const char *bdev_name;
    struct spdk_bdev_desc *desc;
    struct nvme_spdk_channel *slots;
    uint64_t num_slots; // during deletion: slot releases still outstanding
    struct nvme_spdk_ctrl *ctrl;
    uint8_t zcopy;
    uint32_t nsid;
    uint32_t block_size;
    uint64_t num_blocks;
    uint32_t md_size;
    struct nvme_ns_global_id ids[4];
    TAILQ_ENTRY(nvme_spdk_namespace) link;
    char qn[257];
    char protocol[32];
    char bdev_type[32];
    std::atomic<uint8_t> deleting; // read by the IO threads: new IO fails at once
    nvme_spdk_ns_delete_cb delete_cb;
    void *delete_cb_arg;
    // Beyond the record as the methods see it:
    nvme_subsys_ns_entry entry;   // key in the subsystem's table
    uint64_t align_mask;          // (buffer alignment - 1) | (zero-copy alignment - 1)
    uint64_t slot_total;          // slots in the array
    struct spdk_thread *open_thread; // where the bdev was opened: events, close and deletions run there
    pthread_spinlock_t slot_lock; // leaf lock: channel claims against a deletion's scan
    struct nvme_spdk_ns_waiter *waiters;
    std::atomic<uint32_t> refs;   // the record's own, plus messages in flight that name it
    uint8_t finished;             // unlinked and reported; freed at the last reference
    uint8_t start_failed;         // its attach at start failed: its deletion is posted
};

TAILQ_HEAD(nvme_spdk_ns_list, nvme_spdk_namespace);

struct nvme_spdk_ctrl {
    char name[32];
    struct nvme_emu_ep *ep;
    uint32_t cntlid;
    struct nvme_spdk_ns_list namespaces;
    pthread_spinlock_t lock;
    uint8_t started;
    TAILQ_ENTRY(nvme_spdk_ctrl) link;
    uint8_t zcopy;
    uint8_t deleting;
};

TAILQ_HEAD(nvme_spdk_ctrl_list_head, nvme_spdk_ctrl);
extern struct nvme_spdk_ctrl_list_head nvme_spdk_ctrl_list;
extern pthread_mutex_t nvme_spdk_ctrl_list_lock;

// Endpoint entry points.
int nvme_spdk_create_ctrl(struct nvme_emu_ep *ep);
void nvme_spdk_delete_ctrl(void *ctrl);
int nvme_spdk_start_ctrl(struct nvme_emu_ep *ep);
void nvme_spdk_stop_ctrl(struct nvme_emu_ep *ep);
// Frees a controller being deleted once its namespace list is empty (called by the end of its last namespace).
void nvme_spdk_delete_ctrl_end(void *ctrl);

// Controller lookup, under nvme_spdk_ctrl_list_lock: by subsystem NQN and controller id.
struct nvme_spdk_ctrl *nvme_spdk_ctrl_find_by_cntlid(const char *subnqn, int cntlid);
// Under the controller's lock.
struct nvme_spdk_namespace *nvme_spdk_namespace_find_locked(struct nvme_spdk_ctrl *ctrl, uint32_t nsid);

struct nvme_spdk_ns_params {
    uint32_t nsid;
    const char *bdev_type; // stored, at most 31 characters
    const char *bdev;
    const char *qn;       // optional
    const char *protocol; // optional
    const char *uuid;     // optional descriptors; none given: the bdev's UUID as UUID and NGUID
    const char *nguid;
    const char *eui64;
};

// Opens the bdev, makes and lists the namespace and, when the controller is started, offers it to the host.
// On the SPDK thread that will see its bdev events, with nvme_spdk_ctrl_list_lock and the controller's lock
// held. 0 or a negative errno (each refusal logged).
int nvme_spdk_namespace_attach_locked(struct nvme_spdk_ctrl *ctrl, const struct nvme_spdk_ns_params *params);

// Asynchronous deletion, on the namespace's opening thread with the controller's lock held; callback (may be
// none) once the record is gone. A namespace already being deleted takes the callback on to that deletion;
// -ENOMEM when it cannot (the callback will not come), else 0.
int nvme_spdk_namespace_delete(struct nvme_spdk_namespace *ns, nvme_spdk_ns_delete_cb callback, void *argument);
// Immediate deletion with the controller's lock held; releases no channel.
void nvme_spdk_namespace_delete_destroy(struct nvme_spdk_namespace *ns, int locked);
void nvme_spdk_namespace_event_cb(enum spdk_bdev_event_type type, struct spdk_bdev *bdev, void *ns);

// Identification descriptors from their texts (any may be none); 0 or -22 (logged).
int nvme_spdk_fill_ids(struct nvme_ns_global_id ids[4], const char *uuid, const char *nguid, const char *eui64,
                       const struct spdk_bdev *bdev);

// The 18 slots (nvme_spdk_io.cc for the data paths).
int nvme_spdk_write_prp(struct nvme_emu_ep *ep, struct nvme_driver_request *req, const void *cmd);
int nvme_spdk_read_prp(struct nvme_emu_ep *ep, struct nvme_driver_request *req, const void *cmd);
int nvme_spdk_write_sgl(struct nvme_emu_ep *ep, struct nvme_driver_request *req, const void *cmd);
int nvme_spdk_read_sgl(struct nvme_emu_ep *ep, struct nvme_driver_request *req, const void *cmd);
int nvme_spdk_create_cq(struct nvme_emu_ep *ep, uint16_t cqid, uint16_t size);
int nvme_spdk_delete_cq(struct nvme_emu_ep *ep, uint16_t cqid);
int nvme_spdk_activate_cq(struct nvme_emu_ep *ep, uint16_t cqid);
int nvme_spdk_deactivate_cq(struct nvme_emu_ep *ep, uint16_t cqid);
int nvme_spdk_create_sq(struct nvme_emu_ep *ep, uint16_t sqid, uint16_t size, uint16_t cqid);
int nvme_spdk_delete_sq(struct nvme_emu_ep *ep, uint16_t sqid);
int nvme_spdk_activate_sq(struct nvme_emu_ep *ep, uint16_t sqid);
int nvme_spdk_deactivate_sq(struct nvme_emu_ep *ep, uint16_t sqid);
int nvme_spdk_request_init(struct nvme_emu_ep *ep, struct nvme_emu_qops *qops, struct nvme_driver_request *req);
void nvme_spdk_request_reset(struct nvme_driver_request *req);
int nvme_spdk_write_prp_nb(struct nvme_driver_request *req, const void *cmd);
int nvme_spdk_read_prp_nb(struct nvme_driver_request *req, const void *cmd);
int nvme_spdk_write_sgl_nb(struct nvme_driver_request *req, const void *cmd);
int nvme_spdk_read_sgl_nb(struct nvme_driver_request *req, const void *cmd);

// Shared between the controller and its data paths.
// The slot of the request's queue id with its channel made (on this thread); none when the namespace is
// closing or no channel could be had.
struct nvme_spdk_channel *nvme_spdk_get_channel(struct nvme_spdk_namespace *ns, uint32_t qid);
// Logs that an IO found no channel (the data paths log under the controller's unit).
void nvme_spdk_cannot_get_channel(void);
// An IO of the slot has ended (owner thread): a release that waited for it runs now.
void nvme_spdk_channel_io_done(struct nvme_spdk_channel *slot);
