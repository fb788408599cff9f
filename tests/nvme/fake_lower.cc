#include "tests/nvme/fake_lower.h"

#include <cstdlib>
#include <new>

#include <kest.h>
#include "device/nvme_emu_queue.h"
#include "device/pci_mgr.h"
#include "io/prp.h"

namespace fake {

state &st()
{
    static state s;
    return s;
}

// Forgets the device pointer and parked requests without deleting them, so close the device first.
void reset() { st() = state(); }

// Changes only the register value; the device callback does not run until nvme_emu_progress_mmio
// is called.
void host_write_cc(uint32_t cc)
{
    st().regs.cc = cc;
}

void complete_async(int status)
{
    std::vector<nvme_driver_request *> reqs;
    // Take the list before running callbacks: one that submits more async I/O then appends to the
    // emptied list, which neither disturbs this loop nor completes until the next call.
    reqs.swap(st().async_reqs);
    for (nvme_driver_request *r : reqs) {
        if (status)
            r->emu_req.status = 0x0004;
        r->cb(r->cb_arg, status);
    }
}

} // namespace fake

using fake::st;

extern "C" {

int kest_env_add(const char *name, long def)
{
    st().env_added.emplace_back(name, def);
    return 0;
}
// Defaults passed to kest_env_add are recorded but not consulted here, so other names read as 0.
long kest_env_getenv(const char *name)
{
    if (strcmp(name, "NVME_SGL_SUPP") == 0)
        return 1;
    if (strcmp(name, "NVME_FW_SUPP") == 0)
        return st().fw_supp;
    return 0;
}

// Release does not recycle ids, so each acquire yields a new one until the state is reset.
uint32_t qorv_kest_acquire_namespace_id(const char *) { return st().next_nsid++; }
void qorv_kest_release_namespace_id(const char *, uint32_t) {}

nvme_emu_dev *nvme_emu_dev_open(const char *, const char *, const kest_config *config, memp *pool, nvme_emu_mmio_cb cb,
                                void *cb_ctx, uint32_t *num_queues)
{
    if (st().dev_open_fail)
        return nullptr;
    auto *dev = new nvme_emu_dev();
    dev->mmio_cb = cb;
    dev->cb_ctx = cb_ctx;
    dev->bar.ctx = dev;
    dev->config = config;
    dev->pool = pool;
    dev->vendor_id = 0xFFFE;
    dev->subsys_vendor_id = 0xFFFE;
    dev->max_nsid = st().max_nsid;
    dev->max_namespaces = st().max_namespaces;
    dev->num_queues = st().num_queues;
    dev->open_attr.func_type = st().is_pf ? 1 : 2;
    // A zero cap means no registers were preset. A nonzero cap keeps both cap and vs as they are,
    // including values left from an earlier open.
    if (st().regs.cap == 0) {
        st().regs.cap = 1023 | (1ull << 16) | (255ull << 24) | (1ull << 37) | (4ull << 52);
        st().regs.vs = 0x00010300;
    }
    // These are snapshots; later MMIO writes go to st().regs and do not update them.
    dev->bar.curr = st().regs;
    dev->bar.prev = st().regs;
    *num_queues = st().num_queues;
    st().dev = dev;
    return dev;
}

void nvme_emu_dev_close(nvme_emu_dev *dev)
{
    st().dev = nullptr;
    delete dev;
}

int nvme_emu_dev_start(nvme_emu_dev *dev)
{
    if (st().dev_start_fail)
        return -1;
    dev->started = true;
    return 0;
}

int nvme_emu_dev_stop(nvme_emu_dev *dev)
{
    dev->started = false;
    return 0;
}

bool nvme_emu_dev_is_started(const nvme_emu_dev *dev) { return dev->started; }
bool nvme_emu_is_pf(const nvme_emu_dev *dev) { return dev->open_attr.func_type == 1; }
void nvme_emu_progress_mmio(nvme_emu_dev *dev)
{
    // Copied before the callback so that it sees the current VF count. The callback runs on every
    // call, even if no register changed.
    dev->num_vfs = st().num_vfs;
    dev->mmio_cb(dev->cb_ctx);
}

int nvme_emu_mmio_read(void *, void *dst, uint32_t offset, uint32_t len)
{
    memcpy(dst, reinterpret_cast<uint8_t *>(&st().regs) + offset, len);
    return 0;
}

int nvme_emu_mmio_write(void *, const void *src, uint32_t offset, uint32_t len)
{
    memcpy(reinterpret_cast<uint8_t *>(&st().regs) + offset, src, len);
    // Logged after the copy, so the list holds the new CSTS values in write order. A write that
    // starts below 0x1C and spans it is not logged.
    if (offset == 0x1C)
        st().csts_writes.push_back(st().regs.csts);
    return 0;
}

nvme_emu_ns_handle *nvme_emu_dev_add_namespace(nvme_emu_dev *dev, uint32_t, uint32_t, uint16_t, uint8_t)
{
    auto *h = new nvme_emu_ns_handle();
    h->dev = dev;
    return h;
}

void nvme_emu_dev_remove_namespace(nvme_emu_ns_handle *h) { delete h; }

int nvme_emu_progress_sq(nvme_emu_qops *qops)
{
    // Bench mode replays one stored command on I/O queues and patches only the command id in bytes
    // 2-3, so a burst of 3 delivers ids 0, 1 and 2. Queue 0 still takes the normal path.
    if (st().bench && qops->qid != 0) {
        fake::sqe &e = st().repeat;
        for (uint32_t i = 0; i < st().burst; i++) {
            uint16_t cid = static_cast<uint16_t>(i);
            memcpy(e.b + 2, &cid, 2);
            qops->sqe_handler(qops, 0x1000 + 8 * qops->qid, e.b, 64);
        }
        return static_cast<int>(st().burst);
    }
    auto &q = st().sq_in[static_cast<uint16_t>(qops->qid)];
    int n = 0;
    while (!q.empty()) {
        // Copy and pop before the handler runs, so it may queue further commands; those are
        // drained in this same call and counted.
        fake::sqe e = q.front();
        q.pop_front();
        qops->sqe_handler(qops, 0x1000 + 8 * qops->qid, e.b, 64);
        n++;
    }
    return n;
}

int nvme_emu_send(nvme_emu_qops *qops, const void *entry, size_t len)
{
    if (st().bench) {
        st().sent++;
        return 0;
    }
    // With send_busy at 2, two sends return -3 and record nothing, and the third is stored. Bench
    // mode returns earlier and leaves this counter alone.
    if (st().send_busy > 0) {
        st().send_busy--;
        return -3;
    }
    fake::cqe c;
    memcpy(&c, entry, sizeof(c));
    (void)len;
    st().cq_out[static_cast<uint16_t>(qops->qid)].push_back(c);
    return 0;
}

} // extern "C"

// Stores the data whole under prp1, replacing what was there. In async mode the copy has already
// happened when 1 is returned; only the completion is left pending in bcopy_reqs.
int nvme_prp_write_bcopy(nvme_emu_request *req, uint64_t prp1, uint64_t, const void *src, uint64_t len)
{
    auto *p = static_cast<const uint8_t *>(src);
    st().host_mem[prp1] = std::vector<uint8_t>(p, p + len);
    if (st().bcopy_async) {
        st().bcopy_reqs.push_back(req);
        return 1;
    }
    return 0;
}

uint32_t nvme_prp_rw_short(nvme_emu_qops *, uint64_t, uint64_t, void *, uint64_t, int) { return 0x4; }

int nvme_prp_read_bcopy(nvme_emu_request *, uint64_t prp1, uint64_t, void *dst, uint64_t len)
{
    auto &m = st().host_mem[prp1];
    // An unknown or shorter buffer is padded with zeros; a longer one is cut to len in the stored
    // copy too.
    m.resize(len);
    memcpy(dst, m.data(), len);
    return 0;
}

nvme_driver *nvme_driver_create(nvme_emu_dev *emu, kest_config *config, int num_queues, nvme_driver_attach_ns_fn attach,
                                nvme_driver_detach_ns_fn detach, int, uint32_t version, uint8_t mdts)
{
    if (st().driver_create_fail)
        return nullptr;
    auto *d = new nvme_driver();
    d->emu = emu;
    d->config = config;
    d->num_queues = num_queues;
    d->attach_ns = attach;
    d->detach_ns = detach;
    d->version = version;
    d->mdts = mdts;
    return d;
}

void nvme_driver_destroy(nvme_driver *d) { delete d; }
int nvme_driver_start(nvme_driver *d)
{
    d->started = 1;
    return 0;
}
void nvme_driver_stop(nvme_driver *d) { d->started = 0; }
bool nvme_driver_first_pass_done(const nvme_driver *d) { return d->started && st().first_pass_done; }

int nvme_driver_create_sq(nvme_driver *d, uint16_t sqid, uint64_t, uint16_t, nvme_emu_qops *, nvme_emu_qops *sq_qops)
{
    nvme_emu_qops_clone(d->emu, sq_qops, sqid);
    // Keeps the caller's pointer, so sq_qops must stay alive until nvme_driver_delete_sq erases
    // the entry.
    st().sq_qops[sqid] = sq_qops;
    return 0;
}

int nvme_driver_create_cq(nvme_driver *d, uint16_t cqid, uint64_t, uint16_t, uint16_t, uint32_t, uint32_t, uint16_t,
                          nvme_emu_qops *cq_qops)
{
    nvme_emu_qops_clone(d->emu, cq_qops, cqid);
    return 0;
}

void nvme_driver_delete_sq(nvme_driver *, nvme_emu_qops *, uint16_t sqid) { st().sq_qops.erase(sqid); }
void nvme_driver_delete_cq(nvme_driver *, nvme_emu_qops *, uint16_t) {}

size_t nvme_driver_request_size(nvme_driver *) { return sizeof(nvme_driver_request); }

int nvme_driver_request_init(nvme_driver *, nvme_emu_qops *qops, nvme_driver_request *req, nvme_driver_req_cb cb,
                             void *cb_arg, uint32_t tag, memp *)
{
    // Clears the whole request, so the fields below must be set afterwards.
    memset(static_cast<void *>(req), 0, sizeof(*req));
    req->cb = cb;
    req->cb_arg = cb_arg;
    req->tag = tag;
    req->emu_req.qops = qops;
    return 0;
}

void nvme_driver_request_reset(nvme_driver_request *) {}

// Returns 0 when done at once, 1 when the callback reports the result, and a negative value when
// the request was not accepted. Busy attempts also count in io_calls.
static int fake_io(nvme_driver_request *req, const void *cmd)
{
    st().io_calls++;
    uint32_t cdw12;
    memcpy(&cdw12, static_cast<const uint8_t *>(cmd) + 48, 4);
    // CDW12 starts at byte 48 (12 * 4), and its low 16 bits hold the block count minus one: 7
    // gives 8 * 512 = 4096 bytes. Set before the switch so an inline callback sees the length.
    req->emu_req.len = ((cdw12 & 0xFFFF) + 1) * 512ull;
    switch (st().mode) {
    case fake::io_mode::done: return 0;
    case fake::io_mode::async: st().async_reqs.push_back(req); return 1;
    case fake::io_mode::busy_then_done:
        if (st().busy_left > 0) {
            st().busy_left--;
            return -3;
        }
        return 0;
    case fake::io_mode::fail: return -1;
    case fake::io_mode::inline_cb: req->cb(req->cb_arg, 0); return 1; // a blocking backend
    }
    return -1;
}

int nvme_driver_write_prp_nb(nvme_driver_request *req, const void *cmd) { return fake_io(req, cmd); }
int nvme_driver_read_prp_nb(nvme_driver_request *req, const void *cmd) { return fake_io(req, cmd); }
int nvme_driver_write_sgl_nb(nvme_driver_request *req, const void *cmd) { return fake_io(req, cmd); }
int nvme_driver_read_sgl_nb(nvme_driver_request *req, const void *cmd) { return fake_io(req, cmd); }
int nvme_driver_progress_sq(nvme_driver *, uint16_t) { return 0; } // nothing is ever held here
