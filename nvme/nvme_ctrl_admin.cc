// Admin command set: queues, Identify, log pages, features, Abort and asynchronous events.
#include <algorithm>
#include <new>
#include <vector>

#include <kest.h>
#include "device/nvme_emu_dev.h"
#include "device/nvme_emu_queue.h"
#include "device/nvme_regs.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "io/nvme_emu_io_driver.h"
#include "io/prp.h"
#include "nvme/fw.h"
#include "nvme/nvme_ctrl_priv.h"
#include "nvme/nvme_rpc_tunnel.h"
#include "nvme/nvme_spdk_subsystem.h"

namespace {

// Runs the admin commands of the emulated controller: nvme_ctrl_admin_cmd picks a handler by
// opcode, and the handler's status either completes the command or, as NVME_ST_PENDING, leaves
// that to a later callback or hand-over. Handlers that return data build a zeroed page on their
// stack and send it through the command's PRPs. Namespace records and the changed list are read
// under ns_lock, the event words and the held event request under ctrl_lock. An event goes out
// when its bit is configured, raised and unmasked and a request is held; it then stays masked
// until the host reads the matching log page or a quirk lifts the mask. nvme_ctrl_reset_features
// and nvme_ctrl_fill_id_ctrl set up values that the feature and Identify handlers report.
constexpr size_t kPage = 4096;
// Once per process.
std::atomic<bool> aen_quirk_warn;
std::atomic<bool> log_page_quirk_warn;

// Starts the copy to the host and turns its result into a command status. The callers pass stack
// buffers that are gone once they return, so this relies on nvme_prp_write_bcopy having no more
// need of buf when it returns, even with the transfer still in flight.
uint16_t send_to_host(nvme_req *req, uint64_t prp1, uint64_t prp2, const void *buf, uint64_t len)
{
    nvme_emu_request *er = &nvme_req_dreq(req)->emu_req;
    // The callback and its argument are set before the copy starts, because a transfer left in
    // flight completes the command through them.
    er->cb = nvme_io_req_completion;
    er->cb_arg = req;
    int rc = nvme_prp_write_bcopy(er, prp1, prp2, buf, len);
    // 1 means the callback will finish the command, so no completion may be posted from here. 0
    // means the data is already delivered; other values become an internal error without DNR,
    // which lets the host retry.
    if (rc == 1)
        return NVME_ST_PENDING;
    return rc == 0 ? NVME_ST_OK : NVME_ST_INTERNAL_RETRY;
}

uint16_t send_to_host(nvme_req *req, const void *buf, uint64_t len)
{
    return send_to_host(req, sqe_prp1(req), sqe_prp2(req), buf, len);
}

// Readers for handlers that get the raw 64-byte SQE: NSID at byte 4, the PRPs at 24 and 32, CDW10
// at 40.
uint32_t cmd_nsid(const void *cmd) { return nvme_rd32(cmd, 4); }
uint32_t cmd_cdw10(const void *cmd) { return nvme_rd32(cmd, 40); }
uint64_t cmd_prp1(const void *cmd) { return nvme_rd64(cmd, 24); }
uint64_t cmd_prp2(const void *cmd) { return nvme_rd64(cmd, 32); }

// Both 0 and the broadcast value 0xFFFFFFFF address the controller as a whole, so controller-wide
// features and logs accept either and refuse other NSIDs.
bool nsid_is_specific(uint32_t nsid) { return nsid != 0 && nsid != 0xFFFFFFFFu; }

// Fills a fixed-width Identify string: padded with spaces, without a terminator, cut at len. "1.0"
// in 8 bytes becomes three characters and five spaces.
void pad_copy(uint8_t *dst, const char *src, size_t len)
{
    memset(dst, ' ', len);
    size_t n = strnlen(src, len);
    memcpy(dst, src, n);
}

// Queue sizes travel as 16-bit entry counts, so 65535 entries (MQES 65534) is the most a queue can have.
constexpr unsigned kMaxMqes = 0xFFFE;

// The limit is zero-based, like the size field in the commands, so compare it before adding 1. The
// largest passing value, 0xFFFE, makes 65535 entries and still fits the uint16_t given to the
// driver; 0xFFFF would make 65536 and wrap to 0.
unsigned cap_mqes(nvme_ctrl *ctrl) { return std::min(nvme_reg_cap_mqes(ctrl->dev->bar.curr.cap), kMaxMqes); }

// Validates everything before allocating, then enters the queue in ctrl->cqs after the driver has
// accepted it, so a failure leaves the slot empty and the host can try the same id again.
uint16_t create_cq(nvme_ctrl *ctrl, nvme_req *req)
{
    uint32_t cdw10 = sqe_cdw10(req), cdw11 = sqe_cdw11(req);
    // CDW10 carries the id in its low half and the zero-based size in its high half: 0x003F0001 is
    // queue 1 with 64 entries.
    uint32_t qid = cdw10 & 0xFFFF, qsize = cdw10 >> 16, iv = cdw11 >> 16;
    // Id 0 is the admin queue, which lives outside this table. An occupied slot is refused because
    // overwriting it would lose the existing queue.
    if (qid == 0 || qid >= ctrl->num_queues || ctrl->cqs[qid]) {
        tarn_log_err("cqid %d failed cqid check", qid);
        return NVME_ST_QID_INVALID;
    }
    if (qsize == 0 || qsize > cap_mqes(ctrl)) {
        tarn_log_err("qsize %d is incorrect", qsize);
        return NVME_ST_QUEUE_SIZE;
    }
    if (iv > ctrl->num_queues)
        return NVME_ST_INVALID_VECTOR;
    // Bit 0 says that the ring is physically contiguous. It has to be set, since PRP1 is used as
    // the address of the ring itself and not of a PRP list.
    if (!(cdw11 & 1))
        return NVME_ST_INVALID_FIELD;
    uint64_t base = sqe_prp1(req);
    if (base == 0)
        return NVME_ST_INVALID_FIELD;
    if (base & (ctrl->page_size - 1))
        return NVME_ST_PRP_OFFSET;
    auto *cq = new (std::nothrow) nvme_cq();
    if (!cq)
        return NVME_ST_INTERNAL;
    // The host starts with a zeroed ring, so entries of the first pass must carry phase 1 to look
    // new.
    cq->phase = 1;
    cq->cqid = static_cast<uint16_t>(qid);
    cq->vector = static_cast<uint16_t>(iv);
    cq->size = qsize + 1;
    cq->base = base;
    cq->ctrl = ctrl;
    cq->pg_index = -1;
    // The coalescing values current at this moment go into the queue; Set Features 08h just stores
    // new ones, which reach a CQ here. The last value is CDW11 bit 1, the interrupt enable.
    if (nvme_driver_create_cq(ctrl->driver, cq->cqid, cq->base, static_cast<uint16_t>(cq->size), cq->vector,
                              static_cast<uint32_t>(ctrl->coalescing_time), ctrl->coalescing_count,
                              static_cast<uint16_t>((cdw11 >> 1) & 1), &cq->qops) != 0) {
        delete cq;
        return NVME_ST_INTERNAL;
    }
    ctrl->cqs[qid] = cq;
    // From the first I/O queue on, Set Features 07h is answered with a command sequence error.
    ctrl->num_queues_settable = 0;
    return NVME_ST_OK;
}

// The CQ must exist before an SQ can name it. This function does not enter the SQ in ctrl->sqs
// itself: nvme_sq_init gets the record and the ids. If that fails, the record still belongs to
// this function and is deleted here.
uint16_t create_sq(nvme_ctrl *ctrl, nvme_req *req)
{
    uint32_t cdw10 = sqe_cdw10(req), cdw11 = sqe_cdw11(req);
    uint32_t qid = cdw10 & 0xFFFF, qsize = cdw10 >> 16, cqid = cdw11 >> 16;
    uint64_t base = sqe_prp1(req);
    if (qid == 0 || cqid == 0 || cqid >= ctrl->num_queues || qid >= ctrl->num_queues || ctrl->sqs[qid])
        return NVME_ST_QID_INVALID;
    // A CQ id within range but without a queue gets its own status, apart from the invalid-id one
    // above.
    if (!ctrl->cqs[cqid])
        return NVME_ST_CQ_INVALID;
    if (qsize == 0 || qsize > cap_mqes(ctrl))
        return NVME_ST_QUEUE_SIZE;
    if (base == 0 || (base & (ctrl->page_size - 1)) || !(cdw11 & 1))
        return NVME_ST_INVALID_FIELD;
    auto *sq = new (std::nothrow) nvme_sq();
    if (!sq)
        return NVME_ST_INTERNAL;
    if (nvme_sq_init(sq, ctrl, base, static_cast<uint16_t>(qid), static_cast<uint16_t>(cqid), qsize + 1) != 0) {
        delete sq;
        return NVME_ST_INTERNAL;
    }
    ctrl->num_queues_settable = 0;
    return NVME_ST_OK;
}

// Deletion has two phases: this marks the queue as flushing and returns pending, and the command
// is completed once the commands in flight have drained.
uint16_t delete_sq(nvme_ctrl *ctrl, nvme_req *req)
{
    uint32_t qid = sqe_cdw10(req) & 0xFFFF;
    if (qid == 0 || qid >= ctrl->num_queues || !ctrl->sqs[qid])
        return NVME_ST_QID_INVALID;
    nvme_sq *sq = ctrl->sqs[qid];
    // There is room for one waiting delete command per SQ; a second would overwrite the first,
    // which would then get no completion.
    if (sq->delete_req) {
        tarn_log_err("sqid:%d old delete SQ is in progress", qid);
        return NVME_ST_QID_INVALID;
    }
    // Stored before the flush starts, so that the drain finds the command to complete even if
    // nothing is in flight.
    sq->delete_req = req;
    nvme_ctrl_set_sq_flushing(ctrl, sq);
    return NVME_ST_PENDING;
}

uint16_t delete_cq(nvme_ctrl *ctrl, nvme_req *req)
{
    uint32_t qid = sqe_cdw10(req) & 0xFFFF;
    if (qid == 0 || qid >= ctrl->num_queues || !ctrl->cqs[qid])
        return NVME_ST_CQ_INVALID;
    nvme_cq *cq = ctrl->cqs[qid];
    // SQs still post their completions to this CQ, so the host has to delete them first; freeing
    // it now would leave them with a dangling queue.
    if (cq->sqs_head)
        return NVME_ST_INVALID_QUEUE_DELETION;
    nvme_ctrl_free_cq(ctrl, cq);
    return NVME_ST_OK;
}

// Gives the standard length of an identifier type, or 0 for an unknown or empty one, which makes
// Identify skip that entry.
uint8_t descriptor_len(uint8_t type)
{
    switch (type) {
    case NVME_NS_GLOBAL_ID_EUI64: return NVME_NS_GLOBAL_ID_EUI64_LEN;
    case NVME_NS_GLOBAL_ID_NGUID: return NVME_NS_GLOBAL_ID_NGUID_LEN;
    case NVME_NS_GLOBAL_ID_UUID: return NVME_NS_GLOBAL_ID_UUID_LEN;
    default: return 0;
    }
}

uint16_t identify(nvme_ctrl *ctrl, nvme_req *req)
{
    uint8_t cns = sqe_cdw10(req) & 0xFF;
    uint32_t nsid = sqe_nsid(req);
    // Zeroed because all 4096 bytes go to the host: the zeros end short lists and keep stack
    // contents from being sent.
    uint8_t page[kPage] = {};
    switch (cns) {
    case 0x00: return nvme_acmd_identify_ns(ctrl, req->cmd, req);
    case 0x01: memcpy(page, ctrl->id_ctrl, kPage); break;
    case 0x02: {
        // All active NSIDs above the start, sorted, then the first 1024 of them.
        std::vector<uint32_t> ids;
        // The attach lock holds num_ns steady, so the memory can be reserved before the spinlock
        // is taken. It comes before ns_lock in the lock order.
        pthread_mutex_lock(&ctrl->ns_attach_lock);
        ids.reserve(ctrl->num_ns);
        pthread_spin_lock(&ctrl->ns_lock);
        // Stopping at the reserved capacity keeps push_back from allocating while the spinlock is
        // held.
        for (nvme_ns *ns = ctrl->ns_head; ns && ids.size() < ids.capacity(); ns = ns->next)
            if (ns->nsid > nsid)
                ids.push_back(ns->nsid);
        pthread_spin_unlock(&ctrl->ns_lock);
        pthread_mutex_unlock(&ctrl->ns_attach_lock);
        std::sort(ids.begin(), ids.end()); // not the subtracting comparator: it misorders NSIDs from 2^31 up
        // With NSIDs 5, 1 and 3 and a start of 1, the page holds 3, 5 and then zeros. A host with
        // more than 1024 namespaces continues from the last NSID it received.
        size_t n = std::min<size_t>(ids.size(), kPage / 4);
        if (n)
            memcpy(page, ids.data(), n * 4);
        break;
    }
    case 0x03: {
        bool found = false;
        // The lock covers the copying too, since a concurrent detach could otherwise free the
        // record under the loop.
        pthread_spin_lock(&ctrl->ns_lock);
        if (nvme_ns *ns = nvme_ctrl_find_ns_locked(ctrl, nsid)) {
            found = true;
            size_t off = 0;
            for (const nvme_ns_global_id &id : ns->ids) {
                uint8_t len = descriptor_len(id.type);
                if (!len || id.len != len)
                    continue;
                // Descriptors are packed without gaps: a 4-byte header, then the identifier. An
                // 8-byte EUI64 takes 12 bytes, so the next one starts at offset 12, and the zeros
                // after the last one end the list.
                memcpy(page + off, &id, 4 + len);
                off += 4 + len;
            }
        }
        pthread_spin_unlock(&ctrl->ns_lock);
        if (!found)
            return NVME_ST_NS_NOT_READY;
        break;
    }
    case 0x10: {
        kest_config_backend *be = kest_config_get_backend(ctrl->config, 0);
        // The list of allocated NSIDs comes from the subsystem, so it is offered just for a first
        // backend of this type.
        if (!be || strcmp(be->type, "spdk_bdev") != 0)
            return NVME_ST_INVALID_FIELD;
        if (nvme_subsys_ns_list_allocated_nsids(ctrl->config->subsystem, reinterpret_cast<uint32_t *>(page),
                                                kPage / 4, nsid) != 0)
            return NVME_ST_INTERNAL_RETRY;
        break;
    }
    default: tarn_log_warn("invalid identify command cns 0x%x", cns); return NVME_ST_INVALID_FIELD;
    }
    return send_to_host(req, page, kPage);
}

// The dword count is zero-based: 0x7F asks for 128 dwords, or 512 bytes. The sum is done in 64
// bits so that 0xFFFFFFFF cannot wrap to 0, and the cap keeps the copy inside the caller's page.
uint64_t log_len(uint32_t numdl, uint64_t page_size) { return std::min<uint64_t>((uint64_t(numdl) + 1) * 4, page_size); }
uint64_t log_len(const void *cmd, uint64_t page_size) { return log_len(cmd_cdw10(cmd) >> 16, page_size); }
uint64_t log_len(nvme_req *req, uint64_t page_size) { return log_len(req->cmd, page_size); }

// Retain Asynchronous Event: when set, reading the log leaves the event masked.
bool rae(const void *cmd) { return (cmd_cdw10(cmd) >> 15) & 1; }

// Lifts the mask without delivering anything: an event raised meanwhile goes out at the next
// nvme_ctrl_raise_async_events. Takes ctrl_lock, so it must not be called with that lock held.
void clear_mask(nvme_ctrl *ctrl, uint8_t bit)
{
    pthread_mutex_lock(&ctrl->ctrl_lock);
    ctrl->aen_masked &= static_cast<uint8_t>(~bit);
    pthread_mutex_unlock(&ctrl->ctrl_lock);
}

} // namespace

// An NSID without a record gets a page of zeros and success, which is how a host recognises an
// inactive namespace. The page is copied under ns_lock and sent after the lock is released.
uint16_t nvme_acmd_identify_ns(nvme_ctrl *ctrl, const void *cmd, nvme_req *req)
{
    uint32_t nsid = cmd_nsid(cmd);
    // 0xFFFFFFFE names no namespace and is no broadcast value either.
    if (nsid == 0xFFFFFFFFu || nsid == 0xFFFFFFFEu)
        return NVME_ST_INVALID_NS;
    uint8_t page[kPage] = {};
    pthread_spin_lock(&ctrl->ns_lock);
    if (nvme_ns *ns = nvme_ctrl_find_ns_locked(ctrl, nsid))
        memcpy(page, ns->id_ns, kPage);
    pthread_spin_unlock(&ctrl->ns_lock);
    return send_to_host(req, cmd_prp1(cmd), cmd_prp2(cmd), page, kPage);
}

// Sums the per-queue statistics into the SMART page. The pollers keep counting meanwhile, and
// relaxed loads are enough because the totals need not form one consistent snapshot.
uint16_t nvme_log_smart_info(nvme_ctrl *ctrl, const void *cmd, nvme_req *req)
{
    if (nsid_is_specific(cmd_nsid(cmd)))
        return NVME_ST_INVALID_FIELD;
    uint8_t page[512] = {};
    if (ctrl->temperature <= ctrl->temp_under || ctrl->temperature >= ctrl->temp_over)
        page[0] |= 0x2;
    nvme_wr16(page, 1, ctrl->temperature);
    uint64_t units_read = 0, units_written = 0, reads = 0, writes = 0;
    // Starts at 1, leaving out the admin queue's row.
    for (uint32_t id = 1; id < ctrl->num_queues; id++) {
        sq_stat *row = &ctrl->sq_stats[id];
        // The log counts in thousands of 512-byte units, rounded up: 1 unit reports 1 and 1001
        // report 2. Rounding is done per queue, so one unit on each of two queues reports 2.
        units_read += (row->read.units_ok.load(std::memory_order_relaxed) + 999) / 1000;
        units_written += (row->write.units_ok.load(std::memory_order_relaxed) + 999) / 1000;
        reads += row->read.completed_ok.load(std::memory_order_relaxed);
        writes += row->write.completed_ok.load(std::memory_order_relaxed);
    }
    // The counters are 16 bytes wide in the page; the low half is written and the high half stays
    // zero.
    nvme_wr64(page, 32, units_read);
    nvme_wr64(page, 48, units_written);
    nvme_wr64(page, 64, reads);
    nvme_wr64(page, 80, writes);
    if (!rae(cmd))
        clear_mask(ctrl, NVME_EVENT_MASK_SMART);
    return send_to_host(req, cmd_prp1(cmd), cmd_prp2(cmd), page, log_len(cmd, sizeof(page)));
}

// The table has one 4-byte entry per opcode, admin commands from offset 0 and I/O commands from
// 1024. Bit 0 marks an opcode as supported. Optional opcodes are listed under the same conditions
// that enable their features.
uint16_t nvme_log_commands_effects_info(nvme_ctrl *ctrl, uint64_t prp1, uint64_t prp2, uint32_t numdl, nvme_req *req)
{
    uint8_t page[kPage] = {};
    for (uint8_t opc : {0x00, 0x01, 0x02, 0x04, 0x05, 0x06, 0x09, 0x0A, 0x0C})
        nvme_wr32(page, opc * 4u, 1);
    if (ctrl->fw_supported) {
        nvme_wr32(page, 0x10 * 4u, 1);
        nvme_wr32(page, 0x11 * 4u, 1);
    }
    if (nvme_rpc_tunnel_on(ctrl)) {
        // Bit 3 beside the supported bit tells the host that this command may change the set of
        // namespaces, so that it knows to rescan.
        nvme_wr32(page, 0xC1 * 4u, 0x9);
        nvme_wr32(page, 0xC2 * 4u, 1);
    }
    for (uint8_t opc : {0x00, 0x01, 0x02})
        nvme_wr32(page, 1024 + opc * 4u, 1);
    return send_to_host(req, prp1, prp2, page, log_len(numdl, sizeof(page)));
}

// Reading consumes the list. Copy and reset happen under one hold of ns_lock, so a change arriving
// between them cannot be lost.
uint16_t nvme_log_changed_ns_info(nvme_ctrl *ctrl, const void *cmd, nvme_req *req)
{
    uint8_t page[kPage] = {};
    pthread_spin_lock(&ctrl->ns_lock);
    // Up to 1023 entries are copied as they are. A count at the limit is reported as 0xFFFFFFFF in
    // the first entry, which tells the host to rescan all namespaces.
    if (ctrl->changed_ns_count < NVME_CTRL_MAX_CHANGED_NS)
        memcpy(page, ctrl->changed_ns, ctrl->changed_ns_count * 4u);
    else
        nvme_wr32(page, 0, 0xFFFFFFFFu);
    // Emptied whatever RAE says; that bit decides just whether the event is unmasked.
    ctrl->changed_ns_count = 0;
    pthread_spin_unlock(&ctrl->ns_lock);
    if (!rae(cmd))
        clear_mask(ctrl, NVME_EVENT_MASK_NOTICE);
    return send_to_host(req, cmd_prp1(cmd), cmd_prp2(cmd), page, log_len(cmd, sizeof(page)));
}

namespace {

uint16_t get_log_page(nvme_ctrl *ctrl, nvme_req *req)
{
    switch (sqe_cdw10(req) & 0xFF) {
    case 0x01: {
        // The error log is a single empty entry: no errors are recorded.
        uint8_t page[64] = {};
        return send_to_host(req, page, log_len(req, sizeof(page)));
    }
    case 0x02: return nvme_log_smart_info(ctrl, req->cmd, req);
    case 0x03: return nvme_log_fw_slot_info(ctrl, req->cmd, req);
    case 0xC0: return nvme_log_zx_pkg_info(sqe_prp1(req), sqe_prp2(req), sqe_cdw10(req) >> 16, req);
    case 0x04: return nvme_log_changed_ns_info(ctrl, req->cmd, req);
    case 0x05: return nvme_log_commands_effects_info(ctrl, sqe_prp1(req), sqe_prp2(req), sqe_cdw10(req) >> 16, req);
    default: return NVME_ST_INVALID_LOG_PAGE;
    }
}

// Packs coalescing into the feature's format: time in units of 100 microseconds in bits 15:8, a
// zero-based count in bits 7:0. Time 500 and count 8 give 0x0507; times above 25599 saturate at
// 0xFF.
uint32_t encode_coalescing(uint32_t time, uint32_t count)
{
    uint32_t t = time > 25599 ? 0xFF : time / 100;
    uint32_t c = count ? count - 1 : 0;
    return ((t & 0xFF) << 8) | (c & 0xFF);
}

uint16_t set_features(nvme_ctrl *ctrl, nvme_req *req)
{
    uint8_t fid = sqe_cdw10(req) & 0xFF;
    uint32_t v = sqe_cdw11(req);
    bool specific = nsid_is_specific(sqe_nsid(req));
    switch (fid) {
    case 0x01:
        if (specific)
            return NVME_ST_FEAT_NOT_NS_SPECIFIC;
        ctrl->feat_arbitration = v;
        return NVME_ST_OK;
    case 0x02:
        if (specific)
            return NVME_ST_FEAT_NOT_NS_SPECIFIC;
        if ((v & 0xF) > 0) {
            tarn_log_err("power state %d is not supported", v & 0xF);
            return NVME_ST_INVALID_FIELD;
        }
        ctrl->feat_power_mgmt = v;
        return NVME_ST_OK;
    case 0x04: {
        if (specific)
            return NVME_ST_FEAT_NOT_NS_SPECIFIC;
        // Bits 21:20 choose the threshold: 0 is the upper one, other values the lower one.
        if ((v >> 20) & 0x3)
            ctrl->temp_under = static_cast<uint16_t>(v & 0xFFFF);
        else
            ctrl->temp_over = static_cast<uint16_t>(v & 0xFFFF);
        // The new threshold is checked at once, so one that the temperature has already reached
        // raises the event now. The lock is dropped before the delivery call, which takes it
        // itself.
        if (ctrl->temperature <= ctrl->temp_under || ctrl->temperature >= ctrl->temp_over) {
            pthread_mutex_lock(&ctrl->ctrl_lock);
            ctrl->aen_raised |= NVME_EVENT_TEMPERATURE;
            pthread_mutex_unlock(&ctrl->ctrl_lock);
            nvme_ctrl_raise_async_events(ctrl);
        }
        return NVME_ST_OK;
    }
    case 0x06: return NVME_ST_OK;
    case 0x07: {
        if (specific)
            return NVME_ST_FEAT_NOT_NS_SPECIFIC;
        if ((v & 0xFFFF) == 0xFFFF) {
            tarn_log_err("Invalid requested number of SQs %u\n", v & 0xFFFF);
            return NVME_ST_INVALID_FIELD_RETRY;
        }
        if ((v >> 16) == 0xFFFF) {
            tarn_log_err("Invalid requested number of CQs %u\n", v >> 16);
            return NVME_ST_INVALID_FIELD_RETRY;
        }
        if (!ctrl->num_queues_settable)
            return NVME_ST_CMD_SEQ_ERROR;
        // num_queues includes the admin queue and the answer is zero-based, hence minus 2: 9
        // queues are 8 I/O pairs, answered as 0x00070007. The host's requested numbers do not
        // change the answer.
        uint32_t q = ctrl->num_queues - 2;
        req_set_dw0(req, (q & 0xFFFF) | (q << 16));
        return NVME_ST_OK;
    }
    case 0x08: {
        if (specific)
            return NVME_ST_FEAT_NOT_NS_SPECIFIC;
        // Undoes encode_coalescing: 0x0507 is time 500 and count 8, while a count field of 0 stays
        // 0. The configured values then act as minimums, so a cq_period of 1000 would turn that
        // 500 into 1000.
        uint32_t time = ((v >> 8) & 0xFF) * 100;
        uint32_t count = (v & 0xFF) ? (v & 0xFF) + 1 : 0;
        time = std::max(time, ctrl->config->cq_period);
        count = std::max(count, ctrl->config->cq_max_count);
        ctrl->coalescing_time = static_cast<int32_t>(time);
        ctrl->coalescing_count = count;
        tarn_log_info("SET cq_max_count: %d cq_max_period: %d", count, time);
        return NVME_ST_OK;
    }
    case 0x09:
        if (specific)
            return NVME_ST_FEAT_NOT_NS_SPECIFIC;
        // The same vector range that Create I/O Completion Queue accepts.
        return (v & 0xFFFF) > ctrl->num_queues ? NVME_ST_INVALID_FIELD : NVME_ST_OK;
    case 0x0B: {
        if (specific)
            return NVME_ST_FEAT_NOT_NS_SPECIFIC;
        // Accepts the five SMART warning bits (0x1F) and the namespace notice (0x100); a request
        // for other events is refused.
        if (v & ~0x11Fu)
            return NVME_ST_INVALID_FIELD;
        pthread_mutex_lock(&ctrl->ctrl_lock);
        ctrl->aen_config = (ctrl->quirks & NVME_QUIRK_AEN_DEFAULT_CONFIG) ? (v | 0x11F) : v;
        pthread_mutex_unlock(&ctrl->ctrl_lock);
        // An event raised while its bit was off may be deliverable now.
        nvme_ctrl_raise_async_events(ctrl);
        return NVME_ST_OK;
    }
    default: return NVME_ST_INVALID_FIELD;
    }
}

uint16_t get_features(nvme_ctrl *ctrl, nvme_req *req)
{
    uint8_t fid = sqe_cdw10(req) & 0xFF;
    // SEL: 0 asks for the current value, 1 the default, 2 the saved one, 3 the capabilities. The 4
    // returned for capabilities is the changeable bit.
    unsigned sel = (sqe_cdw10(req) >> 8) & 0x7;
    uint32_t v = 0;
    uint32_t q = ctrl->num_queues - 2;
    switch (fid) {
    case 0x01: v = sel == 0 ? ctrl->feat_arbitration : sel == 3 ? 4 : 0x3F3F3F07; break;
    case 0x02: v = sel == 0 ? ctrl->feat_power_mgmt : sel == 3 ? 4 : 0; break;
    case 0x04:
        if (sel < 3)
            v = ((sqe_cdw11(req) >> 20) & 0x3) ? ctrl->temp_under : ctrl->temp_over;
        break;
    case 0x05: break;
    case 0x07: v = sel == 3 ? 4 : ((q & 0xFFFF) | (q << 16)); break;
    case 0x08:
        if (sel == 0)
            v = encode_coalescing(static_cast<uint32_t>(ctrl->coalescing_time), ctrl->coalescing_count);
        else if (sel == 3)
            v = 4;
        else
            v = encode_coalescing(ctrl->config->cq_period, ctrl->config->cq_max_count);
        break;
    case 0x09:
    case 0x0A: break;
    case 0x0B: v = sel == 0 ? ctrl->aen_config : sel == 3 ? 4 : 0; break;
    default: return NVME_ST_INVALID_FIELD;
    }
    req_set_dw0(req, sel >= 4 ? 0 : v);
    return NVME_ST_OK;
}

// Holds the request until an event needs it. The result is pending even if the final call delivers
// one at once, because that completion goes through the hand-over and must not be posted a second
// time.
uint16_t async_event_request(nvme_ctrl *ctrl, nvme_req *req)
{
    pthread_mutex_lock(&ctrl->ctrl_lock);
    // One request can be held, matching the zero-based limit of 0 in the Identify data.
    if (ctrl->aer_held.head) {
        pthread_mutex_unlock(&ctrl->ctrl_lock);
        tarn_log_err("Num of sent async event requests exceeds AERL");
        return NVME_ST_AER_LIMIT;
    }
    req->aer_held = 1;
    // A request's links serve one list at a time, so it leaves the in-flight list before it joins
    // the held one.
    req_list_remove(&req->sq->inflight, req);
    req_list_push(&ctrl->aer_held, req);
    ctrl->aer_count++;
    if (!ctrl->aen_config && !aen_quirk_warn.exchange(true)) {
        tarn_log_warn("Optional async events are not configured. Namespace changes will not be reported");
        tarn_log_warn("Consider setting 'ctrl.quirks' if the host nvme driver supports 'namespace change' event");
    }
    // A new request while the notice is masked means that the host has not read the
    // changed-namespace log in the way that lifts the mask. The quirk takes the request itself as
    // the acknowledgement.
    if (ctrl->aen_masked & NVME_EVENT_MASK_NOTICE) {
        if (ctrl->quirks & NVME_QUIRK_AEN_UNMASK_NOTICE)
            ctrl->aen_masked &= static_cast<uint8_t>(~NVME_EVENT_MASK_NOTICE);
        else if (!log_page_quirk_warn.exchange(true))
            tarn_log_warn("Async event requested while 'namespace change' is pending. Consider setting 'ctrl.quirks'");
    }
    pthread_mutex_unlock(&ctrl->ctrl_lock);
    nvme_ctrl_raise_async_events(ctrl);
    return NVME_ST_PENDING;
}

} // namespace

// Restores the feature defaults. Raised and masked event bits and the temperature thresholds are
// left as they are.
void nvme_ctrl_reset_features(nvme_ctrl *ctrl)
{
    ctrl->feat_arbitration = 0x3F3F3F07;
    ctrl->feat_power_mgmt = 0;
    pthread_mutex_lock(&ctrl->ctrl_lock);
    // Drops the held requests without completing them, so the caller must be at a point where the
    // host no longer expects their completions.
    ctrl->aer_held = {};
    ctrl->aer_count = 0;
    ctrl->aen_config = (ctrl->quirks & NVME_QUIRK_AEN_DEFAULT_CONFIG) ? 0x11F : 0;
    pthread_mutex_unlock(&ctrl->ctrl_lock);
    ctrl->coalescing_time = static_cast<int32_t>(ctrl->config->cq_period);
    ctrl->coalescing_count = ctrl->config->cq_max_count;
}

// Matches raised events with held requests, lowest bit first. Takes ctrl_lock, so callers must
// have released it.
void nvme_ctrl_raise_async_events(nvme_ctrl *ctrl)
{
    pthread_mutex_lock(&ctrl->ctrl_lock);
    // Ends when no request is held; events not yet delivered keep their raised bit for a later
    // call.
    for (unsigned bit = 0; bit < 32 && ctrl->aer_held.head; bit++) {
        uint32_t b = 1u << bit;
        if (!(ctrl->aen_config & b) || !(ctrl->aen_raised & b))
            continue;
        const char *name;
        uint32_t result;
        uint8_t mask;
        if (b == NVME_EVENT_TEMPERATURE) {
            name = "Temperature Warning";
            // The result holds the event type in bits 2:0, the information in 15:8 and the log
            // page to read in 23:16: here type 1, information 1, page 02h.
            result = 0x00020101;
            mask = NVME_EVENT_MASK_SMART;
        } else if (b == NVME_EVENT_NS_CHANGE) {
            name = "Namespace Change";
            // Type 2, a notice, with information 0 and log page 04h.
            result = 0x00040002;
            mask = NVME_EVENT_MASK_NOTICE;
        } else {
            tarn_log_warn("Unknown Async Event 0x%x is raised", b);
            continue;
        }
        // A masked event stays raised, so it is delivered after the mask is lifted and does not
        // get lost.
        if (ctrl->aen_masked & mask) {
            tarn_log_info("ASYNC EVENT %s (0x%x) is masked", name, b);
            continue;
        }
        nvme_req *req = req_list_pop(&ctrl->aer_held);
        tarn_log_info("ASYNC EVENT %s (0x%x) tag %d result 0x%x", name, b, nvme_rd32(req->cmd, 0) >> 16, result);
        // Masked from here on, so further changes do not use up requests before the host has
        // reacted to this one.
        ctrl->aen_masked |= mask;
        ctrl->aer_count--;
        req->aer_held = 0;
        req->status = NVME_ST_OK;
        req_set_dw0(req, result);
        // The admin poller owns the admin CQ; it posts this in its next pass.
        nvme_ctrl_handoff_locked(ctrl, req);
        ctrl->aen_raised &= static_cast<uint16_t>(~b);
    }
    pthread_mutex_unlock(&ctrl->ctrl_lock);
}

// Returns the status to complete with, or NVME_ST_PENDING when the handler has arranged the
// completion itself; the caller must not post one then.
uint16_t nvme_ctrl_admin_cmd(nvme_ctrl *ctrl, nvme_req *req)
{
    uint8_t opc = sqe_opc(req);
    switch (opc) {
    case 0x00: return delete_sq(ctrl, req);
    case 0x01: return create_sq(ctrl, req);
    case 0x02: return get_log_page(ctrl, req);
    case 0x04: return delete_cq(ctrl, req);
    case 0x05: return create_cq(ctrl, req);
    case 0x06: return identify(ctrl, req);
    // Bit 0 set reports that the command was not aborted: Abort succeeds without stopping
    // anything.
    case 0x08: req_set_dw0(req, 1); return NVME_ST_OK;
    case 0x09: return set_features(ctrl, req);
    case 0x0A: return get_features(ctrl, req);
    case 0x0C: return async_event_request(ctrl, req);
    case 0x10:
        if (!ctrl->fw_supported)
            return NVME_ST_INVALID_OPCODE;
        return nvme_fw_commit(ctrl, sqe_cdw10(req));
    case 0x11:
        if (!ctrl->fw_supported)
            return NVME_ST_INVALID_OPCODE;
        return nvme_fw_image_download(ctrl, req);
    case 0xC1: return nvme_vs_json_rpc_req(ctrl, req);
    case 0xC2: return nvme_vs_json_rpc_resp(ctrl, req);
    default: tarn_log_warn("opcode: 0x%x unsupported admin command", opc); return NVME_ST_INVALID_OPCODE;
    }
}

// Builds the 4096-byte Identify Controller page from the configuration, the device and the quirks.
// It reads fw_supported, quirks, nn and the version register, so these must be set beforehand.
void nvme_ctrl_fill_id_ctrl(nvme_ctrl *ctrl)
{
    uint8_t *p = ctrl->id_ctrl;
    const kest_config *cfg = ctrl->config;
    const nvme_emu_dev *dev = ctrl->dev;
    memset(p, 0, NVME_CTRL_ID_PAGE_SIZE);
    nvme_wr16(p, 0, dev->vendor_id);
    nvme_wr16(p, 2, dev->subsys_vendor_id);
    pad_copy(p + 4, cfg->sn, 20);
    pad_copy(p + 24, cfg->mn, 40);
    pad_copy(p + 64, "1.0", 8);
    p[72] = 6;
    p[73] = 0x00;
    p[74] = 0x02;
    p[75] = 0xB3;
    bool has_subsys = cfg->subsystem && cfg->subnqn;
    if (has_subsys)
        p[76] |= 0x2;
    if (cfg->pci_vfunc >= 0)
        p[76] |= 0x4;
    p[77] = cfg->mdts;
    nvme_wr16(p, 78, cfg->cntlid);
    nvme_wr32(p, 80, dev->bar.curr.vs);
    // Announces namespace notices; the same bit as NVME_EVENT_NS_CHANGE.
    nvme_wr32(p, 92, 0x100);
    p[111] = 1;
    uint16_t oacs = 0;
    if (ctrl->fw_supported)
        oacs |= 0x4;
    if (ctrl->quirks & NVME_QUIRK_FORCE_NS_MGMT) {
        tarn_log_info("Force OACS value to support Namespace Management");
        oacs |= 0x8;
    }
    nvme_wr16(p, 256, oacs);
    // Zero-based limit of held event requests, so one. async_event_request enforces the same
    // number, and the two must change together.
    p[259] = 0;
    if (ctrl->fw_supported) {
        // Four firmware slots in bits 3:1, with slot 1 read-only in bit 0.
        p[260] = 0x09;
        p[319] = 0xFF;
    }
    p[261] = 0x2;
    p[264] = 0x1;
    // Required and maximum entry size are the same power of two: sqes 6 gives 0x66, 64-byte
    // entries.
    p[512] = static_cast<uint8_t>((cfg->sqes << 4) | (cfg->sqes & 0xF));
    p[513] = static_cast<uint8_t>((cfg->cqes << 4) | (cfg->cqes & 0xF));
    nvme_wr32(p, 516, ctrl->nn);
    nvme_wr16(p, 520, cfg->oncs);
    p[525] = 0x04;
    long sgl = kest_env_getenv("NVME_SGL_SUPP");
    // Both 0 and -22 count as off, and SGL support is announced just in the SQE-only emulation
    // mode.
    if (sgl != 0 && sgl != -22 && cfg->emu_mode == KEST_EMU_MODE_SQE_ONLY)
        nvme_wr32(p, 536, 0x00040001);
    char nqn[256];
    if (has_subsys)
        snprintf(nqn, sizeof(nqn), "%s", cfg->subnqn);
    else if (cfg->pci_vfunc >= 0)
        snprintf(nqn, sizeof(nqn), "%s%04x.%04x.%04x", "nqn.2014.08.org.nvmexpress.kest:", dev->vendor_id,
                 cfg->pci_func, (unsigned)cfg->pci_vfunc);
    else
        snprintf(nqn, sizeof(nqn), "%s%04x.%04x", "nqn.2014.08.org.nvmexpress.kest:", dev->vendor_id, cfg->pci_func);
    // At most 255 bytes are copied into the 256-byte field, so the cleared last byte terminates
    // the name.
    memcpy(p + 768, nqn, strnlen(nqn, 255));
    // Power state 0, the one state Set Features 02h accepts: 25 W in units of 0.01 W, then entry
    // and exit latencies of 16 and 4 microseconds.
    nvme_wr16(p, 2048, 2500);
    nvme_wr32(p, 2052, 16);
    nvme_wr32(p, 2056, 4);
    nvme_wr32(p, 3072, 1);
}
