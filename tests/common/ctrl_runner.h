// A controller polled on a thread of its own, as a program's main loop polls it, and its orderly end: stop
// suspends it and waits, bounded, until it reports suspended.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "nvme/nvme_ctrl.h"

class ctrl_runner {
public:
    ~ctrl_runner()
    {
        give_up_.store(true);
        if (thread_.joinable())
            thread_.join();
    }

    // io: the IO part of one pass (by default every IO queue, without poll groups).
    void run(nvme_ctrl *ctrl, std::function<void(nvme_ctrl *)> io = [](nvme_ctrl *c) { nvme_ctrl_progress_all_io(c); })
    {
        thread_ = std::thread([this, ctrl, io] {
            bool suspending = false;
            while (!give_up_.load() && (!stop_.load() || !nvme_ctrl_is_suspended(ctrl))) {
                nvme_ctrl_progress_admin(ctrl);
                io(ctrl);
                nvme_ctrl_progress_mmio(ctrl);
                if (stop_.load() && !suspending) {
                    nvme_ctrl_suspend(ctrl);
                    suspending = true;
                }
            }
        });
    }

    bool running() const { return thread_.joinable(); }

    // Suspends the controller and ends the thread; false when it did not report suspended within bound (its
    // queues may then still be live, so it must not be destroyed).
    bool stop(nvme_ctrl *ctrl, std::chrono::seconds bound)
    {
        stop_.store(true);
        auto deadline = std::chrono::steady_clock::now() + bound;
        while (!nvme_ctrl_is_suspended(ctrl) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        bool suspended = nvme_ctrl_is_suspended(ctrl);
        give_up_.store(true);
        thread_.join();
        return suspended;
    }

    // stop, then the controller's stop and destruction (ctrl may be null); false, with the controller left
    // alone, when it did not suspend.
    bool finish(nvme_ctrl *ctrl, std::chrono::seconds bound)
    {
        if (running() && !stop(ctrl, bound)) {
            ADD_FAILURE() << "controller did not suspend";
            return false;
        }
        if (ctrl) {
            EXPECT_EQ(nvme_ctrl_stop(ctrl), 0);
            nvme_ctrl_destroy(ctrl);
        }
        return true;
    }

private:
    std::atomic<bool> stop_{false}, give_up_{false};
    std::thread thread_;
};
