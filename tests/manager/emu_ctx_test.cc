// Emulation contexts of NVMe controllers on the simulated adapter, on manually stepped SPDK threads: names and
// poller modes, teardown order and its completions, the admin-poller cadence with a host, VF-count changes, and
// the service's stop sequence.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nvme/types.h>

#include "apps/qorv_kest_emu/qorv_kest_spdk.h"
#include "device/pci_mgr.h"
#include "foundation/config.h"
#include "foundation/io_threads.h"
#include "manager/spdk_emu_mgr.h"
#include "nvme/nvme_ctrl.h"
#include "platform/kest/host/nvme_host.h"
#include "platform/kest/lib/kestsim.h"
#include "platform/kest/tests/sim_env.h"
#include "spdk/env.h"
#include "spdk/thread.h"
#include "spdk_rt/test.h"

namespace {

// The SPDK threads made since the last start_threads, in order of creation. It is global because
// the thread library takes a plain function, which cannot capture the fixture.
std::vector<spdk_thread *> g_threads;

// Counts completions, so that a test can tell a missing one from a repeated one. The callback
// holds a pointer to the probe, which must live until the teardown it was given to has completed.
struct fini_probe {
    int calls = 0;
    static void cb(void *arg) { static_cast<fini_probe *>(arg)->calls++; }
};

// Runs the application and IO threads on the test's own OS thread. They advance when a test polls
// them, so a test can hold one back and see what waits for it. TearDown takes down contexts,
// managers, threads and simulator in that order.
class EmuCtx : public ::testing::Test {
protected:
    // mask: the cores the contexts see; io_threads: whether the IO-thread manager is up.
    void start(const char *mask, bool io_threads = true)
    {
        start_threads(mask);
        ASSERT_EQ(qorv_kest_pci_manager_init(), 0);
        if (io_threads) {
            ASSERT_EQ(spdk_io_mgr_init(), 0);
        }
    }

    // A fresh simulator directory and an application thread stepped by the test; threads made later are
    // collected and stepped too.
    void start_threads(const char *mask)
    {
        env = std::make_unique<kesttest::sim_env>();
        kestsim::set_strict(true);
        g_threads.clear();
        spdk_thread_lib_init(
            [](spdk_thread *t) {
                g_threads.push_back(t);
                return 0;
            },
            0);
        ASSERT_EQ(spdk_rt_test_set_core_mask(mask), 0);
        app = spdk_thread_create("app_thread", nullptr);
        spdk_set_thread(app);
    }

    void TearDown() override
    {
        // A test that has torn down by hand sets app to null, and the framework's own call then
        // does nothing.
        if (!app)
            return;
        {
            // The contexts are unlinked under the lock and destroyed after it is released. The
            // destroys complete from later messages, so the threads are polled until each context
            // has reported to f, which lives in this block.
            std::vector<spdk_emu_ctx *> left;
            pthread_mutex_lock(&spdk_emu_list_lock);
            while (spdk_emu_ctx *c = LIST_FIRST(&spdk_emu_list)) {
                spdk_emu_ctx_unlink(c);
                left.push_back(c);
            }
            pthread_mutex_unlock(&spdk_emu_list_lock);
            fini_probe f;
            for (spdk_emu_ctx *c : left)
                spdk_emu_ctx_destroy(c, fini_probe::cb, &f);
            poll_until([&] { return f.calls == static_cast<int>(left.size()); });
        }
        spdk_io_mgr_clear();
        qorv_kest_pci_manager_clear();
        for (int i = 0; i < 100; i++)
            poll_all();
        for (spdk_thread *t : g_threads) {
            if (!spdk_thread_is_exited(t)) {
                // spdk_thread_exit has to be called on the thread itself. The poll after it moves
                // the thread to the exited state, which spdk_thread_destroy requires.
                spdk_set_thread(t);
                spdk_thread_exit(t);
                spdk_thread_poll(t, 0, 0);
            }
            spdk_thread_destroy(t);
        }
        spdk_set_thread(nullptr);
        spdk_thread_lib_fini();
        spdk_rt_test_set_core_mask("0x1");
        // Holds configurations whose context could not be made; a context that was created owns
        // its own.
        for (kest_config *c : configs)
            kest_config_destroy(c);
        // Checked once everything else is released, so that misuse during the teardown counts too,
        // and before the simulator goes.
        EXPECT_EQ(kestsim::misuse().total(), 0u);
        env.reset();
    }

    void poll_thread(spdk_thread *t)
    {
        spdk_set_thread(t);
        // The zeros ask for the default message batch and for the current time to be read.
        // Switching back to app afterwards lets the test go on making calls as the application
        // thread.
        spdk_thread_poll(t, 0, 0);
        spdk_set_thread(app);
    }
    void poll_all()
    {
        for (spdk_thread *t : g_threads)
            if (!spdk_thread_is_exited(t))
                poll_thread(t);
    }
    template <typename F> bool poll_until(F &&done, int seconds = 60)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            poll_all();
        }
        return true;
    }

    kest_config *config(uint32_t pf, int32_t vf)
    {
        std::string path = env->dir + "/conf.json";
        FILE *f = fopen(path.c_str(), "w");
        fprintf(f, "{ \"ctrl\": { \"rdma_device\": \"kestsim0\", \"offload\": false },"
                   "  \"backends\": [ { \"type\": \"memdisk\", \"name\": \"md0\", \"size_mb\": 4, \"block_order\": 9,"
                   "                  \"paths\": [ { \"addr\": \"\" } ] } ] }");
        fclose(f);
        kest_config *c = kest_config_create(path.c_str());
        if (c) {
            kest_config_set_emu_manager(c, "kestsim0");
            kest_config_set_pci_func(c, pf);
            kest_config_set_pci_vfunc(c, vf);
        }
        return c;
    }

    // Creates and links an NVMe context the way the create method does; the configuration passes to it.
    spdk_emu_ctx *create(uint32_t pf, int32_t vf, kest_config **kept = nullptr)
    {
        kest_config *c = config(pf, vf);
        if (!c)
            return nullptr;
        spdk_emu_ctx_create_attr attr = {};
        attr.config = c;
        attr.type = SPDK_EMU_CTX_NVME;
        attr.emu_manager = "kestsim0";
        attr.pci = qorv_kest_get_kest_pci(kest_emu_type::nvme, "kestsim0", nullptr, static_cast<int>(pf), vf);
        pthread_mutex_lock(&spdk_emu_list_lock);
        spdk_emu_ctx *ctx = spdk_emu_ctx_create(&attr);
        if (ctx)
            LIST_INSERT_HEAD(&spdk_emu_list, ctx, link);
        pthread_mutex_unlock(&spdk_emu_list_lock);
        // After a failure the configuration still belongs to the caller: it goes out through kept,
        // or into configs for TearDown to free.
        if (!ctx) {
            if (kept)
                *kept = c;
            else
                configs.push_back(c);
        }
        return ctx;
    }

    // Unlinks and starts the teardown; the probe counts completions.
    void destroy(spdk_emu_ctx *ctx, fini_probe &f)
    {
        // Unlinking first hides the context from lookups while its teardown goes on. The
        // completion comes from a later poll, so f must still exist then.
        pthread_mutex_lock(&spdk_emu_list_lock);
        spdk_emu_ctx_unlink(ctx);
        spdk_emu_ctx_destroy(ctx, fini_probe::cb, &f);
        pthread_mutex_unlock(&spdk_emu_list_lock);
    }

    size_t listed()
    {
        size_t n = 0;
        spdk_emu_ctx *c;
        LIST_FOREACH(c, &spdk_emu_list, link)
            n++;
        return n;
    }

    std::unique_ptr<kesttest::sim_env> env;
    spdk_thread *app = nullptr;
    std::vector<kest_config *> configs;
};

TEST_F(EmuCtx, NamesAndPollerModes)
{
    // With vf -1 the name has no vf part: pf 1 gives NvmeEmu0pf1, and pf 1 with vf 3 gives
    // NvmeEmu0pf1vf3. Mask 0x1 has one core, which means a single IO poller and no IO threads
    // counted; 0xF has four cores and gives 4 IO threads.
    struct row {
        const char *mask;
        uint32_t pf;
        int32_t vf;
        const char *name;
        bool one_io_poller;
    };
    const row rows[] = {
        {"0x1", 0, -1, "NvmeEmu0pf0", true},
        {"0x1", 1, 3, "NvmeEmu0pf1vf3", true},
        {"0xF", 1, -1, "NvmeEmu0pf1", false},
        {"0xF", 0, 2, "NvmeEmu0pf0vf2", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        start(r.mask);
        spdk_emu_ctx *ctx = create(r.pf, r.vf);
        ASSERT_NE(ctx, nullptr);
        EXPECT_STREQ(ctx->name, r.name);
        EXPECT_EQ(ctx->type, SPDK_EMU_CTX_NVME);
        EXPECT_STREQ(ctx->ops->name, "NvmeEmu");
        EXPECT_EQ(ctx->io_poller != nullptr, r.one_io_poller);
        EXPECT_EQ(ctx->num_io_threads, r.one_io_poller ? 0u : 4u);
        EXPECT_EQ(ctx->admin_poller_active, 0);
        // The checks under the lock are EXPECT, since an ASSERT would return with the lock held
        // and the teardown would then block on it.
        pthread_mutex_lock(&spdk_emu_list_lock);
        EXPECT_EQ(spdk_emu_ctx_find_by_emu_name(r.name), ctx);
        EXPECT_EQ(spdk_emu_ctx_find_by_pci_bdf("kestsim0", ctx->pci->bdf), ctx);
        EXPECT_EQ(spdk_emu_ctx_find_by_pci_id("kestsim0", static_cast<int>(r.pf), r.vf, SPDK_EMU_CTX_NVME), ctx);
        EXPECT_EQ(spdk_emu_ctx_find_by_pci_id("kestsim0", static_cast<int>(r.pf), r.vf, SPDK_EMU_CTX_VIRTIO_BLK),
                  nullptr);
        EXPECT_EQ(spdk_emu_ctx_find_by_pci_id("kestsim0", static_cast<int>(r.pf), r.vf, 7), nullptr);
        EXPECT_EQ(spdk_emu_ctx_find(nullptr, -1, r.name), ctx);
        pthread_mutex_unlock(&spdk_emu_list_lock);
        // Each row needs its own core mask, so the environment is taken down here and built again
        // by start. Clearing app and configs keeps the framework's TearDown from releasing them a
        // second time.
        TearDown();
        app = nullptr;
        configs.clear();
    }
}

TEST_F(EmuCtx, TeardownWaitsForEveryIoThreadAndCompletesFromALaterMessage)
{
    start("0xF");
    spdk_emu_ctx *ctx = create(0, -1);
    ASSERT_NE(ctx, nullptr);
    for (int i = 0; i < 5; i++)
        poll_all(); // the IO pollers get registered
    std::string name = ctx->name;
    fini_probe f;
    testing::internal::CaptureStderr();
    destroy(ctx, f);
    EXPECT_EQ(f.calls, 0) << "never from inside the destroy";
    // Every IO thread but the last has let go of its poller: the controller is still there.
    ASSERT_EQ(spdk_io_mgr_get_num_threads(), 4u);
    // IO thread 3 is not polled, so its part of the teardown stays pending. The context's thread
    // count goes from 4 to 1, and it can still be read because the context is alive.
    for (int round = 0; round < 20; round++) {
        poll_thread(app);
        for (int i = 0; i < 3; i++)
            poll_thread(spdk_io_mgr_get_thread(i));
    }
    EXPECT_EQ(f.calls, 0);
    EXPECT_EQ(ctx->num_io_threads, 1u);
    // The last IO thread lets go, then the application thread handles the outcome: one poll of
    // each is enough to complete.
    poll_thread(spdk_io_mgr_get_thread(3));
    poll_thread(app);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.calls, 1);
    EXPECT_NE(log.find("Controller " + name + " was destroyed"), std::string::npos) << log;
}

TEST_F(EmuCtx, SuspendedControllerStillCompletesLaterAndFailedCreationKeepsTheConfiguration)
{
    // Several cores but no IO threads: the context cannot be made, and the configuration stays the caller's.
    start("0x3", false);
    kest_config *kept = nullptr;
    EXPECT_EQ(create(0, -1, &kept), nullptr);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kest_config_get_offload(kept), false) << "still readable";
    // Freed here, because create hands a kept configuration over instead of listing it for
    // TearDown.
    kest_config_destroy(kept);
    ASSERT_EQ(spdk_io_mgr_init(), 0);

    spdk_emu_ctx *ctx = create(0, -1);
    ASSERT_NE(ctx, nullptr);
    fini_probe f;
    // A controller that never ran is suspended already: the pollers go at once, the completion later.
    destroy(ctx, f);
    EXPECT_EQ(f.calls, 0);
    EXPECT_TRUE(poll_until([&] { return f.calls == 1; }));
    EXPECT_EQ(listed(), 0u);
}

TEST_F(EmuCtx, AdminPollerRunsFullRateForOneSecondAfterAdminWork)
{
    start("0x1");
    spdk_emu_ctx *ctx = create(0, -1);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->admin_poller_active, 0) << "paused until the first admin command";
    int err = 0;
    auto fn = kesthost::function::open("kestsim0/pf0", kesthost::kind::nvme, &err);
    ASSERT_NE(fn, nullptr) << err;
    kesthost::nvme_host host(*fn);
    // enable blocks until the controller answers, and the controller is polled on this thread, so
    // the host needs a thread of its own. 1 marks a call that has not returned yet; 0 is success.
    std::atomic<int> enabled{1};
    std::thread t([&] { enabled = host.enable(); });
    ASSERT_TRUE(poll_until([&] { return enabled.load() != 1; }));
    t.join();
    ASSERT_EQ(enabled.load(), 0);

    kesthost::host_buf page;
    ASSERT_EQ(fn->alloc(4096, 4096, page), 0);
    // Sends one Identify command and polls the application thread and the host's queue in turn
    // until it is done. A negative limit waits without end; otherwise the result says whether the
    // command finished within that many rounds.
    auto identify = [&](int max_iterations) {
        kesthost::nvme_sqe cmd = {};
        cmd.opc = nvme_admin_identify;
        cmd.cdw10 = NVME_IDENTIFY_CNS_CTRL;
        std::vector<kesthost::host_buf> extra;
        EXPECT_EQ(host.map_data(cmd, page, 4096, {}, extra), 0);
        bool done = false;
        EXPECT_EQ(host.submit(0, cmd, [&](const kesthost::nvme_cqe &) { done = true; }, extra), 0);
        int i = 0;
        for (; !done && (max_iterations < 0 || i < max_iterations); i++) {
            poll_thread(app);
            host.poll(0);
        }
        return done;
    };
    // The first command is found by the 100 ms poller; from then on the admin poller runs.
    ASSERT_TRUE(identify(-1));
    uint64_t hz = spdk_get_ticks_hz();
    uint64_t seen = spdk_get_ticks();
    EXPECT_EQ(ctx->admin_poller_active, 1);
    // The deadline is one second after the admin work was noticed. That moment lies before seen,
    // so the deadline is at most seen + hz. The lower bound says that it has not passed yet, with
    // 10 ms (hz / 100) of slack.
    EXPECT_GT(ctx->admin_deadline + hz / 100, seen);
    EXPECT_LE(ctx->admin_deadline, seen + hz);
    // While active, a command completes within a few reactor iterations.
    for (int i = 0; i < 5; i++)
        EXPECT_TRUE(identify(2000)) << i;
    uint64_t last = spdk_get_ticks();
    // A second without admin work pauses it again, and not before.
    ASSERT_TRUE(poll_until([&] { return ctx->admin_poller_active == 0; }));
    // last is read a little after the poller saw the last command, so the measured time may fall
    // short of a second; 10 ms are allowed for that.
    EXPECT_GE(spdk_get_ticks() - last + hz / 100, hz);
    EXPECT_TRUE(identify(-1)) << "the 100 ms poller still serves admin commands";
    EXPECT_EQ(ctx->admin_poller_active, 1);

    std::atomic<bool> down{false};
    std::thread d([&] {
        host.disable();
        down = true;
    });
    ASSERT_TRUE(poll_until([&] { return down.load(); }));
    d.join();
}

TEST_F(EmuCtx, VfCountChangeDeletesVfContextsAndRescansOnce)
{
    start("0x1");
    spdk_emu_ctx *pf = create(0, -1);
    ASSERT_NE(pf, nullptr);
    ASSERT_EQ(pf->num_vfs, 4u);
    ASSERT_NE(create(0, 2), nullptr);
    ASSERT_NE(create(0, 3), nullptr);
    ASSERT_NE(create(1, 0), nullptr) << "another PF's VF stays";
    int err = 0;
    auto fn = kesthost::function::open("kestsim0/pf0", kesthost::kind::nvme, &err);
    ASSERT_NE(fn, nullptr);
    testing::internal::CaptureStderr();
    ASSERT_EQ(fn->set_num_vfs(2), 0);
    ASSERT_TRUE(poll_until([&] { return pf->vf_change_busy == 1; }));
    EXPECT_EQ(listed(), 2u) << "both VF contexts of the PF are unlinked at once";
    // A change reported while the deletions run is taken into the same rescan.
    spdk_emu_vf_change_event_begin(pf, 0, 1);
    // The new count is noted while the change is busy and applied later: num_vfs ends at 1, not at
    // the 2 the host asked for first.
    EXPECT_EQ(pf->num_vfs_requested, 1u);
    ASSERT_TRUE(poll_until([&] { return pf->vf_change_busy == 0 && pf->num_vfs == 1; }));
    // A second rescan, if one were queued, would run in these rounds and be counted below.
    for (int i = 0; i < 20; i++)
        poll_all();
    std::string log = testing::internal::GetCapturedStderr();
    size_t rescans = 0;
    for (size_t at = log.find("Rescanning VFs for PF"); at != std::string::npos;
         at = log.find("Rescanning VFs for PF", at + 1))
        rescans++;
    EXPECT_EQ(rescans, 1u) << log;
    EXPECT_EQ(pf->pci->num_vfs, 1u);
    EXPECT_EQ(listed(), 2u);
}

TEST_F(EmuCtx, PfTeardownWaitsForItsVfChange)
{
    start("0x1");
    spdk_emu_ctx *pf = create(0, -1);
    ASSERT_NE(pf, nullptr);
    ASSERT_NE(create(0, 1), nullptr);
    // Reports the new count of 0 directly, without a host. The PF is busy from this call on, while
    // the context of VF 1 is being deleted.
    spdk_emu_vf_change_event_begin(pf, 0, 0);
    ASSERT_EQ(pf->vf_change_busy, 1);
    fini_probe f;
    destroy(pf, f);
    EXPECT_EQ(f.calls, 0);
    // The VF's completion decrements the PF's count on a live record; only then does the PF go.
    ASSERT_TRUE(poll_until([&] { return f.calls == 1; }));
    EXPECT_EQ(listed(), 0u);
}

TEST_F(EmuCtx, HotUnplugCallbacksWithoutRequestOrAfterTeardownBegan)
{
    start("0x1");
    // A context in teardown: late begin and time-out callbacks find it unlinked and touch nothing.
    spdk_emu_ctx *gone = create(1, -1);
    ASSERT_NE(gone, nullptr);
    fini_probe f;
    destroy(gone, f);
    // Nothing has been polled since the destroy, so the teardown is still under way when the two
    // callbacks arrive.
    spdk_emu_hotunplug_device_begin(gone);
    spdk_emu_hotunplug_timeout(gone);
    ASSERT_TRUE(poll_until([&] { return f.calls == 1; }));
    for (int i = 0; i < 10; i++)
        poll_all();
    EXPECT_EQ(f.calls, 1);

    // No detach request: a time-out only logs, and the host's own unplug destroys the controller with no
    // reply to make.
    spdk_emu_ctx *ctx = create(0, -1);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(ctx->hotunplug_ctx, nullptr);
    spdk_emu_hotunplug_timeout(ctx);
    for (int i = 0; i < 10; i++)
        poll_all();
    EXPECT_EQ(listed(), 1u);
    testing::internal::CaptureStderr();
    spdk_emu_hotunplug_device_begin(ctx);
    // The list is empty as soon as the context is unlinked, so more rounds follow to let the
    // teardown end and write its log line.
    EXPECT_TRUE(poll_until([&] { return listed() == 0; }));
    for (int i = 0; i < 10; i++)
        poll_all();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Controller NvmeEmu0pf0 was destroyed"), std::string::npos) << log;
}

TEST_F(EmuCtx, ServiceStopClearsModulesAfterTheLastController)
{
    start_threads("0x3");
    setenv("MEM_POOL_SIZE", "16777216", 1);
    ASSERT_EQ(qorv_kest_spdk_start(), 0);
    unsetenv("MEM_POOL_SIZE");
    ASSERT_NE(spdk_emu_get_memp(), nullptr);
    ASSERT_EQ(spdk_io_mgr_get_num_threads(), 2u);
    const int n = 3;
    ASSERT_NE(create(0, -1), nullptr);
    ASSERT_NE(create(1, -1), nullptr);
    ASSERT_NE(create(1, 2), nullptr);
    for (int i = 0; i < 5; i++)
        poll_all();
    // A lambda passed as a plain function cannot capture, so the counter is static. It is reset
    // because a static keeps its value when the test is repeated.
    static std::atomic<int> done_calls;
    done_calls = 0;
    testing::internal::CaptureStderr();
    // This callback adds 1 and that of the second stop 100, so the sum tells which ran: 1 is the
    // first alone, 101 both.
    qorv_kest_spdk_stop([] { done_calls++; });
    // A second stop request during the stop is absorbed with a notice: the clears still run once.
    qorv_kest_spdk_stop([] { done_calls += 100; });
    // The IO threads have not answered yet: nothing is cleared.
    for (int i = 0; i < 10; i++)
        poll_thread(app);
    // The application thread alone was polled, so the IO threads have not let go of the
    // controllers, and their manager and the memory pool must still be there.
    EXPECT_EQ(done_calls.load(), 0);
    EXPECT_EQ(spdk_io_mgr_get_num_threads(), 2u);
    EXPECT_NE(spdk_emu_get_memp(), nullptr);
    ASSERT_TRUE(poll_until([&] { return done_calls.load() == 1; }));
    std::string log = testing::internal::GetCapturedStderr();
    size_t destroyed = 0;
    for (size_t at = log.find("was destroyed"); at != std::string::npos; at = log.find("was destroyed", at + 1))
        destroyed++;
    EXPECT_EQ(destroyed, static_cast<size_t>(n));
    EXPECT_NE(log.find("Stop already in progress"), std::string::npos);
    EXPECT_EQ(spdk_io_mgr_get_num_threads(), 0u);
    EXPECT_EQ(spdk_emu_get_memp(), nullptr);
    for (int i = 0; i < 20; i++)
        poll_all();
    EXPECT_EQ(done_calls.load(), 1);
    // The modules are gone: the teardown below has nothing left to clear.
    qorv_kest_pci_manager_init();
}

TEST_F(EmuCtx, StopAlsoWaitsForDeletionsUnderWayAndContextsLinkedMeanwhile)
{
    start_threads("0x3");
    ASSERT_EQ(qorv_kest_spdk_start(), 0);
    ASSERT_NE(create(0, -1), nullptr);
    spdk_emu_ctx *deleted = create(1, -1);
    ASSERT_NE(deleted, nullptr);
    for (int i = 0; i < 5; i++)
        poll_all();
    static std::atomic<int> done_calls;
    done_calls = 0;
    testing::internal::CaptureStderr();
    // A deletion whose IO threads have not answered yet: unlinked, still alive.
    fini_probe f;
    destroy(deleted, f);
    // The deleted context is no longer in the list, so a walk over the list would miss it; the
    // stop must wait for that deletion as well.
    qorv_kest_spdk_stop([] { done_calls++; });
    // A create method links one more while the stop runs.
    ASSERT_NE(create(1, 2), nullptr);
    ASSERT_TRUE(poll_until([&] { return done_calls.load() == 1; }));
    EXPECT_EQ(listed(), 0u) << "the modules were cleared under a linked context";
    EXPECT_EQ(f.calls, 1) << "the deletion finished before the modules were cleared";
    std::string log = testing::internal::GetCapturedStderr();
    size_t destroyed = 0;
    for (size_t at = log.find("was destroyed"); at != std::string::npos; at = log.find("was destroyed", at + 1))
        destroyed++;
    // The three are PF 0, the deleted PF 1 and VF 2 of PF 1, which was linked after the stop
    // began.
    EXPECT_EQ(destroyed, 3u) << log;
    EXPECT_EQ(spdk_io_mgr_get_num_threads(), 0u);
    qorv_kest_pci_manager_init();
}

} // namespace
