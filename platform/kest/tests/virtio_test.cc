// The virtio controller libraries, driven from the host library's virtio drivers with a test backend.
#include <linux/fuse.h>
#include <linux/virtio_blk.h>
#include <linux/virtio_config.h>
#include <linux/virtio_fs.h>
#include <linux/virtio_pci.h>
#define VIRTIO_RING_NO_LEGACY
#include <linux/virtio_ring.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include <kest_virtio_blk_ctrl.h>
#include <kest_virtio_fs_ctrl.h>
#include "platform/kest/common/simlog.h"
#include "platform/kest/common/virtio_layout.h"
#include "platform/kest/host/virtio_host.h"
#include "platform/kest/tests/sim_env.h"
#include "platform/kest/tests/vblk_backend.h"

namespace {

namespace vio = kestsim::vio;
using kesthost::function;
using kesthost::host_buf;
using kesthost::vblk_host;

// ---- layout against the Linux uapi headers ----

#define SAME_OFFSET(ours, theirs, field) static_assert(offsetof(ours, field) == offsetof(theirs, field), #field)
// The checks run at compile time, and a field that moves stops the build with the field's name as
// the message. Offsets alone are compared for the block configuration, while the file-system
// configuration and the descriptor are held to the same total size too.
SAME_OFFSET(kest_virtio_blk_config, virtio_blk_config, capacity);
SAME_OFFSET(kest_virtio_blk_config, virtio_blk_config, size_max);
SAME_OFFSET(kest_virtio_blk_config, virtio_blk_config, seg_max);
SAME_OFFSET(kest_virtio_blk_config, virtio_blk_config, blk_size);
SAME_OFFSET(kest_virtio_blk_config, virtio_blk_config, physical_block_exp);
SAME_OFFSET(kest_virtio_blk_config, virtio_blk_config, min_io_size);
SAME_OFFSET(kest_virtio_blk_config, virtio_blk_config, opt_io_size);
SAME_OFFSET(kest_virtio_blk_config, virtio_blk_config, wce);
SAME_OFFSET(kest_virtio_blk_config, virtio_blk_config, num_queues);
SAME_OFFSET(kest_virtio_blk_config, virtio_blk_config, max_discard_sectors);
SAME_OFFSET(kest_virtio_blk_config, virtio_blk_config, max_discard_seg);
SAME_OFFSET(kest_virtio_blk_config, virtio_blk_config, discard_sector_alignment);
SAME_OFFSET(kest_virtio_blk_config, virtio_blk_config, max_write_zeroes_sectors);
SAME_OFFSET(kest_virtio_blk_config, virtio_blk_config, max_write_zeroes_seg);
SAME_OFFSET(kest_virtio_blk_config, virtio_blk_config, write_zeroes_may_unmap);
SAME_OFFSET(kest_virtio_fs_config, virtio_fs_config, tag);
SAME_OFFSET(kest_virtio_fs_config, virtio_fs_config, num_request_queues);
static_assert(sizeof(kest_virtio_fs_config) == sizeof(virtio_fs_config));
SAME_OFFSET(vio::desc, vring_desc, addr);
SAME_OFFSET(vio::desc, vring_desc, len);
SAME_OFFSET(vio::desc, vring_desc, flags);
SAME_OFFSET(vio::desc, vring_desc, next);
static_assert(sizeof(vio::desc) == sizeof(vring_desc));

// Compares the library's constants with the kernel's as run-time tables, so one run lists all
// mismatches by name instead of stopping at the first. The device status and the used-ring address
// are checked twice, against the header's macros and against the offsets in its structure.
TEST(VirtioLayout, CommonConfigurationAndBitsMatchTheUapiHeaders)
{
    struct {
        uint32_t ours, theirs;
        const char *what;
    } offs[] = {
        {vio::c_dfselect, VIRTIO_PCI_COMMON_DFSELECT, "device_feature_select"},
        {vio::c_df, VIRTIO_PCI_COMMON_DF, "device_feature"},
        {vio::c_gfselect, VIRTIO_PCI_COMMON_GFSELECT, "driver_feature_select"},
        {vio::c_gf, VIRTIO_PCI_COMMON_GF, "driver_feature"},
        {vio::c_msix, VIRTIO_PCI_COMMON_MSIX, "msix_config"},
        {vio::c_numq, VIRTIO_PCI_COMMON_NUMQ, "num_queues"},
        {vio::c_status, VIRTIO_PCI_COMMON_STATUS, "device_status"},
        {vio::c_cfggen, VIRTIO_PCI_COMMON_CFGGENERATION, "config_generation"},
        {vio::c_qselect, VIRTIO_PCI_COMMON_Q_SELECT, "queue_select"},
        {vio::c_qsize, VIRTIO_PCI_COMMON_Q_SIZE, "queue_size"},
        {vio::c_qmsix, VIRTIO_PCI_COMMON_Q_MSIX, "queue_msix_vector"},
        {vio::c_qenable, VIRTIO_PCI_COMMON_Q_ENABLE, "queue_enable"},
        {vio::c_qnoff, VIRTIO_PCI_COMMON_Q_NOFF, "queue_notify_off"},
        {vio::c_qdesc, VIRTIO_PCI_COMMON_Q_DESCLO, "queue_desc"},
        {vio::c_qavail, VIRTIO_PCI_COMMON_Q_AVAILLO, "queue_driver"},
        {vio::c_qused, VIRTIO_PCI_COMMON_Q_USEDLO, "queue_device"},
        {vio::c_qndata, VIRTIO_PCI_COMMON_Q_NDATA, "queue_notify_data"},
        {vio::c_qreset, VIRTIO_PCI_COMMON_Q_RESET, "queue_reset"},
        {vio::c_status, offsetof(virtio_pci_common_cfg, device_status), "device_status in the struct"},
        {vio::c_qused, offsetof(virtio_pci_common_cfg, queue_used_lo), "queue_used_lo in the struct"},
    };
    for (auto &o : offs)
        EXPECT_EQ(o.ours, o.theirs) << o.what;
    // The feature entries are bit numbers, which users shift into a 64-bit word as 1ull << n,
    // whereas the status and descriptor entries are masks used as they stand. Mixing the two kinds
    // up would still compile.
    struct {
        uint32_t ours, theirs;
        const char *what;
    } bits[] = {
        {KEST_VIRTIO_F_VERSION_1, VIRTIO_F_VERSION_1, "VERSION_1"},
        {KEST_VIRTIO_F_ACCESS_PLATFORM, VIRTIO_F_ACCESS_PLATFORM, "ACCESS_PLATFORM"},
        {KEST_VIRTIO_F_RING_PACKED, VIRTIO_F_RING_PACKED, "RING_PACKED"},
        {KEST_VIRTIO_F_IN_ORDER, VIRTIO_F_IN_ORDER, "IN_ORDER"},
        {KEST_VIRTIO_F_SR_IOV, VIRTIO_F_SR_IOV, "SR_IOV"},
        {KEST_VIRTIO_F_INDIRECT_DESC, VIRTIO_RING_F_INDIRECT_DESC, "INDIRECT_DESC"},
        {KEST_VIRTIO_F_EVENT_IDX, VIRTIO_RING_F_EVENT_IDX, "EVENT_IDX"},
        {KEST_VIRTIO_BLK_F_SIZE_MAX, VIRTIO_BLK_F_SIZE_MAX, "SIZE_MAX"},
        {KEST_VIRTIO_BLK_F_SEG_MAX, VIRTIO_BLK_F_SEG_MAX, "SEG_MAX"},
        {KEST_VIRTIO_BLK_F_GEOMETRY, VIRTIO_BLK_F_GEOMETRY, "GEOMETRY"},
        {KEST_VIRTIO_BLK_F_RO, VIRTIO_BLK_F_RO, "RO"},
        {KEST_VIRTIO_BLK_F_BLK_SIZE, VIRTIO_BLK_F_BLK_SIZE, "BLK_SIZE"},
        {KEST_VIRTIO_BLK_F_FLUSH, VIRTIO_BLK_F_FLUSH, "FLUSH"},
        {KEST_VIRTIO_BLK_F_TOPOLOGY, VIRTIO_BLK_F_TOPOLOGY, "TOPOLOGY"},
        {KEST_VIRTIO_BLK_F_CONFIG_WCE, VIRTIO_BLK_F_CONFIG_WCE, "CONFIG_WCE"},
        {KEST_VIRTIO_BLK_F_MQ, VIRTIO_BLK_F_MQ, "MQ"},
        {KEST_VIRTIO_BLK_F_DISCARD, VIRTIO_BLK_F_DISCARD, "DISCARD"},
        {KEST_VIRTIO_BLK_F_WRITE_ZEROES, VIRTIO_BLK_F_WRITE_ZEROES, "WRITE_ZEROES"},
        {KEST_VIRTIO_STATUS_ACKNOWLEDGE, VIRTIO_CONFIG_S_ACKNOWLEDGE, "S_ACKNOWLEDGE"},
        {KEST_VIRTIO_STATUS_DRIVER, VIRTIO_CONFIG_S_DRIVER, "S_DRIVER"},
        {KEST_VIRTIO_STATUS_DRIVER_OK, VIRTIO_CONFIG_S_DRIVER_OK, "S_DRIVER_OK"},
        {KEST_VIRTIO_STATUS_FEATURES_OK, VIRTIO_CONFIG_S_FEATURES_OK, "S_FEATURES_OK"},
        {KEST_VIRTIO_STATUS_DEVICE_NEEDS_RESET, VIRTIO_CONFIG_S_NEEDS_RESET, "S_NEEDS_RESET"},
        {KEST_VIRTIO_STATUS_FAILED, VIRTIO_CONFIG_S_FAILED, "S_FAILED"},
        {vio::desc_f_next, VRING_DESC_F_NEXT, "DESC_F_NEXT"},
        {vio::desc_f_write, VRING_DESC_F_WRITE, "DESC_F_WRITE"},
        {vio::desc_f_indirect, VRING_DESC_F_INDIRECT, "DESC_F_INDIRECT"},
        {vio::avail_f_no_interrupt, VRING_AVAIL_F_NO_INTERRUPT, "AVAIL_F_NO_INTERRUPT"},
        {vio::no_vector, VIRTIO_MSI_NO_VECTOR, "NO_VECTOR"},
        {KEST_VIRTIO_BLK_ID_BYTES, VIRTIO_BLK_ID_BYTES, "ID_BYTES"},
    };
    for (auto &b : bits)
        EXPECT_EQ(b.ours, b.theirs) << b.what;
}

// ---- fixture: one manager, the virtio-blk PF 0 served by a library controller ----

constexpr uint64_t disk_bytes = 8ull << 20;

// Holds one manager context, one protection domain, one backend and at most one open controller. A
// test opens the controller, then the host function, then the host driver. Host calls that wait
// for the device block their thread, so another thread has to run the progress calls meanwhile;
// host_open() and host_close() arrange that, and rw_pumped() avoids it by submitting and polling
// in turns.
class VirtioBlk : public ::testing::Test {
protected:
    void SetUp() override
    {
        ctx = kesttest::open_manager();
        ASSERT_NE(ctx, nullptr);
        pd = rdma_plat_alloc_pd(ctx->ibv_ctx);
        ASSERT_NE(pd, nullptr);
        be.pd = pd;
    }
    // Runs in the reverse order of set-up. The IO threads use c and are joined before it closes;
    // the controller uses the protection domain, which in turn belongs to the context. The null
    // checks cover a set-up that failed half-way and tests that closed the controller themselves.
    void TearDown() override
    {
        stop_threads();
        if (c)
            close();
        if (pd)
            rdma_plat_dealloc_pd(pd);
        if (ctx) {
            EXPECT_EQ(kest_close(ctx), 0);
        }
    }

    // Builds attributes for physical function 0; a vf_index of -1 goes with the physical-function
    // type. Tests change single fields of the result before passing it to open_with().
    kest_virtio_blk_ctrl_attr attr(uint16_t queues, uint16_t qsize, uint32_t threads)
    {
        kest_virtio_blk_ctrl_attr a{};
        a.type = kest_pci_type::virtio_blk_pf;
        a.pf_index = 0;
        a.vf_index = -1;
        // The callbacks get the fixture back through this pointer and record what they saw in its
        // counters.
        a.cb_ctx = this;
        a.bar_cbs.num_vfs_changed = [](void *p, uint16_t n) {
            auto *self = static_cast<VirtioBlk *>(p);
            self->vf_calls++;
            self->last_vfs = n;
            return 0;
        };
        a.bar_cbs.post_flr = [](void *p) {
            static_cast<VirtioBlk *>(p)->flr_calls++;
            // A plain field, written by whichever thread runs the progress call; the test that
            // reads it makes that call on its own thread.
            static_cast<VirtioBlk *>(p)->flr_thread = std::this_thread::get_id();
            return 0;
        };
        a.pd = pd;
        a.num_threads = threads;
        auto &r = a.regs.virtio_blk;
        r.features = 1ull << VIRTIO_F_VERSION_1 | 1ull << VIRTIO_BLK_F_SIZE_MAX | 1ull << VIRTIO_BLK_F_SEG_MAX |
                     1ull << VIRTIO_BLK_F_BLK_SIZE | 1ull << VIRTIO_BLK_F_MQ | 1ull << VIRTIO_BLK_F_FLUSH;
        r.num_queues = queues;
        r.queue_size = qsize;
        // Capacity is counted in 512-byte sectors whatever the block size: 8 MiB gives 16384.
        r.capacity = disk_bytes / 512;
        r.size_max = 4096;
        r.seg_max = 16;
        r.blk_size = be.block;
        return a;
    }
    bool open(uint16_t queues = 1, uint16_t qsize = 64, uint32_t threads = 1, bool in_order = false)
    {
        auto a = attr(queues, qsize, threads);
        a.force_in_order = in_order;
        return open_with(a);
    }
    // Returns true only when both the controller and its key exist. If the key fails, c stays set,
    // so TearDown() still closes the controller.
    bool open_with(const kest_virtio_blk_ctrl_attr &a)
    {
        // The table is a fixture member because the controller is given its address, and a local
        // one would be gone when this call returns.
        ops = kesttest::vblk_backend::table();
        c = kest_virtio_blk_ctrl_open(ctx, &a, &ops, &be);
        if (!c)
            return false;
        // The key is made from the controller's device, so it can exist only after the open. The
        // backend needs its id to resolve host addresses, so zero-copy transfers work from here
        // on.
        key = kest_create_cross_mkey(pd, c->dev);
        be.key = key ? key->id : 0;
        return key != nullptr;
    }
    // Needs an open controller. The key goes first because it was made from the controller's
    // device, and both pointers are cleared so that TearDown() does not release them again.
    void close()
    {
        if (key)
            kest_destroy_cross_mkey(key);
        key = nullptr;
        EXPECT_EQ(kest_virtio_blk_ctrl_close(c), 0);
        c = nullptr;
    }
    // The service's pollers, played by this thread.
    void pump(int n = 4)
    {
        // The register poll comes before the IO poll in each round. Both run on the calling
        // thread, so this must not overlap with start_threads() on the same queues: two threads in
        // one queue count as misuse.
        for (int i = 0; i < n; i++) {
            kest_virtio_blk_ctrl_progress(c);
            kest_virtio_blk_ctrl_io_progress(c);
        }
    }
    std::unique_ptr<function> host()
    {
        return function::open("kestsim0/pf0", kesthost::kind::virtio_blk);
    }
    // The host driver goes live while the register poll runs.
    int host_open(vblk_host &h, uint16_t queues, uint16_t qsize = 0, bool irq = true)
    {
        // The driver's open waits for answers that come from the register poll, so calling it
        // without the second thread would leave nobody to answer. The poller is joined before
        // pump(), which keeps the register poll on one thread at a time.
        std::atomic<bool> done{false};
        std::thread poller([&] {
            while (!done)
                kest_virtio_blk_ctrl_progress(c);
        });
        int rc = h.open(queues, qsize, irq);
        done = true;
        poller.join();
        pump();
        return rc;
    }
    // A controller of queues queues and a host driver live on it, with a 4 KiB buffer of the host's.
    bool live(uint16_t queues, uint16_t qsize, uint32_t threads)
    {
        // Stops at the first step that fails. The function, driver and buffer are stored in the
        // fixture so that they outlive this call; tests take them from fn_, h_ and buf_.
        if (!open(queues, qsize, threads) || !(fn_ = host()))
            return false;
        h_ = std::make_unique<vblk_host>(*fn_);
        return host_open(*h_, queues) == 0 && fn_->alloc(4096, 4096, buf_) == 0;
    }
    // The host driver resets the device, which answers from its register poll.
    int host_close(vblk_host &h)
    {
        // Unlike host_open(), the poller runs the IO progress as well, because a reset is not
        // answered while transfers are still open and their completions have to be taken in.
        std::atomic<bool> done{false};
        std::thread poller([&] {
            while (!done) {
                kest_virtio_blk_ctrl_progress(c);
                kest_virtio_blk_ctrl_io_progress(c);
            }
        });
        int rc = h.close();
        done = true;
        poller.join();
        return rc;
    }
    // Service IO threads.
    void start_threads(uint32_t n)
    {
        // Set before the threads start, since they leave their loop as soon as they see it false.
        // Thread t serves index t, so n must not exceed the num_threads the controller was opened
        // with; a larger index is refused with -22.
        running = true;
        for (uint32_t t = 0; t < n; t++)
            io.emplace_back([this, t] {
                while (running)
                    kest_virtio_blk_ctrl_io_progress_thread(c, static_cast<int>(t));
            });
    }
    void stop_threads()
    {
        // May be called with no thread running, as TearDown() does after a test that stopped them
        // itself; the cleared vector keeps a thread from being joined twice.
        running = false;
        for (auto &t : io)
            t.join();
        io.clear();
    }
    // A host request with the service pumped from this thread until it answers.
    uint8_t rw_pumped(vblk_host &h, uint16_t q, bool write, uint64_t sector, const host_buf &b, size_t len)
    {
        // The start value 0x7f is none of the status codes the tests expect, so a request that was
        // never answered cannot pass for a successful one. The loop gives up after 10000 rounds
        // and reports that through the check on done.
        uint8_t st = 0x7f;
        bool done = false;
        EXPECT_EQ(h.submit_rw(q, write, sector, b, len, [&](uint8_t s) {
            st = s;
            done = true;
        }),
                  0);
        for (int i = 0; i < 10000 && !done; i++) {
            pump(1);
            h.poll(q);
        }
        EXPECT_TRUE(done);
        return st;
    }

    // Members are destroyed in reverse order, so the simulated environment, declared first,
    // outlasts the others.
    kesttest::sim_env env;
    kest_context *ctx = nullptr;
    ibv_pd *pd = nullptr;
    kesttest::vblk_backend be{disk_bytes, 512};
    kest_virtio_blk_dev_ops ops{};
    kest_virtio_blk_ctrl *c = nullptr;
    kest_cross_mkey *key = nullptr;
    std::atomic<int> vf_calls{0}, flr_calls{0};
    std::atomic<uint16_t> last_vfs{0};
    std::thread::id flr_thread;
    std::atomic<bool> running{false};
    std::vector<std::thread> io;
    // Declared before h_, so the host driver is destroyed ahead of the function it was built on.
    std::unique_ptr<function> fn_;
    std::unique_ptr<vblk_host> h_;
    host_buf buf_;
};

// Reads the same settings three ways: through the host driver, from raw bytes of the mapped
// registers, and from the library's own copy. A wrong offset shared by both of our sides would
// slip past the first way but shows in the second, which uses the kernel's offsets.
TEST_F(VirtioBlk, HostSeesTheDeviceConfigurationAndRegistersAtTheirOffsets)
{
    ASSERT_TRUE(open(4, 128));
    auto fn = host();
    ASSERT_TRUE(fn);
    vblk_host h(*fn);
    ASSERT_EQ(host_open(h, 4), 0);
    EXPECT_EQ(h.capacity(), disk_bytes / 512);
    EXPECT_EQ(h.config().size_max, 4096u);
    EXPECT_EQ(h.config().seg_max, 16u);
    EXPECT_EQ(h.blk_size(), 512u);
    EXPECT_EQ(h.config().num_queues, 4u);
    EXPECT_EQ(h.dev().queues(), 4u);
    EXPECT_EQ(h.dev().queue_size(0), 128u);
    EXPECT_TRUE(h.dev().features() & (1ull << VIRTIO_F_VERSION_1));
    // The bytes in the BAR sit where the uapi structures put them.
    const uint8_t *bar = fn->mapping().bar();
    // A live driver has set acknowledge, driver, driver-ok and features-ok, that is 1 + 2 + 4 + 8
    // = 15. The equality also shows that neither the failed bit nor the needs-reset bit is set.
    EXPECT_EQ(bar[vio::common_off + VIRTIO_PCI_COMMON_STATUS], VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER |
                                                                 VIRTIO_CONFIG_S_FEATURES_OK |
                                                                 VIRTIO_CONFIG_S_DRIVER_OK);
    uint16_t nq;
    memcpy(&nq, bar + vio::common_off + VIRTIO_PCI_COMMON_NUMQ, 2);
    EXPECT_EQ(nq, 4);
    virtio_blk_config raw;
    memcpy(&raw, bar + vio::devcfg_off, sizeof(raw));
    EXPECT_EQ(raw.capacity, disk_bytes / 512);
    EXPECT_EQ(raw.blk_size, 512u);
    // A vector the function lacks reads back as NO_VECTOR.
    kesthost::virtio_regs &regs = h.dev().regs();
    // The per-queue registers act on the queue chosen here. Queue 3 answers with vector 4, since
    // vector 0 is the one for configuration changes. The selector goes back to 0 afterwards.
    regs.write16(VIRTIO_PCI_COMMON_Q_SELECT, 3);
    uint16_t vec = regs.read16(VIRTIO_PCI_COMMON_Q_MSIX);
    EXPECT_EQ(vec, 4) << "queue q on vector q + 1";
    regs.write16(VIRTIO_PCI_COMMON_Q_SELECT, 0);
    // The library's images follow the host.
    EXPECT_EQ(c->bar_curr->device_status & KEST_VIRTIO_STATUS_DRIVER_OK, KEST_VIRTIO_STATUS_DRIVER_OK);
    EXPECT_FALSE(kest_virtio_ctrl_is_stopped(c));
    std::string id;
    uint8_t st = 0xff;
    bool got = false;
    // The first identity request is submitted and polled step by step on this thread, which also
    // plays the service.
    ASSERT_EQ(h.submit_simple(0, VIRTIO_BLK_T_GET_ID, 0, nullptr, 0, true, [&](uint8_t s, uint32_t) {
        st = s;
        got = true;
    }),
              0);
    for (int i = 0; i < 100 && !got; i++) {
        pump(1);
        h.poll(0);
    }
    EXPECT_EQ(st, VIRTIO_BLK_S_OK);
    // get_id() waits for its answer, so from here the service needs a thread of its own.
    start_threads(1);
    ASSERT_EQ(h.get_id(1, id, &st), 0);
    EXPECT_EQ(st, VIRTIO_BLK_S_OK);
    // The serial fills all 20 bytes and has no terminating zero, so the length has to be given.
    EXPECT_EQ(id, std::string(be.serial, 20));
}

// One way of moving data, combined from where the buffers come from, who completes and whether
// order is forced. The rows are filled by position and several neighbours are bool, so a field
// inserted in the middle would shift values without a compile error.
struct rt_case {
    const char *name;
    bool zcopy, zcopy_refuse, pool, pool_deferred;
    kesttest::completion mode;
    bool in_order;
    bool polling = false; // the host reaps without interrupts
};

class VirtioBlkRoundTrip : public VirtioBlk, public ::testing::WithParamInterface<rt_case> {};

// Four host threads drive four queues that two service threads share. Each writes a pattern,
// clears its buffers, reads the data back and compares. Host threads count problems in bad instead
// of asserting, and the totals are checked once all threads have ended.
TEST_P(VirtioBlkRoundTrip, DataOnSeveralQueuesAndThreads)
{
    const rt_case &p = GetParam();
    // The backend's settings are made before the controller opens and before any thread starts, as
    // they are not atomic.
    be.zcopy = p.zcopy;
    be.zcopy_refuse = p.zcopy_refuse;
    be.pool = p.pool;
    be.pool_deferred = p.pool_deferred;
    be.mode = p.mode;
    if (p.mode == kesttest::completion::other_thread)
        be.start_thread();
    constexpr uint16_t nq = 4;
    ASSERT_TRUE(open(nq, 64, 2, p.in_order));
    auto fn = host();
    ASSERT_TRUE(fn);
    vblk_host h(*fn);
    ASSERT_EQ(host_open(h, nq, 0, !p.polling), 0);
    start_threads(2);
    // With deferred pool buffers a request stands still until deliver_pool() runs, so a separate
    // thread keeps delivering. It must run until the host threads are done, or their last requests
    // would time out.
    std::atomic<bool> deliver{p.pool_deferred};
    std::thread pool_thread;
    if (p.pool_deferred)
        pool_thread = std::thread([&] {
            while (deliver)
                be.deliver_pool();
        });
    // One host thread per queue, each on its own region, with requests in flight at once.
    std::vector<std::thread> hosts;
    std::atomic<int> bad{0};
    for (uint16_t q = 0; q < nq; q++)
        hosts.emplace_back([&, q] {
            // 8 requests in 6 rounds make 48 writes and 48 reads per queue, the number the
            // statistics are compared with below.
            constexpr int depth = 8, rounds = 6;
            constexpr size_t len = 16384;
            std::vector<host_buf> bufs(depth);
            for (auto &b : bufs)
                if (fn->alloc(len, 4096, b))
                    bad++;
            // Each queue has its own 1 MiB, so queue 3 starts at sector 6144. A batch covers 8
            // times 32 sectors, 128 KiB, so the threads do not touch each other's data.
            uint64_t base = q * (1ull << 20) / 512;
            // All depth requests of one direction in flight, then wait for them.
            auto batch = [&](bool write) {
                // Counts the answers still due. A failed submission leaves it above zero, so the
                // wait then ends by its timeout.
                std::atomic<int> left{depth};
                for (int d = 0; d < depth; d++)
                    if (h.submit_rw(q, write, base + d * (len / 512), bufs[d], len, [&](uint8_t s) {
                            bad += s != VIRTIO_BLK_S_OK;
                            left--;
                        }))
                        bad++;
                // A result of -110 is a timeout after 5000 ms. Leaving the loop then, rather than
                // waiting on, keeps a lost completion from hanging the test.
                while (left > 0)
                    if (h.wait(q, 5000) == -110)
                        break;
                // Requests that were not answered are added as failures.
                bad += left.load();
            };
            for (int r = 0; r < rounds; r++) {
                // The byte depends on queue, request, round and position, so data from another
                // queue, a neighbouring request or the round before shows up. Queue 1, request 2,
                // round 3 starts with 31 + 14 + 9 = 54, and values wrap at 256.
                for (int d = 0; d < depth; d++)
                    for (size_t i = 0; i < len; i++)
                        bufs[d].ptr[i] = static_cast<uint8_t>(q * 31 + d * 7 + r * 3 + i);
                batch(true);
                // Cleared so that a read which reports success without moving data cannot pass on
                // what the write left in the buffer.
                for (int d = 0; d < depth; d++)
                    memset(bufs[d].ptr, 0, len);
                batch(false);
                for (int d = 0; d < depth; d++)
                    for (size_t i = 0; i < len; i++)
                        if (bufs[d].ptr[i] != static_cast<uint8_t>(q * 31 + d * 7 + r * 3 + i)) {
                            // One wrong byte is enough; the buffer counts once and the rest of it
                            // is skipped.
                            bad++;
                            break;
                        }
            }
        });
    for (auto &t : hosts)
        t.join();
    // Deliveries end only after the host threads have been joined, and the IO threads stop before
    // the statistics are read, so the figures no longer move.
    deliver = false;
    if (pool_thread.joinable())
        pool_thread.join();
    stop_threads();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(h.dev().protocol_faults(), 0u);
    // Shows which path was taken. A refused zero-copy request must still succeed, through buffers:
    // then buf_ops has risen and zc_ops has stayed at 0.
    if (p.zcopy && !p.zcopy_refuse) {
        EXPECT_GT(be.zc_ops.load(), 0u);
        EXPECT_EQ(be.buf_ops.load(), 0u);
    } else {
        EXPECT_EQ(be.zc_ops.load(), 0u);
        EXPECT_GT(be.buf_ops.load(), 0u);
    }
    // Every queue counted its reads and writes.
    for (uint16_t q = 0; q < nq; q++) {
        const kest_virtio_q_io_stats *s = kest_virtio_ctrl_q_io_stats(c, q);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->read_ios, 48u);
        EXPECT_EQ(s->write_ios, 48u);
        EXPECT_EQ(s->completed_read_ios, 48u);
        EXPECT_EQ(s->err_read_ios + s->err_write_ios, 0u);
        // Nothing may be left at any stage: in the backend, on its way to the host, or taken in
        // and unfinished.
        EXPECT_EQ(s->outstanding_in_bdev_ios + s->outstanding_to_host_ios + s->outstanding_in_ios, 0u);
        // The backend may finish on another thread, but with order forced no read may be counted
        // as completed out of turn.
        if (p.in_order) {
            EXPECT_EQ(s->completed_unordered_read_ios, 0u);
        }
    }
    // Queues count from 0, so nq is one past the last and must give null rather than a neighbour's
    // figures.
    EXPECT_EQ(kest_virtio_ctrl_q_io_stats(c, nq), nullptr);
    EXPECT_EQ(kestsim::misuse().total(), 0u);
}

// The last argument turns the row's name into the test's suffix, so names have to be unique and
// made of letters, digits and underscores. One row sets the trailing polling field; the others
// leave it at false.
INSTANTIATE_TEST_SUITE_P(
    Modes, VirtioBlkRoundTrip,
    ::testing::Values(rt_case{"zero_copy", true, false, false, false, kesttest::completion::at_once, false},
                      rt_case{"zero_copy_refused_by_the_system", true, true, false, false,
                              kesttest::completion::at_once, false},
                      rt_case{"malloc_buffers", false, false, false, false, kesttest::completion::at_once, false},
                      rt_case{"malloc_buffers_host_polling", false, false, false, false,
                              kesttest::completion::at_once, false, true},
                      rt_case{"pool_buffers_deferred", false, false, true, true, kesttest::completion::at_once, false},
                      rt_case{"completions_from_another_thread", false, false, false, false,
                              kesttest::completion::other_thread, false},
                      rt_case{"in_order_from_another_thread", true, false, false, false,
                              kesttest::completion::other_thread, true}),
    [](const ::testing::TestParamInfo<rt_case> &i) { return std::string(i.param.name); });

// ---- chains built by hand ----

enum class outcome { request_fails, device_fails };

// A malformed chain and what must come of it. build() writes straight into the descriptor table of
// a queue of 8, so it may use indexes 0 to 7. A null counter means that no debug counter is
// compared.
struct chain_case {
    const char *name;
    outcome expect;
    // Fills descriptors 0.. of the raw ring; returns the head to publish. hdr/data/status are host addresses.
    uint16_t (*build)(vring_desc *d, uint64_t hdr, uint64_t data, uint64_t status, uint64_t window_end);
    const char *counter; // debug counter that must move
};

// Lays out the usual request: a 16-byte header the device reads, the data, and one status byte the
// device writes. dflags gives the direction of the data, with the write flag for a disk read.
// Callers spoil single fields afterwards; the head is 0.
uint16_t put3(vring_desc *d, uint64_t hdr, uint64_t data, uint32_t dlen, uint16_t dflags, uint64_t status)
{
    d[0] = {hdr, 16, VRING_DESC_F_NEXT, 1};
    d[1] = {data, dlen, static_cast<uint16_t>(dflags | VRING_DESC_F_NEXT), 2};
    d[2] = {status, 1, VRING_DESC_F_WRITE, 0};
    return 0;
}

// In the request_fails rows the chain can still be followed to its status byte, where an error can
// be reported. The device_fails rows break the walk itself: a head of 200 or a next of 9999 in a
// queue of 8, a status descriptor that points back to descriptor 1, or an indirect flag that was
// not negotiated. In the last row 6 data segments meet a limit of 5, and with header and status
// they fill all 8 descriptors.
const chain_case chain_cases[] = {
    {"head_outside_queue", outcome::device_fails,
     [](vring_desc *d, uint64_t h, uint64_t x, uint64_t s, uint64_t) -> uint16_t {
         put3(d, h, x, 4096, VRING_DESC_F_WRITE, s);
         return 200;
     },
     nullptr},
    {"loop", outcome::device_fails,
     [](vring_desc *d, uint64_t h, uint64_t x, uint64_t s, uint64_t) -> uint16_t {
         put3(d, h, x, 4096, VRING_DESC_F_WRITE, s);
         d[2].flags |= VRING_DESC_F_NEXT;
         d[2].next = 1;
         return 0;
     },
     "desc_list_exceed_limit"},
    {"next_outside_queue", outcome::device_fails,
     [](vring_desc *d, uint64_t h, uint64_t x, uint64_t s, uint64_t) -> uint16_t {
         put3(d, h, x, 4096, VRING_DESC_F_WRITE, s);
         d[1].next = 9999;
         return 0;
     },
     "bad_descriptor_error"},
    {"indirect_without_feature", outcome::device_fails,
     [](vring_desc *d, uint64_t h, uint64_t x, uint64_t s, uint64_t) -> uint16_t {
         put3(d, h, x, 4096, VRING_DESC_F_WRITE, s);
         d[1].flags |= VRING_DESC_F_INDIRECT;
         return 0;
     },
     "bad_descriptor_error"},
    {"data_at_address_zero", outcome::request_fails,
     [](vring_desc *d, uint64_t h, uint64_t, uint64_t s, uint64_t) -> uint16_t {
         return put3(d, h, 0, 4096, VRING_DESC_F_WRITE, s);
     },
     "bad_descriptor_error"},
    {"data_below_the_window", outcome::request_fails,
     [](vring_desc *d, uint64_t h, uint64_t, uint64_t s, uint64_t) -> uint16_t {
         return put3(d, h, 0x1000, 4096, VRING_DESC_F_WRITE, s);
     },
     "bad_descriptor_error"},
    {"data_across_the_window_end", outcome::request_fails,
     [](vring_desc *d, uint64_t h, uint64_t, uint64_t s, uint64_t end) -> uint16_t {
         return put3(d, h, end - 512, 4096, VRING_DESC_F_WRITE, s);
     },
     "bad_descriptor_error"},
    {"read_with_device_readable_data", outcome::request_fails,
     [](vring_desc *d, uint64_t h, uint64_t x, uint64_t s, uint64_t) -> uint16_t {
         return put3(d, h, x, 4096, 0, s);
     },
     "invalid_buffer"},
    {"readable_after_writable", outcome::request_fails,
     [](vring_desc *d, uint64_t h, uint64_t x, uint64_t s, uint64_t) -> uint16_t {
         d[0] = {h, 16, VRING_DESC_F_NEXT, 1};
         d[1] = {x, 512, VRING_DESC_F_NEXT | VRING_DESC_F_WRITE, 2};
         d[2] = {x + 512, 512, VRING_DESC_F_NEXT, 3};
         d[3] = {s, 1, VRING_DESC_F_WRITE, 0};
         return 0;
     },
     "bad_descriptor_error"},
    {"more_segments_than_seg_max", outcome::request_fails,
     [](vring_desc *d, uint64_t h, uint64_t x, uint64_t s, uint64_t) -> uint16_t {
         d[0] = {h, 16, VRING_DESC_F_NEXT, 1};
         for (uint16_t i = 1; i <= 6; i++)
             d[i] = {x + 512ull * (i - 1), 512, VRING_DESC_F_NEXT | VRING_DESC_F_WRITE, static_cast<uint16_t>(i + 1)};
         d[7] = {s, 1, VRING_DESC_F_WRITE, 0};
         return 0;
     },
     "desc_list_exceed_limit"},
};

// Any name other than the three compared here gives network_error, so a table row that uses
// another counter needs its own test added.
uint32_t counter_of(const kest_virtio_debugstat &d, const char *name)
{
    if (!strcmp(name, "bad_descriptor_error"))
        return d.bad_descriptor_error;
    if (!strcmp(name, "desc_list_exceed_limit"))
        return d.desc_list_exceed_limit;
    if (!strcmp(name, "invalid_buffer"))
        return d.invalid_buffer;
    return d.network_error;
}

// Runs the whole table against one controller that stays open. Each case starts a new host driver,
// publishes one bad chain by hand, checks the outcome and resets, which shows as well that a
// failed device recovers by a reset alone.
TEST_F(VirtioBlk, EachBadChainFailsItsRequestOrTheDeviceNeverTheProcess)
{
    auto a = attr(1, 8, 1);
    a.regs.virtio_blk.seg_max = 1; // room for five segments per request
    ASSERT_TRUE(open_with(a));
    auto fn = host();
    ASSERT_TRUE(fn);
    host_buf hdr, data, status, good;
    ASSERT_EQ(fn->alloc(64, 64, hdr), 0);
    ASSERT_EQ(fn->alloc(8192, 4096, data), 0);
    ASSERT_EQ(fn->alloc(64, 64, status), 0);
    ASSERT_EQ(fn->alloc(4096, 4096, good), 0);
    // The first address past the function's host memory. A 4096-byte buffer at window_end - 512
    // therefore has 512 bytes inside and 3584 outside.
    uint64_t window_end = fn->header().mem_base + fn->header().mem_size;
    // The caller provides the per-queue array for the statistics. Before and after share it, so
    // the second call overwrites the first one's entries and only the plain counters can be
    // compared.
    std::vector<kest_virtio_debugstat_queue> qarr(ctx->max_vblk_queues);
    for (const chain_case &cc : chain_cases) {
        SCOPED_TRACE(cc.name);
        vblk_host h(*fn);
        ASSERT_EQ(host_open(h, 1), 0);
        kest_virtio_debugstat before{};
        before.queues = qarr.data();
        ASSERT_EQ(kest_virtio_blk_ctrl_get_debugstat(c, &before), 0);
        // A read from sector 0, which makes the write flag on the data descriptor the right one
        // and a missing flag an error.
        virtio_blk_outhdr oh{VIRTIO_BLK_T_IN, 0, 0};
        memcpy(hdr.ptr, &oh, sizeof(oh));
        // A marker that the device does not write as a status: it must survive where the device
        // fails, and give way to an error code where the request fails.
        status.ptr[0] = 0x5a;
        auto ring = h.dev().raw(0);
        auto *d = reinterpret_cast<vring_desc *>(ring.desc);
        uint16_t head = cc.build(d, hdr.haddr, data.haddr, status.haddr, window_end);
        auto *used = reinterpret_cast<vring_used *>(ring.used);
        // The chain becomes visible to the device here, so the descriptors, header and marker have
        // to be in place before.
        h.dev().publish_raw(0, head);
        // Taken after publishing, yet still the state from before: no other thread serves the
        // device, so nothing happens until pump().
        uint32_t cfg_irqs = fn->irq_count(0);
        uint32_t fatal_before = kest_virtio_ctrl_q_io_stats(c, 0)->fatal_ios;
        pump();
        // Only a request that fails the device counts as fatal.
        EXPECT_EQ(kest_virtio_ctrl_q_io_stats(c, 0)->fatal_ios,
                  fatal_before + (cc.expect == outcome::request_fails ? 0u : 1u));
        kest_virtio_debugstat after{};
        after.queues = qarr.data();
        ASSERT_EQ(kest_virtio_blk_ctrl_get_debugstat(c, &after), 0);
        if (cc.counter) {
            EXPECT_GT(counter_of(after, cc.counter), counter_of(before, cc.counter));
        }
        if (cc.expect == outcome::request_fails) {
            // The used index lies in memory the device side writes, hence the atomic read. It
            // started at 0 for this driver, so 1 means that exactly the bad chain was returned.
            EXPECT_EQ(std::atomic_ref<uint16_t>(used->idx).load(), 1);
            EXPECT_EQ(used->ring[0].id, head);
            EXPECT_EQ(status.ptr[0], VIRTIO_BLK_S_IOERR);
            EXPECT_FALSE(h.dev().status() & VIRTIO_CONFIG_S_NEEDS_RESET);
            // The device goes on serving the next request.
            virtio_blk_outhdr wh{VIRTIO_BLK_T_OUT, 0, 8};
            // The bad request has been answered, so its header and status buffers may be used
            // again. This one is a write of 4096 bytes to sector 8.
            memcpy(hdr.ptr, &wh, sizeof(wh));
            // A well-formed chain on descriptors 3 to 5; its data descriptor has no write flag,
            // since the device reads what it is to store.
            d[3] = {hdr.haddr, 16, VRING_DESC_F_NEXT, 4};
            d[4] = {good.haddr, 4096, VRING_DESC_F_NEXT, 5};
            d[5] = {status.haddr, 1, VRING_DESC_F_WRITE, 0};
            h.dev().publish_raw(0, 3);
            pump();
            EXPECT_EQ(std::atomic_ref<uint16_t>(used->idx).load(), 2);
            EXPECT_EQ(status.ptr[0], VIRTIO_BLK_S_OK);
        } else {
            // No used entry and an untouched status byte: the host learns of the failure from the
            // status register and the interrupt on vector 0.
            EXPECT_EQ(std::atomic_ref<uint16_t>(used->idx).load(), 0);
            EXPECT_TRUE(h.dev().status() & VIRTIO_CONFIG_S_NEEDS_RESET);
            EXPECT_GT(fn->irq_count(0), cfg_irqs) << "configuration interrupt";
            EXPECT_EQ(status.ptr[0], 0x5a);
        }
        // The reset lets the next case begin with empty rings, whichever way this one ended.
        EXPECT_EQ(host_close(h), 0);
    }
    // After a reset the same device serves a well-formed host again.
    vblk_host h(*fn);
    ASSERT_EQ(host_open(h, 1), 0);
    // Reads into the buffer that the good requests wrote from.
    uint8_t st = rw_pumped(h, 0, false, 0, good, 4096);
    EXPECT_EQ(st, VIRTIO_BLK_S_OK);
    EXPECT_EQ(kestsim::misuse().total(), 0u);
}

// Sends request types other than read and write and compares both the status the host gets and the
// backend counter that should move by one.
TEST_F(VirtioBlk, RequestTypesReachTheirBackendOperations)
{
    ASSERT_TRUE(open(1, 64, 1));
    auto fn = host();
    vblk_host h(*fn);
    ASSERT_EQ(host_open(h, 1), 0);
    host_buf seg;
    ASSERT_EQ(fn->alloc(64, 64, seg), 0);
    // One segment covering sectors 8 to 15, shared by the discard and the write-zeroes row.
    virtio_blk_discard_write_zeroes range{};
    range.sector = 8;
    range.num_sectors = 8;
    memcpy(seg.ptr, &range, sizeof(range));
    // A null op means there is no backend counter to compare. Discard and write-zeroes name the
    // same counter because the backend uses one function for both.
    struct {
        const char *name;
        uint32_t type;
        const host_buf *data;
        size_t len;
        uint8_t status;
        std::atomic<uint64_t> *op;
    } cases[] = {
        {"flush", VIRTIO_BLK_T_FLUSH, nullptr, 0, VIRTIO_BLK_S_OK, &be.flushes},
        // The system's discard and write-zeroes complete with an error at once.
        {"discard", VIRTIO_BLK_T_DISCARD, &seg, sizeof(range), VIRTIO_BLK_S_IOERR, &be.discards},
        {"write_zeroes", VIRTIO_BLK_T_WRITE_ZEROES, &seg, sizeof(range), VIRTIO_BLK_S_IOERR, &be.discards},
        {"discard_without_a_segment", VIRTIO_BLK_T_DISCARD, nullptr, 0, VIRTIO_BLK_S_UNSUPP, nullptr},
        {"unknown_type", 99, nullptr, 0, VIRTIO_BLK_S_UNSUPP, nullptr},
    };
    for (auto &cs : cases) {
        SCOPED_TRACE(cs.name);
        // Taken afresh for each row, because two rows share a counter and absolute values would
        // depend on their order.
        uint64_t before = cs.op ? cs.op->load() : 0;
        uint8_t st = 0x7f;
        bool done = false;
        ASSERT_EQ(h.submit_simple(0, cs.type, 0, cs.data, cs.len, false, [&](uint8_t s2, uint32_t) {
            st = s2;
            done = true;
        }),
                  0);
        for (int i = 0; i < 100 && !done; i++) {
            pump(1);
            h.poll(0);
        }
        ASSERT_TRUE(done);
        EXPECT_EQ(st, cs.status);
        if (cs.op) {
            EXPECT_EQ(cs.op->load(), before + 1);
        }
    }
    const kest_virtio_q_io_stats *s = kest_virtio_ctrl_q_io_stats(c, 0);
    // Only the flush counts as a flush, and none of these requests may be booked as a read or a
    // write.
    EXPECT_EQ(s->flush_ios, 1u);
    EXPECT_EQ(s->completed_flush_ios, 1u);
    EXPECT_EQ(s->read_ios + s->write_ios, 0u);
}

// Fills the rings with random descriptors and requires no more than that the process survives, the
// simulator counts no misuse and resets keep working. It makes 60 rounds of up to 8 chains, each
// round with a new host driver.
TEST_F(VirtioBlk, RandomChainsFailRequestsOrTheDeviceNeverTheProcess)
{
    ASSERT_TRUE(open(1, 16, 1));
    auto fn = host();
    host_buf area;
    ASSERT_EQ(fn->alloc(1 << 16, 4096, area), 0);
    uint64_t hi = fn->header().mem_base + fn->header().mem_size;
    // A fixed seed makes the same sequence on each run, so a failure can be repeated. Adding or
    // removing a call of rng() changes all that follows it.
    std::mt19937_64 rng(7);
    int resets = 0, answered = 0;
    for (int round = 0; round < 60; round++) {
        vblk_host h(*fn);
        ASSERT_EQ(host_open(h, 1), 0);
        auto ring = h.dev().raw(0);
        auto *d = reinterpret_cast<vring_desc *>(ring.desc);
        for (int n = 0; n < 8; n++) {
            for (uint16_t i = 0; i < ring.size; i++) {
                // Mostly inside the area, sometimes anywhere, sometimes just past the window.
                uint64_t pick = rng() % 10;
                // Of ten picks seven fall in the area and two are any 64-bit value. The last lies
                // between hi - 63 and hi, so that almost any length runs over the end.
                uint64_t addr = pick < 7 ? area.haddr + rng() % (1 << 16) : pick < 9 ? rng() : hi - rng() % 64;
                d[i].addr = addr;
                // Two lengths in three are below 8192, the others any 32-bit value.
                d[i].len = static_cast<uint32_t>(rng() % 3 ? rng() % 8192 : rng());
                // Values 0 to 7 cover all combinations of the next, write and indirect flags.
                d[i].flags = static_cast<uint16_t>(rng() % 8);
                // Three links in four stay within the ring, which allows long chains and loops;
                // the fourth may point anywhere.
                d[i].next = static_cast<uint16_t>(rng() % 4 ? rng() % ring.size : rng());
            }
            // Headers with valid types now and then, so parsing goes past the first check.
            auto *hdr = reinterpret_cast<virtio_blk_outhdr *>(area.ptr);
            hdr->type = static_cast<uint32_t>(rng() % 16);
            hdr->sector = rng() % 64;
            // The ring has 16 entries, so heads run from 0 to 17, and 16 and 17 are outside the
            // queue.
            h.dev().publish_raw(0, static_cast<uint16_t>(rng() % (ring.size + 2)));
            pump(2);
            // The round ends here because the device now waits for a reset, which host_close()
            // below performs.
            if (h.dev().status() & VIRTIO_CONFIG_S_NEEDS_RESET)
                break;
        }
        // A new driver starts with a used index of 0, so the value read is the number of chains
        // answered in this round.
        answered += std::atomic_ref<uint16_t>(reinterpret_cast<vring_used *>(ring.used)->idx).load();
        resets += (h.dev().status() & VIRTIO_CONFIG_S_NEEDS_RESET) != 0;
        ASSERT_EQ(host_close(h), 0);
    }
    // Both outcomes must have occurred. If one were missing, the random mix would have stopped
    // exercising half of what is meant to be tested.
    EXPECT_GT(resets, 0);
    EXPECT_GT(answered, 0);
    EXPECT_EQ(kestsim::misuse().total(), 0u);
}

// Resets the device while 32 requests are under way and completions arrive from another thread.
// Once the reset is answered the ring memory belongs to the host again, so a late completion must
// not write a used entry there.
TEST_F(VirtioBlk, ResetWithRequestsInFlightLeavesTheOldRingsAlone)
{
    be.mode = kesttest::completion::other_thread;
    be.zcopy = true; // the backend moves data straight to host memory
    be.start_thread();
    ASSERT_TRUE(open(2, 64, 2));
    auto fn = host();
    vblk_host h(*fn);
    ASSERT_EQ(host_open(h, 2), 0);
    start_threads(2);
    // The register poll gets its own thread beside the two IO threads, so the reset meets queues
    // that are being served at that moment.
    std::atomic<bool> mgmt_stop{false};
    std::thread mgmt([&] {
        while (!mgmt_stop)
            kest_virtio_blk_ctrl_progress(c);
    });
    std::vector<host_buf> bufs(32);
    for (auto &b : bufs)
        ASSERT_EQ(fn->alloc(4096, 4096, b), 0);
    for (int i = 0; i < 32; i++)
        ASSERT_EQ(h.submit_rw(i % 2, i % 3 == 0, i * 8, bufs[i], 4096, nullptr), 0);
    // Fetched before the reset, while the driver still knows its rings.
    auto r0 = h.dev().raw(0), r1 = h.dev().raw(1);
    // The host resets at once; once the device has answered, it reuses the ring memory for other data.
    kesthost::virtio_regs &regs = h.dev().regs();
    // Writing 0 to the status register asks for the reset; it is finished only when the device has
    // answered, which the next call waits for.
    regs.write8(VIRTIO_PCI_COMMON_STATUS, 0);
    ASSERT_EQ(regs.wait_reset_done(5000), 0);
    // The size of a used ring of 64 entries: 4 bytes of flags and index, 64 elements of 8 bytes,
    // and a 2-byte event field, 518 in all.
    size_t used_bytes = 4 + 8 * 64 + 2;
    memset(r0.used, 0xAB, used_bytes);
    memset(r1.used, 0xAB, used_bytes);
    // Gives completions still on their way the time to arrive and do damage, if they were going
    // to.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (auto *u : {r0.used, r1.used})
        for (size_t i = 0; i < used_bytes; i++)
            EXPECT_EQ(u[i], 0xAB) << "a used ring written after the reset, byte " << i;
    // Both kinds of service thread are joined before pump(), which runs the same progress calls
    // from this thread.
    mgmt_stop = true;
    mgmt.join();
    stop_threads();
    pump();
    EXPECT_EQ(kestsim::misuse().total(), 0u);
    // Requests still in the backend at the reset are forgotten, not written back.
    for (int i = 0; i < 100 && !kest_virtio_ctrl_is_suspended(c); i++) {
        // Asked for again in each round, as completions may still be arriving from the other
        // thread. Being suspended requires that nothing is in flight, so reaching that state shows
        // that the abandoned requests were let go.
        kest_virtio_ctrl_suspend(c);
        pump();
    }
    EXPECT_TRUE(kest_virtio_ctrl_is_suspended(c));
}

// Writes the queue registers by hand, through the plain virtio driver, since the block driver
// would choose valid values. The register writes and going live succeed from the host's point of
// view; the device judges the queue when it takes up the live driver, and then asks for a reset.
TEST_F(VirtioBlk, BadQueueSetUpFailsTheDeviceWhenTheDriverGoesLive)
{
    ASSERT_TRUE(open(1, 64, 1));
    auto fn = host();
    host_buf ring;
    ASSERT_EQ(fn->alloc(1 << 16, 4096, ring), 0);
    uint64_t end = fn->header().mem_base + fn->header().mem_size;
    // The controller offers 64 entries, so 128 is too many, and 24 is no power of two. An
    // available ring of 64 entries needs over 128 bytes, which do not fit in the 16 left before
    // the end. Descriptor tables must be aligned to 16 bytes and used rings to 4, which the
    // offsets 8 and 0x8002 break.
    struct {
        const char *name;
        uint16_t size;
        uint64_t desc, avail, used;
    } cases[] = {
        {"size_not_a_power_of_two", 24, ring.haddr, ring.haddr + 0x4000, ring.haddr + 0x8000},
        {"size_above_the_maximum", 128, ring.haddr, ring.haddr + 0x4000, ring.haddr + 0x8000},
        {"descriptors_at_address_zero", 64, 0, ring.haddr + 0x4000, ring.haddr + 0x8000},
        {"available_ring_past_the_window", 64, ring.haddr, end - 16, ring.haddr + 0x8000},
        {"used_ring_misaligned", 64, ring.haddr, ring.haddr + 0x4000, ring.haddr + 0x8002},
        {"descriptor_table_misaligned", 64, ring.haddr + 8, ring.haddr + 0x4000, ring.haddr + 0x8000},
    };
    for (auto &cs : cases) {
        SCOPED_TRACE(cs.name);
        kesthost::virtio_host v(*fn);
        std::atomic<bool> done{false};
        // init() waits for the device to answer its reset, so the register poll runs beside it and
        // is joined before the queue is set up.
        std::thread poller([&] {
            while (!done)
                kest_virtio_blk_ctrl_progress(c);
        });
        int rc = v.init(0);
        done = true;
        poller.join();
        ASSERT_EQ(rc, 0);
        kesthost::virtio_regs &r = v.regs();
        // The selector comes first because size, addresses and enable apply to the queue it names;
        // enable comes last, once the others are in place.
        r.write16(VIRTIO_PCI_COMMON_Q_SELECT, 0);
        r.write16(VIRTIO_PCI_COMMON_Q_SIZE, cs.size);
        r.write64(VIRTIO_PCI_COMMON_Q_DESCLO, cs.desc);
        r.write64(VIRTIO_PCI_COMMON_Q_AVAILLO, cs.avail);
        r.write64(VIRTIO_PCI_COMMON_Q_USEDLO, cs.used);
        r.write16(VIRTIO_PCI_COMMON_Q_ENABLE, 1);
        ASSERT_EQ(v.driver_ok(), 0);
        pump();
        EXPECT_TRUE(v.status() & VIRTIO_CONFIG_S_NEEDS_RESET);
        // The flag is used again for the second poller, so it must be false before that thread
        // starts.
        done = false;
        std::thread again([&] {
            while (!done)
                kest_virtio_blk_ctrl_progress(c);
        });
        // Brings the device back for the next row, which uses the same controller.
        EXPECT_EQ(v.reset(), 0);
        done = true;
        again.join();
    }
}

// With zero-copy the backend holds addresses in the host's memory. Answering a reset early would
// let the host reuse a buffer the backend may still write, so the answer has to wait for the
// completion.
TEST_F(VirtioBlk, ResetWaitsForZeroCopyTransfersStillInTheBackend)
{
    be.mode = kesttest::completion::held;
    be.zcopy = true;
    ASSERT_TRUE(live(1, 64, 1));
    vblk_host &h = *h_;
    host_buf b = buf_;
    ASSERT_EQ(h.submit_rw(0, false, 0, b, 4096, nullptr), 0);
    pump();
    // Confirms that the request has reached the backend; otherwise the reset would have nothing to
    // wait for and the test would prove nothing.
    ASSERT_EQ(be.held_count(), 1u);
    kesthost::virtio_regs &regs = h.dev().regs();
    regs.write8(VIRTIO_PCI_COMMON_STATUS, 0);
    pump();
    // A timeout of 0 just looks at the present state, and -110 says that the reset is not answered
    // yet.
    EXPECT_EQ(regs.wait_reset_done(0), -110) << "the backend may still write the host's buffer";
    // The completion is given first and taken in by the next pump(), after which the device can
    // answer.
    be.release_held();
    pump();
    EXPECT_EQ(regs.wait_reset_done(0), 0);
}

// A host can have at most as many chains pending as the queue has entries. An index of 100 with a
// queue of 8 is therefore impossible, and believing it would mean serving stale ring entries.
TEST_F(VirtioBlk, AvailableIndexRunningAheadFailsTheDevice)
{
    ASSERT_TRUE(open(1, 8, 1));
    auto fn = host();
    vblk_host h(*fn);
    ASSERT_EQ(host_open(h, 1), 0);
    auto ring = h.dev().raw(0);
    std::atomic_ref<uint16_t>(reinterpret_cast<vring_avail *>(ring.avail)->idx).store(100);
    pump();
    EXPECT_TRUE(h.dev().status() & VIRTIO_CONFIG_S_NEEDS_RESET);
    EXPECT_FALSE(kest_virtio_ctrl_is_stopped(c)) << "DRIVER_OK stays until the host resets";
}

// Follows a suspend through its stages: requests in the backend, completions given but not written
// back, and then quiet. Six writes are used, four from before the suspend and two submitted during
// it.
TEST_F(VirtioBlk, SuspendStopsFetchingAndWaitsForRequestsInFlight)
{
    be.mode = kesttest::completion::held;
    ASSERT_TRUE(open(1, 64, 1));
    auto fn = host();
    vblk_host h(*fn);
    ASSERT_EQ(host_open(h, 1), 0);
    // Six pages, one for each request, so no two requests in flight share memory.
    host_buf b;
    ASSERT_EQ(fn->alloc(4096 * 6, 4096, b), 0);
    int done = 0;
    // The braces describe page i of the buffer by its host address and by its local pointer, which
    // have to move together. Sectors advance by 8, the 4096 bytes of one page.
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(h.submit_rw(0, true, i * 8, host_buf{b.haddr + 4096ull * i, b.ptr + 4096 * i, 4096}, 4096,
                              [&](uint8_t s) { done += s == VIRTIO_BLK_S_OK; }),
                  0);
    pump();
    EXPECT_EQ(be.held_count(), 4u);
    // The call returns at once and only stops the fetching; whether the controller has come to
    // rest is asked separately.
    EXPECT_EQ(kest_virtio_ctrl_suspend(c), 0);
    EXPECT_FALSE(kest_virtio_ctrl_is_suspended(c)) << "four requests are still in the backend";
    // The host does not know about the suspend and goes on submitting; these two stay in the ring.
    for (int i = 4; i < 6; i++)
        ASSERT_EQ(h.submit_rw(0, true, i * 8, host_buf{b.haddr + 4096ull * i, b.ptr + 4096 * i, 4096}, 4096,
                              [&](uint8_t s) { done += s == VIRTIO_BLK_S_OK; }),
                  0);
    pump();
    EXPECT_EQ(be.held_count(), 4u) << "no new request fetched while suspended";
    EXPECT_EQ(kest_virtio_ctrl_q_io_stats(c, 0)->outstanding_in_bdev_ios, 4u);
    // The callbacks only note the completions; it takes the IO progress to write them to the host,
    // so the controller is not suspended at this point.
    EXPECT_EQ(be.release_held(), 4u);
    EXPECT_FALSE(kest_virtio_ctrl_is_suspended(c)) << "completions not yet written back";
    pump();
    h.poll(0);
    EXPECT_EQ(done, 4);
    EXPECT_TRUE(kest_virtio_ctrl_is_suspended(c));
    // Fetching starts again, and the next pump() finds the two requests that had waited in the
    // ring.
    EXPECT_EQ(kest_virtio_ctrl_resume(c), 0);
    EXPECT_FALSE(kest_virtio_ctrl_is_suspended(c));
    pump();
    EXPECT_EQ(be.release_held(), 2u);
    pump();
    h.poll(0);
    EXPECT_EQ(done, 6);
}

// Moves a live device from one controller to another: suspend, save, close, open suspended,
// restore, resume. The host driver stays open across the change and must find its rings where it
// left them. The failing calls along the way check the preconditions of each step.
TEST_F(VirtioBlk, StateSaveRestoreCarriesTheRingsToANewController)
{
    ASSERT_TRUE(live(2, 64, 1));
    vblk_host &h = *h_;
    host_buf b = buf_;
    // Five pages filled with 0x10 to 0x14, written over both queues in turn, which also moves the
    // ring indexes away from 0 before they are saved.
    for (int i = 0; i < 5; i++) {
        memset(b.ptr, 0x10 + i, 4096);
        ASSERT_EQ(rw_pumped(h, i % 2, true, i * 8, b, 4096), VIRTIO_BLK_S_OK);
    }
    // The live-migration channel.
    EXPECT_EQ(kest_virtio_ctrl_lm_enable(c, ""), -22);
    EXPECT_EQ(kest_virtio_ctrl_lm_disable(c), -22) << "nothing enabled";
    EXPECT_EQ(kest_virtio_ctrl_lm_enable(c, "lm-channel-0"), 0);
    EXPECT_EQ(kest_virtio_ctrl_lm_disable(c), 0);
    uint32_t fixed = 0, per_q = 0, nq = 0;
    // The size is a fixed part plus one part per queue, so it depends on the queue count of this
    // controller.
    int size = kest_virtio_ctrl_state_size(c, &fixed, &per_q, &nq);
    ASSERT_GT(size, 0);
    EXPECT_EQ(nq, 2u);
    EXPECT_EQ(static_cast<uint32_t>(size), fixed + nq * per_q);
    std::vector<uint8_t> blob(size);
    // A save from a running controller is turned down with -16, as the rings could change under
    // it.
    EXPECT_EQ(kest_virtio_ctrl_state_save(c, blob.data(), blob.size()), -16) << "not suspended";
    ASSERT_EQ(kest_virtio_ctrl_suspend(c), 0);
    ASSERT_TRUE(kest_virtio_ctrl_is_suspended(c));
    // A buffer one byte short is refused as a whole, not filled in part.
    EXPECT_EQ(kest_virtio_ctrl_state_save(c, blob.data(), blob.size() - 1), -22);
    // The injected fault makes the next save fail with -5. The save after it succeeds, so a failed
    // attempt leaves the controller suspended and the state intact.
    kestsim::faults().set("state_save", 1);
    EXPECT_EQ(kest_virtio_ctrl_state_save(c, blob.data(), blob.size()), -5);
    ASSERT_EQ(kest_virtio_ctrl_state_save(c, blob.data(), blob.size()), 0);
    close();
    // The destination opens suspended and takes the saved rings; the host never noticed.
    auto a = attr(2, 64, 1);
    // Opening suspended keeps the new controller from serving the rings before it knows where they
    // stand.
    a.suspend = 1;
    ASSERT_TRUE(open_with(a));
    std::vector<uint8_t> bad = blob;
    // Flipping one bit is enough. After each refusal the good copy is used again, so only one
    // field is wrong at a time.
    bad[4] ^= 1; // version
    EXPECT_EQ(kest_virtio_ctrl_state_restore(c, bad.data(), bad.size()), -22);
    bad = blob;
    bad[0] ^= 1; // magic
    EXPECT_EQ(kest_virtio_ctrl_state_restore(c, bad.data(), bad.size()), -22);
    EXPECT_EQ(kest_virtio_ctrl_state_restore(c, blob.data(), blob.size() + 1), -22);
    // Succeeds after three refused attempts, which therefore left the controller fit for a
    // restore.
    ASSERT_EQ(kest_virtio_ctrl_state_restore(c, blob.data(), blob.size()), 0);
    EXPECT_EQ(kest_virtio_ctrl_resume(c), 0);
    pump();
    EXPECT_FALSE(h.dev().status() & VIRTIO_CONFIG_S_NEEDS_RESET);
    for (int i = 0; i < 5; i++) {
        memset(b.ptr, 0, 4096);
        // Each page is read over the queue that did not write it, so both queues prove themselves
        // after the move. The data itself was kept by the backend, which outlives both
        // controllers.
        ASSERT_EQ(rw_pumped(h, (i + 1) % 2, false, i * 8, b, 4096), VIRTIO_BLK_S_OK);
        EXPECT_EQ(b.ptr[0], 0x10 + i);
        EXPECT_EQ(b.ptr[4095], 0x10 + i);
    }
    EXPECT_EQ(h.dev().protocol_faults(), 0u);
}

// Closes the controller while the host driver stays live, then opens it both ways. With recover
// the device goes on serving the same rings; without it the device cannot know their state.
TEST_F(VirtioBlk, HostDriverLiveBeforeOpenNeedsRecoverOrAReset)
{
    ASSERT_TRUE(live(1, 64, 1));
    vblk_host &h = *h_;
    host_buf b = buf_;
    // Three finished requests move the indexes off 0, so a controller that began again from the
    // start would be noticed.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(rw_pumped(h, 0, true, 0, b, 4096), VIRTIO_BLK_S_OK);
    close();
    // recover: the rings go on where the used index stands.
    auto a = attr(1, 64, 1);
    a.recover = 1;
    ASSERT_TRUE(open_with(a));
    pump();
    EXPECT_EQ(rw_pumped(h, 0, false, 0, b, 4096), VIRTIO_BLK_S_OK);
    close();
    // Without recover the device asks the host for a reset.
    ASSERT_TRUE(open(1, 64, 1));
    pump();
    EXPECT_TRUE(h.dev().status() & VIRTIO_CONFIG_S_NEEDS_RESET);
}

// Checks on which thread and how often the callbacks come. The host raises its events on its own,
// and the service hears of them inside its next progress call.
TEST_F(VirtioBlk, FunctionResetAndVfCountRaiseTheBarCallbacksFromProgress)
{
    ASSERT_TRUE(live(1, 64, 1));
    auto &fn = fn_;
    vblk_host &h = *h_;
    host_buf b = buf_;
    ASSERT_EQ(rw_pumped(h, 0, true, 0, b, 4096), VIRTIO_BLK_S_OK);
    // No service thread is running here, so the callback count must still be 0 afterwards.
    ASSERT_EQ(kesthost::function_level_reset(*fn), 0);
    EXPECT_EQ(flr_calls.load(), 0) << "callbacks run only from progress";
    kest_virtio_blk_ctrl_progress(c);
    EXPECT_EQ(flr_calls.load(), 1);
    // The callback ran on this thread, the one that called progress, and not on some thread of the
    // library.
    EXPECT_EQ(flr_thread, std::this_thread::get_id());
    EXPECT_TRUE(kest_virtio_ctrl_is_stopped(c));
    pump();
    EXPECT_EQ(flr_calls.load(), 1) << "once per reset";
    // The host starts over on the reset function.
    vblk_host h2(*fn);
    ASSERT_EQ(host_open(h2, 1), 0);
    EXPECT_EQ(rw_pumped(h2, 0, false, 0, b, 4096), VIRTIO_BLK_S_OK);
    // VF count: the default PF has no VFs to give.
    EXPECT_EQ(fn->set_num_vfs(1), -22);
    EXPECT_EQ(vf_calls.load(), 0);
}

// Uses its own topology with a physical function that has two virtual functions, none enabled at
// first, which the fixture's default does not offer. It covers the count going to 2, a controller
// and host driver on virtual function 1, and the count falling to 1 below it.
TEST(VirtioBlkVfs, VfCountChangesReachTheCallbackOnceAndTheRescanGivesOpenableVfs)
{
    kesttest::sim_env env(R"({"managers": [{"name": "kestsim0", "types": ["virtio_blk"],
        "virtio_blk": [{"pf": 0, "bdf": "0000:20:00.0", "total_vfs": 2, "num_vfs": 0}]}]})");
    kest_context *ctx = kesttest::open_manager();
    ASSERT_NE(ctx, nullptr);
    ibv_pd *pd = rdma_plat_alloc_pd(ctx->ibv_ctx);
    kesttest::vblk_backend be(1 << 20, 512);
    auto ops = kesttest::vblk_backend::table();
    // Takes the place of the fixture as callback context; it has to outlive the controllers, which
    // are given its address.
    struct seen {
        int calls = 0;
        uint16_t n = 0;
    } s;
    kest_virtio_blk_ctrl_attr a{};
    a.type = kest_pci_type::virtio_blk_pf;
    a.vf_index = -1;
    a.cb_ctx = &s;
    a.bar_cbs.num_vfs_changed = [](void *p, uint16_t n) {
        static_cast<seen *>(p)->calls++;
        static_cast<seen *>(p)->n = n;
        return 0;
    };
    a.pd = pd;
    a.num_threads = 1;
    a.regs.virtio_blk.features = 1ull << VIRTIO_F_VERSION_1;
    a.regs.virtio_blk.queue_size = 16;
    // 2048 sectors of 512 bytes are the 1 MiB of this backend.
    a.regs.virtio_blk.capacity = 2048;
    kest_virtio_blk_ctrl *c = kest_virtio_blk_ctrl_open(ctx, &a, &ops, &be);
    ASSERT_NE(c, nullptr);
    auto fn = function::open("kestsim0/pf0", kesthost::kind::virtio_blk);
    ASSERT_TRUE(fn);
    // More than total_vfs is refused and must not count as a change.
    EXPECT_EQ(fn->set_num_vfs(3), -22);
    ASSERT_EQ(fn->set_num_vfs(2), 0);
    // Two polls after one change: the callback has to come once, not once per poll.
    kest_virtio_blk_ctrl_progress(c);
    kest_virtio_blk_ctrl_progress(c);
    EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(s.n, 2);
    EXPECT_EQ(c->bar_curr->num_vfs, 2);
    kest_pci *pf = nullptr;
    ASSERT_EQ(kest_get_pf_list(ctx, kest_emu_type::virtio_blk, &pf), 1);
    // The host's new count alone does not create the entries in pf->vfs; the service asks for them
    // with this call.
    ASSERT_EQ(kest_rescan_vfs(pf, 2), 0);
    ASSERT_EQ(pf->num_vfs, 2u);
    EXPECT_EQ(pf->vfs[1]->type, kest_pci_type::virtio_blk_vf);
    // Starts from the physical function's attributes, so features, queue size and capacity are the
    // same, as are the backend and its operations.
    kest_virtio_blk_ctrl_attr va = a;
    va.type = kest_pci_type::virtio_blk_vf;
    va.vf_index = 1;
    kest_virtio_blk_ctrl *vc = kest_virtio_blk_ctrl_open(ctx, &va, &ops, &be);
    ASSERT_NE(vc, nullptr);
    auto vfn = function::open("kestsim0/pf0vf1", kesthost::kind::virtio_blk);
    ASSERT_TRUE(vfn);
    vblk_host vh(*vfn);
    std::atomic<bool> stop{false};
    // Serves the virtual function's controller alone; this thread goes on polling the one of the
    // physical function.
    std::thread poll([&] {
        while (!stop) {
            kest_virtio_blk_ctrl_progress(vc);
            kest_virtio_blk_ctrl_io_progress(vc);
        }
    });
    EXPECT_EQ(vh.open(1), 0);
    EXPECT_EQ(vh.capacity(), 2048u);
    // A count of 1 leaves virtual function 0 and takes away function 1, whose controller is open
    // and being polled. That controller must still close in order.
    ASSERT_EQ(fn->set_num_vfs(1), 0);
    kest_virtio_blk_ctrl_progress(c);
    EXPECT_EQ(s.calls, 2);
    EXPECT_EQ(s.n, 1);
    stop = true;
    poll.join();
    // Both controllers close before the protection domain and the context they were opened with.
    EXPECT_EQ(kest_virtio_blk_ctrl_close(vc), 0);
    EXPECT_EQ(kest_virtio_blk_ctrl_close(c), 0);
    rdma_plat_dealloc_pd(pd);
    EXPECT_EQ(kest_close(ctx), 0);
}

// Describes a function to be plugged in at run time. Its capacity of 4096 sectors is 2 MiB, less
// than the fixture's 8 MiB, so a value read back shows whether it came from here. Two queues use
// vectors 1 and 2 beside vector 0 for the configuration, which fits in the 4 vectors asked for.
kest_hotplug_attr vblk_hotplug_record()
{
    kest_hotplug_attr a{};
    a.type = 4;
    a.device_id = 0x1042;
    a.vendor_id = 0xFFFE;
    a.class_code = 0x018000;
    a.num_msix = 4;
    auto &r = a.regs.virtio_blk;
    r.features = 1ull << VIRTIO_F_VERSION_1 | 1ull << VIRTIO_BLK_F_BLK_SIZE | 1ull << VIRTIO_BLK_F_MQ |
                 1ull << VIRTIO_F_ACCESS_PLATFORM;
    r.num_queues = 2;
    r.queue_size = 32;
    r.capacity = 4096;
    r.size_max = 4096;
    r.seg_max = 1;
    r.blk_size = 512;
    return a;
}

// Takes a function from plug-in to removal. The removal needs both sides: the service asks, the
// host acknowledges, the controller closes, and then the slot can be emptied. Steps tried out of
// order must be refused.
TEST_F(VirtioBlk, HotPluggedFunctionIsDrivableAndUnplugsWithACooperatingHost)
{
    kest_hotplug_attr rec = vblk_hotplug_record();
    kest_pci *pci = kest_hotplug_pf(ctx, &rec);
    ASSERT_NE(pci, nullptr);
    // Functions 0 and 1 exist from the start, so the new one gets index 2.
    EXPECT_EQ(pci->index, 2u);
    EXPECT_TRUE(pci->hot_plugged);
    auto fn = function::open("kestsim0/pf2", kesthost::kind::virtio_blk);
    ASSERT_TRUE(fn);
    // Before any controller: the host sees the record's registers.
    kesthost::virtio_host probe(*fn);
    EXPECT_EQ(probe.device_queues(), 2);
    virtio_blk_config cfg{};
    probe.read_config(&cfg, 0, sizeof(cfg));
    EXPECT_EQ(cfg.capacity, 4096u);
    auto a = attr(2, 32, 1);
    a.pf_index = 2;
    // Puts the record's registers in place of the fixture's, so the controller agrees with what
    // the host has already seen.
    a.regs = rec.regs;
    ASSERT_TRUE(open_with(a));
    vblk_host h(*fn);
    ASSERT_EQ(host_open(h, 2), 0);
    EXPECT_EQ(h.capacity(), 4096u);
    host_buf b;
    ASSERT_EQ(fn->alloc(4096, 4096, b), 0);
    memset(b.ptr, 0x77, 4096);
    EXPECT_EQ(rw_pumped(h, 1, true, 8, b, 4096), VIRTIO_BLK_S_OK);
    // The unplug handshake.
    ASSERT_EQ(kest_virtio_ctrl_hotunplug(c), 0);
    kest_virtio_blk_ctrl_progress(c);
    EXPECT_EQ(c->bar_curr->pci_hotplug_state, 2);
    EXPECT_EQ(fn->hotplug_state(), 2u);
    ASSERT_EQ(fn->ack_unplug(), 0);
    EXPECT_EQ(fn->ack_unplug(), -22) << "only a requested unplug is acknowledged";
    kest_virtio_blk_ctrl_progress(c);
    // State 3 is the host's acknowledgement. The pair of 3 now and 2 before is how a service
    // recognises the step.
    EXPECT_EQ(c->bar_curr->pci_hotplug_state, 3);
    EXPECT_EQ(c->bar_prev->pci_hotplug_state, 2);
    EXPECT_EQ(kest_hotunplug_pf(pci), -16) << "a controller is still open";
    close();
    // The same call that was refused with -16 succeeds once the controller is closed.
    ASSERT_EQ(kest_hotunplug_pf(pci), 0);
    EXPECT_FALSE(pci->plugged);
    EXPECT_EQ(kestsim::load(fn->header().plugged), 0u);
    // The slot is reused by the next hot-plug of the kind.
    kest_pci *again = kest_hotplug_pf(ctx, &rec);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->index, 2u);
}

// Plays a service that stops after the host's acknowledgement and before its own next poll. The
// next run must learn of it from the device, since nothing was kept in the service.
TEST_F(VirtioBlk, UnplugLeftUnfinishedByAnEarlierRunIsReportedAtTheFirstProgress)
{
    kest_hotplug_attr rec = vblk_hotplug_record();
    kest_pci *pci = kest_hotplug_pf(ctx, &rec);
    ASSERT_NE(pci, nullptr);
    auto a = attr(2, 32, 1);
    a.pf_index = pci->index;
    a.regs = rec.regs;
    ASSERT_TRUE(open_with(a));
    ASSERT_EQ(kest_virtio_ctrl_hotunplug(c), 0);
    // The host's view stays open while the service side is torn down and opened again.
    auto fn = function::open("kestsim0/pf2", kesthost::kind::virtio_blk);
    ASSERT_TRUE(fn);
    ASSERT_EQ(fn->ack_unplug(), 0);
    // The service goes away before it saw the acknowledgement.
    close();
    // Replaces the fixture's own domain and context, so that TearDown() releases the new ones.
    rdma_plat_dealloc_pd(pd);
    ASSERT_EQ(kest_close(ctx), 0);
    ctx = kesttest::open_manager();
    ASSERT_NE(ctx, nullptr);
    pd = rdma_plat_alloc_pd(ctx->ibv_ctx);
    // The backend resolves host addresses with this domain and must not keep the one just
    // released.
    be.pd = pd;
    // Sized from the library's count, as the list call fills the array it is given.
    std::vector<kest_pci *> pfs(kest_pf_count(ctx, kest_emu_type::virtio_blk));
    ASSERT_EQ(kest_get_pf_list(ctx, kest_emu_type::virtio_blk, pfs.data()), 3);
    EXPECT_TRUE(pfs[2]->hot_plugged);
    EXPECT_EQ(pfs[2]->hotplug_state, 1) << "an unplug is in progress";
    // The placeholder: no queues asked, recover.
    auto p = attr(0, 0, 1);
    p.pf_index = 2;
    p.recover = 1;
    p.regs.virtio_blk.capacity = 0;
    ASSERT_TRUE(open_with(p));
    kest_virtio_blk_ctrl_progress(c);
    EXPECT_EQ(c->bar_curr->pci_hotplug_state, 3);
    // A newly opened controller begins with state 0 as the previous one, so the first poll shows a
    // change from 0 to 3 that the service can act on.
    EXPECT_EQ(c->bar_prev->pci_hotplug_state, 0);
    close();
    // Uses the entry from the new context's list; the pointer from the plug-in came from the
    // context that was closed.
    EXPECT_EQ(kest_hotunplug_pf(pfs[2]), 0);
}

// Without the host's consent the unplug must not go any further, however long the service polls.
// The request stays pending and IO goes on as before.
TEST_F(VirtioBlk, SilentHostLeavesTheUnplugRequestedAndTheDeviceServing)
{
    ASSERT_TRUE(open(1, 64, 1));
    auto fn = host();
    vblk_host h(*fn);
    ASSERT_EQ(host_open(h, 1), 0);
    ASSERT_EQ(kest_virtio_ctrl_hotunplug(c), 0);
    host_buf b;
    ASSERT_EQ(fn->alloc(4096, 4096, b), 0);
    // 20 calls of 4 rounds each, 80 polls in all, during which the state must not move.
    for (int i = 0; i < 20; i++)
        pump();
    EXPECT_EQ(c->bar_curr->pci_hotplug_state, 2);
    // Current and previous state are both 2, so a service comparing them sees no new event.
    EXPECT_EQ(c->bar_prev->pci_hotplug_state, 2);
    EXPECT_FALSE(kest_virtio_ctrl_is_stopped(c));
    EXPECT_EQ(rw_pumped(h, 0, true, 0, b, 4096), VIRTIO_BLK_S_OK);
}

// Changes the device configuration from the service side under a live driver. A real change raises
// the generation and tells the host; fields a live driver relies on wait until it has stopped.
TEST_F(VirtioBlk, BarSetupChangesTheConfigurationWithAGenerationAndAnInterrupt)
{
    ASSERT_TRUE(open(1, 64, 1));
    auto fn = host();
    vblk_host h(*fn);
    ASSERT_EQ(host_open(h, 1), 0);
    h.dev().config_changed();
    // Remembered to be compared for difference only, since the counter is a byte and may wrap.
    uint8_t gen = h.dev().config_generation();
    kest_init_regs r{};
    r.virtio_blk.capacity = 1234;
    r.virtio_blk.blk_size = 4096; // kept: the host driver is live
    // A mask with a bit the call does not accept is refused before anything is applied.
    EXPECT_EQ(kest_virtio_blk_ctrl_bar_setup(c, &r, 8), -22);
    ASSERT_EQ(kest_virtio_blk_ctrl_bar_setup(c, &r, KEST_VIRTIO_BAR_DEV_CFG), 0);
    EXPECT_EQ(h.dev().wait_config(1000), 0);
    EXPECT_NE(h.dev().config_generation(), gen);
    // The driver keeps a copy of the configuration, so it has to read it again before the new
    // capacity can be seen.
    h.refresh();
    EXPECT_EQ(h.capacity(), 1234u);
    EXPECT_EQ(h.blk_size(), 512u);
    // Same values again: nothing changes, no interrupt.
    gen = h.dev().config_generation();
    // The record still asks for a block size of 4096 while 512 is in force; as that field is held
    // back, the call still counts as no change.
    ASSERT_EQ(kest_virtio_blk_ctrl_bar_setup(c, &r, KEST_VIRTIO_BAR_DEV_CFG), 0);
    EXPECT_EQ(h.dev().config_generation(), gen);
    EXPECT_FALSE(h.dev().config_changed());
    // With the host driver stopped the other fields apply too.
    ASSERT_EQ(host_close(h), 0);
    // The very same record as before now brings the block size too, because no driver is live.
    ASSERT_EQ(kest_virtio_blk_ctrl_bar_setup(c, &r, KEST_VIRTIO_BAR_DEV_CFG), 0);
    vblk_host h2(*fn);
    ASSERT_EQ(host_open(h2, 1), 0);
    EXPECT_EQ(h2.blk_size(), 4096u);
}

// Goes through injected faults and wrong calls of the service, checking that each is counted under
// its own heading and that the device keeps working. The counts build on each other, so the order
// of the blocks matters.
TEST_F(VirtioBlk, MisuseAndFaultKnobs)
{
    // The fault hits one open. The open inside live() right after it is expected to succeed.
    kestsim::faults().set("virtio_open", 1);
    EXPECT_FALSE(open(1, 64, 1)) << "the first open fails";
    ASSERT_TRUE(live(1, 64, 1));
    vblk_host &h = *h_;
    host_buf b = buf_;
    // The Nth host memory access fails its request, not the device.
    kestsim::faults().set("dma", 2);
    EXPECT_EQ(rw_pumped(h, 0, true, 0, b, 4096), VIRTIO_BLK_S_IOERR);
    kestsim::faults().clear();
    EXPECT_EQ(rw_pumped(h, 0, true, 0, b, 4096), VIRTIO_BLK_S_OK);
    kest_virtio_debugstat ds{};
    std::vector<kest_virtio_debugstat_queue> qs(ctx->max_vblk_queues);
    ds.queues = qs.data();
    ASSERT_EQ(kest_virtio_blk_ctrl_get_debugstat(c, &ds), 0);
    EXPECT_EQ(ds.network_error, 1u);
    EXPECT_EQ(ds.num_queues, 1u);
    EXPECT_EQ(ds.queues[0].sw_used_index, ds.queues[0].hw_used_index);
    // The failed request and the one that succeeded after it make 2.
    EXPECT_EQ(ds.queues[0].hw_received_descs, 2u);
    // A thread index beyond the count.
    EXPECT_EQ(kest_virtio_blk_ctrl_io_progress_thread(c, 1), -22);
    EXPECT_EQ(kestsim::misuse().bad_value, 1u);
    // A completion given twice.
    be.mode = kesttest::completion::held;
    bool done = false;
    ASSERT_EQ(h.submit_rw(0, true, 0, b, 4096, [&](uint8_t) { done = true; }), 0);
    pump();
    ASSERT_EQ(be.held_count(), 1u);
    // Remembered before the release, which empties the list; the pointer is needed for the second
    // call.
    kest_virtio_blk_comp *comp = be.held.front();
    be.release_held();
    // The repeated call is counted and otherwise ignored: the request is still answered properly
    // below.
    comp->cb(0, comp->arg);
    EXPECT_EQ(kestsim::misuse().comp_count, 1u);
    pump();
    h.poll(0);
    EXPECT_TRUE(done);
    // Closing with a request still in the backend.
    ASSERT_EQ(h.submit_rw(0, true, 0, b, 4096, nullptr), 0);
    pump();
    ASSERT_EQ(be.held_count(), 1u);
    // The close still succeeds, as the fixture's close() checks, and the pending request is
    // recorded as misuse.
    close();
    EXPECT_EQ(kestsim::misuse().destroy_busy, 1u);
    be.release_held(); // late: lands on a closed controller and goes nowhere
}

// Uses the backend's gate to hold thread 0 inside queue 0 for as long as needed, so the overlap
// does not depend on timing. The gate sits in the buffered path, which is taken because zero-copy
// is off by default.
TEST_F(VirtioBlk, TwoThreadsServingOneQueueIsMisuse)
{
    ASSERT_TRUE(live(2, 64, 2));
    vblk_host &h = *h_;
    host_buf b = buf_;
    be.gate = true;
    bool done = false;
    ASSERT_EQ(h.submit_rw(0, true, 0, b, 4096, [&](uint8_t) { done = true; }), 0);
    std::thread t0([&] { kest_virtio_blk_ctrl_io_progress_thread(c, 0); });
    // Waits until thread 0 is really inside the backend. Without this the calls below might run
    // before it and meet no conflict.
    while (be.in_gate.load() == 0)
        std::this_thread::yield();
    // Queue 1 belongs to thread 1 and is free; queue 0 is inside a call on thread 0.
    EXPECT_EQ(kest_virtio_blk_ctrl_io_progress_thread(c, 1), 0);
    EXPECT_EQ(kestsim::misuse().threads, 0u);
    // This call serves all queues, so it runs into queue 0 while thread 0 is still there; that is
    // the one misuse expected.
    kest_virtio_blk_ctrl_io_progress(c);
    EXPECT_EQ(kestsim::misuse().threads, 1u);
    // Has to come before the join, since thread 0 cannot return while the gate is set.
    be.gate = false;
    t0.join();
    pump();
    h.poll(0);
    EXPECT_TRUE(done);
}

// In strict mode a misuse that is otherwise only counted ends the process, with a message that
// says what happened.
TEST_F(VirtioBlk, StrictModeAbortsOnACompletionGivenTwice)
{
    be.mode = kesttest::completion::held;
    ASSERT_TRUE(live(1, 64, 1));
    vblk_host &h = *h_;
    host_buf b = buf_;
    ASSERT_EQ(h.submit_rw(0, true, 0, b, 4096, nullptr), 0);
    pump();
    ASSERT_EQ(be.held_count(), 1u);
    kest_virtio_blk_comp *comp = be.held.front();
    be.release_held();
    // The statement runs in a child process, so neither strict mode nor the second completion has
    // any effect here. The parent carries on with a request completed once, which pump() then
    // finishes.
    EXPECT_DEATH(
        {
            kestsim::set_strict(true);
            comp->cb(0, comp->arg);
        },
        "completed twice");
    pump();
}

// ---- virtio-fs ----

struct fs_backend {
    // What handle_req returns. A negative value refuses the request, and the library answers the
    // host with it; 0 accepts it, and the request is kept in accepted until someone completes it
    // with kest_virtio_fs_ctrl_req_complete().
    int answer = -19;
    std::vector<kest_virtio_fs_req *> accepted;
    static kest_virtio_fs_dev_ops table()
    {
        kest_virtio_fs_dev_ops t{};
        t.handle_req = [](void *ctx, kest_virtio_fs_req *r) {
            auto *b = static_cast<fs_backend *>(ctx);
            if (b->answer == 0)
                b->accepted.push_back(r);
            return b->answer;
        };
        t.dma_malloc = [](size_t n) -> void * {
            void *p = nullptr;
            return posix_memalign(&p, 4096, n) ? nullptr : p;
        };
        t.dma_free = [](void *p) { free(p); };
        return t;
    }
};

// Fields not named here stay zero, which selects physical function 0. num_request_queues leaves
// out the extra queue that the device adds.
kest_virtio_fs_ctrl_attr fs_attr(ibv_pd *pd, uint32_t threads, uint16_t qsize, uint16_t request_queues)
{
    kest_virtio_fs_ctrl_attr a{};
    a.type = kest_pci_type::virtio_fs_pf;
    a.vf_index = -1;
    a.pd = pd;
    a.num_threads = threads;
    a.regs.virtio_fs.features = 1ull << VIRTIO_F_VERSION_1;
    a.regs.virtio_fs.queue_size = qsize;
    a.regs.virtio_fs.num_request_queues = request_queues;
    return a;
}

// Follows two requests through the file-system controller: one the handler refuses at once, and
// one it accepts and answers later from another thread.
TEST(VirtioFs, TagQueuesAndRequestsHandedToTheSystem)
{
    kesttest::sim_env env;
    kest_context *ctx = kesttest::open_manager();
    ASSERT_NE(ctx, nullptr);
    ibv_pd *pd = rdma_plat_alloc_pd(ctx->ibv_ctx);
    fs_backend be;
    auto ops = fs_backend::table();
    kest_virtio_fs_ctrl_attr a = fs_attr(pd, 1, 16, 2);
    // Fills the 36 bytes of the field completely, so code that relies on a terminating zero would
    // read too far.
    const char tag[36] = {'a', '-', 't', 'a', 'g', '-', 'o', 'f', '-', 't', 'h', 'i', 'r', 't', 'y', '-', 's', 'i',
                          'x', '-', 'c', 'h', 'a', 'r', 'a', 'c', 't', 'e', 'r', 's', '-', 'l', 'o', 'n', 'g', '!'};
    memcpy(a.regs.virtio_fs.tag, tag, 36);
    kest_virtio_fs_ctrl *c = kest_virtio_fs_ctrl_open(ctx, &a, &ops, &be);
    ASSERT_NE(c, nullptr);
    // Two request queues and the high-priority queue in front of them, which is why requests go to
    // queues 1 and 2.
    EXPECT_EQ(c->num_queues, 3u);
    auto fn = function::open("kestsim0/pf0", kesthost::kind::virtio_fs);
    ASSERT_TRUE(fn);
    kesthost::vfs_host h(*fn);
    std::atomic<bool> stop{false};
    // h.open() and h.request() wait for answers, so both progress calls run on a second thread.
    std::thread poll([&] {
        while (!stop) {
            kest_virtio_fs_ctrl_progress(c);
            kest_virtio_fs_ctrl_io_progress(c);
        }
    });
    ASSERT_EQ(h.open(2), 0);
    EXPECT_EQ(h.tag(), std::string(tag, 36)) << "36 characters, no terminator";
    EXPECT_EQ(h.num_request_queues(), 2u);
    EXPECT_EQ(h.dev().queues(), 3u);
    struct {
        fuse_in_header ih;
        fuse_init_in init;
    } req{};
    req.ih.len = sizeof(req);
    req.ih.opcode = FUSE_INIT;
    req.ih.unique = 0x1234;
    req.init.major = FUSE_KERNEL_VERSION;
    req.init.minor = FUSE_KERNEL_MINOR_VERSION;
    uint8_t out[256] = {};
    uint32_t out_len = 0;
    // The handler's -19 comes back as a bare reply header with the error and the request's unique
    // number, and no data behind it.
    ASSERT_EQ(h.request(1, &req, sizeof(req), out, sizeof(out), &out_len), 0);
    ASSERT_EQ(out_len, sizeof(fuse_out_header));
    fuse_out_header oh;
    memcpy(&oh, out, sizeof(oh));
    EXPECT_EQ(oh.error, -19) << "the handler's refusal reaches the host";
    EXPECT_EQ(oh.unique, 0x1234u);
    EXPECT_EQ(oh.len, sizeof(fuse_out_header));
    // An accepted request completes when the handler says so, from its own thread.
    stop = true;
    // The backend's answer and its list are not protected, so the poller is joined before answer
    // is changed and the next thread starts.
    poll.join();
    be.answer = 0;
    std::atomic<bool> replied{false};
    // Takes over as the one thread that polls, while this thread waits in h.request(). The loop is
    // bounded, so a request that does not arrive fails the test instead of hanging it.
    std::thread handler([&] {
        for (int i = 0; i < 100000 && !replied; i++) {
            kest_virtio_fs_ctrl_progress(c);
            kest_virtio_fs_ctrl_io_progress(c);
            if (!be.accepted.empty()) {
                kest_virtio_fs_req *r = be.accepted.back();
                be.accepted.clear();
                EXPECT_EQ(r->queue, 2);
                EXPECT_EQ(r->in_len, sizeof(req));
                // A reply gives its own total length, the 16 bytes of the header plus 4 of data,
                // and repeats the unique number by which the host matches it to the request.
                fuse_out_header rep{sizeof(rep) + 4, 0, 0x99};
                memcpy(r->out[0].iov_base, &rep, sizeof(rep));
                memcpy(static_cast<uint8_t *>(r->out[0].iov_base) + sizeof(rep), "okay", 4);
                EXPECT_EQ(kest_virtio_fs_ctrl_req_complete(r, 0, sizeof(rep) + 4), 0);
                // A request can be completed once; the second try is refused with -22 and must not
                // send another reply.
                EXPECT_EQ(kest_virtio_fs_ctrl_req_complete(r, 0, sizeof(rep) + 4), -22);
                replied = true;
            }
        }
        // Completing hands the reply to the library; these further rounds give it the chance to
        // reach the host, which is still waiting.
        for (int i = 0; i < 100; i++)
            kest_virtio_fs_ctrl_io_progress(c);
    });
    req.ih.unique = 0x99;
    int rc = h.request(2, &req, sizeof(req), out, sizeof(out), &out_len);
    handler.join();
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(out_len, sizeof(fuse_out_header) + 4);
    EXPECT_EQ(memcmp(out + sizeof(fuse_out_header), "okay", 4), 0);
    EXPECT_EQ(kest_virtio_fs_ctrl_close(c), 0);
    rdma_plat_dealloc_pd(pd);
    EXPECT_EQ(kest_close(ctx), 0);
}

// Provokes one misuse under a topology that names a log file and then looks for the warning there.
TEST(SimulatorLog, GoesToTheFileTheTopologyNames)
{
    // A writable array, because mkdtemp() puts the final name in place of the X characters.
    char tmpl[] = "/dev/shm/kestsim-log-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string log = std::string(tmpl) + "/sim.log";
    std::string topo = R"({"log_file": ")" + log + R"(", "managers": [{"name": "kestsim0", "types": ["virtio_fs"],
        "virtio_fs": [{"pf": 0}]}]})";
    {
        // The inner scope ends the environment before the file is read.
        kesttest::sim_env env(topo.c_str());
        kest_context *ctx = kesttest::open_manager();
        ASSERT_NE(ctx, nullptr);
        ibv_pd *pd = rdma_plat_alloc_pd(ctx->ibv_ctx);
        fs_backend be;
        auto ops = fs_backend::table();
        kest_virtio_fs_ctrl_attr a = fs_attr(pd, 2, 8, 1);
        kest_virtio_fs_ctrl *c = kest_virtio_fs_ctrl_open(ctx, &a, &ops, &be);
        ASSERT_NE(c, nullptr);
        // The controller has two threads, so index 7 is a misuse that causes the warning looked
        // for below.
        EXPECT_EQ(kest_virtio_fs_ctrl_io_progress_thread(c, 7), -22);
        EXPECT_EQ(kest_virtio_fs_ctrl_close(c), 0);
        rdma_plat_dealloc_pd(pd);
        EXPECT_EQ(kest_close(ctx), 0);
    }
    FILE *f = fopen(log.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[4096] = {};
    // One byte less than the buffer holds; the text is then taken by its length n, so an empty
    // file gives an empty string.
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    EXPECT_NE(std::string(buf, n).find("kestsim WARN: kestsim misuse: virtio controller"), std::string::npos)
        << std::string(buf, n);
    // Back to stderr for the tests that follow.
    kestsim::simlog::set_file("");
    // The file goes first, as rmdir() removes only an empty directory.
    unlink(log.c_str());
    rmdir(tmpl);
}

} // namespace
