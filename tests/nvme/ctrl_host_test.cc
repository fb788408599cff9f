// The controller on the simulated adapter, driven by the host library's NVMe driver, served from a memory disk.
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nvme/types.h>
extern "C" {
#include <nvme/util.h>
}

#include "device/pci_mgr.h"
#include "foundation/config.h"
#include "nvme/nvme_ctrl.h"
#include "platform/kest/host/nvme_host.h"
#include "platform/kest/lib/kestsim.h"
#include "platform/kest/tests/sim_env.h"
#include "tests/common/sim_config.h"

namespace {

using kesthost::host_buf;
using kesthost::nvme_host;
using kesthost::nvme_cqe;
using kesthost::nvme_sqe;

// Some tests compare the whole CSTS register with these masks, so a stray extra bit fails them as
// well.
constexpr uint32_t kRdy = 1u << NVME_CSTS_RDY_SHIFT, kCfs = 1u << NVME_CSTS_CFS_SHIFT;

// Packs a status the way cqe.sf() returns it: code in the low byte, type above it, do-not-retry on
// top. An invalid CQ, code 0 of the command specific type 1, becomes 0x4100. Statuses compared
// without this helper are expected to have do-not-retry clear.
uint16_t dnr(uint16_t sc, uint16_t sct = NVME_SCT_GENERIC) { return NVME_SC_DNR | (sct << NVME_SCT_SHIFT) | sc; }

// Runs controller and host in one process. The controller moves only while the poller threads call
// its progress functions, so they must be running before a test enables the device and must keep
// running until the suspend in TearDown has finished.
class CtrlHostTest : public ::testing::Test {
protected:
    // ctrl_json is pasted behind an existing member, so it must be empty or begin with a comma.
    // The disk is 4 MB with 512-byte blocks (order 9), which gives the 8192 blocks that the range
    // checks rely on.
    void make_config(const char *ctrl_json)
    {
        std::string json = std::string("{ \"ctrl\": { \"rdma_device\": \"kestsim0\", \"offload\": false ") + ctrl_json +
                           " }, \"backends\": [ { \"type\": \"memdisk\", \"name\": \"md0\", \"size_mb\": 4,"
                           " \"block_order\": 9, \"paths\": [ { \"addr\": \"\" } ] } ] }";
        cfg = kesttest::sim_config(env, json);
        ASSERT_NE(cfg, nullptr);
    }

    // With io_threads, each poll group gets its own poller thread, as the stand-alone program runs them.
    void start(const char *ctrl_json, uint32_t num_pgs = 0, bool io_threads = false)
    {
        make_config(ctrl_json);
        // A failed ASSERT leaves only the function it is in, so make_config's failure has to be
        // looked for here.
        if (HasFatalFailure())
            return;
        nvme_ctrl_init_attr attr = {};
        attr.config = cfg;
        attr.num_pgs = num_pgs;
        ctrl = nvme_ctrl_init(&attr);
        ASSERT_NE(ctrl, nullptr);
        // With num_pgs 0 no thread is started here even if io_threads is set; the main poller then
        // serves all IO itself.
        for (uint32_t g = 0; io_threads && g < num_pgs; g++)
            io_pollers.emplace_back([this, g] {
                while (polling())
                    nvme_ctrl_progress_io(ctrl, static_cast<int>(g));
            });
        // Admin and register work stays on this one thread. IO is added in one of two ways: group
        // by group when groups exist without threads of their own, or all at once when there are
        // no groups.
        poller = std::thread([this, num_pgs, io_threads] {
            bool suspended_once = false;
            while (polling()) {
                nvme_ctrl_progress_admin(ctrl);
                if (num_pgs && !io_threads)
                    for (uint32_t i = 0; i < num_pgs; i++)
                        nvme_ctrl_progress_io(ctrl, static_cast<int>(i));
                else if (!num_pgs)
                    nvme_ctrl_progress_all_io(ctrl);
                nvme_ctrl_progress_mmio(ctrl);
                // The suspend is issued from the polling thread itself, and once only, although
                // the loop goes on turning until the suspend completes.
                if (stop.load() && !suspended_once) {
                    nvme_ctrl_suspend(ctrl);
                    suspended_once = true;
                }
            }
        });
        int err = 0;
        fn = kesthost::function::open("kestsim0/pf0", kesthost::kind::nvme, &err);
        ASSERT_NE(fn, nullptr) << err;
        host = std::make_unique<nvme_host>(*fn);
    }

    // Setting stop alone does not end the loops: the suspend needs further progress calls to
    // drain, so polling goes on until the controller says it is suspended. give_up ends them
    // whatever the state.
    bool polling() const { return !give_up.load() && (!stop.load() || !nvme_ctrl_is_suspended(ctrl)); }

    void TearDown() override
    {
        // The host driver was built on a reference to fn, so it goes first, while the controller
        // is still being polled.
        host.reset();
        bool stuck = false;
        if (poller.joinable()) {
            stop.store(true);
            // A controller that cannot finish its disable fails the test instead of hanging it.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!nvme_ctrl_is_suspended(ctrl) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Sampled before give_up ends the polling, so it tells whether the suspend finished
            // while progress was still being made.
            stuck = !nvme_ctrl_is_suspended(ctrl);
            give_up.store(true);
            poller.join();
        }
        // Every poller must be gone before the controller is destroyed, because polling() itself
        // reads ctrl.
        for (auto &t : io_pollers)
            t.join();
        if (stuck) {
            ADD_FAILURE() << "controller did not suspend within 5 s";
            // Its queues are still live: destroying it could crash, so it is left behind.
            ctrl = nullptr;
            (void)fn.release();
            (void)env.release();
            return;
        }
        // ctrl is null when start() failed early or the test made its own controller, and then
        // there is nothing to stop.
        if (ctrl) {
            EXPECT_EQ(nvme_ctrl_stop(ctrl), 0);
            nvme_ctrl_destroy(ctrl);
        }
        fn.reset();
        kest_config_destroy(cfg);
        qorv_kest_pci_manager_clear();
        // Faults are process-wide, so a test that failed halfway must not leave one armed for the
        // next. The misuse count is read after controller, function and config are gone, which
        // makes it cover their teardown too.
        kestsim::faults().clear();
        EXPECT_EQ(kestsim::misuse().total(), 0u);
        env.reset();
    }

    // The memory disk's namespace 1 is attached by the time the controller reports ready.
    bool ns1_present(host_buf &page)
    {
        uint16_t sf = 0;
        // An inactive namespace still identifies successfully, but with zero-filled data, so the
        // size decides. The identify data stays in page for the caller to use.
        if (host->identify(NVME_IDENTIFY_CNS_NS, 1, page, &sf) != 0 || sf != 0)
            return false;
        nvme_id_ns ns;
        memcpy(&ns, page.ptr, sizeof(ns));
        return ns.nsze != 0;
    }

    host_buf buf(size_t len)
    {
        host_buf b;
        // ASSERT cannot be used in a function that returns a value, so a failed allocation is
        // recorded and the test goes on. The 4096 alignment lets each buffer begin at a PRP page
        // boundary.
        EXPECT_EQ(fn->alloc(len, 4096, b), 0);
        return b;
    }

    std::unique_ptr<kesttest::sim_env> env;
    kest_config *cfg = nullptr;
    nvme_ctrl *ctrl = nullptr;
    // stop asks for an orderly suspend; give_up makes the pollers quit without one.
    std::atomic<bool> stop{false}, give_up{false};
    std::thread poller;
    std::vector<std::thread> io_pollers;
    std::unique_ptr<kesthost::function> fn;
    std::unique_ptr<nvme_host> host;
};

TEST_F(CtrlHostTest, IdentifyQueuesAndReadBack)
{
    start(", \"nr_io_queues\": 31, \"mdts\": 4");
    ASSERT_EQ(host->enable(), 0);
    EXPECT_EQ(fn->read32(NVME_REG_CSTS) & kRdy, kRdy);

    host_buf page = buf(4096);
    uint16_t sf = 0xFFFF;
    ASSERT_EQ(host->identify(NVME_IDENTIFY_CNS_CTRL, 0, page, &sf), 0);
    ASSERT_EQ(sf, 0);
    nvme_id_ctrl id;
    memcpy(&id, page.ptr, sizeof(id));
    EXPECT_EQ(id.mdts, 4);
    // Each nibble is a power of two for the smallest and largest entry: 2^6 = 64 bytes for
    // submissions, 2^4 = 16 for completions.
    EXPECT_EQ(id.sqes, 0x66);
    EXPECT_EQ(id.cqes, 0x44);
    EXPECT_EQ(id.cntrltype, NVME_CTRL_CNTRLTYPE_IO);
    // The serial number field has no terminator, so the length is given explicitly.
    EXPECT_EQ(std::string(id.sn, 5), "ZRQ12");

    ASSERT_TRUE(ns1_present(page));
    nvme_id_ns ns;
    // page now holds the namespace data that ns1_present just fetched, no longer the controller
    // data.
    memcpy(&ns, page.ptr, sizeof(ns));
    EXPECT_EQ(ns.nsze, (4u << 20) / 512);
    EXPECT_EQ(ns.lbaf[0].ds, 9);

    uint32_t dw0 = 0;
    ASSERT_EQ(host->set_features(NVME_FEAT_FID_NUM_QUEUES, 0x00030003, &dw0, &sf), 0);
    EXPECT_EQ(sf, 0);
    // Counts are zero-based in both halves: the host asks for 4 and 4, and the controller answers
    // 0x1E + 1 = 31 of each, the configured number, not the requested one.
    EXPECT_EQ(dw0, 0x001E001Eu);

    // Queue creation errors, then the real queues.
    nvme_sqe c = {};
    nvme_cqe cqe = {};
    host_buf qmem = buf(4096);
    c.opc = nvme_admin_create_sq;
    c.dptr[0] = qmem.haddr;
    // Entry 1 of the zero-based size: 15 means 16 entries, in the upper half, with queue id 1 in
    // the lower.
    c.cdw10 = (15u << 16) | 1;
    c.cdw11 = (5u << 16) | 1; // CQ 5 does not exist
    // exec's return value covers only the transport of the command; the controller's verdict is in
    // the completion.
    ASSERT_EQ(host->exec(0, c, &cqe), 0);
    EXPECT_EQ(cqe.sf(), dnr(NVME_SC_CQ_INVALID, NVME_SCT_CMD_SPECIFIC)) << nvme_status_to_string(cqe.sf(), false);
    c = {};
    c.opc = nvme_admin_create_cq;
    c.dptr[0] = qmem.haddr;
    c.cdw10 = (2048u << 16) | 1; // above MQES
    c.cdw11 = 1;
    ASSERT_EQ(host->exec(0, c, &cqe), 0);
    EXPECT_EQ(cqe.sf(), dnr(NVME_SC_QUEUE_SIZE, NVME_SCT_CMD_SPECIFIC));

    ASSERT_EQ(host->create_io_queues(2, 64), 0);
    // The queue count may be negotiated only while no IO queues exist, so the call that succeeded
    // above is now a sequence error.
    ASSERT_EQ(host->set_features(NVME_FEAT_FID_NUM_QUEUES, 0x00030003, &dw0, &sf), 0);
    EXPECT_EQ(sf, NVME_SC_CMD_SEQ_ERROR);

    // 24 * 512 = 12288 bytes, or three pages: the first goes in PRP1 and the other two need a
    // list.
    const uint32_t blocks = 24; // spans a PRP list
    host_buf wbuf = buf(blocks * 512), rbuf = buf(blocks * 512);
    for (size_t i = 0; i < wbuf.len; i++)
        wbuf.ptr[i] = static_cast<uint8_t>(i * 7 + 3);
    for (uint16_t q = 1; q <= 2; q++) {
        // Cleared for each queue, since both rounds write the same pattern and the first round's
        // data would otherwise hide a read that moved nothing.
        memset(rbuf.ptr, 0, rbuf.len);
        ASSERT_EQ(host->rw(q, true, 1, 100 * q, blocks, wbuf, 512, &sf), 0);
        EXPECT_EQ(sf, 0);
        ASSERT_EQ(host->rw(q, false, 1, 100 * q, blocks, rbuf, 512, &sf), 0);
        EXPECT_EQ(sf, 0);
        EXPECT_EQ(memcmp(wbuf.ptr, rbuf.ptr, wbuf.len), 0) << "queue " << q;
    }
    // Starts on the last block, 8191, and asks for two, so only the second one is outside the
    // disk.
    ASSERT_EQ(host->rw(1, false, 1, (4u << 20) / 512 - 1, 2, rbuf, 512, &sf), 0);
    EXPECT_EQ(sf, NVME_SC_LBA_RANGE);
    ASSERT_EQ(host->rw(1, false, 2, 0, 1, rbuf, 512, &sf), 0);
    EXPECT_EQ(sf, NVME_SC_INVALID_FIELD);
    ASSERT_EQ(host->flush(1, 1, &sf), 0);
    EXPECT_EQ(sf, 0);

    host_buf smart = buf(4096);
    ASSERT_EQ(host->get_log_page(NVME_LOG_LID_SMART, 0xFFFFFFFF, smart, 512, &sf), 0);
    EXPECT_EQ(sf, 0);
    nvme_smart_log log;
    memcpy(&log, smart.ptr, sizeof(log));
    EXPECT_EQ(log.host_writes[0], 2);
    // Four reads were sent, but the out-of-range one and the one to namespace 2 failed, so only
    // the two good ones are counted.
    EXPECT_EQ(log.host_reads[0], 2);
    EXPECT_EQ(log.data_units_written[0], 2); // 24 blocks per queue, rounded up per queue

    ASSERT_EQ(host->delete_io_queues(), 0);
    ASSERT_EQ(host->shutdown(), 0);
    EXPECT_EQ((fn->read32(NVME_REG_CSTS) >> NVME_CSTS_SHST_SHIFT) & NVME_CSTS_SHST_MASK, NVME_CSTS_SHST_CMPLT);
    ASSERT_EQ(host->disable(), 0);
    // Disabling clears the shutdown status along with ready, so the whole register reads zero.
    EXPECT_EQ(fn->read32(NVME_REG_CSTS), 0u);
}

TEST_F(CtrlHostTest, NamespaceChangeEventAndLog)
{
    start(", \"quirks\": 1", 2);
    ASSERT_EQ(host->enable(), 0);
    host_buf page;
    ASSERT_EQ(fn->alloc(4096, 4096, page), 0);
    uint16_t sf = 0;
    uint32_t first = 0xFFFFFFFFu;
    // The memory disk's namespace was there at ready: not a change.
    ASSERT_EQ(host->get_log_page(NVME_LOG_LID_CHANGED_NS, 0, page, 4096, &sf), 0);
    EXPECT_EQ(sf, 0);
    memcpy(&first, page.ptr, 4);
    EXPECT_EQ(first, 0u);

    std::atomic<int> done{0};
    kesthost::nvme_cqe ev = {};
    nvme_sqe aer = {};
    aer.opc = nvme_admin_async_event;
    // Submitted without waiting, because the controller holds this request until it has an event
    // to report; exec would wait for a completion that is not due yet.
    ASSERT_EQ(host->submit(0, aer, [&](const kesthost::nvme_cqe &c) {
        ev = c;
        done++;
    }),
              0);
    // A namespace arriving after ready, as a backend's event thread would attach it.
    nvme_ns_global_id ids[3] = {};
    ASSERT_EQ(nvme_ctrl_driver_attach_namespace(ctrl, 2, 1 << 20, 9, 0, ids, nullptr), 0);
    for (int i = 0; i < 30000 && !done.load(); i++) {
        host->poll(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(done.load(), 1);
    EXPECT_EQ(ev.sf(), 0);
    // Bits 0-2 are the event type, 2 for a notice; bits 8-15 are 0, a namespace change; bits 16-23
    // name log page 4, the changed namespace list, which is read next.
    EXPECT_EQ(ev.dw0, 0x00040002u);

    ASSERT_EQ(host->get_log_page(NVME_LOG_LID_CHANGED_NS, 0, page, 4096, &sf), 0);
    EXPECT_EQ(sf, 0);
    memcpy(&first, page.ptr, 4);
    EXPECT_EQ(first, 2u);

    // A second request is held; a further one exceeds the limit.
    done = 0;
    ASSERT_EQ(host->submit(0, aer, [&](const kesthost::nvme_cqe &) { done++; }), 0);
    nvme_cqe c2 = {};
    nvme_sqe aer2 = {};
    aer2.opc = nvme_admin_async_event;
    ASSERT_EQ(host->exec(0, aer2, &c2), 0);
    EXPECT_EQ(c2.sf(), NVME_SC_ASYNC_LIMIT | (NVME_SCT_CMD_SPECIFIC << NVME_SCT_SHIFT));
    // One more poll shows that refusing the extra request did not complete the held one.
    host->poll(0);
    EXPECT_EQ(done.load(), 0);
    // Disabling drops the held request without a completion.
    ASSERT_EQ(host->disable(), 0);
}

// Log page C0h starts with the adapter firmware version, as the emulation manager's device reports it.
TEST_F(CtrlHostTest, PackagePageNamesTheManagersFirmware)
{
    start("");
    ASSERT_EQ(host->enable(), 0);
    host_buf page = buf(4096);
    uint16_t sf = 0xFFFF;
    ASSERT_EQ(host->get_log_page(0xC0, 0, page, 16, &sf), 0);
    ASSERT_EQ(sf, 0);
    // 13 characters and three blanks fill the 16-byte field, which leaves no room for a
    // terminator.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(page.ptr), 16), "1.0.0-kestsim   ");
}

TEST_F(CtrlHostTest, BadEnableThenRecover)
{
    start("");
    // Registers are written directly because the host driver would supply a valid address. The low
    // bits 0x200 break the 4 KB alignment; the other settings are valid, with 32-entry admin
    // queues and 64- and 16-byte IO entries, so the address alone causes the failure.
    fn->write64(NVME_REG_ASQ, 0x100000200ull); // not page aligned
    fn->write64(NVME_REG_ACQ, 0x100002000ull);
    fn->write32(NVME_REG_AQA, (31u << 16) | 31u);
    // EN is set last, since the controller takes the queue addresses and sizes at the moment it is
    // enabled.
    fn->write32(NVME_REG_CC, (1u << NVME_CC_EN_SHIFT) | (6u << NVME_CC_IOSQES_SHIFT) | (4u << NVME_CC_IOCQES_SHIFT));
    uint32_t csts = 0;
    for (int i = 0; i < 30000 && !(csts & kCfs); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        csts = fn->read32(NVME_REG_CSTS);
    }
    // A failed enable raises ready together with fatal status, so a host that waits for ready
    // alone does not wait forever.
    EXPECT_EQ(csts, kRdy | kCfs);
    // The host driver clears EN and enables properly.
    ASSERT_EQ(host->enable(), 0);
    EXPECT_EQ(fn->read32(NVME_REG_CSTS), kRdy);
}

TEST_F(CtrlHostTest, CreationFailuresLeaveNothingBehind)
{
    // Only the config is made: with no poller thread and ctrl left null, TearDown skips the
    // suspend and the stop.
    make_config("");
    nvme_ctrl_init_attr attr = {};
    attr.config = cfg;
    attr.num_pgs = 2;
    for (const char *knob : {"open_device", "create_ctrl_counters"}) {
        kestsim::faults().set(knob, 1);
        EXPECT_EQ(nvme_ctrl_init(&attr), nullptr) << knob;
        // Cleared before the next attempt, so each pass tests one failure point by itself.
        kestsim::faults().clear();
    }
    // Nothing was left open: a controller is created on the same function afterwards.
    nvme_ctrl *c = nvme_ctrl_init(&attr);
    ASSERT_NE(c, nullptr);
    // This controller was never polled or enabled, so it is destroyed directly, without the stop
    // that TearDown does first.
    nvme_ctrl_destroy(c);
    EXPECT_EQ(kestsim::misuse().total(), 0u);
}

TEST_F(CtrlHostTest, EnableFailuresReportFatalStatusAndUnwind)
{
    start("");
    for (const char *knob : {"init_device", "create_cq", "create_sq", "dma_q_create", "get_fw_qp", "cross_mkey",
                             "reg_mr"}) {
        kestsim::faults().set(knob, 1);
        EXPECT_EQ(host->enable(), -5) << knob; // CFS
        EXPECT_EQ(fn->read32(NVME_REG_CSTS), kRdy | kCfs) << knob;
        kestsim::faults().clear();
        // Enabling again straight after the failure proves that the failed attempt gave back what
        // it had taken. The disable then makes the next knob meet a full bring-up.
        ASSERT_EQ(host->enable(), 0) << knob;
        ASSERT_EQ(host->disable(), 0) << knob;
    }
    EXPECT_EQ(kestsim::misuse().total(), 0u);
}

TEST_F(CtrlHostTest, DisableKeepsReadyUntilInFlightCommandsDrain)
{
    start("");
    ASSERT_EQ(host->enable(), 0);
    host_buf page = buf(4096);
    ASSERT_TRUE(ns1_present(page));
    ASSERT_EQ(host->create_io_queues(1, 16), 0);
    host_buf data = buf(4096);
    // The read's data transfer retires only after many more polls of its queue.
    kestsim::faults().set("delay", 300000);
    nvme_sqe rd = {};
    rd.opc = nvme_cmd_read;
    rd.nsid = 1;
    rd.dptr[0] = data.haddr;
    // Zero-based: 7 means 8 blocks, 4096 bytes, which fit in the single page of PRP1.
    rd.cdw12 = 7;
    std::atomic<int> done{0};
    ASSERT_EQ(host->submit(1, rd, [&](const kesthost::nvme_cqe &) { done++; }), 0);
    // Disable only once the controller has taken the read: a command still unfetched at the disable is dropped.
    auto &taken = ctrl->sq_stats[1].read.submitted;
    for (int i = 0; i < 30000 && taken.load() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(taken.load(), 1u);
    // Clears EN, bit 0, and writes the other CC fields back unchanged.
    ASSERT_EQ(fn->write32(NVME_REG_CC, fn->read32(NVME_REG_CC) & ~1u), 0);
    // Time for the poller to notice the cleared EN. Without it, ready might still be set merely
    // because the controller had not looked.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(fn->read32(NVME_REG_CSTS) & kRdy, kRdy) << "RDY is kept while the read drains";
    uint32_t csts = kRdy;
    for (int i = 0; i < 20000 && csts; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        csts = fn->read32(NVME_REG_CSTS);
    }
    EXPECT_EQ(csts, 0u);
    kestsim::faults().clear();
    // A single poll with no retry: the completion has to be in host memory already by the time
    // ready has dropped.
    host->poll(1);
    EXPECT_EQ(done.load(), 1) << "the drained read was completed before RDY fell";
}

TEST_F(CtrlHostTest, PollerThreadsPerGroupWithNamespaceChurn)
{
    start("", 2, true);
    ASSERT_EQ(host->enable(), 0);
    host_buf page = buf(4096);
    ASSERT_TRUE(ns1_present(page));
    ASSERT_EQ(host->create_io_queues(4, 32), 0);
    // Namespaces come and go from another thread while the pollers serve IO.
    std::atomic<bool> churn{true};
    std::thread attacher([&] {
        nvme_ns_global_id ids[3] = {};
        // Detaching runs four ids away from attaching: round 4 attaches 54 and detaches 50, round
        // 8 brings 50 back and removes 54. The results are ignored because the first four detaches
        // name namespaces that were not attached yet.
        for (uint32_t round = 0; churn.load(); round++) {
            nvme_ctrl_driver_attach_namespace(ctrl, 50 + round % 8, 1 << 20, 9, 0, ids, nullptr);
            nvme_ctrl_driver_detach_namespace(ctrl, 50 + (round + 4) % 8);
        }
    });
    host_buf wbuf = buf(8 * 512), rbuf = buf(8 * 512);
    uint16_t sf = 0;
    // Every round has its own blocks and fill byte, so data left in rbuf by the round before
    // cannot pass the compare. The queues take turns, 1 to 4.
    for (int i = 0; i < 40; i++) {
        uint16_t q = static_cast<uint16_t>(1 + i % 4);
        memset(wbuf.ptr, i, wbuf.len);
        ASSERT_EQ(host->rw(q, true, 1, 8 * i, 8, wbuf, 512, &sf), 0);
        ASSERT_EQ(sf, 0);
        ASSERT_EQ(host->rw(q, false, 1, 8 * i, 8, rbuf, 512, &sf), 0);
        ASSERT_EQ(sf, 0);
        ASSERT_EQ(memcmp(wbuf.ptr, rbuf.ptr, rbuf.len), 0);
    }
    churn = false;
    // The thread uses ctrl and locals of this test by reference, so it is joined before the
    // disable and before they go out of scope.
    attacher.join();
    ASSERT_EQ(host->disable(), 0);
}

TEST_F(CtrlHostTest, BusyCompletionSlotsDelayButKeepOrder)
{
    start("", 1);
    ASSERT_EQ(host->enable(), 0);
    host_buf page = buf(4096);
    ASSERT_TRUE(ns1_present(page));
    ASSERT_EQ(host->create_io_queues(1, 16), 0);
    host_buf data = buf(8 * 4096);
    kestsim::faults().set("send_busy", 6);
    std::vector<uint16_t> order;
    std::mutex mu;
    for (uint16_t i = 0; i < 8; i++) {
        nvme_sqe rd = {};
        rd.opc = nvme_cmd_read;
        rd.nsid = 1;
        // Each read gets its own page and its own 8 blocks, so the eight can be in flight together
        // without overlapping.
        rd.dptr[0] = data.haddr + 4096ull * i;
        rd.cdw10 = 8u * i;
        rd.cdw12 = 7;
        // i is captured by value, since the loop variable has moved on by the time the completion
        // arrives.
        ASSERT_EQ(host->submit(1, rd, [&, i](const kesthost::nvme_cqe &c) {
            EXPECT_EQ(c.sf(), 0);
            std::lock_guard<std::mutex> g(mu);
            order.push_back(i);
        }),
                  0);
    }
    for (int t = 0; t < 30000 && order.size() < 8; t++) {
        host->poll(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(order.size(), 8u);
    // One queue's completions must arrive in submission order even though busy slots forced some
    // of them to wait.
    for (uint16_t i = 0; i < 8; i++)
        EXPECT_EQ(order[i], i);
    kestsim::faults().clear();
    ASSERT_EQ(host->disable(), 0);
}

// A resetting host reaps nothing: completions that find its CQ full must not hold the controller up.
TEST_F(CtrlHostTest, ResetWithFullUnreapedCqStopsAndEnablesAgain)
{
    start("");
    ASSERT_EQ(host->enable(), 0);
    host_buf page = buf(4096);
    ASSERT_TRUE(ns1_present(page));
    uint32_t res = 0;
    uint16_t sf = 0xFFFF;
    ASSERT_EQ(host->set_features(NVME_FEAT_FID_NUM_QUEUES, 0, &res, &sf), 0);
    ASSERT_EQ(sf, 0);
    // One pair by hand: a 4-entry CQ holds 3 completions, the 32-entry SQ takes 24 commands.
    constexpr uint32_t kCqEntries = 4, kSqEntries = 32, kCmds = 24;
    host_buf cqm = buf(4096), sqm = buf(kSqEntries * 64), data = buf(4096);
    // A zeroed ring has phase bit 0 everywhere, so a 1 found later can only come from a completion
    // the controller wrote.
    memset(cqm.ptr, 0, cqm.len);
    nvme_sqe c = {};
    nvme_cqe e = {};
    c.opc = nvme_admin_create_cq;
    c.dptr[0] = cqm.haddr;
    // The CQ is created before the SQ because the SQ names it in cdw11, and a missing CQ is
    // refused.
    c.cdw10 = ((kCqEntries - 1) << 16) | 1;
    c.cdw11 = 1; // contiguous, no interrupts
    ASSERT_EQ(host->exec(0, c, &e), 0);
    ASSERT_EQ(e.sf(), 0);
    c = {};
    c.opc = nvme_admin_create_sq;
    c.dptr[0] = sqm.haddr;
    c.cdw10 = ((kSqEntries - 1) << 16) | 1;
    c.cdw11 = (1u << 16) | 1;
    ASSERT_EQ(host->exec(0, c, &e), 0);
    ASSERT_EQ(e.sf(), 0);
    for (uint32_t i = 0; i < kCmds; i++) {
        nvme_sqe rd = {};
        rd.opc = nvme_cmd_read;
        // The ids are set by hand because these entries bypass the host library. All reads share
        // one data page, as the data is not checked here.
        rd.cid = static_cast<uint16_t>(i);
        rd.nsid = 1;
        rd.dptr[0] = data.haddr;
        rd.cdw10 = i;
        memcpy(sqm.ptr + size_t(i) * 64, &rd, 64);
    }
    // Rung once, after all 24 entries are in memory. 24 is below the 32 entries of the ring, so
    // the tail does not wrap.
    fn->ring_sq_tail(1, kCmds);
    // Every read has run; the CQ is full and the rest of the completions wait.
    auto &reads = ctrl->sq_stats[1].read.completed_ok;
    // This counter runs ahead of the ring: it reaches 24 while only 3 completions fit, leaving 21
    // waiting inside the controller.
    for (int i = 0; i < 30000 && reads.load() < kCmds; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(reads.load(), kCmds);
    // Index 2 is the third and last slot that can be filled. Its fourth dword holds the phase tag
    // in bit 16, which is 1 on the first pass through the ring.
    auto *last = reinterpret_cast<uint32_t *>(cqm.ptr + (kCqEntries - 2) * 16);
    for (int i = 0; i < 30000 && !((kestsim::load(last[3]) >> 16) & 1); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ((kestsim::load(last[3]) >> 16) & 1, 1u) << "the CQ filled";

    // A reset as a host driver does it: EN cleared, doorbells zeroed, the CQ left as it is.
    ASSERT_EQ(fn->write32(NVME_REG_CC, fn->read32(NVME_REG_CC) & ~1u), 0);
    fn->controller_reset();
    uint32_t csts = kRdy;
    // Waits for ready alone, but the whole register must then be zero, so fatal status left by the
    // reset fails the test too.
    for (int i = 0; i < 30000 && (csts & kRdy); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        csts = fn->read32(NVME_REG_CSTS);
    }
    ASSERT_EQ(csts, 0u) << "the reset finished";
    // A disable requested by the host ends in the same suspended state that TearDown waits for.
    EXPECT_TRUE(nvme_ctrl_is_suspended(ctrl));

    // The host library knows nothing of the hand-made queues; it starts from a fresh enable.
    ASSERT_EQ(host->enable(), 0);
    EXPECT_EQ(fn->read32(NVME_REG_CSTS), kRdy);
    ASSERT_TRUE(ns1_present(page));
    // Queue 1 is created again, so a completion left over from the old pair would show up in the
    // transfers below.
    ASSERT_EQ(host->create_io_queues(1, 8), 0);
    host_buf wbuf = buf(8 * 512), rbuf = buf(8 * 512);
    for (size_t i = 0; i < wbuf.len; i++)
        wbuf.ptr[i] = static_cast<uint8_t>(i * 5 + 1);
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(host->rw(1, true, 1, 16 * round, 8, wbuf, 512, &sf), 0);
        ASSERT_EQ(sf, 0);
        memset(rbuf.ptr, 0, rbuf.len);
        ASSERT_EQ(host->rw(1, false, 1, 16 * round, 8, rbuf, 512, &sf), 0);
        ASSERT_EQ(sf, 0);
        ASSERT_EQ(memcmp(wbuf.ptr, rbuf.ptr, rbuf.len), 0);
    }
    ASSERT_EQ(host->disable(), 0);
}

} // namespace
