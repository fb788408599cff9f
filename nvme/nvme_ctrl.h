// The host-visible NVMe controller: one emulated PCI function, its queues, commands, namespaces and events.
#pragma once
#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

#include "device/nvme_emu_qops.h"
#include "json/ns_global_id.h"

struct kest_config;
struct memp;
struct nvme_emu_dev;
struct nvme_emu_ns_handle;
struct nvme_driver;
struct nvme_driver_request;

// NVMe status values: SC in bits 7:0, SCT in 10:8, DNR in bit 14.
enum : uint16_t {
    NVME_ST_OK = 0x0000,
    NVME_ST_INVALID_FIELD_RETRY = 0x0002,
    NVME_ST_INTERNAL_RETRY = 0x0006,
    NVME_ST_INVALID_NS_RETRY = 0x000B,
    NVME_ST_CMD_SEQ_ERROR = 0x000C,
    NVME_ST_LBA_RANGE = 0x0080,
    NVME_ST_NS_NOT_READY = 0x0082,
    NVME_ST_AER_LIMIT = 0x0105,
    NVME_ST_INVALID_QUEUE_DELETION = 0x010C,
    NVME_ST_FEAT_NOT_NS_SPECIFIC = 0x010F,
    NVME_ST_INVALID_OPCODE = 0x4001,
    NVME_ST_INVALID_FIELD = 0x4002,
    NVME_ST_INTERNAL = 0x4006,
    NVME_ST_INVALID_NS = 0x400B,
    NVME_ST_PRP_OFFSET = 0x4013,
    NVME_ST_CQ_INVALID = 0x4100,
    NVME_ST_QID_INVALID = 0x4101,
    NVME_ST_QUEUE_SIZE = 0x4102,
    NVME_ST_INVALID_VECTOR = 0x4108,
    NVME_ST_INVALID_LOG_PAGE = 0x4109,
    // The completion is posted later by a callback.
    NVME_ST_PENDING = 0xFFFF,
};

enum nvme_ctrl_state : uint32_t {
    NVME_CTRL_STOPPED = 0,
    NVME_CTRL_RUNNING = 1,
    NVME_CTRL_SUSPENDED = 2,
    NVME_CTRL_SUSPENDING = 3,
};

enum nvme_sq_state : uint32_t {
    NVME_SQ_ACTIVE = 0,
    NVME_SQ_FLUSHING = 1,
    NVME_SQ_RETIRED = 2,
};

#define NVME_CTRL_MAX_CHANGED_NS 1024
#define NVME_CTRL_ID_PAGE_SIZE 4096
#define NVME_CTRL_FW_PATH_LEN 4096

// Quirk bits of the configuration.
#define NVME_QUIRK_AEN_DEFAULT_CONFIG 0x1u
#define NVME_QUIRK_AEN_UNMASK_NOTICE 0x2u
#define NVME_QUIRK_FORCE_NS_MGMT 0x8u

// Raised-event bits (event configuration positions) and masked-event bits.
#define NVME_EVENT_TEMPERATURE 0x2u
#define NVME_EVENT_NS_CHANGE 0x100u
#define NVME_EVENT_MASK_SMART 0x04u
#define NVME_EVENT_MASK_NOTICE 0x10u

struct sq_stat_group {
    std::atomic<uint64_t> submitted;
    std::atomic<uint64_t> completed_ok;
    std::atomic<uint64_t> completed_err;
    std::atomic<uint64_t> bytes_ok;
    std::atomic<uint64_t> units_ok; // 512-byte units, each command rounded up
    std::atomic<uint64_t> bytes_err;
};

// One statistics row per queue id; written by pollers, read by management threads. Rows do not share a
// cache line: neighbouring queues are polled by different pollers.
struct alignas(64) sq_stat {
    sq_stat_group read;
    sq_stat_group write;
    sq_stat_group flush;
    std::atomic<uint8_t> active;
};

void sq_stat_reset(sq_stat *row);

struct nvme_sq;
struct nvme_cq;
struct nvme_ctrl;

struct nvme_req {
    nvme_sq *sq;
    uint16_t status;
    uint8_t cqe[16];
    nvme_req *next; // on exactly one list: free, in flight, CQ pending, held events, admin hand-over
    nvme_req *prev;
    uint8_t aer_held;
    uint8_t handoff_inflight; // handed over while still on its SQ's in-flight list
    nvme_req *handoff_next;   // the controller's admin hand-over list, apart from the other lists
    sq_stat_group *stat_ns;
    sq_stat_group *stat_ctrl;
    struct nvme_ns *ns; // reference held while the command is in flight
    void *tunnel_buf;      // the request text of a C1h, read from the host
    uint32_t tunnel_len;
    nvme_req *tunnel_next; // the tunnel's FIFO of waiting requests
    uint32_t fw_chunk_len;
    uint32_t fw_dword_offset;
    void *fw_buf;
    uint8_t cmd[64]; // the SQE: the receive buffer is only valid during the callback
    // Last: the driver request is followed by whatever the IO driver adds after it.
    alignas(16) unsigned char dreq_storage[1];
};

struct nvme_req_list {
    nvme_req *head;
    nvme_req *tail;
};

struct nvme_pg;

struct nvme_sq {
    uint16_t sqid;
    uint16_t cqid;
    uint32_t head; // as reported to the host
    uint32_t size;
    uint64_t base;
    nvme_ctrl *ctrl;
    nvme_emu_qops qops;
    nvme_req_list free_list;
    nvme_req_list inflight;
    nvme_sq *cq_next; // the CQ's SQ list
    nvme_sq *pg_next; // the poll group's SQ list
    nvme_pg *pg;
    unsigned char *reqs;
    size_t req_stride;
    std::atomic<uint32_t> state;
    nvme_req *delete_req; // a Delete I/O SQ command waiting for the drain
    int32_t pg_stamp;     // index of the poller now polling it, -1 for the management or single poller
    uint32_t inflight_count;
    struct nvme_ns *ref_ns; // holds one reference for ref_ns_ios of its commands in flight (its poller only)
    uint32_t ref_ns_ios;
};

struct nvme_cq {
    uint8_t phase;
    uint16_t cqid;
    uint32_t tail;
    uint16_t vector;
    uint32_t size;
    uint64_t base;
    nvme_ctrl *ctrl;
    nvme_emu_qops qops;
    nvme_sq *sqs_head;
    nvme_sq *sqs_tail;
    nvme_req_list pending;
    int32_t pg_index; // -1 until an SQ joins a poll group
};

// A cache line each: every poller takes its own group's lock on every pass.
struct alignas(64) nvme_pg {
    nvme_sq *sqs_head;
    nvme_sq *sqs_tail;
    pthread_spinlock_t lock;
};

struct nvme_ns {
    uint8_t id_ns[4096];
    nvme_ns_global_id ids[3];
    uint32_t nsid;         // as the host sees it
    uint32_t backend_nsid; // as the backend gave it
    uint64_t size;
    uint8_t lba_shift;
    uint16_t md_size;
    void *backend_ns;
    struct nvme_emu_ns_handle *dev_ns;
    nvme_ns *next;
    nvme_ns *prev;
    sq_stat *stats; // n rows
    // One reference for the namespace list, one per command in flight or one per SQ for all of them; the
    // last one frees the record. A line of its own: the fields above are read on every command by every poller.
    alignas(64) std::atomic<uint32_t> refs;
};

struct nvme_ctrl_caps {
    char version[16];
    uint32_t max_namespaces;
    uint32_t max_nsid;
    bool offload;
    bool mempool;
};

typedef void (*nvme_ctrl_vf_change_cb)(void *ctx, uint32_t pf_index, uint32_t num_vfs);
// Local methods of the tunnel, on its client thread: the lookup reads the request held by the controller's client
// and answers the local method that serves it (or NULL); the handler runs it and stores its reply (0 or -1).
typedef void *(*nvme_ctrl_local_lookup_cb)(struct nvme_ctrl *ctrl);
typedef int (*nvme_ctrl_local_handler_cb)(void *method, struct nvme_ctrl *ctrl);
typedef void (*nvme_ctrl_hotunplug_cb)(void *arg);

struct nvme_ctrl_init_attr {
    uint32_t num_pgs;
    void *vf_change_ctx;
    nvme_ctrl_vf_change_cb vf_change_cb;
    nvme_ctrl_local_lookup_cb local_lookup;
    nvme_ctrl_local_handler_cb local_handler;
    struct kest_config *config;
    struct memp *pool;
    void *hotunplug_arg;
    nvme_ctrl_hotunplug_cb hotunplug_begin_cb;
    nvme_ctrl_hotunplug_cb hotunplug_timeout_cb;
};

struct nvme_ctrl {
    // Queue geometry negotiated at enable.
    uint32_t page_size;
    uint32_t min_page_size;
    uint16_t page_shift;
    uint16_t prp_per_page;
    uint16_t cqe_size;
    uint16_t sqe_size;

    uint32_t num_ns;
    uint32_t ns_capacity;
    uint32_t num_queues;

    uint32_t feat_arbitration;
    uint32_t feat_power_mgmt;
    uint16_t temp_over;
    uint16_t temp_under;
    uint16_t temperature;
    int32_t coalescing_time;
    uint32_t coalescing_count;
    uint32_t aen_config;

    struct kest_config *config;
    void *vf_change_ctx;
    nvme_ctrl_vf_change_cb vf_change_cb;

    // Attached namespaces and the changed-namespace list, under ns_lock.
    nvme_ns *ns_head;
    nvme_ns *ns_tail;
    nvme_ns **ns_index; // by host NSID, ns_index_len entries
    uint32_t ns_index_len;
    uint32_t changed_ns[NVME_CTRL_MAX_CHANGED_NS];
    uint16_t changed_ns_count;
    pthread_spinlock_t ns_lock;
    // Serialises namespace attach and detach; taken before the poll-group locks.
    pthread_mutex_t ns_attach_lock;

    // Asynchronous events, under ctrl_lock.
    nvme_req_list aer_held;
    pthread_mutex_t ctrl_lock;
    uint16_t aen_raised;
    uint8_t aen_masked;
    uint64_t aer_count;
    // Admin completions made on other threads, drained by the admin poller.
    nvme_req *handoff_head;
    nvme_req *handoff_tail;

    // Vendor tunnel (off without a JSON-RPC server).
    const char *rpc_server;
    struct nvme_rpc_tunnel *tunnel;

    struct nvme_emu_dev *dev;
    struct nvme_driver *driver;

    nvme_sq **sqs;
    nvme_cq **cqs;
    nvme_sq admin_sq;
    nvme_cq admin_cq;

    uint8_t reset_pending;
    uint8_t num_queues_settable;
    std::atomic<uint32_t> state;
    // The owner asked for suspension on its way to stop and destroy: the host's enables are refused from
    // then on, so the controller cannot leave the stopping states behind the owner's back.
    std::atomic<bool> retiring;
    sq_stat *sq_stats;

    uint8_t id_ctrl[NVME_CTRL_ID_PAGE_SIZE];
    uint32_t quirks;
    uint32_t nn;

    nvme_pg *pgs;
    int32_t num_pgs;
    int fw_fd;
    uint8_t fw_supported;
    char fw_path[NVME_CTRL_FW_PATH_LEN];

    nvme_ctrl_local_lookup_cb local_lookup;
    nvme_ctrl_local_handler_cb local_handler;
    struct memp *pool;
    nvme_ctrl_hotunplug_cb hotunplug_begin_cb;
    nvme_ctrl_hotunplug_cb hotunplug_timeout_cb;
    void *hotunplug_arg;
    std::atomic<time_t> hotunplug_deadline;

    uint32_t last_num_vfs;

    // Between a successful enable and CSTS.RDY: the IO driver's first pass (the backend's namespaces) is
    // awaited up to the deadline (monotonic ms), half of CAP.TO. Namespaces attached meanwhile are the
    // controller's initial set, not changes.
    std::atomic<bool> ready_pending;
    uint64_t ready_deadline_ms;
};

extern nvme_emu_qops ctrl_sqe_ops;
extern nvme_emu_qops ctrl_cc_ops;
extern nvme_emu_qops ctrl_cc_remote_ops;

// Start-up registrations of NVME_SGL_SUPP (1) and NVME_FW_SUPP (0) in the device library's parameter registry.
void kest_env_register_NVME_SGL_SUPP();
void kest_env_register_NVME_FW_SUPP();

// Life cycle and the owner's polling entry points.
nvme_ctrl *nvme_ctrl_init(const nvme_ctrl_init_attr *attr);
void nvme_ctrl_destroy(nvme_ctrl *ctrl);
void nvme_ctrl_suspend(nvme_ctrl *ctrl);
bool nvme_ctrl_is_suspended(const nvme_ctrl *ctrl);
int nvme_ctrl_stop(nvme_ctrl *ctrl);
int nvme_ctrl_progress_admin(nvme_ctrl *ctrl);
int nvme_ctrl_progress_all_io(nvme_ctrl *ctrl);
int nvme_ctrl_progress_io(nvme_ctrl *ctrl, int index);
void nvme_ctrl_progress_mmio(nvme_ctrl *ctrl);
void nvme_ctrl_pgs_suspend(nvme_ctrl *ctrl);
void nvme_ctrl_pgs_resume(nvme_ctrl *ctrl);
void nvme_ctrl_query_caps(nvme_ctrl *ctrl, nvme_ctrl_caps *caps);

// Registers.
void nvme_ctrl_bar_write_event(void *ctrl);
struct nvme_bar_pair;
struct nvme_reg;
void nvme_bar_write_cb(struct nvme_bar_pair *pair, const struct nvme_reg *row, uint64_t new_val, uint64_t old_val);

// Queues and the command path.
int nvme_ctrl_ops_sqe(nvme_emu_qops *qops, uint32_t db_offset, const void *sqe, uint32_t len);
int nvme_ctrl_ops_cc(nvme_emu_qops *qops, uint32_t db_offset, const void *sqe, uint32_t len);
// Handlers no queue of the template may reach: fatal.
int nvme_ctrl_ops_sq_bad_op(nvme_emu_qops *qops, uint32_t db_offset, const void *sqe, uint32_t len);
int nvme_ctrl_ops_cq_bad_op(nvme_emu_qops *qops, uint32_t db_offset, const void *cqe, uint32_t len);
int nvme_sq_init(nvme_sq *sq, nvme_ctrl *ctrl, uint64_t base, uint16_t sqid, uint16_t cqid, uint32_t size);
void nvme_enqueue_req_completion(nvme_cq *cq, nvme_req *req);
void nvme_io_req_completion(void *req, int status);
struct nvme_driver_request *nvme_req_dreq(nvme_req *req);

// Namespaces.
int nvme_ctrl_driver_attach_namespace(void *ctrl, uint32_t nsid, uint64_t size, uint8_t lba_shift, uint16_t md_size,
                                      const nvme_ns_global_id *ids, void *backend_ns);
int nvme_ctrl_driver_detach_namespace(void *ctrl, uint32_t nsid);
void nvme_ctrl_delete_namespace(nvme_ctrl *ctrl, nvme_ns *ns);

// Admin commands and events.
void nvme_ctrl_raise_async_events(nvme_ctrl *ctrl);
// Completes an admin command from a thread other than the admin poller (for example a tunnel's thread): the
// request, still in flight with status NVME_ST_PENDING given earlier, is posted by the admin poller's next pass.
void nvme_ctrl_admin_complete_from_thread(nvme_ctrl *ctrl, nvme_req *req, uint16_t status, uint32_t dw0);
uint16_t nvme_ctrl_admin_cmd(nvme_ctrl *ctrl, nvme_req *req);
// Identify CNS 00h and log pages 02h, 05h, 04h: build the data, send it through the command's PRPs and return the
// status (NVME_ST_PENDING while the copy is in flight).
uint16_t nvme_acmd_identify_ns(nvme_ctrl *ctrl, const void *cmd, nvme_req *req);
uint16_t nvme_log_smart_info(nvme_ctrl *ctrl, const void *cmd, nvme_req *req);
uint16_t nvme_log_commands_effects_info(nvme_ctrl *ctrl, uint64_t prp1, uint64_t prp2, uint32_t numdl, nvme_req *req);
uint16_t nvme_log_changed_ns_info(nvme_ctrl *ctrl, const void *cmd, nvme_req *req);
void nvme_ctrl_fill_id_ctrl(nvme_ctrl *ctrl);
