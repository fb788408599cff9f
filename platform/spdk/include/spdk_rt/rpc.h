/* Runtime extras of the RPC server (not part of SPDK's interface). */
#ifndef SPDK_RT_RPC_H
#define SPDK_RT_RPC_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Mode of the socket file created by the next spdk_rpc_listen (default 0600,
 * owner only); 0660 opens it to the group. */
void spdk_rt_rpc_set_socket_mode(mode_t mode);

/* How long a connection may hold part of a request without sending more before the server closes it
 * (default 60000 ms). */
void spdk_rt_jsonrpc_set_partial_request_timeout(uint32_t ms);

/* True after a duplicate or invalid method registration; spdk_rpc_listen then fails. */
bool spdk_rt_rpc_registry_failed(void);

#ifdef __cplusplus
}
#endif

#endif
