// The firmware admin commands and log pages 03h and C0h over the controller's host transfers.
#include <cstdlib>
#include <cstring>

#include "foundation/logger.h"
#include "io/nvme_emu_io_driver.h"
#include "io/prp.h"
#include "nvme/fw.h"
#include "nvme/nvme_ctrl.h"

namespace {

// Runs the firmware download and the two log pages as transfers between the host and a local
// buffer. A download parks its buffer, length and offset in the request, so the write to the
// staging file can follow either at once or when the completion callback fires. Log pages are
// built whole, cut to the length the host asked for and sent. In both cases a transfer result of 1
// means the data is still in flight.
uint32_t cmd_dw(const void *cmd, size_t off)
{
    uint32_t v;
    memcpy(&v, static_cast<const uint8_t *>(cmd) + off, sizeof(v));
    return v;
}

uint64_t cmd_qw(const void *cmd, size_t off)
{
    uint64_t v;
    memcpy(&v, static_cast<const uint8_t *>(cmd) + off, sizeof(v));
    return v;
}

// The callback and its argument are set before the transfer starts, because the completion may
// need them as soon as it is under way.
nvme_emu_request *req_xfer(nvme_req *req)
{
    nvme_emu_request *er = &nvme_req_dreq(req)->emu_req;
    er->cb = nvme_io_req_completion;
    er->cb_arg = req;
    return er;
}

// Maps 1 to pending and 0 to success; anything else becomes an internal error.
uint16_t xfer_status(int rc)
{
    if (rc == 1)
        return NVME_FW_SC_PENDING;
    return rc == 0 ? NVME_FW_SC_OK : NVME_FW_SC_INTERNAL;
}

uint16_t send_page(nvme_req *req, uint64_t prp1, uint64_t prp2, const void *page, uint64_t len)
{
    return xfer_status(nvme_prp_write_bcopy(req_xfer(req), prp1, prp2, page, len));
}

} // namespace

uint16_t nvme_fw_image_download(nvme_ctrl *ctrl, nvme_req *req)
{
    if (!ctrl->fw_supported)
        return NVME_FW_SC_INVALID_OPCODE;
    uint32_t numd = cmd_dw(req->cmd, 40);
    uint32_t ofst = cmd_dw(req->cmd, 44);
    uint64_t len;
    if (nvme_fw_chunk_check(numd, ofst, &len) != 0) {
        tarn_log_err("Firmware chunk of %llu bytes at dword %u refused", (unsigned long long)len, ofst);
        return NVME_FW_SC_INVALID_FIELD_DNR;
    }
    void *buf = calloc(1, (size_t)len);
    if (!buf)
        return NVME_FW_SC_INTERNAL;
    // Ownership passes to the request before the read starts, so whichever path finishes the chunk
    // finds the buffer there and frees it.
    req->fw_buf = buf;
    req->fw_chunk_len = (uint32_t)len;
    req->fw_dword_offset = ofst;
    int rc = nvme_prp_read_bcopy(req_xfer(req), cmd_qw(req->cmd, 24), cmd_qw(req->cmd, 32), buf, len);
    if (rc == 1)
        return NVME_FW_SC_PENDING;
    if (rc == 0)
        return nvme_fw_download_done(ctrl, req, 0);
    // The read never started, so no completion will free the buffer.
    free(buf);
    req->fw_buf = nullptr;
    return NVME_FW_SC_INTERNAL;
}

// Frees the buffer on success and failure alike. A chunk that did not arrive drops the whole
// staged image, since it would have a hole.
uint16_t nvme_fw_download_done(nvme_ctrl *ctrl, nvme_req *req, int status)
{
    uint16_t st;
    if (status != 0) {
        tarn_log_err("sq%d: io completion status %d", req->sq ? (int)req->sq->sqid : 0, status);
        nvme_fw_drop_staged(ctrl);
        st = NVME_FW_SC_INTERNAL;
    } else {
        st = nvme_fw_write_chunk(ctrl, req->fw_buf, req->fw_chunk_len, req->fw_dword_offset);
    }
    free(req->fw_buf);
    req->fw_buf = nullptr;
    return st;
}

uint16_t nvme_log_fw_slot_info(nvme_ctrl *ctrl, const void *cmd, nvme_req *req)
{
    uint8_t page[NVME_FW_SLOT_PAGE_LEN];
    nvme_fw_slot_page_fill(ctrl, page);
    // The upper half of CDW10 is a zero-based dword count: 0x007F gives 128 dwords, or 512 bytes.
    // A larger request is cut to the page.
    uint64_t len = ((uint64_t)(cmd_dw(cmd, 40) >> 16) + 1) * 4;
    if (len > sizeof(page))
        len = sizeof(page);
    return send_page(req, cmd_qw(cmd, 24), cmd_qw(cmd, 32), page, len);
}

uint16_t nvme_log_zx_pkg_info(uint64_t prp1, uint64_t prp2, uint32_t numdl, nvme_req *req)
{
    fw_zx_pkg_info rec;
    fw_zx_pkg_info_init(&rec);
    // Count 1023 covers the full 4096 bytes; the sum is done in 64 bits so that 0xFFFFFFFF does
    // not wrap to 0.
    uint64_t len = ((uint64_t)numdl + 1) * 4;
    if (len > sizeof(rec.raw))
        len = sizeof(rec.raw);
    return send_page(req, prp1, prp2, rec.raw, len);
}
