// The ext-IO context's translation: the host range as given with the key of the queue pair's protection
// domain, a key update only when that domain changes, and no translation without a key.
#include <infiniband/verbs.h>

#include <gtest/gtest.h>

#include "device/nvme_emu_qops.h"
#include "spdk_ext_io/spdk_ext_io.h"

namespace {

// Checks when a translation context makes, keeps and drops a memory key, with a counting fake in
// place of a real key. make_key fills the update and destroy hooks, the context under test calls
// them, and the counters show what happened. The fixture supplies an RDMA and a DMA memory domain
// and two queue pairs on separate protection domains, so a test chooses its case by the arguments
// it gives translate. The zcopy_key must stay the first member of fake_key, because the hooks
// receive its address and cast it back to the whole struct.
struct fake_key {
    zcopy_key key = {};
    int updates = 0, destroys = 0;
    bool update_ok = true;
};

fake_key *of(zcopy_key *k) { return reinterpret_cast<fake_key *>(k); }

zcopy_key *make_key(fake_key &f)
{
    // The id tells which update made the key: 101 after the first, 102 after a second. The counter
    // and the domain are set even when update_ok is false, so a failed update can be counted too.
    f.key.update = [](zcopy_key *k, ibv_pd *pd) {
        of(k)->updates++;
        k->pd = pd;
        k->id = 100 + of(k)->updates;
        return of(k)->update_ok;
    };
    f.key.destroy = [](zcopy_key *k) { of(k)->destroys++; };
    return &f.key;
}

class ExtIo : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(spdk_ext_io_init(), 0);
        ASSERT_EQ(spdk_memory_domain_create(&rdma, SPDK_DMA_DEVICE_TYPE_RDMA, nullptr, "dst"), 0);
        ASSERT_EQ(spdk_memory_domain_create(&other, SPDK_DMA_DEVICE_TYPE_DMA, nullptr, "dma"), 0);
        qp_a.pd = &pd_a;
        qp_b.pd = &pd_b;
    }
    void TearDown() override
    {
        spdk_memory_domain_destroy(rdma);
        spdk_memory_domain_destroy(other);
        spdk_ext_io_clear();
    }
    int translate(spdk_ext_io_context *ctx, spdk_memory_domain *dst, ibv_qp *qp, size_t len,
                  spdk_memory_domain_translation_result *res)
    {
        spdk_memory_domain_translation_ctx dctx = {};
        dctx.size = sizeof(dctx);
        dctx.rdma.ibv_qp = qp;
        // A null queue pair becomes a null translation context, not a context with a null ibv_qp.
        // The address is a plain number that the tests compare and do not read through.
        return spdk_ext_io_domain_translate_memory_cb(spdk_ext_io_domain, ctx, dst, qp ? &dctx : nullptr,
                                                      (void *)0x12345000, len, res);
    }
    spdk_memory_domain *rdma = nullptr, *other = nullptr;
    ibv_pd pd_a = {}, pd_b = {};
    ibv_qp qp_a = {}, qp_b = {};
};

TEST_F(ExtIo, TranslationGivesTheRangeWithTheKeyOfTheQueuePairsDomain)
{
    fake_key f;
    spdk_ext_io_context ctx;
    spdk_ext_io_context_init(&ctx, make_key(f));
    EXPECT_EQ(ctx.opts.memory_domain, spdk_ext_io_domain);
    EXPECT_EQ(ctx.opts.memory_domain_ctx, &ctx);
    EXPECT_EQ(ctx.opts.size, sizeof(ctx.opts));

    spdk_memory_domain_translation_result res = {};
    ASSERT_EQ(translate(&ctx, rdma, &qp_a, 4096, &res), 0);
    EXPECT_EQ(res.iov.iov_base, (void *)0x12345000);
    EXPECT_EQ(res.iov.iov_len, 4096u);
    EXPECT_EQ(res.rdma.lkey, 101u);
    EXPECT_EQ(res.rdma.rkey, 101u);
    ASSERT_EQ(translate(&ctx, rdma, &qp_a, 512, &res), 0);
    EXPECT_EQ(f.updates, 1) << "the same protection domain keeps its key";
    // Another protection domain gets a key of its own from the adapter's key maker (none here, so that
    // translation fails); the first key is never re-created under the IO of its own domain.
    EXPECT_EQ(translate(&ctx, rdma, &qp_b, 512, &res), -1);
    // An update of f for pd_b would leave a count of 2 and the id 102, and the next translation on
    // pd_a would no longer give 101.
    EXPECT_EQ(f.updates, 1);
    ASSERT_EQ(translate(&ctx, rdma, &qp_a, 512, &res), 0);
    EXPECT_EQ(res.rdma.rkey, 101u);

    fake_key g;
    g.update_ok = false;
    spdk_ext_io_context fresh;
    // The failing update needs a context of its own: ctx already holds a key for pd_a and would
    // not call update again.
    spdk_ext_io_context_init(&fresh, make_key(g));
    EXPECT_EQ(translate(&fresh, rdma, &qp_a, 512, &res), -1) << "a failed key update fails the translation";
    EXPECT_EQ(g.updates, 1);
    spdk_ext_io_context_clear(&fresh);
    // The destroy hook runs at the clear although the one update failed.
    EXPECT_EQ(g.destroys, 1);
    EXPECT_EQ(translate(&ctx, rdma, nullptr, 512, &res), -1) << "no queue pair, nothing to key";
    EXPECT_NE(translate(&ctx, other, &qp_a, 512, &res), 0) << "only RDMA destinations are translated";

    spdk_ext_io_context_clear(&ctx);
    EXPECT_EQ(f.destroys, 1);
    EXPECT_EQ(ctx.zcopy, 0) << "a cleared context carries no key";
    EXPECT_EQ(translate(&ctx, rdma, &qp_a, 512, &res), -1);
    spdk_ext_io_context_clear(&ctx);
    EXPECT_EQ(f.destroys, 1) << "a second clear does nothing";
}

TEST_F(ExtIo, AContextWithoutAKeyNeverTranslates)
{
    spdk_ext_io_context ctx;
    spdk_ext_io_context_init(&ctx, nullptr);
    EXPECT_EQ(ctx.zcopy, 0);
    spdk_memory_domain_translation_result res = {};
    EXPECT_EQ(translate(&ctx, rdma, &qp_a, 512, &res), -1);
}

} // namespace
