// The RDMA-domain bdev: ext IO naming a memory domain is translated through that domain towards the bdev's own
// RDMA domain (the destination context names the channel's queue pair), and the data moves by the translated
// key through the adapter's DMA queue of the channel; completions come from the channel's poller, on the
// submitting thread. Everything the adapter checks (keys, windows, ordering, faults) applies.
#include "spdk_rt/bdev_rdma.h"

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include <kest.h>

#include "bdev_modules.h"
#include "spdk/dma.h"
#include "spdk/thread.h"

namespace {

// Serves reads and writes of a disk held in memory. rdma_submit copies IO without a memory domain
// at once and completes it; IO that names a domain goes to keyed_start, or onto the channel's wait
// list while send slots are short. rdma_poll drives the DMA queue, whose completions arrive in
// dma_done, and then starts waiters on the slots that came free. Channels share the disk, whose
// mutex guards their list and the totals of destroyed ones; a wait list and an inflight count
// belong to one channel and take no lock.
constexpr uint32_t RDMA_SEND_SLOTS = 1024;

struct rdma_channel;

// Allocated with calloc and built by placement new, so rdma_free ends it with an explicit
// destructor call and free().
struct rdma_disk {
    struct spdk_bdev bdev;
    uint8_t *data;
    size_t len;
    ibv_pd *pd;
    ibv_mr *mr;
    spdk_memory_domain *domain;
    std::mutex mu; // the channel list and the totals of channels gone
    rdma_channel *channels;
    spdk_rt_bdev_rdma_stats gone;
    // Only the address matters: it is the key the channels are created under, and
    // disk_of_io_device subtracts the member's offset from it to get back to the disk.
    uint8_t io_device;
};

// Written on the channel's thread and read from others by spdk_rt_bdev_rdma_get_stats, hence
// atomics.
struct rdma_stats {
    std::atomic<uint64_t> keyed_ios{0}, keyed_bytes{0}, local_ios{0}, failed_ios{0};
};

// Lives in the IO's driver_ctx, so it needs no allocation; rdma_submit sets the fields before each
// keyed IO.
struct rdma_io {
    // Must stay the first member: dma_done casts the completion's address straight to rdma_io.
    kest_dma_comp comp;
    rdma_channel *ch;
    rdma_io *next; // waiting for send slots
    // Set when a piece cannot be translated or posted; the IO then fails even if its earlier
    // pieces succeed.
    bool failed;
};

struct rdma_channel {
    rdma_disk *disk;
    kest_dma_q *q;
    ibv_qp *qp;
    spdk_poller *poller;
    // Counts IOs, not pieces: an IO of three buffers adds one here and three to comp.count.
    uint32_t inflight; // IOs with DMAs on the queue
    rdma_io *wait_head, *wait_tail;
    rdma_channel *next;
    rdma_stats stats;
};

static_assert(sizeof(rdma_io) <= sizeof(((spdk_bdev_io *)nullptr)->driver_ctx), "rdma_io fits the IO");

rdma_disk *disk_of_io_device(void *io_device)
{
    return reinterpret_cast<rdma_disk *>(static_cast<uint8_t *>(io_device) - offsetof(rdma_disk, io_device));
}

spdk_bdev_io *io_of(rdma_io *r)
{
    return reinterpret_cast<spdk_bdev_io *>(reinterpret_cast<uint8_t *>(r) - offsetof(spdk_bdev_io, driver_ctx));
}

// A separate load and store is enough while a single thread writes the counter; a second writer
// could lose increments.
void add(std::atomic<uint64_t> &c, uint64_t v) { c.store(c.load(std::memory_order_relaxed) + v, std::memory_order_relaxed); }

void finish(rdma_channel *ch, spdk_bdev_io *io, bool ok, uint64_t bytes)
{
    if (ok) {
        add(ch->stats.keyed_ios, 1);
        add(ch->stats.keyed_bytes, bytes);
    } else {
        add(ch->stats.failed_ios, 1);
    }
    spdk_bdev_io_complete(io, ok ? SPDK_BDEV_IO_STATUS_SUCCESS : SPDK_BDEV_IO_STATUS_FAILED);
}

// Takes one off inflight for the whole IO, matching the single increment in keyed_start.
void dma_done(kest_dma_comp *comp, int status)
{
    auto *r = reinterpret_cast<rdma_io *>(comp);
    spdk_bdev_io *io = io_of(r);
    r->ch->inflight--;
    finish(r->ch, io, status == 0 && !r->failed, io->num_blocks * io->bdev->blocklen);
}

// Translates every buffer and issues one signalled DMA per piece; an IO that fails half-way ends when the
// pieces already issued have.
void keyed_start(rdma_channel *ch, spdk_bdev_io *io)
{
    rdma_disk *d = ch->disk;
    auto *r = reinterpret_cast<rdma_io *>(io->driver_ctx);
    spdk_bdev_ext_io_opts *opts = io->ext_opts;
    uint8_t *p = d->data + io->offset_blocks * d->bdev.blocklen;
    uint64_t left = io->num_blocks * d->bdev.blocklen;
    bool to_host = io->type == SPDK_BDEV_IO_TYPE_READ;
    for (int i = 0; i < io->iovcnt && left && !r->failed; i++) {
        // The last buffer may be longer than what remains: 4096 bytes over buffers of 3000 and
        // 2000 move as 3000 and 1096.
        size_t n = io->iovs[i].iov_len < left ? io->iovs[i].iov_len : left;
        spdk_memory_domain_translation_ctx dst = {};
        dst.size = sizeof(dst);
        dst.rdma.ibv_qp = ch->qp;
        spdk_memory_domain_translation_result res = {};
        res.size = sizeof(res);
        // One DMA with one remote address and key carries the piece, so the translation must give
        // a single range of at least n bytes; a split result fails the IO.
        if (spdk_memory_domain_translate_data(opts->memory_domain, opts->memory_domain_ctx, d->domain, &dst,
                                              io->iovs[i].iov_base, n, &res) != 0 ||
            res.iov_count != 1 || res.iov.iov_len < n) {
            r->failed = true;
            break;
        }
        uint64_t raddr = (uint64_t)(uintptr_t)res.iov.iov_base;
        // The piece is counted before it is posted, so the completion already includes it when the
        // queue takes it; a refused post takes the count back.
        r->comp.count++;
        // A bdev read is an RDMA write into the caller's memory, and a bdev write is an RDMA read
        // from it.
        int rc = to_host ? kest_dma_q_write(ch->q, p, n, d->mr->lkey, raddr, res.rdma.rkey, &r->comp)
                         : kest_dma_q_read(ch->q, p, n, d->mr->lkey, raddr, res.rdma.rkey, &r->comp);
        if (rc < 0) {
            r->comp.count--;
            r->failed = true;
            break;
        }
        p += n;
        left -= n;
    }
    // With pieces outstanding even a failed IO must not complete here: comp lies in its driver_ctx
    // and the queue still refers to it. dma_done completes it and looks at r->failed.
    if (r->comp.count) {
        ch->inflight++;
        return;
    }
    // Nothing was posted: either the first piece failed or there were no bytes to move, so the
    // byte count is 0.
    finish(ch, io, !r->failed && left == 0, 0);
}

// Upper bound of the sends an IO needs, one per buffer; keyed_start posts fewer if the bytes run
// out early.
uint32_t pieces(const spdk_bdev_io *io)
{
    return io->iovcnt > 0 ? (uint32_t)io->iovcnt : 1;
}

// IOs wait in order for send slots, so none overtakes another on its way to the queue.
void start_waiting(rdma_channel *ch)
{
    while (ch->wait_head) {
        rdma_io *r = ch->wait_head;
        if (ch->q->free_send_slots < pieces(io_of(r)))
            return;
        // Unlinked before it starts, because keyed_start may complete the IO at once and r->next
        // lies inside that IO.
        ch->wait_head = r->next;
        if (!ch->wait_head)
            ch->wait_tail = nullptr;
        keyed_start(ch, io_of(r));
    }
}

int rdma_poll(void *arg)
{
    auto *ch = static_cast<rdma_channel *>(arg);
    if (!ch->inflight && !ch->wait_head)
        return SPDK_POLLER_IDLE;
    // Progress comes first, since completed sends give back the slots start_waiting checks for.
    int n = kest_dma_q_progress(ch->q);
    start_waiting(ch);
    return n > 0 ? SPDK_POLLER_BUSY : SPDK_POLLER_IDLE;
}

void no_rx(kest_dma_q *, void *, uint32_t) {}

int rdma_channel_create(void *io_device, void *ctx_buf)
{
    rdma_disk *d = disk_of_io_device(io_device);
    auto *ch = new (ctx_buf) rdma_channel();
    ch->disk = d;
    dma_queue_params p = {};
    p.tx_qsize = RDMA_SEND_SLOTS;
    p.tx_elem_size = 16;
    p.rx_qsize = 8;
    p.rx_elem_size = 64;
    p.user_ctx = ch;
    long mode = kest_env_getenv("KEST_DMA_Q_OPMODE");
    p.mode = mode > 0 ? (uint32_t)mode : 0;
    p.rx_cb = no_rx;
    ch->q = kest_dma_q_create(d->pd, &p);
    ch->qp = ch->q ? kest_dma_q_get_fw_qp(ch->q) : nullptr;
    ch->poller = ch->qp ? spdk_poller_register(rdma_poll, ch, 0) : nullptr;
    // Each step above runs only if the one before it succeeded, so a null poller stands for a
    // failure of any of them, and only the queue may need undoing.
    if (!ch->poller) {
        if (ch->q)
            kest_dma_q_destroy(ch->q);
        ch->~rdma_channel();
        return -ENOMEM;
    }
    // The channel joins the list only when complete, so a failed creation never shows up in the
    // statistics.
    std::lock_guard<std::mutex> g(d->mu);
    ch->next = d->channels;
    d->channels = ch;
    return 0;
}

void fold(spdk_rt_bdev_rdma_stats &to, const rdma_stats &s)
{
    to.keyed_ios += s.keyed_ios.load(std::memory_order_relaxed);
    to.keyed_bytes += s.keyed_bytes.load(std::memory_order_relaxed);
    to.local_ios += s.local_ios.load(std::memory_order_relaxed);
    to.failed_ios += s.failed_ios.load(std::memory_order_relaxed);
}

void rdma_channel_destroy(void *io_device, void *ctx_buf)
{
    rdma_disk *d = disk_of_io_device(io_device);
    auto *ch = static_cast<rdma_channel *>(ctx_buf);
    // The poller goes first, as rdma_poll would otherwise run on a destroyed queue.
    spdk_poller_unregister(&ch->poller);
    // The bdev layer puts a channel only once its IO is done, so nothing is left on the queue.
    kest_dma_q_destroy(ch->q);
    {
        std::lock_guard<std::mutex> g(d->mu);
        for (rdma_channel **pp = &d->channels; *pp; pp = &(*pp)->next) {
            if (*pp == ch) {
                *pp = ch->next;
                break;
            }
        }
        // Done under the same lock as the unlinking, so a reader of the statistics finds these
        // counts either in the list or in gone, not in both or neither.
        fold(d->gone, ch->stats);
    }
    ch->~rdma_channel();
}

struct spdk_io_channel *rdma_get_io_channel(void *ctx)
{
    return spdk_get_io_channel(&static_cast<rdma_disk *>(ctx)->io_device);
}

void rdma_submit(struct spdk_io_channel *module_ch, struct spdk_bdev_io *io)
{
    auto *d = static_cast<rdma_disk *>(io->bdev->ctxt);
    auto *ch = static_cast<rdma_channel *>(spdk_io_channel_get_ctx(module_ch));
    if (io->type == SPDK_BDEV_IO_TYPE_FLUSH) {
        spdk_bdev_io_complete(io, SPDK_BDEV_IO_STATUS_SUCCESS);
        return;
    }
    if (io->type != SPDK_BDEV_IO_TYPE_READ && io->type != SPDK_BDEV_IO_TYPE_WRITE) {
        spdk_bdev_io_complete(io, SPDK_BDEV_IO_STATUS_FAILED);
        return;
    }
    if (!io->ext_opts || !io->ext_opts->memory_domain) {
        bdev_copy_iovs(io, d->data, io->type == SPDK_BDEV_IO_TYPE_READ);
        add(ch->stats.local_ios, 1);
        spdk_bdev_io_complete(io, SPDK_BDEV_IO_STATUS_SUCCESS);
        return;
    }
    auto *r = reinterpret_cast<rdma_io *>(io->driver_ctx);
    r->comp.func = dma_done;
    r->comp.count = 0;
    r->ch = ch;
    r->next = nullptr;
    r->failed = false;
    // An IO also queues behind existing waiters when its own slots are free: with 3 free and a
    // head that needs 4, a one-buffer IO still waits its turn.
    if (ch->wait_head || ch->q->free_send_slots < pieces(io)) {
        if (ch->wait_tail)
            ch->wait_tail->next = r;
        else
            ch->wait_head = r;
        ch->wait_tail = r;
        return;
    }
    keyed_start(ch, io);
}

bool rdma_io_type_supported(void *, enum spdk_bdev_io_type t)
{
    return t == SPDK_BDEV_IO_TYPE_READ || t == SPDK_BDEV_IO_TYPE_WRITE || t == SPDK_BDEV_IO_TYPE_FLUSH;
}

int rdma_get_memory_domains(void *ctx, struct spdk_memory_domain **domains, int array_size)
{
    auto *d = static_cast<rdma_disk *>(ctx);
    // The return value is the number of domains, even when the array is null or too small, so a
    // caller can ask for the size first.
    if (domains && array_size >= 1)
        domains[0] = d->domain;
    return 1;
}

// Also cleans up after a partly failed creation, hence the checks. The memory region goes before
// the mapping it covers.
void rdma_free(rdma_disk *d)
{
    if (d->mr)
        kest_dereg_mr(d->mr);
    if (d->data)
        munmap(d->data, d->len);
    spdk_memory_domain_destroy(d->domain);
    d->~rdma_disk();
    free(d);
}

void rdma_unregistered(void *io_device) { rdma_free(disk_of_io_device(io_device)); }

void rdma_destruct(void *ctx)
{
    // The disk contains the io_device key and its channels point to it, so it is freed in the
    // callback, after the last channel is gone.
    spdk_io_device_unregister(&static_cast<rdma_disk *>(ctx)->io_device, rdma_unregistered);
}

const spdk_bdev_fn_table rdma_fn_table = {
    .destruct = rdma_destruct,
    .submit_request = rdma_submit,
    .io_type_supported = rdma_io_type_supported,
    .get_io_channel = rdma_get_io_channel,
    .get_memory_domains = rdma_get_memory_domains,
};

} // namespace

extern "C" struct spdk_bdev *spdk_rt_bdev_rdma_create(const struct spdk_rt_bdev_rdma_opts *o)
{
    // The division keeps num_blocks * block_size from overflowing size_t. The mask test accepts 0
    // and powers of two: 4096 & 4095 is 0, while 3000 & 2999 is not.
    if (!o || !o->name || !o->pd || !o->block_size || o->block_size % 512 || !o->num_blocks ||
        o->num_blocks > SIZE_MAX / o->block_size || (o->buf_align & (o->buf_align - 1)))
        return nullptr;
    void *mem = calloc(1, sizeof(rdma_disk));
    if (!mem)
        return nullptr;
    auto *d = new (mem) rdma_disk();
    d->pd = o->pd;
    d->len = o->num_blocks * o->block_size;
    void *p = mmap(nullptr, d->len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    d->data = p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
    // Present and writable from the start, as a remote disk's memory is: no page faults on the IO path; huge
    // pages where the kernel gives them (best effort), as registered memory has, so a random block costs no
    // page walk.
    if (d->data) {
        madvise(d->data, d->len, MADV_HUGEPAGE);
        madvise(d->data, d->len, MADV_POPULATE_WRITE);
    }
    std::string id = std::string("rdma:") + o->name;
    if (!d->data || !(d->mr = kest_reg_mr(o->pd, d->data, d->len)) ||
        spdk_memory_domain_create(&d->domain, SPDK_DMA_DEVICE_TYPE_RDMA, nullptr, id.c_str()) != 0) {
        rdma_free(d);
        return nullptr;
    }
    spdk_bdev *b = &d->bdev;
    b->name = strdup(o->name);
    b->product_name = "RDMA disk";
    b->module_name = "rdma";
    b->blocklen = o->block_size;
    b->blockcnt = o->num_blocks;
    b->required_alignment = o->buf_align ? o->buf_align : 1;
    if (o->uuid)
        spdk_uuid_copy(&b->uuid, o->uuid);
    else
        spdk_uuid_generate(&b->uuid);
    b->ctxt = d;
    b->fn_table = &rdma_fn_table;
    if (!b->name) {
        rdma_free(d);
        return nullptr;
    }
    spdk_io_device_register(&d->io_device, rdma_channel_create, rdma_channel_destroy, sizeof(rdma_channel),
                            b->name);
    if (spdk_bdev_register(b) != 0) {
        // The name is freed here, while the disk has to go through the unregistration because its
        // io_device is already registered.
        free(b->name);
        // No channel exists yet: the unregistration ends on its own.
        spdk_io_device_unregister(&d->io_device, rdma_unregistered);
        return nullptr;
    }
    return b;
}

extern "C" void *spdk_rt_bdev_rdma_data(struct spdk_bdev *bdev)
{
    return static_cast<rdma_disk *>(bdev->ctxt)->data;
}

extern "C" void spdk_rt_bdev_rdma_get_stats(struct spdk_bdev *bdev, struct spdk_rt_bdev_rdma_stats *out)
{
    auto *d = static_cast<rdma_disk *>(bdev->ctxt);
    // Holding the lock keeps channels from leaving between the copy of gone and the walk; IO goes
    // on meanwhile, so the counters are not a snapshot of one instant.
    std::lock_guard<std::mutex> g(d->mu);
    *out = d->gone;
    for (rdma_channel *ch = d->channels; ch; ch = ch->next)
        fold(*out, ch->stats);
}
