// Topology of the simulated adapter: managers, their functions and limits.
// From the JSON file named by KEST_SIM_CONFIG, or the embedded default.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kest/common/layout.h"

namespace kestsim {

struct fn_desc {
    fn_identity id;
    std::vector<fn_desc> vfs; // PFs: one per total VF
};

struct manager_desc {
    std::string name;
    uint32_t types = 1 | 4 | 8;
    bool hotplug = true, cooperative_unplug = true, cq_no_interrupts = true, zero_copy = true;
    bool destroy_sq_counters_before_reopen = false;
    uint32_t max_sqs = 64, max_cqs = 64, max_nvme_qdepth = 1024, max_nsid = 1024, max_namespaces = 1024;
    uint32_t max_vfs = 8, max_vblk_queues = 64, max_vfs_queues = 64, hotplug_slots = 4;
    uint8_t ro_caps[5] = {0, 1, 1, 0, 0};
    std::vector<fn_desc> nvme, vblk, vfs;

    std::vector<fn_desc> &pfs(fn_kind k) { return k == fn_kind::nvme ? nvme : k == fn_kind::vblk ? vblk : vfs; }
    const std::vector<fn_desc> &pfs(fn_kind k) const
    {
        return k == fn_kind::nvme ? nvme : k == fn_kind::vblk ? vblk : vfs;
    }
};

struct topology {
    std::vector<manager_desc> managers;
    std::vector<std::string> rdma_devices; // plain devices, no emulation manager
    std::string log_file;                  // the simulator's log; empty = stderr
};

// Default NVMe CAP: MQES 1023, CQR, TO 255, CSS NVM, MPSMAX 4.
uint64_t default_nvme_cap(uint32_t mqes);

// Loads KEST_SIM_CONFIG or the default; 0, or -22 with a message naming the file.
int load_topology(topology &out, std::string &err);
// Parses a topology text (tests).
int parse_topology(const std::string &text, topology &out, std::string &err);
topology default_topology();

// Fills the kind defaults (ids, class, BDF, VUID, memory size, registers) of a PF and its VFs.
void finish_pf(const manager_desc &m, fn_desc &pf, std::vector<fn_desc> *vfs_out = nullptr);

} // namespace kestsim
