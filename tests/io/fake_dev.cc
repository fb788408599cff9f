/*
 * Emulates host memory and one DMA queue inside a single global state. A submit makes room in the
 * queue and records the DMA; fake_dev_progress later copies the data and calls a request's
 * completion once its count of signalled DMAs reaches zero. The synchronous read and write calls
 * copy at once and leave the queue alone. Tests set faults and read the records through
 * fake_dev(), after fake_dev_reset, which replaces the whole state and sizes host memory.
 */
#include "tests/io/fake_dev.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace {

fake_dev_state g_state;

bool host_range_ok(uint64_t addr, uint64_t len)
{
    auto &s = g_state;
    // The addr + len >= addr test rejects a range that wraps past 2^64, which would otherwise pass
    // the upper bound.
    return len > 0 && addr >= s.HOST_BASE && addr + len >= addr && addr + len <= s.HOST_BASE + s.host.size();
}

void execute(const fake_dma_op &op, int *status)
{
    auto &s = g_state;
    s.executed++;
    // The ordinal counts from 1, so 0 leaves the fault off. A failed DMA copies nothing but still
    // counts and is listed in done.
    bool fail = (s.fail_dma_at && s.executed == s.fail_dma_at) || !host_range_ok(op.raddr, op.len) || !op.laddr;
    if (!fail) {
        uint8_t *h = fake_host(op.raddr);
        if (op.dir == 1)
            memcpy(op.laddr, h, op.len);
        else
            memcpy(h, op.laddr, op.len);
    }
    s.done.push_back(op);
    *status = fail ? -1 : 0;
}

} // namespace

fake_dev_state &fake_dev() { return g_state; }

void fake_dev_reset(uint64_t host_bytes)
{
    g_state = fake_dev_state();
    g_state.host.assign(host_bytes, 0);
}

uint8_t *fake_host(uint64_t addr) { return g_state.host.data() + (addr - g_state.HOST_BASE); }

void fake_qops_init(nvme_emu_qops *qops, uint32_t page_shift, uint32_t qid)
{
    memset(qops, 0, sizeof(*qops));
    qops->qid = qid;
    qops->page_shift = page_shift;
}

int fake_dev_progress()
{
    auto &s = g_state;
    int n = 0;
    // only what was issued before this call; DMAs issued by its callbacks wait for the next one
    size_t batch = s.queued.size();
    while (!s.queued.empty() && batch--) {
        // Copied and removed first: a completion callback may submit again, and push_back can move
        // the vector's storage.
        fake_dma_op op = s.queued.front();
        s.queued.erase(s.queued.begin());
        int st;
        execute(op, &st);
        n++;
        if (!op.signalled) {
            if (st)
                s.pending_unsignalled_error = true;
            continue;
        }
        // An unsignalled DMA has no completion of its own, so its error falls on the next
        // signalled one in queue order.
        if (s.pending_unsignalled_error) {
            st = -1;
            s.pending_unsignalled_error = false;
        }
        kest_dma_comp *comp = &op.req->comp;
        // the first error among the DMAs of one count is the one reported
        int &err = s.first_err[comp];
        if (st && !err)
            err = st;
        comp->count--;
        if (comp->count == 0) {
            // The error is copied and the entry erased before the callback, which may reuse the
            // request and start a new count at the same address.
            int e = err;
            s.first_err.erase(comp);
            comp->func(comp, e);
        }
    }
    return n;
}

extern "C" {

size_t nvme_emu_request_size(void) { return sizeof(nvme_emu_request); }

int nvme_emu_request_init(nvme_emu_qops *qops, nvme_emu_request *req)
{
    // The extra entry covers a buffer that starts inside a page: 1 MiB at shift 12 gives 257,
    // while 8 KiB gives 3 and is raised to 128.
    req->iov_max = std::max<uint32_t>((uint32_t)(req->max_xfer >> qops->page_shift) + 1, 128);
    req->iov = (nvme_emu_iov *)calloc(req->iov_max, sizeof(nvme_emu_iov));
    if (!req->iov)
        return -1;
    req->comp.func = kest_emu_dma_cb;
    return 0;
}

void nvme_emu_request_reset(nvme_emu_request *req)
{
    free(req->iov);
    req->iov = nullptr;
}

void kest_emu_dma_cb(struct kest_dma_comp *comp, int status)
{
    auto *req = (nvme_emu_request *)((uint8_t *)comp - offsetof(nvme_emu_request, comp));
    req->dma_fn(req->dma_arg, status ? -1 : 0);
}

int nvme_emu_request_submit(nvme_emu_request *req)
{
    auto &s = g_state;
    // Counted before room is made: otherwise an earlier DMA of this request, finishing in the loop
    // below, could bring the count to zero and run the callback too soon.
    if (req->dma_fn)
        req->comp.count++;
    // With 64 slots this runs once 60 DMAs are queued, so four stay free; send_slots must be above
    // 4 for the loop to end.
    while (s.send_slots - (uint32_t)s.queued.size() <= 4) {
        s.progress_in_submit++;
        fake_dev_progress();
    }
    s.submits++;
    if ((s.refuse_submit_at && s.submits == s.refuse_submit_at) || (req->dir != 0 && req->dir != 1)) {
        if (req->dma_fn)
            req->comp.count--;
        return -1;
    }
    s.queued.push_back({req, req->dir, req->raddr, req->laddr, req->dma_len, req->rkey, req->dma_fn != nullptr});
    return 1;
}

int nvme_emu_dma_read(nvme_emu_qops *qops, void *dst, uint64_t raddr, size_t len, uint32_t rkey)
{
    auto &s = g_state;
    // Recorded before the checks, so refused copies appear too.
    s.sync_copies++;
    s.sync_max_len = std::max<uint64_t>(s.sync_max_len, len);
    s.sync_keys.push_back(rkey);
    if (len > KEST_EMU_MAX_BCOPY || (s.fail_sync_at && s.sync_copies == s.fail_sync_at) || !host_range_ok(raddr, len))
        return -1;
    memcpy(dst, fake_host(raddr), len);
    return 0;
}

int nvme_emu_dma_write(nvme_emu_qops *qops, const void *src, uint64_t raddr, size_t len, uint32_t rkey)
{
    auto &s = g_state;
    s.sync_copies++;
    s.sync_max_len = std::max<uint64_t>(s.sync_max_len, len);
    s.sync_keys.push_back(rkey);
    if (len > KEST_EMU_MAX_BCOPY || (s.fail_sync_at && s.sync_copies == s.fail_sync_at) || !host_range_ok(raddr, len))
        return -1;
    memcpy(fake_host(raddr), src, len);
    return 0;
}

void nvme_emu_qops_clone(struct nvme_emu_dev *dev, nvme_emu_qops *dst, uint32_t qid)
{
    memset(dst, 0, sizeof(*dst));
    dst->qid = qid;
    dst->page_shift = 12;
    dst->dev = dev;
}

int nvme_emu_create_sq(nvme_emu_dev *dev, const nvme_emu_sq_desc *desc, nvme_emu_qops *qops)
{
    if (g_state.fail_create_sq && (int)desc->sqid == g_state.fail_create_sq)
        return -1;
    return 0;
}

void nvme_emu_delete_sq(nvme_emu_qops *qops, uint32_t sqid) { g_state.deleted_sqs.push_back((int)sqid); }

int nvme_emu_create_cq(nvme_emu_dev *dev, nvme_emu_qops *qops, const nvme_emu_cq_desc *desc) { return 0; }

int nvme_emu_delete_cq(nvme_emu_qops *qops, uint32_t cqid)
{
    g_state.deleted_cqs.push_back((int)cqid);
    return 0;
}

} // extern "C"
