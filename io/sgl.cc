/*
 * Walks an NVMe SGL, which describes where a transfer's data lies in host memory, and moves that
 * data to or from a local buffer. The blocking forms copy as they go and return an NVMe status.
 * The asynchronous forms share one state machine kept in the request: sgl_walk starts it, each DMA
 * completion enters sgl_data_ready, and descriptor batches read into aux_buf are consumed by
 * sgl_batch_arrived, which issues data DMAs or the next read. Failures are recorded in
 * req->status, and sgl_end holds back the callback until no DMA is outstanding.
 */
#include "io/sgl.h"

#include <string.h>

#include <algorithm>

#include "device/nvme_emu_queue.h"
#include "foundation/logger.h"
#include "io/host_copy.h"

namespace {

// COLLECT, MOVE and FROM_HOST are fixed by sgl_walk for the whole walk, while FINAL and BATCH
// change as DMAs are issued and tell sgl_data_ready what a completion means.
enum : uint8_t {
    SGL_F_FINAL = 1 << 0,     // the final data DMA is issued
    SGL_F_COLLECT = 1 << 1,   // collect host segments
    SGL_F_MOVE = 1 << 2,      // move data
    SGL_F_BATCH = 1 << 3,     // a descriptor batch is being read
    SGL_F_FROM_HOST = 1 << 4, // data comes from the host
};

// NVMe generic status codes. The blocking forms return them and the asynchronous walk stores them
// in req->status, where 0 means that nothing has failed so far.
enum : uint32_t {
    SC_DATA_TRANSFER_ERROR = 0x04,
    SC_INTERNAL = 0x06,
    SC_INVALID_SGL_SEG_DESCRIPTOR = 0x0D,
    SC_INVALID_NUM_SGL_DESCIRPTORS = 0x0E,
    SC_DATA_SGL_LENGTH_INVALID = 0x0F,
    SC_SGL_DESCRIPTOR_TYPE_INVALID = 0x11,
};

constexpr uint32_t SGL_DESC_SIZE = 16;

// A descriptor decoded into local fields; key stays 0 unless the type is keyed.
struct sgl_desc {
    uint64_t addr;
    uint32_t len;
    uint32_t key;
    uint8_t type;
    uint8_t subtype;
};

// The bytes are copied out with memcpy because p need not be aligned. The last byte holds the type
// in its high nibble and the subtype in its low one.
sgl_desc sgl_parse(const void *p)
{
    const uint8_t *b = (const uint8_t *)p;
    sgl_desc d;
    memcpy(&d.addr, b, 8);
    memcpy(&d.len, b + 8, 4);
    d.type = b[15] >> 4;
    d.subtype = b[15] & 0xf;
    d.key = 0;
    if (d.type == NVME_SGL_TYPE_KEYED_DATA_BLOCK) {
        // A keyed descriptor has a 3-byte length followed by a 4-byte key, so the fourth byte
        // loaded into len is really the first byte of the key and must be masked off.
        d.len &= 0xffffff;
        memcpy(&d.key, b + 11, 4);
    }
    return d;
}

// Tests the last byte rather than the end, so a range that finishes exactly at the top of the
// address space is accepted: 0xfffffffffffff000 with length 0x1000 passes, with 0x1001 it wraps.
// An empty range does not wrap.
bool sgl_wraps(uint64_t addr, uint64_t len) { return len && addr + len - 1 < addr; }

} // namespace

// Handles exactly one keyed descriptor and passes its key to the copy. Every check comes before
// the copy, so a refused descriptor moves no data.
uint32_t nvme_sgl_rw(nvme_emu_qops *qops, const void *sgl, void *buf, uint64_t len, int dir)
{
    sgl_desc d = sgl_parse(sgl);
    if (d.type != NVME_SGL_TYPE_KEYED_DATA_BLOCK || d.subtype != NVME_SGL_SUBTYPE_ADDRESS) {
        tarn_log_err("sgl descriptor type 0x%x subtype 0x%x is not supported", d.type, d.subtype);
        return SC_SGL_DESCRIPTOR_TYPE_INVALID;
    }
    if (dir != 0 && dir != 1) {
        tarn_log_err("invalid sgl direction %d", dir);
        return SC_INTERNAL;
    }
    // The descriptor may be longer than the transfer, in which case just the first len bytes are
    // used; a shorter one is refused. The wrap check therefore covers len, not d.len.
    if (len > d.len || sgl_wraps(d.addr, len)) {
        tarn_log_err("sgl length %u does not cover the transfer length %lu", d.len, (unsigned long)len);
        return SC_DATA_SGL_LENGTH_INVALID;
    }
    if (nvme_host_copy(qops, (uint8_t *)buf, d.addr, len, dir, d.key))
        return SC_DATA_TRANSFER_ERROR;
    return 0;
}

namespace {

constexpr uint32_t SGL_SYNC_BATCH = 256; // descriptors read per synchronous copy

// State of one blocking walk. done counts bytes copied and never passes len; total counts bytes
// described and may exceed it, which is how the caller tells a short SGL from one with room to
// spare.
struct sgl_sync_walk {
    nvme_emu_qops *qops;
    uint8_t *buf;
    uint64_t len;
    int dir;
    uint64_t done = 0;
    uint64_t total = 0;

    uint32_t data_block(const sgl_desc &d)
    {
        if (sgl_wraps(d.addr, d.len))
            return SC_DATA_SGL_LENGTH_INVALID;
        total += d.len;
        // Clips the block to what is left of the transfer. With len 4096 and two blocks of 3000,
        // the chunks are 3000 and 1096, and total ends at 6000. Blocks after that give a chunk of
        // 0 and are still checked and counted.
        uint64_t chunk = std::min<uint64_t>(d.len, len - done);
        if (chunk && nvme_host_copy(qops, buf + done, d.addr, chunk, dir))
            return SC_DATA_TRANSFER_ERROR;
        done += chunk;
        return 0;
    }
};

} // namespace

// Follows segments in a loop instead of recursing, so a long chain costs no stack. Data is copied
// as descriptors are met, so an error found late in the list can leave part of the transfer
// already moved.
uint32_t nvme_sgl_rw_blocking(nvme_emu_qops *qops, const void *sgl, void *buf, uint64_t len, int dir)
{
    sgl_desc d = sgl_parse(sgl);
    if (d.type == NVME_SGL_TYPE_KEYED_DATA_BLOCK)
        return nvme_sgl_rw(qops, sgl, buf, len, dir);
    if (dir != 0 && dir != 1) {
        tarn_log_err("invalid sgl direction %d", dir);
        return SC_INTERNAL;
    }
    sgl_sync_walk w{qops, (uint8_t *)buf, len, dir};
    // The descriptor in the command itself counts towards the limit, which also bounds a chain of
    // segments that loops back on itself.
    uint32_t count = 1;
    if (d.type == NVME_SGL_TYPE_DATA_BLOCK) {
        if (uint32_t st = w.data_block(d))
            return st;
    } else if (d.type == NVME_SGL_TYPE_SEGMENT || d.type == NVME_SGL_TYPE_LAST_SEGMENT) {
        sgl_desc seg = d;
        bool more = true;
        while (more) {
            more = false;
            if (seg.len == 0 || seg.len % SGL_DESC_SIZE)
                return SC_INVALID_SGL_SEG_DESCRIPTOR;
            if (sgl_wraps(seg.addr, seg.len))
                return SC_DATA_SGL_LENGTH_INVALID;
            bool last_seg = seg.type == NVME_SGL_TYPE_LAST_SEGMENT;
            uint32_t n = seg.len / SGL_DESC_SIZE;
            uint8_t batch[SGL_SYNC_BATCH * SGL_DESC_SIZE];
            // Reads the segment in pieces that fit the stack buffer: 600 descriptors come as 256,
            // 256 and 88. Setting more ends this loop too, since the rest of the walk belongs to
            // the next segment.
            for (uint32_t idx = 0; idx < n && !more;) {
                uint32_t cnt = std::min(n - idx, SGL_SYNC_BATCH);
                if (nvme_host_copy(qops, batch, seg.addr + (uint64_t)idx * SGL_DESC_SIZE,
                                   (uint64_t)cnt * SGL_DESC_SIZE, 1))
                    return SC_DATA_TRANSFER_ERROR;
                for (uint32_t i = 0; i < cnt; i++) {
                    sgl_desc e = sgl_parse(batch + (uint64_t)i * SGL_DESC_SIZE);
                    idx++;
                    if (++count > NVME_SGL_MAX_DESCRIPTORS)
                        return SC_INVALID_NUM_SGL_DESCIRPTORS;
                    if (e.type == NVME_SGL_TYPE_DATA_BLOCK) {
                        if (uint32_t st = w.data_block(e))
                            return st;
                    } else if (e.type == NVME_SGL_TYPE_SEGMENT || e.type == NVME_SGL_TYPE_LAST_SEGMENT) {
                        // idx has already been advanced, so it equals n just for the final entry,
                        // the one place where a segment may link to another.
                        if (idx != n)
                            return SC_INVALID_NUM_SGL_DESCIRPTORS;
                        // A last segment promises that no further segment follows, so a link
                        // inside it is an error.
                        if (last_seg)
                            return SC_INVALID_SGL_SEG_DESCRIPTOR;
                        seg = e;
                        more = true;
                        break;
                    } else {
                        return SC_SGL_DESCRIPTOR_TYPE_INVALID;
                    }
                }
            }
        }
    } else {
        return SC_SGL_DESCRIPTOR_TYPE_INVALID;
    }
    // Judged on the bytes described, after the whole list has been walked; an SGL that is too
    // short fails even though its data was copied.
    return w.total >= len ? 0u : (uint32_t)SC_DATA_SGL_LENGTH_INVALID;
}

namespace {

// The walk keeps its descriptor count in prp_list_cnt, which PRP walks alone use otherwise.
uint32_t &sgl_desc_count(nvme_emu_request *req) { return req->prp_list_cnt; }

bool sgl_dma_in_flight(const nvme_emu_request *req) { return req->comp.count != 0; }

void sgl_data_ready(void *arg, int status);

// Descriptor reads and data DMAs share one completion function, which tells them apart by the
// flags, so these must be set before the submit.
int sgl_submit(nvme_emu_request *req)
{
    req->dma_fn = sgl_data_ready;
    req->dma_arg = req;
    return nvme_emu_request_submit(req);
}

// Ends the walk with one callback, once none of its DMAs is outstanding; otherwise the next completion ends
// it (the status, or the final flag, tells it how).
void sgl_end(nvme_emu_request *req, bool ok)
{
    // Keeps a more specific status if one is already recorded.
    if (!ok && !req->status)
        req->status = SC_INTERNAL;
    if (sgl_dma_in_flight(req)) {
        req->sgl_flags |= SGL_F_FINAL;
        return;
    }
    // The callback is the last use of req here, and the callers return straight after sgl_end
    // without touching it.
    req->cb(req->cb_arg, ok ? 0 : -1);
}

void sgl_end_check(nvme_emu_request *req)
{
    if (req->status) {
        sgl_end(req, false);
    } else if (req->sgl_total >= req->len) {
        sgl_end(req, true);
    } else {
        req->status = SC_DATA_SGL_LENGTH_INVALID;
        sgl_end(req, false);
    }
}

// What one data block led to: err has left a status in the request, none lets the walk continue,
// issued means a DMA was submitted, and complete means enough segments were collected with no DMA
// for this block.
enum class blk { err, none, issued, complete };

// Records the block, moves it, or both, depending on the mode. last says that no descriptor
// follows, which makes its DMA the final one even if the SGL falls short of the transfer.
blk sgl_process_data_block(nvme_emu_request *req, const sgl_desc &d, bool last)
{
    if (sgl_wraps(d.addr, d.len)) {
        req->status = SC_DATA_SGL_LENGTH_INVALID;
        return blk::err;
    }
    if (d.len == 0)
        return blk::none;
    // saturating: only compared with the transfer length
    uint64_t total = (uint64_t)req->sgl_total + d.len;
    req->sgl_total = (decltype(req->sgl_total))std::min<uint64_t>(total, (decltype(req->sgl_total))~0ull);

    bool complete = false;
    if (req->sgl_flags & SGL_F_COLLECT) {
        if (req->iov_cnt == req->iov_max) {
            req->status = SC_INTERNAL;
            return blk::err;
        }
        // The full descriptor length is stored, not the clipped one, so the collected segments can
        // add up to more than req->len.
        req->iov[req->iov_cnt++] = {d.addr, d.len};
        complete = req->sgl_total >= req->len;
    }
    if (req->sgl_flags & SGL_F_MOVE) {
        uint64_t chunk = std::min<uint64_t>(d.len, req->len - req->sgl_done);
        if (chunk == 0)
            return complete ? blk::complete : blk::none;
        uint64_t at = req->sgl_done;
        req->sgl_done += chunk;
        req->sgl_flags &= ~SGL_F_BATCH;
        // Checked before the submit, so that no DMA reaches beyond max_xfer bytes of the local
        // buffer.
        if (req->sgl_done > req->max_xfer) {
            req->status = SC_DATA_SGL_LENGTH_INVALID;
            return blk::err;
        }
        if (last || req->sgl_done == req->len)
            req->sgl_flags |= SGL_F_FINAL;
        req->raddr = d.addr;
        req->laddr = (uint8_t *)req->buf + at;
        req->dma_len = chunk;
        // Taken from the flag because sgl_read_batch overwrites req->dir with 1 for its own reads.
        req->dir = (req->sgl_flags & SGL_F_FROM_HOST) ? 1 : 0;
        if (sgl_submit(req) != 1) {
            req->sgl_flags &= ~SGL_F_FINAL;
            req->status = SC_DATA_TRANSFER_ERROR;
            return blk::err;
        }
        return blk::issued;
    }
    return complete ? blk::complete : blk::none;
}

bool sgl_read_batch(nvme_emu_request *req)
{
    // As many descriptors as fit in aux_buf, up to the end of the segment. With room for 256 and a
    // segment of 600, successive calls read 256, 256 and 88.
    uint64_t count = std::min<uint64_t>(req->aux_size / SGL_DESC_SIZE, req->seg_cnt - req->seg_idx);
    if (count == 0 || !req->aux_buf) {
        req->status = SC_INTERNAL;
        return false;
    }
    req->sgl_flags |= SGL_F_BATCH;
    req->batch_cnt = (uint32_t)count;
    req->dir = 1;
    req->raddr = req->seg_addr + (uint64_t)SGL_DESC_SIZE * req->seg_idx;
    req->laddr = req->aux_buf;
    req->dma_len = count * SGL_DESC_SIZE;
    if (sgl_submit(req) != 1) {
        req->sgl_flags &= ~SGL_F_BATCH;
        req->status = SC_DATA_TRANSFER_ERROR;
        return false;
    }
    return true;
}

bool sgl_start_segment(nvme_emu_request *req, const sgl_desc &d)
{
    if (d.len == 0 || d.len % SGL_DESC_SIZE) {
        req->status = SC_INVALID_SGL_SEG_DESCRIPTOR;
        return false;
    }
    if (sgl_wraps(d.addr, d.len)) {
        req->status = SC_DATA_SGL_LENGTH_INVALID;
        return false;
    }
    req->seg_addr = d.addr;
    req->seg_cnt = d.len / SGL_DESC_SIZE;
    req->seg_idx = 0;
    req->batch_cnt = 0;
    // Remembered for sgl_batch_arrived, which refuses a further link from a last segment.
    req->seg_last = d.type == NVME_SGL_TYPE_LAST_SEGMENT;
    return sgl_read_batch(req);
}

void sgl_batch_arrived(nvme_emu_request *req)
{
    req->sgl_flags &= ~SGL_F_BATCH;
    const uint8_t *batch = (const uint8_t *)req->aux_buf;
    uint32_t cnt = req->batch_cnt;
    for (uint32_t i = 0; i < cnt; i++) {
        req->batch_next = (void *)(batch + (uint64_t)SGL_DESC_SIZE * (i + 1));
        // A local copy, which matters for a segment link: starting the next segment reads new
        // descriptors over this batch in aux_buf.
        sgl_desc d = sgl_parse(batch + (uint64_t)SGL_DESC_SIZE * i);
        req->seg_idx++;
        if (++sgl_desc_count(req) > NVME_SGL_MAX_DESCRIPTORS) {
            req->status = SC_INVALID_NUM_SGL_DESCIRPTORS;
            sgl_end(req, false);
            return;
        }
        bool last = req->seg_idx == req->seg_cnt;
        switch (d.type) {
        case NVME_SGL_TYPE_DATA_BLOCK:
            switch (sgl_process_data_block(req, d, last)) {
            case blk::err:
                sgl_end(req, false);
                return;
            case blk::complete:
                sgl_end_check(req);
                return;
            case blk::issued:
                // With the final DMA issued, its completion ends the walk; the remaining
                // descriptors are not looked at.
                if (req->sgl_flags & SGL_F_FINAL)
                    return;
                break;
            case blk::none:
                break;
            }
            break;
        case NVME_SGL_TYPE_SEGMENT:
        case NVME_SGL_TYPE_LAST_SEGMENT:
            if (!last) {
                req->status = SC_INVALID_NUM_SGL_DESCIRPTORS;
                sgl_end(req, false);
                return;
            }
            if (req->seg_last) {
                req->status = SC_INVALID_SGL_SEG_DESCRIPTOR;
                sgl_end(req, false);
                return;
            }
            if (!sgl_start_segment(req, d))
                sgl_end(req, false);
            return;
        default:
            req->status = SC_SGL_DESCRIPTOR_TYPE_INVALID;
            sgl_end(req, false);
            return;
        }
    }
    // Reached when the segment ends without a final DMA, for example on a zero-length last block.
    // Earlier data DMAs may still be running, and sgl_end then leaves the callback to their
    // completion.
    if (req->seg_idx == req->seg_cnt) {
        sgl_end_check(req);
        return;
    }
    if (!sgl_read_batch(req))
        sgl_end(req, false);
}

void sgl_data_ready(void *arg, int status)
{
    auto *req = (nvme_emu_request *)arg;
    // The walk had already failed while DMAs were outstanding; its first status is kept and this
    // completion's own result is ignored.
    if (req->status) {
        sgl_end(req, false);
        return;
    }
    if (status) {
        req->status = SC_DATA_TRANSFER_ERROR;
        sgl_end(req, false);
        return;
    }
    if (req->sgl_flags & SGL_F_BATCH) {
        sgl_batch_arrived(req);
        return;
    }
    if (req->sgl_flags & SGL_F_FINAL)
        sgl_end_check(req);
    // else an intermediate data DMA: the walk goes on
}

// Resets the walk state and handles the command's own descriptor. It returns 1 even on failure:
// errors arrive through the callback, which may run before this returns. Keyed descriptors are
// refused here, unlike in the blocking forms.
int sgl_walk(nvme_emu_request *req, uint8_t mode)
{
    req->sgl_flags = mode | (req->dir == 1 ? SGL_F_FROM_HOST : 0);
    req->status = 0;
    req->iov_cnt = 0;
    req->sgl_total = 0;
    req->sgl_done = 0;
    req->rkey = 0;
    sgl_desc_count(req) = 1;
    sgl_desc d = sgl_parse(req->sgl);
    switch (d.type) {
    case NVME_SGL_TYPE_DATA_BLOCK:
        // A lone data block is the whole list, hence last is true.
        switch (sgl_process_data_block(req, d, true)) {
        case blk::issued:
            break;
        case blk::err:
            sgl_end(req, false);
            break;
        case blk::none:
        case blk::complete:
            sgl_end_check(req);
            break;
        }
        break;
    case NVME_SGL_TYPE_SEGMENT:
    case NVME_SGL_TYPE_LAST_SEGMENT:
        if (!sgl_start_segment(req, d))
            sgl_end(req, false);
        break;
    default:
        req->status = SC_SGL_DESCRIPTOR_TYPE_INVALID;
        sgl_end(req, false);
        break;
    }
    return 1;
}

} // namespace

int nvme_sgl_rw_nb(nvme_emu_request *req) { return sgl_walk(req, SGL_F_MOVE); }

// Fills req->iov with the host segments and moves no payload; descriptor segments are still read
// by DMA.
int nvme_sgl_rw_iov_nb(nvme_emu_request *req) { return sgl_walk(req, SGL_F_COLLECT); }

// Needs both a free iov entry for each non-empty block and a local buffer for the data.
int nvme_sgl_rw_iov_data_nb(nvme_emu_request *req) { return sgl_walk(req, SGL_F_COLLECT | SGL_F_MOVE); }
