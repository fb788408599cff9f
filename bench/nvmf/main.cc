// NVMe-oF transport on the in-process target: IOPS and latency of synchronous reads and writes with 1 to 8
// IO queues (one sender per queue) at 4 KiB and 32 KiB, beside a plain copy of the same size, which is the
// data movement the target itself adds; the rest is the transport's own cost per IO.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/logger.h"
#include "tests/nvmf/nvmf_fixture.h"

namespace {

using clk = std::chrono::steady_clock;

struct result {
    double iops;
    double p50_us;
    double p99_us;
};

result run(int queues, uint32_t bytes, double seconds)
{
    nvmf_model_env env(queues + 1);
    env.target.add_namespace(1, 1u << 16, 9);
    {
        std::lock_guard<std::mutex> g(env.target.mu);
        env.target.crqsize = 64;
    }
    env.up(0);
    for (int q = 1; q <= queues; q++)
        env.up((uint16_t)q, 64);
    std::atomic<bool> stop{false};
    std::vector<std::vector<double>> lat(queues);
    std::vector<std::thread> ts;
    for (int q = 1; q <= queues; q++) {
        ts.emplace_back([&, q] {
            uint64_t slba = (uint64_t)q * 4096;
            uint16_t nlb = (uint16_t)(bytes / 512 - 1);
            for (uint64_t i = 0; !stop.load(std::memory_order_relaxed); i++) {
                nvmf_rdma_request *req = env.ctrl->ops.get_request(env.ctrl, (uint16_t)q, 1);
                memset(req->cmd, 0, 64);
                req->cmd[0] = (i & 1) ? 0x02 : 0x01;
                req->cmd[4] = 1;
                memcpy(req->cmd + 40, &slba, 8);
                memcpy(req->cmd + 48, &nlb, 2);
                uint8_t cqe[16];
                auto t0 = clk::now();
                env.ctrl->ops.send_cmd_sync(env.ctrl, (uint16_t)q, req, req->payload, (int)bytes, cqe);
                lat[q - 1].push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
                env.ctrl->ops.put_request(env.ctrl, (uint16_t)q, req);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &t : ts)
        t.join();
    std::vector<double> all;
    for (auto &l : lat)
        all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    if (all.empty())
        return {0, 0, 0};
    return {all.size() / seconds, all[all.size() / 2], all[all.size() * 99 / 100]};
}

double copy_ns(uint32_t bytes)
{
    std::vector<uint8_t> a(bytes, 1), b(bytes);
    const int n = 20000;
    auto t0 = clk::now();
    for (int i = 0; i < n; i++) {
        memcpy(b.data(), a.data(), bytes);
        asm volatile("" : : "r"(b.data()) : "memory");
    }
    return std::chrono::duration<double, std::nano>(clk::now() - t0).count() / n;
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? atof(argv[1]) : 1.0;
    setenv("NVME_KEST_LOGFILE_PATH", "stderr", 0);
    setenv("NVME_KEST_LOG_LEVEL", "ERR", 0);
    if (nvme_init_logger() != 0)
        return 1;
    printf("%-6s %-7s %12s %10s %10s %16s %14s\n", "bytes", "queues", "IOPS", "p50 us", "p99 us", "per IO, 1 q us",
           "copy share");
    for (uint32_t bytes : {4096u, 32768u}) {
        double copy = copy_ns(bytes);
        double per_io_1q = 0;
        for (int queues : {1, 2, 4, 8}) {
            result r = run(queues, bytes, seconds);
            if (queues == 1)
                per_io_1q = 1e6 / r.iops;
            // The target copies each IO once; the transport's share is what remains of the time per IO.
            printf("%-6u %-7d %12.0f %10.1f %10.1f %16.2f %13.1f%%\n", bytes, queues, r.iops, r.p50_us, r.p99_us,
                   per_io_1q, 100.0 * (copy / 1000.0) / per_io_1q);
        }
    }
    nvme_close_logger();
    return 0;
}
