// The vhost-user port of the virtio-blk library, driven by a small vhost-user front-end written in the test from
// QEMU's protocol description: negotiation, configuration messages, a memory table on a memfd at a guest
// address that is not its local one, split rings, call eventfds, the back-end's configuration-change message,
// a stop that hands back the ring index, and a new connection that goes on from it. Layouts and bits come from
// the kernel's uapi headers.
#include <linux/virtio_blk.h>
#include <linux/virtio_config.h>
#define VIRTIO_RING_NO_LEGACY
#include <linux/virtio_ring.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kest_virtio_blk_ctrl.h>
#include "platform/kest/tests/sim_env.h"
#include "platform/kest/tests/vblk_backend.h"

namespace {

// Front-end requests and flags of the protocol.
enum : uint32_t {
    get_features = 1, set_features = 2, set_owner = 3, set_mem_table = 5, set_vring_num = 8, set_vring_addr = 9,
    set_vring_base = 10, get_vring_base = 11, set_vring_kick = 12, set_vring_call = 13,
    get_protocol_features = 15, set_protocol_features = 16, get_queue_num = 17, set_vring_enable = 18,
    set_backend_req_fd = 21, get_config = 24,
};
constexpr uint32_t backend_config_change = 2; // on the back-end's request channel
constexpr uint32_t f_version = 1, f_reply = 4;
constexpr uint64_t f_protocol_features = 1ull << 30;
constexpr uint64_t pf_mq = 1ull << 0, pf_reply_ack = 1ull << 3, pf_backend_req = 1ull << 5, pf_config = 1ull << 9;

struct __attribute__((packed)) msg {
    uint32_t request = 0, flags = f_version, size = 0;
    uint8_t payload[4096] = {};
};

constexpr uint64_t disk_bytes = 4 << 20;
constexpr uint16_t qsize = 64;
constexpr uint64_t mem_size = 2 << 20;
constexpr uint64_t gpa_base = 0x40000000; // guest-physical; the local mapping is elsewhere

class frontend {
public:
    explicit frontend(const std::string &path)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
        for (int i = 0; i < 3000 && connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0; i++)
            usleep(10000);
    }
    ~frontend() { close(fd_); }

    bool send(uint32_t req, const void *payload, uint32_t size, const std::vector<int> &fds = {})
    {
        msg m;
        m.request = req;
        m.size = size;
        if (size)
            memcpy(m.payload, payload, size);
        iovec iov{&m, 12 + size};
        msghdr h{};
        h.msg_iov = &iov;
        h.msg_iovlen = 1;
        char ctl[CMSG_SPACE(8 * sizeof(int))] = {};
        if (!fds.empty()) {
            h.msg_control = ctl;
            h.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
            cmsghdr *c = CMSG_FIRSTHDR(&h);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
            memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
        }
        return sendmsg(fd_, &h, MSG_NOSIGNAL) == static_cast<ssize_t>(12 + size);
    }
    bool recv(msg &m) { return read_msg(fd_, m); }
    static bool read_msg(int fd, msg &m)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1 || read(fd, &m, 12) != 12 || m.size > sizeof(m.payload))
            return false;
        return m.size == 0 || read(fd, m.payload, m.size) == static_cast<ssize_t>(m.size);
    }
    uint64_t ask_u64(uint32_t req)
    {
        msg m;
        EXPECT_TRUE(send(req, nullptr, 0));
        EXPECT_TRUE(recv(m));
        EXPECT_EQ(m.request, req);
        EXPECT_EQ(m.flags & f_reply, f_reply);
        uint64_t v = 0;
        memcpy(&v, m.payload, sizeof(v));
        return v;
    }
    bool tell_u64(uint32_t req, uint64_t v, const std::vector<int> &fds = {}) { return send(req, &v, 8, fds); }
    bool tell_state(uint32_t req, uint32_t index, uint32_t num)
    {
        uint32_t s[2] = {index, num};
        return send(req, s, sizeof(s));
    }
    virtio_blk_config config()
    {
        struct __attribute__((packed)) {
            uint32_t offset, size, flags;
            virtio_blk_config cfg;
        } c{0, sizeof(virtio_blk_config), 0, {}};
        msg m;
        EXPECT_TRUE(send(get_config, &c, sizeof(c)));
        EXPECT_TRUE(recv(m));
        EXPECT_EQ(m.request, get_config);
        EXPECT_EQ(m.size, sizeof(c));
        memcpy(&c, m.payload, sizeof(c));
        return c.cfg;
    }

private:
    int fd_;
};

// A front-end that follows one that has just gone: until the back-end has seen the end of the earlier one, a new
// connection is turned away as a second front-end, so it connects again, as QEMU's reconnecting chardev does.
std::unique_ptr<frontend> connect_after(const std::string &path)
{
    for (int i = 0; i < 200; i++) {
        auto fe = std::make_unique<frontend>(path);
        msg m;
        if (fe->send(get_features, nullptr, 0) && fe->recv(m) && m.request == get_features)
            return fe;
        usleep(50000);
    }
    ADD_FAILURE() << "no front-end served after the earlier one went";
    return nullptr;
}

// Guest memory on a memfd, with one split ring per queue and data pages; addresses are guest-physical.
struct guest_mem {
    guest_mem()
    {
        fd = memfd_create("vhost-test-guest", 0);
        EXPECT_EQ(ftruncate(fd, mem_size), 0);
        base = static_cast<uint8_t *>(mmap(nullptr, mem_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        memset(base, 0, mem_size);
    }
    ~guest_mem()
    {
        munmap(base, mem_size);
        close(fd);
    }
    uint64_t ring_gpa(uint16_t q) const { return gpa_base + q * 0x10000ull; }
    uint8_t *at(uint64_t gpa) const { return base + (gpa - gpa_base); }
    vring_desc *desc(uint16_t q) const { return reinterpret_cast<vring_desc *>(at(ring_gpa(q))); }
    vring_avail *avail(uint16_t q) const { return reinterpret_cast<vring_avail *>(at(ring_gpa(q) + 0x1000)); }
    vring_used *used(uint16_t q) const { return reinterpret_cast<vring_used *>(at(ring_gpa(q) + 0x2000)); }
    uint64_t data_gpa(uint32_t slot) const { return gpa_base + 0x100000 + slot * 0x2000ull; }
    int fd;
    uint8_t *base;
};

class VhostUser : public ::testing::Test {
protected:
    VhostUser() : env(nullptr) {}
    void SetUp() override
    {
        sock = env.dir + "/vblk0.sock";
        std::string topo = R"({"managers": [{"name": "kestsim0", "types": ["virtio_blk"],
            "virtio_blk": [{"pf": 0, "vhost_user_socket": ")" + sock + R"("}]}]})";
        std::string path = env.dir + "/topology.json";
        FILE *f = fopen(path.c_str(), "w");
        fputs(topo.c_str(), f);
        fclose(f);
        setenv("KEST_SIM_CONFIG", path.c_str(), 1);
        ctx = kesttest::open_manager();
        ASSERT_NE(ctx, nullptr);
        pd = rdma_plat_alloc_pd(ctx->ibv_ctx);
        be.pd = pd;
        kest_virtio_blk_ctrl_attr a{};
        a.type = kest_pci_type::virtio_blk_pf;
        a.vf_index = -1;
        a.pd = pd;
        a.num_threads = 1;
        auto &r = a.regs.virtio_blk;
        r.features = offered;
        r.num_queues = 2;
        r.queue_size = qsize;
        r.capacity = disk_bytes / 512;
        r.size_max = 4096;
        r.seg_max = 8;
        r.blk_size = 512;
        ops = kesttest::vblk_backend::table();
        c = kest_virtio_blk_ctrl_open(ctx, &a, &ops, &be);
        ASSERT_NE(c, nullptr);
        // The service's pollers.
        poller = std::thread([this] {
            while (running) {
                kest_virtio_blk_ctrl_progress(c);
                kest_virtio_blk_ctrl_io_progress(c);
            }
        });
        for (auto &e : kick)
            e = eventfd(0, 0);
        for (auto &e : call)
            e = eventfd(0, EFD_NONBLOCK);
    }
    void TearDown() override
    {
        running = false;
        if (poller.joinable())
            poller.join();
        if (c) {
            EXPECT_EQ(kest_virtio_blk_ctrl_close(c), 0);
        }
        if (pd)
            rdma_plat_dealloc_pd(pd);
        if (ctx) {
            EXPECT_EQ(kest_close(ctx), 0);
        }
        for (int e : kick)
            close(e);
        for (int e : call)
            close(e);
    }

    // What QEMU does when the guest driver sets DRIVER_OK: features, memory, then every ring.
    // The controller doubles the capacity: the change reaches the front-end on its back-end channel, and its
    // configuration then shows it.
    void double_capacity_seen_by(frontend &fe, int channel)
    {
        union kest_init_regs regs{};
        regs.virtio_blk.capacity = 2 * disk_bytes / 512;
        ASSERT_EQ(kest_virtio_blk_ctrl_bar_setup(c, &regs, 16), 0);
        msg m;
        ASSERT_TRUE(frontend::read_msg(channel, m));
        EXPECT_EQ(m.request, backend_config_change);
        EXPECT_EQ(fe.config().capacity, 2 * disk_bytes / 512);
    }

    void start_device(frontend &fe, const uint16_t (&base_idx)[2])
    {
        ASSERT_TRUE(fe.tell_u64(set_features, negotiated | f_protocol_features));
        struct __attribute__((packed)) {
            uint32_t n, pad;
            uint64_t gpa, size, uaddr, offset;
        } table{1, 0, gpa_base, mem_size, reinterpret_cast<uint64_t>(mem.base), 0};
        ASSERT_TRUE(fe.send(set_mem_table, &table, sizeof(table), {mem.fd}));
        for (uint16_t q = 0; q < 2; q++) {
            ASSERT_TRUE(fe.tell_state(set_vring_num, q, qsize));
            ASSERT_TRUE(fe.tell_state(set_vring_base, q, base_idx[q]));
            struct __attribute__((packed)) {
                uint32_t index, flags;
                uint64_t desc, used, avail, log;
            } addr{q, 0, reinterpret_cast<uint64_t>(mem.desc(q)), reinterpret_cast<uint64_t>(mem.used(q)),
                   reinterpret_cast<uint64_t>(mem.avail(q)), 0};
            ASSERT_TRUE(fe.send(set_vring_addr, &addr, sizeof(addr)));
            ASSERT_TRUE(fe.tell_u64(set_vring_kick, q, {kick[q]}));
            ASSERT_TRUE(fe.tell_u64(set_vring_call, q, {call[q]}));
            ASSERT_TRUE(fe.tell_state(set_vring_enable, q, 1));
        }
    }

    // One block request on queue q through descriptors 0-2 of slot; true once the used ring has it, signalled
    // through the queue's call eventfd.
    uint8_t request(uint16_t q, uint32_t type, uint64_t sector, uint32_t len, uint32_t slot)
    {
        uint64_t hdr = mem.data_gpa(slot), data = hdr + 0x1000, status = hdr + 16;
        virtio_blk_outhdr h{type, 0, sector};
        memcpy(mem.at(hdr), &h, sizeof(h));
        *mem.at(status) = 0xff;
        uint16_t d0 = static_cast<uint16_t>((slot * 3) % qsize);
        vring_desc *d = mem.desc(q);
        d[d0] = {hdr, sizeof(h), VRING_DESC_F_NEXT, static_cast<uint16_t>(d0 + 1)};
        d[d0 + 1] = {data, len, static_cast<uint16_t>(VRING_DESC_F_NEXT | (type == VIRTIO_BLK_T_IN ? VRING_DESC_F_WRITE : 0)),
                     static_cast<uint16_t>(d0 + 2)};
        d[d0 + 2] = {status, 1, VRING_DESC_F_WRITE, 0};
        vring_avail *a = mem.avail(q);
        std::atomic_ref<uint16_t> used_idx(mem.used(q)->idx);
        uint16_t before = used_idx.load();
        a->ring[a->idx % qsize] = d0;
        std::atomic_ref<uint16_t>(a->idx).fetch_add(1, std::memory_order_release);
        pollfd p{call[q], POLLIN, 0};
        for (int i = 0; i < 100 && used_idx.load(std::memory_order_acquire) == before; i++) {
            if (poll(&p, 1, 100) == 1) {
                uint64_t v;
                EXPECT_EQ(read(call[q], &v, 8), 8);
                notified[q]++;
            }
        }
        EXPECT_NE(used_idx.load(), before) << "no completion on queue " << q;
        return *mem.at(status);
    }

    static constexpr uint64_t offered = 1ull << VIRTIO_F_VERSION_1 | 1ull << VIRTIO_BLK_F_SIZE_MAX |
                                        1ull << VIRTIO_BLK_F_SEG_MAX | 1ull << VIRTIO_BLK_F_BLK_SIZE |
                                        1ull << VIRTIO_BLK_F_MQ | 1ull << VIRTIO_BLK_F_FLUSH;
    static constexpr uint64_t negotiated = 1ull << VIRTIO_F_VERSION_1 | 1ull << VIRTIO_BLK_F_BLK_SIZE |
                                           1ull << VIRTIO_BLK_F_MQ;
    kesttest::sim_env env;
    std::string sock;
    kest_context *ctx = nullptr;
    ibv_pd *pd = nullptr;
    kesttest::vblk_backend be{disk_bytes, 512};
    kest_virtio_blk_dev_ops ops{};
    kest_virtio_blk_ctrl *c = nullptr;
    std::atomic<bool> running{true};
    std::thread poller;
    guest_mem mem;
    int kick[2] = {-1, -1}, call[2] = {-1, -1};
    int notified[2] = {0, 0};
};

TEST_F(VhostUser, NegotiationAndConfigurationMessagesShowTheController)
{
    frontend fe(sock);
    uint64_t features = fe.ask_u64(get_features);
    EXPECT_EQ(features, offered | f_protocol_features);
    uint64_t proto = fe.ask_u64(get_protocol_features);
    for (uint64_t bit : {pf_mq, pf_reply_ack, pf_backend_req, pf_config})
        EXPECT_TRUE(proto & bit) << std::hex << proto;
    ASSERT_TRUE(fe.tell_u64(set_protocol_features, pf_mq | pf_config | pf_backend_req));
    EXPECT_EQ(fe.ask_u64(get_queue_num), 2u);
    ASSERT_TRUE(fe.send(set_owner, nullptr, 0));
    virtio_blk_config cfg = fe.config();
    EXPECT_EQ(cfg.capacity, disk_bytes / 512);
    EXPECT_EQ(cfg.size_max, 4096u);
    EXPECT_EQ(cfg.seg_max, 8u);
    EXPECT_EQ(cfg.blk_size, 512u);
    EXPECT_EQ(cfg.num_queues, 2u);

    // A capacity change reaches the front-end on the back-end's channel; the configuration then shows it.
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
    uint64_t zero = 0;
    ASSERT_TRUE(fe.send(set_backend_req_fd, &zero, 8, {sp[1]}));
    close(sp[1]);
    EXPECT_EQ(fe.config().capacity, disk_bytes / 512); // the channel is set up once this has an answer
    double_capacity_seen_by(fe, sp[0]);
    close(sp[0]);
}

// A second front-end on the socket of a live one is turned away at once; the live one keeps its channel for
// configuration changes, and once it goes the next front-end is served.
TEST_F(VhostUser, SecondFrontEndIsRefusedAndTheLiveOneKeepsItsConfigurationChannel)
{
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
    {
        frontend fe(sock);
        EXPECT_NE(fe.ask_u64(get_features), 0u);
        ASSERT_TRUE(fe.tell_u64(set_protocol_features, pf_mq | pf_config | pf_backend_req));
        ASSERT_TRUE(fe.send(set_owner, nullptr, 0));
        uint64_t zero = 0;
        ASSERT_TRUE(fe.send(set_backend_req_fd, &zero, 8, {sp[1]}));
        close(sp[1]);
        EXPECT_EQ(fe.config().capacity, disk_bytes / 512);
        for (int round = 0; round < 2; round++) {
            frontend second(sock);
            msg m;
            // The back-end closed it: the question gets no answer, the socket reads end-of-file.
            second.send(get_features, nullptr, 0);
            EXPECT_FALSE(second.recv(m)) << "round " << round;
        }
        double_capacity_seen_by(fe, sp[0]);
    }
    close(sp[0]);
    // The live one has gone: the next one is served.
    std::unique_ptr<frontend> next = connect_after(sock);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->config().capacity, 2 * disk_bytes / 512);
}

TEST_F(VhostUser, RingsInGuestMemoryServeRequestsAndGoOnAfterAStopAndANewConnection)
{
    std::vector<uint8_t> pattern(4096);
    for (size_t i = 0; i < pattern.size(); i++)
        pattern[i] = static_cast<uint8_t>(i * 7 + 3);
    {
        frontend fe(sock);
        EXPECT_NE(fe.ask_u64(get_features), 0u);
        ASSERT_TRUE(fe.tell_u64(set_protocol_features, pf_mq | pf_config));
        ASSERT_TRUE(fe.send(set_owner, nullptr, 0));
        start_device(fe, {0, 0});
        // A write on queue 1 lands in the backend; a read on queue 0 brings it back.
        memcpy(mem.at(mem.data_gpa(0) + 0x1000), pattern.data(), pattern.size());
        EXPECT_EQ(request(1, VIRTIO_BLK_T_OUT, 24, 4096, 0), VIRTIO_BLK_S_OK);
        // The used ring is seen through another mapping than the one the device wrote; the backend's own
        // counter orders its copy before this read.
        EXPECT_EQ(be.ops.load(), 1u);
        EXPECT_EQ(memcmp(be.disk.data() + 24 * 512, pattern.data(), pattern.size()), 0);
        EXPECT_EQ(request(0, VIRTIO_BLK_T_IN, 24, 4096, 1), VIRTIO_BLK_S_OK);
        EXPECT_EQ(memcmp(mem.at(mem.data_gpa(1) + 0x1000), pattern.data(), pattern.size()), 0);
        // Beyond the capacity: an error status, not a device failure.
        EXPECT_EQ(request(0, VIRTIO_BLK_T_IN, disk_bytes / 512, 4096, 2), VIRTIO_BLK_S_IOERR);
        EXPECT_GT(notified[0], 0);
        EXPECT_GT(notified[1], 0);
        EXPECT_EQ(mem.used(0)->ring[0].id, 3u); // the head of slot 1's chain
        // The front-end stops the device: each ring's index comes back once the device has let go.
        for (uint16_t q = 0; q < 2; q++) {
            ASSERT_TRUE(fe.tell_state(get_vring_base, q, 0));
            msg m;
            ASSERT_TRUE(fe.recv(m));
            uint32_t st[2];
            memcpy(st, m.payload, sizeof(st));
            EXPECT_EQ(st[0], q);
            EXPECT_EQ(st[1], q == 0 ? 2u : 1u);
        }
        EXPECT_TRUE(kest_virtio_ctrl_is_stopped(c));
    }
    // A new connection (a restarted front-end) starts from those indexes and serves the next request.
    std::unique_ptr<frontend> next = connect_after(sock);
    ASSERT_TRUE(next);
    frontend &fe = *next;
    ASSERT_TRUE(fe.tell_u64(set_protocol_features, pf_mq | pf_config));
    ASSERT_TRUE(fe.send(set_owner, nullptr, 0));
    start_device(fe, {2, 1});
    memset(mem.at(mem.data_gpa(3) + 0x1000), 0, 4096);
    EXPECT_EQ(request(1, VIRTIO_BLK_T_IN, 24, 4096, 3), VIRTIO_BLK_S_OK);
    EXPECT_EQ(memcmp(mem.at(mem.data_gpa(3) + 0x1000), pattern.data(), pattern.size()), 0);
    EXPECT_EQ(mem.used(1)->idx, 2u);
    EXPECT_FALSE(kest_virtio_ctrl_is_stopped(c));
}

} // namespace
