// Zero-copy IO towards RDMA bdevs: the translation hands the bdev the host range as it is, with the
// emulated function's cross-function key for the queue pair's protection domain.
#include "spdk_ext_io/spdk_ext_io.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <infiniband/verbs.h>

#include "device/nvme_emu_qops.h"
#include "foundation/logger.h"

// Creates one RDMA-type SPDK memory domain for the process and answers translation requests for
// buffers described by it. spdk_ext_io_init must run before contexts are set up, because a context
// copies the domain pointer into its bdev options and names itself as the domain's context. When a
// bdev asks for a translation, that context comes back as src_ctx, and the key for the queue
// pair's protection domain is found or made in it. The context owns its keys until it is cleared.
#define ext_io_log_err(fmt, ...)                                                                               \
    tarn_logger("spdk_ext_io/spdk_ext_io", __LINE__, TARN_LOG_LEVEL_ERR, "ERR", fmt, ##__VA_ARGS__)

struct spdk_memory_domain *spdk_ext_io_domain;

int spdk_ext_io_init(void)
{
    spdk_memory_domain_ctx ctx = {};
    ctx.size = 16;
    int rc = spdk_memory_domain_create(&spdk_ext_io_domain, SPDK_DMA_DEVICE_TYPE_RDMA, &ctx, nullptr);
    if (rc != 0) {
        ext_io_log_err("spdk_ext_io: Failed to create memory domain %d", rc);
        // Null is what spdk_ext_io_clear tests, so clearing after a failed init destroys nothing.
        spdk_ext_io_domain = nullptr;
        return -1;
    }
    spdk_memory_domain_set_translation(spdk_ext_io_domain, spdk_ext_io_domain_translate_memory_cb);
    return 0;
}

void spdk_ext_io_clear(void)
{
    if (spdk_ext_io_domain)
        spdk_memory_domain_destroy(spdk_ext_io_domain);
    spdk_ext_io_domain = nullptr;
}

void spdk_ext_io_context_init(struct spdk_ext_io_context *ctx, struct zcopy_key *key)
{
    ctx->zcopy = 0;
    ctx->key = nullptr;
    memset(ctx->keys, 0, sizeof(ctx->keys));
    ctx->num_keys = 0;
    ctx->opts.size = sizeof(ctx->opts);
    ctx->opts.memory_domain = spdk_ext_io_domain;
    // The options point back at ctx itself, so a context must stay at its address while IO uses
    // them; a copy would still lead to the old one.
    ctx->opts.memory_domain_ctx = ctx;
    ctx->opts.metadata = nullptr;
    if (key)
        spdk_ext_io_zcopy_init(ctx, key);
}

// The context takes over key, and clearing destroys it. num_keys is set to 1 outright, so call
// this only while the context holds no keys.
void spdk_ext_io_zcopy_init(struct spdk_ext_io_context *ctx, struct zcopy_key *key)
{
    ctx->zcopy = 1;
    ctx->key = key;
    ctx->keys[0] = key;
    ctx->num_keys = 1;
}

void spdk_ext_io_zcopy_clear(struct spdk_ext_io_context *ctx)
{
    // keys[0] and key are the same object, so this loop is enough; destroying key as well would do
    // it twice.
    for (uint32_t i = 0; i < ctx->num_keys; i++)
        ctx->keys[i]->destroy(ctx->keys[i]);
    memset(ctx->keys, 0, sizeof(ctx->keys));
    ctx->num_keys = 0;
    ctx->key = nullptr;
    // A context without a key must not translate.
    ctx->zcopy = 0;
}

void spdk_ext_io_context_clear(struct spdk_ext_io_context *ctx) { spdk_ext_io_zcopy_clear(ctx); }

int spdk_ext_io_get_bdev_status(struct spdk_bdev *bdev, enum spdk_dma_device_type type)
{
    int n = spdk_bdev_get_memory_domains(bdev, nullptr, 0);
    if (n < 0) {
        ext_io_log_err("Namespace %s: Failed to get memory domains count, rc %d", spdk_bdev_get_name(bdev), n);
        return -1;
    }
    if (n == 0)
        return -95;
    auto **domains = static_cast<spdk_memory_domain **>(calloc((size_t)n, sizeof(spdk_memory_domain *)));
    if (!domains) {
        ext_io_log_err("Namespace %s: Failed to allocate memory domains", spdk_bdev_get_name(bdev));
        return -12;
    }
    int rc = -95;
    int got = spdk_bdev_get_memory_domains(bdev, domains, n);
    // Bounded by both counts: got may exceed the n slots allocated, and a negative got skips the
    // loop and leaves -95.
    for (int i = 0; i < got && i < n; i++) {
        if (spdk_memory_domain_get_dma_device_type(domains[i]) == type) {
            rc = 0;
            break;
        }
    }
    free(domains);
    return rc;
}

int spdk_ext_io_zcopy_status(struct spdk_bdev *bdev) { return spdk_ext_io_get_bdev_status(bdev, SPDK_DMA_DEVICE_TYPE_RDMA); }

int spdk_ext_io_domain_translate_memory_cb(struct spdk_memory_domain *src, void *src_ctx,
                                           struct spdk_memory_domain *dst,
                                           struct spdk_memory_domain_translation_ctx *dst_ctx, void *addr,
                                           size_t len, struct spdk_memory_domain_translation_result *result)
{
    if (spdk_memory_domain_get_dma_device_type(dst) != SPDK_DMA_DEVICE_TYPE_RDMA)
        return -ENOTSUP;
    // An empty range needs no key, so it succeeds even for a context without one; lkey and rkey
    // are not written.
    if (len == 0) {
        result->iov_count = 1;
        result->iov.iov_base = addr;
        result->iov.iov_len = 0;
        result->dst_domain = dst;
        return 0;
    }
    return spdk_ext_io_zcopy_memory_domain_translate_memory_cb(src, src_ctx, dst, dst_ctx, addr, len, result);
}

namespace {

// The context's key for pd: the one already made for it, the attached key while that has none yet, or a new
// one. The steady state finds an existing key and updates nothing.
zcopy_key *key_for_pd(spdk_ext_io_context *c, ibv_pd *pd)
{
    // For example, the first transfer gives keys[0] to PD A. PD B then finds neither a match nor
    // an unused key, so keys[1] is made for it. A ninth PD fails, as all 8 slots are taken. The
    // array changes without a lock, so a context must stay on one thread.
    for (uint32_t i = 0; i < c->num_keys; i++)
        if (c->keys[i]->pd == pd && c->keys[i]->id)
            return c->keys[i];
    zcopy_key *k = nullptr;
    for (uint32_t i = 0; i < c->num_keys && !k; i++)
        if (!c->keys[i]->id)
            k = c->keys[i]; // never made, or its last update failed
    if (!k) {
        if (c->num_keys == SPDK_EXT_IO_MAX_PD_KEYS) {
            ext_io_log_err("spdk_ext_io: no room for a key of another protection domain");
            return nullptr;
        }
        k = zcopy_kest_create_key(c->key->dev);
        if (!k)
            return nullptr;
        // Stored before the update, so a key whose update fails still belongs to the context: a
        // later call can try it again, and clearing destroys it.
        c->keys[c->num_keys++] = k;
    }
    return k->update(k, pd) ? k : nullptr;
}

} // namespace

int spdk_ext_io_zcopy_memory_domain_translate_memory_cb(struct spdk_memory_domain *, void *src_ctx,
                                                        struct spdk_memory_domain *dst,
                                                        struct spdk_memory_domain_translation_ctx *dst_ctx,
                                                        void *addr, size_t len,
                                                        struct spdk_memory_domain_translation_result *result)
{
    auto *ctx = static_cast<spdk_ext_io_context *>(src_ctx);
    if (!ctx || ctx->zcopy != 1 || !ctx->key || !dst_ctx || !dst_ctx->rdma.ibv_qp)
        return -1;
    auto *qp = static_cast<ibv_qp *>(dst_ctx->rdma.ibv_qp);
    zcopy_key *key = key_for_pd(ctx, qp->pd);
    if (!key)
        return -1;
    result->iov_count = 1;
    // One entry covers the whole range at its own address, and the same id serves as local and
    // remote key.
    result->iov.iov_base = addr;
    result->iov.iov_len = len;
    result->dst_domain = dst;
    result->rdma.lkey = key->id;
    result->rdma.rkey = key->id;
    return 0;
}
