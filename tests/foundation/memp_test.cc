// DMA memory pool: size classes, chunk use, quotas between slots, deferral, cancel, and misuse checks.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "foundation/io_threads.h"
#include "foundation/memp.h"
#include "spdk/thread.h"
#include "spdk_rt/test.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

struct delivery {
    std::vector<void *> bufs;
    std::vector<spdk_thread *> threads;
    uint64_t last_async = 0;
};

void on_buffer(void *buf, void *arg, uint64_t async)
{
    auto *d = static_cast<delivery *>(arg);
    d->bufs.push_back(buf);
    d->threads.push_back(spdk_get_thread());
    d->last_async = async;
}

// Two slots: index -1 (the app thread) and index 0 (one IO thread), all driven by hand.
class Memp : public ::testing::Test {
protected:
    void init(uint64_t chunks, const char *mask = "0x1")
    {
        spdk_thread_lib_init(nullptr, 0);
        ASSERT_EQ(spdk_rt_test_set_core_mask(mask), 0);
        app = spdk_thread_create("app", nullptr);
        spdk_set_thread(app);
        ASSERT_EQ(spdk_io_mgr_init(), 0);
        size = chunks * MEMP_CHUNK_SIZE;
        buffer = static_cast<uint8_t *>(aligned_alloc(4096, size));
        pool = memp_init(buffer, size, spdk_io_mgr_get_num_threads() + 1);
        ASSERT_NE(pool, nullptr);
    }
    void TearDown() override
    {
        if (pool)
            memp_destroy(pool);
        free(buffer);
        if (app) {
            std::vector<spdk_thread *> io;
            for (uint64_t i = 0; i < spdk_io_mgr_get_num_threads(); i++)
                io.push_back(spdk_io_mgr_get_thread((int)i));
            spdk_io_mgr_clear();
            io.push_back(app);
            for (spdk_thread *t : io) {
                spdk_set_thread(t);
                spdk_thread_exit(t);
                while (!spdk_thread_is_exited(t))
                    spdk_thread_poll(t, 0, 0);
                spdk_thread_destroy(t);
            }
        }
        spdk_set_thread(nullptr);
        spdk_thread_lib_fini();
        spdk_rt_test_set_core_mask("0x1");
    }
    // Runs memp calls as the thread of `idx`, then lets that thread process its messages.
    void on(int idx) { spdk_set_thread(spdk_io_mgr_get_thread(idx)); }
    void poll(int idx)
    {
        spdk_thread *t = spdk_io_mgr_get_thread(idx);
        spdk_set_thread(t);
        while (spdk_thread_poll(t, 0, 0) > 0) {
        }
    }
    void *alloc(uint64_t len, int idx, delivery *d = nullptr, memp_req **h = nullptr)
    {
        on(idx);
        return memp_alloc(pool, len, d, on_buffer, h, idx);
    }
    uint64_t chunk_of(void *p) { return (uint64_t)((uint8_t *)p - buffer) / MEMP_CHUNK_SIZE; }
    memp_counters *counters(int idx) { return memp_get_counters(pool, idx); }

    spdk_thread *app = nullptr;
    uint8_t *buffer = nullptr;
    uint64_t size = 0;
    memp *pool = nullptr;
};

TEST(MempClass, Table)
{
    struct row {
        uint64_t b;
        int cls;
    };
    for (row r : {row{1024, 0}, row{2048, 1}, row{3072, 2}, row{4096, 3}, row{7168, 3}, row{8192, 4},
                  row{260 * 1024, 67}, row{264 * 1024, 68}, row{4 * kMiB, 68}}) {
        EXPECT_EQ(memp_size_class(r.b), r.cls) << r.b;
    }
}

TEST_F(Memp, SlotSizesAndChunkUse)
{
    init(4);
    // The first chunk handed out is the last 4 MiB of the buffer.
    void *a = alloc(1, -1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(chunk_of(a), 3u);
    EXPECT_EQ((uint8_t *)a, buffer + 3 * MEMP_CHUNK_SIZE);
    void *b = alloc(1024, -1); // same 1 KiB slot size: next slot of the same chunk
    EXPECT_EQ((uint8_t *)b, (uint8_t *)a + 1024);
    void *c = alloc(1025, -1); // 2 KiB slots: another chunk
    EXPECT_NE(chunk_of(c), chunk_of(a));
    void *d = alloc(4096, -1);
    void *e = alloc(7168, -1); // class 3 as well, but another slot size: another chunk
    EXPECT_NE(chunk_of(d), chunk_of(e));
    EXPECT_EQ(counters(-1)->chunks.load(), 4u);
    EXPECT_EQ(counters(-1)->immediate.load(), 5u);
    for (void *p : {a, b, c, d, e})
        memp_free(pool, p);
    EXPECT_EQ(counters(-1)->chunks.load(), 0u);
    EXPECT_EQ(counters(-1)->chunks_free.load(), 4u);
    EXPECT_EQ(counters(-1)->free.load(), 5u);
}

TEST_F(Memp, ThreeKibChunkHoldsAll1365Slots)
{
    init(2);
    std::vector<void *> bufs;
    for (int i = 0; i < 1365; i++) {
        void *p = alloc(3072, -1);
        ASSERT_NE(p, nullptr) << i;
        bufs.push_back(p);
    }
    EXPECT_EQ(counters(-1)->chunks.load(), 1u);
    for (void *p : bufs)
        ASSERT_EQ(chunk_of(p), chunk_of(bufs[0]));
    EXPECT_EQ((uint8_t *)bufs.back(), (uint8_t *)bufs[0] + 1364 * 3072);
    void *extra = alloc(3072, -1);
    ASSERT_NE(extra, nullptr);
    EXPECT_NE(chunk_of(extra), chunk_of(bufs[0]));
    EXPECT_EQ(counters(-1)->chunks.load(), 2u);
    bufs.push_back(extra);
    for (void *p : bufs)
        memp_free(pool, p);
}

TEST_F(Memp, WholeChunkRequestsAndLimits)
{
    init(2);
    void *a = alloc(3 * kMiB, -1);
    void *b = alloc(3 * kMiB, -1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(chunk_of(a), chunk_of(b));
    memp_free(pool, a);
    EXPECT_EQ(counters(-1)->chunks_free.load(), 1u);
    memp_free(pool, b);
    EXPECT_EQ(counters(-1)->chunks.load(), 0u);

    void *full = alloc(4 * kMiB, -1);
    EXPECT_NE(full, nullptr);
    memp_free(pool, full);

    struct row {
        uint64_t len;
    };
    for (row r : {row{4 * kMiB + 1}, row{0}}) {
        memp_req *h = reinterpret_cast<memp_req *>(0x1);
        errno = 0;
        EXPECT_EQ(alloc(r.len, -1, nullptr, &h), nullptr);
        EXPECT_EQ(errno, -22);
        EXPECT_EQ(h, nullptr); // never a stale handle
    }
    EXPECT_EQ(counters(-1)->error.load(), 2u);
    EXPECT_EQ(counters(-1)->alloc.load(), 5u);
}

TEST(MempInit, PoolBelowOneChunkIsRefused)
{
    static uint8_t small[4096];
    EXPECT_EQ(memp_init(small, sizeof(small), 2), nullptr);
    EXPECT_EQ(memp_init(small, MEMP_CHUNK_SIZE - 1, 2), nullptr);
    EXPECT_EQ(memp_init(small, MEMP_CHUNK_SIZE, 0), nullptr);
}

TEST_F(Memp, ServedAtOnceClearsTheHandle)
{
    init(1);
    memp_req *h = reinterpret_cast<memp_req *>(0x1);
    void *p = alloc(512, -1, nullptr, &h);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(h, nullptr);
    memp_free(pool, p);
}

TEST_F(Memp, DeferredUntilFreeThenDeliveredByMessageOnTheSlotsThread)
{
    init(1);
    void *a = alloc(3 * kMiB, 0);
    ASSERT_NE(a, nullptr);
    delivery d;
    memp_req *h = nullptr;
    errno = 5;
    EXPECT_EQ(alloc(3 * kMiB, 0, &d, &h), nullptr);
    EXPECT_EQ(errno, 0);
    EXPECT_NE(h, nullptr);
    EXPECT_EQ(counters(0)->nomem.load(), 1u);
    poll(0);
    EXPECT_TRUE(d.bufs.empty());

    on(0);
    memp_free(pool, a); // the chunk stays with this slot; its waiter is served by a message, not inline
    EXPECT_TRUE(d.bufs.empty());
    poll(0);
    ASSERT_EQ(d.bufs.size(), 1u);
    EXPECT_EQ(d.bufs[0], a);
    EXPECT_EQ(d.threads[0], spdk_io_mgr_get_thread(0));
    EXPECT_EQ(d.last_async, 1u);
    EXPECT_EQ(counters(0)->async.load(), 1u);

    // Cancel after delivery changes nothing.
    EXPECT_EQ(memp_cancel(pool, h, 0), 0);
    EXPECT_EQ(counters(0)->cancel.load(), 0u);
    on(0);
    memp_free(pool, d.bufs[0]);
}

TEST_F(Memp, DestroyWithAPollMessageInFlight)
{
    init(1);
    void *a = alloc(4 * kMiB, 0);
    delivery d;
    memp_req *h = nullptr;
    alloc(4 * kMiB, 0, &d, &h); // schedules a poll message on IO thread 0
    on(0);
    memp_cancel(pool, h, 0);
    memp_free(pool, a);
    memp_destroy(pool);
    pool = nullptr;
    poll(0); // the message runs after the destroy (ASan watches)
    EXPECT_TRUE(d.bufs.empty());
}

TEST_F(Memp, CancelWithdrawsOnceAndRestoresDemand)
{
    init(1);
    void *a = alloc(3 * kMiB, -1);
    delivery d1, d2;
    memp_req *h1 = nullptr, *h2 = nullptr;
    EXPECT_EQ(alloc(3 * kMiB, -1, &d1, &h1), nullptr);
    EXPECT_EQ(alloc(3 * kMiB, -1, &d2, &h2), nullptr);
    ASSERT_NE(h1, nullptr);
    ASSERT_NE(h2, nullptr);
    uint64_t demand = pool->rm.demand.load();
    EXPECT_EQ(memp_cancel(pool, h1, -1), 0);
    EXPECT_EQ(pool->rm.demand.load(), demand - 1);
    EXPECT_EQ(memp_cancel(pool, h1, -1), 0);
    EXPECT_EQ(counters(-1)->cancel.load(), 1u);
    EXPECT_EQ(memp_cancel(pool, nullptr, -1), 0);

    on(-1);
    memp_free(pool, a);
    poll(-1);
    EXPECT_TRUE(d1.bufs.empty()); // cancelled: never delivered
    ASSERT_EQ(d2.bufs.size(), 1u);
    on(-1);
    memp_free(pool, d2.bufs[0]);
    EXPECT_EQ(pool->rm.demand.load(), 0u);
}

// Demand counts the 4 MiB of requested bytes per class, not the requests.
TEST_F(Memp, DemandRisesOncePerChunkOfRequestedBytes)
{
    init(5);
    struct row {
        uint64_t len;
        uint64_t demand; // D after this request, and again before its free
    };
    const row rows[] = {
        {3073, 1},                 // class 3, a 4 KiB slot
        {4096, 1},                 // class 3, same 4 MiB of requested bytes
        {2 * kMiB, 2},             // class 68
        {2 * kMiB - 8192, 2},      // class 68, still within 4 MiB
        {1024, 3},                 // class 0
        {264 * 1024, 4},           // class 68, beyond 4 MiB
    };
    std::vector<void *> bufs;
    for (const row &r : rows) {
        void *p = alloc(r.len, -1);
        ASSERT_NE(p, nullptr) << r.len;
        bufs.push_back(p);
        EXPECT_EQ(pool->rm.demand.load(), r.demand) << r.len;
    }
    EXPECT_EQ((uint8_t *)bufs[1], (uint8_t *)bufs[0] + 4096); // 3073 bytes took a whole 4 KiB slot
    for (size_t i = bufs.size(); i-- > 0;) {
        EXPECT_EQ(pool->rm.demand.load(), rows[i].demand) << rows[i].len;
        on(-1);
        memp_free(pool, bufs[i]);
    }
    EXPECT_EQ(pool->rm.demand.load(), 0u);
}

// Handles come in blocks of 255; a waiter cancelled anywhere in the queue leaves the rest in order.
TEST_F(Memp, HandleBlocksAndCancelInsideTheQueue)
{
    init(1);
    void *a = alloc(4 * kMiB, -1);
    ASSERT_NE(a, nullptr);
    std::vector<delivery> d(256);
    std::vector<memp_req *> h(256);
    for (size_t i = 0; i < 256; i++)
        ASSERT_EQ(alloc(4 * kMiB, -1, &d[i], &h[i]), nullptr) << i;
    int blocks = 0;
    for (void *b = pool->slots[0].handle_blocks; b; b = *static_cast<void **>(b))
        blocks++;
    EXPECT_EQ(blocks, 2); // 255 handles in the first block, the 256th needed a second
    void *first = *static_cast<void **>(pool->slots[0].handle_blocks);
    for (size_t i = 0; i < 255; i++)
        EXPECT_LT((uintptr_t)h[i] - (uintptr_t)first, 8192u) << i;
    EXPECT_GE((uintptr_t)h[255] - (uintptr_t)first, 8192u);

    on(-1);
    memp_cancel(pool, h[1], -1);   // inside
    for (size_t i = 3; i < 255; i++)
        memp_cancel(pool, h[i], -1);
    memp_cancel(pool, h[255], -1); // the tail
    EXPECT_EQ(counters(-1)->cancel.load(), 254u);
    delivery late;
    memp_req *hl = nullptr;
    EXPECT_EQ(alloc(4 * kMiB, -1, &late, &hl), nullptr); // appended after the survivors 0 and 2
    EXPECT_EQ(hl, h[255]);                               // the last handle given back is taken first

    // Each free of the single chunk serves the next waiter in order.
    void *cur = a;
    for (delivery *w : {&d[0], &d[2], &late}) {
        on(-1);
        memp_free(pool, cur);
        poll(-1);
        ASSERT_EQ(w->bufs.size(), 1u);
        cur = w->bufs[0];
    }
    for (size_t i : {(size_t)1, (size_t)3, (size_t)255})
        EXPECT_TRUE(d[i].bufs.empty()) << i;
    on(-1);
    memp_free(pool, cur);
    EXPECT_EQ(pool->rm.demand.load(), 0u);
}

// A full chunk that gets a slot back serves the next request of its size again.
TEST_F(Memp, FullChunkReturnsToItsPartialList)
{
    init(2);
    std::vector<void *> bufs;
    for (int i = 0; i < 4; i++)
        bufs.push_back(alloc(1 * kMiB, -1));
    EXPECT_EQ(counters(-1)->chunks.load(), 1u);
    on(-1);
    memp_free(pool, bufs[2]);
    void *again = alloc(1 * kMiB, -1);
    EXPECT_EQ(again, bufs[2]);
    EXPECT_EQ(counters(-1)->chunks.load(), 1u);
    bufs[2] = again;
    on(-1);
    for (void *p : bufs)
        memp_free(pool, p);
    EXPECT_EQ(counters(-1)->chunks_free.load(), 1u);
}

// Slot 0 (index -1) and slot 1 (index 0) share four chunks by demand.
TEST_F(Memp, SharesFollowDemandAndQuotaDefers)
{
    init(4);
    void *small = alloc(1024, -1);
    void *big1 = alloc(3 * kMiB, -1);
    void *big2 = alloc(3 * kMiB, -1);
    ASSERT_TRUE(small && big1 && big2);
    EXPECT_EQ(counters(-1)->chunks.load(), 3u);

    delivery d;
    std::vector<memp_req *> handles(4);
    void *first = alloc(3 * kMiB, 0, &d, &handles[0]);
    ASSERT_NE(first, nullptr); // the last free chunk
    for (int i = 1; i < 4; i++)
        EXPECT_EQ(alloc(3 * kMiB, 0, &d, &handles[i]), nullptr);
    EXPECT_GE(counters(0)->nomem.load() + counters(0)->quota.load(), 3u);

    // Slot 0 now holds more than its share: refused even though its 1 KiB chunk has free slots.
    delivery d0;
    memp_req *h0 = nullptr;
    EXPECT_EQ(alloc(1024, -1, &d0, &h0), nullptr);
    EXPECT_EQ(counters(-1)->quota.load(), 1u);

    // Slot 0 gives a whole chunk back: it goes to the global stack and slot 1's waiter is served.
    on(-1);
    memp_free(pool, big1);
    poll(0);
    ASSERT_EQ(d.bufs.size(), 1u);
    EXPECT_EQ(d.threads[0], spdk_io_mgr_get_thread(0));

    on(-1);
    memp_free(pool, big2);
    poll(0);
    poll(-1);
    EXPECT_EQ(d.bufs.size(), 2u);

    for (memp_req *h : {handles[3]})
        memp_cancel(pool, h, 0);
    on(0);
    memp_free(pool, first);
    for (void *p : d.bufs)
        memp_free(pool, p);
    poll(-1);
    poll(0);
    on(-1);
    memp_cancel(pool, h0, -1);
    for (void *p : d0.bufs)
        memp_free(pool, p);
    memp_free(pool, small);
}

TEST(Resman, ZeroDemandRules)
{
    resman rm;
    ASSERT_EQ(resman_init(&rm, 0), -22);
    ASSERT_EQ(resman_init(&rm, 2), 0);
    void *items[2][2] = {};
    resman_add(&rm, items[0]);
    resman_add(&rm, items[1]);
    // No demand anywhere: nothing from the global stack.
    EXPECT_EQ(resman_get(&rm, 0), nullptr);
    resman_inc_demand(&rm, 0);
    void *it = resman_get(&rm, 0);
    EXPECT_EQ(it, items[1]);
    resman_dec_demand(&rm, 0);
    EXPECT_TRUE(resman_quota_exceed(&rm, 0));
    // With D = 0 a held item goes back to the global stack.
    EXPECT_FALSE(resman_put(&rm, 0, it));
    resman_inc_demand(&rm, 1);
    EXPECT_NE(resman_get(&rm, 1), nullptr);
    resman_clear(&rm);
}

// Clients on four pthreads take and give back items for a while: none lost or duplicated.
TEST(Resman, ConcurrentGetPutKeepsEveryItem)
{
    constexpr int kClients = 4;
    constexpr int kItems = 8;
    resman rm;
    ASSERT_EQ(resman_init(&rm, kClients), 0);
    struct item {
        void *link;
        std::atomic<int> owners;
    };
    static item items[kItems];
    for (auto &it : items) {
        it.owners = 0;
        resman_add(&rm, &it);
    }
    std::atomic<int> dup{0};
    std::vector<std::thread> ts;
    for (int c = 0; c < kClients; c++) {
        ts.emplace_back([&, c] {
            std::vector<item *> mine;
            for (int i = 0; i < 50000; i++) {
                if (i % 1000 == 0)
                    resman_inc_demand(&rm, c);
                if (i % 1000 == 500)
                    resman_dec_demand(&rm, c);
                if (auto *it = static_cast<item *>(resman_get(&rm, c))) {
                    if (it->owners.fetch_add(1) != 0)
                        dup++;
                    mine.push_back(it);
                }
                if (mine.size() > 2 || (i % 3 == 0 && !mine.empty())) {
                    item *it = mine.back();
                    mine.pop_back();
                    it->owners.fetch_sub(1);
                    resman_put(&rm, c, it);
                }
            }
            for (item *it : mine) {
                it->owners.fetch_sub(1);
                resman_put(&rm, c, it);
            }
        });
    }
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(dup.load(), 0);
    // Every item sits on exactly one stack.
    int found = 0;
    auto count = [&](resman_stack *st) {
        for (void *p = st->head.load().top; p; p = *static_cast<void **>(p))
            found++;
    };
    count(&rm.global);
    for (int c = 0; c < kClients; c++)
        count(&rm.client[c].stack);
    EXPECT_EQ(found, kItems);
    resman_clear(&rm);
}

TEST_F(Memp, MisuseIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    init(2);
    void *p = alloc(4096, -1);
    memp_free(pool, p);
    EXPECT_DEATH(memp_free(pool, p), "assertion failure");
    static uint8_t outside[16];
    EXPECT_DEATH(memp_free(pool, outside), "assertion failure");
    EXPECT_DEATH(memp_alloc(pool, 4096, nullptr, on_buffer, nullptr, 1), "assertion failure"); // beyond the slots
    EXPECT_DEATH(memp_alloc(pool, 4096, nullptr, on_buffer, nullptr, -2), "assertion failure");
    void *q = alloc(4096, -1);
    EXPECT_DEATH(memp_free(pool, (uint8_t *)q + 8), "assertion failure");

    void *big = alloc(4 * kMiB, 0);
    delivery d;
    memp_req *h = nullptr;
    alloc(4 * kMiB, 0, &d, &h);
    ASSERT_NE(h, nullptr);
    on(-1);
    EXPECT_DEATH(memp_cancel(pool, h, -1), "assertion failure"); // pending on another slot
    on(0);
    memp_cancel(pool, h, 0);
    memp_free(pool, big);
    on(-1);
    memp_free(pool, q);
}

} // namespace
