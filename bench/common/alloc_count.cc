#include "bench/common/alloc_count.h"

#include <cstddef>

namespace bench_alloc {
std::atomic<bool> counting{false};
std::atomic<uint64_t> allocations{0};
} // namespace bench_alloc

namespace {
inline void count()
{
    if (bench_alloc::counting.load(std::memory_order_relaxed))
        bench_alloc::allocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

extern "C" {
void *__real_malloc(size_t);
void *__real_calloc(size_t, size_t);
void *__real_realloc(void *, size_t);
void *__wrap_malloc(size_t n)
{
    count();
    return __real_malloc(n);
}
void *__wrap_calloc(size_t a, size_t b)
{
    count();
    return __real_calloc(a, b);
}
void *__wrap_realloc(void *p, size_t n)
{
    count();
    return __real_realloc(p, n);
}
int __real_posix_memalign(void **, size_t, size_t);
void *__real_aligned_alloc(size_t, size_t);
void *__real_memalign(size_t, size_t);
int __wrap_posix_memalign(void **p, size_t align, size_t n)
{
    count();
    return __real_posix_memalign(p, align, n);
}
void *__wrap_aligned_alloc(size_t align, size_t n)
{
    count();
    return __real_aligned_alloc(align, n);
}
void *__wrap_memalign(size_t align, size_t n)
{
    count();
    return __real_memalign(align, n);
}
}
