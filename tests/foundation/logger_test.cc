/*
 * Runs log_init_check through the shell and checks its exit status and the first two lines of the
 * log it writes.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#ifndef QORV_BIN_DIR
#define QORV_BIN_DIR ""
#endif

namespace {

// Returns the command's stdout; status gets the raw wait status, or -1 if popen failed, so callers
// test WIFEXITED first.
std::string run(const std::string &cmd, int *status)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[512];
    while (p && fgets(buf, sizeof buf, p))
        out += buf;
    *status = p ? pclose(p) : -1;
    return out;
}

} // namespace

TEST(LogInitCheck, WritesHeaderInLineFormat)
{
    std::string path = testing::TempDir() + "log_init_check.log";
    // The logger appends, so a file left by an earlier run would supply the first line read below.
    std::remove(path.c_str());
    int st;
    run("NVME_KEST_LOG_LEVEL=INFO NVME_KEST_LOGFILE_PATH=" + path + " " QORV_BIN_DIR "/log_init_check", &st);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    std::ifstream f(path);
    std::string first;
    ASSERT_TRUE(std::getline(f, first));
    // The dash runs on both sides may have any length from one up.
    std::regex any(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\] INFO::logger\.cc:\d+:: -+NVMe KEST Application Log-+$)");
    EXPECT_TRUE(std::regex_match(first, any)) << first;
    std::string second;
    ASSERT_TRUE(std::getline(f, second));
    EXPECT_NE(second.find("system name = "), std::string::npos) << second;
}

TEST(LogInitCheck, MissingDirectoryFails)
{
    int st;
    run("NVME_KEST_LOGFILE_PATH=/nonexistent-dir/x.log " QORV_BIN_DIR "/log_init_check 2>/dev/null", &st);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
}
