/*
 * Connects an emulated NVMe endpoint to its backend and keeps a record of what exists there.
 * Creating, starting, stopping and destroying a backend picks functions by endpoint type, while
 * queue work goes through the slots in ep->ops. A queue record goes from NEW to START when the
 * backend creates the queue, then to ACTIVE, and steps back the same way. Teardown therefore has a
 * fixed order: deactivate the queues, delete them, then stop the backend, which asserts that none
 * are left. The loops over queues begin at qid 1, so they leave qid 0 alone.
 */
#include "io/nvme_emu_ep.h"

#include "foundation/backtrace.h"
#include "foundation/logger.h"
#include "io/nvme_emu_io_driver.h"

namespace {

// Destroy takes the bare backend pointer, while the other three take the endpoint.
struct ep_backend_fns {
    int (*create)(nvme_emu_ep *);
    void (*destroy)(void *);
    int (*start)(nvme_emu_ep *);
    void (*stop)(nvme_emu_ep *, int remove);
};

// These three adapters drop the remove flag so that stop functions without it fit the table's
// signature.
void posix_stop(nvme_emu_ep *ep, int) { nvme_stop_posix_ctrl(ep); }
void mem_stop(nvme_emu_ep *ep, int) { nvme_stop_mem_ctrl(ep); }
void spdk_stop(nvme_emu_ep *ep, int) { nvme_spdk_stop_ctrl(ep); }

// Returns false for a type this build cannot serve (unknown, or its backend is not linked in).
bool ep_backend(uint32_t type, ep_backend_fns *fns)
{
    switch (type) {
    case NVME_EMU_EP_NVMF_RDMA:
        // These symbols are weak, so their addresses are null when the library is not linked in.
        // All four are tested because a partly linked backend would otherwise lead to a call
        // through null.
        if (!nvmf_emu_create_ctrl || !nvmf_emu_delete_ctrl || !nvmf_emu_start_ctrl || !nvmf_emu_stop_ctrl)
            return false;
        *fns = {nvmf_emu_create_ctrl, nvmf_emu_delete_ctrl, nvmf_emu_start_ctrl, nvmf_emu_stop_ctrl};
        return true;
    case NVME_EMU_EP_POSIX_IO:
        *fns = {nvme_emu_create_posix_ctrl, nvme_emu_delete_posix_ctrl, nvme_start_posix_ctrl, posix_stop};
        return true;
    case NVME_EMU_EP_MEMDISK:
        *fns = {nvme_emu_create_mem_ctrl, nvme_emu_delete_mem_ctrl, nvme_start_mem_ctrl, mem_stop};
        return true;
    case NVME_EMU_EP_SPDK_BDEV:
        // Tests nvme_spdk_stop_ctrl itself, since the table holds the spdk_stop wrapper, whose own
        // address is never null.
        if (!nvme_spdk_create_ctrl || !nvme_spdk_delete_ctrl || !nvme_spdk_start_ctrl || !nvme_spdk_stop_ctrl)
            return false;
        *fns = {nvme_spdk_create_ctrl, nvme_spdk_delete_ctrl, nvme_spdk_start_ctrl, spdk_stop};
        return true;
    default:
        return false;
    }
}

int ep_num_queues(const nvme_emu_ep *ep) { return ep->driver->num_queues; }

} // namespace

// Runs the same lookup as creation and discards the table, so the two cannot disagree about which
// types are served.
bool nvme_emu_ep_type_served(uint32_t type)
{
    ep_backend_fns fns;
    return ep_backend(type, &fns);
}

int nvme_emu_ep_create_backend(nvme_emu_ep *ep)
{
    ep_backend_fns fns;
    if (!ep_backend(ep->type, &fns)) {
        tarn_log_err("%d ep is not supported", (int)ep->type);
        return -1;
    }
    return fns.create(ep);
}

void nvme_emu_ep_destroy_backend(nvme_emu_ep *ep)
{
    ep_backend_fns fns;
    if (!ep_backend(ep->type, &fns)) {
        tarn_log_err("%d ep is not supported", (int)ep->type);
        return;
    }
    // The pointer is cleared after the destroy call so the endpoint does not keep a stale one. An
    // unsupported type returns earlier and leaves the field as it was.
    fns.destroy(ep->backend);
    ep->backend = nullptr;
}

int nvme_emu_ep_start_backend(nvme_emu_ep *ep)
{
    ep_backend_fns fns;
    if (!ep_backend(ep->type, &fns)) {
        tarn_log_err("%d ep is not supported", (int)ep->type);
        return -1;
    }
    return fns.start(ep);
}

void nvme_emu_ep_stop_backend(nvme_emu_ep *ep, int remove)
{
    // Queues must be gone before the backend stops. The stop loops delete only queues in START, so
    // active ones have to be deactivated first.
    tarn_assert(ep->num_created_io_cqueues == 0, "stopping ep with valid CQs");
    tarn_assert(ep->num_created_io_squeues == 0, "stopping ep with valid SQs");
    ep_backend_fns fns;
    if (!ep_backend(ep->type, &fns)) {
        tarn_log_err("%d ep is not supported", (int)ep->type);
        return;
    }
    fns.stop(ep, remove);
}

int nvme_emu_ep_create_cq(nvme_emu_ep *ep, uint16_t cqid, uint16_t size)
{
    tarn_assert(ep->cqs[cqid].state == NVME_EMU_EP_QUEUE_NEW, "creating already valid CQ");
    int rc = ep->ops.create_cq(ep, cqid, size);
    // The record and the count change only on success. After a failure the queue stays NEW, and a
    // later start pass tries it again.
    if (rc == 0) {
        ep->cqs[cqid] = {NVME_DRIVER_QUEUE_CQ, NVME_EMU_EP_QUEUE_START, size, 0};
        ep->num_created_io_cqueues++;
    }
    return rc;
}

int nvme_emu_ep_create_sq(nvme_emu_ep *ep, uint16_t sqid, uint16_t size, uint16_t cqid)
{
    tarn_assert(ep->sqs[sqid].state == NVME_EMU_EP_QUEUE_NEW, "creating already valid SQ");
    int rc = ep->ops.create_sq(ep, sqid, size, cqid);
    if (rc == 0) {
        // Keeps the paired CQ id, which activation later uses to check that this CQ is active.
        ep->sqs[sqid] = {NVME_DRIVER_QUEUE_SQ, NVME_EMU_EP_QUEUE_START, size, cqid};
        ep->num_created_io_squeues++;
    }
    return rc;
}

int nvme_emu_ep_delete_cq(nvme_emu_ep *ep, uint16_t cqid)
{
    tarn_assert(ep->cqs[cqid].state == NVME_EMU_EP_QUEUE_START, "destroying non-valid CQ");
    // The record returns to NEW and the count drops before the slot runs, so the slot's result
    // reaches the caller but does not affect the bookkeeping.
    ep->cqs[cqid].size = 0;
    ep->cqs[cqid].state = NVME_EMU_EP_QUEUE_NEW;
    ep->num_created_io_cqueues--;
    return ep->ops.delete_cq(ep, cqid);
}

int nvme_emu_ep_delete_sq(nvme_emu_ep *ep, uint16_t sqid)
{
    tarn_assert(ep->sqs[sqid].state == NVME_EMU_EP_QUEUE_START, "destroying non-valid SQ");
    ep->sqs[sqid].size = 0;
    ep->sqs[sqid].state = NVME_EMU_EP_QUEUE_NEW;
    ep->sqs[sqid].cqid = 0;
    ep->num_created_io_squeues--;
    return ep->ops.delete_sq(ep, sqid);
}

void nvme_emu_ep_deactivate_cq(nvme_emu_ep *ep, uint16_t cqid)
{
    tarn_assert(ep->cqs[cqid].state == NVME_EMU_EP_QUEUE_ACTIVE, "deactivating non active CQ");
    // The record still reads ACTIVE while the slot runs, and falls back to START afterwards, ready
    // for deletion or another activation.
    ep->ops.deactivate_cq(ep, cqid);
    ep->cqs[cqid].state = NVME_EMU_EP_QUEUE_START;
}

void nvme_emu_ep_deactivate_sq(nvme_emu_ep *ep, uint16_t sqid)
{
    tarn_assert(ep->sqs[sqid].state == NVME_EMU_EP_QUEUE_ACTIVE, "deactivating non active SQ");
    ep->ops.deactivate_sq(ep, sqid);
    ep->sqs[sqid].state = NVME_EMU_EP_QUEUE_START;
}

int nvme_emu_ep_start_cqs(nvme_emu_ep *ep)
{
    nvme_driver *d = ep->driver;
    for (int qid = 1; qid < ep_num_queues(ep); qid++) {
        // A nonzero size in the driver's table marks a queue to mirror. Queues already past NEW
        // are skipped, so the pass can be repeated.
        if (d->cqs[qid].size && ep->cqs[qid].state == NVME_EMU_EP_QUEUE_NEW)
            nvme_emu_ep_create_cq(ep, (uint16_t)qid, d->cqs[qid].size);
    }
    // Create errors show up only as a shortfall: with 4 CQs counted by the driver and 3 on this
    // endpoint, the result is 1. Zero means the counts match.
    return d->num_created_io_cqueues - ep->num_created_io_cqueues;
}

int nvme_emu_ep_start_sqs(nvme_emu_ep *ep)
{
    nvme_driver *d = ep->driver;
    for (int qid = 1; qid < ep_num_queues(ep); qid++) {
        if (d->sqs[qid].size && ep->sqs[qid].state == NVME_EMU_EP_QUEUE_NEW)
            nvme_emu_ep_create_sq(ep, (uint16_t)qid, d->sqs[qid].size, d->sqs[qid].cqid);
    }
    return d->num_created_io_squeues - ep->num_created_io_squeues;
}

void nvme_emu_ep_stop_cqs(nvme_emu_ep *ep)
{
    for (int qid = 1; qid < ep_num_queues(ep); qid++) {
        // Passes over ACTIVE queues as well as NEW ones, so this must follow deactivation to
        // remove everything.
        if (ep->cqs[qid].state == NVME_EMU_EP_QUEUE_START)
            nvme_emu_ep_delete_cq(ep, (uint16_t)qid);
    }
}

void nvme_emu_ep_stop_sqs(nvme_emu_ep *ep)
{
    for (int qid = 1; qid < ep_num_queues(ep); qid++) {
        if (ep->sqs[qid].state == NVME_EMU_EP_QUEUE_START)
            nvme_emu_ep_delete_sq(ep, (uint16_t)qid);
    }
}

int nvme_emu_ep_activate_backend(nvme_emu_ep *ep, int *num_cqs, int *num_sqs)
{
    // Zeroed before the early return, so the caller's counters are valid even when there are no IO
    // queues.
    if (num_cqs)
        *num_cqs = 0;
    if (num_sqs)
        *num_sqs = 0;
    if (ep_num_queues(ep) < 2)
        return 0;

    int result = 0;
    bool paired_missing = false;
    // CQs go first because the SQ pass below accepts only SQs whose CQ has become ACTIVE.
    for (int cqid = 1; cqid < ep_num_queues(ep); cqid++) {
        nvme_emu_ep_queue *cq = &ep->cqs[cqid];
        if (cq->state != NVME_EMU_EP_QUEUE_START)
            continue;
        tarn_assert(ep->cqs[cqid].state == NVME_EMU_EP_QUEUE_START, "activating non started CQ");
        int rc = ep->ops.activate_cq(ep, (uint16_t)cqid);
        if (rc == 0) {
            cq->state = NVME_EMU_EP_QUEUE_ACTIVE;
            if (num_cqs)
                (*num_cqs)++;
        }
        // One failure does not end the pass. OR keeps the result nonzero if any call failed,
        // though mixed codes can merge into a different value, as 1 and 2 give 3.
        result |= rc;
    }
    for (int qid = 1; qid < ep_num_queues(ep); qid++) {
        nvme_emu_ep_queue *sq = &ep->sqs[qid];
        if (sq->state != NVME_EMU_EP_QUEUE_START)
            continue;
        // The range test comes first to keep the array index in bounds: with 5 queues, cqid 5 is
        // rejected before the lookup. If CQ 2 failed to activate, its SQs are skipped here while
        // those on CQ 1 still come up.
        if (sq->cqid >= ep_num_queues(ep) || ep->cqs[sq->cqid].state != NVME_EMU_EP_QUEUE_ACTIVE) {
            tarn_log_err("queue %d: paired CQ %d is not activated", qid, sq->cqid);
            paired_missing = true;
            continue;
        }
        tarn_assert(sq->state == NVME_EMU_EP_QUEUE_START, "activating non started SQ");
        int rc = ep->ops.activate_sq(ep, (uint16_t)qid);
        if (rc == 0) {
            sq->state = NVME_EMU_EP_QUEUE_ACTIVE;
            if (num_sqs)
                (*num_sqs)++;
        }
        result |= rc;
    }
    // A skipped SQ never called its slot and so left nothing in result, hence the separate flag
    // that forces -1.
    return paired_missing ? -1 : result;
}

void nvme_emu_ep_deactivate_backend(nvme_emu_ep *ep)
{
    if (ep_num_queues(ep) < 2)
        return;
    // Reverse of activation: SQs go down first, so no SQ stays active on a CQ that is already
    // deactivated.
    for (int qid = 1; qid < ep_num_queues(ep); qid++) {
        if (ep->sqs[qid].state == NVME_EMU_EP_QUEUE_ACTIVE)
            nvme_emu_ep_deactivate_sq(ep, (uint16_t)qid);
    }
    for (int qid = 1; qid < ep_num_queues(ep); qid++) {
        if (ep->cqs[qid].state == NVME_EMU_EP_QUEUE_ACTIVE)
            nvme_emu_ep_deactivate_cq(ep, (uint16_t)qid);
    }
}

// Going up takes one step at a time, IDLE, STARTED, READY, ACTIVE, while READY and ACTIVE may drop
// straight back to STARTED. IDLE is reached only through DELETING, and moving to the current state
// is refused. A refused change alters nothing.
int nvme_emu_ep_change_state(nvme_emu_ep *ep, uint32_t new_state)
{
    uint32_t cur = ep->state;
    bool ok = false;
    switch (new_state) {
    case NVME_EMU_EP_STATE_IDLE:
        ok = cur == NVME_EMU_EP_STATE_DELETING;
        break;
    case NVME_EMU_EP_STATE_STARTED:
        ok = cur == NVME_EMU_EP_STATE_IDLE || cur == NVME_EMU_EP_STATE_READY || cur == NVME_EMU_EP_STATE_ACTIVE;
        break;
    case NVME_EMU_EP_STATE_READY:
        ok = cur == NVME_EMU_EP_STATE_STARTED;
        break;
    case NVME_EMU_EP_STATE_ACTIVE:
        ok = cur == NVME_EMU_EP_STATE_READY;
        break;
    case NVME_EMU_EP_STATE_DELETING:
        ok = cur == NVME_EMU_EP_STATE_STARTED || cur == NVME_EMU_EP_STATE_READY || cur == NVME_EMU_EP_STATE_ACTIVE;
        break;
    default:
        break;
    }
    if (!ok) {
        tarn_log_err("ep 0x%p: can't move from state %d to state %d", (void *)ep, (int)cur, (int)new_state);
        return -1;
    }
    nvme_driver *d = ep->driver;
    // Leaving ACTIVE clears the driver's active index. ACTIVE can be entered only from READY, so
    // this and the next assignment never both run in one call.
    if (cur == NVME_EMU_EP_STATE_ACTIVE)
        d->active_ep = -1;
    if (new_state == NVME_EMU_EP_STATE_ACTIVE)
        d->active_ep = (int)(ep - d->eps);
    // The index is a pointer difference, so ep must be an element of the driver's eps array; the
    // third element gives 2.
    ep->state = new_state;
    return 0;
}

void nvme_emu_ep_fail_backend(nvme_emu_ep *ep) { nvme_driver_fail_ep(ep->driver, ep); }

int nvme_emu_ep_attach_volume(nvme_emu_ep *ep, uint32_t nsid, uint64_t size, uint8_t lba_shift, uint16_t md_size,
                              const nvme_ns_global_id *ids, void *ns)
{
    return nvme_driver_attach_ep_volume(ep->driver, nsid, size, lba_shift, md_size, ids, ns);
}

void nvme_emu_ep_detach_volume(nvme_emu_ep *ep, uint32_t nsid) { nvme_driver_detach_ep_volume(ep->driver, nsid); }
