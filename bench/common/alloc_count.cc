/*
 * Counts heap allocation calls while a flag is set, by standing between the program and the C
 * library's allocator. The __wrap_ functions take the calls the linker redirects, bump the shared
 * counter and pass the arguments on unchanged. The operator new forms count for themselves and go
 * straight to the __real_ functions, so one C++ allocation adds one and not two. Frees are not
 * counted, and a request is counted before its outcome is known, so a failed one counts too.
 */
#include "bench/common/alloc_count.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace bench_alloc {
std::atomic<bool> counting{false};
std::atomic<uint64_t> allocations{0};
} // namespace bench_alloc

namespace {
inline void count()
{
    // Relaxed order is enough because the counter orders no other data; a thread may notice a
    // change of the flag slightly late.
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
    // A realloc adds one whether it grows, shrinks or moves the block.
    count();
    return __real_realloc(p, n);
}
// Aligned allocations (the DMA buffers' and many C++ aligned news') count as much as plain ones.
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

// The library's operator new calls malloc from inside libstdc++, where the link's wrapping does not reach:
// replace it, so every C++ allocation is counted too.
namespace {
void *counted_new(size_t n)
{
    count();
    // operator new must return a non-null pointer even for size 0, while malloc(0) may return
    // null, which would end in bad_alloc here; hence at least one byte.
    if (void *p = __real_malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void *counted_new_aligned(size_t n, std::align_val_t a)
{
    count();
    void *p = nullptr;
    if (__real_posix_memalign(&p, static_cast<size_t>(a), n ? n : 1) == 0)
        return p;
    throw std::bad_alloc();
}
} // namespace

void *operator new(size_t n) { return counted_new(n); }
void *operator new[](size_t n) { return counted_new(n); }
void *operator new(size_t n, const std::nothrow_t &) noexcept
{
    count();
    return __real_malloc(n ? n : 1);
}
void *operator new[](size_t n, const std::nothrow_t &) noexcept
{
    count();
    return __real_malloc(n ? n : 1);
}
void *operator new(size_t n, std::align_val_t a) { return counted_new_aligned(n, a); }
void *operator new[](size_t n, std::align_val_t a) { return counted_new_aligned(n, a); }
void *operator new(size_t n, std::align_val_t a, const std::nothrow_t &) noexcept
{
    count();
    void *p = nullptr;
    return __real_posix_memalign(&p, static_cast<size_t>(a), n ? n : 1) == 0 ? p : nullptr;
}
void *operator new[](size_t n, std::align_val_t a, const std::nothrow_t &t) noexcept
{
    // The scalar form counts; counting here as well would add two for one allocation.
    return operator new(n, a, t);
}
// Memory from malloc and from posix_memalign both goes back through free, so the aligned and sized
// forms can ignore their extra arguments.
void operator delete(void *p, const std::nothrow_t &) noexcept { free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { free(p); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { free(p); }
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept { free(p); }
void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }
void operator delete(void *p, std::align_val_t) noexcept { free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { free(p); }
void operator delete(void *p, size_t, std::align_val_t) noexcept { free(p); }
void operator delete[](void *p, size_t, std::align_val_t) noexcept { free(p); }
