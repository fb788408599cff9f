// Fault knobs, misuse accounting and strict mode.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "platform/kest/common/simlog.h"
#include "platform/kest/lib/internal.h"

namespace kestsim {

namespace {

// Keeps the process-wide switches for fault injection and strict mode, along with the tools that
// catch misuse of handles. Fault knobs live in one table of atomics, filled from the environment
// on first use and changed later through fault_knobs; the hit functions read it on each call.
// Misuse found by the ownership and liveness checks goes to report_misuse, which aborts in strict
// mode and otherwise counts and warns. Destroyed objects pass through a bounded quarantine, so a
// late call can still read their dead mark.
struct knob_state {
    std::atomic<uint64_t> armed{0};
    std::atomic<uint64_t> calls{0};
};

// Indexed by the knob enum, so the order must match it. The assertion below checks only the number
// of names; two swapped names would compile and arm the wrong knob.
const char *const knob_names[] = {
    "open",           "open_device", "create_sq",      "create_cq",  "create_sq_be", "create_namespace",
    "create_ctrl_counters", "create_sq_counters", "dma_q_create", "get_fw_qp", "cross_mkey", "reg_mr",
    "hotplug_pf",     "modify_sq",   "init_device",    "virtio_open", "query",       "modify",
    "dma",            "dma_fail_every", "dma_refuse",  "send_busy",  "send_slots",   "delay",
    "fe_only",        "counters",    "state_save",
};
static_assert(sizeof(knob_names) / sizeof(knob_names[0]) == static_cast<size_t>(knob::count_));

knob_state *knobs()
{
    static knob_state *k = [] {
        // Allocated once and not freed, so threads still running at exit can read it. The parser
        // writes to arr directly, because calling set() would re-enter knobs() during its own
        // initialisation.
        auto *arr = new knob_state[static_cast<size_t>(knob::count_)];
        if (const char *spec = getenv("KEST_SIM_FAULTS")) {
            // Parsing needs the table, which exists now.
            std::string s(spec);
            size_t pos = 0;
            while (pos < s.size()) {
                // A spec such as "dma:3,delay:2" is split at commas and then at the first colon.
                // Bad items are skipped with a warning, whereas fault_knobs::parse stops with an
                // error.
                size_t end = s.find(',', pos);
                std::string item = s.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
                size_t colon = item.find(':');
                bool ok = false;
                if (colon != std::string::npos) {
                    std::string name = item.substr(0, colon);
                    char *e = nullptr;
                    uint64_t v = strtoull(item.c_str() + colon + 1, &e, 0);
                    for (size_t i = 0; i < static_cast<size_t>(knob::count_); i++)
                        if (name == knob_names[i] && e && !*e) {
                            arr[i].armed.store(v);
                            ok = true;
                        }
                }
                // rpc_* knobs belong to the JSON-RPC client library, which parses them itself.
                if (!ok && item.rfind("rpc_", 0) != 0)
                    simlog::warn("KEST_SIM_FAULTS: ignoring \"%s\"", item.c_str());
                if (end == std::string::npos)
                    break;
                pos = end + 1;
            }
        }
        return arr;
    }();
    return k;
}

struct misuse_state {
    std::atomic<uint64_t> c[7];
};
misuse_state &mis()
{
    static misuse_state m;
    return m;
}

// -1 means not decided yet; the first strict() call replaces it with 0 or 1.
std::atomic<int> g_strict{-1};

} // namespace

// Calls are counted only while a knob is armed (arming restarts the count): an unarmed knob is a plain load
// of a line every thread only reads, never a locked add on a line all IO threads share.
bool fault_hit(knob k)
{
    knob_state &s = knobs()[static_cast<int>(k)];
    uint64_t n = s.armed.load(std::memory_order_relaxed);
    if (!n)
        return false;
    // Fires once per arming: at 3, the first two calls return false, the third true and later ones
    // false, though the knob stays armed.
    return s.calls.fetch_add(1, std::memory_order_relaxed) + 1 == n;
}

uint64_t fault_value(knob k)
{
    return knobs()[static_cast<int>(k)].armed.load(std::memory_order_relaxed);
}

bool dma_fault_hit()
{
    // Evaluated first, and hit is tested last in the return, so both counters advance on each
    // call. With dma_fail_every at 4, calls 4, 8 and 12 fail, plus the one chosen by dma.
    bool hit = fault_hit(knob::dma);
    knob_state &e = knobs()[static_cast<int>(knob::dma_fail_every)];
    uint64_t every = e.armed.load(std::memory_order_relaxed);
    if (!every)
        return hit;
    return (e.calls.fetch_add(1, std::memory_order_relaxed) + 1) % every == 0 || hit;
}

bool send_busy_hit()
{
    knob_state &s = knobs()[static_cast<int>(knob::send_busy)];
    uint64_t v = s.armed.load(std::memory_order_relaxed);
    // A failed exchange reloads v, so threads racing for the last refusal cannot take the value
    // below 0. Armed with 2, exactly two calls return true.
    while (v) {
        if (s.armed.compare_exchange_weak(v, v - 1, std::memory_order_relaxed))
            return true;
    }
    return false;
}

int fault_knobs::set(std::string_view name, uint64_t value)
{
    for (size_t i = 0; i < static_cast<size_t>(knob::count_); i++)
        if (name == knob_names[i]) {
            // The count is reset before the new value is stored, so a call that sees the knob
            // newly armed does not start from an old count.
            knobs()[i].calls.store(0);
            knobs()[i].armed.store(value);
            return 0;
        }
    return -22;
}

// Items take effect as they are read. With "dma:3,bogus:1" the result is -22 but dma stays armed.
// An empty spec succeeds and changes nothing.
int fault_knobs::parse(std::string_view spec)
{
    while (!spec.empty()) {
        size_t end = spec.find(',');
        std::string_view item = spec.substr(0, end);
        size_t colon = item.find(':');
        if (colon == std::string_view::npos)
            return -22;
        std::string num(item.substr(colon + 1));
        char *e = nullptr;
        uint64_t v = strtoull(num.c_str(), &e, 0);
        if (num.empty() || *e || set(item.substr(0, colon), v) != 0)
            return -22;
        if (end == std::string_view::npos)
            break;
        spec.remove_prefix(end + 1);
    }
    return 0;
}

void fault_knobs::clear()
{
    for (size_t i = 0; i < static_cast<size_t>(knob::count_); i++) {
        knobs()[i].armed.store(0);
        knobs()[i].calls.store(0);
    }
}

fault_knobs &faults()
{
    static fault_knobs f;
    // Makes sure the environment has been parsed before a caller changes any knob.
    knobs();
    return f;
}

bool strict()
{
    int s = g_strict.load(std::memory_order_relaxed);
    if (s < 0) {
        const char *e = getenv("KEST_SIM_STRICT");
        // Threads racing here compute the same value, so relaxed order is enough. A set_strict
        // call made earlier wins, because the environment is read only while the value is
        // negative.
        s = e && atoi(e) != 0;
        g_strict.store(s, std::memory_order_relaxed);
    }
    return s;
}

void set_strict(bool on)
{
    g_strict.store(on, std::memory_order_relaxed);
}

void report_misuse(misuse_kind k, const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    // In strict mode this does not return. Otherwise the caller carries on, so it must still
    // refuse or handle the misuse itself.
    if (strict()) {
        simlog::err("kestsim misuse: %s", buf);
        abort();
    }
    mis().c[static_cast<int>(k)].fetch_add(1, std::memory_order_relaxed);
    simlog::warn("kestsim misuse: %s", buf);
}

misuse_counters misuse()
{
    misuse_counters m{};
    // The order must match misuse_kind, since report_misuse uses the enum value as the index. The
    // counters are read one by one, so the result is not a single snapshot while other threads
    // report.
    uint64_t *out[] = {&m.threads,        &m.destroy_busy, &m.teardown_order, &m.use_after_free,
                       &m.comp_count,     &m.cqe_phase,    &m.bad_value};
    for (int i = 0; i < 7; i++)
        *out[i] = mis().c[i].load(std::memory_order_relaxed);
    return m;
}

void reset_misuse()
{
    for (auto &c : mis().c)
        c.store(0);
}

uint64_t this_thread_id()
{
    // Ids start at 1 because 0 in an owner word means that no thread holds it.
    static std::atomic<uint64_t> next{1};
    thread_local uint64_t id = next.fetch_add(1);
    return id;
}

scoped_owner::scoped_owner(owner_word &w, const char *what, const void *obj, const char *call) : w_(w)
{
    uint64_t me = this_thread_id();
    uint64_t cur = w.owner.load(std::memory_order_acquire);
    // Only this thread can have stored its own id, so depth needs no atomic access. This lets a
    // callback call back into the queue that invoked it.
    if (cur == me) {
        w.depth++;
        owned_ = true;
        return;
    }
    uint64_t zero = 0;
    if (w.owner.compare_exchange_strong(zero, me, std::memory_order_acquire)) {
        w.depth = 1;
        owned_ = true;
        return;
    }
    // Does not wait for the other thread: owned_ stays false, and the caller has to test ok() and
    // back out.
    report_misuse(misuse_kind::threads, "%s %p: %s called while another thread is inside a call on it", what, obj,
                  call);
}

scoped_owner::~scoped_owner()
{
    // Only the outermost call releases the word. The release store pairs with the acquire above,
    // so the next owner sees what this one wrote.
    if (owned_ && --w_.depth == 0)
        w_.owner.store(0, std::memory_order_release);
}

namespace {
struct quarantined {
    void *obj;
    void (*free_fn)(void *);
};
std::mutex g_quarantine_mu;
std::deque<quarantined> &quarantine_list()
{
    static auto *q = new std::deque<quarantined>;
    return *q;
}
} // namespace

void quarantine(void *obj, void (*free_fn)(void *))
{
    std::lock_guard<std::mutex> lk(g_quarantine_mu);
    auto &q = quarantine_list();
    q.push_back({obj, free_fn});
    // Keeps the 256 most recent objects; adding one more frees the oldest. free_fn runs with the
    // mutex held, so it must not call quarantine itself.
    if (q.size() > 256) {
        quarantined old = q.front();
        q.pop_front();
        old.free_fn(old.obj);
    }
}

bool check_live(const void *obj, uint32_t magic, const char *call)
{
    if (!obj)
        return false;
    if (magic == magic_live)
        return true;
    report_misuse(misuse_kind::use_after_free, "%s on a destroyed or unknown handle %p", call, obj);
    return false;
}

} // namespace kestsim
