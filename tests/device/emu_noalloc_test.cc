// The per-IO queue paths allocate nothing: SQE receive, synchronous and asynchronous DMA, CQE posting.
// Allocations are counted by wrapping the C allocator of this process (not possible under a sanitizer).
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "tests/device/emu_fixture.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Replaces the C allocation functions with ones that count and forward to glibc, then sends a
// thousand commands through one queue and expects a count of zero. Counting covers only the thread
// that set g_counting, and only until it clears it. one_io takes a command through submission,
// synchronous and asynchronous DMA, completion and reaping without allocating anything itself.
// Builds with a sanitizer define no hooks and skip both tests.
#define QORV_ALLOC_HOOKS 0
#else
#define QORV_ALLOC_HOOKS 1
#endif

namespace {
thread_local bool g_counting = false;
std::atomic<long> g_allocs{0};
inline void count()
{
    // Relaxed order is enough, since the value is a plain tally and publishes no other data.
    if (g_counting)
        g_allocs.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

#if QORV_ALLOC_HOOKS
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);

void *malloc(size_t n)
{
    // Forwards to the __libc_ function because calling malloc here would recurse. free needs no
    // wrapper, as the memory still comes from glibc's heap.
    count();
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t m)
{
    count();
    return __libc_calloc(n, m);
}
void *realloc(void *p, size_t n)
{
    count();
    return __libc_realloc(p, n);
}
void *aligned_alloc(size_t a, size_t n)
{
    count();
    return __libc_memalign(a, n);
}
void *memalign(size_t a, size_t n)
{
    count();
    return __libc_memalign(a, n);
}
int posix_memalign(void **out, size_t a, size_t n)
{
    count();
    void *p = __libc_memalign(a, n);
    if (!p)
        return 12;
    *out = p;
    return 0;
}
}
#endif

namespace {

class emu_noalloc_test : public emu_fixture {
protected:
    // Stands in for on_sqe, whose push_back would allocate inside the counted section.
    static int count_sqe(nvme_emu_qops *qops, uint32_t, const void *entry, uint32_t)
    {
        auto *self = static_cast<emu_noalloc_test *>(current_);
        memcpy(&self->last_cid_, static_cast<const uint8_t *>(entry) + 2, 2);
        self->received_++;
        (void)qops;
        return 0;
    }
    static void dma_done(void *arg, int status)
    {
        auto *self = static_cast<emu_noalloc_test *>(arg);
        self->dma_done_++;
        self->dma_status_ = status;
    }

    // One command end to end; false when something did not arrive.
    bool one_io(queue_pair &q, nvme_emu_request &req, const host_fn::buffer &data, uint16_t cid)
    {
        host_submit(q, cid);
        int before = received_;
        for (int i = 0; i < 1000 && received_ == before; i++)
            nvme_emu_progress_sq(&q.sq);
        if (received_ != before + 1 || last_cid_ != cid)
            return false;

        uint8_t small[512];
        if (nvme_emu_dma_read(&q.sq, small, data.haddr, sizeof(small), 0) != 0)
            return false;
        if (nvme_emu_dma_write(&q.sq, small, data.haddr + 512, sizeof(small), 0) != 0)
            return false;

        int done = dma_done_;
        // Odd ids write to the host and even ids read from it, so consecutive commands alternate
        // between both directions.
        req.dir = cid % 2 ? NVME_EMU_DIR_TO_HOST : NVME_EMU_DIR_FROM_HOST;
        req.raddr = data.haddr + 4096;
        req.laddr = req.buf;
        req.dma_len = 4096;
        // Without a callback this first transfer does not touch dma_done_; the wait below is for
        // the second one, which uses the next page on both sides.
        req.dma_fn = nullptr;
        if (nvme_emu_request_submit(&req) != 1)
            return false;
        req.raddr += 4096;
        req.laddr = static_cast<uint8_t *>(req.buf) + 4096;
        req.dma_fn = dma_done;
        req.dma_arg = this;
        if (nvme_emu_request_submit(&req) != 1)
            return false;
        for (int i = 0; i < 1000 && dma_done_ == done; i++)
            nvme_emu_progress_sq(&q.sq);
        if (dma_done_ != done + 1 || dma_status_ != 0)
            return false;

        int rc;
        // A result of -3 is retried after progressing the queue; any other result ends the loop.
        for (int i = 0; i < 1000 && (rc = send_cqe(q, cid)) == -3; i++)
            nvme_emu_progress_sq(&q.sq);
        if (rc != 0)
            return false;
        nvme_emu_progress_sq(&q.sq);
        // Reap in place.
        const uint8_t *e = q.cq_ring.ptr + size_t(q.cq_head) * 16;
        // host_reap is not used because the vector it returns would allocate.
        if ((host_fn::load16(e + 14) & 1) != q.cq_phase)
            return false;
        if (++q.cq_head == q.entries) {
            q.cq_head = 0;
            q.cq_phase ^= 1;
        }
        host_.ring_cq(q.sq.qid, q.cq_head);
        return true;
    }

    int received_ = 0;
    uint16_t last_cid_ = 0;
    int dma_done_ = 0;
    int dma_status_ = 0;
};

TEST_F(emu_noalloc_test, queue_paths_allocate_nothing_per_io)
{
#if !QORV_ALLOC_HOOKS
    GTEST_SKIP() << "the allocator is the sanitizer's";
#endif
    ASSERT_NE(open_dev(), nullptr);
    ASSERT_EQ(nvme_emu_dev_start(dev_), 0);
    // The template is changed before make_queue, because the queue takes its handler from it when
    // it is cloned.
    io_tmpl_.sqe_handler = count_sqe;
    queue_pair *q = make_queue(1, 16);
    ASSERT_NE(q, nullptr);
    std::vector<uint8_t> buf(2 * 4096);
    nvme_emu_request req{};
    req.buf = buf.data();
    req.max_xfer = buf.size();
    ASSERT_EQ(nvme_emu_request_init(&q->sq, &req), 0);
    host_fn::buffer data = host_.alloc(4 * 4096);

    uint16_t cid = 0;
    for (int i = 0; i < 64; i++) // warm-up: the library sizes its own bookkeeping once
        ASSERT_TRUE(one_io(*q, req, data, cid++));

    g_allocs = 0;
    g_counting = true;
    bool ok = true;
    // The 1000 commands wrap the 16-entry rings 62 times, so the wrap paths are measured too. The
    // loop only records failure in ok; assertions wait until counting is off, because their
    // messages could allocate.
    for (int i = 0; i < 1000 && ok; i++)
        ok = one_io(*q, req, data, cid++);
    g_counting = false;
    ASSERT_TRUE(ok);
    EXPECT_EQ(g_allocs.load(), 0);
    // The request is reset while its queue and the local buffer it refers to still exist.
    nvme_emu_request_reset(&req);
}

TEST(emu_noalloc_hook, the_hook_sees_allocations)
{
#if !QORV_ALLOC_HOOKS
    GTEST_SKIP() << "the allocator is the sanitizer's";
#endif
    g_allocs = 0;
    g_counting = true;
    void *p = malloc(16);
    auto *v = new std::vector<int>(8);
    g_counting = false;
    // One allocation is the malloc, one the vector object and one its elements. Without this
    // check, a hook that never ran would let the zero count above pass.
    EXPECT_GE(g_allocs.load(), 3);
    delete v;
    free(p);
}

} // namespace
