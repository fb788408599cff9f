// Common part of the adapter's virtio controller libraries (virtio-blk and virtio-fs): the open attributes,
// the BAR callback table, the register images a caller reads, and the calls shared by both kinds.
// A kind's controller (kest_virtio_blk_ctrl, kest_virtio_fs_ctrl) is a kest_virtio_ctrl, so it is passed
// to the kest_virtio_ctrl_* calls as it is.
#pragma once

#include <kest.h>

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Bits the host sees

// Device status byte, as the host driver writes it.
enum : uint8_t {
    KEST_VIRTIO_STATUS_ACKNOWLEDGE = 1,
    KEST_VIRTIO_STATUS_DRIVER = 2,
    KEST_VIRTIO_STATUS_DRIVER_OK = 4,
    KEST_VIRTIO_STATUS_FEATURES_OK = 8,
    KEST_VIRTIO_STATUS_DEVICE_NEEDS_RESET = 64,
    KEST_VIRTIO_STATUS_FAILED = 128,
};

// Feature bits common to every device type (bit numbers).
enum : uint32_t {
    KEST_VIRTIO_F_INDIRECT_DESC = 28,
    KEST_VIRTIO_F_EVENT_IDX = 29,
    KEST_VIRTIO_F_VERSION_1 = 32,
    KEST_VIRTIO_F_ACCESS_PLATFORM = 33,
    KEST_VIRTIO_F_RING_PACKED = 34,
    KEST_VIRTIO_F_IN_ORDER = 35,
    KEST_VIRTIO_F_ORDER_PLATFORM = 36,
    KEST_VIRTIO_F_SR_IOV = 37,
    KEST_VIRTIO_F_NOTIFICATION_DATA = 38,
};

// virtio-blk device configuration, little-endian, as the host reads it.
struct __attribute__((packed)) kest_virtio_blk_config {
    uint64_t capacity; // 512-byte sectors
    uint32_t size_max;
    uint32_t seg_max;
    uint16_t cylinders;
    uint8_t heads;
    uint8_t sectors;
    uint32_t blk_size;
    uint8_t physical_block_exp;
    uint8_t alignment_offset;
    uint16_t min_io_size;
    uint32_t opt_io_size;
    uint8_t wce;
    uint8_t unused0;
    uint16_t num_queues;
    uint32_t max_discard_sectors;
    uint32_t max_discard_seg;
    uint32_t discard_sector_alignment;
    uint32_t max_write_zeroes_sectors;
    uint32_t max_write_zeroes_seg;
    uint8_t write_zeroes_may_unmap;
    uint8_t unused1[3];
};
static_assert(sizeof(kest_virtio_blk_config) == 60);

// virtio-fs device configuration, little-endian, as the host reads it.
struct __attribute__((packed)) kest_virtio_fs_config {
    char tag[36]; // not NUL-terminated when it has 36 characters
    uint32_t num_request_queues;
};
static_assert(sizeof(kest_virtio_fs_config) == 40);

// Hot-plug state values of kest_virtio_regs.pci_hotplug_state are kest_dev_hotplug_state (kest.h).

// Register image of a virtio function: what the library read from the function at a progress call.
struct kest_virtio_regs {
    uint64_t device_feature;    // offered to the host
    uint64_t driver_feature;    // accepted by the host driver
    uint16_t msix_config;       // configuration-change vector
    uint16_t num_queues;        // queues the function offers
    uint16_t queue_size;        // largest queue size offered
    uint8_t device_status;      // KEST_VIRTIO_STATUS_* bits as the host wrote them
    uint8_t config_generation;  // bumped by each device configuration change
    uint8_t pci_hotplug_state;  // kest_dev_hotplug_state
    uint8_t enabled;            // function enabled (bus master, not in function reset)
    uint16_t num_vfs;           // PFs: VF count as the host wrote it
    uint32_t rsvd0;
    union {
        struct kest_virtio_blk_config blk;
        struct kest_virtio_fs_config fs;
        uint8_t raw[64];
    } dev_cfg;
};
static_assert(sizeof(kest_virtio_regs) == 96);

// ---------------------------------------------------------------------------------------------
// Open attributes and BAR callbacks

// Six slots; each callback gets the attributes' cb_ctx first and returns 0. They run on the thread that
// calls the kind's progress call. Unused slots stay NULL.
struct kest_virtio_bar_cbs {
    int (*rsvd0)(void *ctx);
    int (*rsvd1)(void *ctx);
    int (*rsvd2)(void *ctx);
    int (*num_vfs_changed)(void *ctx, uint16_t num_vfs); // slot 4: the host changed the PF's VF count
    int (*rsvd4)(void *ctx);
    int (*post_flr)(void *ctx); // slot 6: function-level reset (virtio-blk only)
};

// Open attributes of both kinds; zeroed and filled by the caller.
struct kest_virtio_ctrl_attr {
    kest_pci_type type; // virtio_blk_pf / virtio_blk_vf, virtio_fs_pf / virtio_fs_vf
    uint32_t pf_index;  // a VF's parent PF index
    int32_t vf_index;   // -1 for a PF
    uint32_t rsvd0;
    void *cb_ctx; // first argument of the BAR callbacks
    struct kest_virtio_bar_cbs bar_cbs;
    struct ibv_pd *pd;    // from the manager's verbs context
    uint32_t num_threads; // IO progress thread indexes 0 .. num_threads - 1 (at least 1)
    uint8_t force_in_order; // complete requests to the host in the order they were fetched
    uint8_t suspend;        // open suspended
    uint8_t recover;        // take over the rings of a host driver that is still running
    uint8_t rsvd1;
    union kest_init_regs regs; // initial device registers (virtio_blk or virtio_fs view)
};

// Masks of the kinds' bar_setup calls.
enum : uint32_t {
    KEST_VIRTIO_BAR_DEV_CFG = 16, // the device configuration block
};

// ---------------------------------------------------------------------------------------------
// Controllers

// Fields callers read. The images are refreshed by the kind's progress call: previous takes the old
// current, current the function's registers now; the pointers themselves never change.
struct kest_virtio_ctrl {
    struct kest_device *dev; // the emulated function (cross-function keys)
    uint32_t num_queues;     // virtqueues of the function
    uint32_t rsvd0;
    struct kest_virtio_regs *bar_curr;
    struct kest_virtio_regs *bar_prev;
};

// Per-queue IO statistics: counts since open (or since the last state restore).
struct kest_virtio_q_io_stats {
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
    uint32_t outstanding_in_ios;      // fetched, not yet handed to the backend (waiting for a buffer)
    uint32_t outstanding_in_bdev_ios; // handed to the backend, not completed
    uint32_t outstanding_to_host_ios; // completed by the backend, not yet written back to the host
    uint32_t fatal_ios;               // requests that failed the device
};
static_assert(sizeof(kest_virtio_q_io_stats) == 12 * 8 + 4 * 4);

// Debug record of get_debugstat. The caller points queues at an array with room for the context's
// largest queue count of the kind (max_vblk_queues / max_vfs_queues); the library sets num_queues and
// fills that many entries.
struct kest_virtio_debugstat_queue {
    uint32_t qid;
    uint32_t hw_available_index; // avail.idx as the host last wrote it
    uint32_t sw_available_index; // next avail entry the library takes
    uint32_t hw_used_index;      // used.idx as the host sees it
    uint32_t sw_used_index;      // used entries written, including ones not yet published
    uint64_t hw_received_descs;
    uint64_t hw_completed_descs;
};

struct kest_virtio_debugstat {
    uint32_t network_error;          // host memory access failures
    uint32_t bad_descriptor_error;   // descriptors outside the window, bad flags, loops
    uint32_t invalid_buffer;         // wrong direction or size for the request type
    uint32_t desc_list_exceed_limit; // chains longer than the queue or seg_max
    uint32_t internal_error;         // buffer allocation and backend failures
    uint64_t num_queues;
    struct kest_virtio_debugstat_queue *queues;
};

extern "C" {

// Suspend: stop fetching new requests; requests already fetched still complete. 0 or a negative errno.
int kest_virtio_ctrl_suspend(struct kest_virtio_ctrl *c);
int kest_virtio_ctrl_resume(struct kest_virtio_ctrl *c);
// Suspended and nothing outstanding.
bool kest_virtio_ctrl_is_suspended(struct kest_virtio_ctrl *c);
// The host driver is not live (DRIVER_OK clear, or the function disabled).
bool kest_virtio_ctrl_is_stopped(struct kest_virtio_ctrl *c);

// Size of the state blob, > 0 when valid. The outputs (any may be NULL) give the fixed part, the
// per-queue part and the queue count.
int kest_virtio_ctrl_state_size(struct kest_virtio_ctrl *c, uint32_t *fixed_size, uint32_t *queue_size,
                                uint32_t *num_queues);
// The blob is opaque and exactly state_size bytes. Save needs the controller suspended (or the host driver
// stopped); restore refuses a wrong size, magic or version. Negative = failure.
int kest_virtio_ctrl_state_save(struct kest_virtio_ctrl *c, void *buf, size_t size);
int kest_virtio_ctrl_state_restore(struct kest_virtio_ctrl *c, const void *buf, size_t size);

// Live-migration channel: the name of the channel dirty-page tracking reports to. 0 or a negative errno.
int kest_virtio_ctrl_lm_enable(struct kest_virtio_ctrl *c, const char *channel);
int kest_virtio_ctrl_lm_disable(struct kest_virtio_ctrl *c);

// Statistics of queue q, or NULL for a queue the function does not have. The record is a snapshot taken by
// this call, valid until the next call on the controller.
const struct kest_virtio_q_io_stats *kest_virtio_ctrl_q_io_stats(struct kest_virtio_ctrl *c, uint32_t q);

// Asks the host to release the function: hot-plug state 2. 0 = requested.
int kest_virtio_ctrl_hotunplug(struct kest_virtio_ctrl *c);

} // extern "C"
