// Shared-memory layout of one simulated PCI function, used by the service side and the host side.
// Every word both sides touch is accessed atomically (std::atomic_ref) across processes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestsim {

constexpr uint64_t file_magic = 0x314d495354534b45ull; // "KESTSIM1"
constexpr uint32_t layout_version = 1;

constexpr uint64_t header_off = 0x0000;
constexpr uint64_t irq_off = 0x1000;
constexpr uint64_t irq_size = 0x1000;
constexpr uint64_t bar_off = 0x2000;
constexpr uint64_t bar_size = 0x2000;
constexpr uint64_t mem_off = 0x4000;
constexpr uint64_t default_mem_base = 0x100000000ull;
constexpr uint32_t nvme_db_base = 0x1000;
constexpr uint32_t max_queues = 256; // doorbell room in the BAR
constexpr uint32_t max_vectors = irq_size / 8;

enum class fn_kind : uint32_t { nvme = 1, vblk = 2, vfs = 3 };

const char *kind_file_name(fn_kind k); // "nvme", "vblk", "vfs"
const char *kind_name(fn_kind k);      // "nvme", "virtio_blk", "virtio_fs"

struct irq_word {
    uint32_t count; // also the futex word
    uint32_t waiters;
};

struct fn_header {
    uint64_t magic; // stored last, with release
    uint32_t version;
    uint32_t header_size;
    uint64_t file_size;
    uint64_t irq_off, irq_size;
    uint64_t bar_off, bar_size;
    uint64_t mem_off, mem_size;
    uint64_t mem_base;
    // identity
    uint32_t kind; // fn_kind
    uint32_t is_vf;
    uint32_t pf_index;
    uint32_t vf_index;
    char manager[64];
    char bdf[32];
    char vuid[132];
    uint16_t vendor_id, device_id, subsys_vendor_id, subsys_id;
    uint32_t class_code;
    uint8_t revision_id;
    uint8_t rsvd0;
    uint16_t num_msix;
    uint16_t total_vfs;
    uint16_t rsvd1;
    uint32_t db_base;
    uint32_t max_queues;
    // state words (atomic)
    uint32_t plugged;
    uint32_t hot_plugged;
    uint32_t enabled;
    uint32_t num_vfs;
    uint32_t hotplug_state;
    uint32_t reset_epoch;
    uint32_t service_pid;
    uint32_t host_pid;
    uint32_t host_faults; // bad doorbells, CQ bases outside the window, ...
    uint32_t dropped;     // writes and CQEs to a disabled function
    uint8_t init_regs[80];
};
static_assert(sizeof(fn_header) <= 0x1000);

template <typename T> inline T load(const T &w, std::memory_order o = std::memory_order_acquire)
{
    return std::atomic_ref<T>(const_cast<T &>(w)).load(o);
}
template <typename T> inline void store(T &w, T v, std::memory_order o = std::memory_order_release)
{
    std::atomic_ref<T>(w).store(v, o);
}
template <typename T> inline T fetch_add(T &w, T v, std::memory_order o = std::memory_order_acq_rel)
{
    return std::atomic_ref<T>(w).fetch_add(v, o);
}

// A mapped function file.
struct mapping {
    int fd = -1;
    uint8_t *base = nullptr;
    size_t size = 0;

    fn_header *hdr() const { return reinterpret_cast<fn_header *>(base); }
    irq_word *irq() const { return reinterpret_cast<irq_word *>(base + irq_off); }
    uint8_t *bar() const { return base + bar_off; }
    uint8_t *mem() const { return base + hdr()->mem_off; }

    uint32_t &reg32(uint32_t off) const { return *reinterpret_cast<uint32_t *>(bar() + off); }
    uint64_t &reg64(uint32_t off) const { return *reinterpret_cast<uint64_t *>(bar() + off); }
    uint32_t &sq_tail_db(uint32_t qid) const { return reg32(nvme_db_base + 8 * qid); }
    uint32_t &cq_head_db(uint32_t qid) const { return reg32(nvme_db_base + 8 * qid + 4); }

    // Host address range to a pointer into the window, or nullptr (address 0, outside, wrap, len 0).
    uint8_t *host_ptr(uint64_t haddr, uint64_t len) const;
};

// Identity a file is created with.
struct fn_identity {
    fn_kind kind = fn_kind::nvme;
    bool is_vf = false;
    uint32_t pf_index = 0, vf_index = 0;
    std::string manager, bdf, vuid;
    uint16_t vendor_id = 0xFFFE, device_id = 0, subsys_vendor_id = 0xFFFE, subsys_id = 0;
    uint32_t class_code = 0;
    uint8_t revision_id = 0;
    uint16_t num_msix = 64;
    uint16_t total_vfs = 0, num_vfs = 0;
    uint64_t mem_size = 0, mem_base = default_mem_base;
    uint64_t cap = 0; // NVMe
    uint32_t vs = 0;
    bool hot_plugged = false;
    uint8_t init_regs[80] = {};
    // virtio-blk PFs: the unix socket where a vhost-user front-end (QEMU) is the function's host instead of a
    // host process on the function file. Empty: none.
    std::string vhost_socket;
};

std::string sim_dir();
std::string fn_file_name(fn_kind k, uint32_t pf, bool is_vf, uint32_t vf);
std::string fn_path(const std::string &manager, fn_kind k, uint32_t pf, bool is_vf, uint32_t vf);

// Opens (or, with id, creates when missing or mismatched) a function file and maps it. 0 or -errno.
int map_function(const std::string &path, const fn_identity *id, mapping &out);
// Same, when the file must already exist.
int map_existing(const std::string &path, mapping &out);
void unmap_function(mapping &m);

// Zeroes a function's registers and doorbells and bumps its epoch (function reset / CC.EN 1 -> 0).
void reset_nvme_regs(const mapping &m, bool keep_cc_cap);

} // namespace kestsim
