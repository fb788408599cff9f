/* Block device layer (SPDK 21.10 interface). */
#ifndef SPDK_BDEV_H_
#define SPDK_BDEV_H_

#include "spdk/stdinc.h"
#include "spdk/dma.h"
#include "spdk/uuid.h"

#ifdef __cplusplus
extern "C" {
#endif

struct spdk_bdev;
struct spdk_bdev_desc;
struct spdk_bdev_io;
struct spdk_io_channel;
struct spdk_json_write_ctx;

enum spdk_bdev_event_type {
    SPDK_BDEV_EVENT_REMOVE,
    SPDK_BDEV_EVENT_RESIZE,
    SPDK_BDEV_EVENT_MEDIA_MANAGEMENT,
};

typedef void (*spdk_bdev_event_cb_t)(enum spdk_bdev_event_type type, struct spdk_bdev *bdev, void *event_ctx);

enum spdk_bdev_io_type {
    SPDK_BDEV_IO_TYPE_INVALID = 0,
    SPDK_BDEV_IO_TYPE_READ,
    SPDK_BDEV_IO_TYPE_WRITE,
    SPDK_BDEV_IO_TYPE_UNMAP,
    SPDK_BDEV_IO_TYPE_FLUSH,
    SPDK_BDEV_IO_TYPE_RESET,
    SPDK_BDEV_IO_TYPE_NVME_ADMIN,
    SPDK_BDEV_IO_TYPE_NVME_IO,
    SPDK_BDEV_IO_TYPE_NVME_IO_MD,
    SPDK_BDEV_IO_TYPE_WRITE_ZEROES,
    SPDK_BDEV_IO_TYPE_ZCOPY,
    SPDK_BDEV_IO_TYPE_GET_ZONE_INFO,
    SPDK_BDEV_IO_TYPE_ZONE_MANAGEMENT,
    SPDK_BDEV_IO_TYPE_ZONE_APPEND,
    SPDK_BDEV_IO_TYPE_COMPARE,
    SPDK_BDEV_IO_TYPE_COMPARE_AND_WRITE,
    SPDK_BDEV_IO_TYPE_ABORT,
    SPDK_BDEV_NUM_IO_TYPES
};

typedef void (*spdk_bdev_io_completion_cb)(struct spdk_bdev_io *bdev_io, bool success, void *cb_arg);

/* Must stay valid until the IO completes. */
struct spdk_bdev_ext_io_opts {
    size_t size;
    struct spdk_memory_domain *memory_domain;
    void *memory_domain_ctx;
    void *metadata;
};

/* By name or alias, from any thread; NULL when absent. */
struct spdk_bdev *spdk_bdev_get_by_name(const char *bdev_name);
struct spdk_bdev *spdk_bdev_first(void);
struct spdk_bdev *spdk_bdev_next(struct spdk_bdev *prev);

/* On an SPDK thread. 0; -EINVAL without event_cb; -ENODEV unknown or being removed; -ENOTSUP off an SPDK thread;
 * -EPERM write open of a claimed bdev; -ENOMEM. Events reach event_cb on the opening thread. */
int spdk_bdev_open_ext(const char *bdev_name, bool write, spdk_bdev_event_cb_t event_cb, void *event_ctx,
                       struct spdk_bdev_desc **desc);
/* On the opening thread. */
void spdk_bdev_close(struct spdk_bdev_desc *desc);
struct spdk_bdev *spdk_bdev_desc_get_bdev(struct spdk_bdev_desc *desc);

bool spdk_bdev_io_type_supported(struct spdk_bdev *bdev, enum spdk_bdev_io_type io_type);
const char *spdk_bdev_get_name(const struct spdk_bdev *bdev);
const char *spdk_bdev_get_product_name(const struct spdk_bdev *bdev);
uint32_t spdk_bdev_get_block_size(const struct spdk_bdev *bdev);
uint64_t spdk_bdev_get_num_blocks(const struct spdk_bdev *bdev);
uint32_t spdk_bdev_get_md_size(const struct spdk_bdev *bdev);
size_t spdk_bdev_get_buf_align(const struct spdk_bdev *bdev);
const struct spdk_uuid *spdk_bdev_get_uuid(const struct spdk_bdev *bdev);
bool spdk_bdev_has_write_cache(const struct spdk_bdev *bdev);
/* Number of domains the bdev uses; fills at most array_size of them. -EINVAL for a NULL bdev. */
int spdk_bdev_get_memory_domains(struct spdk_bdev *bdev, struct spdk_memory_domain **domains, int array_size);

/* The calling thread's channel of the bdev; release it with spdk_put_io_channel on the same thread. */
struct spdk_io_channel *spdk_bdev_get_io_channel(struct spdk_bdev_desc *desc);

/* Submission: 0 means exactly one completion later on this thread, never inside the call; any other result
 * means nothing was done and no callback follows. -EINVAL bad range or sizes, -EBADF write through a read-only
 * descriptor, -ENOMEM no free IO object. */
int spdk_bdev_read(struct spdk_bdev_desc *desc, struct spdk_io_channel *ch, void *buf, uint64_t offset,
                   uint64_t nbytes, spdk_bdev_io_completion_cb cb, void *cb_arg);
int spdk_bdev_write(struct spdk_bdev_desc *desc, struct spdk_io_channel *ch, void *buf, uint64_t offset,
                    uint64_t nbytes, spdk_bdev_io_completion_cb cb, void *cb_arg);
int spdk_bdev_flush(struct spdk_bdev_desc *desc, struct spdk_io_channel *ch, uint64_t offset, uint64_t length,
                    spdk_bdev_io_completion_cb cb, void *cb_arg);
int spdk_bdev_read_blocks(struct spdk_bdev_desc *desc, struct spdk_io_channel *ch, void *buf,
                          uint64_t offset_blocks, uint64_t num_blocks, spdk_bdev_io_completion_cb cb, void *cb_arg);
int spdk_bdev_write_blocks(struct spdk_bdev_desc *desc, struct spdk_io_channel *ch, void *buf,
                           uint64_t offset_blocks, uint64_t num_blocks, spdk_bdev_io_completion_cb cb,
                           void *cb_arg);
int spdk_bdev_readv_blocks(struct spdk_bdev_desc *desc, struct spdk_io_channel *ch, struct iovec *iov, int iovcnt,
                           uint64_t offset_blocks, uint64_t num_blocks, spdk_bdev_io_completion_cb cb,
                           void *cb_arg);
int spdk_bdev_writev_blocks(struct spdk_bdev_desc *desc, struct spdk_io_channel *ch, struct iovec *iov,
                            int iovcnt, uint64_t offset_blocks, uint64_t num_blocks, spdk_bdev_io_completion_cb cb,
                            void *cb_arg);
int spdk_bdev_readv_blocks_ext(struct spdk_bdev_desc *desc, struct spdk_io_channel *ch, struct iovec *iov,
                               int iovcnt, uint64_t offset_blocks, uint64_t num_blocks,
                               spdk_bdev_io_completion_cb cb, void *cb_arg, struct spdk_bdev_ext_io_opts *opts);
int spdk_bdev_writev_blocks_ext(struct spdk_bdev_desc *desc, struct spdk_io_channel *ch, struct iovec *iov,
                                int iovcnt, uint64_t offset_blocks, uint64_t num_blocks,
                                spdk_bdev_io_completion_cb cb, void *cb_arg, struct spdk_bdev_ext_io_opts *opts);

/* Returns the IO object to its channel; exactly once, on the submitting thread. */
void spdk_bdev_free_io(struct spdk_bdev_io *bdev_io);

#ifdef __cplusplus
}
#endif

#endif
