// The virtio-fs controller's own rules: tag checks, device type, the request-queue count in its 16-bit
// register field, and the refusal of every host request.
#include <linux/virtio_config.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "virtio/virtio_fs_ctrl.h"

namespace {

// Starts from a zeroed struct, so a field not set here reaches the init call as 0 or null. The
// strings are kept as pointers, so the caller's tag has to outlive the returned struct.
virtio_fs_ctrl_init_attr attr_with(const char *tag, const char *type = "none")
{
    virtio_fs_ctrl_init_attr a = {};
    a.emu_manager = "kestsim0";
    a.vf_index = -1;
    a.dev_type = type;
    a.num_threads = 1;
    a.tag = tag;
    return a;
}

TEST(VfsCtrl, AMissingOrTooLongTagRefusesTheController)
{
    // 37 characters is one past the limit, the shortest tag that must be refused for its length.
    std::string t37(37, 't');
    struct row {
        const char *tag;
        const char *line;
    } rows[] = {
        {nullptr, "Please specify the 'tag' value."},
        {t37.c_str(), "Tag value too long (max 36 chars)"},
    };
    for (auto &r : rows) {
        virtio_fs_ctrl_init_attr a = attr_with(r.tag);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(virtio_fs_ctrl_init(&a), nullptr);
        EXPECT_NE(::testing::internal::GetCapturedStderr().find(r.line), std::string::npos) << r.line;
    }
}

TEST(VfsCtrl, RegistersKeepA36CharacterTagWithoutTerminatorAndNeverWrapTheRequestQueues)
{
    std::string t36(36, 'x');
    t36[0] = 'A';
    t36[35] = 'Z';
    // The expected count is num_queues minus the high-priority queue. For 70000 that is 69999,
    // which a plain 16-bit cast would turn into 4463 instead of 65535.
    struct row {
        uint32_t num_queues;
        uint16_t request_queues;
    } rows[] = {
        {2, 1},          // one high-priority queue and one request queue
        {9, 8},          //
        {1, 0},          // below the minimum: the library's default
        {0, 0},          // not given: the library's default, never 65535
        {70000, 65535},  // beyond the field: its largest value
    };
    for (auto &r : rows) {
        virtio_fs_regs_params p = {r.num_queues, 64, t36.c_str(), 0};
        kest_init_regs regs;
        // The nonzero fill exposes a checked field that the setter leaves unwritten; zeroed memory
        // would hide missing padding.
        memset(&regs, 0xA5, sizeof(regs));
        virtio_fs_regs_set(&p, &regs);
        EXPECT_EQ(regs.virtio_fs.num_request_queues, r.request_queues) << r.num_queues;
        EXPECT_EQ(regs.virtio_fs.features, 1ull << VIRTIO_F_VERSION_1);
        EXPECT_EQ(regs.virtio_fs.queue_size, 64);
        // A 36-character tag leaves no room for a terminator, so a string compare could read past
        // the field.
        EXPECT_EQ(memcmp(regs.virtio_fs.tag, t36.data(), 36), 0);
    }
    virtio_fs_regs_params p = {2, 0, "short", 1};
    kest_init_regs regs;
    memset(&regs, 0xA5, sizeof(regs));
    virtio_fs_regs_set(&p, &regs);
    EXPECT_EQ(regs.virtio_fs.features, 0u);
    EXPECT_STREQ(regs.virtio_fs.tag, "short") << "a shorter tag is zero-padded";
    // Byte 35 is the last of the tag's 36, so the padding has to reach the end and not just
    // terminate the string.
    EXPECT_EQ(regs.virtio_fs.tag[35], 0);
}

TEST(VfsCtrl, EveryHostRequestIsRefusedWithNoDevice)
{
    virtio_fs_ctrl ctrl = {};
    kest_virtio_fs_req req = {};
    // -19 is -ENODEV on Linux.
    EXPECT_EQ(virtio_fs_dev_ops.handle_req(&ctrl, &req), -19);
    void *buf = virtio_fs_dev_ops.dma_malloc(8192);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ((uintptr_t)buf % 4096, 0u);
    virtio_fs_dev_ops.dma_free(buf);
}

} // namespace
