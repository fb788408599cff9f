// kest-host's virtio and function commands against library controllers served by this process.
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <kest_virtio_blk_ctrl.h>
#include <kest_virtio_fs_ctrl.h>
#include <nvme/types.h>

#include "platform/kest/host/host.h"
#include "platform/kest/tests/sim_env.h"
#include "platform/kest/tests/vblk_backend.h"

namespace {

// Runs the kest-host binary as a child process and checks its exit status and printed text. The
// fixture plays the service side: it opens a manager with one virtio-blk and one virtio-fs
// controller and polls both from a thread, so commands run by the test thread find something that
// answers. Tests without the fixture cover the opposite cases, where no controller responds or the
// command line itself is refused. Device state is checked both through the command's output and
// through library calls made in this process.
struct run_result {
    int status;
    std::string out;
};

// The command goes through the shell, which splits args at spaces, and stderr is folded into
// stdout so error messages can be matched too. A status of -1 means the pipe could not be opened
// or the child did not exit normally.
run_result run(const std::string &args)
{
    std::string cmd = std::string(KEST_HOST_BIN) + " " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    run_result r{-1, ""};
    if (!p)
        return r;
    char buf[512];
    while (fgets(buf, sizeof(buf), p))
        r.out += buf;
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

class KestHostVirtio : public ::testing::Test {
protected:
    void SetUp() override
    {
        ctx = kesttest::open_manager();
        ASSERT_NE(ctx, nullptr);
        // One protection domain serves the backend and both controllers, so TearDown releases it
        // only after both controllers are closed.
        pd = rdma_plat_alloc_pd(ctx->ibv_ctx);
        be.pd = pd;
        kest_virtio_blk_ctrl_attr a{};
        a.type = kest_pci_type::virtio_blk_pf;
        a.vf_index = -1;
        a.cb_ctx = this;
        // The lambda captures nothing; the fixture reaches it through cb_ctx. The counter is
        // atomic because the test thread polls it while the service thread drives the controller.
        a.bar_cbs.post_flr = [](void *p) {
            static_cast<KestHostVirtio *>(p)->flrs++;
            return 0;
        };
        a.pd = pd;
        a.num_threads = 1;
        auto &r = a.regs.virtio_blk;
        r.features = 1ull << 32 | 1ull << KEST_VIRTIO_BLK_F_BLK_SIZE | 1ull << KEST_VIRTIO_BLK_F_SEG_MAX |
                     1ull << KEST_VIRTIO_BLK_F_SIZE_MAX | 1ull << KEST_VIRTIO_BLK_F_MQ;
        r.num_queues = 2;
        r.queue_size = 64;
        // Capacity counts 512-byte sectors whatever blk_size is: 4 MiB gives 8192 sectors, which
        // is 1024 blocks of 4096 bytes.
        r.capacity = (4 << 20) / 512;
        r.size_max = 4096;
        r.seg_max = 8;
        r.blk_size = 4096;
        ops = kesttest::vblk_backend::table();
        // ops and be are fixture members, so the pointers passed here stay valid until TearDown
        // closes the controller.
        c = kest_virtio_blk_ctrl_open(ctx, &a, &ops, &be);
        ASSERT_NE(c, nullptr);
        // Each file system request that reaches the handler gets -19. The tests only read this
        // controller's configuration, so no working file system is needed behind it.
        fs_ops.handle_req = [](void *, kest_virtio_fs_req *) { return -19; };
        fs_ops.dma_malloc = [](size_t n) { return malloc(n); };
        fs_ops.dma_free = [](void *p) { free(p); };
        kest_virtio_fs_ctrl_attr f{};
        f.type = kest_pci_type::virtio_fs_pf;
        f.vf_index = -1;
        f.pd = pd;
        f.num_threads = 1;
        f.regs.virtio_fs.features = 1ull << 32;
        f.regs.virtio_fs.queue_size = 16;
        // The terminating null is not copied; the bytes after the tag are zero because f was
        // value-initialized.
        memcpy(f.regs.virtio_fs.tag, "shared", 6);
        f.regs.virtio_fs.num_request_queues = 1;
        fc = kest_virtio_fs_ctrl_open(ctx, &f, &fs_ops, nullptr);
        ASSERT_NE(fc, nullptr);
        // Started last, after both controllers have been checked: if an open fails, SetUp returns
        // early and no thread polls a null controller. From here until the join in TearDown this
        // thread drives both of them.
        service = std::thread([this] {
            while (!stop) {
                kest_virtio_blk_ctrl_progress(c);
                kest_virtio_blk_ctrl_io_progress(c);
                kest_virtio_fs_ctrl_progress(fc);
                kest_virtio_fs_ctrl_io_progress(fc);
            }
        });
    }
    // Runs even when SetUp stopped halfway, hence the checks. The thread must be joined before the
    // controllers it polls are closed, and the controllers must be gone before the domain and the
    // context they were opened on.
    void TearDown() override
    {
        stop = true;
        if (service.joinable())
            service.join();
        if (c)
            kest_virtio_blk_ctrl_close(c);
        if (fc)
            kest_virtio_fs_ctrl_close(fc);
        if (pd)
            rdma_plat_dealloc_pd(pd);
        if (ctx) {
            EXPECT_EQ(kest_close(ctx), 0);
        }
    }
    // Declared first, so it is constructed before the other members and destroyed after them.
    kesttest::sim_env env;
    kest_context *ctx = nullptr;
    ibv_pd *pd = nullptr;
    kesttest::vblk_backend be{4 << 20, 4096};
    kest_virtio_blk_dev_ops ops{};
    kest_virtio_fs_dev_ops fs_ops{};
    kest_virtio_blk_ctrl *c = nullptr;
    kest_virtio_fs_ctrl *fc = nullptr;
    std::atomic<bool> stop{false};
    std::atomic<int> flrs{0};
    std::thread service;
};

// The steps build on each other: the reads depend on the earlier write, and the final listing
// shows the state left by the unplug request and its acknowledgement.
TEST_F(KestHostVirtio, InfoReadWriteBenchAndFunctionActions)
{
    run_result r = run("vblk kestsim0/pf0 info --json");
    EXPECT_EQ(r.status, 0) << r.out;
    // This is the sector count, not the block count: 4 MiB / 512 = 8192.
    EXPECT_NE(r.out.find("\"capacity\": 8192"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"blk_size\": 4096"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"num_queues\": 2"), std::string::npos) << r.out;
    // --lba and --blocks count blk_size blocks; the same device by its BDF and by its VUID.
    r = run("vblk 0000:20:00.0 write --lba 3 --blocks 5 --queue 1");
    EXPECT_EQ(r.status, 0) << r.out;
    // The pattern depends on the byte's place on the disk, so a part of the range read alone checks placement.
    for (const char *part : {"--lba 3 --blocks 5", "--lba 5 --blocks 1"}) {
        r = run(std::string("vblk kestsim0-vblk-pf0 read ") + part);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("pattern: ok"), std::string::npos) << part << ": " << r.out;
    }
    // The write covered blocks 3 to 7, so block 8 is the first one after it and must not carry the
    // pattern.
    r = run("vblk kestsim0/pf0 read --lba 8 --blocks 1");
    EXPECT_NE(r.out.find("pattern: mismatch"), std::string::npos) << "never written: " << r.out;
    // The disk has 1024 blocks of 4096 bytes, so blocks 2047 and 2048 both lie past its end.
    r = run("vblk kestsim0/pf0 read --lba 2047 --blocks 2");
    EXPECT_EQ(r.status, 1) << "beyond the capacity: " << r.out;
    r = run("vblk kestsim0/pf0 bench --rw randwrite --bs 8192 --qd 4 --queues 2 --seconds 1 --json");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\"errors\": 0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"queues\": 2"), std::string::npos) << r.out;
    // A depth the 64-entry ring cannot hold (8 KiB in 4 KiB segments: four descriptors a request) is told before
    // the run, which goes at the depth that fits.
    r = run("vblk kestsim0/pf0 bench --rw randread --bs 8192 --qd 32 --seconds 1 --json");
    EXPECT_EQ(r.status, 0) << r.out;
    // Two 4 KiB data segments plus the request header and the status byte make four descriptors.
    // Depth 32 would need 128 of them, and 64 / 4 = 16 is the most that fits.
    EXPECT_NE(r.out.find("--qd 32 is more than a queue of 64 descriptors holds (4 per request): running at queue "
                         "depth 16"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"qd\": 16"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"errors\": 0"), std::string::npos) << r.out;
    r = run("vfs kestsim0/pf0 info");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("tag                : shared"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("num_request_queues : 1"), std::string::npos) << r.out;
    // Host actions.
    r = run("func kestsim0/pf0 flr");
    EXPECT_EQ(r.status, 1) << "pf0 names a function of each kind: " << r.out;
    r = run("func kestsim0/pf0 flr --kind virtio_blk");
    EXPECT_EQ(r.status, 0) << r.out;
    // The command can exit before the service thread has run the reset callback, so this waits up
    // to about 30 seconds. The check after it also catches a reset reported twice.
    for (int i = 0; i < 30000 && flrs.load() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(flrs.load(), 1);
    r = run("func 0000:20:00.0 unplug-ack");
    EXPECT_EQ(r.status, 2) << "no unplug requested: " << r.out;
    EXPECT_EQ(run("func 0000:20:00.0 set-vfs 1").status, 2) << "the PF has no VFs";
    // The service side asks for the unplug, which is what makes the same unplug-ack that failed
    // above succeed now.
    ASSERT_EQ(kest_virtio_ctrl_hotunplug(c), 0);
    r = run("func 0000:20:00.0 unplug-ack");
    EXPECT_EQ(r.status, 0) << r.out;
    r = run("list");
    EXPECT_EQ(r.status, 0);
    // The acknowledgement only moves the hot-plug state to 3; the function is still listed as
    // plugged.
    EXPECT_NE(r.out.find("virtio_blk 0000:20:00.0 kestsim0-vblk-pf0            plugged enabled=1 status=0x00 vfs=0/0 "
                         "hotplug_state=3"),
              std::string::npos)
        << r.out;
}

TEST_F(KestHostVirtio, ListShowsHotPluggedFunctions)
{
    kest_hotplug_attr a{};
    // Type 8 selects virtio-fs, so the virtio_fs member of regs is the one filled in. The default
    // topology already has pf0 of this kind, which makes the new function pf1.
    a.type = 8;
    a.num_msix = 3;
    a.regs.virtio_fs.features = 1ull << 32;
    a.regs.virtio_fs.queue_size = 16;
    a.regs.virtio_fs.num_request_queues = 1;
    kest_pci *pci = kest_hotplug_pf(ctx, &a);
    ASSERT_NE(pci, nullptr);
    run_result r = run("list");
    EXPECT_NE(r.out.find(std::string("pf1      virtio_fs  ") + pci->bdf), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("plugged,hot-plugged"), std::string::npos) << r.out;
    ASSERT_EQ(kest_hotunplug_pf(pci), 0);
    r = run("list");
    // Unplugging keeps the record, so the function stays in the list with its state changed.
    EXPECT_NE(r.out.find("unplugged,hot-plugged"), std::string::npos) << r.out;
}

// NVMe commands on a function no controller answers: a function no process serves is told at once; one whose
// device is open but never comes ready ends after --timeout, names the wait and leaves CC.EN clear.
TEST(KestHostNvmeCli, NoControllerIsToldAndEveryWaitIsBounded)
{
    kesttest::sim_env env;
    kest_context *ctx = kesttest::open_manager();
    ASSERT_NE(ctx, nullptr);
    // Attaching here first shows that the function exists, so the failure below comes from the
    // lack of a controller and not from a wrong name.
    auto host = kesthost::function::open("kestsim0/pf0", kesthost::kind::nvme);
    ASSERT_NE(host, nullptr);
    host.reset(); // kest-host takes the function itself
    run_result r = run("nvme kestsim0/pf0 identify-ctrl --timeout 3");
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("no controller serves kestsim0/pf0"), std::string::npos) << r.out;

    kest_nvme_ctrl_counters *ctrs = kest_nvme_create_ctrl_counters(ctx);
    ASSERT_NE(ctrs, nullptr);
    // The device attributes name the counter set by id, so the counters have to be created first.
    kest_device_attr a{kest_pci_type::nvme_pf, 0, 0, ctrs->id};
    kest_device *dev = kest_open_device(ctx, &a); // open, but nothing ever sets CSTS.RDY
    ASSERT_NE(dev, nullptr);
    host = kesthost::function::open("kestsim0/pf0", kesthost::kind::nvme);
    ASSERT_NE(host, nullptr);
    // Saved before the command runs, to show afterwards that the failed enable left the admin
    // queue attributes as it found them.
    uint32_t aqa = host->read32(NVME_REG_AQA);
    host.reset();
    r = run("nvme kestsim0/pf0 identify-ctrl --timeout 1");
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("enable failed: no CSTS.RDY 1 after CC.EN 1 within 1.0 s"), std::string::npos) << r.out;
    host = kesthost::function::open("kestsim0/pf0", kesthost::kind::nvme);
    ASSERT_NE(host, nullptr);
    // Bit 0 of CC is EN.
    EXPECT_EQ(host->read32(NVME_REG_CC) & 1, 0u) << "CC.EN is cleared again";
    EXPECT_EQ(host->read32(NVME_REG_AQA), aqa);
    host.reset();
    // The device goes first: it was opened with the id of these counters, and the context cannot
    // be closed while a device is open on it.
    EXPECT_EQ(kest_close_device(dev), 0);
    kest_nvme_destroy_ctrl_counters(ctrs);
    EXPECT_EQ(kest_close(ctx), 0);
}

// A refused command line names what was wrong before the usage text.
TEST(KestHostCli, BadArgumentsAreNamed)
{
    // No manager is opened here, so each command line is expected to fail on its arguments alone.
    kesttest::sim_env env;
    const struct {
        const char *args, *said;
    } cases[] = {
        {"list --json", "kest-host: list takes no arguments: '--json'"},
        {"func kestsim0/pf0 unplug-ack --timeout 5", "kest-host: unknown argument '--timeout'"},
        {"func kestsim0/pf0 set-vfs x", "kest-host: bad VF count 'x'"},
        {"nvme kestsim0/pf0 read --blocks 0", "kest-host: bad value '0' for --blocks"},
        {"nvme kestsim0/pf0 identify-ctrl --timeout", "kest-host: --timeout needs a value"},
        {"nvme kestsim0/pf0 identify-ns", "kest-host: identify-ns needs --nsid N"},
        {"nvme kestsim0/pf0 format", "kest-host: unknown nvme command 'format'"},
        {"vblk kestsim0/pf0 bench --rw sideways", "kest-host: bad value 'sideways' for --rw"},
        {"frobnicate", "kest-host: unknown command 'frobnicate'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        run_result r = run(c.args);
        EXPECT_EQ(r.status, 1) << r.out;
        // Position 0 means the message opens the output, and the text joined to it requires the
        // usage to follow on the very next line.
        EXPECT_EQ(r.out.find(std::string(c.said) + "\nusage: kest-host list\n"), 0u) << r.out;
    }
}

} // namespace
