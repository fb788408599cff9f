// Queue engine: SQE intake, the I/O command path, completion building and posting.
#include <cstddef>
#include <cstdlib>
#include <ctime>

#include "device/nvme_emu_dev.h"
#include "device/nvme_emu_queue.h"
#include "foundation/backtrace.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "io/nvme_emu_io_driver.h"
#include "nvme/cmd_debug.h"
#include "nvme/fw.h"
#include "nvme/nvme_ctrl_priv.h"
#include "nvme/nvme_rpc_tunnel.h"

namespace {

// Commands enter through the two ops callbacks, which share handle_cmd: it takes a request from
// the SQ's free list, puts it on the in-flight list and runs it as an admin or I/O command. A
// status other than NVME_ST_PENDING completes it on the spot; otherwise nvme_io_req_completion or
// the admin hand-over list does so later. Completions go through nvme_enqueue_req_completion to
// cq_send, which returns the request to the free list once the CQE is sent. When sending fails,
// the request waits on the CQ's pending list, which keeps completions in order. nvme_sq_init must
// run before a queue takes commands.
constexpr int kBusyRetries = 5;

nvme_sq *sq_of(nvme_emu_qops *qops)
{
    // The callbacks receive only the embedded qops member, so the enclosing SQ is found by
    // subtracting the member's offset. It holds only for a qops that lives inside an nvme_sq.
    return reinterpret_cast<nvme_sq *>(reinterpret_cast<char *>(qops) - offsetof(nvme_sq, qops));
}

void pause_10us()
{
    struct timespec ts = {0, 10000};
    nanosleep(&ts, nullptr);
}

// 0 sent, -3 busy, -1 failed.
int cq_send(nvme_cq *cq, nvme_req *req)
{
    nvme_sq *sq = req->sq;
    // Head counts consumed SQ entries modulo the size: with 64 entries, head 63 is followed by 0.
    // It goes in the low half of CQE dword 2, the SQ id in the high half.
    uint32_t head = (sq->head + 1) % sq->size;
    nvme_wr32(req->cqe, 8, head | (static_cast<uint32_t>(sq->sqid) << 16));
    // Bit 0 of this CQE half-word is the phase tag, so the status moves up by one. The tag is
    // filled in here only for an SQE-only CQ; on the other path it stays 0.
    uint16_t sw = static_cast<uint16_t>(req->status << 1);
    nvme_emu_qops *via;
    if (cq->qops.type == NVME_EMU_QUEUE_SQE_ONLY) {
        if (!cq->sqs_head)
            tarn_fatal("CQ %d has no SQs attached and cannot post completions", cq->cqid);
        sw |= cq->phase;
        // An SQE-only CQ posts through the first SQ attached to it, whichever SQ the request came
        // from, so that list must not be empty.
        via = &cq->sqs_head->qops;
    } else {
        via = &sq->qops;
    }
    nvme_wr16(req->cqe, 14, sw);
    int rc = nvme_emu_send(via, req->cqe, sizeof(req->cqe));
    if (rc != 0)
        return rc == -3 ? -3 : -1;
    // The host tells new entries from old ones by the phase bit, so it flips each time the tail
    // wraps to 0.
    if (++cq->tail == cq->size) {
        cq->tail = 0;
        cq->phase ^= 1;
    }
    sq->head = head;
    // The length is cleared before reuse, so a later command that fails before a transfer length
    // is set does not report this one's bytes.
    nvme_req_dreq(req)->emu_req.len = 0;
    req_list_push(&sq->free_list, req);
    return 0;
}

// Each row is written only by the poller of its SQ: plain relaxed stores, no locked read-modify-write.
inline void stat_add(std::atomic<uint64_t> &c, uint64_t v)
{
    c.store(c.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
}

// Failed bytes are counted only for transfers that fail after acceptance (the completion callback).
void stat_done(nvme_req *req, uint16_t status, uint64_t len, bool count_failed_bytes)
{
    for (sq_stat_group *g : {req->stat_ns, req->stat_ctrl}) {
        if (!g)
            continue;
        if (status == NVME_ST_OK) {
            stat_add(g->completed_ok, 1);
            stat_add(g->bytes_ok, len);
            // Units are 512 bytes, rounded up for each command: 4096 bytes count as 8, 513 bytes
            // as 2.
            stat_add(g->units_ok, (len + 511) / 512);
        } else {
            stat_add(g->completed_err, 1);
            if (count_failed_bytes)
                stat_add(g->bytes_err, len);
        }
    }
}

// A command pins its namespace record until it completes. The SQ holds one reference for all its commands on
// the namespace it last met, counted on the SQ's own thread, so the namespace's shared line sees a locked
// operation when the SQ's commands on it start and when the last of them ends, not twice per command.
void hold_ns(nvme_sq *sq, nvme_ns *ns)
{
    if (sq->ref_ns == ns) {
        sq->ref_ns_ios++;
        return;
    }
    ns->refs.fetch_add(1, std::memory_order_relaxed);
    if (!sq->ref_ns) {
        sq->ref_ns = ns;
        sq->ref_ns_ios = 1;
    }
}

// References are interchangeable: the SQ's is dropped with the last command it counts, any other command
// drops one of its own.
void release_ns(nvme_req *req)
{
    if (nvme_ns *ns = req->ns) {
        req->ns = nullptr;
        req->stat_ns = nullptr;
        nvme_sq *sq = req->sq;
        if (sq->ref_ns == ns) {
            // Other commands still rely on the SQ's shared reference; only the last one falls
            // through to the put.
            if (--sq->ref_ns_ios)
                return;
            sq->ref_ns = nullptr;
        }
        nvme_ns_put(ns);
    }
}

nvme_ns *lookup_ns(nvme_ctrl *ctrl, nvme_sq *sq, uint32_t nsid)
{
    if (sq->pg_stamp >= 0) {
        // The poller holds this SQ's group lock, and writers hold every group lock.
        nvme_ns *ns = nvme_ctrl_find_ns_locked(ctrl, nsid);
        if (ns)
            hold_ns(sq, ns);
        return ns;
    }
    // The reference is taken before the lock is dropped; otherwise the namespace could be removed
    // between finding it and pinning it.
    pthread_spin_lock(&ctrl->ns_lock);
    nvme_ns *ns = nvme_ctrl_find_ns_locked(ctrl, nsid);
    if (ns)
        hold_ns(sq, ns);
    pthread_spin_unlock(&ctrl->ns_lock);
    return ns;
}

// Returns NVME_ST_PENDING once the backend has accepted the transfer; any other value means the
// caller must complete the command.
uint16_t io_rw(nvme_ctrl *ctrl, nvme_req *req, nvme_ns *ns, uint8_t opc)
{
    uint64_t slba = nvme_rd64(req->cmd, 40);
    // The block count field is zero-based: 0 asks for one block, 0xFFFF for 65536.
    uint32_t nlb = (sqe_cdw12(req) & 0xFFFF) + 1;
    uint64_t nblocks = ns->size >> ns->lba_shift;
    uint64_t end = slba + nlb;
    // The first test catches a start so high that adding the count wraps past 64 bits, which the
    // comparison with the namespace size alone would let through. A range ending exactly at
    // nblocks is accepted.
    if (end < slba || end > nblocks) {
        tarn_log_err("IO sent with invalid range");
        return NVME_ST_LBA_RANGE;
    }
    uint8_t mdts = ctrl->config->mdts;
    // MDTS is a power of two in minimum-size pages, and 0 means no limit. With 4096-byte pages and
    // mdts 5 the limit is 131072 bytes, or 256 blocks of 512 bytes. Both sides are widened to 64
    // bits before the shift.
    if (mdts && (static_cast<uint64_t>(nlb) << ns->lba_shift) > (static_cast<uint64_t>(ctrl->min_page_size) << mdts)) {
        tarn_log_err("IO sent exceeds MDTS capacity");
        return NVME_ST_INVALID_FIELD_RETRY;
    }
    nvme_driver_request *dreq = nvme_req_dreq(req);
    bool sgl = ((req->cmd[1] >> 6) & 0x3) == 1;
    // Only a busy result (-3) is tried again: six attempts in total with five 10 us pauses between
    // them, during which the calling thread is held up.
    for (int retries = kBusyRetries;; retries--) {
        int rc;
        if (opc == 0x01)
            rc = sgl ? nvme_driver_write_sgl_nb(dreq, req->cmd) : nvme_driver_write_prp_nb(dreq, req->cmd);
        else
            rc = sgl ? nvme_driver_read_sgl_nb(dreq, req->cmd) : nvme_driver_read_prp_nb(dreq, req->cmd);
        // From here the request belongs to the backend and may already be completed and recycled,
        // so callers must not touch it after this result.
        if (rc == 1)
            return NVME_ST_PENDING;
        if (rc == 0)
            return NVME_ST_OK;
        if (rc != -3)
            return NVME_ST_INTERNAL;
        if (retries == 0)
            return NVME_ST_INTERNAL_RETRY;
        pause_10us();
    }
}

uint16_t io_cmd(nvme_ctrl *ctrl, nvme_sq *sq, nvme_req *req, bool cc)
{
    uint32_t nsid = sqe_nsid(req);
    // NSIDs run from 1 to nn. A number in range with no namespace behind it is told apart below
    // and gets a different status.
    if (nsid == 0 || nsid > ctrl->nn) {
        tarn_log_err("IOQ %d got R/W command with invalid NSID", sq->sqid);
        return NVME_ST_INVALID_NS_RETRY;
    }
    nvme_ns *ns = lookup_ns(ctrl, sq, nsid);
    if (!ns) {
        tarn_log_err("IOQ %d got R/W command with inactive NSID", sq->sqid);
        return NVME_ST_INVALID_FIELD_RETRY;
    }
    // Set before the remaining checks, so that an early error return still lets handle_cmd drop
    // the reference. The statistics pointers are reset because the request may carry those of an
    // earlier command.
    req->ns = ns;
    req->stat_ns = nullptr;
    req->stat_ctrl = nullptr;
    nvme_driver_request *dreq = nvme_req_dreq(req);
    dreq->ns = ns->backend_ns;

    uint8_t psdt = (req->cmd[1] >> 6) & 0x3;
    // With cc set, the command must use PSDT 1 and an SGL descriptor whose byte 39 is 0x40: type 4
    // in the high nibble, subtype 0 in the low one. Without it, PSDT 0 and 1 are accepted.
    if (cc) {
        uint8_t sgl_id = req->cmd[39];
        if (psdt != 1) {
            tarn_log_err("wrong psdt for fabrics 0x%x\n", psdt);
            return NVME_ST_INVALID_FIELD;
        }
        if ((sgl_id >> 4) != 4) {
            tarn_log_err("wrong type for fabrics 0x%x\n", sgl_id >> 4);
            return NVME_ST_INVALID_FIELD;
        }
        if (sgl_id & 0xF) {
            tarn_log_err("wrong subtype for fabrics 0x%x\n", sgl_id & 0xF);
            return NVME_ST_INVALID_FIELD;
        }
    } else if (psdt >= 2) {
        tarn_log_err("wrong psdt for non fabrics 0x%x\n", psdt);
        return NVME_ST_INVALID_FIELD;
    }

    uint8_t opc = sqe_opc(req);
    sq_stat *ns_row = &ns->stats[sq->sqid];
    sq_stat *ctrl_row = &ctrl->sq_stats[sq->sqid];
    switch (opc) {
    case 0x00:
        req->stat_ns = &ns_row->flush;
        req->stat_ctrl = &ctrl_row->flush;
        break;
    case 0x01:
    case 0x02:
        req->stat_ns = opc == 0x01 ? &ns_row->write : &ns_row->read;
        req->stat_ctrl = opc == 0x01 ? &ctrl_row->write : &ctrl_row->read;
        break;
    // This opcode and unknown ones leave before the submitted counters are touched, so they show
    // up in no statistics.
    case 0x09: return NVME_ST_INTERNAL;
    default: return NVME_ST_INVALID_OPCODE;
    }
    // Counted before the transfer: a blocking backend completes (and recycles) the request inside the call.
    stat_add(req->stat_ns->submitted, 1);
    stat_add(req->stat_ctrl->submitted, 1);
    if (opc == 0x00) {
        // Flush completes at once without a call to the backend, counted as a success of zero
        // bytes.
        stat_done(req, NVME_ST_OK, 0, false);
        return NVME_ST_OK;
    }
    uint16_t status = io_rw(ctrl, req, ns, opc);
    if (status != NVME_ST_PENDING)
        stat_done(req, status, dreq->emu_req.len, false);
    return status;
}

// Returns -1 only for a doorbell that matches no queue; a command that is not started for other
// reasons still returns 0.
int handle_cmd(nvme_emu_qops *qops, uint32_t db_offset, const void *sqe, bool cc)
{
    nvme_ctrl *ctrl = sq_of(qops)->ctrl;
    // SQ doorbells are 8 bytes apart from 0x1000, since each shares its slot with a CQ doorbell:
    // 0x1018 gives queue 3. An offset below 0x1000 wraps here and is rejected by the next test.
    uint32_t sqid = (db_offset - 0x1000) / 8;
    if (db_offset < 0x1000 || sqid >= ctrl->num_queues || !ctrl->sqs[sqid]) {
        tarn_log_err("submission queue doorbell write for nonexistent queue, sqid=%d ignoring", (int)sqid);
        return -1;
    }
    nvme_sq *sq = ctrl->sqs[sqid];
    if (!sq->free_list.head) {
        tarn_log_err("SQ %d is out of requests, command dropped", sq->sqid);
        return 0;
    }
    // A queue that is no longer active starts no new commands. Once nothing is in flight, this
    // call is used to push out completions still waiting on its CQ.
    if (sq->state.load(std::memory_order_relaxed) != NVME_SQ_ACTIVE) {
        // The CQ's whole list, not just this SQ's entries: completions leave a CQ in order.
        if (!sq->inflight.head && ctrl->cqs[sq->cqid])
            nvme_cq_post_pending(ctrl->cqs[sq->cqid]);
        return 0;
    }
    nvme_req *req = req_list_pop(&sq->free_list);
    // The request must be on the in-flight list before it runs, because a backend may complete it
    // inside the call and completion removes it from that list.
    req_list_append(&sq->inflight, req);
    memset(req->cqe, 0, sizeof(req->cqe));
    memcpy(req->cmd, sqe, sizeof(req->cmd));
    // The command identifier, the upper half of command dword 0, goes into the CQE so the host can
    // match the completion.
    nvme_wr16(req->cqe, 12, static_cast<uint16_t>(nvme_rd32(req->cmd, 0) >> 16));
    nvme_req_dreq(req)->emu_req.thread_idx = sq->pg_stamp;

    uint16_t status;
    // Identify reports no fused operations (FUSES 0), so a command marked as part of one is refused.
    bool fused = (req->cmd[1] & 0x3) != 0;
    if (sqid != 0) {
        nvme_io_cmd_dump(req->cmd);
        status = fused ? static_cast<uint16_t>(NVME_ST_INVALID_FIELD) : io_cmd(ctrl, sq, req, cc);
        // Only for commands that ended here; a pending one keeps its namespace until
        // nvme_io_req_completion.
        if (status != NVME_ST_PENDING)
            release_ns(req);
    } else {
        nvme_admin_cmd_dump(req->cmd);
        if (fused) {
            status = NVME_ST_INVALID_FIELD;
        } else if (ctrl->state.load() != NVME_CTRL_RUNNING) {
            tarn_log_warn("opcode: 0x%x got admin command on controller %d teardown", sqe_opc(req),
                          ctrl->config->cntlid);
            status = NVME_ST_INTERNAL;
        } else {
            status = nvme_ctrl_admin_cmd(ctrl, req);
        }
    }
    if (status != NVME_ST_PENDING) {
        req->status = status;
        nvme_enqueue_req_completion(ctrl->cqs[sq->cqid], req);
    }
    return 0;
}

} // namespace

nvme_driver_request *nvme_req_dreq(nvme_req *req) { return reinterpret_cast<nvme_driver_request *>(req->dreq_storage); }

int nvme_ctrl_ops_sqe(nvme_emu_qops *qops, uint32_t db_offset, const void *sqe, uint32_t)
{
    return handle_cmd(qops, db_offset, sqe, false);
}

int nvme_ctrl_ops_cc(nvme_emu_qops *qops, uint32_t db_offset, const void *sqe, uint32_t)
{
    return handle_cmd(qops, db_offset, sqe, true);
}

void nvme_cq_post_or_queue(nvme_cq *cq, nvme_req *req)
{
    // A new completion must not overtake those already waiting, so it joins the end even if the
    // queue has room again.
    if (cq->pending.head) {
        req_list_append(&cq->pending, req);
        return;
    }
    int rc = cq_send(cq, req);
    if (rc == 0)
        return;
    if (rc != -3)
        tarn_log_err("CQ %d failed to post cqe", cq->cqid);
    // Hard failures are queued like busy ones, so the request is not lost and is tried again by
    // nvme_cq_post_pending.
    req_list_append(&cq->pending, req);
}

int nvme_cq_post_pending(nvme_cq *cq)
{
    int posted = 0;
    while (nvme_req *req = cq->pending.head) {
        // Unlinked before sending, since a successful send puts the request on the SQ's free list.
        // On failure it goes back to the front, which preserves the order, and the loop stops.
        req_list_remove(&cq->pending, req);
        int rc = cq_send(cq, req);
        if (rc == 0) {
            posted++;
            continue;
        }
        req_list_push(&cq->pending, req);
        if (rc != -3)
            tarn_log_err("CQ %d failed to post cqe", cq->cqid);
        break;
    }
    return posted;
}

void nvme_enqueue_req_completion(nvme_cq *cq, nvme_req *req)
{
    nvme_sq *sq = req->sq;
    req_list_remove(&sq->inflight, req);
    tarn_assert(cq->cqid == req->sq->cqid, "bad request");
    nvme_cq_post_or_queue(cq, req);
}

// The caller must hold ctrl_lock. Requests are appended, so they are drained in the order they
// were handed over.
void nvme_ctrl_handoff_locked(nvme_ctrl *ctrl, nvme_req *req)
{
    req->handoff_next = nullptr;
    if (ctrl->handoff_tail)
        ctrl->handoff_tail->handoff_next = req;
    else
        ctrl->handoff_head = req;
    ctrl->handoff_tail = req;
}

void nvme_ctrl_drain_admin_handoff(nvme_ctrl *ctrl)
{
    pthread_mutex_lock(&ctrl->ctrl_lock);
    nvme_req *req = ctrl->handoff_head;
    // The whole list is detached under the lock and posted outside it, so other threads can hand
    // over requests meanwhile.
    ctrl->handoff_head = ctrl->handoff_tail = nullptr;
    pthread_mutex_unlock(&ctrl->ctrl_lock);
    while (req) {
        // Read before posting, after which the request may be back on the free list and in use
        // again.
        nvme_req *next = req->handoff_next;
        req->handoff_next = nullptr;
        if (req->handoff_inflight) {
            req->handoff_inflight = 0;
            nvme_enqueue_req_completion(&ctrl->admin_cq, req); // takes it off the in-flight list here
        } else {
            nvme_cq_post_or_queue(&ctrl->admin_cq, req);
        }
        req = next;
    }
}

void nvme_ctrl_admin_complete_from_thread(nvme_ctrl *ctrl, nvme_req *req, uint16_t status, uint32_t dw0)
{
    // Status and result are stored before the request is linked under the lock, so the draining
    // thread sees them complete. Nothing is posted here, as the queue lists are not locked.
    req->status = status;
    req_set_dw0(req, dw0);
    pthread_mutex_lock(&ctrl->ctrl_lock);
    req->handoff_inflight = 1;
    nvme_ctrl_handoff_locked(ctrl, req);
    pthread_mutex_unlock(&ctrl->ctrl_lock);
}

void nvme_io_req_completion(void *arg, int status)
{
    auto *req = static_cast<nvme_req *>(arg);
    nvme_sq *sq = req->sq;
    nvme_driver_request *dreq = nvme_req_dreq(req);
    // Firmware and tunnel transfers share this callback but are admin commands, so they skip the
    // I/O statistics and the namespace release. The tunnel handler may keep the request pending
    // after its data has arrived.
    if (req->fw_buf) {
        req->status = nvme_fw_download_done(sq->ctrl, req, status);
        nvme_enqueue_req_completion(sq->ctrl->cqs[sq->cqid], req);
        return;
    }
    if (req->tunnel_buf) {
        nvme_vs_json_rpc_read_done(req, status);
        return;
    }
    if (status == 0) {
        req->status = NVME_ST_OK;
    } else {
        tarn_log_err("sq%d: io completion status %d", sq->sqid, status);
        req->status = static_cast<uint16_t>(dreq->emu_req.status);
        if (req->status == NVME_ST_OK)
            req->status = NVME_ST_INTERNAL_RETRY; // a failure is never posted as success
    }
    // Must precede release_ns, which clears stat_ns and may drop the last reference to the
    // namespace holding the counters.
    stat_done(req, req->status, dreq->emu_req.len, true);
    release_ns(req);
    nvme_enqueue_req_completion(sq->ctrl->cqs[sq->cqid], req);
}

// The CQ must already be registered in ctrl->cqs. The SQ is linked to the CQ and controller only
// after all allocations succeed, so a failure leaves neither pointing at it.
int nvme_sq_init(nvme_sq *sq, nvme_ctrl *ctrl, uint64_t base, uint16_t sqid, uint16_t cqid, uint32_t size)
{
    nvme_cq *cq = ctrl->cqs[cqid];
    sq->sqid = sqid;
    sq->cqid = cqid;
    sq->head = 0;
    sq->size = size;
    sq->base = base;
    sq->ctrl = ctrl;
    sq->pg = nullptr;
    sq->pg_next = sq->cq_next = nullptr;
    sq->delete_req = nullptr;
    sq->pg_stamp = -1;
    sq->ref_ns = nullptr;
    sq->ref_ns_ios = 0;
    sq->free_list = {};
    sq->inflight = {};
    int rc = nvme_driver_create_sq(ctrl->driver, sqid, base, static_cast<uint16_t>(size), &cq->qops, &sq->qops);
    if (rc != 0)
        return rc;

    size_t stride = offsetof(nvme_req, dreq_storage) + nvme_driver_request_size(ctrl->driver);
    // Driver data follows each request in one block, so the stride is rounded up to keep the next
    // request aligned: at alignment 8, 1001 bytes become 1008.
    stride = (stride + alignof(nvme_req) - 1) / alignof(nvme_req) * alignof(nvme_req);
    if (stride < sizeof(nvme_req))
        stride = sizeof(nvme_req);
    sq->req_stride = stride;
    sq->reqs = static_cast<unsigned char *>(aligned_alloc(alignof(nvme_req), stride * size));
    if (!sq->reqs) {
        nvme_driver_delete_sq(ctrl->driver, &sq->qops, sqid);
        return -1;
    }
    memset(sq->reqs, 0, stride * size);
    sq->qops.page_shift = ctrl->page_shift;
    for (uint32_t i = 0; i < size; i++) {
        nvme_req *req = sq_req_at(sq, i);
        req->sq = sq;
        req_list_append(&sq->free_list, req);
        nvme_driver_request *dreq = nvme_req_dreq(req);
        if (nvme_driver_request_init(ctrl->driver, &sq->qops, dreq, nvme_io_req_completion, req, i, ctrl->pool) != 0) {
            // Only requests before i were initialised, so only those are reset before the memory
            // is freed.
            for (uint32_t j = 0; j < i; j++)
                nvme_driver_request_reset(nvme_req_dreq(sq_req_at(sq, j)));
            free(sq->reqs);
            sq->reqs = nullptr;
            nvme_driver_delete_sq(ctrl->driver, &sq->qops, sqid);
            return -1;
        }
        dreq->cb = nvme_io_req_completion;
        dreq->cb_arg = req;
    }
    sq->cq_next = nullptr;
    if (cq->sqs_tail)
        cq->sqs_tail->cq_next = sq;
    else
        cq->sqs_head = sq;
    cq->sqs_tail = sq;
    ctrl->sqs[sqid] = sq;
    ctrl->sq_stats[sqid].active.store(1, std::memory_order_relaxed);
    sq->state.store(NVME_SQ_ACTIVE, std::memory_order_relaxed);
    // The admin queue stays out of the polling groups and keeps pg_stamp at -1.
    if (sqid != 0 && ctrl->num_pgs > 0)
        nvme_sq_pg_join(ctrl, sq);
    return 0;
}
