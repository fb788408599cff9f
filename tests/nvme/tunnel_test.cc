// The vendor JSON-RPC tunnel end to end: the host's C1h and C2h through the controller and the JSON-RPC client
// library to a test server, with the client library's fault knobs.
#include <pthread.h>
#include <sched.h>
#include <sys/sysinfo.h>

#include <atomic>
#include <cstdlib>

#include "nvme/nvme_rpc_tunnel.h"
#include "tests/nvme/tunnel_fixture.h"

namespace {

using kesthost::nvme_cqe;
using kesthost::nvme_sqe;
using tunneltest::TunnelTest;

constexpr uint16_t kInvalidOpcode = NVME_SC_DNR | NVME_SC_INVALID_OPCODE;
constexpr uint16_t kInvalidField = NVME_SC_DNR | NVME_SC_INVALID_FIELD;
constexpr uint16_t kInvalidNs = NVME_SC_DNR | NVME_SC_INVALID_NS;
constexpr uint16_t kInternal = NVME_SC_INTERNAL; // retry allowed

std::string padded(const std::string &s)
{
    std::string p = s;
    p.resize((s.size() + 3) / 4 * 4, ' ');
    return p;
}

// Submits one C1h per request without waiting between them, then waits for all; their status fields in
// completion order.
std::vector<uint16_t> submit_all(kesthost::nvme_host &host, kesthost::function &fn,
                                 const std::vector<std::string> &reqs)
{
    std::vector<uint16_t> sfs;
    std::vector<kesthost::host_buf> bufs;
    for (const std::string &r : reqs) {
        std::string req = padded(r);
        kesthost::host_buf b;
        EXPECT_EQ(fn.alloc(req.size(), 4096, b), 0);
        memcpy(b.ptr, req.data(), req.size());
        nvme_sqe c{};
        c.opc = kesthost::nvme_admin_vs_json_rpc_req;
        c.cdw10 = static_cast<uint32_t>(req.size() / 4);
        std::vector<kesthost::host_buf> extra;
        EXPECT_EQ(host.map_data(c, b, req.size(), {kesthost::data_shape::prp}, extra), 0);
        EXPECT_EQ(host.submit(0, c, [&sfs](const nvme_cqe &e) { sfs.push_back(e.sf()); }, extra), 0);
        bufs.push_back(b);
    }
    for (int i = 0; i < 2000 && sfs.size() < reqs.size(); i++)
        host.wait(0, 10);
    for (auto &b : bufs)
        fn.free(b);
    return sfs;
}

TEST_F(TunnelTest, RequestReachesServerByteForByteAndReplyComesBack)
{
    start();
    std::string big = "{\"jsonrpc\": \"2.0\", \"id\": 7, \"method\": \"bulk\", \"params\": {\"blob\": \"" +
                      std::string(200000, 'z') + "\"}}";
    const std::string cases[] = {
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"a\"}",                 // a whole number of dwords
        "{\"jsonrpc\": \"2.0\", \"id\": \"x\", \"method\": \"spaced\"}",   // padded by the host
        "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"q\",\"params\":[\"\\u00e9\\\\\\\"\", \"\xc3\xa9\"]}",
        big, // over a PRP list, beyond MDTS
    };
    size_t n = 0;
    for (const std::string &req : cases) {
        SCOPED_TRACE(req.substr(0, 60));
        auto x = rpc(req);
        ASSERT_EQ(x.sf_req, 0);
        ASSERT_EQ(x.sf_resp, 0);
        auto log = requests();
        ASSERT_EQ(log.size(), ++n);
        EXPECT_EQ(log.back().raw, padded(req));
        EXPECT_EQ(log.back().conn, 1); // one connection serves them all
        // The reply is one JSON value: the server's trailing newline is not part of it.
        std::string value = log.back().reply.substr(0, log.back().reply.find_last_not_of('\n') + 1);
        EXPECT_EQ(x.dw0, (value.size() + 3) / 4);
        EXPECT_EQ(x.reply.substr(0, value.size()), value);
        EXPECT_EQ(x.reply.substr(value.size()), std::string(x.dw0 * 4 - value.size(), '\0'));
    }
}

TEST_F(TunnelTest, ReplyBufferSizesAndTheStoredReply)
{
    start();
    const std::string ten = "{\"a\":1234}";
    ASSERT_EQ(ten.size(), 10u);
    auto x = rpc("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"fixed\",\"params\":{\"reply\":\"{\\\"a\\\":1234}\"}}");
    ASSERT_EQ(x.sf_req, 0);
    EXPECT_EQ(x.dw0, 3u);
    std::string out;
    uint16_t sf = 0;
    ASSERT_EQ(kesthost::nvme_vs_json_rpc_fetch(*host, 2, &out, &sf), 0);
    EXPECT_EQ(sf, NVME_SC_INVALID_FIELD); // too small, retry allowed
    ASSERT_EQ(kesthost::nvme_vs_json_rpc_fetch(*host, 3, &out, &sf), 0);
    EXPECT_EQ(sf, 0);
    EXPECT_EQ(out, ten + std::string(2, '\0'));
    // Not consumed: the same reply again, into a larger buffer.
    ASSERT_EQ(kesthost::nvme_vs_json_rpc_fetch(*host, 8, &out, &sf), 0);
    EXPECT_EQ(out, ten + std::string(22, '\0'));
}

TEST_F(TunnelTest, BackToBackRequestsAreServedInOrder)
{
    start();
    std::vector<std::string> reqs;
    for (int i = 1; i <= 3; i++)
        reqs.push_back("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i) + ",\"method\":\"m" + std::to_string(i) +
                       "\"}");
    ASSERT_EQ(submit_all(*host, *fn, reqs), (std::vector<uint16_t>{0, 0, 0}));
    auto log = requests();
    ASSERT_EQ(log.size(), 3u);
    for (int i = 0; i < 3; i++)
        EXPECT_NE(log[i].raw.find("\"m" + std::to_string(i + 1) + "\""), std::string::npos) << log[i].raw;
    std::string out;
    uint16_t sf = 0;
    ASSERT_EQ(kesthost::nvme_vs_json_rpc_fetch(*host, 64, &out, &sf), 0);
    EXPECT_EQ(sf, 0);
    EXPECT_NE(out.find("\"id\": 3"), std::string::npos) << out;
}

// Field checks of both opcodes, before anything reaches the server or host memory.
TEST_F(TunnelTest, FieldChecks)
{
    start();
    struct tc {
        const char *what;
        uint8_t flags;
        uint32_t nsid;
        uint64_t mptr;
        uint32_t cdw10, cdw11;
        uint16_t sf;
    };
    const tc cases[] = {
        {"psdt", 0x40, 0, 0, 4, 0, kInvalidField},
        {"fuse", 0x01, 0, 0, 4, 0, kInvalidField},
        {"nsid", 0, 1, 0, 4, 0, kInvalidNs},
        {"mptr", 0, 0, 0x1000, 4, 0, kInvalidField},
        {"ndt 0", 0, 0, 0, 0, 0, kInvalidField},
        {"ndm", 0, 0, 0, 4, 1, kInvalidField},
        {"over 64 pages", 0, 0, 0, 64 * 1024 + 1, 0, kInternal},
        {"4 GiB wrapping in 32 bits", 0, 0, 0, 0x40000000, 0, kInternal},
    };
    for (uint8_t opc : {kesthost::nvme_admin_vs_json_rpc_req, kesthost::nvme_admin_vs_json_rpc_resp})
        for (const tc &c : cases) {
            SCOPED_TRACE(std::string(c.what) + " opcode " + std::to_string(opc));
            nvme_sqe s{};
            s.opc = opc;
            s.flags = c.flags;
            s.nsid = c.nsid;
            s.mptr = c.mptr;
            s.cdw10 = c.cdw10;
            s.cdw11 = c.cdw11;
            EXPECT_EQ(raw_cmd(s, 0).sf(), c.sf);
        }
    EXPECT_TRUE(requests().empty());
    // Nothing stored yet.
    std::string out;
    uint16_t sf = 0;
    ASSERT_EQ(kesthost::nvme_vs_json_rpc_fetch(*host, 16, &out, &sf), 0);
    EXPECT_EQ(sf, kInternal);
    // The effects page lists both commands while the tunnel is on.
    EXPECT_EQ(vs_effects(), (std::pair<uint32_t, uint32_t>{0x9, 0x1}));
}

TEST_F(TunnelTest, WithoutServerBothOpcodesAreInvalidAndNothingIsLogged)
{
    start(false);
    for (uint8_t opc : {kesthost::nvme_admin_vs_json_rpc_req, kesthost::nvme_admin_vs_json_rpc_resp}) {
        nvme_sqe s{};
        s.opc = opc;
        s.cdw10 = 4;
        s.nsid = 1; // a field check would answer otherwise
        testing::internal::CaptureStderr();
        uint16_t sf = raw_cmd(s, 16).sf();
        std::string logged = testing::internal::GetCapturedStderr();
        EXPECT_EQ(sf, kInvalidOpcode);
        EXPECT_EQ(logged, "");
    }
    EXPECT_EQ(vs_effects(), (std::pair<uint32_t, uint32_t>{0, 0}));
}

TEST_F(TunnelTest, BrokenConnectionFailsTheRequestInHandAndReconnects)
{
    kestsim_rpc::set_fault("rpc_break", 2);
    start();
    EXPECT_EQ(rpc("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"a\"}").sf_req, 0);
    auto broken = rpc("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"b\"}");
    EXPECT_EQ(broken.sf_req, kInternal);
    EXPECT_EQ(broken.dw0, 0u);
    auto again = rpc("{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"c\"}");
    EXPECT_EQ(again.sf_req, 0);
    EXPECT_NE(again.reply.find("\"id\": 3"), std::string::npos);
    // A server that drops the connection: the same, through the real socket.
    EXPECT_EQ(rpc("{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"close\"}").sf_req, kInternal);
    EXPECT_EQ(rpc("{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"e\"}").sf_req, 0);
    auto log = requests();
    ASSERT_EQ(log.size(), 4u); // the broken request never left
    EXPECT_EQ(log[0].conn, 1);
    EXPECT_EQ(log[1].conn, 2);
    EXPECT_EQ(log[2].conn, 2);
    EXPECT_EQ(log[3].conn, 3);
}

TEST_F(TunnelTest, SilentServerTimesOutAndItsLateReplyAnswersNothing)
{
    setenv("KEST_SIM_RPC_TIMEOUT", "0.3", 1);
    kestsim_rpc::set_fault("rpc_no_answer", 1);
    start();
    auto silent = rpc("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"a\"}");
    EXPECT_EQ(silent.sf_req, kInternal);
    auto next = rpc("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"b\"}");
    EXPECT_EQ(next.sf_req, 0);
    EXPECT_NE(next.reply.find("\"id\": 2"), std::string::npos) << next.reply;
    unsetenv("KEST_SIM_RPC_TIMEOUT");
}

// The thread ends when it cannot reconnect: what it holds completes with Internal Error, later commands are invalid
// opcodes, and the controller still resets and tears down.
TEST_F(TunnelTest, FailedReopenCompletesEverythingAndEndsTheTunnel)
{
    kestsim_rpc::set_fault("rpc_break", 1);
    kestsim_rpc::set_fault("rpc_reopen_fail", 1);
    start();
    std::vector<std::string> reqs;
    for (int i = 1; i <= 3; i++)
        reqs.push_back("{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i) + ",\"method\":\"m\"}");
    std::vector<uint16_t> sfs = submit_all(*host, *fn, reqs);
    // Handed over before the end or after it, each fails with Internal Error; one that the controller takes in only
    // after the end finds no client: Invalid Opcode. None is left without a completion.
    ASSERT_EQ(sfs.size(), 3u);
    EXPECT_EQ(sfs[0], kInternal);
    for (size_t i = 1; i < sfs.size(); i++)
        EXPECT_TRUE(sfs[i] == kInternal || sfs[i] == kInvalidOpcode) << sfs[i];
    nvme_sqe s{};
    s.opc = kesthost::nvme_admin_vs_json_rpc_req;
    s.cdw10 = 4;
    EXPECT_EQ(raw_cmd(s, 16).sf(), kInvalidOpcode);
    s.opc = kesthost::nvme_admin_vs_json_rpc_resp;
    EXPECT_EQ(raw_cmd(s, 16).sf(), kInvalidOpcode);
    EXPECT_EQ(host->disable(), 0);
    EXPECT_TRUE(requests().empty());
}

TEST_F(TunnelTest, EnabledOnVfWarns)
{
    testing::internal::CaptureStderr();
    make(true, "", nullptr, nullptr, 0);
    std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("WARN"), std::string::npos) << logged;
    EXPECT_NE(logged.find("enabled on VF 0 of PF 0"), std::string::npos) << logged;
}

TEST(TunnelThread, PlacementOffTheMaskedCpus)
{
    int n = get_nprocs();
    struct tc {
        const char *mask; // nullptr: unset
        uint32_t bits;    // the mask as taken; all ones leaves no CPU, so the last one alone
    };
    const tc cases[] = {{nullptr, 0xF0}, {"0xF0", 0xF0}, {"240", 0xF0}, {"0360", 0xF0},
                        {"0x1", 0x1},    {"0xFFFFFFFF", 0xFFFFFFFF}};
    for (const tc &c : cases) {
        SCOPED_TRACE(c.mask ? c.mask : "(unset)");
        if (c.mask)
            setenv("CPU_MASK", c.mask, 1);
        else
            unsetenv("CPU_MASK");
        cpu_set_t want;
        CPU_ZERO(&want);
        for (int i = 0; i < n; i++)
            if (!(c.bits >> (i % 32) & 1))
                CPU_SET(i, &want);
        if (CPU_COUNT(&want) == 0)
            CPU_SET(n - 1, &want);
        cpu_set_t got;
        char name[32] = "";
        std::thread([&] {
            nvme_set_thread_attr();
            pthread_getaffinity_np(pthread_self(), sizeof(got), &got);
            pthread_getname_np(pthread_self(), name, sizeof(name));
        }).join();
        EXPECT_STREQ(name, "kest-rpc-client");
        EXPECT_TRUE(CPU_EQUAL(&want, &got));
    }
    unsetenv("CPU_MASK");
}

} // namespace

namespace {

// While a request is served its reply is not there yet: a C2h then answers Internal Error, never the previous reply
// or a part of the new one.
TEST_F(TunnelTest, ReplyFetchedWhileServingIsBusy)
{
    setenv("KEST_SIM_RPC_TIMEOUT", "1", 1);
    kestsim_rpc::set_fault("rpc_no_answer", 2);
    start();
    ASSERT_EQ(rpc("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"a\"}").sf_req, 0);
    std::vector<uint16_t> sfs;
    std::string slow = padded("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"b\"}");
    kesthost::host_buf b;
    ASSERT_EQ(fn->alloc(slow.size(), 4096, b), 0);
    memcpy(b.ptr, slow.data(), slow.size());
    nvme_sqe c{};
    c.opc = kesthost::nvme_admin_vs_json_rpc_req;
    c.cdw10 = static_cast<uint32_t>(slow.size() / 4);
    std::vector<kesthost::host_buf> extra;
    ASSERT_EQ(host->map_data(c, b, slow.size(), {kesthost::data_shape::prp}, extra), 0);
    ASSERT_EQ(host->submit(0, c, [&sfs](const nvme_cqe &e) { sfs.push_back(e.sf()); }, extra), 0);
    // The server has it: the client thread is now waiting for the reply that never comes.
    for (int i = 0; i < 12000 && requests().size() < 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(requests().size(), 2u);
    std::string out;
    uint16_t sf = 0;
    ASSERT_EQ(kesthost::nvme_vs_json_rpc_fetch(*host, 64, &out, &sf), 0);
    EXPECT_EQ(sf, kInternal);
    for (int i = 0; i < 2000 && sfs.empty(); i++)
        host->wait(0, 10);
    EXPECT_EQ(sfs, std::vector<uint16_t>{kInternal});
    fn->free(b);
    unsetenv("KEST_SIM_RPC_TIMEOUT");
}

// A host read that fails sends nothing; the next request goes through.
TEST_F(TunnelTest, FailedHostReadSendsNothing)
{
    start();
    kestsim::faults().set("dma", 1);
    EXPECT_EQ(rpc("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"a\"}").sf_req, kInternal);
    kestsim::faults().clear();
    EXPECT_EQ(rpc("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"b\"}").sf_req, 0);
    auto log = requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].raw.find("\"id\":2"), std::string::npos);
}

} // namespace
