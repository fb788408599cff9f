/*
 * Tests a subsystem's namespace table, the registry that finds subsystems by name, the list of
 * linked controllers and the allocation of controller ids. SetUp allocates a fresh subsystem for
 * each test, after DPDK has been started once for the process. Namespace entries live in a vector
 * of the fixture while the subsystem is given their addresses, so a test calls reserve before its
 * first make. Calls ending in _locked are made with nvme_subsystem_lock held.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rte_eal.h>

#include "foundation/config.h"
#include "nvme/nvme_spdk_subsystem.h"

namespace {

class SubsysTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // rte_eal_init may run only once per process; the static variable keeps the first result
        // if the suite is set up again. The options do without huge pages and PCI devices.
        static bool eal = [] {
            const char *argv[] = {"subsys_test", "--no-huge", "--no-pci", "--no-shconf", "-m", "64", "--log-level=lib.eal:error"};
            return rte_eal_init(sizeof(argv) / sizeof(argv[0]), const_cast<char **>(argv)) >= 0;
        }();
        ASSERT_TRUE(eal);
    }
    void SetUp() override
    {
        s = nvme_subsys_alloc("nqn.test", "SN", "MN", 1024, 1024);
        ASSERT_NE(s, nullptr);
    }
    void TearDown() override
    {
        // Entries that were refused or already deleted are skipped, and the rest leave the table
        // before the subsystem is freed.
        for (auto &e : ents)
            if (nvme_subsys_ns_exists(s, e.nsid))
                nvme_subsys_ns_del(s, &e);
        nvme_subsys_free(s);
    }
    nvme_subsys_ns_entry *make(uint32_t nsid)
    {
        // Growing past the reserved capacity would move the entries and leave earlier pointers
        // dangling.
        ents.push_back({nsid});
        return &ents.back();
    }
    nvme_subsystem *s = nullptr;
    std::vector<nvme_subsys_ns_entry> ents = std::vector<nvme_subsys_ns_entry>();
    void reserve(size_t n) { ents.reserve(n); }
};

TEST_F(SubsysTest, AdmissionLimits)
{
    reserve(16);
    s->max_nsid = 10;
    s->max_namespaces = 2;
    EXPECT_EQ(nvme_subsys_ns_add(s, make(10)), 0);  // equal to max_nsid
    EXPECT_EQ(nvme_subsys_ns_add(s, make(11)), -1); // above it
    EXPECT_EQ(nvme_subsys_ns_add(s, make(3)), 0);
    EXPECT_EQ(nvme_subsys_ns_add(s, make(4)), -1); // table holds max_namespaces
    EXPECT_EQ(s->num_namespaces, 2u);
    // Refused entries stay in the vector too: index 2 is NSID 3, after 10 and the refused 11.
    // Deleting it makes room for NSID 5.
    EXPECT_GE(nvme_subsys_ns_del(s, &ents[2]), 0);
    EXPECT_EQ(nvme_subsys_ns_add(s, make(5)), 0);
    EXPECT_TRUE(nvme_subsys_ns_exists(s, 5));
    EXPECT_FALSE(nvme_subsys_ns_exists(s, 3));
}

TEST_F(SubsysTest, LimitsOffForZero)
{
    reserve(4);
    s->max_nsid = 1;
    // A namespace limit of zero also switches off the NSID limit, so 100 is admitted although
    // max_nsid is 1.
    s->max_namespaces = 0;
    EXPECT_EQ(nvme_subsys_ns_add(s, make(100)), 0);
    s->max_namespaces = 1;
    EXPECT_EQ(nvme_subsys_ns_add(s, make(0)), 0); // NSID 0: no limit applies
    EXPECT_EQ(s->num_namespaces, 2u);
}

TEST_F(SubsysTest, SequentialFillStopsAt1023)
{
    reserve(1100);
    for (uint32_t nsid = 1; nsid <= 1023; nsid++)
        ASSERT_EQ(nvme_subsys_ns_add(s, make(nsid)), 0) << nsid;
    // The subsystem was allocated with both limits at 1024, so it is the table's own capacity of
    // 1023 entries that refuses this one.
    EXPECT_LT(nvme_subsys_ns_add(s, make(1024)), 0);
    EXPECT_EQ(s->num_namespaces, 1023u);
    EXPECT_EQ(nvme_subsys_ns_count(s), 1023u);
}

TEST_F(SubsysTest, StridedNsidsFit)
{
    // NSIDs that share a residue mod 128 used to collide in one bucket.
    reserve(16);
    // The largest NSID used is 1 + 128 * 9 = 1153, above the limit of 1024 from SetUp.
    s->max_nsid = 0xFFFFFFFE;
    for (uint32_t i = 0; i < 10; i++)
        EXPECT_EQ(nvme_subsys_ns_add(s, make(1 + 128 * i)), 0);
    EXPECT_EQ(s->num_namespaces, 10u);
}

TEST_F(SubsysTest, AllocatedList)
{
    reserve(8);
    // Added out of order, because the list has to come back ascending. The start value itself is
    // excluded: from 5 the result is 7 and 9, and unused places are zero.
    for (uint32_t nsid : {9u, 2u, 5u, 7u})
        ASSERT_EQ(nvme_subsys_ns_add(s, make(nsid)), 0);
    struct {
        uint32_t start;
        std::vector<uint32_t> want;
    } cases[] = {{5, {7, 9, 0, 0, 0}}, {0, {2, 5, 7, 9, 0}}, {9, {0, 0, 0, 0, 0}}};
    for (auto &c : cases) {
        uint32_t list[5] = {};
        EXPECT_EQ(nvme_subsys_ns_list_allocated_nsids(s, list, 5, c.start), 0);
        EXPECT_EQ(std::vector<uint32_t>(list, list + 5), c.want) << c.start;
    }
    // A list shorter than the table is filled completely; which two NSIDs appear is not checked.
    uint32_t two[2] = {};
    EXPECT_EQ(nvme_subsys_ns_list_allocated_nsids(s, two, 2, 0), 0);
    EXPECT_NE(two[0], 0u);
    EXPECT_NE(two[1], 0u);
    EXPECT_EQ(nvme_subsys_ns_list_allocated_nsids(nullptr, two, 2, 0), -1);
}

TEST_F(SubsysTest, FindMatchesFirst256Chars)
{
    // The two names differ only in character 257, so a search for b has to find the subsystem
    // registered under a.
    std::string a(256, 'n');
    std::string b = a;
    a += "x";
    b += "y";
    nvme_subsystem *t = nvme_subsys_alloc(a.c_str(), "", "", 1, 1);
    ASSERT_NE(t, nullptr);
    pthread_mutex_lock(&nvme_subsystem_lock);
    ASSERT_EQ(nvme_subsys_register_locked(t), 0);
    pthread_mutex_unlock(&nvme_subsystem_lock);
    EXPECT_EQ(subsystem_nvme_find(b.c_str()), t);
    EXPECT_EQ(subsystem_nvme_find("other"), nullptr);
    pthread_mutex_lock(&nvme_subsystem_lock);
    // The registry hands out this pointer, so the entry must be gone before the subsystem is
    // freed.
    nvme_subsys_unregister_locked(t);
    pthread_mutex_unlock(&nvme_subsystem_lock);
    EXPECT_EQ(subsystem_nvme_find(b.c_str()), nullptr);
    nvme_subsys_free(t);
}

TEST_F(SubsysTest, CtrlLinksNewestFirst)
{
    // The links are on the stack and become part of the subsystem's list, so both must be unlinked
    // before the test returns.
    nvme_subsys_ctrl_link a = {}, b = {};
    pthread_mutex_lock(&nvme_subsystem_lock);
    nvme_subsys_ctrl_add_locked(s, &a);
    nvme_subsys_ctrl_add_locked(s, &b);
    pthread_mutex_unlock(&nvme_subsystem_lock);
    EXPECT_EQ(s->ctrls, &b);
    EXPECT_EQ(b.next, &a);
    nvme_subsys_ctrl_del(&b);
    EXPECT_EQ(s->ctrls, &a);
    nvme_subsys_ctrl_del(&b); // second unlink is harmless
    nvme_subsys_ctrl_del(&a);
    EXPECT_EQ(s->ctrls, nullptr);
}

} // namespace

namespace {

TEST_F(SubsysTest, ConfigDestroyReleasesControllerId)
{
    pthread_mutex_lock(&nvme_subsystem_lock);
    ASSERT_EQ(nvme_subsys_register_locked(s), 0);
    pthread_mutex_unlock(&nvme_subsystem_lock);
    // Ids are handed out from the lowest. The configuration below owns id 0, while id 1 stays
    // taken, so getting 0 again proves that destroying it gave the id back.
    EXPECT_EQ(nvme_subsys_cntlid_alloc(s), 0);
    EXPECT_EQ(nvme_subsys_cntlid_alloc(s), 1);
    kest_config *cfg = kest_config_create(nullptr);
    ASSERT_NE(cfg, nullptr);
    cfg->subsystem = s;
    cfg->subnqn = s->nqn;
    cfg->cntlid = 0;
    nvme_ctrl_config_destroy(cfg);
    EXPECT_EQ(nvme_subsys_cntlid_alloc(s), 0); // the lowest free id again
    // A configuration whose subsystem is gone is destroyed without touching the record.
    kest_config *stale = kest_config_create(nullptr);
    nvme_subsystem gone = {};
    stale->subsystem = &gone;
    stale->subnqn = gone.nqn;
    nvme_ctrl_config_destroy(stale);
    pthread_mutex_lock(&nvme_subsystem_lock);
    // TearDown frees the subsystem, so it has to leave the registry first.
    nvme_subsys_unregister_locked(s);
    pthread_mutex_unlock(&nvme_subsystem_lock);
}

} // namespace
