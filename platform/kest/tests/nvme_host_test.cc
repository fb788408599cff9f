// The host library's NVMe driver against a small controller built on the simulator's raw objects.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nvme/types.h>

#include "platform/kest/host/nvme_host.h"
#include "platform/kest/tests/toy_ctrl.h"

namespace {

using kesthost::data_opts;
using kesthost::data_shape;
using kesthost::host_buf;

// Drives the host-side NVMe driver against toy_ctrl, which plays the controller on its own thread.
// start() opens the manager, puts the toy on pf0, then opens the same function from the host side
// and builds the driver on it. The two meet in the simulated registers and queues, so a host call
// finishes when the toy's loop answers. Calls return a transport result, while the NVMe status
// comes back separately through sf. TearDown also requires that the simulator counted no misuse.
class NvmeHost : public ::testing::Test {
protected:
    void start(kesttest::toy_ctrl::options o = {})
    {
        ctx = kesttest::open_manager();
        ASSERT_NE(ctx, nullptr);
        toy = std::make_unique<kesttest::toy_ctrl>(ctx, o);
        ASSERT_TRUE(toy->ok());
        fn = kesthost::function::open("kestsim0/pf0", kesthost::kind::nvme);
        ASSERT_NE(fn, nullptr);
        host = std::make_unique<kesthost::nvme_host>(*fn);
        host->set_command_timeout(30000);
    }
    void TearDown() override
    {
        // The driver goes before the function it refers to, and the toy before the context its
        // device was opened on.
        host.reset();
        toy.reset();
        fn.reset();
        if (ctx) {
            EXPECT_EQ(kest_close(ctx), 0);
        }
        EXPECT_EQ(kestsim::misuse().total(), 0u);
    }
    // Gives a buffer that the caller returns with fn->free. The data pointer cases count on it
    // starting on a 4096-byte page.
    host_buf buf(size_t len)
    {
        host_buf b;
        EXPECT_EQ(fn->alloc(len, 4096, b), 0);
        return b;
    }

    // Declared first, so the private directory exists before anything is opened and is removed
    // after everything else is gone.
    kesttest::sim_env env;
    kest_context *ctx = nullptr;
    std::unique_ptr<kesttest::toy_ctrl> toy;
    std::unique_ptr<kesthost::function> fn;
    std::unique_ptr<kesthost::nvme_host> host;
};

TEST_F(NvmeHost, EnableIdentifyShutdownDisable)
{
    start();
    // CAP.TO counts units of 500 ms, so a field of 255 gives 127500 ms.
    EXPECT_EQ(host->timeout_ms(), 255u * 500u);
    ASSERT_EQ(host->enable(), 0);
    EXPECT_EQ(fn->read32(NVME_REG_CSTS) & 1, 1u);
    uint32_t cc = fn->read32(NVME_REG_CC);
    // Entry sizes are powers of two: 6 means 64-byte submissions and 4 means 16-byte completions.
    // An MPS of 0 means 4096-byte pages.
    EXPECT_EQ((cc >> NVME_CC_IOSQES_SHIFT) & NVME_CC_IOSQES_MASK, 6u);
    EXPECT_EQ((cc >> NVME_CC_IOCQES_SHIFT) & NVME_CC_IOCQES_MASK, 4u);
    EXPECT_EQ((cc >> NVME_CC_MPS_SHIFT) & NVME_CC_MPS_MASK, 0u);
    host_buf id = buf(4096);
    // Starts as a value no success leaves behind, so a status that was never written would show.
    uint16_t sf = 0xFFFF;
    ASSERT_EQ(host->identify(NVME_IDENTIFY_CNS_CTRL, 0, id, &sf), 0);
    EXPECT_EQ(sf, 0);
    auto *ctrl = reinterpret_cast<const nvme_id_ctrl *>(id.ptr);
    EXPECT_EQ(ctrl->vid, 0xFFFE);
    EXPECT_EQ(std::string(ctrl->sn, 7), "TOY0001");
    EXPECT_TRUE(host->sgl_supported());
    // The command itself completes, hence 0, and the toy's refusal of this CNS is found in sf.
    ASSERT_EQ(host->identify(0x55, 0, id, &sf), 0);
    EXPECT_EQ(sf & NVME_SC_MASK, NVME_SC_INVALID_FIELD);
    EXPECT_NE(kesthost::status_text(sf).find("Invalid Field"), std::string::npos) << kesthost::status_text(sf);
    ASSERT_EQ(host->shutdown(), 0);
    EXPECT_EQ(NVME_CSTS_SHST(fn->read32(NVME_REG_CSTS)), uint32_t(NVME_CSTS_SHST_CMPLT));
    ASSERT_EQ(host->disable(), 0);
    EXPECT_EQ(fn->read32(NVME_REG_CSTS) & 1, 0u);
    // And again: enable clears a set CC.EN first.
    ASSERT_EQ(host->enable(), 0);
    // This call meets a running controller, so the toy has to see CC.EN fall and tear its queues
    // down before it can come up again.
    ASSERT_EQ(host->enable(), 0);
    ASSERT_EQ(host->identify(NVME_IDENTIFY_CNS_CTRL, 0, id, &sf), 0);
    EXPECT_EQ(sf, 0);
    fn->free(id);
}

TEST_F(NvmeHost, EnableTimesOutAfterCapTo)
{
    ctx = kesttest::open_manager();
    ASSERT_NE(ctx, nullptr);
    fn = kesthost::function::open("kestsim0/pf0", kesthost::kind::nvme);
    ASSERT_NE(fn, nullptr);
    uint64_t cap = fn->read64(NVME_REG_CAP);
    // The old TO bits must be cleared first, or the new value would be merged with them. No toy is
    // started in this test, so CSTS.RDY never rises.
    cap &= ~(uint64_t(NVME_CAP_TO_MASK) << NVME_CAP_TO_SHIFT);
    fn->poke_reg64(NVME_REG_CAP, cap | (uint64_t(1) << NVME_CAP_TO_SHIFT)); // 500 ms, nobody answers
    // Built after the poke, so the driver sees the shortened limit whenever it reads CAP.
    host = std::make_unique<kesthost::nvme_host>(*fn);
    auto t0 = std::chrono::steady_clock::now();
    // -110 is -ETIMEDOUT on Linux.
    EXPECT_EQ(host->enable(), -110);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 450);
    // The bound is CAP.TO's; how long past it the wait wakes is the scheduler's business.
    EXPECT_EQ(host->timeout_ms(), 500u);
}

// A host command never waits for ever: no completion within the command timeout, or CSTS.CFS at any time,
// ends it, and the controller then counts as lost until the next enable.
TEST_F(NvmeHost, CommandsEndOnTimeoutOrFatalStatus)
{
    // Each case flips one of the toy's atomic switches, named by a pointer to member, and expects
    // one error from all that follows.
    struct end_case {
        const char *name;
        std::atomic<bool> kesttest::toy_ctrl::*knob;
        uint32_t timeout_ms;
        int want;
    };
    // The fatal case gets a timeout no test run reaches: its result alone shows CFS ended the wait.
    const end_case cases[] = {
        {"silent controller", &kesttest::toy_ctrl::silent, 300, kesthost::err_timeout},
        {"fatal status", &kesttest::toy_ctrl::fatal, 3600 * 1000, kesthost::err_ctrl_fatal},
    };
    start();
    host_buf id = buf(4096);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(host->enable(), 0);
        uint16_t sf = 0xFFFF;
        ASSERT_EQ(host->identify(NVME_IDENTIFY_CNS_CTRL, 0, id, &sf), 0);
        ASSERT_EQ(host->create_io_queues(1, 16), 0);
        host->set_command_timeout(c.timeout_ms);
        ((*toy).*c.knob).store(true);
        // The pass in progress may have read the knob before the store. The next one reads it
        // afterwards, and once a second has begun, that one is complete and CFS is up in the fatal
        // case.
        for (uint64_t seen = toy->loops.load(); toy->loops.load() < seen + 2;)
            std::this_thread::yield();
        EXPECT_EQ(host->identify(NVME_IDENTIFY_CNS_CTRL, 0, id, &sf), c.want);
        EXPECT_EQ(host->lost(), c.want);
        // Everything after fails at once with the same error, and disable does not wait for the controller.
        EXPECT_EQ(host->rw(1, false, 1, 0, 8, id, 512, &sf), c.want);
        EXPECT_EQ(host->delete_io_queues(), c.want);
        EXPECT_EQ(host->shutdown(), c.want);
        EXPECT_EQ(host->disable(), 0);
        // The controller still takes the reset: CSTS (CFS included) clears once it has seen CC.EN fall.
        for (int i = 0; i < 300000 && fn->read32(NVME_REG_CSTS) != 0; i++)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        // The knob is still set here. The toy raises CFS only while it is enabled, so the cleared
        // value stays.
        EXPECT_EQ(fn->read32(NVME_REG_CSTS), 0u);
        ((*toy).*c.knob).store(false);
        host->set_command_timeout(30000);
        // The old toy must close pf0 before the new one opens it, so the reset cannot be folded
        // into the assignment below.
        toy.reset(); // a fresh controller for the next case
        toy = std::make_unique<kesttest::toy_ctrl>(ctx, kesttest::toy_ctrl::options{});
        ASSERT_TRUE(toy->ok());
    }
    // Enabling against the fresh controller is what clears the lost state.
    ASSERT_EQ(host->enable(), 0);
    EXPECT_EQ(host->lost(), 0);
    uint16_t sf = 0xFFFF;
    EXPECT_EQ(host->identify(NVME_IDENTIFY_CNS_CTRL, 0, id, &sf), 0);
    EXPECT_EQ(sf, 0);
}

struct shape_case {
    const char *name;
    data_opts opts;
    uint32_t blocks;
    uint64_t lba;
    size_t buf_off; // offset of the data inside its allocation
};

TEST_F(NvmeHost, WriteThenReadBackInEveryDataPointerShape)
{
    start();
    ASSERT_EQ(host->enable(), 0);
    host_buf id = buf(4096);
    uint16_t sf;
    ASSERT_EQ(host->identify(NVME_IDENTIFY_CNS_CTRL, 0, id, &sf), 0);
    ASSERT_EQ(host->create_io_queues(2, 16), 0);
    EXPECT_EQ(host->io_queue_count(), 2);
    // The block ranges do not overlap, so one case cannot hide another's damage. The offset case
    // splits 4096 bytes into 3584 and 512. The chained case has 2457600 bytes: 3072 reach the end
    // of the first page and the rest needs 600 list entries, more than the 512 one list page
    // holds.
    const shape_case cases[] = {
        {"PRP1 only", {data_shape::prp}, 1, 0, 0},
        {"PRP1 and PRP2", {data_shape::prp}, 8, 10, 0},
        {"PRP1 offset, two pages", {data_shape::prp}, 8, 20, 512},
        {"PRP list", {data_shape::prp}, 64, 100, 0},
        {"chained PRP list", {data_shape::prp}, 4800, 1000, 1024},
        {"SGL data block", {data_shape::sgl_block}, 16, 300, 0},
        {"SGL chained segments", {data_shape::sgl_chain, 4096, 3}, 64, 400, 0},
        {"SGL odd chunks", {data_shape::sgl_chain, 1000, 2}, 9, 500, 100},
        {"SGL one last segment", {data_shape::sgl_chain, 2048, 8}, 16, 600, 0},
    };
    uint16_t qid = 1;
    for (const shape_case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t len = size_t(c.blocks) * 512;
        host_buf wb = buf(len + c.buf_off), rb = buf(len + c.buf_off);
        // w and r are views into wb and rb shifted by the offset; the allocations themselves are
        // what gets freed.
        host_buf w{wb.haddr + c.buf_off, wb.ptr + c.buf_off, len}, r{rb.haddr + c.buf_off, rb.ptr + c.buf_off, len};
        // Adding the LBA shifts the pattern from case to case, so data left by another case does
        // not match.
        for (size_t i = 0; i < len; i++)
            w.ptr[i] = static_cast<uint8_t>(i * 31 + c.lba);
        ASSERT_EQ(host->rw(qid, true, 1, c.lba, c.blocks, w, 512, &sf, c.opts), 0);
        EXPECT_EQ(sf, 0);
        // Looking at the disk directly catches a mapping error that the write and the read would
        // make alike and so cancel out.
        EXPECT_EQ(memcmp(toy->disk().data() + c.lba * 512, w.ptr, len), 0);
        ASSERT_EQ(host->rw(qid, false, 1, c.lba, c.blocks, r, 512, &sf, c.opts), 0);
        EXPECT_EQ(sf, 0);
        EXPECT_EQ(memcmp(r.ptr, w.ptr, len), 0);
        fn->free(wb);
        fn->free(rb);
        // Alternates between the two queues, so both carry data.
        qid = qid == 1 ? 2 : 1;
    }
    // Checked before the out-of-range read below, although the toy refuses that one before it
    // looks at the data pointer.
    EXPECT_EQ(toy->bad_commands.load(), 0u);
    EXPECT_EQ(host->protocol_faults(), 0u);
    ASSERT_EQ(host->flush(1, 1, &sf), 0);
    EXPECT_EQ(sf, 0);
    host_buf one = buf(512);
    // The disk has blocks 0 to 16383, so this is the first one past the end.
    ASSERT_EQ(host->rw(1, false, 1, 16384, 1, one, 512, &sf), 0);
    EXPECT_EQ(sf & NVME_SC_MASK, NVME_SC_LBA_RANGE);
    EXPECT_EQ(host->delete_io_queues(), 0);
    EXPECT_EQ(host->io_queue_count(), 0);
    fn->free(one);
    fn->free(id);
}

TEST_F(NvmeHost, CompletionsRaiseTheirQueuesVector)
{
    start();
    host->set_wait_on_interrupts(true);
    ASSERT_EQ(host->enable(), 0);
    ASSERT_EQ(host->create_io_queues(3, 8), 0);
    host_buf b = buf(4096);
    uint16_t sf;
    for (uint16_t q = 1; q <= 3; q++) {
        // Sampled before the command and compared with greater-than, so earlier interrupts do not
        // count and extra ones do no harm.
        uint32_t before = fn->irq_count(q);
        ASSERT_EQ(host->rw(q, true, 1, q, 8, b, 512, &sf), 0);
        EXPECT_EQ(sf, 0);
        EXPECT_GT(fn->irq_count(q), before) << "queue " << q;
    }
    fn->free(b);
}

TEST_F(NvmeHost, SmallQueuesWrapAndEveryCompletionArrivesOnce)
{
    start();
    // Four-entry queues make 200 commands wrap the rings and flip the phase bit many times.
    ASSERT_EQ(host->enable(4), 0);
    ASSERT_EQ(host->create_io_queues(2, 4), 0);
    host_buf b = buf(4096);
    // Counted per command, since a duplicate and a lost completion together would still bring done
    // to 200.
    std::vector<int> seen(200, 0);
    int submitted = 0, done = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (done < 200 && std::chrono::steady_clock::now() < deadline) {
        for (uint16_t q = 1; q <= 2 && submitted < 200; q++) {
            kesthost::nvme_sqe c{};
            c.opc = nvme_cmd_read;
            c.nsid = 1;
            // cdw12 stays zero, which means one block, matching the 512 bytes mapped below.
            c.cdw10 = static_cast<uint32_t>(submitted % 64);
            std::vector<host_buf> extra;
            ASSERT_EQ(host->map_data(c, b, 512, {data_shape::prp}, extra), 0);
            // Captured by value because submitted has moved on by the time the completion arrives.
            // When submit refuses, the number is not advanced and the same command is tried again
            // after polling.
            int n = submitted;
            if (host->submit(q, c, [&, n](const kesthost::nvme_cqe &e) {
                    seen[n]++;
                    done++;
                    EXPECT_EQ(e.sf(), 0);
                }) == 0)
                submitted++;
        }
        host->poll(1);
        host->poll(2);
    }
    EXPECT_EQ(done, 200);
    for (int i = 0; i < 200; i++)
        EXPECT_EQ(seen[i], 1) << i;
    EXPECT_EQ(host->protocol_faults(), 0u);
    fn->free(b);
}

TEST(KestHostOpen, RefusesMissingFunctionsAndOtherKinds)
{
    kesttest::sim_env env;
    int err = 0;
    {
        // The host may come first: the file is made from the topology, and the service keeps what it wrote.
        auto first = kesthost::function::open("kestsim0/pf1", kesthost::kind::nvme, &err);
        ASSERT_NE(first, nullptr) << err;
        // Both queue sizes are zero-based, so 0x1f in each half stands for 32 entries. The value
        // must still be there when the service opens the device below.
        EXPECT_EQ(first->write32(NVME_REG_AQA, 0x1f001f), 0);
    }
    kest_context *c = kesttest::open_manager();
    ASSERT_NE(c, nullptr);
    {
        kest_nvme_ctrl_counters *s = kest_nvme_create_ctrl_counters(c);
        kest_device_attr a{kest_pci_type::nvme_pf, 1, 0, s->id};
        kest_device *d = kest_open_device(c, &a);
        ASSERT_NE(d, nullptr);
        nvme_dev_state st{};
        ASSERT_EQ(kest_nvme_query_device(d, &st), 0);
        uint32_t aqa;
        memcpy(&aqa, st.bar + NVME_REG_AQA, 4);
        EXPECT_EQ(aqa, 0x1f001fu);
        EXPECT_EQ(kest_close_device(d), 0);
        kest_nvme_destroy_ctrl_counters(s);
    }
    EXPECT_EQ(kesthost::function::open("kestsim0/pf9", kesthost::kind::nvme, &err), nullptr);
    // -2 is -ENOENT, for a function that does not exist or is of another kind; -22 further down is
    // -EINVAL, for a malformed name.
    EXPECT_EQ(err, -2);
    EXPECT_EQ(kesthost::function::open("kestsim0/pf1", kesthost::kind::virtio_fs, &err), nullptr);
    EXPECT_EQ(err, -2);
    EXPECT_EQ(kesthost::function::open("kestsim0/pf0", kesthost::kind::virtio_blk, &err) != nullptr, true);
    EXPECT_EQ(kesthost::function::open("kestsim0/pf0vf3", kesthost::kind::nvme, &err) != nullptr, true);
    EXPECT_EQ(kesthost::function::open("kestsim0/pf0 x", kesthost::kind::nvme, &err), nullptr);
    EXPECT_EQ(err, -22);
    EXPECT_EQ(kest_close(c), 0);
}

TEST(KestHostNames, FunctionNames)
{
    struct name_case {
        const char *text;
        int rc;
        const char *manager;
        uint32_t pf;
        bool is_vf;
        uint32_t vf;
    } cases[] = {
        {"kestsim0/pf0", 0, "kestsim0", 0, false, 0}, {"kestsim0/pf1vf3", 0, "kestsim0", 1, true, 3},
        {"kestsim0/pf", -22, "", 0, false, 0},         {"kestsim0/vf1", -22, "", 0, false, 0},
        {"pf0", -22, "", 0, false, 0},                 {"../x/pf0", -22, "", 0, false, 0},
        {"kestsim0/pf0vf", -22, "", 0, false, 0},      {"kestsim0/pf0 ", -22, "", 0, false, 0},
    };
    for (const name_case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string m;
        // Starting at 9 shows that success writes both numbers: a name without a VF must set vf to
        // 0.
        uint32_t pf = 9, vf = 9;
        bool is_vf = false;
        ASSERT_EQ(kesthost::parse_function_name(c.text, m, pf, is_vf, vf), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(m, c.manager);
            EXPECT_EQ(pf, c.pf);
            EXPECT_EQ(is_vf, c.is_vf);
            EXPECT_EQ(vf, c.vf);
        }
    }
}

} // namespace
