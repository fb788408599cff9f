// Emulated SQs and CQs, their DMA queues, synchronous and asynchronous host DMA, CQE posting.
#include "device/nvme_emu_queue.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "foundation/logger.h"

namespace {

// A submit that still has no send slots after this many progress calls gives up.
constexpr unsigned SUBMIT_PROGRESS_LIMIT = 1u << 20;
// nvme_emu_request_submit posts only while more than this many slots are free, so at 4 it still
// waits and at 5 it goes ahead.
constexpr uint32_t SUBMIT_MIN_FREE_SLOTS = 4;

// The library knows two kinds here: both the NVME2NVMF and the offloaded layer map to cc.
kest_nvme_q_type lib_q_type(uint32_t type)
{
    return type == NVME_EMU_QUEUE_SQE_ONLY ? kest_nvme_q_type::sqe_only : kest_nvme_q_type::cc;
}

// Use only with the qops of an SQ; in those of a CQ the same field holds a library CQ. Null comes
// back for null qops and for an SQ that was deleted or never created.
nvme_emu_sq *sq_of(const nvme_emu_qops *qops)
{
    return qops ? static_cast<nvme_emu_sq *>(qops->queue) : nullptr;
}

// Null for an id out of range as well as for an empty slot, so callers need a single check.
nvme_emu_sq *dev_sq(nvme_emu_dev *dev, uint32_t sqid)
{
    if (!dev->sqs || sqid >= dev->num_queues)
        return nullptr;
    return dev->sqs[sqid];
}

uint32_t qid_of(const nvme_emu_sq *sq)
{
    return sq->qops ? sq->qops->qid : 0;
}

// Drops the SQ's link to its queue pair.
int sq_unlink(nvme_emu_dev *dev, nvme_emu_sq *sq)
{
    // A front-end-only SQ has its queue pair in a separate backend object, so destroying that
    // object is the unlink. With no backend there is nothing to undo and the result is still 0.
    if (kest_nvme_sq_is_fe_only(sq->sq)) {
        if (sq->sq_be) {
            kest_nvme_destroy_sq_be(sq->sq_be);
            sq->sq_be = nullptr;
            tarn_log_info("NVMe SQ backend 0x%x is destroyed", qid_of(sq));
        }
        return 0;
    }
    nvme_sq_link_params params{};
    // Other SQs stay as they are and only change link state, with no queue pair named. The log
    // below then reports the unlink as a link with QPN 0.
    params.qp = nullptr;
    params.state = kest_sq_link_state::unlink;
    int rc = kest_nvme_modify_sq(sq->sq, KEST_NVME_MODIFY_SQ_LINK, &params);
    if (rc != 0) {
        tarn_log_err("dev %p failed to modify SQ %p ret=%d", static_cast<void *>(dev), static_cast<void *>(sq->sq),
                     rc);
        return -1;
    }
    tarn_log_info("NVMe SQ 0x%x is linked with QPN 0x%x", qid_of(sq), 0u);
    return 0;
}

// The queue goes first because its transfers may use the bounce buffer, then the registration,
// then the memory. Each pointer is checked or may be null, so this also serves a creation that
// failed halfway.
void sq_release_dma(nvme_emu_sq *sq)
{
    if (sq->dma_q) {
        kest_dma_q_destroy(sq->dma_q);
        sq->dma_q = nullptr;
    }
    if (sq->bbuf_mr) {
        kest_dereg_mr(sq->bbuf_mr);
        sq->bbuf_mr = nullptr;
    }
    free(sq->bbuf);
    sq->bbuf = nullptr;
}

// The registration that covers [addr, addr + len): the pool's for pool buffers, else the request's own.
ibv_mr *covering_mr(const nvme_emu_request *req, const nvme_emu_dev *dev, const void *addr, uint64_t len)
{
    const ibv_mr *pool = dev->pool_mr;
    auto a = reinterpret_cast<uintptr_t>(addr);
    if (pool) {
        auto base = reinterpret_cast<uintptr_t>(pool->addr);
        // Written with differences so that no sum can overflow. For a pool at 0x10000 of length
        // 0x1000, address 0x10f00 with len 0x200 has offset 0xf00 and only 0x100 bytes left, so it
        // is not covered.
        if (a >= base && a - base <= pool->length && len <= pool->length - (a - base))
            return dev->pool_mr;
    }
    // A request that merely borrowed the pool's registration has nothing else to offer once the
    // pool is ruled out, hence null. Submit then refuses the transfer.
    return req->mr == dev->pool_mr ? nullptr : req->mr;
}

// A range that ends exactly at the end of the registration counts as inside. mr must not be null.
bool inside_mr(const ibv_mr *mr, const void *addr, uint64_t len)
{
    auto a = reinterpret_cast<uintptr_t>(addr);
    auto base = reinterpret_cast<uintptr_t>(mr->addr);
    return a >= base && a - base <= mr->length && len <= mr->length - (a - base);
}

} // namespace

size_t nvme_emu_request_size(void)
{
    return sizeof(nvme_emu_request);
}

// Creates the library SQ and, unless the queue is offloaded, a bounce buffer, a DMA queue linked
// to the SQ and a cross-function key. The qops are kept by pointer and must outlive the SQ.
// Returns 0, or -1 with the slot and qops->queue empty again if construction had begun.
int nvme_emu_create_sq(nvme_emu_dev *dev, const nvme_emu_sq_desc *desc, nvme_emu_qops *qops)
{
    const uint32_t sqid = desc->sqid;
    if (qops->type > NVME_EMU_QUEUE_TYPE_MAX) {
        tarn_log_err("dev 0x%p failed to create SQ %d. type %d not supported", static_cast<void *>(dev),
                     static_cast<int>(sqid), static_cast<int>(qops->type));
        return -1;
    }
    // An occupied slot is refused rather than replaced: the old SQ has to be deleted before its id
    // can be used again.
    if (!dev->kdev || !dev->sqs || sqid >= dev->num_queues || dev->sqs[sqid]) {
        tarn_log_err("dev 0x%p failed to create SQ %d: no such free queue", static_cast<void *>(dev),
                     static_cast<int>(sqid));
        return -1;
    }

    auto *sq = static_cast<nvme_emu_sq *>(calloc(1, sizeof(nvme_emu_sq)));
    if (!sq)
        return -1;
    sq->dev = dev;
    sq->qops = qops;
    qops->queue = sq;
    // The slot is filled this early because nvme_emu_attach_sq_qp below finds the SQ by its id.
    dev->sqs[sqid] = sq;

    kest_nvme_sq_attr attr{};
    attr.type = lib_q_type(qops->type);
    attr.id = sqid;
    attr.entries = desc->entries;
    attr.base = desc->base;
    // The completion queue must already exist, since its library handle is read from the qops that
    // nvme_emu_create_cq filled in.
    attr.cq = desc->cq_qops ? static_cast<kest_nvme_cq *>(desc->cq_qops->queue) : nullptr;
    attr.cross_device = desc->cross_device;
    // A set is made the first time an id is used and is found again when an SQ with that id is
    // recreated. Failing to get one is not an error; the SQ is then created with counters_id 0.
    if (sqid != 0) {
        if (!dev->sq_counters[sqid])
            dev->sq_counters[sqid] = kest_nvme_create_sq_counters(dev->kdev);
        if (dev->sq_counters[sqid])
            attr.counters_id = dev->sq_counters[sqid]->id;
    }

    // Declared before the first goto because C++ does not allow a jump past an initialised
    // variable into its scope.
    ibv_qp *qp = nullptr;
    bool linked = false;
    sq->sq = kest_nvme_create_sq(dev->kdev, &attr);
    if (!sq->sq) {
        tarn_log_err("dev 0x%p ops 0x%p failed to create SQ %d", static_cast<void *>(dev), static_cast<void *>(qops),
                     static_cast<int>(sqid));
        goto fail;
    }
    // An offloaded SQ ends here with no DMA queue, bounce buffer or key. Progress on it returns 0,
    // and the DMA, send and submit calls refuse it.
    if (qops->type == NVME_EMU_QUEUE_NVME2NVME_RTARGET) {
        tarn_log_info("dev 0x%p ops 0x%p created offloaded SQ %d", static_cast<void *>(dev),
                      static_cast<void *>(qops), static_cast<int>(sqid));
        return 0;
    }

    // One page-aligned buffer per SQ, used by the synchronous nvme_emu_dma_read and
    // nvme_emu_dma_write. Portable use of aligned_alloc wants a size that is a multiple of 4096,
    // so keep that in mind when changing KEST_EMU_MAX_BCOPY.
    sq->bbuf = aligned_alloc(4096, KEST_EMU_MAX_BCOPY);
    if (!sq->bbuf) {
        tarn_log_err("failed allocating bbuf for sq %d", static_cast<int>(sqid));
        goto fail;
    }
    sq->bbuf_mr = kest_reg_mr(dev->pd, sq->bbuf, KEST_EMU_MAX_BCOPY);
    if (!sq->bbuf_mr) {
        tarn_log_err("failed reg mr for bbuf for sq %d", static_cast<int>(sqid));
        goto fail;
    }
    {
        dma_queue_params params{};
        // At least 8 send slots even for a tiny SQ: 2 entries give 8, 64 give 64. Sent elements
        // are 16-byte completion entries, received ones 64-byte submission entries.
        params.tx_qsize = std::max<uint32_t>(desc->entries, 8);
        params.tx_elem_size = 16;
        params.rx_qsize = desc->entries;
        params.rx_elem_size = 64;
        // kest_nvme_rx gets only the DMA queue and finds the SQ again through this pointer.
        params.user_ctx = sq;
        params.mode = static_cast<uint32_t>(kest_env_getenv("KEST_DMA_Q_OPMODE"));
        params.rx_cb = kest_nvme_rx;
        sq->dma_q = kest_dma_q_create(dev->pd, &params);
    }
    if (!sq->dma_q)
        goto fail;
    qp = kest_dma_q_get_fw_qp(sq->dma_q);
    if (!qp) {
        tarn_log_err("dev 0x%p ops 0x%p failed to get fw QP %d", static_cast<void *>(dev), static_cast<void *>(qops),
                     static_cast<int>(sqid));
        goto fail;
    }
    {
        int rc = nvme_emu_attach_sq_qp(dev, sqid, qp);
        if (rc != 0) {
            tarn_log_err("dev 0x%p ops 0x%p failed to attach QP to SQ %d ret=%d", static_cast<void *>(dev),
                         static_cast<void *>(qops), static_cast<int>(sqid), rc);
            goto fail;
        }
    }
    // From here on a failure must also unlink the SQ from the queue pair before the DMA queue that
    // owns the pair is destroyed.
    linked = true;
    sq->mkey = kest_create_cross_mkey(dev->pd, dev->kdev);
    if (!sq->mkey) {
        tarn_log_err("dev 0x%p ops 0x%p failed to create cross mkey for SQ %d", static_cast<void *>(dev),
                     static_cast<void *>(qops), static_cast<int>(sqid));
        goto fail;
    }
    // Each queue id takes 8 bytes of doorbells, a 4-byte SQ tail followed by a 4-byte CQ head, so
    // SQ 3 sits at db_base + 24.
    sq->db_offset = dev->kdev->db_base + 8 * sqid;
    // Used as the remote key whenever a transfer is given rkey 0.
    sq->mkey_id = sq->mkey->id;
    return 0;

// Undoes the steps in reverse. The cross key needs no release here because creating it is the last
// step that can fail.
fail:
    if (linked)
        sq_unlink(dev, sq);
    sq_release_dma(sq);
    if (sq->sq)
        kest_nvme_destroy_sq(sq->sq);
    free(sq);
    qops->queue = nullptr;
    dev->sqs[sqid] = nullptr;
    return -1;
}

// Order matters: pending transfers are flushed while the queue still exists, the link is cut
// before the library SQ is destroyed, and the DMA resources go last. Without an SQ in the qops it
// returns at once, so a repeated call does no harm. The counter set stays with the device for the
// next SQ of this id.
void nvme_emu_delete_sq(nvme_emu_qops *qops, uint32_t sqid)
{
    nvme_emu_sq *sq = sq_of(qops);
    if (!sq)
        return;
    nvme_emu_dev *dev = sq->dev;
    if (sq->dma_q)
        kest_dma_q_flush(sq->dma_q);
    sq_unlink(dev, sq); // the deletion goes on whatever it answers

    // The slot is cleared only if it really holds this SQ, so a mismatched sqid cannot drop
    // another queue.
    if (dev_sq(dev, sqid) == sq)
        dev->sqs[sqid] = nullptr;
    qops->queue = nullptr;
    kest_nvme_destroy_sq(sq->sq);

    // An offloaded SQ never got a key or DMA resources.
    if (qops->type != NVME_EMU_QUEUE_NVME2NVME_RTARGET) {
        if (sq->mkey) {
            // A key that cannot be destroyed is only logged; the rest of the deletion still has to
            // happen.
            int rc = kest_destroy_cross_mkey(sq->mkey);
            if (rc != 0)
                tarn_log_warn("ops 0x%p SQ_TYPE %d qid %d - destroy mkey failed (%d)", static_cast<void *>(qops),
                              static_cast<int>(qops->type), static_cast<int>(sqid), rc);
        }
        sq_release_dma(sq);
    }
    tarn_log_info("ops 0x%p SQ_TYPE %d qid %d - delete", static_cast<void *>(qops), static_cast<int>(qops->type),
                  static_cast<int>(sqid));
    free(sq);
}

// On success the library CQ is stored in qops->queue, where nvme_emu_create_sq looks for it, so a
// CQ has to be created before the SQs that use it. On failure the qops are left unchanged.
int nvme_emu_create_cq(nvme_emu_dev *dev, nvme_emu_qops *qops, const nvme_emu_cq_desc *desc)
{
    if (qops->type > NVME_EMU_QUEUE_TYPE_MAX) {
        tarn_log_err("dev 0x%p failed to create CQ %d. type %d not supported", static_cast<void *>(dev),
                     static_cast<int>(desc->cqid), static_cast<int>(qops->type));
        return -1;
    }
    // Suppressing interrupts depends on a capability of the context, so it is refused up front
    // instead of being silently ignored.
    if (desc->no_interrupts && !dev->kest_ctx->cq_no_interrupts) {
        tarn_log_err("HW does not support CQs without interrupts");
        return -1;
    }
    kest_nvme_cq_attr attr{};
    attr.type = lib_q_type(qops->type);
    attr.id = desc->cqid;
    attr.vector = desc->vector;
    attr.entries = desc->entries;
    attr.base = desc->base;
    attr.coalescing_time = desc->coalescing_time;
    attr.coalescing_count = desc->coalescing_count;
    attr.no_interrupts = desc->no_interrupts;
    kest_nvme_cq *cq = dev->kdev ? kest_nvme_create_cq(dev->kdev, &attr) : nullptr;
    if (!cq) {
        tarn_log_err("dev 0x%p ops 0x%p failed to create CQ %d", static_cast<void *>(dev), static_cast<void *>(qops),
                     static_cast<int>(desc->cqid));
        return -1;
    }
    qops->queue = cq;
    return 0;
}

int nvme_emu_delete_cq(nvme_emu_qops *qops, uint32_t cqid)
{
    auto *cq = static_cast<kest_nvme_cq *>(qops->queue);
    if (!cq)
        return 0;
    // The handle is dropped before the result is known, so a further call finds nothing and
    // returns 0 even if this destroy fails.
    qops->queue = nullptr;
    if (kest_nvme_destroy_cq(cq) != 0)
        return -1;
    tarn_log_info("ops 0x%p CQ_TYPE %d qid %d - delete", static_cast<void *>(qops), static_cast<int>(qops->type),
                  static_cast<int>(cqid));
    return 0;
}

// Connects a queue pair to an existing SQ. nvme_emu_create_sq does this with the pair of its own
// DMA queue; an offloaded SQ leaves creation without one and gets it through a separate call.
int nvme_emu_attach_sq_qp(nvme_emu_dev *dev, uint32_t sqid, ibv_qp *qp)
{
    nvme_emu_sq *sq = dev_sq(dev, sqid);
    if (!sq || !sq->sq)
        return -1;
    uint32_t qpn = qp ? qp->qp_num : 0;
    if (kest_nvme_sq_is_fe_only(sq->sq)) {
        kest_nvme_sq_be_attr attr{};
        attr.sq = sq->sq;
        attr.qp = qp;
        // The pointer is overwritten, so an SQ that already has a backend must be detached before
        // it is attached again.
        sq->sq_be = kest_nvme_create_sq_be(dev->kdev, &attr);
        if (!sq->sq_be)
            return -1;
        tarn_log_info("NVMe SQ backend 0x%x is created with QPN 0x%x", qid_of(sq), qpn);
        return 0;
    }
    nvme_sq_link_params params{};
    params.qp = qp;
    params.state = kest_sq_link_state::link;
    int rc = kest_nvme_modify_sq(sq->sq, KEST_NVME_MODIFY_SQ_LINK, &params);
    if (rc != 0) {
        tarn_log_err("dev %p failed to modify SQ %p ret=%d", static_cast<void *>(dev), static_cast<void *>(sq->sq),
                     rc);
        return -1;
    }
    tarn_log_info("NVMe SQ 0x%x is linked with QPN 0x%x", qid_of(sq), qpn);
    return 0;
}

// Leaves the SQ and its DMA queue in place and removes only the link. Returns -1 if there is no
// such SQ.
int nvme_emu_detach_sq_qp(nvme_emu_dev *dev, uint32_t sqid)
{
    nvme_emu_sq *sq = dev_sq(dev, sqid);
    if (!sq || !sq->sq)
        return -1;
    return sq_unlink(dev, sq);
}

// Polls the DMA queue, which is how submission entries reach sqe_handler through kest_nvme_rx and
// how finished transfers get reported. Returns the library's result, or 0 for a queue with nothing
// to poll.
int nvme_emu_progress_sq(nvme_emu_qops *qops)
{
    nvme_emu_sq *sq = sq_of(qops);
    if (!sq || qops->type == NVME_EMU_QUEUE_NVME2NVME_RTARGET || !sq->dma_q)
        return 0;
    return kest_dma_q_progress(sq->dma_q);
}

// Blocks until the data has arrived, by way of the SQ's bounce buffer, so dst needs no
// registration. dst is written only after every step has succeeded.
int nvme_emu_dma_read(nvme_emu_qops *qops, void *dst, uint64_t raddr, size_t len, uint32_t rkey)
{
    if (len > KEST_EMU_MAX_BCOPY) {
        tarn_log_err("dma read of %zu bytes exceeds the %u byte bounce buffer", len, KEST_EMU_MAX_BCOPY);
        return -1;
    }
    nvme_emu_sq *sq = sq_of(qops);
    if (!sq || !sq->dma_q) {
        tarn_log_err("dma read on a queue without DMA");
        return -1;
    }
    // All synchronous transfers of an SQ share one bounce buffer; an earlier one must be retired
    // before this read overwrites it.
    if (kest_dma_q_flush(sq->dma_q) < 0) {
        tarn_log_err("dma read: flush before the read failed");
        return -1;
    }
    // No completion object is passed, so the flush that follows is the only wait for this read.
    if (kest_dma_q_read(sq->dma_q, sq->bbuf, len, sq->bbuf_mr->lkey, raddr, rkey ? rkey : sq->mkey_id, nullptr) <
        0) {
        tarn_log_err("dma read of %zu bytes from 0x%llx failed", len, static_cast<unsigned long long>(raddr));
        return -1;
    }
    if (kest_dma_q_flush(sq->dma_q) < 0) {
        tarn_log_err("dma read: waiting flush failed");
        return -1;
    }
    memcpy(dst, sq->bbuf, len);
    return 0;
}

// Mirror of nvme_emu_dma_read: src is copied into the bounce buffer first, so it needs no
// registration. The closing flush waits for the write, and 0 is returned only after it.
int nvme_emu_dma_write(nvme_emu_qops *qops, const void *src, uint64_t raddr, size_t len, uint32_t rkey)
{
    if (len > KEST_EMU_MAX_BCOPY) {
        tarn_log_err("dma write of %zu bytes exceeds the %u byte bounce buffer", len, KEST_EMU_MAX_BCOPY);
        return -1;
    }
    nvme_emu_sq *sq = sq_of(qops);
    if (!sq || !sq->dma_q) {
        tarn_log_err("dma write on a queue without DMA");
        return -1;
    }
    // The bounce buffer may still feed an earlier write until the flush retires it.
    if (kest_dma_q_flush(sq->dma_q) < 0) {
        tarn_log_err("dma write: flush before the write failed");
        return -1;
    }
    memcpy(sq->bbuf, src, len);
    if (kest_dma_q_write(sq->dma_q, sq->bbuf, len, sq->bbuf_mr->lkey, raddr, rkey ? rkey : sq->mkey_id, nullptr) <
        0) {
        tarn_log_err("dma write of %zu bytes to 0x%llx failed", len, static_cast<unsigned long long>(raddr));
        return -1;
    }
    if (kest_dma_q_flush(sq->dma_q) < 0) {
        tarn_log_err("dma write: waiting flush failed");
        return -1;
    }
    return 0;
}

int nvme_emu_send(nvme_emu_qops *qops, const void *entry, size_t len)
{
    nvme_emu_sq *sq = sq_of(qops);
    // 16 bytes is the send element size the DMA queue was created with.
    if (!sq || !sq->dma_q || len > 16)
        return -1;
    int rc = kest_dma_q_send_completion(sq->dma_q, entry, len);
    if (rc == 0)
        return 0;
    // The library's -11 is passed on as -3, so a caller can tell it from the other failures, which
    // all become -1.
    return rc == -11 ? -3 : -1;
}

// The caller sets max_xfer, aux_size and buf beforehand; this allocates the iov array and settles
// which registration covers the buffer. On failure no iov array or registration is left behind.
int nvme_emu_request_init(nvme_emu_qops *qops, nvme_emu_request *req)
{
    nvme_emu_dev *dev = qops->dev;
    req->qops = qops;
    // The extra entry is for a buffer that does not start on a page boundary and so touches one
    // page more. With 4096-byte pages, 128 KiB needs 33 and gets the minimum of 128, while 1 MiB
    // gets 257.
    req->iov_max = std::max<uint32_t>(static_cast<uint32_t>(req->max_xfer >> qops->page_shift) + 1, 128);
    req->iov = static_cast<nvme_emu_iov *>(calloc(req->iov_max, sizeof(nvme_emu_iov)));
    if (!req->iov)
        return -1;
    req->iov_cnt = 0;
    // The auxiliary area counts as part of the buffer, so one registration covers both.
    uint64_t span = req->max_xfer + req->aux_size;
    // A buffer inside the pool, or no buffer at all, borrows the pool's registration; any other
    // buffer gets one of its own, which nvme_emu_request_reset must release.
    if (dev->pool_mr && (!req->buf || inside_mr(dev->pool_mr, req->buf, span))) {
        req->mr = dev->pool_mr;
    } else if (req->buf) {
        req->mr = kest_reg_mr(dev->pd, req->buf, span);
        if (!req->mr) {
            tarn_log_err("failed to register request memory");
            free(req->iov);
            req->iov = nullptr;
            return -1;
        }
    } else {
        req->mr = nullptr; // no local memory of its own: only pool buffers can be moved
    }
    req->comp.func = kest_emu_dma_cb;
    req->comp.count = 0;
    return 0;
}

// Can be called twice, as each pointer is cleared. The buffer itself is not freed. Run it while
// the qops and their device still exist, since both are read here.
void nvme_emu_request_reset(nvme_emu_request *req)
{
    free(req->iov);
    req->iov = nullptr;
    req->iov_max = 0;
    req->iov_cnt = 0;
    const nvme_emu_dev *dev = req->qops ? req->qops->dev : nullptr;
    // The pool's registration is shared by other requests and belongs to the device, so only a
    // private one is released.
    if (req->mr && (!dev || req->mr != dev->pool_mr))
        kest_dereg_mr(req->mr);
    req->mr = nullptr;
}

// Starts one transfer between laddr and raddr and returns 1 once it is queued, or -1. The outcome
// comes later through dma_fn; without a dma_fn the completion is not reported to the request.
// After a 1, the request and its buffer must stay valid until the transfer ends.
int nvme_emu_request_submit(nvme_emu_request *req)
{
    nvme_emu_sq *sq = sq_of(req->qops);
    if (!sq || !sq->dma_q)
        return -1;
    if (req->dir != NVME_EMU_DIR_TO_HOST && req->dir != NVME_EMU_DIR_FROM_HOST) {
        tarn_log_err("unsupported dma operation %d", static_cast<int>(req->dir));
        return -1;
    }
    ibv_mr *mr = covering_mr(req, sq->dev, req->laddr, req->dma_len);
    if (!mr) {
        tarn_log_err("no memory registration covers local buffer %p+%llu", req->laddr,
                     static_cast<unsigned long long>(req->dma_len));
        return -1;
    }

    kest_dma_comp *comp = nullptr;
    if (req->dma_fn) {
        comp = &req->comp;
        comp->count++; // before any progress below, so this transfer cannot end early
    }
    kest_dma_q *q = sq->dma_q;
    unsigned spins = 0;
    // Progress here can run callbacks of other transfers and of received entries inside this call,
    // so callers must be ready for that. The limit of 1048576 rounds turns a stuck queue into an
    // error instead of an endless loop.
    while (q->free_send_slots <= SUBMIT_MIN_FREE_SLOTS) {
        if (++spins > SUBMIT_PROGRESS_LIMIT) {
            tarn_log_err("SQ %u: no free send slots on its DMA queue", qid_of(sq));
            if (comp)
                comp->count--;
            return -1;
        }
        kest_dma_q_progress(q);
    }

    uint32_t rkey = req->rkey ? req->rkey : sq->mkey_id;
    int rc;
    // To the host is an RDMA write out of the local buffer; from the host is an RDMA read into it.
    if (req->dir == NVME_EMU_DIR_TO_HOST)
        rc = kest_dma_q_write(q, req->laddr, req->dma_len, mr->lkey, req->raddr, rkey, comp);
    else
        rc = kest_dma_q_read(q, req->laddr, req->dma_len, mr->lkey, req->raddr, rkey, comp);
    // The count is taken back, as on the timeout above, so a failed submit leaves it as it was and
    // dma_fn is not owed a call.
    if (rc < 0) {
        if (comp)
            comp->count--;
        return -1;
    }
    return 1;
}

// Receive callback of the DMA queue: hands the entry to the layer's sqe_handler together with the
// SQ's doorbell offset. Without a handler the entry is dropped.
void kest_nvme_rx(kest_dma_q *q, void *data, uint32_t len)
{
    auto *sq = static_cast<nvme_emu_sq *>(q->user_ctx);
    nvme_emu_qops *qops = sq ? sq->qops : nullptr;
    if (qops && qops->sqe_handler)
        qops->sqe_handler(qops, sq->db_offset, data, len);
}

void kest_emu_dma_cb(kest_dma_comp *comp, int status)
{
    // The completion object is embedded in the request, so stepping back by its offset gives the
    // request. This holds only while comp remains a direct member of nvme_emu_request.
    auto *req = reinterpret_cast<nvme_emu_request *>(reinterpret_cast<char *>(comp) - offsetof(nvme_emu_request, comp));
    // Any nonzero status reaches dma_fn as -1.
    if (req->dma_fn)
        req->dma_fn(req->dma_arg, status == 0 ? 0 : -1);
}
