// A controller on the simulated adapter with its vendor tunnel pointed at a JSON-RPC test server (Python's standard
// library), played by the host library. Shared by the tunnel's and the admin scripts' tests.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nvme/types.h>

#include "device/pci_mgr.h"
#include "foundation/config.h"
#include "nvme/nvme_ctrl.h"
#include "platform/kest/host/nvme_host.h"
#include "platform/kest/host/nvme_rpc.h"
#include "platform/kest/jsonrpc_client/rpc_sim.h"
#include "platform/kest/lib/kestsim.h"
#include "platform/kest/tests/sim_env.h"
#include "tests/common/ctrl_runner.h"

#ifndef QORV_TUNNEL_SERVER
#define QORV_TUNNEL_SERVER ""
#endif

namespace tunneltest {

inline std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Turns each pair of hex digits into one byte, for example "7b0a" into "{" and a newline. A single
// digit left at the end is ignored.
inline std::string unhex(const std::string &h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// One logged request of the test server.
struct logged {
    int conn;
    std::string raw, reply;
};

// A test calls start, or make and run separately if it needs another function or has to act before
// the controller is polled. After that, rpc and raw_cmd send commands as the host, and requests
// shows what arrived at the server.
class TunnelTest : public ::testing::Test {
protected:
    // server: start the test server and name it as ctrl.rpc_server; extra: more "ctrl" members.
    void start(bool server = true, const std::string &extra = "", nvme_ctrl_local_lookup_cb lookup = nullptr,
               nvme_ctrl_local_handler_cb handler = nullptr)
    {
        make(server, extra, lookup, handler);
        // A fatal assertion inside make only returns from make, so the failure has to be checked
        // before going on.
        if (!HasFatalFailure())
            run();
    }

    // The controller of function vf of PF 0 (-1: the PF), not yet polled.
    void make(bool server, const std::string &extra, nvme_ctrl_local_lookup_cb lookup,
              nvme_ctrl_local_handler_cb handler, int vf = -1)
    {
        env = std::make_unique<kesttest::sim_env>();
        // Misuse of the simulated adapter is counted from here on, and TearDown expects a total of
        // zero.
        kestsim::set_strict(true);
        sock = env->dir + "/rpc.sock";
        log = env->dir + "/rpc.log";
        // The server has to accept connections before a controller that names its socket is
        // created.
        if (server)
            start_server();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(qorv_kest_pci_manager_init(), 0);
        std::string path = env->dir + "/conf.json";
        // An address set by the test comes first, then the test server's socket; with neither, the
        // configuration gets no rpc_server member at all.
        std::string addr = !rpc_addr.empty() ? rpc_addr : server ? sock : "";
        std::string rpc = addr.empty() ? "" : ", \"rpc_server\": \"" + addr + "\"";
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // The extra text is pasted directly behind the preceding members, so it must start with
        // its own comma.
        fprintf(f,
                "{ \"ctrl\": { \"rdma_device\": \"kestsim0\", \"offload\": false %s %s },"
                "  \"backends\": [ { \"type\": \"memdisk\", \"name\": \"md0\", \"size_mb\": 4, \"block_order\": 9,"
                "                  \"paths\": [ { \"addr\": \"\" } ] } ] }",
                rpc.c_str(), extra.c_str());
        // Closing writes out the buffered text, which the parser on the next line needs.
        fclose(f);
        cfg = kest_config_create(path.c_str());
        ASSERT_NE(cfg, nullptr);
        kest_config_set_emu_manager(cfg, "kestsim0");
        kest_config_set_pci_vfunc(cfg, vf);
        nvme_ctrl_init_attr attr = {};
        attr.config = cfg;
        attr.local_lookup = lookup;
        attr.local_handler = handler;
        // May be null if initialisation is refused; run asserts on it, while a test that only
        // calls make can check it directly.
        ctrl = nvme_ctrl_init(&attr);
    }

    void run()
    {
        ASSERT_NE(ctrl, nullptr);
        // Polling must have started before the host enables the controller, since nothing else
        // would answer its register writes.
        runner.run(ctrl);
        int err = 0;
        fn = kesthost::function::open("kestsim0/pf0", kesthost::kind::nvme, &err);
        ASSERT_NE(fn, nullptr) << err;
        host = std::make_unique<kesthost::nvme_host>(*fn);
        ASSERT_EQ(host->enable(), 0);
    }

    void start_server()
    {
        server_pid = fork();
        if (server_pid == 0) {
            execl("/usr/bin/python3", "python3", QORV_TUNNEL_SERVER, sock.c_str(), log.c_str(), (char *)nullptr);
            // Reached only if exec fails. The child must not return into the test; the parent then
            // notices the missing server when its connection attempts run out.
            _exit(127);
        }
        ASSERT_GT(server_pid, 0);
        // Up to 1000 attempts with pauses of 10 ms, so about ten seconds before the test fails.
        for (int i = 0; i < 1000; i++) {
            // Every attempt uses a new socket, because the state of one whose connect failed is
            // not dependable.
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un sa = {};
            sa.sun_family = AF_UNIX;
            snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", sock.c_str());
            bool up = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0;
            close(fd);
            if (up) {
                // The probe itself was a connection: the test's count starts after it.
                probe_conns = 1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "test server did not come up at " << sock;
    }

    void TearDown() override
    {
        // The host object refers to the function behind fn, so it goes first, while the controller
        // is still being polled.
        host.reset();
        // If the controller does not finish within 60 seconds, the function and the environment
        // are leaked on purpose, since they may still be in use. The released env is then null,
        // which also skips the misuse check below.
        if (!runner.finish(ctrl, std::chrono::seconds(60))) {
            (void)fn.release();
            (void)env.release();
        }
        ctrl = nullptr;
        fn.reset();
        // The configuration was handed to the controller, so it is destroyed only after the runner
        // has finished with it.
        if (cfg)
            kest_config_destroy(cfg);
        qorv_kest_pci_manager_clear();
        kestsim_rpc::clear_faults();
        // The initial -1 must never reach kill, where it would address every process the caller
        // may signal. Waiting afterwards collects the child's exit status.
        if (server_pid > 0) {
            kill(server_pid, SIGTERM);
            waitpid(server_pid, nullptr, 0);
        }
        // The count has to be read before the environment goes away.
        if (env) {
            EXPECT_EQ(kestsim::misuse().total(), 0u);
        }
        env.reset();
    }

    // The server's log, in arrival order.
    std::vector<logged> requests()
    {
        std::vector<logged> out;
        std::istringstream in(slurp(log));
        for (std::string line; std::getline(in, line);) {
            logged l;
            // Cuts one value out of a log line. The length of the key plus 4 skips its two quotes,
            // the colon and the space: for "conn" the value starts 8 characters in. It ends at the
            // next comma or brace, which suits numbers and hex text; the key must be present.
            auto field = [&](const char *key) {
                size_t p = line.find(std::string("\"") + key + "\": ");
                size_t q = line.find_first_of(",}", p);
                std::string v = line.substr(p + strlen(key) + 4, q - p - strlen(key) - 4);
                if (!v.empty() && v.front() == '"')
                    v = v.substr(1, v.size() - 2);
                return v;
            };
            // Takes out the connection that start_server made while probing.
            l.conn = std::stoi(field("conn")) - probe_conns;
            l.raw = unhex(field("raw"));
            l.reply = unhex(field("reply"));
            out.push_back(l);
        }
        return out;
    }

    // C1h with data, then C2h for the whole reply.
    struct exchange {
        // Preset to a value other than 0, so a status that was never filled in cannot pass for
        // success.
        uint16_t sf_req = 0xFFFF, sf_resp = 0xFFFF;
        uint32_t dw0 = 0;
        std::string reply; // all bytes of the C2h buffer
    };
    exchange rpc(const std::string &request, uint32_t fetch_dwords = 0)
    {
        exchange x;
        EXPECT_EQ(kesthost::nvme_vs_json_rpc_send(*host, request, &x.sf_req, &x.dw0), 0);
        // The first command returns the reply's size in dwords in DW0. An explicit fetch_dwords
        // overrides it, and a size of zero still fetches one dword.
        uint32_t n = fetch_dwords ? fetch_dwords : (x.dw0 ? x.dw0 : 1);
        EXPECT_EQ(kesthost::nvme_vs_json_rpc_fetch(*host, n, &x.reply, &x.sf_resp), 0);
        return x;
    }

    // A raw admin command with a data buffer of len bytes.
    kesthost::nvme_cqe raw_cmd(kesthost::nvme_sqe c, size_t len)
    {
        kesthost::host_buf b;
        // A command without data still gets a page here, which keeps allocation and release
        // uniform, but it is not mapped into the command.
        EXPECT_EQ(fn->alloc(len ? len : 4096, 4096, b), 0);
        memset(b.ptr, ' ', b.len);
        std::vector<kesthost::host_buf> extra;
        if (len) {
            EXPECT_EQ(host->map_data(c, b, len, {kesthost::data_shape::prp}, extra), 0);
        }
        kesthost::nvme_cqe e{};
        EXPECT_EQ(host->exec(0, c, &e), 0);
        // Any further buffers that map_data needed are released only after the command has
        // completed, because the command may refer to them.
        for (auto &x : extra)
            fn->free(x);
        fn->free(b);
        return e;
    }

    // The commands-effects entries of C1h and C2h (libnvme's layout).
    std::pair<uint32_t, uint32_t> vs_effects()
    {
        kesthost::host_buf page;
        EXPECT_EQ(fn->alloc(4096, 4096, page), 0);
        uint16_t sf = 0xFFFF;
        EXPECT_EQ(host->get_log_page(NVME_LOG_LID_CMD_EFFECTS, 0, page, 4096, &sf), 0);
        EXPECT_EQ(sf, 0);
        nvme_cmd_effects_log effects;
        // Copied out before the page is freed; the admin part of the log is then indexed directly
        // by opcode.
        memcpy(&effects, page.ptr, sizeof(effects));
        fn->free(page);
        return {effects.acs[0xC1], effects.acs[0xC2]};
    }

    // Members are destroyed in reverse order, so even without the explicit resets host would go
    // before fn, and env after both.
    std::unique_ptr<kesttest::sim_env> env;
    std::string sock, log;
    std::string rpc_addr; // another server than the test server, when set
    pid_t server_pid = -1;
    int probe_conns = 0;
    kest_config *cfg = nullptr;
    nvme_ctrl *ctrl = nullptr;
    ctrl_runner runner;
    std::unique_ptr<kesthost::function> fn;
    std::unique_ptr<kesthost::nvme_host> host;
};

} // namespace tunneltest
