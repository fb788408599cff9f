// NVMe namespace identifiers and host-driver quirks read from a JSON document.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "foundation/logger.h"
#include "json/hex.h"
#include "json/nvme_json.h"

namespace {

// One byte from up to two characters, read as hexadecimal up to the first non-digit.
uint8_t hex_byte(const char *s, size_t n)
{
    int hi = json_hex_digit(s[0]);
    if (hi < 0)
        return 0;
    if (n < 2)
        return (uint8_t)hi;
    // The second digit counts only after a valid first one: "4g" gives 0x04, while "g4" has
    // already given 0.
    int lo = json_hex_digit(s[1]);
    if (lo < 0)
        return (uint8_t)hi;
    return (uint8_t)(hi * 16 + lo);
}

// Reads one hexadecimal number at *p (after blanks); false when there is none or it is above max.
bool read_hex_field(const char **p, uint64_t max, uint64_t *out)
{
    const char *s = *p;
    while (*s == ' ')
        s++;
    if (json_hex_digit(*s) < 0)
        return false;
    uint64_t v = 0;
    while (json_hex_digit(*s) >= 0) {
        v = v * 16 + (uint64_t)json_hex_digit(*s);
        // Testing after every digit keeps v at or below max before the next multiplication, and
        // the largest max has 48 bits, so v cannot wrap however many digits follow.
        if (v > max)
            return false;
        s++;
    }
    *p = s;
    *out = v;
    return true;
}

// Writes the low bytes of v in big-endian order, filling from the last byte backwards: 0x1234 in
// two bytes becomes 12 34.
void put_be(uint8_t *dst, uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; i--) {
        dst[i] = (uint8_t)(v & 0xff);
        v >>= 8;
    }
}

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" into 16 bytes, or a lone 0 for the null UUID.
int parse_uuid(const char *text, uint8_t *id)
{
    // The dashes are overwritten with blanks below, which needs a private, writable copy.
    char *copy = strdup(text);
    if (!copy)
        return -ENOMEM;
    for (char *c = copy; *c; c++) {
        if (*c == '-')
            *c = ' ';
    }
    // Width and largest value of the five groups; the widths add up to the 16 bytes of the
    // identifier. A group is bounded by its value, so one with fewer digits is padded with leading
    // zeros.
    static const struct {
        int bytes;
        uint64_t max;
    } fields[5] = {{4, 0xffffffffULL}, {2, 0xffff}, {2, 0xffff}, {2, 0xffff}, {6, 0xffffffffffffULL}};
    uint64_t vals[5];
    int found = 0;
    const char *p = copy;
    while (found < 5 && read_hex_field(&p, fields[found].max, &vals[found]))
        found++;
    while (*p == ' ')
        p++;
    // Has to be read before the free, because p points into the copy.
    bool trailing = *p != '\0';
    free(copy);

    if (found == 5 && !trailing) {
        int off = 0;
        for (int i = 0; i < 5; i++) {
            put_be(id + off, vals[i], fields[i].bytes);
            off += fields[i].bytes;
        }
        return 0;
    }
    if (found == 1 && !trailing && vals[0] == 0)
        return 0;   // the identifier was cleared already
    tarn_log_err("Wrong uuid format");
    return -EINVAL;
}

} // namespace

int nvme_parse_hex_be(uint8_t *buf, const char *text, size_t len)
{
    // Fills from the right, two characters at a time, so a short number ends up right-aligned:
    // "123" in 8 bytes gives six zero bytes, then 01 23. Characters to the left of what fits in
    // len bytes are ignored.
    memset(buf, 0, len);
    size_t i = strlen(text);
    size_t out = len;
    while (i > 0 && out > 0) {
        if (i >= 2) {
            buf[--out] = hex_byte(text + i - 2, 2);
            i -= 2;
        } else {
            buf[--out] = hex_byte(text, 1);
            i = 0;
        }
    }
    return 0;
}

int nvme_json_get_global_id(const nvme_json_t *doc, const char *prefix, const char *type,
                            uint8_t id[NVME_NS_GLOBAL_ID_MAX_LEN])
{
    char path[64];
    char value[256];

    snprintf(path, sizeof(path), "%s.global.%s", prefix, type);
    if (nvme_json_get_value(doc, path, value, sizeof(value))) {
        tarn_log_warn("%s: failed to retrieve %s value from the config file", prefix, type);
        return -EINVAL;
    }
    // Clears the whole slot, since the identifiers are shorter than it and parse_uuid writes
    // nothing for a lone 0.
    memset(id, 0, NVME_NS_GLOBAL_ID_MAX_LEN);
    if (!strncmp(type, "eui64", 5))
        return nvme_parse_hex_be(id, value, NVME_NS_GLOBAL_ID_EUI64_LEN);
    if (!strncmp(type, "nguid", 5))
        return nvme_parse_hex_be(id, value, NVME_NS_GLOBAL_ID_NGUID_LEN);
    if (!strncmp(type, "uuid", 4))
        return parse_uuid(value, id);
    tarn_log_warn("%s: wrong global ID type %s", prefix, type);
    return -EINVAL;
}

int nvme_json_get_global_id_list(const nvme_json_t *doc, const char *prefix, struct nvme_ns_global_id ids[3])
{
    static const struct {
        const char *name;
        uint8_t type;
        uint8_t len;
    } kinds[3] = {
        {"eui64", NVME_NS_GLOBAL_ID_EUI64, NVME_NS_GLOBAL_ID_EUI64_LEN},
        {"nguid", NVME_NS_GLOBAL_ID_NGUID, NVME_NS_GLOBAL_ID_NGUID_LEN},
        {"uuid", NVME_NS_GLOBAL_ID_UUID, NVME_NS_GLOBAL_ID_UUID_LEN},
    };
    memset(ids, 0, 3 * sizeof(ids[0]));
    int found = 0;
    for (const auto &k : kinds) {
        // A found identifier takes the next free slot, so the results are packed at the front in
        // the order of kinds: with only nguid and uuid present, they land in slots 0 and 1 and the
        // result is 2.
        if (nvme_json_get_global_id(doc, prefix, k.name, ids[found].id) == 0) {
            ids[found].type = k.type;
            ids[found].len = k.len;
            found++;
        } else {
            memset(&ids[found], 0, sizeof(ids[found]));
        }
    }
    return found;
}

void nvme_json_get_quirks(const nvme_json_t *doc, uint32_t *quirks)
{
    uint32_t v = 0;
    // A missing, null or undecodable entry is not an error here; it means no quirks.
    if (nvme_json_get_value(doc, "ctrl.quirks", &v, sizeof(v))) {
        *quirks = 0;
        return;
    }
    if (v)
        tarn_log_info("host NVME driver quirks: 0x%x", v);
    *quirks = v;
}
