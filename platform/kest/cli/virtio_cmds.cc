// kest-host: the virtio-blk and virtio-fs commands and the host actions on any function.
#include "platform/kest/cli/virtio_cmds.h"

#include <linux/virtio_config.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/kest/common/topology.h"
#include "platform/kest/common/virtio_layout.h"
#include "platform/kest/host/virtio_host.h"

using namespace kesthost;

namespace kestcli {

namespace {

// Holds the first usage problem met while a command checks its arguments, and stays empty as long
// as none was reported.
std::string g_usage_reason;

} // namespace

// Keeps only the first reason, so later and vaguer ones can't hide it. With "--rw" as the last
// argument, the value helper records "--rw needs a value"; the "bad value" report that follows in
// parse is then dropped.
void usage_error(const std::string &why)
{
    if (g_usage_reason.empty())
        g_usage_reason = why;
}

const std::string &usage_reason()
{
    return g_usage_reason;
}

namespace {

// One option set shared by all the commands; each reads just the fields it needs. lba and blocks
// count device blocks and serve read and write, while rw, bs, qd, queues and seconds shape the
// bench, with bs in bytes. queue is a zero-based index, queues a count.
struct vopts {
    std::string file, rw = "randread", kind;
    uint64_t lba = 0;
    uint32_t blocks = 1, bs = 4096, qd = 1, queues = 1, seconds = 1, queue = 0;
    bool json = false, keep = false, force = false;
};

// Reads options from argv[i] onward into o and stops at the first bad one, leaving the reason with
// usage_error. Fields set before that point keep their new values, so o is meant to be used only
// after a true return.
bool parse(int argc, char **argv, int i, vopts &o)
{
    for (; i < argc; i++) {
        std::string a = argv[i];
        auto num = [&](auto &dst, bool nonzero) {
            if (i + 1 >= argc) {
                usage_error(a + " needs a value");
                return false;
            }
            const char *v = argv[++i];
            char *end = nullptr;
            // Base 0 accepts decimal, 0x hex and leading-0 octal, so "010" is 8. The test for an
            // empty string is needed because there strtoull stops at the terminator, which *end
            // alone would take for a fully read number.
            unsigned long long n = strtoull(v, &end, 0);
            if (!*v || *end || (nonzero && !n)) {
                usage_error("bad value '" + std::string(v) + "' for " + a);
                return false;
            }
            dst = static_cast<std::remove_reference_t<decltype(dst)>>(n);
            return true;
        };
        auto str = [&](std::string &dst) {
            if (i + 1 >= argc) {
                usage_error(a + " needs a value");
                return false;
            }
            dst = argv[++i];
            return true;
        };
        bool ok = true;
        if (a == "--file")
            ok = str(o.file);
        else if (a == "--kind")
            ok = str(o.kind);
        else if (a == "--rw") {
            // The value is stored before it is compared with the four modes, so the message below
            // can quote what the user typed.
            ok = str(o.rw) && (o.rw == "randread" || o.rw == "randwrite" || o.rw == "read" || o.rw == "write");
            if (!ok)
                usage_error("bad value '" + o.rw + "' for --rw");
        }
        else if (a == "--lba")
            ok = num(o.lba, false);
        else if (a == "--blocks")
            ok = num(o.blocks, true);
        else if (a == "--bs")
            ok = num(o.bs, true);
        else if (a == "--qd")
            ok = num(o.qd, true);
        else if (a == "--queues")
            ok = num(o.queues, true);
        else if (a == "--queue")
            ok = num(o.queue, false);
        else if (a == "--seconds")
            ok = num(o.seconds, true);
        else if (a == "--json")
            o.json = true;
        else if (a == "--keep")
            o.keep = true;
        else if (a == "--force")
            o.force = true;
        else {
            usage_error("unknown argument '" + a + "'");
            ok = false;
        }
        if (!ok)
            return false;
    }
    return true;
}

// Takes an error number of either sign, since the host calls return negative values while the
// --file path passes plain EIO. The result is the constant 2, the exit status for a failed
// operation, as opposed to 1 for bad arguments, so callers can return it directly.
int fail(const char *what, int rc)
{
    fprintf(stderr, "kest-host: %s failed: %s\n", what, strerror(rc < 0 ? -rc : rc));
    return 2;
}

const char *blk_status(uint8_t s)
{
    switch (s) {
    case VIRTIO_BLK_S_OK:
        return "0x00 (OK)";
    case VIRTIO_BLK_S_IOERR:
        return "0x01 (IOERR)";
    case VIRTIO_BLK_S_UNSUPP:
        return "0x02 (UNSUPP)";
    default:
        return "0xff (no status written)";
    }
}

// Joins the names of the set bits with "|" in table order, which follows the virtio handshake and
// not the bit values: 0x0f gives ACKNOWLEDGE|DRIVER|FEATURES_OK|DRIVER_OK. Bits outside the table
// are left out, and "0" stands for no known bit.
std::string status_bits(uint8_t s)
{
    std::string t;
    const std::pair<uint8_t, const char *> names[] = {
        {VIRTIO_CONFIG_S_ACKNOWLEDGE, "ACKNOWLEDGE"}, {VIRTIO_CONFIG_S_DRIVER, "DRIVER"},
        {VIRTIO_CONFIG_S_FEATURES_OK, "FEATURES_OK"}, {VIRTIO_CONFIG_S_DRIVER_OK, "DRIVER_OK"},
        {VIRTIO_CONFIG_S_NEEDS_RESET, "NEEDS_RESET"}, {VIRTIO_CONFIG_S_FAILED, "FAILED"}};
    for (auto &n : names)
        if (s & n.first)
            t += std::string(t.empty() ? "" : "|") + n.second;
    return t.empty() ? "0" : t;
}

// The function files of the topology and the hot-plugged PFs.
struct fn_ref {
    std::string manager;
    kestsim::fn_kind kind;
    uint32_t pf, vf;
    bool is_vf;
    std::string bdf, vuid; // from the file, else from the topology
};

// Calls f for each PF, followed directly by its VFs, manager by manager and kind by kind. If the
// topology can't be loaded, f is never called, which resolve then reports as not found.
void each_function(const std::function<void(const fn_ref &)> &f)
{
    kestsim::topology t;
    std::string err;
    if (kestsim::load_topology(t, err) != 0)
        return;
    for (auto &m : t.managers)
        for (kestsim::fn_kind k : {kestsim::fn_kind::nvme, kestsim::fn_kind::vblk, kestsim::fn_kind::vfs})
            for (uint32_t idx = 0;; idx++) {
                bool in_topology = idx < m.pfs(k).size();
                auto ref = [&](bool is_vf, uint32_t v) {
                    fn_ref r{m.name, k, idx, v, is_vf, "", ""};
                    kestsim::mapping mm;
                    // A function file wins over the topology for the identity strings. The mapping
                    // lasts just long enough to copy both into r, so nothing handed to f points
                    // into unmapped memory. A function with neither source keeps empty strings.
                    if (kestsim::map_existing(kestsim::fn_path(m.name, k, idx, is_vf, v), mm) == 0) {
                        r.bdf = mm.hdr()->bdf;
                        r.vuid = mm.hdr()->vuid;
                        kestsim::unmap_function(mm);
                    } else if (in_topology) {
                        const kestsim::fn_desc &d = m.pfs(k)[idx];
                        const kestsim::fn_identity &id = is_vf ? d.vfs[v].id : d.id;
                        r.bdf = id.bdf;
                        r.vuid = id.vuid;
                    }
                    return r;
                };
                uint16_t total = 0;
                kestsim::mapping mm;
                // The PF's own file is tried before giving up on the index, since a hot-plugged PF
                // exists only there. Its header also decides the VF count; the topology's list is
                // used only when the file can't be mapped.
                if (kestsim::map_existing(kestsim::fn_path(m.name, k, idx, false, 0), mm) == 0) {
                    total = mm.hdr()->total_vfs;
                    kestsim::unmap_function(mm);
                } else if (!in_topology) {
                    break;
                } else {
                    total = static_cast<uint16_t>(m.pfs(k)[idx].vfs.size());
                }
                f(ref(false, 0));
                for (uint16_t v = 0; v < total; v++)
                    f(ref(true, v));
            }
}

// Builds the name form that resolve accepts, such as "m0/pf1" for a PF and "m0/pf1vf3" for its VF
// 3. Since the kind is not part of it, an NVMe and a virtio-blk PF with the same index share one
// name.
std::string fn_name(const fn_ref &r)
{
    return r.manager + "/pf" + std::to_string(r.pf) + (r.is_vf ? "vf" + std::to_string(r.vf) : "");
}

// FN: manager/pfN[vfM] (of the kind asked, or the only kind that has it), a BDF, or a VUID.
int resolve(const std::string &fn, const std::string &want_kind, fn_ref &out)
{
    std::string manager;
    uint32_t pf, vf;
    bool is_vf;
    bool by_name = parse_function_name(fn, manager, pf, is_vf, vf) == 0;
    int found = 0;
    each_function([&](const fn_ref &r) {
        if (!want_kind.empty() && want_kind != kestsim::kind_name(r.kind))
            return;
        bool match = false;
        if (by_name) {
            // The VF number is compared only when the name asks for a VF. pf and vf are looked at
            // only under by_name, so a name that failed to parse never brings them into play.
            match = r.manager == manager && r.pf == pf && r.is_vf == is_vf && (!is_vf || r.vf == vf);
        } else {
            match = fn == r.bdf || fn == r.vuid;
        }
        if (match) {
            out = r;
            found++;
        }
    });
    if (found == 0)
        return -2;
    return found == 1 ? 0 : -22;
}

kind host_kind(kestsim::fn_kind k)
{
    return k == kestsim::fn_kind::nvme ? kind::nvme : k == kestsim::fn_kind::vblk ? kind::virtio_blk : kind::virtio_fs;
}

// Turns a user-supplied name into an opened function, or returns null with the exit status in
// status, which is untouched on success. A non-null want fixes the kind and overrides --kind; with
// null the --kind value applies, and an empty one searches every kind.
std::unique_ptr<function> open_fn(const std::string &fn, const char *want, const vopts &o, int &status)
{
    fn_ref r;
    int rc = resolve(fn, want ? want : o.kind, r);
    if (rc == -22) {
        fprintf(stderr, "kest-host: %s names more than one function; give --kind or a BDF or VUID\n", fn.c_str());
        status = 1;
        return nullptr;
    }
    if (rc) {
        fprintf(stderr, "kest-host: no function %s\n", fn.c_str());
        status = 2;
        return nullptr;
    }
    int err = 0;
    // The canonical name is passed, not the user's text, so a BDF or VUID opens the same function
    // as its manager/pf form.
    auto f = function::open(fn_name(r), host_kind(r.kind), &err, o.force);
    if (!f) {
        // -16 is EBUSY. This line adds the --force hint; the general message from fail follows it
        // in either case.
        if (err == -16)
            fprintf(stderr, "kest-host: %s is held by another live host process (--force overrides)\n", fn.c_str());
        status = fail("open", err);
    }
    return f;
}

// Also runs for "info" after a failed open, when there may be no queues. That is why queue_size(0)
// is asked for only if queues() is nonzero, with 0 printed otherwise.
void print_config(vblk_host &h, bool json)
{
    auto &c = h.config();
    auto &d = h.dev();
    if (json) {
        printf("{\"status\": %u, \"device_features\": \"0x%016" PRIx64 "\", \"features\": \"0x%016" PRIx64
               "\", \"capacity\": %" PRIu64 ", \"blk_size\": %u, \"size_max\": %u, \"seg_max\": %u, "
               "\"num_queues\": %u, \"queue_size\": %u, \"config_generation\": %u}\n",
               d.status(), d.device_features(), d.features(), uint64_t(c.capacity), h.blk_size(), c.size_max,
               c.seg_max, d.device_queues(), d.queues() ? d.queue_size(0) : 0, d.config_generation());
        return;
    }
    printf("status     : 0x%02x (%s)\n", d.status(), status_bits(d.status()).c_str());
    printf("features   : device 0x%016" PRIx64 ", negotiated 0x%016" PRIx64 "\n", d.device_features(), d.features());
    // Capacity is counted in 512-byte sectors whatever the block size, so it is converted for the
    // block count: 2048 sectors with 4096-byte blocks are 2048 * 512 / 4096 = 256 blocks.
    printf("capacity   : %" PRIu64 " sectors of 512 bytes (%" PRIu64 " blocks of %u)\n", uint64_t(c.capacity),
           uint64_t(c.capacity) * 512 / h.blk_size(), h.blk_size());
    printf("size_max   : %u\nseg_max    : %u\nnum_queues : %u\nqueue_size : %u\ngeneration : %u\n", c.size_max,
           c.seg_max, d.device_queues(), d.queues() ? d.queue_size(0) : 0, d.config_generation());
}

// Performs one read or write of o.blocks blocks through a single buffer, split into transfers the
// device accepts. Returns 1 for a range or queue that doesn't fit, and 2 for a failed transfer, a
// bad device status or a pattern mismatch.
int vblk_rw(vblk_host &h, function &fn, const std::string &cmd, const vopts &o)
{
    uint32_t bs = h.blk_size();
    uint64_t len = uint64_t(o.blocks) * bs;
    uint64_t sectors_per_block = bs / 512;
    // lba and blocks are in device blocks but the capacity is in sectors. With 4096-byte blocks,
    // lba 10 and 2 blocks end at sector 12 * 8 = 96, which must not exceed the capacity.
    if ((o.lba + o.blocks) * sectors_per_block > h.capacity()) {
        fprintf(stderr, "kest-host: --lba/--blocks beyond the capacity\n");
        return 1;
    }
    if (o.queue >= h.dev().queues())
        return 1;
    host_buf b;
    if (fn.alloc(len, 4096, b))
        return fail("allocate", -12);
    bool write = cmd == "write";
    // The byte depends only on its absolute offset on the disk, not on the request, so a read may
    // check any part of an earlier pattern write, split differently. Offsets 0, 1 and 2 hold 7, 20
    // and 33, and the value wraps at 256.
    auto pattern = [&](size_t i) { return static_cast<uint8_t>((o.lba * bs + i) * 13 + 7); };
    if (write) {
        if (!o.file.empty()) {
            std::ifstream f(o.file, std::ios::binary);
            f.read(reinterpret_cast<char *>(b.ptr), static_cast<std::streamsize>(len));
        } else {
            for (size_t i = 0; i < len; i++)
                b.ptr[i] = pattern(i);
        }
    }
    // The transfer limit is rounded down to whole blocks: 10000 with 4096-byte blocks gives 8192,
    // so 5 blocks go out as 8192, 8192 and 4096 bytes. The lower bound of one block keeps step
    // from being 0, which would make the loop endless.
    uint64_t step = std::max<uint64_t>(bs, h.max_transfer() / bs * bs);
    int status = 0;
    uint8_t st = VIRTIO_BLK_S_OK;
    for (uint64_t off = 0; off < len && st == VIRTIO_BLK_S_OK; off += step) {
        uint64_t n = std::min(step, len - off);
        // part is a window into b and owns nothing; only b is freed. The sector comes from the
        // byte offset: lba 10 with 4096-byte blocks and off 8192 gives 49152 / 512 = 96.
        host_buf part{b.haddr + off, b.ptr + off, n};
        int rc = h.rw(static_cast<uint16_t>(o.queue), write, (o.lba * bs + off) / 512, part, n, &st);
        // rc tells that the request itself could not be carried out, and ends the command here. A
        // request the device answered with an error leaves rc at 0 and sets st, which ends the
        // loop and is reported below.
        if (rc) {
            fn.free(b);
            return fail(cmd.c_str(), rc);
        }
    }
    printf("%s: status %s\n", cmd.c_str(), blk_status(st));
    if (st != VIRTIO_BLK_S_OK)
        status = 2;
    else if (!write && !o.file.empty()) {
        std::ofstream f(o.file, std::ios::binary);
        f.write(reinterpret_cast<const char *>(b.ptr), static_cast<std::streamsize>(len));
        if (!f)
            status = fail("--file", EIO);
    } else if (!write) {
        // Without --file a read is a check against the pattern, so reading blocks that hold other
        // data prints a mismatch and exits with 2.
        size_t bad = 0;
        for (size_t i = 0; i < len; i++)
            bad += b.ptr[i] != pattern(i);
        printf("pattern: %s (%zu of %zu bytes differ)\n", bad ? "mismatch" : "ok", bad, size_t(len));
        if (bad)
            status = 2;
    }
    fn.free(b);
    return status;
}

// Keeps qd requests in flight on each queue for o.seconds. Every queue and depth position has its
// own buffer, and the completion callback sends the next request with that same buffer, so no
// buffer is used by two requests at once.
int vblk_bench(vblk_host &h, function &fn, const vopts &o)
{
    uint32_t bs = h.blk_size();
    // The request size must be a multiple of the block size, fit in one transfer and not exceed
    // the disk. The last test also makes span at least 1, and the offset choice below divides by
    // span.
    if (o.bs % bs || o.bs > h.max_transfer() || uint64_t(o.bs) / 512 > h.capacity())
        return 1;
    bool write = o.rw == "write" || o.rw == "randwrite";
    bool rnd = o.rw == "randread" || o.rw == "randwrite";
    // Number of whole request-sized slots on the disk: 2048 sectors at 4096 bytes give 256. The
    // last slot, 255, starts at sector 2040 and ends exactly at the capacity.
    uint64_t span = h.capacity() * 512 / o.bs;
    uint16_t nq = h.dev().queues();
    // Each request takes a header, its data segments and a status descriptor: the ring bounds the depth.
    uint32_t seg = h.config().size_max ? h.config().size_max : o.bs;
    // The data segments are rounded up. A 4096-byte request in one segment takes 3 descriptors, so
    // a queue of 128 holds 42; 131072 bytes in 4096-byte segments take 34, which leaves room for
    // 3.
    uint32_t per_req = 2 + (o.bs + seg - 1) / seg;
    uint32_t max_qd = std::max<uint32_t>(1, h.dev().queue_size(0) / per_req);
    uint32_t qd = std::min<uint32_t>(o.qd, max_qd);
    if (qd < o.qd)
        fprintf(stderr,
                "kest-host: --qd %u is more than a queue of %u descriptors holds (%u per request): running at "
                "queue depth %u\n",
                o.qd, h.dev().queue_size(0), per_req, qd);
    std::vector<host_buf> bufs(size_t(nq) * qd);
    for (auto &b : bufs)
        if (fn.alloc(o.bs, 4096, b))
            return fail("allocate", -12);
    // The fixed seed makes the sequence of random offsets the same in each run.
    std::mt19937_64 rng(42);
    uint64_t seq = 0, done = 0, errors = 0;
    std::vector<uint32_t> lat_us;
    // Room for about a million samples up front, so the vector rarely has to grow and copy itself
    // while latencies are being measured.
    lat_us.reserve(1 << 20);
    auto t0 = std::chrono::steady_clock::now();
    auto tend = t0 + std::chrono::seconds(o.seconds);
    // A std::function and not a plain lambda, because the completion callback has to call it again
    // by name.
    std::function<void(uint16_t, size_t)> issue = [&](uint16_t q, size_t bi) {
        // seq is shared by all queues, so in sequential mode they sweep the disk together and do
        // not each repeat it. The slot number is scaled to sectors and wraps to 0 after the last
        // slot.
        uint64_t at = (rnd ? rng() % span : seq++ % span) * (o.bs / 512);
        auto start = std::chrono::steady_clock::now();
        // q, bi and start are copied because the callback outlives this call; the counters are
        // captured by reference. A refused submission counts as an error and is not retried, so
        // that position stays idle for the rest of the run.
        if (h.submit_rw(q, write, at, bufs[bi], o.bs, [&, q, bi, start](uint8_t s) {
                auto now = std::chrono::steady_clock::now();
                lat_us.push_back(static_cast<uint32_t>(
                    std::chrono::duration_cast<std::chrono::microseconds>(now - start).count()));
                done++;
                errors += s != VIRTIO_BLK_S_OK;
                // Past the deadline nothing new is sent, so the queues drain and the polling loop
                // can end. A completion with a bad status still sends its successor.
                if (now < tend)
                    issue(q, bi);
            }))
            errors++;
    };
    for (uint16_t q = 0; q < nq; q++)
        for (uint32_t d = 0; d < qd; d++)
            issue(q, size_t(q) * qd + d);
    // Allows five more seconds for the drain, so a request that never completes can't hang the
    // command.
    auto hard_end = tend + std::chrono::seconds(5);
    for (;;) {
        uint32_t busy = 0;
        for (uint16_t q = 0; q < nq; q++) {
            if (h.poll(q) < 0)
                errors++;
            busy += h.dev().outstanding(q);
        }
        if (!busy || std::chrono::steady_clock::now() > hard_end)
            break;
    }
    // The real elapsed time, drain included, is used for the rates, because requests completing
    // after the deadline are in done as well.
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    print_bench(o.rw, o.bs, qd, nq, secs, done, errors, lat_us, o.json);
    for (auto &b : bufs)
        fn.free(b);
    return errors ? 2 : 0;
}

} // namespace

// Expects the function in argv[2], the command in argv[3] and options after that. The command word
// and options are checked before the function is opened, so a typing error never touches the
// device.
int cmd_vblk(int argc, char **argv)
{
    if (argc < 4)
        return 1;
    std::string fname = argv[2], cmd = argv[3];
    vopts o;
    if (cmd != "info" && cmd != "read" && cmd != "write" && cmd != "bench") {
        usage_error("unknown vblk command '" + cmd + "'");
        return 1;
    }
    if (!parse(argc, argv, 4, o))
        return 1;
    int status = 0;
    auto fn = open_fn(fname, "virtio_blk", o, status);
    if (!fn)
        return status;
    vblk_host h(*fn);
    // Outside bench, enough queues are opened for the index in --queue to exist: --queue 3 needs
    // at least 4, even with --queues left at 1.
    int rc = h.open(static_cast<uint16_t>(cmd == "bench" ? o.queues : std::max<uint32_t>(o.queues, o.queue + 1)));
    if (rc) {
        if (cmd == "info") {
            // The registers still tell what the device offers.
            h.refresh();
            print_config(h, o.json);
        }
        status = fail(!h.dev().regs().device_present() ? "open (no controller serves the function)" : "open", rc);
        h.close();
        return status;
    }
    if (cmd == "info")
        print_config(h, o.json);
    else if (cmd == "bench")
        status = vblk_bench(h, *fn, o);
    else
        status = vblk_rw(h, *fn, cmd, o);
    // --keep skips the close and leaves the device as the command set it up. A failed reset
    // changes the exit status only if the command had succeeded, so an earlier error is not
    // replaced.
    if (!o.keep && (rc = h.close()) != 0 && !status)
        status = fail("reset", rc);
    return status;
}

// Follows the same path as cmd_vblk for its single command, info. A failed open closes the host
// side even with --keep, which matters only once the open has succeeded.
int cmd_vfs(int argc, char **argv)
{
    if (argc < 4)
        return 1;
    if (std::string(argv[3]) != "info") {
        usage_error("unknown vfs command '" + std::string(argv[3]) + "'");
        return 1;
    }
    vopts o;
    if (!parse(argc, argv, 4, o))
        return 1;
    int status = 0;
    auto fn = open_fn(argv[2], "virtio_fs", o, status);
    if (!fn)
        return status;
    vfs_host h(*fn);
    int rc = h.open(1);
    if (rc) {
        status = fail(!h.dev().regs().device_present() ? "open (no controller serves the function)" : "open", rc);
        h.close();
        return status;
    }
    auto &d = h.dev();
    if (o.json)
        printf("{\"status\": %u, \"features\": \"0x%016" PRIx64 "\", \"tag\": \"%s\", \"num_request_queues\": %u, "
               "\"queue_size\": %u}\n",
               d.status(), d.features(), h.tag().c_str(), h.num_request_queues(), d.queue_size(0));
    else
        printf("status             : 0x%02x (%s)\nfeatures           : 0x%016" PRIx64
               "\ntag                : %s\nnum_request_queues : %u\nqueue_size         : %u\n",
               d.status(), status_bits(d.status()).c_str(), d.features(), h.tag().c_str(), h.num_request_queues(),
               d.queue_size(0));
    if (!o.keep && (rc = h.close()) != 0)
        status = fail("reset", rc);
    return status;
}

// Acts on a function of any kind, so open_fn gets no fixed kind and --kind can settle an ambiguous
// name. Returns 1 for bad arguments and 2 if the action is refused.
int cmd_func(int argc, char **argv)
{
    if (argc < 4)
        return 1;
    std::string cmd = argv[3];
    int i = 4;
    uint32_t n = 0;
    if (cmd == "set-vfs") {
        if (argc < 5) {
            usage_error("set-vfs needs a VF count");
            return 1;
        }
        char *end = nullptr;
        n = static_cast<uint32_t>(strtoul(argv[4], &end, 0));
        if (!*argv[4] || *end || n > 0xffff) {
            usage_error("bad VF count '" + std::string(argv[4]) + "'");
            return 1;
        }
        // set-vfs has its count in argv[4], so its options start one place later. A count of 0 is
        // accepted here.
        i = 5;
    } else if (cmd != "flr" && cmd != "unplug-ack") {
        usage_error("unknown func command '" + cmd + "'");
        return 1;
    }
    vopts o;
    if (!parse(argc, argv, i, o))
        return 1;
    int status = 0;
    auto fn = open_fn(argv[2], nullptr, o, status);
    if (!fn)
        return status;
    int rc = 0;
    if (cmd == "flr")
        rc = function_level_reset(*fn);
    else if (cmd == "set-vfs")
        rc = fn->set_num_vfs(static_cast<uint16_t>(n));
    else
        rc = fn->ack_unplug();
    if (rc) {
        if (cmd == "unplug-ack")
            fprintf(stderr, "kest-host: no unplug was requested (hot-plug state %u)\n", fn->hotplug_state());
        else if (cmd == "set-vfs")
            fprintf(stderr, "kest-host: %u VFs refused (total VFs %u)\n", n, fn->header().total_vfs);
        return 2;
    }
    printf("%s: done\n", cmd.c_str());
    return 0;
}

// Gives different spellings of one function the same manager/pf form. A name that matches nothing,
// or several functions, comes back unchanged. kind must not be null, since it is turned into a
// std::string; an empty string means any kind.
std::string canonical_name(const std::string &fn, const char *kind)
{
    fn_ref r;
    return resolve(fn, kind, r) == 0 ? fn_name(r) : fn;
}

// Sorts the caller's lat_us in place to read the percentiles from it, so the order of completion
// is lost. done includes requests that ended with a bad status, and they count towards the rates.
void print_bench(const std::string &rw, uint32_t bs, uint32_t qd, uint32_t queues, double secs, uint64_t done,
                 uint64_t errors, std::vector<uint32_t> &lat_us, bool json)
{
    std::sort(lat_us.begin(), lat_us.end());
    auto pct = [&](double p) {
        // With 200 samples p50 reads index 100 and p99 index 198. The cap at size - 1 keeps the
        // index inside the vector, and an empty run reports 0.
        return lat_us.empty() ? 0u : lat_us[std::min(lat_us.size() - 1, size_t(p * lat_us.size()))];
    };
    // Megabytes are decimal: 10000 IOPS at 4096 bytes are 40.96 MB/s.
    double iops = done / secs, mbs = iops * bs / 1e6;
    if (json)
        printf("{\"rw\": \"%s\", \"bs\": %u, \"qd\": %u, \"queues\": %u, \"seconds\": %.3f, \"ios\": %" PRIu64
               ", \"errors\": %" PRIu64 ", \"iops\": %.1f, \"mb_s\": %.2f, \"p50_us\": %u, \"p99_us\": %u}\n",
               rw.c_str(), bs, qd, queues, secs, done, errors, iops, mbs, pct(0.5), pct(0.99));
    else
        printf("%s bs=%u qd=%u queues=%u: %.0f IOPS, %.2f MB/s, p50 %u us, p99 %u us, %" PRIu64 " errors\n",
               rw.c_str(), bs, qd, queues, iops, mbs, pct(0.5), pct(0.99), errors);
}

// Reads the state straight from the mapping without opening the function as a host. Status 15 with
// dev_open at zero gives "status=0x0f (no controller)".
std::string virtio_state(const kestsim::mapping &m)
{
    char s[64];
    uint8_t st = kestsim::load(kestsim::vio::status_byte(m));
    snprintf(s, sizeof(s), "status=0x%02x%s", st,
             kestsim::load(kestsim::vio::state(m).dev_open) ? "" : " (no controller)");
    return s;
}

} // namespace kestcli
