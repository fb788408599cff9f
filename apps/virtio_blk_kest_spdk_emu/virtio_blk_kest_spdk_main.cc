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

void virtio_blk_kest_app_stop(void *)
{
    spdk_app_stop(0);
}

// Only a critical message from here: it is one atomic slot and an eventfd write, safe in a signal handler.
void virtio_blk_kest_signal_handler(int)
{
    if (g_ctx.app_thread)
        spdk_thread_send_critical_msg(g_ctx.app_thread, virtio_blk_kest_app_stop);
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
