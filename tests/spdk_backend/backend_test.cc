// The SPDK-bdev backend end to end: host library -> simulated adapter -> controller -> bdevs of the runtime.
#include <set>

#include "tests/spdk_backend/backend_fixture.h"

// The binary links with malloc wrapped: the next allocation on a thread that sets this flag fails.
thread_local bool fail_next_malloc = false;
extern "C" void *__real_malloc(size_t size);
extern "C" void *__wrap_malloc(size_t size)
{
    if (fail_next_malloc) {
        fail_next_malloc = false;
        return nullptr;
    }
    return __real_malloc(size);
}
// And free: a test may watch one address being freed.
std::atomic<void *> watched_free{nullptr};
std::atomic<int> watched_frees{0};
extern "C" void __real_free(void *p);
extern "C" void __wrap_free(void *p)
{
    if (p && p == watched_free.load(std::memory_order_relaxed))
        watched_frees.fetch_add(1);
    __real_free(p);
}

namespace {

using namespace sbtest;

const data_opts prp{data_shape::prp};
const data_opts sgl_block{data_shape::sgl_block};
const data_opts sgl_chain{data_shape::sgl_chain, 4096, 4};
// Data blocks of 256 bytes: the second one sits off the zero-copy alignment.
const data_opts sgl_small{data_shape::sgl_chain, 256, 4};

using Backend = backend_fixture;

TEST_F(Backend, ServesTheHostEndToEnd)
{
    start();
    ASSERT_EQ(attach(1, "Rdma0"), 0);
    ASSERT_EQ(attach(2, "Malloc0"), 0);
    ASSERT_EQ(attach(3, "Null0"), 0);
    ASSERT_NO_FATAL_FAILURE(enable(1));
    ASSERT_TRUE(wait_ns(2, true));
    ASSERT_TRUE(wait_ns(3, true));
    uint16_t sf;
    EXPECT_EQ(identify_ns(1, &sf).nsze, 16384u);

    struct row {
        const char *name;
        data_opts opts;
        size_t len, offset;
    } rows[] = {
        {"prp one page", prp, 4096, 0},
        {"prp list", prp, 64 << 10, 0},
        {"prp offset first page", prp, 12 << 10, 512},
        {"sgl data block", sgl_block, 16 << 10, 0},
        {"sgl chained segments", sgl_chain, 32 << 10, 0},
    };
    uint64_t lba = 8;
    uint32_t seed = 1;
    auto *disk = static_cast<uint8_t *>(spdk_rt_bdev_rdma_data(rdma_));
    for (const row &r : rows) {
        for (uint32_t nsid : {1u, 2u}) {
            SCOPED_TRACE(std::string(r.name) + " nsid " + std::to_string(nsid));
            host_buf w = buf(r.len, r.offset), rd = buf(r.len, r.offset);
            fill(w.ptr, r.len, seed++);
            ASSERT_EQ(io(true, nsid, lba, w, r.len, r.opts), 0);
            if (nsid == 1) {
                EXPECT_EQ(memcmp(disk + lba * 512, w.ptr, r.len), 0) << "the bdev holds what the host wrote";
            }
            ASSERT_EQ(io(false, nsid, lba, rd, r.len, r.opts), 0);
            EXPECT_EQ(memcmp(rd.ptr, w.ptr, r.len), 0);
        }
        lba += r.len / 512 + 8;
    }
    // The null bdev takes writes and answers reads.
    host_buf n = buf(8192);
    EXPECT_EQ(io(true, 3, 0, n, 8192, prp), 0);
    EXPECT_EQ(io(false, 3, 0, n, 8192, sgl_block), 0);

}

// Which way each command takes, told by the RDMA bdev's keyed accesses against its local ones, and the pool's
// allocations (a list buffer when more than two pages or a segment are involved, a data buffer for bounce).
TEST_F(Backend, PathChoiceByCounters)
{
    setup s;
    s.pool = true;
    start(s);
    ASSERT_EQ(attach(1, "Rdma0"), 0);
    ASSERT_NO_FATAL_FAILURE(enable(1));
    struct row {
        const char *name;
        data_opts opts;
        size_t len, offset;
        bool keyed;
        uint64_t pool_allocs; // per command
    } rows[] = {
        {"prp 8 KiB at page offset 0: two pages, no list", prp, 8192, 0, true, 0},
        {"prp 8 KiB at offset 512: three pages, a list", prp, 8192, 512, true, 1},
        {"prp1 off the alignment mask: bounce", prp, 4096, 0x100, false, 1},
        {"sgl data block, aligned", sgl_block, 8192, 0, true, 0},
        {"sgl misaligned second block: mapped, then bounce", sgl_small, 4096, 0, false, 2},
        {"sgl chain, aligned blocks", sgl_chain, 16384, 0, true, 1},
    };
    uint64_t lba = 16;
    uint32_t seed = 7;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        for (bool write : {true, false}) {
            host_buf b = buf(r.len, r.offset);
            if (write)
                fill(b.ptr, r.len, seed);
            spdk_rt_bdev_rdma_stats before = rdma_stats();
            uint64_t allocs = memp_get_counters(pool_, 0)->alloc.load();
            ASSERT_EQ(io(write, 1, lba, b, r.len, r.opts), 0);
            spdk_rt_bdev_rdma_stats after = rdma_stats();
            EXPECT_EQ(after.keyed_ios - before.keyed_ios, r.keyed ? 1u : 0u);
            EXPECT_EQ(after.local_ios - before.local_ios, r.keyed ? 0u : 1u);
            EXPECT_EQ(memp_get_counters(pool_, 0)->alloc.load() - allocs, r.pool_allocs);
            if (!write) {
                std::vector<uint8_t> want(r.len);
                fill(want.data(), r.len, seed);
                EXPECT_EQ(memcmp(b.ptr, want.data(), r.len), 0);
            }
        }
        lba += r.len / 512 + 8;
        seed++;
    }

    // Zero-copy writes with PRP lists take list buffers and give every one back.
    memp_counters *c = memp_get_counters(pool_, 0);
    uint64_t out_before = c->alloc.load() - c->free.load(), allocs = c->alloc.load();
    host_buf b = buf(64 << 10);
    for (int i = 0; i < 16; i++)
        ASSERT_EQ(io(true, 1, 1024 + 128 * i, b, 64 << 10, prp), 0);
    EXPECT_EQ(c->alloc.load() - allocs, 16u);
    EXPECT_EQ(c->alloc.load() - c->free.load(), out_before);
}

TEST_F(Backend, WithoutTheMemoryDomainNothingIsZeroCopy)
{
    setup s;
    s.domain = false;
    start(s);
    ASSERT_EQ(attach(1, "Rdma0"), 0);
    ASSERT_NO_FATAL_FAILURE(enable(1));
    host_buf w = buf(8192), r = buf(8192);
    fill(w.ptr, 8192, 3);
    ASSERT_EQ(io(true, 1, 0, w, 8192, prp), 0);
    ASSERT_EQ(io(false, 1, 0, r, 8192, sgl_block), 0);
    EXPECT_EQ(memcmp(w.ptr, r.ptr, 8192), 0);
    EXPECT_EQ(rdma_stats().keyed_ios, 0u);
    EXPECT_EQ(rdma_stats().local_ios, 2u);
}

// A small pool that runs dry: allocations defer, the slots answer 1, and the IO starts when the buffer comes.
// The bdev holds its completions until the pool has deferred, so every buffer taken stays out: 64 bounce
// writes of 128 KiB, each with a list buffer besides, need more than the 8 MiB of the pool.
TEST_F(Backend, PoolDeferralResumesTheCommand)
{
    setup s;
    s.pool = true;
    s.pool_mb = 8;
    start(s);
    ASSERT_EQ(attach(1, "Malloc0"), 0);
    ASSERT_NO_FATAL_FAILURE(enable(1, 1, 128));
    const size_t len = 128 << 10;
    const int n = 64;
    on_app([&] { spdk_rt_bdev_hold_completions(malloc_, true); });
    std::vector<host_buf> bufs;
    std::atomic<int> done{0}, bad{0};
    for (int i = 0; i < n; i++) {
        bufs.push_back(buf(len));
        fill(bufs.back().ptr, len, 100 + i);
    }
    for (int i = 0; i < n; i++) {
        kesthost::nvme_sqe c = {};
        c.opc = nvme_cmd_write;
        c.nsid = 1;
        c.cdw10 = static_cast<uint32_t>(i * (len / 512));
        c.cdw12 = len / 512 - 1;
        std::vector<host_buf> extra;
        ASSERT_EQ(host_->map_data(c, bufs[i], len, prp, extra), 0);
        ASSERT_EQ(host_->submit(1, c,
                                [&](const kesthost::nvme_cqe &e) {
                                    done++;
                                    if (e.sf())
                                        bad++;
                                },
                                extra),
                  0);
    }
    memp_counters *pc = memp_get_counters(pool_, 0);
    auto deferred = [&] { return pc->nomem.load() + pc->quota.load(); };
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (deferred() == 0 && std::chrono::steady_clock::now() < end)
        host_->poll(1);
    ASSERT_GT(deferred(), 0u) << "the pool never deferred";
    EXPECT_EQ(done.load(), 0);
    on_app([&] { spdk_rt_bdev_hold_completions(malloc_, false); });
    end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (done.load() < n && std::chrono::steady_clock::now() < end)
        host_->poll(1);
    ASSERT_EQ(done.load(), n);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(pc->async.load(), deferred()) << "every deferred allocation was served";
    host_buf r = buf(len);
    for (int i = 0; i < n; i += 9) {
        ASSERT_EQ(io(false, 1, i * (len / 512), r, len, prp), 0);
        EXPECT_EQ(memcmp(r.ptr, bufs[i].ptr, len), 0) << i;
    }
}

// A refused submit and a failed completion, on both ways, PRP and SGL, reads and writes: an error status
// reaches the host, never success; the next command works.
TEST_F(Backend, BackendFailuresReachTheHostAsErrors)
{
    start();
    ASSERT_EQ(attach(1, "Rdma0"), 0);
    ASSERT_EQ(attach(2, "Malloc0"), 0);
    ASSERT_NO_FATAL_FAILURE(enable(1));
    ASSERT_TRUE(wait_ns(2, true));
    struct row {
        uint32_t nsid;
        const data_opts *opts;
        bool write, enomem;
        uint16_t sf;
    };
    std::vector<row> rows;
    for (uint32_t nsid : {1u, 2u})
        for (const data_opts *o : {&prp, &sgl_block})
            for (bool write : {false, true})
                for (bool enomem : {true, false})
                    // Refused inside the slot call (a bounce read's first step), the command fails at once
                    // (Internal Error, do not retry); anywhere later it fails through its completion.
                    rows.push_back({nsid, o, write, enomem,
                                    enomem && nsid == 2 && !write ? uint16_t(NVME_SC_DNR | NVME_SC_INTERNAL)
                                                                  : uint16_t(NVME_SC_INTERNAL)});
    host_buf b = buf(8192);
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.nsid == 1 ? "zero-copy " : "bounce ") + (r.opts == &prp ? "prp " : "sgl ") +
                     (r.write ? "write " : "read ") + (r.enomem ? "ENOMEM" : "failed completion"));
        spdk_bdev *bd = r.nsid == 1 ? rdma_ : malloc_;
        on_app([&] {
            if (r.enomem)
                spdk_rt_bdev_fail_next_submits(bd, 1);
            else
                spdk_rt_bdev_fail_next_completions(bd, 1);
        });
        EXPECT_EQ(io(r.write, r.nsid, 32, b, 8192, *r.opts), r.sf);
        EXPECT_EQ(io(r.write, r.nsid, 32, b, 8192, *r.opts), 0);
    }

    // A host DMA that fails in a bounce write: the command fails and the bdev keeps its old data.
    host_buf old = buf(4096), fresh = buf(4096), back = buf(4096);
    fill(old.ptr, 4096, 11);
    fill(fresh.ptr, 4096, 12);
    for (const data_opts *o : {&prp, &sgl_block}) {
        ASSERT_EQ(io(true, 2, 64, old, 4096, *o), 0);
        ASSERT_EQ(kestsim::faults().set("dma", 1), 0);
        EXPECT_NE(io(true, 2, 64, fresh, 4096, *o), 0);
        kestsim::faults().clear();
        ASSERT_EQ(io(false, 2, 64, back, 4096, *o), 0);
        EXPECT_EQ(memcmp(back.ptr, old.ptr, 4096), 0);
    }
}

// Identification descriptors as the host reads them (CNS 03h), decoded with libnvme's record.
TEST_F(Backend, IdentifiersAsTheHostDecodesThem)
{
    start();
    struct want {
        uint8_t nidt;
        std::vector<uint8_t> nid;
    };
    const std::vector<uint8_t> u = {0x1b, 0x4e, 0x28, 0xba, 0x2f, 0xa1, 0x11, 0xd2,
                                    0x88, 0x3f, 0xb9, 0xa7, 0x61, 0xbd, 0xe3, 0xfb};
    const std::vector<uint8_t> e = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    std::vector<uint8_t> bu(16);
    on_app([&] { memcpy(bu.data(), spdk_bdev_get_uuid(null_), 16); });
    struct row {
        uint32_t nsid;
        const char *bdev, *uuid, *nguid, *eui64;
        std::vector<want> descs;
    } rows[] = {
        {1, "Rdma0", "1b4e28ba-2fa1-11d2-883f-b9a761bde3fb", "1B4E28BA:2FA1:11D2-883FB9A761BDE3FB", "0011-2233-4455-6677",
         {{NVME_NIDT_UUID, u}, {NVME_NIDT_NGUID, u}, {NVME_NIDT_EUI64, e}}},
        {2, "Malloc0", nullptr, nullptr, "00112233445566778899", {{NVME_NIDT_EUI64, e}}},
        {3, "Null0", nullptr, nullptr, nullptr, {{NVME_NIDT_UUID, bu}, {NVME_NIDT_NGUID, bu}}},
    };
    for (const row &r : rows)
        ASSERT_EQ(attach(r.nsid, r.bdev, r.uuid, r.nguid, r.eui64), 0) << r.nsid;
    ASSERT_NO_FATAL_FAILURE(enable(1));
    for (const row &r : rows) {
        SCOPED_TRACE(r.nsid);
        ASSERT_TRUE(wait_ns(r.nsid, true));
        host_buf page = buf(4096);
        uint16_t sf = 0xFFFF;
        ASSERT_EQ(host_->identify(NVME_IDENTIFY_CNS_NS_DESC_LIST, r.nsid, page, &sf), 0);
        ASSERT_EQ(sf, 0);
        size_t off = 0;
        for (const want &w : r.descs) {
            auto *d = reinterpret_cast<const nvme_ns_id_desc *>(page.ptr + off);
            EXPECT_EQ(d->nidt, w.nidt);
            ASSERT_EQ(d->nidl, w.nid.size());
            EXPECT_EQ(memcmp(d->nid, w.nid.data(), w.nid.size()), 0);
            off += sizeof(nvme_ns_id_desc) + d->nidl;
        }
        EXPECT_EQ(reinterpret_cast<const nvme_ns_id_desc *>(page.ptr + off)->nidt, 0) << "list ends";
    }

    // Texts that are refused, and the attach with them.
    const char *bad_nguid[] = {"1", "1b4e28ba2fa111d2883fb9a761bde3f", "zz4e28ba2fa111d2883fb9a761bde3fb",
                               "1b4e28ba--2fa111d2883fb9a761bde3fb"};
    for (const char *t : bad_nguid) {
        nvme_ns_global_id ids[4];
        EXPECT_EQ(nvme_spdk_fill_ids(ids, nullptr, t, nullptr, nullptr), -22) << t;
    }
    nvme_ns_global_id ids[4];
    EXPECT_EQ(nvme_spdk_fill_ids(ids, "1b4e28ba-2fa1-11d2-883f", nullptr, nullptr, nullptr), -22);
    EXPECT_EQ(nvme_spdk_fill_ids(ids, nullptr, nullptr, "0011-2233-4455-66", nullptr), -22);
    EXPECT_NE(attach(4, "Malloc0", "not-a-uuid"), 0);
    EXPECT_EQ(ns_count(), 3u);
}

// Bdev events: a resize changes NSZE and raises Namespace Attribute Changed; a removal detaches the namespace
// with the same event.
TEST_F(Backend, ResizeAndRemoveRaiseNamespaceEvents)
{
    start();
    ASSERT_EQ(attach(1, "Null0"), 0);
    ASSERT_EQ(attach(2, "Malloc0"), 0);
    ASSERT_NO_FATAL_FAILURE(enable(1));
    ASSERT_TRUE(wait_ns(2, true));
    uint32_t res = 0;
    uint16_t fsf = 0xFFFF;
    ASSERT_EQ(host_->set_features(NVME_FEAT_FID_ASYNC_EVENT, NVME_FEAT_AE_NAN_MASK << NVME_FEAT_AE_NAN_SHIFT, &res, &fsf), 0);
    ASSERT_EQ(fsf, 0);
    auto expect_event = [&](const char *what, const std::function<void()> &cause) {
        SCOPED_TRACE(what);
        std::atomic<int> got{0};
        uint32_t dw0 = 0;
        kesthost::nvme_sqe aer = {};
        aer.opc = nvme_admin_async_event;
        ASSERT_EQ(host_->submit(0, aer,
                                [&](const kesthost::nvme_cqe &c) {
                                    dw0 = c.dw0;
                                    got = 1;
                                }),
                  0);
        on_app(cause);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!got.load() && std::chrono::steady_clock::now() < end)
            host_->poll(0);
        ASSERT_EQ(got.load(), 1);
        EXPECT_EQ(dw0 & 0x7, uint32_t(NVME_AER_NOTICE));
        EXPECT_EQ((dw0 >> 8) & 0xFF, uint32_t(NVME_AER_NOTICE_NS_CHANGED));
        EXPECT_EQ((dw0 >> 16) & 0xFF, uint32_t(NVME_LOG_LID_CHANGED_NS));
        host_buf log = buf(4096);
        uint16_t sf;
        ASSERT_EQ(host_->get_log_page(NVME_LOG_LID_CHANGED_NS, 0, log, 4096, &sf), 0);
        EXPECT_EQ(sf, 0);
    };
    // A resize to the same size changes nothing.
    on_app([&] { EXPECT_EQ(spdk_bdev_notify_blockcnt_change(null_, 16384), 0); });
    expect_event("resize", [&] { EXPECT_EQ(spdk_bdev_notify_blockcnt_change(null_, 32768), 0); });
    uint16_t sf;
    EXPECT_EQ(identify_ns(1, &sf).nsze, 32768u);
    expect_event("remove", [&] { spdk_bdev_unregister(malloc_, nullptr, nullptr); });
    malloc_ = nullptr;
    EXPECT_TRUE(wait_ns(2, false));
    EXPECT_TRUE(eventually([&] { return TAILQ_FIRST(&backend()->namespaces) == TAILQ_LAST(&backend()->namespaces, nvme_spdk_ns_list); }));
    EXPECT_EQ(ns_count(), 1u);
    host_buf b = buf(4096);
    EXPECT_EQ(io(false, 1, 30000, b, 4096), 0) << "the grown namespace serves its new blocks";
}

// A deletion waits for IO still in flight on its channels; a second deletion rides on the first.
TEST_F(Backend, DeletionWaitsForIoInFlight)
{
    start();
    ASSERT_EQ(attach(1, "Rdma0"), 0);
    ASSERT_EQ(attach(2, "Malloc0"), 0);
    ASSERT_NO_FATAL_FAILURE(enable(1));
    ASSERT_TRUE(wait_ns(2, true));
    host_buf b = buf(4096);
    ASSERT_EQ(io(false, 2, 0, b, 4096), 0); // the channel exists
    on_app([&] { spdk_rt_bdev_hold_completions(malloc_, true); });
    std::atomic<int> io_done{0};
    uint16_t io_sf = 0xFFFF;
    kesthost::nvme_sqe c = {};
    c.opc = nvme_cmd_read;
    c.nsid = 2;
    std::vector<host_buf> extra;
    ASSERT_EQ(host_->map_data(c, b, 4096, prp, extra), 0);
    c.cdw12 = 4096 / 512 - 1;
    ASSERT_EQ(host_->submit(1, c,
                            [&](const kesthost::nvme_cqe &e) {
                                io_sf = e.sf();
                                io_done = 1;
                            },
                            extra),
              0);
    // The read reaches the bdev, whose completions are held.
    ASSERT_TRUE(eventually([&] {
        spdk_rt_bdev_counters k;
        spdk_rt_bdev_get_counters(malloc_, &k);
        return k.submits >= 2;
    }));
    std::atomic<int> deleted{0};
    detach(2, &deleted);
    detach(2, &deleted); // folded into the running deletion
    // One more whose waiter cannot be recorded is told so at once, and its callback never comes.
    int refused = 0;
    on_app([&] {
        pthread_mutex_lock(&nvme_spdk_ctrl_list_lock);
        pthread_spin_lock(&backend()->lock);
        nvme_spdk_namespace *ns = nvme_spdk_namespace_find_locked(backend(), 2);
        fail_next_malloc = true;
        refused = nvme_spdk_namespace_delete(ns, [](void *a) { static_cast<std::atomic<int> *>(a)->fetch_add(100); },
                                             &deleted);
        fail_next_malloc = false;
        pthread_spin_unlock(&backend()->lock);
        pthread_mutex_unlock(&nvme_spdk_ctrl_list_lock);
    });
    EXPECT_EQ(refused, -ENOMEM);
    // The bdev goes away meanwhile: its removal waits for the deletion, which still needs the descriptor.
    std::atomic<int> unregistered{0};
    on_app([&] {
        spdk_bdev_unregister(malloc_, [](void *a, int) { static_cast<std::atomic<int> *>(a)->fetch_add(1); },
                             &unregistered);
    });
    spdk_bdev *held = malloc_;
    malloc_ = nullptr;
    for (int i = 0; i < 50; i++) {
        host_->poll(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(deleted.load(), 0) << "released while a read was in flight";
    EXPECT_EQ(io_done.load(), 0);
    EXPECT_EQ(unregistered.load(), 0);
    on_app([&] { spdk_rt_bdev_hold_completions(held, false); });
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((!io_done.load() || deleted.load() < 2) && std::chrono::steady_clock::now() < end)
        host_->poll(1);
    EXPECT_EQ(io_done.load(), 1);
    EXPECT_EQ(io_sf, 0);
    EXPECT_EQ(deleted.load(), 2);
    EXPECT_TRUE(eventually([&] { return unregistered.load() == 1; }));
    EXPECT_EQ(ns_count(), 1u);
    EXPECT_TRUE(wait_ns(2, false));
}

// A controller deleted while a namespace of it is already being deleted needs nothing recorded on that
// namespace (a record that could not be allocated would leave it unfreed): it is freed once, by the end of
// its last namespace, after the detach that was under way has been answered.
struct ctrl_deletion_case {
    const char *name;
    std::vector<uint32_t> nsids; // namespace 2 is being detached when the controller goes
    bool fail_allocation;        // the next allocation of the deletion's thread fails
};

void PrintTo(const ctrl_deletion_case &c, std::ostream *os) { *os << c.name; }

class BackendCtrlDeletion : public backend_fixture, public ::testing::WithParamInterface<ctrl_deletion_case> {};

TEST_P(BackendCtrlDeletion, DuringANamespaceDeletionIsFreedByItsEnd)
{
    const ctrl_deletion_case &r = GetParam();
    start();
    for (uint32_t nsid : r.nsids)
        ASSERT_EQ(attach(nsid, nsid == 1 ? "Malloc0" : "Null0"), 0);
    std::atomic<int> detached{0};
    watched_frees = 0;
    // In one go on the app thread, where the deletion's end messages come: namespace 2 is still being deleted
    // when the controller goes.
    on_app([&] {
        nvme_spdk_ctrl *backend = this->backend();
        pthread_mutex_lock(&nvme_spdk_ctrl_list_lock);
        pthread_spin_lock(&backend->lock);
        nvme_spdk_namespace_delete(nvme_spdk_namespace_find_locked(backend, 2),
                                   [](void *a) { static_cast<std::atomic<int> *>(a)->fetch_add(1); }, &detached);
        pthread_spin_unlock(&backend->lock);
        pthread_mutex_unlock(&nvme_spdk_ctrl_list_lock);
        // Taken from the endpoint first, so that the controller's own teardown finds it gone.
        ctrl_->driver->eps[0].backend = nullptr;
        watched_free = backend;
        fail_next_malloc = r.fail_allocation;
        nvme_spdk_delete_ctrl(backend);
        fail_next_malloc = false;
    });
    EXPECT_TRUE(eventually([&] { return detached.load() == 1 && watched_frees.load() == 1; }))
        << "detach answered " << detached.load() << " times, controller freed " << watched_frees.load() << " times";
    on_app([] { EXPECT_TRUE(TAILQ_EMPTY(&nvme_spdk_ctrl_list)); });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BackendCtrlDeletion,
    ::testing::Values(ctrl_deletion_case{"its_only_namespace_allocations_failing", {2}, true},
                      ctrl_deletion_case{"beside_one_it_deletes_itself", {1, 2}, false}),
    [](const auto &info) { return std::string(info.param.name); });

// Namespaces the controller refuses at start are deleted (on the app thread) and the walk goes on.
TEST_F(Backend, StartDeletesNamespacesItCannotAttach)
{
    setup s;
    s.nn = 4;
    start(s);
    ASSERT_EQ(attach(9, "Malloc0"), 0);
    ASSERT_EQ(attach(10, "Null0"), 0);
    ASSERT_EQ(attach(1, "Rdma0"), 0);
    EXPECT_EQ(ns_count(), 3u);
    ASSERT_NO_FATAL_FAILURE(enable(1));
    EXPECT_TRUE(eventually([&] { return TAILQ_FIRST(&backend()->namespaces) == TAILQ_LAST(&backend()->namespaces, nvme_spdk_ns_list); }));
    EXPECT_EQ(ns_count(), 1u);
    host_buf b = buf(4096);
    EXPECT_EQ(io(true, 1, 0, b, 4096), 0);
}

} // namespace

namespace {

// Two pollers, a queue each: every namespace gets a channel on both threads, and a detach collects the release
// of each from its own thread before it ends.
TEST_F(Backend, TwoPollersEachReleaseTheirChannels)
{
    setup s;
    s.io_threads = 2;
    start(s);
    ASSERT_EQ(attach(1, "Rdma0"), 0);
    ASSERT_EQ(attach(2, "Malloc0"), 0);
    ASSERT_NO_FATAL_FAILURE(enable(1, 2));
    ASSERT_TRUE(wait_ns(2, true));
    host_buf w = buf(16384), r = buf(16384);
    for (uint16_t qid : {1, 2}) {
        for (uint32_t nsid : {1u, 2u}) {
            fill(w.ptr, 16384, qid * 10 + nsid);
            ASSERT_EQ(io(true, nsid, 64 * qid, w, 16384, prp, qid), 0);
            ASSERT_EQ(io(false, nsid, 64 * qid, r, 16384, sgl_chain, qid), 0);
            EXPECT_EQ(memcmp(w.ptr, r.ptr, 16384), 0);
        }
    }
    std::set<spdk_thread *> owners;
    on_app([&] {
        nvme_spdk_namespace *ns = TAILQ_FIRST(&backend()->namespaces);
        for (uint64_t i = 0; i < ns->slot_total; i++)
            if (ns->slots[i].owner)
                owners.insert(ns->slots[i].owner);
    });
    EXPECT_EQ(owners.size(), 2u);
    std::atomic<int> deleted{0};
    detach(1, &deleted);
    EXPECT_TRUE(eventually([&] { return deleted.load() == 1; }));
    EXPECT_EQ(ns_count(), 1u);
    EXPECT_EQ(io(false, 2, 64, r, 16384, prp, 2), 0);
}

} // namespace

namespace {

// Deleting the host's queue releases that queue id's channel on its thread; a recreated queue makes a new one.
// The driver's thread puts a new queue on the endpoint after the host's create has been answered, and only a
// queue the endpoint holds reaches its deletion hook: the test waits for a pass after the creation.
TEST_F(Backend, QueueDeletionReleasesItsChannels)
{
    start();
    ASSERT_EQ(attach(1, "Rdma0"), 0);
    ASSERT_NO_FATAL_FAILURE(enable(1));
    uint32_t passes = ctrl_->driver->passes.load();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ctrl_->driver->passes.load() == passes && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(ctrl_->driver->passes.load(), passes);
    host_buf b = buf(8192);
    fill(b.ptr, 8192, 5);
    ASSERT_EQ(io(true, 1, 0, b, 8192, prp), 0);
    auto slot1_owner = [&] {
        spdk_thread *t = nullptr;
        on_app([&] {
            nvme_spdk_namespace *ns = TAILQ_FIRST(&backend()->namespaces);
            pthread_spin_lock(&ns->slot_lock);
            t = ns->slots[1].owner;
            pthread_spin_unlock(&ns->slot_lock);
        });
        return t;
    };
    EXPECT_EQ(slot1_owner(), io_threads_[0]);
    ASSERT_EQ(host_->delete_io_queues(), 0);
    EXPECT_TRUE(eventually([&] {
        nvme_spdk_namespace *ns = TAILQ_FIRST(&backend()->namespaces);
        pthread_spin_lock(&ns->slot_lock);
        bool empty = !ns->slots[1].owner && !ns->slots[1].ch;
        pthread_spin_unlock(&ns->slot_lock);
        return empty;
    }));
    // Queues made again (after a controller reset, which clears the doorbells the old ones left).
    ASSERT_EQ(host_->enable(), 0);
    ASSERT_TRUE(wait_ns(1, true));
    ASSERT_EQ(host_->create_io_queues(1, 64), 0);
    host_buf r = buf(8192);
    ASSERT_EQ(io(false, 1, 0, r, 8192, sgl_block), 0);
    EXPECT_EQ(memcmp(r.ptr, b.ptr, 8192), 0);
    EXPECT_EQ(slot1_owner(), io_threads_[0]);
}

// A hot removal on a controller that never started deletes the namespace without the endpoint.
TEST_F(Backend, RemovalOnAStoppedControllerDeletesTheNamespace)
{
    start();
    ASSERT_EQ(attach(1, "Malloc0"), 0);
    ASSERT_EQ(attach(2, "Null0"), 0);
    on_app([&] { spdk_bdev_unregister(malloc_, nullptr, nullptr); });
    malloc_ = nullptr;
    EXPECT_TRUE(eventually([&] { return nvme_spdk_namespace_find_locked(backend(), 1) == nullptr; }));
    EXPECT_EQ(ns_count(), 1u);
    ASSERT_NO_FATAL_FAILURE(enable(2));
    uint16_t sf;
    EXPECT_EQ(identify_ns(1, &sf).nsze, 0u) << "never offered";
}

} // namespace

namespace {

// A driver with two endpoints is refused, and the endpoint keeps no slot.
TEST(BackendCtrl, RefusesADriverWithTwoEndpoints)
{
    nvme_driver d;
    d.num_eps = 2;
    nvme_emu_ep ep = {};
    ep.driver = &d;
    EXPECT_EQ(nvme_spdk_create_ctrl(&ep), -95);
    EXPECT_EQ(ep.backend, nullptr);
    EXPECT_EQ(ep.ops.read_prp_nb, nullptr);
    EXPECT_EQ(ep.ops.create_cq, nullptr);
}

} // namespace
