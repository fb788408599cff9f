// Host-side probe of the service tests: what a host sees of a function, decoded with third parties' definitions
// (libnvme's register helpers, the Linux virtio headers), and the host's answers (unplug acknowledgement, VF
// count). Prints one JSON object; exit status 0, or 2 when the function cannot be opened or the action fails.
#include <linux/virtio_blk.h>
#include <linux/virtio_config.h>
#include <linux/virtio_ids.h>
#include <nvme/types.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/kest/host/host.h"
#include "platform/kest/host/virtio_host.h"

namespace {

using kesthost::function;
using kesthost::kind;

// Prints the fields without braces, because each caller opens the object, ends its own fields with
// a comma and a space, and closes the object afterwards. A caller that left out the trailing comma
// would produce invalid JSON.
void print_identity(const kestsim::fn_header &h)
{
    printf("\"device_id\": %u, \"vendor_id\": %u, \"subsys_id\": %u, \"subsys_vendor_id\": %u, \"class_code\": %u, "
           "\"revision_id\": %u, \"num_msix\": %u, \"total_vfs\": %u, \"plugged\": %u, \"hot_plugged\": %u",
           h.device_id, h.vendor_id, h.subsys_id, h.subsys_vendor_id, h.class_code, h.revision_id, h.num_msix,
           h.total_vfs, kestsim::load(h.plugged), kestsim::load(h.hot_plugged));
}

int nvme_regs(const char *name)
{
    int err = 0;
    auto fn = function::open(name, kind::nvme, &err);
    if (!fn)
        return 2;
    uint64_t cap = fn->read64(NVME_REG_CAP);
    uint32_t vs = fn->read32(NVME_REG_VS);
    // The CAP fields are printed raw, as the register encodes them: MQES is zero-based, so 127
    // stands for queues of 128 entries. VS packs its three numbers, so 0x00010300 prints as 1, 3
    // and 0. CSS is a bit mask, hence the test of a single bit.
    printf("{\"mqes\": %u, \"cqr\": %u, \"to\": %u, \"css_nvm\": %s, \"mpsmin\": %u, \"mpsmax\": %u, "
           "\"dstrd\": %u, \"vs_major\": %u, \"vs_minor\": %u, \"vs_tertiary\": %u, ",
           (unsigned)NVME_CAP_MQES(cap), (unsigned)NVME_CAP_CQR(cap), (unsigned)NVME_CAP_TO(cap),
           (NVME_CAP_CSS(cap) & NVME_CAP_CSS_NVM) ? "true" : "false", (unsigned)NVME_CAP_MPSMIN(cap),
           (unsigned)NVME_CAP_MPSMAX(cap), (unsigned)NVME_CAP_DSTRD(cap), (unsigned)NVME_MAJOR(vs),
           (unsigned)NVME_MINOR(vs), (unsigned)NVME_TERTIARY(vs));
    print_identity(fn->header());
    printf("}\n");
    return 0;
}

// Any k other than "blk" is opened as virtio-fs.
int virtio_regs(const char *name, const char *k)
{
    bool blk = strcmp(k, "blk") == 0;
    int err = 0;
    auto fn = function::open(name, blk ? kind::virtio_blk : kind::virtio_fs, &err);
    if (!fn)
        return 2;
    const kestsim::fn_header &h = fn->header();
    uint64_t features;
    // All eight bytes are needed: VERSION_1, ACCESS_PLATFORM and SR_IOV are feature bits 32 and
    // up, which a 32-bit copy would lose.
    memcpy(&features, h.init_regs, sizeof(features));
    auto bit = [&](unsigned b) { return (features >> b) & 1 ? "true" : "false"; };
    // A modern virtio PCI device ID is 0x1040 plus the virtio type: block is type 2, giving
    // 0x1042, printed as 4162. The reader can compare it with the device_id that print_identity
    // adds.
    printf("{\"expected_device_id\": %u, \"access_platform\": %s, \"sr_iov\": %s, \"version_1\": %s, ",
           0x1040u + (blk ? VIRTIO_ID_BLOCK : VIRTIO_ID_FS), bit(VIRTIO_F_ACCESS_PLATFORM), bit(VIRTIO_F_SR_IOV),
           bit(VIRTIO_F_VERSION_1));
    // These low feature bits are specific to the device type, so their block names mean nothing
    // for virtio-fs.
    if (blk)
        printf("\"blk_size_max\": %s, \"blk_seg_max\": %s, \"blk_blk_size\": %s, ", bit(VIRTIO_BLK_F_SIZE_MAX),
               bit(VIRTIO_BLK_F_SEG_MAX), bit(VIRTIO_BLK_F_BLK_SIZE));
    print_identity(h);
    printf("}\n");
    return 0;
}

// Unknown names are not rejected; they fall through to virtio-fs.
kind kind_of(const char *k)
{
    return strcmp(k, "nvme") == 0 ? kind::nvme : strcmp(k, "blk") == 0 ? kind::virtio_blk : kind::virtio_fs;
}

// Waits up to ms for the service to request the unplug, then acknowledges it.
int ack_unplug(const char *name, const char *k, int ms)
{
    int err = 0;
    auto fn = function::open(name, kind_of(k), &err);
    if (!fn)
        return 2;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The state is looked at before the clock, so a request that is already up is acknowledged
    // even when ms is 0.
    while (kestsim::load(fn->header().hotplug_state) != 2) {
        if (std::chrono::steady_clock::now() > deadline) {
            printf("{\"acked\": false}\n");
            return 2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int rc = fn->ack_unplug();
    printf("{\"acked\": %s}\n", rc == 0 ? "true" : "false");
    // A refused acknowledgement ends like a time-out, with acked false and status 2; a failed open
    // also returns 2 but prints nothing.
    return rc == 0 ? 0 : 2;
}

int state(const char *name, const char *k)
{
    int err = 0;
    auto fn = function::open(name, kind_of(k), &err);
    if (!fn)
        return 2;
    const kestsim::fn_header &h = fn->header();
    // Each value is loaded on its own, so a change made meanwhile can show in one field and not
    // yet in another.
    printf("{\"hotplug_state\": %u, \"num_vfs\": %u, ", kestsim::load(h.hotplug_state), kestsim::load(h.num_vfs));
    print_identity(h);
    printf("}\n");
    return 0;
}

int set_vfs(const char *name, const char *k, int n)
{
    int err = 0;
    auto fn = function::open(name, kind_of(k), &err);
    if (!fn)
        return 2;
    int rc = fn->set_num_vfs(static_cast<uint16_t>(n));
    // The line is printed for failures too, so the caller gets the code itself besides status 2.
    printf("{\"rc\": %d}\n", rc);
    return rc == 0 ? 0 : 2;
}

// Writes and reads back a pattern on a virtio-blk function for `seconds`, tolerating pauses (a suspended
// controller); "open" is printed once the driver is live. The device is reset at the end unless keep.
int vblk_io(const char *name, int seconds, bool keep)
{
    int err = 0;
    auto fn = function::open(name, kind::virtio_blk, &err);
    if (!fn)
        return 2;
    kesthost::vblk_host host(*fn);
    if (host.open(1) != 0) {
        printf("{\"open\": false}\n");
        return 2;
    }
    printf("open\n");
    // Stdout into a pipe is normally buffered in full; without the flush a reader waiting for this
    // line would see it only at exit.
    fflush(stdout);
    kesthost::host_buf wbuf, rbuf;
    if (fn->alloc(4096, 4096, wbuf) != 0 || fn->alloc(4096, 4096, rbuf) != 0)
        return 2;
    uint64_t ios = 0, errors = 0, mismatches = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // The clock is checked only between passes, so a pass that has begun is finished even beyond
    // the end time.
    for (uint32_t i = 0; std::chrono::steady_clock::now() < end; i++) {
        // Cycles through 64 blocks of eight 512-byte sectors: pass 65 goes to sector 8. The device
        // must hold at least 256 KiB.
        uint64_t sector = (i % 64) * 8;
        // The pattern shifts with the pass: the same block is next written 64 passes later,
        // starting 448 higher, which is 192 in a byte, so data left from the previous round shows
        // as a mismatch.
        for (size_t b = 0; b < 4096; b++)
            wbuf.ptr[b] = static_cast<uint8_t>(i * 7 + b);
        // Not a success status, so a write that leaves it unfilled counts as an error.
        uint8_t st = 0xff;
        if (host.rw(0, true, sector, wbuf, 4096, &st, 30000) != 0 || st != VIRTIO_BLK_S_OK) {
            errors++;
            continue;
        }
        // Clears the previous pass's data, so the comparison rests on what this read delivers.
        memset(rbuf.ptr, 0, 4096);
        if (host.rw(0, false, sector, rbuf, 4096, &st, 30000) != 0 || st != VIRTIO_BLK_S_OK) {
            errors++;
            continue;
        }
        // Counts the write and the read together, only once both succeeded; a good write with a
        // failed read adds one error and no I/O.
        ios += 2;
        if (memcmp(wbuf.ptr, rbuf.ptr, 4096) != 0)
            mismatches++;
    }
    if (!keep)
        host.close();
    printf("{\"ios\": %lu, \"errors\": %lu, \"mismatches\": %lu}\n", (unsigned long)ios, (unsigned long)errors,
           (unsigned long)mismatches);
    // The status is 0 whatever the counters say, so the caller has to read them.
    return 0;
}

} // namespace

// Each command also requires its exact argument count, program name included; anything else prints
// the usage and returns 1, distinct from the 2 of a failed action.
int main(int argc, char **argv)
{
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "nvme-regs" && argc == 3)
        return nvme_regs(argv[2]);
    if (cmd == "virtio-regs" && argc == 4)
        return virtio_regs(argv[2], argv[3]);
    if (cmd == "ack-unplug" && argc == 5)
        return ack_unplug(argv[2], argv[3], atoi(argv[4]));
    if (cmd == "state" && argc == 4)
        return state(argv[2], argv[3]);
    if (cmd == "set-vfs" && argc == 5)
        return set_vfs(argv[2], argv[3], atoi(argv[4]));
    if (cmd == "vblk-io" && (argc == 4 || argc == 5))
        return vblk_io(argv[2], atoi(argv[3]), argc == 5 && strcmp(argv[4], "keep") == 0);
    fprintf(stderr, "usage: host_probe nvme-regs FN | virtio-regs FN blk|fs | ack-unplug FN KIND MS | state FN KIND | "
                    "set-vfs FN KIND N | vblk-io FN SECONDS [keep]\n");
    return 1;
}
