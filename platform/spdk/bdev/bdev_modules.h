// Module creation functions, shared by the RPC methods and the start-up configuration.
#pragma once

#include <cstdint>

#include "spdk/uuid.h"
#include "spdk_rt/bdev_module.h"

// Copies between an IO's iovecs and a flat buffer at byte offset off.
void bdev_copy_iovs(struct spdk_bdev_io *io, uint8_t *base, bool to_iovs);

// name may be NULL (the next free "Malloc<n>"). 0 with the name in *created, or a negative errno.
int bdev_malloc_create(const char *name, const struct spdk_uuid *uuid, uint64_t num_blocks, uint32_t block_size,
                       struct spdk_bdev **created);
int bdev_null_create(const char *name, const struct spdk_uuid *uuid, uint64_t num_blocks, uint32_t block_size,
                     uint32_t md_size, int dif_type, bool dif_is_head_of_md, struct spdk_bdev **created);
// block_size 0 detects it.
int bdev_aio_create(const char *name, const char *filename, uint32_t block_size, struct spdk_bdev **created);
// Re-reads the file size; 0 or a negative errno.
int bdev_aio_rescan(struct spdk_bdev *bdev);

// The name of a registered bdev that reports domain among its memory domains, or NULL.
const char *bdev_domain_user(const struct spdk_memory_domain *domain);
