// The virtio controller methods: virtio-blk create, delete, bdev attach, detach and list, statistics, suspend,
// resume, live migration and state; virtio-fs create and delete.
#include <stdlib.h>
#include <string.h>

#include <memory>

#include <kest.h>
#include <kest_virtio.h>
#include <spdk/bdev.h>
#include <spdk/env.h>
#include <spdk/json.h>
#include <spdk/jsonrpc.h>
#include <spdk/log.h>
#include <spdk/rpc.h>
#include <spdk/thread.h>

#include "device/pci_mgr.h"
#include "manager/spdk_emu_priv.h"
#include "virtio/virtio_blk_ctrl.h"
#include "virtio/virtio_fs_ctrl.h"

namespace {

// Serves the JSON-RPC management methods of the virtio controllers. Parameters are decoded into a
// record that frees its own strings when the handler returns. Handlers that act on one existing
// controller find its context by name and kind, get it with spdk_emu_list_lock held, and must
// release that lock on each path out. Create checks and links a context under one hold of the
// lock; delete unlinks under the lock and tears down after releasing it. Delete and suspend pass
// the request on, to a completion callback and to a poller, instead of answering success
// themselves.
#define DECODE(params, table, out) \
    spdk_json_decode_object(params, table, sizeof(table) / sizeof((table)[0]), out)

// A parameter record whose strings the decoder allocated; freed when the handler ends.
template <typename T> struct decoded : T {
    // Value-initialisation zeroes the record, so an omitted optional parameter reads as null, 0 or
    // false unless the handler presets another default before decoding.
    decoded() : T{} {}
    // Runs on each return of the handler, also after a decode that stopped halfway: strings not
    // reached are still null, and free ignores null.
    ~decoded() { T::free_strings(); }
    // A copy would hold the same string pointers and free them a second time.
    decoded(const decoded &) = delete;
    decoded &operator=(const decoded &) = delete;
};

bool decode_failed(spdk_jsonrpc_request *request)
{
    // The request is answered here, so the caller has to return without replying again.
    SPDK_ERRLOG("Failed to decode parameters\n");
    spdk_emu_rpc_invalid_params(request);
    return true;
}

// Finds a context by name and kind with spdk_emu_list_lock taken; none after answering (the lock released).
spdk_emu_ctx *lookup_locked(spdk_jsonrpc_request *request, const char *name, uint32_t type)
{
    // Taken before the search and kept on success, so that no other thread can unlink the context
    // between finding and using it. The caller then owes one unlock_list call.
    pthread_mutex_lock(&spdk_emu_list_lock);
    spdk_emu_ctx *ctx = spdk_emu_ctx_find_by_emu_name(name);
    if (!ctx) {
        pthread_mutex_unlock(&spdk_emu_list_lock);
        SPDK_ERRLOG("emulation %s cannot be found\n", name ? name : "");
        spdk_emu_rpc_invalid_params(request);
        return nullptr;
    }
    // Contexts of different kinds share one list, so a virtio-fs name can reach a virtio-blk
    // method. Without this check ctx->ctrl would be cast to the wrong controller type.
    if (ctx->type != type) {
        pthread_mutex_unlock(&spdk_emu_list_lock);
        SPDK_ERRLOG("Given controller name is of wrong type (%s)\n", spdk_emu_ctx_type_name(ctx->type));
        spdk_emu_rpc_invalid_params(request);
        return nullptr;
    }
    return ctx;
}

// Decodes the parameters with the table and finds the context of that kind they name (lock held on success).
template <typename T, size_t N>
spdk_emu_ctx *vblk_by_name(spdk_jsonrpc_request *request, const spdk_json_val *params,
                           const spdk_json_object_decoder (&table)[N], decoded<T> &p,
                           uint32_t type = SPDK_EMU_CTX_VIRTIO_BLK)
{
    // The table's offsets are those of the plain record, while &p points to decoded<T>. They agree
    // because the record is the only base and nothing is virtual, which puts it at offset zero; a
    // virtual function in decoded would shift it.
    if (!params || spdk_json_decode_object(params, table, N, &p) != 0) {
        decode_failed(request);
        return nullptr;
    }
    // T must have a name member, and its table must mark the name as required, so that a
    // successful decode leaves it set.
    return lookup_locked(request, p.name, type);
}

void unlock_list() { pthread_mutex_unlock(&spdk_emu_list_lock); }

// The cast is unchecked, so the context's type must have been compared with
// SPDK_EMU_CTX_VIRTIO_BLK first.
virtio_blk_ctrl *vblk(spdk_emu_ctx *ctx) { return static_cast<virtio_blk_ctrl *>(ctx->ctrl); }

void reply_name(spdk_jsonrpc_request *request, const char *name)
{
    // The name is read during this call, so callers pass either a local copy or ctx->name with the
    // list lock still held.
    spdk_json_write_ctx *w = spdk_jsonrpc_begin_result(request);
    spdk_json_write_string(w, name);
    spdk_jsonrpc_end_result(request, w);
}

// ---------------------------------------------------------------------------------------------------------------
// Create

struct vblk_create_rec : virtio_blk_create_params {
    // Has to name each string field that kVblkCreate decodes, or that string leaks on each
    // request. The strings live only until the handler ends, so whatever outlasts it needs its own
    // copies.
    void free_strings()
    {
        free(emulation_manager);
        free(pci_bdf);
        free(bdev_type);
        free(bdev);
        free(serial);
        free(mem);
    }
};

// The last column marks a parameter as optional. bdev is optional here although some requests need
// it, because that depends on the value of bdev_type, which the handler checks after decoding.
const spdk_json_object_decoder kVblkCreate[] = {
    {"emulation_manager", offsetof(virtio_blk_create_params, emulation_manager), spdk_json_decode_string, false},
    {"pci_bdf", offsetof(virtio_blk_create_params, pci_bdf), spdk_json_decode_string, true},
    {"pf_id", offsetof(virtio_blk_create_params, pf_id), spdk_json_decode_int32, true},
    {"vf_id", offsetof(virtio_blk_create_params, vf_id), spdk_json_decode_int32, true},
    {"bdev_type", offsetof(virtio_blk_create_params, bdev_type), spdk_json_decode_string, false},
    {"bdev", offsetof(virtio_blk_create_params, bdev), spdk_json_decode_string, true},
    {"num_queues", offsetof(virtio_blk_create_params, num_queues), spdk_json_decode_uint32, true},
    {"queue_depth", offsetof(virtio_blk_create_params, queue_depth), spdk_json_decode_uint32, true},
    {"size_max", offsetof(virtio_blk_create_params, size_max), spdk_json_decode_uint32, true},
    {"seg_max", offsetof(virtio_blk_create_params, seg_max), spdk_json_decode_uint32, true},
    {"serial", offsetof(virtio_blk_create_params, serial), spdk_json_decode_string, true},
    {"force_in_order", offsetof(virtio_blk_create_params, force_in_order), spdk_json_decode_bool, true},
    {"suspend", offsetof(virtio_blk_create_params, suspend), spdk_json_decode_bool, true},
    {"recover", offsetof(virtio_blk_create_params, recover), spdk_json_decode_bool, true},
    {"mem", offsetof(virtio_blk_create_params, mem), spdk_json_decode_string, true},
};

// The clean-up is added by derivation, so the virtio_fs_create_params part stays at the start of
// the record. That matters because create_context receives the record as a const void pointer.
struct vfs_create_rec : virtio_fs_create_params {
    void free_strings()
    {
        free(emulation_manager);
        free(pci_bdf);
        free(bdev_type);
        free(tag);
    }
};

// Unlike the virtio-blk table, this one requires a tag and has no parameters for a bdev, segment
// limits or a memory model.
const spdk_json_object_decoder kVfsCreate[] = {
    {"emulation_manager", offsetof(virtio_fs_create_params, emulation_manager), spdk_json_decode_string, false},
    {"pci_bdf", offsetof(virtio_fs_create_params, pci_bdf), spdk_json_decode_string, true},
    {"pf_id", offsetof(virtio_fs_create_params, pf_id), spdk_json_decode_int32, true},
    {"vf_id", offsetof(virtio_fs_create_params, vf_id), spdk_json_decode_int32, true},
    {"bdev_type", offsetof(virtio_fs_create_params, bdev_type), spdk_json_decode_string, false},
    {"num_queues", offsetof(virtio_fs_create_params, num_queues), spdk_json_decode_uint32, true},
    {"queue_depth", offsetof(virtio_fs_create_params, queue_depth), spdk_json_decode_uint32, true},
    {"tag", offsetof(virtio_fs_create_params, tag), spdk_json_decode_string, false},
    {"force_in_order", offsetof(virtio_fs_create_params, force_in_order), spdk_json_decode_bool, true},
    {"suspend", offsetof(virtio_fs_create_params, suspend), spdk_json_decode_bool, true},
    {"recover", offsetof(virtio_fs_create_params, recover), spdk_json_decode_bool, true},
};

// The context already serving the function, if any; the lock is held.
spdk_emu_ctx *function_in_use(const char *manager, const kest_pci *pci, bool by_bdf, int pf_id, int vf_id,
                              kest_pci_type pf_type, kest_pci_type vf_type)
{
    spdk_emu_ctx *c;
    LIST_FOREACH(c, &spdk_emu_list, link) {
        // Contexts without a function cannot collide, and indexes are compared only within one
        // emulation manager.
        if (!c->pci || strncmp(c->emu_manager, manager, SPDK_EMU_MANAGER_NAME_LEN) != 0)
            continue;
        if (by_bdf) {
            // The address comes from the function record that was looked up, not from the text of
            // the request, so the way the client wrote it does not matter here.
            if (strncmp(c->pci->bdf, pci->bdf, 16) == 0)
                return c;
        } else if (vf_id < 0) {
            // No VF was named, so only a PF's own context can match. With pf_id 0 and vf_id -1, a
            // context on PF 0 is a match but one on VF 2 of PF 0 is not, so a PF and its VFs can
            // be served side by side.
            if (c->pci->type == pf_type && c->pci->index == static_cast<uint32_t>(pf_id))
                return c;
        } else if (c->pci->type == vf_type && c->pci->parent &&
                   c->pci->parent->index == static_cast<uint32_t>(pf_id) &&
                   c->pci->index == static_cast<uint32_t>(vf_id)) {
            // A VF index is unique only under its parent, which is why both were compared: VF 1 of
            // PF 0 and VF 1 of PF 1 are different functions.
            return c;
        }
    }
    return nullptr;
}

// The common tail of both creates: refuse a function in use, make and link the context, answer its name.
void create_context(spdk_jsonrpc_request *request, const void *params, uint32_t type, const char *manager,
                    kest_pci *pci, bool by_bdf, int pf_id, int vf_id)
{
    // The function kind takes part in the index comparison, because a virtio-blk PF and a
    // virtio-fs PF can have the same index.
    kest_pci_type pf_type = type == SPDK_EMU_CTX_VIRTIO_BLK ? kest_pci_type::virtio_blk_pf : kest_pci_type::virtio_fs_pf;
    kest_pci_type vf_type = type == SPDK_EMU_CTX_VIRTIO_BLK ? kest_pci_type::virtio_blk_vf : kest_pci_type::virtio_fs_vf;
    // One hold of the lock covers the search, the creation and the insertion. If it were released
    // in between, two requests for the same function could both find it free.
    pthread_mutex_lock(&spdk_emu_list_lock);
    if (spdk_emu_ctx *used = function_in_use(manager, pci, by_bdf, pf_id, vf_id, pf_type, vf_type)) {
        unlock_list();
        SPDK_ERRLOG("PCI function is already in use by %s\n", used->name);
        spdk_emu_rpc_invalid_params(request);
        return;
    }
    spdk_emu_ctx_create_attr attr = {};
    attr.params = params;
    attr.type = type;
    attr.emu_manager = manager;
    attr.pci = pci;
    spdk_emu_ctx *ctx = spdk_emu_ctx_create(&attr);
    if (!ctx) {
        unlock_list();
        spdk_emu_rpc_invalid_params(request);
        return;
    }
    // Linked only after creation has succeeded, so a failed create leaves the list as it was.
    LIST_INSERT_HEAD(&spdk_emu_list, ctx, link);
    // The name is copied while the lock is held: once it is released, another request may delete
    // the context before the reply is written.
    char name[SPDK_EMU_NAME_LEN];
    memcpy(name, ctx->name, sizeof(name));
    unlock_list();
    reply_name(request, name);
}

// Checks run from the parameters themselves to the function and then the backing device, and no
// context is made until they have all passed. Each refusal answers the request and returns, and
// the record's destructor frees the strings.
void spdk_emu_rpc_controller_vblk_create(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
    decoded<vblk_create_rec> p;
    // Zero is a valid index, so -1 stands for "not given". It must be set before decoding, which
    // leaves omitted optional fields untouched; a vf_id that is still -1 means the PF itself.
    p.pf_id = -1;
    p.vf_id = -1;
    if (!params || DECODE(params, kVblkCreate, &p) != 0) {
        decode_failed(request);
        return;
    }
    // Unknown words are refused here because spdk_emu_vblk_ctrl_create compares only with "pool"
    // and would treat anything else as not using the pool.
    if (p.mem && strcmp(p.mem, "static") != 0 && strcmp(p.mem, "pool") != 0) {
        SPDK_ERRLOG("Memory model `%s` is not supported\n", p.mem);
        spdk_emu_rpc_invalid_params(request);
        return;
    }
    kest_pci *pci = qorv_kest_get_kest_pci(kest_emu_type::virtio_blk, p.emulation_manager, p.pci_bdf, p.pf_id, p.vf_id);
    if (!pci) {
        spdk_emu_rpc_invalid_params(request);
        return;
    }
    // Only the first four characters are compared, so a type that merely begins with "spdk" is
    // accepted as well. This kind needs a bdev to open.
    if (strncmp(p.bdev_type, "spdk", 4) == 0) {
        if (!p.bdev) {
            SPDK_ERRLOG("Bdev type '%s' requires \"bdev\" attribute\n", p.bdev_type);
            spdk_emu_rpc_invalid_params(request);
            return;
        }
    } else if (strncmp(p.bdev_type, "none", 4) == 0) {
        // A controller of type "none" starts without a backing device, so a bdev name contradicts
        // the type and is refused instead of being ignored.
        if (p.bdev) {
            SPDK_ERRLOG("Bdev type '%s' requires no \"bdev\" attribute\n", p.bdev_type);
            spdk_emu_rpc_invalid_params(request);
            return;
        }
    } else {
        SPDK_ERRLOG("Bdev type '%s' is not supported\n", p.bdev_type);
        spdk_emu_rpc_invalid_params(request);
        return;
    }
    // The search for a function in use follows the way the request named it: by address when
    // pci_bdf was given, otherwise by the PF and VF indexes.
    create_context(request, &p, SPDK_EMU_CTX_VIRTIO_BLK, p.emulation_manager, pci, p.pci_bdf != nullptr, p.pf_id,
                   p.vf_id);
}
SPDK_RPC_REGISTER("controller_virtio_blk_create", spdk_emu_rpc_controller_vblk_create, SPDK_RPC_RUNTIME)

void spdk_emu_rpc_controller_vfs_create(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
    decoded<vfs_create_rec> p;
    // As for virtio-blk, -1 marks an index that was not given and is set before decoding.
    p.pf_id = -1;
    p.vf_id = -1;
    if (!params || DECODE(params, kVfsCreate, &p) != 0) {
        decode_failed(request);
        return;
    }
    kest_pci *pci = qorv_kest_get_kest_pci(kest_emu_type::virtio_fs, p.emulation_manager, p.pci_bdf, p.pf_id, p.vf_id);
    if (!pci) {
        spdk_emu_rpc_invalid_params(request);
        return;
    }
    // The parameter table has no field that could name a backing device, so "none" is the one type
    // accepted, again compared by its first four characters.
    if (strncmp(p.bdev_type, "none", 4) != 0) {
        SPDK_ERRLOG("Dev type '%s' is not supported\n", p.bdev_type);
        spdk_emu_rpc_invalid_params(request);
        return;
    }
    create_context(request, &p, SPDK_EMU_CTX_VIRTIO_FS, p.emulation_manager, pci, p.pci_bdf != nullptr, p.pf_id,
                   p.vf_id);
}
SPDK_RPC_REGISTER("controller_virtio_fs_create", spdk_emu_rpc_controller_vfs_create, SPDK_RPC_RUNTIME)

// ---------------------------------------------------------------------------------------------------------------
// Delete

struct delete_rec {
    char *name;
    // Allows deletion while the function is plugged and the controller is not suspended; false
    // when omitted.
    bool force;
    void free_strings() { free(name); }
};

const spdk_json_object_decoder kDelete[] = {
    {"name", offsetof(delete_rec, name), spdk_json_decode_string, false},
    {"force", offsetof(delete_rec, force), spdk_json_decode_bool, true},
};

// Serves both kinds. It refuses while the function is in use by the host, unless forced; otherwise
// it takes the context off the list and starts the teardown, whose completion callback receives
// the request.
void delete_controller(spdk_jsonrpc_request *request, const spdk_json_val *params, uint32_t type)
{
    decoded<delete_rec> p;
    spdk_emu_ctx *ctx = vblk_by_name(request, params, kDelete, p, type);
    if (!ctx)
        return;
    // The lookup has already compared the context's type with this one, so it tells which cast of
    // ctx->ctrl is valid.
    bool suspended = type == SPDK_EMU_CTX_VIRTIO_BLK ? virtio_blk_ctrl_is_suspended(vblk(ctx))
                                                     : virtio_fs_ctrl_is_suspended(static_cast<virtio_fs_ctrl *>(ctx->ctrl));
    // Any one of these lets the deletion go on: no PCI function, a function that is not plugged, a
    // suspended controller, or force.
    if (ctx->pci && ctx->pci->plugged && !suspended && !p.force) {
        SPDK_ERRLOG("emulation %s cannot be closed because virtio driver is up\n", p.name);
        unlock_list();
        spdk_jsonrpc_send_error_response(request, SPDK_JSONRPC_ERROR_INVALID_REQUEST, "Emulation cannot be deleted");
        return;
    }
    // Unlinking happens under the lock and before the teardown, so later lookups cannot find a
    // context that is being destroyed and a second delete cannot start on it.
    spdk_emu_ctx_unlink(ctx);
    unlock_list();
    // Called with the lock released. The request now belongs to the callback, so nothing may be
    // answered here after this call, and ctx must not be touched again.
    spdk_emu_ctx_destroy(ctx, spdk_emu_ctx_fini_cb_rpc, request);
}

void spdk_emu_rpc_controller_vblk_delete(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
    delete_controller(request, params, SPDK_EMU_CTX_VIRTIO_BLK);
}
SPDK_RPC_REGISTER("controller_virtio_blk_delete", spdk_emu_rpc_controller_vblk_delete, SPDK_RPC_RUNTIME)

void spdk_emu_rpc_controller_vfs_delete(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
    delete_controller(request, params, SPDK_EMU_CTX_VIRTIO_FS);
}
SPDK_RPC_REGISTER("controller_virtio_fs_delete", spdk_emu_rpc_controller_vfs_delete, SPDK_RPC_RUNTIME)

// ---------------------------------------------------------------------------------------------------------------
// Bdevs

struct name_rec {
    char *name;
    void free_strings() { free(name); }
};

// For methods that act on a single controller: decoding fails when the name is missing.
const spdk_json_object_decoder kName[] = {
    {"name", offsetof(name_rec, name), spdk_json_decode_string, false},
};

// For the statistics methods, where leaving out the name selects all virtio-blk controllers.
const spdk_json_object_decoder kOptionalName[] = {
    {"name", offsetof(name_rec, name), spdk_json_decode_string, true},
};

struct bdev_attach_rec {
    char *name;
    char *bdev_type;
    char *bdev;
    // This and seg_max are 0 when omitted and reach the controller as 0; the defaults that
    // spdk_emu_vblk_ctrl_create fills in are not applied on this path.
    uint32_t size_max;
    uint32_t seg_max;
    void free_strings()
    {
        free(name);
        free(bdev_type);
        free(bdev);
    }
};

const spdk_json_object_decoder kBdevAttach[] = {
    {"name", offsetof(bdev_attach_rec, name), spdk_json_decode_string, false},
    {"bdev_type", offsetof(bdev_attach_rec, bdev_type), spdk_json_decode_string, false},
    {"bdev", offsetof(bdev_attach_rec, bdev), spdk_json_decode_string, false},
    {"size_max", offsetof(bdev_attach_rec, size_max), spdk_json_decode_uint32, true},
    {"seg_max", offsetof(bdev_attach_rec, seg_max), spdk_json_decode_uint32, true},
};

void spdk_emu_rpc_controller_vblk_bdev_attach(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
    decoded<bdev_attach_rec> p;
    spdk_emu_ctx *ctx = vblk_by_name(request, params, kBdevAttach, p);
    if (!ctx)
        return;
    // "none" is not accepted here as it is in create, since this method exists to supply a bdev.
    // The lock came with the lookup, so this refusal has to release it too.
    if (strncmp(p.bdev_type, "spdk", 4) != 0) {
        unlock_list();
        SPDK_ERRLOG("Bdev type '%s' is not supported\n", p.bdev_type);
        spdk_emu_rpc_invalid_params(request);
        return;
    }
    if (virtio_blk_ctrl_bdev_attach(vblk(ctx), p.bdev_type, p.bdev, p.size_max, p.seg_max) != 0) {
        unlock_list();
        spdk_emu_rpc_invalid_params(request);
        return;
    }
    emu_log_info("Bdev %s was attached to controller %s successfully", p.bdev, ctx->name);
    // Replies before unlocking because the name is read from the context.
    reply_name(request, ctx->name);
    unlock_list();
}
SPDK_RPC_REGISTER("controller_virtio_blk_bdev_attach", spdk_emu_rpc_controller_vblk_bdev_attach, SPDK_RPC_RUNTIME)

void spdk_emu_rpc_controller_vblk_bdev_detach(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
    decoded<name_rec> p;
    spdk_emu_ctx *ctx = vblk_by_name(request, params, kName, p);
    if (!ctx)
        return;
    // The messages on both outcomes use p.name, which belongs to the request's record and so stays
    // valid after the unlock.
    if (virtio_blk_ctrl_bdev_detach(vblk(ctx)) != 0) {
        unlock_list();
        SPDK_ERRLOG("Failed to detach BDEV from controller %s\n", p.name);
        spdk_emu_rpc_invalid_params(request);
        return;
    }
    SPDK_NOTICELOG("Bdev was detached from controller %s successfully\n", p.name);
    // ctx->name is read here, so the unlock has to come after the reply.
    reply_name(request, ctx->name);
    unlock_list();
}
SPDK_RPC_REGISTER("controller_virtio_blk_bdev_detach", spdk_emu_rpc_controller_vblk_bdev_detach, SPDK_RPC_RUNTIME)

void spdk_emu_rpc_controller_vblk_bdev_list(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
    decoded<name_rec> p;
    spdk_emu_ctx *ctx = vblk_by_name(request, params, kName, p);
    if (!ctx)
        return;
    virtio_blk_ctrl *c = vblk(ctx);
    spdk_json_write_ctx *w = spdk_jsonrpc_begin_result(request);
    spdk_json_write_object_begin(w);
    spdk_json_write_named_string(w, "name", ctx->name);
    // The object is written even when no bdev is attached, so the client finds the key in either
    // case and sees an empty object.
    spdk_json_write_named_object_begin(w, "bdev");
    // Both must be set before the bdev's properties are read; a controller created with type
    // "none" may have neither.
    if (c->desc && c->bdev) {
        spdk_json_write_named_string(w, "bdev", spdk_bdev_get_name(c->bdev));
        // A constant is enough, because create and attach accept a bdev only with a type that
        // begins with "spdk".
        spdk_json_write_named_string(w, "bdev_type", "spdk");
        spdk_json_write_named_uint32(w, "block_size", spdk_bdev_get_block_size(c->bdev));
        spdk_json_write_named_uint64(w, "num_blocks", spdk_bdev_get_num_blocks(c->bdev));
        spdk_json_write_named_bool(w, "kest-direct", virtio_blk_ctrl_is_zcopy(c));
    }
    spdk_json_write_object_end(w);
    spdk_json_write_object_end(w);
    spdk_jsonrpc_end_result(request, w);
    unlock_list();
}
SPDK_RPC_REGISTER("controller_virtio_blk_bdev_list", spdk_emu_rpc_controller_vblk_bdev_list, SPDK_RPC_RUNTIME)

// ---------------------------------------------------------------------------------------------------------------
// Statistics

bool name_matches(const char *want, const spdk_emu_ctx *ctx)
{
    // A missing name and an empty one both select each context. Otherwise the comparison runs to
    // the terminator or the full name length, so a name that is only the beginning of another does
    // not match it.
    return !want || !want[0] || strncmp(ctx->name, want, SPDK_EMU_NAME_LEN) == 0;
}

// A name that no virtio-blk controller has is not an error here: the reply then carries an empty
// controllers array.
void spdk_emu_rpc_controller_vblk_get_iostat(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
    decoded<name_rec> p;
    // Absent params are allowed and leave p.name null, which selects all virtio-blk controllers.
    // Params that are present but malformed are still refused.
    if (params && DECODE(params, kOptionalName, &p) != 0) {
        decode_failed(request);
        return;
    }
    spdk_json_write_ctx *w = spdk_jsonrpc_begin_result(request);
    spdk_json_write_object_begin(w);
    spdk_json_write_named_array_begin(w, "controllers");
    {
        // The scope ends before the result is sent, so the list is locked only while its contexts
        // are read.
        spdk_emu_list_guard g;
        spdk_emu_ctx *ctx;
        LIST_FOREACH(ctx, &spdk_emu_list, link) {
            if (ctx->type != SPDK_EMU_CTX_VIRTIO_BLK || !name_matches(p.name, ctx))
                continue;
            virtio_blk_ctrl *c = vblk(ctx);
            spdk_json_write_object_begin(w);
            spdk_json_write_named_string(w, "name", ctx->name);
            spdk_json_write_named_array_begin(w, "bdevs");
            // A controller without a bdev is still listed, with an empty bdevs array.
            if (c->desc && c->bdev) {
                virtio_blk_ctrl_stat st = {};
                virtio_blk_ctrl_get_stat(c, &st);
                spdk_json_write_object_begin(w);
                spdk_json_write_named_string(w, "bdev_name", spdk_bdev_get_name(c->bdev));
                // Each row ties a JSON key to its counter, and the rows are written in this order,
                // so a further counter needs only another row.
                const std::pair<const char *, uint64_t> counters[] = {
                    {"read_ios", st.read_ios},
                    {"completed_read_ios", st.completed_read_ios},
                    {"completed_unordered_read_ios", st.completed_unordered_read_ios},
                    {"write_ios", st.write_ios},
                    {"completed_write_ios", st.completed_write_ios},
                    {"completed_unordered_write_ios", st.completed_unordered_write_ios},
                    {"flush_ios", st.flush_ios},
                    {"completed_flush_ios", st.completed_flush_ios},
                    {"completed_unordered_flush_ios", st.completed_unordered_flush_ios},
                    {"err_read_ios", st.err_read_ios},
                    {"err_write_ios", st.err_write_ios},
                    {"err_flush_ios", st.err_flush_ios},
                    {"outstanding_in_ios", st.outstanding_in_ios},
                    {"outstanding_in_bdev_ios", st.outstanding_in_bdev_ios},
                    {"outstanding_to_host_ios", st.outstanding_to_host_ios},
                    {"fatal_ios", st.fatal_ios},
                };
                for (const auto &[key, value] : counters)
                    spdk_json_write_named_uint64(w, key, value);
                spdk_json_write_object_end(w);
            }
            spdk_json_write_array_end(w);
            spdk_json_write_object_end(w);
        }
    }
    spdk_json_write_array_end(w);
    spdk_json_write_object_end(w);
    spdk_jsonrpc_end_result(request, w);
}
SPDK_RPC_REGISTER("controller_virtio_blk_get_iostat", spdk_emu_rpc_controller_vblk_get_iostat, SPDK_RPC_RUNTIME)

void write_debugstat(spdk_json_write_ctx *w, spdk_emu_ctx *ctx)
{
    // The manager's context supplies the queue limit that sizes the array below. Without it the
    // controller is left out of the reply.
    kest_context *kctx = qorv_kest_get_kest_context(ctx->emu_manager);
    if (!kctx)
        return;
    // The non-throwing form returns null when memory runs out, so a shortage costs this
    // controller's entry and not the whole reply.
    std::unique_ptr<virtio_blk_ctrl_debugstat> st(new (std::nothrow) virtio_blk_ctrl_debugstat{});
    if (!st) {
        SPDK_ERRLOG("alloc memory for `ctrl_debugstat` failed\n");
        return;
    }
    uint32_t room = kctx->max_vblk_queues;
    // With a limit of 0 one element is still allocated, but room stays 0, so no queue is reported.
    std::unique_ptr<kest_virtio_debugstat_queue[]> queues(new (std::nothrow) kest_virtio_debugstat_queue[room ? room : 1]{});
    if (!queues) {
        SPDK_ERRLOG("alloc memory for `attr` failed\n");
        return;
    }
    // st only borrows the array; queues remains its owner and has to stay alive until the last
    // entry has been written.
    st->queues = queues.get();
    if (virtio_blk_ctrl_get_debugstat(vblk(ctx), st.get()) != 0) {
        SPDK_ERRLOG("get debugstat failed for emu %s\n", ctx->name);
        return;
    }
    // The library's count is not trusted past the array it was given.
    uint64_t n = st->num_queues < room ? st->num_queues : room;
    // Nothing is written before this point, so each failure above leaves the controller out of the
    // array and never a half-written object in it.
    spdk_json_write_object_begin(w);
    spdk_json_write_named_string(w, "name", ctx->name);
    spdk_json_write_named_object_begin(w, "global");
    spdk_json_write_named_uint32(w, "network_error", st->network_error);
    spdk_json_write_named_uint32(w, "bad_descriptor_error", st->bad_descriptor_error);
    spdk_json_write_named_uint32(w, "invalid_buffer", st->invalid_buffer);
    spdk_json_write_named_uint32(w, "desc_list_exceed_limit", st->desc_list_exceed_limit);
    spdk_json_write_named_uint32(w, "internal_error", st->internal_error);
    spdk_json_write_object_end(w);
    spdk_json_write_named_array_begin(w, "queues");
    // With room for 64 queues and a reported count of 70, n is 64 and entries 0 to 63 are written.
    for (uint64_t q = 0; q < n; q++) {
        const kest_virtio_debugstat_queue &e = queues[q];
        spdk_json_write_object_begin(w);
        spdk_json_write_named_uint32(w, "qid", e.qid);
        spdk_json_write_named_uint32(w, "hw_available_index", e.hw_available_index);
        spdk_json_write_named_uint32(w, "sw_available_index", e.sw_available_index);
        spdk_json_write_named_uint32(w, "hw_used_index", e.hw_used_index);
        spdk_json_write_named_uint32(w, "sw_used_index", e.sw_used_index);
        // The cast keeps the low 32 bits, here and for the completed count, so a total of
        // 4294967301 would be written as 5.
        spdk_json_write_named_uint32(w, "hw_received_descs", static_cast<uint32_t>(e.hw_received_descs));
        spdk_json_write_named_uint32(w, "hw_completed_descs", static_cast<uint32_t>(e.hw_completed_descs));
        spdk_json_write_object_end(w);
    }
    spdk_json_write_array_end(w);
    spdk_json_write_object_end(w);
}

void spdk_emu_rpc_controller_vblk_get_debugstat(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
    decoded<name_rec> p;
    if (params && DECODE(params, kOptionalName, &p) != 0) {
        decode_failed(request);
        return;
    }
    // Unlike get_iostat, an empty name is a name: one that no controller has.
    bool named = p.name != nullptr;
    // An unknown name is refused before the result is begun, because an error response can no
    // longer take its place afterwards.
    if (named) {
        spdk_emu_list_guard g;
        if (!spdk_emu_ctx_find_by_emu_name(p.name)) {
            SPDK_ERRLOG("emulation %s cannot be found\n", p.name);
            spdk_emu_rpc_invalid_params(request);
            return;
        }
    }
    spdk_json_write_ctx *w = spdk_jsonrpc_begin_result(request);
    spdk_json_write_object_begin(w);
    spdk_json_write_named_array_begin(w, "controllers");
    {
        // The lock was released after the name check, so the context may be gone by now; the named
        // request then gets an empty array.
        spdk_emu_list_guard g;
        spdk_emu_ctx *ctx;
        LIST_FOREACH(ctx, &spdk_emu_list, link) {
            if (named && strncmp(ctx->name, p.name, SPDK_EMU_NAME_LEN) != 0)
                continue;
            if (ctx->type != SPDK_EMU_CTX_VIRTIO_BLK) {
                // The result has already been begun, so a named controller of another kind is only
                // logged and the array stays empty. Without a name, other kinds are passed over
                // silently.
                if (named)
                    SPDK_ERRLOG("Given controller name is of wrong type (%s)\n", spdk_emu_ctx_type_name(ctx->type));
                continue;
            }
            write_debugstat(w, ctx);
        }
    }
    spdk_json_write_array_end(w);
    spdk_json_write_object_end(w);
    spdk_jsonrpc_end_result(request, w);
}
SPDK_RPC_REGISTER("controller_virtio_blk_get_debugstat", spdk_emu_rpc_controller_vblk_get_debugstat, SPDK_RPC_RUNTIME)

// ---------------------------------------------------------------------------------------------------------------
// Suspend and resume

struct suspend_rec {
    char *name;
    // In seconds: it is multiplied by the tick rate when the deadline is worked out.
    uint32_t timeout;
    void free_strings() { free(name); }
};

const spdk_json_object_decoder kSuspend[] = {
    {"name", offsetof(suspend_rec, name), spdk_json_decode_string, false},
    {"timeout", offsetof(suspend_rec, timeout), spdk_json_decode_uint32, true},
};

// Kept while a suspend waits. The context may be deleted meanwhile, so each pass finds it by name again.
struct suspend_ctx {
    char name[SPDK_EMU_NAME_LEN];
    // Still unanswered while this record exists; whoever frees the record must have replied to it
    // first.
    spdk_jsonrpc_request *request;
    // In ticks of spdk_get_ticks, taken just before the controller is asked to suspend.
    uint64_t start;
    uint32_t timeout;
    // Kept so that the poll function can unregister itself when the wait is over.
    spdk_poller *poller;
};

// In microseconds, so the state is checked about a hundred times a second.
constexpr uint64_t kSuspendPollUs = 10000;

// Runs periodically until the controller is suspended, the context is gone or the time is up, then
// answers the request and frees its record. The suspended state is tested before the deadline, so
// a controller that finishes just in time is still reported as a success.
int spdk_emu_rpc_controller_vblk_suspend_end(void *arg)
{
    auto *s = static_cast<suspend_ctx *>(arg);
    // A context that has vanished ends the wait at once, with the same error as a timeout.
    // Otherwise the deadline is start plus timeout times the tick rate: with 10 seconds and
    // 1,000,000 ticks a second, that is 10,000,000 ticks after start.
    bool done = false, timed_out = false;
    {
        // The lock covers only the state check; the reply and the clean-up below run without it.
        spdk_emu_list_guard g;
        spdk_emu_ctx *ctx = spdk_emu_ctx_find_by_emu_name(s->name);
        // The type is checked again because, since the last pass, the name may have passed to a
        // context of another kind.
        if (ctx && ctx->type == SPDK_EMU_CTX_VIRTIO_BLK && ctx->ops && ctx->ops->is_suspended(ctx->ctrl))
            done = true;
        else if (!ctx || s->start + s->timeout * spdk_get_ticks_hz() <= spdk_get_ticks())
            timed_out = true;
    }
    // The poller stays registered and tries again after the next period.
    if (!done && !timed_out)
        return SPDK_POLLER_IDLE;
    if (done)
        spdk_jsonrpc_send_bool_response(s->request, true);
    else
        spdk_jsonrpc_send_error_response(s->request, SPDK_JSONRPC_ERROR_INTERNAL_ERROR, "Request Timeout");
    // Unregistered before s is freed, since s is both the poller's argument and the holder of its
    // handle. SPDK allows a poller to unregister itself from its own callback.
    spdk_poller_unregister(&s->poller);
    delete s;
    return SPDK_POLLER_BUSY;
}

void spdk_emu_rpc_controller_vblk_suspend(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
    decoded<suspend_rec> p;
    // Set before decoding, which overwrites it only when the request gives a timeout.
    p.timeout = 10;
    spdk_emu_ctx *ctx = vblk_by_name(request, params, kSuspend, p);
    if (!ctx)
        return;
    // Allocated before the controller is asked to suspend, so a shortage of memory leaves the
    // controller running.
    auto *s = new (std::nothrow) suspend_ctx{};
    if (!s) {
        SPDK_ERRLOG("Failed to allocate suspend_ctx\n");
        unlock_list();
        spdk_emu_rpc_invalid_params(request);
        return;
    }
    // Copies the whole fixed-size buffer, terminator included, so both names must have the same
    // size.
    memcpy(s->name, ctx->name, sizeof(s->name));
    s->request = request;
    s->start = spdk_get_ticks();
    s->timeout = p.timeout;
    // This operation returns no result; the poller finds out when the controller has actually
    // suspended.
    ctx->ops->suspend(ctx->ctrl);
    // ctx must not be used after this, as it may be deleted at any time; the poller works from the
    // copied name.
    unlock_list();
    // SPDK runs a poller on the thread that registered it, so the waiting request is answered on
    // the thread that received it.
    s->poller = spdk_poller_register(spdk_emu_rpc_controller_vblk_suspend_end, s, kSuspendPollUs);
    // Without a poller nothing else would answer the request or free s, so both are done here.
    if (!s->poller) {
        SPDK_ERRLOG("Failed to allocate suspend_ctx\n");
        spdk_emu_rpc_invalid_params(request);
        delete s;
    }
}
SPDK_RPC_REGISTER("controller_virtio_blk_suspend", spdk_emu_rpc_controller_vblk_suspend, SPDK_RPC_RUNTIME)

void spdk_emu_rpc_controller_vblk_resume(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
    decoded<name_rec> p;
    spdk_emu_ctx *ctx = vblk_by_name(request, params, kName, p);
    if (!ctx)
        return;
    (void)ctx->ops->resume(ctx->ctrl);
    // The controller's own result is dropped, so true tells the client that the resume was
    // requested, not how it went.
    spdk_jsonrpc_send_bool_response(request, true);
    unlock_list();
}
SPDK_RPC_REGISTER("controller_virtio_blk_resume", spdk_emu_rpc_controller_vblk_resume, SPDK_RPC_RUNTIME)

// ---------------------------------------------------------------------------------------------------------------
// Live migration and state

struct lm_enable_rec {
    char *name;
    char *lm_channel_name;
    void free_strings()
    {
        free(name);
        free(lm_channel_name);
    }
};

const spdk_json_object_decoder kLmEnable[] = {
    {"name", offsetof(lm_enable_rec, name), spdk_json_decode_string, false},
    {"lm_channel_name", offsetof(lm_enable_rec, lm_channel_name), spdk_json_decode_string, false},
};

void spdk_emu_rpc_controller_vblk_lm_enable(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
    decoded<lm_enable_rec> p;
    spdk_emu_ctx *ctx = vblk_by_name(request, params, kLmEnable, p);
    if (!ctx)
        return;
    // The channel name belongs to p and is freed when the handler returns.
    if (virtio_blk_ctrl_lm_enable(vblk(ctx), p.lm_channel_name) != 0) {
        unlock_list();
        spdk_emu_rpc_invalid_params(request);
        return;
    }
    // The context's name is read for the log, so this has to come before the unlock.
    emu_log_info("Enabled live migration channel %s on %s", p.lm_channel_name, ctx->name);
    spdk_jsonrpc_send_bool_response(request, true);
    unlock_list();
}
SPDK_RPC_REGISTER("controller_virtio_blk_lm_enable", spdk_emu_rpc_controller_vblk_lm_enable, SPDK_RPC_RUNTIME)

void spdk_emu_rpc_controller_vblk_lm_disable(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
    decoded<name_rec> p;
    spdk_emu_ctx *ctx = vblk_by_name(request, params, kName, p);
    if (!ctx)
        return;
    (void)virtio_blk_ctrl_lm_disable(vblk(ctx));
    // Logged and answered with true whatever the controller returned for the disable.
    emu_log_info("Disabled live migration on %s", ctx->name);
    spdk_jsonrpc_send_bool_response(request, true);
    unlock_list();
}
SPDK_RPC_REGISTER("controller_virtio_blk_lm_disable", spdk_emu_rpc_controller_vblk_lm_disable, SPDK_RPC_RUNTIME)

struct state_rec {
    char *name;
    // Passed to the controller as given; null when omitted, which is how the handler tells which
    // action was asked for.
    char *save;
    char *restore;
    void free_strings()
    {
        free(name);
        free(save);
        free(restore);
    }
};

const spdk_json_object_decoder kState[] = {
    {"name", offsetof(state_rec, name), spdk_json_decode_string, false},
    {"save", offsetof(state_rec, save), spdk_json_decode_string, true},
    {"restore", offsetof(state_rec, restore), spdk_json_decode_string, true},
};

// Saves or restores the state of one controller under the list lock, so the context cannot be
// unlinked by another request while the controller works on it.
void spdk_emu_rpc_controller_vblk_state(spdk_jsonrpc_request *request, const spdk_json_val *params)
{
    decoded<state_rec> p;
    spdk_emu_ctx *ctx = vblk_by_name(request, params, kState, p);
    if (!ctx)
        return;
    // When both strings are given, save wins and restore is ignored. With neither, rc stays 0 and
    // the reply is true without any call to the controller.
    int rc = 0;
    if (p.save)
        rc = virtio_blk_ctrl_state_save(vblk(ctx), p.save);
    else if (p.restore)
        rc = virtio_blk_ctrl_state_restore(vblk(ctx), p.restore);
    // A failed save and a failed restore get the same invalid-parameters answer, so the reply does
    // not tell the client what went wrong.
    if (rc != 0) {
        unlock_list();
        spdk_emu_rpc_invalid_params(request);
        return;
    }
    spdk_jsonrpc_send_bool_response(request, true);
    unlock_list();
}
SPDK_RPC_REGISTER("controller_virtio_blk_state", spdk_emu_rpc_controller_vblk_state, SPDK_RPC_RUNTIME)

} // namespace
