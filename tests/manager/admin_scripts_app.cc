// An SPDK application that serves the admin-script methods on its JSON-RPC socket, for admin_scripts_rpc.py.
#include <signal.h>

#include <cstring>

#include <spdk/event.h>
#include <spdk/log.h>
#include <spdk/thread.h>

namespace {

// Runs the SPDK event loop until SIGINT or SIGTERM: the start callback records the app thread,
// then installs the handlers, and a handler posts the stop to that thread.
spdk_thread *g_app_thread;

void app_stop(void *) { spdk_app_stop(0); }

void on_signal(int)
{
    // A critical message is used because SPDK allows sending one from a signal handler, where
    // stopping the app directly is not allowed.
    if (g_app_thread)
        spdk_thread_send_critical_msg(g_app_thread, app_stop);
}

void app_start(void *)
{
    g_app_thread = spdk_get_thread();
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    spdk_app_opts opts = {};
    spdk_app_opts_init(&opts, sizeof(opts));
    opts.name = "admin_scripts_app";
    int rc = spdk_app_parse_args(argc, argv, &opts, "", nullptr, [](int, char *) { return -1; }, [] {});
    if (rc != SPDK_APP_PARSE_ARGS_SUCCESS)
        return rc;
    rc = spdk_app_start(&opts, app_start, nullptr);
    spdk_app_fini();
    return rc;
}
