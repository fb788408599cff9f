// SPDK threads driven by hand: message order, poller timing and state changes, channel lifetimes, cpusets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "spdk/cpuset.h"
#include "spdk/env.h"
#include "spdk/log.h"
#include "spdk/thread.h"
#include "spdk_rt/test.h"
#include "spdk_rt/thread.h"

// Address sanitizer, as gcc and clang each announce it.
#if defined(__SANITIZE_ADDRESS__)
#define QORV_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The __has_feature call sits in an #if of its own, since a preprocessor that lacks it could not
// parse the call inside the #elif.
#define QORV_TEST_ASAN 1
#endif
#endif
#ifdef QORV_TEST_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {


// Milliseconds to clock ticks. Multiplying first keeps the precision: at 1 GHz, ms(100) is
// 100000000 ticks.
uint64_t ms(uint64_t n) { return n * spdk_get_ticks_hz() / 1000; }

// Each test starts with a fresh thread library and one SPDK thread, t0, set as current. The test
// body plays the reactor: messages and pollers run only when something polls their thread, so
// states between two iterations can be checked. A test that switches the current thread sets it
// back before it goes on using t0.
class ThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without a callback for new threads nothing else schedules them, which leaves polling to
        // the tests.
        spdk_thread_lib_init(nullptr, 0);
        thread = spdk_thread_create("t0", nullptr);
        ASSERT_NE(thread, nullptr);
        spdk_set_thread(thread);
    }
    void TearDown() override
    {
        // The thread has to be gone before the library that manages it is shut down.
        finish(thread);
        spdk_set_thread(nullptr);
        spdk_thread_lib_fini();
    }
    // Exits and destroys a thread, polling it until it is gone.
    static void finish(spdk_thread *t)
    {
        // A thread can only be told to exit while it is the current one. On return the current
        // thread is still the destroyed t, so callers set another.
        spdk_set_thread(t);
        spdk_thread_exit(t);
        // The bound turns a thread that still holds a poller or channel into a failed assertion
        // instead of an endless loop.
        for (int i = 0; i < 1000 && !spdk_thread_is_exited(t); i++)
            spdk_thread_poll(t, 0, 0);
        ASSERT_TRUE(spdk_thread_is_exited(t));
        spdk_thread_destroy(t);
    }
    // A now of 0 makes the library read the clock itself; tests pass other values to move time by
    // hand. The result is above 0 when the iteration did some work.
    int poll(uint64_t now = 0) { return spdk_thread_poll(thread, 0, now); }
    spdk_thread *thread = nullptr;
};

struct order_log {
    std::vector<int> seen;
    // Set once the first send has returned; a message that finds it false ran inside that send.
    bool sent_returned = false;
    bool ran_inside = false;
};

TEST_F(ThreadTest, MessageNeverRunsInsideSendAndKeepsFifoOrder)
{
    order_log log;
    struct item {
        order_log *log;
        int n;
    };
    // Sized up front, because the messages hold pointers to the elements and growing the vector
    // would move them.
    std::vector<item> items(10000);
    for (int i = 0; i < 10000; i++) {
        items[i] = {&log, i};
        ASSERT_EQ(spdk_thread_send_msg(
                      thread,
                      [](void *a) {
                          auto *it = static_cast<item *>(a);
                          // This catches the first message running inline. A later one doing so
                          // would land in seen ahead of the waiting ones and fail the order check
                          // instead.
                          if (!it->log->sent_returned)
                              it->log->ran_inside = true;
                          it->log->seen.push_back(it->n);
                      },
                      &items[i]),
                  0);
        if (i == 0)
            log.sent_returned = true;
    }
    // Drains the queue: the loop ends at the first iteration that finds nothing to do.
    while (poll() > 0) {
    }
    EXPECT_FALSE(log.ran_inside);
    ASSERT_EQ(log.seen.size(), 10000u);
    for (int i = 0; i < 10000; i++)
        ASSERT_EQ(log.seen[i], i);
}

TEST_F(ThreadTest, BatchHoldsAtMostEightAndNewMessagesWait)
{
    // Static because a lambda has to capture nothing to become a C callback. Statics outlive the
    // test, so they are reset here.
    static int ran;
    static spdk_thread *self;
    ran = 0;
    self = thread;
    for (int i = 0; i < 20; i++)
        spdk_thread_send_msg(thread, [](void *) { ran++; }, nullptr);
    // Twenty messages take three iterations: 8, 8 and the remaining 4.
    poll();
    EXPECT_EQ(ran, 8);
    poll();
    EXPECT_EQ(ran, 16);
    poll();
    EXPECT_EQ(ran, 20);

    // A message sent from inside a batch runs only in a later iteration.
    ran = 0;
    // The outer message writes 1 after sending the inner one. Had the inner run in the same batch,
    // the first check would see 2; had it run inside the send, the 1 would overwrite its 2 and the
    // second check would fail.
    spdk_thread_send_msg(
        thread,
        [](void *) {
            spdk_thread_send_msg(self, [](void *) { ran = 2; }, nullptr);
            ran = 1;
        },
        nullptr);
    poll();
    EXPECT_EQ(ran, 1);
    poll();
    EXPECT_EQ(ran, 2);
}

TEST_F(ThreadTest, MessagesRunBeforePollers)
{
    static std::string trace;
    trace.clear();
    // Registered before the message is sent, so the expected "mp" cannot come from the order of
    // these calls.
    spdk_poller *p = spdk_poller_register(
        [](void *) {
            trace += "p";
            return (int)SPDK_POLLER_IDLE;
        },
        nullptr, 0);
    spdk_thread_send_msg(thread, [](void *) { trace += "m"; }, nullptr);
    poll();
    EXPECT_EQ(trace, "mp");
    spdk_poller_unregister(&p);
}

TEST_F(ThreadTest, CriticalMessageRunsFirstAndOnlyOneWaits)
{
    static std::string trace;
    trace.clear();
    spdk_thread_send_msg(thread, [](void *) { trace += "m"; }, nullptr);
    // The message sent earlier still runs second. The callback also checks that its context is
    // null, by writing "?" otherwise.
    ASSERT_EQ(spdk_thread_send_critical_msg(thread, [](void *ctx) { trace += ctx ? "?" : "c"; }), 0);
    // There is room for one critical message. The second is refused and must leave no "x" in the
    // trace.
    EXPECT_EQ(spdk_thread_send_critical_msg(thread, [](void *) { trace += "x"; }), -EIO);
    poll();
    EXPECT_EQ(trace, "cm");
    // The poll emptied the slot, so another critical message is accepted.
    EXPECT_EQ(spdk_thread_send_critical_msg(thread, [](void *) { trace += "2"; }), 0);
    poll();
    EXPECT_EQ(trace, "cm2");
}

TEST_F(ThreadTest, SendToExitedThreadFails)
{
    spdk_thread *other = spdk_thread_create("other", nullptr);
    spdk_set_thread(other);
    EXPECT_EQ(spdk_thread_exit(other), 0);
    // Asking again is allowed and returns 0 as well.
    EXPECT_EQ(spdk_thread_exit(other), 0);
    // spdk_thread_exit just starts the exit; a poll completes it, at once here as the thread holds
    // nothing.
    spdk_thread_poll(other, 0, 0);
    ASSERT_TRUE(spdk_thread_is_exited(other));
    // The thread is exited but not yet destroyed, so its pointer may still be used and the send is
    // refused with an error.
    EXPECT_EQ(spdk_thread_send_msg(other, [](void *) {}, nullptr), -EIO);
    spdk_thread_destroy(other);
    spdk_set_thread(thread);
}

// One pthread sends, another polls the receiving thread: once the records have spread over the two caches
// and the pool, messages circulate and no further one is allocated.
TEST_F(ThreadTest, CrossThreadMessagesStopAllocatingOnceWarm)
{
    std::atomic<uint64_t> ran{0};
    std::atomic<bool> stop{false};
    spdk_thread *target = spdk_thread_create("target", nullptr);
    ASSERT_NE(target, nullptr);
    std::thread consumer([&] {
        // The current thread is kept per pthread, so the consumer sets its own and leaves the
        // sender's alone.
        spdk_set_thread(target);
        while (!stop.load())
            spdk_thread_poll(target, 0, 0);
        // Up to 256 messages may still be queued when stop is seen. They are run here, while the
        // counter they point to still exists.
        while (spdk_thread_poll(target, 0, 0) > 0) {
        }
        spdk_set_thread(nullptr);
    });
    auto send = [&](uint64_t n) {
        static uint64_t sent = 0;
        for (uint64_t i = 0; i < n; i++, sent++) {
            // Limits the messages in flight to 256: with 300 sent and 44 run, the sender yields
            // until one more has run. That also bounds how many records are needed, which the
            // allocation check relies on.
            while (sent - ran.load() >= 256)
                std::this_thread::yield();
            ASSERT_EQ(spdk_thread_send_msg(target, [](void *a) { static_cast<std::atomic<uint64_t> *>(a)->fetch_add(1); },
                                           &ran),
                      0);
        }
    };
    send(20000);
    spdk_rt_msg_pool_stats warm;
    spdk_rt_msg_pool_get_stats(&warm);
    EXPECT_GT(warm.allocated, 0u);
    send(200000);
    spdk_rt_msg_pool_stats after;
    spdk_rt_msg_pool_get_stats(&after);
    // Ten times the warm-up traffic must not have allocated a single further record.
    EXPECT_EQ(after.allocated, warm.allocated);
    stop = true;
    // The consumer has to be done before finish polls the same thread from this pthread.
    consumer.join();
    finish(target);
    spdk_set_thread(thread);
}

struct counter {
    int calls = 0;
    spdk_poller *self = nullptr;
    // Number of the call in which the poller pauses itself. Calls are counted from 1, so -1
    // matches none; unregister_at works the same way.
    int pause_at = -1;
    int unregister_at = -1;
};

int count_poller(void *arg)
{
    auto *c = static_cast<counter *>(arg);
    // Counted before the comparisons, so a limit of 2 acts during the second call.
    c->calls++;
    if (c->calls == c->pause_at)
        spdk_poller_pause(c->self);
    if (c->calls == c->unregister_at)
        spdk_poller_unregister(&c->self);
    // Reporting work makes spdk_thread_poll return more than 0.
    return SPDK_POLLER_BUSY;
}

TEST_F(ThreadTest, TimedPollerFirstRunsOnePeriodLaterWithoutCatchUp)
{
    counter c;
    uint64_t t0 = spdk_get_ticks();
    c.self = spdk_poller_register(count_poller, &c, 100000); // 100 ms
    ASSERT_NE(c.self, nullptr);
    // The period counts from the registration, which may come any time after t0 on a busy machine.
    uint64_t t1 = spdk_thread_next_poller_expiration(thread);
    ASSERT_GE(t1, t0 + ms(100));
    ASSERT_LE(t1, spdk_get_ticks() + ms(100));
    // Both of these come before the due time, the second by a single tick.
    poll(t0);
    poll(t1 - 1);
    EXPECT_EQ(c.calls, 0);
    poll(t1);
    EXPECT_EQ(c.calls, 1);
    poll(t1 + ms(50));
    EXPECT_EQ(c.calls, 1);
    // A stall of a second gives one run, not ten.
    poll(t1 + ms(1100));
    // The next run is due at t1 + 1200 ms, one period after the late one, so this poll adds no
    // call and the one at 1200 does.
    poll(t1 + ms(1101));
    EXPECT_EQ(c.calls, 2);
    poll(t1 + ms(1200));
    EXPECT_EQ(c.calls, 3);
    spdk_poller_unregister(&c.self);
    EXPECT_EQ(c.self, nullptr);
    spdk_poller_unregister(&c.self); // NULL: nothing
}

TEST_F(ThreadTest, ActivePollerRunsEveryIteration)
{
    counter c;
    c.self = spdk_poller_register(count_poller, &c, 0);
    for (int i = 0; i < 5; i++)
        EXPECT_GT(poll(), 0);
    EXPECT_EQ(c.calls, 5);
    spdk_poller_unregister(&c.self);
    // One more iteration shows that the poller does not run again once unregistered.
    poll();
    EXPECT_EQ(c.calls, 5);
}

TEST_F(ThreadTest, PauseAndUnregisterFromInsideOwnCallback)
{
    struct row {
        uint64_t period_us;
        bool unregister;
    };
    // Four cases: an active and a timed poller, each pausing or unregistering itself during its
    // second call.
    for (row r : {row{0, false}, row{0, true}, row{1000, false}, row{1000, true}}) {
        SCOPED_TRACE(testing::Message() << "period " << r.period_us << " unregister " << r.unregister);
        counter c;
        (r.unregister ? c.unregister_at : c.pause_at) = 2;
        c.self = spdk_poller_register(count_poller, &c, r.period_us);
        uint64_t now = spdk_get_ticks();
        // Steps of 10 ms exceed the 1 ms period, so the poller is due in each of the six
        // iterations and the count of 2 shows that it stopped.
        for (int i = 1; i <= 6; i++)
            poll(now + ms(10) * (uint64_t)i);
        EXPECT_EQ(c.calls, 2);
        if (r.unregister) {
            EXPECT_EQ(c.self, nullptr); // freed after its callback returned (ASan watches)
            continue;
        }
        // Resume restarts the period of a timed poller.
        uint64_t t = spdk_get_ticks();
        spdk_poller_resume(c.self);
        // Resuming a poller that already runs must change nothing; the same goes for the second
        // pause below.
        spdk_poller_resume(c.self);
        // An active poller has no expiration to ask for, so its due time is simply t.
        uint64_t due = r.period_us ? spdk_thread_next_poller_expiration(thread) : t;
        EXPECT_GE(due, t + ms(r.period_us / 1000));
        // At t the active poller runs a third time, while the timed one still has its full period
        // ahead and stays at 2.
        poll(t);
        EXPECT_EQ(c.calls, r.period_us ? 2 : 3);
        poll(due + ms(20));
        EXPECT_GE(c.calls, 3);
        spdk_poller_pause(c.self);
        spdk_poller_pause(c.self);
        int before = c.calls;
        poll(due + ms(40));
        EXPECT_EQ(c.calls, before);
        spdk_poller_unregister(&c.self); // unregister of a paused poller
    }
}

TEST_F(ThreadTest, PollerUnregisteringTheNextOneInTheSameIteration)
{
    // Static so that the first poller's callback can reach it without capturing.
    static spdk_poller *second;
    static int second_calls;
    second_calls = 0;
    spdk_poller *first = spdk_poller_register(
        [](void *) {
            spdk_poller_unregister(&second);
            return (int)SPDK_POLLER_IDLE;
        },
        nullptr, 0);
    second = spdk_poller_register(
        [](void *) {
            second_calls++;
            return (int)SPDK_POLLER_IDLE;
        },
        nullptr, 0);
    // The first poller runs first and removes the second, which would have run later in this same
    // iteration. In the next one the handle is already null and unregistering does nothing.
    poll();
    poll();
    EXPECT_EQ(second_calls, 0);
    spdk_poller_unregister(&first);
}

TEST_F(ThreadTest, ExitWaitsForPollers)
{
    spdk_thread *t = spdk_thread_create("exiting", nullptr);
    spdk_set_thread(t);
    counter c;
    c.self = spdk_poller_register(count_poller, &c, 0);
    spdk_thread_exit(t);
    // Once an exit has been asked for, the thread takes no new pollers.
    EXPECT_EQ(spdk_poller_register(count_poller, &c, 0), nullptr);
    // The poller registered earlier still holds the thread, so the exit stays pending until it is
    // unregistered.
    spdk_thread_poll(t, 0, 0);
    EXPECT_FALSE(spdk_thread_is_exited(t));
    spdk_poller_unregister(&c.self);
    spdk_thread_poll(t, 0, 0);
    EXPECT_TRUE(spdk_thread_is_exited(t));
    spdk_thread_destroy(t);
    spdk_set_thread(thread);
}

TEST_F(ThreadTest, ExitGivesUpAfterFiveSecondsWithAnError)
{
    spdk_thread *t = spdk_thread_create("stuck", nullptr);
    spdk_set_thread(t);
    counter c;
    c.self = spdk_poller_register(count_poller, &c, 0);
    // The five seconds count from the exit call, somewhere between these two readings.
    uint64_t before = spdk_get_ticks();
    spdk_thread_exit(t);
    uint64_t after = spdk_get_ticks();
    // The log callback has no context argument, so the text is collected in a static.
    static std::string logged;
    logged.clear();
    spdk_log_open([](int level, const char *, int, const char *, const char *fmt, va_list ap) {
        char buf[512];
        vsnprintf(buf, sizeof(buf), fmt, ap);
        if (level == SPDK_LOG_ERROR)
            logged += buf;
    });
    // The passed time stands in for waiting. This is at most 4.9 s after the exit call and the
    // next poll at least 5.1 s after it, wherever the call fell between the two readings.
    spdk_thread_poll(t, 0, before + ms(4900));
    EXPECT_FALSE(spdk_thread_is_exited(t));
    spdk_thread_poll(t, 0, after + ms(5100));
    spdk_log_close();
    EXPECT_TRUE(spdk_thread_is_exited(t));
    EXPECT_NE(logged.find("stuck"), std::string::npos) << logged;
    spdk_thread_destroy(t); // frees the poller it still had
    spdk_set_thread(thread);
}

TEST_F(ThreadTest, CreateCopiesNameAndMask)
{
    std::string name = "copied";
    spdk_cpuset *mask = spdk_cpuset_alloc();
    spdk_cpuset_set_cpu(mask, 3, true);
    spdk_thread *t = spdk_thread_create(name.c_str(), mask);
    // Mask and name are freed or changed before the thread is asked for them, so the checks pass
    // only if it kept copies.
    spdk_cpuset_free(mask);
    name = "changed";
    EXPECT_STREQ(spdk_thread_get_name(t), "copied");
    EXPECT_TRUE(spdk_cpuset_get_cpu(spdk_thread_get_cpumask(t), 3));
    EXPECT_EQ(spdk_cpuset_count(spdk_thread_get_cpumask(t)), 1u);
    finish(t);
    spdk_set_thread(thread);

    // The argument is the number of creations that still succeed. After "ok" the next one fails,
    // and the one after that works again.
    spdk_rt_test_fail_thread_create(1);
    spdk_thread *ok = spdk_thread_create("ok", nullptr);
    EXPECT_NE(ok, nullptr);
    EXPECT_EQ(spdk_thread_create("refused", nullptr), nullptr);
    spdk_thread *again = spdk_thread_create("again", nullptr);
    EXPECT_NE(again, nullptr);
    finish(ok);
    finish(again);
    spdk_set_thread(thread);
}

struct dev_log {
    int created = 0;
    int destroyed = 0;
    int unregistered = 0;
    // Makes dev_create fail, so that getting a channel fails.
    bool fail_create = false;
};

// Shared by the tests that use these device callbacks; each resets it before relying on the
// counts.
dev_log g_dev;

// The context is the sizeof(int) buffer requested at registration. The 42 stored there lets
// dev_destroy check that it receives the same memory intact. A refused creation returns before it
// is counted.
int dev_create(void *, void *ctx)
{
    if (g_dev.fail_create)
        return -ENOMEM;
    g_dev.created++;
    *static_cast<int *>(ctx) = 42;
    return 0;
}

void dev_destroy(void *, void *ctx)
{
    EXPECT_EQ(*static_cast<int *>(ctx), 42);
    g_dev.destroyed++;
}

TEST_F(ThreadTest, ChannelLifetimes)
{
    g_dev = {};
    // Its address identifies the device; the value is not used.
    static int io_dev;
    spdk_io_device_register(&io_dev, dev_create, dev_destroy, sizeof(int), "dev");

    // Two gets on one thread: one channel, one create.
    spdk_io_channel *a = spdk_get_io_channel(&io_dev);
    spdk_io_channel *b = spdk_get_io_channel(&io_dev);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(g_dev.created, 1);
    EXPECT_EQ(spdk_io_channel_get_thread(a), thread);
    // Channel to context and back has to give the same channel.
    EXPECT_EQ(spdk_io_channel_from_ctx(spdk_io_channel_get_ctx(a)), a);
    EXPECT_EQ(spdk_io_channel_get_io_device(a), &io_dev);

    // Last put defers destruction; a get before that message runs revives the channel.
    spdk_put_io_channel(a);
    spdk_put_io_channel(b);
    EXPECT_EQ(g_dev.destroyed, 0);
    spdk_io_channel *c = spdk_get_io_channel(&io_dev);
    EXPECT_EQ(c, a);
    // Runs the destruction message queued by the last put. The channel is in use again by then, so
    // the message must leave it alone.
    poll();
    EXPECT_EQ(g_dev.destroyed, 0);
    EXPECT_EQ(g_dev.created, 1);

    // A second thread gets its own channel.
    spdk_thread *t2 = spdk_thread_create("t2", nullptr);
    // Channels are looked up for the current thread, so switching it is what gives t2 a separate
    // one.
    spdk_set_thread(t2);
    spdk_io_channel *d = spdk_get_io_channel(&io_dev);
    EXPECT_NE(d, c);
    EXPECT_EQ(g_dev.created, 2);

    // Unregister completes only after the last channel is gone, on the unregistering thread.
    spdk_set_thread(thread);
    static spdk_thread *unreg_thread;
    unreg_thread = nullptr;
    spdk_io_device_unregister(&io_dev, [](void *) {
        g_dev.unregistered++;
        unreg_thread = spdk_get_thread();
    });
    // The device refuses new channels as soon as it is being unregistered, even while c and d are
    // still held.
    EXPECT_EQ(spdk_get_io_channel(&io_dev), nullptr);
    spdk_put_io_channel(c);
    poll();
    EXPECT_EQ(g_dev.destroyed, 1);
    // A further iteration gives the callback a chance to run too early; t2 still holds d, so it
    // must not.
    poll();
    EXPECT_EQ(g_dev.unregistered, 0);

    spdk_set_thread(t2);
    spdk_put_io_channel(d);
    spdk_thread_poll(t2, 0, 0);
    EXPECT_EQ(g_dev.destroyed, 2);
    spdk_set_thread(thread);
    // The completion comes back as a message to the thread that unregistered, so that thread has
    // to be polled too.
    poll();
    EXPECT_EQ(g_dev.unregistered, 1);
    EXPECT_EQ(unreg_thread, thread);
    finish(t2);
    spdk_set_thread(thread);
}

TEST_F(ThreadTest, ChannelCreateFailureAndExitWaitsForChannels)
{
    g_dev = {};
    static int io_dev;
    spdk_io_device_register(&io_dev, dev_create, dev_destroy, sizeof(int), "dev2");
    g_dev.fail_create = true;
    EXPECT_EQ(spdk_get_io_channel(&io_dev), nullptr);
    // Reset so that the holder thread below gets its channel.
    g_dev.fail_create = false;

    spdk_thread *t = spdk_thread_create("holder", nullptr);
    spdk_set_thread(t);
    spdk_io_channel *ch = spdk_get_io_channel(&io_dev);
    spdk_thread_exit(t);
    spdk_thread_poll(t, 0, 0);
    EXPECT_FALSE(spdk_thread_is_exited(t));
    // A thread that is exiting can still give back its channel, which is what lets the exit
    // finish.
    spdk_put_io_channel(ch);
    // Destroying the channel is itself a message, so the exit may take one more iteration after
    // it.
    spdk_thread_poll(t, 0, 0);
    spdk_thread_poll(t, 0, 0);
    EXPECT_TRUE(spdk_thread_is_exited(t));
    spdk_thread_destroy(t);
    spdk_set_thread(thread);
    spdk_io_device_unregister(&io_dev, nullptr);
    poll();
}

// The reactor reads its clock once per pass; an exit asked for by a message of that pass starts later than
// the pass's `now`. The grace must not count that as expired, and a thread that really holds its channel
// past the grace (here a poller, which the forced exit frees) still gets the error.
TEST_F(ThreadTest, ExitAskedInsideAPollKeepsItsGrace)
{
    g_dev = {};
    static int io_dev;
    spdk_io_device_register(&io_dev, dev_create, dev_destroy, sizeof(int), "dev3");
    static std::string logged;
    spdk_log_open([](int level, const char *, int, const char *, const char *fmt, va_list ap) {
        char buf[512];
        vsnprintf(buf, sizeof(buf), fmt, ap);
        if (level == SPDK_LOG_ERROR)
            logged += buf;
    });
    // One round gives its channel back in time and expects no error; the other keeps its poller
    // until the exit is forced.
    for (bool release : {true, false}) {
        SCOPED_TRACE(release ? "channel released" : "poller held");
        logged.clear();
        spdk_thread *t = spdk_thread_create("late", nullptr);
        spdk_set_thread(t);
        spdk_io_channel *ch = release ? spdk_get_io_channel(&io_dev) : nullptr;
        counter c;
        if (!release)
            c.self = spdk_poller_register(count_poller, &c, 0);
        ASSERT_EQ(spdk_thread_send_msg(t, [](void *arg) { spdk_thread_exit(static_cast<spdk_thread *>(arg)); }, t),
                  0);
        uint64_t before = spdk_get_ticks();
        // Waits for the clock to move on, so that the exit time taken inside the poll is later
        // than before.
        while (spdk_get_ticks() == before) {
        }
        // The time passed here lies before the start of the exit. Subtracted as unsigned numbers,
        // say 1000 - 1005, the elapsed time would wrap to a huge value and look like an expired
        // grace.
        spdk_thread_poll(t, 0, before);
        EXPECT_FALSE(spdk_thread_is_exited(t));
        EXPECT_EQ(logged, "");
        // Read after the exit was asked for, so start + 5.1 s is past the grace period.
        uint64_t start = spdk_get_ticks();
        if (release) {
            spdk_put_io_channel(ch);
            for (int i = 0; i < 100 && !spdk_thread_is_exited(t); i++)
                spdk_thread_poll(t, 0, 0);
            EXPECT_TRUE(spdk_thread_is_exited(t));
            EXPECT_EQ(logged, "");
        } else {
            spdk_thread_poll(t, 0, start + ms(5100));
            EXPECT_TRUE(spdk_thread_is_exited(t));
            EXPECT_NE(logged.find("thread late did not release its pollers and channels within 5 s"),
                      std::string::npos)
                << logged;
        }
        // In the poller round this frees a poller that still points to c, so it comes before c
        // goes out of scope.
        spdk_thread_destroy(t);
    }
    spdk_log_close();
    spdk_set_thread(thread);
    spdk_io_device_unregister(&io_dev, nullptr);
    poll();
}

#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
TEST_F(ThreadTest, WrongThreadUseAborts)
{
    // The threadsafe style runs the binary again for each death test instead of only forking.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    counter c;
    c.self = spdk_poller_register(count_poller, &c, 0);
    spdk_thread *other = spdk_thread_create("other", nullptr);
    spdk_set_thread(other);
    // The call dies in a child process, so the poller here stays registered and is removed at the
    // end of the test.
    EXPECT_DEATH(spdk_poller_pause(c.self), "assertion failure");
    EXPECT_DEATH(spdk_poller_unregister(&c.self), "assertion failure");
    EXPECT_DEATH(spdk_thread_exit(thread), "assertion failure");
    static int io_dev;
    spdk_io_device_register(&io_dev, dev_create, dev_destroy, sizeof(int), "dev_death");
    spdk_set_thread(thread);
    spdk_io_channel *ch = spdk_get_io_channel(&io_dev);
    spdk_set_thread(other);
    EXPECT_DEATH(spdk_put_io_channel(ch), "assertion failure");
    spdk_set_thread(thread);
    spdk_put_io_channel(ch);
    // The last put only queued the destruction, so the channel's memory still exists and the extra
    // put reaches the reference check.
    EXPECT_DEATH(spdk_put_io_channel(ch), "assertion failure"); // after the last reference
    poll();
    spdk_io_device_unregister(&io_dev, nullptr);
    poll();
    finish(other);
    spdk_set_thread(thread);
    spdk_poller_unregister(&c.self);
}
#endif

TEST_F(ThreadTest, ForEachThreadAndChannel)
{
    static std::vector<std::string> visited;
    visited.clear();
    spdk_thread *t2 = spdk_thread_create("second", nullptr);
    static bool done;
    done = false;
    // Visits the threads one after the other by message, so both have to be polled for it to get
    // anywhere.
    spdk_for_each_thread([](void *) { visited.push_back(spdk_thread_get_name(spdk_get_thread())); }, nullptr,
                         [](void *) { done = true; });
    for (int i = 0; i < 10; i++) {
        poll();
        spdk_thread_poll(t2, 0, 0);
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(visited, (std::vector<std::string>{"t0", "second"}));

    g_dev = {};
    static int io_dev;
    spdk_io_device_register(&io_dev, dev_create, dev_destroy, sizeof(int), "dev3");
    spdk_set_thread(t2);
    // Only t2 holds a channel, so the walk over the device's channels has one stop.
    spdk_io_channel *ch = spdk_get_io_channel(&io_dev);
    spdk_set_thread(thread);
    static int channels;
    static int status;
    channels = 0;
    // Starts at 1 so that the 0 expected below can only come from the completion callback.
    status = 1;
    spdk_for_each_channel(
        &io_dev,
        [](spdk_io_channel_iter *i) {
            channels++;
            EXPECT_EQ(spdk_io_channel_get_thread(spdk_io_channel_iter_get_channel(i)), spdk_get_thread());
            // The walk waits at this channel until it is told to continue; status 0 lets it go on.
            spdk_for_each_channel_continue(i, 0);
        },
        nullptr, [](spdk_io_channel_iter *, int st) { status = st; });
    for (int i = 0; i < 10; i++) {
        poll();
        spdk_thread_poll(t2, 0, 0);
    }
    EXPECT_EQ(channels, 1);
    EXPECT_EQ(status, 0);
    spdk_set_thread(t2);
    spdk_put_io_channel(ch);
    spdk_thread_poll(t2, 0, 0);
    spdk_set_thread(thread);
    spdk_io_device_unregister(&io_dev, nullptr);
    poll();
    finish(t2);
    spdk_set_thread(thread);
}

TEST(Cpuset, ParseAndFormat)
{
    struct row {
        const char *in;
        int rc;
        const char *hex;
    };
    // A list sets one bit per core: "[0,2-3]" is 1 + 4 + 8 = 13, hex d, and "[ 1 , 4-5 ]" is 2 +
    // 16 + 32 = 50, hex 32. The last row sets bit 64, beyond a 64-bit word. A reversed range, a
    // bad digit, empty text and an unclosed list are refused.
    for (row r : {row{"0x1", 0, "1"}, row{"F0", 0, "f0"}, row{" 0x0003 ", 0, "3"}, row{"[0,2-3]", 0, "d"},
                  row{"[ 1 , 4-5 ]", 0, "32"}, row{"[3-1]", -1, nullptr}, row{"0xg", -1, nullptr},
                  row{"", -1, nullptr}, row{"[1,", -1, nullptr}, row{"0x10000000000000000", 0, "10000000000000000"}}) {
        SCOPED_TRACE(r.in);
        spdk_cpuset set;
        ASSERT_EQ(spdk_cpuset_parse(&set, r.in), r.rc);
        if (r.rc == 0) {
            EXPECT_STREQ(spdk_cpuset_fmt(&set), r.hex);
        }
    }
    spdk_cpuset a, b;
    spdk_cpuset_zero(&a);
    EXPECT_STREQ(spdk_cpuset_fmt(&a), "0");
    // The highest core number that a set of 1024 holds.
    spdk_cpuset_set_cpu(&a, 1023, true);
    spdk_cpuset_copy(&b, &a);
    EXPECT_TRUE(spdk_cpuset_equal(&a, &b));
    EXPECT_EQ(spdk_cpuset_count(&a), 1u);
}

TEST(Env, CoreWalkAndDmaRules)
{
    // A mask with gaps shows that the walk skips unset cores and that the last core, 4, differs
    // from the count, 3.
    ASSERT_EQ(spdk_rt_test_set_core_mask("[1,3,4]"), 0);
    std::vector<uint32_t> cores;
    uint32_t i;
    SPDK_ENV_FOREACH_CORE(i) { cores.push_back(i); }
    EXPECT_EQ(cores, (std::vector<uint32_t>{1, 3, 4}));
    EXPECT_EQ(spdk_env_get_core_count(), 3u);
    EXPECT_EQ(spdk_env_get_last_core(), 4u);
    // The test runs on an ordinary pthread that belongs to no core.
    EXPECT_EQ(spdk_env_get_current_core(), SPDK_ENV_LCORE_ID_ANY);
    ASSERT_EQ(spdk_rt_test_set_core_mask("0x1"), 0);

    uint64_t phys = 0;
    void *p = spdk_dma_zmalloc(100, 4096, &phys);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((uintptr_t)p % 4096, 0u);
    EXPECT_EQ(phys, (uint64_t)(uintptr_t)p);
    spdk_dma_free(p);
    // An alignment has to be a power of two, so 3 is refused.
    EXPECT_EQ(spdk_dma_malloc(64, 3, nullptr), nullptr);
    EXPECT_EQ(spdk_malloc(64, 64, nullptr, SPDK_ENV_SOCKET_ID_ANY, 0), nullptr);
    spdk_dma_free(nullptr);
    // Small alignments are raised to 64.
    void *q = spdk_dma_malloc(8, 1, nullptr);
    EXPECT_EQ((uintptr_t)q % 64, 0u);
    spdk_dma_free(q);
}

// Freed DMA buffers come back to the next request of their size on the same thread, with the alignment and
// the zeroing that request asks for; buffers too large for the caches, or freed on another thread, work too.
TEST(Env, DmaBuffersAreReusedAndKeepTheirContract)
{
    struct shape {
        size_t size, align;
    };
    // Includes an alignment of 0, sizes that are no power of two and, with 3 MiB and an 8192
    // alignment, two shapes beyond what the caches take.
    const shape shapes[] = {{1, 0}, {64, 64}, {100, 4096}, {4096, 4096}, {4096, 512}, {5000, 64},
                            {65536, 4096}, {128 << 10, 4096}, {2 << 20, 4096}, {3 << 20, 4096}, {4096, 8192}};
    for (const shape &sh : shapes) {
        SCOPED_TRACE(std::to_string(sh.size) + " aligned " + std::to_string(sh.align));
        size_t want_align = std::max<size_t>(sh.align, 64);
        void *a = spdk_dma_malloc(sh.size, sh.align, nullptr);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ((uintptr_t)a % want_align, 0u);
        // Dirties the block, so the zero check further down proves that a reused block is cleared.
        memset(a, 0xa5, sh.size);
        spdk_dma_free(a);
        uint64_t phys = 0;
        auto *b = static_cast<uint8_t *>(spdk_dma_zmalloc(sh.size, sh.align, &phys));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ((uintptr_t)b % want_align, 0u);
        EXPECT_EQ(phys, (uint64_t)(uintptr_t)b);
        // Blocks up to 2 MiB with an alignment up to 4096 are cached and must come back at the
        // same address. For the others the test checks just alignment, zeroing and the reported
        // address.
        if (sh.size <= (2u << 20) && sh.align <= 4096) {
            EXPECT_EQ(static_cast<void *>(b), a) << "a cached block of the same class";
        }
        size_t nonzero = 0;
        for (size_t i = 0; i < sh.size; i++)
            nonzero += b[i] != 0;
        EXPECT_EQ(nonzero, 0u);
        spdk_dma_free(b);
    }
    // A smaller request of the same class takes the block; a larger one of another class does not.
    void *big = spdk_dma_malloc(8192, 4096, nullptr);
    spdk_dma_free(big);
    // One byte above 4096 already falls into the class of the 8192 block, so the cached one is
    // handed out.
    void *small = spdk_dma_malloc(4097, 4096, nullptr);
    EXPECT_EQ(small, big);
    void *other = spdk_dma_malloc(16384, 4096, nullptr);
    EXPECT_NE(other, big);
    spdk_dma_free(other);
    // Grown through realloc: the bytes come along.
    memset(small, 0x3c, 4097);
    auto *grown = static_cast<uint8_t *>(spdk_dma_realloc(small, 65536, 4096, nullptr));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown[0], 0x3c);
    // The last of the 4097 bytes filled above, at the far end of what has to be copied.
    EXPECT_EQ(grown[4096], 0x3c);
    spdk_dma_free(grown);
    // Taken on one thread, given back on another, which may hand it out again; its cache goes with it.
    void *moved = spdk_dma_malloc(4096, 4096, nullptr);
    void *again = nullptr;
    std::thread([&] {
        spdk_dma_free(moved);
        again = spdk_dma_malloc(4096, 4096, nullptr);
        spdk_dma_free(again);
    }).join();
    // Only the addresses are compared; the block itself was freed before the thread ended.
    EXPECT_EQ(again, moved);
}

#if defined(__SANITIZE_ADDRESS__)
TEST(Env, DmaBufferUseAfterFreeIsStillCaught)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A cached block is not returned to the allocator, so the sanitizer knows it as poisoned
    // memory, not as freed heap memory. The volatile pointer keeps the compiler from dropping the
    // write.
    EXPECT_DEATH(
        {
            auto *p = static_cast<volatile uint8_t *>(spdk_dma_malloc(4096, 4096, nullptr));
            spdk_dma_free(const_cast<uint8_t *>(p));
            p[100] = 1;
        },
        "use-after-poison");
    EXPECT_DEATH(
        {
            auto *p = static_cast<volatile uint8_t *>(spdk_dma_malloc(3000, 4096, nullptr));
            p[3500] = 1; // inside the block's class, past the request
        },
        "use-after-poison");
}
#endif

#ifdef QORV_TEST_ASAN
// Takes and gives back n blocks of one class, leaving no pointer to them behind on the stack.
__attribute__((noinline)) void cycle_dma_blocks(size_t n)
{
    std::vector<void *> blocks(n);
    // All n blocks are held at once. Freeing each right after taking it would pass the same block
    // around and leave one in the cache instead of n.
    for (void *&b : blocks)
        b = spdk_dma_malloc(4096, 4096, nullptr);
    for (void *b : blocks)
        spdk_dma_free(b);
}

// Blocks waiting in a cache are held, not lost: a leak check made while several wait in one list finds none.
TEST(Env, CachedDmaBuffersAreNoLeak)
{
    cycle_dma_blocks(4);
    // The recoverable check returns nonzero on a leak and lets the process go on.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
}
#endif

} // namespace
