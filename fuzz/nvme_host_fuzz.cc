// A hostile NVMe host against a controller on a memory disk, in one process over the simulated adapter: the
// input is a program of register writes, admin and IO submission entries, PRP lists and SGL segments in host
// memory, raw doorbells and completion reaping. The controller is polled on this thread the way the
// stand-alone program's single loop polls it, so each input ends in bounded time. Every input ends with a
// controller reset, after which the controller must be stopped and report CSTS 0, ready for the next input.
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>
#include <nvme/types.h>

#include "device/pci_mgr.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "nvme/nvme_ctrl.h"
#include "platform/kest/host/host.h"
#include "platform/kest/lib/kestsim.h"

namespace {

// Host-memory layout: admin rings, the IO rings of queues 1..3, then the data area that data pointers,
// PRP lists and SGL segments point into.
constexpr uint64_t k_window = 8ull << 20;
constexpr uint64_t k_admin_sq = 0x0000, k_admin_cq = 0x1000;
constexpr uint64_t k_io_rings = 0x10000; // queue q: SQ at q * 0x10000, CQ 0x8000 after it
constexpr uint64_t k_data = 0x100000, k_data_len = 0x100000;
constexpr uint16_t k_queues = 4; // admin + 3 IO queues tracked by the host
constexpr int k_max_ops = 200;
constexpr uint32_t k_rdy = 1u << NVME_CSTS_RDY_SHIFT, k_cfs = 1u << NVME_CSTS_CFS_SHIFT;

struct hq {
    bool live = false;
    uint16_t entries = 0;
    uint32_t sq_tail = 0, cq_head = 0;
    uint8_t phase = 1;
    uint16_t cid = 0;
};

struct harness {
    std::string dir;
    kest_config *cfg = nullptr;
    nvme_ctrl *ctrl = nullptr;
    std::unique_ptr<kesthost::function> fn;
    uint64_t base = 0;
    uint8_t *mem = nullptr;
    hq q[k_queues];
    bool trace = false; // NVME_HOST_FUZZ_TRACE=1: print the completions the host reaps
};

harness *H;    // the function the input drives
harness *F[3];

[[noreturn]] void die(const char *why)
{
    fprintf(stderr, "nvme_host_fuzz: %s\n", why);
    abort();
}

void write_file(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f || fputs(text.c_str(), f) < 0 || fclose(f) != 0)
        die("cannot write a set-up file");
}

void poll_once()
{
    nvme_ctrl_progress_admin(H->ctrl);
    nvme_ctrl_progress_all_io(H->ctrl);
    nvme_ctrl_progress_mmio(H->ctrl);
}

void poll(int rounds)
{
    for (int i = 0; i < rounds; i++)
        poll_once();
}

uint32_t csts() { return H->fn->read32(NVME_REG_CSTS); }
uint32_t cc() { return H->fn->read32(NVME_REG_CC); }

// The IO driver's thread attaches the disk's namespace on its first pass after an enable; RDY waits for it.
void wait_ready()
{
    for (int i = 0; i < 20000; i++) {
        nvme_ctrl_progress_mmio(H->ctrl);
        if (!(cc() & 1) || (csts() & (k_rdy | k_cfs)))
            return;
        sched_yield();
    }
}

void host_forget()
{
    for (hq &q : H->q)
        q = hq{};
}

// CC as the host writes it; EN falling resets the doorbells, as a controller reset does.
void write_cc(uint32_t v)
{
    uint32_t old = cc();
    H->fn->write32(NVME_REG_CC, v);
    if ((old & 1) && !(v & 1)) {
        H->fn->controller_reset();
        host_forget();
    }
    nvme_ctrl_progress_mmio(H->ctrl);
    if ((v & 1) && !(old & 1))
        wait_ready();
}

// A host address for a fuzzed value: mostly inside the data area, sometimes anywhere in the window (rings
// included), sometimes a raw value (outside, unaligned, zero).
uint64_t haddr(FuzzedDataProvider &in)
{
    uint8_t how = in.ConsumeIntegral<uint8_t>();
    uint64_t v = in.ConsumeIntegral<uint32_t>();
    switch (how & 3) {
    case 0: return H->base + k_data + (v % k_data_len & ~0xFFFull);
    case 1: return H->base + k_data + v % k_data_len;
    case 2: return H->base + v % k_window;
    default: return how & 4 ? v : (v << 32 | in.ConsumeIntegral<uint32_t>());
    }
}

void put64(uint64_t off, uint64_t v) { memcpy(H->mem + off, &v, 8); }
void put16(uint8_t *cmd, size_t at, uint16_t v) { memcpy(cmd + at, &v, 2); }

// Writes cmd into queue qid's ring at the host's tail and rings the doorbell.
void submit(uint16_t qid, uint8_t *cmd)
{
    hq &q = H->q[qid];
    if (!q.live || !q.entries)
        return;
    uint64_t ring = qid ? k_io_rings * qid : k_admin_sq;
    memcpy(&cmd[2], &q.cid, 2);
    q.cid++;
    memcpy(H->mem + ring + uint64_t(q.sq_tail) * 64, cmd, 64);
    q.sq_tail = (q.sq_tail + 1) % q.entries;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    H->fn->ring_sq_tail(qid, q.sq_tail);
}

// Consumes the completions of CQ qid whose phase matches, then moves the head doorbell.
void reap(uint16_t qid)
{
    hq &q = H->q[qid];
    if (!q.live || !q.entries)
        return;
    uint64_t ring = qid ? k_io_rings * qid + 0x8000 : k_admin_cq;
    uint32_t n = 0;
    for (;;) {
        uint16_t st;
        memcpy(&st, H->mem + ring + uint64_t(q.cq_head) * 16 + 14, 2);
        if ((st & 1) != q.phase || n++ >= q.entries)
            break;
        if (H->trace) {
            uint16_t cid;
            memcpy(&cid, H->mem + ring + uint64_t(q.cq_head) * 16 + 12, 2);
            fprintf(stderr, "cqe q%u cid %u status 0x%x\n", qid, cid, st >> 1);
        }
        if (++q.cq_head == q.entries) {
            q.cq_head = 0;
            q.phase ^= 1;
        }
    }
    H->fn->ring_cq_head(qid, q.cq_head);
}

void fill_cmd(FuzzedDataProvider &in, uint8_t *cmd)
{
    memset(cmd, 0, 64);
    std::string raw = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 64));
    memcpy(cmd, raw.data(), raw.size());
    uint8_t ptr = in.ConsumeIntegral<uint8_t>();
    cmd[1] = static_cast<uint8_t>((cmd[1] & 0x3F) | (ptr & 0xC0)); // PSDT
    if (ptr & 1) {
        uint64_t a = haddr(in);
        memcpy(&cmd[24], &a, 8);
    }
    if (ptr & 2) {
        uint64_t a = haddr(in);
        memcpy(&cmd[32], &a, 8);
    }
}

void enable(FuzzedDataProvider &in)
{
    uint8_t f = in.ConsumeIntegral<uint8_t>();
    uint16_t asqs = in.ConsumeIntegralInRange<uint16_t>(1, 63), acqs = in.ConsumeIntegralInRange<uint16_t>(1, 63);
    uint32_t aqa = (f & 1) ? in.ConsumeIntegral<uint32_t>() : (uint32_t(acqs) << 16 | asqs);
    H->fn->write32(NVME_REG_AQA, aqa);
    H->fn->write64(NVME_REG_ASQ, (f & 2) ? haddr(in) : H->base + k_admin_sq);
    H->fn->write64(NVME_REG_ACQ, (f & 4) ? haddr(in) : H->base + k_admin_cq);
    uint32_t v = (f & 8) ? in.ConsumeIntegral<uint32_t>() | 1 : 0x00460001u;
    host_forget();
    H->q[0].live = true;
    H->q[0].entries = static_cast<uint16_t>((aqa & 0xFFF) + 1);
    if (H->q[0].entries > 64)
        H->q[0].entries = 0; // beyond the ring the host laid out: not driven by the host's own bookkeeping
    write_cc(v);
}

void write_reg(FuzzedDataProvider &in)
{
    static const uint32_t regs[] = {NVME_REG_CC, NVME_REG_AQA, NVME_REG_ASQ, NVME_REG_ACQ,
                                    NVME_REG_INTMS, NVME_REG_INTMC, NVME_REG_NSSR};
    uint32_t off = regs[in.ConsumeIntegralInRange<size_t>(0, 6)];
    if (off == NVME_REG_CC)
        return write_cc(in.ConsumeIntegral<uint32_t>());
    if (off == NVME_REG_ASQ || off == NVME_REG_ACQ)
        H->fn->write64(off, haddr(in));
    else
        H->fn->write32(off, in.ConsumeIntegral<uint32_t>());
    nvme_ctrl_progress_mmio(H->ctrl);
}

void admin(FuzzedDataProvider &in)
{
    static const uint8_t opcodes[] = {0x00, 0x01, 0x02, 0x04, 0x05, 0x06, 0x08, 0x09, 0x0A,
                                      0x0C, 0x0D, 0x10, 0x11, 0x15, 0x18, 0x7C, 0xC1, 0xC2};
    uint8_t cmd[64];
    uint8_t pick = in.ConsumeIntegral<uint8_t>();
    fill_cmd(in, cmd);
    if (pick < 240) // else the opcode the entry's bytes give
        cmd[0] = opcodes[pick % sizeof(opcodes)];
    // Queue ids, sizes, vectors and NSIDs near the limits the controller checks them against.
    uint8_t shape = in.ConsumeIntegral<uint8_t>();
    if (shape & 1)
        put16(cmd, 40, in.ConsumeIntegralInRange<uint16_t>(0, 80));
    if (shape & 2)
        put16(cmd, 42, in.ConsumeIntegralInRange<uint16_t>(0, 1100));
    if (shape & 4)
        put16(cmd, 44, in.ConsumeIntegralInRange<uint16_t>(0, 3));
    if (shape & 8)
        put16(cmd, 46, in.ConsumeIntegralInRange<uint16_t>(0, 80));
    if (shape & 16) {
        static const uint32_t nsids[] = {0, 1, 2, 0xFFFFFFFE, 0xFFFFFFFF};
        uint32_t nsid = nsids[in.ConsumeIntegralInRange<size_t>(0, 4)];
        memcpy(&cmd[4], &nsid, 4);
    }
    submit(0, cmd);
    poll(2);
}

// Create IO CQ and SQ qid at the host's ring addresses, with fuzzed sizes and flags.
void create_pair(FuzzedDataProvider &in)
{
    uint16_t qid = in.ConsumeIntegralInRange<uint16_t>(1, k_queues - 1);
    uint16_t entries = in.ConsumeIntegralInRange<uint16_t>(2, 64);
    uint8_t f = in.ConsumeIntegral<uint8_t>();
    uint8_t cmd[64] = {};
    uint32_t cdw10 = uint32_t(entries - 1) << 16 | qid, cdw11 = (f & 1) ? 3u : 1u;
    uint64_t cq = H->base + k_io_rings * qid + 0x8000, sq = H->base + k_io_rings * qid;
    cmd[0] = 0x05;
    memcpy(&cmd[24], &cq, 8);
    memcpy(&cmd[40], &cdw10, 4);
    memcpy(&cmd[44], &cdw11, 4);
    submit(0, cmd);
    memset(cmd, 0, 64);
    cmd[0] = 0x01;
    cdw11 = uint32_t(qid) << 16 | 1u;
    if (f & 2)
        cdw11 = uint32_t(in.ConsumeIntegralInRange<uint16_t>(0, 5)) << 16 | 1u; // maybe another CQ
    memcpy(&cmd[24], &sq, 8);
    memcpy(&cmd[40], &cdw10, 4);
    memcpy(&cmd[44], &cdw11, 4);
    submit(0, cmd);
    memset(H->mem + k_io_rings * qid, 0, 0x10000);
    hq &q = H->q[qid];
    q = hq{};
    q.live = true;
    q.entries = entries;
    poll(4);
}

void io(FuzzedDataProvider &in)
{
    static const uint8_t opcodes[] = {0x01, 0x02, 0x02, 0x01, 0x00, 0x08, 0x09, 0x04, 0x05};
    uint16_t qid = in.ConsumeIntegralInRange<uint16_t>(1, k_queues - 1);
    uint8_t cmd[64];
    uint8_t pick = in.ConsumeIntegral<uint8_t>();
    uint8_t shape = in.ConsumeIntegral<uint8_t>();
    fill_cmd(in, cmd);
    if (pick < 240)
        cmd[0] = opcodes[pick % sizeof(opcodes)];
    if (shape & 1) {
        uint32_t nsid = 1;
        memcpy(&cmd[4], &nsid, 4);
    }
    if (shape & 2) {
        uint64_t slba = in.ConsumeIntegralInRange<uint64_t>(0, 8191);
        uint32_t nlb = in.ConsumeIntegralInRange<uint32_t>(0, 511);
        memcpy(&cmd[40], &slba, 8);
        memcpy(&cmd[48], &nlb, 4);
    }
    submit(qid, cmd);
    poll(2);
}

// A PRP list of n entries at an offset of the data area.
void prp_list(FuzzedDataProvider &in)
{
    uint64_t off = k_data + in.ConsumeIntegralInRange<uint64_t>(0, k_data_len - 8) & ~7ull;
    size_t n = in.ConsumeIntegralInRange<size_t>(1, 80);
    uint64_t next = H->base + k_data + (in.ConsumeIntegral<uint16_t>() & ~0xFFFull);
    for (size_t i = 0; i < n && off + 8 * i + 8 <= k_data + k_data_len; i++) {
        uint8_t how = in.ConsumeIntegral<uint8_t>();
        uint64_t e = how < 200 ? next : haddr(in);
        next += 4096;
        put64(off + 8 * i, e);
    }
}

// SGL descriptors at an offset of the data area: data blocks, bit buckets, segments that chain further.
void sgl_segment(FuzzedDataProvider &in)
{
    uint64_t off = k_data + in.ConsumeIntegralInRange<uint64_t>(0, k_data_len - 16) & ~15ull;
    size_t n = in.ConsumeIntegralInRange<size_t>(1, 20);
    for (size_t i = 0; i < n && off + 16 * i + 16 <= k_data + k_data_len; i++) {
        uint8_t d[16] = {};
        uint64_t a = haddr(in);
        uint8_t t = in.ConsumeIntegral<uint8_t>();
        uint32_t len = t & 0x80 ? in.ConsumeIntegral<uint32_t>() : 512u * in.ConsumeIntegralInRange<uint32_t>(0, 16);
        memcpy(d, &a, 8);
        memcpy(d + 8, &len, 4);
        static const uint8_t types[] = {0x00, 0x00, 0x01, 0x02, 0x03, 0x30, 0x40, 0x05};
        d[15] = t & 0x40 ? in.ConsumeIntegral<uint8_t>() : types[t & 7];
        memcpy(H->mem + off + 16 * i, d, 16);
    }
}

void raw_mem(FuzzedDataProvider &in)
{
    uint64_t off = in.ConsumeIntegral<uint32_t>() % k_window;
    std::string bytes = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(1, 64));
    size_t n = bytes.size() < k_window - off ? bytes.size() : k_window - off;
    memcpy(H->mem + off, bytes.data(), n);
}

void doorbell(FuzzedDataProvider &in)
{
    uint16_t qid = in.ConsumeIntegralInRange<uint16_t>(0, 9);
    uint32_t v = in.ConsumeIntegral<uint8_t>() < 128 ? in.ConsumeIntegralInRange<uint32_t>(0, 130)
                                                      : in.ConsumeIntegral<uint32_t>();
    if (in.ConsumeBool())
        H->fn->ring_sq_tail(qid, v);
    else
        H->fn->ring_cq_head(qid, v);
    poll(2);
}

// The adapter slower or busier than usual: DMAs retired late, completion sends answered busy, a DMA failed.
void adapter_knobs(FuzzedDataProvider &in)
{
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: kestsim::faults().set("delay", in.ConsumeIntegralInRange<uint64_t>(0, 4)); break;
    case 1: kestsim::faults().set("send_busy", in.ConsumeIntegralInRange<uint64_t>(0, 8)); break;
    default: kestsim::faults().set("dma", in.ConsumeIntegralInRange<uint64_t>(1, 16)); break;
    }
}

// Disables (waiting for the controller to stop and report CSTS 0) whatever the input left running.
void reset_controller()
{
    kestsim::faults().clear();
    write_cc(0);
    for (int i = 0; i < 100000; i++) {
        poll_once();
        if (nvme_ctrl_is_suspended(H->ctrl) && !(csts() & k_rdy))
            break;
        if (i % 64 == 63)
            sched_yield();
    }
    if (!nvme_ctrl_is_suspended(H->ctrl))
        die("controller did not stop after the host cleared CC.EN");
    if (csts() & k_rdy)
        die("controller stopped but still reports CSTS.RDY with CC.EN 0");
}

// Controller on function pf with its own backend (a memory disk, or a POSIX file, which takes the blocking data
// paths); ctrl_json adds to the controller's configuration.
harness *make_function(const std::string &dir, uint32_t pf, const char *ctrl_json, const std::string &backend)
{
    auto *h = new harness;
    h->dir = dir;
    h->trace = getenv("NVME_HOST_FUZZ_TRACE") != nullptr;
    std::string conf = dir + "/conf" + std::to_string(pf) + ".json";
    write_file(conf, std::string(R"({ "ctrl": { "rdma_device": "kestsim0", "offload": false)") + ctrl_json +
                         R"( }, "backends": [ { )" + backend + R"(, "size_mb": 4, "block_order": 9, "paths": [ { "addr": "" } ] } ] })");
    h->cfg = kest_config_create(conf.c_str());
    if (!h->cfg)
        die("configuration");
    kest_config_set_emu_manager(h->cfg, "kestsim0");
    kest_config_set_pci_func(h->cfg, pf);
    nvme_ctrl_init_attr attr = {};
    attr.config = h->cfg;
    h->ctrl = nvme_ctrl_init(&attr);
    if (!h->ctrl)
        die("controller");
    int err = 0;
    h->fn = kesthost::function::open("kestsim0/pf" + std::to_string(pf), kesthost::kind::nvme, &err);
    if (!h->fn)
        die("host function");
    h->base = h->fn->header().mem_base;
    h->mem = h->fn->ptr(h->base, k_window);
    if (!h->mem || h->fn->header().mem_size < k_window)
        die("host window");
    return h;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char tmpl[] = "/dev/shm/i35fuzz-nvme-XXXXXX";
    if (!mkdtemp(tmpl))
        die("mkdtemp");
    std::string dir = tmpl;
    setenv("KEST_SIM_DIR", dir.c_str(), 1);
    write_file(dir + "/topology.json", R"({"log_file": "/dev/null", "managers": [{"name": "kestsim0",
        "nvme": [{"pf": 0, "host_mem_mib": 8}, {"pf": 1, "host_mem_mib": 8}, {"pf": 2, "host_mem_mib": 8}]}]})");
    setenv("KEST_SIM_CONFIG", (dir + "/topology.json").c_str(), 1);
    if (!getenv("NVME_KEST_LOGFILE_PATH"))
        setenv("NVME_KEST_LOGFILE_PATH", "/dev/null", 1);
    kestsim::set_strict(true);
    nvme_init_logger();
    if (qorv_kest_pci_manager_init() != 0)
        die("no emulation manager");
    // Transfers up to 64 pages and the event quirks on one; the default, two-page MDTS on another.
    F[0] = make_function(dir, 0, R"(, "mdts": 6, "quirks": 3)", R"("type": "memdisk", "name": "md0")");
    F[1] = make_function(dir, 1, "", R"("type": "memdisk", "name": "md1")");
    F[2] = make_function(dir, 2, R"(, "mdts": 6)", R"("type": "posix_io", "name": ")" + dir + R"(/disk.img")");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    H = F[in.ConsumeIntegral<uint8_t>() % 3];
    memset(H->mem, 0, k_data + k_data_len);
    host_forget();
    for (int op = 0; op < k_max_ops && in.remaining_bytes() > 0; op++) {
        switch (in.ConsumeIntegralInRange<int>(0, 14)) {
        case 0: enable(in); break;
        case 1: write_reg(in); break;
        case 2: admin(in); break;
        case 3: create_pair(in); break;
        case 4: io(in); break;
        case 5: prp_list(in); break;
        case 6: sgl_segment(in); break;
        case 7: raw_mem(in); break;
        case 8: doorbell(in); break;
        case 9: reap(in.ConsumeIntegralInRange<uint16_t>(0, k_queues - 1)); break;
        case 10: poll(in.ConsumeIntegralInRange<int>(1, 32)); break;
        case 11: write_cc(cc() & ~1u); break;
        case 12: write_cc(cc() | (uint32_t(in.ConsumeIntegralInRange<uint8_t>(1, 3)) << 14)); break;
        case 13:
            H->fn->set_enabled(false);
            poll(2);
            H->fn->set_enabled(true);
            host_forget();
            poll(2);
            break;
        case 14: adapter_knobs(in); break;
        }
    }
    reset_controller();
    return 0;
}
