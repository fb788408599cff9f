// RPC layer cost: spdk_get_version round trips over the socket with the server polled
// continuously (the layer's own cost, for which SPDK has no figure) and polled every 4 ms as
// SPDK's RPC poller is (like with like beside SPDK 21.10's ~8 ms), and the parse and decode
// cost of a typical 20-key request. Figures are medians with the range of their repeats.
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

#include "bench/common/stats.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Round trips of one request after another; ns per round trip, one entry per batch of `per` trips.
std::vector<double> round_trips(const char *path, int batches, int per)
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
	std::vector<double> out;
	for (int b = 0; b < batches; b++) {
	auto t0 = Clock::now();
	for (int i = 0; i < per; i++) {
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
	out.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / per);
	}
	close(fd);
	return out;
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

// The server polled every period_us (0: continuously) on its own thread while the round trips run.
std::vector<double> measure(const char *path, int period_us, int batches, int per)
{
	std::atomic<bool> stop{false};
	std::thread server([&] {
		while (!stop.load(std::memory_order_relaxed)) {
			spdk_rpc_accept();
			if (period_us)
				usleep(static_cast<useconds_t>(period_us));
		}
	});
	std::vector<double> v = round_trips(path, batches, per);
	stop = true;
	server.join();
	return v;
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
	measure(path.c_str(), 0, 1, 1000); // warm-up
	bench_stats::summary busy = bench_stats::summarize(measure(path.c_str(), 0, 5, 4000));
	bench_stats::summary timed = bench_stats::summarize(measure(path.c_str(), 4000, 5, 10));
	spdk_rpc_close();
	rmdir(dir);

	std::vector<double> dec;
	for (int i = 0; i < 5; i++)
		dec.push_back(decode_20_keys(40000));
	bench_stats::summary d = bench_stats::summarize(dec);
	printf("spdk_get_version round trip, server polled continuously: %s us (the layer's own cost; SPDK 21.10 "
	       "has no figure without its poll period)\n",
	       bench_stats::text({busy.median / 1e3, busy.lo / 1e3, busy.hi / 1e3, busy.n}, "%.1f").c_str());
	printf("spdk_get_version round trip, server polled every 4 ms as SPDK's RPC poller: %s us; SPDK 21.10 "
	       "~8000 us (shared/reference/README): ratio %.2f\n"
	       "  what differs: ours answers in the poll pass that read the request; SPDK's ~8 ms spans two of its "
	       "4 ms periods\n",
	       bench_stats::text({timed.median / 1e3, timed.lo / 1e3, timed.hi / 1e3, timed.n}, "%.0f").c_str(),
	       timed.median / 8e6);
	printf("parse + decode of a 20-key request: %s ns (no SPDK figure)\n", bench_stats::text(d).c_str());
	return 0;
}
