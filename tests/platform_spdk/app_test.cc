// The application framework on real reactors: start-up order, stop codes, signals, cross-thread messages,
// argument parsing, and the EAL it brings up.
#include <gtest/gtest.h>
#include <rte_eal.h>
#include <rte_errno.h>
#include <rte_hash.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "spdk/env.h"
#include "spdk/event.h"
#include "spdk/log.h"
#include "spdk/thread.h"
#include "spdk_internal/app_hooks.h"

// Runs the application framework on real reactors and checks what a caller can see of it: return
// codes, recorded hook calls and counters. Most of the tests build options with make_opts, block
// in spdk_app_start until something calls spdk_app_stop, then call spdk_app_fini before checking
// results. The hook functions stand in for an RPC server and a config loader, appending to one
// shared list and returning codes that a test picks through globals. Callbacks are plain function
// pointers, so their state lives in statics and globals that are reset before each run. The
// remaining tests cover argument parsing, the EAL and the log line format.
SPDK_LOG_REGISTER_COMPONENT(app_test_flag)

// Strong hooks: this test links no RPC server, so it records what the framework asks of one.
namespace {
// Calls in the order they were made; a test compares the whole list, so one extra, absent or
// swapped call fails it.
std::vector<std::string> g_hooks;
std::mutex g_hooks_lock;
// Result of the next RPC start hook; zero lets start-up go on.
int g_rpc_start_rc = 0;
// Result handed to the config loader's completion, not returned by the hook itself.
int g_config_rc = 0;

void hook(const std::string &s)
{
    std::lock_guard<std::mutex> g(g_hooks_lock);
    g_hooks.push_back(s);
}
} // namespace

extern "C" {
// Records the address before returning the chosen code, so a failing start still appears in the
// list.
int spdk_app_hook_rpc_start(const char *addr)
{
    hook(std::string("rpc_start ") + addr);
    return g_rpc_start_rc;
}
void spdk_app_hook_rpc_set_state(uint32_t state) { hook("state " + std::to_string(state)); }
void spdk_app_hook_rpc_stop(void) { hook("rpc_stop"); }
void spdk_app_hook_load_json_config(const char *path, bool ignore, void (*done)(int, void *), void *arg)
{
    hook(std::string("config ") + path + (ignore ? " ignore" : ""));
    // Completes later, as a real loader would.
    struct ctx {
        void (*done)(int, void *);
        void *arg;
    };
    static ctx c;
    // The lambda below captures nothing and reads this static instead, which leaves room for one
    // pending load at a time.
    c = {done, arg};
    // The message goes to the calling thread itself, so done runs on a later poll and not inside
    // this hook. The framework has to cope with a load that is still open when the hook returns.
    spdk_thread_send_msg(spdk_get_thread(), [](void *) { c.done(g_config_rc, c.arg); }, nullptr);
}
void spdk_app_hook_subsystems_fini(void (*done)(void *), void *arg)
{
    // Unlike the config hook, this one completes inside the call.
    hook("fini");
    done(arg);
}
}

namespace {

// Defaults come first and the test's own values go over them. Only the pointer to mask is stored,
// so the string must outlive the options; the callers pass literals.
spdk_app_opts make_opts(const char *mask = "0x1")
{
    spdk_app_opts opts;
    spdk_app_opts_init(&opts, sizeof(opts));
    opts.name = "app_test";
    opts.reactor_mask = mask;
    opts.rpc_addr = "/tmp/app_test.sock";
    opts.print_level = SPDK_LOG_WARN;
    return opts;
}

TEST(App, OptsInitFillsOnlyWhatFits)
{
    spdk_app_opts opts;
    memset(&opts, 0xaa, sizeof(opts));
    // The size passed in ends just before reactor_mask. Fields below that offset, such as
    // rpc_addr, get defaults, while reactor_mask keeps its 0xaa fill, which proves nothing was
    // written past the caller's size.
    spdk_app_opts_init(&opts, offsetof(spdk_app_opts, reactor_mask));
    EXPECT_EQ(opts.opts_size, offsetof(spdk_app_opts, reactor_mask));
    EXPECT_STREQ(opts.rpc_addr, SPDK_DEFAULT_RPC_ADDR);
    EXPECT_EQ(opts.reactor_mask, (const char *)0xaaaaaaaaaaaaaaaaull);

    // With the full size the same field now gets its default.
    spdk_app_opts_init(&opts, sizeof(opts));
    EXPECT_EQ(opts.opts_size, sizeof(opts));
    EXPECT_STREQ(opts.reactor_mask, "0x1");
    EXPECT_EQ(opts.shm_id, -1);
    EXPECT_EQ(opts.main_core, -1);
    EXPECT_EQ(opts.print_level, SPDK_LOG_INFO);
    EXPECT_TRUE(opts.enable_coredump);
    EXPECT_EQ(opts.json_config_file, nullptr);
}

// Each bad input gives 1 from the call itself: no options, no start callback, a zero opts_size,
// and a mask that is not valid hex.
TEST(App, StartRefusesBadArguments)
{
    spdk_app_opts opts = make_opts();
    EXPECT_EQ(spdk_app_start(nullptr, [](void *) {}, nullptr), 1);
    EXPECT_EQ(spdk_app_start(&opts, nullptr, nullptr), 1);
    opts.opts_size = 0;
    EXPECT_EQ(spdk_app_start(&opts, [](void *) {}, nullptr), 1);
    // Rebuilt so that the zero size above cannot be the cause of this refusal.
    opts = make_opts("0xz");
    EXPECT_EQ(spdk_app_start(&opts, [](void *) {}, nullptr), 1);
}

TEST(App, StartOrderStopCodeAndHooks)
{
    // One run: the config path (null for none), the codes the two hooks report, the code given to
    // spdk_app_stop, and the expected result and hook list.
    struct row {
        const char *config;
        int rpc_rc;
        int config_rc;
        int stop_rc;
        int expect_rc;
        std::vector<std::string> expect;
    };
    // A failure cuts the list short but still ends in rpc_stop and fini. With config_rc -22,
    // "state 2" and "start" are absent and -22 is returned, although stop_rc is 0. With rpc_rc -98
    // not even "state 1" is reached.
    std::vector<row> rows = {
        {nullptr, 0, 0, -1, -1, {"rpc_start /tmp/app_test.sock", "state 1", "state 2", "start", "rpc_stop", "fini"}},
        {"/tmp/x.json", 0, 0, 0, 0,
         {"rpc_start /tmp/app_test.sock", "state 1", "config /tmp/x.json", "state 2", "start", "rpc_stop", "fini"}},
        {"/tmp/x.json", 0, -22, 0, -22,
         {"rpc_start /tmp/app_test.sock", "state 1", "config /tmp/x.json", "rpc_stop", "fini"}},
        {nullptr, -98, 0, 0, -98, {"rpc_start /tmp/app_test.sock", "rpc_stop", "fini"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.expect_rc);
        g_hooks.clear();
        g_rpc_start_rc = r.rpc_rc;
        g_config_rc = r.config_rc;
        spdk_app_opts opts = make_opts("0x3");
        opts.json_config_file = r.config;
        static int stop_rc;
        // Assigned apart from the declaration, because a static's initializer would run for the
        // first row only.
        stop_rc = r.stop_rc;
        int rc = spdk_app_start(
            &opts,
            [](void *) {
                hook("start");
                EXPECT_NE(spdk_get_thread(), nullptr);
                EXPECT_STREQ(spdk_thread_get_name(spdk_get_thread()), "app_thread");
                spdk_app_stop(stop_rc);
                // In the first row the codes are -1 and then 0, and the expected result is -1.
                spdk_app_stop(0); // second stop: a notice, the first code stays
            },
            nullptr);
        spdk_app_fini();
        EXPECT_EQ(rc, r.expect_rc);
        EXPECT_EQ(g_hooks, r.expect);
    }
    // Later tests go through the same hooks and need them to succeed.
    g_rpc_start_rc = 0;
    g_config_rc = 0;
}

TEST(App, ThreadLandsOnReactorOfItsMask)
{
    spdk_app_opts opts = make_opts("0x7");
    // Starts at a value that is no core of this run, so a message that never ran fails the last
    // check.
    static std::atomic<uint32_t> core{UINT32_MAX};
    static spdk_thread *t;
    int rc = spdk_app_start(
        &opts,
        [](void *) {
            EXPECT_EQ(spdk_env_get_core_count(), 3u);
            spdk_cpuset mask;
            spdk_cpuset_zero(&mask);
            // Cores 0 to 2 are running but the mask leaves out core 0, so a placement that ignored
            // the mask could be noticed.
            spdk_cpuset_set_cpu(&mask, 1, true);
            spdk_cpuset_set_cpu(&mask, 2, true);
            t = spdk_thread_create("placed", &mask);
            ASSERT_NE(t, nullptr);
            spdk_thread_send_msg(
                t,
                [](void *) {
                    // Read on the new thread itself, as the current core is that of the reactor
                    // now polling it.
                    core = spdk_env_get_current_core();
                    spdk_thread_exit(spdk_get_thread());
                    spdk_app_stop(0);
                },
                nullptr);
        },
        nullptr);
    spdk_app_fini();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(core == 1 || core == 2) << core;
}

// Every thread sends numbered messages to every other; each (sender, target) pair must arrive in order.
constexpr int kThreads = 4;
// With 4 threads there are 4 * 3 = 12 ordered pairs, so 240000 messages in all.
constexpr int kPerPair = 20000;

// Shared state of the mesh test. The plain arrays need no lock because each element is used by one
// thread while messages flow; the totals, which all the threads update, are atomic.
struct mesh {
    spdk_thread *threads[kThreads];
    int next_expected[kThreads][kThreads]; // [target][sender], touched only on the target
    // Next sequence number of each sender, used only by that sender's poller.
    int sent[kThreads];
    spdk_poller *poller[kThreads];
    std::atomic<int> received{0};
    std::atomic<int> errors{0};
    std::atomic<int> started{0};
};
mesh g_mesh;

struct mesh_msg {
    int from, to, seq;
};

// Finds the caller by comparing thread pointers, so it works only once the threads array is
// filled. Gives -1 on a thread outside the mesh, such as the app thread.
int self_index()
{
    for (int i = 0; i < kThreads; i++) {
        if (g_mesh.threads[i] == spdk_get_thread())
            return i;
    }
    return -1;
}

// Runs on the target thread and owns the message, which mesh_send allocated.
void mesh_receive(void *arg)
{
    auto *m = static_cast<mesh_msg *>(arg);
    // Two checks in one: the message ran on the thread it was sent to, and it is the next one from
    // that sender.
    if (self_index() != m->to || g_mesh.next_expected[m->to][m->from] != m->seq)
        g_mesh.errors++;
    // Continues from the number that came, not the one expected, so a single gap counts once. If 5
    // was expected and 7 came, that is one error and 8 is next.
    g_mesh.next_expected[m->to][m->from] = m->seq + 1;
    delete m;
    // fetch_add gives the old value, so just one receiver sees the sum reach 240000 and stops the
    // application.
    if (g_mesh.received.fetch_add(1) + 1 == kThreads * (kThreads - 1) * kPerPair)
        spdk_app_stop(0);
}

// Poller body that sends at most 16 numbers per call, each to the three other threads, then
// returns so its thread can also handle incoming messages. 20000 / 16 = 1250 calls finish a
// sender.
int mesh_send(void *)
{
    int me = self_index();
    for (int burst = 0; burst < 16 && g_mesh.sent[me] < kPerPair; burst++) {
        // One number serves all three targets, so every pair sees 0, 1, 2 and so on without holes.
        int seq = g_mesh.sent[me]++;
        for (int to = 0; to < kThreads; to++) {
            if (to != me)
                spdk_thread_send_msg(g_mesh.threads[to], mesh_receive, new mesh_msg{me, to, seq});
        }
    }
    // Reached in the call that sends the last number; the poller then removes itself, on the
    // thread that registered it.
    if (g_mesh.sent[me] == kPerPair)
        spdk_poller_unregister(&g_mesh.poller[me]);
    return SPDK_POLLER_BUSY;
}

TEST(App, CrossThreadMessagesKeepPerPairOrder)
{
    g_mesh.received = 0;
    g_mesh.errors = 0;
    memset(g_mesh.next_expected, 0, sizeof(g_mesh.next_expected));
    memset(g_mesh.sent, 0, sizeof(g_mesh.sent));
    spdk_app_opts opts = make_opts("0xf");
    int rc = spdk_app_start(
        &opts,
        [](void *) {
            // All threads must exist before any poller starts, since mesh_send and self_index read
            // the whole array. That is why creation and start are two loops.
            for (int i = 0; i < kThreads; i++) {
                spdk_cpuset mask;
                spdk_cpuset_zero(&mask);
                // A single-core mask pins thread i to core i, so every message crosses reactors.
                spdk_cpuset_set_cpu(&mask, (uint32_t)i, true);
                g_mesh.threads[i] = spdk_thread_create(("mesh" + std::to_string(i)).c_str(), &mask);
            }
            for (int i = 0; i < kThreads; i++) {
                spdk_thread_send_msg(
                    g_mesh.threads[i],
                    [](void *) {
                        int me = self_index();
                        // A poller belongs to the thread that registers it, hence the message to
                        // each thread. Period 0 runs it on every poll.
                        g_mesh.poller[me] = spdk_poller_register(mesh_send, nullptr, 0);
                    },
                    nullptr);
            }
        },
        nullptr);
    spdk_app_fini();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(g_mesh.errors.load(), 0);
    EXPECT_EQ(g_mesh.received.load(), kThreads * (kThreads - 1) * kPerPair);
}

// The two threads of the ping-pong test and the number of times the message has reached a.
struct pingpong {
    spdk_thread *a, *b;
    std::atomic<int> rounds{0};
};
pingpong g_pp;
constexpr int kRounds = 200000;

// Passes a single message back and forth. With only one in flight, each side has nothing to do
// until the other sends, so one lost wake-up would halt the exchange.
void pp_hit(void *arg)
{
    bool at_a = spdk_get_thread() == g_pp.a;
    // Only hits at a count, as the test on at_a comes first. The first hit makes rounds 1; the
    // 200000th stops the application without sending, so b has been hit 199999 times.
    if (at_a && g_pp.rounds.fetch_add(1) + 1 == kRounds) {
        spdk_app_stop(0);
        return;
    }
    spdk_thread_send_msg(at_a ? g_pp.b : g_pp.a, pp_hit, nullptr);
}

TEST(App, PingPongAcrossReactorsNeverStalls)
{
    g_pp.rounds = 0;
    spdk_app_opts opts = make_opts("0x3");
    int rc = spdk_app_start(
        &opts,
        [](void *) {
            spdk_cpuset m0, m1;
            spdk_cpuset_zero(&m0);
            spdk_cpuset_zero(&m1);
            spdk_cpuset_set_cpu(&m0, 0, true);
            spdk_cpuset_set_cpu(&m1, 1, true);
            // Both pointers are set before the first message, because pp_hit reads them on either
            // core.
            g_pp.a = spdk_thread_create("ping", &m0);
            g_pp.b = spdk_thread_create("pong", &m1);
            spdk_thread_send_msg(g_pp.a, pp_hit, nullptr);
        },
        nullptr);
    spdk_app_fini();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(g_pp.rounds.load(), kRounds);
}

std::atomic<int> g_critical_runs{0};
// Counts runs whose context was not null; the handler passes none, so it must stay 0.
std::atomic<int> g_critical_bad_ctx{0};
// Null means that the signal handler sends nothing.
std::atomic<spdk_thread *> g_critical_target{nullptr};
std::atomic<int> g_critical_sent{0};

// Runs in signal context, so it keeps to atomics and the critical-message call. Only accepted
// sends are counted, which lets the test compare sent with run even when some attempts are turned
// down.
void on_usr2(int)
{
    if (spdk_thread *t = g_critical_target.load()) {
        if (spdk_thread_send_critical_msg(t, [](void *ctx) {
                if (ctx)
                    g_critical_bad_ctx++;
                g_critical_runs++;
            }) == 0)
            g_critical_sent++;
    }
}

TEST(App, CriticalMessageFromSignalHandler)
{
    struct sigaction sa = {};
    sa.sa_handler = on_usr2;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR2, &sa, nullptr);
    g_critical_runs = 0;
    g_critical_sent = 0;
    // Static so that the captureless lambdas below can read it; it names the thread that calls
    // spdk_app_start, which the signals are aimed at.
    static pthread_t main_pthread;
    main_pthread = pthread_self();
    spdk_app_opts opts = make_opts("0x3");
    int rc = spdk_app_start(
        &opts,
        [](void *) {
            g_critical_target = spdk_get_thread();
            // A plain pthread fires signals at the busy app reactor, then stops the application.
            std::thread([] {
                for (int i = 0; i < 200; i++) {
                    pthread_kill(main_pthread, SIGUSR2);
                    usleep(200);
                }
                // Waits until every accepted message has run, since the final check needs both
                // counts equal.
                while (g_critical_runs.load() < g_critical_sent.load())
                    usleep(1000);
                // Cleared before the stop, so that a later SIGUSR2 finds no thread to send to.
                g_critical_target = nullptr;
                // No shutdown_cb is set here, so this takes the framework's own way of stopping on
                // a signal, expected to give 0.
                kill(getpid(), SIGTERM);
            }).detach();
        },
        nullptr);
    spdk_app_fini();
    signal(SIGUSR2, SIG_DFL);
    EXPECT_EQ(rc, 0);
    // Signals of one kind that are pending together merge into one, so the count may be well below
    // 200 and only has to be above zero.
    EXPECT_GT(g_critical_runs.load(), 0);
    EXPECT_EQ(g_critical_runs.load(), g_critical_sent.load());
    EXPECT_EQ(g_critical_bad_ctx.load(), 0);
}

TEST(App, SignalBurstShutsDownOnce)
{
    static std::atomic<int> shutdowns;
    shutdowns = 0;
    spdk_app_opts opts = make_opts("0x1");
    // With a callback set, stopping is up to the callback, so it calls spdk_app_stop itself.
    opts.shutdown_cb = [] {
        shutdowns++;
        spdk_app_stop(0);
    };
    int rc = spdk_app_start(
        &opts,
        [](void *) {
            // Sends SIGTERM for i = 0, 2, 4 and SIGINT for 1 and 3. Five requests of two kinds
            // must still give one callback.
            for (int i = 0; i < 5; i++)
                kill(getpid(), i % 2 ? SIGINT : SIGTERM);
        },
        nullptr);
    spdk_app_fini();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(shutdowns.load(), 1);
}

// A plain pthread's message may be the one that ends the application: the app thread and its reactor are freed
// while the sender may still be waking them.
TEST(App, MessageFromAPlainPthreadMayEndTheApplication)
{
    static std::atomic<spdk_thread *> app_thread;
    for (int round = 0; round < 30; round++) {
        // Reset before the sender starts, or it would pick up the pointer of the round before.
        app_thread = nullptr;
        // Started first because spdk_app_start blocks. It spins until the start callback publishes
        // the app thread, and its message is the only thing that ends the run.
        std::thread sender([] {
            while (app_thread.load() == nullptr)
                sched_yield();
            EXPECT_EQ(spdk_thread_send_msg(app_thread.load(), [](void *) { spdk_app_stop(0); }, nullptr), 0);
        });
        spdk_app_opts opts = make_opts("0x1");
        int rc = spdk_app_start(&opts, [](void *) { app_thread = spdk_get_thread(); }, nullptr);
        spdk_app_fini();
        // Joined only after spdk_app_fini, so teardown can overlap the tail of the send.
        sender.join();
        EXPECT_EQ(rc, 0);
    }
}

// A shutdown request may come from any thread (a signal lands on one), also while the application frees
// its threads and reactors after an earlier request stopped it.
TEST(App, ShutdownRequestsFromAnotherThreadDuringTeardown)
{
    static std::atomic<bool> armed{false};
    static std::atomic<bool> busy{false};
    static std::atomic<bool> quit{false};
    static std::atomic<int> shutdowns;
    armed = false;
    quit = false;
    std::thread caller([] {
        while (!quit.load()) {
            // Set before armed is read. Once the main thread has cleared armed and then sees busy
            // false, any later pass reads armed as false, so no request from this round can still
            // be under way.
            busy.store(true);
            if (armed.load())
                spdk_app_start_shutdown();
            busy.store(false);
        }
    });
    for (int round = 0; round < 30; round++) {
        shutdowns = 0;
        spdk_app_opts opts = make_opts("0x3");
        opts.shutdown_cb = [] {
            shutdowns++;
            spdk_app_stop(0);
        };
        // Requests begin once the application has started and go on through spdk_app_fini, as
        // armed is cleared only after it.
        int rc = spdk_app_start(&opts, [](void *) { armed = true; }, nullptr);
        spdk_app_fini();
        // The next start must not see a request of this round.
        armed = false;
        while (busy.load())
            sched_yield();
        EXPECT_EQ(rc, 0);
        // The caller loops freely and may ask many times per round, yet the callback must run
        // once.
        EXPECT_EQ(shutdowns.load(), 1);
    }
    quit = true;
    caller.join();
}

// Runs the parser on a copy of args with output captured, and hands stdout back through out when
// given. The application's own option is b; any other letter is refused.
spdk_app_parse_args_rvals_t parse(std::vector<std::string> args, spdk_app_opts *opts, const char *app_opts,
                                  std::string *out = nullptr)
{
    std::vector<char *> argv;
    // Static because argv points into these strings and the options may keep such pointers after
    // the return. They hold until the next call replaces the strings.
    static std::vector<std::string> keep;
    keep = std::move(args);
    for (auto &a : keep)
        argv.push_back(a.data());
    // The usual null end of argv, not counted in the argc passed below.
    argv.push_back(nullptr);
    static std::string bdev;
    bdev.clear();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto rc = spdk_app_parse_args(
        (int)keep.size(), argv.data(), opts, app_opts, nullptr,
        [](int ch, char *arg) {
            if (ch != 'b')
                return -EINVAL;
            bdev = arg;
            return 0;
        },
        [] { puts(" -b <bdev>                 name of the bdev to use"); });
    std::string o = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    if (out)
        *out = o;
    return rc;
}

TEST(App, ParseArgs)
{
    spdk_app_opts opts = make_opts();
    std::string out;
    EXPECT_EQ(parse({"prog", "-h"}, &opts, "b:", &out), SPDK_APP_PARSE_ARGS_HELP);
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(out.rfind("prog [options]\noptions:\n", 0), 0u) << out;
    EXPECT_NE(out.find(" -m, --cpumask"), std::string::npos);
    EXPECT_NE(out.find(" -b <bdev>                 name of the bdev to use\n"), std::string::npos);
    EXPECT_EQ(parse({"prog", "-v"}, &opts, "b:", &out), SPDK_APP_PARSE_ARGS_HELP);
    EXPECT_EQ(out, "SPDK v21.10\n");

    EXPECT_EQ(parse({"prog", "-z"}, &opts, "b:", &out), SPDK_APP_PARSE_ARGS_FAIL);
    EXPECT_NE(out.find("[options]"), std::string::npos);
    EXPECT_EQ(parse({"prog", "-m"}, &opts, "b:"), SPDK_APP_PARSE_ARGS_FAIL);
    EXPECT_EQ(parse({"prog"}, &opts, "m:"), SPDK_APP_PARSE_ARGS_FAIL); // clashes with SPDK's -m
    EXPECT_EQ(parse({"prog", "-L", "no_such_flag"}, &opts, "b:"), SPDK_APP_PARSE_ARGS_FAIL);
    // A config file and waiting for RPC are refused together.
    EXPECT_EQ(parse({"prog", "-c", "a.json", "--wait-for-rpc"}, &opts, "b:"), SPDK_APP_PARSE_ARGS_FAIL);

    // Fresh options, so nothing left by the parses above can satisfy the checks below.
    opts = make_opts();
    EXPECT_EQ(parse({"prog", "-m", "[0-1]", "-r", "/tmp/s.sock", "--json", "c.json", "-b", "disk", "-s", "1G",
                     "--json-ignore-init-errors", "--silence-noticelog", "-i", "3"},
                    &opts, "b:"),
              SPDK_APP_PARSE_ARGS_SUCCESS);
    EXPECT_STREQ(opts.reactor_mask, "[0-1]");
    EXPECT_STREQ(opts.rpc_addr, "/tmp/s.sock");
    EXPECT_STREQ(opts.json_config_file, "c.json");
    EXPECT_TRUE(opts.json_config_ignore_errors);
    // The size is kept in megabytes: 1G becomes 1024.
    EXPECT_EQ(opts.mem_size, 1024);
    EXPECT_EQ(opts.shm_id, 3);
    EXPECT_EQ(opts.print_level, SPDK_LOG_WARN);
}

// After an application start the EAL is up, once, and left the process's CPU affinity alone.
TEST(App, EalStartedOnceKeepsAffinityAndServesRteHash)
{
    cpu_set_t before;
    sched_getaffinity(0, sizeof(before), &before);
    spdk_env_opts eo;
    spdk_env_opts_init(&eo);
    ASSERT_EQ(spdk_env_init(&eo), 0);
    ASSERT_EQ(spdk_env_init(&eo), 0); // the second call reuses the running EAL
    spdk_env_fini();

    char prog[] = "again";
    char *argv[] = {prog, nullptr};
    // Still refused after spdk_env_fini, so that call left the EAL running.
    EXPECT_EQ(rte_eal_init(1, argv), -1);
    EXPECT_EQ(rte_errno, EALREADY);

    cpu_set_t after, in_thread;
    sched_getaffinity(0, sizeof(after), &after);
    EXPECT_TRUE(CPU_EQUAL(&before, &after));
    // A new thread inherits its creator's affinity, so this shows that threads started later are
    // not pinned either.
    std::thread([&] { pthread_getaffinity_np(pthread_self(), sizeof(in_thread), &in_thread); }).join();
    EXPECT_TRUE(CPU_EQUAL(&before, &in_thread));

    rte_hash_parameters p = {};
    p.name = "app_test_hash";
    p.entries = 2046;
    // The table reads this many bytes through the key pointer, which matches the uint32_t keys
    // below.
    p.key_len = 4;
    // Any NUMA socket will do.
    p.socket_id = -1;
    rte_hash *h = rte_hash_create(&p);
    ASSERT_NE(h, nullptr);
    uint32_t key = 7;
    int32_t slot = rte_hash_add_key(h, &key);
    EXPECT_GE(slot, 0);
    // Lookup returns the position that the add returned, not merely success.
    EXPECT_EQ(rte_hash_lookup(h, &key), slot);
    uint32_t missing = 8;
    EXPECT_EQ(rte_hash_lookup(h, &missing), -ENOENT);
    rte_hash_free(h);
}

} // namespace

TEST(App, LogLineForm)
{
    testing::internal::CaptureStderr();
    // At this level the notice is printed and the info line is not.
    spdk_log_set_print_level(SPDK_LOG_NOTICE);
    SPDK_NOTICELOG("hello %d\n", 7);
    SPDK_INFOLOG(app_test_flag, "not shown\n");
    std::string err = testing::internal::GetCapturedStderr();
    // "[YYYY-MM-DD HH:MM:SS.uuuuuu] file:LLLL:func: *NOTICE*: text"
    ASSERT_GE(err.size(), 29u);
    // The timestamp has 26 characters at indexes 1 to 26, so the closing bracket is at 27. With
    // the space after it that makes the 29 characters asked for above.
    EXPECT_EQ(err[0], '[');
    EXPECT_EQ(err[27], ']');
    EXPECT_NE(err.find(" app_test.cc:"), std::string::npos) << err;
    // The function name is TestBody because the TEST macro puts the body in a method of that name.
    EXPECT_NE(err.find(":TestBody: *NOTICE*: hello 7\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("not shown"), std::string::npos);
    // Known because of the registration at the top; an unregistered name gives -EINVAL.
    EXPECT_EQ(spdk_log_set_flag("app_test_flag"), 0);
    EXPECT_EQ(spdk_log_set_flag("nope"), -EINVAL);
    spdk_log_clear_flag("app_test_flag");
}

