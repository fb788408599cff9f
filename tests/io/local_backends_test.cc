// POSIX-file and memory-disk backends driven through the IO driver's entry points over the device stand-in;
// the file's bytes are checked with pread.
#include <fcntl.h>
#include <nvme/types.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "device/nvme_emu_dev.h"
#include "foundation/config.h"
#include "io/nvme_emu_io_driver.h"
#include "io/nvme_local_ctrl.h"
#include "io/sgl.h"
#include "json/ns_global_id.h"
#include "tests/io/fake_dev.h"

namespace {

// Page size the PRP helpers split at. host_prp also gives a PRP list one page of this size, so a
// list holds at most 512 entries and a buffer at most 513 pages.
constexpr uint64_t PG = 4096;

// Runs fn with stderr redirected and returns what was written in the meantime. Google Test keeps
// one stderr capture at a time, so fn must not start another.
template <typename F> std::string captured_log(F &&fn)
{
    ::testing::internal::CaptureStderr();
    fn();
    return ::testing::internal::GetCapturedStderr();
}

// Test byte for offset i. The i * 13 part repeats after 256 bytes, so i >> 9 adds one per 512-byte
// block to tell blocks apart: with seed 1, offset 0 gives 1, offset 256 gives 1 again and offset
// 512 gives 2. Use a different seed wherever stale data must not pass for new data.
uint8_t pattern(uint64_t i, uint8_t seed) { return (uint8_t)(i * 13 + seed + (i >> 9)); }

// Builds a 64-byte NVMe I/O command; bytes that are not set stay zero. prp and sgl fill the same
// 16 bytes from offset 24, so the later call wins. Both return the builder for chaining, and a
// temporary's b is valid until the end of the full expression.
struct cmd_builder {
    uint8_t b[64] = {};
    cmd_builder(uint8_t opc, uint64_t slba, uint32_t blocks)
    {
        b[0] = opc;
        // The block count is stored zero-based: 1 block is 0 and 16 blocks are 15. A count of 0
        // would wrap to 65535, which means 65536 blocks.
        uint16_t nlb = (uint16_t)(blocks - 1);
        memcpy(b + 40, &slba, 8);
        memcpy(b + 48, &nlb, 2);
    }
    cmd_builder &prp(uint64_t p1, uint64_t p2)
    {
        memcpy(b + 24, &p1, 8);
        memcpy(b + 32, &p2, 8);
        return *this;
    }
    // Writes one SGL descriptor into the command. A keyed block has a 3-byte length in bytes 32-34
    // and the key in bytes 35-38; the other types have a 4-byte length in bytes 32-35. The last
    // byte carries the type in its high nibble and subtype 0 in the low one.
    cmd_builder &sgl(uint64_t addr, uint32_t len, uint8_t type, uint32_t key = 0)
    {
        memset(b + 24, 0, 16);
        memcpy(b + 24, &addr, 8);
        if (type == NVME_SGL_TYPE_KEYED_DATA_BLOCK) {
            // Takes the low three bytes on a little-endian host, so a keyed length must stay below
            // 16 MiB.
            memcpy(b + 32, &len, 3);
            memcpy(b + 35, &key, 4);
        } else {
            memcpy(b + 32, &len, 4);
        }
        b[39] = (uint8_t)(type << 4);
        return *this;
    }
};

// Fixture that owns one driver, one endpoint and one request. A test calls make to bring a backend
// up, lays out host memory with host_prp or from next, sends commands through run, and then looks
// at host memory, the file or the memory disk. The callbacks leave their results in the fields at
// the end.
class local_backend : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_dev_reset(8 << 20);
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/qorv-h7-local-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // The image is named here but not created; the tests rely on its absence to see whether a
        // backend made it.
        file = dir + "/ns.img";
        memset(&dev, 0, sizeof(dev));
        // attach_cb and detach_cb cast their first argument back to the fixture, and this is where
        // that pointer enters the driver.
        dev.cb_ctx = this;
        fake_qops_init(&qops, 12);
    }
    void TearDown() override
    {
        // Torn down in reverse order of creation: the request was initialised from the driver, and
        // the driver was created from the config. The flag is needed because req holds nothing to
        // reset until make has got that far.
        if (req_ready)
            nvme_driver_request_reset(&req);
        if (driver)
            nvme_driver_destroy(driver);
        kest_config_destroy(config);
        std::filesystem::remove_all(dir);
    }

    // Writes a config with one backend, creates the driver from it, starts the backend and
    // prepares req. It returns false when the config or the driver cannot be created and leaves
    // whatever exists in the fields for cleanup. It overwrites config and driver, so a test that
    // calls it twice must destroy the first pair itself. mdts is a power of two of 4 KiB pages: 1
    // allows 8 KiB, the default 5 allows 128 KiB.
    bool make(const std::string &type, uint64_t size_mb, int order, const char *mem = "static", uint8_t mdts = 5)
    {
        std::string path = dir + "/conf.json";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before kest_config_create opens the path. The values go into the JSON unescaped.
        std::ofstream(path) << R"({"ctrl": {"emu_mode": "sqe_only", "mem": ")" << mem << R"("}, "backends": [{"type": ")"
                            << type << R"(", "name": ")" << file << R"(", "size_mb": )" << size_mb
                            << R"(, "block_order": )" << order << R"(, "paths": [{"addr": ""}]}]})";
        config = kest_config_create(path.c_str());
        if (!config)
            return false;
        driver = nvme_driver_create(&dev, config, 4, attach_cb, detach_cb, 0, 0x10300, mdts);
        if (!driver)
            return false;
        ep = &driver->eps[0];
        EXPECT_EQ(nvme_emu_ep_start_backend(ep), 0);
        EXPECT_EQ(nvme_driver_request_init(driver, &qops, &req, on_done, this, 0, nullptr), 0);
        req_ready = true;
        return true;
    }

    // Records what the driver announces. attached grows with each call, while size, shift and ids
    // keep the latest one. Three ids are copied so that a test can look at them after the callback
    // has returned.
    static int attach_cb(void *ctrl, uint32_t nsid, uint64_t size, uint8_t shift, uint16_t md,
                         const nvme_ns_global_id *ids, void *)
    {
        auto *t = (local_backend *)ctrl;
        t->attached.push_back(nsid);
        t->ns_size = size;
        t->ns_shift = shift;
        memcpy(t->ids, ids, sizeof(t->ids));
        return 0;
    }
    static int detach_cb(void *ctrl, uint32_t nsid)
    {
        ((local_backend *)ctrl)->detached.push_back(nsid);
        return 0;
    }
    // Counts completions as well as keeping the status, which lets run notice a missing or
    // repeated one.
    static void on_done(void *arg, int status)
    {
        auto *t = (local_backend *)arg;
        t->calls++;
        t->last_status = status;
    }

    // Runs one command to its completion; returns the completion status (0 success).
    int run(const cmd_builder &c, bool write, bool use_sgl = false)
    {
        calls = 0;
        // A value that is not success, so a completion that never arrives cannot be read as 0.
        last_status = 12345;
        // Cleared so that a test checking this status afterwards sees what the current command
        // left, not an earlier one.
        req.emu_req.status = 0;
        // The write flag picks the entry point, not the opcode inside c, so callers have to keep
        // the two in agreement.
        int rc = use_sgl ? (write ? nvme_driver_write_sgl_nb(&req, c.b) : nvme_driver_read_sgl_nb(&req, c.b))
                         : (write ? nvme_driver_write_prp_nb(&req, c.b) : nvme_driver_read_prp_nb(&req, c.b));
        // A return of 1 means the command is still running and on_done will report it. 0 is
        // immediate success; another value is shifted by 1000 to tell it from a completion status,
        // so -1 comes back as 999.
        if (rc != 1)
            return rc == 0 ? 0 : 1000 + rc;
        for (int i = 0; i < 1000 && fake_dev_progress(); i++)
            ;
        EXPECT_EQ(calls, 1);
        return last_status;
    }

    // Host pages for len bytes, every other page, with a PRP list when needed.
    struct prp {
        // p2 is zero for one page, the second page's address for two, and the address of a PRP
        // list for more. pages keeps the data pages in transfer order for filling and checking.
        uint64_t p1, p2;
        std::vector<uint64_t> pages;
    };
    // Reserves pages for len bytes, which must not be zero because the first page is used
    // unconditionally. For three pages starting at next, the data lies at +0, +2 and +4 pages, and
    // the list at +6 pages holds the addresses of the last two.
    prp host_prp(uint64_t len)
    {
        prp p;
        uint64_t n = (len + PG - 1) / PG;
        for (uint64_t i = 0; i < n; i++) {
            p.pages.push_back(next);
            // The gap keeps the pages from being contiguous, so code that ran on from the first
            // page without following the PRPs would hit the wrong memory.
            next += 2 * PG;
        }
        p.p1 = p.pages[0];
        p.p2 = 0;
        if (n == 2)
            p.p2 = p.pages[1];
        if (n > 2) {
            p.p2 = next;
            next += PG;
            // The list starts with the second page, since the first is already in p1.
            for (uint64_t i = 1; i < n; i++)
                memcpy(fake_host(p.p2 + 8 * (i - 1)), &p.pages[i], 8);
        }
        return p;
    }
    void fill_pages(const prp &p, uint64_t len, uint8_t seed)
    {
        for (uint64_t i = 0; i < len; i++)
            fake_host(p.pages[i / PG])[i % PG] = pattern(i, seed);
    }
    bool pages_match(const prp &p, uint64_t len, uint8_t seed)
    {
        for (uint64_t i = 0; i < len; i++)
            if (fake_host(p.pages[i / PG])[i % PG] != pattern(i, seed))
                return false;
        return true;
    }
    // Reads through a descriptor of its own, so the bytes come from the file and not from the
    // backend's view of it. A short read fails the expectation.
    std::vector<uint8_t> file_bytes(uint64_t off, uint64_t len)
    {
        std::vector<uint8_t> v(len);
        int fd = open(file.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(pread(fd, v.data(), len, (off_t)off), (ssize_t)len);
        close(fd);
        return v;
    }
    // Returns -1 when the file cannot be examined, which the tests use to show that it was never
    // created.
    off_t file_size()
    {
        struct stat st;
        return stat(file.c_str(), &st) ? -1 : st.st_size;
    }

    std::string dir, file;
    nvme_emu_dev dev;
    nvme_emu_qops qops;
    kest_config *config = nullptr;
    nvme_driver *driver = nullptr;
    nvme_emu_ep *ep = nullptr;
    // One request is reused for the commands of a test, so state left over from the previous
    // command is exercised too.
    nvme_driver_request req;
    bool req_ready = false;
    // Next free host address. It moves only forward within a test, so buffers taken from it do not
    // overlap.
    uint64_t next = fake_dev_state::HOST_BASE;
    int calls = 0, last_status = 0;
    std::vector<uint32_t> attached, detached;
    uint64_t ns_size = 0;
    uint8_t ns_shift = 0;
    nvme_ns_global_id ids[3];
};

// One block order to try; ok is the result make should give.
struct order_case {
    const char *type;
    int order;
    bool ok;
};

class block_order : public local_backend, public ::testing::WithParamInterface<order_case> {};

TEST_P(block_order, refused_outside_9_to_20)
{
    const auto &c = GetParam();
    std::string log = captured_log([&] { EXPECT_EQ(make(c.type, 1, c.order), c.ok); });
    if (!c.ok) {
        EXPECT_NE(log.find("block order " + std::to_string(c.order)), std::string::npos) << log;
        EXPECT_EQ(file_size(), -1); // no file made for a refused backend
    } else {
        EXPECT_EQ(attached, std::vector<uint32_t>{1});
        // The shift is the order itself. At order 20 a block is 1 MiB, so the 1 MiB namespace is
        // exactly one block.
        EXPECT_EQ(ns_shift, c.order);
    }
}

// The posix_io cases sit on both sides of each limit. The memdisk cases go further out, to 0 and
// to 64, the latter being as wide as a 64-bit size and so not a valid shift for one.
INSTANTIATE_TEST_SUITE_P(orders, block_order,
                         ::testing::Values(order_case{"posix_io", 8, false}, order_case{"posix_io", 9, true},
                                           order_case{"posix_io", 20, true}, order_case{"posix_io", 21, false},
                                           order_case{"memdisk", 0, false}, order_case{"memdisk", 12, true},
                                           order_case{"memdisk", 20, true}, order_case{"memdisk", 64, false}),
                         [](const auto &info) {
                             // Google Test accepts letters, digits and underscores in these names;
                             // the first case becomes posix_io_8.
                             return std::string(info.param.type) + "_" + std::to_string(info.param.order);
                         });

TEST_F(local_backend, posix_namespace_one_with_a_zero_uuid)
{
    ASSERT_TRUE(make("posix_io", 64, 9));
    EXPECT_EQ(attached, std::vector<uint32_t>{1});
    // The size is reported in bytes, not in blocks.
    EXPECT_EQ(ns_size, 64ull << 20);
    EXPECT_EQ(ids[0].type, NVME_NS_GLOBAL_ID_UUID);
    EXPECT_EQ(ids[0].len, 16);
    for (uint8_t b : ids[0].id)
        EXPECT_EQ(b, 0);
    EXPECT_EQ(ids[1].type, NVME_NS_GLOBAL_ID_NONE);
    EXPECT_EQ(ids[2].type, NVME_NS_GLOBAL_ID_NONE);
    nvme_emu_ep_stop_backend(ep, 0); // recycled: the namespace goes all the same
    EXPECT_EQ(detached, std::vector<uint32_t>{1});
}

// An empty namespace is not an error: creation and start succeed, but no attach follows.
TEST_F(local_backend, size_zero_attaches_nothing)
{
    ASSERT_TRUE(make("posix_io", 0, 9));
    EXPECT_TRUE(attached.empty());
    // The first driver is taken down by hand because the second make overwrites the pointers.
    // Clearing req_ready and driver keeps TearDown from releasing them again if that make fails.
    nvme_driver_request_reset(&req);
    req_ready = false;
    nvme_driver_destroy(driver);
    driver = nullptr;
    kest_config_destroy(config);
    ASSERT_TRUE(make("memdisk", 0, 9));
    EXPECT_TRUE(attached.empty());
}

TEST_F(local_backend, posix_new_file_grows_to_the_namespace_size_at_the_last_lba)
{
    ASSERT_TRUE(make("posix_io", 64, 9));
    // Creating the backend leaves the file empty; it is the write below that extends it.
    EXPECT_EQ(file_size(), 0);
    prp p = host_prp(512);
    fill_pages(p, 512, 1);
    // The last LBA is 67108864 / 512 - 1 = 131071. One block there ends exactly at 64 MiB, which
    // leaves the rest of the file as a hole.
    EXPECT_EQ(run(cmd_builder(1, (64 << 20) / 512 - 1, 1).prp(p.p1, p.p2), true), 0);
    EXPECT_EQ(file_size(), 64 << 20);
    auto bytes = file_bytes((64 << 20) - 512, 512);
    for (uint64_t i = 0; i < 512; i++)
        ASSERT_EQ(bytes[i], pattern(i, 1));
}

TEST_F(local_backend, posix_prp_list_write_then_read)
{
    ASSERT_TRUE(make("posix_io", 64, 9));
    const uint64_t len = 16 * PG; // a list of 15 entries
    prp w = host_prp(len);
    fill_pages(w, len, 2);
    // 65536 / 512 = 128 blocks from LBA 16, which is byte 8192 of the file.
    EXPECT_EQ(run(cmd_builder(1, 16, len / 512).prp(w.p1, w.p2), true), 0);
    auto bytes = file_bytes(16 * 512, len);
    for (uint64_t i = 0; i < len; i++)
        ASSERT_EQ(bytes[i], pattern(i, 2)) << i;
    // The read goes to fresh pages, so a match cannot come from data left by the write.
    prp r = host_prp(len);
    EXPECT_EQ(run(cmd_builder(2, 16, len / 512).prp(r.p1, r.p2), false), 0);
    EXPECT_TRUE(pages_match(r, len, 2));
}

TEST_F(local_backend, posix_read_past_the_written_end_gives_zeros)
{
    ASSERT_TRUE(make("posix_io", 64, 12));
    prp w = host_prp(PG);
    fill_pages(w, PG, 3);
    EXPECT_EQ(run(cmd_builder(1, 0, 1).prp(w.p1, w.p2), true), 0);
    // blocks 0 and 1: the file ends after block 0
    prp r = host_prp(2 * PG);
    // Filled with another seed first, so the zeros expected in the second page must have been put
    // there by the read.
    fill_pages(r, 2 * PG, 4);
    EXPECT_EQ(run(cmd_builder(2, 0, 2).prp(r.p1, r.p2), false), 0);
    for (uint64_t i = 0; i < PG; i++)
        ASSERT_EQ(fake_host(r.pages[0])[i], pattern(i, 3));
    for (uint64_t i = 0; i < PG; i++)
        ASSERT_EQ(fake_host(r.pages[1])[i], 0) << i;
}

TEST_F(local_backend, posix_misaligned_prp2_fails_and_leaves_the_file_unchanged)
{
    ASSERT_TRUE(make("posix_io", 64, 9));
    prp w = host_prp(2 * PG);
    fill_pages(w, 2 * PG, 5);
    // 16 blocks are two pages, so p2 is a data pointer and must be page aligned; 0x200 breaks
    // that. The first page is valid, yet the file must stay empty, so nothing may be written
    // before the whole list has been checked.
    EXPECT_NE(run(cmd_builder(1, 0, 16).prp(w.p1, w.p2 + 0x200), true), 0);
    EXPECT_EQ(req.emu_req.status, (uint32_t)NVME_SC_PRP_INVALID_OFFSET); // the walker's status
    EXPECT_EQ(file_size(), 0);
}

TEST_F(local_backend, posix_failed_host_copy_fails_a_read)
{
    ASSERT_TRUE(make("posix_io", 64, 9));
    prp r = host_prp(2 * PG);
    fake_dev().fail_sync_at = 2;
    // The file is empty, which by itself reads as zeros and succeeds, so the error has to come
    // from the copy to the host.
    EXPECT_NE(run(cmd_builder(2, 0, 16).prp(r.p1, r.p2), false), 0);
    EXPECT_EQ(req.emu_req.status, (uint32_t)NVME_SC_DATA_XFER_ERROR); // as the memory disk answers it
}

// A failing file call is the backend's own failure: Internal Error, for a write and for a read.
TEST_F(local_backend, posix_file_failure_is_internal_error)
{
    ASSERT_TRUE(make("posix_io", 64, 9));
    auto *pc = static_cast<nvme_posix_ctrl *>(ep->backend);
    int dir = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC); // pread and pwrite fail with EISDIR or EBADF
    ASSERT_GE(dir, 0);
    // The backend's own descriptor is kept and put back before the test ends, so that teardown
    // works on the real file. These locals hide the fixture members of the same names.
    int file = pc->io_fd;
    pc->io_fd = dir;
    prp b = host_prp(2 * PG);
    for (bool write : {true, false}) {
        EXPECT_NE(run(cmd_builder(1, 0, 16).prp(b.p1, b.p2), write), 0) << write;
        EXPECT_EQ(req.emu_req.status, (uint32_t)NVME_SC_INTERNAL) << write;
    }
    pc->io_fd = file;
    close(dir);
}

TEST_F(local_backend, posix_keyed_sgl_write_then_read)
{
    ASSERT_TRUE(make("posix_io", 64, 9));
    const uint64_t len = 5 * PG; // more than one bounce copy
    // A keyed descriptor names a single address, so this buffer is contiguous, unlike those of
    // host_prp.
    uint64_t a = next;
    next += len;
    for (uint64_t i = 0; i < len; i++)
        fake_host(a)[i] = pattern(i, 6);
    // 40 blocks from LBA 8 cover bytes 4096 to 24576 of the file.
    EXPECT_EQ(run(cmd_builder(1, 8, len / 512).sgl(a, len, NVME_SGL_TYPE_KEYED_DATA_BLOCK, 77), true, true), 0);
    auto bytes = file_bytes(8 * 512, len);
    for (uint64_t i = 0; i < len; i++)
        ASSERT_EQ(bytes[i], pattern(i, 6));
    // Cleared so that the pattern found afterwards can only have come from the read.
    memset(fake_host(a), 0, len);
    EXPECT_EQ(run(cmd_builder(2, 8, len / 512).sgl(a, len, NVME_SGL_TYPE_KEYED_DATA_BLOCK, 77), false, true), 0);
    for (uint64_t i = 0; i < len; i++)
        ASSERT_EQ(fake_host(a)[i], pattern(i, 6));
    // a descriptor shorter than the transfer fails without touching the file
    EXPECT_NE(run(cmd_builder(1, 100, 2).sgl(a, 512, NVME_SGL_TYPE_KEYED_DATA_BLOCK, 77), true, true), 0);
    // The refused write asked for 1024 bytes at offset 51200 with 512 described. Had it written
    // anything, the file would now reach beyond 24576 bytes.
    EXPECT_EQ(file_size(), (off_t)(8 * 512 + len));
}

TEST_F(local_backend, posix_sgl_segments_write_then_read)
{
    ASSERT_TRUE(make("posix_io", 64, 9));
    // a Segment of one data block and a Last Segment of two: 1024 + 2048 + 1024 bytes
    uint64_t d[3] = {next, next + PG, next + 2 * PG}, seg1 = next + 3 * PG, seg2 = next + 4 * PG;
    uint32_t lens[3] = {1024, 2048, 1024};
    next += 5 * PG;
    // Stores a 16-byte SGL descriptor in host memory: address, 4-byte length, and the type in the
    // high nibble of the last byte.
    auto put = [&](uint64_t at, uint64_t addr, uint32_t len, uint8_t type) {
        uint8_t *p = fake_host(at);
        memset(p, 0, 16);
        memcpy(p, &addr, 8);
        memcpy(p + 8, &len, 4);
        p[15] = (uint8_t)(type << 4);
    };
    put(seg1, d[0], lens[0], NVME_SGL_TYPE_DATA_BLOCK);
    // The length of a segment descriptor counts the descriptors it points to: two of 16 bytes are
    // 32.
    put(seg1 + 16, seg2, 32, NVME_SGL_TYPE_LAST_SEGMENT);
    put(seg2, d[1], lens[1], NVME_SGL_TYPE_DATA_BLOCK);
    put(seg2 + 16, d[2], lens[2], NVME_SGL_TYPE_DATA_BLOCK);
    // k runs on across the blocks, so the three pieces form one continuous pattern of 4096 bytes
    // in the file.
    uint64_t k = 0;
    for (int b = 0; b < 3; b++)
        for (uint32_t i = 0; i < lens[b]; i++)
            fake_host(d[b])[i] = pattern(k++, 11);
    EXPECT_EQ(run(cmd_builder(1, 32, 8).sgl(seg1, 32, NVME_SGL_TYPE_SEGMENT), true, true), 0);
    auto bytes = file_bytes(32 * 512, 4096);
    for (uint64_t i = 0; i < 4096; i++)
        ASSERT_EQ(bytes[i], pattern(i, 11)) << i;
    for (int b = 0; b < 3; b++)
        memset(fake_host(d[b]), 0, lens[b]);
    EXPECT_EQ(run(cmd_builder(2, 32, 8).sgl(seg1, 32, NVME_SGL_TYPE_SEGMENT), false, true), 0);
    k = 0;
    for (int b = 0; b < 3; b++)
        for (uint32_t i = 0; i < lens[b]; i++)
            ASSERT_EQ(fake_host(d[b])[i], pattern(k++, 11));
    // an SGL that describes less than the command moves nothing into the file
    EXPECT_NE(run(cmd_builder(1, 64, 16).sgl(seg1, 32, NVME_SGL_TYPE_SEGMENT), true, true), 0);
    // The refused write asked for 8192 bytes at offset 32768 while the SGL describes 4096. The
    // file still ends at 20480, where the first write left it.
    EXPECT_EQ(file_size(), (off_t)(32 * 512 + 4096));
}

TEST_F(local_backend, memdisk_prp_list_write_then_read)
{
    ASSERT_TRUE(make("memdisk", 1, 9));
    auto *mc = (nvme_mem_ctrl *)ep->backend;
    // 4096 bytes are a single page, so host_prp leaves p2 at zero and builds no list here.
    const uint64_t len = 8 * 512;
    prp w = host_prp(len);
    fill_pages(w, len, 7);
    EXPECT_EQ(run(cmd_builder(1, 16, 8).prp(w.p1, w.p2), true), 0);
    for (uint64_t i = 0; i < len; i++)
        ASSERT_EQ(mc->memdisk[16 * 512 + i], pattern(i, 7));
    // a read on the slot that last carried a write leaves the disk alone
    std::vector<uint8_t> before(mc->memdisk, mc->memdisk + mc->size);
    prp r = host_prp(len);
    EXPECT_EQ(run(cmd_builder(2, 16, 8).prp(r.p1, r.p2), false), 0);
    EXPECT_TRUE(pages_match(r, len, 7));
    EXPECT_EQ(memcmp(before.data(), mc->memdisk, mc->size), 0);
}

TEST_F(local_backend, memdisk_sgl_segments_write_then_read)
{
    ASSERT_TRUE(make("memdisk", 1, 9));
    auto *mc = (nvme_mem_ctrl *)ep->backend;
    // a Last Segment of two data blocks, 1536 + 512 bytes
    uint64_t d1 = next, d2 = next + PG, seg = next + 2 * PG;
    next += 3 * PG;
    // The type byte stays zero, which is the code of a plain data block.
    auto put = [&](uint64_t at, uint64_t addr, uint32_t len) {
        uint8_t *p = fake_host(at);
        memset(p, 0, 16);
        memcpy(p, &addr, 8);
        memcpy(p + 8, &len, 4);
    };
    put(seg, d1, 1536);
    put(seg + 16, d2, 512);
    for (uint64_t i = 0; i < 1536; i++)
        fake_host(d1)[i] = pattern(i, 8);
    // Continues the pattern at 1536, so the two pieces join into one run of 2048 bytes at LBA 4.
    for (uint64_t i = 0; i < 512; i++)
        fake_host(d2)[i] = pattern(1536 + i, 8);
    EXPECT_EQ(run(cmd_builder(1, 4, 4).sgl(seg, 32, NVME_SGL_TYPE_LAST_SEGMENT), true, true), 0);
    for (uint64_t i = 0; i < 2048; i++)
        ASSERT_EQ(mc->memdisk[4 * 512 + i], pattern(i, 8));
    memset(fake_host(d1), 0, 1536);
    memset(fake_host(d2), 0, 512);
    EXPECT_EQ(run(cmd_builder(2, 4, 4).sgl(seg, 32, NVME_SGL_TYPE_LAST_SEGMENT), false, true), 0);
    // The last byte of the second piece and the first byte of the first show that both ends of the
    // transfer arrived.
    EXPECT_EQ(fake_host(d2)[511], pattern(2047, 8));
    EXPECT_EQ(fake_host(d1)[0], pattern(0, 8));
}

TEST_F(local_backend, memdisk_failed_write_leaves_the_disk_unchanged)
{
    ASSERT_TRUE(make("memdisk", 1, 9));
    auto *mc = (nvme_mem_ctrl *)ep->backend;
    prp w = host_prp(2 * PG);
    fill_pages(w, 2 * PG, 9);
    fake_dev().fail_dma_at = 2;
    // Both pages must still be zero, as on a new disk, so a part that was transferred before the
    // failure may not reach the disk either.
    EXPECT_NE(run(cmd_builder(1, 0, 16).prp(w.p1, w.p2), true), 0);
    for (uint64_t i = 0; i < 2 * PG; i++)
        ASSERT_EQ(mc->memdisk[i], 0);
}

TEST_F(local_backend, memdisk_transfer_beyond_the_request_buffer_is_refused)
{
    ASSERT_TRUE(make("memdisk", 1, 9, "static", 1)); // 8 KiB transfers
    prp w = host_prp(4 * PG);
    EXPECT_NE(run(cmd_builder(1, 0, 32).prp(w.p1, w.p2), true), 0);
    EXPECT_EQ(calls, 0);
}

// Only a regular file or a block device can hold the namespace: writes to /dev/null or a FIFO would vanish.
TEST_F(local_backend, posix_path_that_cannot_hold_the_namespace_fails_creation)
{
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    const struct {
        std::string path, error;
    } cases[] = {
        {dir + "/missing/ns.img", "failed to open "},
        {"/dev/null", "is not a regular file or block device"},
        {dir + "/fifo", "is not a regular file or block device"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // make puts this path into the config. TearDown removes only the temporary directory, so
        // pointing it at /dev/null does no harm.
        file = c.path;
        std::string log = captured_log([&] { EXPECT_FALSE(make("posix_io", 1, 9)); });
        EXPECT_NE(log.find(c.error), std::string::npos) << log;
        EXPECT_NE(log.find(c.path), std::string::npos) << log;
        // Releases whatever the failed make left behind, so that the next case starts clean and
        // TearDown does not destroy it twice.
        if (driver)
            nvme_driver_destroy(driver);
        driver = nullptr;
        kest_config_destroy(config);
        config = nullptr;
    }
}

// The memory disk's blocking slots move a keyed block straight between the host and the disk.
TEST_F(local_backend, memdisk_blocking_keyed_sgl_slots)
{
    ASSERT_TRUE(make("memdisk", 1, 9));
    auto *mc = (nvme_mem_ctrl *)ep->backend;
    const uint64_t len = 4 * 512;
    uint64_t a = next;
    next += len;
    for (uint64_t i = 0; i < len; i++)
        fake_host(a)[i] = pattern(i, 12);
    // Called directly on the endpoint: the return value is the final result, with no completion to
    // wait for. LBA 6 is byte 3072 of the disk.
    EXPECT_EQ(ep->ops.write_sgl(ep, &req, cmd_builder(1, 6, 4).sgl(a, len, NVME_SGL_TYPE_KEYED_DATA_BLOCK, 5).b), 0);
    for (uint64_t i = 0; i < len; i++)
        ASSERT_EQ(mc->memdisk[6 * 512 + i], pattern(i, 12)) << i;
    memset(fake_host(a), 0, len);
    EXPECT_EQ(ep->ops.read_sgl(ep, &req, cmd_builder(2, 6, 4).sgl(a, len, NVME_SGL_TYPE_KEYED_DATA_BLOCK, 5).b), 0);
    for (uint64_t i = 0; i < len; i++)
        ASSERT_EQ(fake_host(a)[i], pattern(i, 12)) << i;
    // refused descriptors leave the disk alone
    std::vector<uint8_t> before(mc->memdisk, mc->memdisk + mc->size);
    // The first descriptor has the wrong type for these slots; the second is keyed but describes
    // 512 of the 2048 bytes.
    EXPECT_EQ(ep->ops.write_sgl(ep, &req, cmd_builder(1, 0, 4).sgl(a, len, NVME_SGL_TYPE_DATA_BLOCK).b), -1);
    EXPECT_EQ(ep->ops.write_sgl(ep, &req, cmd_builder(1, 0, 4).sgl(a, 512, NVME_SGL_TYPE_KEYED_DATA_BLOCK, 5).b), -1);
    EXPECT_EQ(memcmp(before.data(), mc->memdisk, mc->size), 0);
}

TEST_F(local_backend, memdisk_with_a_memory_pool_is_refused)
{
    std::string log = captured_log([&] { EXPECT_FALSE(make("memdisk", 1, 9, "pool")); });
    EXPECT_NE(log.find("pool"), std::string::npos);
}

TEST_F(local_backend, contents_survive_stop_and_start)
{
    for (const char *type : {"memdisk", "posix_io"}) {
        SCOPED_TRACE(type);
        // Skipped on the first pass. On the second it clears away the memory disk's driver before
        // make replaces the pointers.
        if (driver) {
            nvme_driver_request_reset(&req);
            req_ready = false;
            nvme_driver_destroy(driver);
            driver = nullptr;
            kest_config_destroy(config);
            config = nullptr;
        }
        ASSERT_TRUE(make(type, 1, 9));
        prp w = host_prp(PG);
        fill_pages(w, PG, 10);
        // 8 blocks fill one page, so the second PRP is zero. LBA 2 is byte 1024.
        EXPECT_EQ(run(cmd_builder(1, 2, 8).prp(w.p1, 0), true), 0);
        // The driver and the request stay alive across the stop, and the read below uses both
        // again after the restart.
        nvme_emu_ep_stop_backend(ep, 1);
        EXPECT_EQ(nvme_emu_ep_start_backend(ep), 0);
        prp r = host_prp(PG);
        EXPECT_EQ(run(cmd_builder(2, 2, 8).prp(r.p1, 0), false), 0);
        EXPECT_TRUE(pages_match(r, PG, 10));
    }
}

} // namespace
