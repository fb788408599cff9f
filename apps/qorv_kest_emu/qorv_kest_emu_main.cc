// qorv_kest_emu: the emulation service, an SPDK application managed through JSON-RPC.
#include <sched.h>
#include <signal.h>
#include <string.h>

#include <atomic>

#include <spdk/event.h>
#include <spdk/log.h>
#include <spdk/thread.h>

#include "apps/qorv_kest_emu/qorv_kest_spdk.h"

namespace {

std::atomic<spdk_thread *> g_app_thread;
// Signal handlers between reading g_app_thread and finishing their send.
std::atomic<int> g_signal_senders;

void stop_done_cb(void)
{
    // The application thread is freed once spdk_app_start returns: later signals find no thread, and a handler
    // still sending to it is waited out here.
    g_app_thread = nullptr;
    while (g_signal_senders.load() != 0)
        sched_yield();
    spdk_app_stop(0);
}

// A repeated signal finds the stop under way and is absorbed there with a notice.
void spdk_emu_app_stop(void *)
{
    qorv_kest_spdk_stop(stop_done_cb);
}

// Signal context: only a critical message, which is one atomic slot and an eventfd write. A signal that finds
// the slot still taken is the same request again and is dropped.
void spdk_emu_signal_handler(int)
{
    // Counted before the thread is read: the stop clears it first and then waits for the count to drop.
    g_signal_senders++;
    spdk_thread *t = g_app_thread;
    if (t)
        spdk_thread_send_critical_msg(t, spdk_emu_app_stop);
    g_signal_senders--;
}

void spdk_emu_app_start(void *)
{
    g_app_thread = spdk_get_thread();
    if (!g_app_thread.load()) {
        SPDK_ERRLOG("Failed to get SPDK thread\n");
        spdk_app_stop(-1);
        return;
    }
    if (qorv_kest_spdk_start() != 0) {
        SPDK_ERRLOG("Failed to start QORV_KEST\n");
        spdk_app_stop(-1);
        return;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = spdk_emu_signal_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGPIPE, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    SPDK_NOTICELOG("QORV_KEST started successfully\n");
}

} // namespace

int main(int argc, char **argv)
{
    if (qorv_kest_spdk_init() != 0)
        return 1;
    struct spdk_app_opts opts = {};
    spdk_app_opts_init(&opts, sizeof(opts));
    opts.name = "qorv_spdk_emu_app";
    int rc = spdk_app_parse_args(argc, argv, &opts, nullptr, nullptr, nullptr, nullptr);
    if (rc != SPDK_APP_PARSE_ARGS_SUCCESS) {
        qorv_kest_spdk_cleanup();
        return rc;
    }
    rc = spdk_app_start(&opts, spdk_emu_app_start, nullptr);
    if (rc != 0)
        SPDK_ERRLOG("ERROR starting application\n");
    SPDK_NOTICELOG("Exiting...\n");
    spdk_app_fini();
    qorv_kest_spdk_cleanup();
    return rc;
}
