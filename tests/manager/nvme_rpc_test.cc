// The NVMe subsystem, controller and namespace methods inside a running SPDK application with two cores (so
// IO threads hold the namespaces' channels), reached over its socket, with the host library as the host.
// Replies are judged with Python's json; NVMe layouts and constants come from libnvme's <nvme/types.h>.
#include <gtest/gtest.h>

#include <nvme/types.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/qorv_kest_emu/qorv_kest_spdk.h"
#include "foundation/io_threads.h"
#include "manager/nvme_spdk_subsystem_rpc.h"
#include "nvme/nvme_spdk_subsystem.h"
#include "platform/kest/host/host.h"
#include "platform/kest/host/nvme_host.h"
#include "platform/kest/lib/kestsim.h"
#include "platform/kest/tests/sim_env.h"
#include "tests/manager/rpc_socket.h"
#include "spdk/event.h"
#include "spdk/thread.h"

namespace {

using namespace std::chrono_literals;

struct app_state {
    std::atomic<spdk_thread *> thread{nullptr};
    std::atomic<int> started{0};
};

using rpctest::rpc;

// Evaluates a Python expression over the reply decoded by Python's json (as r); "invalid" when it does not parse.
std::string py(const std::string &dir, const std::string &reply, const std::string &expr)
{
    std::string file = dir + "/reply.json";
    FILE *f = fopen(file.c_str(), "w");
    fwrite(reply.data(), 1, reply.size(), f);
    fclose(f);
    std::string cmd = "python3 -c 'import json,sys\ntry:\n r=json.loads(open(sys.argv[1],\"rb\").read().decode())\n"
                      "except ValueError:\n print(\"invalid\"); sys.exit(0)\nprint(eval(sys.argv[2]))' " +
                      file + " '" + expr + "'";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Parks an SPDK thread inside a message until released, so whatever it owes (channel releases, poller
// removals) waits.
class thread_block {
public:
    explicit thread_block(spdk_thread *t)
    {
        spdk_thread_send_msg(
            t,
            [](void *arg) {
                auto *b = static_cast<thread_block *>(arg);
                b->parked = true;
                while (!b->released.load())
                    std::this_thread::sleep_for(1ms);
            },
            this);
        while (!parked.load())
            std::this_thread::sleep_for(1ms);
    }
    ~thread_block() { release(); }
    void release() { released = true; }

private:
    std::atomic<bool> parked{false}, released{false};
};

template <typename F> bool poll_until(F f, int seconds = 60)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (f())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return f();
}

// The host of one NVMe function: enabled, two IO queues, AER handling and namespace lists.
struct host_ctrl {
    explicit host_ctrl(const std::string &name)
    {
        int err = 0;
        fn = kesthost::function::open(name, kesthost::kind::nvme, &err);
        if (!fn)
            return;
        host = std::make_unique<kesthost::nvme_host>(*fn);
        fn->alloc(4096, 4096, page);
        ok = host->enable() == 0 && host->create_io_queues(2, 32) == 0;
        uint16_t sf = 0;
        uint32_t res = 0;
        ok = ok && host->set_features(NVME_FEAT_FID_ASYNC_EVENT, 1u << NVME_FEAT_AE_NAN_SHIFT, &res, &sf) == 0 && sf == 0;
    }
    ~host_ctrl()
    {
        if (host) {
            host->delete_io_queues();
            host->disable();
        }
    }

    std::vector<uint32_t> active_nsids()
    {
        std::vector<uint32_t> out;
        uint16_t sf = 0xFFFF;
        memset(page.ptr, 0, 4096);
        if (host->identify(NVME_IDENTIFY_CNS_NS_ACTIVE_LIST, 0, page, &sf) != 0 || sf != 0)
            return {0xFFFFFFFF};
        auto *ids = reinterpret_cast<const uint32_t *>(page.ptr);
        for (int i = 0; i < 1024 && ids[i]; i++)
            out.push_back(ids[i]);
        return out;
    }
    bool active(uint32_t nsid)
    {
        auto l = active_nsids();
        return std::find(l.begin(), l.end(), nsid) != l.end();
    }
    std::vector<uint32_t> changed_list()
    {
        uint16_t sf = 0xFFFF;
        memset(page.ptr, 0, 4096);
        std::vector<uint32_t> out;
        if (host->get_log_page(NVME_LOG_LID_CHANGED_NS, NVME_NSID_ALL, page, 4096, &sf) != 0 || sf != 0)
            return {0xFFFFFFFF};
        auto *ids = reinterpret_cast<const uint32_t *>(page.ptr);
        for (int i = 0; i < 1024 && ids[i]; i++)
            out.push_back(ids[i]);
        return out;
    }
    // One outstanding Asynchronous Event Request; its completion dword 0 lands in aen.
    void arm_aer()
    {
        aen = 0;
        kesthost::nvme_sqe cmd = {};
        cmd.opc = nvme_admin_async_event;
        host->submit(0, cmd, [this](const kesthost::nvme_cqe &c) { aen = c.dw0 | (1ull << 32); });
    }
    bool wait_aen()
    {
        return poll_until([&] {
            host->poll(0);
            return aen.load() != 0;
        });
    }
    uint32_t lba_size(uint32_t nsid)
    {
        uint16_t sf = 0xFFFF;
        if (host->identify(NVME_IDENTIFY_CNS_NS, nsid, page, &sf) != 0 || sf != 0)
            return 0;
        auto *ns = reinterpret_cast<const nvme_id_ns *>(page.ptr);
        return 1u << ns->lbaf[0].ds;
    }

    std::unique_ptr<kesthost::function> fn;
    std::unique_ptr<kesthost::nvme_host> host;
    kesthost::host_buf page;
    bool ok = false;
    std::atomic<uint64_t> aen{0};
};

class NvmeRpc : public ::testing::Test {
protected:
    void SetUp() override
    {
        env = std::make_unique<kesttest::sim_env>(topology());
        kestsim::set_strict(true);
        sock = env->dir + "/spdk.sock";
        machine_id = env->dir + "/machine-id";
        FILE *f = fopen(machine_id.c_str(), "w");
        fputs("0123456789abcdef0123456789abcdef\nsecond line\n", f);
        fclose(f);
        subsystem_nvme_set_machine_id_path(machine_id.c_str());
        app = std::thread([this] {
            spdk_app_opts opts = {};
            spdk_app_opts_init(&opts, sizeof(opts));
            opts.name = "nvme_rpc_test";
            opts.rpc_addr = sock.c_str();
            opts.reactor_mask = "0x3";
            rc = spdk_app_start(
                &opts,
                [](void *arg) {
                    auto *st = static_cast<app_state *>(arg);
                    st->thread = spdk_get_thread();
                    st->started = qorv_kest_spdk_start() == 0 ? 1 : -1;
                },
                &st);
            spdk_app_fini();
        });
        ASSERT_TRUE(poll_until([&] { return st.started.load() != 0; }, 30));
        ASSERT_EQ(st.started.load(), 1);
        ASSERT_EQ(spdk_io_mgr_get_num_threads(), 2u);
        ASSERT_EQ(call("bdev_malloc_create", "{\"name\":\"Malloc0\",\"num_blocks\":2048,\"block_size\":512}"),
                  "Malloc0");
        ASSERT_EQ(call("bdev_malloc_create", "{\"name\":\"Malloc1\",\"num_blocks\":1024,\"block_size\":4096}"),
                  "Malloc1");
    }

    void TearDown() override
    {
        if (st.thread.load()) {
            // The stop waits until this thread is out of the send, which still touches the SPDK thread.
            std::atomic<bool> sent{false};
            spdk_thread_send_msg(
                st.thread.load(),
                [](void *arg) {
                    auto *sent = static_cast<std::atomic<bool> *>(arg);
                    while (!sent->load())
                        std::this_thread::yield();
                    qorv_kest_spdk_stop([] { spdk_app_stop(0); });
                },
                &sent);
            sent = true;
            if (app.joinable())
                app.join();
        }
        if (app.joinable())
            app.join();
        EXPECT_EQ(rc, 0);
        // Subsystems outlive the application; the next test of this process starts without them.
        while (nvme_subsystem *s = nvme_subsystem_list) {
            nvme_subsys_unregister_locked(s);
            nvme_subsys_free(s);
        }
        subsystem_nvme_set_machine_id_path(nullptr);
        env.reset();
    }

    virtual const char *topology() const { return nullptr; }

    // The reply's result as Python prints it, or "error <code> <message>".
    std::string call(const std::string &method, const std::string &params = "")
    {
        return py(env->dir, rpc(sock, method, params),
                  "r[\"result\"] if \"result\" in r else \"error %d %s\" % (r[\"error\"][\"code\"], "
                  "r[\"error\"][\"message\"])");
    }
    std::string field(const std::string &method, const std::string &params, const std::string &expr)
    {
        return py(env->dir, rpc(sock, method, params), expr);
    }
    void make_subsystem_and_ctrls(int n)
    {
        ASSERT_EQ(call("subsystem_nvme_create", "{\"nqn\":\"nqn.t\",\"serial_number\":\"S\",\"model_number\":\"M\"}"),
                  "{'nqn': 'nqn.t', 'subsys_id': 0}");
        for (int i = 0; i < n; i++)
            ASSERT_EQ(field("controller_nvme_create",
                            "{\"nqn\":\"nqn.t\",\"emulation_manager\":\"kestsim0\",\"pf_id\":" + std::to_string(i) +
                                "}",
                            "r[\"result\"][\"name\"]"),
                      "NvmeEmu0pf" + std::to_string(i));
    }
    std::string attach(const std::string &ctrl, uint32_t nsid, const std::string &bdev, const std::string &extra = "")
    {
        return call("controller_nvme_namespace_attach", "{\"ctrl\":\"" + ctrl + "\",\"nsid\":" +
                                                             std::to_string(nsid) +
                                                             ",\"bdev_type\":\"spdk\",\"bdev\":\"" + bdev + "\"" +
                                                             extra + "}");
    }
    std::string detach(const std::string &ctrl, uint32_t nsid)
    {
        return call("controller_nvme_namespace_detach",
                    "{\"ctrl\":\"" + ctrl + "\",\"nsid\":" + std::to_string(nsid) + "}");
    }

    std::unique_ptr<kesttest::sim_env> env;
    std::string sock, machine_id;
    app_state st;
    std::thread app;
    int rc = -1;
};

// The subsystem edge list, one request after the other, each with the result Python's json makes of it.
TEST_F(NvmeRpc, SubsystemAndControllerEdges)
{
    const std::string id = "0123456789abcdef0123456789abcdef";
    const std::string n0 = std::string(NVME_SUBSYS_NQN_PREFIX) + id + ":0";
    const std::string n1 = std::string(NVME_SUBSYS_NQN_PREFIX) + id + ":1";
    auto ctrl = [](const std::string &more) { return "{\"emulation_manager\":\"kestsim0\"" + more + "}"; };
    // A configuration the controller cannot be made from: its file backend names no file.
    const std::string broken = env->dir + "/broken.json";
    FILE *f = fopen(broken.c_str(), "w");
    fputs("{ \"ctrl\": { \"offload\": false }, \"backends\": [ { \"type\": \"posix_io\", \"name\": \"/nonexistent/qorv-file\","
          " \"paths\": [ { \"addr\": \"\" } ] } ] }",
          f);
    fclose(f);
    const struct {
        const char *method;
        std::string params;
        std::string expr; // over r; empty: the result or the error as call() prints it
        std::string want;
    } rows[] = {
        {"subsystem_nvme_create", "{\"serial_number\":\"S0\",\"model_number\":\"M0\"}", "", "{'nqn': '" + n0 + "', 'subsys_id': 0}"},
        {"subsystem_nvme_create", "{\"serial_number\":\"S1\",\"model_number\":\"M1\"}", "", "{'nqn': '" + n1 + "', 'subsys_id': 1}"},
        // A refused creation leaves its id free for the next one.
        {"subsystem_nvme_create", "{\"nqn\":\"" + n0 + "\",\"serial_number\":\"S\",\"model_number\":\"M\"}", "",
         "error -32602 Invalid parameters"},
        {"subsystem_nvme_create",
         "{\"nqn\":\"nqn.x\",\"serial_number\":\"S\",\"model_number\":\"M\",\"number_namespaces\":10,"
         "\"maximum_namespaces\":20}",
         "", "error -32602 Invalid parameters"},
        {"subsystem_nvme_create", "{\"nqn\":\"nqn.x\",\"serial_number\":\"S\",\"model_number\":\"M\",\"bogus\":1}", "",
         "error -32602 Invalid parameters"},
        {"subsystem_nvme_create", "{\"nqn\":\"nqn.x\",\"serial_number\":\"S\",\"model_number\":\"M\",\"number_namespaces\":100}",
         "", "{'nqn': 'nqn.x', 'subsys_id': 2}"},
        {"subsystem_nvme_list", "{}", "", "error -32602 No parameters required"},
        {"subsystem_nvme_list", "", "[s[\"subsys_id\"] for s in r[\"result\"]]", "[2, 1, 0]"},
        // Controllers: without nqn and subsys_id the subsystem with id 0; cntlid 1023 is the last one allowed.
        {"controller_nvme_create", ctrl(",\"pf_id\":0"), "r[\"result\"][\"cntlid\"], r[\"result\"][\"max_nsid\"]",
         "(0, 1024)"},
        {"controller_nvme_create", ctrl(",\"pf_id\":1,\"cntlid\":1024"), "", "error -32602 Invalid parameters"},
        {"controller_nvme_create", ctrl(",\"pf_id\":0,\"cntlid\":5"), "", "error -32602 Invalid parameters"},
        {"controller_nvme_create", ctrl(",\"pf_id\":1,\"cntlid\":0"), "", "error -32602 Invalid parameters"},
        {"controller_nvme_create", ctrl(",\"pf_id\":1,\"nqn\":\"nqn.none\""), "", "error -32602 Invalid parameters"},
        // A creation that fails after taking its controller id gives it back.
        {"controller_nvme_create", ctrl(",\"pf_id\":1,\"mem\":\"bogus\""), "", "error -32602 Invalid parameters"},
        // -1 alone keeps the configuration's value: any other number reaches the setter.
        {"controller_nvme_create", ctrl(",\"pf_id\":1,\"quirks\":-2"), "", "error -32602 Invalid parameters"},
        {"controller_nvme_create", ctrl(",\"pf_id\":1,\"nr_io_queues\":0"), "", "error -32602 Invalid parameters"},
        // So does one whose controller cannot be made.
        {"controller_nvme_create", ctrl(",\"pf_id\":1,\"conf_file\":\"" + broken + "\""), "",
         "error -32602 Invalid parameters"},
        {"controller_nvme_create", ctrl(",\"pf_id\":1"), "r[\"result\"][\"cntlid\"], list(r[\"result\"])",
         "(1, ['name', 'cntlid', 'version', 'offload', 'mempool', 'max_nsid', 'max_namespaces'])"},
        {"controller_nvme_delete", "{\"subnqn\":\"" + n0 + "\",\"cntlid\":1}", "", "True"},
        {"controller_nvme_create", ctrl(",\"pf_id\":1,\"cntlid\":1023"), "r[\"result\"][\"cntlid\"]", "1023"},
        {"subsystem_nvme_list", "",
         "[(c[\"name\"], c[\"cntlid\"], c[\"pci_bdf\"], c[\"pci_index\"]) for c in r[\"result\"][2][\"controllers\"]]",
         "[('NvmeEmu0pf1', 1023, '0000:11:00.0', 1), ('NvmeEmu0pf0', 0, '0000:10:00.0', 0)]"},
        {"subsystem_nvme_list", "", "list(r[\"result\"][2]), list(r[\"result\"][2][\"controllers\"][0])",
         "(['nqn', 'serial_number', 'model_number', 'subsys_id', 'controllers'], "
         "['name', 'max_nsid', 'max_namespaces', 'num_namespaces', 'cntlid', 'pci_bdf', 'pci_index'])"},
        {"controller_nvme_create", ctrl(",\"pf_id\":0,\"subsys_id\":2"), "", "error -32602 Invalid parameters"},
        // Deletion answers false while controllers remain, and for an unknown NQN.
        {"subsystem_nvme_delete", "{\"nqn\":\"" + n0 + "\"}", "", "False"},
        {"subsystem_nvme_delete", "{\"nqn\":\"nqn.none\"}", "", "False"},
        {"subsystem_nvme_delete", "{}", "", "False"},
        {"subsystem_nvme_delete", "{\"nqn\":7}", "", "error -32602 Invalid parameters"},
        {"controller_nvme_delete", "{\"name\":\"NvmeEmu0pf7\"}", "", "error -32602 Invalid parameters"},
        {"controller_nvme_delete", "{\"subnqn\":\"" + n0 + "\",\"cntlid\":1023}", "", "True"},
        {"controller_nvme_delete", "{\"name\":\"NvmeEmu0pf0\"}", "", "True"},
        {"subsystem_nvme_delete", "{\"nqn\":\"" + n0 + "\"}", "", "True"},
        {"subsystem_nvme_delete", "{\"nqn\":\"" + n0 + "\"}", "", "False"},
        // The freed id 0 goes to the next default NQN.
        {"subsystem_nvme_create", "{\"serial_number\":\"S\",\"model_number\":\"M\"}", "r[\"result\"][\"nqn\"]", n0},
        {"controller_nvme_get_debugstat", "", "", "error -32602 Invalid parameters"},
        {"controller_nvme_get_iostat", "", "", "{'controllers': []}"},
    };
    for (const auto &row : rows) {
        std::string got = row.expr.empty() ? call(row.method, row.params) : field(row.method, row.params, row.expr);
        EXPECT_EQ(got, row.want) << row.method << " " << row.params;
    }
}

TEST_F(NvmeRpc, DefaultNqnFromTheMachineId)
{
    // At most 197 characters of the first line are read, and the NQN is cut at 222 characters.
    std::string id(300, 'a');
    for (size_t i = 0; i < id.size(); i++)
        id[i] = "0123456789abcdef"[i % 16];
    FILE *f = fopen(machine_id.c_str(), "w");
    fputs((id + "\n").c_str(), f);
    fclose(f);
    std::string nqn = field("subsystem_nvme_create", "{\"serial_number\":\"S\",\"model_number\":\"M\"}",
                            "r[\"result\"][\"nqn\"]");
    std::string want = (NVME_SUBSYS_NQN_PREFIX + id.substr(0, 197) + ":0").substr(0, NVME_SUBSYS_DEFAULT_NQN_LEN);
    EXPECT_EQ(nqn, want);
    EXPECT_EQ(field("subsystem_nvme_list", "", "r[\"result\"][0][\"nqn\"]"), want);
    // The file is only read.
    f = fopen(machine_id.c_str(), "r");
    char buf[512] = {};
    EXPECT_EQ(fread(buf, 1, sizeof(buf), f), id.size() + 1);
    fclose(f);

    unlink(machine_id.c_str());
    EXPECT_EQ(call("subsystem_nvme_create", "{\"serial_number\":\"S\",\"model_number\":\"M\"}"),
              "error -32602 Invalid parameters");
    EXPECT_EQ(field("subsystem_nvme_list", "", "len(r[\"result\"])"), "1");
}

// Attach on a stopped controller shows at the next start; NSIDs are unique in a controller and a subsystem;
// subsystem deletion waits for namespaces and controllers.
TEST_F(NvmeRpc, NamespacesOfStoppedAndStartedControllers)
{
    make_subsystem_and_ctrls(2);
    EXPECT_EQ(attach("NvmeEmu0pf0", 1, "Malloc0", ",\"qn\":\"q1\",\"protocol\":\"p1\""), "True");
    const struct {
        std::string params;
    } refused[] = {
        {"{\"ctrl\":\"NvmeEmu0pf0\",\"nsid\":1,\"bdev_type\":\"spdk\",\"bdev\":\"Malloc1\"}"},  // same controller
        {"{\"ctrl\":\"NvmeEmu0pf1\",\"nsid\":1,\"bdev_type\":\"spdk\",\"bdev\":\"Malloc1\"}"},  // same subsystem
        {"{\"ctrl\":\"NvmeEmu0pf0\",\"nsid\":0,\"bdev_type\":\"spdk\",\"bdev\":\"Malloc1\"}"},
        {"{\"ctrl\":\"NvmeEmu0pf0\",\"nsid\":4294967295,\"bdev_type\":\"spdk\",\"bdev\":\"Malloc1\"}"},  // broadcast
        {"{\"ctrl\":\"NvmeEmu0pf0\",\"nsid\":3,\"bdev_type\":\"SPDK\",\"bdev\":\"Malloc1\"}"},
        {"{\"ctrl\":\"NvmeEmu0pf0\",\"nsid\":3,\"bdev_type\":\"spdk\",\"bdev\":\"NoSuch\"}"},
        {"{\"ctrl\":\"NvmeEmu0pf9\",\"nsid\":3,\"bdev_type\":\"spdk\",\"bdev\":\"Malloc1\"}"},
        {"{\"subnqn\":\"nqn.none\",\"cntlid\":0,\"nsid\":3,\"bdev_type\":\"spdk\",\"bdev\":\"Malloc1\"}"},
        {"{\"nsid\":3,\"bdev_type\":\"spdk\",\"bdev\":\"Malloc1\"}"},
        {"{\"ctrl\":\"NvmeEmu0pf0\",\"nsid\":3,\"bdev_type\":\"spdk\",\"bdev\":\"Malloc1\",\"uuid\":\"zz\"}"},
    };
    for (const auto &r : refused)
        EXPECT_EQ(call("controller_nvme_namespace_attach", r.params), "error -32602 Invalid parameters") << r.params;
    {
        // A failing attach tells its cause under the backend's one source unit.
        testing::internal::CaptureStderr();
        EXPECT_EQ(attach("NvmeEmu0pf0", 3, "NoSuch"), "error -32602 Invalid parameters");
        std::string log = testing::internal::GetCapturedStderr();
        std::vector<std::string> units;
        for (size_t at = 0; (at = log.find("] ERR::", at)) != std::string::npos; at += 7)
            units.push_back(log.substr(at + 7, log.find(':', at + 7) - at - 7));
        EXPECT_FALSE(units.empty()) << log;
        for (const auto &u : units)
            EXPECT_EQ(u, "nvme_spdk_ctrl") << log;
    }
    EXPECT_EQ(call("controller_nvme_namespace_list"), "error -32602 Invalid parameters");
    EXPECT_EQ(call("controller_nvme_namespace_list", "{}"), "error -32602 Invalid parameters");
    // The lookup by subsystem NQN and controller id, and by name.
    EXPECT_EQ(field("controller_nvme_namespace_list", "{\"subnqn\":\"nqn.t\",\"cntlid\":0}",
                    "[(n[\"nsid\"], n[\"bdev\"], n[\"bdev_type\"], n[\"qn\"], n[\"protocol\"]) for n in "
                    "r[\"result\"][\"Namespaces\"]]"),
              "[(1, 'Malloc0', 'spdk', 'q1', 'p1')]");
    EXPECT_EQ(field("controller_nvme_namespace_list", "{\"ctrl\":\"NvmeEmu0pf1\"}", "r[\"result\"][\"Namespaces\"]"),
              "[]");
    // Any bdev_type that begins with "spdk" is taken and stored as given; the reply keys in their order.
    EXPECT_EQ(call("controller_nvme_namespace_attach",
                   "{\"ctrl\":\"NvmeEmu0pf0\",\"nsid\":5,\"bdev_type\":\"spdk_bdev\",\"bdev\":\"Malloc1\"}"),
              "True");
    EXPECT_EQ(field("controller_nvme_namespace_list", "{\"ctrl\":\"NvmeEmu0pf0\"}",
                    "list(r[\"result\"]), [list(n.values())[:3] for n in r[\"result\"][\"Namespaces\"]], "
                    "list(r[\"result\"][\"Namespaces\"][1])"),
              "(['name', 'cntlid', 'Namespaces'], [[1, 'Malloc0', 'spdk'], [5, 'Malloc1', 'spdk_bdev']], "
              "['nsid', 'bdev', 'bdev_type', 'qn', 'protocol', 'kest-direct'])");
    EXPECT_EQ(detach("NvmeEmu0pf0", 5), "True");

    {
        host_ctrl h("kestsim0/pf0");
        ASSERT_TRUE(h.ok);
        ASSERT_TRUE(poll_until([&] { return h.active(1); })) << "attached while stopped, offered at the start";
        EXPECT_EQ(h.lba_size(1), 512u);
        EXPECT_EQ(attach("NvmeEmu0pf1", 2, "Malloc1"), "True");
        EXPECT_EQ(call("subsystem_nvme_delete", "{\"nqn\":\"nqn.t\"}"), "False");
        EXPECT_EQ(detach("NvmeEmu0pf0", 1), "True");
        EXPECT_TRUE(poll_until([&] { return !h.active(1); }));
    }
    EXPECT_EQ(detach("NvmeEmu0pf1", 2), "True");
    EXPECT_EQ(detach("NvmeEmu0pf1", 2), "error -32602 Invalid parameters");
    EXPECT_EQ(call("subsystem_nvme_delete", "{\"nqn\":\"nqn.t\"}"), "False") << "controllers remain";
    EXPECT_EQ(call("controller_nvme_delete", "{\"name\":\"NvmeEmu0pf1\"}"), "True");
    EXPECT_EQ(call("controller_nvme_delete", "{\"name\":\"NvmeEmu0pf0\"}"), "True");
    EXPECT_EQ(call("subsystem_nvme_delete", "{\"nqn\":\"nqn.t\"}"), "True");
}

// On a manager whose number makes 16-character controller names, the namespace methods match a ctrl text on its
// first 16 characters: what follows them is not compared, a shorter text names no controller.
class NvmeRpcLongNames : public NvmeRpc {
protected:
    const char *topology() const override
    {
        return R"({"managers": [{"name": "kestsim123456", "nvme": [{"pf": 0}, {"pf": 1}]}]})";
    }
};

TEST_F(NvmeRpcLongNames, ControllerNamesMatchOnSixteenCharacters)
{
    ASSERT_EQ(call("subsystem_nvme_create", "{\"nqn\":\"nqn.t\",\"serial_number\":\"S\",\"model_number\":\"M\"}"),
              "{'nqn': 'nqn.t', 'subsys_id': 0}");
    for (int pf = 0; pf < 2; pf++)
        ASSERT_EQ(field("controller_nvme_create",
                        "{\"nqn\":\"nqn.t\",\"emulation_manager\":\"kestsim123456\",\"pf_id\":" +
                            std::to_string(pf) + "}",
                        "r[\"result\"][\"name\"]"),
                  "NvmeEmu123456pf" + std::to_string(pf));
    EXPECT_EQ(attach("NvmeEmu123456pf0 and more", 1, "Malloc0"), "True");
    EXPECT_EQ(attach("NvmeEmu123456pf1", 2, "Malloc1"), "True");
    EXPECT_EQ(attach("NvmeEmu123456pf", 3, "Malloc1"), "error -32602 Invalid parameters");
    const std::string nsids = "[n[\"nsid\"] for n in r[\"result\"][\"Namespaces\"]]";
    EXPECT_EQ(field("controller_nvme_namespace_list", "{\"ctrl\":\"NvmeEmu123456pf0\"}", nsids), "[1]");
    EXPECT_EQ(field("controller_nvme_namespace_list", "{\"ctrl\":\"NvmeEmu123456pf1xyz\"}", nsids), "[2]");
    EXPECT_EQ(detach("NvmeEmu123456pf0-x", 1), "True");
    EXPECT_EQ(detach("NvmeEmu123456pf1", 2), "True");
    for (int pf = 0; pf < 2; pf++)
        EXPECT_EQ(call("controller_nvme_delete", "{\"name\":\"NvmeEmu123456pf" + std::to_string(pf) + "\"}"),
                  "True");
    EXPECT_EQ(call("subsystem_nvme_delete", "{\"nqn\":\"nqn.t\"}"), "True");
}

// The host sees an attach and a detach as Namespace Attribute Changed events, with the NSID in log page 04h.
TEST_F(NvmeRpc, HostSeesNamespaceChangeEvents)
{
    make_subsystem_and_ctrls(1);
    host_ctrl h("kestsim0/pf0");
    ASSERT_TRUE(h.ok);
    const uint32_t want_aen = NVME_AER_NOTICE | (NVME_AER_NOTICE_NS_CHANGED << 8) | (NVME_LOG_LID_CHANGED_NS << 16);
    for (bool attach_it : {true, false}) {
        h.arm_aer();
        EXPECT_EQ(attach_it ? attach("NvmeEmu0pf0", 7, "Malloc1") : detach("NvmeEmu0pf0", 7), "True");
        ASSERT_TRUE(h.wait_aen()) << attach_it;
        EXPECT_EQ(static_cast<uint32_t>(h.aen.load()) & 0xFFFFFF, want_aen) << attach_it;
        EXPECT_EQ(h.changed_list(), std::vector<uint32_t>{7}) << attach_it;
        EXPECT_EQ(h.changed_list(), std::vector<uint32_t>{}) << "the page is cleared by reading it";
        EXPECT_EQ(h.active(7), attach_it);
        if (attach_it) {
            EXPECT_EQ(h.lba_size(7), 4096u);
        }
    }
}

// A detach is answered once every IO thread has released its channel; meanwhile the namespace is still listed
// and still holds its NSID in its controller, but the subsystem already lets another controller take it.
// A controller whose teardown waits on an IO thread keeps its subsystem from being deleted.
TEST_F(NvmeRpc, DetachWaitsForEveryChannelRelease)
{
    make_subsystem_and_ctrls(2);
    EXPECT_EQ(attach("NvmeEmu0pf0", 1, "Malloc0"), "True");
    host_ctrl h("kestsim0/pf0");
    ASSERT_TRUE(h.ok);
    ASSERT_TRUE(poll_until([&] { return h.active(1); }));
    kesthost::host_buf buf;
    ASSERT_EQ(h.fn->alloc(4096, 4096, buf), 0);
    for (uint16_t q = 1; q <= 2; q++) {
        uint16_t sf = 0xFFFF;
        ASSERT_EQ(h.host->rw(q, true, 1, q, 1, buf, 512, &sf), 0);
        EXPECT_EQ(sf, 0);
    }
    {
        thread_block block(spdk_io_mgr_get_thread(1));
        auto reply = std::async(std::launch::async, [&] { return detach("NvmeEmu0pf0", 1); });
        std::string listed;
        ASSERT_TRUE(poll_until([&] {
            listed = field("controller_nvme_namespace_list", "{\"ctrl\":\"NvmeEmu0pf0\"}",
                           "[n[\"nsid\"] for n in r[\"result\"][\"Namespaces\"]]");
            return !h.active(1);
        }));
        EXPECT_EQ(listed, "[1]") << "a deleting namespace is still listed";
        EXPECT_EQ(attach("NvmeEmu0pf0", 1, "Malloc1"), "error -32602 Invalid parameters");
        EXPECT_EQ(attach("NvmeEmu0pf1", 1, "Malloc1"), "True");
        // A second detach of the namespace in deletion starts none of its own and is answered with the first.
        auto again = std::async(std::launch::async, [&] { return detach("NvmeEmu0pf0", 1); });
        EXPECT_EQ(reply.wait_for(300ms), std::future_status::timeout) << "answered before every channel release";
        EXPECT_EQ(again.wait_for(1ms), std::future_status::timeout);
        block.release();
        EXPECT_EQ(reply.get(), "True");
        EXPECT_EQ(again.get(), "True");
    }
    EXPECT_EQ(field("controller_nvme_namespace_list", "{\"ctrl\":\"NvmeEmu0pf0\"}", "r[\"result\"][\"Namespaces\"]"),
              "[]");
    EXPECT_EQ(detach("NvmeEmu0pf1", 1), "True");

    // A controller in teardown still counts for its subsystem.
    EXPECT_EQ(call("controller_nvme_delete", "{\"name\":\"NvmeEmu0pf1\"}"), "True");
    h.host->delete_io_queues();
    h.host->disable();
    {
        thread_block block(spdk_io_mgr_get_thread(1));
        auto reply = std::async(std::launch::async,
                                [&] { return call("controller_nvme_delete", "{\"name\":\"NvmeEmu0pf0\"}"); });
        ASSERT_TRUE(poll_until([&] { return field("subsystem_nvme_list", "", "r[\"result\"][0][\"controllers\"]") == "[]"; }));
        EXPECT_EQ(call("subsystem_nvme_delete", "{\"nqn\":\"nqn.t\"}"), "False");
        EXPECT_EQ(reply.wait_for(100ms), std::future_status::timeout);
        block.release();
        EXPECT_EQ(reply.get(), "True");
    }
    EXPECT_EQ(call("subsystem_nvme_delete", "{\"nqn\":\"nqn.t\"}"), "True");
}

// iostat and debugstat count what the host did, per namespace and per queue, admin queue left out.
TEST_F(NvmeRpc, StatisticsMatchTheHostIo)
{
    make_subsystem_and_ctrls(1);
    EXPECT_EQ(attach("NvmeEmu0pf0", 1, "Malloc0"), "True");
    EXPECT_EQ(attach("NvmeEmu0pf0", 2, "Malloc1"), "True");
    host_ctrl h("kestsim0/pf0");
    ASSERT_TRUE(h.ok);
    ASSERT_TRUE(poll_until([&] { return h.active(1) && h.active(2); }));
    kesthost::host_buf buf;
    ASSERT_EQ(h.fn->alloc(16384, 4096, buf), 0);
    uint16_t sf = 0;
    // nsid 1 (512-byte blocks): 3 writes of 8 blocks on queue 1, 2 reads of 4 blocks on queue 2, one flush;
    // nsid 2 (4 KiB blocks): 1 read of 2 blocks on queue 1, and one read past its end.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(h.host->rw(1, true, 1, i * 8, 8, buf, 512, &sf), 0);
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(h.host->rw(2, false, 1, i * 4, 4, buf, 512, &sf), 0);
    ASSERT_EQ(h.host->flush(1, 1, &sf), 0);
    ASSERT_EQ(h.host->rw(1, false, 2, 0, 2, buf, 4096, &sf), 0);
    ASSERT_EQ(h.host->rw(1, false, 2, 1023, 2, buf, 4096, &sf), 0);
    EXPECT_NE(sf, 0);

    EXPECT_EQ(field("controller_nvme_get_iostat", "{\"name\":\"NvmeEmu0pf0\"}",
                    "[tuple(b.values()) for b in r[\"result\"][\"controllers\"][0][\"bdevs\"]]"),
              "[('Malloc0', 2, 2, 3, 3, 1, 1, 0, 0, 0), ('Malloc1', 2, 1, 0, 0, 0, 0, 1, 0, 0)]");
    EXPECT_EQ(field("controller_nvme_get_iostat", "", "list(r[\"result\"][\"controllers\"][0]), "
                    "list(r[\"result\"][\"controllers\"][0][\"bdevs\"][0])"),
              "(['name', 'bdevs'], ['bdev_name', 'read_ios', 'completed_read_ios', 'write_ios', 'completed_write_ios', "
              "'flush_ios', 'completed_flush_ios', 'err_read_ios', 'err_write_ios', 'err_flush_ios'])");
    EXPECT_EQ(field("controller_nvme_get_iostat", "{\"name\":\"NvmeEmu0pf9\"}", "r[\"result\"]"),
              "{'controllers': []}");
    // The controller's own rows: reads 2 x 2 KiB + 8 KiB good, 3 submitted on queue 1 and 2 on queue 2.
    EXPECT_EQ(field("controller_nvme_get_debugstat", "{\"fw_counters\":false}",
                    "r[\"result\"][\"controllers\"][0][\"global\"], r[\"result\"][\"controllers\"][0][\"queues\"]"),
              "({'hw_read_bytes': 12288, 'hw_write_bytes': 12288, 'hw_read_cmds': 4, 'hw_write_cmds': 3}, "
              "[{'qid': 1, 'hw_read_bytes': 8192, 'hw_write_bytes': 12288, 'hw_read_cmds': 2, 'hw_write_cmds': 3}, "
              "{'qid': 2, 'hw_read_bytes': 4096, 'hw_write_bytes': 0, 'hw_read_cmds': 2, 'hw_write_cmds': 0}])");
    // The device's counters see the same commands.
    EXPECT_EQ(field("controller_nvme_get_debugstat", "{\"name\":\"NvmeEmu0pf0\",\"fw_counters\":true}",
                    "[(q[\"qid\"], q[\"hw_read_cmds\"], q[\"hw_write_cmds\"]) for q in "
                    "r[\"result\"][\"controllers\"][0][\"queues\"]]"),
              "[(1, 2, 3), (2, 2, 0)]");
}

// A namespace that is not an SPDK bdev has no bdev name: iostat writes "" for it.
TEST_F(NvmeRpc, IostatOfANamespaceThatIsNoBdev)
{
    std::string conf = env->dir + "/memdisk.json";
    FILE *f = fopen(conf.c_str(), "w");
    fputs("{ \"ctrl\": { \"offload\": false }, \"backends\": [ { \"type\": \"memdisk\", \"name\": \"md0\", \"size_mb\": 4, \"block_order\": 9,"
          " \"paths\": [ { \"addr\": \"\" } ] } ] }",
          f);
    fclose(f);
    ASSERT_EQ(call("subsystem_nvme_create", "{\"nqn\":\"nqn.t\",\"serial_number\":\"S\",\"model_number\":\"M\"}"),
              "{'nqn': 'nqn.t', 'subsys_id': 0}");
    ASSERT_EQ(field("controller_nvme_create",
                    "{\"emulation_manager\":\"kestsim0\",\"pf_id\":1,\"conf_file\":\"" + conf + "\"}",
                    "r[\"result\"][\"name\"]"),
              "NvmeEmu0pf1");
    host_ctrl h("kestsim0/pf1");
    ASSERT_TRUE(h.ok);
    ASSERT_TRUE(poll_until([&] { return h.active(1); }));
    kesthost::host_buf buf;
    ASSERT_EQ(h.fn->alloc(4096, 4096, buf), 0);
    uint16_t sf = 0xFFFF;
    ASSERT_EQ(h.host->rw(1, true, 1, 0, 8, buf, 512, &sf), 0);
    EXPECT_EQ(sf, 0);
    EXPECT_EQ(field("controller_nvme_get_iostat", "{}",
                    "[(b[\"bdev_name\"], b[\"write_ios\"]) for b in r[\"result\"][\"controllers\"][0][\"bdevs\"]]"),
              "[('', 1)]");
}

} // namespace

namespace {

// An NQN is at most NVMF_NQN_SIZE bytes (libnvme): a longer one is refused whole, never cut.
TEST_F(NvmeRpc, NqnLongerThanItsLimitIsRefused)
{
    auto nqn_of = [](size_t len) {
        std::string n = "nqn.2014-08.org.example:";
        return n + std::string(len - n.size(), 'x');
    };
    auto create = [&](const std::string &nqn) {
        return call("subsystem_nvme_create",
                    "{\"nqn\":\"" + nqn + "\",\"serial_number\":\"S\",\"model_number\":\"M\"}");
    };
    const std::string longest = nqn_of(NVMF_NQN_SIZE);
    EXPECT_EQ(create(longest), "{'nqn': '" + longest + "', 'subsys_id': 0}");
    EXPECT_EQ(create(nqn_of(NVMF_NQN_SIZE + 1)), "error -32602 Invalid parameters");
    EXPECT_EQ(create(nqn_of(5000)), "error -32602 Invalid parameters");
    // Nothing of the refused ones was listed under a cut name, and the refusals left the next id free.
    EXPECT_EQ(field("subsystem_nvme_list", "", "[(len(s[\"nqn\"]), s[\"subsys_id\"]) for s in r[\"result\"]]"),
              "[(" + std::to_string(NVMF_NQN_SIZE) + ", 0)]");
    EXPECT_EQ(create("nqn.short"), "{'nqn': 'nqn.short', 'subsys_id': 1}");
}

// The function of a deleted controller is not ready, whatever its host last asked for, and the next controller
// on it serves the same host.
TEST_F(NvmeRpc, DeletedControllerLeavesTheFunctionNotReady)
{
    make_subsystem_and_ctrls(1);
    EXPECT_EQ(attach("NvmeEmu0pf0", 1, "Malloc0"), "True");
    host_ctrl h("kestsim0/pf0");
    ASSERT_TRUE(h.ok);
    ASSERT_NE(h.fn->read32(NVME_REG_CSTS) & NVME_CSTS_RDY_MASK, 0u);
    EXPECT_EQ(call("controller_nvme_delete", "{\"name\":\"NvmeEmu0pf0\"}"), "True");
    EXPECT_EQ(h.fn->read32(NVME_REG_CSTS), 0u);
    EXPECT_NE(h.fn->read32(NVME_REG_CC) & NVME_CC_EN_MASK, 0u) << "the host's CC is the host's";
    // The host disables while no controller exists: nothing answers, nothing changes.
    h.host->set_lost(kesthost::err_timeout);
    h.host->disable();
    EXPECT_EQ(h.fn->read32(NVME_REG_CSTS), 0u);

    ASSERT_EQ(field("controller_nvme_create", "{\"nqn\":\"nqn.t\",\"emulation_manager\":\"kestsim0\",\"pf_id\":0}",
                    "r[\"result\"][\"name\"]"),
              "NvmeEmu0pf0");
    EXPECT_EQ(attach("NvmeEmu0pf0", 1, "Malloc0"), "True");
    ASSERT_EQ(h.host->enable(), 0);
    ASSERT_EQ(h.host->create_io_queues(1, 16), 0);
    kesthost::host_buf buf;
    ASSERT_EQ(h.fn->alloc(4096, 4096, buf), 0);
    memset(buf.ptr, 0x5c, 512);
    uint16_t sf = 0xFFFF;
    ASSERT_EQ(h.host->rw(1, true, 1, 9, 1, buf, 512, &sf), 0);
    EXPECT_EQ(sf, 0);
    memset(buf.ptr, 0, 512);
    ASSERT_EQ(h.host->rw(1, false, 1, 9, 1, buf, 512, &sf), 0);
    EXPECT_EQ(sf, 0);
    EXPECT_EQ(buf.ptr[0], 0x5c);
    EXPECT_EQ(buf.ptr[511], 0x5c);
}

// A host that keeps resetting its controller (enable, one write, disable) while the controller is deleted and
// created again. Each delete is held between its steps (one IO thread parked, so the teardown waits for that
// thread's poller removal) long enough for the host's next enable to land in the middle of it. Every delete
// completes, leaves the function not ready, the next controller serves the host, and every write the host saw
// acknowledged reads back.
TEST_F(NvmeRpc, DeleteAndCreateWhileTheHostKeepsResetting)
{
    int err = 0;
    auto fn = kesthost::function::open("kestsim0/pf0", kesthost::kind::nvme, &err);
    ASSERT_NE(fn, nullptr) << err;
    // CAP.TO 2 s, before any controller reads it: an enable that nobody answers ends soon.
    uint64_t cap = fn->read64(NVME_REG_CAP);
    fn->poke_reg64(NVME_REG_CAP, (cap & ~(uint64_t(NVME_CAP_TO_MASK) << NVME_CAP_TO_SHIFT)) |
                                     (uint64_t(4) << NVME_CAP_TO_SHIFT));
    make_subsystem_and_ctrls(1);
    EXPECT_EQ(attach("NvmeEmu0pf0", 1, "Malloc0"), "True");

    constexpr uint64_t kBlocks = 2048; // Malloc0
    std::mutex lock;
    std::vector<std::pair<uint64_t, uint8_t>> acked; // lba, pattern
    std::atomic<uint64_t> acked_count{0}, cycles{0};
    std::atomic<bool> stop{false};
    std::thread host_thread([&] {
        kesthost::nvme_host host(*fn);
        host.set_command_timeout(2000);
        kesthost::host_buf buf;
        if (fn->alloc(4096, 4096, buf) != 0)
            return;
        // Every write goes to a block of its own: one that timed out may still land later.
        for (uint64_t lba = 0; !stop.load() && lba < kBlocks;) {
            if (host.enable() == 0 && host.create_io_queues(1, 16) == 0) {
                auto pattern = static_cast<uint8_t>(lba * 7 + 1);
                memset(buf.ptr, pattern, 512);
                uint16_t sf = 0xFFFF;
                if (host.rw(1, true, 1, lba, 1, buf, 512, &sf) == 0 && sf == 0) {
                    std::lock_guard<std::mutex> g(lock);
                    acked.emplace_back(lba, pattern);
                    acked_count++;
                }
                lba++;
            }
            host.disable();
            cycles++;
        }
    });
    struct joiner {
        std::atomic<bool> &stop;
        std::thread &t;
        ~joiner()
        {
            stop = true;
            if (t.joinable())
                t.join();
        }
    } join_host{stop, host_thread};

    for (int round = 0; round < 8; round++) {
        uint64_t before = acked_count.load();
        ASSERT_TRUE(poll_until([&] { return acked_count.load() > before; }, 60)) << "round " << round;
        {
            thread_block block(spdk_io_mgr_get_thread(1));
            // Odd rounds delete just after the host's disable has seen RDY 0, with its next enable on the way:
            // the stopped controller's teardown starts at once. Even rounds delete a running one.
            if (round % 2) {
                uint64_t c = cycles.load();
                ASSERT_TRUE(poll_until([&] { return cycles.load() > c; }, 60));
            }
            auto del = std::async(std::launch::async,
                                  [&] { return call("controller_nvme_delete", "{\"name\":\"NvmeEmu0pf0\"}"); });
            // Let the host go through its reset at least once while the teardown is held.
            uint64_t c = cycles.load();
            ASSERT_TRUE(poll_until([&] { return cycles.load() >= c + 2; }, 60));
            block.release();
            ASSERT_EQ(del.get(), "True") << "round " << round;
        }
        EXPECT_EQ(fn->read32(NVME_REG_CSTS), 0u) << "round " << round;
        ASSERT_EQ(field("controller_nvme_create",
                        "{\"nqn\":\"nqn.t\",\"emulation_manager\":\"kestsim0\",\"pf_id\":0}", "r[\"result\"][\"name\"]"),
                  "NvmeEmu0pf0")
            << "round " << round;
        EXPECT_EQ(attach("NvmeEmu0pf0", 1, "Malloc0"), "True");
    }
    uint64_t before = acked_count.load();
    EXPECT_TRUE(poll_until([&] { return acked_count.load() > before; }, 60)) << "the last controller serves the host";
    stop = true;
    host_thread.join();

    kesthost::nvme_host host(*fn);
    ASSERT_EQ(host.enable(), 0);
    ASSERT_EQ(host.create_io_queues(1, 16), 0);
    kesthost::host_buf buf;
    ASSERT_EQ(fn->alloc(4096, 4096, buf), 0);
    std::lock_guard<std::mutex> g(lock);
    ASSERT_GT(acked.size(), 8u);
    size_t bad = 0;
    for (auto [lba, pattern] : acked) {
        memset(buf.ptr, 0, 512);
        uint16_t sf = 0xFFFF;
        ASSERT_EQ(host.rw(1, false, 1, lba, 1, buf, 512, &sf), 0);
        ASSERT_EQ(sf, 0);
        for (int i = 0; i < 512; i++)
            bad += buf.ptr[i] != pattern;
    }
    EXPECT_EQ(bad, 0u) << "bytes of acknowledged writes that did not read back";
    host.delete_io_queues();
    host.disable();
}

} // namespace
