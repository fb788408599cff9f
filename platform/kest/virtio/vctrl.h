// Inner objects of the virtio controller libraries: the engine both kinds share (registers, split
// virtqueues, request slots, completions from any thread), and the hooks each kind fills in.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <kest_virtio.h>
#include "platform/kest/common/virtio_layout.h"
#include "platform/kest/lib/internal.h"

namespace kestsim::virtio {

struct vq;
struct vctrl;

enum class req_state : uint32_t {
    free,
    wait_buf,   // waiting for a pool buffer
    in_backend, // handed to the backend
    done,       // completed by the backend, on the queue's list
    finished,   // written back, slot not yet recycled (in-order publishing)
};

// One host segment of a chain.
struct seg {
    uint64_t haddr;
    uint8_t *ptr; // into the host window
    uint32_t len;
};

// A request slot; a queue owns a fixed array of them (nothing is allocated per request).
struct vreq {
    vq *q = nullptr;
    uint32_t slot = 0;
    uint16_t head = 0;
    uint32_t gen = 0;
    uint64_t seq = 0;
    std::atomic<req_state> state{req_state::free};
    vreq *next = nullptr;                 // completion list link
    seg *segs = nullptr;                  // capacity: vq::max_segs
    uint16_t nread = 0, nwrite = 0;       // readable segments first, then writable ones
    uint64_t read_len = 0, write_len = 0; // bytes
    uint32_t used_len = 0;
    uint32_t result = 0; // backend status: 0 ok, 1 error
    uint8_t kind_op = 0; // the kind's request type (for statistics)
    // Kind-specific per-request storage.
    uint8_t *buf = nullptr; // data buffer from the system, or none (zero-copy)
    ibv_mr *buf_mr = nullptr;
    bool pool_buf = false;
    uint64_t data_len = 0;
    uint64_t offset = 0;
    iovec *iov = nullptr; // capacity: vq::max_segs
    uint32_t iovcnt = 0;
    bool zero_copy = false; // the backend moves data straight to or from host memory
    void *kind = nullptr; // per-kind record (fs request, blk completion ...)
};

// Per-queue statistics, written by the queue's serving thread, read by anyone.
struct q_stats {
    std::atomic<uint64_t> v[12];
    std::atomic<uint32_t> in, in_backend, to_host, fatal;
    std::atomic<uint64_t> received, completed;
    void reset()
    {
        for (auto &x : v)
            x.store(0, std::memory_order_relaxed);
        in = 0;
        in_backend = 0;
        to_host = 0;
        fatal = 0;
        received = 0;
        completed = 0;
    }
};
enum stat_idx { st_read, st_read_done, st_read_unord, st_write, st_write_done, st_write_unord,
                st_flush, st_flush_done, st_flush_unord, st_err_read, st_err_write, st_err_flush };

struct vq {
    vctrl *c = nullptr;
    uint16_t index = 0;
    // Ring, set by the register poll when the host driver goes live; read by the serving thread after armed.
    std::atomic<bool> armed{false};
    std::atomic<uint32_t> gen{0};
    std::atomic<int> busy{0}; // a serving thread is inside
    std::atomic<uint32_t> pass_gen{0}; // generation the current serving pass began in
    std::atomic<uint32_t> suspend_seen{0}; // the suspension (by number) this queue's serving thread has seen
    owner_word owner;
    uint16_t size = 0;
    uint16_t msix = vio::no_vector;
    vio::desc *desc = nullptr;
    uint16_t *avail = nullptr; // flags, idx, ring[size]
    uint8_t *used = nullptr;   // flags, idx, ring[size] of {u32 id, u32 len}
    uint16_t last_avail = 0;   // next entry to take
    uint16_t used_idx = 0;     // next used entry to write
    uint32_t served_gen = 0;   // generation the ring fields belong to
    bool faulted = false;
    // Slots.
    std::vector<std::unique_ptr<vreq>> slots;
    std::vector<uint32_t> free_slots;
    uint32_t max_segs = 0;
    std::unique_ptr<seg[]> seg_store;
    std::unique_ptr<iovec[]> iov_store;
    // Fetch order, for in-order publishing and the out-of-order statistics.
    std::vector<vreq *> order;
    uint64_t fetch_seq = 0, pub_seq = 0;
    std::atomic<vreq *> done_list{nullptr};
    q_stats stats;
    std::atomic<uint16_t> sw_avail{0}, sw_used{0}; // last_avail / used_idx for the debug record
    kest_virtio_q_io_stats snap{};
    bool pending_irq = false;
    int cur_thread = -1; // thread index of the serving call
};

// The host of a function that is not a host process on the function file: a vhost-user front-end, whose
// memory, ring start and notifications come through its own channel. The register words of the function
// file still carry the driver's state; the port writes them as a host would.
class host_port {
public:
    virtual ~host_port() = default;
    // Host (guest-physical) address to a local pointer, the whole range contiguous; NULL outside its memory.
    virtual uint8_t *host_ptr(uint64_t addr, uint64_t len) = 0;
    virtual void notify_queue(uint16_t q) = 0;
    // End of a serving pass of queue q (its serving thread): a notification that could not go out goes now.
    virtual void poll(uint16_t q) = 0;
    virtual void notify_config() = 0;
    // While true the queues fetch nothing new (the port is stopping the device).
    virtual bool quiesced() const = 0;
    // The controller is closing: no callback of the port may wait for the register poll any more.
    virtual void closing() = 0;
};

// Opens the port a function's topology entry names (a vhost-user socket), or NULL when it names none
// (or the port cannot start). Called by open once the queues are set up.
std::unique_ptr<host_port> open_port(vctrl *c);

// Hooks of a kind.
class kind_ops {
public:
    virtual ~kind_ops() = default;
    vctrl *c = nullptr; // set by open before any hook runs
    // A chain was fetched and checked; start the request. Complete it with complete() (any thread) or
    // finish it at once with post_now().
    virtual void start(vq &q, vreq &r) = 0;
    // The request is done: write data and status back (serving thread). Returns the used length.
    virtual uint32_t finish(vq &q, vreq &r) = 0;
    // Releases the request's buffers without writing to the host (reset, close).
    virtual void drop(vq &q, vreq &r) = 0;
    // A pool buffer arrived for a request in wait_buf (serving thread).
    virtual void buffer_ready(vq &q, vreq &r) = 0;
    // Queue count and device configuration from the open attributes / bar_setup.
    virtual void write_devcfg(const kest_init_regs &regs, bool initial) = 0;
    virtual int bar_setup(const kest_init_regs &regs) = 0;
    virtual uint32_t segs_per_req() const = 0;
    // Per-slot storage of the kind, made once at open.
    virtual void init_slot(vq &q, vreq &r) = 0;
    virtual void post_flr() {}
};

struct vctrl {
    uint32_t magic = magic_live;
    // Public record first: kest_virtio_blk_ctrl / kest_virtio_fs_ctrl share its layout.
    struct pub_node {
        kest_virtio_ctrl pub;
        vctrl *impl;
    } n{};
    sim_ctx *ctx = nullptr;
    sim_fn *fn = nullptr;
    sim_dev *dev = nullptr;
    fn_kind kind = fn_kind::vblk;
    kest_virtio_ctrl_attr attr{};
    std::unique_ptr<kind_ops> ops;
    kest_virtio_regs img[2]{};
    std::vector<std::unique_ptr<vq>> queues;
    uint16_t queue_size = 0; // largest size offered
    uint64_t features = 0;   // offered
    // Register poll state.
    owner_word poll_owner;
    uint32_t seen_reset = 0;
    uint32_t seen_epoch = 0;
    uint32_t seen_vfs = 0;
    bool live = false;          // queues armed for the current host driver
    bool reset_pending = false; // a reset waits for the serving threads to leave
    bool recover_pending = false;
    // A state restore waits for the register poll to arm the queues at these positions (one per queue).
    bool restore_pending = false;
    struct ring_pos {
        uint16_t last_avail, used_idx;
    };
    std::vector<ring_pos> restore_pos;
    std::atomic<bool> suspended{false};
    std::atomic<uint32_t> suspend_seq{0};
    std::atomic<int64_t> outstanding{0};
    std::atomic<int64_t> zc_outstanding{0}; // zero-copy requests in the backend: they still touch host memory
    std::atomic<bool> closing{false};
    // Debug counters.
    std::atomic<uint32_t> err[5] = {};
    std::string lm_channel;
    bool lm_on = false;
    void *ops_ctx = nullptr;
    std::unique_ptr<host_port> port; // a vhost-user front-end in place of a host process

    mapping &map() const { return fn->map; }
    fn_header *hdr() const { return fn->hdr(); }
    bool usable() const { return fn->usable(); }
};
enum err_idx { e_network, e_bad_desc, e_invalid_buf, e_exceed, e_internal };

vctrl *of(kest_virtio_ctrl *pub, const char *call);

// Opens the shared part: finds the function, takes it, sets up the queues. NULL on failure.
vctrl *open(kest_context *ctx, const kest_virtio_ctrl_attr *attr, fn_kind kind, std::unique_ptr<kind_ops> ops,
            void *ops_ctx, uint16_t num_queues, uint16_t queue_size, uint64_t features);
void close(vctrl *c);
int progress(vctrl *c);
int io_progress(vctrl *c, int thread);
// The kinds' entry points: the handle check, then the shared work.
int entry_close(kest_virtio_ctrl *pub, const char *call);
int entry_progress(kest_virtio_ctrl *pub, const char *call);
int entry_io_progress(kest_virtio_ctrl *pub, int thread, const char *call);
int entry_bar_setup(kest_virtio_ctrl *pub, const kest_init_regs *regs, uint32_t mask, const char *call);

// Completion of a request from any thread (the backend's callback).
void complete(vreq &r, uint32_t status);
// A pool buffer arrived (any thread of the pool's).
void buffer_arrived(vreq &r, void *buf, ibv_mr *mr);
// Raises the configuration-change interrupt after a device configuration change.
void config_changed(vctrl *c);

// Host memory copies with the DMA checks (function usable, fault knobs). false = failed.
bool copy_from_host(vctrl *c, const seg *s, uint32_t n, uint64_t skip, uint8_t *dst, uint64_t len);
bool copy_to_host(vctrl *c, const seg *s, uint32_t n, uint64_t skip, const uint8_t *src, uint64_t len);

bool driver_stopped(const vctrl *c);

// Host address to a local pointer: through the port when the function has one, else the function's window.
inline uint8_t *host_ptr(const vctrl *c, uint64_t addr, uint64_t len)
{
    return c->port ? c->port->host_ptr(addr, len) : c->map().host_ptr(addr, len);
}

// Registers a new virtio function shows before any controller opens it (hot-plug record).
void present_initial(sim_fn *fn, const kest_init_regs &regs);

} // namespace kestsim::virtio
