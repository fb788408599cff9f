// Controller object: creation, destruction, states, poll groups and the owner's polling entry points.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <unistd.h>

#include <kest.h>
#include "device/nvme_emu_dev.h"
#include "device/nvme_emu_queue.h"
#include "foundation/backtrace.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "io/nvme_emu_io_driver.h"
#include "nvme/fw.h"
#include "nvme/nvme_ctrl_priv.h"
#include "nvme/nvme_rpc_tunnel.h"

namespace {

// Usage of each poll-group index by the I/O SQs of every controller of the process.
pthread_mutex_t pg_usage_lock = PTHREAD_MUTEX_INITIALIZER;
// The first controller allocates the table and fixes its length, and the last one to leave frees
// it. All three variables are read and written under pg_usage_lock.
uint64_t *nvme_pg_usage;
uint32_t nvme_pg_usage_len;
uint32_t nvme_pg_ref_count;

// A result of -22 counts as off, the same as 0; any other value counts as on.
bool env_enabled(const char *name)
{
    long v = kest_env_getenv(name);
    return v != 0 && v != -22;
}

// Takes one reference to the shared usage table, to be given back by pg_tables_put. On an error no
// reference is held, so the caller must not put one.
int pg_tables_get(uint32_t count)
{
    pthread_mutex_lock(&pg_usage_lock);
    int rc = 0;
    if (!nvme_pg_usage) {
        nvme_pg_usage = static_cast<uint64_t *>(calloc(count, sizeof(uint64_t)));
        if (!nvme_pg_usage) {
            rc = -ENOMEM;
        } else {
            nvme_pg_usage_len = count;
            nvme_pg_ref_count = 1;
        }
    } else if (nvme_pg_usage_len != count) {
        // The table is shared by every controller and sized by the first.
        tarn_log_err("poll group count %u differs from the process's %u", count, nvme_pg_usage_len);
        rc = -EINVAL;
    } else {
        nvme_pg_ref_count++;
    }
    pthread_mutex_unlock(&pg_usage_lock);
    return rc;
}

void pg_tables_put()
{
    pthread_mutex_lock(&pg_usage_lock);
    // The test for zero keeps an unmatched put from wrapping the count.
    if (nvme_pg_ref_count && --nvme_pg_ref_count == 0) {
        free(nvme_pg_usage);
        nvme_pg_usage = nullptr;
        nvme_pg_usage_len = 0;
    }
    pthread_mutex_unlock(&pg_usage_lock);
}

// A non-null pgs stands for one reference to the usage table, so clearing it here makes a second
// call harmless and keeps the references balanced.
void free_pgs(nvme_ctrl *ctrl)
{
    if (!ctrl->pgs)
        return;
    for (int i = 0; i < ctrl->num_pgs; i++)
        pthread_spin_destroy(&ctrl->pgs[i].lock);
    free(ctrl->pgs);
    ctrl->pgs = nullptr;
    pg_tables_put();
}

// A count of 0 is valid: the controller then has no groups, takes no reference to the usage table,
// and the loops over groups do nothing.
int alloc_pgs(nvme_ctrl *ctrl, uint32_t count)
{
    if (count == 0)
        return 0;
    if (count > 1024) {
        tarn_log_err("allocate poll groups failed");
        return -1;
    }
    // aligned_alloc keeps each group on its declared alignment but does not clear the memory, so
    // the list heads are zeroed separately.
    ctrl->pgs = static_cast<nvme_pg *>(aligned_alloc(alignof(nvme_pg), count * sizeof(nvme_pg)));
    if (ctrl->pgs)
        memset(static_cast<void *>(ctrl->pgs), 0, count * sizeof(nvme_pg));
    // Either failure leaves no table reference, so freeing the array and clearing the pointer is
    // all the undo needed.
    if (!ctrl->pgs || pg_tables_get(count) != 0) {
        free(ctrl->pgs);
        ctrl->pgs = nullptr;
        tarn_log_err("allocate poll groups failed");
        return -1;
    }
    ctrl->num_pgs = static_cast<int32_t>(count);
    for (uint32_t i = 0; i < count; i++)
        pthread_spin_init(&ctrl->pgs[i].lock, PTHREAD_PROCESS_PRIVATE);
    return 0;
}

// Both creation and destruction ask this function, so the queue type removed is the one that was
// added. Modes not listed get the SQE-only layer.
nvme_emu_qops *io_layer_for_mode(uint32_t mode, uint32_t *type)
{
    switch (mode) {
    case KEST_EMU_MODE_SQE_CC: *type = NVME_EMU_QUEUE_NVME2NVMF; return &ctrl_cc_ops;
    case KEST_EMU_MODE_CC_REMOTE: *type = NVME_EMU_QUEUE_NVME2NVME_RTARGET; return &ctrl_cc_remote_ops;
    default: *type = NVME_EMU_QUEUE_SQE_ONLY; return &ctrl_sqe_ops;
    }
}

// Posts completions that were waiting on the CQ of this SQ. Several SQs can share a CQ; in
// SQE-only mode just the first SQ in its list does the posting, so the CQ is served once per pass
// instead of once per SQ.
int post_sq_pending(nvme_sq *sq)
{
    nvme_ctrl *ctrl = sq->ctrl;
    nvme_cq *cq = ctrl->cqs[sq->cqid];
    if (!cq)
        return 0;
    if (cq->qops.type == NVME_EMU_QUEUE_SQE_ONLY && cq->sqs_head != sq)
        return 0; // served in the pass of the CQ's first SQ
    return cq->pending.head ? nvme_cq_post_pending(cq) : 0;
}

} // namespace

// The constructor attribute registers the variable and its default before main runs, so it is
// known before any controller reads it.
__attribute__((constructor)) void kest_env_register_NVME_SGL_SUPP() { kest_env_add("NVME_SGL_SUPP", 1); }
__attribute__((constructor)) void kest_env_register_NVME_FW_SUPP() { kest_env_add("NVME_FW_SUPP", 0); }

// Fills callback slots that should not be reached in a given mode, so a stray call is logged as
// fatal instead of jumping through a null pointer.
int nvme_ctrl_ops_sq_bad_op(nvme_emu_qops *qops, uint32_t, const void *, uint32_t)
{
    tarn_fatal("ops 0x%p callback called", (void *)qops);
    return -1;
}

int nvme_ctrl_ops_cq_bad_op(nvme_emu_qops *qops, uint32_t, const void *, uint32_t)
{
    tarn_fatal("ops 0x%p callback called", (void *)qops);
    return -1;
}

// The third and fourth entries are the SQ and CQ callbacks. This table serves the admin queue in
// every mode and the IO queues in SQE-only mode.
nvme_emu_qops ctrl_sqe_ops = {0, nullptr, nvme_ctrl_ops_sqe, nvme_ctrl_ops_cq_bad_op, 0, 0, nullptr};
nvme_emu_qops ctrl_cc_ops = {0, nullptr, nvme_ctrl_ops_cc, nvme_ctrl_ops_cq_bad_op, 0, 0, nullptr};
// Neither callback is expected in this mode, so both lead to the fatal stub.
nvme_emu_qops ctrl_cc_remote_ops = {0, nullptr, nvme_ctrl_ops_sq_bad_op, nvme_ctrl_ops_cq_bad_op, 0, 0, nullptr};

// The stores are relaxed because each counter stands alone; a reader running at the same time can
// see some counters cleared and others not.
void sq_stat_reset(sq_stat *row)
{
    for (sq_stat_group *g : {&row->read, &row->write, &row->flush}) {
        g->submitted.store(0, std::memory_order_relaxed);
        g->completed_ok.store(0, std::memory_order_relaxed);
        g->completed_err.store(0, std::memory_order_relaxed);
        g->bytes_ok.store(0, std::memory_order_relaxed);
        g->units_ok.store(0, std::memory_order_relaxed);
        g->bytes_err.store(0, std::memory_order_relaxed);
    }
    row->active.store(0, std::memory_order_relaxed);
}

bool nvme_ctrl_is_sqe_only(const nvme_ctrl *ctrl) { return ctrl->config->emu_mode == KEST_EMU_MODE_SQE_ONLY; }

// Takes the group locks in rising order, so two threads doing this cannot deadlock. The locks are
// not recursive: a caller already holding one of them would spin on itself.
void nvme_ctrl_lock_pgs(nvme_ctrl *ctrl)
{
    for (int i = 0; i < ctrl->num_pgs; i++)
        pthread_spin_lock(&ctrl->pgs[i].lock);
}

void nvme_ctrl_unlock_pgs(nvme_ctrl *ctrl)
{
    for (int i = ctrl->num_pgs - 1; i >= 0; i--)
        pthread_spin_unlock(&ctrl->pgs[i].lock);
}

// Returns with every group lock held, so no poll-group pass runs until nvme_ctrl_pgs_resume. The
// same thread must resume, and soon, because pollers spin meanwhile.
void nvme_ctrl_pgs_suspend(nvme_ctrl *ctrl) { nvme_ctrl_lock_pgs(ctrl); }
void nvme_ctrl_pgs_resume(nvme_ctrl *ctrl) { nvme_ctrl_unlock_pgs(ctrl); }

void nvme_ctrl_write_csts(nvme_ctrl *ctrl, uint32_t csts)
{
    // Our own writes are not host changes: keep both images in step.
    ctrl->dev->bar.curr.csts = csts;
    ctrl->dev->bar.prev.csts = csts;
    nvme_emu_mmio_write(ctrl->dev, &csts, 0x1C, sizeof(csts));
}

// Puts an IO SQ into the poll group of its CQ. The first SQ of a CQ picks the least used group and
// later ones follow it, so a CQ's completions are handled under one group lock. The CQ must
// already exist.
void nvme_sq_pg_join(nvme_ctrl *ctrl, nvme_sq *sq)
{
    nvme_cq *cq = ctrl->cqs[sq->cqid];
    int idx = cq->pg_index;
    pthread_mutex_lock(&pg_usage_lock);
    if (idx < 0) {
        idx = 0;
        // The strict comparison keeps the lowest index on a tie: usage 2, 1, 1 picks group 1.
        for (int i = 1; i < ctrl->num_pgs; i++)
            if (nvme_pg_usage[i] < nvme_pg_usage[idx])
                idx = i;
        cq->pg_index = idx;
    }
    nvme_pg_usage[idx]++;
    pthread_mutex_unlock(&pg_usage_lock);

    // The usage lock is released before the group lock is taken, so the two are never nested and
    // need no order between them.
    nvme_pg *pg = &ctrl->pgs[idx];
    pthread_spin_lock(&pg->lock);
    sq->pg_next = nullptr;
    if (pg->sqs_tail)
        pg->sqs_tail->pg_next = sq;
    else
        pg->sqs_head = sq;
    pg->sqs_tail = sq;
    sq->pg = pg;
    pthread_spin_unlock(&pg->lock);
}

// Undoes nvme_sq_pg_join. An SQ that never joined a group, such as the admin one, returns at once.
static void sq_pg_leave(nvme_ctrl *ctrl, nvme_sq *sq)
{
    nvme_pg *pg = sq->pg;
    if (!pg)
        return;
    pthread_spin_lock(&pg->lock);
    nvme_sq *prev = nullptr;
    for (nvme_sq *it = pg->sqs_head; it; prev = it, it = it->pg_next) {
        if (it != sq)
            continue;
        if (prev)
            prev->pg_next = it->pg_next;
        else
            pg->sqs_head = it->pg_next;
        // When the last SQ leaves, the tail steps back to its predecessor, or to null if the list
        // is now empty.
        if (pg->sqs_tail == it)
            pg->sqs_tail = prev;
        break;
    }
    sq->pg = nullptr;
    sq->pg_next = nullptr;
    pthread_spin_unlock(&pg->lock);
    pthread_mutex_lock(&pg_usage_lock);
    // The distance from the start of the array is the group's index in the shared usage table.
    nvme_pg_usage[pg - ctrl->pgs]--;
    pthread_mutex_unlock(&pg_usage_lock);
}

// Removing the first SQ hands its place to the next one, which in SQE-only mode then takes over
// posting for the CQ.
static void cq_remove_sq(nvme_cq *cq, nvme_sq *sq)
{
    nvme_sq *prev = nullptr;
    for (nvme_sq *it = cq->sqs_head; it; prev = it, it = it->cq_next) {
        if (it != sq)
            continue;
        if (prev)
            prev->cq_next = it->cq_next;
        else
            cq->sqs_head = it->cq_next;
        if (cq->sqs_tail == it)
            cq->sqs_tail = prev;
        break;
    }
    sq->cq_next = nullptr;
}

void nvme_ctrl_set_sq_flushing(nvme_ctrl *ctrl, nvme_sq *sq)
{
    tarn_log_info("SQ %d is moving to the FLUSHING state", sq->sqid);
    if (sq->sqid && sq->pg) {
        // Taking the group lock waits for a pass in progress to end, so the state does not change
        // while that pass is working on the SQ. The admin SQ has no group and is set directly.
        pthread_spin_lock(&sq->pg->lock);
        sq->state.store(NVME_SQ_FLUSHING, std::memory_order_relaxed);
        pthread_spin_unlock(&sq->pg->lock);
    } else {
        sq->state.store(NVME_SQ_FLUSHING, std::memory_order_relaxed);
    }
}

// Returns the SQ's completions still waiting on its CQ to the free list without posting them.
static void sq_drop_pending(nvme_cq *cq, nvme_sq *sq)
{
    uint32_t dropped = 0;
    for (nvme_req *r = cq->pending.head, *next; r; r = next) {
        // The successor is read first because removing the request and pushing it on the free list
        // changes its links.
        next = r->next;
        if (r->sq != sq)
            continue;
        req_list_remove(&cq->pending, r);
        nvme_req_dreq(r)->emu_req.len = 0;
        req_list_push(&sq->free_list, r);
        dropped++;
    }
    if (dropped)
        tarn_log_warn("SQ %d: %u completions dropped at controller teardown", sq->sqid, dropped);
}

// Tells whether an SQ can be freed: no request in flight and none of its completions waiting on
// the CQ. When the host deletes a single queue, waiting completions are still posted first; in a
// controller teardown they are dropped. A false result just means trying again on a later pass.
static bool sq_drained(nvme_ctrl *ctrl, nvme_sq *sq)
{
    // Waiting on the CQ in a teardown could last forever: a host that resets reaps nothing more.
    bool teardown = ctrl->state.load() == NVME_CTRL_SUSPENDING;
    // The admin SQ also has to wait for requests on the handoff list, which is guarded by
    // ctrl_lock rather than by the group locks.
    if (sq->sqid == 0) {
        pthread_mutex_lock(&ctrl->ctrl_lock);
        bool handed = ctrl->handoff_head != nullptr;
        pthread_mutex_unlock(&ctrl->ctrl_lock);
        if (handed)
            return false;
    }
    // With every group locked, no poll-group pass can move requests between the lists while they
    // are checked.
    nvme_ctrl_lock_pgs(ctrl);
    // In-flight requests are still the backend's: those are always waited for.
    bool ready = sq->inflight.head == nullptr;
    nvme_cq *cq = ctrl->cqs[sq->cqid];
    if (ready && teardown && cq)
        sq_drop_pending(cq, sq);
    // After a teardown drop this finds nothing; otherwise one completion still queued keeps the SQ
    // alive.
    for (nvme_req *r = cq ? cq->pending.head : nullptr; ready && r; r = r->next)
        if (r->sq == sq)
            ready = false;
    nvme_ctrl_unlock_pgs(ctrl);
    return ready;
}

// Must run while the request array and the SQ still exist: it resets each request and then removes
// the queue from the driver.
static void sq_free_requests(nvme_ctrl *ctrl, nvme_sq *sq)
{
    for (uint32_t i = 0; i < sq->size; i++)
        nvme_driver_request_reset(nvme_req_dreq(sq_req_at(sq, i)));
    nvme_driver_delete_sq(ctrl->driver, &sq->qops, sq->sqid);
}

// Frees each flushing SQ once it has drained; the others are left for the next call, so this never
// blocks. The order matters: the SQ leaves its group and its CQ before its memory goes, so that no
// poller reaches it through either list.
void nvme_ctrl_retire_sqs(nvme_ctrl *ctrl)
{
    for (uint32_t id = 0; id < ctrl->num_queues; id++) {
        nvme_sq *sq = ctrl->sqs[id];
        if (!sq || sq->state.load(std::memory_order_relaxed) != NVME_SQ_FLUSHING || !sq_drained(ctrl, sq))
            continue;
        sq_pg_leave(ctrl, sq);
        if (nvme_cq *cq = ctrl->cqs[sq->cqid])
            cq_remove_sq(cq, sq);
        sq->state.store(NVME_SQ_RETIRED, std::memory_order_relaxed);
        sq_free_requests(ctrl, sq);
        if (sq->sqid == 0) {
            pthread_mutex_lock(&ctrl->ctrl_lock);
            // Held event requests live in the admin SQ's request array, so they must leave the
            // list and the count before that array is freed.
            while (nvme_req *r = req_list_pop(&ctrl->aer_held)) {
                r->aer_held = 0;
                ctrl->aer_count--;
            }
            pthread_mutex_unlock(&ctrl->ctrl_lock);
            // Only the request array of the admin SQ is freed; the object itself is not, unlike
            // that of an IO SQ.
            ctrl->sqs[0] = nullptr;
            free(sq->reqs);
            sq->reqs = nullptr;
            continue;
        }
        ctrl->sqs[id] = nullptr;
        free(sq->reqs);
        sq->reqs = nullptr;
        // The host's delete command was kept waiting until now, so its success tells the host that
        // the queue is really gone.
        if (nvme_req *del = sq->delete_req) {
            sq->delete_req = nullptr;
            del->status = NVME_ST_OK;
            nvme_enqueue_req_completion(&ctrl->admin_cq, del);
        }
        tarn_assert(sq->sqid != 0, "Invalid sqid");
        delete sq;
    }
}

// The admin CQ is a member of the controller, so it is removed from the driver and the table but
// not deleted.
void nvme_ctrl_free_cq(nvme_ctrl *ctrl, nvme_cq *cq)
{
    nvme_driver_delete_cq(ctrl->driver, &cq->qops, cq->cqid);
    ctrl->cqs[cq->cqid] = nullptr;
    if (cq != &ctrl->admin_cq)
        delete cq;
}

// Works out the highest namespace ID, the number of namespaces allowed and the capacity. For
// version 1.4 with nn 1000, a device max_nsid of 512, mnan 64, max_namespaces 32 and a device
// limit of 128, nn becomes 512, while mnan and the capacity become 32. Device limits are not
// applied in SQE-only mode.
uint32_t nvme_ctrl_compute_ns_limits(nvme_ctrl *ctrl, uint32_t *mnan_out)
{
    const kest_config *cfg = ctrl->config;
    const nvme_emu_dev *dev = ctrl->dev;
    bool sqe_only = cfg->emu_mode == KEST_EMU_MODE_SQE_ONLY;
    uint32_t vs = dev->bar.curr.vs;
    uint32_t nn = cfg->nn;
    uint32_t mnan = 0;
    // Before 1.4 the count has no field of its own, so nn itself is held to the number of
    // namespaces and mnan stays 0.
    if (vs < 0x00010400u) {
        nn = std::min(nn, cfg->max_namespaces);
        if (!sqe_only)
            nn = std::min({nn, dev->max_nsid, dev->max_namespaces});
    } else {
        if (!sqe_only)
            nn = std::min(nn, dev->max_nsid);
        mnan = std::min(cfg->mnan, cfg->max_namespaces);
        if (!sqe_only)
            mnan = std::min(mnan, dev->max_namespaces);
        // There cannot be more namespaces than IDs to give them.
        mnan = std::min(mnan, nn);
    }
    *mnan_out = mnan;
    ctrl->nn = nn;
    ctrl->ns_capacity = std::min(cfg->max_namespaces, mnan ? mnan : nn);
    return nn;
}

// Builds a controller in the STOPPED state, or returns null with everything undone. Each step that
// fails jumps to the label that undoes the steps before it, so a new step needs its undo at the
// matching place in the list at the end. The config is kept by pointer and must outlive the
// controller.
nvme_ctrl *nvme_ctrl_init(const nvme_ctrl_init_attr *attr)
{
    if (!attr || !attr->config)
        return nullptr;
    auto *ctrl = new (std::nothrow) nvme_ctrl();
    if (!ctrl)
        return nullptr;
    kest_config *cfg = attr->config;
    ctrl->config = cfg;
    ctrl->vf_change_ctx = attr->vf_change_ctx;
    ctrl->vf_change_cb = attr->vf_change_cb;
    ctrl->local_lookup = attr->local_lookup;
    ctrl->local_handler = attr->local_handler;
    ctrl->hotunplug_arg = attr->hotunplug_arg;
    ctrl->hotunplug_begin_cb = attr->hotunplug_begin_cb;
    ctrl->hotunplug_timeout_cb = attr->hotunplug_timeout_cb;
    // 0 is a valid descriptor, so "nothing staged" has to be -1 before any path can call
    // nvme_fw_drop_staged.
    ctrl->fw_fd = -1;

    if (strcmp(cfg->mem, "pool") == 0) {
        // A missing pool is only a warning; the controller goes on with a null pool.
        ctrl->pool = attr->pool;
        if (!ctrl->pool)
            tarn_log_warn("Mempool mode requested but memory pool is not provided");
    }
    pthread_mutex_init(&ctrl->ctrl_lock, nullptr);
    pthread_mutex_init(&ctrl->ns_attach_lock, nullptr);

    nvme_rpc_tunnel_start(ctrl);

    uint32_t n = 0;
    uint32_t mnan = 0;
    uint32_t type = 0;
    nvme_emu_qops *io_layer = nullptr;
    ctrl->dev = nvme_emu_dev_open(cfg->emu_manager, cfg->rdma_dev, cfg, ctrl->pool, nvme_ctrl_bar_write_event, ctrl, &n);
    if (!ctrl->dev)
        goto fail_mutex;
    // The device reports how many queues it has. The count includes the admin queue at ID 0, so IO
    // queues run from 1 to n - 1.
    ctrl->num_queues = n;
    if (cfg->num_backends < 1 || !kest_config_get_backend(cfg, 0)) {
        tarn_log_err("Cannot find backends in the config file");
        goto fail_dev;
    }
    ctrl->quirks = cfg->quirks;
    pthread_spin_init(&ctrl->ns_lock, PTHREAD_PROCESS_PRIVATE);

    // Firmware commands need a physical function, the switch and a directory for the slot files.
    // If one is lacking, fw_supported stays off and the commands are answered as an invalid
    // opcode.
    if (nvme_emu_is_pf(ctrl->dev) && env_enabled("NVME_FW_SUPP")) {
        if (!getenv("NVME_FW_UPDATE_PERSISTENT_LOCATION"))
            tarn_log_warn("Firmware update feature is enabled but the NVME_FW_UPDATE_PERSISTENT_LOCATION variable is "
                          "not provided");
        else
            ctrl->fw_supported = 1;
    }

    nvme_ctrl_compute_ns_limits(ctrl, &mnan);
    {
        // One extra entry lets a namespace ID index the table directly, since IDs start at 1. The
        // table stops at 65536 entries however large nn is.
        uint32_t len = std::min<uint32_t>(ctrl->nn, 65535) + 1;
        ctrl->ns_index = static_cast<nvme_ns **>(calloc(len, sizeof(nvme_ns *)));
        if (!ctrl->ns_index)
            goto fail_spin;
        ctrl->ns_index_len = len;
    }
    nvme_ctrl_fill_id_ctrl(ctrl);
    // Offset 540 of the identify data is MNAN, the number of namespaces allowed; it is written
    // after the general fill so that this value stands.
    nvme_wr32(ctrl->id_ctrl, 540, mnan);
    {
        uint32_t vs = ctrl->dev->bar.curr.vs;
        tarn_log_info("NVM Express specification version: %u.%u.%u", vs >> 16, (vs >> 8) & 0xFF, vs & 0xFF);
    }
    tarn_log_info("KEST CLI tool version: %u.%u.%u", 1, 0, 0);

    // The admin queue uses the SQE-only layer whatever the mode; the layer for IO queues is added
    // separately below.
    if (nvme_emu_queue_type_add(ctrl->dev, NVME_EMU_QUEUE_SQE_ONLY, true, &ctrl_sqe_ops) != 0)
        goto fail_index;
    io_layer = io_layer_for_mode(cfg->emu_mode, &type);
    if (nvme_emu_queue_type_add(ctrl->dev, type, false, io_layer) != 0)
        goto fail_admin_layer;

    // At least one entry is asked for, because calloc may return null for zero and that would look
    // like a failure.
    ctrl->sqs = static_cast<nvme_sq **>(calloc(n ? n : 1, sizeof(nvme_sq *)));
    if (!ctrl->sqs) {
        tarn_log_err("Failed to allocate ctrl sqs");
        goto fail_io_layer;
    }
    ctrl->cqs = static_cast<nvme_cq **>(calloc(n ? n : 1, sizeof(nvme_cq *)));
    if (!ctrl->cqs) {
        tarn_log_err("Failed to allocate ctrl cqs");
        goto fail_sqs;
    }
    ctrl->sq_stats = new (std::nothrow) sq_stat[n ? n : 1]();
    if (!ctrl->sq_stats) {
        tarn_log_err("Failed to allocate ctrl sq_stat");
        goto fail_cqs;
    }
    ctrl->driver = nvme_driver_create(ctrl->dev, cfg, static_cast<int>(n), nvme_ctrl_driver_attach_namespace,
                                      nvme_ctrl_driver_detach_namespace, 0, ctrl->dev->bar.curr.vs, cfg->mdts);
    if (!ctrl->driver)
        goto fail_stats;
    // This is the last step that can fail, which is why the undo list has no entry for the groups.
    if (alloc_pgs(ctrl, attr->num_pgs) != 0)
        goto fail_driver;

    // The two limits lie far on either side of the starting temperature of 300.
    ctrl->temp_over = 0xFFFF;
    ctrl->temp_under = 0;
    ctrl->temperature = 300;
    ctrl->last_num_vfs = ctrl->dev->num_vfs;
    ctrl->state.store(NVME_CTRL_STOPPED);
    return ctrl;

// The labels fall through from here, undoing the steps in reverse order.
fail_driver:
    nvme_driver_destroy(ctrl->driver);
fail_stats:
    delete[] ctrl->sq_stats;
fail_cqs:
    free(ctrl->cqs);
fail_sqs:
    free(ctrl->sqs);
fail_io_layer:
    nvme_emu_queue_type_del(ctrl->dev, type);
fail_admin_layer:
    nvme_emu_queue_type_del(ctrl->dev, NVME_EMU_QUEUE_SQE_ONLY);
fail_index:
    free(ctrl->ns_index);
fail_spin:
    pthread_spin_destroy(&ctrl->ns_lock);
fail_dev:
    nvme_emu_dev_close(ctrl->dev);
fail_mutex:
    nvme_rpc_tunnel_stop(ctrl);
    pthread_mutex_destroy(&ctrl->ns_attach_lock);
    pthread_mutex_destroy(&ctrl->ctrl_lock);
    delete ctrl;
    return nullptr;
}

// Accepts null. The driver is stopped before the namespaces and groups go, and the device is
// closed only after its queue types are removed and the status register is cleared through it.
void nvme_ctrl_destroy(nvme_ctrl *ctrl)
{
    if (!ctrl)
        return;
    nvme_driver_stop(ctrl->driver);
    nvme_ctrl_delete_all_namespaces(ctrl);
    free_pgs(ctrl);
    nvme_driver_destroy(ctrl->driver);
    free(ctrl->cqs);
    free(ctrl->sqs);
    delete[] ctrl->sq_stats;
    uint32_t type = 0;
    // The type is worked out again from the config, so the emulation mode must not change during
    // the controller's life.
    io_layer_for_mode(ctrl->config->emu_mode, &type);
    nvme_emu_queue_type_del(ctrl->dev, type);
    nvme_emu_queue_type_del(ctrl->dev, NVME_EMU_QUEUE_SQE_ONLY);
    free(ctrl->ns_index);
    pthread_spin_destroy(&ctrl->ns_lock);
    pthread_mutex_destroy(&ctrl->ns_attach_lock);
    pthread_mutex_destroy(&ctrl->ctrl_lock);
    memset(ctrl->id_ctrl, 0, sizeof(ctrl->id_ctrl));
    // A function without a controller is not ready, whatever its host last asked for.
    nvme_ctrl_write_csts(ctrl, 0);
    nvme_emu_dev_close(ctrl->dev);
    nvme_fw_drop_staged(ctrl);
    nvme_rpc_tunnel_stop(ctrl);
    delete ctrl;
}

// The owner's request, as opposed to a suspend from inside: retiring is set before the state
// changes, and also when the controller is not running.
void nvme_ctrl_suspend(nvme_ctrl *ctrl)
{
    ctrl->retiring.store(true);
    nvme_ctrl_begin_suspend(ctrl);
}

// Starts the teardown and returns without waiting; nvme_ctrl_progress_mmio finishes it. Repeated
// calls do nothing, since only a RUNNING controller gets past the check.
void nvme_ctrl_begin_suspend(nvme_ctrl *ctrl)
{
    if (ctrl->state.load() != NVME_CTRL_RUNNING)
        return;
    tarn_log_info("controller %d is moving to the SUSPENDING state", ctrl->config->cntlid);
    // The state changes before the SQs are flagged, because draining looks at it to decide whether
    // waiting completions may be dropped.
    ctrl->state.store(NVME_CTRL_SUSPENDING);
    pthread_mutex_lock(&ctrl->ctrl_lock);
    ctrl->aen_config = 0;
    ctrl->aen_masked = 0;
    pthread_mutex_unlock(&ctrl->ctrl_lock);
    for (uint32_t id = 0; id < ctrl->num_queues; id++)
        if (nvme_sq *sq = ctrl->sqs[id])
            nvme_ctrl_set_sq_flushing(ctrl, sq);
}

bool nvme_ctrl_is_suspended(const nvme_ctrl *ctrl)
{
    uint32_t s = ctrl->state.load();
    return s == NVME_CTRL_STOPPED || s == NVME_CTRL_SUSPENDED;
}

// Needs the SUSPENDED state, when the SQs are already gone, and returns 0 at once if already
// stopped. A device that fails to stop makes the result -1, but the remaining steps still run and
// the controller ends up STOPPED.
int nvme_ctrl_stop(nvme_ctrl *ctrl)
{
    uint32_t s = ctrl->state.load();
    if (s == NVME_CTRL_STOPPED)
        return 0;
    if (s != NVME_CTRL_SUSPENDED) {
        tarn_log_err("controller %d must be at SUSPENDED state", ctrl->config->cntlid);
        return -1;
    }
    // Counting down leaves the admin CQ, ID 0, until last.
    for (uint32_t id = ctrl->num_queues; id-- > 0;)
        if (nvme_cq *cq = ctrl->cqs[id])
            nvme_ctrl_free_cq(ctrl, cq);
    nvme_ctrl_delete_all_namespaces(ctrl);
    for (uint32_t id = 0; id < ctrl->num_queues; id++)
        sq_stat_reset(&ctrl->sq_stats[id]);
    int rc = 0;
    if (nvme_emu_dev_stop(ctrl->dev) != 0) {
        tarn_log_warn("Failed to stop controller gracefully");
        rc = -1;
    }
    nvme_driver_stop(ctrl->driver);
    nvme_fw_drop_staged(ctrl);
    tarn_log_info("controller %d is moving to the STOPPED state", ctrl->config->cntlid);
    ctrl->ready_pending.store(false); // a stop before ready: later namespaces are changes again
    ctrl->state.store(NVME_CTRL_STOPPED);
    // A cleared ready bit tells the host that its reset is complete, so it is written only once
    // everything above has been torn down.
    if (ctrl->reset_pending) {
        nvme_ctrl_write_csts(ctrl, 0);
        ctrl->reset_pending = 0;
    }
    return rc;
}

// New entries run first, then requests on the handoff list, and posting comes last so that
// completions from both can go out in the same pass.
int nvme_ctrl_progress_admin(nvme_ctrl *ctrl)
{
    nvme_sq *sq = ctrl->sqs[0];
    if (!sq)
        return 0;
    // -1 marks a pass made outside any poll group; nvme_ctrl_progress_io stores its group index
    // here instead.
    sq->pg_stamp = -1;
    int rc = nvme_emu_progress_sq(&sq->qops);
    nvme_ctrl_drain_admin_handoff(ctrl);
    if (ctrl->admin_cq.pending.head)
        nvme_cq_post_pending(&ctrl->admin_cq);
    return rc > 0 ? 1 : 0;
}

// Polls the IO SQs by ID rather than by group, and takes no group lock while doing so. Completions
// posted are not part of the sum, unlike in nvme_ctrl_progress_io.
int nvme_ctrl_progress_all_io(nvme_ctrl *ctrl)
{
    if (ctrl->num_queues < 2)
        return 0;
    int sum = 0;
    for (uint32_t id = 1; id < ctrl->num_queues; id++) {
        nvme_sq *sq = ctrl->sqs[id];
        if (!sq || sq->state.load(std::memory_order_relaxed) == NVME_SQ_RETIRED)
            continue;
        sq->pg_stamp = -1;
        sum += nvme_driver_progress_sq(ctrl->driver, sq->sqid);
        sum += nvme_emu_progress_sq(&sq->qops);
        post_sq_pending(sq);
    }
    return sum;
}

// Polls one group; an index outside the range returns 0. The lock is held for the whole pass, so
// suspending the groups or flushing one of their SQs waits until the pass ends.
int nvme_ctrl_progress_io(nvme_ctrl *ctrl, int index)
{
    if (index < 0 || index >= ctrl->num_pgs)
        return 0;
    nvme_pg *pg = &ctrl->pgs[index];
    int sum = 0;
    pthread_spin_lock(&pg->lock);
    for (nvme_sq *sq = pg->sqs_head; sq; sq = sq->pg_next) {
        sq->pg_stamp = index;
        // IO its backend could not start yet goes first, ahead of new entries.
        sum += nvme_driver_progress_sq(ctrl->driver, sq->sqid);
        sum += nvme_emu_progress_sq(&sq->qops);
        sum += post_sq_pending(sq);
    }
    pthread_spin_unlock(&pg->lock);
    return sum;
}

// The slow control path, to be called again and again: it frees drained SQs, moves a suspend
// forward, handles register changes and reports VF and hotplug events. Without these calls a
// suspend never completes.
void nvme_ctrl_progress_mmio(nvme_ctrl *ctrl)
{
    nvme_ctrl_retire_sqs(ctrl);
    if (ctrl->state.load() == NVME_CTRL_SUSPENDING) {
        // Draining is over when every slot is empty, including that of the admin SQ.
        bool empty = true;
        for (uint32_t id = 0; id < ctrl->num_queues && empty; id++)
            empty = ctrl->sqs[id] == nullptr;
        if (empty) {
            tarn_log_info("controller %d is moving to the SUSPENDED state", ctrl->config->cntlid);
            ctrl->state.store(NVME_CTRL_SUSPENDED);
            // A reset asked for by the host goes straight on to STOPPED; otherwise the owner calls
            // nvme_ctrl_stop.
            if (ctrl->reset_pending)
                nvme_ctrl_stop(ctrl);
        }
    }
    // Read before the register pass, which can change it, so that the comparison below shows a
    // change made in this call.
    uint32_t old_vfs = ctrl->dev->num_vfs;
    nvme_emu_progress_mmio(ctrl->dev);
    nvme_ctrl_check_ready(ctrl);
    uint32_t new_vfs = ctrl->dev->num_vfs;
    if (new_vfs != old_vfs) {
        tarn_log_info("VF change detected: old %d new %d", old_vfs, new_vfs);
        if (ctrl->vf_change_cb)
            ctrl->vf_change_cb(ctrl->vf_change_ctx, ctrl->config->pci_func, new_vfs);
    }
    nvme_emu_dev *dev = ctrl->dev;
    // Comparing with the previous state makes this fire on entry to the state, not on each pass
    // spent in it.
    if (dev->hotplug_state == 3 && dev->prev_hotplug_state != 3) {
        if (ctrl->hotunplug_begin_cb)
            ctrl->hotunplug_begin_cb(ctrl->hotunplug_arg);
    } else if (dev->hotplug_state == 2) {
        struct timespec now;
        if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
            tarn_log_err("Failed to get system time");
            return;
        }
        time_t deadline = ctrl->hotunplug_deadline.load();
        // The deadline is in wall-clock seconds, and 0 means none is set. It is cleared before the
        // callback so that it expires only once.
        if (deadline > 0 && deadline <= now.tv_sec) {
            ctrl->hotunplug_deadline.store(0);
            nvme_ctrl_hotunplug_cb cb =
                ctrl->state.load() == NVME_CTRL_RUNNING ? ctrl->hotunplug_timeout_cb : ctrl->hotunplug_begin_cb;
            if (cb)
                cb(ctrl->hotunplug_arg);
        }
    }
}

void nvme_ctrl_query_caps(nvme_ctrl *ctrl, nvme_ctrl_caps *caps)
{
    uint32_t vs = ctrl->dev->bar.curr.vs;
    // The major number is in the upper 16 bits, with minor and patch in a byte each: 0x00010400
    // reads "1.4.0".
    snprintf(caps->version, sizeof(caps->version), "%u.%u.%u", vs >> 16, (vs >> 8) & 0xFF, vs & 0xFF);
    caps->max_namespaces = ctrl->ns_capacity;
    caps->max_nsid = ctrl->nn;
    caps->offload = kest_config_get_offload(ctrl->config);
    caps->mempool = ctrl->pool != nullptr;
}
