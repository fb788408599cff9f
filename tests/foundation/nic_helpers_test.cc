// Interface and RDMA-device helpers over sysfs-like trees, the loopback interface and value helpers.
#include <ftw.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/nic_helpers.h"

namespace {

// A throw-away sysfs-like tree.
class SysfsTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp fills in the X's in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/qorv_sysfs_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        mkdirs("class/net");
        mkdirs("class/infiniband");
    }
    void TearDown() override
    {
        // FTW_DEPTH visits a directory after its contents, because remove() deletes only empty
        // directories. FTW_PHYS does not follow symbolic links, so the walk stays inside the tree.
        nftw(root.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
             FTW_DEPTH | FTW_PHYS);
    }
    // Makes each prefix of rel in turn: "class/net" gives root/class, then root/class/net, where
    // find returns npos and the loop ends. The result of mkdir is ignored, so prefixes that
    // already exist do no harm.
    void mkdirs(const std::string &rel)
    {
        std::string path = root;
        size_t pos = 0;
        while (pos != std::string::npos) {
            size_t next = rel.find('/', pos);
            path = root + "/" + rel.substr(0, next);
            mkdir(path.c_str(), 0755);
            pos = next == std::string::npos ? next : next + 1;
        }
    }
    // rel needs a slash, since everything before the last one is made as directories. The
    // temporary stream closes at the end of its statement, so the body is written out before a
    // helper reads it.
    void file(const std::string &rel, const std::string &body)
    {
        mkdirs(rel.substr(0, rel.rfind('/')));
        std::ofstream(root + "/" + rel) << body;
    }
    // An interface with a PCI resource file and a dev_port.
    void iface(const std::string &name, const std::string &resource, const std::string &dev_port)
    {
        file("class/net/" + name + "/device/resource", resource);
        file("class/net/" + name + "/dev_port", dev_port);
    }
    void rdma(const std::string &name, const std::string &resource)
    {
        file("class/infiniband/" + name + "/device/resource", resource);
    }
    std::string root;
};

TEST_F(SysfsTree, DevToIfaceFromNdevs)
{
    file("class/infiniband/rxe0/ports/1/gid_attrs/ndevs/0", "eth7\n");
    mkdirs("class/net/eth7");
    char out[16] = "";
    EXPECT_EQ(dev_to_iface_at(root.c_str(), "rxe0", out), 0);
    EXPECT_STREQ(out, "eth7");
}

TEST_F(SysfsTree, DevToIfaceNdevsNamesMissingInterfaceSkipsFallback)
{
    file("class/infiniband/rxe0/ports/1/gid_attrs/ndevs/0", "gone0\n");
    rdma("rxe0", "0x1 0x2\n");
    iface("eth0", "0x1 0x2\n", "0\n");   // the fallback would find this one
    char out[16] = "untouched";
    // Once ndevs gives a name, a missing interface ends the search, although eth0 matches by
    // resource and port.
    EXPECT_EQ(dev_to_iface_at(root.c_str(), "rxe0", out), -19);
    EXPECT_STREQ(out, "untouched");
}

// Both names in the files would lead to directories that exist: "../infiniband" to
// class/infiniband and the empty one to class/net itself, so testing for existence alone would
// accept them. A bad name from a file gives -19, a bad name from the caller -22.
TEST_F(SysfsTree, DevToIfaceRefusesUnsafeNames)
{
    // A name from the ndevs file that is not a plain component never becomes a path.
    file("class/infiniband/rxe0/ports/1/gid_attrs/ndevs/0", "../infiniband\n");
    file("class/infiniband/rxe1/ports/1/gid_attrs/ndevs/0", "\n");
    char out[16] = "untouched";
    EXPECT_EQ(dev_to_iface_at(root.c_str(), "rxe0", out), -19);
    EXPECT_EQ(dev_to_iface_at(root.c_str(), "rxe1", out), -19);
    const char *bad[] = {"", ".", "..", "../rxe0", "a/b", "rxe 0", "rxe0\n", nullptr};
    for (const char *b : bad)
        EXPECT_EQ(dev_to_iface_at(root.c_str(), b, out), -22) << (b ? b : "null");
    // 63 characters pass the name check and fail later because there is no such device; 64 are
    // refused as a name.
    std::string longest(63, 'd'), too_long(64, 'd');
    EXPECT_EQ(dev_to_iface_at(root.c_str(), longest.c_str(), out), -19);
    EXPECT_EQ(dev_to_iface_at(root.c_str(), too_long.c_str(), out), -22);
    EXPECT_STREQ(out, "untouched");
}

// Without an ndevs entry the interface is found by comparing files: its device/resource must equal
// that of the RDMA device in full, and its dev_port must be a single line holding 0. Each decoy
// breaks one of these conditions.
TEST_F(SysfsTree, DevToIfaceFallbackByResource)
{
    rdma("rxe2", "0xaa 0xbb\n0xcc\n");
    iface("a_other", "0x11\n", "0\n");          // different device
    iface("b_port1", "0xaa 0xbb\n0xcc\n", "1\n"); // same device, second port
    iface("c_twoline", "0xaa 0xbb\n0xcc\n", "0\n0\n");
    iface("d_noport", "0xaa 0xbb\n0xcc\n", "");
    iface("e_prefix", "0xaa 0xbb\n", "0\n");      // a prefix of the resource is not equal
    mkdirs("class/net/lo");                        // no device/resource at all
    char out[16] = "untouched";
    EXPECT_EQ(dev_to_iface_at(root.c_str(), "rxe2", out), -19);
    EXPECT_STREQ(out, "untouched");

    // Only this interface meets every condition. Adding it turns -19 into 0, so the earlier
    // failure came from the decoys and not from the device.
    iface("f_match", "0xaa 0xbb\n0xcc\n", "0\n");
    EXPECT_EQ(dev_to_iface_at(root.c_str(), "rxe2", out), 0);
    EXPECT_STREQ(out, "f_match");

    // No net directory at all.
    EXPECT_EQ(dev_to_iface_at((root + "/none").c_str(), "rxe2", out), -19);
}

TEST_F(SysfsTree, IfaceToRdmaDev)
{
    mkdirs("class/net/eth0/device/infiniband/rxe0");
    mkdirs("class/net/eth1/device/infiniband/rxe1");
    mkdirs("class/net/eth1/device/infiniband/rxe2");
    mkdirs("class/net/eth2/device/infiniband");
    char out[256] = "untouched";
    EXPECT_EQ(iface_to_rdma_dev_at(root.c_str(), "eth0", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "rxe0");
    // The first call wrote "rxe0", so the marker is put back; the last check in this test then
    // covers all later calls that use out.
    strcpy(out, "untouched");
    // Two RDMA devices under one interface give 0 but no name. A return of 0 therefore does not
    // prove that the buffer was written.
    EXPECT_EQ(iface_to_rdma_dev_at(root.c_str(), "eth1", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "untouched");
    EXPECT_EQ(iface_to_rdma_dev_at(root.c_str(), "eth2", out, sizeof(out)), -19);
    EXPECT_EQ(iface_to_rdma_dev_at(root.c_str(), "eth9", out, sizeof(out)), -2);
    EXPECT_EQ(iface_to_rdma_dev_at(root.c_str(), "..", out, sizeof(out)), -22);
    EXPECT_EQ(iface_to_rdma_dev_at(root.c_str(), "eth0/../eth1", out, sizeof(out)), -22);
    // Sixteen characters plus the terminator need 17 bytes, one more than IFNAMSIZ allows.
    EXPECT_EQ(iface_to_rdma_dev_at(root.c_str(), "sixteen_chars_xx", out, sizeof(out)), -22);
    // An output too small for the path is left alone.
    char small[8] = "small";
    // "rxe0" needs only 5 bytes and would fit in these 8, yet nothing is written.
    EXPECT_EQ(iface_to_rdma_dev_at(root.c_str(), "eth0", small, sizeof(small)), 0);
    EXPECT_STREQ(small, "small");
    EXPECT_STREQ(out, "untouched");
}

bool have_loopback_ipv4()
{
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list))
        return false;
    bool found = false;
    // ifa_addr may be null for an interface without an address, so it is tested before the family
    // is read.
    for (struct ifaddrs *i = list; i; i = i->ifa_next)
        found = found || (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && !strcmp(i->ifa_name, "lo"));
    freeifaddrs(list);
    return found;
}

TEST(NicSockets, LoopbackAddress)
{
    if (!have_loopback_ipv4())
        GTEST_SKIP() << "no IPv4 loopback interface";
    char addr[16];
    ASSERT_EQ(iface_to_ipaddr("lo", addr, sizeof(addr)), 0);
    EXPECT_STREQ(addr, "127.0.0.1");
    char name[16];
    ASSERT_EQ(ipaddr_to_iface("127.0.0.1", name, sizeof(name)), 0);
    EXPECT_STREQ(name, "lo");
    // "lo" needs 3 bytes with its terminator, so 2 are too few and the call fails without touching
    // the buffer.
    char tiny[2] = "x";
    EXPECT_EQ(ipaddr_to_iface("127.0.0.1", tiny, sizeof(tiny)), -19);
    EXPECT_STREQ(tiny, "x");

    // The interface's own address gives the interface's own hardware address (zero on loopback).
    uint8_t gid[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    uint8_t mac[6];
    // The filler differs from the expected zeros, so a call that returned 0 without writing would
    // be noticed.
    memset(mac, 0x77, sizeof(mac));
    EXPECT_EQ(iface_rgid_to_rmac("lo", gid, mac), 0);
    EXPECT_EQ(std::vector<uint8_t>(mac, mac + 6), std::vector<uint8_t>(6, 0));
}

TEST(NicSockets, Failures)
{
    char addr[16];
    EXPECT_EQ(iface_to_ipaddr("no_such_if0", addr, sizeof(addr)), -1);
    char tiny[4];
    // Without a loopback address the call could fail for that reason, and the check would say
    // nothing about the short buffer.
    if (have_loopback_ipv4()) {
        EXPECT_LT(iface_to_ipaddr("lo", tiny, sizeof(tiny)), 0);
    }
    char name[16];
    // This address comes from a block reserved for documentation, so no local interface is
    // expected to hold it.
    EXPECT_EQ(ipaddr_to_iface("203.0.113.77", name, sizeof(name)), -19);

    // Bytes 10 and 11 are not 0xff, so this is not an IPv4-mapped address and is refused with -22.
    // The gid below is mapped, with the IPv4 address in its last four bytes, so there the unknown
    // interface causes the failure.
    uint8_t v6[16] = {0xfe, 0x80};
    uint8_t mac[6];
    EXPECT_EQ(iface_rgid_to_rmac("lo", v6, mac), -22);
    uint8_t gid[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
    EXPECT_LT(iface_rgid_to_rmac("no_such_if0", gid, mac), 0);
}

// The last number in the name counts: "a1b2c3" gives 3. A leading 0 means octal ("010" is 8) and
// 0x means hexadecimal ("0x1f" is 31), yet "09" still gives 9. No digits, an empty name and null
// all give 0. In the longest name the 1 is character 31 and the 2 is character 32, so the result
// is 1 and not 12.
TEST(NicValues, DeviceNumber)
{
    struct tc {
        const char *name;
        int id;
    } cases[] = {
        {"kestsim_0", 0}, {"kestsim_10_", 10}, {"kestsim3", 3}, {"rxe_", 0},   {"", 0},
        {"dev_010", 8}, {"dev_0x1f", 31}, {"a1b2c3", 3},   {"dev_09", 9}, {nullptr, 0},
        // Only the first 31 characters are looked at.
        {"abcdefghijklmnopqrstuvwxyzabcd1" "2", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(rdma_dev_name_to_id(c.name), c.id) << (c.name ? c.name : "null");
}

TEST(NicValues, SmallHelpers)
{
    // The result is rounded down, so 3 gives 1, and 0 is defined to give 0 although it has no
    // logarithm.
    const uint32_t logs[][2] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {4096, 12}, {0xffffffffu, 31}};
    for (const auto &l : logs)
        EXPECT_EQ(ulog2(l[0]), l[1]) << l[0];

    EXPECT_EQ(char_to_hex('7'), 7);
    EXPECT_EQ(char_to_hex('a'), 10);
    EXPECT_EQ(char_to_hex('F'), 15);
    EXPECT_EQ(char_to_hex('g'), -1);

    std::vector<uint32_t> nsids = {7, 1, 0x7fffffff, 3, 2};
    qsort(nsids.data(), nsids.size(), sizeof(uint32_t), compare_uint32_t);
    EXPECT_EQ(nsids, (std::vector<uint32_t>{1, 2, 3, 7, 0x7fffffff}));
}

// The types must match first, then the type decides how many bytes are compared: 8 for EUI64, 16
// for NGUID and UUID. d.len stays 8 throughout, so the NGUID mismatch at byte 10 shows that the
// length is not taken from it.
TEST(NicValues, GlobalIdEqual)
{
    nvme_ns_global_id d{};
    d.type = NVME_NS_GLOBAL_ID_EUI64;
    d.len = 8;
    for (int i = 0; i < 20; i++)
        d.id[i] = (uint8_t)i;
    uint8_t same[20];
    memcpy(same, d.id, 20);
    same[10] = 0xee;   // beyond the 8 bytes of an EUI-64
    EXPECT_EQ(is_global_id_equal(&d, NVME_NS_GLOBAL_ID_EUI64, same), 1);
    EXPECT_EQ(is_global_id_equal(&d, NVME_NS_GLOBAL_ID_NGUID, same), 0);
    d.type = NVME_NS_GLOBAL_ID_NGUID;
    EXPECT_EQ(is_global_id_equal(&d, NVME_NS_GLOBAL_ID_NGUID, same), 0);
    same[10] = 10;
    same[19] = 0xee;   // beyond 16 bytes
    EXPECT_EQ(is_global_id_equal(&d, NVME_NS_GLOBAL_ID_NGUID, same), 1);
    d.type = NVME_NS_GLOBAL_ID_UUID;
    // Byte 15 is the last one compared; d.id holds 15 there, so 0 must make the ids differ.
    same[15] = 0;
    EXPECT_EQ(is_global_id_equal(&d, NVME_NS_GLOBAL_ID_UUID, same), 0);
}

} // namespace
