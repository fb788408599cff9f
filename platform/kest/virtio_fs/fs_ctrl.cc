// The virtio-fs controller library: a high-priority queue and request queues; every request goes to the
// system's request operation in buffers of the system's, and its reply goes back to the host.
#include <linux/fuse.h>

#include <cstring>

#include <kest_virtio_fs_ctrl.h>
#include "platform/kest/common/simlog.h"
#include "platform/kest/virtio/vctrl.h"

namespace kestsim::virtio {

namespace {

// Carries FUSE requests between the host's virtio queues and a handler given at open, with one
// slot of state per ring request. start copies the readable segments into a dma_malloc buffer and
// calls handle_req; the handler answers through kest_virtio_fs_ctrl_req_complete, and finish
// copies the reply into the writable segments and frees the buffers. The accepted flag decides
// whether a completion may still end the request. The public request must stay the first member of
// the slot, because completion casts the request pointer back to the slot.
struct fs_slot {
    kest_virtio_fs_req req{};
    iovec in{}, out{};
    vreq *r = nullptr;
    uint8_t *in_buf = nullptr, *out_buf = nullptr;
    uint64_t unique = 0;
    int status = 0;
    uint32_t reply_len = 0;
    std::atomic<bool> accepted{false};
};

class fs_kind final : public kind_ops {
public:
    // The operation table is copied by value, so the caller's struct need not outlive the open
    // call; ctx is kept as a bare pointer.
    fs_kind(const kest_virtio_fs_dev_ops *ops, void *ctx) : ops_(*ops), ctx_(ctx) {}

    uint32_t segs_per_req() const override { return 64; }

    void init_slot(vq &, vreq &r) override
    {
        // Each slot is a separate heap object, so growth of the vector leaves the addresses held
        // in r.kind, req.in and req.out valid.
        slots_.push_back(std::make_unique<fs_slot>());
        fs_slot *s = slots_.back().get();
        s->r = &r;
        s->req.in = &s->in;
        s->req.out = &s->out;
        r.kind = s;
    }

    void start(vq &q, vreq &r) override
    {
        fs_slot &s = *static_cast<fs_slot *>(r.kind);
        r.kind_op = 3;
        // Cleared before the first refusal can happen, because finish reads these fields: a
        // request refused before its header is read is answered with unique 0.
        s.status = 0;
        s.reply_len = 0;
        s.unique = 0;
        s.in_buf = s.out_buf = nullptr;
        // This check keeps the header copy further down inside in_buf.
        if (r.read_len < sizeof(fuse_in_header)) {
            c->err[e_invalid_buf].fetch_add(1, std::memory_order_relaxed);
            return refuse(r, -EINVAL);
        }
        s.in_buf = static_cast<uint8_t *>(ops_.dma_malloc(r.read_len));
        // A request with no writable bytes gets no reply buffer; the check below accepts a null
        // out_buf in that case.
        s.out_buf = r.write_len ? static_cast<uint8_t *>(ops_.dma_malloc(r.write_len)) : nullptr;
        if (!s.in_buf || (r.write_len && !s.out_buf)) {
            c->err[e_internal].fetch_add(1, std::memory_order_relaxed);
            return refuse(r, -ENOMEM);
        }
        if (!copy_from_host(c, r.segs, r.nread, 0, s.in_buf, r.read_len))
            return refuse(r, -EIO);
        fuse_in_header ih;
        memcpy(&ih, s.in_buf, sizeof(ih));
        s.unique = ih.unique;
        s.in = {s.in_buf, r.read_len};
        s.out = {s.out_buf, r.write_len};
        s.req.queue = q.index;
        s.req.thread = q.cur_thread;
        s.req.in_cnt = 1;
        s.req.out_cnt = r.write_len ? 1 : 0;
        s.req.in_len = r.read_len;
        s.req.out_len = r.write_len;
        // Set before the call because the handler may complete the request before handle_req
        // returns, possibly on another thread; req_done would answer -22 if the flag were still
        // false.
        s.accepted.store(true, std::memory_order_release);
        int rc = ops_.handle_req(ctx_, &s.req);
        if (rc < 0) {
            s.accepted.store(false, std::memory_order_release);
            refuse(r, rc);
        }
    }

    // Completion from the handler (any thread).
    int req_done(fs_slot &s, int status, uint32_t out_len)
    {
        // The exchange lets one completion through per accepted request: a second call finds the
        // flag false and gets -22 without touching the status or the ring.
        bool expect = true;
        if (!s.accepted.compare_exchange_strong(expect, false, std::memory_order_acq_rel))
            return -22;
        s.status = status;
        s.reply_len = out_len;
        complete(*s.r, status < 0 ? 1 : 0);
        return 0;
    }

    // Returns the number of bytes written to the host, 0 when nothing was copied. The writable
    // segments follow the nread readable ones in segs, hence r.segs + r.nread.
    uint32_t finish(vq &, vreq &r) override
    {
        fs_slot &s = *static_cast<fs_slot *>(r.kind);
        uint32_t used = 0;
        if (r.kind_op == 0xfe) {
            used = 0;
        } else if (s.status < 0) {
            // The error reply: an out header carrying the error.
            fuse_out_header oh{};
            oh.len = sizeof(oh);
            oh.error = s.status;
            oh.unique = s.unique;
            // A host that left less room than an out header gets no error reply, and used stays 0.
            if (r.write_len >= sizeof(oh) &&
                copy_to_host(c, r.segs + r.nread, r.nwrite, 0, reinterpret_cast<uint8_t *>(&oh), sizeof(oh)))
                used = sizeof(oh);
        } else {
            // The reply is cut to the room the host gave: with reply_len 4096 and write_len 1024,
            // n is 1024. A zero n is not an error, while a failed copy sets the result to 1.
            uint32_t n = s.reply_len < r.write_len ? s.reply_len : static_cast<uint32_t>(r.write_len);
            if (n && s.out_buf && copy_to_host(c, r.segs + r.nread, r.nwrite, 0, s.out_buf, n))
                used = n;
            else if (n)
                r.result = 1;
        }
        free_bufs(s);
        return used;
    }

    void drop(vq &, vreq &r) override
    {
        fs_slot &s = *static_cast<fs_slot *>(r.kind);
        s.accepted.store(false, std::memory_order_release);
        free_bufs(s);
    }

    void buffer_ready(vq &, vreq &) override {}

    void write_devcfg(const kest_init_regs &regs, bool) override
    {
        kest_virtio_fs_config cfg{};
        memcpy(cfg.tag, regs.virtio_fs.tag, sizeof(cfg.tag));
        // The high-priority queue is left out of the count, so five queues are reported as 4.
        cfg.num_request_queues = static_cast<uint32_t>(c->queues.size() - 1);
        put(cfg);
    }

    // Changes the tag and the feature bits, which needs a stopped driver, else -16. A tag starting
    // with a zero byte, or zero features, leaves that field as it is, and config_changed is called
    // only if something differed.
    int bar_setup(const kest_init_regs &regs) override
    {
        if (!driver_stopped(c))
            return -16;
        kest_virtio_fs_config cfg = get();
        bool changed = false;
        if (regs.virtio_fs.tag[0] && memcmp(cfg.tag, regs.virtio_fs.tag, sizeof(cfg.tag)) != 0) {
            memcpy(cfg.tag, regs.virtio_fs.tag, sizeof(cfg.tag));
            changed = true;
        }
        if (regs.virtio_fs.features && regs.virtio_fs.features != c->features) {
            c->features = regs.virtio_fs.features;
            store(vio::state(c->map()).device_feature, c->features);
            changed = true;
        }
        if (changed) {
            // The generation byte moves before and after the write, so a driver that compares it
            // around its own read can tell that the read overlapped a change, and repeat it.
            std::atomic_ref<uint8_t> gen(vio::cfggen_byte(c->map()));
            gen.fetch_add(1);
            put(cfg);
            gen.fetch_add(1);
            config_changed(c);
        }
        return 0;
    }

private:
    // Ends a request with a negative status, which finish turns into a FUSE error header.
    void refuse(vreq &r, int err)
    {
        fs_slot &s = *static_cast<fs_slot *>(r.kind);
        s.status = err;
        complete(r, 1);
    }

    void free_bufs(fs_slot &s)
    {
        if (s.in_buf)
            ops_.dma_free(s.in_buf);
        if (s.out_buf)
            ops_.dma_free(s.out_buf);
        // Cleared so that a second call on the same slot frees nothing.
        s.in_buf = s.out_buf = nullptr;
    }

    // Writes the config as ten 32-bit stores, going through a byte array so that the struct is not
    // read through a uint32_t pointer.
    void put(const kest_virtio_fs_config &cfg)
    {
        uint8_t raw[40];
        memcpy(raw, &cfg, sizeof(raw));
        for (uint32_t off = 0; off < sizeof(raw); off += 4) {
            uint32_t v;
            memcpy(&v, raw + off, 4);
            store(*reinterpret_cast<uint32_t *>(vio::devcfg(c->map()) + off), v);
        }
    }

    kest_virtio_fs_config get() const
    {
        uint8_t raw[40];
        for (uint32_t off = 0; off < sizeof(raw); off += 4) {
            uint32_t v = load(*reinterpret_cast<uint32_t *>(vio::devcfg(c->map()) + off));
            memcpy(raw + off, &v, 4);
        }
        kest_virtio_fs_config cfg;
        memcpy(&cfg, raw, sizeof(cfg));
        return cfg;
    }

    kest_virtio_fs_dev_ops ops_;
    void *ctx_;
    std::vector<std::unique_ptr<fs_slot>> slots_;
};

} // namespace

} // namespace kestsim::virtio

using namespace kestsim;
using namespace kestsim::virtio;

int kestsim_virtio_debugstat(kest_virtio_ctrl *pub, kest_virtio_debugstat *rec);

extern "C" kest_virtio_fs_ctrl *kest_virtio_fs_ctrl_open(kest_context *ctx, const kest_virtio_fs_ctrl_attr *attr,
                                                         const kest_virtio_fs_dev_ops *ops, void *ops_ctx)
{
    if (!ctx || !attr || !ops || !ops->handle_req || !ops->dma_malloc || !ops->dma_free)
        return nullptr;
    const auto &f = attr->regs.virtio_fs;
    uint32_t limit = ctx->max_vfs_queues < vio::max_queues ? ctx->max_vfs_queues : vio::max_queues;
    // The total includes the high-priority queue: 4 request queues asked gives 5. A total above
    // the limit is cut with a warning, not refused.
    uint32_t nq = 1u + f.num_request_queues;
    if (nq > limit) {
        simlog::warn("virtio-fs open: %u request queues asked, the function has %u", f.num_request_queues,
                     limit - 1);
        nq = limit;
    }
    if (nq < 2)
        nq = 2; // the high-priority queue and one request queue
    uint32_t qs = f.queue_size ? f.queue_size : 64;
    if (qs > vio::max_queue_size)
        qs = vio::max_queue_size;
    // Each pass clears the lowest set bit until one is left, which rounds down to a power of two:
    // 100 becomes 96, then 64.
    while (qs & (qs - 1))
        qs &= qs - 1;
    vctrl *c = open(ctx, attr, fn_kind::vfs, std::make_unique<fs_kind>(ops, ops_ctx), ops_ctx,
                    static_cast<uint16_t>(nq), static_cast<uint16_t>(qs), f.features);
    return c ? reinterpret_cast<kest_virtio_fs_ctrl *>(&c->n.pub) : nullptr;
}

extern "C" int kest_virtio_fs_ctrl_close(kest_virtio_fs_ctrl *pub)
{
    return entry_close(pub, "kest_virtio_fs_ctrl_close");
}

extern "C" int kest_virtio_fs_ctrl_progress(kest_virtio_fs_ctrl *pub)
{
    return entry_progress(pub, "kest_virtio_fs_ctrl_progress");
}

extern "C" int kest_virtio_fs_ctrl_io_progress(kest_virtio_fs_ctrl *pub)
{
    return entry_io_progress(pub, -1, "kest_virtio_fs_ctrl_io_progress");
}

extern "C" int kest_virtio_fs_ctrl_io_progress_thread(kest_virtio_fs_ctrl *pub, int thread)
{
    return entry_io_progress(pub, thread, "kest_virtio_fs_ctrl_io_progress_thread");
}

extern "C" int kest_virtio_fs_ctrl_bar_setup(kest_virtio_fs_ctrl *pub, const kest_init_regs *regs, uint32_t mask)
{
    return entry_bar_setup(pub, regs, mask, "kest_virtio_fs_ctrl_bar_setup");
}

extern "C" int kest_virtio_fs_ctrl_get_debugstat(kest_virtio_fs_ctrl *pub, kest_virtio_fs_debugstat *rec)
{
    return kestsim_virtio_debugstat(pub, rec);
}

extern "C" int kest_virtio_fs_ctrl_req_complete(kest_virtio_fs_req *req, int status, uint32_t out_len)
{
    if (!req)
        return -22;
    auto *s = reinterpret_cast<fs_slot *>(req); // the request is the first member of its slot
    // The controller is reached through the slot's ring request, so req must be a pointer that
    // handle_req was given.
    vctrl *c = s->r->q->c;
    if (!check_live(c, c->magic, "kest_virtio_fs_ctrl_req_complete"))
        return -22;
    return static_cast<fs_kind *>(c->ops.get())->req_done(*s, status, out_len);
}
