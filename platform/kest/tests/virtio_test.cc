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
#include <thread>

#include <gtest/gtest.h>

#include <kest_virtio_blk_ctrl.h>
#include <kest_virtio_fs_ctrl.h>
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

    kest_virtio_blk_ctrl_attr attr(uint16_t queues, uint16_t qsize, uint32_t threads)
    {
        kest_virtio_blk_ctrl_attr a{};
        a.type = kest_pci_type::virtio_blk_pf;
        a.pf_index = 0;
        a.vf_index = -1;
        a.cb_ctx = this;
        a.bar_cbs.num_vfs_changed = [](void *p, uint16_t n) {
            auto *self = static_cast<VirtioBlk *>(p);
            self->vf_calls++;
            self->last_vfs = n;
            return 0;
        };
        a.bar_cbs.post_flr = [](void *p) {
            static_cast<VirtioBlk *>(p)->flr_calls++;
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
    bool open_with(const kest_virtio_blk_ctrl_attr &a)
    {
        ops = kesttest::vblk_backend::table();
        c = kest_virtio_blk_ctrl_open(ctx, &a, &ops, &be);
        if (!c)
            return false;
        key = kest_create_cross_mkey(pd, c->dev);
        be.key = key ? key->id : 0;
        return key != nullptr;
    }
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
    int host_open(vblk_host &h, uint16_t queues, uint16_t qsize = 0)
    {
        std::atomic<bool> done{false};
        std::thread poller([&] {
            while (!done)
                kest_virtio_blk_ctrl_progress(c);
        });
        int rc = h.open(queues, qsize);
        done = true;
        poller.join();
        pump();
        return rc;
    }
    // Service IO threads.
    void start_threads(uint32_t n)
    {
        running = true;
        for (uint32_t t = 0; t < n; t++)
            io.emplace_back([this, t] {
                while (running)
                    kest_virtio_blk_ctrl_io_progress_thread(c, static_cast<int>(t));
            });
    }
    void stop_threads()
    {
        running = false;
        for (auto &t : io)
            t.join();
        io.clear();
    }
    // A host request with the service pumped from this thread until it answers.
    uint8_t rw_pumped(vblk_host &h, uint16_t q, bool write, uint64_t sector, const host_buf &b, size_t len)
    {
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
};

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
    // The library's images follow the host.
    EXPECT_EQ(c->bar_curr->device_status & KEST_VIRTIO_STATUS_DRIVER_OK, KEST_VIRTIO_STATUS_DRIVER_OK);
    EXPECT_FALSE(kest_virtio_ctrl_is_stopped(c));
    std::string id;
    uint8_t st = 0xff;
    bool got = false;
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
    start_threads(1);
    ASSERT_EQ(h.get_id(1, id, &st), 0);
    EXPECT_EQ(st, VIRTIO_BLK_S_OK);
    EXPECT_EQ(id, std::string(be.serial, 20));
}

struct rt_case {
    const char *name;
    bool zcopy, pool, pool_deferred;
    kesttest::completion mode;
    bool in_order;
};

class VirtioBlkRoundTrip : public VirtioBlk, public ::testing::WithParamInterface<rt_case> {};

TEST_P(VirtioBlkRoundTrip, DataOnSeveralQueuesAndThreads)
{
    const rt_case &p = GetParam();
    be.zcopy = p.zcopy;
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
    ASSERT_EQ(host_open(h, nq), 0);
    start_threads(2);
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
            constexpr int depth = 8, rounds = 6;
            constexpr size_t len = 16384;
            std::vector<host_buf> bufs(depth);
            for (auto &b : bufs)
                if (fn->alloc(len, 4096, b))
                    bad++;
            uint64_t base = q * (1ull << 20) / 512;
            for (int r = 0; r < rounds; r++) {
                std::atomic<int> left{depth};
                for (int d = 0; d < depth; d++) {
                    for (size_t i = 0; i < len; i++)
                        bufs[d].ptr[i] = static_cast<uint8_t>(q * 31 + d * 7 + r * 3 + i);
                    if (h.submit_rw(q, true, base + d * (len / 512), bufs[d], len, [&](uint8_t s) {
                            bad += s != VIRTIO_BLK_S_OK;
                            left--;
                        }))
                        bad++;
                }
                while (left > 0)
                    if (h.wait(q, 5000) == -110)
                        break;
                for (int d = 0; d < depth; d++)
                    memset(bufs[d].ptr, 0, len);
                left = depth;
                for (int d = 0; d < depth; d++)
                    if (h.submit_rw(q, false, base + d * (len / 512), bufs[d], len, [&](uint8_t s) {
                            bad += s != VIRTIO_BLK_S_OK;
                            left--;
                        }))
                        bad++;
                while (left > 0)
                    if (h.wait(q, 5000) == -110)
                        break;
                bad += left.load();
                for (int d = 0; d < depth; d++)
                    for (size_t i = 0; i < len; i++)
                        if (bufs[d].ptr[i] != static_cast<uint8_t>(q * 31 + d * 7 + r * 3 + i)) {
                            bad++;
                            break;
                        }
            }
        });
    for (auto &t : hosts)
        t.join();
    deliver = false;
    if (pool_thread.joinable())
        pool_thread.join();
    stop_threads();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(h.dev().protocol_faults(), 0u);
    if (p.zcopy) {
        EXPECT_GT(be.zc_ops.load(), 0u);
    } else {
        EXPECT_EQ(be.zc_ops.load(), 0u);
    }
    // Every queue counted its reads and writes.
    for (uint16_t q = 0; q < nq; q++) {
        const kest_virtio_q_io_stats *s = kest_virtio_ctrl_q_io_stats(c, q);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->read_ios, 48u);
        EXPECT_EQ(s->write_ios, 48u);
        EXPECT_EQ(s->completed_read_ios, 48u);
        EXPECT_EQ(s->err_read_ios + s->err_write_ios, 0u);
        EXPECT_EQ(s->outstanding_in_bdev_ios + s->outstanding_to_host_ios + s->outstanding_in_ios, 0u);
        if (p.in_order) {
            EXPECT_EQ(s->completed_unordered_read_ios, 0u);
        }
    }
    EXPECT_EQ(kest_virtio_ctrl_q_io_stats(c, nq), nullptr);
    EXPECT_EQ(kestsim::misuse().total(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, VirtioBlkRoundTrip,
    ::testing::Values(rt_case{"zero_copy", true, false, false, kesttest::completion::at_once, false},
                      rt_case{"malloc_buffers", false, false, false, kesttest::completion::at_once, false},
                      rt_case{"pool_buffers_deferred", false, true, true, kesttest::completion::at_once, false},
                      rt_case{"completions_from_another_thread", false, false, false,
                              kesttest::completion::other_thread, false},
                      rt_case{"in_order_from_another_thread", true, false, false,
                              kesttest::completion::other_thread, true}),
    [](const ::testing::TestParamInfo<rt_case> &i) { return std::string(i.param.name); });

} // namespace
