// The adapter's JSON-RPC client library (libkest-json-rpc-client): JSON-RPC 2.0 over a stream socket.
// One client belongs to one thread at a time. Calls return 0 or a negative errno unless stated.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct kest_json_rpc_client_conn;

struct kest_json_rpc_client {
    // The held request, NUL-terminated (send_len bytes before the NUL), or NULL when none is held.
    char *send_buf;
    size_t send_len;
    struct kest_json_rpc_client_conn *conn; // the library's own
};

// One reply. The record and its buffer are malloc'ed by whoever makes them and freed by
// kest_json_rpc_put_response. buf holds len bytes followed by a NUL.
struct kest_json_rpc_response {
    char *buf;
    uint64_t len;
};

// server: "/path" or "unix:/path" (a Unix stream socket), or "host:port" (TCP). NULL when the address cannot
// be parsed or reached.
struct kest_json_rpc_client *kest_json_rpc_client_open(const char *server);
void kest_json_rpc_client_close(struct kest_json_rpc_client *client);

// Holds a copy of the request; nothing is transmitted yet. 0, -22 (no bytes), -12.
int kest_json_rpc_client_send_req(struct kest_json_rpc_client *client, const void *req, size_t len);
// Drops the held request.
void kest_json_rpc_client_reset_send_buf(struct kest_json_rpc_client *client);

// Transmits the held request, then waits for one complete JSON value in reply. 0 = a reply arrived;
// -32 = the connection broke (close the client and open a new one); -110 = no reply within the time-out;
// -22 = no request held; -71 = the reply is no JSON object or array; -90 = the reply is too long.
int kest_json_rpc_wait_for_response(struct kest_json_rpc_client *client);

// The last reply (taken from the client: a second call answers NULL), or NULL.
struct kest_json_rpc_response *kest_json_rpc_get_response(struct kest_json_rpc_client *client);
void kest_json_rpc_put_response(struct kest_json_rpc_response *resp);

#ifdef __cplusplus
}
#endif
