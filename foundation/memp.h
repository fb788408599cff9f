// DMA memory pool over one registered buffer: 4 MiB chunks shared fairly between SPDK threads through a
// lock-free resource manager, cut per thread into equal slots by size class, with deferred allocation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#define MEMP_CHUNK_SIZE (4ull * 1024 * 1024)
#define MEMP_NUM_CLASSES 69
#define MEMP_BITMAP_WORDS 64

struct nvme_driver_request;
struct nvme_emu_request;

// Deferred allocation result, on the requesting thread: buffer, callback argument, the slot's "async" count.
typedef void (*memp_alloc_cb)(void *buf, void *arg, uint64_t async_count);

// Lock-free stack head: pointer and modification count, replaced together in one 16-byte CAS.
struct resman_head {
    void *top;
    uint64_t count;
};

struct resman_stack {
    std::atomic<resman_head> head;
};

struct resman_client {
    std::atomic<uint64_t> weighted_demand; // W = d * N; written only by the client's thread
    resman_stack stack;
};

// Fair-share allocator of intrusive items (the first word of an item is its link).
struct resman {
    uint64_t clients;
    std::atomic<uint64_t> demand; // D
    std::atomic<int32_t> *held;
    resman_client *client;
    resman_stack global;
    uint64_t items; // N
};

int resman_init(struct resman *rm, uint64_t clients);
void resman_clear(struct resman *rm);
int resman_add(struct resman *rm, void *item);
void resman_inc_demand(struct resman *rm, uint64_t client);
void resman_dec_demand(struct resman *rm, uint64_t client);
void *resman_get(struct resman *rm, uint64_t client);
bool resman_put(struct resman *rm, uint64_t client, void *item);
bool resman_quota_exceed(struct resman *rm, uint64_t client);

struct memp_req {
    void *arg;
    uint64_t size; // 0 once served or cancelled
    memp_alloc_cb cb;
    struct memp_req *next;
};

// Written only on the slot's own thread; any thread may read them.
struct memp_counters {
    std::atomic<uint64_t> chunks;
    std::atomic<uint64_t> chunks_alloc;
    std::atomic<uint64_t> chunks_free;
    std::atomic<uint64_t> alloc;
    std::atomic<uint64_t> async;
    std::atomic<uint64_t> immediate;
    std::atomic<uint64_t> cancel;
    std::atomic<uint64_t> free;
    std::atomic<uint64_t> error;
    std::atomic<uint64_t> nomem;
    std::atomic<uint64_t> quota;
};

struct memp_chunk {
    void *stack_link;
    int64_t cls; // -1 before first use
    struct memp_chunk *next;
    struct memp_chunk **prev; // back link: the pointer that points at this chunk
    uint8_t *base;
    uint64_t slot_size;
    uint64_t slot_count;
    uint64_t free_count;
    uint64_t owner;
    uint64_t bitmap[MEMP_BITMAP_WORDS]; // set bit = free slot
};

struct memp;

struct memp_thread {
    struct memp *pool;
    uint64_t requested[MEMP_NUM_CLASSES];
    struct memp_chunk *partial[MEMP_NUM_CLASSES];
    struct memp_chunk *full[MEMP_NUM_CLASSES];
    struct memp_req *free_handles;
    struct memp_req *pending_head;
    struct memp_req *pending_tail;
    void *handle_blocks;
    struct memp_counters counters;
    std::atomic<uint64_t> pending_count; // read by other slots to decide whom to wake
    std::atomic<bool> poll_scheduled;    // at most one poll message in flight
};

struct memp {
    uint64_t size;
    uint8_t *buffer;
    struct memp_chunk *chunks;
    uint64_t chunk_count;
    struct memp_thread *slots;
    uint64_t slot_count;
    struct resman rm;
    std::atomic<uint64_t> refs; // the creator plus every poll message in flight; the last one frees
};

// A pool for `slots` slots (IO thread indexes -1..slots-2); none when size is below one chunk.
struct memp *memp_init(void *buffer, uint64_t size, uint64_t slots);
// Poll messages still in flight keep the records alive until they have run.
void memp_destroy(struct memp *pool);
void *memp_get_buffer(struct memp *pool);
uint64_t memp_get_size(struct memp *pool);

// A buffer (served), or none with errno 0 (deferred: cb brings it later on this thread, *handle names the
// request for memp_cancel) or none with errno -22 (failed). *handle is none unless deferred; a caller that
// keeps it clears it in its callback, since the handle is recycled after delivery.
void *memp_alloc(struct memp *pool, uint64_t len, void *arg, memp_alloc_cb cb, struct memp_req **handle,
                 int thread_idx);
// Pool, thread index and length from the driver request's transfer context; the argument is the request.
void *memp_alloc_ex(struct nvme_driver_request *req, memp_alloc_cb cb);
// Same from a transfer context; the argument is the context.
void *memp_alloc_req(struct nvme_emu_request *req, memp_alloc_cb cb);
// Withdraws a pending request of this thread; a served or cancelled one is left alone. Returns 0.
int memp_cancel(struct memp *pool, struct memp_req *handle, int thread_idx);
// On the thread that took the buffer; none is ignored.
void memp_free(struct memp *pool, void *buf);
struct memp_counters *memp_get_counters(struct memp *pool, int thread_idx);
void memp_thread_poll(struct memp *pool, int thread_idx);

// Internal, exposed for tests: 1 served, 2 no chunk, 3 over quota.
int memp_try_alloc(struct memp *pool, uint64_t slot, uint64_t size, void **buf);
void memp_thread_poll_impl(struct memp_thread *slot);
int memp_size_class(uint64_t rounded);
