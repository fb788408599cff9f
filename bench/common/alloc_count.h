// Counts the process's heap allocations while `counting` is set, for benchmarks that report allocations per IO.
// Link the `qorv_bench_alloc_count` target: it wraps malloc, calloc, realloc, posix_memalign, aligned_alloc and
// memalign, and replaces operator new.
#pragma once

#include <atomic>
#include <cstdint>

namespace bench_alloc {
extern std::atomic<bool> counting;
extern std::atomic<uint64_t> allocations;
} // namespace bench_alloc
