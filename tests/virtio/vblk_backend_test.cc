// The virtio-blk backend operations and the bdev close on a controller without a library controller: per-thread
// channels, refusals, closes with requests in flight, resets, the zero-copy check and pool buffers.
#include <linux/virtio_blk.h>
#include <linux/virtio_config.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/io_threads.h"
#include "foundation/memp.h"
#include "spdk/bdev.h"
#include "spdk/thread.h"
#include "spdk_rt/bdev_module.h"
#include "spdk_rt/bdev_test.h"
#include "spdk_rt/test.h"
#include "tests/virtio/vblk_env.h"
#include "virtio/virtio_blk_ctrl.h"

namespace {

// Exercises the virtio-blk backend operation table and the bdev close path on a hand-built
// controller record. A test makes an SPDK thread current with on, submits with an io_done as the
// completion, polls, and then reads the recorded call count, status and thread. Messages to a
// thread are handled when that thread is polled, so leaving a thread out of the polling freezes
// its share of a reset or close. Tests that hold requests back in the bdev use this to look at a
// close halfway through.
struct io_done {
    kest_virtio_blk_comp comp;
    int calls = 0;
    // The start value differs from the 0 and 1 that the tests expect, so a request that was not
    // completed cannot pass for a finished one.
    uint32_t status = 99;
    spdk_thread *thread = nullptr;

    // The completion carries this object's address, so the object must not be copied, moved or
    // destroyed while its request is pending.
    io_done() : comp{on_done, this} {}
    static void on_done(uint32_t status, void *arg)
    {
        auto *d = static_cast<io_done *>(arg);
        d->calls++;
        d->status = status;
        d->thread = spdk_get_thread();
    }
};

const kest_virtio_blk_dev_ops &ops = virtio_blk_backend_ops;

// Two IO threads (indexes 0 and 1) and the application thread, all polled by hand; one controller record over
// a memory bdev of 256 blocks of 512 bytes, opened as the controller's init opens it.
class VblkBackend : public ::testing::Test {
protected:
    void SetUp() override
    {
        spdk_thread_lib_init(nullptr, 0);
        // The mask has two bits set and must be in place before the IO manager starts; the thread
        // count is checked below because the tests use the indexes 0 and 1.
        ASSERT_EQ(spdk_rt_test_set_core_mask("0x3"), 0);
        app = spdk_thread_create("app", nullptr);
        spdk_set_thread(app);
        ASSERT_EQ(spdk_io_mgr_init(), 0);
        ASSERT_EQ(spdk_io_mgr_get_num_threads(), 2u);
        spdk_rt_test_bdev_opts o = {};
        o.name = "Vb0";
        o.block_size = 512;
        o.num_blocks = 256;
        // The alignment is twice the page size, which lets the zero-copy test tell the bdev's
        // demand from the page's.
        o.buf_align = 8192;
        bdev = spdk_rt_test_bdev_create(&o);
        ASSERT_NE(bdev, nullptr);
        ctrl = make_ctrl("spdk", "Vb0");
        ASSERT_NE(ctrl, nullptr);
    }

    // The controller goes first because its open descriptor would hold up the unregister. The pool
    // is freed after the controller that allocates from it, and the threads end last, since the
    // earlier steps need them polled.
    void TearDown() override
    {
        spdk_set_thread(app);
        if (ctrl)
            destroy(ctrl);
        bool gone = false;
        spdk_bdev_unregister(bdev, [](void *arg, int) { *static_cast<bool *>(arg) = true; }, &gone);
        poll();
        EXPECT_TRUE(gone);
        if (pool)
            memp_destroy(pool);
        free(pool_buf);
        // The pointers are collected before the IO manager is cleared, because io asks the manager
        // for them.
        std::vector<spdk_thread *> all = {io(0), io(1), app};
        spdk_io_mgr_clear();
        vtest::end_threads(all);
    }

    // Builds the record without virtio_blk_ctrl_init, so there is no library controller behind it.
    // Zeroed memory leaves the channel slots without an owner. Returns null when the bdev cannot
    // be opened, after undoing the mutex and the allocation.
    virtio_blk_ctrl *make_ctrl(const char *type, const char *name)
    {
        auto *c = static_cast<virtio_blk_ctrl *>(calloc(1, sizeof(virtio_blk_ctrl)));
        c->num_threads = 2;
        // The 20 characters are copied without a terminator, so readers must compare exactly 20
        // bytes.
        memcpy(c->serial, "SERIAL-0123456789ABC", 20);
        pthread_mutex_init(&c->lock, nullptr);
        uint64_t blocks;
        uint32_t bs;
        pthread_mutex_lock(&c->lock);
        // The open is called with the controller's lock held.
        int rc = virtio_blk_ctrl_bdev_open(c, type, name, &blocks, &bs);
        pthread_mutex_unlock(&c->lock);
        if (rc != 0) {
            pthread_mutex_destroy(&c->lock);
            free(c);
            return nullptr;
        }
        return c;
    }

    // Destroys the record and requires the free callback to run once. The callback may depend on
    // messages to the owner threads, hence the poll before the count is read. The caller's pointer
    // is set to null so that TearDown does not destroy the controller again.
    void destroy(virtio_blk_ctrl *&c)
    {
        int freed = 0;
        virtio_blk_ctrl_destroy(c, [](void *arg) { ++*static_cast<int *>(arg); }, &freed);
        poll();
        EXPECT_EQ(freed, 1);
        c = nullptr;
    }

    spdk_thread *io(int i) { return spdk_io_mgr_get_thread(i); }
    void on(int i) { spdk_set_thread(i < 0 ? app : io(i)); }
    // Polls the three threads in turn, so a message that one thread sends to another moves on
    // within a round or two. The application thread is current afterwards: a test must call on
    // again before it submits from an IO thread.
    void poll(int rounds = 20)
    {
        for (int r = 0; r < rounds; r++)
            for (spdk_thread *t : {app, io(0), io(1)}) {
                spdk_set_thread(t);
                spdk_thread_poll(t, 0, 0);
            }
        spdk_set_thread(app);
    }
    uint8_t *disk() { return static_cast<uint8_t *>(spdk_rt_test_bdev_data(bdev)); }

    spdk_thread *app = nullptr;
    spdk_bdev *bdev = nullptr;
    virtio_blk_ctrl *ctrl = nullptr;
    memp *pool = nullptr;
    void *pool_buf = nullptr;
};

TEST_F(VblkBackend, WithoutABdevBlockRequestsFailAndTheGeometryReadsZeroBlocksOf4096)
{
    virtio_blk_ctrl *none = make_ctrl("none", nullptr);
    ASSERT_NE(none, nullptr);
    on(0);
    uint8_t buf[512];
    iovec iov = {buf, sizeof(buf)};
    io_done d;
    EXPECT_EQ(ops.readv_blocks(none, &iov, 1, 0, 1, &d.comp, 0), -19);
    EXPECT_EQ(ops.writev_blocks(none, &iov, 1, 0, 1, &d.comp, 0), -19);
    EXPECT_EQ(ops.read(none, buf, 0, 512, &d.comp, 0), -19);
    EXPECT_EQ(ops.write(none, buf, 0, 512, &d.comp, 0), -19);
    EXPECT_EQ(ops.flush(none, 0, 512, &d.comp, 0), -19);
    // Polling gives a stray completion the chance to show up; without it the zero below would
    // prove little.
    poll();
    EXPECT_EQ(d.calls, 0) << "a refused request is never completed";
    EXPECT_EQ(ops.get_num_blocks(none), 0u);
    EXPECT_EQ(ops.get_block_size(none), 4096u);
    EXPECT_FALSE(ops.is_zcopy(none));
    EXPECT_FALSE(ops.zcopy_validate_params(none, &iov, 1, 0, 512));
    EXPECT_FALSE(ops.dma_pool_enabled(none));
    spdk_set_thread(app);
    destroy(none);
}

TEST_F(VblkBackend, WriteZeroesAndDiscardCompleteAsFailedAtOnce)
{
    kest_virtio_blk_seg seg = {0, 8, 0};
    kest_virtio_blk_range range = {&seg, 1};
    for (auto op : {ops.write_zeroes, ops.discard}) {
        io_done d;
        EXPECT_EQ(op(ctrl, &range, &d.comp), 0);
        // There is no poll before this check: the completion ran inside the call, which still
        // returned 0.
        EXPECT_EQ(d.calls, 1);
        EXPECT_EQ(d.status, 1u);
    }
}

TEST_F(VblkBackend, EachThreadTakesItsOwnChannelOnItsFirstRequestAndAResetReleasesThem)
{
    EXPECT_EQ(ops.get_num_blocks(ctrl), 256u);
    EXPECT_EQ(ops.get_block_size(ctrl), 512u);
    EXPECT_EQ(memcmp(ops.get_bdev_name(ctrl), "SERIAL-0123456789ABC", 20), 0);
    EXPECT_EQ(ctrl->channels[0].owner.load(), nullptr) << "no channel before the first request";

    // Thread 0 writes blocks 4..11 in two pieces, thread 1 reads them back whole, by each of the calls.
    std::vector<uint8_t> src(4096), dst(4096, 0);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = uint8_t(i * 7 + 3);
    iovec wv[2] = {{src.data(), 1024}, {src.data() + 1024, 3072}};
    io_done w, wb, f, r, rb;
    on(0);
    // The vector calls count in blocks, the plain ones in bytes. Here 8 blocks from block 4 are
    // 1024 + 3072 = 4096 bytes, while the write below starts at byte 64 * 512 = 32768, which is
    // block 64.
    ASSERT_EQ(ops.writev_blocks(ctrl, wv, 2, 4, 8, &w.comp, 0), 0);
    ASSERT_EQ(ops.write(ctrl, src.data(), 64 * 512, 4096, &wb.comp, 0), 0);
    ASSERT_EQ(ops.flush(ctrl, 0, 256 * 512, &f.comp, 0), 0);
    poll();
    for (io_done *d : {&w, &wb, &f}) {
        EXPECT_EQ(d->calls, 1);
        EXPECT_EQ(d->status, 0u);
        EXPECT_EQ(d->thread, io(0)) << "completions come on the submitting thread";
    }
    EXPECT_EQ(memcmp(disk() + 4 * 512, src.data(), 4096), 0);
    EXPECT_EQ(memcmp(disk() + 64 * 512, src.data(), 4096), 0);
    iovec rv = {dst.data(), dst.size()};
    on(1);
    ASSERT_EQ(ops.readv_blocks(ctrl, &rv, 1, 4, 8, &r.comp, 1), 0);
    std::vector<uint8_t> dst2(4096, 0);
    ASSERT_EQ(ops.read(ctrl, dst2.data(), 64 * 512, 4096, &rb.comp, 1), 0);
    poll();
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(rb.status, 0u);
    EXPECT_EQ(dst, src);
    EXPECT_EQ(dst2, src);
    // The slot is chosen by the index passed as the last argument, and its owner is the SPDK
    // thread that submitted with that index.
    EXPECT_EQ(ctrl->channels[0].owner.load(), io(0));
    EXPECT_EQ(ctrl->channels[1].owner.load(), io(1));

    // Thread indexes the controller has no slot for fail the request.
    for (int bad : {2, 7, -2}) {
        io_done d;
        on(0);
        EXPECT_EQ(ops.read(ctrl, dst.data(), 0, 512, &d.comp, bad), -1) << bad;
        poll();
        EXPECT_EQ(d.calls, 0);
    }

    // A function-level reset releases every held channel on its own thread; the next request takes a new one.
    EXPECT_EQ(virtio_blk_ctrl_post_flr(ctrl), 0);
    // The reset returns before the channels are gone, because the releases run as messages on the
    // owner threads.
    poll();
    EXPECT_EQ(ctrl->channels[0].ch, nullptr);
    EXPECT_EQ(ctrl->channels[1].ch, nullptr);
    EXPECT_EQ(ctrl->channels[0].owner.load(), nullptr);
    io_done again;
    on(1);
    ASSERT_EQ(ops.read(ctrl, dst.data(), 4 * 512, 4096, &again.comp, 1), 0);
    // Checked before the poll: the channel is taken during the submit, not when the request
    // completes.
    EXPECT_NE(ctrl->channels[1].ch, nullptr);
    poll();
    EXPECT_EQ(again.status, 0u);
    EXPECT_EQ(dst, src);
}

TEST_F(VblkBackend, SubmitRefusalsReturnTheCodeAndFailedCompletionsReportOne)
{
    uint8_t buf[512] = {};
    io_done refused, failed;
    on(0);
    // The first switch makes the submit itself fail, so the code comes back from the call and no
    // completion follows. The second lets the submit pass and fails the completion, so the call
    // returns 0 and the error arrives as status 1.
    spdk_rt_bdev_fail_next_submits(bdev, 1);
    EXPECT_EQ(ops.write(ctrl, buf, 0, 512, &refused.comp, 0), -ENOMEM);
    spdk_rt_bdev_fail_next_completions(bdev, 1);
    EXPECT_EQ(ops.write(ctrl, buf, 0, 512, &failed.comp, 0), 0);
    poll();
    EXPECT_EQ(refused.calls, 0);
    EXPECT_EQ(failed.calls, 1);
    EXPECT_EQ(failed.status, 1u);
    // A close waits for requests in flight, so a count left behind by the refused submit would
    // keep a later close from ending.
    EXPECT_EQ(ctrl->channels[0].inflight, 0u) << "a refused submit holds nothing";
}

// Detach, then destroy, while requests of both threads are still in the bdev and a reset comes in between:
// the channels are released only after their requests complete, new requests fail at once, and both closes
// end: the detach's completion, then the free.
TEST_F(VblkBackend, ClosesWithRequestsInFlightWaitForThemAndAllEnd)
{
    uint8_t buf[2][512] = {};
    io_done held[2];
    // With completions held, both writes stay in the bdev, and the steps below meet a close that
    // cannot finish yet.
    spdk_rt_bdev_hold_completions(bdev, true);
    for (int t = 0; t < 2; t++) {
        on(t);
        ASSERT_EQ(ops.write(ctrl, buf[t], 0, 512, &held[t].comp, t), 0);
    }
    spdk_set_thread(app);
    // The 0 says that the close has begun, not that it has ended; the type and the channel checked
    // next are still in place.
    ASSERT_EQ(virtio_blk_ctrl_bdev_detach(ctrl), 0);
    poll();
    EXPECT_EQ(ctrl->bdev_type.load(), VIRTIO_BLK_BDEV_SPDK) << "the close waits for the requests in the bdev";
    EXPECT_NE(ctrl->channels[0].ch, nullptr);

    io_done late;
    on(0);
    EXPECT_EQ(ops.write(ctrl, buf[0], 0, 512, &late.comp, 0), -19) << "new requests fail at once while closing";
    spdk_set_thread(app);
    EXPECT_EQ(virtio_blk_ctrl_post_flr(ctrl), 0);
    int freed = 0;
    // The destroy finds the detach's close still running, so it has to wait for that one. Its
    // callback may run only after the held writes are completed.
    virtio_blk_ctrl_destroy(ctrl, [](void *arg) { ++*static_cast<int *>(arg); }, &freed);
    poll();
    EXPECT_EQ(freed, 0);

    // Completing the two writes brings both in-flight counts to zero, which lets the channels go,
    // then the bdev, then the record.
    spdk_rt_bdev_hold_completions(bdev, false);
    poll();
    for (io_done &d : held) {
        EXPECT_EQ(d.calls, 1);
        EXPECT_EQ(d.status, 0u);
    }
    EXPECT_EQ(late.calls, 0);
    EXPECT_EQ(freed, 1) << "the destroy that joined the detach's close ends too";
    // The record is already freed here, and TearDown skips a null controller.
    ctrl = nullptr;
}

// A reset's releases still queued on the owner threads when a detach begins: each slot ends the close once,
// so the close waits for the thread that has not run yet and the bdev is closed after its channel.
TEST_F(VblkBackend, AResetQueuedBeforeACloseCountsEachSlotOnce)
{
    uint8_t buf[512] = {};
    // One finished request on each IO thread fills both slots, so the reset and the detach each
    // have two channels to release.
    for (int t = 0; t < 2; t++) {
        io_done d;
        on(t);
        ASSERT_EQ(ops.write(ctrl, buf, 0, 512, &d.comp, t), 0);
        poll();
        ASSERT_EQ(d.calls, 1);
    }
    spdk_set_thread(app);
    EXPECT_EQ(virtio_blk_ctrl_post_flr(ctrl), 0);
    // No thread is polled between the reset and the detach, so the reset's releases are still
    // waiting when the close counts its slots.
    ASSERT_EQ(virtio_blk_ctrl_bdev_detach(ctrl), 0);
    for (int r = 0; r < 20; r++)
        for (spdk_thread *t : {app, io(0)}) {
            spdk_set_thread(t);
            spdk_thread_poll(t, 0, 0);
        }
    spdk_set_thread(app);
    EXPECT_EQ(ctrl->channels[0].ch, nullptr);
    EXPECT_NE(ctrl->channels[1].ch, nullptr);
    EXPECT_EQ(ctrl->bdev_type.load(), VIRTIO_BLK_BDEV_SPDK) << "thread 1 still holds its channel";
    EXPECT_NE(ctrl->desc, nullptr);
    // The full poll includes thread 1, whose release is the last one the close waits for.
    poll();
    EXPECT_EQ(ctrl->channels[1].ch, nullptr);
    EXPECT_EQ(ctrl->bdev_type.load(), VIRTIO_BLK_BDEV_NONE);
    EXPECT_EQ(ctrl->num_channels, 0u) << "no release was counted twice";
}

TEST_F(VblkBackend, CloseWithoutAnyRequestEndsAtOnce)
{
    int ends = 0;
    // The callback receives the controller and no argument of the caller's, and a lambda without
    // captures cannot reach ends, so the counter is reached through a static pointer.
    static int *count;
    count = &ends;
    virtio_blk_ctrl_bdev_close_begin(ctrl, [](virtio_blk_ctrl *) { ++*count; });
    EXPECT_EQ(ends, 1) << "no slot has an owner, so nothing is waited for";
    EXPECT_EQ(ctrl->bdev_type.load(), VIRTIO_BLK_BDEV_NONE);
    EXPECT_EQ(ctrl->desc, nullptr);
    // Closing a record that has no bdev left still calls back, so a caller can rely on the
    // callback whatever the state was.
    virtio_blk_ctrl_bdev_close_begin(ctrl, [](virtio_blk_ctrl *) { ++*count; });
    EXPECT_EQ(ends, 2);
}

TEST_F(VblkBackend, ZeroCopyNeedsBlockMultiplesAndBasesAlignedToTheBdevAndToAPage)
{
    // The bdev asks for 8192-byte buffers; every base must meet max(8192, 4096), lengths play no part.
    auto at = [](uintptr_t a) { return reinterpret_cast<void *>(a); };
    // The bases are numbers that are not read through. 0x10000 and 0x12000 are 8 and 9 times 8192;
    // 0x11000 is 17 pages but 8.5 times 8192; 0x10800 is not even a page multiple. In the
    // odd-lengths row 100 + 3996 = 4096, so the total fits the 512-byte blocks although neither
    // piece does. The last two rows break the block rule with offset 100 and length 4000.
    struct row {
        const char *what;
        std::vector<iovec> iov;
        uint64_t offset, len;
        bool ok;
    } rows[] = {
        {"aligned", {{at(0x10000), 4096}}, 0, 4096, true},
        {"odd lengths", {{at(0x10000), 100}, {at(0x12000), 3996}}, 512, 4096, true},
        {"page but not bdev alignment", {{at(0x11000), 4096}}, 0, 4096, false},
        {"second base misaligned", {{at(0x10000), 2048}, {at(0x10800), 2048}}, 0, 4096, false},
        {"offset not a block multiple", {{at(0x10000), 4096}}, 100, 4096, false},
        {"length not a block multiple", {{at(0x10000), 4096}}, 0, 4000, false},
    };
    for (auto &r : rows)
        EXPECT_EQ(ops.zcopy_validate_params(ctrl, r.iov.data(), (uint32_t)r.iov.size(), r.offset, r.len), r.ok)
            << r.what;
}

// Zero-copy needs the setting, a bdev with an RDMA memory domain and the service's memory domain, which
// carries the host's key; a bdev without one, or no domain of the service, takes buffers.
TEST_F(VblkBackend, ZeroCopyOnlyWithAnRdmaBdevAndTheServicesMemoryDomain)
{
    spdk_memory_domain *dom = nullptr;
    ASSERT_EQ(spdk_memory_domain_create(&dom, SPDK_DMA_DEVICE_TYPE_RDMA, nullptr, "rdma"), 0);
    spdk_rt_test_bdev_opts o = {};
    o.name = "Rd0";
    o.block_size = 512;
    o.num_blocks = 16;
    o.domains = &dom;
    o.num_domains = 1;
    spdk_bdev *rd = spdk_rt_test_bdev_create(&o);
    ASSERT_NE(rd, nullptr);
    virtio_blk_ctrl *zc = make_ctrl("spdk", "Rd0");
    ASSERT_NE(zc, nullptr);
    zc->zcopy = 1;
    // The setting is on for both controllers, so the refusal for ctrl below comes from its bdev
    // and not from the setting.
    ctrl->zcopy = 1;
    EXPECT_FALSE(ops.is_zcopy(zc)) << "no memory domain of the service";
    ASSERT_EQ(spdk_ext_io_init(), 0);
    // Nothing was reopened since the refusal above: the answer follows the service's memory domain
    // as it is at the time of the call.
    EXPECT_TRUE(ops.is_zcopy(zc));
    EXPECT_FALSE(ops.is_zcopy(ctrl)) << "a bdev without an RDMA domain";
    zc->zcopy = 0;
    EXPECT_FALSE(ops.is_zcopy(zc)) << "zero-copy off";
    spdk_ext_io_clear();
    // The controller is closed before its bdev is unregistered, and the memory domain outlives the
    // bdev that lists it.
    destroy(zc);
    spdk_bdev_unregister(rd, nullptr, nullptr);
    poll();
    spdk_memory_domain_destroy(dom);
}

// One pool request with what was delivered to it. bufs keeps each delivered pointer, so its size
// reveals a missing or a second delivery. returned is set once the allocation call is back, and
// the callback reads it to tell a buffer served inside the call from one that came later.
struct pool_wait {
    kest_virtio_blk_pool_req req = {};
    std::vector<void *> bufs;
    bool returned = false;
    bool ready_before_return = false;
};

void on_pool_ready(void *buf, ibv_mr *, void *arg)
{
    auto *w = static_cast<pool_wait *>(arg);
    w->bufs.push_back(buf);
    w->ready_before_return = !w->returned;
}

TEST_F(VblkBackend, PoolBuffersServedAtOnceOrLaterAndACancelAfterDeliveryTouchesNoOtherRequest)
{
    constexpr uint64_t MiB = 1024 * 1024;
    pool_buf = aligned_alloc(4096, MEMP_CHUNK_SIZE);
    // The last argument is one more than the number of IO threads served: 3 covers the indexes 0
    // and 1, while the pool made with 2 further down refuses index 1.
    pool = memp_init(pool_buf, MEMP_CHUNK_SIZE, 3);
    ASSERT_NE(pool, nullptr);
    EXPECT_FALSE(ops.dma_pool_enabled(ctrl));
    ctrl->pool = pool;
    EXPECT_TRUE(ops.dma_pool_enabled(ctrl));
    auto ask = [&](pool_wait &w, uint64_t len, int thread) {
        w.req.ctx = ctrl;
        w.req.arg = &w;
        w.req.ready = on_pool_ready;
        w.req.thread = (uint32_t)thread;
        // Index 5 has no SPDK thread behind it, so the call is made from thread 0 while the
        // request still names 5.
        on(thread < 2 ? thread : 0);
        int rc = ops.dma_pool_malloc(len, &w.req);
        w.returned = true;
        return rc;
    };

    pool_wait a, b, c;
    // One buffer of 3 MiB fits the single chunk, but a second one does not fit beside it. That is
    // what makes b, and later c, wait.
    ASSERT_EQ(ask(a, 3 * MiB, 0), 0);
    ASSERT_EQ(a.bufs.size(), 1u);
    EXPECT_TRUE(a.ready_before_return) << "a buffer served at once is handed over before the call returns";
    EXPECT_EQ(a.req.handle, nullptr);

    // Deferred: the chunk is taken; b's buffer arrives once a's goes back.
    ASSERT_EQ(ask(b, 3 * MiB, 0), 0);
    EXPECT_TRUE(b.bufs.empty());
    // The handle is set while a request waits and is null otherwise, both after an immediate
    // delivery and after a late one.
    EXPECT_NE(b.req.handle, nullptr);
    on(0);
    ops.dma_pool_free(&a.req, a.bufs[0]);
    poll();
    ASSERT_EQ(b.bufs.size(), 1u);
    EXPECT_EQ(b.req.handle, nullptr) << "a delivered request keeps no handle";

    // c waits on the recycled handle; a late cancel of b must not withdraw it.
    ASSERT_EQ(ask(c, 3 * MiB, 0), 0);
    EXPECT_TRUE(c.bufs.empty());
    on(0);
    ops.dma_pool_cancel(&b.req);
    ops.dma_pool_free(&b.req, b.bufs[0]);
    poll();
    ASSERT_EQ(c.bufs.size(), 1u) << "the cancel of a delivered request withdrew another one";
    on(0);
    ops.dma_pool_free(&c.req, c.bufs[0]);

    // Without a slot for the thread in the controller or in a pool made for fewer threads, or beyond the pool,
    // the allocation fails.
    void *small_buf = aligned_alloc(4096, MEMP_CHUNK_SIZE);
    memp *small = memp_init(small_buf, MEMP_CHUNK_SIZE, 2);
    ASSERT_NE(small, nullptr);
    // The rows fail for different reasons: the controller has 2 thread slots and no index 5, 8 MiB
    // is more than the pool can give, and small has no slot for index 1.
    struct {
        memp *p;
        uint64_t len;
        int thread;
    } refused[] = {{pool, 512, 5}, {pool, 8 * MiB, 0}, {small, 512, 1}};
    for (auto &r : refused) {
        ctrl->pool = r.p;
        pool_wait d;
        EXPECT_EQ(ask(d, r.len, r.thread), -1) << r.thread;
        EXPECT_TRUE(d.bufs.empty());
    }
    poll();
    // The controller must forget small before it is destroyed. The first pool is kept in the
    // fixture's members and freed by TearDown.
    ctrl->pool = nullptr;
    memp_destroy(small);
    free(small_buf);
}

TEST(VblkRegs, DeviceRegistersCarryTheVirtioBlkFeatureBitsAndCapacityInSectors)
{
    // Capacity counts 512-byte sectors: 1024 blocks of 4096 bytes give 1024 * 8 = 8192, and 100
    // blocks of 512 give 100. Queue count and depth keep their low 16 bits, so 0x10002 becomes 2
    // and 0x10040 becomes 0x40. A last parameter of 1 leaves out VIRTIO_F_VERSION_1. Zeroed
    // parameters still give the full set of feature bits.
    struct row {
        virtio_blk_regs_params p;
        uint64_t features, capacity;
        uint16_t queues, depth;
    } rows[] = {
        {{1024, 4096, 65536, 32, 4, 128, 0},
         (1ull << VIRTIO_BLK_F_SIZE_MAX) | (1ull << VIRTIO_BLK_F_SEG_MAX) | (1ull << VIRTIO_BLK_F_BLK_SIZE) |
             (1ull << VIRTIO_BLK_F_MQ) | (1ull << VIRTIO_F_VERSION_1),
         1024 * 8, 4, 128},
        {{100, 512, 4096, 1, 0x10002, 0x10040, 1},
         (1ull << VIRTIO_BLK_F_SIZE_MAX) | (1ull << VIRTIO_BLK_F_SEG_MAX) | (1ull << VIRTIO_BLK_F_BLK_SIZE) |
             (1ull << VIRTIO_BLK_F_MQ),
         100, 2, 0x40},
        {{}, (1ull << VIRTIO_BLK_F_SIZE_MAX) | (1ull << VIRTIO_BLK_F_SEG_MAX) | (1ull << VIRTIO_BLK_F_BLK_SIZE) |
                 (1ull << VIRTIO_BLK_F_MQ) | (1ull << VIRTIO_F_VERSION_1),
         0, 0, 0},
    };
    for (auto &r : rows) {
        kest_init_regs regs;
        // The registers start out as garbage, so a field that the setter left alone would show up
        // instead of passing as 0.
        memset(&regs, 0xA5, sizeof(regs));
        virtio_blk_regs_set(&r.p, &regs);
        EXPECT_EQ(regs.virtio_blk.features, r.features);
        EXPECT_EQ(regs.virtio_blk.capacity, r.capacity);
        EXPECT_EQ(regs.virtio_blk.num_queues, r.queues);
        EXPECT_EQ(regs.virtio_blk.queue_size, r.depth);
        EXPECT_EQ(regs.virtio_blk.size_max, r.p.size_max);
        EXPECT_EQ(regs.virtio_blk.seg_max, r.p.seg_max);
        EXPECT_EQ(regs.virtio_blk.blk_size, r.p.block_size);
        EXPECT_EQ(regs.virtio_blk.rsvd0[0], 0) << "every other field is 0";
    }
}

} // namespace
