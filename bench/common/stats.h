// Repeats of one figure: median and spread, and the wording the benchmarks share for a figure beside its bound;
// the monotonic clock they time with.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace bench_stats {

inline uint64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

struct summary {
    double median = 0, lo = 0, hi = 0;
    size_t n = 0;
    // Full range of the repeats as a share of the median, in percent.
    double spread_pct() const { return median != 0 ? 100.0 * (hi - lo) / median : 0; }
};

inline summary summarize(std::vector<double> v)
{
    summary s;
    s.n = v.size();
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    s.median = v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
    s.lo = v.front();
    s.hi = v.back();
    return s;
}

// "1234567 [1200000-1250000, n=3]": the median with the range of its repeats.
inline std::string text(const summary &s, const char *fmt = "%.0f")
{
    if (!s.n)
        return "-";
    char a[48], b[48], c[48], out[176];
    snprintf(a, sizeof(a), fmt, s.median);
    snprintf(b, sizeof(b), fmt, s.lo);
    snprintf(c, sizeof(c), fmt, s.hi);
    snprintf(out, sizeof(out), "%s [%s-%s, n=%zu]", a, b, c, s.n);
    return out;
}

// One field of a point over the repeats that measured it: repeats is a sequence of maps from point keys to
// results, each with an `ok` flag.
template <typename Repeats, typename Key, typename Field>
std::vector<double> over_repeats(const Repeats &repeats, const Key &k, Field field)
{
    std::vector<double> out;
    for (const auto &m : repeats) {
        auto it = m.find(k);
        if (it != m.end() && it->second.ok)
            out.push_back(field(it->second));
    }
    return out;
}

// A figure measured against a bound it cannot beat: the median ratio, or the failure when any repeat beat it.
// ratios: one per repeat, each the figure over the bound measured beside it.
inline std::string ratio_to_bound(const std::vector<double> &ratios)
{
    if (ratios.empty())
        return "-";
    size_t above = 0;
    for (double r : ratios)
        above += r > 1.0;
    char out[128];
    if (above) {
        snprintf(out, sizeof(out), "FAILED MEASUREMENT (%zu of %zu repeats beat the bound)", above, ratios.size());
        return out;
    }
    summary s = summarize(ratios);
    snprintf(out, sizeof(out), "%.3f [%.3f-%.3f]", s.median, s.lo, s.hi);
    return out;
}

} // namespace bench_stats
