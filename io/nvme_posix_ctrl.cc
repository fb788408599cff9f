#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "foundation/config.h"
#include "foundation/logger.h"
#include "io/nvme_emu_io_driver.h"
#include "io/nvme_local_ctrl.h"
#include "io/prp.h"
#include "io/sgl.h"

namespace {

// One transfer's bounce: the request's own buffer, or (with a memory pool, where requests hold none) a
// buffer of the calling thread that grows to the largest transfer seen.
uint8_t *posix_bounce(nvme_driver_request *req, uint64_t len)
{
    nvme_emu_request *er = &req->emu_req;
    if (er->buf && !er->memp && len <= er->max_xfer)
        return (uint8_t *)er->buf;
    thread_local std::vector<uint8_t> tbuf;
    if (tbuf.size() < len) {
        // Out of memory fails this command, not the process.
        try {
            tbuf.resize(len);
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
    }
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

// Called straight after the failed file call, so that %m still names its errno.
void posix_log_failure(bool write, bool prp, const nvme_local_rw &rw, const nvme_emu_qops *qops)
{
    const char *what = write ? "write" : "read";
    if (prp)
        tarn_log_err("disk %s failed (%m): slb %lu nlb %u prp1: 0x%llx prp2: 0x%llx pbits %u", what,
                     (unsigned long)rw.slba, rw.nlb, (unsigned long long)rw.prp1, (unsigned long long)rw.prp2,
                     qops->page_shift);
    else
        tarn_log_err("disk %s sgl failed: slb %lu nlb %u sgl: 0x%p pbits %u", what, (unsigned long)rw.slba, rw.nlb,
                     (const void *)rw.sgl, qops->page_shift);
}

// Blocking IO through a bounce buffer: a write takes the data from the host before the file, a read goes to
// the host after it.
int posix_rw(nvme_emu_ep *ep, nvme_driver_request *req, const void *cmd, bool write, bool prp)
{
    nvme_posix_ctrl *pc = posix_of(ep);
    nvme_local_rw rw = nvme_local_parse_rw(cmd);
    uint64_t off = rw.slba << pc->order;
    uint64_t len = (uint64_t)rw.nlb << pc->order;
    nvme_emu_qops *qops = req->emu_req.qops;
    req->emu_req.len = len;
    uint8_t *bbuf = posix_bounce(req, len);
    if (!bbuf) {
        tarn_log_err("no memory for a transfer of %lu bytes", (unsigned long)len);
        return -1;
    }
    auto host_xfer = [&](int dir) {
        return prp ? nvme_prp_rw_short(qops, rw.prp1, rw.prp2, bbuf, len, dir)
                   : nvme_sgl_rw_blocking(qops, rw.sgl, bbuf, len, dir);
    };
    // A malformed data pointer fails the command with the walker's status; the driver answers Internal
    // Error only for a failure that leaves no status (the file IO).
    if (write) {
        if (uint32_t st = host_xfer(1)) {
            req->emu_req.status = st;
            return -1;
        }
        if (posix_pwrite_all(pc->io_fd, bbuf, len, off)) {
            posix_log_failure(write, prp, rw, qops);
            return -1;
        }
        return 0;
    }
    if (posix_pread_all(pc->io_fd, bbuf, len, off)) {
        posix_log_failure(write, prp, rw, qops);
        return -1;
    }
    if (uint32_t st = host_xfer(0)) {
        req->emu_req.status = st;
        return -1;
    }
    return 0;
}

} // namespace

int nvme_emu_posix_write_prp(nvme_emu_ep *ep, nvme_driver_request *req, const void *cmd)
{
    return posix_rw(ep, req, cmd, true, true);
}

int nvme_emu_posix_read_prp(nvme_emu_ep *ep, nvme_driver_request *req, const void *cmd)
{
    return posix_rw(ep, req, cmd, false, true);
}

int nvme_emu_posix_write_sgl(nvme_emu_ep *ep, nvme_driver_request *req, const void *cmd)
{
    return posix_rw(ep, req, cmd, true, false);
}

int nvme_emu_posix_read_sgl(nvme_emu_ep *ep, nvme_driver_request *req, const void *cmd)
{
    return posix_rw(ep, req, cmd, false, false);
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
    // Writes to /dev/null or a character device would vanish; only a file or a disk can hold the namespace.
    struct stat st;
    if (fstat(pc->io_fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        tarn_log_err("%s is not a regular file or block device", ep->subnqn);
        close(pc->io_fd);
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
    nvme_local_init_ops(ep);
    ep->ops.write_prp = nvme_emu_posix_write_prp;
    ep->ops.read_prp = nvme_emu_posix_read_prp;
    ep->ops.write_sgl = nvme_emu_posix_write_sgl;
    ep->ops.read_sgl = nvme_emu_posix_read_sgl;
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
