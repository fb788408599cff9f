// Emulated NVMe device over the simulated adapter, the host playing its side through the function's file.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nvme/types.h>

#include "device/nvme_regs.h"
#include "tests/device/emu_fixture.h"

namespace {

// The tests drive an emulated device from both ends: host_ changes registers, enable state and
// doorbells as a host would, and the nvme_emu calls on dev_ observe or answer them. Host changes
// to the VF count, enable state and hot-plug state reach dev_ as a side effect of
// nvme_emu_mmio_read, so a test changes the host side, reads a register, and only then checks
// dev_. Injected faults are confirmed twice, by the failed call and by the text it logged. Tests
// open the device themselves through open_dev, after any change to config_ that should shape it,
// and the fixture closes it at tear-down.
const uint32_t cc_en = NVME_SET(1u, CC_EN);
const uint32_t csts_rdy = NVME_SET(1u, CSTS_RDY);

class emu_dev_test : public emu_fixture {};

TEST_F(emu_dev_test, open_reads_limits_and_identity)
{
    ASSERT_NE(open_dev(), nullptr);
    EXPECT_EQ(num_queues_, 9u); // 8 IO queues and the admin queue
    EXPECT_EQ(dev_->num_queues, 9u);
    EXPECT_EQ(dev_->max_nsid, 1024u);
    EXPECT_EQ(dev_->vendor_id, 0xFFFE);
    EXPECT_STREQ(dev_->emulator_name, "kest_emulator");
    EXPECT_TRUE(nvme_emu_is_pf(dev_));
    EXPECT_FALSE(nvme_emu_dev_is_started(dev_));
    EXPECT_EQ(dev_->pool_mr, nullptr); // no pool, no registration
    EXPECT_EQ(dev_->num_vfs, 0u);
    // The register model starts from the function's registers.
    EXPECT_EQ(dev_->bar.curr.cap, host_.reg64(NVME_REG_CAP));
    // The stride field is an exponent: 0 means 2^(2+0) = 4 bytes from one doorbell to the next.
    EXPECT_EQ(NVME_CAP_DSTRD(dev_->bar.curr.cap), 0u);
    EXPECT_EQ(dev_->bar.curr.vs, host_.reg32(NVME_REG_VS));
    // open_dev passed the fixture as the callback's context, so this call lands in mmio_cb. The
    // count of exactly 1 also shows that opening the device did not invoke the callback.
    nvme_emu_progress_mmio(dev_);
    EXPECT_EQ(mmio_calls_, 1);
}

TEST_F(emu_dev_test, open_refuses_functions_out_of_range)
{
    // Functions count from 0, so PF 2 is the first one past two PFs and VF 4 the first past four
    // VFs (0 to 3). A vf of -1 selects the physical function itself.
    struct {
        uint32_t pf;
        int32_t vf;
        const char *message;
    } cases[] = {
        {2, -1, "supports only 2 emulated physical functions."},
        {0, 4, "supports only 4 emulated virtual functions. Function id 4 is needed"},
    };
    for (const auto &c : cases) {
        config_->pci_func = c.pf;
        config_->pci_vfunc = c.vf;
        std::string log = captured_log([&] { EXPECT_EQ(open_dev(), nullptr); });
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
    // The valid function is restored so that the unknown device name is the only thing left that
    // can make this open fail.
    config_->pci_func = 0;
    config_->pci_vfunc = -1;
    std::string log = captured_log([&] { EXPECT_EQ(nvme_emu_dev_open("nosuch0", "kestsim0", config_, nullptr, mmio_cb,
                                                                     this, &num_queues_),
                                                   nullptr); });
    EXPECT_NE(log.find("failed to open kest ctx"), std::string::npos) << log;
}

TEST_F(emu_dev_test, open_failures_leave_nothing_behind)
{
    struct {
        const char *knob;
        const char *message;
    } cases[] = {
        {"create_ctrl_counters", "can't create ctrl counters with id 0x0"},
        {"open_device", "can't create kest device with id 0x0"},
        {"query", "failed to init BAR"},
    };
    for (const auto &c : cases) {
        // One step of the open fails per case. The fault is cleared before the next case, since a
        // step still failing earlier in the open would hide the later one and log the wrong
        // message.
        ASSERT_EQ(kestsim::faults().set(c.knob, 1), 0) << c.knob;
        std::string log = captured_log([&] { EXPECT_EQ(open_dev(), nullptr) << c.knob; });
        EXPECT_NE(log.find(c.message), std::string::npos) << c.knob << ": " << log;
        kestsim::faults().clear();
    }
    // Here the first name is good and the second is not, which shows that the two are looked up
    // separately.
    std::string log = captured_log(
        [&] { EXPECT_EQ(nvme_emu_dev_open("kestsim0", "nosuch0", config_, nullptr, mmio_cb, this, &num_queues_), nullptr); });
    EXPECT_NE(log.find("failed to find ibv context for nosuch0"), std::string::npos) << log;
    // The context closes cleanly at tear-down: strict mode would abort on a device left open.
    ASSERT_NE(open_dev(), nullptr);
}

TEST_F(emu_dev_test, register_image_follows_the_host)
{
    ASSERT_NE(open_dev(), nullptr);
    // Both halves of AQA are zero-based sizes, so 0x1f in each asks for 32 entries in the admin SQ
    // and in the admin CQ.
    host_.set_reg32(NVME_REG_AQA, 0x001f001f);
    host_.set_reg64(NVME_REG_ASQ, host_.mem_base() + 0x10000);
    host_.set_reg64(NVME_REG_ACQ, host_.mem_base() + 0x20000);
    // Bit 0 is EN. The 6 and the 4 above bit 16 are log2 entry sizes: 64-byte SQEs and 16-byte
    // CQEs, the same strides the fixture uses for its rings.
    host_.set_reg32(NVME_REG_CC, 0x00460001);

    std::vector<std::string> changed;
    // The callback is a lambda without captures, which can still name a variable of static
    // storage; this pointer is how it reaches the local vector. It is set again on each run
    // because the vector lives only as long as the test body.
    static std::vector<std::string> *sink;
    sink = &changed;
    ASSERT_EQ(nvme_bar_update(&dev_->bar, nvme_emu_mmio_read,
                              [](nvme_bar_pair *, const nvme_reg *row, uint64_t, uint64_t) { sink->push_back(row->name); }),
              0);
    // The report does not follow the order of the host's writes. CC comes last, so a handler that
    // acts on its enable bit runs after the handlers for the admin queue registers.
    EXPECT_EQ(changed, (std::vector<std::string>{"ACQ", "ASQ", "AQA", "CC"}));
    EXPECT_EQ(dev_->bar.curr.asq, host_.mem_base() + 0x10000);
    EXPECT_EQ(dev_->bar.curr.cc, 0x00460001u);

    // Writes reach the host under the mask of the registers they cover.
    uint32_t csts = csts_rdy;
    ASSERT_EQ(nvme_emu_mmio_write(dev_, &csts, NVME_REG_CSTS, 4), 0);
    EXPECT_EQ(host_.reg32(NVME_REG_CSTS), csts_rdy);

    // ASQ and ACQ are adjacent 64-bit registers, so a single 16-byte write starting at ASQ fills
    // both, and the mask has to cover the two of them.
    uint64_t queues[2] = {host_.mem_base() + 0x30000, host_.mem_base() + 0x40000};
    ASSERT_EQ(nvme_emu_mmio_write(dev_, queues, NVME_REG_ASQ, 16), 0);
    EXPECT_EQ(host_.reg64(NVME_REG_ASQ), queues[0]);
    EXPECT_EQ(host_.reg64(NVME_REG_ACQ), queues[1]);

    // No register starts at 0x18: mask 0 writes nothing, CC included.
    uint32_t junk[2] = {0, 0};
    // 0x18 is the gap between CC at 0x14 and CSTS at 0x1C, so both neighbours are checked for a
    // stray write.
    ASSERT_EQ(nvme_emu_mmio_write(dev_, junk, 0x18, 4), 0);
    EXPECT_EQ(host_.reg32(NVME_REG_CC), 0x00460001u);
    EXPECT_EQ(host_.reg32(NVME_REG_CSTS), csts_rdy);
}

TEST_F(emu_dev_test, register_accesses_stay_inside_the_image)
{
    ASSERT_NE(open_dev(), nullptr);
    // The readable image ends at 0x40: 4 bytes at 0x3C end exactly there and pass, 8 bytes cross
    // the end and fail. The last case wraps in 32 bits, 0xFFFFFFF0 + 32 = 0x10, so a bounds check
    // on a 32-bit sum would wrongly accept it.
    struct {
        uint32_t offset, len;
        int expect;
    } reads[] = {{0, 56, 0}, {0x3C, 4, 0}, {0x3C, 8, -1}, {0x50, 2, -1}, {0x40, 1, -1}, {0xFFFFFFF0u, 32, -1}};
    for (const auto &c : reads) {
        std::vector<uint8_t> dst(c.len, 0xAB);
        EXPECT_EQ(nvme_emu_mmio_read(dev_, dst.data(), c.offset, c.len), c.expect) << c.offset;
        if (c.expect) {
            // A refused read must leave the caller's buffer as it was, which the 0xAB fill makes
            // visible.
            EXPECT_EQ(dst[0], 0xAB);
        }
    }
    // The same limits hold for writes; the last case wraps as well, 0xFFFFFFFE + 4 = 2.
    struct {
        uint32_t offset, len;
    } writes[] = {{0x3C, 8}, {0x4E, 4}, {0x50, 2}, {0xFFFFFFFEu, 4}};
    uint8_t junk[16];
    memset(junk, 0x5A, sizeof(junk));
    for (const auto &c : writes)
        EXPECT_EQ(nvme_emu_mmio_write(dev_, junk, c.offset, c.len), -1) << c.offset;

    host_.set_num_vfs(3);
    uint32_t cc = 0;
    ASSERT_EQ(nvme_emu_mmio_read(dev_, &cc, NVME_REG_CC, 4), 0);
    EXPECT_EQ(dev_->num_vfs, 3u); // refused writes never reached the VF count
}

TEST_F(emu_dev_test, vf_count_follows_a_pf_but_not_during_a_reopen)
{
    ASSERT_NE(open_dev(), nullptr);
    uint32_t cc;
    host_.set_num_vfs(2);
    ASSERT_EQ(nvme_emu_mmio_read(dev_, &cc, NVME_REG_CC, 4), 0);
    EXPECT_EQ(dev_->num_vfs, 2u);

    // The read that sees the function disabled marks the device for reopening. From then on the
    // host's new count of 3 is not taken over, and num_vfs keeps the 2 read before.
    host_.set_enabled(false);
    ASSERT_EQ(nvme_emu_mmio_read(dev_, &cc, NVME_REG_CC, 4), 0);
    host_.set_num_vfs(3);
    ASSERT_EQ(nvme_emu_mmio_read(dev_, &cc, NVME_REG_CC, 4), 0);
    EXPECT_TRUE(dev_->reopen_needed);
    EXPECT_EQ(dev_->num_vfs, 2u);
    host_.set_enabled(true);
}

TEST_F(emu_dev_test, a_vf_never_takes_a_vf_count)
{
    // This must precede open_dev, because the function is chosen when the device is opened.
    config_->pci_vfunc = 1;
    ASSERT_NE(open_dev(), nullptr);
    EXPECT_FALSE(nvme_emu_is_pf(dev_));
    host_.set_num_vfs(3); // the PF's word; the VF's record carries none
    uint32_t cc;
    ASSERT_EQ(nvme_emu_mmio_read(dev_, &cc, NVME_REG_CC, 4), 0);
    EXPECT_EQ(dev_->num_vfs, 0u);
}

TEST_F(emu_dev_test, function_reset_reopens_the_device)
{
    ASSERT_NE(open_dev(), nullptr);
    ASSERT_EQ(nvme_emu_dev_start(dev_), 0);
    host_.set_reg32(NVME_REG_CC, cc_en);
    uint32_t cc = 0;
    ASSERT_EQ(nvme_emu_mmio_read(dev_, &cc, NVME_REG_CC, 4), 0);
    EXPECT_EQ(NVME_CC_EN(cc), 1u);

    // The adapter keeps CC across the reset here: the read itself must report CC.EN falling.
    host_.set_enabled(false, true);
    ASSERT_EQ(nvme_emu_mmio_read(dev_, &cc, NVME_REG_CC, 4), 0);
    EXPECT_EQ(NVME_CC_EN(cc), 0u);
    EXPECT_TRUE(dev_->reopen_needed);
    // The order is the one a reset needs: notice the disable through a read, stop, let the host
    // enable the function again, then start. The start does the actual reopening.
    ASSERT_EQ(nvme_emu_dev_stop(dev_), 0);

    host_.set_enabled(true);
    // The function coming back does not clear the mark; only a successful start does.
    ASSERT_EQ(nvme_emu_mmio_read(dev_, &cc, NVME_REG_CC, 4), 0);
    EXPECT_TRUE(dev_->reopen_needed);
    // The old pointer is kept to compare identities and to probe it after the reopen. The query
    // that succeeds now gives the later refusal its meaning: the device was closed in between.
    kest_device *before = dev_->kdev;
    ASSERT_NE(before, nullptr);
    nvme_dev_state st{};
    ASSERT_EQ(kest_nvme_query_device(before, &st), 0); // open until the start
    ASSERT_EQ(nvme_emu_dev_start(dev_), 0);
    EXPECT_FALSE(dev_->reopen_needed);
    EXPECT_TRUE(nvme_emu_dev_is_started(dev_));
    // A new library device replaced the old one, and the old one was closed: the library refuses it now.
    ASSERT_NE(dev_->kdev, nullptr);
    EXPECT_NE(dev_->kdev, before);
    EXPECT_EQ(kest_nvme_query_device(dev_->kdev, &st), 0);
    bool strict = kestsim::strict();
    kestsim::set_strict(false); // the refusal below is the test's own doing, not a fault to abort on
    EXPECT_NE(kest_nvme_query_device(before, &st), 0);
    kestsim::set_strict(strict);
    // The probe must count as exactly one misuse. The counters are then reset because TearDown
    // expects a total of zero.
    EXPECT_EQ(kestsim::misuse().use_after_free, 1u);
    kestsim::reset_misuse();

    // The reopened device serves queues.
    queue_pair *q = make_queue(1, 8);
    ASSERT_NE(q, nullptr);
    host_submit(*q, 42);
    nvme_emu_progress_sq(&q->sq);
    ASSERT_EQ(sqes_.size(), 1u);
    // Byte 2 is the low byte of the command id that host_submit stored, here 42.
    EXPECT_EQ(sqes_[0].bytes[2], 42);
}

TEST_F(emu_dev_test, failed_reopen_keeps_the_device_closed_until_a_later_start)
{
    ASSERT_NE(open_dev(), nullptr);
    ASSERT_EQ(nvme_emu_dev_start(dev_), 0);
    host_.set_enabled(false);
    uint32_t cc;
    ASSERT_EQ(nvme_emu_mmio_read(dev_, &cc, NVME_REG_CC, 4), 0);
    ASSERT_EQ(nvme_emu_dev_stop(dev_), 0);
    host_.set_enabled(true);

    // The fault hits the reopening inside the start: the old device is already closed by then and
    // no new one takes its place.
    ASSERT_EQ(kestsim::faults().set("open_device", 1), 0);
    std::string log = captured_log([&] { EXPECT_EQ(nvme_emu_dev_start(dev_), -1); });
    EXPECT_NE(log.find("can't create kest device"), std::string::npos) << log;
    EXPECT_EQ(dev_->kdev, nullptr);
    EXPECT_TRUE(dev_->reopen_needed);
    EXPECT_FALSE(nvme_emu_dev_is_started(dev_));
    // With kdev null, the entry points that need the library device have to report failure through
    // their own return values instead of using it.
    EXPECT_EQ(nvme_emu_mmio_read(dev_, &cc, NVME_REG_CC, 4), -1);
    EXPECT_EQ(nvme_emu_mmio_write(dev_, &cc, NVME_REG_CSTS, 4), -1);
    EXPECT_EQ(kest_nvme_ctrl_hotunplug(dev_), -1);
    EXPECT_EQ(nvme_emu_dev_add_namespace(dev_, 1, 1, 0, 12), nullptr);
    // A local pair is used instead of make_queue so that the return code can be checked directly
    // and the failed queue never enters queues_, which close_dev would later delete from.
    queue_pair q;
    EXPECT_EQ(create_cq(q, 1, 8), -1);

    kestsim::faults().clear();
    // Since reopen_needed stayed set, this start tries the reopening again and clears the mark
    // once it succeeds.
    ASSERT_EQ(nvme_emu_dev_start(dev_), 0);
    EXPECT_FALSE(dev_->reopen_needed);
    EXPECT_EQ(nvme_emu_mmio_read(dev_, &cc, NVME_REG_CC, 4), 0);
}

TEST_F(emu_dev_test, start_and_stop)
{
    ASSERT_NE(open_dev(), nullptr);
    // A failed INIT must leave the device open but not started, so that the same device can be
    // started once the fault is gone.
    ASSERT_EQ(kestsim::faults().set("init_device", 1), 0);
    std::string log = captured_log([&] { EXPECT_EQ(nvme_emu_dev_start(dev_), -1); });
    EXPECT_NE(log.find("failed INIT kest nvme device"), std::string::npos) << log;
    EXPECT_FALSE(nvme_emu_dev_is_started(dev_));
    kestsim::faults().clear();
    EXPECT_EQ(nvme_emu_dev_start(dev_), 0);
    // Starting a started device and stopping a stopped one both succeed and change nothing, so
    // callers need not track the state.
    EXPECT_EQ(nvme_emu_dev_start(dev_), 0);
    EXPECT_TRUE(nvme_emu_dev_is_started(dev_));
    EXPECT_EQ(nvme_emu_dev_stop(dev_), 0);
    EXPECT_EQ(nvme_emu_dev_stop(dev_), 0);
    EXPECT_FALSE(nvme_emu_dev_is_started(dev_));
}

TEST_F(emu_dev_test, namespaces_and_counters)
{
    ASSERT_NE(open_dev(), nullptr);
    ASSERT_EQ(nvme_emu_dev_start(dev_), 0);
    // The last argument is a shift: 16 gives blocks of 2^16 = 65536 bytes. Commands address the
    // namespace by the first id, 1, not by the 7 it maps to.
    nvme_emu_ns_handle *ns = nvme_emu_dev_add_namespace(dev_, 1, 7, 0, 16);
    ASSERT_NE(ns, nullptr);
    EXPECT_EQ(ns->dev, dev_);

    ASSERT_EQ(kestsim::faults().set("create_namespace", 1), 0);
    std::string log = captured_log([&] { EXPECT_EQ(nvme_emu_dev_add_namespace(dev_, 2, 2, 8, 12), nullptr); });
    EXPECT_NE(log.find("failed to add namespace (2 -> 2) ms_size 8 lba_size 12"), std::string::npos) << log;
    kestsim::faults().clear();

    queue_pair *q = make_queue(1, 8);
    ASSERT_NE(q, nullptr);
    // Two writes of 65536 blocks of 64 KiB: 2^24 units of 512 bytes, 8 GiB, past 32 bits of bytes.
    host_submit(*q, 1, nvme_cmd_write, 1, 0xFFFF);
    host_submit(*q, 2, nvme_cmd_write, 1, 0xFFFF);
    // NLB is zero-based, so 0 reads one block, which is the 65536 bytes expected in read_bytes
    // below.
    host_submit(*q, 3, nvme_cmd_read, 1, 0);
    nvme_emu_progress_sq(&q->sq);
    ASSERT_EQ(sqes_.size(), 3u);

    nvme_emu_counters c{};
    ASSERT_TRUE(nvme_emu_query_ctrl_counters(dev_, &c));
    EXPECT_EQ(c.write_bytes, uint64_t{8} << 30);
    EXPECT_EQ(c.write_cmds, 2u);
    EXPECT_EQ(c.read_bytes, 65536u);
    EXPECT_EQ(c.read_cmds, 1u);
    nvme_emu_counters s{};
    ASSERT_TRUE(nvme_emu_query_sq_counters(dev_, 1, &s));
    // Queue 1 carried all the traffic, so its counters must equal the controller's.
    EXPECT_EQ(s.write_bytes, c.write_bytes);
    EXPECT_FALSE(nvme_emu_query_sq_counters(dev_, 0, &s)); // the admin SQ has none
    EXPECT_FALSE(nvme_emu_query_sq_counters(dev_, 2, &s)); // never created
    EXPECT_FALSE(nvme_emu_query_sq_counters(dev_, -1, &s));
    EXPECT_FALSE(nvme_emu_query_sq_counters(dev_, 9, &s));

    // The fixture does not track namespaces, so the test removes its own before TearDown closes
    // the device.
    nvme_emu_dev_remove_namespace(ns);
}

TEST_F(emu_dev_test, hot_unplug_request_and_acknowledgement)
{
    ASSERT_NE(open_dev(), nullptr);
    ASSERT_EQ(kest_nvme_ctrl_hotunplug(dev_), 0);
    // The host sees the request at once, while the device's own copy of the state moves only with
    // the register read that follows.
    EXPECT_EQ(host_.hotplug_state(), 2u);
    uint32_t cc;
    ASSERT_EQ(nvme_emu_mmio_read(dev_, &cc, NVME_REG_CC, 4), 0);
    EXPECT_EQ(dev_->hotplug_state, 2);
    host_.ack_unplug();
    ASSERT_EQ(nvme_emu_mmio_read(dev_, &cc, NVME_REG_CC, 4), 0);
    EXPECT_EQ(dev_->hotplug_state, 3);
    // The previous state is kept beside the new one, so the step from 2 to 3 can be told apart
    // from a state that has not changed.
    EXPECT_EQ(dev_->prev_hotplug_state, 2);
}

TEST_F(emu_dev_test, zero_copy_key_follows_its_protection_domain)
{
    ASSERT_NE(open_dev(), nullptr);
    zcopy_key *key = nvme_emu_create_zcopy_key(dev_);
    ASSERT_NE(key, nullptr);
    // An id of 0 means that no key exists yet; the first successful update creates one.
    EXPECT_EQ(key->id, 0u);
    EXPECT_EQ(key->update, zcopy_kest_update_key);

    ASSERT_EQ(kestsim::faults().set("cross_mkey", 1), 0);
    std::string log = captured_log([&] { EXPECT_FALSE(key->update(key, dev_->pd)); });
    EXPECT_NE(log.find("Failed to create cross function mkey"), std::string::npos) << log;
    EXPECT_EQ(key->id, 0u);
    EXPECT_EQ(key->mkey, nullptr);
    // The failed update already recorded the domain but left id and mkey empty. An equal pd
    // therefore does not prove that a key exists, and the next update with the same domain must
    // still create one.
    EXPECT_EQ(key->pd, dev_->pd);

    ASSERT_TRUE(key->update(key, dev_->pd)); // tries again
    uint32_t first = key->id;
    EXPECT_NE(first, 0u);
    ASSERT_TRUE(key->update(key, dev_->pd));
    EXPECT_NE(key->id, first); // a fresh key each time; ids are never reused
    // The key is destroyed through its own function pointer while the device that owns its
    // protection domain is still open.
    key->destroy(key);
}

} // namespace
