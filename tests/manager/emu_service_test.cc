// NVMe contexts inside a running SPDK application (reactors, RPC server, the service's start sequence): the
// management methods over the socket see them, and a hot-plugged NVMe PF is detached with the host's
// cooperation only after its controller is gone.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "apps/qorv_kest_emu/qorv_kest_spdk.h"
#include "device/pci_mgr.h"
#include "foundation/config.h"
#include "manager/spdk_emu_mgr.h"
#include "platform/kest/host/host.h"
#include "platform/kest/host/nvme_host.h"
#include "platform/kest/host/virtio_host.h"
#include "platform/kest/lib/kestsim.h"
#include "platform/kest/tests/sim_env.h"
#include "tests/manager/rpc_socket.h"
#include "spdk/bdev.h"
#include "spdk/event.h"
#include "spdk/thread.h"
#include "spdk_rt/bdev_test.h"

namespace {

struct app_state {
    std::atomic<spdk_thread *> thread{nullptr};
    std::atomic<int> started{0}; // 1 up, -1 failed
    // Set by the test: the application thread itself starts the stop, so no message from the test's thread
    // is still on its way while the application ends.
    std::atomic<bool> stop{false};
    spdk_poller *stop_watch = nullptr;
};

int app_stop_watch(void *arg)
{
    auto *st = static_cast<app_state *>(arg);
    if (!st->stop.load())
        return SPDK_POLLER_IDLE;
    spdk_poller_unregister(&st->stop_watch);
    qorv_kest_spdk_stop([] { spdk_app_stop(0); });
    return SPDK_POLLER_BUSY;
}

void app_start(void *arg)
{
    auto *st = static_cast<app_state *>(arg);
    st->thread = spdk_get_thread();
    st->stop_watch = spdk_poller_register(app_stop_watch, st, 1000);
    st->started = qorv_kest_spdk_start() == 0 ? 1 : -1;
}

// Runs fn on the application thread and waits for it.
template <typename F> void on_app(app_state &st, F fn)
{
    struct call {
        F *fn;
        std::promise<void> done;
    } c{&fn, {}};
    auto fut = c.done.get_future();
    spdk_thread_send_msg(
        st.thread.load(),
        [](void *arg) {
            auto *c = static_cast<call *>(arg);
            (*c->fn)();
            c->done.set_value();
        },
        &c);
    fut.wait();
}

// One request on its own connection; the reply line.
using rpctest::rpc;

class EmuService : public ::testing::Test {
protected:
    void SetUp() override
    {
        env = std::make_unique<kesttest::sim_env>();
        kestsim::set_strict(true);
        sock = env->dir + "/spdk.sock";
        app = std::thread([this] {
            spdk_app_opts opts = {};
            spdk_app_opts_init(&opts, sizeof(opts));
            opts.name = "emu_service_test";
            opts.rpc_addr = sock.c_str();
            opts.reactor_mask = "0x1";
            rc = spdk_app_start(&opts, app_start, &st);
            spdk_app_fini();
            ended = true;
        });
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (st.started.load() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(st.started.load(), 1);
    }

    void TearDown() override
    {
        st.stop = true;
        if (app.joinable())
            app.join();
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(kestsim::misuse().total(), 0u);
        env.reset();
    }

    // An NVMe context on PF pf, made on the application thread as the create method would.
    spdk_emu_ctx *create_nvme(uint32_t pf)
    {
        spdk_emu_ctx *ctx = nullptr;
        on_app(st, [&] {
            std::string path = env->dir + "/conf.json";
            FILE *f = fopen(path.c_str(), "w");
            fprintf(f, "{ \"ctrl\": { \"rdma_device\": \"kestsim0\", \"offload\": false },"
                       "  \"backends\": [ { \"type\": \"memdisk\", \"name\": \"md0\", \"size_mb\": 4,"
                       "                  \"block_order\": 9, \"paths\": [ { \"addr\": \"\" } ] } ] }");
            fclose(f);
            kest_config *cfg = kest_config_create(path.c_str());
            if (!cfg)
                return;
            kest_config_set_emu_manager(cfg, "kestsim0");
            kest_config_set_pci_func(cfg, pf);
            spdk_emu_ctx_create_attr attr = {};
            attr.config = cfg;
            attr.type = SPDK_EMU_CTX_NVME;
            attr.emu_manager = "kestsim0";
            attr.pci = qorv_kest_get_kest_pci(kest_emu_type::nvme, "kestsim0", nullptr, static_cast<int>(pf), -1);
            pthread_mutex_lock(&spdk_emu_list_lock);
            ctx = spdk_emu_ctx_create(&attr);
            if (ctx)
                LIST_INSERT_HEAD(&spdk_emu_list, ctx, link);
            pthread_mutex_unlock(&spdk_emu_list_lock);
            if (!ctx)
                kest_config_destroy(cfg);
        });
        return ctx;
    }

    // A hot-plugged NVMe PF (the third, index 2) with a controller, and its host side.
    void hotplug_nvme_pf2(const std::string &extra, std::unique_ptr<kesthost::function> &fn)
    {
        std::string attached = rpc(sock, "emulation_device_attach",
                                   "{\"emulation_manager\":\"kestsim0\",\"device_type\":\"nvme\"" + extra + "}");
        ASSERT_NE(attached.find("\"pci_index\":2"), std::string::npos) << attached;
        ASSERT_NE(create_nvme(2), nullptr);
        int err = 0;
        fn = kesthost::function::open("kestsim0/pf2", kesthost::kind::nvme, &err);
        ASSERT_NE(fn, nullptr) << err;
    }

    std::unique_ptr<kesttest::sim_env> env;
    std::string sock;
    app_state st;
    std::thread app;
    int rc = -1;
    std::atomic<bool> ended{false};
};

// A virtio-blk controller on Malloc0 whose host has one write held in the bdev: the controller cannot finish
// suspending until the hold is released.
struct held_write {
    spdk_bdev *bdev = nullptr;
    std::unique_ptr<kesthost::function> fn;
    std::unique_ptr<kesthost::vblk_host> host;
    kesthost::host_buf buf;
    std::atomic<int> status{-1};

    void start(const std::string &sock, app_state &st)
    {
        ASSERT_NE(rpc(sock, "bdev_malloc_create", "{\"name\":\"Malloc0\",\"num_blocks\":2048,\"block_size\":512}")
                      .find("\"result\":\"Malloc0\""),
                  std::string::npos);
        std::string created = rpc(sock, "controller_virtio_blk_create",
                                  "{\"emulation_manager\":\"kestsim0\",\"pf_id\":0,\"bdev_type\":\"spdk\","
                                  "\"bdev\":\"Malloc0\"}");
        ASSERT_NE(created.find("\"result\":\"VblkEmu0pf0\""), std::string::npos) << created;
        on_app(st, [&] {
            bdev = spdk_bdev_get_by_name("Malloc0");
            spdk_rt_bdev_hold_completions(bdev, true);
        });
        ASSERT_NE(bdev, nullptr);
        int err = 0;
        fn = kesthost::function::open("kestsim0/pf0", kesthost::kind::virtio_blk, &err);
        ASSERT_NE(fn, nullptr) << err;
        host = std::make_unique<kesthost::vblk_host>(*fn);
        ASSERT_EQ(host->open(1), 0);
        ASSERT_EQ(fn->alloc(4096, 4096, buf), 0);
        ASSERT_EQ(host->submit_rw(0, true, 0, buf, 4096, [this](uint8_t s) { status = s; }), 0);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        spdk_rt_bdev_counters c = {};
        while (c.submits == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            on_app(st, [&] { spdk_rt_bdev_get_counters(bdev, &c); });
        }
        ASSERT_GT(c.submits, 0u);
    }

    void release(app_state &st) { on_app(st, [&] { spdk_rt_bdev_hold_completions(bdev, false); }); }

    // The host sees its write completed.
    void finish()
    {
        for (int i = 0; i < 12000 && status.load() < 0; i++) {
            host->poll(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(status.load(), VIRTIO_BLK_S_OK);
    }
};

TEST_F(EmuService, NvmeContextsInTheListingsAndACooperativeDetach)
{
    ASSERT_NE(create_nvme(0), nullptr);
    std::string list = rpc(sock, "controller_list");
    EXPECT_NE(list.find("{\"subnqn\":\"\",\"cntlid\":0,\"version\":\"1.3.0\",\"offload\":false,\"mempool\":false,"),
              std::string::npos)
        << list;
    EXPECT_NE(list.find("\"name\":\"NvmeEmu0pf0\",\"emulation_manager\":\"kestsim0\",\"type\":\"nvme\","
                        "\"pci_index\":0,\"pci_bdf\":\"0000:10:00.0\""),
              std::string::npos)
        << list;
    std::string funcs = rpc(sock, "emulation_functions_list");
    EXPECT_NE(funcs.find("\"pci_bdf\":\"0000:10:00.0\",\"controller\":{\"subnqn\":\"\",\"cntlid\":0,"
                         "\"name\":\"NvmeEmu0pf0\"}"),
              std::string::npos)
        << funcs;

    std::unique_ptr<kesthost::function> fn;
    ASSERT_NO_FATAL_FAILURE(hotplug_nvme_pf2(",\"queue_depth\":128", fn));

    // The host sees the unplug request and agrees; the reply comes only after the controller is gone.
    std::atomic<bool> acked{false};
    std::thread host([&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (kestsim::load(fn->header().hotplug_state) != 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        acked = fn->ack_unplug() == 0;
    });
    std::string detached = rpc(sock, "emulation_device_detach",
                               "{\"emulation_manager\":\"kestsim0\",\"device_type\":\"nvme\",\"pci_index\":2}");
    host.join();
    EXPECT_TRUE(acked.load());
    EXPECT_NE(detached.find("\"result\":true"), std::string::npos) << detached;
    EXPECT_EQ(kestsim::load(fn->header().plugged), 0u);
    list = rpc(sock, "controller_list");
    EXPECT_EQ(list.find("NvmeEmu0pf2"), std::string::npos) << list;
    EXPECT_NE(list.find("NvmeEmu0pf0"), std::string::npos) << list;
}

// A detach whose host never answers fails after its time-out and is taken back: the host can no longer agree
// to it, and an acknowledgement that still arrives changes nothing. A later detach works as usual.
TEST_F(EmuService, TimedOutDetachIsWithdrawn)
{
    std::unique_ptr<kesthost::function> fn;
    ASSERT_NO_FATAL_FAILURE(hotplug_nvme_pf2("", fn));
    kesthost::nvme_host host(*fn);
    ASSERT_EQ(host.enable(), 0); // a running host driver: the unplug waits for its answer

    std::string detached = rpc(sock, "emulation_device_detach",
                               "{\"emulation_manager\":\"kestsim0\",\"device_type\":\"nvme\",\"pci_index\":2}");
    EXPECT_NE(detached.find("{\"code\":-32603,\"message\":\"Failed to detach PCI function\"}"), std::string::npos)
        << detached;
    EXPECT_EQ(fn->hotplug_state(), 0u) << "the request is still up for the host";
    EXPECT_NE(fn->ack_unplug(), 0);
    // A host that writes its acknowledgement anyway, then resets its controller: the reset's register pass
    // reads the acknowledgement too.
    std::atomic_ref<uint32_t>(const_cast<kestsim::fn_header &>(fn->header()).hotplug_state).store(3);
    ASSERT_EQ(host.disable(), 0);
    std::string list = rpc(sock, "controller_list");
    EXPECT_NE(list.find("NvmeEmu0pf2"), std::string::npos) << list;
    EXPECT_EQ(kestsim::load(fn->header().plugged), 1u);
    ASSERT_EQ(host.enable(), 0) << "the controller still serves its host";

    // Asked again, with a host that agrees: the controller goes and the function with it.
    std::thread acker([&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (fn->hotplug_state() != 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        fn->ack_unplug();
    });
    detached = rpc(sock, "emulation_device_detach",
                   "{\"emulation_manager\":\"kestsim0\",\"device_type\":\"nvme\",\"pci_index\":2}");
    acker.join();
    EXPECT_NE(detached.find("\"result\":true"), std::string::npos) << detached;
    EXPECT_EQ(kestsim::load(fn->header().plugged), 0u);
}

// The same for a virtio-blk function, whose request stays up for the host: the acknowledgement that comes
// after the time-out is ignored, and the controller keeps serving.
TEST_F(EmuService, TimedOutVirtioBlkDetachIgnoresALateAcknowledgement)
{
    std::string attached = rpc(sock, "emulation_device_attach",
                               "{\"emulation_manager\":\"kestsim0\",\"device_type\":\"virtio_blk\"}");
    ASSERT_NE(attached.find("\"pci_index\":2"), std::string::npos) << attached;
    std::string created = rpc(sock, "controller_virtio_blk_create",
                              "{\"emulation_manager\":\"kestsim0\",\"pf_id\":2,\"bdev_type\":\"none\"}");
    ASSERT_NE(created.find("\"result\":\"VblkEmu0pf2\""), std::string::npos) << created;
    int err = 0;
    auto fn = kesthost::function::open("kestsim0/pf2", kesthost::kind::virtio_blk, &err);
    ASSERT_NE(fn, nullptr) << err;
    kesthost::vblk_host host(*fn);
    ASSERT_EQ(host.open(1), 0); // a running driver: the unplug waits for its answer

    std::string detached = rpc(sock, "emulation_device_detach",
                               "{\"emulation_manager\":\"kestsim0\",\"device_type\":\"virtio_blk\",\"pci_index\":2}");
    EXPECT_NE(detached.find("{\"code\":-32603,\"message\":\"Failed to detach PCI function\"}"), std::string::npos)
        << detached;
    ASSERT_EQ(fn->ack_unplug(), 0);
    // The reset is answered by a register pass that reads the acknowledgement too.
    ASSERT_EQ(host.close(), 0);
    std::string list = rpc(sock, "controller_list");
    EXPECT_NE(list.find("VblkEmu0pf2"), std::string::npos) << list;
    EXPECT_EQ(kestsim::load(fn->header().plugged), 1u);
    ASSERT_EQ(host.open(1), 0) << "the controller still serves its host";
}

TEST_F(EmuService, SuspendWaitingOnAControllerThatIsDeletedAnswersRequestTimeout)
{
    held_write w;
    ASSERT_NO_FATAL_FAILURE(w.start(sock, st));

    auto suspend = std::async(std::launch::async, [&] {
        return rpc(sock, "controller_virtio_blk_suspend", "{\"name\":\"VblkEmu0pf0\",\"timeout\":60}");
    });
    EXPECT_EQ(suspend.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // The forced delete takes the context away while the suspend still waits; the wait notices at once.
    auto del = std::async(std::launch::async, [&] {
        return rpc(sock, "controller_virtio_blk_delete", "{\"name\":\"VblkEmu0pf0\",\"force\":true}");
    });
    ASSERT_EQ(suspend.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_NE(suspend.get().find("{\"code\":-32603,\"message\":\"Request Timeout\"}"), std::string::npos);
    EXPECT_EQ(del.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the delete answers only once the controller is gone";
    w.release(st);
    ASSERT_EQ(del.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_NE(del.get().find("\"result\":true"), std::string::npos);
    w.finish();
}

TEST_F(EmuService, StopWaitsForADeletionAlreadyUnderWay)
{
    held_write w;
    ASSERT_NO_FATAL_FAILURE(w.start(sock, st));
    // The forced delete unlinks the controller, which still waits for the host's write.
    auto del = std::async(std::launch::async, [&] {
        return rpc(sock, "controller_virtio_blk_delete", "{\"name\":\"VblkEmu0pf0\",\"force\":true}");
    });
    // Wait until the delete has unlinked it: the list is empty, yet the controller is still alive.
    bool unlinked = false;
    for (int i = 0; i < 2000 && !unlinked; i++) {
        unlinked = rpc(sock, "controller_list").find("VblkEmu0pf0") == std::string::npos;
        if (!unlinked)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(unlinked);
    ASSERT_EQ(del.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // The stop must not clear the modules under the controller still in teardown.
    st.stop = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_FALSE(ended.load()) << "the application ended with a controller still in teardown";
    EXPECT_EQ(del.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    w.release(st);
    ASSERT_EQ(del.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_NE(del.get().find("\"result\":true"), std::string::npos) << "answered before the server went away";
    w.finish();
    app.join();
    EXPECT_EQ(rc, 0);
}

} // namespace
