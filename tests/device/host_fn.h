// The host's side of one simulated NVMe function, through the host library.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <nvme/types.h>

#include "platform/kest/host/host.h"

// Wraps one host-side function for the tests and turns failed allocations and register writes into
// gtest failures. open() must succeed first, because the other calls go straight through fn_,
// which is null until then and again after close().
class host_fn {
public:
    using buffer = kesthost::host_buf;

    // Builds names such as kestsim0/pf0 or, for a vf of 0 or more, kestsim0/pf0vf3. A failed open
    // that sets no error code still returns -1, so 0 always means that fn_ is usable.
    int open(const std::string &manager, uint32_t pf, int vf)
    {
        std::string name = manager + "/pf" + std::to_string(pf) + (vf >= 0 ? "vf" + std::to_string(vf) : "");
        int err = 0;
        fn_ = kesthost::function::open(name, kesthost::kind::nvme, &err);
        return fn_ ? 0 : (err ? err : -1);
    }
    void close() { fn_.reset(); }

    buffer alloc(size_t len, size_t align = 4096)
    {
        buffer b;
        if (fn_->alloc(len, align, b) != 0)
            ADD_FAILURE() << "host memory exhausted";
        return b;
    }
    uint64_t mem_base() const { return fn_->header().mem_base; }
    // The first address past the window, so valid addresses run from mem_base() up to but not
    // including this one.
    uint64_t mem_end() const { return fn_->header().mem_base + fn_->header().mem_size; }

    uint32_t reg32(uint32_t off) const { return fn_->read32(off); }
    uint64_t reg64(uint32_t off) const { return fn_->read64(off); }
    void set_reg32(uint32_t off, uint32_t v) { ASSERT_EQ(fn_->write32(off, v), 0) << off; }
    void set_reg64(uint32_t off, uint64_t v) { ASSERT_EQ(fn_->write64(off, v), 0) << off; }
    void ring_sq(uint32_t qid, uint32_t tail) { fn_->ring_sq_tail(static_cast<uint16_t>(qid), tail); }
    void ring_cq(uint32_t qid, uint32_t head) { fn_->ring_cq_head(static_cast<uint16_t>(qid), head); }

    // Function reset. keep_cc models an adapter that leaves CC as it was across the reset.
    void set_enabled(bool on, bool keep_cc = false)
    {
        // CC is read before the function is disabled, so that the value from before the reset can
        // be put back afterwards.
        uint32_t cc = fn_->read32(NVME_REG_CC);
        fn_->set_enabled(on);
        if (!on && keep_cc)
            fn_->poke_reg32(NVME_REG_CC, cc);
    }
    void set_num_vfs(uint32_t n) { ASSERT_EQ(fn_->set_num_vfs(static_cast<uint16_t>(n)), 0); }
    uint32_t hotplug_state() const { return fn_->hotplug_state(); }
    void ack_unplug() { ASSERT_EQ(fn_->ack_unplug(), 0); }

    static uint16_t load16(const uint8_t *p) { return kestsim::load(*reinterpret_cast<const uint16_t *>(p)); }

private:
    std::unique_ptr<kesthost::function> fn_;
};
