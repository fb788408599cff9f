// Queue-type layers and the queue count of a device.
#include <string>

#include <gtest/gtest.h>

#include "device/nvme_emu_dev.h"
#include "device/nvme_emu_qops.h"
#include "foundation/config.h"
#include "tests/device/sim_env.h"

namespace {

// Neither handler is called in these tests. The clone test compares their addresses to tell which
// template a queue received, and their different bodies keep a linker that folds identical
// functions from giving both the same address.
int admin_handler(nvme_emu_qops *, uint32_t, const void *, uint32_t)
{
    return 1;
}
int io_handler(nvme_emu_qops *, uint32_t, const void *, uint32_t)
{
    return 2;
}

// A successful add writes the type into the ops it is given, so io.type goes from 0 to 1 here. A
// refused type returns -1 before touching the ops or either slot.
TEST(qtype, add_refuses_unknown_types_and_keeps_the_slots)
{
    nvme_emu_dev dev{};
    nvme_emu_qops admin{}, io{}, bad{};
    ASSERT_EQ(nvme_emu_queue_type_add(&dev, NVME_EMU_QUEUE_SQE_ONLY, true, &admin), 0);
    ASSERT_EQ(nvme_emu_queue_type_add(&dev, NVME_EMU_QUEUE_NVME2NVMF, false, &io), 0);
    EXPECT_EQ(io.type, 1u);

    // 7 differs from both the zero of a fresh struct and the refused type 3, so a write made ahead
    // of the type check would show.
    bad.type = 7;
    std::string log = captured_log([&] { EXPECT_EQ(nvme_emu_queue_type_add(&dev, 3, false, &bad), -1); });
    EXPECT_NE(log.find("unsupported queue type 3"), std::string::npos) << log;
    EXPECT_EQ(bad.type, 7u);
    EXPECT_EQ(dev.admin_qops, &admin);
    EXPECT_EQ(dev.io_qops, &io);
}

TEST(qtype, del_empties_one_slot_admin_first)
{
    nvme_emu_dev dev{};
    nvme_emu_qops admin{}, io{};
    ASSERT_EQ(nvme_emu_queue_type_add(&dev, NVME_EMU_QUEUE_SQE_ONLY, true, &admin), 0);

    // Only the admin slot is filled, with type 0, while the IO slot is still null. Deleting type 1
    // therefore has to cope with an empty slot, and logs the miss without clearing admin.
    std::string log = captured_log([&] { nvme_emu_queue_type_del(&dev, NVME_EMU_QUEUE_NVME2NVMF); });
    EXPECT_NE(log.find("queue type NVME2NVMF not found"), std::string::npos) << log;
    EXPECT_EQ(dev.admin_qops, &admin);

    // "sqe_only": both slots hold type 0; the controller's two deletions empty admin, then IO.
    ASSERT_EQ(nvme_emu_queue_type_add(&dev, NVME_EMU_QUEUE_SQE_ONLY, false, &io), 0);
    nvme_emu_queue_type_del(&dev, NVME_EMU_QUEUE_SQE_ONLY);
    EXPECT_EQ(dev.admin_qops, nullptr);
    EXPECT_EQ(dev.io_qops, &io);
    nvme_emu_queue_type_del(&dev, NVME_EMU_QUEUE_SQE_ONLY);
    EXPECT_EQ(dev.io_qops, nullptr);

    // Both slots are empty by now, and 9 has no name, so the log falls back to UNKNOWN.
    log = captured_log([&] { nvme_emu_queue_type_del(&dev, 9); });
    EXPECT_NE(log.find("queue type UNKNOWN not found"), std::string::npos) << log;
}

// Queue 0 copies the admin template and a nonzero id such as 5 copies the IO one. Clone then
// stamps qid and dev on the copy, which is why the template must still show qid 0 and a null dev.
TEST(qtype, clone_takes_the_template_of_the_queue_layer)
{
    nvme_emu_dev dev{};
    nvme_emu_qops admin{}, io{};
    admin.sqe_handler = admin_handler;
    admin.page_shift = 99; // templates carry no geometry; the copy is what matters
    io.sqe_handler = io_handler;
    ASSERT_EQ(nvme_emu_queue_type_add(&dev, NVME_EMU_QUEUE_SQE_ONLY, true, &admin), 0);
    ASSERT_EQ(nvme_emu_queue_type_add(&dev, NVME_EMU_QUEUE_NVME2NVME_RTARGET, false, &io), 0);

    nvme_emu_qops q0{}, q5{};
    nvme_emu_qops_clone(&dev, &q0, 0);
    nvme_emu_qops_clone(&dev, &q5, 5);
    EXPECT_EQ(q0.sqe_handler, admin_handler);
    EXPECT_EQ(q0.type, 0u);
    EXPECT_EQ(q0.qid, 0u);
    EXPECT_EQ(q0.dev, &dev);
    EXPECT_EQ(q5.sqe_handler, io_handler);
    EXPECT_EQ(q5.type, 2u);
    EXPECT_EQ(q5.qid, 5u);
    EXPECT_EQ(q5.dev, &dev);
    EXPECT_EQ(admin.qid, 0u); // the template stays untouched
    EXPECT_EQ(admin.dev, nullptr);
}

// With a config the count is num_queues plus one for the admin queue, capped by the smaller of
// max_sqs and max_cqs: 8 gives 9, while 32 gives 33 and is cut to 32. Without a config it is 2
// under the same cap. For 0xFFFFFFFF a 32-bit plus one would wrap to 0, yet the result must be the
// cap, 64.
TEST(qtype, queue_count)
{
    struct {
        uint32_t max_sqs, max_cqs;
        bool with_config;
        uint32_t num_queues;
        uint32_t expect;
    } cases[] = {
        {64, 32, true, 32, 32}, {64, 32, true, 8, 9},  {64, 32, false, 0, 2}, {1, 64, true, 32, 1},
        {0, 64, true, 32, 0},   {0, 0, false, 0, 0},   {64, 64, true, 63, 64}, {64, 64, true, 0xFFFFFFFFu, 64},
    };
    for (const auto &c : cases) {
        nvme_emu_dev dev{};
        dev.max_sqs = c.max_sqs;
        dev.max_cqs = c.max_cqs;
        kest_config config{};
        config.num_queues = c.num_queues;
        // A start value that no case expects shows that the count is written even when the result
        // is 0.
        uint32_t count = 12345;
        nvme_emu_set_num_queues(&dev, c.with_config ? &config : nullptr, &count);
        EXPECT_EQ(count, c.expect) << c.max_sqs << "/" << c.max_cqs << " num_queues " << c.num_queues;
    }
}

TEST(qtype, names)
{
    EXPECT_STREQ(nvme_emu_queue_type_name(0), "SQE_ONLY");
    EXPECT_STREQ(nvme_emu_queue_type_name(1), "NVME2NVMF");
    EXPECT_STREQ(nvme_emu_queue_type_name(2), "NVME2NVME+RTARGET");
    EXPECT_STREQ(nvme_emu_queue_type_name(3), "UNKNOWN");
}

} // namespace
