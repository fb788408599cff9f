/*
 * Runs small Python admin scripts through an embedded interpreter and checks the answers, the log
 * text and the effects on the process. Each test writes a script, names it in an environment
 * variable, opens a runner, calls functions by name with a format string for the arguments, and
 * reads values from the parsed JSON answer. The script is imported during open, so the variable
 * must be set before that. Only one runner can be open at a time, so each test closes its own
 * before it ends. Answers are freed separately and may outlive the runner. Failures show up as a
 * null result plus a log line, which the tests capture from stderr.
 */
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <string>

#include <gtest/gtest.h>

#include "foundation/nic_utils.h"

// CPython keeps some allocations past Py_FinalizeEx; only ASan builds call this.
extern "C" const char *__lsan_default_suppressions() { return "leak:libpython3\n"; }

namespace {

// Each test writes its own admin script into a fresh directory and points the runner at it.
class PyRunner : public testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        std::string tmpl = testing::TempDir() + "qorv_py_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    // The variable belongs to the whole process, so it is removed to keep one test's script from
    // reaching the next.
    void TearDown() override { unsetenv("QORV_KEST_ZXK_ADMIN_PATH"); }
    // Calling this again in a test overwrites the same file, and the next open picks up the new
    // body. The temporary stream closes before the path is published.
    void script(const std::string &body)
    {
        std::string path = dir + "/zxk_admin.py";
        std::ofstream(path) << body;
        setenv("QORV_KEST_ZXK_ADMIN_PATH", path.c_str(), 1);
    }
    // Runs fn with stderr (the log in this test) captured.
    template <typename F> std::string logged(F fn)
    {
        // GoogleTest allows one stderr capture at a time, so fn must not call logged itself.
        testing::internal::CaptureStderr();
        fn();
        return testing::internal::GetCapturedStderr();
    }
};

// Counts matches that do not overlap, since the search resumes behind each hit. what must not be
// empty: p would then stop advancing and the loop would not end.
size_t count(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t p = 0; (p = s.find(what, p)) != std::string::npos; p += what.size())
        n++;
    return n;
}

TEST_F(PyRunner, UnsetVariableFailsAtOnce)
{
    // The variable may already be set in the environment the tests were started from.
    unsetenv("QORV_KEST_ZXK_ADMIN_PATH");
    nic_utils *nu = nullptr;
    std::string log = logged([&] { nu = nic_utils_open(); });
    EXPECT_EQ(nu, nullptr);
    EXPECT_NE(log.find("ERR::nic_utils.cc:"), std::string::npos) << log;
    EXPECT_NE(log.find("Unable to locate zxk_admin script"), std::string::npos) << log;
}

TEST_F(PyRunner, MissingScriptFileFailsAndSaysWhy)
{
    setenv("QORV_KEST_ZXK_ADMIN_PATH", (dir + "/absent.py").c_str(), 1);
    nic_utils *nu = nullptr;
    std::string log = logged([&] { nu = nic_utils_open(); });
    EXPECT_EQ(nu, nullptr);
    EXPECT_NE(log.find("absent.py"), std::string::npos) << log;
    // The refusal left nothing open.
    script("def f():\n    return '{}'\n");
    // Since a second runner is refused while one is open, this success proves that the failed open
    // released its claim.
    nu = nic_utils_open();
    ASSERT_NE(nu, nullptr);
    nic_utils_close(nu);
}

TEST_F(PyRunner, ImportOutputLoggedOnceThenOnlyNewText)
{
    script("import json\n"
           "print('loaded admin')\n"
           "def hello(n):\n"
           "    print('call', n)\n"
           "    return json.dumps({'n': n})\n");
    nic_utils *nu = nullptr;
    std::string open_log = logged([&] { nu = nic_utils_open(); });
    ASSERT_NE(nu, nullptr) << open_log;
    EXPECT_NE(open_log.find("INFO::nic_utils.cc:"), std::string::npos) << open_log;
    // The text printed during import must be logged by open, and exactly once.
    EXPECT_EQ(count(open_log, "Library reports: loaded admin\n"), 1u) << open_log;

    nvme_json_t *doc = nullptr;
    // 1 << 40 is 1099511627776, too large for 32 bits, so the value survives only if "l" is
    // carried as 64 bits all the way. The cast matters because a variadic call does not convert
    // the argument to the width that is read.
    std::string call_log = logged([&] { doc = nic_utils_exec(nu, "hello", "l", int64_t(1) << 40); });
    ASSERT_NE(doc, nullptr) << call_log;
    EXPECT_NE(call_log.find("Library reports: call 1099511627776\n"), std::string::npos) << call_log;
    EXPECT_EQ(call_log.find("loaded admin"), std::string::npos) << call_log;
    int64_t n = 0;
    EXPECT_EQ(nvme_json_get_value(doc, "n", &n, sizeof(n)), 0);
    EXPECT_EQ(n, 1ll << 40);
    nic_utils_free_obj(doc);

    // Nothing printed: nothing logged.
    std::string quiet = logged([&] { nic_utils_free_obj(nic_utils_exec(nu, "hello", "l", int64_t(1) << 40)); });
    // hello prints on every call, so exactly one report is expected: the line from this call,
    // without a repeat of the earlier one.
    EXPECT_EQ(count(quiet, "Library reports"), 1u) << quiet;
    nic_utils_close(nu);
}

// The function defined before the raise does not help: an import that ends in an exception makes
// the whole open fail.
TEST_F(PyRunner, RaiseAtImportLogsTracebackAndFails)
{
    script("def ok():\n    return '{}'\n"
           "raise ValueError('broken admin script')\n");
    nic_utils *nu = nullptr;
    std::string log = logged([&] { nu = nic_utils_open(); });
    EXPECT_EQ(nu, nullptr);
    EXPECT_NE(log.find("Library reports: Traceback"), std::string::npos) << log;
    EXPECT_NE(log.find("ValueError: broken admin script"), std::string::npos) << log;
}

// sys.exit raises SystemExit, which has to be handled like any other exception, both during import
// and inside a call. Otherwise it would end the test program.
TEST_F(PyRunner, SystemExitDoesNotEndTheProcess)
{
    script("import sys\nsys.exit(3)\n");
    nic_utils *nu = nullptr;
    std::string log = logged([&] { nu = nic_utils_open(); });
    EXPECT_EQ(nu, nullptr);
    EXPECT_NE(log.find("SystemExit"), std::string::npos) << log;

    script("import sys\n"
           "def leave():\n    sys.exit(0)\n"
           "def ok():\n    return '{\"success\": true}'\n");
    nu = nic_utils_open();
    ASSERT_NE(nu, nullptr);
    // Starts as a non-null marker that is never dereferenced, so the null seen below must come
    // from the call.
    nvme_json_t *doc = reinterpret_cast<nvme_json_t *>(1);
    log = logged([&] { doc = nic_utils_exec(nu, "leave", nullptr); });
    EXPECT_EQ(doc, nullptr);
    EXPECT_NE(log.find("SystemExit"), std::string::npos) << log;
    // The interpreter still answers afterwards.
    doc = nic_utils_exec(nu, "ok", "");
    // The empty format string used here means no arguments, just as the null format does in the
    // call above.
    ASSERT_NE(doc, nullptr);
    nic_utils_free_obj(doc);
    nic_utils_close(nu);
}

TEST_F(PyRunner, ObjectAnswerReadableAfterClose)
{
    script("import json\n"
           "def fw_get_zxk_info(path):\n"
           "    return json.dumps({'success': True, 'valid': False, 'version': 'ZX-1.2.3-long',\n"
           "                       'path': path})\n");
    nic_utils *nu = nic_utils_open();
    ASSERT_NE(nu, nullptr);
    nvme_json_t *doc = nic_utils_exec(nu, "fw_get_zxk_info", "s", "/fw/slot \"2\".bin");
    // Closing before the first read shows that the parsed answer holds nothing owned by the
    // interpreter.
    nic_utils_close(nu);
    ASSERT_NE(doc, nullptr);
    // Both flags start at the opposite of the expected value, so a read that wrote nothing would
    // be noticed.
    uint8_t success = 0, valid = 1;
    // Eight bytes hold seven characters and the terminator, so "ZX-1.2.3-long" is cut to "ZX-1.2."
    // while the read still returns 0.
    char version[8];
    char path[64];
    EXPECT_EQ(nvme_json_get_value(doc, "success", &success, 1), 0);
    EXPECT_EQ(nvme_json_get_value(doc, "valid", &valid, 1), 0);
    EXPECT_EQ(nvme_json_get_value(doc, "version", version, sizeof(version)), 0);
    EXPECT_EQ(nvme_json_get_value(doc, "path", path, sizeof(path)), 0);
    EXPECT_EQ(success, 1);
    EXPECT_EQ(valid, 0);
    EXPECT_STREQ(version, "ZX-1.2.");
    EXPECT_STREQ(path, "/fw/slot \"2\".bin");
    nic_utils_free_obj(doc);
}

TEST_F(PyRunner, TypedArguments)
{
    // probe describes each argument as Python sees it but returns a bare list; wrap puts that list
    // under a key so that paths such as "list[0].type" can reach the entries.
    script("import json\n"
           "def probe(*args):\n"
           "    return json.dumps([{'type': type(a).__name__, 'value': a} for a in args])\n"
           "def wrap(*args):\n"
           "    return json.dumps({'list': json.loads(probe(*args))})\n"
           "def types(p, b):\n"
           "    return json.dumps({'p': type(p).__name__, 'b_is_true': b is True, 'n': len(p)})\n");
    nic_utils *nu = nic_utils_open();
    ASSERT_NE(nu, nullptr);
    // "b" must arrive as a real Python bool and not as the int 1, which is why the script tests
    // with "is True". The path has 11 characters, the length checked below.
    nvme_json_t *doc = nic_utils_exec(nu, "types", "sb", "/tmp/fw.bin", 1);
    ASSERT_NE(doc, nullptr);
    char p[8];
    uint8_t is_true = 0;
    int32_t n = 0;
    EXPECT_EQ(nvme_json_get_value(doc, "p", p, sizeof(p)), 0);
    EXPECT_STREQ(p, "str");
    EXPECT_EQ(nvme_json_get_value(doc, "b_is_true", &is_true, 1), 0);
    EXPECT_EQ(is_true, 1);
    EXPECT_EQ(nvme_json_get_value(doc, "n", &n, sizeof(n)), 0);
    EXPECT_EQ(n, 11);
    nic_utils_free_obj(doc);

    // One format letter per argument, in order: a negative 64-bit integer, a false bool and a
    // string.
    doc = nic_utils_exec(nu, "wrap", "lbs", int64_t(-5), 0, "x");
    ASSERT_NE(doc, nullptr);
    char t[8];
    int64_t v = 0;
    uint8_t f = 1;
    EXPECT_EQ(nvme_json_get_value(doc, "list[0].type", t, sizeof(t)), 0);
    EXPECT_STREQ(t, "int");
    EXPECT_EQ(nvme_json_get_value(doc, "list[0].value", &v, sizeof(v)), 0);
    EXPECT_EQ(v, -5);
    EXPECT_EQ(nvme_json_get_value(doc, "list[1].type", t, sizeof(t)), 0);
    EXPECT_STREQ(t, "bool");
    EXPECT_EQ(nvme_json_get_value(doc, "list[1].value", &f, 1), 0);
    EXPECT_EQ(f, 0);
    EXPECT_EQ(nvme_json_get_value(doc, "list[2].type", t, sizeof(t)), 0);
    EXPECT_STREQ(t, "str");
    nic_utils_free_obj(doc);

    // An unknown format letter is refused with a null result and named in the log.
    std::string log = logged([&] { EXPECT_EQ(nic_utils_exec(nu, "probe", "x", 0), nullptr); });
    EXPECT_NE(log.find("Unknown argument type x"), std::string::npos) << log;
    // Positions count from 0: "l" is at 0, so the null string for "s" is reported at position 1.
    log = logged([&] { EXPECT_EQ(nic_utils_exec(nu, "probe", "ls", int64_t(1), (const char *)nullptr), nullptr); });
    EXPECT_NE(log.find("Failed to apply argument of type s at position 1"), std::string::npos) << log;
    nic_utils_close(nu);
}

TEST_F(PyRunner, WrongAnswersGiveNoResult)
{
    // A function must return a str that holds JSON. Even the dict from mapping is refused, because
    // the runner does not serialise it.
    script("def none():\n    return None\n"
           "def number():\n    return 5\n"
           "def mapping():\n    return {'success': True}\n"
           "def prose():\n    return 'not json at all'\n"
           "def empty():\n    return ''\n"
           "def boom():\n    raise RuntimeError('script failure')\n"
           "not_callable = 3\n");
    nic_utils *nu = nic_utils_open();
    ASSERT_NE(nu, nullptr);
    // Each reason is a fragment of the expected log. not_callable exists as a name, so its lookup
    // succeeds and the failure comes from the call, as a TypeError.
    struct {
        const char *func;
        const char *why;
    } cases[] = {
        {"none", "returned NoneType"},
        {"number", "returned int"},
        {"mapping", "returned dict"},
        {"prose", "Failed to parse python output, step 1"},
        {"empty", "Failed to parse python output, step 1"},
        {"boom", "RuntimeError: script failure"},
        {"missing", "Function 'missing' not found"},
        {"not_callable", "TypeError"},
    };
    // All cases share one runner, so a failed call must also leave it fit for the next one.
    for (auto &c : cases) {
        SCOPED_TRACE(c.func);
        nvme_json_t *doc = reinterpret_cast<nvme_json_t *>(1);
        std::string log = logged([&] { doc = nic_utils_exec(nu, c.func, nullptr); });
        EXPECT_EQ(doc, nullptr);
        EXPECT_NE(log.find(c.why), std::string::npos) << log;
    }
    nic_utils_close(nu);
}

TEST_F(PyRunner, OneRunnerAtATimeAndReopenAfterClose)
{
    script("import json\ncounter = 0\n"
           "def bump():\n    global counter\n    counter += 1\n    return json.dumps({'c': counter})\n");
    nic_utils *a = nic_utils_open();
    ASSERT_NE(a, nullptr);
    std::string log = logged([&] { EXPECT_EQ(nic_utils_open(), nullptr); });
    EXPECT_NE(log.find("already open"), std::string::npos) << log;
    // Raises the counter to 1 in the first interpreter, and also shows that the refused second
    // open did not disturb the first runner.
    nic_utils_free_obj(nic_utils_exec(a, "bump", nullptr));
    nic_utils_close(a);

    // A fresh interpreter: the script's state starts over.
    nic_utils *b = nic_utils_open();
    ASSERT_NE(b, nullptr);
    nvme_json_t *doc = nic_utils_exec(b, "bump", nullptr);
    ASSERT_NE(doc, nullptr);
    int32_t c = 0;
    EXPECT_EQ(nvme_json_get_value(doc, "c", &c, sizeof(c)), 0);
    // State kept from the first runner would give 2 here.
    EXPECT_EQ(c, 1);
    nic_utils_free_obj(doc);
    nic_utils_close(b);
}

// Does nothing when called; the test only compares its address to see whether the SIGTERM handler
// was replaced.
void on_term(int) {}

// The interpreter takes the process environment: an admin script may import what PYTHONPATH names.
TEST_F(PyRunner, HonoursPythonPath)
{
    std::string lib = dir + "/site";
    ASSERT_EQ(mkdir(lib.c_str(), 0700), 0);
    std::ofstream(lib + "/operator_helpers.py") << "ANSWER = '{\"from\": \"pythonpath\"}'\n";
    script("import operator_helpers\n"
           "def get():\n    return operator_helpers.ANSWER\n");
    setenv("PYTHONPATH", lib.c_str(), 1);
    nic_utils *nu = nic_utils_open();
    // The import has already happened inside open, so the variable is no longer needed. It is
    // removed before the assertion, which could leave the test early and pass the setting on to
    // later tests.
    unsetenv("PYTHONPATH");
    ASSERT_NE(nu, nullptr);
    nvme_json_t *doc = nic_utils_exec(nu, "get", nullptr);
    nic_utils_close(nu);
    ASSERT_NE(doc, nullptr);
    char from[16];
    EXPECT_EQ(nvme_json_get_value(doc, "from", from, sizeof(from)), 0);
    EXPECT_STREQ(from, "pythonpath");
    nic_utils_free_obj(doc);
}

TEST_F(PyRunner, LeavesProcessSignalsAlone)
{
    // SIGTERM gets a handler of its own, so that a reset to the default would be noticed as well
    // as a replacement.
    struct sigaction term = {};
    term.sa_handler = on_term;
    sigemptyset(&term.sa_mask);
    ASSERT_EQ(sigaction(SIGTERM, &term, nullptr), 0);
    // sigaction with a null new action only reports the current handler and changes nothing.
    auto handler = [](int sig) {
        struct sigaction now;
        sigaction(sig, nullptr, &now);
        return now.sa_handler;
    };
    // SIGINT and SIGPIPE are compared with what they were before the interpreter started, because
    // CPython by default installs its own SIGINT handler and ignores SIGPIPE.
    auto int_before = handler(SIGINT), pipe_before = handler(SIGPIPE);
    // subprocess imports signal; a script may set handlers of its own too.
    script("import subprocess, signal\n"
           "def grab():\n"
           "    signal.signal(signal.SIGINT, lambda s, f: None)\n"
           "    signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
           "    signal.signal(signal.SIGPIPE, signal.SIG_IGN)\n"
           "    return '{}'\n");
    nic_utils *nu = nic_utils_open();
    ASSERT_NE(nu, nullptr);
    EXPECT_EQ(handler(SIGINT), int_before) << "the interpreter took SIGINT";
    EXPECT_EQ(handler(SIGPIPE), pipe_before);
    EXPECT_EQ(handler(SIGTERM), on_term);
    // The script's signal.signal calls must succeed, or there would be no answer, and yet the
    // handlers of the process must stay as they were.
    nvme_json_t *doc = nic_utils_exec(nu, "grab", nullptr);
    ASSERT_NE(doc, nullptr);
    nic_utils_free_obj(doc);
    EXPECT_EQ(handler(SIGINT), int_before);
    EXPECT_EQ(handler(SIGPIPE), pipe_before);
    EXPECT_EQ(handler(SIGTERM), on_term);
    nic_utils_close(nu);
    // Checked again after close, since shutting down an interpreter can also reset signal
    // handlers.
    EXPECT_EQ(handler(SIGINT), int_before);
    EXPECT_EQ(handler(SIGPIPE), pipe_before);
    EXPECT_EQ(handler(SIGTERM), on_term);
    // Handlers belong to the whole process, so the default is put back for the tests that follow.
    signal(SIGTERM, SIG_DFL);
}

} // namespace
