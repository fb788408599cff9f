// The DMA queue contract, driven from the host side: delivery, order, send slots, -11, faults, keys.
#include <array>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nvme/types.h>

#include "platform/kest/host/host.h"
#include "platform/kest/tests/sim_env.h"

namespace {

using kesthost::host_buf;

// Builds a simulated NVMe function for each test and plays both its ends: the host, writing rings
// and doorbells in host memory, and the device, calling the DMA queue library. An SQE goes from
// host_post through the doorbell to the receive callback during progress. DMAs and CQEs are issued
// first and take effect when a later progress or flush retires them. Callbacks write into one
// shared recorder, which the tests read once progress has returned. Ring indices and phase bits
// are mirrored in the fixture, so they must be reset together with the queues they describe.
constexpr uint16_t sq_entries = 16, cq_entries = 8;

// Collects what the callbacks saw. SQEs are copied out by value, and completions are kept with
// their status in arrival order, so tests can check both count and order.
struct recorder {
    std::vector<std::array<uint8_t, 64>> sqes;
    std::vector<std::pair<kest_dma_comp *, int>> calls;
    bool in_call = false; // set while the test is inside a library call other than progress
    // Runs inside the receive callback, after the SQE has been recorded. It lets a test execute
    // code while progress is still on the stack.
    std::function<void()> on_rx;
};

// The library gets a pointer to comp and counts it down in place, so a comp_rec must stay at the
// same address until its callback has run.
struct comp_rec {
    kest_dma_comp comp;
    recorder *rec;
};

void on_dma(kest_dma_comp *c, int status)
{
    // The cast works because comp is the first member of comp_rec and so shares its address. A
    // field placed before it would break every completion.
    auto *r = reinterpret_cast<comp_rec *>(c);
    EXPECT_FALSE(r->rec->in_call) << "completion callback outside progress";
    r->rec->calls.emplace_back(c, status);
}

// Setup goes from context to counters, device, host memory, keys and queues, and teardown undoes
// the dependent parts in reverse. Google Test makes a new fixture for each test, so indices,
// phases and the recorder start fresh.
class DmaQueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        ctx = kesttest::open_manager();
        ASSERT_NE(ctx, nullptr);
        ctrs = kest_nvme_create_ctrl_counters(ctx);
        ASSERT_NE(ctrs, nullptr);
        // The device is bound to its counter set by id when it is opened, so the set has to exist
        // first and is destroyed after the device is closed.
        kest_device_attr a{kest_pci_type::nvme_pf, 0, 0, ctrs->id};
        dev = kest_open_device(ctx, &a);
        ASSERT_NE(dev, nullptr);
        ASSERT_EQ(kest_nvme_init_device(dev), 0);
        host = kesthost::function::open("kestsim0/pf0", kesthost::kind::nvme);
        ASSERT_NE(host, nullptr);
        ASSERT_EQ(host->alloc(sq_entries * 64, 4096, sqmem), 0);
        ASSERT_EQ(host->alloc(cq_entries * 16, 4096, cqmem), 0);
        ASSERT_EQ(host->alloc(64 * 1024, 4096, data), 0);
        pd = rdma_plat_alloc_pd(ctx->ibv_ctx);
        ASSERT_NE(pd, nullptr);
        // Sized before registration and never resized later: the MR covers this exact buffer, and
        // a reallocation would leave it pointing at freed memory.
        local.assign(64 * 1024, 0);
        mr = kest_reg_mr(pd, local.data(), local.size());
        ASSERT_NE(mr, nullptr);
        // This key's id is passed as the remote key in DMAs, next to the MR's local key. It joins
        // the protection domain to the memory of this device's host.
        key = kest_create_cross_mkey(pd, dev);
        ASSERT_NE(key, nullptr);
        ASSERT_NE(key->id, 0u);
        make_queues();
    }

    // Creates the CQ first because the SQ attributes point to it, and links the SQ last because
    // the link needs the queue's QP. It leaves the host indices and doorbells alone, so a test
    // that rebuilds queues must reset them itself or use TearDownQueueOnly.
    void make_queues()
    {
        kest_nvme_cq_attr ca{};
        ca.type = qtype;
        ca.id = 1;
        ca.vector = 1;
        ca.entries = cq_entries;
        ca.base = cqmem.haddr;
        cq = kest_nvme_create_cq(dev, &ca);
        ASSERT_NE(cq, nullptr);
        kest_nvme_sq_attr sa{};
        sa.type = qtype;
        sa.id = 1;
        sa.entries = sq_entries;
        sa.base = sqmem.haddr;
        sa.cq = cq;
        sq = kest_nvme_create_sq(dev, &sa);
        ASSERT_NE(sq, nullptr);
        dma_queue_params p{};
        p.tx_qsize = sq_entries;
        // A send element holds one 16-byte CQE and a receive element one 64-byte SQE.
        p.tx_elem_size = 16;
        p.rx_qsize = sq_entries;
        p.rx_elem_size = 64;
        p.user_ctx = &rec;
        // The mode comes from the environment lookup and is not fixed here, so the same contract
        // is checked in whichever mode is configured.
        p.mode = static_cast<uint32_t>(kest_env_getenv("KEST_DMA_Q_OPMODE"));
        // The lambda captures nothing and finds the recorder through user_ctx, which therefore has
        // to be set to the fixture's rec.
        p.rx_cb = [](kest_dma_q *q, void *d, uint32_t len) {
            auto *r = static_cast<recorder *>(q->user_ctx);
            ASSERT_EQ(len, 64u);
            std::array<uint8_t, 64> e;
            memcpy(e.data(), d, 64);
            r->sqes.push_back(e);
            if (r->on_rx)
                r->on_rx();
        };
        q = kest_dma_q_create(pd, &p);
        ASSERT_NE(q, nullptr);
        ibv_qp *qp = kest_dma_q_get_fw_qp(q);
        ASSERT_NE(qp, nullptr);
        nvme_sq_link_params lp{};
        lp.qp = qp;
        lp.state = kest_sq_link_state::link;
        ASSERT_EQ(kest_nvme_modify_sq(sq, KEST_NVME_MODIFY_SQ_LINK, &lp), 0);
    }

    // Lets a test rebuild the queues with other settings while the device, keys and buffers stay.
    // The SQ goes before the CQ because destroying a CQ that an SQ still uses answers -16.
    void TearDownQueueOnly()
    {
        // Flush retires what is outstanding and progress then runs the callbacks still owed.
        // Destroying the queue with an operation in flight would count as misuse.
        kest_dma_q_flush(q);
        kest_dma_q_progress(q);
        nvme_sq_link_params lp{};
        lp.state = kest_sq_link_state::unlink;
        kest_nvme_modify_sq(sq, KEST_NVME_MODIFY_SQ_LINK, &lp);
        EXPECT_EQ(kest_dma_q_destroy(q), 0);
        EXPECT_EQ(kest_nvme_destroy_sq(sq), 0);
        EXPECT_EQ(kest_nvme_destroy_cq(cq), 0);
        q = nullptr;
        sq = nullptr;
        cq = nullptr;
        sq_tail = cq_head = dev_posted = 0;
        host_phase = dev_phase = 1;
        // The doorbells go back to 0 after the queues are gone, so no live SQ sees its tail jump
        // backwards.
        host->ring_sq_tail(1, 0);
        host->ring_cq_head(1, 0);
        // Old CQEs from the first lap carry phase 1, the same phase host_reap expects after the
        // reset. Without clearing the memory they would be reaped again as new.
        memset(cqmem.ptr, 0, cqmem.len);
    }

    void TearDown() override
    {
        // TearDown also runs when SetUp stopped at a failed assertion, and some tests clear q
        // themselves, so each handle is checked before use.
        if (q) {
            kest_dma_q_flush(q);
            kest_dma_q_progress(q);
            nvme_sq_link_params lp{};
            lp.state = kest_sq_link_state::unlink;
            kest_nvme_modify_sq(sq, KEST_NVME_MODIFY_SQ_LINK, &lp);
            EXPECT_EQ(kest_dma_q_destroy(q), 0);
        }
        if (sq)
            kest_nvme_destroy_sq(sq);
        if (cq) {
            EXPECT_EQ(kest_nvme_destroy_cq(cq), 0);
        }
        if (key) {
            EXPECT_EQ(kest_destroy_cross_mkey(key), 0);
        }
        if (mr) {
            EXPECT_EQ(kest_dereg_mr(mr), 0);
        }
        if (pd)
            rdma_plat_dealloc_pd(pd);
        host.reset();
        if (dev) {
            kest_nvme_teardown_device(dev);
            EXPECT_EQ(kest_close_device(dev), 0);
        }
        if (ctrs)
            kest_nvme_destroy_ctrl_counters(ctrs);
        if (ctx) {
            EXPECT_EQ(kest_close(ctx), 0);
        }
        // Any misuse a test did not announce in expected_misuse fails it here, even if its own
        // checks passed.
        EXPECT_EQ(kestsim::misuse().total(), expected_misuse);
    }

    // Host side: post an SQE carrying cid, then ring the tail.
    void host_post(uint16_t cid, uint8_t opc = 0x7F, uint32_t nsid = 0, uint32_t cdw12 = 0)
    {
        // There is no check for a full ring. The tail wraps from 15 to 0, so 16 posts without
        // progress would bring it back to the head and look empty; callers keep at most 15 entries
        // pending.
        uint8_t *e = sqmem.ptr + size_t(sq_tail) * 64;
        memset(e, 0, 64);
        e[0] = opc;
        memcpy(e + 2, &cid, 2);
        memcpy(e + 4, &nsid, 4);
        memcpy(e + 48, &cdw12, 4);
        sq_tail = (sq_tail + 1) % sq_entries;
        host->ring_sq_tail(1, sq_tail);
    }

    // Device side: a CQE for cid with the phase the CQ expects (library CQ type 1 keeps the given phase).
    int send_cqe(uint16_t cid)
    {
        // Dword 2 holds SQ id 1 in its upper half and SQ head 0 in the lower. Dword 3 holds the
        // command id in bits 0 to 15 and the phase in bit 16.
        uint32_t dw[4] = {0, 0, 1u << 16 | 0, uint32_t(cid) | (uint32_t(dev_phase) << 16)};
        int rc = kest_dma_q_send_completion(q, dw, 16);
        // The phase flips after every 8 accepted CQEs. A send answered with -11 is not counted, so
        // retrying it uses the same phase.
        if (rc == 0 && ++dev_posted % cq_entries == 0)
            dev_phase ^= 1;
        return rc;
    }

    // Host side: consume CQEs whose phase matches; returns their command ids.
    std::vector<uint16_t> host_reap()
    {
        std::vector<uint16_t> cids;
        for (;;) {
            auto *w = reinterpret_cast<uint32_t *>(cqmem.ptr + size_t(cq_head) * 16);
            uint32_t dw3 = kestsim::load(w[3]);
            // The host starts by expecting phase 1, so zeroed memory reads as empty. After a wrap,
            // the entries of the previous lap have the opposite phase and stop the loop.
            if (((dw3 >> 16) & 1) != host_phase)
                break;
            cids.push_back(static_cast<uint16_t>(dw3 & 0xFFFF));
            if (++cq_head == cq_entries) {
                cq_head = 0;
                host_phase ^= 1;
            }
        }
        // One doorbell covers the whole batch. Moving the head is what gives the device room for
        // more CQEs.
        if (!cids.empty())
            host->ring_cq_head(1, cq_head);
        return cids;
    }

    // Copies from host memory into local at loff. in_call is raised around the call so that on_dma
    // reports a callback made at issue; a null c makes the operation unsignalled.
    int read_(size_t loff, uint64_t haddr, size_t len, comp_rec *c)
    {
        rec.in_call = true;
        int rc = kest_dma_q_read(q, local.data() + loff, len, mr->lkey, haddr, key->id, c ? &c->comp : nullptr);
        rec.in_call = false;
        return rc;
    }
    // The opposite direction, from local at loff to host memory, with the same in_call guard.
    int write_(size_t loff, uint64_t haddr, size_t len, comp_rec *c)
    {
        rec.in_call = true;
        int rc = kest_dma_q_write(q, local.data() + loff, len, mr->lkey, haddr, key->id, c ? &c->comp : nullptr);
        rec.in_call = false;
        return rc;
    }
    int flush_()
    {
        rec.in_call = true;
        int rc = kest_dma_q_flush(q);
        rec.in_call = false;
        return rc;
    }
    // count is the number of DMAs that will share this completion, and it has to be set before the
    // first one is issued.
    comp_rec make_comp(uint32_t count) { return comp_rec{{on_dma, count}, &rec}; }

    // Declared first, so it is constructed before the other members and destroyed after them.
    kesttest::sim_env env;
    kest_context *ctx = nullptr;
    kest_nvme_ctrl_counters *ctrs = nullptr;
    kest_device *dev = nullptr;
    std::unique_ptr<kesthost::function> host;
    host_buf sqmem, cqmem, data;
    ibv_pd *pd = nullptr;
    std::vector<uint8_t> local;
    ibv_mr *mr = nullptr;
    kest_cross_mkey *key = nullptr;
    kest_nvme_cq *cq = nullptr;
    kest_nvme_sq *sq = nullptr;
    kest_dma_q *q = nullptr;
    recorder rec;
    uint32_t sq_tail = 0, cq_head = 0, dev_posted = 0;
    // Both sides start at phase 1 and flip separately: the device as it posts, the host as it
    // reaps.
    uint8_t host_phase = 1, dev_phase = 1;
    uint64_t expected_misuse = 0;
    kest_nvme_q_type qtype = kest_nvme_q_type::sqe_only;
};

TEST_F(DmaQueue, DeliversEachSqeOnceInOrderOnlyInsideProgress)
{
    for (uint16_t cid = 10; cid < 15; cid++)
        host_post(cid);
    EXPECT_TRUE(rec.sqes.empty());
    EXPECT_EQ(kest_dma_q_progress(q), 5);
    ASSERT_EQ(rec.sqes.size(), 5u);
    for (uint16_t i = 0; i < 5; i++) {
        uint16_t cid;
        memcpy(&cid, rec.sqes[i].data() + 2, 2);
        EXPECT_EQ(cid, 10 + i);
    }
    EXPECT_EQ(kest_dma_q_progress(q), 0);
    // Wrap the ring.
    for (uint16_t cid = 0; cid < sq_entries; cid++) {
        // Each entry is drained before the next is posted, so the ring never fills. With the 5
        // earlier ones, 21 entries pass through 16 slots and cross the wrap.
        host_post(static_cast<uint16_t>(100 + cid));
        kest_dma_q_progress(q);
    }
    ASSERT_EQ(rec.sqes.size(), 5u + sq_entries);
    uint16_t last;
    memcpy(&last, rec.sqes.back().data() + 2, 2);
    EXPECT_EQ(last, 100 + sq_entries - 1);
}

// A queue re-created under the same id starts at 0, whatever tail its predecessor left behind.
TEST_F(DmaQueue, RecreatedQueueDoesNotReplayItsPredecessorsEntries)
{
    for (uint16_t cid = 1; cid <= 3; cid++)
        host_post(cid);
    EXPECT_EQ(kest_dma_q_progress(q), 3);
    // Torn down by hand because TearDownQueueOnly would ring the tail back to 0 and hide the stale
    // doorbell this test needs.
    kest_dma_q_flush(q);
    kest_dma_q_progress(q);
    nvme_sq_link_params lp{};
    lp.state = kest_sq_link_state::unlink;
    ASSERT_EQ(kest_nvme_modify_sq(sq, KEST_NVME_MODIFY_SQ_LINK, &lp), 0);
    ASSERT_EQ(kest_dma_q_destroy(q), 0);
    ASSERT_EQ(kest_nvme_destroy_sq(sq), 0);
    ASSERT_EQ(kest_nvme_destroy_cq(cq), 0);
    make_queues(); // the host's tail doorbell still reads 3
    rec.sqes.clear();
    EXPECT_EQ(kest_dma_q_progress(q), 0);
    // The next entry must go to slot 0, where the new queue starts reading. host_post then moves
    // the doorbell from 3 to 1, and one entry is delivered.
    sq_tail = 0;
    host_post(7);
    EXPECT_EQ(kest_dma_q_progress(q), 1);
    ASSERT_EQ(rec.sqes.size(), 1u);
    uint16_t cid;
    memcpy(&cid, rec.sqes[0].data() + 2, 2);
    EXPECT_EQ(cid, 7);
}

TEST_F(DmaQueue, TailOutsideTheRingIsAHostFaultAndIgnored)
{
    uint32_t faults = kestsim::load(host->header().host_faults);
    // Rings 19 where valid tails are 0 to 15. The fault is counted, nothing is delivered, and the
    // next valid tail works as usual.
    host->ring_sq_tail(1, sq_entries + 3);
    EXPECT_EQ(kest_dma_q_progress(q), 0);
    EXPECT_GT(kestsim::load(host->header().host_faults), faults);
    host_post(1);
    EXPECT_EQ(kest_dma_q_progress(q), 1);
}

TEST_F(DmaQueue, CompletionsReachTheHostWithPhaseAndAFullCqAnswersEagain)
{
    // A CQ of s entries holds s - 1.
    for (uint16_t i = 0; i < cq_entries - 1; i++)
        ASSERT_EQ(send_cqe(i), 0) << i;
    // Seven CQEs fill the ring of eight, as one slot stays empty to tell full from empty.
    EXPECT_EQ(send_cqe(99), -11);
    EXPECT_TRUE(host_reap().empty()) << "a CQE landed before progress";
    kest_dma_q_progress(q);
    std::vector<uint16_t> got = host_reap();
    ASSERT_EQ(got.size(), cq_entries - 1u);
    for (uint16_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], i);
    // The head moved: room again, and the phase flips at the wrap.
    for (uint16_t i = 0; i < 3; i++)
        ASSERT_EQ(send_cqe(static_cast<uint16_t>(200 + i)), 0);
    kest_dma_q_progress(q);
    got = host_reap();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2], 202);
    EXPECT_EQ(host_phase, 0);
    // A completion of 5 bytes instead of 16 is refused with -22 at the call.
    EXPECT_EQ(kest_dma_q_send_completion(q, "short", 5), -22);
}

TEST_F(DmaQueue, CqeWithAWrongPhaseIsMisuse)
{
    uint32_t dw[4] = {0, 0, 0, 7u}; // phase 0, the CQ expects 1
    // The send is still accepted. The wrong phase shows up as a misuse count and not as an error
    // code.
    ASSERT_EQ(kest_dma_q_send_completion(q, dw, 16), 0);
    kest_dma_q_progress(q);
    EXPECT_EQ(kestsim::misuse().cqe_phase, 1u);
    expected_misuse = 1;
}

TEST_F(DmaQueue, SendSlotsAreTakenAtIssueAndReturnAtRetire)
{
    EXPECT_EQ(q->free_send_slots, sq_entries);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(write_(0, data.haddr, 8, nullptr), 0);
    // Unsignalled writes take slots too: 16 - 3 leaves 13 until progress retires them.
    EXPECT_EQ(q->free_send_slots, sq_entries - 3u);
    kest_dma_q_progress(q);
    EXPECT_EQ(q->free_send_slots, sq_entries);
}

TEST_F(DmaQueue, ShrunkSendCapacityAnswersEagainWhenNoSlotIsFree)
{
    // The limit has to be set before the queue is created, hence the rebuild below.
    kestsim::faults().set("send_slots", 2);
    kest_dma_q_flush(q);
    TearDownQueueOnly();
    make_queues();
    ASSERT_EQ(q->free_send_slots, 2u);
    ASSERT_EQ(send_cqe(1), 0);
    ASSERT_EQ(write_(0, data.haddr, 8, nullptr), 0);
    // CQEs and DMAs draw on the same slots, so one of each uses up both. The CQ itself still has
    // room, so this -11 comes from the slots.
    EXPECT_EQ(send_cqe(2), -11);
    EXPECT_EQ(read_(0, data.haddr, 8, nullptr), -11);
    kest_dma_q_progress(q);
    EXPECT_EQ(send_cqe(2), 0);
}

TEST_F(DmaQueue, OperationsEndInIssueOrderSoDataPrecedesItsCqe)
{
    for (size_t i = 0; i < 4096; i++)
        local[i] = static_cast<uint8_t>(i * 7 + 1);
    // Issued before the CQE, so a host that sees command 42 complete must already find the data in
    // its buffer.
    ASSERT_EQ(write_(0, data.haddr, 4096, nullptr), 0);
    ASSERT_EQ(send_cqe(42), 0);
    EXPECT_NE(memcmp(data.ptr, local.data(), 4096), 0) << "data moved at issue, not at retire";
    kest_dma_q_progress(q);
    std::vector<uint16_t> got = host_reap();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(memcmp(data.ptr, local.data(), 4096), 0);
}

TEST_F(DmaQueue, SignalledDmasCallBackOnceWhenTheCountReachesZero)
{
    memset(data.ptr, 0x5A, 8192);
    comp_rec c = make_comp(2); // the caller counts before issuing
    ASSERT_EQ(read_(0, data.haddr, 4096, &c), 0);
    ASSERT_EQ(read_(4096, data.haddr + 4096, 4096, &c), 0);
    EXPECT_TRUE(rec.calls.empty());
    // Two DMAs share one completion, and progress returns 1: it counts the callback, not the
    // operations.
    EXPECT_EQ(kest_dma_q_progress(q), 1);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].second, 0);
    EXPECT_EQ(c.comp.count, 0u);
    EXPECT_EQ(local[8191], 0x5A);
}

TEST_F(DmaQueue, FlushRetiresEverythingButCallsBackOnlyAtTheNextProgress)
{
    kestsim::faults().set("delay", 5);
    comp_rec c = make_comp(1);
    ASSERT_EQ(read_(0, data.haddr, 64, &c), 0);
    ASSERT_EQ(write_(64, data.haddr + 64, 64, nullptr), 0);
    EXPECT_EQ(kest_dma_q_progress(q), 0) << "delay:5 holds operations back";
    // Flush overrides the delay and frees both slots, but the callback stays pending. flush_
    // raises in_call, so a callback made from inside the flush would fail the test.
    EXPECT_EQ(flush_(), 0);
    EXPECT_EQ(q->free_send_slots, sq_entries);
    EXPECT_TRUE(rec.calls.empty());
    kest_dma_q_progress(q);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].second, 0);
}

// One faulty read per row, with the other arguments valid, so that a failure points at a single
// cause.
struct bad_dma {
    const char *name;
    int64_t raddr_off; // from the window base; INT64_MIN = address 0
    size_t len;
    int key; // 0 cross key, 1 wrong key, 2 the MR's key as host key
    size_t loff;
};

TEST_F(DmaQueue, BadAddressesAndKeysFailTheDmaNotTheQueue)
{
    const uint64_t base = host->header().mem_base, size = host->header().mem_size;
    const bad_dma cases[] = {
        {"address 0", INT64_MIN, 8, 0, 0},
        {"below the window", -4096, 8, 0, 0},
        {"crossing the window's end", int64_t(size) - 4, 8, 0, 0},
        {"length 0", 0, 0, 0, 0},
        {"unknown host key", 0, 8, 1, 0},
        {"local key as host key", 0, 8, 2, 0},
        {"local range outside the MR", 0, 8, 0, 64 * 1024 - 4},
    };
    memset(data.ptr, 0x11, 64);
    for (const bad_dma &b : cases) {
        SCOPED_TRACE(b.name);
        rec.calls.clear();
        uint64_t raddr = b.raddr_off == INT64_MIN ? 0 : base + b.raddr_off;
        uint32_t rkey = b.key == 0 ? key->id : b.key == 1 ? key->id + 0x10000 : mr->lkey;
        comp_rec c = make_comp(1);
        memset(local.data(), 0xCC, 16);
        rec.in_call = true;
        // Called directly because read_ always passes the cross key. The bad request is accepted
        // at issue, and its error arrives later through the callback.
        ASSERT_GE(kest_dma_q_read(q, local.data() + b.loff, b.len, mr->lkey, raddr, rkey, &c.comp), 0);
        rec.in_call = false;
        kest_dma_q_progress(q);
        ASSERT_EQ(rec.calls.size(), 1u);
        EXPECT_NE(rec.calls[0].second, 0);
        EXPECT_EQ(local[0], 0xCC) << "a failed DMA touched memory";
        // The queue still works.
        comp_rec ok = make_comp(1);
        // A valid read on the same queue must succeed straight after the failure and replace the
        // 0xCC filler with the host's 0x11.
        ASSERT_EQ(read_(0, data.haddr, 8, &ok), 0);
        kest_dma_q_progress(q);
        ASSERT_EQ(rec.calls.size(), 2u);
        EXPECT_EQ(rec.calls[1].second, 0);
        EXPECT_EQ(local[0], 0x11);
    }
}

TEST_F(DmaQueue, ResolveGivesTheHostMemoryOfAKeyOfItsDomain)
{
    EXPECT_EQ(kestsim_resolve(key->id, pd, data.haddr, 8), data.ptr);
    ibv_pd *other = rdma_plat_alloc_pd(ctx->ibv_ctx);
    // The null results each change one argument of the good call above: the domain, the address or
    // the key.
    EXPECT_EQ(kestsim_resolve(key->id, other, data.haddr, 8), nullptr);
    EXPECT_EQ(kestsim_resolve(key->id, pd, 0, 8), nullptr);
    EXPECT_EQ(kestsim_resolve(mr->lkey, pd, data.haddr, 8), nullptr);
    rdma_plat_dealloc_pd(other);
}

TEST_F(DmaQueue, UnsignalledFailureFailsTheNextSignalledOrTheNextFlush)
{
    ASSERT_EQ(write_(0, 0, 8, nullptr), 0); // fails unsignalled
    comp_rec c = make_comp(1);
    ASSERT_EQ(read_(0, data.haddr, 8, &c), 0);
    kest_dma_q_progress(q);
    ASSERT_EQ(rec.calls.size(), 1u);
    // This read is valid by itself. It reports an error because it carries the failure of the
    // unsignalled write before it.
    EXPECT_NE(rec.calls[0].second, 0);
    // Consumed by that completion: the next flush is clean.
    EXPECT_EQ(flush_(), 0);
    ASSERT_EQ(write_(0, 0, 8, nullptr), 0);
    // With no signalled operation in between, the flush reports the failure, and does so once: the
    // second flush returns 0.
    EXPECT_LT(flush_(), 0);
    EXPECT_EQ(flush_(), 0);
}

struct knob_case {
    const char *knob;
    uint64_t value;
};

TEST_F(DmaQueue, FaultKnobs)
{
    // dma:N: the Nth DMA is accepted, then ends with an error.
    kestsim::faults().set("dma", 2);
    comp_rec a = make_comp(1), b = make_comp(1), c = make_comp(1);
    ASSERT_EQ(read_(0, data.haddr, 8, &a), 0);
    ASSERT_EQ(read_(0, data.haddr, 8, &b), 0);
    ASSERT_EQ(read_(0, data.haddr, 8, &c), 0);
    kest_dma_q_progress(q);
    ASSERT_EQ(rec.calls.size(), 3u);
    EXPECT_EQ(rec.calls[0].second, 0);
    EXPECT_NE(rec.calls[1].second, 0);
    EXPECT_EQ(rec.calls[2].second, 0);
    kestsim::faults().clear();

    // dma_refuse:N: refused at issue, no slot taken.
    kestsim::faults().set("dma_refuse", 1);
    // Unlike the dma knob, this fails in the call itself, so no slot is used and no callback would
    // follow.
    EXPECT_LT(read_(0, data.haddr, 8, nullptr), 0);
    EXPECT_EQ(q->free_send_slots, sq_entries);
    EXPECT_EQ(read_(0, data.haddr, 8, nullptr), 0);
    kest_dma_q_progress(q);

    // send_busy:K: the next K sends answer -11.
    kestsim::faults().set("send_busy", 2);
    EXPECT_EQ(send_cqe(1), -11);
    EXPECT_EQ(send_cqe(1), -11);
    EXPECT_EQ(send_cqe(1), 0);
    kest_dma_q_progress(q);
    // One CQE arrives after three attempts. The two refused sends left dev_posted and the phase as
    // they were.
    EXPECT_EQ(host_reap().size(), 1u);

    // Create knobs fail the Nth call the way its contract fails.
    kestsim::faults().set("create_cq", 1);
    kest_nvme_cq_attr ca{};
    ca.type = kest_nvme_q_type::sqe_only;
    ca.id = 2;
    ca.entries = 4;
    // This CQ borrows the memory of CQ 1; nothing is posted to it before it is destroyed.
    ca.base = cqmem.haddr;
    EXPECT_EQ(kest_nvme_create_cq(dev, &ca), nullptr);
    kest_nvme_cq *ok = kest_nvme_create_cq(dev, &ca);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(kest_nvme_destroy_cq(ok), 0);
    EXPECT_EQ(kestsim::faults().set("no_such_knob", 1), -22);
    EXPECT_EQ(kestsim::faults().parse("dma_q_create:3,dma:10,send_busy:4"), 0);
    EXPECT_EQ(kestsim::faults().parse("dma:x"), -22);
    kestsim::faults().clear();
}

TEST_F(DmaQueue, AResetFunctionFailsReadsDropsWritesAndStopsDelivery)
{
    host_post(1);
    host->set_enabled(false);
    EXPECT_EQ(kest_dma_q_progress(q), 0);
    comp_rec r = make_comp(1), w = make_comp(1);
    ASSERT_EQ(read_(0, data.haddr, 8, &r), 0);
    ASSERT_EQ(write_(0, data.haddr, 8, &w), 0);
    // Sampled after both operations were issued, so the rise checked below happens while they
    // retire. The write ends with status 0 although its data was dropped, whereas the read reports
    // an error.
    uint32_t dropped = kestsim::load(host->header().dropped);
    kest_dma_q_progress(q);
    ASSERT_EQ(rec.calls.size(), 2u);
    EXPECT_NE(rec.calls[0].second, 0);
    EXPECT_EQ(rec.calls[1].second, 0);
    EXPECT_GT(kestsim::load(host->header().dropped), dropped);
    // Re-enabled: the old SQ belongs to an older epoch and delivers nothing.
    host->set_enabled(true);
    host_post(2);
    EXPECT_EQ(kest_dma_q_progress(q), 0);
    EXPECT_TRUE(rec.sqes.empty());
}

TEST_F(DmaQueue, IoCommandsCountUnitsByTheNamespaceShift)
{
    nvme_ns_create_params ns{1, 7, 12, 0};
    kest_nvme_namespace *n = kest_nvme_create_namespace(dev, &ns);
    ASSERT_NE(n, nullptr);
    host_post(1, nvme_cmd_write, 1, 1); // 2 blocks of 4 KiB
    host_post(2, nvme_cmd_read, 3, 0);  // no namespace: 512-byte blocks
    kest_dma_q_progress(q);
    ASSERT_EQ(kest_nvme_query_ctrl_counters(ctrs), 0);
    // The block count in cdw12 is zero-based, so 1 means 2 blocks. 2 x 4096 bytes are 16 units of
    // 512, and the read of a single 512-byte block is 1 unit.
    EXPECT_EQ(ctrs->data.units_written, 16u);
    EXPECT_EQ(ctrs->data.write_cmds, 1u);
    EXPECT_EQ(ctrs->data.units_read, 1u);
    EXPECT_EQ(ctrs->data.read_cmds, 1u);
    EXPECT_EQ(kest_nvme_destroy_namespace(n), 0);
}

TEST_F(DmaQueue, PresetCountersWrapAtTheirWidths)
{
    kestsim::faults().set("counters", 0xFFFFFFFF);
    kest_nvme_ctrl_counters *set = kest_nvme_create_ctrl_counters(ctx);
    kestsim::faults().clear();
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(kest_nvme_query_ctrl_counters(set), 0);
    EXPECT_EQ(set->data.units_read, 0xFFFFFFFFu);
    // The same preset is cut to each counter's width: 32 bits for units and 16 for commands.
    EXPECT_EQ(set->data.read_cmds, 0xFFFF);
    // Replace the device's set with the preset one by reopening.
    TearDownQueueOnly();
    kest_nvme_teardown_device(dev);
    ASSERT_EQ(kest_close_device(dev), 0);
    kest_device_attr a{kest_pci_type::nvme_pf, 0, 0, set->id};
    dev = kest_open_device(ctx, &a);
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(kest_nvme_init_device(dev), 0);
    // The old key was made for the device just closed, so the reopened device needs its own before
    // queues are built on it.
    kest_destroy_cross_mkey(key);
    key = kest_create_cross_mkey(pd, dev);
    make_queues();
    host_post(1, nvme_cmd_read, 1, 1);
    kest_dma_q_progress(q);
    ASSERT_EQ(kest_nvme_query_ctrl_counters(set), 0);
    // No namespace exists here, so the read counts 2 blocks of 512 bytes. 0xFFFFFFFF + 2 wraps to
    // 1, and the command count goes from 0xFFFF to 0.
    EXPECT_EQ(set->data.units_read, 1u);
    EXPECT_EQ(set->data.read_cmds, 0);
    EXPECT_EQ(kest_nvme_destroy_ctrl_counters(set), 0);
}

TEST_F(DmaQueue, CommandDataSqesAreRewrittenToKeyedSglOverTheHostBuffer)
{
    TearDownQueueOnly();
    // The type is given when the CQ and SQ are created, so it has to change between teardown and
    // rebuild.
    qtype = kest_nvme_q_type::cc;
    make_queues();
    // Host buffer: 3584 bytes at the end of page A, then pages B and C through a PRP list.
    host_buf a, b, c, list;
    ASSERT_EQ(host->alloc(4096, 4096, a), 0);
    ASSERT_EQ(host->alloc(4096, 4096, b), 0);
    ASSERT_EQ(host->alloc(4096, 4096, c), 0);
    ASSERT_EQ(host->alloc(4096, 4096, list), 0);
    uint64_t ents[2] = {b.haddr, c.haddr};
    memcpy(list.ptr, ents, 16);
    // 23 x 512 is 11776 bytes, which is 3584 + 4096 + 4096 and fills the three pieces exactly.
    const uint32_t blocks = 23, len = blocks * 512;
    uint8_t *e = sqmem.ptr;
    memset(e, 0, 64);
    e[0] = nvme_cmd_read;
    uint16_t cid = 77;
    uint32_t nsid = 1, cdw12 = blocks - 1;
    // The first pointer starts 512 bytes into page A and leaves 3584 there. The rest needs two
    // more pages, so the second pointer names a list and not a data page.
    uint64_t prp1 = a.haddr + 512, prp2 = list.haddr;
    memcpy(e + 2, &cid, 2);
    memcpy(e + 4, &nsid, 4);
    memcpy(e + 24, &prp1, 8);
    memcpy(e + 32, &prp2, 8);
    memcpy(e + 48, &cdw12, 4);
    sq_tail = 1;
    host->ring_sq_tail(1, 1);
    ASSERT_EQ(kest_dma_q_progress(q), 1);
    ASSERT_EQ(rec.sqes.size(), 1u);
    const uint8_t *r = rec.sqes[0].data();
    EXPECT_EQ(r[1] >> 6, 1) << "PSDT 01b";
    EXPECT_EQ(r[39], 0x40) << "keyed SGL data block";
    uint32_t got_nsid, got_len = 0, rkey;
    uint64_t base;
    memcpy(&got_nsid, r + 4, 4);
    memcpy(&base, r + 24, 8);
    // The length field is 3 bytes wide. got_len starts at 0 so that its top byte is defined, and
    // the key follows unaligned at byte 35.
    memcpy(&got_len, r + 32, 3);
    memcpy(&rkey, r + 35, 4);
    EXPECT_EQ(got_nsid, 1u) << "the host NSID is kept";
    EXPECT_EQ(got_len, len);
    EXPECT_NE(base, 0u);
    EXPECT_NE(rkey, key->id);
    // One DMA over the key lands in the three host pieces in order.
    for (uint32_t i = 0; i < len; i++)
        local[i] = static_cast<uint8_t>(i * 3 + 1);
    comp_rec w = make_comp(1), past = make_comp(1);
    rec.in_call = true;
    ASSERT_EQ(kest_dma_q_write(q, local.data(), len, mr->lkey, base, rkey, &w.comp), 0);
    // Begins 8 bytes before the end of the command's range and asks for 16, so it must fail
    // although the key is valid.
    ASSERT_EQ(kest_dma_q_write(q, local.data(), 16, mr->lkey, base + len - 8, rkey, &past.comp), 0);
    rec.in_call = false;
    kest_dma_q_progress(q);
    ASSERT_EQ(rec.calls.size(), 2u);
    EXPECT_EQ(rec.calls[0].second, 0);
    EXPECT_NE(rec.calls[1].second, 0) << "past the command's range";
    EXPECT_EQ(memcmp(a.ptr + 512, local.data(), 3584), 0);
    EXPECT_EQ(memcmp(b.ptr, local.data() + 3584, 4096), 0);
    EXPECT_EQ(memcmp(c.ptr, local.data() + 3584 + 4096, 4096), 0);
    // Answering the command releases its key.
    ASSERT_EQ(send_cqe(cid), 0);
    comp_rec late = make_comp(1);
    rec.in_call = true;
    // Same address and key as the write that worked. It is accepted at issue and fails, because
    // the CQE for command 77 came first.
    ASSERT_EQ(kest_dma_q_read(q, local.data(), 8, mr->lkey, base, rkey, &late.comp), 0);
    rec.in_call = false;
    kest_dma_q_progress(q);
    ASSERT_EQ(rec.calls.size(), 3u);
    EXPECT_NE(rec.calls[2].second, 0);
    // A buffer outside the window gives a faulted key: the transfer fails, the queue goes on.
    e = sqmem.ptr + 64;
    memset(e, 0, 64);
    e[0] = nvme_cmd_write;
    cid = 78;
    prp1 = 8; // below the window
    memcpy(e + 2, &cid, 2);
    memcpy(e + 4, &nsid, 4);
    memcpy(e + 24, &prp1, 8);
    host->ring_sq_tail(1, 2);
    // The SQE is still delivered despite its bad pointer; the error appears when its key is used.
    ASSERT_EQ(kest_dma_q_progress(q), 1);
    ASSERT_EQ(rec.sqes.size(), 2u);
    memcpy(&base, rec.sqes[1].data() + 24, 8);
    memcpy(&rkey, rec.sqes[1].data() + 35, 4);
    comp_rec f = make_comp(1);
    rec.in_call = true;
    // cdw12 is 0, meaning one block, so 512 bytes is the right length and the failure comes from
    // the address.
    ASSERT_EQ(kest_dma_q_read(q, local.data(), 512, mr->lkey, base, rkey, &f.comp), 0);
    rec.in_call = false;
    kest_dma_q_progress(q);
    ASSERT_EQ(rec.calls.size(), 4u);
    EXPECT_NE(rec.calls[3].second, 0);
}

TEST_F(DmaQueue, MisuseIsCountedOutsideStrictMode)
{
    // Destroying a CQ that an SQ still uses, and closing a device with live queues.
    EXPECT_EQ(kest_nvme_destroy_cq(cq), -16);
    EXPECT_EQ(kest_close_device(dev), -16);
    EXPECT_EQ(kestsim::misuse().teardown_order, 2u);
    // Both refused calls left their objects alive. Clearing the counts here keeps them out of the
    // total checked in TearDown.
    kestsim::reset_misuse();
    // Another thread calls in while this one is inside progress (in the receive callback).
    rec.on_rx = [this] {
        std::thread other([this] { kest_dma_q_read(q, local.data(), 8, mr->lkey, data.haddr, key->id, nullptr); });
        // Joining inside the callback makes sure the foreign call happens while progress is still
        // running on this thread.
        other.join();
    };
    host_post(1);
    kest_dma_q_progress(q);
    rec.on_rx = nullptr;
    EXPECT_EQ(kestsim::misuse().threads, 1u);
    // Re-entry on the owning thread is allowed.
    rec.on_rx = [this] { kest_dma_q_progress(q); };
    host_post(2);
    kest_dma_q_progress(q);
    rec.on_rx = nullptr;
    EXPECT_EQ(kestsim::misuse().threads, 1u);
    // Destroying a queue with an operation still in flight.
    ASSERT_EQ(read_(0, data.haddr, 8, nullptr), 0);
    EXPECT_EQ(kest_dma_q_destroy(q), 0);
    // The destroy succeeds and only counts the misuse, so q is cleared to keep TearDown from using
    // the queue again.
    q = nullptr;
    EXPECT_EQ(kestsim::misuse().destroy_busy, 1u);
    // One for the foreign thread and one for the busy destroy.
    expected_misuse = 2;
}

} // namespace
