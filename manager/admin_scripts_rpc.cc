// JSON-RPC methods storage_admin and network_admin: run the admin script on the application thread and answer its
// wait status and output.
#include <cstdlib>

#include <spdk/json.h>
#include <spdk/jsonrpc.h>
#include <spdk/log.h>
#include <spdk/rpc.h>
#include "manager/admin_scripts.h"
#include "manager/admin_scripts_priv.h"

namespace {

void admin_rpc_reply(spdk_jsonrpc_request *request, const spdk_json_val *params, spdk_kest_exec_fn exec,
                     const char *failure)
{
    int status = 0;
    size_t len = 0;
    char *out = exec(params, &status, &len);
    // The writer refuses invalid UTF-8: a script's bytes reach the reply as U+FFFD instead.
    char *clean = out ? static_cast<char *>(malloc(len * 3 + 1)) : nullptr;
    if (!clean) {
        SPDK_ERRLOG("%s", failure);
        free(out);
        spdk_jsonrpc_send_error_response(request, SPDK_JSONRPC_ERROR_INVALID_PARAMS, "Invalid parameters");
        return;
    }
    size_t clean_len = admin_utf8_sanitize(out, len, clean);
    spdk_json_write_ctx *w = spdk_jsonrpc_begin_result(request);
    spdk_json_write_object_begin(w);
    spdk_json_write_named_uint32(w, "status", static_cast<uint32_t>(status));
    spdk_json_write_name(w, "output");
    spdk_json_write_string_raw(w, clean, clean_len);
    spdk_json_write_object_end(w);
    spdk_jsonrpc_end_result(request, w);
    free(clean);
    free(out);
}

} // namespace

void spdk_storage_admin_rpc(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
    admin_rpc_reply(request, params, spdk_exec_storage_admin_method, "Exec storage_admin method failed\n");
}
SPDK_RPC_REGISTER("storage_admin", spdk_storage_admin_rpc, SPDK_RPC_RUNTIME)

void spdk_network_admin_rpc(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
    admin_rpc_reply(request, params, spdk_exec_network_admin_method, "Exec network_admin method failed\n");
}
SPDK_RPC_REGISTER("network_admin", spdk_network_admin_rpc, SPDK_RPC_RUNTIME)
