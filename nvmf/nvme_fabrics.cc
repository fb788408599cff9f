// Fabrics and admin capsules, built in a transport request and sent synchronously (the Asynchronous Event
// Request without waiting).
#include "nvmf/nvmf_le.h"
#include "nvmf/nvme_fabrics.h"

#include <string.h>

#include "foundation/logger.h"
#include "nvmf/nvmf_rdma.h"

#define fab_err(fmt, ...) tarn_logger("nvme_fabrics", __LINE__, TARN_LOG_LEVEL_ERR, "ERR", fmt, ##__VA_ARGS__)

namespace {

// Queue id 0 is the admin queue; apart from Connect, the commands here are sent on it.
constexpr uint16_t kAdminQueue = 0;






// NUL-terminated text of at most 255 characters in a 256-byte field.
void put_nqn(uint8_t *field, const char *text, size_t cap)
{
    // The scan stops at cap, so text without a terminator is not read past its field. No NUL is
    // written: the caller must have zeroed the destination, and the 255 limit leaves its last byte
    // as the terminator.
    size_t n = strnlen(text, cap);
    if (n > 255)
        n = 255;
    memcpy(field, text, n);
}

// Bit 0 of the status field is the phase tag, so both 0 and 1 mean success. Status code 1 arrives
// as 2 or 3 and counts as a failure.
bool failed(const uint8_t *cqe) { return nvme_cqe_status(cqe) > 1; }

// A cleared capsule with the opcode set, in a request of the queue; NULL when none is free.
nvmf_rdma_request *take(nvmf_emu_ctrl *ctrl, uint16_t qid, uint8_t opcode, int sync)
{
    nvmf_rdma_request *req = ctrl->ops.get_request(ctrl, qid, sync);
    if (req) {
        // Requests are reused, so bytes left from the previous command must go before the builder
        // sets its own fields.
        memset(req->cmd, 0, sizeof(req->cmd));
        req->cmd[0] = opcode;
    }
    return req;
}

// Set Features (CDW11 carried) or Get Features; dword 0 of the answer on success.
int feature_cmd(nvmf_emu_ctrl *ctrl, uint8_t opcode, uint8_t fid, uint32_t cdw11, uint32_t *dw0)
{
    nvmf_rdma_request *req = take(ctrl, kAdminQueue, opcode, 1);
    if (!req)
        return -11;
    // Byte 40 starts CDW10, whose low byte holds the feature id; byte 44 starts CDW11.
    req->cmd[40] = fid;
    if (opcode == NVMF_OPC_SET_FEATURES)
        nvmf_put_le32(req->cmd + 44, cdw11);
    uint8_t cqe[NVMF_RDMA_CQE_SIZE] = {};
    int rc = ctrl->ops.send_cmd_sync(ctrl, kAdminQueue, req, nullptr, 0, cqe);
    // The answer was received into the local cqe, so the request can go back before the result is
    // examined, and one call covers all outcomes.
    ctrl->ops.put_request(ctrl, kAdminQueue, req);
    if (rc != 0)
        return rc;
    if (failed(cqe)) {
        if (opcode == NVMF_OPC_SET_FEATURES)
            fab_err("Set featurs failed %u", nvme_cqe_status(cqe));
        else
            fab_err("Get featurs failed %u feature %u", nvme_cqe_status(cqe), fid);
        return -1;
    }
    *dw0 = nvmf_le32(cqe);
    return 0;
}

} // namespace

// These lengths set both the transfer size and the dword count in nvme_ctrl_get_log_page_cmd. A
// new id needs a length that is a multiple of 4 and fits the request's payload.
uint32_t nvme_log_page_len(uint8_t lid)
{
    switch (lid) {
    case 1:
        return 64;
    case 2:
    case 3:
        return 512;
    case 4:
        return 4096;
    default:
        return 0;
    }
}

// Built byte by byte, low byte first, so the result does not depend on host byte order or
// alignment: bytes 04h and 40h give 4004h.
uint16_t nvme_cqe_status(const uint8_t *cqe) { return (uint16_t)(cqe[14] | (cqe[15] << 8)); }

// Clears the whole entry first, so cmd must have room for NVMF_RDMA_CMD_SIZE bytes.
void nvme_build_keep_alive(uint8_t *cmd)
{
    memset(cmd, 0, NVMF_RDMA_CMD_SIZE);
    cmd[0] = NVMF_OPC_KEEP_ALIVE;
}

extern "C" {

// Connects one queue. The admin queue has to be connected first, because its answer supplies the
// controller id that the other queues send.
int nvme_fabric_qpair_connect(nvmf_emu_ctrl *ctrl, uint16_t qid, uint32_t entries)
{
    // Zero must be refused, as the size field below holds entries - 1 and would wrap to FFFFh.
    if (entries == 0 || entries > ctrl->max_entries) {
        fab_err("queue %d: num_entries %d is invalid. Max %d", (int)qid, (int)entries, (int)ctrl->max_entries);
        return -22;
    }
    nvmf_rdma_request *req = take(ctrl, qid, NVMF_OPC_FABRICS, 1);
    if (!req) {
        fab_err("queue %d: out of resources", (int)qid);
        return -11;
    }
    uint8_t *cmd = req->cmd;
    cmd[4] = NVMF_FCTYPE_CONNECT;
    nvmf_put_le16(cmd + 40, 0); // RECFMT
    nvmf_put_le16(cmd + 42, qid);
    // SQSIZE is 0's based: a queue of 128 entries is sent as 127.
    nvmf_put_le16(cmd + 44, (uint16_t)(entries - 1));
    cmd[46] = 0; // CATTR
    nvmf_put_le32(cmd + 48, (uint32_t)ctrl->ka_timeout);

    uint8_t *data = req->payload;
    // The zeroing also supplies the terminators that put_nqn relies on.
    memset(data, 0, NVMF_CONNECT_DATA_SIZE);
    memcpy(data, ctrl->hostid, sizeof(ctrl->hostid));
    // FFFFh asks the target to choose a controller id; later queues name the one it chose.
    nvmf_put_le16(data + 16, qid == kAdminQueue ? 0xFFFF : ctrl->cntlid);
    // The subsystem NQN sits at byte 256 and the host NQN at 512, each in a 256-byte field.
    put_nqn(data + 256, ctrl->trid.subnqn, sizeof(ctrl->trid.subnqn));
    put_nqn(data + 512, ctrl->hostnqn, sizeof(ctrl->hostnqn));

    uint8_t cqe[NVMF_RDMA_CQE_SIZE] = {};
    int rc = ctrl->ops.send_cmd_sync(ctrl, qid, req, data, NVMF_CONNECT_DATA_SIZE, cqe);
    if (rc != 0 || failed(cqe)) {
        // The cqe starts as zeros, so the printed status is 0 if the send failed before an answer
        // was stored.
        fab_err("queue %d: Connect command failed. rc %d status %x", (int)qid, rc, nvme_cqe_status(cqe));
        ctrl->ops.put_request(ctrl, qid, req);
        return rc != 0 ? rc : -1;
    }
    // On success the low 16 bits of dword 0 carry the assigned controller id.
    if (qid == kAdminQueue)
        ctrl->cntlid = (uint16_t)(nvmf_le32(cqe) & 0xFFFF);
    ctrl->ops.put_request(ctrl, qid, req);
    return 0;
}

// Returns the negative or other nonzero transport result, or else the controller's status with the
// phase tag shifted out: a status field of 5 gives 2, and 0 or 1 gives 0.
int nvme_fabric_prop_get_cmd(nvmf_emu_ctrl *ctrl, uint32_t offset, uint8_t size, uint64_t *value)
{
    if (size > NVMF_PROP_SIZE_8)
        return -22;
    nvmf_rdma_request *req = take(ctrl, kAdminQueue, NVMF_OPC_FABRICS, 1);
    if (!req)
        return -11;
    req->cmd[4] = NVMF_FCTYPE_PROPERTY_GET;
    req->cmd[40] = size;
    nvmf_put_le32(req->cmd + 44, offset);
    uint8_t cqe[NVMF_RDMA_CQE_SIZE] = {};
    int rc = ctrl->ops.send_cmd_sync(ctrl, kAdminQueue, req, nullptr, 0, cqe);
    ctrl->ops.put_request(ctrl, kAdminQueue, req);
    if (rc != 0) {
        fab_err("Property Get failed. rc %d status 0x%x", rc, nvme_cqe_status(cqe) >> 1);
        return rc;
    }
    // A 4-byte read replaces just the low half of *value and keeps the high half, so the caller
    // must initialise it. FFFFFFFF00000000h with an answer of 1 becomes FFFFFFFF00000001h.
    if (size == NVMF_PROP_SIZE_8)
        *value = nvmf_le64(cqe);
    else
        *value = (*value & ~0xFFFFFFFFull) | nvmf_le32(cqe);
    return nvme_cqe_status(cqe) >> 1;
}

int nvme_fabric_prop_set_cmd(nvmf_emu_ctrl *ctrl, uint32_t offset, uint8_t size, uint64_t value)
{
    if (size > NVMF_PROP_SIZE_8)
        return -22;
    nvmf_rdma_request *req = take(ctrl, kAdminQueue, NVMF_OPC_FABRICS, 1);
    if (!req)
        return -11;
    req->cmd[4] = NVMF_FCTYPE_PROPERTY_SET;
    req->cmd[40] = size;
    nvmf_put_le32(req->cmd + 44, offset);
    // All eight bytes are sent for either size; the size code in byte 40 tells the controller how
    // many count.
    nvmf_put_le64(req->cmd + 48, value);
    uint8_t cqe[NVMF_RDMA_CQE_SIZE] = {};
    int rc = ctrl->ops.send_cmd_sync(ctrl, kAdminQueue, req, nullptr, 0, cqe);
    ctrl->ops.put_request(ctrl, kAdminQueue, req);
    if (rc != 0)
        return rc;
    if (failed(cqe)) {
        fab_err("Property Set failed %u", nvme_cqe_status(cqe));
        return -1;
    }
    return 0;
}

// Copies len bytes to out after a successful answer; on failure out is left untouched. nsid goes
// to bytes 4-7 and cns to the low byte of CDW10.
int nvme_identify_cmd(nvmf_emu_ctrl *ctrl, void *out, uint32_t len, uint32_t nsid, uint8_t cns)
{
    nvmf_rdma_request *req = take(ctrl, kAdminQueue, NVMF_OPC_IDENTIFY, 1);
    if (!req)
        return -11;
    nvmf_put_le32(req->cmd + 4, nsid);
    req->cmd[40] = cns;
    uint8_t cqe[NVMF_RDMA_CQE_SIZE] = {};
    int rc = ctrl->ops.send_cmd_sync(ctrl, kAdminQueue, req, req->payload,
                                     len > NVMF_RDMA_PAYLOAD_SIZE ? -1 : (int)len, cqe);
    if (rc == 0 && failed(cqe)) {
        fab_err("Identify %u list failed %u", cns, nvme_cqe_status(cqe));
        rc = -1;
    }
    // The data lives in the request's own payload buffer, so it must be copied out before
    // put_request allows reuse.
    if (rc == 0)
        memcpy(out, req->payload, len);
    ctrl->ops.put_request(ctrl, kAdminQueue, req);
    return rc;
}

// out must hold nvme_log_page_len(lid) bytes, since no length is passed in; it is written just on
// success.
int nvme_ctrl_get_log_page_cmd(nvmf_emu_ctrl *ctrl, void *out, uint32_t nsid, uint8_t lid, uint8_t lsp)
{
    nvmf_rdma_request *req = take(ctrl, kAdminQueue, NVMF_OPC_GET_LOG_PAGE, 1);
    if (!req)
        return -11;
    uint32_t len = nvme_log_page_len(lid);
    // The request is already taken at this point, so this early return has to give it back.
    if (len == 0) {
        fab_err("Unsupported log page id %d requested", lid);
        ctrl->ops.put_request(ctrl, kAdminQueue, req);
        return -22;
    }
    nvmf_put_le32(req->cmd + 4, nsid);
    req->cmd[40] = lid;
    // The log specific field is four bits wide; the mask keeps higher bits of lsp out of the
    // neighbouring bits.
    req->cmd[41] = (uint8_t)(lsp & 0x0F);
    // 64 bytes become 15, 512 become 127 and 4096 become 1023.
    nvmf_put_le16(req->cmd + 42, (uint16_t)(len / 4 - 1)); // NUMDL, 0's based dwords
    uint8_t cqe[NVMF_RDMA_CQE_SIZE] = {};
    int rc = ctrl->ops.send_cmd_sync(ctrl, kAdminQueue, req, req->payload, (int)len, cqe);
    if (rc != 0) {
        fab_err("Failed to send Get Log Page %d", lid);
    } else if (failed(cqe)) {
        fab_err("Get Log Page failed %u", nvme_cqe_status(cqe));
        rc = -1;
    } else {
        memcpy(out, req->payload, len);
    }
    ctrl->ops.put_request(ctrl, kAdminQueue, req);
    return rc;
}

int nvme_ctrl_set_feature_cmd(nvmf_emu_ctrl *ctrl, uint8_t fid, uint32_t cdw11, uint32_t *dw0)
{
    return feature_cmd(ctrl, NVMF_OPC_SET_FEATURES, fid, cdw11, dw0);
}

int nvme_ctrl_get_feature_cmd(nvmf_emu_ctrl *ctrl, uint8_t fid, uint32_t *dw0)
{
    // The 0 for cdw11 is not sent: feature_cmd stores that argument for Set Features alone.
    return feature_cmd(ctrl, NVMF_OPC_GET_FEATURES, fid, 0, dw0);
}

// Returns once the command is handed over, because a controller answers it when an event occurs,
// which may be much later.
int nvme_ctrl_submit_async_event_cmd(nvmf_emu_ctrl *ctrl)
{
    nvmf_rdma_request *req = take(ctrl, kAdminQueue, NVMF_OPC_ASYNC_EVENT, 0);
    if (!req)
        return -11;
    int rc = ctrl->ops.send_cmd_async(ctrl, kAdminQueue, req, nullptr, 0);
    // A failed send returns the request here. After a successful one it stays taken, as the
    // command is still outstanding and its slot must not be reused.
    if (rc != 0) {
        fab_err("Failed to send Async event request");
        ctrl->ops.put_request(ctrl, kAdminQueue, req);
        return rc;
    }
    return 0;
}

} // extern "C"
