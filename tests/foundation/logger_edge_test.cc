/*
 * Starts helper programs as child processes with the logger's environment variables set, then
 * checks what they leave behind: exit status, captured stdout and stderr, and the log file. A
 * process per case gives it a fresh logger and its own environment. Cases about the default
 * directory run in a private mount namespace and skip themselves where that is refused.
 */
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "probe_run.h"

#ifndef QORV_PROBE
#define QORV_PROBE ""
#endif
#ifndef QORV_LOG_INIT_CHECK
#define QORV_LOG_INIT_CHECK ""
#endif

namespace {

// Counts matches that do not overlap: the search resumes after each match, so "aa" in "aaaa" gives
// 2. what must not be empty, because p would then not advance and the loop would not end.
size_t count(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t p = 0; (p = s.find(what, p)) != std::string::npos; p += what.size())
        n++;
    return n;
}

const char kHeader[] = "NVMe KEST Application Log";

probe::result init_check(const std::string &path, const std::string &level, const std::string &cwd = "")
{
    return probe::run({QORV_LOG_INIT_CHECK}, {"NVME_KEST_LOGFILE_PATH=" + path, "NVME_KEST_LOG_LEVEL=" + level}, cwd);
}

// Runs log_init_check in a private mount namespace whose /var/log is a fresh tmpfs mounted with opts, so the
// default log directory can be missing, made or refused without touching the machine's. path "" leaves
// NVME_KEST_LOGFILE_PATH unset. After the run, the namespace's default directory is listed on stdout
// ("mode N" and its file names). Skips where mount namespaces are not available.
probe::result in_private_var_log(const std::string &opts, const std::string &path)
{
    // Trial run of the same unshare and mount without the program. On failure its result is
    // returned in place of the real one, for SKIP_WITHOUT_MOUNT_NAMESPACE to judge.
    probe::result avail = probe::run({"/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount -t tmpfs tmpfs /var/log"}, {});
    if (!avail.exited(0))
        return avail;
    // The path goes into the shell script inside single quotes, so it must not contain one itself.
    std::string env = path.empty() ? "unset NVME_KEST_LOGFILE_PATH" : "export NVME_KEST_LOGFILE_PATH='" + path + "'";
    // Status 125 marks a failed mount, apart from the 0 or 1 the tests expect from the program. sh
    // -c takes the argument after the script as $0, here the program to run. Its status is saved
    // in rc because the listing commands would otherwise overwrite it.
    std::string script = "mount -t tmpfs -o " + opts + " tmpfs /var/log || exit 125; " + env +
                         "; export NVME_KEST_LOG_LEVEL=INFO; \"$0\"; rc=$?; "
                         "[ -d /var/log/qorv_kest ] && echo \"mode $(stat -c %a /var/log/qorv_kest)\" && "
                         "ls /var/log/qorv_kest; exit $rc";
    return probe::run({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, QORV_LOG_INIT_CHECK}, {});
}

// A macro because GTEST_SKIP returns from the function it stands in, which has to be the test
// body. Exit status 1 alone does not skip, since the refused cases expect it: stdout must also be
// empty and stderr must mention unshare. Death by a signal and statuses from 125 up skip too.
#define SKIP_WITHOUT_MOUNT_NAMESPACE(r)                                                                        \
    if (r.exited(1) && r.out.empty() && r.err.find("unshare") != std::string::npos)                             \
        GTEST_SKIP() << "no private mount namespace here: " << r.err;                                          \
    if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) >= 125)                                                   \
    GTEST_SKIP() << "no private mount namespace here: " << r.err

// Without NVME_KEST_LOGFILE_PATH a first run makes the default directory (0755) and logs into it; where it
// cannot be made, the error names the directory and the variable that avoids it.
TEST(LoggerPath, DefaultDirectoryIsMadeWhenMissing)
{
    probe::result made = in_private_var_log("mode=0755", "");
    SKIP_WITHOUT_MOUNT_NAMESPACE(made);
    EXPECT_TRUE(made.exited(0)) << made.err;
    EXPECT_EQ(made.err, "");
    auto out = probe::lines(made.out);
    ASSERT_EQ(out.size(), 2u) << made.out;
    EXPECT_EQ(out[0], "mode 755");
    EXPECT_NE(out[1].find("_qorv_kest_log_"), std::string::npos) << out[1];

    probe::result refused = in_private_var_log("ro", "");
    SKIP_WITHOUT_MOUNT_NAMESPACE(refused);
    EXPECT_TRUE(refused.exited(1)) << refused.err;
    EXPECT_NE(refused.err.find("ERROR failed to create log directory /var/log/qorv_kest: Read-only file system; set "
                               "NVME_KEST_LOGFILE_PATH to a writable file, or to stdout or stderr\n"),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("ERROR failed to open log file\n"), std::string::npos) << refused.err;
    // The directory was not made, so the script's -d test fails and nothing is listed.
    EXPECT_EQ(refused.out, "");
}

// A file that cannot be opened is named with the reason, and the hint says which variable picks another one.
TEST(LoggerPath, UnopenableFileNamesTheVariable)
{
    std::string path = probe::temp_dir() + "/missing-dir/l.log";
    probe::result r = init_check(path, "INFO");
    EXPECT_TRUE(r.exited(1)) << r.status;
    EXPECT_NE(r.err.find("ERROR failed to open log file: " + path + ", error: No such file or directory setting to "
                         "stderr\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("ERROR set NVME_KEST_LOGFILE_PATH to a writable file, or to stdout or stderr\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("ERROR failed to open log file\n"), std::string::npos) << r.err;
}

TEST(LoggerPath, Exactly255CharactersIsUsed)
{
    std::string dir = probe::temp_dir();
    std::string path = dir + "/";
    // Nests directories until the path has 240 or 241 characters; the file name then fills it up
    // to 255. With a 20-character dir, path grows 21, 62, 103, 144, 185, 226; the next step
    // reaches 266, is cut to 240, and the slash makes 241, leaving 14 for the name. Each level is
    // created before the next is appended, because mkdir does not make parents.
    while (path.size() < 240) {
        path += std::string(40, 'd');
        if (path.size() > 240)
            path.resize(240);
        mkdir(path.c_str(), 0700);
        path += "/";
    }
    path += std::string(255 - path.size(), 'f');
    ASSERT_EQ(path.size(), 255u);
    probe::result r = init_check(path, "INFO");
    EXPECT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.err.find("longer than"), std::string::npos) << r.err;
    EXPECT_EQ(count(probe::slurp(path), kHeader), 1u);
}

TEST(LoggerPath, Over255CharactersFallsBackToDefault)
{
    // 5 + 251 = 256, one over the limit, while the name itself stays within the usual 255-byte
    // limit for file names, so the refusal comes from the logger and not from the file system.
    std::string path = "/tmp/" + std::string(251, 'x');
    ASSERT_EQ(path.size(), 256u);
    // The refusal, then the failed default (its directory cannot be made): header on stderr, result 1.
    probe::result r = in_private_var_log("ro", path);
    SKIP_WITHOUT_MOUNT_NAMESPACE(r);
    EXPECT_TRUE(r.exited(1)) << r.status;
    EXPECT_NE(r.err.find("ERROR Logfile path = " + path + " is longer thanmaximum length (255). Using default path\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("ERROR failed to open log file: /var/log/qorv_kest/"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("_qorv_kest_log_"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(kHeader), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ERROR failed to open log file\n"), std::string::npos) << r.err;
    EXPECT_EQ(access(path.c_str(), F_OK), -1);
}

TEST(LoggerPath, StandardStreamsOnlyWhenSpelledExactly)
{
    probe::result out = init_check("stdout", "INFO");
    EXPECT_TRUE(out.exited(0));
    EXPECT_EQ(count(out.out, kHeader), 1u) << out.out;
    EXPECT_EQ(count(out.err, kHeader), 0u);

    probe::result err = init_check("stderr", "INFO");
    EXPECT_TRUE(err.exited(0));
    EXPECT_EQ(count(err.err, kHeader), 1u) << err.err;
    EXPECT_EQ(err.out, "");

    // In capitals the value is an ordinary relative file name, so the run gets a temporary working
    // directory for the file to land in.
    std::string dir = probe::temp_dir();
    probe::result file = init_check("STDOUT", "INFO", dir);
    EXPECT_TRUE(file.exited(0));
    EXPECT_EQ(file.out, "");
    EXPECT_EQ(count(probe::slurp(dir + "/STDOUT"), kHeader), 1u);
}

TEST(LoggerLevel, ThresholdTable)
{
    // With warn_or_err_only the log must hold no INFO line but need not be empty; with nothing it
    // must be empty. Level names are matched whole and by case, so "info" and "DBGX" are reported
    // as invalid on stderr, yet INFO lines are still logged.
    struct {
        const char *value;
        bool info, warn_or_err_only, nothing, invalid;
    } cases[] = {
        {"INFO", true, false, false, false}, {"DBG", true, false, false, false},
        {"MAX", true, false, false, false},  {"info", true, false, false, true},
        {"DBGX", true, false, false, true},  {"WARN", false, true, false, false},
        {"ERR", false, false, true, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.value);
        std::string path = probe::temp_dir() + "/l.log";
        probe::result r = init_check(path, c.value);
        EXPECT_TRUE(r.exited(0)) << r.err;
        std::string log = probe::slurp(path);
        EXPECT_EQ(count(log, "] INFO::") > 0, c.info) << log;
        if (c.warn_or_err_only || c.nothing) {
            EXPECT_EQ(count(log, "] INFO::"), 0u);
        }
        if (c.nothing) {
            EXPECT_EQ(log, "");
        }
        bool said = r.err.find(std::string("ERROR ERROR:: Invalid logging verbosity requested: ") + c.value + "\n") !=
                    std::string::npos;
        EXPECT_EQ(said, c.invalid) << r.err;
    }
}

TEST(LoggerReopen, SighupAppendsHeaderAndFollowsRotation)
{
    std::string dir = probe::temp_dir();
    std::string path = dir + "/rot.log";
    // The probe logs, gets SIGHUP, renames the file to .1 and gets SIGHUP again. So .1 holds two
    // headers, from the start and the first SIGHUP, and the new file holds one.
    probe::result r =
        probe::run({QORV_PROBE, "hup"}, {"NVME_KEST_LOGFILE_PATH=" + path, "NVME_KEST_LOG_LEVEL=INFO"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_TRUE(r.exited(0)) << r.status << r.err;
    std::string rotated = probe::slurp(path + ".1");
    std::string fresh = probe::slurp(path);
    EXPECT_EQ(count(rotated, kHeader), 2u) << rotated;
    // The earlier line stands before the last header, so the reopen appended and did not truncate.
    EXPECT_LT(rotated.find("before hup"), rotated.rfind(kHeader));
    EXPECT_NE(rotated.find("after first hup"), std::string::npos);
    EXPECT_EQ(count(fresh, kHeader), 1u) << fresh;
    EXPECT_NE(fresh.find("after second hup"), std::string::npos) << fresh;
}

TEST(LoggerLine, ErrnoKeptForPercentM)
{
    std::string path = probe::temp_dir() + "/e.log";
    probe::result r =
        probe::run({QORV_PROBE, "errno"}, {"NVME_KEST_LOGFILE_PATH=" + path, "NVME_KEST_LOG_LEVEL=WARN"});
    // The probe exits with 5 if errno did not survive its two log calls, so status 0 covers that
    // half of the check.
    EXPECT_TRUE(r.exited(0)) << r.status;
    std::string log = probe::slurp(path);
    EXPECT_NE(log.find("ERR::logger_probe.cc:"), std::string::npos) << log;
    EXPECT_NE(log.find(":: error is Permission denied\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("below threshold"), std::string::npos);
}

TEST(LoggerLine, AfterCloseGoesToStderr)
{
    std::string path = probe::temp_dir() + "/c.log";
    probe::result r =
        probe::run({QORV_PROBE, "after-close"}, {"NVME_KEST_LOGFILE_PATH=" + path, "NVME_KEST_LOG_LEVEL=INFO"});
    EXPECT_TRUE(r.exited(0)) << r.status;
    EXPECT_NE(r.err.find("ERR::logger_probe.cc:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(":: late line 42\n"), std::string::npos) << r.err;
    std::string log = probe::slurp(path);
    EXPECT_EQ(log.find("late line"), std::string::npos);
    EXPECT_EQ(count(log, kHeader), 1u) << "SIGHUP after close reopened the log";
}

} // namespace

// Test discovery lists the tests of every test binary at build time: listing opens no log and probes no device.
TEST(LoggerTestMain, ListingTestsOpensNoLog)
{
    std::string path = probe::temp_dir() + "/list.log";
    // Runs this same test binary again; with the list flag it prints test names instead of running
    // them, so the child does not start another child.
    probe::result r = probe::run({"/proc/self/exe", "--gtest_list_tests"},
                                 {"NVME_KEST_LOGFILE_PATH=" + path, "NVME_KEST_LOG_LEVEL=INFO"});
    EXPECT_TRUE(r.exited(0)) << r.status << r.err;
    EXPECT_NE(r.out.find("ListingTestsOpensNoLog"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(access(path.c_str(), F_OK), -1);
}
