// nvmf_ctrl_probe on the in-process target, and both diagnostic programs as the shell runs them.
#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include "apps/nvmf_ctrl_probe/probe.h"
#include "tests/nvmf/nvmf_fixture.h"

namespace {

// Carries one row's target and its extra settings through the probe's untyped callback argument:
// the probe hands the pointer to attach_target, which wires up the target before any queue exists.
// The target has to outlive the run, because the test reads its namespace back once the probe has
// returned.
struct probe_target {
    nvmf_test_target target;
    std::function<void(nvmf_test_target &)> setup;
};

void attach_target(nvmf_emu_ctrl *ctrl, void *arg)
{
    auto *p = static_cast<probe_target *>(arg);
    p->target.attach(ctrl);
    p->target.crqsize = 1024;
    // MQES is zero-based and fills the low 16 bits of CAP, so only those are replaced and the
    // other capabilities stay.
    p->target.cap = (p->target.cap & ~0xFFFFull) | 1023; // MQES: queues of 1024 entries
    p->target.add_namespace(1, 4096, 9);
    // Runs last so that a row can override what was just set: the MQES row turns 1023 into 511,
    // and the probe then fails to create its IO queue.
    if (p->setup)
        p->setup(p->target);
}

TEST(nvmf_probe, runs_on_the_test_target)
{
    struct row {
        const char *name;
        int num_ios;
        std::function<void(nvmf_test_target &)> setup;
        int want;
        std::vector<std::string> printed;
        std::vector<std::string> not_printed;
    } rows[] = {
        {"eight writes and reads", 8, nullptr, 0,
         {"NVMf/RDMA ctrl establised on 192.0.2.7 4420 nqn.2024-01.io.qorv:test-target\n",
          "sent 8 write cmds succesfully\n", "sent 8 read cmds succesfully\n"},
         {}},
        {"no IO", 0, nullptr, 0, {"sent 0 write cmds succesfully\n", "sent 0 read cmds succesfully\n"}, {}},
        {"negative count", -3, nullptr, 0, {"sent -3 write cmds succesfully\n", "sent -3 read cmds succesfully\n"},
         {}},
        {"every write fails", 4, [](nvmf_test_target &t) { t.status_by_opcode[0x01] = 0x0004; }, 0,
         {"sent 4 read cmds succesfully\n"}, {"write cmds"}},
        {"reads fail", 4, [](nvmf_test_target &t) { t.status_by_opcode[0x02] = 0x0004; }, -1,
         {"sent 4 write cmds succesfully\n"}, {"read cmds"}},
        {"target MDTS 5", 4, [](nvmf_test_target &t) { t.id_ctrl[77] = 5; }, -22,
         {"probe: cannot start nvmf ctrl\n"}, {"establised"}},
        {"MQES below 1023", 4, [](nvmf_test_target &t) { t.cap = (t.cap & ~0xFFFFull) | 511; }, -1,
         {"probe: cannot create IO cq\n"}, {"cmds"}},
        {"six IO queues granted", 4, [](nvmf_test_target &t) { t.set_feature_answer[0x07] = 0x00050005; }, -12,
         {"probe: cannot start nvmf ctrl\n"}, {}},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        probe_target p;
        p.setup = r.setup;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // The target reaches the probe only through attach_target and p, so the address is just
        // text that comes back in the printed line.
        int rc = nvmf_ctrl_probe_run("probe", "192.0.2.7", "4420", "nqn.2024-01.io.qorv:test-target", r.num_ios,
                                     attach_target, &p);
        ::testing::internal::GetCapturedStderr();
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, r.want) << out;
        for (auto &s : r.printed)
            EXPECT_NE(out.find(s), std::string::npos) << out;
        for (auto &s : r.not_printed)
            EXPECT_EQ(out.find(s), std::string::npos) << out;
        if (r.want == 0 && r.num_ios > 0) {
            // Command i wrote the pattern at SLBA i x 128.
            auto data = p.target.ns_data(1);
            // Rows with a setup are left out, since "every write fails" also returns 0 but leaves
            // the namespace zeroed. Stepping by 511 samples nine bytes per command, from offset 0
            // to 4088, with expected values 0, 255, 254 and so on, so data shifted by a byte is
            // noticed. Command 7 starts at byte 7 x 128 x 512 = 458752.
            for (int i = 0; i < r.num_ios && !r.setup; i++)
                for (int k = 0; k < 4096; k += 511)
                    ASSERT_EQ(data[(size_t)i * 128 * 512 + k], (uint8_t)(k % 256));
        }
    }
}

// Returns the program's exit code, or -1 if the shell could not be started or did not exit
// normally. Output is appended to *out, so callers pass an empty string for each run.
int run(const std::string &cmd, std::string *out)
{
    FILE *f = popen((cmd + " 2>/dev/null").c_str(), "r");
    if (!f)
        return -1;
    char buf[512];
    while (fgets(buf, sizeof(buf), f))
        *out += buf;
    int st = pclose(f);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(nvmf_probe, programs_from_the_shell)
{
    const std::string bin = QORV_BIN_DIR;
    // Two arguments are one too few and five are one too many; both must end in the usage line on
    // stdout and exit code 1.
    for (const char *args : {" 1.2.3.4 4420", " 1 2 3 4 5"}) {
        std::string out;
        EXPECT_EQ(run(bin + "/nvmf_ctrl_probe" + args, &out), 1);
        EXPECT_EQ(out, "Usage: nvmf_ctrl_probe <ip> <port> <subsysnqn> [<num_ios>]\n");
    }
    std::string out;
    EXPECT_EQ(run("NVME_KEST_LOGFILE_PATH=stderr " + bin + "/nvmf_rdma_ctrl_check", &out), 0);
    EXPECT_EQ(out, "");
}

} // namespace
