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
    // data_mib > 0: every read or write also moves its 4 KiB between a random block of a local area of that
    // size and the command's first PRP, as a zero-copy backend's adapter traffic would.
    int start(const char *manager, uint32_t pf, uint32_t npollers, const std::vector<int> &cpus = {},
              uint32_t data_mib = 0);
    void stop();

    // Poller time spent in passes that found work, and IO commands served, since the last reset (all pollers).
    struct busy {
        uint64_t ns = 0, ios = 0;
    };
    busy busy_time() const;
    void reset_busy_time(); // call while the host is idle; returns once every poller has taken it

    struct impl;

private:
    std::unique_ptr<impl> p_;
};
