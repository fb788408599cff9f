// The bdev layer's contract: completion rules, refusals, events, channels, memory domains, modules.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/spdk/bdev/bdev_modules.h"
#include "spdk/bdev.h"
#include "spdk/dma.h"
#include "spdk/thread.h"
#include "spdk_rt/bdev_module.h"
#include "spdk_rt/bdev_test.h"

namespace {

// Two manually polled SPDK threads; t1 is current unless a test switches.
class Bdev : public ::testing::Test {
protected:
    // Both exist only between SetUp and TearDown of one test. No scheduler runs them, so messages
    // and pollers on them advance only when a test polls.
    spdk_thread *t1 = nullptr, *t2 = nullptr;

    // The thread library has to be set up before the first spdk_thread_create. A null new-thread
    // callback and a context size of 0 mean that no scheduler is told about new threads, which is
    // why the tests poll by hand.
    static void SetUpTestSuite() { spdk_thread_lib_init(nullptr, 0); }

    void SetUp() override
    {
        t1 = spdk_thread_create("t1", nullptr);
        t2 = spdk_thread_create("t2", nullptr);
        ASSERT_TRUE(t1 && t2);
        // Opening a bdev and getting a channel act on the current SPDK thread, so a test needs one
        // before its first call.
        spdk_set_thread(t1);
    }

    void TearDown() override
    {
        // spdk_thread_exit must run with its own thread current and only starts the exit. Polling
        // lets the thread finish its pending work before it is destroyed, and the bound of 1000
        // polls keeps a thread that cannot exit from looping here for good.
        for (spdk_thread *t : {t1, t2}) {
            spdk_set_thread(t);
            spdk_thread_exit(t);
            for (int i = 0; i < 1000 && !spdk_thread_is_exited(t); i++)
                spdk_thread_poll(t, 0, 0);
            spdk_thread_destroy(t);
        }
        // Without this the host thread would carry a pointer to a destroyed SPDK thread into the
        // next test.
        spdk_set_thread(nullptr);
    }

    // Polls both threads, each on itself, leaving t1 current.
    void poll(int rounds = 20)
    {
        // Several rounds are needed because work can hop between the threads: t1 is polled before
        // t2, so a message that t2 sends to t1 in one round is not handled until the next.
        for (int i = 0; i < rounds; i++)
            for (spdk_thread *t : {t1, t2}) {
                spdk_set_thread(t);
                spdk_thread_poll(t, 0, 0);
            }
        spdk_set_thread(t1);
    }

    // Unregistration is asynchronous and waits for open descriptors, so callers close theirs
    // first. The ASSERT at the end leaves only this helper, not the calling test, although the
    // test is still marked as failed.
    void remove(spdk_bdev *b)
    {
        // The callback writes to this local through its address, so the unregistration has to end
        // during the poll below.
        bool done = false;
        spdk_bdev_unregister(b, [](void *arg, int) { *static_cast<bool *>(arg) = true; }, &done);
        poll();
        ASSERT_TRUE(done);
    }
};

// For descriptors whose test does not look at events; whatever arrives is dropped.
void no_event(spdk_bdev_event_type, spdk_bdev *, void *) {}

// The record of one IO, handed to the submit as callback argument. It has to stay at the same
// address until the IO has completed. Tests set submit_returned themselves once the submit call is
// back.
struct Completion {
    int calls = 0;
    bool success = false;
    spdk_thread *thread = nullptr;
    bool submit_returned = false;
    bool inside_submit = false;
};

// Completion callback shared by the IO tests. It counts calls instead of setting a flag, so a
// double completion shows as 2, and it frees the IO on success and on failure alike, which the
// check of frees against submits relies on.
void on_done(spdk_bdev_io *io, bool success, void *arg)
{
    auto *c = static_cast<Completion *>(arg);
    c->calls++;
    c->success = success;
    c->thread = spdk_get_thread();
    c->inside_submit = !c->submit_returned;
    spdk_bdev_free_io(io);
}

// Creates and registers a bdev of the given kind. An unknown kind leaves rc at -1 and gives null
// just as a failed creation does. The error code is lost here, so tests that need it call the
// create functions directly.
spdk_bdev *make(const std::string &kind, const char *name, uint64_t blocks = 64, uint32_t bs = 512)
{
    spdk_bdev *b = nullptr;
    int rc = -1;
    if (kind == "malloc")
        rc = bdev_malloc_create(name, nullptr, blocks, bs, &b);
    else if (kind == "null")
        rc = bdev_null_create(name, nullptr, blocks, bs, 0, 0, false, &b);
    else if (kind == "test") {
        // Zeroed options leave the domains, the mover and the queue pair unset; the memory domain
        // tests fill those in themselves.
        spdk_rt_test_bdev_opts o = {};
        o.name = name;
        o.block_size = bs;
        o.num_blocks = blocks;
        b = spdk_rt_test_bdev_create(&o);
        // The test module reports failure by a null pointer, so a result code is derived to fit
        // the shared return below.
        rc = b ? 0 : -1;
    }
    return rc == 0 ? b : nullptr;
}

// Every accepted submit completes exactly once, later, on the submitting thread; IO objects go back.
TEST_F(Bdev, CompletionRulesPerModule)
{
    // All three kinds reuse the name D0. That works because remove at the end of each pass
    // finishes the unregistration before the next make.
    for (const char *kind : {"malloc", "null", "test"}) {
        SCOPED_TRACE(kind);
        spdk_bdev *b = make(kind, "D0");
        ASSERT_NE(b, nullptr);
        spdk_bdev_desc *desc;
        ASSERT_EQ(spdk_bdev_open_ext("D0", true, no_event, nullptr, &desc), 0);
        spdk_io_channel *ch = spdk_bdev_get_io_channel(desc);
        ASSERT_NE(ch, nullptr);
        // 4096 bytes are 8 blocks of 512, the largest transfer in the table below.
        std::vector<uint8_t> buf(4096);
        struct iovec iov = {buf.data(), 4096};
        // The first member is the structure's own size. The nulls stand for no memory domain, no
        // domain context and no separate metadata.
        spdk_bdev_ext_io_opts opts = {sizeof(opts), nullptr, nullptr, nullptr};

        using Submit = int (*)(spdk_bdev_desc *, spdk_io_channel *, void *, iovec *, spdk_bdev_ext_io_opts *,
                               Completion *);
        // One row for each way of submitting, all on a disk of 64 blocks of 512 bytes. The lambdas
        // capture nothing, so they convert to plain Submit pointers; what a call needs comes in as
        // arguments, and rows ignore what they do not use.
        const Submit submits[] = {
            [](auto d, auto c, void *p, iovec *, auto, Completion *k) {
                // The byte calls take offset and length in bytes: 512 and 1024 cover blocks 1 and
                // 2.
                return spdk_bdev_read(d, c, p, 512, 1024, on_done, k);
            },
            [](auto d, auto c, void *p, iovec *, auto, Completion *k) {
                return spdk_bdev_write(d, c, p, 0, 4096, on_done, k);
            },
            [](auto d, auto c, void *, iovec *, auto, Completion *k) {
                // 512 * 64 is 32768 bytes, the whole disk.
                return spdk_bdev_flush(d, c, 0, 512 * 64, on_done, k);
            },
            [](auto d, auto c, void *, iovec *v, auto o, Completion *k) {
                return spdk_bdev_readv_blocks_ext(d, c, v, 1, 8, 8, on_done, k, o);
            },
            [](auto d, auto c, void *, iovec *v, auto o, Completion *k) {
                // Blocks 56 to 63 end exactly at the last block, so this is the highest 8-block
                // range that is still accepted.
                return spdk_bdev_writev_blocks_ext(d, c, v, 1, 56, 8, on_done, k, o);
            },
            [](auto d, auto c, void *p, iovec *, auto, Completion *k) {
                // An empty read is accepted, not refused, and so owes a completion and is counted
                // like the other rows.
                return spdk_bdev_read_blocks(d, c, p, 0, 0, on_done, k); // zero blocks
            },
        };
        for (size_t i = 0; i < std::size(submits); i++) {
            SCOPED_TRACE(i);
            Completion c;
            ASSERT_EQ(submits[i](desc, ch, buf.data(), &iov, &opts, &c), 0);
            c.submit_returned = true;
            // Checked before any poll: t1 has not been advanced since the submit, so a call
            // counted here can only have come from within it.
            EXPECT_EQ(c.calls, 0) << "completion inside the submit";
            poll();
            EXPECT_EQ(c.calls, 1);
            EXPECT_TRUE(c.success);
            EXPECT_EQ(c.thread, t1);
        }
        // Each row submits once, so with 6 rows all three counters have to read 6. They are read
        // while the bdev is still registered.
        spdk_rt_bdev_counters cnt;
        spdk_rt_bdev_get_counters(b, &cnt);
        EXPECT_EQ(cnt.submits, std::size(submits));
        EXPECT_EQ(cnt.completions, cnt.submits);
        EXPECT_EQ(cnt.frees, cnt.submits);
        // The channel goes back before its descriptor is closed, and the poll lets deferred
        // release work run before the bdev is unregistered.
        spdk_put_io_channel(ch);
        spdk_bdev_close(desc);
        poll();
        remove(b);
    }
}

// Refused submits return at once and never call back.
TEST_F(Bdev, RefusalsNeverCallBack)
{
    spdk_bdev *b = make("malloc", "M0", 64, 512);
    ASSERT_NE(b, nullptr);
    spdk_memory_domain *dom;
    ASSERT_EQ(spdk_memory_domain_create(&dom, SPDK_DMA_DEVICE_TYPE_RDMA, nullptr, "x"), 0);
    // Two descriptors on the same bdev that differ only in the write flag, so a refusal of ro
    // comes from how it was opened.
    spdk_bdev_desc *rw, *ro;
    ASSERT_EQ(spdk_bdev_open_ext("M0", true, no_event, nullptr, &rw), 0);
    ASSERT_EQ(spdk_bdev_open_ext("M0", false, no_event, nullptr, &ro), 0);
    spdk_io_channel *ch = spdk_bdev_get_io_channel(rw);
    // As large as the whole disk, 64 * 512 bytes, so no refusal below can be blamed on a small
    // buffer.
    std::vector<uint8_t> buf(64 * 512);
    struct iovec short_iov = {buf.data(), 512};
    struct iovec iov = {buf.data(), 4096};
    spdk_bdev_ext_io_opts dom_opts = {sizeof(dom_opts), dom, nullptr, nullptr};
    spdk_bdev_ext_io_opts md_opts = {sizeof(md_opts), nullptr, nullptr, buf.data()};
    Completion c;
    // The submits run while this array is being initialised, in row order; the loop afterwards
    // only compares results. Blocks 60 to 64 pass the end because the last block is 63. UINT64_MAX
    // + 2 wraps to 1, so a plain check of the sum against the size would let it through. Offset
    // 100 and length 700 are not multiples of 512, and the short iovec has 512 bytes for a request
    // of 1024.
    struct Case {
        const char *what;
        // What the submit returned, not an expectation.
        int rc;
        int expect;
    } cases[] = {
        {"past the end", spdk_bdev_read_blocks(rw, ch, buf.data(), 60, 5, on_done, &c), -EINVAL},
        {"wrapping", spdk_bdev_read_blocks(rw, ch, buf.data(), UINT64_MAX, 2, on_done, &c), -EINVAL},
        {"byte offset", spdk_bdev_read(rw, ch, buf.data(), 100, 512, on_done, &c), -EINVAL},
        {"byte length", spdk_bdev_write(rw, ch, buf.data(), 0, 700, on_done, &c), -EINVAL},
        {"short iovec", spdk_bdev_readv_blocks(rw, ch, &short_iov, 1, 0, 2, on_done, &c), -EINVAL},
        {"domain on malloc", spdk_bdev_readv_blocks_ext(rw, ch, &iov, 1, 0, 8, on_done, &c, &dom_opts), -EINVAL},
        {"metadata without md", spdk_bdev_writev_blocks_ext(rw, ch, &iov, 1, 0, 8, on_done, &c, &md_opts),
         -EINVAL},
        {"write read-only", spdk_bdev_write_blocks(ro, ch, buf.data(), 0, 1, on_done, &c), -EBADF},
        {"flush read-only", spdk_bdev_flush(ro, ch, 0, 512, on_done, &c), -EBADF},
    };
    for (const Case &k : cases)
        EXPECT_EQ(k.rc, k.expect) << k.what;
    // The next single submit is refused although its arguments are valid. The hook is then used
    // up, so the later submit is accepted again.
    spdk_rt_bdev_fail_next_submits(b, 1);
    EXPECT_EQ(spdk_bdev_read_blocks(rw, ch, buf.data(), 0, 1, on_done, &c), -ENOMEM);
    poll();
    // One Completion is shared by all the refused submits, so a stray callback from any of them
    // would show here.
    EXPECT_EQ(c.calls, 0);

    // A forced failure completes once with success = false.
    spdk_rt_bdev_fail_next_completions(b, 1);
    c.submit_returned = true;
    // In contrast to a refusal, the submit returns 0 and the failure is known only from the
    // callback.
    ASSERT_EQ(spdk_bdev_read_blocks(rw, ch, buf.data(), 0, 1, on_done, &c), 0);
    poll();
    EXPECT_EQ(c.calls, 1);
    EXPECT_FALSE(c.success);

    spdk_put_io_channel(ch);
    spdk_bdev_close(rw);
    spdk_bdev_close(ro);
    poll();
    remove(b);
    spdk_memory_domain_destroy(dom);
}

TEST_F(Bdev, MallocKeepsDataAndHeldCompletionsAllArrive)
{
    spdk_bdev *b = make("malloc", "M1", 128, 4096);
    ASSERT_NE(b, nullptr);
    spdk_bdev_desc *desc;
    ASSERT_EQ(spdk_bdev_open_ext("M1", true, no_event, nullptr, &desc), 0);
    spdk_io_channel *ch = spdk_bdev_get_io_channel(desc);
    // The pattern (i * 7 + 3) mod 256 starts 3, 10, 17, so neighbouring bytes differ and data
    // shifted by one byte would not match. The read buffer starts as zeros, which makes a read
    // that copies nothing visible.
    std::vector<uint8_t> out(8192), in(8192, 0);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = (uint8_t)(i * 7 + 3);
    // Two iovecs of odd sizes that add up to two blocks.
    struct iovec wv[2] = {{out.data(), 1000}, {out.data() + 1000, 7192}};
    // Read back with another split, 5000 + 3192 instead of 1000 + 7192. Both add up to 8192 bytes
    // and neither cut is on a 4096-byte block boundary, so the copy has to follow the iovecs and
    // not the blocks.
    struct iovec rv[2] = {{in.data(), 5000}, {in.data() + 5000, 3192}};
    // While held, an accepted IO stays outstanding however often the threads are polled.
    spdk_rt_bdev_hold_completions(b, true);
    Completion w, r;
    ASSERT_EQ(spdk_bdev_writev_blocks(desc, ch, wv, 2, 10, 2, on_done, &w), 0);
    poll();
    EXPECT_EQ(w.calls, 0) << "held";
    // Releasing does not deliver by itself in this test; the poll that follows is what brings the
    // completion in.
    spdk_rt_bdev_hold_completions(b, false);
    poll();
    EXPECT_EQ(w.calls, 1);
    ASSERT_EQ(spdk_bdev_readv_blocks(desc, ch, rv, 2, 10, 2, on_done, &r), 0);
    poll();
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(in, out);
    spdk_put_io_channel(ch);
    spdk_bdev_close(desc);
    poll();
    remove(b);
}

// What one descriptor's callback saw: every event with the SPDK thread it ran on, and the block
// count at the latest event.
struct EventLog {
    std::vector<std::pair<spdk_bdev_event_type, spdk_thread *>> seen;
    uint64_t blocks_seen = 0;
};

void log_event(spdk_bdev_event_type t, spdk_bdev *b, void *ctx)
{
    auto *l = static_cast<EventLog *>(ctx);
    l->seen.push_back({t, spdk_get_thread()});
    // Read inside the callback, which shows that the new size is already in force when the resize
    // event arrives.
    l->blocks_seen = spdk_bdev_get_num_blocks(b);
}

TEST_F(Bdev, EventsReachEachOpenerOnItsThread)
{
    spdk_bdev *b = make("null", "N0", 100, 512);
    ASSERT_NE(b, nullptr);
    EventLog l1, l2;
    spdk_bdev_desc *d1, *d2;
    ASSERT_EQ(spdk_bdev_open_ext("N0", false, log_event, &l1, &d1), 0);
    // Events go to the thread that opened the descriptor, so d2 has to be opened with t2 current.
    spdk_set_thread(t2);
    ASSERT_EQ(spdk_bdev_open_ext("N0", false, log_event, &l2, &d2), 0);
    spdk_set_thread(t1);

    // Going from 100 to 50 blocks would take blocks away from openers and is refused; growing to
    // 200 is allowed.
    EXPECT_EQ(spdk_bdev_notify_blockcnt_change(b, 50), -EBUSY) << "shrink with open descriptors";
    ASSERT_EQ(spdk_bdev_notify_blockcnt_change(b, 200), 0);
    EXPECT_TRUE(l1.seen.empty()) << "never inside the call";
    poll();
    ASSERT_EQ(l1.seen.size(), 1u);
    ASSERT_EQ(l2.seen.size(), 1u);
    EXPECT_EQ(l1.seen[0], std::make_pair(SPDK_BDEV_EVENT_RESIZE, t1));
    EXPECT_EQ(l2.seen[0], std::make_pair(SPDK_BDEV_EVENT_RESIZE, t2));
    EXPECT_EQ(l1.blocks_seen, 200u);

    // REMOVE to both; a descriptor closed while its event is queued gets none; unregistration ends after both.
    bool done = false;
    // With both descriptors open this only starts the removal. The bdev stays alive until the last
    // of them is closed.
    spdk_bdev_unregister(b, [](void *arg, int) { *static_cast<bool *>(arg) = true; }, &done);
    // d2 is closed on the thread that opened it. Nothing has been polled since the unregister
    // call, so its REMOVE event is still undelivered and has to be dropped.
    spdk_set_thread(t2);
    spdk_bdev_close(d2);
    spdk_set_thread(t1);
    // The name stops being usable for opening at once, although the bdev still exists for d1.
    EXPECT_EQ(spdk_bdev_open_ext("N0", false, log_event, &l1, &d2), -ENODEV) << "being removed";
    poll();
    ASSERT_EQ(l1.seen.size(), 2u);
    EXPECT_EQ(l1.seen[1].first, SPDK_BDEV_EVENT_REMOVE);
    // Still just the earlier RESIZE.
    EXPECT_EQ(l2.seen.size(), 1u);
    EXPECT_FALSE(done);
    // This is the last open descriptor, so its close is what lets the unregistration finish.
    spdk_bdev_close(d1);
    poll();
    EXPECT_TRUE(done);
    EXPECT_EQ(spdk_bdev_get_by_name("N0"), nullptr);
}

TEST_F(Bdev, OneChannelPerThread)
{
    spdk_bdev *b = make("malloc", "M2");
    spdk_bdev_desc *desc;
    ASSERT_EQ(spdk_bdev_open_ext("M2", true, no_event, nullptr, &desc), 0);
    spdk_io_channel *a = spdk_bdev_get_io_channel(desc);
    // The same thread gets the same channel again with one more reference, so a and a2 each need
    // their own put.
    spdk_io_channel *a2 = spdk_bdev_get_io_channel(desc);
    spdk_set_thread(t2);
    spdk_io_channel *c = spdk_bdev_get_io_channel(desc);
    EXPECT_NE(c, a);
    // A channel is put back on the thread that got it, hence before the switch back to t1.
    spdk_put_io_channel(c);
    spdk_set_thread(t1);
    EXPECT_EQ(a, a2);
    spdk_put_io_channel(a2);
    spdk_put_io_channel(a);
    spdk_bdev_close(desc);
    poll();
    remove(b);
}

// A bdev is found by any of its aliases; names and aliases are unique across bdevs, and an unregistered
// bdev's aliases are free again.
TEST_F(Bdev, AliasesNameTheBdev)
{
    spdk_bdev *m = make("malloc", "MA");
    spdk_bdev *n = make("null", "NA");
    ASSERT_TRUE(m && n);
    // The rows depend on their order: the first gives disk-a to m, and only then can the fifth
    // clash with it on n. Names and aliases share one namespace, and a bdev's own name counts as
    // taken too.
    struct {
        const char *what;
        spdk_bdev *bdev;
        const char *alias;
        int rc;
    } adds[] = {
        {"first alias", m, "disk-a", 0},
        {"second alias", m, "disk-b", 0},
        {"another bdev's name", m, "NA", -EEXIST},
        {"its own name", m, "MA", -EEXIST},
        {"another bdev's alias", n, "disk-a", -EEXIST},
        {"none", m, nullptr, -EINVAL},
    };
    for (const auto &a : adds)
        EXPECT_EQ(spdk_bdev_alias_add(a.bdev, a.alias), a.rc) << a.what;
    EXPECT_EQ(spdk_bdev_get_by_name("disk-a"), m);
    EXPECT_EQ(spdk_bdev_get_by_name("disk-b"), m);
    // Six adds were tried and two accepted, so a count of 2 shows that the refused ones left
    // nothing in the list.
    int listed = 0;
    const spdk_bdev_alias *a;
    TAILQ_FOREACH(a, spdk_bdev_get_aliases(m), tailq)
        listed++;
    EXPECT_EQ(listed, 2);
    // Opening by an alias opens the bdev.
    spdk_bdev_desc *desc = nullptr;
    ASSERT_EQ(spdk_bdev_open_ext("disk-b", false, no_event, nullptr, &desc), 0);
    EXPECT_EQ(spdk_bdev_desc_get_bdev(desc), m);
    spdk_bdev_close(desc);
    poll();
    EXPECT_EQ(make("null", "disk-a"), nullptr) << "a new bdev may not take an alias as its name";
    EXPECT_EQ(spdk_bdev_alias_del(m, "disk-a"), 0);
    // The alias is already gone, so the second delete reports that instead of succeeding again.
    EXPECT_EQ(spdk_bdev_alias_del(m, "disk-a"), -ENOENT);
    EXPECT_EQ(spdk_bdev_get_by_name("disk-a"), nullptr);
    // m still carries disk-b here. No alias_del is called for it, so the unregistration itself has
    // to give it up.
    remove(m);
    EXPECT_EQ(spdk_bdev_get_by_name("disk-b"), nullptr);
    EXPECT_EQ(spdk_bdev_alias_add(n, "disk-b"), 0);
    remove(n);
}

// Each thread keeps at most 256 free IO objects; what it frees beyond that goes back to the shared pool for
// the other threads, instead of staying with the channel that used it.
TEST_F(Bdev, IoObjectsBeyondTheThreadCacheGoBackToThePool)
{
    spdk_bdev *b = make("malloc", "MC", 1024, 512);
    ASSERT_NE(b, nullptr);
    spdk_rt_bdev_io_pool_stats inside = {}, gone = {};
    // A host thread of its own is needed because the cache belongs to the pthread and is given
    // back when that ends. The worker borrows t1, and the main thread leaves t1 alone until the
    // join, so it is never polled from two places at once.
    std::thread worker([&] {
        spdk_set_thread(t1);
        spdk_bdev_desc *desc;
        ASSERT_EQ(spdk_bdev_open_ext("MC", false, no_event, nullptr, &desc), 0);
        spdk_io_channel *ch = spdk_bdev_get_io_channel(desc);
        std::vector<uint8_t> buf(512);
        // Sized up front, so the addresses passed to the submits stay fixed.
        std::vector<Completion> done(300);
        // Holding keeps all 300 IO objects in use at the same time; objects freed early could be
        // used again and the cache limit would not be reached.
        spdk_rt_bdev_hold_completions(b, true);
        for (auto &c : done)
            ASSERT_EQ(spdk_bdev_read_blocks(desc, ch, buf.data(), 0, 1, on_done, &c), 0);
        spdk_rt_bdev_hold_completions(b, false);
        for (int i = 0; i < 100; i++)
            spdk_thread_poll(t1, 0, 0);
        for (auto &c : done)
            ASSERT_EQ(c.calls, 1);
        // Taken on the worker while its cache still exists. Of the 300 freed objects 256 stay
        // cached and 44 have gone to the pool.
        spdk_rt_bdev_get_io_pool_stats(&inside);
        spdk_put_io_channel(ch);
        spdk_bdev_close(desc);
        for (int i = 0; i < 10; i++)
            spdk_thread_poll(t1, 0, 0);
        spdk_set_thread(nullptr);
    });
    worker.join();
    // After the join the cached 256 have joined the 44, which makes 300. The checks use at least
    // because the pool may hold more objects than this test used.
    spdk_rt_bdev_get_io_pool_stats(&gone);
    EXPECT_EQ(inside.thread_cached, 256u);
    EXPECT_GE(inside.pool_free, 300u - 256u);
    // The pthread's cache went back when it ended.
    EXPECT_GE(gone.pool_free, 300u);
    spdk_set_thread(t1);
    remove(b);
}

// SPDK's malloc disk is zeroed, touched memory: its pages are resident as soon as it exists.
TEST_F(Bdev, MallocMemoryIsPresentAtCreate)
{
    // Reads the resident size in KiB: for "VmRSS:  5120 kB" the text after the six label
    // characters is parsed up to the unit, giving 5120. Without such a line the result is 0. Both
    // returns are unsigned long long, which the deduced return type requires.
    auto resident_kib = [] {
        std::ifstream f("/proc/self/status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind("VmRSS:", 0) == 0)
                return std::stoull(line.substr(6));
        return 0ull;
    };
    unsigned long long before = resident_kib();
    spdk_bdev *b = make("malloc", "MR", (64u << 20) / 512, 512);
    ASSERT_NE(b, nullptr);
    // 64 MiB are 65536 KiB and the check asks for 61440, which leaves 4 MiB of slack for memory
    // that the process gives back meanwhile. Nothing has been written to the disk, so the pages
    // must come from its creation.
    EXPECT_GE(resident_kib() - before, 60ull << 10) << "64 MiB disk";
    remove(b);
}

// A memory domain that a registered bdev still reports must not go away under it.
TEST_F(Bdev, DestroyingADomainInUseIsFatal)
{
    spdk_memory_domain *d;
    ASSERT_EQ(spdk_memory_domain_create(&d, SPDK_DMA_DEVICE_TYPE_RDMA, nullptr, "rdma-dom"), 0);
    spdk_rt_test_bdev_opts o = {};
    o.name = "TD";
    o.block_size = 512;
    o.num_blocks = 8;
    o.domains = &d;
    o.num_domains = 1;
    spdk_bdev *b = spdk_rt_test_bdev_create(&o);
    ASSERT_NE(b, nullptr);
    // In this style the child process starts the test binary afresh and runs this test up to the
    // death statement, instead of carrying on from a fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The abort happens in the child only. In the parent the domain and the bdev are untouched, so
    // the clean-up below still applies to both.
    EXPECT_DEATH(spdk_memory_domain_destroy(d), "assertion failure: memory domain rdma-dom destroyed while bdev TD "
                                                "uses it");
    remove(b);
    spdk_memory_domain_destroy(d); // free once the bdev is gone
}

TEST_F(Bdev, MemoryDomainsCreateAndList)
{
    spdk_memory_domain *d;
    // There is nowhere to store the new domain without an output pointer.
    EXPECT_EQ(spdk_memory_domain_create(nullptr, SPDK_DMA_DEVICE_TYPE_DMA, nullptr, nullptr), -EINVAL);
    // The first member is the size of the context structure, and a size of 0 is refused even
    // though the pointer is valid.
    spdk_memory_domain_ctx zero = {0, nullptr};
    EXPECT_EQ(spdk_memory_domain_create(&d, SPDK_DMA_DEVICE_TYPE_DMA, &zero, nullptr), -EINVAL);
    for (auto type : {SPDK_DMA_DEVICE_TYPE_RDMA, SPDK_DMA_DEVICE_TYPE_DMA}) {
        ASSERT_EQ(spdk_memory_domain_create(&d, type, nullptr, "dev"), 0);
        EXPECT_EQ(spdk_memory_domain_get_dma_device_type(d), type);
        EXPECT_STREQ(spdk_memory_domain_get_dma_device_id(d), "dev");
        // No translation function has been set on this domain. The test of translated IO below
        // sets one first.
        EXPECT_EQ(spdk_memory_domain_translate_data(d, nullptr, nullptr, nullptr, nullptr, 0, nullptr), -ENOTSUP);
        spdk_memory_domain_destroy(d);
    }
    // Destroying null is accepted and does nothing.
    spdk_memory_domain_destroy(nullptr);

    spdk_memory_domain *doms[2];
    ASSERT_EQ(spdk_memory_domain_create(&doms[0], SPDK_DMA_DEVICE_TYPE_DMA, nullptr, nullptr), 0);
    ASSERT_EQ(spdk_memory_domain_create(&doms[1], SPDK_DMA_DEVICE_TYPE_RDMA, nullptr, nullptr), 0);
    spdk_rt_test_bdev_opts o = {};
    o.name = "T1";
    o.block_size = 512;
    o.num_blocks = 8;
    o.domains = doms;
    o.num_domains = 2;
    spdk_bdev *b = spdk_rt_test_bdev_create(&o);
    ASSERT_NE(b, nullptr);
    // With no array the call returns the number of domains, so a caller can ask first and size its
    // array from the answer.
    EXPECT_EQ(spdk_bdev_get_memory_domains(b, nullptr, 0), 2);
    spdk_memory_domain *got[2] = {};
    EXPECT_EQ(spdk_bdev_get_memory_domains(b, got, 2), 2);
    // The domains come back in the order in which they were given at creation.
    EXPECT_EQ(got[1], doms[1]);
    EXPECT_EQ(spdk_bdev_get_memory_domains(nullptr, got, 2), -EINVAL);
    spdk_bdev *m = make("malloc", "M3");
    // A malloc disk reports none, in line with the refusal of IO that names a domain for it.
    EXPECT_EQ(spdk_bdev_get_memory_domains(m, got, 2), 0);
    // Both bdevs go before the domains, because destroying a domain that a registered bdev reports
    // is fatal.
    remove(b);
    remove(m);
    spdk_memory_domain_destroy(doms[0]);
    spdk_memory_domain_destroy(doms[1]);
}

// An RDMA bdev: ext IO translates each buffer through the source domain and moves data by the returned key.
struct FakeHost {
    // 64 KiB of pretend host memory. Host addresses are offsets into it, so address 0x1000 is
    // mem[4096].
    std::vector<uint8_t> mem = std::vector<uint8_t>(1 << 16);
    uint32_t valid_key = 0x77; // what the host accepts
    uint32_t give_key = 0x77;  // what the translation hands out
    int translations = 0;
    void *qp_seen = nullptr;
    void *ctx_seen = nullptr;
};
// The translation callback is handed only the context of the IO, which the test wants to check, so
// it finds the host through this global. It points to a local of the running test and is
// meaningless after it.
FakeHost *g_host;

// Maps one buffer to one buffer with the address and length unchanged and adds the key that the
// mover will check. It also notes the caller's context and the queue pair, so the test can see
// that both were passed through.
int translate(spdk_memory_domain *, void *src_ctx, spdk_memory_domain *, spdk_memory_domain_translation_ctx *dst,
              void *addr, size_t len, spdk_memory_domain_translation_result *res)
{
    g_host->translations++;
    g_host->ctx_seen = src_ctx;
    g_host->qp_seen = dst->rdma.ibv_qp;
    res->iov_count = 1;
    res->iov.iov_base = addr; // host address as given
    res->iov.iov_len = len;
    res->rdma.rkey = g_host->give_key;
    return 0;
}

// Plays the part of the RDMA transfer. to_host is true when a bdev read delivers data to the host
// and false when a write fetches it. A wrong key or a range past the end of the host memory
// returns -1 before anything is copied, and that fails the IO.
int mover(void *ctx, bool to_host, uint32_t rkey, uint64_t addr, void *local, size_t len)
{
    auto *h = static_cast<FakeHost *>(ctx);
    if (rkey != h->valid_key || addr + len > h->mem.size())
        return -1;
    if (to_host)
        memcpy(h->mem.data() + addr, local, len);
    else
        memcpy(local, h->mem.data() + addr, len);
    return 0;
}

TEST_F(Bdev, ExtIoThroughMemoryDomainTranslation)
{
    FakeHost host;
    g_host = &host;
    spdk_memory_domain *src, *own;
    ASSERT_EQ(spdk_memory_domain_create(&src, SPDK_DMA_DEVICE_TYPE_RDMA, nullptr, "host"), 0);
    spdk_memory_domain_set_translation(src, translate);
    ASSERT_EQ(spdk_memory_domain_create(&own, SPDK_DMA_DEVICE_TYPE_RDMA, nullptr, "bdev"), 0);
    // Only its address matters, as an identity to compare with later; the same goes for key_ctx
    // below.
    int qp;
    spdk_rt_test_bdev_opts o = {};
    o.name = "R0";
    o.block_size = 512;
    o.num_blocks = 16;
    o.domains = &own;
    o.num_domains = 1;
    o.mover = mover;
    o.mover_ctx = &host;
    o.ibv_qp = &qp;
    spdk_bdev *b = spdk_rt_test_bdev_create(&o);
    ASSERT_NE(b, nullptr);
    // Direct access to the disk's contents. Bytes 512 to 1535, which are blocks 1 and 2, are
    // filled without any bdev IO, so the test depends on the read path alone.
    auto *data = static_cast<uint8_t *>(spdk_rt_test_bdev_data(b));
    for (int i = 0; i < 1024; i++)
        data[512 + i] = (uint8_t)i;

    spdk_bdev_desc *desc;
    ASSERT_EQ(spdk_bdev_open_ext("R0", true, no_event, nullptr, &desc), 0);
    spdk_io_channel *ch = spdk_bdev_get_io_channel(desc);
    int key_ctx;
    spdk_bdev_ext_io_opts opts = {sizeof(opts), src, &key_ctx, nullptr};
    // "Host addresses" 0x1000 and 0x3000: two buffers of one block each.
    struct iovec iov[2] = {{(void *)0x1000, 512}, {(void *)0x3000, 512}};
    Completion c;
    ASSERT_EQ(spdk_bdev_readv_blocks_ext(desc, ch, iov, 2, 1, 2, on_done, &c, &opts), 0);
    poll();
    ASSERT_EQ(c.calls, 1);
    EXPECT_TRUE(c.success);
    // One translation for each of the two iovecs.
    EXPECT_EQ(host.translations, 2);
    EXPECT_EQ(host.ctx_seen, &key_ctx);
    EXPECT_EQ(host.qp_seen, &qp);
    EXPECT_EQ(memcmp(host.mem.data() + 0x1000, data + 512, 512), 0);
    EXPECT_EQ(memcmp(host.mem.data() + 0x3000, data + 1024, 512), 0);

    // A key the host does not know fails the IO.
    host.give_key = 0x99;
    Completion bad;
    bad.submit_returned = true;
    // The host accepts 0x77 and the translation now hands out 0x99, so the mover returns -1. The
    // submit is accepted all the same, and the error shows only in the completion.
    ASSERT_EQ(spdk_bdev_readv_blocks_ext(desc, ch, iov, 1, 1, 1, on_done, &bad, &opts), 0);
    poll();
    EXPECT_EQ(bad.calls, 1);
    EXPECT_FALSE(bad.success);
    spdk_put_io_channel(ch);
    spdk_bdev_close(desc);
    poll();
    remove(b);
    spdk_memory_domain_destroy(src);
    spdk_memory_domain_destroy(own);
}

TEST_F(Bdev, AioFileReadWriteAndRescan)
{
    // A writable array, because mkstemp replaces the X characters in place.
    char path[] = "/tmp/bdev_aio_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    spdk_bdev *b = nullptr;
    EXPECT_EQ(bdev_aio_create("A0", path, 1000, &b), -EINVAL) << "not a power of two";
    // A block size of 0 leaves the choice to the module, which takes 512 here: 1 MiB / 512 = 2048
    // blocks.
    ASSERT_EQ(bdev_aio_create("A0", path, 0, &b), 0);
    EXPECT_EQ(spdk_bdev_get_block_size(b), 512u);
    EXPECT_EQ(spdk_bdev_get_num_blocks(b), 2048u);
    EventLog l;
    spdk_bdev_desc *desc;
    ASSERT_EQ(spdk_bdev_open_ext("A0", true, log_event, &l, &desc), 0);
    spdk_io_channel *ch = spdk_bdev_get_io_channel(desc);
    std::vector<uint8_t> out(4096, 0xA5), in(4096);
    Completion w, r;
    w.submit_returned = true;
    ASSERT_EQ(spdk_bdev_write_blocks(desc, ch, out.data(), 16, 8, on_done, &w), 0);
    // How many polls file IO takes is not known in advance, so this polls one round at a time
    // until the completion arrives, and gives up after 2000.
    for (int i = 0; i < 2000 && !w.calls; i++)
        poll(1);
    ASSERT_EQ(w.calls, 1);
    EXPECT_TRUE(w.success);
    std::vector<uint8_t> file(4096);
    // Reads the file behind the bdev's back at 16 * 512 = 8192, which shows that the write landed
    // at the right offset and not merely that a later read agrees with it.
    ASSERT_EQ(pread(fd, file.data(), 4096, 16 * 512), 4096);
    EXPECT_EQ(file, out);
    r.submit_returned = true;
    ASSERT_EQ(spdk_bdev_read_blocks(desc, ch, in.data(), 16, 8, on_done, &r), 0);
    for (int i = 0; i < 2000 && !r.calls; i++)
        poll(1);
    EXPECT_EQ(in, out);

    ASSERT_EQ(ftruncate(fd, 2 << 20), 0);
    // The rescan takes up the file's new size: 2 MiB / 512 = 4096 blocks. The open descriptor is
    // told by a single resize event.
    ASSERT_EQ(bdev_aio_rescan(b), 0);
    poll();
    EXPECT_EQ(spdk_bdev_get_num_blocks(b), 4096u);
    ASSERT_EQ(l.seen.size(), 1u);
    EXPECT_EQ(l.seen[0].first, SPDK_BDEV_EVENT_RESIZE);
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    EXPECT_EQ(bdev_aio_rescan(b), -EBUSY) << "shrink with an open descriptor";

    spdk_put_io_channel(ch);
    spdk_bdev_close(desc);
    poll();
    remove(b);
    close(fd);
    unlink(path);
}

TEST_F(Bdev, ModuleCreationRefusals)
{
    spdk_bdev *b;
    EXPECT_EQ(bdev_malloc_create("X", nullptr, 0, 512, &b), -EINVAL);
    EXPECT_EQ(bdev_malloc_create("X", nullptr, 8, 500, &b), -EINVAL);
    // Type 1 protection with a metadata size of 0 has no room for its fields. The accepted call
    // further down has 8 bytes of metadata in a block of 520.
    EXPECT_EQ(bdev_null_create("X", nullptr, 8, 512, 0, 1, false, &b), -EINVAL) << "dif without md";
    // Sizes in bytes that do not fit 64 bits, memory the process cannot get, and empty names.
    EXPECT_EQ(bdev_null_create("X", nullptr, UINT64_MAX / 512 + 1, 512, 0, 0, false, &b), -EINVAL);
    // 2^63 blocks of 4096 bytes make 2^75 bytes. In the row above, UINT64_MAX / 512 + 1 is 2^55,
    // and times 512 that is 2^64, which would wrap to exactly 0.
    EXPECT_EQ(bdev_null_create("X", nullptr, 1ull << 63, 4096, 0, 0, false, &b), -EINVAL);
    EXPECT_EQ(bdev_malloc_create("X", nullptr, UINT64_MAX / 512 + 1, 512, &b), -EINVAL);
    // 2^40 * 4096 = 2^52 bytes fits 64 bits, so this passes the size check and fails only when the
    // memory is asked for. Hence the other error code.
    EXPECT_EQ(bdev_malloc_create("X", nullptr, 1ull << 40, 4096, &b), -ENOMEM) << "4 PiB";
    EXPECT_EQ(bdev_null_create("", nullptr, 8, 512, 0, 0, false, &b), -EINVAL);
    EXPECT_EQ(bdev_malloc_create("", nullptr, 8, 512, &b), -EINVAL);
    // This also needs every earlier test in the process to have removed its bdevs.
    EXPECT_EQ(spdk_bdev_first(), nullptr) << "nothing refused was registered";
    EXPECT_EQ(bdev_null_create("X", nullptr, 8, 520, 8, 1, false, &b), 0);
    EXPECT_EQ(spdk_bdev_get_md_size(b), 8u);
    spdk_bdev *dup;
    // Names are unique across modules: X is a null bdev here and still blocks a malloc bdev.
    EXPECT_EQ(bdev_malloc_create("X", nullptr, 8, 512, &dup), -EEXIST);
    remove(b);
    spdk_bdev *m0, *m1;
    // A null name asks for a generated one, unlike the empty name refused above. The other malloc
    // disks in these tests are all given names, so these two get the first numbers.
    ASSERT_EQ(bdev_malloc_create(nullptr, nullptr, 8, 512, &m0), 0);
    ASSERT_EQ(bdev_malloc_create(nullptr, nullptr, 8, 512, &m1), 0);
    EXPECT_STREQ(spdk_bdev_get_name(m0), "Malloc0");
    EXPECT_STREQ(spdk_bdev_get_name(m1), "Malloc1");
    remove(m0);
    remove(m1);
}

} // namespace
