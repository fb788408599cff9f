// Test-side controls of the simulated adapter: fault knobs, misuse counters, strict mode.
// Not part of the library contract; the system's code never includes this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <kest.h>

namespace kestsim {

class fault_knobs {
public:
    // "<call>:N" (the Nth call fails), "dma:N", "dma_fail_every:K", "dma_refuse:N", "send_busy:K",
    // "send_slots:S", "delay:P", "fe_only:1", "counters:V" (new counter sets start at V in every field,
    // cut to its width), "state_save:N" (the Nth virtio state save fails). Counting restarts when a knob is set. 0 or -22.
    int set(std::string_view knob, uint64_t value);
    // A comma-separated list of knob:value pairs (the KEST_SIM_FAULTS format). 0 or -22.
    int parse(std::string_view spec);
    void clear();
};

fault_knobs &faults();

struct misuse_counters {
    uint64_t threads;          // two threads inside calls on one object
    uint64_t destroy_busy;     // DMA queue destroyed with operations in flight
    uint64_t teardown_order;   // CQ/device/context destroyed before what depends on it
    uint64_t use_after_free;   // handle used after its destroy
    uint64_t comp_count;       // completion record count already 0
    uint64_t cqe_phase;        // CQE phase disagrees with the CQ's
    uint64_t bad_value;        // a value the contract does not allow (LBA shift, hot-plug byte, ...)
    uint64_t total() const
    {
        return threads + destroy_busy + teardown_order + use_after_free + comp_count + cqe_phase + bad_value;
    }
};

misuse_counters misuse();
void reset_misuse();
bool strict();
void set_strict(bool on); // overrides KEST_SIM_STRICT

// The last record kest_hotplug_pf accepted.
kest_hotplug_attr last_hotplug_attr();

} // namespace kestsim

// Pointer into host memory for a key of pd covering [haddr, haddr + len), or NULL.
extern "C" void *kestsim_resolve(uint32_t key, struct ibv_pd *pd, uint64_t haddr, size_t len);

// A queue pair on pd (a PD of the simulated adapter), NULL otherwise; test-only, like kestsim_resolve.
extern "C" struct ibv_qp *kestsim_create_qp(struct ibv_pd *pd);
extern "C" void kestsim_destroy_qp(struct ibv_qp *qp);
