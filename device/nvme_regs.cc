// NVMe register model: the current and previous images and the ordered report of changed registers.
#include "device/nvme_regs.h"

#include <cstdio>
#include <cstring>

#include "foundation/backtrace.h"
#include "foundation/logger.h"

extern "C" {

// Rows stand in the order of enum nvme_reg_row, because the code indexes the table by those
// constants; a row added or moved here must move there too. The last row only ends the walk in
// nvme_bar_dump.
const nvme_reg nvme_regs[NVME_REG_ROW_COUNT + 1] = {
    {0x00, 8, NVME_REG_RO, "CAP", "Controller Capabilities", nvme_reg_cap_dump},
    {0x08, 4, NVME_REG_RO, "VS", "Controller Version", nvme_reg_vs_dump},
    {0x0C, 4, NVME_REG_RW1S, "INTMS", "Interrupt Mask Set", nullptr},
    {0x10, 4, NVME_REG_RW1C, "INTMC", "Interrupt Mask Clear", nullptr},
    {0x14, 4, NVME_REG_RW, "CC", "Controller Configuration", nvme_reg_cc_dump},
    {0x1C, 4, NVME_REG_RO | NVME_REG_RW1C, "CSTS", "Controller Status", nvme_reg_csts_dump},
    {0x20, 4, NVME_REG_RW, "NSSR", "NVM Subsystem Reset", nullptr},
    {0x24, 4, NVME_REG_RW, "AQA", "Admin Queue Attributes", nvme_reg_aqa_dump},
    {0x28, 8, NVME_REG_RW, "ASQ", "Admin Submission Queue Base Address", nullptr},
    {0x30, 8, NVME_REG_RW, "ACQ", "Admin Completion Queue Base Address", nullptr},
    {0x38, 4, NVME_REG_RO, "CMBLOC", "Controller Memory Buffer Location", nullptr},
    {0x3C, 4, NVME_REG_RO, "CMBSZ", "Controller Memory Buffer Size", nullptr},
    {0x40, 4, NVME_REG_RO, "BPINFO", "Boot Partition Information", nullptr},
    {0x44, 4, NVME_REG_RW, "BPRSEL", "Boot Partition Select", nullptr},
    {0x48, 8, NVME_REG_RW, "BPMBL", "Boot Partition Memory Buffer Location", nullptr},
    {NVME_REG_END_OFFSET, 0, 0, nullptr, nullptr, nullptr},
};

// Indexed by row like nvme_regs, CAP through ACQ. INTMS, INTMC and NSSR hold 0, the same three
// registers whose writes nvme_bar_update ignores.
const uint32_t nvme_regs_modify_mask[10] = {
    NVME_BAR_MODIFY_CAP_VS_CSTS, NVME_BAR_MODIFY_CAP_VS_CSTS, 0, 0, NVME_BAR_MODIFY_CC,
    NVME_BAR_MODIFY_CAP_VS_CSTS, 0, NVME_BAR_MODIFY_ADMINQ, NVME_BAR_MODIFY_ADMINQ, NVME_BAR_MODIFY_ADMINQ,
};

void nvme_reg_cap_dump(uint64_t v, char *buf, size_t len)
{
    snprintf(buf, len, "MQES:%d CQR:%d AMS:%d TO:%d DSTRD:%d NSSRS:%d CSS:%d BPS:%d MPSMIN:%d MPSMAX:%d",
             nvme_reg_cap_mqes(v), nvme_reg_cap_cqr(v), nvme_reg_cap_ams(v), nvme_reg_cap_to(v),
             nvme_reg_cap_dstrd(v), nvme_reg_cap_nssrs(v), nvme_reg_cap_css(v), nvme_reg_cap_bps(v),
             nvme_reg_cap_mpsmin(v), nvme_reg_cap_mpsmax(v));
}

// For example, 0x00010400 prints as 1.4.0.
void nvme_reg_vs_dump(uint64_t v, char *buf, size_t len)
{
    uint32_t vs = (uint32_t)v;
    snprintf(buf, len, "%d.%d.%d", nvme_reg_vs_mjr(vs), nvme_reg_vs_mnr(vs), nvme_reg_vs_ter(vs));
}

// For example, 0x00460001 prints EN:1, IOSQES:6, IOCQES:4 and zeros for the rest.
void nvme_reg_cc_dump(uint64_t v, char *buf, size_t len)
{
    uint32_t cc = (uint32_t)v;
    snprintf(buf, len, "EN:%d CSS:%d MPS:%d AMS:%d SHN:%d IOSQES:%d IOCQES:%d", nvme_reg_cc_en(cc),
             nvme_reg_cc_css(cc), nvme_reg_cc_mps(cc), nvme_reg_cc_ams(cc), nvme_reg_cc_shn(cc),
             nvme_reg_cc_iosqes(cc), nvme_reg_cc_iocqes(cc));
}

void nvme_reg_csts_dump(uint64_t v, char *buf, size_t len)
{
    uint32_t csts = (uint32_t)v;
    snprintf(buf, len, "RDY:%d CFS:%d SHST:%d NSSRO:%d PP:%d", nvme_reg_csts_rdy(csts), nvme_reg_csts_cfs(csts),
             nvme_reg_csts_shst(csts), nvme_reg_csts_nssro(csts), nvme_reg_csts_pp(csts));
}

// Prints the raw fields, which are zero-based: 0x001F001F shows 31 and 31 for two queues of 32
// entries.
void nvme_reg_aqa_dump(uint64_t v, char *buf, size_t len)
{
    uint32_t aqa = (uint32_t)v;
    snprintf(buf, len, "ASQS:%d ACQS:%d", nvme_reg_aqa_asqs(aqa), nvme_reg_aqa_acqs(aqa));
}

// Copies with memcpy, so the image needs no alignment. A 4-byte register comes back zero-extended;
// any other size is read as 8 bytes, so the end row must not be passed.
uint64_t nvme_reg_get(const nvme_reg *row, const void *image)
{
    const unsigned char *p = static_cast<const unsigned char *>(image) + row->offset;
    if (row->size == 4) {
        uint32_t v;
        memcpy(&v, p, sizeof(v));
        return v;
    }
    uint64_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// For a 4-byte row the upper half of value is dropped and the neighbouring register stays
// untouched.
void nvme_reg_set(const nvme_reg *row, void *image, uint64_t value)
{
    unsigned char *p = static_cast<unsigned char *>(image) + row->offset;
    if (row->size == 4) {
        uint32_t v = (uint32_t)value;
        memcpy(p, &v, sizeof(v));
        return;
    }
    memcpy(p, &value, sizeof(value));
}

void nvme_reg_format(const nvme_reg *row, uint64_t value, char *buf, size_t len)
{
    // Starts empty so that a row without a dump function prints {}.
    char fields[NVME_REG_DUMP_LEN] = "";
    if (row->dump)
        row->dump(value, fields, sizeof(fields));
    // The second offset is exclusive: CC at 0x14 with size 4 shows 0x14..0x18.
    snprintf(buf, len, "%-6s [%s, 0x%02x..0x%02x]: 0x%llx {%s}", row->name, row->desc, row->offset,
             row->offset + row->size, (unsigned long long)value, fields);
}

// Takes the value rather than an image, so nvme_bar_update logs exactly the value it then hands to
// the change callback.
static void reg_dump_value(const nvme_reg *row, uint64_t value, bool to_stdout)
{
    char line[2 * NVME_REG_DUMP_LEN];
    nvme_reg_format(row, value, line, sizeof(line));
    if (to_stdout)
        printf("%s\n", line);
    else
        tarn_log_info("%s", line);
}

void nvme_reg_dump(const nvme_reg *row, const void *image, bool to_stdout)
{
    reg_dump_value(row, nvme_reg_get(row, image), to_stdout);
}

void nvme_bar_dump(const void *image, uint32_t length)
{
    for (const nvme_reg *row = nvme_regs; row->offset != NVME_REG_END_OFFSET; row++) {
        // Only the start of a row is compared with length: with 56, ACQ at 48 is printed and
        // CMBLOC at 56 is not. The image must hold each printed register in full.
        if (row->offset < length)
            nvme_reg_dump(row, image, true);
    }
}

// Reads and checks the starting registers. Both images begin as zeros, and only CAP, VS, CC and
// CSTS are read, so a nonzero admin queue register shows up as a change in the first
// nvme_bar_update.
int nvme_bar_init(nvme_bar_read_fn read, nvme_bar_pair *pair, void *ctx)
{
    memset(&pair->curr, 0, sizeof(pair->curr));
    memset(&pair->prev, 0, sizeof(pair->prev));
    pair->ctx = ctx;

    static const int initial[] = {NVME_REG_ROW_CAP, NVME_REG_ROW_VS, NVME_REG_ROW_CC, NVME_REG_ROW_CSTS};
    for (int idx : initial) {
        const nvme_reg *row = &nvme_regs[idx];
        if (read(ctx, reinterpret_cast<unsigned char *>(&pair->curr) + row->offset, row->offset, row->size) != 0) {
            tarn_log_err("Failed to read initial value of %s", row->name);
            return -1;
        }
        // Logged before the checks below, so a rejected value can be found in the log.
        nvme_reg_dump(row, &pair->curr, false);
    }

    uint64_t cap = pair->curr.cap;
    uint32_t vs = pair->curr.vs;
    const char *failed = nullptr;
    // The first failing check names the error, and the whole-register tests come before their
    // fields: an all-zero CAP is reported as "cap", not "cap_mqes". MQES is zero-based, so 0 would
    // mean a queue of one entry.
    if (cap == 0)
        failed = "cap";
    else if (nvme_reg_cap_mqes(cap) == 0)
        failed = "cap_mqes";
    else if (nvme_reg_cap_cqr(cap) != 1)
        failed = "cap_cqr";
    else if (nvme_reg_cap_nssrs(cap) != 0)
        failed = "cap_nssrs";
    else if (nvme_reg_cap_css(cap) != 1)
        failed = "cap_css";
    else if (nvme_reg_cap_bps(cap) != 0)
        failed = "cap_bps";
    else if (vs == 0)
        failed = "vs";
    else if (nvme_reg_vs_mjr(vs) != 1)
        failed = "vs_mjr";
    if (failed) {
        tarn_log_err("Invalid initial bar value: %s", failed);
        return -1;
    }

    // Equal images mean nothing is pending; nvme_bar_init_modify asserts this before it creates
    // differences on purpose.
    pair->prev = pair->curr;
    return 0;
}

// Runs after nvme_bar_init and before the first nvme_bar_update. It edits prev to decide what that
// update will report for a controller that the host may already have enabled.
int nvme_bar_init_modify(nvme_bar_write_fn write, nvme_bar_pair *pair, void *ctx)
{
    tarn_assert(memcmp(&pair->curr, &pair->prev, sizeof(nvme_bar_t)) == 0, "bar was already modified");

    uint32_t cc = pair->curr.cc;
    // With CC.EN clear, CSTS is zeroed in both images and in the device, so the next poll finds no
    // CSTS difference. The shutdown check further down is thus reached only with CC.EN set.
    if (!nvme_reg_cc_en(cc)) {
        pair->curr.csts = 0;
        pair->prev.csts = 0;
        uint32_t csts = 0;
        if (write(ctx, &csts, nvme_regs[NVME_REG_ROW_CSTS].offset, 4) != 0) {
            tarn_log_err("Failed to reset CSTS bar register");
            return -1;
        }
        return 0;
    }

    if (nvme_reg_csts_rdy(pair->curr.csts)) {
        // The host sees a controller that died under it.
        pair->curr.csts |= NVME_REG_CSTS_CFS_BIT;
        // Both images get the fatal bit, for example 0x1 becomes 0x3, so that the next update does
        // not take it for a new CSTS change.
        pair->prev.csts = pair->curr.csts;
        uint32_t csts = pair->curr.csts;
        (void)write(ctx, &csts, nvme_regs[NVME_REG_ROW_CSTS].offset, 4);
    } else {
        // The first update then reports CC.EN rising and the controller enables.
        pair->prev.cc &= ~NVME_REG_CC_EN_BIT;
    }

    // Clearing SHN in prev alone makes the next update see CC as changed: with CC 0x4001 and the
    // controller ready, prev becomes 0x0001 and the callback gets 0x4001 as new and 0x0001 as old.
    // If the controller was not ready, EN is cleared in prev too, and a single CC change carries
    // both.
    if (nvme_reg_cc_shn(cc) != 0 && nvme_reg_csts_shst(pair->curr.csts) == 0) {
        tarn_log_info("CC.SHN=1 and shutdown is not completed, scheduling shutdown");
        pair->prev.cc &= ~NVME_REG_CC_SHN_MASK;
    }
    return 0;
}

// Polls the registers and calls change once for each of five registers that differs from prev. A
// changed CAP or VS returns -1 before any callback and leaves prev alone, so the same values fail
// again on the next poll.
int nvme_bar_update(nvme_bar_pair *pair, nvme_bar_read_fn read, nvme_bar_change_fn change)
{
    // A failed read that wrote nothing leaves curr equal to prev: no change is found.
    (void)read(pair->ctx, &pair->curr, 0, NVME_BAR_POLL_LEN);

    const nvme_bar_t &c = pair->curr;
    const nvme_bar_t &p = pair->prev;
    const char *failed = nullptr;
    if (c.cap != p.cap)
        failed = "ro cap";
    else if (c.vs != p.vs)
        failed = "ro vs";
    if (failed) {
        tarn_log_err("bar update failed: %s", failed);
        return -1;
    }

    // CAP.NSSRS is 0 and interrupts are MSI-X only, so writes to these registers have no effect: they are
    // ignored, logged once per new value, and the rest of the update applies.
    static const struct {
        int row;
        const char *words;
    } ignored[] = {{NVME_REG_ROW_INTMS, "intms not supported"},
                   {NVME_REG_ROW_INTMC, "intmc not supported"},
                   {NVME_REG_ROW_NSSR, "nssrc is not supported"}};
    for (const auto &i : ignored) {
        const nvme_reg *row = &nvme_regs[i.row];
        uint64_t nv = nvme_reg_get(row, &pair->curr);
        // A return to zero is not logged. The final copy into prev keeps a value that stays in
        // place from being logged on each poll.
        if (nv != 0 && nv != nvme_reg_get(row, &pair->prev))
            tarn_log_warn("bar write 0x%llx ignored: %s", (unsigned long long)nv, i.words);
    }

    // CC comes last: when the host writes the queue registers and sets CC.EN between two polls,
    // the callback has already been given ACQ, ASQ and AQA before it sees the enable.
    static const int order[] = {NVME_REG_ROW_ACQ, NVME_REG_ROW_ASQ, NVME_REG_ROW_AQA, NVME_REG_ROW_CSTS,
                                NVME_REG_ROW_CC};
    for (int idx : order) {
        const nvme_reg *row = &nvme_regs[idx];
        uint64_t nv = nvme_reg_get(row, &pair->curr);
        uint64_t ov = nvme_reg_get(row, &pair->prev);
        if (nv == ov)
            continue;
        reg_dump_value(row, nv, false);
        // During the call, curr holds all the new values, while prev still has the old value of
        // this row and the new values of the rows before it.
        change(pair, row, nv, ov);
        nvme_reg_set(row, &pair->prev, nv);
    }

    // Takes over the registers outside the order list, and also what the callback changed in curr,
    // so that neither counts as a difference by itself later.
    pair->prev = pair->curr;
    return 0;
}

} // extern "C"
