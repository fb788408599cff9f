// Arbitrary bytes through the SPDK-compatible parser, every decoder, and the writer.
// Invariants: both passes agree, tokens stay inside the buffer and nest correctly,
// and what the writer makes of an accepted document parses again to the same tokens.
#include <spdk/json.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Calls abort() rather than assert(), so the checks also hold in a build with NDEBUG, and
// libFuzzer records the input that broke one.
void check(bool cond)
{
	if (!cond) {
		abort();
	}
}

// Target of kDecoders. name is a heap string the record owns until spdk_json_free_object releases
// it, so a Rec must start zeroed.
struct Rec {
	char *name;
	bool flag;
	uint8_t u8;
	uint16_t u16;
	int32_t i32;
	uint32_t u32;
	uint64_t u64;
};

// The last column marks a member optional. Only u64 is required, so {"name":"a"} fails to decode,
// perhaps with name already allocated, and has to be freed all the same.
const spdk_json_object_decoder kDecoders[] = {
	{"name", offsetof(Rec, name), spdk_json_decode_string, true},
	{"flag", offsetof(Rec, flag), spdk_json_decode_bool, true},
	{"u8", offsetof(Rec, u8), spdk_json_decode_uint8, true},
	{"u16", offsetof(Rec, u16), spdk_json_decode_uint16, true},
	{"i32", offsetof(Rec, i32), spdk_json_decode_int32, true},
	{"u32", offsetof(Rec, u32), spdk_json_decode_uint32, true},
	{"u64", offsetof(Rec, u64), spdk_json_decode_uint64, false},
};

int decode_u64(const spdk_json_val *v, void *out) { return spdk_json_decode_uint64(v, out); }

// Returning 0 tells the writer the bytes were taken, so an error from spdk_json_write_end never
// stems from this sink.
int append(void *ctx, const void *data, size_t size)
{
	auto *s = static_cast<std::string *>(ctx);
	s->append(static_cast<const char *>(data), size);
	return 0;
}

// Walks one value and its children; returns the index after it.
size_t walk(const std::vector<spdk_json_val> &v, size_t i, const char *lo, const char *hi)
{
	check(i < v.size());
	const spdk_json_val &x = v[i];
	const char *s = static_cast<const char *>(x.start);
	// On a BEGIN token len counts nested tokens, not bytes. The bound still holds, because each
	// nested token takes at least one byte of text.
	check(s >= lo && s + x.len <= hi);
	if (x.type == SPDK_JSON_VAL_ARRAY_BEGIN || x.type == SPDK_JSON_VAL_OBJECT_BEGIN) {
		// For [1,{"a":2}] the array's len is 5, so end is 6. The number moves j from 1 to 2, the
		// object from 2 to 6, and the walk returns 7.
		size_t end = i + 1 + x.len;
		check(end < v.size());
		check(v[end].type == (x.type == SPDK_JSON_VAL_ARRAY_BEGIN ? SPDK_JSON_VAL_ARRAY_END
									    : SPDK_JSON_VAL_OBJECT_END));
		size_t j = i + 1;
		while (j < end) {
			if (x.type == SPDK_JSON_VAL_OBJECT_BEGIN) {
				check(v[j].type == SPDK_JSON_VAL_NAME);
				// A name without a value would put walk on the OBJECT_END, which the leaf check
				// below refuses.
				j++;
			}
			j = walk(v, j, lo, hi);
		}
		// A child is bounded only by v.size() in its own walk, so one that claims tokens beyond
		// its parent's end shows up here.
		check(j == end);
		check(spdk_json_val_len(&x) == x.len + 2);
		return end + 1;
	}
	check(x.type == SPDK_JSON_VAL_NULL || x.type == SPDK_JSON_VAL_TRUE || x.type == SPDK_JSON_VAL_FALSE ||
	      x.type == SPDK_JSON_VAL_NUMBER || x.type == SPDK_JSON_VAL_STRING);
	return i + 1;
}

// Runs on every token, names and END tokens included, so most calls get a type they must refuse.
// Only results that claim success are checked.
void probe(const spdk_json_val *v)
{
	uint64_t u = 0;
	bool b;
	char *s = nullptr;
	spdk_json_decode_bool(v, &b);
	spdk_json_decode_uint8(v, &u);
	spdk_json_decode_uint16(v, &u);
	spdk_json_decode_int32(v, &u);
	spdk_json_decode_uint32(v, &u);
	spdk_json_decode_uint64(v, &u);
	if (spdk_json_decode_string(v, &s) == 0) {
		check(strlen(s) == v->len);
	}
	free(s);
	uint32_t u32;
	int32_t i32;
	uint16_t u16;
	uint64_t u64;
	if (spdk_json_number_to_uint64(v, &u64) == 0 && spdk_json_number_to_uint32(v, &u32) == 0) {
		check(u64 == u32);
	}
	if (spdk_json_number_to_int32(v, &i32) == 0 && spdk_json_number_to_uint16(v, &u16) == 0) {
		check(i32 == u16);
	}
	Rec r = {};
	spdk_json_decode_object(v, kDecoders, std::size(kDecoders), &r);
	// The free must also reset name to null, since the same record is decoded into and freed once
	// more below.
	spdk_json_free_object(kDecoders, std::size(kDecoders), &r);
	spdk_json_decode_object_relaxed(v, kDecoders, std::size(kDecoders), &r);
	spdk_json_free_object(kDecoders, std::size(kDecoders), &r);
	uint64_t arr[8];
	size_t n = 0;
	if (spdk_json_decode_array(v, decode_u64, arr, 8, &n, sizeof(uint64_t)) == 0) {
		check(n <= 8);
	}
	spdk_json_val *key = nullptr, *val = nullptr;
	spdk_json_find(const_cast<spdk_json_val *>(v), "name", &key, &val, SPDK_JSON_VAL_ANY);
	for (spdk_json_val *it = spdk_json_object_first(const_cast<spdk_json_val *>(v)); it != nullptr;
	     it = spdk_json_next(it)) {
	}
	for (spdk_json_val *it = spdk_json_array_first(const_cast<spdk_json_val *>(v)); it != nullptr;
	     it = spdk_json_next(it)) {
	}
}

// Counts first, then fills. The counting pass must not decode in place: it would rewrite escapes
// in buf and the second pass would read a different text. The returned values point into buf,
// which has to outlive them unchanged.
std::vector<spdk_json_val> parse_all(std::string &buf, uint32_t flags, ssize_t *rc, void **end)
{
	std::vector<spdk_json_val> v;
	*rc = spdk_json_parse(buf.data(), buf.size(), nullptr, 0, end, flags & ~SPDK_JSON_PARSE_FLAG_DECODE_IN_PLACE);
	if (*rc <= 0) {
		return v;
	}
	v.resize(static_cast<size_t>(*rc));
	void *end2 = nullptr;
	ssize_t rc2 = spdk_json_parse(buf.data(), buf.size(), v.data(), v.size(), &end2, flags);
	check(rc2 == *rc);
	check(end2 == *end);
	return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 64 * 1024) {
		return 0;
	}
	uint32_t flags = SPDK_JSON_PARSE_FLAG_DECODE_IN_PLACE;
	// Options come from the size, so that all the bytes remain document text. Size 9 allows
	// comments and formats the output, size 10 does neither.
	if (size % 3 == 0) {
		flags |= SPDK_JSON_PARSE_FLAG_ALLOW_COMMENTS;
	}
	// Raw bytes as a string: refused unless valid UTF-8, else escaped to ASCII.
	std::string raw;
	spdk_json_write_ctx *w = spdk_json_write_begin(append, &raw, 0);
	spdk_json_write_string_raw(w, reinterpret_cast<const char *>(data), size);
	if (spdk_json_write_end(w) == 0) {
		for (unsigned char c : raw) {
			check(c < 0x80);
		}
	}

	std::string buf(reinterpret_cast<const char *>(data), size);
	ssize_t rc;
	void *end = nullptr;
	std::vector<spdk_json_val> v = parse_all(buf, flags, &rc, &end);
	check(rc >= SPDK_JSON_PARSE_MAX_DEPTH_EXCEEDED);
	if (rc <= 0) {
		return 0;
	}
	check(static_cast<char *>(end) > buf.data() && static_cast<char *>(end) <= buf.data() + buf.size());
	check(walk(v, 0, buf.data(), buf.data() + buf.size()) == v.size());
	for (const spdk_json_val &x : v) {
		probe(&x);
	}

	// Storing fewer values than there are must not write past them.
	std::string copy(reinterpret_cast<const char *>(data), size);
	// Seven values get room for 4, yet the call must still return 7. The text is copied from data
	// again because buf has been decoded in place.
	std::vector<spdk_json_val> few(v.size() / 2 + 1);
	check(spdk_json_parse(copy.data(), copy.size(), few.data(), few.size(), nullptr,
			      flags & ~SPDK_JSON_PARSE_FLAG_DECODE_IN_PLACE) == rc);

	// Writer round trip: compact, pure ASCII, and the same tokens again.
	std::string out;
	w = spdk_json_write_begin(append, &out, size % 2 ? SPDK_JSON_WRITE_FLAG_FORMATTED : 0);
	check(w != nullptr);
	int wrc = spdk_json_write_val(w, v.data());
	check(spdk_json_write_end(w) == 0 && wrc == 0);
	for (unsigned char c : out) {
		check(c < 0x80);
	}
	out.push_back('\n');
	ssize_t rc3;
	void *end3 = nullptr;
	// Comments stay disallowed here, as the writer has none to emit. Equal counts also keep v2[i]
	// in range below, and numbers are compared as text, so 1.0 may not come back as 1.
	std::vector<spdk_json_val> v2 = parse_all(out, SPDK_JSON_PARSE_FLAG_DECODE_IN_PLACE, &rc3, &end3);
	check(rc3 == rc);
	for (size_t i = 0; i < v.size(); i++) {
		check(v[i].type == v2[i].type);
		if (v[i].type == SPDK_JSON_VAL_STRING || v[i].type == SPDK_JSON_VAL_NAME ||
		    v[i].type == SPDK_JSON_VAL_NUMBER) {
			check(v[i].len == v2[i].len && memcmp(v[i].start, v2[i].start, v[i].len) == 0);
		}
	}

	return 0;
}
