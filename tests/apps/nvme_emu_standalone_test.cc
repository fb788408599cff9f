// The stand-alone controller program as a process: options, exit statuses, signals, pinned pollers, and a host
// session over the simulated adapter.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nvme/types.h>

#include "platform/kest/host/nvme_host.h"
#include "platform/kest/tests/sim_env.h"

namespace {

// Runs the program as a child process and judges it from outside, by its exit status, its stdout
// and its log file. The usual path is spawn, a wait for the log line that says it is ready, a
// signal, and wait_exit for the status; the option and start-up tests expect it to end by itself.
// This configuration offers one 4 MB memory disk on the simulated device kestsim0. The host test
// opens that device's function from the test process and moves data through it.
const char *kConf = R"({ "ctrl": { "rdma_device": "kestsim0", "offload": false, "mdts": 4 },
  "backends": [ { "type": "memdisk", "name": "md0", "size_mb": 4, "paths": [ { "addr": "" } ] } ] })";

// GoogleTest makes a new fixture object for each test, so each has its own environment, log and
// configuration. Spawns within one test share them, and pid and out_fd describe the latest child.
class StandaloneTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        env = std::make_unique<kesttest::sim_env>();
        log = env->dir + "/log.txt";
        conf = env->dir + "/conf.json";
        std::ofstream(conf) << kConf;
    }
    void TearDown() override
    {
        // pid is still positive only when wait_exit has not reaped the child, as after a failed
        // ASSERT. Waiting after SIGKILL makes sure it has ended before env is destroyed.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // Starts the program; cpus, when not empty, is the affinity it starts with.
    void spawn(std::vector<std::string> args, const std::vector<int> &cpus = {}, const char *interval = nullptr)
    {
        // Some tests spawn several times with one log path; an old file would let wait_log match
        // the ready line of the previous run.
        unlink(log.c_str());
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            setenv("NVME_KEST_LOGFILE_PATH", log.c_str(), 1);
            setenv("KEST_SIM_STRICT", "1", 1);
            setenv("NVME_KEST_LOG_LEVEL", "INFO", 1);
            // Unset when no interval is given, so a value in the tester's own environment cannot
            // change the poll mode.
            if (interval)
                setenv("NVME_POLLING_TIME_INTERVAL", interval, 1);
            else
                unsetenv("NVME_POLLING_TIME_INTERVAL");
            if (!cpus.empty()) {
                cpu_set_t set;
                CPU_ZERO(&set);
                for (int c : cpus)
                    CPU_SET(c, &set);
                // Done in the child before execv: the affinity survives exec, and the test process
                // keeps its own.
                sched_setaffinity(0, sizeof(set), &set);
            }
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(STANDALONE_BIN));
            for (auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(STANDALONE_BIN, argv.data());
            // Reached only when execv fails. 127 matches none of the statuses the tests expect,
            // and _exit skips the exit handlers inherited from the test program.
            _exit(127);
        }
        // If the parent kept this write end open, stdout_text would never see the end of the
        // output.
        close(out[1]);
        out_fd = out[0];
    }

    // Polls every 5 ms, by default 12000 times. Death by a signal gives 1000 plus its number, so
    // SIGKILL (9) is 1009 and cannot pass for an exit status. -1 means the time ran out; pid is
    // then kept so that TearDown can kill the child.
    int wait_exit(int timeout_ms = 60000)
    {
        for (int i = 0; i < timeout_ms / 5; i++) {
            int status = 0;
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }

    // Reads to the end of file, which comes once the child has exited, so call it after wait_exit.
    // It closes the descriptor too, so call it once for each spawn.
    std::string stdout_text()
    {
        std::string s;
        char b[512];
        ssize_t n;
        while ((n = read(out_fd, b, sizeof(b))) > 0)
            s.append(b, static_cast<size_t>(n));
        close(out_fd);
        return s;
    }

    // A log that does not exist yet gives an empty string, so wait_log can start before the
    // program has opened it.
    std::string log_text()
    {
        std::ifstream f(log);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    bool wait_log(const std::string &needle, int timeout_ms = 60000)
    {
        for (int i = 0; i < timeout_ms / 5; i++) {
            if (log_text().find(needle) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    std::unique_ptr<kesttest::sim_env> env;
    std::string log, conf;
    pid_t pid = -1;
    int out_fd = -1;
};

const char *kUsage = "nvme_ctrl [-i pci_func] [-v pci_vfunc ] [-d rdma_dev] [-c <path to json conf file>] [-n nthreads]";

TEST_F(StandaloneTest, BadOptionsPrintUsage)
{
    const std::vector<std::vector<std::string>> cases = {{"-x"}, {"-n", "-1"}, {"-n", "two"}, {"-i"}};
    for (const auto &args : cases) {
        spawn(args);
        EXPECT_EQ(wait_exit(), 1) << args[0];
        EXPECT_NE(stdout_text().find(kUsage), std::string::npos) << args[0];
    }
}

TEST_F(StandaloneTest, StartUpFailureStatus)
{
    struct row {
        std::vector<std::string> args;
        std::string log;
    };
    // The first two rows use the configuration that names kestsim0 and still fail on the -d value,
    // so the option wins over the file. The status is the same for all rows; only the log text
    // tells the causes apart.
    const std::vector<row> rows = {
        {{"-d", "nosuchdev0", "-c", conf}, "failed to initialize NVME controller"},
        {{"-d", std::string(32, 'd'), "-c", conf}, "bad rdma device " + std::string(32, 'd')},
        {{"-c", env->dir + "/none.json"}, "Configuration loading failed (" + env->dir + "/none.json)!!!"},
        // Without -c the default backend is an SPDK bdev, which needs the SPDK application: say what to give.
        {{"-d", "kestsim0"}, "backend type spdk_bdev is not served by nvme_emu_standalone: give a configuration "
                             "file with -c whose backends[0].type is one of memdisk, posix_io"},
    };
    for (const row &r : rows) {
        spawn(r.args);
        EXPECT_EQ(wait_exit(), 234) << r.log;
        EXPECT_NE(log_text().find(r.log), std::string::npos) << r.log;
        stdout_text();
    }
}

TEST_F(StandaloneTest, SignalsStopInOrder)
{
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) {
        spawn({"-c", conf, "-n", "1"});
        // A signal sent before the ready line could arrive before the program handles it; the
        // default action of SIGINT would then give 1002 instead of 0.
        ASSERT_TRUE(wait_log("with 1 threads is ready on")) << sig << log_text();
        kill(pid, sig);
        EXPECT_EQ(wait_exit(), 0) << strsignal(sig);
        stdout_text();
    }
}

// The log header finds the emulation manager's device through the verbs seam: its firmware version and
// ports, not rdma-core's empty device list.
TEST_F(StandaloneTest, LogHeaderDescribesTheManagersDevice)
{
    spawn({"-c", conf, "-n", "1"});
    ASSERT_TRUE(wait_log("with 1 threads is ready on")) << log_text();
    std::string text = log_text();
    EXPECT_NE(text.find("INFO::logger.cc:"), std::string::npos) << text;
    EXPECT_NE(text.find(":: fw_ver:\t1.0.0-kestsim\n"), std::string::npos) << text;
    for (const char *bad : {"Failed to get IB devices list", "Failed to get RDMA devices", "Failed to open device",
                            "Failed to query", "failed to locate fw version"})
        EXPECT_EQ(text.find(bad), std::string::npos) << bad;
    kill(pid, SIGINT);
    EXPECT_EQ(wait_exit(), 0);
    stdout_text();
}

TEST_F(StandaloneTest, PollersPinnedToAssignedCpus)
{
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof(mine), &mine), 0);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE && cpus.size() < 4; c++)
        if (CPU_ISSET(c, &mine))
            cpus.push_back(c);
    if (cpus.size() < 2)
        GTEST_SKIP() << "needs two CPUs";
    // The last two of at most four allowed CPUs. With CPUs 0 to 7 allowed, cpus is 0, 1, 2, 3 and
    // the program gets 2 and 3; poller0 must then run on 2, which shows that pollers follow the
    // inherited affinity and do not count from CPU 0.
    std::vector<int> odd = {cpus[cpus.size() - 2], cpus[cpus.size() - 1]};
    spawn({"-c", conf, "-n", "8"}, odd);
    ASSERT_TRUE(wait_log("with 2 threads is ready on"));
    ASSERT_TRUE(wait_log("Started poller1 on cpu " + std::to_string(odd[1])));
    std::string text = log_text();
    EXPECT_NE(text.find("Requested 8 threads but only 2 cpu(s) are available"), std::string::npos);
    EXPECT_NE(text.find("Started poller0 on cpu " + std::to_string(odd[0])), std::string::npos);
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(), 0);
}

struct poll_mode {
    const char *threads;
    const char *interval;
};

class StandaloneHostTest : public StandaloneTest, public ::testing::WithParamInterface<poll_mode> {};

INSTANTIATE_TEST_SUITE_P(PollModes, StandaloneHostTest,
                         ::testing::Values(poll_mode{"2", nullptr}, poll_mode{"0", nullptr}, poll_mode{"0", "0x2"},
                                           poll_mode{"1", "1"}));

TEST_P(StandaloneHostTest, ServesHostAndStopsWhileEnabled)
{
    spawn({"-c", conf, "-n", GetParam().threads}, {}, GetParam().interval);
    ASSERT_TRUE(wait_log("is ready on"));
    int err = 0;
    auto fn = kesthost::function::open("kestsim0/pf0", kesthost::kind::nvme, &err);
    ASSERT_NE(fn, nullptr) << err;
    {
        kesthost::nvme_host host(*fn);
        ASSERT_EQ(host.enable(), 0);
        kesthost::host_buf page, wbuf, rbuf;
        ASSERT_EQ(fn->alloc(4096, 4096, page), 0);
        uint16_t sf = 0xFFFF;
        ASSERT_EQ(host.identify(NVME_IDENTIFY_CNS_NS, 1, page, &sf), 0); // namespace 1 is there at ready
        nvme_id_ns ns;
        memcpy(&ns, page.ptr, sizeof(ns));
        ASSERT_NE(ns.nsze, 0u);
        ASSERT_EQ(host.create_io_queues(2, 32), 0);
        ASSERT_EQ(fn->alloc(16 * 512, 4096, wbuf), 0);
        ASSERT_EQ(fn->alloc(16 * 512, 4096, rbuf), 0);
        for (size_t i = 0; i < wbuf.len; i++)
            wbuf.ptr[i] = static_cast<uint8_t>(i ^ 0x5A);
        // Queue 1 uses blocks 32 to 47 and queue 2 blocks 64 to 79, so the rounds do not overlap.
        // Numbering starts at 1 because queue 0 is the admin queue.
        for (uint16_t q = 1; q <= 2; q++) {
            ASSERT_EQ(host.rw(q, true, 1, 32 * q, 16, wbuf, 512, &sf), 0);
            ASSERT_EQ(sf, 0);
            // Both rounds write the same pattern; without clearing, the second could pass on data
            // left by the first.
            memset(rbuf.ptr, 0, rbuf.len);
            ASSERT_EQ(host.rw(q, false, 1, 32 * q, 16, rbuf, 512, &sf), 0);
            ASSERT_EQ(sf, 0);
            EXPECT_EQ(memcmp(wbuf.ptr, rbuf.ptr, rbuf.len), 0);
        }
        // Stopped while the host still has the controller enabled: the program drains and exits 0.
        kill(pid, SIGINT);
        EXPECT_EQ(wait_exit(), 0);
    }
    EXPECT_NE(log_text().find("is moving to the SUSPENDED state"), std::string::npos);
}

} // namespace
