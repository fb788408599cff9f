// Feeds arbitrary bytes to the JSON tokenizer, then every lookup and decoder over what it accepts.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "foundation/logger.h"
#include "json/nvme_json.h"

namespace {

const char *const k_paths[] = {
    "ctrl.quirks",    "ctrl.sn",         "backends",          "backends[0].paths",
    "backends[1].paths[0].addr",         "a.b.c",             "a[0]",
    "a[0].b[1].c",    "x",               "ns.global.uuid",    "..a..b[2]",
};

void probe_value(const nvme_json_val *v)
{
    uint64_t out = 0;
    nvme_json_number num;
    nvme_json_number_split(v, &num);
    nvme_json_decode_bool(v, &out);
    nvme_json_decode_int16(v, &out);
    nvme_json_decode_uint16(v, &out);
    nvme_json_decode_int32(v, &out);
    nvme_json_decode_uint32(v, &out);
    nvme_json_decode_int64(v, &out);
    nvme_json_decode_uint64(v, &out);
    char *s = nullptr;
    nvme_json_decode_string(v, &s);
    free(s);
}

void probe_path(const nvme_json_t *doc, const char *path)
{
    static const size_t sizes[] = {0, 1, 2, 4, 8, 16};
    char buf[16];
    for (size_t sz : sizes)
        nvme_json_get_value(doc, path, buf, sz);
    nvme_json_get_array_size(doc, path);
    int pos = nvme_json_get_obj(doc, path);
    nvme_json_get_obj_value(doc, pos, "addr", buf, sizeof(buf));
    nvme_json_verify_value(doc, path, 1);
    nvme_json_verify_lte_value(doc, path, 1);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setenv("NVME_KEST_LOGFILE_PATH", "/dev/null", 1);
    nvme_init_logger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint32_t flags = size ? data[0] & 3u : 0;
    // An exact-size copy, so reading past the input is caught.
    std::vector<char> text(data, data + size);

    ssize_t count = nvme_json_parse(text.data(), text.size(), nullptr, 0, nullptr, flags & ~1u);
    if (count <= 0)
        return 0;
    std::vector<nvme_json_val> vals((size_t)count);
    // A short array first: the count stays, only the first values are stored.
    std::vector<char> scratch(text);
    nvme_json_parse(scratch.data(), scratch.size(), vals.data(), vals.size() / 2, nullptr, flags);
    void *end = nullptr;
    ssize_t n = nvme_json_parse(text.data(), text.size(), vals.data(), vals.size(), &end, flags | 1u);
    if (n != count)
        abort();   // the counting pass and the filling pass must agree

    for (const auto &v : vals)
        probe_value(&v);

    // The lookups expect a terminated text, as the file reader makes it.
    std::vector<char> owned(text);
    owned.push_back('\0');
    nvme_json_t doc{owned.data(), vals.data(), vals.size()};
    for (auto &v : vals)
        v.start = owned.data() + (v.start - text.data());
    for (const char *p : k_paths)
        probe_path(&doc, p);
    // Member names of the document as paths, too.
    for (const auto &v : vals) {
        if (v.type != NVME_JSON_VAL_NAME || v.len == 0 || v.len > 80)
            continue;
        std::string name(v.start, v.len);
        probe_path(&doc, name.c_str());
        probe_path(&doc, (name + "[0]." + name).c_str());
    }
    nvme_ns_global_id ids[3];
    nvme_json_get_global_id_list(&doc, "ns", ids);
    uint32_t quirks;
    nvme_json_get_quirks(&doc, &quirks);
    return 0;
}
