// virtio host drivers over a simulated function, written from the virtio specification (PCI modern
// transport, split virtqueues): a generic driver, a virtio-blk driver and a small virtio-fs driver.
// Offsets, bits and layouts come from the Linux uapi headers (linux/virtio_*.h).
#pragma once

#include <linux/virtio_blk.h>
#include <linux/virtio_fs.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/kest/host/host.h"

namespace kesthost {

// The function's register logic as the host reaches it: common configuration (offsets
// VIRTIO_PCI_COMMON_*), ISR, device configuration and notifications.
class virtio_regs {
public:
    explicit virtio_regs(function &fn) : fn_(fn) {}
    uint8_t read8(uint32_t off) const;
    uint16_t read16(uint32_t off) const;
    uint32_t read32(uint32_t off) const;
    uint64_t read64(uint32_t off) const;
    void write8(uint32_t off, uint8_t v);
    void write16(uint32_t off, uint16_t v);
    void write32(uint32_t off, uint32_t v);
    void write64(uint32_t off, uint64_t v);
    uint8_t read_isr(); // reading clears it
    uint32_t read_devcfg32(uint32_t off) const;
    void notify(uint16_t queue);
    // A controller of the service serves the function (it answers resets).
    bool device_present() const;
    // Waits until the device has let go of the rings after a reset. 0 or -110.
    int wait_reset_done(int timeout_ms) const;

private:
    void reset_all(bool count);
    friend int function_level_reset(function &fn);
    function &fn_;
};

// Host action on any function: function-level reset (registers back to their reset values, the
// function disabled and enabled again).
int function_level_reset(function &fn);

// One buffer of a descriptor chain.
struct vq_buf {
    uint64_t haddr;
    uint32_t len;
    bool write; // device-writable
};

class virtio_host {
public:
    explicit virtio_host(function &fn);
    ~virtio_host();

    // Reset, ACKNOWLEDGE, DRIVER, feature negotiation (wanted & offered, VERSION_1 required), FEATURES_OK.
    // 0, -95 when the device refuses the features or lacks VERSION_1, -110 when a reset is not answered.
    int init(uint64_t wanted);
    // Queues 0..count-1 of size entries (0 = the device's largest). irq: MSI-X vector q + 1 per queue, else
    // polling. 0 or a negative errno.
    int setup_queues(uint16_t count, uint16_t size, bool irq);
    int driver_ok();
    // Writes 0 to the device status and waits for the device. 0 or -110.
    int reset();
    void fail(); // FAILED

    uint64_t device_features() const { return dev_features_; }
    uint64_t features() const { return features_; }
    uint16_t device_queues() const;
    uint16_t queues() const { return static_cast<uint16_t>(qs_.size()); }
    uint16_t queue_size(uint16_t q) const { return qs_[q].size; }
    uint8_t status() const;

    // Device configuration, read until the generation holds still.
    void read_config(void *dst, uint32_t off, uint32_t len) const;
    uint8_t config_generation() const;
    // Whether a configuration change was signalled since the last call (config vector or ISR bit).
    bool config_changed();
    int wait_config(int timeout_ms);

    // Submits a chain (readable buffers first). Returns the head index, -11 when the ring has no room,
    // -22 for an empty chain.
    int submit(uint16_t q, const vq_buf *bufs, uint32_t n, std::function<void(uint32_t len)> done);
    // Reaps used entries and runs their callbacks. Count, or -5 on a protocol fault of the device (an unknown
    // or repeated id, a used length above the chain's writable bytes).
    int poll(uint16_t q);
    // Polls; with nothing to reap, waits on the queue's vector. Count, or -110.
    int wait(uint16_t q, int timeout_ms);
    uint32_t outstanding(uint16_t q) const { return qs_[q].busy; }
    uint64_t protocol_faults() const { return faults_; }

    // Raw ring access, for tests that build chains by hand.
    struct ring {
        uint16_t size;
        uint8_t *desc;  // table of vring_desc
        uint8_t *avail; // vring_avail
        uint8_t *used;  // vring_used
    };
    ring raw(uint16_t q) const;
    // Makes descriptor head available (as submit does) without the driver's bookkeeping.
    void publish_raw(uint16_t q, uint16_t head);

    function &fn() { return fn_; }
    virtio_regs &regs() { return regs_; }

private:
    struct queue {
        uint16_t size = 0;
        uint16_t vector = 0xffff;
        host_buf mem;
        uint8_t *desc = nullptr, *avail = nullptr, *used = nullptr;
        uint16_t avail_idx = 0, last_used = 0;
        std::vector<uint16_t> free_list;
        struct pending {
            bool busy = false;
            uint32_t ndesc = 0;
            uint64_t writable = 0;
            std::function<void(uint32_t)> done;
        };
        std::vector<pending> heads;
        uint32_t busy = 0;
    };
    void release_queues();
    function &fn_;
    virtio_regs regs_;
    std::vector<queue> qs_;
    uint64_t dev_features_ = 0, features_ = 0;
    uint32_t cfg_irq_seen_ = 0;
    uint64_t faults_ = 0;
};

// virtio-blk driver.
class vblk_host {
public:
    explicit vblk_host(function &fn) : v_(fn) {}
    // Negotiates (VERSION_1, SIZE_MAX, SEG_MAX, BLK_SIZE, FLUSH, MQ when offered), sets up count queues (at
    // most the device's) and goes live. 0 or a negative errno.
    int open(uint16_t count = 1, uint16_t size = 0, bool irq = true);
    int close() { return v_.reset(); }
    // Re-reads the configuration (after a configuration change).
    void refresh();
    const virtio_blk_config &config() const { return cfg_; }
    uint32_t blk_size() const { return cfg_.blk_size ? cfg_.blk_size : 512; }
    uint64_t capacity() const { return cfg_.capacity; } // 512-byte sectors
    // Largest transfer of one request (seg_max x size_max), in bytes.
    uint64_t max_transfer() const;

    // Asynchronous request: done(status) with status VIRTIO_BLK_S_*, or 0xff when the device returned a
    // chain without its status. 0, -11 (no room) or -22.
    int submit_rw(uint16_t q, bool write, uint64_t sector, const host_buf &buf, size_t len,
                  std::function<void(uint8_t)> done);
    // Any request type: header, data (device-writable when data_write), status. done(status, used length).
    int submit_simple(uint16_t q, uint32_t type, uint64_t sector, const host_buf *data, size_t len, bool data_write,
                      std::function<void(uint8_t, uint32_t)> done);
    // Synchronous helpers: 0 with *status set, or a negative errno (-110 no answer).
    int rw(uint16_t q, bool write, uint64_t sector, const host_buf &buf, size_t len, uint8_t *status,
           int timeout_ms = 10000);
    int flush(uint16_t q, uint8_t *status, int timeout_ms = 10000);
    int get_id(uint16_t q, std::string &id, uint8_t *status, int timeout_ms = 10000);
    int poll(uint16_t q) { return v_.poll(q); }
    int wait(uint16_t q, int timeout_ms) { return v_.wait(q, timeout_ms); }
    virtio_host &dev() { return v_; }

private:
    int sync(uint16_t q, int timeout_ms, bool &done);
    struct hdr_slot {
        host_buf mem; // header (16) + status (1) per slot, 32 bytes each
        std::vector<uint16_t> free;
    };
    virtio_host v_;
    virtio_blk_config cfg_{};
    std::vector<hdr_slot> slots_;
};

// Small virtio-fs driver: the tag, the request queues, and one request at a time.
class vfs_host {
public:
    explicit vfs_host(function &fn) : v_(fn) {}
    // Queue 0 is the high-priority queue, 1.. the request queues.
    int open(uint16_t request_queues = 1, uint16_t size = 0, bool irq = true);
    int close() { return v_.reset(); }
    std::string tag() const;
    uint32_t num_request_queues() const { return cfg_.num_request_queues; }
    // Sends in (readable) and waits for the reply (writable, out_room bytes). 0 with the reply in out and its
    // length in *out_len, or a negative errno.
    int request(uint16_t q, const void *in, size_t in_len, void *out, size_t out_room, uint32_t *out_len,
                int timeout_ms = 10000);
    virtio_host &dev() { return v_; }

private:
    virtio_host v_;
    virtio_fs_config cfg_{};
};

} // namespace kesthost
