// The bdev layer: registry, descriptors and events, per-thread channels with IO object caches, submission
// checks and deferred completions.
#include "spdk/bdev.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "spdk/env.h"
#include "spdk/log.h"
#include "spdk/thread.h"
#include "spdk_rt/bdev_module.h"
#include "spdk_rt/bdev_test.h"
#include "bdev_modules.h"

namespace {

// IO objects come from one process-wide pool (SPDK's bdev_io_pool_size, 65535), with a cache of at most
// bdev_io_cache_size (256) per thread in front of it: what a thread frees beyond its cache goes back to the
// pool for the other threads. The pool grows by chunks up to its size and never shrinks, so after warm-up
// the IO path allocates nothing.
constexpr uint32_t IO_CHUNK = 64;
// Both limits can be changed at run time by the setters further down. Relaxed order is enough,
// since no other data is published through them.
std::atomic<uint32_t> g_io_pool_size{65535};
std::atomic<uint32_t> g_io_cache_size{256};

// The lock guards the list and both counts. allocated counts the IOs carved from chunks so far, so
// allocated minus free_count is the number in use or sitting in thread caches.
struct io_pool {
    std::mutex lock;
    STAILQ_HEAD(, spdk_bdev_io) free_ios = STAILQ_HEAD_INITIALIZER(free_ios);
    uint32_t free_count = 0;
    uint32_t allocated = 0;

    spdk_bdev_io *get()
    {
        std::lock_guard<std::mutex> g(lock);
        // The pool grows only when its list is empty. Null means that the size limit is reached or
        // the allocation failed, and bdev_submit turns it into -ENOMEM.
        if (STAILQ_EMPTY(&free_ios) && !grow())
            return nullptr;
        spdk_bdev_io *io = STAILQ_FIRST(&free_ios);
        STAILQ_REMOVE_HEAD(&free_ios, link);
        free_count--;
        return io;
    }

    void put(spdk_bdev_io *io)
    {
        std::lock_guard<std::mutex> g(lock);
        STAILQ_INSERT_HEAD(&free_ios, io, link);
        free_count++;
    }

private:
    // Must be called with the lock held, as get does.
    bool grow()
    {
        uint32_t limit = g_io_pool_size.load(std::memory_order_relaxed);
        if (allocated >= limit)
            return false;
        // The last chunk can be short: with a limit of 65535, 1023 chunks give 65472 IOs and the
        // next one adds 63.
        uint32_t n = std::min(IO_CHUNK, limit - allocated);
        // The size is that of a full chunk even when n is smaller: aligned_alloc wants a multiple
        // of the alignment, and 64 objects take a multiple of 64 bytes whatever the size of one.
        auto *chunk = static_cast<spdk_bdev_io *>(aligned_alloc(64, sizeof(spdk_bdev_io) * IO_CHUNK));
        if (!chunk)
            return false;
        // Zeroing starts each IO with in_use false, the same state as a freed one.
        memset(chunk, 0, sizeof(spdk_bdev_io) * n);
        for (uint32_t i = 0; i < n; i++)
            STAILQ_INSERT_TAIL(&free_ios, &chunk[i], link);
        free_count += n;
        allocated += n;
        return true;
    }
};

// Never destroyed: thread caches go back to it as their pthreads exit.
io_pool &g_io_pool = *new io_pool;

// Belongs to a pthread, not to an SPDK thread or a channel, so it needs no lock. The destructor
// hands what is left to the pool; otherwise those IOs would be lost to the other threads.
struct io_cache {
    STAILQ_HEAD(, spdk_bdev_io) free_ios = STAILQ_HEAD_INITIALIZER(free_ios);
    uint32_t count = 0;
    ~io_cache()
    {
        while (spdk_bdev_io *io = STAILQ_FIRST(&free_ios)) {
            STAILQ_REMOVE_HEAD(&free_ios, link);
            g_io_pool.put(io);
        }
    }
};

thread_local io_cache t_io_cache;

} // namespace

// One open of a bdev. Closing takes it off the bdev's list, but its memory stays until the queued
// event messages that point to it have run: with two events queued refs is 3, and close brings it
// to 2.
struct spdk_bdev_desc {
    struct spdk_bdev *bdev;
    bool write;
    spdk_bdev_event_cb_t event_cb;
    void *event_ctx;
    struct spdk_thread *thread;
    bool closed;
    uint32_t refs; // the open itself plus each queued event message; under the bdev's lock
    TAILQ_ENTRY(spdk_bdev_desc) link;
};

using bdev_stats = spdk_rt_bdev_iostat;

// State of one bdev on one thread, built in the io_channel's context buffer. The plain fields and
// lists have no lock and belong to the channel's thread; the atomics are also read by
// spdk_rt_bdev_get_counters, which may run elsewhere.
struct bdev_channel {
    struct spdk_bdev *bdev;
    struct spdk_io_channel *module_ch;
    STAILQ_HEAD(, spdk_bdev_io) deferred; // completions to deliver from a later message
    // Completions parked while the hold hook is on; release_held moves them to deferred.
    STAILQ_HEAD(, spdk_bdev_io) held;
    uint32_t outstanding;
    // Above zero while bdev_submit is on the stack for this channel, which makes
    // spdk_bdev_io_complete defer.
    uint32_t in_submit;
    bool drain_scheduled;
    bdev_stats stats;
    // Written only by the channel's thread; plain loads and stores keep the IO path free of locked operations.
    std::atomic<uint64_t> submits{0}, completions{0}, bytes{0}, frees{0};
};

// The load and the store are separate steps, so with two writers an increment could be lost; the
// single-writer rule of the channel counters is what makes this correct.
inline void bump(std::atomic<uint64_t> &c, uint64_t by = 1)
{
    c.store(c.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

// The layer's private part of a bdev, made at registration and deleted in bdev_io_device_gone.
// Where both locks are needed, g_bdevs_lock is taken before this one; the reverse order could
// deadlock.
struct bdev_internal {
    std::mutex lock;
    TAILQ_HEAD(, spdk_bdev_desc) descs;
    // Set by spdk_bdev_unregister and not cleared again; from then on opens fail with -ENODEV.
    bool removing;
    bool claimed;
    spdk_bdev_unregister_cb unregister_cb;
    void *unregister_arg;
    struct spdk_thread *unregister_thread;
    TAILQ_ENTRY(spdk_bdev) link;
    // test hooks
    std::atomic<uint32_t> fail_submits{0};
    std::atomic<uint32_t> fail_completions{0};
    std::atomic<bool> hold{false};
    // totals of channels already destroyed, under the lock
    bdev_stats retired_stats{};
    spdk_rt_bdev_counters retired_counters{};
    std::vector<bdev_channel *> channels; // live channels, under the lock
    spdk_bdev_aliases_list aliases = TAILQ_HEAD_INITIALIZER(aliases); // under g_bdevs_lock
};

namespace {

std::mutex g_bdevs_lock;
TAILQ_HEAD(bdev_list, spdk_bdev) g_bdevs = TAILQ_HEAD_INITIALIZER(g_bdevs);

struct bdev_internal *bi(const struct spdk_bdev *b) { return b->internal; }

// By name or alias; g_bdevs_lock is held.
spdk_bdev *find_by_name_locked(const char *name)
{
    // Names and aliases share one namespace: registration and alias_add both use this lookup to
    // refuse duplicates.
    spdk_bdev *b;
    TAILQ_FOREACH(b, &g_bdevs, internal->link)
    {
        if (strcmp(b->name, name) == 0)
            return b;
        spdk_bdev_alias *a;
        TAILQ_FOREACH(a, &b->internal->aliases, tailq)
        {
            if (strcmp(a->alias.name, name) == 0)
                return b;
        }
    }
    return nullptr;
}

void alias_free(spdk_bdev_alias *a)
{
    free(a->alias.name);
    free(a);
}

// ---- channels ----

int bdev_channel_create(void *io_device, void *ctx_buf)
{
    auto *bdev = static_cast<spdk_bdev *>(io_device);
    // The buffer is raw memory of sizeof(bdev_channel) bytes, so the object is built in place and
    // bdev_channel_destroy calls the destructor by hand.
    auto *ch = new (ctx_buf) bdev_channel{};
    ch->bdev = bdev;
    STAILQ_INIT(&ch->deferred);
    STAILQ_INIT(&ch->held);
    if (bdev->fn_table->get_io_channel) {
        ch->module_ch = bdev->fn_table->get_io_channel(bdev->ctxt);
        if (!ch->module_ch)
            return -ENOMEM;
    }
    std::lock_guard<std::mutex> g(bdev->internal->lock);
    // The channel is listed only after the module's channel was obtained, so a failed create
    // leaves no pointer behind in the list.
    bdev->internal->channels.push_back(ch);
    return 0;
}

void stats_add(bdev_stats &to, const bdev_stats &from)
{
    to.bytes_read += from.bytes_read;
    to.num_read_ops += from.num_read_ops;
    to.bytes_written += from.bytes_written;
    to.num_write_ops += from.num_write_ops;
    to.bytes_unmapped += from.bytes_unmapped;
    to.num_unmap_ops += from.num_unmap_ops;
    to.read_latency_ticks += from.read_latency_ticks;
    to.write_latency_ticks += from.write_latency_ticks;
    to.unmap_latency_ticks += from.unmap_latency_ticks;
}

void bdev_channel_destroy(void *io_device, void *ctx_buf)
{
    auto *bdev = static_cast<spdk_bdev *>(io_device);
    auto *ch = static_cast<bdev_channel *>(ctx_buf);
    if (ch->outstanding)
        SPDK_ERRLOG("bdev %s: channel destroyed with %u IOs not freed\n", bdev->name, ch->outstanding);
    {
        // Adding the totals and unlisting the channel under one lock means that
        // spdk_rt_bdev_get_counters sees these counts either as live or as retired, not twice and
        // not missing.
        std::lock_guard<std::mutex> g(bi(bdev)->lock);
        bdev_internal *in = bi(bdev);
        stats_add(in->retired_stats, ch->stats);
        in->retired_counters.submits += ch->submits;
        in->retired_counters.completions += ch->completions;
        in->retired_counters.bytes += ch->bytes;
        in->retired_counters.frees += ch->frees;
        std::erase(in->channels, ch);
    }
    if (ch->module_ch)
        spdk_put_io_channel(ch->module_ch);
    ch->~bdev_channel();
}

// Tries the pthread's cache first and takes the pool's lock only when the cache is empty. The IO
// still holds values from its last use, which bdev_submit overwrites.
spdk_bdev_io *bdev_io_get(bdev_channel *ch)
{
    io_cache &c = t_io_cache;
    spdk_bdev_io *io = STAILQ_FIRST(&c.free_ios);
    if (io) {
        STAILQ_REMOVE_HEAD(&c.free_ios, link);
        c.count--;
    } else if (!(io = g_io_pool.get())) {
        return nullptr;
    }
    io->in_use = true;
    ch->outstanding++;
    return io;
}

// Adds a successful IO to the channel's iostat. Latency runs from the tick taken in bdev_submit to
// delivery, so time spent deferred or held is included. Types other than read, write and unmap are
// left out.
void bdev_io_account(bdev_channel *ch, spdk_bdev_io *io)
{
    uint64_t bytes = io->num_blocks * io->bdev->blocklen;
    uint64_t lat = spdk_get_ticks() - io->submit_tsc;
    switch (io->type) {
    case SPDK_BDEV_IO_TYPE_READ:
        ch->stats.bytes_read += bytes;
        ch->stats.num_read_ops++;
        ch->stats.read_latency_ticks += lat;
        break;
    case SPDK_BDEV_IO_TYPE_WRITE:
        ch->stats.bytes_written += bytes;
        ch->stats.num_write_ops++;
        ch->stats.write_latency_ticks += lat;
        break;
    case SPDK_BDEV_IO_TYPE_UNMAP:
        ch->stats.bytes_unmapped += bytes;
        ch->stats.num_unmap_ops++;
        ch->stats.unmap_latency_ticks += lat;
        break;
    default:
        break;
    }
}

void bdev_io_deliver(spdk_bdev_io *io)
{
    bdev_channel *ch = io->ch;
    bool success = io->status == SPDK_BDEV_IO_STATUS_SUCCESS;
    if (success)
        bdev_io_account(ch, io);
    // Counted before the callback, because the callback may free the IO and it may then be reused;
    // nothing here reads it afterwards.
    bump(ch->completions);
    io->cb(io, success, io->cb_arg);
}

void bdev_channel_drain(void *arg)
{
    auto *ch = static_cast<bdev_channel *>(arg);
    // Cleared before the callbacks run, so that a completion deferred during one of them can
    // schedule a new drain.
    ch->drain_scheduled = false;
    // Take the batch first: callbacks may submit and complete more.
    STAILQ_HEAD(, spdk_bdev_io) batch = STAILQ_HEAD_INITIALIZER(batch);
    // Completions added during the loop land in the emptied deferred list and wait for another
    // message, so a callback that keeps submitting cannot keep this loop running.
    STAILQ_CONCAT(&batch, &ch->deferred);
    while (spdk_bdev_io *io = STAILQ_FIRST(&batch)) {
        STAILQ_REMOVE_HEAD(&batch, link);
        bdev_io_deliver(io);
    }
}

void bdev_channel_schedule_drain(bdev_channel *ch)
{
    if (ch->drain_scheduled)
        return;
    // The drain runs as a message on this same thread, so it cannot start before the flag is set.
    // After a failed send the flag stays false and the next deferred completion tries again.
    if (spdk_thread_send_msg(spdk_get_thread(), bdev_channel_drain, ch) == 0)
        ch->drain_scheduled = true;
    else
        SPDK_ERRLOG("bdev %s: cannot schedule completions\n", ch->bdev->name);
}

// ---- events ----

struct bdev_event_msg {
    // The message owns one reference on the descriptor, taken when it is queued.
    spdk_bdev_desc *desc;
    spdk_bdev_event_type type;
};

// Only reports whether the last reference is gone; the caller frees the descriptor after it has
// released the lock.
void desc_put_locked(spdk_bdev_desc *desc, bool *free_it)
{
    *free_it = --desc->refs == 0;
}

void bdev_event_deliver(void *arg)
{
    auto *m = static_cast<bdev_event_msg *>(arg);
    spdk_bdev_desc *desc = m->desc;
    spdk_bdev *bdev = desc->bdev;
    bool closed;
    {
        std::lock_guard<std::mutex> g(bi(bdev)->lock);
        closed = desc->closed;
    }
    // The callback runs without the lock, since it may call spdk_bdev_close, which takes it. Close
    // is restricted to this same thread, so closed cannot become true between the check and the
    // call.
    if (!closed)
        desc->event_cb(m->type, bdev, desc->event_ctx);
    bool free_it;
    {
        // The message's reference is dropped after the callback. If the callback closed the
        // descriptor, refs went from 2 to 1 there and the descriptor is freed here.
        std::lock_guard<std::mutex> g(bi(bdev)->lock);
        desc_put_locked(desc, &free_it);
    }
    if (free_it)
        free(desc);
    free(m);
}

// Caller holds the bdev's lock.
void bdev_send_event_locked(spdk_bdev_desc *desc, spdk_bdev_event_type type)
{
    auto *m = static_cast<bdev_event_msg *>(malloc(sizeof(bdev_event_msg)));
    if (!m)
        return;
    m->desc = desc;
    m->type = type;
    // Taken before the send and given back if it fails, so that refs matches the messages really
    // queued.
    desc->refs++;
    if (spdk_thread_send_msg(desc->thread, bdev_event_deliver, m) != 0) {
        desc->refs--;
        free(m);
    }
}

// ---- unregistration ----

void bdev_io_device_gone(void *io_device)
{
    auto *bdev = static_cast<spdk_bdev *>(io_device);
    {
        std::lock_guard<std::mutex> g(g_bdevs_lock);
        TAILQ_REMOVE(&g_bdevs, bdev, internal->link);
        while (spdk_bdev_alias *a = TAILQ_FIRST(&bi(bdev)->aliases)) {
            TAILQ_REMOVE(&bi(bdev)->aliases, a, tailq);
            alias_free(a);
        }
    }
    // Copied out because internal is deleted next.
    spdk_bdev_unregister_cb cb = bi(bdev)->unregister_cb;
    void *cb_arg = bi(bdev)->unregister_arg;
    delete bdev->internal;
    bdev->internal = nullptr;
    // destruct may free the bdev, so the name pointer is saved before that call and freed after
    // it. The name must therefore come from malloc or strdup, and the module must leave it to this
    // function.
    char *name = bdev->name;
    bdev->fn_table->destruct(bdev->ctxt);
    free(name);
    if (cb)
        cb(cb_arg, 0);
}

// Runs as a message on the thread that called spdk_bdev_unregister, outside the bdev's lock, which
// is held where the message is sent.
void bdev_finish_unregister(void *arg)
{
    auto *bdev = static_cast<spdk_bdev *>(arg);
    spdk_io_device_unregister(bdev, bdev_io_device_gone);
}

// Caller holds the bdev's lock; removing is set and the last descriptor just left.
void bdev_maybe_finish_unregister_locked(spdk_bdev *bdev)
{
    // Opens fail once removing is set, so the list cannot fill again. The message is sent by the
    // unregister call if nothing was open, else by the last close.
    if (bi(bdev)->removing && TAILQ_EMPTY(&bi(bdev)->descs))
        spdk_thread_send_msg(bi(bdev)->unregister_thread, bdev_finish_unregister, bdev);
}

// ---- submission ----

int bdev_check_range(const spdk_bdev *bdev, uint64_t offset_blocks, uint64_t num_blocks)
{
    // The sum can wrap: offset 2^64 - 1 with 2 blocks gives end 1, below the offset, and is
    // refused. On a bdev of 100 blocks, offset 90 with 10 blocks ends at 100 and passes, and 11
    // blocks fail.
    uint64_t end = offset_blocks + num_blocks;
    if (end < offset_blocks || end > bdev->blockcnt)
        return -EINVAL;
    return 0;
}

uint64_t iov_total(const struct iovec *iov, int iovcnt)
{
    uint64_t t = 0;
    for (int i = 0; i < iovcnt; i++)
        t += iov[i].iov_len;
    return t;
}

// Common path of the read, write and flush calls. A negative return means that no IO was taken and
// the callback will not run. After 0 the outcome arrives through the callback, and the IO must be
// given back with spdk_bdev_free_io.
int bdev_submit(spdk_bdev_desc *desc, spdk_io_channel *_ch, spdk_bdev_io_type type, struct iovec *iov,
                int iovcnt, void *buf, uint64_t offset_blocks, uint64_t num_blocks, spdk_bdev_io_completion_cb cb,
                void *cb_arg, spdk_bdev_ext_io_opts *opts)
{
    if (!desc || !_ch || !cb)
        return -EINVAL;
    spdk_bdev *bdev = desc->bdev;
    bdev_internal *in = bi(bdev);
    // Anything but a read needs a descriptor opened for writing, flush included.
    if (type != SPDK_BDEV_IO_TYPE_READ && !desc->write)
        return -EBADF;
    if (bdev_check_range(bdev, offset_blocks, num_blocks) != 0)
        return -EINVAL;
    if (type == SPDK_BDEV_IO_TYPE_READ || type == SPDK_BDEV_IO_TYPE_WRITE) {
        // The segments may hold more than the request needs but not less: 8 blocks of 512 bytes
        // need at least 4096.
        if (iov && iov_total(iov, iovcnt) < num_blocks * bdev->blocklen)
            return -EINVAL;
        if (iov && iovcnt <= 0 && num_blocks)
            return -EINVAL;
    }
    if (opts) {
        if (opts->size < sizeof(size_t) + sizeof(void *))
            return -EINVAL;
        if (opts->memory_domain && spdk_bdev_get_memory_domains(bdev, nullptr, 0) <= 0)
            return -EINVAL;
        // metadata is looked at only when size covers the whole struct, so a shorter struct is not
        // read past its end.
        if (opts->size >= sizeof(*opts) && opts->metadata && bdev->md_len == 0)
            return -EINVAL;
    }
    // The hook counts down after the argument checks, so a call that is refused anyway does not
    // use up a failure. With a count of 2, the next two valid submits return -ENOMEM, the same
    // code as for an exhausted pool.
    uint32_t f = in->fail_submits.load(std::memory_order_relaxed);
    if (f && in->fail_submits.compare_exchange_strong(f, f - 1))
        return -ENOMEM;

    auto *ch = static_cast<bdev_channel *>(spdk_io_channel_get_ctx(_ch));
    spdk_bdev_io *io = bdev_io_get(ch);
    if (!io)
        return -ENOMEM;
    io->bdev = bdev;
    io->type = type;
    // A flat buffer is wrapped in the IO's own iovec, so the module finds iovs filled in either
    // way. A caller's array is referenced, not copied, and must stay valid until the IO completes;
    // the same goes for opts below.
    if (iov) {
        io->iovs = iov;
        io->iovcnt = iovcnt;
    } else {
        io->iov.iov_base = buf;
        io->iov.iov_len = num_blocks * bdev->blocklen;
        io->iovs = &io->iov;
        io->iovcnt = 1;
    }
    io->offset_blocks = offset_blocks;
    io->num_blocks = num_blocks;
    io->ext_opts = opts;
    io->cb = cb;
    io->cb_arg = cb_arg;
    io->ch = ch;
    io->status = SPDK_BDEV_IO_STATUS_PENDING;
    io->submit_tsc = spdk_get_ticks();
    // These count at submission, so bytes also covers flush ranges and IOs that fail later, unlike
    // the iostat figures.
    bump(ch->submits);
    bump(ch->bytes, num_blocks * bdev->blocklen);

    // Until the matching decrement, a completion on this channel is queued instead of delivered,
    // so the callback cannot run before this function returns.
    ch->in_submit++;
    // An empty read or write succeeds without reaching the module, while a flush of zero blocks is
    // still passed on.
    if (num_blocks == 0 && type != SPDK_BDEV_IO_TYPE_FLUSH) {
        spdk_bdev_io_complete(io, SPDK_BDEV_IO_STATUS_SUCCESS);
    } else {
        // An injected failure replaces the module's work: submit_request is not called for that
        // IO.
        uint32_t fc = in->fail_completions.load(std::memory_order_relaxed);
        if (fc && in->fail_completions.compare_exchange_strong(fc, fc - 1))
            spdk_bdev_io_complete(io, SPDK_BDEV_IO_STATUS_FAILED);
        else
            bdev->fn_table->submit_request(ch->module_ch, io);
    }
    ch->in_submit--;
    return 0;
}

} // namespace

// ---- module side ----

extern "C" int spdk_bdev_register(struct spdk_bdev *bdev)
{
    // submit_request and destruct are later called without a null check, and a zero block size
    // would be a division by zero in bytes_to_blocks, so all are refused here.
    if (!bdev || !bdev->name || !bdev->fn_table || !bdev->fn_table->submit_request || !bdev->fn_table->destruct ||
        bdev->blocklen == 0)
        return -EINVAL;
    if (bdev->required_alignment == 0)
        bdev->required_alignment = 1;
    // Held to the end, so that the duplicate check and the insertion are one step for other
    // threads.
    std::lock_guard<std::mutex> g(g_bdevs_lock);
    if (find_by_name_locked(bdev->name))
        return -EEXIST;
    auto *in = new (std::nothrow) bdev_internal();
    if (!in)
        return -ENOMEM;
    TAILQ_INIT(&in->descs);
    bdev->internal = in;
    std::string devname = std::string("bdev_") + bdev->name;
    // Registered as an io_device before it enters the list, so a bdev that can be found by name
    // can already give out channels.
    spdk_io_device_register(bdev, bdev_channel_create, bdev_channel_destroy, sizeof(bdev_channel),
                            devname.c_str());
    TAILQ_INSERT_TAIL(&g_bdevs, bdev, internal->link);
    return 0;
}

// Only starts the removal. Open descriptors are sent a remove event, the rest waits for the last
// close, and cb_fn runs with 0 from bdev_io_device_gone. A second call while the first is under
// way gets -EBUSY through its own callback.
extern "C" void spdk_bdev_unregister(struct spdk_bdev *bdev, spdk_bdev_unregister_cb cb_fn, void *cb_arg)
{
    struct spdk_thread *thread = spdk_get_thread();
    bdev_internal *in = bi(bdev);
    std::lock_guard<std::mutex> g(in->lock);
    if (in->removing || !thread) {
        if (cb_fn && thread) {
            // Report the refusal later, like every other completion of this call.
            struct refusal {
                spdk_bdev_unregister_cb cb;
                void *arg;
            };
            auto *r = new refusal{cb_fn, cb_arg};
            spdk_thread_send_msg(
                thread,
                [](void *a) {
                    auto *rr = static_cast<refusal *>(a);
                    rr->cb(rr->arg, -EBUSY);
                    delete rr;
                },
                r);
        }
        return;
    }
    in->removing = true;
    in->unregister_cb = cb_fn;
    in->unregister_arg = cb_arg;
    in->unregister_thread = thread;
    spdk_bdev_desc *desc;
    // Events are queued under the lock but delivered as messages, so no event callback runs with
    // the lock held.
    TAILQ_FOREACH(desc, &in->descs, link)
    bdev_send_event_locked(desc, SPDK_BDEV_EVENT_REMOVE);
    bdev_maybe_finish_unregister_locked(bdev);
}

extern "C" int spdk_bdev_notify_blockcnt_change(struct spdk_bdev *bdev, uint64_t size)
{
    bdev_internal *in = bi(bdev);
    std::lock_guard<std::mutex> g(in->lock);
    // Going from 100 to 50 blocks is refused while a descriptor is open. Growing is allowed then,
    // and the open descriptors are sent a resize event.
    if (size < bdev->blockcnt && !TAILQ_EMPTY(&in->descs))
        return -EBUSY;
    if (size == bdev->blockcnt)
        return 0;
    bdev->blockcnt = size;
    spdk_bdev_desc *desc;
    TAILQ_FOREACH(desc, &in->descs, link)
    bdev_send_event_locked(desc, SPDK_BDEV_EVENT_RESIZE);
    return 0;
}

// Must run on the channel's thread, since the lists and counters it changes have no lock. The hold
// flag is tested first, so a held completion stays parked even when it comes from inside a submit.
extern "C" void spdk_bdev_io_complete(struct spdk_bdev_io *io, enum spdk_bdev_io_status status)
{
    bdev_channel *ch = io->ch;
    io->status = status;
    if (bi(io->bdev)->hold.load(std::memory_order_relaxed)) {
        STAILQ_INSERT_TAIL(&ch->held, io, link);
        return;
    }
    if (ch->in_submit) {
        // Never complete inside the submit call.
        STAILQ_INSERT_TAIL(&ch->deferred, io, link);
        bdev_channel_schedule_drain(ch);
        return;
    }
    // Outside a submit the callback runs at once, on the stack of whoever completed the IO.
    bdev_io_deliver(io);
}

// A bdev that exists but belongs to another module is reported as null, just like a missing one.
extern "C" struct spdk_bdev *spdk_rt_bdev_find_module(const char *name, const char *module_name)
{
    spdk_bdev *b = spdk_bdev_get_by_name(name);
    if (b && strcmp(b->module_name, module_name) != 0)
        return nullptr;
    return b;
}

// ---- public API ----

extern "C" struct spdk_bdev *spdk_bdev_get_by_name(const char *bdev_name)
{
    if (!bdev_name)
        return nullptr;
    std::lock_guard<std::mutex> g(g_bdevs_lock);
    return find_by_name_locked(bdev_name);
}

extern "C" int spdk_bdev_alias_add(struct spdk_bdev *bdev, const char *alias)
{
    if (!bdev || !alias)
        return -EINVAL;
    std::lock_guard<std::mutex> g(g_bdevs_lock);
    // Also refuses an alias equal to the bdev's own name.
    if (find_by_name_locked(alias))
        return -EEXIST;
    auto *a = static_cast<spdk_bdev_alias *>(calloc(1, sizeof(spdk_bdev_alias)));
    // free accepts null, so one branch handles both a failed calloc and a failed strdup.
    if (!a || !(a->alias.name = strdup(alias))) {
        free(a);
        return -ENOMEM;
    }
    a->alias.bdev = bdev;
    TAILQ_INSERT_TAIL(&bi(bdev)->aliases, a, tailq);
    return 0;
}

extern "C" int spdk_bdev_alias_del(struct spdk_bdev *bdev, const char *alias)
{
    std::lock_guard<std::mutex> g(g_bdevs_lock);
    spdk_bdev_alias *a;
    TAILQ_FOREACH(a, &bi(bdev)->aliases, tailq)
    {
        if (strcmp(a->alias.name, alias) == 0) {
            // Returning right after the removal matters, because the loop would otherwise step on
            // through the freed alias.
            TAILQ_REMOVE(&bi(bdev)->aliases, a, tailq);
            alias_free(a);
            return 0;
        }
    }
    return -ENOENT;
}

extern "C" void spdk_bdev_alias_del_all(struct spdk_bdev *bdev)
{
    std::lock_guard<std::mutex> g(g_bdevs_lock);
    while (spdk_bdev_alias *a = TAILQ_FIRST(&bi(bdev)->aliases)) {
        TAILQ_REMOVE(&bi(bdev)->aliases, a, tailq);
        alias_free(a);
    }
}

extern "C" const struct spdk_bdev_aliases_list *spdk_bdev_get_aliases(const struct spdk_bdev *bdev)
{
    return &bi(bdev)->aliases;
}

// Returns the name of the first bdev whose module lists this domain, or null. The module's hook
// runs under g_bdevs_lock, which is not recursive, so it must not call lookups such as
// spdk_bdev_get_by_name.
const char *bdev_domain_user(const spdk_memory_domain *domain)
{
    std::lock_guard<std::mutex> g(g_bdevs_lock);
    spdk_bdev *b;
    TAILQ_FOREACH(b, &g_bdevs, internal->link)
    {
        if (!b->fn_table->get_memory_domains)
            continue;
        // The call without an array asks for the count and the next one fills the array. The loop
        // is bounded by both the returned count and the array size, in case the second count is
        // larger.
        int n = b->fn_table->get_memory_domains(b->ctxt, nullptr, 0);
        std::vector<spdk_memory_domain *> doms(n > 0 ? n : 0);
        n = n > 0 ? b->fn_table->get_memory_domains(b->ctxt, doms.data(), n) : 0;
        for (int i = 0; i < n && i < (int)doms.size(); i++)
            if (doms[i] == domain)
                return b->name;
    }
    return nullptr;
}

extern "C" struct spdk_bdev *spdk_bdev_first(void)
{
    std::lock_guard<std::mutex> g(g_bdevs_lock);
    return TAILQ_FIRST(&g_bdevs);
}

// prev must still be registered, since its link is read. Bdevs come in the order of registration.
extern "C" struct spdk_bdev *spdk_bdev_next(struct spdk_bdev *prev)
{
    std::lock_guard<std::mutex> g(g_bdevs_lock);
    return TAILQ_NEXT(prev, internal->link);
}

extern "C" int spdk_bdev_open_ext(const char *bdev_name, bool write, spdk_bdev_event_cb_t event_cb,
                                  void *event_ctx, struct spdk_bdev_desc **desc_out)
{
    if (!event_cb || !desc_out)
        return -EINVAL;
    struct spdk_thread *thread = spdk_get_thread();
    if (!thread)
        return -ENOTSUP;
    // Kept while the bdev's own lock is taken: removal from the list needs this lock, so the bdev
    // cannot disappear between the lookup and the insertion of the descriptor.
    std::lock_guard<std::mutex> g(g_bdevs_lock);
    spdk_bdev *bdev = bdev_name ? find_by_name_locked(bdev_name) : nullptr;
    if (!bdev)
        return -ENODEV;
    bdev_internal *in = bi(bdev);
    std::lock_guard<std::mutex> g2(in->lock);
    if (in->removing)
        return -ENODEV;
    // A claimed bdev can still be opened for reading.
    if (write && in->claimed)
        return -EPERM;
    auto *desc = static_cast<spdk_bdev_desc *>(calloc(1, sizeof(spdk_bdev_desc)));
    if (!desc)
        return -ENOMEM;
    desc->bdev = bdev;
    desc->write = write;
    desc->event_cb = event_cb;
    desc->event_ctx = event_ctx;
    desc->thread = thread;
    // The reference of the open itself, dropped by spdk_bdev_close.
    desc->refs = 1;
    TAILQ_INSERT_TAIL(&in->descs, desc, link);
    *desc_out = desc;
    return 0;
}

extern "C" void spdk_bdev_close(struct spdk_bdev_desc *desc)
{
    if (!desc)
        return;
    // Events are delivered on the opening thread, so closing there ensures that no event callback
    // is running elsewhere with a context the caller may free after the close.
    if (spdk_get_thread() != desc->thread) {
        SPDK_ERRLOG("bdev %s: descriptor closed on a thread that did not open it\n", desc->bdev->name);
        abort();
    }
    spdk_bdev *bdev = desc->bdev;
    bool free_it;
    {
        std::lock_guard<std::mutex> g(bi(bdev)->lock);
        TAILQ_REMOVE(&bi(bdev)->descs, desc, link);
        desc->closed = true;
        desc_put_locked(desc, &free_it);
        // If this was the last descriptor of a bdev under removal, this starts the final step. It
        // must come after the removal from the list, which it tests for emptiness.
        bdev_maybe_finish_unregister_locked(bdev);
    }
    if (free_it)
        free(desc);
}

extern "C" struct spdk_bdev *spdk_bdev_desc_get_bdev(struct spdk_bdev_desc *desc) { return desc->bdev; }

extern "C" bool spdk_bdev_io_type_supported(struct spdk_bdev *bdev, enum spdk_bdev_io_type io_type)
{
    return bdev->fn_table->io_type_supported ? bdev->fn_table->io_type_supported(bdev->ctxt, io_type) : false;
}

extern "C" const char *spdk_bdev_get_name(const struct spdk_bdev *bdev) { return bdev->name; }
extern "C" const char *spdk_bdev_get_product_name(const struct spdk_bdev *bdev) { return bdev->product_name; }
extern "C" uint32_t spdk_bdev_get_block_size(const struct spdk_bdev *bdev) { return bdev->blocklen; }
extern "C" uint64_t spdk_bdev_get_num_blocks(const struct spdk_bdev *bdev)
{
    // Takes the lock because spdk_bdev_notify_blockcnt_change can change the count from another
    // thread.
    std::lock_guard<std::mutex> g(bdev->internal->lock);
    return bdev->blockcnt;
}
extern "C" uint32_t spdk_bdev_get_md_size(const struct spdk_bdev *bdev) { return bdev->md_len; }
extern "C" size_t spdk_bdev_get_buf_align(const struct spdk_bdev *bdev) { return bdev->required_alignment; }
extern "C" const struct spdk_uuid *spdk_bdev_get_uuid(const struct spdk_bdev *bdev) { return &bdev->uuid; }
extern "C" bool spdk_bdev_has_write_cache(const struct spdk_bdev *bdev) { return bdev->write_cache; }

// A module without the hook reports 0 domains, and bdev_submit then refuses options that name a
// memory domain.
extern "C" int spdk_bdev_get_memory_domains(struct spdk_bdev *bdev, struct spdk_memory_domain **domains,
                                            int array_size)
{
    if (!bdev)
        return -EINVAL;
    if (!bdev->fn_table->get_memory_domains)
        return 0;
    return bdev->fn_table->get_memory_domains(bdev->ctxt, domains, array_size);
}

// Returns the calling thread's channel; the first call on a thread builds it through
// bdev_channel_create. Each call takes a reference that the caller gives back with
// spdk_put_io_channel.
extern "C" struct spdk_io_channel *spdk_bdev_get_io_channel(struct spdk_bdev_desc *desc)
{
    return spdk_get_io_channel(desc->bdev);
}

static int bytes_to_blocks(const spdk_bdev *bdev, uint64_t offset, uint64_t nbytes, uint64_t *ob, uint64_t *nb)
{
    // With 512-byte blocks, offset 4096 and 1024 bytes become block 8 and 2 blocks, while a length
    // of 700 leaves a remainder of 188 and is refused.
    if (offset % bdev->blocklen || nbytes % bdev->blocklen)
        return -EINVAL;
    *ob = offset / bdev->blocklen;
    *nb = nbytes / bdev->blocklen;
    return 0;
}

// The byte-addressed calls: offset and length must be whole blocks.
static int bdev_submit_bytes(spdk_bdev_desc *desc, spdk_io_channel *ch, spdk_bdev_io_type type, void *buf,
                             uint64_t offset, uint64_t nbytes, spdk_bdev_io_completion_cb cb, void *cb_arg)
{
    uint64_t ob, nb;
    // The descriptor is tested here because the conversion reads the block size through it;
    // bdev_submit checks the channel and the callback.
    if (!desc || bytes_to_blocks(desc->bdev, offset, nbytes, &ob, &nb))
        return -EINVAL;
    return bdev_submit(desc, ch, type, nullptr, 0, buf, ob, nb, cb, cb_arg, nullptr);
}

// The vectored calls: an iovec array is required, since a null one would be taken for a flat buffer.
static int bdev_submit_iov(spdk_bdev_desc *desc, spdk_io_channel *ch, spdk_bdev_io_type type, struct iovec *iov,
                           int iovcnt, uint64_t offset_blocks, uint64_t num_blocks, spdk_bdev_io_completion_cb cb,
                           void *cb_arg, spdk_bdev_ext_io_opts *opts)
{
    if (!iov)
        return -EINVAL;
    return bdev_submit(desc, ch, type, iov, iovcnt, nullptr, offset_blocks, num_blocks, cb, cb_arg, opts);
}

extern "C" int spdk_bdev_read(struct spdk_bdev_desc *desc, struct spdk_io_channel *ch, void *buf, uint64_t offset,
                              uint64_t nbytes, spdk_bdev_io_completion_cb cb, void *cb_arg)
{
    return bdev_submit_bytes(desc, ch, SPDK_BDEV_IO_TYPE_READ, buf, offset, nbytes, cb, cb_arg);
}

extern "C" int spdk_bdev_write(struct spdk_bdev_desc *desc, struct spdk_io_channel *ch, void *buf,
                               uint64_t offset, uint64_t nbytes, spdk_bdev_io_completion_cb cb, void *cb_arg)
{
    return bdev_submit_bytes(desc, ch, SPDK_BDEV_IO_TYPE_WRITE, buf, offset, nbytes, cb, cb_arg);
}

// Flush goes through the same checks as a write: whole blocks, a range within the bdev and a
// writable descriptor.
extern "C" int spdk_bdev_flush(struct spdk_bdev_desc *desc, struct spdk_io_channel *ch, uint64_t offset,
                               uint64_t length, spdk_bdev_io_completion_cb cb, void *cb_arg)
{
    return bdev_submit_bytes(desc, ch, SPDK_BDEV_IO_TYPE_FLUSH, nullptr, offset, length, cb, cb_arg);
}

extern "C" int spdk_bdev_read_blocks(struct spdk_bdev_desc *desc, struct spdk_io_channel *ch, void *buf,
                                     uint64_t offset_blocks, uint64_t num_blocks, spdk_bdev_io_completion_cb cb,
                                     void *cb_arg)
{
    return bdev_submit(desc, ch, SPDK_BDEV_IO_TYPE_READ, nullptr, 0, buf, offset_blocks, num_blocks, cb, cb_arg,
                       nullptr);
}

extern "C" int spdk_bdev_write_blocks(struct spdk_bdev_desc *desc, struct spdk_io_channel *ch, void *buf,
                                      uint64_t offset_blocks, uint64_t num_blocks, spdk_bdev_io_completion_cb cb,
                                      void *cb_arg)
{
    return bdev_submit(desc, ch, SPDK_BDEV_IO_TYPE_WRITE, nullptr, 0, buf, offset_blocks, num_blocks, cb, cb_arg,
                       nullptr);
}

extern "C" int spdk_bdev_readv_blocks(struct spdk_bdev_desc *desc, struct spdk_io_channel *ch, struct iovec *iov,
                                      int iovcnt, uint64_t offset_blocks, uint64_t num_blocks,
                                      spdk_bdev_io_completion_cb cb, void *cb_arg)
{
    return bdev_submit_iov(desc, ch, SPDK_BDEV_IO_TYPE_READ, iov, iovcnt, offset_blocks, num_blocks, cb, cb_arg,
                           nullptr);
}

extern "C" int spdk_bdev_writev_blocks(struct spdk_bdev_desc *desc, struct spdk_io_channel *ch, struct iovec *iov,
                                       int iovcnt, uint64_t offset_blocks, uint64_t num_blocks,
                                       spdk_bdev_io_completion_cb cb, void *cb_arg)
{
    return bdev_submit_iov(desc, ch, SPDK_BDEV_IO_TYPE_WRITE, iov, iovcnt, offset_blocks, num_blocks, cb, cb_arg,
                           nullptr);
}

extern "C" int spdk_bdev_readv_blocks_ext(struct spdk_bdev_desc *desc, struct spdk_io_channel *ch,
                                          struct iovec *iov, int iovcnt, uint64_t offset_blocks,
                                          uint64_t num_blocks, spdk_bdev_io_completion_cb cb, void *cb_arg,
                                          struct spdk_bdev_ext_io_opts *opts)
{
    return bdev_submit_iov(desc, ch, SPDK_BDEV_IO_TYPE_READ, iov, iovcnt, offset_blocks, num_blocks, cb, cb_arg,
                           opts);
}

extern "C" int spdk_bdev_writev_blocks_ext(struct spdk_bdev_desc *desc, struct spdk_io_channel *ch,
                                           struct iovec *iov, int iovcnt, uint64_t offset_blocks,
                                           uint64_t num_blocks, spdk_bdev_io_completion_cb cb, void *cb_arg,
                                           struct spdk_bdev_ext_io_opts *opts)
{
    return bdev_submit_iov(desc, ch, SPDK_BDEV_IO_TYPE_WRITE, iov, iovcnt, offset_blocks, num_blocks, cb, cb_arg,
                           opts);
}

// Gives an IO back to the calling pthread's cache, or to the pool when the cache is full. It must
// run on the channel's thread, because outstanding is a plain field, and once per IO: a second
// free while the IO is idle aborts.
extern "C" void spdk_bdev_free_io(struct spdk_bdev_io *io)
{
    if (!io)
        return;
    if (!io->in_use) {
        SPDK_ERRLOG("bdev IO freed twice\n");
        abort();
    }
    bdev_channel *ch = io->ch;
    io->in_use = false;
    ch->outstanding--;
    bump(ch->frees);
    io_cache &c = t_io_cache;
    // With the default of 256, an IO freed when the cache already holds 256 goes to the pool,
    // where other threads can take it.
    if (c.count < g_io_cache_size.load(std::memory_order_relaxed)) {
        STAILQ_INSERT_HEAD(&c.free_ios, io, link);
        c.count++;
    } else {
        g_io_pool.put(io);
    }
}

// Zero is ignored. A size below what is already allocated frees nothing; it only stops further
// growth.
extern "C" void spdk_rt_bdev_set_io_pool_size(uint32_t size)
{
    if (size)
        g_io_pool_size.store(size, std::memory_order_relaxed);
}

// Zero is ignored here too. A cache that holds more than a new, smaller size is not trimmed; later
// frees go to the pool until it has drained below the limit.
extern "C" void spdk_rt_bdev_set_io_cache_size(uint32_t size)
{
    if (size)
        g_io_cache_size.store(size, std::memory_order_relaxed);
}

// thread_cached covers the calling pthread's cache only, so allocated minus the other two figures
// includes IOs in use and those cached by other pthreads.
extern "C" void spdk_rt_bdev_get_io_pool_stats(struct spdk_rt_bdev_io_pool_stats *stats)
{
    std::lock_guard<std::mutex> g(g_io_pool.lock);
    stats->allocated = g_io_pool.allocated;
    stats->pool_free = g_io_pool.free_count;
    stats->thread_cached = t_io_cache.count;
}

// ---- test hooks ----

extern "C" void spdk_rt_bdev_fail_next_submits(struct spdk_bdev *bdev, uint32_t k) { bi(bdev)->fail_submits = k; }
// These IOs are accepted, and their callbacks later run with success false.
extern "C" void spdk_rt_bdev_fail_next_completions(struct spdk_bdev *bdev, uint32_t k)
{
    bi(bdev)->fail_completions = k;
}

namespace {
// Runs on each channel's own thread, which lets it touch the lists without a lock. Held
// completions go behind those already deferred and reach their callbacks from a drain message.
void release_held(spdk_io_channel_iter *i)
{
    auto *ch = static_cast<bdev_channel *>(spdk_io_channel_get_ctx(spdk_io_channel_iter_get_channel(i)));
    STAILQ_CONCAT(&ch->deferred, &ch->held);
    if (!STAILQ_EMPTY(&ch->deferred))
        bdev_channel_schedule_drain(ch);
    spdk_for_each_channel_continue(i, 0);
}
} // namespace

extern "C" void spdk_rt_bdev_hold_completions(struct spdk_bdev *bdev, bool hold)
{
    // Cleared before the walk, so that a completion arriving after a channel was visited is not
    // parked again with nobody left to release it.
    bi(bdev)->hold = hold;
    if (!hold)
        spdk_for_each_channel(bdev, release_held, nullptr, nullptr);
}

extern "C" void spdk_rt_bdev_get_counters(struct spdk_bdev *bdev, struct spdk_rt_bdev_counters *out)
{
    // The lock keeps channels from being destroyed during the sum. Live counters keep moving
    // meanwhile, so the four figures need not belong to the same instant.
    std::lock_guard<std::mutex> g(bi(bdev)->lock);
    *out = bi(bdev)->retired_counters;
    for (bdev_channel *ch : bi(bdev)->channels) {
        out->submits += ch->submits.load(std::memory_order_relaxed);
        out->completions += ch->completions.load(std::memory_order_relaxed);
        out->bytes += ch->bytes.load(std::memory_order_relaxed);
        out->frees += ch->frees.load(std::memory_order_relaxed);
    }
}

// ---- iostat ----

namespace {
// Lives on the heap for the length of the channel walk; iostat_done deletes it.
struct iostat_ctx {
    spdk_bdev *bdev;
    bdev_stats sum;
    void (*done)(spdk_bdev *, const bdev_stats *, void *);
    void *arg;
};

void iostat_visit(spdk_io_channel_iter *i)
{
    auto *c = static_cast<iostat_ctx *>(spdk_io_channel_iter_get_ctx(i));
    auto *ch = static_cast<bdev_channel *>(spdk_io_channel_get_ctx(spdk_io_channel_iter_get_channel(i)));
    // The stats are plain fields, so they are read on the channel's own thread. The visits run one
    // after another, so sum needs no lock.
    stats_add(c->sum, ch->stats);
    spdk_for_each_channel_continue(i, 0);
}

void iostat_done(spdk_io_channel_iter *i, int)
{
    auto *c = static_cast<iostat_ctx *>(spdk_io_channel_iter_get_ctx(i));
    {
        // Totals of destroyed channels are added under the lock, since bdev_channel_destroy
        // updates them under it. It is released before done runs, so done may call functions that
        // take it.
        std::lock_guard<std::mutex> g(bi(c->bdev)->lock);
        stats_add(c->sum, bi(c->bdev)->retired_stats);
    }
    c->done(c->bdev, &c->sum, c->arg);
    delete c;
}

// Passed from one unregistration to the next and deleted after done has run.
struct unregister_all_ctx {
    void (*done)(void *);
    void *arg;
};

void unregister_next(void *arg);

// The status is dropped, so a refused unregistration moves on to the next bdev as well.
void unregister_one_done(void *arg, int) { unregister_next(arg); }

// Unregisters one bdev at a time: each completion calls this again, and the search restarts from
// the head of the list because the list has changed. done runs once no bdev is left that is not
// already being removed, at once if there was none to begin with.
void unregister_next(void *arg)
{
    auto *c = static_cast<unregister_all_ctx *>(arg);
    spdk_bdev *b = nullptr;
    {
        std::lock_guard<std::mutex> g(g_bdevs_lock);
        spdk_bdev *it;
        TAILQ_FOREACH(it, &g_bdevs, internal->link)
        {
            std::lock_guard<std::mutex> g2(it->internal->lock);
            if (!it->internal->removing) {
                b = it;
                break;
            }
        }
    }
    if (!b) {
        c->done(c->arg);
        delete c;
        return;
    }
    // Called after both locks are released, since spdk_bdev_unregister takes the bdev's lock
    // itself.
    spdk_bdev_unregister(b, unregister_one_done, c);
}
} // namespace

// Returns before the figures are ready; done gets a sum that is deleted right after it returns, so
// it must copy what it wants to keep.
extern "C" void spdk_rt_bdev_collect_iostat(struct spdk_bdev *bdev,
                                            void (*done)(struct spdk_bdev *, const struct spdk_rt_bdev_iostat *,
                                                         void *),
                                            void *arg)
{
    auto *c = new iostat_ctx{bdev, {}, done, arg};
    spdk_for_each_channel(bdev, iostat_visit, c, iostat_done);
}

extern "C" void spdk_rt_bdev_unregister_all(void (*done)(void *arg), void *arg)
{
    unregister_next(new unregister_all_ctx{done, arg});
}
