// aio: a file or block device read and written through Linux AIO, completions reaped by a poller per thread.
#include <fcntl.h>
#include <libaio.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstddef>
#include <cstring>

#include "bdev_modules.h"
#include "spdk/json.h"
#include "spdk/log.h"
#include "spdk/thread.h"

namespace {

// Exposes a file or block device as a block device whose reads and writes go through kernel AIO.
// Creation opens and sizes the file, registers the embedded io_device address and then the bdev.
// Each channel owns an AIO context and a poller: aio_submit queues one iocb and raises inflight,
// and aio_poll collects the event, lowers the count and completes the IO. Flushes and refused
// requests complete inside aio_submit without touching that count. Teardown runs through the
// io_device unregistration, whose callback closes the descriptor and frees the disk.
constexpr int AIO_QUEUE_DEPTH = 512;

struct aio_disk {
    struct spdk_bdev bdev;
    char *filename;
    int fd;
    uint8_t io_device; // the module's channels hang off this; the bdev itself is the layer's io_device
};

aio_disk *disk_of_io_device(void *io_device)
{
    // Steps back from the member's address to the enclosing disk, so the pointer must be the
    // io_device field of an aio_disk.
    return reinterpret_cast<aio_disk *>(static_cast<uint8_t *>(io_device) - offsetof(aio_disk, io_device));
}

struct aio_channel {
    io_context_t ctx;
    struct spdk_poller *poller;
    uint32_t inflight;
};

// The iocb is built inside the IO's own driver_ctx, so submitting needs no allocation.
static_assert(sizeof(struct iocb) <= sizeof(((spdk_bdev_io *)nullptr)->driver_ctx), "iocb fits the IO");

int aio_poll(void *arg)
{
    auto *ch = static_cast<aio_channel *>(arg);
    // With nothing in flight, the system call is skipped.
    if (!ch->inflight)
        return SPDK_POLLER_IDLE;
    struct io_event events[64];
    struct timespec zero = {0, 0};
    // A minimum of 0 and a zero timeout make this return at once; events beyond 64 wait for the
    // next poll.
    int n = io_getevents(ch->ctx, 0, 64, events, &zero);
    if (n <= 0)
        return SPDK_POLLER_IDLE;
    for (int i = 0; i < n; i++) {
        auto *io = static_cast<spdk_bdev_io *>(events[i].data);
        ch->inflight--;
        uint64_t want = io->num_blocks * io->bdev->blocklen;
        // A failure arrives as a negative errno in an unsigned field, hence the signed cast. A
        // short transfer fails too: 8 blocks of 512 need 4096, so a result of 2048 is an error.
        bool ok = (long)events[i].res >= 0 && (uint64_t)events[i].res == want;
        spdk_bdev_io_complete(io, ok ? SPDK_BDEV_IO_STATUS_SUCCESS : SPDK_BDEV_IO_STATUS_FAILED);
    }
    return SPDK_POLLER_BUSY;
}

int aio_channel_create(void *, void *ctx_buf)
{
    auto *ch = static_cast<aio_channel *>(ctx_buf);
    // io_setup requires the context to be zero on entry.
    memset(ch, 0, sizeof(*ch));
    if (io_setup(AIO_QUEUE_DEPTH, &ch->ctx) != 0)
        return -ENOMEM;
    ch->poller = spdk_poller_register(aio_poll, ch, 0);
    if (!ch->poller) {
        io_destroy(ch->ctx);
        return -ENOMEM;
    }
    return 0;
}

void aio_channel_destroy(void *, void *ctx_buf)
{
    auto *ch = static_cast<aio_channel *>(ctx_buf);
    // The poller goes first because aio_poll uses the context destroyed next.
    spdk_poller_unregister(&ch->poller);
    io_destroy(ch->ctx);
}

struct spdk_io_channel *aio_get_io_channel(void *ctx)
{
    return spdk_get_io_channel(&static_cast<aio_disk *>(ctx)->io_device);
}

void aio_submit(struct spdk_io_channel *module_ch, struct spdk_bdev_io *io)
{
    auto *d = static_cast<aio_disk *>(io->bdev->ctxt);
    auto *ch = static_cast<aio_channel *>(spdk_io_channel_get_ctx(module_ch));
    if (io->type == SPDK_BDEV_IO_TYPE_FLUSH) {
        // fdatasync runs synchronously, holding the calling thread until it returns.
        spdk_bdev_io_complete(io, fdatasync(d->fd) == 0 ? SPDK_BDEV_IO_STATUS_SUCCESS : SPDK_BDEV_IO_STATUS_FAILED);
        return;
    }
    if (io->type != SPDK_BDEV_IO_TYPE_READ && io->type != SPDK_BDEV_IO_TYPE_WRITE) {
        spdk_bdev_io_complete(io, SPDK_BDEV_IO_STATUS_FAILED);
        return;
    }
    auto *cb = reinterpret_cast<struct iocb *>(io->driver_ctx);
    off_t off = (off_t)(io->offset_blocks * io->bdev->blocklen);
    if (io->type == SPDK_BDEV_IO_TYPE_READ)
        io_prep_preadv(cb, d->fd, io->iovs, io->iovcnt, off);
    else
        io_prep_pwritev(cb, d->fd, io->iovs, io->iovcnt, off);
    // Must follow the prep call, which clears the whole iocb; aio_poll finds the IO again through
    // this pointer.
    cb->data = io;
    struct iocb *list[1] = {cb};
    int rc = io_submit(ch->ctx, 1, list);
    // io_submit returns how many iocbs it accepted. If this one was not, no event will come for
    // it, so it is completed here and not counted.
    if (rc != 1) {
        spdk_bdev_io_complete(io, SPDK_BDEV_IO_STATUS_FAILED);
        return;
    }
    ch->inflight++;
}

void aio_unregistered(void *io_device)
{
    aio_disk *d = disk_of_io_device(io_device);
    close(d->fd);
    free(d->filename);
    free(d);
}

void aio_destruct(void *ctx) { spdk_io_device_unregister(&static_cast<aio_disk *>(ctx)->io_device, aio_unregistered); }

bool aio_io_type_supported(void *, enum spdk_bdev_io_type t)
{
    return t == SPDK_BDEV_IO_TYPE_READ || t == SPDK_BDEV_IO_TYPE_WRITE || t == SPDK_BDEV_IO_TYPE_FLUSH ||
           t == SPDK_BDEV_IO_TYPE_RESET;
}

void aio_dump_info_json(void *ctx, struct spdk_json_write_ctx *w)
{
    auto *d = static_cast<aio_disk *>(ctx);
    spdk_json_write_named_object_begin(w, "aio");
    spdk_json_write_named_string(w, "filename", d->filename);
    spdk_json_write_object_end(w);
}

const spdk_bdev_fn_table aio_fn_table = {
    .destruct = aio_destruct,
    .submit_request = aio_submit,
    .io_type_supported = aio_io_type_supported,
    .get_io_channel = aio_get_io_channel,
    .dump_info_json = aio_dump_info_json,
};

int file_size(int fd, uint64_t *size, uint32_t *detected_block)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -errno;
    *detected_block = 512;
    if (S_ISBLK(st.st_mode)) {
        uint64_t bytes;
        if (ioctl(fd, BLKGETSIZE64, &bytes) != 0)
            return -errno;
        int ssz;
        // If the sector size cannot be read, the 512 default stands.
        if (ioctl(fd, BLKSSZGET, &ssz) == 0 && ssz > 0)
            *detected_block = (uint32_t)ssz;
        *size = bytes;
        return 0;
    }
    if (!S_ISREG(st.st_mode))
        return -EINVAL;
    *size = (uint64_t)st.st_size;
    return 0;
}

} // namespace

int bdev_aio_create(const char *name, const char *filename, uint32_t block_size, struct spdk_bdev **created)
{
    if (!name || !filename)
        return -EINVAL;
    // Zero means use the detected size. Otherwise a power of two from 512 up is needed: 4096 &
    // 4095 is 0, while 1536 & 1535 is 1024 and is refused.
    if (block_size && (block_size < 512 || (block_size & (block_size - 1))))
        return -EINVAL;
    int fd = open(filename, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    uint64_t size;
    uint32_t detected;
    int rc = file_size(fd, &size, &detected);
    if (rc) {
        close(fd);
        return rc;
    }
    if (block_size == 0)
        block_size = detected;
    // Blocks smaller than the device's sector are refused, as is a file too small for one block.
    if (block_size < detected || size / block_size == 0) {
        close(fd);
        return -EINVAL;
    }
    auto *d = static_cast<aio_disk *>(calloc(1, sizeof(aio_disk)));
    // calloc leaves filename null, so the cleanup can free it whichever allocation failed.
    if (!d || !(d->filename = strdup(filename)) || !(d->bdev.name = strdup(name))) {
        if (d) {
            free(d->filename);
            free(d);
        }
        close(fd);
        return -ENOMEM;
    }
    d->fd = fd;
    spdk_bdev *b = &d->bdev;
    b->product_name = "AIO disk";
    b->module_name = "aio";
    b->blocklen = block_size;
    // A partial last block is left out: 10000 bytes at 4096 give 2 blocks.
    b->blockcnt = size / block_size;
    b->required_alignment = 1;
    b->write_cache = true;
    spdk_uuid_generate(&b->uuid);
    b->ctxt = d;
    b->fn_table = &aio_fn_table;
    spdk_io_device_register(&d->io_device, aio_channel_create, aio_channel_destroy, sizeof(aio_channel), name);
    rc = spdk_bdev_register(b);
    if (rc) {
        // Freed before unregistering, since aio_unregistered frees the structure holding this
        // pointer; it also closes the descriptor.
        free(b->name);
        // Nothing holds a channel yet; the unregistration completes on its own.
        spdk_io_device_unregister(&d->io_device, aio_unregistered);
        return rc;
    }
    *created = b;
    return 0;
}

// Measures the already open descriptor again and reports the new block count; the block size
// chosen at creation stays.
int bdev_aio_rescan(struct spdk_bdev *bdev)
{
    auto *d = static_cast<aio_disk *>(bdev->ctxt);
    uint64_t size;
    uint32_t detected;
    int rc = file_size(d->fd, &size, &detected);
    if (rc)
        return rc;
    return spdk_bdev_notify_blockcnt_change(bdev, size / bdev->blocklen);
}
