// PRP and SGL walkers over the device stand-in: shapes of host data pointers, moved bytes, DMA counts,
// statuses (checked against libnvme's values) and exactly one completion per asynchronous transfer.
#include <nvme/types.h>
#include <string.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/memp.h"
#include "io/prp.h"
#include "io/sgl.h"
#include "tests/io/fake_dev.h"

namespace {

// Builds PRP lists and SGL descriptors in fake host memory, runs the walkers over them and
// compares bytes, statuses and DMA counts with expected ones. The builders record the data's host
// runs as a list of seg in transfer order, so a pattern written on one side can be looked for on
// the other. The io_walk fixture owns the request, its buffer and the callback counters: an
// asynchronous test fills in the request, submits it, drains the device queue and then reads the
// counters. Faults are armed in the shared fake_dev() state, which SetUp resets, before the call
// under test.
constexpr uint64_t PG = 4096;

// One contiguous run of host bytes. A vector of these lists a transfer in buffer order, whatever
// the order of the addresses.
struct seg {
    uint64_t addr;
    uint64_t len;
};

// Host memory layout for one test: pages are handed out from the start of the fake host memory.
struct host_layout {
    uint64_t next = fake_dev_state::HOST_BASE;
    // Consecutive calls return touching ranges, which the cases that expect merged DMAs rely on.
    // Nothing is handed back, so a test that loops gets fresh pages unless it assigns a new
    // host_layout.
    uint64_t page(uint64_t n = 1, uint64_t size = PG)
    {
        uint64_t a = next;
        next += n * size;
        return a;
    }
};

void put64(uint64_t addr, uint64_t v) { memcpy(fake_host(addr), &v, 8); }

// The i >> 8 term breaks the 256-byte period of i * 7: the same offset one 4 KiB page on differs
// by 16, so swapped neighbours are noticed. The whole pattern repeats after 64 KiB, so pages 16
// apart look alike.
uint8_t pattern(uint64_t i, uint8_t seed) { return (uint8_t)(i * 7 + seed + (i >> 8)); }

// The counter k runs on across segments, so a byte's value depends on its place in the transfer
// and the result compares directly with a flat buffer in buf_matches.
void fill_host(const std::vector<seg> &segs, uint8_t seed)
{
    uint64_t k = 0;
    for (auto &s : segs)
        for (uint64_t i = 0; i < s.len; i++)
            fake_host(s.addr)[i] = pattern(k++, seed);
}

// Expects what fill_buf would put in a flat buffer with the same seed. An empty list counts as a
// match.
bool host_matches(const std::vector<seg> &segs, uint8_t seed)
{
    uint64_t k = 0;
    for (auto &s : segs)
        for (uint64_t i = 0; i < s.len; i++)
            if (fake_host(s.addr)[i] != pattern(k++, seed))
                return false;
    return true;
}

void fill_buf(uint8_t *b, uint64_t len, uint8_t seed)
{
    for (uint64_t i = 0; i < len; i++)
        b[i] = pattern(i, seed);
}

bool buf_matches(const uint8_t *b, uint64_t len, uint8_t seed)
{
    for (uint64_t i = 0; i < len; i++)
        if (b[i] != pattern(i, seed))
            return false;
    return true;
}

// A PRP description of len bytes.
struct prp_shape {
    uint64_t off = 0;        // PRP1 offset in its page
    bool scatter = false;    // data pages not adjacent
    // Counted in 8-byte entries: starting at slot 508 of a 4 KiB page leaves room for three data
    // entries and the link in slot 511.
    uint64_t list_slot = 0;  // list starts at this entry of its page (a late start chains the list)
    // Counts from 0 at the transfer's second page, since PRP1 covers the first; -1 leaves every
    // entry aligned.
    int bad_entry = -1;      // this list entry gets an offset
    bool bad_prp2 = false;   // PRP2 (two-page case) or the list pointer gets an offset
};

// segs keeps the correct data addresses even when an entry or PRP2 is spoiled, so a test can check
// that those pages stayed untouched.
struct prp_built {
    uint64_t prp1 = 0, prp2 = 0;
    std::vector<seg> segs;
    int list_pages = 0;
};

// Lays out len bytes as PRP1, PRP2 and, from three pages on, a list. P must match the page size
// given to fake_qops_init, and s.off must be below P.
prp_built build_prp(host_layout &h, uint64_t len, const prp_shape &s, uint64_t P = PG)
{
    prp_built b;
    uint64_t first = std::min(len, P - s.off);
    // The first page holds only what follows the offset. 8192 bytes at 0x200 split into 3584 and
    // 4608, so npages is 1 + 2 and a transfer two pages long needs a list.
    uint64_t npages = 1 + (len > first ? (len - first + P - 1) / P : 0);
    std::vector<uint64_t> pages;
    for (uint64_t i = 0; i < npages; i++) {
        pages.push_back(h.page(1, P));
        // Skipping a page after each data page leaves a gap, so no two of them can merge into one
        // DMA.
        if (s.scatter)
            h.page(1, P);
    }
    b.prp1 = pages[0] + s.off;
    b.segs.push_back({b.prp1, first});
    uint64_t left = len - first;
    for (uint64_t i = 1; i < npages; i++) {
        b.segs.push_back({pages[i], std::min(P, left)});
        left -= std::min(P, left);
    }
    if (npages == 1)
        return b;
    if (npages == 2) {
        // With exactly two pages PRP2 is the second data page itself and must have no offset.
        // Adding 0x10 keeps it dword aligned, so only that rule is broken.
        b.prp2 = pages[1] + (s.bad_prp2 ? 0x10 : 0);
        return b;
    }
    // list of npages - 1 entries, starting at list_slot of a fresh page; the last slot of a full page points on
    uint64_t lp = h.page(1, P);
    b.list_pages = 1;
    uint64_t slot = s.list_slot;
    // A list may start inside its page, but the pointer must be 8-byte aligned; adding 4 breaks
    // just that.
    b.prp2 = lp + slot * 8 + (s.bad_prp2 ? 4 : 0);
    uint64_t per_page = P / 8;
    for (uint64_t i = 1; i < npages; i++) {
        bool more = i + 1 < npages;
        // The last slot becomes a link only when entries remain after this one; a final entry may
        // sit there itself. With 11 entries from slot 508, three go in slots 508 to 510, the link
        // in 511 and eight in the next page.
        if (slot == per_page - 1 && more) {
            uint64_t nlp = h.page(1, P);
            put64(lp + slot * 8, nlp);
            lp = nlp;
            slot = 0;
            b.list_pages++;
        }
        uint64_t e = pages[i] + ((int)(i - 1) == s.bad_entry ? 0x10 : 0);
        put64(lp + slot * 8, e);
        slot++;
    }
    return b;
}

class io_walk : public ::testing::Test {
protected:
    static constexpr uint64_t MAX_XFER = 64 * PG;
    void SetUp() override
    {
        fake_dev_reset();
        fake_qops_init(&qops, 12);
        // The page past the transfer area becomes the request's auxiliary buffer, so it never
        // overlaps the data of a transfer within max_xfer.
        data.assign(MAX_XFER + PG, 0);
        memset(&req, 0, sizeof(req));
        req.qops = &qops;
        req.buf = data.data();
        req.max_xfer = MAX_XFER;
        req.aux_buf = data.data() + MAX_XFER;
        req.aux_size = PG;
        ASSERT_EQ(nvme_emu_request_init(&qops, &req), 0);
        req.cb = on_done;
        req.cb_arg = this;
    }
    void TearDown() override { nvme_emu_request_reset(&req); }

    static void on_done(void *arg, int status)
    {
        auto *t = (io_walk *)arg;
        t->calls++;
        t->last_status = status;
    }
    // Runs the queue until nothing is left.
    void drain()
    {
        // The bound ends the loop if a walker keeps queueing work, so that the checks after it can
        // fail instead of the test hanging.
        for (int i = 0; i < 100000 && fake_dev_progress(); i++)
            ;
    }

    nvme_emu_qops qops;
    nvme_emu_request req;
    std::vector<uint8_t> data;
    host_layout host;
    int calls = 0;
    // Starts at neither 0 nor -1, so a check for either value cannot pass when no callback came.
    int last_status = 12345;
};

// ---- PRP, blocking ----

struct prp_short_case {
    const char *name;
    uint64_t len;
    prp_shape shape;
    uint32_t status;
    // Counted from 1 over all synchronous copies, list reads included; 0 lets them all succeed.
    int fail_sync_at = 0;
    int copies = -1; // synchronous copies made, when checked
};

class prp_short : public io_walk, public ::testing::WithParamInterface<prp_short_case> {};

// One layout serves both directions. Each pass refills the host with seed 1 and the buffer with
// seed 2, so a copy the wrong way, or none, shows up. Bytes are compared only on success, since a
// refused walk may already have moved the first pages.
TEST_P(prp_short, moves_or_refuses)
{
    const auto &c = GetParam();
    prp_built b = build_prp(host, c.len, c.shape);
    for (int dir : {1, 0}) {
        SCOPED_TRACE(dir ? "from host" : "to host");
        // Cleared per direction because c.copies is the count for a single walk.
        fake_dev().sync_copies = 0;
        fake_dev().fail_sync_at = c.fail_sync_at;
        fill_host(b.segs, 1);
        fill_buf(data.data(), c.len, 2);
        uint32_t st = nvme_prp_rw_short(&qops, b.prp1, b.prp2, data.data(), c.len, dir);
        EXPECT_EQ(st, c.status);
        if (c.copies >= 0) {
            EXPECT_EQ(fake_dev().sync_copies, c.copies);
        }
        if (c.status == NVME_SC_SUCCESS) {
            if (dir == 1)
                EXPECT_TRUE(buf_matches(data.data(), c.len, 1));
            else
                EXPECT_TRUE(host_matches(b.segs, 2));
        }
    }
}

// This walker copies as it goes: two_pages_bad_prp2 expects 1 copy, the first page, before the
// refusal. more_than_64_pages spans 65 pages, and its last byte falls in the auxiliary page, for
// which data has room. In list_chained_last_slot PRP2 points straight at a link, with no data
// entry on the first list page. copy_fails hits copy 3, the first list entry's page, after the
// first page and the list.
INSTANTIATE_TEST_SUITE_P(
    shapes, prp_short,
    ::testing::Values(prp_short_case{"one_page", PG, {}, NVME_SC_SUCCESS},
                      prp_short_case{"inside_page", 512, {.off = 0x200}, NVME_SC_SUCCESS},
                      prp_short_case{"offset_list_of_two", 8192, {.off = 0x200}, NVME_SC_SUCCESS},
                      prp_short_case{"two_pages", 2 * PG, {.scatter = true}, NVME_SC_SUCCESS},
                      prp_short_case{"two_pages_bad_prp2", 2 * PG, {.bad_prp2 = true}, NVME_SC_PRP_INVALID_OFFSET, 0, 1},
                      prp_short_case{"list_64_pages", 64 * PG, {.scatter = true}, NVME_SC_SUCCESS},
                      prp_short_case{"list_chained", 12 * PG, {.scatter = true, .list_slot = 508}, NVME_SC_SUCCESS},
                      prp_short_case{"list_chained_last_slot", 5 * PG, {.list_slot = 511}, NVME_SC_SUCCESS},
                      prp_short_case{"more_than_64_pages", 64 * PG + 1, {}, NVME_SC_DATA_XFER_ERROR},
                      // the first page, the list, entries 0 and 1
                      prp_short_case{"list_entry_offset", 5 * PG, {.bad_entry = 2}, NVME_SC_PRP_INVALID_OFFSET, 0, 4},
                      prp_short_case{"list_not_qword", 5 * PG, {.bad_prp2 = true}, NVME_SC_DATA_XFER_ERROR, 0, 1},
                      prp_short_case{"prp1_not_dword", 2 * PG, {.off = 0x202}, NVME_SC_INVALID_FIELD, 0, 0},
                      prp_short_case{"copy_fails", 3 * PG, {}, NVME_SC_DATA_XFER_ERROR, 3}),
    [](const auto &info) { return std::string(info.param.name); });

// Two scattered 16 KiB pages need no list, yet each must be broken up, as no synchronous copy may
// exceed KEST_EMU_MAX_BCOPY. The page size has to be changed both in the qops and in build_prp's
// last argument.
TEST_F(io_walk, prp_short_splits_pages_larger_than_the_bounce)
{
    fake_qops_init(&qops, 14); // 16 KiB pages
    prp_built b = build_prp(host, 2 * 16384, {.scatter = true}, 16384);
    fill_host(b.segs, 3);
    EXPECT_EQ(nvme_prp_rw_short(&qops, b.prp1, b.prp2, data.data(), 2 * 16384, 1), NVME_SC_SUCCESS);
    EXPECT_TRUE(buf_matches(data.data(), 2 * 16384, 3));
    EXPECT_LE(fake_dev().sync_max_len, KEST_EMU_MAX_BCOPY);
}

// ---- PRP, asynchronous ----

struct prp_async_case {
    const char *name;
    uint64_t len;
    prp_shape shape;
    // Reads of PRP list pages: one for each page the list touches, so a chained list costs two.
    int list_reads;
    // DMAs left after adjacent pages are merged: 64 scattered pages give 64, 64 adjacent ones give
    // 1.
    int data_dmas;
};

class prp_async : public io_walk, public ::testing::WithParamInterface<prp_async_case> {};

TEST_P(prp_async, one_callback_after_the_data)
{
    const auto &c = GetParam();
    prp_built b = build_prp(host, c.len, c.shape);
    for (uint32_t dir : {1u, 0u}) {
        SCOPED_TRACE(dir ? "from host" : "to host");
        fake_dev().done.clear();
        calls = 0;
        fill_host(b.segs, 4);
        fill_buf(data.data(), c.len, 5);
        req.len = c.len;
        req.prp1 = b.prp1;
        req.prp2 = b.prp2;
        req.dir = dir;
        req.user_buf = nullptr;
        ASSERT_EQ(nvme_prp_rw(&req), 1);
        drain();
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(last_status, 0);
        int list = 0, moved = 0;
        for (auto &op : fake_dev().done) {
            // A DMA counts as data if its remote start lies in a data segment, otherwise as a list
            // read. Only the start is tested, so a merged DMA that covers several segments counts
            // once.
            bool in_data = false;
            for (auto &sg : b.segs)
                in_data |= op.raddr >= sg.addr && op.raddr < sg.addr + sg.len;
            in_data ? moved++ : list++;
        }
        EXPECT_EQ(list, c.list_reads);
        EXPECT_EQ(moved, c.data_dmas);
        if (dir == 1)
            EXPECT_TRUE(buf_matches(data.data(), c.len, 4));
        else
            EXPECT_TRUE(host_matches(b.segs, 5));
    }
}

// In offset_list_merges the data runs from 0x200 to the end of its page and straight on into the
// next two, so three pages go as one DMA of 8192 bytes after one list read. list_chained reads the
// tail of the first list page with its link, then the second page, hence 2.
INSTANTIATE_TEST_SUITE_P(
    shapes, prp_async,
    ::testing::Values(prp_async_case{"one_page", PG, {}, 0, 1},
                      prp_async_case{"two_adjacent_pages_merge", 2 * PG, {}, 0, 1},
                      prp_async_case{"two_pages", 2 * PG, {.scatter = true}, 0, 2},
                      prp_async_case{"offset_list_merges", 8192, {.off = 0x200}, 1, 1},
                      prp_async_case{"list_64_adjacent_pages", 64 * PG, {}, 1, 1},
                      prp_async_case{"list_64_scattered_pages", 64 * PG, {.scatter = true}, 1, 64},
                      prp_async_case{"list_chained", 12 * PG, {.scatter = true, .list_slot = 508}, 2, 12},
                      prp_async_case{"list_chained_last_slot", 5 * PG, {.scatter = true, .list_slot = 511}, 2, 5}),
    [](const auto &info) { return std::string(info.param.name); });

// Malformed pointers fail like the blocking walker, with no data moved: only the list itself is read.
TEST_F(io_walk, prp_async_malformed_pointers_are_refused_before_any_data_moves)
{
    // The whole list is checked before data is queued: with bad_entry 3 in a five-page transfer
    // the last of four entries is bad, and still nothing moves. PRP1 is checked before the list is
    // read, so the eight-page case expects no list read.
    struct {
        const char *name;
        uint64_t len;
        prp_shape shape;
        uint32_t status;
        size_t list_reads;
    } cases[] = {
        {"second page offset", 2 * PG, {.scatter = true, .bad_prp2 = true}, NVME_SC_PRP_INVALID_OFFSET, 0},
        {"list entry offset", 5 * PG, {.scatter = true, .bad_entry = 3}, NVME_SC_PRP_INVALID_OFFSET, 1},
        {"first list entry offset", 3 * PG, {.bad_entry = 0}, NVME_SC_PRP_INVALID_OFFSET, 1},
        {"prp1 not dword aligned", PG, {.off = 0x101}, NVME_SC_INVALID_FIELD, 0},
        {"prp1 not dword aligned, list", 8 * PG, {.off = 0x3fe}, NVME_SC_INVALID_FIELD, 0},
    };
    for (auto &c : cases) {
        for (uint32_t dir : {1u, 0u}) {
            SCOPED_TRACE(std::string(c.name) + (dir ? ", from host" : ", to host"));
            prp_built b = build_prp(host, c.len, c.shape);
            fake_dev().done.clear();
            calls = 0;
            fill_host(b.segs, 6);
            req.len = c.len;
            req.prp1 = b.prp1;
            req.prp2 = b.prp2;
            req.dir = dir;
            // Bad pointers still return 1 and are reported through the callback, unlike a transfer
            // of too many pages, which returns -1 and calls nothing.
            ASSERT_EQ(nvme_prp_rw(&req), 1);
            drain();
            EXPECT_EQ(calls, 1);
            EXPECT_NE(last_status, 0);
            // The callback's argument only tells success from failure here; the NVMe status itself
            // is left in req.status.
            EXPECT_EQ(req.status, c.status);
            EXPECT_EQ(fake_dev().done.size(), c.list_reads);
            EXPECT_TRUE(host_matches(b.segs, 6));
        }
    }
}

// The extra byte makes 65 pages. After a return of -1 no callback will come, so the caller has to
// finish the command itself; not even the list is read.
TEST_F(io_walk, prp_async_more_than_64_pages_is_refused_without_callback)
{
    prp_built b = build_prp(host, 64 * PG + 1, {});
    req.len = 64 * PG + 1;
    req.prp1 = b.prp1;
    req.prp2 = b.prp2;
    req.dir = 1;
    EXPECT_EQ(nvme_prp_rw(&req), -1);
    drain();
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(fake_dev().done.empty());
}

TEST_F(io_walk, prp_async_map_only_lists_segments_without_moving_data)
{
    prp_built b = build_prp(host, 3 * PG, {.scatter = true});
    req.len = 3 * PG;
    req.prp1 = b.prp1;
    req.prp2 = b.prp2;
    // Direction 2 walks the pointers and fills req.iov, here with one entry per scattered page,
    // instead of queueing data DMAs. With a list to read first, the entries are ready only when
    // the callback comes.
    req.dir = 2;
    ASSERT_EQ(nvme_prp_rw(&req), 1);
    EXPECT_EQ(calls, 0); // the list comes first
    drain();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(last_status, 0);
    ASSERT_EQ(req.iov_cnt, 3u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(req.iov[i].addr, b.segs[i].addr);
        EXPECT_EQ(req.iov[i].len, b.segs[i].len);
    }
    EXPECT_EQ(fake_dev().done.size(), 1u); // the list read only
}

struct prp_fault_case {
    const char *name;
    uint64_t len;
    // Number of the submission the device turns down, counted from 1; 0 turns none down.
    int refuse_submit_at;
    // Number of the executed DMA that ends in error, list reads included; 0 fails none.
    int fail_dma_at;
    int rc; // of nvme_prp_rw
    // Either rc is -1 and no callback comes, or rc is 1 and exactly one does; a failure reported
    // both ways would finish the command twice.
    int calls;
};

class prp_fault : public io_walk, public ::testing::WithParamInterface<prp_fault_case> {};

TEST_P(prp_fault, reported_once)
{
    const auto &c = GetParam();
    prp_built b = build_prp(host, c.len, {.scatter = true});
    fake_dev().refuse_submit_at = c.refuse_submit_at;
    fake_dev().fail_dma_at = c.fail_dma_at;
    req.len = c.len;
    req.prp1 = b.prp1;
    req.prp2 = b.prp2;
    req.dir = 1;
    EXPECT_EQ(nvme_prp_rw(&req), c.rc);
    drain();
    EXPECT_EQ(calls, c.calls);
    if (c.calls) {
        EXPECT_NE(last_status, 0);
    }
    // Holds for the cases that return -1 as well, so the status can be read there without a
    // callback.
    EXPECT_EQ(req.status, (uint32_t)NVME_SC_INTERNAL);
}

// With four scattered pages, submission 1 is the list and 2 the first data page, so DMA 3 in
// data_dma_fails is the second data page. last_data_dma_fails has two pages and no list, so its
// DMA 2 is the final one.
INSTANTIATE_TEST_SUITE_P(faults, prp_fault,
                         ::testing::Values(prp_fault_case{"first_dma_refused", PG, 1, 0, -1, 0},
                                           prp_fault_case{"list_read_refused", 4 * PG, 1, 0, -1, 0},
                                           prp_fault_case{"data_dma_refused_after_list", 4 * PG, 2, 0, 1, 1},
                                           prp_fault_case{"list_read_fails", 4 * PG, 0, 1, 1, 1},
                                           prp_fault_case{"data_dma_fails", 4 * PG, 0, 3, 1, 1},
                                           prp_fault_case{"last_data_dma_fails", 2 * PG, 0, 2, 1, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// At offset 0x100 the 12288 bytes spread over four host pages: 3840, 4096, 4096 and 256. PRP2 is
// therefore a list and the data DMAs wait for it, so zeroing src before the drain shows that it is
// not read after the call returns.
TEST_F(io_walk, prp_bcopy_to_host_copies_the_source_at_once)
{
    prp_built b = build_prp(host, 3 * PG, {.off = 0x100});
    std::vector<uint8_t> src(3 * PG);
    fill_buf(src.data(), src.size(), 6);
    ASSERT_EQ(nvme_prp_write_bcopy(&req, b.prp1, b.prp2, src.data(), src.size()), 1);
    src.assign(src.size(), 0); // the caller's buffer need not outlive the call
    drain();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(last_status, 0);
    EXPECT_TRUE(host_matches(b.segs, 6));
    // The finished request keeps no pointer to the caller's buffer, which may be gone by now.
    EXPECT_EQ(req.user_buf, nullptr);
}

TEST_F(io_walk, prp_bcopy_from_host_fills_the_destination_before_the_callback)
{
    prp_built b = build_prp(host, 2 * PG, {.scatter = true});
    fill_host(b.segs, 7);
    std::vector<uint8_t> dst(2 * PG);
    ASSERT_EQ(nvme_prp_read_bcopy(&req, b.prp1, b.prp2, dst.data(), dst.size()), 1);
    drain();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(buf_matches(dst.data(), dst.size(), 7));
    // One byte over max_xfer is refused. dst holds only two pages, so the length has to be turned
    // down before anything is copied.
    EXPECT_EQ(nvme_prp_read_bcopy(&req, b.prp1, b.prp2, dst.data(), MAX_XFER + 1), -1);
}

TEST_F(io_walk, prp_bcopy_with_a_pool_borrows_a_buffer_per_transfer)
{
    // The spare 4096 bytes let the start be rounded up to a 4096-byte boundary with 8 MiB still
    // left behind it for the pool.
    std::vector<uint8_t> pool_mem((8 << 20) + 4096);
    void *base = (void *)(((uintptr_t)pool_mem.data() + 4095) & ~(uintptr_t)4095);
    memp *pool = memp_init(base, 8 << 20, 2);
    ASSERT_NE(pool, nullptr);
    // With a pool set, both buffers start out null and the transfer takes its own from the pool.
    // The thread index -1 is also the one the counters are read with below.
    req.memp = pool;
    req.thread_idx = -1;
    req.buf = nullptr;
    req.aux_buf = nullptr;

    prp_built b = build_prp(host, 3 * PG, {.off = 0x80, .scatter = true}); // a list, read into the pool buffer
    std::vector<uint8_t> src(3 * PG);
    fill_buf(src.data(), src.size(), 13);
    ASSERT_EQ(nvme_prp_write_bcopy(&req, b.prp1, b.prp2, src.data(), src.size()), 1);
    EXPECT_NE(req.buf, nullptr);
    drain();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(last_status, 0);
    EXPECT_TRUE(host_matches(b.segs, 13));
    EXPECT_EQ(req.buf, nullptr); // given back

    std::vector<uint8_t> dst(3 * PG);
    ASSERT_EQ(nvme_prp_read_bcopy(&req, b.prp1, b.prp2, dst.data(), dst.size()), 1);
    drain();
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(buf_matches(dst.data(), dst.size(), 13));
    EXPECT_EQ(req.buf, nullptr);

    // a failure gives the buffer back too
    fake_dev().fail_dma_at = fake_dev().executed + 1;
    // executed counts the DMAs so far, so the very next one fails. That is the list read, since
    // three pages' worth at offset 0x80 touches four pages.
    ASSERT_EQ(nvme_prp_read_bcopy(&req, b.prp1, b.prp2, dst.data(), dst.size()), 1);
    drain();
    EXPECT_EQ(calls, 3);
    EXPECT_NE(last_status, 0);
    EXPECT_EQ(req.buf, nullptr);
    memp_counters *c = memp_get_counters(pool, -1);
    // One write, one read and the failed read: each took a buffer, and each gave it back.
    EXPECT_EQ(c->alloc.load(), 3u);
    EXPECT_EQ(c->free.load(), 3u);
    // TearDown resets the request after this body has ended, when the pool and its memory are
    // gone, so the request must not point at the pool any longer.
    req.memp = nullptr;
    memp_destroy(pool);
}

// A copy-through transfer that fails on the second page's offset still ends through the copy-through
// completion: the pool buffer goes back and the caller's buffer is let go.
TEST_F(io_walk, prp_bcopy_misaligned_second_page_releases_the_transfer)
{
    std::vector<uint8_t> pool_mem((8 << 20) + 4096);
    void *base = (void *)(((uintptr_t)pool_mem.data() + 4095) & ~(uintptr_t)4095);
    memp *pool = memp_init(base, 8 << 20, 2);
    ASSERT_NE(pool, nullptr);
    prp_built b = build_prp(host, 2 * PG, {.scatter = true, .bad_prp2 = true});
    std::vector<uint8_t> user(2 * PG);
    // The order matters: once the pool is in the request it stays there. The first two passes run
    // on the fixture's buffer and the last two on the pool, which gives the 2 allocations checked
    // at the end.
    for (bool with_pool : {false, true}) {
        for (bool to_host : {true, false}) {
            SCOPED_TRACE(std::string(with_pool ? "pool " : "") + (to_host ? "to host" : "from host"));
            if (with_pool) {
                req.memp = pool;
                req.thread_idx = -1;
                req.buf = nullptr;
                req.aux_buf = nullptr;
            }
            calls = 0;
            int rc = to_host ? nvme_prp_write_bcopy(&req, b.prp1, b.prp2, user.data(), user.size())
                             : nvme_prp_read_bcopy(&req, b.prp1, b.prp2, user.data(), user.size());
            ASSERT_EQ(rc, 1);
            drain();
            EXPECT_EQ(calls, 1);
            EXPECT_NE(last_status, 0);
            EXPECT_EQ(req.status, (uint32_t)NVME_SC_PRP_INVALID_OFFSET);
            EXPECT_EQ(req.user_buf, nullptr);
            if (with_pool) {
                EXPECT_EQ(req.buf, nullptr);
            }
        }
    }
    memp_counters *c = memp_get_counters(pool, -1);
    EXPECT_EQ(c->alloc.load(), 2u);
    EXPECT_EQ(c->free.load(), 2u);
    req.memp = nullptr;
    memp_destroy(pool);
}

// A copy-through write whose PRP list cannot be read leaves the caller's source alone: it may be gone.
TEST_F(io_walk, prp_bcopy_to_host_failed_list_read_leaves_the_source_alone)
{
    prp_built b = build_prp(host, 3 * PG, {.off = 0x100});
    std::vector<uint8_t> src(3 * PG);
    fill_buf(src.data(), src.size(), 6);
    fake_dev().fail_dma_at = 1; // the list read
    ASSERT_EQ(nvme_prp_write_bcopy(&req, b.prp1, b.prp2, src.data(), src.size()), 1);
    // Overwrites the source while the transfer is pending. If the completion copied the request's
    // buffer back, as a read does, these 0xAA bytes would be lost.
    src.assign(src.size(), 0xAA);
    drain();
    EXPECT_EQ(calls, 1);
    EXPECT_NE(last_status, 0);
    EXPECT_EQ(req.user_buf, nullptr);
    for (size_t i = 0; i < src.size(); i++)
        ASSERT_EQ(src[i], 0xAA) << i;
}

// ---- SGL ----

struct sgl_d {
    uint64_t addr;
    uint32_t len;
    uint8_t type;
};

// Writes a 16-byte descriptor: address in bytes 0 to 7, length in 8 to 11, type in the upper half
// of byte 15. The lower half of that byte, the subtype, stays 0.
void put_desc(uint8_t *p, const sgl_d &d)
{
    memset(p, 0, 16);
    memcpy(p, &d.addr, 8);
    memcpy(p + 8, &d.len, 4);
    p[15] = (uint8_t)(d.type << 4);
}

// A keyed block has a 3-byte length in bytes 8 to 10 and the key in 11 to 14, so len must be below
// 16 MiB. Taking the first three bytes of len relies on a little-endian machine.
void put_keyed(uint8_t *p, uint64_t addr, uint32_t len, uint32_t key)
{
    memset(p, 0, 16);
    memcpy(p, &addr, 8);
    memcpy(p + 8, &len, 3);
    memcpy(p + 11, &key, 4);
    p[15] = NVME_SGL_TYPE_KEYED_DATA_BLOCK << 4;
}

// A segment of descriptors in host memory; returns its address.
uint64_t put_segment(host_layout &h, const std::vector<sgl_d> &ds)
{
    // 256 descriptors fill 4096 bytes exactly and get two pages, one more than needed. The pages
    // are contiguous, so a longer segment can run across a page boundary.
    uint64_t a = h.page(1 + ds.size() * 16 / PG);
    for (size_t i = 0; i < ds.size(); i++)
        put_desc(fake_host(a + 16 * i), ds[i]);
    return a;
}

// Each value names one SGL made by build. The switch there has no default, so a new value without
// a case would leave the command's descriptor all zero.
enum class sgl_shape {
    data_block,
    last_segment_of_three,
    segment_then_last,
    segment_in_middle,
    last_segment_ending_in_segment,
    short_sgl,
    longer_than_transfer,
    bit_bucket,
    keyed_in_command,
    bad_type_in_segment,
    segment_length_not_16,
    self_referencing_segment,
    address_wraps,
    zero_length_for_zero,
};

struct sgl_case {
    const char *name;
    sgl_shape shape;
    uint64_t len;
    uint32_t status; // 0 = success
    // Reads of descriptor segments. A descriptor that sits in the command itself needs none.
    int batch_reads;
    // Blocks sent, including those ahead of a bad descriptor; a negative value skips the check.
    int data_dmas;
};

class sgl_async : public io_walk, public ::testing::WithParamInterface<sgl_case> {
protected:
    // Builds the SGL; data lands in segs.
    void build(sgl_shape s, std::vector<seg> *segs)
    {
        // Taking 1 + len / PG pages leaves space after every block, even one of 4096 bytes, so no
        // two blocks touch and each gives a DMA of its own.
        auto block = [&](uint32_t len) {
            uint64_t a = host.page(1 + len / PG);
            segs->push_back({a, len});
            return sgl_d{a, len, NVME_SGL_TYPE_DATA_BLOCK};
        };
        sgl_d d1 = {};
        switch (s) {
        case sgl_shape::data_block:
            d1 = block(4096);
            break;
        case sgl_shape::last_segment_of_three: {
            std::vector<sgl_d> ds = {block(1024), block(1024), block(2048)};
            d1 = {put_segment(host, ds), 48, NVME_SGL_TYPE_LAST_SEGMENT};
            break;
        }
        case sgl_shape::segment_then_last: {
            sgl_d a = block(1024);
            // The last segment is written first because its address goes into the descriptor that
            // ends the first one. The data order is still 1024, 1024, 2048.
            std::vector<sgl_d> last = {block(1024), block(2048)};
            uint64_t l = put_segment(host, last);
            d1 = {put_segment(host, {a, {l, 32, NVME_SGL_TYPE_LAST_SEGMENT}}), 32, NVME_SGL_TYPE_SEGMENT};
            break;
        }
        case sgl_shape::segment_in_middle: {
            sgl_d a = block(4096);
            // A segment descriptor must be the last one in its segment. Here a data block follows
            // it, and the walk stops before sending that block.
            d1 = {put_segment(host, {{host.page(), 16, NVME_SGL_TYPE_SEGMENT}, a}), 32, NVME_SGL_TYPE_SEGMENT};
            break;
        }
        case sgl_shape::last_segment_ending_in_segment: {
            sgl_d a = block(2048);
            // A last segment may not point on to another one. The 2048-byte block ahead of the bad
            // descriptor has already been sent by then.
            d1 = {put_segment(host, {a, {host.page(), 16, NVME_SGL_TYPE_SEGMENT}}), 32, NVME_SGL_TYPE_LAST_SEGMENT};
            break;
        }
        case sgl_shape::short_sgl: {
            std::vector<sgl_d> ds = {block(1024), block(1024)};
            d1 = {put_segment(host, ds), 32, NVME_SGL_TYPE_LAST_SEGMENT};
            break;
        }
        case sgl_shape::longer_than_transfer: {
            uint64_t a = host.page(2);
            // Only the first 4096 bytes are recorded as data, as the walk ends at the transfer
            // length and ignores the rest of the block.
            segs->push_back({a, 4096});
            d1 = {a, 8192, NVME_SGL_TYPE_DATA_BLOCK};
            break;
        }
        case sgl_shape::bit_bucket:
            d1 = {host.page(), 4096, NVME_SGL_TYPE_BIT_BUCKET};
            break;
        case sgl_shape::keyed_in_command:
            d1 = {host.page(), 4096, NVME_SGL_TYPE_KEYED_DATA_BLOCK};
            break;
        case sgl_shape::bad_type_in_segment:
            d1 = {put_segment(host, {block(2048), {host.page(), 2048, 5}}), 32, NVME_SGL_TYPE_LAST_SEGMENT};
            break;
        case sgl_shape::segment_length_not_16:
            // 24 is not a multiple of the 16-byte descriptor size, so the segment is refused
            // without being read.
            d1 = {put_segment(host, {block(4096)}), 24, NVME_SGL_TYPE_LAST_SEGMENT};
            break;
        case sgl_shape::self_referencing_segment: {
            uint64_t a = host.page();
            // The descriptor points at itself, so only the limit on descriptors ends the walk.
            put_desc(fake_host(a), {a, 16, NVME_SGL_TYPE_SEGMENT});
            d1 = {a, 16, NVME_SGL_TYPE_SEGMENT};
            break;
        }
        case sgl_shape::address_wraps:
            // Start plus length passes 2^64 and wraps round to a small address, so the block must
            // be refused before any DMA.
            d1 = {~0ull - 100, 4096, NVME_SGL_TYPE_DATA_BLOCK};
            break;
        case sgl_shape::zero_length_for_zero:
            // Nothing to move is a success: no DMA, but still one callback.
            d1 = {host.page(), 0, NVME_SGL_TYPE_DATA_BLOCK};
            break;
        }
        put_desc(req.sgl, d1);
    }
};

TEST_P(sgl_async, walk)
{
    const auto &c = GetParam();
    for (uint32_t dir : {1u, 0u}) {
        SCOPED_TRACE(dir ? "from host" : "to host");
        // Device and layout start over together, so pages are handed out from the base again and
        // the DMA counts cover one direction only.
        fake_dev_reset();
        host = host_layout();
        std::vector<seg> segs;
        build(c.shape, &segs);
        fill_host(segs, 8);
        fill_buf(data.data(), c.len, 9);
        calls = 0;
        req.len = c.len;
        req.dir = dir;
        // A bad SGL returns 1 too: the error arrives in the callback as -1, with the NVMe status
        // in req.status.
        EXPECT_EQ(nvme_sgl_rw_nb(&req), 1);
        drain();
        ASSERT_EQ(calls, 1);
        EXPECT_EQ(req.comp.count, 0u);
        if (c.status == 0) {
            EXPECT_EQ(last_status, 0);
            if (dir == 1)
                EXPECT_TRUE(buf_matches(data.data(), c.len, 8));
            else
                EXPECT_TRUE(host_matches(segs, 9));
        } else {
            EXPECT_EQ(last_status, -1);
            EXPECT_EQ(req.status, c.status);
        }
        int batches = 0, moved = 0;
        // Descriptor batches are read into aux_buf while data goes to or from req.buf, so the
        // local address tells them apart.
        for (auto &op : fake_dev().done)
            op.laddr == req.aux_buf ? batches++ : moved++;
        EXPECT_EQ(batches, c.batch_reads);
        if (c.data_dmas >= 0) {
            EXPECT_EQ(moved, c.data_dmas);
        }
    }
}

// The same shapes must give the same statuses from the blocking walker, which returns them
// directly instead of through the request.
TEST_P(sgl_async, blocking_walk)
{
    const auto &c = GetParam();
    if (c.shape == sgl_shape::keyed_in_command)
        return; // a keyed block is the keyed form's (below)
    for (int dir : {1, 0}) {
        SCOPED_TRACE(dir ? "from host" : "to host");
        fake_dev_reset();
        host = host_layout();
        std::vector<seg> segs;
        build(c.shape, &segs);
        fill_host(segs, 11);
        fill_buf(data.data(), c.len, 12);
        EXPECT_EQ(nvme_sgl_rw_blocking(&qops, req.sgl, data.data(), c.len, dir), c.status);
        EXPECT_LE(fake_dev().sync_max_len, KEST_EMU_MAX_BCOPY);
        if (c.status == 0) {
            if (dir == 1)
                EXPECT_TRUE(buf_matches(data.data(), c.len, 11));
            else
                EXPECT_TRUE(host_matches(segs, 12));
        }
    }
}

// Unlike the asynchronous PRP walk, this one sends blocks as it meets them: bad_type_in_segment
// and last_segment_ending_in_segment expect 1 data DMA before the error, short_sgl 2.
// self_referencing_segment reads one batch per step until NVME_SGL_MAX_DESCRIPTORS is reached.
INSTANTIATE_TEST_SUITE_P(
    shapes, sgl_async,
    ::testing::Values(
        sgl_case{"data_block", sgl_shape::data_block, 4096, 0, 0, 1},
        sgl_case{"last_segment_of_three", sgl_shape::last_segment_of_three, 4096, 0, 1, 3},
        sgl_case{"segment_then_last", sgl_shape::segment_then_last, 4096, 0, 2, 3},
        sgl_case{"segment_in_middle", sgl_shape::segment_in_middle, 4096, NVME_SC_SGL_INVALID_COUNT, 1, 0},
        sgl_case{"last_segment_ending_in_segment", sgl_shape::last_segment_ending_in_segment, 4096,
                 NVME_SC_SGL_INVALID_LAST, 1, 1},
        sgl_case{"short_sgl", sgl_shape::short_sgl, 4096, NVME_SC_SGL_INVALID_DATA, 1, 2},
        sgl_case{"longer_than_transfer", sgl_shape::longer_than_transfer, 4096, 0, 0, 1},
        sgl_case{"bit_bucket", sgl_shape::bit_bucket, 4096, NVME_SC_SGL_INVALID_TYPE, 0, 0},
        sgl_case{"keyed_in_command", sgl_shape::keyed_in_command, 4096, NVME_SC_SGL_INVALID_TYPE, 0, 0},
        sgl_case{"bad_type_in_segment", sgl_shape::bad_type_in_segment, 4096, NVME_SC_SGL_INVALID_TYPE, 1, 1},
        sgl_case{"segment_length_not_16", sgl_shape::segment_length_not_16, 4096, NVME_SC_SGL_INVALID_LAST, 0, 0},
        sgl_case{"self_referencing_segment", sgl_shape::self_referencing_segment, 4096, NVME_SC_SGL_INVALID_COUNT,
                 NVME_SGL_MAX_DESCRIPTORS, 0},
        sgl_case{"address_wraps", sgl_shape::address_wraps, 4096, NVME_SC_SGL_INVALID_DATA, 0, 0},
        sgl_case{"zero_length_for_zero", sgl_shape::zero_length_for_zero, 0, 0, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(io_walk, sgl_longer_than_transfer_writes_no_host_byte_past_it)
{
    uint64_t a = host.page(2);
    // The marker also covers the second page, which the 8192-byte block offers but the 4096-byte
    // transfer must not touch.
    memset(fake_host(a), 0xEE, 2 * PG);
    put_desc(req.sgl, {a, 8192, NVME_SGL_TYPE_DATA_BLOCK});
    fill_buf(data.data(), PG, 1);
    req.len = PG;
    req.dir = 0;
    nvme_sgl_rw_nb(&req);
    drain();
    ASSERT_EQ(calls, 1);
    EXPECT_EQ(last_status, 0);
    for (uint64_t i = PG; i < 2 * PG; i++)
        ASSERT_EQ(fake_host(a)[i], 0xEE) << i;
}

TEST_F(io_walk, sgl_failed_data_dma_is_reported_once_after_the_others)
{
    std::vector<sgl_d> ds;
    for (int i = 0; i < 4; i++)
        ds.push_back({host.page(), 1024, NVME_SGL_TYPE_DATA_BLOCK});
    put_desc(req.sgl, {put_segment(host, ds), 64, NVME_SGL_TYPE_LAST_SEGMENT});
    fake_dev().fail_dma_at = 3; // the second data DMA
    req.len = 4096;
    req.dir = 1;
    nvme_sgl_rw_nb(&req);
    drain();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(last_status, -1);
    EXPECT_EQ(req.status, (uint32_t)NVME_SC_DATA_XFER_ERROR);
    // The batch and all four blocks: those queued behind the failed one still run, and the
    // callback waits for them.
    EXPECT_EQ(fake_dev().done.size(), 5u);
}

TEST_F(io_walk, sgl_refused_data_dma_waits_for_the_ones_in_flight)
{
    std::vector<sgl_d> ds;
    for (int i = 0; i < 4; i++)
        ds.push_back({host.page(), 1024, NVME_SGL_TYPE_DATA_BLOCK});
    put_desc(req.sgl, {put_segment(host, ds), 64, NVME_SGL_TYPE_LAST_SEGMENT});
    fake_dev().refuse_submit_at = 4; // batch, data 1, data 2, refused
    req.len = 4096;
    req.dir = 1;
    nvme_sgl_rw_nb(&req);
    fake_dev_progress(); // the batch
    // Handling the batch queues two blocks and has the third refused. The two in flight still
    // write to req.buf, so an earlier callback would let the caller reuse it too soon.
    EXPECT_EQ(calls, 0); // two data DMAs are still queued
    drain();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(last_status, -1);
    EXPECT_EQ(req.status, (uint32_t)NVME_SC_DATA_XFER_ERROR);
}

TEST_F(io_walk, sgl_collect_runs_out_of_segment_slots)
{
    // 256 blocks of 512 bytes for 128 KiB, with room for 128 segments
    std::vector<sgl_d> ds;
    for (int i = 0; i < 256; i++)
        ds.push_back({host.page(), 512, NVME_SGL_TYPE_DATA_BLOCK});
    put_desc(req.sgl, {put_segment(host, ds), 256 * 16, NVME_SGL_TYPE_LAST_SEGMENT});
    // Each block lies in a page of its own, so none can merge. The slots are used up after 64 KiB,
    // and the 129th block ends the walk with iov_cnt still at the limit.
    req.iov_max = 128;
    req.len = 256 * 512;
    req.dir = 1;
    nvme_sgl_rw_iov_nb(&req);
    drain();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(last_status, -1);
    EXPECT_EQ(req.status, (uint32_t)NVME_SC_INTERNAL);
    EXPECT_EQ(req.iov_cnt, 128u);
}

TEST_F(io_walk, sgl_collect_lists_the_blocks)
{
    // Type 0 is the plain data block. The lengths add up to 4096, exactly the transfer, so the
    // second entry is listed uncut.
    std::vector<sgl_d> ds = {{host.page(), 512, 0}, {host.page(), 3584, 0}};
    put_desc(req.sgl, {put_segment(host, ds), 32, NVME_SGL_TYPE_LAST_SEGMENT});
    req.len = 4096;
    req.dir = 0;
    nvme_sgl_rw_iov_nb(&req);
    drain();
    ASSERT_EQ(calls, 1);
    EXPECT_EQ(last_status, 0);
    ASSERT_EQ(req.iov_cnt, 2u);
    EXPECT_EQ(req.iov[1].addr, ds[1].addr);
    EXPECT_EQ(req.iov[1].len, 3584u);
    EXPECT_EQ(fake_dev().done.size(), 1u); // the batch only
}

struct sgl_short_case {
    const char *name;
    uint8_t type;
    uint32_t desc_len;
    uint64_t len;
    int fail_sync_at;
    uint32_t status;
    int copies;
};

class sgl_short : public io_walk, public ::testing::WithParamInterface<sgl_short_case> {};

TEST_P(sgl_short, keyed_block)
{
    const auto &c = GetParam();
    // Eight pages hold the largest case, 20000 bytes, in one contiguous block.
    uint64_t a = host.page(8);
    uint8_t d[16];
    if (c.type == NVME_SGL_TYPE_KEYED_DATA_BLOCK)
        put_keyed(d, a, c.desc_len, 0x1234);
    else
        put_desc(d, {a, c.desc_len, c.type});
    std::vector<seg> segs = {{a, c.len}};
    fill_host(segs, 10);
    fake_dev().fail_sync_at = c.fail_sync_at;
    EXPECT_EQ(nvme_sgl_rw(&qops, d, data.data(), c.len, 1), c.status);
    // The failed attempt counts as well: copy_fails stops at its second copy and expects 2.
    EXPECT_EQ(fake_dev().sync_copies, c.copies);
    EXPECT_LE(fake_dev().sync_max_len, KEST_EMU_MAX_BCOPY);
    if (c.status == 0) {
        EXPECT_TRUE(buf_matches(data.data(), c.len, 10));
        // Every piece of a split block has to carry the descriptor's key, not just the first.
        for (uint32_t k : fake_dev().sync_keys)
            EXPECT_EQ(k, 0x1234u);
    }
}

// keyed_longer copies just the 4096 bytes asked for, while keyed_shorter, one byte short, is
// refused before any copy. keyed_split expects 20000 bytes in three pieces, a count that depends
// on KEST_EMU_MAX_BCOPY.
INSTANTIATE_TEST_SUITE_P(
    cases, sgl_short,
    ::testing::Values(sgl_short_case{"keyed", NVME_SGL_TYPE_KEYED_DATA_BLOCK, 4096, 4096, 0, 0, 1},
                      sgl_short_case{"keyed_split", NVME_SGL_TYPE_KEYED_DATA_BLOCK, 20000, 20000, 0, 0, 3},
                      sgl_short_case{"keyed_longer", NVME_SGL_TYPE_KEYED_DATA_BLOCK, 8192, 4096, 0, 0, 1},
                      sgl_short_case{"keyed_shorter", NVME_SGL_TYPE_KEYED_DATA_BLOCK, 4095, 4096, 0,
                                     NVME_SC_SGL_INVALID_DATA, 0},
                      sgl_short_case{"data_block", NVME_SGL_TYPE_DATA_BLOCK, 4096, 4096, 0, NVME_SC_SGL_INVALID_TYPE, 0},
                      sgl_short_case{"copy_fails", NVME_SGL_TYPE_KEYED_DATA_BLOCK, 16384, 16384, 2,
                                     NVME_SC_DATA_XFER_ERROR, 2}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
