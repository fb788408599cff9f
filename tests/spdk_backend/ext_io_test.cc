// The zero-copy memory domain and ext-IO contexts against the simulated adapter's keys.
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "device/nvme_emu_qops.h"
#include "platform/kest/lib/kestsim.h"
#include "platform/kest/tests/sim_env.h"
#include "spdk/bdev.h"
#include "spdk/thread.h"
#include "spdk_ext_io/spdk_ext_io.h"
#include "spdk_rt/bdev_module.h"
#include "spdk_rt/bdev_test.h"

namespace {

// Brings up one simulated adapter device and one SPDK thread per test, so every test body starts
// with the ext-IO domain initialised and the calling thread set as the current SPDK thread.
class ExtIo : public ::testing::Test {
protected:
    // The order follows the dependencies: the context opens first, the counters' id goes into the
    // device attributes, and the ext-IO domain is initialised once a current SPDK thread exists.
    void SetUp() override
    {
        kestsim::set_strict(true);
        ctx = kesttest::open_manager();
        ASSERT_NE(ctx, nullptr);
        ctrs = kest_nvme_create_ctrl_counters(ctx);
        ASSERT_NE(ctrs, nullptr);
        kest_device_attr a{kest_pci_type::nvme_pf, 0, 0, ctrs->id};
        dev = kest_open_device(ctx, &a);
        ASSERT_NE(dev, nullptr);
        ASSERT_EQ(kest_nvme_init_device(dev), 0);
        spdk_thread_lib_init(nullptr, 0);
        t = spdk_thread_create("ext_io", nullptr);
        spdk_set_thread(t);
        ASSERT_EQ(spdk_ext_io_init(), 0);
    }
    // gtest runs this even after a fatal assertion in SetUp, so each handle is checked for null
    // before release. Release runs against the order of creation: domain, thread, device,
    // counters, context.
    void TearDown() override
    {
        spdk_ext_io_clear();
        if (t) {
            spdk_thread_exit(t);
            // A thread must have exited before it may be destroyed, and exiting takes polling. The
            // limit of 100 rounds keeps a stuck thread from hanging the test run.
            for (int i = 0; i < 100 && !spdk_thread_is_exited(t); i++)
                spdk_thread_poll(t, 0, 0);
            spdk_thread_destroy(t);
            spdk_set_thread(nullptr);
            spdk_thread_lib_fini();
        }
        if (dev) {
            kest_nvme_teardown_device(dev);
            EXPECT_EQ(kest_close_device(dev), 0);
        }
        if (ctrs)
            kest_nvme_destroy_ctrl_counters(ctrs);
        if (ctx) {
            EXPECT_EQ(kest_close(ctx), 0);
        }
        // Checked last so that misuse counted during the teardown above fails the test too.
        EXPECT_EQ(kestsim::misuse().total(), 0u);
    }
    // Drives work queued on the thread. Nothing else polls it, so deferred completions advance
    // only here and in TearDown.
    void poll()
    {
        for (int i = 0; i < 20; i++)
            spdk_thread_poll(t, 0, 0);
    }

    kesttest::sim_env env;
    kest_context *ctx = nullptr;
    kest_nvme_ctrl_counters *ctrs = nullptr;
    kest_device *dev = nullptr;
    spdk_thread *t = nullptr;
};

// Registers one bdev per row and compares two queries: the zero-copy status, which needs an RDMA
// domain anywhere in the list, and the status for the plain DMA type.
TEST_F(ExtIo, BdevStatusByItsMemoryDomains)
{
    spdk_memory_domain *rdma, *dma;
    ASSERT_EQ(spdk_memory_domain_create(&rdma, SPDK_DMA_DEVICE_TYPE_RDMA, nullptr, "r"), 0);
    ASSERT_EQ(spdk_memory_domain_create(&dma, SPDK_DMA_DEVICE_TYPE_DMA, nullptr, "d"), 0);
    struct row {
        const char *name;
        std::vector<spdk_memory_domain *> domains;
        // A nonzero value makes the domain query itself fail. The code is not passed through: -5
        // in St4 is reported as -1, distinct from the -95 (-ENOTSUP on Linux) for a missing
        // domain.
        int forced;
        int status;
    } rows[] = {
        {"St0", {}, 0, -95},
        {"St1", {dma}, 0, -95},
        {"St2", {dma, rdma}, 0, 0},
        {"St3", {rdma}, 0, 0},
        {"St4", {rdma}, -5, -1},
    };
    for (row &r : rows) {
        SCOPED_TRACE(r.name);
        spdk_rt_test_bdev_opts o = {};
        o.name = r.name;
        o.block_size = 512;
        o.num_blocks = 8;
        o.domains = r.domains.data();
        o.num_domains = (int)r.domains.size();
        o.forced_domains_rc = r.forced;
        spdk_bdev *b = spdk_rt_test_bdev_create(&o);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(spdk_ext_io_zcopy_status(b), r.status);
        // Reads as nested conditionals: a forced failure gives -1, an empty list or a first domain
        // other than dma gives -95, anything else 0. The empty check must precede domains[0]. St1
        // thus expects 0 here although its zero-copy status is -95, and St3 the reverse.
        EXPECT_EQ(spdk_ext_io_get_bdev_status(b, SPDK_DMA_DEVICE_TYPE_DMA), r.forced ? -1 : r.domains.empty() || r.domains[0] != dma ? -95 : 0);
        spdk_bdev_unregister(b, nullptr, nullptr);
        // Unregistering gets no callback to wait on, so the thread is polled before the next row
        // and before the domains are destroyed.
        poll();
    }
    spdk_memory_domain_destroy(rdma);
    spdk_memory_domain_destroy(dma);
}

// One key per protection domain: translations towards a queue pair reuse the key of its PD; a QP on another
// PD gets its own key and leaves the first one valid for the IO still using it; clearing destroys both.
TEST_F(ExtIo, TranslationKeepsOneKeyPerProtectionDomain)
{
    ibv_pd *pd1 = rdma_plat_alloc_pd(ctx->ibv_ctx), *pd2 = rdma_plat_alloc_pd(ctx->ibv_ctx);
    ASSERT_NE(pd1, nullptr);
    ASSERT_NE(pd2, nullptr);
    // Two queue pairs share pd1, which separates reuse per protection domain from reuse per queue
    // pair.
    ibv_qp *qp1 = kestsim_create_qp(pd1), *qp1b = kestsim_create_qp(pd1), *qp2 = kestsim_create_qp(pd2);
    ASSERT_NE(qp1, nullptr);
    ASSERT_NE(qp2, nullptr);
    spdk_memory_domain *dst, *other;
    ASSERT_EQ(spdk_memory_domain_create(&dst, SPDK_DMA_DEVICE_TYPE_RDMA, nullptr, "dst"), 0);
    ASSERT_EQ(spdk_memory_domain_create(&other, SPDK_DMA_DEVICE_TYPE_DMA, nullptr, "other"), 0);

    spdk_ext_io_context c;
    spdk_ext_io_context_init(&c, zcopy_kest_create_key(dev));
    EXPECT_EQ(c.zcopy, 1);
    EXPECT_EQ(c.opts.size, 32u);
    EXPECT_EQ(c.opts.memory_domain, spdk_ext_io_domain);
    // The context points at itself, so it has to stay at the same address while IO uses these
    // options; a copy would still refer to the original.
    EXPECT_EQ(c.opts.memory_domain_ctx, &c);
    const uint64_t haddr = 0x100000000ull + 0x10000;
    // Translates haddr from the ext-IO domain towards d, with the queue pair supplying the
    // protection domain. The result is zeroed on each call, so values left by an earlier
    // translation cannot satisfy an expectation.
    auto translate = [&](ibv_qp *qp, spdk_memory_domain *d, size_t len, spdk_memory_domain_translation_result *res) {
        spdk_memory_domain_translation_ctx dctx = {};
        dctx.size = sizeof(dctx);
        dctx.rdma.ibv_qp = qp;
        *res = {};
        res->size = sizeof(*res);
        return spdk_memory_domain_translate_data(spdk_ext_io_domain, &c, d, &dctx, (void *)haddr, len, res);
    };
    spdk_memory_domain_translation_result r1, r1b, r2, r;
    ASSERT_EQ(translate(qp1, dst, 4096, &r1), 0);
    EXPECT_EQ(r1.iov_count, 1u);
    // The address passes through unchanged; translation supplies the keys, not a new buffer
    // location.
    EXPECT_EQ((uint64_t)(uintptr_t)r1.iov.iov_base, haddr);
    EXPECT_EQ(r1.iov.iov_len, 4096u);
    EXPECT_EQ(r1.dst_domain, dst);
    EXPECT_EQ(r1.rdma.lkey, r1.rdma.rkey);
    // Resolving checks the key against a protection domain and the whole range, so a non-null
    // result shows that the key really grants access to these 4096 bytes under pd1.
    EXPECT_NE(kestsim_resolve(r1.rdma.rkey, pd1, haddr, 4096), nullptr) << "a key of the QP's PD";
    ASSERT_EQ(translate(qp1b, dst, 512, &r1b), 0);
    EXPECT_EQ(r1b.rdma.rkey, r1.rdma.rkey) << "same PD, same key, no update";
    ASSERT_EQ(translate(qp2, dst, 4096, &r2), 0);
    EXPECT_NE(r2.rdma.rkey, r1.rdma.rkey);
    EXPECT_NE(kestsim_resolve(r2.rdma.rkey, pd2, haddr, 4096), nullptr);
    EXPECT_NE(kestsim_resolve(r1.rdma.rkey, pd1, haddr, 4096), nullptr) << "the other PD's key stays";
    ASSERT_EQ(translate(qp1, dst, 4096, &r), 0);
    EXPECT_EQ(r.rdma.rkey, r1.rdma.rkey) << "back on the first PD: steady state, no new key";

    // Edges: no RDMA destination, length 0, no queue pair.
    EXPECT_EQ(translate(qp1, other, 4096, &r), -ENOTSUP);
    // Zero length is a success that still yields one entry with the original address, not an empty
    // result.
    ASSERT_EQ(translate(qp1, dst, 0, &r), 0);
    EXPECT_EQ(r.iov_count, 1u);
    EXPECT_EQ((uint64_t)(uintptr_t)r.iov.iov_base, haddr);
    EXPECT_EQ(r.iov.iov_len, 0u);
    // Without a queue pair there is no protection domain to choose a key for, so this fails with
    // -1, unlike the -ENOTSUP for a destination of the wrong type.
    EXPECT_EQ(translate(nullptr, dst, 4096, &r), -1);

    // Clearing destroys every key, once, and leaves nothing that could translate.
    spdk_ext_io_context_clear(&c);
    EXPECT_EQ(c.zcopy, 0);
    EXPECT_EQ(c.key, nullptr);
    EXPECT_EQ(kestsim_resolve(r1.rdma.rkey, pd1, haddr, 4096), nullptr);
    EXPECT_EQ(kestsim_resolve(r2.rdma.rkey, pd2, haddr, 4096), nullptr);
    EXPECT_EQ(translate(qp1, dst, 4096, &r), -1);
    // Clearing an already cleared context has to be harmless.
    spdk_ext_io_context_clear(&c);

    // A context without a key (none could be made) fails every translation.
    spdk_ext_io_context_init(&c, nullptr);
    EXPECT_EQ(c.zcopy, 0);
    EXPECT_EQ(translate(qp1, dst, 4096, &r), -1);

    spdk_memory_domain_destroy(dst);
    spdk_memory_domain_destroy(other);
    // Queue pairs go before the protection domains they were created on, since a protection domain
    // still in use cannot be deallocated.
    kestsim_destroy_qp(qp1);
    kestsim_destroy_qp(qp1b);
    kestsim_destroy_qp(qp2);
    rdma_plat_dealloc_pd(pd1);
    rdma_plat_dealloc_pd(pd2);
}

TEST_F(ExtIo, ContextWithoutDomainCarriesNone)
{
    // Undoes the initialisation from SetUp, so the context below is set up while no ext-IO domain
    // exists.
    spdk_ext_io_clear();
    spdk_ext_io_context c;
    spdk_ext_io_context_init(&c, nullptr);
    EXPECT_EQ(c.opts.memory_domain, nullptr);
    // Restores the state SetUp left, so the clear in TearDown again has a domain to release.
    ASSERT_EQ(spdk_ext_io_init(), 0);
}

} // namespace
