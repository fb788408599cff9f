// Test main: every module logs, so the logger is opened first (to stderr unless the environment names a file).
// Listing the tests (what test discovery does at build time) runs none of them: it opens no log and so probes no
// devices for the log header.
#include <cstdlib>

#include <gtest/gtest.h>

#include "foundation/logger.h"

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    setenv("NVME_KEST_LOGFILE_PATH", "stderr", 0);
    setenv("NVME_KEST_LOG_LEVEL", "WARN", 0);
    if (nvme_init_logger() != 0)
        return 1;
    int rc = RUN_ALL_TESTS();
    nvme_close_logger();
    return rc;
}
