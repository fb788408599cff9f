// Stand-alone NVMe controller: one emulated controller driven by this process's own threads.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device/pci_mgr.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "io/nvme_emu_ep.h"
#include "nvme/nvme_ctrl.h"

namespace {

// Starts at 1 and only ever moves to 0, either from the signal handler or when a poller fails to
// start. The main loop and the pollers both read it, but neither leaves on it alone: the
// controller must also report that it is suspended.
std::atomic<int> keep_running{1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler writes keep_running");

// One per poller thread. Each thread holds a pointer to its entry in the vector in main, so that
// vector must not be resized once the first thread exists. The controller is shared by all of
// them.
struct poller_ctx {
    uint32_t index;
    nvme_ctrl *ctrl;
    pthread_t thread;
    bool started;
};

void signal_handler(int) { keep_running.store(0); }

// Backends this program serves on its own: the SPDK bdev backend needs the SPDK application. A user who
// starts it without a configuration file (whose default backend is an SPDK bdev) is told what to give.
bool backend_served(kest_config *config)
{
    static const struct {
        const char *text;
        uint32_t type;
    } types[] = {{"memdisk", NVME_EMU_EP_MEMDISK}, {"posix_io", NVME_EMU_EP_POSIX_IO},
                 {"nvmf_rdma", NVME_EMU_EP_NVMF_RDMA}};
    std::string served;
    bool ok = false;
    kest_config_backend *be = kest_config_get_backend(config, 0);
    // The walk goes on after a match, so that the message can list every type served here. If only
    // memdisk and posix_io are served, the text becomes "memdisk, posix_io". Without a backend
    // entry nothing matches and the type is reported as "(none)".
    for (const auto &t : types) {
        if (!nvme_emu_ep_type_served(t.type))
            continue;
        served += (served.empty() ? "" : ", ") + std::string(t.text);
        ok = ok || (be && strcmp(be->type, t.text) == 0);
    }
    if (ok)
        return true;
    tarn_log_err("backend type %s is not served by nvme_emu_standalone: give a configuration file with -c whose "
                 "backends[0].type is one of %s",
                 be ? be->type : "(none)", served.c_str());
    fprintf(stderr, "nvme_emu_standalone: backend type %s is not served here; give a configuration file with -c "
                    "whose backends[0].type is one of %s\n",
            be ? be->type : "(none)", served.c_str());
    return false;
}

void usage()
{
    printf("nvme_ctrl [-i pci_func] [-v pci_vfunc ] [-d rdma_dev] [-c <path to json conf file>] [-n nthreads]\n");
}

// Base 0 lets strtol take decimal, hex and octal, so "0x10" gives 16. Unset, negative or
// non-numeric values give 0, which main treats as polling without sleeping.
long get_polling_time_interval_msec()
{
    const char *v = getenv("NVME_POLLING_TIME_INTERVAL");
    if (!v)
        return 0;
    long ms = strtol(v, nullptr, 0);
    return ms > 0 ? ms : 0;
}

// Accepts only a whole decimal number: "12" passes, while "12x" and the empty string fail. The int
// range check lets callers narrow the result without changing it. On failure *out is left
// untouched.
bool parse_int(const char *s, long *out)
{
    char *end = nullptr;
    // strtol sets errno only on failure, so a stale value would make a good number look out of
    // range.
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno || end == s || *end || v < INT_MIN || v > INT_MAX)
        return false;
    *out = v;
    return true;
}

// A short pause between passes gives the management thread, spinning for this group's lock, its turn.
inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// Keeps driving IO after a stop is requested, until the controller reports suspended. Relaxed
// ordering is enough because the flag carries no other data with it. The busy counter moves only
// on passes that did work, since an idle pass satisfies the first half of the condition.
void *poll_io(void *arg)
{
    auto *p = static_cast<poller_ctx *>(arg);
    // The pause costs a busy pass as much as its work: take it after idle passes, and after every 8th busy one
    // so that the management thread still gets the lock under load.
    uint32_t busy = 0;
    while (keep_running.load(std::memory_order_relaxed) || !nvme_ctrl_is_suspended(p->ctrl)) {
        if (nvme_ctrl_progress_io(p->ctrl, static_cast<int>(p->index)) == 0 || ++busy % 8 == 0)
            cpu_relax();
    }
    return nullptr;
}

void sleep_us(long us)
{
    if (us > 0)
        usleep(static_cast<useconds_t>(us));
}

// The has_ flags separate an option that was given from a default, so that an explicit 0 or -1
// still overrides the configuration file. The strings point into argv and are not owned.
struct options {
    bool has_func = false, has_vfunc = false;
    long func = 0, vfunc = -1, nthreads = 0;
    const char *rdma_dev = nullptr;
    const char *conf = nullptr;
};

// Returns -1 on an unknown option or a bad number. A repeated option keeps its last value. getopt
// leaves optind at the first operand, which main reads afterwards.
int parse_options(int argc, char **argv, options *o)
{
    int c;
    while ((c = getopt(argc, argv, "i:d:v:c:n:")) != -1) {
        switch (c) {
        case 'i':
            if (!parse_int(optarg, &o->func))
                return -1;
            o->has_func = true;
            break;
        case 'v':
            if (!parse_int(optarg, &o->vfunc))
                return -1;
            o->has_vfunc = true;
            break;
        case 'd': o->rdma_dev = optarg; break;
        case 'c': o->conf = optarg; break;
        case 'n':
            if (!parse_int(optarg, &o->nthreads) || o->nthreads < 0)
                return -1;
            break;
        default: return -1;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (nvme_init_logger() != 0)
        return -22;

    // Options are checked before the adapter is touched: opening the managers cleans up functions.
    options opt;
    if (parse_options(argc, argv, &opt) != 0) {
        usage();
        nvme_close_logger();
        return 1;
    }
    const char *dev_arg = optind < argc ? argv[optind] : "";

    if (qorv_kest_pci_manager_init() != 0) {
        tarn_log_err("Failed to init emulation managers list");
        nvme_close_logger();
        return -22;
    }

    struct sigaction sa = {};
    sa.sa_handler = signal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
    // SIGPIPE is a stop request too, so a write to a closed pipe leads to an orderly shutdown
    // instead of killing the process.
    sigaction(SIGPIPE, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    // These are declared before the first goto because C++ forbids jumping forward past an
    // initialised variable in the same scope. The early exits rely on rc already holding the
    // failure value.
    int rc = -22;
    kest_config *config = nullptr;
    nvme_ctrl *ctrl = nullptr;
    std::vector<poller_ctx> pollers;
    int nthreads = static_cast<int>(opt.nthreads);
    long interval_us = 0;
    bool poller_failed = false;

    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof(cpus), &cpus) != 0) {
        tarn_log_err("failed to get list of assigned cpus");
        goto out_mgr;
    }
    // Each poller gets a CPU of its own, so the count is capped at the CPUs this process may use.
    // The search for a free CPU further down relies on this cap to find one for every poller.
    if (nthreads > CPU_COUNT(&cpus)) {
        tarn_log_warn("Requested %d threads but only %d cpu(s) are available", nthreads, CPU_COUNT(&cpus));
        nthreads = CPU_COUNT(&cpus);
    }

    config = kest_config_create(opt.conf);
    if (!config)
        goto out_mgr;
    // A stop requested while the configuration was loading is an orderly stop before anything started.
    if (keep_running.load() == 0) {
        rc = 0;
        goto out_config;
    }
    if (opt.has_func)
        kest_config_set_pci_func(config, static_cast<uint32_t>(opt.func));
    if (opt.has_vfunc)
        kest_config_set_pci_vfunc(config, static_cast<int32_t>(opt.vfunc));
    if (opt.rdma_dev && kest_config_set_rdma_dev(config, opt.rdma_dev) != 0) {
        tarn_log_err("bad rdma device %s", opt.rdma_dev);
        goto out_config;
    }
    // The RDMA device is the emulation manager unless the file names one.
    if (opt.rdma_dev)
        kest_config_set_emu_manager(config, opt.rdma_dev);
    else if (!config->emu_manager[0] && config->rdma_dev[0])
        kest_config_set_emu_manager(config, config->rdma_dev);

    if (!backend_served(config))
        goto out_config;

    {
        nvme_ctrl_init_attr attr = {};
        // Poller i passes i to nvme_ctrl_progress_io, so the indexes in use run from 0 to num_pgs
        // - 1. With 0 threads, the main loop drives all IO itself.
        attr.num_pgs = static_cast<uint32_t>(nthreads);
        attr.config = config;
        ctrl = nvme_ctrl_init(&attr);
    }
    if (!ctrl) {
        tarn_log_err("failed to initialize NVME controller");
        goto out_config;
    }
    tarn_log_info("NVMe controller 0x%p with %d threads is ready on %s", (void *)ctrl, nthreads, dev_arg);
    interval_us = get_polling_time_interval_msec() * 1000;

    pollers.resize(static_cast<size_t>(nthreads));
    // cpu carries over between rounds and skips CPUs outside the allowed set. With CPUs 2 and 5
    // allowed and two threads, poller 0 goes to CPU 2 and poller 1 to CPU 5.
    for (int i = 0, cpu = -1; i < nthreads; i++) {
        do
            cpu++;
        while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &cpus));
        poller_ctx *p = &pollers[static_cast<size_t>(i)];
        p->index = static_cast<uint32_t>(i);
        p->ctrl = ctrl;
        if (pthread_create(&p->thread, nullptr, poll_io, p) != 0) {
            tarn_log_err("Failed to create thread for poller %d", i);
            poller_failed = true;
            break;
        }
        // Marks the thread as joinable. Entries from a failed pthread_create onwards keep the
        // false that resize gave them, and the join loop skips them.
        p->started = true;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (pthread_setaffinity_np(p->thread, sizeof(one), &one) != 0)
            tarn_log_warn("Failed to set affinity for poller %d", i);
        tarn_log_info("Started poller%d on cpu %d", i, cpu);
    }
    if (poller_failed)
        keep_running.store(0); // stop in order with the pollers that did start

    {
        bool suspend_called = false;
        for (uint64_t pass = 0;; pass++) {
            // Read once per pass, so the exit test and the suspend call below act on the same
            // answer. The first stopping pass normally makes progress and then requests the
            // suspend; later passes keep making progress until it completes.
            bool stopping = keep_running.load() == 0;
            if (stopping && nvme_ctrl_is_suspended(ctrl))
                break;
            if (nthreads == 0 && interval_us == 0) {
                nvme_ctrl_progress_all_io(ctrl);
                // With no threads and no interval, this thread spins on IO and looks at admin and
                // MMIO work only on passes 0, 10000, 20000 and so on, which keeps their cost out
                // of the IO path.
                if (pass % 10000 == 0) {
                    nvme_ctrl_progress_admin(ctrl);
                    nvme_ctrl_progress_mmio(ctrl);
                }
            } else if (nthreads == 0) {
                sleep_us(interval_us);
                nvme_ctrl_progress_all_io(ctrl);
                nvme_ctrl_progress_admin(ctrl);
                nvme_ctrl_progress_mmio(ctrl);
            } else {
                sleep_us(interval_us);
                nvme_ctrl_progress_admin(ctrl);
                nvme_ctrl_progress_mmio(ctrl);
            }
            if (stopping && !suspend_called) {
                nvme_ctrl_suspend(ctrl);
                suspend_called = true;
            }
        }
    }

    // Pollers use the controller until they return, so all of them must be joined before it is
    // stopped and destroyed. Testing before the decrement lets the unsigned index count down to 0
    // without wrapping.
    for (size_t i = pollers.size(); i-- > 0;)
        if (pollers[i].started)
            pthread_join(pollers[i].thread, nullptr);
    nvme_ctrl_stop(ctrl);
    nvme_ctrl_destroy(ctrl);
    rc = poller_failed ? -22 : 0;
// The labels fall through in reverse order of set-up. The controller was given the configuration,
// so it is destroyed before this point.
out_config:
    kest_config_destroy(config);
out_mgr:
    qorv_kest_pci_manager_clear();
    nvme_close_logger();
    return rc;
}
