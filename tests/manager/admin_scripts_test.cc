// The admin scripts: argument vectors, the run of the script and its output, and the tunnel's local methods, with
// a stand-in script that prints its argument vector as JSON. Replies are judged by Python's json.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <spdk/json.h>

#include "manager/admin_scripts.h"
#include "tests/nvme/tunnel_fixture.h"

#ifndef QORV_ADMIN_SCRIPT
#define QORV_ADMIN_SCRIPT ""
#endif
#ifndef QORV_ADMIN_APP
#define QORV_ADMIN_APP ""
#endif
#ifndef QORV_REPLY_CHECK
#define QORV_REPLY_CHECK ""
#endif

namespace {

using tunneltest::slurp;

// Holds a JSON text in the token form the exec functions take. The tokens point into text, which
// the second parse also decodes in place, so the object must outlive the call and must not be
// copied: a copy's tokens would still point into the source's string.
struct json_params {
    std::string text;
    std::vector<spdk_json_val> vals;
    explicit json_params(std::string t) : text(std::move(t))
    {
        void *end = nullptr;
        // A parse without a token array just returns how many tokens the text has. The decode flag
        // is left out, since decoding here would change the text before the second parse reads it.
        ssize_t n = spdk_json_parse(text.data(), text.size(), nullptr, 0, &end, 0);
        EXPECT_GT(n, 0) << text;
        vals.resize(n > 0 ? size_t(n) : 1);
        spdk_json_parse(text.data(), text.size(), vals.data(), vals.size(), &end, SPDK_JSON_PARSE_FLAG_DECODE_IN_PLACE);
    }
};

// The script's argv (as it printed it), after argv[0].
std::optional<std::vector<std::string>> argv_of(const std::string &out)
{
    std::string text = out;
    std::vector<spdk_json_val> vals(256);
    void *end = nullptr;
    ssize_t n = spdk_json_parse(text.data(), text.size(), vals.data(), vals.size(), &end,
                                SPDK_JSON_PARSE_FLAG_DECODE_IN_PLACE);
    if (n <= 0 || vals[0].type != SPDK_JSON_VAL_ARRAY_BEGIN)
        return std::nullopt;
    std::vector<std::string> args;
    // Token 0 opens the array, token 1 is argv[0] and token n - 1 closes the array. For ["s",
    // "--op=list"] n is 4 and the loop takes token 2 alone. Strings are taken by length, as tokens
    // carry no terminator.
    for (ssize_t i = 2; i < n - 1; i++)
        args.emplace_back(static_cast<char *>(vals[i].start), vals[i].len);
    return args;
}

// Parameters and the argument vector the script must see after argv[0] (none: the call fails).
struct vector_case {
    std::string params;
    std::optional<std::vector<std::string>> argv;
};

// Parses each case afresh, runs it and compares what the script received. A failed ASSERT leaves
// this helper only, so the remaining cases are skipped while the calling test runs on.
void expect_vectors(spdk_kest_exec_fn exec, const std::vector<vector_case> &cases)
{
    for (const vector_case &c : cases) {
        SCOPED_TRACE(c.params.substr(0, 100));
        json_params p(c.params);
        int status = -1;
        size_t len = 0;
        char *out = exec(p.vals.data(), &status, &len);
        if (!c.argv) {
            EXPECT_EQ(out, nullptr);
            continue;
        }
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(status, 0);
        auto args = argv_of(std::string(out, len));
        free(out);
        ASSERT_TRUE(args.has_value());
        EXPECT_EQ(*args, *c.argv);
    }
}

// Gives each test a directory of its own and points both script variables at one script, whose
// behaviour is picked by writing a word to the mode file. The variables sit in this process's
// environment, so child processes inherit them.
class AdminScripts : public tunneltest::TunnelTest {
protected:
    void SetUp() override
    {
        std::string tmpl = testing::TempDir() + "qorv_admin_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        mode_file = dir + "/mode";
        setenv("ADMIN_TEST_MODE_FILE", mode_file.c_str(), 1);
        setenv("QORV_KEST_STORAGE_ADMIN_PATH", QORV_ADMIN_SCRIPT, 1);
        setenv("QORV_KEST_NETWORK_ADMIN_PATH", QORV_ADMIN_SCRIPT, 1);
        mode("argv");
    }
    void TearDown() override
    {
        tunneltest::TunnelTest::TearDown();
        unsetenv("ADMIN_TEST_MODE_FILE");
        unsetenv("QORV_KEST_STORAGE_ADMIN_PATH");
        unsetenv("QORV_KEST_NETWORK_ADMIN_PATH");
    }
    // The temporary stream closes at the end of the statement, so the word is in the file before
    // the next script run. It replaces the word written before.
    void mode(const std::string &m) { std::ofstream(mode_file) << m; }

    // Python's verdict on a reply (and on its output against the raw bytes, when given).
    std::string py_check(const std::string &reply, const std::string &raw = "")
    {
        // Both texts travel through files, because they can hold quotes, null bytes and invalid
        // UTF-8 that a command line could not carry.
        std::string rf = dir + "/reply", xf = dir + "/raw";
        std::ofstream(rf, std::ios::binary) << reply;
        std::string cmd = std::string("/usr/bin/python3 ") + QORV_REPLY_CHECK + " " + rf;
        if (!raw.empty()) {
            std::ofstream(xf, std::ios::binary) << raw;
            cmd += " " + xf;
        }
        // If popen fails, the loop is skipped and the result is empty, which no caller accepts as
        // a verdict.
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[4096];
        for (size_t n; p && (n = fread(buf, 1, sizeof(buf), p)) > 0;)
            out.append(buf, n);
        if (p)
            pclose(p);
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    // Handing over the lookup and handler pair makes the tunnel answer the admin methods itself.
    // start(false) leaves them out, and the same request is then forwarded to the JSON-RPC socket.
    void start_local() { start(true, "", spdk_get_kest_blacklist_method, spdk_handle_kest_blacklist_method); }

    std::string dir, mode_file;
};

const char *const kStorage = "storage_admin";

TEST_F(AdminScripts, StorageArgumentVectors)
{
    std::string qn(200, 'q');
    // An op value below asks a shell to touch this file, by both forms of command substitution. It
    // must arrive as plain text, and the file must not exist afterwards.
    std::string pwned = dir + "/pwned";
    std::string paths55, paths56;
    for (int i = 0; i < 56; i++) {
        (i < 55 ? paths55 : paths56) += (i ? ",\"p" : "\"p") + std::to_string(i) + "\"";
        if (i < 55)
            paths56 += (i ? ",\"p" : "\"p") + std::to_string(i) + "\"";
    }
    std::vector<std::string> many = {"--protocol=nvme", "--op=add"};
    for (int i = 0; i < 55; i++)
        many.push_back("--path=p" + std::to_string(i));
    // The arguments come in a fixed order, whatever the order of the JSON members, and a list
    // gives one argument per element. An argument holds at most 126 characters: "--qn=" takes 5,
    // so 121 of the 200 q's remain. A list of 56 paths fails the whole call instead of losing its
    // last entry.
    expect_vectors(spdk_exec_storage_admin_method, {
        {"{\"protocol\": \"nvme\", \"op\": \"list\"}", std::vector<std::string>{"--protocol=nvme", "--op=list"}},
        {"{\"type\": \"t\", \"dev\": \"d\", \"paths\": [\"a\", \"b\"], \"hostqn\": \"h\", \"qn\": \"n\", "
         "\"policy\": \"rr\", \"op\": \"o\", \"protocol\": \"p\"}",
         std::vector<std::string>{"--protocol=p", "--op=o", "--policy=rr", "--qn=n", "--hostqn=h", "--path=a",
                                  "--path=b", "--dev=d", "--type=t"}},
        {"{\"protocol\": \"nvme\", \"op\": \"x\", \"qn\": \"" + qn + "\"}",
         std::vector<std::string>{"--protocol=nvme", "--op=x", "--qn=" + qn.substr(0, 126 - 5)}},
        {"{\"protocol\": \"nvme\", \"op\": \"$(touch " + pwned + "); `touch " + pwned + "`\"}",
         std::vector<std::string>{"--protocol=nvme", "--op=$(touch " + pwned + "); `touch " + pwned + "`"}},
        {"{\"protocol\": \"nvme\", \"op\": \"add\", \"paths\": [" + paths55 + "]}", many},
        {"{\"protocol\": \"nvme\", \"op\": \"add\", \"paths\": [" + paths56 + "]}", std::nullopt},
        {"{\"op\": \"list\"}", std::nullopt},                         // protocol is required
        {"{\"protocol\": \"nvme\", \"op\": 5}", std::nullopt},        // strings only
        {"{\"protocol\": \"nvme\", \"op\": \"l\", \"x\": 1}", std::nullopt}, // no unknown members
    });
    struct stat st;
    EXPECT_NE(stat(pwned.c_str(), &st), 0) << "a shell ran the argument";
}

// The script path is an argument: one that fits is run as it stands, a longer one is refused, never cut.
TEST_F(AdminScripts, ScriptPathThatDoesNotFitIsRefused)
{
    // 126 is the longest accepted path; 127 and 128 lie just past it. An overlong value such as qn
    // is cut, but a cut path could name another file.
    for (size_t len : {126, 127, 128}) {
        SCOPED_TRACE(len);
        std::string link = dir + "/";
        // Pads the name so that the whole path has the wanted length: after a prefix of 40
        // characters, 86 letters make 126.
        link += std::string(len - link.size(), 's');
        ASSERT_EQ(link.size(), len);
        ASSERT_EQ(symlink(QORV_ADMIN_SCRIPT, link.c_str()), 0);
        setenv("QORV_KEST_STORAGE_ADMIN_PATH", link.c_str(), 1);
        json_params p("{\"protocol\": \"nvme\", \"op\": \"list\"}");
        int status = -1;
        size_t n = 0;
        testing::internal::CaptureStderr();
        char *out = spdk_exec_storage_admin_method(p.vals.data(), &status, &n);
        std::string log = testing::internal::GetCapturedStderr();
        if (len <= 126) {
            ASSERT_NE(out, nullptr) << log;
            EXPECT_EQ(status, 0);
            EXPECT_EQ(argv_of(std::string(out, n)), std::make_optional(std::vector<std::string>{"--protocol=nvme", "--op=list"}));
        } else {
            EXPECT_EQ(out, nullptr);
            EXPECT_NE(log.find("Script path " + link + " is longer than 126 characters"), std::string::npos) << log;
        }
        free(out);
        unlink(link.c_str());
    }
}

TEST_F(AdminScripts, NetworkArgumentVectors)
{
    std::string domains42, domains43;
    for (int i = 0; i < 43; i++) {
        std::string d = std::string(i ? ",\"d" : "\"d") + std::to_string(i) + "\"";
        domains43 += d;
        if (i < 42)
            domains42 += d;
    }
    // A negative integer counts as absent and zero as a value: port -5 yields no argument, mtu 0
    // yields --mtu=0. The second case gives the members in exactly reversed order, while the
    // elements of a list keep theirs, and a plural member such as domains becomes the singular
    // --domain. The last case fails because action is required.
    expect_vectors(spdk_exec_network_admin_method, {
        {"{\"op\": \"set\", \"action\": \"a\", \"port\": -5, \"mtu\": 0}",
         std::vector<std::string>{"--op=set", "--action=a", "--mtu=0"}},
        {"{\"roce_accl\": \"r\", \"buffer_size\": \"b\", \"ratelimit\": \"rl\", \"prio2buffer\": \"p2b\", "
         "\"cable_len\": 3, \"pfc\": \"f\", \"prio_tc\": \"pt\", \"dscp2prio\": \"dp\", \"ecn\": \"e\", "
         "\"trust\": \"t\", \"domains\": [\"x.org\"], \"ipv6_nameservers\": [\"::1\", \"::2\"], "
         "\"ipv4_nameservers\": [\"1.1.1.1\"], \"ipv6_gateway\": \"::9\", \"ipv4_gateway\": \"10.0.0.1\", "
         "\"mtu\": 9000, \"ipv6_prefix\": 64, \"ipv6_addr\": \"fe80::1\", \"ipv4_prefix\": 24, "
         "\"ipv4_addr\": \"10.0.0.2\", \"port\": 1, \"action\": \"up\", \"op\": \"cfg\"}",
         std::vector<std::string>{"--op=cfg", "--action=up", "--port=1", "--ipv4_addr=10.0.0.2", "--ipv4_prefix=24",
                                  "--ipv6_addr=fe80::1", "--ipv6_prefix=64", "--mtu=9000",
                                  "--ipv4_gateway=10.0.0.1", "--ipv6_gateway=::9", "--ipv4_nameserver=1.1.1.1",
                                  "--ipv6_nameserver=::1", "--ipv6_nameserver=::2", "--domain=x.org", "--trust=t",
                                  "--ecn=e", "--dscp2prio=dp", "--prio_tc=pt", "--pfc=f", "--cable_len=3",
                                  "--prio2buffer=p2b", "--ratelimit=rl", "--buffer_size=b", "--roce_accl=r"}},
        {"{\"op\": \"o\", \"action\": \"a\", \"domains\": [" + domains43 + "]}", std::nullopt},
        {"{\"op\": \"o\"}", std::nullopt},
    });
    // 42 domains fill the 64 entries exactly.
    json_params p("{\"op\": \"o\", \"action\": \"a\", \"domains\": [" + domains42 + "]}");
    int status = -1;
    char *out = spdk_exec_network_admin_method(p.vals.data(), &status);
    EXPECT_NE(out, nullptr);
    free(out);
}

TEST_F(AdminScripts, StatusOutputAndItsLimit)
{
    struct tc {
        const char *mode;
        bool ok;
        int status;
        size_t len;
    };
    // waitpid keeps the exit code in the second byte, so exit code 1 reads as 1 << 8 = 256, and
    // such a run still returns its output. The largest accepted output is 128 * 1024 - 1 = 131071
    // bytes.
    const tc cases[] = {
        {"exit1", true, 256, 0},      // the raw wait status
        {"ok", true, 0, 3},           // "ok\n" as printed
        {"empty", true, 0, 0},
        {"size:131071", true, 0, 131071},
        {"size:131072", false, 0, 0}, // the output must stay below 128 KiB
        {"size:1000000", false, 0, 0},
    };
    json_params p("{\"protocol\": \"nvme\", \"op\": \"list\"}");
    for (const tc &c : cases) {
        SCOPED_TRACE(c.mode);
        mode(c.mode);
        int status = -1;
        size_t len = 0;
        char *out = spdk_exec_storage_admin_method(p.vals.data(), &status, &len);
        EXPECT_EQ(out != nullptr, c.ok);
        if (!out)
            continue;
        EXPECT_EQ(status, c.status);
        // The exit1 run prints its arguments, so the 0 in its table row is no expectation and the
        // length is not compared.
        if (std::string(c.mode) != "exit1") {
            EXPECT_EQ(len, c.len);
        }
        free(out);
    }
    // Unset, missing or not executable: nothing runs.
    unsetenv("QORV_KEST_STORAGE_ADMIN_PATH");
    int status = 0;
    EXPECT_EQ(spdk_exec_storage_admin_method(p.vals.data(), &status), nullptr);
    std::string plain = dir + "/plain";
    std::ofstream(plain) << "#!/bin/sh\necho hi\n";
    for (const std::string &path : {dir + "/absent", plain}) {
        setenv("QORV_KEST_STORAGE_ADMIN_PATH", path.c_str(), 1);
        EXPECT_EQ(spdk_exec_storage_admin_method(p.vals.data(), &status), nullptr) << path;
    }
}

TEST_F(AdminScripts, ExecFailureInTheChildIsStatus256)
{
    // The file is executable but its interpreter does not exist, so the failure comes from execv
    // in the child, after the fork. The caller then sees an ordinary run with exit code 1 and the
    // error text as output, not a null result.
    std::string noexec = dir + "/bad-interp";
    std::ofstream(noexec) << "#!/nonexistent/interpreter\n";
    chmod(noexec.c_str(), 0755);
    char *argv[] = {noexec.data(), nullptr};
    int status = 0;
    size_t len = 0;
    char *out = spdk_exec_program(argv, &status, &len);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(status, 256);
    EXPECT_NE(std::string(out, len).find("execv() failed"), std::string::npos) << out;
    free(out);
}

// The script gets none of the service's descriptors and no terminal to read.
TEST_F(AdminScripts, ChildInheritsNoDescriptors)
{
    // The copy and the descriptor from open both lack close-on-exec, so two extra descriptors
    // would reach the script if they were not closed for it.
    int inherited = dup2(open("/dev/null", O_RDONLY), 100); // not close-on-exec
    ASSERT_EQ(inherited, 100);
    mode("fds");
    json_params p("{\"protocol\": \"nvme\", \"op\": \"list\"}");
    int status = -1;
    size_t len = 0;
    char *out = spdk_exec_storage_admin_method(p.vals.data(), &status, &len);
    close(inherited);
    ASSERT_NE(out, nullptr);
    std::string text(out, len);
    free(out);
    // Python lists its own descriptor for the listing as well: 0, 1, 2 and that one.
    EXPECT_EQ(text, "{\"fds\": [0, 1, 2, 3], \"stdin\": \"/dev/null\"}");
}

// Signals that interrupt the reads and the wait do not fail the call or leave the child behind.
TEST_F(AdminScripts, InterruptedReadAndWaitAreRetried)
{
    // An empty handler is needed for the signal to interrupt a call: ignoring SIGUSR2 would
    // interrupt nothing, and its default action would end the process.
    struct sigaction sa = {}, old = {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: blocking calls return EINTR
    ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
    mode("slow");
    json_params p("{\"protocol\": \"nvme\", \"op\": \"list\"}");
    std::atomic<bool> done{false};
    char *out = nullptr;
    int status = -1;
    size_t len = 0;
    std::thread runner([&] {
        out = spdk_exec_storage_admin_method(p.vals.data(), &status, &len);
        done.store(true);
    });
    pthread_t target = runner.native_handle();
    // The runner may end between the check and the signal, but it is not joined before the loop is
    // over, so its handle stays valid.
    while (!done.load()) {
        pthread_kill(target, SIGUSR2);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    runner.join();
    // Restored once the runner is joined and no further signal is sent; earlier, a signal could
    // still end the process.
    sigaction(SIGUSR2, &old, nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out, len), "done");
    EXPECT_EQ(status, 0);
    free(out);
    // With WNOHANG, 0 would mean a child still running and a pid a child that was left unreaped.
    // ECHILD means that neither exists.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1); // no child left to reap
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(AdminScripts, LocalMethodsThroughTheTunnel)
{
    start_local();
    struct tc {
        const char *mode;
        std::string want; // Python's rendering of the reply
    };
    // The script prints "ok" and a newline, and the local method drops the newline. The request
    // carries id 77, yet the local reply has id 1. An empty want means that just the status is
    // checked.
    const tc cases[] = {
        {"ok", R"({"id": 1, "jsonrpc": "2.0", "result": {"output": "ok", "status": 0}})"},
        {"empty", R"({"id": 1, "jsonrpc": "2.0", "result": {"output": "", "status": 0}})"},
        {"exit1", ""}, // the argv text, status 256
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.mode);
        mode(c.mode);
        std::string reply;
        ASSERT_EQ(kesthost::nvme_json_rpc(*host, "{\"jsonrpc\": \"2.0\", \"id\": 77, \"method\": \"storage_admin\", "
                                                 "\"params\": {\"protocol\": \"nvme\", \"op\": \"x\"}}",
                                          &reply),
                  0);
        std::string verdict = py_check(reply);
        if (!c.want.empty())
            EXPECT_EQ(verdict, c.want) << reply;
        else
            EXPECT_NE(verdict.find("\"status\": 256"), std::string::npos) << verdict;
    }
    // Output no JSON writer would pass through unescaped.
    mode("nasty");
    std::string reply;
    ASSERT_EQ(kesthost::nvme_json_rpc(*host, "{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"network_admin\", "
                                             "\"params\": {\"op\": \"o\", \"action\": \"a\"}}",
                                      &reply),
              0);
    // The null byte is added as a string of its own, because a literal converted from a char
    // pointer would end there. The text also has quotes, control characters and sequences that are
    // not valid UTF-8.
    std::string raw = "q\"uote' back\\slash ?" + std::string(1, '\0') +
                      "\x01\x07\x08\x09\x0b\x0c\x0d\x1b\x1f\x7f \xff\xfe \xc3\x28 \xed\xa0\x80 \xc3\xa9\xe2\x82\xac\n\n";
    EXPECT_EQ(py_check(reply, raw), "match") << reply;
    EXPECT_TRUE(requests().empty()); // nothing reached the server
}

TEST_F(AdminScripts, OutputLimitThroughTheTunnel)
{
    start_local();
    const std::string req = "{\"jsonrpc\": \"2.0\", \"method\": \"storage_admin\", \"params\": {\"protocol\": \"n\", "
                            "\"op\": \"x\"}}";
    mode("size:131071");
    std::string reply;
    ASSERT_EQ(kesthost::nvme_json_rpc(*host, req, &reply), 0);
    EXPECT_EQ(py_check(reply).rfind("{\"id\": 1, \"jsonrpc\": \"2.0\", \"result\": {\"output\": \"xxxx", 0), 0u);
    uint16_t sf = 0;
    uint32_t dw0 = 0;
    ASSERT_EQ(kesthost::nvme_vs_json_rpc_send(*host, req, &sf, &dw0), 0);
    // dw0 gives the reply's length in dwords, rounded up: 131071 + 129 = 131200 bytes are 32800
    // dwords.
    EXPECT_EQ(dw0, (131071 + 129 + 3) / 4u);
    // One byte more fails the method: Internal Error, no length, and the stored reply stays.
    mode("size:131072");
    ASSERT_EQ(kesthost::nvme_vs_json_rpc_send(*host, req, &sf, &dw0), 0);
    EXPECT_EQ(sf, NVME_SC_INTERNAL);
    EXPECT_EQ(dw0, 0u);
    std::string again;
    ASSERT_EQ(kesthost::nvme_vs_json_rpc_fetch(*host, (131071 + 129 + 3) / 4, &again, &sf), 0);
    EXPECT_EQ(sf, 0);
    EXPECT_EQ(again.substr(0, reply.size()), reply);
}

TEST_F(AdminScripts, OtherRequestsGoToTheServerUnchanged)
{
    start_local();
    // Each request falls short of a local call: a name that is shorter or longer, another version,
    // a method that is no string, an id that is an array, params that are no object, and an extra
    // member with no params. The escapes in the first would show up changed if the lookup had
    // decoded the request in place.
    const std::string cases[] = {
        R"({"jsonrpc": "2.0", "id": 1, "method": "storage_adm", "params": {"protocol": "a\"b\\c\u0041"}})",
        R"({"jsonrpc": "2.0", "id": 2, "method": "storage_admin2", "params": {"protocol": "n", "op": "x"}})",
        R"({"jsonrpc": "1.0", "id": 3, "method": "storage_admin", "params": {"protocol": "n", "op": "x"}})",
        R"({"jsonrpc": "2.0", "id": 4, "method": 5})",
        R"({"jsonrpc": "2.0", "id": [4], "method": "storage_admin", "params": {"protocol": "n", "op": "x"}})",
        R"({"jsonrpc": "2.0", "id": 6, "method": "storage_admin", "params": 5})",
        R"({"jsonrpc": "2.0", "id": 7, "method": "network_admin", "extra": 1})",
    };
    size_t n = 0;
    for (const std::string &req : cases) {
        SCOPED_TRACE(req);
        std::string reply;
        EXPECT_EQ(kesthost::nvme_json_rpc(*host, req, &reply), 0);
        auto log = requests();
        ASSERT_EQ(log.size(), ++n);
        std::string sent = req;
        // Requests travel in whole dwords padded with spaces: 41 bytes would go out as (41 + 3) /
        // 4 * 4 = 44.
        sent.resize((req.size() + 3) / 4 * 4, ' ');
        EXPECT_EQ(log.back().raw, sent); // the lookup parsed a copy
    }
}

TEST_F(AdminScripts, FailedLocalMethodKeepsTheStoredReply)
{
    start_local();
    mode("ok");
    std::string first;
    ASSERT_EQ(kesthost::nvme_json_rpc(*host, "{\"jsonrpc\": \"2.0\", \"method\": \"storage_admin\", \"params\": "
                                             "{\"protocol\": \"n\", \"op\": \"x\"}}",
                                      &first),
              0);
    uint16_t sf = 0;
    // Starts nonzero, so the check for 0 below shows that the failed command set it.
    uint32_t dw0 = 7;
    // protocol missing: the method fails.
    ASSERT_EQ(kesthost::nvme_vs_json_rpc_send(*host, "{\"jsonrpc\": \"2.0\", \"method\": \"storage_admin\", "
                                                     "\"params\": {\"op\": \"x\"}}",
                                              &sf, &dw0),
              0);
    EXPECT_EQ(sf, NVME_SC_INTERNAL);
    EXPECT_EQ(dw0, 0u);
    std::string again;
    ASSERT_EQ(kesthost::nvme_vs_json_rpc_fetch(*host, 64, &again, &sf), 0);
    EXPECT_EQ(sf, 0);
    EXPECT_EQ(again.substr(0, first.size()), first);
    EXPECT_TRUE(requests().empty());
}

// Without local methods the request goes on to the service's own JSON-RPC socket, whose storage_admin keeps the
// output's newline.
TEST_F(AdminScripts, ForwardedToTheServiceSocket)
{
    std::string app_dir = dir + "/app";
    ASSERT_EQ(mkdir(app_dir.c_str(), 0700), 0);
    std::string app_sock = app_dir + "/spdk.sock";
    // The child inherits the script variables from SetUp, so the application runs the same script
    // under the same modes.
    pid_t app = fork();
    if (app == 0) {
        execl(QORV_ADMIN_APP, QORV_ADMIN_APP, "-r", app_sock.c_str(), (char *)nullptr);
        _exit(127);
    }
    ASSERT_GT(app, 0);
    bool up = false;
    // Waits about 10 seconds at most (1000 tries, 10 ms apart) for the application to listen. Each
    // try makes a new socket, since one whose connect failed is not reliably usable again.
    for (int i = 0; i < 1000 && !up; i++) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", app_sock.c_str());
        up = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0;
        close(fd);
        if (!up)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The checks in this block are EXPECT, so a failure still reaches the kill and waitpid below
    // and leaves no process behind.
    if (up) {
        rpc_addr = app_sock;
        start(false);
        mode("ok");
        std::string reply;
        EXPECT_EQ(kesthost::nvme_json_rpc(*host, "{\"jsonrpc\": \"2.0\", \"id\": 5, \"method\": \"storage_admin\", "
                                                 "\"params\": {\"protocol\": \"nvme\", \"op\": \"x\"}}",
                                          &reply),
                  0);
        // Forwarding keeps the request's id 5 and the output's newline, where the local method
        // replies with id 1 and without the newline.
        EXPECT_EQ(py_check(reply), R"({"id": 5, "jsonrpc": "2.0", "result": {"output": "ok\n", "status": 0}})")
            << reply;
        // A method the application does not have: its error comes back as the reply.
        EXPECT_EQ(kesthost::nvme_json_rpc(*host, "{\"jsonrpc\": \"2.0\", \"id\": 6, \"method\": \"no_such\"}", &reply), 0);
        EXPECT_NE(py_check(reply).find("-32601"), std::string::npos) << reply;
    }
    kill(app, SIGINT);
    int st = 0;
    waitpid(app, &st, 0);
    // Asserted last, as an assertion before the kill would leave the application running.
    ASSERT_TRUE(up) << "no socket at " << app_sock;
}

} // namespace
