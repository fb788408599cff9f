// Controller configuration: defaults, the JSON file rules and the setters.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/config.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Gives each test a private directory and keeps a list of the files written into it. The list
// matters for clean-up, since rmdir succeeds only on an empty directory and TearDown unlinks just
// the recorded paths.
class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so the template must be a writable array and
        // dir is assigned after the call.
        char tmpl[] = "/tmp/qorv_config_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        for (const auto &f : files)
            unlink(f.c_str());
        rmdir(dir.c_str());
    }
    // The name comes from the number of files so far, so the first call gives conf0.json and the
    // second conf1.json. The temporary stream is closed at the end of its statement, so the text
    // is on disk before the path reaches the loader.
    std::string write(const std::string &body)
    {
        std::string path = dir + "/conf" + std::to_string(files.size()) + ".json";
        std::ofstream(path) << body;
        files.push_back(path);
        return path;
    }
    std::string dir;
    std::vector<std::string> files;
};

// Pastes raw JSON text together without checking it, so a case can put in a wrong type or a
// refused value. The argument ctrl is the inside of the object: passing "nn": 4 yields {"ctrl":
// {"nn": 4}, "backends": ...}. The default list is one backend with a type and one empty path
// object, which is enough to load outside offload mode.
std::string ctrl_conf(const std::string &ctrl, const std::string &backends = R"([{"type": "spdk_bdev", "paths": [{}]}])")
{
    return "{\"ctrl\": {" + ctrl + "}, \"backends\": " + backends + "}";
}

// Carries the name, addr and port that offload mode demands. Cases that select cc_remote pass this
// list because the default one has none of them.
const std::string k_nvmf_backend = R"([{"type": "nvmf_rdma", "name": "r0", "paths": [{"addr": "10.0.0.1", "port": 4420}]}])";

// Pins the values a configuration has when no file is given. The file tests lean on them, since a
// missing, null or refused member is expected to leave the same number or string behind.
TEST(ConfigDefaults, NoFile)
{
    kest_config *c = kest_config_create(nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->pci_func, 0u);
    EXPECT_EQ(c->pci_vfunc, -1);
    EXPECT_STREQ(c->pci_bdf, "");
    EXPECT_EQ(c->num_queues, 32u);
    // This is the default for sqe_only. The default follows the emulation mode, and cc_remote gets
    // 4 instead.
    EXPECT_EQ(c->mdts, 1);
    EXPECT_STREQ(c->sn, "ZRQ12");
    EXPECT_STREQ(c->mn, "Dorvanta Quintaris NVMe KEST Controller");
    EXPECT_EQ(c->nn, 1024u);
    EXPECT_EQ(c->mnan, 1024u);
    EXPECT_EQ(c->emu_mode, (uint32_t)KEST_EMU_MODE_SQE_ONLY);
    EXPECT_FALSE(kest_config_get_offload(c));
    EXPECT_EQ(c->quirks, 0u);
    EXPECT_EQ(c->max_namespaces, 1024u);
    EXPECT_EQ(c->oncs, 0);
    // These are exponents of two, as in NVMe: 6 means 64-byte submission entries and 4 means
    // 16-byte completion entries.
    EXPECT_EQ(c->sqes, 6);
    EXPECT_EQ(c->cqes, 4);
    EXPECT_EQ(c->zcopy_align, 512u);
    EXPECT_EQ(c->cq_period, 3u);
    EXPECT_EQ(c->cq_max_count, 6u);
    EXPECT_STREQ(c->mem, "static");
    EXPECT_STREQ(c->rdma_dev, "");
    EXPECT_STREQ(c->emu_manager, "");
    EXPECT_STREQ(c->rpc_server, "");
    EXPECT_EQ(c->subsystem, nullptr);
    EXPECT_EQ(c->subnqn, nullptr);
    // Even without a file there is one backend with one path, so code that looks up index 0 finds
    // an entry.
    ASSERT_EQ(c->num_backends, 1);
    kest_config_backend *b = kest_config_get_backend(c, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->type, "spdk_bdev");
    EXPECT_STREQ(b->name, "");
    EXPECT_FALSE(uuid_is_null(b->hostid));
    EXPECT_EQ(b->size, 0u);
    ASSERT_EQ(b->num_paths, 1);
    kest_config_path *p = kest_config_get_path(c, 0, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->ka_timeout_ms, 15000u);
    EXPECT_STREQ(p->addr, "");
    EXPECT_EQ(p->port, 0u);
    // Lookups outside the list give null and not an error code. One past the end, a negative index
    // and a path under a backend that does not exist are each tried.
    EXPECT_EQ(kest_config_get_backend(c, 1), nullptr);
    EXPECT_EQ(kest_config_get_backend(c, -1), nullptr);
    EXPECT_EQ(kest_config_get_path(c, 0, 1), nullptr);
    EXPECT_EQ(kest_config_get_path(c, 0, -1), nullptr);
    EXPECT_EQ(kest_config_get_path(c, 1, 0), nullptr);
    kest_config_destroy(c);
    // Destroying null has to be harmless, because the table loops below destroy whatever the
    // loader returned, including null for a refused file.
    kest_config_destroy(nullptr);

    // Two configs never share a host identifier.
    kest_config *a = kest_config_create(nullptr);
    kest_config *z = kest_config_create(nullptr);
    EXPECT_NE(uuid_compare(a->backends[0].hostid, z->backends[0].hostid), 0);
    kest_config_destroy(a);
    kest_config_destroy(z);
}

// One row of the loader table. The field ok says whether a configuration comes back, and logs can
// be filled in either case: a row with ok true and log texts describes a value that was refused or
// adjusted while the load went on.
struct load_case {
    const char *what;
    std::string body;
    bool ok;
    std::vector<std::string> logs;   // substrings expected in the log
    // May be left out of a row, which leaves the function empty; the loop tests for that before
    // calling it.
    std::function<void(kest_config *)> check;
};

// Separates two kinds of bad input. Some values are refused with a message and the default is
// kept, such as an unknown emu_mode, while others make the whole load fail, such as an empty
// backends list.
TEST_F(ConfigFile, LoadRules)
{
    // 31 is the longest rdma_device accepted and 32 the first length refused. Refusing it fails
    // the load, unlike an rpc_server that is too long, which is logged and left empty.
    const std::string long31(31, 'r'), long32(32, 'r');
    // The mode must come from somewhere: a file with neither emu_mode nor offload fails. When both
    // are present emu_mode decides, even if it is refused, so "fast" together with offload true
    // ends as sqe_only and not cc_remote.
    const load_case cases[] = {
        {"neither emu_mode nor offload", ctrl_conf("\"nn\": 4"), false,
         {"Failed load offload param from conf file", "Configuration loading failed ("}},
        {"offload true", ctrl_conf("\"offload\": true", k_nvmf_backend), true, {},
         [](kest_config *c) {
             // Setting offload is another way to choose cc_remote, and the mdts default follows
             // that choice.
             EXPECT_EQ(c->emu_mode, (uint32_t)KEST_EMU_MODE_CC_REMOTE);
             EXPECT_EQ(c->mdts, 4);
         }},
        {"offload false", ctrl_conf("\"offload\": false"), true, {},
         [](kest_config *c) { EXPECT_EQ(c->emu_mode, (uint32_t)KEST_EMU_MODE_SQE_ONLY); }},
        {"emu_mode prefix", ctrl_conf("\"emu_mode\": \"sqe_only_and_more\""), true, {},
         [](kest_config *c) {
             // The mode is matched as a prefix, so the extra characters after sqe_only do not
             // matter.
             EXPECT_EQ(c->emu_mode, (uint32_t)KEST_EMU_MODE_SQE_ONLY);
             EXPECT_EQ(c->mdts, 1);
         }},
        {"emu_mode sqe_cc", ctrl_conf("\"emu_mode\": \"sqe_cc\""), true, {},
         [](kest_config *c) { EXPECT_EQ(c->emu_mode, (uint32_t)KEST_EMU_MODE_SQE_CC); }},
        {"emu_mode unknown", ctrl_conf("\"emu_mode\": \"fast\", \"offload\": true"), true,
         {"Invalid emulation mode (fast)", "ctrl.emu_mode refused, keeping sqe_only"},
         [](kest_config *c) { EXPECT_EQ(c->emu_mode, (uint32_t)KEST_EMU_MODE_SQE_ONLY); }},
        {"cc_remote mdts default", ctrl_conf("\"emu_mode\": \"cc_remote\"", k_nvmf_backend), true, {},
         [](kest_config *c) {
             // Offload is true here without an offload key in the file, as it follows from the
             // mode.
             EXPECT_TRUE(kest_config_get_offload(c));
             EXPECT_EQ(c->mdts, 4);
             EXPECT_STREQ(c->backends[0].name, "r0");
             EXPECT_STREQ(c->backends[0].paths[0].addr, "10.0.0.1");
             EXPECT_EQ(c->backends[0].paths[0].port, 4420u);
         }},
        {"mdts 0", ctrl_conf("\"offload\": false, \"mdts\": 0"), true, {},
         [](kest_config *c) { EXPECT_EQ(c->mdts, 6); }},
        {"mdts 7", ctrl_conf("\"offload\": false, \"mdts\": 7"), true, {},
         [](kest_config *c) { EXPECT_EQ(c->mdts, 6); }},
        {"mdts 3", ctrl_conf("\"emu_mode\": \"cc_remote\", \"mdts\": 3", k_nvmf_backend), true, {},
         [](kest_config *c) { EXPECT_EQ(c->mdts, 3); }},
        {"empty backends", ctrl_conf("\"offload\": false", "[]"), false,
         {"Invalid number of backends (0)", "Configuration loading failed ("}},
        {"no backends", R"({"ctrl": {"offload": false}})", false, {"Invalid number of backends (-1)"}},
        {"backends not objects", ctrl_conf("\"offload\": false", "[1, 2]"), false,
         {"Invalid number of backends (0)"}},
        {"no paths", ctrl_conf("\"offload\": false", R"([{"type": "spdk_bdev"}])"), false,
         {"Invalid number of paths (-1) for backends[0].paths!"}},
        {"empty paths", ctrl_conf("\"offload\": false", R"([{"type": "spdk_bdev", "paths": []}])"), false,
         {"Invalid number of paths (0) for backends[0].paths!"}},
        {"no type", ctrl_conf("\"offload\": false", R"([{"paths": [{}]}])"), false,
         {"Failed loading backends[0].type from conf file!"}},
        {"counts of backends and paths",
         ctrl_conf("\"offload\": false",
                   R"([{"type": "spdk_bdev", "name": "a", "paths": [{"addr": "x", "ka_timeout_ms": 100}]},
                       {"type": "nvmf_rdma", "name": "b", "id": "idb",
                        "paths": [{"addr": "y", "port": 1, "nqn": "nqn.b"}, 5, {"addr": "z", "port": 2}]}])"),
         true, {},
         [](kest_config *c) {
             // An ASSERT inside a check returns from the lambda alone, so the loop still destroys
             // the configuration and goes on to the next row.
             ASSERT_EQ(c->num_backends, 2);
             EXPECT_EQ(c->backends[0].num_paths, 1);
             EXPECT_EQ(c->backends[0].paths[0].ka_timeout_ms, 100u);
             EXPECT_STREQ(c->backends[1].id, "idb");
             // The paths array has three elements, but the number 5 is not an object and is not
             // counted. The path with addr z therefore moves up to index 1, and index 2 is already
             // out of range.
             ASSERT_EQ(c->backends[1].num_paths, 2);
             kest_config_path *p = kest_config_get_path(c, 1, 1);
             ASSERT_NE(p, nullptr);
             EXPECT_STREQ(p->addr, "z");
             EXPECT_EQ(p->port, 2u);
             EXPECT_EQ(p->ka_timeout_ms, 15000u);
             EXPECT_STREQ(kest_config_get_path(c, 1, 0)->nqn, "nqn.b");
             EXPECT_EQ(kest_config_get_path(c, 1, 2), nullptr);
         }},
        {"memdisk without size_mb",
         ctrl_conf("\"offload\": false", R"([{"type": "memdisk", "block_order": 12, "paths": [{}]}])"), true,
         {"Using memdisk backend with no namespaces"},
         [](kest_config *c) {
             // Without size_mb the block_order of 12 in the file is not taken over either, and
             // stays 0. The load still succeeds, with a message that there are no namespaces. The
             // missing name is filled in with a fixed one.
             EXPECT_EQ(c->backends[0].size, 0u);
             EXPECT_EQ(c->backends[0].block_order, 0);
             EXPECT_STREQ(c->backends[0].name, "kest_backend");
         }},
        {"memdisk size", ctrl_conf("\"offload\": false", R"([{"type": "memdisk", "size_mb": 16, "paths": [{}]}])"),
         true, {},
         [](kest_config *c) {
             // The size is given in units of 2^20 bytes, so 16 becomes 16777216. The shift sets
             // the upper limit: 17592186044416 is 2^44 and would become 2^64, which does not fit
             // in 64 bits, so one less is the largest value accepted. With a size but no
             // block_order, the order is 9, or 512-byte blocks.
             EXPECT_EQ(c->backends[0].size, 16ull << 20);
             EXPECT_EQ(c->backends[0].block_order, 9);
         }},
        {"posix_io size and order",
         ctrl_conf("\"offload\": false",
                   R"([{"type": "posix_io", "name": "/tmp/f", "size_mb": 1, "block_order": 12, "paths": [{}]}])"),
         true, {},
         [](kest_config *c) {
             // A posix_io backend follows the same size rule, and an order given next to a size is
             // kept: 1 becomes 1048576 bytes with order 12. A spdk_bdev backend with a size_mb
             // keeps size 0.
             EXPECT_EQ(c->backends[0].size, 1ull << 20);
             EXPECT_EQ(c->backends[0].block_order, 12);
         }},
        {"spdk_bdev ignores size", ctrl_conf("\"offload\": false", R"([{"type": "spdk_bdev", "size_mb": 16, "paths": [{}]}])"),
         true, {}, [](kest_config *c) { EXPECT_EQ(c->backends[0].size, 0u); }},
        {"negative size_mb", ctrl_conf("\"offload\": false", R"([{"type": "memdisk", "size_mb": -1, "paths": [{}]}])"),
         false, {"Invalid size_mb (-1)"}},
        {"overflowing size_mb",
         ctrl_conf("\"offload\": false", R"([{"type": "memdisk", "size_mb": 17592186044416, "paths": [{}]}])"), false,
         {"Invalid size_mb"}},
        {"largest size_mb",
         ctrl_conf("\"offload\": false", R"([{"type": "memdisk", "size_mb": 17592186044415, "paths": [{}]}])"), true,
         {}, [](kest_config *c) { EXPECT_EQ(c->backends[0].size, 17592186044415ull << 20); }},
        {"sn of 25 characters", ctrl_conf("\"offload\": false, \"sn\": \"ABCDEFGHIJKLMNOPQRSTUVWXY\""), true, {},
         [](kest_config *c) { EXPECT_STREQ(c->sn, "ABCDEFGHIJKLMNOPQRS"); }},
        {"sn not ascii", ctrl_conf("\"offload\": false, \"sn\": \"a\\u0001b\", \"mn\": \"caf\\u00e9\""), true,
         {"is not a valid ASCII string", "ctrl.sn refused, keeping ZRQ12", "ctrl.mn refused, keeping Dorvanta"},
         [](kest_config *c) {
             EXPECT_STREQ(c->sn, "ZRQ12");
             EXPECT_STREQ(c->mn, "Dorvanta Quintaris NVMe KEST Controller");
         }},
        {"rdma_dev of 31", ctrl_conf("\"offload\": false, \"rdma_device\": \"" + long31 + "\""), true, {},
         [long31](kest_config *c) { EXPECT_EQ(std::string(c->rdma_dev), long31); }},
        {"rdma_dev of 32", ctrl_conf("\"offload\": false, \"rdma_device\": \"" + long32 + "\""), false,
         {"rdma_dev (" + long32 + ") too long!", "Failed setting rdma_dev from conf file (" + long32 + ")"}},
        {"rpc_server too long", ctrl_conf("\"offload\": false, \"rpc_server\": \"" + std::string(128, 's') + "\""),
         true, {"too long!"}, [](kest_config *c) { EXPECT_STREQ(c->rpc_server, ""); }},
        {"rpc_server", ctrl_conf("\"offload\": false, \"rpc_server\": \"/var/tmp/rpc.sock\""), true, {},
         [](kest_config *c) { EXPECT_STREQ(c->rpc_server, "/var/tmp/rpc.sock"); }},
        {"quirks from file", ctrl_conf("\"offload\": false, \"quirks\": 4"), true, {},
         [](kest_config *c) { EXPECT_EQ(c->quirks, 4u); }},
        {"numbers, hex and comments",
         "// controller\n" +
             ctrl_conf("\"offload\": false, /* ids */ \"nn\": 0x10, \"mnan\": 8, \"func_num\": 2, \"sqes\": 0, "
                       "\"cqes\": 4, \"cq_period\": 9, \"cq_max_count\": 10, \"nr_io_queues\": 0, "
                       "\"max_namespaces\": 64, \"oncs\": 4, \"mem\": \"pool\"") +
             "\n",
         true, {"Invalid num_queues '0'", "ctrl.nr_io_queues refused, keeping 32"},
         [](kest_config *c) {
             // The file was written as 0x10. Hexadecimal numbers and both comment styles are
             // accepted, although standard JSON has neither.
             EXPECT_EQ(c->nn, 16u);
             EXPECT_EQ(c->mnan, 8u);
             EXPECT_EQ(c->pci_func, 2u);
             // The file says 0, which stands for the default here and is not an error.
             EXPECT_EQ(c->sqes, 6);
             EXPECT_EQ(c->cqes, 4);
             EXPECT_EQ(c->cq_period, 9u);
             EXPECT_EQ(c->cq_max_count, 10u);
             // A queue count of 0 is refused with a message, in contrast to sqes 0, but the load
             // goes on with 32.
             EXPECT_EQ(c->num_queues, 32u);
             EXPECT_EQ(c->max_namespaces, 64u);
             EXPECT_EQ(c->oncs, 4);
             EXPECT_STREQ(c->mem, "pool");
         }},
        {"refused oncs and mem", ctrl_conf("\"offload\": false, \"oncs\": 5, \"mem\": \"heap\""), true,
         {"Invalid oncs (5)", "ctrl.oncs refused, keeping 0", "Invalid memory mode (heap)",
          "ctrl.mem refused, keeping static"},
         [](kest_config *c) {
             // A refused oncs or mem costs just that member: both are reported in the same run and
             // the load succeeds.
             EXPECT_EQ(c->oncs, 0);
             EXPECT_STREQ(c->mem, "static");
         }},
        {"null member keeps default", ctrl_conf("\"offload\": false, \"nn\": null, \"sn\": null"), true, {},
         [](kest_config *c) {
             // An explicit null counts as an absent member and not as a wrong type, for numbers
             // and strings alike.
             EXPECT_EQ(c->nn, 1024u);
             EXPECT_STREQ(c->sn, "ZRQ12");
         }},
        {"zcopy_align 0", ctrl_conf("\"offload\": false, \"zcopy_align\": 0"), true,
         {"zcopy alignment must be greater than zero. Forcing it to 1"},
         [](kest_config *c) { EXPECT_EQ(c->zcopy_align, 1u); }},
        {"zcopy_align not a power of two", ctrl_conf("\"offload\": false, \"zcopy_align\": 1000"), true,
         {"not a power of two"}, [](kest_config *c) { EXPECT_EQ(c->zcopy_align, 1024u); }},
        {"zcopy_align 4096", ctrl_conf("\"offload\": false, \"zcopy_align\": 4096"), true, {},
         [](kest_config *c) { EXPECT_EQ(c->zcopy_align, 4096u); }},
        {"offload needs nvmf_rdma",
         ctrl_conf("\"offload\": true", R"([{"type": "memdisk", "name": "m", "paths": [{"addr": "a", "port": 1}]}])"),
         false, {"backend type 'memdisk' does not support offload mode"}},
        {"offload needs a name",
         ctrl_conf("\"offload\": true", R"([{"type": "nvmf_rdma", "paths": [{"addr": "a", "port": 1}]}])"), false,
         {"For offload mode, valid backend name must be provided"}},
        {"offload needs an addr",
         ctrl_conf("\"offload\": true", R"([{"type": "nvmf_rdma", "name": "n", "paths": [{"port": 1}]}])"), false,
         {"For offload mode, valid backend addr must be provided"}},
        {"offload needs a port",
         ctrl_conf("\"offload\": true", R"([{"type": "nvmf_rdma", "name": "n", "paths": [{"addr": "a"}]}])"), false,
         {"For offload mode, valid backend port must be provided"}},
        {"hostid", ctrl_conf("\"offload\": false", R"([{"type": "spdk_bdev", "hostid": "1b4e28ba-2fa1-11d2-883f-b9a761bde3fb", "paths": [{}]}])"),
         true, {},
         [](kest_config *c) {
             // The reference is parsed by libuuid and compared in binary form, so the test does
             // not depend on how the text is written.
             uuid_t ref;
             ASSERT_EQ(uuid_parse("1b4e28ba-2fa1-11d2-883f-b9a761bde3fb", ref), 0);
             EXPECT_EQ(uuid_compare(ref, c->backends[0].hostid), 0);
         }},
        {"bad hostid", ctrl_conf("\"offload\": false", R"([{"type": "spdk_bdev", "hostid": "not-a-uuid", "paths": [{}]}])"),
         false, {"Invalid Host Identifier not-a-uuid. Identifier UUID is a hex string of the form"}},
        {"hostid too long",
         ctrl_conf("\"offload\": false",
                   R"([{"type": "spdk_bdev", "hostid": "1b4e28ba-2fa1-11d2-883f-b9a761bde3fbX", "paths": [{}]}])"),
         false, {"backends[0].hostid is longer than 36 characters"}},
        {"name of 256",
         ctrl_conf("\"offload\": false", "[{\"type\": \"posix_io\", \"name\": \"" + std::string(256, 'n') + "\", \"paths\": [{}]}]"),
         true, {}, [](kest_config *c) { EXPECT_EQ(strlen(c->backends[0].name), 256u); }},
        {"name too long",
         ctrl_conf("\"offload\": false", "[{\"type\": \"posix_io\", \"name\": \"" + std::string(257, 'n') + "\", \"paths\": [{}]}]"),
         false, {"backends[0].name is longer than 256 characters"}},
        {"id of 256",
         ctrl_conf("\"offload\": false", "[{\"type\": \"posix_io\", \"id\": \"" + std::string(256, 'i') + "\", \"paths\": [{}]}]"),
         true, {}, [](kest_config *c) { EXPECT_EQ(strlen(c->backends[0].id), 256u); }},
        {"id too long",
         ctrl_conf("\"offload\": false", "[{\"type\": \"posix_io\", \"id\": \"" + std::string(257, 'i') + "\", \"paths\": [{}]}]"),
         false, {"backends[0].id is longer than 256 characters"}},
        {"addr too long",
         ctrl_conf("\"offload\": false", "[{\"type\": \"nvmf_rdma\", \"paths\": [{\"addr\": \"" + std::string(257, 'a') + "\"}]}]"),
         false, {"backends[0].paths[0].addr is longer than 256 characters"}},
        {"nqn too long",
         ctrl_conf("\"offload\": false", "[{\"type\": \"nvmf_rdma\", \"paths\": [{\"nqn\": \"" + std::string(224, 'q') + "\"}]}]"),
         false, {"backends[0].paths[0].nqn is longer than 223 characters"}},
        {"not json", "{\"ctrl\": ", false, {"Failed loading json file", "Configuration loading failed ("}},
    };
    // Each row gets its own file, and SCOPED_TRACE puts its label on any failure. The checks in
    // the loop are EXPECT, so one bad row does not hide the rows after it.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = write(c.body);
        // The capture wraps the load alone, so the text belongs to this row. It must be ended
        // before the next one starts, as googletest allows one stderr capture at a time.
        testing::internal::CaptureStderr();
        kest_config *cfg = kest_config_create(path.c_str());
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(cfg != nullptr, c.ok) << log;
        for (const auto &l : c.logs)
            EXPECT_THAT(log, HasSubstr(l));
        // The closing line with the path marks a failed load and nothing else. A row that logged a
        // refusal but still loaded must not contain it.
        if (c.ok)
            EXPECT_THAT(log, Not(HasSubstr("Configuration loading failed")));
        else
            EXPECT_THAT(log, HasSubstr("Configuration loading failed (" + path + ")!!!"));
        if (cfg && c.check)
            c.check(cfg);
        kest_config_destroy(cfg);
    }
}

// A value of the wrong JSON type, or one the controller cannot serve, fails the load with the key named.
TEST_F(ConfigFile, WrongTypesAndUnusableValuesFailTheLoad)
{
    // The text in members is placed directly before the paths key, so it has to be empty or end
    // with a comma. The text in path goes between the brackets as it is, so "{}, {}, {}" makes
    // three paths.
    auto memdisk = [](const std::string &members, const std::string &path = "{}") {
        return ctrl_conf("\"offload\": false",
                         "[{\"type\": \"memdisk\", \"size_mb\": 16, " + members + "\"paths\": [" + path + "]}]");
    };
    // Numbers are checked strictly: a quoted "16" and true are refused for a numeric key, while
    // offload takes true, false or a number. The value 4294967296 is 2^32, one more than an
    // unsigned 32-bit number can hold. The cqes value 256 must appear in full in the message, so
    // it may not be cut to a byte, where it would read 0, before it is checked.
    const struct {
        const char *what;
        std::string body;
        // Must hold the place of the key, index included, so that a message naming the wrong
        // backend or path fails the row.
        std::string error;
    } cases[] = {
        {"size_mb as a string",
         ctrl_conf("\"offload\": false", R"([{"type": "memdisk", "size_mb": "16", "paths": [{}]}])"),
         "Wrong type of backends[0].size_mb: expected a number"},
        {"size_mb true", ctrl_conf("\"offload\": false", R"([{"type": "memdisk", "size_mb": true, "paths": [{}]}])"),
         "Wrong type of backends[0].size_mb: expected a number"},
        {"block_order as a string", memdisk("\"block_order\": \"12\", "),
         "Wrong type of backends[0].block_order: expected a number"},
        {"type as a number", ctrl_conf("\"offload\": false", R"([{"type": 3, "paths": [{}]}])"),
         "Wrong type of backends[0].type: expected a string"},
        {"name as an object", memdisk("\"name\": {}, "), "Wrong type of backends[0].name: expected a string"},
        {"port as a string", memdisk("", R"({"port": "4420"})"),
         "Wrong type of backends[0].paths[0].port: expected a number"},
        {"addr as a number", memdisk("", R"({"addr": 1})"),
         "Wrong type of backends[0].paths[0].addr: expected a string"},
        {"nn as a string", ctrl_conf("\"offload\": false, \"nn\": \"4\""), "Wrong type of ctrl.nn: expected a number"},
        {"mdts as an array", ctrl_conf("\"offload\": false, \"mdts\": [1]"),
         "Wrong type of ctrl.mdts: expected a number"},
        {"quirks true", ctrl_conf("\"offload\": false, \"quirks\": true"), "Wrong type of ctrl.quirks: expected a number"},
        {"sn as a number", ctrl_conf("\"offload\": false, \"sn\": 5"), "Wrong type of ctrl.sn: expected a string"},
        {"offload as a string", ctrl_conf("\"offload\": \"yes\""),
         "Wrong type of ctrl.offload: expected true, false or a number"},
        {"ctrl as an array", R"({"ctrl": [], "backends": [{"type": "spdk_bdev", "paths": [{}]}]})",
         "Wrong type of ctrl: expected an object"},
        {"backends as an object", R"({"ctrl": {"offload": false}, "backends": {"type": "spdk_bdev"}})",
         "Wrong type of backends: expected an array"},
        {"paths as an object", ctrl_conf("\"offload\": false", R"([{"type": "spdk_bdev", "paths": {}}])"),
         "Wrong type of backends[0].paths: expected an array"},
        {"nn a fraction", ctrl_conf("\"offload\": false, \"nn\": 1.5"), "Value of ctrl.nn is not an integer in range"},
        {"nn above 32 bits", ctrl_conf("\"offload\": false, \"nn\": 4294967296"),
         "Value of ctrl.nn is not an integer in range"},
        {"sqes 255", ctrl_conf("\"offload\": false, \"sqes\": 255"), "Invalid ctrl.sqes (255)"},
        {"sqes 3", ctrl_conf("\"offload\": false, \"sqes\": 3"), "Invalid ctrl.sqes (3)"},
        {"sqes 7", ctrl_conf("\"offload\": false, \"sqes\": 7"), "Invalid ctrl.sqes (7)"},
        {"cqes 200", ctrl_conf("\"offload\": false, \"cqes\": 200"), "Invalid ctrl.cqes (200)"},
        {"cqes 256", ctrl_conf("\"offload\": false, \"cqes\": 256"), "Invalid ctrl.cqes (256)"},
        {"three paths", memdisk("", "{}, {}, {}"), "Invalid number of paths (3) for backends[0].paths! At most 2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = write(c.body);
        testing::internal::CaptureStderr();
        kest_config *cfg = kest_config_create(path.c_str());
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(cfg, nullptr);
        EXPECT_THAT(log, HasSubstr(c.error));
        EXPECT_THAT(log, HasSubstr("Configuration loading failed (" + path + ")!!!"));
        kest_config_destroy(cfg);
    }
    // The served sizes themselves load.
    std::string path = write(ctrl_conf("\"offload\": false, \"sqes\": 6, \"cqes\": 4"));
    // Without this load, a loader that refused every sqes and cqes value would pass the rows
    // above.
    kest_config *cfg = kest_config_create(path.c_str());
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg->sqes, 6);
    EXPECT_EQ(cfg->cqes, 4);
    kest_config_destroy(cfg);
}

// Each object of the file is reached once: a file of 100,000 backends loads in one pass, and one with 100,000
// paths is refused on its count before any path is read (a rescan per lookup takes minutes on either).
TEST_F(ConfigFile, LargeFilesLoadInOnePass)
{
    constexpr int n = 100000;
    std::string many = "[";
    // The comma goes before each element except the first, because a trailing comma is not valid
    // JSON.
    for (int i = 0; i < n; i++)
        many += std::string(i ? "," : "") + R"({"type": "spdk_bdev", "name": "b)" + std::to_string(i) +
                R"(", "paths": [{"addr": "a)" + std::to_string(i) + R"("}]})";
    many += "]";
    kest_config *cfg = kest_config_create(write(ctrl_conf("\"offload\": false", many)).c_str());
    ASSERT_NE(cfg, nullptr);
    // The number of backends is not capped the way paths are, where three are already too many.
    ASSERT_EQ(cfg->num_backends, n);
    // The last entry is the telling one: b99999 at index 99999 shows that nothing was dropped or
    // moved on the way.
    EXPECT_STREQ(cfg->backends[n - 1].name, ("b" + std::to_string(n - 1)).c_str());
    EXPECT_STREQ(kest_config_get_path(cfg, n - 1, 0)->addr, ("a" + std::to_string(n - 1)).c_str());
    kest_config_destroy(cfg);

    std::string paths = "[";
    for (int i = 0; i < n; i++)
        paths += std::string(i ? "," : "") + R"({"addr": "p"})";
    paths += "]";
    testing::internal::CaptureStderr();
    // The file is otherwise well formed, so the count is the one reason for the refusal. The
    // message has to give the full 100000 and not the limit.
    cfg = kest_config_create(
        write(ctrl_conf("\"offload\": false", R"([{"type": "spdk_bdev", "paths": )" + paths + "}]")).c_str());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(cfg, nullptr);
    EXPECT_THAT(log, HasSubstr("Invalid number of paths (100000) for backends[0].paths!"));
}

// A key the loader does not know is named in a WARN with its place in the file, and the load goes on with the
// default; a file that uses every key the loader reads draws no such line.
TEST_F(ConfigFile, UnknownKeysAreNamedAndSkipped)
{
    // Holds one unknown key at each level: the top of the file, ctrl, a backend and a path. Each
    // is a near miss of a real key, so the value meant for it must not arrive.
    std::string misspelt = R"({"ctrl": {"offload": false, "nr_io_queus": 4}, "backend": 1,
        "backends": [{"type": "memdisk", "size_mb": 1, "blk_order": 12, "paths": [{"adr": "x", "port": 1}]}]})";
    testing::internal::CaptureStderr();
    kest_config *cfg = kest_config_create(write(misspelt).c_str());
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(cfg, nullptr) << log;
    // The misspelt key asked for 4 queues, so 32 shows that it was not matched loosely.
    EXPECT_EQ(cfg->num_queues, 32u);
    EXPECT_EQ(cfg->backends[0].block_order, 9);
    // The correct port stands next to the misspelt adr, so an unknown key does not cost its
    // neighbours.
    EXPECT_EQ(cfg->backends[0].paths[0].port, 1u);
    for (const char *key : {"ctrl.nr_io_queus", "backend", "backends[0].blk_order", "backends[0].paths[0].adr"})
        EXPECT_THAT(log, HasSubstr(std::string("Unknown configuration key ") + key + " ignored")) << log;
    EXPECT_THAT(log, HasSubstr("WARN::config.cc:"));
    kest_config_destroy(cfg);

    // The values differ from the defaults in places, such as 4 queues and a 100 ms timeout, so the
    // checks below can tell a key that was read from one that was passed over in silence. A key
    // added to the loader belongs in this text as well.
    std::string every = R"({"ctrl": {"quirks": 0, "mn": "m", "sn": "s", "nn": 8, "mnan": 8, "func_num": 0,
        "sqes": 6, "cqes": 4, "cq_period": 3, "cq_max_count": 6, "nr_io_queues": 4, "zcopy_align": 512,
        "mem": "static", "emu_mode": "sqe_only", "offload": false, "mdts": 2, "oncs": 0, "max_namespaces": 8,
        "rdma_device": "rxe0", "rpc_server": "127.0.0.1:9000"},
        "backends": [{"type": "memdisk", "name": "m0", "id": "i0", "hostid": "1b4e28ba-2fa1-11d2-883f-b9a761bde3fb",
        "size_mb": 1, "block_order": 12, "paths": [{"ka_timeout_ms": 100, "addr": "a", "nqn": "n", "port": 1}]}]})";
    testing::internal::CaptureStderr();
    cfg = kest_config_create(write(every).c_str());
    log = testing::internal::GetCapturedStderr();
    ASSERT_NE(cfg, nullptr) << log;
    EXPECT_EQ(cfg->num_queues, 4u);
    EXPECT_EQ(cfg->backends[0].paths[0].ka_timeout_ms, 100u);
    EXPECT_THAT(log, Not(HasSubstr("Unknown configuration key")));
    kest_config_destroy(cfg);
}

// Two messages are expected, one for the open that failed and one from the loading step above it,
// and the caller gets null.
TEST_F(ConfigFile, MissingFile)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(kest_config_create((dir + "/none.json").c_str()), nullptr);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("file open error"));
    EXPECT_THAT(log, HasSubstr("Failed loading json file"));
}

// Runs the setters one after another on a single configuration. The order matters: a refused call
// is checked against the value that an accepted call before it left behind.
TEST(ConfigSetters, Rules)
{
    kest_config *c = kest_config_create(nullptr);
    ASSERT_NE(c, nullptr);

    // The ASCII rule looks no further than the terminator.
    char sn_buf[32];
    // Fills the buffer with a forbidden byte and then copies four bytes, the three letters and the
    // terminator. The bytes after it stay bad, so a scan of the whole buffer would refuse a valid
    // string.
    memset(sn_buf, 0x01, sizeof(sn_buf));
    memcpy(sn_buf, "SN1", 4);
    EXPECT_EQ(kest_config_set_sn(c, sn_buf), 0);
    EXPECT_STREQ(c->sn, "SN1");
    EXPECT_EQ(kest_config_set_sn(c, nullptr), -1);
    // DEL is refused although it is a 7-bit code, just as 0x01 is.
    EXPECT_EQ(kest_config_set_sn(c, "bad\x7f"), -1);
    EXPECT_STREQ(c->sn, "SN1");
    // Only the first 21 characters are looked at; the rest is cut anyway.
    std::string sn = std::string(21, 'a') + "\x01";
    EXPECT_EQ(kest_config_set_sn(c, sn.c_str()), 0);
    // Of the 21 characters looked at, 19 are kept. The model name below is cut in the same way,
    // from 50 to 39.
    EXPECT_EQ(std::string(c->sn), std::string(19, 'a'));
    std::string mn(50, 'm');
    EXPECT_EQ(kest_config_set_mn(c, mn.c_str()), 0);
    EXPECT_EQ(strlen(c->mn), 39u);

    EXPECT_EQ(kest_config_set_mem(c, "pool"), 0);
    // The memory mode needs an exact match, so "pools" fails where an emulation mode with extra
    // characters would pass.
    EXPECT_EQ(kest_config_set_mem(c, "pools"), -1);
    EXPECT_EQ(kest_config_set_mem(c, nullptr), -1);
    EXPECT_STREQ(c->mem, "pool");

    EXPECT_EQ(kest_config_set_emu_mode(c, "cc_remote"), 0);
    EXPECT_TRUE(kest_config_get_offload(c));
    // Reads the current mode, so it has to come after the mode is set; called under sqe_only it
    // would give 1.
    set_mdts_using_defaults(c);
    EXPECT_EQ(c->mdts, 4);
    EXPECT_EQ(kest_config_set_emu_mode(c, "bogus"), -1);
    EXPECT_EQ(c->emu_mode, (uint32_t)KEST_EMU_MODE_SQE_ONLY);   // reset before the refusal
    // Puts cc_remote back first, otherwise the null case below would find sqe_only already there
    // and prove nothing.
    EXPECT_EQ(kest_config_set_emu_mode(c, "cc_remote"), 0);
    EXPECT_EQ(kest_config_set_emu_mode(c, nullptr), -1);
    EXPECT_EQ(c->emu_mode, (uint32_t)KEST_EMU_MODE_SQE_ONLY);

    EXPECT_EQ(kest_config_set_mdts(c, 5), 0);
    EXPECT_EQ(c->mdts, 5);
    // A value out of range is replaced by 6 and reported as success. It is not moved to the
    // nearest limit: in the file cases above 0 also becomes 6.
    EXPECT_EQ(kest_config_set_mdts(c, 300), 0);
    EXPECT_EQ(c->mdts, 6);

    EXPECT_EQ(kest_config_set_num_queues(c, 0), -1);
    EXPECT_EQ(c->num_queues, 32u);
    EXPECT_EQ(kest_config_set_oncs(c, 4), 0);
    // The low 16 bits of 0x10004 are 4, an accepted value. The refusal shows that the number is
    // checked at full width, before any narrowing.
    EXPECT_EQ(kest_config_set_oncs(c, 0x10004), -1);
    EXPECT_EQ(c->oncs, 4);
    EXPECT_EQ(kest_config_set_quirks(c, 0xb), 0);
    // The second value is refused and 0xb stays, whereas a file with quirks 4 loads with that
    // value.
    EXPECT_EQ(kest_config_set_quirks(c, 4), -1);
    EXPECT_EQ(c->quirks, 0xbu);
    // As in the file, 0 selects the default, and these two setters return nothing to test.
    kest_config_set_sqes(c, 0);
    kest_config_set_cqes(c, 0);
    EXPECT_EQ(c->sqes, 6);
    EXPECT_EQ(c->cqes, 4);

    // Each pair holds the longest accepted length and the first refused one: 31 and 32 for the
    // device names, 127 and 128 for the server address. A refused call leaves the longer string
    // out entirely and does not cut it.
    const std::string n31(31, 'd'), n32(32, 'd'), r127(127, 'r'), r128(128, 'r');
    EXPECT_EQ(kest_config_set_emu_manager(c, n31.c_str()), 0);
    EXPECT_EQ(kest_config_set_emu_manager(c, n32.c_str()), -1);
    EXPECT_EQ(std::string(c->emu_manager), n31);
    EXPECT_EQ(kest_config_set_rdma_dev(c, n31.c_str()), 0);
    EXPECT_EQ(kest_config_set_rdma_dev(c, n32.c_str()), -1);
    EXPECT_EQ(kest_config_set_rpc_server(c, r127.c_str()), 0);
    EXPECT_EQ(kest_config_set_rpc_server(c, r128.c_str()), -1);
    EXPECT_EQ(std::string(c->rpc_server), r127);
    // This setter cuts without reporting it: the first 15 characters are kept, which is the 12 of
    // the address and three more.
    kest_config_set_pci_bdf(c, "0000:af:00.0-too-long");
    EXPECT_STREQ(c->pci_bdf, "0000:af:00.0-to");

    // Rounds up to a power of two, so 3 becomes 4 and 1000 in the file case becomes 1024. Above
    // 2^31 there is no higher power in 32 bits, so 0x80000001 goes down to 0x80000000 and does not
    // wrap to 0.
    kest_config_set_zcopy_align(c, 3);
    EXPECT_EQ(c->zcopy_align, 4u);
    kest_config_set_zcopy_align(c, 0x80000001u);
    EXPECT_EQ(c->zcopy_align, 0x80000000u);

    // A repeated call reports success and must not append a second default backend.
    EXPECT_EQ(kest_config_set_backends(c), 0);   // already has its list
    EXPECT_EQ(c->num_backends, 1);
    kest_config_destroy(c);
}

} // namespace
