// SPDK's own methods: rpc_get_methods, spdk_get_version, spdk_kill_instance,
// framework_wait_init.
#include <spdk/log.h>
#include <spdk/rpc.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "rpc_internal.h"

namespace {

// Both members are optional in the decoder table and start as false, so a call without params
// lists the methods of every state and leaves aliases out.
struct GetMethodsParams {
	bool current;
	bool include_aliases;
};

const spdk_json_object_decoder kGetMethodsDecoders[] = {
	{"current", offsetof(GetMethodsParams, current), spdk_json_decode_bool, true},
	{"include_aliases", offsetof(GetMethodsParams, include_aliases), spdk_json_decode_bool, true},
};

// Carries the options and the result through the void pointer of the method walk, since its plain
// function pointer cannot capture.
struct MethodList {
	GetMethodsParams p;
	uint32_t state;
	std::vector<std::string> names;
};

void rpc_get_methods(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
	MethodList list = {};
	if (params != nullptr &&
	    spdk_json_decode_object(params, kGetMethodsDecoders, std::size(kGetMethodsDecoders), &list.p) != 0) {
		SPDK_ERRLOG("spdk_json_decode_object failed\n");
		spdk_jsonrpc_send_error_response(request, SPDK_JSONRPC_ERROR_INVALID_PARAMS, "Invalid parameters");
		return;
	}
	// Sampled once, so the whole list is filtered against one state even if it changes during the
	// walk.
	list.state = spdk_rpc_get_state();
	spdk_rt_rpc_for_each_method(
		[](const char *name, uint32_t mask, bool alias, void *ctx) {
			auto *l = static_cast<MethodList *>(ctx);
			if (alias && !l->p.include_aliases) {
				return;
			}
			// The same test as the dispatch gate, so "current" lists what would be accepted in the
			// sampled state. An alias arrives here with its target's mask.
			if (l->p.current && (mask & l->state) != l->state) {
				return;
			}
			l->names.emplace_back(name);
		},
		&list);
	spdk_json_write_ctx *w = spdk_jsonrpc_begin_result(request);
	spdk_json_write_array_begin(w);
	for (const std::string &n : list.names) {
		spdk_json_write_string(w, n.c_str());
	}
	spdk_json_write_array_end(w);
	spdk_jsonrpc_end_result(request, w);
}
SPDK_RPC_REGISTER("rpc_get_methods", rpc_get_methods, SPDK_RPC_STARTUP | SPDK_RPC_RUNTIME)

void rpc_spdk_get_version(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
	if (params != nullptr) {
		spdk_jsonrpc_send_error_response(request, SPDK_JSONRPC_ERROR_INVALID_PARAMS,
						 "spdk_get_version method requires no parameters");
		return;
	}
	spdk_json_write_ctx *w = spdk_jsonrpc_begin_result(request);
	spdk_json_write_object_begin(w);
	spdk_json_write_named_string(w, "version", "SPDK v21.10");
	spdk_json_write_named_object_begin(w, "fields");
	spdk_json_write_named_uint32(w, "major", 21);
	spdk_json_write_named_uint32(w, "minor", 10);
	spdk_json_write_named_uint32(w, "patch", 0);
	spdk_json_write_named_string(w, "suffix", "");
	// Names the compatible runtime that answers, not an SPDK build.
	spdk_json_write_named_string(w, "commit", "qorv-spdk-rt 1.0");
	spdk_json_write_object_end(w);
	spdk_json_write_object_end(w);
	spdk_jsonrpc_end_result(request, w);
}
SPDK_RPC_REGISTER("spdk_get_version", rpc_spdk_get_version, SPDK_RPC_STARTUP | SPDK_RPC_RUNTIME)

struct KillParams {
	// Allocated by the string decoder, so the handler frees it on success and on failure.
	char *sig_name;
};

const spdk_json_object_decoder kKillDecoders[] = {
	{"sig_name", offsetof(KillParams, sig_name), spdk_json_decode_string, false},
};

// Accepts an exact, case-sensitive name or the decimal number of a listed signal, and returns -1
// for anything else. On Linux "15" gives SIGTERM, "15x" fails because text is left after the
// number, and "0" fails because no entry has that value.
int signal_from_name(const char *name)
{
	static const struct {
		const char *name;
		int sig;
	} table[] = {
		{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGQUIT", SIGQUIT},
		{"SIGHUP", SIGHUP}, {"SIGKILL", SIGKILL}, {"SIGUSR1", SIGUSR1},
	};
	for (const auto &t : table) {
		if (strcmp(name, t.name) == 0) {
			return t.sig;
		}
	}
	// A number given as text must be one of the signals above as well.
	char *end = nullptr;
	errno = 0;
	long v = strtol(name, &end, 10);
	if (errno != 0 || end == name || *end != '\0') {
		return -1;
	}
	for (const auto &t : table) {
		if (v == t.sig) {
			return t.sig;
		}
	}
	return -1;
}

void rpc_spdk_kill_instance(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
	// Zeroed so that the free() on the error path is valid even when decoding failed before it
	// stored a string.
	KillParams req = {};
	int sig = -1;
	if (params == nullptr ||
	    spdk_json_decode_object(params, kKillDecoders, std::size(kKillDecoders), &req) != 0 ||
	    (sig = signal_from_name(req.sig_name)) < 0) {
		spdk_jsonrpc_send_error_response(request, SPDK_JSONRPC_ERROR_INVALID_PARAMS, "Invalid parameters");
		free(req.sig_name);
		return;
	}
	free(req.sig_name);
	kill(getpid(), sig);
	spdk_jsonrpc_send_bool_response(request, true);
}
// Carries the runtime bit alone, so during start-up the dispatcher answers with an invalid-state
// error.
SPDK_RPC_REGISTER("spdk_kill_instance", rpc_spdk_kill_instance, SPDK_RPC_RUNTIME)

// Requests waiting for the runtime state; the state may change on any thread.
std::mutex g_waiters_lock;
// Requests still owed a reply, guarded by g_waiters_lock. An entry leaves the list when the
// runtime state arrives, and is answered then.
std::vector<spdk_jsonrpc_request *> g_waiters;

void rpc_framework_wait_init(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
	{
		std::lock_guard<std::mutex> g(g_waiters_lock);
		// State check and queueing happen under one lock. spdk_rpc_set_state stores the state
		// before spdk_rt_rpc_state_changed takes this lock, so a request either sees runtime here
		// or is queued in time for the swap; it cannot be queued after the swap and wait forever.
		if (spdk_rpc_get_state() != SPDK_RPC_RUNTIME) {
			g_waiters.push_back(request);
			return;
		}
	}
	spdk_jsonrpc_send_bool_response(request, true);
}
SPDK_RPC_REGISTER("framework_wait_init", rpc_framework_wait_init, SPDK_RPC_STARTUP | SPDK_RPC_RUNTIME)

} // namespace

void spdk_rt_rpc_state_changed(uint32_t state)
{
	std::vector<spdk_jsonrpc_request *> ready;
	{
		std::lock_guard<std::mutex> g(g_waiters_lock);
		if (state != SPDK_RPC_RUNTIME) {
			return;
		}
		// Taken out in one swap under the lock and answered after it is released, so no reply is
		// sent with the mutex held and no request is answered twice.
		ready.swap(g_waiters);
	}
	for (spdk_jsonrpc_request *r : ready) {
		spdk_jsonrpc_send_bool_response(r, true);
	}
}
