// The NVMe subsystem and controller methods: subsystems with their default NQN, controllers as emulation
// contexts around an NVMe controller, and the controllers' IO and device statistics.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <kest.h>
#include <spdk/env.h>
#include <spdk/json.h>
#include <spdk/jsonrpc.h>
#include <spdk/log.h>
#include <spdk/rpc.h>

#include "device/nvme_emu_dev.h"
#include "device/pci_mgr.h"
#include "foundation/config.h"
#include "manager/nvme_spdk_subsystem_rpc.h"
#include "manager/spdk_emu_priv.h"
#include "nvme/nvme_ctrl.h"
#include "nvme/nvme_spdk_subsystem.h"
#include "spdk_backend/nvme_spdk_ctrl.h"

// Both macros log under the same fixed tag. Because they are macros, __LINE__ is the line of the
// call rather than of a shared helper.
#define subsys_rpc_info(fmt, ...) \
    tarn_logger("nvme_spdk_subsystem", __LINE__, TARN_LOG_LEVEL_INFO, "INFO", fmt, ##__VA_ARGS__)
#define subsys_rpc_err(fmt, ...) \
    tarn_logger("nvme_spdk_subsystem", __LINE__, TARN_LOG_LEVEL_ERR, "ERR", fmt, ##__VA_ARGS__)

namespace {

// Only a pointer is kept here. subsystem_nvme_set_machine_id_path swaps it, and
// subsystem_nvme_create reads it each time it has to build a default NQN.
const char *machine_id_path = "/etc/machine-id";

// An optional u32 parameter whose absence matters (the default depends on another one).
struct opt_u32 {
    // Stays false when the key is absent, because the enclosing record starts zeroed. An explicit
    // 0 in the request can thus be told from no value at all.
    bool set;
    uint32_t value;
};

// Has the signature of a decoder table entry, so out points at the opt_u32 inside the request
// record. The flag is raised only after the number has parsed; a bad number leaves it false and
// fails the whole decode.
int decode_opt_u32(const spdk_json_val *val, void *out)
{
    auto *o = static_cast<opt_u32 *>(out);
    if (spdk_json_decode_uint32(val, &o->value) != 0)
        return -1;
    o->set = true;
    return 0;
}

// A record whose strings the decoder allocated, freed when the handler ends.
template <typename T> struct decoded : T {
    // T{} zeroes the record, so strings the decoder never reached are null and free() accepts
    // them. The wrapper adds no data of its own, which keeps the offsetof values taken on T valid
    // for the address of the wrapper.
    decoded() : T{} {}
    // Runs on every return path of a handler, including a decode that failed after some strings
    // were already allocated. T has to supply free_strings for this to compile.
    ~decoded() { T::free_strings(); }
    // A copy would hold the same string pointers and free them a second time.
    decoded(const decoded &) = delete;
    decoded &operator=(const decoded &) = delete;
};

// N is deduced from the table, so the count passed to SPDK cannot drift from its entries. On false
// the request has already been dealt with and the caller must only return; answering again would
// complete it twice.
template <size_t N>
bool decode(spdk_jsonrpc_request *request, const spdk_json_val *params, const spdk_json_object_decoder (&table)[N],
            void *out)
{
    // Missing params count as a failure even when every key of the table is optional, so a method
    // using this helper needs at least an empty object.
    if (params && spdk_json_decode_object(params, table, N, out) == 0)
        return true;
    SPDK_ERRLOG("Failed to decode parameters\n");
    spdk_emu_rpc_invalid_params(request);
    return false;
}

// Passing a null pointer to a %s conversion is undefined, so optional strings go through here
// before they are logged.
const char *text_or_null(const char *s) { return s ? s : "(null)"; }

using pmutex_guard = nvme_subsys_mutex_guard;

// ---------------------------------------------------------------------------------------------------------------
// subsystem_nvme_create

struct subsys_create_req {
    // Optional; when null, subsystem_nvme_create generates the name from the machine id and the
    // subsystem id.
    char *nqn;
    char *serial_number;
    char *model_number;
    opt_u32 number_namespaces;
    opt_u32 maximum_namespaces;
    void free_strings()
    {
        free(nqn);
        free(serial_number);
        free(model_number);
    }
};

// The last column marks a key as optional. The two counts use decode_opt_u32 because their
// defaults depend on which of them was given.
const spdk_json_object_decoder kSubsysCreate[] = {
    {"nqn", offsetof(subsys_create_req, nqn), spdk_json_decode_string, true},
    {"serial_number", offsetof(subsys_create_req, serial_number), spdk_json_decode_string, false},
    {"model_number", offsetof(subsys_create_req, model_number), spdk_json_decode_string, false},
    {"number_namespaces", offsetof(subsys_create_req, number_namespaces), decode_opt_u32, true},
    {"maximum_namespaces", offsetof(subsys_create_req, maximum_namespaces), decode_opt_u32, true},
};

// Only looks: the id is not marked as used here, so two calls in a row return the same one.
// Returns -1 when every id is taken.
int lowest_free_subsys_id()
{
    for (int id = 0; id < NVME_SUBSYS_MAX_IDS; id++)
        if (!nvme_subsys_id_used[id])
            return id;
    return -1;
}

void subsystem_nvme_create(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
    decoded<subsys_create_req> p;
    // Backs the generated name. nqn_text then points either here or at p.nqn and owns neither, and
    // both live until the handler returns.
    char nqn[NVME_SUBSYS_DEFAULT_NQN_LEN + 1] = "";
    const char *nqn_text = nullptr;
    // Captures by reference, so the log line shows whatever nqn_text is at the moment of the call:
    // null, the requested name or the generated one. It does not leave the handler, so each call
    // is followed by a return.
    auto fail = [&] {
        subsys_rpc_info("%s NVMe subsystem \"%s\" model \"%s\" serial \"%s\"", "Failed to create",
                        text_or_null(nqn_text), text_or_null(p.model_number), text_or_null(p.serial_number));
        spdk_emu_rpc_invalid_params(request);
    };
    // Decodes by hand instead of through decode(), because a failure here must also log the names
    // that were parsed before the error.
    if (!params || spdk_json_decode_object(params, kSubsysCreate, sizeof(kSubsysCreate) / sizeof(kSubsysCreate[0]),
                                           &p) != 0) {
        SPDK_ERRLOG("Failed to decode parameters\n");
        nqn_text = p.nqn;
        fail();
        return;
    }
    nqn_text = p.nqn;
    // Cutting a longer one would make a different name than the operator gave.
    if (p.nqn && strlen(p.nqn) > NVME_SUBSYS_NQN_MAX) {
        SPDK_ERRLOG("NQN of %zu bytes is longer than %d bytes\n", strlen(p.nqn), NVME_SUBSYS_NQN_MAX);
        fail();
        return;
    }
    // The id is taken when the record is listed below; nothing else hands ids out meanwhile (application
    // thread only), so the default NQN can carry it.
    int id = lowest_free_subsys_id();
    if (id < 0) {
        subsys_rpc_err("Failed to find unused subsysid value");
        fail();
        return;
    }
    // Runs only when no name was given. The duplicate check comes after it, so a generated name is
    // compared with the existing subsystems just like a requested one.
    if (!p.nqn) {
        if (nvme_subsys_default_nqn(machine_id_path, id, nqn, sizeof(nqn)) != 0) {
            SPDK_ERRLOG("Failed to read from /etc/machine-id\n");
            fail();
            return;
        }
        nqn_text = nqn;
    }
    if (subsystem_nvme_find(nqn_text)) {
        SPDK_ERRLOG("NVMe subsystem %s already exists\n", nqn_text);
        fail();
        return;
    }
    // The highest namespace id defaults to NVME_SUBSYS_MAX_IDS, and the namespace count defaults
    // to the smaller of that limit and the highest id. With number_namespaces 8 and
    // maximum_namespaces 4 the values are 8 and 4 and pass; with 4 and 8 the check below refuses
    // them, as 8 > 4.
    uint32_t max_nsid = p.number_namespaces.set ? p.number_namespaces.value : NVME_SUBSYS_MAX_IDS;
    uint32_t max_ns = p.maximum_namespaces.set ? p.maximum_namespaces.value
                                               : (max_nsid < NVME_SUBSYS_MAX_IDS ? max_nsid : NVME_SUBSYS_MAX_IDS);
    if (max_ns > max_nsid) {
        SPDK_ERRLOG("Num. namespaces must be GTE max of allowed namespaces\n");
        fail();
        return;
    }
    nvme_subsystem *s = nvme_subsys_alloc(nqn_text, p.serial_number, p.model_number, max_nsid, max_ns);
    if (!s) {
        fail();
        return;
    }
    {
        // The lock covers only the registration. A failure is carried out of the block as
        // subsys_id UINT16_MAX, so that logging, freeing and replying happen after the guard has
        // released it.
        pmutex_guard g(&nvme_subsystem_lock);
        if (nvme_subsys_register_locked(s) != 0)
            s->subsys_id = UINT16_MAX;
    }
    if (s->subsys_id == UINT16_MAX) {
        subsys_rpc_err("Failed to find unused subsysid value");
        // Registration failed, so the record is still owned by this handler and has to be freed
        // here.
        nvme_subsys_free(s);
        fail();
        return;
    }
    subsys_rpc_info("%s NVMe subsystem \"%s\" model \"%s\" serial \"%s\"", "Created", s->nqn, s->model_number,
                    s->serial_number);
    spdk_json_write_ctx *w = spdk_jsonrpc_begin_result(request);
    spdk_json_write_object_begin(w);
    spdk_json_write_named_string(w, "nqn", nqn_text);
    spdk_json_write_named_int32(w, "subsys_id", s->subsys_id);
    spdk_json_write_object_end(w);
    spdk_jsonrpc_end_result(request, w);
}
// SPDK_RPC_RUNTIME makes the method callable only once the framework has finished its
// initialization; before that SPDK rejects the call itself. The same holds for the other
// registrations below.
SPDK_RPC_REGISTER("subsystem_nvme_create", subsystem_nvme_create, SPDK_RPC_RUNTIME)

// ---------------------------------------------------------------------------------------------------------------
// subsystem_nvme_delete

struct subsys_delete_req {
    char *nqn;
    void free_strings() { free(nqn); }
};

const spdk_json_object_decoder kSubsysDelete[] = {
    {"nqn", offsetof(subsys_delete_req, nqn), spdk_json_decode_string, true},
};

// Deletes a subsystem only when nothing refers to it any more. A request that decodes is answered
// with a boolean: false covers both an unknown name and a subsystem still in use, and the log
// tells which. The checks and the removal share one hold of the lock, so no controller can be
// attached between them.
void subsystem_nvme_delete(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
    decoded<subsys_delete_req> p;
    if (!decode(request, params, kSubsysDelete, &p))
        return;
    bool ok = false;
    {
        pmutex_guard g(&nvme_subsystem_lock);
        nvme_subsystem *s = nullptr;
        // The test of p.nqn ends the walk at once when no name was given, which keeps strncmp from
        // a null pointer and falls into the not-found branch.
        for (nvme_subsystem *it = nvme_subsystem_list; it && p.nqn; it = it->next)
            if (strncmp(it->nqn, p.nqn, NVME_SUBSYS_NQN_LEN) == 0) {
                s = it;
                break;
            }
        if (!s) {
            SPDK_ERRLOG("NVMe subsystem %s not found\n", text_or_null(p.nqn));
        } else if (nvme_subsys_ns_count(s) != 0) {
            SPDK_ERRLOG("NVMe subsystem %s has attached namespaces\n", s->nqn);
        } else if (s->ctrls) {
            SPDK_ERRLOG("NVMe subsystem %s has attached controllers\n", s->nqn);
        } else if (s->num_ctrl_configs) {
            // Unlinked controllers whose teardown has not destroyed their configuration yet still refer to it.
            SPDK_ERRLOG("NVMe subsystem %s has controllers in teardown\n", s->nqn);
        } else {
            // Unlinking comes first so that no walk of the list can reach the record once it is
            // freed. The notice has to precede the free because it prints the record's own name.
            nvme_subsys_unregister_locked(s);
            SPDK_NOTICELOG("destroying NVMe subsystem %s\n", s->nqn);
            nvme_subsys_free(s);
            ok = true;
        }
    }
    spdk_jsonrpc_send_bool_response(request, ok);
}
SPDK_RPC_REGISTER("subsystem_nvme_delete", subsystem_nvme_delete, SPDK_RPC_RUNTIME)

// ---------------------------------------------------------------------------------------------------------------
// subsystem_nvme_list

void subsystem_nvme_list(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
    // The method takes no arguments; when the helper refuses the request there is nothing left to
    // answer here.
    if (spdk_emu_rpc_refuse_params(request, params))
        return;
    spdk_json_write_ctx *w = spdk_jsonrpc_begin_result(request);
    spdk_json_write_array_begin(w);
    {
        // Held over the whole walk, since both the subsystem list and each subsystem's controller
        // links are read while the reply is being written.
        pmutex_guard g(&nvme_subsystem_lock);
        for (nvme_subsystem *s = nvme_subsystem_list; s; s = s->next) {
            spdk_json_write_object_begin(w);
            spdk_json_write_named_string(w, "nqn", s->nqn);
            spdk_json_write_named_string(w, "serial_number", s->serial_number);
            spdk_json_write_named_string(w, "model_number", s->model_number);
            spdk_json_write_named_int32(w, "subsys_id", s->subsys_id);
            spdk_json_write_named_array_begin(w, "controllers");
            for (nvme_subsys_ctrl_link *l = s->ctrls; l; l = l->next) {
                // The list threads through the subsys_link member embedded in each context.
                // Subtracting that member's offset from the link's address gives the context that
                // contains it, so only links embedded in a spdk_emu_ctx may be put on this list.
                auto *ctx = reinterpret_cast<spdk_emu_ctx *>(reinterpret_cast<char *>(l) -
                                                              offsetof(spdk_emu_ctx, subsys_link));
                spdk_json_write_object_begin(w);
                spdk_json_write_named_string(w, "name", ctx->name);
                // These three values come from the subsystem, so they repeat unchanged for each of
                // its controllers.
                spdk_json_write_named_uint32(w, "max_nsid", s->max_nsid);
                spdk_json_write_named_uint32(w, "max_namespaces", s->max_namespaces);
                spdk_json_write_named_uint32(w, "num_namespaces", nvme_subsys_ns_count(s));
                // -1 stands for a controller without a configuration.
                spdk_json_write_named_int32(w, "cntlid", ctx->config ? ctx->config->cntlid : -1);
                spdk_json_write_named_string(w, "pci_bdf", ctx->pci->bdf);
                spdk_json_write_named_uint32(w, "pci_index", ctx->pci->index);
                spdk_json_write_object_end(w);
            }
            spdk_json_write_array_end(w);
            spdk_json_write_object_end(w);
        }
    }
    spdk_json_write_array_end(w);
    spdk_jsonrpc_end_result(request, w);
}
SPDK_RPC_REGISTER("subsystem_nvme_list", subsystem_nvme_list, SPDK_RPC_RUNTIME)

// ---------------------------------------------------------------------------------------------------------------
// controller_nvme_create

struct ctrl_create_req {
    char *nqn;
    // Used only when nqn is absent. The handler does not preset it to -1, so it is 0 when the
    // request leaves it out.
    int32_t subsys_id;
    char *emulation_manager;
    char *pci_bdf;
    int32_t pf_id;
    int32_t vf_id;
    char *conf_file;
    int32_t nr_io_queues;
    int32_t mdts;
    int32_t max_namespaces;
    int32_t quirks;
    char *rdma_device;
    char *mem;
    int32_t cntlid;
    void free_strings()
    {
        free(nqn);
        free(emulation_manager);
        free(pci_bdf);
        free(conf_file);
        free(rdma_device);
        free(mem);
    }
};

// emulation_manager is the one required key. The optional integers other than subsys_id are preset
// to -1 by the handler before decoding, and that value survives when the key is missing.
const spdk_json_object_decoder kCtrlCreate[] = {
    {"nqn", offsetof(ctrl_create_req, nqn), spdk_json_decode_string, true},
    {"subsys_id", offsetof(ctrl_create_req, subsys_id), spdk_json_decode_int32, true},
    {"emulation_manager", offsetof(ctrl_create_req, emulation_manager), spdk_json_decode_string, false},
    {"pci_bdf", offsetof(ctrl_create_req, pci_bdf), spdk_json_decode_string, true},
    {"pf_id", offsetof(ctrl_create_req, pf_id), spdk_json_decode_int32, true},
    {"vf_id", offsetof(ctrl_create_req, vf_id), spdk_json_decode_int32, true},
    {"conf_file", offsetof(ctrl_create_req, conf_file), spdk_json_decode_string, true},
    {"nr_io_queues", offsetof(ctrl_create_req, nr_io_queues), spdk_json_decode_int32, true},
    {"mdts", offsetof(ctrl_create_req, mdts), spdk_json_decode_int32, true},
    {"max_namespaces", offsetof(ctrl_create_req, max_namespaces), spdk_json_decode_int32, true},
    {"quirks", offsetof(ctrl_create_req, quirks), spdk_json_decode_int32, true},
    {"rdma_device", offsetof(ctrl_create_req, rdma_device), spdk_json_decode_string, true},
    {"mem", offsetof(ctrl_create_req, mem), spdk_json_decode_string, true},
    {"cntlid", offsetof(ctrl_create_req, cntlid), spdk_json_decode_int32, true},
};

// Steps 9 and 10: the emulation manager, RDMA device and the optional overrides; false when a setter refuses.
bool apply_overrides(kest_config *c, const ctrl_create_req &p)
{
    if (kest_config_set_emu_manager(c, p.emulation_manager) != 0)
        return false;
    if (p.rdma_device && kest_config_set_rdma_dev(c, p.rdma_device) != 0)
        return false;
    // Last choice for the RDMA device: a name in the request wins, then one the configuration
    // already holds, and only when both are missing does the emulation manager's name serve as the
    // device.
    if (c->rdma_dev[0] == '\0' && kest_config_set_rdma_dev(c, p.emulation_manager) != 0)
        return false;
    // -1 keeps the configuration's value; anything else goes to the setter, which judges it.
    if (p.nr_io_queues != -1 && kest_config_set_num_queues(c, static_cast<uint32_t>(p.nr_io_queues)) != 0)
        return false;
    if (p.mdts != -1)
        (void)kest_config_set_mdts(c, static_cast<uint32_t>(p.mdts));
    if (p.max_namespaces != -1)
        kest_config_set_max_namespaces(c, static_cast<uint32_t>(p.max_namespaces));
    if (p.quirks != -1 && kest_config_set_quirks(c, static_cast<uint32_t>(p.quirks)) != 0)
        return false;
    if (p.mem && kest_config_set_mem(c, p.mem) != 0)
        return false;
    return true;
}

// Called with no lock held. The capabilities are read back from the finished controller, so the
// reply shows what it ended up with and not what the request asked for.
void reply_created(spdk_jsonrpc_request *request, const char *name, int cntlid, nvme_ctrl *ctrl)
{
    nvme_ctrl_caps caps = {};
    nvme_ctrl_query_caps(ctrl, &caps);
    spdk_json_write_ctx *w = spdk_jsonrpc_begin_result(request);
    spdk_json_write_object_begin(w);
    spdk_json_write_named_string(w, "name", name);
    spdk_json_write_named_int32(w, "cntlid", cntlid);
    spdk_json_write_named_string(w, "version", caps.version);
    spdk_json_write_named_bool(w, "offload", caps.offload);
    spdk_json_write_named_bool(w, "mempool", caps.mempool);
    spdk_json_write_named_uint32(w, "max_nsid", caps.max_nsid);
    spdk_json_write_named_uint32(w, "max_namespaces", caps.max_namespaces);
    spdk_json_write_object_end(w);
    spdk_jsonrpc_end_result(request, w);
}

// With both locks held: the subsystem, the configuration and the context. The context on success (linked),
// else none after releasing what it took.
spdk_emu_ctx *create_locked(const ctrl_create_req &p, kest_pci *pci)
{
    // nqn takes precedence: when it is given, subsys_id is ignored even if the two name different
    // subsystems.
    nvme_subsystem *s = nullptr;
    for (nvme_subsystem *it = nvme_subsystem_list; it; it = it->next)
        if (p.nqn ? strncmp(it->nqn, p.nqn, NVME_SUBSYS_NQN_LEN) == 0 : it->subsys_id == p.subsys_id) {
            s = it;
            break;
        }
    if (!s) {
        if (p.nqn)
            SPDK_ERRLOG("NVMe subsystem %s does not exist\n", p.nqn);
        else
            SPDK_ERRLOG("NVMe subsystem id %d does not exist\n", p.subsys_id);
        return nullptr;
    }
    // The configuration is built in layers, and the order matters: first the creation from
    // conf_file, then the subsystem's serial, model and limits, then the controller id and PCI
    // function, and last the overrides from the request.
    kest_config *c = kest_config_create(p.conf_file);
    if (!c)
        return nullptr;
    (void)kest_config_set_sn(c, s->serial_number);
    (void)kest_config_set_mn(c, s->model_number);
    kest_config_set_nn(c, s->max_nsid);
    kest_config_set_mnan(c, s->max_namespaces);

    // A negative id, which includes the absent -1, asks the subsystem for a free one. An explicit
    // id such as 5 must lie below NVME_SUBSYS_MAX_IDS and have cntlid_used[5] clear, and is then
    // marked here. The range test has to stay ahead of the array access.
    int cntlid = p.cntlid;
    if (cntlid < 0) {
        cntlid = nvme_subsys_cntlid_alloc(s);
        if (cntlid < 0) {
            subsys_rpc_err("Failed to find unused cntlid value");
            // The configuration is not bound to the subsystem yet, so the plain destroy is right
            // in these three branches. nvme_ctrl_config_destroy would give back a binding and an
            // id that were never taken.
            kest_config_destroy(c);
            return nullptr;
        }
    } else if (cntlid >= NVME_SUBSYS_MAX_IDS) {
        subsys_rpc_err("Controller id %d is out of range", cntlid);
        kest_config_destroy(c);
        return nullptr;
    } else if (s->cntlid_used[cntlid]) {
        subsys_rpc_err("Controller id %d already in use in subsystem.", cntlid);
        kest_config_destroy(c);
        return nullptr;
    } else {
        // Marked by hand for an explicit id. From here until the bind below there is no early
        // return, so the mark cannot be left behind without an owner.
        s->cntlid_used[cntlid] = 1;
    }
    kest_config_set_cntlid(c, static_cast<uint16_t>(cntlid));
    // From here on the configuration refers to the subsystem and holds its controller id:
    // nvme_ctrl_config_destroy gives both back.
    nvme_subsys_config_bind(s, c);

    // A virtual function needs two numbers, its own index and that of the physical function it
    // belongs to. A physical function sets only its own and leaves the virtual function setting
    // untouched.
    if (spdk_emu_pci_is_vf(pci)) {
        kest_config_set_pci_vfunc(c, static_cast<int32_t>(pci->index));
        kest_config_set_pci_func(c, spdk_emu_pci_pf_index(pci));
    } else {
        kest_config_set_pci_func(c, pci->index);
    }
    kest_config_set_pci_bdf(c, pci->bdf);
    if (!apply_overrides(c, p)) {
        // The configuration is bound by now, so it must go through the destroy that also releases
        // the controller id and the reference to the subsystem.
        nvme_ctrl_config_destroy(c);
        return nullptr;
    }

    spdk_emu_ctx_create_attr attr = {};
    attr.config = c;
    attr.type = SPDK_EMU_CTX_NVME;
    attr.emu_manager = p.emulation_manager;
    attr.pci = pci;
    spdk_emu_ctx *ctx = spdk_emu_ctx_create(&attr);
    if (!ctx) {
        // A failed creation leaves the configuration with us: destroyed and its id released here, once.
        nvme_ctrl_config_destroy(c);
        return nullptr;
    }
    // Linked only after creation has succeeded, so neither list ever shows a half-built context.
    // This insertion relies on the caller's spdk_emu_list_lock and the next one on
    // nvme_subsystem_lock.
    LIST_INSERT_HEAD(&spdk_emu_list, ctx, link);
    nvme_subsys_ctrl_add_locked(s, &ctx->subsys_link);
    ctx->subsys = s;
    return ctx;
}

void spdk_emu_rpc_controller_nvme_create(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
    decoded<ctrl_create_req> p;
    // 0 is a meaningful value for these fields, so "not given" has to be -1. The presets must come
    // before decode(), which writes only the keys present in the request.
    p.pf_id = -1;
    p.vf_id = -1;
    p.nr_io_queues = -1;
    p.mdts = -1;
    p.max_namespaces = -1;
    p.quirks = -1;
    p.cntlid = -1;
    if (!decode(request, params, kCtrlCreate, &p))
        return;
    // Resolves the PCI function before any lock is taken; a null result ends the request without
    // anything to undo.
    kest_pci *pci = qorv_kest_get_kest_pci(kest_emu_type::nvme, p.emulation_manager, p.pci_bdf, p.pf_id, p.vf_id);
    if (!pci) {
        spdk_emu_rpc_invalid_params(request);
        return;
    }
    // Held from the in-use check until the new context is in the list. Releasing it in between
    // would let two creations claim the same PCI function. The order is this lock first, then
    // nvme_subsystem_lock; taking them the other way round elsewhere could deadlock.
    pthread_mutex_lock(&spdk_emu_list_lock);
    // The search follows the way the function was named. With a pci_bdf it compares the resolved
    // function's own bdf, not the text of the request; otherwise it uses the pf and vf ids.
    spdk_emu_ctx *used = p.pci_bdf ? spdk_emu_ctx_find_by_pci_bdf(p.emulation_manager, pci->bdf)
                                   : spdk_emu_ctx_find_by_pci_id(p.emulation_manager, p.pf_id, p.vf_id,
                                                                 SPDK_EMU_CTX_NVME);
    if (used) {
        SPDK_ERRLOG("PCI function is already in use by %s\n", used->name);
        pthread_mutex_unlock(&spdk_emu_list_lock);
        spdk_emu_rpc_invalid_params(request);
        return;
    }
    pthread_mutex_lock(&nvme_subsystem_lock);
    spdk_emu_ctx *ctx = create_locked(p, pci);
    pthread_mutex_unlock(&nvme_subsystem_lock);
    if (!ctx) {
        pthread_mutex_unlock(&spdk_emu_list_lock);
        spdk_emu_rpc_invalid_params(request);
        return;
    }
    // Name, controller id and controller pointer are copied out while the list lock still protects
    // the context, so the reply can be written after the unlock.
    char name[SPDK_EMU_NAME_LEN];
    memcpy(name, ctx->name, sizeof(name));
    int cntlid = ctx->config->cntlid;
    auto *ctrl = static_cast<nvme_ctrl *>(ctx->ctrl);
    pthread_mutex_unlock(&spdk_emu_list_lock);
    // The context is only deleted on this thread, so the controller outlives the reply.
    reply_created(request, name, cntlid, ctrl);
}
SPDK_RPC_REGISTER("controller_nvme_create", spdk_emu_rpc_controller_nvme_create, SPDK_RPC_RUNTIME)

// ---------------------------------------------------------------------------------------------------------------
// controller_nvme_delete

struct ctrl_delete_req {
    char *name;
    char *subnqn;
    int32_t cntlid;
    void free_strings()
    {
        free(name);
        free(subnqn);
    }
};

const spdk_json_object_decoder kCtrlDelete[] = {
    {"name", offsetof(ctrl_delete_req, name), spdk_json_decode_string, true},
    {"subnqn", offsetof(ctrl_delete_req, subnqn), spdk_json_decode_string, true},
    {"cntlid", offsetof(ctrl_delete_req, cntlid), spdk_json_decode_int32, true},
};

// Finds the context and unlinks it under the list lock, then starts the teardown outside it.
// Errors are answered here. On success this handler sends nothing itself: the request travels
// along as the argument of the completion callback.
void spdk_emu_rpc_controller_nvme_delete(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
    decoded<ctrl_delete_req> p;
    // -1 means no controller id was given; it also decides below which of the two not-found
    // messages is logged.
    p.cntlid = -1;
    if (!decode(request, params, kCtrlDelete, &p))
        return;
    pthread_mutex_lock(&spdk_emu_list_lock);
    spdk_emu_ctx *ctx = spdk_emu_ctx_find(p.subnqn, p.cntlid, p.name);
    if (!ctx) {
        pthread_mutex_unlock(&spdk_emu_list_lock);
        if (p.cntlid != -1)
            SPDK_ERRLOG("emulation ctrl(id:%d) cannot be found inNVMe subsystem %s\n", p.cntlid,
                        text_or_null(p.subnqn));
        else
            SPDK_ERRLOG("emulation ctrl %s cannot be found\n", text_or_null(p.name));
        spdk_emu_rpc_invalid_params(request);
        return;
    }
    // The list also holds contexts of other types, and a name may match one of them; this method
    // must not tear those down.
    if (ctx->type != SPDK_EMU_CTX_NVME) {
        pthread_mutex_unlock(&spdk_emu_list_lock);
        SPDK_ERRLOG("Given controller is of wrong type (%s)\n", spdk_emu_ctx_type_name(ctx->type));
        spdk_emu_rpc_invalid_params(request);
        return;
    }
    // Once unlinked under the lock, the context can no longer be found by a second delete or a
    // statistics walk, so the teardown below runs on something nobody else can pick up.
    spdk_emu_ctx_unlink(ctx);
    pthread_mutex_unlock(&spdk_emu_list_lock);
    spdk_emu_ctx_destroy(ctx, spdk_emu_ctx_fini_cb_rpc, request);
}
SPDK_RPC_REGISTER("controller_nvme_delete", spdk_emu_rpc_controller_nvme_delete, SPDK_RPC_RUNTIME)

// ---------------------------------------------------------------------------------------------------------------
// Statistics

struct name_req {
    char *name;
    // Known only to the debug statistics table; with the iostat table it stays false.
    bool fw_counters;
    void free_strings() { free(name); }
};

const spdk_json_object_decoder kIostat[] = {
    {"name", offsetof(name_req, name), spdk_json_decode_string, true},
};

const spdk_json_object_decoder kDebugstat[] = {
    {"name", offsetof(name_req, name), spdk_json_decode_string, true},
    {"fw_counters", offsetof(name_req, fw_counters), spdk_json_decode_bool, false},
};

bool is_cc_remote(const nvme_ctrl *ctrl) { return ctrl->config && ctrl->config->emu_mode == KEST_EMU_MODE_CC_REMOTE; }

// Looks only at the first configured backend, which then decides for the whole controller. No
// configuration or no backends gives false.
bool spdk_bdev_backend(const nvme_ctrl *ctrl)
{
    const kest_config_backend *b = ctrl->config && ctrl->config->num_backends > 0 ? &ctrl->config->backends[0]
                                                                                    : nullptr;
    return b && strcmp(b->type, "spdk_bdev") == 0;
}

// Walks the NVMe contexts the request names, each with its poll groups suspended around fn.
template <typename F> void for_each_named_nvme(const char *name, F fn)
{
    // The guard keeps the list lock until the walk ends, so fn runs with it held and must not take
    // that lock again. fn must also return normally, or the poll groups would stay suspended.
    spdk_emu_list_guard g;
    spdk_emu_ctx *ctx;
    LIST_FOREACH(ctx, &spdk_emu_list, link)
    {
        if (ctx->type != SPDK_EMU_CTX_NVME || !ctx->ctrl)
            continue;
        // A null or empty name selects every NVMe controller. A name that matches nothing just
        // means fn is never called.
        if (name && name[0] && strncmp(ctx->name, name, SPDK_EMU_NAME_LEN) != 0)
            continue;
        auto *ctrl = static_cast<nvme_ctrl *>(ctx->ctrl);
        // Suspending the poll groups holds the controller's IO processing still while its counters
        // are read. It is done one controller at a time, so the others keep running meanwhile.
        nvme_ctrl_pgs_suspend(ctrl);
        fn(ctx, ctrl);
        nvme_ctrl_pgs_resume(ctrl);
    }
}

struct io_sums {
    uint64_t v[9];
};

// Adds to out instead of overwriting it, so the caller must start from three zeroed slots:
// submitted, completed without error, completed with error.
void add_group(uint64_t *out, const sq_stat_group &g)
{
    out[0] += g.submitted.load(std::memory_order_relaxed);
    out[1] += g.completed_ok.load(std::memory_order_relaxed);
    out[2] += g.completed_err.load(std::memory_order_relaxed);
}

// Writes one controller with an entry for each namespace, summed over its IO queues. A controller
// in the CC_REMOTE mode still appears, but with an empty bdevs array.
void write_iostat(spdk_json_write_ctx *w, spdk_emu_ctx *ctx, nvme_ctrl *ctrl)
{
    static const char *const kKeys[] = {"read_ios",  "completed_read_ios",  "write_ios",
                                        "completed_write_ios", "flush_ios", "completed_flush_ios",
                                        "err_read_ios", "err_write_ios", "err_flush_ios"};
    spdk_json_write_object_begin(w);
    spdk_json_write_named_string(w, "name", ctx->name);
    spdk_json_write_named_array_begin(w, "bdevs");
    if (!is_cc_remote(ctrl)) {
        bool spdk_ns = spdk_bdev_backend(ctrl);
        // Keeps the namespace list stable during the walk. It is a spin lock, so nothing added
        // inside may sleep.
        pthread_spin_lock(&ctrl->ns_lock);
        for (nvme_ns *ns = ctrl->ns_head; ns; ns = ns->next) {
            uint64_t rd[3] = {}, wr[3] = {}, fl[3] = {};
            // Starts at 1 because queue 0 is the NVMe admin queue, which carries no reads, writes
            // or flushes.
            for (uint32_t q = 1; q < ctrl->num_queues; q++) {
                add_group(rd, ns->stats[q].read);
                add_group(wr, ns->stats[q].write);
                add_group(fl, ns->stats[q].flush);
            }
            // Regroups the sums into the order of kKeys, with the errors last. Reads with
            // submitted 10, good 9 and failed 1 give rd = {10, 9, 1}: 10 and 9 land in slots 0 and
            // 1, and the 1 in slot 6, err_read_ios. Both arrays must change together.
            const uint64_t vals[9] = {rd[0], rd[1], wr[0], wr[1], fl[0], fl[1], rd[2], wr[2], fl[2]};
            // Only the SPDK-bdev backend names its namespaces; the others hand other records.
            const char *bdev = spdk_ns && ns->backend_ns
                                   ? static_cast<nvme_spdk_namespace *>(ns->backend_ns)->bdev_name
                                   : "";
            spdk_json_write_object_begin(w);
            spdk_json_write_named_string(w, "bdev_name", bdev ? bdev : "");
            for (int i = 0; i < 9; i++)
                spdk_json_write_named_uint64(w, kKeys[i], vals[i]);
            spdk_json_write_object_end(w);
        }
        pthread_spin_unlock(&ctrl->ns_lock);
    }
    spdk_json_write_array_end(w);
    spdk_json_write_object_end(w);
}

void write_counters(spdk_json_write_ctx *w, const nvme_emu_counters &c)
{
    spdk_json_write_named_uint64(w, "hw_read_bytes", c.read_bytes);
    spdk_json_write_named_uint64(w, "hw_write_bytes", c.write_bytes);
    spdk_json_write_named_uint64(w, "hw_read_cmds", c.read_cmds);
    spdk_json_write_named_uint64(w, "hw_write_cmds", c.write_cmds);
}

// The controller's own rows of queue qid, over every namespace.
nvme_emu_counters own_counters(nvme_ctrl *ctrl, uint32_t qid, bool *active)
{
    // Without a statistics array the result is all zeros and *active is false. qid is not checked
    // against a bound here; the callers keep it between 1 and num_queues - 1.
    nvme_emu_counters c = {};
    if (active)
        *active = ctrl->sq_stats && ctrl->sq_stats[qid].active.load(std::memory_order_relaxed);
    if (!ctrl->sq_stats)
        return c;
    const sq_stat &row = ctrl->sq_stats[qid];
    // Bytes are taken from bytes_ok but commands from submitted, so the two need not describe the
    // same set of commands.
    c.read_bytes = row.read.bytes_ok.load(std::memory_order_relaxed);
    c.write_bytes = row.write.bytes_ok.load(std::memory_order_relaxed);
    c.read_cmds = row.read.submitted.load(std::memory_order_relaxed);
    c.write_cmds = row.write.submitted.load(std::memory_order_relaxed);
    return c;
}

void write_debugstat(spdk_json_write_ctx *w, spdk_emu_ctx *ctx, nvme_ctrl *ctrl, bool fw_counters)
{
    spdk_json_write_object_begin(w);
    spdk_json_write_named_string(w, "name", ctx->name);
    // Chooses the source for the whole reply. The device is asked when the caller wants firmware
    // counters and also, regardless of the flag, for a controller in the CC_REMOTE mode; otherwise
    // the controller's own rows are used.
    bool device = fw_counters || is_cc_remote(ctrl);
    nvme_emu_counters global = {};
    if (device) {
        if (!nvme_emu_query_ctrl_counters(ctrl->dev, &global)) {
            SPDK_ERRLOG("Failed to query SQ counters\n");
            // Clears whatever a failed query may have filled in, so the reply carries zeros rather
            // than partial numbers and the request still succeeds.
            global = {};
        }
    } else {
        // Sums every IO queue whether active or not, while the list below skips inactive ones.
        // With 100 reads on active queue 1 and 40 on inactive queue 2, global shows 140 but only
        // qid 1 with 100 is listed.
        for (uint32_t q = 1; q < ctrl->num_queues; q++) {
            nvme_emu_counters c = own_counters(ctrl, q, nullptr);
            global.read_bytes += c.read_bytes;
            global.write_bytes += c.write_bytes;
            global.read_cmds += c.read_cmds;
            global.write_cmds += c.write_cmds;
        }
    }
    spdk_json_write_named_object_begin(w, "global");
    write_counters(w, global);
    spdk_json_write_object_end(w);
    spdk_json_write_named_array_begin(w, "queues");
    for (uint32_t q = 1; q < ctrl->num_queues; q++) {
        nvme_emu_counters c = {};
        if (device) {
            // A queue the device gives no counters for is left out of the array instead of failing
            // the reply.
            if (!nvme_emu_query_sq_counters(ctrl->dev, static_cast<int>(q), &c))
                continue;
        } else {
            bool active = false;
            c = own_counters(ctrl, q, &active);
            if (!active)
                continue;
        }
        spdk_json_write_object_begin(w);
        spdk_json_write_named_uint32(w, "qid", q);
        write_counters(w, c);
        spdk_json_write_object_end(w);
    }
    spdk_json_write_array_end(w);
    spdk_json_write_object_end(w);
}

// Wraps the walk in the reply's outer object. Since an unmatched name calls write_one for nobody,
// it yields an empty controllers array and not an error.
template <typename F> void reply_controllers(spdk_jsonrpc_request *request, const char *name, F write_one)
{
    spdk_json_write_ctx *w = spdk_jsonrpc_begin_result(request);
    spdk_json_write_object_begin(w);
    spdk_json_write_named_array_begin(w, "controllers");
    for_each_named_nvme(name, [&](spdk_emu_ctx *ctx, nvme_ctrl *ctrl) { write_one(w, ctx, ctrl); });
    spdk_json_write_array_end(w);
    spdk_json_write_object_end(w);
    spdk_jsonrpc_end_result(request, w);
}

void spdk_emu_rpc_controller_nvme_get_iostat(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
    decoded<name_req> p;
    // Absent params are allowed here and mean all controllers, so decode(), which refuses them, is
    // called only when there are some.
    if (params && !decode(request, params, kIostat, &p))
        return;
    reply_controllers(request, p.name, write_iostat);
}
SPDK_RPC_REGISTER("controller_nvme_get_iostat", spdk_emu_rpc_controller_nvme_get_iostat, SPDK_RPC_RUNTIME)

void spdk_emu_rpc_controller_nvme_get_debugstat(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
    decoded<name_req> p;
    // Unlike the iostat method this one cannot be called without params, because fw_counters is
    // required.
    if (!decode(request, params, kDebugstat, &p))
        return;
    bool fw = p.fw_counters;
    reply_controllers(request, p.name, [fw](spdk_json_write_ctx *w, spdk_emu_ctx *ctx, nvme_ctrl *ctrl) {
        write_debugstat(w, ctx, ctrl, fw);
    });
}
SPDK_RPC_REGISTER("controller_nvme_get_debugstat", spdk_emu_rpc_controller_nvme_get_debugstat, SPDK_RPC_RUNTIME)

} // namespace

extern "C" {

// Stores the pointer without copying the text, so the caller's string must stay alive as long as
// it is in use. Null restores the default path.
void subsystem_nvme_set_machine_id_path(const char *path) { machine_id_path = path ? path : "/etc/machine-id"; }

int nvme_subsys_default_nqn(const char *machine_id_file, int subsys_id, char *out, size_t out_len)
{
    // The "e" flag opens the file close-on-exec, so a program started meanwhile does not inherit
    // the descriptor.
    FILE *f = fopen(machine_id_file, "re");
    if (!f)
        return -1;
    char id[NVME_SUBSYS_MACHINE_ID_LEN + 1];
    // Reads at most NVME_SUBSYS_MACHINE_ID_LEN characters of the first line; anything beyond is
    // ignored. An empty file gives null and the function returns -1, after the file has been
    // closed.
    char *line = fgets(id, sizeof(id), f);
    fclose(f);
    if (!line)
        return -1;
    id[strcspn(id, "\n")] = '\0';
    // Limits the name to the smaller of the caller's buffer and the default NQN length. An id line
    // "abc" with subsystem 3 gives the prefix followed by "abc:3". If the limit is too small,
    // snprintf drops the end, the subsystem id first, and the function still returns 0.
    size_t cap = out_len < NVME_SUBSYS_DEFAULT_NQN_LEN + 1 ? out_len : NVME_SUBSYS_DEFAULT_NQN_LEN + 1;
    snprintf(out, cap, "%s%s:%d", NVME_SUBSYS_NQN_PREFIX, id, subsys_id);
    return 0;
}

} // extern "C"
