#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "foundation/config.h"
#include "foundation/logger.h"
#include "io/nvme_emu_io_driver.h"
#include "io/nvme_local_ctrl.h"
#include "io/prp.h"
#include "io/sgl.h"

namespace {

nvme_mem_ctrl *mem_of(nvme_emu_ep *ep) { return (nvme_mem_ctrl *)ep->backend; }

// The host may read and write the same blocks from several queues at once, polled on different threads;
// the disk is therefore only touched through relaxed atomic words (plain moves on the machine). Offsets and
// lengths are whole blocks, so everything is 8-byte aligned.
void disk_store(uint8_t *disk, const uint8_t *src, uint64_t len)
{
    auto *d = (uint64_t *)disk;
    for (uint64_t i = 0; i < len / 8; i++) {
        uint64_t v;
        memcpy(&v, src + 8 * i, 8);
        std::atomic_ref<uint64_t>(d[i]).store(v, std::memory_order_relaxed);
    }
}

void disk_load(uint8_t *dst, uint8_t *disk, uint64_t len)
{
    auto *d = (uint64_t *)disk;
    for (uint64_t i = 0; i < len / 8; i++) {
        uint64_t v = std::atomic_ref<uint64_t>(d[i]).load(std::memory_order_relaxed);
        memcpy(dst + 8 * i, &v, 8);
    }
}

// The request's own buffer carries the data; refuses a request without one or a transfer beyond it.
bool mem_prepare(nvme_driver_request *req, const nvme_local_rw &rw, uint64_t *off, uint64_t *len)
{
    nvme_mem_ctrl *mc = mem_of(req->ep);
    nvme_emu_request *er = &req->emu_req;
    *off = rw.slba << mc->order;
    *len = (uint64_t)rw.nlb << mc->order;
    return er->buf && *len <= er->max_xfer;
}

void mem_write_done(void *arg, int status)
{
    auto *req = (nvme_driver_request *)arg;
    nvme_emu_request *er = &req->emu_req;
    if (status == 0)
        disk_store(mem_of(req->ep)->memdisk + req->offset, (const uint8_t *)er->buf, er->len);
    req->cb(req->cb_arg, status);
}

void mem_read_done(void *arg, int status)
{
    auto *req = (nvme_driver_request *)arg;
    req->cb(req->cb_arg, status);
}

// A read fills the request's buffer from the disk before the walk; a write stores it when the walk is done.
int mem_rw_nb(nvme_driver_request *req, const void *cmd, bool write, bool prp)
{
    nvme_local_rw rw = nvme_local_parse_rw(cmd);
    uint64_t off, len;
    if (!mem_prepare(req, rw, &off, &len))
        return -1;
    nvme_emu_request *er = &req->emu_req;
    if (!write)
        disk_load((uint8_t *)er->buf, mem_of(req->ep)->memdisk + off, len);
    req->offset = off;
    er->len = len;
    er->is_prp = prp;
    er->dir = write ? NVME_EMU_DIR_FROM_HOST : NVME_EMU_DIR_TO_HOST;
    er->cb = write ? mem_write_done : mem_read_done;
    er->cb_arg = req;
    if (prp) {
        er->prp1 = rw.prp1;
        er->prp2 = rw.prp2;
        return nvme_prp_rw(er);
    }
    memcpy(er->sgl, rw.sgl, sizeof(er->sgl));
    return nvme_sgl_rw_nb(er);
}

// Blocking keyed-SGL IO straight against the disk.
int mem_sgl(nvme_emu_ep *ep, nvme_driver_request *req, const void *cmd, int dir)
{
    nvme_mem_ctrl *mc = mem_of(ep);
    nvme_local_rw rw = nvme_local_parse_rw(cmd);
    uint64_t len = (uint64_t)rw.nlb << mc->order;
    req->emu_req.len = len;
    return nvme_sgl_rw(req->emu_req.qops, rw.sgl, mc->memdisk + (rw.slba << mc->order), len, dir) ? -1 : 0;
}

// The disk's pages are made present and writable here, not on first use: a first write to a page would take a
// page fault, and a copy-on-write fault off the shared zero page (after a read) also interrupts every thread of
// the process for the TLB flush, all on the poller's IO path.
uint8_t *disk_alloc(uint64_t size)
{
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    // Both best effort: without them the disk still works, only faulting in on use. A disk larger than half
    // the free memory stays sparse, so that a big, little-used disk does not take the machine's memory.
    madvise(p, size, MADV_HUGEPAGE); // fewer TLB misses over a large disk
    long pages = sysconf(_SC_AVPHYS_PAGES), psz = sysconf(_SC_PAGESIZE);
    if (pages > 0 && psz > 0 && size <= (uint64_t)pages * (uint64_t)psz / 2)
        madvise(p, size, MADV_POPULATE_WRITE);
    return (uint8_t *)p;
}

uint64_t disk_size(const nvme_mem_ctrl *mc) { return mc->size ? mc->size : 1; }

} // namespace

int nvme_emu_mem_write_prp_nb(nvme_driver_request *req, const void *cmd) { return mem_rw_nb(req, cmd, true, true); }
int nvme_emu_mem_read_prp_nb(nvme_driver_request *req, const void *cmd) { return mem_rw_nb(req, cmd, false, true); }
int nvme_emu_mem_write_sgl_nb(nvme_driver_request *req, const void *cmd) { return mem_rw_nb(req, cmd, true, false); }
int nvme_emu_mem_read_sgl_nb(nvme_driver_request *req, const void *cmd) { return mem_rw_nb(req, cmd, false, false); }

int nvme_emu_mem_write_sgl(nvme_emu_ep *ep, nvme_driver_request *req, const void *cmd)
{
    return mem_sgl(ep, req, cmd, 1);
}

int nvme_emu_mem_read_sgl(nvme_emu_ep *ep, nvme_driver_request *req, const void *cmd)
{
    return mem_sgl(ep, req, cmd, 0);
}

int nvme_emu_create_mem_ctrl(nvme_emu_ep *ep)
{
    kest_config *config = ep->driver->config;
    kest_config_backend *be = kest_config_get_backend(config, 0);
    if (!be)
        return -1;
    if (be->block_order < NVME_LOCAL_MIN_BLOCK_ORDER || be->block_order > NVME_LOCAL_MAX_BLOCK_ORDER) {
        tarn_log_err("block order %u of the memdisk is not supported", be->block_order);
        return -1;
    }
    // pool mode gives requests no buffer of their own, and the memory disk's IO lives in that buffer
    if (!strcmp(config->mem, "pool")) {
        tarn_log_err("memdisk is not supported with the pool memory mode");
        return -1;
    }
    auto *mc = (nvme_mem_ctrl *)calloc(1, sizeof(nvme_mem_ctrl));
    if (!mc)
        return -1;
    mc->size = be->size;
    mc->order = be->block_order;
    mc->memdisk = disk_alloc(disk_size(mc));
    if (!mc->memdisk) {
        tarn_log_err("failed to allocate memdisk sized %zd", (ssize_t)mc->size);
        free(mc);
        return -1;
    }
    mc->ep = ep;
    ep->backend = mc;
    nvme_local_init_ops(ep);
    nvme_emu_ep_ops &ops = ep->ops;
    ops.write_sgl = nvme_emu_mem_write_sgl;
    ops.read_sgl = nvme_emu_mem_read_sgl;
    ops.write_prp_nb = nvme_emu_mem_write_prp_nb;
    ops.read_prp_nb = nvme_emu_mem_read_prp_nb;
    ops.write_sgl_nb = nvme_emu_mem_write_sgl_nb;
    ops.read_sgl_nb = nvme_emu_mem_read_sgl_nb;
    return 0;
}

void nvme_emu_delete_mem_ctrl(void *backend)
{
    auto *mc = (nvme_mem_ctrl *)backend;
    if (!mc)
        return;
    munmap(mc->memdisk, disk_size(mc));
    free(mc);
}

int nvme_start_mem_ctrl(nvme_emu_ep *ep)
{
    nvme_mem_ctrl *mc = mem_of(ep);
    nvme_local_attach_ns(ep, mc->size, mc->order, mc);
    return 0;
}

void nvme_stop_mem_ctrl(nvme_emu_ep *ep) { nvme_emu_ep_detach_volume(ep, 1); }
