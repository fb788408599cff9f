// Test-side controls of the simulated JSON-RPC client library. Not part of the library contract; the system's
// code never includes this.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestsim_rpc {

// "rpc_break:N": the Nth transmitted request finds its connection broken (-32).
// "rpc_reopen_fail:1": once armed, every open after the first one fails.
// "rpc_no_answer:N": the Nth transmitted request gets no reply within the time-out (-110).
// Counting restarts when a knob is set. 0 or -22 (unknown knob). KEST_SIM_FAULTS arms the same knobs.
int set_fault(std::string_view knob, uint64_t value);
void clear_faults();

} // namespace kestsim_rpc
