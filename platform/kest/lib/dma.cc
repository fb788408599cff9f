// DMA queues: SQE delivery, reads, writes and completion sends in issue order, callbacks only in progress.
#include <cstring>
#include <vector>

#include <nvme/types.h>

#include "platform/kest/lib/internal.h"

namespace kestsim {

namespace {

// Simulates in software the device end of an NVMe submission queue and the DMA engine behind it. A
// progress call copies new SQEs from the host's ring and hands each to the receive callback, then
// runs callbacks that a flush put off, then carries out queued operations. Issuing a read, write
// or completion send only fills a ring slot; the memcpy or CQ post happens at retirement, oldest
// first. For linked I/O queues of the cc type, a Read or Write also has its data pointer replaced
// by a per-command key, which later DMAs resolve back to host memory. One thread at a time may be
// inside a queue.
enum class op_kind : uint8_t { read, write, send };

// Keys and addresses are stored as given and first looked up at retirement, so a bad one shows up
// as a completion status and not as an error from the issuing call.
struct dma_op {
    op_kind kind;
    uint8_t *laddr;
    uint64_t len;
    uint32_t lkey, rkey;
    uint64_t raddr;
    kest_dma_comp *comp;
    kest_nvme_cq *cq;
    // The progress_calls value at which a progress call may retire this entry. Issued at call 10
    // with a delay of 2 it holds 12; with no delay it holds 10 and is ready at once.
    uint64_t ready_at;
    uint8_t cqe[16];
};

struct deferred_cb {
    kest_dma_comp *comp;
    int status;
};

// Lives only while a record has both a noted failure and DMAs outstanding. end_signalled erases it
// when the count reaches 0, so a reused record does not inherit an old error.
struct comp_err {
    kest_dma_comp *comp;
    int status;
};

// Most SQEs one progress call hands out, so a host that keeps its ring full cannot hold the call
// back from its retire step.
constexpr uint32_t sqe_budget = 64;
constexpr size_t max_cmd_segments = 1024;

// A command key: the adapter's view of one command's host buffer ("sqe_cc").
struct cmd_seg {
    uint8_t *p;
    uint64_t len;
};
struct cmd_key {
    uint32_t slot = 0;
    uint64_t base = 0;
    uint64_t len = 0;
    // Set when the host's PRPs or SGL could not be walked. The key is armed all the same, so the
    // command still reaches the receive callback and the DMAs made through the key fail with -5.
    bool faulted = false;
    bool active = false;
    uint16_t cid = 0;
    std::vector<cmd_seg> segs;
};

} // namespace

struct sim_dmaq {
    uint32_t magic = magic_live;
    node<kest_dma_q, sim_dmaq> n;
    ibv_pd *pd = nullptr;
    dma_queue_params params{};
    uint32_t cap = 0;
    std::vector<dma_op> ring;
    uint32_t head = 0, count = 0;
    std::vector<deferred_cb> deferred; // signalled DMAs retired by a flush
    std::vector<comp_err> errs;        // first error of records with DMAs still in flight
    std::atomic<kest_nvme_sq *> sq{nullptr};
    ibv_qp *fw_qp = nullptr;
    owner_word owner;
    // Above 0 while an outer progress call is running; a progress call made from one of its
    // callbacks sees this and only retires.
    int depth = 0;
    uint64_t progress_calls = 0;
    // An unsignalled DMA has no record to report through, so its failure waits here until the next
    // signalled DMA or a flush picks it up.
    bool unsignalled_failed = false;
    std::vector<cmd_key> ckeys;     // "sqe_cc": one per SQ entry
    // Holds -1 for a command id that has no key in flight.
    std::vector<int32_t> cid_map;   // command id -> ckeys index
    std::vector<uint32_t> free_ckeys;
    alignas(64) uint8_t rxbuf[64];
};

namespace {

// Ring index of the next free slot (count < cap).
inline uint32_t slot_after(const sim_dmaq *q)
{
    // With cap 8, head 6 and count 3 the sum is 9, which wraps to slot 1. One subtraction is
    // enough because both terms stay within cap.
    uint32_t i = q->head + q->count;
    return i >= q->cap ? i - q->cap : i;
}

sim_dmaq *q_of(kest_dma_q *pub, const char *call)
{
    if (!pub)
        return nullptr;
    sim_dmaq *q = node<kest_dma_q, sim_dmaq>::of(pub)->impl;
    return check_live(q, q->magic, call) ? q : nullptr;
}

// A DMA through a command key: [raddr, raddr + len) of the key's range, over the command's host pieces.
int execute_command(dma_op &op, const key_view &r)
{
    const cmd_key *ck = reinterpret_cast<const cmd_key *>(r.addr);
    // The range test subtracts instead of adding, so a huge raddr or len cannot wrap past it. For
    // a key of 8192 bytes, an 8192-byte DMA at offset 4096 fails because only 4096 bytes remain.
    if (ck->faulted || op.raddr < ck->base || op.raddr - ck->base > ck->len || op.len > ck->len - (op.raddr - ck->base))
        return -5;
    // A disabled or unplugged function fails reads, while writes are counted as dropped and still
    // report success, since a posted write gets no answer.
    if (!r.fn->usable()) {
        if (op.kind == op_kind::read)
            return -5;
        fetch_add(r.fn->hdr()->dropped, 1u);
        return 0;
    }
    uint64_t skip = op.raddr - ck->base, done = 0;
    for (const cmd_seg &s : ck->segs) {
        if (done == op.len)
            break;
        // Passes over whole pieces before the start offset. With pieces of 512 and 4096 bytes, a
        // 1024-byte DMA at offset 1024 skips the first, leaves skip at 512 and copies 1024 bytes
        // from there in the second.
        if (skip >= s.len) {
            skip -= s.len;
            continue;
        }
        uint64_t n = s.len - skip < op.len - done ? s.len - skip : op.len - done;
        if (op.kind == op_kind::read)
            memcpy(op.laddr + done, s.p + skip, n);
        else
            memcpy(s.p + skip, op.laddr + done, n);
        done += n;
        skip = 0;
    }
    return 0;
}

// Moves the data of a read or write; 0 or -5. A failure touches no memory.
int execute(sim_dmaq *q, dma_op &op)
{
    // Comes before the key checks, so each read or write that retires counts towards the injected
    // fault, even one that would fail anyway.
    if (dma_fault_hit())
        return -5;
    key_view r, l;
    // The remote key has to name host memory of a function in this queue's protection domain; a
    // local memory key is refused here, just as a host key is refused as lkey below.
    if (op.len == 0 || !key_lookup(op.rkey, r) || r.pd != q->pd || !r.fn ||
        (r.kind != key_kind::cross && r.kind != key_kind::command))
        return -5;
    if (!key_lookup(op.lkey, l) || l.pd != q->pd || l.kind != key_kind::mr)
        return -5;
    // op.len is compared with l.len first, which keeps the last subtraction from going below zero.
    if (op.laddr < l.addr || op.len > l.len || static_cast<uint64_t>(op.laddr - l.addr) > l.len - op.len)
        return -5;
    if (r.kind == key_kind::command)
        return execute_command(op, r);
    uint8_t *hp = r.fn->map.host_ptr(op.raddr, op.len);
    if (!hp)
        return -5;
    if (!r.fn->usable()) {
        if (op.kind == op_kind::read)
            return -5;
        fetch_add(r.fn->hdr()->dropped, 1u); // posted writes to a reset function vanish
        return 0;
    }
    if (op.kind == op_kind::read)
        memcpy(op.laddr, hp, op.len);
    else
        memcpy(hp, op.laddr, op.len);
    return 0;
}

// A signalled DMA has ended: count it off its record and call back at 0.
int end_signalled(sim_dmaq *q, kest_dma_comp *comp, int status)
{
    // The count has to cover the record's DMAs before they retire. At 0 a decrement would wrap, so
    // the extra end is reported as misuse and the callback is not run again.
    if (comp->count == 0) {
        report_misuse(misuse_kind::comp_count, "DMA queue %p: completion record %p count already 0",
                      static_cast<void *>(&q->n.pub), static_cast<void *>(comp));
        return 0;
    }
    int first = 0;
    // The search is skipped while no error is noted on the queue and this DMA succeeded. Otherwise
    // the first failure wins: if three DMAs on one record end with 0, -5 and 0, the second adds an
    // entry and the third hands -5 to the callback.
    if (!q->errs.empty() || status) {
        size_t i = 0;
        for (; i < q->errs.size(); i++)
            if (q->errs[i].comp == comp)
                break;
        if (i == q->errs.size() && status)
            q->errs.push_back({comp, status});
        if (i < q->errs.size())
            first = q->errs[i].status;
        // The entry goes before the callback runs, because the callback may set the count again
        // and reuse the same record.
        if (--comp->count == 0 && i < q->errs.size())
            q->errs.erase(q->errs.begin() + static_cast<long>(i));
    } else {
        --comp->count;
    }
    if (comp->count)
        return 0;
    comp->func(comp, first);
    return 1;
}

// Retires ready operations in order. in_flush: everything, callbacks deferred.
int retire(sim_dmaq *q, bool in_flush, bool &unsignalled_fail)
{
    int callbacks = 0;
    while (q->count) {
        dma_op &op = q->ring[q->head];
        // Stops at the first entry that is not ready, even if later ones are, which keeps issue
        // order. A flush ignores the delay.
        if (!in_flush && op.ready_at > q->progress_calls)
            break;
        int status = 0;
        if (op.kind == op_kind::send)
            cq_post(op.cq, op.cqe);
        else
            status = execute(q, op);
        // The slot is given back before any callback runs, since a callback may issue into it or
        // call progress again. That is why comp is copied out first and head is read afresh on
        // each pass.
        kest_dma_comp *comp = op.comp;
        q->head = q->head + 1 == q->cap ? 0 : q->head + 1;
        q->count--;
        q->n.pub.free_send_slots++;
        if (op.kind == op_kind::send)
            continue;
        if (!comp) {
            if (status) {
                q->unsignalled_failed = true;
                unsignalled_fail = true;
            }
            continue;
        }
        // An earlier unsignalled failure is charged to this signalled DMA: a status of 0 becomes
        // -5, and an error of its own is kept. Clearing the flag means only one DMA reports it.
        if (q->unsignalled_failed) {
            status = status ? status : -5;
            q->unsignalled_failed = false;
        }
        if (in_flush)
            q->deferred.push_back({comp, status});
        else
            callbacks += end_signalled(q, comp, status);
    }
    return callbacks;
}

int run_deferred(sim_dmaq *q)
{
    int n = 0;
    // Callbacks may issue and flush again, which appends: walk by index.
    for (size_t i = 0; i < q->deferred.size(); i++) {
        deferred_cb cb = q->deferred[i];
        n += end_signalled(q, cb.comp, cb.status);
    }
    // Cleared only after the walk, as callbacks that flush append to the list being walked.
    q->deferred.clear();
    return n;
}

bool add_seg(cmd_key &ck, const mapping &m, uint64_t haddr, uint64_t len)
{
    uint8_t *p = m.host_ptr(haddr, len);
    // host_ptr gives null for a range it cannot map. The segment cap bounds how much a host-built
    // list can make one command grow.
    if (!p || ck.segs.size() >= max_cmd_segments)
        return false;
    ck.segs.push_back({p, len});
    ck.len += len;
    return true;
}

bool walk_prps(cmd_key &ck, const mapping &m, uint64_t prp1, uint64_t prp2, uint64_t len)
{
    // The page size comes from the MPS field the host wrote to CC: 0 gives 4096 bytes, 1 gives
    // 8192.
    uint32_t mps = (load(m.reg32(NVME_REG_CC)) >> NVME_CC_MPS_SHIFT) & NVME_CC_MPS_MASK;
    uint64_t page = 4096ull << mps;
    // Only the first PRP may start inside a page. With 4096-byte pages, prp1 0x1200 leaves 3584
    // bytes in its page, so an 8192-byte command has 4608 left and needs a PRP list.
    uint64_t first = page - (prp1 & (page - 1));
    if (!add_seg(ck, m, prp1, len < first ? len : first))
        return false;
    uint64_t rem = len > first ? len - first : 0;
    if (!rem)
        return true;
    // When the remainder fits one page, prp2 is the data page itself and must be page aligned;
    // beyond that it points to a list of pages.
    if (rem <= page)
        return (prp2 & (page - 1)) == 0 && add_seg(ck, m, prp2, rem);
    uint64_t list = prp2;
    while (rem) {
        const uint8_t *lp = m.host_ptr(list, page - (list & (page - 1)));
        if (!lp || (list & 7))
            return false;
        // A list may start partway into its page: offset 0xFF0 of a 4096-byte page leaves room for
        // 2 entries, offset 0 for 512.
        uint64_t n = (page - (list & (page - 1))) / 8;
        for (uint64_t i = 0; i < n && rem; i++) {
            uint64_t e;
            memcpy(&e, lp + i * 8, 8);
            // The last slot is a chain pointer only if more than one page of data remains;
            // otherwise it is an ordinary data entry.
            if (i == n - 1 && rem > page) {
                list = e; // the last entry of a full list page chains to the next one
                break;
            }
            if (e & (page - 1))
                return false;
            uint64_t l = rem < page ? rem : page;
            if (!add_seg(ck, m, e, l))
                return false;
            rem -= l;
        }
    }
    return true;
}

bool walk_sgl(cmd_key &ck, const mapping &m, const uint8_t *sgl1, uint64_t len)
{
    uint8_t desc[16];
    memcpy(desc, sgl1, 16);
    // The depth limit ends a chain of segments that links back to itself.
    for (int depth = 0; depth < 256; depth++) {
        uint64_t addr;
        uint32_t dl;
        memcpy(&addr, desc, 8);
        memcpy(&dl, desc + 8, 4);
        uint8_t type = desc[15] >> 4;
        // A single data block descriptor sits in the command itself, with no list to read. It may
        // be longer than the transfer but not shorter.
        if (type == 0)
            return add_seg(ck, m, addr, dl) && ck.len >= len;
        // Types 2 and 3 are the segment and last segment descriptors; either must cover a whole,
        // nonzero number of 16-byte descriptors.
        if ((type != 2 && type != 3) || dl == 0 || dl % 16)
            return false;
        const uint8_t *seg = m.host_ptr(addr, dl);
        if (!seg)
            return false;
        size_t n = dl / 16;
        bool next = false;
        for (size_t i = 0; i < n; i++) {
            const uint8_t *e = seg + i * 16;
            uint8_t t = e[15] >> 4;
            if (t == 0) {
                uint64_t a;
                uint32_t l;
                memcpy(&a, e, 8);
                memcpy(&l, e + 8, 4);
                // Zero-length data blocks are allowed in a list and add no piece.
                if (l && !add_seg(ck, m, a, l))
                    return false;
            } else if ((t == 2 || t == 3) && i + 1 == n && type == 2) {
                memcpy(desc, e, 16);
                next = true;
            } else {
                return false;
            }
        }
        if (!next)
            return ck.len >= len;
    }
    return false;
}

void release_ckey(sim_dmaq *q, int32_t idx)
{
    cmd_key &ck = q->ckeys[static_cast<size_t>(idx)];
    // Disarms the key before its entry returns to the free list, so the next command to take the
    // entry starts with an unarmed slot.
    key_disarm(ck.slot);
    ck.active = false;
    q->cid_map[ck.cid] = -1;
    q->free_ckeys.push_back(static_cast<uint32_t>(idx));
}

// Rewrites a Read or Write the way the adapter does: a keyed SGL data block over the command's buffer.
void rewrite_sqe(sim_dmaq *q, kest_nvme_sq *sq, uint8_t *sqe, uint32_t shift)
{
    uint16_t cid;
    memcpy(&cid, sqe + 2, 2);
    if (q->cid_map[cid] >= 0)
        release_ckey(q, q->cid_map[cid]); // the host reused a command id still in flight
    // With no key to spare, the SQE goes to the callback with the host's own data pointers
    // unchanged.
    if (q->free_ckeys.empty())
        return;
    uint32_t idx = q->free_ckeys.back();
    q->free_ckeys.pop_back();
    cmd_key &ck = q->ckeys[idx];
    // clear keeps the vector's storage, so a command with no more than the 64 pieces reserved at
    // link time needs no allocation.
    ck.segs.clear();
    ck.len = 0;
    ck.cid = cid;
    ck.active = true;
    q->cid_map[cid] = static_cast<int32_t>(idx);
    const mapping &m = sq->dev->fn->map;
    uint32_t cdw12;
    memcpy(&cdw12, sqe + 48, 4);
    // The block count field is zero-based: a value of 7 with shift 12 means 8 blocks, or 32768
    // bytes.
    uint64_t len = uint64_t((cdw12 & 0xFFFF) + 1) << shift;
    uint8_t psdt = sqe[1] >> 6;
    // Both words are read before the rewrite below overwrites the same 16 bytes of the SQE.
    uint64_t prp1, prp2;
    memcpy(&prp1, sqe + 24, 8);
    memcpy(&prp2, sqe + 32, 8);
    bool ok = psdt == 0 ? walk_prps(ck, m, prp1, prp2, len) : psdt == 1 ? walk_sgl(ck, m, sqe + 24, len) : false;
    ck.faulted = !ok;
    // An SGL may describe more memory than the command transfers; the key is cut to the command's
    // length so DMAs cannot reach the rest.
    if (ck.len > len)
        ck.len = len;
    // Slot 3 gives base 0x400000000. DMAs use base plus an offset into the command's buffer, so
    // host addresses do not appear in the SQE.
    ck.base = (uint64_t(ck.slot) + 1) << 32; // private to the key's slot, never 0
    uint32_t key = key_arm(ck.slot, key_kind::command, q->pd, sq->dev->fn, &ck, ck.len);
    uint64_t base = ck.base;
    // The keyed descriptor has 3 bytes for the length, so a larger value is held at 0xFFFFFF there
    // while the key keeps the full length.
    uint32_t l24 = static_cast<uint32_t>(len > 0xFFFFFF ? 0xFFFFFF : len);
    memcpy(sqe + 24, &base, 8);
    memcpy(sqe + 32, &l24, 3);
    memcpy(sqe + 35, &key, 4);
    sqe[39] = 0x40; // keyed SGL data block, subtype 0
    // Sets the data pointer type to SGL and keeps the low six bits as the host wrote them.
    sqe[1] = static_cast<uint8_t>((sqe[1] & 0x3F) | 0x40);
}

int deliver(sim_dmaq *q, kest_nvme_sq *sq)
{
    sim_dev *d = sq->dev;
    sim_fn *fn = d->fn;
    const mapping &m = fn->map;
    if (!d->initialised.load(std::memory_order_acquire) || sq->faulted || !fn->usable() ||
        sq->epoch != load(fn->hdr()->reset_epoch))
        return 0;
    uint32_t tail = load(m.sq_tail_db(sq->id));
    // A reset between the epoch check and the doorbell load shows here (the host moves the epoch first).
    if (sq->epoch != load(fn->hdr()->reset_epoch))
        return 0;
    // A tail outside the ring is counted as a host fault and the last valid one is used, so
    // entries announced earlier are still fetched.
    if (tail >= sq->entries) {
        fetch_add(fn->hdr()->host_faults, 1u);
        tail = sq->last_tail;
    } else {
        sq->last_tail = tail;
    }
    // The entries are lines the host has just written: ask for all of them before the first copy, so their
    // transfers overlap instead of one miss after the other.
    uint32_t avail = tail >= sq->fetch_head ? tail - sq->fetch_head : tail + sq->entries - sq->fetch_head;
    if (sq->ring)
        for (uint32_t i = 0, h = sq->fetch_head; i < avail && i < sqe_budget; i++, h = h + 1 == sq->entries ? 0 : h + 1)
            __builtin_prefetch(sq->ring + size_t(h) * 64);
    int n = 0;
    while (sq->fetch_head != tail && n < static_cast<int>(sqe_budget)) {
        // Checked again for each entry, because a reset during the loop makes the remaining ring
        // contents stale.
        if (sq->epoch != load(fn->hdr()->reset_epoch))
            break;
        const uint8_t *p = sq->ring ? sq->ring + size_t(sq->fetch_head) * 64
                                    : m.host_ptr(sq->base + uint64_t(sq->fetch_head) * 64, 64);
        if (!p) {
            sq->faulted = true;
            fetch_add(fn->hdr()->host_faults, 1u);
            break;
        }
        memcpy(q->rxbuf, p, 64);
        // Moves on before the callback runs, so the SQE counts as consumed whatever the callback
        // does.
        sq->fetch_head = sq->fetch_head + 1 == sq->entries ? 0 : sq->fetch_head + 1;
        uint8_t opc = q->rxbuf[0];
        if (sq->id && (opc == nvme_cmd_write || opc == nvme_cmd_read)) {
            uint32_t nsid, cdw12;
            memcpy(&nsid, q->rxbuf + 4, 4);
            memcpy(&cdw12, q->rxbuf + 48, 4);
            uint32_t shift = nsid && nsid <= d->max_nsid ? d->ns_shift[nsid].load(std::memory_order_relaxed) : 0;
            if (!shift)
                shift = 9;
            // Counts in 512-byte units: 8 blocks with shift 12 give 8 << 3, or 64.
            uint32_t units = ((cdw12 & 0xFFFF) + 1) << (shift - 9);
            bool write = opc == nvme_cmd_write;
            if (sq->counters)
                sq->counters->add(sq->id, write, units);
            if (d->ctrl_counters)
                d->ctrl_counters->add(sq->id, write, units);
            if (!q->ckeys.empty())
                rewrite_sqe(q, sq, q->rxbuf, shift);
        }
        q->params.rx_cb(&q->n.pub, q->rxbuf, 64);
        if (strict())
            memset(q->rxbuf, 0xEE, sizeof(q->rxbuf)); // catches code that keeps the pointer
        n++;
    }
    return n;
}

} // namespace

} // namespace kestsim

using namespace kestsim;

static void free_ckeys(sim_dmaq *q)
{
    // Slot 0 means the reservation failed, so there is nothing to return for that entry.
    for (cmd_key &ck : q->ckeys)
        if (ck.slot)
            key_free_slot(ck.slot);
    q->ckeys.clear();
    q->free_ckeys.clear();
    q->cid_map.clear();
}

void dmaq_link(void *dmaq, kest_nvme_sq *sq)
{
    auto *q = static_cast<sim_dmaq *>(dmaq);
    sq->dmaq = q;
    // Keys are set up once, at the first link of an I/O queue of this type. The id map has 65536
    // entries because an NVMe command id is 16 bits, so any id can index it directly.
    if (sq->type == kest_nvme_q_type::cc && sq->id != 0 && q->ckeys.empty()) {
        q->ckeys.resize(sq->entries);
        q->cid_map.assign(65536, -1);
        for (uint32_t i = 0; i < sq->entries; i++) {
            q->ckeys[i].slot = key_reserve_slot();
            q->ckeys[i].segs.reserve(64);
            if (q->ckeys[i].slot)
                q->free_ckeys.push_back(i);
        }
    }
    // Published last with release order, so a progress call that sees the SQ also sees the
    // finished key tables.
    q->sq.store(sq, std::memory_order_release);
}

void dmaq_unlink(void *dmaq, kest_nvme_sq *sq)
{
    auto *q = static_cast<sim_dmaq *>(dmaq);
    kest_nvme_sq *expect = sq;
    // Clears the pointer only if it still names this SQ, so unlinking an old SQ leaves a newer
    // link in place.
    q->sq.compare_exchange_strong(expect, nullptr);
    sq->dmaq = nullptr;
}

extern "C" kest_dma_q *kest_dma_q_create(ibv_pd *pd, const dma_queue_params *p)
{
    if (!pd || !p || !verbs_is_pd(pd) || fault_hit(knob::dma_q_create))
        return nullptr;
    if (p->tx_qsize == 0 || p->tx_elem_size != 16 || p->rx_qsize == 0 || p->rx_elem_size != 64 || !p->rx_cb)
        return nullptr;
    if (p->mode != 0)
        return nullptr; // the only mode known here
    auto *q = new sim_dmaq;
    q->n.impl = q;
    q->pd = pd;
    q->params = *p;
    uint64_t slots = fault_value(knob::send_slots);
    // A set send_slots knob replaces the requested size, which lets a test reach the full-ring
    // paths with few operations.
    q->cap = slots ? static_cast<uint32_t>(slots) : p->tx_qsize;
    q->ring.resize(q->cap);
    q->deferred.reserve(q->cap);
    q->errs.reserve(16);
    q->fw_qp = verbs_create_qp(pd, q);
    if (!q->fw_qp) {
        delete q;
        return nullptr;
    }
    q->n.pub.free_send_slots = q->cap;
    q->n.pub.user_ctx = p->user_ctx;
    return &q->n.pub;
}

extern "C" int kest_dma_q_destroy(kest_dma_q *pub)
{
    sim_dmaq *q = q_of(pub, "kest_dma_q_destroy");
    if (!q)
        return -22;
    scoped_owner own(q->owner, "DMA queue", pub, "kest_dma_q_destroy");
    if (!own.ok())
        return -16;
    if (q->count) {
        report_misuse(misuse_kind::destroy_busy, "kest_dma_q_destroy %p: %u operations still in flight",
                      static_cast<void *>(pub), q->count);
        bool f = false;
        retire(q, true, f);
    }
    // The SQ may outlive the queue, so its pointers back to it are cleared before the queue is
    // retired.
    if (kest_nvme_sq *sq = q->sq.load()) {
        sq->dmaq = nullptr;
        sq->qp = nullptr;
    }
    free_ckeys(q);
    verbs_destroy_qp(q->fw_qp);
    // The object is marked dead and kept in quarantine, so a late call on the handle reads the
    // dead mark and is refused.
    q->magic = magic_dead;
    quarantine(q, [](void *p) { delete static_cast<sim_dmaq *>(p); });
    return 0;
}

extern "C" ibv_qp *kest_dma_q_get_fw_qp(kest_dma_q *pub)
{
    sim_dmaq *q = q_of(pub, "kest_dma_q_get_fw_qp");
    if (!q || fault_hit(knob::get_fw_qp))
        return nullptr;
    return q->fw_qp;
}

extern "C" int kest_dma_q_progress(kest_dma_q *pub)
{
    sim_dmaq *q = q_of(pub, "kest_dma_q_progress");
    if (!q)
        return 0;
    scoped_owner own(q->owner, "DMA queue", pub, "kest_dma_q_progress");
    if (!own.ok())
        return 0;
    bool f = false;
    // A callback waiting for free slots may call progress. Delivering from here would overwrite
    // rxbuf while the outer receive callback may still be reading it.
    if (q->depth > 0)
        return retire(q, false, f); // nested: only retire, so the slots a submit waits for come free
    q->depth++;
    q->progress_calls++;
    int n = 0;
    if (kest_nvme_sq *sq = q->sq.load(std::memory_order_acquire))
        n += deliver(q, sq);
    // Deferred callbacks run before newly retired ones because their DMAs were issued earlier.
    n += run_deferred(q);
    n += retire(q, false, f);
    q->depth--;
    return n;
}

static int issue(kest_dma_q *pub, op_kind kind, void *laddr, size_t len, uint32_t lkey, uint64_t raddr, uint32_t rkey,
                 kest_dma_comp *comp, const char *call)
{
    sim_dmaq *q = q_of(pub, call);
    if (!q)
        return -22;
    scoped_owner own(q->owner, "DMA queue", pub, call);
    if (!own.ok())
        return -16;
    // Refusals leave the ring as it was: -5 for an injected fault, -11 when it is full, in which
    // case a progress call or flush can free slots. Nothing here checks the keys or addresses.
    if (fault_hit(knob::dma_refuse))
        return -5;
    if (q->count == q->cap)
        return -11;
    dma_op &op = q->ring[slot_after(q)];
    op.kind = kind;
    op.laddr = static_cast<uint8_t *>(laddr);
    op.len = len;
    op.lkey = lkey;
    op.rkey = rkey;
    op.raddr = raddr;
    op.comp = comp;
    op.cq = nullptr;
    op.ready_at = q->progress_calls + fault_value(knob::delay);
    q->count++;
    q->n.pub.free_send_slots--;
    return 0;
}

extern "C" int kest_dma_q_read(kest_dma_q *q, void *laddr, size_t len, uint32_t lkey, uint64_t raddr, uint32_t rkey,
                               kest_dma_comp *comp)
{
    return issue(q, op_kind::read, laddr, len, lkey, raddr, rkey, comp, "kest_dma_q_read");
}

extern "C" int kest_dma_q_write(kest_dma_q *q, void *laddr, size_t len, uint32_t lkey, uint64_t raddr,
                                uint32_t rkey, kest_dma_comp *comp)
{
    return issue(q, op_kind::write, laddr, len, lkey, raddr, rkey, comp, "kest_dma_q_write");
}

extern "C" int kest_dma_q_flush(kest_dma_q *pub)
{
    sim_dmaq *q = q_of(pub, "kest_dma_q_flush");
    if (!q)
        return -22;
    scoped_owner own(q->owner, "DMA queue", pub, "kest_dma_q_flush");
    if (!own.ok())
        return -16;
    bool failed = false;
    // Retires the whole ring regardless of delay. Callbacks for signalled DMAs wait for the next
    // progress call, and the return value covers unsignalled failures only.
    retire(q, true, failed);
    // Also collects a failure left by an earlier progress call, and clears it so that the next
    // signalled DMA is not charged as well.
    if (q->unsignalled_failed) {
        failed = true;
        q->unsignalled_failed = false;
    }
    return failed ? -5 : 0;
}

extern "C" int kest_dma_q_send_completion(kest_dma_q *pub, const void *cqe, size_t len)
{
    sim_dmaq *q = q_of(pub, "kest_dma_q_send_completion");
    if (!q || !cqe)
        return -22;
    scoped_owner own(q->owner, "DMA queue", pub, "kest_dma_q_send_completion");
    if (!own.ok())
        return -16;
    if (len != 16)
        return -22;
    if (send_busy_hit() || q->count == q->cap)
        return -11;
    kest_nvme_sq *sq = q->sq.load(std::memory_order_acquire);
    if (!sq)
        return -22;
    // The CQ entry is reserved now, so a full CQ is refused here with -11 while the caller can
    // still retry. The ring check comes first, so a refusal for lack of slots leaves no
    // reservation behind.
    if (!cq_reserve(sq->cq))
        return -11;
    dma_op &op = q->ring[slot_after(q)];
    op.kind = op_kind::send;
    op.comp = nullptr;
    op.cq = sq->cq;
    op.ready_at = q->progress_calls + fault_value(knob::delay);
    memcpy(op.cqe, cqe, 16);
    q->count++;
    q->n.pub.free_send_slots--;
    if (!q->ckeys.empty()) {
        uint16_t cid;
        // Bytes 12 and 13 of an NVMe completion carry the command id.
        memcpy(&cid, op.cqe + 12, 2);
        if (q->cid_map[cid] >= 0)
            release_ckey(q, q->cid_map[cid]); // the command is answered: its key goes
    }
    return 0;
}
