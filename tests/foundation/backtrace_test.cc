/*
 * Checks what a dying process leaves in its log by running a separate probe program in a named
 * mode, then reading its wait status and log file. The fault has to happen in a child, since a
 * fatal signal would end the test binary too. The signal and assertion tests go through run_probe,
 * which gives the child its own directory and log path, and expect_backtrace then parses the text.
 * The freeze test forks by hand instead, because it must watch the child through shared memory
 * while it is still alive.
 */
#include <atomic>
#include <cstdint>
#include <fcntl.h>
#include <regex>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "probe_run.h"

#ifndef QORV_PROBE
#define QORV_PROBE ""
#endif

namespace {

struct Ran {
    probe::result r;
    std::string log;
    std::string dir;
};

// Takes env by value so that the log settings can be appended without changing the caller's list.
// The log is read after probe::run returns, so the text is a snapshot of the finished run.
Ran run_probe(const std::string &mode, std::vector<std::string> env = {})
{
    Ran x;
    x.dir = probe::temp_dir();
    std::string log = x.dir + "/probe.log";
    env.push_back("NVME_KEST_LOGFILE_PATH=" + log);
    // The backtrace markers and frames are INFO lines, so expect_backtrace depends on this level.
    env.push_back("NVME_KEST_LOG_LEVEL=INFO");
    x.r = probe::run({QORV_PROBE, mode}, env);
    x.log = probe::slurp(log);
    return x;
}

// Backtrace block: the frame lines between the markers, numbered from 0 in two right-aligned columns.
void expect_backtrace(const std::string &log)
{
    auto ls = probe::lines(log);
    size_t i = 0;
    // The level is part of the search text, so the ERR line that reports the signal is passed
    // over.
    while (i < ls.size() && ls[i].find("INFO::backtrace.cc:") == std::string::npos)
        i++;
    ASSERT_LT(i, ls.size()) << log;
    EXPECT_NE(ls[i].find(":: ==== backtrace ===="), std::string::npos) << ls[i];
    int frames = 0;
    for (i++; i < ls.size() && ls[i].find(":: ===================") == std::string::npos; i++) {
        char want[16];
        // Frame 0 gives five spaces, the digit and two spaces after the colons; frame 12 gives
        // four spaces before its two digits.
        snprintf(want, sizeof want, ":: " "   %2d  ", frames);
        EXPECT_NE(ls[i].find(want), std::string::npos) << ls[i];
        EXPECT_NE(ls[i].find("INFO::backtrace.cc:"), std::string::npos) << ls[i];
        frames++;
    }
    EXPECT_LT(i, ls.size()) << "no closing line\n" << log;
    EXPECT_GE(frames, 2) << log;
}

const std::regex kLine(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\] (INFO|WARN|ERR)::[\w.]+:\d+:: .*$)");

TEST(FatalSignal, NullReadLogsBacktraceAndDiesBySignal)
{
    Ran x = run_probe("segv");
    ASSERT_FALSE(x.r.timed_out);
    EXPECT_TRUE(x.r.killed_by(SIGSEGV)) << x.r.status;
    EXPECT_NE(x.log.find("ERR::backtrace.cc:"), std::string::npos) << x.log;
    EXPECT_NE(x.log.find(":: Caught signal 11 (Segmentation fault: address not mapped to object at address (nil))"),
              std::string::npos)
        << x.log;
    expect_backtrace(x.log);
    // The report's lines keep the logger's format, time stamp included.
    for (auto &l : probe::lines(x.log))
        EXPECT_TRUE(std::regex_match(l, kLine)) << l;
    EXPECT_NE(x.log.find("probe_read_null"), std::string::npos) << "faulting function named in the frames\n" << x.log;
}

TEST(FatalSignal, FaultUnderLoggerLockStillReportsWithoutDeadlock)
{
    Ran x = run_probe("segv-under-lock");
    ASSERT_FALSE(x.r.timed_out) << "handler deadlocked on the logger lock";
    EXPECT_TRUE(x.r.killed_by(SIGSEGV)) << x.r.status;
    // The address is 0x8 here and not null, so this also covers the other form of the address
    // text.
    EXPECT_NE(x.log.find("Caught signal 11 (Segmentation fault: address not mapped to object at address 0x8)"),
              std::string::npos)
        << x.log;
    expect_backtrace(x.log);
}

TEST(FatalSignal, OriginTexts)
{
    struct {
        const char *mode;
        int sig;
        const char *text;
    } cases[] = {
        {"sigill-kill", SIGILL, "Caught signal 4 (Illegal instruction: kill(2) or raise(3))"},
        {"sigill-code9", SIGILL, "Caught signal 4 (Illegal instruction: <unknown si_code>)"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.mode);
        Ran x = run_probe(c.mode);
        ASSERT_FALSE(x.r.timed_out);
        EXPECT_TRUE(x.r.killed_by(c.sig)) << x.r.status;
        // The leading colons and the trailing newline pin the whole message, so extra text on
        // either side fails.
        EXPECT_NE(x.log.find(std::string(":: ") + c.text + "\n"), std::string::npos) << x.log;
    }
}

TEST(FatalSignal, AfterStopTheDefaultActionRunsWithoutReport)
{
    Ran x = run_probe("segv-after-stop");
    ASSERT_FALSE(x.r.timed_out);
    EXPECT_TRUE(x.r.killed_by(SIGSEGV)) << x.r.status;
    EXPECT_EQ(x.log.find("Caught signal"), std::string::npos) << x.log;
    // Proves that the log was written at all; an empty file would also lack the signal line.
    EXPECT_NE(x.log.find("NVMe KEST Application Log"), std::string::npos);
}

TEST(FatalSignal, SecondInitIsRefused)
{
    Ran x = run_probe("init-twice");
    EXPECT_TRUE(x.r.exited(0)) << x.r.status << x.r.err;
}

TEST(FatalCheck, AssertLogsRuleThenBacktraceThenAborts)
{
    Ran x = run_probe("assert");
    ASSERT_FALSE(x.r.timed_out);
    EXPECT_TRUE(x.r.killed_by(SIGABRT)) << x.r.status;
    size_t at = x.log.find("ERR::logger_probe.cc:");
    ASSERT_NE(at, std::string::npos) << x.log;
    EXPECT_NE(x.log.find(":: assertion failure: sqid < 4 Invalid sqid\n"), std::string::npos) << x.log;
    EXPECT_EQ(x.log.find("freeze"), std::string::npos) << "no freeze without TARN_SLEEP_ON_FATAL";
    // A missing backtrace gives npos, which is larger than any position, so this line checks order
    // and expect_backtrace checks presence.
    EXPECT_GT(x.log.find("==== backtrace ===="), at);
    expect_backtrace(x.log);
}

TEST(Freeze, ParksEveryThreadWhenAsked)
{
    std::string dir = probe::temp_dir();
    std::string shm = dir + "/counters";
    int fd = open(shm.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // The file needs its length before use, as touching a mapped page past the end of a file
    // raises SIGBUS.
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    auto *c = static_cast<uint64_t *>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(c, MAP_FAILED);
    close(fd);
    std::string log = dir + "/probe.log";

    pid_t pid = fork();
    if (pid == 0) {
        // putenv keeps the pointer, so this string has to live until execl.
        std::string a = "NVME_KEST_LOGFILE_PATH=" + log;
        putenv(a.data());
        putenv(const_cast<char *>("NVME_KEST_LOG_LEVEL=INFO"));
        putenv(const_cast<char *>("TARN_SLEEP_ON_FATAL="));
        execl(QORV_PROBE, QORV_PROBE, "freeze", shm.c_str(), (char *)nullptr);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    auto load = [&](int i) { return __atomic_load_n(&c[i], __ATOMIC_ACQUIRE); };
    // Waits at most 12000 times 5 ms, about 60 seconds.
    for (int i = 0; i < 12000 && !load(2); i++)
        usleep(5000);
    ASSERT_EQ(load(2), 1u) << "probe never reached the freeze";
    // The first pause lets the workers park before their counters are sampled; the second gives a
    // running one time to move.
    usleep(300000);
    uint64_t a0 = load(0), a1 = load(1);
    usleep(300000);
    EXPECT_EQ(load(0), a0) << "worker 0 still running";
    EXPECT_EQ(load(1), a1) << "worker 1 still running";
    int st;
    // A return of 0 means the child exists and has not ended.
    EXPECT_EQ(waitpid(pid, &st, WNOHANG), 0) << "the freezing thread must wait";
    EXPECT_EQ(load(3), 0u);
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    std::string text = probe::slurp(log);
    EXPECT_NE(text.find("WARN::backtrace.cc:"), std::string::npos) << text;
    EXPECT_NE(text.find(":: TARN application entered freeze state"), std::string::npos) << text;
    munmap(c, 4096);
}

} // namespace
