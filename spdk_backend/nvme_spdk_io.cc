// SPDK-bdev data paths: zero-copy (the walker maps the host's pointers, the bdev moves the data through the
// memory domain) or bounce (the bdev works on a local buffer, the walker moves it to or from the host).
#include <errno.h>
#include <string.h>
#include <sys/uio.h>

#include <cstddef>

#include "device/nvme_emu_queue.h"
#include "foundation/memp.h"
#include "io/nvme_emu_io_driver.h"
#include "io/prp.h"
#include "io/sgl.h"
#include "spdk/bdev.h"
#include "spdk/env.h"
#include "spdk_backend/nvme_spdk_ctrl.h"

// The walkers' segment list is handed to the bdev as it is.
static_assert(sizeof(nvme_emu_iov) == sizeof(struct iovec) && offsetof(nvme_emu_iov, len) == offsetof(struct iovec, iov_len),
              "segment list is an iovec array");

namespace {

constexpr uint32_t NVME_SC_INTERNAL = 0x0006;

nvme_spdk_namespace *ns_of(nvme_driver_request *req) { return static_cast<nvme_spdk_namespace *>(req->ns); }

nvme_spdk_channel *slot_of(nvme_driver_request *req) { return &ns_of(req)->slots[req->emu_req.qops->qid]; }

void put_pool_buffers(nvme_emu_request *er)
{
    if (!er->memp)
        return;
    if (er->aux_buf) {
        memp_free(er->memp, er->aux_buf);
        er->aux_buf = nullptr;
    }
    if (er->buf) {
        memp_free(er->memp, er->buf);
        er->buf = nullptr;
    }
}

// Every path ends here exactly once. A failure keeps the walker's NVMe status, and never leaves 0 behind.
void complete(nvme_driver_request *req, int status)
{
    nvme_emu_request *er = &req->emu_req;
    put_pool_buffers(er);
    if (status != 0 && er->status == 0)
        er->status = NVME_SC_INTERNAL;
    nvme_spdk_channel_io_done(slot_of(req));
    req->cb(req->cb_arg, status);
}

void write_to_host_done(void *arg, int status) { complete(static_cast<nvme_driver_request *>(arg), status); }

void read_from_remote_done(spdk_bdev_io *io, bool success, void *arg)
{
    auto *req = static_cast<nvme_driver_request *>(arg);
    nvme_emu_request *er = &req->emu_req;
    if (success) {
        er->cb = write_to_host_done;
        if ((er->is_prp ? nvme_prp_rw(er) : nvme_sgl_rw_nb(er)) == 1) {
            spdk_bdev_free_io(io);
            return;
        }
    }
    complete(req, -1);
    spdk_bdev_free_io(io);
}

void write_to_remote_done(spdk_bdev_io *io, bool success, void *arg)
{
    complete(static_cast<nvme_driver_request *>(arg), success ? 0 : -1);
    spdk_bdev_free_io(io);
}

void remote_iov_done(spdk_bdev_io *io, bool success, void *arg)
{
    complete(static_cast<nvme_driver_request *>(arg), success ? 0 : -1);
    spdk_bdev_free_io(io);
}

// Bounce read: the bdev fills the data buffer, then the walker writes it to the host. 1 or -1.
int nvme_spdk_read(nvme_driver_request *req)
{
    nvme_spdk_namespace *ns = ns_of(req);
    nvme_spdk_channel *slot = nvme_spdk_get_channel(ns, req->emu_req.qops->qid);
    if (!slot) {
        nvme_spdk_cannot_get_channel();
        return -1;
    }
    nvme_emu_request *er = &req->emu_req;
    return spdk_bdev_read(ns->desc, slot->ch, er->buf, req->offset, er->len, read_from_remote_done, req) == 0 ? 1 : -1;
}

void read_from_host_done(void *arg, int status)
{
    auto *req = static_cast<nvme_driver_request *>(arg);
    if (status != 0) {
        complete(req, status); // nothing reaches the bdev
        return;
    }
    nvme_spdk_namespace *ns = ns_of(req);
    nvme_spdk_channel *slot = nvme_spdk_get_channel(ns, req->emu_req.qops->qid);
    if (!slot) {
        nvme_spdk_cannot_get_channel();
        complete(req, -1);
        return;
    }
    nvme_emu_request *er = &req->emu_req;
    if (spdk_bdev_write(ns->desc, slot->ch, er->buf, req->offset, er->len, write_to_remote_done, req) != 0)
        complete(req, -1);
}

// The data buffer is in place: a read goes to the bdev, a write first takes the host's data. 1 or not.
int bounce_continue(nvme_driver_request *req)
{
    nvme_emu_request *er = &req->emu_req;
    if (er->dir == NVME_EMU_DIR_TO_HOST)
        return nvme_spdk_read(req);
    return er->is_prp ? nvme_prp_rw(er) : nvme_sgl_rw_nb(er);
}

void mem_ready(void *buf, void *arg, uint64_t)
{
    auto *req = static_cast<nvme_driver_request *>(arg);
    req->emu_req.buf = buf;
    if (bounce_continue(req) != 1)
        complete(req, -1);
}

// Bounce with a pool: the data buffer first. 1 (continuing, or deferred), or -1 with nothing taken.
int bounce_with_buffer(nvme_driver_request *req)
{
    nvme_emu_request *er = &req->emu_req;
    if (er->memp) {
        void *buf = memp_alloc_ex(req, mem_ready);
        if (!buf)
            return errno == 0 ? 1 : -1;
        er->buf = buf;
    }
    return bounce_continue(req);
}

void set_bounce(nvme_driver_request *req, bool write)
{
    nvme_emu_request *er = &req->emu_req;
    req->remote_iov = 0;
    er->dir = write ? NVME_EMU_DIR_FROM_HOST : NVME_EMU_DIR_TO_HOST;
    er->cb = write ? read_from_host_done : write_to_host_done;
    er->cb_arg = req;
}

int submit_ext(nvme_driver_request *req, bool write)
{
    nvme_spdk_namespace *ns = ns_of(req);
    nvme_spdk_channel *slot = slot_of(req);
    nvme_emu_request *er = &req->emu_req;
    auto *iov = reinterpret_cast<struct iovec *>(er->iov);
    uint64_t off = req->offset / ns->block_size, blocks = er->len / ns->block_size;
    return write ? spdk_bdev_writev_blocks_ext(ns->desc, slot->ch, iov, (int)er->iov_cnt, off, blocks,
                                               remote_iov_done, req, &slot->ext_io.opts)
                 : spdk_bdev_readv_blocks_ext(ns->desc, slot->ch, iov, (int)er->iov_cnt, off, blocks,
                                              remote_iov_done, req, &slot->ext_io.opts);
}

// The host's segments are mapped: hand them to the bdev, or (SGL only) fall back to a bounce buffer when one
// is not aligned for the domain.
void remote_iov(nvme_driver_request *req, int status, bool write)
{
    nvme_spdk_namespace *ns = ns_of(req);
    nvme_emu_request *er = &req->emu_req;
    if (er->is_prp) {
        if (status != 0) {
            complete(req, status);
            return;
        }
    } else {
        bool aligned = status == 0;
        for (uint32_t i = 0; aligned && i < er->iov_cnt; i++)
            aligned = (er->iov[i].addr & ns->align_mask) == 0;
        if (!aligned) {
            set_bounce(req, write);
            if (bounce_with_buffer(req) != 1)
                complete(req, -1);
            return;
        }
    }
    if (!slot_of(req)->ch) {
        nvme_spdk_cannot_get_channel();
        complete(req, -1);
        return;
    }
    if (submit_ext(req, write) != 0)
        complete(req, -1);
}

void read_remote_iov(void *arg, int status) { remote_iov(static_cast<nvme_driver_request *>(arg), status, false); }
void write_remote_iov(void *arg, int status) { remote_iov(static_cast<nvme_driver_request *>(arg), status, true); }

// The list buffer is in place: the walk or the data buffer comes next. 1, or anything else for a failure.
int after_list(nvme_driver_request *req)
{
    nvme_emu_request *er = &req->emu_req;
    if (req->remote_iov) {
        if (er->is_prp)
            return nvme_prp_rw(er);
        nvme_sgl_rw_iov_nb(er);
        return 1;
    }
    return bounce_with_buffer(req);
}

void aux_mem_ready(void *buf, void *arg, uint64_t)
{
    auto *req = static_cast<nvme_driver_request *>(arg);
    req->emu_req.aux_buf = buf;
    if (after_list(req) != 1)
        complete(req, -1);
}

bool needs_list(const nvme_emu_request *er)
{
    if (er->is_prp) {
        uint64_t page = 1ull << er->qops->page_shift;
        uint64_t first = page - (er->prp1 & (page - 1));
        return er->len > first && er->len - first > page;
    }
    uint8_t type = er->sgl[15] >> 4;
    uint32_t dlen;
    memcpy(&dlen, er->sgl + 8, 4);
    if (type == NVME_SGL_TYPE_DATA_BLOCK)
        return dlen < er->len;
    if (type == NVME_SGL_TYPE_KEYED_DATA_BLOCK)
        return (dlen & 0xFFFFFF) < er->len;
    return true;
}

// Common to the four slots: 1 when the completion comes (or came), -1 when the request failed at once.
int rw_nb(nvme_driver_request *req, const void *cmd, bool write, bool prp)
{
    nvme_spdk_namespace *ns = ns_of(req);
    if (!ns || ns->deleting.load(std::memory_order_acquire))
        return -1; // a namespace on its way out takes no new IO
    nvme_emu_request *er = &req->emu_req;
    const uint8_t *c = static_cast<const uint8_t *>(cmd);
    uint64_t slba;
    uint16_t nlb0;
    memcpy(&slba, c + 40, 8);
    memcpy(&nlb0, c + 48, 2);
    uint64_t len = ((uint64_t)nlb0 + 1) * ns->block_size;
    if (!er->memp && len > er->max_xfer)
        return -1;
    if (!nvme_spdk_get_channel(ns, er->qops->qid)) {
        nvme_spdk_cannot_get_channel();
        return -1;
    }
    nvme_spdk_channel *slot = slot_of(req);
    req->offset = slba * ns->block_size;
    er->len = len;
    er->status = 0;
    er->is_prp = prp;
    er->cb_arg = req;
    if (prp) {
        memcpy(&er->prp1, c + 24, 8);
        memcpy(&er->prp2, c + 32, 8);
    } else {
        memcpy(er->sgl, c + 24, sizeof(er->sgl));
    }
    bool zcopy = ns->zcopy && (!prp || (er->prp1 & ns->align_mask) == 0);
    if (zcopy) {
        req->remote_iov = 1;
        er->dir = NVME_EMU_DIR_MAP_ONLY;
        er->cb = write ? write_remote_iov : read_remote_iov;
    } else {
        set_bounce(req, write);
    }
    slot->inflight++;
    if (er->memp && needs_list(er)) {
        void *list = memp_alloc(er->memp, er->aux_size, req, aux_mem_ready, nullptr, er->thread_idx);
        if (!list) {
            if (errno == 0)
                return 1; // deferred: the pool's callback goes on
            nvme_spdk_channel_io_done(slot);
            return -1;
        }
        er->aux_buf = list;
    }
    int rc = after_list(req);
    if (rc == 1)
        return 1;
    put_pool_buffers(er);
    nvme_spdk_channel_io_done(slot);
    return -1;
}

} // namespace

int nvme_spdk_write_prp_nb(nvme_driver_request *req, const void *cmd) { return rw_nb(req, cmd, true, true); }
int nvme_spdk_read_prp_nb(nvme_driver_request *req, const void *cmd) { return rw_nb(req, cmd, false, true); }
int nvme_spdk_write_sgl_nb(nvme_driver_request *req, const void *cmd) { return rw_nb(req, cmd, true, false); }
int nvme_spdk_read_sgl_nb(nvme_driver_request *req, const void *cmd) { return rw_nb(req, cmd, false, false); }

int nvme_spdk_request_init(nvme_emu_ep *, nvme_emu_qops *, nvme_driver_request *req)
{
    nvme_emu_request *er = &req->emu_req;
    if (er->memp) {
        er->buf = nullptr; // pool buffers come per IO
        er->aux_buf = nullptr;
        return 0;
    }
    er->buf = spdk_dma_malloc(er->max_xfer + er->aux_size, 4096, nullptr);
    return er->buf ? 0 : -1;
}

void nvme_spdk_request_reset(nvme_driver_request *req)
{
    nvme_emu_request *er = &req->emu_req;
    if (er->memp) {
        put_pool_buffers(er);
        return;
    }
    spdk_dma_free(er->buf);
    er->buf = nullptr;
    er->aux_buf = nullptr;
}
