#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "foundation/config.h"
#include "foundation/logger.h"
#include "io/nvme_emu_io_driver.h"
#include "io/nvme_local_ctrl.h"
#include "io/prp.h"
#include "io/sgl.h"
#include "json/ns_global_id.h"

void nvme_local_attach_ns(nvme_emu_ep *ep, uint64_t size, uint8_t order, void *ns)
{
    if (!size)
        return;
    nvme_ns_global_id ids[3] = {};
    ids[0].type = NVME_NS_GLOBAL_ID_UUID;
    ids[0].len = NVME_NS_GLOBAL_ID_UUID_LEN;
    nvme_emu_ep_attach_volume(ep, 1, size, order, 0, ids, ns);
}

namespace {

int noop_q(nvme_emu_ep *, uint16_t) { return 0; }
int noop_create_cq(nvme_emu_ep *, uint16_t, uint16_t) { return 0; }
int noop_create_sq(nvme_emu_ep *, uint16_t, uint16_t, uint16_t) { return 0; }

// One transfer's bounce: the request's own buffer, or (with a memory pool, where requests hold none) a
// buffer of the calling thread that grows to the largest transfer seen.
uint8_t *posix_bounce(nvme_driver_request *req, uint64_t len)
{
    nvme_emu_request *er = &req->emu_req;
    if (er->buf && !er->memp && len <= er->max_xfer)
        return (uint8_t *)er->buf;
    thread_local std::vector<uint8_t> tbuf;
    if (tbuf.size() < len)
        tbuf.resize(len);
    return tbuf.data();
}

// Whole-range file IO: EINTR and short transfers are retried; a read past the end of the file gives zeros.
int posix_pwrite_all(int fd, const uint8_t *buf, uint64_t len, uint64_t off)
{
    while (len) {
        ssize_t n = pwrite(fd, buf, len, (off_t)off);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        buf += n;
        off += n;
        len -= n;
    }
    return 0;
}

int posix_pread_all(int fd, uint8_t *buf, uint64_t len, uint64_t off)
{
    while (len) {
        ssize_t n = pread(fd, buf, len, (off_t)off);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0) {
            memset(buf, 0, len);
            return 0;
        }
        buf += n;
        off += n;
        len -= n;
    }
    return 0;
}

nvme_posix_ctrl *posix_of(nvme_emu_ep *ep) { return (nvme_posix_ctrl *)ep->backend; }

} // namespace

int nvme_emu_posix_write_prp(nvme_emu_ep *ep, nvme_driver_request *req, const void *cmd)
{
    nvme_posix_ctrl *pc = posix_of(ep);
    nvme_local_rw rw = nvme_local_parse_rw(cmd);
    uint64_t off = rw.slba << pc->order;
    uint64_t len = (uint64_t)rw.nlb << pc->order;
    nvme_emu_qops *qops = req->emu_req.qops;
    req->emu_req.len = len;
    uint8_t *bbuf = posix_bounce(req, len);
    if (nvme_prp_rw_short(qops, rw.prp1, rw.prp2, bbuf, len, 1))
        return -1;
    if (posix_pwrite_all(pc->io_fd, bbuf, len, off)) {
        tarn_log_err("disk write failed (%m): slb %lu nlb %u prp1: 0x%llx prp2: 0x%llx pbits %u",
                     (unsigned long)rw.slba, rw.nlb, (unsigned long long)rw.prp1, (unsigned long long)rw.prp2,
                     qops->page_shift);
        return -1;
    }
    return 0;
}

int nvme_emu_posix_read_prp(nvme_emu_ep *ep, nvme_driver_request *req, const void *cmd)
{
    nvme_posix_ctrl *pc = posix_of(ep);
    nvme_local_rw rw = nvme_local_parse_rw(cmd);
    uint64_t off = rw.slba << pc->order;
    uint64_t len = (uint64_t)rw.nlb << pc->order;
    nvme_emu_qops *qops = req->emu_req.qops;
    req->emu_req.len = len;
    uint8_t *bbuf = posix_bounce(req, len);
    if (posix_pread_all(pc->io_fd, bbuf, len, off)) {
        tarn_log_err("disk read failed (%m): slb %lu nlb %u prp1: 0x%llx prp2: 0x%llx pbits %u",
                     (unsigned long)rw.slba, rw.nlb, (unsigned long long)rw.prp1, (unsigned long long)rw.prp2,
                     qops->page_shift);
        return -1;
    }
    return nvme_prp_rw_short(qops, rw.prp1, rw.prp2, bbuf, len, 0) ? -1 : 0;
}

int nvme_emu_posix_write_sgl(nvme_emu_ep *ep, nvme_driver_request *req, const void *cmd)
{
    nvme_posix_ctrl *pc = posix_of(ep);
    nvme_local_rw rw = nvme_local_parse_rw(cmd);
    uint64_t off = rw.slba << pc->order;
    uint64_t len = (uint64_t)rw.nlb << pc->order;
    nvme_emu_qops *qops = req->emu_req.qops;
    req->emu_req.len = len;
    uint8_t *bbuf = posix_bounce(req, len);
    if (nvme_sgl_rw_blocking(qops, rw.sgl, bbuf, len, 1))
        return -1;
    if (posix_pwrite_all(pc->io_fd, bbuf, len, off)) {
        tarn_log_err("disk write sgl failed: slb %lu nlb %u sgl: 0x%p pbits %u", (unsigned long)rw.slba, rw.nlb,
                     (const void *)rw.sgl, qops->page_shift);
        return -1;
    }
    return 0;
}

int nvme_emu_posix_read_sgl(nvme_emu_ep *ep, nvme_driver_request *req, const void *cmd)
{
    nvme_posix_ctrl *pc = posix_of(ep);
    nvme_local_rw rw = nvme_local_parse_rw(cmd);
    uint64_t off = rw.slba << pc->order;
    uint64_t len = (uint64_t)rw.nlb << pc->order;
    nvme_emu_qops *qops = req->emu_req.qops;
    req->emu_req.len = len;
    uint8_t *bbuf = posix_bounce(req, len);
    if (posix_pread_all(pc->io_fd, bbuf, len, off)) {
        tarn_log_err("disk read sgl failed: slb %lu nlb %u sgl: 0x%p pbits %u", (unsigned long)rw.slba, rw.nlb,
                     (const void *)rw.sgl, qops->page_shift);
        return -1;
    }
    return nvme_sgl_rw_blocking(qops, rw.sgl, bbuf, len, 0) ? -1 : 0;
}

int nvme_emu_create_posix_ctrl(nvme_emu_ep *ep)
{
    kest_config_backend *be = kest_config_get_backend(ep->driver->config, 0);
    if (!be)
        return -1;
    if (be->block_order < NVME_LOCAL_MIN_BLOCK_ORDER || be->block_order > NVME_LOCAL_MAX_BLOCK_ORDER) {
        tarn_log_err("block order %u of %s is not supported", be->block_order, ep->subnqn);
        return -1;
    }
    auto *pc = (nvme_posix_ctrl *)calloc(1, sizeof(nvme_posix_ctrl));
    if (!pc)
        return -1;
    // O_DSYNC: the controller reports no volatile write cache, so a completed write must be on the disk
    pc->io_fd = open(ep->subnqn, O_RDWR | O_CREAT | O_CLOEXEC | O_DSYNC, 0600);
    if (pc->io_fd < 0) {
        tarn_log_err("failed to open %s", ep->subnqn);
        free(pc);
        return -1;
    }
    pc->size = be->size;
    pc->order = be->block_order;
    if (lseek(pc->io_fd, (off_t)pc->size, SEEK_SET) < 0 || lseek(pc->io_fd, 0, SEEK_SET) < 0) {
        tarn_log_err("Failed to lseek io_fd %d: %m", pc->io_fd);
        close(pc->io_fd);
        free(pc);
        return -1;
    }
    pc->ep = ep;
    ep->backend = pc;
    nvme_emu_ep_ops &ops = ep->ops;
    ops = {};
    ops.write_prp = nvme_emu_posix_write_prp;
    ops.read_prp = nvme_emu_posix_read_prp;
    ops.write_sgl = nvme_emu_posix_write_sgl;
    ops.read_sgl = nvme_emu_posix_read_sgl;
    ops.create_cq = noop_create_cq;
    ops.delete_cq = noop_q;
    ops.activate_cq = noop_q;
    ops.deactivate_cq = noop_q;
    ops.create_sq = noop_create_sq;
    ops.delete_sq = noop_q;
    ops.activate_sq = noop_q;
    ops.deactivate_sq = noop_q;
    return 0;
}

void nvme_emu_delete_posix_ctrl(void *backend)
{
    auto *pc = (nvme_posix_ctrl *)backend;
    if (!pc)
        return;
    close(pc->io_fd);
    free(pc);
}

int nvme_start_posix_ctrl(nvme_emu_ep *ep)
{
    nvme_posix_ctrl *pc = posix_of(ep);
    nvme_local_attach_ns(ep, pc->size, pc->order, pc);
    return 0;
}

void nvme_stop_posix_ctrl(nvme_emu_ep *ep) { nvme_emu_ep_detach_volume(ep, 1); }
