// The adapter's device-emulation library (libkest): the calls and records the system uses.
// Handles are owned by the library; the fields below are the ones callers may read.
// Create/open calls return NULL on failure; other calls return 0 or a negative errno.
#pragma once

#include <infiniband/verbs.h>

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Numberings. Each has its own enum so one can never be passed where another is meant.

// Emulation-type bits of a manager: supported types, PF lists, hot-plug records.
enum class kest_emu_type : uint32_t {
    nvme = 1,
    virtio_net = 2,
    virtio_blk = 4,
    virtio_fs = 8,
};

// Function type of a PCI record and of the device open attributes.
enum class kest_pci_type : uint32_t {
    nvme_pf = 1,
    nvme_vf = 2,
    virtio_net_pf = 4,
    virtio_net_vf = 8,
    virtio_blk_pf = 16,
    virtio_blk_vf = 32,
    virtio_fs_pf = 64,
    virtio_fs_vf = 128,
};

// Library SQ / CQ type (attributes offset 0): 1 for plain SQE delivery, 2 when the adapter
// handles command data (rewritten SQEs, or an SQ offloaded to a remote queue pair).
enum class kest_nvme_q_type : uint32_t {
    sqe_only = 1,
    cc = 2,
};

// Hot-plug state byte of nvme_dev_state (0x58) and of the virtio register images.
enum class kest_dev_hotplug_state : uint8_t {
    none = 0,
    unplug_requested = 2, // written by the service
    host_done = 3,        // written by the host
};

// kest_pci.hotplug_state
enum class kest_pci_hotplug_state : uint8_t {
    none = 0,
    unplug_in_progress = 1, // began before this process opened the context
};

// kest_nvme_modify_device masks (OR-able).
enum : uint32_t {
    KEST_NVME_MODIFY_CAP_VS_CSTS = 1,
    KEST_NVME_MODIFY_CC = 2,
    KEST_NVME_MODIFY_ADMINQ = 4, // AQA, ASQ, ACQ
    KEST_NVME_MODIFY_HOTPLUG = 8,
};

// kest_nvme_modify_sq: the only mask, and the link states.
enum : uint32_t { KEST_NVME_MODIFY_SQ_LINK = 3 };
enum class kest_sq_link_state : uint32_t {
    link = 2,
    unlink = 4,
};

// PF-count slots of kest_context.pf_count.
enum kest_pf_slot : uint32_t {
    KEST_PF_SLOT_NVME = 0,
    KEST_PF_SLOT_VIRTIO_BLK = 1,
    KEST_PF_SLOT_VIRTIO_FS = 2,
    KEST_PF_SLOT_COUNT = 3,
};

// ---------------------------------------------------------------------------------------------
// Emulation contexts and PCI function records

struct kest_pci {
    kest_pci_type type;
    uint32_t index; // PF index, or VF index within its PF
    uint8_t plugged;
    uint8_t hot_plugged;
    uint8_t hotplug_state; // kest_pci_hotplug_state
    uint8_t rsvd0;
    char bdf[32];   // "dddd:bb:dd.f", NUL-terminated
    char vuid[132]; // NUL-terminated, at most 128 characters
    uint16_t vendor_id;
    uint16_t device_id;
    uint16_t subsys_vendor_id;
    uint16_t subsys_id;
    uint32_t class_code;
    uint16_t num_msix;
    uint16_t total_vfs; // PFs only
    uint32_t num_vfs;   // PFs only: entries of vfs
    struct kest_pci **vfs;
    struct kest_pci *parent; // VFs only
};

struct kest_context {
    struct ibv_context *ibv_ctx; // owned by the context
    uint32_t pf_count[KEST_PF_SLOT_COUNT];
    uint32_t supported_types; // kest_emu_type bits
    uint32_t max_nsid;
    uint32_t max_namespaces;
    uint32_t max_sqs;
    uint32_t max_cqs;
    uint32_t max_nvme_qdepth;
    uint32_t max_vfs;
    uint32_t max_vblk_queues;
    uint32_t max_vfs_queues;
    uint8_t hotplug_manager;
    uint8_t cooperative_unplug;
    uint8_t cq_no_interrupts;
    uint8_t zero_copy;
    uint8_t destroy_sq_counters_before_reopen;
};

// PF count of one emulation type (0 for a type without PF slots).
inline uint32_t kest_pf_count(const kest_context *ctx, kest_emu_type type)
{
    switch (type) {
    case kest_emu_type::nvme:
        return ctx->pf_count[KEST_PF_SLOT_NVME];
    case kest_emu_type::virtio_blk:
        return ctx->pf_count[KEST_PF_SLOT_VIRTIO_BLK];
    case kest_emu_type::virtio_fs:
        return ctx->pf_count[KEST_PF_SLOT_VIRTIO_FS];
    default:
        return 0;
    }
}

// Initial register block of a function (hot-plug record offset 32, virtio open attributes).
union kest_init_regs {
    uint8_t raw[80];
    struct {
        uint64_t cap;
        uint32_t vs;
    } nvme;
    struct {
        uint64_t features;
        uint16_t num_queues;
        uint16_t queue_size;
        uint8_t rsvd0[4];
        uint64_t capacity; // 512-byte sectors
        uint32_t size_max;
        uint32_t seg_max;
        uint8_t rsvd1[4];
        uint32_t blk_size;
    } virtio_blk;
    struct {
        uint64_t features;
        uint16_t queue_size;
        char tag[36];
        uint16_t num_request_queues;
    } virtio_fs;
};
static_assert(sizeof(kest_init_regs) == 80);
static_assert(offsetof(kest_init_regs, virtio_blk.blk_size) == 36);
static_assert(offsetof(kest_init_regs, virtio_fs.num_request_queues) == 46);

// Record handed to kest_hotplug_pf: 120 bytes, zero-filled, little-endian.
struct kest_hotplug_attr {
    uint32_t type; // kest_emu_type value
    uint16_t device_id;
    uint16_t vendor_id;
    uint8_t revision_id;
    uint8_t rsvd0[3];
    uint32_t class_code;
    uint16_t subsys_id;
    uint16_t subsys_vendor_id;
    uint16_t num_msix;
    uint8_t rsvd1[10];
    kest_init_regs regs;
    uint16_t total_vfs;
    uint8_t rsvd2[6];
};
static_assert(sizeof(kest_hotplug_attr) == 120);
static_assert(offsetof(kest_hotplug_attr, class_code) == 12);
static_assert(offsetof(kest_hotplug_attr, num_msix) == 20);
static_assert(offsetof(kest_hotplug_attr, regs) == 32);
static_assert(offsetof(kest_hotplug_attr, total_vfs) == 112);

// Relaxed-ordering capability flags, in the order the library reports them.
struct kest_relaxed_ordering_caps {
    uint8_t relaxed_ordering_write_pci_enabled;
    uint8_t relaxed_ordering_write;
    uint8_t relaxed_ordering_read;
    uint8_t relaxed_ordering_write_umr;
    uint8_t relaxed_ordering_read_umr;
};
static_assert(sizeof(kest_relaxed_ordering_caps) == 5);

// ---------------------------------------------------------------------------------------------
// Emulated NVMe device

struct kest_device_attr {
    kest_pci_type type; // nvme_pf or nvme_vf
    uint32_t pf_index;
    uint32_t vf_index;
    uint32_t ctrl_counters_id;
};

// An emulated function opened on a context (NVMe device; later also behind virtio controllers).
struct kest_device {
    struct kest_pci *pci; // vendor ids and identity of the function
    uint8_t *bar;         // the library's register image, refreshed by each query; callers may write it
    uint32_t bar_len;     // bytes of the image (CAP through CMBSZ)
    uint32_t db_base;     // doorbells: SQ y tail at db_base + 8y, CQ y head at + 4
};

// Device state record of query and modify: 96 bytes.
struct nvme_dev_state {
    uint8_t enabled;   // function enabled (bus master / function reset state)
    uint8_t bar[0x4F]; // register image from CAP (record offset 1)
    uint16_t num_vfs;  // 0x50, PFs only
    uint8_t rsvd0[6];
    uint8_t hotplug_state; // 0x58, kest_dev_hotplug_state
    uint8_t rsvd1[7];
};
static_assert(sizeof(nvme_dev_state) == 96);
static_assert(offsetof(nvme_dev_state, num_vfs) == 0x50);
static_assert(offsetof(nvme_dev_state, hotplug_state) == 0x58);

struct nvme_ns_create_params {
    uint32_t src; // host-visible NSID
    uint32_t dst; // backend NSID
    uint32_t lba; // LBA shift, 9 to 16
    uint32_t ms;  // metadata size
};

struct kest_nvme_namespace;

// Counter values: 512-byte units and commands, wrapping at their widths.
struct kest_nvme_counter_data {
    uint32_t units_read;
    uint32_t units_written;
    uint16_t read_cmds;
    uint16_t write_cmds;
};

struct kest_nvme_ctrl_counters {
    uint32_t id;
    kest_nvme_counter_data data; // filled by kest_nvme_query_ctrl_counters
};

struct kest_nvme_sq_counters {
    uint32_t id;
    kest_nvme_counter_data data; // filled by kest_nvme_query_sq_counters
};

// ---------------------------------------------------------------------------------------------
// SQ, CQ, SQ backend

struct kest_nvme_sq;
struct kest_nvme_cq;
struct kest_nvme_sq_be;

struct kest_nvme_sq_attr {
    kest_nvme_q_type type; // 0x00
    uint32_t id;           // 0x04
    uint16_t entries;      // 0x08
    uint8_t rsvd0[6];
    uint64_t base; // 0x10 host address
    uint8_t rsvd1[16];
    struct kest_nvme_cq *cq; // 0x28 paired CQ
    uint8_t rsvd2[8];
    uint32_t counters_id; // 0x38, IO SQs
    uint8_t cross_device; // 0x3C
    uint8_t rsvd3[3];
};
static_assert(sizeof(kest_nvme_sq_attr) == 64);
static_assert(offsetof(kest_nvme_sq_attr, base) == 0x10);
static_assert(offsetof(kest_nvme_sq_attr, cq) == 0x28);
static_assert(offsetof(kest_nvme_sq_attr, counters_id) == 0x38);
static_assert(offsetof(kest_nvme_sq_attr, cross_device) == 0x3C);

struct kest_nvme_cq_attr {
    kest_nvme_q_type type; // 0x00
    uint32_t id;           // 0x04
    uint16_t vector;       // 0x08
    uint16_t entries;      // 0x0A
    uint8_t rsvd0[4];
    uint64_t base;             // 0x10 host address
    uint16_t coalescing_time;  // 0x18
    uint16_t coalescing_count; // 0x1A
    uint8_t rsvd1;
    uint8_t no_interrupts; // 0x1D
    uint8_t rsvd2[2];
};
static_assert(sizeof(kest_nvme_cq_attr) == 32);
static_assert(offsetof(kest_nvme_cq_attr, base) == 0x10);
static_assert(offsetof(kest_nvme_cq_attr, no_interrupts) == 0x1D);

struct nvme_sq_link_params {
    uint8_t rsvd0[0x20];
    struct ibv_qp *qp; // 0x20, NULL to unlink
    uint8_t rsvd1[8];
    kest_sq_link_state state; // 0x30
    uint8_t rsvd2[12];
};
static_assert(sizeof(nvme_sq_link_params) == 64);
static_assert(offsetof(nvme_sq_link_params, qp) == 0x20);
static_assert(offsetof(nvme_sq_link_params, state) == 0x30);

struct kest_nvme_sq_be_attr {
    struct kest_nvme_sq *sq;
    struct ibv_qp *qp;
};
static_assert(sizeof(kest_nvme_sq_be_attr) == 16);

// ---------------------------------------------------------------------------------------------
// DMA queues

struct kest_dma_q {
    uint32_t free_send_slots;
    void *user_ctx;
};

// Receive callback: one SQE, valid only during the call.
typedef void (*kest_dma_q_rx_cb_t)(struct kest_dma_q *q, void *data, uint32_t len);

struct dma_queue_params {
    uint32_t tx_qsize;     // send entries
    uint32_t tx_elem_size; // 16
    uint32_t rx_qsize;     // receive entries
    uint32_t rx_elem_size; // 64
    void *user_ctx;
    uint32_t mode; // registry value KEST_DMA_Q_OPMODE
    kest_dma_q_rx_cb_t rx_cb;
};

// Completion record of signalled DMAs: count = signalled DMAs in flight; func runs when it reaches 0,
// with the first error status among them (0 = success).
struct kest_dma_comp {
    void (*func)(struct kest_dma_comp *comp, int status);
    uint32_t count;
};

// ---------------------------------------------------------------------------------------------
// Memory keys

struct kest_cross_mkey {
    uint32_t id; // non-zero; grants access to the device's function memory
};

// ---------------------------------------------------------------------------------------------
// Parameter registry

struct kest_env_entry;

extern "C" {

// Contexts and PCI functions
struct kest_context *kest_open(struct ibv_device *dev);
int kest_close(struct kest_context *ctx);
int kest_nvme_pci_functions_cleanup(struct kest_context *ctx);
int kest_virtio_blk_pci_functions_cleanup(struct kest_context *ctx);
// arr has room for kest_pf_count(ctx, type); returns how many it filled (position = PF index).
int kest_get_pf_list(struct kest_context *ctx, kest_emu_type type, struct kest_pci **arr);

// Hot-plug, hot-unplug, VF rescan
struct kest_pci *kest_hotplug_pf(struct kest_context *ctx, const struct kest_hotplug_attr *attr);
int kest_hotunplug_pf(struct kest_pci *pci);
int kest_rescan_vfs(struct kest_pci *pf, uint32_t num_vfs);

int kest_query_relaxed_ordering_caps(struct ibv_context *ctx, struct kest_relaxed_ordering_caps *caps);

// NVMe device
struct kest_nvme_ctrl_counters *kest_nvme_create_ctrl_counters(struct kest_context *ctx);
int kest_nvme_destroy_ctrl_counters(struct kest_nvme_ctrl_counters *set);
struct kest_device *kest_open_device(struct kest_context *ctx, const struct kest_device_attr *attr);
int kest_close_device(struct kest_device *dev);
int kest_nvme_query_device(struct kest_device *dev, struct nvme_dev_state *state);
int kest_nvme_modify_device(struct kest_device *dev, uint32_t mask, const struct nvme_dev_state *state);
int kest_nvme_init_device(struct kest_device *dev);
int kest_nvme_teardown_device(struct kest_device *dev);
struct kest_nvme_namespace *kest_nvme_create_namespace(struct kest_device *dev,
                                                       const struct nvme_ns_create_params *params);
int kest_nvme_destroy_namespace(struct kest_nvme_namespace *ns);
int kest_nvme_query_ctrl_counters(struct kest_nvme_ctrl_counters *set);
int kest_nvme_query_sq_counters(struct kest_nvme_sq_counters *set);

// SQ, CQ, SQ backend
struct kest_nvme_sq_counters *kest_nvme_create_sq_counters(struct kest_device *dev);
int kest_nvme_destroy_sq_counters(struct kest_nvme_sq_counters *set);
struct kest_nvme_sq *kest_nvme_create_sq(struct kest_device *dev, const struct kest_nvme_sq_attr *attr);
int kest_nvme_destroy_sq(struct kest_nvme_sq *sq);
bool kest_nvme_sq_is_fe_only(struct kest_nvme_sq *sq);
struct kest_nvme_sq_be *kest_nvme_create_sq_be(struct kest_device *dev, const struct kest_nvme_sq_be_attr *attr);
int kest_nvme_destroy_sq_be(struct kest_nvme_sq_be *be);
int kest_nvme_modify_sq(struct kest_nvme_sq *sq, uint32_t mask, const struct nvme_sq_link_params *params);
struct kest_nvme_cq *kest_nvme_create_cq(struct kest_device *dev, const struct kest_nvme_cq_attr *attr);
int kest_nvme_destroy_cq(struct kest_nvme_cq *cq);

// DMA queues
struct kest_dma_q *kest_dma_q_create(struct ibv_pd *pd, const struct dma_queue_params *params);
int kest_dma_q_destroy(struct kest_dma_q *q);
struct ibv_qp *kest_dma_q_get_fw_qp(struct kest_dma_q *q);
int kest_dma_q_progress(struct kest_dma_q *q);
// Host -> local. >= 0 accepted; comp NULL = unsignalled.
int kest_dma_q_read(struct kest_dma_q *q, void *laddr, size_t len, uint32_t lkey, uint64_t raddr, uint32_t rkey,
                    struct kest_dma_comp *comp);
// Local -> host, same contract.
int kest_dma_q_write(struct kest_dma_q *q, void *laddr, size_t len, uint32_t lkey, uint64_t raddr, uint32_t rkey,
                     struct kest_dma_comp *comp);
int kest_dma_q_flush(struct kest_dma_q *q);
// 0, -11 (no send slot, or the CQ is full), -22 for a length other than 16.
int kest_dma_q_send_completion(struct kest_dma_q *q, const void *cqe, size_t len);

// Memory registration and cross-function keys
struct ibv_mr *kest_reg_mr(struct ibv_pd *pd, void *addr, size_t len);
int kest_dereg_mr(struct ibv_mr *mr);
struct kest_cross_mkey *kest_create_cross_mkey(struct ibv_pd *pd, struct kest_device *dev);
int kest_destroy_cross_mkey(struct kest_cross_mkey *key);

// Parameter registry. Safe to call from static constructors. -22 = unregistered name.
int kest_env_add(const char *name, long def);
long kest_env_getenv(const char *name);
// Writes "NAME=value" (NUL-terminated, at most len - 1 characters) of entry (NULL = the first) and
// returns the next entry; the call for the last entry returns NULL.
struct kest_env_entry *kest_env_dump_env_entry(struct kest_env_entry *entry, char *buf, size_t len);

} // extern "C"

// ---------------------------------------------------------------------------------------------
// Virtio controller engines and the JSON-RPC client: later.

// ---------------------------------------------------------------------------------------------
// Appended by the device layer (calls it needs beyond the above):
