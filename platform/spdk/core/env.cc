// Environment: the core list of the running mask, ticks, and DMA-able memory (IOVA = VA, no hugepages).
#include <malloc.h>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif
#include <sched.h>
#include <time.h>

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "internal.h"
#include "spdk/cpuset.h"
#include "spdk/env.h"
#include "spdk/log.h"
#include "spdk/string.h"

namespace {

// Set before any reactor starts and read-only while they run.
std::vector<uint32_t> g_cores{0};
__attribute__((tls_model("initial-exec"))) thread_local uint32_t t_current_core = SPDK_ENV_LCORE_ID_ANY;

// Freed DMA buffers wait in per-thread caches, one list per power-of-two size class, for the next request of
// their class: the IO paths that take a bounce buffer per request and give it back at completion then never
// reach the C library once warm. A block is sized exactly to its class, so at free its class comes back from
// malloc_usable_size; anything else goes straight back to the C library.
// Cached blocks are poisoned for ASan, and only the requested bytes are unpoisoned when handed out.
constexpr unsigned kMinShift = 6;           // 64 B
constexpr unsigned kMaxShift = 21;          // 2 MiB
constexpr size_t kBlockAlign = 4096;        // classes from 4 KiB up are page-aligned
constexpr size_t kThreadCacheBytes = 32ull << 20;
constexpr unsigned kClasses = kMaxShift - kMinShift + 1;

struct dma_cache {
    void *head[kClasses];
    size_t bytes;
    bool drained; // the thread is ending: frees go straight to the C library
};
// Trivially destructible, so it stays readable while other thread-local destructors free buffers.
__attribute__((tls_model("initial-exec"))) thread_local dma_cache t_dma_cache;

size_t class_size(unsigned c) { return size_t(1) << (c + kMinShift); }
size_t class_align(unsigned c) { return std::min(class_size(c), kBlockAlign); }

void *cache_next(void *block)
{
    ASAN_UNPOISON_MEMORY_REGION(block, sizeof(void *));
    void *next;
    memcpy(&next, block, sizeof(next));
    return next;
}

void cache_drain()
{
    dma_cache &dc = t_dma_cache;
    for (unsigned c = 0; c < kClasses; c++) {
        while (void *b = dc.head[c]) {
            dc.head[c] = cache_next(b);
            ASAN_UNPOISON_MEMORY_REGION(b, class_size(c));
            free(b);
        }
    }
    dc.bytes = 0;
}

struct dma_cache_drain {
    bool armed = false;
    ~dma_cache_drain()
    {
        cache_drain();
        t_dma_cache.drained = true;
    }
};
__attribute__((tls_model("initial-exec"))) thread_local dma_cache_drain t_dma_cache_drain;

// The class of a request, or kClasses when it is not cached (too large, or aligned beyond a page).
unsigned class_of_request(size_t size, size_t align)
{
    size_t need = std::max({size, align, size_t(1) << kMinShift});
    if (need > class_size(kClasses - 1) || align > kBlockAlign)
        return kClasses;
    return (unsigned)(std::bit_width(need - 1) - kMinShift);
}

void *dma_alloc(size_t size, size_t align, uint64_t *phys, bool zero)
{
    if (align == 0)
        align = 64;
    if ((align & (align - 1)) != 0)
        return nullptr;
    if (align < 64)
        align = 64;
    if (size == 0)
        size = 1;
    void *buf = nullptr;
    unsigned c = class_of_request(size, align);
    dma_cache &dc = t_dma_cache;
    if (c < kClasses && dc.head[c]) {
        buf = dc.head[c];
        dc.head[c] = cache_next(buf);
        dc.bytes -= class_size(c);
        ASAN_UNPOISON_MEMORY_REGION(buf, size);
    } else if (c < kClasses) {
        if (posix_memalign(&buf, class_align(c), class_size(c)) != 0)
            return nullptr;
        ASAN_POISON_MEMORY_REGION(static_cast<uint8_t *>(buf) + size, class_size(c) - size);
    } else if (posix_memalign(&buf, align, size) != 0) {
        return nullptr;
    }
    if (zero)
        memset(buf, 0, size);
    if (phys)
        *phys = (uint64_t)(uintptr_t)buf;
    return buf;
}

void dma_release(void *buf)
{
    if (!buf)
        return;
    dma_cache &dc = t_dma_cache;
    size_t usable = malloc_usable_size(buf);
    if (dc.drained || usable < class_size(0)) {
        free(buf);
        return;
    }
    // Blocks made for a class are that size plus the C library's few bytes; others (larger, or of another
    // alignment) are not kept.
    unsigned c = (unsigned)(std::bit_width(usable) - 1 - kMinShift);
    if (c >= kClasses || usable - class_size(c) > std::max<size_t>(64, class_size(c) / 8) ||
        (uintptr_t)buf % class_align(c) != 0 || dc.bytes + class_size(c) > kThreadCacheBytes) {
        free(buf);
        return;
    }
    t_dma_cache_drain.armed = true; // the first use registers the drain at thread exit
    ASAN_UNPOISON_MEMORY_REGION(buf, sizeof(void *));
    memcpy(buf, &dc.head[c], sizeof(void *));
    // The link stays readable: the leak checker does not look into poisoned memory, and would take every
    // block behind the first of a list for a leak.
    ASAN_POISON_MEMORY_REGION(static_cast<uint8_t *>(buf) + sizeof(void *), class_size(c) - sizeof(void *));
    dc.head[c] = buf;
    dc.bytes += class_size(c);
}

} // namespace

void spdk_rt_env_set_current_core(uint32_t core) { t_current_core = core; }

int spdk_rt_env_set_cores(const char *mask)
{
    spdk_cpuset set;
    if (spdk_cpuset_parse(&set, mask ? mask : "0x1") != 0 || spdk_cpuset_count(&set) == 0)
        return -1;
    std::vector<uint32_t> cores;
    for (uint32_t c = 0; c < SPDK_CPUSET_SIZE; c++) {
        if (spdk_cpuset_get_cpu(&set, c))
            cores.push_back(c);
    }
    g_cores = std::move(cores);
    return 0;
}

extern "C" {

void spdk_env_opts_init(struct spdk_env_opts *opts)
{
    if (opts == nullptr)
        return;
    memset(opts, 0, sizeof(*opts));
    opts->name = "spdk";
    opts->core_mask = "0x1";
    opts->shm_id = -1;
    opts->mem_channel = -1;
    opts->main_core = -1;
    opts->mem_size = -1;
    opts->no_pci = true;
}

int spdk_env_init(const struct spdk_env_opts *opts)
{
    if (opts == nullptr)
        return -EINVAL;
    if (spdk_rt_env_set_cores(opts->core_mask) != 0) {
        SPDK_ERRLOG("Invalid core mask %s\n", opts->core_mask ? opts->core_mask : "(null)");
        return -EINVAL;
    }
    int rc = spdk_rt_eal_init_once(opts->mem_size > 0 ? opts->mem_size : 0);
    if (rc != 0) {
        SPDK_ERRLOG("Failed to initialize DPDK\n");
        return rc;
    }
    return 0;
}

void spdk_env_fini(void) { g_cores = {0}; }

void *spdk_malloc(size_t size, size_t align, uint64_t *phys_addr, int socket_id, uint32_t flags)
{
    if (flags == 0)
        return nullptr;
    return dma_alloc(size, align, phys_addr, false);
}

void *spdk_zmalloc(size_t size, size_t align, uint64_t *phys_addr, int socket_id, uint32_t flags)
{
    if (flags == 0)
        return nullptr;
    return dma_alloc(size, align, phys_addr, true);
}

void *spdk_realloc(void *buf, size_t size, size_t align)
{
    // posix_memalign has no realloc; callers of this runtime never grow aligned buffers in place.
    void *nbuf = dma_alloc(size, align, nullptr, false);
    if (nbuf == nullptr)
        return nullptr;
    if (buf) {
        // The old request's length is not kept: the whole block is copied (its unused tail unpoisoned first).
        size_t old = malloc_usable_size(buf);
        ASAN_UNPOISON_MEMORY_REGION(buf, old);
        memcpy(nbuf, buf, old < size ? old : size);
        dma_release(buf);
    }
    return nbuf;
}

void spdk_free(void *buf) { dma_release(buf); }

void *spdk_dma_malloc(size_t size, size_t align, uint64_t *phys_addr) { return dma_alloc(size, align, phys_addr, false); }
void *spdk_dma_zmalloc(size_t size, size_t align, uint64_t *phys_addr) { return dma_alloc(size, align, phys_addr, true); }
void *spdk_dma_malloc_socket(size_t size, size_t align, uint64_t *phys_addr, int)
{
    return dma_alloc(size, align, phys_addr, false);
}
void *spdk_dma_zmalloc_socket(size_t size, size_t align, uint64_t *phys_addr, int)
{
    return dma_alloc(size, align, phys_addr, true);
}
void *spdk_dma_realloc(void *buf, size_t size, size_t align, uint64_t *phys_addr)
{
    void *nbuf = spdk_realloc(buf, size, align);
    if (nbuf && phys_addr)
        *phys_addr = (uint64_t)(uintptr_t)nbuf;
    return nbuf;
}
void spdk_dma_free(void *buf) { dma_release(buf); }

uint64_t spdk_vtophys(const void *buf, uint64_t *size) { return (uint64_t)(uintptr_t)buf; }

uint32_t spdk_env_get_core_count(void) { return (uint32_t)g_cores.size(); }
uint32_t spdk_env_get_current_core(void) { return t_current_core; }
uint32_t spdk_env_get_first_core(void) { return g_cores.empty() ? UINT32_MAX : g_cores.front(); }
uint32_t spdk_env_get_last_core(void) { return g_cores.empty() ? UINT32_MAX : g_cores.back(); }

uint32_t spdk_env_get_next_core(uint32_t prev_core)
{
    for (uint32_t c : g_cores) {
        if (c > prev_core)
            return c;
    }
    return UINT32_MAX;
}

uint32_t spdk_env_get_socket_id(uint32_t core) { return 0; }

uint64_t spdk_get_ticks(void)
{
#if defined(__x86_64__)
    return __rdtsc();
#elif defined(__aarch64__)
    uint64_t v;
    asm volatile("mrs %0, cntvct_el0" : "=r"(v));
    return v;
#else
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
#endif
}

uint64_t spdk_get_ticks_hz(void)
{
    // The counter is read directly (a third of clock_gettime's cost); its rate is measured once, briefly.
    static const uint64_t hz = [] {
#if defined(__x86_64__)
        struct timespec a, b;
        clock_gettime(CLOCK_MONOTONIC_RAW, &a);
        uint64_t t0 = __rdtsc();
        uint64_t ns;
        do {
            clock_gettime(CLOCK_MONOTONIC_RAW, &b);
            ns = (uint64_t)(b.tv_sec - a.tv_sec) * 1000000000ull + (uint64_t)b.tv_nsec - (uint64_t)a.tv_nsec;
        } while (ns < 5000000);
        uint64_t t1 = __rdtsc();
        return (uint64_t)((unsigned __int128)(t1 - t0) * 1000000000ull / ns);
#elif defined(__aarch64__)
        uint64_t f;
        asm volatile("mrs %0, cntfrq_el0" : "=r"(f));
        return f;
#else
        return 1000000000ull;
#endif
    }();
    return hz;
}

void spdk_delay_us(unsigned int us)
{
    struct timespec ts = {(time_t)(us / 1000000), (long)(us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void spdk_pause(void)
{
#if defined(__x86_64__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

bool spdk_process_is_primary(void) { return true; }

// String helpers live here too: they are tiny.
char *spdk_vsprintf_alloc(const char *format, va_list args)
{
    char *s = nullptr;
    if (vasprintf(&s, format, args) < 0)
        return nullptr;
    return s;
}

char *spdk_sprintf_alloc(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    char *s = spdk_vsprintf_alloc(format, ap);
    va_end(ap);
    return s;
}

const char *spdk_strerror(int errnum)
{
    static thread_local char buf[128];
    if (errnum < 0)
        errnum = -errnum;
    return strerror_r(errnum, buf, sizeof(buf));
}

char *spdk_str_trim(char *s)
{
    if (s == nullptr)
        return nullptr;
    char *p = s;
    while (isspace((unsigned char)*p))
        p++;
    size_t len = strlen(p);
    while (len > 0 && isspace((unsigned char)p[len - 1]))
        len--;
    memmove(s, p, len);
    s[len] = '\0';
    return s;
}

void spdk_strcpy_pad(void *dst, const char *src, size_t size, int pad)
{
    size_t len = strlen(src);
    if (len < size) {
        memcpy(dst, src, len);
        memset((char *)dst + len, pad, size - len);
    } else {
        memcpy(dst, src, size);
    }
}

size_t spdk_strlen_pad(const void *str, size_t size, int pad)
{
    const auto *p = static_cast<const unsigned char *>(str);
    while (size > 0 && p[size - 1] == (unsigned char)pad)
        size--;
    return size;
}

long long int spdk_strtoll(const char *nptr, int base)
{
    if (nptr == nullptr || *nptr == '\0')
        return -EINVAL;
    char *end;
    errno = 0;
    long long v = strtoll(nptr, &end, base);
    if (errno != 0)
        return -errno;
    if (*end != '\0')
        return -EINVAL;
    if (v < 0)
        return -ERANGE;
    return v;
}

long int spdk_strtol(const char *nptr, int base)
{
    long long v = spdk_strtoll(nptr, base);
    if (v > LONG_MAX)
        return -ERANGE;
    return (long)v;
}

} // extern "C"

extern "C" int spdk_rt_test_set_core_mask(const char *mask) { return spdk_rt_env_set_cores(mask); }
