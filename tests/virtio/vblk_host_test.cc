// A virtio-blk controller on SPDK bdevs, driven by the host library's virtio-blk driver through the simulated
// adapter: data on several queues and IO threads by each buffer path, the device as the host sees it, attach
// and detach, resize, function-level reset, and saved state.
#include <linux/virtio_blk.h>
#include <linux/fuse.h>
#include <linux/virtio_config.h>
#include <linux/virtio_fs.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/memp.h"
#include "platform/kest/host/virtio_host.h"
#include "platform/spdk/bdev/bdev_modules.h"
#include "platform/kest/lib/kestsim.h"
#include "platform/kest/tests/sim_env.h"
#include "spdk/bdev.h"
#include "spdk/env.h"
#include "spdk_rt/bdev_module.h"
#include "spdk_rt/bdev_test.h"
#include "tests/virtio/vblk_env.h"

namespace {

using kesthost::host_buf;
using kesthost::vblk_host;

// Runs the virtio-blk and virtio-fs controllers against a host driver over a simulated adapter: a
// request goes from the host's queue through the controller's IO pollers to its backend, and comes
// back as a status or an error reply. ServiceTest starts the service threads, and VblkHost and
// VfsHost add a controller, its pollers and the host side. The test body is not an SPDK thread, so
// work that needs one goes through run, and later results are awaited in loops with a time limit.
// At the end the host side goes first, then the controller, then the bdevs, and the service last.
constexpr uint32_t BLOCK = 512;
constexpr uint64_t BLOCKS = 8192; // 4 MiB
// Exactly 20 characters, the longest serial the controller accepts.
constexpr const char *SERIAL = "VBLK-SERIAL-00000042";

// A zero-copy bdev's transfers: the adapter resolves the key the translation handed over to host memory.
struct zcopy_moves {
    vtest::rdma_side side;
    // Bytes moved successfully; a failed move adds nothing. It is atomic because both IO threads
    // may add to it while the test thread reads it.
    std::atomic<uint64_t> moved{0};

    static int move(void *ctx, bool to_host, uint32_t rkey, uint64_t haddr, void *local, size_t len)
    {
        auto *r = static_cast<zcopy_moves *>(ctx);
        if (vtest::rdma_side::move(r->side.pd, to_host, rkey, haddr, local, len) != 0)
            return -1;
        r->moved += len;
        return 0;
    }
};

// Returns what was written to stderr while fn ran, including lines from the service's threads,
// since the capture redirects the descriptor of the whole process. Captures cannot be nested, so
// fn must not call read_log itself.
std::string read_log(const std::function<void()> &fn)
{
    ::testing::internal::CaptureStderr();
    fn();
    return ::testing::internal::GetCapturedStderr();
}

// The values serve as index into the list of names, as suffix of the bdev name and as part of the
// data pattern, so a new path needs its name at the same position.
enum class path { plain, pool, zcopy, zcopy_off };

// The service with two IO threads over a private simulated adapter in strict mode; the adapter must have seen
// no misuse when it ends.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kestsim::set_strict(true);
        svc = std::make_unique<vtest::service>(2);
        ASSERT_TRUE(svc->ok());
    }
    void TearDown() override
    {
        // release needs the running service, because it destroys controllers and bdevs on the
        // service's threads. The misuse count is read after the service is gone, so it covers the
        // shutdown as well.
        release();
        svc.reset();
        EXPECT_EQ(kestsim::misuse().total(), 0u);
    }
    // What the test made, released while the service still runs.
    virtual void release() {}

    // Members are destroyed in reverse order, so env would go before svc. TearDown therefore
    // resets svc itself, while the simulated adapter still exists.
    std::unique_ptr<vtest::service> svc;
    kesttest::sim_env env;
};

class VblkHost : public ServiceTest {
protected:
    // The host driver is built on fn and goes before it. The controller is stopped next, because
    // it holds a bdev open and may allocate from the pool; the bdevs, the RDMA side and the pool
    // follow. Members that a test has already cleaned up are null or empty and are skipped.
    void release() override
    {
        host.reset();
        fn.reset();
        stop_ctrl();
        svc->run([this] {
            for (spdk_bdev *b : bdevs)
                spdk_bdev_unregister(b, nullptr, nullptr);
            rdma.side.release();
        });
        if (pool)
            memp_destroy(pool);
        spdk_dma_free(pool_buf);
    }

    // A memory bdev; with rdma set it reports an RDMA memory domain and moves data by the translated key.
    spdk_bdev *make_bdev(const char *name, bool with_rdma)
    {
        return svc->run([&]() -> spdk_bdev * {
            spdk_rt_test_bdev_opts o = {};
            o.name = name;
            o.block_size = BLOCK;
            o.num_blocks = BLOCKS;
            // The mover gets the address of rdma and casts it back to zcopy_moves. There is one
            // RDMA side per fixture, and fill overwrites its pointers, so release it before making
            // a second RDMA bdev.
            if (with_rdma && !rdma.side.fill(o, zcopy_moves::move, &rdma))
                return nullptr;
            spdk_bdev *b = spdk_rt_test_bdev_create(&o);
            if (b)
                bdevs.push_back(b);
            return b;
        });
    }

    // Describes physical function 0 (a vf_index of -1 means no virtual function) with 4 queues on
    // 2 IO threads. The strings are kept as pointers, so the caller's type and bdev names must
    // live until the controller has been started.
    virtio_blk_ctrl_init_attr attr(const char *type, const char *bdev)
    {
        virtio_blk_ctrl_init_attr a = {};
        a.emu_manager = "kestsim0";
        a.pf_index = 0;
        a.vf_index = -1;
        a.bdev_type = type;
        a.bdev_name = bdev;
        a.num_threads = 2;
        a.num_queues = 4;
        a.queue_depth = 64;
        a.size_max = 65536;
        a.seg_max = 8;
        a.serial = SERIAL;
        return a;
    }

    // The pool has two chunks and 3 slots, one more than the two IO threads. It must outlive the
    // controller that is started with these attributes.
    void use_pool(virtio_blk_ctrl_init_attr &a)
    {
        pool_buf = spdk_dma_malloc(2 * MEMP_CHUNK_SIZE, 4096, nullptr);
        pool = memp_init(pool_buf, 2 * MEMP_CHUNK_SIZE, 3);
        a.use_mem_pool = 1;
        a.pool = pool;
    }

    // Creates the controller on the application thread and then starts its pollers; without them
    // neither register changes nor requests would be handled. On failure ctrl stays null, and
    // stop_ctrl then has nothing to do.
    bool start_ctrl(const virtio_blk_ctrl_init_attr &a)
    {
        ctrl = svc->run([&] { return virtio_blk_ctrl_init(&a); });
        if (!ctrl)
            return false;
        pollers = std::make_unique<vtest::driven<virtio_blk_ctrl>>(*svc, ctrl, virtio_blk_ctrl_progress,
                                                                   virtio_blk_ctrl_progress_io);
        return true;
    }

    void stop_ctrl()
    {
        if (!ctrl)
            return;
        // The pollers go first, so that no progress call reaches the controller while it is being
        // destroyed.
        pollers.reset();
        std::atomic<bool> freed{false};
        svc->run([&] { virtio_blk_ctrl_destroy(ctrl, [](void *f) { static_cast<std::atomic<bool> *>(f)->store(true); }, &freed); });
        // The free is reported later, through the address of a local variable, so the function has
        // to wait for it. 30000 sleeps of 1 ms allow at least 30 seconds.
        for (int i = 0; i < 30000 && !freed; i++)
            usleep(1000);
        EXPECT_TRUE(freed);
        ctrl = nullptr;
    }

    // Opens the host's side of the function and starts its driver. The -2 marks a function that
    // could not be opened, apart from the driver's own result.
    int open_host(uint16_t queues = 4)
    {
        fn = kesthost::function::open("kestsim0/pf0", kesthost::kind::virtio_blk);
        if (!fn)
            return -2;
        host = std::make_unique<vblk_host>(*fn);
        return host->open(queues, 64);
    }

    // The memory comes from the host function, so open_host must have succeeded before.
    host_buf alloc(size_t len)
    {
        host_buf b;
        EXPECT_EQ(fn->alloc(len, 4096, b), 0);
        return b;
    }

    uint8_t rw(uint16_t q, bool write, uint64_t sector, const host_buf &b, size_t len)
    {
        // The start value is none of the virtio-blk status codes 0, 1 and 2, so a status that was
        // not written cannot be taken for success.
        uint8_t st = 0x7f;
        EXPECT_EQ(host->rw(q, write, sector, b, len, &st), 0);
        return st;
    }

    // The IO threads' pool requests, summed.
    uint64_t pool_allocs()
    {
        uint64_t n = 0;
        // Starting at -1 covers the pool's third slot besides those of threads 0 and 1. Without a
        // pool the loop does not run and the sum is 0.
        for (int t = -1; pool && t < 2; t++)
            n += memp_get_counters(pool, t)->alloc.load();
        return n;
    }

    // Whether the slot of thread t holds a channel, read on its own thread.
    bool holds_channel(int t)
    {
        return svc->run([&] { return ctrl->channels[t].ch != nullptr; }, svc->io(t));
    }

    std::vector<spdk_bdev *> bdevs;
    zcopy_moves rdma;
    void *pool_buf = nullptr;
    memp *pool = nullptr;
    virtio_blk_ctrl *ctrl = nullptr;
    std::unique_ptr<vtest::driven<virtio_blk_ctrl>> pollers;
    std::unique_ptr<kesthost::function> fn;
    std::unique_ptr<vblk_host> host;
};

// Each buffer path moves the host's data to the bdev and back on four queues served by two IO threads; the
// counters tell the paths apart: the zero-copy bdev's key-translated moves, the pool's allocations.
TEST_F(VblkHost, HostDataRoundTripsOnSeveralQueuesAndThreadsByEachBufferPath)
{
    EXPECT_EQ(kest_env_getenv("VIRTIO_BLK_KEST_ZCOPY"), 1) << "registered, on by default";
    const char *names[] = {"plain", "pool", "zcopy", "zcopy turned off"};
    for (path p : {path::plain, path::pool, path::zcopy, path::zcopy_off}) {
        SCOPED_TRACE(names[(int)p]);
        std::string name = "Vb" + std::to_string((int)p);
        rdma.moved = 0;
        spdk_bdev *b = make_bdev(name.c_str(), p == path::zcopy || p == path::zcopy_off);
        ASSERT_NE(b, nullptr);
        auto a = attr("spdk", name.c_str());
        if (p == path::pool)
            use_pool(a);
        // The setting is taken while the controller starts. The variable is removed again before
        // the assertion, so a failed start cannot leak it into other tests.
        if (p == path::zcopy_off)
            setenv("VIRTIO_BLK_KEST_ZCOPY", "0", 1);
        bool started = start_ctrl(a);
        unsetenv("VIRTIO_BLK_KEST_ZCOPY");
        ASSERT_TRUE(started);
        EXPECT_EQ(virtio_blk_ctrl_is_zcopy(ctrl), p == path::zcopy);
        EXPECT_EQ(virtio_blk_ctrl_dma_pool_enabled(ctrl), p == path::pool);
        ASSERT_EQ(open_host(4), 0);
        ASSERT_EQ(host->dev().queues(), 4);

        const size_t len = 16384;
        auto *disk = static_cast<uint8_t *>(spdk_rt_test_bdev_data(b));
        for (uint16_t q = 0; q < 4; q++) {
            host_buf w = alloc(len), r = alloc(len);
            for (size_t i = 0; i < len; i++)
                w.ptr[i] = uint8_t(i * 13 + q * 31 + (int)p);
            // A transfer covers 16384 / 512 = 32 sectors. Queue 0 uses sectors 64 to 95, queue 1
            // uses 128 to 159, and so on, so the queues do not overwrite each other's data.
            uint64_t sector = 64 * (q + 1);
            EXPECT_EQ(rw(q, true, sector, w, len), VIRTIO_BLK_S_OK);
            EXPECT_EQ(memcmp(disk + sector * 512, w.ptr, len), 0) << "the bdev holds what the host wrote";
            EXPECT_EQ(rw(q, false, sector, r, len), VIRTIO_BLK_S_OK);
            EXPECT_EQ(memcmp(r.ptr, w.ptr, len), 0) << "queue " << q;
            fn->free(w);
            fn->free(r);
        }
        EXPECT_TRUE(holds_channel(0));
        EXPECT_TRUE(holds_channel(1)) << "queues 1 and 3 are served by IO thread 1";
        uint64_t moved = rdma.moved.load();
        // Four queues with one write and one read each make 8 transfers, 8 * 16384 = 131072 bytes.
        // On the pool path the same 8 requests take one buffer each.
        EXPECT_EQ(moved, p == path::zcopy ? 8 * len : 0u);
        if (p == path::pool)
            EXPECT_EQ(pool_allocs(), 8u);
        else
            EXPECT_EQ(pool_allocs(), 0u);

        virtio_blk_ctrl_stat st;
        svc->run([&] { virtio_blk_ctrl_get_stat(ctrl, &st); });
        EXPECT_EQ(st.write_ios, 4u);
        EXPECT_EQ(st.completed_read_ios, 4u);
        EXPECT_EQ(st.err_read_ios + st.err_write_ios, 0u);

        // The next path uses the same host function, so the host side and the controller must be
        // gone before the next round.
        EXPECT_EQ(host->close(), 0);
        host.reset();
        fn.reset();
        stop_ctrl();
        std::atomic<bool> gone{false};
        svc->run([&] {
            spdk_bdev_unregister(b, [](void *g, int) { static_cast<std::atomic<bool> *>(g)->store(true); }, &gone);
        });
        // The bdev reports the RDMA memory domain, so its removal is awaited before the RDMA side
        // is released.
        for (int i = 0; i < 30000 && !gone; i++)
            usleep(1000);
        // The list is emptied, and pool and pool_buf are set to null below, so that release does
        // not free them a second time.
        bdevs.clear();
        svc->run([&] { rdma.side.release(); });
        if (pool) {
            memp_destroy(pool);
            pool = nullptr;
            spdk_dma_free(pool_buf);
            pool_buf = nullptr;
        }
    }
}

TEST_F(VblkHost, TheHostSeesTheBdevGeometryTheIdAndTheStatusBytes)
{
    spdk_bdev *b = make_bdev("Vb0", false);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(start_ctrl(attr("spdk", "Vb0")));
    ASSERT_EQ(open_host(4), 0);

    // Layout and bits from linux/virtio_blk.h, read by the host driver.
    const virtio_blk_config &cfg = host->config();
    EXPECT_EQ(cfg.capacity, BLOCKS * BLOCK / 512);
    EXPECT_EQ(cfg.blk_size, BLOCK);
    EXPECT_EQ(cfg.size_max, 65536u);
    EXPECT_EQ(cfg.seg_max, 8u);
    EXPECT_EQ(cfg.num_queues, 4u);
    uint64_t f = host->dev().device_features();
    for (int bit : {VIRTIO_BLK_F_SIZE_MAX, VIRTIO_BLK_F_SEG_MAX, VIRTIO_BLK_F_BLK_SIZE, VIRTIO_BLK_F_MQ,
                    VIRTIO_F_VERSION_1})
        EXPECT_TRUE(f & (1ull << bit)) << bit;

    // The library's debug record, with room for the manager's largest queue count.
    std::vector<kest_virtio_debugstat_queue> qs(qorv_kest_get_kest_context("kestsim0")->max_vblk_queues);
    virtio_blk_ctrl_debugstat dbg = {};
    dbg.queues = qs.data();
    EXPECT_EQ(svc->run([&] { return virtio_blk_ctrl_get_debugstat(ctrl, &dbg); }), 0);
    EXPECT_EQ(dbg.num_queues, 4u);

    // GET_ID: the 20-character serial whole, no terminator after it.
    host_buf id = alloc(32);
    // The buffer is longer than the ID and filled with a marker, so a terminator written after
    // byte 19 would show at id.ptr[20].
    memset(id.ptr, 0xEE, 32);
    uint8_t st = 0x7f;
    uint32_t used = 0;
    std::atomic<bool> done{false};
    ASSERT_EQ(host->submit_simple(0, VIRTIO_BLK_T_GET_ID, 0, &id, 32, true, [&](uint8_t s, uint32_t u) {
        st = s;
        used = u;
        done = true;
    }),
              0);
    for (int i = 0; i < 10000 && !done; i++)
        host->wait(0, 10);
    ASSERT_TRUE(done);
    EXPECT_EQ(st, VIRTIO_BLK_S_OK);
    EXPECT_EQ(used, 21u) << "20 ID bytes and the status";
    EXPECT_EQ(memcmp(id.ptr, SERIAL, 20), 0);
    EXPECT_EQ(id.ptr[20], 0xEE);

    // Status bytes: a failed bdev completion is an IO error, write-zeroes and discard are answered as failed,
    // an unknown request type is unsupported.
    host_buf buf = alloc(4096);
    EXPECT_EQ(rw(1, true, 0, buf, 4096), VIRTIO_BLK_S_OK);
    // No other request is pending, so the injected failure hits the read that follows. The write
    // before it proves that the queue works.
    svc->run([&] { spdk_rt_bdev_fail_next_completions(b, 1); });
    EXPECT_EQ(rw(1, false, 0, buf, 4096), VIRTIO_BLK_S_IOERR);
    // One range record of 16 bytes: 8 for the sector, 4 for the sector count and 4 for the flags.
    host_buf seg = alloc(16);
    auto *s = reinterpret_cast<virtio_blk_discard_write_zeroes *>(seg.ptr);
    s->sector = 0;
    s->num_sectors = 8;
    struct row {
        uint32_t type;
        uint8_t status;
    } rows[] = {{VIRTIO_BLK_T_DISCARD, VIRTIO_BLK_S_IOERR},
                {VIRTIO_BLK_T_WRITE_ZEROES, VIRTIO_BLK_S_IOERR},
                {0x77, VIRTIO_BLK_S_UNSUPP}};
    for (auto &r : rows) {
        std::atomic<bool> d{false};
        // As in rw, a value outside the status codes exposes a request that was not answered.
        uint8_t got = 0x7f;
        ASSERT_EQ(host->submit_simple(2, r.type, 0, &seg, 16, false, [&](uint8_t s2, uint32_t) {
            got = s2;
            d = true;
        }),
                  0);
        for (int i = 0; i < 10000 && !d; i++)
            host->wait(2, 10);
        EXPECT_EQ(got, r.status) << r.type;
    }
}

// Creation refusals free what was made (ASan watches); without a serial the ID is twenty zeros.
TEST_F(VblkHost, CreationChecksTheSerialTheBdevAndTheLibraryOpen)
{
    make_bdev("Vb0", false);
    std::string s21(21, '7');
    // A queue count or depth of 0 keeps the value from attr. The device registers hold 16 bits,
    // where 65537 would turn into 1 and 65536 into 0. An empty line is found in any log, so those
    // two rows check just the null result.
    struct row {
        const char *what, *type, *bdev, *serial, *fault, *line;
        uint32_t pf, num_queues = 0, queue_depth = 0;
    } rows[] = {
        {"65537 queues", "spdk", "Vb0", nullptr, nullptr, "do not fit the device registers", 0, 65537, 0},
        {"queue depth 65536", "spdk", "Vb0", nullptr, nullptr, "do not fit the device registers", 0, 0, 65536},
        {"21-character serial", "spdk", "Vb0", s21.c_str(), nullptr, "Serial value too long (max 20 chars)", 0},
        {"unknown bdev type", "aio", "Vb0", nullptr, nullptr, "aio", 0},
        {"spdk without a bdev name", "spdk", nullptr, nullptr, nullptr, "spdk", 0},
        {"missing bdev", "spdk", "NoSuchBdev", nullptr, nullptr, "failed to open bdev NoSuchBdev", 0},
        {"no such function", "none", nullptr, nullptr, nullptr, "", 9},
        {"library open fails", "spdk", "Vb0", nullptr, "virtio_open", "", 0},
    };
    for (auto &r : rows) {
        auto a = attr(r.type, r.bdev);
        a.serial = r.serial;
        a.pf_index = r.pf;
        if (r.num_queues)
            a.num_queues = r.num_queues;
        if (r.queue_depth)
            a.queue_depth = r.queue_depth;
        if (r.fault)
            kestsim::faults().set(r.fault, 1);
        std::string log = read_log([&] { EXPECT_EQ(svc->run([&] { return virtio_blk_ctrl_init(&a); }), nullptr) << r.what; });
        // Cleared after each row, so a fault that was not used up cannot hit the next one.
        kestsim::faults().clear();
        EXPECT_NE(log.find(r.line), std::string::npos) << r.what << ": " << log;
    }
    // The failed open closed the bdev again: it can be opened once more.
    auto a = attr("spdk", "Vb0");
    a.serial = nullptr;
    ASSERT_TRUE(start_ctrl(a));
    EXPECT_EQ(memcmp(virtio_blk_backend_ops.get_bdev_name(ctrl), "00000000000000000000", 20), 0);
}

// Without a bdev the device has no blocks and IO fails; attach and detach wait for the host driver to go
// down; the attached bdev's geometry reaches the host at its next start.
TEST_F(VblkHost, AttachAndDetachOnlyWhileTheHostDriverIsDown)
{
    make_bdev("Vb0", false);
    ASSERT_TRUE(start_ctrl(attr("none", nullptr)));
    EXPECT_EQ(memcmp(virtio_blk_backend_ops.get_bdev_name(ctrl), SERIAL, 20), 0);
    ASSERT_EQ(open_host(2), 0);
    EXPECT_EQ(host->capacity(), 0u);
    host_buf buf = alloc(4096);
    EXPECT_EQ(rw(0, false, 0, buf, 4096), VIRTIO_BLK_S_IOERR);
    EXPECT_EQ(virtio_blk_backend_ops.get_num_blocks(ctrl), 0u);
    EXPECT_EQ(virtio_blk_backend_ops.get_block_size(ctrl), 4096u);

    // The host driver is up, so both calls are refused; the checks after the close show that the
    // same attach then succeeds.
    EXPECT_EQ(svc->run([&] { return virtio_blk_ctrl_bdev_attach(ctrl, "spdk", "Vb0", 0, 0); }), -22);
    EXPECT_EQ(svc->run([&] { return virtio_blk_ctrl_bdev_detach(ctrl); }), -22);
    EXPECT_EQ(ctrl->bdev_type.load(), VIRTIO_BLK_BDEV_NONE) << "a refused attach changes nothing";

    ASSERT_EQ(host->close(), 0);
    // The controller learns of the host's close through its register poller, so it may be
    // suspended only some time after close returns. An attach made earlier would be refused like
    // the one above.
    for (int i = 0; i < 30000 && !svc->run([&] { return virtio_blk_ctrl_is_suspended(ctrl); }); i++)
        usleep(1000);
    EXPECT_EQ(svc->run([&] { return virtio_blk_ctrl_bdev_attach(ctrl, "spdk", "Vb0", 0, 0); }), 0);
    EXPECT_EQ(svc->run([&] { return virtio_blk_ctrl_bdev_attach(ctrl, "spdk", "Vb0", 0, 0); }), -22)
        << "one bdev at a time";
    // Opening again makes the host read the registers anew, and with them the attached bdev's
    // capacity and block size.
    ASSERT_EQ(host->open(2, 64), 0);
    EXPECT_EQ(host->capacity(), BLOCKS * BLOCK / 512);
    EXPECT_EQ(host->blk_size(), BLOCK);
    EXPECT_EQ(rw(1, true, 8, buf, 4096), VIRTIO_BLK_S_OK);

    ASSERT_EQ(host->close(), 0);
    for (int i = 0; i < 30000 && !svc->run([&] { return virtio_blk_ctrl_is_suspended(ctrl); }); i++)
        usleep(1000);
    EXPECT_EQ(svc->run([&] { return virtio_blk_ctrl_bdev_detach(ctrl); }), 0);
    // A detach returns once the close has begun; IO thread 1 still has to release the channel it
    // took for the write. The type changes when the close is complete.
    for (int i = 0; i < 30000 && ctrl->bdev_type.load() != VIRTIO_BLK_BDEV_NONE; i++)
        usleep(1000);
    ASSERT_EQ(host->open(2, 64), 0);
    EXPECT_EQ(host->capacity(), 0u) << "detach rewrites the registers with no capacity";
}

TEST_F(VblkHost, AResizeReachesTheHostAsAConfigurationChange)
{
    // A null bdev: it can grow under an open descriptor without memory behind the new blocks.
    spdk_bdev *b = svc->run([] {
        spdk_bdev *n = nullptr;
        return bdev_null_create("Null0", nullptr, BLOCKS, BLOCK, 0, 0, false, &n) == 0 ? n : nullptr;
    });
    ASSERT_NE(b, nullptr);
    bdevs.push_back(b);
    ASSERT_TRUE(start_ctrl(attr("spdk", "Null0")));
    ASSERT_EQ(open_host(1), 0);
    host->dev().config_changed();
    // Read before the resize, because the host must see the generation differ afterwards.
    uint8_t gen = host->dev().config_generation();
    EXPECT_EQ(svc->run([&] { return spdk_bdev_notify_blockcnt_change(b, 2 * BLOCKS); }), 0);
    EXPECT_EQ(host->dev().wait_config(5000), 0);
    // The driver works from its own copy of the configuration, so that copy is read again before
    // the capacity is checked.
    host->refresh();
    EXPECT_EQ(host->capacity(), 2 * BLOCKS * BLOCK / 512);
    EXPECT_NE(host->dev().config_generation(), gen);
    host_buf buf = alloc(4096);
    // The write covers sectors 16376 to 16383, the last eight of the grown device and well beyond
    // the old end at 8192.
    EXPECT_EQ(rw(0, true, 2 * BLOCKS - 8, buf, 4096), VIRTIO_BLK_S_OK) << "the new blocks are usable";
}

TEST_F(VblkHost, AfterAFunctionLevelResetTheNextRequestTakesANewChannel)
{
    make_bdev("Vb0", false);
    ASSERT_TRUE(start_ctrl(attr("spdk", "Vb0")));
    ASSERT_EQ(open_host(2), 0);
    host_buf buf = alloc(4096);
    EXPECT_EQ(rw(1, true, 0, buf, 4096), VIRTIO_BLK_S_OK);
    ASSERT_TRUE(holds_channel(1));
    // The driver object is dropped but the function stays open, since the reset is issued through
    // it. A new driver is built afterwards, because the old one's queues do not survive the reset.
    host.reset();
    ASSERT_EQ(kesthost::function_level_reset(*fn), 0);
    // The release is a message to IO thread 1, so it may still be on its way when the reset call
    // returns.
    for (int i = 0; i < 30000 && holds_channel(1); i++)
        usleep(1000);
    EXPECT_FALSE(holds_channel(1)) << "the reset released the channel on its thread";
    host = std::make_unique<vblk_host>(*fn);
    ASSERT_EQ(host->open(2, 64), 0);
    // Queue 1 is served by IO thread 1, the thread whose channel was released.
    EXPECT_EQ(rw(1, false, 0, buf, 4096), VIRTIO_BLK_S_OK);
    EXPECT_TRUE(holds_channel(1));
}


// The bdev goes away under a live host: the controller closes it once the requests in it are done and warns,
// the registers keep their capacity, and the host's requests fail from then on.
TEST_F(VblkHost, ABdevRemovedUnderALiveHostWaitsForItsRequestsThenFailsNewOnes)
{
    spdk_bdev *b = make_bdev("Vb0", false);
    ASSERT_TRUE(start_ctrl(attr("spdk", "Vb0")));
    ASSERT_EQ(open_host(2), 0);
    host_buf buf = alloc(4096);
    // One write per queue gives both IO threads a channel, so the close has two of them to wait
    // for.
    for (uint16_t q = 0; q < 2; q++)
        EXPECT_EQ(rw(q, true, 0, buf, 4096), VIRTIO_BLK_S_OK);

    // Requests of both IO threads are still in the bdev when it goes: the close waits for them.
    svc->run([&] { spdk_rt_bdev_hold_completions(b, true); });
    std::atomic<int> answered{0};
    uint8_t status[2] = {0x7f, 0x7f};
    host_buf data[2] = {alloc(4096), alloc(4096)};
    for (uint16_t q = 0; q < 2; q++)
        ASSERT_EQ(host->submit_rw(q, true, 8 * (q + 1), data[q], 4096, [&, q](uint8_t st) {
            status[q] = st;
            answered++;
        }),
                  0);
    // Submitting only puts the requests on the host's queues. The test waits until both IO threads
    // have passed theirs to the bdev, because a removal that came first would make them fail
    // instead of complete. The counts are read on the threads that own them.
    for (int i = 0; i < 30000 && (!svc->run([&] { return ctrl->channels[0].inflight; }, svc->io(0)) ||
                                 !svc->run([&] { return ctrl->channels[1].inflight; }, svc->io(1)));
         i++)
        usleep(1000);
    std::atomic<bool> gone{false};
    // The capture spans the whole removal, because the warning may come at whatever point of the
    // close.
    std::string log = read_log([&] {
        svc->run([&] {
            spdk_bdev_unregister(b, [](void *g, int) { static_cast<std::atomic<bool> *>(g)->store(true); }, &gone);
        });
        for (int i = 0; i < 30000 && !ctrl->closing.load(); i++)
            usleep(1000);
        EXPECT_TRUE(ctrl->closing.load());
        EXPECT_FALSE(gone) << "the bdev is held while requests are in it";
        svc->run([&] { spdk_rt_bdev_hold_completions(b, false); });
        // The host receives answers when its queues are polled, so without these two calls
        // answered would stay at 0.
        for (int i = 0; i < 30000 && (!gone || answered < 2); i++) {
            host->poll(0);
            host->poll(1);
            usleep(1000);
        }
    });
    // The bdev is already unregistered, and release must not do it again.
    bdevs.clear();
    EXPECT_TRUE(gone) << "the controller let the bdev go";
    EXPECT_EQ(answered.load(), 2);
    EXPECT_EQ(status[0], VIRTIO_BLK_S_OK) << "a request in flight at the removal completes";
    EXPECT_EQ(status[1], VIRTIO_BLK_S_OK);
    EXPECT_NE(log.find("BDEV was removed while host driver is still up"), std::string::npos);
    EXPECT_EQ(ctrl->bdev_type.load(), VIRTIO_BLK_BDEV_NONE);
    host->refresh();
    EXPECT_EQ(host->capacity(), BLOCKS * BLOCK / 512);
    for (uint16_t q = 0; q < 2; q++)
        EXPECT_EQ(rw(q, false, 0, buf, 4096), VIRTIO_BLK_S_IOERR);
}

// Atomic, because the callbacks run on the application thread from the register poller while the
// test thread reads the counts.
struct unplug_calls {
    std::atomic<int> begin{0}, timeout{0};
};

// Hot-unplug progress: with the host driver up an overdue unplug is a time-out; the host's answer (state 3)
// starts the unplug once, however often it is seen.
TEST_F(VblkHost, HotUnplugProgressReportsTheTimeoutAndTheHostsAnswerOnce)
{
    make_bdev("Vb0", false);
    unplug_calls calls;
    auto a = attr("spdk", "Vb0");
    a.hotunplug_ctx = &calls;
    a.hotunplug_begin_cb = [](void *c) { static_cast<unplug_calls *>(c)->begin++; };
    a.hotunplug_timeout_cb = [](void *c) { static_cast<unplug_calls *>(c)->timeout++; };
    ASSERT_TRUE(start_ctrl(a));
    ASSERT_EQ(open_host(1), 0);

    // The deadline is set before the unplug is requested, so no progress pass sees a pending
    // unplug without a deadline in the future.
    ctrl->hotunplug_deadline.store(time(nullptr) + 3600);
    ASSERT_EQ(svc->run([&] { return kest_virtio_ctrl_hotunplug(ctrl->lib); }), 0);
    // The register poller runs every 1000 microseconds, so 20 ms leaves room for about twenty
    // passes.
    usleep(20000);
    EXPECT_EQ(calls.timeout.load() + calls.begin.load(), 0) << "a deadline ahead is waited for";
    // A deadline of -1 lies in the past without waiting. After the time-out the field is 0, which
    // stands for no deadline and keeps the report from repeating.
    ctrl->hotunplug_deadline.store(-1);
    for (int i = 0; i < 30000 && calls.timeout == 0; i++)
        usleep(1000);
    EXPECT_EQ(calls.timeout.load(), 1) << "the driver is still up when the deadline passes";
    EXPECT_EQ(ctrl->hotunplug_deadline.load(), 0);
    EXPECT_EQ(calls.begin.load(), 0);

    ASSERT_EQ(fn->ack_unplug(), 0);
    for (int i = 0; i < 30000 && calls.begin == 0; i++)
        usleep(1000);
    usleep(20000); // several more progress passes that still see state 3
    EXPECT_EQ(calls.begin.load(), 1);
    EXPECT_EQ(calls.timeout.load(), 1);
}

// Live migration: the state of a suspended controller goes to a file and a new controller continues from it,
// with the host's rings and data intact; a short file and a full device fail.
TEST_F(VblkHost, StateRoundTripsThroughAFileIntoANewController)
{
    make_bdev("Vb0", false);
    ASSERT_TRUE(start_ctrl(attr("spdk", "Vb0")));
    ASSERT_EQ(open_host(2), 0);
    host_buf w = alloc(8192), r = alloc(8192);
    for (int i = 0; i < 8192; i++)
        w.ptr[i] = uint8_t(i ^ 0x5A);
    for (uint16_t q = 0; q < 2; q++)
        EXPECT_EQ(rw(q, true, 16 * q, w, 8192), VIRTIO_BLK_S_OK);

    EXPECT_EQ(svc->run([&] { return virtio_blk_ctrl_lm_enable(ctrl, "lm-chan0"); }), 0);
    EXPECT_EQ(svc->run([&] { return virtio_blk_ctrl_lm_disable(ctrl); }), 0);
    svc->run([&] { return virtio_blk_ctrl_suspend(ctrl); });
    // Suspending is finished by the pollers, so the test waits for the suspended state before it
    // saves.
    for (int i = 0; i < 30000 && !svc->run([&] { return virtio_blk_ctrl_is_suspended(ctrl); }); i++)
        usleep(1000);
    std::string path = env.dir + "/vblk.state";
    ASSERT_EQ(svc->run([&] { return virtio_blk_ctrl_state_save(ctrl, path.c_str()); }), 0);
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u) << "the state file is the owner's alone";
    int size = kest_virtio_ctrl_state_size(ctrl->lib, nullptr, nullptr, nullptr);
    EXPECT_EQ(sb.st_size, size) << "the library's blob, nothing else";

    // Writes to /dev/full fail for lack of space, so the save meets an error after the file was
    // opened.
    std::string log = read_log([&] { EXPECT_EQ(svc->run([&] { return virtio_blk_ctrl_state_save(ctrl, "/dev/full"); }), -22); });
    EXPECT_NE(log.find("Failed to save state"), std::string::npos) << "a full device is no success";
    std::string shortp = env.dir + "/short.state";
    auto slurp = [](const std::string &p) {
        std::ifstream in(p, std::ios::binary);
        return std::vector<char>((std::istreambuf_iterator<char>(in)), {});
    };
    std::vector<char> blob = slurp(path);
    // The copy lacks the last byte. The temporary stream is closed at the end of the statement, so
    // the file is complete on disk before the restore opens it.
    std::ofstream(shortp, std::ios::binary).write(blob.data(), (std::streamsize)blob.size() - 1);
    log = read_log([&] { EXPECT_EQ(svc->run([&] { return virtio_blk_ctrl_state_restore(ctrl, shortp.c_str()); }), -22); });
    EXPECT_NE(log.find("Failed to save state"), std::string::npos);
    std::string missing = env.dir + "/none.state";
    log = read_log([&] { EXPECT_EQ(svc->run([&] { return virtio_blk_ctrl_state_restore(ctrl, missing.c_str()); }), -22); });
    EXPECT_NE(log.find("Failed to open " + missing), std::string::npos);

    // A new controller opened suspended takes the saved state and goes on with the host's rings.
    stop_ctrl();
    auto a = attr("spdk", "Vb0");
    a.suspend = 1;
    a.recover = 1;
    ASSERT_TRUE(start_ctrl(a));
    ASSERT_EQ(svc->run([&] { return virtio_blk_ctrl_state_restore(ctrl, path.c_str()); }), 0);
    // Saved again at once, whether or not the register poll has armed the queues yet, the state is the same.
    std::string again = env.dir + "/again.state";
    ASSERT_EQ(svc->run([&] { return virtio_blk_ctrl_state_save(ctrl, again.c_str()); }), 0);
    EXPECT_EQ(slurp(again), blob);
    // Resumed only after the restore, so that no request is taken before the saved queue state is
    // in place.
    svc->run([&] { return virtio_blk_ctrl_resume(ctrl); });
    for (uint16_t q = 0; q < 2; q++) {
        // Cleared for each queue, so a match comes from this read and not from the one before.
        memset(r.ptr, 0, 8192);
        EXPECT_EQ(rw(q, false, 16 * q, r, 8192), VIRTIO_BLK_S_OK);
        EXPECT_EQ(memcmp(r.ptr, w.ptr, 8192), 0) << q;
    }
}

} // namespace

namespace {

// The virtio-fs counterpart of VblkHost. Its controller has the device type none, so there is no
// bdev to manage, and the base class supplies the two IO threads.
class VfsHost : public ServiceTest {
protected:
    void release() override
    {
        host.reset();
        fn.reset();
        stop();
    }
    // Starts the controller and its pollers and finds the host function, but leaves the driver's
    // open to the test, which picks the number of request queues. num_queues counts the
    // high-priority queue as well.
    bool start(const char *tag, uint32_t num_queues)
    {
        virtio_fs_ctrl_init_attr a = {};
        a.emu_manager = "kestsim0";
        a.vf_index = -1;
        a.dev_type = "none";
        a.num_threads = 2;
        a.num_queues = num_queues;
        a.queue_depth = 32;
        a.tag = tag;
        ctrl = svc->run([&] { return virtio_fs_ctrl_init(&a); });
        if (!ctrl)
            return false;
        pollers = std::make_unique<vtest::driven<virtio_fs_ctrl>>(*svc, ctrl, vtest::fs_progress,
                                                                  virtio_fs_ctrl_progress_io);
        fn = kesthost::function::open("kestsim0/pf0", kesthost::kind::virtio_fs);
        host = std::make_unique<kesthost::vfs_host>(*fn);
        return true;
    }
    void stop()
    {
        if (!ctrl)
            return;
        // As with the block controller, the pollers end before the destroy. This destroy takes no
        // completion callback, so there is nothing to wait for afterwards.
        pollers.reset();
        svc->run([&] { virtio_fs_ctrl_destroy(ctrl); });
        ctrl = nullptr;
    }
    virtio_fs_ctrl *ctrl = nullptr;
    std::unique_ptr<vtest::driven<virtio_fs_ctrl>> pollers;
    std::unique_ptr<kesthost::function> fn;
    std::unique_ptr<kesthost::vfs_host> host;
};

TEST_F(VfsHost, TheHostSeesTheWhole36CharacterTagAndTheRequestQueuesAndEveryRequestFails)
{
    // 7 + 28 + 1 characters fill the 36-byte field to the end, which leaves no room for a
    // terminator.
    std::string tag = "fs-tag-" + std::string(28, 'q') + "!";
    ASSERT_EQ(tag.size(), 36u);
    ASSERT_TRUE(start(tag.c_str(), 3));
    ASSERT_EQ(host->open(2, 32), 0);
    EXPECT_EQ(host->tag(), tag);
    // Layout from linux/virtio_fs.h: 36 tag bytes, then the le32 count of request queues.
    virtio_fs_config cfg;
    host->dev().read_config(&cfg, 0, sizeof(cfg));
    EXPECT_EQ(memcmp(cfg.tag, tag.data(), 36), 0) << "no terminator taken from the tag's room";
    EXPECT_EQ(le32toh(cfg.num_request_queues), 2u) << "the high-priority queue is not counted";

    // A request on each kind of queue comes back with the error of a device that has nothing behind it.
    for (uint16_t q : {0, 1, 2}) {
        fuse_in_header in = {};
        in.len = sizeof(in);
        in.opcode = FUSE_GETATTR;
        // A different id for each request shows that the reply belongs to it.
        in.unique = 7 + q;
        fuse_out_header out = {};
        uint32_t out_len = 0;
        ASSERT_EQ(host->request(q, &in, sizeof(in), &out, sizeof(out), &out_len), 0) << q;
        EXPECT_EQ(out_len, sizeof(out));
        EXPECT_EQ(out.error, -ENODEV) << q;
        EXPECT_EQ(out.unique, in.unique);
    }
}

TEST_F(VfsHost, NoQueueCountLeavesTheLibraryDefaultInsteadOfWrapping)
{
    ASSERT_TRUE(start("tag0", 0));
    ASSERT_EQ(host->open(1, 32), 0);
    uint32_t n = 0;
    // Reads the one field at its offset. Taking the high-priority queue off a count of 0 would
    // give 65535 in 16 bits, so the value must lie below that and be at least 1.
    host->dev().read_config(&n, offsetof(virtio_fs_config, num_request_queues), sizeof(n));
    EXPECT_GE(le32toh(n), 1u);
    EXPECT_LT(le32toh(n), 65535u);
}

} // namespace

namespace {

struct vf_calls {
    std::atomic<int> calls{0};
    // The start values differ from the expected 1 and 3, so a field that the callback did not set
    // is noticed.
    std::atomic<uint32_t> pf{99}, count{99};
};

TEST(VblkVf, AVfCountWrittenByTheHostReachesTheCallbackWithThePfIndex)
{
    // This environment replaces the default one: physical function 1 exists and allows up to 4
    // virtual functions, which the 3 requested below stay within.
    kesttest::sim_env env(R"({"managers": [{"name": "kestsim0", "types": ["virtio_blk"],
                               "virtio_blk": [{"pf": 0}, {"pf": 1, "total_vfs": 4}]}]})");
    kestsim::set_strict(true);
    {
        // The service lives in an inner scope, so its shutdown is finished before the misuse count
        // is read.
        vtest::service svc(1);
        ASSERT_TRUE(svc.ok());
        vf_calls seen;
        virtio_blk_ctrl_init_attr a = {};
        a.emu_manager = "kestsim0";
        a.pf_index = 1;
        a.vf_index = -1;
        a.bdev_type = "none";
        a.num_threads = 1;
        a.vf_change_ctx = &seen;
        a.vf_change_cb = [](void *ctx, uint32_t pf, uint32_t count) {
            auto *s = static_cast<vf_calls *>(ctx);
            s->pf = pf;
            s->count = count;
            // The counter goes up last, so once the waiting loop sees it change, pf and count
            // already hold their new values.
            s->calls++;
        };
        virtio_blk_ctrl *ctrl = svc.run([&] { return virtio_blk_ctrl_init(&a); });
        ASSERT_NE(ctrl, nullptr);
        {
            // The inner scope closes the host function and stops the pollers before the controller
            // is destroyed.
            vtest::driven<virtio_blk_ctrl> pollers(svc, ctrl, virtio_blk_ctrl_progress, virtio_blk_ctrl_progress_io);
            auto fn = kesthost::function::open("kestsim0/pf1", kesthost::kind::virtio_blk);
            ASSERT_NE(fn, nullptr);
            ASSERT_EQ(fn->set_num_vfs(3), 0);
            for (int i = 0; i < 30000 && seen.calls == 0; i++)
                usleep(1000);
            EXPECT_EQ(seen.calls.load(), 1);
            EXPECT_EQ(seen.pf.load(), 1u);
            EXPECT_EQ(seen.count.load(), 3u);
        }
        std::atomic<bool> freed{false};
        svc.run([&] { virtio_blk_ctrl_destroy(ctrl, [](void *f) { static_cast<std::atomic<bool> *>(f)->store(true); }, &freed); });
        for (int i = 0; i < 30000 && !freed; i++)
            usleep(1000);
        EXPECT_TRUE(freed);
    }
    EXPECT_EQ(kestsim::misuse().total(), 0u);
}

} // namespace
