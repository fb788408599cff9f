/*
 * Drives a simulated NVMe controller from the host side through register accesses, doorbells and
 * rings placed in the function's host-memory window. enable must succeed before any command; it
 * builds the admin queue as queues_[0], and create_io_queues appends the IO pairs so that index
 * equals qid. A command flows from map_data, which sets its data pointer, through submit, which
 * copies it into the ring, to poll, which matches completions to slots by command id and runs the
 * callback. The synchronous helpers wrap that path in exec_with. A time-out or fatal status is
 * kept in lost_, which makes later synchronous commands fail at once until enable clears it.
 */
#include "platform/kest/host/nvme_host.h"

#include <sched.h>
#include <time.h>

#include <cstring>

#include <nvme/types.h>
extern "C" {
#include <nvme/util.h>
}

namespace kesthost {

namespace {

// Must match the CC.MPS value of 0 that enable programs, since map_data splits PRPs at this size.
constexpr uint32_t page_size = 4096;

// Monotonic, so a change of the wall clock cannot stretch or cut short a deadline computed from
// it.
uint64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

// memcpy because p is a plain byte pointer into a descriptor or list page; the value goes out in
// the machine's own byte order.
void put64(uint8_t *p, uint64_t v)
{
    memcpy(p, &v, 8);
}

// SGL descriptor: address, length, type in the top byte (type << 4 | subtype).
void sgl_desc(uint8_t *p, uint64_t addr, uint32_t len, uint8_t type)
{
    // Clears the reserved bytes 12 to 14, which no later store touches.
    memset(p, 0, 16);
    put64(p, addr);
    memcpy(p + 8, &len, 4);
    p[15] = static_cast<uint8_t>(type << 4);
}

// A pointer of type last segment tells the controller that the segment it leads to holds data
// blocks and no further pointer; a plain segment ends in another pointer.
constexpr uint8_t sgl_data_block = 0x0, sgl_segment = 0x2, sgl_last_segment = 0x3;

} // namespace

std::string status_text(uint16_t sf)
{
    char buf[160];
    // The text is looked up from the low 11 bits, status code and code type, while the hex shows
    // the whole field. For 0x4002 the lookup uses 0x002, and the do-not-retry bit stays visible in
    // the number.
    snprintf(buf, sizeof(buf), "0x%04x (%s)", sf, nvme_status_to_string(sf & 0x7FF, false));
    return buf;
}

// Keeps a reference, so fn must outlive this object. CAP.TO counts units of 500 ms and 0 is taken
// as 1: a TO of 30 gives 15000 ms. enable computes this again and applies the wait limit.
nvme_host::nvme_host(function &fn) : fn_(fn)
{
    uint64_t cap = fn_.read64(NVME_REG_CAP);
    uint32_t to = NVME_CAP_TO(cap);
    timeout_ms_ = (to ? to : 1) * 500;
}

// Returns window memory but writes no register, so an enabled controller stays enabled; call
// disable first to stop it.
nvme_host::~nvme_host()
{
    for (auto &q : queues_)
        release(q);
}

// Buffers of commands still in flight are freed with their slots, and their callbacks are dropped
// without being run. Setting entries to 0 is what makes submit, poll and wait refuse the queue
// with -22 afterwards.
void nvme_host::release(queue &q)
{
    for (auto &s : q.slots)
        for (auto &b : s.extra)
            fn_.free(b);
    q.slots.clear();
    fn_.free(q.sq);
    fn_.free(q.cq);
    q.sq = q.cq = host_buf{};
    q.entries = 0;
}

// Polls CSTS about every 200 microseconds until the masked bits equal value. The match is tested
// before the fatal bit and the deadline, so a state reached at the last moment still counts as
// success. Only the pointer what is kept for waited_for, so pass a string literal.
int nvme_host::wait_csts(uint32_t mask, uint32_t value, uint32_t ms, const char *what)
{
    uint64_t end = now_ms() + ms;
    for (;;) {
        uint32_t csts = fn_.read32(NVME_REG_CSTS);
        if ((csts & mask) == value)
            return 0;
        if (NVME_CSTS_CFS(csts) && !(mask & (NVME_CSTS_CFS_MASK << NVME_CSTS_CFS_SHIFT))) {
            waited_for_ = what;
            return -5;
        }
        if (now_ms() >= end) {
            waited_for_ = what;
            return -110;
        }
        struct timespec ts = {0, 200000};
        nanosleep(&ts, nullptr);
    }
}

// Marks the controller lost as a side effect; a clear fatal bit leaves an earlier lost_ value as
// it is and returns 0.
int nvme_host::check_fatal()
{
    if (!NVME_CSTS_CFS(fn_.read32(NVME_REG_CSTS)))
        return 0;
    lost_ = err_ctrl_fatal;
    return lost_;
}

int nvme_host::disable()
{
    uint32_t cc = fn_.read32(NVME_REG_CC);
    fn_.write32(NVME_REG_CC, cc & ~uint32_t(NVME_CC_EN_MASK << NVME_CC_EN_SHIFT));
    // Has to accompany clearing EN: the next enable starts its rings at index 0, and the old
    // doorbell values must not be taken for new entries.
    fn_.controller_reset();
    for (auto &q : queues_)
        release(q);
    queues_.clear();
    // lost_ is left set here, so commands keep failing until enable clears it.
    if (lost_)
        return 0; // nothing left to wait for
    uint32_t rdy = NVME_CSTS_RDY_MASK << NVME_CSTS_RDY_SHIFT;
    uint64_t end = now_ms() + timeout_ms_;
    // Unlike wait_csts, this loop ignores the fatal bit: a controller being reset may still show
    // it until RDY drops.
    while (fn_.read32(NVME_REG_CSTS) & rdy) {
        if (now_ms() >= end) {
            waited_for_ = "CSTS.RDY 0 after CC.EN 0";
            return -110;
        }
        struct timespec ts = {0, 200000};
        nanosleep(&ts, nullptr);
    }
    return 0;
}

// Entry sizes of 64 and 16 bytes match IOSQES 6 and IOCQES 4 in enable. The window allocator
// returns zeroed memory and a new queue expects phase 1, so unused completion entries are not
// mistaken for new ones. On failure the queue stays in queues_ with entries 0.
int nvme_host::create_queue(queue &q, uint16_t qid, uint16_t entries, bool irq)
{
    q.qid = qid;
    q.entries = entries;
    q.irq = irq;
    q.slots.assign(entries, slot{});
    if (fn_.alloc(size_t(entries) * 64, page_size, q.sq) || fn_.alloc(size_t(entries) * 16, page_size, q.cq)) {
        release(q);
        return -12;
    }
    return 0;
}

int nvme_host::enable(uint16_t admin_entries)
{
    uint64_t cap = fn_.read64(NVME_REG_CAP);
    uint32_t to = NVME_CAP_TO(cap);
    timeout_ms_ = (to ? to : 1) * 500;
    // The limit can shorten the time-out from CAP.TO but not lengthen it.
    if (wait_limit_ms_ && wait_limit_ms_ < timeout_ms_)
        timeout_ms_ = wait_limit_ms_;
    waited_for_ = "";
    if (fn_.read32(NVME_REG_CC) & (NVME_CC_EN_MASK << NVME_CC_EN_SHIFT)) {
        int rc = disable();
        if (rc)
            return rc;
    } else if (int rc = wait_csts(NVME_CSTS_RDY_MASK << NVME_CSTS_RDY_SHIFT, 0, timeout_ms_,
                                  "CSTS.RDY 0 before CC.EN 1")) {
        return rc; // an earlier host cleared EN; the controller has not finished yet
    }
    // Read after the disable or wait above, when EN is already clear, so writing cc_found back on
    // failure does not start the controller.
    uint32_t cc_found = fn_.read32(NVME_REG_CC);
    uint32_t aqa_found = fn_.read32(NVME_REG_AQA);
    uint64_t asq_found = fn_.read64(NVME_REG_ASQ), acq_found = fn_.read64(NVME_REG_ACQ);
    lost_ = 0;
    for (auto &q : queues_)
        release(q);
    queues_.assign(1, queue{});
    // MQES is zero-based: 1023 means rings of up to 1024 entries. The lower bound of 2 exists
    // because one entry of a ring is kept empty, so a ring of 1 could hold no command.
    uint32_t mqes = NVME_CAP_MQES(cap) + 1;
    if (admin_entries > mqes)
        admin_entries = static_cast<uint16_t>(mqes);
    if (admin_entries < 2)
        admin_entries = 2;
    if (int rc = create_queue(queues_[0], 0, admin_entries, true))
        return rc;
    // Both sizes are zero-based, submission in the low half and completion in the high half: 32
    // entries give 0x001F001F. These three registers must be set before EN, as the controller
    // picks up the admin queue when it is enabled.
    uint32_t aqa = uint32_t(admin_entries - 1) | (uint32_t(admin_entries - 1) << 16);
    fn_.write32(NVME_REG_AQA, aqa);
    fn_.write64(NVME_REG_ASQ, queues_[0].sq.haddr);
    fn_.write64(NVME_REG_ACQ, queues_[0].cq.haddr);
    // Comes to 0x460001: EN, the NVM command set, 4096-byte pages, 2^6 = 64-byte submission and
    // 2^4 = 16-byte completion entries.
    uint32_t cc = (1u << NVME_CC_EN_SHIFT) | (NVME_CC_CSS_NVM << NVME_CC_CSS_SHIFT) | (0u << NVME_CC_MPS_SHIFT) |
                  (6u << NVME_CC_IOSQES_SHIFT) | (4u << NVME_CC_IOCQES_SHIFT);
    fn_.write32(NVME_REG_CC, cc);
    uint32_t rdy = NVME_CSTS_RDY_MASK << NVME_CSTS_RDY_SHIFT;
    uint64_t end = now_ms() + timeout_ms_;
    int rc = 0;
    for (;;) {
        uint32_t csts = fn_.read32(NVME_REG_CSTS);
        if (NVME_CSTS_CFS(csts)) {
            rc = -5;
            break;
        }
        if (csts & rdy)
            return 0;
        if (now_ms() >= end) {
            rc = -110;
            break;
        }
        struct timespec ts = {0, 200000};
        nanosleep(&ts, nullptr);
    }
    waited_for_ = "CSTS.RDY 1 after CC.EN 1";
    if (rc == -5)
        return rc; // a controller is there and reports its fatal status; the caller resets it
    // No controller came up: the function is left as it was found.
    fn_.write32(NVME_REG_CC, cc_found);
    fn_.controller_reset();
    fn_.write32(NVME_REG_AQA, aqa_found);
    fn_.write64(NVME_REG_ASQ, asq_found);
    fn_.write64(NVME_REG_ACQ, acq_found);
    for (auto &q : queues_)
        release(q);
    queues_.clear();
    return rc;
}

int nvme_host::shutdown()
{
    if (lost_)
        return lost_;
    // Only the SHN field changes. EN stays set and the queues keep their memory, so disable or
    // enable is still needed to release them.
    uint32_t cc = fn_.read32(NVME_REG_CC);
    cc &= ~uint32_t(NVME_CC_SHN_MASK << NVME_CC_SHN_SHIFT);
    cc |= NVME_CC_SHN_NORMAL << NVME_CC_SHN_SHIFT;
    fn_.write32(NVME_REG_CC, cc);
    uint32_t mask = NVME_CSTS_SHST_MASK << NVME_CSTS_SHST_SHIFT;
    return wait_csts(mask, NVME_CSTS_SHST_CMPLT << NVME_CSTS_SHST_SHIFT, timeout_ms_, "CSTS.SHST shutdown complete");
}

// Takes ownership of extra at once: the buffers are freed here on refusal and by poll or release
// otherwise. cmd is written to, because the caller needs the chosen cid.
int nvme_host::submit(uint16_t qid, nvme_sqe &cmd, done_fn done, std::vector<host_buf> extra)
{
    if (qid >= queues_.size() || !queues_[qid].entries) {
        for (auto &b : extra)
            fn_.free(b);
        return -22;
    }
    queue &q = queues_[qid];
    // One ring entry stays empty so that a full ring differs from an empty one. The head moves
    // when a completion reports it, possibly before older commands finish, so busy is bounded
    // separately: with 32 entries at most 31 commands are in flight, and the search below is sure
    // to find a free cid.
    if ((q.sq_tail + 1) % q.entries == q.sq_head || q.busy >= q.entries - 1u) {
        for (auto &b : extra)
            fn_.free(b);
        return -11;
    }
    uint16_t cid = q.next_cid;
    while (q.slots[cid].busy)
        cid = static_cast<uint16_t>((cid + 1) % q.entries);
    q.next_cid = static_cast<uint16_t>((cid + 1) % q.entries);
    slot &s = q.slots[cid];
    s.busy = true;
    s.done = std::move(done);
    s.extra = std::move(extra);
    q.busy++;
    cmd.cid = cid;
    memcpy(q.sq.ptr + size_t(q.sq_tail) * 64, &cmd, 64);
    q.sq_tail = (q.sq_tail + 1) % q.entries;
    // A submit made from a completion callback leaves the doorbell to poll, which rings it once
    // for the whole batch.
    if (q.in_poll)
        q.tail_dirty = true;
    else
        fn_.ring_sq_tail(qid, q.sq_tail); // release: the entry is visible before the tail
    return 0;
}

// A callback may submit more commands, but must not enable, disable, create or delete queues,
// because this loop holds a reference into queues_.
int nvme_host::poll(uint16_t qid)
{
    if (qid >= queues_.size() || !queues_[qid].entries)
        return -22;
    queue &q = queues_[qid];
    int n = 0;
    bool fault = false;
    bool outer = !q.in_poll;
    q.in_poll = true;
    for (;;) {
        auto *w = reinterpret_cast<uint32_t *>(q.cq.ptr + size_t(q.cq_head) * 16);
        // Dword 3 holds the cid and the phase bit. The other dwords are loaded only once the phase
        // matches, since until then the entry is left over from the previous lap.
        uint32_t dw3 = kestsim::load(w[3]);
        if (((dw3 >> 16) & 1) != q.phase)
            break;
        nvme_cqe e;
        uint32_t dw[4] = {kestsim::load(w[0], std::memory_order_relaxed),
                          kestsim::load(w[1], std::memory_order_relaxed),
                          kestsim::load(w[2], std::memory_order_relaxed), dw3};
        memcpy(&e, dw, 16);
        // The controller inverts the phase bit on each lap of the ring, so the expected value
        // flips at the wrap.
        if (++q.cq_head == q.entries) {
            q.cq_head = 0;
            q.phase ^= 1;
        }
        n++;
        // What a real host would notice: foreign SQ, unknown or repeated command id, head out of range.
        // The SQ head only moves forward, from the last head up to the tail (modulo the size).
        uint32_t ahead = (e.sqhd + q.entries - q.sq_head) % q.entries;
        // With 32 entries, head 30 and tail 2, four entries are queued. A reported head of 1 is 3
        // ahead and accepted; a head of 5 is 7 ahead and counted as a fault.
        uint32_t queued = (q.sq_tail + q.entries - q.sq_head) % q.entries;
        if (e.sqid != qid || e.cid >= q.entries || !q.slots[e.cid].busy || e.sqhd >= q.entries || ahead > queued) {
            // A faulty entry is still consumed and included in n, so the completion head passes
            // it; otherwise the next poll would stop at it again. No slot is released for it.
            faults_++;
            fault = true;
            continue;
        }
        q.sq_head = e.sqhd;
        slot &s = q.slots[e.cid];
        // The callback is moved out and the slot freed before the call, so the callback can submit
        // again and even get the same cid. Extra buffers are already gone by then.
        done_fn done = std::move(s.done);
        for (auto &b : s.extra)
            fn_.free(b);
        s.extra.clear();
        s.busy = false;
        q.busy--;
        if (done)
            done(e);
    }
    // One doorbell write returns all entries consumed in this pass to the controller.
    if (n)
        fn_.ring_cq_head(qid, q.cq_head);
    // A poll nested in a callback leaves the flag set, so later submits of the outer loop are
    // still batched.
    if (outer)
        q.in_poll = false;
    if (q.tail_dirty) {
        q.tail_dirty = false;
        fn_.ring_sq_tail(qid, q.sq_tail);
    }
    return fault ? -5 : n;
}

int nvme_host::wait(uint16_t qid, int timeout_ms)
{
    if (qid >= queues_.size() || !queues_[qid].entries)
        return -22;
    queue &q = queues_[qid];
    // The count is read before polling, so an interrupt between the two is not lost.
    uint32_t seen = fn_.irq_count(q.vector);
    int n = poll(qid);
    if (n != 0 || !q.irq)
        return n;
    if (fn_.wait_vector(q.vector, seen, timeout_ms) != 0)
        return 0;
    return poll(qid);
}

// Counts commands submitted and not yet completed, timed-out ones included; an unknown qid gives
// 0.
uint32_t nvme_host::outstanding(uint16_t qid) const
{
    return qid < queues_.size() ? queues_[qid].busy : 0;
}

// Skips released queues, whose pointers are null. The result describes the rings at this moment
// and is stale after a queue is created, deleted or released.
std::vector<host_buf> nvme_host::queue_memory() const
{
    std::vector<host_buf> out;
    for (const queue &q : queues_) {
        if (q.sq.ptr)
            out.push_back(q.sq);
        if (q.cq.ptr)
            out.push_back(q.cq);
    }
    return out;
}

int nvme_host::exec(uint16_t qid, nvme_sqe &cmd, nvme_cqe *out) { return exec_with(qid, cmd, out, {}); }

// Submits and waits for the completion; extra buffers (PRP lists, SGL segments) live until it arrives.
int nvme_host::exec_with(uint16_t qid, nvme_sqe &cmd, nvme_cqe *out, std::vector<host_buf> extra)
{
    // extra belongs to this call from the start, and submit frees it on its own failures, so
    // callers must not free it after an error.
    if (lost_) {
        for (auto &b : extra)
            fn_.free(b);
        return lost_;
    }
    bool done = false;
    nvme_cqe got{};
    int rc = submit(qid, cmd, [&](const nvme_cqe &e) {
        got = e;
        done = true;
    }, std::move(extra));
    if (rc)
        return rc;
    uint64_t end = now_ms() + cmd_timeout_ms_;
    int spins = 0;
    while (!done) {
        int n = wait_irq_ ? wait(qid, 10) : poll(qid);
        if (n < 0 && !done)
            return n;
        if (done)
            break;
        // When spinning, the status and clock are checked on every 64th round; in interrupt mode a
        // round may already have slept up to 10 ms, so each one checks.
        if (++spins % 64 == 0 || wait_irq_) {
            int rc = check_fatal();
            // Once lost_ is set, later exec calls return at once. The slot stays busy and keeps
            // its extra buffers, which the controller may still read, until a late completion is
            // polled or the queue is released.
            if (!rc && now_ms() >= end)
                rc = lost_ = err_timeout;
            if (rc) {
                // A completion that still comes must not reach this frame's locals.
                queues_[qid].slots[cmd.cid].done = nullptr;
                return rc;
            }
            sched_yield();
        }
    }
    if (out)
        *out = got;
    return 0;
}

// Fills cmd's data pointer and appends the list or segment pages it allocates to extra. After -12,
// extra can already hold some of them, and they are the caller's to free.
int nvme_host::map_data(nvme_sqe &cmd, const host_buf &buf, size_t len, const data_opts &opts,
                        std::vector<host_buf> &extra)
{
    data_shape shape = opts.shape;
    if (shape == data_shape::automatic)
        shape = sgl_supported_ ? data_shape::sgl_block : data_shape::prp;
    // Clears PSDT, which selects PRPs; the SGL path sets it again below.
    cmd.flags &= 0x3F;
    cmd.dptr[0] = cmd.dptr[1] = 0;
    if (len == 0)
        return 0;
    if (shape == data_shape::prp) {
        uint64_t addr = buf.haddr;
        cmd.dptr[0] = addr;
        // Only the first PRP may start inside a page. A buffer at page offset 512 with 8192 bytes
        // puts 3584 in the first page and leaves 4608, which is two more pages and so needs a
        // list; with one page left, PRP2 would point at it directly.
        uint64_t first = page_size - (addr % page_size);
        if (len <= first)
            return 0;
        uint64_t rem = len - first;
        uint64_t npages = (rem + page_size - 1) / page_size;
        uint64_t next = addr + first;
        if (npages == 1) {
            cmd.dptr[1] = next;
            return 0;
        }
        host_buf list;
        if (fn_.alloc(page_size, page_size, list))
            return -12;
        extra.push_back(list);
        cmd.dptr[1] = list.haddr;
        uint32_t idx = 0;
        for (uint64_t i = 0; i < npages; i++) {
            // A list page has 512 entries, and the last one is a chain pointer only if more than
            // one page is still to come. 512 pages fill one list exactly; 513 put 511 pages and a
            // pointer in the first list and 2 pages in the second.
            if (idx == page_size / 8 - 1 && i + 1 < npages) {
                host_buf more;
                if (fn_.alloc(page_size, page_size, more))
                    return -12;
                extra.push_back(more);
                put64(list.ptr + idx * 8, more.haddr); // last entry chains to the next list page
                list = more;
                idx = 0;
            }
            put64(list.ptr + idx * 8, next + i * page_size);
            idx++;
        }
        return 0;
    }
    cmd.flags |= 0x40; // PSDT 01b: SGL for data
    uint32_t chunk = opts.sgl_chunk ? opts.sgl_chunk : 4096;
    size_t n = shape == data_shape::sgl_block ? 1 : (len + chunk - 1) / chunk;
    if (n == 1) {
        sgl_desc(reinterpret_cast<uint8_t *>(cmd.dptr), buf.haddr, static_cast<uint32_t>(len), sgl_data_block);
        return 0;
    }
    uint32_t per = opts.sgl_per_segment < 2 ? 2 : opts.sgl_per_segment;
    std::vector<size_t> seg_data; // data blocks per segment
    size_t remaining = n;
    // Every segment but the last gives one descriptor to the pointer to the next. Ten blocks at 4
    // per segment split into 3, 3 and 4. The minimum of 2 for per makes remaining shrink on each
    // round.
    while (remaining > per) {
        seg_data.push_back(per - 1);
        remaining -= per - 1;
    }
    seg_data.push_back(remaining);
    std::vector<host_buf> segs(seg_data.size());
    // All segments are allocated before any is filled, because each one stores the address of the
    // next.
    for (size_t i = 0; i < segs.size(); i++) {
        size_t entries = seg_data[i] + (i + 1 < segs.size() ? 1 : 0);
        if (fn_.alloc(entries * 16, 16, segs[i]))
            return -12;
        extra.push_back(segs[i]);
    }
    auto seg_len = [&](size_t i) {
        return static_cast<uint32_t>((seg_data[i] + (i + 1 < segs.size() ? 1 : 0)) * 16);
    };
    // The command itself holds the pointer to the first segment, whose length covers its
    // descriptors, not the data.
    sgl_desc(reinterpret_cast<uint8_t *>(cmd.dptr), segs[0].haddr, seg_len(0),
             segs.size() == 1 ? sgl_last_segment : sgl_segment);
    size_t off = 0;
    for (size_t i = 0; i < segs.size(); i++) {
        uint8_t *p = segs[i].ptr;
        for (size_t d = 0; d < seg_data[i]; d++) {
            // The last block takes what is left: 10000 bytes in chunks of 4096 give 4096, 4096 and
            // 1808.
            uint32_t l = static_cast<uint32_t>(len - off < chunk ? len - off : chunk);
            sgl_desc(p, buf.haddr + off, l, sgl_data_block);
            off += l;
            p += 16;
        }
        if (i + 1 < segs.size())
            sgl_desc(p, segs[i + 1].haddr, seg_len(i + 1), i + 2 == segs.size() ? sgl_last_segment : sgl_segment);
    }
    return 0;
}

int nvme_host::identify(uint8_t cns, uint32_t nsid, host_buf &buf4k, uint16_t *sf)
{
    nvme_sqe c{};
    c.opc = nvme_admin_identify;
    c.nsid = nsid;
    c.cdw10 = cns;
    std::vector<host_buf> extra;
    // PRPs are forced because NVMe over PCIe requires them for admin commands.
    if (int rc = map_data(c, buf4k, 4096, {data_shape::prp}, extra))
        return rc;
    nvme_cqe e;
    int rc = exec(0, c, &e);
    for (auto &b : extra)
        fn_.free(b);
    if (rc)
        return rc;
    if (sf)
        *sf = e.sf();
    // A successful controller identify also sets the choice that map_data makes for the automatic
    // shape, replacing any value from set_sgl_supported.
    if (cns == NVME_IDENTIFY_CNS_CTRL && e.sf() == 0) {
        auto *id = reinterpret_cast<const nvme_id_ctrl *>(buf4k.ptr);
        sgl_supported_ = (id->sgls & 0x3) != 0;
    }
    return 0;
}

int nvme_host::features(uint8_t opc, uint8_t fid, uint32_t cdw11, uint32_t *result, uint16_t *sf)
{
    nvme_sqe c{};
    c.opc = opc;
    // Only the feature id goes into cdw10, so a get asks for the current value and a set does not
    // request saving.
    c.cdw10 = fid;
    c.cdw11 = cdw11;
    nvme_cqe e;
    if (int rc = exec(0, c, &e))
        return rc;
    if (result)
        *result = e.dw0;
    if (sf)
        *sf = e.sf();
    return 0;
}

int nvme_host::get_features(uint8_t fid, uint32_t cdw11, uint32_t *result, uint16_t *sf)
{
    return features(nvme_admin_get_features, fid, cdw11, result, sf);
}

int nvme_host::set_features(uint8_t fid, uint32_t cdw11, uint32_t *result, uint16_t *sf)
{
    return features(nvme_admin_set_features, fid, cdw11, result, sf);
}

int nvme_host::get_log_page(uint8_t lid, uint32_t nsid, host_buf &buf, uint32_t len, uint16_t *sf)
{
    nvme_sqe c{};
    c.opc = nvme_admin_get_log_page;
    c.nsid = nsid;
    // The dword count is zero-based and split over two command dwords: 4096 bytes give 1023, all
    // in cdw10, while 512 KiB gives 0x1FFFF, with 0xFFFF in cdw10 and 1 in cdw11.
    uint32_t numd = len / 4 - 1;
    c.cdw10 = lid | ((numd & 0xFFFF) << 16);
    c.cdw11 = numd >> 16;
    std::vector<host_buf> extra;
    if (int rc = map_data(c, buf, len, {data_shape::prp}, extra))
        return rc;
    nvme_cqe e;
    int rc = exec(0, c, &e);
    for (auto &b : extra)
        fn_.free(b);
    if (rc)
        return rc;
    if (sf)
        *sf = e.sf();
    return 0;
}

// Expects just the admin queue to exist, since qids start at 1 and must equal the index in
// queues_. An early return leaves the pairs made so far, and the one that failed, in queues_ until
// delete_io_queues, disable or enable drops them.
int nvme_host::create_io_queues(uint16_t count, uint16_t entries, bool interrupts)
{
    if (queues_.empty() || count == 0)
        return -22;
    uint32_t res = 0;
    uint16_t sf = 0;
    // Zero-based counts, submission queues low and completion queues high: 4 pairs ask for
    // 0x00030003.
    uint32_t want = uint32_t(count - 1) | (uint32_t(count - 1) << 16);
    if (int rc = set_features(NVME_FEAT_FID_NUM_QUEUES, want, &res, &sf))
        return rc;
    if (sf)
        return sf;
    // The controller may grant fewer queues than asked for, and count then shrinks without an
    // error; io_queue_count tells how many pairs were made.
    uint32_t nsq = (res & 0xFFFF) + 1, ncq = (res >> 16) + 1;
    if (count > nsq)
        count = static_cast<uint16_t>(nsq);
    if (count > ncq)
        count = static_cast<uint16_t>(ncq);
    uint32_t mqes = NVME_CAP_MQES(fn_.read64(NVME_REG_CAP)) + 1;
    if (entries > mqes)
        entries = static_cast<uint16_t>(mqes);
    uint16_t nvec = fn_.header().num_msix ? fn_.header().num_msix : 1;
    for (uint16_t qid = 1; qid <= count; qid++) {
        queues_.emplace_back();
        queue &q = queues_.back();
        if (int rc = create_queue(q, qid, entries, interrupts))
            return rc;
        // With 4 vectors, queues 1 to 4 get vectors 1, 2, 3 and 0, so queue 4 shares vector 0 with
        // the admin queue.
        q.vector = static_cast<uint16_t>(qid % nvec);
        nvme_sqe c{};
        c.opc = nvme_admin_create_cq;
        c.dptr[0] = q.cq.haddr;
        c.cdw10 = (uint32_t(entries - 1) << 16) | qid;
        // Bit 0 says the ring is physically contiguous and bit 1 enables interrupts. The
        // completion queue comes first because the submission queue names it in its own cdw11.
        c.cdw11 = (uint32_t(q.vector) << 16) | (interrupts ? 2u : 0u) | 1u;
        nvme_cqe e;
        if (int rc = exec(0, c, &e))
            return rc;
        if (e.sf())
            return e.sf();
        nvme_sqe s{};
        s.opc = nvme_admin_create_sq;
        s.dptr[0] = q.sq.haddr;
        s.cdw10 = (uint32_t(entries - 1) << 16) | qid;
        s.cdw11 = (uint32_t(qid) << 16) | 1u;
        if (int rc = exec(0, s, &e))
            return rc;
        if (e.sf())
            return e.sf();
    }
    return 0;
}

// Works from the highest qid down so that index and qid stay equal, and deletes the submission
// queue before the completion queue it uses. Errors do not stop the loop: host memory is released
// for each pair, and the first error is returned.
int nvme_host::delete_io_queues()
{
    int first = lost_;
    while (queues_.size() > 1) {
        uint16_t qid = static_cast<uint16_t>(queues_.size() - 1);
        nvme_cqe e;
        nvme_sqe s{};
        s.opc = nvme_admin_delete_sq;
        s.cdw10 = qid;
        int rc = exec(0, s, &e);
        if (!rc && e.sf())
            rc = e.sf();
        nvme_sqe c{};
        c.opc = nvme_admin_delete_cq;
        c.cdw10 = qid;
        int rc2 = exec(0, c, &e);
        if (!rc2 && e.sf())
            rc2 = e.sf();
        if (!first)
            first = rc ? rc : rc2;
        release(queues_.back());
        queues_.pop_back();
    }
    return first;
}

int nvme_host::rw(uint16_t qid, bool write, uint32_t nsid, uint64_t lba, uint32_t blocks, const host_buf &buf,
                  uint32_t lba_size, uint16_t *sf, const data_opts &opts)
{
    // The block count is a zero-based 16-bit field, hence the limit of 65536; 8 blocks are sent as
    // 7. The product is taken in size_t so that it does not wrap at 32 bits.
    if (blocks == 0 || blocks > 65536 || size_t(blocks) * lba_size > buf.len)
        return -22;
    nvme_sqe c{};
    c.opc = write ? nvme_cmd_write : nvme_cmd_read;
    c.nsid = nsid;
    c.cdw10 = static_cast<uint32_t>(lba);
    c.cdw11 = static_cast<uint32_t>(lba >> 32);
    c.cdw12 = blocks - 1;
    std::vector<host_buf> extra;
    if (int rc = map_data(c, buf, size_t(blocks) * lba_size, opts, extra)) {
        for (auto &b : extra)
            fn_.free(b);
        return rc;
    }
    nvme_cqe got{};
    if (int rc = exec_with(qid, c, &got, std::move(extra)))
        return rc;
    // A command the controller rejects still returns 0, so the caller has to look at *sf to know
    // whether the data moved.
    if (sf)
        *sf = got.sf();
    return 0;
}

int nvme_host::flush(uint16_t qid, uint32_t nsid, uint16_t *sf)
{
    nvme_sqe c{};
    c.opc = nvme_cmd_flush;
    c.nsid = nsid;
    nvme_cqe e;
    if (int rc = exec(qid, c, &e))
        return rc;
    if (sf)
        *sf = e.sf();
    return 0;
}

} // namespace kesthost
