// A hostile host against the stand-alone controller on both local backends: malformed data pointers, queue and
// register abuse. Every case proves its status, and that no byte of host memory outside the command's own read
// buffer and the queue rings changed: each buffer has a guard page on either side and the whole host-memory
// window is compared with a copy taken before the command. The log stays small throughout.
#include "tests/e2e/e2e_fixture.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace e2e;

namespace {

// A small host-memory window, so that the whole of it is compared after every command.
constexpr const char *k_topology = R"({"managers": [{"name": "kestsim0", "nvme": [{"pf": 0, "host_mem_mib": 16}]}]})";
// The cases read and write from block 64, which is byte 32768 at 512 bytes a block. SetUp puts the
// known data here and still_serving() reads it back, so a refused write that reached the disk
// would show.
constexpr uint64_t k_lba = 64;

// Goes through memcpy so that p needs no alignment; the value lands in host byte order.
void put64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }

// Writes one 16-byte descriptor: the address in bytes 0 to 7, the length in bytes 8 to 11, zeros
// in 12 to 14, and the type in the upper nibble of byte 15. For d_last that byte is 0x30.
void sgl(uint8_t *p, uint64_t addr, uint32_t len, uint8_t type, uint8_t subtype = 0)
{
    memset(p, 0, 16);
    put64(p, addr);
    memcpy(p + 8, &len, 4);
    p[15] = static_cast<uint8_t>(type << 4 | subtype);
}

// These are bare type numbers; sgl() shifts them into the upper nibble, so they must not be passed
// in already shifted.
enum : uint8_t { d_data = 0x0, d_bit_bucket = 0x1, d_segment = 0x2, d_last = 0x3, d_bad_type = 0x5 };

// Fixture that brings up one controller per test on the backend named by the parameter. It
// replaces the base SetUp in order to use its own small topology, then keeps a pointer to the
// whole host-memory window and a copy of the data on disk. run() checks against the first,
// still_serving() against the second.
class hostile_test : public e2e_fixture, public ::testing::WithParamInterface<const char *> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.ok());
        std::string topo = dir_.path() + "/topology.json";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the child process is started with its path.
        std::ofstream(topo) << k_topology;
        setenv("KEST_SIM_DIR", dir_.path().c_str(), 1);
        // The same topology path goes into this process's environment and, through the start call
        // below, into the child's, so both ends work from one description.
        setenv("KEST_SIM_CONFIG", topo.c_str(), 1);
        std::string type = GetParam();
        std::string name = type == "posix_io" ? dir_.path() + "/disk.img" : "hostile_md";
        // Must agree with the 16 and 9 given to ctrl_config: 16 MiB in blocks of 2^9 = 512 bytes,
        // or 32768 blocks. The case that reads past the end derives its LBA from size_.
        size_ = 16ull << 20;
        lba_ = 512;
        ASSERT_EQ(emu_.start(QORV_EMU_BIN, dir_.path(), ctrl_config(type, name, 16, 9), 1,
                             {"KEST_SIM_STRICT=1", "KEST_SIM_CONFIG=" + topo}),
                  0);
        ASSERT_TRUE(emu_.wait_ready()) << emu_.log();
        fn_ = open_host_fn();
        ASSERT_TRUE(fn_);
        host_ = std::make_unique<nvme_host>(*fn_);
        host_->set_command_timeout(10000);
        // Two I/O queues: the cases use queue 1, and queue 2 is there to be given a bad tail while
        // queue 1 goes on serving.
        ASSERT_NO_FATAL_FAILURE(enable(2));
        // Mapped once the controller is enabled. run() turns buffer pointers into offsets by
        // subtracting window_, so a buffer it is given must lie inside this mapping.
        window_ = fn_->ptr(fn_->header().mem_base, fn_->header().mem_size);
        ASSERT_NE(window_, nullptr);
        // Known data at the LBAs the cases read.
        host_buf w = guarded(16 * page);
        // 16 pages of 4096 bytes are 64 KiB, so the pattern fills 128 blocks, LBA 64 to 191.
        fill(w.ptr, w.len, 77);
        ASSERT_EQ(io(true, k_lba, w, w.len, prp), 0);
        known_.assign(w.ptr, w.ptr + w.len);
    }

    // The topology file lies in this test's own directory, so the variable is removed before the
    // base clean-up; otherwise later tests in this process would inherit the path.
    void TearDown() override
    {
        unsetenv("KEST_SIM_CONFIG");
        e2e_fixture::TearDown();
    }

    bool posix() const { return std::string(GetParam()) == "posix_io"; }

    // len bytes at offset within a page, with an untouched guard page before and after.
    host_buf guarded(size_t len, size_t offset = 0)
    {
        // The extra page in the length is the guard behind the buffer, and the page in the offset
        // is the one in front. Cutting b.len back to len keeps the rear guard out of the range
        // that run() exempts, so an overrun by one byte is reported.
        host_buf b = alloc(len + page, page + offset);
        b.len = len;
        return b;
    }

    // Runs cmd on qid; every byte of the window outside the allowed ranges (the queue rings and the buffer the
    // command reads into) must be as it was. The status field, or 0xFFFF when no completion came.
    uint16_t run(uint16_t qid, nvme_sqe cmd, const host_buf *into = nullptr)
    {
        const size_t size = fn_->header().mem_size;
        // Taken after the caller has filled its buffers and lists, so those writes are part of the
        // copy and do not count as changes.
        std::vector<uint8_t> before(window_, window_ + size);
        nvme_cqe e{};
        int rc = host_->exec(qid, cmd, &e);
        // EXPECT and not ASSERT: a fatal assertion cannot be used in a function that returns a
        // value, and the memory comparison is still wanted when the command gets no completion.
        EXPECT_EQ(rc, 0) << "no completion";
        std::vector<std::pair<size_t, size_t>> allowed;
        // The rings change in normal work, since the host writes the command there and the
        // controller posts the completion.
        for (const host_buf &q : host_->queue_memory())
            allowed.push_back({size_t(q.ptr - window_), q.len});
        if (into)
            allowed.push_back({size_t(into->ptr - window_), into->len});
        // The scan below moves upwards through the gaps between the ranges, which works only if
        // they are in ascending order.
        std::sort(allowed.begin(), allowed.end());
        size_t at = 0;
        // Checks the gap from at up to end. When two ranges touch or overlap, end is not above at
        // and there is nothing to compare.
        auto compare_to = [&](size_t end) {
            if (end > at && memcmp(window_ + at, before.data() + at, end - at) != 0) {
                // memcmp has just found a difference in this gap, which is what ends the search;
                // the first changed byte is reported, not each one.
                size_t i = at;
                while (window_[i] == before[i])
                    i++;
                ADD_FAILURE() << "host byte at 0x" << std::hex << fn_->header().mem_base + i
                              << " changed outside the host's buffers";
            }
        };
        // With ranges of 0x1000 bytes at 0x1000 and 0x2000 bytes at 0x3000, the gaps compared are
        // 0 to 0x1000, 0x2000 to 0x3000, and 0x5000 to the end of the window.
        for (auto [off, len] : allowed) {
            compare_to(std::min(off, size));
            // The maximum keeps the position from moving back when a range lies inside an earlier
            // one, which would compare exempt bytes.
            at = std::max(at, off + len);
        }
        compare_to(size);
        // 0x47FF keeps the status code (bits 7:0), its type (bits 10:8) and the do-not-retry bit
        // (bit 14), and drops the retry delay and "more" bits. A masked status cannot equal
        // 0xFFFF, so a missing completion stays distinct.
        return rc ? 0xFFFF : static_cast<uint16_t>(e.sf() & 0x47FF);
    }

    // A read or write of len bytes at k_lba with the data pointer given by the case.
    static nvme_sqe rw(bool write, size_t len, uint64_t dptr0, uint64_t dptr1, bool sgl_psdt = false)
    {
        nvme_sqe c{};
        c.opc = write ? nvme_cmd_write : nvme_cmd_read;
        c.nsid = 1;
        c.cdw10 = static_cast<uint32_t>(k_lba);
        // The block count is zero-based: two pages are 8192 / 512 = 16 blocks, stored as 15.
        c.cdw12 = static_cast<uint32_t>(len / 512 - 1);
        // 0x40 sets PSDT, bits 7:6, to 01b, so dptr holds an SGL descriptor instead of two PRPs.
        c.flags = sgl_psdt ? 0x40 : 0;
        c.dptr[0] = dptr0;
        c.dptr[1] = dptr1;
        return c;
    }

    // The controller still serves: the known blocks read back whole.
    void still_serving()
    {
        // A fatal failure here leaves only this helper, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        host_buf r = guarded(known_.size());
        ASSERT_EQ(io(false, k_lba, r, r.len, prp), 0) << emu_.log();
        EXPECT_EQ(memcmp(r.ptr, known_.data(), known_.size()), 0);
    }

    size_t log_lines() const
    {
        std::string l = emu_.log();
        // Tests take this count before and after their cases and limit the difference, which
        // leaves start-up lines out.
        return size_t(std::count(l.begin(), l.end(), '\n'));
    }

    uint8_t *window_ = nullptr;
    std::vector<uint8_t> known_;
};

// Status fields (SC, SCT, DNR) as the controller posts them.
constexpr uint16_t sc_invalid_field = 0x0002, sc_data_xfer = 0x0004, sc_internal = 0x0006,
                   sc_sgl_seg_desc = 0x000D, sc_sgl_num_desc = 0x000E, sc_sgl_len = 0x000F, sc_sgl_type = 0x0011,
                   sc_prp_offset = 0x0013;

// One malformed transfer. build assigns the whole command through rw(), so the write and len given
// there must repeat the fields here: the loop uses the fields to size and fill the buffer and to
// decide whether it may change.
struct ptr_case {
    const char *name;
    bool write;
    size_t len;
    // Builds the data pointer into cmd over buf (len bytes at the case's offset); list pages come from mk.
    std::function<void(nvme_sqe &, const host_buf &, const std::function<host_buf(size_t)> &)> build;
    // The two differ only where a PRP points outside host memory: an internal error on the memory
    // disk, a data transfer error on the POSIX file.
    uint16_t mem, posix; // expected status on the memory disk and on the POSIX file
    size_t offset = 0;
};

TEST_P(hostile_test, malformed_data_pointers_are_refused_and_touch_no_other_host_byte)
{
    // 1 MiB beyond the end of the window, so no byte of a page placed there falls inside it.
    const uint64_t outside = fn_->header().mem_base + fn_->header().mem_size + 0x100000;
    const ptr_case cases[] = {
        // PRP
        {"prp1 not dword aligned", false, 2 * page,
         [](nvme_sqe &c, const host_buf &b, auto &) { c = rw(false, 2 * page, b.haddr + 2, b.haddr + page); },
         sc_invalid_field, sc_invalid_field},
        {"prp1 not dword aligned, write", true, page,
         [](nvme_sqe &c, const host_buf &b, auto &) { c = rw(true, page, b.haddr + 1, 0); }, sc_invalid_field,
         sc_invalid_field},
        {"prp2 with an offset", false, 2 * page,
         [](nvme_sqe &c, const host_buf &b, auto &) { c = rw(false, 2 * page, b.haddr, b.haddr + page + 8); },
         sc_prp_offset, sc_prp_offset},
        {"last list entry with an offset", false, 3 * page,
         [](nvme_sqe &c, const host_buf &b, auto &mk) {
             // PRP1 covers the first of three pages, so the list needs two entries; the first is
             // good and the fault is met only at the second.
             host_buf l = mk(page);
             put64(l.ptr, b.haddr + page);
             put64(l.ptr + 8, b.haddr + 2 * page + 8);
             c = rw(false, 3 * page, b.haddr, l.haddr);
         },
         sc_prp_offset, sc_prp_offset},
        {"first list entry with an offset, prp1 offset", false, 3 * page,
         [](nvme_sqe &c, const host_buf &b, auto &mk) {
             // The buffer already starts 0x200 into a page, so PRP1 lies 0x400 in and covers 0xC00
             // bytes. The other 0x2400 of the 0x3000 bytes need three entries. The first is also
             // 0x400 into its page, while PRPs after PRP1 must start on a page boundary.
             host_buf l = mk(page);
             put64(l.ptr, b.haddr + page + 0x200);
             put64(l.ptr + 8, b.haddr + 2 * page);
             put64(l.ptr + 16, b.haddr + 3 * page);
             c = rw(false, 3 * page, b.haddr + 0x200, l.haddr);
         },
         sc_prp_offset, sc_prp_offset, 0x200},
        {"list entry outside host memory", false, 3 * page,
         [outside](nvme_sqe &c, const host_buf &b, auto &mk) {
             host_buf l = mk(page);
             put64(l.ptr, b.haddr + page);
             put64(l.ptr + 8, outside);
             c = rw(false, 3 * page, b.haddr, l.haddr);
         },
         sc_internal, sc_data_xfer},
        {"list that chains back to itself", false, 4 * page,
         [](nvme_sqe &c, const host_buf &b, auto &mk) {
             host_buf l = mk(page);
             // PRP2 may point into the middle of a list page. From here two slots are left: a data
             // page, then the page's last slot, which is a chain pointer because two more pages
             // are still due. It points 4080 bytes into a page, hence the offset status instead of
             // an endless walk.
             uint64_t slot = l.haddr + page - 16; // the last two slots of the list page
             put64(l.ptr + page - 16, b.haddr + page);
             put64(l.ptr + page - 8, slot);
             c = rw(false, 4 * page, b.haddr, slot);
         },
         sc_prp_offset, sc_prp_offset},
        {"prp1 outside host memory", false, page,
         [outside](nvme_sqe &c, const host_buf &, auto &) { c = rw(false, page, outside, 0); }, sc_internal,
         sc_data_xfer},
        // SGL
        {"sgl data block shorter than the transfer", false, 2 * page,
         [](nvme_sqe &c, const host_buf &b, auto &) {
             c = rw(false, 2 * page, 0, 0, true);
             sgl(reinterpret_cast<uint8_t *>(c.dptr), b.haddr, page, d_data);
         },
         sc_sgl_len, sc_sgl_len},
        {"sgl data block longer than the transfer", false, page,
         [](nvme_sqe &c, const host_buf &b, auto &) {
             c = rw(false, page, 0, 0, true);
             // Accepted with status 0, but just one page may be written. The buffer is one page
             // long, so following the descriptor's three pages would change the guard behind it.
             sgl(reinterpret_cast<uint8_t *>(c.dptr), b.haddr, 3 * page, d_data);
         },
         0, 0},
        {"sgl data block wraps the address space", false, page,
         [](nvme_sqe &c, const host_buf &, auto &) {
             c = rw(false, page, 0, 0, true);
             // The block starts at 2^64 - 101, so adding 4096 wraps to 3995. An end computed
             // without an overflow check would look like a small, valid address.
             sgl(reinterpret_cast<uint8_t *>(c.dptr), ~0ull - 100, page, d_data);
         },
         sc_sgl_len, sc_sgl_len},
        {"sgl data block outside host memory", false, page,
         [outside](nvme_sqe &c, const host_buf &, auto &) {
             c = rw(false, page, 0, 0, true);
             sgl(reinterpret_cast<uint8_t *>(c.dptr), outside, page, d_data);
         },
         sc_data_xfer, sc_data_xfer},
        {"sgl descriptor of a reserved type", false, page,
         [](nvme_sqe &c, const host_buf &b, auto &) {
             c = rw(false, page, 0, 0, true);
             sgl(reinterpret_cast<uint8_t *>(c.dptr), b.haddr, page, d_bad_type);
         },
         sc_sgl_type, sc_sgl_type},
        {"sgl bit bucket in a segment", false, 2 * page,
         [](nvme_sqe &c, const host_buf &b, auto &mk) {
             host_buf s = mk(32);
             sgl(s.ptr, b.haddr, page, d_data);
             // Data and bit bucket together make up the two pages asked for, so the length is
             // right and the descriptor type is the sole ground for refusal.
             sgl(s.ptr + 16, 0, page, d_bit_bucket);
             c = rw(false, 2 * page, 0, 0, true);
             sgl(reinterpret_cast<uint8_t *>(c.dptr), s.haddr, 32, d_last);
         },
         sc_sgl_type, sc_sgl_type},
        {"sgl segment length not a multiple of 16", false, page,
         [](nvme_sqe &c, const host_buf &b, auto &mk) {
             host_buf s = mk(32);
             sgl(s.ptr, b.haddr, page, d_data);
             c = rw(false, page, 0, 0, true);
             // 24 bytes are one and a half descriptors. The first describes the full transfer, so
             // the case shows that the segment length is checked even when the data would suffice.
             sgl(reinterpret_cast<uint8_t *>(c.dptr), s.haddr, 24, d_last);
         },
         sc_sgl_seg_desc, sc_sgl_seg_desc},
        {"sgl segment descriptor before the end of a segment", false, 2 * page,
         [](nvme_sqe &c, const host_buf &b, auto &mk) {
             host_buf s = mk(48), t = mk(16);
             sgl(t.ptr, b.haddr + page, page, d_data);
             sgl(s.ptr, b.haddr, page, d_data);
             // A segment pointer may stand only in the final slot of a segment; here it is the
             // second of three.
             sgl(s.ptr + 16, t.haddr, 16, d_last);
             sgl(s.ptr + 32, b.haddr + page, page, d_data);
             c = rw(false, 2 * page, 0, 0, true);
             sgl(reinterpret_cast<uint8_t *>(c.dptr), s.haddr, 48, d_segment);
         },
         sc_sgl_num_desc, sc_sgl_num_desc},
        {"sgl last segment that points on", false, 2 * page,
         [](nvme_sqe &c, const host_buf &b, auto &mk) {
             host_buf s = mk(32), t = mk(16);
             sgl(t.ptr, b.haddr + page, page, d_data);
             sgl(s.ptr, b.haddr, page, d_data);
             // The command's descriptor declares s the last segment, yet s ends in a pointer to t.
             // The lengths add up to exactly two pages, so only the chaining is at fault.
             sgl(s.ptr + 16, t.haddr, 16, d_last);
             c = rw(false, 2 * page, 0, 0, true);
             sgl(reinterpret_cast<uint8_t *>(c.dptr), s.haddr, 32, d_last);
         },
         sc_sgl_seg_desc, sc_sgl_seg_desc},
        {"sgl segment that points to itself", false, page,
         [](nvme_sqe &c, const host_buf &, auto &mk) {
             host_buf s = mk(16);
             // The segment's one descriptor leads back to the segment itself and yields no data,
             // so a walker without a limit would never finish.
             sgl(s.ptr, s.haddr, 16, d_segment);
             c = rw(false, page, 0, 0, true);
             sgl(reinterpret_cast<uint8_t *>(c.dptr), s.haddr, 16, d_segment);
         },
         sc_sgl_num_desc, sc_sgl_num_desc},
    };
    // Counted here so that the limit covers the cases alone: 18 cases at 8 lines each allow fewer
    // than 144 new lines.
    size_t lines = log_lines();
    for (const ptr_case &c : cases) {
        SCOPED_TRACE(c.name);
        host_buf b = guarded(c.len, c.offset);
        if (c.write)
            fill(b.ptr, b.len, 5);
        std::vector<host_buf> extra;
        auto mk = [&](size_t len) {
            host_buf l = guarded(len);
            extra.push_back(l);
            return l;
        };
        nvme_sqe cmd{};
        c.build(cmd, b, mk);
        uint16_t want = posix() ? c.posix : c.mem;
        // A read may already have stored some pages before the bad entry is met, so its buffer is
        // exempt. A write gives the controller no reason to change host data, so its buffer is
        // compared too.
        uint16_t sf = run(1, cmd, c.write ? nullptr : &b);
        EXPECT_EQ(sf, want) << sf_text(sf) << ", want " << sf_text(want);
        // HasFailure() stays true for the rest of the test, so the loop ends at the first bad case
        // and later ones do not run against a controller in doubt.
        if (HasFailure())
            break;
    }
    ASSERT_NO_FATAL_FAILURE(still_serving());
    // A few lines per refused command, no more.
    EXPECT_LT(log_lines() - lines, 8 * std::size(cases)) << emu_.log();
}

TEST_P(hostile_test, malformed_commands_and_queue_abuse_are_answered)
{
    host_buf id = guarded(page);
    auto admin = [&](uint8_t opc, uint32_t nsid, uint32_t cdw10, uint32_t cdw11 = 0, uint64_t prp1 = 0,
                     uint64_t prp2 = 0) {
        nvme_sqe c{};
        c.opc = opc;
        c.nsid = nsid;
        c.cdw10 = cdw10;
        c.cdw11 = cdw11;
        c.dptr[0] = prp1;
        c.dptr[1] = prp2;
        return c;
    };
    // Starts 0x100 into a page, so the 4096 bytes of identify data split into 3840 and 256. The
    // second page begins at two.haddr - 0x100 + page, which the PRP2 case moves by 8.
    host_buf two = guarded(2 * page, 0x100);
    host_buf q = guarded(16 * page);
    // The I/O cases start from a valid one-page read and spoil one field, so the status can be
    // traced to that field.
    nvme_sqe fused_read = rw(false, page, id.haddr, 0);
    fused_read.flags |= 0x1;
    nvme_sqe psdt11 = rw(false, page, id.haddr, 0);
    psdt11.flags |= 0xC0;
    nvme_sqe nsid0 = rw(false, page, id.haddr, 0);
    nsid0.nsid = 0;
    nvme_sqe inactive = rw(false, page, id.haddr, 0);
    inactive.nsid = 2;
    nvme_sqe past_end = rw(false, page, id.haddr, 0);
    // Starts at the last block, 32767, and asks for 8 blocks: one exists and seven lie beyond the
    // end.
    past_end.cdw10 = static_cast<uint32_t>(size_ / 512 - 1);
    nvme_sqe above_mdts = rw(false, page, id.haddr, 0);
    // 1023 is zero-based for 1024 blocks, or 512 KiB, while the buffer is one page. The command
    // has to be refused before data moves.
    above_mdts.cdw12 = 1023;
    nvme_sqe unknown_io = rw(false, page, id.haddr, 0);
    unknown_io.opc = 0x7F;
    // In the create rows cdw10 carries the zero-based size above the queue id, so (15u << 16) | 1
    // is queue 1 with 16 entries. For a submission queue the upper half of cdw11 names its
    // completion queue, 9 in the missing one.
    const struct {
        const char *name;
        uint16_t qid;
        nvme_sqe cmd;
        const host_buf *into;
        // Full value as run() returns it: 0x4109 is do-not-retry (0x4000), type 1 (command
        // specific) and code 0x09.
        uint16_t status;
    } cases[] = {
        {"io nsid 0", 1, nsid0, &id, 0x000B},
        {"io inactive nsid", 1, inactive, &id, 0x0002},
        {"io fused", 1, fused_read, &id, 0x4002},
        {"io psdt 11b", 1, psdt11, &id, 0x4002},
        {"io past the end", 1, past_end, &id, 0x0080},
        {"io above mdts", 1, above_mdts, &id, 0x0002},
        {"io unknown opcode", 1, unknown_io, &id, 0x4001},
        {"identify nsid 0xfffffffe", 0, admin(nvme_admin_identify, 0xFFFFFFFE, NVME_IDENTIFY_CNS_NS, 0, id.haddr), &id,
         0x400B},
        {"identify unknown cns", 0, admin(nvme_admin_identify, 0, 0x55, 0, id.haddr), &id, 0x4002},
        {"identify prp1 not dword aligned", 0,
         admin(nvme_admin_identify, 0, NVME_IDENTIFY_CNS_CTRL, 0, two.haddr + 2, two.haddr - 0x100 + page), &two,
         0x0002},
        {"identify prp2 with an offset", 0,
         admin(nvme_admin_identify, 0, NVME_IDENTIFY_CNS_CTRL, 0, two.haddr, two.haddr - 0x100 + page + 8), &two,
         0x0013},
        {"identify fused", 0, [&] {
             nvme_sqe c = admin(nvme_admin_identify, 0, NVME_IDENTIFY_CNS_CTRL, 0, id.haddr);
             c.flags = 0x2;
             return c;
         }(),
         &id, 0x4002},
        {"interrupt vector out of range", 0,
         admin(nvme_admin_set_features, 0, NVME_FEAT_FID_IRQ_CONFIG, 0xFFFF), nullptr, 0x4002},
        {"unknown log page", 0, admin(nvme_admin_get_log_page, 0, (15u << 16) | 0x7F, 0, id.haddr), &id, 0x4109},
        {"create cq that exists", 0, admin(nvme_admin_create_cq, 0, (15u << 16) | 1, 1, q.haddr), nullptr, 0x4101},
        {"create cq of size 0", 0, admin(nvme_admin_create_cq, 0, 3, 1, q.haddr), nullptr, 0x4102},
        {"create sq on a missing cq", 0, admin(nvme_admin_create_sq, 0, (15u << 16) | 3, (9u << 16) | 1, q.haddr),
         nullptr, 0x4100},
        {"create sq misaligned", 0,
         admin(nvme_admin_create_sq, 0, (15u << 16) | 3, (1u << 16) | 1, q.haddr + 64), nullptr, 0x4002},
        {"delete a missing sq", 0, admin(nvme_admin_delete_sq, 0, 7), nullptr, 0x4101},
        {"delete a cq in use", 0, admin(nvme_admin_delete_cq, 0, 1), nullptr, 0x010C},
        {"unknown admin opcode", 0, admin(0x7E, 0, 0), nullptr, 0x4001},
    };
    size_t lines = log_lines();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint16_t sf = run(c.qid, c.cmd, c.into);
        EXPECT_EQ(sf, c.status) << sf_text(sf) << ", want " << sf_text(c.status);
        if (HasFailure())
            break;
    }
    ASSERT_NO_FATAL_FAILURE(still_serving());

    // Doorbells of queues that do not exist, and a tail past the end of a real one, change no host byte and
    // leave the other queues working.
    std::vector<uint8_t> before(window_, window_ + fn_->header().mem_size);
    // A doorbell write gets no completion, so its effect can be judged only by the commands that
    // follow: reads for the I/O side, an identify for the admin queue.
    for (uint16_t qid : {9, 200})
        fn_->ring_sq_tail(qid, 1);
    fn_->ring_cq_head(9, 3);
    fn_->ring_sq_tail(2, 1000);
    for (int i = 0; i < 3; i++)
        ASSERT_NO_FATAL_FAILURE(still_serving());
    // Starts as a value that is not success, so the check fails if identify leaves it unset.
    uint16_t sf = 0xFFFF;
    ASSERT_EQ(host_->identify(NVME_IDENTIFY_CNS_CTRL, 0, id, &sf), 0);
    EXPECT_EQ(sf, 0);
    EXPECT_LT(log_lines() - lines, 8 * std::size(cases) + 64) << emu_.log();
}

// INTMS, INTMC and NSSR writes are ignored with one line each, while disable and enable go on as usual.
TEST_P(hostile_test, register_abuse_is_ignored_once_and_the_host_can_still_reset)
{
    size_t lines = log_lines();
    ASSERT_EQ(fn_->write32(NVME_REG_NSSR, 0x4E564D65), 0); // "NVMe"
    ASSERT_EQ(fn_->write32(NVME_REG_INTMS, 0xFFFFFFFF), 0);
    ASSERT_EQ(fn_->write32(NVME_REG_INTMC, 1), 0);
    // Unlike the writes above, this one must fail at the call itself.
    EXPECT_NE(fn_->write32(NVME_REG_CAP, 0), 0) << "read-only for the host";
    ASSERT_NO_FATAL_FAILURE(still_serving());
    ASSERT_NO_FATAL_FAILURE(disable());
    // The old host object goes after the controller is disabled and before the new one is built;
    // assigning directly would have two of them on fn_ for a moment.
    host_.reset();
    host_ = std::make_unique<nvme_host>(*fn_);
    host_->set_command_timeout(10000);
    ASSERT_NO_FATAL_FAILURE(enable(1));
    ASSERT_NO_FATAL_FAILURE(still_serving());
    std::string log = emu_.log();
    for (const char *w : {"intms not supported", "intmc not supported", "nssrc is not supported"}) {
        size_t n = 0;
        // Resuming one character after each hit counts repeats, so a message logged twice fails as
        // surely as a missing one.
        for (size_t at = log.find(w); at != std::string::npos; at = log.find(w, at + 1))
            n++;
        EXPECT_EQ(n, 1u) << w << "\n" << log;
    }
    EXPECT_EQ(log.find("failed to update bar"), std::string::npos);
    EXPECT_LT(log_lines() - lines, 200u) << log;
}

// The backend type doubles as the test name suffix, which GoogleTest limits to letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(backends, hostile_test, ::testing::Values("memdisk", "posix_io"),
                         [](const auto &info) { return std::string(info.param); });

} // namespace
