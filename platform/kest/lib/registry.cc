// Parameter registry: built on first use, because modules register from static constructors.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <kest.h>

// Keeps a process-wide list of named integer parameters, each with a default that an environment
// variable of the same name can override. Registration appends to a singly linked list under the
// registry's mutex; lookups and the dump walk it under the same mutex. The environment is read at
// query time, so a later setenv takes effect without registering again. Entries are never removed
// or freed, which lets the dump hand out plain entry pointers as its cursor.
struct kest_env_entry {
    char name[48];
    long def;
    kest_env_entry *next;
};

namespace {

struct registry {
    std::mutex mu;
    kest_env_entry *head = nullptr;
    kest_env_entry *tail = nullptr;
};

int add_locked(registry &r, const char *name, long def)
{
    for (kest_env_entry *e = r.head; e; e = e->next)
        if (strcmp(e->name, name) == 0)
            return -17;
    auto *e = new (std::nothrow) kest_env_entry{};
    if (!e)
        return -12;
    snprintf(e->name, sizeof(e->name), "%s", name);
    e->def = def;
    if (r.tail)
        r.tail->next = e;
    else
        r.head = e;
    r.tail = e;
    return 0;
}

registry &reg()
{
    // Never destroyed: static destructors of other modules may still read it.
    static registry *r = [] {
        auto *n = new registry;
        // No lock is needed here: the registry is not visible to other threads until the static's
        // initializer returns.
        add_locked(*n, "KEST_DMA_Q_OPMODE", 0);
        return n;
    }();
    return *r;
}

} // namespace

extern "C" int kest_env_add(const char *name, long def)
{
    // -22 is the "unregistered" answer, so it cannot be a default.
    if (!name || !*name || strlen(name) >= sizeof(kest_env_entry::name) || def == -22)
        return -22;
    registry &r = reg();
    std::lock_guard<std::mutex> lk(r.mu);
    return add_locked(r, name, def);
}

static long value_of(const kest_env_entry *e)
{
    const char *v = getenv(e->name);
    if (v && *v) {
        char *end = nullptr;
        errno = 0;
        // Base 0 accepts decimal, 0x hex and leading-0 octal, so "0x10" gives 16. The whole string
        // must parse: "12abc" stops at 'a' and falls back to the default, as does an out-of-range
        // number.
        long n = strtol(v, &end, 0);
        if (!errno && end != v && !*end)
            return n;
    }
    return e->def;
}

extern "C" long kest_env_getenv(const char *name)
{
    if (!name)
        return -22;
    registry &r = reg();
    std::lock_guard<std::mutex> lk(r.mu);
    for (kest_env_entry *e = r.head; e; e = e->next)
        if (strcmp(e->name, name) == 0)
            return value_of(e);
    return -22;
}

// Null starts at the head. The call prints the entry it is given and returns the one after it, so
// a null result still comes with valid text for the last entry.
extern "C" kest_env_entry *kest_env_dump_env_entry(kest_env_entry *entry, char *buf, size_t len)
{
    registry &r = reg();
    std::lock_guard<std::mutex> lk(r.mu);
    kest_env_entry *e = entry ? entry : r.head;
    if (buf && len)
        buf[0] = 0;
    if (!e)
        return nullptr;
    if (buf && len)
        snprintf(buf, len, "%s=%ld", e->name, value_of(e));
    return e->next;
}
