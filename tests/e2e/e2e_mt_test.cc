// Four pollers under concurrent host queues; also meant to run under TSan (this process and the controller).
#include <atomic>

#include "tests/e2e/e2e_fixture.h"

using namespace e2e;

namespace {

using e2e_mt_test = e2e_fixture;

// Four pollers, four queues, a host thread per queue; each writes and reads back its own stripe of the disk.
TEST_F(e2e_mt_test, memdisk_four_pollers_concurrent_queues)
{
    constexpr uint16_t nq = 4;
    ASSERT_NO_FATAL_FAILURE(start("memdisk", "e2e_md", 16, 9, 4, nq));
    constexpr size_t len = 16 << 10;
    constexpr int rounds = 64;
    std::vector<host_buf> w(nq), r(nq);
    for (uint16_t q = 0; q < nq; q++) {
        w[q] = alloc(len * rounds);
        r[q] = alloc(len * rounds);
        fill(w[q].ptr, len * rounds, 1000 + q);
    }
    std::atomic<int> bad{0};
    std::vector<std::thread> th;
    const data_opts shapes[] = {{data_shape::prp}, {data_shape::sgl_block}, {data_shape::sgl_chain, 4096, 4}};
    for (uint16_t q = 0; q < nq; q++) {
        th.emplace_back([&, q] {
            uint64_t base = uint64_t(q) * 4096; // 2 MiB stripes
            for (int i = 0; i < rounds; i++) {
                host_buf wb{w[q].haddr + i * len, w[q].ptr + i * len, len};
                uint16_t sf = 0xFFFF;
                if (host_->rw(q + 1, true, 1, base + i * (len / 512), len / 512, wb, 512, &sf, shapes[i % 3]) ||
                    sf)
                    bad++;
            }
            for (int i = 0; i < rounds; i++) {
                host_buf rb{r[q].haddr + i * len, r[q].ptr + i * len, len};
                uint16_t sf = 0xFFFF;
                if (host_->rw(q + 1, false, 1, base + i * (len / 512), len / 512, rb, 512, &sf,
                              shapes[(i + 1) % 3]) ||
                    sf)
                    bad++;
            }
        });
    }
    for (auto &t : th)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    for (uint16_t q = 0; q < nq; q++)
        EXPECT_EQ(memcmp(w[q].ptr, r[q].ptr, len * rounds), 0) << "queue " << q + 1;
}

} // namespace
