// The transport's own request pool, waiting and response dispatch, driven by the in-process target where the
// kernel's target cannot be made to misbehave.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "nvmf/nvmf_le.h"
#include "device/nvme_emu_dev.h"
#include "tests/nvmf/nvmf_fixture.h"

namespace {


// Gives each test a controller of its own on a fresh in-process target, with the admin queue
// already connected. The tests then drive the controller's operations directly and shape the
// answers through the target's knobs, which are changed under its mutex because other threads may
// be reading them. A failed assertion in SetUp keeps the test body from running.
struct transport_test : ::testing::Test {
    nvmf_model_env env;
    void SetUp() override
    {
        ASSERT_NE(env.ctrl, nullptr);
        ASSERT_EQ(env.up(0), 0);
    }
};

// Offload mode needs an IO layer of the offloading type and the supported emulator name together;
// with another emulator the whole allocation fails instead of falling back to plain queues. Queue
// 0 stays plain in every row that allocates.
TEST(transport_alloc, queue_modes_follow_the_device_io_layer)
{
    nvme_emu_qops io_layer{};
    nvme_emu_dev dev{};
    dev.io_qops = &io_layer;
    struct row {
        const char *name;
        bool with_dev;
        uint32_t io_type;
        const char *emulator;
        bool allocated;
        uint32_t io_mode;
    } rows[] = {
        {"no emulated device", false, 0, "", true, NVMF_RDMA_QUEUE_MODE_PLAIN},
        {"sqe_only layer", true, NVME_EMU_QUEUE_SQE_ONLY, NVME_EMU_EMULATOR_NAME, true, NVMF_RDMA_QUEUE_MODE_PLAIN},
        {"sqe_cc layer", true, NVME_EMU_QUEUE_NVME2NVMF, NVME_EMU_EMULATOR_NAME, true, NVMF_RDMA_QUEUE_MODE_PLAIN},
        {"offloaded layer", true, NVME_EMU_QUEUE_NVME2NVME_RTARGET, NVME_EMU_EMULATOR_NAME, true,
         NVMF_RDMA_QUEUE_MODE_OFFLOAD},
        {"offloaded layer, other emulator", true, NVME_EMU_QUEUE_NVME2NVME_RTARGET, "other_emu", false, 0},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        // The layer and device are shared by the rows, so both fields are rewritten each time. The
        // first row sets them too, but leaves the driver's emu pointer null, and that is what
        // makes it a controller without a device.
        io_layer.type = r.io_type;
        snprintf(dev.emulator_name, sizeof(dev.emulator_name), "%s", r.emulator);
        nvme_driver drv{};
        drv.num_queues = 4;
        drv.emu = r.with_dev ? &dev : nullptr;
        nvme_emu_ep ep{};
        ep.driver = &drv;
        ::testing::internal::CaptureStderr();
        nvmf_emu_ctrl *ctrl = nvmf_rdma_alloc_ctrl(&ep);
        std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(ctrl != nullptr, r.allocated);
        if (!ctrl) {
            EXPECT_NE(err.find("queue 1: other_emu emulator does not support offload mode"), std::string::npos)
                << err;
            continue;
        }
        EXPECT_EQ(ctrl->nr_queues, 4);
        EXPECT_EQ(ctrl->max_entries, 1024u);
        EXPECT_EQ(ctrl->queues[0].mode, NVMF_RDMA_QUEUE_MODE_PLAIN);
        for (int q = 0; q < 4; q++) {
            EXPECT_EQ(ctrl->queues[q].qid, (uint32_t)q);
            EXPECT_EQ(ctrl->queues[q].state, NVMF_RDMA_QUEUE_IDLE);
            // Queue 0 was checked above; in the offloaded row its mode differs from that of queues
            // 1 to 3.
            if (q > 0) {
                EXPECT_EQ(ctrl->queues[q].mode, r.io_mode);
            }
        }
        nvmf_rdma_free_ctrl(ctrl);
    }
    // A driver with no queues still gets a controller, with a null queue array that the free
    // function has to accept.
    nvme_driver none{};
    nvme_emu_ep ep{};
    ep.driver = &none;
    nvmf_emu_ctrl *ctrl = nvmf_rdma_alloc_ctrl(&ep);
    ASSERT_NE(ctrl, nullptr);
    EXPECT_EQ(ctrl->nr_queues, 0);
    EXPECT_EQ(ctrl->queues, nullptr);
    nvmf_rdma_free_ctrl(ctrl);
}

// The depth is the smaller of the requested 32 and the target's CRQSIZE, which sits little-endian
// in bytes 2-3 of the accept data. CRQSIZE 8 gives 8 and 64 gives 32, while 0 or data too short to
// hold the field gives -1.
TEST(transport_accept, private_data_gives_the_depth)
{
    uint8_t data[8] = {};
    struct row {
        const char *name;
        const void *pdata;
        size_t len;
        uint16_t crqsize;
        int want;
    } rows[] = {
        {"no accept data", nullptr, 0, 0, -1},
        {"three bytes", data, 3, 16, -1},
        {"CRQSIZE 0", data, 8, 0, -1},
        {"CRQSIZE below the request", data, 4, 8, 8},
        {"CRQSIZE above the request", data, 8, 64, 32},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        // Written even for the row with a null pointer, which never looks at it. With a length of
        // 3 only half of the field counts as received; a length of 4 is just enough.
        nvmf_put_le16(data + 2, r.crqsize);
        EXPECT_EQ(nvmf_rdma_accept_depth(1, r.pdata, r.len, 32), r.want);
    }
}

TEST_F(transport_test, requests_are_lifo_and_sized_by_the_target)
{
    {
        std::lock_guard<std::mutex> g(env.target.mu);
        env.target.crqsize = 8;
    }
    // The request for 32 entries is cut to the target's 8, and the request pool is sized by the
    // result rather than by what was asked for.
    ASSERT_EQ(env.ctrl->ops.create_queue(env.ctrl, 1, 32), 0);
    // -114 is -EALREADY on Linux: a queue that exists is not created again, and below a connected
    // one is not activated again.
    EXPECT_EQ(env.ctrl->ops.create_queue(env.ctrl, 1, 32), -114);
    EXPECT_EQ(env.ctrl->queues[1].depth, 8);
    EXPECT_EQ(env.free_requests(1), 8);
    // Queue 2 was never created, so activating it gives -107, which is -ENOTCONN.
    EXPECT_EQ(env.ctrl->ops.activate_queue(env.ctrl, 2), -107);
    ASSERT_EQ(env.ctrl->ops.activate_queue(env.ctrl, 1), 0);
    EXPECT_EQ(env.ctrl->ops.activate_queue(env.ctrl, 1), -114);

    nvmf_rdma_request *a = env.ctrl->ops.get_request(env.ctrl, 1, 1);
    nvmf_rdma_request *b = env.ctrl->ops.get_request(env.ctrl, 1, 1);
    ASSERT_TRUE(a && b);
    env.ctrl->ops.put_request(env.ctrl, 1, a);
    env.ctrl->ops.put_request(env.ctrl, 1, b);
    nvmf_rdma_request *c = env.ctrl->ops.get_request(env.ctrl, 1, 0);
    EXPECT_EQ(c, b) << "the request given back last is taken first";
    // A request taken from the pool must not carry the length or the completion destination of its
    // last use.
    EXPECT_EQ(c->length, 0u);
    EXPECT_EQ(c->cqe_target, nullptr);
    env.ctrl->ops.put_request(env.ctrl, 1, c);

    // A send of one byte more than the payload posts nothing and leaves the request with its taker.
    nvmf_rdma_request *r = env.ctrl->ops.get_request(env.ctrl, 1, 1);
    memset(r->cmd, 0, 64);
    r->cmd[0] = 0x02;
    // Capsules recorded while the queue was set up would defeat the check below that nothing was
    // posted.
    env.target.clear_capsules();
    EXPECT_EQ(env.ctrl->ops.send_cmd_sync(env.ctrl, 1, r, r->payload, NVMF_RDMA_PAYLOAD_SIZE + 1, nullptr), -1);
    EXPECT_EQ(env.ctrl->ops.send_cmd_async(env.ctrl, 1, r, r->payload, NVMF_RDMA_PAYLOAD_SIZE + 1), -1);
    EXPECT_TRUE(env.target.capsules().empty());
    // Seven of eight are free: neither refused send gave the request back, so the caller still
    // owns it and has to put it back itself.
    EXPECT_EQ(env.free_requests(1), 7);
    env.ctrl->ops.put_request(env.ctrl, 1, r);
}

// Answers the kernel's target never gives: each must be dropped, logged, and leave the queue working.
TEST_F(transport_test, hostile_answers_are_dropped)
{
    // Admin requests have CIDs 0 to depth - 1, so the depth itself is the first value out of
    // range. The expected log text spells it out as 32.
    const uint16_t depth = env.ctrl->queues[0].depth;
    struct row {
        const char *name;
        std::function<void(nvmf_test_cqe &, std::vector<nvmf_test_cqe> &)> tamper;
        const char *log;
        bool answered;
    } rows[] = {
        {"CID at the depth",
         [&](nvmf_test_cqe &cqe, std::vector<nvmf_test_cqe> &) { nvmf_put_le16(cqe.data() + 12, depth); },
         "dropped a response with CID 32 (depth 32)", false},
        {"CID 0xFFFF", [](nvmf_test_cqe &cqe, std::vector<nvmf_test_cqe> &) { nvmf_put_le16(cqe.data() + 12, 0xFFFF); },
         "dropped a response with CID 65535", false},
        {"CID of a free request",
         [](nvmf_test_cqe &cqe, std::vector<nvmf_test_cqe> &) { nvmf_put_le16(cqe.data() + 12, 5); },
         "dropped a response with CID 5: no such command outstanding", false},
        {"answered twice", [](nvmf_test_cqe &cqe, std::vector<nvmf_test_cqe> &extra) { extra.push_back(cqe); },
         "no such command outstanding", true},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        {
            std::lock_guard<std::mutex> g(env.target.mu);
            // Runs for every answer of the target but alters only those to Get Features. It refers
            // to the current row, so it has to be removed before the row ends.
            env.target.tamper = [&](uint16_t, const uint8_t *cmd, nvmf_test_cqe &cqe,
                                    std::vector<nvmf_test_cqe> &extra) {
                if (cmd[0] == NVMF_OPC_GET_FEATURES)
                    r.tamper(cqe, extra);
            };
            env.target.features[7] = 0x00030003;
        }
        // The previous row ended with one more Get Features, whose capsule would satisfy the wait
        // below before this row's command had gone out.
        env.target.clear_capsules();
        std::atomic<int> rc{1};
        uint32_t dw0 = 0;
        ::testing::internal::CaptureStderr();
        // The call blocks until its answer comes, so it gets a thread of its own and this one
        // stays free to inject that answer.
        std::thread t([&] { rc = nvme_ctrl_get_feature_cmd(env.ctrl, 7, &dw0); });
        if (!r.answered) {
            // The real answer follows the hostile one, with the CID the command went out with.
            ASSERT_TRUE(env.target.wait_capsule([](auto &c) { return c.cmd[0] == NVMF_OPC_GET_FEATURES; }));
            // The newest capsule is the waiting command. Its bytes 2-3 hold the CID, which the
            // good answer repeats in bytes 12-13; bytes 0 and 2 set to 3 make dword 0 the
            // little-endian 0x00030003, the same value the untampered answer carries.
            auto sent = env.target.capsules().back();
            nvmf_test_cqe good{};
            good[0] = 3;
            good[2] = 3;
            good[12] = sent.cmd[2];
            good[13] = sent.cmd[3];
            env.target.inject(0, good);
        }
        t.join();
        EXPECT_TRUE(env.target.drain()); // the duplicate comes after the answer
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc.load(), 0);
        EXPECT_EQ(dw0, 0x00030003u);
        EXPECT_NE(err.find(r.log), std::string::npos) << err;
        {
            std::lock_guard<std::mutex> g(env.target.mu);
            // Under the mutex, so the target cannot be inside the callback while it is replaced.
            // The command below then gets an ordinary answer.
            env.target.tamper = nullptr;
        }
        env.target.clear_capsules();
        // All 32 requests are back, so the dropped answer neither leaked one nor gave one back
        // twice; the next command shows that the queue still works.
        EXPECT_EQ(env.free_requests(0), 32);
        EXPECT_EQ(nvme_ctrl_get_feature_cmd(env.ctrl, 7, &dw0), 0);
    }
}

// A waiter whose answer does not come is woken with a failure by whatever ends the wait; its request is
// freed only after it has given it back, and a late answer does not reach another command.
TEST_F(transport_test, waiters_are_woken_when_the_wait_cannot_end)
{
    ASSERT_EQ(env.up(1), 0);
    // Each row blocks a sender on a held Keep Alive, ends the wait in its own way and names the
    // result the sender must see. The order matters, as each row starts from the queue state the
    // one before it left.
    struct row {
        const char *name;
        uint16_t qid;
        std::function<void()> end_wait;
        int want;
    } rows[] = {
        {"deactivate", 1, [&] { env.ctrl->ops.deactivate_queue(env.ctrl, 1); }, -ECONNABORTED},
        {"destroy", 1, [&] { env.ctrl->ops.destroy_queue(env.ctrl, 1); }, -ENOTCONN},
        {"short receive ends the completion handling", 1,
         [&] {
             nvmf_test_cqe junk{};
             env.target.inject(1, junk, 8);
         },
         -ENOTCONN},
        {"admin time-out", 0, [] {}, -ETIMEDOUT},
    };
    // Set only after the queues are up. The last row does nothing to end its wait, so this limit
    // of 300 ms has to.
    env.ctrl->admin_timeout_ms = 300;
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        // Brings queue 1 back to connected. The first row finds it so; deactivating leaves it
        // created, so the second row only activates it; destroying leaves it idle and the short
        // receive leaves it broken, so the third and fourth rows build it anew. Destroying an idle
        // queue is harmless and returns 0.
        if (env.ctrl->queues[1].state == NVMF_RDMA_QUEUE_IDLE || env.ctrl->queues[1].broken.load()) {
            env.ctrl->ops.destroy_queue(env.ctrl, 1);
            ASSERT_EQ(env.up(1), 0);
        } else if (env.ctrl->queues[1].state == NVMF_RDMA_QUEUE_CREATED) {
            ASSERT_EQ(env.ctrl->ops.activate_queue(env.ctrl, 1), 0);
        }
        {
            std::lock_guard<std::mutex> g(env.target.mu);
            env.target.hold[NVMF_OPC_KEEP_ALIVE] = true;
        }
        // The sender keeps its request across the end of the wait, as a real caller would. It
        // returns 1 if it gets no request, which no row expects.
        auto sender = std::async(std::launch::async, [&] {
            nvmf_rdma_request *req = env.ctrl->ops.get_request(env.ctrl, r.qid, 1);
            if (!req)
                return 1;
            nvme_build_keep_alive(req->cmd);
            uint8_t cqe[16];
            int rc = env.ctrl->ops.send_cmd_sync(env.ctrl, r.qid, req, nullptr, 0, cqe);
            usleep(20000); // still holding the request while the queue goes away
            env.ctrl->ops.put_request(env.ctrl, r.qid, req);
            return rc;
        });
        // Ending the wait before the command is out would test a refused send instead of a woken
        // waiter.
        ASSERT_TRUE(env.target.wait_capsule([&](auto &c) { return c.cmd[0] == NVMF_OPC_KEEP_ALIVE; }));
        ::testing::internal::CaptureStderr();
        r.end_wait();
        EXPECT_EQ(sender.get(), r.want);
        ::testing::internal::GetCapturedStderr();
        // The sender has already put its request back, yet it does not count as free: the target
        // may still answer that CID, and a new command using it would take the late answer for its
        // own.
        if (r.qid == 0) {
            // The abandoned request comes back only with its late answer.
            EXPECT_EQ(env.free_requests(0), 31);
            {
                std::lock_guard<std::mutex> g(env.target.mu);
                env.target.hold.clear();
            }
            env.target.release_held(NVMF_OPC_KEEP_ALIVE);
            // The late answer is handled on another thread, so the count is polled, for about 30
            // seconds at most.
            for (int i = 0; i < 30000 && env.free_requests(0) != 32; i++)
                usleep(1000);
            EXPECT_EQ(env.free_requests(0), 32);
        }
        {
            std::lock_guard<std::mutex> g(env.target.mu);
            env.target.hold.clear();
        }
        // In the queue 1 rows the held answer leaves only now, when its waiter is gone and the
        // queue has been deactivated, destroyed or broken. The hold is lifted first, so later Keep
        // Alives are answered normally.
        env.target.release_held(NVMF_OPC_KEEP_ALIVE);
        env.target.clear_capsules();
    }
    // After the completion handling ended nothing more is sent on that queue.
    env.target.inject(1, nvmf_test_cqe{}, 8);
    // The flag is set by the completion handling, not by this thread, so it is polled for about a
    // second before the send below relies on it.
    for (int i = 0; i < 1000 && !env.ctrl->queues[1].broken.load(); i++)
        usleep(1000);
    // A broken queue still hands out requests; it is the send that refuses, and the request has to
    // be given back as usual.
    nvmf_rdma_request *req = env.ctrl->ops.get_request(env.ctrl, 1, 1);
    ASSERT_NE(req, nullptr);
    nvme_build_keep_alive(req->cmd);
    EXPECT_EQ(env.ctrl->ops.send_cmd_sync(env.ctrl, 1, req, nullptr, 0, nullptr), -ENOTCONN);
    env.ctrl->ops.put_request(env.ctrl, 1, req);
}

// Work completions the connection reports, through the transport's own completion handling: an error on a
// send wakes its waiter and marks the queue broken (a flush silently), so nothing more is sent on it; a
// completion it cannot place ends the handling.
TEST_F(transport_test, completion_errors)
{
    ASSERT_EQ(env.up(1), 0);
    // An error on a send belongs to one request, so its waiter gets -EIO. The receive error and
    // the unexpected opcode name no command; they end the handling, and whoever still waits gets
    // -ENOTCONN. The numbers in the log texts are the verbs values: 12 for exceeded retries, 1 for
    // a local length error, 2 for an RDMA read.
    struct row {
        const char *name;
        int status;
        int opcode;
        bool by_cid; // the work completion names the waiting request, else receive slot 0
        int want;
        const char *log; // nullptr: no line about the completion at all
    } rows[] = {
        {"flushed send", IBV_WC_WR_FLUSH_ERR, IBV_WC_SEND, true, -EIO, nullptr},
        {"send retries exceeded", IBV_WC_RETRY_EXC_ERR, IBV_WC_SEND, true, -EIO, "received 12 comp status"},
        {"receive in error", IBV_WC_LOC_LEN_ERR, IBV_WC_RECV, false, -ENOTCONN, "received 1 comp status"},
        {"unexpected opcode", IBV_WC_SUCCESS, IBV_WC_RDMA_READ, false, -ENOTCONN,
         "Received an unexpected completion with opcode: 2"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        // Each row leaves the queue broken, and a broken queue does not recover by itself, so it
        // is destroyed and connected again.
        env.ctrl->ops.destroy_queue(env.ctrl, 1);
        ASSERT_EQ(env.up(1), 0);
        {
            std::lock_guard<std::mutex> g(env.target.mu);
            // With the answer held back, only the injected completion can wake the sender.
            env.target.hold[NVMF_OPC_KEEP_ALIVE] = true;
        }
        env.target.clear_capsules();
        auto sender = std::async(std::launch::async, [&] {
            nvmf_rdma_request *req = env.ctrl->ops.get_request(env.ctrl, 1, 1);
            if (!req)
                return 1;
            nvme_build_keep_alive(req->cmd);
            int rc = env.ctrl->ops.send_cmd_sync(env.ctrl, 1, req, nullptr, 0, nullptr);
            env.ctrl->ops.put_request(env.ctrl, 1, req);
            return rc;
        });
        ASSERT_TRUE(env.target.wait_capsule([](auto &c) { return c.cmd[0] == NVMF_OPC_KEEP_ALIVE; }));
        // A send completion has to name the request that is waiting, so its CID is read from bytes
        // 2-3 of the capsule just recorded.
        uint16_t cid = nvmf_le16(&env.target.capsules().back().cmd[2]);
        ::testing::internal::CaptureStderr();
        env.target.inject_wc(1, r.status, r.opcode, r.by_cid ? cid : 0);
        if (!r.by_cid) {
            // Broken but still waiting: the handling that ended wakes it.
            EXPECT_EQ(sender.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        }
        EXPECT_EQ(sender.get(), r.want);
        // The log is read only after everything due has been delivered, since a line written later
        // would be missed.
        EXPECT_TRUE(env.target.drain());
        std::string err = ::testing::internal::GetCapturedStderr();
        // Flushed sends are what a connection going down normally produces, so that row must log
        // no completion status at all.
        if (r.log)
            EXPECT_NE(err.find(r.log), std::string::npos) << err;
        else
            EXPECT_EQ(err.find("comp status"), std::string::npos) << err;
        EXPECT_TRUE(env.ctrl->queues[1].broken.load());
        nvmf_rdma_request *req = env.ctrl->ops.get_request(env.ctrl, 1, 1);
        ASSERT_NE(req, nullptr);
        nvme_build_keep_alive(req->cmd);
        // Removes the Keep Alive of this row, so that the empty list below speaks only for the
        // refused send.
        env.target.clear_capsules();
        EXPECT_EQ(env.ctrl->ops.send_cmd_sync(env.ctrl, 1, req, nullptr, 0, nullptr), -ENOTCONN);
        env.ctrl->ops.put_request(env.ctrl, 1, req);
        EXPECT_TRUE(env.target.capsules().empty()) << "nothing sent on a broken queue";
        {
            std::lock_guard<std::mutex> g(env.target.mu);
            env.target.hold.clear();
        }
        // Lets the Keep Alive still held by the target go, so that it is not left over for the
        // next row.
        env.target.release_held(NVMF_OPC_KEEP_ALIVE);
    }
}

// The transport's own queue states around its wire: a connection that fails leaves the queue idle with
// nothing held, and a later creation works.
TEST_F(transport_test, failed_connect_leaves_the_queue_idle)
{
    {
        std::lock_guard<std::mutex> g(env.target.mu);
        // The target accepts the connection but offers no receive entries, so the failure comes
        // after the wire has connected and everything set up by then has to be undone.
        env.target.crqsize = 0;
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(env.ctrl->ops.create_queue(env.ctrl, 1, 32), -1);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("queue 1: NVMe-oF target accepted with a receive queue size of 0"), std::string::npos) << err;
    EXPECT_EQ(env.ctrl->queues[1].state, NVMF_RDMA_QUEUE_IDLE);
    // No request pool is left behind, and to the two calls below the queue looks as if it had
    // never been created: activation is refused and destruction has nothing to do.
    EXPECT_EQ(env.ctrl->queues[1].reqs, nullptr);
    EXPECT_EQ(env.ctrl->ops.activate_queue(env.ctrl, 1), -107);
    EXPECT_EQ(env.ctrl->ops.destroy_queue(env.ctrl, 1), 0);
    {
        std::lock_guard<std::mutex> g(env.target.mu);
        env.target.crqsize = 16;
    }
    ASSERT_EQ(env.up(1), 0);
    // A connected queue refuses a second creation just as a merely created one does, and the depth
    // of 16 below is unchanged by the attempt.
    EXPECT_EQ(env.ctrl->ops.create_queue(env.ctrl, 1, 32), -114);
    EXPECT_EQ(env.ctrl->queues[1].depth, 16);
    // Destroying a connected queue directly, without deactivating it first, also ends in the idle
    // state with the pool released.
    EXPECT_EQ(env.ctrl->ops.destroy_queue(env.ctrl, 1), 0);
    EXPECT_EQ(env.ctrl->queues[1].state, NVMF_RDMA_QUEUE_IDLE);
    EXPECT_EQ(env.ctrl->queues[1].reqs, nullptr);
}

// Address resolution as the connection manager gets it: the families it can resolve, and the others.
TEST(transport_addr, parse_families_and_failures)
{
    // The log column has three meanings: null leaves stderr unchecked, an empty string demands
    // silence, and other text has to appear in it. The result 22 is a positive EINVAL for families
    // that are refused before the resolver is asked.
    struct row {
        const char *name;
        uint32_t adrfam;
        const char *host;
        const char *service;
        int want;
        int family;
        const char *log;
    } rows[] = {
        {"IPv4", 1, "192.0.2.7", "4420", 0, AF_INET, nullptr},
        {"IPv4 without a service", 1, "192.0.2.7", nullptr, 0, AF_INET, nullptr},
        {"IPv6", 2, "2001:db8::7", "4420", 0, AF_INET6, nullptr},
        {"family 0", 0, "192.0.2.7", "4420", 22, 0, ""},
        {"family 3 (InfiniBand)", 3, "192.0.2.7", "4420", 22, 0, ""},
        {"family 4 (Fibre Channel)", 4, "192.0.2.7", "4420", 22, 0, ""},
        {"IPv6 text as IPv4", 1, "2001:db8::7", "4420", EAI_NONAME, 0, "getaddrinfo failed: "},
        {"IPv4 text as IPv6", 2, "192.0.2.7", "4420", EAI_ADDRFAMILY, 0, "getaddrinfo failed: "},
        {"service not a port", 1, "192.0.2.7", "no-such-service-here", EAI_SERVICE, 0, "getaddrinfo failed: "},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        sockaddr_storage out{};
        ::testing::internal::CaptureStderr();
        int rc = nvmf_rdma_parse_addr(&out, r.adrfam, r.host, r.service);
        std::string err = ::testing::internal::GetCapturedStderr();
        if (r.want == 0 || r.want == 22) {
            EXPECT_EQ(rc, r.want);
        } else {
            // The exact code depends on the C library's resolver, so any failure will do; the
            // value in the row only tells these cases from 0 and 22.
            EXPECT_NE(rc, 0); // the resolver's own code for it
        }
        if (r.log && *r.log) {
            EXPECT_NE(err.find(r.log), std::string::npos) << err;
        } else if (r.log) {
            EXPECT_EQ(err, "");
        }
        if (r.want == 0) {
            EXPECT_EQ(out.ss_family, r.family);
            if (r.family == AF_INET) {
                auto *in = reinterpret_cast<sockaddr_in *>(&out);
                // The port is stored in network byte order. Without a service it stays 0.
                EXPECT_EQ(ntohs(in->sin_port), r.service ? 4420 : 0);
            }
        }
    }
}

// Keep Alives and event requests sent this way have no waiter: their completion posts a semaphore
// of the controller and puts the request back itself, which is why this test never calls
// put_request.
TEST_F(transport_test, keep_alive_and_event_answers_post_the_object_semaphores)
{
    nvmf_rdma_request *req = env.ctrl->ops.get_request(env.ctrl, 0, 0);
    ASSERT_NE(req, nullptr);
    nvme_build_keep_alive(req->cmd);
    ASSERT_EQ(env.ctrl->ops.send_cmd_async(env.ctrl, 0, req, nullptr, 0), 0);
    ASSERT_EQ(sem_wait(&env.ctrl->ka_sem), 0);
    // Checked right after the semaphore, so the request has to be back in the pool before the
    // post; otherwise 31 could be seen here.
    EXPECT_EQ(env.free_requests(0), 32);

    {
        std::lock_guard<std::mutex> g(env.target.mu);
        // The answer comes 50 ms late, so the submission returns well before its event arrives.
        env.target.delay_ms[NVMF_OPC_ASYNC_EVENT] = 50;
    }
    env.target.raise_aen(0x00000002); // before any request: kept for the next one
    ASSERT_EQ(nvme_ctrl_submit_async_event_cmd(env.ctrl), 0);
    ASSERT_EQ(sem_wait(&env.ctrl->aen_sem), 0);
    // The event's dword 0 has to be stored before the semaphore is posted, as the waiter reads it
    // straight after waking.
    EXPECT_EQ(env.ctrl->aen_result.load(), 2u);
    ASSERT_EQ(nvme_ctrl_submit_async_event_cmd(env.ctrl), 0);
    ASSERT_TRUE(env.target.wait_capsule([](auto &c) { return c.cmd[0] == NVMF_OPC_ASYNC_EVENT; }));
    // The capsule of the first event request is still on record, so it is the held count that
    // shows the second one has arrived. With no event pending the target keeps it.
    for (int i = 0; i < 30000 && env.target.held_count(NVMF_OPC_ASYNC_EVENT) == 0; i++)
        usleep(1000);
    EXPECT_EQ(env.target.held_count(NVMF_OPC_ASYNC_EVENT), 1);
    EXPECT_EQ(env.free_requests(0), 31) << "one request outstanding with the target";
}

// Many senders on one queue, each with its own request, all answered to the right one.
TEST_F(transport_test, concurrent_senders_get_their_own_answers)
{
    env.target.add_namespace(1, 4096, 9);
    ASSERT_EQ(env.up(1, 16), 0);
    std::vector<std::thread> ts;
    std::atomic<int> bad{0};
    // Eight senders with one request each take at most 8 of the 16. Each of them writes a block
    // and reads it back, 50 times over.
    for (int t = 0; t < 8; t++) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < 50; i++) {
                // Gives each thread its own blocks, 0 to 399 in all: thread 3 in round 7 uses
                // block 157. No sender can overwrite what another is about to read.
                uint64_t slba = (uint64_t)(t * 50 + i);
                // The write comes first and is complete before the read of the same block is sent.
                for (int write = 1; write >= 0; write--) {
                    nvmf_rdma_request *req = nullptr;
                    while (!(req = env.ctrl->ops.get_request(env.ctrl, 1, 1)))
                        std::this_thread::yield();
                    memset(req->cmd, 0, 64);
                    req->cmd[0] = write ? 0x01 : 0x02;
                    // Byte 4 is the low byte of the NSID and bytes 40-47 are the starting LBA. The
                    // block count is zero-based, so the zero left by the memset means one block of
                    // 512 bytes.
                    req->cmd[4] = 1;
                    memcpy(req->cmd + 40, &slba, 8);
                    // A write fills the block with the low byte of its LBA, so block 300 holds
                    // 0x2C. Before a read the buffer is set to 0xEE, so for that block a read that
                    // brings no data shows up in the check of the last byte.
                    memset(req->payload, write ? (int)(slba & 0xFF) : 0xEE, 512);
                    uint8_t cqe[16] = {};
                    // Bit 0 of byte 14 is the phase tag and not part of the status, so both 0 and
                    // 1 pass. Bytes 12-13 have to repeat the sender's own CID, which catches an
                    // answer handed to the wrong waiter.
                    if (env.ctrl->ops.send_cmd_sync(env.ctrl, 1, req, req->payload, 512, cqe) != 0 || cqe[14] > 1 ||
                        (uint16_t)(cqe[12] | cqe[13] << 8) != req->id)
                        bad++;
                    if (!write && req->payload[511] != (uint8_t)(slba & 0xFF))
                        bad++;
                    // Given back only after the payload was checked, since another sender may take
                    // the request at once and overwrite its buffer.
                    env.ctrl->ops.put_request(env.ctrl, 1, req);
                }
            }
        });
    }
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    // After 800 commands the whole pool is back, so no request was lost or returned twice under
    // contention.
    EXPECT_EQ(env.free_requests(1), 16);
}

} // namespace
