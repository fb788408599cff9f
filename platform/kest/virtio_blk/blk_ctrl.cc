// The virtio-blk controller library: block requests parsed from the host's chains into the backend
// operations the system handed over, with zero-copy host iovecs where allowed, else buffers from the system.
#include <cstring>

#include <kest_virtio_blk_ctrl.h>
#include "platform/kest/common/simlog.h"
#include "platform/kest/virtio/vctrl.h"

namespace kestsim::virtio {

namespace {

// The first group holds request types as the host sends them; the op_ group is the library's own
// coding for kind_op, so the two must not be mixed. max_range_segs bounds both the array in
// blk_slot and the record count start accepts.
constexpr uint32_t blk_t_in = 0, blk_t_out = 1, blk_t_flush = 4, blk_t_get_id = 8, blk_t_discard = 11,
                   blk_t_write_zeroes = 13;
constexpr uint8_t blk_s_ok = 0, blk_s_ioerr = 1, blk_s_unsupp = 2;
constexpr uint32_t max_range_segs = 16;
constexpr uint8_t op_read = 0, op_write = 1, op_flush = 2, op_other = 3, op_failed = 0xfe;

// One record per request slot, made once and reused by every request that passes through the slot.
// start resets decided, status and thread, but type changes only once a header has been read, so a
// request refused earlier still carries the type of its predecessor. That is harmless because
// finish looks at type only when the status is ok.
struct blk_slot {
    kest_virtio_blk_comp comp{};
    kest_virtio_blk_pool_req pool{};
    kest_virtio_blk_seg segs[max_range_segs]{};
    kest_virtio_blk_range range{};
    uint32_t type = 0;
    uint8_t status = blk_s_ok; // a status decided by the library (unsupported, bad request)
    bool decided = false;
    int thread = -1;
};

// Collapses any nonzero backend status to 1, the only error value vreq::result knows. It touches
// nothing but the request, so it can run on whichever thread the backend completes from.
void blk_done(uint32_t status, void *arg)
{
    complete(*static_cast<vreq *>(arg), status ? 1 : 0);
}

void pool_ready(void *buf, ibv_mr *mr, void *arg)
{
    buffer_arrived(*static_cast<vreq *>(arg), buf, mr);
}

class blk_kind final : public kind_ops {
public:
    // The operation table is copied, so the caller's table need not outlive the open call; the
    // context pointer is kept as given.
    blk_kind(const kest_virtio_blk_dev_ops *ops, void *ctx) : ops_(*ops), ctx_(ctx) {}

    uint32_t segs_per_req() const override { return segs_; }
    // Sizes the segment arrays of a slot: a seg_max of 0 counts as 1 and gives 5, a seg_max of 126
    // gives 130. Must run before the kind is handed to open, which takes ownership of it.
    void set_segs(uint32_t seg_max) { segs_ = (seg_max ? seg_max : 1) + 4; }

    void init_slot(vq &, vreq &r) override
    {
        // Each record is a separate allocation because its address is handed out (r.kind, and
        // &s->comp and &s->pool to the backend); growing the vector moves only the owning
        // pointers, never the records.
        slots_.push_back(std::make_unique<blk_slot>());
        blk_slot *s = slots_.back().get();
        s->comp.cb = blk_done;
        s->comp.arg = &r;
        s->pool.ctx = ctx_;
        s->pool.arg = &r;
        s->pool.ready = pool_ready;
        s->range.segs = s->segs;
        r.kind = s;
    }

    // Parses one chain and ends in one of three ways: the backend took the request and will call
    // comp.cb, a pool buffer is awaited, or decide completed it here. After a successful
    // submission the request may already be complete on another thread, so nothing may touch it
    // after that.
    void start(vq &q, vreq &r) override
    {
        blk_slot &s = *static_cast<blk_slot *>(r.kind);
        s.decided = false;
        s.status = blk_s_ok;
        s.thread = q.cur_thread;
        r.buf = nullptr;
        r.data_len = 0;
        struct {
            uint32_t type;
            uint32_t ioprio;
            uint64_t sector;
        } hdr;
        // A request needs a full 16-byte header and somewhere to put the status byte. Without a
        // writable segment the error cannot be reported to the host, and finish returns a used
        // length of 0.
        if (r.nwrite == 0 || r.read_len < sizeof(hdr)) {
            c->err[e_invalid_buf].fetch_add(1, std::memory_order_relaxed);
            return decide(r, blk_s_ioerr, op_other);
        }
        if (!copy_from_host(c, r.segs, r.nread, 0, reinterpret_cast<uint8_t *>(&hdr), sizeof(hdr)))
            return decide(r, blk_s_ioerr, op_other);
        s.type = hdr.type;
        uint64_t cap_bytes = load(capacity()) * 512;
        switch (hdr.type) {
        case blk_t_in:
        case blk_t_out: {
            bool in = hdr.type == blk_t_in;
            r.kind_op = in ? op_read : op_write;
            // Counted before the checks below, so refused reads and writes are included.
            q.stats.v[in ? st_read : st_write].fetch_add(1, std::memory_order_relaxed);
            // IN: the header alone is readable; OUT: the status byte alone is writable.
            if ((in && r.read_len != sizeof(hdr)) || (!in && r.write_len != 1)) {
                c->err[e_invalid_buf].fetch_add(1, std::memory_order_relaxed);
                return decide(r, blk_s_ioerr, r.kind_op);
            }
            // The data length is what remains beside the fixed parts: a read with 4097 writable
            // bytes carries 4096 of data plus the status, a write with 4112 readable bytes carries
            // the 16-byte header plus 4096 of data.
            uint64_t len = in ? r.write_len - 1 : r.read_len - sizeof(hdr);
            uint64_t off = hdr.sector * 512;
            uint32_t bs = ops_.get_block_size(ctx_);
            // An empty transfer succeeds without reaching the backend, whatever its sector.
            if (len == 0)
                return decide(r, blk_s_ok, r.kind_op);
            // The order of the tests matters: the sector test comes before the subtraction, so
            // cap_bytes - off cannot wrap, and a sector so large that sector * 512 overflowed is
            // refused too. With 2048 sectors of capacity, sector 2047 leaves 512 bytes, so a
            // 1024-byte request fails. With 4096-byte blocks, sector 8 is block 1 while sector 1
            // is misaligned.
            if (!bs || len % bs || off % bs || hdr.sector > cap_bytes / 512 || len > cap_bytes - off) {
                c->err[e_invalid_buf].fetch_add(1, std::memory_order_relaxed);
                return decide(r, blk_s_ioerr, r.kind_op);
            }
            r.data_len = len;
            r.offset = off;
            // Zero-copy is only an attempt: if the backend declines it, the iovecs do not fit or
            // the parameters are rejected, the request falls through to the buffered path.
            if (ops_.is_zcopy && ops_.is_zcopy(ctx_) && zcopy_iov(r, in)) {
                if (!ops_.zcopy_validate_params || ops_.zcopy_validate_params(ctx_, r.iov, r.iovcnt, off, len)) {
                    r.zero_copy = true;
                    // Raised before the call because the completion may run on another thread
                    // before the call returns.
                    c->zc_outstanding.fetch_add(1, std::memory_order_acq_rel);
                    int rc = in ? ops_.readv_blocks(ctx_, r.iov, r.iovcnt, off / bs, len / bs, &s.comp, s.thread)
                                : ops_.writev_blocks(ctx_, r.iov, r.iovcnt, off / bs, len / bs, &s.comp, s.thread);
                    // A nonzero return means the backend did not take the request, so it is
                    // completed here. This relies on the backend not calling comp.cb as well,
                    // which would complete the request twice; the other submissions below follow
                    // the same rule.
                    if (rc)
                        decide(r, blk_s_ioerr, r.kind_op);
                    return;
                }
            }
            r.iovcnt = 0;
            return get_buffer(q, r);
        }
        case blk_t_flush:
            r.kind_op = op_flush;
            q.stats.v[st_flush].fetch_add(1, std::memory_order_relaxed);
            // The flush covers the whole device, from 0 to the capacity.
            if (ops_.flush(ctx_, 0, cap_bytes, &s.comp, s.thread))
                decide(r, blk_s_ioerr, op_flush);
            return;
        case blk_t_get_id: {
            const char *id = ops_.get_bdev_name(ctx_);
            uint8_t buf[KEST_VIRTIO_BLK_ID_BYTES] = {};
            if (id)
                memcpy(buf, id, sizeof(buf));
            uint64_t n = r.write_len - 1 < sizeof(buf) ? r.write_len - 1 : sizeof(buf);
            r.data_len = n;
            // The name is written to the host right here; finish only adds data_len to the used
            // length and writes the status. A shorter host buffer gets a truncated name.
            if (n && !copy_to_host(c, r.segs + r.nread, r.nwrite, 0, buf, n))
                return decide(r, blk_s_ioerr, op_other);
            return decide(r, blk_s_ok, op_other);
        }
        case blk_t_discard:
        case blk_t_write_zeroes: {
            r.kind_op = op_other;
            uint64_t body = r.read_len - sizeof(hdr);
            uint64_t n = body / sizeof(kest_virtio_blk_seg);
            // The body must be 1 to 16 whole records; 17 records or a trailing fragment are
            // refused as unsupported.
            if (n == 0 || n > max_range_segs || body % sizeof(kest_virtio_blk_seg)) {
                c->err[e_invalid_buf].fetch_add(1, std::memory_order_relaxed);
                return decide(r, blk_s_unsupp, op_other);
            }
            // The records go into the slot, not onto the stack, because s.range points at them and
            // the backend may still read them after start has returned.
            if (!copy_from_host(c, r.segs, r.nread, sizeof(hdr), reinterpret_cast<uint8_t *>(s.segs),
                                n * sizeof(kest_virtio_blk_seg)))
                return decide(r, blk_s_ioerr, op_other);
            s.range.num_segs = static_cast<uint32_t>(n);
            auto fn = hdr.type == blk_t_discard ? ops_.discard : ops_.write_zeroes;
            if (!fn || fn(ctx_, &s.range, &s.comp))
                decide(r, blk_s_ioerr, op_other);
            return;
        }
        default:
            return decide(r, blk_s_unsupp, op_other);
        }
    }

    void buffer_ready(vq &, vreq &r) override { submit_buffered(r); }

    // Turns the outcome into what the host sees: read data first, then the status in the last
    // writable byte. The used length counts the bytes written for the host, so a good 4096-byte
    // read returns 4097, while a write, a flush or a failed request returns 1.
    uint32_t finish(vq &, vreq &r) override
    {
        blk_slot &s = *static_cast<blk_slot *>(r.kind);
        if (r.kind_op == op_failed || r.nwrite == 0) {
            // A chain the library refused: the reply goes to its last writable byte, if any.
            if (r.nwrite == 0)
                return 0;
            uint8_t st = blk_s_ioerr;
            const seg &last = r.segs[r.nread + r.nwrite - 1];
            copy_to_host(c, &last, 1, last.len - 1, &st, 1);
            return 1;
        }
        // A status the library decided wins over the backend's result, which can only say ok or
        // error; this is how unsupported gets through to the host.
        uint8_t status = s.decided ? s.status : r.result ? blk_s_ioerr : blk_s_ok;
        uint32_t used = 1;
        if (status == blk_s_ok && s.type == blk_t_in && r.data_len) {
            // A zero-copy read has no buffer, since the backend has already filled host memory, so
            // only its length is added. If the copy of a buffered read fails, the status turns to
            // an error and no data is counted.
            if (r.buf && !copy_to_host(c, r.segs + r.nread, r.nwrite, 0, r.buf, r.data_len))
                status = blk_s_ioerr;
            else
                used += static_cast<uint32_t>(r.data_len);
        } else if (status == blk_s_ok && s.type == blk_t_get_id) {
            used += static_cast<uint32_t>(r.data_len);
        }
        free_buffer(r);
        // Makes result agree with the final status, which may have turned bad after the backend
        // reported success.
        if (status != blk_s_ok)
            r.result = 1;
        const seg &last = r.segs[r.nread + r.nwrite - 1];
        if (!copy_to_host(c, &last, 1, last.len - 1, &status, 1))
            r.result = 1; // the host never sees this one's status
        return used;
    }

    void drop(vq &, vreq &r) override
    {
        blk_slot &s = *static_cast<blk_slot *>(r.kind);
        // The pool still owes this request a buffer, so there is nothing to free; the pool request
        // is cancelled instead, before the slot can be reused.
        if (r.state.load() == req_state::wait_buf && !r.buf) {
            ops_.dma_pool_cancel(&s.pool);
            return;
        }
        free_buffer(r);
    }

    void write_devcfg(const kest_init_regs &regs, bool) override
    {
        const auto &b = regs.virtio_blk;
        const mapping &m = c->map();
        store(capacity(), b.capacity);
        store32(offsetof(kest_virtio_blk_config, size_max), b.size_max);
        store32(offsetof(kest_virtio_blk_config, seg_max), b.seg_max);
        store32(offsetof(kest_virtio_blk_config, blk_size), b.blk_size);
        // The count sits in the upper 16 bits and wce is written as 0: 4 queues give 0x40000.
        uint32_t nq = static_cast<uint32_t>(c->queues.size());
        // num_queues shares its word with wce/unused.
        store32(offsetof(kest_virtio_blk_config, wce), nq << 16);
        (void)m;
    }

    // Applies new register values to the function. The capacity may change while the host driver
    // runs; everything else is applied only when the driver is stopped, and a zero there means
    // leave as is.
    int bar_setup(const kest_init_regs &regs) override
    {
        const auto &b = regs.virtio_blk;
        bool changed = false;
        bool stopped = driver_stopped(c);
        // The configuration generation moves once before the first store and once more after the
        // last. A driver that compares the generation before and after reading therefore notices
        // an update in between and reads again. If no value differs, neither the generation nor
        // the interrupt is touched.
        auto bump = [&] {
            if (!changed)
                std::atomic_ref<uint8_t>(vio::cfggen_byte(c->map())).fetch_add(1);
            changed = true;
        };
        if (load(capacity()) != b.capacity) {
            bump();
            store(capacity(), b.capacity);
        }
        if (stopped) {
            auto apply32 = [&](size_t off, uint32_t v) {
                if (v && load32(off) != v) {
                    bump();
                    store32(off, v);
                }
            };
            apply32(offsetof(kest_virtio_blk_config, size_max), b.size_max);
            apply32(offsetof(kest_virtio_blk_config, seg_max), b.seg_max);
            apply32(offsetof(kest_virtio_blk_config, blk_size), b.blk_size);
            const mapping &m = c->map();
            if (b.num_queues && b.num_queues != load(vio::common16(m, vio::c_numq))) {
                // Cannot exceed the queues made at open. Shrinking from 4 to 2 sets the maximum
                // size of queues 2 and 3 to 0, which in virtio marks a queue as unavailable.
                uint16_t nq = b.num_queues <= c->queues.size() ? b.num_queues : static_cast<uint16_t>(c->queues.size());
                bump();
                store(vio::common16(m, vio::c_numq), nq);
                store32(offsetof(kest_virtio_blk_config, wce), uint32_t(nq) << 16);
                for (uint32_t q = 0; q < c->queues.size(); q++)
                    store(vio::queue(m, q).max_size, static_cast<uint16_t>(q < nq ? c->queue_size : 0));
            }
            // The slots are a fixed array made at open, so the size can only move within that
            // count.
            if (b.queue_size && b.queue_size <= c->queues[0]->slots.size() && b.queue_size != c->queue_size) {
                bump();
                c->queue_size = b.queue_size;
                uint16_t nq = load(vio::common16(m, vio::c_numq));
                for (uint32_t q = 0; q < nq; q++) {
                    store(vio::queue(m, q).max_size, b.queue_size);
                    store(vio::queue(m, q).size, b.queue_size);
                }
            }
            if (b.features && b.features != c->features) {
                bump();
                c->features = b.features;
                store(vio::state(m).device_feature, b.features);
            }
        }
        if (changed) {
            std::atomic_ref<uint8_t>(vio::cfggen_byte(c->map())).fetch_add(1);
            config_changed(c);
        }
        return 0;
    }

private:
    uint64_t &capacity() const { return *reinterpret_cast<uint64_t *>(vio::devcfg(c->map())); }
    uint32_t &word(size_t off) const { return *reinterpret_cast<uint32_t *>(vio::devcfg(c->map()) + off); }
    void store32(size_t off, uint32_t v) const { store(word(off), v); }
    uint32_t load32(size_t off) const { return load(word(off)); }

    // The library decides the request's status itself; it completes like any other.
    void decide(vreq &r, uint8_t status, uint8_t op)
    {
        blk_slot &s = *static_cast<blk_slot *>(r.kind);
        s.decided = true;
        s.status = status;
        r.kind_op = op;
        // Goes through the same completion path as a backend reply, so finish still runs on the
        // serving thread and writes the status.
        complete(r, status == blk_s_ok ? 0 : 1);
    }

    // Host-address iovecs over the data part; false when they do not fit.
    bool zcopy_iov(vreq &r, bool in)
    {
        if (c->port)
            return false; // a front-end's guest-physical addresses are outside every cross-function key
        uint32_t n = 0;
        uint64_t left = r.data_len;
        // Reads use the writable segments, writes the readable ones with the 16-byte header
        // skipped. One 4112-byte write segment becomes a single iovec at haddr + 16 of 4096 bytes;
        // a separate 16-byte header segment is passed over whole. For reads the loop stops when
        // data_len is used up, which leaves out the status byte.
        uint32_t first = in ? r.nread : 0, end = in ? r.nread + r.nwrite : r.nread;
        uint64_t skip = in ? 0 : 16;
        for (uint32_t i = first; i < end && left; i++) {
            const seg &sg = r.segs[i];
            if (skip >= sg.len) {
                skip -= sg.len;
                continue;
            }
            uint64_t k = sg.len - skip < left ? sg.len - skip : left;
            if (n >= c->queues[0]->max_segs)
                return false;
            r.iov[n].iov_base = reinterpret_cast<void *>(sg.haddr + skip);
            r.iov[n].iov_len = k;
            n++;
            left -= k;
            skip = 0;
        }
        r.iovcnt = n;
        return left == 0;
    }

    // Gets the bounce buffer, either from the pool, which may deliver later through pool_ready, or
    // from dma_malloc, in which case the request is submitted at once.
    void get_buffer(vq &q, vreq &r)
    {
        blk_slot &s = *static_cast<blk_slot *>(r.kind);
        if (ops_.dma_pool_enabled && ops_.dma_pool_enabled(ctx_)) {
            s.pool.thread = static_cast<uint32_t>(s.thread);
            s.pool.handle = nullptr;
            // The state and the counters must change before the pool is asked, because the buffer
            // may arrive from another thread, or within the call itself.
            r.state.store(req_state::wait_buf, std::memory_order_release);
            q.stats.in_backend.fetch_sub(1, std::memory_order_relaxed);
            q.stats.in.fetch_add(1, std::memory_order_relaxed);
            if (ops_.dma_pool_malloc(r.data_len, &s.pool) != 0) {
                req_state w = req_state::wait_buf;
                // Only the side that moves the request out of wait_buf may go on with it. If the
                // exchange fails, the request has already left that state and must not be
                // completed here.
                if (r.state.compare_exchange_strong(w, req_state::in_backend)) {
                    q.stats.in.fetch_sub(1, std::memory_order_relaxed);
                    q.stats.in_backend.fetch_add(1, std::memory_order_relaxed);
                    c->err[e_internal].fetch_add(1, std::memory_order_relaxed);
                    decide(r, blk_s_ioerr, r.kind_op);
                }
            }
            return;
        }
        r.buf = static_cast<uint8_t *>(ops_.dma_malloc(r.data_len));
        r.pool_buf = false;
        if (!r.buf) {
            c->err[e_internal].fetch_add(1, std::memory_order_relaxed);
            return decide(r, blk_s_ioerr, r.kind_op);
        }
        submit_buffered(r);
    }

    // Reached from start with a plain buffer or from buffer_ready with a pool buffer. Write data
    // is copied from the host only now, since there was no buffer to hold it before; read data is
    // copied out later, in finish.
    void submit_buffered(vreq &r)
    {
        blk_slot &s = *static_cast<blk_slot *>(r.kind);
        int rc;
        if (s.type == blk_t_in) {
            rc = ops_.read(ctx_, r.buf, r.offset, r.data_len, &s.comp, s.thread);
        } else {
            if (!copy_from_host(c, r.segs, r.nread, 16, r.buf, r.data_len))
                return decide(r, blk_s_ioerr, r.kind_op);
            rc = ops_.write(ctx_, r.buf, r.offset, r.data_len, &s.comp, s.thread);
        }
        if (rc)
            decide(r, blk_s_ioerr, r.kind_op);
    }

    void free_buffer(vreq &r)
    {
        if (!r.buf)
            return;
        blk_slot &s = *static_cast<blk_slot *>(r.kind);
        // A buffer must go back to where it came from. Clearing r.buf afterwards makes a second
        // call do nothing.
        if (r.pool_buf)
            ops_.dma_pool_free(&s.pool, r.buf);
        else
            ops_.dma_free(r.buf);
        r.buf = nullptr;
    }

    kest_virtio_blk_dev_ops ops_;
    void *ctx_;
    uint32_t segs_ = 5;
    std::vector<std::unique_ptr<blk_slot>> slots_;
};

} // namespace

} // namespace kestsim::virtio

using namespace kestsim;
using namespace kestsim::virtio;

int kestsim_virtio_debugstat(kest_virtio_ctrl *pub, kest_virtio_debugstat *rec);

extern "C" kest_virtio_blk_ctrl *kest_virtio_blk_ctrl_open(kest_context *ctx, const kest_virtio_blk_ctrl_attr *attr,
                                                           const kest_virtio_blk_dev_ops *ops, void *ops_ctx)
{
    if (!ctx || !attr || !ops)
        return nullptr;
    // These operations are called without a null test, so a table lacking one is refused. Optional
    // ones, such as is_zcopy, dma_pool_enabled, discard and write_zeroes, are tested where they
    // are used.
    if (!ops->readv_blocks || !ops->writev_blocks || !ops->read || !ops->write || !ops->flush || !ops->dma_malloc ||
        !ops->dma_free || !ops->get_block_size || !ops->get_bdev_name)
        return nullptr;
    const auto &b = attr->regs.virtio_blk;
    uint32_t limit = ctx->max_vblk_queues < vio::max_queues ? ctx->max_vblk_queues : vio::max_queues;
    uint32_t nq = b.num_queues ? b.num_queues : 1;
    if (nq > limit) {
        simlog::warn("virtio-blk open: %u queues asked, the function has %u", nq, limit);
        nq = limit;
    }
    uint32_t qs = b.queue_size ? b.queue_size : 64;
    if (qs > vio::max_queue_size)
        qs = vio::max_queue_size;
    // Clears the lowest set bit until one is left, which rounds down: 100 becomes 96, then 64.
    while (qs & (qs - 1))
        qs &= qs - 1; // split rings need a power of two
    auto kind = std::make_unique<blk_kind>(ops, ops_ctx);
    kind->set_segs(b.seg_max);
    vctrl *c = open(ctx, attr, fn_kind::vblk, std::move(kind), ops_ctx, static_cast<uint16_t>(nq),
                    static_cast<uint16_t>(qs), b.features);
    if (!c)
        return nullptr;
    // The handle is the address of the public record inside the controller, so it is valid only as
    // long as the controller and must not be freed by the caller.
    return reinterpret_cast<kest_virtio_blk_ctrl *>(&c->n.pub);
}

extern "C" int kest_virtio_blk_ctrl_close(kest_virtio_blk_ctrl *pub)
{
    return entry_close(pub, "kest_virtio_blk_ctrl_close");
}

extern "C" int kest_virtio_blk_ctrl_progress(kest_virtio_blk_ctrl *pub)
{
    return entry_progress(pub, "kest_virtio_blk_ctrl_progress");
}

extern "C" int kest_virtio_blk_ctrl_io_progress(kest_virtio_blk_ctrl *pub)
{
    // Passes -1 for no thread index, the value a queue's cur_thread starts with.
    return entry_io_progress(pub, -1, "kest_virtio_blk_ctrl_io_progress");
}

extern "C" int kest_virtio_blk_ctrl_io_progress_thread(kest_virtio_blk_ctrl *pub, int thread)
{
    return entry_io_progress(pub, thread, "kest_virtio_blk_ctrl_io_progress_thread");
}

extern "C" int kest_virtio_blk_ctrl_bar_setup(kest_virtio_blk_ctrl *pub, const kest_init_regs *regs, uint32_t mask)
{
    return entry_bar_setup(pub, regs, mask, "kest_virtio_blk_ctrl_bar_setup");
}

extern "C" int kest_virtio_blk_ctrl_get_debugstat(kest_virtio_blk_ctrl *pub, kest_virtio_blk_debugstat *rec)
{
    return kestsim_virtio_debugstat(pub, rec);
}
