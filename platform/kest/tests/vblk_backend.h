// A test backend for the virtio-blk library: a memory disk behind the 18 backend operations, with
// completions at once, held until released, or from another thread; zero-copy through a cross-function key;
// plain or pool buffers.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <kest_virtio_blk_ctrl.h>
#include "platform/kest/lib/kestsim.h"

namespace kesttest {

// How done() hands a finished operation back: at_once runs the callback inside the submitting
// call, held parks it until release_held(), and other_thread queues it for the thread of
// start_thread(), without which queued completions would stay undelivered.
enum class completion { at_once, held, other_thread };

// The mutex mu guards the three lists that threads share: held, queued and pool_waiting. Callbacks
// are called with mu free, so a callback that leads back into done() or a pool request can take
// the lock. The flags and the mode are plain fields and are to be set before other threads use the
// backend.
struct vblk_backend {
    std::vector<uint8_t> disk;
    uint32_t block = 512;
    completion mode = completion::at_once;
    bool zcopy = false, pool = false, pool_deferred = false;
    bool zcopy_refuse = false; // the system's check turns every request down
    char serial[20] = {'k', 'e', 's', 't', 's', 'i', 'm', '-', 's', 'e', 'r', 'i', 'a', 'l', '-', '0', '0', '0', '1', '!'};
    ibv_pd *pd = nullptr;
    uint32_t key = 0; // cross-function key of the controller's device (zero-copy)
    std::mutex mu;
    std::deque<kest_virtio_blk_comp *> held;
    std::vector<kest_virtio_blk_pool_req *> pool_waiting;
    std::atomic<uint64_t> ops{0}, zc_ops{0}, buf_ops{0}, flushes{0}, discards{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> gate{false};   // buffered reads and writes wait while it is set
    std::atomic<int> in_gate{0};
    std::thread completer;
    std::deque<std::pair<kest_virtio_blk_comp *, uint32_t>> queued;

    vblk_backend(uint64_t bytes, uint32_t blk) : disk(bytes), block(blk) {}
    // The completer uses mu and queued, so it is joined before the members go; destroying a
    // joinable std::thread would end the process. Completions still queued at this point are
    // dropped without a callback.
    ~vblk_backend()
    {
        stop = true;
        if (completer.joinable())
            completer.join();
    }

    void start_thread()
    {
        // Takes one completion per turn under the lock and calls it after unlocking. A null first
        // member means the queue was empty, and the thread yields instead of spinning hard.
        completer = std::thread([this] {
            while (!stop) {
                std::pair<kest_virtio_blk_comp *, uint32_t> c{nullptr, 0};
                {
                    std::lock_guard<std::mutex> lk(mu);
                    if (!queued.empty()) {
                        c = queued.front();
                        queued.pop_front();
                    }
                }
                if (c.first)
                    c.first->cb(c.second, c.first->arg);
                else
                    std::this_thread::yield();
            }
        });
    }

    void done(kest_virtio_blk_comp *comp, uint32_t status)
    {
        switch (mode) {
        case completion::at_once:
            comp->cb(status, comp->arg);
            break;
        case completion::held: {
            std::lock_guard<std::mutex> lk(mu);
            held.push_back(comp);
            break;
        }
        case completion::other_thread: {
            std::lock_guard<std::mutex> lk(mu);
            queued.emplace_back(comp, status);
            break;
        }
        }
    }
    // Answers the parked completions with status 0, in the order they were parked, and returns
    // their number.
    size_t release_held()
    {
        std::deque<kest_virtio_blk_comp *> h;
        {
            std::lock_guard<std::mutex> lk(mu);
            // Swapping the list out lets a callback submit again: a completion parked meanwhile
            // lands in the fresh list and waits for the next release.
            h.swap(held);
        }
        for (auto *c : h)
            c->cb(0, c->arg);
        return h.size();
    }
    size_t held_count()
    {
        std::lock_guard<std::mutex> lk(mu);
        return held.size();
    }

    // Compares by subtraction so that off + len cannot wrap. With a disk of 1024 bytes, off 512
    // and len 1024, the first test holds but 1024 <= 512 does not, so the range is refused.
    bool in_range(uint64_t off, uint64_t len) const { return off <= disk.size() && len <= disk.size() - off; }

    static vblk_backend *of(void *ctx) { return static_cast<vblk_backend *>(ctx); }

    // Zero-copy transfer, in blocks. A negative return means the operation was refused and comp is
    // left uncalled; after a return of 0 the answer comes through done().
    static int rwv(void *ctx, iovec *iov, uint32_t cnt, uint64_t off_blocks, uint64_t blocks,
                   kest_virtio_blk_comp *comp, bool write)
    {
        auto *b = of(ctx);
        uint64_t off = off_blocks * b->block, len = blocks * b->block;
        if (!b->in_range(off, len))
            return -22;
        uint64_t pos = off;
        for (uint32_t i = 0; i < cnt; i++) {
            // The segments carry host addresses, which this process can reach only after resolving
            // them through the controller's cross-function key and the protection domain.
            void *p = kestsim_resolve(b->key, b->pd, reinterpret_cast<uint64_t>(iov[i].iov_base), iov[i].iov_len);
            if (!p)
                return -14;
            if (write)
                memcpy(&b->disk[pos], p, iov[i].iov_len);
            else
                memcpy(p, &b->disk[pos], iov[i].iov_len);
            pos += iov[i].iov_len;
        }
        b->ops++;
        b->zc_ops++;
        // The segments must add up to the block count: 8 blocks of 512 bytes need 4096, so
        // segments totalling 3584 complete with status 1.
        b->done(comp, pos == off + len ? 0 : 1);
        return 0;
    }
    // Buffered transfer; unlike rwv(), offset and length are in bytes and buf is ordinary process
    // memory.
    static int rw(void *ctx, void *buf, uint64_t off, uint64_t len, kest_virtio_blk_comp *comp, bool write)
    {
        auto *b = of(ctx);
        if (!b->in_range(off, len))
            return -22;
        // Raised before the wait, so a test that sees in_gate above zero knows a thread is inside
        // this call and stays there until gate is cleared.
        b->in_gate++;
        while (b->gate)
            std::this_thread::yield();
        b->in_gate--;
        if (write)
            memcpy(&b->disk[off], buf, len);
        else
            memcpy(buf, &b->disk[off], len);
        b->ops++;
        b->buf_ops++;
        b->done(comp, 0);
        return 0;
    }

    // Lambdas without captures convert to plain function pointers, so the backend travels in the
    // context argument; the pool calls find it in the request's ctx.
    static kest_virtio_blk_dev_ops table()
    {
        kest_virtio_blk_dev_ops t{};
        t.readv_blocks = [](void *c, iovec *iov, uint32_t n, uint64_t o, uint64_t nb, kest_virtio_blk_comp *cp, int) {
            return rwv(c, iov, n, o, nb, cp, false);
        };
        t.writev_blocks = [](void *c, iovec *iov, uint32_t n, uint64_t o, uint64_t nb, kest_virtio_blk_comp *cp, int) {
            return rwv(c, iov, n, o, nb, cp, true);
        };
        t.read = [](void *c, void *buf, uint64_t o, uint64_t l, kest_virtio_blk_comp *cp, int) {
            return rw(c, buf, o, l, cp, false);
        };
        t.write = [](void *c, void *buf, uint64_t o, uint64_t l, kest_virtio_blk_comp *cp, int) {
            return rw(c, buf, o, l, cp, true);
        };
        t.flush = [](void *c, uint64_t, uint64_t, kest_virtio_blk_comp *cp, int) {
            of(c)->flushes++;
            of(c)->done(cp, 0);
            return 0;
        };
        // Completes with error status 1 inside the call, bypassing done(), so the completion mode
        // has no effect here.
        t.write_zeroes = [](void *c, const kest_virtio_blk_range *, kest_virtio_blk_comp *cp) {
            of(c)->discards++;
            cp->cb(1, cp->arg);
            return 0;
        };
        t.discard = t.write_zeroes;
        t.dma_malloc = [](size_t n) -> void * {
            void *p = nullptr;
            // A size of 0 is raised to 1, so a null result means failure and nothing else.
            return posix_memalign(&p, 4096, n ? n : 1) ? nullptr : p;
        };
        t.dma_free = [](void *p) { free(p); };
        t.get_num_blocks = [](void *c) -> uint64_t { return of(c)->disk.size() / of(c)->block; };
        t.get_block_size = [](void *c) -> uint32_t { return of(c)->block; };
        t.get_bdev_name = [](void *c) -> const char * { return of(c)->serial; };
        t.is_zcopy = [](void *c) { return of(c)->zcopy; };
        // Accepts zero-copy when the segments start on 4096-byte boundaries and both offset and
        // length are multiples of the block size.
        t.zcopy_validate_params = [](void *c, iovec *iov, uint32_t n, uint64_t off, uint64_t len) {
            if (of(c)->zcopy_refuse)
                return false;
            for (uint32_t i = 0; i < n; i++)
                if (reinterpret_cast<uint64_t>(iov[i].iov_base) & 4095)
                    return false;
            return off % of(c)->block == 0 && len % of(c)->block == 0;
        };
        t.dma_pool_malloc = [](size_t n, kest_virtio_blk_pool_req *r) {
            auto *b = of(r->ctx);
            void *p = nullptr;
            if (posix_memalign(&p, 4096, n))
                return -1;
            // A deferred request still returns 0; its buffer is kept in r->handle until
            // deliver_pool() passes it on or a cancel frees it.
            if (b->pool_deferred) {
                std::lock_guard<std::mutex> lk(b->mu);
                r->handle = p;
                b->pool_waiting.push_back(r);
                return 0;
            }
            r->ready(p, nullptr, r->arg);
            return 0;
        };
        // Frees the buffer of a request that is still waiting. Once deliver_pool() has taken the
        // list, the request is no longer found and nothing is freed here.
        t.dma_pool_cancel = [](kest_virtio_blk_pool_req *r) {
            auto *b = of(r->ctx);
            std::lock_guard<std::mutex> lk(b->mu);
            for (auto it = b->pool_waiting.begin(); it != b->pool_waiting.end(); ++it)
                if (*it == r) {
                    free(r->handle);
                    b->pool_waiting.erase(it);
                    return;
                }
        };
        t.dma_pool_free = [](kest_virtio_blk_pool_req *, void *p) { free(p); };
        t.dma_pool_enabled = [](void *c) { return of(c)->pool; };
        return t;
    }
    // Delivers pool buffers held back by pool_deferred.
    size_t deliver_pool()
    {
        // The list is emptied under the lock and delivered outside it, so a ready() that asks for
        // another deferred buffer can lock mu again.
        std::vector<kest_virtio_blk_pool_req *> w;
        {
            std::lock_guard<std::mutex> lk(mu);
            w.swap(pool_waiting);
        }
        for (auto *r : w)
            r->ready(r->handle, nullptr, r->arg);
        return w.size();
    }
};

} // namespace kesttest
