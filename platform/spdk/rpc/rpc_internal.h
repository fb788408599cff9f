// Shared between the JSON-RPC server, the registry and SPDK's own methods.
#pragma once

#include <spdk/jsonrpc.h>

#include <cstdint>

spdk_jsonrpc_server *spdk_rt_jsonrpc_server_listen_mode(int domain, int protocol, sockaddr *listen_addr,
		socklen_t addrlen, spdk_jsonrpc_handle_request_fn handle_request, unsigned mode);

unsigned spdk_rt_rpc_socket_mode(void);

// Calls fn for every registered name; alias entries carry their target's mask.
void spdk_rt_rpc_for_each_method(void (*fn)(const char *name, uint32_t state_mask, bool alias, void *ctx),
				 void *ctx);

// Tells waiting methods (framework_wait_init) that the state changed.
void spdk_rt_rpc_state_changed(uint32_t state);

// Events the server handled so far; a poller compares it to report busy or idle.
uint64_t spdk_rt_jsonrpc_server_work(const spdk_jsonrpc_server *server);

// Reply of an in-process call: the reply document and its newline, or NULL/0
// when none was produced. Called once, on the thread that completed the request.
typedef void (*spdk_rt_jsonrpc_local_cb)(void *ctx, const void *reply, size_t len);

// Runs method with params through the request path, without a socket.
int spdk_rt_jsonrpc_call_local(const char *method, const spdk_json_val *params,
			       spdk_jsonrpc_handle_request_fn handle_request, spdk_rt_jsonrpc_local_cb cb,
			       void *ctx);

// The registry's request handler: method lookup, state gate, call.
void spdk_rt_rpc_dispatch(spdk_jsonrpc_request *request, const spdk_json_val *method,
			  const spdk_json_val *params);

// Events handled by the application's listener so far.
uint64_t spdk_rt_rpc_work(void);
