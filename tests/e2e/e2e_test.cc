// End to end: a host (the host library, in this process) drives nvme_emu_standalone (a child process)
// through the simulated adapter, on a memory disk or a POSIX file.
#include "tests/e2e/e2e_fixture.h"

using namespace e2e;

namespace {

using e2e_test = e2e_fixture;

TEST_F(e2e_test, memdisk_prp_and_sgl_read_back_identical)
{
    ASSERT_NO_FATAL_FAILURE(start("memdisk", "e2e_md", 16, 9));
    ASSERT_TRUE(host_->sgl_supported());
    roundtrip(nullptr);
}

TEST_F(e2e_test, memdisk_data_survives_cc_en_1_0_1)
{
    ASSERT_NO_FATAL_FAILURE(start("memdisk", "e2e_md", 16, 9));
    const size_t len = 32 << 10;
    host_buf w = alloc(len);
    fill(w.ptr, len, 77);
    ASSERT_EQ(io(true, 1000, w, len, prp), 0);
    ASSERT_NO_FATAL_FAILURE(disable());
    ASSERT_NO_FATAL_FAILURE(enable(1));
    host_buf r = alloc(len);
    ASSERT_EQ(io(false, 1000, r, len, sgl4k), 0);
    EXPECT_EQ(memcmp(w.ptr, r.ptr, len), 0);
}

} // namespace
