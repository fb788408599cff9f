/*
 * Plays a virtio PCI function from the host's side, in two layers. The register layer applies the
 * transport's rules to state kept in the function's mapping: windows chosen by select registers,
 * feature checks, and resets that the device must acknowledge. The generic driver above it
 * negotiates through those registers, builds split rings in host memory and matches used entries
 * to callbacks; the block and filesystem drivers format their requests on top of it. The order is
 * init, setup_queues, driver_ok, then submit followed by poll or wait. Callbacks run inside poll,
 * so nothing completes unless the caller polls or waits.
 */
#include "platform/kest/host/virtio_host.h"

#include <linux/fuse.h>
#include <linux/virtio_config.h>
#include <linux/virtio_pci.h>
#define VIRTIO_RING_NO_LEGACY // the legacy helpers are C only
#include <linux/virtio_ring.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/kest/common/virtio_layout.h"

namespace kesthost {

namespace vio = kestsim::vio;
using kestsim::load;
using kestsim::store;

namespace {

// Monotonic time, so a change of the wall clock cannot stretch or cut short a timeout.
uint64_t now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

} // namespace

// ---- register logic ----

uint8_t virtio_regs::read8(uint32_t off) const
{
    const kestsim::mapping &m = fn_.mapping();
    return load(*(m.bar() + vio::common_off + off));
}

// The queue registers are a window onto the queue named by the select register. A select value
// beyond the last queue leaves qw null, and the read then gives a neutral value instead of
// touching memory outside the table.
uint16_t virtio_regs::read16(uint32_t off) const
{
    const kestsim::mapping &m = fn_.mapping();
    uint16_t sel = load(vio::common16(m, vio::c_qselect));
    auto *qw = sel < vio::max_queues ? &vio::queue(m, sel) : nullptr;
    switch (off) {
    case VIRTIO_PCI_COMMON_Q_SIZE:
        // A max_size of 0 marks a queue that does not exist. It reads as size 0, which
        // setup_queues takes as unavailable.
        return qw && load(qw->max_size) ? load(qw->size) : 0;
    case VIRTIO_PCI_COMMON_Q_MSIX:
        return qw ? load(qw->msix) : VIRTIO_MSI_NO_VECTOR;
    case VIRTIO_PCI_COMMON_Q_ENABLE:
        return qw ? load(qw->enable) : 0;
    case VIRTIO_PCI_COMMON_Q_NOFF:
        return sel; // notification word q sits at notify_off + q * multiplier
    default:
        return load(vio::common16(m, off));
    }
}

// The 64-bit feature sets are seen 32 bits at a time: select 0 gives bits 0-31, select 1 gives
// bits 32-63, and a higher select reads as 0.
uint32_t virtio_regs::read32(uint32_t off) const
{
    const kestsim::mapping &m = fn_.mapping();
    if (off == VIRTIO_PCI_COMMON_DF) {
        uint32_t sel = load(vio::common32(m, vio::c_dfselect));
        uint64_t f = load(vio::state(m).device_feature);
        return sel == 0 ? static_cast<uint32_t>(f) : sel == 1 ? static_cast<uint32_t>(f >> 32) : 0;
    }
    if (off == VIRTIO_PCI_COMMON_GF) {
        uint32_t sel = load(vio::common32(m, vio::c_gfselect));
        uint64_t f = load(vio::state(m).driver_feature);
        return sel == 0 ? static_cast<uint32_t>(f) : sel == 1 ? static_cast<uint32_t>(f >> 32) : 0;
    }
    if (off >= VIRTIO_PCI_COMMON_Q_DESCLO && off <= VIRTIO_PCI_COMMON_Q_USEDHI) {
        // Each ring address is an 8-byte aligned pair of dwords. Offset 36, the high half of the
        // descriptor address, becomes 32 for the 64-bit read, and its bit 2 then picks the upper
        // half.
        uint64_t v = read64(off & ~7u);
        return off & 4 ? static_cast<uint32_t>(v >> 32) : static_cast<uint32_t>(v);
    }
    return load(vio::common32(m, off));
}

uint64_t virtio_regs::read64(uint32_t off) const
{
    const kestsim::mapping &m = fn_.mapping();
    uint16_t sel = load(vio::common16(m, vio::c_qselect));
    if (sel >= vio::max_queues)
        return 0;
    auto &qw = vio::queue(m, sel);
    switch (off) {
    case VIRTIO_PCI_COMMON_Q_DESCLO:
        return load(qw.desc);
    case VIRTIO_PCI_COMMON_Q_AVAILLO:
        return load(qw.driver);
    case VIRTIO_PCI_COMMON_Q_USEDLO:
        return load(qw.device);
    default:
        return 0;
    }
}

// Returns the driver-written registers to their reset values. The status byte is cleared after the
// queue and feature state, and the count goes up last; wait_reset_done compares that count with
// the device's acknowledgement.
void virtio_regs::reset_all(bool count)
{
    const kestsim::mapping &m = fn_.mapping();
    auto &s = vio::state(m);
    store(s.driver_feature, uint64_t{0});
    store(vio::common32(m, vio::c_dfselect), 0u);
    store(vio::common32(m, vio::c_gfselect), 0u);
    store(vio::common16(m, vio::c_msix), vio::no_vector);
    store(vio::common16(m, vio::c_qselect), uint16_t{0});
    for (uint32_t q = 0; q < vio::max_queues; q++) {
        auto &w = vio::queue(m, q);
        // The size falls back to the maximum, so a driver that reads it after a reset learns the
        // largest ring it may use.
        store(w.size, load(w.max_size));
        store(w.msix, vio::no_vector);
        store(w.enable, uint16_t{0});
        store(w.desc, uint64_t{0});
        store(w.driver, uint64_t{0});
        store(w.device, uint64_t{0});
    }
    store(vio::isr_word(m), 0u);
    store(vio::status_byte(m), uint8_t{0});
    if (count)
        kestsim::fetch_add(s.reset_count, 1u);
}

void virtio_regs::write8(uint32_t off, uint8_t v)
{
    const kestsim::mapping &m = fn_.mapping();
    if (off != VIRTIO_PCI_COMMON_STATUS)
        return; // the only byte register the driver writes
    if (v == 0) {
        reset_all(true);
        return;
    }
    // The device accepts FEATURES_OK only for features it offered, VERSION_1 among them.
    uint8_t cur = load(vio::status_byte(m));
    // Checked only when the bit goes from clear to set. A refused write of 0x0B is stored as 0x03,
    // and the driver learns of the refusal by reading the status back.
    if ((v & VIRTIO_CONFIG_S_FEATURES_OK) && !(cur & VIRTIO_CONFIG_S_FEATURES_OK)) {
        uint64_t drv = load(vio::state(m).driver_feature), dev = load(vio::state(m).device_feature);
        if ((drv & ~dev) || !(drv & (1ull << VIRTIO_F_VERSION_1)))
            v &= static_cast<uint8_t>(~VIRTIO_CONFIG_S_FEATURES_OK);
    }
    // NEEDS_RESET is the device's to set; the driver cannot clear it but by a reset.
    v = static_cast<uint8_t>((v & ~VIRTIO_CONFIG_S_NEEDS_RESET) | (cur & VIRTIO_CONFIG_S_NEEDS_RESET));
    store(vio::status_byte(m), v);
}

void virtio_regs::write16(uint32_t off, uint16_t v)
{
    const kestsim::mapping &m = fn_.mapping();
    uint16_t sel = load(vio::common16(m, vio::c_qselect));
    auto *qw = sel < vio::max_queues ? &vio::queue(m, sel) : nullptr;
    switch (off) {
    case VIRTIO_PCI_COMMON_MSIX:
        // A vector number the function lacks is stored as no_vector, so the driver finds out by
        // reading the register back.
        store(vio::common16(m, off), v < fn_.header().num_msix ? v : vio::no_vector);
        return;
    case VIRTIO_PCI_COMMON_Q_SELECT:
        store(vio::common16(m, off), v);
        return;
    case VIRTIO_PCI_COMMON_Q_SIZE:
        // The size is fixed once the queue is enabled, because both sides reduce their ring
        // indexes by it.
        if (qw && load(qw->max_size) && !load(qw->enable))
            store(qw->size, v);
        return;
    case VIRTIO_PCI_COMMON_Q_MSIX:
        // A vector the function does not have reads back as NO_VECTOR.
        if (qw)
            store(qw->msix, v < fn_.header().num_msix ? v : vio::no_vector);
        return;
    case VIRTIO_PCI_COMMON_Q_ENABLE:
        // Only a write of 1 has an effect. A queue cannot be disabled here; reset_all is what
        // clears the enable word.
        if (qw && load(qw->max_size) && v == 1)
            store(qw->enable, uint16_t{1});
        return;
    default:
        return;
    }
}

void virtio_regs::write32(uint32_t off, uint32_t v)
{
    const kestsim::mapping &m = fn_.mapping();
    switch (off) {
    case VIRTIO_PCI_COMMON_DFSELECT:
    case VIRTIO_PCI_COMMON_GFSELECT:
        store(vio::common32(m, off), v);
        return;
    case VIRTIO_PCI_COMMON_GF: {
        uint32_t sel = load(vio::common32(m, vio::c_gfselect));
        if (sel > 1)
            return;
        uint64_t &f = vio::state(m).driver_feature;
        uint64_t cur = load(f);
        // Replaces the selected half and keeps the other. With select 1 and v = 1 the result has
        // bit 32 set, which is VIRTIO_F_VERSION_1.
        uint64_t mask = sel ? 0xffffffff00000000ull : 0xffffffffull;
        store(f, (cur & ~mask) | (uint64_t(v) << (32 * sel)));
        return;
    }
    default:
        // A 32-bit write to a ring address merges with the half already stored and goes through
        // write64, so the rule against changes to an enabled queue holds for both widths.
        if (off >= VIRTIO_PCI_COMMON_Q_DESCLO && off <= VIRTIO_PCI_COMMON_Q_USEDHI) {
            uint64_t cur = read64(off & ~7u);
            uint64_t nv = off & 4 ? (cur & 0xffffffffull) | (uint64_t(v) << 32) : (cur & ~0xffffffffull) | v;
            write64(off & ~7u, nv);
        }
        return;
    }
}

void virtio_regs::write64(uint32_t off, uint64_t v)
{
    const kestsim::mapping &m = fn_.mapping();
    uint16_t sel = load(vio::common16(m, vio::c_qselect));
    if (sel >= vio::max_queues)
        return;
    auto &qw = vio::queue(m, sel);
    if (load(qw.enable))
        return; // fixed while the queue is enabled
    // Only the low offset of each pair is matched here; write32 aligns its offsets before calling.
    switch (off) {
    case VIRTIO_PCI_COMMON_Q_DESCLO:
        store(qw.desc, v);
        break;
    case VIRTIO_PCI_COMMON_Q_AVAILLO:
        store(qw.driver, v);
        break;
    case VIRTIO_PCI_COMMON_Q_USEDLO:
        store(qw.device, v);
        break;
    default:
        break;
    }
}

uint8_t virtio_regs::read_isr()
{
    // Read and clear are one atomic exchange, so a bit the device sets at the same moment is
    // either returned now or kept for the next read.
    return static_cast<uint8_t>(std::atomic_ref<uint32_t>(vio::isr_word(fn_.mapping())).exchange(0));
}

uint32_t virtio_regs::read_devcfg32(uint32_t off) const
{
    return load(*reinterpret_cast<uint32_t *>(vio::devcfg(fn_.mapping()) + off));
}

void virtio_regs::notify(uint16_t queue)
{
    const kestsim::mapping &m = fn_.mapping();
    if (queue >= vio::max_queues)
        return;
    // Each queue has its own notification word. The word receives the same number every time, so
    // it is the counter below that changes with each notification.
    store(*reinterpret_cast<uint32_t *>(m.bar() + vio::notify_off + queue * vio::notify_mult), uint32_t{queue});
    kestsim::fetch_add(vio::state(m).notifies, 1u);
}

bool virtio_regs::device_present() const
{
    return load(vio::state(fn_.mapping()).dev_open) != 0;
}

// The device acknowledges by bringing reset_ack level with reset_count. The test is for equality,
// so it still works when the counters wrap. If they already match, the call returns at once.
int virtio_regs::wait_reset_done(int timeout_ms) const
{
    const auto &s = vio::state(fn_.mapping());
    uint64_t end = now_ms() + timeout_ms;
    while (load(s.reset_ack) != load(s.reset_count)) {
        if (!device_present())
            return 0; // nobody holds the rings
        if (now_ms() > end)
            return -110;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return 0;
}

int function_level_reset(function &fn)
{
    kestsim::fn_header *h = const_cast<kestsim::fn_header *>(&fn.header());
    // An NVMe function has none of the virtio registers, so switching it off and on is the whole
    // reset here.
    if (h->kind == static_cast<uint32_t>(kestsim::fn_kind::nvme)) {
        fn.set_enabled(false);
        fn.set_enabled(true);
        return 0;
    }
    // The function is marked disabled before its registers are cleared, so code that checks the
    // flag does not take half-cleared queues for live ones.
    store(h->enabled, 0u);
    virtio_regs r(fn);
    r.reset_all(true);
    fn.set_enabled(false); // bumps the reset epoch the device watches
    fn.set_enabled(true);
    return 0;
}

// ---- generic driver ----

virtio_host::virtio_host(function &fn) : fn_(fn), regs_(fn) {}

virtio_host::~virtio_host()
{
    release_queues();
}

// Once qs_ is empty, queues() reads 0 and submit refuses any queue index.
void virtio_host::release_queues()
{
    for (auto &q : qs_)
        fn_.free(q.mem);
    qs_.clear();
}

uint8_t virtio_host::status() const
{
    return regs_.read8(VIRTIO_PCI_COMMON_STATUS);
}

uint16_t virtio_host::device_queues() const
{
    return regs_.read16(VIRTIO_PCI_COMMON_NUMQ);
}

// Pending callbacks are dropped with the queues and do not run. After a reset the driver has to go
// through init and setup_queues again.
int virtio_host::reset()
{
    regs_.write8(VIRTIO_PCI_COMMON_STATUS, 0);
    int rc = regs_.wait_reset_done(2000);
    release_queues();
    return rc;
}

void virtio_host::fail()
{
    regs_.write8(VIRTIO_PCI_COMMON_STATUS, status() | VIRTIO_CONFIG_S_FAILED);
}

// Follows the virtio start-up order: reset, ACKNOWLEDGE, DRIVER, features, FEATURES_OK. It stops
// short of DRIVER_OK, since the queues must be set up first.
int virtio_host::init(uint64_t wanted)
{
    int rc = reset();
    if (rc)
        return rc;
    regs_.write8(VIRTIO_PCI_COMMON_STATUS, VIRTIO_CONFIG_S_ACKNOWLEDGE);
    regs_.write8(VIRTIO_PCI_COMMON_STATUS, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER);
    // The select register must be written before each half is read, because the same offset serves
    // both halves.
    regs_.write32(VIRTIO_PCI_COMMON_DFSELECT, 0);
    uint64_t lo = regs_.read32(VIRTIO_PCI_COMMON_DF);
    regs_.write32(VIRTIO_PCI_COMMON_DFSELECT, 1);
    uint64_t hi = regs_.read32(VIRTIO_PCI_COMMON_DF);
    dev_features_ = lo | hi << 32;
    if (!(dev_features_ & (1ull << VIRTIO_F_VERSION_1))) {
        fail();
        return -95;
    }
    // VERSION_1 is added whatever the caller asked for, so a caller with no wishes can pass 0, as
    // the filesystem driver does. Bits the device did not offer drop out of the mask.
    features_ = dev_features_ & (wanted | 1ull << VIRTIO_F_VERSION_1);
    regs_.write32(VIRTIO_PCI_COMMON_GFSELECT, 0);
    regs_.write32(VIRTIO_PCI_COMMON_GF, static_cast<uint32_t>(features_));
    regs_.write32(VIRTIO_PCI_COMMON_GFSELECT, 1);
    regs_.write32(VIRTIO_PCI_COMMON_GF, static_cast<uint32_t>(features_ >> 32));
    regs_.write8(VIRTIO_PCI_COMMON_STATUS, status() | VIRTIO_CONFIG_S_FEATURES_OK);
    // The write alone proves nothing: a device that rejects the feature set leaves FEATURES_OK
    // clear, so the status is read again.
    if (!(status() & VIRTIO_CONFIG_S_FEATURES_OK)) {
        fail();
        return -95;
    }
    return 0;
}

int virtio_host::setup_queues(uint16_t count, uint16_t size, bool irq)
{
    release_queues();
    if (count == 0 || count > device_queues())
        return -22;
    regs_.write16(VIRTIO_PCI_COMMON_MSIX, 0); // configuration changes on vector 0
    // Takes the current count as the baseline, so earlier interrupts on vector 0 are not reported
    // as configuration changes.
    cfg_irq_seen_ = fn_.irq_count(0);
    qs_.resize(count);
    for (uint16_t i = 0; i < count; i++) {
        queue &q = qs_[i];
        regs_.write16(VIRTIO_PCI_COMMON_Q_SELECT, i);
        // After a reset and before any write, this register holds the device's maximum for the
        // selected queue.
        uint16_t max = regs_.read16(VIRTIO_PCI_COMMON_Q_SIZE);
        if (!max)
            return -22;
        uint16_t sz = size && size < max ? size : max;
        // Split rings need a power of two, because the free-running 16-bit indexes are reduced
        // modulo the size and must stay in step when they wrap at 65536. For 256, 256 & 255 is 0;
        // for 100, 100 & 99 is 96 and the size is refused.
        if (sz & (sz - 1))
            return -22;
        q.size = sz;
        // One allocation holds all three parts: 16 bytes per descriptor, then the available ring,
        // then the used ring, which must be 4-byte aligned. For 256 entries the available ring
        // starts at 4096 and takes 518 bytes, the used ring starts at 4616 and takes 2054, so 6670
        // bytes are allocated.
        uint64_t dbytes = 16ull * sz, abytes = 6ull + 2 * sz, ubytes = 6ull + 8 * sz;
        uint64_t aoff = dbytes, uoff = (aoff + abytes + 3) / 4 * 4;
        if (fn_.alloc(uoff + ubytes, 4096, q.mem))
            return -12;
        q.desc = q.mem.ptr;
        q.avail = q.mem.ptr + aoff;
        q.used = q.mem.ptr + uoff;
        q.free_list.clear();
        // Filled from the highest id down, so that taking from the back hands out descriptor 0
        // first.
        for (uint16_t d = sz; d-- > 0;)
            q.free_list.push_back(d);
        q.heads.assign(sz, {});
        // Size and addresses have to be written before the queue is enabled, since the register
        // layer ignores changes to them afterwards.
        regs_.write16(VIRTIO_PCI_COMMON_Q_SIZE, sz);
        regs_.write64(VIRTIO_PCI_COMMON_Q_DESCLO, q.mem.haddr);
        regs_.write64(VIRTIO_PCI_COMMON_Q_AVAILLO, q.mem.haddr + aoff);
        regs_.write64(VIRTIO_PCI_COMMON_Q_USEDLO, q.mem.haddr + uoff);
        regs_.write16(VIRTIO_PCI_COMMON_Q_MSIX, irq ? static_cast<uint16_t>(i + 1) : VIRTIO_MSI_NO_VECTOR);
        q.vector = regs_.read16(VIRTIO_PCI_COMMON_Q_MSIX); // NO_VECTOR when the function lacks it
        if (q.vector == VIRTIO_MSI_NO_VECTOR) {
            // Without a vector the queue is polled, so the device is told that interrupts for used
            // buffers are not wanted.
            auto *av = reinterpret_cast<vring_avail *>(q.avail);
            av->flags = VRING_AVAIL_F_NO_INTERRUPT;
        }
        regs_.write16(VIRTIO_PCI_COMMON_Q_ENABLE, 1);
    }
    return 0;
}

int virtio_host::driver_ok()
{
    regs_.write8(VIRTIO_PCI_COMMON_STATUS, status() | VIRTIO_CONFIG_S_DRIVER_OK);
    return status() & VIRTIO_CONFIG_S_DRIVER_OK ? 0 : -5;
}

uint8_t virtio_host::config_generation() const
{
    return regs_.read8(VIRTIO_PCI_COMMON_CFGGENERATION);
}

// Copies the range in aligned 32-bit reads and starts again if the generation moved meanwhile, so
// a wide field cannot mix old and new halves. For off 2 and len 7 it takes 2 bytes from word 0, 4
// from word 4 and 1 from word 8.
void virtio_host::read_config(void *dst, uint32_t off, uint32_t len) const
{
    uint8_t before, after;
    do {
        before = config_generation();
        auto *out = static_cast<uint8_t *>(dst);
        for (uint32_t i = 0; i < len;) {
            uint32_t word = (off + i) & ~3u, shift = (off + i) & 3u;
            uint32_t v = regs_.read_devcfg32(word);
            uint32_t k = 4 - shift < len - i ? 4 - shift : len - i;
            memcpy(out + i, reinterpret_cast<uint8_t *>(&v) + shift, k);
            i += k;
        }
        after = config_generation();
    } while (before != after);
}

bool virtio_host::config_changed()
{
    uint32_t c = fn_.irq_count(0);
    // The ISR is read even when the interrupt count has already changed, because the read clears
    // the bit and the same change would otherwise be reported again on the next call.
    bool isr = regs_.read_isr() & VIRTIO_PCI_ISR_CONFIG;
    bool changed = c != cfg_irq_seen_ || isr;
    cfg_irq_seen_ = c;
    return changed;
}

int virtio_host::wait_config(int timeout_ms)
{
    if (config_changed())
        return 0;
    // The baseline was taken by the check above, so a change that arrives between the two steps
    // already differs from it and is not missed.
    int rc = fn_.wait_vector(0, cfg_irq_seen_, timeout_ms);
    // Consumes the change just waited for, so that the next config_changed call does not report it
    // again.
    config_changed();
    return rc;
}

virtio_host::ring virtio_host::raw(uint16_t q) const
{
    const queue &r = qs_[q];
    return ring{r.size, r.desc, r.avail, r.used};
}

// The ring slot is filled first and the index is stored with release order, so a device that sees
// the new index also sees the slot and the descriptors written before it. avail_idx runs freely
// over 16 bits and is reduced only to find the slot.
void virtio_host::publish_raw(uint16_t qi, uint16_t head)
{
    queue &q = qs_[qi];
    auto *av = reinterpret_cast<vring_avail *>(q.avail);
    av->ring[q.avail_idx % q.size] = head;
    q.avail_idx++;
    std::atomic_ref<uint16_t>(av->idx).store(q.avail_idx, std::memory_order_release);
    regs_.notify(qi);
}

int virtio_host::submit(uint16_t qi, const vq_buf *bufs, uint32_t n, std::function<void(uint32_t)> done)
{
    if (qi >= qs_.size() || n == 0)
        return -22;
    queue &q = qs_[qi];
    // Room for the whole chain is checked before any descriptor is taken, so a refused submit
    // changes nothing and can be retried after a poll.
    if (q.free_list.size() < n)
        return -11;
    auto *d = reinterpret_cast<vring_desc *>(q.desc);
    uint16_t head = 0, prev = 0;
    // Sum of the device-writable lengths. poll uses it as the upper limit for the used length the
    // device reports.
    uint64_t writable = 0;
    for (uint32_t i = 0; i < n; i++) {
        uint16_t id = q.free_list.back();
        q.free_list.pop_back();
        d[id].addr = bufs[i].haddr;
        d[id].len = bufs[i].len;
        d[id].flags = bufs[i].write ? VRING_DESC_F_WRITE : 0;
        d[id].next = 0;
        if (bufs[i].write)
            writable += bufs[i].len;
        if (i == 0)
            head = id;
        else {
            // Links the previous descriptor to this one. The last one keeps NEXT clear, which ends
            // the chain.
            d[prev].flags |= VRING_DESC_F_NEXT;
            d[prev].next = id;
        }
        prev = id;
    }
    // The bookkeeping is stored under the head id, which is what the device returns in the used
    // ring. It is in place before the chain is published, so a completion finds its entry busy.
    auto &p = q.heads[head];
    p.busy = true;
    p.ndesc = n;
    p.writable = writable;
    p.done = std::move(done);
    q.busy++;
    publish_raw(qi, head);
    return head;
}

int virtio_host::poll(uint16_t qi)
{
    queue &q = qs_[qi];
    auto *u = reinterpret_cast<vring_used *>(q.used);
    // Acquire order makes the used entries written before this index visible. The index is read
    // once, so entries added while callbacks run are left for the next poll.
    uint16_t idx = std::atomic_ref<uint16_t>(u->idx).load(std::memory_order_acquire);
    int n = 0;
    auto *d = reinterpret_cast<vring_desc *>(q.desc);
    // The subtraction is done in 16 bits, so wrapping does no harm: idx 2 with last_used 65534
    // gives 4 new entries. More than the ring size cannot be outstanding, so that counts as a
    // device fault.
    if (static_cast<uint16_t>(idx - q.last_used) > q.size) {
        faults_++;
        return -5;
    }
    while (q.last_used != idx) {
        vring_used_elem e = u->ring[q.last_used % q.size];
        // Moves on before the entry is checked, so a faulty entry is reported once and the next
        // poll continues after it.
        q.last_used++;
        // The id is range-checked first because it then indexes heads. The busy flag catches an id
        // returned twice or never submitted.
        if (e.id >= q.size || !q.heads[e.id].busy || e.len > q.heads[e.id].writable) {
            faults_++;
            return -5;
        }
        auto &p = q.heads[e.id];
        p.busy = false;
        q.busy--;
        // Back to the free list, following the chain.
        uint16_t id = static_cast<uint16_t>(e.id);
        for (uint32_t i = 0; i < p.ndesc; i++) {
            q.free_list.push_back(id);
            id = d[id].next;
        }
        // The callback is moved out and the descriptors are already free by now, so the callback
        // may submit a new chain that reuses this same head.
        auto done = std::move(p.done);
        p.done = nullptr;
        if (done)
            done(e.len);
        n++;
    }
    return n;
}

int virtio_host::wait(uint16_t qi, int timeout_ms)
{
    uint64_t end = now_ms() + timeout_ms;
    for (;;) {
        uint16_t vec = qs_[qi].vector;
        // The interrupt count is sampled before polling. A completion that lands after the poll
        // raises the count above seen, so wait_vector does not sleep through it.
        uint32_t seen = vec != VIRTIO_MSI_NO_VECTOR ? fn_.irq_count(vec) : 0;
        int n = poll(qi);
        // A fault from poll is nonzero too and is passed on at once. One poll takes place even
        // with a timeout of 0.
        if (n)
            return n;
        uint64_t now = now_ms();
        if (now >= end)
            return -110;
        // Sleeps at most 10 ms at a time and then polls again, so a missing interrupt delays a
        // completion but does not lose it. With 4 ms left it waits 4.
        if (vec != VIRTIO_MSI_NO_VECTOR)
            fn_.wait_vector(vec, seen, static_cast<int>(end - now < 10 ? end - now : 10));
        else
            std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

// ---- virtio-blk ----

int vblk_host::open(uint16_t count, uint16_t size, bool irq)
{
    uint64_t want = 1ull << VIRTIO_BLK_F_SIZE_MAX | 1ull << VIRTIO_BLK_F_SEG_MAX | 1ull << VIRTIO_BLK_F_BLK_SIZE |
                    1ull << VIRTIO_BLK_F_FLUSH | 1ull << VIRTIO_BLK_F_MQ;
    int rc = v_.init(want);
    if (rc)
        return rc;
    refresh();
    // num_queues has a meaning only with MQ negotiated; otherwise the device has a single request
    // queue.
    uint16_t maxq = (v_.features() & (1ull << VIRTIO_BLK_F_MQ)) && cfg_.num_queues ? cfg_.num_queues : 1;
    if (count > maxq)
        count = maxq;
    if ((rc = v_.setup_queues(count, size, irq)) != 0)
        return rc;
    slots_.clear();
    slots_.resize(count);
    for (uint16_t q = 0; q < count; q++) {
        hdr_slot &s = slots_[q];
        // One 32-byte slot per descriptor, 8192 bytes for a ring of 256. A request takes at least
        // two descriptors, so the ring fills up before the slots run out.
        if (v_.fn().alloc(32ull * v_.queue_size(q), 4096, s.mem))
            return -12;
        for (uint16_t i = v_.queue_size(q); i-- > 0;)
            s.free.push_back(i);
    }
    return v_.driver_ok();
}

void vblk_host::refresh()
{
    virtio_blk_config c{};
    v_.read_config(&c, 0, sizeof(c));
    // Fields tied to a feature that is absent carry no meaning, so they are zeroed and 0 can stand
    // for "no limit given" elsewhere. Before negotiation the offered features decide instead.
    uint64_t f = v_.features() ? v_.features() : v_.device_features();
    if (!(f & (1ull << VIRTIO_BLK_F_SIZE_MAX)))
        c.size_max = 0;
    if (!(f & (1ull << VIRTIO_BLK_F_SEG_MAX)))
        c.seg_max = 0;
    if (!(f & (1ull << VIRTIO_BLK_F_BLK_SIZE)))
        c.blk_size = 0;
    if (!(f & (1ull << VIRTIO_BLK_F_MQ)))
        c.num_queues = 0;
    cfg_ = c;
}

// Without a segment size limit 1 MiB is assumed, and without a segment count a single segment. A
// size_max of 65536 with a seg_max of 128 gives 8 MiB.
uint64_t vblk_host::max_transfer() const
{
    uint64_t seg = cfg_.size_max ? cfg_.size_max : 1ull << 20;
    uint64_t n = cfg_.seg_max ? cfg_.seg_max : 1;
    return seg * n;
}

int vblk_host::submit_simple(uint16_t q, uint32_t type, uint64_t sector, const host_buf *data, size_t len,
                             bool data_write, std::function<void(uint8_t, uint32_t)> done)
{
    if (q >= slots_.size())
        return -22;
    hdr_slot &s = slots_[q];
    if (s.free.empty())
        return -11;
    uint16_t i = s.free.back();
    // Slot 3 starts at byte 96, with its 16-byte header there and its status byte at 112.
    uint8_t *hp = s.mem.ptr + 32ull * i;
    uint64_t ha = s.mem.haddr + 32ull * i;
    virtio_blk_outhdr h{};
    h.type = type;
    h.sector = sector;
    memcpy(hp, &h, sizeof(h));
    hp[16] = 0xff; // a status the device never writes
    std::vector<vq_buf> bufs;
    bufs.push_back({ha, 16, false});
    // Splits the data at size_max: 10000 bytes with a limit of 4096 become segments of 4096, 4096
    // and 1808. Without a limit the data is one segment.
    uint64_t seg = cfg_.size_max ? cfg_.size_max : len;
    for (size_t off = 0; data && off < len; off += seg)
        bufs.push_back({data->haddr + off, static_cast<uint32_t>(len - off < seg ? len - off : seg), data_write});
    bufs.push_back({ha + 16, 1, true});
    // The header and status buffers do not count toward seg_max. The slot has not been taken yet,
    // so this return has nothing to undo.
    if (cfg_.seg_max && bufs.size() - 2 > cfg_.seg_max)
        return -22;
    s.free.pop_back();
    int rc = v_.submit(q, bufs.data(), static_cast<uint32_t>(bufs.size()), [this, q, i, hp, done](uint32_t used) {
        // The status is read before the slot goes back on the list, because done may submit a
        // request that takes the same slot and overwrites it.
        uint8_t st = hp[16];
        slots_[q].free.push_back(i);
        // A used length of 0 means the device wrote nothing, not even the status byte, so 0xff is
        // reported.
        if (done)
            done(used ? st : 0xff, used);
    });
    if (rc < 0) {
        s.free.push_back(i);
        return rc;
    }
    return 0;
}

int vblk_host::submit_rw(uint16_t q, bool write, uint64_t sector, const host_buf &buf, size_t len,
                         std::function<void(uint8_t)> done)
{
    // The direction flips: a disk write has the device read the buffer, so the data is
    // device-writable only for a disk read.
    return submit_simple(q, write ? VIRTIO_BLK_T_OUT : VIRTIO_BLK_T_IN, sector, &buf, len, !write,
                         [done](uint8_t st, uint32_t) {
                             if (done)
                                 done(st);
                         });
}

// done is set by a callback that runs inside wait. wait may also return for other requests on the
// queue, so the flag is tested after each slice, and a timed-out 10 ms slice is not yet a failure.
int vblk_host::sync(uint16_t q, int timeout_ms, bool &done)
{
    uint64_t end = now_ms() + timeout_ms;
    while (!done) {
        int n = v_.wait(q, 10);
        if (n < 0 && n != -110)
            return n;
        if (now_ms() > end)
            return -110;
    }
    return 0;
}

int vblk_host::rw(uint16_t q, bool write, uint64_t sector, const host_buf &buf, size_t len, uint8_t *status,
                  int timeout_ms)
{
    bool done = false;
    int rc = submit_rw(q, write, sector, buf, len, [&](uint8_t st) {
        *status = st;
        done = true;
    });
    return rc ? rc : sync(q, timeout_ms, done);
}

int vblk_host::flush(uint16_t q, uint8_t *status, int timeout_ms)
{
    bool done = false;
    // A flush carries no data, so its chain is just the header and the status byte.
    int rc = submit_simple(q, VIRTIO_BLK_T_FLUSH, 0, nullptr, 0, false, [&](uint8_t st, uint32_t) {
        *status = st;
        done = true;
    });
    return rc ? rc : sync(q, timeout_ms, done);
}

int vblk_host::get_id(uint16_t q, std::string &id, uint8_t *status, int timeout_ms)
{
    host_buf b;
    if (v_.fn().alloc(VIRTIO_BLK_ID_BYTES, 64, b))
        return -12;
    bool done = false;
    int rc = submit_simple(q, VIRTIO_BLK_T_GET_ID, 0, &b, VIRTIO_BLK_ID_BYTES, true, [&](uint8_t st, uint32_t) {
        *status = st;
        done = true;
    });
    if (!rc)
        rc = sync(q, timeout_ms, done);
    // An id that fills the whole field has no terminating NUL, so the length is bounded by the
    // field size.
    if (!rc)
        id.assign(reinterpret_cast<const char *>(b.ptr), strnlen(reinterpret_cast<const char *>(b.ptr), VIRTIO_BLK_ID_BYTES));
    v_.fn().free(b);
    return rc;
}

// ---- virtio-fs ----

int vfs_host::open(uint16_t request_queues, uint16_t size, bool irq)
{
    // No optional features are requested, so only VERSION_1 is negotiated.
    int rc = v_.init(0);
    if (rc)
        return rc;
    v_.read_config(&cfg_, 0, sizeof(cfg_));
    // The extra one is the high-priority queue at index 0. Asking for 4 request queues from a
    // device with 2 sets up 3 queues in all.
    uint32_t want = 1u + request_queues;
    if (want > 1u + cfg_.num_request_queues)
        want = 1u + cfg_.num_request_queues;
    if ((rc = v_.setup_queues(static_cast<uint16_t>(want), size, irq)) != 0)
        return rc;
    return v_.driver_ok();
}

std::string vfs_host::tag() const
{
    const char *t = reinterpret_cast<const char *>(cfg_.tag);
    // A tag that uses the whole field has no terminating NUL, hence the bound.
    return std::string(t, strnlen(t, sizeof(cfg_.tag)));
}

int vfs_host::request(uint16_t q, const void *in, size_t in_len, void *out, size_t out_room, uint32_t *out_len,
                      int timeout_ms)
{
    host_buf ib, ob;
    if (v_.fn().alloc(in_len, 64, ib))
        return -12;
    // With no room for a reply nothing is allocated for it, and the chain below has only the
    // readable buffer.
    if (out_room && v_.fn().alloc(out_room, 64, ob)) {
        v_.fn().free(ib);
        return -12;
    }
    memcpy(ib.ptr, in, in_len);
    vq_buf bufs[2] = {{ib.haddr, static_cast<uint32_t>(in_len), false},
                      {ob.haddr, static_cast<uint32_t>(out_room), true}};
    bool done = false;
    uint32_t used = 0;
    int rc = v_.submit(q, bufs, out_room ? 2 : 1, [&](uint32_t len) {
        used = len;
        done = true;
    });
    if (rc >= 0) {
        // submit returns the head index on success, which may be above 0, while callers here
        // expect 0.
        rc = 0;
        uint64_t end = now_ms() + timeout_ms;
        while (!done && !rc) {
            // Waits in short slices, as the block driver's sync does, and checks the overall
            // deadline only while the reply is still missing.
            int n = v_.wait(q, 10);
            if (n < 0 && n != -110)
                rc = n;
            else if (!done && now_ms() > end)
                rc = -110;
        }
    }
    if (!rc) {
        if (out_room)
            memcpy(out, ob.ptr, used < out_room ? used : out_room);
        *out_len = used;
    }
    // A request that never came back leaves its buffers in the window: the device may still write them.
    if (done) {
        v_.fn().free(ib);
        v_.fn().free(ob);
    }
    return rc;
}

} // namespace kesthost
