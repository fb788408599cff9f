/*
 * Checks firmware staging, commit, activation and the slot page by calling the functions directly,
 * without requests or host transfers. Chunks gather in firmware_slot0.bin; a commit moves that
 * file to a numbered slot and, depending on the action, activates it through an admin script. The
 * script's record in zxk_state.json lets the tests see which calls reached it and in what order.
 * The image directory and the script path come from environment variables, which the fixture sets
 * before a test body runs. The package record tests at the end use no controller and check
 * fixed-width fields padded with spaces.
 */
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nvme/types.h>

#include "nvme/fw.h"
#include "nvme/nvme_ctrl.h"

#ifndef QORV_ZXK_FIXTURE
#define QORV_ZXK_FIXTURE ""
#endif

// Picked up by LeakSanitizer through its unmangled name; leaks with a libpython3 module in their
// stack are left out of its report.
extern "C" const char *__lsan_default_suppressions() { return "leak:libpython3\n"; }

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool exists(const std::string &path)
{
    struct stat st;
    // lstat does not follow links, so a symbolic link counts as existing even if its target is
    // missing.
    return lstat(path.c_str(), &st) == 0;
}

// A firmware directory of its own, the fixture admin script, and a controller with firmware support.
class Firmware : public testing::Test {
protected:
    std::string dir;
    std::unique_ptr<nvme_ctrl> ctrl;

    void SetUp() override
    {
        std::string tmpl = testing::TempDir() + "qorv_fw_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        setenv("NVME_FW_UPDATE_PERSISTENT_LOCATION", dir.c_str(), 1);
        setenv("QORV_KEST_ZXK_ADMIN_PATH", QORV_ZXK_FIXTURE, 1);
        ctrl = new_ctrl(true);
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, when the controller may
        // not have been created yet.
        if (ctrl)
            nvme_fw_drop_staged(ctrl.get());
    }
    static std::unique_ptr<nvme_ctrl> new_ctrl(bool supported)
    {
        auto c = std::make_unique<nvme_ctrl>();
        // No staged image is open at the start. The value must be set by hand, because value
        // initialisation would leave descriptor 0.
        c->fw_fd = -1;
        c->fw_supported = supported;
        return c;
    }
    // Number 0 is the staging file; the numbers from 1 up are firmware slots.
    std::string slot(size_t n) const { return dir + "/firmware_slot" + std::to_string(n) + ".bin"; }
    // Builds the marker "ZXFW", the version, a zero byte and the extra text, then fills up with
    // 'p'. For "1.0.0" and "RESET" that is 4 + 5 + 1 + 5 = 15 bytes before the filling. The size
    // must not be smaller than this, or resize cuts the header.
    static std::string image(const std::string &version, size_t size = 4096, const std::string &extra = "")
    {
        std::string img = "ZXFW" + version + std::string(1, '\0') + extra;
        img.resize(size, 'p');
        return img;
    }
    // The temporary stream closes at the end of the statement, so the content is in the file
    // before the next call reads it.
    void put_slot(size_t n, const std::string &content) { std::ofstream(slot(n), std::ios::binary) << content; }
    uint16_t stage(const std::string &content, uint32_t dword_offset = 0)
    {
        // The length is in bytes but the offset in dwords: offset 1024 means byte 4096.
        return nvme_fw_write_chunk(ctrl.get(), content.data(), (uint32_t)content.size(), dword_offset);
    }
    // Packs the command dword as the controller receives it, with the slot in bits 0 to 2 and the
    // action from bit 3: commit(3, 1) passes 3 | 8 = 11.
    uint16_t commit(unsigned fs, unsigned ca) { return nvme_fw_commit(ctrl.get(), fs | (ca << 3)); }
    nvme_firmware_slot page()
    {
        // Left uninitialised on purpose of the check: the zeros expected for empty slots have to
        // be written by the fill function.
        nvme_firmware_slot p;
        static_assert(sizeof(p) == NVME_FW_SLOT_PAGE_LEN);
        nvme_fw_slot_page_fill(ctrl.get(), reinterpret_cast<uint8_t *>(&p));
        return p;
    }
    // Gives an empty string as long as the script has not written its record, since slurp does not
    // fail on a missing file.
    std::string calls() { return slurp(dir + "/zxk_state.json"); }
    // Slots count from 1 and the array from 0. All 8 bytes are returned, including zero padding,
    // so expected values need an explicit length too.
    static std::string frs(const nvme_firmware_slot &p, int n) { return std::string(p.frs[n - 1], 8); }
};

TEST_F(Firmware, WithoutSupportCommandsAreInvalidAndSlotOneReportsActive)
{
    // Replaces the controller from SetUp with one that lacks firmware support.
    ctrl = new_ctrl(false);
    EXPECT_EQ(commit(2, 0), NVME_FW_SC_INVALID_OPCODE);
    nvme_firmware_slot p = page();
    // Active slot 1 in the low bits, with no slot waiting for a reset in bits 4 to 6.
    EXPECT_EQ(p.afi, 1);
    EXPECT_EQ(p.frs[0][0], 0x01);
    EXPECT_EQ(frs(p, 1), std::string("\x01\0\0\0\0\0\0\0", 8));
    EXPECT_EQ(frs(p, 2), std::string(8, '\0'));
}

TEST_F(Firmware, CommitRefusals)
{
    // Slots 0, 5 and 7 are out of range, and slot 1 is refused even with action 3. Slot 2 is a
    // valid target but has neither a staged nor a stored image, so actions 0 and 1 report an
    // invalid image, while actions 4 and 5 are refused as a field error.
    struct {
        unsigned fs, ca;
        uint16_t status;
    } cases[] = {
        {0, 0, NVME_FW_SC_INVALID_SLOT}, {5, 0, NVME_FW_SC_INVALID_SLOT}, {7, 1, NVME_FW_SC_INVALID_SLOT},
        {1, 0, NVME_FW_SC_INVALID_SLOT}, {2, 0, NVME_FW_SC_INVALID_IMAGE}, {2, 1, NVME_FW_SC_INVALID_IMAGE},
        {2, 4, NVME_FW_SC_INVALID_FIELD}, {2, 5, NVME_FW_SC_INVALID_FIELD}, {1, 3, NVME_FW_SC_INVALID_SLOT},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "FS " << c.fs << " CA " << c.ca);
        EXPECT_EQ(commit(c.fs, c.ca), c.status);
    }
    // None of them asked the script anything.
    EXPECT_FALSE(exists(dir + "/zxk_state.json"));
}

TEST_F(Firmware, DownloadInPiecesThenCommitRenamesStagedImage)
{
    std::ofstream(slot(0)) << "left over from an earlier run, readable by all";
    // Gives the leftover file wider permissions than the staging file should have. The size and
    // mode checks below then show that the first chunk started a new file instead of reusing this
    // one.
    ASSERT_EQ(chmod(slot(0).c_str(), 0644), 0);
    std::string img = image("2.0.1", 8192);
    ASSERT_EQ(stage(img.substr(0, 4096), 0), NVME_FW_SC_OK);
    ASSERT_EQ(stage(img.substr(4096), 1024), NVME_FW_SC_OK);
    struct stat st;
    ASSERT_EQ(stat(slot(0).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 8192);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(commit(2, 0), NVME_FW_SC_OK);
    EXPECT_FALSE(exists(slot(0)));
    EXPECT_EQ(slurp(slot(2)), img);
    EXPECT_EQ(ctrl->fw_fd, -1);
    // The record appears only once the script has been used, so its absence shows that action 0
    // ended after the file was moved.
    EXPECT_FALSE(exists(dir + "/zxk_state.json")) << "CA 0 only copies";

    // The next download starts a new staged image; the committed one stays.
    ASSERT_EQ(stage("ZXFW9"), NVME_FW_SC_OK);
    EXPECT_EQ(slurp(slot(0)), "ZXFW9");
    EXPECT_EQ(slurp(slot(2)), img);
    // Committing again replaces the slot image whole.
    EXPECT_EQ(commit(2, 0), NVME_FW_SC_OK);
    EXPECT_EQ(slurp(slot(2)), "ZXFW9");
}

TEST_F(Firmware, CommitAndActivateAtNextReset)
{
    std::string img = image("3.1.4");
    ASSERT_EQ(stage(img), NVME_FW_SC_OK);
    EXPECT_EQ(commit(3, 1), NVME_FW_SC_OK);
    EXPECT_EQ(slurp(slot(3)), img);
    // The last value of an activate entry is the immediate flag; action 1 passes false and leaves
    // the switch to the next reset.
    EXPECT_NE(calls().find(R"(["activate", "firmware_slot3.bin", false])"), std::string::npos) << calls();
    nvme_firmware_slot p = page();
    // Bits 4 to 6 hold the slot that takes over at the next reset and bits 0 to 2 the active one.
    // Here slot 3 is waiting and none is active yet.
    EXPECT_EQ((p.afi >> 4) & 7, 3);
    EXPECT_EQ(p.afi & 7, 0);
    EXPECT_EQ(frs(p, 3), std::string("3.1.4\0\0\0", 8));
}

TEST_F(Firmware, ActionTwoDropsStagedAndActivatesExistingImage)
{
    put_slot(2, image("1.0.0"));
    ASSERT_EQ(stage(image("9.9.9")), NVME_FW_SC_OK);
    EXPECT_EQ(commit(2, 2), NVME_FW_SC_OK);
    EXPECT_FALSE(exists(slot(0)));
    EXPECT_EQ(ctrl->fw_fd, -1);
    EXPECT_EQ(slurp(slot(2)), image("1.0.0"));
    // Both entries are searched as one string, so the test fails if activation comes before the
    // info call or if another call lies between them.
    EXPECT_NE(calls().find(R"(["info", "firmware_slot2.bin"], ["activate", "firmware_slot2.bin", false])"),
              std::string::npos)
        << calls();
}

TEST_F(Firmware, ActionThreeActivatesExistingImageImmediately)
{
    put_slot(4, image("4.4.4"));
    put_slot(2, image("2.2.2"));
    EXPECT_EQ(commit(4, 3), NVME_FW_SC_OK);
    // Action 3 differs from action 2 in the immediate flag, which is true here; the page then
    // shows slot 4 in the active bits.
    EXPECT_NE(calls().find(R"(["activate", "firmware_slot4.bin", true])"), std::string::npos) << calls();
    nvme_firmware_slot p = page();
    EXPECT_EQ(p.afi & 7, 4);
    EXPECT_EQ(frs(p, 4), std::string("4.4.4\0\0\0", 8));
    EXPECT_EQ(frs(p, 2), std::string("2.2.2\0\0\0", 8));
    EXPECT_EQ(frs(p, 3), std::string(8, '\0'));
    // With a staged image, action 3 copies it first.
    ASSERT_EQ(stage(image("4.5.0")), NVME_FW_SC_OK);
    EXPECT_EQ(commit(4, 3), NVME_FW_SC_OK);
    EXPECT_EQ(frs(page(), 4), std::string("4.5.0\0\0\0", 8));
}

TEST_F(Firmware, ActivationOutcomes)
{
    // The file contents select the outcome: "RESET" behind the version asks for a reset, a file
    // without the "ZXFW" marker is an invalid image, and "FAIL" and "NOSUCCESS" lead to two
    // different internal errors.
    put_slot(2, image("1.0.0", 4096, "RESET"));
    put_slot(3, std::string("BAD!") + std::string(60, 'x'));
    put_slot(4, "FAIL");
    EXPECT_EQ(commit(2, 2), NVME_FW_SC_RESET_REQUIRED);
    EXPECT_EQ(commit(3, 2), NVME_FW_SC_INVALID_IMAGE);
    testing::internal::CaptureStderr();
    EXPECT_EQ(commit(4, 2), NVME_FW_SC_INTERNAL);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Nic utils operation finished but error occured"), std::string::npos) << log;
    put_slot(4, "NOSUCCESS");
    testing::internal::CaptureStderr();
    EXPECT_EQ(commit(4, 2), NVME_FW_SC_INTERNAL);
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Failed to retrieve success flag"), std::string::npos) << log;
    // With the file gone the status is an invalid image, not an internal error.
    unlink(slot(4).c_str());
    EXPECT_EQ(commit(4, 2), NVME_FW_SC_INVALID_IMAGE);
    // Calling the activation directly shows that it detects the missing file itself, without
    // relying on the commit path.
    EXPECT_EQ(nvme_activate_firmware(4, true), NVME_FW_SC_INVALID_IMAGE);
    // Only the valid image reached activation.
    EXPECT_EQ(calls().find(R"(["activate", "firmware_slot3.bin")"), std::string::npos) << calls();
}

TEST_F(Firmware, ActivationWithoutScriptIsInternalError)
{
    put_slot(2, image("1.0.0"));
    // First a path that names no file, then no path at all; both end in the same status because
    // the script cannot be run.
    setenv("QORV_KEST_ZXK_ADMIN_PATH", (dir + "/missing.py").c_str(), 1);
    EXPECT_EQ(commit(2, 2), NVME_FW_SC_INTERNAL);
    unsetenv("QORV_KEST_ZXK_ADMIN_PATH");
    EXPECT_EQ(commit(2, 2), NVME_FW_SC_INTERNAL);
    // The slot page stays clear.
    nvme_firmware_slot p = page();
    EXPECT_EQ(p.afi, 0);
    EXPECT_EQ(frs(p, 2), std::string(8, '\0'));
}

TEST_F(Firmware, BootPartitionActionsDropStagedImage)
{
    // These two actions are refused as write-protected, yet each still discards the staged image,
    // so every round has to stage a new one.
    for (unsigned ca : {6u, 7u}) {
        ASSERT_EQ(stage(image("1")), NVME_FW_SC_OK);
        EXPECT_EQ(commit(2, ca), NVME_FW_SC_BOOT_PART_WP);
        EXPECT_FALSE(exists(slot(0)));
        EXPECT_EQ(ctrl->fw_fd, -1);
    }
}

TEST_F(Firmware, StagingRefusesPlantedLinkAndMissingDirectory)
{
    std::string target = dir + "/elsewhere";
    std::ofstream(target) << "keep";
    // With a link in the staging file's place, creating the file fails instead of following the
    // link, so the target keeps its content.
    ASSERT_EQ(symlink(target.c_str(), slot(0).c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(stage("ZXFW1"), NVME_FW_SC_INTERNAL);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Create file '" + slot(0) + "' operation failed with code"), std::string::npos) << log;
    EXPECT_EQ(slurp(target), "keep");
    EXPECT_EQ(ctrl->fw_fd, -1);

    // The variable is read again for each path, so changing it takes effect on the same
    // controller.
    setenv("NVME_FW_UPDATE_PERSISTENT_LOCATION", (dir + "/no/such/dir").c_str(), 1);
    EXPECT_EQ(stage("ZXFW1"), NVME_FW_SC_INTERNAL);
    EXPECT_EQ(ctrl->fw_fd, -1);
}

TEST_F(Firmware, TooLongDirectoryFailsPathAndSkipsSlots)
{
    // 4090 characters plus the 19 of "/firmware_slot3.bin" make 4109, too long for the path
    // buffer.
    setenv("NVME_FW_UPDATE_PERSISTENT_LOCATION", std::string(4090, 'd').c_str(), 1);
    char buf[NVME_FW_PATH_LEN];
    testing::internal::CaptureStderr();
    EXPECT_EQ(nvme_fw_slot_path(3, buf, sizeof(buf)), -1);
    EXPECT_EQ(stage("ZXFW1"), NVME_FW_SC_INTERNAL);
    EXPECT_EQ(commit(2, 2), NVME_FW_SC_INTERNAL);
    // Filling the page logs each slot whose path cannot be built and goes on; the message for slot
    // 4 shows that slot 3 did not end the loop.
    nvme_firmware_slot p = page();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Failed to get firmware slot file name for slot 3"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to get firmware slot file name for slot 4"), std::string::npos) << log;
    EXPECT_EQ(p.afi, 0);
    unsetenv("NVME_FW_UPDATE_PERSISTENT_LOCATION");
    EXPECT_EQ(nvme_fw_slot_path(1, buf, sizeof(buf)), -1);
}

TEST_F(Firmware, ChunkSizesComputedWithoutWrapping)
{
    // Counts are zero-based, so 0 means 4 bytes and 1023 means 4096. The last row starts 4096
    // bytes before the image limit and ends exactly on it, which is still allowed.
    struct {
        uint32_t numd, ofst;
        int rc;
        uint64_t len;
    } cases[] = {
        {0, 0, 0, 4},
        {1023, 1024, 0, 4096},
        {0xFFFFFFFFu, 0, -1, 0x400000000ull}, // wraps to 0 in 32 bits
        {0x3FFFFFFFu, 0, -1, 0x100000000ull}, // wraps to 0 in 32 bits too
        {(NVME_FW_MAX_CHUNK / 4) - 1, 0, 0, NVME_FW_MAX_CHUNK},
        {NVME_FW_MAX_CHUNK / 4, 0, -1, NVME_FW_MAX_CHUNK + 4},
        {1023, 0xFFFFFFFFu, -1, 4096}, // the end passes the image limit
        {1023, (uint32_t)(NVME_FW_MAX_IMAGE / 4) - 1024, 0, 4096},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.numd << " @ " << c.ofst);
        uint64_t len = 0;
        EXPECT_EQ(nvme_fw_chunk_check(c.numd, c.ofst, &len), c.rc);
        // The length is checked for refused rows as well: it is stored in full 64 bits even when
        // the result is -1.
        EXPECT_EQ(len, c.len);
    }
}

TEST_F(Firmware, SlotFilesSurviveRestart)
{
    // A first run downloads and commits, then exits.
    pid_t pid = fork();
    if (pid == 0) {
        auto c = new_ctrl(true);
        std::string img = image("7.7.7");
        int rc = nvme_fw_write_chunk(c.get(), img.data(), (uint32_t)img.size(), 0);
        // The statuses are combined with OR, so a nonzero result of either call makes the child
        // exit with 1.
        rc |= nvme_fw_commit(c.get(), 2 | (1 << 3));
        // _exit leaves without running the test framework's cleanup or flushing inherited buffers
        // a second time in the child.
        _exit(rc == 0 ? 0 : 1);
    }
    int st;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // The next run sees the committed image and the activation the script recorded.
    nvme_firmware_slot p = page();
    EXPECT_EQ(frs(p, 2), std::string("7.7.7\0\0\0", 8));
    EXPECT_EQ((p.afi >> 4) & 7, 2);
}

TEST(PackageInfo, RecordLayout)
{
    fw_zx_pkg_info rec;
    fw_zx_pkg_info_init(&rec);
    const char *raw = reinterpret_cast<const char *>(rec.raw);
    // Because no terminator exists anywhere in the record, the strings below are built with
    // explicit lengths.
    EXPECT_EQ(memchr(raw, '\0', sizeof(rec.raw)), nullptr) << "no field is zero-terminated";
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(std::string(raw + 256, strlen(u.release)), u.release);
    // The blank right after the kernel release shows where the padding begins.
    EXPECT_EQ(raw[256 + strlen(u.release)], ' ');
    // The trailing space in the expected text checks the end of the version together with its
    // value.
    EXPECT_EQ(std::string(raw + 384, 8), "21.10.0 ");
    EXPECT_EQ(std::string(raw + 512, 6), "3.5.1 ");
    EXPECT_EQ(std::string(raw + 4000, 96), std::string(96, ' '));
}

TEST(PackageInfo, OsNameFromPrettyName)
{
    std::string tmpl = testing::TempDir() + "qorv_os_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    std::string path = tmpl + "/os-release";
    std::string long_name(80, 'L');
    // The first quoted entry wins and an unquoted one is passed over. The name runs to the last
    // quote of the line, so inner quotes survive; without a closing quote the field stays blank. A
    // name of 80 characters is cut to 64.
    struct {
        std::string text;
        std::string want; // the 64 bytes at offset 128, spaces trimmed on the right
    } cases[] = {
        {"NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME=\"first\"\nPRETTY_NAME=\"second\"\n", "first"},
        {"PRETTY_NAME=unquoted\nPRETTY_NAME=\"quoted \"inner\" x\"\n", "quoted \"inner\" x"},
        {"PRETTY_NAME=\"no closing quote\n", ""},
        {"PRETTY_NAME=\"" + long_name + "\"\n", long_name.substr(0, 64)},
        {"ID=debian\n", ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::ofstream(path) << c.text;
        fw_zx_pkg_info rec;
        // Starting from blanks makes every byte the function writes visible, including a
        // terminator.
        memset(rec.raw, ' ', sizeof(rec.raw));
        fw_zx_pkg_info_set_os_name(&rec, path.c_str());
        std::string got(reinterpret_cast<const char *>(rec.raw) + 128, 64);
        EXPECT_EQ(got.substr(0, c.want.size()), c.want);
        EXPECT_EQ(got.substr(c.want.size()), std::string(64 - c.want.size(), ' '));
        // The field covers bytes 128 to 191, so byte 192 is the first one behind it.
        EXPECT_EQ(rec.raw[192], ' ') << "wrote past the field";
    }
    testing::internal::CaptureStderr();
    fw_zx_pkg_info rec;
    fw_zx_pkg_info_set_os_name(&rec, (tmpl + "/absent").c_str());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to get OS name"), std::string::npos);
}

} // namespace
