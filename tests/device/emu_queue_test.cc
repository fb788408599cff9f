// Emulated SQs and CQs, host DMA and CQE posting over the simulated adapter, the host side driven through
// the function's file.
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/memp.h"
#include "tests/device/emu_fixture.h"

namespace {

// Drives emulated submission and completion queues from both ends: the host side fills rings and
// reaps completions through the fixture's helpers, while nvme_emu_progress_sq advances the device
// side. A typical test makes a queue, lets the host submit an entry or a request record issue a
// DMA, and polls until the collected sqes_ or a callback count changes. Failures are armed by name
// through kestsim::faults(), after which the tests look at return codes, log text and whether the
// queue still works. The pool and no-interrupt fixtures further down open the device under other
// settings.
class emu_queue_test : public emu_fixture {
protected:
    void SetUp() override
    {
        emu_fixture::SetUp();
        // Fatal checks in SetUp make gtest skip the test body, so the tests can use dev_ without
        // testing it again.
        ASSERT_NE(open_dev(), nullptr);
        ASSERT_EQ(nvme_emu_dev_start(dev_), 0);
    }

    // A failed create leaves the queue field null, so test the result before dereferencing it
    // wherever creation may fail.
    nvme_emu_sq *sq_rec(queue_pair *q) { return static_cast<nvme_emu_sq *>(q->sq.queue); }
};

TEST_F(emu_queue_test, sqes_reach_the_queue_handler)
{
    queue_pair *q = make_queue(3, 4);
    ASSERT_NE(q, nullptr);
    nvme_emu_sq *rec = sq_rec(q);
    ASSERT_NE(rec, nullptr);
    // The device table is indexed by queue id, and the record points back at the caller's own
    // qops. The queue_pair must therefore stay at its address while the SQ exists.
    EXPECT_EQ(dev_->sqs[3], rec);
    EXPECT_EQ(rec->qops, &q->sq);
    // Each queue id has a 4-byte SQ tail and a 4-byte CQ head doorbell, so the tail of SQ 3 lies
    // at 3 * 8 = 24.
    EXPECT_EQ(rec->db_offset, dev_->kdev->db_base + 24);
    EXPECT_EQ(rec->dma_q->free_send_slots, 8u); // max(4 entries, 8)
    EXPECT_NE(rec->mkey_id, 0u);

    // A ring of 4 entries holds 3 at a time, because a full ring keeps one slot empty. Cids 10 to
    // 12 fill it, and the next batch has to wait until these are fetched.
    for (uint16_t cid = 10; cid < 13; cid++)
        host_submit(*q, cid);
    EXPECT_GT(nvme_emu_progress_sq(&q->sq), 0);
    ASSERT_EQ(sqes_.size(), 3u);
    // Byte 2 of an SQE is the low byte of the command id, so it proves both identity and order.
    // The ids stay below 256, which makes one byte enough.
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(sqes_[i].qid, 3u);
        EXPECT_EQ(sqes_[i].db_offset, rec->db_offset);
        EXPECT_EQ(sqes_[i].bytes[0], 0x18);
        EXPECT_EQ(sqes_[i].bytes[2], 10 + i);
    }
    // The ring wraps.
    for (uint16_t cid = 13; cid < 16; cid++)
        host_submit(*q, cid);
    // The first batch used slots 0 to 2, so this one takes slots 3, 0 and 1, with cid 15 ending up
    // in slot 1.
    progress_until(q, [&] { return sqes_.size() == 6; });
    ASSERT_EQ(sqes_.size(), 6u);
    EXPECT_EQ(sqes_[5].bytes[2], 15);
}

TEST_F(emu_queue_test, sq_creation_failures_are_unwound)
{
    // Each row breaks one step of SQ creation. A null message means that the row checks the
    // unwinding but not the log.
    struct {
        const char *knob;
        const char *message;
    } cases[] = {
        {"create_sq", "failed to create SQ 1"},
        {"reg_mr", "failed reg mr for bbuf for sq 1"},
        {"dma_q_create", nullptr},
        {"get_fw_qp", "failed to get fw QP 1"},
        {"modify_sq", "failed to attach QP to SQ 1"},
        {"cross_mkey", "failed to create cross mkey for SQ 1"},
    };
    queue_pair q;
    // The CQ is created once, outside the loop, and has to survive each failed SQ that refers to
    // it.
    ASSERT_EQ(create_cq(q, 1, 8), 0);
    for (const auto &c : cases) {
        // The number is how many times the fault fires, so 1 fails this attempt and no later one.
        ASSERT_EQ(kestsim::faults().set(c.knob, 1), 0) << c.knob;
        std::string log = captured_log([&] { EXPECT_EQ(create_sq(q, 1), -1) << c.knob; });
        if (c.message) {
            EXPECT_NE(log.find(c.message), std::string::npos) << c.knob << ": " << log;
        }
        // Neither the caller's qops nor the device table may keep a pointer to the failed record;
        // a filled table slot would make the next row fail because id 1 is taken.
        EXPECT_EQ(q.sq.queue, nullptr) << c.knob;
        EXPECT_EQ(dev_->sqs[1], nullptr) << c.knob;
        kestsim::faults().clear();
        EXPECT_EQ(kestsim::misuse().total(), 0u) << c.knob;
    }
    // Nothing was left behind: the same id is created, serves entries and is deleted.
    ASSERT_EQ(create_sq(q, 1), 0);
    host_submit(q, 7);
    progress_until(&q, [&] { return !sqes_.empty(); });
    EXPECT_EQ(sqes_.size(), 1u);
    // The SQ goes before the CQ it completes to, which is the order NVMe asks for.
    nvme_emu_delete_sq(&q.sq, 1);
    EXPECT_EQ(nvme_emu_delete_cq(&q.cq, 1), 0);
}

TEST_F(emu_queue_test, front_end_only_sqs_link_through_a_backend)
{
    ASSERT_EQ(kestsim::faults().set("fe_only", 1), 0);
    queue_pair *q = make_queue(1, 8);
    ASSERT_NE(q, nullptr);
    // In this mode the SQ record also carries a back-end queue, yet entries arrive through the
    // same progress call as before.
    EXPECT_NE(sq_rec(q)->sq_be, nullptr);
    host_submit(*q, 5);
    progress_until(q, [&] { return !sqes_.empty(); });
    EXPECT_EQ(sqes_.size(), 1u);

    queue_pair bad;
    ASSERT_EQ(create_cq(bad, 2, 8), 0);
    ASSERT_EQ(kestsim::faults().set("create_sq_be", 1), 0);
    // A back end that can't be created fails the whole SQ. Its table slot stays empty, and the CQ,
    // made separately, is still there to be deleted.
    EXPECT_EQ(create_sq(bad, 2), -1);
    EXPECT_EQ(dev_->sqs[2], nullptr);
    EXPECT_EQ(nvme_emu_delete_cq(&bad.cq, 2), 0);
}

TEST_F(emu_queue_test, queue_ids_and_types_are_checked)
{
    queue_pair q;
    ASSERT_EQ(create_cq(q, 1, 8), 0);
    // The id num_queues_ itself is already refused, so usable ids stay below it.
    std::string log = captured_log([&] { EXPECT_EQ(create_sq(q, num_queues_), -1); });
    EXPECT_EQ(dev_->sqs[1], nullptr);
    ASSERT_EQ(create_sq(q, 1), 0);
    // The second create works on a copy, so its failure can't change the fields of q.sq, which is
    // still needed for the deletes below.
    nvme_emu_qops again = q.sq;
    nvme_emu_sq_desc sd{};
    sd.sqid = 1;
    sd.base = q.sq_ring.haddr;
    sd.entries = 8;
    sd.cq_qops = &q.cq;
    EXPECT_EQ(nvme_emu_create_sq(dev_, &sd, &again), -1); // the id is taken
    // Unwinding may only clear a slot that the same call has filled; otherwise the refused
    // duplicate would drop the live SQ from the table.
    EXPECT_EQ(dev_->sqs[1], q.sq.queue);

    nvme_emu_qops bad = q.sq;
    bad.type = 3;
    // sd still names id 1, which is in use, but the message is about the type, so the type is
    // judged even for a taken id.
    log = captured_log([&] { EXPECT_EQ(nvme_emu_create_sq(dev_, &sd, &bad), -1); });
    EXPECT_NE(log.find("failed to create SQ 1. type 3 not supported"), std::string::npos) << log;
    nvme_emu_cq_desc cd{};
    cd.cqid = 2;
    cd.base = q.cq_ring.haddr;
    cd.entries = 8;
    // Id 2 is unused and the ring and size are those that worked for CQ 1, which leaves the type
    // as the reason for the refusal.
    log = captured_log([&] { EXPECT_EQ(nvme_emu_create_cq(dev_, &bad, &cd), -1); });
    EXPECT_NE(log.find("failed to create CQ 2. type 3 not supported"), std::string::npos) << log;

    // Deleting twice: the second call finds nothing.
    nvme_emu_delete_sq(&q.sq, 1);
    EXPECT_EQ(dev_->sqs[1], nullptr);
    nvme_emu_delete_sq(&q.sq, 1);
    EXPECT_EQ(nvme_emu_delete_cq(&q.cq, 1), 0);
    EXPECT_EQ(nvme_emu_delete_cq(&q.cq, 1), 0);
    // The qops outlives its queue. A late poll sees an idle queue and gets 0, while a send gets
    // -1, because a completion that can't be posted must not vanish unnoticed.
    EXPECT_EQ(nvme_emu_progress_sq(&q.sq), 0);
    uint8_t cqe[16] = {};
    EXPECT_EQ(nvme_emu_send(&q.sq, cqe, 16), -1);
}

TEST_F(emu_queue_test, offloaded_sqs_get_no_dma_queue)
{
    // The type is changed in the template before the creates, since it is at creation that it
    // decides what the SQ record receives.
    io_tmpl_.type = NVME_EMU_QUEUE_NVME2NVME_RTARGET;
    queue_pair q;
    ASSERT_EQ(create_cq(q, 1, 8), 0);
    ASSERT_EQ(create_sq(q, 1), 0);
    nvme_emu_sq *rec = sq_rec(&q);
    ASSERT_NE(rec, nullptr);
    // The record exists and holds its id, but the parts that move data in software stay null.
    // Progress and the copy calls have to cope with that.
    EXPECT_EQ(rec->dma_q, nullptr);
    EXPECT_EQ(rec->bbuf, nullptr);
    EXPECT_EQ(rec->mkey, nullptr);
    host_submit(q, 1);
    EXPECT_EQ(nvme_emu_progress_sq(&q.sq), 0);
    EXPECT_TRUE(sqes_.empty());
    uint8_t buf[16];
    // The host address is valid, so the -1 comes from the absent DMA queue and not from the
    // address check.
    EXPECT_EQ(nvme_emu_dma_read(&q.sq, buf, host_.mem_base(), 16, 0), -1);
    nvme_emu_delete_sq(&q.sq, 1);
    EXPECT_EQ(nvme_emu_delete_cq(&q.cq, 1), 0);
}

TEST_F(emu_queue_test, synchronous_copies_move_the_right_bytes)
{
    queue_pair *q = make_queue(1, 8);
    ASSERT_NE(q, nullptr);
    // The read covers bytes 100 to 8291, the large write fills 8192 to 16383, and the two 4 KiB
    // writes share the last 8192 bytes.
    host_fn::buffer hb = host_.alloc(3 * 8192);
    // This pattern repeats every 256 bytes. The read offset of 100 is no multiple of that, so a
    // copy that ignored the offset would not compare equal.
    for (size_t i = 0; i < hb.len; i++)
        hb.ptr[i] = static_cast<uint8_t>(i * 7 + 1);

    // One byte more than the largest copy, so the refused 8193-byte calls also name memory that
    // lies within the vector.
    std::vector<uint8_t> local(8193, 0);
    ASSERT_EQ(nvme_emu_dma_read(&q->sq, local.data(), hb.haddr + 100, 8192, 0), 0);
    EXPECT_EQ(memcmp(local.data(), hb.ptr + 100, 8192), 0);
    // 8192 bytes is the limit for one synchronous copy. A longer one is refused with -1 and is not
    // split.
    EXPECT_EQ(nvme_emu_dma_read(&q->sq, local.data(), hb.haddr, 8193, 0), -1);

    for (size_t i = 0; i < local.size(); i++)
        local[i] = static_cast<uint8_t>(255 - i);
    ASSERT_EQ(nvme_emu_dma_write(&q->sq, local.data(), hb.haddr + 8192, 8192, 0), 0);
    EXPECT_EQ(memcmp(hb.ptr + 8192, local.data(), 8192), 0);
    EXPECT_EQ(nvme_emu_dma_write(&q->sq, local.data(), hb.haddr, 8193, 0), -1);

    // Two writes back to back: the second may not overwrite the bounce buffer of the first.
    std::vector<uint8_t> a(4096, 0x11), b(4096, 0x22);
    ASSERT_EQ(nvme_emu_dma_write(&q->sq, a.data(), hb.haddr + 16384, 4096, 0), 0);
    ASSERT_EQ(nvme_emu_dma_write(&q->sq, b.data(), hb.haddr + 20480, 4096, 0), 0);
    // If the bounce buffer were reused too early, the first target would show 0x22 here.
    EXPECT_EQ(hb.ptr[16384], 0x11);
    EXPECT_EQ(hb.ptr[20480 + 4095], 0x22);
}

TEST_F(emu_queue_test, bad_host_addresses_fail_the_copy_only)
{
    queue_pair *q = make_queue(1, 8);
    ASSERT_NE(q, nullptr);
    std::vector<uint8_t> local(512, 0xEE);
    // The cases are address zero, a range ending right where the window starts, a range with its
    // last 256 bytes beyond the window, and one that wraps. The last starts at 2^64 - 101, so
    // adding 512 gives 411, which would pass a plain comparison of the end address.
    for (uint64_t bad : {uint64_t{0}, host_.mem_base() - 512, host_.mem_end() - 256, ~uint64_t{0} - 100}) {
        EXPECT_EQ(nvme_emu_dma_read(&q->sq, local.data(), bad, 512, 0), -1) << std::hex << bad;
        EXPECT_EQ(local[0], 0xEE); // nothing copied
        EXPECT_EQ(nvme_emu_dma_write(&q->sq, local.data(), bad, 512, 0), -1) << std::hex << bad;
    }
    // A wrong key fails the same way.
    host_fn::buffer hb = host_.alloc(512);
    // The address is good this time, so only the key in the last argument can make the copy fail.
    EXPECT_EQ(nvme_emu_dma_read(&q->sq, local.data(), hb.haddr, 512, 0x7fffffff), -1);
    // The queue still serves good copies and entries.
    memset(hb.ptr, 0x3C, 512);
    ASSERT_EQ(nvme_emu_dma_read(&q->sq, local.data(), hb.haddr, 512, 0), 0);
    EXPECT_EQ(local[511], 0x3C);
    host_submit(*q, 9);
    progress_until(q, [&] { return !sqes_.empty(); });
    EXPECT_EQ(sqes_.size(), 1u);
}

// Couples a request record with a count of its callbacks, so that a missing completion and a
// repeated one can be told apart. The DMA layer holds a pointer to it through dma_arg, so it must
// outlive any DMA in flight.
struct transfer {
    nvme_emu_request req{};
    int calls = 0;
    // Starts at 1, which is neither the 0 of success nor the -1 of failure, so a status nobody
    // wrote stands out.
    int status = 1;
    static void done(void *arg, int status)
    {
        auto *t = static_cast<transfer *>(arg);
        t->calls++;
        t->status = status;
    }
};

TEST_F(emu_queue_test, asynchronous_dma_moves_the_right_bytes_with_one_completion)
{
    queue_pair *q = make_queue(1, 16);
    ASSERT_NE(q, nullptr);
    // Room for max_xfer plus aux_size as set below: 65536 + 4096 = 69632 bytes.
    std::vector<uint8_t> buf(64 * 1024 + 4096);
    transfer t;
    t.req.buf = buf.data();
    t.req.max_xfer = 64 * 1024;
    t.req.aux_size = 4096;
    ASSERT_EQ(nvme_emu_request_init(&q->sq, &t.req), 0);
    EXPECT_EQ(t.req.iov_max, 128u);
    ASSERT_NE(t.req.mr, nullptr);

    host_fn::buffer hb = host_.alloc(64 * 1024);
    // Folding the second byte of the index into the pattern gives the four 16 KiB segments
    // different contents. With the plain index they would be identical, and swapped segments would
    // go unseen.
    for (size_t i = 0; i < buf.size(); i++)
        buf[i] = static_cast<uint8_t>(i ^ (i >> 8));

    // Four scattered host segments; only the last DMA is signalled.
    const uint64_t seg = 16 * 1024;
    // Local segments 0 to 3 go to host segments 3, 0, 2 and 1, so a wrong pairing of addresses
    // shows in the comparison.
    const uint64_t host_off[4] = {3 * seg, 0, 2 * seg, seg};
    for (int i = 0; i < 4; i++) {
        // The same record is refilled for each DMA while earlier ones are still outstanding, so
        // submit has to be done with these fields when it returns.
        t.req.dir = NVME_EMU_DIR_TO_HOST;
        t.req.raddr = hb.haddr + host_off[i];
        t.req.laddr = buf.data() + i * seg;
        t.req.dma_len = seg;
        t.req.dma_fn = i == 3 ? transfer::done : nullptr;
        t.req.dma_arg = &t;
        // A return of 1 means the DMA was issued and is still to finish; -1 means it was refused.
        ASSERT_EQ(nvme_emu_request_submit(&t.req), 1);
    }
    EXPECT_EQ(t.calls, 0); // nothing ends before progress
    progress_until(q, [&] { return t.calls > 0; });
    ASSERT_EQ(t.calls, 1);
    EXPECT_EQ(t.status, 0);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(memcmp(hb.ptr + host_off[i], buf.data() + i * seg, seg), 0) << i;

    // Back from the host, two signalled DMAs on one record: one callback after both.
    std::vector<uint8_t> back(2 * seg, 0);
    // Zeroes the first two segments, so the data compared below can only have come from the host.
    std::memcpy(buf.data(), back.data(), back.size());
    t.calls = 0;
    // No progress runs between the two submits. If it did, the first DMA could finish alone and
    // cause a callback of its own.
    for (int i = 0; i < 2; i++) {
        t.req.dir = NVME_EMU_DIR_FROM_HOST;
        t.req.raddr = hb.haddr + host_off[i];
        t.req.laddr = buf.data() + i * seg;
        t.req.dma_len = seg;
        t.req.dma_fn = transfer::done;
        ASSERT_EQ(nvme_emu_request_submit(&t.req), 1);
    }
    progress_until(q, [&] { return t.calls > 0; });
    // The wait above stops at the first callback, so these extra rounds give a surplus one the
    // chance to appear.
    for (int i = 0; i < 10; i++)
        nvme_emu_progress_sq(&q->sq);
    EXPECT_EQ(t.calls, 1);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(memcmp(buf.data(), hb.ptr + host_off[0], seg), 0);
    EXPECT_EQ(memcmp(buf.data() + seg, hb.ptr + host_off[1], seg), 0);

    t.req.dir = NVME_EMU_DIR_MAP_ONLY;
    std::string log = captured_log([&] { EXPECT_EQ(nvme_emu_request_submit(&t.req), -1); });
    EXPECT_NE(log.find("unsupported dma operation 2"), std::string::npos) << log;
    // A refused operation must not stay counted, or the record would wait for a DMA that was never
    // issued.
    EXPECT_EQ(t.req.comp.count, 0u);
    // Reset comes while buf still exists, because the registration covers its memory.
    nvme_emu_request_reset(&t.req);
    EXPECT_EQ(t.req.iov, nullptr);
    EXPECT_EQ(t.req.mr, nullptr);
}

TEST_F(emu_queue_test, a_failed_asynchronous_dma_reports_once_and_harms_nothing)
{
    queue_pair *q = make_queue(1, 16);
    ASSERT_NE(q, nullptr);
    std::vector<uint8_t> buf(8192, 0x5A);
    transfer t;
    t.req.buf = buf.data();
    t.req.max_xfer = 8192;
    ASSERT_EQ(nvme_emu_request_init(&q->sq, &t.req), 0);
    host_fn::buffer hb = host_.alloc(8192);
    memset(hb.ptr, 0, hb.len);

    // A bad middle segment of an unsignalled run fails the signalled end of it.
    const uint64_t raddrs[3] = {hb.haddr, 0x10, hb.haddr + 4096};
    for (int i = 0; i < 3; i++) {
        t.req.dir = NVME_EMU_DIR_TO_HOST;
        t.req.raddr = raddrs[i];
        t.req.laddr = buf.data() + (i == 2 ? 4096 : 0);
        t.req.dma_len = i == 1 ? 512 : 4096;
        t.req.dma_fn = i == 2 ? transfer::done : nullptr;
        t.req.dma_arg = &t;
        // Even the bad address is accepted with 1: host addresses are judged when the DMA runs, so
        // the error arrives through the callback.
        ASSERT_EQ(nvme_emu_request_submit(&t.req), 1);
    }
    progress_until(q, [&] { return t.calls > 0; });
    EXPECT_EQ(t.calls, 1);
    EXPECT_EQ(t.status, -1);

    // A signalled DMA outside the window.
    t.calls = 0;
    // The window's end is the first address outside it. Direction, local address and callback
    // carry over from the last pass of the loop.
    t.req.raddr = host_.mem_end();
    t.req.dma_len = 4096;
    ASSERT_EQ(nvme_emu_request_submit(&t.req), 1);
    progress_until(q, [&] { return t.calls > 0; });
    EXPECT_EQ(t.calls, 1);
    EXPECT_EQ(t.status, -1);

    // The queue goes on.
    t.calls = 0;
    t.req.raddr = hb.haddr;
    ASSERT_EQ(nvme_emu_request_submit(&t.req), 1);
    progress_until(q, [&] { return t.calls > 0; });
    // An earlier error may not stick to the record or the queue, so the same record has to report
    // 0 again.
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(hb.ptr[100], 0x5A);

    // A refused issue takes its count back.
    ASSERT_EQ(kestsim::faults().set("dma_refuse", 1), 0);
    t.calls = 0;
    // A refusal is told by the return value alone, and no callback follows in the rounds below.
    // Reporting it both ways would make a caller finish the request twice.
    EXPECT_EQ(nvme_emu_request_submit(&t.req), -1);
    EXPECT_EQ(t.req.comp.count, 0u);
    for (int i = 0; i < 5; i++)
        nvme_emu_progress_sq(&q->sq);
    EXPECT_EQ(t.calls, 0);
    nvme_emu_request_reset(&t.req);
}

TEST_F(emu_queue_test, request_segment_list_capacity)
{
    queue_pair *q = make_queue(1, 8);
    ASSERT_NE(q, nullptr);
    // The list has one segment per 4 KiB page plus one, but at least 128. 256 pages give 257,
    // while 64 pages would need only 65 and still get 128.
    struct {
        uint64_t max_xfer;
        uint32_t iov_max;
    } cases[] = {{64 * 4096, 128}, {256 * 4096, 257}, {4096, 128}};
    for (const auto &c : cases) {
        std::vector<uint8_t> buf(c.max_xfer + 64);
        nvme_emu_request req{};
        req.buf = buf.data();
        req.max_xfer = c.max_xfer;
        ASSERT_EQ(nvme_emu_request_init(&q->sq, &req), 0);
        EXPECT_EQ(req.iov_max, c.iov_max) << c.max_xfer;
        EXPECT_EQ(req.comp.func, kest_emu_dma_cb);
        nvme_emu_request_reset(&req);
    }
    // Armed only after the queue exists, since creating an SQ registers memory too and would use
    // up the single failure.
    ASSERT_EQ(kestsim::faults().set("reg_mr", 1), 0);
    std::vector<uint8_t> buf(4096);
    nvme_emu_request req{};
    req.buf = buf.data();
    req.max_xfer = 4096;
    std::string log = captured_log([&] { EXPECT_EQ(nvme_emu_request_init(&q->sq, &req), -1); });
    EXPECT_NE(log.find("failed to register request memory"), std::string::npos) << log;
    // A failed init leaves no segment list on the record, which is why no reset follows.
    EXPECT_EQ(req.iov, nullptr);
}

TEST_F(emu_queue_test, cqes_are_posted_in_order_and_a_full_queue_answers_busy)
{
    queue_pair *q = make_queue(1, 4);
    ASSERT_NE(q, nullptr);
    // A CQ of 4 entries holds 3 until the host moves its head.
    for (uint16_t cid = 0; cid < 3; cid++)
        ASSERT_EQ(send_cqe(*q, cid), 0);
    // The busy answer -3 means that nothing was posted and the same CQE can be sent again; -1
    // marks a call that repeating won't help.
    EXPECT_EQ(send_cqe(*q, 3), -3);
    nvme_emu_progress_sq(&q->sq);
    EXPECT_EQ(host_reap(*q), (std::vector<uint16_t>{0, 1, 2}));
    // Reaping moved the host's head and freed the slots, so the completion refused before now
    // fits.
    EXPECT_EQ(send_cqe(*q, 3), 0);
    nvme_emu_progress_sq(&q->sq);
    EXPECT_EQ(host_reap(*q), (std::vector<uint16_t>{3}));

    // The CQ has room here, so busy can also come from the adapter. The caller treats both cases
    // alike and sends again.
    ASSERT_EQ(kestsim::faults().set("send_busy", 2), 0);
    EXPECT_EQ(send_cqe(*q, 4), -3);
    EXPECT_EQ(send_cqe(*q, 4), -3);
    EXPECT_EQ(send_cqe(*q, 4), 0);
    nvme_emu_progress_sq(&q->sq);
    EXPECT_EQ(host_reap(*q), (std::vector<uint16_t>{4}));

    uint8_t cqe[32] = {};
    // A CQE is 16 bytes. Longer ones get -1 and not -3, so a caller that repeats on busy doesn't
    // loop on them.
    EXPECT_EQ(nvme_emu_send(&q->sq, cqe, 17), -1);
    EXPECT_EQ(nvme_emu_send(&q->sq, cqe, 32), -1);
}

TEST_F(emu_queue_test, busy_completions_wait_on_a_pending_list_and_none_is_lost)
{
    queue_pair *q = make_queue(1, 4);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(kestsim::faults().set("send_busy", 3), 0);
    std::deque<uint16_t> pending;
    std::vector<uint16_t> seen;
    uint16_t next = 0;
    int busy = 0;
    // The limit on rounds turns a lost completion into a failed size check below instead of an
    // endless loop.
    for (int round = 0; round < 1000 && seen.size() < 50; round++) {
        if (next < 50)
            pending.push_back(next++);
        // As a controller does: the head of the pending list goes first, and a busy answer keeps it there.
        while (!pending.empty()) {
            int rc = send_cqe(*q, pending.front());
            if (rc == -3) {
                busy++;
                // Sending again at once would spin, since a full ring gains room only when the
                // host reaps further down.
                break;
            }
            ASSERT_EQ(rc, 0);
            pending.pop_front();
        }
        nvme_emu_progress_sq(&q->sq);
        // One completion is added per round and the host reaps every third, so the three usable
        // slots fill up again and again.
        if (round % 3 == 2) {
            auto got = host_reap(*q);
            seen.insert(seen.end(), got.begin(), got.end());
        }
    }
    // This has to be fatal, because the loop below indexes all 50 elements.
    ASSERT_EQ(seen.size(), 50u);
    for (uint16_t i = 0; i < 50; i++)
        EXPECT_EQ(seen[i], i);
    // Rounds 0 to 2 use up the three injected refusals. In round 3 four completions are pending,
    // the ring takes three, and cid 3 gets the fourth busy answer, this time from a full ring.
    EXPECT_GT(busy, 3);
}

TEST_F(emu_queue_test, completions_and_data_stay_in_issue_order)
{
    queue_pair *q = make_queue(1, 16);
    ASSERT_NE(q, nullptr);
    std::vector<uint8_t> buf(4096, 0x77);
    transfer t;
    t.req.buf = buf.data();
    t.req.max_xfer = 4096;
    ASSERT_EQ(nvme_emu_request_init(&q->sq, &t.req), 0);
    host_fn::buffer hb = host_.alloc(4096);
    memset(hb.ptr, 0, 4096);
    t.req.dir = NVME_EMU_DIR_TO_HOST;
    t.req.raddr = hb.haddr;
    t.req.laddr = buf.data();
    t.req.dma_len = 4096;
    // Without a callback on the data DMA, the CQE posted after it is the only sign that the data
    // has landed.
    t.req.dma_fn = nullptr;
    ASSERT_EQ(nvme_emu_request_submit(&t.req), 1);
    // Issued while the data write is still outstanding. A host may read its data as soon as it
    // sees the completion, so the CQE must not overtake the write.
    ASSERT_EQ(send_cqe(*q, 1), 0);
    nvme_emu_progress_sq(&q->sq);
    // The CQE reached the host, so the data written before it did too.
    ASSERT_EQ(host_reap(*q), (std::vector<uint16_t>{1}));
    EXPECT_EQ(hb.ptr[4095], 0x77);
    nvme_emu_request_reset(&t.req);
}

// Opens the device with a memory pool, so that requests without a buffer of their own can move
// pool memory.
class emu_pool_test : public emu_fixture {
protected:
    // 8 MiB is four times the 2 MiB alignment used below; aligned_alloc expects a size that is a
    // multiple of the alignment.
    static constexpr uint64_t pool_size = 8u << 20;

    void SetUp() override
    {
        emu_fixture::SetUp();
        pool_buf_ = static_cast<uint8_t *>(aligned_alloc(1u << 21, pool_size));
        ASSERT_NE(pool_buf_, nullptr);
        pool_ = memp_init(pool_buf_, pool_size, 2);
        ASSERT_NE(pool_, nullptr);
    }
    void TearDown() override
    {
        // The base fixture is torn down first, because its device holds a registration over the
        // pool. The pool follows, and the memory beneath it goes last.
        emu_fixture::TearDown();
        memp_destroy(pool_);
        free(pool_buf_);
    }

    uint8_t *pool_buf_ = nullptr;
    memp *pool_ = nullptr;
};

TEST_F(emu_pool_test, the_pool_registration_covers_pool_buffers_only)
{
    ASSERT_NE(open_dev(pool_), nullptr);
    ASSERT_NE(dev_->pool_mr, nullptr);
    EXPECT_EQ(dev_->pool_mr->addr, pool_buf_);
    EXPECT_EQ(dev_->pool_mr->length, pool_size);
    ASSERT_EQ(nvme_emu_dev_start(dev_), 0);
    queue_pair *q = make_queue(1, 16);
    ASSERT_NE(q, nullptr);
    host_fn::buffer hb = host_.alloc(8192);

    // A request without a private buffer moves pool buffers through the pool's registration.
    transfer t;
    // req.buf stays null, and that is what makes init borrow the device's pool registration
    // instead of making a new one.
    t.req.max_xfer = 4096;
    ASSERT_EQ(nvme_emu_request_init(&q->sq, &t.req), 0);
    EXPECT_EQ(t.req.mr, dev_->pool_mr);
    memset(pool_buf_ + 4096, 0x42, 4096);
    t.req.dir = NVME_EMU_DIR_TO_HOST;
    t.req.raddr = hb.haddr;
    t.req.laddr = pool_buf_ + 4096;
    t.req.dma_len = 4096;
    t.req.dma_fn = transfer::done;
    t.req.dma_arg = &t;
    ASSERT_EQ(nvme_emu_request_submit(&t.req), 1);
    progress_until(q, [&] { return t.calls > 0; });
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(hb.ptr[4095], 0x42);

    // Memory outside the pool is not the pool's to move.
    std::vector<uint8_t> outside(4096);
    // Only the local address changes. It can differ from one submit to the next, so coverage has
    // to be checked at each submit and not just at init.
    t.req.laddr = outside.data();
    std::string log = captured_log([&] { EXPECT_EQ(nvme_emu_request_submit(&t.req), -1); });
    EXPECT_NE(log.find("no memory registration covers"), std::string::npos) << log;
    EXPECT_EQ(t.req.comp.count, 0u);
    // A pool registration straddling the pool's end is refused too.
    t.req.laddr = pool_buf_ + pool_size - 2048;
    EXPECT_EQ(nvme_emu_request_submit(&t.req), -1);
    nvme_emu_request_reset(&t.req);
    // The pool registration belongs to the device and is shared, so resetting one request must
    // leave it in place.
    EXPECT_NE(dev_->pool_mr, nullptr);

    // A private buffer outside the pool gets its own registration, released at reset.
    transfer own;
    own.req.buf = outside.data();
    own.req.max_xfer = outside.size();
    ASSERT_EQ(nvme_emu_request_init(&q->sq, &own.req), 0);
    ASSERT_NE(own.req.mr, nullptr);
    EXPECT_NE(own.req.mr, dev_->pool_mr);
    own.req.dir = NVME_EMU_DIR_FROM_HOST;
    own.req.raddr = hb.haddr;
    own.req.laddr = outside.data();
    own.req.dma_len = 4096;
    own.req.dma_fn = transfer::done;
    own.req.dma_arg = &own;
    ASSERT_EQ(nvme_emu_request_submit(&own.req), 1);
    progress_until(q, [&] { return own.calls > 0; });
    EXPECT_EQ(own.status, 0);
    // The host page still holds the 0x42 from the pool transfer above, while this vector started
    // out as zeros.
    EXPECT_EQ(outside[0], 0x42);
    nvme_emu_request_reset(&own.req);
    EXPECT_EQ(own.req.mr, nullptr);
}

TEST_F(emu_pool_test, a_failed_pool_registration_fails_the_open)
{
    ASSERT_EQ(kestsim::faults().set("reg_mr", 1), 0);
    // The open fails as a whole; the device is not handed out without the registration that pool
    // requests depend on.
    std::string log = captured_log([&] { EXPECT_EQ(open_dev(pool_), nullptr); });
    EXPECT_NE(log.find("failed to alloc mr for kestsim0"), std::string::npos) << log;
}

// Uses a topology whose manager lacks the cq_no_interrupts capability. It goes to the base
// constructor so that it is in place before the device is opened.
class emu_queue_noirq_test : public emu_fixture {
protected:
    emu_queue_noirq_test()
        : emu_fixture(R"({ "managers": [ { "name": "kestsim0", "flags": { "cq_no_interrupts": false },
                           "nvme": [ { "pf": 0 } ] } ] })")
    {
    }
};

TEST_F(emu_queue_noirq_test, cqs_without_interrupts_need_the_capability)
{
    ASSERT_NE(open_dev(), nullptr);
    queue_pair q;
    // The last argument asks for a CQ without interrupts. The same id and size succeed below with
    // false, so this flag alone causes the refusal.
    std::string log = captured_log([&] { EXPECT_EQ(create_cq(q, 1, 8, true), -1); });
    EXPECT_NE(log.find("HW does not support CQs without interrupts"), std::string::npos) << log;
    EXPECT_EQ(q.cq.queue, nullptr);
    EXPECT_EQ(create_cq(q, 1, 8, false), 0);
    EXPECT_EQ(nvme_emu_delete_cq(&q.cq, 1), 0);
}

} // namespace
