// RPC layer cost: spdk_get_version round trips over the socket with the server polled
// continuously (the layer's own cost, without the poll period), and the parse and
// decode cost of a typical 20-key request.
#include <spdk/json.h>
#include <spdk/rpc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double round_trips(const char *path, int n)
{
	int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path);
	if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
		perror("connect");
		exit(1);
	}
	const char req[] = "{\"jsonrpc\":\"2.0\",\"method\":\"spdk_get_version\",\"id\":1}";
	char buf[4096];
	auto t0 = Clock::now();
	for (int i = 0; i < n; i++) {
		if (send(fd, req, sizeof(req) - 1, 0) < 0) {
			perror("send");
			exit(1);
		}
		size_t got = 0;
		while (got == 0 || buf[got - 1] != '\n') {
			ssize_t r = recv(fd, buf + got, sizeof(buf) - got, 0);
			if (r <= 0) {
				perror("recv");
				exit(1);
			}
			got += static_cast<size_t>(r);
		}
	}
	double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
	close(fd);
	return ns;
}

struct Req20 {
	char *s[10];
	uint32_t u[10];
};

double decode_20_keys(int n)
{
	std::string text = "{";
	std::vector<spdk_json_object_decoder> dec;
	static char names[20][8];
	for (int i = 0; i < 20; i++) {
		snprintf(names[i], sizeof(names[i]), "key%02d", i);
		if (i > 0) {
			text += ",";
		}
		if (i < 10) {
			text += std::string("\"") + names[i] + "\":\"value number " + std::to_string(i) + "\"";
			dec.push_back({names[i], offsetof(Req20, s) + i * sizeof(char *), spdk_json_decode_string, false});
		} else {
			text += std::string("\"") + names[i] + "\":" + std::to_string(i * 1000);
			dec.push_back({names[i], offsetof(Req20, u) + (i - 10) * sizeof(uint32_t), spdk_json_decode_uint32,
				       false});
		}
	}
	text += "}";
	std::vector<spdk_json_val> vals(64);
	auto t0 = Clock::now();
	for (int i = 0; i < n; i++) {
		std::string copy = text;
		ssize_t rc = spdk_json_parse(copy.data(), copy.size(), vals.data(), vals.size(), nullptr,
					     SPDK_JSON_PARSE_FLAG_DECODE_IN_PLACE);
		Req20 r = {};
		if (rc <= 0 || spdk_json_decode_object(vals.data(), dec.data(), dec.size(), &r) != 0) {
			fprintf(stderr, "decode failed\n");
			exit(1);
		}
		spdk_json_free_object(dec.data(), dec.size(), &r);
	}
	return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
}

} // namespace

int main()
{
	char dir[] = "/tmp/spdk_rpc_bench.XXXXXX";
	if (mkdtemp(dir) == nullptr) {
		perror("mkdtemp");
		return 1;
	}
	std::string path = std::string(dir) + "/rpc.sock";
	if (spdk_rpc_listen(path.c_str()) != 0) {
		return 1;
	}
	spdk_rpc_set_state(SPDK_RPC_RUNTIME);
	std::atomic<bool> stop{false};
	std::thread server([&] {
		while (!stop.load(std::memory_order_relaxed)) {
			spdk_rpc_accept();
		}
	});
	round_trips(path.c_str(), 1000); // warm-up
	double rt = round_trips(path.c_str(), 20000);
	stop = true;
	server.join();
	spdk_rpc_close();
	rmdir(dir);

	double dec = decode_20_keys(200000);
	printf("spdk_get_version round trip, server polled continuously: %.1f us (SPDK 21.10: ~8000 us, "
	       "ratio %.0fx)\n", rt / 1000, 8e6 / rt);
	printf("parse + decode of a 20-key request: %.0f ns\n", dec);
	return 0;
}
