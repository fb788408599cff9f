// PCI function manager over the simulated adapter: lookups, name rules and the NSID map.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kest.h>
#include "device/pci_mgr.h"
#include "tests/device/sim_env.h"

namespace {

// Checks lookups of emulated PCI functions by index, bus address and VUID, the comparison of
// device names, and the map of namespace ids that each manager keeps. Tests on the fixture run
// over a simulated machine built from this topology; SetUp builds the manager list from it and
// TearDown clears it, so ids taken in one test don't reach the next. The last test brings its own
// machine, without managers, to see initialisation fail.
const char *const k_topology = R"({
  "managers": [
    { "name": "kestsim0",
      "nvme": [ { "pf": 0, "bdf": "0000:10:00.0", "total_vfs": 4, "num_vfs": 4 },
                { "pf": 1, "bdf": "0000:11:00.0", "total_vfs": 2, "num_vfs": 2 } ],
      "virtio_blk": [ { "pf": 0, "bdf": "0000:20:00.0" } ] },
    { "name": "kestsim_long_name0", "limits": { "max_nsid": 2 },
      "nvme": [ { "pf": 0, "bdf": "0000:40:00.0" } ] }
  ],
  "rdma_devices": [ { "name": "kestrdma0" } ]
})";

class pci_mgr_test : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qorv_kest_pci_manager_init(), 0); }
    void TearDown() override { qorv_kest_pci_manager_clear(); }

    // As a member this is built before SetUp and destroyed after TearDown, so the simulated
    // machine exists for as long as the manager list does.
    sim_env env_{k_topology};
};

// Looks up an NVMe PF of kestsim0 by index. The null address leaves the index as the only
// selector, and a vf of -1 asks for the PF itself.
kest_pci *pf(int index)
{
    return qorv_kest_get_kest_pci(kest_emu_type::nvme, "kestsim0", nullptr, index, -1);
}

TEST_F(pci_mgr_test, contexts_by_name)
{
    kest_context *ctx = qorv_kest_get_kest_context("kestsim0");
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(qorv_kest_get_ibv_context("kestsim0"), ctx->ibv_ctx);

    // A plain RDMA device has a verbs context but no library context.
    EXPECT_EQ(qorv_kest_get_kest_context("kestrdma0"), nullptr);
    EXPECT_NE(qorv_kest_get_ibv_context("kestrdma0"), nullptr);

    EXPECT_EQ(qorv_kest_get_kest_context("nosuchdev0"), nullptr);
    EXPECT_EQ(qorv_kest_get_ibv_context(nullptr), nullptr);

    // The list runs in the reverse order of the device list.
    std::vector<std::string> names;
    qorv_kest_emu_manager *node;
    LIST_FOREACH(node, &qorv_kest_emu_manager_list, link) names.push_back(node->name);
    // The plain RDMA device has a node as well, so code that walks this list must expect entries
    // without a library context.
    EXPECT_EQ(names, (std::vector<std::string>{"kestrdma0", "kestsim_long_name0", "kestsim0"}));
}

TEST_F(pci_mgr_test, names_compare_on_sixteen_characters)
{
    kest_context *ctx = qorv_kest_get_kest_context("kestsim_long_name0");
    ASSERT_NE(ctx, nullptr);
    // The first 16 characters are kestsim_long_nam. Names that share them match whatever follows,
    // while the 15-character kestsim_long_na does not.
    EXPECT_EQ(qorv_kest_get_kest_context("kestsim_long_name9"), ctx);
    EXPECT_EQ(qorv_kest_get_kest_context("kestsim_long_nam"), ctx);
    EXPECT_EQ(qorv_kest_get_kest_context("kestsim_long_na"), nullptr);
    EXPECT_NE(qorv_kest_acquire_namespace_id("kestsim_long_nameXYZ"), 0u);
}

TEST_F(pci_mgr_test, pf_lists)
{
    // Starts at -1 so that a count the call failed to write would show.
    int count = -1;
    kest_pci **arr = qorv_kest_get_kest_pci_list(kest_emu_type::nvme, "kestsim0", &count);
    ASSERT_NE(arr, nullptr);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(arr[0]->bdf, "0000:10:00.0");
    EXPECT_EQ(arr[1]->index, 1u);
    // Only the array is the caller's to free; the kest_pci entries it points to are not.
    free(arr);

    arr = qorv_kest_get_kest_pci_list(kest_emu_type::virtio_blk, "kestsim0", &count);
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(count, 1);
    free(arr);

    struct {
        kest_emu_type type;
        const char *manager;
    } none[] = {
        {kest_emu_type::virtio_fs, "kestsim0"},  // no PFs of that type
        {kest_emu_type::virtio_net, "kestsim0"}, // not a list type
        {kest_emu_type::nvme, "kestrdma0"},      // no library context
        {kest_emu_type::nvme, "nosuchdev0"},
    };
    for (const auto &c : none) {
        // Set back for each row, because a failing call has to write 0 itself besides returning
        // null.
        count = -1;
        EXPECT_EQ(qorv_kest_get_kest_pci_list(c.type, c.manager, &count), nullptr) << c.manager;
        EXPECT_EQ(count, 0);
    }
}

TEST_F(pci_mgr_test, lookup_by_index)
{
    kest_pci *pf0 = pf(0);
    ASSERT_NE(pf0, nullptr);
    ASSERT_EQ(pf0->num_vfs, 4u);
    EXPECT_EQ(qorv_kest_get_kest_pci(kest_emu_type::nvme, "kestsim0", nullptr, 0, 3), pf0->vfs[3]);
    EXPECT_EQ(pf0->vfs[3]->parent, pf0);

    // The limits are counts, so PF 2 of 2 and VF 4 of 4 are the first indexes out of range. The
    // virtio PF has no VFs, so even VF 0 is too high. The last row gives neither an index nor an
    // address.
    struct {
        int pf, vf;
        const char *kind;
        const char *message;
    } failing[] = {
        {2, -1, "nvme", "PF 2 exceeds limit (2)"},
        {0, 4, "nvme", "VF 4 exceeds limit (4)"},
        {0, 0, "vblk", "VF 0 exceeds limit (0)"},
        {-1, -1, "nvme", "At least one of 'pci_bdf'/'pf_index' must be defined"},
    };
    for (const auto &c : failing) {
        kest_emu_type type = strcmp(c.kind, "nvme") == 0 ? kest_emu_type::nvme : kest_emu_type::virtio_blk;
        // A non-null start value proves that the null result was returned by the call.
        kest_pci *got = reinterpret_cast<kest_pci *>(1);
        std::string log = captured_log([&] { got = qorv_kest_get_kest_pci(type, "kestsim0", nullptr, c.pf, c.vf); });
        EXPECT_EQ(got, nullptr) << c.message;
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
    // The address and the index name the same PF here, yet the call is refused: exactly one of
    // them may be given.
    std::string log = captured_log(
        [&] { EXPECT_EQ(qorv_kest_get_kest_pci(kest_emu_type::nvme, "kestsim0", "0000:10:00.0", 0, -1), nullptr); });
    EXPECT_NE(log.find("At most one of 'pci_bdf'/'pf_index' must be defined"), std::string::npos) << log;
}

TEST_F(pci_mgr_test, lookup_by_bus_address_skips_unplugged_pfs)
{
    kest_pci *pf0 = pf(0);
    kest_pci *pf1 = pf(1);
    ASSERT_TRUE(pf0 && pf1);
    ASSERT_EQ(pf1->num_vfs, 2u);
    // Copied before the unplug, so the lookups below don't depend on what the unplug does to the
    // VF entries.
    std::string vf_of_pf1 = pf1->vfs[1]->bdf;

    EXPECT_EQ(qorv_kest_get_kest_pci(kest_emu_type::nvme, "kestsim0", "0000:10:00.0", -1, -1), pf0);
    EXPECT_EQ(qorv_kest_get_kest_pci(kest_emu_type::nvme, "kestsim0", pf0->vfs[2]->bdf, -1, -1), pf0->vfs[2]);
    EXPECT_EQ(qorv_kest_get_kest_pci(kest_emu_type::nvme, "kestsim0", vf_of_pf1.c_str(), -1, -1), pf1->vfs[1]);

    ASSERT_EQ(kest_hotunplug_pf(pf1), 0);
    ASSERT_EQ(pf1->plugged, 0);
    std::string log = captured_log([&] {
        // The search by address passes over an unplugged PF together with its VFs, so the VF can't
        // be found either.
        EXPECT_EQ(qorv_kest_get_kest_pci(kest_emu_type::nvme, "kestsim0", vf_of_pf1.c_str(), -1, -1), nullptr);
        EXPECT_EQ(qorv_kest_get_kest_pci(kest_emu_type::nvme, "kestsim0", "0000:11:00.0", -1, -1), nullptr);
    });
    EXPECT_NE(log.find(vf_of_pf1 + " cannot be found on kestsim0"), std::string::npos) << log;
    // By index the unplugged PF is still there.
    EXPECT_EQ(pf(1), pf1);
}

TEST_F(pci_mgr_test, lookup_by_vuid)
{
    kest_pci *pf1 = pf(1);
    ASSERT_NE(pf1, nullptr);
    std::string vuid = pf1->vuid;
    ASSERT_FALSE(vuid.empty());
    EXPECT_EQ(qorv_kest_get_pf_kest_pci_by_vuid(kest_emu_type::nvme, "kestsim0", vuid.c_str()), pf1);
    EXPECT_EQ(qorv_kest_get_pf_kest_pci_by_vuid(kest_emu_type::nvme, "kestsim0", nullptr), nullptr);
    std::string log = captured_log(
        [&] { EXPECT_EQ(qorv_kest_get_pf_kest_pci_by_vuid(kest_emu_type::nvme, "kestsim0", "nope"), nullptr); });
    EXPECT_NE(log.find("PF with VUID nope cannot be found on kestsim0"), std::string::npos) << log;

    ASSERT_EQ(kest_hotunplug_pf(pf1), 0);
    // The VUID search leaves out unplugged PFs, just as the search by address does.
    EXPECT_EQ(qorv_kest_get_pf_kest_pci_by_vuid(kest_emu_type::nvme, "kestsim0", vuid.c_str()), nullptr);
}

TEST_F(pci_mgr_test, nsid_map_takes_the_lowest_free_nsid)
{
    const char *m = "kestsim0";
    // Ids start at 1, since 0 is not a valid NSID and serves as the failure value.
    for (uint32_t n = 1; n <= 4; n++)
        ASSERT_EQ(qorv_kest_acquire_namespace_id(m), n);
    qorv_kest_release_namespace_id(m, 3); // map: 1, 2, 4
    EXPECT_EQ(qorv_kest_acquire_namespace_id(m), 3u);
    EXPECT_EQ(qorv_kest_acquire_namespace_id(m), 5u);
    // This leaves 1, 3, 4 and 5 taken, so the next two acquires give 2 and then 6.
    qorv_kest_release_namespace_id(m, 2);
    EXPECT_EQ(qorv_kest_acquire_namespace_id(m), 2u);
    EXPECT_EQ(qorv_kest_acquire_namespace_id(m), 6u);

    // Maps are per manager.
    EXPECT_EQ(qorv_kest_acquire_namespace_id("kestsim_long_name0"), 1u);
}

TEST_F(pci_mgr_test, nsid_map_limits_and_bad_arguments)
{
    const char *m = "kestsim_long_name0"; // max_nsid 2
    EXPECT_EQ(qorv_kest_acquire_namespace_id(m), 1u);
    EXPECT_EQ(qorv_kest_acquire_namespace_id(m), 2u);
    std::string log = captured_log([&] { EXPECT_EQ(qorv_kest_acquire_namespace_id(m), 0u); });
    EXPECT_NE(log.find("There are no valid NSIDs on emu manager"), std::string::npos) << log;

    // Releasing an id that was never mapped is logged and changes nothing: once 1 is freed below,
    // exactly one more id can be had.
    log = captured_log([&] { qorv_kest_release_namespace_id(m, 3); });
    EXPECT_NE(log.find("Trying to umnap non-existing src nsid 3"), std::string::npos) << log;
    qorv_kest_release_namespace_id(m, 1);
    EXPECT_EQ(qorv_kest_acquire_namespace_id(m), 1u); // the failed acquire mapped nothing
    EXPECT_EQ(qorv_kest_acquire_namespace_id(m), 0u);

    // An unknown name and a device without a library context fail in the same way.
    for (const char *bad : {"nosuchdev0", "kestrdma0"}) {
        log = captured_log([&] { EXPECT_EQ(qorv_kest_acquire_namespace_id(bad), 0u); });
        EXPECT_NE(log.find(std::string("Failed to find emulation manager for ") + bad), std::string::npos) << log;
    }
    log = captured_log([&] { qorv_kest_release_namespace_id("nosuchdev0", 1); });
    EXPECT_NE(log.find("Failed to find emulation manager for nosuchdev0"), std::string::npos) << log;
}

TEST_F(pci_mgr_test, nsid_map_is_safe_across_threads)
{
    constexpr int threads = 8, per_thread = 40;
    std::mutex mu;
    std::set<uint32_t> taken;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&] {
            for (int i = 0; i < per_thread; i++) {
                uint32_t n = qorv_kest_acquire_namespace_id("kestsim0");
                // Odd rounds give the id back and even rounds keep it, so ids are freed and taken
                // again while other threads search the map.
                if (i % 2)
                    qorv_kest_release_namespace_id("kestsim0", n);
                else {
                    std::lock_guard<std::mutex> g(mu);
                    // Only kept ids go into the set, because a released one may rightly be handed
                    // out again. A failed insert means two holders got the same id.
                    EXPECT_TRUE(taken.insert(n).second) << n;
                }
            }
        });
    }
    // The threads are joined first, so the checks below can read the set without the lock.
    for (auto &th : pool)
        th.join();
    // Each of the 8 threads keeps 20 of its 40 ids, which makes 160 distinct ones.
    EXPECT_EQ(taken.size(), static_cast<size_t>(threads * per_thread / 2));
    EXPECT_EQ(taken.count(0), 0u);
}

TEST(pci_mgr_init, refuses_a_machine_without_emulation_managers)
{
    sim_env env(R"({ "managers": [], "rdma_devices": [ { "name": "kestrdma0" } ] })");
    int rc = 0;
    std::string log = captured_log([&] { rc = qorv_kest_pci_manager_init(); });
    // The value is -EINVAL. A plain RDMA device alone does not count as an emulation manager.
    EXPECT_EQ(rc, -22);
    EXPECT_NE(log.find("No emulation managers detected"), std::string::npos) << log;
    // The RDMA device's node may not stay in the list after the failure.
    EXPECT_TRUE(LIST_EMPTY(&qorv_kest_emu_manager_list));
    // Clearing after a failed initialisation, with the list already empty, has to work too.
    qorv_kest_pci_manager_clear();
}

} // namespace
