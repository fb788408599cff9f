// CPU sets: a 1024-bit map with a text buffer for its hex form.
#include "spdk/cpuset.h"
#include "spdk_rt/cpuset.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

extern "C" {

// Keeps a CPU set as a byte array in which CPU n is bit n % 8 of byte n / 8, and converts it to
// and from text. The set operations work bytewise on that array and leave the text buffer alone.
// Formatting writes into the buffer inside the set, so the returned string lives as long as the
// set and is overwritten by the next formatting. A newly allocated set is zeroed, hence empty, and
// is released with spdk_cpuset_free.
struct spdk_cpuset *spdk_cpuset_alloc(void)
{
    return static_cast<spdk_cpuset *>(calloc(1, sizeof(spdk_cpuset)));
}

void spdk_cpuset_free(struct spdk_cpuset *set) { free(set); }

// Only the bits are compared; the text buffers may differ between equal sets when just one has
// been formatted.
bool spdk_cpuset_equal(const struct spdk_cpuset *a, const struct spdk_cpuset *b)
{
    return memcmp(a->cpus, b->cpus, sizeof(a->cpus)) == 0;
}

void spdk_cpuset_copy(struct spdk_cpuset *dst, const struct spdk_cpuset *src)
{
    memcpy(dst->cpus, src->cpus, sizeof(src->cpus));
}

// Flips the whole map, including CPUs the machine does not have, so an empty set becomes a full
// one.
void spdk_cpuset_negate(struct spdk_cpuset *set)
{
    for (auto &b : set->cpus)
        b = (uint8_t)~b;
}

void spdk_cpuset_and(struct spdk_cpuset *dst, const struct spdk_cpuset *src)
{
    for (size_t i = 0; i < sizeof(dst->cpus); i++)
        dst->cpus[i] &= src->cpus[i];
}

void spdk_cpuset_or(struct spdk_cpuset *dst, const struct spdk_cpuset *src)
{
    for (size_t i = 0; i < sizeof(dst->cpus); i++)
        dst->cpus[i] |= src->cpus[i];
}

void spdk_cpuset_xor(struct spdk_cpuset *dst, const struct spdk_cpuset *src)
{
    for (size_t i = 0; i < sizeof(dst->cpus); i++)
        dst->cpus[i] ^= src->cpus[i];
}

void spdk_cpuset_zero(struct spdk_cpuset *set) { memset(set->cpus, 0, sizeof(set->cpus)); }

void spdk_cpuset_set_cpu(struct spdk_cpuset *set, uint32_t cpu, bool state)
{
    // A CPU beyond the map is silently ignored, and spdk_cpuset_get_cpu reports it as absent.
    if (cpu >= SPDK_CPUSET_SIZE)
        return;
    // CPU 10 is bit 2 of byte 1, so its mask is 0x04.
    if (state)
        set->cpus[cpu / 8] |= (uint8_t)(1u << (cpu % 8));
    else
        set->cpus[cpu / 8] &= (uint8_t)~(1u << (cpu % 8));
}

void spdk_rt_cpuset_switch_cpu(struct spdk_cpuset *set, uint32_t cpu)
{
    if (cpu < SPDK_CPUSET_SIZE)
        set->cpus[cpu / 8] ^= (uint8_t)(1u << (cpu % 8));
}

bool spdk_cpuset_get_cpu(const struct spdk_cpuset *set, uint32_t cpu)
{
    return cpu < SPDK_CPUSET_SIZE && (set->cpus[cpu / 8] >> (cpu % 8)) & 1u;
}

uint32_t spdk_cpuset_count(const struct spdk_cpuset *set)
{
    uint32_t n = 0;
    for (auto b : set->cpus)
        n += (uint32_t)__builtin_popcount(b);
    return n;
}

const char *spdk_cpuset_fmt(struct spdk_cpuset *set)
{
    static const char hex[] = "0123456789abcdef";
    size_t pos = 0;
    bool started = false;
    // Goes from the highest hex digit down and skips leading zeros. CPUs 0 and 9 are bytes 0x01
    // and 0x02, which print as 201, without a 0x prefix.
    for (int nib = SPDK_CPUSET_SIZE / 4 - 1; nib >= 0; nib--) {
        unsigned v = (set->cpus[nib / 2] >> ((nib % 2) * 4)) & 0xf;
        if (v == 0 && !started)
            continue;
        started = true;
        set->str[pos++] = hex[v];
    }
    if (!started)
        set->str[pos++] = '0';
    set->str[pos] = '\0';
    return set->str;
}

// Adds to the set, which the caller must have cleared. "[2, 4-6]" gives 2, 4, 5 and 6. On a syntax
// error the CPUs read so far stay set.
static int parse_list(struct spdk_cpuset *set, const char *p)
{
    // "[a,b-c,...]" after the bracket; blanks allowed around numbers.
    long prev = -1;
    bool range = false;
    for (;;) {
        while (isspace((unsigned char)*p))
            p++;
        // Also refuses an empty list, a trailing comma and a signed number.
        if (!isdigit((unsigned char)*p))
            return -1;
        char *end;
        long v = strtol(p, &end, 10);
        // strtol saturates on overflow, so an oversized number fails this range test too.
        if (v < 0 || v >= SPDK_CPUSET_SIZE)
            return -1;
        p = end;
        while (isspace((unsigned char)*p))
            p++;
        if (range) {
            if (v < prev)
                return -1;
            for (long c = prev; c <= v; c++)
                spdk_cpuset_set_cpu(set, (uint32_t)c, true);
            range = false;
        } else {
            spdk_cpuset_set_cpu(set, (uint32_t)v, true);
        }
        prev = v;
        if (*p == '-') {
            range = true;
            p++;
            continue;
        }
        if (*p == ',') {
            p++;
            continue;
        }
        if (*p == ']') {
            p++;
            while (isspace((unsigned char)*p))
                p++;
            return *p == '\0' ? 0 : -1;
        }
        return -1;
    }
}

int spdk_cpuset_parse(struct spdk_cpuset *set, const char *mask)
{
    if (set == nullptr || mask == nullptr)
        return -1;
    // The old contents are lost even when the text turns out to be invalid.
    spdk_cpuset_zero(set);
    while (isspace((unsigned char)*mask))
        mask++;
    // The bracket decides how digits are read: "[10]" is CPU 10, while "10" is a hex mask for CPU
    // 4.
    if (*mask == '[')
        return parse_list(set, mask + 1);

    if (mask[0] == '0' && (mask[1] == 'x' || mask[1] == 'X'))
        mask += 2;
    size_t len = strlen(mask);
    while (len > 0 && isspace((unsigned char)mask[len - 1]))
        len--;
    // Refuses a bare 0x, and caps the digits, leading zeros included, so that no bit falls outside
    // the map.
    if (len == 0 || len > SPDK_CPUSET_SIZE / 4)
        return -1;
    // Reads from the last digit, the lowest four CPUs: in 0x1F, F sets CPUs 0 to 3 and 1 sets CPU
    // 4.
    for (size_t i = 0; i < len; i++) {
        char c = mask[len - 1 - i];
        if (!isxdigit((unsigned char)c))
            return -1;
        unsigned v = isdigit((unsigned char)c) ? (unsigned)(c - '0') : (unsigned)(tolower(c) - 'a' + 10);
        for (unsigned bit = 0; bit < 4; bit++) {
            if (v & (1u << bit))
                spdk_cpuset_set_cpu(set, (uint32_t)(i * 4 + bit), true);
        }
    }
    return 0;
}

} // extern "C"
