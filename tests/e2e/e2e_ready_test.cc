// A controller reports ready only once its backend's namespace is attached, so a host that enables it and
// asks at once always finds NSID 1, on either local backend and whatever ran before it.
#include <spawn.h>

#include "platform/kest/common/layout.h"
#include "tests/e2e/e2e_fixture.h"

using namespace e2e;

namespace {

struct backend_case {
    const char *name;
    const char *type;
};

class e2e_ready_test : public e2e_fixture, public ::testing::WithParamInterface<backend_case> {
protected:
    void start_backend(int nthreads = 0)
    {
        const backend_case &b = GetParam();
        std::string name = std::string(b.type) == "posix_io" ? dir_.path() + "/disk.img" : "e2e_md";
        start(b.type, name, 16, 9, nthreads);
    }
};

TEST_P(e2e_ready_test, namespace_1_is_active_at_every_ready)
{
    ASSERT_NO_FATAL_FAILURE(start_backend());
    host_buf page = alloc(4096);
    auto *ns = reinterpret_cast<const nvme_id_ns *>(page.ptr);
    for (int cycle = 0; cycle < 200; cycle++) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        ASSERT_EQ(host_->disable(), 0);
        ASSERT_EQ(host_->enable(), 0) << emu_.log();
        uint16_t sf = 0xFFFF;
        ASSERT_EQ(host_->identify(NVME_IDENTIFY_CNS_NS_ACTIVE_LIST, 0, page, &sf), 0);
        ASSERT_EQ(sf, 0) << sf_text(sf);
        uint32_t ids[2];
        memcpy(ids, page.ptr, sizeof(ids));
        ASSERT_EQ(ids[0], 1u);
        ASSERT_EQ(ids[1], 0u);
        ASSERT_EQ(host_->identify(NVME_IDENTIFY_CNS_NS, 1, page, &sf), 0);
        ASSERT_EQ(sf, 0) << sf_text(sf);
        ASSERT_EQ(ns->nsze, size_ / lba_);
        // The namespace was there at ready: no change to report.
        ASSERT_EQ(host_->get_log_page(NVME_LOG_LID_CHANGED_NS, 0, page, 4096, &sf), 0);
        ASSERT_EQ(sf, 0) << sf_text(sf);
        memcpy(ids, page.ptr, sizeof(ids));
        ASSERT_EQ(ids[0], 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(local, e2e_ready_test,
                         ::testing::Values(backend_case{"memdisk", "memdisk"}, backend_case{"posix", "posix_io"}),
                         [](const auto &info) { return std::string(info.param.name); });

// kest-host enables the controller, works and disables it again; the next run, started at once, must find
// the namespace as well. Two pollers, as an operator would run it.
// Runs kest-host with its output in files; returns the pid.
pid_t spawn_kest_host(const std::vector<std::string> &args, const std::string &out, const std::string &err)
{
    std::vector<char *> argv{const_cast<char *>(KEST_HOST_BIN)};
    for (auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, KEST_HOST_BIN, &fa, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

int exit_status(pid_t pid)
{
    int st = 0;
    if (waitpid(pid, &st, 0) != pid)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 256 + WTERMSIG(st);
}

TEST(e2e_kest_host, write_right_after_another_run_never_fails)
{
    temp_dir dir("kh");
    ASSERT_TRUE(dir.ok());
    standalone emu;
    ASSERT_EQ(emu.start(QORV_EMU_BIN, dir.path(), ctrl_config("memdisk", "kh_md", 16, 9), 2, {"KEST_SIM_STRICT=1"}),
              0);
    ASSERT_TRUE(emu.wait_ready()) << emu.log();
    setenv("KEST_SIM_DIR", dir.path().c_str(), 1);
    unsetenv("KEST_SIM_CONFIG");
    std::string err = dir.path() + "/kh.err";
    for (int run = 0; run < 50; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        pid_t pid = spawn_kest_host({"nvme", "kestsim0/pf0", "write", "--lba", "2048", "--blocks", "64"}, "/dev/null",
                                    err);
        ASSERT_GT(pid, 0);
        ASSERT_EQ(exit_status(pid), 0) << read_text(err) << emu.log();
    }
    EXPECT_EQ(emu.stop(), 0) << emu.log();
}

// A controller that stops under a running benchmark: kest-host gives up after its command timeout with a
// clear error instead of waiting for ever.
TEST(e2e_kest_host, a_controller_that_stops_answering_ends_the_command_with_an_error)
{
    temp_dir dir("kh");
    ASSERT_TRUE(dir.ok());
    standalone emu;
    ASSERT_EQ(emu.start(QORV_EMU_BIN, dir.path(), ctrl_config("memdisk", "kh_md", 16, 9), 1), 0);
    ASSERT_TRUE(emu.wait_ready()) << emu.log();
    setenv("KEST_SIM_DIR", dir.path().c_str(), 1);
    unsetenv("KEST_SIM_CONFIG");
    std::string out = dir.path() + "/kh.out", err = dir.path() + "/kh.err";
    pid_t pid = spawn_kest_host({"nvme", "kestsim0/pf0", "bench", "--rw", "randread", "--qd", "8", "--seconds", "2",
                                 "--timeout", "1"},
                                out, err);
    ASSERT_GT(pid, 0);
    // Once the host has the controller ready, the controller freezes.
    kestsim::mapping m;
    std::string path = kestsim::fn_path("kestsim0", kestsim::fn_kind::nvme, 0, false, 0);
    bool ready = false;
    while (!ready && waitpid(pid, nullptr, WNOHANG) == 0) {
        if (kestsim::map_existing(path, m) == 0) {
            ready = kestsim::load(m.reg32(NVME_REG_CSTS)) & 1;
            kestsim::unmap_function(m);
        }
        if (!ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(ready) << read_text(err);
    kill(emu.pid(), SIGSTOP);
    int st = exit_status(pid);
    kill(emu.pid(), SIGCONT);
    EXPECT_EQ(st, 2);
    EXPECT_NE(read_text(err).find("failed: no completion within 1 s; the controller stopped answering"), std::string::npos) << read_text(err);
    EXPECT_EQ(emu.stop(), 0) << emu.log();
}

} // namespace
