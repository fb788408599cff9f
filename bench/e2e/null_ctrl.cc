/*
 * Plays an NVMe controller that answers IO commands at once, with no storage behind it, optionally
 * moving 4 KiB per read or write between the host and a local area. One main thread polls the
 * registers, builds and tears down queues and runs admin commands; the pollers drive the IO
 * queues. A fetched command arrives in rx_io or rx_admin, passes through complete() and leaves by
 * post(). The main thread hands a queue to a poller through an atomic slot, and takes it back by
 * clearing the slot and waiting on the poller's pass counter.
 */
#include "bench/e2e/null_ctrl.h"
#include "bench/common/stats.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <time.h>

#include <array>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <nvme/types.h>

#include <kest.h>
#include "device/pci_mgr.h"
#include <rdma_plat.h>

namespace {

// Size of the tables indexed by queue id. The admin queue is held apart, which leaves IO queue ids
// 1 to 64.
constexpr uint32_t max_q = 65;

// Producer side of one completion queue. Phase starts at 1 because the host begins with zeroed
// entries, and flips whenever tail wraps, so the host can tell a new entry from one of the
// previous round.
struct cq_rec {
    kest_nvme_cq *cq = nullptr;
    uint16_t entries = 0;
    uint32_t tail = 0;
    uint8_t phase = 1;
};

} // namespace

struct null_ctrl::impl {
    struct queue {
        impl *owner = nullptr;
        uint16_t qid = 0;
        uint16_t entries = 0;
        uint32_t head = 0;
        kest_nvme_sq *sq = nullptr;
        kest_dma_q *dq = nullptr;
        cq_rec *cq = nullptr;
        // CQEs the DMA queue could not take yet, posted in order before new ones.
        std::vector<std::array<uint8_t, 16>> pending;
        uint64_t served = 0; // IO commands since the poller last looked
        uint64_t rng = 0;
    };
    // Shared between one poller and the main thread. The alignment keeps neighbouring pollers'
    // counters off each other's cache lines.
    struct alignas(64) poller_state {
        std::atomic<queue *> q[max_q] = {};
        std::atomic<uint64_t> passes{0};
        std::atomic<uint64_t> busy_ns{0}, ios{0};
        std::atomic<bool> reset{false};
    };

    kest_context *ctx = nullptr;
    kest_device *dev = nullptr;
    kest_nvme_ctrl_counters *ctrs = nullptr;
    ibv_pd *pd = nullptr;
    uint32_t npollers = 1;
    std::atomic<bool> run{false};
    std::thread main;
    std::vector<std::thread> pollers;
    std::unique_ptr<poller_state[]> ps;
    queue *admin = nullptr;
    cq_rec admin_cq;
    queue *io[max_q] = {};
    cq_rec cqs[max_q];
    bool ready = false;
    // Data move (data_mib > 0): a registered local area and the function's cross-function key.
    uint8_t *area = nullptr;
    size_t area_len = 0;
    uint64_t area_blocks = 0;
    ibv_mr *mr = nullptr;
    kest_cross_mkey *xkey = nullptr;

    static void rx_io(kest_dma_q *dq, void *data, uint32_t len);
    static void rx_admin(kest_dma_q *dq, void *data, uint32_t len);

    static void post(queue *q, const uint8_t *cqe_in)
    {
        // The phase is the low bit of the status word at byte 14, stamped on a copy just before
        // sending. A CQE kept in pending stays as it came in, since its slot, and so its phase, is
        // not settled until it is sent.
        uint8_t cqe[16];
        memcpy(cqe, cqe_in, 16);
        uint16_t st;
        memcpy(&st, cqe + 14, 2);
        st = static_cast<uint16_t>((st & ~1u) | q->cq->phase);
        memcpy(cqe + 14, &st, 2);
        if (!q->pending.empty() || kest_dma_q_send_completion(q->dq, cqe, 16) != 0) {
            std::array<uint8_t, 16> a;
            memcpy(a.data(), cqe_in, 16);
            q->pending.push_back(a);
            return;
        }
        // Moves on only after a successful send. With 4 entries, the fourth CQE takes tail from 3
        // to 4, which wraps to 0 and turns phase from 1 to 0.
        if (++q->cq->tail == q->cq->entries) {
            q->cq->tail = 0;
            q->cq->phase ^= 1;
        }
    }

    // Sends the backlog oldest first, stops at the first refusal and drops just the sent prefix.
    // With three waiting and the third refused, i ends at 2 and one remains for the next call.
    static void post_pending(queue *q)
    {
        size_t i = 0;
        for (; i < q->pending.size(); i++) {
            uint8_t cqe[16];
            memcpy(cqe, q->pending[i].data(), 16);
            uint16_t st;
            memcpy(&st, cqe + 14, 2);
            st = static_cast<uint16_t>((st & ~1u) | q->cq->phase);
            memcpy(cqe + 14, &st, 2);
            if (kest_dma_q_send_completion(q->dq, cqe, 16) != 0)
                break;
            if (++q->cq->tail == q->cq->entries) {
                q->cq->tail = 0;
                q->cq->phase ^= 1;
            }
        }
        q->pending.erase(q->pending.begin(), q->pending.begin() + static_cast<long>(i));
    }

    // CQE for the entry just fetched: SQ head, SQ id, command id, status field (without phase).
    static void complete(queue *q, const uint8_t *sqe, uint32_t dw0, uint16_t sf)
    {
        // Advancing by one per completion is right because a command is completed inside the
        // callback that delivered it, so completions follow fetch order.
        q->head = (q->head + 1) % q->entries;
        uint8_t cqe[16] = {};
        memcpy(cqe, &dw0, 4);
        uint16_t head = static_cast<uint16_t>(q->head), cid;
        memcpy(cqe + 8, &head, 2);
        memcpy(cqe + 10, &q->qid, 2);
        memcpy(&cid, sqe + 2, 2);
        memcpy(cqe + 12, &cid, 2);
        uint16_t st = static_cast<uint16_t>(sf << 1);
        memcpy(cqe + 14, &st, 2);
        post(q, cqe);
    }

    // Builds the SQ, then the DMA queue, then links them, each step needing the one before. A
    // failure at any step leaves lp.qp null or the link refused; free_queue() then releases what
    // exists and the caller gets null.
    queue *make_queue(uint16_t qid, uint64_t sq_base, uint16_t sq_entries, cq_rec *cq, bool admin_q)
    {
        auto *q = new queue;
        q->owner = this;
        q->qid = qid;
        q->entries = sq_entries;
        q->cq = cq;
        q->pending.reserve(sq_entries);
        kest_nvme_sq_attr sa{};
        sa.type = kest_nvme_q_type::sqe_only;
        sa.id = qid;
        sa.entries = sq_entries;
        sa.base = sq_base;
        sa.cq = cq->cq;
        q->sq = kest_nvme_create_sq(dev, &sa);
        dma_queue_params dp{};
        // A command can take two sends, a data move and a CQE, hence twice the SQ size plus a
        // margin: 129 entries give 266. Send elements hold a 16-byte CQE, receive elements a
        // 64-byte SQE.
        dp.tx_qsize = 2u * sq_entries + 8;
        dp.tx_elem_size = 16;
        dp.rx_qsize = sq_entries;
        dp.rx_elem_size = 64;
        dp.user_ctx = q;
        dp.rx_cb = admin_q ? rx_admin : rx_io;
        if (q->sq)
            q->dq = kest_dma_q_create(pd, &dp);
        nvme_sq_link_params lp{};
        lp.state = kest_sq_link_state::link;
        lp.qp = q->dq ? kest_dma_q_get_fw_qp(q->dq) : nullptr;
        if (!lp.qp || kest_nvme_modify_sq(q->sq, KEST_NVME_MODIFY_SQ_LINK, &lp) != 0) {
            free_queue(q);
            return nullptr;
        }
        return q;
    }

    // Callbacks run from here may still complete commands through q and its CQ. So an IO queue
    // must be unpublished first, the CQ must still exist, and q itself is deleted last.
    void free_queue(queue *q)
    {
        if (q->dq) {
            kest_dma_q_flush(q->dq);
            kest_dma_q_progress(q->dq); // the callbacks a flush defers
        }
        if (q->sq)
            kest_nvme_destroy_sq(q->sq);
        if (q->dq)
            kest_dma_q_destroy(q->dq);
        delete q;
    }

    // Takes an IO queue out of its poller's table and waits until that poller has left it.
    void unpublish(uint16_t qid)
    {
        poller_state &p = ps[(qid - 1) % npollers];
        p.q[qid].store(nullptr, std::memory_order_release);
        // The pass under way may have loaded the old pointer. With seen at 10, 11 may end that
        // pass and 12 ends a later full one. Called on the poller's own thread, this would spin
        // forever.
        uint64_t seen = p.passes.load(std::memory_order_acquire);
        while (p.passes.load(std::memory_order_acquire) < seen + 2)
            sched_yield();
    }

    uint16_t create_cq(const uint8_t *s)
    {
        uint64_t base;
        uint32_t c10, c11;
        memcpy(&base, s + 24, 8);
        memcpy(&c10, s + 40, 4);
        memcpy(&c11, s + 44, 4);
        // CDW10 holds the id in its low half and the size less one in its high half: 0x00800003
        // means queue 3 with 129 entries. An id that is 0, beyond the table or in use is refused.
        uint16_t qid = c10 & 0xFFFF;
        if (qid == 0 || qid >= max_q || cqs[qid].cq)
            return NVME_SC_QID_INVALID | (NVME_SCT_CMD_SPECIFIC << NVME_SCT_SHIFT);
        kest_nvme_cq_attr a{};
        a.type = kest_nvme_q_type::sqe_only;
        a.id = qid;
        a.entries = static_cast<uint16_t>((c10 >> 16) + 1);
        a.base = base;
        a.vector = static_cast<uint16_t>(c11 >> 16);
        a.no_interrupts = (c11 & 2) ? 0 : 1;
        cqs[qid] = cq_rec{};
        cqs[qid].cq = kest_nvme_create_cq(dev, &a);
        cqs[qid].entries = a.entries;
        return cqs[qid].cq ? 0 : NVME_SC_INTERNAL;
    }

    uint16_t create_sq(const uint8_t *s)
    {
        uint64_t base;
        uint32_t c10, c11;
        memcpy(&base, s + 24, 8);
        memcpy(&c10, s + 40, 4);
        memcpy(&c11, s + 44, 4);
        uint16_t qid = c10 & 0xFFFF, cqid = static_cast<uint16_t>(c11 >> 16);
        if (qid == 0 || qid >= max_q || io[qid])
            return NVME_SC_QID_INVALID | (NVME_SCT_CMD_SPECIFIC << NVME_SCT_SHIFT);
        // The CQ has to exist first, because the queue keeps a pointer to its record and posts
        // through it.
        if (cqid == 0 || cqid >= max_q || !cqs[cqid].cq)
            return NVME_SC_CQ_INVALID | (NVME_SCT_CMD_SPECIFIC << NVME_SCT_SHIFT);
        queue *q = make_queue(qid, base, static_cast<uint16_t>((c10 >> 16) + 1), &cqs[cqid], false);
        if (!q)
            return NVME_SC_INTERNAL;
        // io is the main thread's own table; the slot in ps is what the poller sees. The release
        // store comes last, so a poller that loads the pointer also sees the finished queue.
        io[qid] = q;
        ps[(qid - 1) % npollers].q[qid].store(q, std::memory_order_release);
        return 0;
    }

    void drop_sq(uint16_t qid)
    {
        if (!io[qid])
            return;
        unpublish(qid);
        free_queue(io[qid]);
        io[qid] = nullptr;
    }

    void drop_cq(uint16_t qid)
    {
        if (cqs[qid].cq)
            kest_nvme_destroy_cq(cqs[qid].cq);
        cqs[qid] = cq_rec{};
    }

    // Runs on the main thread, inside the admin queue's callback, so queue creation and deletion
    // never overlap with register handling. Opcodes not listed, Identify among them, get an
    // invalid-opcode status.
    void admin_command(queue *q, const uint8_t *s)
    {
        uint32_t c10, c11, dw0 = 0;
        memcpy(&c10, s + 40, 4);
        memcpy(&c11, s + 44, 4);
        uint16_t sf = 0, qid = c10 & 0xFFFF;
        switch (s[0]) {
        case nvme_admin_set_features:
        case nvme_admin_get_features:
            // Both halves are counts less one: 65 - 2 = 63 offers 64 submission and 64 completion
            // queues, matching ids 1 to 64. Other features succeed with a zero result.
            if ((c10 & 0xFF) == NVME_FEAT_FID_NUM_QUEUES)
                dw0 = (max_q - 2) | ((max_q - 2) << 16);
            break;
        case nvme_admin_create_cq:
            sf = create_cq(s);
            break;
        case nvme_admin_create_sq:
            sf = create_sq(s);
            break;
        case nvme_admin_delete_sq:
            if (qid == 0 || qid >= max_q || !io[qid])
                sf = NVME_SC_QID_INVALID | (NVME_SCT_CMD_SPECIFIC << NVME_SCT_SHIFT);
            else
                drop_sq(qid);
            break;
        case nvme_admin_delete_cq:
            if (qid == 0 || qid >= max_q || !cqs[qid].cq)
                sf = NVME_SC_QID_INVALID | (NVME_SCT_CMD_SPECIFIC << NVME_SCT_SHIFT);
            else
                drop_cq(qid);
            break;
        default:
            sf = NVME_SC_INVALID_OPCODE;
        }
        complete(q, s, dw0, sf);
    }

    void enable_ctrl(const nvme_dev_state &st)
    {
        uint32_t aqa;
        uint64_t asq, acq;
        memcpy(&aqa, st.bar + NVME_REG_AQA, 4);
        memcpy(&asq, st.bar + NVME_REG_ASQ, 8);
        memcpy(&acq, st.bar + NVME_REG_ACQ, 8);
        kest_nvme_init_device(dev);
        kest_nvme_cq_attr a{};
        a.type = kest_nvme_q_type::sqe_only;
        // AQA sizes are less one too, with the completion queue in the high half: 0x001F001F gives
        // 32 entries on both sides.
        a.entries = static_cast<uint16_t>((aqa >> 16) + 1);
        a.base = acq;
        admin_cq = cq_rec{};
        admin_cq.cq = kest_nvme_create_cq(dev, &a);
        admin_cq.entries = a.entries;
        if (admin_cq.cq)
            admin = make_queue(0, asq, static_cast<uint16_t>((aqa & 0xFFF) + 1), &admin_cq, true);
        nvme_dev_state ns = st;
        uint32_t csts = admin ? NVME_CSTS_RDY_MASK << NVME_CSTS_RDY_SHIFT : NVME_CSTS_CFS_MASK << NVME_CSTS_CFS_SHIFT;
        memcpy(ns.bar + NVME_REG_CSTS, &csts, 4);
        kest_nvme_modify_device(dev, KEST_NVME_MODIFY_CAP_VS_CSTS, &ns);
        // Set even when the admin queue failed and CSTS reports a fatal status, so registers()
        // does not retry on each pass. The host has to clear the enable bit first, and
        // disable_ctrl() then cleans up.
        ready = true;
    }

    void disable_ctrl(const nvme_dev_state &st)
    {
        // SQs go before CQs because a queue being freed may still post to its CQ. CSTS is cleared
        // last, so the host sees not-ready only after its queues have been torn down.
        for (uint16_t qid = 1; qid < max_q; qid++)
            drop_sq(qid);
        for (uint16_t qid = 1; qid < max_q; qid++)
            drop_cq(qid);
        if (admin)
            free_queue(admin);
        admin = nullptr;
        if (admin_cq.cq)
            kest_nvme_destroy_cq(admin_cq.cq);
        admin_cq = cq_rec{};
        kest_nvme_teardown_device(dev);
        nvme_dev_state ns = st;
        uint32_t csts = 0;
        memcpy(ns.bar + NVME_REG_CSTS, &csts, 4);
        kest_nvme_modify_device(dev, KEST_NVME_MODIFY_CAP_VS_CSTS, &ns);
        ready = false;
    }

    void registers()
    {
        nvme_dev_state st{};
        if (kest_nvme_query_device(dev, &st) != 0)
            return;
        uint32_t cc, csts;
        memcpy(&cc, st.bar + NVME_REG_CC, 4);
        memcpy(&csts, st.bar + NVME_REG_CSTS, 4);
        bool en = NVME_CC_EN(cc) && st.enabled;
        if (en && !ready)
            enable_ctrl(st);
        else if (!en && ready)
            disable_ctrl(st);
        if (!ready)
            return;
        uint32_t shst = NVME_CSTS_SHST_MASK << NVME_CSTS_SHST_SHIFT;
        // A shutdown request is reported complete at once, as no data is cached here; when the
        // host withdraws it, the status returns to 0. Comparing first avoids a device update on
        // every pass.
        uint32_t want = NVME_CC_SHN(cc) ? (NVME_CSTS_SHST_CMPLT << NVME_CSTS_SHST_SHIFT) : 0;
        if ((csts & shst) != want) {
            csts = (csts & ~shst) | want;
            memcpy(st.bar + NVME_REG_CSTS, &csts, 4);
            kest_nvme_modify_device(dev, KEST_NVME_MODIFY_CAP_VS_CSTS, &st);
        }
    }

    void main_loop()
    {
        while (run.load(std::memory_order_relaxed)) {
            registers();
            // Admin commands get up to 64 polls per register check, then the thread sleeps 20 us
            // instead of spinning on a core.
            for (int i = 0; i < 64 && admin; i++) {
                post_pending(admin);
                kest_dma_q_progress(admin->dq);
            }
            struct timespec ts = {0, 20000};
            nanosleep(&ts, nullptr);
        }
        if (ready) {
            nvme_dev_state st{};
            kest_nvme_query_device(dev, &st);
            disable_ctrl(st);
        }
    }

    void poll_loop(uint32_t index)
    {
        poller_state &p = ps[index];
        // Busy time: from the start of a pass that found work to the end of the first pass that found none.
        // Only idle passes read the clock at their start, so a busy stretch costs two clock reads.
        bool idle = true;
        uint64_t since = 0, busy = 0, ios = 0;
        while (run.load(std::memory_order_relaxed)) {
            uint64_t t = idle ? bench_stats::now_ns() : 0;
            int work = 0;
            for (uint32_t qid = 1; qid < max_q; qid++) {
                queue *q = p.q[qid].load(std::memory_order_acquire);
                if (!q)
                    continue;
                if (!q->pending.empty())
                    post_pending(q);
                work += kest_dma_q_progress(q->dq);
                ios += q->served;
                q->served = 0;
            }
            // If a pass started at 100 ns finds work and the first empty pass ends at 900 ns, busy
            // grows by 800. The start time has to be read before polling, or the first pass's work
            // would be missed.
            if (work && idle) {
                since = t;
                idle = false;
            } else if (!work && !idle) {
                busy += bench_stats::now_ns() - since;
                idle = true;
            }
            // Totals are published on idle passes only, so they cover finished busy stretches, and
            // a reset taken here cannot cut one in half.
            if (idle) {
                if (p.reset.exchange(false, std::memory_order_relaxed))
                    busy = ios = 0;
                p.busy_ns.store(busy, std::memory_order_relaxed);
                p.ios.store(ios, std::memory_order_relaxed);
            }
            p.passes.fetch_add(1, std::memory_order_release);
        }
        // Let the main thread's last waits end.
        for (;;) {
            p.passes.fetch_add(1, std::memory_order_release);
            bool any = false;
            for (uint32_t qid = 1; qid < max_q; qid++)
                any = any || p.q[qid].load(std::memory_order_acquire);
            if (!any)
                break;
            sched_yield();
        }
    }
};

void null_ctrl::impl::rx_io(kest_dma_q *dq, void *data, uint32_t)
{
    auto *q = static_cast<queue *>(dq->user_ctx);
    const auto *sqe = static_cast<const uint8_t *>(data);
    impl *m = q->owner;
    q->served++;
    if (m->area && (sqe[0] == nvme_cmd_read || sqe[0] == nvme_cmd_write)) {
        // Unsignalled: the queue ends operations in issue order, so the data has moved before the CQE lands.
        uint64_t prp1;
        memcpy(&prp1, sqe + 24, 8);
        // A linear congruential step; the high bits pick the block because the low ones repeat
        // quickly. A 128 MiB area has 32768 blocks to choose from.
        q->rng = q->rng * 6364136223846793005ull + 1442695040888963407ull;
        uint8_t *l = m->area + ((q->rng >> 33) % m->area_blocks) * 4096;
        // Direction is seen from this side: a host read writes local data to host memory at PRP1,
        // a host write fetches it from there. The length is fixed; the command's own LBA and
        // length are not consulted.
        int rc = sqe[0] == nvme_cmd_read ? kest_dma_q_write(dq, l, 4096, m->mr->lkey, prp1, m->xkey->id, nullptr)
                                         : kest_dma_q_read(dq, l, 4096, m->mr->lkey, prp1, m->xkey->id, nullptr);
        if (rc < 0) {
            complete(q, sqe, 0, NVME_SC_INTERNAL);
            return;
        }
    }
    complete(q, sqe, 0, 0);
}

void null_ctrl::impl::rx_admin(kest_dma_q *dq, void *data, uint32_t)
{
    auto *q = static_cast<queue *>(dq->user_ctx);
    q->owner->admin_command(q, static_cast<const uint8_t *>(data));
}

null_ctrl::null_ctrl() : p_(new impl) {}

null_ctrl::~null_ctrl()
{
    stop();
}

// Sums what the pollers last published; a stretch still in progress is not included. The totals
// stay readable after stop(), which keeps the table.
null_ctrl::busy null_ctrl::busy_time() const
{
    busy b;
    for (uint32_t i = 0; p_->ps && i < p_->npollers; i++) {
        b.ns += p_->ps[i].busy_ns.load(std::memory_order_relaxed);
        b.ios += p_->ps[i].ios.load(std::memory_order_relaxed);
    }
    return b;
}

// Call it with no IO running: a poller that never goes idle would hold the caller here. Checking
// run avoids waiting on threads that are not there.
void null_ctrl::reset_busy_time()
{
    for (uint32_t i = 0; p_->ps && i < p_->npollers; i++)
        p_->ps[i].reset.store(true, std::memory_order_relaxed);
    // Each poller takes the reset at its next idle pass.
    for (uint32_t i = 0; p_->ps && p_->run.load() && i < p_->npollers; i++)
        while (p_->ps[i].reset.load(std::memory_order_relaxed))
            sched_yield();
}

int null_ctrl::start(const char *manager, uint32_t pf, uint32_t npollers, const std::vector<int> &cpus,
                     uint32_t data_mib)
{
    impl &m = *p_;
    if (qorv_kest_pci_manager_init() != 0)
        return -19;
    m.ctx = qorv_kest_get_kest_context(manager);
    if (!m.ctx)
        return -19;
    m.ctrs = kest_nvme_create_ctrl_counters(m.ctx);
    kest_device_attr a{};
    a.type = kest_pci_type::nvme_pf;
    a.pf_index = pf;
    a.ctrl_counters_id = m.ctrs ? m.ctrs->id : 0;
    m.dev = m.ctrs ? kest_open_device(m.ctx, &a) : nullptr;
    m.pd = m.dev ? rdma_plat_alloc_pd(m.ctx->ibv_ctx) : nullptr;
    // One check covers the whole chain above, since a null at any step makes the later ones null.
    // stop() then releases only what was acquired.
    if (!m.pd) {
        stop();
        return -19;
    }
    if (data_mib) {
        // Mapped as the RDMA-domain bdev maps its disk: huge pages where given, present before any point.
        m.area_len = size_t(data_mib) << 20;
        void *p = mmap(nullptr, m.area_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        m.area = p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
        if (m.area) {
            madvise(m.area, m.area_len, MADV_HUGEPAGE);
            memset(m.area, 0x5a, m.area_len);
        }
        size_t len = m.area_len;
        m.area_blocks = len / 4096;
        m.mr = m.area ? kest_reg_mr(m.pd, m.area, len) : nullptr;
        m.xkey = m.mr ? kest_create_cross_mkey(m.pd, m.dev) : nullptr;
        if (!m.xkey) {
            stop();
            return -12;
        }
    }
    m.npollers = npollers ? npollers : 1;
    m.ps.reset(new impl::poller_state[m.npollers]);
    // The table and run have to be set before the threads start: the loops end when run is false,
    // and both kinds of thread use ps.
    m.run = true;
    m.main = std::thread([&m] { m.main_loop(); });
    for (uint32_t i = 0; i < m.npollers; i++) {
        m.pollers.emplace_back([&m, i] { m.poll_loop(i); });
        if (i < cpus.size()) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpus[i], &set);
            pthread_setaffinity_np(m.pollers.back().native_handle(), sizeof(set), &set);
        }
    }
    return 0;
}

// Also the cleanup for a failed start() and for the destructor. The exchange and the nulled
// pointers make a repeated call do nothing.
void null_ctrl::stop()
{
    impl &m = *p_;
    if (m.run.exchange(false)) {
        m.main.join(); // tears the queues down while the pollers still acknowledge
        for (auto &t : m.pollers)
            t.join();
        m.pollers.clear();
    }
    // Dependents go before what they were made from: the key and memory region before the area and
    // protection domain, then the device, then the counters whose id it was opened with.
    if (m.xkey)
        kest_destroy_cross_mkey(m.xkey);
    if (m.mr)
        kest_dereg_mr(m.mr);
    if (m.area)
        munmap(m.area, m.area_len);
    m.xkey = nullptr;
    m.mr = nullptr;
    m.area = nullptr;
    if (m.pd)
        rdma_plat_dealloc_pd(m.pd);
    if (m.dev)
        kest_close_device(m.dev);
    if (m.ctrs)
        kest_nvme_destroy_ctrl_counters(m.ctrs);
    if (m.ctx)
        qorv_kest_pci_manager_clear();
    m.pd = nullptr;
    m.dev = nullptr;
    m.ctrs = nullptr;
    m.ctx = nullptr;
}
