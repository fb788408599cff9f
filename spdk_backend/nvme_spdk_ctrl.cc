// SPDK-bdev backend: controller records, namespaces, their channel slots, deletion and bdev events.
#include "spdk_backend/nvme_spdk_ctrl.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <uuid/uuid.h>

#include <new>

#include <kest.h>
#include "device/nvme_emu_dev.h"
#include "device/pci_mgr.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "foundation/nic_helpers.h"
#include "io/nvme_emu_io_driver.h"
#include "spdk/bdev.h"
#include "spdk/thread.h"

struct nvme_spdk_ctrl_list_head nvme_spdk_ctrl_list = TAILQ_HEAD_INITIALIZER(nvme_spdk_ctrl_list);
// Guards membership of the list above. Each controller's own spin lock guards its namespace list
// and its started and deleting flags.
pthread_mutex_t nvme_spdk_ctrl_list_lock = PTHREAD_MUTEX_INITIALIZER;

// Runs before main, so the variable is registered by the time nvme_spdk_create_ctrl reads it.
__attribute__((constructor)) void kest_env_register_NVME_KEST_ZCOPY() { kest_env_add("NVME_KEST_ZCOPY", 1); }

namespace {

nvme_spdk_ctrl *ctrl_of(nvme_emu_ep *ep) { return static_cast<nvme_spdk_ctrl *>(ep->backend); }

nvme_subsystem *subsys_of(const nvme_spdk_ctrl *ctrl) { return ctrl->ep->driver->config->subsystem; }

void free_ctrl(nvme_spdk_ctrl *ctrl)
{
    pthread_spin_destroy(&ctrl->lock);
    free(ctrl);
}

// Returns a zeroed namespace holding one reference, which belongs to the controller's list and is
// dropped when the deletion ends. Further references are taken for messages in flight.
nvme_spdk_namespace *ns_alloc()
{
    void *mem = calloc(1, sizeof(nvme_spdk_namespace));
    if (!mem)
        return nullptr;
    auto *ns = new (mem) nvme_spdk_namespace();
    ns->refs.store(1, std::memory_order_relaxed);
    if (pthread_spin_init(&ns->slot_lock, PTHREAD_PROCESS_PRIVATE) != 0) {
        ns->~nvme_spdk_namespace();
        free(mem);
        return nullptr;
    }
    return ns;
}

// Frees the memory whatever the reference count says, so it is for ns_put's last reference and for
// namespaces that were never published. Waiters still on the list are dropped without a call;
// ns_finish detaches them beforehand.
void ns_free(nvme_spdk_namespace *ns)
{
    while (nvme_spdk_ns_waiter *w = ns->waiters) {
        ns->waiters = w->next;
        free(w);
    }
    free(ns->slots);
    pthread_spin_destroy(&ns->slot_lock);
    ns->~nvme_spdk_namespace();
    free(ns);
}

void ns_put(nvme_spdk_namespace *ns)
{
    // fetch_sub returns the count before the decrement, so 1 marks the last reference. The
    // acquire-release order makes other threads' writes visible before the memory is freed.
    if (ns->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        ns_free(ns);
}

int attach_volume(nvme_spdk_ctrl *ctrl, nvme_spdk_namespace *ns)
{
    // The size in bytes is computed in 64 bits and the block size is passed as a power of two:
    // 4096-byte blocks and 262144 of them give 1 GiB and a shift of 12.
    return nvme_emu_ep_attach_volume(ctrl->ep, ns->nsid, (uint64_t)ns->block_size * ns->num_blocks,
                                     (uint8_t)ulog2(ns->block_size), (uint16_t)ns->md_size, ns->ids, ns);
}

// The deletion's end: off the list, reported, and every callback called; the record goes with its last
// reference. The end that empties the list of a controller being deleted frees the controller too.
void ns_finish(nvme_spdk_namespace *ns)
{
    nvme_spdk_ctrl *ctrl = ns->ctrl;
    pthread_spin_lock(&ctrl->lock);
    TAILQ_REMOVE(&ctrl->namespaces, ns, link);
    // Decided under the lock and together with the removal, so with two namespaces ending one
    // after the other only the second sees an empty list and frees the controller.
    bool ctrl_gone = ctrl->deleting && TAILQ_EMPTY(&ctrl->namespaces);
    pthread_spin_unlock(&ctrl->lock);
    nvme_spdk_log_info("Namespace nsid %d (%s) was removed from namespace list", (int)ns->nsid, ns->bdev_name);
    if (ns->desc) {
        spdk_bdev_close(ns->desc);
        ns->desc = nullptr;
    }
    ns->finished = 1;
    // The callbacks are copied out and the waiter list is detached because ns_put may free the
    // namespace. They are called after the removal, so a callback already finds the nsid gone from
    // this controller.
    nvme_spdk_ns_delete_cb cb = ns->delete_cb;
    void *arg = ns->delete_cb_arg;
    nvme_spdk_ns_waiter *waiters = ns->waiters;
    ns->waiters = nullptr;
    ns_put(ns);
    if (cb)
        cb(arg);
    while (waiters) {
        nvme_spdk_ns_waiter *w = waiters;
        waiters = w->next;
        w->cb(w->arg);
        free(w);
    }
    if (ctrl_gone)
        nvme_spdk_delete_ctrl_end(ctrl);
}

void ns_delete_end(void *arg)
{
    auto *ns = static_cast<nvme_spdk_namespace *>(arg);
    // A plain counter works because the end messages go to one thread, the one
    // nvme_spdk_namespace_delete picked. It starts at slot_total, and each slot, used or not,
    // accounts for one step down.
    if (--ns->num_slots == 0)
        ns_finish(ns);
}

// Releases the slot's channel and keys on its owner thread.
void slot_release(nvme_spdk_channel *slot)
{
    // The channel may already be gone when a queue deletion released it between the posting and
    // the running of a namespace release. SPDK requires a channel to be put on the thread that got
    // it, hence the owner thread.
    if (slot->ch)
        spdk_put_io_channel(slot->ch);
    nvme_spdk_namespace *ns = slot->ns;
    // Channel and owner are cleared together under the slot lock, so a deletion on another thread
    // never sees one without the other.
    pthread_spin_lock(&ns->slot_lock);
    slot->ch = nullptr;
    slot->owner = nullptr;
    pthread_spin_unlock(&ns->slot_lock);
    spdk_ext_io_context_clear(&slot->ext_io);
}

// Bits of release_pending. Both can be set while IO drains: a value of 3 still causes a single
// release, followed by the namespace's end message.
enum : uint8_t {
    RELEASE_FOR_QUEUE = 1,     // a queue deletion waits for the slot's IO
    RELEASE_FOR_NAMESPACE = 2, // a namespace deletion waits; its end message follows the release
};

void send_end(nvme_spdk_channel *slot)
{
    nvme_spdk_namespace *ns = slot->ns;
    spdk_thread *to = slot->notify;
    // Cleared before the send. Once the message is out the last end may free the namespace and its
    // slots, so the slot must not be touched afterwards.
    slot->notify = nullptr;
    if (spdk_thread_send_msg(to, ns_delete_end, ns) != 0)
        nvme_spdk_log_err("Namespace nsid %d: cannot report a channel release", (int)ns->nsid);
}

// A namespace deletion's release of one slot, on the slot's owner thread.
void ns_put_channel(void *arg)
{
    auto *slot = static_cast<nvme_spdk_channel *>(arg);
    // Plain access is enough because the slot's IO is counted on this same thread. With IO in
    // flight the release is left to nvme_spdk_channel_io_done, since the channel must outlive its
    // IO.
    if (slot->inflight) {
        slot->release_pending |= RELEASE_FOR_NAMESPACE;
        return;
    }
    slot_release(slot);
    send_end(slot);
}

// Remembers which channel was current when the queue was deleted, so a slot claimed again in the
// meantime can be told apart.
struct queue_release_msg {
    nvme_spdk_channel *slot;
    spdk_io_channel *ch;
};

// A queue deletion's release: only the channel it was sent for, never a newer one of a recreated queue.
void queue_put_channel(void *arg)
{
    auto *m = static_cast<queue_release_msg *>(arg);
    nvme_spdk_channel *slot = m->slot;
    nvme_spdk_namespace *ns = slot->ns;
    if (slot->ch && slot->ch == m->ch) {
        if (slot->inflight)
            slot->release_pending |= RELEASE_FOR_QUEUE;
        else
            slot_release(slot);
    }
    free(m);
    // Drops the reference taken in nvme_spdk_delete_sq, which kept the slot array alive while the
    // message was queued.
    ns_put(ns);
}

// A start-time deletion, posted to the namespace's opening thread.
void ns_start_delete(void *arg)
{
    auto *ns = static_cast<nvme_spdk_namespace *>(arg);
    // Checked before ns->ctrl is used, because a finished namespace may have outlived its
    // controller. The flag is set on this same thread, so it needs no lock. A deletion that is
    // merely under way makes the call below return without effect.
    if (!ns->finished) {
        pthread_spin_lock(&ns->ctrl->lock);
        nvme_spdk_namespace_delete(ns, nullptr, nullptr);
        pthread_spin_unlock(&ns->ctrl->lock);
    }
    ns_put(ns);
}

// Pairs of hex digits, each optionally followed by one '-' or ':'; whatever follows the last byte is ignored.
bool parse_hex_id(const char *text, uint8_t *out, size_t n)
{
    size_t len = strlen(text), pos = 0;
    if (len < 2)
        return false;
    for (size_t i = 0; i < n; i++) {
        if (len - pos < 2)
            return false;
        int hi = char_to_hex(text[pos]), lo = char_to_hex(text[pos + 1]);
        if (hi < 0 || lo < 0)
            return false;
        // The first digit is the high half: '1' and 'b' give 1 << 4 | 11 = 0x1b.
        out[i] = (uint8_t)(hi << 4 | lo);
        pos += 2;
        // At the end of the text this reads the terminating NUL, which is no separator. No
        // separator is skipped after the last byte.
        if (i + 1 < n && (text[pos] == '-' || text[pos] == ':'))
            pos++;
    }
    return true;
}

void set_id(nvme_ns_global_id *slot, uint8_t type, uint8_t len, const uint8_t *id)
{
    slot->type = type;
    slot->len = len;
    memcpy(slot->id, id, len);
}

// Undo for a namespace that is not, or no longer, on the controller's list: closes the descriptor
// if it was opened and frees the record directly.
void ns_undo(nvme_spdk_namespace *ns)
{
    if (ns->desc)
        spdk_bdev_close(ns->desc);
    ns_free(ns);
}

} // namespace

// Packs the given identifiers from ids[0] in the order UUID, NGUID, EUI64; unused entries stay
// zero, and with three kinds the fourth always does. A malformed one returns -22 (EINVAL) and
// leaves the earlier ones in place.
int nvme_spdk_fill_ids(nvme_ns_global_id ids[4], const char *uuid, const char *nguid, const char *eui64,
                       const spdk_bdev *bdev)
{
    memset(ids, 0, 4 * sizeof(*ids));
    int n = 0;
    if (uuid) {
        uuid_t u;
        if (uuid_parse(uuid, u) != 0) {
            nvme_spdk_log_err("Invalid Host UUID Identifier \"%s\". Identifier UUID is a hex string of the form "
                         "1b4e28ba-2fa1-11d2-883f-b9a761bde3fb",
                         uuid);
            return -22;
        }
        set_id(&ids[n++], NVME_NS_GLOBAL_ID_UUID, NVME_NS_GLOBAL_ID_UUID_LEN, u);
    }
    if (nguid) {
        uint8_t b[NVME_NS_GLOBAL_ID_NGUID_LEN];
        if (!parse_hex_id(nguid, b, sizeof(b))) {
            nvme_spdk_log_err("Invalid Host NGUID Identifier \"%s\". Identifier NGUID is a hex string of the form "
                         "1b4e28ba-2fa1-11d2-883f-b9a761bde3fb",
                         nguid);
            return -22;
        }
        set_id(&ids[n++], NVME_NS_GLOBAL_ID_NGUID, NVME_NS_GLOBAL_ID_NGUID_LEN, b);
    }
    if (eui64) {
        uint8_t b[NVME_NS_GLOBAL_ID_EUI64_LEN];
        if (!parse_hex_id(eui64, b, sizeof(b))) {
            nvme_spdk_log_err("Invalid Host EUI64 Identifier \"%s\". Identifier EUI64 is a hex string of the form "
                         "1b4e-28ba-2fa1-11d2",
                         eui64);
            return -22;
        }
        set_id(&ids[n++], NVME_NS_GLOBAL_ID_EUI64, NVME_NS_GLOBAL_ID_EUI64_LEN, b);
    }
    // Used when the caller named none at all. The bdev's 16-byte UUID then serves as both UUID and
    // NGUID; a single given identifier, even just an EUI64, turns this off.
    if (n == 0 && bdev) {
        const spdk_uuid *u = spdk_bdev_get_uuid(bdev);
        set_id(&ids[0], NVME_NS_GLOBAL_ID_UUID, NVME_NS_GLOBAL_ID_UUID_LEN, (const uint8_t *)u);
        set_id(&ids[1], NVME_NS_GLOBAL_ID_NGUID, NVME_NS_GLOBAL_ID_NGUID_LEN, (const uint8_t *)u);
    }
    return 0;
}

// Builds the controller record, fills the endpoint's operation table and publishes the record
// last. Failures return before ep->backend is set, so the endpoint is left unchanged.
int nvme_spdk_create_ctrl(nvme_emu_ep *ep)
{
    nvme_driver *driver = ep->driver;
    if (driver->num_eps > 1) {
        nvme_spdk_log_err("SPDK backend only supports one endpoint");
        return -95;
    }
    auto *ctrl = static_cast<nvme_spdk_ctrl *>(calloc(1, sizeof(nvme_spdk_ctrl)));
    if (!ctrl)
        return -12;
    kest_config *config = driver->config;
    ctrl->ep = ep;
    ctrl->cntlid = config->cntlid;
    kest_context *kctx = qorv_kest_get_kest_context(config->emu_manager);
    // Zero-copy needs both the environment switch and a device context that supports it. This is
    // the controller-wide answer; each namespace narrows it by its own bdev.
    ctrl->zcopy = kest_env_getenv("NVME_KEST_ZCOPY") != 0 && kctx && kctx->zero_copy;
    int id = rdma_dev_name_to_id(config->emu_manager);
    // A negative virtual function means a physical one, and the suffix is left out: device 0,
    // function 0 gives "NvmeEmu0pf0", and with virtual function 2 "NvmeEmu0pf0vf2".
    if (config->pci_vfunc >= 0)
        snprintf(ctrl->name, sizeof(ctrl->name), "%s%dpf%dvf%d", "NvmeEmu", id, (int)config->pci_func,
                 (int)config->pci_vfunc);
    else
        snprintf(ctrl->name, sizeof(ctrl->name), "%s%dpf%d", "NvmeEmu", id, (int)config->pci_func);
    TAILQ_INIT(&ctrl->namespaces);
    int rc = pthread_spin_init(&ctrl->lock, PTHREAD_PROCESS_PRIVATE);
    if (rc) {
        free(ctrl);
        return -rc;
    }

    nvme_emu_ep_ops &ops = ep->ops;
    // Cleared first, so an operation not assigned below is null rather than left over from earlier
    // use.
    ops = {};
    ops.write_prp = nvme_spdk_write_prp;
    ops.read_prp = nvme_spdk_read_prp;
    ops.write_sgl = nvme_spdk_write_sgl;
    ops.read_sgl = nvme_spdk_read_sgl;
    ops.create_cq = nvme_spdk_create_cq;
    ops.delete_cq = nvme_spdk_delete_cq;
    ops.activate_cq = nvme_spdk_activate_cq;
    ops.deactivate_cq = nvme_spdk_deactivate_cq;
    ops.create_sq = nvme_spdk_create_sq;
    ops.delete_sq = nvme_spdk_delete_sq;
    ops.activate_sq = nvme_spdk_activate_sq;
    ops.deactivate_sq = nvme_spdk_deactivate_sq;
    ops.request_init = nvme_spdk_request_init;
    ops.request_reset = nvme_spdk_request_reset;
    ops.write_prp_nb = nvme_spdk_write_prp_nb;
    ops.read_prp_nb = nvme_spdk_read_prp_nb;
    ops.write_sgl_nb = nvme_spdk_write_sgl_nb;
    ops.read_sgl_nb = nvme_spdk_read_sgl_nb;
    ep->backend = ctrl;

    // Inserted once the record and its operations are complete, so a walk of the list never meets
    // a half-built controller.
    pthread_mutex_lock(&nvme_spdk_ctrl_list_lock);
    TAILQ_INSERT_TAIL(&nvme_spdk_ctrl_list, ctrl, link);
    pthread_mutex_unlock(&nvme_spdk_ctrl_list_lock);
    return 0;
}

void nvme_spdk_delete_ctrl(void *backend)
{
    auto *ctrl = static_cast<nvme_spdk_ctrl *>(backend);
    if (!ctrl)
        return;
    // Taken off the global list first, so the controller can no longer be found while its
    // namespaces drain.
    pthread_mutex_lock(&nvme_spdk_ctrl_list_lock);
    TAILQ_REMOVE(&nvme_spdk_ctrl_list, ctrl, link);
    pthread_mutex_unlock(&nvme_spdk_ctrl_list_lock);
    pthread_spin_lock(&ctrl->lock);
    ctrl->deleting = 1;
    // Read before the deletions start. If the list is not empty, the last ns_finish frees the
    // controller, so it must not be touched after the unlock below.
    bool empty = TAILQ_EMPTY(&ctrl->namespaces);
    // The controller needs no callback of its own (nor the memory to record one on a namespace already
    // being deleted): the last namespace's end frees it.
    nvme_spdk_namespace *ns;
    // A plain walk is enough: nvme_spdk_namespace_delete does not unlink the namespace, and the
    // removal in ns_finish waits for this lock.
    TAILQ_FOREACH(ns, &ctrl->namespaces, link)
    {
        if (!ns->deleting.load(std::memory_order_relaxed))
            nvme_spdk_namespace_delete(ns, nullptr, nullptr);
    }
    pthread_spin_unlock(&ctrl->lock);
    if (empty)
        free_ctrl(ctrl);
}

void nvme_spdk_delete_ctrl_end(void *arg)
{
    auto *ctrl = static_cast<nvme_spdk_ctrl *>(arg);
    pthread_spin_lock(&ctrl->lock);
    bool empty = TAILQ_EMPTY(&ctrl->namespaces);
    pthread_spin_unlock(&ctrl->lock);
    if (empty && ctrl->deleting)
        free_ctrl(ctrl);
}

int nvme_spdk_start_ctrl(nvme_emu_ep *ep)
{
    nvme_spdk_ctrl *ctrl = ctrl_of(ep);
    pthread_spin_lock(&ctrl->lock);
    nvme_spdk_namespace *ns;
    TAILQ_FOREACH(ns, &ctrl->namespaces, link)
    {
        // start_failed is skipped as well, so a namespace whose deletion has been posted is not
        // offered again by a restart before that message runs.
        if (ns->deleting.load(std::memory_order_relaxed) || ns->start_failed)
            continue;
        if (attach_volume(ctrl, ns) == 0)
            continue;
        nvme_spdk_log_warn("Failed to attach namespace %d. Deleting it.", (int)ns->nsid);
        // This runs on the IO driver's thread: the deletion belongs to the thread that opened the bdev, which
        // also keeps the subsystem's table.
        ns->start_failed = 1;
        // Keeps the namespace alive until ns_start_delete has run, even if another deletion
        // finishes first. It is taken before the send because the message may run at once on the
        // other thread.
        ns->refs.fetch_add(1, std::memory_order_relaxed);
        if (spdk_thread_send_msg(ns->open_thread, ns_start_delete, ns) != 0) {
            ns->refs.fetch_sub(1, std::memory_order_relaxed);
            nvme_spdk_log_err("Namespace nsid %d: cannot post its deletion", (int)ns->nsid);
        }
    }
    // Set under the lock, so a namespace is offered by this walk or, if added later, by
    // nvme_spdk_namespace_attach_locked. A namespace that failed to attach does not make the start
    // fail.
    ctrl->started = 1;
    pthread_spin_unlock(&ctrl->lock);
    return 0;
}

void nvme_spdk_stop_ctrl(nvme_emu_ep *ep)
{
    nvme_spdk_ctrl *ctrl = ctrl_of(ep);
    pthread_spin_lock(&ctrl->lock);
    nvme_spdk_namespace *ns;
    TAILQ_FOREACH(ns, &ctrl->namespaces, link)
    {
        // a deleted namespace was withdrawn when its deletion began, a failed one was never offered
        if (!ns->deleting.load(std::memory_order_relaxed) && !ns->start_failed)
            nvme_emu_ep_detach_volume(ep, ns->nsid);
    }
    ctrl->started = 0;
    pthread_spin_unlock(&ctrl->lock);
}

// Takes no lock itself: the caller holds nvme_spdk_ctrl_list_lock for the walk. Both the subsystem
// name and the controller id must match.
nvme_spdk_ctrl *nvme_spdk_ctrl_find_by_cntlid(const char *subnqn, int cntlid)
{
    if (!subnqn)
        return nullptr;
    nvme_spdk_ctrl *c;
    TAILQ_FOREACH(c, &nvme_spdk_ctrl_list, link)
    {
        const kest_config *cfg = c->ep->driver->config;
        if ((int)c->cntlid == cntlid && cfg->subnqn && strcmp(cfg->subnqn, subnqn) == 0)
            return c;
    }
    return nullptr;
}

// The caller holds ctrl->lock. A namespace being deleted is still found, because it stays listed
// until ns_finish.
nvme_spdk_namespace *nvme_spdk_namespace_find_locked(nvme_spdk_ctrl *ctrl, uint32_t nsid)
{
    nvme_spdk_namespace *ns;
    TAILQ_FOREACH(ns, &ctrl->namespaces, link)
    {
        if (ns->nsid == nsid)
            return ns;
    }
    return nullptr;
}

// The caller holds ctrl->lock. Opens the bdev, fills the record, lists it in the controller and
// the subsystem, and offers it to the host if the controller is started. Each failure undoes the
// steps before it and returns a negative errno value.
int nvme_spdk_namespace_attach_locked(nvme_spdk_ctrl *ctrl, const nvme_spdk_ns_params *p)
{
    // This also refuses the nsid of a namespace whose deletion is still draining; it becomes free
    // when that deletion has ended.
    if (nvme_spdk_namespace *old = nvme_spdk_namespace_find_locked(ctrl, p->nsid)) {
        nvme_spdk_log_err("Namespace %d is already in use by Bdev %s", (int)p->nsid, old->bdev_name);
        return -EEXIST;
    }
    nvme_subsystem *subsys = subsys_of(ctrl);
    if (subsys && nvme_subsys_ns_exists(subsys, p->nsid)) {
        nvme_spdk_log_err("Namespace %d already exists", (int)p->nsid);
        return -EEXIST;
    }
    spdk_bdev *bdev = p->bdev ? spdk_bdev_get_by_name(p->bdev) : nullptr;
    if (!bdev) {
        nvme_spdk_log_err("Bdev %s cannot be found", p->bdev ? p->bdev : "(none)");
        return -ENODEV;
    }
    nvme_spdk_namespace *ns = ns_alloc();
    if (!ns) {
        nvme_spdk_log_err("Namespace %d cannot be created", (int)p->nsid);
        return -ENOMEM;
    }
    nvme_driver *driver = ctrl->ep->driver;
    int rc = spdk_bdev_open_ext(p->bdev, true, nvme_spdk_namespace_event_cb, ns, &ns->desc);
    if (rc == 0) {
        // One channel slot per queue, indexed by queue id. The array is never resized, so pointers
        // to slots stay valid in messages. The size is a multiple of the alignment, as
        // aligned_alloc expects, because sizeof is a multiple of alignof.
        ns->slot_total = (uint64_t)driver->num_queues;
        ns->slots = static_cast<nvme_spdk_channel *>(
            aligned_alloc(alignof(nvme_spdk_channel), ns->slot_total * sizeof(nvme_spdk_channel)));
        if (ns->slots)
            memset(ns->slots, 0, ns->slot_total * sizeof(nvme_spdk_channel));
        else
            rc = -ENOMEM;
    } else {
        // Tells ns_undo that there is no descriptor to close.
        ns->desc = nullptr;
    }
    if (rc) {
        nvme_spdk_log_err("Namespace %d cannot be created", (int)p->nsid);
        ns_undo(ns);
        return rc;
    }
    ns->bdev = bdev;
    ns->bdev_name = spdk_bdev_get_name(bdev);
    ns->ctrl = ctrl;
    ns->nsid = p->nsid;
    ns->entry.nsid = p->nsid;
    ns->block_size = spdk_bdev_get_block_size(bdev);
    ns->num_blocks = spdk_bdev_get_num_blocks(bdev);
    ns->md_size = spdk_bdev_get_md_size(bdev);
    // Zero-copy hands host addresses to the bdev: only through the memory domain, never as local memory.
    ns->zcopy = ctrl->zcopy && spdk_ext_io_domain && spdk_ext_io_zcopy_status(bdev) == 0;
    uint32_t zalign = driver->config->zcopy_align ? driver->config->zcopy_align : 1;
    // A mask of low address bits covering both requirements, each a power of two. A buffer
    // alignment of 4096 and a zcopy_align of 512 give 0xfff | 0x1ff = 0xfff, the stricter one; an
    // unset zcopy_align counts as 1 and adds nothing.
    ns->align_mask = (uint64_t)(spdk_bdev_get_buf_align(bdev) - 1) | (uint64_t)(zalign - 1);
    snprintf(ns->bdev_type, sizeof(ns->bdev_type), "%s", p->bdev_type ? p->bdev_type : "");
    // Deletion ends are sent to this thread, because a bdev descriptor has to be closed on the
    // thread that opened it.
    ns->open_thread = spdk_get_thread();
    for (uint64_t i = 0; i < ns->slot_total; i++)
        ns->slots[i].ns = ns;
    if (nvme_spdk_fill_ids(ns->ids, p->uuid, p->nguid, p->eui64, bdev) != 0) {
        nvme_spdk_log_err("Namespace %d cannot be created", (int)p->nsid);
        ns_undo(ns);
        return -EINVAL;
    }
    if (p->qn)
        snprintf(ns->qn, sizeof(ns->qn), "%s", p->qn);
    if (p->protocol)
        snprintf(ns->protocol, sizeof(ns->protocol), "%s", p->protocol);

    TAILQ_INSERT_TAIL(&ctrl->namespaces, ns, link);
    if (subsys && nvme_subsys_ns_add(subsys, &ns->entry) != 0) {
        TAILQ_REMOVE(&ctrl->namespaces, ns, link);
        nvme_spdk_log_err("Namespace %d cannot be created", (int)p->nsid);
        ns_undo(ns);
        return -EINVAL;
    }
    nvme_spdk_log_info("Namespace nsid %d (%s) was added to namespace list", (int)ns->nsid, ns->bdev_name);
    // On a controller that is not started the namespace is only recorded, and nvme_spdk_start_ctrl
    // offers it later.
    if (ctrl->started && attach_volume(ctrl, ns) != 0) {
        nvme_spdk_log_err("Failed to attach namespace %d", (int)ns->nsid);
        nvme_spdk_namespace_delete_destroy(ns, 1);
        return -EIO;
    }
    return 0;
}

// Starts an asynchronous deletion; the caller holds ctrl->lock. Every slot leads to one
// ns_delete_end on the opening thread, and the last one runs ns_finish. With 4 slots of which 2
// are claimed, two releases go to the owners and two ends are posted directly. The ends are
// messages even for idle slots, since ns_finish takes the lock held here.
int nvme_spdk_namespace_delete(nvme_spdk_namespace *ns, nvme_spdk_ns_delete_cb callback, void *argument)
{
    if (ns->deleting.load(std::memory_order_relaxed)) {
        // Already under way: the caller's completion rides on that deletion.
        if (callback) {
            auto *w = static_cast<nvme_spdk_ns_waiter *>(malloc(sizeof(nvme_spdk_ns_waiter)));
            if (!w) {
                // The callback would never come: the caller answers its request itself.
                nvme_spdk_log_err("Namespace nsid %d: no memory to wait for its deletion", (int)ns->nsid);
                return -ENOMEM;
            }
            *w = {callback, argument, ns->waiters};
            ns->waiters = w;
        }
        return 0;
    }
    // Setting the flag under the slot lock orders it against the claim in nvme_spdk_get_channel: a
    // claim made earlier is seen by the loop below, and a later one sees the flag and fails.
    pthread_spin_lock(&ns->slot_lock);
    ns->deleting.store(1, std::memory_order_release);
    pthread_spin_unlock(&ns->slot_lock);
    ns->delete_cb = callback;
    ns->delete_cb_arg = argument;
    // Leaves the subsystem's table at once, while the controller's list keeps the record until the
    // end.
    if (nvme_subsystem *subsys = subsys_of(ns->ctrl))
        nvme_subsys_ns_del(subsys, &ns->entry);
    // The ends come back to the thread that opened the bdev, which closes it.
    spdk_thread *self = ns->open_thread ? ns->open_thread : spdk_get_thread();
    // Set to the full count before the first message goes out, so an early end cannot reach zero
    // while slots remain.
    ns->num_slots = ns->slot_total;
    // A local copy, because the namespace may be finished and freed on another thread as soon as
    // the last message is sent; the loop's final test must not read it.
    uint64_t n = ns->slot_total;
    for (uint64_t i = 0; i < n; i++) {
        nvme_spdk_channel *slot = &ns->slots[i];
        pthread_spin_lock(&ns->slot_lock);
        spdk_thread *owner = slot->owner;
        // Stored under the lock together with the owner check, so the owner finds the thread to
        // report to when ns_put_channel runs.
        if (owner)
            slot->notify = self;
        pthread_spin_unlock(&ns->slot_lock);
        if (owner && spdk_thread_send_msg(owner, ns_put_channel, slot) == 0)
            continue;
        if (owner) {
            nvme_spdk_log_err("Namespace nsid %d: cannot reach the thread of channel %d", (int)ns->nsid, (int)i);
            slot->notify = nullptr;
        }
        // Reached for a slot that nobody claimed or whose owner could not be messaged: its end is
        // posted here, so the count can still reach zero.
        if (spdk_thread_send_msg(self, ns_delete_end, ns) != 0)
            nvme_spdk_log_err("Namespace nsid %d: cannot post its deletion end", (int)ns->nsid);
    }
    return 0;
}

// Immediate removal on the calling thread, with ctrl->lock held by the caller. Unlike
// nvme_spdk_namespace_delete it releases no channels and waits for nothing, so it fits a namespace
// that has just failed to attach and has seen no IO.
void nvme_spdk_namespace_delete_destroy(nvme_spdk_namespace *ns, int)
{
    nvme_spdk_ctrl *ctrl = ns->ctrl;
    if (nvme_subsystem *subsys = subsys_of(ctrl))
        nvme_subsys_ns_del(subsys, &ns->entry);
    TAILQ_REMOVE(&ctrl->namespaces, ns, link);
    nvme_spdk_log_info("Namespace nsid %d (%s) was removed from namespace list", (int)ns->nsid, ns->bdev_name);
    if (ns->desc) {
        spdk_bdev_close(ns->desc);
        ns->desc = nullptr;
    }
    if (ns->delete_cb)
        ns->delete_cb(ns->delete_cb_arg);
    ns->finished = 1;
    ns_put(ns);
}

void nvme_spdk_namespace_event_cb(enum spdk_bdev_event_type type, spdk_bdev *bdev, void *arg)
{
    auto *ns = static_cast<nvme_spdk_namespace *>(arg);
    nvme_spdk_ctrl *ctrl = ns->ctrl;
    nvme_spdk_log_info("received bdev event, type: %d\n", (int)type);
    switch (type) {
    case SPDK_BDEV_EVENT_REMOVE:
        if (ns->deleting.load(std::memory_order_relaxed)) {
            // IO still draining on the channels may submit through the descriptor: the deletion's end closes
            // it, once every channel is released.
            nvme_spdk_log_warn("Got bdev event when namespace already in delete process");
            return;
        }
        pthread_spin_lock(&ctrl->lock);
        // Withdrawn from the host before the deletion starts, so that new IO stops while the
        // channels drain.
        if (ctrl->started)
            nvme_emu_ep_detach_volume(ctrl->ep, ns->nsid);
        nvme_spdk_namespace_delete(ns, nullptr, nullptr);
        pthread_spin_unlock(&ctrl->lock);
        nvme_spdk_log_info("nsid %d was hot removed\n", (int)ns->nsid);
        return;
    case SPDK_BDEV_EVENT_RESIZE: {
        uint64_t blocks = spdk_bdev_get_num_blocks(bdev);
        if (blocks == ns->num_blocks) {
            nvme_spdk_log_warn("nsid %d: resize to a same size\n", (int)ns->nsid);
            return;
        }
        nvme_spdk_log_info("New size detected for ns %s: %lu bytes", ns->bdev_name,
                      (unsigned long)(blocks * ns->block_size));
        pthread_spin_lock(&ctrl->lock);
        // Size is handed over at attach time, so a namespace the host can see is withdrawn and
        // offered again with the new block count. Otherwise only the record changes, and a later
        // attach uses it.
        bool offered = ctrl->started && !ns->deleting.load(std::memory_order_relaxed) && !ns->start_failed;
        if (offered)
            nvme_emu_ep_detach_volume(ctrl->ep, ns->nsid);
        ns->num_blocks = blocks;
        if (offered)
            attach_volume(ctrl, ns);
        pthread_spin_unlock(&ctrl->lock);
        nvme_spdk_log_info("nsid %d was resized\n", (int)ns->nsid);
        return;
    }
    default:
        nvme_spdk_log_err("Unsupported bdev event: type %d\n", (int)type);
        return;
    }
}

// Returns the queue's slot, claiming a channel for the calling thread on first use; that thread
// becomes the owner and must run the queue's IO. Returns null when qid is not below slot_total,
// when the namespace is being deleted or when no channel could be had.
nvme_spdk_channel *nvme_spdk_get_channel(nvme_spdk_namespace *ns, uint32_t qid)
{
    if (qid >= ns->slot_total)
        return nullptr;
    nvme_spdk_channel *slot = &ns->slots[qid];
    // The usual path takes no lock. A slot that already has its channel is returned even during a
    // deletion, until its release has run.
    if (slot->ch)
        return slot;
    // The claim is made under the slot lock, so a deletion either sees this owner or this IO sees the
    // deletion; nothing else on the IO path takes it.
    pthread_spin_lock(&ns->slot_lock);
    if (!ns->deleting.load(std::memory_order_relaxed) && ns->desc) {
        slot->ch = spdk_bdev_get_io_channel(ns->desc);
        if (slot->ch)
            slot->owner = spdk_get_thread();
    }
    pthread_spin_unlock(&ns->slot_lock);
    // Tells a refused claim from a fresh one; only a fresh one gets its IO context prepared.
    // Without zero-copy the context carries a null key.
    if (!slot->ch)
        return nullptr;
    zcopy_key *key = ns->zcopy ? nvme_emu_create_zcopy_key(ns->ctrl->ep->driver->emu) : nullptr;
    spdk_ext_io_context_init(&slot->ext_io, key);
    return slot;
}

void nvme_spdk_cannot_get_channel(void) { nvme_spdk_log_err("Cannot get SPDK IO channel"); }

// Called on the owner thread for each finished IO. The last one performs a release that had to
// wait: with inflight 1 and release_pending 3, the channel is released once and the namespace's
// end is then sent.
void nvme_spdk_channel_io_done(nvme_spdk_channel *slot)
{
    if (--slot->inflight || !slot->release_pending)
        return;
    uint8_t why = slot->release_pending;
    // Cleared before the release, so a slot claimed again later starts without an old request.
    slot->release_pending = 0;
    slot_release(slot);
    if (why & RELEASE_FOR_NAMESPACE)
        send_end(slot);
}

// Posts the release of this queue's channel in every namespace to the owning threads and returns 0
// without waiting. The slot index is the submission queue id.
int nvme_spdk_delete_sq(nvme_emu_ep *ep, uint16_t sqid)
{
    nvme_spdk_ctrl *ctrl = ctrl_of(ep);
    pthread_spin_lock(&ctrl->lock);
    nvme_spdk_namespace *ns;
    TAILQ_FOREACH(ns, &ctrl->namespaces, link)
    {
        if (sqid >= ns->slot_total)
            continue;
        nvme_spdk_channel *slot = &ns->slots[sqid];
        // Owner and channel are read as a pair under the slot lock; an idle slot has nothing to
        // release.
        pthread_spin_lock(&ns->slot_lock);
        spdk_thread *owner = slot->owner;
        spdk_io_channel *ch = slot->ch;
        pthread_spin_unlock(&ns->slot_lock);
        if (!owner || !ch)
            continue;
        auto *m = static_cast<queue_release_msg *>(malloc(sizeof(queue_release_msg)));
        if (!m) {
            nvme_spdk_log_err("Namespace nsid %d: no memory to release channel %d", (int)ns->nsid, (int)sqid);
            continue;
        }
        *m = {slot, ch};
        // Taken before the send because the owner may run the message, and drop this reference,
        // before the send returns. If sending fails it is given back here; the list's own
        // reference is still held, so the count cannot reach zero.
        ns->refs.fetch_add(1, std::memory_order_relaxed);
        if (spdk_thread_send_msg(owner, queue_put_channel, m) != 0) {
            free(m);
            ns->refs.fetch_sub(1, std::memory_order_relaxed);
        }
    }
    pthread_spin_unlock(&ctrl->lock);
    return 0;
}

// The queue hooks from here to nvme_spdk_deactivate_sq have nothing to set up: a channel is
// claimed by the queue's first IO, and nvme_spdk_delete_sq gives it back.
int nvme_spdk_create_cq(nvme_emu_ep *, uint16_t, uint16_t) { return 0; }
int nvme_spdk_delete_cq(nvme_emu_ep *, uint16_t) { return 0; }
int nvme_spdk_activate_cq(nvme_emu_ep *, uint16_t) { return 0; }
int nvme_spdk_deactivate_cq(nvme_emu_ep *, uint16_t) { return 0; }
int nvme_spdk_create_sq(nvme_emu_ep *, uint16_t, uint16_t, uint16_t) { return 0; }
int nvme_spdk_activate_sq(nvme_emu_ep *, uint16_t) { return 0; }
int nvme_spdk_deactivate_sq(nvme_emu_ep *, uint16_t) { return 0; }
// The blocking transfers are refused with -2 without touching the request; the operation table
// pairs them with _nb variants.
int nvme_spdk_write_prp(nvme_emu_ep *, nvme_driver_request *, const void *) { return -2; }
int nvme_spdk_read_prp(nvme_emu_ep *, nvme_driver_request *, const void *) { return -2; }
int nvme_spdk_write_sgl(nvme_emu_ep *, nvme_driver_request *, const void *) { return -2; }
int nvme_spdk_read_sgl(nvme_emu_ep *, nvme_driver_request *, const void *) { return -2; }
