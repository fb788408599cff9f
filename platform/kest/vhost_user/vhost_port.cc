// A virtio-blk function whose host is a vhost-user front-end (QEMU's vhost-user-blk-pci) on a unix socket.
// DPDK's vhost library speaks the protocol (memory table, vrings, kick and call eventfds, the back-end's
// request channel); this port turns its device events into what a host driver would write on the function
// (features, queue addresses, status, reset) and serves the configuration messages, which DPDK's library
// answers only for vDPA devices. The engine keeps polling the rings exactly as for a host process.
#include <rte_config.h>
#include <rte_eal.h>
#include <rte_errno.h>
#include <rte_lcore.h>
#include <rte_log.h>
#include <rte_vhost.h>

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kest/common/simlog.h"
#include "platform/kest/virtio/vctrl.h"

namespace kestsim::virtio {

namespace {

// Front-end message numbers and the configuration payload, as QEMU's vhost-user protocol defines them.
constexpr uint32_t vu_set_mem_table = 5;
constexpr uint32_t vu_get_queue_num = 17;
constexpr uint32_t vu_get_config = 24;
constexpr uint32_t vu_set_config = 25;
constexpr uint32_t vu_config_hdr = 12; // offset, size, flags
constexpr uint32_t vu_config_max = 256;
constexpr uint64_t vu_f_protocol_features = 1ull << VHOST_USER_F_PROTOCOL_FEATURES;

struct __attribute__((packed)) vu_msg {
    uint32_t request;
    uint32_t flags;
    uint32_t size; // of the payload
    union {
        uint64_t u64;
        struct __attribute__((packed)) {
            uint32_t offset;
            uint32_t size;
            uint32_t flags;
            uint8_t region[vu_config_max];
        } config;
    } payload;
};

// How long a stop waits for the requests in flight and then for the register poll to let go of the rings.
// Past it the rings are given up anyway (a stalled service must not hold the front-end forever).
constexpr auto stop_wait = std::chrono::seconds(30);

std::once_flag g_eal_once;
bool g_eal_ok = false;

std::string allowed_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
        return "0";
    std::string list;
    for (int i = 0; i < CPU_SETSIZE; i++)
        if (CPU_ISSET(i, &set))
            list += (list.empty() ? "" : ",") + std::to_string(i);
    return list.empty() ? "0" : list;
}

// DPDK's vhost library allocates from the EAL's heap. An SPDK application has brought the EAL up before any
// controller opens; a process without one (the simulator's own tests) gets a small heap-less one here.
bool eal_ready()
{
    std::call_once(g_eal_once, [] {
        if (rte_lcore_count() > 0) {
            g_eal_ok = true;
            return;
        }
        std::string lcores = "--lcores=0@(" + allowed_cpus() + ")";
        std::vector<std::string> args = {"kestsim", "--no-huge", "--no-pci", "--no-shconf", "--no-telemetry",
                                         lcores, "--log-level=*:error", "-m", "64"};
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        cpu_set_t saved;
        bool have_saved = sched_getaffinity(0, sizeof(saved), &saved) == 0;
        int rc = rte_eal_init(static_cast<int>(args.size()), argv.data());
        if (have_saved)
            sched_setaffinity(0, sizeof(saved), &saved);
        optind = 1;
        g_eal_ok = rc >= 0 || rte_errno == EALREADY;
        if (!g_eal_ok)
            simlog::warn("vhost-user: the EAL cannot start: %s", rte_strerror(rte_errno));
    });
    return g_eal_ok;
}

class vhost_port;

std::mutex g_ports_mu;
std::map<std::string, vhost_port *> g_ports; // by socket path

vhost_port *port_of(int vid);

class vhost_port final : public host_port {
public:
    vhost_port(vctrl *c, std::string path) : c_(c), path_(std::move(path)) {}

    ~vhost_port() override
    {
        closing_.store(true);
        if (registered_) {
            // Ends every connection (the device stops through device_down first) and removes the socket.
            rte_vhost_driver_unregister(path_.c_str());
            std::lock_guard<std::mutex> lk(g_ports_mu);
            g_ports.erase(path_);
        }
        free(mem_.load());
    }

    int start();

    uint8_t *host_ptr(uint64_t addr, uint64_t len) override
    {
        rte_vhost_memory *mem = mem_.load(std::memory_order_acquire);
        if (!mem || !len)
            return nullptr;
        uint64_t got = len;
        uint64_t va = rte_vhost_va_from_guest_pa(mem, addr, &got);
        return va && got == len ? reinterpret_cast<uint8_t *>(va) : nullptr;
    }

    // DPDK holds a ring's lock while it handles some messages (and calls us from there): a notification never
    // waits for it on the serving thread, it is owed and goes out at the end of a later pass.
    void notify_queue(uint16_t q) override
    {
        int vid = vid_.load(std::memory_order_acquire);
        if (vid >= 0 && q < max_rings)
            owed_[q].store(rte_vhost_vring_call_nonblock(vid, q) == -EAGAIN, std::memory_order_relaxed);
    }
    void poll(uint16_t q) override
    {
        if (q < max_rings && owed_[q].load(std::memory_order_relaxed))
            notify_queue(q);
    }

    void notify_config() override
    {
        // Held across the message so the connection cannot end under it.
        std::lock_guard<std::mutex> lk(conn_mu_);
        if (conn_vid_ >= 0 && rte_vhost_slave_config_change(conn_vid_, false) != 0)
            simlog::warn("vhost-user %s: the front-end took no configuration change", path_.c_str());
    }

    bool quiesced() const override { return quiesce_.load(std::memory_order_acquire); }
    void closing() override { closing_.store(true); }

    // DPDK's device events (its vhost thread, or the closing thread inside unregister).
    int connection_up(int vid);
    void connection_down(int vid);
    int device_up(int vid);
    void device_down(int vid);
    void ring_state(int vid, uint16_t q, bool ready);
    rte_vhost_msg_result before_msg(int vid, vu_msg &m);
    rte_vhost_msg_result after_msg(int vid, vu_msg &m);

private:
    template <typename Pred> bool wait_for(Pred done)
    {
        auto end = std::chrono::steady_clock::now() + stop_wait;
        while (!done()) {
            if (closing_.load() || std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
    uint64_t gpa_of(const rte_vhost_memory *mem, const void *p) const
    {
        uint64_t va = reinterpret_cast<uint64_t>(p);
        for (uint32_t i = 0; i < mem->nregions; i++) {
            const rte_vhost_mem_region &r = mem->regions[i];
            if (va >= r.host_user_addr && va - r.host_user_addr < r.size)
                return r.guest_phys_addr + (va - r.host_user_addr);
        }
        return 0;
    }

    vctrl *c_;
    std::string path_;
    bool registered_ = false;
    std::atomic<int> vid_{-1};                      // the running device: queue notifications go to it
    std::atomic<rte_vhost_memory *> mem_{nullptr}; // its memory table (read only while the queues are armed)
    std::atomic<bool> quiesce_{false}, closing_{false};
    static constexpr uint16_t max_rings = vio::max_queues;
    std::atomic<bool> owed_[max_rings] = {};
    std::mutex conn_mu_;
    int conn_vid_ = -1;         // the live connection: configuration changes go to it
    bool refusal_logged_ = false; // a second front-end was refused while this connection lives
    bool remap_restart_ = false; // a memory table change stopped the running device (DPDK's thread only)
    uint64_t armed_rings_ = 0;   // rings the running device was given (DPDK's thread only)
};

vhost_port *port_of(int vid)
{
    char path[PATH_MAX];
    if (rte_vhost_get_ifname(vid, path, sizeof(path)) != 0)
        return nullptr;
    std::lock_guard<std::mutex> lk(g_ports_mu);
    auto it = g_ports.find(path);
    return it == g_ports.end() ? nullptr : it->second;
}

rte_vhost_msg_result on_before_msg(int vid, void *msg)
{
    vhost_port *p = port_of(vid);
    return p ? p->before_msg(vid, *static_cast<vu_msg *>(msg)) : RTE_VHOST_MSG_RESULT_NOT_HANDLED;
}

rte_vhost_msg_result on_after_msg(int vid, void *msg)
{
    vhost_port *p = port_of(vid);
    return p ? p->after_msg(vid, *static_cast<vu_msg *>(msg)) : RTE_VHOST_MSG_RESULT_NOT_HANDLED;
}

const rte_vhost_user_extern_ops g_msg_ops = {on_before_msg, on_after_msg};

int on_new_connection(int vid)
{
    vhost_port *p = port_of(vid);
    return p ? p->connection_up(vid) : 0;
}

void on_destroy_connection(int vid)
{
    if (vhost_port *p = port_of(vid))
        p->connection_down(vid);
}

int on_new_device(int vid)
{
    vhost_port *p = port_of(vid);
    return p ? p->device_up(vid) : -1;
}

void on_destroy_device(int vid)
{
    if (vhost_port *p = port_of(vid))
        p->device_down(vid);
}

int on_vring_state_changed(int vid, uint16_t q, int enable)
{
    if (vhost_port *p = port_of(vid))
        p->ring_state(vid, q, enable != 0);
    return 0;
}

const rte_vhost_device_ops g_dev_ops = [] {
    rte_vhost_device_ops o{};
    o.new_device = on_new_device;
    o.destroy_device = on_destroy_device;
    o.vring_state_changed = on_vring_state_changed;
    o.new_connection = on_new_connection;
    o.destroy_connection = on_destroy_connection;
    return o;
}();

int vhost_port::start()
{
    if (!eal_ready())
        return -1;
    // A socket left by an earlier run would make the bind fail; anything else at the path stays.
    struct stat st;
    if (lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        unlink(path_.c_str());
    {
        std::lock_guard<std::mutex> lk(g_ports_mu);
        if (!g_ports.emplace(path_, this).second) {
            simlog::warn("vhost-user %s: the socket serves another function", path_.c_str());
            return -1;
        }
    }
    const char *p = path_.c_str();
    if (getenv("KEST_SIM_VHOST_DEBUG"))
        rte_log_set_level_pattern("lib.vhost.*", RTE_LOG_DEBUG);
    uint64_t proto = (1ull << VHOST_USER_PROTOCOL_F_MQ) | (1ull << VHOST_USER_PROTOCOL_F_REPLY_ACK) |
                     (1ull << VHOST_USER_PROTOCOL_F_SLAVE_REQ) | (1ull << VHOST_USER_PROTOCOL_F_CONFIG);
    if (rte_vhost_driver_register(p, 0) != 0) {
        std::lock_guard<std::mutex> lk(g_ports_mu);
        g_ports.erase(path_);
        simlog::warn("vhost-user %s: cannot register the socket", p);
        return -1;
    }
    registered_ = true;
    if (rte_vhost_driver_set_features(p, c_->features | vu_f_protocol_features) != 0 ||
        rte_vhost_driver_set_protocol_features(p, proto) != 0 ||
        rte_vhost_driver_callback_register(p, &g_dev_ops) != 0 || rte_vhost_driver_start(p) != 0) {
        simlog::warn("vhost-user %s: cannot start serving the socket", p);
        return -1;
    }
    simlog::info("vhost-user %s: virtio-blk %s waits for its front-end", p, c_->hdr()->bdf);
    return 0;
}

// One front-end at a time: a second one is refused (DPDK closes its socket at once, so its guest fails
// instead of waiting on a device that will never run) and the live one keeps its state.
int vhost_port::connection_up(int vid)
{
    std::lock_guard<std::mutex> lk(conn_mu_);
    if (conn_vid_ >= 0) {
        if (!refusal_logged_)
            simlog::warn("vhost-user %s: a second front-end connected while one is live; refused",
                         path_.c_str());
        refusal_logged_ = true;
        return -1;
    }
    rte_vhost_extern_callback_register(vid, const_cast<rte_vhost_user_extern_ops *>(&g_msg_ops), nullptr);
    conn_vid_ = vid;
    refusal_logged_ = false;
    return 0;
}

void vhost_port::connection_down(int vid)
{
    std::lock_guard<std::mutex> lk(conn_mu_);
    if (conn_vid_ == vid)
        conn_vid_ = -1;
}

// The front-end's driver went live: features, rings and status go where a host driver writes them.
int vhost_port::device_up(int vid)
{
    if (closing_.load() || vid_.load() >= 0)
        return -1;
    uint64_t features = 0;
    rte_vhost_memory *mem = nullptr;
    if (rte_vhost_get_negotiated_features(vid, &features) != 0 || rte_vhost_get_mem_table(vid, &mem) != 0)
        return -1;
    const mapping &m = c_->map();
    uint16_t nrings = rte_vhost_get_vring_num(vid);
    armed_rings_ = 0;
    for (uint32_t q = 0; q < c_->queues.size(); q++) {
        vio::queue_words &w = vio::queue(m, q);
        rte_vhost_vring vr{};
        if (q >= nrings || rte_vhost_get_vhost_vring(vid, static_cast<uint16_t>(q), &vr) != 0 || !vr.desc) {
            store(w.enable, uint16_t{0});
            continue;
        }
        store(w.size, vr.size);
        store(w.msix, static_cast<uint16_t>(q));
        store(w.desc, gpa_of(mem, vr.desc));
        store(w.driver, gpa_of(mem, vr.avail));
        store(w.device, gpa_of(mem, vr.used));
        store(w.enable, uint16_t{1});
        armed_rings_ |= 1ull << q;
    }
    store(vio::state(m).driver_feature, features & ~vu_f_protocol_features);
    free(mem_.exchange(mem, std::memory_order_acq_rel));
    quiesce_.store(false);
    vid_.store(vid, std::memory_order_release);
    store(vio::status_byte(m), uint8_t{KEST_VIRTIO_STATUS_ACKNOWLEDGE | KEST_VIRTIO_STATUS_DRIVER |
                                       KEST_VIRTIO_STATUS_FEATURES_OK | KEST_VIRTIO_STATUS_DRIVER_OK});
    simlog::info("vhost-user %s: front-end driver live on %d queues", path_.c_str(),
                 __builtin_popcountll(armed_rings_));
    return 0;
}

// The front-end stops the device (its driver reset, the VM stops, the connection ends, the memory changes):
// the requests in flight finish into the used rings, then the register poll lets go of the rings, and the
// ring indexes go back to the front-end before DPDK may unmap its memory.
void vhost_port::device_down(int vid)
{
    if (vid_.load() != vid)
        return;
    const mapping &m = c_->map();
    vio::state_words &s = vio::state(m);
    quiesce_.store(true);
    if (!wait_for([&] { return c_->outstanding.load() == 0; }) && !closing_.load())
        simlog::warn("vhost-user %s: requests still in flight at stop; the front-end resubmits them",
                     path_.c_str());
    // As a host driver's reset: status 0, then wait for the device to acknowledge it.
    store(vio::status_byte(m), uint8_t{0});
    uint32_t want = fetch_add(s.reset_count, 1u) + 1;
    if (load(s.dev_open) && !wait_for([&] { return load(s.reset_ack) == want; }) && !closing_.load())
        simlog::warn("vhost-user %s: the controller did not let go of the rings in time", path_.c_str());
    vid_.store(-1, std::memory_order_release);
    for (uint32_t q = 0; q < c_->queues.size(); q++) {
        if (!load(vio::queue(m, q).enable))
            continue;
        // Everything fetched has been answered: the front-end goes on from the used index.
        uint16_t used = c_->queues[q]->sw_used.load();
        rte_vhost_set_vring_base(vid, static_cast<uint16_t>(q), used, used);
        store(vio::queue(m, q).enable, uint16_t{0});
    }
    free(mem_.exchange(nullptr, std::memory_order_acq_rel));
    quiesce_.store(false);
    simlog::info("vhost-user %s: front-end driver stopped", path_.c_str());
}

// The device runs as soon as the rings set up so far are ready; a front-end that sets up its rings one after
// the other makes a further one ready later. The device restarts to take it in.
void vhost_port::ring_state(int vid, uint16_t q, bool ready)
{
    if (!ready || vid_.load() != vid || q >= c_->queues.size() || (armed_rings_ & (1ull << q)))
        return;
    rte_vhost_vring vr{};
    if (rte_vhost_get_vhost_vring(vid, q, &vr) != 0 || !vr.desc)
        return;
    device_down(vid);
    device_up(vid);
}

rte_vhost_msg_result vhost_port::before_msg(int vid, vu_msg &msg)
{
    switch (msg.request) {
    case vu_get_config: {
        uint32_t off = msg.payload.config.offset, len = msg.payload.config.size;
        if (msg.size < vu_config_hdr || len > vu_config_max || off > vio::devcfg_len || len > vio::devcfg_len - off)
            return RTE_VHOST_MSG_RESULT_ERR;
        // The device configuration as the controller last wrote it, one aligned word at a time.
        uint8_t cfg[vio::devcfg_len];
        const uint8_t *src = vio::devcfg(c_->map());
        for (uint32_t o = 0; o < sizeof(cfg); o += 4) {
            uint32_t v = load(*reinterpret_cast<const uint32_t *>(src + o));
            memcpy(cfg + o, &v, 4);
        }
        memcpy(msg.payload.config.region, cfg + off, len);
        msg.size = vu_config_hdr + len;
        return RTE_VHOST_MSG_RESULT_REPLY;
    }
    case vu_set_config:
        return RTE_VHOST_MSG_RESULT_OK; // nothing of the configuration is writable by the driver
    case vu_get_queue_num:
        msg.payload.u64 = c_->queues.size();
        msg.size = sizeof(msg.payload.u64);
        return RTE_VHOST_MSG_RESULT_REPLY;
    case vu_set_mem_table:
        // New mappings replace the old ones under the running device: stop it first, start it again after.
        if (vid_.load() == vid) {
            device_down(vid);
            remap_restart_ = true;
        }
        return RTE_VHOST_MSG_RESULT_NOT_HANDLED;
    default:
        return RTE_VHOST_MSG_RESULT_NOT_HANDLED;
    }
}

rte_vhost_msg_result vhost_port::after_msg(int vid, vu_msg &msg)
{
    if (msg.request == vu_set_mem_table && remap_restart_) {
        remap_restart_ = false;
        device_up(vid);
    }
    return RTE_VHOST_MSG_RESULT_NOT_HANDLED;
}

} // namespace

std::unique_ptr<host_port> open_port(vctrl *c)
{
    auto p = std::make_unique<vhost_port>(c, c->fn->id.vhost_socket);
    if (p->start() != 0)
        return nullptr;
    return p;
}

} // namespace kestsim::virtio
