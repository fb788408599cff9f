// The service side of the virtio tests and benchmark: an application thread and IO threads, each polled by its
// own pthread as reactors would, the PCI function manager over the simulated adapter, and the pollers that
// drive a virtio-blk controller (registers on the application thread, one IO poller per IO thread).
#pragma once

#include <sched.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <rdma_plat.h>

#include "device/pci_mgr.h"
#include "platform/kest/lib/kestsim.h"
#include "foundation/io_threads.h"
#include "spdk/dma.h"
#include "spdk_rt/bdev_test.h"
#include "spdk/thread.h"
#include "spdk_ext_io/spdk_ext_io.h"
#include "spdk_rt/test.h"
#include "virtio/virtio_blk_ctrl.h"
#include "virtio/virtio_fs_ctrl.h"

namespace vtest {

// Exits hand-polled SPDK threads, each on itself, and destroys them; the manual thread library ends with them.
inline void end_threads(const std::vector<spdk_thread *> &threads)
{
    for (spdk_thread *t : threads) {
        spdk_set_thread(t);
        spdk_thread_exit(t);
        for (int i = 0; i < 100000 && !spdk_thread_is_exited(t); i++)
            spdk_thread_poll(t, 0, 0);
        spdk_thread_destroy(t);
    }
    spdk_set_thread(nullptr);
    spdk_thread_lib_fini();
    spdk_rt_test_set_core_mask("0x1");
}

// The adapter side of a bdev that reaches host memory over RDMA: its queue pair on a protection domain of
// its own (a DMA queue's firmware QP of the manager) and its RDMA memory domain. Called on an SPDK thread.
struct rdma_side {
    ibv_pd *pd = nullptr;
    kest_dma_q *q = nullptr;
    spdk_memory_domain *domain = nullptr;

    // Fills the RDMA part of a test bdev's options; false when something could not be made.
    bool fill(spdk_rt_test_bdev_opts &o, spdk_rt_rdma_mover mover, void *mover_ctx)
    {
        kest_context *kctx = qorv_kest_get_kest_context("kestsim0");
        pd = kctx ? rdma_plat_alloc_pd(kctx->ibv_ctx) : nullptr;
        dma_queue_params qp = {16, 16, 16, 64, nullptr, 0, [](kest_dma_q *, void *, uint32_t) {}};
        q = pd ? kest_dma_q_create(pd, &qp) : nullptr;
        if (!q || spdk_memory_domain_create(&domain, SPDK_DMA_DEVICE_TYPE_RDMA, nullptr, "rdma-bdev"))
            return false;
        o.domains = &domain;
        o.num_domains = 1;
        o.mover = mover;
        o.mover_ctx = mover_ctx;
        o.ibv_qp = kest_dma_q_get_fw_qp(q);
        return true;
    }
    // A move of the bdev's data: the key the translation handed over resolves to host memory on pd.
    static int move(ibv_pd *pd, bool to_host, uint32_t rkey, uint64_t haddr, void *local, size_t len)
    {
        void *host = kestsim_resolve(rkey, pd, haddr, len);
        if (!host)
            return -1;
        if (to_host)
            memcpy(host, local, len);
        else
            memcpy(local, host, len);
        return 0;
    }
    void release()
    {
        if (q)
            kest_dma_q_destroy(q);
        if (pd)
            rdma_plat_dealloc_pd(pd);
        if (domain)
            spdk_memory_domain_destroy(domain);
        q = nullptr;
        pd = nullptr;
        domain = nullptr;
    }
};

class service {
public:
    // io_threads IO threads (indexes 0..n-1) beside the application thread.
    explicit service(int io_threads)
    {
        spdk_thread_lib_init(nullptr, 0);
        spdk_rt_test_set_core_mask(("0x" + hex(io_threads)).c_str());
        app_ = spdk_thread_create("app", nullptr);
        spdk_set_thread(app_);
        ok_ = spdk_io_mgr_init() == 0 && spdk_io_mgr_get_num_threads() == (uint64_t)io_threads &&
              qorv_kest_pci_manager_init() == 0 && spdk_ext_io_init() == 0;
        threads_.push_back(app_);
        for (int i = 0; i < io_threads; i++)
            threads_.push_back(spdk_io_mgr_get_thread(i));
        spdk_set_thread(nullptr);
        for (spdk_thread *t : threads_)
            pollers_.emplace_back([this, t] {
                spdk_set_thread(t);
                while (!stop_.load(std::memory_order_relaxed))
                    if (spdk_thread_poll(t, 0, 0) == 0)
                        sched_yield();
                spdk_set_thread(nullptr);
            });
    }

    ~service()
    {
        run([] {
            qorv_kest_pci_manager_clear();
            spdk_ext_io_clear();
        });
        stop_.store(true);
        for (auto &p : pollers_)
            p.join();
        spdk_set_thread(app_);
        spdk_io_mgr_clear();
        end_threads(threads_);
    }

    bool ok() const { return ok_; }
    spdk_thread *app() const { return app_; }
    spdk_thread *io(int i) const { return threads_[(size_t)i + 1]; }
    int io_threads() const { return (int)threads_.size() - 1; }

    // Runs fn on an SPDK thread (the application thread by default) and waits for it.
    template <typename F> auto run(F &&fn, spdk_thread *on = nullptr) -> decltype(fn())
    {
        using R = decltype(fn());
        std::packaged_task<R()> task(std::forward<F>(fn));
        auto fut = task.get_future();
        spdk_thread_send_msg(on ? on : app_, [](void *arg) { (*static_cast<std::packaged_task<R()> *>(arg))(); },
                             &task);
        return fut.get();
    }

private:
    static std::string hex(int n)
    {
        char b[16];
        snprintf(b, sizeof(b), "%x", (1u << n) - 1);
        return b;
    }
    spdk_thread *app_ = nullptr;
    std::vector<spdk_thread *> threads_;
    std::vector<std::thread> pollers_;
    std::atomic<bool> stop_{false};
    bool ok_ = false;
};

// The pollers of one controller: its register progress on the application thread and its IO progress on
// every IO thread, as the emulation context registers them.
template <typename C> class driven {
public:
    using progress_fn = void (*)(C *);
    using io_fn = int (*)(C *, int);

    driven(service &svc, C *ctrl, progress_fn progress, io_fn progress_io)
        : svc_(svc), ctrl_(ctrl), progress_(progress), progress_io_(progress_io)
    {
        admin_ = svc_.run([this] { return spdk_poller_register(admin_poll, this, 1000); });
        for (int i = 0; i < svc_.io_threads(); i++) {
            io_ctx_.push_back({this, i, nullptr});
        }
        for (auto &c : io_ctx_)
            c.poller = svc_.run([&c] { return spdk_poller_register(io_poll, &c, 0); }, svc_.io(c.index));
    }
    ~driven() { stop(); }

    void stop()
    {
        for (auto &c : io_ctx_)
            if (c.poller)
                svc_.run([&c] { spdk_poller_unregister(&c.poller); }, svc_.io(c.index));
        if (admin_)
            svc_.run([this] { spdk_poller_unregister(&admin_); });
    }

private:
    struct io_ctx {
        driven *self;
        int index;
        spdk_poller *poller;
    };
    static int admin_poll(void *arg)
    {
        auto *d = static_cast<driven *>(arg);
        d->progress_(d->ctrl_);
        return SPDK_POLLER_IDLE;
    }
    static int io_poll(void *arg)
    {
        auto *c = static_cast<io_ctx *>(arg);
        c->self->progress_io_(c->self->ctrl_, c->index);
        return SPDK_POLLER_IDLE;
    }
    service &svc_;
    C *ctrl_;
    progress_fn progress_;
    io_fn progress_io_;
    spdk_poller *admin_ = nullptr;
    std::vector<io_ctx> io_ctx_;
};

inline void fs_progress(virtio_fs_ctrl *c) { virtio_fs_ctrl_progress(c); }

} // namespace vtest
