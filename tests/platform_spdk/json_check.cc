// Helper for json_differential.py: reads records (1 byte kind, 4-byte little-endian length, bytes)
// on stdin and answers one line each on stdout.
//   'P' parse: "OK <hex of the compact rewrite>", "TRAIL" (a value, then more bytes) or "ERR <rc>"
//   'W' write the bytes as a JSON string: "OK <hex>" or "FAIL"
#include <spdk/json.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

int append(void *ctx, const void *data, size_t size)
{
	static_cast<std::string *>(ctx)->append(static_cast<const char *>(data), size);
	return 0;
}

void print_hex(const std::string &s)
{
	static const char digits[] = "0123456789abcdef";
	std::string out;
	out.reserve(s.size() * 2);
	for (unsigned char c : s) {
		out.push_back(digits[c >> 4]);
		out.push_back(digits[c & 15]);
	}
	printf("OK %s\n", out.c_str());
}

} // namespace

int main()
{
	for (;;) {
		int kind = getchar();
		if (kind == EOF) {
			return 0;
		}
		unsigned char len_bytes[4];
		if (fread(len_bytes, 1, 4, stdin) != 4) {
			return 1;
		}
		size_t len = len_bytes[0] | (len_bytes[1] << 8) | (len_bytes[2] << 16) | (size_t(len_bytes[3]) << 24);
		std::string buf(len, '\0');
		if (len > 0 && fread(buf.data(), 1, len, stdin) != len) {
			return 1;
		}
		std::string out;
		if (kind == 'W') {
			spdk_json_write_ctx *w = spdk_json_write_begin(append, &out, 0);
			spdk_json_write_string_raw(w, buf.data(), buf.size());
			if (spdk_json_write_end(w) == 0) {
				print_hex(out);
			} else {
				printf("FAIL\n");
			}
		} else {
			void *end = nullptr;
			ssize_t rc = spdk_json_parse(buf.data(), buf.size(), nullptr, 0, &end, 0);
			if (rc < 0) {
				printf("ERR %zd\n", rc);
			} else if (static_cast<char *>(end) != buf.data() + buf.size()) {
				printf("TRAIL\n");
			} else {
				std::vector<spdk_json_val> v(static_cast<size_t>(rc));
				spdk_json_parse(buf.data(), buf.size(), v.data(), v.size(), nullptr,
						SPDK_JSON_PARSE_FLAG_DECODE_IN_PLACE);
				spdk_json_write_ctx *w = spdk_json_write_begin(append, &out, 0);
				spdk_json_write_val(w, v.data());
				if (spdk_json_write_end(w) == 0) {
					print_hex(out);
				} else {
					printf("ERR writer\n");
				}
			}
		}
		fflush(stdout);
	}
}
