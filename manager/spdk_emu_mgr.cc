// Emulation contexts: creation, pollers, lookups and asynchronous teardown; the service-wide memory pool; the
// parameter-registry dump and the pool statistics methods.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include <kest.h>
#include <spdk/env.h>
#include <spdk/json.h>
#include <spdk/jsonrpc.h>
#include <spdk/log.h>
#include <spdk/rpc.h>
#include <spdk/thread.h>

#include "foundation/config.h"
#include "foundation/io_threads.h"
#include "foundation/memp.h"
#include "foundation/nic_helpers.h"
#include "manager/admin_scripts.h"
#include "manager/spdk_emu_priv.h"
#include "nvme/nvme_ctrl.h"

// Runs emulated NVMe, virtio-blk and virtio-fs controllers on SPDK threads, reaching each one
// through the ops table of its context. Creation builds the controller for the requested type,
// then registers a slow management poller, a paused admin poller and the IO pollers, either one
// per IO thread or a single one on the creating thread. Teardown goes the other way: suspend, wait
// until the controller reports it is suspended, drop the pollers, destroy the controller, then run
// the caller's callback and free the context. The lookups walk the shared list of contexts. The
// optional memory pool must exist before NVMe controllers are created, as they receive its
// pointer.
struct spdk_emu_ctx_list_head spdk_emu_list = LIST_HEAD_INITIALIZER(spdk_emu_list);
// The lookups and spdk_emu_ctx_unlink below use the list without taking this lock, so keeping the
// list stable around them is up to their callers.
pthread_mutex_t spdk_emu_list_lock = PTHREAD_MUTEX_INITIALIZER;

static void spdk_emu_ctx_stop_pollers(spdk_emu_ctx *ctx);

// Unlinked contexts whose teardown has not reached its end steps yet.
static std::atomic<uint64_t> g_teardowns;

// The service-wide pool; the variable hides the type's plain name in this file only.
static struct memp *memp;

namespace {

// These wrappers give the typed NVMe calls the void pointer signatures of the ops table, so the
// pollers need not know which kind of controller they drive.
int nvme_ctrl_progress_admin_wrap(void *ctrl) { return nvme_ctrl_progress_admin(static_cast<nvme_ctrl *>(ctrl)); }
void nvme_ctrl_progress_mmio_wrap(void *ctrl) { nvme_ctrl_progress_mmio(static_cast<nvme_ctrl *>(ctrl)); }
int nvme_ctrl_progress_all_io_wrap(void *ctrl) { return nvme_ctrl_progress_all_io(static_cast<nvme_ctrl *>(ctrl)); }
int nvme_ctrl_progress_io_wrap(void *ctrl, int index)
{
    return nvme_ctrl_progress_io(static_cast<nvme_ctrl *>(ctrl), index);
}
void nvme_ctrl_suspend_wrap(void *ctrl) { nvme_ctrl_suspend(static_cast<nvme_ctrl *>(ctrl)); }
bool nvme_ctrl_is_suspended_wrap(void *ctrl) { return nvme_ctrl_is_suspended(static_cast<nvme_ctrl *>(ctrl)); }
// Resuming an NVMe controller through the table fails with -1 and leaves the controller untouched.
int nvme_ctrl_resume_wrap(void *) { return -1; }

// A null function matches no type. That lets spdk_emu_pci_is_vf take null, which
// spdk_emu_ctx_create relies on when it names a context that has no PCI function.
bool pci_type_is(const kest_pci *pci, kest_pci_type t) { return pci && pci->type == t; }

} // namespace

bool spdk_emu_pci_is_vf(const kest_pci *pci)
{
    return pci_type_is(pci, kest_pci_type::nvme_vf) || pci_type_is(pci, kest_pci_type::virtio_blk_vf) ||
           pci_type_is(pci, kest_pci_type::virtio_fs_vf) || pci_type_is(pci, kest_pci_type::virtio_net_vf);
}

// Unlike spdk_emu_pci_is_vf, this needs a non-null function. VF 3 under PF 1 gives 1, and PF 1
// itself also gives 1; a VF without a parent falls back to its own index.
uint32_t spdk_emu_pci_pf_index(const kest_pci *pci)
{
    return spdk_emu_pci_is_vf(pci) && pci->parent ? pci->parent->index : pci->index;
}

extern "C" {

// The initializers are positional, so their order must follow the fields of the struct. The
// leading string becomes the start of each NVMe context's name.
const spdk_emu_ctx_ctrl_ops spdk_emu_ctx_ctrl_ops_nvme = {
    "NvmeEmu",
    nvme_ctrl_progress_admin_wrap,
    nvme_ctrl_progress_mmio_wrap,
    nvme_ctrl_progress_all_io_wrap,
    nvme_ctrl_progress_io_wrap,
    nvme_ctrl_suspend_wrap,
    nvme_ctrl_is_suspended_wrap,
    nvme_ctrl_resume_wrap,
};

// Being a constructor, this registers the parameter before main runs, so spdk_emu_init can read it
// later.
__attribute__((constructor)) void kest_env_register_MEM_POOL_SIZE(void) { kest_env_add("MEM_POOL_SIZE", 0); }

// Null before spdk_emu_init, after spdk_emu_clear, and for the whole run when no pool size was
// configured.
struct memp *spdk_emu_get_memp(void) { return memp; }

const char *spdk_emu_ctx_type_name(uint32_t type)
{
    switch (type) {
    case SPDK_EMU_CTX_NVME:
        return "nvme";
    case SPDK_EMU_CTX_VIRTIO_BLK:
        return "virtio_blk";
    case SPDK_EMU_CTX_VIRTIO_FS:
        return "virtio_fs";
    default:
        return "none";
    }
}

// Returns 0 when start-up may go on, which includes running without a pool, and -12 (ENOMEM on
// Linux) for a negative size or a failed allocation.
int spdk_emu_init(void)
{
    long size = kest_env_getenv("MEM_POOL_SIZE");
    // Both 0 and -22 mean that no pool is wanted, so memp stays null and this still counts as
    // success. The check must come before the one for negative sizes, which would otherwise reject
    // -22.
    if (size == 0 || size == -22)
        return 0;
    if (size < 0) {
        SPDK_ERRLOG("Invalid MEM_POOL_SIZE %ld\n", size);
        return -12;
    }
    void *buf = spdk_dma_malloc(static_cast<size_t>(size), 4096, nullptr);
    if (!buf)
        return -12;
    // One more than the number of IO threads, in line with the ids -1 to n-1 that the statistics
    // method reads: 4 IO threads give 5.
    memp = memp_init(buf, static_cast<uint64_t>(size), spdk_io_mgr_get_num_threads() + 1);
    if (!memp) {
        // The buffer still belongs to this function when the pool could not be set up, so it is
        // released here.
        spdk_dma_free(buf);
        return -12;
    }
    return 0;
}

void spdk_emu_clear(void)
{
    if (!memp)
        return;
    // The buffer has to be fetched while the pool still exists, and it is freed only after the
    // pool that was built on it has been destroyed.
    void *buf = memp_get_buffer(memp);
    memp_destroy(memp);
    memp = nullptr;
    spdk_dma_free(buf);
}

} // extern "C"

namespace {

// Fills in ctx->ops only when the controller was built. On failure ctx->ctrl is null and so is the
// return value, and the caller has just the context itself to free.
void *spdk_emu_ctrl_create(spdk_emu_ctx *ctx, const spdk_emu_ctx_create_attr *attr)
{
    void *ctrl = nullptr;
    switch (attr->type) {
    case SPDK_EMU_CTX_NVME: {
        nvme_ctrl_init_attr a = {};
        a.num_pgs = spdk_env_get_core_count();
        // The context is the argument of both the VF change and the hot-unplug callbacks, so it
        // must stay allocated for as long as the controller can call them.
        a.vf_change_ctx = ctx;
        a.vf_change_cb = spdk_emu_vf_change_event_begin;
        a.local_lookup = spdk_get_kest_blacklist_method;
        a.local_handler = spdk_handle_kest_blacklist_method;
        a.config = attr->config;
        a.pool = memp;
        a.hotunplug_arg = ctx;
        a.hotunplug_begin_cb = spdk_emu_hotunplug_device_begin;
        a.hotunplug_timeout_cb = spdk_emu_hotunplug_timeout;
        // A missing configuration is treated like a failed initialization, without calling into
        // the controller code.
        ctrl = attr->config ? nvme_ctrl_init(&a) : nullptr;
        if (ctrl) {
            // Remembered for the normal teardown, which destroys the configuration together with
            // the controller.
            ctx->config = attr->config;
            ctx->ops = &spdk_emu_ctx_ctrl_ops_nvme;
        }
        break;
    }
    case SPDK_EMU_CTX_VIRTIO_BLK:
        ctrl = spdk_emu_vblk_ctrl_create(ctx, static_cast<const virtio_blk_create_params *>(attr->params));
        if (ctrl)
            ctx->ops = &spdk_emu_ctx_ctrl_ops_virtio_blk;
        break;
    case SPDK_EMU_CTX_VIRTIO_FS:
        ctrl = spdk_emu_vfs_ctrl_create(ctx, static_cast<const virtio_fs_create_params *>(attr->params));
        if (ctrl)
            ctx->ops = &spdk_emu_ctx_ctrl_ops_virtio_fs;
        break;
    default:
        SPDK_ERRLOG("Unknown controller type %d\n", attr->type);
        break;
    }
    if (!ctrl)
        SPDK_ERRLOG("failed to initialize controller of type %d\n", attr->type);
    ctx->ctrl = ctrl;
    return ctrl;
}

// Controller teardown by kind, once no poller can reach it any more.
void spdk_emu_ctrl_destroy_nvme(spdk_emu_ctx *ctx)
{
    auto *ctrl = static_cast<nvme_ctrl *>(ctx->ctrl);
    // A failed device stop still stops the controller; one left with live queues must not be destroyed.
    if (nvme_ctrl_stop(ctrl) != 0 && !nvme_ctrl_is_suspended(ctrl))
        emu_fatal("assertion failure: a controller in teardown must stop before it is destroyed (%s)", ctx->name);
    // The controller was created from this configuration, so it goes first and the configuration
    // after it.
    nvme_ctrl_destroy(ctrl);
    nvme_ctrl_config_destroy(ctx->config);
    ctx->config = nullptr;
    ctx->ctrl = nullptr;
}

// The periodic management poller. It wakes the admin poller when it finds admin work, and it also
// finishes a teardown whose controller could not suspend at once.
int spdk_emu_progress(void *arg)
{
    auto *ctx = static_cast<spdk_emu_ctx *>(arg);
    const spdk_emu_ctx_ctrl_ops *ops = ctx->ops;
    int rc = 0;
    if (ops->progress_admin) {
        rc = ops->progress_admin(ctx->ctrl);
        if (rc > 0) {
            // spdk_get_ticks_hz ticks make one second, so each round that finds admin work keeps
            // the admin poller awake for another second. At 1000 ticks per second, work seen at
            // tick 5000 moves the deadline to 6000.
            ctx->admin_deadline = spdk_get_ticks() + spdk_get_ticks_hz();
            if (!ctx->admin_poller_active) {
                ctx->admin_poller_active = 1;
                spdk_poller_resume(ctx->admin_poller);
            }
        }
    }
    ops->progress(ctx->ctrl);
    if (ctx->destroy_pending && ops->is_suspended(ctx->ctrl)) {
        // Cleared first so that the pollers are stopped once only. Stopping them also clears
        // ctx->ops, so nothing after this point may use the controller; just the local rc is read.
        ctx->destroy_pending = 0;
        spdk_emu_ctx_stop_pollers(ctx);
    }
    return rc > 0 ? SPDK_POLLER_BUSY : SPDK_POLLER_IDLE;
}

// Polls admin work without a delay while the host is busy. It calls progress_admin unchecked
// because it stays paused until spdk_emu_progress has had a positive result from that same
// operation.
int spdk_emu_progress_intensive(void *arg)
{
    auto *ctx = static_cast<spdk_emu_ctx *>(arg);
    int rc = ctx->ops->progress_admin(ctx->ctrl);
    if (rc > 0) {
        ctx->admin_deadline = spdk_get_ticks() + spdk_get_ticks_hz();
    } else if (ctx->admin_poller_active && ctx->admin_deadline <= spdk_get_ticks()) {
        // A full second without admin work has passed. The flag must go down along with the pause,
        // or spdk_emu_progress would believe the poller is still running and never resume it.
        ctx->admin_poller_active = 0;
        spdk_poller_pause(ctx->admin_poller);
    }
    return rc > 0 ? SPDK_POLLER_BUSY : SPDK_POLLER_IDLE;
}

// Serves all IO of the controller from the creating thread, for contexts that have no IO thread
// array.
int spdk_emu_progress_io(void *arg)
{
    auto *ctx = static_cast<spdk_emu_ctx *>(arg);
    return ctx->ops->progress_all_io(ctx->ctrl) > 0 ? SPDK_POLLER_BUSY : SPDK_POLLER_IDLE;
}

int spdk_emu_progress_io_thread(void *arg)
{
    auto *t = static_cast<spdk_emu_io_thread_ctx *>(arg);
    spdk_emu_ctx *ctx = t->ctx;
    return ctx->ops->progress_io(ctx->ctrl, static_cast<int>(t->index)) > 0 ? SPDK_POLLER_BUSY : SPDK_POLLER_IDLE;
}

// Runs on the IO thread itself, because an SPDK poller belongs to the thread that registers it.
// Creation has already moved on by then, so a failure is logged and leaves io_poller null, which
// the later unregister accepts.
void spdk_emu_thread_register_poller(void *arg)
{
    auto *t = static_cast<spdk_emu_io_thread_ctx *>(arg);
    t->io_poller = spdk_poller_register(spdk_emu_progress_io_thread, t, 0);
    if (!t->io_poller)
        SPDK_ERRLOG("failed to register SPDK poller\n");
}

// The last step of each teardown. The count drops before the callback, so a callback that reads
// spdk_emu_ctx_teardowns no longer sees this context. The context is freed right after the
// callback returns.
void spdk_emu_ctx_destroy_end(void *arg)
{
    auto *ctx = static_cast<spdk_emu_ctx *>(arg);
    SPDK_NOTICELOG("Controller %s was destroyed\n", ctx->name);
    g_teardowns--;
    if (ctx->fini_cb)
        ctx->fini_cb(ctx->fini_cb_arg);
    free(ctx);
}

void spdk_emu_post_destroy_end(spdk_emu_ctx *ctx)
{
    // Sent as a message rather than called, so that callers further up the stack, such as the
    // management poller, have returned before the context is freed.
    if (spdk_thread_send_msg(spdk_get_thread(), spdk_emu_ctx_destroy_end, ctx) != 0)
        emu_fatal("assertion failure: a context's end of teardown must be sent (%s)", ctx->name);
}

// virtio-blk's destroy completion may come on any thread: the end steps run from a message there.
void spdk_emu_ctrl_destroy_st_end(void *arg)
{
    spdk_emu_post_destroy_end(static_cast<spdk_emu_ctx *>(arg));
}

// Unregisters the context's own pollers and destroys its controller by kind. True when the end steps are due
// now (NVMe, virtio-fs); a virtio-blk controller calls vblk_done(ctx) itself once it is gone.
bool spdk_emu_ctx_release_ctrl(spdk_emu_ctx *ctx, void (*vblk_done)(void *))
{
    // The pollers must be gone by now, since they call through this pointer. The switch below goes
    // by ctx->type and does not need the table.
    ctx->ops = nullptr;
    switch (ctx->type) {
    case SPDK_EMU_CTX_VIRTIO_BLK:
        spdk_emu_vblk_ctrl_destroy(ctx->ctrl, vblk_done, ctx);
        return false;
    case SPDK_EMU_CTX_NVME:
        spdk_emu_ctrl_destroy_nvme(ctx);
        return true;
    case SPDK_EMU_CTX_VIRTIO_FS:
        spdk_emu_vfs_ctrl_destroy(ctx->ctrl);
        return true;
    default:
        SPDK_ERRLOG("Unknown controller type %d\n", ctx->type);
        return false;
    }
}

// Runs on the creating thread once per IO thread, so a plain counter is enough. With 3 IO threads
// it goes 2, 1, 0, and only the third call continues.
void spdk_emu_ctx_destroy_mt_end(void *arg)
{
    auto *t = static_cast<spdk_emu_io_thread_ctx *>(arg);
    spdk_emu_ctx *ctx = t->ctx;
    if (--ctx->num_io_threads > 0)
        return;
    // Each message argument points into this array, so it can be freed only when the last IO
    // thread has reported.
    free(ctx->io_threads);
    ctx->io_threads = nullptr;
    // Already inside a message: the end steps may run now.
    if (spdk_emu_ctx_release_ctrl(ctx, spdk_emu_ctx_destroy_end))
        spdk_emu_ctx_destroy_end(ctx);
}

void spdk_emu_thread_unregister_poller(void *arg)
{
    auto *t = static_cast<spdk_emu_io_thread_ctx *>(arg);
    // Must happen on the IO thread that registered the poller. Only after it may the creating
    // thread be told, since the controller is destroyed once all threads have reported.
    spdk_poller_unregister(&t->io_poller);
    if (spdk_thread_send_msg(t->creating_thread, spdk_emu_ctx_destroy_mt_end, t) != 0)
        emu_fatal("assertion failure: an IO thread must report its poller gone (%s)", t->ctx->name);
}

} // namespace

static void spdk_emu_ctx_stop_pollers(spdk_emu_ctx *ctx)
{
    // The management pollers go first: a register write the host makes while the IO threads let go of
    // theirs must not bring a suspended controller back up.
    spdk_poller_unregister(&ctx->progress_poller);
    spdk_poller_unregister(&ctx->admin_poller);
    if (ctx->io_threads) {
        uint64_t n = ctx->num_io_threads;
        for (uint64_t i = 0; i < n; i++)
            if (spdk_thread_send_msg(ctx->io_threads[i].thread, spdk_emu_thread_unregister_poller,
                                     &ctx->io_threads[i]) != 0)
                emu_fatal("assertion failure: every IO thread must be asked to drop its poller (%s)", ctx->name);
        // The rest of the teardown continues in spdk_emu_ctx_destroy_mt_end when the last IO
        // thread has answered.
        return;
    }
    spdk_poller_unregister(&ctx->io_poller);
    if (spdk_emu_ctx_release_ctrl(ctx, spdk_emu_ctrl_destroy_st_end))
        spdk_emu_post_destroy_end(ctx);
}

extern "C" {

// Must be called on an SPDK thread, which becomes the owner of the management pollers. Returns
// null with everything undone on failure. The new context is not put on the list here.
spdk_emu_ctx *spdk_emu_ctx_create(const spdk_emu_ctx_create_attr *attr)
{
    // The zeroed memory matters: the failure path unregisters pollers that may never have been
    // set, and the flags must start at 0.
    auto *ctx = static_cast<spdk_emu_ctx *>(calloc(1, sizeof(spdk_emu_ctx)));
    if (!ctx)
        return nullptr;
    ctx->type = attr->type;
    ctx->thread = spdk_get_thread();
    // Set before the controller exists: its callbacks may name the context.
    ctx->pci = attr->pci;
    snprintf(ctx->emu_manager, sizeof(ctx->emu_manager), "%s", attr->emu_manager ? attr->emu_manager : "");
    if (!spdk_emu_ctrl_create(ctx, attr)) {
        free(ctx);
        return nullptr;
    }
    const spdk_emu_ctx_ctrl_ops *ops = ctx->ops;
    bool ok = true;
    ctx->progress_poller = spdk_poller_register(spdk_emu_progress, ctx, SPDK_EMU_PROGRESS_PERIOD_US);
    if (ctx->progress_poller)
        ctx->admin_poller = spdk_poller_register(spdk_emu_progress_intensive, ctx, 0);
    if (!ctx->progress_poller || !ctx->admin_poller) {
        SPDK_ERRLOG("failed to start controller\n");
        ok = false;
    } else {
        // Starts asleep, matching admin_poller_active at 0; the first admin work seen by
        // spdk_emu_progress resumes it.
        spdk_poller_pause(ctx->admin_poller);
    }
    // With a single core, or a controller kind without progress_io, IO is served by one poller on
    // this thread instead.
    if (ok && ops->progress_io && spdk_env_get_core_count() > 1) {
        uint64_t n = spdk_io_mgr_get_num_threads();
        ctx->io_threads = n ? static_cast<spdk_emu_io_thread_ctx *>(calloc(n, sizeof(spdk_emu_io_thread_ctx)))
                            : nullptr;
        if (!ctx->io_threads) {
            SPDK_ERRLOG("failed to start IO threads\n");
            ok = false;
        } else {
            ctx->num_io_threads = n;
            for (uint64_t i = 0; i < n; i++) {
                spdk_emu_io_thread_ctx *t = &ctx->io_threads[i];
                t->index = static_cast<uint32_t>(i);
                t->ctx = ctx;
                t->thread = spdk_io_mgr_get_thread(static_cast<int>(i));
                t->creating_thread = ctx->thread;
                // The poller appears only when the IO thread handles this message. A teardown
                // message sent later to the same thread is handled after it, so registration comes
                // before removal.
                spdk_thread_send_msg(t->thread, spdk_emu_thread_register_poller, t);
            }
        }
    } else if (ok) {
        ctx->io_poller = spdk_poller_register(spdk_emu_progress_io, ctx, 0);
        if (!ctx->io_poller) {
            SPDK_ERRLOG("failed to start general IO poller\n");
            ok = false;
        }
    }
    // No IO thread can hold a poller here: ok turns false only on paths where the thread array was
    // not allocated. That is why the controller can be destroyed directly.
    if (!ok) {
        spdk_poller_unregister(&ctx->io_poller);
        spdk_poller_unregister(&ctx->admin_poller);
        spdk_poller_unregister(&ctx->progress_poller);
        ctx->ops = nullptr;
        switch (ctx->type) {
        case SPDK_EMU_CTX_VIRTIO_BLK:
            // No completion callback is passed, because the context is freed just below and must
            // not be reached later.
            spdk_emu_vblk_ctrl_destroy(ctx->ctrl, nullptr, nullptr);
            break;
        case SPDK_EMU_CTX_VIRTIO_FS:
            spdk_emu_vfs_ctrl_destroy(ctx->ctrl);
            break;
        default: {
            // The configuration stays with the caller: creation failed, so ownership never passed.
            auto *ctrl = static_cast<nvme_ctrl *>(ctx->ctrl);
            nvme_ctrl_stop(ctrl);
            nvme_ctrl_destroy(ctrl);
            break;
        }
        }
        free(ctx);
        return nullptr;
    }
    // A PF starts out tracking the VFs the host has already enabled, so a later change finds their contexts.
    if (ctx->pci && !spdk_emu_pci_is_vf(ctx->pci)) {
        ctx->num_vfs = static_cast<uint16_t>(ctx->pci->num_vfs);
        ctx->num_vfs_requested = ctx->num_vfs;
    }
    // With device id 0, an NVMe PF 1 is named "NvmeEmu0pf1" and its VF 3 "NvmeEmu0pf1vf3". A
    // context without a PCI function is named as PF 0.
    int dev_id = rdma_dev_name_to_id(ctx->emu_manager);
    if (spdk_emu_pci_is_vf(ctx->pci))
        snprintf(ctx->name, sizeof(ctx->name), "%s%dpf%dvf%d", ops->name, dev_id, spdk_emu_pci_pf_index(ctx->pci),
                 ctx->pci->index);
    else
        snprintf(ctx->name, sizeof(ctx->name), "%s%dpf%d", ops->name, dev_id, ctx->pci ? ctx->pci->index : 0);
    return ctx;
}

// Asynchronous: the context may outlive this call, and fini_cb is what reports its end. This does
// not take the context off the list; spdk_emu_ctx_unlink does that.
void spdk_emu_ctx_destroy(spdk_emu_ctx *ctx, spdk_emu_ctx_fini_cb fini_cb, void *fini_cb_arg)
{
    ctx->in_teardown = 1;
    g_teardowns++;
    // A detach still waiting for this controller's host gets its answer now: nothing will finish it.
    if (spdk_emu_hotunplug_ctx *h = ctx->hotunplug_ctx) {
        // Detached from the context first, so the pending request is answered and its record freed
        // exactly once.
        ctx->hotunplug_ctx = nullptr;
        spdk_emu_hotunplug_withdraw(ctx);
        if (h->request)
            spdk_jsonrpc_send_error_response(h->request, SPDK_JSONRPC_ERROR_INTERNAL_ERROR,
                                             "Failed to detach PCI function");
        free(h);
    }
    ctx->fini_cb = fini_cb;
    ctx->fini_cb_arg = fini_cb_arg;
    // A PF whose VF contexts are still going away is destroyed when the last of them is gone.
    if (ctx->vf_change_busy) {
        // The callback is already stored at this point, so whoever sees the last VF context go
        // needs only to call spdk_emu_ctx_destroy_start.
        ctx->destroy_deferred = 1;
        return;
    }
    spdk_emu_ctx_destroy_start(ctx);
}

void spdk_emu_ctx_destroy_start(spdk_emu_ctx *ctx)
{
    ctx->destroy_deferred = 0;
    // Set before suspending. If the controller needs time, the pollers keep running and
    // spdk_emu_progress completes the teardown in the round where is_suspended turns true.
    ctx->destroy_pending = 1;
    ctx->ops->suspend(ctx->ctrl);
    if (ctx->ops->is_suspended(ctx->ctrl)) {
        ctx->destroy_pending = 0;
        spdk_emu_ctx_stop_pollers(ctx);
    }
}

// Meant as a fini_cb with the request as its argument, so that the client gets its "true" only
// after the controller is gone.
void spdk_emu_ctx_fini_cb_rpc(void *request)
{
    spdk_jsonrpc_send_bool_response(static_cast<spdk_jsonrpc_request *>(request), true);
}

// Counts from the call to spdk_emu_ctx_destroy up to its end steps, including PFs whose
// destruction is deferred.
uint64_t spdk_emu_ctx_teardowns(void) { return g_teardowns.load(); }

// Takes the context out of its subsystem and off the list but does not free it. The context must
// be on the list, as LIST_REMOVE does not check.
void spdk_emu_ctx_unlink(spdk_emu_ctx *ctx)
{
    if (ctx->type == SPDK_EMU_CTX_NVME && ctx->subsys) {
        nvme_subsys_ctrl_del(&ctx->subsys_link);
        ctx->subsys = nullptr;
    }
    LIST_REMOVE(ctx, link);
}

spdk_emu_ctx *spdk_emu_ctx_find_by_emu_name(const char *name)
{
    if (!name)
        return nullptr;
    spdk_emu_ctx *ctx;
    LIST_FOREACH(ctx, &spdk_emu_list, link)
        if (strncmp(ctx->name, name, SPDK_EMU_NAME_LEN) == 0)
            return ctx;
    return nullptr;
}

// Matches both the manager name and the address, and passes over contexts without a PCI function.
spdk_emu_ctx *spdk_emu_ctx_find_by_pci_bdf(const char *emu_manager, const char *bdf)
{
    if (!emu_manager || !bdf)
        return nullptr;
    spdk_emu_ctx *ctx;
    LIST_FOREACH(ctx, &spdk_emu_list, link)
        if (ctx->pci && strncmp(ctx->emu_manager, emu_manager, SPDK_EMU_MANAGER_NAME_LEN) == 0 &&
            strncmp(ctx->pci->bdf, bdf, 16) == 0)
            return ctx;
    return nullptr;
}

// A negative vf_index asks for the PF itself: (0, -1) finds PF 0, while (0, 2) finds the VF with
// index 2 whose parent is PF 0. A VF without a parent is never matched.
spdk_emu_ctx *spdk_emu_ctx_find_by_pci_id(const char *emu_manager, int pf_index, int vf_index, int type)
{
    kest_pci_type pf_type, vf_type;
    switch (type) {
    case SPDK_EMU_CTX_NVME:
        pf_type = kest_pci_type::nvme_pf, vf_type = kest_pci_type::nvme_vf;
        break;
    case SPDK_EMU_CTX_VIRTIO_BLK:
        pf_type = kest_pci_type::virtio_blk_pf, vf_type = kest_pci_type::virtio_blk_vf;
        break;
    case SPDK_EMU_CTX_VIRTIO_FS:
        pf_type = kest_pci_type::virtio_fs_pf, vf_type = kest_pci_type::virtio_fs_vf;
        break;
    default:
        return nullptr;
    }
    if (!emu_manager)
        return nullptr;
    spdk_emu_ctx *ctx;
    LIST_FOREACH(ctx, &spdk_emu_list, link) {
        const kest_pci *pci = ctx->pci;
        if (!pci || strncmp(ctx->emu_manager, emu_manager, SPDK_EMU_MANAGER_NAME_LEN) != 0)
            continue;
        if (vf_index < 0) {
            if (pci->type == pf_type && pci->index == static_cast<uint32_t>(pf_index))
                return ctx;
        } else if (pci->type == vf_type && pci->parent && pci->parent->index == static_cast<uint32_t>(pf_index) &&
                   pci->index == static_cast<uint32_t>(vf_index)) {
            return ctx;
        }
    }
    return nullptr;
}

// Resolves the NQN once and then compares subsystem pointers, so a context that has left its
// subsystem is not found.
spdk_emu_ctx *spdk_emu_ctx_find_by_nqn_cntlid(const char *nqn, int cntlid)
{
    nvme_subsystem *subsys = subsystem_nvme_find(nqn);
    if (!subsys) {
        emu_log_err("subnqn: %s is not exist", nqn ? nqn : "");
        return nullptr;
    }
    spdk_emu_ctx *ctx;
    LIST_FOREACH(ctx, &spdk_emu_list, link)
        if (ctx->type == SPDK_EMU_CTX_NVME && ctx->subsys == subsys && ctx->config && ctx->config->cntlid == cntlid)
            return ctx;
    return nullptr;
}

// A cntlid of -1 selects the lookup by name and ignores the NQN; with another value the name is
// ignored and the NQN is required.
spdk_emu_ctx *spdk_emu_ctx_find(const char *nqn, int cntlid, const char *name)
{
    if (cntlid == -1)
        return name ? spdk_emu_ctx_find_by_emu_name(name) : nullptr;
    return nqn ? spdk_emu_ctx_find_by_nqn_cntlid(nqn, cntlid) : nullptr;
}

// Supported for NVMe and virtio-blk; other types, virtio-fs included, get -22 (EINVAL on Linux).
int spdk_emu_ctx_set_hotunplug_deadline(spdk_emu_ctx *ctx, int64_t deadline)
{
    switch (ctx->type) {
    case SPDK_EMU_CTX_NVME:
        static_cast<nvme_ctrl *>(ctx->ctrl)->hotunplug_deadline.store(static_cast<time_t>(deadline));
        return 0;
    case SPDK_EMU_CTX_VIRTIO_BLK:
        return spdk_emu_vblk_set_hotunplug_deadline(ctx->ctrl, deadline);
    default:
        return -22;
    }
}

} // extern "C"

// ---------------------------------------------------------------------------------------------------------------
// Reply conventions and the two small methods.

void spdk_emu_rpc_invalid_params(spdk_jsonrpc_request *request)
{
    spdk_jsonrpc_send_error_response(request, SPDK_JSONRPC_ERROR_INVALID_PARAMS, "Invalid parameters");
}

// True means that the error reply has already been sent, so the caller must return without
// answering the request again.
bool spdk_emu_rpc_refuse_params(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
    if (!params)
        return false;
    spdk_jsonrpc_send_error_response(request, SPDK_JSONRPC_ERROR_INVALID_PARAMS, "No parameters required");
    return true;
}

static void spdk_emu_qorv_kest_params_list(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
    if (spdk_emu_rpc_refuse_params(request, params))
        return;
    spdk_json_write_ctx *w = spdk_jsonrpc_begin_result(request);
    spdk_json_write_array_begin(w);
    kest_env_entry *entry = nullptr;
    // Starting from null, each call returns the entry to continue from. The text is written before
    // that result is tested, so the call that returns null still adds its string to the array.
    do {
        char buf[64] = {};
        entry = kest_env_dump_env_entry(entry, buf, sizeof(buf));
        buf[sizeof(buf) - 1] = '\0';
        spdk_json_write_string(w, buf);
    } while (entry);
    spdk_json_write_array_end(w);
    spdk_jsonrpc_end_result(request, w);
}
SPDK_RPC_REGISTER("qorv_kest_params_list", spdk_emu_qorv_kest_params_list, SPDK_RPC_RUNTIME)

static void spdk_emu_rpc_mempool_get_debugstat(spdk_jsonrpc_request *request, const spdk_json_val *)
{
    if (!memp) {
        spdk_jsonrpc_send_error_response(request, SPDK_JSONRPC_ERROR_INVALID_REQUEST, "Memory pool is not created");
        return;
    }
    spdk_json_write_ctx *w = spdk_jsonrpc_begin_result(request);
    spdk_json_write_object_begin(w);
    spdk_json_write_named_array_begin(w, "threads");
    int n = static_cast<int>(spdk_io_mgr_get_num_threads());
    // Starts at -1, so n IO threads give n + 1 rows. Counters are loaded one by one while the pool
    // may be in use, so a row is not a consistent snapshot.
    for (int id = -1; id < n; id++) {
        const memp_counters *c = memp_get_counters(memp, id);
        spdk_json_write_object_begin(w);
        spdk_json_write_named_int32(w, "id", id);
        spdk_json_write_named_uint64(w, "chunks", c->chunks.load());
        spdk_json_write_named_uint64(w, "chunks_alloc", c->chunks_alloc.load());
        spdk_json_write_named_uint64(w, "chunks_free", c->chunks_free.load());
        spdk_json_write_named_uint64(w, "alloc", c->alloc.load());
        spdk_json_write_named_uint64(w, "async", c->async.load());
        spdk_json_write_named_uint64(w, "immediate", c->immediate.load());
        spdk_json_write_named_uint64(w, "cancel", c->cancel.load());
        spdk_json_write_named_uint64(w, "free", c->free.load());
        spdk_json_write_named_uint64(w, "error", c->error.load());
        spdk_json_write_named_uint64(w, "nomem", c->nomem.load());
        spdk_json_write_named_uint64(w, "quota", c->quota.load());
        spdk_json_write_object_end(w);
    }
    spdk_json_write_array_end(w);
    spdk_json_write_object_end(w);
    spdk_jsonrpc_end_result(request, w);
}
SPDK_RPC_REGISTER("mempool_get_debugstat", spdk_emu_rpc_mempool_get_debugstat, SPDK_RPC_RUNTIME)
