// A hostile virtio-blk driver against the virtio-blk controller over the simulated virtio library, in one
// process: the input is a program of register writes (status, features, queue set-up), descriptors (address,
// length, flags, next), request headers, available-ring entries and indices, notifications and function
// resets. The controller (on a plain bdev, with a memory pool, or zero-copy) and its SPDK thread are polled on this
// thread, as its progress and IO pollers would poll them, so each input ends in bounded time. Every input
// ends with a device reset that the controller must acknowledge with nothing left in flight.
#include <linux/virtio_blk.h>
#include <linux/virtio_config.h>
#include <linux/virtio_pci.h>
#define VIRTIO_RING_NO_LEGACY // the legacy helpers are C only
#include <linux/virtio_ring.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "device/pci_mgr.h"
#include "foundation/logger.h"
#include "foundation/memp.h"
#include "platform/kest/common/virtio_layout.h"
#include "platform/kest/host/virtio_host.h"
#include "platform/kest/lib/kestsim.h"
#include "spdk/env.h"
#include "spdk/thread.h"
#include "spdk_ext_io/spdk_ext_io.h"
#include "spdk_rt/bdev_test.h"
#include "tests/virtio/vblk_env.h"
#include "virtio/virtio_blk_ctrl.h"

namespace {

namespace vio = kestsim::vio;

// Has to match host_mem_mib in the topology that LLVMFuzzerInitialize writes, since the whole
// window is mapped through mem.
constexpr uint64_t k_window = 8ull << 20;
constexpr uint64_t k_rings = 0x10000; // queue q: descriptors at q * 0x10000, available +0x4000, used +0x8000
constexpr uint64_t k_data = 0x100000, k_data_len = 0x100000;
// Also passed to the controller as num_queues and queue_depth. At 64 entries the descriptor table
// takes 0x400 bytes, far short of the available ring at +0x4000.
constexpr uint16_t k_queues = 2, k_depth = 64;
constexpr int k_max_ops = 200;

// The driver's own view of one queue. size 0 means not set up, or larger than the host laid out.
// avail_idx runs freely and wraps at 65536, being reduced modulo the size only when a slot is
// picked. next_desc is the table index where the next chain starts.
struct hq {
    uint16_t size = 0;
    uint16_t avail_idx = 0;
    uint16_t next_desc = 0;
};

// One PCI function seen from both ends: fn and regs are the host's, ctrl and bdev the device's.
// base is the address the device uses for the window and mem is this process's pointer to the same
// bytes, so a device address a is found at mem + (a - base).
struct function_side {
    std::unique_ptr<kesthost::function> fn;
    std::unique_ptr<kesthost::virtio_regs> regs;
    virtio_blk_ctrl *ctrl = nullptr;
    spdk_bdev *bdev = nullptr;
    uint64_t base = 0;
    uint8_t *mem = nullptr;
    hq q[k_queues];
};

// Built once by LLVMFuzzerInitialize and kept for the life of the process. cur is chosen anew for
// each input, and the helpers below act on it alone. pool takes its memory from pool_buf, which
// must therefore stay allocated.
struct harness {
    std::string dir;
    spdk_thread *app = nullptr;
    void *pool_buf = nullptr;
    memp *pool = nullptr;
    function_side f[3];
    vtest::rdma_side rdma; // the zero-copy bdev's side of the adapter
    function_side *cur = nullptr;
};

harness *H;

[[noreturn]] void die(const char *why)
{
    fprintf(stderr, "vblk_host_fuzz: %s\n", why);
    abort();
}

// The controller goes first so that it picks up register writes and ring entries, then the SPDK
// thread runs what that submitted. Index 0 is the sole IO thread, as make_ctrl asks for one. The
// other two functions are not polled during this input.
void poll_once()
{
    function_side &s = *H->cur;
    virtio_blk_ctrl_progress(s.ctrl);
    virtio_blk_ctrl_progress_io(s.ctrl, 0);
    spdk_thread_poll(H->app, 0, 0);
}

void poll(int rounds)
{
    for (int i = 0; i < rounds; i++)
        poll_once();
}

kesthost::virtio_regs &regs() { return *H->cur->regs; }

// The low two bits of how pick the form. In case 0, v = 0x123456 leaves 0x23456 after the modulo
// and 0x23400 after masking to 512 bytes. Only the start is bounded in cases 0 to 2, so a buffer
// can run on past its area. The default gives a raw value of 32 bits when bit 2 is set, else of
// 64.
uint64_t haddr(FuzzedDataProvider &in)
{
    uint8_t how = in.ConsumeIntegral<uint8_t>();
    uint64_t v = in.ConsumeIntegral<uint32_t>();
    switch (how & 3) {
    case 0: return H->cur->base + k_data + (v % k_data_len & ~0x1FFull);
    case 1: return H->cur->base + k_data + v % k_data_len;
    case 2: return H->cur->base + v % k_window;
    default: return how & 4 ? v : (v << 32 | in.ConsumeIntegral<uint32_t>());
    }
}

// Values of how below 160 give whole sectors up to 8192 bytes, the controller's size_max. The next
// 64 give any byte count up to 69632, more than seg_max * size_max = 65536. The last 32 give any
// 32-bit length.
uint32_t length(FuzzedDataProvider &in)
{
    uint8_t how = in.ConsumeIntegral<uint8_t>();
    if (how < 160)
        return 512u * in.ConsumeIntegralInRange<uint32_t>(0, 16);
    if (how < 224)
        return in.ConsumeIntegralInRange<uint32_t>(0, 0x11000);
    return in.ConsumeIntegral<uint32_t>();
}

// Queue 0 starts at 0x10000 and queue 1 at 0x20000, so ring(1, 0x4000) is mem + 0x24000. part is
// not checked, so callers keep it inside the queue's 0x10000 bytes.
uint8_t *ring(uint16_t q, uint64_t part) { return H->cur->mem + k_rings * (q + 1) + part; }

// Reset, then the driver's bring-up: acknowledge, features, queues, and (mostly) DRIVER_OK.
void device_reset();

void setup(FuzzedDataProvider &in)
{
    function_side &s = *H->cur;
    // Each bit of f spoils one step, and 0 gives a well-formed bring-up: 1 the features, 2 the
    // queue size, 4, 8 and 16 the three ring addresses, 32 the vector, 64 leaves DRIVER_OK out.
    // With 0x44 the descriptor address is fuzzed and the driver never goes live.
    uint8_t f = in.ConsumeIntegral<uint8_t>();
    device_reset();
    regs().write8(VIRTIO_PCI_COMMON_STATUS, VIRTIO_CONFIG_S_ACKNOWLEDGE);
    regs().write8(VIRTIO_PCI_COMMON_STATUS, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER);
    // The 64 feature bits are seen through a 32-bit register: select 0 shows the low half and 1
    // the high half. The driver's features are written the same way.
    regs().write32(VIRTIO_PCI_COMMON_DFSELECT, 0);
    uint64_t dev = regs().read32(VIRTIO_PCI_COMMON_DF);
    regs().write32(VIRTIO_PCI_COMMON_DFSELECT, 1);
    dev |= uint64_t(regs().read32(VIRTIO_PCI_COMMON_DF)) << 32;
    uint64_t feat = (f & 1) ? in.ConsumeIntegral<uint64_t>() : dev;
    regs().write32(VIRTIO_PCI_COMMON_GFSELECT, 0);
    regs().write32(VIRTIO_PCI_COMMON_GF, static_cast<uint32_t>(feat));
    regs().write32(VIRTIO_PCI_COMMON_GFSELECT, 1);
    regs().write32(VIRTIO_PCI_COMMON_GF, static_cast<uint32_t>(feat >> 32));
    // Reading the status first keeps the bits set before. Whether the device accepted FEATURES_OK
    // is not looked at, so queue set-up goes on after a refusal too.
    regs().write8(VIRTIO_PCI_COMMON_STATUS, regs().read8(VIRTIO_PCI_COMMON_STATUS) | VIRTIO_CONFIG_S_FEATURES_OK);
    uint16_t nq = in.ConsumeIntegralInRange<uint16_t>(1, k_queues);
    for (uint16_t q = 0; q < nq; q++) {
        regs().write16(VIRTIO_PCI_COMMON_Q_SELECT, q);
        uint16_t size = uint16_t(1u << in.ConsumeIntegralInRange<int>(0, 6));
        if (f & 2)
            size = in.ConsumeIntegral<uint16_t>();
        regs().write16(VIRTIO_PCI_COMMON_Q_SIZE, size);
        // The size is read back because the device may hold another value than the one written,
        // and the host's slot arithmetic has to follow the device's.
        s.q[q].size = regs().read16(VIRTIO_PCI_COMMON_Q_SIZE);
        if (s.q[q].size > k_depth)
            s.q[q].size = 0; // beyond what the host laid out: driven by raw writes only
        uint64_t d = s.base + k_rings * (q + 1);
        regs().write64(VIRTIO_PCI_COMMON_Q_DESCLO, (f & 4) ? haddr(in) : d);
        regs().write64(VIRTIO_PCI_COMMON_Q_AVAILLO, (f & 8) ? haddr(in) : d + 0x4000);
        regs().write64(VIRTIO_PCI_COMMON_Q_USEDLO, (f & 16) ? haddr(in) : d + 0x8000);
        regs().write16(VIRTIO_PCI_COMMON_Q_MSIX, (f & 32) ? VIRTIO_MSI_NO_VECTOR : uint16_t(q + 1));
        // Enabled last, since a virtio device may use the size, addresses and vector from this
        // moment on.
        regs().write16(VIRTIO_PCI_COMMON_Q_ENABLE, 1);
    }
    if (!(f & 64))
        regs().write8(VIRTIO_PCI_COMMON_STATUS, regs().read8(VIRTIO_PCI_COMMON_STATUS) | VIRTIO_CONFIG_S_DRIVER_OK);
    poll(4);
}

void write_reg(FuzzedDataProvider &in)
{
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    // A zero here starts a reset without waiting for it or clearing the host's queue state. A
    // later device_reset() waits for it along with its own.
    case 0: regs().write8(VIRTIO_PCI_COMMON_STATUS, in.ConsumeIntegral<uint8_t>()); break;
    case 1: {
        static const uint32_t off[] = {VIRTIO_PCI_COMMON_MSIX, VIRTIO_PCI_COMMON_Q_SELECT, VIRTIO_PCI_COMMON_Q_SIZE,
                                       VIRTIO_PCI_COMMON_Q_MSIX, VIRTIO_PCI_COMMON_Q_ENABLE};
        uint32_t o = off[in.ConsumeIntegralInRange<size_t>(0, 4)];
        regs().write16(o, in.ConsumeIntegral<uint16_t>());
        break;
    }
    default: {
        static const uint32_t off[] = {VIRTIO_PCI_COMMON_DFSELECT, VIRTIO_PCI_COMMON_GFSELECT, VIRTIO_PCI_COMMON_GF,
                                       VIRTIO_PCI_COMMON_Q_DESCLO, VIRTIO_PCI_COMMON_Q_DESCHI,
                                       VIRTIO_PCI_COMMON_Q_AVAILLO, VIRTIO_PCI_COMMON_Q_USEDLO};
        uint32_t o = off[in.ConsumeIntegralInRange<size_t>(0, 6)];
        // Only low address halves take a value from haddr(), cut to 32 bits. The high half stays
        // as it was, so a queue can end up with an address joined from two writes.
        regs().write32(o, o == VIRTIO_PCI_COMMON_Q_DESCLO || o == VIRTIO_PCI_COMMON_Q_AVAILLO ||
                                  o == VIRTIO_PCI_COMMON_Q_USEDLO
                              ? static_cast<uint32_t>(haddr(in))
                              : in.ConsumeIntegral<uint32_t>());
        break;
    }
    }
    poll(2);
}

// The modulo keeps the write inside the table whatever index is passed. The struct is copied as
// the 16 bytes the ring format lays down: address, length, flags, next.
void put_desc(uint16_t q, uint16_t i, uint64_t addr, uint32_t len, uint16_t flags, uint16_t next)
{
    vio::desc d{addr, len, flags, next};
    memcpy(ring(q, 16ull * (i % k_depth)), &d, 16);
}

void raw_desc(FuzzedDataProvider &in)
{
    uint16_t q = in.ConsumeIntegralInRange<uint16_t>(0, k_queues - 1);
    uint16_t i = in.ConsumeIntegralInRange<uint16_t>(0, k_depth - 1);
    uint64_t a = haddr(in);
    uint32_t len = length(in);
    // Three bits cover every mix of NEXT, WRITE and INDIRECT.
    uint16_t flags = in.ConsumeIntegral<uint8_t>() & 7;
    // Half of the links may point beyond the table, the other half stay inside it and can form
    // loops.
    uint16_t next = in.ConsumeBool() ? in.ConsumeIntegral<uint16_t>() : in.ConsumeIntegralInRange<uint16_t>(0, 63);
    put_desc(q, i, a, len, flags, next);
}

void publish(uint16_t q, uint16_t head, bool kick)
{
    hq &h = H->cur->q[q];
    // An unset queue counts as one slot, which avoids a modulo by zero and puts every head in slot
    // 0.
    uint16_t size = h.size ? h.size : 1;
    uint16_t v = head;
    // Entries follow the two 16-bit words flags and idx, hence the 4. With avail_idx 65 and size
    // 64 the head goes to slot 1, at 0x4006, while the published index becomes 66.
    memcpy(ring(q, 0x4000 + 4 + 2ull * (h.avail_idx % size)), &v, 2);
    h.avail_idx++;
    // The descriptors and the entry must be visible before the index that announces them, or the
    // device could follow a stale head.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    memcpy(ring(q, 0x4000 + 2), &h.avail_idx, 2);
    if (kick)
        regs().notify(q);
}

// A block request: header, data buffers, status byte, each piece fuzzed around the well-formed shape.
void request(FuzzedDataProvider &in)
{
    static const uint32_t types[] = {VIRTIO_BLK_T_IN, VIRTIO_BLK_T_OUT, VIRTIO_BLK_T_IN, VIRTIO_BLK_T_OUT,
                                     VIRTIO_BLK_T_FLUSH, VIRTIO_BLK_T_GET_ID, VIRTIO_BLK_T_DISCARD,
                                     VIRTIO_BLK_T_WRITE_ZEROES};
    function_side &s = *H->cur;
    uint16_t q = in.ConsumeIntegralInRange<uint16_t>(0, k_queues - 1);
    hq &h = s.q[q];
    // Without a usable size the chain is laid out over the full table of 64, so descriptors are
    // still written for a queue the device may see differently.
    uint16_t size = h.size ? h.size : k_depth;
    uint8_t pick = in.ConsumeIntegral<uint8_t>();
    uint32_t type = pick < 240 ? types[pick % 8] : in.ConsumeIntegral<uint32_t>();
    // 8191 is the last sector of the test bdevs. A transfer that starts in range may still run
    // past the end.
    uint64_t sector = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, 8191) : in.ConsumeIntegral<uint64_t>();
    // One of 256 slots of 16 bytes. The status byte goes right behind the header, so slot 3's
    // status is the first byte of slot 4 and requests in flight can overwrite each other.
    uint64_t hdr = s.base + k_data + (in.ConsumeIntegralInRange<uint64_t>(0, 255) << 4);
    virtio_blk_outhdr oh{type, 0, sector};
    memcpy(s.mem + (hdr - s.base), &oh, sizeof(oh));
    size_t nbuf = in.ConsumeIntegralInRange<size_t>(0, 6);
    bool to_dev = type == VIRTIO_BLK_T_OUT;
    uint16_t head = h.next_desc % size, at = head;
    // Each bit spoils one part, and 0 leaves the frame well formed: 1 and 2 the header's length
    // and direction, 4 the data flags, 8, 16 and 32 the status address, length and direction, 64
    // the published head, 128 drops the notification.
    uint8_t bad = in.ConsumeIntegral<uint8_t>();
    // Fills the descriptor at `at` and steps on, wrapping at size. Descriptors are reused without
    // waiting for the used ring. A chain longer than the queue overwrites its own start: with size
    // 4, head 0 and 6 buffers, entries 0 to 3 end up holding the last three buffers and the
    // status, the header being gone.
    auto link = [&](uint64_t a, uint32_t len, uint16_t flags, bool last) {
        uint16_t nxt = (at + 1) % size;
        put_desc(q, at, a, len, static_cast<uint16_t>(flags | (last ? 0 : VRING_DESC_F_NEXT)), nxt);
        at = nxt;
    };
    link(hdr, (bad & 1) ? length(in) : 16, (bad & 2) ? VRING_DESC_F_WRITE : 0, false);
    for (size_t i = 0; i < nbuf; i++) {
        uint16_t flags = to_dev ? 0 : VRING_DESC_F_WRITE;
        if (bad & 4)
            flags ^= in.ConsumeBool() ? VRING_DESC_F_WRITE : VRING_DESC_F_INDIRECT;
        link(haddr(in), length(in), flags, false);
    }
    uint64_t st = hdr + 16;
    link((bad & 8) ? haddr(in) : st, (bad & 16) ? length(in) : 1, (bad & 32) ? 0 : VRING_DESC_F_WRITE, true);
    h.next_desc = at;
    publish(q, (bad & 64) ? in.ConsumeIntegral<uint16_t>() : head, !(bad & 128));
    poll(2);
}

void avail_raw(FuzzedDataProvider &in)
{
    uint16_t q = in.ConsumeIntegralInRange<uint16_t>(0, k_queues - 1);
    hq &h = H->cur->q[q];
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: { // an entry of the ring
        uint16_t pos = in.ConsumeIntegralInRange<uint16_t>(0, k_depth - 1), v = in.ConsumeIntegral<uint16_t>();
        memcpy(ring(q, 0x4000 + 4 + 2ull * pos), &v, 2);
        break;
    }
    case 1: // the index, moved by any amount
        // The sum wraps, so adding 0xFFFF to 10 gives 9, a step back. It is stored in h as well,
        // so later publish() calls carry on from the moved index.
        h.avail_idx = static_cast<uint16_t>(h.avail_idx + in.ConsumeIntegral<uint16_t>());
        memcpy(ring(q, 0x4000 + 2), &h.avail_idx, 2);
        break;
    default: { // ring flags, used-ring words the device owns
        uint16_t v = in.ConsumeIntegral<uint16_t>();
        // Hits the available flags at 0x4000, the used flags at 0x8000 or the used index at
        // 0x8002.
        memcpy(ring(q, in.ConsumeBool() ? 0x4000 : 0x8000 + 2 * in.ConsumeIntegralInRange<int>(0, 1)), &v, 2);
        break;
    }
    }
    if (in.ConsumeBool())
        regs().notify(q);
    poll(2);
}

void raw_mem(FuzzedDataProvider &in)
{
    uint64_t off = in.ConsumeIntegral<uint32_t>() % k_window;
    std::string bytes = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(1, 64));
    // Cut at the end of the window: 64 bytes at 10 before the end copy only 10. The provider can
    // also return fewer bytes than asked for, down to none.
    size_t n = bytes.size() < k_window - off ? bytes.size() : k_window - off;
    memcpy(H->cur->mem + off, bytes.data(), n);
}

// The bdev and the adapter misbehaving: completions held back (a slow bdev), submits refused, IOs failed,
// host DMAs failed.
void backend_knobs(FuzzedDataProvider &in)
{
    // A hold lasts beyond this op, until case 1 or a reset long enough to lift it. The failure
    // counts apply to the submits or completions that come next.
    spdk_bdev *b = H->cur->bdev;
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0: spdk_rt_bdev_hold_completions(b, true); break;
    case 1: spdk_rt_bdev_hold_completions(b, false); break;
    case 2: spdk_rt_bdev_fail_next_submits(b, in.ConsumeIntegralInRange<uint32_t>(0, 4)); break;
    case 3: spdk_rt_bdev_fail_next_completions(b, in.ConsumeIntegralInRange<uint32_t>(0, 4)); break;
    default: kestsim::faults().set("dma", in.ConsumeIntegralInRange<uint64_t>(1, 16)); break;
    }
    poll(2);
}

// Status 0 and the wait for the device to let go of the rings: the device must acknowledge in bounded time.
void device_reset()
{
    const kestsim::mapping &m = H->cur->fn->mapping();
    // The reset is over when reset_ack has caught up with reset_count. Comparing the two, rather
    // than waiting for one more acknowledgement, also covers resets begun earlier and not yet
    // waited for.
    regs().write8(VIRTIO_PCI_COMMON_STATUS, 0);
    for (int i = 0; i < 100000; i++) {
        // Held completions come back while the reset waits for them.
        if (i == 16) {
            // The first 16 polls let the controller meet the reset with IO still outstanding.
            // Without the release after them, held IO could never finish and the loop would run
            // out into die().
            spdk_rt_bdev_hold_completions(H->cur->bdev, false);
            kestsim::faults().clear();
        }
        poll_once();
        if (__atomic_load_n(&vio::state(m).reset_ack, __ATOMIC_ACQUIRE) ==
            __atomic_load_n(&vio::state(m).reset_count, __ATOMIC_ACQUIRE))
            break;
        if (i % 64 == 63)
            sched_yield();
    }
    if (__atomic_load_n(&vio::state(m).reset_ack, __ATOMIC_ACQUIRE) !=
        __atomic_load_n(&vio::state(m).reset_count, __ATOMIC_ACQUIRE))
        die("device did not acknowledge a reset");
    // Cleared only after the acknowledgement, when the device starts from empty queues again and
    // both sides must count from 0.
    for (hq &q : H->cur->q)
        q = hq{};
}

// Called by the zero-copy bdev to move data to or from host memory. The context is unused, and pd
// is read from H on each call, so H must be set before any IO runs.
int zcopy_move(void *, bool to_host, uint32_t rkey, uint64_t haddr, void *local, size_t len)
{
    return vtest::rdma_side::move(H->rdma.pd, to_host, rkey, haddr, local, len);
}

virtio_blk_ctrl *make_ctrl(uint32_t pf, const char *bdev, memp *pool)
{
    virtio_blk_ctrl_init_attr a = {};
    a.emu_manager = "kestsim0";
    a.pf_index = pf;
    a.vf_index = -1;
    a.bdev_type = "spdk";
    a.bdev_name = bdev;
    a.num_threads = 1;
    a.num_queues = k_queues;
    a.queue_depth = k_depth;
    // length() yields at most 8192 in its common range and request() links at most 6 data buffers,
    // so ordinary requests fit these limits and the odd lengths go over them.
    a.size_max = 8192;
    a.seg_max = 8;
    if (pool) {
        a.use_mem_pool = 1;
        a.pool = pool;
    }
    return virtio_blk_ctrl_init(&a);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    H = new harness;
    char tmpl[] = "/dev/shm/i35fuzz-vblk-XXXXXX";
    if (!mkdtemp(tmpl))
        die("mkdtemp");
    H->dir = tmpl;
    // The simulator's variables have to be in place before qorv_kest_pci_manager_init() brings up
    // the manager they describe.
    setenv("KEST_SIM_DIR", H->dir.c_str(), 1);
    std::string topo = H->dir + "/topology.json";
    FILE *t = fopen(topo.c_str(), "w");
    if (!t)
        die("topology");
    fputs(R"({"log_file": "/dev/null", "managers": [{"name": "kestsim0", "types": ["virtio_blk"],
              "virtio_blk": [{"pf": 0, "host_mem_mib": 8}, {"pf": 1, "host_mem_mib": 8},
                             {"pf": 2, "host_mem_mib": 8}]}]})",
          t);
    fclose(t);
    setenv("KEST_SIM_CONFIG", topo.c_str(), 1);
    if (!getenv("NVME_KEST_LOGFILE_PATH"))
        setenv("NVME_KEST_LOGFILE_PATH", "/dev/null", 1);
    nvme_init_logger();
    kestsim::set_strict(true);
    spdk_thread_lib_init(nullptr, 0);
    H->app = spdk_thread_create("app", nullptr);
    // SPDK finds its thread through the calling OS thread, so this must come before the bdev and
    // controller set-up below and stay in force for every input.
    spdk_set_thread(H->app);
    if (qorv_kest_pci_manager_init() != 0 || spdk_ext_io_init() != 0)
        die("emulation manager");
    // A plain bdev, one behind a memory pool, and one that reaches host memory itself (zero-copy).
    const char *names[3] = {"Fz0", "Fz1", "Fz2"};
    // The bdevs come first because each controller names its own at creation. 8192 blocks of 512
    // bytes make 4 MiB.
    for (int i = 0; i < 3; i++) {
        spdk_rt_test_bdev_opts o = {};
        o.name = names[i];
        o.block_size = 512;
        o.num_blocks = 8192;
        if (i == 2 && !H->rdma.fill(o, zcopy_move, nullptr))
            die("zero-copy bdev side");
        H->f[i].bdev = spdk_rt_test_bdev_create(&o);
        if (!H->f[i].bdev)
            die("bdev");
    }
    H->pool_buf = spdk_dma_malloc(2 * MEMP_CHUNK_SIZE, 4096, nullptr);
    H->pool = H->pool_buf ? memp_init(H->pool_buf, 2 * MEMP_CHUNK_SIZE, 2) : nullptr;
    if (!H->pool)
        die("pool");
    for (uint32_t i = 0; i < 3; i++) {
        function_side &s = H->f[i];
        // Controller i takes bdev i, and only function 1 gets the pool, so the byte that picks the
        // function also picks the data path.
        s.ctrl = make_ctrl(i, names[i], i == 1 ? H->pool : nullptr);
        if (!s.ctrl)
            die("controller");
        int err = 0;
        s.fn = kesthost::function::open("kestsim0/pf" + std::to_string(i), kesthost::kind::virtio_blk, &err);
        if (!s.fn)
            die("host function");
        s.regs = std::make_unique<kesthost::virtio_regs>(*s.fn);
        s.base = s.fn->header().mem_base;
        s.mem = s.fn->ptr(s.base, k_window);
        if (!s.mem)
            die("host window");
    }
    // Without this check a fallback to an ordinary path would go unnoticed and the zero-copy code
    // would not be exercised.
    if (!virtio_blk_ctrl_is_zcopy(H->f[2].ctrl))
        die("the third controller is not zero-copy");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The provider takes integers from the end of the input and byte strings from the front. Once
    // it runs dry it returns range minimums or zeros, so an op begun on the last byte still
    // completes.
    FuzzedDataProvider in(data, size);
    H->cur = &H->f[in.ConsumeIntegral<uint8_t>() % 3];
    // Clears the rings and the data area, so that entries left by the previous input on this
    // function are not taken for new ones.
    memset(H->cur->mem, 0, k_data + k_data_len);
    for (hq &q : H->cur->q)
        q = hq{};
    for (int op = 0; op < k_max_ops && in.remaining_bytes() > 0; op++) {
        switch (in.ConsumeIntegralInRange<int>(0, 9)) {
        case 0: setup(in); break;
        case 1: write_reg(in); break;
        case 2: raw_desc(in); break;
        case 3: request(in); break;
        case 4: avail_raw(in); break;
        // The range includes k_queues itself, one past the last queue.
        case 5: regs().notify(in.ConsumeIntegralInRange<uint16_t>(0, k_queues)); break;
        case 6: poll(in.ConsumeIntegralInRange<int>(1, 32)); break;
        case 7: raw_mem(in); break;
        case 8:
            // Unlike device_reset() this does not wait for the device, so the next op may reach it
            // while it is still winding down.
            kesthost::function_level_reset(*H->cur->fn);
            for (hq &q : H->cur->q)
                q = hq{};
            poll(2);
            break;
        case 9: backend_knobs(in); break;
        }
    }
    // Printed before the final reset, so the counters and status show where the input left the
    // device.
    if (getenv("VBLK_HOST_FUZZ_TRACE")) {
        virtio_blk_ctrl_stat st;
        virtio_blk_ctrl_get_stat(H->cur->ctrl, &st);
        fprintf(stderr, "reads %lu/%lu writes %lu/%lu flushes %lu errors %lu %lu %lu status 0x%x\n",
                (unsigned long)st.completed_read_ios, (unsigned long)st.read_ios,
                (unsigned long)st.completed_write_ios, (unsigned long)st.write_ios, (unsigned long)st.flush_ios,
                (unsigned long)st.err_read_ios, (unsigned long)st.err_write_ios, (unsigned long)st.err_flush_ios,
                regs().read8(VIRTIO_PCI_COMMON_STATUS));
    }
    device_reset();
    return 0;
}
