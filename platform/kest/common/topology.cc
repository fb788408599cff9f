/*
 * Turns a JSON text, or a built-in default, into the managers, PFs and VFs to simulate.
 * load_topology picks the source; parse_topology has jparser build a tree of jval and walks it
 * with reader, which refuses unknown keys and values of the wrong type or range. Keys left out
 * keep the default already in the target, and finish_pf then fills PF fields that are still zero
 * or empty and derives the VFs from the PF. The first error ends the work with a message and -22.
 */
#include "platform/kest/common/topology.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include <nvme/types.h>

namespace kestsim {

// mqes is the zero-based MQES field of the NVMe CAP register: 1023 means queues of up to 1024
// entries. Bits beyond the mask are dropped.
uint64_t default_nvme_cap(uint32_t mqes)
{
    uint64_t cap = 0;
    cap |= uint64_t(mqes & NVME_CAP_MQES_MASK) << NVME_CAP_MQES_SHIFT;
    cap |= uint64_t(1) << NVME_CAP_CQR_SHIFT;
    // TO counts units of 500 ms, so 255 gives the controller 127.5 s to become ready.
    cap |= uint64_t(255) << NVME_CAP_TO_SHIFT;
    cap |= uint64_t(NVME_CAP_CSS_NVM) << NVME_CAP_CSS_SHIFT;
    // The page size limit is 2^(12 + MPSMAX), here 64 KiB. MPSMIN is not set and stays 0, which
    // means 4 KiB.
    cap |= uint64_t(4) << NVME_CAP_MPSMAX_SHIFT;
    return cap;
}

namespace {

// ---- a small JSON reader, enough for topology files ----
struct jval {
    // Tells which of the members below holds the value; the others keep their defaults. A fresh
    // jval is a null.
    enum kind_t { null, boolean, number, string, array, object } kind = null;
    bool b = false;
    double num = 0;
    std::string str;
    std::vector<jval> arr;
    std::vector<std::pair<std::string, jval>> obj;
    // Defined below, where jval is complete: a member pair of an incomplete type is not destructible yet.
    jval() = default;
    jval(const jval &) = default;
    jval(jval &&) noexcept = default;
    jval &operator=(const jval &) = default;
    jval &operator=(jval &&) noexcept = default;
    ~jval();
};

jval::~jval() = default;

// Recursive-descent parser over s, which is held by reference and must outlive it. i is the offset
// of the next unread byte, and a successful call leaves it just past what it consumed.
struct jparser {
    const std::string &s;
    size_t i = 0;
    std::string err;

    void ws()
    {
        while (i < s.size() && strchr(" \t\r\n", s[i]))
            i++;
    }
    // Keeps the first message, which is the most exact one: an unterminated key is reported as
    // such, although the caller then fails with "expected key". Returns false so that callers can
    // return its result.
    bool fail(const char *what)
    {
        if (err.empty())
            err = std::string(what) + " at offset " + std::to_string(i);
        return false;
    }
    // Reads the value at i into v, which must be freshly constructed: false and null rely on its
    // defaults, and arrays and objects append to it. After a failure v may be partly filled.
    bool parse(jval &v, int depth = 0)
    {
        // The root has depth 0, so 32 levels below it are accepted. The limit bounds the recursion
        // and with it the stack.
        if (depth > 32)
            return fail("nesting too deep");
        ws();
        if (i >= s.size())
            return fail("unexpected end");
        char c = s[i];
        if (c == '{') {
            v.kind = jval::object;
            i++;
            ws();
            if (i < s.size() && s[i] == '}') {
                i++;
                return true;
            }
            for (;;) {
                ws();
                jval key;
                // The quote is tested first because parse_string skips that character without
                // looking at it. A trailing comma, as in {"a":1,}, is refused here since '}' is no
                // key.
                if (i >= s.size() || s[i] != '"' || !parse_string(key.str))
                    return fail("expected key");
                ws();
                if (i >= s.size() || s[i] != ':')
                    return fail("expected ':'");
                i++;
                jval val;
                if (!parse(val, depth + 1))
                    return false;
                // get returns the first match, so a repeated key would otherwise hide its later
                // value without a word. The value has been read by now, so the offset reported
                // lies behind it.
                for (auto &kv : v.obj)
                    if (kv.first == key.str)
                        return fail("duplicate key");
                v.obj.emplace_back(key.str, std::move(val));
                ws();
                if (i < s.size() && s[i] == ',') {
                    i++;
                    continue;
                }
                if (i < s.size() && s[i] == '}') {
                    i++;
                    return true;
                }
                return fail("expected ',' or '}'");
            }
        }
        if (c == '[') {
            v.kind = jval::array;
            i++;
            ws();
            if (i < s.size() && s[i] == ']') {
                i++;
                return true;
            }
            for (;;) {
                jval e;
                // A trailing comma fails in this call: in [1,] it meets ']', which is not a value.
                if (!parse(e, depth + 1))
                    return false;
                v.arr.push_back(std::move(e));
                ws();
                if (i < s.size() && s[i] == ',') {
                    i++;
                    continue;
                }
                if (i < s.size() && s[i] == ']') {
                    i++;
                    return true;
                }
                return fail("expected ',' or ']'");
            }
        }
        if (c == '"') {
            v.kind = jval::string;
            return parse_string(v.str);
        }
        // compare looks at no more than what is left of the text, so a short rest simply does not
        // match.
        if (s.compare(i, 4, "true") == 0) {
            v.kind = jval::boolean;
            v.b = true;
            i += 4;
            return true;
        }
        if (s.compare(i, 5, "false") == 0) {
            v.kind = jval::boolean;
            i += 5;
            return true;
        }
        if (s.compare(i, 4, "null") == 0) {
            i += 4;
            return true;
        }
        char *end = nullptr;
        // Whatever matched nothing above has to be a number. strtod leaves end at the start when
        // it converts nothing, which is how a stray character becomes "bad value".
        v.num = strtod(s.c_str() + i, &end);
        if (end == s.c_str() + i)
            return fail("bad value");
        v.kind = jval::number;
        i = end - s.c_str();
        return true;
    }
    // Expects i on the opening quote and leaves it after the closing one. Characters are appended,
    // so out should come in empty.
    bool parse_string(std::string &out)
    {
        i++; // opening quote
        while (i < s.size() && s[i] != '"') {
            if (s[i] == '\\') {
                // Steps onto the escaped character, so an escaped quote does not end the string. A
                // backslash at the very end of the text leaves i there, and the check after the
                // loop reports it.
                if (++i >= s.size())
                    break;
                char e = s[i];
                // Only n and t are translated; another escaped character stands for itself, which
                // covers the quote and the backslash.
                out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
            } else {
                out += s[i];
            }
            i++;
        }
        if (i >= s.size())
            return fail("unterminated string");
        i++;
        return true;
    }
};

// Typed access to the members of an object. For the getters a missing key is a success that leaves
// out alone, so callers put the default there beforehand; a key that is present but unfit gives
// false and sets err.
struct reader {
    std::string err;

    // Catches misspelled keys, which the getters would take for missing ones and pass over. It
    // also makes sure that o is an object before its members are searched.
    bool check_keys(const jval &o, std::initializer_list<const char *> keys, const char *where)
    {
        if (o.kind != jval::object) {
            err = std::string(where) + ": not an object";
            return false;
        }
        for (auto &kv : o.obj) {
            bool known = false;
            for (const char *k : keys)
                known |= kv.first == k;
            if (!known) {
                err = std::string(where) + ": unknown key \"" + kv.first + "\"";
                return false;
            }
        }
        return true;
    }
    const jval *get(const jval &o, const char *key)
    {
        for (auto &kv : o.obj)
            if (kv.first == key)
                return &kv.second;
        return nullptr;
    }
    bool get_bool(const jval &o, const char *key, bool &out)
    {
        const jval *v = get(o, key);
        if (!v)
            return true;
        if (v->kind != jval::boolean) {
            err = std::string(key) + ": not a boolean";
            return false;
        }
        out = v->b;
        return true;
    }
    // Takes a JSON number or a string. JSON has no hexadecimal, but with base 0 the string "0x10"
    // gives 16 and "010", read as octal, gives 8. A string also carries values above 2^53 exactly,
    // which a double cannot. max must not exceed what T can hold, or the final cast would cut the
    // value.
    template <typename T> bool get_uint(const jval &o, const char *key, T &out, uint64_t max)
    {
        const jval *v = get(o, key);
        if (!v)
            return true;
        uint64_t n;
        // The cast to an integer and back drops a fraction, so 1.5 fails the comparison and 4.0
        // passes as 4.
        if (v->kind == jval::number && v->num >= 0 && v->num == static_cast<double>(static_cast<uint64_t>(v->num))) {
            n = static_cast<uint64_t>(v->num);
        } else if (v->kind == jval::string) {
            char *end = nullptr;
            errno = 0;
            n = strtoull(v->str.c_str(), &end, 0);
            // errno reports overflow, end at the start means no digits, and a character left at
            // end means trailing text, as in "12k".
            if (errno || end == v->str.c_str() || *end) {
                err = std::string(key) + ": not a number";
                return false;
            }
        } else {
            err = std::string(key) + ": not a number";
            return false;
        }
        if (n > max) {
            err = std::string(key) + ": value " + std::to_string(n) + " out of range";
            return false;
        }
        out = static_cast<T>(n);
        return true;
    }
    bool get_str(const jval &o, const char *key, std::string &out, size_t max)
    {
        const jval *v = get(o, key);
        if (!v)
            return true;
        if (v->kind != jval::string || v->str.size() > max) {
            err = std::string(key) + ": not a string of at most " + std::to_string(max) + " characters";
            return false;
        }
        out = v->str;
        return true;
    }
};

// Packs the parts as the NVMe VS register does: "1.3.0" gives 0x010300. All three are required,
// and vs is left alone on failure.
bool parse_version(const std::string &s, uint32_t &vs)
{
    unsigned a, b, c;
    if (sscanf(s.c_str(), "%u.%u.%u", &a, &b, &c) != 3 || a > 0xFFFF || b > 0xFF || c > 0xFF)
        return false;
    vs = (a << 16) | (b << 8) | c;
    return true;
}

// devfn holds the device number above three bits of function number, so 9 prints as 01.1. Only the
// low byte of bus is used, and the domain is fixed at 0000.
std::string bdf_text(uint32_t bus, uint32_t devfn)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "0000:%02x:%02x.%x", bus & 0xFF, (devfn >> 3) & 0x1F, devfn & 7);
    return buf;
}

} // namespace

// Completes a PF and builds its VFs. Zero or empty counts as not given, so an explicit 0 for one
// of the fields tested here also gets the default. The manager's name and limits and the PF's bdf
// must be set before the call, because VUIDs, queue depth and VF addresses are derived from them.
void finish_pf(const manager_desc &m, fn_desc &pf, std::vector<fn_desc> *)
{
    fn_identity &id = pf.id;
    id.manager = m.name;
    id.is_vf = false;
    if (!id.device_id)
        id.device_id = id.kind == fn_kind::nvme ? 0x6001 : id.kind == fn_kind::vblk ? 0x1042 : 0x105a;
    if (!id.class_code)
        id.class_code = id.kind == fn_kind::nvme ? 0x010802 : 0x018000;
    if (!id.mem_size)
        id.mem_size = 256ull << 20;
    if (id.vuid.empty())
        id.vuid = m.name + "-" + kind_file_name(id.kind) + "-pf" + std::to_string(id.pf_index);
    if (id.kind == fn_kind::nvme) {
        // A cap that is already set, from the PF's own mqes, wins. Otherwise a manager limit of
        // 1024 gives MQES 1023, a limit of 65536 is held down to 65534, and a limit of 0 gives
        // 1023.
        if (!id.cap)
            // queue objects count entries in 16 bits: 65535 entries at most, whatever the depth limit
            id.cap = default_nvme_cap(m.max_nvme_qdepth ? std::min<uint32_t>(m.max_nvme_qdepth - 1, 0xFFFE) : 1023);
        if (!id.vs)
            id.vs = 0x010300;
    }
    unsigned bus = 0, dev = 0;
    // Skips the domain and does not read the function number, so the VFs are counted from function
    // 0 of the PF's device. Text that does not match leaves bus and dev at 0.
    sscanf(id.bdf.c_str(), "%*x:%x:%x", &bus, &dev);
    pf.vfs.resize(id.total_vfs);
    // Describes all total_vfs VFs; num_vfs does not shorten the list.
    for (uint32_t v = 0; v < id.total_vfs; v++) {
        fn_identity &vf = pf.vfs[v].id;
        vf = fn_identity{};
        vf.kind = id.kind;
        vf.is_vf = true;
        vf.pf_index = id.pf_index;
        vf.vf_index = v;
        vf.manager = m.name;
        // VFs take the function numbers from 1 up: on device 0, VF 0 is 00.1, VF 6 is 00.7 and VF
        // 7 moves on to 01.0.
        vf.bdf = bdf_text(bus, (dev << 3) + v + 1);
        vf.vuid = id.vuid + "-vf" + std::to_string(v);
        vf.vendor_id = id.vendor_id;
        vf.device_id = id.device_id;
        vf.subsys_vendor_id = id.subsys_vendor_id;
        vf.subsys_id = id.subsys_id;
        vf.class_code = id.class_code;
        vf.num_msix = id.num_msix;
        // Each VF gets 64 MiB whatever the PF's own size. Its base may equal the PF's, since
        // host_ptr resolves an address within one function's window only.
        vf.mem_size = 64ull << 20;
        vf.mem_base = id.mem_base;
        vf.cap = id.cap;
        vf.vs = id.vs;
    }
}

static void default_manager(manager_desc &m, unsigned nth)
{
    auto add = [&](fn_kind k, unsigned i, unsigned bus, uint16_t vfs) {
        fn_desc pf;
        pf.id.kind = k;
        pf.id.pf_index = i;
        // Managers are spaced 0x40 buses apart so that their default addresses differ: NVMe PF 0
        // sits on bus 0x10 for manager 0 and on 0x50 for manager 1.
        pf.id.bdf = bdf_text(bus + 0x40 * nth, 0);
        pf.id.total_vfs = vfs;
        pf.id.num_vfs = vfs;
        finish_pf(m, pf);
        m.pfs(k).push_back(std::move(pf));
    };
    add(fn_kind::nvme, 0, 0x10, 4);
    add(fn_kind::nvme, 1, 0x11, 4);
    add(fn_kind::vblk, 0, 0x20, 0);
    add(fn_kind::vblk, 1, 0x21, 0);
    add(fn_kind::vfs, 0, 0x30, 0);
}

topology default_topology()
{
    topology t;
    manager_desc m;
    m.name = "kestsim0";
    default_manager(m, 0);
    t.managers.push_back(std::move(m));
    return t;
}

// Appends the PFs listed under key to m. A missing key is a success that leaves given alone, while
// an empty array sets it, so "nvme": [] is a way to ask for no default PFs.
static bool read_pfs(reader &r, const jval &mj, const char *key, fn_kind kind, manager_desc &m, bool &given)
{
    const jval *arr = r.get(mj, key);
    if (!arr)
        return true;
    given = true;
    if (arr->kind != jval::array) {
        r.err = std::string(key) + ": not an array";
        return false;
    }
    std::vector<fn_desc> &pfs = m.pfs(kind);
    for (size_t n = 0; n < arr->arr.size(); n++) {
        const jval &pj = arr->arr[n];
        if (!r.check_keys(pj,
                          {"pf", "bdf", "vuid", "total_vfs", "num_vfs", "vs", "vendor_id", "device_id",
                           "subsys_vendor_id", "subsys_id", "class_code", "revision_id", "num_msix", "host_mem_mib",
                           "mem_base", "mqes", "vhost_user_socket"},
                          key))
            return false;
        fn_desc pf;
        pf.id.kind = kind;
        uint32_t pfi = static_cast<uint32_t>(n), mib = 0, mqes = 0;
        std::string vs;
        // num_msix stops at max_vectors, 512, because the interrupt page has one irq_word of 8
        // bytes per vector. mem_base stays below 2^63 and the window at or below 2^40 bytes, so
        // their sum cannot wrap in 64 bits.
        if (!r.get_uint(pj, "pf", pfi, 0xFFFF) || !r.get_str(pj, "bdf", pf.id.bdf, 16) ||
            !r.get_str(pj, "vuid", pf.id.vuid, 128) || !r.get_uint(pj, "total_vfs", pf.id.total_vfs, 255) ||
            !r.get_uint(pj, "num_vfs", pf.id.num_vfs, 255) || !r.get_str(pj, "vs", vs, 16) ||
            !r.get_uint(pj, "vendor_id", pf.id.vendor_id, 0xFFFF) ||
            !r.get_uint(pj, "device_id", pf.id.device_id, 0xFFFF) ||
            !r.get_uint(pj, "subsys_vendor_id", pf.id.subsys_vendor_id, 0xFFFF) ||
            !r.get_uint(pj, "subsys_id", pf.id.subsys_id, 0xFFFF) ||
            !r.get_uint(pj, "class_code", pf.id.class_code, 0xFFFFFF) ||
            !r.get_uint(pj, "revision_id", pf.id.revision_id, 0xFF) ||
            !r.get_uint(pj, "num_msix", pf.id.num_msix, max_vectors) ||
            !r.get_uint(pj, "host_mem_mib", mib, 1u << 20) ||
            !r.get_uint(pj, "mem_base", pf.id.mem_base, ~0ull >> 1) || !r.get_uint(pj, "mqes", mqes, 0xFFFF) ||
            !r.get_str(pj, "vhost_user_socket", pf.id.vhost_socket, 107))
            return false;
        // The limit of 107 characters leaves room for the terminator in the 108-byte path of a
        // Linux unix socket address.
        if (!pf.id.vhost_socket.empty() && (kind != fn_kind::vblk || pf.id.total_vfs || pf.id.vhost_socket[0] != '/')) {
            r.err = std::string(key) + ": vhost_user_socket needs a virtio-blk PF without VFs and an absolute path";
            return false;
        }
        // pf defaults to the array position, so this refuses only an explicit value that differs
        // from it, such as 2 on the second entry.
        if (pfi != n) {
            r.err = std::string(key) + ": PF indexes must run 0, 1, ... without gaps";
            return false;
        }
        pf.id.pf_index = pfi;
        if (pf.id.num_vfs > pf.id.total_vfs) {
            r.err = std::string(key) + ": num_vfs above total_vfs";
            return false;
        }
        if (pf.id.total_vfs > m.max_vfs) {
            r.err = std::string(key) + ": total_vfs above max_vfs";
            return false;
        }
        if (!vs.empty() && !parse_version(vs, pf.id.vs)) {
            r.err = std::string(key) + ": bad version \"" + vs + "\"";
            return false;
        }
        // host_ptr refuses address 0, so a window starting there would have a first byte that
        // cannot be reached.
        if (pf.id.mem_base == 0) {
            r.err = std::string(key) + ": mem_base 0";
            return false;
        }
        // Without host_mem_mib the size stays 0 and finish_pf picks 256 MiB.
        if (mib)
            pf.id.mem_size = uint64_t(mib) << 20;
        // Taken as the zero-based field, so 127 means 128 entries; 0 counts as not given.
        if (mqes)
            pf.id.cap = default_nvme_cap(mqes);
        // The default bus depends on kind and index only: NVMe PF 2 is on 0x12 under whichever
        // manager. Two managers that both rely on this get equal addresses, and parse_topology
        // refuses them as duplicates.
        if (pf.id.bdf.empty()) {
            unsigned base = kind == fn_kind::nvme ? 0x10 : kind == fn_kind::vblk ? 0x20 : 0x30;
            pf.id.bdf = bdf_text(base + pfi, 0);
        }
        finish_pf(m, pf);
        pfs.push_back(std::move(pf));
    }
    return true;
}

int parse_topology(const std::string &text, topology &out, std::string &err)
{
    jparser p{text};
    jval root;
    if (!p.parse(root)) {
        err = p.err;
        // This is -EINVAL on Linux.
        return -22;
    }
    reader r;
    // Everything is collected here and moved to out at the very end, so a failed parse leaves the
    // caller's topology as it was.
    topology t;
    if (!r.check_keys(root, {"managers", "rdma_devices", "log_file"}, "topology") ||
        !r.get_str(root, "log_file", t.log_file, 4095)) {
        err = r.err;
        return -22;
    }
    std::set<std::string> names, bdfs, vuids;
    // Managers and RDMA devices share one set of names, so neither may reuse a name of the other.
    // 63 characters and a terminator fill the manager field of fn_header. The allowed characters
    // leave out '/', which matters because fn_path uses the manager's name as a directory. The
    // reason for a refusal goes to r.err, which the callers copy.
    auto unique_name = [&](const std::string &n) {
        if (n.empty() || n.size() > 63 || !isdigit(static_cast<unsigned char>(n.back()))) {
            r.err = "device name \"" + n + "\" must end in a digit";
            return false;
        }
        for (char c : n)
            if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') {
                r.err = "bad device name \"" + n + "\"";
                return false;
            }
        if (!names.insert(n).second) {
            r.err = "duplicate device name \"" + n + "\"";
            return false;
        }
        return true;
    };
    // Without this key the topology has no managers at all; the built-in one is used only when no
    // configuration is named.
    if (const jval *ms = r.get(root, "managers")) {
        if (ms->kind != jval::array) {
            err = "managers: not an array";
            return -22;
        }
        for (size_t n = 0; n < ms->arr.size(); n++) {
            const jval &mj = ms->arr[n];
            manager_desc m;
            if (!r.check_keys(mj, {"name", "types", "flags", "limits", "relaxed_ordering", "nvme", "virtio_blk",
                                   "virtio_fs"},
                              "manager") ||
                !r.get_str(mj, "name", m.name, 63) || !unique_name(m.name)) {
                err = r.err;
                return -22;
            }
            if (const jval *ty = r.get(mj, "types")) {
                // A given list replaces the default mask rather than adding to it, so an empty
                // list leaves no type set.
                m.types = 0;
                if (ty->kind != jval::array) {
                    err = "types: not an array";
                    return -22;
                }
                for (auto &e : ty->arr) {
                    if (e.kind == jval::string && e.str == "nvme")
                        m.types |= 1;
                    else if (e.kind == jval::string && e.str == "virtio_net")
                        m.types |= 2;
                    else if (e.kind == jval::string && e.str == "virtio_blk")
                        m.types |= 4;
                    else if (e.kind == jval::string && e.str == "virtio_fs")
                        m.types |= 8;
                    else {
                        err = "types: unknown type";
                        return -22;
                    }
                }
            }
            if (const jval *f = r.get(mj, "flags")) {
                if (!r.check_keys(*f, {"hotplug", "cooperative_unplug", "cq_no_interrupts", "zero_copy",
                                       "destroy_sq_counters_before_reopen"},
                                  "flags") ||
                    !r.get_bool(*f, "hotplug", m.hotplug) ||
                    !r.get_bool(*f, "cooperative_unplug", m.cooperative_unplug) ||
                    !r.get_bool(*f, "cq_no_interrupts", m.cq_no_interrupts) ||
                    !r.get_bool(*f, "zero_copy", m.zero_copy) ||
                    !r.get_bool(*f, "destroy_sq_counters_before_reopen", m.destroy_sq_counters_before_reopen)) {
                    err = r.err;
                    return -22;
                }
            }
            // Has to come before the PF arrays: read_pfs checks total_vfs against max_vfs, and
            // finish_pf takes the default queue depth from max_nvme_qdepth.
            if (const jval *l = r.get(mj, "limits")) {
                if (!r.check_keys(*l, {"max_sqs", "max_cqs", "max_nvme_qdepth", "max_nsid", "max_namespaces",
                                       "max_vfs", "max_vblk_queues", "max_vfs_queues", "hotplug_slots"},
                                  "limits") ||
                    !r.get_uint(*l, "max_sqs", m.max_sqs, max_queues) ||
                    !r.get_uint(*l, "max_cqs", m.max_cqs, max_queues) ||
                    !r.get_uint(*l, "max_nvme_qdepth", m.max_nvme_qdepth, 65536) ||
                    !r.get_uint(*l, "max_nsid", m.max_nsid, 0xFFFFFFFEu) ||
                    !r.get_uint(*l, "max_namespaces", m.max_namespaces, 0xFFFFFFFEu) ||
                    !r.get_uint(*l, "max_vfs", m.max_vfs, 255) ||
                    !r.get_uint(*l, "max_vblk_queues", m.max_vblk_queues, 1024) ||
                    !r.get_uint(*l, "max_vfs_queues", m.max_vfs_queues, 1024) ||
                    !r.get_uint(*l, "hotplug_slots", m.hotplug_slots, 64)) {
                    err = r.err;
                    return -22;
                }
            }
            if (const jval *ro = r.get(mj, "relaxed_ordering")) {
                if (ro->kind != jval::array || ro->arr.size() != 5) {
                    err = "relaxed_ordering: five flags expected";
                    return -22;
                }
                // Flags may be written as true and false or as numbers, where nonzero is true. A
                // string or null has num 0 and so reads as false.
                for (int k = 0; k < 5; k++)
                    m.ro_caps[k] = ro->arr[k].kind == jval::boolean ? ro->arr[k].b : ro->arr[k].num != 0;
            }
            bool given = false;
            if (!read_pfs(r, mj, "nvme", fn_kind::nvme, m, given) ||
                !read_pfs(r, mj, "virtio_blk", fn_kind::vblk, m, given) ||
                !read_pfs(r, mj, "virtio_fs", fn_kind::vfs, m, given)) {
                err = r.err;
                return -22;
            }
            // The defaults come as a whole set: a manager that lists PFs of one kind gets none of
            // the other kinds.
            if (!given)
                default_manager(m, static_cast<unsigned>(n));
            for (fn_kind k : {fn_kind::nvme, fn_kind::vblk, fn_kind::vfs})
                for (auto &pf : m.pfs(k)) {
                    // Runs after finish_pf, so derived addresses and VUIDs are compared too. A PF
                    // given 0000:10:00.1, for example, clashes with VF 0 of a PF at 0000:10:00.0.
                    // Both sets span all managers.
                    if (!bdfs.insert(pf.id.bdf).second || !vuids.insert(pf.id.vuid).second) {
                        err = "duplicate BDF or VUID " + pf.id.bdf + " / " + pf.id.vuid;
                        return -22;
                    }
                    for (auto &vf : pf.vfs)
                        if (!bdfs.insert(vf.id.bdf).second || !vuids.insert(vf.id.vuid).second) {
                            err = "duplicate BDF or VUID " + vf.id.bdf + " / " + vf.id.vuid;
                            return -22;
                        }
                }
            t.managers.push_back(std::move(m));
        }
    }
    if (const jval *rd = r.get(root, "rdma_devices")) {
        if (rd->kind != jval::array) {
            err = "rdma_devices: not an array";
            return -22;
        }
        for (auto &e : rd->arr) {
            std::string name;
            // name starts empty and unique_name refuses an empty one, which makes the key
            // mandatory.
            if (!r.check_keys(e, {"name"}, "rdma_devices") || !r.get_str(e, "name", name, 63) || !unique_name(name)) {
                err = r.err;
                return -22;
            }
            t.rdma_devices.push_back(name);
        }
    }
    out = std::move(t);
    return 0;
}

int load_topology(topology &out, std::string &err)
{
    const char *path = getenv("KEST_SIM_CONFIG");
    // Only an unset or empty variable selects the default. A path that cannot be read is an error,
    // so a mistyped one does not quietly start another topology.
    if (!path || !*path) {
        out = default_topology();
        return 0;
    }
    std::ifstream f(path);
    if (!f) {
        err = std::string(path) + ": cannot be read";
        return -22;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    std::string e;
    if (parse_topology(ss.str(), out, e) != 0) {
        // The parser's message knows only an offset or a key, so the file's path is put in front.
        err = std::string(path) + ": " + e;
        return -22;
    }
    return 0;
}

} // namespace kestsim
