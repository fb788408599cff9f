/* The runtime's own interface between the bdev layer and its modules (malloc, null, aio, test). */
#ifndef SPDK_RT_BDEV_MODULE_H
#define SPDK_RT_BDEV_MODULE_H

#include "spdk/bdev.h"
#include "spdk/queue.h"

#ifdef __cplusplus
extern "C" {
#endif

enum spdk_bdev_io_status {
    SPDK_BDEV_IO_STATUS_FAILED = -1,
    SPDK_BDEV_IO_STATUS_PENDING = 0,
    SPDK_BDEV_IO_STATUS_SUCCESS = 1,
};

struct spdk_bdev_fn_table {
    /* Frees the module's state; called once, after the last descriptor closed and every channel is gone. */
    void (*destruct)(void *ctx);
    /* module_ch is the module's channel on this thread (NULL when get_io_channel is NULL). The module ends
     * every IO with spdk_bdev_io_complete, from inside this call or later on the same thread. */
    void (*submit_request)(struct spdk_io_channel *module_ch, struct spdk_bdev_io *bdev_io);
    bool (*io_type_supported)(void *ctx, enum spdk_bdev_io_type type);
    struct spdk_io_channel *(*get_io_channel)(void *ctx);
    /* The "driver_specific" object's members. */
    void (*dump_info_json)(void *ctx, struct spdk_json_write_ctx *w);
    int (*get_memory_domains)(void *ctx, struct spdk_memory_domain **domains, int array_size);
};

struct spdk_bdev_io {
    struct spdk_bdev *bdev;
    enum spdk_bdev_io_type type;
    struct iovec *iovs;
    int iovcnt;
    struct iovec iov; /* single-buffer calls point iovs here */
    uint64_t offset_blocks;
    uint64_t num_blocks;
    struct spdk_bdev_ext_io_opts *ext_opts;
    spdk_bdev_io_completion_cb cb;
    void *cb_arg;
    struct bdev_channel *ch;
    uint64_t submit_tsc;
    int8_t status;
    bool in_use;
    STAILQ_ENTRY(spdk_bdev_io) link;
    alignas(16) uint8_t driver_ctx[128];
};

/* Filled by the module, then registered. */
struct spdk_bdev {
    char *name;
    const char *product_name;
    const char *module_name; /* "malloc", "null", "aio", "test" */
    uint32_t blocklen;
    uint64_t blockcnt;
    uint32_t md_len;
    int dif_type;
    bool md_interleave;
    size_t required_alignment; /* power of two; 1 for none */
    bool write_cache;
    struct spdk_uuid uuid;
    void *ctxt;
    const struct spdk_bdev_fn_table *fn_table;
    struct bdev_internal *internal; /* the layer's own state */
};

/* 0, -EEXIST for a name in use, -EINVAL, -ENOMEM. On success the layer owns bdev->name. */
int spdk_bdev_register(struct spdk_bdev *bdev);
typedef void (*spdk_bdev_unregister_cb)(void *cb_arg, int rc);
/* Sends REMOVE to every descriptor; once all closed and all channels are gone, destructs the module state and
 * calls cb_fn on the calling thread (always later, never inside this call). */
void spdk_bdev_unregister(struct spdk_bdev *bdev, spdk_bdev_unregister_cb cb_fn, void *cb_arg);
/* New block count; RESIZE to every descriptor when it changed. -EBUSY for a shrink with open descriptors. */
int spdk_bdev_notify_blockcnt_change(struct spdk_bdev *bdev, uint64_t size);
void spdk_bdev_io_complete(struct spdk_bdev_io *bdev_io, enum spdk_bdev_io_status status);

/* Other names of a bdev; spdk_bdev_get_by_name finds a bdev by any of them. */
struct spdk_bdev_name {
    char *name;
    struct spdk_bdev *bdev;
};
struct spdk_bdev_alias {
    struct spdk_bdev_name alias;
    TAILQ_ENTRY(spdk_bdev_alias) tailq;
};
TAILQ_HEAD(spdk_bdev_aliases_list, spdk_bdev_alias);
/* 0; -EINVAL without an alias; -EEXIST when a bdev already has that name or alias; -ENOMEM. */
int spdk_bdev_alias_add(struct spdk_bdev *bdev, const char *alias);
/* 0, or -ENOENT when the bdev has no such alias. */
int spdk_bdev_alias_del(struct spdk_bdev *bdev, const char *alias);
void spdk_bdev_alias_del_all(struct spdk_bdev *bdev);
const struct spdk_bdev_aliases_list *spdk_bdev_get_aliases(const struct spdk_bdev *bdev);

/* The bdev named name when module_name made it, else NULL. */
struct spdk_bdev *spdk_rt_bdev_find_module(const char *name, const char *module_name);

struct spdk_rt_bdev_iostat {
    uint64_t bytes_read, num_read_ops, bytes_written, num_write_ops, bytes_unmapped, num_unmap_ops;
    uint64_t read_latency_ticks, write_latency_ticks, unmap_latency_ticks;
};
/* Sums the statistics of every channel, each read on its own thread; done runs later on the calling thread. */
void spdk_rt_bdev_collect_iostat(struct spdk_bdev *bdev,
                                 void (*done)(struct spdk_bdev *bdev, const struct spdk_rt_bdev_iostat *stats,
                                              void *arg),
                                 void *arg);
/* The number of IO objects all channels may hold together (bdev_set_options); 0 keeps the current one. */
void spdk_rt_bdev_set_io_pool_size(uint32_t size);
/* Most IO objects a thread keeps for itself (bdev_io_cache_size); the rest go back to the shared pool. */
void spdk_rt_bdev_set_io_cache_size(uint32_t size);
struct spdk_rt_bdev_io_pool_stats {
    uint32_t allocated;     /* IO objects made so far, at most the pool size */
    uint32_t pool_free;     /* free in the shared pool */
    uint32_t thread_cached; /* free in the calling thread's cache */
};
void spdk_rt_bdev_get_io_pool_stats(struct spdk_rt_bdev_io_pool_stats *stats);
/* Unregisters every bdev; done runs once all are gone. */
void spdk_rt_bdev_unregister_all(void (*done)(void *arg), void *arg);

#ifdef __cplusplus
}
#endif

#endif
