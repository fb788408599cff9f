// End to end on the POSIX-file backend (the file's bytes, its growth, its protection from bad transfers) and
// misaligned PRPs on the memory disk.
#include "tests/e2e/e2e_fixture.h"

using namespace e2e;

namespace {

using e2e_posix_test = e2e_fixture;

TEST_F(e2e_posix_test, posix_file_bytes_match_what_the_host_wrote)
{
    std::string path = dir_.path() + "/disk.img";
    ASSERT_NO_FATAL_FAILURE(start("posix_io", path, 16, 9));
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    roundtrip([&](uint64_t lba, const host_buf &w) {
        std::vector<uint8_t> f(w.len);
        ASSERT_EQ(pread(fd, f.data(), f.size(), off_t(lba * 512)), ssize_t(f.size()));
        EXPECT_EQ(memcmp(f.data(), w.ptr, w.len), 0);
    });
    close(fd);
}

TEST_F(e2e_posix_test, posix_new_file_grows_to_the_namespace_size_at_the_last_lba)
{
    std::string path = dir_.path() + "/new.img";
    ASSERT_NE(access(path.c_str(), F_OK), 0);
    ASSERT_NO_FATAL_FAILURE(start("posix_io", path, 64, 12));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    // A read past what was ever written sees zeros.
    host_buf r = alloc(page);
    memset(r.ptr, 0xA5, page);
    ASSERT_EQ(io(false, 100, r, page, prp), 0);
    EXPECT_EQ(std::vector<uint8_t>(r.ptr, r.ptr + page), std::vector<uint8_t>(page, 0));

    host_buf w = alloc(page);
    fill(w.ptr, page, 99);
    uint64_t last = size_ / lba_ - 1;
    ASSERT_EQ(io(true, last, w, page, prp), 0);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), 64ull << 20);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> f(page);
    ASSERT_EQ(pread(fd, f.data(), page, off_t(last * page)), ssize_t(page));
    EXPECT_EQ(memcmp(f.data(), w.ptr, page), 0);
    close(fd);

    // One block further is outside the namespace: refused, the file keeps its size.
    uint16_t sf = io(true, last + 1, w, page, prp);
    EXPECT_EQ(sf & 0x7FF, NVME_SC_LBA_RANGE) << sf_text(sf);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), 64ull << 20);
}

TEST_F(e2e_posix_test, posix_misaligned_prp_fails_and_leaves_the_file_unchanged)
{
    std::string path = dir_.path() + "/disk.img";
    ASSERT_NO_FATAL_FAILURE(start("posix_io", path, 16, 9));
    const uint64_t lba = 64;
    host_buf good = alloc(2 * page);
    fill(good.ptr, 2 * page, 5);
    ASSERT_EQ(io(true, lba, good, 2 * page, prp), 0);

    // Two pages with PRP2 not page aligned.
    host_buf bad = alloc(3 * page);
    fill(bad.ptr, 3 * page, 6);
    nvme_sqe c{};
    c.opc = nvme_cmd_write;
    c.nsid = 1;
    c.cdw10 = static_cast<uint32_t>(lba);
    c.cdw12 = 2 * page / 512 - 1;
    c.dptr[0] = bad.haddr;
    c.dptr[1] = bad.haddr + page + 8;
    nvme_cqe e{};
    ASSERT_EQ(host_->exec(1, c, &e), 0);
    EXPECT_EQ(e.sf() & 0x7FF, NVME_SC_PRP_INVALID_OFFSET) << sf_text(e.sf());

    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> f(2 * page);
    ASSERT_EQ(pread(fd, f.data(), f.size(), off_t(lba * 512)), ssize_t(f.size()));
    EXPECT_EQ(memcmp(f.data(), good.ptr, f.size()), 0);
    close(fd);

    // The queue still works afterwards.
    host_buf r = alloc(2 * page);
    ASSERT_EQ(io(false, lba, r, 2 * page, prp), 0);
    EXPECT_EQ(memcmp(r.ptr, good.ptr, 2 * page), 0);
}

// The memory disk's transfers are non-blocking, so the walker's own status reaches the host.
TEST_F(e2e_posix_test, memdisk_misaligned_prp2_reports_prp_offset_invalid)
{
    ASSERT_NO_FATAL_FAILURE(start("memdisk", "e2e_md", 16, 9));
    const uint64_t lba = 64;
    host_buf good = alloc(2 * page);
    fill(good.ptr, 2 * page, 5);
    ASSERT_EQ(io(true, lba, good, 2 * page, prp), 0);
    host_buf bad = alloc(3 * page);
    fill(bad.ptr, 3 * page, 6);
    for (bool write : {true, false}) {
        SCOPED_TRACE(write ? "write" : "read");
        nvme_sqe c{};
        c.opc = write ? nvme_cmd_write : nvme_cmd_read;
        c.nsid = 1;
        c.cdw10 = static_cast<uint32_t>(lba);
        c.cdw12 = 2 * page / 512 - 1;
        c.dptr[0] = bad.haddr;
        c.dptr[1] = bad.haddr + page + 8;
        nvme_cqe e{};
        ASSERT_EQ(host_->exec(1, c, &e), 0);
        EXPECT_EQ(e.sf() & 0x7FF, NVME_SC_PRP_INVALID_OFFSET) << sf_text(e.sf());
    }
    host_buf r = alloc(2 * page);
    ASSERT_EQ(io(false, lba, r, 2 * page, prp), 0);
    EXPECT_EQ(memcmp(r.ptr, good.ptr, 2 * page), 0);
}

// A malformed data pointer gets the walker's own status on both local backends, whether the transfer is
// blocking (POSIX file) or not (memory disk); the queue keeps working afterwards.
class e2e_malformed_test : public e2e_fixture, public ::testing::WithParamInterface<const char *> {};

struct sgl_desc {
    uint64_t addr;
    uint32_t len;
    uint8_t rsvd[3];
    uint8_t id; // type in bits 7:4
};
static_assert(sizeof(sgl_desc) == 16);

struct malformed_case {
    const char *name;
    // Fills the command's data pointer over the buffers (data of 2 pages, list of one page).
    std::function<void(nvme_sqe &, const host_buf &data, const host_buf &list)> build;
    uint16_t sc;
};

TEST_P(e2e_malformed_test, walker_status_reaches_the_host)
{
    std::string type = GetParam();
    std::string name = type == "posix_io" ? dir_.path() + "/disk.img" : "e2e_md";
    ASSERT_NO_FATAL_FAILURE(start(type, name, 16, 9));
    const uint32_t len = 2 * page;
    auto sgl1 = [](nvme_sqe &c, sgl_desc d) {
        c.flags = 1u << 6; // PSDT 01b: SGL for data
        memcpy(c.dptr, &d, sizeof(d));
    };
    auto put = [](const host_buf &list, std::vector<sgl_desc> ds) { memcpy(list.ptr, ds.data(), ds.size() * 16); };
    // SGL descriptor types of the NVMe base specification, in the identifier's upper nibble.
    constexpr uint8_t block = 0x0 << 4, seg = 0x2 << 4, last = 0x3 << 4;
    const malformed_case cases[] = {
        {"prp2 not page aligned",
         [](nvme_sqe &c, const host_buf &d, const host_buf &) {
             c.dptr[0] = d.haddr;
             c.dptr[1] = d.haddr + page + 8;
         },
         NVME_SC_PRP_INVALID_OFFSET},
        {"sgl shorter than the transfer",
         [&](nvme_sqe &c, const host_buf &d, const host_buf &) { sgl1(c, {d.haddr, len - 512, {}, block}); },
         NVME_SC_SGL_INVALID_DATA},
        {"sgl descriptor type reserved",
         [&](nvme_sqe &c, const host_buf &d, const host_buf &) { sgl1(c, {d.haddr, len, {}, 0x50}); },
         NVME_SC_SGL_INVALID_TYPE},
        {"segment descriptor in the middle of a segment",
         [&](nvme_sqe &c, const host_buf &d, const host_buf &l) {
             put(l, {{l.haddr + 64, 16, {}, seg}, {d.haddr, len, {}, block}});
             sgl1(c, {l.haddr, 32, {}, seg});
         },
         NVME_SC_SGL_INVALID_COUNT},
        {"segment length not a multiple of 16",
         [&](nvme_sqe &c, const host_buf &d, const host_buf &l) {
             put(l, {{d.haddr, len, {}, block}});
             sgl1(c, {l.haddr, 24, {}, last});
         },
         NVME_SC_SGL_INVALID_LAST},
    };
    const uint64_t lba = 64;
    host_buf good = alloc(len);
    fill(good.ptr, len, 5);
    ASSERT_EQ(io(true, lba, good, len, prp), 0);
    host_buf data = alloc(3 * page), list = alloc(page);
    for (const auto &c : cases) {
        for (bool write : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (write ? ", write" : ", read"));
            fill(data.ptr, 3 * page, 6);
            memset(list.ptr, 0, page);
            nvme_sqe cmd{};
            cmd.opc = write ? nvme_cmd_write : nvme_cmd_read;
            cmd.nsid = 1;
            cmd.cdw10 = static_cast<uint32_t>(lba);
            cmd.cdw12 = len / 512 - 1;
            c.build(cmd, data, list);
            nvme_cqe e{};
            ASSERT_EQ(host_->exec(1, cmd, &e), 0);
            EXPECT_EQ(e.sf() & 0x7FF, c.sc) << sf_text(e.sf());
        }
    }
    // Nothing malformed reached the disk, and the queue still works.
    host_buf r = alloc(len);
    ASSERT_EQ(io(false, lba, r, len, prp), 0);
    EXPECT_EQ(memcmp(r.ptr, good.ptr, len), 0);
}

INSTANTIATE_TEST_SUITE_P(local, e2e_malformed_test, ::testing::Values("memdisk", "posix_io"));

} // namespace
