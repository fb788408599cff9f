// The namespace methods of the SPDK-bdev backend: attach a bdev to an emulated NVMe controller as a namespace,
// detach it (answered once its deletion has ended), and list a controller's namespaces.
#include <stdlib.h>
#include <string.h>

#include <spdk/json.h>
#include <spdk/jsonrpc.h>
#include <spdk/rpc.h>

#include "foundation/config.h"
#include "foundation/logger.h"
#include "io/nvme_emu_ep.h"
#include "nvme/nvme_spdk_subsystem.h"
#include "spdk_backend/nvme_spdk_ctrl.h"


namespace {

// Controller names compare over their first 16 characters.
constexpr size_t kNameCompareLen = 16;

// Owns the strings that the JSON decoder allocates for T and frees them on every return path, also
// after a decode that stopped halfway. T{} nulls the pointers first, so a member the request
// leaves out is freed as null, which free() accepts. Copying is deleted because two copies would
// free the same strings.
template <typename T> struct decoded : T {
    // -1 is what ctrl_locks::find reads as "no id given". Left at zero, a request without cntlid
    // would go to the lookup by NQN and id instead of by name.
    decoded() : T{} { this->cntlid = -1; }
    ~decoded() { T::free_strings(); }
    decoded(const decoded &) = delete;
    decoded &operator=(const decoded &) = delete;
};

void invalid_params(spdk_jsonrpc_request *request)
{
    spdk_jsonrpc_send_error_response(request, SPDK_JSONRPC_ERROR_INVALID_PARAMS, "Invalid parameters");
}

// The controller a namespace method names, found and held with both locks (released in reverse order).
struct ctrl_locks {
    nvme_spdk_ctrl *ctrl = nullptr;
    // Kept apart from ctrl because a search without a match leaves the list lock held and ctrl
    // null; the destructor then has just that one lock to release.
    bool listed = false;
    ctrl_locks() = default;
    ~ctrl_locks()
    {
        if (ctrl)
            pthread_spin_unlock(&ctrl->lock);
        if (listed)
            pthread_mutex_unlock(&nvme_spdk_ctrl_list_lock);
    }
    ctrl_locks(const ctrl_locks &) = delete;
    ctrl_locks &operator=(const ctrl_locks &) = delete;

    // By name (first 16 characters) with cntlid -1, else by subsystem NQN and controller id; none (logged) when
    // nothing matches.
    nvme_spdk_ctrl *find(const char *name, const char *subnqn, int cntlid)
    {
        // The subsystem is looked up before the list lock: controller creation takes that lock while it holds
        // nvme_subsystem_lock.
        if (cntlid != -1 && (!subnqn || !subsystem_nvme_find(subnqn))) {
            nvme_spdk_log_err("subnqn: %s is not exist", subnqn ? subnqn : "(null)");
            return nullptr;
        }
        pthread_mutex_lock(&nvme_spdk_ctrl_list_lock);
        listed = true;
        nvme_spdk_ctrl *c = nullptr;
        if (cntlid != -1) {
            c = nvme_spdk_ctrl_find_by_cntlid(subnqn, cntlid);
        } else if (name) {
            // Leaves c null when the list ends without a match. The first match wins:
            // "nvme_controller_1" and "nvme_controller_2" agree in their first 16 characters, so
            // either name finds whichever stands first in the list.
            TAILQ_FOREACH(c, &nvme_spdk_ctrl_list, link)
            {
                if (strncmp(c->name, name, kNameCompareLen) == 0)
                    break;
            }
        }
        if (!c) {
            nvme_spdk_log_err("No controller instance detected");
            return nullptr;
        }
        ctrl = c;
        // Taken while the list lock is held, so the order is list lock, then controller lock. Both
        // stay held after the return, until this object is destroyed, so one object serves one
        // find.
        pthread_spin_lock(&c->lock);
        return c;
    }
};

struct attach_req {
    uint32_t nsid;
    char *bdev_type;
    char *bdev;
    char *ctrl;
    char *subnqn;
    int32_t cntlid;
    char *qn;
    char *protocol;
    char *uuid;
    char *nguid;
    char *eui64;
    void free_strings()
    {
        for (char *s : {bdev_type, bdev, ctrl, subnqn, qn, protocol, uuid, nguid, eui64})
            free(s);
    }
};

// The last column marks a member as optional. The offsets are those of attach_req although the
// target is a decoded<attach_req>, so that wrapper must not gain a virtual method, which could
// move the fields.
const spdk_json_object_decoder kAttach[] = {
    {"nsid", offsetof(attach_req, nsid), spdk_json_decode_uint32, false},
    {"bdev_type", offsetof(attach_req, bdev_type), spdk_json_decode_string, false},
    {"bdev", offsetof(attach_req, bdev), spdk_json_decode_string, false},
    {"ctrl", offsetof(attach_req, ctrl), spdk_json_decode_string, true},
    {"subnqn", offsetof(attach_req, subnqn), spdk_json_decode_string, true},
    {"cntlid", offsetof(attach_req, cntlid), spdk_json_decode_int32, true},
    {"qn", offsetof(attach_req, qn), spdk_json_decode_string, true},
    {"protocol", offsetof(attach_req, protocol), spdk_json_decode_string, true},
    {"uuid", offsetof(attach_req, uuid), spdk_json_decode_string, true},
    {"nguid", offsetof(attach_req, nguid), spdk_json_decode_string, true},
    {"eui64", offsetof(attach_req, eui64), spdk_json_decode_string, true},
};

// Shared by detach and list. The table for list has no nsid, so there the field stays 0 and is not
// read.
struct ctrl_req {
    uint32_t nsid;
    char *ctrl;
    char *subnqn;
    int32_t cntlid;
    void free_strings()
    {
        free(ctrl);
        free(subnqn);
    }
};

const spdk_json_object_decoder kDetach[] = {
    {"nsid", offsetof(ctrl_req, nsid), spdk_json_decode_uint32, false},
    {"ctrl", offsetof(ctrl_req, ctrl), spdk_json_decode_string, true},
    {"subnqn", offsetof(ctrl_req, subnqn), spdk_json_decode_string, true},
    {"cntlid", offsetof(ctrl_req, cntlid), spdk_json_decode_int32, true},
};

const spdk_json_object_decoder kList[] = {
    {"ctrl", offsetof(ctrl_req, ctrl), spdk_json_decode_string, true},
    {"subnqn", offsetof(ctrl_req, subnqn), spdk_json_decode_string, true},
    {"cntlid", offsetof(ctrl_req, cntlid), spdk_json_decode_int32, true},
};

template <size_t N>
bool decode(const spdk_json_val *params, const spdk_json_object_decoder (&table)[N], void *out)
{
    // A request without params fails here even when every member is optional. For list, an empty
    // object does decode, but with neither a name nor a cntlid find returns no controller, so the
    // client gets the same error.
    return params && spdk_json_decode_object(params, table, N, out) == 0;
}

// Decodes the parameters and finds the controller they name, its lock taken; none after answering.
template <size_t N>
nvme_spdk_ctrl *decode_and_find(spdk_jsonrpc_request *request, const spdk_json_val *params,
                                const spdk_json_object_decoder (&table)[N], ctrl_req &p, const char *method,
                                ctrl_locks &locks)
{
    if (!decode(params, table, &p)) {
        nvme_spdk_log_err("Failed to decode %s parameters", method);
        invalid_params(request);
        return nullptr;
    }
    // cntlid picks the kind of lookup. With "ctrl": "a" and "cntlid": 3 the name is ignored and
    // subnqn is needed; with subnqn but no cntlid the NQN is ignored and the name is needed.
    nvme_spdk_ctrl *ctrl = locks.find(p.ctrl, p.subnqn, p.cntlid);
    if (!ctrl)
        invalid_params(request);
    return ctrl;
}

void nvme_spdk_rpc_namespace_attach(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
    decoded<attach_req> p;
    if (!decode(params, kAttach, &p)) {
        nvme_spdk_log_err("Failed to decode nvme_spdk_rpc_namespace_attach parameters");
        invalid_params(request);
        return;
    }
    // Compares four characters only, so "spdk" and "spdk_bdev" both pass. The table makes
    // bdev_type required, so it is not null here.
    if (strncmp(p.bdev_type, "spdk", 4) != 0) {
        nvme_spdk_log_err("BDEV type %s is not supported", p.bdev_type);
        invalid_params(request);
        return;
    }
    // 0 names no namespace and FFFFFFFFh is the broadcast value: neither can be a namespace's own NSID.
    if (p.nsid == 0 || p.nsid == 0xFFFFFFFFu) {
        nvme_spdk_log_err("Invalid NSID %u is provided", p.nsid);
        invalid_params(request);
        return;
    }
    int rc;
    {
        // The block ends before the answer is sent, so both locks are released first and only rc
        // leaves it.
        ctrl_locks locks;
        nvme_spdk_ctrl *ctrl = locks.find(p.ctrl, p.subnqn, p.cntlid);
        if (!ctrl) {
            rc = -19;
        } else {
            // np borrows the strings of p, which outlives the call. The initializer is positional,
            // so its order must follow the fields of nvme_spdk_ns_params.
            nvme_spdk_ns_params np = {p.nsid, p.bdev_type, p.bdev, p.qn, p.protocol, p.uuid, p.nguid, p.eui64};
            rc = nvme_spdk_namespace_attach_locked(ctrl, &np);
        }
    }
    if (rc != 0)
        invalid_params(request);
    else
        spdk_jsonrpc_send_bool_response(request, true);
}
SPDK_RPC_REGISTER("controller_nvme_namespace_attach", nvme_spdk_rpc_namespace_attach, SPDK_RPC_RUNTIME)

void nvme_spdk_rpc_namespace_detach_end(void *request)
{
    // The pointer is the request that the detach handler passed along with the deletion. A
    // JSON-RPC request stays open until it is answered, so the answer can come after that handler
    // has returned.
    spdk_jsonrpc_send_bool_response(static_cast<spdk_jsonrpc_request *>(request), true);
}

void nvme_spdk_rpc_namespace_detach(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
    decoded<ctrl_req> p;
    // Held until the handler returns, so the lookup, the detach on the host side and the delete
    // call all run under both locks.
    ctrl_locks locks;
    nvme_spdk_ctrl *ctrl = decode_and_find(request, params, kDetach, p, "nvme_spdk_rpc_namespace_detach", locks);
    if (!ctrl)
        return;
    nvme_spdk_namespace *ns = nvme_spdk_namespace_find_locked(ctrl, p.nsid);
    if (!ns) {
        nvme_spdk_log_err("Namespace %d cannot be found", p.nsid);
        invalid_params(request);
        return;
    }
    // A namespace already being deleted is gone from the host; this request is answered with that deletion.
    if (ctrl->started && !ns->deleting.load(std::memory_order_relaxed))
        nvme_emu_ep_detach_volume(ctrl->ep, p.nsid);
    // On zero nothing is sent here, because the callback answers when the deletion ends and a
    // second response to one request is not allowed. Any other result is answered at once.
    if (nvme_spdk_namespace_delete(ns, nvme_spdk_rpc_namespace_detach_end, request) != 0)
        invalid_params(request);
}
SPDK_RPC_REGISTER("controller_nvme_namespace_detach", nvme_spdk_rpc_namespace_detach, SPDK_RPC_RUNTIME)

void nvme_spdk_rpc_namespace_list(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
    decoded<ctrl_req> p;
    ctrl_locks locks;
    nvme_spdk_ctrl *ctrl = decode_and_find(request, params, kList, p, "nvme_spdk_rpc_namespace list", locks);
    if (!ctrl)
        return;
    // From here until spdk_jsonrpc_end_result the response is being built and an error can no
    // longer be sent, so checks that may fail belong above this line.
    spdk_json_write_ctx *w = spdk_jsonrpc_begin_result(request);
    spdk_json_write_object_begin(w);
    spdk_json_write_named_string(w, "name", ctrl->name);
    spdk_json_write_named_int32(w, "cntlid", static_cast<int32_t>(ctrl->cntlid));
    spdk_json_write_named_array_begin(w, "Namespaces");
    nvme_spdk_namespace *ns;
    TAILQ_FOREACH(ns, &ctrl->namespaces, link)
    {
        spdk_json_write_object_begin(w);
        spdk_json_write_named_uint32(w, "nsid", ns->nsid);
        spdk_json_write_named_string(w, "bdev", ns->bdev_name ? ns->bdev_name : "");
        spdk_json_write_named_string(w, "bdev_type", ns->bdev_type);
        spdk_json_write_named_string(w, "qn", ns->qn);
        spdk_json_write_named_string(w, "protocol", ns->protocol);
        spdk_json_write_named_bool(w, "kest-direct", ns->zcopy != 0);
        spdk_json_write_object_end(w);
    }
    spdk_json_write_array_end(w);
    spdk_json_write_object_end(w);
    spdk_jsonrpc_end_result(request, w);
}
SPDK_RPC_REGISTER("controller_nvme_namespace_list", nvme_spdk_rpc_namespace_list, SPDK_RPC_RUNTIME)

} // namespace
