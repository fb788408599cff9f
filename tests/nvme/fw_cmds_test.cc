// The firmware commands and log pages over a scripted host: PRP copies move bytes to and from a map keyed by PRP1.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nvme/types.h>

#include "io/nvme_emu_io_driver.h"
#include "io/prp.h"
#include "nvme/fw.h"
#include "nvme/nvme_ctrl.h"

#ifndef QORV_ZXK_FIXTURE
// Stands in when the build does not define the admin script's path, so that the file still
// compiles.
#define QORV_ZXK_FIXTURE ""
#endif

// LeakSanitizer looks this hook up by its plain C name, hence extern "C". Each line of the
// returned string is one suppression; here, leaks whose stack passes through a module matching
// libpython3 are not reported.
extern "C" const char *__lsan_default_suppressions() { return "leak:libpython3\n"; }

namespace {

// The scripted host shared by the two copy functions below and the tests. SetUp assigns a fresh
// value, so neither memory nor counters carry over from one test to the next.
struct host {
    std::map<uint64_t, std::vector<uint8_t>> mem; // by PRP1
    int read_rc = 0;                              // what the next host reads answer: 0 done, 1 in flight, -1
    int reads = 0;
    void *pending_dst = nullptr;
} g_host;

} // namespace

// The transfer calls the firmware code makes, and the controller hooks it names.
int nvme_prp_read_bcopy(nvme_emu_request *, uint64_t prp1, uint64_t, void *dst, uint64_t len)
{
    // Counted before the refusal check, so a count of zero proves that no transfer was even
    // attempted.
    g_host.reads++;
    if (g_host.read_rc < 0)
        return g_host.read_rc;
    // An address the test has not filled gets an empty entry here and copies nothing. The length
    // is capped at what the test stored, so the rest of dst keeps its content. With an answer of 1
    // the bytes are already in place, and the test only has to report completion.
    auto &src = g_host.mem[prp1];
    memcpy(dst, src.data(), std::min<uint64_t>(len, src.size()));
    return g_host.read_rc;
}

int nvme_prp_write_bcopy(nvme_emu_request *, uint64_t prp1, uint64_t, const void *src, uint64_t len)
{
    auto *p = static_cast<const uint8_t *>(src);
    // Replaces whatever was stored at this address, so the vector's size is the length of the
    // latest write. The log page tests read it as the transfer length.
    g_host.mem[prp1] = std::vector<uint8_t>(p, p + len);
    return 0;
}

// The driver request lives in the storage at the end of the nvme_req, which is why the request
// helper below allocates more than sizeof(nvme_req).
nvme_driver_request *nvme_req_dreq(nvme_req *req) { return reinterpret_cast<nvme_driver_request *>(req->dreq_storage); }
void nvme_io_req_completion(void *, int) {}

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// An admin request with room for its driver request behind it.
struct request {
    // Must be declared before r, which is constructed inside it. A copied request would still
    // point into the original's memory, so pass the object by reference or use r.
    std::vector<unsigned char> mem = std::vector<unsigned char>(sizeof(nvme_req) + sizeof(nvme_driver_request) + 64);
    nvme_req *r = new (mem.data()) nvme_req();
    request(uint8_t opc, uint32_t cdw10, uint32_t cdw11, uint64_t prp1)
    {
        // Byte offsets follow the NVMe submission entry: opcode at 0, PRP1 at 24, CDW10 at 40 and
        // CDW11 at 44. The other bytes stay zero.
        r->cmd[0] = opc;
        memcpy(r->cmd + 24, &prp1, 8);
        memcpy(r->cmd + 40, &cdw10, 4);
        memcpy(r->cmd + 44, &cdw11, 4);
    }
};

class FirmwareCmds : public testing::Test {
protected:
    std::string dir;
    std::unique_ptr<nvme_ctrl> ctrl = std::make_unique<nvme_ctrl>();
    void SetUp() override
    {
        g_host = host();
        // mkdtemp rewrites the trailing X characters in place, so it needs the string's own
        // writable buffer.
        std::string tmpl = testing::TempDir() + "qorv_fwc_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        setenv("NVME_FW_UPDATE_PERSISTENT_LOCATION", dir.c_str(), 1);
        setenv("QORV_KEST_ZXK_ADMIN_PATH", QORV_ZXK_FIXTURE, 1);
        // -1 means that no staged image is open; a zero would be a valid descriptor number.
        ctrl->fw_fd = -1;
        ctrl->fw_supported = 1;
    }
    void TearDown() override { nvme_fw_drop_staged(ctrl.get()); }
    std::string staging() const { return dir + "/firmware_slot0.bin"; }
    uint16_t download(const std::string &chunk, uint32_t dword_offset, uint64_t prp1)
    {
        g_host.mem[prp1] = std::vector<uint8_t>(chunk.begin(), chunk.end());
        // The dword count is zero-based: 4096 bytes give 4096 / 4 - 1 = 1023. The chunk must hold
        // a nonzero multiple of four bytes, since an empty one would wrap to 0xFFFFFFFF.
        request req(0x11, (uint32_t)(chunk.size() / 4 - 1), dword_offset, prp1);
        return nvme_fw_image_download(ctrl.get(), req.r);
    }
};

TEST_F(FirmwareCmds, DownloadInPiecesThroughHostReads)
{
    std::string a(4096, 'a'), b(4096, 'b');
    a.replace(0, 9, "ZXFW5.0.0");
    EXPECT_EQ(download(a, 0, 0x10000), NVME_FW_SC_OK);
    // The offset counts dwords, so 1024 places the second piece at byte 4096, right behind the
    // first.
    EXPECT_EQ(download(b, 1024, 0x20000), NVME_FW_SC_OK);
    EXPECT_EQ(slurp(staging()), a + b);
    EXPECT_EQ(nvme_fw_commit(ctrl.get(), 2), NVME_FW_SC_OK);
    EXPECT_EQ(slurp(dir + "/firmware_slot2.bin"), a + b);
}

TEST_F(FirmwareCmds, DownloadInFlightCompletesLater)
{
    g_host.read_rc = 1;
    std::string chunk(512, 'x');
    g_host.mem[0x1000] = std::vector<uint8_t>(chunk.begin(), chunk.end());
    request req(0x11, 512 / 4 - 1, 256, 0x1000);
    // While the transfer is in flight, the request keeps the buffer, length and offset that
    // nvme_fw_download_done needs to write the chunk.
    ASSERT_EQ(nvme_fw_image_download(ctrl.get(), req.r), NVME_FW_SC_PENDING);
    ASSERT_NE(req.r->fw_buf, nullptr);
    EXPECT_EQ(req.r->fw_chunk_len, 512u);
    EXPECT_EQ(req.r->fw_dword_offset, 256u);
    EXPECT_EQ(nvme_fw_download_done(ctrl.get(), req.r, 0), NVME_FW_SC_OK);
    EXPECT_EQ(req.r->fw_buf, nullptr);
    // Dword offset 256 is byte 1024. Nothing was written before it, so the file starts with a gap
    // that reads as zeros.
    EXPECT_EQ(slurp(staging()), std::string(1024, '\0') + chunk);

    // A failed transfer drops the whole staged image.
    request again(0x11, 512 / 4 - 1, 0, 0x1000);
    ASSERT_EQ(nvme_fw_image_download(ctrl.get(), again.r), NVME_FW_SC_PENDING);
    testing::internal::CaptureStderr();
    EXPECT_EQ(nvme_fw_download_done(ctrl.get(), again.r, -1), NVME_FW_SC_INTERNAL);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(again.r->fw_buf, nullptr);
    EXPECT_EQ(ctrl->fw_fd, -1);
    EXPECT_EQ(access(staging().c_str(), F_OK), -1);
}

TEST_F(FirmwareCmds, DownloadRefusals)
{
    g_host.read_rc = -1;
    EXPECT_EQ(download(std::string(64, 'z'), 0, 0x1000), NVME_FW_SC_INTERNAL);
    EXPECT_EQ(ctrl->fw_fd, -1);
    g_host.read_rc = 0;
    g_host.reads = 0;
    testing::internal::CaptureStderr();
    // 0xFFFFFFFF means 2^32 dwords, or 16 GiB, which would become zero in 32-bit byte arithmetic.
    request huge(0x11, 0xFFFFFFFFu, 0, 0x1000);
    EXPECT_EQ(nvme_fw_image_download(ctrl.get(), huge.r), NVME_FW_SC_INVALID_FIELD_DNR);
    // The 4096-byte length is acceptable here; it is the offset of almost 16 GiB that puts the end
    // out of range.
    request far(0x11, 1023, 0xFFFFFFFFu, 0x1000);
    EXPECT_EQ(nvme_fw_image_download(ctrl.get(), far.r), NVME_FW_SC_INVALID_FIELD_DNR);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_host.reads, 0) << "refused before any transfer";
    EXPECT_EQ(huge.r->fw_buf, nullptr);
}

TEST_F(FirmwareCmds, SlotLogPageSentAndDecoded)
{
    std::string img = "ZXFW6.1.2" + std::string(1, '\0');
    std::ofstream(dir + "/firmware_slot3.bin") << img;
    std::ofstream(dir + "/firmware_slot1.bin") << "ZXFW1.0.0" + std::string(1, '\0');
    // The low three bits select the slot and the next three the action: 3 | (3 << 3) is 27.
    // Nothing is staged, so the file already in slot 3 is activated.
    EXPECT_EQ(nvme_fw_commit(ctrl.get(), 3 | (3 << 3)), NVME_FW_SC_OK); // activate slot 3 now
    // The page id is in the low byte and the zero-based dword count starts at bit 16: 0x7F asks
    // for 128 dwords, exactly the 512-byte page.
    request full(0x02, 0x03 | (0x7F << 16), 0, 0x5000);
    ASSERT_EQ(nvme_log_fw_slot_info(ctrl.get(), full.r->cmd, full.r), NVME_FW_SC_OK);
    auto &sent = g_host.mem[0x5000];
    ASSERT_EQ(sent.size(), sizeof(nvme_firmware_slot));
    nvme_firmware_slot p;
    memcpy(&p, sent.data(), sizeof(p));
    EXPECT_EQ(p.afi & 7, 3);
    // The explicit length of 8 keeps the zero padding in the comparison; without it the string
    // would end at the first zero byte.
    EXPECT_EQ(std::string(p.frs[0], 8), std::string("1.0.0\0\0\0", 8));
    EXPECT_EQ(std::string(p.frs[2], 8), std::string("6.1.2\0\0\0", 8));
    EXPECT_EQ(std::string(p.frs[1], 8), std::string(8, '\0'));

    // A count of 1 means two dwords, so only the first 8 bytes are sent.
    request cut(0x02, 0x03 | (1 << 16), 0, 0x6000);
    ASSERT_EQ(nvme_log_fw_slot_info(ctrl.get(), cut.r->cmd, cut.r), NVME_FW_SC_OK);
    EXPECT_EQ(g_host.mem[0x6000].size(), 8u);
    // 0xFFFF asks for 65536 dwords, or 256 KiB; the answer stops at the end of the 512-byte page.
    request over(0x02, 0x03 | (0xFFFFu << 16), 0, 0x7000);
    ASSERT_EQ(nvme_log_fw_slot_info(ctrl.get(), over.r->cmd, over.r), NVME_FW_SC_OK);
    EXPECT_EQ(g_host.mem[0x7000].size(), 512u);
}

TEST_F(FirmwareCmds, PackagePageSentUpToItsLength)
{
    request req(0x02, 0xC0 | (3 << 16), 0, 0x8000);
    // The zero-based count 3 stands for four dwords, hence the 16 bytes expected below.
    ASSERT_EQ(nvme_log_zx_pkg_info(0x8000, 0, 3, req.r), NVME_FW_SC_OK);
    fw_zx_pkg_info rec;
    fw_zx_pkg_info_init(&rec);
    auto &sent = g_host.mem[0x8000];
    ASSERT_EQ(sent.size(), 16u);
    EXPECT_EQ(memcmp(sent.data(), rec.raw, 16), 0);
    // The largest count asks for 16 GiB, and the transfer is cut to the 4096 bytes of the record.
    ASSERT_EQ(nvme_log_zx_pkg_info(0x9000, 0, 0xFFFFFFFFu, req.r), NVME_FW_SC_OK);
    EXPECT_EQ(g_host.mem[0x9000].size(), 4096u);
    EXPECT_EQ(memcmp(g_host.mem[0x9000].data() + 384, "21.10.0", 7), 0);
}

} // namespace
