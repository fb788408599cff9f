// Fixture of the emulated-device tests: a private simulated adapter, the PCI manager, a configuration, an
// emulated NVMe device on kestsim0/pf0, and the host side of that function.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kest.h>
#include "device/nvme_emu_dev.h"
#include "device/nvme_emu_qops.h"
#include "device/nvme_emu_queue.h"
#include "device/pci_mgr.h"
#include "foundation/config.h"
#include "platform/kest/lib/kestsim.h"
#include "tests/device/host_fn.h"
#include "tests/device/sim_env.h"

// Puts one emulated device on a simulated adapter and lets a test play both the host and the
// service behind the queues. host_submit writes an SQE and rings the doorbell,
// nvme_emu_progress_sq hands it to on_sqe, and that stores a captured_sqe in sqes_; in the other
// direction send_cqe posts a completion that host_reap recognises by its phase bit. A queue_pair
// keeps the ring positions of both sides. on_sqe finds the fixture through the static current_, so
// one fixture can be active at a time.
struct captured_sqe {
    uint32_t qid;
    uint32_t db_offset;
    uint8_t bytes[64];
};

class emu_fixture : public ::testing::Test {
protected:
    explicit emu_fixture(const std::string &topology = "") : env_(topology) {}

    void SetUp() override
    {
        current_ = this;
        // Faults and misuse counts belong to the simulator, not to this object, so leftovers of an
        // earlier test are dropped before anything is opened.
        kestsim::faults().clear();
        kestsim::reset_misuse();
        ASSERT_EQ(qorv_kest_pci_manager_init(), 0);
        config_ = kest_config_create(nullptr);
        ASSERT_NE(config_, nullptr);
        // This counts IO queues only; the device adds the admin queue and reports 9.
        config_->num_queues = 8;
        ASSERT_EQ(host_.open("kestsim0", 0, -1), 0);
    }

    void TearDown() override
    {
        // The device goes first, while the configuration it was opened with and the PCI manager
        // still exist.
        close_dev();
        kest_config_destroy(config_);
        host_.close();
        qorv_kest_pci_manager_clear();
        // Checked after everything is closed, so misuse during tear-down counts too. A test that
        // provokes misuse on purpose has to reset the counters itself.
        EXPECT_EQ(kestsim::misuse().total(), 0u);
        kestsim::faults().clear();
    }

    // Returns null on failure and then leaves num_queues_ as it was. It overwrites dev_, so a
    // device that is already open must be closed first.
    nvme_emu_dev *open_dev(memp *pool = nullptr)
    {
        uint32_t n = 0;
        dev_ = nvme_emu_dev_open("kestsim0", "kestsim0", config_, pool, mmio_cb, this, &n);
        if (dev_) {
            num_queues_ = n;
            admin_tmpl_.sqe_handler = on_sqe;
            io_tmpl_.sqe_handler = on_sqe;
            // The handlers are registered before any queue exists because the create functions
            // clone their qops from these templates. io_type_ is a member so that a derived
            // fixture can pick another type before opening.
            EXPECT_EQ(nvme_emu_queue_type_add(dev_, NVME_EMU_QUEUE_SQE_ONLY, true, &admin_tmpl_), 0);
            EXPECT_EQ(nvme_emu_queue_type_add(dev_, io_type_, false, &io_tmpl_), 0);
        }
        return dev_;
    }

    void close_dev()
    {
        // Makes the call harmless after a failed open or a second close, so TearDown can make it
        // unconditionally.
        if (!dev_)
            return;
        for (auto &q : queues_) {
            // The SQ goes before its CQ, because it was created with a pointer to that CQ and
            // completes into it.
            nvme_emu_delete_sq(&q->sq, q->sq.qid);
            nvme_emu_delete_cq(&q->cq, q->cq.qid);
        }
        queues_.clear();
        nvme_emu_dev_stop(dev_);
        nvme_emu_dev_close(dev_);
        dev_ = nullptr;
    }

    // An SQ/CQ pair of one id, with rings in host memory.
    struct queue_pair {
        nvme_emu_qops sq{}, cq{};
        uint16_t entries = 0;
        host_fn::buffer sq_ring, cq_ring;
        uint32_t sq_tail = 0, cq_head = 0;
        uint8_t cq_phase = 1;   // the phase of the next CQE the host expects
        uint32_t send_tail = 0; // where the service's next CQE lands
        uint8_t send_phase = 1;
    };

    int create_cq(queue_pair &q, uint32_t qid, uint16_t entries, bool no_irq = false)
    {
        // create_sq takes its size from here, so the CQ must be created first.
        q.entries = entries;
        q.cq_ring = host_.alloc(size_t(entries) * 16);
        nvme_emu_qops_clone(dev_, &q.cq, qid);
        nvme_emu_cq_desc cd{};
        cd.cqid = qid;
        cd.base = q.cq_ring.haddr;
        cd.entries = entries;
        cd.no_interrupts = no_irq;
        return nvme_emu_create_cq(dev_, &q.cq, &cd);
    }

    int create_sq(queue_pair &q, uint32_t qid)
    {
        q.sq_ring = host_.alloc(size_t(q.entries) * 64);
        nvme_emu_qops_clone(dev_, &q.sq, qid);
        q.sq.page_shift = 12;
        nvme_emu_sq_desc sd{};
        sd.sqid = qid;
        sd.base = q.sq_ring.haddr;
        sd.entries = q.entries;
        // The SQ is given the address of q.cq, so the pair must stay at one place in memory while
        // the queue exists.
        sd.cq_qops = &q.cq;
        return nvme_emu_create_sq(dev_, &sd, &q.sq);
    }

    queue_pair *make_queue(uint32_t qid, uint16_t entries)
    {
        // Held by pointer so that its address survives the growth of queues_.
        auto q = std::make_unique<queue_pair>();
        if (create_cq(*q, qid, entries) != 0)
            return nullptr;
        if (create_sq(*q, qid) != 0) {
            // The pair is freed on return, so the CQ already created has to be deleted before
            // that.
            nvme_emu_delete_cq(&q->cq, qid);
            return nullptr;
        }
        queues_.push_back(std::move(q));
        return queues_.back().get();
    }

    // Host side: an SQE with a command id (and optionally opcode, NSID, NLB) at the tail, then the doorbell.
    void host_submit(queue_pair &q, uint16_t cid, uint8_t opcode = 0x18, uint32_t nsid = 0, uint16_t nlb = 0)
    {
        uint8_t sqe[64] = {};
        sqe[0] = opcode;
        memcpy(sqe + 2, &cid, 2);
        memcpy(sqe + 4, &nsid, 4);
        memcpy(sqe + 48, &nlb, 2);
        // There is no check for a full ring: with 8 entries, a caller may have at most 7 commands
        // outstanding. The entry is written before the doorbell makes it visible to the device.
        memcpy(q.sq_ring.ptr + size_t(q.sq_tail) * 64, sqe, 64);
        q.sq_tail = (q.sq_tail + 1) % q.entries;
        host_.ring_sq(q.sq.qid, q.sq_tail);
    }

    // Service side: a CQE for cid with the phase the CQ expects next.
    void build_cqe(queue_pair &q, uint16_t cid, uint8_t out[16])
    {
        memset(out, 0, 16);
        uint16_t sqid = static_cast<uint16_t>(q.sq.qid);
        memcpy(out + 10, &sqid, 2);
        memcpy(out + 12, &cid, 2);
        // Bit 0 is the phase and the remaining bits stay 0, which means success.
        uint16_t status = q.send_phase;
        memcpy(out + 14, &status, 2);
    }
    int send_cqe(queue_pair &q, uint16_t cid)
    {
        uint8_t cqe[16];
        build_cqe(q, cid, cqe);
        int rc = nvme_emu_send(&q.sq, cqe, 16);
        // The position moves only after a successful send, so a failed one can be retried with the
        // same phase. With 8 entries, the eighth success returns to slot 0 and flips the phase.
        if (rc == 0 && ++q.send_tail == q.entries) {
            q.send_tail = 0;
            q.send_phase ^= 1;
        }
        return rc;
    }

    // Host side: takes every CQE whose phase matches, then moves the head doorbell.
    std::vector<uint16_t> host_reap(queue_pair &q)
    {
        std::vector<uint16_t> cids;
        for (;;) {
            const uint8_t *e = q.cq_ring.ptr + size_t(q.cq_head) * 16;
            uint16_t status = host_fn::load16(e + 14);
            // A slot the service has not rewritten in this pass still carries the old phase, which
            // ends the walk without any count of entries.
            if ((status & 1) != q.cq_phase)
                break;
            uint16_t cid;
            memcpy(&cid, e + 12, 2);
            cids.push_back(cid);
            if (++q.cq_head == q.entries) {
                q.cq_head = 0;
                q.cq_phase ^= 1;
            }
        }
        if (!cids.empty())
            host_.ring_cq(q.cq.qid, q.cq_head);
        return cids;
    }

    // Progress the SQ until done() or a bound of calls.
    template <typename F> void progress_until(queue_pair *q, F done)
    {
        // Gives up silently after 10000 calls, so the caller must check its condition afterwards.
        for (int i = 0; i < 10000 && !done(); i++)
            nvme_emu_progress_sq(&q->sq);
    }

    static void mmio_cb(void *ctx) { static_cast<emu_fixture *>(ctx)->mmio_calls_++; }

    static int on_sqe(nvme_emu_qops *qops, uint32_t db_offset, const void *entry, uint32_t len)
    {
        captured_sqe c{};
        c.qid = qops->qid;
        c.db_offset = db_offset;
        // Longer entries are cut to 64 bytes; shorter ones leave the rest zero.
        memcpy(c.bytes, entry, len < 64 ? len : 64);
        current_->sqes_.push_back(c);
        return 0;
    }

    sim_env env_;
    host_fn host_;
    kest_config *config_ = nullptr;
    nvme_emu_dev *dev_ = nullptr;
    uint32_t num_queues_ = 0;
    uint32_t io_type_ = NVME_EMU_QUEUE_SQE_ONLY;
    nvme_emu_qops admin_tmpl_{}, io_tmpl_{};
    std::vector<std::unique_ptr<queue_pair>> queues_;
    std::vector<captured_sqe> sqes_;
    int mmio_calls_ = 0;
    static inline emu_fixture *current_ = nullptr;
};
