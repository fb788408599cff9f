/*
 * Plays the host's part for one simulated function by working directly on the mapping it shares
 * with the service. open() turns a name into a path, maps that file and claims it by storing this
 * process's pid in the header; the destructor gives the claim back. Register, doorbell, interrupt
 * and hotplug calls then load or store words in that mapping. Buffers come from the mapping's
 * memory area, but the list of free ranges lives in this object under mu_.
 */
#include "platform/kest/host/host.h"

#include "platform/kest/common/owner.h"
#include "platform/kest/common/topology.h"

#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nvme/types.h>

namespace kesthost {

using kestsim::load;
using kestsim::store;

// Accepts "sim0/pf1" and "sim0/pf1vf3"; the second gives manager sim0, pf 1, vf 3. Anything else
// returns -22, possibly with manager already overwritten.
int parse_function_name(std::string_view name, std::string &manager, uint32_t &pf, bool &is_vf, uint32_t &vf)
{
    size_t slash = name.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash > 63)
        return -22;
    manager = std::string(name.substr(0, slash));
    for (char c : manager)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.')
            return -22;
    std::string rest(name.substr(slash + 1));
    unsigned a = 0, b = 0;
    int used = 0;
    // %n is not counted in sscanf's result, so the test is for 2 numbers. Comparing used with the
    // full length rejects trailing text such as "pf1vf3x".
    if (sscanf(rest.c_str(), "pf%uvf%u%n", &a, &b, &used) == 2 && used == static_cast<int>(rest.size())) {
        pf = a;
        vf = b;
        is_vf = true;
        return 0;
    }
    used = 0;
    if (sscanf(rest.c_str(), "pf%u%n", &a, &used) == 1 && used == static_cast<int>(rest.size())) {
        pf = a;
        vf = 0;
        is_vf = false;
        return 0;
    }
    return -22;
}

// Returns null with the reason in *err, which may be omitted: -22 for a bad name or kind, -16 when
// another live process holds the function. force skips only the holder check.
std::unique_ptr<function> function::open(std::string_view name, kind k, int *err, bool force)
{
    int dummy;
    int &rc = err ? *err : dummy;
    std::string manager;
    uint32_t pf, vf;
    bool is_vf;
    rc = parse_function_name(name, manager, pf, is_vf, vf);
    if (rc)
        return nullptr;
    kestsim::fn_kind fk = k == kind::nvme         ? kestsim::fn_kind::nvme
                          : k == kind::virtio_blk ? kestsim::fn_kind::vblk
                                                  : kestsim::fn_kind::vfs;
    std::unique_ptr<function> f(new function);
    std::string path = kestsim::fn_path(manager, fk, pf, is_vf, vf);
    rc = kestsim::map_existing(path, f->map_);
    if (rc == -ENOENT) {
        // The host came first: create the file from the topology, as the service would.
        kestsim::topology t;
        std::string e;
        const kestsim::fn_identity *id = nullptr;
        if (kestsim::load_topology(t, e) == 0)
            for (auto &m : t.managers)
                if (m.name == manager && pf < m.pfs(fk).size()) {
                    const kestsim::fn_desc &d = m.pfs(fk)[pf];
                    id = !is_vf ? &d.id : vf < d.vfs.size() ? &d.vfs[vf].id : nullptr;
                }
        // With no matching manager, PF or VF, id stays null and rc keeps -ENOENT, so no file is
        // created.
        if (id)
            rc = kestsim::map_function(path, id, f->map_);
    }
    if (rc)
        return nullptr;
    kestsim::fn_header *h = f->map_.hdr();
    if (h->kind != static_cast<uint32_t>(fk)) {
        rc = -22;
        return nullptr;
    }
    uint32_t holder = load(h->host_pid);
    pid_t me = getpid();
    // Signal 0 delivers nothing and only probes the pid, so a claim left by a process that has
    // exited does not block a new host.
    if (!force && holder && holder != static_cast<uint32_t>(me) && kill(static_cast<pid_t>(holder), 0) == 0) {
        rc = -16;
        return nullptr;
    }
    store(h->host_pid, static_cast<uint32_t>(me));
    f->path_ = path;
    // The free list maps offset to length, relative to mem_base, and starts as one range over the
    // whole memory.
    f->free_[0] = h->mem_size;
    rc = 0;
    return f;
}

function::~function()
{
    // Let the next host in, whichever process it is.
    if (!map_.base)
        return;
    uint32_t me = static_cast<uint32_t>(getpid());
    // Clears the claim only if it is still ours; after a forced takeover the new holder's pid
    // stays. It must precede the unmap, since the header is in the mapping.
    std::atomic_ref<uint32_t>(map_.hdr()->host_pid).compare_exchange_strong(me, 0u);
    kestsim::unmap_function(map_);
}

static bool host_writable(uint32_t off)
{
    switch (off) {
    case NVME_REG_INTMS:
    case NVME_REG_INTMC:
    case NVME_REG_CC:
    case NVME_REG_NSSR:
    case NVME_REG_AQA:
    case NVME_REG_ASQ:
    case NVME_REG_ACQ:
        return true;
    default:
        return false;
    }
}

uint32_t function::read32(uint32_t off) const
{
    return load(map_.reg32(off));
}

uint64_t function::read64(uint32_t off) const
{
    return load(map_.reg64(off));
}

int function::write32(uint32_t off, uint32_t v)
{
    // ASQ and ACQ are 64 bits wide and go through write64. A refused write returns -1 and leaves
    // the register unchanged.
    if (!host_writable(off) || off == NVME_REG_ASQ || off == NVME_REG_ACQ)
        return -1;
    store(map_.reg32(off), v);
    return 0;
}

int function::write64(uint32_t off, uint64_t v)
{
    if (off != NVME_REG_ASQ && off != NVME_REG_ACQ)
        return -1;
    store(map_.reg64(off), v);
    return 0;
}

// Skips the host_writable check, so it can also set registers that write32 refuses.
void function::poke_reg32(uint32_t off, uint32_t v)
{
    store(map_.reg32(off), v);
}

void function::poke_reg64(uint32_t off, uint64_t v)
{
    store(map_.reg64(off), v);
}

void function::ring_sq_tail(uint16_t qid, uint32_t tail)
{
    store(map_.sq_tail_db(qid), tail);
}

void function::ring_cq_head(uint16_t qid, uint32_t head)
{
    store(map_.cq_head_db(qid), head);
}

uint32_t function::irq_count(uint16_t vector) const
{
    if (vector >= kestsim::max_vectors)
        return 0;
    return load(map_.irq()[vector].count);
}

// Pass as seen a count read before starting the work: an interrupt that arrives in between then
// ends the wait at once. Returns 0 once the count differs, -110 on timeout.
int function::wait_vector(uint16_t vector, uint32_t seen, int timeout_ms)
{
    if (vector >= kestsim::max_vectors)
        return -22;
    kestsim::irq_word &w = map_.irq()[vector];
    timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += timeout_ms / 1000;
    // For 2500 ms from 0.7 s past a second, this gives 1200000000 ns, which carries into 3 s and
    // 200000000 ns.
    end.tv_nsec += (timeout_ms % 1000) * 1000000L;
    if (end.tv_nsec >= 1000000000L) {
        end.tv_sec++;
        end.tv_nsec -= 1000000000L;
    }
    kestsim::fetch_add(w.waiters, 1u);
    int rc = 0;
    while (load(w.count) == seen) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long left_ns = (end.tv_sec - now.tv_sec) * 1000000000L + (end.tv_nsec - now.tv_nsec);
        if (left_ns <= 0) {
            rc = -110;
            break;
        }
        // Bounded slices: a wake-up lost to a dead service still ends in time.
        timespec slice{0, left_ns < 10000000L ? left_ns : 10000000L};
        // The kernel compares count with seen again before sleeping, so a change since the load is
        // not missed. The result can be ignored because the loop rechecks both count and time.
        syscall(SYS_futex, &w.count, FUTEX_WAIT, seen, &slice, nullptr, 0);
    }
    // Adding ~0u wraps around to subtract 1.
    kestsim::fetch_add(w.waiters, ~0u);
    return rc;
}

// First fit over the free ranges, returning zeroed memory, or -12 when no single range is large
// enough.
int function::alloc(size_t len, size_t align, host_buf &out)
{
    if (len == 0)
        return -22;
    if (align < 64)
        align = 64;
    std::lock_guard<std::mutex> lk(mu_);
    for (auto it = free_.begin(); it != free_.end(); ++it) {
        // Taking 200 bytes at alignment 64 from the range 100 to 4096 starts at 128, leaving 28
        // bytes at 100 and 3768 at 328.
        uint64_t start = (it->first + align - 1) / align * align;
        uint64_t end = it->first + it->second;
        if (start + len > end)
            continue;
        uint64_t off = it->first, flen = it->second;
        free_.erase(it);
        if (start > off)
            free_[off] = start - off;
        if (start + len < off + flen)
            free_[start + len] = off + flen - (start + len);
        out.haddr = map_.hdr()->mem_base + start;
        out.ptr = map_.mem() + start;
        out.len = len;
        memset(out.ptr, 0, len);
        return 0;
    }
    return -12;
}

// Merges with both neighbours: with 0+100 and 300+50 free, returning 100+200 leaves one range
// 0+350. The buffer must carry the haddr and len that alloc set.
void function::free(const host_buf &b)
{
    if (!b.ptr)
        return;
    std::lock_guard<std::mutex> lk(mu_);
    uint64_t off = b.haddr - map_.hdr()->mem_base, len = b.len;
    auto next = free_.lower_bound(off);
    if (next != free_.end() && off + len == next->first) {
        len += next->second;
        free_.erase(next);
    }
    auto prev = free_.lower_bound(off);
    if (prev != free_.begin()) {
        --prev;
        if (prev->first + prev->second == off) {
            prev->second += len;
            return;
        }
    }
    free_[off] = len;
}

// Disabling clears the flag before resetting the registers; enabling changes only the flag.
void function::set_enabled(bool on)
{
    kestsim::fn_header *h = map_.hdr();
    if (!on) {
        store(h->enabled, 0u);
        kestsim::reset_nvme_regs(map_, h->kind == static_cast<uint32_t>(kestsim::fn_kind::nvme));
    } else {
        store(h->enabled, 1u);
    }
}

void function::controller_reset()
{
    kestsim::reset_nvme_regs(map_, false);
}

// Refused on a VF; 0 up to and including total_vfs is accepted.
int function::set_num_vfs(uint16_t n)
{
    kestsim::fn_header *h = map_.hdr();
    if (h->is_vf || n > h->total_vfs)
        return -22;
    store(h->num_vfs, uint32_t(n));
    return 0;
}

// Moves the state from 2 to 3 in one atomic step; in any other state it returns -22 and changes
// nothing.
int function::ack_unplug()
{
    uint32_t expect = 2;
    return std::atomic_ref<uint32_t>(map_.hdr()->hotplug_state).compare_exchange_strong(expect, 3u) ? 0 : -22;
}

uint32_t function::hotplug_state() const
{
    return load(map_.hdr()->hotplug_state);
}

pid_t function::served_by() const
{
    return kestsim::owner_pid(path_);
}

} // namespace kesthost
