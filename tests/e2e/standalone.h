// Runs nvme_emu_standalone as a child process on a private simulated adapter, the way a host machine
// would face it: its own shared-memory directory, a JSON configuration, a log file, SIGINT to stop.
#pragma once

#include <signal.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/kest/host/nvme_host.h"

extern char **environ;

namespace e2e {

// A temporary directory under /dev/shm, removed with everything in it.
class temp_dir {
public:
    explicit temp_dir(const char *tag = "e2e")
    {
        std::string t = std::string("/dev/shm/qorv-e2e-") + tag + "-XXXXXX";
        std::vector<char> b(t.begin(), t.end());
        b.push_back(0);
        if (mkdtemp(b.data()))
            path_ = b.data();
    }
    ~temp_dir()
    {
        if (!path_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
        }
    }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const std::string &path() const { return path_; }
    bool ok() const { return !path_.empty(); }

private:
    std::string path_;
};

// Configuration of one controller with one backend (type "memdisk" or "posix_io").
inline std::string ctrl_config(const std::string &type, const std::string &name, uint64_t size_mb,
                               unsigned block_order, unsigned mdts = 6, unsigned nr_io_queues = 32)
{
    std::ostringstream o;
    o << "{ \"ctrl\": { \"emu_mode\": \"sqe_only\", \"mdts\": " << mdts << ", \"nr_io_queues\": " << nr_io_queues
      << ", \"rdma_device\": \"kestsim0\" },\n"
      << "  \"backends\": [ { \"type\": \"" << type << "\", \"name\": \"" << name << "\", \"size_mb\": " << size_mb
      << ", \"block_order\": " << block_order << ", \"paths\": [ { \"addr\": \"\" } ] } ] }\n";
    return o.str();
}

inline std::string read_text(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class standalone {
public:
    ~standalone()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Starts exe with -d kestsim0 -i 0 -c dir/conf.json -n nthreads; KEST_SIM_DIR = dir. 0 or -errno.
    // cpus: the child's CPU affinity set (its pollers take the first ones), empty = inherited.
    int start(const std::string &exe, const std::string &dir, const std::string &config, int nthreads,
              const std::vector<std::string> &extra_env = {}, const std::vector<int> &cpus = {})
    {
        dir_ = dir;
        std::string conf = dir + "/conf.json";
        std::ofstream(conf) << config;
        log_ = dir + "/emu.log";
        std::vector<std::string> args = {exe, "-d", "kestsim0", "-i", "0", "-c", conf, "-n", std::to_string(nthreads)};
        std::vector<std::string> env;
        for (char **e = environ; *e; e++) {
            std::string s = *e;
            bool ours = false;
            for (const char *k : {"KEST_SIM_DIR=", "KEST_SIM_CONFIG=", "NVME_KEST_LOGFILE_PATH=", "NVME_KEST_LOG_LEVEL="})
                ours = ours || s.rfind(k, 0) == 0;
            if (!ours)
                env.push_back(s);
        }
        env.push_back("KEST_SIM_DIR=" + dir);
        env.push_back("NVME_KEST_LOGFILE_PATH=" + log_);
        env.push_back("NVME_KEST_LOG_LEVEL=INFO"); // the ready line is an INFO line
        for (auto &e : extra_env)
            env.push_back(e);
        std::vector<char *> av, ev;
        for (auto &a : args)
            av.push_back(a.data());
        av.push_back(nullptr);
        for (auto &e : env)
            ev.push_back(e.data());
        ev.push_back(nullptr);
        std::string out = dir + "/emu.out";
        int ofd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (ofd < 0)
            return -errno;
        pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // A test that dies must not leave a spinning controller behind.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(127);
            if (!cpus.empty()) {
                cpu_set_t set;
                CPU_ZERO(&set);
                for (int c : cpus)
                    CPU_SET(c, &set);
                sched_setaffinity(0, sizeof(set), &set);
            }
            dup2(ofd, 1);
            dup2(ofd, 2);
            execve(exe.c_str(), av.data(), ev.data());
            _exit(127);
        }
        int err = errno;
        close(ofd);
        if (pid_ < 0)
            return -err;
        return 0;
    }

    // Waits for the controller's "ready" log line. false when the child ended or time ran out.
    bool wait_ready(int timeout_ms = 60000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            if (log().find("threads is ready on") != std::string::npos)
                return true;
            int st;
            if (pid_ <= 0 || waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = st;
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Sends sig and waits for the exit; the exit status, 256 + signal when killed by one, -110 on time-out.
    int stop(int sig = SIGINT, int timeout_ms = 60000)
    {
        if (pid_ <= 0)
            return decode(status_);
        kill(pid_, sig);
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = st;
                return decode(st);
            }
            if (std::chrono::steady_clock::now() > end) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                pid_ = -1;
                return -110;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::string log() const { return read_text(log_) + read_text(dir_ + "/emu.out"); }
    pid_t pid() const { return pid_; }

private:
    static int decode(int st)
    {
        if (WIFEXITED(st))
            return WEXITSTATUS(st);
        if (WIFSIGNALED(st))
            return 256 + WTERMSIG(st);
        return -1;
    }

    pid_t pid_ = -1;
    int status_ = 0;
    std::string dir_, log_;
};

// Maps the controller's function as its host (the service created the file).
inline std::unique_ptr<kesthost::function> open_host_fn(const char *name = "kestsim0/pf0")
{
    int err = 0;
    return kesthost::function::open(name, kesthost::kind::nvme, &err);
}

} // namespace e2e
