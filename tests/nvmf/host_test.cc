// The controller over the NVMe-oF backend and the in-process target, on the simulated adapter, played by the
// host library: IO that reaches a queue whose fabric counterpart is still connecting.
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nvme/types.h>

#include "device/pci_mgr.h"
#include "foundation/config.h"
#include "io/nvme_emu_io_driver.h"
#include "nvme/nvme_ctrl.h"
#include "nvmf/nvme_fabrics.h"
#include "nvmf/nvmf_rdma.h"
#include "platform/kest/host/nvme_host.h"
#include "platform/kest/lib/kestsim.h"
#include "platform/kest/tests/sim_env.h"
#include "tests/common/ctrl_runner.h"
#include "tests/common/sim_config.h"
#include "tests/nvmf/nvmf_test_target.h"

namespace {

using kesthost::host_buf;

// One poll group served by one poller thread, as the stand-alone program runs a controller with one IO core.
class nvmf_host_test : public ::testing::Test {
protected:
    void start(uint32_t ka_timeout_ms)
    {
        char json[512];
        snprintf(json, sizeof(json),
                 "{ \"ctrl\": { \"rdma_device\": \"kestsim0\", \"offload\": false, \"mdts\": 3, \"nr_io_queues\": 4 },"
                 "  \"backends\": [ { \"type\": \"nvmf_rdma\", \"name\": \"%s\", \"paths\": [ { \"addr\": \"192.0.2.1\","
                 "    \"port\": 4420, \"nqn\": \"nqn.2024-01.io.qorv:host-test\", \"ka_timeout_ms\": %u } ] } ] }",
                 target.subnqn.c_str(), ka_timeout_ms);
        cfg = kesttest::sim_config(env, json);
        ASSERT_NE(cfg, nullptr);
        target.add_namespace(1, 2048, 9);
        nvme_ctrl_init_attr attr = {};
        attr.config = cfg;
        attr.num_pgs = 1;
        ctrl = nvme_ctrl_init(&attr);
        ASSERT_NE(ctrl, nullptr);
        target.attach(static_cast<nvmf_emu_ctrl *>(ctrl->driver->eps[0].backend));
        runner.run(ctrl, [](nvme_ctrl *c) { nvme_ctrl_progress_io(c, 0); });
        int err = 0;
        fn = kesthost::function::open("kestsim0/pf0", kesthost::kind::nvme, &err);
        ASSERT_NE(fn, nullptr) << err;
        host = std::make_unique<kesthost::nvme_host>(*fn);
        host->set_command_timeout(30000);
    }

    void TearDown() override
    {
        target.release_held(NVMF_OPC_FABRICS); // a Connect still held would hold the queues' deletion
        for (auto &b : bufs)
            fn->free(b);
        host.reset();
        if (!runner.finish(ctrl, std::chrono::seconds(30))) {
            (void)fn.release();
            (void)env.release();
            return;
        }
        fn.reset();
        kest_config_destroy(cfg);
        qorv_kest_pci_manager_clear();
        EXPECT_EQ(kestsim::misuse().total(), 0u);
        env.reset();
    }

    host_buf buf(size_t len, uint8_t seed)
    {
        host_buf b;
        EXPECT_EQ(fn->alloc(len, 4096, b), 0);
        bufs.push_back(b);
        for (size_t i = 0; i < len; i++)
            b.ptr[i] = static_cast<uint8_t>(i * 7 + seed);
        return b;
    }

    // Two queue pairs in the one poll group; the Connect of fabric queue 2 is held by the target.
    void two_queues_with_the_second_connecting()
    {
        {
            std::lock_guard<std::mutex> g(target.mu);
            target.hold_connect.insert(2);
        }
        ASSERT_EQ(host->enable(), 0);
        ASSERT_EQ(host->create_io_queues(2, 32), 0);
        for (int i = 0; i < 20000 && target.held_count(NVMF_OPC_FABRICS) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(target.held_count(NVMF_OPC_FABRICS), 1);
    }

    // A write of one block at lba on queue qid, answered through *sf (0xFFFF until then).
    void submit_write(uint16_t qid, uint64_t lba, const host_buf &b, uint16_t *sf, std::vector<int> *order, int id)
    {
        kesthost::nvme_sqe c = {};
        c.opc = nvme_cmd_write;
        c.nsid = 1;
        c.dptr[0] = b.haddr;
        c.cdw10 = static_cast<uint32_t>(lba);
        *sf = 0xFFFF;
        ASSERT_EQ(host->submit(qid, c, [sf, order, id](const kesthost::nvme_cqe &e) {
            *sf = e.sf();
            order->push_back(id);
        }),
                  0);
    }

    // Polls queue qid until n completions have come (or 30 s).
    void reap(uint16_t qid, const std::vector<int> &order, size_t n)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (order.size() < n && std::chrono::steady_clock::now() < deadline)
            host->wait(qid, 10);
    }

    nvmf_test_target target;
    std::unique_ptr<kesttest::sim_env> env;
    kest_config *cfg = nullptr;
    nvme_ctrl *ctrl = nullptr;
    ctrl_runner runner;
    std::unique_ptr<kesthost::function> fn;
    std::unique_ptr<kesthost::nvme_host> host;
    std::vector<host_buf> bufs;
};

// While queue 2 waits for its Connect, queue 1 of the same poll group is served; queue 2's writes then
// complete in the order they came, once it is connected.
TEST_F(nvmf_host_test, io_waiting_for_its_fabric_queue_does_not_hold_the_poll_group)
{
    ASSERT_NO_FATAL_FAILURE(start(600000));
    ASSERT_NO_FATAL_FAILURE(two_queues_with_the_second_connecting());
    host_buf first = buf(512, 1), second = buf(512, 2), other = buf(512, 3), back = buf(512, 0);
    uint16_t sf_first, sf_second;
    std::vector<int> order;
    ASSERT_NO_FATAL_FAILURE(submit_write(2, 5, first, &sf_first, &order, 1));
    ASSERT_NO_FATAL_FAILURE(submit_write(2, 5, second, &sf_second, &order, 2));

    uint16_t sf = 0xFFFF;
    ASSERT_EQ(host->rw(1, true, 1, 9, 1, other, 512, &sf), 0) << "queue 1 served while queue 2 waits";
    EXPECT_EQ(sf, 0);
    ASSERT_EQ(host->rw(1, false, 1, 9, 1, back, 512, &sf), 0);
    EXPECT_EQ(sf, 0);
    EXPECT_EQ(memcmp(back.ptr, other.ptr, 512), 0);
    EXPECT_EQ(host->poll(2), 0) << "queue 2's writes still wait for their queue";
    EXPECT_EQ(target.held_count(NVMF_OPC_FABRICS), 1);

    target.release_held(NVMF_OPC_FABRICS);
    reap(2, order, 2);
    ASSERT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(sf_first, 0);
    EXPECT_EQ(sf_second, 0);
    EXPECT_EQ(memcmp(target.ns_data(1).data() + 5 * 512, second.ptr, 512), 0) << "the later write landed last";
}

// A queue that stays unconnected past the keep-alive time-out: its IO ends with an error, and the other
// queue goes on being served.
TEST_F(nvmf_host_test, io_waiting_past_the_keep_alive_time_out_fails)
{
    ASSERT_NO_FATAL_FAILURE(start(1000));
    ASSERT_NO_FATAL_FAILURE(two_queues_with_the_second_connecting());
    host_buf data = buf(512, 4);
    uint16_t sf_waiting;
    std::vector<int> order;
    ASSERT_NO_FATAL_FAILURE(submit_write(2, 5, data, &sf_waiting, &order, 1));
    reap(2, order, 1);
    ASSERT_EQ(order.size(), 1u);
    EXPECT_EQ(sf_waiting, NVME_SC_INTERNAL);
    EXPECT_EQ(target.held_count(NVMF_OPC_FABRICS), 1) << "ended while its Connect was still unanswered";
    EXPECT_NE(memcmp(target.ns_data(1).data() + 5 * 512, data.ptr, 512), 0) << "nothing was written";
    uint16_t sf = 0xFFFF;
    ASSERT_EQ(host->rw(1, true, 1, 9, 1, data, 512, &sf), 0);
    EXPECT_EQ(sf, 0);
}

} // namespace
