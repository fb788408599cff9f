// kest-host: the host's side of the simulated adapter, from the command line.
#include <dirent.h>
#include <unistd.h>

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

#include <nvme/types.h>

#include "platform/kest/cli/virtio_cmds.h"
#include "platform/kest/common/topology.h"
#include "platform/kest/host/nvme_host.h"
#include "platform/kest/host/nvme_rpc.h"

using namespace kesthost;

namespace {

// The return value is the exit code of a wrong command line, 1, so callers can write return
// usage(). Failures of a well-formed command give 2 instead, which lets a script tell the two
// apart.
int usage()
{
    // The reason was recorded earlier by usage_error. It is empty when the arguments are simply
    // missing, and then the usage text stands alone.
    if (!kestcli::usage_reason().empty())
        fprintf(stderr, "kest-host: %s\n", kestcli::usage_reason().c_str());
    fprintf(stderr,
            "usage: kest-host list\n"
            "       kest-host nvme <fn> identify-ctrl [--raw FILE]\n"
            "       kest-host nvme <fn> identify-ns --nsid N [--raw FILE]\n"
            "       kest-host nvme <fn> write|read --lba L --blocks N [--nsid N] [--file F]\n"
            "                                 (without --file: write a pattern, read and check it)\n"
            "       kest-host nvme <fn> bench --rw randread|randwrite|read|write --bs B --qd Q --queues N\n"
            "                                 --seconds S [--nsid N] [--json]\n"
            "       kest-host nvme <fn> rpc --json '{...}'   (a JSON-RPC request through the vendor commands)\n"
            "       kest-host nvme <fn> watch-ns [--events N]   (namespace change events, their log page 04h\n"
            "                                 and the active namespaces after each; ends after N, default 1)\n"
            "       kest-host vblk <fn> info [--json]\n"
            "       kest-host vblk <fn> write|read --lba L --blocks N [--queue Q] [--file F]\n"
            "                                 (blocks of the device's blk_size)\n"
            "       kest-host vblk <fn> bench --rw randread|randwrite|read|write --bs B --qd Q --queues N\n"
            "                                 --seconds S [--json]\n"
            "       kest-host vfs <fn> info [--json]\n"
            "       kest-host func <fn> flr|set-vfs N|unplug-ack [--kind nvme|virtio_blk|virtio_fs]\n"
            "  <fn> is manager/pfN or manager/pfNvfM, or a BDF or VUID; --keep leaves the controller enabled\n"
            "  (the virtio device live), --force takes a function another host process holds; nvme --timeout S\n"
            "  ends a command without completion after S seconds (default 30)\n");
    return 1;
}

// Prints one table row from the function's mapped file. Without a mapping, only the identity
// passed in can be shown; with one, kind, BDF and VUID come from the mapped header, so a caller
// that knows just the kind and the indexes still gets a full row.
void print_fn(const std::string &manager, const kestsim::fn_identity &id)
{
    std::string name = "pf" + std::to_string(id.pf_index);
    if (id.is_vf)
        name += "vf" + std::to_string(id.vf_index);
    kestsim::mapping m;
    std::string path = kestsim::fn_path(manager, id.kind, id.pf_index, id.is_vf, id.vf_index);
    if (kestsim::map_existing(path, m) != 0) {
        printf("%-10s %-8s %-10s %-12s %-28s %s\n", manager.c_str(), name.c_str(), kestsim::kind_name(id.kind),
               id.bdf.c_str(), id.vuid.c_str(), "not created (no service has opened it)");
        return;
    }
    // The header and registers are loaded one by one while another process may change them, so the
    // row is not a snapshot of a single moment.
    const kestsim::fn_header *h = m.hdr();
    uint32_t cc = kestsim::load(m.reg32(NVME_REG_CC)), csts = kestsim::load(m.reg32(NVME_REG_CSTS));
    bool nvme = h->kind == static_cast<uint32_t>(kestsim::fn_kind::nvme);
    char regs[48] = "-";
    if (nvme)
        snprintf(regs, sizeof(regs), "cc.en=%u csts.rdy=%u", cc & 1, csts & 1);
    else
        snprintf(regs, sizeof(regs), "%s", kestcli::virtio_state(m).c_str());
    printf("%-10s %-8s %-10s %-12s %-28s %s%s enabled=%u %s vfs=%u/%u hotplug_state=%u\n", manager.c_str(),
           name.c_str(), kestsim::kind_name(static_cast<kestsim::fn_kind>(h->kind)), h->bdf, h->vuid,
           kestsim::load(h->plugged) ? "plugged" : "unplugged", kestsim::load(h->hot_plugged) ? ",hot-plugged" : "",
           kestsim::load(h->enabled), regs, kestsim::load(h->num_vfs), h->total_vfs, kestsim::load(h->hotplug_state));
    kestsim::unmap_function(m);
}

// Returns 2 when the topology cannot be loaded, else 0, even if none of the functions has been
// created yet.
int cmd_list()
{
    kestsim::topology t;
    std::string err;
    if (kestsim::load_topology(t, err) != 0) {
        fprintf(stderr, "kest-host: %s\n", err.c_str());
        return 2;
    }
    printf("%-10s %-8s %-10s %-12s %-28s %s\n", "MANAGER", "FUNCTION", "KIND", "BDF", "VUID", "STATE");
    for (auto &m : t.managers) {
        for (kestsim::fn_kind k : {kestsim::fn_kind::nvme, kestsim::fn_kind::vblk, kestsim::fn_kind::vfs}) {
            const auto &pfs = m.pfs(k);
            for (auto &pf : pfs) {
                print_fn(m.name, pf.id);
                for (auto &vf : pf.vfs)
                    print_fn(m.name, vf.id);
            }
            // Hot-plugged PFs live only in files.
            for (uint32_t idx = static_cast<uint32_t>(pfs.size());; idx++) {
                // Probing starts right behind the configured PFs and ends at the first index
                // without a file. With two configured PFs it tries 2, 3 and so on; a gap at 3 ends
                // the search even if 4 exists.
                kestsim::mapping mm;
                if (kestsim::map_existing(kestsim::fn_path(m.name, k, idx, false, 0), mm) != 0)
                    break;
                // BDF and VUID stay empty here, since the topology does not know this PF; print_fn
                // maps the file again and reads them from its header.
                kestsim::fn_identity id;
                id.kind = k;
                id.pf_index = idx;
                // Copied before the unmap, because the header is gone afterwards and the VF loop
                // still needs the count.
                uint16_t total = mm.hdr()->total_vfs;
                kestsim::unmap_function(mm);
                print_fn(m.name, id);
                for (uint16_t v = 0; v < total; v++) {
                    kestsim::fn_identity vid = id;
                    vid.is_vf = true;
                    vid.vf_index = v;
                    print_fn(m.name, vid);
                }
            }
        }
    }
    for (auto &d : t.rdma_devices)
        printf("%-10s %-8s %-10s\n", d.c_str(), "-", "rdma");
    return 0;
}

// One set of options serves every command that parse_opts handles. have_nsid separates an explicit
// --nsid 1 from the default 1, which identify-ns needs to know.
struct opts {
    std::string raw, file, rw = "randread";
    uint32_t nsid = 1, blocks = 1, bs = 4096, qd = 1, queues = 1, seconds = 1, events = 1;
    uint32_t timeout_s = default_command_timeout_ms / 1000;
    uint64_t lba = 0;
    bool json = false, keep = false, force = false, have_nsid = false;
};

// Reads the options from argv[i] onwards into o. On false the reason has been recorded with
// usage_error and o may be partly filled, so the caller must give up and print the usage. An
// option that the chosen command does not use is accepted without effect.
bool parse_opts(int argc, char **argv, int i, opts &o)
{
    for (; i < argc; i++) {
        std::string a = argv[i];
        // Moves i onto the value, so the outer loop does not read it as an option. Whatever
        // follows is taken as the value, even if it begins with two dashes.
        auto val = [&](const char *&out) {
            if (i + 1 >= argc) {
                kestcli::usage_error(a + " needs a value");
                return false;
            }
            out = argv[++i];
            return true;
        };
        const char *v = nullptr;
        char *end = nullptr;
        auto num = [&](auto &dst) {
            if (!val(v))
                return false;
            // Base 0 lets the prefix choose the radix: 0x10 is 16 and 010 is 8.
            unsigned long long n = strtoull(v, &end, 0);
            // The first test rejects an empty value, the second one with trailing characters: 4k
            // stops the conversion at the k, so end does not point at the terminator.
            if (!*v || *end) {
                kestcli::usage_error("bad value '" + std::string(v) + "' for " + a);
                return false;
            }
            dst = static_cast<std::remove_reference_t<decltype(dst)>>(n);
            return true;
        };
        // A value that parsed but is out of range.
        auto range = [&](bool ok) {
            // Quotes v, so it must run right after num has read the value of the same option.
            if (!ok)
                kestcli::usage_error("bad value '" + std::string(v) + "' for " + a);
            return ok;
        };
        if (a == "--raw") {
            if (!val(v))
                return false;
            o.raw = v;
        } else if (a == "--file") {
            if (!val(v))
                return false;
            o.file = v;
        } else if (a == "--rw") {
            if (!val(v))
                return false;
            o.rw = v;
            if (!range(o.rw == "randread" || o.rw == "randwrite" || o.rw == "read" || o.rw == "write"))
                return false;
        } else if (a == "--nsid") {
            if (!num(o.nsid))
                return false;
            o.have_nsid = true;
        } else if (a == "--lba") {
            if (!num(o.lba))
                return false;
        } else if (a == "--blocks") {
            // The number converts to bool, so zero is what range refuses here and for the other
            // counts. The later code divides by or loops over these values.
            if (!num(o.blocks) || !range(o.blocks))
                return false;
        } else if (a == "--bs") {
            if (!num(o.bs) || !range(o.bs))
                return false;
        } else if (a == "--qd") {
            if (!num(o.qd) || !range(o.qd))
                return false;
        } else if (a == "--queues") {
            if (!num(o.queues) || !range(o.queues))
                return false;
        } else if (a == "--events") {
            if (!num(o.events) || !range(o.events))
                return false;
        } else if (a == "--seconds") {
            if (!num(o.seconds) || !range(o.seconds))
                return false;
        } else if (a == "--timeout") {
            // The limit of one day is 86400 s, which still fits 32 bits after the conversion to
            // 86400000 ms.
            if (!num(o.timeout_s) || !range(o.timeout_s && o.timeout_s <= 24 * 3600))
                return false;
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--keep") {
            o.keep = true;
        } else if (a == "--force") {
            o.force = true;
        } else {
            kestcli::usage_error("unknown argument '" + a + "'");
            return false;
        }
    }
    return true;
}

// For a command the controller completed with an error status. It returns the exit code 2, so the
// caller can assign the result to its status and go on to the teardown.
int fail_status(const char *what, uint16_t sf)
{
    fprintf(stderr, "kest-host: %s failed: status %s\n", what, status_text(sf).c_str());
    return 2;
}

// Only words the message in fail_errno; the waits themselves get their limit from the host object.
// cmd_nvme sets it from --timeout, while rpc, which has no such option, keeps the default.
uint32_t g_timeout_s = default_command_timeout_ms / 1000;

// Takes a negative error code, hence the sign change for strerror. The two codes of the host
// library are tested first because they have a more helpful text of their own.
int fail_errno(const char *what, int rc)
{
    if (rc == err_timeout)
        fprintf(stderr, "kest-host: %s failed: no completion within %u s; the controller stopped answering "
                        "(--timeout S waits longer)\n", what, g_timeout_s);
    else if (rc == err_ctrl_fatal)
        fprintf(stderr, "kest-host: %s failed: the controller reports a fatal status (CSTS.CFS)\n", what);
    else
        fprintf(stderr, "kest-host: %s failed: %s\n", what, strerror(-rc));
    return 2;
}

// A register wait that ended without its change names the register and the time it waited.
int fail_wait(const nvme_host &h, const char *what, int rc)
{
    // -110 is the time-out of Linux. Any other failure, or a time-out with no register on record,
    // has nothing to name and gets the general message.
    if (rc != -110 || !*h.waited_for())
        return fail_errno(what, rc);
    fprintf(stderr, "kest-host: %s failed: no %s within %.1f s (--timeout S waits longer, up to CAP.TO)\n", what,
            h.waited_for(), h.timeout_ms() / 1000.0);
    return 2;
}

// Enables the controller of fname with every register wait bounded by timeout_s. A function that no emulation
// process has open is told at once: nothing would ever answer the enable.
int enable_served(nvme_host &h, function &fn, const std::string &fname, uint32_t timeout_s)
{
    if (!fn.served_by()) {
        fprintf(stderr, "kest-host: enable failed: no controller serves %s (no emulation process has it open)\n",
                fname.c_str());
        return 2;
    }
    // Must come before enable, whose register waits it bounds. Failures are printed in this
    // function and returned as exit code 2, so callers return the result without a message of
    // their own.
    h.set_register_wait_limit(timeout_s * 1000);
    int rc = h.enable();
    return rc ? fail_wait(h, "enable", rc) : 0;
}

std::string text(const char *p, size_t n)
{
    // Identify strings have a fixed width, are padded with spaces and need not end in a null byte,
    // so n bounds the scan. The field "AB  " becomes "AB", and one of spaces alone becomes empty.
    std::string s(p, strnlen(p, n));
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

bool write_raw(const std::string &path, const void *p, size_t n)
{
    std::ofstream f(path, std::ios::binary);
    // After a failed open the stream is already in its error state, the write does nothing and the
    // function returns false. Callers then report errno.
    f.write(static_cast<const char *>(p), static_cast<std::streamsize>(n));
    return static_cast<bool>(f);
}

// The result has three forms: 0, a negative error code, or a positive NVMe status. Callers must
// test the sign to choose between fail_errno and fail_status. Despite its name, lbads receives the
// block size in bytes, not the exponent: an exponent of 9 gives 512 and 12 gives 4096.
int lba_size_of(nvme_host &h, uint32_t nsid, uint64_t *nsze, uint32_t *lbads)
{
    host_buf b;
    if (h.fn().alloc(4096, 4096, b))
        return -12;
    uint16_t sf = 0;
    int rc = h.identify(NVME_IDENTIFY_CNS_NS, nsid, b, &sf);
    if (!rc && sf)
        rc = sf;
    if (!rc) {
        auto *ns = reinterpret_cast<const nvme_id_ns *>(b.ptr);
        // The low four bits of FLBAS select the entry of the LBA format table that the namespace
        // uses.
        uint8_t f = ns->flbas & 0xF;
        *lbads = 1u << ns->lbaf[f].ds;
        *nsze = ns->nsze;
        // Blocks below 512 bytes and a size of zero are refused. The bench relies on this, since
        // it takes positions modulo a count derived from nsze.
        if (ns->lbaf[f].ds < 9 || ns->nsze == 0)
            rc = -22;
    }
    h.fn().free(b);
    return rc;
}

// One JSON-RPC request through C1h and its reply through C2h, printed as it came.
int cmd_rpc(int argc, char **argv)
{
    // The arguments are parsed here and not by parse_opts because --json takes a value for rpc but
    // is a plain flag elsewhere. cmd_nvme has already checked that argv[2] and argv[3] exist.
    std::string fname = kestcli::canonical_name(argv[2], "nvme"), request;
    bool keep = false, force = false, have = false;
    for (int i = 4; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--json" && i + 1 < argc) {
            request = argv[++i];
            have = true;
        } else if (a == "--keep") {
            keep = true;
        } else if (a == "--force") {
            force = true;
        } else {
            // The option --json gets here only as the last argument, since with a value behind it
            // the first branch takes it.
            kestcli::usage_error(a == "--json" ? "--json needs a value" : "unknown argument '" + a + "'");
            return usage();
        }
    }
    if (!have || request.empty()) {
        kestcli::usage_error("rpc needs --json '{...}'");
        return usage();
    }
    int err = 0;
    auto fn = function::open(fname, kind::nvme, &err, force);
    if (!fn)
        return err == -22 ? usage() : fail_errno("open", err);
    nvme_host h(*fn);
    int rc = enable_served(h, *fn, fname, default_command_timeout_ms / 1000);
    if (rc)
        return rc;
    std::string reply;
    int status = 0;
    // The sign tells the failures apart: positive is an NVMe status, negative an error code, and 0
    // means that reply holds the answer.
    rc = nvme_json_rpc(h, request, &reply);
    if (rc > 0)
        status = fail_status("rpc", static_cast<uint16_t>(rc));
    else if (rc < 0)
        status = fail_errno("rpc", rc);
    else
        printf("%s\n", reply.c_str());
    if (!keep) {
        // The controller is shut down even after a failed request, and then disabled whatever the
        // shutdown returned. A shutdown failure is reported only if nothing failed before, so the
        // exit code and message stay those of the first failure.
        if ((rc = h.shutdown()) != 0 && !status)
            status = fail_wait(h, "shutdown", rc);
        h.disable();
    }
    return status;
}

// NSIDs of a zero-terminated list page, as text.
std::string nsid_list(const uint8_t *page)
{
    // The page must hold 4096 bytes, which is 1024 NSIDs of four bytes. A full list has no
    // terminating zero, so the count ends the loop as well: 1, 2, 0 gives "1 2".
    std::string out;
    auto *ids = reinterpret_cast<const uint32_t *>(page);
    for (int i = 0; i < 1024 && ids[i]; i++)
        out += (out.empty() ? "" : " ") + std::to_string(ids[i]);
    return out.empty() ? "(none)" : out;
}

// Waits for namespace change events with one Asynchronous Event Request outstanding at a time; after each, the
// Changed Namespace List (which the read clears) and the active namespaces.
int watch_ns(nvme_host &h, function &fn, uint32_t events, uint32_t timeout_s)
{
    // Writes a configuration with just the namespace attribute bit set, which leaves the other
    // optional notices disabled. It comes before the first request so that the notices are on when
    // one is waiting.
    uint16_t sf = 0;
    uint32_t res = 0;
    int rc = h.set_features(NVME_FEAT_FID_ASYNC_EVENT, 1u << NVME_FEAT_AE_NAN_SHIFT, &res, &sf);
    if (rc || sf)
        return rc ? fail_errno("set-features", rc) : fail_status("set-features", sf);
    host_buf page;
    fn.alloc(4096, 4096, page);
    // Shares the page buffer with the log page below, so the changed list has to be printed before
    // this is called. Zeroing first keeps entries of the earlier content out of the new list.
    auto active = [&] {
        memset(page.ptr, 0, 4096);
        uint16_t isf = 0;
        int irc = h.identify(NVME_IDENTIFY_CNS_NS_ACTIVE_LIST, 0, page, &isf);
        return irc || isf ? std::string("(identify failed)") : nsid_list(page.ptr);
    };
    printf("watch-ns: watching, active namespaces: %s\n", active().c_str());
    // Stdout is fully buffered when it is a pipe. The flush lets a reading process see this line,
    // and later each event, while the command is still waiting.
    fflush(stdout);
    int status = 0;
    for (uint32_t i = 0; i < events && !status; i++) {
        bool done = false;
        nvme_cqe got = {};
        nvme_sqe cmd = {};
        cmd.opc = nvme_admin_async_event;
        // Queue 0 is the admin queue. The callback only stores the completion entry and sets the
        // flag; the loop below decides what it means.
        rc = h.submit(0, cmd, [&](const nvme_cqe &c) {
            got = c;
            done = true;
        });
        if (rc) {
            status = fail_errno("async-event", rc);
            break;
        }
        // The limit applies to each event anew: with --timeout 30 and --events 3 the command may
        // wait close to 90 seconds in total.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
        while (!done && std::chrono::steady_clock::now() < deadline)
            if (h.wait(0, 100) < 0)
                break;
        if (!done) {
            status = fail_errno("async-event", -110);
            break;
        }
        if (got.sf()) {
            status = fail_status("async-event", got.sf());
            break;
        }
        // Dword 0 of the completion holds the event type in bits 2:0, its information in bits 15:8
        // and the log page to read in bits 23:16. For example, 0x00040002 is type 2 (notice),
        // information 0 and log page 04h.
        uint32_t type = got.dw0 & 0x7, info = (got.dw0 >> 8) & 0xff, lid = (got.dw0 >> 16) & 0xff;
        bool ns_changed = type == NVME_AER_NOTICE && info == NVME_AER_NOTICE_NS_CHANGED;
        printf("event %u: dw0 0x%08x (%s, log page %02xh)\n", i + 1, got.dw0,
               ns_changed ? "notice: Namespace Attribute Changed" : "other", lid);
        memset(page.ptr, 0, 4096);
        // Done for whichever page the event names, not just the namespace list: under NVMe,
        // reading the page clears the event, and until then further events of that type are held
        // back.
        rc = h.get_log_page(static_cast<uint8_t>(lid), NVME_NSID_ALL, page, 4096, &sf);
        if (rc || sf) {
            status = rc ? fail_errno("get-log-page", rc) : fail_status("get-log-page", sf);
            break;
        }
        if (lid == NVME_LOG_LID_CHANGED_NS)
            printf("  changed namespace list: %s\n", nsid_list(page.ptr).c_str());
        printf("  active namespaces: %s\n", active().c_str());
        fflush(stdout);
    }
    // The error paths leave the loop with break, not return, so that they pass here.
    fn.free(page);
    return status;
}

// The command name and options are checked before the function is opened, so a typing error leaves
// the controller untouched. After that the sequence is enable, Identify Controller, the command
// itself and, without --keep, shutdown and disable.
int cmd_nvme(int argc, char **argv)
{
    if (argc < 4)
        return usage();
    std::string fname = kestcli::canonical_name(argv[2], "nvme"), cmd = argv[3];
    if (cmd == "rpc")
        return cmd_rpc(argc, argv);
    opts o;
    if (cmd != "identify-ctrl" && cmd != "identify-ns" && cmd != "read" && cmd != "write" && cmd != "bench" &&
        cmd != "watch-ns") {
        kestcli::usage_error("unknown nvme command '" + cmd + "'");
        return usage();
    }
    if (!parse_opts(argc, argv, 4, o))
        return usage();
    if (cmd == "identify-ns" && !o.have_nsid) {
        kestcli::usage_error("identify-ns needs --nsid N");
        return usage();
    }
    int err = 0;
    auto fn = function::open(fname, kind::nvme, &err, o.force);
    if (!fn) {
        // An open that fails with -22 is treated as a wrong command line, while the other codes
        // are run-time failures. For -16, busy, the hint is printed in addition to the general
        // message.
        if (err == -22)
            return usage();
        if (err == -16)
            fprintf(stderr, "kest-host: %s is held by another live host process (--force overrides)\n",
                    fname.c_str());
        return fail_errno("open", err);
    }
    nvme_host h(*fn);
    g_timeout_s = o.timeout_s;
    h.set_command_timeout(o.timeout_s * 1000);
    int rc = enable_served(h, *fn, fname, o.timeout_s);
    if (rc)
        return rc;
    // From here on failures are collected in status instead of returned, since the enabled
    // controller has to reach the shutdown at the end.
    int status = 0;
    host_buf idb;
    fn->alloc(4096, 4096, idb);
    uint16_t sf = 0;
    // Runs for each of these commands, not just identify-ctrl: read and write take MDTS from this
    // page, so the buffer is kept until the end of the function.
    rc = h.identify(NVME_IDENTIFY_CNS_CTRL, 0, idb, &sf);
    if (rc || sf) {
        status = rc ? fail_errno("identify", rc) : fail_status("identify", sf);
    } else if (cmd == "identify-ctrl") {
        auto *id = reinterpret_cast<const nvme_id_ctrl *>(idb.ptr);
        printf("vid     : 0x%04x\nssvid   : 0x%04x\nsn      : %s\nmn      : %s\nfr      : %s\n", id->vid, id->ssvid,
               text(id->sn, sizeof(id->sn)).c_str(), text(id->mn, sizeof(id->mn)).c_str(),
               text(id->fr, sizeof(id->fr)).c_str());
        printf("mdts    : %u\ncntlid  : 0x%04x\nver     : 0x%08x\noacs    : 0x%04x\noncs    : 0x%04x\n", id->mdts,
               id->cntlid, id->ver, id->oacs, id->oncs);
        printf("nn      : %u\nsgls    : 0x%08x\nsqes    : 0x%02x\ncqes    : 0x%02x\nsubnqn  : %s\n", id->nn, id->sgls,
               id->sqes, id->cqes, text(id->subnqn, sizeof(id->subnqn)).c_str());
        if (!o.raw.empty() && !write_raw(o.raw, idb.ptr, 4096))
            status = fail_errno("--raw", -errno);
    } else if (cmd == "watch-ns") {
        status = watch_ns(h, *fn, o.events, o.timeout_s);
    } else if (cmd == "identify-ns") {
        host_buf nb;
        fn->alloc(4096, 4096, nb);
        rc = h.identify(NVME_IDENTIFY_CNS_NS, o.nsid, nb, &sf);
        if (rc || sf) {
            status = rc ? fail_errno("identify-ns", rc) : fail_status("identify-ns", sf);
        } else {
            auto *ns = reinterpret_cast<const nvme_id_ns *>(nb.ptr);
            uint8_t f = ns->flbas & 0xF;
            printf("nsze    : %" PRIu64 "\nncap    : %" PRIu64 "\nnuse    : %" PRIu64 "\n", uint64_t(ns->nsze),
                   uint64_t(ns->ncap), uint64_t(ns->nuse));
            printf("lbaf    : %u (lba size %u, metadata %u)\nnguid   : ", f, 1u << ns->lbaf[f].ds, ns->lbaf[f].ms);
            for (uint8_t b : ns->nguid)
                printf("%02x", b);
            printf("\neui64   : ");
            for (uint8_t b : ns->eui64)
                printf("%02x", b);
            printf("\n");
            if (!o.raw.empty() && !write_raw(o.raw, nb.ptr, 4096))
                status = fail_errno("--raw", -errno);
        }
        fn->free(nb);
    } else if (cmd == "read" || cmd == "write") {
        uint64_t nsze = 0;
        uint32_t lbads = 0;
        rc = lba_size_of(h, o.nsid, &nsze, &lbads);
        if (rc > 0)
            status = fail_status("identify-ns", static_cast<uint16_t>(rc));
        else if (rc < 0)
            status = fail_errno("identify-ns", rc);
        else if ((rc = h.create_io_queues(1, 64)) != 0)
            status = rc > 0 ? fail_status("create IO queues", static_cast<uint16_t>(rc))
                            : fail_errno("create IO queues", rc);
        else {
            // Widened before the multiplication, because the product can pass 32 bits: 2097152
            // blocks of 4096 bytes are 8 GiB. The transfer uses a single buffer of this size,
            // however many commands it takes.
            size_t len = size_t(o.blocks) * lbads;
            host_buf db;
            if (fn->alloc(len, 4096, db)) {
                status = fail_errno("allocate", -12);
            } else {
                bool write = cmd == "write";
                if (write) {
                    if (!o.file.empty()) {
                        std::ifstream f(o.file, std::ios::binary);
                        f.read(reinterpret_cast<char *>(db.ptr), static_cast<std::streamsize>(len));
                    } else {
                        // Each byte depends on its absolute position in the namespace: from byte 0
                        // the values are 7, 20, 33. A later read can therefore check any part of
                        // the written range, not only the same LBA and length.
                        for (size_t i = 0; i < len; i++)
                            db.ptr[i] = static_cast<uint8_t>((o.lba * lbads + i) * 13 + 7);
                    }
                }
                // Split at MDTS (in units of the minimum page size, 4 KiB here).
                uint8_t mdts = reinterpret_cast<const nvme_id_ctrl *>(idb.ptr)->mdts;
                // MDTS 0 means no limit. MDTS 5 gives 4096 << 5 = 131072 bytes, so a step of 256
                // blocks of 512 bytes.
                uint64_t max_bytes = mdts ? (4096ull << mdts) : (1ull << 32);
                // The upper bound 65536 is what the 16-bit, zero-based block count of a command
                // can express. The lower bound 1 keeps the loop below advancing when a block is
                // larger than the limit.
                uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(65536, std::max<uint64_t>(1, max_bytes / lbads)));
                rc = 0;
                sf = 0;
                // Stops at the first failing command. With a step of 256, 600 blocks are sent as
                // 256, 256 and 88.
                for (uint32_t done = 0; done < o.blocks && !rc && !sf;) {
                    uint32_t n = std::min(step, o.blocks - done);
                    // A view into db, with both addresses moved by the same offset. It owns
                    // nothing; only db is freed.
                    host_buf part{db.haddr + uint64_t(done) * lbads, db.ptr + size_t(done) * lbads, size_t(n) * lbads};
                    rc = h.rw(1, write, o.nsid, o.lba + done, n, part, lbads, &sf);
                    done += n;
                }
                if (rc)
                    status = fail_errno(cmd.c_str(), rc);
                else if (sf)
                    status = fail_status(cmd.c_str(), sf);
                else {
                    printf("%s: status %s\n", cmd.c_str(), status_text(sf).c_str());
                    // The file is written only after every part has been read, so a failed read
                    // leaves an existing file as it was.
                    if (!write && !o.file.empty() && !write_raw(o.file, db.ptr, len))
                        status = fail_errno("--file", -errno);
                    if (!write && o.file.empty()) {
                        // Without a file, check the pattern a write without a file leaves.
                        size_t bad = 0;
                        for (size_t i = 0; i < len; i++)
                            bad += db.ptr[i] != static_cast<uint8_t>((o.lba * lbads + i) * 13 + 7);
                        printf("pattern: %s (%zu of %zu bytes differ)\n", bad ? "mismatch" : "ok", bad, len);
                        // A mismatch gives exit code 2 although the commands themselves succeeded.
                        if (bad)
                            status = 2;
                    }
                }
                fn->free(db);
            }
            h.delete_io_queues();
        }
    } else { // bench
        uint64_t nsze = 0;
        uint32_t lbads = 0;
        rc = lba_size_of(h, o.nsid, &nsze, &lbads);
        // The queues are created with one entry more than this, as an NVMe queue counts as full
        // with one slot still empty: --qd 32 needs 33 entries.
        uint32_t qdepth = o.qd;
        if (rc)
            status = rc > 0 ? fail_status("identify-ns", static_cast<uint16_t>(rc)) : fail_errno("identify-ns", rc);
        else if (o.bs % lbads || o.bs / lbads > nsze) {
            // With 512-byte blocks, 4096 passes as 8 blocks and 1000 is refused. Refusing sizes
            // above the namespace also keeps span below at 1 or more, as the modulo needs. The
            // wrong option shows only now because the block size comes from the controller.
            kestcli::usage_error("--bs " + std::to_string(o.bs) + " is no multiple of the " + std::to_string(lbads) +
                                 "-byte block or exceeds the namespace");
            status = usage();
        } else if ((rc = h.create_io_queues(static_cast<uint16_t>(o.queues), static_cast<uint16_t>(qdepth + 1))) != 0)
            status = rc > 0 ? fail_status("create IO queues", static_cast<uint16_t>(rc))
                            : fail_errno("create IO queues", rc);
        else {
            bool write = o.rw == "write" || o.rw == "randwrite";
            bool rnd = o.rw == "randread" || o.rw == "randwrite";
            uint32_t blocks = o.bs / lbads;
            // Counts the whole IO-sized places in the namespace, so positions are multiples of the
            // IO size and stay inside: 1000 blocks at 8 per IO give 125. Blocks behind the last
            // whole place are not used.
            uint64_t span = nsze / blocks;
            // The fixed seed makes the sequence of random positions the same in each run.
            std::mt19937_64 rng(42);
            // seq is shared by all queues, so a sequential run is one stream spread over them,
            // starting again at 0 after span IOs.
            uint64_t seq = 0, done = 0, errors = 0;
            std::vector<uint32_t> lat_us;
            // Room for 1048576 samples up front keeps reallocation out of the completion path
            // until then.
            lat_us.reserve(1 << 20);
            // Taken from the host object rather than from --queues, since a controller may grant
            // fewer queues than requested.
            uint16_t nq = h.io_queue_count();
            std::vector<host_buf> bufs(size_t(nq) * qdepth);
            bool ok = true;
            for (auto &b : bufs)
                ok = ok && fn->alloc(o.bs, 4096, b) == 0;
            auto t0 = std::chrono::steady_clock::now();
            auto tend = t0 + std::chrono::seconds(o.seconds);
            // If a buffer could not be allocated, no IO is issued; the drain loop then ends in its
            // first round and ok makes the exit code 2.
            bool stop = !ok;
            // A std::function because the completion callback calls it again. A finished IO starts
            // the next on the same queue with the same buffer, which holds the queue depth
            // constant and gives each buffer one IO at a time.
            std::function<void(uint16_t, size_t)> issue = [&](uint16_t q, size_t bi) {
                uint64_t lba = (rnd ? rng() % span : (seq++ % span)) * blocks;
                nvme_sqe c{};
                c.opc = write ? nvme_cmd_write : nvme_cmd_read;
                c.nsid = o.nsid;
                c.cdw10 = static_cast<uint32_t>(lba);
                c.cdw11 = static_cast<uint32_t>(lba >> 32);
                // The block count field is zero-based: 8 blocks are written as 7.
                c.cdw12 = blocks - 1;
                // Takes the additional buffers that map_data needs to describe the data. They are
                // moved into submit together with the command because this call returns before the
                // IO completes.
                std::vector<host_buf> extra;
                h.map_data(c, bufs[bi], o.bs, {}, extra);
                auto start = std::chrono::steady_clock::now();
                // q, bi and start are captured by value since they belong to a call that has ended
                // when the completion arrives. The references are to the bench's own variables,
                // which outlive the polling loop.
                h.submit(q, c, [&, q, bi, start](const nvme_cqe &e) {
                    auto now = std::chrono::steady_clock::now();
                    lat_us.push_back(static_cast<uint32_t>(
                        std::chrono::duration_cast<std::chrono::microseconds>(now - start).count()));
                    // A failed IO counts as done and has its latency recorded too; errors is the
                    // part of done that failed.
                    done++;
                    errors += e.sf() != 0;
                    // Once the time is up nothing replaces a finished IO, so the queues run empty
                    // and the polling loop can end.
                    if (now < tend)
                        issue(q, bi);
                }, std::move(extra));
            };
            // Fills each queue to its depth, after which the callbacks keep it full. Every slot
            // has its own buffer: with depth 4, queue 2 and d 3 use index 7.
            if (!stop)
                for (uint16_t q = 1; q <= nq; q++)
                    for (uint32_t d = 0; d < qdepth; d++)
                        issue(q, size_t(q - 1) * qdepth + d);
            // The IOs still out after the run get the command timeout; a fatal status ends the run at once.
            auto hard_end = tend + std::chrono::milliseconds(h.command_timeout());
            int lost = 0;
            // Completions are handled inside poll on this thread, so the counters need no lock.
            // The fatal status is checked in one round of 1024, the first included, to keep
            // register reads out of most rounds.
            for (uint32_t spins = 0;; spins++) {
                uint32_t busy = 0;
                for (uint16_t q = 1; q <= nq; q++) {
                    h.poll(q);
                    busy += h.outstanding(q);
                }
                if (!busy)
                    break;
                if (spins % 1024 == 0 && (lost = h.check_fatal()) != 0)
                    break;
                if (std::chrono::steady_clock::now() > hard_end) {
                    h.set_lost(lost = err_timeout);
                    break;
                }
            }
            // Measured to the end of the drain and not taken from --seconds, because done includes
            // the IOs that finished after the run time.
            double secs =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            kestcli::print_bench(o.rw, o.bs, qdepth, nq, secs, done, errors, lat_us, o.json);
            if (errors || !ok)
                status = 2;
            // Comes after the check of errors, so a lost controller gets its message even if some
            // IOs had failed already. The figures up to the loss have been printed by then.
            if (lost) {
                status = fail_errno("bench", lost);
            } else {
                // Buffers of IOs still out would be written by the controller after their release.
                for (auto &b : bufs)
                    fn->free(b);
            }
            h.delete_io_queues();
        }
    }
    fn->free(idb);
    if (!o.keep) {
        if ((rc = h.shutdown()) != 0 && !status)
            status = fail_wait(h, "shutdown", rc);
        h.disable();
    }
    return status;
}

} // namespace

// Exit codes are 0 for success, 1 for a wrong command line and 2 for a failure while running.
int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    std::string c = argv[1];
    if (c == "list") {
        if (argc == 2)
            return cmd_list();
        kestcli::usage_error("list takes no arguments: '" + std::string(argv[2]) + "'");
        return usage();
    }
    // Returns directly because cmd_nvme prints the usage itself; passing its 1 through the last
    // line would print it twice.
    if (c == "nvme")
        return cmd_nvme(argc, argv);
    // Starts as 1 so that an unknown command ends in the usage text. The three handlers below
    // return 1 for the same purpose, and the last line prints the usage once for all of them.
    int rc = 1;
    if (c == "vblk")
        rc = kestcli::cmd_vblk(argc, argv);
    else if (c == "vfs")
        rc = kestcli::cmd_vfs(argc, argv);
    else if (c == "func")
        rc = kestcli::cmd_func(argc, argv);
    else
        kestcli::usage_error("unknown command '" + c + "'");
    return rc == 1 ? usage() : rc;
}
