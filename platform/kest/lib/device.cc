// Emulated NVMe device: registers, state, namespaces, counters, SQ/CQ/SQ-backend objects, keys.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include <nvme/types.h>

#include <rdma_plat.h>
#include "platform/kest/lib/internal.h"

namespace kestsim {

namespace {

// Upper bound on the per-device shift table. With a manager limit of 1000 the table covers NSIDs 0
// to 1000; with a limit of 10000 it stops at 4096, and higher NSIDs are not tracked in ns_shift.
constexpr uint32_t ns_table_max = 4096;

// Turns a public handle into the internal device by way of the node that embeds it. Null and
// handles that fail the magic check both give nullptr, so an entry point needs only one test; call
// is the name passed to the check.
sim_dev *dev_of(kest_device *pub, const char *call)
{
    if (!pub)
        return nullptr;
    sim_dev *d = node<kest_device, sim_dev>::of(pub)->impl;
    return check_live(d, d->magic, call) ? d : nullptr;
}

// Same conversion for a context handle. The public functions that start from a kest_context go
// through here before they touch c->mu or the lists behind it.
sim_ctx *ctx_impl(kest_context *pub)
{
    if (!pub)
        return nullptr;
    sim_ctx *c = node<kest_context, sim_ctx>::of(pub)->impl;
    return check_live(c, c->magic, "context call") ? c : nullptr;
}

// Register words of the 64-byte image: offset, width.
struct reg_word {
    uint32_t off;
    uint32_t width;
};
// Registers that snapshot copies, each at the width it is accessed with. Bytes of the image
// outside these words are not written by snapshot, so a register missing from this table does not
// show up in a query.
constexpr reg_word image_words[] = {
    {NVME_REG_CAP, 8},  {NVME_REG_VS, 4},   {NVME_REG_INTMS, 4}, {NVME_REG_INTMC, 4}, {NVME_REG_CC, 4},
    {0x18, 4},          {NVME_REG_CSTS, 4}, {NVME_REG_NSSR, 4},  {NVME_REG_AQA, 4},   {NVME_REG_ASQ, 8},
    {NVME_REG_ACQ, 8},  {NVME_REG_CMBLOC, 4}, {NVME_REG_CMBSZ, 4},
};

// Copies the live registers into a byte image with one load per register, so a 64-bit register is
// not put together from two separate reads. The words are read one after another, so the image as
// a whole is not a single instant. memcpy frees img from any alignment requirement.
void snapshot(const mapping &m, uint8_t *img)
{
    for (const reg_word &w : image_words) {
        if (w.width == 8) {
            uint64_t v = load(m.reg64(w.off));
            memcpy(img + w.off, &v, 8);
        } else {
            uint32_t v = load(m.reg32(w.off));
            memcpy(img + w.off, &v, 4);
        }
    }
}

// Opposite direction of snapshot, for a single register: takes the bytes at the register's own
// offset in img and writes them with one store. Any width other than 8 is handled as 4.
void store_word(const mapping &m, const uint8_t *img, uint32_t off, uint32_t width)
{
    if (width == 8) {
        uint64_t v;
        memcpy(&v, img + off, 8);
        store(m.reg64(off), v);
    } else {
        uint32_t v;
        memcpy(&v, img + off, 4);
        store(m.reg32(off), v);
    }
}

// Looks for a set by ID and kind. Both kinds draw IDs from the same sequence, so the is_sq test
// stops an SQ set's ID from being accepted where a controller set is wanted. Destroyed sets stay
// in the list and are skipped by their flag.
counter_set *find_counters(sim_ctx *c, uint32_t id, bool is_sq)
{
    std::lock_guard<std::mutex> lk(c->mu);
    for (auto &s : c->counters)
        if (s->id == id && s->is_sq == is_sq && !s->destroyed.load())
            return s.get();
    return nullptr;
}

// Builds two objects: the counter_set, owned by c->counters, and the public node returned to the
// caller, which only points at it. Devices and SQs keep a raw pointer to the set, so its lifetime
// must not depend on the caller's handle.
template <typename Pub> Pub *new_counters(sim_ctx *c, bool is_sq)
{
    auto set = std::make_unique<counter_set>();
    auto *n = new node<Pub, counter_set>{};
    n->impl = set.get();
    set->is_sq = is_sq;
    set->ctx = c;
    // Only shard 0 is preset, yet the total is near its wrap whichever shard is used, since
    // query_counters adds the shards up. The casts cut the preset to each field: 0xFFFFFFFF gives
    // 0xFFFFFFFF units and 0xFFFF commands, so one more command brings the command total to 0.
    if (uint64_t preset = fault_value(knob::counters)) {
        // Start near the wrap of each field.
        set->part[0].units_read.store(static_cast<uint32_t>(preset));
        set->part[0].units_written.store(static_cast<uint32_t>(preset));
        set->part[0].read_cmds.store(static_cast<uint16_t>(preset));
        set->part[0].write_cmds.store(static_cast<uint16_t>(preset));
    }
    set->pub = n;
    // The ID is assigned and the set is listed under one hold of the lock, so find_counters cannot
    // meet a set that has no ID yet, and two creators cannot get the same one.
    std::lock_guard<std::mutex> lk(c->mu);
    set->id = c->next_counter_id++;
    n->pub.id = set->id;
    c->counters.push_back(std::move(set));
    return &n->pub;
}

template <typename Pub> int destroy_counters(Pub *pub)
{
    if (!pub)
        return -22;
    auto *n = node<Pub, counter_set>::of(pub);
    counter_set *s = n->impl;
    if (!check_live(s, s->magic, "destroy counters") || s->destroyed.exchange(true))
        return -22;
    n->impl = nullptr;
    // Only the public node is retired here. The counter_set stays in c->counters because an open
    // device or a live SQ may still be adding to it.
    quarantine(n, [](void *p) { delete static_cast<node<Pub, counter_set> *>(p); });
    return 0;
}

// Sums the shards into the caller's public structure. The loads are relaxed and separate, so while
// commands are completing the four totals may belong to slightly different moments. On -22 the
// previous data is left as it was.
template <typename Pub> int query_counters(Pub *pub)
{
    if (!pub)
        return -22;
    counter_set *s = node<Pub, counter_set>::of(pub)->impl;
    if (!s || !check_live(s, s->magic, "query counters") || s->destroyed.load())
        return -22;
    uint32_t ur = 0, uw = 0;
    uint16_t rc = 0, wc = 0;
    for (const counter_set::shard &p : s->part) {
        ur += p.units_read.load(std::memory_order_relaxed);
        uw += p.units_written.load(std::memory_order_relaxed);
        // The addition is done in int, so the cast is what makes the total wrap at 16 bits: 65535
        // + 1 becomes 0, as a single 16-bit counter would.
        rc = static_cast<uint16_t>(rc + p.read_cmds.load(std::memory_order_relaxed));
        wc = static_cast<uint16_t>(wc + p.write_cmds.load(std::memory_order_relaxed));
    }
    pub->data.units_read = ur;
    pub->data.units_written = uw;
    pub->data.read_cmds = rc;
    pub->data.write_cmds = wc;
    return 0;
}

// Wakes every waiter on the word. The operation is not marked FUTEX_PRIVATE_FLAG, so it also
// reaches waiters in another process that shares the mapping.
void futex_wake(uint32_t *word)
{
    syscall(SYS_futex, word, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}

// Spin lock over the CQ's tail, phase, last head and reservation count. It is not recursive: a
// thread that takes it twice spins forever. Keep the sections under it short and free of blocking
// calls.
void lock_cq(kest_nvme_cq *cq)
{
    while (cq->lock.test_and_set(std::memory_order_acquire))
        ;
}
void unlock_cq(kest_nvme_cq *cq)
{
    cq->lock.clear(std::memory_order_release);
}

} // namespace

// Counts one command and its units in the shard picked by SQ ID. Different SQs can land on the
// same shard, for instance IDs 0 and shards, so the fields still need atomic adds. Relaxed order
// is enough because nothing else is published through them.
void counter_set::add(uint32_t sq_id, bool write, uint32_t units)
{
    shard &p = part[sq_id % shards];
    if (write) {
        p.units_written.fetch_add(units, std::memory_order_relaxed);
        p.write_cmds.fetch_add(1, std::memory_order_relaxed);
    } else {
        p.units_read.fetch_add(units, std::memory_order_relaxed);
        p.read_cmds.fetch_add(1, std::memory_order_relaxed);
    }
}

// Claims room for one future CQE. Each success must be followed by exactly one cq_post or
// cq_unreserve, or the slot stays counted as taken. A false return changes no reservation, so the
// caller can try again once the host has moved its head.
bool cq_reserve(kest_nvme_cq *cq)
{
    const mapping &m = cq->dev->fn->map;
    const uint32_t entries = cq->entries;
    lock_cq(cq);
    // The head doorbell is the host's line: read it only when the last head seen leaves no room.
    uint32_t used = cq->tail >= cq->last_head ? cq->tail - cq->last_head : cq->tail + entries - cq->last_head;
    // One slot stays empty, as a full ring would otherwise have tail equal to head and look empty.
    // With 8 entries, 4 used and 3 reserved, 7 >= 7 forces a fresh read of the doorbell; if the
    // head has moved from 6 to 7, used drops to 3 and 3 + 3 < 7 lets the reservation through.
    if (used + cq->reserved >= entries - 1u) {
        uint32_t head = load(m.cq_head_db(cq->id));
        if (head >= entries)
            fetch_add(m.hdr()->host_faults, 1u); // host fault: keep the last good head
        else
            cq->last_head = head;
        used = cq->tail >= cq->last_head ? cq->tail - cq->last_head : cq->tail + entries - cq->last_head;
    }
    bool ok = used + cq->reserved < entries - 1u;
    if (ok)
        cq->reserved++;
    unlock_cq(cq);
    return ok;
}

// Gives back a reservation that will not be posted. Do not call it after cq_post, which consumes
// the reservation itself on every path.
void cq_unreserve(kest_nvme_cq *cq)
{
    lock_cq(cq);
    cq->reserved--;
    unlock_cq(cq);
}

// Writes one 16-byte CQE at the tail and raises the interrupt. It makes no check for room: the
// caller must hold a reservation from cq_reserve. When the function is unusable or the slot cannot
// be resolved, the CQE is counted and discarded, and tail and phase stay put so the host sees no
// gap.
void cq_post(kest_nvme_cq *cq, const uint8_t *cqe)
{
    sim_fn *fn = cq->dev->fn;
    const mapping &m = fn->map;
    lock_cq(cq);
    cq->reserved--;
    if (!fn->usable()) {
        unlock_cq(cq);
        fetch_add(m.hdr()->dropped, 1u);
        return;
    }
    // The cached pointer exists when the whole ring resolved at creation. Otherwise each slot is
    // translated on its own: tail 3 is the 16 bytes at base + 48.
    uint8_t *p = cq->ring ? cq->ring + size_t(cq->tail) * 16 : m.host_ptr(cq->base + uint64_t(cq->tail) * 16, 16);
    if (!p) {
        unlock_cq(cq);
        fetch_add(m.hdr()->host_faults, 1u);
        return;
    }
    uint32_t dw[4];
    memcpy(dw, cqe, 16);
    uint32_t phase_bit = 1u << 16;
    // For a cc queue the phase is filled in here, replacing whatever the caller supplied. For the
    // other type the caller must already have set it; a mismatch is reported and the CQE is still
    // written with the caller's bit.
    if (cq->type == kest_nvme_q_type::cc) {
        dw[3] = (dw[3] & ~phase_bit) | (cq->phase ? phase_bit : 0);
    } else if (((dw[3] & phase_bit) != 0) != (cq->phase != 0)) {
        unlock_cq(cq);
        report_misuse(misuse_kind::cqe_phase, "CQ %u: CQE phase %u, the CQ's phase is %u", cq->id,
                      (dw[3] >> 16) & 1, cq->phase);
        lock_cq(cq);
    }
    // The last dword carries the phase bit that tells the host the entry is new, so it goes last
    // and with release order. A host that sees the new phase then also sees the first three
    // dwords; storing it earlier could expose a half-written entry.
    auto *w = reinterpret_cast<uint32_t *>(p);
    for (int i = 0; i < 3; i++)
        store(w[i], dw[i], std::memory_order_relaxed);
    store(w[3], dw[3], std::memory_order_release);
    // Each pass over the ring flips the phase, which is how the host tells new entries from those
    // of the pass before. With 4 entries and phase 1, posting at tail 3 moves the tail to 0 and
    // the phase to 0.
    if (++cq->tail == cq->entries) {
        cq->tail = 0;
        cq->phase ^= 1;
    }
    // Copied while the lock is held so that the interrupt, which may cost a system call, is raised
    // after unlocking and without reading the CQ again.
    bool irq = !cq->no_irq;
    uint16_t vec = cq->vector;
    unlock_cq(cq);
    if (irq) {
        irq_word &iw = m.irq()[vec];
        // The count must move before waiters is read. In the other order a waiter could register
        // in between, go to sleep on the old count and get no wake-up.
        fetch_add(iw.count, 1u);
        if (load(iw.waiters))
            futex_wake(&iw.count);
    }
}

} // namespace kestsim

using namespace kestsim;

// ---- counters ----

extern "C" kest_nvme_ctrl_counters *kest_nvme_create_ctrl_counters(kest_context *pub)
{
    // Controller counters hang off the context, not a device, because kest_open_device needs the
    // ID of an existing set.
    sim_ctx *c = ctx_impl(pub);
    if (!c || fault_hit(knob::create_ctrl_counters))
        return nullptr;
    return new_counters<kest_nvme_ctrl_counters>(c, false);
}

extern "C" int kest_nvme_destroy_ctrl_counters(kest_nvme_ctrl_counters *set)
{
    return destroy_counters(set);
}

extern "C" kest_nvme_sq_counters *kest_nvme_create_sq_counters(kest_device *pub)
{
    sim_dev *d = dev_of(pub, "kest_nvme_create_sq_counters");
    if (!d || fault_hit(knob::create_sq_counters))
        return nullptr;
    // Created through a device but kept in the context's list, where kest_nvme_create_sq later
    // finds it by ID.
    return new_counters<kest_nvme_sq_counters>(d->ctx, true);
}

extern "C" int kest_nvme_destroy_sq_counters(kest_nvme_sq_counters *set)
{
    return destroy_counters(set);
}

extern "C" int kest_nvme_query_ctrl_counters(kest_nvme_ctrl_counters *set)
{
    return query_counters(set);
}

extern "C" int kest_nvme_query_sq_counters(kest_nvme_sq_counters *set)
{
    return query_counters(set);
}

// ---- device ----

extern "C" kest_device *kest_open_device(kest_context *cpub, const kest_device_attr *attr)
{
    // Opens a PF or VF in three stages: find the function under the context lock, claim it, then
    // build the device and publish it in fn->dev. The claim is the last step that can fail, so no
    // error path has anything to undo.
    sim_ctx *c = ctx_impl(cpub);
    if (!c || !attr || fault_hit(knob::open_device))
        return nullptr;
    sim_fn *fn = nullptr;
    {
        std::lock_guard<std::mutex> lk(c->mu);
        auto &pfs = c->pfs[0];
        if (attr->pf_index >= pfs.size())
            return nullptr;
        sim_fn *pf = pfs[attr->pf_index];
        // A type that is neither PF nor VF, or a VF index at or above the PF's current num_vfs,
        // leaves fn null and is refused below, together with functions that are already open or
        // unplugged.
        if (attr->type == kest_pci_type::nvme_pf)
            fn = pf;
        else if (attr->type == kest_pci_type::nvme_vf && attr->vf_index < pf->rec->pub.num_vfs)
            fn = pf->vfs[attr->vf_index];
        if (!fn || fn->dev || !load(fn->hdr()->plugged))
            return nullptr;
    }
    // Must stay outside the block above: find_counters takes c->mu itself, and a std::mutex cannot
    // be locked twice by one thread. Opening without a live controller counter set fails.
    counter_set *ctrs = find_counters(c, attr->ctrl_counters_id, false);
    if (!ctrs || fn_claim(fn) != 0)
        return nullptr;
    auto *d = new sim_dev;
    d->n.impl = d;
    d->ctx = c;
    d->fn = fn;
    d->attr = *attr;
    d->ctrl_counters = ctrs;
    d->max_nsid = c->desc.max_nsid < ns_table_max ? c->desc.max_nsid : ns_table_max;
    // One entry more than the highest NSID, so the table is indexed by NSID directly and entry 0
    // goes unused. A shift of 0 marks a free NSID, which cannot clash with a real one because
    // namespaces are accepted only with shifts 9 to 16.
    d->ns_shift.reset(new std::atomic<uint8_t>[d->max_nsid + 1]);
    for (uint32_t i = 0; i <= d->max_nsid; i++)
        d->ns_shift[i].store(0, std::memory_order_relaxed);
    snapshot(fn->map, d->image);
    d->n.pub.pci = &fn->rec->pub;
    // The public bar pointer refers to the image inside the device object. It therefore shows the
    // registers as of the open or the latest kest_nvme_query_device, not live values, and must not
    // be used after the device is closed.
    d->n.pub.bar = d->image;
    d->n.pub.bar_len = sizeof(d->image);
    d->n.pub.db_base = nvme_db_base;
    {
        // Published only once every field is filled in, so code that reads fn->dev under the lock
        // finds a complete device.
        std::lock_guard<std::mutex> lk(c->mu);
        fn->dev = d;
    }
    c->open_devices.fetch_add(1);
    return &d->n.pub;
}

extern "C" int kest_close_device(kest_device *pub)
{
    sim_dev *d = dev_of(pub, "kest_close_device");
    if (!d)
        return -22;
    // SQs, CQs and namespaces hold raw pointers to the device and their destroy functions use
    // them, so the close is refused with -16 until all three counts are zero. The device stays
    // open and the call can be repeated.
    if (d->live_sqs.load() || d->live_cqs.load() || d->live_ns.load()) {
        report_misuse(misuse_kind::teardown_order, "kest_close_device %p: %d SQs, %d CQs, %d namespaces still live",
                      static_cast<void *>(pub), d->live_sqs.load(), d->live_cqs.load(), d->live_ns.load());
        return -16;
    }
    {
        // The link is cleared before the claim is released. The other way round, a new open could
        // claim the function and set fn->dev, only to have it wiped here.
        std::lock_guard<std::mutex> lk(d->ctx->mu);
        d->fn->dev = nullptr;
    }
    fn_release(d->fn);
    d->ctx->open_devices.fetch_sub(1);
    d->magic = magic_dead;
    quarantine(d, [](void *p) { delete static_cast<sim_dev *>(p); });
    return 0;
}

// Takes a fresh register snapshot and returns it with the enable, VF and hot-plug state. The owner
// guard refuses with -16 when it cannot be taken; d->mu then keeps the copy apart from a
// concurrent kest_nvme_modify_device.
extern "C" int kest_nvme_query_device(kest_device *pub, nvme_dev_state *state)
{
    sim_dev *d = dev_of(pub, "kest_nvme_query_device");
    if (!d || !state)
        return -22;
    scoped_owner own(d->owner, "device", pub, "kest_nvme_query_device");
    if (!own.ok())
        return -16;
    if (fault_hit(knob::query))
        return -5;
    std::lock_guard<std::mutex> lk(d->mu);
    fn_header *h = d->fn->hdr();
    snapshot(d->fn->map, d->image);
    memset(state, 0, sizeof(*state));
    state->enabled = load(h->enabled) ? 1 : 0;
    memcpy(state->bar, d->image, sizeof(d->image));
    // For a VF both fields keep the zeros from the memset. For a PF the VF count is capped at the
    // function's total: a stored 9 with a total of 4 is returned as 4.
    if (!h->is_vf) {
        uint32_t n = load(h->num_vfs);
        state->num_vfs = static_cast<uint16_t>(n > h->total_vfs ? h->total_vfs : n);
        state->hotplug_state = static_cast<uint8_t>(load(h->hotplug_state));
    }
    return 0;
}

// Writes the register groups selected by mask from the caller's image to the live registers. Bits
// outside the low four are refused before anything is stored. d->image is not updated, so the new
// values appear there only after the next query.
extern "C" int kest_nvme_modify_device(kest_device *pub, uint32_t mask, const nvme_dev_state *state)
{
    sim_dev *d = dev_of(pub, "kest_nvme_modify_device");
    if (!d || !state)
        return -22;
    if (mask & ~uint32_t(0xF))
        return -22;
    // The hot-unplug request comes from the application thread and takes only the mutex.
    std::optional<scoped_owner> own;
    // The owner guard is taken as soon as any bit besides the hot-plug one is set, and the
    // optional keeps it held until the function returns. A hot-plug request alone can thus run
    // while another thread owns the device.
    if (mask & ~uint32_t(KEST_NVME_MODIFY_HOTPLUG))
        own.emplace(d->owner, "device", pub, "kest_nvme_modify_device");
    if (own && !own->ok())
        return -16;
    if (fault_hit(knob::modify))
        return -5;
    // Held over all the stores, so a query on this device cannot return a new ASQ next to an old
    // ACQ from the same call.
    std::lock_guard<std::mutex> lk(d->mu);
    const mapping &m = d->fn->map;
    const uint8_t *img = state->bar;
    if (mask & KEST_NVME_MODIFY_CAP_VS_CSTS) {
        store_word(m, img, NVME_REG_CAP, 8);
        store_word(m, img, NVME_REG_VS, 4);
        store_word(m, img, NVME_REG_CSTS, 4);
    }
    if (mask & KEST_NVME_MODIFY_CC)
        store_word(m, img, NVME_REG_CC, 4);
    if (mask & KEST_NVME_MODIFY_ADMINQ) {
        store_word(m, img, NVME_REG_AQA, 4);
        store_word(m, img, NVME_REG_ASQ, 8);
        store_word(m, img, NVME_REG_ACQ, 8);
    }
    if (mask & KEST_NVME_MODIFY_HOTPLUG) {
        uint8_t v = state->hotplug_state;
        if (v != 0 && v != 2) {
            report_misuse(misuse_kind::bad_value, "kest_nvme_modify_device: hot-plug state %u", v);
            return -22;
        }
        store(d->fn->hdr()->hotplug_state, uint32_t(v));
    }
    return 0;
}

// Only raises the initialised flag, with release order so that a thread reading it with acquire
// also sees the writes made before this call. Calling it again has no further effect.
extern "C" int kest_nvme_init_device(kest_device *pub)
{
    sim_dev *d = dev_of(pub, "kest_nvme_init_device");
    if (!d)
        return -22;
    scoped_owner own(d->owner, "device", pub, "kest_nvme_init_device");
    if (!own.ok())
        return -16;
    if (fault_hit(knob::init_device))
        return -5;
    d->initialised.store(true, std::memory_order_release);
    return 0;
}

// Lowers the flag again and leaves queues and namespaces alone; live objects are checked for in
// kest_close_device.
extern "C" int kest_nvme_teardown_device(kest_device *pub)
{
    sim_dev *d = dev_of(pub, "kest_nvme_teardown_device");
    if (!d)
        return -22;
    scoped_owner own(d->owner, "device", pub, "kest_nvme_teardown_device");
    if (!own.ok())
        return -16;
    d->initialised.store(false, std::memory_order_release);
    return 0;
}

// ---- namespaces ----

extern "C" kest_nvme_namespace *kest_nvme_create_namespace(kest_device *pub, const nvme_ns_create_params *p)
{
    sim_dev *d = dev_of(pub, "kest_nvme_create_namespace");
    if (!d || !p || fault_hit(knob::create_namespace))
        return nullptr;
    // The shift is the base-2 logarithm of the block size, so 9 to 16 means 512 to 65536 bytes.
    if (p->lba < 9 || p->lba > 16) {
        report_misuse(misuse_kind::bad_value, "kest_nvme_create_namespace: LBA shift %u (9 to 16 expected)", p->lba);
        return nullptr;
    }
    if (p->src == 0 || p->src > d->ctx->desc.max_nsid)
        return nullptr;
    // Held across the test and the store below, so two threads creating the same NSID cannot both
    // find it free.
    std::lock_guard<std::mutex> lk(d->mu);
    if (p->src <= d->max_nsid) {
        if (d->ns_shift[p->src].load())
            return nullptr; // that NSID is taken on this device
        d->ns_shift[p->src].store(static_cast<uint8_t>(p->lba), std::memory_order_relaxed);
    }
    auto *ns = new kest_nvme_namespace;
    ns->dev = d;
    ns->params = *p;
    d->live_ns.fetch_add(1);
    return ns;
}

extern "C" int kest_nvme_destroy_namespace(kest_nvme_namespace *ns)
{
    if (!ns || !check_live(ns, ns->magic, "kest_nvme_destroy_namespace"))
        return -22;
    sim_dev *d = ns->dev;
    std::lock_guard<std::mutex> lk(d->mu);
    // Setting the shift back to 0 is what frees the NSID for a later create on this device.
    if (ns->params.src <= d->max_nsid)
        d->ns_shift[ns->params.src].store(0, std::memory_order_relaxed);
    d->live_ns.fetch_sub(1);
    ns->magic = magic_dead;
    quarantine(ns, [](void *p) { delete static_cast<kest_nvme_namespace *>(p); });
    return 0;
}

// ---- CQ ----

extern "C" kest_nvme_cq *kest_nvme_create_cq(kest_device *pub, const kest_nvme_cq_attr *a)
{
    sim_dev *d = dev_of(pub, "kest_nvme_create_cq");
    if (!d || !a || fault_hit(knob::create_cq))
        return nullptr;
    const manager_desc &m = d->ctx->desc;
    // At least 2 entries are needed because one slot always stays empty: a ring of 1 could never
    // take a CQE. The ID must lie below both the manager's limit and max_queues.
    if ((a->type != kest_nvme_q_type::sqe_only && a->type != kest_nvme_q_type::cc) || a->id >= m.max_cqs ||
        a->id >= max_queues || a->entries < 2 || a->entries > m.max_nvme_qdepth)
        return nullptr;
    if (a->no_interrupts && !m.cq_no_interrupts)
        return nullptr;
    // The vector later indexes the interrupt words in cq_post, so it is checked against the MSI-X
    // count. With interrupts off it is not used and not checked.
    if (!a->no_interrupts && a->vector >= d->fn->hdr()->num_msix)
        return nullptr;
    auto *cq = new kest_nvme_cq;
    cq->dev = d;
    cq->id = a->id;
    cq->base = a->base;
    cq->entries = a->entries;
    cq->vector = a->vector;
    cq->no_irq = a->no_interrupts;
    cq->type = a->type;
    cq->epoch = load(d->fn->hdr()->reset_epoch);
    // A null result is not an error: cq_post then translates the ring one entry at a time.
    cq->ring = d->fn->map.host_ptr(a->base, uint64_t(a->entries) * 16);
    // A new queue starts at 0: a head left by an earlier queue of this id means nothing to it.
    store(d->fn->map.cq_head_db(a->id), 0u);
    d->live_cqs.fetch_add(1);
    return cq;
}

extern "C" int kest_nvme_destroy_cq(kest_nvme_cq *cq)
{
    if (!cq || !check_live(cq, cq->magic, "kest_nvme_destroy_cq"))
        return -22;
    // Paired SQs keep a raw pointer to this CQ, and destroying them decrements its count, so they
    // have to go first.
    if (cq->paired_sqs.load()) {
        report_misuse(misuse_kind::teardown_order, "kest_nvme_destroy_cq: CQ %u still paired with %d SQs", cq->id,
                      cq->paired_sqs.load());
        return -16;
    }
    cq->dev->live_cqs.fetch_sub(1);
    cq->magic = magic_dead;
    quarantine(cq, [](void *p) { delete static_cast<kest_nvme_cq *>(p); });
    return 0;
}

// ---- SQ ----

void dmaq_link(void *dmaq, kest_nvme_sq *sq); // dma.cc
void dmaq_unlink(void *dmaq, kest_nvme_sq *sq);

extern "C" kest_nvme_sq *kest_nvme_create_sq(kest_device *pub, const kest_nvme_sq_attr *a)
{
    sim_dev *d = dev_of(pub, "kest_nvme_create_sq");
    if (!d || !a || fault_hit(knob::create_sq))
        return nullptr;
    const manager_desc &m = d->ctx->desc;
    if ((a->type != kest_nvme_q_type::sqe_only && a->type != kest_nvme_q_type::cc) || a->id >= m.max_sqs ||
        a->id >= max_queues || a->entries < 2 || a->entries > m.max_nvme_qdepth)
        return nullptr;
    // The paired CQ must be live and belong to the same device, since the SQ keeps the pointer for
    // its whole life.
    if (!a->cq || !check_live(a->cq, a->cq->magic, "kest_nvme_create_sq (paired CQ)") || a->cq->dev != d)
        return nullptr;
    auto *sq = new kest_nvme_sq;
    sq->dev = d;
    sq->id = a->id;
    sq->base = a->base;
    sq->entries = a->entries;
    sq->type = a->type;
    sq->cq = a->cq;
    // Queue 0 and a counters ID of 0 get no counters. An ID that matches no live SQ set also
    // leaves the pointer null, and the SQ is still created.
    sq->counters = a->id && a->counters_id ? find_counters(d->ctx, a->counters_id, true) : nullptr;
    sq->epoch = load(d->fn->hdr()->reset_epoch);
    sq->ring = d->fn->map.host_ptr(a->base, uint64_t(a->entries) * 64);
    // Read once, at creation, and it fixes how the SQ gets its queue pair: true means through
    // kest_nvme_create_sq_be, false through kest_nvme_modify_sq. Each of those refuses the other
    // sort.
    sq->fe_only = fault_value(knob::fe_only) != 0;
    // A new queue starts at 0: a tail left by an earlier queue of this id would replay its old entries.
    store(d->fn->map.sq_tail_db(a->id), 0u);
    a->cq->paired_sqs.fetch_add(1);
    d->live_sqs.fetch_add(1);
    return sq;
}

extern "C" int kest_nvme_destroy_sq(kest_nvme_sq *sq)
{
    if (!sq || !check_live(sq, sq->magic, "kest_nvme_destroy_sq"))
        return -22;
    // Unlike the CQ case, this is reported but does not stop the destroy. Both pointers are cut,
    // so a later kest_nvme_destroy_sq_be finds no SQ and only retires the backend.
    if (sq->be) {
        report_misuse(misuse_kind::teardown_order, "kest_nvme_destroy_sq: SQ %u still has its backend", sq->id);
        sq->be->sq = nullptr;
        sq->be = nullptr;
    }
    // Taken off the DMA queue before the SQ is marked dead, so the queue is not left with a link
    // to a retired object.
    if (sq->dmaq)
        dmaq_unlink(sq->dmaq, sq);
    sq->cq->paired_sqs.fetch_sub(1);
    sq->dev->live_sqs.fetch_sub(1);
    sq->magic = magic_dead;
    quarantine(sq, [](void *p) { delete static_cast<kest_nvme_sq *>(p); });
    return 0;
}

extern "C" bool kest_nvme_sq_is_fe_only(kest_nvme_sq *sq)
{
    if (!sq || !check_live(sq, sq->magic, "kest_nvme_sq_is_fe_only"))
        return false;
    return sq->fe_only;
}

// Attaches a queue pair to an SQ. An SQ holds one at a time: linking a second returns -16 until
// unlink_sq has cleared the first.
static int link_sq(kest_nvme_sq *sq, ibv_qp *qp)
{
    if (sq->qp)
        return -16;
    void *owner = verbs_qp_owner(qp);
    sq->qp = qp;
    if (owner)
        dmaq_link(owner, sq); // a DMA queue's firmware queue pair: deliver there
    return 0;                 // any other queue pair: offloaded, nothing is delivered
}

// Undoes link_sq for both kinds of queue pair. An offloaded one never went through dmaq_link,
// hence the test. On an SQ that is not linked it changes nothing.
static void unlink_sq(kest_nvme_sq *sq)
{
    if (sq->dmaq)
        dmaq_unlink(sq->dmaq, sq);
    sq->qp = nullptr;
}

extern "C" kest_nvme_sq_be *kest_nvme_create_sq_be(kest_device *pub, const kest_nvme_sq_be_attr *a)
{
    sim_dev *d = dev_of(pub, "kest_nvme_create_sq_be");
    if (!d || !a || fault_hit(knob::create_sq_be))
        return nullptr;
    kest_nvme_sq *sq = a->sq;
    // Only a front-end-only SQ without a backend qualifies, and it must belong to this device. The
    // link is made before the backend is allocated, so a refusal leaves nothing to free.
    if (!sq || !check_live(sq, sq->magic, "kest_nvme_create_sq_be") || sq->dev != d || !sq->fe_only || sq->be ||
        !a->qp)
        return nullptr;
    if (link_sq(sq, a->qp) != 0)
        return nullptr;
    auto *be = new kest_nvme_sq_be;
    be->sq = sq;
    sq->be = be;
    return be;
}

extern "C" int kest_nvme_destroy_sq_be(kest_nvme_sq_be *be)
{
    if (!be || !check_live(be, be->magic, "kest_nvme_destroy_sq_be"))
        return -22;
    // The SQ may have been destroyed first, in which case it cleared this pointer. Otherwise the
    // queue pair is detached and the SQ is free to take a new backend.
    if (be->sq) {
        unlink_sq(be->sq);
        be->sq->be = nullptr;
    }
    be->magic = magic_dead;
    quarantine(be, [](void *p) { delete static_cast<kest_nvme_sq_be *>(p); });
    return 0;
}

extern "C" int kest_nvme_modify_sq(kest_nvme_sq *sq, uint32_t mask, const nvme_sq_link_params *p)
{
    if (!sq || !check_live(sq, sq->magic, "kest_nvme_modify_sq") || !p)
        return -22;
    if (fault_hit(knob::modify_sq))
        return -5;
    // The mask must be exactly the link bit; an extra bit is refused, not ignored.
    if (mask != KEST_NVME_MODIFY_SQ_LINK || sq->fe_only)
        return -22;
    switch (p->state) {
    case kest_sq_link_state::link:
        return p->qp ? link_sq(sq, p->qp) : -22;
    case kest_sq_link_state::unlink:
        // Succeeds even when the SQ has no queue pair, so unlinking twice is harmless.
        unlink_sq(sq);
        return 0;
    }
    // Reached when the state holds a value other than the two handled above.
    return -22;
}

// ---- keys ----

extern "C" ibv_mr *kest_reg_mr(ibv_pd *pd, void *addr, size_t len)
{
    if (!verbs_is_pd(pd))
        return nullptr;
    // Local write is included because verbs requires it whenever remote write is granted.
    return rdma_plat_reg_mr(pd, addr, len,
                            IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ | IBV_ACCESS_REMOTE_WRITE);
}

extern "C" int kest_dereg_mr(ibv_mr *mr)
{
    return mr ? rdma_plat_dereg_mr(mr) : -22;
}

extern "C" kest_cross_mkey *kest_create_cross_mkey(ibv_pd *pd, kest_device *pub)
{
    sim_dev *d = dev_of(pub, "kest_create_cross_mkey");
    if (!d || !verbs_is_pd(pd) || fault_hit(knob::cross_mkey))
        return nullptr;
    if (pd->context != d->ctx->n.pub.ibv_ctx)
        return nullptr; // keys are made on the manager's own protection domains
    // The key covers a function, not a buffer: it is created with no address and length 0, and
    // kestsim_resolve translates the host address given with each access.
    uint32_t id = key_create(key_kind::cross, pd, d->fn, nullptr, 0);
    if (!id)
        return nullptr;
    auto *k = new kest_cross_mkey{};
    k->id = id;
    return k;
}

extern "C" int kest_destroy_cross_mkey(kest_cross_mkey *key)
{
    if (!key)
        return -22;
    key_view v;
    // Confirms that the ID still names a cross key before key_destroy runs, so a handle whose key
    // is gone or of another kind gets -22.
    if (!key_lookup(key->id, v) || v.kind != key_kind::cross)
        return -22;
    key_destroy(key->id);
    key->id = 0;
    quarantine(key, [](void *p) { delete static_cast<kest_cross_mkey *>(p); });
    return 0;
}

// Translates a host address through a cross key into a local pointer. The key must be of the cross
// kind and used with the protection domain it was made on. The function's state is checked on each
// call, so a key stops resolving as soon as its function is no longer usable.
extern "C" void *kestsim_resolve(uint32_t key, ibv_pd *pd, uint64_t haddr, size_t len)
{
    key_view v;
    if (!key_lookup(key, v) || v.pd != pd || v.kind != key_kind::cross || !v.fn || !v.fn->usable())
        return nullptr;
    return v.fn->map.host_ptr(haddr, len);
}
