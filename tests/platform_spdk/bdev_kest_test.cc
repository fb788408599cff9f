// Zero copy as the system does it: an RDMA-domain bdev moves ext-IO data by the translated key straight between
// itself and the simulated host memory that a cross-function key of the adapter covers.
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "platform/kest/host/host.h"
#include "platform/kest/tests/sim_env.h"
#include "spdk/bdev.h"
#include "spdk/dma.h"
#include "spdk/thread.h"
#include "spdk_rt/bdev_module.h"
#include "spdk_rt/bdev_test.h"

namespace {

// Checks that block IO described by a foreign memory domain copies straight between a test bdev's
// storage and simulated host memory. The test passes host addresses with a source domain;
// translate attaches the cross-function key, and move resolves key and address to a pointer and
// copies. One zcopy_ctx serves both callbacks, as domain context and as mover context. IO advances
// only when the test polls its thread, after which on_done has filled a done_rec. Teardown undoes
// the setup from the bdev down to the adapter.
struct zcopy_ctx {
    ibv_pd *pd;
    uint32_t key;
    int moves = 0;
};

// The source domain's translation: the host address stays, the key is the adapter's cross-function key.
int translate(spdk_memory_domain *, void *src_ctx, spdk_memory_domain *, spdk_memory_domain_translation_ctx *,
              void *addr, size_t len, spdk_memory_domain_translation_result *res)
{
    auto *z = static_cast<zcopy_ctx *>(src_ctx);
    // One piece in gives one piece out, so each iovec of a request leads to a single move.
    res->iov_count = 1;
    res->iov.iov_base = addr;
    res->iov.iov_len = len;
    res->rdma.rkey = z->key;
    res->rdma.lkey = z->key;
    return 0;
}

// What an RDMA bdev's transfer does here: the adapter resolves the key to host memory.
int move(void *ctx, bool to_host, uint32_t rkey, uint64_t haddr, void *local, size_t len)
{
    // Called with the translated key; to_host is true for a read from the bdev and false for a
    // write to it.
    auto *z = static_cast<zcopy_ctx *>(ctx);
    void *host = kestsim_resolve(rkey, z->pd, haddr, len);
    // Null means the key does not cover the range. Nothing is copied or counted, and the error
    // becomes a failed IO.
    if (!host)
        return -1;
    z->moves++;
    if (to_host)
        memcpy(host, local, len);
    else
        memcpy(local, host, len);
    return 0;
}

void no_event(spdk_bdev_event_type, spdk_bdev *, void *) {}

// Outcome of one request; calls shows that the completion ran exactly once.
struct done_rec {
    int calls = 0;
    bool success = false;
};

void on_done(spdk_bdev_io *io, bool success, void *arg)
{
    auto *d = static_cast<done_rec *>(arg);
    d->calls++;
    d->success = success;
    // The completion callback has to give the IO back; success is saved first.
    spdk_bdev_free_io(io);
}

TEST(BdevZeroCopy, ExtIoMovesDataBetweenTheBdevAndHostMemoryByCrossFunctionKey)
{
    kesttest::sim_env env;
    kest_context *ctx = kesttest::open_manager();
    ASSERT_NE(ctx, nullptr);
    kest_nvme_ctrl_counters *ctrs = kest_nvme_create_ctrl_counters(ctx);
    ASSERT_NE(ctrs, nullptr);
    kest_device_attr a{kest_pci_type::nvme_pf, 0, 0, ctrs->id};
    kest_device *dev = kest_open_device(ctx, &a);
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(kest_nvme_init_device(dev), 0);
    auto host = kesthost::function::open("kestsim0/pf0", kesthost::kind::nvme);
    ASSERT_NE(host, nullptr);
    kesthost::host_buf hb;
    // Three pages: the first is the source, the last receives the read.
    ASSERT_EQ(host->alloc(3 * 4096, 4096, hb), 0);
    ibv_pd *pd = rdma_plat_alloc_pd(ctx->ibv_ctx);
    ASSERT_NE(pd, nullptr);
    kest_cross_mkey *key = kest_create_cross_mkey(pd, dev);
    ASSERT_NE(key, nullptr);

    spdk_thread_lib_init(nullptr, 0);
    spdk_thread *t = spdk_thread_create("zcopy", nullptr);
    // Channels and IO belong to the current SPDK thread, and no reactor sets one here.
    spdk_set_thread(t);
    zcopy_ctx z{pd, key->id};
    spdk_memory_domain *src, *own;
    ASSERT_EQ(spdk_memory_domain_create(&src, SPDK_DMA_DEVICE_TYPE_RDMA, nullptr, "host"), 0);
    spdk_memory_domain_set_translation(src, translate);
    // A second domain for the bdev itself, so the host domain of a request is a different one and
    // needs translating.
    ASSERT_EQ(spdk_memory_domain_create(&own, SPDK_DMA_DEVICE_TYPE_RDMA, nullptr, "bdev"), 0);
    spdk_rt_test_bdev_opts o = {};
    o.name = "Zc0";
    o.block_size = 512;
    o.num_blocks = 64;
    o.domains = &own;
    o.num_domains = 1;
    o.mover = move;
    o.mover_ctx = &z;
    spdk_bdev *b = spdk_rt_test_bdev_create(&o);
    ASSERT_NE(b, nullptr);
    auto *disk = static_cast<uint8_t *>(spdk_rt_test_bdev_data(b));

    spdk_bdev_desc *desc;
    ASSERT_EQ(spdk_bdev_open_ext("Zc0", true, no_event, nullptr, &desc), 0);
    spdk_io_channel *ch = spdk_bdev_get_io_channel(desc);
    // Names the source domain and the context that translate receives as src_ctx; there is no
    // metadata.
    spdk_bdev_ext_io_opts opts = {sizeof(opts), src, &z, nullptr};
    // Nothing else drives the thread, so completions and deferred work need these polls.
    auto poll = [&] {
        for (int i = 0; i < 20; i++)
            spdk_thread_poll(t, 0, 0);
    };

    // Host data of two separate pages written to blocks 8..15, then read back into the third page.
    for (int i = 0; i < 4096; i++)
        hb.ptr[i] = uint8_t(i * 3 + 1);
    // Cleared so that the later comparison can pass only if the read really filled the page.
    for (int i = 0; i < 4096; i++)
        hb.ptr[8192 + i] = 0;
    // Two adjacent halves of the first page: 2 * 2048 = 4096 bytes, or 8 blocks of 512.
    struct iovec wv[2] = {{(void *)(uintptr_t)hb.haddr, 2048}, {(void *)(uintptr_t)(hb.haddr + 2048), 2048}};
    done_rec w;
    ASSERT_EQ(spdk_bdev_writev_blocks_ext(desc, ch, wv, 2, 8, 8, on_done, &w, &opts), 0);
    poll();
    ASSERT_EQ(w.calls, 1);
    EXPECT_TRUE(w.success);
    // Block 8 begins at byte 8 * 512 = 4096 of the storage.
    EXPECT_EQ(memcmp(disk + 8 * 512, hb.ptr, 4096), 0);
    struct iovec rv = {(void *)(uintptr_t)(hb.haddr + 8192), 4096};
    done_rec r;
    ASSERT_EQ(spdk_bdev_readv_blocks_ext(desc, ch, &rv, 1, 8, 8, on_done, &r, &opts), 0);
    poll();
    ASSERT_EQ(r.calls, 1);
    EXPECT_TRUE(r.success);
    EXPECT_EQ(memcmp(hb.ptr + 8192, hb.ptr, 4096), 0);
    // Two pieces for the write and one for the read.
    EXPECT_EQ(z.moves, 3);

    // An address outside the function's host memory fails the IO, not the process.
    struct iovec bad = {(void *)(uintptr_t)0x10, 512};
    done_rec f;
    ASSERT_EQ(spdk_bdev_readv_blocks_ext(desc, ch, &bad, 1, 0, 1, on_done, &f, &opts), 0);
    poll();
    EXPECT_EQ(f.calls, 1);
    EXPECT_FALSE(f.success);

    // The channel goes before the descriptor, and the descriptor before the bdev is unregistered;
    // polling lets each step finish.
    spdk_put_io_channel(ch);
    spdk_bdev_close(desc);
    poll();
    bool gone = false;
    spdk_bdev_unregister(b, [](void *arg, int) { *static_cast<bool *>(arg) = true; }, &gone);
    poll();
    EXPECT_TRUE(gone);
    // Destroyed after the bdev, whose options referred to the second domain.
    spdk_memory_domain_destroy(src);
    spdk_memory_domain_destroy(own);
    spdk_thread_exit(t);
    // Exit takes effect through polling, and the thread must have exited before it is destroyed.
    // The limit keeps a stuck exit from looping forever.
    for (int i = 0; i < 100 && !spdk_thread_is_exited(t); i++)
        spdk_thread_poll(t, 0, 0);
    spdk_thread_destroy(t);

    // The key was made on the protection domain and the device, so it goes before both.
    EXPECT_EQ(kest_destroy_cross_mkey(key), 0);
    rdma_plat_dealloc_pd(pd);
    host.reset();
    kest_nvme_teardown_device(dev);
    EXPECT_EQ(kest_close_device(dev), 0);
    kest_nvme_destroy_ctrl_counters(ctrs);
    EXPECT_EQ(kest_close(ctx), 0);
}

} // namespace
