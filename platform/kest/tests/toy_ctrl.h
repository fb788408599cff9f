// A small NVMe controller over the simulator's raw objects, enough to exercise the host driver:
// enable/disable/shutdown, Identify, Number of Queues, IO queue create/delete, Read/Write/Flush on a
// memory disk with PRP lists and SGL segments. It runs on its own thread, as the service would.
#pragma once

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <nvme/types.h>

#include "platform/kest/tests/sim_env.h"

namespace kesttest {

// Plays an NVMe controller by polling the device's registers from its own thread. A change of
// CC.EN builds or drops the queues; while enabled, each pass lets the DMA queues deliver commands
// through rx() to handle(), which moves data and leaves a completion in the queue's pending list
// for flush_pending() to post. The queue maps belong to that thread until the destructor has
// joined it. Tests steer it through the atomic members and read the disk once a command has
// completed.
class toy_ctrl {
public:
    struct options {
        bool sgl = true;
        uint32_t lba_shift = 9;
        uint64_t blocks = 16384; // 8 MiB at 512 bytes
    };

    toy_ctrl(kest_context *ctx, options o) : ctx_(ctx), o_(o)
    {
        disk_.assign(o.blocks << o.lba_shift, 0);
        // Registered memory for all DMA: the first 1 MiB receives PRP lists and SGL segments, and
        // the remaining 7 MiB stages command data.
        local_.assign(8u << 20, 0);
        ctrs_ = kest_nvme_create_ctrl_counters(ctx);
        kest_device_attr a{kest_pci_type::nvme_pf, 0, 0, ctrs_->id};
        dev_ = kest_open_device(ctx, &a);
        pd_ = rdma_plat_alloc_pd(ctx->ibv_ctx);
        mr_ = kest_reg_mr(pd_, local_.data(), local_.size());
        key_ = kest_create_cross_mkey(pd_, dev_);
        // Started last, because the loop uses the device, memory region and key set up above.
        thread_ = std::thread([this] { run(); });
    }
    ~toy_ctrl()
    {
        stop_.store(true);
        thread_.join();
        // After the join nobody else touches the queues. They go before the key, memory region and
        // protection domain they use.
        stop_queues();
        kest_destroy_cross_mkey(key_);
        kest_dereg_mr(mr_);
        rdma_plat_dealloc_pd(pd_);
        kest_close_device(dev_);
        kest_nvme_destroy_ctrl_counters(ctrs_);
    }
    bool ok() const { return dev_ && mr_ && key_; }
    std::vector<uint8_t> &disk() { return disk_; }
    std::atomic<uint64_t> bad_commands{0};
    // A controller that stops answering: commands are no longer fetched.
    std::atomic<bool> silent{false};
    // A controller that fails: CSTS.CFS is raised and nothing is answered any more.
    std::atomic<bool> fatal{false};
    // Iterations of the controller's loop begun so far: two more after a knob change, and it is in force.
    std::atomic<uint64_t> loops{0};

private:
    // One submission queue with the DMA queue that serves it. Phase and posted are kept here and
    // not with the CQ, so a CQ must serve a single submission queue.
    struct queue {
        toy_ctrl *ctrl;
        uint16_t qid;
        uint16_t entries;
        // Wraps at entries and is reported to the host in each completion.
        uint32_t head = 0; // SQEs consumed
        // Starts at 1 so that the first entries differ from a zeroed ring, and flips whenever
        // posted passes a multiple of cq_entries.
        uint8_t phase = 1; // of the paired CQ
        uint32_t posted = 0;
        kest_nvme_sq *sq = nullptr;
        kest_nvme_cq *cq = nullptr;
        uint16_t cq_entries = 0;
        kest_dma_q *q = nullptr;
        // Completions as four dwords, without the phase bit, waiting until the DMA queue accepts
        // them.
        std::deque<std::array<uint32_t, 4>> pending;
    };

    // Reads from the snapshot taken by the caller, so a set_csts() made since then does not show
    // in it.
    uint32_t reg32(const nvme_dev_state &s, uint32_t off)
    {
        uint32_t v;
        memcpy(&v, s.bar + off, 4);
        return v;
    }
    uint64_t reg64(const nvme_dev_state &s, uint32_t off)
    {
        uint64_t v;
        memcpy(&v, s.bar + off, 8);
        return v;
    }
    void set_csts(uint32_t csts)
    {
        nvme_dev_state s{};
        // The modify mask covers CAP and VS as well as CSTS, so their present values are copied in
        // first and only CSTS changes.
        memcpy(s.bar, dev_->bar, 64);
        memcpy(s.bar + NVME_REG_CSTS, &csts, 4);
        kest_nvme_modify_device(dev_, KEST_NVME_MODIFY_CAP_VS_CSTS, &s);
    }

    static void rx(kest_dma_q *q, void *data, uint32_t)
    {
        auto *qu = static_cast<queue *>(q->user_ctx);
        // The head moves before the command is handled, so its completion already reports this
        // entry as consumed.
        qu->head = (qu->head + 1) % qu->entries;
        uint8_t sqe[64];
        memcpy(sqe, data, 64);
        qu->ctrl->handle(*qu, sqe);
    }

    // Creates the submission queue, then its DMA queue, then links the two, which needs the QP of
    // the latter. Returns null, with nothing registered, if the submission queue cannot be
    // created.
    queue *make_queue(uint16_t qid, uint64_t sq_base, uint16_t sq_entries, kest_nvme_cq *cq, uint16_t cq_entries)
    {
        auto qu = std::make_unique<queue>();
        qu->ctrl = this;
        qu->qid = qid;
        qu->entries = sq_entries;
        qu->cq = cq;
        qu->cq_entries = cq_entries;
        kest_nvme_sq_attr sa{};
        sa.type = kest_nvme_q_type::sqe_only;
        sa.id = qid;
        sa.entries = sq_entries;
        sa.base = sq_base;
        sa.cq = cq;
        qu->sq = kest_nvme_create_sq(dev_, &sa);
        if (!qu->sq)
            return nullptr;
        dma_queue_params p{};
        // At least 8 send slots, so a 4-entry queue still has room for data transfers beside its
        // completions.
        p.tx_qsize = sq_entries < 8 ? 8 : sq_entries;
        // One 16-byte completion entry; the 64 bytes on the receive side are one submission entry.
        p.tx_elem_size = 16;
        p.rx_qsize = sq_entries;
        p.rx_elem_size = 64;
        p.user_ctx = qu.get();
        p.rx_cb = rx;
        qu->q = kest_dma_q_create(pd_, &p);
        nvme_sq_link_params lp{};
        lp.qp = kest_dma_q_get_fw_qp(qu->q);
        lp.state = kest_sq_link_state::link;
        kest_nvme_modify_sq(qu->sq, KEST_NVME_MODIFY_SQ_LINK, &lp);
        queue *raw = qu.get();
        queues_[qid] = std::move(qu);
        return raw;
    }

    kest_nvme_cq *make_cq(uint16_t cqid, uint64_t base, uint16_t entries, uint16_t vector, bool irq)
    {
        kest_nvme_cq_attr ca{};
        ca.type = kest_nvme_q_type::sqe_only;
        ca.id = cqid;
        ca.entries = entries;
        ca.base = base;
        ca.vector = vector;
        ca.no_interrupts = !irq;
        kest_nvme_cq *cq = kest_nvme_create_cq(dev_, &ca);
        // The size is stored with the CQ because make_queue() needs it later to know when the
        // phase flips.
        if (cq)
            cqs_[cqid] = {cq, entries};
        return cq;
    }

    void drop_queue(uint16_t qid)
    {
        // An unknown id is ignored, which lets a refused delete request pass through the deferred
        // list.
        auto it = queues_.find(qid);
        if (it == queues_.end())
            return;
        queue &qu = *it->second;
        // Outstanding work is finished while the queue is still linked and its objects exist. The
        // map entry goes last because qu refers into it.
        kest_dma_q_flush(qu.q);
        kest_dma_q_progress(qu.q);
        nvme_sq_link_params lp{};
        lp.state = kest_sq_link_state::unlink;
        kest_nvme_modify_sq(qu.sq, KEST_NVME_MODIFY_SQ_LINK, &lp);
        kest_dma_q_destroy(qu.q);
        kest_nvme_destroy_sq(qu.sq);
        queues_.erase(it);
    }

    void stop_queues()
    {
        // Takes the highest id first, so the admin queue goes last. CQs follow once no submission
        // queue refers to them.
        while (!queues_.empty())
            drop_queue(queues_.rbegin()->first);
        for (auto &c : cqs_)
            kest_nvme_destroy_cq(c.second.first);
        cqs_.clear();
    }

    void complete(queue &qu, uint16_t cid, uint16_t sf, uint32_t dw0 = 0)
    {
        // Bit 16 of the last dword is left for the phase and the status starts at bit 17. With cid
        // 5 and status 2 the dword is 0x40005, which becomes 0x50005 when posted in phase 1.
        qu.pending.push_back({dw0, 0, qu.head | (uint32_t(qu.qid) << 16), uint32_t(cid) | (uint32_t(sf) << 17)});
    }

    void flush_pending(queue &qu)
    {
        while (!qu.pending.empty()) {
            // Works on a copy, so an entry that cannot be sent stays in the list without a phase
            // and is retried on a later pass.
            auto e = qu.pending.front();
            e[3] |= uint32_t(qu.phase) << 16;
            if (kest_dma_q_send_completion(qu.q, e.data(), 16) != 0)
                return;
            qu.pending.pop_front();
            // With 4 entries, completions 1 to 4 carry phase 1, 5 to 8 phase 0, and so on.
            if (++qu.posted % qu.cq_entries == 0)
                qu.phase ^= 1;
        }
    }

    // Host segments of a command's data pointer.
    bool segments(queue &qu, const uint8_t *sqe, uint64_t len, std::vector<std::pair<uint64_t, uint64_t>> &out)
    {
        uint64_t d0, d1;
        memcpy(&d0, sqe + 24, 8);
        memcpy(&d1, sqe + 32, 8);
        uint8_t psdt = sqe[1] >> 6;
        if (psdt == 0) {
            // Only the first page may start at an offset. For 4096 bytes at offset 512, PRP1
            // covers 3584 and 512 remain.
            uint64_t first = 4096 - (d0 % 4096);
            out.push_back({d0, len < first ? len : first});
            uint64_t rem = len > first ? len - first : 0;
            if (!rem)
                return true;
            // A remainder within one page makes PRP2 the data address itself; anything larger
            // makes it the address of a list.
            if (rem <= 4096) {
                out.push_back({d1, rem});
                return true;
            }
            uint64_t pages = (rem + 4095) / 4096, list = d1;
            std::vector<uint64_t> ents(512);
            while (pages) {
                if (!sync_read(qu, list, ents.data(), 4096))
                    return false;
                for (uint32_t i = 0; i < 512 && pages; i++) {
                    // The last slot of a list page points to the next list unless just one page is
                    // left, when it is data. For 600 pages the first list gives 511 and the second
                    // 89.
                    if (i == 511 && pages > 1) {
                        list = ents[511];
                        break;
                    }
                    out.push_back({ents[i], rem < 4096 ? rem : 4096});
                    rem -= rem < 4096 ? rem : 4096;
                    pages--;
                }
            }
            return true;
        }
        if (psdt != 1)
            return false;
        // Holds the descriptor being followed: first the one in the command, then the pointer
        // found at the end of each segment.
        uint8_t desc[16];
        memcpy(desc, sqe + 24, 16);
        // The bound ends a chain that loops back on itself, which is then reported as bad.
        for (int depth = 0; depth < 64; depth++) {
            uint64_t addr;
            uint32_t dl;
            memcpy(&addr, desc, 8);
            memcpy(&dl, desc + 8, 4);
            uint8_t type = desc[15] >> 4;
            // A single data block describes the whole transfer, so there is nothing to fetch.
            if (type == 0) {
                out.push_back({addr, dl});
                return true;
            }
            // Type 2 is a segment with another to follow, type 3 the last one. Either must hold a
            // whole, nonzero number of 16-byte descriptors.
            if ((type != 2 && type != 3) || dl % 16 || !dl)
                return false;
            std::vector<uint8_t> seg(dl);
            if (!sync_read(qu, addr, seg.data(), dl))
                return false;
            size_t n = dl / 16;
            for (size_t i = 0; i < n; i++) {
                uint8_t *e = seg.data() + i * 16;
                uint8_t t = e[15] >> 4;
                if (t == 0) {
                    uint64_t a;
                    uint32_t l;
                    memcpy(&a, e, 8);
                    memcpy(&l, e + 8, 4);
                    out.push_back({a, l});
                } else if ((t == 2 || t == 3) && i + 1 == n && type == 2) {
                    // Accepted only as the final descriptor of a type 2 segment; a pointer
                    // anywhere else fails the command.
                    memcpy(desc, e, 16);
                } else {
                    return false;
                }
            }
            if (type == 3)
                return true;
        }
        return false;
    }

    bool sync_read(queue &qu, uint64_t haddr, void *dst, uint64_t len)
    {
        // The flush waits for the read to land, so the copy below sees the fetched bytes.
        if (kest_dma_q_read(qu.q, local_.data(), len, mr_->lkey, haddr, key_->id, nullptr) < 0 ||
            kest_dma_q_flush(qu.q) < 0)
            return false;
        memcpy(dst, local_.data(), len);
        return true;
    }

    // Posts one transfer per segment and waits for them together. Each has its own range of the
    // staging area, because data must stay untouched until the flush.
    bool move(queue &qu, bool to_host, uint8_t *buf, const std::vector<std::pair<uint64_t, uint64_t>> &segs)
    {
        uint64_t off = 0;
        uint8_t *staging = local_.data() + (1u << 20);
        for (auto &s : segs) {
            // Keeps the sum of all segments within the 7 MiB staging area.
            if (off + s.second > local_.size() - (1u << 20))
                return false;
            // Makes room when a command has more segments than the queue has send slots.
            if (qu.q->free_send_slots == 0 && kest_dma_q_flush(qu.q) < 0)
                return false;
            int rc = to_host ? (memcpy(staging + off, buf + off, s.second),
                                kest_dma_q_write(qu.q, staging + off, s.second, mr_->lkey, s.first, key_->id, nullptr))
                             : kest_dma_q_read(qu.q, staging + off, s.second, mr_->lkey, s.first, key_->id, nullptr);
            if (rc < 0)
                return false;
            off += s.second;
        }
        if (kest_dma_q_flush(qu.q) < 0)
            return false;
        // For host writes the target is filled only after every read has arrived, so a failed
        // transfer leaves the disk unchanged.
        if (!to_host)
            memcpy(buf, staging, off);
        return true;
    }

    // Runs inside kest_dma_q_progress(), and every path queues exactly one completion; nothing is
    // posted from here.
    void handle(queue &qu, const uint8_t *sqe)
    {
        uint8_t opc = sqe[0];
        uint16_t cid;
        uint32_t nsid, cdw10, cdw11, cdw12;
        memcpy(&cid, sqe + 2, 2);
        memcpy(&nsid, sqe + 4, 4);
        memcpy(&cdw10, sqe + 40, 4);
        memcpy(&cdw11, sqe + 44, 4);
        memcpy(&cdw12, sqe + 48, 4);
        const uint16_t invalid_opcode = NVME_SC_INVALID_OPCODE, invalid_field = NVME_SC_INVALID_FIELD;
        if (qu.qid == 0) {
            switch (opc) {
            case nvme_admin_identify: {
                std::vector<uint8_t> page(4096, 0);
                uint8_t cns = cdw10 & 0xFF;
                if (cns == NVME_IDENTIFY_CNS_CTRL) {
                    auto *id = reinterpret_cast<nvme_id_ctrl *>(page.data());
                    id->vid = 0xFFFE;
                    memcpy(id->sn, "TOY0001             ", 20);
                    memcpy(id->mn, "toy controller", 14);
                    id->nn = 1;
                    id->sqes = 0x66;
                    id->cqes = 0x44;
                    id->sgls = o_.sgl ? 1 : 0;
                } else if (cns == NVME_IDENTIFY_CNS_NS && nsid == 1) {
                    auto *ns = reinterpret_cast<nvme_id_ns *>(page.data());
                    ns->nsze = ns->ncap = ns->nuse = o_.blocks;
                    ns->lbaf[0].ds = static_cast<uint8_t>(o_.lba_shift);
                } else {
                    complete(qu, cid, invalid_field);
                    return;
                }
                std::vector<std::pair<uint64_t, uint64_t>> segs;
                bool good = segments(qu, sqe, 4096, segs) && move(qu, true, page.data(), segs);
                complete(qu, cid, good ? 0 : NVME_SC_DATA_XFER_ERROR);
                return;
            }
            case nvme_admin_set_features:
                if ((cdw10 & 0xFF) == NVME_FEAT_FID_NUM_QUEUES) {
                    // Counts are zero-based, so 7 means 8 queues. A request for 15 is answered
                    // with 0x00070007, the same limit for submission and completion queues.
                    uint32_t n = cdw11 & 0xFFFF;
                    if (n > 7)
                        n = 7;
                    complete(qu, cid, 0, n | (n << 16));
                } else {
                    complete(qu, cid, invalid_field);
                }
                return;
            case nvme_admin_create_cq: {
                uint64_t base;
                memcpy(&base, sqe + 24, 8);
                uint16_t qid = cdw10 & 0xFFFF, entries = static_cast<uint16_t>((cdw10 >> 16) + 1);
                // Id 0 belongs to the admin queue, and an id in use is refused. Bit 1 of cdw11
                // enables interrupts and its upper half is the vector.
                bool ok = qid && !cqs_.count(qid) &&
                          make_cq(qid, base, entries, static_cast<uint16_t>(cdw11 >> 16), cdw11 & 2);
                complete(qu, cid, ok ? 0 : invalid_field);
                return;
            }
            case nvme_admin_create_sq: {
                uint64_t base;
                memcpy(&base, sqe + 24, 8);
                uint16_t qid = cdw10 & 0xFFFF, entries = static_cast<uint16_t>((cdw10 >> 16) + 1);
                uint16_t cqid = static_cast<uint16_t>(cdw11 >> 16);
                auto c = cqs_.find(cqid);
                // The CQ must exist already, so the host has to create it before the submission
                // queue.
                bool ok = qid && !queues_.count(qid) && c != cqs_.end();
                if (ok)
                    ok = make_queue(qid, base, entries, c->second.first, c->second.second) != nullptr;
                complete(qu, cid, ok ? 0 : invalid_field);
                return;
            }
            case nvme_admin_delete_sq:
                // The drop waits until run() has finished its pass, so this completion can be
                // posted and the queue gets its own turn first.
                deferred_deletes_.push_back(static_cast<uint16_t>(cdw10 & 0xFFFF));
                complete(qu, cid, queues_.count(cdw10 & 0xFFFF) ? 0 : invalid_field);
                return;
            case nvme_admin_delete_cq: {
                auto c = cqs_.find(cdw10 & 0xFFFF);
                if (c == cqs_.end()) {
                    complete(qu, cid, invalid_field);
                    return;
                }
                deferred_cq_deletes_.push_back(static_cast<uint16_t>(cdw10 & 0xFFFF));
                complete(qu, cid, 0);
                return;
            }
            default:
                complete(qu, cid, invalid_opcode);
                return;
            }
        }
        if (opc == nvme_cmd_flush) {
            // The disk is plain memory, so there is nothing to write back.
            complete(qu, cid, 0);
            return;
        }
        if (opc != nvme_cmd_read && opc != nvme_cmd_write) {
            complete(qu, cid, invalid_opcode);
            return;
        }
        // The block count is zero-based: a field of 7 means 8 blocks, or 4096 bytes at the default
        // block size.
        uint64_t lba = cdw10 | (uint64_t(cdw11) << 32), nlb = (cdw12 & 0xFFFF) + 1;
        if (nsid != 1 || lba + nlb > o_.blocks) {
            complete(qu, cid, NVME_SC_LBA_RANGE);
            return;
        }
        uint64_t len = nlb << o_.lba_shift;
        std::vector<std::pair<uint64_t, uint64_t>> segs;
        uint64_t total = 0;
        bool good = segments(qu, sqe, len, segs);
        for (auto &s : segs)
            total += s.second;
        // The descriptors must add up to exactly the command's length. Otherwise the command
        // counts as bad and no data is moved.
        good = good && total == len;
        if (!good)
            bad_commands++;
        else
            good = move(qu, opc == nvme_cmd_read, disk_.data() + (lba << o_.lba_shift), segs);
        complete(qu, cid, good ? 0 : NVME_SC_DATA_XFER_ERROR);
    }

    void run()
    {
        // The loop's own record of the state; comparing it with CC.EN turns a level into enable
        // and disable steps.
        bool en = false;
        while (!stop_.load()) {
            // Counted before the knobs are read, which is what lets a test wait two passes for a
            // change to take hold.
            loops++;
            nvme_dev_state s{};
            if (kest_nvme_query_device(dev_, &s) != 0)
                continue;
            uint32_t cc = reg32(s, NVME_REG_CC);
            bool want = cc & 1;
            if (want && !en) {
                uint32_t aqa = reg32(s, NVME_REG_AQA);
                // Both sizes are zero-based, so 0x1f001f gives 32 entries each.
                uint16_t sqs = static_cast<uint16_t>((aqa & 0xFFF) + 1), cqs = static_cast<uint16_t>((aqa >> 16) + 1);
                kest_nvme_cq *cq = make_cq(0, reg64(s, NVME_REG_ACQ), cqs, 0, true);
                if (cq && make_queue(0, reg64(s, NVME_REG_ASQ), sqs, cq, cqs)) {
                    kest_nvme_init_device(dev_);
                    set_csts(1);
                    en = true;
                } else {
                    set_csts(2); // CFS
                }
            } else if (!want && en) {
                stop_queues();
                kest_nvme_teardown_device(dev_);
                set_csts(0);
                en = false;
            } else if (en && ((cc >> 14) & 3) == 1 && ((reg32(s, NVME_REG_CSTS) >> 2) & 3) != 2) {
                // Answers a normal shutdown request once: SHST becomes 2, complete, with RDY still
                // set, and the test on SHST keeps later passes from repeating it.
                set_csts(1 | (2u << 2));
            }
            // Tied to en, so after a disable CSTS stays clear even while the knob is still set.
            if (fatal.load() && en && !(reg32(s, NVME_REG_CSTS) & 2))
                set_csts(reg32(s, NVME_REG_CSTS) | 2);
            // Placed after the register handling, so a silent or failed controller still obeys a
            // reset while its commands stay unfetched.
            if (silent.load() || fatal.load())
                continue;
            for (auto &q : queues_) {
                // The first call takes in commands and the second follows up the completions just
                // posted. Handling a command may add a queue to the map, which does not disturb
                // this iteration.
                kest_dma_q_progress(q.second->q);
                flush_pending(*q.second);
                kest_dma_q_progress(q.second->q);
            }
            for (uint16_t qid : deferred_deletes_)
                drop_queue(qid);
            deferred_deletes_.clear();
            // CQs go after the submission queues of the same pass, which may still refer to them.
            // One that cannot be destroyed stays in the map for stop_queues().
            for (uint16_t cqid : deferred_cq_deletes_) {
                auto c = cqs_.find(cqid);
                if (c != cqs_.end() && kest_nvme_destroy_cq(c->second.first) == 0)
                    cqs_.erase(c);
            }
            deferred_cq_deletes_.clear();
        }
    }

    kest_context *ctx_;
    options o_;
    std::vector<uint8_t> disk_, local_;
    kest_nvme_ctrl_counters *ctrs_ = nullptr;
    kest_device *dev_ = nullptr;
    ibv_pd *pd_ = nullptr;
    ibv_mr *mr_ = nullptr;
    kest_cross_mkey *key_ = nullptr;
    // Held by pointer because the DMA queue keeps the address of its queue as user_ctx, which must
    // not move.
    std::map<uint16_t, std::unique_ptr<queue>> queues_;
    std::map<uint16_t, std::pair<kest_nvme_cq *, uint16_t>> cqs_;
    std::vector<uint16_t> deferred_deletes_, deferred_cq_deletes_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace kesttest
