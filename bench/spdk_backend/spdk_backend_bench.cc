// SPDK-bdev backend benchmark: host 4 KiB random reads and writes through the simulated adapter into a
// controller served by the SPDK-bdev backend, inside an SPDK application of the runtime (reactors busy
// polling, one IO thread per poller), on a null bdev, on the RDMA-domain bdev (zero-copy) and on a malloc bdev
// (bounce); beside a controller on the bare adapter library that completes at once (the adapter's own cost),
// and one that also moves each IO's 4 KiB through the function's key as the zero-copy path does. Every point is
// repeated with the runs interleaved; figures are medians with the range of their repeats.
// Goals: zero-copy costs the system at most 0.3 us per IO beyond the adapter on one poller at QD32; zero-copy
// IOPS with n pollers (a host thread per queue) at least 0.9 x n of one poller.
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nvme/types.h>

#include <rdma_plat.h>
#include "bench/common/stats.h"
#include "bench/e2e/null_ctrl.h"
#include "device/pci_mgr.h"
#include "foundation/config.h"
#include "foundation/io_threads.h"
#include "foundation/logger.h"
#include "device/nvme_emu_qops.h"
#include "io/nvme_emu_ep.h"
#include "io/nvme_emu_io_driver.h"
#include <kest.h>
#include "nvme/nvme_ctrl.h"
#include "platform/kest/host/nvme_host.h"
#include "platform/spdk/bdev/bdev_modules.h"
#include "spdk/event.h"
#include "spdk/thread.h"
#include "spdk_backend/nvme_spdk_ctrl.h"
#include "spdk_ext_io/spdk_ext_io.h"
#include "spdk_rt/bdev_rdma.h"
#include "tests/e2e/standalone.h"

using namespace kesthost;

namespace {

using bench_stats::now_ns;

std::vector<int> g_host_cpus;
int g_reactor_cpu = 0; // first reactor CPU: the reactor mask covers g_reactor_cpu .. + n - 1

void pin(int cpu)
{
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

struct point {
    bool ok = false;
    double iops = 0, p50_us = 0;
    double busy_ns = 0; // bare-adapter runs: poller busy time per IO
};

// qd commands kept in flight on each IO queue, one host thread per queue, for `seconds`.
point load(nvme_host &h, function &fn, uint32_t qd, bool write, double seconds, uint64_t blocks)
{
    uint16_t nq = h.io_queue_count();
    std::vector<uint64_t> done(nq, 0), errs(nq, 0);
    std::vector<std::vector<uint32_t>> lat(nq);
    std::vector<std::vector<host_buf>> bufs(nq, std::vector<host_buf>(qd));
    for (auto &v : bufs)
        for (auto &b : v)
            if (fn.alloc(4096, 4096, b))
                return {};
    std::atomic<bool> go{false};
    uint64_t t0 = 0;
    std::vector<std::thread> th;
    for (uint16_t i = 0; i < nq; i++) {
        th.emplace_back([&, i] {
            pin(i < g_host_cpus.size() ? g_host_cpus[i] : -1);
            std::mt19937_64 rng(99 + i);
            lat[i].reserve(size_t(seconds * 1.5e6));
            while (!go.load(std::memory_order_acquire))
                ;
            uint64_t end = t0 + uint64_t(seconds * 1e9);
            uint16_t qid = uint16_t(i + 1);
            // The completion captures only this record and the slot, so it fits in the callback's own storage:
            // no allocation per IO on the host's side.
            struct host_q {
                std::function<void(uint32_t)> issue;
                std::vector<uint64_t> start;
                uint64_t end;
                std::vector<uint32_t> *lat;
                uint64_t *done, *errs;
            } hq{{}, std::vector<uint64_t>(qd), end, &lat[i], &done[i], &errs[i]};
            hq.issue = [&](uint32_t k) {
                nvme_sqe c{};
                c.opc = write ? nvme_cmd_write : nvme_cmd_read;
                c.nsid = 1;
                uint64_t lba = (rng() % (blocks / 8)) * 8;
                c.cdw10 = uint32_t(lba);
                c.cdw11 = uint32_t(lba >> 32);
                c.cdw12 = 7;
                std::vector<host_buf> extra;
                h.map_data(c, bufs[i][k], 4096, {data_shape::prp}, extra);
                hq.start[k] = now_ns();
                host_q *p = &hq;
                h.submit(qid, c, [p, k](const nvme_cqe &e) {
                    uint64_t t = now_ns();
                    p->lat->push_back(uint32_t(std::min<uint64_t>(t - p->start[k], UINT32_MAX)));
                    ++*p->done;
                    *p->errs += e.sf() != 0;
                    if (t < p->end)
                        p->issue(k);
                });
            };
            for (uint32_t k = 0; k < qd; k++)
                hq.issue(k);
            // The clock is read once every 64 polls: the poll loop is the host's side of every IO.
            uint64_t hard = end + 5000000000ull;
            for (uint32_t spins = 0; h.outstanding(qid) && (spins % 64 || now_ns() < hard); spins++)
                h.poll(qid);
        });
    }
    t0 = now_ns();
    go.store(true, std::memory_order_release);
    for (auto &t : th)
        t.join();
    double secs = double(now_ns() - t0) / 1e9;
    point p;
    uint64_t total = 0, bad = 0;
    std::vector<uint32_t> all;
    for (uint16_t i = 0; i < nq; i++) {
        total += done[i];
        bad += errs[i] + h.outstanding(uint16_t(i + 1));
        all.insert(all.end(), lat[i].begin(), lat[i].end());
        for (auto &b : bufs[i])
            fn.free(b);
    }
    std::sort(all.begin(), all.end());
    p.iops = total / secs;
    p.p50_us = all.empty() ? 0 : all[all.size() / 2] / 1e3;
    p.ok = total > 0 && bad == 0;
    if (!p.ok)
        fprintf(stderr, "%" PRIu64 " IOs done, %" PRIu64 " failed or outstanding\n", total, bad);
    return p;
}

using key = std::tuple<std::string, uint32_t, bool, uint32_t>; // bdev, pollers, write, qd

// Namespace 1's block count once it is visible (the backend offers it after the enable), or 0.
uint64_t wait_ns1(nvme_host &h, function &fn)
{
    host_buf id;
    if (fn.alloc(4096, 4096, id))
        return 0;
    uint64_t blocks = 0;
    for (int i = 0; i < 5000 && !blocks; i++) {
        uint16_t sf = 0;
        if (h.identify(NVME_IDENTIFY_CNS_NS, 1, id, &sf) == 0 && sf == 0)
            blocks = reinterpret_cast<nvme_id_ns *>(id.ptr)->nsze;
        if (!blocks)
            usleep(1000);
    }
    fn.free(id);
    return blocks;
}

// Writes every block once, so that no point measures the first touch of a bdev's memory.
bool prefill(nvme_host &h, function &fn, uint64_t blocks)
{
    if (h.create_io_queues(1, 64, false))
        return false;
    host_buf b;
    bool ok = fn.alloc(128 << 10, 4096, b) == 0;
    for (uint64_t lba = 0; ok && lba + 256 <= blocks; lba += 256) {
        uint16_t sf = 0xFFFF;
        ok = h.rw(1, true, 1, lba, 256, b, 512, &sf, {data_shape::prp}) == 0 && sf == 0;
    }
    if (b.ptr)
        fn.free(b);
    return h.delete_io_queues() == 0 && ok;
}

bool sweep(nvme_host &h, function &fn, const std::string &what, uint32_t n, const std::vector<uint32_t> &qds,
           double seconds, uint64_t blocks, std::map<key, point> &out, null_ctrl *busy = nullptr)
{
    for (bool write : {false, true}) {
        for (uint32_t qd : qds) {
            // A controller reset between points zeroes the doorbells the old queues left behind.
            if (h.enable() || (!busy && !wait_ns1(h, fn))) {
                fprintf(stderr, "%s: enable failed\n", what.c_str());
                return false;
            }
            if (h.create_io_queues(uint16_t(n), uint16_t(qd + 1), false) || h.io_queue_count() != n) {
                fprintf(stderr, "%s: %u queues of %u entries failed\n", what.c_str(), n, qd + 1);
                return false;
            }
            if (busy)
                busy->reset_busy_time();
            point p = load(h, fn, qd, write, seconds, blocks);
            if (h.delete_io_queues())
                p.ok = false;
            if (busy) {
                null_ctrl::busy b = busy->busy_time();
                p.busy_ns = b.ios ? double(b.ns) / double(b.ios) : 0;
            }
            out[{what, n, write, qd}] = p;
            if (!p.ok) {
                fprintf(stderr, "%s: %s qd %u n %u failed\n", what.c_str(), write ? "write" : "read", qd, n);
                return false;
            }
        }
    }
    return true;
}

// One controller on the SPDK-bdev backend inside an SPDK application with n reactors and IO threads.
struct app {
    spdk_thread *app_thread = nullptr;
    std::thread runner;
    kest_config *cfg = nullptr;
    nvme_ctrl *ctrl = nullptr;
    ibv_pd *pd = nullptr;
    spdk_bdev *bdev = nullptr;
    std::vector<spdk_poller *> pollers;
    std::vector<std::pair<app *, int>> poller_args;
    spdk_poller *admin = nullptr;
    std::atomic<bool> suspend{false};
    bool suspend_sent = false;
    std::string dir;
    uint32_t n = 1;

    void on(spdk_thread *t, const std::function<void()> &fn)
    {
        // The job waits for the send to return: the last one stops the application and frees the thread.
        struct job {
            std::function<void()> fn;
            std::promise<void> p;
            std::atomic<bool> sent{false};
        } j{fn, {}};
        auto f = j.p.get_future();
        spdk_thread_send_msg(
            t,
            [](void *a) {
                auto *jj = static_cast<job *>(a);
                while (!jj->sent.load(std::memory_order_acquire))
                    ;
                jj->fn();
                jj->p.set_value();
            },
            &j);
        j.sent.store(true, std::memory_order_release);
        f.wait();
    }

    int start(const std::string &kind, uint32_t npollers)
    {
        n = npollers;
        std::string conf = dir + "/conf.json";
        FILE *f = fopen(conf.c_str(), "w");
        if (!f)
            return -1;
        fprintf(f, "{ \"ctrl\": { \"rdma_device\": \"kestsim0\", \"offload\": false, \"mdts\": 6, \"nr_io_queues\": 8 },"
                   "  \"backends\": [ { \"type\": \"spdk_bdev\", \"name\": \"b\", \"paths\": [ { \"addr\": \"\" } ] } ] }");
        fclose(f);
        cfg = kest_config_create(conf.c_str());
        if (!cfg)
            return -1;
        kest_config_set_emu_manager(cfg, "kestsim0");
        std::promise<spdk_thread *> up;
        auto upf = up.get_future();
        static std::promise<spdk_thread *> *g_up;
        g_up = &up;
        std::string sock = dir + "/spdk.sock";
        runner = std::thread([this, sock] {
            spdk_app_opts o;
            spdk_app_opts_init(&o, sizeof(o));
            o.name = "spdk_backend_bench";
            char mask[16];
            snprintf(mask, sizeof(mask), "0x%x", ((1u << n) - 1) << g_reactor_cpu);
            o.reactor_mask = mask;
            o.rpc_addr = sock.c_str();
            o.print_level = SPDK_LOG_WARN;
            o.disable_signal_handlers = true;
            if (spdk_app_start(&o, [](void *) { g_up->set_value(spdk_get_thread()); }, nullptr) != 0)
                fprintf(stderr, "SPDK application failed\n");
            spdk_app_fini();
        });
        app_thread = upf.get();
        int rc = 0;
        on(app_thread, [&] {
            if (qorv_kest_pci_manager_init() || spdk_ext_io_init() || spdk_io_mgr_init() ||
                spdk_io_mgr_get_num_threads() != n) {
                rc = -1;
                return;
            }
            pd = rdma_plat_alloc_pd(qorv_kest_get_ibv_context("kestsim0"));
            const uint64_t blocks = 262144; // 128 MiB of 512-byte blocks
            if (kind == "null") {
                rc = bdev_null_create("B0", nullptr, blocks, 512, 0, 0, false, &bdev);
            } else if (kind == "malloc") {
                rc = bdev_malloc_create("B0", nullptr, blocks, 512, &bdev);
            } else {
                spdk_rt_bdev_rdma_opts ro = {};
                ro.name = "B0";
                ro.block_size = 512;
                ro.num_blocks = blocks;
                ro.pd = pd;
                bdev = spdk_rt_bdev_rdma_create(&ro);
                rc = bdev ? 0 : -1;
            }
            if (rc)
                return;
            nvme_ctrl_init_attr attr = {};
            attr.config = cfg;
            attr.num_pgs = n;
            ctrl = nvme_ctrl_init(&attr);
            if (!ctrl) {
                rc = -1;
                return;
            }
            nvme_spdk_ns_params p = {1, "spdk", "B0", nullptr, nullptr, nullptr, nullptr, nullptr};
            pthread_mutex_lock(&nvme_spdk_ctrl_list_lock);
            nvme_spdk_ctrl *c = TAILQ_FIRST(&nvme_spdk_ctrl_list); // the one controller
            pthread_spin_lock(&c->lock);
            rc = nvme_spdk_namespace_attach_locked(c, &p);
            pthread_spin_unlock(&c->lock);
            pthread_mutex_unlock(&nvme_spdk_ctrl_list_lock);
            admin = spdk_poller_register(
                [](void *a) -> int {
                    auto *s = static_cast<app *>(a);
                    nvme_ctrl_progress_admin(s->ctrl);
                    nvme_ctrl_progress_mmio(s->ctrl);
                    if (s->suspend.load() && !s->suspend_sent) {
                        nvme_ctrl_suspend(s->ctrl);
                        s->suspend_sent = true;
                    }
                    return SPDK_POLLER_IDLE;
                },
                this, 100);
        });
        if (rc)
            return rc;
        pollers.resize(n);
        poller_args.reserve(n);
        for (uint32_t g = 0; g < n; g++)
            poller_args.emplace_back(this, (int)g);
        for (uint32_t g = 0; g < n; g++) {
            on(spdk_io_mgr_get_thread((int)g), [this, g] {
                pollers[g] = spdk_poller_register(
                    [](void *a) -> int {
                        auto *arg = static_cast<std::pair<app *, int> *>(a);
                        return nvme_ctrl_progress_io(arg->first->ctrl, arg->second) > 0 ? SPDK_POLLER_BUSY
                                                                                         : SPDK_POLLER_IDLE;
                    },
                    &poller_args[g], 0);
            });
        }
        return 0;
    }

    void stop()
    {
        if (ctrl) {
            suspend.store(true);
            for (int i = 0; i < 10000 && !nvme_ctrl_is_suspended(ctrl); i++)
                usleep(1000);
        }
        for (uint32_t g = 0; g < pollers.size(); g++)
            on(spdk_io_mgr_get_thread((int)g), [this, g] { spdk_poller_unregister(&pollers[g]); });
        on(app_thread, [&] {
            spdk_poller_unregister(&admin);
            if (ctrl) {
                nvme_ctrl_stop(ctrl);
                nvme_ctrl_destroy(ctrl);
            }
        });
        std::atomic<bool> gone{!bdev};
        on(app_thread, [&] {
            if (bdev)
                spdk_bdev_unregister(bdev, [](void *a, int) { static_cast<std::atomic<bool> *>(a)->store(true); }, &gone);
        });
        while (!gone.load())
            usleep(1000);
        on(app_thread, [&] {
            spdk_io_mgr_clear();
            spdk_ext_io_clear();
            if (pd)
                rdma_plat_dealloc_pd(pd);
            qorv_kest_pci_manager_clear();
            spdk_app_stop(0);
        });
        runner.join();
        kest_config_destroy(cfg);
    }
};

// A host on PF 0, enabled, given to body, then shut down; false when it cannot be had or body fails.
bool with_host(const std::function<bool(nvme_host &, function &)> &body)
{
    auto fn = e2e::open_host_fn();
    if (!fn)
        return false;
    nvme_host h(*fn);
    if (h.enable() != 0)
        return false;
    bool ok = body(h, *fn);
    h.shutdown();
    h.disable();
    return ok;
}

bool run_backend(const std::string &kind, uint32_t n, const std::vector<uint32_t> &qds, double seconds,
                 std::map<key, point> &out)
{
    e2e::temp_dir dir("bench-spdk");
    setenv("KEST_SIM_DIR", dir.path().c_str(), 1);
    app a;
    a.dir = dir.path();
    if (a.start(kind, n) != 0) {
        fprintf(stderr, "%s: start failed\n", kind.c_str());
        a.stop();
        return false;
    }
    bool ok = with_host([&](nvme_host &h, function &fn) {
        uint64_t blocks = wait_ns1(h, fn);
        return blocks && prefill(h, fn, blocks) && sweep(h, fn, kind, n, qds, seconds, blocks, out);
    });
    a.stop();
    return ok;
}

// The bare adapter with n pollers on the reactors' CPUs; data: each IO also moves its 4 KiB between a random
// block of a 128 MiB area and the host buffer through the function's key (kind "adapter+data").
bool run_adapter(uint32_t n, bool data, const std::vector<uint32_t> &qds, double seconds, std::map<key, point> &out)
{
    e2e::temp_dir dir("bench-null");
    setenv("KEST_SIM_DIR", dir.path().c_str(), 1);
    null_ctrl c;
    std::vector<int> cpus;
    for (uint32_t i = 0; i < n; i++)
        cpus.push_back(g_reactor_cpu + int(i));
    if (c.start("kestsim0", 0, n, cpus, data ? 128 : 0) != 0)
        return false;
    bool ok = with_host([&](nvme_host &h, function &fn) {
        return sweep(h, fn, data ? "adapter+data" : "adapter", n, qds, seconds, 262144, out, &c);
    });
    c.stop();
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = 1.0;
    int repeats = 3;
    std::vector<uint32_t> qds = {1, 32, 128}, scale = {1, 2, 4};
    std::string only;
    bool cpu_given = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = atof(argv[++i]);
        } else if (a == "--repeats" && i + 1 < argc) {
            repeats = atoi(argv[++i]);
        } else if (a == "--only" && i + 1 < argc) {
            only = argv[++i]; // "KIND:N": one backend run, no baseline (for profiling)
        } else if (a == "--cpu" && i + 1 < argc) {
            g_reactor_cpu = atoi(argv[++i]);
            cpu_given = true;
        } else if (a == "--qd" && i + 1 < argc) {
            qds = {(uint32_t)atoi(argv[++i])};
        } else if (a == "--quick") {
            qds = {1, 32};
            scale = {1, 2};
        } else {
            fprintf(stderr, "usage: %s [--seconds S] [--repeats R] [--cpu FIRST] [--quick] [--qd N] [--only KIND:N]\n",
                    argv[0]);
            return 1;
        }
    }
    if (seconds <= 0)
        seconds = 1.0;
    if (repeats < 1)
        repeats = 1;
    setenv("NVME_KEST_LOGFILE_PATH", "stderr", 0);
    setenv("NVME_KEST_LOG_LEVEL", "ERR", 0);
    if (nvme_init_logger() != 0)
        return 1;
    setenv("SPDK_RT_BUSY_POLL", "1", 1);
    // Reactors (and the bare adapter's pollers) on 4 CPUs from --cpu (default: the 8th from the end), host
    // threads on the 4 after them, away from CPU 0 and 1 where other SPDK programs put their reactors.
    int ncpu = (int)sysconf(_SC_NPROCESSORS_ONLN);
    if (!cpu_given)
        g_reactor_cpu = ncpu >= 10 ? ncpu - 8 : 0;
    for (int c = g_reactor_cpu + 4; c < g_reactor_cpu + 8 && c < ncpu; c++)
        g_host_cpus.push_back(c);
    printf("reactors from CPU %d, host threads on CPUs %d-%d; %d repeats of %.2f s points, runs interleaved\n",
           g_reactor_cpu, g_reactor_cpu + 4, g_reactor_cpu + 7, repeats, seconds);

    if (!only.empty()) {
        std::map<key, point> res;
        size_t colon = only.find(':');
        std::string kind = only.substr(0, colon);
        uint32_t n = colon == std::string::npos ? 1 : (uint32_t)atoi(only.c_str() + colon + 1);
        if (kind == "adapter" || kind == "adapter+data")
            run_adapter(n, kind != "adapter", qds, seconds, res);
        else
            run_backend(kind, n, qds, seconds, res);
        for (auto &[k, p] : res)
            printf("%s n=%u %s qd %u: %.0f IOPS%s\n", std::get<0>(k).c_str(), std::get<1>(k),
                   std::get<2>(k) ? "write" : "read", std::get<3>(k), p.iops, p.ok ? "" : " (failed)");
        nvme_close_logger();
        return 0;
    }

    // Repeat r of every point. The zero-copy runs sit right after the bare adapter that moves the same data.
    std::vector<std::map<key, point>> res(repeats);
    for (int r = 0; r < repeats; r++) {
        for (uint32_t n : scale)
            if (!run_adapter(n, false, qds, seconds, res[r]))
                fprintf(stderr, "adapter baseline with %u pollers incomplete\n", n);
        for (const char *kind : {"null", "malloc"})
            if (!run_backend(kind, 1, qds, seconds, res[r]))
                fprintf(stderr, "%s incomplete\n", kind);
        for (uint32_t n : scale) {
            if (!run_adapter(n, true, {32}, seconds, res[r]))
                fprintf(stderr, "adapter with data, %u pollers, incomplete\n", n);
            if (!run_backend("rdma", n, qds, seconds, res[r]))
                fprintf(stderr, "rdma with %u pollers incomplete\n", n);
        }
    }

    using bench_stats::summarize;
    using bench_stats::text;
    auto values = [&](const key &k, auto field) { return bench_stats::over_repeats(res, k, field); };
    auto iops = [](const point &p) { return p.iops; };
    printf("\nIOPS: median [range, repeats]; us/IO = n / IOPS (per poller); busy = the bare adapter's poller busy "
           "time per IO\n");
    printf("%-7s %2s %-5s %4s | %-34s %7s | %-34s %7s | %9s %9s %9s\n", "bdev", "n", "rw", "qd", "IOPS", "p50 us",
           "bare adapter IOPS", "busy ns", "us/IO sys", "adapter", "system's");
    for (const char *kind : {"null", "rdma", "malloc"}) {
        for (uint32_t n : scale) {
            for (bool write : {false, true}) {
                for (uint32_t qd : qds) {
                    bench_stats::summary s = summarize(values({kind, n, write, qd}, iops));
                    if (!s.n)
                        continue;
                    key bk{"adapter", n, write, qd};
                    bench_stats::summary b = summarize(values(bk, iops));
                    bench_stats::summary busy = summarize(values(bk, [](const point &p) { return p.busy_ns; }));
                    bench_stats::summary p50 = summarize(values({kind, n, write, qd}, [](const point &p) { return p.p50_us; }));
                    double sc = 1e6 * n / s.median, bc = b.n ? 1e6 * n / b.median : 0;
                    printf("%-7s %2u %-5s %4u | %-34s %7.1f | %-34s %7.0f | %9.3f %9.3f %9.3f\n", kind, n,
                           write ? "write" : "read", qd, text(s).c_str(), p50.median, text(b).c_str(), busy.median, sc,
                           bc, bc ? sc - bc : 0.0);
                }
            }
        }
    }

    // The system's own cost: each repeat's zero-copy figure less the bare adapter moving the same data, run just
    // before it. A negative cost means the pair measured the machine, not the system.
    printf("\nzero-copy (rdma), QD32: the system's own cost per IO and poller = us/IO of the system - us/IO of the "
           "bare adapter moving the same data, per repeat (goal <= 0.300 us at one poller)\n");
    for (uint32_t n : scale) {
        for (bool write : {false, true}) {
            std::vector<double> cost;
            for (auto &m : res) {
                auto s = m.find({"rdma", n, write, 32});
                auto b = m.find({"adapter+data", n, write, 32});
                if (s != m.end() && b != m.end() && s->second.ok && b->second.ok)
                    cost.push_back(1e6 * n / s->second.iops - 1e6 * n / b->second.iops);
            }
            bench_stats::summary c = summarize(cost);
            bench_stats::summary b = summarize(values({"adapter+data", n, write, 32}, iops));
            bench_stats::summary busy = summarize(values({"adapter+data", n, write, 32}, [](const point &p) { return p.busy_ns; }));
            if (!c.n)
                continue;
            printf("  n=%u %-5s: adapter with data %s IOPS (busy %.0f ns/IO); system's own %s us/IO%s\n", n,
                   write ? "write" : "read", text(b).c_str(), busy.median, text(c, "%.3f").c_str(),
                   c.lo < 0 ? "  FAILED MEASUREMENT (a repeat's cost is negative)" : "");
        }
    }
    printf("\nzero-copy (rdma) scaling: median over repeats of IOPS with n pollers / IOPS with 1 in the same repeat "
           "(goal 0.9 x n; a repeat above n is a failed measurement)\n");
    for (const char *kind : {"rdma", "adapter"}) {
        for (bool write : {false, true}) {
            for (uint32_t qd : qds) {
                printf("  %-7s %-5s qd %3u:", kind, write ? "write" : "read", qd);
                for (uint32_t n : scale) {
                    std::vector<double> f;
                    for (auto &m : res) {
                        auto one = m.find({kind, 1, write, qd});
                        auto s = m.find({kind, n, write, qd});
                        if (one != m.end() && s != m.end() && one->second.ok && s->second.ok)
                            f.push_back(s->second.iops / one->second.iops);
                    }
                    bench_stats::summary x = summarize(f);
                    if (!x.n)
                        printf("  n=%u -", n);
                    else if (x.hi > n)
                        printf("  n=%u %s FAILED MEASUREMENT (a repeat scales above n)", n, text(x, "%.2f").c_str());
                    else
                        printf("  n=%u %s", n, text(x, "%.2f").c_str());
                }
                printf("\n");
            }
        }
    }
    nvme_close_logger();
    return 0;
}
