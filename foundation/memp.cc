// DMA memory pool and its resource manager.
#include "foundation/memp.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/backtrace.h"
#include "foundation/io_threads.h"
#include "foundation/logger.h"
#include "spdk/thread.h"

namespace {

// Request sizes are rounded up to this unit in memp_alloc. One bitmap bit stands for at least this
// many bytes, so MEMP_BITMAP_WORDS must cover MEMP_CHUNK_SIZE / 1024 bits.
constexpr uint64_t kSlotUnit = 1024;
constexpr size_t kHandleBlock = 8192;
constexpr size_t kHandlesPerBlock = kHandleBlock / sizeof(memp_req);
static_assert(sizeof(memp_req) == 32, "four words per handle");

// The first word of a stacked item holds the stack link, so whatever the item itself keeps there
// must be finished with before it is pushed.
void **item_link(void *item) { return static_cast<void **>(item); }

// Lock-free push. A failed exchange reloads old, so the link and count are rebuilt from the
// current head on each try. The release order publishes the link and the item's contents to
// whoever pops it.
void stack_push(resman_stack *st, void *item)
{
    resman_head old = st->head.load(std::memory_order_relaxed);
    resman_head nh;
    do {
        __atomic_store_n(item_link(item), old.top, __ATOMIC_RELAXED);
        nh = {item, old.count + 1};
    } while (!st->head.compare_exchange_weak(old, nh, std::memory_order_release, std::memory_order_relaxed));
}

// Reads the link of an item that another thread may pop at the same moment, so items must stay
// allocated while the stack is in use. A stale link does no harm because the exchange then fails
// and the value is dropped.
void *stack_pop(resman_stack *st)
{
    resman_head old = st->head.load(std::memory_order_acquire);
    resman_head nh;
    do {
        if (old.top == nullptr)
            return nullptr;
        // The item may be popped and pushed again meanwhile; the count makes the CAS fail then.
        nh = {__atomic_load_n(item_link(old.top), __ATOMIC_RELAXED), old.count + 1};
    } while (!st->head.compare_exchange_weak(old, nh, std::memory_order_acquire, std::memory_order_acquire));
    return old.top;
}

// Only a snapshot: another thread can push or pop right after the load.
bool stack_empty(resman_stack *st) { return st->head.load(std::memory_order_acquire).top == nullptr; }

// Rounds up: 0 bytes need 0 chunks, 1 byte needs 1, and MEMP_CHUNK_SIZE + 1 bytes need 2.
uint64_t chunks_for(uint64_t bytes) { return (bytes + MEMP_CHUNK_SIZE - 1) / MEMP_CHUNK_SIZE; }

// Class lists: doubly linked through next and a back link to whoever points at the chunk.
void list_push_head(memp_chunk **head, memp_chunk *c)
{
    c->next = *head;
    if (c->next)
        c->next->prev = &c->next;
    c->prev = head;
    *head = c;
}

// Needs no list head: prev addresses either the head or the previous chunk's next, so one store
// serves both. The chunk must be on a list, since prev is followed unchecked.
void list_unlink(memp_chunk *c)
{
    *c->prev = c->next;
    if (c->next)
        c->next->prev = c->prev;
    c->next = nullptr;
    c->prev = nullptr;
}

// A separate load and store, not an atomic add, so each counter may have only one writer at a
// time. The atomic type lets other threads read it without tearing.
void count_inc(std::atomic<uint64_t> &c) { c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
void count_dec(std::atomic<uint64_t> &c) { c.store(c.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed); }

// Thread index -1 maps to slot 0 and index n to slot n + 1; schedule_poll reverses this when it
// looks up the thread.
memp_thread *slot_of(memp *pool, int thread_idx)
{
    tarn_assert(thread_idx >= -1 && (uint64_t)(thread_idx + 1) < pool->slot_count, "memory pool thread index out of range");
    return &pool->slots[thread_idx + 1];
}

// Demand is counted in chunks per size class, not in bytes, so resman hears only about chunk
// boundaries being crossed. One step is enough because b is at most one chunk, which raises the
// rounded-up count by at most 1.
void add_requested(memp *pool, uint64_t s, uint64_t b)
{
    memp_thread *t = &pool->slots[s];
    int c = memp_size_class(b);
    uint64_t old = t->requested[c];
    t->requested[c] = old + b;
    if (chunks_for(old + b) != chunks_for(old))
        resman_inc_demand(&pool->rm, s);
}

// Mirror of add_requested. It must get the same rounded size that was added, or the byte total and
// the chunk demand drift away from the live and waiting requests.
void sub_requested(memp *pool, uint64_t s, uint64_t b)
{
    memp_thread *t = &pool->slots[s];
    int c = memp_size_class(b);
    uint64_t old = t->requested[c];
    tarn_assert(old >= b, "memory pool requested bytes underflow");
    t->requested[c] = old - b;
    if (chunks_for(old - b) != chunks_for(old))
        resman_dec_demand(&pool->rm, s);
}

// Runs once the last reference is gone. The DMA buffer is not released here; it stays with whoever
// passed it to memp_init.
void pool_free(memp *pool)
{
    for (uint64_t s = 0; s < pool->slot_count; s++) {
        void *b = pool->slots[s].handle_blocks;
        while (b) {
            // The first word of each block links to the next one, so it has to be read before the
            // block is freed.
            void *next = *static_cast<void **>(b);
            free(b);
            b = next;
        }
    }
    resman_clear(&pool->rm);
    delete[] pool->chunks;
    delete[] pool->slots;
    delete pool;
}

// The creator holds one reference and each poll message in flight holds another, so a queued
// message can't find its pool gone.
void pool_unref(memp *pool)
{
    if (pool->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        pool_free(pool);
}

void poll_msg(void *arg)
{
    auto *t = static_cast<memp_thread *>(arg);
    memp *pool = t->pool;
    // Cleared before the queue is served: a free that comes during the poll can then send a new
    // message, and its wakeup is not lost.
    t->poll_scheduled.store(false, std::memory_order_release);
    // refs > 1 here unless the creator already destroyed the pool (nothing can be pending then).
    if (pool->refs.load(std::memory_order_acquire) > 1)
        memp_thread_poll_impl(t);
    // Must come last, because t lives inside the pool that this call may free.
    pool_unref(pool);
}

// One poll message per slot in flight at most; the slot's thread clears the flag before serving.
void schedule_poll(memp *pool, uint64_t s)
{
    memp_thread *t = &pool->slots[s];
    if (t->poll_scheduled.exchange(true, std::memory_order_acq_rel))
        return;
    struct spdk_thread *th = spdk_io_mgr_get_thread((int)s - 1);
    // Taken before sending, since the message may run and drop its reference before the send
    // returns.
    pool->refs.fetch_add(1, std::memory_order_relaxed);
    if (th == nullptr || spdk_thread_send_msg(th, poll_msg, t) != 0) {
        // The message will not run, so its reference and flag are taken back here. The waiters
        // stay queued, and a later alloc on the slot or a free into it tries again.
        pool->refs.fetch_sub(1, std::memory_order_relaxed);
        t->poll_scheduled.store(false, std::memory_order_release);
        tarn_log_err("Thread %zu failed to schedule a pool poll", (size_t)s);
    }
}

// Handles are recycled through the slot's free list and their blocks go back to malloc only in
// pool_free.
memp_req *take_handle(memp_thread *t)
{
    if (t->free_handles) {
        memp_req *h = t->free_handles;
        t->free_handles = h->next;
        return h;
    }
    auto *block = static_cast<memp_req *>(calloc(1, kHandleBlock));
    if (block == nullptr)
        return nullptr;
    // Piece 0 links the block, pieces 1..254 join the free list, the last one serves this request.
    *reinterpret_cast<void **>(block) = t->handle_blocks;
    t->handle_blocks = block;
    // Counting down leaves piece 1 at the head of the free list. Stopping at 1 spares the link in
    // piece 0.
    for (size_t i = kHandlesPerBlock - 2; i >= 1; i--) {
        block[i].next = t->free_handles;
        t->free_handles = &block[i];
    }
    return &block[kHandlesPerBlock - 1];
}

// Overwrites next, so the handle must already be off the pending queue.
void give_handle(memp_thread *t, memp_req *h)
{
    h->next = t->free_handles;
    t->free_handles = h;
}

} // namespace

// Maps a rounded size to a list index: 1024, 2048 and 3072 give 0, 1 and 2; 4096 to 7168 all give
// 3; 8192 gives 4; from 270336 up it is 68. Sizes can share a class, so users must also compare
// slot_size.
int memp_size_class(uint64_t b)
{
    if (b <= 3 * kSlotUnit)
        return (int)(b / kSlotUnit) - 1;
    uint64_t c = b / 4096 + 2;
    return c > 68 ? 68 : (int)c;
}

int resman_init(struct resman *rm, uint64_t clients)
{
    if (clients == 0)
        return -22;
    rm->clients = clients;
    rm->demand.store(0);
    rm->items = 0;
    rm->global.head.store({nullptr, 0});
    rm->held = new (std::nothrow) std::atomic<int32_t>[clients];
    rm->client = new (std::nothrow) resman_client[clients];
    // Either array may have failed alone; delete[] accepts null for the other.
    if (rm->held == nullptr || rm->client == nullptr) {
        delete[] rm->held;
        delete[] rm->client;
        rm->held = nullptr;
        rm->client = nullptr;
        return -12;
    }
    for (uint64_t i = 0; i < clients; i++) {
        rm->held[i].store(0);
        rm->client[i].weighted_demand.store(0);
        rm->client[i].stack.head.store({nullptr, 0});
    }
    return 0;
}

void resman_clear(struct resman *rm)
{
    delete[] rm->held;
    delete[] rm->client;
    rm->held = nullptr;
    rm->client = nullptr;
    rm->clients = 0;
}

// All items must be added before any demand is registered, because weighted_demand is built from
// the item count at that time.
int resman_add(struct resman *rm, void *item)
{
    stack_push(&rm->global, item);
    rm->items++;
    return 0;
}

// weighted_demand holds the client's demand times the item count, which leaves resman_quota with a
// single division.
void resman_inc_demand(struct resman *rm, uint64_t client)
{
    auto &w = rm->client[client].weighted_demand;
    w.store(w.load(std::memory_order_relaxed) + rm->items, std::memory_order_relaxed);
    rm->demand.fetch_add(1);
}

void resman_dec_demand(struct resman *rm, uint64_t client)
{
    auto &w = rm->client[client].weighted_demand;
    w.store(w.load(std::memory_order_relaxed) - rm->items, std::memory_order_relaxed);
    rm->demand.fetch_sub(1);
}

// The client's proportional share of all items, rounded up. With 10 items and demands of 1 and 2,
// the quotas are ceil(10/3) = 4 and ceil(20/3) = 7. Rounding can make the sum exceed the item
// count, so being under quota does not promise an item.
static int64_t resman_quota(struct resman *rm, uint64_t client)
{
    uint64_t d = rm->demand.load();
    if (d == 0)
        return 0;
    uint64_t w = rm->client[client].weighted_demand.load(std::memory_order_relaxed);
    return (int64_t)((w + d - 1) / d);
}

bool resman_quota_exceed(struct resman *rm, uint64_t client)
{
    return rm->held[client].load() - resman_quota(rm, client) > 0;
}

// Tries the client's own idle items, then the global stack, then idle items of clients above their
// quota. held counts items in use plus those on the private stack, so it changes only when an item
// crosses to or from the global stack.
void *resman_get(struct resman *rm, uint64_t client)
{
    if (void *item = stack_pop(&rm->client[client].stack))
        return item; // already counted as held
    if (rm->held[client].load() >= resman_quota(rm, client))
        return nullptr;
    if (void *item = stack_pop(&rm->global)) {
        rm->held[client].fetch_add(1);
        return item;
    }
    bool moved = false;
    // Only idle items on private stacks can be taken back here; an item in use returns through
    // resman_put when its owner is done with it.
    for (uint64_t j = 0; j < rm->clients; j++) {
        while (rm->held[j].load() > resman_quota(rm, j)) {
            void *item = stack_pop(&rm->client[j].stack);
            if (item == nullptr)
                break;
            rm->held[j].fetch_sub(1);
            stack_push(&rm->global, item);
            moved = true;
        }
    }
    if (!moved)
        return nullptr;
    // Another thread may have taken the moved items in the meantime, so this can still come up
    // empty.
    if (void *item = stack_pop(&rm->global)) {
        rm->held[client].fetch_add(1);
        return item;
    }
    return nullptr;
}

// Returns true if the client keeps the item on its private stack, false if it was over quota and
// the item went to the global stack, where other clients can get it.
bool resman_put(struct resman *rm, uint64_t client, void *item)
{
    if (rm->held[client].load() - resman_quota(rm, client) > 0) {
        stack_push(&rm->global, item);
        rm->held[client].fetch_sub(1);
        return false;
    }
    stack_push(&rm->client[client].stack, item);
    return true;
}

struct memp *memp_init(void *buffer, uint64_t size, uint64_t slots)
{
    if (size < MEMP_CHUNK_SIZE) {
        // Without a whole chunk every request would wait for ever.
        tarn_log_err("Memory pool size %zu is below one chunk of %zu bytes", (size_t)size, (size_t)MEMP_CHUNK_SIZE);
        tarn_log_info("Memory pool initialized failed");
        return nullptr;
    }
    auto *pool = new (std::nothrow) memp();
    if (pool == nullptr) {
        tarn_log_info("Memory pool initialized failed");
        return nullptr;
    }
    pool->refs.store(1);
    pool->size = size;
    pool->buffer = static_cast<uint8_t *>(buffer);
    // A tail shorter than one chunk is left unused.
    pool->chunk_count = size / MEMP_CHUNK_SIZE;
    pool->slot_count = slots;
    pool->slots = slots ? new (std::nothrow) memp_thread[slots]() : nullptr;
    pool->chunks = new (std::nothrow) memp_chunk[pool->chunk_count]();
    // Zero slots also ends here, through the null slots pointer.
    if (pool->slots == nullptr || pool->chunks == nullptr || resman_init(&pool->rm, slots) != 0) {
        delete[] pool->slots;
        delete[] pool->chunks;
        delete pool;
        tarn_log_info("Memory pool initialized failed");
        return nullptr;
    }
    for (uint64_t s = 0; s < slots; s++) {
        memp_thread *t = &pool->slots[s];
        t->pool = pool;
        t->pending_count.store(0);
        t->poll_scheduled.store(false);
    }
    for (uint64_t i = 0; i < pool->chunk_count; i++) {
        memp_chunk *c = &pool->chunks[i];
        // No class matches -1, so the first memp_try_alloc to get this chunk lays out its bitmap.
        c->cls = -1;
        c->base = pool->buffer + i * MEMP_CHUNK_SIZE;
        resman_add(&pool->rm, c);
    }
    tarn_log_info("Memory pool initialized for %zu threads, size %zu", (size_t)slots, (size_t)size);
    return pool;
}

void memp_destroy(struct memp *pool)
{
    if (pool == nullptr)
        return;
    pool_unref(pool);
    tarn_log_info("Memory pool destroyed");
}

void *memp_get_buffer(struct memp *pool) { return pool->buffer; }
uint64_t memp_get_size(struct memp *pool) { return pool->size; }

// Returns 1 with *buf set, 2 if no chunk could be had, or 3 if the slot is over its quota. The
// request must already be counted through add_requested, since the quota depends on it.
int memp_try_alloc(struct memp *pool, uint64_t s, uint64_t b, void **buf)
{
    memp_thread *t = &pool->slots[s];
    if (resman_quota_exceed(&pool->rm, s))
        return 3;
    int cls = memp_size_class(b);
    for (memp_chunk *c = t->partial[cls]; c; c = c->next) {
        if (c->slot_size != b)
            continue;
        for (uint64_t w = 0; w < MEMP_BITMAP_WORDS; w++) {
            if (c->bitmap[w] == 0)
                continue;
            // A set bit is a free slot. Word 1, bit 3 is slot 67, which starts 67 * b bytes into
            // the chunk.
            uint64_t bit = (uint64_t)__builtin_ctzll(c->bitmap[w]);
            c->bitmap[w] &= ~(1ull << bit);
            *buf = c->base + (w * 64 + bit) * b;
            // A chunk with no free slot moves to the full list at once; the search above relies on
            // partial lists holding only chunks with room.
            if (--c->free_count == 0) {
                list_unlink(c);
                list_push_head(&t->full[cls], c);
            }
            return 1;
        }
        tarn_fatal("assertion failure: memory pool chunk on a partial list has no free slot");
    }

    auto *c = static_cast<memp_chunk *>(resman_get(&pool->rm, s));
    if (c == nullptr)
        return 2;
    uint64_t k = MEMP_CHUNK_SIZE / b;
    // A chunk comes back only when wholly free, with all its slot bits set, so the same size can
    // reuse the bitmap as it stands.
    if (c->cls != cls || c->slot_size != b) {
        c->cls = cls;
        c->slot_size = b;
        c->slot_count = k;
        memset(c->bitmap, 0, sizeof(c->bitmap));
        for (uint64_t i = 0; i < k; i++)
            c->bitmap[i / 64] |= 1ull << (i % 64);
    }
    c->owner = s;
    // Slot 0 goes to this request. With k == 1 the chunk is full already and must skip the partial
    // list.
    c->free_count = k - 1;
    c->bitmap[0] &= ~1ull;
    list_push_head(k == 1 ? &t->full[cls] : &t->partial[cls], c);
    count_inc(t->counters.chunks);
    count_inc(t->counters.chunks_alloc);
    *buf = c->base;
    return 1;
}

// Serves waiters strictly in order and stops at the first that can't be met, so a large request at
// the head holds back smaller ones behind it. Their bytes were counted when they were queued.
void memp_thread_poll_impl(struct memp_thread *t)
{
    memp *pool = t->pool;
    uint64_t s = (uint64_t)(t - pool->slots);
    while (memp_req *h = t->pending_head) {
        void *buf;
        if (memp_try_alloc(pool, s, h->size, &buf) != 1)
            break;
        t->pending_head = h->next;
        if (t->pending_head == nullptr)
            t->pending_tail = nullptr;
        t->pending_count.fetch_sub(1, std::memory_order_relaxed);
        // Copied out, with the queue and handle settled first, because the callback may call
        // memp_alloc or memp_cancel and reuse this very handle.
        memp_alloc_cb cb = h->cb;
        void *arg = h->arg;
        h->size = 0;
        give_handle(t, h);
        count_inc(t->counters.async);
        cb(buf, arg, t->counters.async.load(std::memory_order_relaxed));
    }
}

// Returns a buffer at once, or null. Null with errno 0 means the request is queued and cb will
// deliver the buffer later unless it is cancelled; null with errno set to -EINVAL means it was
// refused and cb will not run.
void *memp_alloc(struct memp *pool, uint64_t len, void *arg, memp_alloc_cb cb, struct memp_req **handle,
                 int thread_idx)
{
    if (handle)
        *handle = nullptr;
    memp_thread *t = slot_of(pool, thread_idx);
    uint64_t s = (uint64_t)(thread_idx + 1);
    count_inc(t->counters.alloc);
    // 1 becomes 1024 and 1025 becomes 2048. A len so large that the sum wraps comes out as 0 and
    // is refused by the zero check below.
    uint64_t b = (len + kSlotUnit - 1) / kSlotUnit * kSlotUnit;
    if (b > MEMP_CHUNK_SIZE) {
        tarn_log_err("Thread %zu size exceed chunk limit %zu", (size_t)s, (size_t)MEMP_CHUNK_SIZE);
        count_inc(t->counters.error);
        errno = -EINVAL;
        return nullptr;
    }
    if (b == 0) {
        tarn_log_err("Thread %zu zero allocation is not supported", (size_t)s);
        count_inc(t->counters.error);
        errno = -EINVAL;
        return nullptr;
    }

    // Counted before trying, so the quota takes this request in. It stays counted while it waits,
    // which raises the slot's share.
    add_requested(pool, s, b);
    // Older waiters go first, so their callbacks can run inside this call. If the head stays
    // blocked, the new request is still tried and may overtake it, for instance from a partial
    // chunk of its own size.
    memp_thread_poll_impl(t);

    void *buf = nullptr;
    switch (memp_try_alloc(pool, s, b, &buf)) {
    case 1: count_inc(t->counters.immediate); return buf;
    case 2: count_inc(t->counters.nomem); break;
    default: count_inc(t->counters.quota); break;
    }

    memp_req *h = take_handle(t);
    if (h == nullptr) {
        tarn_log_err("Thread %zu couldn't to allocate memory for requests", (size_t)s);
        tarn_log_err("Thread %zu failed to get request handle", (size_t)s);
        count_inc(t->counters.error);
        // Undoes add_requested, or the slot would keep a quota for a request that no longer
        // exists.
        sub_requested(pool, s, b);
        errno = -EINVAL;
        return nullptr;
    }
    h->arg = arg;
    h->size = b;
    h->cb = cb;
    h->next = nullptr;
    if (t->pending_tail)
        t->pending_tail->next = h;
    else
        t->pending_head = h;
    t->pending_tail = h;
    t->pending_count.fetch_add(1, std::memory_order_relaxed);
    schedule_poll(pool, s);
    if (handle)
        *handle = h;
    errno = 0;
    return nullptr;
}

int memp_cancel(struct memp *pool, struct memp_req *handle, int thread_idx)
{
    // Size 0 marks a handle already served or cancelled. The mark lasts only until take_handle
    // gives the same handle to a new request.
    if (handle == nullptr || handle->size == 0)
        return 0;
    memp_thread *t = slot_of(pool, thread_idx);
    uint64_t s = (uint64_t)(thread_idx + 1);
    memp_req *prev = nullptr;
    memp_req *it = t->pending_head;
    while (it && it != handle) {
        prev = it;
        it = it->next;
    }
    tarn_assert(it != nullptr, "memory pool request cancelled on a thread it is not pending on");
    if (prev)
        prev->next = it->next;
    else
        t->pending_head = it->next;
    // If the last waiter is removed, the tail steps back to its predecessor, or to null when the
    // queue is now empty.
    if (t->pending_tail == it)
        t->pending_tail = prev;
    t->pending_count.fetch_sub(1, std::memory_order_relaxed);
    uint64_t b = it->size;
    it->size = 0;
    give_handle(t, it);
    count_inc(t->counters.cancel);
    sub_requested(pool, s, b);
    return 0;
}

// Finds the chunk from the address alone and works on the slot that owns it, not on a slot named
// by the caller. That slot's lists are changed without a lock, so nothing else may be working on
// it at the same time.
void memp_free(struct memp *pool, void *buf)
{
    if (buf == nullptr)
        return;
    auto *p = static_cast<uint8_t *>(buf);
    tarn_assert(p >= pool->buffer && p < pool->buffer + pool->chunk_count * MEMP_CHUNK_SIZE,
                "buffer freed to a memory pool it does not come from");
    memp_chunk *c = &pool->chunks[(uint64_t)(p - pool->buffer) / MEMP_CHUNK_SIZE];
    tarn_assert(c->slot_size != 0 && c->free_count < c->slot_count, "memory pool buffer freed twice");
    uint64_t off = (uint64_t)(p - c->base);
    uint64_t idx = off / c->slot_size;
    // Only the exact start of a slot is accepted, not a pointer into the middle of a buffer.
    tarn_assert(off % c->slot_size == 0 && idx < c->slot_count, "buffer freed to a memory pool it does not come from");
    tarn_assert((c->bitmap[idx / 64] & (1ull << (idx % 64))) == 0, "memory pool buffer freed twice");

    uint64_t s = c->owner;
    memp_thread *t = &pool->slots[s];
    count_inc(t->counters.free);
    // Must precede resman_put, so the quota already reflects this free. When the slot's last
    // request ends, its quota falls to 0 and the chunk goes to the global stack.
    sub_requested(pool, s, c->slot_size);

    c->bitmap[idx / 64] |= 1ull << (idx % 64);
    // It was full until now, so it returns to the partial list. A chunk with a single slot is then
    // unlinked again just below.
    if (c->free_count++ == 0) {
        list_unlink(c);
        list_push_head(&t->partial[c->cls], c);
    }
    bool to_global = false;
    if (c->free_count == c->slot_count) {
        list_unlink(c);
        count_dec(t->counters.chunks);
        count_inc(t->counters.chunks_free);
        to_global = !resman_put(&pool->rm, s, c);
    }
    // The freed slot may serve this slot's own waiters; served by a message, never inside the free.
    if (t->pending_count.load(std::memory_order_relaxed) != 0)
        schedule_poll(pool, s);
    // A chunk on the global stack can help other slots, so those with waiters are polled until the
    // stack is seen empty. Slot s was handled above.
    if (to_global) {
        for (uint64_t j = 0; j < pool->slot_count && !stack_empty(&pool->rm.global); j++) {
            if (j != s && pool->slots[j].pending_count.load(std::memory_order_relaxed) != 0)
                schedule_poll(pool, j);
        }
    }
}

// Points at the live counters inside the pool, not a copy, so it must not be used after the pool
// is freed.
struct memp_counters *memp_get_counters(struct memp *pool, int thread_idx)
{
    return &slot_of(pool, thread_idx)->counters;
}

void memp_thread_poll(struct memp *pool, int thread_idx) {}
