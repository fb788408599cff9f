// Runs a test helper program with extra environment, captures its output, and bounds its run time.
#pragma once
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace probe {

struct result {
    int status = -1; // raw wait status
    bool timed_out = false;
    std::string out, err;
    // The exit code has a meaning only after a normal exit, so WIFEXITED is tested first.
    bool exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
    bool killed_by(int sig) const { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
};

// A file that cannot be opened gives an empty string, not an error.
inline std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A final newline adds no empty entry: "a\nb\n" gives two lines.
inline std::vector<std::string> lines(const std::string &s)
{
    std::vector<std::string> v;
    std::stringstream ss(s);
    for (std::string l; std::getline(ss, l);)
        v.push_back(l);
    return v;
}

// A fresh directory per call, so tests may run in parallel.
inline std::string temp_dir()
{
    std::string tmpl = testing::TempDir() + "qorv_probe_XXXXXX";
    char *d = mkdtemp(tmpl.data());
    return d ? std::string(d) : std::string();
}

// argv[0] must be a path, since execv does not search PATH. Output goes to files, so a child that
// prints a lot cannot block on a full pipe.
inline result run(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &cwd = "",
                  int timeout_ms = 20000)
{
    result r;
    std::string dir = temp_dir();
    std::string outp = dir + "/stdout", errp = dir + "/stderr";
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(outp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(errp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        // putenv keeps the pointer, so the strings must live until execv. Only the child's
        // environment changes.
        for (auto &kv : env)
            putenv(const_cast<char *>(kv.c_str()));
        // _exit skips the exit handlers and stdio buffers inherited from the parent. 126 marks a
        // failed chdir, 127 a failed execv.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        std::vector<char *> args;
        for (auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // Polls every 5 ms; waited adds up the sleeps, so the default limit is 4000 rounds.
    for (int waited = 0;; waited += 5) {
        pid_t w = waitpid(pid, &r.status, WNOHANG);
        if (w == pid)
            break;
        if (waited >= timeout_ms) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            // This blocking wait reaps the killed child and fills in the status.
            waitpid(pid, &r.status, 0);
            break;
        }
        usleep(5000);
    }
    r.out = slurp(outp);
    r.err = slurp(errp);
    return r;
}

} // namespace probe
