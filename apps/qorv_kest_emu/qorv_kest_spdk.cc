// Module start and stop of the emulation service, and the start-up check for unfinished unplugs.
#include "apps/qorv_kest_emu/qorv_kest_spdk.h"

#include <stdlib.h>

#include <kest.h>
#include <rdma_plat.h>
#include <spdk/log.h>
#include <spdk/thread.h>

#include "device/pci_mgr.h"
#include "foundation/io_threads.h"
#include "foundation/logger.h"
#include "manager/spdk_emu_mgr.h"
#include "spdk_ext_io/spdk_ext_io.h"

// The service's own lines are written under one source unit.
#define kest_spdk_log(level, name, fmt, ...) tarn_logger("qorv_kest_spdk", __LINE__, level, name, fmt, ##__VA_ARGS__)
#define kest_spdk_err(fmt, ...) kest_spdk_log(TARN_LOG_LEVEL_ERR, "ERR", fmt, ##__VA_ARGS__)
#define kest_spdk_warn(fmt, ...) kest_spdk_log(TARN_LOG_LEVEL_WARN, "WARN", fmt, ##__VA_ARGS__)

namespace {

// Contexts whose teardown the stop still waits for; under spdk_emu_list_lock.
uint64_t g_pending_stops;
// Set by the first stop: the final clears run once, whatever arrives later.
bool g_stopping;

// The modules in start order; a failed start clears the ones before it in reverse.
void clear_modules(int started)
{
    if (started >= 4)
        spdk_emu_clear();
    if (started >= 3)
        spdk_io_mgr_clear();
    if (started >= 2)
        spdk_ext_io_clear();
    if (started >= 1)
        qorv_kest_pci_manager_clear();
}

void (*g_stop_done)(void);
spdk_poller *g_teardown_wait;

void run_final_clears()
{
    clear_modules(4);
    g_stop_done();
}

// Contexts deleted, detached or dropped with their VF before the stop are unlinked yet still alive, and a create
// method may still link one while the stop runs: the modules under them are cleared only once every context has
// gone. True when none is left.
bool contexts_gone()
{
    pthread_mutex_lock(&spdk_emu_list_lock);
    while (spdk_emu_ctx *ctx = LIST_FIRST(&spdk_emu_list)) {
        spdk_emu_ctx_unlink(ctx);
        spdk_emu_ctx_destroy(ctx, nullptr, nullptr);
    }
    pthread_mutex_unlock(&spdk_emu_list_lock);
    return spdk_emu_ctx_teardowns() == 0;
}

int wait_teardowns(void *)
{
    if (!contexts_gone())
        return SPDK_POLLER_IDLE;
    spdk_poller_unregister(&g_teardown_wait);
    run_final_clears();
    return SPDK_POLLER_BUSY;
}

void final_clears(void (*done)(void))
{
    g_stop_done = done;
    if (contexts_gone()) {
        run_final_clears();
        return;
    }
    g_teardown_wait = spdk_poller_register(wait_teardowns, nullptr, 10000);
    if (!g_teardown_wait) {
        kest_spdk_err("Failed to wait for controllers in teardown");
        run_final_clears();
    }
}

void spdk_emu_ctx_fini_cb_app_stop(void *arg)
{
    auto done = reinterpret_cast<void (*)(void)>(arg);
    pthread_mutex_lock(&spdk_emu_list_lock);
    bool last = --g_pending_stops == 0;
    pthread_mutex_unlock(&spdk_emu_list_lock);
    if (last)
        final_clears(done);
}

} // namespace

int qorv_kest_spdk_init(void)
{
    return nvme_init_logger();
}

void qorv_kest_spdk_cleanup(void)
{
    nvme_close_logger();
}

int qorv_kest_pci_check_hotunplug(kest_context *kest_ctx, ibv_device *device)
{
    uint32_t n = kest_pf_count(kest_ctx, kest_emu_type::virtio_blk);
    if (n == 0)
        return 0;
    auto **pfs = static_cast<kest_pci **>(calloc(n, sizeof(kest_pci *)));
    if (!pfs)
        return -12;
    int filled = kest_get_pf_list(kest_ctx, kest_emu_type::virtio_blk, pfs);
    const char *name = rdma_plat_device_name(device);
    int rc = 0;
    for (int i = 0; i < filled && i < static_cast<int>(n); i++) {
        kest_pci *pf = pfs[i];
        if (!pf || pf->hotplug_state != static_cast<uint8_t>(kest_pci_hotplug_state::unplug_in_progress))
            continue;
        if (!spdk_emu_hotunplug_create_controller(pf, name)) {
            kest_spdk_warn("Failed to create controller for hotunplug virtio_blk pf %d", i);
            rc = -22;
        }
    }
    free(pfs);
    return rc;
}

int qorv_kest_spdk_start(void)
{
    g_stopping = false;
    if (qorv_kest_pci_manager_init() != 0) {
        kest_spdk_err("Failed to init emulation managers list");
        return -1;
    }
    if (spdk_ext_io_init() != 0) {
        kest_spdk_err("Failed to init SPDK EXT_IO path");
        clear_modules(1);
        return -1;
    }
    if (spdk_io_mgr_init() != 0) {
        kest_spdk_err("Failed to init SPDK IO manager");
        clear_modules(2);
        return -1;
    }
    if (spdk_emu_init() != 0) {
        kest_spdk_err("Failed to init SPDK EMU manager");
        clear_modules(3);
        return -1;
    }
    int n = 0;
    ibv_device **devs = rdma_plat_get_device_list(&n);
    if (!devs) {
        kest_spdk_err("failed to open IB device list");
        clear_modules(4);
        return -1;
    }
    for (int i = 0; i < n; i++) {
        const char *name = rdma_plat_device_name(devs[i]);
        kest_context *kctx = name ? qorv_kest_get_kest_context(name) : nullptr;
        if (kctx && qorv_kest_pci_check_hotunplug(kctx, devs[i]) != 0)
            kest_spdk_warn("Failed to hotunplug one or more emulation functions");
    }
    rdma_plat_free_device_list(devs);
    return 0;
}

void qorv_kest_spdk_stop(void (*done)(void))
{
    if (g_stopping) {
        SPDK_NOTICELOG("Stop already in progress, request ignored\n");
        return;
    }
    g_stopping = true;
    pthread_mutex_lock(&spdk_emu_list_lock);
    if (LIST_EMPTY(&spdk_emu_list)) {
        pthread_mutex_unlock(&spdk_emu_list_lock);
        final_clears(done);
        return;
    }
    // Completions come later from messages, so the lock may be held across every destroy.
    while (spdk_emu_ctx *ctx = LIST_FIRST(&spdk_emu_list)) {
        spdk_emu_ctx_unlink(ctx);
        g_pending_stops++;
        spdk_emu_ctx_destroy(ctx, spdk_emu_ctx_fini_cb_app_stop, reinterpret_cast<void *>(done));
    }
    pthread_mutex_unlock(&spdk_emu_list_lock);
}
