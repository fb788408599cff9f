// Fabrics and admin capsules, read back from the in-process target and held against libnvme's definitions:
// its structures and enums, and the very commands its own helpers build (caught at the ioctl they end in).
#include <stdarg.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <libnvme.h>
#include <linux/nvme_ioctl.h>

#include <functional>
#include <string>

#include "nvmf/nvmf_le.h"
#include "tests/nvmf/nvmf_fixture.h"

namespace {

// The tests send commands through the builders to a target in the same process and check the
// capsules it recorded. The fixture connects the admin queue before each of its tests, and last()
// fetches the newest capsule. For the libnvme side, the replaced ioctl leaves the command in
// g_seen, which is read right after the helper returns. Other tests plant values or statuses in
// the target, pass bad arguments or use up the requests; several then count the free requests to
// show that none was lost.
constexpr int kFakeFd = 0x7ff0;
nvme_passthru_cmd g_seen;
// Proves that a helper reached the ioctl: g_seen alone would still hold the command of the row
// before.
int g_seen_count;


} // namespace

// libnvme hands every admin command to the kernel through ioctl on the device's descriptor: on the fake
// descriptor the command is kept instead, and answered with success.
extern "C" int ioctl(int fd, unsigned long request, ...) __THROW
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (fd == kFakeFd && (request == NVME_IOCTL_ADMIN_CMD || request == NVME_IOCTL_ADMIN64_CMD)) {
        auto *cmd = static_cast<nvme_passthru_cmd *>(arg);
        g_seen = *cmd; // the 64-bit form shares every field up to the result
        g_seen_count++;
        return 0;
    }
    // This definition replaces the C library's for the whole test program, so calls on real
    // descriptors must still reach the kernel. syscall keeps the usual contract: -1 with errno set
    // on failure.
    return (int)syscall(SYS_ioctl, fd, request, arg);
}

namespace {

// googletest builds a new fixture object per test, so settings changed in one target do not reach
// the next test. A failed ASSERT in SetUp keeps the test body from running.
struct fabrics_test : ::testing::Test {
    nvmf_model_env env;
    void SetUp() override
    {
        ASSERT_NE(env.ctrl, nullptr);
        ASSERT_EQ(env.up(0), 0);
    }
    nvmf_test_capsule last()
    {
        auto c = env.target.capsules();
        // ASSERT cannot be used in a function that returns a value, so an empty list is recorded
        // as a failure and answered with a blank capsule instead of calling back() on nothing.
        EXPECT_FALSE(c.empty());
        return c.empty() ? nvmf_test_capsule{} : c.back();
    }
};

TEST_F(fabrics_test, connect_capsules_and_data_follow_libnvme)
{
    static_assert(sizeof(nvmf_connect_data) == NVMF_CONNECT_DATA_SIZE);
    {
        // The target's settings are changed under its mutex, and the lock ends with the block,
        // before up() needs the target to answer.
        std::lock_guard<std::mutex> g(env.target.mu);
        env.target.crqsize = 64;
    }
    ASSERT_EQ(env.up(3, 64), 0);
    auto caps = env.target.capsules();
    ASSERT_EQ(caps.size(), 2u);
    // One row per capsule in sending order: queue 0 from SetUp, then queue 3. The admin Connect
    // asks for any controller with 0xFFFF; the IO Connect must name the controller ID that the
    // admin Connect brought back, so the admin queue has to come first.
    struct {
        uint16_t qid;
        uint16_t cntlid;
    } rows[] = {{0, 0xFFFF}, {3, env.target.cntlid}};
    for (size_t i = 0; i < 2; i++) {
        const nvmf_test_capsule &c = caps[i];
        SCOPED_TRACE("qid " + std::to_string(rows[i].qid));
        EXPECT_EQ(c.qid, rows[i].qid);
        EXPECT_EQ(c.cmd[0], nvme_admin_fabrics);
        EXPECT_EQ(c.cmd[4], nvme_fabrics_type_connect);
        EXPECT_EQ(nvmf_le16(&c.cmd[40]), 0);                      // RECFMT
        EXPECT_EQ(nvmf_le16(&c.cmd[42]), rows[i].qid);            // QID
        // The field is entries minus one: queue 3 was asked for 64 and carries 63, and 31 stands
        // for an admin queue of 32.
        EXPECT_EQ(nvmf_le16(&c.cmd[44]), rows[i].qid ? 63 : 31);  // SQSIZE, 0's based
        EXPECT_EQ(c.cmd[46], 0);                             // CATTR
        EXPECT_EQ(nvmf_le32(&c.cmd[48]), 15000u);                 // KATO
        // Fatal on purpose, since the memcpy below reads a full structure and would run past
        // shorter data.
        ASSERT_EQ(c.data.size(), sizeof(nvmf_connect_data));
        nvmf_connect_data d;
        memcpy(&d, c.data.data(), sizeof(d));
        EXPECT_EQ(0, memcmp(d.hostid, env.ctrl->hostid, 16));
        EXPECT_EQ(nvmf_le16(reinterpret_cast<const uint8_t *>(&d.cntlid)), rows[i].cntlid);
        EXPECT_STREQ(d.subsysnqn, env.target.subnqn.c_str());
        EXPECT_STREQ(d.hostnqn, env.ctrl->hostnqn);
        for (char ch : d.rsvd4)
            EXPECT_EQ(ch, 0);
        for (char ch : d.rsvd5)
            EXPECT_EQ(ch, 0);
    }
    EXPECT_EQ(env.ctrl->cntlid, env.target.cntlid);
}

// Each row runs one builder and the libnvme helper for the same command; both must carry the same opcode,
// NSID, command dwords 10 to 15 and data length.
TEST_F(fabrics_test, admin_capsules_equal_what_libnvme_builds)
{
    static uint8_t buf[8192];
    uint32_t dw0 = 0;
    uint64_t value = 0;
    // The two callables of a row can share buf, dw0 and value because the commands are compared,
    // not the data that comes back. A new row needs a libnvme helper that ends in exactly one
    // ioctl on kFakeFd, as the loop insists on that count.
    struct row {
        const char *name;
        std::function<int()> ours;
        std::function<int()> theirs;
    } rows[] = {
        {"identify controller", [&] { return nvme_identify_cmd(env.ctrl, buf, 4096, 0, NVME_IDENTIFY_CNS_CTRL); },
         [&] { return nvme_identify_ctrl(kFakeFd, (nvme_id_ctrl *)buf); }},
        {"identify namespace", [&] { return nvme_identify_cmd(env.ctrl, buf, 4096, 7, NVME_IDENTIFY_CNS_NS); },
         [&] { return nvme_identify_ns(kFakeFd, 7, (nvme_id_ns *)buf); }},
        {"active namespace list",
         [&] { return nvme_identify_cmd(env.ctrl, buf, 4096, 0, NVME_IDENTIFY_CNS_NS_ACTIVE_LIST); },
         [&] { return nvme_identify_active_ns_list(kFakeFd, 0, (nvme_ns_list *)buf); }},
        {"namespace descriptors",
         [&] { return nvme_identify_cmd(env.ctrl, buf, 4096, 3, NVME_IDENTIFY_CNS_NS_DESC_LIST); },
         [&] { return nvme_identify_ns_descs(kFakeFd, 3, (nvme_ns_id_desc *)buf); }},
        {"error log", [&] { return nvme_ctrl_get_log_page_cmd(env.ctrl, buf, NVME_NSID_ALL, NVME_LOG_LID_ERROR, 0); },
         [&] { return nvme_get_log_error(kFakeFd, 1, false, (nvme_error_log_page *)buf); }},
        {"smart log", [&] { return nvme_ctrl_get_log_page_cmd(env.ctrl, buf, NVME_NSID_ALL, NVME_LOG_LID_SMART, 0); },
         [&] { return nvme_get_log_smart(kFakeFd, NVME_NSID_ALL, false, (nvme_smart_log *)buf); }},
        {"firmware slot log",
         [&] { return nvme_ctrl_get_log_page_cmd(env.ctrl, buf, NVME_NSID_ALL, NVME_LOG_LID_FW_SLOT, 0); },
         [&] { return nvme_get_log_fw_slot(kFakeFd, false, (nvme_firmware_slot *)buf); }},
        {"changed namespace list",
         [&] { return nvme_ctrl_get_log_page_cmd(env.ctrl, buf, NVME_NSID_ALL, NVME_LOG_LID_CHANGED_NS, 0); },
         [&] { return nvme_get_log_changed_ns_list(kFakeFd, false, (nvme_ns_list *)buf); }},
        {"set number of queues",
         [&] { return nvme_ctrl_set_feature_cmd(env.ctrl, NVME_FEAT_FID_NUM_QUEUES, 0x00060006, &dw0); },
         [&] { return nvme_set_features_simple(kFakeFd, NVME_FEAT_FID_NUM_QUEUES, 0, 0x00060006, false, &dw0); }},
        {"set async event configuration",
         [&] { return nvme_ctrl_set_feature_cmd(env.ctrl, NVME_FEAT_FID_ASYNC_EVENT, 0x100, &dw0); },
         [&] { return nvme_set_features_simple(kFakeFd, NVME_FEAT_FID_ASYNC_EVENT, 0, 0x100, false, &dw0); }},
        {"get number of queues", [&] { return nvme_ctrl_get_feature_cmd(env.ctrl, NVME_FEAT_FID_NUM_QUEUES, &dw0); },
         [&] {
             return nvme_get_features_simple(kFakeFd, NVME_FEAT_FID_NUM_QUEUES, NVME_GET_FEATURES_SEL_CURRENT, &dw0);
         }},
        {"property get CAP", [&] { return nvme_fabric_prop_get_cmd(env.ctrl, NVME_REG_CAP, 1, &value); },
         [&] {
             // libnvme works the size out from the offset: CAP gives the 8-byte form and VS the
             // 4-byte one, to be matched by the explicit 1 and 0 passed to our builder.
             nvme_get_property_args a{};
             a.value = reinterpret_cast<__u64 *>(&value);
             a.args_size = sizeof(a);
             a.fd = kFakeFd;
             a.offset = NVME_REG_CAP;
             return nvme_get_property(&a);
         }},
        {"property get VS", [&] { return nvme_fabric_prop_get_cmd(env.ctrl, NVME_REG_VS, 0, &value); },
         [&] {
             nvme_get_property_args a{};
             a.value = reinterpret_cast<__u64 *>(&value);
             a.args_size = sizeof(a);
             a.fd = kFakeFd;
             a.offset = NVME_REG_VS;
             return nvme_get_property(&a);
         }},
        {"property set CC", [&] { return nvme_fabric_prop_set_cmd(env.ctrl, NVME_REG_CC, 0, 0x00460001); },
         [&] {
             nvme_set_property_args a{};
             // Bit 0 is CC.EN. The 6 and the 4 above it are the submission and completion entry
             // sizes as powers of two, 64 and 16 bytes.
             a.value = 0x00460001;
             a.result = &dw0;
             a.args_size = sizeof(a);
             a.fd = kFakeFd;
             a.offset = NVME_REG_CC;
             return nvme_set_property(&a);
         }},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        env.target.clear_capsules();
        ASSERT_EQ(r.ours(), 0);
        nvmf_test_capsule c = last();
        int before = g_seen_count;
        ASSERT_EQ(r.theirs(), 0);
        ASSERT_EQ(g_seen_count, before + 1);
        EXPECT_EQ(c.cmd[0], g_seen.opcode);
        // Fabrics commands carry their command type in byte 4, where others have the NSID, and
        // libnvme passes it in nsid; for the property rows this line therefore compares the type.
        EXPECT_EQ(nvmf_le32(&c.cmd[4]), g_seen.nsid);
        // Dword 10 starts at byte 10 * 4 = 40 and dword 15 at byte 60.
        const uint32_t theirs[6] = {g_seen.cdw10, g_seen.cdw11, g_seen.cdw12, g_seen.cdw13, g_seen.cdw14, g_seen.cdw15};
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(nvmf_le32(&c.cmd[40 + 4 * i]), theirs[i]) << "cdw" << 10 + i;
        EXPECT_EQ(c.data.size(), g_seen.data_len);
    }
}

// The page lengths the builder asks for are libnvme's structures of those pages.
TEST(fabrics_log_pages, lengths_are_the_pages)
{
    EXPECT_EQ(nvme_log_page_len(NVME_LOG_LID_ERROR), sizeof(nvme_error_log_page));
    EXPECT_EQ(nvme_log_page_len(NVME_LOG_LID_SMART), sizeof(nvme_smart_log));
    EXPECT_EQ(nvme_log_page_len(NVME_LOG_LID_FW_SLOT), sizeof(nvme_firmware_slot));
    EXPECT_EQ(nvme_log_page_len(NVME_LOG_LID_CHANGED_NS), sizeof(nvme_ns_list));
    // A length of 0 marks a page without support. Page 0 and the command effects page, ID 5, are
    // the two that the refusal test below expects to fail with -22.
    EXPECT_EQ(nvme_log_page_len(0), 0u);
    EXPECT_EQ(nvme_log_page_len(NVME_LOG_LID_CMD_EFFECTS), 0u);
}

// SGL1: one keyed data block (descriptor type 4, subtype 0) over the request's payload, PSDT 01b.
TEST_F(fabrics_test, keyed_sgl_descriptor_for_each_length)
{
    static uint8_t out[NVMF_RDMA_PAYLOAD_SIZE];
    for (uint32_t len : {0u, 1u, NVMF_RDMA_PAYLOAD_SIZE}) {
        SCOPED_TRACE("length " + std::to_string(len));
        env.target.clear_capsules();
        ASSERT_EQ(nvme_identify_cmd(env.ctrl, out, len, 0, NVME_IDENTIFY_CNS_CTRL), 0);
        nvmf_test_capsule c = last();
        // PSDT is the top two bits of byte 1, so 0x40 >> 6 gives 1; the six bits below must stay
        // clear.
        EXPECT_EQ(c.cmd[1] >> 6, 1) << "PSDT";
        EXPECT_EQ(c.cmd[1] & 0x3F, 0);
        // The descriptor fills bytes 24 to 39 of the command: 8 bytes of address, 3 of length, 4
        // of key and the type byte last, little-endian. A length of 1 reads as 01 00 00.
        const uint8_t *sgl = &c.cmd[24];
        uint64_t addr = (uint64_t)nvmf_le32(sgl) | (uint64_t)nvmf_le32(sgl + 4) << 32;
        uint32_t length = sgl[8] | sgl[9] << 8 | sgl[10] << 16;
        EXPECT_EQ(length, len);
        EXPECT_EQ(sgl[15], 0x40) << "type 4, subtype 0";
        // Without data the descriptor keeps its type but names no address, length or key.
        if (len == 0) {
            for (int i = 0; i < 15; i++)
                EXPECT_EQ(sgl[i], 0) << "byte " << i;
        } else {
            EXPECT_NE(addr, 0u);
            EXPECT_EQ(c.data.size(), len);
        }
    }
    // One byte beyond the payload is refused by the transport and nothing leaves.
    env.target.clear_capsules();
    EXPECT_EQ(nvme_identify_cmd(env.ctrl, out, NVMF_RDMA_PAYLOAD_SIZE + 1, 0, 1), -1);
    EXPECT_TRUE(env.target.capsules().empty());
    // A refused send must still return its request, or each refusal would shrink the queue by one.
    EXPECT_EQ(env.free_requests(0), 32);
}

TEST_F(fabrics_test, arguments_refused_before_anything_is_sent)
{
    uint64_t v = 0;
    uint8_t page[4096];
    // A property's size code is 0 for 4 bytes and 1 for 8, so 2 is the first one without a
    // meaning.
    struct row {
        const char *name;
        std::function<int()> call;
        const char *log;
    } rows[] = {
        {"connect, 0 entries", [&] { return nvme_fabric_qpair_connect(env.ctrl, 1, 0); },
         "queue 1: num_entries 0 is invalid. Max 1024"},
        {"connect, one above the maximum", [&] { return nvme_fabric_qpair_connect(env.ctrl, 1, 1025); },
         "queue 1: num_entries 1025 is invalid. Max 1024"},
        {"property get, size 2", [&] { return nvme_fabric_prop_get_cmd(env.ctrl, NVMF_PROP_CAP, 2, &v); }, nullptr},
        {"property set, size 2", [&] { return nvme_fabric_prop_set_cmd(env.ctrl, NVMF_PROP_CC, 2, 1); }, nullptr},
        {"log page 0", [&] { return nvme_ctrl_get_log_page_cmd(env.ctrl, page, 0, 0, 0); },
         "Unsupported log page id 0 requested"},
        {"log page 5", [&] { return nvme_ctrl_get_log_page_cmd(env.ctrl, page, 0, 5, 0); },
         "Unsupported log page id 5 requested"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        env.target.clear_capsules();
        ::testing::internal::CaptureStderr();
        // Not fatal, so GetCapturedStderr ends the capture whatever the call returns. -22 is
        // -EINVAL.
        EXPECT_EQ(r.call(), -22);
        std::string err = ::testing::internal::GetCapturedStderr();
        if (r.log) {
            EXPECT_NE(err.find(r.log), std::string::npos) << err;
        }
        EXPECT_TRUE(env.target.capsules().empty());
    }
    EXPECT_EQ(env.free_requests(0), 32);
}

TEST_F(fabrics_test, response_status_decides_the_result)
{
    uint64_t v = 0;
    uint32_t dw0 = 0;
    uint8_t page[4096];
    // status is the raw completion field, whose bit 0 is the phase tag: 0x0004 and 0x0005 both
    // shift right to 2, invalid field, and 0x0001 shifts to 0, success. In these rows only
    // property get hands the code to its caller; the other builders turn a bad status into -1.
    struct row {
        const char *name;
        bool fabrics;
        uint8_t code; // opcode or fctype
        uint16_t status;
        std::function<int()> call;
        int want;
    } rows[] = {
        {"connect, phase tag only", true, NVMF_FCTYPE_CONNECT, 0x0001,
         [&] { return nvme_fabric_qpair_connect(env.ctrl, 0, 32); }, 0},
        {"connect refused", true, NVMF_FCTYPE_CONNECT, NVMF_TEST_SC_CONNECT_INVALID_PARAM,
         [&] { return nvme_fabric_qpair_connect(env.ctrl, 0, 32); }, -1},
        {"property get, invalid field", true, NVMF_FCTYPE_PROPERTY_GET, 0x0004,
         [&] { return nvme_fabric_prop_get_cmd(env.ctrl, NVMF_PROP_VS, 0, &v); }, 2},
        {"property get, invalid field and phase", true, NVMF_FCTYPE_PROPERTY_GET, 0x0005,
         [&] { return nvme_fabric_prop_get_cmd(env.ctrl, NVMF_PROP_VS, 0, &v); }, 2},
        {"property set", true, NVMF_FCTYPE_PROPERTY_SET, 0x0004,
         [&] { return nvme_fabric_prop_set_cmd(env.ctrl, NVMF_PROP_CC, 0, 1); }, -1},
        {"identify", false, NVMF_OPC_IDENTIFY, 0x0004, [&] { return nvme_identify_cmd(env.ctrl, page, 4096, 0, 1); },
         -1},
        {"get log page", false, NVMF_OPC_GET_LOG_PAGE, 0x0004,
         [&] { return nvme_ctrl_get_log_page_cmd(env.ctrl, page, 0, 2, 0); }, -1},
        {"set features", false, NVMF_OPC_SET_FEATURES, 0x0004,
         [&] { return nvme_ctrl_set_feature_cmd(env.ctrl, 7, 0, &dw0); }, -1},
        {"get features", false, NVMF_OPC_GET_FEATURES, 0x0004,
         [&] { return nvme_ctrl_get_feature_cmd(env.ctrl, 7, &dw0); }, -1},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        {
            // Both maps are emptied so that one planted status is in force per row. Fabrics
            // commands share a single opcode and are picked by command type instead. The lock is
            // dropped before the call, which waits for the target's answer.
            std::lock_guard<std::mutex> g(env.target.mu);
            env.target.status_by_fctype.clear();
            env.target.status_by_opcode.clear();
            (r.fabrics ? env.target.status_by_fctype : env.target.status_by_opcode)[r.code] = r.status;
        }
        EXPECT_EQ(r.call(), r.want);
    }
    EXPECT_EQ(env.free_requests(0), 32);
}

TEST_F(fabrics_test, property_get_writes_only_the_bytes_of_its_size)
{
    {
        std::lock_guard<std::mutex> g(env.target.mu);
        env.target.cap = 0x0000002001FF03FFull;
        env.target.vs = 0x00010400;
    }
    // A marker in all 8 bytes: the VS read may replace only the low half, 0xBBBBBBBB, while the
    // CAP read after it must replace the remaining 0xAAAAAAAA too.
    uint64_t v = 0xAAAAAAAABBBBBBBBull;
    ASSERT_EQ(nvme_fabric_prop_get_cmd(env.ctrl, NVMF_PROP_VS, 0, &v), 0);
    EXPECT_EQ(v, 0xAAAAAAAA00010400ull);
    ASSERT_EQ(nvme_fabric_prop_get_cmd(env.ctrl, NVMF_PROP_CAP, 1, &v), 0);
    EXPECT_EQ(v, 0x0000002001FF03FFull);
}

TEST_F(fabrics_test, every_builder_answers_eagain_without_a_free_request)
{
    // get_request returns null once the queue has nothing left, which ends the loop with all 32
    // admin requests held here. Each builder must then give up with -11, -EAGAIN, before it sends.
    std::vector<nvmf_rdma_request *> taken;
    while (nvmf_rdma_request *r = env.ctrl->ops.get_request(env.ctrl, 0, 1))
        taken.push_back(r);
    ASSERT_EQ(taken.size(), 32u);
    uint64_t v;
    uint32_t dw0;
    uint8_t page[4096];
    env.target.clear_capsules();
    EXPECT_EQ(nvme_fabric_qpair_connect(env.ctrl, 0, 32), -11);
    EXPECT_EQ(nvme_fabric_prop_get_cmd(env.ctrl, NVMF_PROP_CAP, 1, &v), -11);
    EXPECT_EQ(nvme_fabric_prop_set_cmd(env.ctrl, NVMF_PROP_CC, 0, 1), -11);
    EXPECT_EQ(nvme_identify_cmd(env.ctrl, page, 4096, 0, 1), -11);
    EXPECT_EQ(nvme_ctrl_get_log_page_cmd(env.ctrl, page, 0, 2, 0), -11);
    EXPECT_EQ(nvme_ctrl_set_feature_cmd(env.ctrl, 7, 0, &dw0), -11);
    EXPECT_EQ(nvme_ctrl_get_feature_cmd(env.ctrl, 7, &dw0), -11);
    EXPECT_EQ(nvme_ctrl_submit_async_event_cmd(env.ctrl), -11);
    EXPECT_TRUE(env.target.capsules().empty());
    for (auto *r : taken)
        env.ctrl->ops.put_request(env.ctrl, 0, r);
}

TEST_F(fabrics_test, async_event_request_stays_with_the_transport_until_the_event)
{
    ASSERT_EQ(nvme_ctrl_submit_async_event_cmd(env.ctrl), 0);
    // The submit does not wait for an answer, so the capsule may not have reached the target yet;
    // last() would be too early without this wait.
    ASSERT_TRUE(env.target.wait_capsule([](auto &c) { return c.cmd[0] == nvme_admin_async_event; }));
    nvmf_test_capsule c = last();
    // Past the opcode, only the flags in byte 1, the command identifier in bytes 2 and 3 and the
    // data descriptor in bytes 24 to 39 may be set.
    for (int i = 1; i < 64; i++)
        if (i != 1 && i != 2 && i != 3 && !(i >= 24 && i < 40)) {
            EXPECT_EQ(c.cmd[i], 0) << "byte " << i;
        }
    // The command is still open at the target, so its request must not go back to the pool, where
    // another command could pick it up.
    EXPECT_EQ(env.free_requests(0), 31);
    env.target.raise_aen(0x00040002);
    // The free count is read right after this wait, so the transport has to store the result and
    // release the request before it posts the semaphore.
    ASSERT_EQ(sem_wait(&env.ctrl->aen_sem), 0);
    EXPECT_EQ(env.ctrl->aen_result.load(), 0x00040002u);
    EXPECT_EQ(env.free_requests(0), 32);
}

} // namespace
