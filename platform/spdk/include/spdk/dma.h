/* Memory domains: where an IO's data lives and how to reach it (SPDK 21.10 interface). */
#ifndef SPDK_DMA_H
#define SPDK_DMA_H

#include "spdk/stdinc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Describes memory that a plain pointer may not reach, and the ways to reach it. An owner creates
   a domain, installs translate, pull and push callbacks through the setters, and passes the domain
   along with a context pointer for the data. A consumer then either translates an address for its
   own destination domain, or has the data moved to or from its iovecs and learns the result
   through a completion callback. */
enum spdk_dma_device_type {
    SPDK_DMA_DEVICE_TYPE_RDMA = 0,
    SPDK_DMA_DEVICE_TYPE_DMA = 1,
    SPDK_DMA_DEVICE_VENDOR_SPECIFIC_TYPE_START = 1000,
    SPDK_DMA_DEVICE_VENDOR_SPECIFIC_TYPE_END = 1999,
};

struct spdk_memory_domain;

struct spdk_memory_domain_translation_ctx {
    size_t size;
    union {
        struct {
            /* Held as void * so that this header does not depend on the RDMA verbs headers. */
            void *ibv_qp;
        } rdma;
    };
};

/* One translated range may come back in several pieces. With iov_count 1 the piece is in iov and
   no array is needed; above 1, iovs points to the pieces. */
struct spdk_memory_domain_translation_result {
    size_t size;
    uint32_t iov_count;
    struct iovec iov;
    struct iovec *iovs;
    struct spdk_memory_domain *dst_domain;
    union {
        struct {
            /* lkey goes into work requests posted locally, rkey is what a remote peer needs to
               access the same memory. */
            uint32_t lkey;
            uint32_t rkey;
        } rdma;
    };
};

/* Set size before creating a domain, since 0 is rejected. Copying this struct copies only the
   user_ctx pointer, so whatever it points to must outlive its users. */
struct spdk_memory_domain_ctx {
    size_t size;
    void *user_ctx;
};

struct spdk_memory_domain_rdma_ctx {
    size_t size;
    void *ibv_pd;
};

typedef void (*spdk_memory_domain_data_cpl_cb)(void *ctx, int rc);

typedef int (*spdk_memory_domain_pull_data_cb)(struct spdk_memory_domain *src_domain, void *src_domain_ctx,
                                               struct iovec *src_iov, uint32_t src_iovcnt, struct iovec *dst_iov,
                                               uint32_t dst_iovcnt, spdk_memory_domain_data_cpl_cb cpl_cb,
                                               void *cpl_cb_arg);
/* The domain side comes first here too, so destination iovecs precede source iovecs, the reverse
   of pull. Both are struct iovec *, so the compiler does not notice a swap. */
typedef int (*spdk_memory_domain_push_data_cb)(struct spdk_memory_domain *dst_domain, void *dst_domain_ctx,
                                               struct iovec *dst_iov, uint32_t dst_iovcnt, struct iovec *src_iov,
                                               uint32_t src_iovcnt, spdk_memory_domain_data_cpl_cb cpl_cb,
                                               void *cpl_cb_arg);
/* There is no completion callback, so result must be filled by the time this returns. It takes one
   contiguous range: a buffer of 3 iovecs needs 3 translations. */
typedef int (*spdk_memory_domain_translate_memory_cb)(struct spdk_memory_domain *src_domain, void *src_domain_ctx,
                                                      struct spdk_memory_domain *dst_domain,
                                                      struct spdk_memory_domain_translation_ctx *dst_domain_ctx,
                                                      void *addr, size_t len,
                                                      struct spdk_memory_domain_translation_result *result);

/* 0; -EINVAL for a NULL domain or a ctx of size 0; -ENOMEM. ctx and id are copied and may be NULL. */
int spdk_memory_domain_create(struct spdk_memory_domain **domain, enum spdk_dma_device_type type,
                              struct spdk_memory_domain_ctx *ctx, const char *id);
void spdk_memory_domain_set_translation(struct spdk_memory_domain *domain,
                                        spdk_memory_domain_translate_memory_cb translate_cb);
void spdk_memory_domain_set_pull(struct spdk_memory_domain *domain, spdk_memory_domain_pull_data_cb pull_cb);
void spdk_memory_domain_set_push(struct spdk_memory_domain *domain, spdk_memory_domain_push_data_cb push_cb);
struct spdk_memory_domain_ctx *spdk_memory_domain_get_context(struct spdk_memory_domain *domain);
enum spdk_dma_device_type spdk_memory_domain_get_dma_device_type(struct spdk_memory_domain *domain);
const char *spdk_memory_domain_get_dma_device_id(struct spdk_memory_domain *domain);
/* NULL is a no-op. */
void spdk_memory_domain_destroy(struct spdk_memory_domain *domain);
/* Completion may come after the call returns, so keep both iovec arrays and their buffers valid
   until cpl_cb runs. */
int spdk_memory_domain_pull_data(struct spdk_memory_domain *src_domain, void *src_domain_ctx,
                                 struct iovec *src_iov, uint32_t src_iov_cnt, struct iovec *dst_iov,
                                 uint32_t dst_iov_cnt, spdk_memory_domain_data_cpl_cb cpl_cb, void *cpl_cb_arg);
int spdk_memory_domain_push_data(struct spdk_memory_domain *dst_domain, void *dst_domain_ctx,
                                 struct iovec *dst_iov, uint32_t dst_iovcnt, struct iovec *src_iov,
                                 uint32_t src_iovcnt, spdk_memory_domain_data_cpl_cb cpl_cb, void *cpl_cb_arg);
/* Calls the source domain's translation; -ENOTSUP when it has none. */
int spdk_memory_domain_translate_data(struct spdk_memory_domain *src_domain, void *src_domain_ctx,
                                      struct spdk_memory_domain *dst_domain,
                                      struct spdk_memory_domain_translation_ctx *dst_domain_ctx, void *addr,
                                      size_t len, struct spdk_memory_domain_translation_result *result);
/* Walk of the domains whose id equals id (all domains when id is NULL). */
struct spdk_memory_domain *spdk_memory_domain_get_first(const char *id);
/* Pass the same id as to get_first, and step on before destroying prev, whose handle is needed to
   find the next one. */
struct spdk_memory_domain *spdk_memory_domain_get_next(struct spdk_memory_domain *prev, const char *id);

#ifdef __cplusplus
}
#endif

#endif
