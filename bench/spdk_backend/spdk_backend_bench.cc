// SPDK-bdev backend benchmark: host 4 KiB random reads and writes through the simulated adapter into a
// controller served by the SPDK-bdev backend, inside an SPDK application of the runtime (reactors busy
// polling, one IO thread per poller), on a null bdev, on the RDMA-domain bdev (zero-copy) and on a malloc bdev
// (bounce); beside a controller on the bare adapter library that completes at once (the adapter's own cost).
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

uint64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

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
            std::function<void(uint32_t)> issue = [&](uint32_t k) {
                nvme_sqe c{};
                c.opc = write ? nvme_cmd_write : nvme_cmd_read;
                c.nsid = 1;
                uint64_t lba = (rng() % (blocks / 8)) * 8;
                c.cdw10 = uint32_t(lba);
                c.cdw11 = uint32_t(lba >> 32);
                c.cdw12 = 7;
                std::vector<host_buf> extra;
                h.map_data(c, bufs[i][k], 4096, {data_shape::prp}, extra);
                uint64_t s = now_ns();
                h.submit(qid, c, [&, k, s](const nvme_cqe &e) {
                    uint64_t t = now_ns();
                    lat[i].push_back(uint32_t(std::min<uint64_t>(t - s, UINT32_MAX)));
                    done[i]++;
                    errs[i] += e.sf() != 0;
                    if (t < end)
                        issue(k);
                });
            };
            for (uint32_t k = 0; k < qd; k++)
                issue(k);
            uint64_t hard = end + 5000000000ull;
            while (h.outstanding(qid) && now_ns() < hard)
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
           double seconds, uint64_t blocks, std::map<key, point> &out)
{
    for (bool write : {false, true}) {
        for (uint32_t qd : qds) {
            // A controller reset between points zeroes the doorbells the old queues left behind.
            if (h.enable() || (what != "adapter" && !wait_ns1(h, fn))) {
                fprintf(stderr, "%s: enable failed\n", what.c_str());
                return false;
            }
            if (h.create_io_queues(uint16_t(n), uint16_t(qd + 1), false) || h.io_queue_count() != n) {
                fprintf(stderr, "%s: %u queues of %u entries failed\n", what.c_str(), n, qd + 1);
                return false;
            }
            point p = load(h, fn, qd, write, seconds, blocks);
            if (h.delete_io_queues())
                p.ok = false;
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

// The adapter's own work of moving one zero-copy IO's data: the RDMA bdev's DMA queue traffic (4 KiB between a
// random block range of the bdev's memory and a host buffer, through the function's cross-function key, qd in
// flight) without the controller, on IO thread 0 while the host is idle. The bare-adapter baseline moves no
// data, so this is taken off the system's share. us per IO, or 0.
double dma_move_us(app &a, function &fn, bool to_host, uint32_t qd)
{
    std::vector<host_buf> hb(qd);
    for (auto &b : hb)
        if (fn.alloc(4096, 4096, b))
            return 0;
    double us = 0;
    a.on(spdk_io_mgr_get_thread(0), [&] {
        pthread_mutex_lock(&nvme_spdk_ctrl_list_lock);
        nvme_spdk_ctrl *c = TAILQ_FIRST(&nvme_spdk_ctrl_list); // the one controller
        zcopy_key *k = c ? nvme_emu_create_zcopy_key(c->ep->driver->emu) : nullptr;
        pthread_mutex_unlock(&nvme_spdk_ctrl_list_lock);
        dma_queue_params p = {};
        p.tx_qsize = 1024;
        p.tx_elem_size = 16;
        p.rx_qsize = 8;
        p.rx_elem_size = 64;
        p.rx_cb = [](kest_dma_q *, void *, uint32_t) {};
        kest_dma_q *q = k && k->update(k, a.pd) ? kest_dma_q_create(a.pd, &p) : nullptr;
        auto *disk = static_cast<uint8_t *>(spdk_rt_bdev_rdma_data(a.bdev));
        const uint64_t blocks = spdk_bdev_get_num_blocks(a.bdev);
        ibv_mr *mr = q ? kest_reg_mr(a.pd, disk, blocks * 512) : nullptr;
        std::mt19937_64 rng(7);
        struct slot {
            kest_dma_comp comp;
            bool done;
        };
        std::vector<slot> slots(qd);
        auto post = [&](uint32_t i) {
            slots[i].comp.func = [](kest_dma_comp *cp, int) { reinterpret_cast<slot *>(cp)->done = true; };
            slots[i].comp.count = 1;
            slots[i].done = false;
            uint8_t *l = disk + (rng() % (blocks / 8)) * 4096;
            return to_host ? kest_dma_q_write(q, l, 4096, mr->lkey, hb[i].haddr, k->id, &slots[i].comp)
                           : kest_dma_q_read(q, l, 4096, mr->lkey, hb[i].haddr, k->id, &slots[i].comp);
        };
        const uint64_t ios = 200000;
        uint64_t posted = 0, done = 0;
        bool ok = mr != nullptr;
        uint64_t t = now_ns();
        for (uint32_t i = 0; ok && i < qd; i++, posted++)
            ok = post(i) >= 0;
        while (ok && done < posted) {
            kest_dma_q_progress(q);
            for (uint32_t i = 0; ok && i < qd; i++) {
                if (slots[i].done && slots[i].comp.count == 0) {
                    slots[i].done = false;
                    done++;
                    if (posted < ios) {
                        ok = post(i) >= 0;
                        posted++;
                    }
                }
            }
        }
        if (ok)
            us = double(now_ns() - t) / 1e3 / double(done);
        if (mr)
            kest_dereg_mr(mr);
        if (q)
            kest_dma_q_destroy(q);
        if (k)
            k->destroy(k);
    });
    for (auto &b : hb)
        fn.free(b);
    return us;
}

std::map<bool, double> g_dma_us; // by direction (write = host write), on one poller at QD32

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
        bool ok = blocks && prefill(h, fn, blocks) && sweep(h, fn, kind, n, qds, seconds, blocks, out);
        if (ok && kind == "rdma" && n == 1)
            for (bool write : {false, true})
                g_dma_us[write] = dma_move_us(a, fn, !write, 32);
        return ok;
    });
    a.stop();
    return ok;
}

bool run_adapter(uint32_t n, const std::vector<uint32_t> &qds, double seconds, std::map<key, point> &out)
{
    e2e::temp_dir dir("bench-null");
    setenv("KEST_SIM_DIR", dir.path().c_str(), 1);
    null_ctrl c;
    if (c.start("kestsim0", 0, n) != 0)
        return false;
    bool ok = with_host(
        [&](nvme_host &h, function &fn) { return sweep(h, fn, "adapter", n, qds, seconds, 1u << 20, out); });
    c.stop();
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = 0.5;
    std::vector<uint32_t> qds = {1, 32, 128}, scale = {1, 2, 4};
    std::string only;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = atof(argv[++i]);
        } else if (a == "--only" && i + 1 < argc) {
            only = argv[++i]; // "KIND:N": one backend run, no baseline (for profiling)
        } else if (a == "--cpu" && i + 1 < argc) {
            g_reactor_cpu = atoi(argv[++i]);
        } else if (a == "--qd" && i + 1 < argc) {
            qds = {(uint32_t)atoi(argv[++i])};
        } else if (a == "--quick") {
            qds = {1, 32};
            scale = {1, 2};
        } else {
            fprintf(stderr, "usage: %s [--seconds S] [--cpu FIRST] [--quick] [--qd N] [--only KIND:N]\n", argv[0]);
            return 1;
        }
    }
    setenv("NVME_KEST_LOGFILE_PATH", "stderr", 0);
    setenv("NVME_KEST_LOG_LEVEL", "ERR", 0);
    if (nvme_init_logger() != 0)
        return 1;
    // Reactors take cores 0..n-1 (busy polling); host threads go to the last CPUs.
    setenv("SPDK_RT_BUSY_POLL", "1", 1);
    // Reactors on 4 CPUs from --cpu (default: the 8th from the end), host threads on the 4 after them, away
    // from CPU 0 and 1 where other SPDK programs put their reactors.
    int ncpu = (int)sysconf(_SC_NPROCESSORS_ONLN);
    bool cpu_given = false;
    for (int i = 1; i < argc; i++)
        cpu_given = cpu_given || std::string(argv[i]) == "--cpu";
    if (!cpu_given)
        g_reactor_cpu = ncpu >= 10 ? ncpu - 8 : 0;
    for (int c = g_reactor_cpu + 4; c < g_reactor_cpu + 8 && c < ncpu; c++)
        g_host_cpus.push_back(c);
    printf("reactors from CPU %d, host threads on CPUs %d-%d\n", g_reactor_cpu, g_reactor_cpu + 4, g_reactor_cpu + 7);

    std::map<key, point> res;
    if (!only.empty()) {
        size_t colon = only.find(':');
        std::string kind = only.substr(0, colon);
        uint32_t n = colon == std::string::npos ? 1 : (uint32_t)atoi(only.c_str() + colon + 1);
        scale = {n};
        run_backend(kind, n, qds, seconds, res);
        for (auto &[k, p] : res)
            printf("%s n=%u %s qd %u: %.0f IOPS\n", std::get<0>(k).c_str(), std::get<1>(k),
                   std::get<2>(k) ? "write" : "read", std::get<3>(k), p.iops);
        for (auto &[write, us] : g_dma_us)
            printf("adapter's data move, %s QD32: %.3f us/IO\n", write ? "write" : "read", us);
        nvme_close_logger();
        return 0;
    }
    for (uint32_t n : scale)
        if (!run_adapter(n, qds, seconds, res))
            fprintf(stderr, "adapter baseline with %u pollers incomplete\n", n);
    for (const char *kind : {"null", "rdma", "malloc"})
        if (!run_backend(kind, 1, qds, seconds, res))
            fprintf(stderr, "%s incomplete\n", kind);
    for (uint32_t n : scale)
        if (n > 1 && !run_backend("rdma", n, qds, seconds, res))
            fprintf(stderr, "rdma with %u pollers incomplete\n", n);

    printf("\n%-7s %2s %-5s %4s | %10s %8s | %10s | %9s %9s %9s\n", "bdev", "n", "rw", "qd", "IOPS", "p50 us",
           "adapter", "us/IO sys", "adapter", "system's");
    for (const char *kind : {"null", "rdma", "malloc"}) {
        for (uint32_t n : scale) {
            for (bool write : {false, true}) {
                for (uint32_t qd : qds) {
                    auto s = res.find({kind, n, write, qd});
                    auto b = res.find({"adapter", n, write, qd});
                    if (s == res.end() || !s->second.ok)
                        continue;
                    double sc = 1e6 * n / s->second.iops;
                    double bc = b != res.end() && b->second.ok ? 1e6 * n / b->second.iops : 0;
                    printf("%-7s %2u %-5s %4u | %10.0f %8.1f | %10.0f | %9.3f %9.3f %9.3f\n", kind, n,
                           write ? "write" : "read", qd, s->second.iops, s->second.p50_us,
                           b != res.end() ? b->second.iops : 0.0, sc, bc, bc ? sc - bc : 0.0);
                }
            }
        }
    }
    printf("\nzero-copy (rdma) scaling, IOPS with n pollers / IOPS with 1 (goal 0.9 x n):\n");
    for (bool write : {false, true}) {
        for (uint32_t qd : qds) {
            auto one = res.find({"rdma", 1, write, qd});
            if (one == res.end() || !one->second.ok)
                continue;
            printf("  %-5s qd %3u:", write ? "write" : "read", qd);
            for (uint32_t n : scale) {
                auto s = res.find({"rdma", n, write, qd});
                if (s != res.end() && s->second.ok)
                    printf("  n=%u %.2f (goal %.1f)", n, s->second.iops / one->second.iops, 0.9 * n);
            }
            printf("\n");
        }
    }
    for (bool write : {false, true}) {
        auto s = res.find({"rdma", 1, write, 32});
        auto b = res.find({"adapter", 1, write, 32});
        if (s != res.end() && b != res.end() && s->second.ok && b->second.ok) {
            double extra = 1e6 / s->second.iops - 1e6 / b->second.iops;
            double move = g_dma_us.count(write) ? g_dma_us[write] : 0;
            printf("zero-copy %s QD32, one poller: %.3f us/IO beyond the adapter, of which the adapter's data "
                   "move %.3f: the system's own %.3f (goal <= 0.300)\n",
                   write ? "write" : "read", extra, move, extra - move);
        }
    }
    nvme_close_logger();
    return 0;
}
