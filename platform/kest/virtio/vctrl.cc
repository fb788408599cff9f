// The engine both virtio controller libraries share: the function's virtio registers, split virtqueues in
// host memory, request slots, completions from any thread, suspend, state, statistics and hot-unplug.
#include "platform/kest/virtio/vctrl.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "platform/kest/common/simlog.h"

namespace kestsim::virtio {

namespace {

// Serves split virtqueues whose registers and rings are shared with a host driver. The register
// poll, progress, notices resets and driver status and arms or disarms the queues. The I/O poll,
// io_progress, drains finished requests, fetches new chains and drains again. Backends call
// complete from any thread, which pushes the request onto a lock-free list that the serving pass
// empties. Disarming raises a queue's generation: older requests are then dropped without a used
// entry, and the queue is armed again only once no older pass is running.
constexpr uint32_t fetch_budget = 64;
constexpr uint32_t blob_magic = 0x4b564953; // "KVIS"
constexpr uint32_t blob_version = 1;

// Header of the saved state, followed directly by one blob_queue per queue. The rsvd bytes fill
// the gap that alignment would leave: 16 + 16 + 2 + 6 = 40 bytes.
struct blob_hdr {
    uint32_t magic;
    uint32_t version;
    uint32_t size;
    uint32_t num_queues;
    uint64_t driver_feature;
    uint64_t device_feature;
    uint8_t status;
    // Tells a restore whether ring positions are to be continued. With 0 the restore writes the
    // registers and stops there.
    uint8_t live;
    uint8_t rsvd[6];
};
struct blob_queue {
    // Six 16-bit fields and the 32-bit filler make 16 bytes, which keeps the three ring addresses
    // 8-byte aligned; 16 + 24 = 40.
    uint16_t size, msix, enable, last_avail, used_idx, armed;
    uint32_t rsvd;
    uint64_t desc, driver, device;
};
// Save and restore compute offsets from these sizes, so a changed field changes the format, and
// restore accepts a blob only if its version equals blob_version.
static_assert(sizeof(blob_hdr) == 40 && sizeof(blob_queue) == 40);

void futex_wake(uint32_t *word)
{
    // INT32_MAX wakes all waiters. The private flag is left out, so waiters in other processes
    // that map the same memory are found too.
    syscall(SYS_futex, word, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}

bool pow2(uint32_t v)
{
    // Clearing the lowest set bit leaves zero for a power of two: 8 & 7 = 0, but 6 & 5 = 4. Zero
    // is refused separately because it would pass that test.
    return v && !(v & (v - 1));
}

// Adds one interrupt to a vector's counter and wakes sleepers. The vector number comes from
// registers the driver writes, so it is checked against both the function's vector count and the
// array bound before it is used as an index.
void raise_vector(vctrl *c, uint16_t vec)
{
    if (vec == vio::no_vector || vec >= c->hdr()->num_msix || vec >= max_vectors)
        return;
    irq_word &w = c->map().irq()[vec];
    // The count goes up before waiters is read, and the system call is skipped when no one is
    // registered as waiting.
    fetch_add(w.count, 1u);
    if (load(w.waiters))
        futex_wake(&w.count);
}

void or_status(vctrl *c, uint8_t bits)
{
    // The host driver shares this byte, so the bits are merged with compare-and-exchange. A failed
    // exchange reloads v, which keeps bits that were set in between.
    std::atomic_ref<uint8_t> s(vio::status_byte(c->map()));
    uint8_t v = s.load(std::memory_order_acquire);
    while (!s.compare_exchange_weak(v, static_cast<uint8_t>(v | bits), std::memory_order_acq_rel))
        ;
}

// Stops fetching and makes the requests in flight stale. If they were fetched in generation 5, the
// counter now reads 6, so drain still recognises them as old even after the queue has been armed
// again.
void disarm(vq &q)
{
    q.armed.store(false, std::memory_order_seq_cst);
    q.gen.fetch_add(1, std::memory_order_seq_cst);
}

void disarm_all(vctrl *c)
{
    for (auto &q : c->queues)
        disarm(*q);
    // Clearing live as well lets a later register poll go through the arming branch again.
    c->live = false;
}

// No serving pass still works on rings of an earlier generation: the queue is idle, or its pass began
// after the last disarm (and so found it disarmed).
bool queues_idle(vctrl *c)
{
    // serve sets busy first and then records the generation. A pass that began at generation 4
    // blocks once a disarm has moved the queue to 5; a pass that begins afterwards records 5 and
    // does not block, since it finds the queue disarmed.
    for (auto &q : c->queues)
        if (q->busy.load(std::memory_order_seq_cst) &&
            q->pass_gen.load(std::memory_order_seq_cst) != q->gen.load(std::memory_order_seq_cst))
            return false;
    return true;
}

// The device cannot go on with this host driver: it asks for a reset and stops serving.
void device_error(vctrl *c, const char *why, uint16_t qid)
{
    simlog::warn("virtio %s: queue %u: %s; the device needs a reset", c->hdr()->bdf, qid, why);
    // Runs on serving threads as well as on the register poll. live is left as it is: where it was
    // set, the next progress sees the needs-reset bit, clears live and counts an event.
    for (auto &q : c->queues)
        disarm(*q);
    // The status bit is set before the notification, so a driver that reacts to the interrupt can
    // already read the reason.
    or_status(c, KEST_VIRTIO_STATUS_DEVICE_NEEDS_RESET);
    config_changed(c);
}

// Gives a slot back to its queue. Clearing the buffer fields keeps the next request in this slot
// from taking over a buffer that is not its own.
void release(vq &q, vreq &r)
{
    r.state.store(req_state::free, std::memory_order_relaxed);
    r.buf = nullptr;
    r.buf_mr = nullptr;
    r.pool_buf = false;
    q.free_slots.push_back(r.slot); // reserved to capacity: no allocation
    // Lowered last, after the slot is back on the list: suspension checks and state save read zero
    // as no request in flight.
    q.c->outstanding.fetch_sub(1, std::memory_order_acq_rel);
}

uint16_t *used_idx_word(vq &q)
{
    // The used ring begins with a 16-bit flags word, so its index sits at byte 2.
    return reinterpret_cast<uint16_t *>(q.used + 2);
}

void write_used(vq &q, vreq &r, uint32_t len)
{
    // Entries are 8 bytes behind a 4-byte header. The index runs freely and is reduced by the ring
    // size: with size 256 and used_idx 257 the entry is slot 1, at byte 12. Since sizes are powers
    // of two, the slot sequence stays unbroken when the 16-bit index wraps.
    uint8_t *e = q.used + 4 + 8 * (q.used_idx % q.size);
    uint32_t id = r.head;
    memcpy(e, &id, 4);
    memcpy(e + 4, &len, 4);
    q.used_idx++;
    q.sw_used.store(q.used_idx, std::memory_order_relaxed);
    // The driver's copy of the index is not moved here; drain does that once for the whole batch.
    q.pending_irq = true;
    q.stats.completed.fetch_add(1, std::memory_order_relaxed);
}

void count_done(vq &q, vreq &r, bool unordered)
{
    // kind_op: 0 read, 1 write, 2 flush, other: not counted per type
    if (r.kind_op > 2)
        return;
    // Each counted type owns three consecutive counters, of which this function raises the second
    // and third. For a write, base is 3, so completion goes to 4 and out-of-order completion to 5.
    int base = r.kind_op * 3;
    q.stats.v[base + 1].fetch_add(1, std::memory_order_relaxed);
    if (unordered)
        q.stats.v[base + 2].fetch_add(1, std::memory_order_relaxed);
    if (r.result)
        q.stats.v[st_err_read + r.kind_op].fetch_add(1, std::memory_order_relaxed);
}

// Publishes finished requests: at once, or in fetch order with force_in_order.
void publish(vq &q, vreq &r, uint32_t len)
{
    size_t cap = q.order.size();
    bool unordered = r.seq != q.pub_seq;
    count_done(q, r, unordered);
    if (!q.c->attr.force_in_order) {
        write_used(q, r, len);
        q.order[r.seq % cap] = nullptr;
        release(q, r);
        while (q.pub_seq < q.fetch_seq && !q.order[q.pub_seq % cap])
            q.pub_seq++;
        return;
    }
    // In-order mode: a finished request keeps its slot and its used length until those fetched
    // before it are done. If 7 finishes while 6 still runs, 7 waits here; when 6 finishes, the
    // loop publishes 6 and then 7.
    r.used_len = len;
    r.state.store(req_state::finished, std::memory_order_relaxed);
    while (q.pub_seq < q.fetch_seq) {
        vreq *h = q.order[q.pub_seq % cap];
        if (h && h->state.load(std::memory_order_relaxed) != req_state::finished)
            break;
        // An empty entry was left by forget. It is stepped over, as otherwise it would hold back
        // the requests behind it.
        if (h) {
            write_used(q, *h, h->used_len);
            q.order[q.pub_seq % cap] = nullptr;
            release(q, *h);
        }
        q.pub_seq++;
    }
}

// A stale or dropped request leaves the order without a used entry.
void forget(vq &q, vreq &r)
{
    size_t cap = q.order.size();
    q.order[r.seq % cap] = nullptr;
    // drop runs while the request still has its slot and buffer fields, so the kind can give back
    // what it holds before release clears them.
    q.c->ops->drop(q, r);
    release(q, r);
    while (q.pub_seq < q.fetch_seq && !q.order[q.pub_seq % cap])
        q.pub_seq++;
}

// Takes finished requests off the list and publishes them. Runs only inside a serving pass, which
// makes that pass the sole writer of the used ring and the free list.
void drain(vq &q)
{
    // One exchange takes the whole list, so producers can go on pushing. They push at the front,
    // which leaves C, B, A for arrivals A, B, C; the loop below reverses that to arrival order.
    vreq *list = q.done_list.exchange(nullptr, std::memory_order_acq_rel);
    vreq *fifo = nullptr;
    while (list) {
        vreq *n = list->next;
        list->next = fifo;
        fifo = list;
        list = n;
    }
    vctrl *c = q.c;
    while (fifo) {
        vreq &r = *fifo;
        fifo = fifo->next;
        r.next = nullptr;
        // A disarm clears armed before it raises the generation, so either test alone could miss
        // one moment. A stale request gets no used entry because its descriptor index belongs to
        // rings the driver may have taken back.
        bool stale = r.gen != q.gen.load(std::memory_order_acquire) || !q.armed.load(std::memory_order_acquire);
        req_state st = r.state.load(std::memory_order_acquire);
        // Two producers share this list. A request still in wait_buf was pushed by buffer_arrived
        // and has its work ahead of it; any other was pushed by complete.
        if (st == req_state::wait_buf) {
            // A pool buffer arrived.
            q.stats.in.fetch_sub(1, std::memory_order_relaxed);
            if (stale) {
                forget(q, r);
                continue;
            }
            // The state changes before buffer_ready is called: the backend may complete the
            // request from inside that call, and complete accepts only in_backend.
            r.state.store(req_state::in_backend, std::memory_order_release);
            q.stats.in_backend.fetch_add(1, std::memory_order_relaxed);
            c->ops->buffer_ready(q, r);
            continue;
        }
        q.stats.to_host.fetch_sub(1, std::memory_order_relaxed);
        if (stale) {
            forget(q, r);
            continue;
        }
        uint32_t len = c->ops->finish(q, r);
        publish(q, r, len);
    }
    // The index is stored after all used entries of the batch, since the driver takes everything
    // below the index as filled in. Ten completions therefore cost one index update and at most
    // one notification.
    if (q.pending_irq && q.armed.load(std::memory_order_acquire)) {
        store(*used_idx_word(q), q.used_idx);
        q.pending_irq = false;
        // With the no-interrupt flag set the driver still gets the entries and the new index, just
        // no notification. With a port the notification goes through it, otherwise through the
        // queue's vector.
        uint16_t flags = load(q.avail[0]);
        if (!(flags & vio::avail_f_no_interrupt)) {
            if (c->port)
                c->port->notify_queue(q.index);
            else
                raise_vector(c, q.msix);
        }
    }
    // Also covers a queue disarmed in mid-batch: a flag left over would make the next generation
    // store an index on behalf of the old rings.
    q.pending_irq = false;
}

// fail_req means the chain is consumed and an error reply can still be written. fail_dev means
// there is no dependable way to answer, so the caller puts the whole device into the needs-reset
// state.
enum class walk_rc { ok, fail_req, fail_dev };

// Walks one chain into r's segments, checking every descriptor.
walk_rc walk(vq &q, uint16_t head, vreq &r, const char *&why)
{
    vctrl *c = q.c;
    // A slot is reused without being cleaned, so the counts and lengths of its previous request
    // are reset before segments are added.
    r.nread = r.nwrite = 0;
    r.read_len = r.write_len = 0;
    if (head >= q.size) {
        why = "head descriptor index outside the queue";
        return walk_rc::fail_dev;
    }
    bool seen_write = false, bad = false, overflow = false, last_ok_write = false;
    uint32_t count = 0;
    uint16_t i = head;
    seg last{};
    for (;;) {
        // A chain has at most one descriptor per ring entry, so going past the size proves a loop.
        // In a ring of 4, the fifth step ends the walk.
        if (++count > q.size) {
            why = "descriptor chain loops or is longer than the queue";
            c->err[e_exceed].fetch_add(1, std::memory_order_relaxed);
            return walk_rc::fail_dev;
        }
        vio::desc d;
        // The descriptor is copied once and then checked, so the values tested are the values used
        // even if the driver rewrites its memory meanwhile.
        memcpy(&d, &q.desc[i], sizeof(d));
        if (d.flags & vio::desc_f_indirect) {
            why = "indirect descriptor without the feature";
            c->err[e_bad_desc].fetch_add(1, std::memory_order_relaxed);
            return walk_rc::fail_dev;
        }
        // Readable descriptors have to come before writable ones. The segment array relies on it:
        // entries 0 to nread - 1 are readable and the nwrite entries after them writable.
        bool w = d.flags & vio::desc_f_write;
        if (w)
            seen_write = true;
        else if (seen_write)
            bad = true; // device-readable after device-writable
        // A zero-length descriptor needs no host address and takes no segment. With a length, a
        // null pointer from host_ptr makes the chain bad.
        uint8_t *p = d.len ? host_ptr(c, d.addr, d.len) : nullptr;
        if (d.len && !p)
            bad = true;
        last = seg{d.addr, p, d.len};
        last_ok_write = w && p;
        if (d.len && p) {
            // The walk goes on after the segments run out, because the last descriptor must still
            // be found for the error reply.
            if (r.nread + r.nwrite >= q.max_segs) {
                overflow = true;
            } else {
                r.segs[r.nread + r.nwrite] = last;
                if (w) {
                    r.nwrite++;
                    r.write_len += d.len;
                } else {
                    r.nread++;
                    r.read_len += d.len;
                }
            }
        }
        if (!(d.flags & vio::desc_f_next))
            break;
        // Checked before the index is followed, since the next round reads the table at that
        // position.
        if (d.next >= q.size) {
            why = "next descriptor index outside the queue";
            c->err[e_bad_desc].fetch_add(1, std::memory_order_relaxed);
            return walk_rc::fail_dev;
        }
        i = d.next;
    }
    if (!bad && !overflow)
        return walk_rc::ok;
    // A chain that is both too long and malformed is counted once, as exceeding the limit.
    c->err[overflow ? e_exceed : e_bad_desc].fetch_add(1, std::memory_order_relaxed);
    // Needs a last descriptor that is writable, has a length and resolved to host memory. A chain
    // that ends in an empty or readable descriptor fails the device instead.
    if (!last_ok_write) {
        why = "bad descriptor chain without a writable last descriptor";
        return walk_rc::fail_dev;
    }
    // The request fails; its reply goes to the chain's last writable descriptor.
    r.segs[0] = last;
    r.nread = 0;
    r.nwrite = 1;
    r.read_len = 0;
    r.write_len = last.len;
    return walk_rc::fail_req;
}

// The free list is a stack, so the slot released most recently is reused first. Null means all
// slots are busy, which is no error: the chains stay in the available ring.
vreq *take_slot(vq &q)
{
    if (q.free_slots.empty())
        return nullptr;
    uint32_t s = q.free_slots.back();
    q.free_slots.pop_back();
    return q.slots[s].get();
}

void fetch(vq &q, int thread)
{
    vctrl *c = q.c;
    uint16_t avail_idx = load(q.avail[1]);
    // Both indexes run freely in 16 bits, so the subtraction is right across the wrap: last_avail
    // 65534 and an index of 2 give 4 pending chains.
    uint16_t pending = static_cast<uint16_t>(avail_idx - q.last_avail);
    // The ring cannot hold more than size chains, so a larger distance means the index is wrong
    // and the ring's contents cannot be relied on.
    if (pending > q.size) {
        c->err[e_bad_desc].fetch_add(1, std::memory_order_relaxed);
        device_error(c, "available index moved past the queue size", q.index);
        return;
    }
    // The budget of 64 keeps one full queue from holding the thread: with 300 chains pending, 64
    // are taken now and the rest stay in the ring for later passes.
    for (uint32_t n = 0; n < pending && n < fetch_budget; n++) {
        // Tested again for each chain, because the register poll may disarm the queue from another
        // thread while this loop runs.
        if (!q.armed.load(std::memory_order_acquire))
            return;
        vreq *r = take_slot(q);
        if (!r)
            return; // every slot busy: the rest waits
        // The first two 16-bit words of the available ring are its flags and index, so the entries
        // begin at word 2.
        uint16_t head = load(q.avail[2 + q.last_avail % q.size], std::memory_order_relaxed);
        const char *why = nullptr;
        walk_rc rc = walk(q, head, *r, why);
        if (rc == walk_rc::fail_dev) {
            // The slot goes back by hand rather than through release, because outstanding has not
            // been raised for it yet. last_avail has not moved either.
            q.free_slots.push_back(r->slot);
            q.stats.fatal.fetch_add(1, std::memory_order_relaxed);
            device_error(c, why, q.index);
            return;
        }
        q.last_avail++;
        q.sw_avail.store(q.last_avail, std::memory_order_relaxed);
        q.stats.received.fetch_add(1, std::memory_order_relaxed);
        c->outstanding.fetch_add(1, std::memory_order_acq_rel);
        r->head = head;
        // Takes the generation the rings were armed with, not the current one. If a disarm has
        // just moved gen on, the request is stale from the start and drain drops it.
        r->gen = q.served_gen;
        r->seq = q.fetch_seq++;
        q.order[r->seq % q.order.size()] = r;
        r->result = 0;
        // Any value above 2 is left out of the per-type counters, so a request is not counted by
        // type unless its kind sets an operation.
        r->kind_op = 0xff;
        r->used_len = 0;
        r->iovcnt = 0;
        // Stored before the request leaves this function: start may complete it on the spot, and
        // complete takes any other state for a second completion.
        r->state.store(req_state::in_backend, std::memory_order_release);
        q.stats.in_backend.fetch_add(1, std::memory_order_relaxed);
        (void)thread;
        if (rc == walk_rc::fail_req) {
            // The request joins the done list like any other, and the second drain of this pass
            // writes its error reply and used entry.
            r->kind_op = 0xfe; // the kind writes an error reply
            complete(*r, 1);
            continue;
        }
        c->ops->start(q, *r);
    }
}

void serve(vq &q, int thread)
{
    // Detects a second thread that serves the same queue. That thread leaves without touching
    // anything, as the ring positions and free list have no lock.
    scoped_owner own(q.owner, "virtio queue", &q, "kest_virtio_*_ctrl_io_progress");
    if (!own.ok())
        return;
    // busy is raised before the generation is read. In the other order, a disarm between the two
    // steps could find the queue idle while this pass goes on with the old generation.
    q.busy.store(1, std::memory_order_seq_cst);
    q.pass_gen.store(q.gen.load(std::memory_order_seq_cst), std::memory_order_seq_cst);
    q.cur_thread = thread;
    // The first drain frees slots for the fetch below. The second one publishes requests that
    // completed while they were being started, without waiting for another pass.
    drain(q);
    vctrl *c = q.c;
    bool suspended = c->suspended.load(std::memory_order_seq_cst);
    // Records which suspension this pass has noticed. Suspended queues are still drained, which is
    // how outstanding gets down to zero.
    if (suspended)
        q.suspend_seen.store(c->suspend_seq.load(std::memory_order_seq_cst), std::memory_order_seq_cst);
    // The generation test catches a disarm since the rings were armed. If any condition fails, new
    // chains stay in the ring while finished requests are still handled.
    if (q.armed.load(std::memory_order_seq_cst) && q.gen.load(std::memory_order_acquire) == q.served_gen &&
        !suspended && c->usable() && !(c->port && c->port->quiesced()))
        fetch(q, thread);
    drain(q);
    if (c->port)
        c->port->poll(q.index);
    q.busy.store(0, std::memory_order_seq_cst);
}

// One queue's ring set-up as the host driver left it, checked.
struct ring_set {
    // When on is false the other fields stay unset, so readers have to test it first.
    bool on;
    uint16_t size, msix;
    vio::desc *desc;
    uint16_t *avail;
    uint8_t *used;
};

// Reads and checks the host driver's features and every enabled queue's rings into rs (one entry per queue).
// A driver taken over keeps the ring size it chose; slots bound only how many requests run at once. A fault
// fails the device.
bool read_rings(vctrl *c, bool taken_over, ring_set *rs)
{
    const mapping &m = c->map();
    uint64_t drv = load(vio::state(m).driver_feature);
    // Any accepted bit outside the offered set is refused: offered 0b0110 and accepted 0b1010
    // leaves 0b1000. Version 1 must be accepted as well.
    if ((drv & ~c->features) || !(drv & (1ull << KEST_VIRTIO_F_VERSION_1))) {
        device_error(c, "driver went live with features the device did not offer", 0);
        return false;
    }
    for (auto &qp : c->queues) {
        vio::queue_words &w = vio::queue(m, qp->index);
        ring_set &r = rs[qp->index];
        r.on = load(w.enable);
        if (!r.on)
            continue;
        // Registers are read into locals once, so the size and addresses that pass the checks are
        // the ones stored, whatever the driver writes afterwards.
        uint16_t size = load(w.size);
        uint64_t d = load(w.desc), a = load(w.driver), u = load(w.device);
        uint8_t *dp = host_ptr(c, d, vio::desc_bytes(size));
        uint8_t *ap = host_ptr(c, a, vio::avail_bytes(size));
        uint8_t *up = host_ptr(c, u, vio::used_bytes(size));
        // The masks demand 16-byte alignment for the descriptor table, 2 for the available ring
        // and 4 for the used ring. The limit from max_size does not apply to a driver that is
        // taken over.
        if (!pow2(size) || size > vio::max_queue_size || (!taken_over && size > load(w.max_size)) || !dp || !ap ||
            !up || (d & 15) || (a & 1) || (u & 3)) {
            c->err[e_bad_desc].fetch_add(1, std::memory_order_relaxed);
            device_error(c, "queue set-up outside the host window or of a bad size", qp->index);
            return false;
        }
        r.size = size;
        r.msix = load(w.msix);
        r.desc = reinterpret_cast<vio::desc *>(dp);
        r.avail = reinterpret_cast<uint16_t *>(ap);
        r.used = up;
    }
    return true;
}

// Where the armed queues go on from: a new driver's rings, a driver taken over (from its used index), or the
// positions a state restore left.
enum class ring_start { fresh, taken_over, restored };

// Arms the queues on the host driver's rings. Only while no serving pass from before the last disarm is left:
// the ring fields are written before armed is, and a pass reads them only after it saw armed.
bool arm(vctrl *c, ring_start from)
{
    ring_set rs[vio::max_queues];
    // All queues are checked before the first one is touched, so a fault in the last queue does
    // not leave the earlier ones armed.
    if (!read_rings(c, from == ring_start::taken_over, rs))
        return false;
    for (auto &qp : c->queues) {
        vq &q = *qp;
        const ring_set &r = rs[q.index];
        if (!r.on)
            continue;
        q.size = r.size;
        q.msix = r.msix;
        q.desc = r.desc;
        q.avail = r.avail;
        q.used = r.used;
        // Starting at the used index fetches again whatever the earlier device took but did not
        // finish. With used at 10 and available at 14, the four chains from 10 to 13 are served.
        if (from == ring_start::taken_over) {
            q.used_idx = load(*used_idx_word(q));
            q.last_avail = q.used_idx;
        } else if (from == ring_start::restored) {
            // Here the two positions are kept apart as saved, since they come from the blob and
            // not from the used ring in host memory.
            q.used_idx = c->restore_pos[q.index].used_idx;
            q.last_avail = c->restore_pos[q.index].last_avail;
        } else {
            q.used_idx = 0;
            q.last_avail = 0;
        }
        q.faulted = false;
        // These atomic copies are for readers on other threads, such as the debug record;
        // last_avail and used_idx themselves belong to the serving pass.
        q.sw_avail.store(q.last_avail, std::memory_order_relaxed);
        q.sw_used.store(q.used_idx, std::memory_order_relaxed);
        // served_gen must be in place before armed is set, because a pass that sees armed compares
        // it at once.
        q.served_gen = q.gen.load(std::memory_order_acquire);
        q.armed.store(true, std::memory_order_seq_cst);
    }
    c->live = true;
    return true;
}

void read_image(vctrl *c, kest_virtio_regs &img)
{
    const mapping &m = c->map();
    vio::state_words &s = vio::state(m);
    fn_header *h = c->hdr();
    img.device_feature = load(s.device_feature);
    img.driver_feature = load(s.driver_feature);
    img.msix_config = load(vio::common16(m, vio::c_msix));
    img.num_queues = load(vio::common16(m, vio::c_numq));
    // Taken from the controller, not from a register: the size registers are per queue and the
    // driver can change them.
    img.queue_size = c->queue_size;
    img.device_status = load(vio::status_byte(m));
    img.config_generation = load(vio::cfggen_byte(m));
    img.pci_hotplug_state = static_cast<uint8_t>(load(h->hotplug_state));
    img.enabled = load(h->enabled) ? 1 : 0;
    img.num_vfs = h->is_vf ? 0 : static_cast<uint16_t>(load(h->num_vfs));
    // Copied in 4-byte loads, so the image as a whole is no atomic snapshot; a driver write can
    // fall between two words.
    for (uint32_t off = 0; off < sizeof(img.dev_cfg.raw); off += 4) {
        uint32_t v = load(*reinterpret_cast<uint32_t *>(vio::devcfg(m) + off));
        memcpy(img.dev_cfg.raw + off, &v, 4);
    }
}

} // namespace

// Fills in the registers of a function from its initial values, working on the mapping alone and
// needing no controller. A kind other than block or file system is left untouched.
void present_initial(sim_fn *fn, const kest_init_regs &regs)
{
    const mapping &m = fn->map;
    fn_kind k = static_cast<fn_kind>(fn->hdr()->kind);
    uint16_t nq, qs;
    uint64_t features;
    uint8_t cfg[64] = {};
    if (k == fn_kind::vblk) {
        const auto &b = regs.virtio_blk;
        // A block device has at least one queue, so a count of 0 becomes 1.
        nq = b.num_queues ? b.num_queues : 1;
        qs = b.queue_size;
        features = b.features;
        kest_virtio_blk_config c{};
        c.capacity = b.capacity;
        c.size_max = b.size_max;
        c.seg_max = b.seg_max;
        c.blk_size = b.blk_size;
        c.num_queues = nq;
        memcpy(cfg, &c, sizeof(c));
    } else if (k == fn_kind::vfs) {
        const auto &f = regs.virtio_fs;
        // virtio-fs has a high-priority queue besides its request queues: 3 request queues make 4
        // in all.
        nq = static_cast<uint16_t>(1 + f.num_request_queues);
        qs = f.queue_size;
        features = f.features;
        kest_virtio_fs_config c{};
        memcpy(c.tag, f.tag, sizeof(c.tag));
        c.num_request_queues = f.num_request_queues;
        memcpy(cfg, &c, sizeof(c));
    } else {
        return;
    }
    if (nq > vio::max_queues)
        nq = vio::max_queues;
    store(vio::state(m).device_feature, features);
    store(vio::common16(m, vio::c_numq), nq);
    // Runs over the largest possible queue count, not just nq: the queues beyond it get size 0,
    // which marks them as absent.
    for (uint32_t q = 0; q < vio::max_queues; q++) {
        store(vio::queue(m, q).max_size, static_cast<uint16_t>(q < nq ? qs : 0));
        store(vio::queue(m, q).size, static_cast<uint16_t>(q < nq ? qs : 0));
        store(vio::queue(m, q).msix, vio::no_vector);
    }
    store(vio::common16(m, vio::c_msix), vio::no_vector);
    // cfg starts zeroed and is written in full, so bytes behind the kind's own structure read as
    // zero.
    for (uint32_t off = 0; off < sizeof(cfg); off += 4) {
        uint32_t v;
        memcpy(&v, cfg + off, 4);
        store(*reinterpret_cast<uint32_t *>(vio::devcfg(m) + off), v);
    }
}

vctrl *of(kest_virtio_ctrl *pub, const char *call)
{
    // Null is answered quietly with null. A controller that has been closed has had its magic
    // overwritten, which is what check_live gets to judge.
    if (!pub)
        return nullptr;
    vctrl *c = reinterpret_cast<vctrl::pub_node *>(pub)->impl;
    return check_live(c, c->magic, call) ? c : nullptr;
}

bool driver_stopped(const vctrl *c)
{
    uint8_t st = load(vio::status_byte(c->map()));
    // A function that is no longer usable counts as stopped even if its status byte still says
    // driver-OK.
    return !(st & KEST_VIRTIO_STATUS_DRIVER_OK) || !c->usable();
}

void config_changed(vctrl *c)
{
    const mapping &m = c->map();
    // Bit 1 of the interrupt status stands for a configuration change. It is merged atomically and
    // set before the notification, so the driver finds it when it looks.
    std::atomic_ref<uint32_t>(vio::isr_word(m)).fetch_or(2, std::memory_order_acq_rel);
    if (c->port)
        c->port->notify_config();
    else
        raise_vector(c, load(vio::common16(m, vio::c_msix)));
}

void complete(vreq &r, uint32_t status)
{
    req_state expect = req_state::in_backend;
    // The exchange lets one completion win, whichever threads race. A second one is reported and
    // leaves the request as it is, so it cannot enter the list twice.
    if (!r.state.compare_exchange_strong(expect, req_state::done, std::memory_order_acq_rel)) {
        report_misuse(misuse_kind::comp_count, "virtio request %p (queue %u, descriptor %u) completed twice",
                      static_cast<void *>(&r), r.q->index, r.head);
        return;
    }
    r.result = status;
    vq &q = *r.q;
    // A reset is not acknowledged while this count is above zero, so a zero-copy request has to
    // give it up even if its queue has been disarmed meanwhile.
    if (r.zero_copy) {
        r.zero_copy = false;
        q.c->zc_outstanding.fetch_sub(1, std::memory_order_acq_rel);
    }
    q.stats.in_backend.fetch_sub(1, std::memory_order_relaxed);
    q.stats.to_host.fetch_add(1, std::memory_order_relaxed);
    vreq *old = q.done_list.load(std::memory_order_relaxed);
    do {
        // A failed exchange refreshes old, so next is set again for each try. The release order
        // makes the result visible to the drain that takes the list; after the push the slot
        // belongs to the serving pass and must not be touched here.
        r.next = old;
    } while (!q.done_list.compare_exchange_weak(old, &r, std::memory_order_release, std::memory_order_relaxed));
}

// Hands a pool buffer to a waiting request from any thread. The state stays wait_buf, which is how
// drain tells this push from a completion.
void buffer_arrived(vreq &r, void *buf, ibv_mr *mr)
{
    if (r.state.load(std::memory_order_acquire) != req_state::wait_buf) {
        report_misuse(misuse_kind::comp_count, "virtio request %p: pool buffer delivered twice", static_cast<void *>(&r));
        return;
    }
    r.buf = static_cast<uint8_t *>(buf);
    r.buf_mr = mr;
    r.pool_buf = true;
    vq &q = *r.q;
    vreq *old = q.done_list.load(std::memory_order_relaxed);
    do {
        r.next = old;
    } while (!q.done_list.compare_exchange_weak(old, &r, std::memory_order_release, std::memory_order_relaxed));
}

namespace {

// One DMA between host segments (skipping skip bytes) and a local buffer, with the checks every DMA gets.
bool copy_host(vctrl *c, const seg *s, uint32_t n, uint64_t skip, uint8_t *local, uint64_t len, bool to_host)
{
    // Checked before any byte is moved, so a refused transfer leaves both sides unchanged and is
    // counted as a network error.
    if (!c->usable() || dma_fault_hit()) {
        c->err[e_network].fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    for (uint32_t i = 0; i < n && len; i++) {
        // Passes over whole segments until the start lies inside one. With segments of 100 and 200
        // bytes, skip 150 and len 60, the first is passed and 60 bytes are copied from offset 50
        // of the second.
        if (skip >= s[i].len) {
            skip -= s[i].len;
            continue;
        }
        uint64_t k = s[i].len - skip < len ? s[i].len - skip : len;
        if (to_host)
            memcpy(s[i].ptr + skip, local, k);
        else
            memcpy(local, s[i].ptr + skip, k);
        local += k;
        len -= k;
        skip = 0;
    }
    // False when the segments end before len is used up. What was copied by then stays copied.
    return len == 0;
}

} // namespace

bool copy_from_host(vctrl *c, const seg *s, uint32_t n, uint64_t skip, uint8_t *dst, uint64_t len)
{
    return copy_host(c, s, n, skip, dst, len, false);
}

bool copy_to_host(vctrl *c, const seg *s, uint32_t n, uint64_t skip, const uint8_t *src, uint64_t len)
{
    // The cast is sound because this direction only reads from the local buffer.
    return copy_host(c, s, n, skip, const_cast<uint8_t *>(src), len, true);
}

// Builds a controller on one physical or virtual function and returns null on failure. The checks
// that need no undoing come first; once the function is claimed, a later failure has to go through
// close.
vctrl *open(kest_context *cpub, const kest_virtio_ctrl_attr *attr, fn_kind kind, std::unique_ptr<kind_ops> ops,
            void *ops_ctx, uint16_t num_queues, uint16_t queue_size, uint64_t features)
{
    if (!cpub || !attr)
        return nullptr;
    sim_ctx *sc = node<kest_context, sim_ctx>::of(cpub)->impl;
    if (!check_live(sc, sc->magic, "kest_virtio_*_ctrl_open") || fault_hit(knob::virtio_open))
        return nullptr;
    // The type in the attributes must fit the library that calls, and it also decides whether
    // vf_index is looked at.
    bool is_vf;
    if (kind == fn_kind::vblk && attr->type == kest_pci_type::virtio_blk_pf)
        is_vf = false;
    else if (kind == fn_kind::vblk && attr->type == kest_pci_type::virtio_blk_vf)
        is_vf = true;
    else if (kind == fn_kind::vfs && attr->type == kest_pci_type::virtio_fs_pf)
        is_vf = false;
    else if (kind == fn_kind::vfs && attr->type == kest_pci_type::virtio_fs_vf)
        is_vf = true;
    else
        return nullptr;
    // The protection domain must belong to the same verbs context as the controller.
    if (!verbs_is_pd(attr->pd) || attr->pd->context != cpub->ibv_ctx)
        return nullptr;
    if (num_queues == 0 || num_queues > vio::max_queues || queue_size == 0)
        return nullptr;
    auto c = std::make_unique<vctrl>();
    c->n.impl = c.get();
    c->ctx = sc;
    c->kind = kind;
    c->attr = *attr;
    if (c->attr.num_threads == 0)
        c->attr.num_threads = 1;
    c->ops = std::move(ops);
    c->ops->c = c.get();
    c->ops_ctx = ops_ctx;
    {
        std::lock_guard<std::mutex> lk(sc->mu);
        auto &pfs = sc->pfs[kind_slot(kind)];
        if (attr->pf_index >= pfs.size())
            return nullptr;
        sim_fn *pf = pfs[attr->pf_index];
        sim_fn *fn = nullptr;
        if (!is_vf)
            fn = pf;
        else if (attr->vf_index >= 0 && static_cast<uint32_t>(attr->vf_index) < pf->rec->pub.num_vfs)
            fn = pf->vfs[attr->vf_index];
        // The claim comes last in this test, so if an earlier condition fails there is no claim to
        // give back. The lock held here keeps two opens from both finding the function without a
        // device.
        if (!fn || fn->dev || !load(fn->hdr()->plugged) || fn_claim(fn) != 0)
            return nullptr;
        auto *d = new sim_dev;
        d->n.impl = d;
        d->ctx = sc;
        d->fn = fn;
        d->n.pub.pci = &fn->rec->pub;
        fn->dev = d;
        c->fn = fn;
        c->dev = d;
    }
    sc->open_devices.fetch_add(1);
    const mapping &m = c->map();
    c->queue_size = queue_size;
    c->features = features;
    uint32_t segs = c->ops->segs_per_req();
    // A valid chain has no more descriptors than the queue, so more segments per request would be
    // wasted.
    if (segs > queue_size)
        segs = queue_size;
    for (uint16_t i = 0; i < num_queues; i++) {
        auto q = std::make_unique<vq>();
        q->c = c.get();
        q->index = i;
        q->max_segs = segs;
        // One array serves all slots of a queue, and slot s owns segs entries from s * segs on:
        // with 4 per request, slot 3 has 12 to 15. No allocation is needed when requests are
        // fetched.
        q->seg_store.reset(new seg[static_cast<size_t>(segs) * queue_size]);
        q->iov_store.reset(new iovec[static_cast<size_t>(segs) * queue_size]);
        q->slots.reserve(queue_size);
        q->free_slots.reserve(queue_size);
        q->order.assign(queue_size, nullptr);
        q->stats.reset();
        for (uint32_t s = 0; s < queue_size; s++) {
            auto r = std::make_unique<vreq>();
            r->q = q.get();
            r->slot = s;
            r->segs = &q->seg_store[static_cast<size_t>(s) * segs];
            r->iov = &q->iov_store[static_cast<size_t>(s) * segs];
            c->ops->init_slot(*q, *r);
            q->slots.push_back(std::move(r));
        }
        // Pushed from the highest down so that slot 0 lies on top of the stack and is taken first.
        for (uint32_t s = queue_size; s-- > 0;)
            q->free_slots.push_back(s);
        c->queues.push_back(std::move(q));
    }
    c->restore_pos.assign(num_queues, {});
    // Device side of the registers. A front-end reaches the function only through its port, which the
    // controller starts: whatever status the file kept belongs to no driver.
    vio::state_words &st = vio::state(m);
    if (!c->fn->id.vhost_socket.empty())
        store(vio::status_byte(m), uint8_t{0});
    uint8_t status = load(vio::status_byte(m));
    bool driver_live = status & KEST_VIRTIO_STATUS_DRIVER_OK;
    store(st.device_feature, features);
    store(vio::common16(m, vio::c_numq), num_queues);
    for (uint32_t q = 0; q < vio::max_queues; q++) {
        vio::queue_words &w = vio::queue(m, q);
        store(w.max_size, static_cast<uint16_t>(q < num_queues ? queue_size : 0));
        // A driver that is already running has chosen its ring sizes, and overwriting them would
        // make its rings unreadable for a take-over.
        if (!driver_live && q < num_queues)
            store(w.size, queue_size);
    }
    c->ops->write_devcfg(attr->regs, true);
    // Resets from before this open are taken as seen and acknowledged at once, as this controller
    // holds no requests from that time.
    c->seen_reset = load(st.reset_count);
    store(st.reset_ack, c->seen_reset);
    c->seen_epoch = load(c->hdr()->reset_epoch);
    c->seen_vfs = c->hdr()->is_vf ? 0 : load(c->hdr()->num_vfs);
    c->suspended.store(attr->suspend != 0);
    // Only noted here. The first register polls decide, from the recover attribute, whether the
    // running driver is taken over or told to reset.
    c->recover_pending = driver_live;
    store(st.dev_open, 1u);
    c->n.pub.dev = &c->dev->n.pub;
    c->n.pub.num_queues = num_queues;
    c->n.pub.bar_curr = &c->img[0];
    c->n.pub.bar_prev = &c->img[1];
    if (!c->fn->id.vhost_socket.empty()) {
        c->port = open_port(c.get());
        if (!c->port) {
            // The function is claimed and the device registered by now, so close does the undoing
            // rather than the destructor alone.
            close(c.release());
            return nullptr;
        }
    }
    return c.release();
}

// Takes the controller apart: stop the queues, tell the host side, drop the port, give the
// function back, then retire the memory. The public pointer is invalid afterwards.
void close(vctrl *c)
{
    c->closing.store(true);
    if (c->port)
        c->port->closing();
    int64_t out = c->outstanding.load();
    bool leak = false;
    if (out > 0) {
        report_misuse(misuse_kind::destroy_busy, "virtio controller %p (%s) closed with %lld requests outstanding",
                      static_cast<void *>(&c->n.pub), c->hdr()->bdf, static_cast<long long>(out));
        leak = true; // a late completion must still find its slot
    }
    for (auto &q : c->queues) {
        disarm(*q);
        // Requests still waiting for a pool buffer are withdrawn.
        for (auto &r : q->slots)
            if (r->state.load() == req_state::wait_buf)
                c->ops->drop(*q, *r);
    }
    const mapping &m = c->map();
    // The device is marked closed and a reset still waiting is acknowledged, since after this no
    // poll of this controller would answer it.
    store(vio::state(m).dev_open, 0u);
    store(vio::state(m).reset_ack, load(vio::state(m).reset_count));
    c->port.reset(); // the front-end's connection ends; its memory is unmapped
    sim_ctx *sc = c->ctx;
    {
        std::lock_guard<std::mutex> lk(sc->mu);
        // Cleared under the context lock that open holds for its test, and before the claim is
        // released, so a later open can take the function.
        c->fn->dev = nullptr;
    }
    fn_release(c->fn);
    sc->open_devices.fetch_sub(1);
    c->dev->magic = magic_dead;
    quarantine(c->dev, [](void *p) { delete static_cast<sim_dev *>(p); });
    c->magic = magic_dead;
    // With requests outstanding the memory is not handed to quarantine, which would let it be
    // deleted under a late completion.
    if (!leak) {
        quarantine(c, [](void *p) { delete static_cast<vctrl *>(p); });
        return;
    }
    // Kept for the life of the process: the backend may still complete into its slots.
    static std::mutex mu;
    // The vector is allocated and not deleted, so no destructor runs on it at process exit while
    // backend threads may still be working.
    static auto *kept = new std::vector<vctrl *>;
    std::lock_guard<std::mutex> lk(mu);
    kept->push_back(c);
}

// Register poll: compares the shared registers with what was seen last, acts on differences and
// returns the number of events. It has to be called repeatedly, as a reset may need several calls
// before it can be acknowledged.
int progress(vctrl *c)
{
    scoped_owner own(c->poll_owner, "virtio controller", &c->n.pub, "kest_virtio_*_ctrl_progress");
    if (!own.ok())
        return -16;
    // The last image becomes the previous one before callbacks run, so they can compare both.
    c->img[1] = c->img[0];
    read_image(c, c->img[0]);
    const mapping &m = c->map();
    fn_header *h = c->hdr();
    vio::state_words &s = vio::state(m);
    int events = 0;
    // Function-level reset.
    uint32_t epoch = load(h->reset_epoch);
    if (epoch != c->seen_epoch) {
        c->seen_epoch = epoch;
        disarm_all(c);
        c->recover_pending = false;
        c->restore_pending = false;
        c->reset_pending = true;
        // The current reset count is taken over as well, so the block below does not handle a
        // device reset from before this moment a second time.
        c->seen_reset = load(s.reset_count);
        c->ops->post_flr();
        if (c->attr.bar_cbs.post_flr)
            c->attr.bar_cbs.post_flr(c->attr.cb_ctx);
        events++;
    }
    // Device reset by the host driver.
    uint32_t rc = load(s.reset_count);
    if (rc != c->seen_reset) {
        c->seen_reset = rc;
        disarm_all(c);
        c->recover_pending = false;
        c->restore_pending = false;
        c->reset_pending = true;
        events++;
    }
    // The reset is done once nothing can touch the old rings or buffers: no serving pass from before it, no
    // zero-copy transfer still in the backend.
    if (c->reset_pending && queues_idle(c) && c->zc_outstanding.load(std::memory_order_acquire) == 0) {
        store(s.reset_ack, c->seen_reset);
        c->reset_pending = false;
    }
    // VF count.
    if (!h->is_vf) {
        uint32_t nv = load(h->num_vfs);
        if (nv > h->total_vfs)
            nv = h->total_vfs; // host-written
        if (nv != c->seen_vfs) {
            c->seen_vfs = nv;
            if (c->attr.bar_cbs.num_vfs_changed)
                c->attr.bar_cbs.num_vfs_changed(c->attr.cb_ctx, static_cast<uint16_t>(nv));
            events++;
        }
    }
    // Host driver state.
    uint8_t st = load(vio::status_byte(m));
    bool ok_bit = st & KEST_VIRTIO_STATUS_DRIVER_OK;
    bool broken = st & (KEST_VIRTIO_STATUS_DEVICE_NEEDS_RESET | KEST_VIRTIO_STATUS_FAILED);
    // The driver withdrew driver-OK, one side declared failure, or the function became unusable.
    // The queues are only disarmed; requests in flight return later and are dropped as stale.
    if (c->live && (!ok_bit || broken || !c->usable())) {
        disarm_all(c);
        events++;
    } else if (!c->live && ok_bit && !broken && c->usable() && !c->reset_pending && queues_idle(c)) {
        // A restore goes first because its saved positions are more exact than anything the rings
        // can tell. The flag is cleared even if arming fails, in which case the device has asked
        // for a reset.
        if (c->restore_pending) {
            arm(c, ring_start::restored);
            c->restore_pending = false;
        } else if (c->recover_pending) {
            // Without recover, a running driver is told to reset, but not while the controller is
            // suspended: the flag then stays set and the decision waits for a poll after resume.
            if (c->attr.recover) {
                arm(c, ring_start::taken_over);
                c->recover_pending = false;
            } else if (!c->suspended.load()) {
                // Rings of a driver this controller never saw: nothing to continue from.
                c->recover_pending = false;
                device_error(c, "host driver was live before the controller opened", 0);
            }
        } else {
            // A vhost-user front-end's rings go on from where its used ring stands (reconnect).
            arm(c, c->port ? ring_start::taken_over : ring_start::fresh);
        }
        events++;
    }
    return events;
}

int entry_progress(kest_virtio_ctrl *pub, const char *call)
{
    vctrl *c = of(pub, call);
    if (!c)
        return -22;
    if (c->kind == fn_kind::vfs && !load(c->hdr()->plugged))
        return -19; // virtio-fs reports a function that is gone
    return progress(c);
}

int entry_io_progress(kest_virtio_ctrl *pub, int thread, const char *call)
{
    vctrl *c = of(pub, call);
    return c ? io_progress(c, thread) : -22;
}

int entry_bar_setup(kest_virtio_ctrl *pub, const kest_init_regs *regs, uint32_t mask, const char *call)
{
    vctrl *c = of(pub, call);
    // Only the device configuration can be set up, and the mask has to match exactly; a
    // combination with other bits is refused.
    if (!c || !regs || mask != KEST_VIRTIO_BAR_DEV_CFG)
        return -22;
    return c->ops->bar_setup(*regs);
}

int entry_close(kest_virtio_ctrl *pub, const char *call)
{
    vctrl *c = of(pub, call);
    if (!c)
        return -22;
    close(c);
    return 0;
}

// Serves the queues of one thread, or of all with -1. Queue q belongs to thread q % num_threads:
// with 2 threads, thread 1 serves queues 1, 3, 5 and so on.
int io_progress(vctrl *c, int thread)
{
    uint32_t nt = c->attr.num_threads;
    if (thread < -1 || thread >= static_cast<int>(nt)) {
        report_misuse(misuse_kind::bad_value, "virtio controller %p: io_progress_thread(%d) with %u threads",
                      static_cast<void *>(&c->n.pub), thread, nt);
        return -22;
    }
    // The return value is how far received plus completed moved across all queues of the
    // controller. A request fetched and finished in one call counts as 2, and work that other
    // threads do meanwhile is included.
    uint64_t before = 0, after = 0;
    for (auto &q : c->queues)
        before += q->stats.received.load(std::memory_order_relaxed) + q->stats.completed.load(std::memory_order_relaxed);
    for (auto &q : c->queues)
        if (thread < 0 || q->index % nt == static_cast<uint32_t>(thread))
            serve(*q, thread);
    for (auto &q : c->queues)
        after += q->stats.received.load(std::memory_order_relaxed) + q->stats.completed.load(std::memory_order_relaxed);
    return static_cast<int>(after - before);
}

} // namespace kestsim::virtio

using namespace kestsim;
using namespace kestsim::virtio;

extern "C" int kest_virtio_ctrl_suspend(kest_virtio_ctrl *pub)
{
    vctrl *c = of(pub, "kest_virtio_ctrl_suspend");
    if (!c)
        return -22;
    // The number goes up before the flag is set, so a pass that sees the flag also reads the new
    // number and can be told from one that saw an earlier suspension. The call does not wait;
    // callers poll is_suspended.
    c->suspend_seq.fetch_add(1, std::memory_order_seq_cst);
    c->suspended.store(true, std::memory_order_seq_cst);
    return 0;
}

extern "C" int kest_virtio_ctrl_resume(kest_virtio_ctrl *pub)
{
    vctrl *c = of(pub, "kest_virtio_ctrl_resume");
    if (!c)
        return -22;
    // The queues stayed armed with their positions, so clearing the flag is enough for the next
    // pass to fetch again.
    c->suspended.store(false, std::memory_order_release);
    return 0;
}

extern "C" bool kest_virtio_ctrl_is_suspended(kest_virtio_ctrl *pub)
{
    vctrl *c = of(pub, "kest_virtio_ctrl_is_suspended");
    if (!c || !c->suspended.load(std::memory_order_seq_cst) || c->outstanding.load(std::memory_order_seq_cst) != 0)
        return false;
    // A serving thread that has not yet seen the suspension may be taking a request right now.
    uint32_t seq = c->suspend_seq.load(std::memory_order_seq_cst);
    // A busy pass that has not recorded this suspension may have read the flag before it was set
    // and still be fetching, so the answer is no until it ends or catches up.
    for (auto &q : c->queues)
        if (q->busy.load(std::memory_order_seq_cst) && q->suspend_seen.load(std::memory_order_seq_cst) != seq)
            return false;
    // Read a second time, because a pass may have taken a request after the first read and ended
    // before its busy flag was looked at.
    return c->outstanding.load(std::memory_order_seq_cst) == 0;
}

extern "C" bool kest_virtio_ctrl_is_stopped(kest_virtio_ctrl *pub)
{
    vctrl *c = of(pub, "kest_virtio_ctrl_is_stopped");
    // An invalid controller counts as stopped, whereas is_suspended answers false for one.
    return !c || driver_stopped(c);
}

extern "C" int kest_virtio_ctrl_state_size(kest_virtio_ctrl *pub, uint32_t *fixed, uint32_t *per_queue,
                                           uint32_t *nq)
{
    vctrl *c = of(pub, "kest_virtio_ctrl_state_size");
    if (!c)
        return -22;
    if (fixed)
        *fixed = sizeof(blob_hdr);
    if (per_queue)
        *per_queue = sizeof(blob_queue);
    if (nq)
        *nq = static_cast<uint32_t>(c->queues.size());
    // The return value is the exact size that save and restore demand: with 2 queues, 40 + 2 * 40
    // = 120 bytes. The three output pointers may each be null.
    return static_cast<int>(sizeof(blob_hdr) + sizeof(blob_queue) * c->queues.size());
}

extern "C" int kest_virtio_ctrl_state_save(kest_virtio_ctrl *pub, void *buf, size_t size)
{
    vctrl *c = of(pub, "kest_virtio_ctrl_state_save");
    if (!c || !buf)
        return -22;
    size_t want = sizeof(blob_hdr) + sizeof(blob_queue) * c->queues.size();
    if (size != want)
        return -22;
    if (fault_hit(knob::state_save))
        return -5;
    // The rings must hold still: nothing outstanding and no new fetches.
    if (c->outstanding.load() != 0 || !(c->suspended.load() || driver_stopped(c)))
        return -16;
    const mapping &m = c->map();
    auto *h = static_cast<blob_hdr *>(buf);
    // Zeroing first gives the reserved fields a defined value instead of whatever the caller's
    // buffer held.
    memset(buf, 0, size);
    h->magic = blob_magic;
    h->version = blob_version;
    h->size = static_cast<uint32_t>(size);
    h->num_queues = static_cast<uint32_t>(c->queues.size());
    h->driver_feature = load(vio::state(m).driver_feature);
    h->device_feature = c->features;
    h->status = load(vio::status_byte(m));
    // A restore the register poll has not armed yet still holds the rings' positions.
    bool pending = c->restore_pending;
    h->live = c->live || pending;
    auto *bq = reinterpret_cast<blob_queue *>(h + 1);
    for (size_t i = 0; i < c->queues.size(); i++) {
        vq &q = *c->queues[i];
        vio::queue_words &w = vio::queue(m, q.index);
        bq[i].size = load(w.size);
        bq[i].msix = load(w.msix);
        bq[i].enable = load(w.enable);
        bq[i].desc = load(w.desc);
        bq[i].driver = load(w.driver);
        bq[i].device = load(w.device);
        if (pending) {
            // The queue objects still hold positions from before the restore, so the enabled
            // queues are described from restore_pos. Saving again before the next register poll
            // thus gives the restored positions back.
            bq[i].armed = bq[i].enable ? 1 : 0;
            bq[i].last_avail = bq[i].enable ? c->restore_pos[i].last_avail : 0;
            bq[i].used_idx = bq[i].enable ? c->restore_pos[i].used_idx : 0;
            continue;
        }
        bool armed = q.armed.load();
        bq[i].armed = armed;
        // A queue that is not armed has no position worth keeping, so zeros are saved in place of
        // leftovers from an earlier generation.
        bq[i].last_avail = armed ? q.last_avail : 0;
        bq[i].used_idx = armed ? q.used_idx : 0;
    }
    return 0;
}

extern "C" int kest_virtio_ctrl_state_restore(kest_virtio_ctrl *pub, const void *buf, size_t size)
{
    vctrl *c = of(pub, "kest_virtio_ctrl_state_restore");
    if (!c || !buf)
        return -22;
    size_t want = sizeof(blob_hdr) + sizeof(blob_queue) * c->queues.size();
    auto *h = static_cast<const blob_hdr *>(buf);
    // The size is compared first, so the header is not read from a shorter buffer. Queue count and
    // offered features must equal those of this controller; a blob from a differently configured
    // one is refused before anything changes.
    if (size != want || h->magic != blob_magic || h->version != blob_version || h->size != size ||
        h->num_queues != c->queues.size() || h->device_feature != c->features)
        return -22;
    if (c->outstanding.load() != 0)
        return -16;
    const mapping &m = c->map();
    auto *bq = reinterpret_cast<const blob_queue *>(h + 1);
    // Serving passes may still be inside the queues: they are disarmed here, and the register poll arms them
    // from the saved positions once no pass from before is left, as after a host reset.
    for (auto &q : c->queues)
        disarm(*q);
    c->live = false;
    // The other ways of starting are cancelled, or the next poll might take the driver over from
    // its used index instead of the saved positions.
    c->recover_pending = false;
    c->restore_pending = false;
    store(vio::state(m).driver_feature, h->driver_feature);
    for (size_t i = 0; i < c->queues.size(); i++) {
        vio::queue_words &w = vio::queue(m, static_cast<uint32_t>(i));
        store(w.size, bq[i].size);
        store(w.msix, bq[i].msix);
        store(w.enable, bq[i].enable);
        store(w.desc, bq[i].desc);
        store(w.driver, bq[i].driver);
        store(w.device, bq[i].device);
    }
    store(vio::status_byte(m), h->status);
    // Without this, a reset counted earlier would look new to the next poll, which would then
    // throw the restored positions away.
    c->seen_reset = load(vio::state(m).reset_count);
    if (!h->live)
        return 0;
    ring_set rs[vio::max_queues];
    // Checked now so that unusable rings fail this call and not a later poll. The result is
    // discarded: arm reads the registers again when it runs.
    if (!read_rings(c, false, rs))
        return -22;
    for (size_t i = 0; i < c->queues.size(); i++)
        c->restore_pos[i] = {bq[i].last_avail, bq[i].used_idx};
    c->restore_pending = true;
    return 0;
}

extern "C" int kest_virtio_ctrl_lm_enable(kest_virtio_ctrl *pub, const char *channel)
{
    vctrl *c = of(pub, "kest_virtio_ctrl_lm_enable");
    // The name must have 1 to 63 characters. It is copied or assigned into the controller's own
    // field, and no queue is touched.
    if (!c || !channel || !*channel || strlen(channel) > 63)
        return -22;
    c->lm_channel = channel;
    c->lm_on = true;
    return 0;
}

extern "C" int kest_virtio_ctrl_lm_disable(kest_virtio_ctrl *pub)
{
    vctrl *c = of(pub, "kest_virtio_ctrl_lm_disable");
    if (!c)
        return -22;
    // Disabling what was not enabled is an error, so a second disable in a row returns -22.
    if (!c->lm_on)
        return -22;
    c->lm_on = false;
    c->lm_channel.clear();
    return 0;
}

extern "C" const kest_virtio_q_io_stats *kest_virtio_ctrl_q_io_stats(kest_virtio_ctrl *pub, uint32_t qi)
{
    vctrl *c = of(pub, "kest_virtio_ctrl_q_io_stats");
    if (!c || qi >= c->queues.size())
        return nullptr;
    vq &q = *c->queues[qi];
    // Treats the snapshot as 12 consecutive 64-bit counters from read_ios on, so the order of its
    // fields must stay the same as the order of the statistics array.
    uint64_t *v = &q.snap.read_ios;
    for (int i = 0; i < 12; i++)
        v[i] = q.stats.v[i].load(std::memory_order_relaxed);
    q.snap.outstanding_in_ios = q.stats.in.load(std::memory_order_relaxed);
    q.snap.outstanding_in_bdev_ios = q.stats.in_backend.load(std::memory_order_relaxed);
    q.snap.outstanding_to_host_ios = q.stats.to_host.load(std::memory_order_relaxed);
    q.snap.fatal_ios = q.stats.fatal.load(std::memory_order_relaxed);
    // The result points into the queue itself: the next call for the same queue overwrites it, and
    // it must not be used after the controller is closed.
    return &q.snap;
}

extern "C" int kest_virtio_ctrl_hotunplug(kest_virtio_ctrl *pub)
{
    vctrl *c = of(pub, "kest_virtio_ctrl_hotunplug");
    // Works on a physical function that is still plugged. Only the state word is written; nothing
    // is disarmed or closed here.
    if (!c || c->hdr()->is_vf || !load(c->hdr()->plugged))
        return -22;
    store(c->hdr()->hotplug_state, 2u);
    return 0;
}

// The debug record of both kinds.
int kestsim_virtio_debugstat(kest_virtio_ctrl *pub, kest_virtio_debugstat *rec)
{
    vctrl *c = of(pub, "kest_virtio_*_ctrl_get_debugstat");
    if (!c || !rec)
        return -22;
    rec->network_error = c->err[e_network].load();
    rec->bad_descriptor_error = c->err[e_bad_desc].load();
    rec->invalid_buffer = c->err[e_invalid_buf].load();
    rec->desc_list_exceed_limit = c->err[e_exceed].load();
    rec->internal_error = c->err[e_internal].load();
    rec->num_queues = c->queues.size();
    // Without a queue array the caller gets just the totals and the queue count. Otherwise the
    // array needs room for that many entries.
    if (!rec->queues)
        return 0;
    const mapping &m = c->map();
    for (size_t i = 0; i < c->queues.size(); i++) {
        vq &q = *c->queues[i];
        kest_virtio_debugstat_queue &e = rec->queues[i];
        e = {};
        e.qid = q.index;
        vio::queue_words &w = vio::queue(m, q.index);
        uint16_t size = load(w.size);
        // The rings are located from the registers and not through the queue's own pointers, so an
        // unarmed queue can be shown too. If an address does not resolve, the index stays 0.
        if (uint8_t *ap = host_ptr(c, load(w.driver), vio::avail_bytes(size)))
            e.hw_available_index = load(reinterpret_cast<uint16_t *>(ap)[1]);
        if (uint8_t *up = host_ptr(c, load(w.device), vio::used_bytes(size)))
            e.hw_used_index = load(reinterpret_cast<uint16_t *>(up)[1]);
        uint64_t rx = q.stats.received.load(), done = q.stats.completed.load();
        e.sw_available_index = q.sw_avail.load(std::memory_order_relaxed);
        e.sw_used_index = q.sw_used.load(std::memory_order_relaxed);
        e.hw_received_descs = rx;
        e.hw_completed_descs = done;
    }
    return 0;
}
