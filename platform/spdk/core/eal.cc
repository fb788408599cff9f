// DPDK's EAL, brought up once per process for the libraries that need it (rte_hash).
#include <rte_eal.h>
#include <rte_errno.h>
#include <rte_log.h>

#include <sched.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"
#include "spdk/log.h"

namespace {

std::once_flag g_eal_once;
int g_eal_rc = 0;

// DPDK's own lines go through our logger instead of straight to stderr.
ssize_t eal_log_write(void *, const char *buf, size_t size)
{
    spdk_log(SPDK_LOG_ERROR, "eal", 0, "dpdk", "%.*s", (int)size, buf);
    return (ssize_t)size;
}

std::string allowed_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
        return "0";
    std::string list;
    for (int c = 0; c < CPU_SETSIZE; c++) {
        if (!CPU_ISSET(c, &set))
            continue;
        if (!list.empty())
            list += ',';
        list += std::to_string(c);
    }
    return list.empty() ? "0" : list;
}

void eal_init(int mem_size_mb)
{
    cookie_io_functions_t io = {nullptr, eal_log_write, nullptr, nullptr};
    FILE *stream = fopencookie(nullptr, "w", io);
    if (stream) {
        setvbuf(stream, nullptr, _IOLBF, 0);
        rte_openlog_stream(stream);
    }

    // Lcore 0 may float over every CPU we are allowed, so threads created later keep the process affinity.
    std::string lcores = "--lcores=0@(" + allowed_cpus() + ")";
    std::string mem = std::to_string(mem_size_mb);
    std::vector<std::string> args = {"spdk_rt", "--no-huge", "--no-pci", "--no-shconf", "--no-telemetry",
                                     lcores, "--log-level=*:error"};
    if (mem_size_mb > 0) {
        args.push_back("-m");
        args.push_back(mem);
    }
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    cpu_set_t saved;
    bool have_saved = sched_getaffinity(0, sizeof(saved), &saved) == 0;
    int rc = rte_eal_init((int)args.size(), argv.data());
    if (have_saved)
        sched_setaffinity(0, sizeof(saved), &saved);
    if (rc < 0) {
        SPDK_ERRLOG("EAL initialization failed: %s\n", rte_strerror(rte_errno));
        g_eal_rc = -EINVAL;
        return;
    }
    optind = 1;
}

} // namespace

int spdk_rt_eal_init_once(int mem_size_mb)
{
    std::call_once(g_eal_once, eal_init, mem_size_mb);
    return g_eal_rc;
}
