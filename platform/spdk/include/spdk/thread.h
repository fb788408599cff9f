/* Lightweight threads, messages, pollers and per-thread IO channels. */
#ifndef SPDK_THREAD_H
#define SPDK_THREAD_H

#include "spdk/stdinc.h"
#include "spdk/cpuset.h"
#include "spdk/queue.h"

#ifdef __cplusplus
extern "C" {
#endif

enum spdk_thread_poller_rc {
    SPDK_POLLER_IDLE,
    SPDK_POLLER_BUSY,
};

struct spdk_thread;
struct spdk_poller;
struct spdk_io_channel_iter;
struct io_device;

/* Called when a thread is created and must be given something that polls it; 0 or negative errno. */
typedef int (*spdk_new_thread_fn)(struct spdk_thread *thread);

enum spdk_thread_op {
    SPDK_THREAD_OP_NEW,
    SPDK_THREAD_OP_RESCHED,
};

typedef int (*spdk_thread_op_fn)(struct spdk_thread *thread, enum spdk_thread_op op);
typedef bool (*spdk_thread_op_supported_fn)(enum spdk_thread_op op);

typedef void (*spdk_msg_fn)(void *ctx);
typedef int (*spdk_poller_fn)(void *ctx);

typedef int (*spdk_io_channel_create_cb)(void *io_device, void *ctx_buf);
typedef void (*spdk_io_channel_destroy_cb)(void *io_device, void *ctx_buf);
typedef void (*spdk_io_device_unregister_cb)(void *io_device);
typedef void (*spdk_channel_msg)(struct spdk_io_channel_iter *i);
typedef void (*spdk_channel_for_each_cpl)(struct spdk_io_channel_iter *i, int status);

#define SPDK_DEFAULT_MSG_MEMPOOL_SIZE (262144 - 1)

/* Size of a channel's header; its context area follows it directly. */
#define SPDK_IO_CHANNEL_STRUCT_SIZE 96

/* One thread's handle on an IO device. */
struct spdk_io_channel {
    struct spdk_thread *thread;
    struct io_device *dev;
    uint32_t ref;
    uint32_t destroy_ref;
    TAILQ_ENTRY(spdk_io_channel) tailq;
    spdk_io_channel_destroy_cb destroy_cb;
    uint8_t _padding[48];
};
#ifdef __cplusplus
static_assert(sizeof(struct spdk_io_channel) == SPDK_IO_CHANNEL_STRUCT_SIZE, "channel header size");
#else
_Static_assert(sizeof(struct spdk_io_channel) == SPDK_IO_CHANNEL_STRUCT_SIZE, "channel header size");
#endif

/* Library set-up; new_thread_fn NULL means the caller polls threads itself (spdk_thread_poll). */
int spdk_thread_lib_init(spdk_new_thread_fn new_thread_fn, size_t ctx_sz);
int spdk_thread_lib_init_ext(spdk_thread_op_fn thread_op_fn, spdk_thread_op_supported_fn thread_op_supported_fn,
                             size_t ctx_sz);
void spdk_thread_lib_fini(void);

/* Copies name and mask; NULL mask = any core. NULL on failure. */
struct spdk_thread *spdk_thread_create(const char *name, struct spdk_cpuset *cpumask);
void spdk_set_thread(struct spdk_thread *thread);

/* Call on the thread itself; it becomes exited once its pollers and channels are gone (or after 5 s). */
int spdk_thread_exit(struct spdk_thread *thread);
bool spdk_thread_is_exited(struct spdk_thread *thread);
/* Frees an exited thread. */
void spdk_thread_destroy(struct spdk_thread *thread);

void *spdk_thread_get_ctx(struct spdk_thread *thread);
struct spdk_thread *spdk_thread_get_from_ctx(void *ctx);
struct spdk_cpuset *spdk_thread_get_cpumask(struct spdk_thread *thread);
int spdk_thread_set_cpumask(struct spdk_cpuset *cpumask);

/* One iteration: the critical message, up to max_msgs queued messages (0 = 8), then due pollers.
 * now 0 reads the clock. Returns >0 when anything did work, 0 when idle. */
int spdk_thread_poll(struct spdk_thread *thread, uint32_t max_msgs, uint64_t now);
uint64_t spdk_thread_next_poller_expiration(struct spdk_thread *thread);
int spdk_thread_has_active_pollers(struct spdk_thread *thread);
bool spdk_thread_has_pollers(struct spdk_thread *thread);
bool spdk_thread_is_idle(struct spdk_thread *thread);

uint32_t spdk_thread_get_count(void);
/* The thread running on the caller's pthread, NULL on a plain pthread. */
struct spdk_thread *spdk_get_thread(void);
const char *spdk_thread_get_name(const struct spdk_thread *thread);
uint64_t spdk_thread_get_id(const struct spdk_thread *thread);
struct spdk_thread *spdk_thread_get_by_id(uint64_t id);

/* From any pthread. fn never runs before this returns; FIFO per sender and target.
 * 0, -ENOMEM or -EIO (target exited). */
int spdk_thread_send_msg(const struct spdk_thread *thread, spdk_msg_fn fn, void *ctx);
/* Async-signal-safe; one outstanding per thread (a second gives -EIO); fn runs with ctx NULL. */
int spdk_thread_send_critical_msg(struct spdk_thread *thread, spdk_msg_fn fn);
/* fn on every thread in turn, then cpl on the caller's thread. */
void spdk_for_each_thread(spdk_msg_fn fn, void *ctx, spdk_msg_fn cpl);

/* On the calling SPDK thread; period 0 runs every iteration, else first one period from now. */
struct spdk_poller *spdk_poller_register(spdk_poller_fn fn, void *arg, uint64_t period_microseconds);
struct spdk_poller *spdk_poller_register_named(spdk_poller_fn fn, void *arg, uint64_t period_microseconds,
                                               const char *name);
#define SPDK_POLLER_REGISTER(fn, arg, period_microseconds)                                                    \
    spdk_poller_register_named(fn, arg, period_microseconds, #fn)

/* Owning thread only; also valid inside the poller's own callback. */
void spdk_poller_unregister(struct spdk_poller **ppoller);
void spdk_poller_pause(struct spdk_poller *poller);
void spdk_poller_resume(struct spdk_poller *poller);

void spdk_io_device_register(void *io_device, spdk_io_channel_create_cb create_cb,
                             spdk_io_channel_destroy_cb destroy_cb, uint32_t ctx_size, const char *name);
/* cb runs on the unregistering thread once every channel of the device is destroyed. */
void spdk_io_device_unregister(void *io_device, spdk_io_device_unregister_cb unregister_cb);

/* One reference-counted channel per (device, thread); NULL on failure. */
struct spdk_io_channel *spdk_get_io_channel(void *io_device);
/* On the channel's thread; the last put destroys it by a message unless a get comes first. */
void spdk_put_io_channel(struct spdk_io_channel *ch);

static inline void *spdk_io_channel_get_ctx(struct spdk_io_channel *ch)
{
    return (uint8_t *)ch + SPDK_IO_CHANNEL_STRUCT_SIZE;
}

struct spdk_io_channel *spdk_io_channel_from_ctx(void *ctx);
struct spdk_thread *spdk_io_channel_get_thread(struct spdk_io_channel *ch);
void *spdk_io_channel_get_io_device(struct spdk_io_channel *ch);

/* fn on each thread that has a channel of io_device; each call ends with spdk_for_each_channel_continue. */
void spdk_for_each_channel(void *io_device, spdk_channel_msg fn, void *ctx, spdk_channel_for_each_cpl cpl);
void *spdk_io_channel_iter_get_io_device(struct spdk_io_channel_iter *i);
struct spdk_io_channel *spdk_io_channel_iter_get_channel(struct spdk_io_channel_iter *i);
void *spdk_io_channel_iter_get_ctx(struct spdk_io_channel_iter *i);
void spdk_for_each_channel_continue(struct spdk_io_channel_iter *i, int status);

#ifdef __cplusplus
}
#endif

#endif
