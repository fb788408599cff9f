// Environment: the core list of the running mask, ticks, and DMA-able memory (IOVA = VA, no hugepages).
#include <malloc.h>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif
#include <sched.h>
#include <time.h>

#include <atomic>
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

void *dma_alloc(size_t size, size_t align, uint64_t *phys, bool zero)
{
    if (align == 0)
        align = 64;
    if ((align & (align - 1)) != 0)
        return nullptr;
    if (align < 64)
        align = 64;
    void *buf = nullptr;
    if (posix_memalign(&buf, align, size ? size : 1) != 0)
        return nullptr;
    if (zero)
        memset(buf, 0, size);
    if (phys)
        *phys = (uint64_t)(uintptr_t)buf;
    return buf;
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
        size_t old = malloc_usable_size(buf);
        memcpy(nbuf, buf, old < size ? old : size);
        free(buf);
    }
    return nbuf;
}

void spdk_free(void *buf) { free(buf); }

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
void spdk_dma_free(void *buf) { free(buf); }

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
