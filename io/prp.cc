#include "io/prp.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "device/nvme_emu_queue.h"
#include "foundation/backtrace.h"
#include "foundation/logger.h"
#include "foundation/memp.h"
#include "io/host_copy.h"

namespace {

constexpr uint64_t PRP_ENTRY = 8;
// PRP1 carries an offset, but only a dword-aligned one.
constexpr uint64_t PRP_DWORD_MASK = 3;
constexpr uint32_t PRP_SC_INVALID_FIELD = 0x2;
constexpr uint32_t PRP_SC_INVALID_OFFSET = 0x13;
// Room for a PRP list after the data of a pool buffer.
constexpr uint64_t PRP_POOL_LIST_AREA = 1024;
// A list chained through pointer-only pages still ends; a host that loops is refused.
constexpr uint32_t PRP_MAX_LIST_HOPS = 2 * NVME_PRP_MAX_PAGES;

uint64_t page_size(const nvme_emu_qops *qops) { return 1ull << qops->page_shift; }

// Reads n list entries at list into out, following the pointer in the last slot of a list page when the
// entries go on beyond it. Returns an NVMe status.
uint32_t read_list_sync(nvme_emu_qops *qops, uint64_t list, uint32_t n, uint64_t *out)
{
    uint64_t P = page_size(qops);
    uint32_t got = 0;
    for (uint32_t hops = 0;; hops++) {
        if (hops > PRP_MAX_LIST_HOPS || (list & (PRP_ENTRY - 1))) {
            tarn_log_err("prp2 list entry with address is not Qword aligned");
            return 0x4;
        }
        uint32_t room = (uint32_t)((P - (list & (P - 1))) / PRP_ENTRY);
        uint32_t left = n - got;
        uint32_t cnt = std::min(room, left);
        if (nvme_host_copy(qops, (uint8_t *)(out + got), list, (uint64_t)cnt * PRP_ENTRY, 1))
            return 0x4;
        if (left <= room)
            return 0;
        // the last slot of a full list page points to the next list page
        got += cnt - 1;
        list = out[got];
    }
}

} // namespace

uint32_t nvme_prp_rw_short(nvme_emu_qops *qops, uint64_t prp1, uint64_t prp2, void *buf, uint64_t len, int dir)
{
    if (dir != 0 && dir != 1)
        tarn_fatal("invalid direction %d\n", dir);
    uint64_t P = page_size(qops);
    if (len > NVME_PRP_MAX_PAGES * P) {
        tarn_log_err("len %lu is bigger than 256K", (unsigned long)len);
        return 0x4;
    }
    if (prp1 & PRP_DWORD_MASK) {
        tarn_log_err("prp1 0x%lx is not dword aligned", (unsigned long)prp1);
        return PRP_SC_INVALID_FIELD;
    }
    uint8_t *local = (uint8_t *)buf;
    uint64_t first = P - (prp1 & (P - 1));
    if (len <= first)
        return nvme_host_copy(qops, local, prp1, len, dir) ? 0x4 : 0;

    if (nvme_host_copy(qops, local, prp1, first, dir))
        return 0x4;
    uint64_t rest = len - first;
    if (rest <= P) {
        if (prp2 & (P - 1)) {
            tarn_log_err("prp2 entry with offset 0x%lx not zero", (unsigned long)(prp2 & (P - 1)));
            return PRP_SC_INVALID_OFFSET;
        }
        return nvme_host_copy(qops, local + first, prp2, rest, dir) ? 0x4 : 0;
    }

    if (prp2 & (PRP_ENTRY - 1)) {
        tarn_log_err("prp2 list entry with address is not Qword aligned");
        return 0x4;
    }
    uint64_t n = (rest + P - 1) / P;
    if (n > NVME_PRP_MAX_PAGES) {
        tarn_log_err("more than 64 entries in PRP list");
        return 0x4;
    }
    uint64_t entries[NVME_PRP_MAX_PAGES];
    uint32_t st = read_list_sync(qops, prp2, (uint32_t)n, entries);
    if (st)
        return st;
    local += first;
    len = rest;
    for (uint32_t i = 0; i < n; i++) {
        if (entries[i] & (P - 1)) {
            tarn_log_err("prp list entry %d has non-zero offset", (int)i);
            return PRP_SC_INVALID_OFFSET;
        }
        uint64_t chunk = std::min(P, len);
        if (nvme_host_copy(qops, local, entries[i], chunk, dir))
            return 0x4;
        local += chunk;
        len -= chunk;
    }
    tarn_assert(len == 0, "not all length was read");
    return 0;
}

namespace {

void prp_bcopy_operation_done(void *arg, int status);

void prp_pool_release(nvme_emu_request *req)
{
    memp_free(req->memp, req->buf);
    req->buf = nullptr;
    req->aux_buf = nullptr;
}

// The list area: the data buffer when the data comes from the host (it overwrites the list only after the
// list has been used), else the auxiliary area.
uint64_t *prp_list_buf(nvme_emu_request *req)
{
    return (uint64_t *)(req->saved_dir == 1 ? req->buf : req->aux_buf);
}

// The callback that ends the transfer, and its argument.
void prp_final(nvme_emu_request *req, void (**fn)(void *, int), void **arg)
{
    if (req->user_buf) {
        *fn = prp_bcopy_operation_done;
        *arg = req;
    } else {
        *fn = req->cb;
        *arg = req->cb_arg;
    }
}

void prp_finish(nvme_emu_request *req, int status)
{
    void (*fn)(void *, int);
    void *arg;
    prp_final(req, &fn, &arg);
    fn(arg, status);
}

// One DMA per segment; only the last one signals, and the queue ends them in order.
int prp_issue_segments(nvme_emu_request *req)
{
    uint8_t *laddr = (uint8_t *)req->buf;
    for (uint32_t i = 0; i < req->iov_cnt; i++) {
        req->raddr = req->iov[i].addr;
        req->dma_len = req->iov[i].len;
        req->laddr = laddr;
        if (i + 1 == req->iov_cnt) {
            prp_final(req, &req->dma_fn, &req->dma_arg);
        } else {
            req->dma_fn = nullptr;
            req->dma_arg = nullptr;
        }
        if (nvme_emu_request_submit(req) != 1)
            return -1;
        laddr += req->iov[i].len;
    }
    return 1;
}

void prp_list_done(void *arg, int status);

// Reads the next piece of the PRP list: up to the end of the list page at seg_addr. While the list is read,
// the SGL walker's fields keep the list state: seg_idx entries collected, seg_cnt entries of this read,
// batch_cnt pages followed.
int prp_read_list_piece(nvme_emu_request *req)
{
    uint64_t P = page_size(req->qops);
    uint64_t addr = req->seg_addr;
    uint32_t room = (uint32_t)((P - (addr & (P - 1))) / PRP_ENTRY);
    uint32_t left = req->prp_list_cnt - req->seg_idx;
    req->seg_cnt = std::min(room, left);
    req->seg_last = left <= room;
    req->raddr = addr;
    req->laddr = prp_list_buf(req) + req->seg_idx;
    req->dma_len = (uint64_t)req->seg_cnt * PRP_ENTRY;
    req->dir = 1;
    req->dma_fn = prp_list_done;
    req->dma_arg = req;
    return nvme_emu_request_submit(req);
}

void prp_list_done(void *arg, int status)
{
    auto *req = (nvme_emu_request *)arg;
    // the copy-through completion reads dir: a failed write must not copy back into the caller's source
    req->dir = req->saved_dir;
    if (status) {
        tarn_log_err("error reading prp list in prp2");
        prp_finish(req, status);
        return;
    }
    uint64_t *list = prp_list_buf(req);
    req->seg_idx += req->seg_cnt;
    if (!req->seg_last) {
        // the last entry read points to the next list page
        req->seg_idx--;
        req->seg_addr = list[req->seg_idx];
        if (++req->batch_cnt > PRP_MAX_LIST_HOPS) {
            tarn_log_err("error reading prp list in prp2");
            prp_finish(req, -1);
            return;
        }
        if (prp_read_list_piece(req) != 1)
            prp_finish(req, -1);
        return;
    }

    uint64_t P = page_size(req->qops);
    // Every entry after PRP1 starts a page: one with an offset would move a whole page into the next one.
    for (uint32_t i = 0; i < req->prp_list_cnt; i++) {
        if (list[i] & (P - 1)) {
            tarn_log_err("prp list entry %d has non-zero offset", (int)i);
            req->status = PRP_SC_INVALID_OFFSET;
            prp_finish(req, PRP_SC_INVALID_OFFSET);
            return;
        }
    }
    uint64_t first = P - (req->prp1 & (P - 1));
    uint64_t t = first;
    req->iov[0] = {req->prp1, first};
    req->iov_cnt = 1;
    for (uint32_t i = 0; i < req->prp_list_cnt; i++) {
        uint64_t e = list[i];
        uint64_t l = std::min(P, req->len - t);
        auto *cur = &req->iov[req->iov_cnt - 1];
        if (e == cur->addr + cur->len) {
            cur->len += l;
        } else {
            if (req->iov_cnt == req->iov_max) {
                prp_finish(req, -1);
                return;
            }
            req->iov[req->iov_cnt++] = {e, l};
        }
        t += l;
    }
    if (req->dir == 2) {
        prp_finish(req, 0);
        return;
    }
    if (prp_issue_segments(req) != 1)
        prp_finish(req, -1);
}

void prp_bcopy_operation_done(void *arg, int status)
{
    auto *req = (nvme_emu_request *)arg;
    if (req->dir == 1)
        memcpy(req->user_buf, req->buf, req->len);
    if (req->memp)
        prp_pool_release(req);
    req->user_buf = nullptr;
    req->cb(req->cb_arg, status);
}

} // namespace

int nvme_prp_rw(nvme_emu_request *req)
{
    uint64_t P = page_size(req->qops);
    if (req->len > NVME_PRP_MAX_PAGES * P) {
        tarn_log_err("len %d is bigger than 256K", (int)req->len);
        return -1;
    }
    req->status = 6;
    req->rkey = 0;
    req->laddr = req->buf;
    if (req->prp1 & PRP_DWORD_MASK) {
        tarn_log_err("prp1 0x%lx is not dword aligned", (unsigned long)req->prp1);
        req->status = PRP_SC_INVALID_FIELD;
        prp_finish(req, PRP_SC_INVALID_FIELD); // through the copy-through completion, which releases the transfer
        return 1;
    }
    uint64_t first = P - (req->prp1 & (P - 1));

    if (req->len <= first || (req->len - first <= P && req->prp2 == req->prp1 + first)) {
        req->iov[0] = {req->prp1, req->len};
        req->iov_cnt = 1;
        if (req->dir == 2) {
            req->cb(req->cb_arg, 0);
            return 1;
        }
        return prp_issue_segments(req);
    }
    uint64_t rest = req->len - first;
    if (rest <= P) {
        // Same rule as the blocking walker: the second page starts on a page boundary.
        if (req->prp2 & (P - 1)) {
            tarn_log_err("prp2 entry with offset 0x%lx not zero", (unsigned long)(req->prp2 & (P - 1)));
            req->status = PRP_SC_INVALID_OFFSET;
            prp_finish(req, PRP_SC_INVALID_OFFSET); // through the copy-through completion, which releases the transfer
            return 1;
        }
        req->iov[0] = {req->prp1, first};
        req->iov[1] = {req->prp2, rest};
        req->iov_cnt = 2;
        if (req->dir == 2) {
            req->cb(req->cb_arg, 0);
            return 1;
        }
        return prp_issue_segments(req);
    }

    req->prp_list_cnt = (uint32_t)((rest + P - 1) / P);
    req->saved_dir = req->dir;
    if (!prp_list_buf(req))
        return -1;
    req->seg_addr = req->prp2;
    req->seg_idx = 0;
    req->batch_cnt = 0;
    int rc = prp_read_list_piece(req);
    if (rc != 1)
        req->dir = req->saved_dir;
    return rc;
}

namespace {

bool prp_needs_list(const nvme_emu_request *req)
{
    uint64_t P = page_size(req->qops);
    uint64_t first = P - (req->prp1 & (P - 1));
    return req->len > first && req->len - first > P;
}

// A deferred pool buffer arrived (on this thread).
void prp_mem_ready(void *buf, void *arg, uint64_t)
{
    auto *req = (nvme_emu_request *)arg;
    req->buf = buf;
    if (req->dir == 0) {
        // the caller's source waited in a temporary block
        void *tmp = req->user_buf;
        req->aux_buf = prp_needs_list(req) ? (uint8_t *)buf + req->len : nullptr;
        memcpy(buf, tmp, req->len);
        free(tmp);
        req->user_buf = buf; // marks the transfer as copy-through
    } else {
        req->aux_buf = nullptr;
    }
    if (nvme_prp_rw(req) != 1)
        prp_bcopy_operation_done(req, -1);
}

} // namespace

int nvme_prp_write_bcopy(nvme_emu_request *req, uint64_t prp1, uint64_t prp2, const void *src, uint64_t len)
{
    req->user_buf = const_cast<void *>(src);
    req->is_prp = 1;
    req->status = 6;
    req->len = len;
    req->prp1 = prp1;
    req->prp2 = prp2;
    req->dir = 0;
    if (!req->memp) {
        if (len > req->max_xfer || !req->buf) {
            req->user_buf = nullptr;
            return -1;
        }
        memcpy(req->buf, src, len);
        int rc = nvme_prp_rw(req);
        if (rc != 1)
            req->user_buf = nullptr;
        return rc;
    }
    // with a pool the list area is right after the data
    bool list = prp_needs_list(req);
    memp_req *handle = nullptr;
    errno = 0;
    void *b = memp_alloc(req->memp, len + (list ? PRP_POOL_LIST_AREA : 0), req, prp_mem_ready, &handle,
                         req->thread_idx);
    if (!b) {
        if (errno != 0) {
            req->user_buf = nullptr;
            return -1;
        }
        void *tmp = malloc(len ? len : 1);
        if (!tmp) {
            memp_cancel(req->memp, handle, req->thread_idx);
            req->user_buf = nullptr;
            return -1;
        }
        memcpy(tmp, src, len);
        req->user_buf = tmp;
        return 1;
    }
    req->buf = b;
    req->aux_buf = list ? (uint8_t *)b + len : nullptr;
    memcpy(b, src, len);
    int rc = nvme_prp_rw(req);
    if (rc != 1) {
        prp_pool_release(req);
        req->user_buf = nullptr;
    }
    return rc;
}

int nvme_prp_read_bcopy(nvme_emu_request *req, uint64_t prp1, uint64_t prp2, void *dst, uint64_t len)
{
    req->user_buf = dst;
    req->is_prp = 1;
    req->status = 6;
    req->len = len;
    req->prp1 = prp1;
    req->prp2 = prp2;
    req->dir = 1;
    if (!req->memp) {
        if (len > req->max_xfer || !req->buf) {
            req->user_buf = nullptr;
            return -1;
        }
    } else {
        // the list is read into the data buffer, so no list area
        errno = 0;
        void *b = memp_alloc(req->memp, len, req, prp_mem_ready, nullptr, req->thread_idx);
        if (!b) {
            if (errno == 0)
                return 1;
            req->user_buf = nullptr;
            return -1;
        }
        req->buf = b;
        req->aux_buf = nullptr;
    }
    int rc = nvme_prp_rw(req);
    if (rc != 1) {
        if (req->memp)
            prp_pool_release(req);
        req->user_buf = nullptr;
    }
    return rc;
}
