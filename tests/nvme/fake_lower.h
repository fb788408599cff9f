// A scripted device layer, IO driver and PRP copy for unit tests and the command-path benchmark of the
// controller: SQEs are queued by the test and delivered by progress; CQEs are recorded; sends can be refused.
#pragma once
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "device/nvme_emu_dev.h"
#include "io/nvme_emu_io_driver.h"

namespace fake {

struct sqe {
    uint8_t b[64] = {};
    sqe(uint8_t opc, uint16_t cid, uint32_t nsid = 0, uint32_t cdw10 = 0, uint32_t cdw11 = 0, uint64_t prp1 = 0,
        uint32_t cdw12 = 0)
    {
        b[0] = opc;
        std::memcpy(b + 2, &cid, 2);
        std::memcpy(b + 4, &nsid, 4);
        std::memcpy(b + 24, &prp1, 8);
        std::memcpy(b + 40, &cdw10, 4);
        std::memcpy(b + 44, &cdw11, 4);
        std::memcpy(b + 48, &cdw12, 4);
    }
};

struct cqe {
    uint32_t dw0, dw1, dw2, dw3;
    uint16_t cid() const { return dw3 & 0xFFFF; }
    uint16_t status() const { return static_cast<uint16_t>(dw3 >> 17); }
    uint8_t phase() const { return (dw3 >> 16) & 1; }
    uint16_t sq_head() const { return dw2 & 0xFFFF; }
    uint16_t sqid() const { return static_cast<uint16_t>(dw2 >> 16); }
};

enum class io_mode { done, async, busy_then_done, fail, inline_cb };

struct state {
    // Device
    nvme_bar_t regs{};
    uint32_t num_queues = 33;
    uint32_t max_nsid = 1024, max_namespaces = 1024;
    bool is_pf = true;
    uint32_t num_vfs = 0; // what the next register poll reports
    long fw_supp = 0;     // NVME_FW_SUPP in the parameter registry
    std::vector<std::pair<std::string, long>> env_added; // registrations, in order
    bool bcopy_async = false; // copies to the host finish later (their requests are kept here)
    std::vector<nvme_emu_request *> bcopy_reqs;
    int dev_open_fail = 0, dev_start_fail = 0;
    std::map<uint16_t, std::deque<sqe>> sq_in; // SQEs waiting per SQ id
    std::map<uint16_t, nvme_emu_qops *> sq_qops;
    std::map<uint16_t, std::vector<cqe>> cq_out; // CQEs posted per SQ id of the sending DMA queue
    int send_busy = 0;                           // the next N sends answer -3
    std::vector<uint32_t> csts_writes;
    // Driver
    io_mode mode = io_mode::done;
    int busy_left = 0;
    std::vector<nvme_driver_request *> async_reqs;
    uint64_t io_calls = 0;
    int driver_create_fail = 0;
    bool first_pass_done = true; // what the driver answers once started
    // Host memory written by the PRP copies, by PRP1.
    std::map<uint64_t, std::vector<uint8_t>> host_mem;
    uint32_t next_nsid = 1;
    nvme_emu_dev *dev = nullptr;
    // Benchmark mode: each SQ poll delivers `burst` copies of `repeat` (command ids counting up), and sends
    // are only counted.
    bool bench = false;
    sqe repeat = sqe(0, 0);
    uint32_t burst = 0;
    uint64_t sent = 0;
};

state &st();
void reset();
// Writes a register image word and runs the device's poll.
void host_write_cc(uint32_t cc);
// Completes the asynchronous IOs recorded so far with a status.
void complete_async(int status);

} // namespace fake
