// Host side of the simulated adapter: maps a function's shared-memory file and plays the machine on the far
// side of the PCI bus. No signals, no process-wide state: tests link it and act as host in process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/kest/common/layout.h"

namespace kesthost {

enum class kind { nvme, virtio_blk, virtio_fs };

// A piece of the function's host-memory window.
struct host_buf {
    uint64_t haddr = 0;
    uint8_t *ptr = nullptr;
    size_t len = 0;
};

// Parses "manager/pfN" or "manager/pfNvfM". 0 or -22.
int parse_function_name(std::string_view name, std::string &manager, uint32_t &pf, bool &is_vf, uint32_t &vf);

class function {
public:
    // Maps a function's file, creating it from the topology when the service has not yet. err: -2 no such
    // function, -22 bad name or kind, -16 another live host process holds it (force overrides).
    static std::unique_ptr<function> open(std::string_view name, kind k, int *err = nullptr, bool force = false);
    ~function();
    function(const function &) = delete;
    function &operator=(const function &) = delete;

    const kestsim::fn_header &header() const { return *map_.hdr(); }
    const kestsim::mapping &mapping() const { return map_; }

    // Registers as the host sees them. Host-writable: INTMS, INTMC, CC, NSSR, AQA, ASQ, ACQ (-1 otherwise).
    uint32_t read32(uint32_t off) const;
    uint64_t read64(uint32_t off) const;
    int write32(uint32_t off, uint32_t v);
    int write64(uint32_t off, uint64_t v);
    // Test hook: writes any register, read-only ones included.
    void poke_reg32(uint32_t off, uint32_t v);
    void poke_reg64(uint32_t off, uint64_t v);

    void ring_sq_tail(uint16_t qid, uint32_t tail);
    void ring_cq_head(uint16_t qid, uint32_t head);

    uint32_t irq_count(uint16_t vector) const;
    // Waits until the vector's count differs from seen; 0, or -110 after timeout_ms.
    int wait_vector(uint16_t vector, uint32_t seen, int timeout_ms);

    // Host-memory window allocator (zeroed memory). 0 or -12.
    int alloc(size_t len, size_t align, host_buf &out);
    void free(const host_buf &b);
    uint8_t *ptr(uint64_t haddr, size_t len) const { return map_.host_ptr(haddr, len); }

    // Function reset: enabled 0, registers and doorbells zeroed, epoch + 1; then set_enabled(true) later.
    void set_enabled(bool on);
    // CC.EN 1 -> 0 side effects: doorbells zeroed, epoch + 1.
    void controller_reset();
    int set_num_vfs(uint16_t n); // PFs only, n <= total VFs; 0 or -22
    int ack_unplug();            // hot-plug state 2 -> 3; 0 or -22 when no unplug was requested
    uint32_t hotplug_state() const;
    // The live emulation process that has a device (a controller) open on the function, or 0 when none does.
    pid_t served_by() const;

private:
    function() = default;
    std::string path_;
    kestsim::mapping map_;
    std::mutex mu_;
    std::map<uint64_t, uint64_t> free_; // offset -> length
};

} // namespace kesthost
