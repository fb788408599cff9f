// Cost per IO of the controller's command path (SQE intake, checks, a null backend that completes at once,
// CQE build and post), over the scripted lower layer of the controller tests.
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/common/alloc_count.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "nvme/nvme_ctrl.h"
#include "tests/nvme/fake_lower.h"

using bench_alloc::allocations;
using bench_alloc::counting;

namespace {

// Each case builds a fresh controller over the fake lower layer, brings it up through registers
// and admin commands as a host would, then switches the fake to repeating one IO command and polls
// until enough answers have been sent. The fake's state is one shared object reached through
// fake::st(), so cases run one after another and each starts with a reset. Time, user-mode
// instructions and heap allocations are taken over the same polling loop and divided by the IOs it
// really completed. The instruction counter covers the calling thread only and may fail to open,
// in which case the table shows n/a.
int open_instr_counter()
{
    perf_event_attr attr = {};
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof(attr);
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.disabled = 1;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    return static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
}

// Queues one command on the admin queue and runs a single admin pass. Callers depend on order: the
// completion queue must exist before the submission queue that names it.
void admin(nvme_ctrl *ctrl, const fake::sqe &c)
{
    fake::st().sq_in[0].push_back(c);
    nvme_ctrl_progress_admin(ctrl);
}

struct result {
    double ns_per_io;
    double instr_per_io; // < 0 when the counter is unavailable
    double allocs_per_io;
};

// num_pgs also picks the polling call: 0 polls all IO queues at once, otherwise poll group 0 is
// used.
result run(uint32_t num_pgs, uint8_t opc, uint64_t ios)
{
    fake::reset();
    kest_config *cfg = kest_config_create(nullptr);
    cfg->mdts = 6;
    nvme_ctrl_init_attr attr = {};
    attr.config = cfg;
    attr.num_pgs = num_pgs;
    nvme_ctrl *ctrl = nvme_ctrl_init(&attr);
    if (!ctrl) {
        fprintf(stderr, "controller creation failed\n");
        exit(1);
    }
    auto &st = fake::st();
    // Both admin queue sizes are zero-based, so 31 means 32 entries.
    st.regs.aqa = (31u << 16) | 31u;
    st.regs.asq = 0x100000000ull;
    st.regs.acq = 0x100001000ull;
    // Sets enable, with entry sizes as powers of two: 6 for 64-byte commands, 4 for 16-byte
    // completions. The value is 0x460001, and the queue addresses above are in place before the
    // pass that sees it.
    st.regs.cc = 1u | (6u << 16) | (4u << 20);
    nvme_ctrl_progress_mmio(ctrl);
    // Creates completion queue 1, then submission queue 1 bound to it by the upper half of its
    // fifth argument. 1023 is zero-based, so each has 1024 entries.
    admin(ctrl, fake::sqe(0x05, 1, 0, (1023u << 16) | 1, 1, 0x100010000ull));
    admin(ctrl, fake::sqe(0x01, 2, 0, (1023u << 16) | 1, (1u << 16) | 1, 0x100020000ull));
    nvme_ns_global_id ids[3] = {};
    nvme_ctrl_driver_attach_namespace(ctrl, 1, 1ull << 40, 12, 0, ids, nullptr);

    // Switched on only after setup, so the admin commands above go through the normal scripted
    // path.
    st.bench = true;
    st.burst = 256;
    st.repeat = fake::sqe(opc, 0, 1, 4096, 0, 0x100100000ull, 0);
    auto poll = [&] {
        if (num_pgs)
            nvme_ctrl_progress_io(ctrl, 0);
        else
            nvme_ctrl_progress_all_io(ctrl);
    };
    // Warm-up passes run before start_sent is read and counting begins, so their IOs and
    // allocations stay out of the result.
    for (int i = 0; i < 1000; i++)
        poll();

    int fd = open_instr_counter();
    uint64_t start_sent = st.sent;
    allocations = 0;
    counting = true;
    if (fd >= 0) {
        ioctl(fd, PERF_EVENT_IOC_RESET, 0);
        ioctl(fd, PERF_EVENT_IOC_ENABLE, 0);
    }
    auto t0 = std::chrono::steady_clock::now();
    // A pass can answer several commands, so the loop may overshoot ios; the divisions below use
    // the actual count.
    while (st.sent - start_sent < ios)
        poll();
    auto t1 = std::chrono::steady_clock::now();
    long long instr = -1;
    if (fd >= 0) {
        ioctl(fd, PERF_EVENT_IOC_DISABLE, 0);
        // A failed or short read puts back -1, which becomes a negative instr_per_io and prints as
        // n/a instead of a false number.
        if (read(fd, &instr, sizeof(instr)) != sizeof(instr))
            instr = -1;
        close(fd);
    }
    counting = false;
    uint64_t done = st.sent - start_sent;
    result r;
    r.ns_per_io = std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(done);
    r.instr_per_io = instr >= 0 ? static_cast<double>(instr) / static_cast<double>(done) : -1;
    r.allocs_per_io = static_cast<double>(allocations.load()) / static_cast<double>(done);

    // The repeated command is turned off before suspending. Suspension needs further admin and
    // register passes to complete, and at most 10 rounds are given before stopping. The config is
    // destroyed after the controller that was created with it.
    st.bench = false;
    nvme_ctrl_suspend(ctrl);
    for (int i = 0; i < 10 && !nvme_ctrl_is_suspended(ctrl); i++) {
        nvme_ctrl_progress_admin(ctrl);
        nvme_ctrl_progress_mmio(ctrl);
    }
    nvme_ctrl_stop(ctrl);
    nvme_ctrl_destroy(ctrl);
    kest_config_destroy(cfg);
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    // The final 0 keeps values already in the environment, so a user can still raise the log
    // level. Both are set before the logger starts.
    setenv("NVME_KEST_LOGFILE_PATH", "stderr", 0);
    setenv("NVME_KEST_LOG_LEVEL", "ERR", 0);
    if (nvme_init_logger() != 0)
        return 1;
    uint64_t ios = argc > 1 ? strtoull(argv[1], nullptr, 0) : 5000000;
    // A second argument runs one case only (its index), so a run under valgrind's instruction counter can
    // take the difference of two IO counts for that case.
    int only = argc > 2 ? atoi(argv[2]) : -1;
    printf("%-34s %10s %14s %12s\n", "path", "ns/IO", "instr/IO", "allocs/IO");
    struct {
        const char *name;
        uint32_t pgs;
        uint8_t opc;
    } cases[] = {
        {"read, poll group (progress_io)", 1, 0x02},
        {"write, poll group (progress_io)", 1, 0x01},
        {"read, single poller (all_io)", 0, 0x02},
        {"flush, poll group (progress_io)", 1, 0x00},
    };
    int index = 0;
    for (auto &c : cases) {
        // The index advances only when one case was asked for. With 2, the first two cases compare
        // 0 and 1 and are skipped, the third matches and runs, and the fourth compares 3.
        if (only >= 0 && index++ != only)
            continue;
        result r = run(c.pgs, c.opc, ios);
        if (r.instr_per_io >= 0)
            printf("%-34s %10.1f %14.1f %12.3f\n", c.name, r.ns_per_io, r.instr_per_io, r.allocs_per_io);
        else
            printf("%-34s %10.1f %14s %12.3f\n", c.name, r.ns_per_io, "n/a", r.allocs_per_io);
    }
    nvme_close_logger();
    return 0;
}
