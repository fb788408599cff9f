/* JSON-RPC 2.0 server over stream sockets (SPDK 21.10 interface). */
#ifndef SPDK_JSONRPC_H
#define SPDK_JSONRPC_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/socket.h>

#include "spdk/json.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SPDK_JSONRPC_ERROR_PARSE_ERROR		-32700
#define SPDK_JSONRPC_ERROR_INVALID_REQUEST	-32600
#define SPDK_JSONRPC_ERROR_METHOD_NOT_FOUND	-32601
#define SPDK_JSONRPC_ERROR_INVALID_PARAMS	-32602
#define SPDK_JSONRPC_ERROR_INTERNAL_ERROR	-32603

#define SPDK_JSONRPC_ERROR_INVALID_STATE	-1

struct spdk_jsonrpc_server;
struct spdk_jsonrpc_request;
struct spdk_jsonrpc_server_conn;

/* Called once per well-formed request; params is NULL when absent or null.
 * Every request is answered exactly once, now or later, from any thread. */
typedef void (*spdk_jsonrpc_handle_request_fn)(struct spdk_jsonrpc_request *request,
		const struct spdk_json_val *method, const struct spdk_json_val *params);

typedef void (*spdk_jsonrpc_conn_closed_fn)(struct spdk_jsonrpc_server_conn *conn, void *arg);

struct spdk_jsonrpc_server *spdk_jsonrpc_server_listen(int domain, int protocol,
		struct sockaddr *listen_addr, socklen_t addrlen, spdk_jsonrpc_handle_request_fn handle_request);

/* Accepts, reads, dispatches and sends; 0 or a negative errno. */
int spdk_jsonrpc_server_poll(struct spdk_jsonrpc_server *server);

void spdk_jsonrpc_server_shutdown(struct spdk_jsonrpc_server *server);

struct spdk_jsonrpc_server_conn *spdk_jsonrpc_get_conn(struct spdk_jsonrpc_request *request);

/* Up to 16 callbacks, run on the polling thread when the connection closes.
 * 0, -EINVAL, -EEXIST, -ENOSPC or -ENOTCONN. */
int spdk_jsonrpc_conn_add_close_cb(struct spdk_jsonrpc_server_conn *conn,
				   spdk_jsonrpc_conn_closed_fn cb, void *ctx);
int spdk_jsonrpc_conn_del_close_cb(struct spdk_jsonrpc_server_conn *conn,
				   spdk_jsonrpc_conn_closed_fn cb, void *ctx);

/* Starts a result reply; write exactly one value, then end_result. Never NULL. */
struct spdk_json_write_ctx *spdk_jsonrpc_begin_result(struct spdk_jsonrpc_request *request);
void spdk_jsonrpc_end_result(struct spdk_jsonrpc_request *request, struct spdk_json_write_ctx *w);

void spdk_jsonrpc_send_bool_response(struct spdk_jsonrpc_request *request, bool value);
void spdk_jsonrpc_send_error_response(struct spdk_jsonrpc_request *request, int error_code,
				      const char *msg);
void spdk_jsonrpc_send_error_response_fmt(struct spdk_jsonrpc_request *request, int error_code,
		const char *fmt, ...) __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#endif
