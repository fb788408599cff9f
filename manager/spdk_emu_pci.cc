// Emulation managers, emulated PCI functions and controllers: listing, hot-plug, hot-unplug with the host's
// cooperation, placeholder controllers for unplugs left over by an earlier run, and VF-count changes.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <memory>

#include <kest.h>
#include <rdma_plat.h>
#include <spdk/bdev.h>
#include <spdk/json.h>
#include <spdk/jsonrpc.h>
#include <spdk/log.h>
#include <spdk/rpc.h>
#include <spdk/thread.h>

#include "device/nvme_emu_dev.h"
#include "device/pci_mgr.h"
#include "foundation/config.h"
#include "manager/spdk_emu_priv.h"
#include "nvme/nvme_ctrl.h"

namespace {

// PCI vendor id of the adapter's functions (default vendor id of NVMe functions, subsystem vendor id of virtio
// functions); a registry setting.
constexpr const char *kVendorIdParam = "KEST_PCI_VENDOR_ID";
// Runs as a constructor when the module loads, so the setting is registered with its default of
// 0xfffe before an RPC handler can ask for it.
__attribute__((constructor)) void kest_env_register_KEST_PCI_VENDOR_ID() { kest_env_add(kVendorIdParam, 0xfffe); }

// Reads the setting on each call and accepts only what fits a 16-bit PCI id. 0x15 is returned
// unchanged, while 0, a negative value or 0x10000 falls back to 0xfffe instead of being cut down
// to 16 bits.
uint16_t maker_vendor_id()
{
    long v = kest_env_getenv(kVendorIdParam);
    return v > 0 && v <= 0xffff ? static_cast<uint16_t>(v) : 0xfffe;
}

// PCI vendor id that virtio devices carry. Both virtio kinds report it whatever vid the attach
// request holds; the adapter's own vendor id goes into their subsystem vendor id.
constexpr uint16_t kVirtioVendorId = 0x1af4;
// Seconds the host gets to release a function; request_unplug adds this to the current time.
constexpr uint32_t kDetachTimeoutSec = 10;

// Owns the device list for one RPC call and gives it back on whichever path the handler returns. A
// null list means that opening it failed, and callers check for that before they use n.
struct device_list {
    ibv_device **list = nullptr;
    int n = 0;
    device_list() { list = rdma_plat_get_device_list(&n); }
    ~device_list()
    {
        if (list)
            rdma_plat_free_device_list(list);
    }
    // A copy would hold the same pointer and release the list a second time.
    device_list(const device_list &) = delete;
    device_list &operator=(const device_list &) = delete;
};

// Owns only the array. Its destructor frees the pointer table, not the kest_pci records it points
// to, which contexts and later calls go on using.
struct pf_list {
    kest_pci **arr = nullptr;
    int count = 0;
    pf_list(kest_emu_type type, const char *manager) { arr = qorv_kest_get_kest_pci_list(type, manager, &count); }
    ~pf_list() { free(arr); }
    pf_list(const pf_list &) = delete;
    pf_list &operator=(const pf_list &) = delete;
};

// Ties the text used in RPCs to the context kind used for lookups and to the emulation type used
// towards the adapter.
struct emu_kind {
    const char *text;
    uint32_t ctx_type;
    kest_emu_type emu_type;
    kest_pci_type pf_type;
};

// Only kinds that can have a controller are here. "virtio_net" matches no row, so attach and
// detach refuse it although the listings still name it.
constexpr emu_kind kKinds[] = {
    {"nvme", SPDK_EMU_CTX_NVME, kest_emu_type::nvme, kest_pci_type::nvme_pf},
    {"virtio_blk", SPDK_EMU_CTX_VIRTIO_BLK, kest_emu_type::virtio_blk, kest_pci_type::virtio_blk_pf},
    {"virtio_fs", SPDK_EMU_CTX_VIRTIO_FS, kest_emu_type::virtio_fs, kest_pci_type::virtio_fs_pf},
};

// Compared over the kind's length, so longer texts with these beginnings are taken.
const emu_kind *kind_from_text(const char *text)
{
    if (!text)
        return nullptr;
    for (const emu_kind &k : kKinds)
        if (strncmp(text, k.text, strlen(k.text)) == 0)
            return &k;
    return nullptr;
}

// PF and VF of a kind give the same text; the listing tells them apart by the index fields it
// writes. A value outside the cases falls through to "unknown".
const char *pci_type_text(kest_pci_type t)
{
    switch (t) {
    case kest_pci_type::nvme_pf:
    case kest_pci_type::nvme_vf:
        return "nvme";
    case kest_pci_type::virtio_net_pf:
    case kest_pci_type::virtio_net_vf:
        return "virtio_net";
    case kest_pci_type::virtio_blk_pf:
    case kest_pci_type::virtio_blk_vf:
        return "virtio_blk";
    case kest_pci_type::virtio_fs_pf:
    case kest_pci_type::virtio_fs_vf:
        return "virtio_fs";
    }
    return "unknown";
}

// False covers VFs and unknown types alike, so a caller that needs to tell these two apart has to
// ask spdk_emu_pci_is_vf as well.
bool pci_is_pf(const kest_pci *pci)
{
    switch (pci->type) {
    case kest_pci_type::nvme_pf:
    case kest_pci_type::virtio_net_pf:
    case kest_pci_type::virtio_blk_pf:
    case kest_pci_type::virtio_fs_pf:
        return true;
    default:
        return false;
    }
}

// Whether ctx is still linked in spdk_emu_list (contexts in teardown are not); the lock is held.
bool ctx_is_linked(const spdk_emu_ctx *ctx)
{
    // Only addresses are compared and ctx itself is not read, because callers may hold a context
    // that has already left the list.
    spdk_emu_ctx *c;
    LIST_FOREACH(c, &spdk_emu_list, link)
        if (c == ctx)
            return true;
    return false;
}

void answer_list_failure(spdk_jsonrpc_request *request)
{
    SPDK_ERRLOG("failed to open IB device list\n");
    spdk_jsonrpc_send_error_response(request, SPDK_JSONRPC_ERROR_INVALID_REQUEST, "Request failed");
}

// ---------------------------------------------------------------------------------------------------------------
// Listing

void spdk_emu_rpc_emulation_managers_list(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
    if (spdk_emu_rpc_refuse_params(request, params))
        return;
    device_list devs;
    // Checked before the result is begun: after spdk_jsonrpc_begin_result the handler has to
    // finish that result and can no longer answer with an error.
    if (!devs.list) {
        answer_list_failure(request);
        return;
    }
    // The bits are those of kest_context.supported_types, and names come out in table order, not
    // bit order. A mask of 5 gives "nvme" and "virtio_blk".
    static constexpr struct {
        const char *text;
        uint32_t bit;
    } kTypes[] = {{"nvme", 1}, {"virtio_blk", 4}, {"virtio_net", 2}, {"virtio_fs", 8}};
    spdk_json_write_ctx *w = spdk_jsonrpc_begin_result(request);
    spdk_json_write_array_begin(w);
    for (int i = 0; i < devs.n; i++) {
        const char *name = rdma_plat_device_name(devs.list[i]);
        // RDMA devices without a name or without a kest context cannot emulate anything, so they
        // are left out of the array without an error.
        kest_context *kctx = name ? qorv_kest_get_kest_context(name) : nullptr;
        if (!kctx)
            continue;
        spdk_json_write_object_begin(w);
        spdk_json_write_named_string(w, "emulation_manager", name);
        // The same field decides in find_hotplug_manager whether attach and detach accept this
        // device.
        spdk_json_write_named_bool(w, "hotplug_support", kctx->hotplug_manager != 0);
        spdk_json_write_named_array_begin(w, "supported_types");
        for (const auto &t : kTypes)
            if (kctx->supported_types & t.bit)
                spdk_json_write_string(w, t.text);
        spdk_json_write_array_end(w);
        spdk_json_write_object_end(w);
    }
    spdk_json_write_array_end(w);
    spdk_jsonrpc_end_result(request, w);
}
SPDK_RPC_REGISTER("emulation_managers_list", spdk_emu_rpc_emulation_managers_list, SPDK_RPC_RUNTIME)

void spdk_emu_pcifunc_to_json(spdk_json_write_ctx *w, const char *manager, const kest_pci *pci)
{
    // Writes members into an object that the caller has begun and will end, which lets the caller
    // add num_vfs and the nested VF array to the same object. It takes spdk_emu_list_lock itself
    // further down, so it is called without that lock.
    spdk_json_write_named_string(w, "emulation_manager", manager);
    spdk_json_write_named_bool(w, "hotplugged", pci->hot_plugged != 0);
    spdk_json_write_named_string(w, "emulation_type", pci_type_text(pci->type));
    if (pci_is_pf(pci)) {
        spdk_json_write_named_uint32(w, "pf_index", pci->index);
        spdk_json_write_named_string(w, "VUID", pci->vuid);
    } else if (spdk_emu_pci_is_vf(pci)) {
        // For a VF, index is its position under the PF, so the PF's index has to come from the
        // helper. Both are needed to name a VF.
        spdk_json_write_named_uint32(w, "pf_index", spdk_emu_pci_pf_index(pci));
        spdk_json_write_named_uint32(w, "vf_index", pci->index);
        spdk_json_write_named_string(w, "VUID", pci->vuid);
    } else {
        spdk_json_write_named_string(w, "pci_type", "unknown");
    }
    spdk_json_write_named_string(w, "pci_bdf", pci->bdf);
    // The object is written even when nothing matches, so an empty "controller" means that the
    // function has no linked controller. That includes one whose teardown has begun, since such
    // contexts have left the list.
    spdk_json_write_named_object_begin(w, "controller");
    {
        // The lock covers one function at a time, not the whole listing, so controllers created or
        // deleted meanwhile may show up for some entries only.
        spdk_emu_list_guard g;
        spdk_emu_ctx *ctx;
        LIST_FOREACH(ctx, &spdk_emu_list, link) {
            // Matches on BDF and manager name together, because a BDF alone does not say which
            // emulation manager the function belongs to.
            if (!ctx->pci || strncmp(ctx->pci->bdf, pci->bdf, 16) != 0 ||
                strncmp(ctx->emu_manager, manager, SPDK_EMU_MANAGER_NAME_LEN) != 0)
                continue;
            if (ctx->type == SPDK_EMU_CTX_NVME) {
                // A context without a subsystem or configuration still gets both members, as an
                // empty subnqn and a cntlid of -1, so clients can rely on the keys being there.
                spdk_json_write_named_string(w, "subnqn", ctx->subsys ? ctx->subsys->nqn : "");
                spdk_json_write_named_int32(w, "cntlid", ctx->config ? ctx->config->cntlid : -1);
            }
            spdk_json_write_named_string(w, "name", ctx->name);
        }
    }
    spdk_json_write_object_end(w);
}

void spdk_emu_rpc_emulation_functions_list(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
    if (spdk_emu_rpc_refuse_params(request, params))
        return;
    device_list devs;
    if (!devs.list) {
        answer_list_failure(request);
        return;
    }
    // Wider than kKinds: virtio-net functions are listed here although no controller can be
    // created for them through this code.
    static constexpr kest_emu_type kTypes[] = {kest_emu_type::nvme, kest_emu_type::virtio_net,
                                               kest_emu_type::virtio_blk, kest_emu_type::virtio_fs};
    spdk_json_write_ctx *w = spdk_jsonrpc_begin_result(request);
    spdk_json_write_array_begin(w);
    for (int i = 0; i < devs.n; i++) {
        const char *name = rdma_plat_device_name(devs.list[i]);
        if (!name)
            continue;
        for (kest_emu_type type : kTypes) {
            pf_list pfs(type, name);
            for (int p = 0; p < pfs.count; p++) {
                const kest_pci *pf = pfs.arr[p];
                // The list may hold records of functions that are not plugged in at present; these
                // are hidden, and detach refuses them too.
                if (!pf || !pf->plugged)
                    continue;
                spdk_json_write_object_begin(w);
                spdk_emu_pcifunc_to_json(w, name, pf);
                // This is the PF's count, while the array below skips empty slots, so the array
                // can be shorter than num_vfs.
                spdk_json_write_named_uint32(w, "num_vfs", pf->num_vfs);
                if (pf->num_vfs > 0) {
                    spdk_json_write_named_array_begin(w, "virtual_functions");
                    for (uint32_t v = 0; v < pf->num_vfs; v++) {
                        if (!pf->vfs[v])
                            continue;
                        spdk_json_write_object_begin(w);
                        spdk_emu_pcifunc_to_json(w, name, pf->vfs[v]);
                        spdk_json_write_object_end(w);
                    }
                    spdk_json_write_array_end(w);
                }
                spdk_json_write_object_end(w);
            }
        }
    }
    spdk_json_write_array_end(w);
    spdk_jsonrpc_end_result(request, w);
}
SPDK_RPC_REGISTER("emulation_functions_list", spdk_emu_rpc_emulation_functions_list, SPDK_RPC_RUNTIME)

void spdk_emu_rpc_controller_list(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
    if (spdk_emu_rpc_refuse_params(request, params))
        return;
    spdk_json_write_ctx *w = spdk_jsonrpc_begin_result(request);
    spdk_json_write_array_begin(w);
    {
        // Held for the whole walk, because unlinking needs the same lock: a context seen here
        // cannot start its teardown while its controller is being queried.
        spdk_emu_list_guard g;
        spdk_emu_ctx *ctx;
        LIST_FOREACH(ctx, &spdk_emu_list, link) {
            spdk_json_write_object_begin(w);
            if (ctx->type == SPDK_EMU_CTX_NVME) {
                // Zeroed first so that the members written below have defined values even for
                // fields the query does not set.
                nvme_ctrl_caps caps = {};
                nvme_ctrl_query_caps(static_cast<nvme_ctrl *>(ctx->ctrl), &caps);
                spdk_json_write_named_string(w, "subnqn", ctx->subsys ? ctx->subsys->nqn : "");
                spdk_json_write_named_int32(w, "cntlid", ctx->config ? ctx->config->cntlid : -1);
                spdk_json_write_named_string(w, "version", caps.version);
                spdk_json_write_named_bool(w, "offload", caps.offload);
                spdk_json_write_named_bool(w, "mempool", caps.mempool);
                spdk_json_write_named_uint32(w, "max_nsid", caps.max_nsid);
                spdk_json_write_named_uint32(w, "max_namespaces", caps.max_namespaces);
            } else if (ctx->type == SPDK_EMU_CTX_VIRTIO_BLK) {
                spdk_json_write_named_bool(w, "mempool", spdk_emu_vblk_dma_pool_enabled(ctx->ctrl));
            }
            spdk_json_write_named_string(w, "name", ctx->name);
            spdk_json_write_named_string(w, "emulation_manager", ctx->emu_manager);
            spdk_json_write_named_string(w, "type", spdk_emu_ctx_type_name(ctx->type));
            // A context without a PCI function reads as index 0 with an empty BDF; the index alone
            // does not show it. For a VF this is the index under its PF.
            spdk_json_write_named_uint32(w, "pci_index", ctx->pci ? ctx->pci->index : 0);
            spdk_json_write_named_string(w, "pci_bdf", ctx->pci ? ctx->pci->bdf : "");
            spdk_json_write_object_end(w);
        }
    }
    spdk_json_write_array_end(w);
    spdk_jsonrpc_end_result(request, w);
}
SPDK_RPC_REGISTER("controller_list", spdk_emu_rpc_controller_list, SPDK_RPC_RUNTIME)

// ---------------------------------------------------------------------------------------------------------------
// Hot-plug

struct attach_params {
    // The handler zeroes the whole struct before decoding, and zero or null then means "not
    // given". The attach functions put their defaults in such places, so a client that sends 0
    // explicitly gets the default as well.
    char *emulation_manager;
    char *device_type;
    uint16_t total_vf;
    uint16_t id;
    uint16_t vid;
    uint16_t revid;
    uint32_t class_code;
    uint16_t ssid;
    uint16_t ssvid;
    uint16_t num_msix;
    uint16_t num_queues;
    uint16_t queue_depth;
    char *bdev_type;
    char *bdev_or_version; // "bdev" for virtio-blk, "version" for NVMe
    // Frees the strings that the JSON decoder allocated, on every return from the handler,
    // including after a decode that stopped halfway. Members that were not given are null, which
    // free ignores.
    ~attach_params()
    {
        free(emulation_manager);
        free(device_type);
        free(bdev_type);
        free(bdev_or_version);
    }
};

// The last column marks a member as optional. Only the manager and the device type are required,
// so the handler may use those two without a null check once decoding has succeeded.
const spdk_json_object_decoder kAttachDecoders[] = {
    {"emulation_manager", offsetof(attach_params, emulation_manager), spdk_json_decode_string, false},
    {"device_type", offsetof(attach_params, device_type), spdk_json_decode_string, false},
    {"total_vf", offsetof(attach_params, total_vf), spdk_json_decode_uint16, true},
    {"id", offsetof(attach_params, id), spdk_json_decode_uint16, true},
    {"vid", offsetof(attach_params, vid), spdk_json_decode_uint16, true},
    {"revid", offsetof(attach_params, revid), spdk_json_decode_uint16, true},
    {"class_code", offsetof(attach_params, class_code), spdk_json_decode_uint32, true},
    {"ssid", offsetof(attach_params, ssid), spdk_json_decode_uint16, true},
    {"ssvid", offsetof(attach_params, ssvid), spdk_json_decode_uint16, true},
    {"num_msix", offsetof(attach_params, num_msix), spdk_json_decode_uint16, true},
    {"num_queues", offsetof(attach_params, num_queues), spdk_json_decode_uint16, true},
    {"queue_depth", offsetof(attach_params, queue_depth), spdk_json_decode_uint16, true},
    {"bdev_type", offsetof(attach_params, bdev_type), spdk_json_decode_string, true},
    {"bdev", offsetof(attach_params, bdev_or_version), spdk_json_decode_string, true},
    {"version", offsetof(attach_params, bdev_or_version), spdk_json_decode_string, true},
};

// The hot-plug manager of that name, or none after the log lines.
kest_context *find_hotplug_manager(const char *name)
{
    // Logs the specific reason first and then a common line, so both failures can be found by one
    // search. Callers only have to answer the request.
    kest_context *kctx = qorv_kest_get_kest_context(name);
    if (!kctx)
        SPDK_ERRLOG("Cannot find kest context on %s\n", name);
    else if (!kctx->hotplug_manager)
        SPDK_ERRLOG("RDMA device %s is not hotplug manager\n", name);
    if (!kctx || !kctx->hotplug_manager) {
        SPDK_ERRLOG("Cannot find hotplug kest context\n");
        return nullptr;
    }
    return kctx;
}

// Fills the NVMe registers and PCI ids from the request. It returns 0, or -22 after logging the
// reason, and the handler turns -22 into an invalid-parameters answer.
int attach_nvme_attr(const attach_params &p, const kest_context *kctx, kest_hotplug_attr *a)
{
    // An omitted depth is 0 and passes; the default is put in further down.
    if (p.queue_depth > kctx->max_nvme_qdepth) {
        emu_log_err("Requested Queue Depth (%lu) exceeds maximal supported value (%lu)",
                    static_cast<unsigned long>(p.queue_depth), static_cast<unsigned long>(kctx->max_nvme_qdepth));
        return -22;
    }
    // MQES is zero-based and must be at least 1: one entry is no queue.
    if (p.queue_depth == 1) {
        emu_log_err("Requested Queue Depth (%lu) is below the minimum (%lu)", 1ul, 2ul);
        return -22;
    }
    // Zero-based entry count: a depth of 128 is stored as 127, and an omitted depth as 63, which
    // means 64 entries.
    uint64_t mqes = p.queue_depth ? p.queue_depth - 1u : 63u;
    // Shifts follow the NVMe CAP register: MQES from bit 0, CQR at 16, TO from 24, the NVM command
    // set at 37, MPSMIN from 48 and MPSMAX from 52. MPSMIN 0 and MPSMAX 4 allow pages from 4 KiB
    // to 64 KiB.
    a->regs.nvme.cap = mqes | (1ull << 16) | (255ull << 24) | (1ull << 37) | (0ull << 48) | (4ull << 52);
    unsigned mjr = 1, mnr = 3, ter = 0;
    // All three numbers are required, so "1.3" is refused and "1.3.0" accepted. Without a version
    // string the 1.3.0 set above stays.
    if (p.bdev_or_version && sscanf(p.bdev_or_version, "%u.%u.%u", &mjr, &mnr, &ter) != 3) {
        emu_log_err("Invalid version number '%s'", p.bdev_or_version);
        return -22;
    }
    // Major version in the upper half, minor and tertiary one byte each: 1.3.0 becomes 0x00010300.
    a->regs.nvme.vs = (mjr << 16) | ((mnr & 0xff) << 8) | (ter & 0xff);
    a->device_id = p.id ? p.id : 0x6001;
    a->vendor_id = p.vid ? p.vid : maker_vendor_id();
    a->class_code = p.class_code ? p.class_code : 0x010802;
    // Unlike the virtio kinds, NVMe has no default subsystem ids: what is not given stays 0.
    a->subsys_id = p.ssid;
    a->subsys_vendor_id = p.ssvid;
    return 0;
}

// num_queues of a virtio kind: the manager's limit, then the MSI-X vectors (one is for configuration changes).
int virtio_num_queues(const attach_params &p, uint32_t limit, uint32_t *out)
{
    // Has to use the same default as the handler's a.num_msix, or the queue count would be worked
    // out for a different number of vectors than the function gets.
    uint32_t msix = p.num_msix ? p.num_msix : 2;
    uint32_t q = p.num_queues;
    if (q == 0) {
        // Without num_queues, each vector except the configuration one gets a queue, capped at the
        // limit. Nine vectors with a limit of 4 give 4 queues; the default of two vectors gives 1.
        // A single vector still gives 1, never 0.
        q = msix > 1 ? msix - 1 : 1;
        if (q > limit)
            q = limit;
    } else if (q > limit) {
        SPDK_ERRLOG("Requested num_queues (%u) exceeds device capacity (%u)\n", q, limit);
        // Exceeding the vectors is only a warning, since queues can share a vector; exceeding the
        // device limit above is an error. msix is at least 1 here, so the subtraction cannot wrap.
        return -22;
    } else if (q > msix - 1) {
        SPDK_WARNLOG("Requested num_queues (%u) exceeds valid MSI-X. Performance might be harmed\n", q);
    }
    *out = q;
    return 0;
}

// Fills the virtio-blk registers and PCI ids. Queues and depth are checked first, then the pairing
// of bdev_type and bdev, then the capacity is read from the bdev. Returns 0, or -22 after logging.
int attach_virtio_blk_attr(const attach_params &p, const kest_context *kctx, kest_hotplug_attr *a)
{
    uint32_t queues = 0;
    if (virtio_num_queues(p, kctx->max_vblk_queues, &queues) != 0)
        return -22;
    uint32_t depth = p.queue_depth ? p.queue_depth : 64;
    if (depth > 256) {
        SPDK_ERRLOG("Requested queue_depth (%u) exceeds device capacity (%u)\n", depth, 256u);
        return -22;
    }
    // Type "spdk" needs a bdev name and "none" forbids one. With no type given, a bdev name is
    // optional.
    if (p.bdev_type) {
        if (strcmp(p.bdev_type, "spdk") == 0) {
            if (!p.bdev_or_version) {
                SPDK_ERRLOG("Bdev type '%s' requires \"bdev\" attribute\n", p.bdev_type);
                return -22;
            }
        } else if (strcmp(p.bdev_type, "none") == 0) {
            if (p.bdev_or_version) {
                SPDK_ERRLOG("Bdev type '%s' requires no \"bdev\" attribute\n", p.bdev_type);
                return -22;
            }
        } else {
            SPDK_ERRLOG("Bdev type '%s' is not supported\n", p.bdev_type);
            return -22;
        }
    }
    uint64_t blocks = 0;
    uint32_t block_size = 0;
    if (p.bdev_or_version) {
        // The bdev is looked up only for its size, to be shown in the device registers; it is not
        // opened or claimed. With no bdev, or no bdev of that name, both values stay 0.
        spdk_bdev *bdev = spdk_bdev_get_by_name(p.bdev_or_version);
        if (bdev) {
            blocks = spdk_bdev_get_num_blocks(bdev);
            block_size = spdk_bdev_get_block_size(bdev);
        }
    }
    spdk_emu_vblk_attach_regs(&a->regs, blocks, block_size, queues, depth);
    a->device_id = p.id ? p.id : 0x1042;
    a->vendor_id = kVirtioVendorId;
    a->class_code = p.class_code ? p.class_code : 0x018000;
    a->subsys_id = p.ssid ? p.ssid : 0x6002;
    a->subsys_vendor_id = p.ssvid ? p.ssvid : maker_vendor_id();
    return 0;
}

// Same scheme as virtio-blk with its own limits: depth up to 128, the manager's max_vfs_queues,
// and no bdev type other than "none".
int attach_virtio_fs_attr(const attach_params &p, const kest_context *kctx, kest_hotplug_attr *a)
{
    uint32_t queues = 0;
    if (virtio_num_queues(p, kctx->max_vfs_queues, &queues) != 0)
        return -22;
    uint32_t depth = p.queue_depth ? p.queue_depth : 64;
    if (depth > 128) {
        SPDK_ERRLOG("Requested queue_depth (%u) exceeds device capacity (%u)\n", depth, 128u);
        return -22;
    }
    if (p.bdev_type && strcmp(p.bdev_type, "none") != 0) {
        SPDK_ERRLOG("Dev type '%s' is not supported\n", p.bdev_type);
        return -22;
    }
    spdk_emu_vfs_attach_regs(&a->regs, queues, depth);
    a->device_id = p.id ? p.id : 0x105a;
    a->vendor_id = kVirtioVendorId;
    a->class_code = p.class_code ? p.class_code : 0x018000;
    a->subsys_id = p.ssid ? p.ssid : 0x6004;
    a->subsys_vendor_id = p.ssvid ? p.ssvid : maker_vendor_id();
    return 0;
}

// Checks the request step by step, builds the hot-plug attributes and plugs the function. The
// checks come first so that a refused request has plugged nothing. All failures are answered as
// invalid parameters, and the log holds the actual reason.
void spdk_emu_rpc_device_attach(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
    attach_params p = {};
    if (!params || spdk_json_decode_object(params, kAttachDecoders, sizeof(kAttachDecoders) / sizeof(kAttachDecoders[0]),
                                           &p) != 0) {
        SPDK_ERRLOG("Failed to decode parameters\n");
        spdk_emu_rpc_invalid_params(request);
        return;
    }
    kest_context *kctx = find_hotplug_manager(p.emulation_manager);
    if (!kctx) {
        spdk_emu_rpc_invalid_params(request);
        return;
    }
    const emu_kind *kind = kind_from_text(p.device_type);
    if (!kind) {
        SPDK_ERRLOG("Invalid device type: %s\n", p.device_type);
        spdk_emu_rpc_invalid_params(request);
        return;
    }
    // The enumerator's value is used directly as a bit of supported_types, so kest_emu_type values
    // have to remain single bits.
    if (!(kctx->supported_types & static_cast<uint32_t>(kind->emu_type))) {
        SPDK_ERRLOG("Device type %s is not supported for emu manager %s\n", p.device_type, p.emulation_manager);
        spdk_emu_rpc_invalid_params(request);
        return;
    }
    if (p.total_vf > kctx->max_vfs) {
        SPDK_ERRLOG("Cannot open %d VFs, max is %d\n", p.total_vf, kctx->max_vfs);
        spdk_emu_rpc_invalid_params(request);
        return;
    }
    kest_hotplug_attr a = {};
    a.type = static_cast<uint32_t>(kind->emu_type);
    // A PCI revision id is one byte, so only the low eight bits of revid are used.
    a.revision_id = static_cast<uint8_t>(p.revid);
    a.num_msix = p.num_msix ? p.num_msix : 2;
    a.total_vfs = p.total_vf;
    // The last branch stands for virtio-fs, because kKinds has just these three kinds. A kind
    // added there would land in it unless it gets a branch of its own.
    int rc = kind->ctx_type == SPDK_EMU_CTX_NVME         ? attach_nvme_attr(p, kctx, &a)
             : kind->ctx_type == SPDK_EMU_CTX_VIRTIO_BLK ? attach_virtio_blk_attr(p, kctx, &a)
                                                         : attach_virtio_fs_attr(p, kctx, &a);
    if (rc != 0) {
        SPDK_ERRLOG("Failed to init hotplug attributes\n");
        spdk_emu_rpc_invalid_params(request);
        return;
    }
    // Has to follow the kind's own function, as the bits are ORed into the features it has filled
    // in. They are set through regs.virtio_blk for virtio-fs too, so both register layouts must
    // keep features in the same place.
    if (kind->ctx_type != SPDK_EMU_CTX_NVME) {
        a.regs.virtio_blk.features |= 1ull << 33; // VIRTIO_F_ACCESS_PLATFORM
        if (p.total_vf)
            a.regs.virtio_blk.features |= 1ull << 37; // VIRTIO_F_SR_IOV
    }
    kest_pci *pf = kest_hotplug_pf(kctx, &a);
    if (!pf) {
        SPDK_ERRLOG("Failed to hotplug device\n");
        // The hint is given only if the client chose num_msix, as the default would not be the
        // client's mistake.
        if (p.num_msix)
            SPDK_WARNLOG("Please verify num_msix value provided does not exceed value configured in the adapter "
                         "firmware settings\n");
        spdk_emu_rpc_invalid_params(request);
        return;
    }
    SPDK_NOTICELOG("A new %s PCI function was attached successfully\n", p.device_type);
    spdk_json_write_ctx *w = spdk_jsonrpc_begin_result(request);
    spdk_json_write_object_begin(w);
    spdk_json_write_named_string(w, "emulation_manager", p.emulation_manager);
    // Echoes the client's text, not the table's, so a longer text accepted by kind_from_text comes
    // back as it was sent.
    spdk_json_write_named_string(w, "emulation_type", p.device_type);
    spdk_json_write_named_string(w, "pci_type", "physical function");
    spdk_json_write_named_uint32(w, "pci_index", pf->index);
    spdk_json_write_object_end(w);
    spdk_jsonrpc_end_result(request, w);
}
SPDK_RPC_REGISTER("emulation_device_attach", spdk_emu_rpc_device_attach, SPDK_RPC_RUNTIME)

// ---------------------------------------------------------------------------------------------------------------
// Hot-unplug

struct detach_params {
    char *emulation_manager;
    char *device_type;
    char *pci_bdf;
    int32_t pci_index;
    bool force;
    char *vuid;
    // Frees the decoded strings on every return. The request itself is not owned here and may
    // outlive this struct while the host is being waited for.
    ~detach_params()
    {
        free(emulation_manager);
        free(device_type);
        free(pci_bdf);
        free(vuid);
    }
};

const spdk_json_object_decoder kDetachDecoders[] = {
    {"emulation_manager", offsetof(detach_params, emulation_manager), spdk_json_decode_string, false},
    {"device_type", offsetof(detach_params, device_type), spdk_json_decode_string, false},
    {"pci_bdf", offsetof(detach_params, pci_bdf), spdk_json_decode_string, true},
    {"pci_index", offsetof(detach_params, pci_index), spdk_json_decode_int32, true},
    {"force", offsetof(detach_params, force), spdk_json_decode_bool, true},
    {"vuid", offsetof(detach_params, vuid), spdk_json_decode_string, true},
};

// Pairs the function with the RPC request that waits for it. The result belongs to
// ctx->hotunplug_ctx until the detach or timeout step takes it out; whoever finishes the unplug
// frees it. A null request means that nobody is waiting for an answer.
spdk_emu_hotunplug_ctx *hotunplug_ctx_new(kest_pci *pci, spdk_jsonrpc_request *request)
{
    auto *h = static_cast<spdk_emu_hotunplug_ctx *>(calloc(1, sizeof(spdk_emu_hotunplug_ctx)));
    if (!h) {
        SPDK_ERRLOG("Failed to allocate hotunplug context\n");
        return nullptr;
    }
    h->pci = pci;
    h->request = request;
    return h;
}

// A VF of this PF that still has a controller; the lock is held.
spdk_emu_ctx *find_vf_ctx(const char *manager, const kest_pci *pf)
{
    // Goes through the PF's VF slots, skips empty ones, and looks each VF up by BDF under the same
    // manager. The first match is enough, because the caller only needs a reason to refuse.
    for (uint32_t v = 0; v < pf->num_vfs; v++)
        if (pf->vfs[v])
            if (spdk_emu_ctx *c = spdk_emu_ctx_find_by_pci_bdf(manager, pf->vfs[v]->bdf))
                return c;
    return nullptr;
}

// Asks the host to let the function go and arms the deadline; 0 or -22.
int request_unplug(spdk_emu_ctx *ctx)
{
    // Only NVMe and virtio-blk contexts get here; the detach handler sends virtio-fs down the
    // direct path. Success means that the host has been asked, not that it has agreed.
    if (ctx->type == SPDK_EMU_CTX_NVME) {
        if (kest_nvme_ctrl_hotunplug(static_cast<nvme_ctrl *>(ctx->ctrl)->dev) != 0) {
            emu_log_err("Failed to hotunplug emulation function");
            return -22;
        }
    } else if (spdk_emu_vblk_hotunplug(ctx->ctrl) != 0) {
        return -22;
    }
    time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1)) {
        emu_log_err("Failed to get system time");
        return -22;
    }
    // The deadline is an absolute time: asked at second 1000, the host has until 1010. After that
    // the controller reports through spdk_emu_hotunplug_timeout.
    return spdk_emu_ctx_set_hotunplug_deadline(ctx, static_cast<int64_t>(now) + kDetachTimeoutSec);
}

// Ends in one of three ways. A function without a controller is unplugged at once if force is set.
// Without cooperative unplug the controller is destroyed right away and the function unplugged
// afterwards. Otherwise the host is asked, and the request stays open until the host acknowledges
// or the deadline passes.
void spdk_emu_rpc_device_detach(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
    detach_params p = {};
    // Index 0 is a real function, so "not given" needs a value of its own; zeroed parameters would
    // select function 0.
    p.pci_index = -1;
    if (!params || spdk_json_decode_object(params, kDetachDecoders, sizeof(kDetachDecoders) / sizeof(kDetachDecoders[0]),
                                           &p) != 0) {
        SPDK_ERRLOG("Failed to decode parameters\n");
        spdk_emu_rpc_invalid_params(request);
        return;
    }
    const emu_kind *kind = kind_from_text(p.device_type);
    if (!kind) {
        SPDK_ERRLOG("Invalid device type: %s\n", p.device_type);
        spdk_emu_rpc_invalid_params(request);
        return;
    }
    kest_context *kctx = find_hotplug_manager(p.emulation_manager);
    if (!kctx) {
        spdk_emu_rpc_invalid_params(request);
        return;
    }
    // A VUID takes precedence. If it is given but unknown, the BDF and index are not tried, so a
    // mistyped VUID cannot detach some other function.
    kest_pci *pf = p.vuid ? qorv_kest_get_pf_kest_pci_by_vuid(kind->emu_type, p.emulation_manager, p.vuid) : nullptr;
    if (!pf && !p.vuid)
        pf = qorv_kest_get_kest_pci(kind->emu_type, p.emulation_manager, p.pci_bdf, p.pci_index, -1);
    if (!pf || !pf->plugged) {
        if (p.pci_index >= 0)
            SPDK_ERRLOG("PCI ID %d is not plugged\n", p.pci_index);
        else if (p.pci_bdf)
            SPDK_ERRLOG("PCI BDF %s is not plugged\n", p.pci_bdf);
        else
            SPDK_ERRLOG("VUID %s is not plugged\n", p.vuid ? p.vuid : "");
        spdk_emu_rpc_invalid_params(request);
        return;
    }
    // Functions that were not hot-plugged stay, and so do VFs, which come and go with their PF's
    // VF count.
    if (!pf->hot_plugged || !pci_is_pf(pf)) {
        emu_log_err("PCI function %s is not hotpluggable", pf->bdf);
        spdk_emu_rpc_invalid_params(request);
        return;
    }

    // Held from the VF check until the unplug is recorded in the context, so no controller can be
    // linked or unlinked between the checks and the decision. Each early return below has to
    // unlock it.
    pthread_mutex_lock(&spdk_emu_list_lock);
    // Controllers of its VFs would be left with freed function records.
    if (spdk_emu_ctx *vf = find_vf_ctx(p.emulation_manager, pf)) {
        pthread_mutex_unlock(&spdk_emu_list_lock);
        SPDK_ERRLOG("PCI function %s still has VF controller %s, cannot detach\n", pf->bdf, vf->name);
        spdk_emu_rpc_invalid_params(request);
        return;
    }
    // A VF index of -1 asks for the PF's own controller.
    spdk_emu_ctx *ctx = spdk_emu_ctx_find_by_pci_id(p.emulation_manager, static_cast<int>(pf->index), -1,
                                                    static_cast<int>(kind->ctx_type));
    if (!ctx) {
        pthread_mutex_unlock(&spdk_emu_list_lock);
        if (!p.force) {
            SPDK_ERRLOG("No controller attached, cannot detach PCI function %s\n", pf->bdf);
            spdk_emu_rpc_invalid_params(request);
            return;
        }
        emu_log_warn("NO controller attached, forcefully detaching PCI function");
        spdk_emu_hotunplug_ctx *h = hotunplug_ctx_new(pf, request);
        if (!h) {
            spdk_emu_rpc_invalid_params(request);
            return;
        }
        // With no controller there is no teardown to wait for, so the final step is called
        // directly. It answers the request and frees h.
        spdk_emu_device_detach_end(h);
        return;
    }
    // A set hotunplug_ctx means that an unplug is under way. Overwriting it would lose the first
    // client's request, which would then never be answered.
    if (ctx->hotunplug_ctx) {
        pthread_mutex_unlock(&spdk_emu_list_lock);
        SPDK_ERRLOG("PCI function %s is already being detached\n", pf->bdf);
        spdk_emu_rpc_invalid_params(request);
        return;
    }
    ctx->hotunplug_ctx = hotunplug_ctx_new(pf, request);
    if (!ctx->hotunplug_ctx) {
        pthread_mutex_unlock(&spdk_emu_list_lock);
        spdk_emu_rpc_invalid_params(request);
        return;
    }
    // An earlier attempt may have timed out and left this set; the host's acknowledgement of the
    // new attempt would then be ignored.
    ctx->hotunplug_withdrawn = 0;
    // Here the host is not asked. The lock is released before the call because the callback takes
    // it itself.
    if (!kctx->cooperative_unplug || kind->ctx_type == SPDK_EMU_CTX_VIRTIO_FS) {
        pthread_mutex_unlock(&spdk_emu_list_lock);
        spdk_emu_ctrl_destroy_device_detach_cb(ctx);
        return;
    }
    // On failure the context is cleared again, so that a later detach is not refused as already
    // running. The request is answered here, and freeing the hot-unplug context does not touch it.
    if (request_unplug(ctx) != 0) {
        free(ctx->hotunplug_ctx);
        ctx->hotunplug_ctx = nullptr;
        pthread_mutex_unlock(&spdk_emu_list_lock);
        spdk_emu_rpc_invalid_params(request);
        return;
    }
    // No answer is sent on this path: spdk_emu_device_detach_end or spdk_emu_device_detach_timeout
    // sends it later.
    pthread_mutex_unlock(&spdk_emu_list_lock);
}
SPDK_RPC_REGISTER("emulation_device_detach", spdk_emu_rpc_device_detach, SPDK_RPC_RUNTIME)

void post_to_current_thread(spdk_msg_fn fn, void *arg)
{
    // Posting lets the controller's callback return before the context that called it is torn
    // down. The caller has to be on an SPDK thread. A lost message would leave the unplug
    // unfinished and its client without an answer, hence the fatal error.
    if (spdk_thread_send_msg(spdk_get_thread(), fn, arg) != 0)
        emu_fatal("assertion failure: a hot-unplug step must reach the application thread");
}

// ---------------------------------------------------------------------------------------------------------------
// VF-count changes

void spdk_emu_vf_change_handler(spdk_emu_ctx *pf_ctx);

// Teardown callback of each VF context deleted by spdk_emu_vf_change_handler. During such a change
// num_vfs counts the VF contexts still to go, and the last one to end continues the change.
void spdk_emu_vf_change_event_end(void *arg)
{
    auto *pf_ctx = static_cast<spdk_emu_ctx *>(arg);
    if (pf_ctx->num_vfs > 0)
        pf_ctx->num_vfs--;
    if (pf_ctx->num_vfs > 0)
        return;
    // Cleared before the handler is called, which would otherwise return at its first check and
    // never rescan.
    pf_ctx->vf_change_busy = 0;
    if (pf_ctx->in_teardown) {
        // The PF's own teardown waited for its VFs: no rescan for a function that is going away.
        if (pf_ctx->destroy_deferred)
            spdk_emu_ctx_destroy_start(pf_ctx);
        return;
    }
    // num_vfs is 0 now, so the handler goes straight to the rescan with the count requested last,
    // even if that changed during the deletions.
    spdk_emu_vf_change_handler(pf_ctx);
}

// Moves the PF from num_vfs to num_vfs_requested in two phases: delete the controllers of all
// present VFs, then rescan. Going from 4 to 2 with controllers on VFs 0 and 2, the loop counts VFs
// 1 and 3 off, the two teardowns bring num_vfs from 2 to 0, and the last one calls back here to
// rescan for 2.
void spdk_emu_vf_change_handler(spdk_emu_ctx *pf_ctx)
{
    for (;;) {
        // A request arriving while deletions run is only stored in num_vfs_requested; the end of
        // the last teardown picks it up.
        if (pf_ctx->vf_change_busy || pf_ctx->in_teardown)
            return;
        kest_pci *pf = pf_ctx->pci;
        if (pf_ctx->num_vfs == 0) {
            // Nothing is wanted and nothing is recorded. If records remain on the PF, a rescan
            // with 0 is still needed to drop them.
            if (pf_ctx->num_vfs_requested == 0 && pf->num_vfs == 0)
                return;
            emu_log_info("Rescanning VFs for PF %s", pf->bdf);
            if (kest_rescan_vfs(pf, pf_ctx->num_vfs_requested) != 0)
                emu_log_warn("Failed to rescan VFs");
            pf_ctx->num_vfs = pf_ctx->num_vfs_requested;
            return;
        }
        if (pf_ctx->num_vfs == pf_ctx->num_vfs_requested)
            return;
        // Set before the first destroy, so that a new count reported meanwhile does not start a
        // second round of deletions.
        pf_ctx->vf_change_busy = 1;
        bool again = false;
        {
            spdk_emu_list_guard g;
            // The bound is taken first: num_vfs counts down below as VFs without a controller are passed.
            uint32_t n = pf_ctx->num_vfs < pf->num_vfs ? pf_ctx->num_vfs : pf->num_vfs;
            // After this num_vfs equals n, so the loop can bring it to 0 at the last slot at the
            // earliest.
            if (n < pf_ctx->num_vfs)
                pf_ctx->num_vfs = static_cast<uint16_t>(n);
            // The PF holds no VF records, so there is nothing to delete and no teardown will call
            // back; the next pass goes directly to the rescan.
            if (n == 0) {
                pf_ctx->vf_change_busy = 0;
                again = true;
            }
            for (uint32_t v = 0; v < n; v++) {
                kest_pci *vf = pf->vfs[v];
                spdk_emu_ctx *c = vf ? spdk_emu_ctx_find_by_pci_bdf(pf_ctx->emu_manager, vf->bdf) : nullptr;
                if (c) {
                    emu_log_info("Deleting VF controller %s", c->name);
                    spdk_emu_ctx_unlink(c);
                    // The callback runs from a later message, not from inside this call. So
                    // num_vfs is not lowered behind the loop's back, and the lock held here is no
                    // obstacle.
                    spdk_emu_ctx_destroy(c, spdk_emu_vf_change_event_end, pf_ctx);
                } else if (--pf_ctx->num_vfs == 0) {
                    pf_ctx->vf_change_busy = 0;
                    again = true;
                }
            }
        }
        // Otherwise at least one teardown is pending, and spdk_emu_vf_change_event_end continues
        // from there.
        if (!again)
            return;
    }
}

} // namespace

extern "C" {

// Called by a PF's controller when the host changes the number of VFs. It stores the wanted count
// first and then runs the handler, so the count is kept even if the handler returns at once
// because a change is still running.
void spdk_emu_vf_change_event_begin(void *arg, uint32_t pf_index, uint32_t num_vfs)
{
    auto *ctx = static_cast<spdk_emu_ctx *>(arg);
    (void)pf_index;
    emu_log_info("Num of VFs changed to %d on pf %s", num_vfs, ctx->pci ? ctx->pci->bdf : "");
    ctx->num_vfs_requested = static_cast<uint16_t>(num_vfs);
    spdk_emu_vf_change_handler(ctx);
}

// The controller calls this when the host has let the function go. The teardown is posted, not
// run, because it would destroy the controller that is making the call.
void spdk_emu_hotunplug_device_begin(void *ctx)
{
    post_to_current_thread(spdk_emu_ctrl_destroy_device_detach_cb, ctx);
}

// The controller calls this when its deadline has passed. It is posted like the acknowledgement,
// so both are handled one after the other on the same thread and the first to run decides the
// outcome.
void spdk_emu_hotunplug_timeout(void *ctx)
{
    post_to_current_thread(spdk_emu_device_detach_timeout, ctx);
}

// Takes the context off the list and starts its teardown, with the unplug of the PCI function as
// the final callback. The function goes only after the controller has been torn down, as the
// controller still uses it until then.
void spdk_emu_ctrl_destroy_device_detach_cb(void *arg)
{
    auto *ctx = static_cast<spdk_emu_ctx *>(arg);
    spdk_emu_hotunplug_ctx *h;
    {
        spdk_emu_list_guard g;
        // A context already in teardown (deleted meanwhile, or this is a late repeat) is left alone.
        if (!ctx_is_linked(ctx))
            return;
        // The operator was told this unplug failed: the function stays.
        if (!ctx->hotunplug_ctx && ctx->hotunplug_withdrawn) {
            emu_log_warn("Host acknowledged the withdrawn hot-unplug of PCI function %s; ignored",
                         ctx->pci ? ctx->pci->bdf : "");
            return;
        }
        // Done under the same lock as the check above, so a repeated message or a late timeout no
        // longer finds the context and stops.
        spdk_emu_ctx_unlink(ctx);
        h = ctx->hotunplug_ctx;
        // Ownership of h passes to the teardown's callback, which frees it; the context must not
        // keep a second pointer to it.
        ctx->hotunplug_ctx = nullptr;
        // The host let the function go on its own: finish the unplug with nobody to answer.
        if (!h)
            h = hotunplug_ctx_new(ctx->pci, nullptr);
        spdk_emu_ctx_destroy(ctx, h ? spdk_emu_device_detach_end : nullptr, h);
    }
}

// Last step of every unplug: removes the function, answers the client if there is one, and frees
// the hot-unplug context in either case.
void spdk_emu_device_detach_end(void *arg)
{
    auto *h = static_cast<spdk_emu_hotunplug_ctx *>(arg);
    int rc = kest_hotunplug_pf(h->pci);
    if (rc != 0) {
        // The sign is dropped before strerror, so both -22 and 22 log the same text.
        SPDK_ERRLOG("Failed to detach PCI function %s - %s\n", h->pci->bdf, strerror(rc < 0 ? -rc : rc));
        if (h->request)
            spdk_jsonrpc_send_error_response(h->request, SPDK_JSONRPC_ERROR_INTERNAL_ERROR,
                                             "Failed to detach PCI function");
    } else {
        SPDK_NOTICELOG("PCI function %s is detached\n", h->pci->bdf);
        if (h->request)
            spdk_jsonrpc_send_bool_response(h->request, true);
    }
    free(h);
}

// Called with the list lock held, from the timeout step. For NVMe the request is also taken back
// at the device; for other kinds the flag alone makes spdk_emu_ctrl_destroy_device_detach_cb
// ignore a late acknowledgement.
void spdk_emu_hotunplug_withdraw(spdk_emu_ctx *ctx)
{
    // Take the request back, so a host that acknowledges later finds nothing to agree to.
    ctx->hotunplug_withdrawn = 1;
    if (ctx->type == SPDK_EMU_CTX_NVME && ctx->ctrl &&
        nvme_emu_dev_hotunplug_withdraw(static_cast<nvme_ctrl *>(ctx->ctrl)->dev) != 0)
        emu_log_warn("Failed to withdraw the hot-unplug request of PCI function %s", ctx->pci ? ctx->pci->bdf : "");
}

// Gives up waiting for the host: the controller and its function stay in service, and the client
// is told that the detach failed.
void spdk_emu_device_detach_timeout(void *arg)
{
    auto *ctx = static_cast<spdk_emu_ctx *>(arg);
    spdk_emu_hotunplug_ctx *h;
    {
        spdk_emu_list_guard g;
        // If the acknowledgement was handled first, the context is unlinked and h belongs to its
        // teardown, which will answer the client; answering here too would be a second response.
        if (!ctx_is_linked(ctx))
            return;
        h = ctx->hotunplug_ctx;
        // Clearing this also allows a new detach of the same function, which is refused as long as
        // a hot-unplug context is set.
        ctx->hotunplug_ctx = nullptr;
        // Only an operator's request was answered as failed; a placeholder's unplug (nobody told) still
        // finishes when the host lets the function go later.
        if (h && h->request)
            spdk_emu_hotunplug_withdraw(ctx);
    }
    emu_log_err("Timed out detaching PCI function %s", ctx->pci ? ctx->pci->bdf : "");
    if (h && h->request)
        spdk_jsonrpc_send_error_response(h->request, SPDK_JSONRPC_ERROR_INTERNAL_ERROR, "Failed to detach PCI function");
    // Null if no unplug was recorded, which free ignores.
    free(h);
}

// Builds a virtio-blk controller without a backing bdev, just to have a linked context that can
// receive the host's acknowledgement. It has no client, so its outcome appears only in the log.
spdk_emu_ctx *spdk_emu_hotunplug_create_controller(kest_pci *pf, const char *device)
{
    char manager[SPDK_EMU_MANAGER_NAME_LEN];
    // Cuts the device name to 15 characters and a terminator, the size of the context's own
    // emu_manager field. The buffer and params live on this stack frame, for the duration of the
    // create call.
    snprintf(manager, sizeof(manager), "%s", device);
    char bdev_type[] = "none";
    virtio_blk_create_params params = {};
    params.emulation_manager = manager;
    params.pf_id = static_cast<int32_t>(pf->index);
    // The placeholder stands for the PF itself, not for one of its VFs.
    params.vf_id = -1;
    params.bdev_type = bdev_type;
    params.recover = true;
    spdk_emu_ctx_create_attr attr = {};
    attr.params = &params;
    attr.type = SPDK_EMU_CTX_VIRTIO_BLK;
    attr.emu_manager = manager;
    attr.pci = pf;
    // Creation requires the lock, and holding it until return also means the context is not
    // visible in the list without its hot-unplug context during a normal start.
    spdk_emu_list_guard g;
    spdk_emu_ctx *ctx = spdk_emu_ctx_create(&attr);
    if (!ctx) {
        emu_log_err("Failed to create dummy controller for hotunplug");
        return nullptr;
    }
    // Has to be linked, because both the acknowledgement and the timeout step ignore contexts that
    // are not in the list.
    LIST_INSERT_HEAD(&spdk_emu_list, ctx, link);
    ctx->hotunplug_ctx = hotunplug_ctx_new(pf, nullptr);
    if (!ctx->hotunplug_ctx)
        return nullptr;
    // Due at once, so the timeout step soon drops the hot-unplug context. As it has no request,
    // hotunplug_withdrawn stays 0, and a later acknowledgement by the host still gets through: the
    // detach step then makes a new context without a request and unplugs the function.
    spdk_emu_ctx_set_hotunplug_deadline(ctx, -1);
    emu_log_info("Created dummy controller for hotplug function which failed to be unplugged before kest started");
    return ctx;
}

} // extern "C"
