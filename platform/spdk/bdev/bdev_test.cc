// The configurable memory bdev of the test hooks; with an RDMA memory domain it moves ext-IO data through the
// translated keys, as an RDMA-backed bdev would.
#include "spdk_rt/bdev_test.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bdev_modules.h"

namespace {

// Serves a bdev whose blocks live in one zero-filled heap buffer. The create function embeds the
// bdev in a test_disk and registers it with a function table, and ctxt leads back from the bdev to
// the disk. Reads and writes copy between that buffer and the IO's iovecs or, when the IO names a
// memory domain, go through address translation and the mover hook. Submission calls the
// completion itself, so no IO is left pending. The destruct callback frees the buffer, the domain
// list and the disk together.
struct test_disk {
    struct spdk_bdev bdev;
    uint8_t *data;
    struct spdk_memory_domain **domains;
    int num_domains;
    // Nonzero makes test_get_memory_domains return this value and leave the caller's array
    // untouched.
    int forced_domains_rc;
    // First RDMA-type entry of the domain list; while it is null, IOs that name a memory domain
    // fail.
    struct spdk_memory_domain *rdma_domain;
    spdk_rt_rdma_mover mover;
    void *mover_ctx;
    void *ibv_qp;
};

// Also run by a failed create on a half-filled disk; calloc left the unset pointers null, which
// free ignores.
void test_destruct(void *ctx)
{
    auto *d = static_cast<test_disk *>(ctx);
    free(d->data);
    free(d->domains);
    free(d);
}

// Data of an IO whose buffers live in another memory domain: translate each iovec, then move it by key.
bool test_rdma_io(test_disk *d, spdk_bdev_io *io)
{
    spdk_bdev_ext_io_opts *opts = io->ext_opts;
    // With 512-byte blocks, offset 8 and 4 blocks start at byte 4096 and leave 2048 bytes to move.
    uint8_t *p = d->data + io->offset_blocks * io->bdev->blocklen;
    uint64_t left = io->num_blocks * io->bdev->blocklen;
    for (int i = 0; i < io->iovcnt && left; i++) {
        // The last iovec is clipped to what remains: 2048 bytes over iovecs of 1500 and 1000 move
        // as 1500 and 548.
        size_t n = io->iovs[i].iov_len < left ? io->iovs[i].iov_len : left;
        spdk_memory_domain_translation_ctx dst_ctx = {};
        dst_ctx.size = sizeof(dst_ctx);
        dst_ctx.rdma.ibv_qp = d->ibv_qp;
        spdk_memory_domain_translation_result res = {};
        res.size = sizeof(res);
        if (spdk_memory_domain_translate_data(opts->memory_domain, opts->memory_domain_ctx, d->rdma_domain,
                                              &dst_ctx, io->iovs[i].iov_base, n, &res) != 0)
            return false;
        // The mover takes one address and one key, so a translation must be a single piece that
        // covers all n bytes.
        if (res.iov_count != 1 || res.iov.iov_len < n || !d->mover)
            return false;
        bool to_host = io->type == SPDK_BDEV_IO_TYPE_READ;
        if (d->mover(d->mover_ctx, to_host, res.rdma.rkey, (uint64_t)(uintptr_t)res.iov.iov_base, p, n) != 0)
            return false;
        p += n;
        left -= n;
    }
    // Iovecs shorter in total than the IO fail it, although the bytes they did cover have already
    // moved.
    return left == 0;
}

// A flush succeeds with no work, as writes land straight in the buffer; types other than read,
// write and flush fail.
void test_submit(struct spdk_io_channel *, struct spdk_bdev_io *io)
{
    auto *d = static_cast<test_disk *>(io->bdev->ctxt);
    bool ok = true;
    if (io->type == SPDK_BDEV_IO_TYPE_READ || io->type == SPDK_BDEV_IO_TYPE_WRITE) {
        if (io->ext_opts && io->ext_opts->memory_domain)
            ok = d->rdma_domain && test_rdma_io(d, io);
        else
            bdev_copy_iovs(io, d->data, io->type == SPDK_BDEV_IO_TYPE_READ);
    } else if (io->type != SPDK_BDEV_IO_TYPE_FLUSH) {
        ok = false;
    }
    spdk_bdev_io_complete(io, ok ? SPDK_BDEV_IO_STATUS_SUCCESS : SPDK_BDEV_IO_STATUS_FAILED);
}

bool test_io_type_supported(void *, enum spdk_bdev_io_type t)
{
    return t == SPDK_BDEV_IO_TYPE_READ || t == SPDK_BDEV_IO_TYPE_WRITE || t == SPDK_BDEV_IO_TYPE_FLUSH;
}

// Returns the full count even when the array is null or too small: with 3 domains and array_size
// 2, two are stored and 3 is returned.
int test_get_memory_domains(void *ctx, struct spdk_memory_domain **domains, int array_size)
{
    auto *d = static_cast<test_disk *>(ctx);
    if (d->forced_domains_rc)
        return d->forced_domains_rc;
    for (int i = 0; domains && i < d->num_domains && i < array_size; i++)
        domains[i] = d->domains[i];
    return d->num_domains;
}

const spdk_bdev_fn_table test_fn_table = {
    .destruct = test_destruct,
    .submit_request = test_submit,
    .io_type_supported = test_io_type_supported,
    .get_memory_domains = test_get_memory_domains,
};

} // namespace

// The name and the list of domain pointers are copied, but not the domains, which must outlive the
// bdev.
extern "C" struct spdk_bdev *spdk_rt_test_bdev_create(const struct spdk_rt_test_bdev_opts *o)
{
    // Dividing avoids overflow in the product: with a 64-bit size_t and 4096-byte blocks, at most
    // 2^52 - 1 blocks pass.
    if (!o || !o->name || !o->block_size || !o->num_blocks || o->num_blocks > SIZE_MAX / o->block_size)
        return nullptr;
    auto *d = static_cast<test_disk *>(calloc(1, sizeof(test_disk)));
    if (!d)
        return nullptr;
    d->data = static_cast<uint8_t *>(calloc(o->num_blocks, o->block_size));
    if (o->num_domains > 0)
        d->domains = static_cast<spdk_memory_domain **>(calloc(o->num_domains, sizeof(*d->domains)));
    if (!d->data || (o->num_domains > 0 && !d->domains)) {
        test_destruct(d);
        return nullptr;
    }
    for (int i = 0; i < o->num_domains; i++) {
        d->domains[i] = o->domains[i];
        if (!d->rdma_domain && spdk_memory_domain_get_dma_device_type(o->domains[i]) == SPDK_DMA_DEVICE_TYPE_RDMA)
            d->rdma_domain = o->domains[i];
    }
    d->num_domains = o->num_domains > 0 ? o->num_domains : 0;
    d->forced_domains_rc = o->forced_domains_rc;
    d->mover = o->mover;
    d->mover_ctx = o->mover_ctx;
    d->ibv_qp = o->ibv_qp;
    spdk_bdev *b = &d->bdev;
    b->name = strdup(o->name);
    b->product_name = "Test disk";
    b->module_name = "test";
    b->blocklen = o->block_size;
    b->blockcnt = o->num_blocks;
    b->md_len = o->md_size;
    b->required_alignment = o->buf_align ? o->buf_align : 1;
    b->write_cache = o->write_cache;
    if (o->uuid)
        spdk_uuid_copy(&b->uuid, o->uuid);
    b->ctxt = d;
    b->fn_table = &test_fn_table;
    // Registration comes last because it exposes the bdev to others. On failure the name goes
    // first, since b lies inside the disk that test_destruct frees.
    if (!b->name || spdk_bdev_register(b) != 0) {
        free(b->name);
        test_destruct(d);
        return nullptr;
    }
    return b;
}

// Casts ctxt unchecked, so pass only bdevs made by spdk_rt_test_bdev_create; the pointer dies with
// the disk.
extern "C" void *spdk_rt_test_bdev_data(struct spdk_bdev *bdev)
{
    return static_cast<test_disk *>(bdev->ctxt)->data;
}
