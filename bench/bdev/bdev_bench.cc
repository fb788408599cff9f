// The bdev layer's cost per IO on one thread: 4 KiB random reads over a 1 GiB malloc disk (its memory present
// from creation, as SPDK's) and a null bdev at queue depth 1, 32 and 128, each point repeated. Prints the median
// and range beside what real SPDK 21.10 measured at the same depth on this kind of machine, where there is a
// figure for that depth.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/common/stats.h"

#include "platform/spdk/bdev/bdev_modules.h"
#include "spdk/bdev.h"
#include "spdk/thread.h"
#include "spdk_rt/bdev_module.h"

namespace {

struct Job {
    spdk_bdev_desc *desc;
    spdk_io_channel *ch;
    uint64_t blocks;
    std::mt19937_64 rng{42};
    uint64_t done = 0;
    bool stop = false;
    std::vector<void *> bufs;
};

void submit(Job *j, void *buf);

void on_done(spdk_bdev_io *io, bool, void *arg)
{
    void *buf = io->iov.iov_base;
    spdk_bdev_free_io(io);
    auto *j = static_cast<Job *>(arg);
    j->done++;
    if (!j->stop)
        submit(j, buf);
}

void submit(Job *j, void *buf)
{
    uint64_t lba = j->rng() % (j->blocks / 8) * 8;
    if (spdk_bdev_read_blocks(j->desc, j->ch, buf, lba, 8, on_done, j) != 0) {
        fprintf(stderr, "submit failed\n");
        exit(1);
    }
}

void no_event(spdk_bdev_event_type, spdk_bdev *, void *) {}

double run(spdk_thread *t, const char *name, uint64_t blocks, int qd, double seconds)
{
    Job j;
    j.blocks = blocks;
    if (spdk_bdev_open_ext(name, false, no_event, nullptr, &j.desc) != 0)
        exit(1);
    j.ch = spdk_bdev_get_io_channel(j.desc);
    for (int i = 0; i < qd; i++) {
        j.bufs.push_back(aligned_alloc(4096, 4096));
        submit(&j, j.bufs.back());
    }
    auto t0 = std::chrono::steady_clock::now();
    uint64_t start_done = 0;
    bool warm = false;
    for (;;) {
        spdk_thread_poll(t, 0, 0);
        auto now = std::chrono::steady_clock::now();
        double el = std::chrono::duration<double>(now - t0).count();
        if (!warm && el > 0.2) {
            warm = true;
            t0 = now;
            start_done = j.done;
            continue;
        }
        if (warm && el >= seconds)
            break;
    }
    double el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double iops = (j.done - start_done) / el;
    j.stop = true;
    for (int i = 0; i < 100; i++)
        spdk_thread_poll(t, 0, 0);
    spdk_put_io_channel(j.ch);
    spdk_bdev_close(j.desc);
    for (int i = 0; i < 10; i++)
        spdk_thread_poll(t, 0, 0);
    for (void *b : j.bufs)
        free(b);
    return iops;
}

} // namespace

// SPDK 21.10 on this kind of machine (bdevperf, one core, 4 KiB random reads, hugepages), from the reference
// figures kept with the project (shared/reference/README): IOPS, or 0 where no figure at that depth was taken.
struct reference {
    const char *bdev;
    int qd;
    double iops;
    const char *what;
};
const reference kSpdk[] = {
    {"Malloc0", 1, 1e6 / 0.68, "QD1 latency ~0.68 us"},
    {"Malloc0", 32, 1.57e6, "QD32 1.57M IOPS, median of 3"},
    {"Null0", 32, 16.9e6, "QD32 16.9M IOPS, median of 3"},
};

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? atof(argv[1]) : 1.0;
    int repeats = argc > 2 ? atoi(argv[2]) : 3;
    if (seconds <= 0)
        seconds = 1.0;
    if (repeats < 1)
        repeats = 1;
    spdk_thread_lib_init(nullptr, 0);
    spdk_thread *t = spdk_thread_create("bench", nullptr);
    spdk_set_thread(t);
    spdk_bdev *m, *n;
    const uint64_t blocks = (1ull << 30) / 512; // 1 GiB
    if (bdev_malloc_create("Malloc0", nullptr, blocks, 512, &m) || bdev_null_create("Null0", nullptr, blocks, 512, 0, 0, false, &n))
        return 1;
    printf("%d repeats of %.2f s per point; reference: SPDK 21.10 bdevperf on this kind of machine "
           "(shared/reference/README)\n",
           repeats, seconds);
    printf("%-8s %4s %-36s %10s  %-10s %s\n", "bdev", "qd", "IOPS median [range, repeats]", "ns/IO", "ours/SPDK",
           "SPDK 21.10, one core");
    for (const char *name : {"Malloc0", "Null0"}) {
        for (int qd : {1, 32, 128}) {
            std::vector<double> v;
            for (int r = 0; r < repeats; r++)
                v.push_back(run(t, name, blocks, qd, seconds));
            bench_stats::summary s = bench_stats::summarize(v);
            const reference *ref = nullptr;
            for (const reference &x : kSpdk)
                if (std::string(x.bdev) == name && x.qd == qd)
                    ref = &x;
            char ratio[32] = "-";
            if (ref)
                snprintf(ratio, sizeof(ratio), "%.2f", s.median / ref->iops);
            printf("%-8s %4d %-36s %10.1f  %-10s %s\n", name, qd, bench_stats::text(s).c_str(), 1e9 / s.median, ratio,
                   ref ? ref->what : "no figure at this depth");
        }
    }
    return 0;
}
