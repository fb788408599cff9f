// Dispatch cost of the SPDK-compatible runtime: messages, poller calls, thread iterations, channels.
// Where SPDK 21.10 was measured doing the same thing on this kind of machine (shared/reference/README), the
// result line is followed by that figure and the ratio; cross-thread messages have a round-trip latency and a
// throughput figure, and no SPDK figure to compare with.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "spdk/env.h"
#include "spdk/thread.h"
#include "spdk_rt/thread.h"

namespace {

struct manual_thread {
    spdk_thread *t;
    manual_thread()
    {
        spdk_thread_lib_init(nullptr, 0);
        t = spdk_thread_create("bench", nullptr);
        spdk_set_thread(t);
    }
    ~manual_thread()
    {
        spdk_thread_exit(t);
        while (!spdk_thread_is_exited(t))
            spdk_thread_poll(t, 0, 0);
        spdk_thread_destroy(t);
        spdk_set_thread(nullptr);
        spdk_thread_lib_fini();
    }
};

int busy_poller(void *arg)
{
    ++*static_cast<uint64_t *>(arg);
    return SPDK_POLLER_BUSY;
}

void noop_msg(void *arg) { ++*static_cast<uint64_t *>(arg); }

// Per poller call, with N active pollers on one thread.
void BM_PollerCall(benchmark::State &state)
{
    manual_thread mt;
    uint64_t calls = 0;
    std::vector<spdk_poller *> ps;
    for (int i = 0; i < state.range(0); i++)
        ps.push_back(spdk_poller_register(busy_poller, &calls, 0));
    for (auto _ : state)
        spdk_thread_poll(mt.t, 0, 1);
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["ns_per_call"] =
        benchmark::Counter((double)state.iterations() * (double)state.range(0), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    for (auto &p : ps)
        spdk_poller_unregister(&p);
}
BENCHMARK(BM_PollerCall)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

// One thread iteration with a single poller, reading the clock as a reactor does.
void BM_ReactorLoopOnePoller(benchmark::State &state)
{
    manual_thread mt;
    uint64_t calls = 0;
    spdk_poller *p = spdk_poller_register(busy_poller, &calls, 0);
    for (auto _ : state)
        spdk_thread_poll(mt.t, 0, spdk_get_ticks());
    spdk_poller_unregister(&p);
}
BENCHMARK(BM_ReactorLoopOnePoller);

// Send to the same thread, then run it: per message.
void BM_MsgSameThread(benchmark::State &state)
{
    manual_thread mt;
    uint64_t runs = 0;
    for (auto _ : state) {
        for (int i = 0; i < 8; i++)
            spdk_thread_send_msg(mt.t, noop_msg, &runs);
        spdk_thread_poll(mt.t, 0, 1);
    }
    state.SetItemsProcessed(state.iterations() * 8);
    state.counters["ns_per_msg"] =
        benchmark::Counter((double)state.iterations() * 8, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MsgSameThread);

// Round trip between two SPDK threads on two pthreads: a message to the other thread, whose handler sends one
// back; the sender polls its own thread until the reply has run. One message in flight: latency, not throughput.
void BM_MsgCrossThreadRoundTrip(benchmark::State &state)
{
    manual_thread mt;
    spdk_thread *peer = spdk_thread_create("peer", nullptr);
    spdk_set_thread(mt.t);
    std::atomic<bool> stop{false};
    std::thread poller([&] {
        spdk_set_thread(peer);
        while (!stop.load(std::memory_order_relaxed))
            spdk_thread_poll(peer, 0, 1);
        spdk_thread_exit(peer);
        while (!spdk_thread_is_exited(peer))
            spdk_thread_poll(peer, 0, 1);
        spdk_set_thread(nullptr);
    });
    struct ctx {
        spdk_thread *home;
        bool back;
    } c{mt.t, false};
    for (auto _ : state) {
        c.back = false;
        spdk_thread_send_msg(peer, [](void *a) {
            auto *cc = static_cast<ctx *>(a);
            spdk_thread_send_msg(cc->home, [](void *b) { static_cast<ctx *>(b)->back = true; }, cc);
        }, &c);
        while (!c.back)
            spdk_thread_poll(mt.t, 0, 1);
    }
    stop = true;
    poller.join();
    spdk_thread_destroy(peer);
    state.counters["ns_per_round_trip"] =
        benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MsgCrossThreadRoundTrip)->UseRealTime();

// Throughput: a plain pthread sends, another pthread polls the target, at most 4096 messages in flight. Per
// message sent (sender side), which is not a latency.
void BM_MsgCrossThread(benchmark::State &state)
{
    manual_thread mt;
    std::atomic<uint64_t> runs{0};
    std::atomic<bool> stop{false};
    spdk_thread *target = mt.t;
    spdk_set_thread(nullptr);
    std::thread consumer([&] {
        spdk_set_thread(target);
        while (!stop.load(std::memory_order_relaxed))
            spdk_thread_poll(target, 0, 1);
        while (spdk_thread_poll(target, 0, 1) > 0) {
        }
        spdk_set_thread(nullptr);
    });
    uint64_t sent = 0;
    spdk_rt_msg_pool_stats before, after;
    spdk_rt_msg_pool_get_stats(&before);
    for (auto _ : state) {
        while (sent - runs.load(std::memory_order_relaxed) > 4096) {
        }
        spdk_thread_send_msg(target, [](void *a) { static_cast<std::atomic<uint64_t> *>(a)->fetch_add(1, std::memory_order_relaxed); }, &runs);
        sent++;
    }
    stop = true;
    consumer.join();
    spdk_set_thread(target);
    spdk_rt_msg_pool_get_stats(&after);
    state.SetItemsProcessed(state.iterations());
    // Message records the run had to allocate: only while the caches and the pool first fill.
    state.counters["records_allocated"] = double(after.allocated - before.allocated);
}
BENCHMARK(BM_MsgCrossThread)->UseRealTime();

int ch_create(void *, void *) { return 0; }
void ch_destroy(void *, void *) {}

// Get and put of a channel that the thread already holds (no create or destroy).
void BM_ChannelGetPut(benchmark::State &state)
{
    manual_thread mt;
    static int dev;
    spdk_io_device_register(&dev, ch_create, ch_destroy, 0, "bench_dev");
    spdk_io_channel *held = spdk_get_io_channel(&dev);
    for (auto _ : state) {
        spdk_io_channel *ch = spdk_get_io_channel(&dev);
        spdk_put_io_channel(ch);
    }
    spdk_put_io_channel(held);
    spdk_io_device_unregister(&dev, nullptr);
    while (spdk_thread_poll(mt.t, 0, 1) > 0) {
    }
}
BENCHMARK(BM_ChannelGetPut);

// SPDK 21.10 on this kind of machine, ns per call, and how many calls one of our iterations holds.
// SPDK measured a range for some: both ends are given, and the ratio to each.
struct reference {
    double ns_lo, ns_hi;
    double calls_per_iteration;
    const char *what;
};
const std::map<std::string, reference> kSpdk = {
    {"BM_PollerCall/100", {6, 6, 100, "active poller call ~6 ns"}},
    {"BM_ReactorLoopOnePoller", {32, 32, 1, "reactor loop with one poller ~32 ns"}},
    {"BM_MsgSameThread", {13, 41, 8, "message to the same thread 13-41 ns"}},
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            // The median of the repeats when there are repeats, else the single run.
            bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
            bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.iterations == 0 || !(single || median))
                continue;
            auto it = kSpdk.find(r.run_name.str());
            if (it == kSpdk.end()) {
                if (r.run_name.str().rfind("BM_MsgCrossThread", 0) == 0)
                    printf("    no SPDK 21.10 figure for this (shared/reference/README)\n");
                continue;
            }
            const reference &ref = it->second;
            double ns = r.GetAdjustedCPUTime() / ref.calls_per_iteration;
            if (ref.ns_lo == ref.ns_hi)
                printf("    ours %.1f ns per call vs SPDK 21.10 %s (shared/reference/README): ratio %.2f\n", ns,
                       ref.what, ns / ref.ns_lo);
            else
                printf("    ours %.1f ns per call vs SPDK 21.10 %s (shared/reference/README): ratio %.2f to the low "
                       "end, %.2f to the high end\n",
                       ns, ref.what, ns / ref.ns_lo, ns / ref.ns_hi);
        }
    }
};

} // namespace

int main(int argc, char **argv)
{
    // Five repeats by default, reported as mean, median, spread (stddev, cv); the ratios use the median.
    std::vector<char *> args(argv, argv + argc);
    bool given = false;
    for (int i = 1; i < argc; i++)
        given = given || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
    static char reps[] = "--benchmark_repetitions=5", aggr[] = "--benchmark_report_aggregates_only=true";
    if (!given) {
        args.push_back(reps);
        args.push_back(aggr);
    }
    args.push_back(nullptr);
    int n = static_cast<int>(args.size()) - 1;
    argv = args.data();
    argc = n;
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
