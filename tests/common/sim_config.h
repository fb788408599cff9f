// A controller configuration read from a JSON file, on a fresh simulator directory with strict checks and the PCI
// function manager up: what the host-side controller tests start from.
#pragma once

#include <stdio.h>

#include <memory>
#include <string>

#include "device/pci_mgr.h"
#include "foundation/config.h"
#include "platform/kest/lib/kestsim.h"
#include "platform/kest/tests/sim_env.h"

namespace kesttest {

// NULL when any step fails; `env` holds the simulator directory either way.
inline kest_config *sim_config(std::unique_ptr<sim_env> &env, const std::string &json)
{
    env = std::make_unique<sim_env>();
    kestsim::set_strict(true);
    if (qorv_kest_pci_manager_init() != 0)
        return nullptr;
    std::string path = env->dir + "/conf.json";
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        return nullptr;
    bool written = fputs(json.c_str(), f) >= 0;
    if (fclose(f) != 0 || !written)
        return nullptr;
    kest_config *cfg = kest_config_create(path.c_str());
    if (cfg)
        kest_config_set_emu_manager(cfg, "kestsim0");
    return cfg;
}

} // namespace kesttest
