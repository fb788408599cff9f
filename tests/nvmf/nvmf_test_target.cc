/*
 * Plays the remote end of an NVMe-oF connection in memory, in place of a controller's wire
 * functions. A posted command is answered at once from tables the test can edit, and the answer is
 * queued by due time; a worker thread later writes it into the queue's next receive slot and hands
 * the transport a made-up work completion. Commands can instead be held until the test releases
 * them. The mutex mu guards this state, except on the fast IO path, which answers on the posting
 * thread. attach must run before any queue connects.
 */
#include "nvmf/nvmf_le.h"
#include "tests/nvmf/nvmf_test_target.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <chrono>

#include "nvmf/nvme_fabrics.h"
#include "nvmf/nvmf_rdma.h"

namespace {

// Finds the target through the priv pointer that attach stored in each queue. A null controller or
// a queue id out of range gives null, which connect and post turn into -22 and release ignores.
nvmf_test_target *target_of(nvmf_emu_ctrl *ctrl, uint16_t qid)
{
    if (!ctrl || qid >= ctrl->nr_queues)
        return nullptr;
    return static_cast<nvmf_test_target *>(ctrl->queues[qid].priv);
}


// Monotonic microseconds, the key that orders due_; a change of the wall clock cannot reorder or
// delay answers.
long long now_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

int wire_connect(nvmf_emu_ctrl *ctrl, nvmf_rdma_queue *q, uint16_t depth)
{
    nvmf_test_target *t = target_of(ctrl, (uint16_t)q->qid);
    return t ? t->connect(ctrl, (uint16_t)q->qid, depth) : -22;
}

void wire_release(nvmf_rdma_queue *q, bool)
{
    if (nvmf_test_target *t = target_of(q->ctrl, (uint16_t)q->qid))
        t->release(q->ctrl, (uint16_t)q->qid);
}

int wire_post(nvmf_rdma_queue *q, nvmf_rdma_request *req)
{
    nvmf_test_target *t = target_of(q->ctrl, (uint16_t)q->qid);
    return t ? t->post(q->ctrl, (uint16_t)q->qid, req->cmd, req->payload, req->length) : -22;
}

} // namespace

// Counts by taking requests until none is left, then putting them all back. The queue has no free
// request in between, so call it while nothing else is submitting there.
int nvmf_test_free_requests(nvmf_emu_ctrl *ctrl, uint16_t qid)
{
    std::vector<nvmf_rdma_request *> taken;
    while (nvmf_rdma_request *r = ctrl->ops.get_request(ctrl, qid, 0))
        taken.push_back(r);
    for (auto *r : taken)
        ctrl->ops.put_request(ctrl, qid, r);
    return (int)taken.size();
}

nvmf_test_target::nvmf_test_target()
{
    // Controller capabilities: 127 is zero-based, so queues of up to 128 entries; bit 16 asks for
    // contiguous queues, the 1 at bit 24 is a ready time-out of 500 ms, and bit 37 offers the NVM
    // command set.
    cap = 127ull | (1ull << 16) | (1ull << 24) | (1ull << 37);
    memset(id_ctrl, 0, sizeof(id_ctrl));
    nvmf_put_le16(id_ctrl + 0, 0x1d1d);              // VID
    memcpy(id_ctrl + 4, "QORVTEST0001        ", 20); // SN
    memcpy(id_ctrl + 24, "qorv test target                        ", 40); // MN
    memcpy(id_ctrl + 64, "1.0     ", 8);     // FR
    nvmf_put_le32(id_ctrl + 80, vs);                 // VER
    nvmf_put_le32(id_ctrl + 92, 1u << 8);            // OAES: namespace attribute notices
    // Starts at zero; add_namespace raises it to the highest id added.
    nvmf_put_le32(id_ctrl + 516, 0);                 // NN
    // Started last, so the thread never sees the identify data half filled.
    worker_ = std::thread([this] { worker(); });
}

nvmf_test_target::~nvmf_test_target()
{
    {
        // Set under mu, so the worker cannot check stop_, miss the notification and then sleep for
        // good. Answers still in due_ are dropped.
        std::lock_guard<std::mutex> g(mu);
        stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
}

void nvmf_test_target::attach(nvmf_emu_ctrl *ctrl)
{
    std::lock_guard<std::mutex> g(mu);
    ctrl_ = ctrl;
    ctrl->wire = {wire_connect, wire_release, wire_post};
    // One zeroed receive counter per queue, sized here for good, so nr_queues must not grow after
    // attach. The array has at least one element.
    rx_next_.reset(new std::atomic<uint32_t>[ctrl->nr_queues > 0 ? ctrl->nr_queues : 1]());
    for (int i = 0; i < ctrl->nr_queues; i++)
        ctrl->queues[i].priv = this;
}

// Adding an id again replaces its identify data and zeroes its contents. 2048 blocks with lbads 9
// allocate 2048 << 9 bytes, which is 1 MiB.
void nvmf_test_target::add_namespace(uint32_t nsid, uint64_t nblocks, uint8_t lbads)
{
    std::lock_guard<std::mutex> g(mu);
    std::vector<uint8_t> id(4096, 0);
    nvmf_put_le64(id.data() + 0, nblocks);  // NSZE
    nvmf_put_le64(id.data() + 8, nblocks);  // NCAP
    nvmf_put_le64(id.data() + 16, nblocks); // NUSE
    id[25] = 0;                     // NLBAF (0's based)
    id[26] = 0;                     // FLBAS
    id[128 + 2] = lbads;            // LBAF0.LBADS
    // The id in the low bits gives namespaces different identifiers.
    nvmf_put_le32(id.data() + 120, 0x51000000u | nsid); // EUI64 (bytes 120-127)
    id[127] = 0x0a;
    id_ns[nsid] = id;
    ns_data_[nsid].assign((size_t)(nblocks << lbads), 0);
    ns_lbads_[nsid] = lbads;
    // NN is the highest id, not a count: namespaces 1 and 3 give 3.
    if (nvmf_le32(id_ctrl + 516) < nsid)
        nvmf_put_le32(id_ctrl + 516, nsid);
}

// Later IO to the id fails as an invalid namespace and its identify page reads as zeros. NN keeps
// its value, and no notice is sent: a test that wants one calls raise_aen.
void nvmf_test_target::remove_namespace(uint32_t nsid)
{
    std::lock_guard<std::mutex> g(mu);
    id_ns.erase(nsid);
    ns_data_.erase(nsid);
    ns_lbads_.erase(nsid);
}

std::vector<uint8_t> nvmf_test_target::ns_data(uint32_t nsid)
{
    std::lock_guard<std::mutex> g(mu);
    auto it = ns_data_.find(nsid);
    return it == ns_data_.end() ? std::vector<uint8_t>{} : it->second;
}

// Each notice uses up one event request. With none held, dw0 is kept in pending_aens_ and answers
// the next request as soon as receive sees it.
void nvmf_test_target::raise_aen(uint32_t dw0)
{
    std::lock_guard<std::mutex> g(mu);
    for (auto it = held_.begin(); it != held_.end(); ++it) {
        if (it->first != NVMF_OPC_ASYNC_EVENT)
            continue;
        nvmf_test_cqe cqe{};
        nvmf_put_le32(cqe.data(), dw0);
        nvmf_put_le16(cqe.data() + 12, it->second.cid);
        // Copied out first, because erase makes the iterator invalid.
        uint16_t qid = it->second.qid;
        held_.erase(it);
        schedule(qid, cqe, 16, 0);
        return;
    }
    pending_aens_.push_back(dw0);
}

// Answers every held command of this opcode, in the order they were held. The completion carries
// only the command id, with zero status and result, whatever answer was worked out on arrival;
// tamper and delay_ms are not applied.
void nvmf_test_target::release_held(uint8_t opcode)
{
    std::lock_guard<std::mutex> g(mu);
    for (auto it = held_.begin(); it != held_.end();) {
        if (it->first != opcode) {
            ++it;
            continue;
        }
        nvmf_test_cqe cqe{};
        nvmf_put_le16(cqe.data() + 12, it->second.cid);
        schedule(it->second.qid, cqe, 16, 0);
        it = held_.erase(it);
    }
}

// Sends a completion no command asked for, so a test can choose an unknown command id or a length
// other than 16.
void nvmf_test_target::inject(uint16_t qid, const nvmf_test_cqe &cqe, uint32_t byte_len)
{
    std::lock_guard<std::mutex> g(mu);
    schedule(qid, cqe, byte_len, 0);
}

std::vector<nvmf_test_capsule> nvmf_test_target::capsules()
{
    std::lock_guard<std::mutex> g(mu);
    return capsules_;
}

void nvmf_test_target::clear_capsules()
{
    std::lock_guard<std::mutex> g(mu);
    capsules_.clear();
}

// Capsules already recorded count too, so clear them first to wait for a new one. Needs
// keep_capsules. pred runs with mu held and must not call a method that locks it.
bool nvmf_test_target::wait_capsule(const std::function<bool(const nvmf_test_capsule &)> &pred, int timeout_ms)
{
    std::unique_lock<std::mutex> g(mu);
    return capsule_cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] {
        return std::any_of(capsules_.begin(), capsules_.end(), pred);
    });
}

// Also waits for delayed answers, but not for held commands, which are not in due_. Each try
// sleeps 1 ms; a timeout of 0 returns false without looking.
bool nvmf_test_target::drain(int timeout_ms)
{
    for (int i = 0; i < timeout_ms; i++) {
        {
            // Deliveries run under mu, so an empty queue seen under it means all of them are done.
            std::lock_guard<std::mutex> g(mu);
            if (due_.empty())
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// All fabrics commands share one opcode, so a held Connect is counted together with any held
// property command.
int nvmf_test_target::held_count(uint8_t opcode)
{
    std::lock_guard<std::mutex> g(mu);
    return (int)std::count_if(held_.begin(), held_.end(), [&](auto &h) { return h.first == opcode; });
}

// Offers crqsize in bytes 2-3 of the accept data and allocates the slots at the depth the
// transport derives from it. The receive counter restarts at 0 to match the fresh slots.
int nvmf_test_target::connect(nvmf_emu_ctrl *ctrl, uint16_t qid, uint16_t depth)
{
    nvmf_rdma_queue *q = &ctrl->queues[qid];
    uint8_t accept[8] = {};
    {
        std::lock_guard<std::mutex> tg(mu);
        nvmf_put_le16(accept + 2, crqsize);
        rx_next_[qid].store(0);
    }
    int negotiated = nvmf_rdma_accept_depth(qid, accept, sizeof(accept), depth);
    if (negotiated < 0)
        return -1;
    return nvmf_rdma_queue_alloc_slots(q, (uint16_t)negotiated, nullptr);
}

void nvmf_test_target::release(nvmf_emu_ctrl *ctrl, uint16_t qid)
{
    {
        // Nothing more reaches this queue: the disconnect drops what the target still had for it.
        std::lock_guard<std::mutex> tg(mu);
        for (auto it = due_.begin(); it != due_.end();)
            it = it->second.qid == qid ? due_.erase(it) : std::next(it);
        held_.erase(std::remove_if(held_.begin(), held_.end(), [&](auto &h) { return h.second.qid == qid; }),
                    held_.end());
    }
    // Runs after mu is dropped; the purge above has left the worker nothing to deliver here.
    nvmf_rdma_queue_free_slots(&ctrl->queues[qid]);
}

int nvmf_test_target::post(nvmf_emu_ctrl *, uint16_t qid, const uint8_t *cmd, uint8_t *payload, uint32_t len)
{
    // Fast path: the completion reaches the transport before post returns, on the caller's thread
    // and without mu. Capsules, holds, delays, tamper, forced statuses and post_failure are all
    // skipped, and namespaces must not be added or removed meanwhile.
    if (fast_io && qid != 0 && cmd[0] != NVMF_OPC_FABRICS) {
        delivery d{qid, {}, 16};
        nvmf_put_le16(d.cqe.data() + 12, nvmf_le16(cmd + 2));
        nvmf_put_le16(d.cqe.data() + 14, serve_io(cmd, payload, len));
        deliver(d);
        return 0;
    }
    {
        std::lock_guard<std::mutex> g(mu);
        // The command is refused before receive, so it leaves no capsule and has no effect.
        if (post_failure != 0)
            return post_failure;
    }
    receive(qid, cmd, payload, len);
    return 0;
}

// Queues a bare work completion with any status and opcode. For a send, an id below the queue
// depth picks the request of that index; otherwise the id is passed on unchanged. Raw completions
// are delivered even on a broken queue.
void nvmf_test_target::inject_wc(uint16_t qid, int status, int opcode, uint64_t cid_or_slot)
{
    std::lock_guard<std::mutex> g(mu);
    delivery d{qid, {}, 0};
    d.raw = true;
    d.status = status;
    d.opcode = opcode;
    d.id = cid_or_slot;
    due_.emplace(now_us(), d);
    cv_.notify_all();
}

void nvmf_test_target::deliver(const delivery &d)
{
    if (!ctrl_ || d.qid >= ctrl_->nr_queues)
        return;
    nvmf_rdma_queue *q = &ctrl_->queues[d.qid];
    // Without slot arrays there is nowhere to put an answer, so it is dropped.
    if (!q->reqs || !q->rsps)
        return;
    ibv_wc wc{};
    if (d.raw) {
        wc.status = (ibv_wc_status)d.status;
        wc.opcode = (ibv_wc_opcode)d.opcode;
        // A send is named by its request, as the transport posts it.
        wc.wr_id = d.opcode == IBV_WC_SEND && d.id < q->depth ? (uint64_t)(uintptr_t)&q->reqs[d.id] : d.id;
    } else {
        // The next receive slot takes the answer, as the connection fills its posted receives in turn.
        uint32_t slot = rx_next_[d.qid].fetch_add(1, std::memory_order_relaxed) % q->depth;
        // Slots are used in turn: at depth 32 the 33rd answer lands in slot 0 again. The counter
        // is atomic because the fast path gets here without mu.
        memcpy(q->rsps[slot].cqe, d.cqe.data(), 16);
        wc.status = IBV_WC_SUCCESS;
        wc.opcode = IBV_WC_RECV;
        wc.wr_id = slot;
        wc.byte_len = d.byte_len;
    }
    // A negative result means the transport could not accept the completion, so the queue is
    // reported lost.
    if (nvmf_rdma_handle_wc(q, &wc) < 0)
        nvmf_rdma_queue_lost(q);
}

// Records the capsule, carries the command out, then decides when its answer leaves. Delayed or
// held commands have therefore already taken effect: a held write is in the namespace data before
// its completion is sent.
void nvmf_test_target::receive(uint16_t qid, const uint8_t *cmd, uint8_t *payload, uint32_t len)
{
    std::lock_guard<std::mutex> g(mu);
    if (keep_capsules) {
        nvmf_test_capsule cap_rec{};
        cap_rec.qid = qid;
        memcpy(cap_rec.cmd.data(), cmd, 64);
        // Copied before the command is served, so for a read this is the buffer's earlier content.
        cap_rec.data.assign(payload, payload + len);
        capsules_.push_back(std::move(cap_rec));
        capsule_cv_.notify_all();
    }

    nvmf_test_cqe cqe{};
    uint32_t dw0 = 0, dw1 = 0;
    uint16_t status;
    uint8_t opc = cmd[0];
    if (opc == NVMF_OPC_FABRICS) {
        status = answer_fabrics(qid, cmd, payload, len, &dw0, &dw1);
    } else if (qid == 0) {
        if (opc == NVMF_OPC_ASYNC_EVENT) {
            if (!pending_aens_.empty()) {
                dw0 = pending_aens_.front();
                pending_aens_.erase(pending_aens_.begin());
            } else {
                // No notice is waiting, so the request is parked with its queue and command id
                // until raise_aen, release_held or a disconnect removes it.
                held_.push_back({opc, {qid, nvmf_le16(cmd + 2)}});
                return;
            }
            status = 0;
        } else {
            status = answer_admin(cmd, payload, len, &dw0);
        }
    } else {
        status = answer_io(cmd, payload, len);
    }
    // Replaces the status after the command has run, so its effects remain. The key is the opcode
    // alone: 0x02 matches Get Log Page on queue 0 and Read on an IO queue.
    if (opc != NVMF_OPC_FABRICS) {
        auto st = status_by_opcode.find(opc);
        if (st != status_by_opcode.end())
            status = st->second;
    }
    nvmf_put_le32(cqe.data(), dw0);
    nvmf_put_le32(cqe.data() + 4, dw1);
    nvmf_put_le16(cqe.data() + 12, nvmf_le16(cmd + 2));
    // Statuses are kept as they go on the wire, shifted left by one above the phase bit, as in
    // 0x0B << 1.
    nvmf_put_le16(cqe.data() + 14, status);
    if (opc == NVMF_OPC_KEEP_ALIVE)
        keep_alives++;
    auto h = hold.find(opc);
    // hold_connect picks single queues, so one Connect can hang while the others finish. A hold on
    // the fabrics opcode would stop property commands as well.
    bool held_connect = opc == NVMF_OPC_FABRICS && cmd[4] == NVMF_FCTYPE_CONNECT && hold_connect.count(qid);
    if ((h != hold.end() && h->second) || held_connect) {
        held_.push_back({opc, {qid, nvmf_le16(cmd + 2)}});
        return;
    }
    queue_answer(qid, cmd, cqe);
}

// tamper may edit the answer in place and add more; the extras follow it with the same delay. It
// runs with mu held, so it must not call methods that lock.
void nvmf_test_target::queue_answer(uint16_t qid, const uint8_t *cmd, nvmf_test_cqe cqe)
{
    std::vector<nvmf_test_cqe> extra;
    if (tamper)
        tamper(qid, cmd, cqe, extra);
    auto d = delay_ms.find(cmd[0]);
    int delay = d == delay_ms.end() ? 0 : d->second;
    schedule(qid, cqe, 16, delay);
    for (auto &e : extra)
        schedule(qid, e, 16, delay);
}

// The caller holds mu. delay is in milliseconds, so 5 adds 5000 to the due time. The notification
// makes the worker look again, in case this answer is due before the one it is waiting for.
void nvmf_test_target::schedule(uint16_t qid, const nvmf_test_cqe &cqe, uint32_t byte_len, int delay)
{
    // Equal due times keep their order.
    due_.emplace(now_us() + (long long)delay * 1000, delivery{qid, cqe, byte_len});
    cv_.notify_all();
}

uint16_t nvmf_test_target::answer_fabrics(uint16_t qid, const uint8_t *cmd, uint8_t *payload, uint32_t len,
                                          uint32_t *dw0, uint32_t *dw1)
{
    uint8_t fctype = cmd[4];
    // A forced status here returns before the command acts, unlike status_by_opcode: a refused
    // Property Set leaves cc unchanged.
    auto st = status_by_fctype.find(fctype);
    if (st != status_by_fctype.end())
        return st->second;
    switch (fctype) {
    case NVMF_FCTYPE_CONNECT: {
        if (len < NVMF_CONNECT_DATA_SIZE)
            return NVMF_TEST_SC_INVALID_FIELD;
        std::string nqn(reinterpret_cast<const char *>(payload + 256), strnlen((const char *)payload + 256, 256));
        if (nqn != subnqn)
            return NVMF_TEST_SC_CONNECT_INVALID_PARAM;
        // The admin Connect asks for any controller with 0xFFFF and learns cntlid from dw0; an IO
        // queue must then name that same id.
        uint16_t want = nvmf_le16(payload + 16);
        if (qid == 0 ? want != 0xFFFF : want != cntlid)
            return NVMF_TEST_SC_CONNECT_INVALID_PARAM;
        *dw0 = cntlid;
        return 0;
    }
    // The upper half goes into dw1 only when the command asks for 8 bytes: bit 37 of cap arrives
    // as 0x20 in dw1.
    case NVMF_FCTYPE_PROPERTY_GET: {
        uint32_t ofst = nvmf_le32(cmd + 44);
        uint64_t v = 0;
        switch (ofst) {
        case NVMF_PROP_CAP:
            v = cap;
            break;
        case NVMF_PROP_VS:
            v = vs;
            break;
        case NVMF_PROP_CC:
            v = cc;
            break;
        case NVMF_PROP_CSTS:
            // Reading CSTS is what moves the controller towards ready. With ready_delay_reads at
            // 2, two reads return 0 and the third returns 1; a negative value never becomes ready.
            if ((cc & 1) && !ready_ && ready_countdown_ >= 0) {
                if (ready_countdown_ == 0)
                    ready_ = true;
                else
                    ready_countdown_--;
            }
            v = ready_ ? 1 : 0;
            break;
        default:
            return NVMF_TEST_SC_INVALID_FIELD;
        }
        *dw0 = (uint32_t)v;
        *dw1 = (cmd[40] & 7) == 1 ? (uint32_t)(v >> 32) : 0;
        return 0;
    }
    case NVMF_FCTYPE_PROPERTY_SET: {
        uint32_t ofst = nvmf_le32(cmd + 44);
        if (ofst != NVMF_PROP_CC)
            return NVMF_TEST_SC_INVALID_FIELD;
        uint32_t v = nvmf_le32(cmd + 48);
        bool was_en = cc & 1;
        cc = v;
        // Only the change from disabled to enabled starts the countdown; writing CC again with the
        // enable bit still set leaves it running.
        if ((v & 1) && !was_en) {
            ready_countdown_ = ready_delay_reads;
            ready_ = ready_delay_reads == 0;
        } else if (!(v & 1)) {
            ready_ = false;
        }
        return 0;
    }
    default:
        return NVMF_TEST_SC_INVALID_OPCODE;
    }
}

uint16_t nvmf_test_target::answer_admin(const uint8_t *cmd, uint8_t *payload, uint32_t len, uint32_t *dw0)
{
    uint32_t nsid = nvmf_le32(cmd + 4);
    uint32_t cdw10 = nvmf_le32(cmd + 40);
    uint32_t cdw11 = nvmf_le32(cmd + 44);
    switch (cmd[0]) {
    case NVMF_OPC_IDENTIFY: {
        // Starts as zeros, so an unknown namespace gets a successful, all-zero page.
        std::vector<uint8_t> page(4096, 0);
        switch (cdw10 & 0xFF) {
        case 0x01:
            memcpy(page.data(), id_ctrl, 4096);
            break;
        case 0x00: {
            auto it = id_ns.find(nsid);
            if (it != id_ns.end())
                std::copy(it->second.begin(), it->second.end(), page.begin());
            break;
        }
        case 0x02: {
            int n = 0;
            // A test's own active_list is returned as given, without regard to nsid or to the
            // namespaces that exist.
            if (!active_list.empty()) {
                for (uint32_t id : active_list)
                    if (n < 1024)
                        nvmf_put_le32(page.data() + 4 * n++, id);
                break;
            }
            for (auto &e : id_ns)
                if (e.first > nsid && n < 1024)
                    nvmf_put_le32(page.data() + 4 * n++, e.first);
            break;
        }
        case 0x03: {
            auto it = ns_desc.find(nsid);
            if (it != ns_desc.end())
                std::copy(it->second.begin(), it->second.begin() + std::min<size_t>(4096, it->second.size()),
                          page.begin());
            break;
        }
        default:
            return NVMF_TEST_SC_INVALID_FIELD;
        }
        memcpy(payload, page.data(), std::min<uint32_t>(len, 4096));
        return 0;
    }
    case NVMF_OPC_GET_LOG_PAGE: {
        uint8_t lid = cdw10 & 0xFF;
        // The dword count is zero-based: 1023 in the upper half of cdw10 means 1024 * 4 = 4096
        // bytes. An unknown page reads as zeros with success.
        uint32_t bytes = ((cdw10 >> 16) + 1) * 4;
        memset(payload, 0, std::min(len, bytes));
        auto it = log_pages.find(lid);
        if (it != log_pages.end())
            memcpy(payload, it->second.data(), std::min<size_t>({len, bytes, it->second.size()}));
        return 0;
    }
    // Keeps the requested value in set_feature_cdw11 and the granted one in features, so Get
    // Features returns what was granted. set_feature_answer lets a test grant something other than
    // what was asked.
    case NVMF_OPC_SET_FEATURES: {
        uint8_t fid = cdw10 & 0xFF;
        set_feature_cdw11[fid] = cdw11;
        auto it = set_feature_answer.find(fid);
        *dw0 = it == set_feature_answer.end() ? cdw11 : it->second;
        features[fid] = *dw0;
        return 0;
    }
    case NVMF_OPC_GET_FEATURES: {
        auto it = features.find(cdw10 & 0xFF);
        *dw0 = it == features.end() ? 0 : it->second;
        return 0;
    }
    case NVMF_OPC_KEEP_ALIVE:
        return 0;
    default:
        return NVMF_TEST_SC_INVALID_OPCODE;
    }
}

// Entry for the fast path, which does not hold mu; receive calls answer_io with it held.
uint16_t nvmf_test_target::serve_io(const uint8_t *cmd, uint8_t *payload, uint32_t len)
{
    return answer_io(cmd, payload, len);
}

uint16_t nvmf_test_target::answer_io(const uint8_t *cmd, uint8_t *payload, uint32_t len)
{
    uint32_t nsid = nvmf_le32(cmd + 4);
    auto it = ns_data_.find(nsid);
    if (it == ns_data_.end())
        return 0x0B << 1; // invalid namespace
    if (cmd[0] == 0x00)
        return 0;
    if (cmd[0] != 0x01 && cmd[0] != 0x02)
        return NVMF_TEST_SC_INVALID_OPCODE;
    // The lookup cannot fail, since ns_data_ and ns_lbads_ gain and lose ids together.
    uint8_t lbads = ns_lbads_.find(nsid)->second;
    uint64_t slba = nvmf_le64(cmd + 40);
    uint64_t nlb = (uint64_t)nvmf_le16(cmd + 48) + 1;
    uint64_t blocks = it->second.size() >> lbads;
    // Subtracting avoids overflow in slba + nlb. With 2048 blocks and slba 2040, 8 blocks fit and
    // 9 are refused.
    if (slba >= blocks || nlb > blocks - slba)
        return NVMF_TEST_SC_LBA_RANGE;
    // The payload must match exactly, which also bounds the copies below: 8 blocks at lbads 9 need
    // len 4096.
    uint64_t bytes = nlb << lbads;
    if (bytes != len)
        return 0x0D << 1; // SGL length invalid
    uint8_t *at = it->second.data() + (slba << lbads);
    if (cmd[0] == 0x01)
        memcpy(at, payload, len);
    else
        memcpy(payload, at, len);
    return 0;
}

// Sleeps until the earliest answer is due, and looks at due_ afresh after each wake-up, since a
// new answer may come first or a release may have removed the old one.
void nvmf_test_target::worker()
{
    std::unique_lock<std::mutex> g(mu);
    while (!stop_) {
        if (due_.empty()) {
            cv_.wait(g);
            continue;
        }
        long long now = now_us();
        auto first = due_.begin();
        if (first->first > now) {
            cv_.wait_for(g, std::chrono::microseconds(first->first - now));
            continue;
        }
        // Taken out of due_ before delivery. mu stays held during deliver, so nothing the
        // transport calls from there may lock it again on this thread, as an ordinary post would.
        delivery d = first->second;
        due_.erase(first);
        // Delivered under mu, so a release (which purges under mu) never races a delivery into freed arrays.
        // A connection in error delivers only the completions of its own (flushes and the like).
        if (ctrl_ && d.qid < ctrl_->nr_queues && (d.raw || !ctrl_->queues[d.qid].broken.load()))
            deliver(d);
    }
}
