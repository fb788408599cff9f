// Cost per virtio-blk request of the simulated adapter's virtio-blk library: fetching and checking the
// chain, parsing the request, calling a backend that completes at once, writing data, status and the used
// ring. The host driver of the host library submits and reaps on the same thread; its share is timed apart.
#include <ftw.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <kest_virtio_blk_ctrl.h>
#include <rdma_plat.h>
#include "platform/kest/host/virtio_host.h"

namespace {

// Runs 400000 reads or writes in each of four modes at queue depth 1 and 32, and prints the time
// and allocations per request. main opens the simulated device and calls run for each row; run
// opens a controller over the callbacks from table, attaches a host driver, then loops through
// submit, library progress and reap. The allocator wrappers add to a shared counter only while the
// flag here is set, which run does just around the library's progress call. The flag is global, so
// another thread allocating in that window would be counted too.
std::atomic<bool> counting{false};
std::atomic<uint64_t> allocations{0};

} // namespace

extern "C" {
void *__real_malloc(size_t);
void *__real_calloc(size_t, size_t);
void *__real_realloc(void *, size_t);
// With the linker's --wrap option, calls to malloc land here and __real_malloc reaches the real
// allocator. Nothing here may allocate through malloc, or it would call itself.
void *__wrap_malloc(size_t n)
{
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    return __real_malloc(n);
}
void *__wrap_calloc(size_t a, size_t b)
{
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    return __real_calloc(a, b);
}
// Counts one per call, whether or not the block moves; frees are not counted.
void *__wrap_realloc(void *p, size_t n)
{
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    return __real_realloc(p, n);
}
}

namespace {

using clk = std::chrono::steady_clock;

struct null_backend {
    bool zcopy = false;
    uint8_t buf[4096] __attribute__((aligned(4096)));
};

// Entries not assigned here stay null because of the value-initialisation, and run must still fill
// in dma_malloc before opening the controller.
kest_virtio_blk_dev_ops table()
{
    kest_virtio_blk_dev_ops t{};
    t.readv_blocks = [](void *, iovec *, uint32_t, uint64_t, uint64_t, kest_virtio_blk_comp *c, int) {
        // The completion fires before the callback returns, so no request stays pending in the
        // backend.
        c->cb(0, c->arg);
        return 0;
    };
    t.writev_blocks = t.readv_blocks;
    t.read = [](void *, void *, uint64_t, uint64_t, kest_virtio_blk_comp *c, int) {
        c->cb(0, c->arg);
        return 0;
    };
    t.write = t.read;
    t.flush = [](void *, uint64_t, uint64_t, kest_virtio_blk_comp *c, int) {
        c->cb(0, c->arg);
        return 0;
    };
    // Nothing to release: the buffer is a member of null_backend, not heap memory.
    t.dma_free = [](void *) {};
    t.get_num_blocks = [](void *) -> uint64_t { return (1ull << 30) / 512; };
    t.get_block_size = [](void *) -> uint32_t { return 512; };
    t.get_bdev_name = [](void *) -> const char * { return "bench-virtio-serial!"; };
    t.is_zcopy = [](void *c) { return static_cast<null_backend *>(c)->zcopy; };
    t.zcopy_validate_params = [](void *, iovec *, uint32_t, uint64_t, uint64_t) { return true; };
    t.dma_pool_enabled = [](void *) { return false; };
    return t;
}

// dma_malloc gets only a size and no context, so it finds the backend through this pointer. It
// refers to a local of run and is valid only during that call.
null_backend *g_be;

struct result {
    double lib_ns, host_ns;
    double allocs;
};

result run(kest_context *ctx, ibv_pd *pd, bool zcopy, bool write, uint32_t qd, uint64_t ios)
{
    null_backend be;
    be.zcopy = zcopy;
    g_be = &be;
    kest_virtio_blk_dev_ops ops = table();
    // The size is ignored and requests in flight share the buffer, so the request size must stay
    // within the 4096 bytes of buf.
    ops.dma_malloc = [](size_t) -> void * { return g_be->buf; }; // one buffer: data is not checked here
    kest_virtio_blk_ctrl_attr a{};
    a.type = kest_pci_type::virtio_blk_pf;
    a.vf_index = -1;
    a.pd = pd;
    a.num_threads = 1;
    auto &r = a.regs.virtio_blk;
    r.features = 1ull << 32 | 1ull << KEST_VIRTIO_BLK_F_SEG_MAX | 1ull << KEST_VIRTIO_BLK_F_SIZE_MAX;
    r.num_queues = 1;
    r.queue_size = 256;
    r.capacity = (1ull << 30) / 512;
    r.size_max = 4096;
    r.seg_max = 4;
    r.blk_size = 512;
    kest_virtio_blk_ctrl *c = kest_virtio_blk_ctrl_open(ctx, &a, &ops, &be);
    if (!c) {
        fprintf(stderr, "bench_virtio_lib: open failed\n");
        exit(1);
    }
    auto fn = kesthost::function::open("kestsim0/pf0", kesthost::kind::virtio_blk);
    kesthost::vblk_host h(*fn);
    // The register poll answers the host's set-up and reset on another thread.
    auto with_poll = [&](auto &&step) {
        std::atomic<bool> over{false};
        std::thread poll([&] {
            while (!over)
                kest_virtio_blk_ctrl_progress(c);
        });
        int rc = step();
        over = true;
        // Joining here leaves the controller to the calling thread alone, so the register poll
        // never overlaps the timed loop.
        poll.join();
        return rc;
    };
    if (with_poll([&] { return h.open(1, 256, false); }) != 0) {
        fprintf(stderr, "bench_virtio_lib: host driver set-up failed\n");
        exit(1);
    }
    kest_virtio_blk_ctrl_progress(c);
    std::vector<kesthost::host_buf> bufs(qd);
    for (auto &b : bufs)
        fn->alloc(4096, 4096, b);
    uint64_t submitted = 0, completed = 0;
    clk::duration lib{}, host{};
    uint64_t bad = 0;
    // A failed request still counts as completed, so the loop ends even when requests fail. The
    // captured locals must outlive every request, which holds because the loop runs until all have
    // completed.
    auto cb = [&](uint8_t s) {
        completed++;
        bad += s != 0;
    };
    uint64_t allocs_before = allocations.load();
    while (completed < ios) {
        auto t0 = clk::now();
        // The second condition stops submission at exactly ios, so completed ends equal to the
        // divisor used for the averages.
        while (submitted - completed < qd && submitted < ios) {
            // Each request covers 8 sectors of 512 bytes, and the start wraps after 1024 requests:
            // request 1023 starts at sector 8184 and request 1024 at 0 again. A refused submission
            // ends the batch and is retried after the next reap.
            if (h.submit_rw(0, write, (submitted % 1024) * 8, bufs[submitted % qd], 4096, cb))
                break;
            submitted++;
        }
        auto t1 = clk::now();
        counting = true;
        kest_virtio_blk_ctrl_io_progress(c);
        counting = false;
        auto t2 = clk::now();
        h.poll(0);
        auto t3 = clk::now();
        // The four clock readings are contiguous, so the clock's own cost falls inside the spans.
        // At depth 1 one request bears it all; at depth 32 a full batch shares it.
        lib += t2 - t1;
        host += (t1 - t0) + (t3 - t2);
    }
    // The counter is never reset between runs, hence the difference.
    uint64_t lib_allocs = allocations.load() - allocs_before;
    if (bad)
        fprintf(stderr, "bench_virtio_lib: %llu requests failed\n", static_cast<unsigned long long>(bad));
    for (auto &b : bufs)
        fn->free(b);
    with_poll([&] { return h.close(); });
    // The controller closes after the host driver has shut down and before be and ops go out of
    // scope.
    kest_virtio_blk_ctrl_close(c);
    // Total time over requests: 40 ms for 400000 requests gives 100 ns.
    auto ns = [&](clk::duration d) { return std::chrono::duration<double, std::nano>(d).count() / ios; };
    // Allocations are counted inside the library call only.
    return result{ns(lib), ns(host), double(lib_allocs) / ios};
}

} // namespace

int main()
{
    char tmpl[] = "/dev/shm/kestsim-bench-XXXXXX";
    const char *dir = mkdtemp(tmpl);
    if (!dir)
        return 1;
    // Set before the first library call, so that the device lookup below already sees this run's
    // own directory.
    setenv("KEST_SIM_DIR", dir, 1);
    unsetenv("KEST_SIM_CONFIG");
    int n = 0;
    ibv_device **list = rdma_plat_get_device_list(&n);
    kest_context *ctx = nullptr;
    for (int i = 0; list && i < n && !ctx; i++)
        if (!strcmp(rdma_plat_device_name(list[i]), "kestsim0"))
            ctx = kest_open(list[i]);
    // Freed only after the open, which needs an entry of the list.
    rdma_plat_free_device_list(list);
    if (!ctx)
        return 1;
    ibv_pd *pd = rdma_plat_alloc_pd(ctx->ibv_ctx);
    const uint64_t ios = 400000;
    printf("virtio-blk library cost per 4 KiB request (backend completes at once, one queue, one thread)\n");
    printf("%-28s %5s %12s %12s %10s %12s\n", "mode", "qd", "library ns", "host ns", "lib/host", "allocs/IO");
    struct {
        const char *name;
        bool zcopy, write;
    } modes[] = {{"read, zero-copy", true, false}, {"write, zero-copy", true, true},
                 {"read, library buffer", false, false}, {"write, library buffer", false, true}};
    double zc_read = 0, buf_read = 0;
    for (auto &m : modes)
        for (uint32_t qd : {1u, 32u}) {
            result r = run(ctx, pd, m.zcopy, m.write, qd, ios);
            printf("%-28s %5u %12.1f %12.1f %10.2f %12.3f\n", m.name, qd, r.lib_ns, r.host_ns, r.lib_ns / r.host_ns,
                   r.allocs);
            // The conditional yields the variable itself, so the depth 32 read result goes to
            // zc_read or buf_read; writes and depth 1 are left out.
            if (qd == 32 && !m.write)
                (m.zcopy ? zc_read : buf_read) = r.lib_ns;
        }
    // With 150 ns buffered and 100 ns zero-copy this prints 1.50.
    printf("library buffer / zero-copy (read, qd 32): %.2f\n", buf_read / zc_read);
    rdma_plat_dealloc_pd(pd);
    kest_close(ctx);
    // FTW_DEPTH visits a directory's contents before the directory, which remove needs since it
    // fails on a non-empty one; FTW_PHYS keeps the walk from following symbolic links.
    nftw(dir, [](const char *p, const struct stat *, int, FTW *) { return remove(p); }, 16, FTW_DEPTH | FTW_PHYS);
    return 0;
}
