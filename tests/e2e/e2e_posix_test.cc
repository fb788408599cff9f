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
    EXPECT_NE(e.sf(), 0) << sf_text(e.sf());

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

} // namespace
