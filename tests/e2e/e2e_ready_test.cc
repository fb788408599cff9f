// A controller reports ready only once its backend's namespace is attached, so a host that enables it and
// asks at once always finds NSID 1, on either local backend and whatever ran before it.
#include <spawn.h>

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
        const char *argv[] = {KEST_HOST_BIN, "nvme", "kestsim0/pf0", "write", "--lba",
                              "2048",        "--blocks", "64", nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, KEST_HOST_BIN, &fa, nullptr, const_cast<char **>(argv), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << read_text(err) << emu.log();
    }
    EXPECT_EQ(emu.stop(), 0) << emu.log();
}

} // namespace
