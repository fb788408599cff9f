// End-to-end benchmark: 4 KiB random reads and writes from an in-process host through the simulated
// adapter, (a) against a controller that completes at once on the bare adapter library (the adapter's own
// cost), (b) against nvme_emu_standalone on a memory disk; beside the copy bound of a memory-disk IO (its two
// copies, timed together on the same buffers). Every point is repeated, the runs interleaved, and printed as the
// median with the range of its repeats.
#include <pthread.h>
#include <sys/mman.h>
#include <sched.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nvme/types.h>

#include "bench/common/stats.h"
#include "bench/e2e/null_ctrl.h"
#include "platform/kest/host/nvme_host.h"
#include "tests/e2e/standalone.h"

using namespace kesthost;

namespace {

using bench_stats::now_ns;

struct result {
    bool ok = false;
    double iops = 0;
    double p50_us = 0, p99_us = 0;
    uint64_t ios = 0, errors = 0;
    uint16_t first_sf = 0;
    double busy_ns = 0; // baseline only: poller busy time per IO (the adapter's own cost on the poller core)
};

// Closed loop: qd commands in flight on each of the host's IO queues, one host thread per queue.
// CPUs: pollers (and the controller's main thread) on g_ctrl_cpus, host threads on g_host_cpus, so that the
// two sides do not share cores and runs of other programs pinned to the first CPUs stay out of the way.
std::vector<int> g_ctrl_cpus, g_host_cpus;
std::vector<bool> g_rws = {false, true}; // reads, writes

void pin_self(const std::vector<int> &cpus, size_t i)
{
    if (i >= cpus.size())
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpus[i], &set);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

result run_io(nvme_host &h, function &fn, uint32_t qd, bool write, double seconds, uint64_t nsze, uint32_t lba_size)
{
    const uint32_t bs = 4096, blocks = bs / lba_size;
    const uint64_t span = nsze / blocks;
    uint16_t nq = h.io_queue_count();
    struct per_q {
        std::vector<host_buf> bufs;
        std::vector<uint32_t> lat_ns;
        uint64_t done = 0, errors = 0;
        uint16_t first_sf = 0;
        bool fault = false;
    };
    std::vector<per_q> qs(nq);
    for (auto &q : qs) {
        q.bufs.resize(qd);
        for (auto &b : q.bufs)
            if (fn.alloc(bs, 4096, b))
                return {};
        q.lat_ns.reserve(size_t(seconds * 2e6) + 1024);
    }
    std::atomic<int> go{0};
    uint64_t t0 = 0;
    std::vector<std::thread> th;
    for (uint16_t i = 0; i < nq; i++) {
        th.emplace_back([&, i] {
            per_q &q = qs[i];
            uint16_t qid = static_cast<uint16_t>(i + 1);
            std::mt19937_64 rng(1234 + i);
            pin_self(g_host_cpus, i);
            while (!go.load(std::memory_order_acquire))
                ;
            uint64_t tend = t0 + uint64_t(seconds * 1e9);
            // The completion captures only this record and the slot, so it fits in the callback's own storage:
            // no allocation per IO on the host's side.
            struct host_q {
                std::function<void(uint32_t)> issue;
                std::vector<uint64_t> start;
                uint64_t end;
                per_q *q;
            } hq{{}, std::vector<uint64_t>(qd), tend, &q};
            hq.issue = [&](uint32_t bi) {
                uint64_t lba = (rng() % span) * blocks;
                nvme_sqe c{};
                c.opc = write ? nvme_cmd_write : nvme_cmd_read;
                c.nsid = 1;
                c.cdw10 = static_cast<uint32_t>(lba);
                c.cdw11 = static_cast<uint32_t>(lba >> 32);
                c.cdw12 = blocks - 1;
                std::vector<host_buf> extra;
                h.map_data(c, q.bufs[bi], bs, {data_shape::prp}, extra);
                hq.start[bi] = now_ns();
                host_q *p = &hq;
                h.submit(qid, c, [p, bi](const nvme_cqe &e) {
                    uint64_t t = now_ns();
                    per_q &pq = *p->q;
                    pq.lat_ns.push_back(static_cast<uint32_t>(std::min<uint64_t>(t - p->start[bi], UINT32_MAX)));
                    pq.done++;
                    if (e.sf() && !pq.errors++)
                        pq.first_sf = e.sf();
                    if (t < p->end)
                        p->issue(bi);
                });
            };
            for (uint32_t d = 0; d < qd; d++)
                hq.issue(d);
            // The clock is read once every 64 polls: the poll loop is the host's side of every IO.
            uint64_t hard_end = tend + 5000000000ull;
            for (uint32_t spins = 0; h.outstanding(qid); spins++) {
                if (h.poll(qid) < 0)
                    q.fault = true;
                if (spins % 64 == 0 && now_ns() > hard_end)
                    break;
            }
        });
    }
    t0 = now_ns();
    go.store(1, std::memory_order_release);
    for (auto &t : th)
        t.join();
    double secs = double(now_ns() - t0) / 1e9;
    result r;
    std::vector<uint32_t> all;
    bool fault = false;
    for (auto &q : qs) {
        r.ios += q.done;
        if (q.errors && !r.errors)
            r.first_sf = q.first_sf;
        r.errors += q.errors;
        fault = fault || q.fault || h.outstanding(static_cast<uint16_t>(&q - qs.data() + 1));
        all.insert(all.end(), q.lat_ns.begin(), q.lat_ns.end());
        for (auto &b : q.bufs)
            fn.free(b);
    }
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, size_t(p * all.size()))] / 1e3; };
    r.iops = r.ios / secs;
    r.p50_us = pct(0.5);
    r.p99_us = pct(0.99);
    r.ok = !fault && r.errors == 0 && r.ios > 0;
    return r;
}

// The copy bound of one poller: IOs per second when each IO does nothing but a memory-disk IO's two copies, timed
// together on the same buffers. Read: a random 4 KiB block of a 128 MiB disk (cache-cold) into one of 256
// request buffers, then that buffer into one of 32 host buffers (both hot). Write: the reverse. The disk is
// mapped as the memory disk maps its own (huge pages where the kernel gives them, made present first), so the
// bound pays no page walk the disk does not. Interference only slows copies down: a repeat's bound is its
// fastest of five windows.
double copy_bound(bool write, double seconds)
{
    const size_t area = 128u << 20, bs = 4096, nreq = 256, nhost = 32;
    static uint8_t *disk = [] {
        void *p = mmap(nullptr, area, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return static_cast<uint8_t *>(nullptr);
        madvise(p, area, MADV_HUGEPAGE);
        memset(p, 1, area);
        return static_cast<uint8_t *>(p);
    }();
    if (!disk)
        return 0;
    std::vector<uint8_t> req(nreq * bs, 2), host(nhost * bs, 3);
    std::mt19937_64 rng(7);
    double best = 0;
    for (int w = 0; w < 5; w++) {
        uint64_t n = 0, t0 = now_ns(), tend = t0 + uint64_t(seconds / 5 * 1e9), t;
        do {
            for (int i = 0; i < 256; i++, n++) {
                uint8_t *d = disk + (rng() % (area / bs)) * bs;
                uint8_t *r = req.data() + (n % nreq) * bs, *h = host.data() + (n % nhost) * bs;
                if (write) {
                    memcpy(r, h, bs);
                    memcpy(d, r, bs);
                } else {
                    memcpy(r, d, bs);
                    memcpy(h, r, bs);
                }
            }
            asm volatile("" ::"r"(req.data()), "r"(host.data()), "r"(disk) : "memory");
            t = now_ns();
        } while (t < tend);
        best = std::max(best, n / (double(t - t0) / 1e9));
    }
    return best;
}

struct key {
    bool write;
    uint32_t qd, n;
    bool operator<(const key &o) const
    {
        return std::tie(write, qd, n) < std::tie(o.write, o.qd, o.n);
    }
};

int lba_info(nvme_host &h, function &fn, uint64_t *nsze, uint32_t *lba_size)
{
    host_buf b;
    if (fn.alloc(4096, 4096, b))
        return -12;
    uint16_t sf = 0;
    auto *ns = reinterpret_cast<const nvme_id_ns *>(b.ptr);
    // Namespace 1 is attached by the time the controller reports ready.
    int rc = h.identify(NVME_IDENTIFY_CNS_NS, 1, b, &sf);
    if (!rc && sf)
        rc = sf;
    if (!rc) {
        *lba_size = 1u << ns->lbaf[ns->flbas & 0xF].ds;
        *nsze = ns->nsze;
        if (*lba_size > 4096 || *nsze == 0)
            rc = -22;
    }
    fn.free(b);
    return rc;
}

// Runs every (rw, qd) point on an enabled host; returns false when the controller stopped answering.
bool sweep(nvme_host &h, function &fn, uint32_t n, const std::vector<uint32_t> &qds, double seconds, uint64_t nsze,
           uint32_t lba_size, std::map<key, result> &out, const char *what, bool wait_ns, null_ctrl *busy = nullptr)
{
    for (bool write : g_rws) {
        for (uint32_t qd : qds) {
            // A controller reset between points: it zeroes the doorbells, which otherwise keep the old
            // queues' tails and heads into queues re-created with the same ids.
            if (int rc = h.enable()) {
                fprintf(stderr, "%s: enable failed (%d)\n", what, rc);
                return false;
            }
            uint64_t nsze2 = 0;
            uint32_t lba2 = 0;
            if (wait_ns && lba_info(h, fn, &nsze2, &lba2) != 0) {
                fprintf(stderr, "%s: namespace 1 did not come back after the enable\n", what);
                return false;
            }
            int rc = h.create_io_queues(static_cast<uint16_t>(n), static_cast<uint16_t>(qd + 1), false);
            if (rc || h.io_queue_count() != n) {
                fprintf(stderr, "%s: creating %u IO queues of %u entries failed (%d)\n", what, n, qd + 1, rc);
                h.delete_io_queues();
                return false;
            }
            if (busy)
                busy->reset_busy_time();
            result r = run_io(h, fn, qd, write, seconds, nsze, lba_size);
            if (h.delete_io_queues() != 0)
                r.ok = false;
            if (busy) {
                null_ctrl::busy b = busy->busy_time();
                r.busy_ns = b.ios ? double(b.ns) / double(b.ios) : 0;
            }
            out[{write, qd, n}] = r;
            if (!r.ok) {
                fprintf(stderr, "%s: %s qd %u n %u: %" PRIu64 " errors (first %s), run %s\n", what,
                        write ? "write" : "read", qd, n, r.errors, status_text(r.first_sf).c_str(),
                        r.ios ? "incomplete" : "empty");
                return false;
            }
        }
    }
    return true;
}

bool run_baseline(uint32_t n, const std::vector<uint32_t> &qds, double seconds, std::map<key, result> &out)
{
    e2e::temp_dir dir("bench-null");
    setenv("KEST_SIM_DIR", dir.path().c_str(), 1);
    null_ctrl c;
    if (int rc = c.start("kestsim0", 0, n, g_ctrl_cpus)) {
        fprintf(stderr, "baseline: start failed (%d)\n", rc);
        return false;
    }
    bool ok = false;
    {
        auto fn = e2e::open_host_fn();
        if (fn) {
            nvme_host h(*fn);
            if (h.enable() == 0) {
                ok = sweep(h, *fn, n, qds, seconds, 1u << 20, 4096, out, "baseline", false, &c);
                h.shutdown();
                h.disable();
            }
        }
    }
    c.stop();
    return ok;
}

std::string run_ctrl(const std::string &exe, uint32_t n, const std::vector<uint32_t> &qds, double seconds,
                     std::map<key, result> &out)
{
    if (access(exe.c_str(), X_OK) != 0)
        return exe + " not found";
    e2e::temp_dir dir("bench-emu");
    setenv("KEST_SIM_DIR", dir.path().c_str(), 1);
    e2e::standalone emu;
    std::vector<int> cpus(g_ctrl_cpus.begin(), g_ctrl_cpus.begin() + std::min<size_t>(g_ctrl_cpus.size(), n + 1));
    if (emu.start(exe, dir.path(), e2e::ctrl_config("memdisk", "bench_md", 128, 12), static_cast<int>(n), {},
                  cpus) != 0)
        return "cannot start " + exe;
    if (!emu.wait_ready())
        return "controller did not come up:\n" + emu.log();
    std::string err;
    {
        auto fn = e2e::open_host_fn();
        if (!fn)
            return "no function file";
        nvme_host h(*fn);
        uint64_t nsze = 0;
        uint32_t lba_size = 0;
        int rc = h.enable();
        if (rc)
            err = "enable failed (" + std::to_string(rc) + ")";
        else if ((rc = lba_info(h, *fn, &nsze, &lba_size)) != 0)
            err = "identify namespace 1 failed (" + std::to_string(rc) + ")";
        else if (!sweep(h, *fn, n, qds, seconds, nsze, lba_size, out, "controller", true))
            err = "IO failed";
        h.shutdown();
        h.disable();
    }
    int st = emu.stop();
    if (st != 0 && err.empty())
        err = "exit status " + std::to_string(st);
    if (!err.empty())
        err += "\n" + emu.log();
    return err;
}

std::string default_emu(const char *argv0)
{
    std::string self = argv0;
    size_t slash = self.rfind('/');
    return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/nvme_emu_standalone";
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = 0.5;
    int repeats = 3;
    std::string emu = default_emu(argv[0]);
    std::vector<uint32_t> qds = {1, 32, 128}, ns = {1, 2, 4};
    bool with_ctrl = true;
    int ncpu = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    int cpu_base = ncpu >= 10 ? ncpu - 10 : -1;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc)
            seconds = atof(argv[++i]);
        else if (a == "--repeats" && i + 1 < argc)
            repeats = atoi(argv[++i]);
        else if (a == "--emu" && i + 1 < argc)
            emu = argv[++i];
        else if (a == "--cpu" && i + 1 < argc)
            cpu_base = atoi(argv[++i]);
        else if (a == "--baseline-only")
            with_ctrl = false;
        else if (a == "--quick") {
            qds = {1, 32};
            ns = {1, 2};
        } else if (a == "--qd" && i + 1 < argc) {
            qds = {uint32_t(atoi(argv[++i]))};
        } else if (a == "--pollers" && i + 1 < argc) {
            ns = {uint32_t(atoi(argv[++i]))};
        } else if (a == "--rw" && i + 1 < argc) {
            std::string rw = argv[++i];
            g_rws = rw == "read" ? std::vector<bool>{false} : rw == "write" ? std::vector<bool>{true} : g_rws;
        } else {
            fprintf(stderr,
                    "usage: %s [--seconds S] [--repeats R] [--emu PATH] [--cpu FIRST|-1] [--baseline-only] "
                    "[--quick] [--qd N] [--pollers N] [--rw read|write]\n",
                    argv[0]);
            return 1;
        }
    }
    if (seconds <= 0)
        seconds = 0.5;
    if (repeats < 1)
        repeats = 1;
    // Controller side: 4 pollers and a main thread; host side: 4 threads.
    if (cpu_base >= 0 && cpu_base + 9 <= ncpu) {
        for (int c = 0; c < 5; c++)
            g_ctrl_cpus.push_back(cpu_base + c);
        for (int c = 5; c < 9; c++)
            g_host_cpus.push_back(cpu_base + c);
        printf("controller on CPUs %d-%d, host on CPUs %d-%d\n", cpu_base, cpu_base + 4, cpu_base + 5, cpu_base + 8);
    }
    printf("%d repeats of every point (%.2f s each), runs interleaved: baseline, controller, copy bound\n", repeats,
           seconds);

    // Repeat r of every figure; the copy bound is measured on a poller CPU between the runs.
    std::vector<std::map<key, result>> base(repeats), sys(repeats);
    std::vector<double> bound[2]; // by write
    std::string sys_err;
    for (int r = 0; r < repeats; r++) {
        for (uint32_t n : ns) {
            if (!run_baseline(n, qds, seconds, base[r]))
                fprintf(stderr, "baseline with %u pollers incomplete\n", n);
            if (with_ctrl && sys_err.empty())
                sys_err = run_ctrl(emu, n, qds, seconds, sys[r]);
        }
        std::thread([&] {
            pin_self(g_ctrl_cpus, 0);
            for (bool write : {false, true})
                bound[write].push_back(copy_bound(write, std::min(seconds, 0.3)));
        }).join();
    }

    using bench_stats::summarize;
    using bench_stats::text;
    auto collect = [](const std::vector<std::map<key, result>> &v, const key &k, auto field) {
        return bench_stats::over_repeats(v, k, field);
    };
    auto iops = [](const result &r) { return r.iops; };
    printf("\ncopy bound per poller (a memory-disk IO's two copies, cold disk side and hot buffers, timed together; "
           "each repeat the fastest of 5 windows):\n");
    for (bool write : {false, true}) {
        bench_stats::summary b = summarize(bound[write]);
        printf("  %-5s %s IOPS = %.3f us per IO\n", write ? "write" : "read", text(b).c_str(), 1e6 / b.median);
    }

    printf("\nIOPS: median [range, repeats]; us/IO per poller = n / IOPS; adapter busy = poller busy time per IO in "
           "the baseline (its own cost on the poller core)\n");
    printf("%-5s %4s %2s | %-34s %8s | %-34s %7s %8s | %8s %8s | %s\n", "rw", "qd", "n", "adapter only (null backend)",
           "busy ns", "nvme_emu_standalone memdisk", "p50 us", "p99 us", "us/IO ad", "us/IO sys",
           "system per poller / copy bound");
    for (bool write : {false, true}) {
        for (uint32_t n : ns) {
            for (uint32_t qd : qds) {
                key k{write, qd, n};
                bench_stats::summary b = summarize(collect(base, k, iops));
                bench_stats::summary busy = summarize(collect(base, k, [](const result &r) { return r.busy_ns; }));
                bench_stats::summary sy = summarize(collect(sys, k, iops));
                bench_stats::summary p50 = summarize(collect(sys, k, [](const result &r) { return r.p50_us; }));
                bench_stats::summary p99 = summarize(collect(sys, k, [](const result &r) { return r.p99_us; }));
                std::vector<double> ratios;
                for (int r = 0; r < repeats; r++) {
                    auto it = sys[r].find(k);
                    if (it != sys[r].end() && it->second.ok && r < (int)bound[write].size())
                        ratios.push_back(it->second.iops / n / bound[write][r]);
                }
                printf("%-5s %4u %2u | %-34s %8.0f | %-34s %7.1f %8.1f | %8.3f %8.3f | %s\n", write ? "write" : "read",
                       qd, n, text(b).c_str(), busy.median, text(sy).c_str(), p50.median, p99.median,
                       b.n ? 1e6 * n / b.median : 0.0, sy.n ? 1e6 * n / sy.median : 0.0,
                       bench_stats::ratio_to_bound(ratios).c_str());
            }
        }
    }
    printf("\nscaling, controller (median IOPS with n pollers / median with 1; above n is a failed measurement):\n");
    for (bool write : {false, true}) {
        for (uint32_t qd : qds) {
            bench_stats::summary one = summarize(collect(sys, {write, qd, 1}, iops));
            bench_stats::summary bone = summarize(collect(base, {write, qd, 1}, iops));
            if (!one.n && !bone.n)
                continue;
            printf("  %-5s qd %3u:", write ? "write" : "read", qd);
            for (uint32_t n : ns) {
                bench_stats::summary s = summarize(collect(sys, {write, qd, n}, iops));
                bench_stats::summary bs = summarize(collect(base, {write, qd, n}, iops));
                auto cell = [&](const bench_stats::summary &x, const bench_stats::summary &x1) {
                    if (!x.n || !x1.n)
                        return std::string("-");
                    double f = x.median / x1.median;
                    char c[64];
                    snprintf(c, sizeof(c), f > n * 1.0 ? "%.2f FAILED" : "%.2f", f);
                    return std::string(c);
                };
                printf("  n=%u %s (adapter %s)", n, cell(s, one).c_str(), cell(bs, bone).c_str());
            }
            printf("\n");
        }
    }
    printf("\n");
    if (!with_ctrl)
        printf("controller runs skipped (--baseline-only)\n");
    else if (!sys_err.empty())
        printf("controller runs stopped: %s\n", sys_err.c_str());
    for (bool write : {false, true}) {
        key k{write, 32, 1};
        bench_stats::summary sy = summarize(collect(sys, k, iops));
        bench_stats::summary b = summarize(bound[write]);
        std::vector<double> ratios;
        for (int r = 0; r < repeats; r++) {
            auto it = sys[r].find(k);
            if (it != sys[r].end() && it->second.ok && r < (int)bound[write].size())
                ratios.push_back(it->second.iops / bound[write][r]);
        }
        if (sy.n)
            printf("one poller, %s QD32: %s IOPS beside the copy bound %s: %s\n", write ? "write" : "read",
                   text(sy).c_str(), text(b).c_str(), bench_stats::ratio_to_bound(ratios).c_str());
    }
    return 0;
}
