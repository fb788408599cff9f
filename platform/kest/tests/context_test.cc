// Contexts, PCI records, device state, hot-plug and the verbs seam of the simulated adapter.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nvme/types.h>

#include "platform/kest/common/topology.h"
#include "platform/kest/host/host.h"
#include "platform/kest/tests/sim_env.h"

namespace {

// Checks the simulated adapter from both sides: library calls act as the service, while
// kesthost::function acts as the host and shows what the other side sees. The fixture holds an
// open manager, a lazily created counter set and at most one device that TearDown closes. Many
// fixture tests rely on the default topology, which has two NVMe PFs with four VFs each, two
// virtio-blk PFs and one virtio-fs PF. Tests without the fixture cover file permissions, the RDMA
// device list, topology parsing, the parameter registry and strict mode.
class Context : public ::testing::Test {
protected:
    void SetUp() override
    {
        ctx = kesttest::open_manager();
        ASSERT_NE(ctx, nullptr);
    }
    // The order matters: kest_close answers -16 while a device is open, and the device was opened
    // with the counters' id. A test that closes dev or destroys ctrs itself must set the pointer
    // to null, or it would be released twice.
    void TearDown() override
    {
        if (dev) {
            EXPECT_EQ(kest_close_device(dev), 0);
        }
        if (ctrs)
            kest_nvme_destroy_ctrl_counters(ctrs);
        if (ctx) {
            EXPECT_EQ(kest_close(ctx), 0);
        }
    }
    // Creates the counter set on first use and shares it between later opens. The result is
    // returned rather than stored in dev, so a test can try opens that must be refused without
    // losing the device TearDown has to close.
    kest_device *open_dev(kest_pci_type t, uint32_t pf, uint32_t vf)
    {
        if (!ctrs)
            ctrs = kest_nvme_create_ctrl_counters(ctx);
        kest_device_attr a{t, pf, vf, ctrs->id};
        return kest_open_device(ctx, &a);
    }
    kesttest::sim_env env;
    kest_context *ctx = nullptr;
    kest_nvme_ctrl_counters *ctrs = nullptr;
    kest_device *dev = nullptr;
};

TEST_F(Context, DefaultTopologyRecords)
{
    // One bit per emulation type: 1 is NVMe, 4 virtio-blk and 8 virtio-fs. Bit 2, virtio-net, is
    // absent, which is why asking for its PF list below gives -22.
    EXPECT_EQ(ctx->supported_types, 1u | 4u | 8u);
    EXPECT_EQ(kest_pf_count(ctx, kest_emu_type::nvme), 2u);
    EXPECT_EQ(kest_pf_count(ctx, kest_emu_type::virtio_blk), 2u);
    EXPECT_EQ(kest_pf_count(ctx, kest_emu_type::virtio_fs), 1u);
    EXPECT_EQ(ctx->max_sqs, 64u);
    EXPECT_EQ(ctx->max_nsid, 1024u);
    EXPECT_EQ(ctx->max_vfs, 8u);
    EXPECT_TRUE(ctx->hotplug_manager && ctx->cooperative_unplug && ctx->cq_no_interrupts && ctx->zero_copy);
    EXPECT_FALSE(ctx->destroy_sq_counters_before_reopen);

    kest_pci *pfs[2] = {};
    ASSERT_EQ(kest_get_pf_list(ctx, kest_emu_type::nvme, pfs), 2);
    const char *bdfs[] = {"0000:10:00.0", "0000:11:00.0"};
    for (uint32_t i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pfs[i]->type, kest_pci_type::nvme_pf);
        EXPECT_EQ(pfs[i]->index, i);
        EXPECT_EQ(pfs[i]->plugged, 1);
        EXPECT_EQ(pfs[i]->hot_plugged, 0);
        EXPECT_STREQ(pfs[i]->bdf, bdfs[i]);
        EXPECT_EQ(pfs[i]->vendor_id, 0xFFFE);
        EXPECT_EQ(pfs[i]->device_id, 0x6001);
        EXPECT_EQ(pfs[i]->class_code, 0x010802u);
        ASSERT_EQ(pfs[i]->num_vfs, 4u);
        for (uint32_t v = 0; v < 4; v++) {
            EXPECT_EQ(pfs[i]->vfs[v]->type, kest_pci_type::nvme_vf);
            EXPECT_EQ(pfs[i]->vfs[v]->index, v);
            EXPECT_EQ(pfs[i]->vfs[v]->parent, pfs[i]);
        }
    }
    // A PF's VFs take the function numbers after its own, so VF 0 is 10:00.1 and VF 2 is 10:00.3.
    EXPECT_STREQ(pfs[0]->vfs[2]->bdf, "0000:10:00.3");
    EXPECT_STREQ(pfs[0]->vuid, "kestsim0-nvme-pf0");
    kest_pci *vb[2] = {};
    ASSERT_EQ(kest_get_pf_list(ctx, kest_emu_type::virtio_blk, vb), 2);
    EXPECT_EQ(vb[1]->type, kest_pci_type::virtio_blk_pf);
    EXPECT_STREQ(vb[1]->bdf, "0000:21:00.0");
    EXPECT_EQ(vb[1]->num_vfs, 0u);
    kest_pci *fs[1] = {};
    ASSERT_EQ(kest_get_pf_list(ctx, kest_emu_type::virtio_fs, fs), 1);
    EXPECT_EQ(fs[0]->type, kest_pci_type::virtio_fs_pf);
    EXPECT_EQ(kest_get_pf_list(ctx, kest_emu_type::virtio_net, fs), -22);
    kest_relaxed_ordering_caps ro{};
    ASSERT_EQ(kest_query_relaxed_ordering_caps(ctx->ibv_ctx, &ro), 0);
    EXPECT_EQ(ro.relaxed_ordering_write, 1);
    EXPECT_EQ(ro.relaxed_ordering_read, 1);
    EXPECT_EQ(ro.relaxed_ordering_write_pci_enabled, 0);
}

TEST_F(Context, OpenDeviceRefusals)
{
    // The first index past each range: PFs are 0 and 1, and the VFs of a PF are 0 to 3.
    EXPECT_EQ(open_dev(kest_pci_type::nvme_pf, 2, 0), nullptr);
    EXPECT_EQ(open_dev(kest_pci_type::nvme_vf, 0, 4), nullptr);
    EXPECT_EQ(open_dev(kest_pci_type::virtio_blk_pf, 0, 0), nullptr);
    // No counter set with this id was created, so the open fails although the function itself is
    // free.
    kest_device_attr bad{kest_pci_type::nvme_pf, 0, 0, 0xBAD};
    EXPECT_EQ(kest_open_device(ctx, &bad), nullptr);
    dev = open_dev(kest_pci_type::nvme_vf, 1, 3);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(open_dev(kest_pci_type::nvme_vf, 1, 3), nullptr) << "one device per function";
    // The image covers the 64 bytes of controller registers; the doorbells start separately at
    // 0x1000.
    EXPECT_EQ(dev->bar_len, 64u);
    EXPECT_EQ(dev->db_base, 0x1000u);
    EXPECT_EQ(dev->pci->type, kest_pci_type::nvme_vf);
    // The refused close leaves the context usable: TearDown closes the device and then closes the
    // same context successfully.
    EXPECT_EQ(kest_close(ctx), -16) << "a context with open devices";
}

TEST_F(Context, QueryAndModifyFollowTheHostsRegisters)
{
    dev = open_dev(kest_pci_type::nvme_pf, 0, 0);
    ASSERT_NE(dev, nullptr);
    auto host = kesthost::function::open("kestsim0/pf0", kesthost::kind::nvme);
    ASSERT_NE(host, nullptr);
    nvme_dev_state st{};
    ASSERT_EQ(kest_nvme_query_device(dev, &st), 0);
    uint64_t cap;
    // The image is a byte array, so registers are copied out rather than read through a cast
    // pointer, which could break alignment and aliasing rules.
    memcpy(&cap, st.bar + NVME_REG_CAP, 8);
    // MQES is zero-based, so 1023 means queues of up to 1024 entries. Likewise MPSMAX 4 below
    // means pages of up to 2^(12+4) bytes, or 64 KiB.
    EXPECT_EQ(NVME_CAP_MQES(cap), 1023u);
    EXPECT_EQ(NVME_CAP_TO(cap), 255u);
    EXPECT_EQ(NVME_CAP_CSS(cap) & NVME_CAP_CSS_NVM, uint64_t(NVME_CAP_CSS_NVM));
    EXPECT_EQ(NVME_CAP_DSTRD(cap), 0u);
    EXPECT_EQ(NVME_CAP_MPSMAX(cap), 4u);
    uint32_t vs;
    memcpy(&vs, st.bar + NVME_REG_VS, 4);
    // Major, minor and tertiary numbers take a byte each from bit 16 down, so this is NVMe 1.3.0.
    EXPECT_EQ(vs, 0x010300u);
    EXPECT_EQ(st.enabled, 1);
    EXPECT_EQ(st.num_vfs, 4);

    // The host writes; the query and the image see it.
    ASSERT_EQ(host->write32(NVME_REG_CC, 0x460001), 0);
    ASSERT_EQ(host->write64(NVME_REG_ASQ, 0x100002000ull), 0);
    EXPECT_EQ(host->write32(NVME_REG_CAP, 1), -1) << "CAP is read-only to the host";
    ASSERT_EQ(host->set_num_vfs(2), 0);
    // The PF has four VFs in total. The refused 5 must leave the count at 2, which the query below
    // confirms.
    EXPECT_EQ(host->set_num_vfs(5), -22);
    // Cleared so that values left from the first query cannot satisfy the checks that follow.
    memset(&st, 0, sizeof(st));
    ASSERT_EQ(kest_nvme_query_device(dev, &st), 0);
    uint32_t cc;
    memcpy(&cc, st.bar + NVME_REG_CC, 4);
    EXPECT_EQ(cc, 0x460001u);
    EXPECT_EQ(memcmp(dev->bar, st.bar, 64), 0);
    EXPECT_EQ(st.num_vfs, 2);

    // Only masked groups are written.
    struct mask_case {
        uint32_t mask;
        int rc;
        uint32_t csts_after;
        uint32_t cc_after;
    } cases[] = {
        {0, 0, 0, 0x460001},
        {KEST_NVME_MODIFY_CAP_VS_CSTS, 0, 1, 0x460001},
        {KEST_NVME_MODIFY_CC, 0, 1, 0x460000},
        {16, -22, 1, 0x460000},
        {KEST_NVME_MODIFY_CC | 32, -22, 1, 0x460000},
    };
    // The cases run in order on one device, so the expected registers accumulate: the first writes
    // nothing, the second raises CSTS to 1, and the third takes CC from 0x460001 to 0x460000.
    // Masks with an unknown bit are refused and leave both as they were.
    for (const mask_case &c : cases) {
        SCOPED_TRACE(c.mask);
        nvme_dev_state m{};
        memcpy(m.bar, dev->bar, 64);
        // Each pass offers new values for both registers whatever the mask is, so a group written
        // without its mask bit shows up on the host side.
        uint32_t csts = 1, newcc = 0x460000;
        memcpy(m.bar + NVME_REG_CSTS, &csts, 4);
        memcpy(m.bar + NVME_REG_CC, &newcc, 4);
        EXPECT_EQ(kest_nvme_modify_device(dev, c.mask, &m), c.rc);
        EXPECT_EQ(host->read32(NVME_REG_CSTS), c.csts_after);
        EXPECT_EQ(host->read32(NVME_REG_CC), c.cc_after);
        EXPECT_EQ(host->read64(NVME_REG_ASQ), 0x100002000ull);
    }

    // Hot-unplug handshake through byte 0x58.
    nvme_dev_state hp{};
    hp.hotplug_state = static_cast<uint8_t>(kest_dev_hotplug_state::unplug_requested);
    ASSERT_EQ(kest_nvme_modify_device(dev, KEST_NVME_MODIFY_HOTPLUG, &hp), 0);
    // The request shows as 2 and the host's acknowledgement moves it to 3. A second
    // acknowledgement finds no request pending and gets -22.
    EXPECT_EQ(host->hotplug_state(), 2u);
    ASSERT_EQ(host->ack_unplug(), 0);
    EXPECT_EQ(host->ack_unplug(), -22);
    memset(&st, 0, sizeof(st));
    ASSERT_EQ(kest_nvme_query_device(dev, &st), 0);
    EXPECT_EQ(st.hotplug_state, 3);
    hp.hotplug_state = 3;
    EXPECT_EQ(kest_nvme_modify_device(dev, KEST_NVME_MODIFY_HOTPLUG, &hp), -22) << "the service writes 0 or 2";
    // Only the bad hot-plug byte counts as misuse; the unknown mask bits refused above are not
    // expected to add to this counter.
    EXPECT_EQ(kestsim::misuse().bad_value, 1u);

    // Function reset: byte 0 falls, registers are cleared.
    host->set_enabled(false);
    memset(&st, 0, sizeof(st));
    ASSERT_EQ(kest_nvme_query_device(dev, &st), 0);
    EXPECT_EQ(st.enabled, 0);
    memcpy(&cc, st.bar + NVME_REG_CC, 4);
    EXPECT_EQ(cc, 0u);
    // Counting starts when the knob is set, so the very next query is the one that fails.
    kestsim::faults().set("query", 1);
    EXPECT_EQ(kest_nvme_query_device(dev, &st), -5);
}

TEST_F(Context, VfRecordsReportNoVfCount)
{
    dev = open_dev(kest_pci_type::nvme_vf, 0, 1);
    ASSERT_NE(dev, nullptr);
    nvme_dev_state st{};
    ASSERT_EQ(kest_nvme_query_device(dev, &st), 0);
    // The VF's parent PF has four VFs, but the VF's own record must show zero.
    EXPECT_EQ(st.num_vfs, 0);
}

TEST_F(Context, HotplugUnplugAndRescan)
{
    kest_hotplug_attr a{};
    a.type = 1;
    a.device_id = 0x6001;
    a.vendor_id = 0x1234;
    a.class_code = 0x010802;
    a.num_msix = 4;
    // The low 16 bits hold the zero-based MQES: 63 means 64 entries. The host reads the same 63
    // back below.
    a.regs.nvme.cap = 63 | (1ull << 16) | (255ull << 24) | (1ull << 37);
    a.regs.nvme.vs = 0x010400;
    a.total_vfs = 2;
    kest_pci *pf = kest_hotplug_pf(ctx, &a);
    ASSERT_NE(pf, nullptr);
    // The default topology uses indexes 0 and 1, so the new PF gets the next one.
    EXPECT_EQ(pf->index, 2u);
    EXPECT_EQ(pf->plugged, 1);
    EXPECT_EQ(pf->hot_plugged, 1);
    EXPECT_EQ(pf->vendor_id, 0x1234);
    EXPECT_EQ(kest_pf_count(ctx, kest_emu_type::nvme), 3u);
    kest_hotplug_attr last = kestsim::last_hotplug_attr();
    // Compares the whole record, so a field altered on the way to the simulator would show.
    EXPECT_EQ(memcmp(&a, &last, sizeof(a)), 0);
    {
        auto host = kesthost::function::open("kestsim0/pf2", kesthost::kind::nvme);
        ASSERT_NE(host, nullptr);
        EXPECT_EQ(host->read32(NVME_REG_VS), 0x010400u);
        EXPECT_EQ(host->read64(NVME_REG_CAP) & 0xFFFF, 63u);
    }
    struct refuse {
        const char *why;
        uint32_t type;
        uint16_t total_vfs;
    } refusals[] = {{"virtio-net is not supported", 2, 0}, {"not an emulation type", 3, 0}, {"too many VFs", 1, 9}};
    for (const refuse &r : refusals) {
        SCOPED_TRACE(r.why);
        // Starts from the record that was just accepted and changes only the type and the VF
        // count, so one of these two must be the reason for the refusal. Nine VFs is one more than
        // max_vfs, which is 8.
        kest_hotplug_attr b = a;
        b.type = r.type;
        b.total_vfs = r.total_vfs;
        EXPECT_EQ(kest_hotplug_pf(ctx, &b), nullptr);
    }
    // Four hot-plug slots.
    kest_hotplug_attr v{};
    v.type = 4;
    // The NVMe PF above holds one slot, so three more fill the four and the next attempt fails.
    // The refused records before this must not have used up a slot.
    for (int i = 0; i < 3; i++)
        ASSERT_NE(kest_hotplug_pf(ctx, &v), nullptr) << i;
    EXPECT_EQ(kest_hotplug_pf(ctx, &v), nullptr);

    EXPECT_EQ(kest_hotunplug_pf(pf), 0);
    EXPECT_EQ(pf->plugged, 0);
    // The record outlives the unplug, so the pointer can still be passed in; a function that is
    // already unplugged answers -19.
    EXPECT_EQ(kest_hotunplug_pf(pf), -19);
    kest_pci *pfs[3] = {};
    ASSERT_EQ(kest_get_pf_list(ctx, kest_emu_type::nvme, pfs), 3);
    EXPECT_EQ(pfs[2], pf) << "an unplugged PF stays in place";
    EXPECT_EQ(pfs[2]->plugged, 0);
    EXPECT_EQ(kest_hotunplug_pf(pfs[0]->vfs[0]), -22) << "VFs are not unplugged";

    // VF rescan.
    kest_pci *old_vf = pfs[0]->vfs[0];
    // A rescan replaces the VF records, so VF pointers taken earlier must not be dereferenced
    // afterwards. The old one is kept only to compare its address.
    ASSERT_EQ(kest_rescan_vfs(pfs[0], 2), 0);
    EXPECT_EQ(pfs[0]->num_vfs, 2u);
    EXPECT_NE(pfs[0]->vfs[0], old_vf);
    EXPECT_EQ(pfs[0]->vfs[1]->index, 1u);
    // Five is more than the four VFs this PF has in total. The next call fails for another reason:
    // it is given a VF, and only a PF can be rescanned.
    EXPECT_EQ(kest_rescan_vfs(pfs[0], 5), -22);
    EXPECT_EQ(kest_rescan_vfs(pfs[0]->vfs[0], 0), -22);
}

TEST_F(Context, FilesOutliveTheServiceAndHotpluggedPfsComeBack)
{
    kest_hotplug_attr a{};
    a.type = 4;
    kest_pci *pf = kest_hotplug_pf(ctx, &a);
    ASSERT_NE(pf, nullptr);
    {
        auto host = kesthost::function::open("kestsim0/pf0", kesthost::kind::nvme);
        ASSERT_NE(host, nullptr);
        // Both registers are set from the host side with no device open on PF0. The end of the
        // test looks for these values after the context has been closed and opened again.
        host->write32(NVME_REG_CC, 1);
        host->poke_reg32(NVME_REG_CSTS, 1);
    }
    {
        dev = open_dev(kest_pci_type::nvme_pf, 1, 0);
        ASSERT_NE(dev, nullptr);
        nvme_dev_state hp{};
        // Leaves an unplug requested on PF1 that no host acknowledges, then closes the device. The
        // reopened manager must still find this request.
        hp.hotplug_state = 2;
        ASSERT_EQ(kest_nvme_modify_device(dev, KEST_NVME_MODIFY_HOTPLUG, &hp), 0);
        ASSERT_EQ(kest_close_device(dev), 0);
        dev = nullptr;
    }
    kest_nvme_destroy_ctrl_counters(ctrs);
    // Cleared so that open_dev creates a new set in the new context and TearDown does not destroy
    // the old one again.
    ctrs = nullptr;
    ASSERT_EQ(kest_close(ctx), 0);
    ctx = kesttest::open_manager();
    ASSERT_NE(ctx, nullptr);
    // The two virtio-blk PFs of the default topology plus the one plugged in before the restart.
    EXPECT_EQ(kest_pf_count(ctx, kest_emu_type::virtio_blk), 3u);
    kest_pci *vb[3] = {};
    ASSERT_EQ(kest_get_pf_list(ctx, kest_emu_type::virtio_blk, vb), 3);
    EXPECT_EQ(vb[2]->hot_plugged, 1);
    EXPECT_EQ(vb[2]->plugged, 1);
    kest_pci *nv[2] = {};
    ASSERT_EQ(kest_get_pf_list(ctx, kest_emu_type::nvme, nv), 2);
    EXPECT_EQ(nv[1]->hotplug_state, 1) << "an unplug in progress from before this process";
    EXPECT_EQ(nv[0]->hotplug_state, 0);
    // The cleanup runs between the reopen and the checks below, which expect it to leave PF0's CC
    // and CSTS alone.
    ASSERT_EQ(kest_nvme_pci_functions_cleanup(ctx), 0);
    dev = open_dev(kest_pci_type::nvme_pf, 0, 0);
    ASSERT_NE(dev, nullptr);
    nvme_dev_state st{};
    ASSERT_EQ(kest_nvme_query_device(dev, &st), 0);
    uint32_t cc, csts;
    memcpy(&cc, st.bar + NVME_REG_CC, 4);
    memcpy(&csts, st.bar + NVME_REG_CSTS, 4);
    EXPECT_EQ(cc, 1u);
    EXPECT_EQ(csts, 1u);
}

// The function files map the host's memory: whatever the umask, no other user may read or open them.
TEST(KestFiles, FunctionFilesAndDirectoriesAreTheOwnersAlone)
{
    kesttest::sim_env env;
    // Neither of the two directory levels exists yet, so the library has to create both, and the
    // modes of both are checked.
    std::string sub = env.dir + "/nested/sim";
    setenv("KEST_SIM_DIR", sub.c_str(), 1);
    // With an empty umask the modes requested at creation reach the disk unmasked, so a file
    // created too open cannot be hidden by the caller's settings. The umask belongs to the whole
    // process and is put back right after the open.
    mode_t old = umask(0);
    kest_context *ctx = kesttest::open_manager();
    umask(old);
    ASSERT_NE(ctx, nullptr);
    // nftw passes no user argument and takes a plain function pointer, so the lambda cannot
    // capture and has to report through statics. They keep their values if the test is repeated in
    // one process, hence the resets.
    static std::vector<std::string> wrong;
    static int files;
    wrong.clear();
    files = 0;
    nftw(
        env.dir.c_str(),
        [](const char *p, const struct stat *st, int type, FTW *) {
            // Keeps the permission bits together with setuid, setgid and sticky, so any of those
            // being set also counts as a wrong mode.
            mode_t m = st->st_mode & 07777;
            if (type == FTW_F)
                files++;
            if ((type == FTW_F && m != 0600) || (type == FTW_D && m != 0700))
                wrong.push_back(std::string(p) + " " + std::to_string(m));
            // A nonzero result would end the walk early.
            return 0;
        },
        16, FTW_PHYS);
    // Without this, a walk that found no files would pass.
    EXPECT_GT(files, 0);
    // The message is built only on failure, when the vector has an element; front() on an empty
    // one would be undefined.
    EXPECT_TRUE(wrong.empty()) << wrong.front();
    EXPECT_EQ(kest_close(ctx), 0);
    setenv("KEST_SIM_DIR", env.dir.c_str(), 1);
}

TEST(KestSeam, SimulatedDevicesComeFirstAndPlainDevicesAreNoManagers)
{
    kesttest::sim_env env(R"({"managers": [{"name": "kestsim0"}, {"name": "kestsim1", "types": ["nvme"]}],
                              "rdma_devices": [{"name": "kestrdma0"}]})");
    int n = 0;
    ibv_device **list = rdma_plat_get_device_list(&n);
    ASSERT_NE(list, nullptr);
    // Real RDMA devices of the machine may follow the simulated ones, so only the lower bound and
    // the first three places are fixed.
    ASSERT_GE(n, 3);
    EXPECT_STREQ(rdma_plat_device_name(list[0]), "kestsim0");
    EXPECT_STREQ(rdma_plat_device_name(list[1]), "kestsim1");
    EXPECT_STREQ(rdma_plat_device_name(list[2]), "kestrdma0");
    // As in libibverbs, a null pointer follows the last of the n devices.
    EXPECT_EQ(list[n], nullptr);
    EXPECT_EQ(kest_open(list[2]), nullptr);
    ibv_context *plain = rdma_plat_open_device(list[2]);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->device, list[2]);
    ibv_device_attr attr;
    ASSERT_EQ(rdma_plat_query_device(plain, &attr), 0);
    EXPECT_EQ(attr.phys_port_cnt, 1);
    ibv_port_attr port;
    ASSERT_EQ(rdma_plat_query_port(plain, 1, &port), 0);
    EXPECT_EQ(port.state, IBV_PORT_ACTIVE);
    ibv_pd *pd = rdma_plat_alloc_pd(plain);
    ASSERT_NE(pd, nullptr);
    EXPECT_EQ(pd->context, plain);
    char buf[256];
    // The region's I/O address is set to the buffer's own address.
    ibv_mr *mr = rdma_plat_reg_mr_iova2(pd, buf, sizeof(buf), reinterpret_cast<uintptr_t>(buf), 0x100007);
    ASSERT_NE(mr, nullptr);
    EXPECT_NE(mr->lkey, 0u);
    // A region has a single key that serves for local and remote access. It is nonzero because 0
    // marks a free slot in the key table.
    EXPECT_EQ(mr->lkey, mr->rkey);
    EXPECT_EQ(mr->addr, buf);
    // Released in reverse order of creation: region, domain, then context.
    EXPECT_EQ(rdma_plat_dereg_mr(mr), 0);
    EXPECT_EQ(rdma_plat_dealloc_pd(pd), 0);
    EXPECT_EQ(rdma_plat_close_device(plain), 0);

    kest_context *c1 = kest_open(list[1]);
    ASSERT_NE(c1, nullptr);
    EXPECT_EQ(c1->supported_types, 1u);
    EXPECT_EQ(c1->ibv_ctx->device, list[1]);
    EXPECT_EQ(kest_close(c1), 0);
    // Freed last, because the checks above still compare against pointers held in the list.
    rdma_plat_free_device_list(list);
}

TEST(KestSeam, WithNoDevicesAnywhereTheListIsRdmaCoresAnswer)
{
    kesttest::sim_env env(R"({"managers": []})");
    int n = -1;
    errno = 0;
    ibv_device **list = rdma_plat_get_device_list(&n);
    // Saved at once, since the calls that follow may overwrite errno.
    int seam_errno = errno;
    int core_n = -1;
    errno = 0;
    ibv_device **core = ibv_get_device_list(&core_n);
    int core_errno = errno;
    // What rdma-core answers depends on the machine, so its own call is the reference: an empty
    // list must stay an empty list, and a missing list must stay missing with the same errno.
    if (core && core_n == 0) {
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(n, 0);
    } else if (!core) {
        EXPECT_EQ(list, nullptr) << "no list stays no list";
        EXPECT_EQ(seam_errno, core_errno);
    }
    if (core)
        ibv_free_device_list(core);
    rdma_plat_free_device_list(list);
}

struct topo_case {
    const char *name;
    const char *json;
};

TEST(KestTopology, RefusesFilesItCannotHold)
{
    // The two VF cases hit different limits: 256 is refused even with max_vfs raised to 255, while
    // 9 is refused against the default of 8.
    const topo_case cases[] = {
        {"unknown key", R"({"managers": [{"name": "m0", "colour": 1}]})"},
        {"name without a final digit", R"({"managers": [{"name": "kestsim"}]})"},
        {"duplicate BDF", R"({"managers": [{"name": "m0", "nvme": [{"pf": 0, "bdf": "0000:10:00.0"},
                                             {"pf": 1, "bdf": "0000:10:00.0"}]}]})"},
        {"PF indexes with gaps", R"({"managers": [{"name": "m0", "nvme": [{"pf": 1}]}]})"},
        {"more than 255 VFs", R"({"managers": [{"name": "m0", "limits": {"max_vfs": 255},
                                   "nvme": [{"pf": 0, "total_vfs": 256}]}]})"},
        {"VFs above max_vfs", R"({"managers": [{"name": "m0", "nvme": [{"pf": 0, "total_vfs": 9}]}]})"},
        {"bad version", R"({"managers": [{"name": "m0", "nvme": [{"pf": 0, "vs": "1.x"}]}]})"},
        {"not JSON", R"({"managers": [)"},
    };
    for (const topo_case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh topology and error text for each case, so one failure cannot leave a message
        // that satisfies the next.
        kestsim::topology t;
        std::string err;
        EXPECT_EQ(kestsim::parse_topology(c.json, t, err), -22);
        EXPECT_FALSE(err.empty());
    }
    kestsim::topology t;
    std::string err;
    ASSERT_EQ(kestsim::parse_topology(R"({"managers": [{"name": "m3", "nvme": [{"pf": 0, "total_vfs": 2,
        "vendor_id": "0x1af4", "vs": "1.4.0", "host_mem_mib": 16}]}]})",
                                      t, err),
              0)
        << err;
    ASSERT_EQ(t.managers.size(), 1u);
    const auto &pf = t.managers[0].nvme.at(0);
    // Numbers may be given as text: "0x1af4" is read as hex, "1.4.0" packs into 0x010400, and 16
    // MiB becomes 16 << 20 = 16777216 bytes. The vfs entries come from total_vfs alone, and their
    // VUIDs are built from the manager, PF and VF names.
    EXPECT_EQ(pf.id.vendor_id, 0x1af4);
    EXPECT_EQ(pf.id.vs, 0x010400u);
    EXPECT_EQ(pf.id.mem_size, 16ull << 20);
    EXPECT_EQ(pf.vfs.size(), 2u);
    EXPECT_EQ(pf.vfs[1].id.vuid, "m3-nvme-pf0-vf1");
}

TEST(KestTopology, BadConfigFileMakesOpenFail)
{
    kesttest::sim_env env(R"({"managers": [{"name": "m0", "oops": true}]})");
    // The unknown key spoils the whole configuration, so even the correctly named manager is not
    // offered.
    EXPECT_EQ(kesttest::find_device("m0"), nullptr);
}

TEST(KestRegistry, AddGetAndDump)
{
    // Registered when the registry is first built, so it is there without any kest_env_add call.
    EXPECT_EQ(kest_env_getenv("KEST_DMA_Q_OPMODE"), 0);
    EXPECT_EQ(kest_env_getenv("KEST_TEST_UNREGISTERED"), -22);
    EXPECT_EQ(kest_env_add("KEST_TEST_PARAM", 5), 0);
    EXPECT_EQ(kest_env_add("KEST_TEST_PARAM", 7), -17);
    EXPECT_EQ(kest_env_add("KEST_TEST_MINUS_22", -22), -22) << "-22 means unregistered";
    // The refused second registration did not replace the first default with 7.
    EXPECT_EQ(kest_env_getenv("KEST_TEST_PARAM"), 5);
    setenv("KEST_TEST_PARAM", "0x10", 1);
    EXPECT_EQ(kest_env_getenv("KEST_TEST_PARAM"), 16);
    setenv("KEST_TEST_PARAM", "12abc", 1);
    EXPECT_EQ(kest_env_getenv("KEST_TEST_PARAM"), 5) << "a value that does not parse keeps the default";
    // Removed before the dump, which prints the value in effect and would otherwise consult the
    // environment.
    unsetenv("KEST_TEST_PARAM");
    std::vector<std::string> texts;
    char buf[64];
    kest_env_entry *e = nullptr;
    // Null both starts the walk and ends it, so the test has to come after the call. The text for
    // the last entry arrives together with the null.
    do {
        e = kest_env_dump_env_entry(e, buf, sizeof(buf));
        texts.emplace_back(buf);
    } while (e);
    // Entries come out in order of registration: the built-in one is first, and the parameter
    // added by this test is the latest.
    EXPECT_EQ(texts.front(), "KEST_DMA_Q_OPMODE=0");
    EXPECT_EQ(texts.back(), "KEST_TEST_PARAM=5");
}

} // namespace

namespace {

// Meant to run only in a death test's child. It leaves a device open on purpose, so the close that
// would answer -16 in normal mode aborts in strict mode.
void misuse_in_strict_mode()
{
    kesttest::sim_env env;
    kestsim::set_strict(true);
    kest_context *c = kesttest::open_manager();
    kest_nvme_ctrl_counters *s = kest_nvme_create_ctrl_counters(c);
    kest_device_attr a{kest_pci_type::nvme_pf, 0, 0, s->id};
    kest_open_device(c, &a);
    kest_close(c);
}

TEST(KestStrict, MisuseAbortsNamingTheObjectAndTheCall)
{
    // The threadsafe style runs the test binary again for the child instead of continuing from a
    // bare fork. Strict mode and the environment are changed only in that child, so later tests do
    // not see them.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(misuse_in_strict_mode(), "kest_close: context kestsim0 has 1 open devices");
}

} // namespace

namespace {

// A second emulation process on the same simulator directory: it opens the manager and a device on NVMe PF0,
// says so on the pipe and then waits to be killed.
pid_t serve_pf0_elsewhere(int ready_fd)
{
    // The parent, or a failed fork, returns here; the child stays in this function until it is
    // killed.
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    kest_context *c = kesttest::open_manager();
    kest_nvme_ctrl_counters *s = c ? kest_nvme_create_ctrl_counters(c) : nullptr;
    kest_device_attr a{kest_pci_type::nvme_pf, 0, 0, s ? s->id : 0};
    // The result is sent either way, so the parent learns of a failed open from an 'n' rather than
    // by waiting for a byte.
    char ok = c && s && kest_open_device(c, &a) ? 'y' : 'n';
    // _exit skips the exit handlers and static destructors inherited from the test process.
    if (write(ready_fd, &ok, 1) != 1)
        _exit(1);
    for (;;)
        pause();
}

} // namespace

// The device side owns a function: while a live process has a device open on it, another process's open is
// refused, naming that process and the simulator directory. Hosts still attach. A claim dies with its process.
TEST_F(Context, AFunctionServedByAnotherProcessIsRefusedUntilThatProcessDies)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t other = serve_pf0_elsewhere(p[1]);
    ASSERT_GT(other, 0);
    // With the parent's copy of the write end closed, a child that dies before writing makes the
    // read return 0 instead of blocking forever.
    close(p[1]);
    char ok = 0;
    ASSERT_EQ(read(p[0], &ok, 1), 1);
    close(p[0]);
    ASSERT_EQ(ok, 'y');

    // The open only returns null, so the reason for the refusal is taken from what it prints on
    // stderr.
    testing::internal::CaptureStderr();
    kest_device *refused = open_dev(kest_pci_type::nvme_pf, 0, 0);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(refused, nullptr);
    EXPECT_NE(said.find("(pid " + std::to_string(other) + ")"), std::string::npos) << said;
    EXPECT_NE(said.find("KEST_SIM_DIR " + env.dir), std::string::npos) << said;
    // Its other functions are free, and a host attaches to the served one as before.
    kest_device *pf1 = open_dev(kest_pci_type::nvme_pf, 1, 0);
    EXPECT_NE(pf1, nullptr);
    if (pf1) {
        EXPECT_EQ(kest_close_device(pf1), 0);
    }
    auto host = kesthost::function::open("kestsim0/pf0", kesthost::kind::nvme);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->served_by(), other);

    // SIGKILL gives the child no chance to release its claim, so the claim has to be recognized as
    // dead by others. The child is reaped before served_by is asked again.
    kill(other, SIGKILL);
    int st = 0;
    ASSERT_EQ(waitpid(other, &st, 0), other);
    EXPECT_EQ(host->served_by(), 0) << "a dead process serves nothing";
    dev = open_dev(kest_pci_type::nvme_pf, 0, 0);
    ASSERT_NE(dev, nullptr) << "the claim of a crashed process is taken over";
    // The host attachment made before the kill is still in use here and follows the change of
    // owner.
    EXPECT_EQ(host->served_by(), getpid());
    ASSERT_EQ(kest_close_device(dev), 0);
    // Already closed above, so TearDown must not close it again.
    dev = nullptr;
    EXPECT_EQ(host->served_by(), 0);
}
