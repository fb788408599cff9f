// Application framework: reactors (one pinned pthread per core), the app thread, start and stop.
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "internal.h"
#include "spdk/env.h"
#include "spdk/event.h"
#include "spdk/log.h"
#include "spdk/thread.h"
#include "spdk_internal/app_hooks.h"

namespace {

// A reactor that did work within this window keeps spinning; after it, it sleeps (at most 1 ms at a time).
constexpr uint64_t kIdleWindowUs = 2000;
constexpr uint64_t kMaxSleepUs = 1000;

// One polling loop and the threads assigned to it. Other threads reach it through incoming, the
// atomics and the waker; the threads list is touched only by its own loop.
struct reactor {
    uint32_t core = 0;
    bool pinned = false;
    pthread_t tid{};
    // Set when a pthread was created and must be joined; it stays false for the main reactor,
    // which runs on the caller of spdk_app_start.
    bool started = false;
    spdk_rt_waker waker;
    std::mutex in_lock;
    std::vector<spdk_thread *> incoming;
    // Lets the loop test for new threads without taking in_lock.
    std::atomic<bool> has_incoming{false};
    // Counts queued threads as well as adopted ones, so placement sees load that the loop has not
    // picked up yet.
    std::atomic<uint32_t> nthreads{0};
    std::vector<spdk_thread *> threads;
    // Exited threads are freed when the reactor ends, so a late sender gets -EIO instead of freed memory.
    std::vector<spdk_thread *> exited;
};

// State of the current run, reset by each spdk_app_start. The atomics are the part that signal
// handlers and other threads touch.
struct app_state {
    struct spdk_app_opts opts;
    std::atomic<spdk_thread *> app_thread{nullptr};
    // Holds the first nonzero code given to spdk_app_stop, which spdk_app_start returns.
    std::atomic<int> rc{0};
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> shutdown_cb_called{false};
    std::atomic<bool> signal_seen{false};
    // Shutdown requests between reading app_thread and finishing their send; teardown waits them out.
    std::atomic<int> shutdown_senders{0};
    spdk_msg_fn start_fn = nullptr;
    void *start_ctx = nullptr;
    struct spdk_cpuset core_mask;
    uint32_t main_core = 0;
};

app_state g_app;
// Filled before the reactor pthreads start and cleared by reactors_free, so the loops can walk it
// without a lock. Non-empty also means that the framework is in use.
std::vector<reactor *> g_reactors;
std::atomic<bool> g_reactors_stop{false};
bool g_busy_poll = false;

void kick_all()
{
    for (reactor *r : g_reactors)
        spdk_rt_waker_kick(&r->waker);
}

// Picks the least loaded reactor whose core is in the thread's mask; ties go to the earlier one.
// Two threads created back to back on two idle reactors land on different ones, as the first
// already counts when the second is placed.
int reactor_schedule(struct spdk_thread *thread)
{
    struct spdk_cpuset *mask = spdk_thread_get_cpumask(thread);
    reactor *best = nullptr;
    for (reactor *r : g_reactors) {
        if (!spdk_cpuset_get_cpu(mask, r->core))
            continue;
        if (best == nullptr || r->nthreads.load() < best->nthreads.load())
            best = r;
    }
    if (best == nullptr) {
        SPDK_ERRLOG("no reactor runs on a core of mask 0x%s for thread %s\n", spdk_cpuset_fmt(mask),
                    spdk_thread_get_name(thread));
        return -EINVAL;
    }
    best->nthreads.fetch_add(1);
    // Done before the thread is queued, because the reactor may poll it as soon as it is in the
    // list.
    spdk_rt_thread_set_waker(thread, &best->waker);
    {
        std::lock_guard<std::mutex> g(best->in_lock);
        best->incoming.push_back(thread);
        best->has_incoming.store(true, std::memory_order_seq_cst);
    }
    spdk_rt_waker_kick(&best->waker);
    return 0;
}

// Takes over queued threads. If the reactor is already stopping, its exit pass is over, so
// latecomers are asked to exit here, or the loop would never run empty.
void reactor_adopt(reactor *r, bool stopping)
{
    std::vector<spdk_thread *> in;
    {
        // Swap and flag reset share the lock: a thread pushed later sets the flag again, so none
        // is stranded.
        std::lock_guard<std::mutex> g(r->in_lock);
        in.swap(r->incoming);
        r->has_incoming.store(false);
    }
    for (spdk_thread *t : in) {
        r->threads.push_back(t);
        if (stopping) {
            spdk_set_thread(t);
            spdk_thread_exit(t);
            spdk_set_thread(nullptr);
        }
    }
}

// Sleeps until a kick, the nearest timer deadline or kMaxSleepUs, whichever comes first.
void reactor_sleep(reactor *r, uint64_t now)
{
    // Raised before the queues are checked. In the other order, a message sent between check and
    // flag would find the reactor seemingly awake and could wait out the whole timeout.
    r->waker.sleeping.store(true, std::memory_order_seq_cst);
    bool pending = r->has_incoming.load(std::memory_order_seq_cst) || g_reactors_stop.load();
    uint64_t deadline = UINT64_MAX;
    for (spdk_thread *t : r->threads) {
        if (spdk_rt_thread_has_pending(t))
            pending = true;
        uint64_t d = spdk_rt_thread_next_deadline(t);
        if (d < deadline)
            deadline = d;
    }
    if (!pending && deadline > now) {
        uint64_t hz = spdk_get_ticks_hz();
        uint64_t max_wait = kMaxSleepUs * hz / 1000000;
        // At 2.5 GHz the cap is 2,500,000 ticks; a deadline 500,000 ticks away gives a wait of
        // 200,000 ns. The cap keeps the result under one second, so tv_sec can stay 0.
        uint64_t wait = deadline - now < max_wait ? deadline - now : max_wait;
        struct timespec ts = {0, (long)((unsigned __int128)wait * 1000000000ull / hz)};
        struct pollfd pfd = {r->waker.efd, POLLIN, 0};
        // The read resets the eventfd counter; otherwise each later ppoll would return at once.
        if (ppoll(&pfd, 1, &ts, nullptr) > 0) {
            uint64_t v;
            ssize_t n = read(r->waker.efd, &v, sizeof(v));
            (void)n;
        }
    }
    r->waker.sleeping.store(false, std::memory_order_seq_cst);
}

// Loop of one reactor: adopt new threads, poll each once, drop exited ones, then stop, spin or
// sleep. It returns only after a stop request, once its threads have exited and none are queued.
void reactor_run(reactor *r)
{
    spdk_rt_env_set_current_core(r->core);
    bool stopping = false;
    const uint64_t idle_window = kIdleWindowUs * spdk_get_ticks_hz() / 1000000;
    uint64_t last_busy = spdk_get_ticks();
    for (;;) {
        if (r->has_incoming.load(std::memory_order_acquire))
            reactor_adopt(r, stopping);
        uint64_t now = spdk_get_ticks();
        bool busy = false;
        for (size_t i = 0; i < r->threads.size();) {
            spdk_thread *t = r->threads[i];
            if (spdk_thread_poll(t, 0, now) > 0)
                busy = true;
            if (spdk_thread_is_exited(t)) {
                r->exited.push_back(t);
                r->threads.erase(r->threads.begin() + (long)i);
                r->nthreads.fetch_sub(1);
                // The erase moved the next thread into slot i, so i must not advance.
                continue;
            }
            i++;
        }
        if (!stopping && g_reactors_stop.load(std::memory_order_acquire)) {
            // Every thread still here is asked to exit; it goes once its pollers and channels are gone.
            stopping = true;
            for (spdk_thread *t : r->threads) {
                spdk_set_thread(t);
                spdk_thread_exit(t);
            }
            spdk_set_thread(nullptr);
            // Polls again before the emptiness test, giving the threads a chance to carry out
            // their exit.
            continue;
        }
        if (stopping && r->threads.empty() && !r->has_incoming.load())
            break;
        if (busy) {
            last_busy = now;
            continue;
        }
        // A stopping reactor does not sleep, so exiting threads are polled without delay.
        if (g_busy_poll || now - last_busy < idle_window || stopping)
            continue;
        reactor_sleep(r, now);
    }
    // Exited threads are freed only once every reactor has stopped: another reactor may still be inside a send
    // to one of them, reading its waker after the message went in.
    spdk_rt_env_set_current_core(SPDK_ENV_LCORE_ID_ANY);
}

// Tests the calling thread's affinity, so it must run before that thread is pinned to one core. A
// failed query counts as not allowed and leaves the reactor unpinned.
bool cpu_allowed(uint32_t core)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
        return false;
    return core < CPU_SETSIZE && CPU_ISSET(core, &set);
}

// Has to run on the reactor's own thread. The result is ignored: if pinning fails, the reactor
// still runs, only unpinned.
void pin_self(reactor *r)
{
    if (!r->pinned)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(r->core, &set);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

void *reactor_main(void *arg)
{
    auto *r = static_cast<reactor *>(arg);
    pin_self(r);
    // Linux limits thread names to 16 bytes with the NUL, and rejects longer ones; snprintf cuts
    // to fit.
    char name[16];
    snprintf(name, sizeof(name), "reactor_%u", r->core);
    pthread_setname_np(pthread_self(), name);
    reactor_run(r);
    return nullptr;
}

// The loops use these objects until they return, so the reactor pthreads must be joined first.
void reactors_free()
{
    for (reactor *r : g_reactors) {
        if (r->waker.efd >= 0)
            close(r->waker.efd);
        delete r;
    }
    g_reactors.clear();
}

int reactors_create()
{
    bool warned = false;
    uint32_t core;
    SPDK_ENV_FOREACH_CORE(core)
    {
        auto *r = new reactor;
        r->core = core;
        r->waker.efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (r->waker.efd < 0) {
            delete r;
            reactors_free();
            return -errno;
        }
        // A core outside the process affinity still gets a reactor, which then runs wherever the
        // scheduler puts it.
        r->pinned = cpu_allowed(core);
        if (!r->pinned && !warned) {
            SPDK_WARNLOG("core %u of the mask is not available to this process, reactors run unpinned\n", core);
            warned = true;
        }
        g_reactors.push_back(r);
    }
    return 0;
}

// Only the first SIGINT or SIGTERM of a run is forwarded; later ones have no effect.
void app_default_signal(int signo)
{
    if (!g_app.signal_seen.exchange(true))
        spdk_app_start_shutdown();
}

void app_install_signals()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sigemptyset(&sa.sa_mask);
    // With SIGPIPE ignored, writing to a closed socket returns EPIPE instead of killing the
    // process.
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
    sa.sa_handler = app_default_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// Last step of a stop. The flag is set before the kick, so a reactor woken by it sees the request.
void app_reactors_stop(void *)
{
    g_reactors_stop.store(true, std::memory_order_release);
    kick_all();
}

// Runs on the app thread: the RPC server stops first, then the subsystems shut down, and their
// completion stops the reactors.
void app_stop_msg(void *)
{
    spdk_app_hook_rpc_stop();
    spdk_app_hook_subsystems_fini(app_reactors_stop, nullptr);
}

// The first request goes to shutdown_cb if there is one, which is then responsible for calling
// spdk_app_stop. A second request, or a missing callback, stops with code 0.
void app_shutdown_msg(void *)
{
    if (g_app.opts.shutdown_cb && !g_app.shutdown_cb_called.exchange(true)) {
        g_app.opts.shutdown_cb();
        return;
    }
    spdk_app_stop(0);
}

void app_config_done(int rc, void *)
{
    // A stop may arrive while the configuration loads; start_fn must not run after that.
    if (g_app.stop_requested.load())
        return;
    if (rc != 0) {
        SPDK_ERRLOG("Failed to apply the JSON configuration %s\n", g_app.opts.json_config_file);
        spdk_app_stop(rc);
        return;
    }
    spdk_app_hook_rpc_set_state(0x2);
    g_app.start_fn(g_app.start_ctx);
}

// First message on the app thread. The chain is RPC server, JSON configuration if given, then
// app_config_done, which calls start_fn; a failed step stops the app with its code.
void app_bootstrap(void *)
{
    int rc = spdk_app_hook_rpc_start(g_app.opts.rpc_addr);
    if (rc != 0) {
        SPDK_ERRLOG("Failed to start the RPC server on %s\n", g_app.opts.rpc_addr);
        spdk_app_stop(rc);
        return;
    }
    spdk_app_hook_rpc_set_state(0x1);
    if (g_app.opts.json_config_file)
        spdk_app_hook_load_json_config(g_app.opts.json_config_file, g_app.opts.json_config_ignore_errors,
                                       app_config_done, nullptr);
    else
        app_config_done(0, nullptr);
}

} // namespace

// Adds 1 to the eventfd. Kicks accumulate and one read clears them all. A write refused because
// the counter is full can be ignored, as the descriptor is readable already.
void spdk_rt_waker_kick(spdk_rt_waker *w)
{
    uint64_t one = 1;
    ssize_t n = write(w->efd, &one, sizeof(one));
    (void)n;
}

extern "C" {

// opts_size is the size of the caller's struct; that many bytes are cleared, so it must not exceed
// the real buffer.
void spdk_app_opts_init(struct spdk_app_opts *opts, size_t opts_size)
{
    if (opts == nullptr) {
        SPDK_ERRLOG("opts should not be NULL\n");
        return;
    }
    if (opts_size == 0) {
        SPDK_ERRLOG("opts_size should not be zero value\n");
        return;
    }
    memset(opts, 0, opts_size);
    opts->opts_size = opts_size;
// Sets a field only if it lies wholly inside the caller's struct: 4 bytes at offset 40 need an
// opts_size of at least 44.
#define SET_FIELD(field, value)                                                                               \
    if (offsetof(struct spdk_app_opts, field) + sizeof(opts->field) <= opts_size)                             \
        opts->field = value;
    SET_FIELD(enable_coredump, true);
    SET_FIELD(shm_id, -1);
    SET_FIELD(mem_size, -1);
    SET_FIELD(main_core, -1);
    SET_FIELD(mem_channel, -1);
    SET_FIELD(reactor_mask, "0x1");
    SET_FIELD(base_virtaddr, 0x200000000000ull);
    SET_FIELD(print_level, SPDK_LOG_INFO);
    SET_FIELD(rpc_addr, SPDK_DEFAULT_RPC_ADDR);
    SET_FIELD(num_entries, 32768);
    SET_FIELD(delay_subsystem_init, false);
    SET_FIELD(disable_signal_handlers, false);
#undef SET_FIELD
}

// Blocks until the application has stopped, with the calling thread serving as the main reactor.
// Only the option struct is copied, so the strings it points to must stay valid throughout the
// run.
int spdk_app_start(struct spdk_app_opts *opts_user, spdk_msg_fn start_fn, void *ctx)
{
    if (opts_user == nullptr || start_fn == nullptr) {
        SPDK_ERRLOG("spdk_app_start needs options and a start function\n");
        return 1;
    }
    if (opts_user->opts_size == 0) {
        SPDK_ERRLOG("The opts_size in opts_user structure should not be zero value\n");
        return 1;
    }
    // The reactors outlive a finished run, so spdk_app_fini must be called before the next start.
    if (!g_reactors.empty()) {
        SPDK_ERRLOG("the application framework is already running\n");
        return 1;
    }

    // Defaults go in first, so fields beyond a shorter caller's struct keep them after the copy.
    spdk_app_opts_init(&g_app.opts, sizeof(g_app.opts));
    memcpy(&g_app.opts, opts_user, opts_user->opts_size < sizeof(g_app.opts) ? opts_user->opts_size : sizeof(g_app.opts));
    g_app.opts.opts_size = sizeof(g_app.opts);
    if (g_app.opts.reactor_mask == nullptr)
        g_app.opts.reactor_mask = "0x1";
    if (g_app.opts.rpc_addr == nullptr)
        g_app.opts.rpc_addr = SPDK_DEFAULT_RPC_ADDR;
    if (g_app.opts.log)
        spdk_log_open(g_app.opts.log);
    spdk_log_set_print_level(g_app.opts.print_level);
    const char *busy = getenv("SPDK_RT_BUSY_POLL");
    // Any value other than "0" keeps idle reactors spinning instead of sleeping.
    g_busy_poll = busy && strcmp(busy, "0") != 0;

    struct spdk_env_opts env;
    spdk_env_opts_init(&env);
    env.name = g_app.opts.name;
    env.core_mask = g_app.opts.reactor_mask;
    env.mem_size = g_app.opts.mem_size;
    env.main_core = g_app.opts.main_core;
    if (spdk_env_init(&env) != 0) {
        SPDK_ERRLOG("Unable to initialize SPDK env\n");
        return 1;
    }
    SPDK_NOTICELOG("Total cores available: %d\n", (int)spdk_env_get_core_count());
    spdk_cpuset_parse(&g_app.core_mask, g_app.opts.reactor_mask);

    g_app.main_core = spdk_env_get_first_core();
    // A requested main core counts only if it is in the mask: with mask 0x6, 2 is taken, while 0
    // falls back to the first core.
    if (g_app.opts.main_core >= 0 && spdk_cpuset_get_cpu(&g_app.core_mask, (uint32_t)g_app.opts.main_core))
        g_app.main_core = (uint32_t)g_app.opts.main_core;

    // An earlier run leaves this true; it must be cleared before reactors start, or they would
    // stop at once.
    g_reactors_stop.store(false);
    g_app.rc.store(0);
    g_app.stop_requested.store(false);
    g_app.shutdown_cb_called.store(false);
    g_app.signal_seen.store(false);
    g_app.start_fn = start_fn;
    g_app.start_ctx = ctx;

    if (reactors_create() != 0) {
        SPDK_ERRLOG("Unable to create the reactors\n");
        spdk_env_fini();
        return 1;
    }
    // Follows reactors_create because reactor_schedule can only place threads on existing
    // reactors.
    spdk_thread_lib_init(reactor_schedule, 0);

    reactor *main_reactor = nullptr;
    for (reactor *r : g_reactors) {
        if (r->core == g_app.main_core) {
            main_reactor = r;
            continue;
        }
        if (pthread_create(&r->tid, nullptr, reactor_main, r) != 0) {
            SPDK_ERRLOG("Unable to start the reactor of core %u\n", r->core);
            app_reactors_stop(nullptr);
            break;
        }
        r->started = true;
    }

    // A mask of just the main core forces the app thread onto the main reactor, and so onto the
    // calling thread.
    struct spdk_cpuset main_mask;
    spdk_cpuset_zero(&main_mask);
    spdk_cpuset_set_cpu(&main_mask, g_app.main_core, true);
    spdk_thread *app_thread = g_reactors_stop.load() ? nullptr : spdk_thread_create("app_thread", &main_mask);
    int result;
    if (app_thread == nullptr) {
        SPDK_ERRLOG("Unable to create the app thread\n");
        app_reactors_stop(nullptr);
        result = 1;
    } else {
        // Stored before the handlers go in: only the first signal is forwarded, and with no app
        // thread to receive it the request would be lost.
        g_app.app_thread.store(app_thread);
        if (!g_app.opts.disable_signal_handlers)
            app_install_signals();
        spdk_thread_send_msg(app_thread, app_bootstrap, nullptr);
        result = 0;
    }

    cpu_set_t saved;
    // Saved before pinning and restored after the loop, so the caller does not stay bound to one
    // core.
    bool have_saved = sched_getaffinity(0, sizeof(saved), &saved) == 0;
    pin_self(main_reactor);
    reactor_run(main_reactor);
    if (have_saved)
        sched_setaffinity(0, sizeof(saved), &saved);
    for (reactor *r : g_reactors) {
        if (r->started)
            pthread_join(r->tid, nullptr);
        r->started = false;
    }
    // A request from another thread (a signal) may still be sending to the app thread; once it is done, later
    // ones find no thread, so the threads and reactors can go.
    g_app.app_thread.store(nullptr);
    while (g_app.shutdown_senders.load() != 0)
        sched_yield();
    for (reactor *r : g_reactors) {
        for (spdk_thread *t : r->exited)
            spdk_thread_destroy(t);
        r->exited.clear();
    }
    return result != 0 ? result : g_app.rc.load();
}

// Call it once spdk_app_start has returned; emptying the reactor list is what permits another
// start.
void spdk_app_fini(void)
{
    reactors_free();
    spdk_thread_lib_fini();
    spdk_env_fini();
    spdk_log_close();
}

// Hands the request to the app thread, where app_shutdown_msg decides how to stop. Without an app
// thread it does nothing.
void spdk_app_start_shutdown(void)
{
    // Counted before app_thread is read: teardown clears app_thread and then waits for the count to drop.
    g_app.shutdown_senders.fetch_add(1);
    spdk_thread *t = g_app.app_thread.load();
    if (t)
        spdk_thread_send_critical_msg(t, app_shutdown_msg);
    g_app.shutdown_senders.fetch_sub(1);
}

// Starts teardown once per run; later calls can only supply a missing exit code.
void spdk_app_stop(int rc)
{
    if (rc != 0) {
        SPDK_WARNLOG("spdk_app_stop'd on non-zero\n");
        int expected = 0;
        // The first nonzero code wins: -5 then -7 leaves -5, while 0 then 3 gives 3.
        g_app.rc.compare_exchange_strong(expected, rc);
    }
    if (g_app.stop_requested.exchange(true)) {
        SPDK_NOTICELOG("spdk_app_stop called twice\n");
        return;
    }
    spdk_thread *t = g_app.app_thread.load();
    // Without an app thread to run the orderly teardown, the reactors are stopped directly.
    if (t == nullptr || spdk_thread_send_msg(t, app_stop_msg, nullptr) != 0) {
        SPDK_ERRLOG("spdk_app_stop without a running application\n");
        app_reactors_stop(nullptr);
    }
}

int spdk_app_get_shm_id(void) { return g_app.opts.shm_id; }

// Accepts only masks inside the application's own. On a subset failure cpumask already holds the
// parsed value.
int spdk_app_parse_core_mask(const char *mask, struct spdk_cpuset *cpumask)
{
    if (mask == nullptr || cpumask == nullptr)
        return -1;
    if (spdk_cpuset_parse(cpumask, mask) != 0)
        return -1;
    struct spdk_cpuset running;
    spdk_cpuset_copy(&running, &g_app.core_mask);
    // The intersection equals the request only for a subset: for application mask 0x3, 0x2 passes,
    // but 0x6 shrinks to 0x2 and is refused.
    spdk_cpuset_and(&running, cpumask);
    if (!spdk_cpuset_equal(&running, cpumask)) {
        SPDK_ERRLOG("mask %s names cores outside the application's mask 0x%s\n", mask,
                    spdk_cpuset_fmt(&g_app.core_mask));
        return -1;
    }
    return 0;
}

const struct spdk_cpuset *spdk_app_get_core_mask(void) { return &g_app.core_mask; }

} // extern "C"
