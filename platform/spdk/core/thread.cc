// SPDK threads: message queues, pollers, IO devices and channels.
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <initializer_list>
#include <mutex>

#include "internal.h"
#include "spdk/env.h"
#include "spdk/log.h"
#include "spdk/thread.h"
#include "spdk_rt/test.h"
#include "spdk_rt/thread.h"

#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// With 1, RT_MISUSE aborts after logging. With 0 it returns, so code after it must still cope with
// the misuse, as the callers' error returns do.
#define SPDK_RT_STRICT 1
#else
#define SPDK_RT_STRICT 0
#endif

// Misuse that SPDK merely logs is fatal in debug and sanitizer builds.
#define RT_MISUSE(...)                                                                                        \
    do {                                                                                                      \
        SPDK_ERRLOG("assertion failure: " __VA_ARGS__);                                                       \
        if (SPDK_RT_STRICT)                                                                                   \
            abort();                                                                                          \
    } while (0)

namespace {

// Upper bound on messages run in one spdk_thread_poll, so a flood of messages cannot hold up the
// pollers. It also sizes the batch array there.
constexpr uint32_t kMsgBatch = 8;
// A cache that reaches 1024 records hands 128 back and keeps 896, so the pool lock is not taken
// again until another 128 net puts.
constexpr uint32_t kMsgCacheMax = 1024;
constexpr uint64_t kExitTimeoutSec = 5;

// One record is in one place at a time: a queue, a pthread's cache or the pool's free list. The
// same next field links it in all three.
struct spdk_msg {
    spdk_msg_fn fn;
    void *arg;
    // Atomic because, in a queue, a producer writes the link while the consumer may be reading it.
    std::atomic<spdk_msg *> next;
};

// Message records come from one process-wide pool, as SPDK's message mempool, with a cache per pthread in
// front of it: a sender takes from its own cache, the receiving thread puts the record into its own, and
// caches trade with the pool a batch at a time. One-way traffic between two threads therefore circulates
// the same records instead of allocating one per message. The pool grows by slabs up to its size and
// never shrinks; a send beyond it fails with -ENOMEM as SPDK's does.
constexpr uint32_t kMsgSlab = 256;
constexpr uint32_t kMsgTrade = 128;

// The lock covers the list and the counters; free_count must equal the length of free_list, since
// take() walks that many links without testing for null.
struct msg_pool {
    std::mutex lock;
    spdk_msg *free_list = nullptr;
    uint32_t free_count = 0;
    uint64_t made = 0;  // records allocated so far
    uint64_t slabs = 0; // slab allocations so far
    uint64_t limit = SPDK_DEFAULT_MSG_MEMPOOL_SIZE;

    // Moves up to n records to *out (linked); returns how many.
    uint32_t take(spdk_msg **out, uint32_t n)
    {
        std::lock_guard<std::mutex> g(lock);
        // One growth is enough for a trade of 128, as a full slab holds 256. At the limit the
        // caller gets what is left: with 40 free records and no growth, a request for 128 returns
        // 40.
        if (free_count < n)
            grow();
        n = std::min(n, free_count);
        spdk_msg *head = free_list, *last = nullptr;
        for (uint32_t i = 0; i < n; i++) {
            last = free_list;
            free_list = free_list->next.load(std::memory_order_relaxed);
        }
        free_count -= n;
        // Cuts the taken chain off from the records that stay in the pool. With n at 0 there is no
        // last record and *out becomes null.
        if (last)
            last->next.store(nullptr, std::memory_order_relaxed);
        *out = n ? head : nullptr;
        return n;
    }

    // Takes back a linked chain of n records ending at last.
    void give(spdk_msg *first, spdk_msg *last, uint32_t n)
    {
        std::lock_guard<std::mutex> g(lock);
        // Linking the end of the chain to the old list first and then moving free_list splices the
        // whole batch in without a walk.
        last->next.store(free_list, std::memory_order_relaxed);
        free_list = first;
        free_count += n;
    }

private:
    // Runs with the lock held by take(). The last slab is cut to fit the limit: with a limit of
    // 1000, three slabs of 256 are followed by one of 232.
    bool grow()
    {
        if (made >= limit)
            return false;
        uint32_t n = (uint32_t)std::min<uint64_t>(kMsgSlab, limit - made);
        // The slab's address is not kept. Its records mix with those of other slabs, so a slab
        // cannot be given back on its own.
        auto *slab = static_cast<spdk_msg *>(calloc(n, sizeof(spdk_msg)));
        if (!slab)
            return false;
        for (uint32_t i = 0; i < n; i++) {
            slab[i].next.store(free_list, std::memory_order_relaxed);
            free_list = &slab[i];
        }
        free_count += n;
        made += n;
        slabs++;
        return true;
    }
};

// Never destroyed: pthreads return their caches to it as they exit, in any order with static destructors.
msg_pool &g_msg_pool = *new msg_pool;

// Used by its own pthread alone, so it needs no lock. count must match the chain length, because
// the pool adds it to free_count when the pthread exits.
struct msg_cache {
    spdk_msg *head = nullptr;
    uint32_t count = 0;
    ~msg_cache()
    {
        // give() needs the end of the chain, which the cache does not track, so it is found by
        // walking.
        spdk_msg *last = head;
        while (last && last->next.load(std::memory_order_relaxed))
            last = last->next.load(std::memory_order_relaxed);
        if (head)
            g_msg_pool.give(head, last, count);
    }
};

// initial-exec: the library is linked into programs, and the default PIC model calls __tls_get_addr.
__attribute__((tls_model("initial-exec"))) thread_local msg_cache t_msg_cache;

// Refills an empty cache with up to 128 records. Returns null when the pool has none and cannot
// grow. fn and arg may hold old values, so the caller must set both.
spdk_msg *msg_get()
{
    msg_cache &c = t_msg_cache;
    if (!c.head)
        c.count = g_msg_pool.take(&c.head, kMsgTrade);
    if (!c.head)
        return nullptr;
    spdk_msg *m = c.head;
    c.head = m->next.load(std::memory_order_relaxed);
    c.count--;
    return m;
}

// Pushes on the front of the calling pthread's cache, whichever pthread took the record, so the
// most recently used record is reused first.
void msg_put(spdk_msg *m)
{
    msg_cache &c = t_msg_cache;
    m->next.store(c.head, std::memory_order_relaxed);
    c.head = m;
    if (++c.count < kMsgCacheMax)
        return;
    // Full: a batch from the front goes back to the pool under one lock.
    spdk_msg *first = c.head, *last = first;
    // 127 steps from the first record reach the 128th; the cache holds 1024 here, so those links
    // exist.
    for (uint32_t i = 1; i < kMsgTrade; i++)
        last = last->next.load(std::memory_order_relaxed);
    c.head = last->next.load(std::memory_order_relaxed);
    g_msg_pool.give(first, last, kMsgTrade);
    c.count -= kMsgTrade;
}

// Intrusive multi-producer single-consumer queue (Vyukov): push is one exchange, FIFO per producer.
struct msg_queue {
    // The newest record, where producers exchange themselves in.
    std::atomic<spdk_msg *> head;
    // The oldest record, read and moved by the consumer alone, hence not atomic.
    spdk_msg *tail;
    // A placeholder that keeps the chain from running out of nodes; pop() steps over it and does
    // not return it.
    spdk_msg stub;

    // Must run before the first push. Empty means that head and tail both point at the stub, which
    // lies inside this object, so the queue cannot be moved afterwards.
    void init()
    {
        stub.next.store(nullptr, std::memory_order_relaxed);
        head.store(&stub, std::memory_order_relaxed);
        tail = &stub;
    }

    // Any thread may push. Between the exchange and the store the new record is already the head
    // but cannot yet be reached from the tail; pop() has to allow for that gap.
    void push(spdk_msg *m)
    {
        m->next.store(nullptr, std::memory_order_relaxed);
        spdk_msg *prev = head.exchange(m, std::memory_order_seq_cst);
        // The release store publishes fn and arg together with the link; it pairs with the acquire
        // loads in pop().
        prev->next.store(m, std::memory_order_release);
    }

    // Null means empty or that a push is half done. With a single record A the chain is stub, A:
    // the tail steps over the stub to A, the stub is pushed again behind A, and A is returned with
    // the tail left on the stub.
    spdk_msg *pop()
    {
        spdk_msg *t = tail;
        spdk_msg *next = t->next.load(std::memory_order_acquire);
        if (t == &stub) {
            if (next == nullptr)
                return nullptr;
            tail = next;
            t = next;
            next = next->next.load(std::memory_order_acquire);
        }
        // A record with a successor is no longer the head, and its link is already written, so no
        // producer will touch it again and it can be handed out.
        if (next) {
            tail = next;
            return t;
        }
        if (t != head.load(std::memory_order_acquire))
            return nullptr; // a producer is between its exchange and its link; it wakes us after
        // The last record cannot leave while it is the head, because the next producer would write
        // its link into a recycled record. Pushing the stub gives it a successor.
        push(&stub);
        // Still null when another producer exchanged itself in ahead of the stub and has not
        // linked yet. The record stays at the tail for a later pop.
        next = t->next.load(std::memory_order_acquire);
        if (next) {
            tail = next;
            return t;
        }
        return nullptr;
    }

    // Consumer side only.
    bool pending() const { return tail != &stub || head.load(std::memory_order_seq_cst) != &stub; }
};

// A waiting poller is on the active or timer list and a paused one on the paused list.
// unregistered and pausing are requests made while the callback runs; poller_after_run carries
// them out.
enum class poller_state { waiting, running, unregistered, pausing, paused };
// Moves one way: spdk_thread_exit leaves RUNNING, and thread_check_exited, called from the poll,
// leaves EXITING.
enum thread_state : int { THREAD_RUNNING, THREAD_EXITING, THREAD_EXITED };

} // namespace

struct spdk_poller {
    TAILQ_ENTRY(spdk_poller) tailq;
    poller_state state;
    spdk_poller_fn fn;
    void *arg;
    // Zero puts the poller on the active list, to run on each poll; otherwise it goes on the timer
    // list.
    uint64_t period_ticks;
    // Absolute tick count, not a distance from now; meaningful for timed pollers.
    uint64_t next_run;
    struct spdk_thread *thread;
    char name[64];
};

TAILQ_HEAD(poller_list, spdk_poller);

// Pollers and channels are changed without a lock, so those lists belong to whoever is running as
// this thread. Other threads come in through the atomics and the message queue.
struct spdk_thread {
    uint64_t id;
    char name[256];
    struct spdk_cpuset cpumask;
    std::atomic<int> state;
    uint64_t exit_start;
    msg_queue msgs;
    // A single slot beside the queue, run ahead of the queued messages; null means free.
    std::atomic<spdk_msg_fn> critical_msg;
    std::atomic<spdk_rt_waker *> waker;
    // Sends from pthreads on no SPDK thread still between their push and their wake-up; reactors are joined
    // before any thread is freed, these are not, so destroy waits them out.
    std::atomic<uint32_t> foreign_senders;
    poller_list active_pollers;
    poller_list timer_pollers;
    poller_list paused_pollers;
    struct spdk_poller *active_next; // iteration cursor, moved on when its poller leaves the list
    TAILQ_HEAD(, spdk_io_channel) io_channels;
    TAILQ_ENTRY(spdk_thread) tailq;
};

// The record of one registered device, identified by the caller's pointer. g_devlist_lock guards
// refcnt and unregistered. It stays listed until it is unregistered and refcnt is zero.
struct io_device {
    void *io_device;
    spdk_io_channel_create_cb create_cb;
    spdk_io_channel_destroy_cb destroy_cb;
    spdk_io_device_unregister_cb unregister_cb;
    struct spdk_thread *unregister_thread;
    uint32_t ctx_size;
    // Number of channels on all threads, not of the references held on those channels.
    uint32_t refcnt;
    // Set while channels may still exist. It refuses new channels, and as the record stays listed
    // the same pointer cannot be registered again until the last channel is gone.
    bool unregistered;
    char name[64];
    TAILQ_ENTRY(io_device) tailq;
};

// State of one walk over the threads. It travels as the message argument and is handled by one
// thread at a time, so it needs no lock.
struct spdk_io_channel_iter {
    void *io_device;
    spdk_channel_msg fn;
    void *ctx;
    spdk_channel_for_each_cpl cpl;
    // The internal step and completion messages; the caller's own callbacks are held in the other
    // fields and called from these.
    spdk_msg_fn thread_fn;
    spdk_msg_fn thread_cpl;
    spdk_msg_fn user_thread_fn; // spdk_for_each_thread's own callbacks
    spdk_msg_fn user_thread_cpl;
    struct spdk_thread *orig_thread;
    struct spdk_thread *cur_thread;
    struct spdk_io_channel *ch;
    int status;
};

namespace {

// The context area of spdk_thread_lib_init follows the record at a cache-line boundary.
constexpr size_t kThreadCtxOffset = (sizeof(spdk_thread) + 63) / 64 * 64;

// Guards the thread list and the next id. iter_send_next also holds it while sending, which keeps
// the target on the list.
std::mutex g_threads_lock;
TAILQ_HEAD(, spdk_thread) g_threads = TAILQ_HEAD_INITIALIZER(g_threads);
std::atomic<uint32_t> g_thread_count{0};
uint64_t g_next_thread_id = 1;
spdk_new_thread_fn g_new_thread_fn;
size_t g_ctx_sz;
std::atomic<int> g_fail_create_after{-1};

// Guards the device list and its reference counts. It is not recursive, so user callbacks are
// called without it.
std::mutex g_devlist_lock;
TAILQ_HEAD(, io_device) g_io_devices = TAILQ_HEAD_INITIALIZER(g_io_devices);

__attribute__((tls_model("initial-exec"))) thread_local struct spdk_thread *t_thread;

// The product needs 128 bits: at 3 GHz a 64-bit one would overflow beyond about 6149 seconds. The
// division rounds down, so a short period can become 0 ticks.
uint64_t usec_to_ticks(uint64_t us) { return (uint64_t)((unsigned __int128)us * spdk_get_ticks_hz() / 1000000ull); }

// Keeps the list in ascending order of next_run, which lets the poll and the deadline queries look
// at its first entry alone. Equal deadlines keep insertion order: a second 20 put into 10, 20, 30
// lands after the first.
void timer_insert(struct spdk_thread *t, struct spdk_poller *p)
{
    // New deadlines are usually the latest, so search from the back.
    struct spdk_poller *it;
    TAILQ_FOREACH_REVERSE(it, &t->timer_pollers, poller_list, tailq)
    {
        if (it->next_run <= p->next_run) {
            TAILQ_INSERT_AFTER(&t->timer_pollers, it, p, tailq);
            return;
        }
    }
    TAILQ_INSERT_HEAD(&t->timer_pollers, p, tailq);
}

// Puts a waiting poller on its thread's active list, or on the timer list one period from now.
void poller_schedule(struct spdk_thread *t, struct spdk_poller *p)
{
    if (p->period_ticks == 0) {
        TAILQ_INSERT_TAIL(&t->active_pollers, p, tailq);
    } else {
        p->next_run = spdk_get_ticks() + p->period_ticks;
        timer_insert(t, p);
    }
}

void active_remove(struct spdk_thread *t, struct spdk_poller *p)
{
    // The poll loop goes on from active_next, so the cursor must step past a poller before it is
    // unlinked and perhaps freed.
    if (t->active_next == p)
        t->active_next = TAILQ_NEXT(p, tailq);
    TAILQ_REMOVE(&t->active_pollers, p, tailq);
}

// Takes a poller that is not running off whichever list holds it.
void poller_unlink(struct spdk_poller *p)
{
    struct spdk_thread *t = p->thread;
    // The state decides first, since a paused poller is on the paused list whatever its period is.
    if (p->state == poller_state::paused)
        TAILQ_REMOVE(&t->paused_pollers, p, tailq);
    else if (p->period_ticks == 0)
        active_remove(t, p);
    else
        TAILQ_REMOVE(&t->timer_pollers, p, tailq);
}

// The poller lists have no lock, so a poller may be changed from its own thread alone. In a build
// that does not abort, false tells the caller to leave it untouched.
bool poller_check_thread(struct spdk_poller *p, const char *what)
{
    if (p->thread != t_thread) {
        RT_MISUSE("%s of poller %s on thread %s, it belongs to %s\n", what, p->name,
                  t_thread ? t_thread->name : "(none)", p->thread->name);
        return false;
    }
    return true;
}

// After a run: honour what the callback asked for itself. Returns true when the poller lives on.
bool poller_after_run(struct spdk_thread *t, struct spdk_poller *p, bool on_active_list)
{
    switch (p->state) {
    case poller_state::unregistered:
        // A timed poller was taken off its list before its callback ran; an active one is still
        // linked and must be removed here.
        if (on_active_list)
            active_remove(t, p);
        free(p);
        return false;
    case poller_state::pausing:
        if (on_active_list)
            active_remove(t, p);
        p->state = poller_state::paused;
        TAILQ_INSERT_TAIL(&t->paused_pollers, p, tailq);
        return false;
    // Covers a plain run and a pause that the callback itself took back. The caller puts a timed
    // poller back on its list.
    default:
        p->state = poller_state::waiting;
        return true;
    }
}

void thread_check_exited(struct spdk_thread *t, uint64_t now)
{
    // A thread may go once it holds no pollers, paused ones included, no channels and no messages.
    // Released channels count until their deferred release message has run.
    if (TAILQ_EMPTY(&t->active_pollers) && TAILQ_EMPTY(&t->timer_pollers) && TAILQ_EMPTY(&t->paused_pollers) &&
        TAILQ_EMPTY(&t->io_channels) && !t->msgs.pending() && t->critical_msg.load() == nullptr) {
        t->state.store(THREAD_EXITED);
        return;
    }
    // `now` may have been read before the exit was asked for inside this very poll: a clock behind the start
    // counts as no time gone, never as a wrapped-around eternity.
    uint64_t gone = now > t->exit_start ? now - t->exit_start : 0;
    if (gone > kExitTimeoutSec * spdk_get_ticks_hz()) {
        SPDK_ERRLOG("thread %s did not release its pollers and channels within %d s, forcing it to exit\n",
                    t->name, (int)kExitTimeoutSec);
        t->state.store(THREAD_EXITED);
    }
}

// Wakes the thread's reactor when it sleeps; seq_cst pairs with the reactor's own sleeping store and
// pending check, so a message is never left behind a sleep.
void thread_kick(struct spdk_thread *t)
{
    // Null until a reactor has been assigned; the message then simply waits in the queue for the
    // first poll.
    spdk_rt_waker *w = t->waker.load(std::memory_order_seq_cst);
    if (w && w->sleeping.load(std::memory_order_seq_cst))
        spdk_rt_waker_kick(w);
}

void thread_free(struct spdk_thread *t)
{
    spdk_msg *m;
    // Messages left in the queue are dropped without being run; just their records are recovered.
    while ((m = t->msgs.pop()) != nullptr)
        msg_put(m);
    for (poller_list *l : {&t->active_pollers, &t->timer_pollers, &t->paused_pollers}) {
        struct spdk_poller *p;
        while ((p = TAILQ_FIRST(l)) != nullptr) {
            TAILQ_REMOVE(l, p, tailq);
            free(p);
        }
    }
    if (!TAILQ_EMPTY(&t->io_channels))
        SPDK_ERRLOG("thread %s destroyed with IO channels still held\n", t->name);
    // The object was built by placement new in an aligned_alloc block, so it takes an explicit
    // destructor call and then free, not delete.
    t->~spdk_thread();
    free(t);
}

} // namespace

void spdk_rt_thread_set_waker(struct spdk_thread *thread, spdk_rt_waker *w)
{
    thread->waker.store(w, std::memory_order_seq_cst);
}

// Belongs to the thread's own reactor, because the queue check reads the consumer's tail.
bool spdk_rt_thread_has_pending(struct spdk_thread *thread)
{
    return thread->critical_msg.load(std::memory_order_seq_cst) != nullptr || thread->msgs.pending();
}

// The list is sorted, so its first entry is the nearest. The value is an absolute tick, and
// UINT64_MAX for none lets a caller take a plain minimum over threads.
uint64_t spdk_rt_thread_next_deadline(struct spdk_thread *thread)
{
    struct spdk_poller *p = TAILQ_FIRST(&thread->timer_pollers);
    return p ? p->next_run : UINT64_MAX;
}

extern "C" {

void spdk_rt_test_fail_thread_create(int after) { g_fail_create_after.store(after); }

// spdk_thread_create reads both values, so they must be set before the first thread is created.
int spdk_thread_lib_init(spdk_new_thread_fn new_thread_fn, size_t ctx_sz)
{
    g_new_thread_fn = new_thread_fn;
    g_ctx_sz = ctx_sz;
    return 0;
}

// Without an operation callback no placement hook is left: a created thread is reported to nobody,
// and the caller has to poll it.
int spdk_thread_lib_init_ext(spdk_thread_op_fn thread_op_fn, spdk_thread_op_supported_fn thread_op_supported_fn,
                             size_t ctx_sz)
{
    if (thread_op_fn != nullptr) {
        SPDK_ERRLOG("thread operation callbacks are not supported\n");
        return -ENOTSUP;
    }
    return spdk_thread_lib_init(nullptr, ctx_sz);
}

void spdk_thread_lib_fini(void)
{
    g_new_thread_fn = nullptr;
    g_ctx_sz = 0;
}

struct spdk_thread *spdk_thread_create(const char *name, struct spdk_cpuset *cpumask)
{
    int countdown = g_fail_create_after.load();
    // Counts down to one refusal: after 2, two creations succeed, the third fails and the counter
    // rests at -1, which means off. A failed exchange reloads countdown, so concurrent creators
    // each use up one step.
    while (countdown >= 0 && !g_fail_create_after.compare_exchange_weak(countdown, countdown - 1)) {
    }
    if (countdown == 0) {
        SPDK_ERRLOG("thread creation refused by the test hook\n");
        return nullptr;
    }

    // aligned_alloc wants a size that is a multiple of the alignment, so 1000 bytes become 1024.
    void *mem = aligned_alloc(64, (kThreadCtxOffset + g_ctx_sz + 63) / 64 * 64);
    if (mem == nullptr)
        return nullptr;
    memset(mem, 0, kThreadCtxOffset + g_ctx_sz);
    auto *t = new (mem) spdk_thread;
    t->state.store(THREAD_RUNNING);
    t->msgs.init();
    t->critical_msg.store(nullptr);
    t->waker.store(nullptr);
    t->foreign_senders.store(0);
    TAILQ_INIT(&t->active_pollers);
    TAILQ_INIT(&t->timer_pollers);
    TAILQ_INIT(&t->paused_pollers);
    TAILQ_INIT(&t->io_channels);
    // Without a mask the thread may run on any core: negating an empty set gives the full one.
    if (cpumask)
        spdk_cpuset_copy(&t->cpumask, cpumask);
    else
        spdk_cpuset_negate(&t->cpumask);

    {
        std::lock_guard<std::mutex> g(g_threads_lock);
        // Ids start at 1 and are not reused, so 0 can stand for no thread.
        t->id = g_next_thread_id++;
        TAILQ_INSERT_TAIL(&g_threads, t, tailq);
    }
    if (name)
        snprintf(t->name, sizeof(t->name), "%s", name);
    else
        snprintf(t->name, sizeof(t->name), "%p", (void *)t);
    g_thread_count.fetch_add(1);

    // The hook gets a thread that is already listed and named, and runs without g_threads_lock, so
    // it may use calls that take the lock. A nonzero result undoes the creation.
    if (g_new_thread_fn && g_new_thread_fn(t) != 0) {
        SPDK_ERRLOG("could not place thread %s\n", t->name);
        {
            std::lock_guard<std::mutex> g(g_threads_lock);
            TAILQ_REMOVE(&g_threads, t, tailq);
        }
        g_thread_count.fetch_sub(1);
        thread_free(t);
        return nullptr;
    }
    return t;
}

void spdk_set_thread(struct spdk_thread *thread) { t_thread = thread; }

// Just marks the thread, from the thread itself. It must be polled on until spdk_thread_is_exited
// says true, as its remaining messages and channel releases run there.
int spdk_thread_exit(struct spdk_thread *thread)
{
    if (thread != t_thread) {
        RT_MISUSE("spdk_thread_exit of %s called on %s\n", thread->name, t_thread ? t_thread->name : "(none)");
        return -EINVAL;
    }
    int expected = THREAD_RUNNING;
    // The exchange succeeds for the first call alone, so repeated calls return 0 without
    // restarting the exit timeout.
    if (thread->state.compare_exchange_strong(expected, THREAD_EXITING))
        thread->exit_start = spdk_get_ticks();
    return 0;
}

bool spdk_thread_is_exited(struct spdk_thread *thread) { return thread->state.load() == THREAD_EXITED; }
bool spdk_rt_thread_is_running(struct spdk_thread *thread) { return thread->state.load() == THREAD_RUNNING; }

// Records in the pthread caches are not part of pool_free, so allocated minus pool_free covers
// both messages in flight and cached records.
void spdk_rt_msg_pool_get_stats(struct spdk_rt_msg_pool_stats *stats)
{
    std::lock_guard<std::mutex> g(g_msg_pool.lock);
    stats->allocated = g_msg_pool.made;
    stats->pool_free = g_msg_pool.free_count;
}

void spdk_thread_destroy(struct spdk_thread *thread)
{
    if (thread->state.load() != THREAD_EXITED)
        RT_MISUSE("spdk_thread_destroy of thread %s that has not exited\n", thread->name);
    {
        // Taken off the list before anything is freed: iter_send_next picks and sends under this
        // lock, so no walk can reach the thread from here on.
        std::lock_guard<std::mutex> g(g_threads_lock);
        TAILQ_REMOVE(&g_threads, thread, tailq);
    }
    g_thread_count.fetch_sub(1);
    if (t_thread == thread)
        t_thread = nullptr;
    // A message from a plain pthread may have run (and ended this thread) before its sender woke the reactor.
    while (thread->foreign_senders.load(std::memory_order_seq_cst) != 0)
        sched_yield();
    thread_free(thread);
}

// Null when spdk_thread_lib_init asked for no context; otherwise the area behind the thread
// record, in the same allocation.
void *spdk_thread_get_ctx(struct spdk_thread *thread)
{
    return g_ctx_sz ? reinterpret_cast<uint8_t *>(thread) + kThreadCtxOffset : nullptr;
}

// Inverse of spdk_thread_get_ctx by the same fixed offset; the pointer must be the start of the
// context area.
struct spdk_thread *spdk_thread_get_from_ctx(void *ctx)
{
    return ctx ? reinterpret_cast<spdk_thread *>(static_cast<uint8_t *>(ctx) - kThreadCtxOffset) : nullptr;
}

struct spdk_cpuset *spdk_thread_get_cpumask(struct spdk_thread *thread) { return &thread->cpumask; }

int spdk_thread_set_cpumask(struct spdk_cpuset *cpumask)
{
    SPDK_ERRLOG("moving threads between reactors is not supported\n");
    return -ENOTSUP;
}

// One round: the critical message, a batch of messages, the active pollers, the timers that are
// due, then the exit check. Returns 1 if a message ran or a poller reported work, else 0. max_msgs
// of 0 means the full batch of 8, and now of 0 means read the clock.
int spdk_thread_poll(struct spdk_thread *thread, uint32_t max_msgs, uint64_t now)
{
    // Restored at the end, so a callback that polls another thread gets its own thread back.
    struct spdk_thread *prev = t_thread;
    t_thread = thread;
    if (now == 0)
        now = spdk_get_ticks();
    int rc = 0;

    // A plain load first: the exchange is a locked instruction, and the slot is nearly always empty.
    if (thread->critical_msg.load(std::memory_order_relaxed) != nullptr) {
        // The slot is emptied before the call, so the function may post the next critical message
        // itself.
        if (spdk_msg_fn fn = thread->critical_msg.exchange(nullptr, std::memory_order_acquire)) {
            fn(nullptr);
            rc = 1;
        }
    }

    // Take the batch first: messages sent while it runs wait for a later iteration.
    uint32_t max = (max_msgs == 0 || max_msgs > kMsgBatch) ? kMsgBatch : max_msgs;
    spdk_msg *batch[kMsgBatch];
    uint32_t n = 0;
    while (n < max && (batch[n] = thread->msgs.pop()) != nullptr)
        n++;
    for (uint32_t i = 0; i < n; i++) {
        spdk_msg_fn fn = batch[i]->fn;
        void *arg = batch[i]->arg;
        // fn and arg are copied out first, because the record goes back before the call and a send
        // made inside fn may reuse it at once.
        msg_put(batch[i]);
        fn(arg);
    }
    if (n)
        rc = 1;

    for (struct spdk_poller *p = TAILQ_FIRST(&thread->active_pollers); p; p = thread->active_next) {
        // The successor is stored in the thread, not in a local, because the callback may
        // unregister it. With A, B, C listed, A removing B makes active_remove move the cursor to
        // C.
        thread->active_next = TAILQ_NEXT(p, tailq);
        p->state = poller_state::running;
        if (p->fn(p->arg) > 0)
            rc = 1;
        poller_after_run(thread, p, true);
    }
    thread->active_next = nullptr;

    struct spdk_poller *p;
    // now stays fixed for the loop, and a poller that lives on gets a deadline of at least now +
    // 1, so the same timer does not run twice in one poll.
    while ((p = TAILQ_FIRST(&thread->timer_pollers)) != nullptr && p->next_run <= now) {
        // Off the list before the callback runs, so an unregister or pause from inside just
        // changes the state.
        TAILQ_REMOVE(&thread->timer_pollers, p, tailq);
        p->state = poller_state::running;
        if (p->fn(p->arg) > 0)
            rc = 1;
        if (poller_after_run(thread, p, false)) {
            // Counted from now, not from the missed deadline, so a late poller does not run in
            // bursts: due at 100 with period 10 and run at 135, it is next due at 145.
            p->next_run = now + p->period_ticks;
            timer_insert(thread, p);
        }
    }

    // Comes last, so that what the callbacks released in this round already counts.
    if (thread->state.load(std::memory_order_relaxed) == THREAD_EXITING)
        thread_check_exited(thread, now);

    t_thread = prev;
    return rc;
}

// Gives an absolute tick like spdk_rt_thread_next_deadline, but 0 when there is no timed poller.
uint64_t spdk_thread_next_poller_expiration(struct spdk_thread *thread)
{
    struct spdk_poller *p = TAILQ_FIRST(&thread->timer_pollers);
    return p ? p->next_run : 0;
}

int spdk_thread_has_active_pollers(struct spdk_thread *thread) { return !TAILQ_EMPTY(&thread->active_pollers); }

// Paused pollers do not count here, although they do hold up a thread's exit.
bool spdk_thread_has_pollers(struct spdk_thread *thread)
{
    return !TAILQ_EMPTY(&thread->active_pollers) || !TAILQ_EMPTY(&thread->timer_pollers);
}

bool spdk_thread_is_idle(struct spdk_thread *thread)
{
    return !spdk_rt_thread_has_pending(thread) && !spdk_thread_has_pollers(thread);
}

uint32_t spdk_thread_get_count(void) { return g_thread_count.load(); }

struct spdk_thread *spdk_get_thread(void) { return t_thread; }

const char *spdk_thread_get_name(const struct spdk_thread *thread) { return thread->name; }

uint64_t spdk_thread_get_id(const struct spdk_thread *thread) { return thread->id; }

// Linear search. The lock is dropped on return, so the caller must know by other means that the
// thread is not being destroyed.
struct spdk_thread *spdk_thread_get_by_id(uint64_t id)
{
    std::lock_guard<std::mutex> g(g_threads_lock);
    struct spdk_thread *t;
    TAILQ_FOREACH(t, &g_threads, tailq) {
        if (t->id == id)
            return t;
    }
    return nullptr;
}

namespace {

// Counts a sender on no SPDK thread in the target's foreign_senders for the length of a send.
struct foreign_send {
    // Null when the sender runs on an SPDK thread. The choice is made once in the constructor, so
    // the destructor undoes exactly what was done.
    std::atomic<uint32_t> *count;
    explicit foreign_send(struct spdk_thread *t) : count(t_thread ? nullptr : &t->foreign_senders)
    {
        if (count)
            count->fetch_add(1, std::memory_order_seq_cst);
    }
    ~foreign_send()
    {
        if (count)
            count->fetch_sub(1, std::memory_order_seq_cst);
    }
};

} // namespace

// Queues fn to run on the target in a later poll, even when sent to the calling thread. Returns
// -EIO for an exited thread and -ENOMEM without a record; in both cases fn will not run and ctx
// stays with the caller.
int spdk_thread_send_msg(const struct spdk_thread *cthread, spdk_msg_fn fn, void *ctx)
{
    auto *thread = const_cast<struct spdk_thread *>(cthread);
    // Comes before the first read of the target and lasts until after the wake-up, since
    // spdk_thread_destroy frees the thread once this count is zero.
    foreign_send guard(thread);
    if (thread->state.load(std::memory_order_seq_cst) == THREAD_EXITED)
        return -EIO;
    spdk_msg *m = msg_get();
    if (m == nullptr)
        return -ENOMEM;
    m->fn = fn;
    m->arg = ctx;
    thread->msgs.push(m);
    thread_kick(thread);
    return 0;
}

// Needs no pool record, so it cannot fail for memory. The slot holds one function: -EIO means an
// earlier one has not been picked up yet.
int spdk_thread_send_critical_msg(struct spdk_thread *thread, spdk_msg_fn fn)
{
    foreign_send guard(thread);
    spdk_msg_fn expected = nullptr;
    if (!thread->critical_msg.compare_exchange_strong(expected, fn, std::memory_order_seq_cst))
        return -EIO;
    thread_kick(thread);
    return 0;
}

} // extern "C"

namespace {

// A zeroed iteration owned by the calling SPDK thread; nullptr (logged) off one or without memory.
struct spdk_io_channel_iter *iter_new(const char *kind, spdk_msg_fn step, spdk_msg_fn done)
{
    if (t_thread == nullptr) {
        SPDK_ERRLOG("spdk_for_each_%s off an SPDK thread\n", kind);
        return nullptr;
    }
    auto *i = static_cast<spdk_io_channel_iter *>(calloc(1, sizeof(spdk_io_channel_iter)));
    if (i == nullptr) {
        SPDK_ERRLOG("no memory for a %s iteration\n", kind);
        return nullptr;
    }
    i->thread_fn = step;
    i->thread_cpl = done;
    i->orig_thread = t_thread;
    return i;
}

// Walks the global thread list one thread per message, starting after `from` (or at the head).
void iter_send_next(struct spdk_io_channel_iter *i, struct spdk_thread *from)
{
    {
        // Held across the send as well, so the chosen thread cannot be taken off the list and
        // freed in between.
        std::lock_guard<std::mutex> g(g_threads_lock);
        struct spdk_thread *t = from ? TAILQ_NEXT(from, tailq) : TAILQ_FIRST(&g_threads);
        for (; t; t = TAILQ_NEXT(t, tailq)) {
            // A thread that refuses the message, having exited or for want of a record, is passed
            // over and the walk tries the next one.
            if (spdk_thread_send_msg(t, i->thread_fn, i) == 0)
                return;
        }
    }
    // End of the list: the completion runs on the thread that started the walk.
    spdk_thread_send_msg(i->orig_thread, i->thread_cpl, i);
}

void for_each_thread_step(void *arg)
{
    auto *i = static_cast<spdk_io_channel_iter *>(arg);
    i->user_thread_fn(i->ctx);
    // The message runs on the visited thread, so t_thread is the place to go on from.
    iter_send_next(i, t_thread);
}

void for_each_thread_done(void *arg)
{
    auto *i = static_cast<spdk_io_channel_iter *>(arg);
    if (i->user_thread_cpl)
        i->user_thread_cpl(i->ctx);
    free(i);
}

void for_each_channel_step(void *arg)
{
    auto *i = static_cast<spdk_io_channel_iter *>(arg);
    // Saved because spdk_for_each_channel_continue may come later, after this step has returned.
    i->cur_thread = t_thread;
    struct spdk_io_channel *ch;
    TAILQ_FOREACH(ch, &t_thread->io_channels, tailq) {
        // A channel with no references left is merely waiting for its release message and is not
        // shown to the caller.
        if (ch->dev->io_device == i->io_device && ch->ref > 0)
            break;
    }
    // TAILQ_FOREACH leaves a null pointer when it runs to the end: this thread has no such
    // channel, so the walk moves on by itself.
    if (ch == nullptr) {
        iter_send_next(i, t_thread);
        return;
    }
    i->ch = ch;
    // The walk rests here until fn, or something it started, calls spdk_for_each_channel_continue.
    i->fn(i);
}

void for_each_channel_done(void *arg)
{
    auto *i = static_cast<spdk_io_channel_iter *>(arg);
    i->ch = nullptr;
    if (i->cpl)
        i->cpl(i, i->status);
    free(i);
}

// Call with g_devlist_lock held. It also finds devices that are unregistered but still have
// channels, so callers check that flag themselves.
io_device *io_device_find(void *io_device)
{
    struct io_device *d;
    TAILQ_FOREACH(d, &g_io_devices, tailq) {
        if (d->io_device == io_device)
            return d;
    }
    return nullptr;
}

void io_device_unregister_done(void *arg)
{
    auto *d = static_cast<io_device *>(arg);
    if (d->unregister_cb)
        d->unregister_cb(d->io_device);
    free(d);
}

// Called with the device already off the list.
void io_device_finish(io_device *d)
{
    // The callback goes to the thread that asked for the unregistration. If there was none, or it
    // takes no message, the callback runs right here.
    if (d->unregister_thread == nullptr || spdk_thread_send_msg(d->unregister_thread, io_device_unregister_done, d) != 0)
        io_device_unregister_done(d);
}

// Frees a channel already off its thread's list and drops its device reference; the last reference of an
// unregistered device finishes the device.
void channel_free(struct io_device *d, struct spdk_io_channel *ch)
{
    bool done;
    {
        std::lock_guard<std::mutex> g(g_devlist_lock);
        d->refcnt--;
        // Decided under the lock, so when several threads drop their channels together just the
        // one that brings refcnt to zero finishes the device.
        done = d->unregistered && d->refcnt == 0;
        if (done)
            TAILQ_REMOVE(&g_io_devices, d, tailq);
    }
    free(ch);
    if (done)
        io_device_finish(d);
}

void put_io_channel_msg(void *arg)
{
    auto *ch = static_cast<spdk_io_channel *>(arg);
    // Each put that reached zero sent one message. For put, get, put, destroy_ref is 2: the first
    // message lowers it to 1 and leaves, the second reaches 0 and destroys the channel.
    ch->destroy_ref--;
    if (ch->ref > 0 || ch->destroy_ref > 0)
        return; // revived by a get, or a later put's message finishes the job
    struct io_device *d = ch->dev;
    TAILQ_REMOVE(&ch->thread->io_channels, ch, tailq);
    // Runs without the device lock. The channel still counts in refcnt, so the device record stays
    // valid until channel_free.
    ch->destroy_cb(d->io_device, spdk_io_channel_get_ctx(ch));
    channel_free(d, ch);
}

} // namespace

extern "C" {

// Returns after sending the first message; fn then runs on one thread after another, and cpl, if
// given, runs last on the calling thread.
void spdk_for_each_thread(spdk_msg_fn fn, void *ctx, spdk_msg_fn cpl)
{
    spdk_io_channel_iter *i = iter_new("thread", for_each_thread_step, for_each_thread_done);
    if (i == nullptr)
        return;
    i->user_thread_fn = fn;
    i->user_thread_cpl = cpl;
    i->ctx = ctx;
    iter_send_next(i, nullptr);
}

struct spdk_poller *spdk_poller_register_named(spdk_poller_fn fn, void *arg, uint64_t period_microseconds,
                                               const char *name)
{
    struct spdk_thread *t = t_thread;
    if (t == nullptr) {
        SPDK_ERRLOG("poller registered off an SPDK thread\n");
        return nullptr;
    }
    if (t->state.load() != THREAD_RUNNING) {
        SPDK_ERRLOG("thread %s is exiting, no new poller\n", t->name);
        return nullptr;
    }
    auto *p = static_cast<spdk_poller *>(calloc(1, sizeof(spdk_poller)));
    if (p == nullptr)
        return nullptr;
    p->fn = fn;
    p->arg = arg;
    p->thread = t;
    p->state = poller_state::waiting;
    snprintf(p->name, sizeof(p->name), "%s", name ? name : "poller");
    p->period_ticks = usec_to_ticks(period_microseconds);
    // A period shorter than one tick rounds to 0, which would mean run on each poll; 1 keeps the
    // poller timed.
    if (period_microseconds && p->period_ticks == 0)
        p->period_ticks = 1;
    poller_schedule(t, p);
    return p;
}

struct spdk_poller *spdk_poller_register(spdk_poller_fn fn, void *arg, uint64_t period_microseconds)
{
    return spdk_poller_register_named(fn, arg, period_microseconds, nullptr);
}

void spdk_poller_unregister(struct spdk_poller **ppoller)
{
    struct spdk_poller *p = *ppoller;
    if (p == nullptr)
        return;
    *ppoller = nullptr;
    if (!poller_check_thread(p, "unregister"))
        return;
    // The poll loop still uses the record after the callback returns, so it cannot be freed yet.
    if (p->state == poller_state::running || p->state == poller_state::pausing) {
        p->state = poller_state::unregistered; // freed by the loop once its callback returns
        return;
    }
    poller_unlink(p);
    free(p);
}

void spdk_poller_pause(struct spdk_poller *p)
{
    if (!poller_check_thread(p, "pause"))
        return;
    switch (p->state) {
    // Takes effect after the callback returns; until then the poller stays as the loop expects it.
    case poller_state::running:
        p->state = poller_state::pausing;
        break;
    case poller_state::waiting:
        // Must come before the state changes, since poller_unlink picks the list from the state.
        poller_unlink(p);
        p->state = poller_state::paused;
        TAILQ_INSERT_TAIL(&p->thread->paused_pollers, p, tailq);
        break;
    default:
        break;
    }
}

void spdk_poller_resume(struct spdk_poller *p)
{
    if (!poller_check_thread(p, "resume"))
        return;
    switch (p->state) {
    // The pause was asked for in this same callback and not carried out yet, so it is simply
    // cancelled.
    case poller_state::pausing:
        p->state = poller_state::running;
        break;
    case poller_state::paused:
        TAILQ_REMOVE(&p->thread->paused_pollers, p, tailq);
        p->state = poller_state::waiting;
        // A timed poller waits a full period from now; time served before the pause does not
        // count.
        poller_schedule(p->thread, p);
        break;
    default:
        break;
    }
}

// The pointer is just the key. There is no return value: a failed allocation or a duplicate
// pointer is logged and the call has no effect.
void spdk_io_device_register(void *io_device, spdk_io_channel_create_cb create_cb,
                             spdk_io_channel_destroy_cb destroy_cb, uint32_t ctx_size, const char *name)
{
    auto *d = static_cast<struct io_device *>(calloc(1, sizeof(struct io_device)));
    if (d == nullptr) {
        SPDK_ERRLOG("no memory for io_device %s\n", name ? name : "");
        return;
    }
    d->io_device = io_device;
    d->create_cb = create_cb;
    d->destroy_cb = destroy_cb;
    d->ctx_size = ctx_size;
    if (name)
        snprintf(d->name, sizeof(d->name), "%s", name);
    else
        snprintf(d->name, sizeof(d->name), "%p", io_device);
    std::lock_guard<std::mutex> g(g_devlist_lock);
    if (io_device_find(io_device)) {
        SPDK_ERRLOG("io_device %p already registered\n", io_device);
        free(d);
        return;
    }
    TAILQ_INSERT_TAIL(&g_io_devices, d, tailq);
}

// With channels open, this only marks the device; the last channel_free then completes it.
// unregister_cb is therefore the sign that the device is no longer in use.
void spdk_io_device_unregister(void *io_device, spdk_io_device_unregister_cb unregister_cb)
{
    struct io_device *d;
    bool done;
    {
        std::lock_guard<std::mutex> g(g_devlist_lock);
        d = io_device_find(io_device);
        if (d == nullptr || d->unregistered) {
            SPDK_ERRLOG("io_device %p not registered\n", io_device);
            return;
        }
        d->unregistered = true;
        d->unregister_cb = unregister_cb;
        // Null when called from a plain pthread; io_device_finish then runs the callback in place.
        d->unregister_thread = t_thread;
        done = d->refcnt == 0;
        if (done)
            TAILQ_REMOVE(&g_io_devices, d, tailq);
    }
    if (done)
        io_device_finish(d);
}

// One channel per device and thread: a repeated call raises ref and returns the same channel, and
// each successful call needs its own spdk_put_io_channel.
struct spdk_io_channel *spdk_get_io_channel(void *io_device)
{
    struct spdk_thread *t = t_thread;
    if (t == nullptr) {
        SPDK_ERRLOG("spdk_get_io_channel off an SPDK thread\n");
        return nullptr;
    }
    if (t->state.load() == THREAD_EXITED) {
        SPDK_ERRLOG("thread %s has exited\n", t->name);
        return nullptr;
    }
    struct spdk_io_channel *ch;
    struct io_device *d;
    {
        std::lock_guard<std::mutex> g(g_devlist_lock);
        d = io_device_find(io_device);
        if (d == nullptr || d->unregistered) {
            SPDK_ERRLOG("io_device %p not registered\n", io_device);
            return nullptr;
        }
        TAILQ_FOREACH(ch, &t->io_channels, tailq) {
            if (ch->dev == d) {
                // This may revive a channel whose ref is 0 and whose release message is still
                // queued; put_io_channel_msg sees the new reference and leaves it alone.
                ch->ref++;
                return ch;
            }
        }
        // The device's context area follows the channel header in one zeroed block.
        ch = static_cast<spdk_io_channel *>(calloc(1, SPDK_IO_CHANNEL_STRUCT_SIZE + d->ctx_size));
        if (ch == nullptr)
            return nullptr;
        ch->dev = d;
        ch->destroy_cb = d->destroy_cb;
        ch->thread = t;
        ch->ref = 1;
        TAILQ_INSERT_TAIL(&t->io_channels, ch, tailq);
        // Counted before create_cb runs, so an unregister from another thread cannot finish the
        // device in the meantime.
        d->refcnt++;
    }
    // Called without the lock, so the callback may itself get channels of other devices. On
    // failure the channel is undone without destroy_cb.
    if (d->create_cb(io_device, spdk_io_channel_get_ctx(ch)) != 0) {
        TAILQ_REMOVE(&t->io_channels, ch, tailq);
        channel_free(d, ch);
        return nullptr;
    }
    return ch;
}

void spdk_put_io_channel(struct spdk_io_channel *ch)
{
    if (ch->thread != t_thread) {
        RT_MISUSE("channel of %s put on thread %s\n", ch->thread->name, t_thread ? t_thread->name : "(none)");
        return;
    }
    if (ch->ref == 0) {
        RT_MISUSE("channel put after its last reference\n");
        return;
    }
    if (--ch->ref > 0)
        return;
    // The last put does not destroy at once: a message does, so a get made before it runs keeps
    // the channel, and the destroy callback does not run inside the caller.
    ch->destroy_ref++;
    if (spdk_thread_send_msg(ch->thread, put_io_channel_msg, ch) != 0)
        SPDK_ERRLOG("could not schedule the release of a channel on %s\n", ch->thread->name);
}

// Inverse of spdk_io_channel_get_ctx; the pointer must be the start of the channel's context.
struct spdk_io_channel *spdk_io_channel_from_ctx(void *ctx)
{
    return reinterpret_cast<spdk_io_channel *>(static_cast<uint8_t *>(ctx) - SPDK_IO_CHANNEL_STRUCT_SIZE);
}

struct spdk_thread *spdk_io_channel_get_thread(struct spdk_io_channel *ch) { return ch->thread; }

void *spdk_io_channel_get_io_device(struct spdk_io_channel *ch) { return ch->dev->io_device; }

// Visits the threads in turn and calls fn on those that hold a channel of the device. cpl runs on
// the calling thread, also when no channel was found.
void spdk_for_each_channel(void *io_device, spdk_channel_msg fn, void *ctx, spdk_channel_for_each_cpl cpl)
{
    spdk_io_channel_iter *i = iter_new("channel", for_each_channel_step, for_each_channel_done);
    if (i == nullptr)
        return;
    i->io_device = io_device;
    i->fn = fn;
    i->ctx = ctx;
    i->cpl = cpl;
    iter_send_next(i, nullptr);
}

void *spdk_io_channel_iter_get_io_device(struct spdk_io_channel_iter *i) { return i->io_device; }
struct spdk_io_channel *spdk_io_channel_iter_get_channel(struct spdk_io_channel_iter *i) { return i->ch; }
void *spdk_io_channel_iter_get_ctx(struct spdk_io_channel_iter *i) { return i->ctx; }

void spdk_for_each_channel_continue(struct spdk_io_channel_iter *i, int status)
{
    i->ch = nullptr;
    // A nonzero status ends the walk early: the remaining threads are not visited and the
    // completion receives this status.
    if (status != 0) {
        i->status = status;
        spdk_thread_send_msg(i->orig_thread, i->thread_cpl, i);
        return;
    }
    iter_send_next(i, i->cur_thread);
}

} // extern "C"
