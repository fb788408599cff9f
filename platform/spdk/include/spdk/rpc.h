/* JSON-RPC method registry and the application's RPC listener (SPDK 21.10 interface). */
#ifndef SPDK_RPC_CONFIG_H_
#define SPDK_RPC_CONFIG_H_

#include <stdint.h>

#include "spdk/jsonrpc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Listens on a Unix socket path; 0 or -1. */
int spdk_rpc_listen(const char *listen_addr);

/* Serves pending connections and requests; call on the application thread. */
void spdk_rpc_accept(void);

void spdk_rpc_close(void);

typedef void (*spdk_rpc_method_handler)(struct spdk_jsonrpc_request *request,
					const struct spdk_json_val *params);

#define SPDK_RPC_STARTUP	0x1
#define SPDK_RPC_RUNTIME	0x2

void spdk_rpc_register_method(const char *method, spdk_rpc_method_handler func,
			      uint32_t state_mask);
void spdk_rpc_register_alias_deprecated(const char *method, const char *alias);

/* 0 when method may run in state_mask, -ENOENT when unknown, -EPERM otherwise. */
int spdk_rpc_is_method_allowed(const char *method, uint32_t state_mask);

#define SPDK_RPC_REGISTER(method, func, state_mask) \
static void __attribute__((constructor(1000))) rpc_register_##func(void) \
{ \
	spdk_rpc_register_method(method, func, state_mask); \
}

#define SPDK_RPC_REGISTER_ALIAS_DEPRECATED(method, alias) \
static void __attribute__((constructor(1001))) rpc_register_##alias(void) \
{ \
	spdk_rpc_register_alias_deprecated(#method, #alias); \
}

void spdk_rpc_set_state(uint32_t state_mask);
uint32_t spdk_rpc_get_state(void);

#ifdef __cplusplus
}
#endif

#endif
