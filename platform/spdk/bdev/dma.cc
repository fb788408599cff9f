// Memory domains.
#include "spdk/dma.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "bdev_modules.h"
#include "spdk/log.h"
#include "spdk/queue.h"

// Keeps a process-wide list of memory domains, each holding a device type, an optional id, a
// private copy of the caller's context and up to three data callbacks. A domain is created without
// callbacks, and the setters install them afterwards. Translate, pull and push do no data work
// themselves: they forward to the callback of the domain that owns the foreign memory, or return
// -ENOTSUP. Lookups walk the list under a lock, and destroy unlinks a domain before freeing it.
struct spdk_memory_domain {
    enum spdk_dma_device_type type;
    spdk_memory_domain_translate_memory_cb translate_cb;
    spdk_memory_domain_pull_data_cb pull_cb;
    spdk_memory_domain_push_data_cb push_cb;
    struct spdk_memory_domain_ctx *ctx;
    char *id;
    TAILQ_ENTRY(spdk_memory_domain) link;
};

namespace {
// Guards the list links only. Callback pointers are read and written without it, so install them
// before other threads use the domain.
std::mutex g_domains_lock;
TAILQ_HEAD(, spdk_memory_domain) g_domains = TAILQ_HEAD_INITIALIZER(g_domains);

// A null filter matches every domain; a domain without an id matches nothing but a null filter.
bool id_matches(const spdk_memory_domain *d, const char *id)
{
    if (!id)
        return true;
    return d->id && strcmp(d->id, id) == 0;
}
} // namespace

// Writes *domain only on success. Ids are not checked for uniqueness, so two domains may share
// one.
extern "C" int spdk_memory_domain_create(struct spdk_memory_domain **domain, enum spdk_dma_device_type type,
                                         struct spdk_memory_domain_ctx *ctx, const char *id)
{
    if (!domain || (ctx && ctx->size == 0))
        return -EINVAL;
    auto *d = static_cast<spdk_memory_domain *>(calloc(1, sizeof(spdk_memory_domain)));
    if (!d)
        return -ENOMEM;
    if (ctx) {
        // Copy at most what the caller's record holds, into a full-size record.
        size_t n = std::min(ctx->size, sizeof(*ctx));
        // Zero-filled, so fields beyond a shorter caller's record read as zero: if 16 of 32 bytes
        // are supplied, the last 16 stay 0.
        d->ctx = static_cast<spdk_memory_domain_ctx *>(calloc(1, sizeof(*ctx)));
        if (!d->ctx) {
            free(d);
            return -ENOMEM;
        }
        memcpy(d->ctx, ctx, n);
    }
    if (id) {
        d->id = strdup(id);
        if (!d->id) {
            free(d->ctx);
            free(d);
            return -ENOMEM;
        }
    }
    d->type = type;
    {
        // Linked only once complete, so a concurrent lookup cannot meet a half-built domain; tail
        // insertion makes lookups follow creation order.
        std::lock_guard<std::mutex> g(g_domains_lock);
        TAILQ_INSERT_TAIL(&g_domains, d, link);
    }
    *domain = d;
    return 0;
}

// A null callback turns translation off again, and later calls get -ENOTSUP.
extern "C" void spdk_memory_domain_set_translation(struct spdk_memory_domain *domain,
                                                   spdk_memory_domain_translate_memory_cb translate_cb)
{
    if (domain)
        domain->translate_cb = translate_cb;
}

extern "C" void spdk_memory_domain_set_pull(struct spdk_memory_domain *domain,
                                            spdk_memory_domain_pull_data_cb pull_cb)
{
    if (domain)
        domain->pull_cb = pull_cb;
}

extern "C" void spdk_memory_domain_set_push(struct spdk_memory_domain *domain,
                                            spdk_memory_domain_push_data_cb push_cb)
{
    if (domain)
        domain->push_cb = push_cb;
}

// Returns the domain's own copy, not the caller's record: null if none was given, and freed by
// destroy.
extern "C" struct spdk_memory_domain_ctx *spdk_memory_domain_get_context(struct spdk_memory_domain *domain)
{
    return domain->ctx;
}

extern "C" enum spdk_dma_device_type spdk_memory_domain_get_dma_device_type(struct spdk_memory_domain *domain)
{
    return domain->type;
}

extern "C" const char *spdk_memory_domain_get_dma_device_id(struct spdk_memory_domain *domain)
{
    return domain->id;
}

extern "C" void spdk_memory_domain_destroy(struct spdk_memory_domain *domain)
{
    if (!domain)
        return;
    // A bdev still hands the domain to its users: freeing it under them is a broken contract.
    if (const char *user = bdev_domain_user(domain)) {
        SPDK_ERRLOG("assertion failure: memory domain %s destroyed while bdev %s uses it\n",
                    domain->id ? domain->id : "(no id)", user);
        abort();
    }
    {
        // Unlinking under the lock before the frees keeps lookups from walking into released
        // memory.
        std::lock_guard<std::mutex> g(g_domains_lock);
        TAILQ_REMOVE(&g_domains, domain, link);
    }
    free(domain->ctx);
    free(domain->id);
    free(domain);
}

// The source domain does the work, and its return value is passed on unchanged. On -ENOTSUP from
// the check here, cpl_cb has not been called.
extern "C" int spdk_memory_domain_pull_data(struct spdk_memory_domain *src_domain, void *src_domain_ctx,
                                            struct iovec *src_iov, uint32_t src_iov_cnt, struct iovec *dst_iov,
                                            uint32_t dst_iov_cnt, spdk_memory_domain_data_cpl_cb cpl_cb,
                                            void *cpl_cb_arg)
{
    if (!src_domain || !src_domain->pull_cb)
        return -ENOTSUP;
    return src_domain->pull_cb(src_domain, src_domain_ctx, src_iov, src_iov_cnt, dst_iov, dst_iov_cnt, cpl_cb,
                               cpl_cb_arg);
}

// Mirror of pull: the destination domain's callback runs, so the destination iovecs come first.
extern "C" int spdk_memory_domain_push_data(struct spdk_memory_domain *dst_domain, void *dst_domain_ctx,
                                            struct iovec *dst_iov, uint32_t dst_iovcnt, struct iovec *src_iov,
                                            uint32_t src_iovcnt, spdk_memory_domain_data_cpl_cb cpl_cb,
                                            void *cpl_cb_arg)
{
    if (!dst_domain || !dst_domain->push_cb)
        return -ENOTSUP;
    return dst_domain->push_cb(dst_domain, dst_domain_ctx, dst_iov, dst_iovcnt, src_iov, src_iovcnt, cpl_cb,
                               cpl_cb_arg);
}

// The source domain translates; dst_domain and its context are passed through unchecked.
extern "C" int spdk_memory_domain_translate_data(struct spdk_memory_domain *src_domain, void *src_domain_ctx,
                                                 struct spdk_memory_domain *dst_domain,
                                                 struct spdk_memory_domain_translation_ctx *dst_domain_ctx,
                                                 void *addr, size_t len,
                                                 struct spdk_memory_domain_translation_result *result)
{
    if (!src_domain || !src_domain->translate_cb)
        return -ENOTSUP;
    return src_domain->translate_cb(src_domain, src_domain_ctx, dst_domain, dst_domain_ctx, addr, len, result);
}

// The lock is released on return and no reference is taken, so the caller must make sure the
// result is not destroyed while in use.
extern "C" struct spdk_memory_domain *spdk_memory_domain_get_first(const char *id)
{
    std::lock_guard<std::mutex> g(g_domains_lock);
    spdk_memory_domain *d;
    TAILQ_FOREACH(d, &g_domains, link)
    {
        if (id_matches(d, id))
            return d;
    }
    return nullptr;
}

// prev must still be on the list, as its link is followed; a null prev ends the walk instead of
// restarting it. For ids a, b, a, searching "a" finds the first, then the third, then null.
extern "C" struct spdk_memory_domain *spdk_memory_domain_get_next(struct spdk_memory_domain *prev, const char *id)
{
    std::lock_guard<std::mutex> g(g_domains_lock);
    for (spdk_memory_domain *d = prev ? TAILQ_NEXT(prev, link) : nullptr; d; d = TAILQ_NEXT(d, link)) {
        if (id_matches(d, id))
            return d;
    }
    return nullptr;
}
