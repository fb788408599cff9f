// SPDK IO-thread manager on manually driven SPDK threads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "foundation/io_threads.h"
#include "spdk/cpuset.h"
#include "spdk/env.h"
#include "spdk/event.h"
#include "spdk/thread.h"
#include "spdk_rt/test.h"

namespace {

// Threads in the order the library made them, filled by the creation callback in SetUp. Index 0 is
// the app thread and IO threads follow from index 1.
std::vector<spdk_thread *> g_created;

// No reactor runs behind this fixture, so a message sent to a thread is handled only when the test
// polls that thread itself.
class IoThreads : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_created.clear();
        // The callback runs inside each spdk_thread_create, and its 0 lets the creation go on.
        spdk_thread_lib_init(
            [](spdk_thread *t) {
                g_created.push_back(t);
                return 0;
            },
            0);
        app = spdk_thread_create("app_thread", nullptr);
        // Later SPDK calls act for the current thread, so the app thread has to be current before
        // a test touches the manager.
        spdk_set_thread(app);
    }
    void TearDown() override
    {
        spdk_rt_test_fail_thread_create(-1);
        // Clearing comes before draining: it queues the exit messages that the polls in drain then
        // deliver.
        spdk_io_mgr_clear();
        for (spdk_thread *t : g_created)
            drain(t);
        spdk_set_thread(nullptr);
        spdk_thread_lib_fini();
        spdk_rt_test_set_core_mask("0x1");
    }
    // Polls a thread until it exits on its own, then frees it.
    static void drain(spdk_thread *t)
    {
        if (t == nullptr)
            return;
        // The limit keeps teardown finite. An IO thread leaves once its exit message is handled;
        // the app thread gets no such message and takes the path below.
        for (int i = 0; i < 100 && !spdk_thread_is_exited(t); i++)
            spdk_thread_poll(t, 0, 0);
        if (!spdk_thread_is_exited(t)) {
            // spdk_thread_exit must be called from the thread that is leaving, hence the switch.
            // The poll after it completes the move from exiting to exited.
            spdk_set_thread(t);
            spdk_thread_exit(t);
            spdk_thread_poll(t, 0, 0);
        }
        // A failed assertion returns from drain before the destroy, which requires an exited
        // thread.
        ASSERT_TRUE(spdk_thread_is_exited(t));
        spdk_thread_destroy(t);
    }
    spdk_thread *app = nullptr;
};

TEST_F(IoThreads, OneCoreGivesOneThreadBesideTheAppThread)
{
    ASSERT_EQ(spdk_rt_test_set_core_mask("0x1"), 0);
    EXPECT_EQ(spdk_io_mgr_get_num_threads(), 0u);
    ASSERT_EQ(spdk_io_mgr_init(), 0);
    ASSERT_EQ(spdk_io_mgr_get_num_threads(), 1u);
    spdk_thread *t0 = spdk_io_mgr_get_thread(0);
    EXPECT_STREQ(spdk_thread_get_name(t0), "QorvKestThread0");
    EXPECT_EQ(spdk_io_mgr_get_thread(-1), app);
    EXPECT_NE(t0, app);
    // With one thread, 1 is the first index past the end, and -2 shows that -1 alone of the two
    // negatives names the app thread.
    for (int outside : {1, 5, -2})
        EXPECT_EQ(spdk_io_mgr_get_thread(outside), nullptr) << outside;
    EXPECT_TRUE(spdk_cpuset_get_cpu(spdk_thread_get_cpumask(t0), 0));
    EXPECT_EQ(spdk_cpuset_count(spdk_thread_get_cpumask(t0)), 1u);

    spdk_io_mgr_clear();
    EXPECT_EQ(spdk_io_mgr_get_num_threads(), 0u);
    EXPECT_EQ(spdk_io_mgr_get_thread(0), nullptr) << "a cleared manager has no IO thread";
    // The exit message made the IO thread leave; the app thread is untouched.
    spdk_thread_poll(t0, 0, 0);
    EXPECT_TRUE(spdk_thread_is_exited(t0));
    EXPECT_FALSE(spdk_thread_is_exited(app));
}

TEST_F(IoThreads, ThreadsFollowTheCoreMaskInOrder)
{
    ASSERT_EQ(spdk_rt_test_set_core_mask("[2,5,7]"), 0);
    ASSERT_EQ(spdk_io_mgr_init(), 0);
    ASSERT_EQ(spdk_io_mgr_get_num_threads(), 3u);
    // The index counts set cores and is not a core number: thread 1 belongs to core 5.
    uint32_t cores[] = {2, 5, 7};
    for (int i = 0; i < 3; i++) {
        spdk_thread *t = spdk_io_mgr_get_thread(i);
        EXPECT_EQ(spdk_thread_get_name(t), "QorvKestThread" + std::to_string(i));
        EXPECT_TRUE(spdk_cpuset_get_cpu(spdk_thread_get_cpumask(t), cores[i]));
    }
}

TEST_F(IoThreads, FailureAtTheThirdThreadLeavesNothing)
{
    ASSERT_EQ(spdk_rt_test_set_core_mask("0xf"), 0);
    // The count starts at zero from this call, so creations 0 and 1 succeed and 2 fails; the app
    // thread from SetUp isn't counted.
    spdk_rt_test_fail_thread_create(2);
    EXPECT_EQ(spdk_io_mgr_init(), -1);
    EXPECT_EQ(spdk_io_mgr_get_num_threads(), 0u);
    // app thread + QorvKestThread0 + QorvKestThread1 were made; both IO threads were asked to exit.
    ASSERT_EQ(g_created.size(), 3u);
    for (size_t i = 1; i < 3; i++) {
        spdk_thread_poll(g_created[i], 0, 0);
        EXPECT_TRUE(spdk_thread_is_exited(g_created[i])) << i;
    }
}

TEST_F(IoThreads, ClearingAnEmptyManagerSendsNothing)
{
    spdk_io_mgr_clear();
    EXPECT_EQ(spdk_io_mgr_get_num_threads(), 0u);
    // A poll result of 0 means the thread found no work, so no message was queued to it.
    EXPECT_EQ(spdk_thread_poll(app, 0, 0), 0);
}

} // namespace

namespace {

// On real reactors: IO thread i runs on the i-th core of the mask.
TEST(IoThreadsOnReactors, EachThreadRunsOnItsCore)
{
    spdk_app_opts opts;
    spdk_app_opts_init(&opts, sizeof(opts));
    opts.name = "io_threads_test";
    // 0x5 is binary 101, cores 0 and 2, so index 1 can't be mistaken for core 1.
    opts.reactor_mask = "0x5";
    opts.print_level = SPDK_LOG_WARN;
    // The lambdas are passed as plain C callbacks and can't capture, so the results live in static
    // storage.
    static std::atomic<int> checked;
    static std::atomic<uint32_t> cores[2];
    checked = 0;
    int rc = spdk_app_start(
        &opts,
        [](void *) {
            ASSERT_EQ(spdk_io_mgr_init(), 0);
            ASSERT_EQ(spdk_io_mgr_get_num_threads(), 2u);
            for (int i = 0; i < 2; i++) {
                spdk_thread_send_msg(
                    spdk_io_mgr_get_thread(i),
                    [](void *arg) {
                        int idx = (int)(intptr_t)arg;
                        cores[idx] = spdk_env_get_current_core();
                        // fetch_add returns the old count, so just the second arrival gets 2. By
                        // then both cores are stored, and shutdown can move to the app thread.
                        if (checked.fetch_add(1) + 1 == 2) {
                            spdk_thread_send_msg(
                                spdk_io_mgr_get_thread(-1),
                                [](void *) {
                                    spdk_io_mgr_clear();
                                    spdk_app_stop(0);
                                },
                                nullptr);
                        }
                    },
                    (void *)(intptr_t)i);
            }
        },
        nullptr);
    // spdk_app_start returns only after the app has stopped, so the checks below read settled
    // values.
    spdk_app_fini();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(cores[0].load(), 0u);
    EXPECT_EQ(cores[1].load(), 2u);
    EXPECT_EQ(spdk_io_mgr_get_num_threads(), 0u);
}

} // namespace
