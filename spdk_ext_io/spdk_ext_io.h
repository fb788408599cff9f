// The process-wide RDMA memory domain of zero-copy IO, its translation callback, and the per-channel ext-IO
// context that carries the options and the cross-function keys of one IO channel.
#pragma once
#include <stdint.h>

#include "device/nvme_emu_qops.h"
#include "spdk/bdev.h"
#include "spdk/dma.h"

// Protection domains one context keeps a key for (one per queue pair's PD it has met).
#define SPDK_EXT_IO_MAX_PD_KEYS 8

struct spdk_ext_io_context {
    uint8_t zcopy;   // 1 when a zero-copy key is attached
    zcopy_key *key;  // the attached key; the first of keys[]
    struct spdk_bdev_ext_io_opts opts;
    // One key per protection domain, so a transfer towards one PD never re-creates the key another PD's
    // transfers still use; keys[0] is key.
    zcopy_key *keys[SPDK_EXT_IO_MAX_PD_KEYS];
    uint32_t num_keys;
};

extern struct spdk_memory_domain *spdk_ext_io_domain;

// On the SPDK application thread: 0, or -1 when the domain cannot be made.
int spdk_ext_io_init(void);
void spdk_ext_io_clear(void);

void spdk_ext_io_context_init(struct spdk_ext_io_context *context, zcopy_key *key);
void spdk_ext_io_zcopy_init(struct spdk_ext_io_context *context, zcopy_key *key);
// Destroys every key of the context, on the context's thread.
void spdk_ext_io_context_clear(struct spdk_ext_io_context *context);
void spdk_ext_io_zcopy_clear(struct spdk_ext_io_context *context);

// 0 when one of the bdev's memory domains has that type; -95 none; -1 no count; -12 no memory.
int spdk_ext_io_get_bdev_status(struct spdk_bdev *bdev, enum spdk_dma_device_type device_type);
// 0: the bdev can do zero-copy.
int spdk_ext_io_zcopy_status(struct spdk_bdev *bdev);

int spdk_ext_io_domain_translate_memory_cb(struct spdk_memory_domain *src_domain, void *src_domain_ctx,
                                           struct spdk_memory_domain *dst_domain,
                                           struct spdk_memory_domain_translation_ctx *dst_domain_ctx, void *addr,
                                           size_t len, struct spdk_memory_domain_translation_result *result);
int spdk_ext_io_zcopy_memory_domain_translate_memory_cb(struct spdk_memory_domain *src_domain, void *src_domain_ctx,
                                                        struct spdk_memory_domain *dst_domain,
                                                        struct spdk_memory_domain_translation_ctx *dst_domain_ctx,
                                                        void *addr, size_t len,
                                                        struct spdk_memory_domain_translation_result *result);
