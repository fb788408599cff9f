// The process-wide SPDK memory domain of zero-copy IO and the per-channel ext-IO context that carries the
// cross-function memory keys of the emulated function.
#pragma once

#include <cstdint>

#include <spdk/bdev.h>
#include <spdk/dma.h>

struct zcopy_key;

// Protection domains one context keeps a key for (one per queue pair's PD it has met).
#define SPDK_EXT_IO_MAX_PD_KEYS 8

struct spdk_ext_io_context {
    uint8_t zcopy; // a key is attached
    struct zcopy_key *key;
    struct spdk_bdev_ext_io_opts opts;
    // One key per protection domain, so that a transfer towards one PD never re-creates the key that transfers
    // of another PD still use; keys[0] is key.
    struct zcopy_key *keys[SPDK_EXT_IO_MAX_PD_KEYS];
    uint32_t num_keys;
};

extern struct spdk_memory_domain *spdk_ext_io_domain;

// 0, or -1 when the domain cannot be made.
int spdk_ext_io_init(void);
void spdk_ext_io_clear(void);
void spdk_ext_io_context_init(struct spdk_ext_io_context *ctx, struct zcopy_key *key);
void spdk_ext_io_zcopy_init(struct spdk_ext_io_context *ctx, struct zcopy_key *key);
// Destroys every key of the context (on the channel's thread); a second clear does nothing.
void spdk_ext_io_context_clear(struct spdk_ext_io_context *ctx);
void spdk_ext_io_zcopy_clear(struct spdk_ext_io_context *ctx);
// 0 when one of the bdev's memory domains has that type; -95 none; -1 count failed; -12 no memory.
int spdk_ext_io_get_bdev_status(struct spdk_bdev *bdev, enum spdk_dma_device_type type);
// 0 when the bdev can move data straight to host memory.
int spdk_ext_io_zcopy_status(struct spdk_bdev *bdev);
int spdk_ext_io_domain_translate_memory_cb(struct spdk_memory_domain *src, void *src_ctx,
                                           struct spdk_memory_domain *dst,
                                           struct spdk_memory_domain_translation_ctx *dst_ctx, void *addr,
                                           size_t len, struct spdk_memory_domain_translation_result *result);
int spdk_ext_io_zcopy_memory_domain_translate_memory_cb(struct spdk_memory_domain *src, void *src_ctx,
                                                        struct spdk_memory_domain *dst,
                                                        struct spdk_memory_domain_translation_ctx *dst_ctx,
                                                        void *addr, size_t len,
                                                        struct spdk_memory_domain_translation_result *result);
