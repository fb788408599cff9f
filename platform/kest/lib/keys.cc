// Key table: MRs, cross-function keys and command keys share one id space. Ids are never reused within a
// run (slot plus a generation), so stale keys fail instead of aliasing. Lookups take no lock.
#include <deque>
#include <mutex>

#include "platform/kest/lib/internal.h"

namespace kestsim {

namespace {

constexpr uint32_t slot_bits = 16;
constexpr uint32_t nslots = 1u << slot_bits;

struct slot {
    std::atomic<uint32_t> id{0}; // 0 = free
    std::atomic<uint32_t> kind{0};
    std::atomic<ibv_pd *> pd{nullptr};
    std::atomic<sim_fn *> fn{nullptr};
    std::atomic<uint8_t *> addr{nullptr};
    std::atomic<uint64_t> len{0};
    uint32_t gen = 0; // under the writer lock
};

struct table {
    std::mutex mu;
    std::deque<uint32_t> free_slots; // taken from the back, returned to the front
    slot *slots;
    table() : slots(new slot[nslots])
    {
        for (uint32_t i = nslots - 1; i >= 1; i--)
            free_slots.push_back(i);
    }
};

table &tab()
{
    static table *t = new table;
    return *t;
}

// Gives slot s its next generation and the key's target, then publishes the id; 0 when the slot's generations
// are used up.
uint32_t slot_publish(uint32_t s, key_kind kind, ibv_pd *pd, sim_fn *fn, void *addr, uint64_t len)
{
    slot &sl = tab().slots[s];
    if (sl.gen + 1 >= (1u << (32 - slot_bits)))
        return 0;
    sl.gen++;
    sl.kind.store(static_cast<uint32_t>(kind), std::memory_order_relaxed);
    sl.pd.store(pd, std::memory_order_relaxed);
    sl.fn.store(fn, std::memory_order_relaxed);
    sl.addr.store(static_cast<uint8_t *>(addr), std::memory_order_relaxed);
    sl.len.store(len, std::memory_order_relaxed);
    uint32_t id = (sl.gen << slot_bits) | s;
    sl.id.store(id, std::memory_order_release);
    return id;
}

} // namespace

uint32_t key_create(key_kind kind, ibv_pd *pd, sim_fn *fn, void *addr, uint64_t len)
{
    table &t = tab();
    std::lock_guard<std::mutex> lk(t.mu);
    while (!t.free_slots.empty()) {
        uint32_t s = t.free_slots.back();
        t.free_slots.pop_back();
        if (uint32_t id = slot_publish(s, kind, pd, fn, addr, len))
            return id;
        // generations of this slot used up
    }
    return 0;
}

void key_destroy(uint32_t id)
{
    table &t = tab();
    uint32_t s = id & (nslots - 1);
    std::lock_guard<std::mutex> lk(t.mu);
    slot &sl = t.slots[s];
    if (s == 0 || sl.id.load(std::memory_order_relaxed) != id)
        return;
    sl.id.store(0, std::memory_order_release);
    t.free_slots.push_front(s); // reuse the slot as late as possible
}

bool key_lookup(uint32_t id, key_view &out)
{
    uint32_t s = id & (nslots - 1);
    if (id == 0 || s == 0)
        return false;
    slot &sl = tab().slots[s];
    if (sl.id.load(std::memory_order_acquire) != id)
        return false;
    out.kind = static_cast<key_kind>(sl.kind.load(std::memory_order_relaxed));
    out.pd = sl.pd.load(std::memory_order_relaxed);
    out.fn = sl.fn.load(std::memory_order_relaxed);
    out.addr = sl.addr.load(std::memory_order_relaxed);
    out.len = sl.len.load(std::memory_order_relaxed);
    // A slot reused meanwhile changes its id; the fields read may then belong to the new key.
    return sl.id.load(std::memory_order_acquire) == id;
}

uint32_t key_reserve_slot()
{
    table &t = tab();
    std::lock_guard<std::mutex> lk(t.mu);
    while (!t.free_slots.empty()) {
        uint32_t s = t.free_slots.back();
        t.free_slots.pop_back();
        if (t.slots[s].gen + 1 < (1u << (32 - slot_bits)))
            return s;
    }
    return 0;
}

uint32_t key_arm(uint32_t s, key_kind kind, ibv_pd *pd, sim_fn *fn, void *addr, uint64_t len)
{
    tab().slots[s].id.store(0, std::memory_order_release);
    return slot_publish(s, kind, pd, fn, addr, len);
}

void key_disarm(uint32_t s)
{
    tab().slots[s].id.store(0, std::memory_order_release);
}

void key_free_slot(uint32_t s)
{
    table &t = tab();
    std::lock_guard<std::mutex> lk(t.mu);
    t.slots[s].id.store(0, std::memory_order_release);
    t.free_slots.push_front(s);
}

} // namespace kestsim

// A queue pair of the simulated adapter on pd, for tests that hand one to a translation (the PD it names
// decides which key a zero-copy transfer needs).
extern "C" ibv_qp *kestsim_create_qp(ibv_pd *pd)
{
    if (!pd || !kestsim::verbs_is_pd(pd))
        return nullptr;
    return kestsim::verbs_create_qp(pd, nullptr);
}

extern "C" void kestsim_destroy_qp(ibv_qp *qp)
{
    if (qp)
        kestsim::verbs_destroy_qp(qp);
}
