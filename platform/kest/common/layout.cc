/*
 * Creates, checks and maps the file behind each simulated function, and translates host addresses
 * into its memory window. map_function and map_existing both go through map_common, which holds an
 * flock while it checks the header or writes a new one, so processes opening one file at the same
 * time agree on its contents. Inside a process map_shared hands out one counted mapping per file,
 * and unmap_function gives that reference back and closes the descriptor. write_identity stores
 * the magic last, and header_valid looks at it first.
 */
#include "platform/kest/common/layout.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <nvme/types.h>

#include "platform/kest/common/simlog.h"

namespace kestsim {

const char *kind_file_name(fn_kind k)
{
    switch (k) {
    case fn_kind::nvme:
        return "nvme";
    case fn_kind::vblk:
        return "vblk";
    case fn_kind::vfs:
        return "vfs";
    }
    // Reached for a value outside the enum, such as one cast from the kind word of a file.
    return "unknown";
}

const char *kind_name(fn_kind k)
{
    switch (k) {
    case fn_kind::nvme:
        return "nvme";
    case fn_kind::vblk:
        return "virtio_blk";
    case fn_kind::vfs:
        return "virtio_fs";
    }
    return "unknown";
}

std::string sim_dir()
{
    // An empty variable counts as unset. It is read again on each call, so a change shows in the
    // next path built.
    const char *d = getenv("KEST_SIM_DIR");
    return d && *d ? d : "/dev/shm/kestsim";
}

std::string fn_file_name(fn_kind k, uint32_t pf, bool is_vf, uint32_t vf)
{
    std::string s = std::string(kind_file_name(k)) + "-pf" + std::to_string(pf);
    if (is_vf)
        s += "-vf" + std::to_string(vf);
    return s;
}

std::string fn_path(const std::string &manager, fn_kind k, uint32_t pf, bool is_vf, uint32_t vf)
{
    return sim_dir() + "/" + manager + "/" + fn_file_name(k, pf, is_vf, vf);
}

uint8_t *mapping::host_ptr(uint64_t haddr, uint64_t len) const
{
    const fn_header *h = hdr();
    if (haddr == 0 || len == 0 || haddr < h->mem_base)
        return nullptr;
    uint64_t off = haddr - h->mem_base;
    // The first test keeps the subtraction from underflowing, and comparing len with the room left
    // avoids off + len, which could wrap. With base 0x100000000 and 256 MiB, address 0x10FFFF000
    // has 0x1000 bytes left: len 0x1000 passes, 0x1001 does not.
    if (off >= h->mem_size || len > h->mem_size - off)
        return nullptr;
    return mem() + off;
}

namespace {

// One mapping per file and process: a host and the service in one process (tests) then touch the same
// addresses, so their atomics order each other for the sanitizers too.
struct shared_map {
    uint8_t *base;
    size_t size;
    // Successful map_shared calls not yet matched by unmap_shared; the mapping goes away at 0.
    int refs;
};
std::mutex g_maps_mu;
std::map<std::pair<dev_t, ino_t>, shared_map> &maps()
{
    // Allocated once and not destroyed, so an unmap from a static destructor at exit still finds
    // the map.
    static auto *m = new std::map<std::pair<dev_t, ino_t>, shared_map>;
    return *m;
}

void *map_shared(int fd, size_t size)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return MAP_FAILED;
    std::lock_guard<std::mutex> lk(g_maps_mu);
    // Device and inode identify the file itself, so two paths to it share one entry.
    auto key = std::make_pair(st.st_dev, st.st_ino);
    auto it = maps().find(key);
    if (it != maps().end() && it->second.size == size) {
        it->second.refs++;
        return it->second.base;
    }
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // If the file is already registered with another size, the new mapping stays unregistered and
    // is not counted; unmap_shared then finds no entry and unmaps it directly.
    if (p != MAP_FAILED && it == maps().end())
        maps()[key] = shared_map{static_cast<uint8_t *>(p), size, 1};
    return p;
}

void unmap_shared(void *p, size_t size)
{
    std::lock_guard<std::mutex> lk(g_maps_mu);
    for (auto it = maps().begin(); it != maps().end(); ++it)
        if (it->second.base == p && it->second.size == size) {
            if (--it->second.refs == 0) {
                munmap(p, size);
                maps().erase(it);
            }
            return;
        }
    munmap(p, size);
}

int mkdir_p(const std::string &dir)
{
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // The search starts past the current slash, so "/a/b" makes "/a" and then "/a/b". An empty
        // dir, from a file directly under the root, makes nothing.
        pos = dir.find('/', pos + 1);
        cur = dir.substr(0, pos);
        if (cur.empty())
            continue;
        // The function files map the host's memory: only their owner may reach them.
        if (mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
            return -errno;
    }
    return 0;
}

void copy_text(char *dst, size_t n, const std::string &s)
{
    // Clears the whole field and copies at most n - 1 bytes, so the text is cut if needed but
    // stays terminated. n must be at least 1.
    memset(dst, 0, n);
    memcpy(dst, s.data(), s.size() < n - 1 ? s.size() : n - 1);
}

bool header_valid(const fn_header *h, size_t file_size)
{
    // The acquire load of the magic comes first, so the other fields are read only once it is
    // there. Only layout and size are compared, not the identity.
    return load(h->magic) == file_magic && h->version == layout_version && h->header_size == sizeof(fn_header) &&
           h->file_size == file_size && h->mem_off == mem_off && h->bar_off == bar_off;
}

void write_identity(const mapping &m, const fn_identity &id, uint64_t size)
{
    // Expects a freshly truncated file: words not set here, such as the doorbells, the epoch and
    // the pids, rely on reading as zero.
    fn_header *h = m.hdr();
    h->version = layout_version;
    h->header_size = sizeof(fn_header);
    h->file_size = size;
    h->irq_off = irq_off;
    h->irq_size = irq_size;
    h->bar_off = bar_off;
    h->bar_size = bar_size;
    h->mem_off = mem_off;
    h->mem_size = id.mem_size;
    h->mem_base = id.mem_base;
    h->kind = static_cast<uint32_t>(id.kind);
    h->is_vf = id.is_vf;
    h->pf_index = id.pf_index;
    h->vf_index = id.vf_index;
    copy_text(h->manager, sizeof(h->manager), id.manager);
    copy_text(h->bdf, sizeof(h->bdf), id.bdf);
    copy_text(h->vuid, sizeof(h->vuid), id.vuid);
    h->vendor_id = id.vendor_id;
    h->device_id = id.device_id;
    h->subsys_vendor_id = id.subsys_vendor_id;
    h->subsys_id = id.subsys_id;
    h->class_code = id.class_code;
    h->revision_id = id.revision_id;
    h->num_msix = id.num_msix;
    h->total_vfs = id.total_vfs;
    h->db_base = nvme_db_base;
    h->max_queues = max_queues;
    memcpy(h->init_regs, id.init_regs, sizeof(h->init_regs));
    store(h->plugged, 1u);
    store(h->hot_plugged, id.hot_plugged ? 1u : 0u);
    store(h->enabled, 1u);
    store(h->num_vfs, static_cast<uint32_t>(id.num_vfs));
    if (id.kind == fn_kind::nvme) {
        store(m.reg64(NVME_REG_CAP), id.cap);
        store(m.reg32(NVME_REG_VS), id.vs);
    }
    store(h->magic, file_magic);
}

} // namespace

static int map_common(const std::string &path, const fn_identity *id, mapping &out)
{
    size_t slash = path.rfind('/');
    if (id && slash != std::string::npos) {
        int rc = mkdir_p(path.substr(0, slash));
        if (rc)
            return rc;
    }
    int fd = open(path.c_str(), id ? O_RDWR | O_CREAT | O_CLOEXEC : O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return -errno;
    // Covers both the check and the creation. Without it a second process could see a file that is
    // still being built, take it for invalid and truncate it.
    if (flock(fd, LOCK_EX) != 0) {
        int rc = -errno;
        close(fd);
        return rc;
    }
    struct stat st;
    int rc = 0;
    if (fstat(fd, &st) != 0) {
        rc = -errno;
        goto fail;
    }
    {
        size_t want = id ? mem_off + id->mem_size : static_cast<size_t>(st.st_size);
        bool valid = false;
        // A new, empty file fails this test and goes on to creation. With id, a different mem_size
        // also means a new file, while a valid file of the same size is kept with the identity it
        // already has.
        if (static_cast<size_t>(st.st_size) == want && want > mem_off) {
            void *p = map_shared(fd, want);
            if (p == MAP_FAILED) {
                rc = -errno;
                goto fail;
            }
            valid = header_valid(static_cast<fn_header *>(p), want);
            if (valid) {
                // The descriptor now belongs to out, and unmap_function closes it. The failure
                // paths close it here and leave out alone.
                out.fd = fd;
                out.base = static_cast<uint8_t *>(p);
                out.size = want;
            } else {
                unmap_shared(p, want);
            }
        }
        if (!valid) {
            if (!id) {
                // A file that is too short or has a bad header is reported like a missing one.
                rc = -ENOENT;
                goto fail;
            }
            if (st.st_size != 0)
                simlog::warn("re-creating simulated function file %s", path.c_str());
            // A file left by an older run may be readable by others; a new function is the owner's alone.
            (void)fchmod(fd, 0600);
            // Cutting to 0 first drops the old contents, so the regrown file reads as zeroes
            // throughout.
            if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(want)) != 0) {
                rc = -errno;
                goto fail;
            }
            void *p = map_shared(fd, want);
            if (p == MAP_FAILED) {
                rc = -errno;
                goto fail;
            }
            out.fd = fd;
            out.base = static_cast<uint8_t *>(p);
            out.size = want;
            write_identity(out, *id, want);
        }
    }
    flock(fd, LOCK_UN);
    return 0;
fail:
    flock(fd, LOCK_UN);
    close(fd);
    return rc;
}

int map_function(const std::string &path, const fn_identity *id, mapping &out)
{
    return map_common(path, id, out);
}

int map_existing(const std::string &path, mapping &out)
{
    return map_common(path, nullptr, out);
}

void unmap_function(mapping &m)
{
    if (m.base)
        unmap_shared(m.base, m.size);
    if (m.fd >= 0)
        close(m.fd);
    // Makes a second call harmless. Copies of m still hold the old pointer and descriptor and must
    // not be used.
    m = mapping{};
}

void reset_nvme_regs(const mapping &m, bool full)
{
    // The epoch moves first: a service that then loads a zeroed doorbell also sees the new epoch, and
    // never takes the zeroes for a wrapped ring.
    fetch_add(m.hdr()->reset_epoch, 1u);
    // Without full only the doorbells are cleared. CAP and VS keep their values either way, as
    // they describe the controller and are written only at creation.
    if (full) {
        for (uint32_t off : {NVME_REG_INTMS, NVME_REG_INTMC, NVME_REG_CC, NVME_REG_CSTS, NVME_REG_NSSR, NVME_REG_AQA})
            store(m.reg32(off), 0u);
        store(m.reg64(NVME_REG_ASQ), uint64_t{0});
        store(m.reg64(NVME_REG_ACQ), uint64_t{0});
    }
    for (uint32_t q = 0; q < max_queues; q++) {
        store(m.sq_tail_db(q), 0u);
        store(m.cq_head_db(q), 0u);
    }
}

} // namespace kestsim
