// An SPDK application with a few test methods, driven over its socket by
// rpc_conformance.py.
#include <spdk/event.h>
#include <spdk/log.h>
#include <spdk/rpc.h>
#include <spdk/thread.h>
#include <spdk_rt/rpc.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

// Replies with its params as given (null when absent).
void test_echo(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
	spdk_json_write_ctx *w = spdk_jsonrpc_begin_result(request);
	if (params == nullptr) {
		spdk_json_write_null(w);
	} else {
		spdk_json_write_val(w, params);
	}
	spdk_jsonrpc_end_result(request, w);
}
SPDK_RPC_REGISTER("test_echo", test_echo, SPDK_RPC_RUNTIME)

struct Strict {
	// Heap string filled in by spdk_json_decode_string, so whoever decodes into this struct has to
	// release it.
	char *name;
	uint32_t count;
	bool flag;
	int32_t delta;
	uint64_t big;
};

// The last column marks a field as optional. Only name is required: {"name":"a"} decodes and
// answers count 0, flag false, delta 0 and big 0, the values the struct was zeroed to.
const spdk_json_object_decoder kStrict[] = {
	{"name", offsetof(Strict, name), spdk_json_decode_string, false},
	{"count", offsetof(Strict, count), spdk_json_decode_uint32, true},
	{"flag", offsetof(Strict, flag), spdk_json_decode_bool, true},
	{"delta", offsetof(Strict, delta), spdk_json_decode_int32, true},
	{"big", offsetof(Strict, big), spdk_json_decode_uint64, true},
};

// Decodes like the system's handlers and answers what it decoded.
void test_strict(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
	// Zeroing matters twice: omitted optional fields keep these values, and name must be null if
	// decoding stops before reaching it, because the error path frees it.
	Strict s = {};
	if (spdk_json_decode_object(params, kStrict, std::size(kStrict), &s) != 0) {
		// A decode can fail after name was already allocated, for example on a bad count that
		// follows it, so the error path releases strings too.
		spdk_json_free_object(kStrict, std::size(kStrict), &s);
		spdk_jsonrpc_send_error_response(request, SPDK_JSONRPC_ERROR_INVALID_PARAMS, "Invalid parameters");
		return;
	}
	spdk_json_write_ctx *w = spdk_jsonrpc_begin_result(request);
	spdk_json_write_object_begin(w);
	spdk_json_write_named_string(w, "name", s.name);
	spdk_json_write_named_uint32(w, "count", s.count);
	spdk_json_write_named_bool(w, "flag", s.flag);
	spdk_json_write_named_int32(w, "delta", s.delta);
	spdk_json_write_named_uint64(w, "big", s.big);
	spdk_json_write_object_end(w);
	spdk_jsonrpc_end_result(request, w);
	spdk_json_free_object(kStrict, std::size(kStrict), &s);
}
SPDK_RPC_REGISTER("test_strict", test_strict, SPDK_RPC_RUNTIME)

struct Deferred {
	// Stays open after test_defer returns. Whichever path takes over the object answers this
	// request once, then frees tag and deletes the object.
	spdk_jsonrpc_request *request;
	char *tag;
	uint64_t delay_us;
	bool from_pthread;
	// Set only on the timed path; it stays null when the reply comes from a message or a pthread.
	spdk_poller *poller;
};

// Only these three fields come from the client; request and poller are filled in by the handler.
const spdk_json_object_decoder kDeferred[] = {
	{"tag", offsetof(Deferred, tag), spdk_json_decode_string, false},
	{"delay_us", offsetof(Deferred, delay_us), spdk_json_decode_uint64, true},
	{"from_pthread", offsetof(Deferred, from_pthread), spdk_json_decode_bool, true},
};

int deferred_fire(void *ctx)
{
	auto *d = static_cast<Deferred *>(ctx);
	// Makes the poller fire once. On the message path the handle is null and this does nothing. It
	// has to come before the delete, as it writes to d->poller.
	spdk_poller_unregister(&d->poller);
	SPDK_NOTICELOG("test_defer %s replied in state %u\n", d->tag, spdk_rpc_get_state());
	spdk_json_write_ctx *w = spdk_jsonrpc_begin_result(d->request);
	spdk_json_write_string(w, d->tag);
	spdk_jsonrpc_end_result(d->request, w);
	free(d->tag);
	delete d;
	return SPDK_POLLER_BUSY;
}

// Message callbacks return void and poller callbacks return int, so this adapts one to the other.
void deferred_msg(void *ctx)
{
	deferred_fire(ctx);
}

// Replies with tag after delay_us from a poller, or from a later message when 0.
void test_defer(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
	// On the heap because it outlives this call. The braces zero it, so tag is null and delay_us
	// is 0 unless the client sends them.
	auto *d = new Deferred{};
	if (spdk_json_decode_object(params, kDeferred, std::size(kDeferred), d) != 0) {
		free(d->tag);
		delete d;
		spdk_jsonrpc_send_error_response(request, SPDK_JSONRPC_ERROR_INVALID_PARAMS, "Invalid parameters");
		return;
	}
	d->request = request;
	// from_pthread is tested first and wins even with no delay. {"tag":"x"} is answered from a
	// message, and adding "delay_us":500 moves the reply to a poller 500 microseconds later.
	if (d->from_pthread) {
		// Replies may come from any thread, not only the one serving the socket.
		std::thread([d] {
			std::this_thread::sleep_for(std::chrono::microseconds(d->delay_us));
			spdk_json_write_ctx *w = spdk_jsonrpc_begin_result(d->request);
			spdk_json_write_string(w, d->tag);
			spdk_jsonrpc_end_result(d->request, w);
			free(d->tag);
			delete d;
		}).detach();
	} else if (d->delay_us == 0) {
		spdk_thread_send_msg(spdk_get_thread(), deferred_msg, d);
	} else {
		d->poller = SPDK_POLLER_REGISTER(deferred_fire, d, d->delay_us);
	}
}
SPDK_RPC_REGISTER("test_defer", test_defer, SPDK_RPC_RUNTIME)

struct BigParams {
	uint64_t size;
};

const spdk_json_object_decoder kBig[] = {
	{"size", offsetof(BigParams, size), spdk_json_decode_uint64, false},
};

// A string result of `size` bytes.
void test_big_reply(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
	BigParams p = {};
	// The limit is 64 MiB, 67108864 bytes, checked before anything that large is allocated. A size
	// of 0 passes and gives an empty string.
	if (spdk_json_decode_object(params, kBig, std::size(kBig), &p) != 0 || p.size > (64u << 20)) {
		spdk_jsonrpc_send_error_response(request, SPDK_JSONRPC_ERROR_INVALID_PARAMS, "Invalid parameters");
		return;
	}
	std::string s(p.size, 'a');
	// Marks every 97th byte with a cycling letter: index 0 is 'a', 97 is 'b', 2425 is 'z' and 2522
	// is 'a' again. The client can compute the same text and compare.
	for (size_t i = 0; i < s.size(); i += 97) {
		s[i] = static_cast<char>('a' + (i / 97) % 26);
	}
	spdk_json_write_ctx *w = spdk_jsonrpc_begin_result(request);
	spdk_json_write_string_raw(w, s.data(), s.size());
	spdk_jsonrpc_end_result(request, w);
}
SPDK_RPC_REGISTER("test_big_reply", test_big_reply, SPDK_RPC_RUNTIME)

// A handler that writes bytes that are not UTF-8.
void test_bad_utf8(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
	spdk_json_write_ctx *w = spdk_jsonrpc_begin_result(request);
	spdk_json_write_object_begin(w);
	// The bytes 0xff and 0xfe cannot occur in UTF-8. The write's result is ignored and the reply
	// is finished as usual.
	spdk_json_write_named_string(w, "name", "bad\xff\xfe");
	spdk_json_write_object_end(w);
	spdk_jsonrpc_end_result(request, w);
}
SPDK_RPC_REGISTER("test_bad_utf8", test_bad_utf8, SPDK_RPC_RUNTIME)

// test_hold keeps its request unanswered until test_release answers every held one (and then itself with
// their count). Application thread only.
std::vector<spdk_jsonrpc_request *> g_held;

void test_hold(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
	g_held.push_back(request);
}
SPDK_RPC_REGISTER("test_hold", test_hold, SPDK_RPC_RUNTIME)

void test_release(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
	// Counted before the list is cleared. After two holds, both get true and this request gets 2;
	// with none held it gets 0.
	size_t n = g_held.size();
	for (spdk_jsonrpc_request *r : g_held) {
		spdk_jsonrpc_send_bool_response(r, true);
	}
	// Answered requests must not be touched again, so the pointers are dropped before another
	// release could walk them.
	g_held.clear();
	spdk_json_write_ctx *w = spdk_jsonrpc_begin_result(request);
	spdk_json_write_uint64(w, n);
	spdk_jsonrpc_end_result(request, w);
}
SPDK_RPC_REGISTER("test_release", test_release, SPDK_RPC_RUNTIME)

void test_startup_only(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
	SPDK_NOTICELOG("test_startup_only ran in state %u\n", spdk_rpc_get_state());
	spdk_jsonrpc_send_bool_response(request, true);
}
// The startup mask limits this method to the phase before the subsystems are initialized.
SPDK_RPC_REGISTER("test_startup_only", test_startup_only, SPDK_RPC_STARTUP)

#ifdef RPC_TEST_DUPLICATE
void test_dup(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
	spdk_jsonrpc_send_bool_response(request, true);
}
// Registers the name test_echo a second time, so a build with this macro has two handlers claiming
// one method.
SPDK_RPC_REGISTER("test_echo", test_dup, SPDK_RPC_RUNTIME)
#endif

void start(void *)
{
	// As the service does: a write to a vanished client must not kill us silently.
	signal(SIGPIPE, SIG_DFL);
	SPDK_NOTICELOG("rpc test server up\n");
}

} // namespace

int main(int argc, char **argv)
{
	spdk_app_opts opts = {};
	spdk_app_opts_init(&opts, sizeof(opts));
	opts.name = "rpc_test_server";
	int prc = spdk_app_parse_args(argc, argv, &opts, nullptr, nullptr, nullptr, nullptr);
	// Covers a help request as well as bad arguments; both end the program before the framework
	// starts.
	if (prc != SPDK_APP_PARSE_ARGS_SUCCESS) {
		return prc;
	}
	// Tests of the idle time-out do not wait a minute.
	if (const char *ms = getenv("RPC_TEST_PARTIAL_TIMEOUT_MS")) {
		// Has to be set before spdk_app_start, which blocks until the application stops. Text that
		// does not begin with a number is read as 0.
		spdk_rt_jsonrpc_set_partial_request_timeout(static_cast<uint32_t>(strtoul(ms, nullptr, 10)));
	}
	int rc = spdk_app_start(&opts, start, nullptr);
	spdk_app_fini();
	return rc;
}
