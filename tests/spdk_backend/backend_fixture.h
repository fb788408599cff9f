// An NVMe controller served by the SPDK-bdev backend, inside an SPDK application of the runtime (its reactors,
// an app thread with the admin poller, IO threads with the IO pollers), on the simulated adapter, with the host
// library playing the host from the test thread.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nvme/types.h>

#include <rdma_plat.h>
#include "device/pci_mgr.h"
#include "foundation/config.h"
#include "foundation/io_threads.h"
#include "foundation/memp.h"
#include "io/nvme_emu_io_driver.h"
#include "nvme/nvme_ctrl.h"
#include "platform/kest/host/nvme_host.h"
#include "platform/kest/lib/kestsim.h"
#include "platform/kest/tests/sim_env.h"
#include "platform/spdk/bdev/bdev_modules.h"
#include "spdk/bdev.h"
#include "spdk/event.h"
#include "spdk/thread.h"
#include "spdk_backend/nvme_spdk_ctrl.h"
#include "spdk_ext_io/spdk_ext_io.h"
#include "spdk_rt/bdev_module.h"
#include "spdk_rt/bdev_rdma.h"
#include "spdk_rt/bdev_test.h"

namespace sbtest {

using kesthost::data_opts;
using kesthost::data_shape;
using kesthost::host_buf;
using kesthost::nvme_host;

inline void fill(uint8_t *p, size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    for (size_t i = 0; i < n; i++)
        p[i] = static_cast<uint8_t>(rng());
}

struct setup {
    bool pool = false;     // "pool" memory mode
    uint64_t pool_mb = 16; // pool size
    bool domain = true;    // the process-wide memory domain exists
    bool zcopy = true;     // NVME_KEST_ZCOPY
    uint32_t io_threads = 1;
    uint32_t nn = 32;
};

class backend_fixture : public ::testing::Test {
protected:
    // Runs fn on the SPDK app thread and waits for it.
    void on_app(const std::function<void()> &fn) { on_thread(app_, fn); }

    void on_thread(spdk_thread *t, const std::function<void()> &fn)
    {
        // The job waits until the send has returned: a job that stops the application frees the thread,
        // which the sender must not be touching any more.
        struct job {
            std::function<void()> fn;
            std::promise<void> done;
            std::atomic<bool> sent{false};
        } j{fn, {}};
        auto f = j.done.get_future();
        ASSERT_EQ(spdk_thread_send_msg(
                      t,
                      [](void *a) {
                          auto *jj = static_cast<job *>(a);
                          while (!jj->sent.load(std::memory_order_acquire))
                              ;
                          jj->fn();
                          jj->done.set_value();
                      },
                      &j),
                  0);
        j.sent.store(true, std::memory_order_release);
        f.wait();
    }

    // Until pred holds (checked on the app thread), or 60 s.
    bool eventually(const std::function<bool()> &pred)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            bool ok = false;
            on_app([&] { ok = pred(); });
            if (ok)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    void start(const setup &s = {})
    {
        s_ = s;
        env_ = std::make_unique<kesttest::sim_env>();
        kestsim::set_strict(true);
        setenv("NVME_KEST_ZCOPY", s.zcopy ? "1" : "0", 1);
        std::string conf = env_->dir + "/conf.json";
        FILE *f = fopen(conf.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "{ \"ctrl\": { \"rdma_device\": \"kestsim0\", \"offload\": false, \"mdts\": 6, \"nr_io_queues\": 8 },"
                   "  \"backends\": [ { \"type\": \"spdk_bdev\", \"name\": \"bdev0\", \"paths\": [ { \"addr\": \"\" } ] } ] }");
        fclose(f);
        cfg_ = kest_config_create(conf.c_str());
        ASSERT_NE(cfg_, nullptr);
        kest_config_set_emu_manager(cfg_, "kestsim0");
        kest_config_set_nn(cfg_, s.nn);
        if (s.pool) {
            ASSERT_EQ(kest_config_set_mem(cfg_, "pool"), 0);
        }
        rpc_sock_ = env_->dir + "/spdk.sock";

        std::promise<spdk_thread *> up;
        auto upf = up.get_future();
        app_thr_ = std::thread([this, &up] {
            spdk_app_opts opts;
            spdk_app_opts_init(&opts, sizeof(opts));
            opts.name = "spdk_backend_test";
            char mask[16];
            snprintf(mask, sizeof(mask), "0x%x", (1u << s_.io_threads) - 1);
            opts.reactor_mask = mask;
            opts.rpc_addr = rpc_sock_.c_str();
            opts.print_level = SPDK_LOG_WARN;
            opts.disable_signal_handlers = true;
            static std::promise<spdk_thread *> *g_up;
            g_up = &up;
            app_rc_ = spdk_app_start(&opts, [](void *) { g_up->set_value(spdk_get_thread()); }, nullptr);
            spdk_app_fini();
        });
        app_ = upf.get();
        ASSERT_NE(app_, nullptr);
        on_app([&] { bring_up(); });
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_NE(ctrl_, nullptr);
        int err = 0;
        fn_ = kesthost::function::open("kestsim0/pf0", kesthost::kind::nvme, &err);
        ASSERT_NE(fn_, nullptr) << err;
        host_ = std::make_unique<nvme_host>(*fn_);
        host_->set_command_timeout(30000);
    }

    void bring_up()
    {
        ASSERT_EQ(qorv_kest_pci_manager_init(), 0);
        // The IO threads of the service: one per core; the pool and the pollers are indexed by them.
        ASSERT_EQ(spdk_io_mgr_init(), 0);
        ASSERT_EQ(spdk_io_mgr_get_num_threads(), s_.io_threads);
        for (uint32_t g = 0; g < s_.io_threads; g++) {
            io_threads_.push_back(spdk_io_mgr_get_thread((int)g));
            io_pollers_.push_back(nullptr);
        }
        if (s_.domain) {
            ASSERT_EQ(spdk_ext_io_init(), 0);
        }
        pd_ = rdma_plat_alloc_pd(qorv_kest_get_ibv_context("kestsim0"));
        ASSERT_NE(pd_, nullptr);
        ASSERT_EQ(bdev_malloc_create("Malloc0", nullptr, 16384, 512, &malloc_), 0);
        ASSERT_EQ(bdev_null_create("Null0", nullptr, 16384, 512, 0, 0, false, &null_), 0);
        spdk_rt_bdev_rdma_opts ro = {};
        ro.name = "Rdma0";
        ro.block_size = 512;
        ro.num_blocks = 16384;
        ro.pd = pd_;
        rdma_ = spdk_rt_bdev_rdma_create(&ro);
        ASSERT_NE(rdma_, nullptr);
        if (s_.pool) {
            pool_buf_ = aligned_alloc(4096, s_.pool_mb << 20);
            pool_ = memp_init(pool_buf_, s_.pool_mb << 20, s_.io_threads + 1);
            ASSERT_NE(pool_, nullptr);
        }
        nvme_ctrl_init_attr attr = {};
        attr.config = cfg_;
        attr.num_pgs = s_.io_threads;
        attr.pool = pool_;
        ctrl_ = nvme_ctrl_init(&attr);
        ASSERT_NE(ctrl_, nullptr);
        admin_poller_ = spdk_poller_register(
            [](void *a) -> int {
                auto *self = static_cast<backend_fixture *>(a);
                nvme_ctrl_progress_admin(self->ctrl_);
                nvme_ctrl_progress_mmio(self->ctrl_);
                if (self->suspending_.load() && !self->suspend_sent_) {
                    nvme_ctrl_suspend(self->ctrl_);
                    self->suspend_sent_ = true;
                }
                return SPDK_POLLER_BUSY;
            },
            this, 0);
    }

    // The IO pollers start once the test has attached what it wants (they run for the rest of the test).
    void start_io_pollers()
    {
        for (size_t g = 0; g < io_threads_.size(); g++) {
            on_thread(io_threads_[g], [this, g] {
                auto *a = new io_arg{this, (int)g};
                io_args_.push_back(a);
                io_pollers_[g] = spdk_poller_register(
                    [](void *p) -> int {
                        auto *x = static_cast<io_arg *>(p);
                        return nvme_ctrl_progress_io(x->f->ctrl_, x->g) > 0 ? SPDK_POLLER_BUSY : SPDK_POLLER_IDLE;
                    },
                    a, 0);
            });
        }
    }

    nvme_spdk_ctrl *backend() const { return static_cast<nvme_spdk_ctrl *>(ctrl_->driver->eps[0].backend); }

    // Attaches bdev as nsid on the app thread; the method's locks are taken as the RPC takes them.
    int attach(uint32_t nsid, const char *bdev, const char *uuid = nullptr, const char *nguid = nullptr,
               const char *eui64 = nullptr)
    {
        int rc = -1;
        on_app([&] {
            pthread_mutex_lock(&nvme_spdk_ctrl_list_lock);
            nvme_spdk_ctrl *c = backend();
            if (c) {
                pthread_spin_lock(&c->lock);
                nvme_spdk_ns_params p = {nsid, "spdk", bdev, nullptr, nullptr, uuid, nguid, eui64};
                rc = nvme_spdk_namespace_attach_locked(c, &p);
                pthread_spin_unlock(&c->lock);
            }
            pthread_mutex_unlock(&nvme_spdk_ctrl_list_lock);
        });
        return rc;
    }

    // Starts a detach as the RPC does; *done becomes true when the deletion has ended.
    void detach(uint32_t nsid, std::atomic<int> *done)
    {
        on_app([&] {
            pthread_mutex_lock(&nvme_spdk_ctrl_list_lock);
            nvme_spdk_ctrl *c = backend();
            pthread_spin_lock(&c->lock);
            nvme_spdk_namespace *ns = nvme_spdk_namespace_find_locked(c, nsid);
            ASSERT_NE(ns, nullptr);
            if (c->started)
                nvme_emu_ep_detach_volume(c->ep, nsid);
            nvme_spdk_namespace_delete(ns, [](void *a) { static_cast<std::atomic<int> *>(a)->fetch_add(1); }, done);
            pthread_spin_unlock(&c->lock);
            pthread_mutex_unlock(&nvme_spdk_ctrl_list_lock);
        });
    }

    size_t ns_count()
    {
        size_t n = 0;
        on_app([&] {
            nvme_spdk_namespace *ns;
            pthread_spin_lock(&backend()->lock);
            TAILQ_FOREACH(ns, &backend()->namespaces, link)
            n++;
            pthread_spin_unlock(&backend()->lock);
        });
        return n;
    }

    // Enables the host, waits until namespace nsid is visible, makes nq IO queues.
    void enable(uint32_t nsid = 1, uint16_t nq = 1, uint16_t entries = 64)
    {
        ASSERT_EQ(host_->enable(), 0);
        start_io_pollers();
        ASSERT_TRUE(wait_ns(nsid, true));
        ASSERT_EQ(host_->create_io_queues(nq, entries), 0);
    }

    nvme_id_ns identify_ns(uint32_t nsid, uint16_t *sf)
    {
        host_buf b = buf(4096);
        nvme_id_ns ns = {};
        *sf = 0xFFFF;
        if (host_->identify(NVME_IDENTIFY_CNS_NS, nsid, b, sf) == 0 && *sf == 0)
            memcpy(&ns, b.ptr, sizeof(ns));
        return ns;
    }

    bool wait_ns(uint32_t nsid, bool present)
    {
        for (int i = 0; i < 15000; i++) {
            uint16_t sf;
            nvme_id_ns ns = identify_ns(nsid, &sf);
            if ((sf == 0 && ns.nsze != 0) == present)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    host_buf buf(size_t len, size_t offset = 0)
    {
        host_buf b;
        EXPECT_EQ(fn_->alloc(len + offset, 4096, b), 0);
        bufs_.push_back(b);
        return {b.haddr + offset, b.ptr + offset, len};
    }

    uint16_t io(bool write, uint32_t nsid, uint64_t lba, const host_buf &b, size_t len, const data_opts &o = {},
                uint16_t qid = 1)
    {
        uint16_t sf = 0xFFFF;
        int rc = host_->rw(qid, write, nsid, lba, static_cast<uint32_t>(len / 512), b, 512, &sf, o);
        EXPECT_EQ(rc, 0);
        return rc ? 0xFFFF : sf;
    }

    spdk_rt_bdev_rdma_stats rdma_stats()
    {
        spdk_rt_bdev_rdma_stats s;
        spdk_rt_bdev_rdma_get_stats(rdma_, &s);
        return s;
    }

    void TearDown() override
    {
        if (!app_)
            return;
        for (auto &b : bufs_)
            fn_->free(b);
        if (host_)
            host_->disable();
        host_.reset();
        fn_.reset();
        if (ctrl_) {
            suspending_.store(true);
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!nvme_ctrl_is_suspended(ctrl_) && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_TRUE(nvme_ctrl_is_suspended(ctrl_));
        }
        for (size_t g = 0; g < io_threads_.size(); g++)
            on_thread(io_threads_[g], [this, g] { spdk_poller_unregister(&io_pollers_[g]); });
        on_app([&] {
            spdk_poller_unregister(&admin_poller_);
            if (ctrl_) {
                EXPECT_EQ(nvme_ctrl_stop(ctrl_), 0);
                nvme_ctrl_destroy(ctrl_);
            }
        });
        // The namespaces' deletions end on the app thread; each bdev unregisters after its last close.
        std::atomic<int> gone{0};
        int live = 0;
        on_app([&] {
            for (spdk_bdev *b : {malloc_, null_, rdma_})
                if (b && ++live)
                    spdk_bdev_unregister(b, [](void *a, int) { static_cast<std::atomic<int> *>(a)->fetch_add(1); },
                                         &gone);
        });
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (gone.load() < live && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(gone.load(), live);
        on_app([&] {
            spdk_io_mgr_clear();
            EXPECT_TRUE(TAILQ_EMPTY(&nvme_spdk_ctrl_list));
            spdk_ext_io_clear();
            if (pd_)
                rdma_plat_dealloc_pd(pd_);
            qorv_kest_pci_manager_clear();
            if (pool_)
                memp_destroy(pool_);
            spdk_app_stop(0);
        });
        app_thr_.join();
        EXPECT_EQ(app_rc_, 0);
        for (auto *a : io_args_)
            delete a;
        free(pool_buf_);
        kest_config_destroy(cfg_);
        EXPECT_EQ(kestsim::misuse().total(), 0u);
        env_.reset();
        unsetenv("NVME_KEST_ZCOPY");
    }

    setup s_;
    std::unique_ptr<kesttest::sim_env> env_;
    kest_config *cfg_ = nullptr;
    std::string rpc_sock_;
    std::thread app_thr_;
    int app_rc_ = -1;
    spdk_thread *app_ = nullptr;
    std::vector<spdk_thread *> io_threads_;
    std::vector<spdk_poller *> io_pollers_;
    struct io_arg {
        backend_fixture *f;
        int g;
    };
    std::vector<io_arg *> io_args_;
    spdk_poller *admin_poller_ = nullptr;
    std::atomic<bool> suspending_{false};
    bool suspend_sent_ = false;
    ibv_pd *pd_ = nullptr;
    spdk_bdev *malloc_ = nullptr, *null_ = nullptr, *rdma_ = nullptr;
    void *pool_buf_ = nullptr;
    memp *pool_ = nullptr;
    nvme_ctrl *ctrl_ = nullptr;
    std::unique_ptr<kesthost::function> fn_;
    std::unique_ptr<nvme_host> host_;
    std::vector<host_buf> bufs_;
};

} // namespace sbtest
