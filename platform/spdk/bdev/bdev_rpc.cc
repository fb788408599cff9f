// JSON-RPC methods of the bdev layer and its modules, and the bdev part of the framework's stop.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bdev_modules.h"
#include "spdk/env.h"
#include "spdk/json.h"
#include "spdk/jsonrpc.h"
#include "spdk/log.h"
#include "spdk/rpc.h"
#include "spdk/string.h"
#include "spdk/thread.h"
#include "spdk_internal/app_hooks.h"

namespace {

// Turns JSON-RPC requests into calls on the bdev layer and its malloc, null and aio modules. A
// handler decodes params through a table into a zeroed struct, checks them, calls the module and
// answers; the helpers that return false or nullptr have already replied, so their callers only
// clean up. Decoded strings belong to the handler, unless decode_module_bdev has freed them.
// Deletion and statistics answer later, from callbacks, and carry the request along until then.
// Error codes are negative errnos, sent as the JSON-RPC error code with their text.
void send_errno(spdk_jsonrpc_request *req, int rc)
{
    spdk_jsonrpc_send_error_response(req, rc, spdk_strerror(-rc));
}

void send_decode_failed(spdk_jsonrpc_request *req)
{
    spdk_jsonrpc_send_error_response(req, SPDK_JSONRPC_ERROR_INTERNAL_ERROR, "spdk_json_decode_object failed");
}

// Replies to a create: the new bdev's name, or the error.
void send_created(spdk_jsonrpc_request *req, int rc, const spdk_bdev *b)
{
    if (rc) {
        send_errno(req, rc);
        return;
    }
    spdk_json_write_ctx *w = spdk_jsonrpc_begin_result(req);
    spdk_json_write_string(w, spdk_bdev_get_name(b));
    spdk_jsonrpc_end_result(req, w);
}

// For calls without a result of their own: success is answered with true, and a negative rc
// becomes an error reply.
void send_bool_or_errno(spdk_jsonrpc_request *req, int rc)
{
    if (rc) {
        send_errno(req, rc);
        return;
    }
    spdk_jsonrpc_send_bool_response(req, true);
}

// Decodes required params with every decoder of the table; false after replying.
template <size_t N, typename P>
bool decode_params(spdk_jsonrpc_request *req, const spdk_json_val *params, const spdk_json_object_decoder (&dec)[N],
                   P *out)
{
    // Missing params count as a decoding failure. Strings decoded before the failing member stay
    // in *out, so the caller frees them on false as well. N comes from the table itself, so a new
    // entry is picked up without further change.
    if (!params || spdk_json_decode_object(params, dec, N, out)) {
        send_decode_failed(req);
        return false;
    }
    return true;
}

// Answers with its own message on failure, so the caller must not send a second reply.
bool parse_uuid(spdk_jsonrpc_request *req, const char *text, spdk_uuid *out)
{
    if (spdk_uuid_parse(out, text) != 0) {
        spdk_jsonrpc_send_error_response(req, -EINVAL, "Failed to parse bdev UUID");
        return false;
    }
    return true;
}

// ---- bdev_get_bdevs ----

void write_bdev(spdk_json_write_ctx *w, spdk_bdev *b)
{
    // Writes one complete object, so it serves both a single bdev and each step of the walk over
    // all of them.
    spdk_json_write_object_begin(w);
    spdk_json_write_named_string(w, "name", b->name);
    spdk_json_write_named_array_begin(w, "aliases");
    const spdk_bdev_alias *a;
    TAILQ_FOREACH(a, spdk_bdev_get_aliases(b), tailq)
        spdk_json_write_string(w, a->alias.name);
    spdk_json_write_array_end(w);
    spdk_json_write_named_string(w, "product_name", b->product_name);
    spdk_json_write_named_uint32(w, "block_size", b->blocklen);
    spdk_json_write_named_uint64(w, "num_blocks", spdk_bdev_get_num_blocks(b));
    static const spdk_uuid zero = {};
    // An all-zero UUID counts as not set, and the member is left out instead of being printed as
    // zeros.
    if (spdk_uuid_compare(&b->uuid, &zero) != 0) {
        char text[SPDK_UUID_STRING_LEN];
        spdk_uuid_fmt_lower(text, sizeof text, &b->uuid);
        spdk_json_write_named_string(w, "uuid", text);
    }
    // The metadata members appear only for bdevs that have metadata; readers must expect them to
    // be absent.
    if (b->md_len) {
        spdk_json_write_named_uint32(w, "md_size", b->md_len);
        spdk_json_write_named_bool(w, "md_interleave", b->md_interleave);
        spdk_json_write_named_uint32(w, "dif_type", (uint32_t)b->dif_type);
    }
    // The limits are written as constant zeros, not read from the bdev, as are the two false flags
    // after them.
    spdk_json_write_named_object_begin(w, "assigned_rate_limits");
    spdk_json_write_named_uint64(w, "rw_ios_per_sec", 0);
    spdk_json_write_named_uint64(w, "rw_mbytes_per_sec", 0);
    spdk_json_write_named_uint64(w, "r_mbytes_per_sec", 0);
    spdk_json_write_named_uint64(w, "w_mbytes_per_sec", 0);
    spdk_json_write_object_end(w);
    spdk_json_write_named_bool(w, "claimed", false);
    spdk_json_write_named_bool(w, "zoned", false);
    spdk_json_write_named_object_begin(w, "supported_io_types");
    static const struct {
        const char *name;
        spdk_bdev_io_type type;
    } types[] = {{"read", SPDK_BDEV_IO_TYPE_READ},
                 {"write", SPDK_BDEV_IO_TYPE_WRITE},
                 {"unmap", SPDK_BDEV_IO_TYPE_UNMAP},
                 {"write_zeroes", SPDK_BDEV_IO_TYPE_WRITE_ZEROES},
                 {"flush", SPDK_BDEV_IO_TYPE_FLUSH},
                 {"reset", SPDK_BDEV_IO_TYPE_RESET},
                 {"nvme_admin", SPDK_BDEV_IO_TYPE_NVME_ADMIN},
                 {"nvme_io", SPDK_BDEV_IO_TYPE_NVME_IO}};
    // Asks the bdev about each type, so the answers follow its module; a new type needs only a row
    // in the table.
    for (const auto &t : types)
        spdk_json_write_named_bool(w, t.name, spdk_bdev_io_type_supported(b, t.type));
    spdk_json_write_object_end(w);
    spdk_json_write_named_object_begin(w, "driver_specific");
    // The hook is optional. The object is opened and closed around it either way, so a module
    // without one yields an empty driver_specific.
    if (b->fn_table->dump_info_json)
        b->fn_table->dump_info_json(b->ctxt, w);
    spdk_json_write_object_end(w);
    spdk_json_write_object_end(w);
}

// Shared by two decoder tables that differ only in the last field, which says whether the name may
// be left out.
struct rpc_name_opt {
    char *name;
};

const spdk_json_object_decoder name_opt_decoders[] = {
    {"name", offsetof(rpc_name_opt, name), spdk_json_decode_string, true},
};

// For methods that act on one given bdev, where a missing name must fail the decoding instead of
// selecting every bdev.
const spdk_json_object_decoder name_decoders[] = {
    {"name", offsetof(rpc_name_opt, name), spdk_json_decode_string, false},
};

// Decodes an optional name; false when a reply was sent.
bool decode_name_opt(spdk_jsonrpc_request *req, const spdk_json_val *params, rpc_name_opt *out, spdk_bdev **b)
{
    *b = nullptr;
    // No params at all is valid and leaves the name null, which callers take as all bdevs. The 1
    // is the table's length and has to grow with it.
    if (params && spdk_json_decode_object(params, name_opt_decoders, 1, out)) {
        // The name may have been decoded before the member that failed.
        free(out->name);
        // Cleared so that the freed pointer does not stay behind in the caller's struct.
        out->name = nullptr;
        send_decode_failed(req);
        return false;
    }
    // On success the name stays allocated and the caller frees it; on failure it has been freed
    // here.
    if (out->name) {
        *b = spdk_bdev_get_by_name(out->name);
        if (!*b) {
            spdk_jsonrpc_send_error_response(req, -ENODEV, spdk_strerror(ENODEV));
            free(out->name);
            return false;
        }
    }
    return true;
}

// Decodes params led by a required bdev name and finds that bdev of module; nullptr after replying. The name
// is freed either way.
template <size_t N, typename P>
spdk_bdev *decode_module_bdev(spdk_jsonrpc_request *req, const spdk_json_val *params,
                              const spdk_json_object_decoder (&dec)[N], P *out, const char *module,
                              int other_module_rc = -ENODEV)
{
    // The name may be set even though a later member failed, and free() accepts null if it is not.
    if (!decode_params(req, params, dec, out)) {
        free(out->name);
        return nullptr;
    }
    spdk_bdev *b = spdk_rt_bdev_find_module(out->name, module);
    // Tells an unknown name from a bdev of another module. With the default both give -ENODEV;
    // bdev_null_resize passes -EINVAL, so naming a malloc bdev there gives -EINVAL and an unknown
    // name still -ENODEV.
    int rc = b ? 0 : spdk_bdev_get_by_name(out->name) ? other_module_rc : -ENODEV;
    // Freed after both lookups, as each needs it; out->name must not be used once this function
    // returns.
    free(out->name);
    if (rc)
        spdk_jsonrpc_send_error_response(req, rc, spdk_strerror(-rc));
    return b;
}

void rpc_bdev_get_bdevs(spdk_jsonrpc_request *req, const spdk_json_val *params)
{
    rpc_name_opt p = {};
    spdk_bdev *one;
    // An unknown name has been answered with an error by now, so a null one below means that no
    // name was given.
    if (!decode_name_opt(req, params, &p, &one))
        return;
    // The reply is an array even for a single bdev, so clients parse one shape.
    spdk_json_write_ctx *w = spdk_jsonrpc_begin_result(req);
    spdk_json_write_array_begin(w);
    if (one)
        write_bdev(w, one);
    else
        for (spdk_bdev *b = spdk_bdev_first(); b; b = spdk_bdev_next(b))
            write_bdev(w, b);
    spdk_json_write_array_end(w);
    spdk_jsonrpc_end_result(req, w);
    free(p.name);
}
SPDK_RPC_REGISTER("bdev_get_bdevs", rpc_bdev_get_bdevs, SPDK_RPC_RUNTIME)

// ---- bdev_get_iostat ----

struct iostat_req {
    // State of a reply that is built across several callbacks: rpc_bdev_get_iostat allocates it,
    // and iostat_next ends the reply and deletes it after the last bdev.
    spdk_jsonrpc_request *req;
    spdk_json_write_ctx *w;
    spdk_bdev **bdevs;
    // n is the number of entries in bdevs, and next is the index of the one to collect next; next
    // == n ends the request.
    size_t n, next;
};

// Declared ahead because iostat_next and iostat_one_done call each other, the second through the
// collector's callback.
void iostat_next(iostat_req *r);

// Writes the object for one bdev and then asks for the next. Collecting one at a time keeps the
// objects whole and in list order, since all share one JSON writer.
void iostat_one_done(spdk_bdev *b, const spdk_rt_bdev_iostat *s, void *arg)
{
    auto *r = static_cast<iostat_req *>(arg);
    spdk_json_write_ctx *w = r->w;
    spdk_json_write_object_begin(w);
    spdk_json_write_named_string(w, "name", b->name);
    spdk_json_write_named_uint64(w, "bytes_read", s->bytes_read);
    spdk_json_write_named_uint64(w, "num_read_ops", s->num_read_ops);
    spdk_json_write_named_uint64(w, "bytes_written", s->bytes_written);
    spdk_json_write_named_uint64(w, "num_write_ops", s->num_write_ops);
    spdk_json_write_named_uint64(w, "bytes_unmapped", s->bytes_unmapped);
    spdk_json_write_named_uint64(w, "num_unmap_ops", s->num_unmap_ops);
    spdk_json_write_named_uint64(w, "read_latency_ticks", s->read_latency_ticks);
    spdk_json_write_named_uint64(w, "write_latency_ticks", s->write_latency_ticks);
    spdk_json_write_named_uint64(w, "unmap_latency_ticks", s->unmap_latency_ticks);
    spdk_json_write_object_end(w);
    iostat_next(r);
}

void iostat_next(iostat_req *r)
{
    // Also true on the first call when there are no bdevs, which gives an empty array. The array
    // and the outer object were opened in rpc_bdev_get_iostat and are closed here.
    if (r->next == r->n) {
        spdk_json_write_array_end(r->w);
        spdk_json_write_object_end(r->w);
        spdk_jsonrpc_end_result(r->req, r->w);
        free(r->bdevs);
        delete r;
        return;
    }
    // next moves on before the collection starts, so the index is already right if the callback
    // runs before this call returns.
    spdk_rt_bdev_collect_iostat(r->bdevs[r->next++], iostat_one_done, r);
}

void rpc_bdev_get_iostat(spdk_jsonrpc_request *req, const spdk_json_val *params)
{
    rpc_name_opt p = {};
    spdk_bdev *one;
    if (!decode_name_opt(req, params, &p, &one))
        return;
    // The lookup is done and only the bdev pointer is used from here on, so the name can go before
    // the collection begins.
    free(p.name);
    size_t n = 0;
    if (one)
        n = 1;
    else
        for (spdk_bdev *b = spdk_bdev_first(); b; b = spdk_bdev_next(b))
            n++;
    // At least one slot is requested, because calloc with a count of 0 may return null. The writer
    // stays null until the reply is begun below.
    auto *r = new iostat_req{req, nullptr, static_cast<spdk_bdev **>(calloc(n ? n : 1, sizeof(spdk_bdev *))), n, 0};
    if (one) {
        r->bdevs[0] = one;
    } else {
        size_t i = 0;
        for (spdk_bdev *b = spdk_bdev_first(); b && i < n; b = spdk_bdev_next(b))
            r->bdevs[i++] = b;
        // n becomes the number of entries actually stored, so iostat_next cannot run into unfilled
        // slots.
        r->n = i;
    }
    // Begun only after the list is complete; the first iostat_next call may write to it at once.
    r->w = spdk_jsonrpc_begin_result(req);
    spdk_json_write_object_begin(r->w);
    // The latencies are in ticks, so the rate lets a client convert them: 5000 ticks at 1000000000
    // per second are 5 microseconds.
    spdk_json_write_named_uint64(r->w, "tick_rate", spdk_get_ticks_hz());
    spdk_json_write_named_uint64(r->w, "ticks", spdk_get_ticks());
    spdk_json_write_named_array_begin(r->w, "bdevs");
    iostat_next(r);
}
SPDK_RPC_REGISTER("bdev_get_iostat", rpc_bdev_get_iostat, SPDK_RPC_RUNTIME)

// ---- deletion, shared by the three modules ----

void delete_done(void *arg, int rc)
{
    // A failed unregistration is answered with false as the result, not with an error reply.
    spdk_jsonrpc_send_bool_response(static_cast<spdk_jsonrpc_request *>(arg), rc == 0);
}

// The module name limits each delete method to its own bdevs: bdev_null_delete on an aio bdev gets
// -ENODEV.
void rpc_delete_module_bdev(spdk_jsonrpc_request *req, const spdk_json_val *params, const char *module)
{
    rpc_name_opt p = {};
    spdk_bdev *b = decode_module_bdev(req, params, name_decoders, &p, module);
    // The request goes along as the callback's argument and is answered in delete_done, so nothing
    // may reply to it here.
    if (b)
        spdk_bdev_unregister(b, delete_done, req);
}

// ---- malloc ----

struct rpc_malloc_create {
    // name and uuid are allocated by the decoder and stay null when left out, which is why the
    // handler may free both on every path.
    char *name;
    char *uuid;
    uint64_t num_blocks;
    uint32_t block_size;
};

const spdk_json_object_decoder malloc_create_decoders[] = {
    {"name", offsetof(rpc_malloc_create, name), spdk_json_decode_string, true},
    {"uuid", offsetof(rpc_malloc_create, uuid), spdk_json_decode_string, true},
    {"num_blocks", offsetof(rpc_malloc_create, num_blocks), spdk_json_decode_uint64, false},
    {"block_size", offsetof(rpc_malloc_create, block_size), spdk_json_decode_uint32, false},
};

void rpc_bdev_malloc_create(spdk_jsonrpc_request *req, const spdk_json_val *params)
{
    rpc_malloc_create p = {};
    spdk_uuid uuid;
    spdk_bdev *b = nullptr;
    // Declared without a value at the top, because C++ does not allow a goto to jump forward past
    // an initialisation.
    int rc;
    if (!decode_params(req, params, malloc_create_decoders, &p))
        goto out;
    if (p.num_blocks == 0) {
        spdk_jsonrpc_send_error_response(req, -EINVAL, "Disk num_blocks must be greater than 0");
        goto out;
    }
    // The text is parsed only if given; otherwise the local uuid stays unset and a null pointer is
    // passed on in its place.
    if (p.uuid && !parse_uuid(req, p.uuid, &uuid))
        goto out;
    // A null name is allowed here and makes the module choose one, so the reply carries the name
    // the bdev really got.
    rc = bdev_malloc_create(p.name, p.uuid ? &uuid : nullptr, p.num_blocks, p.block_size, &b);
    send_created(req, rc, b);
out:
    free(p.name);
    free(p.uuid);
}
SPDK_RPC_REGISTER("bdev_malloc_create", rpc_bdev_malloc_create, SPDK_RPC_RUNTIME)

void rpc_bdev_malloc_delete(spdk_jsonrpc_request *req, const spdk_json_val *params)
{
    rpc_delete_module_bdev(req, params, "malloc");
}
SPDK_RPC_REGISTER("bdev_malloc_delete", rpc_bdev_malloc_delete, SPDK_RPC_RUNTIME)

// ---- null ----

struct rpc_null_create {
    char *name;
    char *uuid;
    uint64_t num_blocks;
    uint32_t block_size;
    uint32_t md_size;
    int32_t dif_type;
    bool dif_is_head_of_md;
};

// Unlike for malloc, the name is required here.
const spdk_json_object_decoder null_create_decoders[] = {
    {"name", offsetof(rpc_null_create, name), spdk_json_decode_string, false},
    {"uuid", offsetof(rpc_null_create, uuid), spdk_json_decode_string, true},
    {"num_blocks", offsetof(rpc_null_create, num_blocks), spdk_json_decode_uint64, false},
    {"block_size", offsetof(rpc_null_create, block_size), spdk_json_decode_uint32, false},
    {"md_size", offsetof(rpc_null_create, md_size), spdk_json_decode_uint32, true},
    {"dif_type", offsetof(rpc_null_create, dif_type), spdk_json_decode_int32, true},
    {"dif_is_head_of_md", offsetof(rpc_null_create, dif_is_head_of_md), spdk_json_decode_bool, true},
};

void rpc_bdev_null_create(spdk_jsonrpc_request *req, const spdk_json_val *params)
{
    rpc_null_create p = {};
    spdk_uuid uuid;
    spdk_bdev *b = nullptr;
    int rc;
    if (!decode_params(req, params, null_create_decoders, &p))
        goto out;
    // Must come before the subtraction below, which is unsigned: 512 - 520 would wrap to a huge
    // number instead of going negative.
    if (p.block_size < p.md_size) {
        spdk_jsonrpc_send_error_response_fmt(req, -EINVAL, "Interleaved metadata size can not be greater than block size");
        goto out;
    }
    // block_size includes the metadata: 520 with 8 leaves 512 and passes, 512 with 8 leaves 504
    // and fails. Equal sizes need their own test, because 0 % 512 is 0; it also refuses a block
    // size of 0.
    if ((p.block_size - p.md_size) % 512 || p.block_size == p.md_size) {
        spdk_jsonrpc_send_error_response_fmt(req, -EINVAL, "Data block size %u is not a multiple of 512",
                                             p.block_size - p.md_size);
        goto out;
    }
    if (p.num_blocks == 0) {
        spdk_jsonrpc_send_error_response(req, -EINVAL, "Disk num_blocks must be greater than 0");
        goto out;
    }
    // Types 1 to 3 keep their protection information in the metadata, so they need a metadata
    // size; type 0 does without.
    if (p.dif_type < 0 || p.dif_type > 3 || (p.dif_type && !p.md_size)) {
        spdk_jsonrpc_send_error_response(req, -EINVAL, "Invalid protection information type");
        goto out;
    }
    if (p.uuid && !parse_uuid(req, p.uuid, &uuid))
        goto out;
    rc = bdev_null_create(p.name, p.uuid ? &uuid : nullptr, p.num_blocks, p.block_size, p.md_size, p.dif_type,
                          p.dif_is_head_of_md, &b);
    send_created(req, rc, b);
// Every path ends here, including a failed decoding that may have filled only some of the strings.
out:
    free(p.name);
    free(p.uuid);
}
SPDK_RPC_REGISTER("bdev_null_create", rpc_bdev_null_create, SPDK_RPC_RUNTIME)

void rpc_bdev_null_delete(spdk_jsonrpc_request *req, const spdk_json_val *params)
{
    rpc_delete_module_bdev(req, params, "null");
}
SPDK_RPC_REGISTER("bdev_null_delete", rpc_bdev_null_delete, SPDK_RPC_RUNTIME)

struct rpc_null_resize {
    char *name;
    // In MiB, as the shift by 20 in the handler shows, not in blocks or bytes.
    uint64_t new_size;
};

const spdk_json_object_decoder null_resize_decoders[] = {
    {"name", offsetof(rpc_null_resize, name), spdk_json_decode_string, false},
    {"new_size", offsetof(rpc_null_resize, new_size), spdk_json_decode_uint64, false},
};

void rpc_bdev_null_resize(spdk_jsonrpc_request *req, const spdk_json_val *params)
{
    rpc_null_resize p = {};
    // Frees p.name in every case; only p.new_size may be used after this.
    spdk_bdev *b = decode_module_bdev(req, params, null_resize_decoders, &p, "null", -EINVAL);
    if (!b)
        return;
    // Keeps the shift below from losing high bits: the largest size let through is 2^44 - 1.
    if (p.new_size > UINT64_MAX >> 20) {
        send_errno(req, -EINVAL);
        return;
    }
    // 100 MiB is 104857600 bytes, or 204800 blocks of 512. The division rounds down, so a rest
    // smaller than a block is dropped.
    uint64_t blocks = (p.new_size << 20) / b->blocklen;
    // Shrinking is refused, while the current size passes and goes through the notification like a
    // growth.
    if (blocks < spdk_bdev_get_num_blocks(b)) {
        send_errno(req, -EINVAL);
        return;
    }
    send_bool_or_errno(req, spdk_bdev_notify_blockcnt_change(b, blocks));
}
SPDK_RPC_REGISTER("bdev_null_resize", rpc_bdev_null_resize, SPDK_RPC_RUNTIME)

// ---- aio ----

struct rpc_aio_create {
    char *name;
    char *filename;
    // Optional: left out it stays 0, which asks the module to detect the block size.
    uint32_t block_size;
};

const spdk_json_object_decoder aio_create_decoders[] = {
    {"name", offsetof(rpc_aio_create, name), spdk_json_decode_string, false},
    {"filename", offsetof(rpc_aio_create, filename), spdk_json_decode_string, false},
    {"block_size", offsetof(rpc_aio_create, block_size), spdk_json_decode_uint32, true},
};

void rpc_bdev_aio_create(spdk_jsonrpc_request *req, const spdk_json_val *params)
{
    rpc_aio_create p = {};
    spdk_bdev *b = nullptr;
    int rc;
    if (!decode_params(req, params, aio_create_decoders, &p))
        goto out;
    // The file is not checked here; a name that cannot be opened comes back as the module's
    // negative errno.
    rc = bdev_aio_create(p.name, p.filename, p.block_size, &b);
    send_created(req, rc, b);
out:
    free(p.name);
    free(p.filename);
}
SPDK_RPC_REGISTER("bdev_aio_create", rpc_bdev_aio_create, SPDK_RPC_RUNTIME)

void rpc_bdev_aio_delete(spdk_jsonrpc_request *req, const spdk_json_val *params)
{
    rpc_delete_module_bdev(req, params, "aio");
}
SPDK_RPC_REGISTER("bdev_aio_delete", rpc_bdev_aio_delete, SPDK_RPC_RUNTIME)

void rpc_bdev_aio_rescan(spdk_jsonrpc_request *req, const spdk_json_val *params)
{
    rpc_name_opt p = {};
    spdk_bdev *b = decode_module_bdev(req, params, name_decoders, &p, "aio");
    // The new size comes from the file itself, so the request carries only a name. A null b has
    // been answered already.
    if (b)
        send_bool_or_errno(req, bdev_aio_rescan(b));
}
SPDK_RPC_REGISTER("bdev_aio_rescan", rpc_bdev_aio_rescan, SPDK_RPC_RUNTIME)

// ---- what saved configurations also hold ----

struct rpc_bdev_options {
    uint32_t bdev_io_pool_size;
    uint32_t bdev_io_cache_size;
    bool bdev_auto_examine;
    uint32_t small_buf_pool_size;
    uint32_t large_buf_pool_size;
};

const spdk_json_object_decoder bdev_options_decoders[] = {
    {"bdev_io_pool_size", offsetof(rpc_bdev_options, bdev_io_pool_size), spdk_json_decode_uint32, true},
    {"bdev_io_cache_size", offsetof(rpc_bdev_options, bdev_io_cache_size), spdk_json_decode_uint32, true},
    {"bdev_auto_examine", offsetof(rpc_bdev_options, bdev_auto_examine), spdk_json_decode_bool, true},
    {"small_buf_pool_size", offsetof(rpc_bdev_options, small_buf_pool_size), spdk_json_decode_uint32, true},
    {"large_buf_pool_size", offsetof(rpc_bdev_options, large_buf_pool_size), spdk_json_decode_uint32, true},
};

void rpc_bdev_set_options(spdk_jsonrpc_request *req, const spdk_json_val *params)
{
    rpc_bdev_options p = {};
    // Params may be missing altogether, and each member is optional. The 5 is the table's length,
    // written by hand: an entry added without raising it would not be decoded.
    if (params && spdk_json_decode_object(params, bdev_options_decoders, 5, &p)) {
        send_decode_failed(req);
        return;
    }
    // The buffer pools have no counterpart here; they are accepted.
    spdk_rt_bdev_set_io_pool_size(p.bdev_io_pool_size);
    // A size left out of the request reaches its setter as 0.
    spdk_rt_bdev_set_io_cache_size(p.bdev_io_cache_size);
    spdk_jsonrpc_send_bool_response(req, true);
}
// Registered for the start-up state only, so the sizes are set before the framework is running.
SPDK_RPC_REGISTER("bdev_set_options", rpc_bdev_set_options, SPDK_RPC_STARTUP)

void rpc_bdev_wait_for_examine(spdk_jsonrpc_request *req, const spdk_json_val *params)
{
    // Any params are an error, even an empty object; without them the reply is sent at once, with
    // no waiting.
    if (params) {
        spdk_jsonrpc_send_error_response(req, SPDK_JSONRPC_ERROR_INVALID_PARAMS,
                                         "bdev_wait_for_examine requires no parameters");
        return;
    }
    spdk_jsonrpc_send_bool_response(req, true);
}
SPDK_RPC_REGISTER("bdev_wait_for_examine", rpc_bdev_wait_for_examine, SPDK_RPC_RUNTIME)

} // namespace

// The framework's stop: every bdev goes, each after its owners closed it.
extern "C" void spdk_app_hook_subsystems_fini(void (*done)(void *arg), void *arg)
{
    // done and arg are handed over as they are, so the framework's stop goes on when the bdev
    // layer calls back.
    spdk_rt_bdev_unregister_all(done, arg);
}
