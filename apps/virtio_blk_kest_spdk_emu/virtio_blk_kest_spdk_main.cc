// Minimal virtio-blk SPDK application shell: SPDK's options plus -b <bdev>, then waits to be stopped.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "spdk/event.h"
#include "spdk/log.h"
#include "spdk/thread.h"

namespace {

struct virtio_blk_kest_ctx {
    const char *bdev_name;
    struct spdk_thread *app_thread;
};

virtio_blk_kest_ctx g_ctx = {"null_blk", nullptr};

// The framework's shutdown request: one critical message, safe in a signal handler, and it no longer reaches
// the application thread once that is freed (a signal may come after spdk_app_start returned).
void virtio_blk_kest_signal_handler(int)
{
    spdk_app_start_shutdown();
}

void virtio_blk_kest_app_start(void *arg)
{
    auto *ctx = static_cast<virtio_blk_kest_ctx *>(arg);
    ctx->app_thread = spdk_get_thread();
    if (ctx->app_thread == nullptr) {
        SPDK_ERRLOG("Failed to get SPDK thread\n");
        spdk_app_stop(-1);
        return;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = virtio_blk_kest_signal_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGPIPE, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    SPDK_NOTICELOG("virtio-blk KEST application started on bdev '%s'\n", ctx->bdev_name);
}

int virtio_blk_kest_parse_arg(int ch, char *arg)
{
    if (ch == 'b') {
        g_ctx.bdev_name = arg;
        return 0;
    }
    return -EINVAL;
}

void virtio_blk_kest_usage(void)
{
    puts(" -b <bdev>                 name of the bdev to use");
}

} // namespace

int main(int argc, char **argv)
{
    struct spdk_app_opts opts = {};
    spdk_app_opts_init(&opts, sizeof(opts));
    opts.name = "virtio_blk_kest";

    int rc = spdk_app_parse_args(argc, argv, &opts, "b:", nullptr, virtio_blk_kest_parse_arg, virtio_blk_kest_usage);
    if (rc != SPDK_APP_PARSE_ARGS_SUCCESS)
        return rc;

    rc = spdk_app_start(&opts, virtio_blk_kest_app_start, &g_ctx);
    if (rc != 0)
        SPDK_ERRLOG("ERROR starting application\n");
    SPDK_NOTICELOG("Exiting...\n");
    spdk_app_fini();
    return rc;
}
