// The JSON-RPC client library's contract against a JSON-RPC test server over Unix and TCP sockets.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <kest_json_rpc_client.h>
#include "platform/kest/jsonrpc_client/rpc_sim.h"

#ifndef QORV_TUNNEL_SERVER
#define QORV_TUNNEL_SERVER ""
#endif

namespace {

// Checks a JSON-RPC client library by talking to Python server processes that the fixture forks.
// server() starts one and returns its address once it has announced itself; a test opens a client
// on that address and passes requests to call(), which goes through the whole cycle of holding,
// sending, waiting for and taking a reply. The fault knobs and the environment are shared by the
// whole process, so SetUp and TearDown clear the knobs, and the test that changes a variable
// removes it again.
class JsonRpcClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen suffix back into tmpl, so dir is read from tmpl after the
        // call.
        std::string tmpl = testing::TempDir() + "qorv_rpc_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        kestsim_rpc::clear_faults();
    }
    void TearDown() override
    {
        for (pid_t p : servers) {
            kill(p, SIGTERM);
            // Waiting reaps the child, so no process outlives the test that started it.
            waitpid(p, nullptr, 0);
        }
        kestsim_rpc::clear_faults();
    }
    // Starts a server; returns the address to open.
    std::string server(bool tcp)
    {
        // The index is taken before push_back, so a first Unix server gets s0.sock and a TCP
        // server started after it gets s1.port.
        std::string sock = dir + "/s" + std::to_string(servers.size()) + (tcp ? ".port" : ".sock");
        std::string arg = tcp ? "tcp:" + sock : sock;
        std::string log = sock + ".log";
        pid_t pid = fork();
        if (pid == 0) {
            execl("/usr/bin/python3", "python3", QORV_TUNNEL_SERVER, arg.c_str(), log.c_str(), (char *)nullptr);
            // _exit ends a child whose exec failed without running the test program's exit
            // handlers.
            _exit(127);
        }
        // Recorded before the wait, so TearDown ends the process even if it never announces
        // itself.
        servers.push_back(pid);
        // Up to 1000 rounds of 10 ms, about 10 seconds. A TCP server is ready when its port can be
        // read from the file; an empty file fails the extraction and polling goes on.
        for (int i = 0; i < 1000; i++) {
            if (tcp) {
                std::ifstream f(sock);
                std::string port;
                if (f >> port)
                    return "127.0.0.1:" + port;
            } else if (access(sock.c_str(), F_OK) == 0) {
                return sock;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "no server";
        return "";
    }
    // One request and its reply text; rc of the wait.
    int call(kest_json_rpc_client *c, const std::string &req, std::string *reply)
    {
        EXPECT_EQ(kest_json_rpc_client_send_req(c, req.data(), req.size()), 0);
        // send_req leaves the text in send_buf; the wait below is what puts it on the wire.
        EXPECT_STREQ(c->send_buf, req.c_str());
        int rc = kest_json_rpc_wait_for_response(c);
        if (rc == 0) {
            kest_json_rpc_response *r = kest_json_rpc_get_response(c);
            EXPECT_NE(r, nullptr);
            if (r) {
                reply->assign(r->buf, r->len);
                EXPECT_EQ(r->buf[r->len], '\0');
            }
            EXPECT_EQ(kest_json_rpc_get_response(c), nullptr); // taken
            // A taken response belongs to the caller, who must give it back after copying the text
            // out.
            kest_json_rpc_put_response(r);
        }
        return rc;
    }
    std::string dir;
    std::vector<pid_t> servers;
};

TEST_F(JsonRpcClient, AddressesUnixAndTcp)
{
    std::string unix_path = server(false), tcp = server(true);
    for (const std::string &addr : {unix_path, "unix:" + unix_path, tcp}) {
        SCOPED_TRACE(addr);
        kest_json_rpc_client *c = kest_json_rpc_client_open(addr.c_str());
        ASSERT_NE(c, nullptr);
        std::string reply;
        ASSERT_EQ(call(c, "{\"jsonrpc\": \"2.0\", \"id\": 9, \"method\": \"m\"}", &reply), 0);
        // The server echoes the method and the request's length: the text sent above is 42 bytes.
        EXPECT_EQ(reply, "{\"jsonrpc\": \"2.0\", \"id\": 9, \"result\": {\"method\": \"m\", \"bytes\": 42}}");
        kest_json_rpc_client_close(c);
    }
    for (const char *bad : {"", "nohost", "127.0.0.1:", ":80", "/nonexistent/socket", "unix:/nonexistent"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(kest_json_rpc_client_open(bad), nullptr);
    }
    EXPECT_EQ(kest_json_rpc_client_open(nullptr), nullptr);
}

TEST_F(JsonRpcClient, HeldRequestAndReplies)
{
    std::string addr = server(false);
    kest_json_rpc_client *c = kest_json_rpc_client_open(addr.c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(kest_json_rpc_wait_for_response(c), -EINVAL); // nothing held
    EXPECT_EQ(kest_json_rpc_client_send_req(c, "x", 0), -EINVAL);
    // Held, not sent: a reset drops it, and the server never sees it.
    ASSERT_EQ(kest_json_rpc_client_send_req(c, "{\"method\": \"close\"}", 19), 0);
    // Had the request gone out, "close" would have made the server drop the connection that the
    // cases below reuse.
    kest_json_rpc_client_reset_send_buf(c);
    EXPECT_EQ(c->send_buf, nullptr);
    EXPECT_EQ(kest_json_rpc_wait_for_response(c), -EINVAL);
    struct tc {
        std::string reply; // what the server sends
        int rc;
        std::string got;
    };
    // Blanks around a reply are trimmed, and a bare number is refused because it is neither an
    // object nor an array.
    const tc cases[] = {
        {"  [1, {\"a\": \"}]\\\"\"}]  ", 0, "[1, {\"a\": \"}]\\\"\"}]"}, // brackets inside strings
        {"{\"x\": {\"y\": [[]]}}\n", 0, "{\"x\": {\"y\": [[]]}}"},
        {"42\n", -EPROTO, ""},
    };
    for (const tc &t : cases) {
        SCOPED_TRACE(t.reply);
        std::string req = "{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"fixed\", \"params\": {\"reply\": \"";
        // Quotes and backslashes get a backslash and a newline becomes \n, so the reply text
        // survives as a JSON string inside the request.
        for (char ch : t.reply)
            req += ch == '"' || ch == '\\' ? std::string("\\") + ch : ch == '\n' ? std::string("\\n") : std::string(1, ch);
        req += "\"}}";
        std::string reply;
        EXPECT_EQ(call(c, req, &reply), t.rc);
        if (t.rc == 0) {
            EXPECT_EQ(reply, t.got);
        }
    }
    kest_json_rpc_client_close(c);
}

TEST_F(JsonRpcClient, FaultKnobs)
{
    std::string addr = server(false);
    const std::string req = "{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"m\"}";
    std::string reply;

    // With 2, the first call succeeds and the second finds the connection broken.
    kestsim_rpc::set_fault("rpc_break", 2);
    kest_json_rpc_client *c = kest_json_rpc_client_open(addr.c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(call(c, req, &reply), 0);
    EXPECT_EQ(call(c, req, &reply), -EPIPE);
    kest_json_rpc_client_close(c);

    // A server that drops the connection, through the real socket.
    c = kest_json_rpc_client_open(addr.c_str());
    EXPECT_EQ(call(c, "{\"method\": \"close\"}", &reply), -EPIPE);
    kest_json_rpc_client_close(c);

    setenv("KEST_SIM_RPC_TIMEOUT", "0.2", 1);
    kestsim_rpc::set_fault("rpc_no_answer", 1);
    c = kest_json_rpc_client_open(addr.c_str());
    EXPECT_EQ(call(c, req, &reply), -ETIMEDOUT);
    // A different id lets the check below tell this reply from the one the timed-out request may
    // still produce.
    EXPECT_EQ(call(c, "{\"jsonrpc\": \"2.0\", \"id\": 2, \"method\": \"m\"}", &reply), 0);
    EXPECT_NE(reply.find("\"id\": 2"), std::string::npos) << reply; // the late reply to 1 answered nothing
    kest_json_rpc_client_close(c);
    unsetenv("KEST_SIM_RPC_TIMEOUT");

    kestsim_rpc::set_fault("rpc_reopen_fail", 1);
    c = kest_json_rpc_client_open(addr.c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(kest_json_rpc_client_open(addr.c_str()), nullptr);
    kest_json_rpc_client_close(c);
    EXPECT_EQ(kestsim_rpc::set_fault("rpc_nonsense", 1), -EINVAL);
}

} // namespace
