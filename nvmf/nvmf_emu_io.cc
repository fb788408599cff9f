// The NVMe-oF backend's slots: host reads and writes carried one command at a time through a request's
// payload, and the IO queues mirrored onto fabric queues of the same ids.
#include <string.h>

#include "nvmf/nvmf_le.h"
#include "device/nvme_emu_queue.h"
#include "foundation/logger.h"
#include "io/nvme_emu_io_driver.h"
#include "io/prp.h"
#include "io/sgl.h"
#include "nvmf/nvme_fabrics.h"
#include "nvmf/nvmf_emu_ctrl.h"

// Carries a host's NVMe reads and writes to the target by copying them through a request buffer,
// and ties the host's queue lifecycle to the transport. A read or write is checked against the
// namespace, turned into a new command in a request, sent synchronously, and its result mapped to
// 0, -1 or a retry code. Creating a submission queue connects the matching transport queue, and
// activating it sets io_ready, the flag that lets IO through. The flag is cleared before the queue
// is deactivated or destroyed. nvmf_emu_set_ep_ops plugs these functions into the endpoint.
#define io_err(fmt, ...) tarn_logger("nvmf_emu_ctrl", __LINE__, TARN_LOG_LEVEL_ERR, "ERR", fmt, ##__VA_ARGS__)

namespace {


nvmf_emu_ctrl *ctrl_of(nvme_emu_ep *ep) { return static_cast<nvmf_emu_ctrl *>(ep->backend); }

enum class xfer { prp, sgl };

// The data pointer of an NVMe command starts at byte 24: two 8-byte PRP entries at 24 and 32, or
// one 16-byte SGL descriptor. Whatever error the copy helper reports becomes -1.
int host_copy(xfer kind, nvme_emu_qops *qops, const uint8_t *cmd, void *buf, uint32_t len, int dir)
{
    if (kind == xfer::prp)
        return nvme_prp_rw_short(qops, nvmf_le64(cmd + 24), nvmf_le64(cmd + 32), buf, len, dir) == 0 ? 0 : -1;
    return nvme_sgl_rw_blocking(qops, cmd + 24, buf, len, dir) == 0 ? 0 : -1;
}

// The host may send IO as soon as its queue exists, while the driver's thread is still connecting the fabric
// queue that mirrors it: such IO is handed back to be tried again later, as long as the association is up.
// With the association down (a failed start, a lost target) nothing comes up soon: it fails.
int io_queue_state(nvmf_emu_ctrl *ctrl, uint16_t qid)
{
    // Queue 0 is the admin queue and carries no reads or writes, so IO on it fails at once instead
    // of being retried.
    if (qid == 0 || qid >= ctrl->nr_queues)
        return -1;
    // Pairs with the release store in set_io_ready: a thread that sees true also sees the set-up
    // done before it.
    if (ctrl->queues[qid].io_ready.load(std::memory_order_acquire))
        return 0;
    return ctrl->assoc_up.load() ? NVME_EMU_EP_IO_NOT_YET : -1;
}

// Blocks the caller until the target answers or the send fails. Returns 0 on success, -1 on
// failure, and passes on NVME_EMU_EP_IO_NOT_YET when the queue is still coming up. After
// get_request succeeds, each way out has to give the request back.
int rw(nvme_emu_ep *ep, nvme_driver_request *dreq, const void *host_cmd, bool write, xfer kind)
{
    nvmf_emu_ctrl *ctrl = ctrl_of(ep);
    const uint8_t *cmd = static_cast<const uint8_t *>(host_cmd);
    uint32_t nsid = nvmf_le32(cmd + 4);
    uint64_t size = 0;
    uint8_t shift = 0;
    bool found = false;
    {
        // The size and shift are copied out under the lock, so the entry itself is not touched
        // once the lock is dropped.
        std::lock_guard<std::mutex> g(ctrl->ns_lock);
        nvmf_ns *ns;
        TAILQ_FOREACH(ns, &ctrl->ns_list, link)
        {
            if (ns->nsid == nsid) {
                size = ns->size;
                shift = ns->lba_shift;
                found = true;
                break;
            }
        }
    }
    if (!found)
        return -1;
    // In blocks and in full width: NLB 65535 is 65536 blocks, and no sum may wrap.
    uint64_t slba = nvmf_le64(cmd + 40);
    uint64_t nblocks = (uint64_t)(cmd[48] | (cmd[49] << 8)) + 1;
    uint64_t total = size >> shift;
    // slba is compared first, so total - slba cannot go below zero. With total 1000 and slba 996,
    // four blocks pass and five fail.
    if (slba >= total || nblocks > total - slba) {
        io_err("Write address outside of disk boundaries");
        return -1;
    }
    // An NLB field of 7 with a shift of 9 gives 8 << 9 = 4096 bytes.
    uint64_t len = nblocks << shift;
    dreq->emu_req.len = len;
    if (len > NVMF_RDMA_PAYLOAD_SIZE)
        return -1;
    nvme_emu_qops *qops = dreq->emu_req.qops;
    uint16_t qid = (uint16_t)qops->qid;
    if (int st = io_queue_state(ctrl, qid))
        return st;
    nvmf_rdma_request *req = ctrl->ops.get_request(ctrl, qid, 1);
    if (!req)
        return -1;
    uint8_t *c = req->cmd;
    // A request is reused, so bytes of its last command must not leak into this one; the CID and
    // data pointer are filled in later by the send.
    memset(c, 0, NVMF_RDMA_CMD_SIZE);
    c[0] = write ? 0x01 : 0x02;
    memcpy(c + 4, cmd + 4, 4);   // NSID
    memcpy(c + 40, cmd + 40, 8); // SLBA
    memcpy(c + 48, cmd + 48, 2); // NLB
    // The emulated controller reports no volatile write cache, so a completed write must be durable.
    if (write && ctrl->vwc)
        c[51] |= 0x40; // FUA, CDW12 bit 30
    // The target fetches write data from the payload, so the copy has to finish before the command
    // is sent.
    if (write && host_copy(kind, qops, cmd, req->payload, (uint32_t)len, NVME_EMU_DIR_FROM_HOST) != 0) {
        ctrl->ops.put_request(ctrl, qid, req);
        return -1;
    }
    uint8_t cqe[NVMF_RDMA_CQE_SIZE] = {};
    // Passing the request's own payload as data makes the transport skip its copy.
    int rc = ctrl->ops.send_cmd_sync(ctrl, qid, req, req->payload, (int)len, cqe);
    if (rc != 0) {
        if (write)
            io_err("write command failed for queue %d", qid);
        else
            io_err("Read command failed for queue %d", qid);
        ctrl->ops.put_request(ctrl, qid, req);
        return -1;
    }
    int result = 0;
    // The values 0 and 1 both count as success here; anything higher is an error from the target.
    if (nvme_cqe_status(cqe) > 1) {
        if (write)
            io_err("Write bad rsp %u", nvme_cqe_status(cqe));
        else
            io_err("Read bad rsp %u", nvme_cqe_status(cqe));
        result = -1;
    } else if (!write && host_copy(kind, qops, cmd, req->payload, (uint32_t)len, NVME_EMU_DIR_TO_HOST) != 0) {
        result = -1;
    }
    ctrl->ops.put_request(ctrl, qid, req);
    return result;
}

void set_io_ready(nvmf_emu_ctrl *ctrl, uint16_t qid, bool ready)
{
    if (qid < ctrl->nr_queues)
        ctrl->queues[qid].io_ready.store(ready, std::memory_order_release);
}

// Size and id are checked separately; a size equal to max_entries passes, while an id equal to
// nr_queues fails, as ids start at 0.
bool queue_fits(nvmf_emu_ctrl *ctrl, const char *kind, uint16_t qid, uint16_t size)
{
    if (size > ctrl->max_entries) {
        io_err("queue %u: can't create %s. Requested queue size is too big (%u > %u)", qid, kind, size,
               ctrl->max_entries);
        return false;
    }
    if (qid >= ctrl->nr_queues) {
        io_err("queue %u: can't create %s. Supported nr_queues is %u", qid, kind, (unsigned)ctrl->nr_queues);
        return false;
    }
    return true;
}

} // namespace

extern "C" {

int nvmf_emu_ctrl_write_prp(nvme_emu_ep *ep, nvme_driver_request *req, const void *cmd)
{
    return rw(ep, req, cmd, true, xfer::prp);
}

int nvmf_emu_ctrl_read_prp(nvme_emu_ep *ep, nvme_driver_request *req, const void *cmd)
{
    return rw(ep, req, cmd, false, xfer::prp);
}

int nvme_emu_ctrl_write_sgl(nvme_emu_ep *ep, nvme_driver_request *req, const void *cmd)
{
    return rw(ep, req, cmd, true, xfer::sgl);
}

int nvme_emu_ctrl_read_sgl(nvme_emu_ep *ep, nvme_driver_request *req, const void *cmd)
{
    return rw(ep, req, cmd, false, xfer::sgl);
}

// Only validates. The transport queue that carries both commands and completions is made by
// nvmf_emu_ctrl_create_sq, so the other completion queue calls have nothing to do.
int nvmf_emu_ctrl_create_cq(nvme_emu_ep *ep, uint16_t cqid, uint16_t size)
{
    return queue_fits(ctrl_of(ep), "cq", cqid, size) ? 0 : -1;
}

int nvmf_emu_ctrl_delete_cq(nvme_emu_ep *, uint16_t) { return 0; }
int nvmf_emu_ctrl_activate_cq(nvme_emu_ep *, uint16_t) { return 0; }
int nvmf_emu_ctrl_deactivate_cq(nvme_emu_ep *, uint16_t) { return 0; }

int nvmf_emu_ctrl_create_sq(nvme_emu_ep *ep, uint16_t sqid, uint16_t size, uint16_t)
{
    nvmf_emu_ctrl *ctrl = ctrl_of(ep);
    if (!queue_fits(ctrl, "sq", sqid, size))
        return -1;
    return ctrl->ops.create_queue(ctrl, sqid, size) == 0 ? 0 : -1;
}

int nvmf_emu_ctrl_delete_sq(nvme_emu_ep *ep, uint16_t sqid)
{
    // Cleared before the teardown, so IO that arrives from now on is turned away by
    // io_queue_state.
    set_io_ready(ctrl_of(ep), sqid, false);
    return ctrl_of(ep)->ops.destroy_queue(ctrl_of(ep), sqid);
}

int nvmf_emu_ctrl_activate_sq(nvme_emu_ep *ep, uint16_t sqid)
{
    int rc = ctrl_of(ep)->ops.activate_queue(ctrl_of(ep), sqid);
    // A failed activation leaves the flag as it was, so IO is not let onto a queue that did not
    // connect.
    if (rc == 0)
        set_io_ready(ctrl_of(ep), sqid, true);
    return rc;
}

int nvmf_emu_ctrl_deactivate_sq(nvme_emu_ep *ep, uint16_t sqid)
{
    set_io_ready(ctrl_of(ep), sqid, false);
    return ctrl_of(ep)->ops.deactivate_queue(ctrl_of(ep), sqid);
}

} // extern "C"

void nvmf_emu_set_ep_ops(nvme_emu_ep_ops *ops)
{
    ops->write_prp = nvmf_emu_ctrl_write_prp;
    ops->read_prp = nvmf_emu_ctrl_read_prp;
    ops->write_sgl = nvme_emu_ctrl_write_sgl;
    ops->read_sgl = nvme_emu_ctrl_read_sgl;
    ops->create_cq = nvmf_emu_ctrl_create_cq;
    ops->delete_cq = nvmf_emu_ctrl_delete_cq;
    ops->activate_cq = nvmf_emu_ctrl_activate_cq;
    ops->deactivate_cq = nvmf_emu_ctrl_deactivate_cq;
    ops->create_sq = nvmf_emu_ctrl_create_sq;
    ops->delete_sq = nvmf_emu_ctrl_delete_sq;
    ops->activate_sq = nvmf_emu_ctrl_activate_sq;
    ops->deactivate_sq = nvmf_emu_ctrl_deactivate_sq;
}
