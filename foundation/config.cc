// Controller configuration: defaults, setters and the JSON configuration file.
#include "foundation/config.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>

#include "foundation/logger.h"
#include "json/nvme_json.h"

// Builds the controller configuration in two layers: apply_defaults fills the fields, then the
// JSON file, if a path is given, is read over them. kest_config_create runs both and destroys the
// config if either fails. The reader wraps each JSON object in a jobj, whose lookups return 1 for
// found, 0 for missing and -1 for refused, and stores many values through the same setters that
// outside callers use. The ctrl object has to be parsed before the backends, because emu_mode
// decides which backend members are required.
const char *const emu_modes_str[KEST_EMU_MODE_COUNT] = {"sqe_only", "sqe_cc", "cc_remote"};

namespace {

constexpr const char *k_default_sn = "ZRQ12";
constexpr const char *k_default_mn = "Dorvanta Quintaris NVMe KEST Controller";
constexpr uint32_t k_default_num_queues = 32;
constexpr uint32_t k_default_nn = 1024;
constexpr uint32_t k_default_mnan = 1024;
constexpr uint32_t k_default_max_namespaces = 1024;
constexpr uint8_t k_default_sqes = 6;
constexpr uint8_t k_default_cqes = 4;
constexpr uint32_t k_default_zcopy_align = 512;
constexpr uint32_t k_default_cq_period = 3;
constexpr uint32_t k_default_cq_max_count = 6;
constexpr uint32_t k_quirks_mask = 0xb;
constexpr uint32_t k_oncs_mask = 1u << 2;
constexpr uint8_t k_default_block_order = 9;
constexpr const char *k_default_backend_name = "kest_backend";

struct kest_config_backend *get_backend(struct kest_config *config, int index)
{
    // A null config, a missing array or an index outside 0 to num_backends - 1 gives null, so
    // callers need to test only the result.
    if (!config || !config->backends || index < 0 || index >= config->num_backends)
        return nullptr;
    return &config->backends[index];
}

void free_backends(struct kest_config *config)
{
    // paths may still be null for a backend whose parsing stopped early; free accepts that,
    // provided the array was zeroed when allocated. Resetting both fields afterwards lets the
    // reader drop the default backend and kest_config_destroy call this again later.
    for (int i = 0; config->backends && i < config->num_backends; i++)
        free(config->backends[i].paths);
    free(config->backends);
    config->backends = nullptr;
    config->num_backends = 0;
}

} // namespace

struct kest_config_backend *kest_config_get_backend(struct kest_config *config, int index)
{
    return get_backend(config, index);
}

struct kest_config_path *kest_config_get_path(struct kest_config *config, int backend_index, int path_index)
{
    struct kest_config_backend *b = get_backend(config, backend_index);
    if (!b || !b->paths || path_index < 0 || path_index >= b->num_paths)
        return nullptr;
    return &b->paths[path_index];
}

bool kest_config_get_offload(const struct kest_config *config)
{
    return config->emu_mode == KEST_EMU_MODE_CC_REMOTE;
}

void set_mdts_using_defaults(struct kest_config *config)
{
    // Depends on emu_mode, so the mode has to be set first: 4 for cc_remote, 1 for the others.
    config->mdts = kest_config_get_offload(config) ? 4 : 1;
}

int kest_config_set_ascii_string(const char *text, char *field, size_t field_size)
{
    if (!text) {
        tarn_log_err("No value to set");
        return -1;
    }
    // Accepts printable ASCII, space to tilde, and checks before writing, so a refused text leaves
    // the field as it was. An empty text passes. One that is too long is not refused but cut by
    // snprintf to field_size - 1 characters.
    for (size_t i = 0; i < field_size + 1 && text[i]; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c < 0x20 || c > 0x7e) {
            tarn_log_err("Value (%s) is not a valid ASCII string", text);
            return -1;
        }
    }
    snprintf(field, field_size, "%s", text);
    return 0;
}

int kest_config_set_sn(struct kest_config *config, const char *sn)
{
    return kest_config_set_ascii_string(sn, config->sn, sizeof(config->sn));
}

int kest_config_set_mn(struct kest_config *config, const char *mn)
{
    return kest_config_set_ascii_string(mn, config->mn, sizeof(config->mn));
}

int kest_config_set_mem(struct kest_config *config, const char *mem)
{
    // strcmp gives 0 on a match, so the condition holds when mem is neither of the two words. The
    // old mode stays in place on refusal.
    if (!mem || (strcmp(mem, "pool") && strcmp(mem, "static"))) {
        tarn_log_err("Invalid memory mode (%s)", mem ? mem : "(null)");
        return -1;
    }
    snprintf(config->mem, sizeof(config->mem), "%s", mem);
    return 0;
}

int kest_config_set_emu_mode(struct kest_config *config, const char *mode)
{
    // Set before the check, so a refused mode leaves sqe_only and not the previous mode.
    // parse_ctrl relies on this when it logs which mode is kept.
    config->emu_mode = KEST_EMU_MODE_SQE_ONLY;
    if (mode) {
        for (uint32_t m = 0; m < KEST_EMU_MODE_COUNT; m++) {
            // The table index is the stored mode, so the order of emu_modes_str must follow the
            // mode constants. Only the length of the table entry is compared: "cc_remote" followed
            // by further characters still selects cc_remote.
            if (!strncmp(mode, emu_modes_str[m], strlen(emu_modes_str[m]))) {
                config->emu_mode = m;
                return 0;
            }
        }
    }
    tarn_log_err("Invalid emulation mode (%s)", mode ? mode : "(null)");
    return -1;
}

int kest_config_set_mdts(struct kest_config *config, uint32_t mdts)
{
    // An out-of-range value is replaced, not refused, and 0 also becomes the maximum, not the
    // minimum. The result is therefore 0 in every case.
    if (mdts < 1 || mdts > KEST_CONFIG_MDTS_MAX) {
        tarn_log_info("Replacing MDTS (%u) to Max value (%u)", mdts, KEST_CONFIG_MDTS_MAX);
        mdts = KEST_CONFIG_MDTS_MAX;
    }
    config->mdts = (uint8_t)mdts;
    return 0;
}

int kest_config_set_num_queues(struct kest_config *config, uint32_t num_queues)
{
    if (num_queues == 0) {
        tarn_log_err("Invalid num_queues '%u'", num_queues);
        return -1;
    }
    config->num_queues = num_queues;
    return 0;
}

int kest_config_set_oncs(struct kest_config *config, uint32_t oncs)
{
    // The mask has only bit 2 set, so 0 and 4 are the only values accepted. The check runs on the
    // full 32 bits, before the cast to 16 could drop high ones.
    if (oncs & ~k_oncs_mask) {
        tarn_log_err("Invalid oncs (%u)", oncs);
        return -1;
    }
    config->oncs = (uint16_t)oncs;
    return 0;
}

int kest_config_set_quirks(struct kest_config *config, uint32_t quirks)
{
    // The mask 0xb covers bits 0, 1 and 3: 9 is accepted, while 4 is refused and leaves the field
    // unchanged.
    if (quirks & ~k_quirks_mask) {
        tarn_log_err("Invalid quirks (%d)", (int)quirks);
        return -1;
    }
    config->quirks = quirks;
    return 0;
}

void kest_config_set_sqes(struct kest_config *config, uint8_t sqes)
{
    // 0 stands for the default here and in the cqes setter, so neither field can become 0 through
    // these calls.
    config->sqes = sqes ? sqes : k_default_sqes;
}

void kest_config_set_cqes(struct kest_config *config, uint8_t cqes)
{
    config->cqes = cqes ? cqes : k_default_cqes;
}

int kest_config_set_emu_manager(struct kest_config *config, const char *name)
{
    // A long name is refused rather than cut, since a cut one could match another device. The
    // longest accepted has sizeof - 1 characters, which leaves room for the NUL.
    if (!name || strlen(name) >= sizeof(config->emu_manager)) {
        tarn_log_err("emu_manager (%s) too long!", name ? name : "(null)");
        return -1;
    }
    snprintf(config->emu_manager, sizeof(config->emu_manager), "%s", name);
    return 0;
}

int kest_config_set_rdma_dev(struct kest_config *config, const char *name)
{
    if (!name || strlen(name) >= sizeof(config->rdma_dev)) {
        tarn_log_err("rdma_dev (%s) too long!", name ? name : "(null)");
        return -1;
    }
    snprintf(config->rdma_dev, sizeof(config->rdma_dev), "%s", name);
    return 0;
}

int kest_config_set_rpc_server(struct kest_config *config, const char *addr)
{
    if (!addr || strlen(addr) >= sizeof(config->rpc_server)) {
        tarn_log_err("rpc_server (%s) too long!", addr ? addr : "(null)");
        return -1;
    }
    snprintf(config->rpc_server, sizeof(config->rpc_server), "%s", addr);
    return 0;
}

void kest_config_set_pci_bdf(struct kest_config *config, const char *bdf)
{
    // Null is stored as an empty string. Unlike the names above, a text that does not fit is cut
    // without a message.
    snprintf(config->pci_bdf, sizeof(config->pci_bdf), "%s", bdf ? bdf : "");
}

void kest_config_set_pci_func(struct kest_config *config, uint32_t pci_func)
{
    config->pci_func = pci_func;
}

void kest_config_set_pci_vfunc(struct kest_config *config, int32_t pci_vfunc)
{
    config->pci_vfunc = pci_vfunc;
}

void kest_config_set_cntlid(struct kest_config *config, uint16_t cntlid)
{
    config->cntlid = cntlid;
}

void kest_config_set_nn(struct kest_config *config, uint32_t nn)
{
    config->nn = nn;
}

void kest_config_set_mnan(struct kest_config *config, uint32_t mnan)
{
    config->mnan = mnan;
}

void kest_config_set_max_namespaces(struct kest_config *config, uint32_t max_namespaces)
{
    config->max_namespaces = max_namespaces;
}

void kest_config_set_zcopy_align(struct kest_config *config, uint32_t zcopy_align)
{
    // Used as a mask (align - 1), so it has to be a power of two.
    if (zcopy_align == 0) {
        tarn_log_warn("zcopy alignment must be greater than zero. Forcing it to 1");
        zcopy_align = 1;
    } else if (zcopy_align & (zcopy_align - 1)) {
        // The shift moves to the next power of two above the value: 5 has 29 leading zeros, giving
        // 1 << 3 = 8, and 600 gives 1024. Above 2^31 the shift would be by 32, which is undefined,
        // so the result is capped at 2^31 and is then smaller than the value asked for.
        uint32_t up = zcopy_align > (1u << 31) ? (1u << 31) : 1u << (32 - __builtin_clz(zcopy_align));
        tarn_log_warn("zcopy alignment %u is not a power of two. Rounding it to %u", zcopy_align, up);
        zcopy_align = up;
    }
    config->zcopy_align = zcopy_align;
}

void kest_config_set_cq_period(struct kest_config *config, uint32_t cq_period)
{
    config->cq_period = cq_period;
}

void kest_config_set_cq_max_count(struct kest_config *config, uint32_t cq_max_count)
{
    config->cq_max_count = cq_max_count;
}

int kest_config_set_backends(struct kest_config *config)
{
    // Existing backends are left alone, so a repeated call neither leaks nor replaces them.
    if (config->backends)
        return 0;
    auto *b = static_cast<struct kest_config_backend *>(calloc(1, sizeof(struct kest_config_backend)));
    if (!b) {
        tarn_log_err("Allocate memory for backends failed");
        return -1;
    }
    // The config is not touched until both allocations have succeeded, so a failure leaves it
    // without backends rather than with a half-built one.
    b->paths = static_cast<struct kest_config_path *>(calloc(1, sizeof(struct kest_config_path)));
    if (!b->paths) {
        tarn_log_err("Allocate memory for backends path failed");
        free(b);
        return -1;
    }
    snprintf(b->type, sizeof(b->type), "%s", "spdk_bdev");
    uuid_generate_random(b->hostid);
    b->num_paths = 1;
    b->paths[0].ka_timeout_ms = KEST_CONFIG_DEFAULT_KA_TIMEOUT_MS;
    config->backends = b;
    config->num_backends = 1;
    return 0;
}

namespace {

int apply_defaults(struct kest_config *config)
{
    kest_config_set_pci_func(config, 0);
    kest_config_set_pci_vfunc(config, -1);
    kest_config_set_pci_bdf(config, "");
    kest_config_set_cntlid(config, 0);
    kest_config_set_num_queues(config, k_default_num_queues);
    kest_config_set_sn(config, k_default_sn);
    kest_config_set_mn(config, k_default_mn);
    kest_config_set_nn(config, k_default_nn);
    kest_config_set_mnan(config, k_default_mnan);
    kest_config_set_emu_mode(config, emu_modes_str[KEST_EMU_MODE_SQE_ONLY]);
    // Has to follow the emulation mode set just above, from which the value is derived; with
    // sqe_only it becomes 1.
    set_mdts_using_defaults(config);
    config->quirks = 0;
    kest_config_set_max_namespaces(config, k_default_max_namespaces);
    kest_config_set_oncs(config, 0);
    kest_config_set_sqes(config, k_default_sqes);
    kest_config_set_cqes(config, k_default_cqes);
    kest_config_set_zcopy_align(config, k_default_zcopy_align);
    kest_config_set_cq_period(config, k_default_cq_period);
    kest_config_set_cq_max_count(config, k_default_cq_max_count);
    kest_config_set_mem(config, "static");
    // The only result passed on: this step allocates memory and can fail, while the setters above
    // are given built-in constants.
    return kest_config_set_backends(config);
}

// Document closed on every exit of the file reader.
struct doc_guard {
    nvme_json_t doc{};
    bool open = false;
    ~doc_guard()
    {
        // open is set only after a successful parse, so a document that failed to load is not
        // closed here.
        if (open)
            nvme_json_config_close(&doc);
    }
};

// The file is read in one walk: each object is reached once and its members are looked up in it, so a file with
// many backends or paths loads in linear time. Every value is type-checked before it is decoded: a string decoded
// into a number would leave stray bytes in it.
enum class jtype { number, text, flag, array };

const char *jtype_name(jtype t)
{
    switch (t) {
    case jtype::number: return "a number";
    case jtype::text: return "a string";
    case jtype::flag: return "true, false or a number";
    case jtype::array: return "an array";
    }
    return "?";
}

bool jtype_matches(jtype t, uint32_t type)
{
    switch (t) {
    case jtype::number: return type == NVME_JSON_VAL_NUMBER;
    case jtype::text: return type == NVME_JSON_VAL_STRING;
    case jtype::flag:
        // A number also counts as a flag; number() then decodes it into a single byte, and any
        // value other than 0 turns the flag on.
        return type == NVME_JSON_VAL_TRUE || type == NVME_JSON_VAL_FALSE || type == NVME_JSON_VAL_NUMBER;
    case jtype::array: return type == NVME_JSON_VAL_ARRAY_BEGIN;
    }
    return false;
}

// One object of the document and its key for messages ("ctrl", "backends[0].paths[1]").
struct jobj {
    // Borrowed, not owned: the doc_guard in kest_config_parse_json_conf closes the document, so a
    // jobj must not outlive that call.
    const nvme_json_t *doc;
    int pos; // -1: absent, every member is missing
    char where[128];

    // The root object has an empty where, so its members appear under their bare name: "ctrl" at
    // the top, "ctrl.mn" one level down.
    std::string key(const char *name) const { return where[0] ? std::string(where) + "." + name : name; }

    // The member's value position; 0 missing (or null), -1 of another type (logged), else 1 with *at set.
    int member(const char *name, jtype t, int *at) const
    {
        // With pos -1 no lookup is made and the member counts as missing, so callers need no
        // separate test for an absent object.
        int v = pos < 0 ? -1 : nvme_json_find_member(doc, pos, name);
        if (v < 0)
            return 0;
        if (!jtype_matches(t, doc->values[v].type)) {
            tarn_log_err("Wrong type of %s: expected %s", key(name).c_str(), jtype_name(t));
            return -1;
        }
        *at = v;
        return 1;
    }

    // An integer of size bytes (a flag as one byte); 1 found, 0 missing, -1 refused (logged).
    int number(const char *name, void *out, size_t size, jtype t = jtype::number) const
    {
        int at = -1;
        int rc = member(name, t, &at);
        if (rc <= 0)
            return rc;
        // size tells the decoder how wide the target is, so it must match the type behind out. The
        // type check in member comes first, since the decoder would otherwise write a string into
        // the integer.
        if (nvme_json_decode_value(doc, at, out, size)) {
            tarn_log_err("Value of %s is not an integer in range", key(name).c_str());
            return -1;
        }
        return 1;
    }

    int u32(const char *name, uint32_t *out) const { return number(name, out, sizeof(*out)); }

    // Text cut to size - 1 characters; 1 found, 0 missing, -1 refused.
    int text(const char *name, char *out, size_t size) const
    {
        int at = -1;
        int rc = member(name, jtype::text, &at);
        if (rc <= 0)
            return rc;
        return nvme_json_decode_value(doc, at, out, size) ? -1 : 1;
    }

    // Text of at most max characters; longer is refused.
    int bounded_text(const char *name, char *out, size_t max) const
    {
        char buf[KEST_CONFIG_BACKEND_NAME_LEN + 2];
        if (max + 2 > sizeof(buf))
            return -1;
        // Reads one character more than allowed, so that a text that is too long can be told from
        // one that just fits. For max 36 up to 37 characters are read, and 37 means refused. out
        // needs max + 1 bytes and is written only on success.
        int rc = text(name, buf, max + 2);
        if (rc <= 0)
            return rc;
        if (strlen(buf) > max) {
            tarn_log_err("Value of %s is longer than %zu characters", key(name).c_str(), max);
            return -1;
        }
        memcpy(out, buf, strlen(buf) + 1);
        return 1;
    }

    // The object member name; a missing one gives an absent object.
    int object(const char *name, const char *child_where, jobj *out) const
    {
        *out = {doc, -1, {}};
        // The key is filled in even when the object turns out to be missing, so later messages
        // about its members still name it.
        snprintf(out->where, sizeof(out->where), "%s", child_where);
        int v = pos < 0 ? -1 : nvme_json_find_member(doc, pos, name);
        if (v < 0)
            return 0;
        if (doc->values[v].type != NVME_JSON_VAL_OBJECT_BEGIN) {
            tarn_log_err("Wrong type of %s: expected an object", child_where);
            return -1;
        }
        out->pos = v;
        return 1;
    }

    // A member the loader does not read is named in a WARN and skipped: a misspelt key would otherwise leave its
    // default in place unnoticed.
    void warn_unknown(std::initializer_list<std::string_view> known) const
    {
        for (int m = nvme_json_next_member(doc, pos, -1); m >= 0; m = nvme_json_next_member(doc, pos, m)) {
            std::string name(doc->values[m].start, doc->values[m].len);
            if (std::find(known.begin(), known.end(), name) == known.end())
                tarn_log_warn("Unknown configuration key %s ignored", key(name.c_str()).c_str());
        }
    }

    // The array member name and its count of object elements; count -1 when missing.
    int array(const char *name, int *arr, int *count) const
    {
        *count = -1;
        // A missing array leaves count at -1 and an empty one gives 0. Both callers refuse either,
        // and the number in their message shows which it was.
        int rc = member(name, jtype::array, arr);
        if (rc <= 0)
            return rc;
        *count = 0;
        for (int e = nvme_json_next_object(doc, *arr, -1); e >= 0; e = nvme_json_next_object(doc, *arr, e))
            (*count)++;
        return 1;
    }
};

// A refused value that the load replaces: the line says what is kept.
void log_kept(const jobj &o, const char *name, const char *kept)
{
    tarn_log_warn("%s refused, keeping %s", o.key(name).c_str(), kept);
}

void log_kept(const jobj &o, const char *name, uint32_t kept)
{
    tarn_log_warn("%s refused, keeping %u", o.key(name).c_str(), kept);
}

// Entry sizes the controller serves: 64-byte submission and 16-byte completion queue entries (0: the default).
int check_entry_size(const jobj &o, const char *name, uint32_t v, uint8_t served)
{
    // Checked on the full 32 bits before parse_ctrl casts to 8: 262 would otherwise turn into 6
    // and pass. Served values 6 and 4 are powers of two, 1 << 6 = 64 and 1 << 4 = 16 bytes.
    if (v == 0 || v == served)
        return 0;
    tarn_log_err("Invalid %s (%u): the controller serves only %u (%u-byte entries)", o.key(name).c_str(), v, served,
                 1u << served);
    return -1;
}

int parse_path(const jobj &p, struct kest_config *config, struct kest_config_path *path)
{
    p.warn_unknown({"ka_timeout_ms", "addr", "nqn", "port"});
    // Offload mode makes addr and port mandatory, while the other modes accept a path without
    // them. nqn may be missing in either case, and ka_timeout_ms then gets its default.
    bool offload = kest_config_get_offload(config);
    int rc = p.u32("ka_timeout_ms", &path->ka_timeout_ms);
    if (rc < 0)
        return -1;
    // Only a missing member gets the default; a 0 written in the file is kept as 0.
    if (rc == 0)
        path->ka_timeout_ms = KEST_CONFIG_DEFAULT_KA_TIMEOUT_MS;

    rc = p.bounded_text("addr", path->addr, sizeof(path->addr) - 1);
    if (rc < 0)
        return -1;
    if (rc == 0) {
        if (offload) {
            tarn_log_err("For offload mode, valid backend addr must be provided");
            return -1;
        }
        path->addr[0] = '\0';
    }

    rc = p.bounded_text("nqn", path->nqn, sizeof(path->nqn) - 1);
    if (rc < 0)
        return -1;
    if (rc == 0)
        path->nqn[0] = '\0';

    rc = p.u32("port", &path->port);
    if (rc < 0)
        return -1;
    if (rc == 0) {
        if (offload) {
            tarn_log_err("For offload mode, valid backend port must be provided");
            return -1;
        }
        path->port = 0;
    }
    return 0;
}

int parse_backend(const jobj &o, struct kest_config *config, struct kest_config_backend *b)
{
    o.warn_unknown({"type", "name", "id", "hostid", "size_mb", "block_order", "paths"});
    bool offload = kest_config_get_offload(config);
    int rc = o.text("type", b->type, sizeof(b->type));
    if (rc < 0)
        return -1;
    if (rc == 0) {
        tarn_log_err("Failed loading %s from conf file!", o.key("type").c_str());
        return -1;
    }
    // Compares the first 9 characters, so a longer type that begins with nvmf_rdma also passes.
    // Other types are refused in offload mode.
    if (offload && strncmp(b->type, "nvmf_rdma", 9)) {
        tarn_log_err("backend type '%s' does not support offload mode", b->type);
        return -1;
    }

    rc = o.bounded_text("name", b->name, sizeof(b->name) - 1);
    if (rc < 0)
        return -1;
    // A name is mandatory in offload mode; otherwise all backends without one share the same
    // default name.
    if (rc == 0) {
        if (offload) {
            tarn_log_err("For offload mode, valid backend name must be provided");
            return -1;
        }
        snprintf(b->name, sizeof(b->name), "%s", k_default_backend_name);
    }

    rc = o.bounded_text("id", b->id, sizeof(b->id) - 1);
    if (rc < 0)
        return -1;
    if (rc == 0)
        b->id[0] = '\0';

    // The text form of a UUID has 36 characters plus the NUL, so any longer text is refused before
    // uuid_parse sees it.
    char hostid[37];
    rc = o.bounded_text("hostid", hostid, sizeof(hostid) - 1);
    if (rc < 0)
        return -1;
    if (rc == 0) {
        // Without a hostid in the file a new random one is made on each load, so it does not stay
        // the same across restarts.
        uuid_generate_random(b->hostid);
    } else if (uuid_parse(hostid, b->hostid)) {
        tarn_log_err("Invalid Host Identifier %s. Identifier UUID is a hex string of the form "
                     "1b4e28ba-2fa1-11d2-883f-b9a761bde3fb",
                     hostid);
        return -1;
    }

    b->size = 0;
    b->block_order = 0;
    // Both tests match by prefix. For other types size_mb and block_order are not read at all, and
    // size stays 0.
    if (!strncmp(b->type, "memdisk", 7) || !strncmp(b->type, "posix_io", 8)) {
        int64_t size_mb = 0;
        rc = o.number("size_mb", &size_mb, sizeof(size_mb));
        if (rc < 0)
            return -1;
        if (rc == 0) {
            tarn_log_warn("Using %s backend with no namespaces", b->type);
        } else {
            // The upper limit keeps the shift below from losing high bits. The sign is tested
            // first, because the cast would make a negative number look huge. 100 MB becomes 100
            // << 20 = 104857600 bytes.
            if (size_mb < 0 || (uint64_t)size_mb > (UINT64_MAX >> 20)) {
                tarn_log_err("Invalid size_mb (%lld) for %s", (long long)size_mb, o.key("size_mb").c_str());
                return -1;
            }
            b->size = (uint64_t)size_mb << 20;
            rc = o.number("block_order", &b->block_order, sizeof(b->block_order));
            if (rc < 0)
                return -1;
            // block_order is looked up only when size_mb was given, so without a size it stays 0
            // instead of getting the default 9.
            if (rc == 0)
                b->block_order = k_default_block_order;
        }
    }

    // The IO driver serves one or two paths: the count is checked before any path is read.
    int arr = -1, n = -1;
    if (o.array("paths", &arr, &n) < 0)
        return -1;
    // Covers a missing array (-1) as well as one without objects (0), so a backend that loads has
    // at least one path.
    if (n <= 0) {
        tarn_log_err("Invalid number of paths (%d) for %s!", n, o.key("paths").c_str());
        return -1;
    }
    if (n > KEST_CONFIG_MAX_PATHS) {
        tarn_log_err("Invalid number of paths (%d) for %s! At most %d are supported", n, o.key("paths").c_str(),
                     KEST_CONFIG_MAX_PATHS);
        return -1;
    }
    b->paths = static_cast<struct kest_config_path *>(calloc((size_t)n, sizeof(struct kest_config_path)));
    if (!b->paths) {
        tarn_log_err("Allocate memory for backends path failed");
        return -1;
    }
    // Set before the paths are read. If one of them is refused, the backend keeps its partly
    // filled array, and free_backends releases it when the config is destroyed.
    b->num_paths = n;
    int pi = 0;
    for (int e = nvme_json_next_object(o.doc, arr, -1); e >= 0 && pi < n; e = nvme_json_next_object(o.doc, arr, e)) {
        jobj p = {o.doc, e, {}};
        // Builds the key used in messages, such as "backends[0].paths[1]", from the parent's key
        // and the running index.
        snprintf(p.where, sizeof(p.where), "%s.paths[%d]", o.where, pi);
        if (parse_path(p, config, &b->paths[pi++]))
            return -1;
    }
    return 0;
}

int parse_ctrl(const jobj &c, struct kest_config *config)
{
    // v and text are scratch space shared by all members below, and plain writes v too, so each
    // value has to be stored before the next lookup.
    uint32_t v;
    char text[256];
    int rc;

    c.warn_unknown({"quirks", "mn", "sn", "nn", "mnan", "func_num", "sqes", "cqes", "cq_period", "cq_max_count",
                    "nr_io_queues", "zcopy_align", "mem", "emu_mode", "offload", "mdts", "oncs", "max_namespaces",
                    "rdma_device", "rpc_server"});
    // Two kinds of failure are kept apart from here on. A value of the wrong type or one that
    // cannot be decoded ends the load, while one that a setter refuses is generally logged and the
    // earlier value kept.
    rc = c.u32("quirks", &v);
    if (rc < 0)
        return -1;
    config->quirks = rc ? v : 0;
    if (config->quirks)
        tarn_log_info("host NVME driver quirks: 0x%x", config->quirks);

    if ((rc = c.text("mn", text, KEST_CONFIG_MN_LEN)) < 0)
        return -1;
    // The setter writes nothing when it refuses, so config->mn still holds the value that log_kept
    // reports.
    if (rc && kest_config_set_mn(config, text))
        log_kept(c, "mn", config->mn);
    if ((rc = c.text("sn", text, KEST_CONFIG_SN_LEN)) < 0)
        return -1;
    if (rc && kest_config_set_sn(config, text))
        log_kept(c, "sn", config->sn);

    // A number stored as it is; 0, or -1 when refused.
    auto plain = [&](const char *name, void (*set)(struct kest_config *, uint32_t)) {
        // The setter runs only if the member was found, so a missing one keeps the value from
        // apply_defaults.
        int r = c.u32(name, &v);
        if (r > 0)
            set(config, v);
        return r < 0 ? -1 : 0;
    };
    if (plain("nn", kest_config_set_nn) || plain("mnan", kest_config_set_mnan) ||
        plain("func_num", kest_config_set_pci_func))
        return -1;

    // An unsupported entry size ends the load instead of falling back to the default. A 0 passes
    // the check, and the setter turns it into the default.
    if ((rc = c.u32("sqes", &v)) < 0 || (rc && check_entry_size(c, "sqes", v, k_default_sqes)))
        return -1;
    if (rc)
        kest_config_set_sqes(config, (uint8_t)v);
    if ((rc = c.u32("cqes", &v)) < 0 || (rc && check_entry_size(c, "cqes", v, k_default_cqes)))
        return -1;
    if (rc)
        kest_config_set_cqes(config, (uint8_t)v);

    if (plain("cq_period", kest_config_set_cq_period) || plain("cq_max_count", kest_config_set_cq_max_count))
        return -1;
    if ((rc = c.u32("nr_io_queues", &v)) < 0)
        return -1;
    // 0 is the one number refused here, and the earlier queue count then stays in use.
    if (rc && kest_config_set_num_queues(config, v))
        log_kept(c, "nr_io_queues", config->num_queues);
    if (plain("zcopy_align", kest_config_set_zcopy_align))
        return -1;
    if ((rc = c.text("mem", text, KEST_CONFIG_MEM_LEN)) < 0)
        return -1;
    if (rc && kest_config_set_mem(config, text))
        log_kept(c, "mem", config->mem);

    // emu_mode takes precedence: when it is present, offload is not read at all. An unknown mode
    // does not end the load but falls back to sqe_only with a warning.
    if ((rc = c.text("emu_mode", text, 16)) < 0)
        return -1;
    if (rc) {
        if (kest_config_set_emu_mode(config, text))
            log_kept(c, "emu_mode", emu_modes_str[config->emu_mode]);
    } else {
        uint8_t offload = 0;
        if ((rc = c.number("offload", &offload, sizeof(offload), jtype::flag)) < 0)
            return -1;
        // One of emu_mode and offload has to be in the file. A file without a ctrl object also
        // ends here, because all its members count as missing.
        if (rc == 0) {
            tarn_log_err("Failed load offload param from conf file");
            return -1;
        }
        config->emu_mode = offload ? KEST_EMU_MODE_CC_REMOTE : KEST_EMU_MODE_SQE_ONLY;
    }

    // Must come after the mode is settled. apply_defaults computed the value for sqe_only, so with
    // cc_remote and no mdts in the file it has to be derived again and becomes 4.
    if ((rc = c.u32("mdts", &v)) < 0)
        return -1;
    if (rc)
        kest_config_set_mdts(config, v);
    else
        set_mdts_using_defaults(config);
    if ((rc = c.u32("oncs", &v)) < 0)
        return -1;
    // On refusal the old value stays, which is 0 when the config came from apply_defaults.
    if (rc && kest_config_set_oncs(config, v))
        log_kept(c, "oncs", config->oncs);
    if ((rc = c.u32("max_namespaces", &v)) < 0)
        return -1;
    kest_config_set_max_namespaces(config, rc ? v : k_default_max_namespaces);

    if ((rc = c.text("rdma_device", text, sizeof(text))) < 0)
        return -1;
    // An rdma_device that does not fit ends the load, unlike rpc_server below, which is dropped
    // with a warning.
    if (rc && kest_config_set_rdma_dev(config, text)) {
        tarn_log_err("Failed setting rdma_dev from conf file (%s), Kest conf failed!", text);
        return -1;
    }
    if ((rc = c.text("rpc_server", text, sizeof(text))) < 0)
        return -1;
    // The setter refuses an overlong address before writing, so rpc_server keeps its former
    // content, logged as "none" when that is empty.
    if (rc && kest_config_set_rpc_server(config, text))
        log_kept(c, "rpc_server", config->rpc_server[0] ? config->rpc_server : "none");
    return 0;
}

} // namespace

// Fills an existing config and stops at the first fatal error, leaving what was read so far in
// place. The caller has to destroy the config after a failure, as kest_config_create does.
int kest_config_parse_json_conf(struct kest_config *config, const char *path)
{
    doc_guard g;
    if (nvme_json_parse_config(path, &g.doc)) {
        tarn_log_err("Failed loading json file");
        return -1;
    }
    // From here on the guard closes the document on each return, including the early ones below.
    g.open = true;
    const nvme_json_t *doc = &g.doc;
    // An empty document, or one whose top value is not an object, gets position -1; its members
    // then count as missing and the load fails in parse_ctrl.
    jobj root = {doc, doc->count && doc->values[0].type == NVME_JSON_VAL_OBJECT_BEGIN ? 0 : -1, {}};
    root.warn_unknown({"ctrl", "backends"});
    jobj ctrl;
    if (root.object("ctrl", "ctrl", &ctrl) < 0 || parse_ctrl(ctrl, config))
        return -1;

    // Drops the default backend made by apply_defaults, since the file replaces the list and does
    // not add to it. A file without backends is therefore refused and does not fall back to the
    // default one.
    free_backends(config);
    int arr = -1, n = -1;
    if (root.array("backends", &arr, &n) < 0)
        return -1;
    if (n <= 0) {
        tarn_log_err("Invalid number of backends (%d)", n);
        return -1;
    }
    config->backends =
        static_cast<struct kest_config_backend *>(calloc((size_t)n, sizeof(struct kest_config_backend)));
    if (!config->backends) {
        tarn_log_err("Allocate memory for backends failed");
        return -1;
    }
    // Set before the entries are read, so that free_backends reaches the paths of those already
    // parsed when a later one fails. calloc left the paths of the others null.
    config->num_backends = n;
    int bi = 0;
    for (int e = nvme_json_next_object(doc, arr, -1); e >= 0 && bi < n; e = nvme_json_next_object(doc, arr, e)) {
        jobj b = {doc, e, {}};
        snprintf(b.where, sizeof(b.where), "backends[%d]", bi);
        // The index moves on in the call itself, after b.where was built from it, so the key and
        // the slot belong to the same element.
        if (parse_backend(b, config, &config->backends[bi++]))
            return -1;
    }
    return 0;
}

struct kest_config *kest_config_create(const char *path)
{
    auto *config = static_cast<struct kest_config *>(calloc(1, sizeof(struct kest_config)));
    if (!config) {
        tarn_log_err("Failed to allocate kest config");
        tarn_log_err("Configuration loading failed (%s)!!!", path ? path : "(null)");
        return nullptr;
    }
    // Defaults come first, so members missing from the file keep them. A null path skips the file
    // and gives a config of defaults alone.
    if (apply_defaults(config) || (path && kest_config_parse_json_conf(config, path))) {
        tarn_log_err("Configuration loading failed (%s)!!!", path ? path : "(null)");
        // Works on a partly filled config too: the struct came zeroed from calloc, and the backend
        // count covers only what was allocated.
        kest_config_destroy(config);
        return nullptr;
    }
    return config;
}

void kest_config_destroy(struct kest_config *config)
{
    if (!config)
        return;
    // The backends and their path arrays are separate allocations and have to go before the struct
    // that points to them.
    free_backends(config);
    free(config);
}
