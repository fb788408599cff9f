// IO driver and endpoints with a recording NVMe-oF backend behind the 18 slots and the device stand-in.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device/nvme_emu_dev.h"
#include "foundation/config.h"
#include "io/nvme_emu_io_driver.h"
#include "json/ns_global_id.h"
#include "tests/io/fake_dev.h"

namespace {

// ---- the recording backend (type "nvmf_rdma") ----

// The driver thread records into it while the test thread reads: the log and the start failures are
// reached only through the methods, under the lock.
struct rec_backend {
    // A listed qid makes its slot return -1 after the call has been logged, so a failed attempt
    // still shows up in the log. Tests fill these sets before the calls that read them.
    std::set<int> create_sq_fail;    // qids
    std::set<int> activate_cq_fail;  // qids
    bool fail_slots = false;         // deactivate slots report failure
    // Works once: r_create_sq clears it before it reports, so the recycled endpoint can create the
    // same queue without failing again.
    bool report_failure_in_create_sq = false;
    // Copied into the endpoint when the controller is created, so a test has to fill it before
    // make(). The queue slots are overwritten after the copy; the request and PRP slots set here
    // survive.
    nvme_emu_ep_ops ops_template{};

    void add(const std::string &s)
    {
        std::lock_guard<std::mutex> g(lock);
        log.push_back(s);
    }
    // Copying and clearing happen under one lock, so an entry added by the driver thread lands
    // either in this result or in the next one, and is never lost between the two.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> g(lock);
        auto l = log;
        log.clear();
        return l;
    }
    bool empty()
    {
        std::lock_guard<std::mutex> g(lock);
        return log.empty();
    }
    void fail_starts(int n)
    {
        std::lock_guard<std::mutex> g(lock);
        start_failures = n;
    }
    // Records a start; false while failures are still due.
    bool start(const std::string &s)
    {
        std::lock_guard<std::mutex> g(lock);
        log.push_back(s);
        // A failed start is logged like a good one; only the return value tells them apart. With
        // fail_starts(1) the first call returns false and the second returns true.
        if (start_failures == 0)
            return true;
        start_failures--;
        return false;
    }

private:
    std::mutex lock;
    std::vector<std::string> log;
    int start_failures = 0; // start fails this many times
};

// The slots are plain functions without a context of their own, so they find the current test's
// recorder here. It has to stay set until the driver is destroyed, because deleting a controller
// logs too.
rec_backend *g_rec;

int ep_index(nvme_emu_ep *ep) { return (int)(ep - ep->driver->eps); }
// Builds the strings the tests compare: "create_sq 0 2" is endpoint 0, queue 2. A negative q is
// left out, as in "start 0", and for a stop the last number is the remove argument instead of a
// queue.
std::string tag(const char *what, nvme_emu_ep *ep, int q = -1)
{
    std::string s = std::string(what) + " " + std::to_string(ep_index(ep));
    if (q >= 0)
        s += " " + std::to_string(q);
    return s;
}

int r_create_cq(nvme_emu_ep *ep, uint16_t q, uint16_t) { g_rec->add(tag("create_cq", ep, q)); return 0; }
int r_delete_cq(nvme_emu_ep *ep, uint16_t q) { g_rec->add(tag("delete_cq", ep, q)); return 0; }
int r_activate_cq(nvme_emu_ep *ep, uint16_t q)
{
    g_rec->add(tag("activate_cq", ep, q));
    return g_rec->activate_cq_fail.count(q) ? -1 : 0;
}
int r_deactivate_cq(nvme_emu_ep *ep, uint16_t q)
{
    g_rec->add(tag("deactivate_cq", ep, q));
    return g_rec->fail_slots ? -1 : 0;
}
int r_create_sq(nvme_emu_ep *ep, uint16_t q, uint16_t, uint16_t)
{
    g_rec->add(tag("create_sq", ep, q));
    // Cleared before the call, so that the report is made once however often the slot runs
    // afterwards.
    if (g_rec->report_failure_in_create_sq) {
        g_rec->report_failure_in_create_sq = false;
        nvme_emu_ep_fail_backend(ep); // from inside a slot, while the pass holds the endpoint lock
    }
    return g_rec->create_sq_fail.count(q) ? -1 : 0;
}
int r_delete_sq(nvme_emu_ep *ep, uint16_t q) { g_rec->add(tag("delete_sq", ep, q)); return 0; }
int r_activate_sq(nvme_emu_ep *ep, uint16_t q) { g_rec->add(tag("activate_sq", ep, q)); return 0; }
int r_deactivate_sq(nvme_emu_ep *ep, uint16_t q)
{
    g_rec->add(tag("deactivate_sq", ep, q));
    return g_rec->fail_slots ? -1 : 0;
}
// The two defaults differ on purpose of the completion test: a write fails and a read succeeds,
// which gives both outcomes without any setup.
int r_write_prp(nvme_emu_ep *, nvme_driver_request *, const void *) { return -1; }
int r_read_prp(nvme_emu_ep *, nvme_driver_request *, const void *) { return 0; }

} // namespace

int nvmf_emu_create_ctrl(nvme_emu_ep *ep)
{
    g_rec->add(tag("create", ep));
    nvme_emu_ep_ops &o = ep->ops;
    // The template goes in first and the recording slots on top, so a test can add request or PRP
    // slots but cannot lose the queue log.
    o = g_rec->ops_template;
    o.create_cq = r_create_cq;
    o.delete_cq = r_delete_cq;
    o.activate_cq = r_activate_cq;
    o.deactivate_cq = r_deactivate_cq;
    o.create_sq = r_create_sq;
    o.delete_sq = r_delete_sq;
    o.activate_sq = r_activate_sq;
    o.deactivate_sq = r_deactivate_sq;
    // The default pair is installed only if the template brings no write slot, blocking or not. A
    // template with just a read slot would have it replaced here.
    if (!o.write_prp && !o.write_prp_nb) {
        o.write_prp = r_write_prp;
        o.read_prp = r_read_prp;
    }
    ep->backend = g_rec;
    return 0;
}
void nvmf_emu_delete_ctrl(void *) { g_rec->add("delete"); }
int nvmf_emu_start_ctrl(nvme_emu_ep *ep)
{
    return g_rec->start(tag("start", ep)) ? 0 : -1;
}
void nvmf_emu_stop_ctrl(nvme_emu_ep *ep, int remove) { g_rec->add(tag("stop", ep, remove)); }

namespace {

// Expectations inside fn still count, since it runs in this process. Captures cannot be nested, so
// fn must not call this function again.
template <typename F> std::string captured_log(F &&fn)
{
    ::testing::internal::CaptureStderr();
    fn();
    return ::testing::internal::GetCapturedStderr();
}

class driver_test : public ::testing::Test {
public:
    // Builds one backend entry with the given number of paths. Path i gets an address ending in i
    // + 1, so the tests can tell from an endpoint's address which path it was made from.
    static std::string nvmf(int paths)
    {
        std::string s = R"({"type": "nvmf_rdma", "name": "nqn.2024-01.io.test:sub", "paths": [)";
        for (int i = 0; i < paths; i++)
            s += std::string(i ? "," : "") + R"({"addr": "10.0.0.)" + std::to_string(i + 1) +
                 R"(", "port": 4420, "nqn": "nqn.host"})";
        return s + "]}";
    }

protected:
    void SetUp() override
    {
        fake_dev_reset();
        g_rec = &rec;
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/qorv-h7-drv-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        memset(&dev, 0, sizeof(dev));
        // attach_cb and detach_cb get this pointer back as their ctrl argument and cast it to the
        // fixture.
        dev.cb_ctx = this;
    }
    // The thread is stopped before the driver is destroyed, and both come before g_rec is cleared,
    // since stopping and deleting call into the recorder. Stopping is harmless for a driver that
    // was never started or is already stopped, so tests may leave it in either state.
    void TearDown() override
    {
        if (driver) {
            nvme_driver_stop(driver);
            nvme_driver_destroy(driver);
        }
        kest_config_destroy(config);
        std::filesystem::remove_all(dir);
        g_rec = nullptr;
    }

    kest_config *load(const std::string &backend_json)
    {
        std::string path = dir + "/conf.json";
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete when the next line reads it.
        std::ofstream(path) << R"({"ctrl": {"emu_mode": "sqe_only"}, "backends": [)" << backend_json << "]}";
        return kest_config_create(path.c_str());
    }
    // Stores the new config and driver without releasing earlier ones, so a test that calls it
    // twice has to destroy both in between. num_queues includes the admin queue: 8 leaves IO queue
    // ids 1 to 7.
    bool make(const std::string &backend_json, int num_queues = 8, uint8_t mdts = 1)
    {
        config = load(backend_json);
        if (!config)
            return false;
        driver = nvme_driver_create(&dev, config, num_queues, attach_cb, detach_cb, 0, 0x10300, mdts);
        return driver != nullptr;
    }

    static int attach_cb(void *ctrl, uint32_t nsid, uint64_t size, uint8_t shift, uint16_t, const nvme_ns_global_id *ids,
                         void *)
    {
        auto *t = (driver_test *)ctrl;
        t->attached.push_back(nsid);
        t->attached_size = size;
        t->attached_shift = shift;
        t->attached_id_type = ids[0].type;
        return 0;
    }
    static int detach_cb(void *ctrl, uint32_t nsid)
    {
        ((driver_test *)ctrl)->detached.push_back(nsid);
        return 0;
    }

    // Takes eps_lock to get a consistent copy while the driver thread runs. The mutex is not
    // recursive, so a test that already holds it must read the fields directly.
    std::vector<uint32_t> states()
    {
        std::lock_guard<std::mutex> g(driver->eps_lock);
        std::vector<uint32_t> s;
        for (int i = 0; i < driver->num_eps; i++)
            s.push_back(driver->eps[i].state);
        return s;
    }
    int active()
    {
        std::lock_guard<std::mutex> g(driver->eps_lock);
        return driver->active_ep;
    }
    // Waits for a condition well below the 5 s pass period, so that a wake-up (not the timer) must have run it.
    template <typename F> bool eventually(F &&f, int ms = 2000)
    {
        // With the default of 2000 ms this makes 400 tries 5 ms apart, then one last try after the
        // loop. Tests that do depend on the timed pass give 8000 ms, which is longer than its 5 s
        // period.
        for (int i = 0; i < ms / 5; i++) {
            if (f())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return f();
    }
    void create_io_queues(int n)
    {
        // Ids start at 1 because queue 0 is the admin queue, and the ops arrays are indexed by id,
        // so n can be at most 7. Each CQ is created before the SQ that names it. A failed ASSERT
        // leaves only this helper, and the test goes on.
        for (int q = 1; q <= n; q++) {
            ASSERT_EQ(nvme_driver_create_cq(driver, q, 0x1000 * q, 16, 0, 0, 0, 1, &cq_ops[q]), 0);
            ASSERT_EQ(nvme_driver_create_sq(driver, q, 0x100000 * q, 16, &cq_ops[q], &sq_ops[q]), 0);
        }
    }

    rec_backend rec;
    std::string dir;
    nvme_emu_dev dev;
    kest_config *config = nullptr;
    nvme_driver *driver = nullptr;
    nvme_emu_qops sq_ops[8] = {}, cq_ops[8] = {};
    std::vector<uint32_t> attached, detached;
    uint64_t attached_size = 0;
    uint8_t attached_shift = 0;
    uint8_t attached_id_type = 0;
};

// A null message means the log is not checked, and eps is read only for cases that are expected to
// succeed. A paths value of 0 keeps the paths parsed from the JSON.
struct create_case {
    const char *name;
    std::string backend;
    bool ok;
    const char *message;
    int eps;
    int paths = 0; // backend 0 gets this many paths in memory (as a caller that builds the config in code would)
};

class driver_create : public driver_test, public ::testing::WithParamInterface<create_case> {
protected:
    bool make_with_paths(const std::string &backend_json, int paths)
    {
        config = load(backend_json);
        if (!config)
            return false;
        kest_config_backend *b = kest_config_get_backend(config, 0);
        // The enlarged array comes from calloc, so entries beyond the parsed ones are zero: with
        // two parsed paths and three wanted, the third is empty. The config owns the new array
        // from here on and releases it when it is destroyed.
        auto *more = static_cast<kest_config_path *>(calloc(size_t(paths), sizeof(kest_config_path)));
        memcpy(more, b->paths, sizeof(kest_config_path) * size_t(std::min(b->num_paths, paths)));
        // Only the old array is freed. The entries were copied bytewise, so whatever they point to
        // now belongs to the copies.
        free(b->paths);
        b->paths = more;
        b->num_paths = paths;
        driver = nvme_driver_create(&dev, config, 8, attach_cb, detach_cb, 0, 0x10300, 1);
        return driver != nullptr;
    }
};

TEST_P(driver_create, endpoints_from_config)
{
    const auto &c = GetParam();
    std::string log =
        captured_log([&] { EXPECT_EQ(c.paths ? make_with_paths(c.backend, c.paths) : make(c.backend), c.ok); });
    // The log is also printed on a mismatch, because the capture has taken it away from the test's
    // normal output.
    if (c.message) {
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
    if (c.ok) {
        ASSERT_EQ(driver->num_eps, c.eps);
        for (int i = 0; i < c.eps; i++) {
            EXPECT_EQ(driver->eps[i].state, NVME_EMU_EP_STATE_IDLE);
            EXPECT_EQ(driver->eps[i].driver, driver);
        }
        // -1 means that no endpoint is active; otherwise this is an index into eps.
        EXPECT_EQ(driver->active_ep, -1);
    }
}

// The two spdk cases differ in the number of paths and get different messages, which shows that
// the path count is judged before the type is found to be unavailable. For memdisk, block order 9
// is accepted while 8, just below it, is refused.
INSTANTIATE_TEST_SUITE_P(
    shapes, driver_create,
    ::testing::Values(
        create_case{"nvmf_two_paths", driver_test::nvmf(2), true, nullptr, 2},
        create_case{"nvmf_three_paths", driver_test::nvmf(2), false, "num of endpoints 3 is not supported", 0, 3},
        create_case{"spdk_two_paths",
                    R"({"type": "spdk_bdev", "name": "b", "paths": [{"addr": "a"}, {"addr": "b"}]})", false,
                    "Multiple endpoints are not supported for ep_type spdk_bdev", 0},
        create_case{"spdk_not_linked", R"({"type": "spdk_bdev", "name": "b", "paths": [{"addr": "a"}]})", false,
                    "4 ep is not supported", 0},
        create_case{"bad_type", R"({"type": "tape", "name": "b", "paths": [{"addr": "a"}]})", false,
                    "Bad endpoint type specification: tape", 0},
        create_case{"memdisk", R"({"type": "memdisk", "size_mb": 1, "block_order": 9, "paths": [{"addr": ""}]})",
                    true, nullptr, 1},
        create_case{"memdisk_block_order_8",
                    R"({"type": "memdisk", "size_mb": 1, "block_order": 8, "paths": [{"addr": ""}]})", false,
                    "block order 8", 0},
        create_case{"memdisk_block_order_21",
                    R"({"type": "memdisk", "size_mb": 1, "block_order": 21, "paths": [{"addr": ""}]})", false,
                    "block order 21", 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Looks mainly at endpoint 1, because a mix-up that gave both endpoints the first path's address
// would not show on endpoint 0. The port is a number in the JSON and a string in the endpoint.
TEST_F(driver_test, endpoint_fields_come_from_the_paths)
{
    ASSERT_TRUE(make(nvmf(2)));
    EXPECT_STREQ(driver->eps[1].subnqn, "nqn.2024-01.io.test:sub");
    EXPECT_STREQ(driver->eps[1].traddr, "10.0.0.2");
    EXPECT_STREQ(driver->eps[1].trsvcid, "4420");
    EXPECT_STREQ(driver->eps[1].hostnqn, "nqn.host");
    EXPECT_EQ(driver->eps[1].adrfam, 1u);
    EXPECT_EQ(driver->eps[0].type, (uint32_t)NVME_EMU_EP_NVMF_RDMA);
}

TEST_F(driver_test, new_queues_reach_a_started_endpoint_in_one_pass)
{
    ASSERT_TRUE(make(nvmf(1)));
    ASSERT_EQ(nvme_driver_start(driver), 0);
    ASSERT_TRUE(eventually([&] { return states()[0] == NVME_EMU_EP_STATE_STARTED; }));
    // Drops the entries logged up to the start, so that the comparison below covers only the queue
    // work and the stop.
    rec.take();
    create_io_queues(1);
    ASSERT_TRUE(eventually([&] { return states()[0] == NVME_EMU_EP_STATE_ACTIVE; }));
    EXPECT_EQ(active(), 0);
    nvme_driver_stop(driver);
    auto log = rec.take();
    // Bringing up goes CQ before SQ, since an SQ completes into its CQ, and the stop undoes it in
    // reverse: SQs are deactivated and deleted ahead of their CQs. The last 1 is the remove
    // argument that a driver stop passes, unlike the 0 seen when a failed endpoint is recycled.
    std::vector<std::string> want = {"create_cq 0 1", "create_sq 0 1", "activate_cq 0 1", "activate_sq 0 1",
                                     "deactivate_sq 0 1", "deactivate_cq 0 1", "delete_sq 0 1", "delete_cq 0 1",
                                     "stop 0 1"};
    EXPECT_EQ(log, want);
    EXPECT_EQ(states()[0], NVME_EMU_EP_STATE_IDLE);
    EXPECT_EQ(active(), -1);
}

TEST_F(driver_test, deleting_the_last_queues_drops_the_endpoint_to_started)
{
    ASSERT_TRUE(make(nvmf(1)));
    ASSERT_EQ(nvme_driver_start(driver), 0);
    create_io_queues(2);
    ASSERT_TRUE(eventually([&] { return states()[0] == NVME_EMU_EP_STATE_ACTIVE; }));
    // The endpoint can be ACTIVE with only the first queue up, so queue 2 is awaited on its own.
    // Without this, its deactivation might be absent from the log below.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(driver->eps_lock);
        return driver->eps[0].sqs[2].state == NVME_EMU_EP_QUEUE_ACTIVE;
    }));
    rec.take();
    // Queues go in reverse order, each SQ ahead of its CQ. The calls do the endpoint's work before
    // they return: the log and the state are compared right after the loop without waiting.
    for (int q = 2; q >= 1; q--) {
        nvme_driver_delete_sq(driver, &sq_ops[q], q);
        nvme_driver_delete_cq(driver, &cq_ops[q], q);
    }
    std::vector<std::string> want = {"deactivate_sq 0 2", "delete_sq 0 2", "deactivate_cq 0 2", "delete_cq 0 2",
                                     "deactivate_sq 0 1", "delete_sq 0 1", "deactivate_cq 0 1", "delete_cq 0 1"};
    EXPECT_EQ(rec.take(), want);
    EXPECT_EQ(states()[0], NVME_EMU_EP_STATE_STARTED);
    EXPECT_EQ(active(), -1);
    EXPECT_EQ(fake_dev().deleted_sqs, (std::vector<int>{2, 1}));
    EXPECT_EQ(fake_dev().deleted_cqs, (std::vector<int>{2, 1}));
    // A size of 0 marks an entry with no queue; the type stays set, so the entry can be used for
    // the same id again.
    EXPECT_EQ(driver->sqs[1].size, 0);
    EXPECT_EQ(driver->sqs[1].type, (uint32_t)NVME_DRIVER_QUEUE_SQ);
}

TEST_F(driver_test, a_device_failure_records_no_queue)
{
    ASSERT_TRUE(make(nvmf(1)));
    // Matches the queue id, so only SQ 1 is refused. Its CQ is created normally and has to stay
    // recorded, which the last two checks confirm.
    fake_dev().fail_create_sq = 1;
    ASSERT_EQ(nvme_driver_create_cq(driver, 1, 0x1000, 16, 0, 0, 0, 1, &cq_ops[1]), 0);
    EXPECT_NE(nvme_driver_create_sq(driver, 1, 0x2000, 16, &cq_ops[1], &sq_ops[1]), 0);
    EXPECT_EQ(driver->num_created_io_squeues, 0);
    EXPECT_EQ(driver->sqs[1].size, 0);
    EXPECT_EQ(driver->num_created_io_cqueues, 1);
    EXPECT_EQ(driver->cqs[1].size, 16);
    nvme_driver_delete_cq(driver, &cq_ops[1], 1);
}

// The driver is never started here, so no thread competes for the endpoint and the test makes each
// step itself, holding the lock as a pass would.
TEST_F(driver_test, start_sqs_retries_only_the_failed_queue)
{
    ASSERT_TRUE(make(nvmf(1)));
    create_io_queues(3);
    nvme_emu_ep *ep = &driver->eps[0];
    std::lock_guard<std::mutex> g(driver->eps_lock);
    EXPECT_EQ(nvme_emu_ep_start_cqs(ep), 0);
    rec.create_sq_fail = {2};
    rec.take();
    // The return value is the number of queues that could not be started. A failure does not end
    // the loop: queue 2 stays NEW, while queue 3 behind it still reaches START.
    EXPECT_EQ(nvme_emu_ep_start_sqs(ep), 1);
    EXPECT_EQ(ep->sqs[2].state, NVME_EMU_EP_QUEUE_NEW);
    EXPECT_EQ(ep->sqs[3].state, NVME_EMU_EP_QUEUE_START);
    EXPECT_EQ(ep->sqs[3].cqid, 3);
    rec.create_sq_fail.clear();
    rec.take();
    EXPECT_EQ(nvme_emu_ep_start_sqs(ep), 0);
    // Queues 1 and 3 are already in START and are passed over, so the single call logged is the
    // one for queue 2.
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"create_sq 0 2"}));
    // The queues are taken down before the test ends, as an endpoint may not be stopped while it
    // still counts created ones. SQs go first because they refer to the CQs.
    nvme_emu_ep_stop_sqs(ep);
    nvme_emu_ep_stop_cqs(ep);
    EXPECT_EQ(ep->num_created_io_squeues, 0);
    EXPECT_EQ(ep->num_created_io_cqueues, 0);
}

TEST_F(driver_test, activation_needs_the_paired_cq_and_deactivation_always_succeeds)
{
    ASSERT_TRUE(make(nvmf(1)));
    create_io_queues(2);
    nvme_emu_ep *ep = &driver->eps[0];
    std::lock_guard<std::mutex> g(driver->eps_lock);
    nvme_emu_ep_start_cqs(ep);
    nvme_emu_ep_start_sqs(ep);
    // CQ 2 fails to activate, so SQ 2 is not tried, while pair 1 goes through. The call returns -1
    // for the pass as a whole, but reports one CQ and one SQ active.
    rec.activate_cq_fail = {2};
    // Preset to -1, a value no count can have, so an output that was left unwritten would be
    // noticed.
    int ncq = -1, nsq = -1;
    std::string log = captured_log([&] { EXPECT_EQ(nvme_emu_ep_activate_backend(ep, &ncq, &nsq), -1); });
    EXPECT_NE(log.find("queue 2: paired CQ 2 is not activated"), std::string::npos) << log;
    EXPECT_EQ(ncq, 1);
    EXPECT_EQ(nsq, 1);
    EXPECT_EQ(ep->sqs[1].state, NVME_EMU_EP_QUEUE_ACTIVE);
    EXPECT_EQ(ep->sqs[2].state, NVME_EMU_EP_QUEUE_START);

    // From here the deactivate slots return -1. The queues must go back to START all the same, as
    // a broken backend could otherwise never be taken down.
    rec.fail_slots = true;
    rec.take();
    nvme_emu_ep_deactivate_backend(ep);
    // Queue 2 is absent because neither its CQ nor its SQ ever became active.
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"deactivate_sq 0 1", "deactivate_cq 0 1"}));
    EXPECT_EQ(ep->sqs[1].state, NVME_EMU_EP_QUEUE_START);
    EXPECT_EQ(ep->cqs[1].state, NVME_EMU_EP_QUEUE_START);
    nvme_emu_ep_stop_sqs(ep);
    nvme_emu_ep_stop_cqs(ep);
}

TEST_F(driver_test, stopping_a_backend_with_queues_left_is_fatal)
{
    ASSERT_TRUE(make(nvmf(1)));
    create_io_queues(1);
    nvme_emu_ep *ep = &driver->eps[0];
    {
        std::lock_guard<std::mutex> g(driver->eps_lock);
        nvme_emu_ep_start_cqs(ep);
    }
    // In this style the child process runs the test again from its beginning up to the death
    // statement, so the setup above happens in the child as well.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(nvme_emu_ep_stop_backend(ep, 1), "assertion failure: ep->num_created_io_cqueues == 0 stopping ep "
                                                  "with valid CQs");
    // The fatal call took place in the child. In this process CQ 1 is still created and has to be
    // stopped before TearDown.
    std::lock_guard<std::mutex> g(driver->eps_lock);
    nvme_emu_ep_stop_cqs(ep);
}

// The counters are changed before they are checked. With num_queues at 2, the first create gives 1
// < 2 and passes, and the second gives 2 < 2 and is fatal; a delete with nothing created gives -1
// and fails the >= 0 check.
TEST_F(driver_test, queue_counts_beyond_their_bounds_are_fatal)
{
    ASSERT_TRUE(make(nvmf(1), 2)); // one IO queue id
    struct fatal_case {
        const char *name;
        std::function<void()> act;
        const char *message;
    };
    nvme_emu_qops *sq = &sq_ops[1], *cq = &cq_ops[1];
    nvme_driver *d = driver;
    const fatal_case cases[] = {
        {"second_sq",
         [&] {
             nvme_driver_create_sq(d, 1, 0x1000, 16, cq, sq);
             nvme_driver_create_sq(d, 1, 0x1000, 16, cq, sq);
         },
         "assertion failure: driver->num_created_io_squeues < driver->num_queues Creating more SQ's than "
         "supported"},
        {"second_cq",
         [&] {
             nvme_driver_create_cq(d, 1, 0x1000, 16, 0, 0, 0, 1, cq);
             nvme_driver_create_cq(d, 1, 0x1000, 16, 0, 0, 0, 1, cq);
         },
         "assertion failure: driver->num_created_io_cqueues < driver->num_queues Creating more CQ's than "
         "supported"},
        {"sq_never_created", [&] { nvme_driver_delete_sq(d, sq, 1); },
         "assertion failure: driver->num_created_io_squeues >= 0 deleting more SQ's than created"},
        {"cq_never_created", [&] { nvme_driver_delete_cq(d, cq, 1); },
         "assertion failure: driver->num_created_io_cqueues >= 0 deleting more CQ's than created"},
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each action runs in its own child process, so the counters here stay at 0 and no case
    // affects the next. The message is matched as a regular expression.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.act(), c.message);
    }
}

// Tries all 25 pairs of states. IDLE is reached only through DELETING, and DELETING only from the
// three states of a started endpoint; ACTIVE is entered only from READY. READY and ACTIVE can both
// fall back to STARTED, which is what happens when the last queues go.
TEST_F(driver_test, state_change_rule)
{
    ASSERT_TRUE(make(nvmf(1)));
    nvme_emu_ep *ep = &driver->eps[0];
    const uint32_t I = NVME_EMU_EP_STATE_IDLE, S = NVME_EMU_EP_STATE_STARTED, R = NVME_EMU_EP_STATE_READY,
                   A = NVME_EMU_EP_STATE_ACTIVE, D = NVME_EMU_EP_STATE_DELETING;
    // allowed[from][to]
    const bool allowed[5][5] = {
        /* IDLE */ {false, true, false, false, false},
        /* STARTED */ {false, false, true, false, true},
        /* READY */ {false, true, false, true, true},
        /* ACTIVE */ {false, true, false, false, true},
        /* DELETING */ {true, false, false, false, false},
    };
    for (uint32_t from : {I, S, R, A, D}) {
        for (uint32_t to : {I, S, R, A, D}) {
            SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
            // Fields are set directly, which works because no driver thread runs. active_ep has to
            // agree with the state: it is 0, this endpoint's index, exactly when the state is
            // ACTIVE.
            ep->state = from;
            driver->active_ep = from == A ? 0 : -1;
            int rc = 0;
            std::string log = captured_log([&] { rc = nvme_emu_ep_change_state(ep, to); });
            EXPECT_EQ(rc == 0, allowed[from][to]);
            EXPECT_EQ(ep->state, rc == 0 ? to : from);
            if (rc) {
                EXPECT_NE(log.find("can't move from state " + std::to_string(from) + " to state " + std::to_string(to)),
                          std::string::npos);
                // A refused move leaves active_ep as it was; an allowed one sets it on entering
                // ACTIVE and clears it otherwise. So ACTIVE to STARTED ends with -1, and ACTIVE to
                // READY, which is refused, keeps 0.
                EXPECT_EQ(driver->active_ep, from == A ? 0 : -1);
            } else {
                EXPECT_EQ(driver->active_ep, to == A ? 0 : -1);
            }
        }
    }
    // Restored so that TearDown finds an idle endpoint rather than the last state that was tried.
    ep->state = I;
    driver->active_ep = -1;
}

TEST_F(driver_test, start_and_stop_are_idempotent)
{
    ASSERT_TRUE(make(nvmf(1)));
    rec.take();
    nvme_driver_stop(driver); // never started
    EXPECT_TRUE(rec.take().empty());
    ASSERT_EQ(nvme_driver_start(driver), 0);
    // The thread id is kept to show that the second start does not create another thread.
    pthread_t t = driver->thread;
    ASSERT_EQ(nvme_driver_start(driver), 0);
    EXPECT_TRUE(pthread_equal(t, driver->thread));
    ASSERT_TRUE(eventually([&] { return states()[0] == NVME_EMU_EP_STATE_STARTED; }));
    nvme_driver_stop(driver);
    nvme_driver_stop(driver);
    auto log = rec.take();
    // The counts cover both starts and both stops: a repeated call must not reach the backend a
    // second time.
    EXPECT_EQ(std::count(log.begin(), log.end(), "start 0"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "stop 0 1"), 1);
    EXPECT_EQ(states()[0], NVME_EMU_EP_STATE_IDLE);
    // and again after a stop
    ASSERT_EQ(nvme_driver_start(driver), 0);
    ASSERT_TRUE(eventually([&] { return states()[0] == NVME_EMU_EP_STATE_STARTED; }));
}

TEST_F(driver_test, a_failed_start_is_retried_on_the_next_wake)
{
    ASSERT_TRUE(make(nvmf(1)));
    // One failure is due, so the first attempt leaves the endpoint IDLE and any later one
    // succeeds.
    rec.fail_starts(1);
    ASSERT_EQ(nvme_driver_start(driver), 0);
    ASSERT_TRUE(eventually([&] { return !rec.empty(); }));
    EXPECT_EQ(states()[0], NVME_EMU_EP_STATE_IDLE);
    create_io_queues(1); // posts a wake
    // ACTIVE cannot be reached without a successful start, and the only failure is used up by the
    // first attempt, so the start must have been tried again.
    ASSERT_TRUE(eventually([&] { return states()[0] == NVME_EMU_EP_STATE_ACTIVE; }));
}

TEST_F(driver_test, failure_from_another_thread_recycles_the_endpoint)
{
    ASSERT_TRUE(make(nvmf(2)));
    ASSERT_EQ(nvme_driver_start(driver), 0);
    create_io_queues(2);
    ASSERT_TRUE(eventually([&] { return active() == 0; }));
    // READY is the standby state: the second endpoint has its queues but is not activated while
    // the first carries the IO. Waiting for it ensures that there is something to take over.
    ASSERT_TRUE(eventually([&] { return states()[1] == NVME_EMU_EP_STATE_READY; }));
    rec.take();
    // The report may come from a thread the driver does not know. Joining it only shows that the
    // call returned; the takeover and the recycling are awaited separately.
    std::thread reporter([&] { nvme_emu_ep_fail_backend(&driver->eps[0]); });
    reporter.join();
    // endpoint 1 takes over; endpoint 0 is stopped with its namespaces kept and started again
    ASSERT_TRUE(eventually([&] { return active() == 1; }));
    // the recycled endpoint waits for the next timed pass
    ASSERT_TRUE(eventually([&] { return states()[0] == NVME_EMU_EP_STATE_READY; }, 8000));
    auto log = rec.take();
    // The second 0 is the remove argument: the controller is stopped for a restart and not for
    // good.
    EXPECT_NE(std::find(log.begin(), log.end(), "stop 0 0"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "deactivate_sq 0 1"), log.end());
    // IO keeps going through the first endpoint's slots
    EXPECT_EQ(driver->eps[0].ops.read_prp, r_read_prp);
}

TEST_F(driver_test, failure_reported_from_inside_a_slot_does_not_deadlock)
{
    ASSERT_TRUE(make(nvmf(1)));
    ASSERT_EQ(nvme_driver_start(driver), 0);
    ASSERT_TRUE(eventually([&] { return states()[0] == NVME_EMU_EP_STATE_STARTED; }));
    // The pass holds eps_lock while it calls the slot, and that mutex is not recursive, so a
    // report that locked it directly would hang. The flag is set once the endpoint is STARTED, so
    // the next queue creation triggers it.
    rec.report_failure_in_create_sq = true;
    create_io_queues(1);
    // the report is applied after the pass, the endpoint is recycled, and a later pass brings it back
    ASSERT_TRUE(eventually([&] { return states()[0] == NVME_EMU_EP_STATE_ACTIVE; }, 8000));
    auto log = rec.take();
    // Being ACTIVE again is not enough: it would also hold if the report had been dropped. The
    // stop in the log proves that the endpoint was really recycled.
    EXPECT_NE(std::find(log.begin(), log.end(), "stop 0 0"), log.end());
}

// A backend reports failures only for an endpoint it has started: a report for an idle one breaks that
// contract and is fatal.
TEST_F(driver_test, failure_of_an_idle_endpoint_is_fatal)
{
    // A failed endpoint is moved to DELETING, and the state rule does not allow that from IDLE.
    ASSERT_TRUE(make(nvmf(1)));
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(nvme_emu_ep_fail_backend(&driver->eps[0]),
                 "assertion failure: ret == 0 failed to move to DELETING state");
    EXPECT_EQ(states()[0], NVME_EMU_EP_STATE_IDLE);
}

TEST_F(driver_test, namespace_callbacks_only_with_one_endpoint)
{
    ASSERT_TRUE(make(nvmf(2)));
    nvme_ns_global_id ids[3] = {};
    // With two paths a callback would concern the same namespace twice, so the attach is refused
    // with an error and the detach does nothing; the fixture's lists stay empty.
    EXPECT_EQ(nvme_emu_ep_attach_volume(&driver->eps[0], 1, 1 << 20, 9, 0, ids, nullptr), -95);
    nvme_emu_ep_detach_volume(&driver->eps[0], 1);
    EXPECT_TRUE(attached.empty());
    EXPECT_TRUE(detached.empty());
    nvme_driver_destroy(driver);
    // Cleared at once, so that TearDown does not destroy the same driver again if a later ASSERT
    // ends the test early. No stop is needed because the driver was never started.
    driver = nullptr;
    kest_config_destroy(config);
    ASSERT_TRUE(make(nvmf(1)));
    EXPECT_EQ(nvme_emu_ep_attach_volume(&driver->eps[0], 7, 1 << 20, 12, 0, ids, nullptr), 0);
    nvme_emu_ep_detach_volume(&driver->eps[0], 7);
    EXPECT_EQ(attached, std::vector<uint32_t>{7});
    EXPECT_EQ(detached, std::vector<uint32_t>{7});
}

// ---- requests ----

int g_init_calls, g_reset_calls;
uint8_t g_backend_buf[1 << 16];
// Supplies the buffer itself. The driver then has to leave both its allocation and its release to
// the backend.
int r_request_init(nvme_emu_ep *, nvme_emu_qops *, nvme_driver_request *req)
{
    g_init_calls++;
    req->emu_req.buf = g_backend_buf;
    return 0;
}
void r_request_reset(nvme_driver_request *) { g_reset_calls++; }

// The transfer limit is 4096 << mdts: 1 gives 8192, 5 gives 131072 and 6 gives 262144. The aux
// sizes fit one 8-byte entry for each 4 KiB page with a minimum of 256: 32 pages need exactly 256
// bytes, and 64 pages need 512.
struct req_case {
    uint8_t mdts;
    uint64_t max_xfer;
    uint64_t aux;
};

class driver_request : public driver_test, public ::testing::WithParamInterface<req_case> {};

TEST_P(driver_request, buffer_of_the_transfer_size)
{
    const auto &c = GetParam();
    ASSERT_TRUE(make(nvmf(1), 8, c.mdts));
    nvme_emu_qops qops;
    fake_qops_init(&qops, 12);
    // Left uninitialised, so the values checked below can only come from the init call.
    nvme_driver_request req;
    ASSERT_EQ(nvme_driver_request_init(driver, &qops, &req, nullptr, nullptr, 3, nullptr), 0);
    EXPECT_EQ(req.emu_req.max_xfer, c.max_xfer);
    EXPECT_EQ(req.emu_req.aux_size, c.aux);
    // The aux area directly follows the data in one block, so there is a single pointer to
    // release.
    EXPECT_EQ(req.emu_req.aux_buf, (uint8_t *)req.emu_req.buf + c.max_xfer);
    EXPECT_EQ(req.ep, &driver->eps[0]);
    EXPECT_EQ(req.tag, 3u);
    memset(req.emu_req.buf, 0xA5, c.max_xfer + c.aux); // the whole block is ours (ASan)
    nvme_driver_request_reset(&req);
    EXPECT_GE(nvme_driver_request_size(driver), sizeof(nvme_driver_request));
}

INSTANTIATE_TEST_SUITE_P(mdts, driver_request,
                         ::testing::Values(req_case{1, 8192, 256}, req_case{5, 131072, 256},
                                           req_case{6, 262144, 512}));

TEST_F(driver_test, a_buffer_given_by_the_backend_is_not_freed_by_the_driver)
{
    g_init_calls = g_reset_calls = 0;
    // Set ahead of make(), which copies the template into the endpoint.
    rec.ops_template.request_init = r_request_init;
    rec.ops_template.request_reset = r_request_reset;
    ASSERT_TRUE(make(nvmf(1)));
    nvme_emu_qops qops;
    fake_qops_init(&qops, 12);
    nvme_driver_request req;
    ASSERT_EQ(nvme_driver_request_init(driver, &qops, &req, nullptr, nullptr, 0, nullptr), 0);
    EXPECT_EQ(req.emu_req.buf, g_backend_buf);
    nvme_driver_request_reset(&req); // freeing a static buffer would crash
    // One call each shows that init and reset are paired: the backend gets the chance to take its
    // buffer back exactly once.
    EXPECT_EQ(g_init_calls, 1);
    EXPECT_EQ(g_reset_calls, 1);
}

int g_cb_calls, g_cb_status;
void count_cb(void *, int status)
{
    g_cb_calls++;
    g_cb_status = status;
}

// The caller sees one form of result whatever kind of slot the backend has: the call returns 1 and
// the callback brings the outcome, even if the slot fails at once.
TEST_F(driver_test, blocking_slot_result_becomes_one_completion)
{
    ASSERT_TRUE(make(nvmf(1)));
    nvme_emu_qops qops;
    fake_qops_init(&qops, 12);
    nvme_driver_request req;
    ASSERT_EQ(nvme_driver_request_init(driver, &qops, &req, count_cb, nullptr, 0, nullptr), 0);
    uint8_t cmd[64] = {};
    g_cb_calls = 0;
    EXPECT_EQ(nvme_driver_write_prp_nb(&req, cmd), 1); // the slot fails
    EXPECT_EQ(g_cb_calls, 1);
    EXPECT_NE(g_cb_status, 0);
    // The slot returned -1 without naming a status, so the driver fills in 6. It starts each
    // request from a clean status, which is why the following read ends with 0.
    EXPECT_EQ(req.emu_req.status, 6u);
    EXPECT_EQ(nvme_driver_read_prp_nb(&req, cmd), 1); // the slot succeeds; the earlier status is gone
    EXPECT_EQ(g_cb_calls, 2);
    EXPECT_EQ(g_cb_status, 0);
    EXPECT_EQ(req.emu_req.status, 0u);
    // A slot that names its failure's status (a walker's) keeps it.
    driver->eps[0].ops.write_prp = [](nvme_emu_ep *, nvme_driver_request *r, const void *) {
        r->emu_req.status = 0x13;
        return -1;
    };
    EXPECT_EQ(nvme_driver_write_prp_nb(&req, cmd), 1);
    EXPECT_EQ(g_cb_calls, 3);
    EXPECT_NE(g_cb_status, 0);
    // The driver's 6 is only a default and must not replace the more exact status that the slot
    // has set.
    EXPECT_EQ(req.emu_req.status, 0x13u);
    nvme_driver_request_reset(&req);
}

} // namespace

namespace {

// A backend whose queues come up when the test says so: until then its slot answers "not yet".
std::set<uint32_t> g_queue_up;
std::vector<int> g_served; // command ids, in the order the slot carried them
int g_fail_cid = -1;       // the slot fails this command once its queue is up
// Answers before it records anything while the queue is down, so g_served lists only commands that
// were really carried, once each, and not the attempts that were put off.
int not_yet_slot(nvme_emu_ep *, nvme_driver_request *req, const void *cmd)
{
    if (!g_queue_up.count(req->emu_req.qops->qid))
        return NVME_EMU_EP_IO_NOT_YET;
    // Bytes 2 and 3 of an NVMe command hold its id, low byte first. The ids in the test are below
    // 256, so one byte is enough.
    int cid = static_cast<const uint8_t *>(cmd)[2];
    g_served.push_back(cid);
    return cid == g_fail_cid ? -1 : 0;
}

// Keeps everything a held request refers to alive until it completes, the command bytes included.
// The status of -100 is a value that tells a request whose callback has not run from one that
// ended with 0 or an error.
struct held_io {
    nvme_emu_qops qops{};
    nvme_driver_request req{};
    uint8_t cmd[64] = {};
    std::vector<int> *done;
    int status = -100;
};

// Appends the id at the moment of completion, so done shows the order of the callbacks, to be
// compared with the order of the slot calls in g_served.
void held_cb(void *arg, int status)
{
    auto *io = static_cast<held_io *>(arg);
    io->status = status;
    io->done->push_back(io->cmd[2]);
}

// IO that its backend cannot start yet is held, in order, with later IO of the same SQ behind it, and run
// again by the SQ's progress until its queue is up or its wait has passed.
TEST_F(driver_test, io_its_backend_cannot_start_yet_waits_for_the_sqs_later_passes)
{
    // These are globals and would carry over from an earlier run of the test in the same process.
    g_queue_up.clear();
    g_served.clear();
    g_fail_cid = -1;
    rec.ops_template.write_prp = not_yet_slot;
    rec.ops_template.read_prp = not_yet_slot;
    ASSERT_TRUE(make(nvmf(1)));
    // Ten minutes, far longer than the test takes, so nothing in the first half can fail by
    // running out of time.
    driver->eps[0].io_wait_ms = 600000;
    std::vector<int> done;
    std::vector<std::unique_ptr<held_io>> ios;
    // Each request gets its own object on the heap. The driver keeps io.get() as callback
    // argument, and that address stays valid when the vector grows or the unique_ptr is moved into
    // it.
    auto submit = [&](uint32_t qid, int cid, bool write = false) {
        auto io = std::make_unique<held_io>();
        fake_qops_init(&io->qops, 12, qid);
        io->done = &done;
        io->cmd[2] = (uint8_t)cid;
        EXPECT_EQ(nvme_driver_request_init(driver, &io->qops, &io->req, held_cb, io.get(), cid, nullptr), 0);
        int rc = write ? nvme_driver_write_prp_nb(&io->req, io->cmd) : nvme_driver_read_prp_nb(&io->req, io->cmd);
        EXPECT_EQ(rc, 1) << "the completion comes through the callback";
        ios.push_back(std::move(io));
        return ios.back().get();
    };

    held_io *a = submit(1, 1);
    // The return value counts completed requests, whether they succeeded or not. Command 1 was
    // tried again and put off again, so it is 0.
    EXPECT_EQ(nvme_driver_progress_sq(driver, 1), 0) << "still not up";
    g_queue_up.insert(2);
    // Queue 2 is up and has nothing held, so command 9 completes inside the submit call, while
    // command 1 still waits on SQ 1.
    held_io *other = submit(2, 9);
    EXPECT_EQ(done, std::vector<int>{9}) << "another SQ's IO is not held behind it";
    g_queue_up.insert(1);
    g_fail_cid = 3;
    // Queue 1 is up by now, but running these at once would let them overtake command 1. Reads and
    // writes share the one order, so the write waits as well.
    submit(1, 2, true);
    held_io *c = submit(1, 3);
    EXPECT_EQ(g_served, std::vector<int>{9}) << "IO behind held IO waits its turn, even with the queue up";
    EXPECT_EQ(nvme_driver_progress_sq(driver, 2), 0);
    // One pass carries all three held commands in the order they came. Command 3 fails and still
    // counts, because it has been completed.
    EXPECT_EQ(nvme_driver_progress_sq(driver, 1), 3);
    EXPECT_EQ(g_served, (std::vector<int>{9, 1, 2, 3}));
    EXPECT_EQ(done, (std::vector<int>{9, 1, 2, 3}));
    EXPECT_EQ(a->status, 0);
    EXPECT_EQ(other->status, 0);
    EXPECT_NE(c->status, 0);
    // The same default status as for a blocking slot that fails without naming one.
    EXPECT_EQ(c->req.emu_req.status, 6u);
    EXPECT_EQ(nvme_driver_progress_sq(driver, 1), 0) << "nothing held any more";

    // A queue that does not come up within the endpoint's wait: the IO fails, carried nowhere.
    driver->eps[0].io_wait_ms = 0;
    g_queue_up.clear();
    done.clear();
    g_served.clear();
    // Even with a wait of 0 the submit only holds the request. The time is judged by the next
    // progress call, so done is still empty here.
    held_io *late = submit(3, 4);
    EXPECT_TRUE(done.empty());
    // The request has run out of time, so it completes with an error and counts as 1. g_served
    // stays empty because the slot never accepted it.
    EXPECT_EQ(nvme_driver_progress_sq(driver, 3), 1);
    EXPECT_EQ(done, std::vector<int>{4});
    EXPECT_NE(late->status, 0);
    EXPECT_EQ(late->req.emu_req.status, 6u);
    EXPECT_TRUE(g_served.empty());
    // The driver is still alive here, as TearDown comes later, so each request can be reset before
    // its memory goes.
    for (auto &io : ios)
        nvme_driver_request_reset(&io->req);
}

} // namespace
