// NVMe-oF transport on the in-process target: the transport's own cost per synchronous IO (request taken,
// capsule built, posted, answer dispatched, waiter woken, request given back) beyond what the target does, at
// 4 KiB and 32 KiB, and its scaling with 1 to 8 IO queues (one sender per queue).
//
// The target answers IO on the sender's thread as the post happens (no worker, no log, no lock of its own),
// so what remains beside its data copy is the transport. The target's share is measured alone in the same
// run: its IO handler called directly for the same commands.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bench/common/stats.h"
#include "foundation/logger.h"
#include "tests/nvmf/nvmf_fixture.h"

namespace {

using clk = std::chrono::steady_clock;

constexpr uint64_t kBlocks = 1u << 16; // 32 MiB of 512-byte blocks
constexpr int kRepeats = 5;

void build_io(uint8_t *cmd, bool write, uint64_t slba, uint32_t bytes)
{
    memset(cmd, 0, 64);
    cmd[0] = write ? 0x01 : 0x02;
    cmd[4] = 1;
    memcpy(cmd + 40, &slba, 8);
    uint16_t nlb = (uint16_t)(bytes / 512 - 1);
    memcpy(cmd + 48, &nlb, 2);
}

// Nanoseconds per IO of the target's handler alone, alternating writes and reads as the senders do.
double target_ns(nvmf_test_target &t, uint32_t bytes, double seconds)
{
    std::vector<uint8_t> payload(bytes, 0x5A);
    uint8_t cmd[64];
    uint64_t n = 0;
    auto end = clk::now() + std::chrono::duration<double>(seconds);
    auto t0 = clk::now();
    while (clk::now() < end) {
        for (int i = 0; i < 256; i++, n++) {
            build_io(cmd, n & 1, (n * (bytes / 512)) % (kBlocks / 8 - 64), bytes); // as queue 1 does
            t.serve_io(cmd, payload.data(), bytes);
        }
    }
    return std::chrono::duration<double, std::nano>(clk::now() - t0).count() / (double)n;
}

struct run_result {
    double iops;
    double ns_per_io; // wall time per IO of one sender
};

run_result run(nvmf_model_env &env, int queues, uint32_t bytes, double seconds)
{
    std::atomic<bool> go{false}, stop{false};
    std::vector<uint64_t> done(queues, 0);
    std::vector<double> busy(queues, 0);
    std::vector<std::thread> ts;
    for (int q = 1; q <= queues; q++) {
        ts.emplace_back([&, q] {
            uint16_t qid = (uint16_t)q;
            uint64_t base = (uint64_t)(q - 1) * (kBlocks / 8);
            uint64_t n = 0;
            while (!go.load(std::memory_order_acquire)) {
            }
            auto t0 = clk::now();
            while (!stop.load(std::memory_order_relaxed)) {
                nvmf_rdma_request *req = env.ctrl->ops.get_request(env.ctrl, qid, 1);
                if (!req)
                    abort();
                build_io(req->cmd, n & 1, base + (n * (bytes / 512)) % (kBlocks / 8 - 64), bytes);
                uint8_t cqe[16];
                if (env.ctrl->ops.send_cmd_sync(env.ctrl, qid, req, req->payload, (int)bytes, cqe) != 0 ||
                    (cqe[14] | cqe[15] << 8) > 1)
                    abort();
                env.ctrl->ops.put_request(env.ctrl, qid, req);
                n++;
            }
            busy[q - 1] = std::chrono::duration<double, std::nano>(clk::now() - t0).count();
            done[q - 1] = n;
        });
    }
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &t : ts)
        t.join();
    uint64_t total = 0;
    double ns = 0;
    for (int q = 0; q < queues; q++) {
        total += done[q];
        ns += busy[q];
    }
    return {total / seconds, total ? ns / (double)total : 0};
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? atof(argv[1]) : 0.3;
    setenv("NVME_KEST_LOGFILE_PATH", "stderr", 0);
    setenv("NVME_KEST_LOG_LEVEL", "ERR", 0);
    if (nvme_init_logger() != 0)
        return 1;
    unsigned cores = std::thread::hardware_concurrency();
    printf("NVMe-oF transport over the in-process target: synchronous IO, one sender per queue, %d repeats of "
           "%.2f s; median [min-max] of the repeats; %u cores here (other work shares them)\n",
           kRepeats, seconds, cores);
    printf("target share: its IO handler alone, measured in this run (a memcpy of the data into or out of the "
           "namespace)\n");
    printf("bound: the transport's own cost cannot be below 0; a total per IO below the target's share is a failed "
           "measurement\n");
    printf("reference: SPDK 21.10 QD1 latency of a malloc bdev, one core, ~680 ns per IO "
           "(/work/shared/reference/README.md): a whole poll-mode IO path, for scale\n\n");
    printf("%-6s %-6s %-30s %-24s %-24s %-30s\n", "bytes", "queues", "IOPS", "ns per IO (one sender)",
           "target ns per IO", "transport ns per IO (beyond)");
    int failed = 0;
    for (uint32_t bytes : {4096u, 32768u}) {
        for (int queues : {1, 2, 4, 8}) {
            nvmf_model_env env(queues + 1);
            env.target.add_namespace(1, kBlocks, 9);
            {
                std::lock_guard<std::mutex> g(env.target.mu);
                env.target.crqsize = 64;
                env.target.keep_capsules = false;
                env.target.fast_io = true;
            }
            env.up(0);
            for (int q = 1; q <= queues; q++)
                env.up((uint16_t)q, 64);
            std::vector<double> iops, per_io, tgt, own;
            run(env, queues, bytes, seconds / 3); // warm-up
            for (int r = 0; r < kRepeats; r++) {
                run_result x = run(env, queues, bytes, seconds);
                double t = target_ns(env.target, bytes, seconds / 3);
                iops.push_back(x.iops);
                per_io.push_back(x.ns_per_io);
                tgt.push_back(t);
                own.push_back(x.ns_per_io - t);
            }
            using bench_stats::summarize;
            using bench_stats::text;
            bench_stats::summary d = summarize(own);
            printf("%-6u %-6d %-30s %-24s %-24s %-30s%s\n", bytes, queues, text(summarize(iops)).c_str(),
                   text(summarize(per_io)).c_str(), text(summarize(tgt)).c_str(), text(d).c_str(),
                   d.median < 0 ? "  FAILED MEASUREMENT: below the target's share" : "");
            failed += d.median < 0;
        }
    }
    nvme_close_logger();
    return failed ? 1 : 0;
}
