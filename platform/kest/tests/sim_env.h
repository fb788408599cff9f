// Test helpers: a private simulator directory per test and an opened emulation manager.
#pragma once

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <kest.h>
#include <rdma_plat.h>
#include "platform/kest/lib/kestsim.h"

namespace kesttest {

// Gives each test a fresh simulator directory, announced through KEST_SIM_DIR, and resets the
// simulator's faults, misuse counts and strict mode. It must exist before open_manager() is
// called, which looks the device up by name and opens it. The environment and the simulator state
// belong to the process, so two of these must not be alive at once.
class sim_env {
public:
    explicit sim_env(const char *config_json = nullptr)
    {
        char tmpl[] = "/dev/shm/kestsim-test-XXXXXX";
        const char *d = mkdtemp(tmpl);
        dir = d ? d : "";
        setenv("KEST_SIM_DIR", dir.c_str(), 1);
        if (config_json) {
            config = dir + "/topology.json";
            FILE *f = fopen(config.c_str(), "w");
            fputs(config_json, f);
            fclose(f);
            setenv("KEST_SIM_CONFIG", config.c_str(), 1);
        } else {
            unsetenv("KEST_SIM_CONFIG");
        }
        kestsim::faults().clear();
        kestsim::reset_misuse();
        kestsim::set_strict(false);
    }
    ~sim_env()
    {
        kestsim::faults().clear();
        unsetenv("KEST_SIM_CONFIG");
        // FTW_DEPTH visits a directory's contents before the directory, which remove() needs to
        // find it empty. FTW_PHYS keeps the walk from following symbolic links.
        if (!dir.empty())
            nftw(dir.c_str(), [](const char *p, const struct stat *, int, FTW *) { return remove(p); }, 16,
                 FTW_DEPTH | FTW_PHYS);
    }
    std::string dir, config;
};

// The seam's device of that name (nullptr when absent); the list is freed.
inline ibv_device *find_device(const char *name)
{
    int n = 0;
    ibv_device **list = rdma_plat_get_device_list(&n);
    ibv_device *found = nullptr;
    for (int i = 0; list && i < n; i++)
        if (strcmp(rdma_plat_device_name(list[i]), name) == 0)
            found = list[i];
    rdma_plat_free_device_list(list);
    return found;
}

inline kest_context *open_manager(const char *name = "kestsim0")
{
    ibv_device *d = find_device(name);
    return d ? kest_open(d) : nullptr;
}

} // namespace kesttest
