// A controller on the bare adapter library whose IO "backend" completes every command at once: the cost of
// the simulated adapter itself (doorbell, SQE fetch, CQE post), without any of the system's code.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class null_ctrl {
public:
    null_ctrl();
    ~null_ctrl();
    // Serves NVMe PF pf of manager; IO queue q is polled by poller (q - 1) % npollers, pinned to
    // cpus[i] when given. 0 or -errno.
    int start(const char *manager, uint32_t pf, uint32_t npollers, const std::vector<int> &cpus = {});
    void stop();

    struct impl;

private:
    std::unique_ptr<impl> p_;
};
