// Inner objects of the simulated adapter.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <kest.h>
#include "platform/kest/common/layout.h"
#include "platform/kest/common/topology.h"
#include "platform/kest/lib/kestsim.h"

namespace kestsim {

// A public record followed by a pointer to its inner object (pointer-interconvertible with the record).
template <typename Pub, typename Impl> struct node {
    Pub pub;
    Impl *impl;
    static node *of(const Pub *p) { return reinterpret_cast<node *>(const_cast<Pub *>(p)); }
};

// ---- faults, misuse, strict ----
enum class knob : int {
    open,
    open_device,
    create_sq,
    create_cq,
    create_sq_be,
    create_namespace,
    create_ctrl_counters,
    create_sq_counters,
    dma_q_create,
    get_fw_qp,
    cross_mkey,
    reg_mr,
    hotplug_pf,
    modify_sq,
    init_device,
    virtio_open,
    query,
    modify,
    dma,
    dma_fail_every,
    dma_refuse,
    send_busy,
    send_slots,
    delay,
    fe_only,
    counters,
    state_save,
    count_
};
bool fault_hit(knob k);          // while armed, counts one call; true when it is the armed Nth
uint64_t fault_value(knob k);    // the armed value (send_slots, delay, fe_only), 0 = off
bool dma_fault_hit();            // dma:N and dma_fail_every:K
bool send_busy_hit();            // consumes one of send_busy:K

enum class misuse_kind { threads, destroy_busy, teardown_order, use_after_free, comp_count, cqe_phase, bad_value };
void report_misuse(misuse_kind k, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// One object, one thread at a time; re-entry on the owning thread is allowed.
struct owner_word {
    std::atomic<uint64_t> owner{0};
    uint32_t depth = 0;
};
uint64_t this_thread_id();
class scoped_owner {
public:
    scoped_owner(owner_word &w, const char *what, const void *obj, const char *call);
    ~scoped_owner();
    bool ok() const { return owned_; } // false: another thread is inside a call on the object
    scoped_owner(const scoped_owner &) = delete;
    scoped_owner &operator=(const scoped_owner &) = delete;

private:
    owner_word &w_;
    bool owned_ = false;
};

constexpr uint32_t magic_live = 0x4b455354;  // "KEST"
constexpr uint32_t magic_dead = 0xdeadbeef;

// Handles are poisoned at destroy and kept for a while, so a late use reads the poison.
void quarantine(void *obj, void (*free_fn)(void *));
bool check_live(const void *obj, uint32_t magic, const char *call);

// ---- keys ----
enum class key_kind : uint32_t { none, mr, cross, command };
struct sim_fn;
struct key_view {
    key_kind kind;
    ibv_pd *pd;
    sim_fn *fn;    // cross / command
    uint8_t *addr; // mr: local start
    uint64_t len;  // mr: length
};
uint32_t key_create(key_kind kind, ibv_pd *pd, sim_fn *fn, void *addr, uint64_t len);
void key_destroy(uint32_t id);
bool key_lookup(uint32_t id, key_view &out);
// Slots a DMA queue keeps for its command keys: armed per command (a new id each time), no lock.
uint32_t key_reserve_slot(); // 0 when the table is full
uint32_t key_arm(uint32_t slot, key_kind kind, ibv_pd *pd, sim_fn *fn, void *addr, uint64_t len);
void key_disarm(uint32_t slot);
void key_free_slot(uint32_t slot);

// ---- verbs provider ----
struct sim_device_info {
    std::string name;
    bool manager;
    manager_desc desc; // managers only
};
bool verbs_device_info(ibv_device *dev, sim_device_info &out); // false: not ours
ibv_context *verbs_open(ibv_device *dev);
int verbs_close(ibv_context *ctx);
bool verbs_is_pd(const ibv_pd *pd);
ibv_qp *verbs_create_qp(ibv_pd *pd, void *owner);
void verbs_destroy_qp(ibv_qp *qp);
void *verbs_qp_owner(const ibv_qp *qp);
void verbs_register();

// ---- contexts and functions ----
struct sim_ctx;
struct sim_dev;
using pci_node = node<kest_pci, sim_fn>;

// A controller's set is counted by every SQ of the device, each from its own poller: one line per SQ shard, so
// pollers never share a line; a query sums the shards (the fields wrap at their width either way).
struct counter_set {
    static constexpr uint32_t shards = 16;
    struct alignas(64) shard {
        std::atomic<uint32_t> units_read{0}, units_written{0};
        std::atomic<uint16_t> read_cmds{0}, write_cmds{0};
    };
    uint32_t magic = magic_live;
    uint32_t id = 0;
    bool is_sq = false;
    std::atomic<bool> destroyed{false};
    void *pub = nullptr; // node<kest_nvme_ctrl_counters|kest_nvme_sq_counters, counter_set>
    sim_ctx *ctx = nullptr;
    shard part[shards];
    void add(uint32_t sq_id, bool write, uint32_t units);
};

struct sim_fn {
    uint32_t magic = magic_live;
    sim_ctx *ctx = nullptr;
    fn_identity id;
    mapping map;
    sim_fn *parent = nullptr;
    std::vector<sim_fn *> vfs; // every total VF
    pci_node *rec = nullptr;    // current public record
    sim_dev *dev = nullptr;     // open device
    fn_header *hdr() const { return map.hdr(); }
    bool usable() const { return load(hdr()->enabled) && load(hdr()->plugged); }
};

struct sim_ctx {
    uint32_t magic = magic_live;
    node<kest_context, sim_ctx> n;
    manager_desc desc;
    std::string dir;
    std::mutex mu;
    std::vector<sim_fn *> pfs[3]; // by kind slot, position = PF index
    std::vector<std::unique_ptr<sim_fn>> fns;
    std::vector<pci_node *> records; // every record made, freed at close
    std::vector<kest_pci **> vf_arrays;
    std::vector<std::unique_ptr<counter_set>> counters;
    std::atomic<int> open_devices{0};
    uint32_t next_counter_id = 1;
    uint32_t hotplugged = 0;
};

int kind_slot(fn_kind k);
// The device side's claim on a function while a device or virtio controller is open on it: 0, or -16 when another
// live process holds it (logged, naming that process and the simulator directory), or -errno.
int fn_claim(const sim_fn *fn);
void fn_release(const sim_fn *fn);
sim_ctx *ctx_of_ibv(const ibv_context *ibv);
pci_node *make_record(sim_fn *fn);
sim_fn *fn_of(kest_pci *pci);

} // namespace kestsim

// Opaque handles of the library header, defined here.
struct kest_nvme_cq {
    uint32_t magic = kestsim::magic_live;
    kestsim::sim_dev *dev = nullptr;
    uint32_t id = 0;
    uint64_t base = 0;
    uint16_t entries = 0;
    uint16_t vector = 0;
    bool no_irq = false;
    kest_nvme_q_type type = kest_nvme_q_type::sqe_only;
    std::atomic<int> paired_sqs{0};
    std::atomic_flag lock = ATOMIC_FLAG_INIT;
    uint32_t tail = 0;     // next entry written
    uint32_t reserved = 0; // posted or reserved, not yet released by the host head
    uint32_t last_head = 0;
    uint8_t phase = 1;
    uint32_t epoch = 0;
    uint8_t *ring = nullptr; // the whole ring inside the host window (it never moves), else each entry is checked
};

struct kest_nvme_sq {
    uint32_t magic = kestsim::magic_live;
    kestsim::sim_dev *dev = nullptr;
    uint32_t id = 0;
    uint64_t base = 0;
    uint16_t entries = 0;
    kest_nvme_q_type type = kest_nvme_q_type::sqe_only;
    kest_nvme_cq *cq = nullptr;
    kestsim::counter_set *counters = nullptr;
    uint32_t epoch = 0;
    const uint8_t *ring = nullptr; // as the CQ's
    uint32_t fetch_head = 0;
    uint32_t last_tail = 0;
    bool faulted = false;
    bool fe_only = false;
    ibv_qp *qp = nullptr; // linked queue pair
    void *dmaq = nullptr; // sim_dmaq when the queue pair is a DMA queue's
    kest_nvme_sq_be *be = nullptr;
    kestsim::owner_word owner;
};

struct kest_nvme_sq_be {
    uint32_t magic = kestsim::magic_live;
    kest_nvme_sq *sq = nullptr;
};

struct kest_nvme_namespace {
    uint32_t magic = kestsim::magic_live;
    kestsim::sim_dev *dev = nullptr;
    nvme_ns_create_params params{};
};

namespace kestsim {

struct sim_dev {
    uint32_t magic = magic_live;
    node<kest_device, sim_dev> n;
    sim_ctx *ctx = nullptr;
    sim_fn *fn = nullptr;
    kest_device_attr attr{};
    uint8_t image[64] = {};
    std::mutex mu; // query, modify, namespaces, counters
    std::atomic<bool> initialised{false};
    std::atomic<int> live_sqs{0}, live_cqs{0}, live_ns{0};
    uint32_t max_nsid = 0;
    std::unique_ptr<std::atomic<uint8_t>[]> ns_shift; // by source NSID, 0 = none
    counter_set *ctrl_counters = nullptr;
    owner_word owner;
};

// Posts one CQE on the device side (used by the DMA queue at retire). false when it was dropped.
bool cq_reserve(kest_nvme_cq *cq);
void cq_unreserve(kest_nvme_cq *cq);
void cq_post(kest_nvme_cq *cq, const uint8_t *cqe);

} // namespace kestsim
