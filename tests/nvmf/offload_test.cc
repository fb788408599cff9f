// "cc_remote": an IO queue of an offloading device is linked to the emulated SQ of its id while connected.
#include "tests/device/emu_fixture.h"
#include "tests/nvmf/nvmf_fixture.h"

namespace {

class offload_test : public emu_fixture {
protected:
    void SetUp() override
    {
        emu_fixture::SetUp();
        io_type_ = NVME_EMU_QUEUE_NVME2NVME_RTARGET;
        ASSERT_NE(open_dev(), nullptr);
        ASSERT_EQ(nvme_emu_dev_start(dev_), 0);
    }
};

TEST_F(offload_test, io_queue_is_linked_while_connected)
{
    queue_pair q;
    ASSERT_EQ(create_cq(q, 1, 8), 0);
    ASSERT_EQ(create_sq(q, 1), 0);
    queues_.push_back(std::make_unique<queue_pair>(std::move(q)));

    nvmf_model_env env(2, dev_);
    ASSERT_NE(env.ctrl, nullptr);
    EXPECT_EQ(env.ctrl->queues[0].mode, NVMF_RDMA_QUEUE_MODE_PLAIN);
    ASSERT_EQ(env.ctrl->queues[1].mode, NVMF_RDMA_QUEUE_MODE_OFFLOAD);
    ASSERT_EQ(env.up(0), 0);
    ASSERT_EQ(env.ctrl->ops.create_queue(env.ctrl, 1, 8), 0);
    ibv_qp fake_qp{};
    fake_qp.qp_num = 0x77;
    env.ctrl->queues[1].qp = &fake_qp; // the in-process target makes no queue pair of its own

    // A link the device refuses keeps the queue created, with the failure as the result.
    ASSERT_EQ(kestsim::faults().set("modify_sq", 1), 0);
    EXPECT_NE(env.ctrl->ops.activate_queue(env.ctrl, 1), 0);
    EXPECT_EQ(env.ctrl->queues[1].state, NVMF_RDMA_QUEUE_CREATED);
    kestsim::faults().clear();

    ASSERT_EQ(env.ctrl->ops.activate_queue(env.ctrl, 1), 0);
    EXPECT_EQ(env.ctrl->queues[1].state, NVMF_RDMA_QUEUE_CONNECTED);
    // Linked: the SQ takes no second queue pair.
    ibv_qp other{};
    other.qp_num = 0x78;
    EXPECT_EQ(nvme_emu_attach_sq_qp(dev_, 1, &other), -1);

    // An unlink the device refuses keeps the queue connected.
    ASSERT_EQ(kestsim::faults().set("modify_sq", 1), 0);
    EXPECT_EQ(env.ctrl->ops.deactivate_queue(env.ctrl, 1), 0);
    EXPECT_EQ(env.ctrl->queues[1].state, NVMF_RDMA_QUEUE_CONNECTED);
    kestsim::faults().clear();
    EXPECT_EQ(env.ctrl->ops.deactivate_queue(env.ctrl, 1), 0);
    EXPECT_EQ(env.ctrl->queues[1].state, NVMF_RDMA_QUEUE_CREATED);
    EXPECT_EQ(nvme_emu_attach_sq_qp(dev_, 1, &other), 0) << "unlinked, so another queue pair may link";
    EXPECT_EQ(nvme_emu_detach_sq_qp(dev_, 1), 0);
    env.ctrl->ops.destroy_queue(env.ctrl, 1);
    env.ctrl->queues[1].qp = nullptr;
}

} // namespace
