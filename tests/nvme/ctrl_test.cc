// Controller logic over a scripted device layer and IO driver.
#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nvme/types.h>
extern "C" {
#include <nvme/util.h>
}

#include "foundation/config.h"
#include "nvme/nvme_ctrl.h"
#include "tests/nvme/fake_lower.h"

namespace {

using fake::cqe;
using fake::sqe;
using fake::st;

// Bit 0 is CC.EN, bits 19:16 are IOSQES and bits 23:20 are IOCQES. 6 and 4 are powers of two: 2^6
// = 64-byte submission entries and 2^4 = 16-byte completion entries. The MPS field stays 0, which
// selects 4 KiB pages. The whole value is 0x00460001.
constexpr uint32_t kCcEnable = 1u | (6u << 16) | (4u << 20);
// Both admin queue bases are 4 KiB aligned, as an enable requires. They lie one page apart, which
// is room enough for the 32 entries of 64 bytes (2 KiB) that enable() announces.
// create_io_queues() derives the I/O queue bases from the same two values.
constexpr uint64_t kAsq = 0x100000000ull, kAcq = 0x100001000ull;
// Default host buffer for data and log pages. A later command with this address replaces what an
// earlier one left there, so a test copies the bytes out before it sends the next command.
constexpr uint64_t kData = 0x100100000ull;

// Builds the status a CQE carries when the host must not retry: the Do Not Retry bit, the status
// code type above the eight code bits, then the code. dnr(NVME_SC_QID_INVALID, 1) gives 0x4000 |
// 0x100 | 0x01 = 0x4101, where type 1 means command specific.
uint16_t dnr(uint16_t sc, uint16_t sct = NVME_SCT_GENERIC) { return NVME_SC_DNR | (sct << NVME_SCT_SHIFT) | sc; }
// A command-specific status without Do Not Retry, for refusals that can go away later, such as
// deleting a CQ whose SQ still exists.
uint16_t sct_cmd(uint16_t sc) { return (NVME_SCT_CMD_SPECIFIC << NVME_SCT_SHIFT) | sc; }

// Fixture that plays host, device and poller for one controller. A test writes fake registers or
// pushes SQEs into sq_in, calls a progress function, and reads the resulting CQEs from cq_out or
// the pages from host_mem. Nothing polls in the background, so state moves just when a test calls
// in, which makes the number of passes part of what is tested. The usual order is create(),
// enable(), create_io_queues() and attach(), with teardown() last.
class CtrlTest : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
    // teardown() returns at once when ctrl is null, so a test may have torn down by itself already
    // or may not have created a controller at all.
    void TearDown() override { teardown(); }

    // Builds a stopped controller. Zero poll groups selects the single all-queues I/O poll in
    // pass(). A test that calls this repeatedly has to call teardown() in between, because both
    // member pointers are overwritten. The asserts leave this helper alone and not the calling
    // test.
    void create(uint32_t num_pgs = 0, uint32_t quirks = 0, uint32_t queues = 33)
    {
        // The queue count includes the admin queue, so the default of 33 leaves I/O queue IDs 1 to
        // 32.
        st().num_queues = queues;
        cfg = kest_config_create(nullptr);
        ASSERT_NE(cfg, nullptr);
        // Quirks go into the configuration before nvme_ctrl_init, which takes the configuration
        // through attr.
        cfg->quirks = quirks;
        nvme_ctrl_init_attr attr = {};
        attr.num_pgs = num_pgs;
        attr.config = cfg;
        ctrl = nvme_ctrl_init(&attr);
        ASSERT_NE(ctrl, nullptr);
    }

    // Takes the controller down in the order it demands: finish outstanding I/O, suspend, poll
    // until drained, stop, destroy. The configuration is freed after the controller that was
    // created from it.
    void teardown()
    {
        if (!ctrl)
            return;
        // I/O still held by the asynchronous mode would keep the controller in SUSPENDING, so it
        // is completed with status 0 before the suspension is waited for.
        fake::complete_async(0);
        nvme_ctrl_suspend(ctrl);
        // The bound turns a drain that does not end into a failed expectation instead of a hanging
        // test run.
        for (int i = 0; i < 100 && !nvme_ctrl_is_suspended(ctrl); i++)
            pass();
        EXPECT_TRUE(nvme_ctrl_is_suspended(ctrl));
        // nvme_ctrl_stop returns -1 while the controller is running or still suspending, so a 0
        // here also confirms that the drain has ended.
        EXPECT_EQ(nvme_ctrl_stop(ctrl), 0);
        nvme_ctrl_destroy(ctrl);
        kest_config_destroy(cfg);
        // Makes a second call, such as the one from TearDown(), do nothing.
        ctrl = nullptr;
    }

    // One round of all pollers, with the registers last. A CC change written before pass() is
    // therefore noticed at the end of that pass, and the work it causes is done in the next one.
    // This is why tests that clear EN on an idle controller call pass() twice.
    void pass()
    {
        nvme_ctrl_progress_admin(ctrl);
        // With poll groups each group is polled on its own. Without them a single call covers the
        // I/O queues.
        if (ctrl->num_pgs)
            for (int i = 0; i < ctrl->num_pgs; i++)
                nvme_ctrl_progress_io(ctrl, i);
        else
            nvme_ctrl_progress_all_io(ctrl);
        nvme_ctrl_progress_mmio(ctrl);
    }

    // Acts as the host's enable sequence and then polls the registers once, so CSTS can be checked
    // right after the call. The AQA halves are zero-based: 31 in each means 32 entries for the
    // admin SQ (low half) and the admin CQ (high half).
    void enable(uint32_t cc = kCcEnable, uint64_t asq = kAsq, uint32_t aqa = (31u << 16) | 31u)
    {
        st().regs.aqa = aqa;
        st().regs.asq = asq;
        st().regs.acq = kAcq;
        // CC goes in last because setting EN makes the controller use the admin queue registers
        // written above.
        st().regs.cc = cc;
        nvme_ctrl_progress_mmio(ctrl);
    }

    // Sends one admin command, polls the admin queue once and returns the newest CQE. When a
    // single poll can post more than one CQE, for instance an event next to the command's own
    // completion, a test has to search cq_out[0] by CID instead.
    cqe admin(const sqe &cmd)
    {
        size_t before = st().cq_out[0].size();
        st().sq_in[0].push_back(cmd);
        nvme_ctrl_progress_admin(ctrl);
        // No new CQE means the command is being held, as an event request is, or is still working.
        // Tests recognise this by dw3 being 0xFFFFFFFF.
        if (st().cq_out[0].size() == before)
            return cqe{0, 0, 0, 0xFFFFFFFFu};
        return st().cq_out[0].back();
    }

    uint16_t admin_status(const sqe &cmd) { return admin(cmd).status(); }

    // Creates SQ qid and, when cqid is 0, a CQ with the same ID before it, since an SQ can be
    // created just on a CQ that exists. A nonzero cqid binds the SQ to that CQ and creates none.
    void create_io_queues(uint16_t qid, uint32_t cq_entries = 64, uint16_t cqid = 0)
    {
        if (!cqid) {
            cqid = qid;
            // CDW10 holds the zero-based size above the queue ID, so 64 entries are sent as 63.
            // CDW11 is 1: physically contiguous, interrupts off, vector 0.
            ASSERT_EQ(admin_status(sqe(nvme_admin_create_cq, 50, 0, ((cq_entries - 1) << 16) | qid, 1,
                                       kAcq + 0x10000ull * qid)),
                      0);
        }
        // The SQ has 64 entries (63 zero-based). CDW11 carries the CQ ID in its upper half and the
        // contiguous bit in bit 0. For queue 1 the base is 0x100010000, and its 4096 bytes end
        // exactly where the CQ at 0x100011000 begins.
        ASSERT_EQ(admin_status(sqe(nvme_admin_create_sq, 51, 0, (63u << 16) | qid, (uint32_t(cqid) << 16) | 1,
                                   kAsq + 0x10000ull * qid)),
                  0);
    }

    // The size is in bytes, so the defaults give 1 MiB / 512 = 2048 blocks. The NSID is the one of
    // the backend, which in sqe_cc mode can differ from the one the host sees.
    void attach(uint32_t nsid, uint64_t size = 1 << 20, uint8_t lba_shift = 9, const nvme_ns_global_id *ids = nullptr)
    {
        // Three zeroed identifiers stand for a namespace without any global ID.
        nvme_ns_global_id none[3] = {};
        ASSERT_EQ(nvme_ctrl_driver_attach_namespace(ctrl, nsid, size, lba_shift, 0, ids ? ids : none, nullptr), 0);
    }

    // Rings IO SQEs on SQ qid and runs one IO pass; returns the CQEs that arrived for that SQ.
    std::vector<cqe> io(uint16_t qid, std::vector<sqe> cmds)
    {
        // Remembers how many CQEs were there, so that the result holds just those posted during
        // this pass and earlier ones stay in cq_out for tests that look at the whole history.
        size_t before = st().cq_out[qid].size();
        for (auto &c : cmds)
            st().sq_in[qid].push_back(c);
        // An asynchronous I/O has no CQE after this pass, and the returned vector is then empty.
        pass();
        auto &out = st().cq_out[qid];
        return std::vector<cqe>(out.begin() + static_cast<long>(before), out.end());
    }

    kest_config *cfg = nullptr;
    nvme_ctrl *ctrl = nullptr;
};

// Builds a read or write. nlb0 is zero-based as on the wire: 0 moves one block and 15 moves
// sixteen. The start LBA is split over CDW10 (low half) and CDW11 (high half).
sqe rw(uint8_t opc, uint16_t cid, uint32_t nsid, uint64_t slba, uint32_t nlb0, uint8_t psdt = 0)
{
    sqe c(opc, cid, nsid, static_cast<uint32_t>(slba), static_cast<uint32_t>(slba >> 32), kData, nlb0);
    // PSDT sits in bits 7:6 of byte 1: 0 is PRP and 1 is SGL. This assignment clears the FUSE
    // bits, so fused() has to be applied afterwards.
    c.b[1] = static_cast<uint8_t>(psdt << 6);
    return c;
}

// The command marked as a fused operation (FUSE 01b first, 10b second).
sqe fused(sqe c, uint8_t fuse)
{
    // OR keeps the PSDT bits that rw() may have set in the same byte.
    c.b[1] = static_cast<uint8_t>(c.b[1] | fuse);
    return c;
}

// A controller that no host has enabled already counts as suspended, so an owner can tear it down
// without waiting for a drain.
TEST_F(CtrlTest, LifeCycleWithoutHost)
{
    create();
    EXPECT_TRUE(nvme_ctrl_is_suspended(ctrl));
    nvme_ctrl_suspend(ctrl); // not running: nothing happens
    EXPECT_EQ(ctrl->state.load(), NVME_CTRL_STOPPED);
    EXPECT_EQ(nvme_ctrl_progress_all_io(ctrl), 0);
    nvme_ctrl_caps caps;
    // Capabilities can be queried before any enable, since they come from the configuration and
    // the device and not from a host session.
    nvme_ctrl_query_caps(ctrl, &caps);
    EXPECT_STREQ(caps.version, "1.3.0");
    EXPECT_EQ(caps.max_namespaces, 1024u);
    EXPECT_FALSE(caps.mempool);
}

// Makes creation fail at two different depths and checks that each attempt returns null. The
// configuration still belongs to the caller after a failure: it is used for both attempts and
// freed here once. The ctrl member stays null, so TearDown() has nothing to do.
TEST_F(CtrlTest, CreationFailuresUnwind)
{
    st().dev_open_fail = 1;
    kest_config *c = kest_config_create(nullptr);
    nvme_ctrl_init_attr attr = {};
    attr.config = c;
    EXPECT_EQ(nvme_ctrl_init(&attr), nullptr);
    // Clears the first injected failure; with it still set, the second attempt would end at the
    // device open and not reach the driver.
    fake::reset();
    st().driver_create_fail = 1;
    EXPECT_EQ(nvme_ctrl_init(&attr), nullptr);
    EXPECT_EQ(st().dev, nullptr); // the device was closed again
    EXPECT_EQ(nvme_ctrl_init(nullptr), nullptr);
    kest_config_destroy(c);
}

// The first controller fixes the number of poll groups for the process at 2. While it lives,
// another one asking for 3 is refused, and one asking for 2 is accepted.
TEST_F(CtrlTest, PollGroupCountMustMatchProcessTable)
{
    create(2);
    kest_config *c = kest_config_create(nullptr);
    nvme_ctrl_init_attr attr = {};
    attr.config = c;
    attr.num_pgs = 3;
    EXPECT_EQ(nvme_ctrl_init(&attr), nullptr);
    attr.num_pgs = 2;
    nvme_ctrl *second = nvme_ctrl_init(&attr);
    EXPECT_NE(second, nullptr);
    // The second controller was never enabled, so it can be destroyed without a suspend and stop.
    nvme_ctrl_destroy(second);
    kest_config_destroy(c);
}

// Follows Identify Controller from the SQE to the page in host memory and checks the fields hosts
// depend on. The buffer is separate from kData.
TEST_F(CtrlTest, EnableAndIdentifyController)
{
    create();
    enable();
    ASSERT_EQ(st().regs.csts, 1u);
    EXPECT_EQ(ctrl->state.load(), NVME_CTRL_RUNNING);
    ASSERT_EQ(admin_status(sqe(nvme_admin_identify, 1, 0, NVME_IDENTIFY_CNS_CTRL, 0, 0x200000000ull)), 0);
    auto &page = st().host_mem[0x200000000ull];
    ASSERT_EQ(page.size(), sizeof(nvme_id_ctrl));
    nvme_id_ctrl id;
    memcpy(&id, page.data(), sizeof(id));
    EXPECT_EQ(id.vid, 0xFFFE);
    // FR is a fixed field of eight characters padded with spaces and without a terminator, hence
    // the explicit length.
    EXPECT_EQ(std::string(id.fr, 8), "1.0     ");
    EXPECT_EQ(id.rab, 6);
    EXPECT_EQ(id.ieee[1], 0x02);
    EXPECT_EQ(id.ieee[2], 0xB3);
    EXPECT_EQ(id.mdts, cfg->mdts);
    EXPECT_EQ(id.ver, 0x00010300u);
    // Bit 8 announces namespace attribute notices, the event that attach and detach raise.
    EXPECT_EQ(id.oaes, 0x100u);
    EXPECT_EQ(id.cntrltype, NVME_CTRL_CNTRLTYPE_IO);
    EXPECT_EQ(id.lpa, NVME_CTRL_LPA_CMD_EFFECTS);
    // The low digit is the required entry size and the high digit the maximum, both as powers of
    // two: 6 is 64 bytes and, for CQES, 4 is 16 bytes. They match the IOSQES and IOCQES values in
    // kCcEnable.
    EXPECT_EQ(id.sqes, 0x66);
    EXPECT_EQ(id.cqes, 0x44);
    EXPECT_EQ(id.nn, 1024u);
    EXPECT_EQ(id.mnan, 0u); // VS 1.3
    // Bit 0 is clear: there is no volatile write cache, which agrees with Get Features refusing
    // the volatile write cache feature. Bits 2:1 are 10b: Flush does not accept the broadcast
    // NSID.
    EXPECT_EQ(id.vwc, 0x04);
    // Bit 0 says SGLs are supported, and bit 18 says an SGL may describe more bytes than the
    // command transfers.
    EXPECT_EQ(id.sgls, 0x00040001u);
    // In units of 0.01 W, so 2500 is 25 W.
    EXPECT_EQ(id.psd[0].mp, 2500);
    EXPECT_STREQ(id.subnqn, "nqn.2014.08.org.nvmexpress.kest:fffe.0000");
}

// One set of register values for enable(), with a label for failure messages.
struct bad_enable {
    const char *what;
    uint32_t cc;
    uint64_t asq;
    uint32_t aqa;
};

// Each bad register value gets a fresh controller. The enable must end with CSTS 3, which is RDY
// together with the fatal status bit, while the controller stays stopped and the device is not
// started.
TEST_F(CtrlTest, BadEnableReportsFatalStatus)
{
    // Each row changes one value of an otherwise good enable. MPS 5 asks for 2^(12+5) = 128 KiB
    // pages. An AQA of 31 << 16 leaves the zero-based admin SQ size at 0, a queue of one entry,
    // which is below the minimum of two.
    const bad_enable cases[] = {
        {"asq not page aligned", kCcEnable, kAsq + 0x200, (31u << 16) | 31u},
        {"iosqes 5", 1u | (5u << 16) | (4u << 20), kAsq, (31u << 16) | 31u},
        {"iocqes 5", 1u | (6u << 16) | (5u << 20), kAsq, (31u << 16) | 31u},
        {"mps above mpsmax", kCcEnable | (5u << 7), kAsq, (31u << 16) | 31u},
        {"asqs 0", kCcEnable, kAsq, 31u << 16},
        {"asq 0", kCcEnable, 0, (31u << 16) | 31u},
    };
    for (const auto &c : cases) {
        fake::reset();
        create();
        enable(c.cc, c.asq, c.aqa);
        EXPECT_EQ(st().regs.csts, 3u) << c.what;
        EXPECT_EQ(ctrl->state.load(), NVME_CTRL_STOPPED) << c.what;
        // The refusal comes before the device is started, so the host's recovery has no queues to
        // drain.
        EXPECT_FALSE(ctrl->dev->started) << c.what;
        // The host recovers by clearing EN, which reports CSTS 0 at once.
        st().regs.cc = 0;
        nvme_ctrl_progress_mmio(ctrl);
        EXPECT_EQ(st().regs.csts, 0u) << c.what;
        teardown();
    }
}

// The held read keeps the old session draining when the host sets EN again. The new enable gets
// the fatal status, but the old session is not cut short: its read still receives a CQE once the
// backend finishes.
TEST_F(CtrlTest, SecondEnableWhileDrainingIsRefused)
{
    create();
    enable();
    create_io_queues(1);
    attach(1);
    st().mode = fake::io_mode::async;
    io(1, {rw(nvme_cmd_read, 1, 1, 0, 0)});
    st().regs.cc = 0;
    // The register poll at the end of this pass sees EN cleared and starts the drain, which the
    // outstanding read keeps open.
    pass();
    st().regs.cc = kCcEnable;
    pass();
    EXPECT_EQ(st().regs.csts, 3u);
    EXPECT_TRUE(ctrl->dev->started); // the draining queues keep their device
    fake::complete_async(0);
    EXPECT_EQ(st().cq_out[1].size(), 1u);
}

// Once the owner has asked for suspension on its way to destroy, no host enable brings the controller back:
// not while it drains, not after the host's reset has stopped it, and not when it was stopped to begin with.
TEST_F(CtrlTest, OwnersSuspensionOutlastsTheHostsResets)
{
    // The first half lets the owner's request arrive in the middle of a host reset; the second
    // half, on a new controller, lets it arrive while nothing is running.
    create();
    enable();
    ASSERT_EQ(ctrl->state.load(), NVME_CTRL_RUNNING);
    // The host resets; the owner's suspension comes while the controller drains, and the reset's own stop
    // follows.
    st().regs.cc = 0;
    // A register poll alone is used, so the controller is caught in SUSPENDING before a further
    // poll can finish the idle drain.
    nvme_ctrl_progress_mmio(ctrl);
    ASSERT_EQ(ctrl->state.load(), NVME_CTRL_SUSPENDING);
    nvme_ctrl_suspend(ctrl);
    // Bounded like the loop in teardown(), and the assertion after it reports a stop that did not
    // come.
    for (int i = 0; i < 10 && ctrl->state.load() != NVME_CTRL_STOPPED; i++)
        pass();
    ASSERT_EQ(ctrl->state.load(), NVME_CTRL_STOPPED);
    EXPECT_EQ(st().regs.csts, 0u);
    st().regs.cc = kCcEnable;
    // Two passes give the refused enable more than one chance to show an effect, as the state and
    // CSTS must hold beyond the first register poll.
    pass();
    pass();
    EXPECT_EQ(ctrl->state.load(), NVME_CTRL_STOPPED);
    EXPECT_EQ(st().regs.csts, 0u);
    EXPECT_FALSE(ctrl->dev->started);
    teardown();

    fake::reset();
    create();
    nvme_ctrl_suspend(ctrl); // stopped: nothing to drain, yet the controller is on its way out
    enable();
    EXPECT_EQ(ctrl->state.load(), NVME_CTRL_STOPPED);
    EXPECT_EQ(st().regs.csts, 0u);
    EXPECT_FALSE(ctrl->dev->started);
}

// A destroyed controller leaves its function not ready, whatever the host last asked for.
TEST_F(CtrlTest, DestroyLeavesCstsZero)
{
    create();
    enable();
    ASSERT_EQ(st().regs.csts, 1u);
    teardown();
    EXPECT_EQ(st().regs.csts, 0u);
    // CC still has EN set, so CSTS went to 0 through the owner's stop and destroy and not through
    // a host reset.
    EXPECT_EQ(st().regs.cc, kCcEnable);
}

// Fills all 1024 namespace slots after ready, so that each attach counts as a change. With 1024
// changes the log reports an overflow: 0xFFFFFFFF in the first entry and zeros behind it, in place
// of the single NSIDs.
TEST_F(CtrlTest, ChangedNamespaceListOverflow)
{
    create();
    enable();
    for (uint32_t nsid = 1; nsid <= 1024; nsid++)
        attach(nsid, 4096);
    nvme_ns_global_id none[3] = {};
    // NSID 2000 is also above NN, yet the result is -12 and not -22: a full table is noticed
    // before the NSID range.
    EXPECT_EQ(nvme_ctrl_driver_attach_namespace(ctrl, 2000, 4096, 9, 0, none, nullptr), -12); // full: not recorded
    // NUMDL 1023 is zero-based, so 1024 dwords or 4096 bytes are returned. Bit 15 (Retain
    // Asynchronous Event) is 0, so this read also clears the list.
    ASSERT_EQ(admin_status(sqe(nvme_admin_get_log_page, 1, 0, (1023u << 16) | NVME_LOG_LID_CHANGED_NS, 0, kData)), 0);
    uint32_t first[2];
    memcpy(first, st().host_mem[kData].data(), sizeof(first));
    EXPECT_EQ(first[0], 0xFFFFFFFFu);
    EXPECT_EQ(first[1], 0u);
    ASSERT_EQ(admin_status(sqe(nvme_admin_get_log_page, 1, 0, (1023u << 16) | NVME_LOG_LID_CHANGED_NS, 0, kData)), 0);
    memcpy(first, st().host_mem[kData].data(), sizeof(first));
    EXPECT_EQ(first[0], 0u); // emptied by the read
}

// The host finds the backend's namespaces at ready: RDY waits for the IO driver's first pass (or for half of
// CAP.TO), and what that pass attaches is not reported as a change.
TEST_F(CtrlTest, ReadyAfterTheDriversFirstPass)
{
    // Returns the first two active NSIDs, 0 meaning no entry.
    auto active_list = [&] {
        EXPECT_EQ(admin_status(sqe(nvme_admin_identify, 1, 0, NVME_IDENTIFY_CNS_NS_ACTIVE_LIST, 0, kData)), 0);
        uint32_t ids[2];
        memcpy(ids, st().host_mem[kData].data(), sizeof(ids));
        return std::vector<uint32_t>(ids, ids + 2);
    };
    // Returns the first two changed NSIDs. Each call empties the list, so the next call shows just
    // what changed in between.
    auto changed_list = [&] {
        EXPECT_EQ(admin_status(sqe(nvme_admin_get_log_page, 2, 0, (1023u << 16) | NVME_LOG_LID_CHANGED_NS, 0, kData)),
                  0);
        uint32_t ids[2];
        memcpy(ids, st().host_mem[kData].data(), sizeof(ids));
        return std::vector<uint32_t>(ids, ids + 2);
    };
    create();
    // Must be set before enable(), which would otherwise report ready in its own register poll.
    st().first_pass_done = false;
    enable();
    EXPECT_EQ(st().regs.csts, 0u); // CAP.TO 255: the deadline is far
    attach(1);                     // the backend's namespace, from the driver's first pass
    pass();
    EXPECT_EQ(st().regs.csts, 0u);
    st().first_pass_done = true;
    pass();
    ASSERT_EQ(st().regs.csts, 1u);
    EXPECT_EQ(active_list(), (std::vector<uint32_t>{1, 0}));
    // Namespace 1 is active but not listed as changed, since the host could not have seen an
    // earlier state without it.
    EXPECT_EQ(changed_list(), (std::vector<uint32_t>{0, 0}));
    attach(2); // after ready: a change
    EXPECT_EQ(changed_list(), (std::vector<uint32_t>{2, 0}));
    teardown();

    // A backend slower than half of CAP.TO (0 here) does not hold RDY back; its namespace comes as a change.
    fake::reset();
    // MQES 1023 (1024 entries), contiguous queues required, NVM command set, MPSMAX 4 (64 KiB).
    // The timeout in bits 31:24 stays 0, so half of it has passed as soon as the controller is
    // enabled.
    st().regs.cap = 1023 | (1ull << 16) | (1ull << 37) | (4ull << 52);
    st().regs.vs = 0x00010300;
    create();
    st().first_pass_done = false;
    enable();
    ASSERT_EQ(st().regs.csts, 1u);
    attach(1);
    EXPECT_EQ(changed_list(), (std::vector<uint32_t>{1, 0}));
}

// Clearing EN before RDY: the controller stops and never reports ready for that enable.
TEST_F(CtrlTest, DisableBeforeReady)
{
    // The driver's first pass is held back, so EN is cleared while RDY is still 0.
    create();
    st().first_pass_done = false;
    enable();
    st().regs.cc = 0;
    pass();
    pass();
    EXPECT_EQ(ctrl->state.load(), NVME_CTRL_STOPPED);
    // The late end of the first pass must not revive the enable that was withdrawn.
    st().first_pass_done = true;
    pass();
    EXPECT_EQ(st().regs.csts, 0u);
    // Checks the history of writes and not just the final register, so a ready bit set for a
    // moment would be caught too.
    for (uint32_t w : st().csts_writes)
        EXPECT_EQ(w & 1u, 0u);
    // Stopped, the controller waits for no ready any more: a namespace arriving now is a change.
    attach(3);
    // The first pass is over by now, so this enable becomes ready in its own register poll. The
    // change recorded while stopped survives it and is read below.
    enable();
    ASSERT_EQ(st().regs.csts, 1u);
    ASSERT_EQ(admin_status(sqe(nvme_admin_get_log_page, 2, 0, (1023u << 16) | NVME_LOG_LID_CHANGED_NS, 0, kData)), 0);
    uint32_t first;
    memcpy(&first, st().host_mem[kData].data(), 4);
    EXPECT_EQ(first, 3u);
}

// A host may program the entry sizes and the page size (MPS 1 here) before it sets EN. As long as
// EN is 0, such a write causes no CSTS write at all.
TEST_F(CtrlTest, CcChangesWithoutEnableDoNothing)
{
    create();
    st().regs.cc = (6u << 16) | (4u << 20) | (1u << 7);
    nvme_ctrl_progress_mmio(ctrl);
    EXPECT_TRUE(st().csts_writes.empty());
}

// Checks that a shutdown notice with EN still set changes the reported shutdown status and nothing
// else.
TEST_F(CtrlTest, ShutdownNotificationOnlyReportsShst)
{
    create();
    enable();
    create_io_queues(1);
    // Bits 15:14 hold the shutdown notification; 01b is a normal shutdown.
    st().regs.cc = kCcEnable | (1u << 14);
    nvme_ctrl_progress_mmio(ctrl);
    // SHST in bits 3:2 is 10b, shutdown complete, with RDY kept: 1 | 8 = 9. Clearing the
    // notification later takes it back to 1.
    EXPECT_EQ(st().regs.csts, 1u | (2u << 2));
    attach(1);
    // at(0) throws when no CQE arrived, so a missing completion fails the test instead of reading
    // past the vector.
    EXPECT_EQ(io(1, {rw(nvme_cmd_read, 7, 1, 0, 0)}).at(0).status(), 0); // queues keep working
    st().regs.cc = kCcEnable;
    nvme_ctrl_progress_mmio(ctrl);
    EXPECT_EQ(st().regs.csts, 1u);
}

// Clearing EN with two commands in flight must wait for both. RDY falling to 0 tells the host that
// its memory is no longer used, so it may not fall while the backend still owes completions.
TEST_F(CtrlTest, DisableDrainsInFlightWithReadyKept)
{
    create();
    enable();
    create_io_queues(1);
    attach(1);
    st().mode = fake::io_mode::async;
    io(1, {rw(nvme_cmd_read, 1, 1, 0, 0), rw(nvme_cmd_write, 2, 1, 8, 0)});
    ASSERT_EQ(st().async_reqs.size(), 2u);
    st().regs.cc = 0;
    // Three passes are more than the two an idle controller needs, so the state seen afterwards is
    // caused by the outstanding commands.
    for (int i = 0; i < 3; i++)
        pass();
    EXPECT_EQ(st().regs.csts & 1u, 1u); // RDY kept while commands drain
    EXPECT_EQ(ctrl->state.load(), NVME_CTRL_SUSPENDING);
    // The completion callback posts the CQEs itself; both are there before another pass runs.
    fake::complete_async(0);
    EXPECT_EQ(st().cq_out[1].size(), 2u);
    pass();
    pass();
    EXPECT_EQ(st().regs.csts, 0u);
    EXPECT_EQ(ctrl->state.load(), NVME_CTRL_STOPPED);
    // Enabled again, the controller serves a new host session.
    enable();
    EXPECT_EQ(st().regs.csts, 1u);
}

// With 32 queues including the admin queue, 31 remain for I/O. The host asks for 0x1F + 1 = 32 SQs
// and 32 CQs and is granted 31 of each, zero-based 0x1E in both halves of DW0.
TEST_F(CtrlTest, NumberOfQueuesFeature)
{
    create(0, 0, 32);
    enable();
    cqe c = admin(sqe(nvme_admin_set_features, 3, 0, NVME_FEAT_FID_NUM_QUEUES, 0x001F001F));
    EXPECT_EQ(c.status(), 0);
    EXPECT_EQ(c.dw0, 0x001E001Eu);
    // A count of 0xFFFF is a reserved value and refused, here for the SQ half, while the CQ half
    // is 0.
    EXPECT_EQ(admin_status(sqe(nvme_admin_set_features, 3, 0, NVME_FEAT_FID_NUM_QUEUES, 0xFFFF)),
              NVME_SC_INVALID_FIELD);
    create_io_queues(1);
    // Queue counts can be negotiated just while no I/O queue exists; the same command is a
    // sequence error once queue 1 has been created.
    EXPECT_EQ(admin_status(sqe(nvme_admin_set_features, 3, 0, NVME_FEAT_FID_NUM_QUEUES, 0x00010001)),
              NVME_SC_CMD_SEQ_ERROR);
    // rfind with position 0 is a prefix test, because the library's text goes on after the name of
    // the status.
    EXPECT_EQ(std::string(nvme_status_to_string(NVME_SC_CMD_SEQ_ERROR, false)).rfind("Command Sequence Error", 0), 0u);
}

// One command with the status it must complete with, used for admin and I/O commands alike.
struct admin_case {
    const char *what;
    sqe cmd;
    uint16_t status;
};

// Runs a list of commands against a single controller, where the rows build on each other. "cq
// vector n" creates CQ 1, which makes "cq exists" fail and "sq ok" possible, and the SQ from that
// row keeps "delete cq in use" from succeeding. Moving or inserting rows can change later results.
TEST_F(CtrlTest, QueueCreationAndDeletionStatuses)
{
    create();
    enable();
    // Equals the queue count create() uses by default. Queue IDs end at n - 1 = 32, while
    // interrupt vectors go up to n itself.
    const uint32_t n = 33;
    // Sizes in CDW10 are zero-based: 15 is 16 entries, 0 is a single entry and too small, and 1024
    // is 1025 entries and above the limit. Refused rows must leave nothing behind, or "cq vector
    // n" could not create CQ 1 after so many failed attempts with the same ID.
    const admin_case cases[] = {
        {"cq id 0", sqe(nvme_admin_create_cq, 1, 0, (15u << 16) | 0, 1, kData), dnr(NVME_SC_QID_INVALID, 1)},
        {"cq id n", sqe(nvme_admin_create_cq, 1, 0, (15u << 16) | n, 1, kData), dnr(NVME_SC_QID_INVALID, 1)},
        {"cq size 0", sqe(nvme_admin_create_cq, 1, 0, 1, 1, kData), dnr(NVME_SC_QUEUE_SIZE, 1)},
        {"cq size above mqes", sqe(nvme_admin_create_cq, 1, 0, (1024u << 16) | 1, 1, kData),
         dnr(NVME_SC_QUEUE_SIZE, 1)},
        {"cq vector n+1", sqe(nvme_admin_create_cq, 1, 0, (15u << 16) | 1, ((n + 1) << 16) | 1, kData),
         dnr(NVME_SC_INVALID_VECTOR, 1)},
        {"cq not contiguous", sqe(nvme_admin_create_cq, 1, 0, (15u << 16) | 1, 0, kData), dnr(NVME_SC_INVALID_FIELD)},
        {"cq base 0", sqe(nvme_admin_create_cq, 1, 0, (15u << 16) | 1, 1, 0), dnr(NVME_SC_INVALID_FIELD)},
        {"cq base not page aligned", sqe(nvme_admin_create_cq, 1, 0, (15u << 16) | 1, 1, kData + 0x200),
         dnr(NVME_SC_PRP_INVALID_OFFSET)},
        {"cq vector n", sqe(nvme_admin_create_cq, 1, 0, (15u << 16) | 1, (n << 16) | 1, kData), 0},
        {"cq exists", sqe(nvme_admin_create_cq, 1, 0, (15u << 16) | 1, 1, kData), dnr(NVME_SC_QID_INVALID, 1)},
        {"sq cqid 0", sqe(nvme_admin_create_sq, 1, 0, (15u << 16) | 1, 1, kData), dnr(NVME_SC_QID_INVALID, 1)},
        {"sq no cq", sqe(nvme_admin_create_sq, 1, 0, (15u << 16) | 1, (2u << 16) | 1, kData),
         dnr(NVME_SC_CQ_INVALID, 1)},
        {"sq misaligned", sqe(nvme_admin_create_sq, 1, 0, (15u << 16) | 1, (1u << 16) | 1, kData + 8),
         dnr(NVME_SC_INVALID_FIELD)},
        {"sq ok", sqe(nvme_admin_create_sq, 1, 0, (15u << 16) | 1, (1u << 16) | 1, kData), 0},
        {"delete cq in use", sqe(nvme_admin_delete_cq, 1, 0, 1), sct_cmd(NVME_SC_INVALID_QUEUE)},
        {"delete sq 0", sqe(nvme_admin_delete_sq, 1, 0, 0), dnr(NVME_SC_QID_INVALID, 1)},
        {"delete cq missing", sqe(nvme_admin_delete_cq, 1, 0, 5), dnr(NVME_SC_CQ_INVALID, 1)},
        {"keep alive", sqe(nvme_admin_keep_alive, 1), dnr(NVME_SC_INVALID_OPCODE)},
        {"ns management", sqe(nvme_admin_ns_mgmt, 1), dnr(NVME_SC_INVALID_OPCODE)},
        {"abort", sqe(nvme_admin_abort_cmd, 1), 0},
        {"irq vector n", sqe(nvme_admin_set_features, 1, 0, NVME_FEAT_FID_IRQ_CONFIG, n), 0},
        {"irq vector n+1", sqe(nvme_admin_set_features, 1, 0, NVME_FEAT_FID_IRQ_CONFIG, n + 1),
         dnr(NVME_SC_INVALID_FIELD)},
        {"irq vector 0xFFFF", sqe(nvme_admin_set_features, 1, 0, NVME_FEAT_FID_IRQ_CONFIG, 0x1FFFF),
         dnr(NVME_SC_INVALID_FIELD)},
        {"fused first", fused(sqe(nvme_admin_identify, 1, 0, NVME_IDENTIFY_CNS_CTRL, 0, kData), 1),
         dnr(NVME_SC_INVALID_FIELD)},
        {"fused second", fused(sqe(nvme_admin_abort_cmd, 1), 2), dnr(NVME_SC_INVALID_FIELD)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(admin_status(c.cmd), c.status) << c.what;
}

// A device advertising MQES 65535 (65536 entries) still gets queues no larger than 16-bit sizes hold.
TEST_F(CtrlTest, QueueSizeLimitedToSixteenBitCounts)
{
    // MQES is zero-based, so 0xFFFF means 65536 entries, one more than a uint16_t can count.
    // CAP.TO is 255 in bits 31:24.
    st().regs.cap = 0xFFFF | (1ull << 16) | (255ull << 24) | (1ull << 37) | (4ull << 52);
    st().regs.vs = 0x00010300;
    create();
    enable();
    // 0xFFFF asks for 65536 entries and is refused although the device would allow it. 0xFFFE asks
    // for 65535 and is accepted.
    EXPECT_EQ(admin_status(sqe(nvme_admin_create_cq, 1, 0, (0xFFFFu << 16) | 1, 1, kData)),
              dnr(NVME_SC_QUEUE_SIZE, 1));
    EXPECT_EQ(admin_status(sqe(nvme_admin_create_cq, 1, 0, (0xFFFEu << 16) | 1, 1, kData)), 0);
    // CQ 1 exists by now, so this refusal is about the size and not about a missing CQ.
    EXPECT_EQ(admin_status(sqe(nvme_admin_create_sq, 1, 0, (0xFFFFu << 16) | 1, (1u << 16) | 1, kData)),
              dnr(NVME_SC_QUEUE_SIZE, 1));
}

// Sends one command per row and expects exactly one CQE with the given status, covering block
// range, transfer size, NSID, fused and data pointer checks.
TEST_F(CtrlTest, IoCommandChecks)
{
    create();
    enable();
    create_io_queues(1);
    attach(1, 64 * 512); // 64 blocks
    // MDTS 1 with 4 KiB minimum pages: 8 KiB = 16 blocks of 512 bytes.
    ASSERT_EQ(cfg->mdts, 1);
    // The largest transfer is 16 blocks, so a zero-based 15 passes and 16 fails. Block 63 is the
    // last of 64: one block there is fine and two are not. With a start LBA of all ones, start
    // plus length wraps to 0, so a plain sum would look as if it were in range. NSID 2 is valid
    // but inactive and gets another status than NSIDs outside 1 to 1024.
    const admin_case cases[] = {
        {"last block", rw(nvme_cmd_read, 1, 1, 63, 0), 0},
        {"one past the end", rw(nvme_cmd_read, 1, 1, 63, 1), NVME_SC_LBA_RANGE},
        {"slba wraps", rw(nvme_cmd_read, 1, 1, ~0ull, 0), NVME_SC_LBA_RANGE},
        {"exactly mdts", rw(nvme_cmd_write, 1, 1, 0, 15), 0},
        {"above mdts", rw(nvme_cmd_write, 1, 1, 0, 16), NVME_SC_INVALID_FIELD},
        {"nsid above nn", rw(nvme_cmd_read, 1, 1025, 0, 0), NVME_SC_INVALID_NS},
        {"inactive nsid", rw(nvme_cmd_read, 1, 2, 0, 0), NVME_SC_INVALID_FIELD},
        {"nsid 0", rw(nvme_cmd_read, 1, 0, 0, 0), NVME_SC_INVALID_NS},
        {"nsid broadcast", rw(nvme_cmd_write, 1, 0xFFFFFFFF, 0, 0), NVME_SC_INVALID_NS},
        {"fused read", fused(rw(nvme_cmd_read, 1, 1, 0, 0), 1), dnr(NVME_SC_INVALID_FIELD)},
        {"fused flush", fused(sqe(nvme_cmd_flush, 1, 1), 3), dnr(NVME_SC_INVALID_FIELD)},
        {"flush", sqe(nvme_cmd_flush, 1, 1), 0},
        {"dsm", sqe(nvme_cmd_dsm, 1, 1), dnr(NVME_SC_INTERNAL)},
        {"write zeroes", sqe(nvme_cmd_write_zeroes, 1, 1), dnr(NVME_SC_INVALID_OPCODE)},
        {"psdt 10b", rw(nvme_cmd_read, 1, 1, 0, 0, 2), dnr(NVME_SC_INVALID_FIELD)},
    };
    for (const auto &c : cases) {
        // Taken before each command so that a flush, refused or completed, can be shown to cause
        // no backend call.
        uint64_t calls = st().io_calls;
        auto out = io(1, {c.cmd});
        ASSERT_EQ(out.size(), 1u) << c.what;
        EXPECT_EQ(out[0].status(), c.status) << c.what << ": " << nvme_status_to_string(out[0].status(), false);
        if (c.cmd.b[0] == nvme_cmd_flush) {
            EXPECT_EQ(st().io_calls, calls) << "flush reaches no backend";
        }
    }
    // The refused fused flush is not counted as a success, which leaves the plain one.
    EXPECT_EQ(ctrl->sq_stats[1].flush.completed_ok.load(), 1u);
    // Of all the reads just "last block" succeeds, and it moves a single block. The successful
    // write is counted in its own group.
    EXPECT_EQ(ctrl->sq_stats[1].read.completed_ok.load(), 1u);
    EXPECT_EQ(ctrl->sq_stats[1].read.units_ok.load(), 1u);
}

// A submission gets one attempt and five retries within the same pass. Five busy answers are
// followed by a sixth attempt that works; six use up all attempts.
TEST_F(CtrlTest, BusyBackendIsRetriedFiveTimes)
{
    create();
    enable();
    create_io_queues(1);
    attach(1);
    st().mode = fake::io_mode::busy_then_done;
    st().busy_left = 5;
    EXPECT_EQ(io(1, {rw(nvme_cmd_read, 1, 1, 0, 0)}).at(0).status(), 0);
    st().busy_left = 6;
    // Running out of retries gives an internal error without Do Not Retry, since the host may
    // succeed later. A hard backend failure, tested next, sets that bit.
    EXPECT_EQ(io(1, {rw(nvme_cmd_read, 2, 1, 0, 0)}).at(0).status(), NVME_SC_INTERNAL);
    st().mode = fake::io_mode::fail;
    EXPECT_EQ(io(1, {rw(nvme_cmd_read, 3, 1, 0, 0)}).at(0).status(), dnr(NVME_SC_INTERNAL));
}

// Checks that each way an I/O can end is counted once and alike for the queue and for the
// namespace. Bytes and blocks count as ok after a success. Failed bytes are counted just when the
// backend had accepted the I/O and its callback reports the failure; refusals and immediate
// failures leave bytes_err at 0.
TEST_F(CtrlTest, StatisticsByOutcome)
{
    struct {
        const char *what;
        fake::io_mode mode;
        int async_status; // completes the asynchronous IO with this status
        sqe cmd;
        // Expected counters. Each command covers two blocks of 512 bytes, hence 1024 bytes and 2
        // units. Block 2047 is the last of the default namespace, so two blocks from there are out
        // of range.
        uint64_t ok, err, bytes_ok, units_ok, bytes_err;
    } cases[] = {
        {"done at once", fake::io_mode::done, 0, rw(nvme_cmd_read, 1, 1, 0, 1), 1, 0, 1024, 2, 0},
        {"fails at once", fake::io_mode::fail, 0, rw(nvme_cmd_read, 2, 1, 0, 1), 0, 1, 0, 0, 0},
        {"busy to the end", fake::io_mode::busy_then_done, 0, rw(nvme_cmd_read, 3, 1, 0, 1), 0, 1, 0, 0, 0},
        {"out of range", fake::io_mode::done, 0, rw(nvme_cmd_read, 4, 1, 2047, 1), 0, 1, 0, 0, 0},
        {"callback success", fake::io_mode::async, 0, rw(nvme_cmd_read, 5, 1, 0, 1), 1, 0, 1024, 2, 0},
        {"callback failure", fake::io_mode::async, 1, rw(nvme_cmd_read, 6, 1, 0, 1), 0, 1, 0, 0, 1024},
    };
    for (const auto &c : cases) {
        create();
        enable();
        create_io_queues(1);
        attach(1);
        st().mode = c.mode;
        // Far more than the five retries, so busy_then_done does not reach its done state here.
        st().busy_left = 100;
        io(1, {c.cmd});
        if (c.mode == fake::io_mode::async)
            fake::complete_async(c.async_status);
        ASSERT_EQ(st().cq_out[1].size(), 1u) << c.what;
        // Both groups are indexed by the SQ ID, so the namespace row for SQ 1 must equal the row
        // of the queue itself.
        for (const sq_stat_group *g : {&ctrl->sq_stats[1].read, &ctrl->ns_head->stats[1].read}) {
            EXPECT_EQ(g->submitted.load(), 1u) << c.what;
            EXPECT_EQ(g->completed_ok.load(), c.ok) << c.what;
            EXPECT_EQ(g->completed_err.load(), c.err) << c.what;
            EXPECT_EQ(g->bytes_ok.load(), c.bytes_ok) << c.what;
            EXPECT_EQ(g->units_ok.load(), c.units_ok) << c.what;
            EXPECT_EQ(g->bytes_err.load(), c.bytes_err) << c.what;
        }
        teardown();
        // Follows teardown(), which still needs the fake device to drain and stop the controller.
        fake::reset();
    }
}

// Six completions go through a CQ of four entries. The first four carry phase 1; the fifth goes
// into slot 0 again with phase 0, which is how the host tells it from the old entry there.
TEST_F(CtrlTest, CqWrapsAndInvertsPhase)
{
    create();
    enable();
    create_io_queues(1, 4);
    attach(1);
    std::vector<cqe> all;
    for (uint16_t cid = 0; cid < 6; cid++) {
        // One command per pass, so each CQE is posted and collected before the next command is
        // fetched.
        auto out = io(1, {rw(nvme_cmd_read, cid, 1, 0, 0)});
        all.insert(all.end(), out.begin(), out.end());
    }
    ASSERT_EQ(all.size(), 6u);
    const uint8_t phases[] = {1, 1, 1, 1, 0, 0};
    for (size_t i = 0; i < all.size(); i++) {
        EXPECT_EQ(all[i].phase(), phases[i]) << i;
        EXPECT_EQ(all[i].cid(), i);
        // The SQ has 64 entries and the CQ four, so the reported head goes on to 6 while the CQ
        // has wrapped.
        EXPECT_EQ(all[i].sq_head(), (i + 1) % 64) << "head is k mod size";
        EXPECT_EQ(all[i].sqid(), 1);
    }
}

// Three reads are fetched in one pass and completed in the order 2, 1, 3. Each CQE reports as SQ
// head the number of completions so far, so the first one says 1 although three entries were
// fetched. The host therefore gets slots back no faster than commands finish.
TEST_F(CtrlTest, SqHeadCountsCompletionsNotFetches)
{
    create();
    enable();
    create_io_queues(1);
    attach(1);
    st().mode = fake::io_mode::async;
    io(1, {rw(nvme_cmd_read, 1, 1, 0, 0), rw(nvme_cmd_read, 2, 1, 0, 0), rw(nvme_cmd_read, 3, 1, 0, 0)});
    EXPECT_TRUE(st().cq_out[1].empty());
    std::vector<nvme_driver_request *> reqs;
    // Takes the requests out of the fake's list, so that they can be completed one at a time here
    // and not a second time by teardown().
    reqs.swap(st().async_reqs);
    reqs[1]->cb(reqs[1]->cb_arg, 0);
    ASSERT_EQ(st().cq_out[1].size(), 1u);
    EXPECT_EQ(st().cq_out[1][0].cid(), 2);
    EXPECT_EQ(st().cq_out[1][0].sq_head(), 1);
    reqs[0]->cb(reqs[0]->cb_arg, 0);
    // The callback reports a failure, and the status already stored in the request is what must
    // reach the host in place of a general error.
    reqs[2]->emu_req.status = 0x0004;
    reqs[2]->cb(reqs[2]->cb_arg, 1);
    ASSERT_EQ(st().cq_out[1].size(), 3u);
    EXPECT_EQ(st().cq_out[1][2].sq_head(), 3);
    EXPECT_EQ(st().cq_out[1][2].status(), 0x0004); // the transfer's own status
}

// A CQE the device refuses to take has to wait, and later CQEs must queue behind it instead of
// overtaking it, even when the device would accept them.
TEST_F(CtrlTest, BusySendsKeepCompletionOrder)
{
    create();
    enable();
    create_io_queues(1);
    attach(1);
    st().send_busy = 1;
    auto out = io(1, {rw(nvme_cmd_read, 1, 1, 0, 0), rw(nvme_cmd_read, 2, 1, 0, 0), rw(nvme_cmd_read, 3, 1, 0, 0)});
    // The first send was refused; everything queued behind it went out on the same pass's pending walk.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].cid(), 1);
    EXPECT_EQ(out[1].cid(), 2);
    EXPECT_EQ(out[2].cid(), 3);
    // Enough refusals to keep both CQEs back for this pass and for the empty pass after it. Once
    // sending works again, 4 and 5 must still go out ahead of the newer 6.
    st().send_busy = 3;
    out = io(1, {rw(nvme_cmd_read, 4, 1, 0, 0), rw(nvme_cmd_read, 5, 1, 0, 0)});
    EXPECT_TRUE(out.empty());
    out = io(1, {});
    out = io(1, {rw(nvme_cmd_read, 6, 1, 0, 0)});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].cid(), 4);
    EXPECT_EQ(out[1].cid(), 5);
    EXPECT_EQ(out[2].cid(), 6);
}

// Deleting an SQ with a read in flight leaves the delete command open until the read has finished.
// The admin CQE with CID 9 thus tells the host that nothing from that queue will follow.
TEST_F(CtrlTest, DeleteSqCompletesAfterDrain)
{
    create(2);
    enable();
    create_io_queues(1);
    attach(1);
    st().mode = fake::io_mode::async;
    io(1, {rw(nvme_cmd_read, 1, 1, 0, 0)});
    EXPECT_EQ(admin(sqe(nvme_admin_delete_sq, 9, 0, 1)).dw3, 0xFFFFFFFFu); // no completion yet
    // The ID counts as invalid from the moment the first deletion starts, so a repeated delete
    // cannot attach itself to the one under way.
    EXPECT_EQ(admin_status(sqe(nvme_admin_delete_sq, 10, 0, 1)), dnr(NVME_SC_QID_INVALID, 1));
    pass();
    // Taken after a pass with the read still in flight, so the one additional CQE below is caused
    // by the drain.
    size_t admin_cqes = st().cq_out[0].size();
    fake::complete_async(0);
    pass();
    ASSERT_EQ(st().cq_out[0].size(), admin_cqes + 1);
    EXPECT_EQ(st().cq_out[0].back().cid(), 9);
    EXPECT_EQ(st().cq_out[0].back().status(), 0);
    EXPECT_EQ(ctrl->sqs[1], nullptr);
    // A deleted queue's statistics row stays listed until the controller stops.
    EXPECT_EQ(ctrl->sq_stats[1].active.load(), 1u);
    EXPECT_EQ(ctrl->sq_stats[1].read.submitted.load(), 1u);
    EXPECT_EQ(ctrl->sq_stats[2].active.load(), 0u);
    // The CQ can go now, because no SQ refers to it any more.
    EXPECT_EQ(admin_status(sqe(nvme_admin_delete_cq, 11, 0, 1)), 0);
}

// Namespaces are attached out of order, while the active list must be ascending. It starts above
// the NSID given in the command and ends with 0.
TEST_F(CtrlTest, IdentifyNamespaceLists)
{
    create();
    enable();
    for (uint32_t nsid : {9u, 2u, 5u, 7u})
        attach(nsid);
    struct {
        uint32_t start;
        // A start of 0 lists all four, a start of 5 skips 2 and 5 itself, and the highest allowed
        // start finds nothing.
        std::vector<uint32_t> want;
    } cases[] = {{0, {2, 5, 7, 9, 0}}, {5, {7, 9, 0}}, {0xFFFFFFFE, {0}}};
    for (auto &c : cases) {
        ASSERT_EQ(admin_status(sqe(nvme_admin_identify, 1, c.start, NVME_IDENTIFY_CNS_NS_ACTIVE_LIST, 0, kData)), 0);
        auto &page = st().host_mem[kData];
        // Compares as many dwords as expected, including the closing 0; the rest of the page is
        // not looked at.
        std::vector<uint32_t> got(c.want.size());
        memcpy(got.data(), page.data(), got.size() * 4);
        EXPECT_EQ(got, c.want) << c.start;
    }
    for (uint32_t nsid : {0xFFFFFFFFu, 0xFFFFFFFEu})
        EXPECT_EQ(admin_status(sqe(nvme_admin_identify, 1, nsid, NVME_IDENTIFY_CNS_NS, 0, kData)),
                  dnr(NVME_SC_INVALID_NS))
            << nsid;
    // NSID 3 is in range but not attached, so Identify succeeds with a page of zeros. The
    // descriptor list for the same NSID fails instead, without Do Not Retry, as the namespace may
    // still appear.
    ASSERT_EQ(admin_status(sqe(nvme_admin_identify, 1, 3, NVME_IDENTIFY_CNS_NS, 0, kData)), 0);
    auto &zeros = st().host_mem[kData];
    EXPECT_TRUE(std::all_of(zeros.begin(), zeros.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(admin_status(sqe(nvme_admin_identify, 1, 3, NVME_IDENTIFY_CNS_NS_DESC_LIST, 0, kData)),
              NVME_SC_NS_NOT_READY);
    // The answer to CNS 0x10 depends on the type of the first backend: with "memdisk" the CNS
    // value is refused for good, with "spdk_bdev" it is accepted and then fails inside.
    snprintf(cfg->backends[0].type, sizeof(cfg->backends[0].type), "memdisk");
    EXPECT_EQ(admin_status(sqe(nvme_admin_identify, 1, 0, 0x10, 0, kData)), dnr(NVME_SC_INVALID_FIELD));
    snprintf(cfg->backends[0].type, sizeof(cfg->backends[0].type), "spdk_bdev");
    EXPECT_EQ(admin_status(sqe(nvme_admin_identify, 1, 0, 0x10, 0, kData)), NVME_SC_INTERNAL); // no subsystem
}

// Attaches a namespace with three identifiers, one of which has the wrong length, and checks both
// places where identifiers are shown: the Identify Namespace page and the descriptor list.
TEST_F(CtrlTest, NamespaceIdentifyAndDescriptors)
{
    create();
    enable();
    nvme_ns_global_id ids[3] = {};
    ids[0].type = NVME_NIDT_EUI64;
    ids[0].len = NVME_NIDT_EUI64_LEN;
    memcpy(ids[0].id, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    ids[1].type = NVME_NIDT_UUID;
    ids[1].len = NVME_NIDT_UUID_LEN;
    memset(ids[1].id, 0xAB, 16);
    ids[2].type = NVME_NIDT_NGUID;
    ids[2].len = 4; // length does not match the type: not shown
    // 8 MiB in blocks of 2^12 = 4096 bytes make 2048 blocks, the value expected in NSZE and NCAP.
    attach(4, 8 << 20, 12, ids);
    ASSERT_EQ(admin_status(sqe(nvme_admin_identify, 1, 4, NVME_IDENTIFY_CNS_NS, 0, kData)), 0);
    nvme_id_ns ns;
    memcpy(&ns, st().host_mem[kData].data(), sizeof(ns));
    EXPECT_EQ(ns.nsze, 2048u);
    EXPECT_EQ(ns.ncap, 2048u);
    EXPECT_EQ(ns.lbaf[0].ds, 12);
    EXPECT_EQ(memcmp(ns.eui64, ids[0].id, 8), 0);
    uint8_t zero[16] = {};
    // The NGUID with length 4 is left out, so its field stays zero instead of holding a partial
    // ID.
    EXPECT_EQ(memcmp(ns.nguid, zero, 16), 0);

    ASSERT_EQ(admin_status(sqe(nvme_admin_identify, 1, 4, NVME_IDENTIFY_CNS_NS_DESC_LIST, 0, kData)), 0);
    const uint8_t *p = st().host_mem[kData].data();
    auto *d0 = reinterpret_cast<const nvme_ns_id_desc *>(p);
    EXPECT_EQ(d0->nidt, NVME_NIDT_EUI64);
    EXPECT_EQ(d0->nidl, NVME_NIDT_EUI64_LEN);
    // A descriptor is a header of 4 bytes followed by the ID. The EUI64 takes 4 + 8 bytes, so the
    // UUID starts at offset 12; that one takes 4 + 16, so the next header is at 32.
    auto *d1 = reinterpret_cast<const nvme_ns_id_desc *>(p + 4 + NVME_NIDT_EUI64_LEN);
    EXPECT_EQ(d1->nidt, NVME_NIDT_UUID);
    EXPECT_EQ(d1->nidl, NVME_NIDT_UUID_LEN);
    auto *d2 = reinterpret_cast<const nvme_ns_id_desc *>(p + 8 + NVME_NIDT_EUI64_LEN + NVME_NIDT_UUID_LEN);
    // A type of 0 ends the list, which shows that the malformed NGUID did not get an entry.
    EXPECT_EQ(d2->nidt, 0);
}

// Works on a stopped controller. Attaching a known NSID with the same block size keeps the old
// record, so its size stays at 1 MiB although 2 MiB is passed. Another block size replaces the
// record. The NSID is listed once as changed, however often it changes.
TEST_F(CtrlTest, NamespaceAttachRules)
{
    create();
    nvme_ns_global_id none[3] = {};
    EXPECT_EQ(nvme_ctrl_driver_attach_namespace(ctrl, 5, 1 << 20, 9, 0, none, nullptr), 0);
    EXPECT_EQ(nvme_ctrl_driver_attach_namespace(ctrl, 5, 2 << 20, 9, 0, none, nullptr), 0); // same namespace
    EXPECT_EQ(ctrl->num_ns, 1u);
    EXPECT_EQ(ctrl->ns_head->size, 1u << 20);
    EXPECT_EQ(nvme_ctrl_driver_attach_namespace(ctrl, 5, 1 << 20, 12, 0, none, nullptr), 0); // replaced
    EXPECT_EQ(ctrl->num_ns, 1u);
    EXPECT_EQ(ctrl->ns_head->lba_shift, 12);
    EXPECT_EQ(ctrl->changed_ns_count, 1);
    // NSIDs above NN and the broadcast NSID give -22, and the table stays as it was.
    EXPECT_EQ(nvme_ctrl_driver_attach_namespace(ctrl, 1025, 1 << 20, 9, 0, none, nullptr), -22);
    EXPECT_EQ(nvme_ctrl_driver_attach_namespace(ctrl, 0xFFFFFFFF, 1 << 20, 9, 0, none, nullptr), -22);
    // Detaching an unknown NSID succeeds and adds no entry to the changed list.
    EXPECT_EQ(nvme_ctrl_driver_detach_namespace(ctrl, 77), 0);
    EXPECT_EQ(ctrl->changed_ns_count, 1);
    // Lowered by hand so that the one attached namespace already fills the table.
    ctrl->ns_capacity = 1;
    EXPECT_EQ(nvme_ctrl_driver_attach_namespace(ctrl, 6, 1 << 20, 9, 0, none, nullptr), -12);
    EXPECT_EQ(ctrl->num_ns, 1u);
    EXPECT_EQ(nvme_ctrl_driver_detach_namespace(ctrl, 5), 0);
    EXPECT_EQ(ctrl->num_ns, 0u);
}

// Detaching takes the namespace away from new commands at once, while the write in flight keeps
// using its record and completes normally.
TEST_F(CtrlTest, NamespaceDetachedWithIoInFlight)
{
    create(1);
    enable();
    create_io_queues(1);
    attach(1);
    st().mode = fake::io_mode::async;
    io(1, {rw(nvme_cmd_write, 1, 1, 0, 0)});
    ASSERT_EQ(nvme_ctrl_driver_detach_namespace(ctrl, 1), 0);
    fake::complete_async(0); // counts into the detached record, freed only now
    ASSERT_EQ(st().cq_out[1].size(), 1u);
    EXPECT_EQ(st().cq_out[1][0].status(), 0);
    // The NSID is now inactive, so the new read is refused at the check and does not reach the
    // backend, which is still in asynchronous mode.
    EXPECT_EQ(io(1, {rw(nvme_cmd_read, 2, 1, 0, 0)}).at(0).status(), NVME_SC_INVALID_FIELD);
}

// Commands of one SQ on two namespaces, in flight across a detach and a re-attach of the same NSID and ending
// out of order: every record lives until its last command ends and is freed then (ASan and LSan watch both).
TEST_F(CtrlTest, NamespaceRecordsOutliveTheirCommandsAcrossDetachAndReattach)
{
    create(1);
    enable();
    create_io_queues(1);
    attach(1);
    attach(2);
    st().mode = fake::io_mode::async;
    // Completes the in-flight command with the given CID, so a test can choose the order of
    // completion. The callback argument is the controller's request, whose command copy holds the
    // CID in bytes 2 and 3.
    auto finish = [](uint16_t cid) {
        auto &reqs = st().async_reqs;
        for (size_t i = 0; i < reqs.size(); i++) {
            nvme_driver_request *r = reqs[i];
            nvme_req *req = static_cast<nvme_req *>(r->cb_arg);
            uint16_t c;
            memcpy(&c, req->cmd + 2, sizeof(c));
            if (c == cid) {
                // Removed before the callback runs, because the callback ends the request and
                // teardown() later completes whatever the list still holds.
                reqs.erase(reqs.begin() + static_cast<long>(i));
                r->cb(r->cb_arg, 0);
                return;
            }
        }
        ADD_FAILURE() << "command " << cid << " not in flight";
    };
    // Two commands refer to the first record of NSID 1 and one to NSID 2, all on the same queue.
    io(1, {rw(nvme_cmd_write, 1, 1, 0, 0), rw(nvme_cmd_write, 2, 2, 0, 0), rw(nvme_cmd_write, 3, 1, 8, 0)});
    ASSERT_EQ(nvme_ctrl_driver_detach_namespace(ctrl, 1), 0);
    attach(1, 2 << 20); // a new record under the same NSID
    finish(1);
    // The old record has 2048 blocks and the new one 2 MiB / 512 = 4096, so block 3000 passes the
    // range check just against the new record.
    io(1, {rw(nvme_cmd_write, 4, 1, 3000, 0)}); // beyond the old size: only the new record takes it
    finish(2);
    // Comes after the new record is already in use by command 4, so ending the old one must not
    // disturb the new one under the same NSID.
    finish(3); // the old record's last command
    io(1, {rw(nvme_cmd_read, 5, 2, 0, 0)});
    finish(5);
    finish(4);
    auto &out = st().cq_out[1];
    ASSERT_EQ(out.size(), 5u);
    for (const cqe &c : out)
        EXPECT_EQ(c.status(), 0) << "cid " << c.cid();
    ASSERT_EQ(nvme_ctrl_driver_detach_namespace(ctrl, 1), 0);
    ASSERT_EQ(nvme_ctrl_driver_detach_namespace(ctrl, 2), 0);
    EXPECT_EQ(io(1, {rw(nvme_cmd_read, 6, 2, 0, 0)}).at(0).status(), NVME_SC_INVALID_FIELD);
}

// Follows one notice through its cycle: an event request is held, an attach completes it, further
// notices are masked, and reading the log page unmasks them. The quirk switches the notice on
// without a Set Features.
TEST_F(CtrlTest, AsyncEventForNamespaceChange)
{
    create(0, NVME_QUIRK_AEN_DEFAULT_CONFIG);
    enable();
    EXPECT_EQ(admin(sqe(nvme_admin_async_event, 20)).dw3, 0xFFFFFFFFu); // held
    // One event request is held at a time; a second one is refused and the first stays held.
    EXPECT_EQ(admin_status(sqe(nvme_admin_async_event, 21)), sct_cmd(NVME_SC_ASYNC_LIMIT));
    attach(3); // the IO driver's thread in real life: handed to the admin poller
    nvme_ctrl_progress_admin(ctrl);
    cqe ev = st().cq_out[0].back();
    EXPECT_EQ(ev.cid(), 20);
    // Type 2 (notice) in bits 2:0, information 0 (namespace attribute changed) in bits 15:8, and
    // log page 0x04 in bits 23:16, which tells the host what to read next.
    EXPECT_EQ(ev.dw0, 0x00040002u);
    // Masked until the log page is read with RAE 0.
    EXPECT_EQ(admin(sqe(nvme_admin_async_event, 22)).dw3, 0xFFFFFFFFu);
    // The new request is held by now, so a CQE after attach(4) would mean that the mask did not
    // work.
    size_t posted = st().cq_out[0].size();
    attach(4);
    nvme_ctrl_progress_admin(ctrl);
    EXPECT_EQ(st().cq_out[0].size(), posted);
    ASSERT_EQ(admin_status(sqe(nvme_admin_get_log_page, 23, 0, (1023u << 16) | NVME_LOG_LID_CHANGED_NS, 0, kData)), 0);
    auto &page = st().host_mem[kData];
    ASSERT_EQ(page.size(), 4096u);
    uint32_t list[3];
    memcpy(list, page.data(), sizeof(list));
    // Both changes are listed although just the first was announced: masking stops the event and
    // not the recording.
    EXPECT_EQ(list[0], 3u);
    EXPECT_EQ(list[1], 4u);
    EXPECT_EQ(list[2], 0u);
    // Reading the page unmasked the notice: the pending change is reported to the held request.
    attach(5);
    nvme_ctrl_progress_admin(ctrl);
    EXPECT_EQ(st().cq_out[0].back().cid(), 22);
    EXPECT_EQ(st().cq_out[0].back().dw0, 0x00040002u);
}

// A threshold at the current temperature raises a SMART event, and the SMART log shows the same
// condition.
TEST_F(CtrlTest, TemperatureEventAndSmartLog)
{
    create();
    enable();
    // Bit 1 of the event configuration enables events for the temperature warning.
    ASSERT_EQ(admin_status(sqe(nvme_admin_set_features, 1, 0, NVME_FEAT_FID_ASYNC_EVENT, 0x2)), 0);
    admin(sqe(nvme_admin_async_event, 30));
    // The device reports 300 K, so a threshold of 300 counts as crossed. The command's own CQE and
    // the event may come from the same or from successive polls, hence the further poll and the
    // search by CID.
    cqe c = admin(sqe(nvme_admin_set_features, 31, 0, NVME_FEAT_FID_TEMP_THRESH, 300));
    nvme_ctrl_progress_admin(ctrl);
    EXPECT_EQ(c.status(), 0);
    auto &out = st().cq_out[0];
    auto ev = std::find_if(out.begin(), out.end(), [](const cqe &e) { return e.cid() == 30; });
    ASSERT_NE(ev, out.end());
    // Type 1 (SMART or health), information 1 (temperature threshold), log page 0x02.
    EXPECT_EQ(ev->dw0, 0x00020101u);
    ASSERT_EQ(admin_status(sqe(nvme_admin_get_log_page, 32, 0, (127u << 16) | NVME_LOG_LID_SMART, 0, kData)), 0);
    nvme_smart_log smart;
    memcpy(&smart, st().host_mem[kData].data(), sizeof(smart));
    EXPECT_EQ(smart.critical_warning, NVME_SMART_CRIT_TEMPERATURE);
    EXPECT_EQ(smart.temperature[0] | (smart.temperature[1] << 8), 300);
    // The log exists for the whole controller, so asking for it with NSID 1 is refused.
    EXPECT_EQ(admin_status(sqe(nvme_admin_get_log_page, 33, 1, (127u << 16) | NVME_LOG_LID_SMART, 0, kData)),
              dnr(NVME_SC_INVALID_FIELD));
    EXPECT_EQ(admin_status(sqe(nvme_admin_get_log_page, 34, 0, 0x07, 0, kData)), dnr(NVME_SC_INVALID_LOG_PAGE, 1));
}

// Each supported opcode has bit 0 set in its entry and no other effect. Opcodes for firmware
// (0x10) and for the vendor range (0xC1) must read 0 while firmware support is off.
TEST_F(CtrlTest, CommandEffectsLog)
{
    create();
    enable();
    ASSERT_EQ(admin_status(sqe(nvme_admin_get_log_page, 1, 0, (1023u << 16) | NVME_LOG_LID_CMD_EFFECTS, 0, kData)), 0);
    nvme_cmd_effects_log log;
    memcpy(&log, st().host_mem[kData].data(), sizeof(log));
    for (uint8_t opc : {0x00, 0x01, 0x02, 0x04, 0x05, 0x06, 0x09, 0x0A, 0x0C})
        EXPECT_EQ(log.acs[opc], 1u) << int(opc);
    EXPECT_EQ(log.acs[0x08], 0u);
    EXPECT_EQ(log.acs[0x10], 0u);
    EXPECT_EQ(log.acs[0xC1], 0u);
    for (uint8_t opc : {0x00, 0x01, 0x02})
        EXPECT_EQ(log.iocs[opc], 1u);
    // NUMDL limits the transfer.
    ASSERT_EQ(admin_status(sqe(nvme_admin_get_log_page, 2, 0, (3u << 16) | NVME_LOG_LID_CMD_EFFECTS, 0, kData)), 0);
    // NUMDL 3 means four dwords, and no byte beyond the requested 16 is written.
    EXPECT_EQ(st().host_mem[kData].size(), 16u);
}

// Reads features with the different select values: 0 is the current value, 1 the default and 3 the
// supported capabilities. The value 5 is reserved and answers 0.
TEST_F(CtrlTest, FeatureSelects)
{
    create(0, NVME_QUIRK_AEN_DEFAULT_CONFIG);
    enable();
    // The select value sits in bits 10:8 of CDW10, above the feature ID.
    auto get = [&](uint8_t fid, unsigned sel, uint32_t cdw11 = 0) {
        return admin(sqe(nvme_admin_get_features, 1, 0, (sel << 8) | fid, cdw11));
    };
    // A burst of 7 means no limit, and the three weights are at their largest value of 0x3F.
    EXPECT_EQ(get(NVME_FEAT_FID_ARBITRATION, 0).dw0, 0x3F3F3F07u);
    EXPECT_EQ(get(NVME_FEAT_FID_ARBITRATION, 1).dw0, 0x3F3F3F07u);
    // Bit 2 says the feature can be changed.
    EXPECT_EQ(get(NVME_FEAT_FID_ARBITRATION, 3).dw0, 4u);
    EXPECT_EQ(get(NVME_FEAT_FID_ARBITRATION, 5).dw0, 0u);
    EXPECT_EQ(get(NVME_FEAT_FID_TEMP_THRESH, 0).dw0, 0xFFFFu);
    // Bit 20 selects the under-temperature threshold, which starts at 0 as the over-temperature
    // one starts at 0xFFFF, so neither triggers.
    EXPECT_EQ(get(NVME_FEAT_FID_TEMP_THRESH, 0, 1u << 20).dw0, 0u);
    EXPECT_EQ(get(NVME_FEAT_FID_VOLATILE_WC, 0).status(), dnr(NVME_SC_INVALID_FIELD));
    // Both fields are in host units: the count is zero-based, so 6 becomes 5, and the time is in
    // steps of 100 us, so 3 us rounds down to 0.
    EXPECT_EQ(get(NVME_FEAT_FID_IRQ_COALESCE, 1).dw0, 0x0005u); // period 3 us, count 6
    ASSERT_EQ(admin_status(sqe(nvme_admin_set_features, 1, 0, NVME_FEAT_FID_ASYNC_EVENT, 0)), 0);
    // Although the host wrote 0, the quirk's events stay on: 0x1F for the SMART warnings and bit 8
    // for namespace changes.
    EXPECT_EQ(get(NVME_FEAT_FID_ASYNC_EVENT, 0).dw0, 0x11Fu);
    EXPECT_EQ(admin_status(sqe(nvme_admin_set_features, 1, 0, NVME_FEAT_FID_ASYNC_EVENT, 0x200)),
              dnr(NVME_SC_INVALID_FIELD));
    // Arbitration belongs to the controller, so a Set Features for NSID 1 is refused.
    EXPECT_EQ(admin_status(sqe(nvme_admin_set_features, 1, 1, NVME_FEAT_FID_ARBITRATION, 0)),
              sct_cmd(NVME_SC_FEATURE_NOT_PER_NS));
    EXPECT_EQ(admin_status(sqe(nvme_admin_set_features, 1, 0, NVME_FEAT_FID_POWER_MGMT, 1)),
              dnr(NVME_SC_INVALID_FIELD));
}

} // namespace

namespace {

// With firmware support off, the update commands are unknown opcodes, while the log pages about
// firmware can still be read.
TEST_F(CtrlTest, FirmwareCommandsWhenUnsupported)
{
    create();
    enable();
    EXPECT_FALSE(ctrl->fw_supported);
    EXPECT_EQ(admin_status(sqe(nvme_admin_fw_commit, 1, 0, 1u << 3)), dnr(NVME_SC_INVALID_OPCODE));
    EXPECT_EQ(admin_status(sqe(nvme_admin_fw_download, 1, 0, 0x3FF, 0, kData)), dnr(NVME_SC_INVALID_OPCODE));
    EXPECT_EQ(admin_status(sqe(0xC1, 1)), dnr(NVME_SC_INVALID_OPCODE));
    ASSERT_EQ(admin_status(sqe(nvme_admin_get_log_page, 1, 0, (127u << 16) | NVME_LOG_LID_FW_SLOT, 0, kData)), 0);
    nvme_firmware_slot fw;
    memcpy(&fw, st().host_mem[kData].data(), sizeof(fw));
    // The low three bits of AFI name the active slot, here slot 1.
    EXPECT_EQ(fw.afi & 0x7, 1);
    // This page is readable at its full 4096 bytes even now; the version text at offset 512 has no
    // terminator within the five characters compared.
    ASSERT_EQ(admin_status(sqe(nvme_admin_get_log_page, 1, 0, (1023u << 16) | 0xC0, 0, kData)), 0);
    EXPECT_EQ(st().host_mem[kData].size(), 4096u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(st().host_mem[kData].data()) + 512, 5), "3.5.1");
}

} // namespace

namespace {

// Counts how often each callback ran and keeps the last VF count.
struct calls {
    int begin = 0, timeout = 0, vf = 0;
    uint32_t vf_count = 0;
};

// Creates the controller directly, since create() has no way to pass callbacks. teardown() still
// applies because cfg and ctrl are the fixture's members.
TEST_F(CtrlTest, VfChangeAndHotUnplugCallbacks)
{
    st().num_queues = 33;
    cfg = kest_config_create(nullptr);
    // Static storage lets the lambdas reach it without a capture. It is cleared on the next line
    // because it outlives one run of the test.
    static calls seen;
    seen = calls();
    nvme_ctrl_init_attr attr = {};
    attr.config = cfg;
    attr.vf_change_cb = [](void *, uint32_t, uint32_t n) {
        seen.vf++;
        seen.vf_count = n;
    };
    attr.hotunplug_begin_cb = [](void *) { seen.begin++; };
    attr.hotunplug_timeout_cb = [](void *) { seen.timeout++; };
    ctrl = nvme_ctrl_init(&attr);
    ASSERT_NE(ctrl, nullptr);
    st().num_vfs = 3;
    // The first poll sees the count change from its old value to 3 and reports it; the second
    // finds no difference and must stay silent.
    nvme_ctrl_progress_mmio(ctrl);
    nvme_ctrl_progress_mmio(ctrl);
    EXPECT_EQ(seen.vf, 1);
    EXPECT_EQ(seen.vf_count, 3u);

    // The hot-plug states are set by hand. A move from 0 to 3 calls the begin callback, and a poll
    // that finds 3 in both fields does not repeat it.
    ctrl->dev->prev_hotplug_state = 0;
    ctrl->dev->hotplug_state = 3;
    nvme_ctrl_progress_mmio(ctrl);
    ctrl->dev->prev_hotplug_state = 3; // reported on two consecutive polls: one call
    nvme_ctrl_progress_mmio(ctrl);
    EXPECT_EQ(seen.begin, 1);

    ctrl->dev->hotplug_state = 2;
    // Far enough ahead not to expire during the test, so this poll calls neither callback and the
    // sum stays at the one earlier begin.
    ctrl->hotunplug_deadline = time(nullptr) + 100;
    nvme_ctrl_progress_mmio(ctrl);
    EXPECT_EQ(seen.begin + seen.timeout, 1);
    ctrl->hotunplug_deadline = time(nullptr) - 1;
    nvme_ctrl_progress_mmio(ctrl); // not running: the begin callback
    EXPECT_EQ(seen.begin, 2);
    // An expired deadline is cleared when it is handled, so later polls do not report it again.
    EXPECT_EQ(ctrl->hotunplug_deadline.load(), 0);
    enable();
    // The same expiry on a running controller calls the timeout callback instead of the begin
    // callback.
    ctrl->hotunplug_deadline = time(nullptr) - 1;
    nvme_ctrl_progress_mmio(ctrl);
    EXPECT_EQ(seen.timeout, 1);
}

// In sqe_cc mode the device assigns the NSIDs the host sees, so host and backend numbers can
// differ. Host commands use the first and attach and detach use the second. The mode also
// restricts the data pointer to keyed SGLs.
TEST_F(CtrlTest, SqeCcModeMapsNsidsAndNeedsKeyedSgl)
{
    st().num_queues = 33;
    cfg = kest_config_create(nullptr);
    ASSERT_EQ(kest_config_set_emu_mode(cfg, "sqe_cc"), 0);
    nvme_ctrl_init_attr attr = {};
    attr.config = cfg;
    ctrl = nvme_ctrl_init(&attr);
    ASSERT_NE(ctrl, nullptr);
    st().next_nsid = 1;
    attach(1);         // host NSID 1
    st().next_nsid = 2; // another function of the manager took 1 meanwhile
    attach(7);         // host NSID 2
    EXPECT_EQ(ctrl->ns_tail->nsid, 2u);
    EXPECT_EQ(ctrl->ns_tail->backend_nsid, 7u);
    enable();
    EXPECT_NE(ctrl->ns_head->dev_ns, nullptr); // device namespaces made at enable
    nvme_id_ctrl id;
    ASSERT_EQ(admin_status(sqe(nvme_admin_identify, 1, 0, NVME_IDENTIFY_CNS_CTRL, 0, kData)), 0);
    memcpy(&id, st().host_mem[kData].data(), sizeof(id));
    // With the general SGL formats not accepted in this mode, the controller does not advertise
    // them.
    EXPECT_EQ(id.sgls, 0u);
    create_io_queues(1);

    // Addresses host NSID 2, which belongs to backend NSID 7, with PSDT 1 for an SGL.
    sqe keyed = rw(nvme_cmd_read, 1, 2, 0, 0, 1);
    // The last byte of the SGL descriptor at bytes 24 to 39. Its high digit is the type, where 4
    // is a keyed data block, and its low digit the subtype, which must be 0.
    keyed.b[39] = 0x40;
    sqe subtype = keyed;
    subtype.b[39] = 0x41;
    sqe data_block = keyed;
    data_block.b[39] = 0x00;
    const admin_case cases[] = {
        {"keyed data block", keyed, 0},
        {"prp", rw(nvme_cmd_read, 1, 2, 0, 0, 0), dnr(NVME_SC_INVALID_FIELD)},
        {"keyed with subtype", subtype, dnr(NVME_SC_INVALID_FIELD)},
        {"plain data block", data_block, dnr(NVME_SC_INVALID_FIELD)},
    };
    for (const auto &c : cases) {
        auto out = io(1, {c.cmd});
        ASSERT_EQ(out.size(), 1u) << c.what;
        EXPECT_EQ(out[0].status(), c.status) << c.what;
    }
    EXPECT_EQ(nvme_ctrl_driver_detach_namespace(ctrl, 7), 0);
    // The detach was given the backend's number 7, but the change list is for the host and holds
    // 2.
    EXPECT_EQ(ctrl->changed_ns[ctrl->changed_ns_count - 1], 2u);
}

TEST_F(CtrlTest, InterruptCoalescingFloorsAtConfiguration)
{
    create();
    enable();
    // time 2 x 100 us, count 1 + 1: below the configured 3 us / 6 only for the count.
    ASSERT_EQ(admin_status(sqe(nvme_admin_set_features, 1, 0, NVME_FEAT_FID_IRQ_COALESCE, 0x0201)), 0);
    EXPECT_EQ(ctrl->coalescing_time, 200);
    EXPECT_EQ(ctrl->coalescing_count, 6u);
    cqe c = admin(sqe(nvme_admin_get_features, 1, 0, NVME_FEAT_FID_IRQ_COALESCE));
    EXPECT_EQ(c.dw0, 0x0205u);
}

} // namespace

namespace {

// The three inputs that decide about firmware updates and the expected outcome.
struct fw_case {
    const char *what;
    bool pf;
    long fw_supp;
    const char *location;
    bool supported;
};

// Firmware updates need a physical function, the parameter switched on and a location in the
// environment. Each failing row lacks exactly one of the three, and the Identify fields must agree
// with the decision.
TEST_F(CtrlTest, FirmwareSupportByFunctionAndEnvironment)
{
    const fw_case cases[] = {
        {"pf with location", true, 1, "/tmp", true},
        {"pf without location", true, 1, nullptr, false},
        {"pf, parameter off", true, 0, "/tmp", false},
        {"vf", false, 1, "/tmp", false},
    };
    for (const auto &c : cases) {
        fake::reset();
        st().is_pf = c.pf;
        st().fw_supp = c.fw_supp;
        // The environment belongs to the process, so each row sets or removes the variable
        // explicitly instead of inheriting it from the row before. It is removed again after the
        // loop for the tests that follow.
        if (c.location)
            setenv("NVME_FW_UPDATE_PERSISTENT_LOCATION", c.location, 1);
        else
            unsetenv("NVME_FW_UPDATE_PERSISTENT_LOCATION");
        create();
        EXPECT_EQ(ctrl->fw_supported != 0, c.supported) << c.what;
        nvme_id_ctrl id;
        // The Identify data is already built when the controller is created, so no enable is
        // needed.
        memcpy(&id, ctrl->id_ctrl, sizeof(id));
        EXPECT_EQ((id.oacs & NVME_CTRL_OACS_FW) != 0, c.supported) << c.what;
        // 0x09 is 1001b: slot 1 is read-only (bit 0) and there are four slots (bits 3:1).
        EXPECT_EQ(id.frmw, c.supported ? 0x09 : 0) << c.what;
        // 0xFF says that the pieces of an image have no size or alignment restriction.
        EXPECT_EQ(id.fwug, c.supported ? 0xFF : 0) << c.what;
        teardown();
    }
    unsetenv("NVME_FW_UPDATE_PERSISTENT_LOCATION");
}

// From version 1.4 on, the highest NSID and the number of namespaces at one time are separate
// limits; with 1.3 a single value serves as both.
TEST_F(CtrlTest, NamespaceLimitsByVersion)
{
    struct {
        uint32_t vs, nn, mnan, max_ns, want_nn, want_mnan, want_capacity;
    } cases[] = {
        {0x00010300, 1024, 1024, 16, 16, 0, 16},   // 1.3: NN capped by max_namespaces, no MNAN
        {0x00010400, 1024, 0, 16, 1024, 0, 16},    // 1.4 without MNAN: min(max_namespaces, NN)
        {0x00010400, 1024, 8, 16, 1024, 8, 8},     // 1.4: MNAN bounds the capacity
        {0x00010400, 4, 1024, 1024, 4, 4, 4},      // MNAN never above NN
    };
    for (const auto &c : cases) {
        fake::reset();
        // Set after fake::reset() and before nvme_ctrl_init, as the version in the registers
        // decides which limits apply.
        st().regs.cap = 1023 | (1ull << 16) | (255ull << 24) | (1ull << 37) | (4ull << 52);
        st().regs.vs = c.vs;
        cfg = kest_config_create(nullptr);
        cfg->nn = c.nn;
        cfg->mnan = c.mnan;
        cfg->max_namespaces = c.max_ns;
        nvme_ctrl_init_attr attr = {};
        attr.config = cfg;
        ctrl = nvme_ctrl_init(&attr);
        ASSERT_NE(ctrl, nullptr);
        nvme_id_ctrl id;
        memcpy(&id, ctrl->id_ctrl, sizeof(id));
        EXPECT_EQ(id.nn, c.want_nn);
        EXPECT_EQ(id.mnan, c.want_mnan);
        nvme_ctrl_caps caps;
        nvme_ctrl_query_caps(ctrl, &caps);
        // The capacity bounds how many namespaces fit, and max_nsid bounds their numbers. In the
        // second row just 16 fit, but their NSIDs may go up to 1024.
        EXPECT_EQ(caps.max_namespaces, c.want_capacity);
        EXPECT_EQ(caps.max_nsid, c.want_nn);
        teardown();
    }
}

// Asking for pool memory when there is none does not make creation fail; the capabilities report
// that no pool is in use.
TEST_F(CtrlTest, PoolModeWithoutPool)
{
    cfg = kest_config_create(nullptr);
    ASSERT_EQ(kest_config_set_mem(cfg, "pool"), 0);
    nvme_ctrl_init_attr attr = {};
    attr.config = cfg;
    ctrl = nvme_ctrl_init(&attr);
    ASSERT_NE(ctrl, nullptr);
    nvme_ctrl_caps caps;
    nvme_ctrl_query_caps(ctrl, &caps);
    EXPECT_FALSE(caps.mempool);
}

} // namespace

namespace {

// Another thread may hand over the result of an admin command, but the CQE is posted by the admin
// poller, so the admin CQ has a single writer.
TEST_F(CtrlTest, AdminCompletionFromAnotherThread)
{
    create();
    enable();
    // Keeps the copy to host memory open, so the Identify command stays in flight and its request
    // can be picked up below.
    st().bcopy_async = true;
    EXPECT_EQ(admin(sqe(nvme_admin_identify, 40, 0, NVME_IDENTIFY_CNS_CTRL, 0, kData)).dw3, 0xFFFFFFFFu);
    ASSERT_EQ(st().bcopy_reqs.size(), 1u);
    auto *req = static_cast<nvme_req *>(st().bcopy_reqs[0]->cb_arg);
    std::thread other([&] { nvme_ctrl_admin_complete_from_thread(ctrl, req, 0, 0x1234); });
    // Joining first orders the other thread's hand-over before the poll in this thread.
    other.join();
    size_t before = st().cq_out[0].size();
    nvme_ctrl_progress_admin(ctrl);
    ASSERT_EQ(st().cq_out[0].size(), before + 1);
    EXPECT_EQ(st().cq_out[0].back().cid(), 40);
    EXPECT_EQ(st().cq_out[0].back().dw0, 0x1234u);
    // The request must also leave the in-flight list, or a later suspension would wait for it.
    EXPECT_EQ(ctrl->admin_sq.inflight.head, nullptr);
}

} // namespace

namespace {

// The backend runs the completion callback before its submit call returns. Submission counts and
// the namespace reference therefore have to be in place before the call, and the request may not
// be used after it.
TEST_F(CtrlTest, BlockingBackendCompletesInsideTheCall)
{
    create(1);
    enable();
    create_io_queues(1);
    attach(1);
    st().mode = fake::io_mode::inline_cb;
    auto out = io(1, {rw(nvme_cmd_write, 1, 1, 0, 7), rw(nvme_cmd_read, 2, 1, 0, 7)});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].status(), 0);
    EXPECT_EQ(out[1].status(), 0);
    EXPECT_EQ(ctrl->sq_stats[1].write.submitted.load(), 1u);
    EXPECT_EQ(ctrl->sq_stats[1].write.completed_ok.load(), 1u);
    // Eight blocks of 512 bytes; the read has the same length and shows up as 8 units.
    EXPECT_EQ(ctrl->sq_stats[1].write.bytes_ok.load(), 4096u);
    EXPECT_EQ(ctrl->sq_stats[1].read.units_ok.load(), 8u);
    // The one reference left is that of the attached record itself.
    EXPECT_EQ(ctrl->ns_head->refs.load(), 1u); // every command gave its reference back
}

} // namespace

namespace {

// Walks through the states of an owner's suspension with no I/O in flight: stop is refused while
// running and while suspending, and a single register poll takes the controller to SUSPENDED.
TEST_F(CtrlTest, IdleSuspensionTakesOneManagementPass)
{
    create(2, NVME_QUIRK_AEN_DEFAULT_CONFIG);
    enable();
    create_io_queues(1);
    admin(sqe(nvme_admin_async_event, 5)); // held: dropped, never completed
    size_t admin_cqes = st().cq_out[0].size();
    EXPECT_EQ(nvme_ctrl_stop(ctrl), -1); // not suspended yet
    nvme_ctrl_suspend(ctrl);
    EXPECT_EQ(ctrl->state.load(), NVME_CTRL_SUSPENDING);
    // Events are switched off by the suspend call itself, so none can be raised during the drain.
    EXPECT_EQ(ctrl->aen_config, 0u);
    EXPECT_EQ(nvme_ctrl_stop(ctrl), -1);
    nvme_ctrl_progress_mmio(ctrl);
    EXPECT_EQ(ctrl->state.load(), NVME_CTRL_SUSPENDED);
    EXPECT_TRUE(nvme_ctrl_is_suspended(ctrl));
    EXPECT_EQ(ctrl->aer_count, 0u);
    // The held event request is dropped without a CQE, and so it does not count as work to drain.
    EXPECT_EQ(st().cq_out[0].size(), admin_cqes);
    EXPECT_EQ(st().regs.csts, 1u); // no host reset: CSTS is the owner's stop's business
}

// With a queue count of 1 there is no I/O queue, so the all-queues poll has to find an empty range
// and report no work.
TEST_F(CtrlTest, AllIoPollWithOnlyTheAdminQueue)
{
    create(0, 0, 1);
    enable();
    EXPECT_EQ(nvme_ctrl_progress_all_io(ctrl), 0);
}

// Each further Set Features with a threshold below 300 K raises the temperature event anew: 290
// and 280 while it is masked, 270 after a read of the log has removed the mask.
TEST_F(CtrlTest, TemperatureEventMaskedUntilSmartReadWithoutRae)
{
    create();
    enable();
    ASSERT_EQ(admin_status(sqe(nvme_admin_set_features, 1, 0, NVME_FEAT_FID_ASYNC_EVENT, 0x2)), 0);
    admin(sqe(nvme_admin_async_event, 30));
    admin(sqe(nvme_admin_set_features, 31, 0, NVME_FEAT_FID_TEMP_THRESH, 300));
    nvme_ctrl_progress_admin(ctrl);
    // Counts CQEs by CID over the whole history, so a request completed twice would be noticed as
    // well as one completed too early.
    auto count = [](uint16_t cid) {
        auto &out = st().cq_out[0];
        return std::count_if(out.begin(), out.end(), [cid](const cqe &e) { return e.cid() == cid; });
    };
    ASSERT_EQ(count(30), 1);
    admin(sqe(nvme_admin_async_event, 40));
    admin(sqe(nvme_admin_set_features, 41, 0, NVME_FEAT_FID_TEMP_THRESH, 290));
    nvme_ctrl_progress_admin(ctrl);
    EXPECT_EQ(count(40), 0) << "masked";
    // RAE 1 keeps the mask.
    ASSERT_EQ(admin_status(sqe(nvme_admin_get_log_page, 42, 0, (127u << 16) | (1u << 15) | NVME_LOG_LID_SMART, 0,
                               kData)),
              0);
    admin(sqe(nvme_admin_set_features, 43, 0, NVME_FEAT_FID_TEMP_THRESH, 280));
    nvme_ctrl_progress_admin(ctrl);
    EXPECT_EQ(count(40), 0) << "still masked";
    ASSERT_EQ(admin_status(sqe(nvme_admin_get_log_page, 44, 0, (127u << 16) | NVME_LOG_LID_SMART, 0, kData)), 0);
    nvme_ctrl_progress_admin(ctrl);
    EXPECT_EQ(count(40), 0) << "reported at the next raising, not by the read";
    admin(sqe(nvme_admin_set_features, 45, 0, NVME_FEAT_FID_TEMP_THRESH, 270));
    nvme_ctrl_progress_admin(ctrl);
    ASSERT_EQ(count(40), 1);
    auto &out = st().cq_out[0];
    EXPECT_EQ(std::find_if(out.begin(), out.end(), [](const cqe &e) { return e.cid() == 40; })->dw0, 0x00020101u);
}

// An event raised while the controller is stopped and no request is held is kept, and it completes
// the first event request of the next session.
TEST_F(CtrlTest, RaisedEventsPersistAcrossEnables)
{
    create(0, NVME_QUIRK_AEN_DEFAULT_CONFIG);
    enable();
    st().regs.cc = 0;
    pass(); // the disable is seen at the end of a pass; the next one drains and stops
    pass();
    ASSERT_EQ(ctrl->state.load(), NVME_CTRL_STOPPED);
    attach(3); // no event request held, controller stopped
    enable();
    ASSERT_EQ(st().regs.csts, 1u);
    admin(sqe(nvme_admin_async_event, 7));
    // A further poll, so the test does not depend on whether the event goes out in the poll that
    // takes the request.
    nvme_ctrl_progress_admin(ctrl);
    ASSERT_FALSE(st().cq_out[0].empty());
    EXPECT_EQ(st().cq_out[0].back().cid(), 7);
    EXPECT_EQ(st().cq_out[0].back().dw0, 0x00040002u);
}

// The quirk changes what Identify advertises and nothing else: the namespace management opcodes
// stay invalid.
TEST_F(CtrlTest, NamespaceManagementAdvertisedButRefused)
{
    create(0, NVME_QUIRK_FORCE_NS_MGMT);
    enable();
    nvme_id_ctrl id;
    memcpy(&id, ctrl->id_ctrl, sizeof(id));
    EXPECT_NE(id.oacs & NVME_CTRL_OACS_NS_MGMT, 0);
    for (uint8_t opc : {uint8_t(nvme_admin_ns_mgmt), uint8_t(nvme_admin_ns_attach), uint8_t(nvme_admin_keep_alive)})
        EXPECT_EQ(admin_status(sqe(opc, 1)), dnr(NVME_SC_INVALID_OPCODE)) << int(opc);
}

} // namespace

namespace {

// Checks which handler each queue template installs. The handlers for combinations that must not
// occur end the process with a message instead of returning.
TEST_F(CtrlTest, QueueTemplatesAndRegisteredParameters)
{
    struct {
        const char *what;
        const nvme_emu_qops *ops;
        nvme_emu_queue_handler sqe;
    } cases[] = {
        {"sqe_only", &ctrl_sqe_ops, nvme_ctrl_ops_sqe},
        {"sqe_cc", &ctrl_cc_ops, nvme_ctrl_ops_cc},
        {"cc_remote", &ctrl_cc_remote_ops, nvme_ctrl_ops_sq_bad_op},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.ops->sqe_handler, c.sqe) << c.what;
        EXPECT_EQ(c.ops->cqe_handler, nvme_ctrl_ops_cq_bad_op) << c.what;
    }
    kest_env_register_NVME_SGL_SUPP();
    kest_env_register_NVME_FW_SUPP();
    // Compared as an ordered list, so it also fixes the order of the two registrations and that
    // each adds a single entry.
    const std::vector<std::pair<std::string, long>> want = {{"NVME_SGL_SUPP", 1}, {"NVME_FW_SUPP", 0}};
    EXPECT_EQ(st().env_added, want);
    // In this style the child process starts the test binary again instead of just forking, which
    // avoids trouble with threads the process may have at that moment.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(nvme_ctrl_ops_sq_bad_op(&ctrl_cc_remote_ops, 0x1008, nullptr, 64), "ops 0x.* callback called");
    EXPECT_DEATH(nvme_ctrl_ops_cq_bad_op(&ctrl_sqe_ops, 0, nullptr, 16), "ops 0x.* callback called");
}

} // namespace

namespace {

// The page builders called directly with a command and a request of their own.
TEST_F(CtrlTest, PageBuildersByName)
{
    // The builders write a page for a given command and return its status without going through
    // the admin queue, so no CQE is involved here.
    create();
    enable();
    attach(4, 8 << 20, 12);
    // Room for a request with a driver request behind it, plus 16 bytes so that the pointer can be
    // rounded up to a 16-byte boundary inside the buffer. The vector zeroes it and has to outlive
    // all the calls below.
    std::vector<unsigned char> storage(sizeof(nvme_req) + sizeof(nvme_driver_request) + 16);
    auto *req = reinterpret_cast<nvme_req *>((reinterpret_cast<uintptr_t>(storage.data()) + 15) & ~uintptr_t(15));
    // A page of its own, so nothing left at kData by other commands can be mistaken for the
    // result.
    constexpr uint64_t kPage2 = kData + 0x10000;

    EXPECT_EQ(nvme_acmd_identify_ns(ctrl, sqe(nvme_admin_identify, 1, 4, 0, 0, kPage2).b, req), 0);
    nvme_id_ns ns;
    ASSERT_EQ(st().host_mem[kPage2].size(), sizeof(ns));
    memcpy(&ns, st().host_mem[kPage2].data(), sizeof(ns));
    EXPECT_EQ(ns.nsze, 2048u);
    EXPECT_EQ(nvme_acmd_identify_ns(ctrl, sqe(nvme_admin_identify, 1, 0xFFFFFFFF, 0, 0, kPage2).b, req),
              dnr(NVME_SC_INVALID_NS));

    // This builder takes the address and the lengths as separate arguments; a zero-based count of
    // 3 gives four dwords or 16 bytes.
    EXPECT_EQ(nvme_log_commands_effects_info(ctrl, kPage2, 0, 3, req), 0);
    ASSERT_EQ(st().host_mem[kPage2].size(), 16u);
    EXPECT_EQ(st().host_mem[kPage2][0], 1); // Delete I/O SQ supported

    const uint32_t smart = (127u << 16) | NVME_LOG_LID_SMART;
    EXPECT_EQ(nvme_log_smart_info(ctrl, sqe(nvme_admin_get_log_page, 1, 0, smart, 0, kPage2).b, req), 0);
    EXPECT_EQ(st().host_mem[kPage2].size(), sizeof(nvme_smart_log));
    EXPECT_EQ(nvme_log_smart_info(ctrl, sqe(nvme_admin_get_log_page, 1, 1, smart, 0, kPage2).b, req),
              dnr(NVME_SC_INVALID_FIELD));

    // A zero-based count of 1 is two dwords, so the page is 8 bytes: NSID 4 in little-endian
    // order, then 0 as the end of the list.
    const uint32_t changed = (1u << 16) | NVME_LOG_LID_CHANGED_NS;
    EXPECT_EQ(nvme_log_changed_ns_info(ctrl, sqe(nvme_admin_get_log_page, 1, 0, changed, 0, kPage2).b, req), 0);
    const std::vector<uint8_t> first = {4, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(st().host_mem[kPage2], first);
    // Bit 15 was clear in the command, so reading the list directly empties it just as the admin
    // command does.
    EXPECT_EQ(ctrl->changed_ns_count, 0);
}

} // namespace
