#include "spdk_ext_io/spdk_ext_io.h"

#include <errno.h>
#include <infiniband/verbs.h>
#include <stdlib.h>
#include <string.h>

#include "foundation/logger.h"

struct spdk_memory_domain *spdk_ext_io_domain;

int spdk_ext_io_init(void)
{
    struct spdk_memory_domain_ctx ctx = {};
    ctx.size = 16;
    int rc = spdk_memory_domain_create(&spdk_ext_io_domain, SPDK_DMA_DEVICE_TYPE_RDMA, &ctx, nullptr);
    if (rc != 0) {
        tarn_log_err("spdk_ext_io: Failed to create memory domain %d", rc);
        spdk_ext_io_domain = nullptr;
        return -1;
    }
    spdk_memory_domain_set_translation(spdk_ext_io_domain, spdk_ext_io_domain_translate_memory_cb);
    return 0;
}

void spdk_ext_io_clear(void)
{
    spdk_memory_domain_destroy(spdk_ext_io_domain);
    spdk_ext_io_domain = nullptr;
}

void spdk_ext_io_context_init(struct spdk_ext_io_context *context, zcopy_key *key)
{
    context->zcopy = 0;
    context->key = nullptr;
    memset(context->keys, 0, sizeof(context->keys));
    context->num_keys = 0;
    memset(&context->opts, 0, sizeof(context->opts));
    context->opts.size = sizeof(context->opts);
    context->opts.memory_domain = spdk_ext_io_domain;
    context->opts.memory_domain_ctx = context;
    context->opts.metadata = nullptr;
    if (key)
        spdk_ext_io_zcopy_init(context, key);
}

void spdk_ext_io_zcopy_init(struct spdk_ext_io_context *context, zcopy_key *key)
{
    context->zcopy = 1;
    context->key = key;
    context->keys[0] = key;
    context->num_keys = 1;
}

void spdk_ext_io_zcopy_clear(struct spdk_ext_io_context *context)
{
    for (uint32_t i = 0; i < context->num_keys; i++)
        if (context->keys[i])
            context->keys[i]->destroy(context->keys[i]);
    memset(context->keys, 0, sizeof(context->keys));
    context->num_keys = 0;
    context->key = nullptr;
    // Without a key no translation may succeed.
    context->zcopy = 0;
}

void spdk_ext_io_context_clear(struct spdk_ext_io_context *context) { spdk_ext_io_zcopy_clear(context); }

int spdk_ext_io_get_bdev_status(struct spdk_bdev *bdev, enum spdk_dma_device_type device_type)
{
    int n = spdk_bdev_get_memory_domains(bdev, nullptr, 0);
    if (n < 0) {
        tarn_log_err("Namespace %s: Failed to get memory domains count, rc %d", spdk_bdev_get_name(bdev), n);
        return -1;
    }
    if (n == 0)
        return -95;
    auto **domains = static_cast<struct spdk_memory_domain **>(calloc((size_t)n, sizeof(struct spdk_memory_domain *)));
    if (!domains) {
        tarn_log_err("Namespace %s: Failed to allocate memory domains", spdk_bdev_get_name(bdev));
        return -12;
    }
    int rc = -95;
    int got = spdk_bdev_get_memory_domains(bdev, domains, n);
    for (int i = 0; i < got && i < n; i++) {
        if (domains[i] && spdk_memory_domain_get_dma_device_type(domains[i]) == device_type) {
            rc = 0;
            break;
        }
    }
    free(domains);
    return rc;
}

int spdk_ext_io_zcopy_status(struct spdk_bdev *bdev) { return spdk_ext_io_get_bdev_status(bdev, SPDK_DMA_DEVICE_TYPE_RDMA); }

int spdk_ext_io_domain_translate_memory_cb(struct spdk_memory_domain *src_domain, void *src_domain_ctx,
                                           struct spdk_memory_domain *dst_domain,
                                           struct spdk_memory_domain_translation_ctx *dst_domain_ctx, void *addr,
                                           size_t len, struct spdk_memory_domain_translation_result *result)
{
    if (!dst_domain || spdk_memory_domain_get_dma_device_type(dst_domain) != SPDK_DMA_DEVICE_TYPE_RDMA)
        return -ENOTSUP;
    if (len == 0) {
        // Nothing to reach: the range as it is, with no key.
        result->iov_count = 1;
        result->iov.iov_base = addr;
        result->iov.iov_len = 0;
        result->dst_domain = dst_domain;
        result->rdma.lkey = 0;
        result->rdma.rkey = 0;
        return 0;
    }
    return spdk_ext_io_zcopy_memory_domain_translate_memory_cb(src_domain, src_domain_ctx, dst_domain,
                                                               dst_domain_ctx, addr, len, result);
}

namespace {

// The context's key for pd: an existing one, the attached key while it has none yet, or a new one. Steady
// state finds an existing key and updates nothing.
zcopy_key *key_for_pd(struct spdk_ext_io_context *c, struct ibv_pd *pd)
{
    for (uint32_t i = 0; i < c->num_keys; i++)
        if (c->keys[i]->pd == pd && c->keys[i]->id)
            return c->keys[i];
    zcopy_key *k = nullptr;
    for (uint32_t i = 0; i < c->num_keys && !k; i++)
        if (!c->keys[i]->id)
            k = c->keys[i]; // never made, or its last update failed
    if (!k) {
        if (c->num_keys == SPDK_EXT_IO_MAX_PD_KEYS) {
            tarn_log_err("spdk_ext_io: no room for a key of another protection domain");
            return nullptr;
        }
        k = zcopy_kest_create_key(c->key->dev);
        if (!k)
            return nullptr;
        c->keys[c->num_keys++] = k;
    }
    return k->update(k, pd) ? k : nullptr;
}

} // namespace

int spdk_ext_io_zcopy_memory_domain_translate_memory_cb(struct spdk_memory_domain *, void *src_domain_ctx,
                                                        struct spdk_memory_domain *dst_domain,
                                                        struct spdk_memory_domain_translation_ctx *dst_domain_ctx,
                                                        void *addr, size_t len,
                                                        struct spdk_memory_domain_translation_result *result)
{
    auto *c = static_cast<struct spdk_ext_io_context *>(src_domain_ctx);
    if (!c || c->zcopy != 1 || !c->key || !dst_domain_ctx || !dst_domain_ctx->rdma.ibv_qp)
        return -1;
    auto *qp = static_cast<struct ibv_qp *>(dst_domain_ctx->rdma.ibv_qp);
    zcopy_key *k = key_for_pd(c, qp->pd);
    if (!k)
        return -1;
    result->iov_count = 1;
    result->iov.iov_base = addr;
    result->iov.iov_len = len;
    result->dst_domain = dst_domain;
    result->rdma.lkey = k->id;
    result->rdma.rkey = k->id;
    return 0;
}
