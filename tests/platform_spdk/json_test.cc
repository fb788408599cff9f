// Parser, decoder and writer behaviour that callers depend on.
#include <spdk/json.h>

#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The entries in vals point into buf, so buf has to stay alive and unchanged for as long as the
// values are used.
struct Parsed {
	// The number of values, or a negative parse error, in which case vals is empty.
	ssize_t rc;
	std::string buf; // decoded in place
	std::vector<spdk_json_val> vals;
	size_t consumed;
};

// Parses a copy of text in place, the way the RPC server does.
Parsed parse(const std::string &text, uint32_t flags = SPDK_JSON_PARSE_FLAG_DECODE_IN_PLACE)
{
	// Works in two passes, since the number of values is not known beforehand. The first has
	// nowhere to store values and only counts them; the second fills an array of exactly that
	// size.
	Parsed p;
	p.buf = text;
	void *end = nullptr;
	// Flags are 0 here whatever the caller passed. This pass must leave the text alone, because
	// decoding in place would change what the second pass reads. It also means that text with
	// comments fails here even if the caller allows them.
	p.rc = spdk_json_parse(p.buf.data(), p.buf.size(), nullptr, 0, &end, 0);
	if (p.rc < 0) {
		return p;
	}
	p.vals.resize(static_cast<size_t>(p.rc));
	ssize_t rc = spdk_json_parse(p.buf.data(), p.buf.size(), p.vals.data(), p.vals.size(), &end,
				     flags);
	EXPECT_EQ(rc, p.rc);
	p.consumed = static_cast<size_t>(static_cast<char *>(end) - p.buf.data());
	return p;
}

TEST(JsonParse, GrammarTable)
{
	// A positive rc counts values, with begin and end of a container as one each and every name as
	// one. So {"a":[true,false,null]} gives 2 for the object, 1 for the name, 2 for the array and
	// 3 for its elements, 8 in all. Broken text is INVALID; text that could still become valid
	// with more bytes is INCOMPLETE.
	struct Case {
		const char *text;
		ssize_t rc;
	} cases[] = {
		{"{}", 2},
		{"[]", 2},
		{"[1,2,3]", 5},
		{"{\"a\":[true,false,null]}", 8},
		{"\"x\"", 1},
		{"  {\"a\" : 1 }  ", 4},
		{"[-0.5e+3, 0, 1E2, -1]", 6},
		// grammar faults
		{"[1,]", SPDK_JSON_PARSE_INVALID},
		{"{\"a\":1,}", SPDK_JSON_PARSE_INVALID},
		{"[01]", SPDK_JSON_PARSE_INVALID},
		{"[0x10]", SPDK_JSON_PARSE_INVALID},
		{"[NaN]", SPDK_JSON_PARSE_INVALID},
		{"[Infinity]", SPDK_JSON_PARSE_INVALID},
		{"[True]", SPDK_JSON_PARSE_INVALID},
		{"[nul]", SPDK_JSON_PARSE_INVALID},
		{"[1.]", SPDK_JSON_PARSE_INVALID},
		{"[.5]", SPDK_JSON_PARSE_INVALID},
		{"[+1]", SPDK_JSON_PARSE_INVALID},
		{"[1e]", SPDK_JSON_PARSE_INVALID},
		{"{1:2}", SPDK_JSON_PARSE_INVALID},
		{"{\"a\" 1}", SPDK_JSON_PARSE_INVALID},
		{"[1 2]", SPDK_JSON_PARSE_INVALID},
		{"\"a\tb\"", SPDK_JSON_PARSE_INVALID},
		{"\"\\x\"", SPDK_JSON_PARSE_INVALID},
		{"\"\\ud800\"", SPDK_JSON_PARSE_INVALID},
		{"\"\\udc00\"", SPDK_JSON_PARSE_INVALID},
		{"\"\\ud800\\u0041\"", SPDK_JSON_PARSE_INVALID},
		{"\"\xc0\xaf\"", SPDK_JSON_PARSE_INVALID},       // overlong
		{"\"\xed\xa0\x80\"", SPDK_JSON_PARSE_INVALID},   // encoded surrogate
		{"\"\xf4\x90\x80\x80\"", SPDK_JSON_PARSE_INVALID}, // above U+10FFFF
		{"\"\xff\"", SPDK_JSON_PARSE_INVALID},
		{"\"\xc3(\"", SPDK_JSON_PARSE_INVALID},
		{"/* c */ {}", SPDK_JSON_PARSE_INVALID}, // comments need the flag
		// cut short
		{"", SPDK_JSON_PARSE_INCOMPLETE},
		{"   ", SPDK_JSON_PARSE_INCOMPLETE},
		{"{\"a\":", SPDK_JSON_PARSE_INCOMPLETE},
		{"\"\xc3", SPDK_JSON_PARSE_INCOMPLETE},
		{"\"\xf0\x9f\x98", SPDK_JSON_PARSE_INCOMPLETE},
		{"\"\\ud83d", SPDK_JSON_PARSE_INCOMPLETE},
		{"12", SPDK_JSON_PARSE_INCOMPLETE}, // more digits may follow
	};
	for (const Case &c : cases) {
		// The parser takes a mutable buffer, so it gets a copy and not the literal.
		std::string buf(c.text);
		EXPECT_EQ(spdk_json_parse(buf.data(), buf.size(), nullptr, 0, nullptr, 0), c.rc) << c.text;
	}
}

TEST(JsonParse, EveryProperPrefixIsIncomplete)
{
	// The document mixes numbers, literals, escapes, a surrogate pair and raw UTF-8, so the cuts
	// fall inside each of these. It is an object at the top because no proper prefix of an object
	// is complete.
	const std::string doc = "{\"k\":[1,-2.5e3,\"\xc3\xa9\\u00e9\\ud83d\\ude00\",true,false,null,{}],"
				"\"z\":\"\xf0\x9f\x98\x80\"}";
	// If the whole text did not parse, the results for its prefixes would prove nothing. The
	// temporary copy lives until the end of the full expression, so its data pointer is valid
	// during the call.
	ASSERT_GT(spdk_json_parse(std::string(doc).data(), doc.size(), nullptr, 0, nullptr, 0), 0);
	for (size_t n = 0; n < doc.size(); n++) {
		std::string cut = doc.substr(0, n);
		EXPECT_EQ(spdk_json_parse(cut.data(), cut.size(), nullptr, 0, nullptr, 0),
			  SPDK_JSON_PARSE_INCOMPLETE)
			<< n;
	}
}

TEST(JsonParse, DepthLimit)
{
	// 64 nested arrays are the deepest accepted and give 64 begins and 64 ends, 128 values. One
	// level more has its own error, distinct from a grammar fault.
	auto nested = [](int d) { return std::string(d, '[') + std::string(d, ']'); };
	std::string ok = nested(64), deep = nested(65);
	EXPECT_EQ(spdk_json_parse(ok.data(), ok.size(), nullptr, 0, nullptr, 0), 128);
	EXPECT_EQ(spdk_json_parse(deep.data(), deep.size(), nullptr, 0, nullptr, 0),
		  SPDK_JSON_PARSE_MAX_DEPTH_EXCEEDED);
}

TEST(JsonParse, EndLeavesTheNextValue)
{
	std::string two = "{\"a\":1} \n {\"b\":2}";
	void *end = nullptr;
	ASSERT_EQ(spdk_json_parse(two.data(), two.size(), nullptr, 0, &end, 0), 4);
	// The first object takes 7 bytes and the blanks and newline after it 3, so end points past
	// them at the second opening brace.
	EXPECT_EQ(static_cast<char *>(end) - two.data(), 10);
}

TEST(JsonParse, TokensAndInPlaceDecoding)
{
	Parsed p = parse("{\"n\\u0061me\":\"a\\\"b\\\\c\\/\\n\\u00e9\\ud83d\\ude00\",\"l\":[1,{}]}");
	// In order: object begin, name, string, the name l, array begin, 1, object begin, object end,
	// array end, object end. The indexes below follow this list.
	ASSERT_EQ(p.rc, 10);
	EXPECT_EQ(p.vals[0].type, SPDK_JSON_VAL_OBJECT_BEGIN);
	// The length of a container counts the values between its begin and its end, nested ones
	// included: here entries 1 to 8.
	EXPECT_EQ(p.vals[0].len, 8u);
	EXPECT_TRUE(spdk_json_strequal(&p.vals[1], "name"));
	EXPECT_EQ(p.vals[1].type, SPDK_JSON_VAL_NAME);
	EXPECT_EQ(std::string(static_cast<char *>(p.vals[2].start), p.vals[2].len),
		  "a\"b\\c/\n\xc3\xa9\xf0\x9f\x98\x80");
	EXPECT_EQ(p.vals[4].type, SPDK_JSON_VAL_ARRAY_BEGIN);
	EXPECT_EQ(p.vals[4].len, 3u);
	// The 3 values inside plus begin and end, which is how far to step to get past the whole
	// array.
	EXPECT_EQ(spdk_json_val_len(&p.vals[4]), 5u);
	EXPECT_EQ(p.vals[6].type, SPDK_JSON_VAL_OBJECT_BEGIN);
	EXPECT_EQ(p.vals[9].type, SPDK_JSON_VAL_OBJECT_END);

	// Without in-place decoding the length is the decoded one already.
	std::string raw = "\"\\u00e9x\"";
	spdk_json_val v;
	ASSERT_EQ(spdk_json_parse(raw.data(), raw.size(), &v, 1, nullptr, 0), 1);
	// The escape stands for a character of 2 bytes in UTF-8, and x adds 1. The source text between
	// the quotes is 7 characters long and stays as it was, so this length does not fit the text
	// that start points to.
	EXPECT_EQ(v.len, 3u);
	EXPECT_EQ(raw, "\"\\u00e9x\"");
}

TEST(JsonParse, StoresOnlyNumValuesButCountsAll)
{
	std::string doc = "[1,2,3,4]";
	spdk_json_val v[2] = {};
	// A result larger than the array tells the caller that it was too small. The array's own
	// length is still right at 4, although its end was not stored.
	EXPECT_EQ(spdk_json_parse(doc.data(), doc.size(), v, 2, nullptr, 0), 6);
	EXPECT_EQ(v[0].len, 4u);
	EXPECT_EQ(v[1].type, SPDK_JSON_VAL_NUMBER);
}

TEST(JsonParse, CommentsWithFlag)
{
	std::string doc = "// head\n{ /* a */ \"a\": 1 // tail\n }";
	EXPECT_EQ(spdk_json_parse(doc.data(), doc.size(), nullptr, 0, nullptr,
				  SPDK_JSON_PARSE_FLAG_ALLOW_COMMENTS),
		  4);
	EXPECT_EQ(spdk_json_parse(doc.data(), doc.size(), nullptr, 0, nullptr, 0), SPDK_JSON_PARSE_INVALID);
}

// name is allocated by the decoder and owned by whoever holds the record. Records start zeroed,
// because the string decoder frees the value that it replaces.
struct Rec {
	char *name;
	bool flag;
	uint16_t u16;
	uint32_t u32;
	int32_t i32;
	uint64_t u64;
};

// Each row gives the key, the offset of its member, the decoder for it and whether it may be left
// out. Only name is required.
const spdk_json_object_decoder kRecDecoders[] = {
	{"name", offsetof(Rec, name), spdk_json_decode_string, false},
	{"flag", offsetof(Rec, flag), spdk_json_decode_bool, true},
	{"u16", offsetof(Rec, u16), spdk_json_decode_uint16, true},
	{"u32", offsetof(Rec, u32), spdk_json_decode_uint32, true},
	{"i32", offsetof(Rec, i32), spdk_json_decode_int32, true},
	{"u64", offsetof(Rec, u64), spdk_json_decode_uint64, true},
};

TEST(JsonDecode, ObjectStrictnessTable)
{
	struct Case {
		const char *params;
		int rc;
	} cases[] = {
		{"{\"name\":\"a\"}", 0},
		{"{\"name\":\"a\",\"flag\":true,\"u16\":65535,\"u32\":4294967295,\"i32\":-2147483648,"
		 "\"u64\":18446744073709551615}", 0},
		{"{\"name\":\"a\",\"bogus\":1}", -1},        // unknown key
		{"{\"name\":\"a\",\"name\":\"b\"}", -1},     // duplicate
		{"{\"flag\":true}", -1},                    // missing required
		{"{\"name\":1}", -1},                       // wrong type
		{"{\"name\":\"a\",\"flag\":1}", -1},
		{"{\"name\":\"a\",\"flag\":\"true\"}", -1},
		{"{\"name\":\"a\",\"u32\":\"1\"}", -1},
		{"{\"name\":\"a\",\"u32\":null}", -1},
		{"{\"name\":\"a\\u0000b\"}", -1},           // NUL inside a C string
		{"[\"name\"]", -1},                         // not an object
		{"\"name\"", -1},
		{"{\"name\":\"a\",\"u64\":{\"x\":1}}", -1},
	};
	for (const Case &c : cases) {
		Parsed p = parse(c.params);
		// The text itself has to be valid JSON, so a -1 below comes from the decoder and not from
		// the parser.
		ASSERT_GT(p.rc, 0) << c.params;
		Rec r = {};
		EXPECT_EQ(spdk_json_decode_object(p.vals.data(), kRecDecoders, std::size(kRecDecoders), &r),
			  c.rc)
			<< c.params;
		// Freed after failures too, in case name was filled before a later key was refused. Where
		// it was never set it is still null, which free accepts.
		free(r.name);
	}
	Rec r = {};
	EXPECT_EQ(spdk_json_decode_object(nullptr, kRecDecoders, 6, &r), -1);
}

TEST(JsonDecode, ValuesAfterSuccess)
{
	// Numbers in exponent form are accepted when their value is whole: 1e3 is 1000 and 10e-1 is 1.
	Parsed p = parse("{\"name\":\"x\\u00e9\",\"flag\":true,\"u16\":7,\"u32\":1e3,\"i32\":-5,\"u64\":10e-1}");
	Rec r = {};
	ASSERT_EQ(spdk_json_decode_object(p.vals.data(), kRecDecoders, 6, &r), 0);
	EXPECT_STREQ(r.name, "x\xc3\xa9");
	EXPECT_TRUE(r.flag);
	EXPECT_EQ(r.u16, 7);
	EXPECT_EQ(r.u32, 1000u);
	EXPECT_EQ(r.i32, -5);
	EXPECT_EQ(r.u64, 1u);
	// Finds the string member through the decoder table, frees it and sets it to null, so the
	// record can be decoded into again below.
	spdk_json_free_object(kRecDecoders, 6, &r);
	EXPECT_EQ(r.name, nullptr);

	// Relaxed decoding skips unknown keys.
	Parsed q = parse("{\"name\":\"y\",\"other\":[1,2]}");
	ASSERT_EQ(spdk_json_decode_object_relaxed(q.vals.data(), kRecDecoders, 6, &r), 0);
	EXPECT_STREQ(r.name, "y");
	free(r.name);
}

TEST(JsonDecode, StringDecoderFreesThePreviousValue)
{
	Parsed p = parse("\"new\"");
	// Has to come from the heap, because the decoder frees it.
	char *s = strdup("old");
	ASSERT_EQ(spdk_json_decode_string(&p.vals[0], &s), 0); // ASan catches a leak of "old"
	EXPECT_STREQ(s, "new");
	Parsed n = parse("[1]");
	// The value is a number, so decoding fails, yet the earlier string is freed and the pointer
	// cleared. That is why nothing is left to free at the end.
	EXPECT_EQ(spdk_json_decode_string(&n.vals[1], &s), -1);
	EXPECT_EQ(s, nullptr);
}

TEST(JsonDecode, IntegerTable)
{
	enum Kind { U16, U32, I32, U64 };
	// Unsigned kinds are compared through u and I32 through i, with the other left at 0; both are
	// ignored in refused rows. What counts is the exact value and not the notation: -1.5e1 is -15
	// and accepted, -1.55e1 is -15.5 and refused. Minus zero is refused for unsigned kinds and
	// accepted for I32.
	struct Case {
		Kind kind;
		const char *num;
		bool ok;
		uint64_t u;
		int64_t i;
	} cases[] = {
		{U32, "1.0", true, 1, 0},
		{U32, "1e3", true, 1000, 0},
		{U32, "10e-1", true, 1, 0},
		{U32, "0.0e5", true, 0, 0},
		{U32, "1.5", false, 0, 0},
		{U32, "1e-1", false, 0, 0},
		{U32, "-0", false, 0, 0},
		{U32, "-1", false, 0, 0},
		{U32, "4294967295", true, 4294967295u, 0},
		{U32, "4294967296", false, 0, 0},
		{U16, "65535", true, 65535, 0},
		{U16, "65536", false, 0, 0},
		{I32, "2147483647", true, 0, 2147483647},
		{I32, "2147483648", false, 0, 0},
		{I32, "-2147483648", true, 0, -2147483648LL},
		{I32, "-2147483649", false, 0, 0},
		{I32, "-0", true, 0, 0},
		{I32, "-1.5e1", true, 0, -15},
		{I32, "-1.55e1", false, 0, 0},
		{I32, "-1.5e2", true, 0, -150},
		{U64, "18446744073709551615", true, UINT64_MAX, 0},
		{U64, "18446744073709551616", false, 0, 0},
		{U64, "1844674407370955161.5e1", true, 18446744073709551615u, 0},
		{U64, "1e19", true, 10000000000000000000u, 0},
		{U64, "1e20", false, 0, 0},
		{U64, "1e999999999", false, 0, 0},
		{U64, "0.00000000000000000000000000000000000000000000000000000000000000000000001e72", true, 10, 0},
	};
	for (const Case &c : cases) {
		// A bare number at the top level would be INCOMPLETE, as more digits might follow. Inside
		// an array it is finished, and it is value 1 of 3.
		std::string doc = std::string("[") + c.num + "]";
		Parsed p = parse(doc);
		ASSERT_EQ(p.rc, 3) << c.num;
		const spdk_json_val *v = &p.vals[1];
		int rc;
		uint64_t got_u = 0;
		int64_t got_i = 0;
		// Each decoder writes to a variable of its own width, and the result is widened afterwards
		// for one common comparison.
		switch (c.kind) {
		case U16: {
			uint16_t x = 0;
			rc = spdk_json_decode_uint16(v, &x);
			got_u = x;
			break;
		}
		case U32: {
			uint32_t x = 0;
			rc = spdk_json_decode_uint32(v, &x);
			got_u = x;
			break;
		}
		case I32: {
			int32_t x = 0;
			rc = spdk_json_decode_int32(v, &x);
			got_i = x;
			break;
		}
		default: {
			uint64_t x = 0;
			rc = spdk_json_decode_uint64(v, &x);
			got_u = x;
			break;
		}
		}
		EXPECT_EQ(rc == 0, c.ok) << c.num;
		if (c.ok) {
			EXPECT_EQ(got_u, c.u) << c.num;
			EXPECT_EQ(got_i, c.i) << c.num;
		}
	}
	uint32_t x;
	Parsed s = parse("[\"1\"]");
	// The conversion tells two failures apart: -EINVAL for a value that is not a number, -ERANGE
	// for a number that the type cannot hold, such as 1.5.
	EXPECT_EQ(spdk_json_number_to_uint32(&s.vals[1], &x), -EINVAL);
	Parsed r = parse("[1.5]");
	EXPECT_EQ(spdk_json_number_to_uint32(&r.vals[1], &x), -ERANGE);
}

int decode_u32_elem(const spdk_json_val *val, void *out) { return spdk_json_decode_uint32(val, out); }

TEST(JsonDecode, ArrayTable)
{
	// count is the number of elements decoded before the call stopped, on failure as well: 2 when
	// the third element exceeds max, 1 when the second has the wrong type, 0 when the value is not
	// an array.
	struct Case {
		const char *doc;
		size_t max;
		int rc;
		size_t count;
	} cases[] = {
		{"[1,2,3]", 3, 0, 3},
		{"[1,2,3]", 2, -1, 2},
		{"[]", 0, 0, 0},
		{"[1,\"x\",3]", 3, -1, 1},
		{"{\"a\":1}", 3, -1, 0},
	};
	for (const Case &c : cases) {
		Parsed p = parse(c.doc);
		uint32_t out[4] = {};
		size_t n = 0;
		EXPECT_EQ(spdk_json_decode_array(p.vals.data(), decode_u32_elem, out, c.max, &n, sizeof(uint32_t)),
			  c.rc)
			<< c.doc;
		EXPECT_EQ(n, c.count) << c.doc;
	}
	// Elements that are containers are stepped over as a whole.
	Parsed p = parse("[[1,2],[3],[]]");
	// The length counts values, which equals the number of elements here because the inner arrays
	// hold only plain numbers.
	auto count_elems = [](const spdk_json_val *v, void *out) {
		if (v->type != SPDK_JSON_VAL_ARRAY_BEGIN) {
			return -1;
		}
		*static_cast<uint32_t *>(out) = v->len;
		return 0;
	};
	uint32_t lens[3];
	size_t n = 0;
	ASSERT_EQ(spdk_json_decode_array(p.vals.data(), count_elems, lens, 3, &n, sizeof(uint32_t)), 0);
	EXPECT_EQ(n, 3u);
	EXPECT_EQ(lens[0], 2u);
	EXPECT_EQ(lens[1], 1u);
	EXPECT_EQ(lens[2], 0u);
}

TEST(JsonFind, LookupsAndIteration)
{
	Parsed p = parse("{\"a\":[1,{\"x\":2}],\"b\":\"s\",\"c\":null}");
	spdk_json_val *key = nullptr, *val = nullptr;
	ASSERT_EQ(spdk_json_find_string(p.vals.data(), "b", &key, &val), 0);
	EXPECT_TRUE(spdk_json_strequal(val, "s"));
	// A key that exists with another type gives -EDOM, while a missing key gives -ENOENT.
	EXPECT_EQ(spdk_json_find_array(p.vals.data(), "b", &key, &val), -EDOM);
	EXPECT_EQ(spdk_json_find(p.vals.data(), "zz", &key, &val, SPDK_JSON_VAL_ANY), -ENOENT);
	ASSERT_EQ(spdk_json_find_array(p.vals.data(), "a", &key, &val), 0);
	spdk_json_val *e = spdk_json_array_first(val);
	ASSERT_NE(e, nullptr);
	// Stepping from the number 1 reaches the object. The next step passes over the object's
	// contents as a whole and meets the end of the array, which gives null.
	e = spdk_json_next(e);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e->type, SPDK_JSON_VAL_OBJECT_BEGIN);
	EXPECT_EQ(spdk_json_next(e), nullptr);
	int names = 0;
	// Each step goes from one name to the next across the value between them, so the nested x is
	// not counted.
	for (spdk_json_val *it = spdk_json_object_first(p.vals.data()); it != nullptr; it = spdk_json_next(it)) {
		names++;
	}
	EXPECT_EQ(names, 3);
	// key is still the name a from the last lookup. A longer and an empty text must both differ,
	// so comparing the first character is not enough.
	EXPECT_FALSE(spdk_json_strequal(key, "aa"));
	EXPECT_FALSE(spdk_json_strequal(key, ""));
}

// Writer fixture: collects output, or refuses after `limit` bytes.
struct Sink {
	std::string out;
	size_t limit = SIZE_MAX;
	// Static, so that it can serve as a plain C callback with the Sink as its context. A chunk
	// that would pass the limit is refused whole and nothing of it is stored.
	static int cb(void *ctx, const void *data, size_t size)
	{
		auto *s = static_cast<Sink *>(ctx);
		if (s->out.size() + size > s->limit) {
			return -1;
		}
		s->out.append(static_cast<const char *>(data), size);
		return 0;
	}
};

std::string write_string(const std::string &s, int *rc_end)
{
	Sink sink;
	spdk_json_write_ctx *w = spdk_json_write_begin(Sink::cb, &sink, 0);
	spdk_json_write_string_raw(w, s.data(), s.size());
	*rc_end = spdk_json_write_end(w);
	// Complete only now: the writer buffers its output, and ending it flushes the rest to the
	// sink.
	return sink.out;
}

TEST(JsonWrite, EscapingTable)
{
	// Input is a std::string so that it can contain NUL bytes. Everything beyond printable ASCII
	// is written as an upper-case escape, with characters above U+FFFF as a surrogate pair:
	// U+1F600 minus 0x10000 is 0xF600, whose upper bits 0x3D give D83D and whose lower ten bits
	// 0x200 give DE00.
	struct Case {
		std::string in;
		const char *out; // nullptr: refused
	} cases[] = {
		{"plain /", "\"plain /\""},
		{"\"\\", "\"\\\"\\\\\""},
		{"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
		{std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001F\\u007F\""},
		{"\xc3\xa9", "\"\\u00E9\""},
		{"\xe2\x82\xac", "\"\\u20AC\""},
		{"\xef\xbf\xbf", "\"\\uFFFF\""},
		{"\xf0\x9f\x98\x80", "\"\\uD83D\\uDE00\""},
		{"\xf4\x8f\xbf\xbf", "\"\\uDBFF\\uDFFF\""},
		{"\x80", nullptr},             // stray continuation
		{"\xc0\x80", nullptr},         // overlong NUL
		{"\xe0\x80\xaf", nullptr},     // overlong
		{"\xed\xa0\x80", nullptr},     // surrogate
		{"\xf4\x90\x80\x80", nullptr}, // above U+10FFFF
		{"\xf8\x88\x80\x80\x80", nullptr},
		{"ab\xe2\x82", nullptr},       // truncated
		{"\xff", nullptr},
	};
	for (const Case &c : cases) {
		int rc;
		std::string got = write_string(c.in, &rc);
		if (c.out == nullptr) {
			EXPECT_EQ(rc, -1) << got;
		} else {
			EXPECT_EQ(rc, 0);
			EXPECT_EQ(got, c.out);
		}
	}
}

TEST(JsonWrite, CompactAndFormattedShapes)
{
	// The same calls run once for each flag value, so the two outputs may differ in layout only.
	auto build = [](uint32_t flags) {
		Sink sink;
		spdk_json_write_ctx *w = spdk_json_write_begin(Sink::cb, &sink, flags);
		spdk_json_write_object_begin(w);
		spdk_json_write_named_string(w, "s", "v");
		spdk_json_write_named_int32(w, "i", -5);
		spdk_json_write_named_uint64(w, "u", UINT64_MAX);
		spdk_json_write_named_int64(w, "n", INT64_MIN);
		spdk_json_write_named_array_begin(w, "a");
		spdk_json_write_uint32(w, 1);
		spdk_json_write_bool(w, false);
		spdk_json_write_null(w);
		spdk_json_write_array_end(w);
		// Closed again at once: an empty container stays {} without a line break even in the
		// formatted layout.
		spdk_json_write_named_object_begin(w, "e");
		spdk_json_write_object_end(w);
		spdk_json_write_named_string_fmt(w, "f", "%d-%s", 3, "x");
		spdk_json_write_object_end(w);
		EXPECT_EQ(spdk_json_write_end(w), 0);
		return sink.out;
	};
	EXPECT_EQ(build(0), "{\"s\":\"v\",\"i\":-5,\"u\":18446744073709551615,\"n\":-9223372036854775808,"
			    "\"a\":[1,false,null],\"e\":{},\"f\":\"3-x\"}");
	EXPECT_EQ(build(SPDK_JSON_WRITE_FLAG_FORMATTED),
		  "{\n  \"s\": \"v\",\n  \"i\": -5,\n  \"u\": 18446744073709551615,\n"
		  "  \"n\": -9223372036854775808,\n  \"a\": [\n    1,\n    false,\n    null\n  ],\n"
		  "  \"e\": {},\n  \"f\": \"3-x\"\n}");
}

TEST(JsonWrite, FailureIsSticky)
{
	// A refused flush fails the writer even after the buffer is large.
	Sink sink;
	// Four strings of 3000 characters need over 12000 bytes, so some flush must pass the limit
	// wherever the writer splits its output. The results of the single calls are ignored on
	// purpose, as the end has to report the failure anyway.
	sink.limit = 5000;
	spdk_json_write_ctx *w = spdk_json_write_begin(Sink::cb, &sink, 0);
	std::string big(3000, 'x');
	spdk_json_write_array_begin(w);
	for (int i = 0; i < 4; i++) {
		spdk_json_write_string(w, big.c_str());
	}
	spdk_json_write_array_end(w);
	EXPECT_EQ(spdk_json_write_end(w), -1);

	// A bad string in the middle fails the whole document.
	Sink s2;
	w = spdk_json_write_begin(Sink::cb, &s2, 0);
	spdk_json_write_array_begin(w);
	EXPECT_EQ(spdk_json_write_string(w, "\xff"), -1);
	// This call is valid in itself and fails only because of the bad string before it.
	EXPECT_EQ(spdk_json_write_uint32(w, 1), -1);
	spdk_json_write_array_end(w);
	// Ending is needed after a failure as well, since it also releases the writer.
	EXPECT_EQ(spdk_json_write_end(w), -1);
}

TEST(JsonWrite, ValRoundTrip)
{
	Parsed p = parse("{\"a\":[1,-2.5e3,\"\\u00e9\\n\"],\"b\":{\"c\":null,\"d\":true},\"e\":[]}");
	Sink sink;
	spdk_json_write_ctx *w = spdk_json_write_begin(Sink::cb, &sink, 0);
	ASSERT_EQ(spdk_json_write_val(w, p.vals.data()), 0);
	ASSERT_EQ(spdk_json_write_end(w), 0);
	// Numbers keep their source text, so -2.5e3 is not rewritten. Strings were decoded and are
	// escaped anew, which turns the lower-case hex digits of the input into upper case.
	EXPECT_EQ(sink.out, "{\"a\":[1,-2.5e3,\"\\u00E9\\n\"],\"b\":{\"c\":null,\"d\":true},\"e\":[]}");
}

} // namespace
