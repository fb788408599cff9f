// malloc: a zeroed memory disk; null: reads leave the buffer alone, writes are dropped.
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bdev_modules.h"

void bdev_copy_iovs(struct spdk_bdev_io *io, uint8_t *base, bool to_iovs)
{
    uint8_t *p = base + io->offset_blocks * io->bdev->blocklen;
    uint64_t left = io->num_blocks * io->bdev->blocklen;
    for (int i = 0; i < io->iovcnt && left; i++) {
        size_t n = io->iovs[i].iov_len < left ? io->iovs[i].iov_len : left;
        if (to_iovs)
            memcpy(io->iovs[i].iov_base, p, n);
        else
            memcpy(p, io->iovs[i].iov_base, n);
        p += n;
        left -= n;
    }
}

namespace {

struct malloc_disk {
    struct spdk_bdev bdev;
    uint8_t *data;
    size_t len;
};

void malloc_destruct(void *ctx)
{
    auto *d = static_cast<malloc_disk *>(ctx);
    munmap(d->data, d->len);
    free(d);
}

void malloc_submit(struct spdk_io_channel *, struct spdk_bdev_io *io)
{
    auto *d = static_cast<malloc_disk *>(io->bdev->ctxt);
    switch (io->type) {
    case SPDK_BDEV_IO_TYPE_READ:
        bdev_copy_iovs(io, d->data, true);
        break;
    case SPDK_BDEV_IO_TYPE_WRITE:
        bdev_copy_iovs(io, d->data, false);
        break;
    case SPDK_BDEV_IO_TYPE_FLUSH:
        break;
    default:
        spdk_bdev_io_complete(io, SPDK_BDEV_IO_STATUS_FAILED);
        return;
    }
    spdk_bdev_io_complete(io, SPDK_BDEV_IO_STATUS_SUCCESS);
}

bool malloc_io_type_supported(void *, enum spdk_bdev_io_type t)
{
    switch (t) {
    case SPDK_BDEV_IO_TYPE_READ:
    case SPDK_BDEV_IO_TYPE_WRITE:
    case SPDK_BDEV_IO_TYPE_UNMAP:
    case SPDK_BDEV_IO_TYPE_WRITE_ZEROES:
    case SPDK_BDEV_IO_TYPE_FLUSH:
    case SPDK_BDEV_IO_TYPE_RESET:
        return true;
    default:
        return false;
    }
}

const spdk_bdev_fn_table malloc_fn_table = {
    .destruct = malloc_destruct,
    .submit_request = malloc_submit,
    .io_type_supported = malloc_io_type_supported,
};

struct null_disk {
    struct spdk_bdev bdev;
};

void null_destruct(void *ctx) { free(ctx); }

void null_submit(struct spdk_io_channel *, struct spdk_bdev_io *io)
{
    spdk_bdev_io_complete(io, SPDK_BDEV_IO_STATUS_SUCCESS);
}

bool null_io_type_supported(void *, enum spdk_bdev_io_type t)
{
    return t == SPDK_BDEV_IO_TYPE_READ || t == SPDK_BDEV_IO_TYPE_WRITE || t == SPDK_BDEV_IO_TYPE_WRITE_ZEROES ||
           t == SPDK_BDEV_IO_TYPE_FLUSH || t == SPDK_BDEV_IO_TYPE_RESET;
}

const spdk_bdev_fn_table null_fn_table = {
    .destruct = null_destruct,
    .submit_request = null_submit,
    .io_type_supported = null_io_type_supported,
};

// The most memory this process can be given: the machine's memory and swap, within the process's limits.
uint64_t obtainable_memory()
{
    struct sysinfo si;
    uint64_t most = UINT64_MAX;
    if (sysinfo(&si) == 0)
        most = ((uint64_t)si.totalram + si.totalswap) * si.mem_unit;
    for (int res : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit rl;
        if (getrlimit(res, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
            most = std::min<uint64_t>(most, rl.rlim_cur);
    }
    return most;
}

// MemAvailable of /proc/meminfo: what can be made resident without swapping.
uint64_t available_memory()
{
    FILE *f = fopen("/proc/meminfo", "re");
    if (!f)
        return UINT64_MAX;
    char line[128];
    unsigned long long kib = 0;
    bool found = false;
    while (!found && fgets(line, sizeof line, f))
        found = sscanf(line, "MemAvailable: %llu kB", &kib) == 1;
    fclose(f);
    return found ? (uint64_t)kib << 10 : UINT64_MAX;
}

int register_named(struct spdk_bdev *b, const char *name)
{
    if (!*name)
        return -EINVAL;
    b->name = strdup(name);
    if (!b->name)
        return -ENOMEM;
    int rc = spdk_bdev_register(b);
    if (rc) {
        free(b->name);
        b->name = nullptr;
    }
    return rc;
}

} // namespace

int bdev_malloc_create(const char *name, const struct spdk_uuid *uuid, uint64_t num_blocks, uint32_t block_size,
                       struct spdk_bdev **created)
{
    if (num_blocks == 0 || block_size == 0 || block_size % 512)
        return -EINVAL;
    if (num_blocks > SIZE_MAX / block_size)
        return -EINVAL;
    // The mapping would be accepted without backing, and its first writes would fail at random later.
    if (num_blocks * block_size > obtainable_memory())
        return -ENOMEM;
    // The disk is made resident below: more than the machine has available would push it into swap or the
    // OOM killer.
    if (num_blocks * block_size > available_memory())
        return -ENOMEM;
    auto *d = static_cast<malloc_disk *>(calloc(1, sizeof(malloc_disk)));
    if (!d)
        return -ENOMEM;
    d->len = num_blocks * block_size;
    // Zeroed, touched memory as SPDK's DMA allocation gives: every page present and writable from the start,
    // so reads of unwritten blocks copy real memory (not the shared zero page) and no first write faults on
    // the poller. A disk the machine cannot back is refused here, not discovered at the first write.
    void *p = mmap(nullptr, d->len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        free(d);
        return -ENOMEM;
    }
    madvise(p, d->len, MADV_HUGEPAGE); // best effort: fewer TLB misses
    if (madvise(p, d->len, MADV_POPULATE_WRITE) != 0) {
        if (errno != EINVAL) {
            munmap(p, d->len);
            free(d);
            return -ENOMEM;
        }
        long psz = sysconf(_SC_PAGESIZE); // a kernel without populate: touch each page
        for (size_t off = 0; off < d->len; off += (size_t)psz)
            static_cast<volatile uint8_t *>(p)[off] = 0;
    }
    d->data = static_cast<uint8_t *>(p);
    spdk_bdev *b = &d->bdev;
    b->product_name = "Malloc disk";
    b->module_name = "malloc";
    b->blocklen = block_size;
    b->blockcnt = num_blocks;
    b->required_alignment = 1;
    b->write_cache = true;
    if (uuid)
        spdk_uuid_copy(&b->uuid, uuid);
    else
        spdk_uuid_generate(&b->uuid);
    b->ctxt = d;
    b->fn_table = &malloc_fn_table;
    int rc;
    if (name) {
        rc = register_named(b, name);
    } else {
        rc = -EEXIST;
        for (int i = 0; rc == -EEXIST && i < 1 << 20; i++) {
            char n[32];
            snprintf(n, sizeof n, "Malloc%d", i);
            rc = register_named(b, n);
        }
    }
    if (rc) {
        munmap(d->data, d->len);
        free(d);
        return rc;
    }
    *created = b;
    return 0;
}

int bdev_null_create(const char *name, const struct spdk_uuid *uuid, uint64_t num_blocks, uint32_t block_size,
                     uint32_t md_size, int dif_type, bool, struct spdk_bdev **created)
{
    if (!name || num_blocks == 0 || block_size < md_size)
        return -EINVAL;
    uint32_t data_size = block_size - md_size;
    if (data_size == 0 || data_size % 512)
        return -EINVAL;
    if (num_blocks > UINT64_MAX / block_size)
        return -EINVAL; // the size in bytes does not fit 64 bits
    if (dif_type < 0 || dif_type > 3 || (dif_type && md_size == 0))
        return -EINVAL;
    auto *d = static_cast<null_disk *>(calloc(1, sizeof(null_disk)));
    if (!d)
        return -ENOMEM;
    spdk_bdev *b = &d->bdev;
    b->product_name = "Null disk";
    b->module_name = "null";
    b->blocklen = block_size;
    b->blockcnt = num_blocks;
    b->md_len = md_size;
    b->md_interleave = md_size != 0;
    b->dif_type = dif_type;
    b->required_alignment = 1;
    if (uuid)
        spdk_uuid_copy(&b->uuid, uuid);
    else
        spdk_uuid_generate(&b->uuid);
    b->ctxt = d;
    b->fn_table = &null_fn_table;
    int rc = register_named(b, name);
    if (rc) {
        free(d);
        return rc;
    }
    *created = b;
    return 0;
}
