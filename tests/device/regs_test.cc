/*
 * Checks the NVMe register table, its field accessors and dump text against libnvme, then drives
 * the register change detection with an in-memory device. Fake supplies the read, write and change
 * callbacks, and the pair's ctx pointer leads each of them back to it. The tests of change
 * detection follow one order: init reads and validates the start values, modify adjusts the state
 * a previous run left behind, and update polls the device. The pair holds two images, curr and
 * prev; a register that differs between polls reaches the change callback with its new and old
 * value, and the tests read the recorded list.
 */
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nvme/types.h>

#include "device/nvme_regs.h"

namespace {

// Sets MQES to 1023, CQR to 1, TO to 15 and CSS to 1, with all other fields 0, which makes
// 0x200f0103ff. Startup accepts it, so a test can spoil one field at a time.
constexpr uint64_t kGoodCap = 0x3FFull | (1ull << 16) | (0xFull << 24) | (1ull << 37);
constexpr uint32_t kGoodVs = 0x10300;

// The row index, the offset constant and the libnvme struct member must all name the same place,
// because the table's offsets are applied to an nvme_bar_t. A row is 8 bytes wide exactly when
// libnvme calls the register 64-bit.
TEST(NvmeRegs, TableMatchesLibnvmeOffsets)
{
    struct {
        int row;
        uint32_t off;
        size_t member;
    } cases[] = {
        {NVME_REG_ROW_CAP, NVME_REG_CAP, offsetof(nvme_bar_t, cap)},
        {NVME_REG_ROW_VS, NVME_REG_VS, offsetof(nvme_bar_t, vs)},
        {NVME_REG_ROW_INTMS, NVME_REG_INTMS, offsetof(nvme_bar_t, intms)},
        {NVME_REG_ROW_INTMC, NVME_REG_INTMC, offsetof(nvme_bar_t, intmc)},
        {NVME_REG_ROW_CC, NVME_REG_CC, offsetof(nvme_bar_t, cc)},
        {NVME_REG_ROW_CSTS, NVME_REG_CSTS, offsetof(nvme_bar_t, csts)},
        {NVME_REG_ROW_NSSR, NVME_REG_NSSR, offsetof(nvme_bar_t, nssrc)},
        {NVME_REG_ROW_AQA, NVME_REG_AQA, offsetof(nvme_bar_t, aqa)},
        {NVME_REG_ROW_ASQ, NVME_REG_ASQ, offsetof(nvme_bar_t, asq)},
        {NVME_REG_ROW_ACQ, NVME_REG_ACQ, offsetof(nvme_bar_t, acq)},
        {NVME_REG_ROW_CMBLOC, NVME_REG_CMBLOC, offsetof(nvme_bar_t, cmbloc)},
        {NVME_REG_ROW_CMBSZ, NVME_REG_CMBSZ, offsetof(nvme_bar_t, cmbsz)},
        {NVME_REG_ROW_BPINFO, NVME_REG_BPINFO, offsetof(nvme_bar_t, bpinfo)},
        {NVME_REG_ROW_BPRSEL, NVME_REG_BPRSEL, offsetof(nvme_bar_t, bprsel)},
        {NVME_REG_ROW_BPMBL, NVME_REG_BPMBL, offsetof(nvme_bar_t, bpmbl)},
    };
    for (auto &c : cases) {
        const nvme_reg &r = nvme_regs[c.row];
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.offset, c.off);
        EXPECT_EQ(c.member, c.off);
        EXPECT_EQ(r.size, nvme_is_64bit_reg(c.off) ? 8u : 4u);
    }
    // The row after the last register carries the end offset, so it is an entry of the table
    // although it describes no register.
    EXPECT_EQ(nvme_regs[NVME_REG_ROW_COUNT].offset, NVME_REG_END_OFFSET);
    EXPECT_EQ(sizeof(nvme_bar_t), 80u);
    EXPECT_EQ(nvme_regs[NVME_REG_ROW_CSTS].access, 9u);
    EXPECT_STREQ(nvme_regs[NVME_REG_ROW_NSSR].name, "NSSR");
    EXPECT_EQ(nvme_regs_modify_mask[NVME_REG_ROW_CC], 2u);
    EXPECT_EQ(nvme_regs_modify_mask[NVME_REG_ROW_ASQ], 4u);
    EXPECT_EQ(nvme_regs_modify_mask[NVME_REG_ROW_NSSR], 0u);
}

TEST(NvmeRegs, FieldAccessorsMatchLibnvme)
{
    // In the two alternating patterns neighbouring bits differ, so a shift that is off by one
    // gives a wrong result. All ones exposes a mask that is too wide or too narrow.
    const uint64_t values[] = {0, ~0ull, 0x5555555555555555ull, 0xAAAAAAAAAAAAAAAAull, 0x0123456789ABCDEFull,
                               kGoodCap | (3ull << 32) | (0xFull << 48)};
    for (uint64_t v : values) {
        SCOPED_TRACE(v);
        EXPECT_EQ(nvme_reg_cap_mqes(v), NVME_CAP_MQES(v));
        EXPECT_EQ(nvme_reg_cap_cqr(v), NVME_CAP_CQR(v));
        EXPECT_EQ(nvme_reg_cap_ams(v), NVME_CAP_AMS(v));
        EXPECT_EQ(nvme_reg_cap_to(v), NVME_CAP_TO(v));
        EXPECT_EQ(nvme_reg_cap_dstrd(v), NVME_CAP_DSTRD(v));
        EXPECT_EQ(nvme_reg_cap_nssrs(v), NVME_CAP_NSSRC(v));
        EXPECT_EQ(nvme_reg_cap_css(v), NVME_CAP_CSS(v));
        EXPECT_EQ(nvme_reg_cap_bps(v), NVME_CAP_BPS(v));
        EXPECT_EQ(nvme_reg_cap_mpsmin(v), NVME_CAP_MPSMIN(v));
        EXPECT_EQ(nvme_reg_cap_mpsmax(v), NVME_CAP_MPSMAX(v));

        // The 32-bit registers reuse the low half of each pattern. The version fields are compared
        // with plain shifts instead of libnvme macros.
        uint32_t w = (uint32_t)v;
        EXPECT_EQ(nvme_reg_vs_mjr(w), w >> 16);
        EXPECT_EQ(nvme_reg_vs_mnr(w), (w >> 8) & 0xFF);
        EXPECT_EQ(nvme_reg_vs_ter(w), w & 0xFF);
        EXPECT_EQ(nvme_reg_cc_en(w), NVME_CC_EN(w));
        EXPECT_EQ(nvme_reg_cc_css(w), NVME_CC_CSS(w));
        EXPECT_EQ(nvme_reg_cc_mps(w), NVME_CC_MPS(w));
        EXPECT_EQ(nvme_reg_cc_ams(w), NVME_CC_AMS(w));
        EXPECT_EQ(nvme_reg_cc_shn(w), NVME_CC_SHN(w));
        EXPECT_EQ(nvme_reg_cc_iosqes(w), NVME_CC_IOSQES(w));
        EXPECT_EQ(nvme_reg_cc_iocqes(w), NVME_CC_IOCQES(w));
        EXPECT_EQ(nvme_reg_csts_rdy(w), NVME_CSTS_RDY(w));
        EXPECT_EQ(nvme_reg_csts_cfs(w), NVME_CSTS_CFS(w));
        EXPECT_EQ(nvme_reg_csts_shst(w), NVME_CSTS_SHST(w));
        EXPECT_EQ(nvme_reg_csts_nssro(w), NVME_CSTS_NSSRO(w));
        EXPECT_EQ(nvme_reg_csts_pp(w), NVME_CSTS_PP(w));
        EXPECT_EQ(nvme_reg_aqa_asqs(w), NVME_AQA_ASQS(w));
        EXPECT_EQ(nvme_reg_aqa_acqs(w), NVME_AQA_ACQS(w));
    }
    // These constants are masks already shifted into place, whereas the libnvme masks start at bit
    // 0 and need the shift first.
    EXPECT_EQ(NVME_REG_CSTS_CFS_BIT, 1u << NVME_CSTS_CFS_SHIFT);
    EXPECT_EQ(NVME_REG_CC_SHN_MASK, (uint32_t)NVME_CC_SHN_MASK << NVME_CC_SHN_SHIFT);
}

TEST(NvmeRegs, FourByteRowTouchesOnly32Bits)
{
    nvme_bar_t bar;
    // The 0xEE fill exposes stray writes. CSTS at 0x1c is followed directly by NSSR at 0x20, so an
    // 8-byte store to the 4-byte row would overwrite nssrc; the upper half of the value has to be
    // dropped.
    memset(&bar, 0xEE, sizeof(bar));
    nvme_reg_set(&nvme_regs[NVME_REG_ROW_CSTS], &bar, 0x1122334455667788ull);
    EXPECT_EQ(bar.csts, 0x55667788u);
    EXPECT_EQ(bar.nssrc, 0xEEEEEEEEu);
    EXPECT_EQ(nvme_reg_get(&nvme_regs[NVME_REG_ROW_CSTS], &bar), 0x55667788u);
    nvme_reg_set(&nvme_regs[NVME_REG_ROW_ASQ], &bar, 0x1122334455667788ull);
    EXPECT_EQ(bar.asq, 0x1122334455667788ull);
    EXPECT_EQ(bar.aqa, 0xEEEEEEEEu);
}

TEST(NvmeRegs, DumpLines)
{
    char line[512];
    nvme_reg_format(&nvme_regs[NVME_REG_ROW_CC], 0x460001, line, sizeof(line));
    EXPECT_STREQ(line, "CC     [Controller Configuration, 0x14..0x18]: 0x460001 {EN:1 CSS:0 MPS:0 AMS:0 SHN:0 "
                       "IOSQES:6 IOCQES:4}");
    nvme_reg_format(&nvme_regs[NVME_REG_ROW_VS], kGoodVs, line, sizeof(line));
    EXPECT_STREQ(line, "VS     [Controller Version, 0x08..0x0c]: 0x10300 {1.3.0}");
    nvme_reg_format(&nvme_regs[NVME_REG_ROW_ASQ], 0xABC000, line, sizeof(line));
    EXPECT_STREQ(line, "ASQ    [Admin Submission Queue Base Address, 0x28..0x30]: 0xabc000 {}");
    // 0x2D is binary 101101: bit 0 gives RDY 1, bit 1 CFS 0, bits 2 and 3 SHST 3, bit 4 NSSRO 0
    // and bit 5 PP 1.
    nvme_reg_format(&nvme_regs[NVME_REG_ROW_CSTS], 0x2D, line, sizeof(line));
    EXPECT_STREQ(line, "CSTS   [Controller Status, 0x1c..0x20]: 0x2d {RDY:1 CFS:0 SHST:3 NSSRO:0 PP:1}");
    // The fields are printed raw, without adding one: the low half 0x3F shows as 63 and the high
    // half 0x1F as 31.
    nvme_reg_format(&nvme_regs[NVME_REG_ROW_AQA], 0x001F003F, line, sizeof(line));
    EXPECT_STREQ(line, "AQA    [Admin Queue Attributes, 0x24..0x28]: 0x1f003f {ASQS:63 ACQS:31}");
    nvme_reg_format(&nvme_regs[NVME_REG_ROW_CAP], kGoodCap, line, sizeof(line));
    EXPECT_STREQ(line, "CAP    [Controller Capabilities, 0x00..0x08]: 0x200f0103ff {MQES:1023 CQR:1 AMS:0 TO:15 "
                       "DSTRD:0 NSSRS:0 CSS:1 BPS:0 MPSMIN:0 MPSMAX:0}");
}

// Splits at newlines and drops them. A final newline adds no empty entry, and a last line without
// one is kept, since substr clamps the oversized length and pos then jumps to the end.
std::vector<std::string> lines_of(const std::string &s)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t nl = s.find('\n', pos);
        out.push_back(s.substr(pos, nl - pos));
        pos = nl == std::string::npos ? s.size() : nl + 1;
    }
    return out;
}

// The length limits which rows are printed. 0x38 is where ACQ ends and CMBLOC begins, so the dump
// stops after ten rows; the full 80 bytes give all fifteen.
TEST(NvmeRegs, BarDumpByLength)
{
    nvme_bar_t bar = {};
    testing::internal::CaptureStdout();
    nvme_bar_dump(&bar, 0x38);
    auto ten = lines_of(testing::internal::GetCapturedStdout());
    ASSERT_EQ(ten.size(), 10u);
    // rfind with position 0 can match only at the start of the string, which makes this a prefix
    // test.
    EXPECT_EQ(ten.front().rfind("CAP ", 0), 0u);
    EXPECT_EQ(ten.back().rfind("ACQ ", 0), 0u);

    testing::internal::CaptureStdout();
    nvme_bar_dump(&bar, 80);
    auto all = lines_of(testing::internal::GetCapturedStdout());
    ASSERT_EQ(all.size(), 15u);
    EXPECT_EQ(all.back(), "BPMBL  [Boot Partition Memory Buffer Location, 0x48..0x50]: 0x0 {}");
}

// An 80-byte register file standing in for the device, with a record of the changes reported.
struct Fake {
    nvme_bar_t dev = {};
    int fail_read_at = -1; // offset whose read fails
    // When nonzero, write returns this value and leaves dev unchanged.
    int write_rc = 0;
    // Offsets of the attempted writes in call order, including those that failed.
    std::vector<uint32_t> writes;
    struct change {
        std::string name;
        uint64_t nv, ov;
    };
    std::vector<change> changes;
    nvme_bar_pair pair = {};
    uint32_t store_csts = 0; // CSTS value a change callback stores into curr on a CC change
    bool store_on_cc = false;

    // Static, so that it can be passed as a plain function pointer; ctx brings the Fake back. The
    // default fail_read_at of -1 matches no register offset.
    static int read(void *ctx, void *dst, uint32_t off, uint32_t len)
    {
        auto *f = static_cast<Fake *>(ctx);
        if ((int)off == f->fail_read_at)
            return -1;
        memcpy(dst, reinterpret_cast<unsigned char *>(&f->dev) + off, len);
        return 0;
    }
    static int write(void *ctx, const void *src, uint32_t off, uint32_t len)
    {
        auto *f = static_cast<Fake *>(ctx);
        f->writes.push_back(off);
        if (f->write_rc)
            return f->write_rc;
        memcpy(reinterpret_cast<unsigned char *>(&f->dev) + off, src, len);
        return 0;
    }
    // Finds the Fake through pair->ctx, which init sets, so init has to run before any update.
    static void change(nvme_bar_pair *pair, const nvme_reg *row, uint64_t nv, uint64_t ov)
    {
        auto *f = static_cast<Fake *>(pair->ctx);
        f->changes.push_back({row->name, nv, ov});
        if (f->store_on_cc && row == &nvme_regs[NVME_REG_ROW_CC]) {
            // Both the image and the device get the value, as if the controller had written the
            // register itself. Storing it in one place alone would leave the two different at the
            // next poll.
            pair->curr.csts = f->store_csts;
            f->dev.csts = f->store_csts;
        }
    }
    // The pair keeps this object's address as its ctx, so a Fake must not be copied or moved once
    // init has run.
    int init() { return nvme_bar_init(read, &pair, this); }
    int modify() { return nvme_bar_init_modify(write, &pair, this); }
    int update() { return nvme_bar_update(&pair, read, change); }
    std::string names() const
    {
        std::string s;
        for (auto &c : changes)
            s += (s.empty() ? "" : ",") + c.name;
        return s;
    }
};

// Each failing row spoils a good value and expects the name of the first test that rejects it. A
// CAP of 0 is reported as cap rather than cap_mqes, so the whole register is tested before its
// fields. CSS 0x41 is refused although its lowest bit is set, while nonzero DSTRD values pass.
TEST(NvmeRegs, StartupValueTests)
{
    struct {
        uint64_t cap;
        uint32_t vs;
        const char *fails; // nullptr: passes
    } cases[] = {
        {kGoodCap, kGoodVs, nullptr},
        {kGoodCap | (1ull << 33), kGoodVs, nullptr}, // DSTRD 2
        {kGoodCap | (3ull << 32), kGoodVs, nullptr},
        {0, kGoodVs, "cap"},
        {kGoodCap & ~0xFFFFull, kGoodVs, "cap_mqes"},
        {kGoodCap & ~(1ull << 16), kGoodVs, "cap_cqr"},
        {kGoodCap | (1ull << 36), kGoodVs, "cap_nssrs"},
        {(kGoodCap & ~(0xFFull << 37)) | (0x41ull << 37), kGoodVs, "cap_css"},
        {kGoodCap | (1ull << 45), kGoodVs, "cap_bps"},
        {kGoodCap, 0, "vs"},
        {kGoodCap, 0x20000, "vs_mjr"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.fails ? c.fails : "ok");
        Fake f;
        f.dev.cap = c.cap;
        f.dev.vs = c.vs;
        testing::internal::CaptureStderr();
        int rc = f.init();
        std::string err = testing::internal::GetCapturedStderr();
        if (!c.fails) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(memcmp(&f.pair.curr, &f.pair.prev, sizeof(nvme_bar_t)), 0);
        } else {
            EXPECT_EQ(rc, -1);
            // The colon before and the newline after the name make the match exact; without them,
            // vs would also be found in a message about vs_mjr.
            EXPECT_NE(err.find(std::string(": ") + c.fails + "\n"), std::string::npos) << err;
        }
    }
}

TEST(NvmeRegs, StartupReadFailureNamesRegister)
{
    Fake f;
    f.dev.cap = kGoodCap;
    f.dev.vs = kGoodVs;
    f.fail_read_at = NVME_REG_CC;
    testing::internal::CaptureStderr();
    EXPECT_EQ(f.init(), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to read initial value of CC"), std::string::npos) << err;
}

// AQA and ASQ hold values in the device but stay 0 in the image, so queue settings left over from
// earlier are not taken as the baseline.
TEST(NvmeRegs, InitReadsOnlyCapVsCcCsts)
{
    Fake f;
    f.dev.cap = kGoodCap;
    f.dev.vs = kGoodVs;
    f.dev.aqa = 0x1F001F;
    f.dev.asq = 0x1000;
    ASSERT_EQ(f.init(), 0);
    EXPECT_EQ(f.pair.curr.aqa, 0u);
    EXPECT_EQ(f.pair.curr.asq, 0u);
    EXPECT_EQ(f.pair.ctx, &f);
}

// Gives init a CAP and VS it accepts, leaving CC and CSTS as the state under test. The constructor
// does not call init; each test does that itself, followed by modify and update as needed.
struct Started : Fake {
    Started(uint32_t cc, uint32_t csts)
    {
        dev.cap = kGoodCap;
        dev.vs = kGoodVs;
        dev.cc = cc;
        dev.csts = csts;
    }
};

TEST(NvmeRegs, ModifyWithControllerDisabledClearsCsts)
{
    // EN is 0 while CSTS still shows RDY 1 and SHST 2. Modify clears the status in the device and
    // in both images with a single write, so the next poll has no CSTS difference to report.
    Started f(0, 0x9);
    ASSERT_EQ(f.init(), 0);
    ASSERT_EQ(f.modify(), 0);
    EXPECT_EQ(f.dev.csts, 0u);
    EXPECT_EQ(f.pair.curr.csts, 0u);
    EXPECT_EQ(f.pair.prev.csts, 0u);
    ASSERT_EQ(f.writes, std::vector<uint32_t>{NVME_REG_CSTS});

    Started g(0, 1);
    ASSERT_EQ(g.init(), 0);
    // Here a failed CSTS write makes modify return -1, unlike the enabled and ready case, where
    // the same failure is ignored.
    g.write_rc = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(g.modify(), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to reset CSTS bar register"), std::string::npos);
}

// With EN and RDY both 1, modify adds the fatal status bit: CSTS 1 becomes 3 in both images, even
// though the device write fails.
TEST(NvmeRegs, ModifyEnabledAndReadyReportsFatalStatus)
{
    Started f(0x460001, 1);
    ASSERT_EQ(f.init(), 0);
    f.write_rc = -5; // ignored
    ASSERT_EQ(f.modify(), 0);
    EXPECT_EQ(f.pair.curr.csts, 3u);
    EXPECT_EQ(f.pair.prev.csts, 3u);
    f.write_rc = 0;
    // The failed write left the device at 1, so the test stores 3 by hand. Otherwise the poll
    // would find 1 against 3 and report CSTS.
    f.dev.csts = 3;
    ASSERT_EQ(f.update(), 0);
    EXPECT_EQ(f.names(), "");
}

// CC in the device does not change after init, yet the first poll reports it with an old EN of 0.
// Modify has arranged this difference so that the pending enable arrives as an ordinary 0 to 1
// change.
TEST(NvmeRegs, ModifyEnabledNotReadyReportsEnable)
{
    Started f(0x460001, 0);
    ASSERT_EQ(f.init(), 0);
    ASSERT_EQ(f.modify(), 0);
    ASSERT_EQ(f.update(), 0);
    ASSERT_EQ(f.names(), "CC");
    EXPECT_EQ(nvme_reg_cc_en((uint32_t)f.changes[0].ov), 0u);
    EXPECT_EQ(nvme_reg_cc_en((uint32_t)f.changes[0].nv), 1u);
}

TEST(NvmeRegs, ModifyPendingShutdownIsScheduled)
{
    // Bit 14 is the low bit of SHN, so SHN is 1 on a running controller. The reported old value
    // has SHN 0 but keeps EN 1, which makes the change a shutdown request and not a new enable.
    Started f(0x460001 | (1u << 14), 1);
    ASSERT_EQ(f.init(), 0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(f.modify(), 0);
    testing::internal::GetCapturedStderr();
    // Brings the device's CSTS in line with the image, so that CC is the one difference left to
    // report.
    f.dev.csts = f.pair.curr.csts;
    ASSERT_EQ(f.update(), 0);
    ASSERT_EQ(f.names(), "CC");
    EXPECT_EQ(nvme_reg_cc_shn((uint32_t)f.changes[0].ov), 0u);
    EXPECT_EQ(nvme_reg_cc_shn((uint32_t)f.changes[0].nv), 1u);
    EXPECT_EQ(nvme_reg_cc_en((uint32_t)f.changes[0].ov), 1u);
}

// Modify requires curr and prev to be equal, as init leaves them, and aborts otherwise. It
// therefore has to run before anything else changes an image.
TEST(NvmeRegs, ModifyAfterImagesDivergedIsFatal)
{
    Started f(0, 0);
    ASSERT_EQ(f.init(), 0);
    f.pair.curr.aqa = 1;
    EXPECT_DEATH(f.modify(), "assertion failure: .* bar was already modified");
}

// Queue addresses and sizes are reported ahead of CC, so a callback that reacts to EN going to 1
// has already been told about the admin queues. The second poll is silent because the reported
// values have become the baseline.
TEST(NvmeRegs, UpdateReportsInFixedOrder)
{
    Started f(0, 0);
    ASSERT_EQ(f.init(), 0);
    ASSERT_EQ(f.modify(), 0);
    f.dev.cc = 0x460001;
    f.dev.aqa = 0x1F001F;
    f.dev.asq = 0x10000;
    f.dev.acq = 0x20000;
    f.dev.csts = 0; // unchanged
    ASSERT_EQ(f.update(), 0);
    EXPECT_EQ(f.names(), "ACQ,ASQ,AQA,CC");
    EXPECT_EQ(f.changes[0].nv, 0x20000u);
    EXPECT_EQ(f.changes[3].ov, 0u);
    f.changes.clear();
    ASSERT_EQ(f.update(), 0);
    EXPECT_EQ(f.names(), "");

    // When both change in one poll, CSTS also comes before CC.
    f.dev.csts = 1;
    f.dev.cc = 0x460000;
    ASSERT_EQ(f.update(), 0);
    EXPECT_EQ(f.names(), "CSTS,CC");
}

TEST(NvmeRegs, UpdateRefusesReadOnlyAndUnsupportedChanges)
{
    struct {
        void (*poke)(nvme_bar_t &);
        const char *words;
    } cases[] = {
        {[](nvme_bar_t &b) { b.cap ^= 1; }, "ro cap"},
        {[](nvme_bar_t &b) { b.vs = 0x10400; }, "ro vs"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.words);
        Started f(0, 0);
        ASSERT_EQ(f.init(), 0);
        ASSERT_EQ(f.modify(), 0);
        c.poke(f.dev);
        // A legitimate CC change in the same poll must be held back too: the refused poll calls no
        // callback.
        f.dev.cc = 1;
        nvme_bar_t before = f.pair.prev;
        // The second poll must fail just like the first. A refused value is not taken into prev,
        // so the difference is still there and cannot be accepted by polling again.
        for (int poll = 0; poll < 2; poll++) {
            testing::internal::CaptureStderr();
            EXPECT_EQ(f.update(), -1);
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_NE(err.find(c.words), std::string::npos) << err;
        }
        EXPECT_EQ(f.names(), "");
        EXPECT_EQ(memcmp(&before, &f.pair.prev, sizeof(before)), 0);
    }
}

// Without NSSR support and with MSI-X these writes have no effect: one WARN per new value, and the admin
// queue and CC changes of the same poll still apply.
TEST(NvmeRegs, UpdateIgnoresInterruptMaskAndSubsystemResetWrites)
{
    struct {
        void (*poke)(nvme_bar_t &, uint32_t);
        const char *words;
    } cases[] = {
        {[](nvme_bar_t &b, uint32_t v) { b.intms = v; }, "intms not supported"},
        {[](nvme_bar_t &b, uint32_t v) { b.intmc = v; }, "intmc not supported"},
        {[](nvme_bar_t &b, uint32_t v) { b.nssrc = v; }, "nssrc is not supported"},
    };
    // Counts occurrences of w in s, searching on from one character past the start of the previous
    // match.
    auto count = [](const std::string &s, const std::string &w) {
        size_t n = 0;
        for (size_t at = s.find(w); at != std::string::npos; at = s.find(w, at + 1))
            n++;
        return n;
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.words);
        Started f(0, 0);
        ASSERT_EQ(f.init(), 0);
        ASSERT_EQ(f.modify(), 0);
        c.poke(f.dev, 0x4E564D65); // "NVMe"
        f.dev.aqa = 0x1F001F;
        f.dev.asq = 0x10000;
        f.dev.acq = 0x20000;
        f.dev.cc = 0x460001;
        testing::internal::CaptureStderr();
        // The poked value stays in the device for all these polls, so a warning logged on each
        // poll would push the count at the end far above 2.
        for (int poll = 0; poll < 100; poll++)
            ASSERT_EQ(f.update(), 0);
        EXPECT_EQ(f.names(), "ACQ,ASQ,AQA,CC");
        // A new value is logged again; the disable in the same poll applies.
        c.poke(f.dev, 1);
        f.dev.cc = 0x460000;
        for (int poll = 0; poll < 100; poll++)
            ASSERT_EQ(f.update(), 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(count(err, c.words), 2u) << err;
        EXPECT_EQ(f.names(), "ACQ,ASQ,AQA,CC,CC");
        EXPECT_EQ(f.changes.back().nv, 0x460000u);
    }
}

// The CSTS comparison comes before the CC callback, so the value stored by the callback appears
// after that check. The next poll must treat it as known and stay silent.
TEST(NvmeRegs, ValueStoredByCallbackCountsAsSeen)
{
    Started f(0, 0);
    ASSERT_EQ(f.init(), 0);
    ASSERT_EQ(f.modify(), 0);
    f.store_on_cc = true;
    f.store_csts = 1;
    f.dev.cc = 0x460001;
    ASSERT_EQ(f.update(), 0);
    EXPECT_EQ(f.names(), "CC");
    f.changes.clear();
    ASSERT_EQ(f.update(), 0);
    EXPECT_EQ(f.names(), "");
    // Going back to 0 is reported only because the baseline is now 1. Had the stored value been
    // lost, 0 would match the old baseline and nothing would be reported.
    f.dev.csts = 0;
    ASSERT_EQ(f.update(), 0);
    EXPECT_EQ(f.names(), "CSTS");
}

// A failed read at offset 0 hides the CC change, and update still returns 0. This differs from
// init, where a failed read returns -1.
TEST(NvmeRegs, FailedPollReadFindsNoChange)
{
    Started f(0, 0);
    ASSERT_EQ(f.init(), 0);
    ASSERT_EQ(f.modify(), 0);
    f.dev.cc = 1;
    f.fail_read_at = 0;
    EXPECT_EQ(f.update(), 0);
    EXPECT_EQ(f.names(), "");
}

} // namespace
