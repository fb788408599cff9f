// JSON reader: tokenizer, file reading, lookups, decoders and identifier helpers.
#include <Python.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/nvme_json.h"

namespace {

using ::testing::HasSubstr;

struct parsed {
    // Number of values on success, otherwise -1 for invalid text, -2 for text that ends too early
    // or -3 for nesting that is too deep.
    ssize_t rc;
    std::string text;   // decoded text buffer (kept alive for values)
    std::vector<nvme_json_val> vals;
    // Offset in text where the parser stopped, past any whitespace that follows the value.
    size_t consumed;
};

// Parses twice: the first pass stores nothing and gives the count that sizes vals, the second
// fills it. When the first pass fails, vals stays empty and its code is kept.
parsed parse(const std::string &in, uint32_t flags = NVME_JSON_PARSE_FLAG_DECODE_IN_PLACE)
{
    parsed p;
    p.text = in;
    void *end = nullptr;
    // Bit 0, decoding in place, is masked out here because the second pass has to read the same
    // text again with its escapes intact.
    ssize_t n = nvme_json_parse(p.text.data(), p.text.size(), nullptr, 0, &end, flags & ~1u);
    p.rc = n;
    if (n > 0) {
        p.vals.resize((size_t)n);
        p.rc = nvme_json_parse(p.text.data(), p.text.size(), p.vals.data(), p.vals.size(), &end, flags);
    }
    p.consumed = (size_t)(static_cast<char *>(end) - p.text.data());
    return p;
}

// Each level yields a begin and an end value, so depth 64 gives the 128 values expected below.
std::string nest(int depth)
{
    return std::string((size_t)depth, '[') + std::string((size_t)depth, ']');
}

// Separates text that more input could complete (-2) from text that is already wrong (-1). "[1,"
// may still go on, while "[1,]" can't be mended. An unclosed comment also counts as incomplete,
// and a line comment needs its line break.
TEST(JsonParse, ResultCodes)
{
    struct tc {
        std::string text;
        uint32_t flags;
        // Counts include begin, end and name values, and repeated names are kept: {"a":1,"a":2}
        // has begin, two names, two numbers and end, which makes 6.
        ssize_t rc;
    } cases[] = {
        {"", 0, -2},
        {"   ", 0, -2},
        {"[1,", 0, -2},
        {"{\"a\":", 0, -2},
        {"\"abc", 0, -2},
        {"tru", 0, -2},
        {"1.", 0, -2},
        {"1e", 0, -2},
        {"-", 0, -2},
        {"[1,]", 0, -1},
        {"[1 2]", 0, -1},
        {"{\"a\" 1}", 0, -1},
        {"{\"a\":1,}", 0, -1},
        {"{,}", 0, -1},
        {"{1:2}", 0, -1},
        {"[01]", 0, -1},
        {"[-0x1]", 0, -1},
        {"-0x1", 0, -1},
        {"[0x]", 0, -1},
        {"[0xg]", 0, -1},
        {"[+1]", 0, -1},
        {"[.5]", 0, -1},
        {"[1.e3]", 0, -1},
        {"[nul]", 0, -1},
        {"[True]", 0, -1},
        {"0x1F", 0, 1},
        {"0X1f", 0, 1},
        {"[0x1E, 1, -2.5e+3, true, false, null]", 0, 8},
        {"{\"a\":1,\"a\":2}", 0, 6},
        {"[]", 0, 2},
        {"{}", 0, 2},
        {nest(64), 0, 128},
        {nest(65), 0, -3},
        {"/* c */ {\"a\":1} // trailing\n", NVME_JSON_PARSE_FLAG_ALLOW_COMMENTS, 4},
        {"/* c */ {\"a\":1}", 0, -1},
        {"{\"a\": /* inside */ 1 // x\n}", NVME_JSON_PARSE_FLAG_ALLOW_COMMENTS, 4},
        {"{\"a\":1} // no line break", NVME_JSON_PARSE_FLAG_ALLOW_COMMENTS, -2},
        {"{\"a\":1} /* open", NVME_JSON_PARSE_FLAG_ALLOW_COMMENTS, -2},
        {"{\"a\":1} /", NVME_JSON_PARSE_FLAG_ALLOW_COMMENTS, -2},
        {"[1 /x]", NVME_JSON_PARSE_FLAG_ALLOW_COMMENTS, -1},
        {"\"\\u0000\"", 0, 1},
        {"\"\\ud83d\\ude00\"", 0, 1},
        {"\"\\udc00\"", 0, -1},
        {"\"\\ud83dx\"", 0, -1},
        {"\"\\ud83d\\u0041\"", 0, -1},
        {"\"\\ud83d", 0, -2},
        {"\"\\u12", 0, -2},
        {"\"\\u12g4\"", 0, -1},
        {"\"\\q\"", 0, -1},
        {"\"a\x01\"", 0, -1},
        {"\"\xc0\xaf\"", 0, -1},
        {"\"\xe0\x80\xaf\"", 0, -1},
        {"\"\xed\xa0\x80\"", 0, -1},
        {"\"\xf4\x90\x80\x80\"", 0, -1},
        {"\"\xff\"", 0, -1},
        {"\"\xe2\x82", 0, -2},
        {"\"\xe2\x28\xa1\"", 0, -1},
    };
    for (const auto &c : cases) {
        // Decoding is added for every case, so the flags in the table decide only whether comments
        // are allowed.
        parsed p = parse(c.text, c.flags | NVME_JSON_PARSE_FLAG_DECODE_IN_PLACE);
        EXPECT_EQ(p.rc, c.rc) << "text: " << c.text;
    }
}

TEST(JsonParse, StopsAfterTopLevelValue)
{
    // At the top level a number ends where its grammar ends: "0" is a full value and "1" is left
    // unread. Inside an array the same digits are an error, as "[01]" above shows.
    parsed p = parse("01");
    EXPECT_EQ(p.rc, 1);
    EXPECT_EQ(p.consumed, 1u);
    p = parse("{\"a\":1}  \n  garbage");
    EXPECT_EQ(p.rc, 4);
    EXPECT_EQ(p.text.substr(p.consumed), "garbage");
}

TEST(JsonParse, ValueLayout)
{
    parsed p = parse("[1,[2],{\"k\":\"v\"}]");
    ASSERT_EQ(p.rc, 10);
    const uint32_t types[] = {NVME_JSON_VAL_ARRAY_BEGIN, NVME_JSON_VAL_NUMBER,       NVME_JSON_VAL_ARRAY_BEGIN,
                              NVME_JSON_VAL_NUMBER,      NVME_JSON_VAL_ARRAY_END,    NVME_JSON_VAL_OBJECT_BEGIN,
                              NVME_JSON_VAL_NAME,        NVME_JSON_VAL_STRING,       NVME_JSON_VAL_OBJECT_END,
                              NVME_JSON_VAL_ARRAY_END};
    // The length of a begin value is the number of values between it and its end, so the end sits
    // at begin + len + 1. The outer array has 0 + 8 + 1 = 9 and the object 5 + 2 + 1 = 8. For the
    // others it is the length in characters.
    const uint32_t lens[] = {8, 1, 1, 1, 1, 2, 1, 1, 1, 1};
    for (size_t i = 0; i < 10; i++) {
        EXPECT_EQ(p.vals[i].type, types[i]) << i;
        EXPECT_EQ(p.vals[i].len, lens[i]) << i;
    }
    EXPECT_EQ(p.vals[6].start[0], 'k');
}

TEST(JsonParse, CapacityBoundsStores)
{
    std::string text = "[1,2,3,4]";
    nvme_json_val vals[4];
    // The fill pattern makes a write past the given capacity visible: slot 2 must still read
    // 0xabababab after a parse limited to two slots.
    memset(vals, 0xab, sizeof(vals));
    // The count is the full one; only the first two are stored.
    EXPECT_EQ(nvme_json_parse(text.data(), text.size(), vals, 2, nullptr, 0), 6);
    EXPECT_EQ(vals[1].type, (uint32_t)NVME_JSON_VAL_NUMBER);
    EXPECT_EQ(vals[2].len, 0xababababu);
}

TEST(JsonParse, DecodesStringsInPlace)
{
    struct tc {
        std::string text;
        std::string decoded;
    } cases[] = {
        {"\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"", std::string("a\"b\\c/d\b\f\n\r\t")},
        {"\"\\u0041\\u00e9\\u20ac\"", "A\xc3\xa9\xe2\x82\xac"},
        {"\"\\ud83d\\ude00!\"", "\xf0\x9f\x98\x80!"},
        {"\"\\u0000x\"", std::string("\0x", 2)},
        {"\"caf\xc3\xa9\"", "caf\xc3\xa9"},
    };
    for (const auto &c : cases) {
        // Counting without decoding already gives the decoded length.
        std::string copy = c.text;
        // Without the decode flag the length is already that of the decoded string, yet the text
        // must stay as it was.
        nvme_json_val v;
        ASSERT_EQ(nvme_json_parse(copy.data(), copy.size(), &v, 1, nullptr, 0), 1);
        EXPECT_EQ(v.len, c.decoded.size()) << c.text;
        EXPECT_EQ(copy, c.text);
        parsed p = parse(c.text);
        ASSERT_EQ(p.rc, 1) << c.text;
        EXPECT_EQ(std::string(p.vals[0].start, p.vals[0].len), c.decoded);
    }
}

// Python's json module as the reference for strict JSON texts.
class PythonJson : public ::testing::Test {
protected:
    // python_loads needs a running interpreter, so it can be called only from tests of this suite.
    static void SetUpTestSuite() { Py_Initialize(); }
    static void TearDownTestSuite() { Py_Finalize(); }

    // 1 and the UTF-8 of a string result (or "") when Python accepts the text, 0 when it refuses.
    static int python_loads(const std::string &text, std::string *str_utf8)
    {
        PyObject *mod = PyImport_ImportModule("json");
        PyObject *loads = PyObject_GetAttrString(mod, "loads");
        // The text goes in as bytes, not as a Python string, so that malformed UTF-8 reaches
        // json.loads and is judged there.
        PyObject *arg = PyBytes_FromStringAndSize(text.data(), (Py_ssize_t)text.size());
        PyObject *res = PyObject_CallFunctionObjArgs(loads, arg, nullptr);
        int ok = res != nullptr;
        str_utf8->clear();
        if (res && PyUnicode_Check(res)) {
            Py_ssize_t n = 0;
            // A Python string can hold a lone surrogate, which has no UTF-8 form. The conversion
            // then returns null and the text counts as refused, in line with the parser's -1. The
            // returned pointer belongs to res, so the bytes are copied before res is released.
            const char *u = PyUnicode_AsUTF8AndSize(res, &n);
            if (u)
                str_utf8->assign(u, (size_t)n);
            else
                ok = 0;
        }
        // A refused text leaves an exception pending, which would disturb the next call into
        // Python.
        PyErr_Clear();
        // The X variants accept null, which res is whenever Python refused the text.
        Py_XDECREF(res);
        Py_XDECREF(arg);
        Py_XDECREF(loads);
        Py_XDECREF(mod);
        return ok;
    }
};

TEST_F(PythonJson, AgreesOnStrictTexts)
{
    const std::string texts[] = {
        "{\"a\": [1, 2.5, -3e-2, true, false, null], \"b\": {\"c\": \"d\"}}",
        "[1,]",
        "[01]",
        "[1e5, 1E+5, 0.0, -0]",
        "\"\\u00e9\\ud83d\\ude00\"",
        "\"\\u0000\"",
        "\"caf\xc3\xa9\"",
        "\"\xc0\xaf\"",
        "\"\xed\xa0\x80\"",
        "\"tab\there\"",
        "\"\\x41\"",
        "{\"a\" 1}",
        "[[[[]]]]",
        "[\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"]",
        "{\"\xe2\x82\xac\": \"\\u20AC\"}",
        "-",
        "[1.]",
        "[.1]",
        "[1e]",
        "\"unterminated",
    };
    for (const auto &t : texts) {
        std::string py_str;
        int py_ok = python_loads(t, &py_str);
        parsed p = parse(t);
        // Python judges the whole text but the parser stops after one value, so only whitespace
        // may remain. A top-level "01" would give rc 1 with "1" left over and thus count as
        // refused.
        bool ours = p.rc > 0 && p.text.find_first_not_of(" \t\r\n", p.consumed) == std::string::npos;
        EXPECT_EQ(ours, py_ok == 1) << t;
        // Decoded contents are compared for top-level strings; for other values only acceptance
        // is.
        if (ours && py_ok && p.vals[0].type == NVME_JSON_VAL_STRING) {
            EXPECT_EQ(std::string(p.vals[0].start, p.vals[0].len), py_str) << t;
        }
    }
}

// A document parsed from text, closed on scope exit.
struct doc {
    nvme_json_t d{};
    explicit doc(const std::string &text)
    {
        size_t n = text.size();
        // One extra byte holds the terminator, which is not part of the length given to the
        // parser.
        d.text = static_cast<char *>(malloc(n + 1));
        memcpy(d.text, text.data(), n);
        d.text[n] = '\0';
        // The counting pass allows comments but does not decode, since the text is read once more
        // below.
        ssize_t cnt = nvme_json_parse(d.text, n, nullptr, 0, nullptr, NVME_JSON_PARSE_FLAG_ALLOW_COMMENTS);
        EXPECT_GT(cnt, 0) << text;
        // A constructor can't return a failure, so the expectation above records it and the
        // document is left without values.
        if (cnt <= 0)
            return;
        d.values = static_cast<nvme_json_val *>(calloc((size_t)cnt, sizeof(nvme_json_val)));
        // 3 sets both flags, comments and decoding in place, so string values point at decoded
        // bytes in d.text.
        d.count = (size_t)nvme_json_parse(d.text, n, d.values, (size_t)cnt, nullptr, 3);
    }
    ~doc() { nvme_json_config_close(&d); }
};

// Shared input for the lookup tests. Its numbers lie on both sides of the integer limits, "first"
// occurs twice, "deep" exists at two levels, and "arr" mixes numbers with objects.
const char *k_doc = R"({
  "h1": 0x1F, "h2": 0X1f, "h3": 0x1E,
  "e": 1e3, "f": 1.0, "g": 1.5, "k": 100e-2, "neg": -5,
  "u16": 65535, "n16": -32767, "m16": -32768,
  "b19": 1.9, "bn": -127, "bm": -128, "b256": 256, "b255": 255,
  "big": 4294967295, "big1": 4294967296, "i64": -9223372036854775807,
  "s": "abcdef", "t": true, "fa": false, "z": null,
  "arr": [1, {"x": 1}, 2, {"x": 2}],
  "backends": [{"name": "b0", "paths": [{"addr": "a"}]}, {"name": "b1"}, {"paths": [{"addr": "c"}]}],
  "first": {"v": 1}, "first": {"v": 2},
  "nested": {"inner": {"deep": 7}, "deep": 8}
})";

TEST(JsonLookup, GetValueBySize)
{
    doc d(k_doc);
    struct tc {
        // An index counts only the objects of an array: arr[1].x finds {"x": 2}, and arr[3] fails
        // although arr has four elements. The first of two equal names wins, a name is not
        // searched for in deeper levels, stray dots are skipped and an index on a plain number is
        // ignored.
        const char *path;
        // Width of the target integer in bytes. A one-byte read stops at the end of the leading
        // integer, so 1.9 and 1e3 both give 1. The wider reads take the exact value and need it
        // whole: 100e-2 gives 1 while 1.5 fails.
        size_t size;
        int rc;
        // One width serves signed and unsigned targets: two bytes accept 65535 as well as -32767,
        // stored as 0x8001. The lowest signed value, such as -32768 or -128, is refused.
        uint64_t value;   // compared over size bytes
    } cases[] = {
        {"h1", 4, 0, 31},
        {"h2", 4, 0, 31},
        {"h3", 4, 0, 30},
        {"e", 4, 0, 1000},
        {"f", 4, 0, 1},
        {"g", 4, -1, 0},
        {"k", 4, 0, 1},
        {"neg", 4, 0, 0xfffffffb},
        {"u16", 2, 0, 0xffff},
        {"n16", 2, 0, 0x8001},
        {"m16", 2, -1, 0},
        {"b19", 1, 0, 1},
        {"bn", 1, 0, 0x81},
        {"bm", 1, -1, 0},
        {"b256", 1, -1, 0},
        {"b255", 1, 0, 255},
        {"h1", 1, 0, 31},
        {"e", 1, 0, 1},
        {"big", 4, 0, 0xffffffff},
        {"big1", 4, -1, 0},
        {"big1", 8, 0, 4294967296ull},
        {"i64", 8, 0, 0x8000000000000001ull},
        {"t", 4, 0, 1},
        {"fa", 1, 0, 0},
        {"z", 4, -1, 0},
        {"arr", 4, -1, 0},
        {"nested", 4, -1, 0},
        {"missing", 4, -1, 0},
        {"h1", 3, -1, 0},
        {"arr[1].x", 4, 0, 2},
        {"arr[3].x", 4, -1, 0},
        {"arr[-1].x", 4, -1, 0},
        {"first.v", 4, 0, 1},
        {"nested.deep", 4, 0, 8},
        {"nested.inner.deep", 4, 0, 7},
        {"deep", 4, -1, 0},
        {"..nested..inner.deep.", 4, 0, 7},
        {"nested.inner.deep[3]", 4, 0, 7},
    };
    for (const auto &c : cases) {
        uint64_t out = 0;
        int rc = nvme_json_get_value(&d.d, c.path, &out, c.size);
        EXPECT_EQ(rc, c.rc) << c.path << " size " << c.size;
        if (rc == 0 && c.rc == 0) {
            // Size 8 is handled apart because shifting a 64-bit value by 64 is undefined. For size
            // 2 the mask is (1 << 16) - 1 = 0xffff.
            uint64_t mask = c.size == 8 ? ~0ull : (1ull << (8 * c.size)) - 1;
            EXPECT_EQ(out & mask, c.value) << c.path;
        }
    }
}

TEST(JsonLookup, BooleanWritesOneByte)
{
    doc d(k_doc);
    // A preset pattern shows how much is written: only the lowest byte changes, whatever size was
    // passed. A caller with a wider variable must clear it first, as the table test above does.
    uint32_t out = 0xaaaaaaaa;
    ASSERT_EQ(nvme_json_get_value(&d.d, "t", &out, sizeof(out)), 0);
    EXPECT_EQ(out, 0xaaaaaa01u);
}

TEST(JsonLookup, WrongIntegerSizeIsReported)
{
    doc d(k_doc);
    uint8_t buf[3];
    // The return value is -1 for other failures too, so the message is what identifies a bad size.
    testing::internal::CaptureStderr();
    EXPECT_EQ(nvme_json_get_value(&d.d, "h1", buf, 3), -1);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Wrong size 3 for integer value"));
}

TEST(JsonLookup, Strings)
{
    doc d(k_doc);
    char buf[16];
    memset(buf, 'x', sizeof(buf));
    // The size includes the terminator: 4 bytes hold "abc" and a zero byte. Cutting the string
    // short still counts as success, and the byte after the given size is untouched.
    ASSERT_EQ(nvme_json_get_value(&d.d, "s", buf, 4), 0);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(buf[4], 'x');
    ASSERT_EQ(nvme_json_get_value(&d.d, "backends[2].paths[0].addr", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "c");
    ASSERT_EQ(nvme_json_get_value(&d.d, "backends[1].name", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "b1");
    buf[0] = 'q';
    // Size 0 leaves no room even for a terminator, so the call fails without writing; numbers and
    // booleans are refused in the same way.
    EXPECT_EQ(nvme_json_get_value(&d.d, "s", buf, 0), -1);
    EXPECT_EQ(buf[0], 'q');
    EXPECT_EQ(nvme_json_get_value(&d.d, "h1", buf, 0), -1);
    EXPECT_EQ(nvme_json_get_value(&d.d, "t", buf, 0), -1);
}

TEST(JsonLookup, ArraySizeAndObjects)
{
    doc d(k_doc);
    EXPECT_EQ(nvme_json_get_array_size(&d.d, "backends"), 3);
    // Objects alone are counted: arr has four elements, two of them objects. The -1 results below
    // cover a missing name as well as a value that is not an array.
    EXPECT_EQ(nvme_json_get_array_size(&d.d, "arr"), 2);
    EXPECT_EQ(nvme_json_get_array_size(&d.d, "backends[0].paths"), 1);
    EXPECT_EQ(nvme_json_get_array_size(&d.d, "backends[1].paths"), -1);
    EXPECT_EQ(nvme_json_get_array_size(&d.d, "backends[3].paths"), -1);
    EXPECT_EQ(nvme_json_get_array_size(&d.d, "z"), -1);
    EXPECT_EQ(nvme_json_get_array_size(&d.d, "s"), -1);
    EXPECT_EQ(nvme_json_get_array_size(&d.d, "nope"), -1);

    // The result is an index into values. An array element gives the position of its object begin,
    // while a named object gives the position of its name.
    int pos = nvme_json_get_obj(&d.d, "backends[2]");
    ASSERT_GT(pos, 0);
    EXPECT_EQ(d.d.values[pos].type, (uint32_t)NVME_JSON_VAL_OBJECT_BEGIN);
    int name_pos = nvme_json_get_obj(&d.d, "nested.inner");
    ASSERT_GT(name_pos, 0);
    EXPECT_EQ(d.d.values[name_pos].type, (uint32_t)NVME_JSON_VAL_NAME);
    uint32_t v = 0;
    // Both kinds of position work as a start: here it is a name, and further down the begin of
    // backends[1]. The search stays within that object, so "deep" is 7 and not the outer 8.
    EXPECT_EQ(nvme_json_get_obj_value(&d.d, name_pos, "deep", &v, sizeof(v)), 0);
    EXPECT_EQ(v, 7u);
    char buf[8];
    EXPECT_EQ(nvme_json_get_obj_value(&d.d, nvme_json_get_obj(&d.d, "backends[1]"), "name", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "b1");
    // Positions outside the values, -1 and count, are refused, so a failed nvme_json_get_obj
    // result can be passed on without a check.
    EXPECT_EQ(nvme_json_get_obj_value(&d.d, -1, "name", buf, sizeof(buf)), -1);
    EXPECT_EQ(nvme_json_get_obj_value(&d.d, (int)d.d.count, "name", buf, sizeof(buf)), -1);
    EXPECT_EQ(nvme_json_get_obj(&d.d, "z"), -1);
    EXPECT_EQ(nvme_json_get_obj(&d.d, "backends[9]"), -1);
}

TEST(JsonLookup, Verify)
{
    doc d(k_doc);
    // A mismatch gives -22 and an absent value -1, so callers can tell the two apart. The lte
    // variant accepts equality: 30 passes against 30, 31 does not.
    EXPECT_EQ(nvme_json_verify_value(&d.d, "h1", 31), 0);
    EXPECT_EQ(nvme_json_verify_value(&d.d, "h1", 30), -22);
    EXPECT_EQ(nvme_json_verify_value(&d.d, "missing", 30), -1);
    EXPECT_EQ(nvme_json_verify_lte_value(&d.d, "h3", 30), 0);
    EXPECT_EQ(nvme_json_verify_lte_value(&d.d, "h1", 30), -22);
}

TEST(JsonLookup, RootNotAnObject)
{
    // The element does have an "a", but names are looked up from a root object only, so an array
    // at the root fails. A zeroed document without values fails the same way.
    doc d("[{\"a\":1}]");
    uint32_t v;
    EXPECT_EQ(nvme_json_get_value(&d.d, "a", &v, sizeof(v)), -1);
    nvme_json_t empty{};
    EXPECT_EQ(nvme_json_get_value(&empty, "a", &v, sizeof(v)), -1);
    EXPECT_EQ(nvme_json_get_array_size(&empty, "a"), -1);
}

TEST(JsonPath, Parse)
{
    struct tc {
        // A name may have 63 characters but not 64. Empty segments are dropped, and a path with
        // nothing else is refused. Whitespace is refused too, and a closing bracket must be
        // followed by a dot or the end, which rules out "a[1]b".
        std::string path;
        // A negative index in the path, as in a[-3], is parsed but treated as no index.
        std::vector<std::pair<std::string, int>> segs;   // index -1: none
        bool ok;
    } cases[] = {
        {"a.b[2].c", {{"a", -1}, {"b", 2}, {"c", -1}}, true},
        {"..a...b..", {{"a", -1}, {"b", -1}}, true},
        {"a[-3]", {{"a", -1}}, true},
        {"", {}, false},
        {"...", {}, false},
        {"a b", {}, false},
        {"a\tb", {}, false},
        {"a[x]", {}, false},
        {"a[1", {}, false},
        {"a[1]b", {}, false},
        {std::string(63, 'n'), {{std::string(63, 'n'), -1}}, true},
        {std::string(64, 'n'), {}, false},
        {std::string(1023, 'a'), {}, false},
        {std::string(1024, '.'), {}, false},
    };
    for (const auto &c : cases) {
        json_path_node *head = nvme_json_parse_path(c.path.c_str());
        EXPECT_EQ(head != nullptr, c.ok) << c.path;
        size_t i = 0;
        json_path_node *prev = nullptr;
        for (json_path_node *n = head; n; n = n->next, i++) {
            // Stops before segs is read past its end if the list is longer than expected.
            ASSERT_LT(i, c.segs.size());
            EXPECT_EQ(n->name, c.segs[i].first);
            EXPECT_EQ(n->no_index, c.segs[i].second < 0);
            if (c.segs[i].second >= 0) {
                EXPECT_EQ(n->index, c.segs[i].second);
            }
            // The list is linked both ways; the head has a null prev.
            EXPECT_EQ(n->prev, prev);
            prev = n;
        }
        if (c.ok) {
            EXPECT_EQ(i, c.segs.size()) << c.path;
        }
        // Refused paths arrive here as null, so the function has to accept that.
        nvme_json_free_path(head);
    }
}

// Wraps a literal without copying it. The cast is needed because start is not const; the text is
// only meant to be read.
nvme_json_val number(const char *text)
{
    return nvme_json_val{const_cast<char *>(text), (uint32_t)strlen(text), NVME_JSON_VAL_NUMBER};
}

TEST(JsonNumber, Split)
{
    struct tc {
        const char *text;
        int rc;
        bool negative;
        // The value is significand times ten to the exponent. Trailing zeros of a fraction are
        // dropped, so 12.50 becomes 125 and -1. Positive exponents are multiplied in while the
        // result fits 64 bits: 1e30 stops at 10^19 and leaves exponent 11.
        uint64_t sig;
        // A fraction digit lowers the exponent by one. 1e-9223372036854775808 therefore just fits,
        // while 1.5 with the same exponent falls below INT64_MIN and gives -34. A zero significand
        // has exponent 0.
        int64_t exp;
    } cases[] = {
        {"0", 0, false, 0, 0},
        {"-0", 0, true, 0, 0},
        {"0.000", 0, false, 0, 0},
        {"1.0", 0, false, 1, 0},
        {"1.5", 0, false, 15, -1},
        {"100e-2", 0, false, 1, 0},
        {"1e3", 0, false, 1000, 0},
        {"12.50", 0, false, 125, -1},
        {"-2.5e+3", 0, true, 2500, 0},
        {"0x1F", 0, false, 31, 0},
        {"0XfFfFfFfFfFfFfFfF", 0, false, UINT64_MAX, 0},
        {"0x10000000000000000", -34, false, 0, 0},
        {"18446744073709551615", 0, false, UINT64_MAX, 0},
        {"18446744073709551616", -34, false, 0, 0},
        {"1e30", 0, false, 10000000000000000000ull, 11},
        {"0e9223372036854775807", 0, false, 0, 0},
        {"1e9223372036854775808", -34, false, 0, 0},
        {"1e-9223372036854775808", 0, false, 1, INT64_MIN},
        {"1e-9223372036854775809", -34, false, 0, 0},
        {"1.5e-9223372036854775808", -34, false, 0, 0},
        {"", -22, false, 0, 0},
    };
    for (const auto &c : cases) {
        nvme_json_val v = number(c.text);
        nvme_json_number n{};
        int rc = nvme_json_number_split(&v, &n);
        EXPECT_EQ(rc, c.rc) << c.text;
        if (rc == 0 && c.rc == 0) {
            EXPECT_EQ(n.negative, c.negative) << c.text;
            EXPECT_EQ(n.significand, c.sig) << c.text;
            EXPECT_EQ(n.exponent, c.exp) << c.text;
        }
    }
    // The text is a valid number, but the type is checked first and a string is refused.
    nvme_json_val s{const_cast<char *>("1"), 1, NVME_JSON_VAL_STRING};
    nvme_json_number n;
    EXPECT_EQ(nvme_json_number_split(&s, &n), -22);
}

TEST(JsonNumber, Decoders)
{
    using decoder = int (*)(const nvme_json_val *, void *);
    struct tc {
        decoder fn;
        const char *text;
        int rc;
        // Signed decoders also accept the upper unsigned half, so int16 runs from -32767 to 65535.
        // Unsigned ones refuse a minus sign even on zero. -34 covers both values out of range and
        // values that aren't whole, such as 1.5.
        uint64_t value;
    } cases[] = {
        {nvme_json_decode_int16, "65535", 0, 0xffff},
        {nvme_json_decode_int16, "65536", -34, 0},
        {nvme_json_decode_int16, "-32767", 0, 0x8001},
        {nvme_json_decode_int16, "-32768", -34, 0},
        {nvme_json_decode_uint16, "65535", 0, 0xffff},
        {nvme_json_decode_uint16, "-1", -34, 0},
        {nvme_json_decode_uint16, "-0", -34, 0},
        {nvme_json_decode_int32, "4294967295", 0, 0xffffffff},
        {nvme_json_decode_int32, "4294967296", -34, 0},
        {nvme_json_decode_int32, "-2147483647", 0, 0x80000001},
        {nvme_json_decode_int32, "-2147483648", -34, 0},
        {nvme_json_decode_int32, "1e3", 0, 1000},
        {nvme_json_decode_int32, "1.5", -34, 0},
        {nvme_json_decode_int32, "1e30", -34, 0},
        {nvme_json_decode_uint32, "4294967295", 0, 0xffffffff},
        {nvme_json_decode_uint32, "-5", -34, 0},
        {nvme_json_decode_int64, "-1", 0, UINT64_MAX},
        {nvme_json_decode_int64, "18446744073709551615", 0, UINT64_MAX},
        {nvme_json_decode_uint64, "0x8000000000000000", 0, 0x8000000000000000ull},
        {nvme_json_decode_uint64, "-1", -34, 0},
    };
    for (const auto &c : cases) {
        nvme_json_val v = number(c.text);
        // Cleared because a decoder writes only its own width: -32767 as int16 must leave 0x8001
        // with zeros above it.
        uint64_t out = 0;
        int rc = c.fn(&v, &out);
        EXPECT_EQ(rc, c.rc) << c.text;
        if (rc == 0) {
            EXPECT_EQ(out, c.value) << c.text;
        }
    }
}

TEST(JsonDecode, BoolAndString)
{
    nvme_json_val t{const_cast<char *>("true"), 4, NVME_JSON_VAL_TRUE};
    nvme_json_val num = number("1");
    uint8_t b = 7;
    EXPECT_EQ(nvme_json_decode_bool(&t, &b), 0);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(nvme_json_decode_bool(&num, &b), -1);

    // Starts out non-null so the test can see the pointer replaced on success and set to null on
    // failure.
    char *s = strdup("old");
    // The length 5 leaves out the "!", which shows that the copy follows len and adds its own
    // terminator.
    nvme_json_val str{const_cast<char *>("hello!"), 5, NVME_JSON_VAL_STRING};
    ASSERT_EQ(nvme_json_decode_string(&str, &s), 0);
    EXPECT_STREQ(s, "hello");
    // A zero byte inside the value would cut the resulting C string short, so such a value is
    // refused.
    char zero[] = {'a', '\0', 'b'};
    nvme_json_val withzero{zero, 3, NVME_JSON_VAL_STRING};
    EXPECT_EQ(nvme_json_decode_string(&withzero, &s), -1);
    EXPECT_EQ(s, nullptr);
    s = strdup("x");
    EXPECT_EQ(nvme_json_decode_string(&num, &s), -1);
    EXPECT_EQ(s, nullptr);
}

// Digits are paired from the end and fill the output from its last byte backwards. "123" becomes
// 01 23, "AbC" in four bytes gets zeros in front, and "aabbccdd" in two bytes keeps only cc dd.
TEST(NvmeIdent, ParseHexBigEndian)
{
    struct tc {
        const char *text;
        size_t len;
        std::vector<uint8_t> out;
    } cases[] = {
        {"0102030405060708", 8, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"123", 2, {0x01, 0x23}},
        {"aabbccdd", 2, {0xcc, 0xdd}},
        {"AbC", 4, {0, 0, 0x0a, 0xbc}},
        {"", 3, {0, 0, 0}},
    };
    for (const auto &c : cases) {
        // One byte beyond the requested length acts as a guard and must keep its 0xee.
        std::vector<uint8_t> buf(c.len + 1, 0xee);
        EXPECT_EQ(nvme_parse_hex_be(buf.data(), c.text, c.len), 0);
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + (long)c.len), c.out) << c.text;
        EXPECT_EQ(buf[c.len], 0xee);
    }
}

TEST(NvmeIdent, GlobalIds)
{
    doc d(R"({"ns": {"global": {"nguid": "00112233445566778899aabbccddeeff",
                                   "uuid": "1b4e28ba-2fa1-11d2-883f-b9a761bde3fb"}},
              "ns2": {"global": {"eui64": "0a1", "uuid": "0", "nguidx": "ff"}},
              "bad": {"global": {"uuid": "1b4e28ba-2fa1-11d2"}},
              "bad2": {"global": {"uuid": "1b4e28ba0-2fa1-11d2-883f-b9a761bde3fb"}}})");
    nvme_ns_global_id ids[3];
    // Filled with a pattern so that the unused third entry can be seen to be zeroed by the call.
    memset(ids, 0x5a, sizeof(ids));
    ASSERT_EQ(nvme_json_get_global_id_list(&d.d, "ns", ids), 2);
    EXPECT_EQ(ids[0].type, NVME_NS_GLOBAL_ID_NGUID);
    EXPECT_EQ(ids[0].len, 16);
    EXPECT_EQ(ids[0].id[0], 0x00);
    EXPECT_EQ(ids[0].id[15], 0xff);
    EXPECT_EQ(ids[1].type, NVME_NS_GLOBAL_ID_UUID);
    // libuuid supplies the expected bytes, so the test does not depend on the parser's own idea of
    // their order.
    uuid_t ref;
    ASSERT_EQ(uuid_parse("1b4e28ba-2fa1-11d2-883f-b9a761bde3fb", ref), 0);
    EXPECT_EQ(memcmp(ids[1].id, ref, 16), 0);
    EXPECT_EQ(ids[2].type, 0);
    EXPECT_EQ(ids[2].len, 0);

    // The "nguidx" member is not counted, since the list picks up known names only. The uuid "0"
    // is accepted and yields all zero bytes.
    ASSERT_EQ(nvme_json_get_global_id_list(&d.d, "ns2", ids), 2);
    EXPECT_EQ(ids[0].type, NVME_NS_GLOBAL_ID_EUI64);
    EXPECT_EQ(ids[0].id[7], 0xa1);   // pairs from the end, a lone leading digit last
    EXPECT_EQ(ids[0].id[6], 0x00);
    EXPECT_EQ(ids[1].type, NVME_NS_GLOBAL_ID_UUID);
    static const uint8_t zeros[20] = {};
    // All 20 bytes are compared, which also covers those after the 16 of a uuid.
    EXPECT_EQ(memcmp(ids[1].id, zeros, 20), 0);

    uint8_t id[20];
    // A uuid with missing groups and one with nine digits in its first group are both refused. The
    // same code is returned for an absent identifier, as with eui64 in ns.
    EXPECT_EQ(nvme_json_get_global_id(&d.d, "bad", "uuid", id), -22);
    EXPECT_EQ(nvme_json_get_global_id(&d.d, "bad2", "uuid", id), -22);
    EXPECT_EQ(nvme_json_get_global_id(&d.d, "ns", "eui64", id), -22);
    // A direct request accepts "nguidx", although the list above skipped it. Its short "ff" is
    // aligned to the end of the 16 bytes.
    EXPECT_EQ(nvme_json_get_global_id(&d.d, "ns2", "nguidx", id), 0);
    EXPECT_EQ(id[15], 0xff);
    EXPECT_EQ(nvme_json_get_global_id(&d.d, "ns", "guid", id), -22);
}

TEST(NvmeIdent, Quirks)
{
    // A start value that neither document contains shows that a missing entry writes 0 rather than
    // leaving the variable alone.
    uint32_t q = 99;
    doc with(R"({"ctrl": {"quirks": 4}})");
    nvme_json_get_quirks(&with.d, &q);
    EXPECT_EQ(q, 4u);
    doc without(R"({"ctrl": {}})");
    nvme_json_get_quirks(&without.d, &q);
    EXPECT_EQ(q, 0u);
}

class JsonFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/qorv_json_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        // rmdir removes only an empty directory, so the files recorded by write go first.
        for (const auto &f : files)
            unlink(f.c_str());
        rmdir(dir.c_str());
    }
    std::string write(const std::string &name, const std::string &body)
    {
        std::string path = dir + "/" + name;
        // The unnamed stream is closed at the end of this statement, so the contents are on file
        // before the path is returned. Binary mode keeps the line breaks as given.
        std::ofstream(path, std::ios::binary) << body;
        files.push_back(path);
        return path;
    }
    std::string dir;
    std::vector<std::string> files;
};

TEST_F(JsonFile, ParseConfigErrors)
{
    struct tc {
        // The first body is complete JSON whose last comment lacks a line break, which counts as
        // incomplete, as does an empty file. nest(65) is one level above the limit.
        std::string body;
        const char *message;
    } cases[] = {
        {"{\"a\": 1}\n// last line without break", "incomplete JSON"},
        {nest(65), "maximum nesting depth exceeded"},
        {"{\"a\": 1,}", "invalid JSON"},
        {"", "incomplete JSON"},
    };
    int i = 0;
    for (const auto &c : cases) {
        // Each case gets its own file name, so the path in the message can come only from the
        // current call.
        std::string path = write("bad" + std::to_string(i++) + ".json", c.body);
        nvme_json_t d{};
        testing::internal::CaptureStderr();
        EXPECT_EQ(nvme_json_parse_config(path.c_str(), &d), -1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_THAT(err, HasSubstr(path + ": " + c.message)) << c.body;
        // A failed parse leaves no text behind, so there is nothing to close.
        EXPECT_EQ(d.text, nullptr);
    }
    nvme_json_t d{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(nvme_json_parse_config((dir + "/absent.json").c_str(), &d), -1);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("absent.json: file open error"));
}

TEST_F(JsonFile, ReadsLargeFileWithCommentsAndTerminator)
{
    // Larger than the first read buffer, so the buffer grows.
    std::string body = "// header\n{\"pad\": \"" + std::string(300 * 1024, 'p') + "\", /* c */ \"n\": 0x10}";
    std::string path = write("big.json", body);
    nvme_json_t d{};
    ASSERT_EQ(nvme_json_parse_config(path.c_str(), &d), 0);
    // Begin, two names, two values and end; comments produce no values.
    EXPECT_EQ(d.count, 6u);
    // The terminator follows the last byte of the file, which also shows that the whole body was
    // read.
    EXPECT_EQ(d.text[body.size()], '\0');
    uint32_t n = 0;
    EXPECT_EQ(nvme_json_get_value(&d, "n", &n, sizeof(n)), 0);
    EXPECT_EQ(n, 16u);
    nvme_json_config_close(&d);
    // Closing resets the document, and d is then filled again below.
    EXPECT_EQ(d.values, nullptr);

    setenv("QORV_JSON_TEST_CONF", path.c_str(), 1);
    // The path in the environment variable wins, since the fallback given here does not exist.
    ASSERT_EQ(nvme_read_config_file(&d, "QORV_JSON_TEST_CONF", "/nonexistent"), 0);
    nvme_json_config_close(&d);
    unsetenv("QORV_JSON_TEST_CONF");
    // With the variable unset, the third argument is used.
    ASSERT_EQ(nvme_read_config_file(&d, "QORV_JSON_TEST_CONF", path.c_str()), 0);
    nvme_json_config_close(&d);
}

TEST(JsonError, Messages)
{
    struct tc {
        // Codes without a text of their own, including 0, get the general message.
        int code;
        const char *text;
    } cases[] = {{-3, "p: maximum nesting depth exceeded\n"},
                 {-2, "p: incomplete JSON\n"},
                 {-1, "p: invalid JSON\n"},
                 {-9, "p: unknown JSON parse error\n"},
                 {0, "p: unknown JSON parse error\n"}};
    for (const auto &c : cases) {
        char *buf = nullptr;
        size_t len = 0;
        FILE *f = open_memstream(&buf, &len);
        print_json_error(f, c.code, "p");
        // buf is settled only once the stream is flushed or closed, so closing comes before the
        // comparison. The memory then belongs to the caller and is freed here.
        fclose(f);
        EXPECT_STREQ(buf, c.text);
        free(buf);
    }
}

} // namespace
