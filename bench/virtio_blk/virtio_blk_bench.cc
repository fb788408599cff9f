// virtio-blk cost per request: host 4 KiB requests at queue depth 1, 32 and 128 through the virtio-blk
// controller on a null bdev, by zero-copy, by pool buffers and by the default bounce path (no pool, a bdev
// without zero-copy: a DMA buffer per request from the runtime), beside the library alone with a backend that
// completes at once. Everything runs on one thread (host driver, library, SPDK threads), so the difference of
// the two is the system's own cost per request. Heap allocations are counted over the measured spans.
//   virtio_blk_bench [--seconds S] [--quick]
#include <linux/virtio_blk.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <rdma_plat.h>

#include "bench/common/alloc_count.h"
#include "bench/common/stats.h"

#include "device/pci_mgr.h"
#include "foundation/io_threads.h"
#include "foundation/logger.h"
#include "foundation/memp.h"
#include "platform/kest/host/virtio_host.h"
#include "platform/kest/lib/kestsim.h"
#include "platform/spdk/bdev/bdev_modules.h"
#include "spdk/env.h"
#include "spdk/thread.h"
#include "spdk_ext_io/spdk_ext_io.h"
#include "spdk_rt/bdev_test.h"
#include "spdk_rt/test.h"
#include "tests/virtio/vblk_env.h"
#include "virtio/virtio_blk_ctrl.h"

namespace {

constexpr uint32_t IO_SIZE = 4096;
constexpr uint64_t BLOCKS = 16384; // 8 MiB of 512-byte blocks

double now_s()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec * 1e-9;
}

enum class mode { zcopy, pool, bounce };
const char *mode_name(mode m) { return m == mode::zcopy ? "zero-copy" : m == mode::pool ? "pool" : "bounce"; }

// What a system may add to the library per request at QD32, on every path.
constexpr double SYSTEM_GOAL_NS = 300;
constexpr int RUNS = 5;

// ---------------------------------------------------------------------------------------------------------
// The library alone: a backend that completes every request inside the call and moves no data.

struct null_backend {
    mode m;
    ibv_mr *mr = nullptr;
    std::vector<void *> free_bufs;
    uint8_t serial[20] = {};
};

int nb_rw_v(void *, iovec *, uint32_t, uint64_t, uint64_t, kest_virtio_blk_comp *comp, int)
{
    comp->cb(0, comp->arg);
    return 0;
}
int nb_rw(void *, void *, uint64_t, uint64_t, kest_virtio_blk_comp *comp, int)
{
    comp->cb(0, comp->arg);
    return 0;
}
int nb_flush(void *, uint64_t, uint64_t, kest_virtio_blk_comp *comp, int)
{
    comp->cb(0, comp->arg);
    return 0;
}
int nb_range(void *, const kest_virtio_blk_range *, kest_virtio_blk_comp *comp)
{
    comp->cb(1, comp->arg);
    return 0;
}
// The library alone takes its bounce buffers from a free list, the cheapest a backend can be.
std::vector<void *> g_nb_bufs;
void *nb_malloc(size_t size)
{
    if (size <= IO_SIZE && !g_nb_bufs.empty()) {
        void *p = g_nb_bufs.back();
        g_nb_bufs.pop_back();
        return p;
    }
    return aligned_alloc(4096, std::max<size_t>(IO_SIZE, (size + 4095) & ~size_t(4095)));
}
void nb_free(void *p)
{
    if (g_nb_bufs.size() < g_nb_bufs.capacity())
        g_nb_bufs.push_back(p);
    else
        free(p);
}
uint64_t nb_blocks(void *) { return BLOCKS; }
uint32_t nb_bs(void *) { return 512; }
const char *nb_name(void *ctx) { return reinterpret_cast<const char *>(static_cast<null_backend *>(ctx)->serial); }
bool nb_zcopy(void *ctx) { return static_cast<null_backend *>(ctx)->m == mode::zcopy; }
bool nb_validate(void *, iovec *, uint32_t, uint64_t, uint64_t) { return true; }
int nb_pool_malloc(size_t, kest_virtio_blk_pool_req *req)
{
    auto *b = static_cast<null_backend *>(req->ctx);
    if (b->free_bufs.empty())
        return -1;
    void *buf = b->free_bufs.back();
    b->free_bufs.pop_back();
    req->ready(buf, b->mr, req->arg);
    return 0;
}
void nb_pool_cancel(kest_virtio_blk_pool_req *) {}
void nb_pool_free(kest_virtio_blk_pool_req *req, void *buf) { static_cast<null_backend *>(req->ctx)->free_bufs.push_back(buf); }
bool nb_pool_enabled(void *ctx) { return static_cast<null_backend *>(ctx)->m == mode::pool; }

const kest_virtio_blk_dev_ops null_ops = {nb_rw_v, nb_rw_v, nb_rw, nb_rw, nb_flush, nb_range, nb_range,
                                          nb_malloc, nb_free, nb_blocks, nb_bs, nb_name, nb_zcopy, nb_validate,
                                          nb_pool_malloc, nb_pool_cancel, nb_pool_free, nb_pool_enabled};

// ---------------------------------------------------------------------------------------------------------

// A zero-copy bdev that moves nothing: the translation runs and the key is checked, no data is copied.
struct rdma_null {
    vtest::rdma_side side;
    static inline uint64_t moves = 0;
    static int move(void *ctx, bool, uint32_t rkey, uint64_t haddr, void *, size_t len)
    {
        moves++;
        return kestsim_resolve(rkey, static_cast<rdma_null *>(ctx)->side.pd, haddr, len) ? 0 : -1;
    }
};

// One thread plays every part: the host keeps qd requests in flight on queue 0, and each pass polls the
// service (pump) and reaps the host's used ring.
uint64_t g_requests = 0, g_ctrl_requests = 0;
// Heap allocations and requests over the measured spans, through the controller and of the library alone: the
// host driver allocates per request on both sides, so the system's own allocations are the difference.
struct span_allocs {
    uint64_t allocs = 0, requests = 0;
    double per_request() const { return requests ? (double)allocs / (double)requests : 0.0; }
};
span_allocs *g_count_allocs = nullptr;
span_allocs g_ctrl_allocs, g_lib_allocs;

uint64_t pool_allocs(memp *pool)
{
    uint64_t n = 0;
    for (int t = -1; t < 1; t++)
        n += memp_get_counters(pool, t)->alloc.load();
    return n;
}

template <typename Pump> double run_host(kesthost::vblk_host &h, kesthost::function &fn, uint32_t qd, bool write,
                                         double seconds, Pump &&pump)
{
    std::vector<kesthost::host_buf> bufs(qd);
    for (auto &b : bufs)
        fn.alloc(IO_SIZE, 4096, b);
    uint64_t done = 0, errors = 0;
    uint32_t inflight = 0, next = 0;
    uint64_t lba = 0;
    auto submit = [&](uint32_t i) {
        lba = (lba * 6364136223846793005ull + 1442695040888963407ull);
        uint64_t sector = (lba >> 20) % (BLOCKS - 8) & ~7ull;
        int rc = h.submit_rw(0, write, sector, bufs[i], IO_SIZE, [&, i](uint8_t st) {
            inflight--;
            done++;
            errors += st != VIRTIO_BLK_S_OK;
            next = i;
        });
        if (rc == 0)
            inflight++;
        return rc == 0;
    };
    for (uint32_t i = 0; i < qd; i++)
        submit(i);
    // Warm-up, then the measured span.
    double t0 = now_s(), start = 0;
    uint64_t start_done = 0;
    // Allocations are counted inside the service's passes only: the host driver allocates per request itself.
    bool counting = false;
    for (;;) {
        bench_alloc::counting.store(counting, std::memory_order_relaxed);
        pump();
        bench_alloc::counting.store(false, std::memory_order_relaxed);
        h.poll(0);
        while (inflight < qd && submit(next)) {
        }
        double t = now_s();
        if (start == 0 && t - t0 > seconds * 0.2) {
            start = t;
            start_done = done;
            if (g_count_allocs) {
                bench_alloc::allocations.store(0);
                counting = true;
            }
        }
        if (start != 0 && t - start >= seconds)
            break;
    }
    double span = now_s() - start;
    uint64_t n = done - start_done;
    if (g_count_allocs) {
        g_count_allocs->allocs += bench_alloc::allocations.load();
        g_count_allocs->requests += n;
    }
    g_requests += done;
    while (inflight > 0) {
        pump();
        h.poll(0);
    }
    for (auto &b : bufs)
        fn.free(b);
    if (errors)
        fprintf(stderr, "  %lu requests failed\n", (unsigned long)errors);
    return n ? span * 1e9 / (double)n : 0;
}

// Runs a host register step (open, close) while another thread runs the device's register poll: the host waits
// for the device's answer, which only that poll gives.
template <typename Step, typename Poll> int with_register_poll(Step &&step, Poll &&poll)
{
    std::atomic<bool> stop{false};
    std::thread t([&] {
        while (!stop)
            poll();
    });
    int rc = step();
    stop = true;
    t.join();
    return rc;
}

double library_alone(mode m, uint32_t qd, bool write, double seconds)
{
    kest_context *kctx = qorv_kest_get_kest_context("kestsim0");
    ibv_pd *pd = rdma_plat_alloc_pd(kctx->ibv_ctx);
    null_backend be{m};
    std::vector<uint8_t> mem(256 * 4096);
    if (m == mode::pool) {
        be.mr = rdma_plat_reg_mr(pd, mem.data(), mem.size(), 7);
        for (size_t i = 0; i < 256; i++)
            be.free_bufs.push_back(mem.data() + i * 4096);
    }
    kest_virtio_blk_ctrl_attr a = {};
    a.type = kest_pci_type::virtio_blk_pf;
    a.pf_index = 1;
    a.vf_index = -1;
    a.pd = pd;
    a.num_threads = 1;
    virtio_blk_regs_params p = {BLOCKS, 512, 65536, 8, 1, 256, 0};
    virtio_blk_regs_set(&p, &a.regs);
    kest_virtio_blk_ctrl *c = kest_virtio_blk_ctrl_open(kctx, &a, &null_ops, &be);
    auto fn = kesthost::function::open("kestsim0/pf1", kesthost::kind::virtio_blk);
    double ns = 0;
    if (c && fn) {
        kest_cross_mkey *key = m == mode::zcopy ? kest_create_cross_mkey(pd, c->dev) : nullptr;
        kesthost::vblk_host h(*fn);
        auto reg_poll = [&] { kest_virtio_blk_ctrl_progress(c); };
        if (with_register_poll([&] { return h.open(1, 256, false); }, reg_poll) == 0) {
            uint64_t k = 0;
            g_count_allocs = &g_lib_allocs;
            ns = run_host(h, *fn, qd, write, seconds, [&] {
                if ((++k & 1023) == 0)
                    kest_virtio_blk_ctrl_progress(c);
                kest_virtio_blk_ctrl_io_progress_thread(c, 0);
            });
            g_count_allocs = nullptr;
            with_register_poll([&] { return h.close(); }, reg_poll);
            for (int i = 0; i < 100; i++)
                kest_virtio_blk_ctrl_progress(c);
        }
        if (key)
            kest_destroy_cross_mkey(key);
    }
    fn.reset();
    if (c)
        kest_virtio_blk_ctrl_close(c);
    if (be.mr)
        rdma_plat_dereg_mr(be.mr);
    rdma_plat_dealloc_pd(pd);
    return ns;
}

struct service {
    spdk_thread *app = nullptr, *io = nullptr;
    memp *pool = nullptr;
    void *pool_buf = nullptr;

    void poll_all()
    {
        for (spdk_thread *t : {app, io}) {
            spdk_set_thread(t);
            spdk_thread_poll(t, 0, 0);
        }
    }
};

int io_poll(void *ctrl)
{
    virtio_blk_ctrl_progress_io(static_cast<virtio_blk_ctrl *>(ctrl), 0);
    return SPDK_POLLER_BUSY;
}

double through_controller(service &svc, mode m, uint32_t qd, bool write, double seconds)
{
    spdk_set_thread(svc.app);
    rdma_null rn;
    spdk_bdev *bdev = nullptr;
    const char *name = m == mode::zcopy ? "ZcNull0" : "Null0";
    if (m == mode::zcopy) {
        spdk_rt_test_bdev_opts o = {};
        o.name = name;
        o.block_size = 512;
        o.num_blocks = BLOCKS;
        if (rn.side.fill(o, rdma_null::move, &rn))
            bdev = spdk_rt_test_bdev_create(&o);
    } else {
        bdev_null_create(name, nullptr, BLOCKS, 512, 0, 0, false, &bdev);
    }
    if (!bdev) {
        fprintf(stderr, "no bdev for %s\n", mode_name(m));
        return 0;
    }
    virtio_blk_ctrl_init_attr a = {};
    a.emu_manager = "kestsim0";
    a.pf_index = 0;
    a.vf_index = -1;
    a.bdev_type = "spdk";
    a.bdev_name = name;
    a.num_threads = 1;
    a.num_queues = 1;
    a.queue_depth = 256;
    a.size_max = 65536;
    a.seg_max = 8;
    a.use_mem_pool = m == mode::pool;
    a.pool = svc.pool;
    virtio_blk_ctrl *ctrl = virtio_blk_ctrl_init(&a);
    double ns = 0;
    if (!ctrl) {
        fprintf(stderr, "controller init failed\n");
    } else {
        spdk_set_thread(svc.io);
        spdk_poller *p = spdk_poller_register(io_poll, ctrl, 0);
        auto fn = kesthost::function::open("kestsim0/pf0", kesthost::kind::virtio_blk);
        kesthost::vblk_host h(*fn);
        spdk_set_thread(nullptr);
        auto reg_poll = [&] {
            spdk_set_thread(svc.app);
            virtio_blk_ctrl_progress(ctrl);
            spdk_set_thread(nullptr);
        };
        if (with_register_poll([&] { return h.open(1, 256, false); }, reg_poll) == 0) {
            uint64_t k = 0, before = g_requests;
            g_count_allocs = &g_ctrl_allocs;
            ns = run_host(h, *fn, qd, write, seconds, [&] {
                if ((++k & 1023) == 0) {
                    spdk_set_thread(svc.app);
                    virtio_blk_ctrl_progress(ctrl);
                }
                spdk_set_thread(svc.io);
                spdk_thread_poll(svc.io, 0, 0);
            });
            g_count_allocs = nullptr;
            g_ctrl_requests += g_requests - before;
            with_register_poll([&] { return h.close(); }, reg_poll);
            for (int i = 0; i < 100; i++) {
                spdk_set_thread(svc.app);
                virtio_blk_ctrl_progress(ctrl);
                svc.poll_all();
            }
        }
        fn.reset();
        spdk_set_thread(svc.io);
        spdk_poller_unregister(&p);
        spdk_set_thread(svc.app);
        bool freed = false;
        virtio_blk_ctrl_destroy(ctrl, [](void *f) { *static_cast<bool *>(f) = true; }, &freed);
        for (int i = 0; i < 1000 && !freed; i++)
            svc.poll_all();
    }
    spdk_set_thread(svc.app);
    spdk_bdev_unregister(bdev, nullptr, nullptr);
    for (int i = 0; i < 100; i++)
        svc.poll_all();
    spdk_set_thread(svc.app);
    rn.side.release();
    return ns;
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = 1.0;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--quick"))
            seconds = 0.2;
        else if (!strcmp(argv[i], "--seconds") && i + 1 < argc)
            seconds = atof(argv[++i]);
        else {
            fprintf(stderr, "usage: %s [--seconds S] [--quick]\n", argv[0]);
            return 1;
        }
    }
    setenv("NVME_KEST_LOGFILE_PATH", "stderr", 0);
    setenv("NVME_KEST_LOG_LEVEL", "ERR", 0);
    char dir[] = "/dev/shm/vblk-bench-XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    setenv("KEST_SIM_DIR", dir, 1);
    unsetenv("KEST_SIM_CONFIG");
    if (nvme_init_logger() != 0)
        return 1;

    service svc;
    spdk_thread_lib_init(nullptr, 0);
    spdk_rt_test_set_core_mask("0x1");
    svc.app = spdk_thread_create("app", nullptr);
    spdk_set_thread(svc.app);
    if (spdk_io_mgr_init() != 0 || qorv_kest_pci_manager_init() != 0 || spdk_ext_io_init() != 0) {
        fprintf(stderr, "service set-up failed\n");
        return 1;
    }
    svc.io = spdk_io_mgr_get_thread(0);
    svc.pool_buf = spdk_dma_malloc(8 * MEMP_CHUNK_SIZE, 4096, nullptr);
    svc.pool = memp_init(svc.pool_buf, 8 * MEMP_CHUNK_SIZE, 2);

    printf("virtio-blk, host 4 KiB requests on one queue, one thread for host, library and service (%.1f s each)\n",
           seconds);
    printf("system goal: at most %.0f ns per request beyond the library at QD32 on every path (the virtio-blk "
           "cost target); system = median of %d controller runs - median of %d library runs, alternating; spread = "
           "max-min of the controller runs\n",
           SYSTEM_GOAL_NS, RUNS, RUNS);
    printf("allocs/req: the system's heap allocations per request: those counted in the service's passes through the "
           "controller less those of the library alone (the host driver's own are not counted)\n");
    printf("%-10s %-6s %4s %10s %14s %15s %14s %10s %10s %10s %10s\n", "path", "op", "qd", "kIOPS", "ns/req total",
           "ns/req lib+host", "ns/req system", "spread", "keyed/req", "pool/req", "allocs/req");
    // Runs alternate between the library alone and the controller, so that a busy machine's noise does not
    // land on one side; each pair gives one figure of the system's cost. The keyed and pool columns tell the
    // paths apart: key-translated bdev transfers and pool allocations per request.
    auto median = [](const std::vector<double> &v) { return bench_stats::summarize(v).median; };
    g_nb_bufs.reserve(1024);
    int over_goal = 0;
    for (mode m : {mode::zcopy, mode::pool, mode::bounce})
        for (bool write : {false, true})
            for (uint32_t qd : {1u, 32u, 128u}) {
                std::vector<double> lib, all;
                uint64_t moves0 = rdma_null::moves, pool0 = pool_allocs(svc.pool);
                g_ctrl_requests = 0;
                g_ctrl_allocs = g_lib_allocs = span_allocs{};
                bool failed = false;
                for (int r = 0; r < RUNS; r++) {
                    double l = library_alone(m, qd, write, seconds);
                    double a = through_controller(svc, m, qd, write, seconds);
                    failed |= l <= 0 || a <= 0;
                    lib.push_back(l);
                    all.push_back(a);
                }
                double n = g_ctrl_requests ? (double)g_ctrl_requests : 1;
                double a_med = median(all);
                double s_med = a_med - median(lib);
                double spread = *std::max_element(all.begin(), all.end()) - *std::min_element(all.begin(), all.end());
                char sys_txt[48];
                // The system cannot cost less than nothing: a negative figure is a failed measurement.
                if (failed || s_med < 0)
                    snprintf(sys_txt, sizeof(sys_txt), "failed");
                else
                    snprintf(sys_txt, sizeof(sys_txt), "%.0f%s", s_med,
                             qd == 32 && s_med > SYSTEM_GOAL_NS ? " over" : "");
                if (qd == 32 && (failed || s_med < 0 || s_med > SYSTEM_GOAL_NS))
                    over_goal++;
                // Allocations beyond the library and host: fewer than none is a failed count.
                double allocs = g_ctrl_allocs.per_request() - g_lib_allocs.per_request();
                char allocs_txt[24];
                if (allocs < -0.005)
                    snprintf(allocs_txt, sizeof(allocs_txt), "failed");
                else
                    snprintf(allocs_txt, sizeof(allocs_txt), "%.2f", allocs < 0 ? 0.0 : allocs);
                printf("%-10s %-6s %4u %10.1f %14.0f %15.0f %14s %10.0f %10.2f %10.2f %10s\n", mode_name(m),
                       write ? "write" : "read", qd, a_med > 0 ? 1e6 / a_med : 0.0, a_med, median(lib), sys_txt,
                       spread, (double)(rdma_null::moves - moves0) / n, (double)(pool_allocs(svc.pool) - pool0) / n,
                       allocs_txt);
                fflush(stdout);
            }
    printf("QD32 rows over the goal or failed: %d\n", over_goal);

    spdk_set_thread(svc.app);
    memp_destroy(svc.pool);
    spdk_dma_free(svc.pool_buf);
    qorv_kest_pci_manager_clear();
    spdk_ext_io_clear();
    spdk_io_mgr_clear();
    vtest::end_threads({svc.io, svc.app});
    nvme_close_logger();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
