// A private simulated adapter per test: its own shared-memory directory and topology, strict mode on.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

class sim_env {
public:
    // topology: JSON text, or empty for the embedded default.
    explicit sim_env(const std::string &topology = "")
    {
        char tmpl[] = "/dev/shm/qorv-device-test-XXXXXX";
        const char *d = mkdtemp(tmpl);
        if (!d) {
            ADD_FAILURE() << "mkdtemp failed";
            return;
        }
        dir_ = d;
        setenv("KEST_SIM_DIR", dir_.c_str(), 1);
        setenv("KEST_SIM_STRICT", "1", 1);
        if (topology.empty()) {
            unsetenv("KEST_SIM_CONFIG");
        } else {
            std::string path = dir_ + "/topology.json";
            std::ofstream(path) << topology;
            setenv("KEST_SIM_CONFIG", path.c_str(), 1);
        }
    }
    ~sim_env()
    {
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
};

// Runs fn and returns what it wrote to stderr (where the test logger writes).
template <typename F> std::string captured_log(F &&fn)
{
    ::testing::internal::CaptureStderr();
    fn();
    return ::testing::internal::GetCapturedStderr();
}
