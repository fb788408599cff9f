// The virtio-blk application shell as a user runs it: options, the announcement, and the stop signals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Runs the shell program once per case with stdout and stderr caught in pipes, then checks its
// exit status and text. Shell::run starts the child, reads both pipes until they close, sends the
// chosen signal once the awaited text is on stderr, and returns all of it in this struct. The
// fixture gives each test a temporary directory, and the tests that pass -r keep their socket
// there, apart from other runs.
struct run_result {
    int status = -1;
    std::string out, err;
};

class Shell : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vblk_shell_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        sock = dir + "/spdk.sock";
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf " + dir;
        (void)system(cmd.c_str());
    }

    // Runs the shell; once `wait_for` shows up on stderr (or at once when empty) sends `sig` (0: none).
    run_result run(std::vector<std::string> args, const std::string &wait_for = "", int sig = 0)
    {
        int out[2], err[2];
        // EXPECT and not ASSERT, because ASSERT returns without a value and run has to return one.
        EXPECT_EQ(pipe(out), 0);
        EXPECT_EQ(pipe(err), 0);
        args.insert(args.begin(), QORV_BIN_DIR "/virtio_blk_kest_spdk_emu");
        pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            close(out[0]);
            close(err[0]);
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        run_result r;
        // With sig 0 this starts true, so nothing is sent and the loop just waits for both pipes
        // to close.
        bool signalled = sig == 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        struct pollfd pfd[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        int open_fds = 2;
        while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
            // Watching both pipes in one loop keeps the child from blocking on a full one while
            // the other is read. The 100 ms limit lets the deadline be checked when nothing
            // arrives.
            if (poll(pfd, 2, 100) <= 0)
                continue;
            for (int i = 0; i < 2; i++) {
                if (pfd[i].fd < 0 || !(pfd[i].revents & (POLLIN | POLLHUP)))
                    continue;
                char buf[4096];
                ssize_t n = read(pfd[i].fd, buf, sizeof(buf));
                if (n <= 0) {
                    close(pfd[i].fd);
                    // poll ignores negative descriptors, so a closed pipe can keep its slot and
                    // index.
                    pfd[i].fd = -1;
                    open_fds--;
                    continue;
                }
                (i == 0 ? r.out : r.err).append(buf, (size_t)n);
            }
            // Searches all of stderr so far, since the text may arrive split over two reads.
            if (!signalled && r.err.find(wait_for) != std::string::npos) {
                kill(pid, sig);
                signalled = true;
            }
        }
        for (auto &p : pfd) {
            if (p.fd >= 0)
                close(p.fd);
        }
        // A pipe still open here means the 60 seconds ran out. Without the kill waitpid could
        // block forever; with it the status becomes 1009.
        if (open_fds > 0)
            kill(pid, SIGKILL);
        int st = 0;
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
        return r;
    }

    std::string dir, sock;
};

TEST_F(Shell, StopSignalsEndWithStatusZero)
{
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) {
        SCOPED_TRACE(strsignal(sig));
        run_result r = run({"-m", "0x3", "-b", "mydisk", "-r", sock},
                           "virtio-blk KEST application started on bdev 'mydisk'\n", sig);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("virtio-blk KEST application started on bdev 'mydisk'"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("virtio_blk_kest_spdk_main"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Exiting..."), std::string::npos) << r.err;
    }
}

TEST_F(Shell, DefaultBdevName)
{
    run_result r = run({"-r", sock}, "application started", SIGINT);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("started on bdev 'null_blk'"), std::string::npos) << r.err;
}

TEST_F(Shell, UnknownOptionExitsBeforeTheFramework)
{
    run_result r = run({"-z", "-r", sock});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("[options]"), std::string::npos);
    // SPDK logs this text while its application framework starts, so its absence shows that the
    // option was refused before that.
    EXPECT_EQ(r.err.find("Total cores available"), std::string::npos) << r.err;
}

TEST_F(Shell, HelpPrintsSpdkUsageWithTheBdevLine)
{
    run_result r = run({"-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(" -m, --cpumask"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" -b <bdev>                 name of the bdev to use\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("Total cores available"), std::string::npos);
}

} // namespace
