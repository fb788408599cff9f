// The NVMe-oF backend controller over the in-process target: bring-up, keep-alive, namespaces, hostile
// identify data, stops in the middle of things, and the endpoint's slots.
#include <dirent.h>
#include <errno.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "nvmf/nvmf_le.h"
#include "foundation/config.h"
#include "nvmf/nvmf_emu_ctrl.h"
#include "tests/io/fake_dev.h"
#include "tests/nvmf/nvmf_fixture.h"

// The device layer's queue-pair link is not part of this stand-in; no queue here is offloaded.
int nvme_emu_attach_sq_qp(nvme_emu_dev *, uint32_t, ibv_qp *) { return -1; }
// Fails in the same way as the attach above it, so code that tried to link a queue here would get
// an error and not a silent success.
int nvme_emu_detach_sq_qp(nvme_emu_dev *, uint32_t) { return -1; }

namespace {


// Counts the entries of /proc/self/task, where Linux keeps one directory per live thread; "." and
// ".." are skipped. A count of 0 means the directory could not be opened, since the calling thread
// is otherwise counted itself.
int threads_now()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                n++;
        closedir(d);
    }
    return n;
}

// Polls a condition that another thread will make true. It returns at the first success, otherwise
// after about ms sleeps of 1 ms and one last try, so even ms = 0 evaluates f once. f may run
// thousands of times and must take its own locks; none is held over the sleep, which lets the
// other thread progress.
template <typename F> bool eventually(F f, int ms = 60000)
{
    for (int i = 0; i < ms; i++) {
        if (f())
            return true;
        usleep(1000);
    }
    return f();
}

// A controller wired to an in-process target, with a log of the namespace callbacks. Creation does
// not start it: a test adjusts the target and driver first, then calls nvmf_emu_start_ctrl. If
// creation fails, ctrl stays null, which is why the tests check it before anything else.
struct backend_env {
    nvme_driver drv{};
    nvme_emu_ep ep{};
    nvme_emu_dev emu{}; // only the namespace callbacks' context is used
    nvmf_test_target target;
    nvmf_emu_ctrl *ctrl = nullptr;
    std::mutex mu;
    std::vector<std::string> events;

    explicit backend_env(int num_queues = 4)
    {
        // The count includes the admin queue, which is queue 0. With the default of 4 the IO queue
        // ids are 1 to 3, and creating queue 4 is refused.
        drv.num_queues = num_queues;
        ep.driver = &drv;
        ep.type = NVME_EMU_EP_NVMF_RDMA;
        ep.adrfam = NVMF_RDMA_ADRFAM_IPV4;
        snprintf(ep.subnqn, sizeof(ep.subnqn), "%s", target.subnqn.c_str());
        snprintf(ep.traddr, sizeof(ep.traddr), "192.0.2.1");
        snprintf(ep.trsvcid, sizeof(ep.trsvcid), "4420");
        snprintf(ep.hostnqn, sizeof(ep.hostnqn), "nqn.2024-01.io.qorv:backend-test");
        if (nvmf_emu_create_ctrl(&ep) != 0)
            return;
        ctrl = static_cast<nvmf_emu_ctrl *>(ep.backend);
        target.attach(ctrl);
        // The callbacks below are plain function pointers and cannot capture, so they find this
        // object through the context pointer. The environment must therefore stay at one address
        // while the controller lives.
        emu.cb_ctx = this;
        // Set only after create, which therefore ran as for a backend without an emulated device.
        // That is why bring-up rows can use mdts 0, 5 or 6, although create refuses those values
        // when a device with non-offloaded queues is present.
        drv.emu = &emu;
        // Called while a start or a namespace update runs, often on one of the controller's own
        // threads, hence the lock around the log. The size is in bytes and the shift is that of
        // the block: 64 blocks with shift 9 are recorded as "attach 1 32768 9".
        drv.attach_ns = [](void *c, uint32_t nsid, uint64_t size, uint8_t shift, uint16_t, const nvme_ns_global_id *,
                           void *) {
            auto *e = static_cast<backend_env *>(c);
            std::lock_guard<std::mutex> g(e->mu);
            e->events.push_back("attach " + std::to_string(nsid) + " " + std::to_string(size) + " " +
                                std::to_string(shift));
            return 0;
        };
        drv.detach_ns = [](void *c, uint32_t nsid) {
            auto *e = static_cast<backend_env *>(c);
            std::lock_guard<std::mutex> g(e->mu);
            e->events.push_back("detach " + std::to_string(nsid));
            return 0;
        };
        {
            std::lock_guard<std::mutex> g(target.mu);
            target.crqsize = 1024;
        }
    }
    ~backend_env()
    {
        if (!ctrl)
            return;
        // Stop comes before delete, and both run in the destructor body while the members still
        // exist: removing namespaces (the argument 1) calls detach_ns, which locks mu and appends
        // to events. Tests that have already stopped the controller come through here as well, so
        // a second stop has to be harmless.
        nvmf_emu_stop_ctrl(&ep, 1);
        nvmf_emu_delete_ctrl(ctrl);
    }
    // Copies and empties the log under one lock, so no event is lost or seen twice. Each call
    // returns just what happened since the previous one, and tests also use it to throw away the
    // attaches of the start.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> g(mu);
        auto e = events;
        events.clear();
        return e;
    }
    // Counts matching capsules among those the target has recorded since the last clear_capsules;
    // the predicate's bool adds 0 or 1.
    int count(std::function<bool(const nvmf_test_capsule &)> pred)
    {
        int n = 0;
        for (auto &c : target.capsules())
            n += pred(c);
        return n;
    }
    int free_requests_on(uint16_t qid) { return nvmf_test_free_requests(ctrl, qid); }
    // Recognises a Fabrics Property Get by its bytes: the opcode in byte 0, the Fabrics command
    // type in byte 4 and the property offset as a little-endian dword at byte 44.
    static bool is_prop_get(const nvmf_test_capsule &c, uint32_t ofst)
    {
        return c.cmd[0] == NVMF_OPC_FABRICS && c.cmd[4] == NVMF_FCTYPE_PROPERTY_GET && nvmf_le32(&c.cmd[44]) == ofst;
    }
    void set_id_ctrl(int off, uint32_t v, int bytes)
    {
        std::lock_guard<std::mutex> g(target.mu);
        for (int i = 0; i < bytes; i++)
            target.id_ctrl[off + i] = (uint8_t)(v >> (8 * i));
    }
};

// Checks two decisions made at creation, before any connection. The discovery NQN is refused with
// -22 (EINVAL), without a log line and with no backend left in the endpoint; a keep-alive time-out
// below 100 ms is raised to 100 with a warning.
TEST(nvmf_backend, create_refuses_discovery_and_keeps_a_sane_keep_alive)
{
    nvme_driver drv{};
    drv.num_queues = 2;
    nvme_emu_ep ep{};
    ep.driver = &drv;
    ep.type = NVME_EMU_EP_NVMF_RDMA;
    ep.adrfam = 1;
    snprintf(ep.subnqn, sizeof(ep.subnqn), "nqn.2014-08.org.nvmexpress.discovery");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(nvmf_emu_create_ctrl(&ep), -22);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ep.backend, nullptr);

    kest_config *config = kest_config_create(nullptr);
    ASSERT_NE(config, nullptr);
    drv.config = config;
    snprintf(ep.subnqn, sizeof(ep.subnqn), "nqn.2024-01.io.qorv:x");
    // The path entry belongs to the configuration, so writing through this pointer changes what
    // the next create reads. It must not be used after kest_config_destroy.
    kest_config_path *path = kest_config_get_path(config, 0, 0);
    ASSERT_NE(path, nullptr);
    struct {
        uint32_t configured;
        int taken;
        bool warned;
    } rows[] = {{50, 100, true}, {100, 100, false}, {1500, 1500, false}};
    // 50 is below the minimum and becomes 100 with a warning, 100 is the limit itself and passes
    // silently, and 1500 is taken as given.
    for (auto &r : rows) {
        path->ka_timeout_ms = r.configured;
        ::testing::internal::CaptureStderr();
        ASSERT_EQ(nvmf_emu_create_ctrl(&ep), 0);
        std::string err = ::testing::internal::GetCapturedStderr();
        auto *ctrl = static_cast<nvmf_emu_ctrl *>(ep.backend);
        EXPECT_EQ(ctrl->ka_timeout, r.taken);
        // Compares presence with expectation, so the rows that should not warn fail if the message
        // appears. The text names 50 because that is the one value here that triggers it.
        EXPECT_EQ(err.find("Wrong keep-alive timeout value: ka_timeout=50, it cannot be less than 100 ms") !=
                      std::string::npos,
                  r.warned)
            << err;
        // Deleted without a stop because it was never started. Clearing the endpoint's pointer
        // afterwards keeps the next round from seeing the freed controller.
        nvmf_emu_delete_ctrl(ctrl);
        ep.backend = nullptr;
    }
    kest_config_destroy(config);
}

// With an emulated device the source address comes from the configured RDMA device's interface. A device
// named apart from the emulation manager must have one; the manager itself may have none, and then the route
// to the target chooses.
// A backend made for an emulated device, with its configuration.
struct made_with_device {
    kest_config *config = kest_config_create(nullptr);
    nvme_emu_qops io_layer{};
    nvme_emu_dev emu{};
    nvme_driver drv{};
    nvme_emu_ep ep{};
    std::string err; // what create logged

    // Fills in what create reads when a device is present. A failed configuration ends the
    // constructor early, so tests check config before they call create.
    made_with_device(const char *rdma_dev, const char *emu_manager, uint8_t mdts,
                     uint32_t io_type = NVME_EMU_QUEUE_SQE_ONLY)
    {
        if (!config || kest_config_set_rdma_dev(config, rdma_dev) != 0)
            return;
        kest_config_set_emu_manager(config, emu_manager);
        io_layer.type = io_type;
        emu.io_qops = &io_layer;
        snprintf(emu.emulator_name, sizeof(emu.emulator_name), "%s", NVME_EMU_EMULATOR_NAME);
        drv.num_queues = 2;
        drv.config = config;
        drv.emu = &emu;
        drv.mdts = mdts;
        // The device counts as separate when the two names differ: "qorvnodev9" against "kestsim0"
        // gives true, "kestsim0" against itself gives false.
        drv.cross_dev = strcmp(rdma_dev, emu_manager) != 0;
        ep.driver = &drv;
        ep.type = NVME_EMU_EP_NVMF_RDMA;
        ep.adrfam = NVMF_RDMA_ADRFAM_IPV4;
        snprintf(ep.subnqn, sizeof(ep.subnqn), "nqn.2024-01.io.qorv:x");
        snprintf(ep.traddr, sizeof(ep.traddr), "192.0.2.1");
    }
    // Frees the configuration only. A controller that create made must be deleted by the test
    // before this object goes out of scope.
    ~made_with_device() { kest_config_destroy(config); }
    // Captures stderr around the call and keeps it in err, on success too, because one of the
    // successful cases is expected to log which address choice it made.
    int create()
    {
        ::testing::internal::CaptureStderr();
        int rc = nvmf_emu_create_ctrl(&ep);
        err = ::testing::internal::GetCapturedStderr();
        return rc;
    }
};

TEST(nvmf_backend, source_address_from_the_configured_device_or_the_route)
{
    // Both devices lack a network interface, and only the pairing differs. The manager itself
    // falls back to the route and succeeds with a log line; a separate fabric device has no such
    // fallback and is refused with -22.
    struct row {
        const char *name;
        const char *rdma_dev;
        const char *emu_manager;
        int want;
        const char *log;
    } rows[] = {
        {"the emulation manager without a port", "kestsim0", "kestsim0", 0,
         "HCA kestsim0 has no network interface: the route to 192.0.2.1 chooses the source address"},
        {"a separate fabric device without a port", "qorvnodev9", "kestsim0", -22,
         "Failed to translate HCA qorvnodev9 to network interface"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        made_with_device m(r.rdma_dev, r.emu_manager, 1);
        ASSERT_NE(m.config, nullptr);
        EXPECT_EQ(m.create(), r.want);
        EXPECT_NE(m.err.find(r.log), std::string::npos) << m.err;
        if (r.want == 0) {
            auto *ctrl = static_cast<nvmf_emu_ctrl *>(m.ep.backend);
            EXPECT_STREQ(ctrl->src_addr, "") << "no source address: the connection binds by route";
            nvmf_emu_delete_ctrl(ctrl);
        } else {
            EXPECT_EQ(m.ep.backend, nullptr);
        }
    }
}

// Every host transfer passes through one request payload: a controller offering more is refused when made,
// unless its IO queues are offloaded and never reach the slots.
TEST(nvmf_backend, create_refuses_a_transfer_size_beyond_the_payload)
{
    // MDTS is a power of two in units of 4 KiB pages: 3 gives 4096 << 3 = 32768 bytes, exactly the
    // payload, and 4 gives 65536, which is too much. 0 means no limit in NVMe and is refused like
    // a value that is too large.
    struct row {
        const char *name;
        uint8_t mdts;
        bool offload;
        int want;
    } rows[] = {
        {"mdts 1", 1, false, 0},
        {"mdts 3: 32 KiB, the payload", 3, false, 0},
        {"mdts 4: 64 KiB", 4, false, -22},
        {"mdts 6", 6, false, -22},
        {"mdts 0: no limit", 0, false, -22},
        {"mdts 6, offloaded IO queues", 6, true, 0},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        // The same name is given twice so that the missing network interface cannot make create
        // fail; the transfer size is then the only thing that decides.
        made_with_device m("kestsim0", "kestsim0", r.mdts,
                           r.offload ? NVME_EMU_QUEUE_NVME2NVME_RTARGET : NVME_EMU_QUEUE_SQE_ONLY);
        ASSERT_NE(m.config, nullptr);
        EXPECT_EQ(m.create(), r.want);
        if (r.want == 0) {
            ASSERT_NE(m.ep.backend, nullptr);
            nvmf_emu_delete_ctrl(m.ep.backend);
        } else {
            EXPECT_EQ(m.ep.backend, nullptr);
            EXPECT_NE(m.err.find("allows host transfers above the 32768 bytes this backend carries per command; "
                                 "the largest mdts it serves is 3"),
                      std::string::npos)
                << m.err;
        }
    }
}

// The queue limit is the target's of each association: a restart against the same small target connects
// again, and a target that grew is used in full.
TEST(nvmf_backend, every_start_takes_the_queue_limit_of_its_target)
{
    backend_env e;
    ASSERT_NE(e.ctrl, nullptr);
    // MQES is the low 16 bits of CAP and is zero-based, so the mask clears it and 15 stands for 16
    // entries. No lock is needed because the controller has not been started yet.
    e.target.cap = (e.target.cap & ~0xFFFFull) | 15; // MQES 15: 16 entries
    // The second pass shows that a stop followed by a start reads the same limit again and still
    // connects, with nothing left over from the first association.
    for (int start = 0; start < 2; start++) {
        SCOPED_TRACE(start);
        ASSERT_EQ(nvmf_emu_start_ctrl(&e.ep), 0);
        EXPECT_EQ(e.ctrl->max_entries, 16u);
        ::testing::internal::CaptureStderr();
        // 17 entries is one above the limit and is refused; 16 is the limit itself and must pass.
        EXPECT_EQ(e.ep.ops.create_cq(&e.ep, 1, 17), -1);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(e.ep.ops.create_cq(&e.ep, 1, 16), 0);
        ASSERT_EQ(e.ep.ops.create_sq(&e.ep, 1, 16, 1), 0);
        ASSERT_EQ(e.ep.ops.activate_sq(&e.ep, 1), 0);
        // The reverse of the bring-up: the queue is disconnected, then deleted, and only then is
        // the association stopped.
        e.ep.ops.deactivate_sq(&e.ep, 1);
        e.ep.ops.delete_sq(&e.ep, 1);
        nvmf_emu_stop_ctrl(&e.ep, 1);
    }
    {
        std::lock_guard<std::mutex> g(e.target.mu);
        // 2047 stands for 2048 entries, but the test expects 1024 below: MQES is not the only
        // bound on max_entries.
        e.target.cap = (e.target.cap & ~0xFFFFull) | 2047;
    }
    ASSERT_EQ(nvmf_emu_start_ctrl(&e.ep), 0);
    EXPECT_EQ(e.ctrl->max_entries, 1024u);
}

// One row per condition of the bring-up; every row also leaves no thread running and the admin queue idle.
TEST(nvmf_backend, bring_up_table)
{
    // A row changes the target or driver in setup, names the result of the start, and runs check
    // while the controller is still in that state, before any stop.
    struct row {
        const char *name;
        // Includes the admin queue. The row with 8 needs 7 IO queues and so asks for 6 in each
        // zero-based half, 0x00060006. Its target answers 0x00030005, which is 6 submission and 4
        // completion queues, fewer than 7, and the start fails with -12.
        int num_queues;
        std::function<void(backend_env &)> setup;
        int want;
        std::function<void(backend_env &)> check;
    } rows[] = {
        {"a plain target", 4, [](backend_env &e) { e.target.add_namespace(1, 2048, 9); }, 0,
         [](backend_env &e) {
             // 2048 blocks << 9 = 1048576 bytes.
             EXPECT_EQ(e.take(), std::vector<std::string>{"attach 1 1048576 9"});
             EXPECT_TRUE(e.ctrl->ka_started);
             EXPECT_TRUE(e.ctrl->aen_started);
             EXPECT_EQ(e.target.held_count(NVMF_OPC_ASYNC_EVENT), 1);
             // Feature 0x0B is Asynchronous Event Configuration; bit 8 (0x100) asks for namespace
             // change notices.
             EXPECT_EQ(e.target.set_feature_cdw11[0x0B], 0x100u);
             // The low 24 bits of CC: bit 0 enables the controller, the 6 is the submission entry
             // size (2^6 = 64 bytes) and the 4 the completion entry size (2^4 = 16 bytes). The
             // mask leaves the top byte out of the comparison.
             EXPECT_EQ(e.target.cc & 0xFFFFFF, 0x460001u);
         }},
        {"CAP.TO 0", 4, [](backend_env &e) { e.target.cap &= ~(0xFFull << 24); }, -1,
         [](backend_env &e) {
             // A time-out of 0 leaves no time to wait for readiness, so the start fails before it
             // reads CSTS even once.
             EXPECT_EQ(e.count([](auto &c) { return backend_env::is_prop_get(c, NVMF_PROP_CSTS); }), 0);
         }},
        {"CAP.TO 1, never ready", 4, [](backend_env &e) { e.target.ready_delay_reads = -1; }, -1,
         [](backend_env &e) {
             // CAP.TO counts units of 500 ms, so the wait is bounded. The upper limit on reads
             // shows that the controller pauses between polls and does not spin.
             int reads = e.count([](auto &c) { return backend_env::is_prop_get(c, NVMF_PROP_CSTS); });
             EXPECT_GT(reads, 0);
             EXPECT_LE(reads, 1000);
         }},
        {"ready after five reads", 4, [](backend_env &e) { e.target.ready_delay_reads = 5; }, 0,
         [](backend_env &e) {
             // Five reads answer "not ready" and the sixth answers "ready"; polling must end right
             // there.
             EXPECT_EQ(e.count([](auto &c) { return backend_env::is_prop_get(c, NVMF_PROP_CSTS); }), 6);
         }},
        {"fewer IO queues granted", 8, [](backend_env &e) { e.target.set_feature_answer[0x07] = 0x00030005; }, -12,
         [](backend_env &e) { EXPECT_EQ(e.target.set_feature_cdw11[0x07], 0x00060006u); }},
        {"no namespace notices", 4,
         [](backend_env &e) {
             // OAES is the dword at bytes 92 to 95 of the Identify Controller data, so its bit 8
             // is bit 0 of byte 93.
             e.target.id_ctrl[93] = 0; // OAES bit 8
         },
         0,
         [](backend_env &e) {
             // Without the notices there is nothing to wait for: no event thread, no event
             // request, and the feature is never set, which the missing map key shows.
             EXPECT_FALSE(e.ctrl->aen_started);
             EXPECT_EQ(e.count([](auto &c) { return c.cmd[0] == NVMF_OPC_ASYNC_EVENT; }), 0);
             EXPECT_EQ(e.target.set_feature_cdw11.count(0x0B), 0u);
         }},
        {"1.0 target for a 1.3 controller", 4,
         [](backend_env &e) {
             // A target that reports an older version than the one presented to the host is
             // refused with -2.
             e.drv.version = 0x10300;
             nvmf_put_le32(e.target.id_ctrl + 80, 0x10000);
             e.target.add_namespace(1, 64, 9);
             e.target.add_namespace(2, 64, 9);
         },
         -2,
         [](backend_env &e) {
             // CNS 0x02 is the active namespace list. None was requested, so the version check
             // comes before the namespace scan.
             EXPECT_EQ(e.count([](auto &c) { return c.cmd[0] == NVMF_OPC_IDENTIFY && c.cmd[40] == 0x02; }), 0);
         }},
        {"1.0 target for a 1.0 controller", 4,
         [](backend_env &e) {
             e.drv.version = 0x10000;
             // VER is 0 here because the field only entered the Identify data with NVMe 1.2; older
             // targets leave it zero. A 1.0 controller must accept that and scan without the
             // active list.
             nvmf_put_le32(e.target.id_ctrl + 80, 0);
             e.target.add_namespace(1, 64, 9);
             e.target.add_namespace(3, 64, 9);
         },
         0,
         [](backend_env &e) {
             // NSIDs 1 to NN one by one: 2 is inactive (all-zero identify data) and left out.
             EXPECT_EQ(e.count([](auto &c) { return c.cmd[0] == NVMF_OPC_IDENTIFY && c.cmd[40] == 0x00; }), 3);
             // 64 blocks << 9 = 32768 bytes each. The gap at NSID 2 must not end the scan before
             // 3.
             EXPECT_EQ(e.take(), (std::vector<std::string>{"attach 1 32768 9", "attach 3 32768 9"}));
         }},
        {"ONCS not offered", 4,
         [](backend_env &e) {
             // The target offers bit 2 alone while the configuration promises the host bits 1 and
             // 2 (0x0006). The missing bit 1 is enough to refuse the start with -2.
             nvmf_put_le16(e.target.id_ctrl + 520, 0x0004);
             e.drv.config->oncs = 0x0006;
         },
         -2, nullptr},
        {"ONCS offered", 4,
         [](backend_env &e) {
             nvmf_put_le16(e.target.id_ctrl + 520, 0x0006);
             e.drv.config->oncs = 0x0006;
         },
         0, nullptr},
        {"target MDTS 5, unlimited here", 4, [](backend_env &e) { e.target.id_ctrl[77] = 5; }, -22, nullptr},
        {"target MDTS 5, 6 here", 4,
         [](backend_env &e) {
             // The target takes 4096 << 5 = 128 KiB per command while the host may send 4096 << 6
             // = 256 KiB, so the start is refused. The row above fails for the same reason, since
             // an MDTS of 0 here means no limit at all.
             e.target.id_ctrl[77] = 5;
             e.drv.mdts = 6;
         },
         -22, nullptr},
        {"target MDTS 5, 5 here", 4,
         [](backend_env &e) {
             e.target.id_ctrl[77] = 5;
             // Equal limits are accepted, but a largest transfer fills the target's limit
             // completely, and md_capable stays 0.
             e.drv.mdts = 5;
         },
         0, [](backend_env &e) { EXPECT_EQ(e.ctrl->md_capable, 0); }},
        {"target MDTS 5, 4 here", 4,
         [](backend_env &e) {
             e.target.id_ctrl[77] = 5;
             // With 64 KiB here against 128 KiB at the target there is room to spare, and
             // md_capable becomes 1.
             e.drv.mdts = 4;
         },
         0, [](backend_env &e) { EXPECT_EQ(e.ctrl->md_capable, 1); }},
    };
    kest_config *config = kest_config_create(nullptr);
    ASSERT_NE(config, nullptr);
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        // Taken before the environment exists, because the target brings a thread of its own:
        // inside the block the idle count is before + 1, and after it is before again.
        int before = threads_now();
        {
            backend_env e(r.num_queues);
            ASSERT_NE(e.ctrl, nullptr);
            // All rows share one configuration, and the ONCS rows leave their value in it; without
            // this reset it would leak into the rows after them.
            config->oncs = 0;
            e.drv.config = config;
            r.setup(e); // nothing runs on the target before the start
            ::testing::internal::CaptureStderr();
            int rc = nvmf_emu_start_ctrl(&e.ep);
            std::string err = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(rc, r.want) << err;
            if (r.check)
                r.check(e);
            if (rc != 0) {
                // A failed start has to undo its own work. The test calls no stop here, yet
                // expects both threads marked as not started and the admin queue back to idle.
                EXPECT_FALSE(e.ctrl->ka_started);
                EXPECT_FALSE(e.ctrl->aen_started);
            } else {
                nvmf_emu_stop_ctrl(&e.ep, 1);
            }
            EXPECT_EQ(e.ctrl->queues[0].state, NVMF_RDMA_QUEUE_IDLE);
            // A joined thread may linger in /proc for a moment after its join.
            EXPECT_TRUE(eventually([&] { return threads_now() == before + 1; })) << "only the target's thread";
        }
        EXPECT_TRUE(eventually([&] { return threads_now() == before; }));
    }
    kest_config_destroy(config);
}

// Lets the keep-alive time out while the target stays silent. The failure must be counted once,
// flagged on the endpoint and logged, and neither more waiting, a direct fail call nor the stop
// may add a second report.
TEST(nvmf_backend, withheld_keep_alive_is_reported_exactly_once)
{
    backend_env e;
    ASSERT_NE(e.ctrl, nullptr);
    // Overrides what create took from the configuration; it has to happen before the start, which
    // sets up the keep-alive with it.
    e.ctrl->ka_timeout = 200;
    {
        std::lock_guard<std::mutex> g(e.target.mu);
        e.target.hold[NVMF_OPC_KEEP_ALIVE] = true;
    }
    // The driver holds its endpoint lock throughout, as while it stops an endpoint: the report must not wait.
    std::lock_guard<std::mutex> eps(e.drv.eps_lock);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(nvmf_emu_start_ctrl(&e.ep), 0);
    EXPECT_TRUE(eventually([&] { return e.ctrl->failures_reported.load() == 1; }));
    usleep(600000); // three more time-outs' worth
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(e.ctrl->failures_reported.load(), 1);
    // Read atomically because the controller's keep-alive thread sets the flag while this thread
    // is running.
    EXPECT_EQ(__atomic_load_n(&e.ep.fail_pending, __ATOMIC_ACQUIRE), 1);
    EXPECT_NE(err.find("Keep-Alive Timeout expired on (192.0.2.1:4420) !"), std::string::npos) << err;
    // A failure is accepted only while the association is up, and then returns 0. This one has
    // already failed, so the call returns 11 and counts nothing.
    EXPECT_EQ(nvmf_emu_fail_ctrl(e.ctrl), 11);
    nvmf_emu_stop_ctrl(&e.ep, 1);
    EXPECT_EQ(e.ctrl->failures_reported.load(), 1);
}

// The opposite of the test before: answered keep-alives, and a stop while answers are outstanding,
// must both leave the failure count at 0.
TEST(nvmf_backend, answered_keep_alives_report_nothing_and_stop_ends_them)
{
    backend_env e;
    ASSERT_NE(e.ctrl, nullptr);
    e.ctrl->ka_timeout = 100;
    ASSERT_EQ(nvmf_emu_start_ctrl(&e.ep), 0);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(e.target.mu);
        return e.target.keep_alives >= 4;
    }));
    EXPECT_EQ(e.ctrl->failures_reported.load(), 0);
    nvmf_emu_stop_ctrl(&e.ep, 0);
    EXPECT_EQ(e.ctrl->failures_reported.load(), 0);
    // Withheld answers, stopped before the time-out: a stop is not a failure.
    e.ctrl->ka_timeout = 30000;
    {
        std::lock_guard<std::mutex> g(e.target.mu);
        e.target.hold[NVMF_OPC_KEEP_ALIVE] = true;
    }
    ASSERT_EQ(nvmf_emu_start_ctrl(&e.ep), 0);
    nvmf_emu_stop_ctrl(&e.ep, 0);
    EXPECT_EQ(e.ctrl->failures_reported.load(), 0);
    // The controller is stopped, so there is no association to fail: 11 again, although no failure
    // was ever reported.
    EXPECT_EQ(nvmf_emu_fail_ctrl(e.ctrl), 11);
}

// Identify data no real target should give: each namespace is left out or cut to what fits, and the rest of
// the scan goes on.
TEST(nvmf_backend, hostile_namespace_data)
{
    struct row {
        const char *name;
        // Edits the Identify data at NVMe offsets: byte 130 is the block size shift (LBADS) of
        // format 0, byte 26 selects the format and bytes 0 to 7 are the size in blocks. The
        // maximum size is left out because its length in bytes, (2^64 - 1) * 512, does not fit in
        // 64 bits.
        std::function<void(nvmf_test_target &)> setup;
        // The exact callbacks expected. For the active list 2, 1, 2 only namespace 2 appears:
        // NSIDs must increase, and 1 does not follow 2. A list repeating NSID 1 attaches it once.
        std::vector<std::string> attached;
        std::function<void(nvmf_emu_ctrl *)> check;
    } rows[] = {
        {"LBADS 0", [](nvmf_test_target &t) { t.id_ns[1][130] = 0; }, {"attach 2 32768 9"}, nullptr},
        {"LBADS 64", [](nvmf_test_target &t) { t.id_ns[1][130] = 64; }, {"attach 2 32768 9"}, nullptr},
        {"NSZE 2^64-1", [](nvmf_test_target &t) { nvmf_put_le64(t.id_ns[1].data(), ~0ull); }, {"attach 2 32768 9"}, nullptr},
        {"format index beyond NLBAF", [](nvmf_test_target &t) { t.id_ns[1][26] = 3; }, {"attach 2 32768 9"},
         nullptr},
        {"active list not increasing",
         [](nvmf_test_target &t) { t.active_list = {2, 1, 2}; }, {"attach 2 32768 9"}, nullptr},
        {"active list repeating one NSID",
         [](nvmf_test_target &t) { t.active_list.assign(1024, 1); }, {"attach 1 32768 9"}, nullptr},
        {"descriptor with NIDL 0xFF",
         [](nvmf_test_target &t) {
             std::vector<uint8_t> d(4096, 0);
             // A descriptor is a 4-byte header (type, length, two reserved bytes) followed by the
             // identifier. With length 255 the next one starts at 4 + 255 = 259, and its
             // identifier at 263.
             d[0] = 3; // a UUID cannot be 255 bytes long: skipped whole
             d[1] = 0xFF;
             d[259] = 1; // next: an EUI64
             d[260] = 8;
             for (int i = 0; i < 8; i++)
                 d[263 + i] = (uint8_t)(0x10 + i);
             t.ns_desc[1] = d;
         },
         {"attach 1 32768 9", "attach 2 32768 9"},
         [](nvmf_emu_ctrl *c) {
             nvmf_ns *ns = TAILQ_FIRST(&c->ns_list);
             ASSERT_NE(ns, nullptr);
             EXPECT_EQ(ns->ids[0].type, NVME_NS_GLOBAL_ID_EUI64);
             // The last of the eight identifier bytes, 0x10 + 7. It shows that the parser stepped
             // over the bad descriptor by its stated length and copied from the right place.
             EXPECT_EQ(ns->ids[0].id[7], 0x17);
             // Type 0 marks an unused entry, so the skipped UUID left no trace.
             EXPECT_EQ(ns->ids[1].type, 0);
         }},
        {"unterminated descriptor list",
         [](nvmf_test_target &t) {
             std::vector<uint8_t> d(4096, 0);
             // Fills the list with 204 UUID descriptors of 4 + 16 = 20 bytes, far more than are
             // kept. The first identifier byte is the low byte of the descriptor's offset, so the
             // check can tell which ones were stored.
             for (size_t off = 0; off + 20 <= d.size(); off += 20) {
                 d[off] = 3;
                 d[off + 1] = 16;
                 d[off + 4] = (uint8_t)off;
             }
             t.ns_desc[1] = d;
         },
         {"attach 1 32768 9", "attach 2 32768 9"},
         [](nvmf_emu_ctrl *c) {
             nvmf_ns *ns = TAILQ_FIRST(&c->ns_list);
             ASSERT_NE(ns, nullptr);
             // The first three are kept in list order, with identifier bytes 0, 20 and 40. The
             // others must not overwrite them or run past the array.
             for (int i = 0; i < 3; i++) {
                 EXPECT_EQ(ns->ids[i].type, NVME_NS_GLOBAL_ID_UUID);
                 EXPECT_EQ(ns->ids[i].id[0], (uint8_t)(20 * i));
             }
         }},
        {"descriptors running past the list",
         [](nvmf_test_target &t) {
             std::vector<uint8_t> d(4096, 0);
             d[0] = 2; // NGUID
             d[1] = 16;
             d[20] = 0; // a type without an identifier to keep, then the end
             d[21] = 255;
             t.ns_desc[1] = d;
             d.assign(4096, 0);
             // Fifteen descriptors of 259 bytes end at offset 3885. The UUID placed there would
             // run to 3885 + 4 + 255 = 4144, past the 4096-byte page, so the parser must drop it
             // and must not read beyond the buffer.
             size_t off = 0;
             for (int i = 0; i < 15; i++, off += 259)
                 d[off + 1] = 255;
             d[off] = 3; // its 255 bytes would end beyond the 4096
             d[off + 1] = 255;
             t.ns_desc[2] = d;
         },
         {"attach 1 32768 9", "attach 2 32768 9"},
         [](nvmf_emu_ctrl *c) {
             nvmf_ns *ns = TAILQ_FIRST(&c->ns_list);
             ASSERT_NE(ns, nullptr);
             EXPECT_EQ(ns->ids[0].type, NVME_NS_GLOBAL_ID_NGUID);
             EXPECT_EQ(ns->ids[1].type, 0);
             nvmf_ns *ns2 = TAILQ_NEXT(ns, link);
             ASSERT_NE(ns2, nullptr);
             EXPECT_EQ(ns2->ids[0].type, 0);
         }},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        backend_env e;
        ASSERT_NE(e.ctrl, nullptr);
        e.drv.version = 0x10300; // identifiers from the descriptor list
        e.target.add_namespace(1, 64, 9);
        e.target.add_namespace(2, 64, 9);
        {
            std::lock_guard<std::mutex> g(e.target.mu);
            r.setup(e.target);
        }
        ::testing::internal::CaptureStderr();
        // The start succeeds in every row: bad data about one namespace must not cost the whole
        // controller.
        ASSERT_EQ(nvmf_emu_start_ctrl(&e.ep), 0);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(e.take(), r.attached);
        if (r.check)
            r.check(e.ctrl);
    }
}

// Follows three events through the controller: a list of changed namespaces, an event that is no
// namespace change, and a list that overflowed. After the first two the test also checks that a
// new event request is waiting at the target, since without it the next change would go unnoticed.
TEST(nvmf_backend, namespace_change_events_follow_the_target)
{
    backend_env e;
    ASSERT_NE(e.ctrl, nullptr);
    e.target.add_namespace(1, 64, 9);
    ASSERT_EQ(nvmf_emu_start_ctrl(&e.ep), 0);
    EXPECT_EQ(e.take(), std::vector<std::string>{"attach 1 32768 9"});

    // Namespace 2 appears and 1 grows: the changed list names both; each is detached and attached again.
    e.target.add_namespace(2, 128, 12);
    {
        std::lock_guard<std::mutex> g(e.target.mu);
        // The first eight bytes are the size in blocks: 256 << 9 = 131072 bytes, the new size in
        // the expected attach.
        nvmf_put_le64(e.target.id_ns[1].data(), 256);
        std::vector<uint8_t> page(4096, 0);
        nvmf_put_le32(page.data(), 1);
        nvmf_put_le32(page.data() + 4, 2);
        e.target.log_pages[4] = page;
    }
    // Dword 0 of the event's completion: type 2 (notice) in the low bits, information 0 (namespace
    // attribute changed) in bits 8 to 15, and log page 4, the changed namespace list, in bits 16
    // to 23.
    e.target.raise_aen(0x00040002);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(e.mu);
        return e.events.size() >= 3;
    }));
    // Namespace 1 was attached, so it is detached first; 2 is new and only attached, with 128 <<
    // 12 = 524288 bytes.
    EXPECT_EQ(e.take(), (std::vector<std::string>{"detach 1", "attach 1 131072 9", "attach 2 524288 12"}));
    // The next event request went out.
    EXPECT_TRUE(eventually([&] { return e.target.held_count(NVMF_OPC_ASYNC_EVENT) == 1; }));

    // An error event is not a namespace change, and the next request still goes out.
    ::testing::internal::CaptureStderr();
    e.target.raise_aen(0x00000000);
    // Three requests in all: one from the start and one after each of the two events. The last
    // must still be held, so the event thread is waiting again.
    EXPECT_TRUE(eventually([&] {
        return e.count([](auto &c) { return c.cmd[0] == NVMF_OPC_ASYNC_EVENT; }) == 3 &&
               e.target.held_count(NVMF_OPC_ASYNC_EVENT) == 1;
    }));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unsupported async event type 0"), std::string::npos) << err;
    EXPECT_TRUE(e.take().empty());

    // More than the list holds: a full scan, which also drops what is gone.
    e.target.remove_namespace(1);
    {
        std::lock_guard<std::mutex> g(e.target.mu);
        std::vector<uint8_t> page(4096, 0);
        // As the first entry, this value means that more namespaces changed than the page can
        // list, so the page no longer says which ones.
        nvmf_put_le32(page.data(), 0xFFFFFFFF);
        e.target.log_pages[4] = page;
    }
    ::testing::internal::CaptureStderr();
    e.target.raise_aen(0x00040002);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(e.mu);
        return e.events.size() >= 3;
    }));
    ::testing::internal::GetCapturedStderr();
    // The scan first redoes what the target still lists and then drops what it no longer lists, so
    // the detach of 1 comes last.
    EXPECT_EQ(e.take(), (std::vector<std::string>{"detach 2", "attach 2 524288 12", "detach 1"}));
}

// A failed or unanswered Identify says nothing about a namespace: what is attached stays, and the next
// keep-alive pass scans again.
TEST(nvmf_backend, failed_identify_keeps_namespaces_and_is_retried)
{
    backend_env e;
    ASSERT_NE(e.ctrl, nullptr);
    // The retry happens on a keep-alive pass, so a short time-out brings it round quickly.
    e.ctrl->ka_timeout = 200;
    e.target.add_namespace(1, 64, 9);
    e.target.add_namespace(2, 64, 9);
    ASSERT_EQ(nvmf_emu_start_ctrl(&e.ep), 0);
    EXPECT_EQ(e.take(), (std::vector<std::string>{"attach 1 32768 9", "attach 2 32768 9"}));
    // Builds a predicate for one kind of Identify: byte 40 is the CNS (0x02 for the active list,
    // 0x00 for one namespace) and bytes 4 to 7 the NSID.
    auto is_identify = [](uint8_t cns, uint32_t nsid) {
        return [=](const nvmf_test_capsule &c) {
            return c.cmd[0] == NVMF_OPC_IDENTIFY && c.cmd[40] == cns && nvmf_le32(&c.cmd[4]) == nsid;
        };
    };
    // Waits until the update that sent a matching Identify has finished with it.
    auto after_update = [&](std::function<bool(const nvmf_test_capsule &)> sent) {
        EXPECT_TRUE(e.target.wait_capsule(sent));
        // An update holds this lock from start to end. The awaited capsule proves that it has
        // begun, so getting the lock here means it is over. Without it, the check for "nothing
        // detached" could pass merely because it came too early.
        std::lock_guard<std::mutex> u(e.ctrl->ns_update_lock);
    };
    struct row {
        const char *name;
        // Runs with the target's mutex held, so it changes the fields directly and must not call
        // anything that locks that mutex again.
        std::function<void()> fail;
        std::vector<uint8_t> page; // changed namespace list of the event
        std::function<bool(const nvmf_test_capsule &)> failing;
    } rows[] = {
        {"active namespace list refused",
         [&] {
             e.target.tamper = [](uint16_t, const uint8_t *cmd, nvmf_test_cqe &cqe, std::vector<nvmf_test_cqe> &) {
                 if (cmd[0] == NVMF_OPC_IDENTIFY && cmd[40] == 0x02)
                     nvmf_put_le16(cqe.data() + 14, NVMF_TEST_SC_INVALID_FIELD);
             };
         },
         {0xFF, 0xFF, 0xFF, 0xFF}, is_identify(0x02, 0)},
        {"one namespace's Identify unanswered",
         [&] {
             // Makes the held Identify give up after 300 ms, so the update ends with a time-out
             // while the answer is still being withheld.
             e.ctrl->admin_timeout_ms = 300;
             e.target.hold[NVMF_OPC_IDENTIFY] = true;
         },
         {2, 0, 0, 0}, is_identify(0x00, 2)},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        // Removes the capsules of the start and of the previous row; otherwise the wait below
        // could match an old Identify.
        e.target.clear_capsules();
        {
            std::lock_guard<std::mutex> g(e.target.mu);
            r.fail();
            std::vector<uint8_t> page(4096, 0);
            // The row gives only the first entry, in little-endian order: 2, 0, 0, 0 is NSID 2 and
            // four 0xFF bytes are the overflow mark. The rest of the page stays zero, which ends
            // the list.
            std::copy(r.page.begin(), r.page.end(), page.begin());
            e.target.log_pages[4] = page;
        }
        ::testing::internal::CaptureStderr();
        e.target.raise_aen(0x00040002);
        after_update(r.failing);
        EXPECT_TRUE(e.take().empty()) << "nothing detached over a failed Identify";
        // Answered again: a keep-alive pass scans and finds a namespace added meanwhile.
        e.target.add_namespace(3, 64, 9);
        {
            std::lock_guard<std::mutex> g(e.target.mu);
            e.target.tamper = nullptr;
            e.target.hold.clear();
        }
        // Comes after hold is cleared, so an Identify sent from now on is answered directly. The
        // ones released here are late answers to commands that may already have timed out.
        e.target.release_held(NVMF_OPC_IDENTIFY);
        EXPECT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> g(e.mu);
            return std::find(e.events.begin(), e.events.end(), "attach 3 32768 9") != e.events.end();
        }));
        ::testing::internal::GetCapturedStderr();
        {
            // The attach of 3 appears before the scan has finished; the lock waits for its end, so
            // the comparison covers the whole pass.
            std::lock_guard<std::mutex> u(e.ctrl->ns_update_lock);
            EXPECT_EQ(e.take(), (std::vector<std::string>{"detach 1", "attach 1 32768 9", "detach 2",
                                                          "attach 2 32768 9", "attach 3 32768 9"}));
        }
        // Returns to two namespaces for the next row. The update is called directly on this
        // thread, so its detach is already logged when the call returns.
        e.target.remove_namespace(3);
        nvmf_ctrl_update_namespaces(e.ctrl);
        EXPECT_EQ(e.take().back(), "detach 3");
    }
}

// Stops the controller, with removal, while its event thread is in the middle of a long scan. The
// stop must interrupt the scan, join both threads and leave no namespace attached or listed.
TEST(nvmf_backend, stop_during_a_slow_namespace_update)
{
    backend_env e;
    ASSERT_NE(e.ctrl, nullptr);
    e.target.add_namespace(1, 64, 9);
    ASSERT_EQ(nvmf_emu_start_ctrl(&e.ep), 0);
    e.take();
    for (uint32_t nsid = 2; nsid <= 40; nsid++)
        e.target.add_namespace(nsid, 64, 9);
    {
        std::lock_guard<std::mutex> g(e.target.mu);
        std::vector<uint8_t> page(4096, 0);
        nvmf_put_le32(page.data(), 0xFFFFFFFF);
        e.target.log_pages[4] = page;
        // Long enough that the update is still far from its end when the stop comes.
        e.target.delay_ms[NVMF_OPC_IDENTIFY] = 500;
    }
    int before = threads_now();
    e.target.raise_aen(0x00040002);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(e.mu);
        // Detach 1, attach 1 and attach 2 have happened, so the scan has passed its first new
        // namespace and has many left, each costing another 500 ms.
        return e.events.size() >= 3;
    }));
    ::testing::internal::CaptureStderr();
    nvmf_emu_stop_ctrl(&e.ep, 1);
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(eventually([&] { return threads_now() == before - 2; })) << "keep-alive and event threads joined";
    EXPECT_TRUE(TAILQ_EMPTY(&e.ctrl->ns_list));
    // Every namespace attached was detached again.
    int balance = 0, attached = 0;
    // The prefix test sorts the log: an attach adds one to the balance, and any other entry is a
    // detach and takes one away.
    for (auto &ev : e.take()) {
        bool attach = ev.rfind("attach", 0) == 0;
        attached += attach;
        balance += attach ? 1 : -1;
    }
    // The attach of namespace 1 at the start was discarded by the earlier take, so its detach has
    // no partner in this log and a complete clean-up gives -1, not 0.
    EXPECT_EQ(balance, -1) << "namespace 1 of the start, and all the update attached";
    EXPECT_LT(attached, 39) << "the update gave up at the stop";
}

// The same interruption, but with a stop that keeps the namespaces. One that the scan has just
// detached must be attached again, and those not yet reached must stay as they are.
TEST(nvmf_backend, stop_without_removal_during_a_scan_keeps_what_it_had_not_reached)
{
    backend_env e;
    ASSERT_NE(e.ctrl, nullptr);
    for (uint32_t nsid = 1; nsid <= 20; nsid++)
        e.target.add_namespace(nsid, 64, 9);
    ASSERT_EQ(nvmf_emu_start_ctrl(&e.ep), 0);
    e.take();
    {
        std::lock_guard<std::mutex> g(e.target.mu);
        std::vector<uint8_t> page(4096, 0);
        nvmf_put_le32(page.data(), 0xFFFFFFFF);
        e.target.log_pages[4] = page;
        e.target.delay_ms[NVMF_OPC_IDENTIFY] = 50;
    }
    e.target.raise_aen(0x00040002);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(e.mu);
        // With every namespace already attached, the first three events are detach 1, attach 1 and
        // detach 2, so 2 is usually between its detach and its attach when the stop arrives.
        return e.events.size() >= 3;
    }));
    ::testing::internal::CaptureStderr();
    nvmf_emu_stop_ctrl(&e.ep, 0);
    ::testing::internal::GetCapturedStderr();
    int listed = 0;
    nvmf_ns *ns;
    TAILQ_FOREACH(ns, &e.ctrl->ns_list, link)
    listed++;
    EXPECT_EQ(listed, 20) << "a stop that keeps namespaces keeps those the scan had not reached";
    int balance = 0;
    for (auto &ev : e.take())
        balance += ev.rfind("attach", 0) == 0 ? 1 : -1;
    EXPECT_EQ(balance, 0) << "every namespace detached by the scan was attached again";
}

// The controller's attach callback takes every poll-group lock; an IO poller holds its group lock while it
// calls a data slot. Neither may wait for the other.
TEST(nvmf_backend, io_and_namespace_updates_do_not_wait_on_each_other)
{
    fake_dev_reset();
    backend_env e;
    ASSERT_NE(e.ctrl, nullptr);
    e.target.add_namespace(1, 256, 9);
    // Static so that the callbacks below can use it: they are converted to function pointers and
    // may not capture a local variable.
    static std::mutex group_lock;
    e.drv.attach_ns = [](void *c, uint32_t nsid, uint64_t, uint8_t, uint16_t, const nvme_ns_global_id *, void *) {
        std::lock_guard<std::mutex> g(group_lock);
        auto *be = static_cast<backend_env *>(c);
        std::lock_guard<std::mutex> r(be->mu);
        be->events.push_back("attach " + std::to_string(nsid));
        return 0;
    };
    // Takes the lock but logs nothing, so the events counted below are attaches only.
    e.drv.detach_ns = [](void *, uint32_t) {
        std::lock_guard<std::mutex> g(group_lock);
        return 0;
    };
    ASSERT_EQ(nvmf_emu_start_ctrl(&e.ep), 0);
    ASSERT_EQ(e.ep.ops.create_sq(&e.ep, 1, 64, 1), 0);
    ASSERT_EQ(e.ep.ops.activate_sq(&e.ep, 1), 0);
    {
        std::lock_guard<std::mutex> g(e.target.mu);
        std::vector<uint8_t> page(4096, 0);
        page[0] = 1; // namespace 1 changed
        e.target.log_pages[4] = page;
    }
    std::atomic<bool> stop{false};
    std::atomic<int> ios{0};
    // Plays an IO poller: it holds the group lock across each read, exactly what the attach
    // callback needs. If reads waited for a namespace update that in turn waited for this lock,
    // neither would proceed. It has its own request and command, so nothing but the controller is
    // shared.
    std::thread poller([&] {
        nvme_emu_qops qops;
        fake_qops_init(&qops, 12, 1);
        nvme_driver_request dreq{};
        dreq.emu_req.qops = &qops;
        uint8_t cmd[64] = {};
        // A read (0x02) of one block from namespace 1 into host memory; block address and count
        // stay 0, and the count is zero-based.
        cmd[0] = 0x02;
        nvmf_put_le32(cmd + 4, 1);
        nvmf_put_le64(cmd + 24, fake_dev_state::HOST_BASE);
        while (!stop.load()) {
            std::lock_guard<std::mutex> g(group_lock);
            e.ep.ops.read_prp(&e.ep, &dreq, cmd);
            ios++;
        }
    });
    // IO is flowing before the first event and still flows once every update is done.
    bool flowing = eventually([&] { return ios.load() > 0; });
    for (int i = 0; i < 20; i++)
        e.target.raise_aen(0x00040002);
    bool done = eventually(
        [&] {
            std::lock_guard<std::mutex> g(e.mu);
            // One attach from the start and one for each of the 20 events.
            return e.events.size() >= 21;
        });
    int after = ios.load();
    bool still = eventually([&] { return ios.load() > after; });
    // The poller is stopped and joined before the results are checked and the queue is taken down:
    // it must not call into a deleted queue, and destroying a running std::thread would end the
    // process.
    stop = true;
    poller.join();
    EXPECT_TRUE(flowing);
    EXPECT_TRUE(done) << "every event's update finished while IO ran";
    EXPECT_TRUE(still) << "IO went on after the updates";
    e.ep.ops.deactivate_sq(&e.ep, 1);
    e.ep.ops.delete_sq(&e.ep, 1);
}

// ---- the slots ----

struct slots_test : ::testing::Test {
    backend_env e{4};
    nvme_driver_request dreq{};
    nvme_emu_qops qops{};
    uint8_t cmd[64] = {};
    // Leaves namespaces 1 and 2 attached and IO queue 1 connected, in the order the queue calls
    // need: start, create the completion queue, create the submission queue, activate. If a step
    // fails, the test body is skipped but TearDown still runs.
    void SetUp() override
    {
        fake_dev_reset();
        ASSERT_NE(e.ctrl, nullptr);
        e.target.add_namespace(1, 256, 9);
        // Large enough that 65536 blocks lie within it, so such a transfer is refused for its size
        // and not for its address range.
        e.target.add_namespace(2, 70000, 9);
        ASSERT_EQ(nvmf_emu_start_ctrl(&e.ep), 0);
        ASSERT_EQ(e.ep.ops.create_cq(&e.ep, 1, 64), 0);
        ASSERT_EQ(e.ep.ops.create_sq(&e.ep, 1, 64, 1), 0);
        ASSERT_EQ(e.ep.ops.activate_sq(&e.ep, 1), 0);
        fake_qops_init(&qops, 12, 1);
        dreq.emu_req.qops = &qops;
    }
    // The endpoint stops its IO queues before the backend.
    void TearDown() override
    {
        e.ep.ops.deactivate_sq(&e.ep, 1);
        e.ep.ops.delete_sq(&e.ep, 1);
    }
    // A host command over data at the start of host memory; past one page PRP2 names a list of the next pages.
    void host_cmd(uint8_t opc, uint64_t slba, uint16_t nlb)
    {
        // The PRP list lies 1 MiB above the data. The data pages named by its 16 entries end at 68
        // KiB, so they cannot overwrite the list.
        const uint64_t base = fake_dev_state::HOST_BASE, list = base + (1u << 20);
        memset(cmd, 0, sizeof(cmd));
        cmd[0] = opc;
        nvmf_put_le32(cmd + 4, 1);
        nvmf_put_le64(cmd + 24, base);
        uint8_t *l = fake_host(list);
        for (int i = 0; i < 16; i++)
            nvmf_put_le64(l + 8 * i, base + 4096ull * (i + 1));
        // The block count is zero-based: 7 means 8 blocks, 4096 bytes, which PRP1 alone covers.
        // Beyond that PRP2 is needed.
        if (((uint32_t)nlb + 1) * 512 > 4096)
            nvmf_put_le64(cmd + 32, list);
        nvmf_put_le64(cmd + 40, slba);
        nvmf_put_le16(cmd + 48, nlb);
    }
    // The newest capsule on IO queue 1, passing over admin traffic such as keep-alives. With none
    // recorded it is all zero, and a zero opcode is how a test sees that nothing was sent.
    nvmf_test_capsule last_io()
    {
        nvmf_test_capsule out{};
        for (auto &c : e.target.capsules())
            if (c.qid == 1)
                out = c;
        return out;
    }
};

TEST_F(slots_test, reads_and_writes_reach_the_namespace)
{
    uint8_t *host = fake_host(fake_dev_state::HOST_BASE);
    for (int i = 0; i < 4096; i++)
        host[i] = (uint8_t)(i * 13 + 1);
    host_cmd(0x01, 10, 7);
    ASSERT_EQ(e.ep.ops.write_prp(&e.ep, &dreq, cmd), 0);
    EXPECT_EQ(dreq.emu_req.len, 4096u);
    // A copy of the namespace's bytes as they are after the write; the read below is compared with
    // it.
    auto data = e.target.ns_data(1);
    EXPECT_EQ(0, memcmp(data.data() + 10 * 512, host, 4096));
    // Clears the pattern just written, so the comparison after the read can succeed only if the
    // data really came back.
    memset(host, 0, 8192);
    host_cmd(0x02, 10, 7);
    ASSERT_EQ(e.ep.ops.read_prp(&e.ep, &dreq, cmd), 0);
    EXPECT_EQ(0, memcmp(data.data() + 10 * 512, host, 4096));
    nvmf_test_capsule c = last_io();
    EXPECT_EQ(c.cmd[0], 0x02);
    EXPECT_EQ(nvmf_le32(&c.cmd[4]), 1u);
    EXPECT_EQ(c.cmd[40], 10);
    EXPECT_EQ(c.cmd[48], 7);
}

TEST_F(slots_test, refused_commands)
{
    struct row {
        const char *name;
        uint8_t opc;
        uint32_t nsid;
        uint64_t slba;
        uint16_t nlb;
        int want;
        // The line expected in the log. A refused row without one must stay silent. The range
        // message says "Write" for reads as well.
        const char *log;
    } rows[] = {
        {"NSID not listed", 0x02, 3, 0, 0, -1, nullptr},
        {"last block", 0x02, 1, 255, 0, 0, nullptr},
        {"one block past the end", 0x02, 1, 255, 1, -1, "Write address outside of disk boundaries"},
        {"SLBA far beyond, wrapping", 0x01, 1, ~0ull, 1, -1, "Write address outside of disk boundaries"},
        {"64 blocks of 512", 0x01, 1, 0, 63, 0, nullptr},
        {"65 blocks", 0x01, 1, 0, 64, -1, nullptr},
        {"NLB 65535 beyond the namespace", 0x02, 1, 0, 65535, -1, "Write address outside of disk boundaries"},
        {"NLB 65535 within the namespace", 0x02, 2, 0, 65535, -1, nullptr},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        host_cmd(r.opc, r.slba, r.nlb);
        nvmf_put_le32(cmd + 4, r.nsid);
        e.target.clear_capsules();
        ::testing::internal::CaptureStderr();
        int rc = r.opc == 0x01 ? e.ep.ops.write_prp(&e.ep, &dreq, cmd) : e.ep.ops.read_prp(&e.ep, &dreq, cmd);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, r.want);
        if (r.log) {
            EXPECT_NE(err.find(r.log), std::string::npos) << err;
        } else if (r.want != 0) {
            EXPECT_EQ(err, "");
        }
        EXPECT_EQ(e.target.capsules().size(), r.want == 0 ? 1u : 0u) << "nothing is sent for a refused command";
    }
    // Refused and completed commands alike must give their request back; one leaked on any path
    // would leave fewer free than the queue's depth.
    EXPECT_EQ(e.free_requests_on(1), e.ctrl->queues[1].depth);
}

// Each data slot, with each way a command can fail after it was accepted: the result, the line logged,
// whether anything went to the target, and the request always back on its queue.
TEST_F(slots_test, data_slot_outcomes)
{
    // Where the command fails: when it is posted to the fabric queue, in the target's completion
    // status, or in the copy from or to host memory.
    enum class fault { none, post, status, host };
    struct row {
        const char *name;
        bool write;
        bool sgl;
        fault f;
        int want;
        // The 256 in the status messages is the code 0x80, LBA Out of Range, shifted left by one
        // past the phase bit.
        const char *log;
        // Follows from the order of the steps. A write copies host data first, so a failed copy
        // sends nothing; a read copies only after the target has answered, so its command has
        // already gone out.
        bool sent;
    } rows[] = {
        {"write_prp", true, false, fault::none, 0, nullptr, true},
        {"read_prp", false, false, fault::none, 0, nullptr, true},
        {"write_sgl", true, true, fault::none, 0, nullptr, true},
        {"read_sgl", false, true, fault::none, 0, nullptr, true},
        {"write_prp, send fails", true, false, fault::post, -1, "write command failed for queue 1", false},
        {"read_prp, send fails", false, false, fault::post, -1, "Read command failed for queue 1", false},
        {"write_sgl, send fails", true, true, fault::post, -1, "write command failed for queue 1", false},
        {"read_sgl, send fails", false, true, fault::post, -1, "Read command failed for queue 1", false},
        {"write_prp, bad status", true, false, fault::status, -1, "Write bad rsp 256", true},
        {"read_prp, bad status", false, false, fault::status, -1, "Read bad rsp 256", true},
        {"write_sgl, bad status", true, true, fault::status, -1, "Write bad rsp 256", true},
        {"read_sgl, bad status", false, true, fault::status, -1, "Read bad rsp 256", true},
        {"write_prp, host transfer fails", true, false, fault::host, -1, nullptr, false},
        {"read_prp, host transfer fails", false, false, fault::host, -1, nullptr, true},
        {"write_sgl, host transfer fails", true, true, fault::host, -1, nullptr, false},
        {"read_sgl, host transfer fails", false, true, fault::host, -1, nullptr, true},
    };
    uint8_t *host = fake_host(fake_dev_state::HOST_BASE);
    int n = 0;
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        // Each row gets its own 8 blocks, from 8 up to 128, within the 256 of the namespace. Data
        // written by an earlier row can therefore not make a later one pass.
        const uint64_t slba = 8 * (uint64_t)++n;
        host_cmd(r.write ? 0x01 : 0x02, slba, 7);
        if (r.sgl) {
            // One data block descriptor over the same host bytes.
            memset(cmd + 24, 0, 16);
            // The descriptor replaces both PRP fields: address in bytes 24 to 31, length from byte
            // 32. The type in byte 39 stays 0, which is a data block.
            nvmf_put_le64(cmd + 24, fake_dev_state::HOST_BASE);
            nvmf_put_le32(cmd + 32, 4096);
        }
        for (int i = 0; i < 4096; i++)
            host[i] = (uint8_t)(i * 7 + n);
        // Host memory as it was before the command, used to check what a write delivered and that
        // a failed read changed nothing.
        std::vector<uint8_t> before(host, host + 4096);
        {
            std::lock_guard<std::mutex> g(e.target.mu);
            e.target.post_failure = r.f == fault::post ? 12 : 0;
            e.target.status_by_opcode.clear();
            if (r.f == fault::status)
                e.target.status_by_opcode[r.write ? 0x01 : 0x02] = NVMF_TEST_SC_LBA_RANGE;
        }
        // The counter runs on over all rows, so one more than its present value picks the next
        // copy, the one this command makes.
        if (r.f == fault::host)
            fake_dev().fail_sync_at = fake_dev().sync_copies + 1;
        e.target.clear_capsules();
        ::testing::internal::CaptureStderr();
        int rc = r.write ? (r.sgl ? e.ep.ops.write_sgl : e.ep.ops.write_prp)(&e.ep, &dreq, cmd)
                         : (r.sgl ? e.ep.ops.read_sgl : e.ep.ops.read_prp)(&e.ep, &dreq, cmd);
        std::string err = ::testing::internal::GetCapturedStderr();
        // Disarmed at once, so a copy in a later row cannot meet it.
        fake_dev().fail_sync_at = 0;
        EXPECT_EQ(rc, r.want);
        if (r.log) {
            EXPECT_NE(err.find(r.log), std::string::npos) << err;
        }
        EXPECT_EQ(last_io().cmd[0] != 0, r.sent) << err;
        EXPECT_EQ(e.free_requests_on(1), e.ctrl->queues[1].depth);
        auto data = e.target.ns_data(1);
        // A write must have reached the target exactly when the slot returned 0, and both
        // directions are tested by the one comparison.
        if (r.write && r.f != fault::status) // what a failing target did with the data is its own affair
            EXPECT_EQ(memcmp(data.data() + slba * 512, before.data(), 4096) == 0, rc == 0);
        else if (rc == 0)
            EXPECT_EQ(memcmp(data.data() + slba * 512, host, 4096), 0);
        else
            EXPECT_EQ(memcmp(host, before.data(), 4096), 0) << "a failed read leaves host memory alone";
    }
    // Removes the injected failures before TearDown disconnects the queue.
    std::lock_guard<std::mutex> g(e.target.mu);
    e.target.post_failure = 0;
    e.target.status_by_opcode.clear();
}

TEST_F(slots_test, fua_only_for_a_volatile_write_cache)
{
    host_cmd(0x01, 0, 0);
    // FUA is bit 30 of command dword 12, which starts at byte 48: byte 51, bit 6.
    cmd[51] = 0x40; // the host's FUA is not passed on as such
    ASSERT_EQ(e.ep.ops.write_prp(&e.ep, &dreq, cmd), 0);
    EXPECT_EQ(last_io().cmd[51], 0);
    e.ctrl->vwc = true;
    // The host does not ask for FUA this time, so the bit seen at the target was added by the
    // controller, because of the write cache.
    cmd[51] = 0;
    ASSERT_EQ(e.ep.ops.write_prp(&e.ep, &dreq, cmd), 0);
    EXPECT_EQ(last_io().cmd[51], 0x40);
    host_cmd(0x02, 0, 0);
    ASSERT_EQ(e.ep.ops.read_prp(&e.ep, &dreq, cmd), 0);
    EXPECT_EQ(last_io().cmd[51], 0);
    nvmf_test_capsule c = last_io();
    // Command dwords 13 to 15 must go out as zero, with nothing left over from the host's command
    // or an earlier use of the request.
    for (int i = 52; i < 64; i++)
        EXPECT_EQ(c.cmd[i], 0) << "byte " << i;
}

// The host sends IO as soon as its queue exists; the fabric queue mirroring it may still be connecting. Such
// IO is handed back untouched ("not yet": nothing sent, the request back on its queue) while the association
// is up, and carried once the queue is connected; with the association down (its failure reported) nothing
// can come up soon, so it fails.
TEST_F(slots_test, io_before_its_fabric_queue_is_connected_is_handed_back)
{
    struct row {
        const char *name;
        bool failed;
        int want;
    } rows[] = {{"queue still connecting", false, NVME_EMU_EP_IO_NOT_YET}, {"association down", true, -1}};
    host_cmd(0x01, 3, 0);
    uint8_t *host = fake_host(fake_dev_state::HOST_BASE);
    for (int i = 0; i < 512; i++)
        host[i] = (uint8_t)(i * 3 + 7);
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        // A second, separate controller whose queue 1 is created but not yet activated. The
        // fixture's own queue is already connected and cannot show this state.
        backend_env f{4};
        ASSERT_NE(f.ctrl, nullptr);
        f.target.add_namespace(1, 256, 9);
        ASSERT_EQ(nvmf_emu_start_ctrl(&f.ep), 0);
        ASSERT_EQ(f.ep.ops.create_cq(&f.ep, 1, 64), 0);
        ASSERT_EQ(f.ep.ops.create_sq(&f.ep, 1, 64, 1), 0);
        if (r.failed) {
            // Returns 0 because the association was up and this is its first failure; from here on
            // IO must fail for good and no longer be handed back.
            ASSERT_EQ(nvmf_emu_fail_ctrl(f.ctrl), 0);
        }
        f.target.clear_capsules();
        EXPECT_EQ(f.ep.ops.write_prp(&f.ep, &dreq, cmd), r.want);
        for (auto &c : f.target.capsules())
            EXPECT_NE(c.qid, 1u) << "nothing is sent on the queue not connected";
        // Checked while the queue is still unconnected: neither "not yet" nor the failure may keep
        // a request.
        EXPECT_EQ(f.free_requests_on(1), f.ctrl->queues[1].depth);
        if (!r.failed) {
            ASSERT_EQ(f.ep.ops.activate_sq(&f.ep, 1), 0);
            EXPECT_EQ(f.ep.ops.write_prp(&f.ep, &dreq, cmd), 0) << "the same command, once connected";
            // The command starts at block 3, byte 3 * 512, and covers one block. The same request
            // and command are used unchanged, so the first attempt must not have altered them.
            EXPECT_EQ(memcmp(f.target.ns_data(1).data() + 3 * 512, host, 512), 0);
            // Only the row that activated its queue disconnects it; both rows delete it below.
            f.ep.ops.deactivate_sq(&f.ep, 1);
        }
        f.ep.ops.delete_sq(&f.ep, 1);
    }
}

TEST_F(slots_test, queue_slots_check_size_and_id)
{
    ::testing::internal::CaptureStderr();
    // With 4 queues in all the ids run from 0 to 3, so 4 is the first one refused.
    EXPECT_EQ(e.ep.ops.create_sq(&e.ep, 4, 16, 4), -1);
    EXPECT_EQ(e.ep.ops.create_cq(&e.ep, 2, (uint16_t)(e.ctrl->max_entries + 1)), -1);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("queue 4: can't create sq. Supported nr_queues is 4"), std::string::npos) << err;
    EXPECT_NE(err.find("queue 2: can't create cq. Requested queue size is too big"), std::string::npos) << err;
    // A refused size leaves the queue untouched, so it can still be created later.
    EXPECT_EQ(e.ctrl->queues[2].state, NVMF_RDMA_QUEUE_IDLE);
    // The completion queue calls succeed without touching the fabric queue, which stays connected.
    // Its state follows the submission queue calls: deactivate takes it from connected to created,
    // and delete takes it to idle. TearDown then repeats both calls on the idle queue.
    EXPECT_EQ(e.ep.ops.delete_cq(&e.ep, 1), 0);
    EXPECT_EQ(e.ep.ops.deactivate_cq(&e.ep, 1), 0);
    EXPECT_EQ(e.ctrl->queues[1].state, NVMF_RDMA_QUEUE_CONNECTED);
    EXPECT_EQ(e.ep.ops.deactivate_sq(&e.ep, 1), 0);
    EXPECT_EQ(e.ctrl->queues[1].state, NVMF_RDMA_QUEUE_CREATED);
    EXPECT_EQ(e.ep.ops.delete_sq(&e.ep, 1), 0);
    EXPECT_EQ(e.ctrl->queues[1].state, NVMF_RDMA_QUEUE_IDLE);
}

} // namespace
