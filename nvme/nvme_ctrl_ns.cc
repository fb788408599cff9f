// Namespaces of a controller: attach and detach from the IO driver, Identify Namespace pages, changed list.
#include <new>

#include "device/nvme_emu_dev.h"
#include "device/pci_mgr.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "nvme/nvme_ctrl_priv.h"

namespace {

// A result of 0 marks an empty or unknown identifier slot, which same_attributes uses to skip the
// slot instead of comparing it.
uint8_t global_id_len(uint8_t type)
{
    switch (type) {
    case NVME_NS_GLOBAL_ID_EUI64: return NVME_NS_GLOBAL_ID_EUI64_LEN;
    case NVME_NS_GLOBAL_ID_NGUID: return NVME_NS_GLOBAL_ID_NGUID_LEN;
    case NVME_NS_GLOBAL_ID_UUID: return NVME_NS_GLOBAL_ID_UUID_LEN;
    default: return 0;
    }
}

// Decides whether a repeated attach describes the record already held. Identifiers are matched by
// type rather than by slot position, so the same NGUID in slot 0 on one side and slot 2 on the
// other still agrees. A type that only one side carries is not compared, and a null ids skips the
// identifier check altogether.
bool same_attributes(const nvme_ns *ns, uint64_t size, uint8_t lba_shift, uint16_t md_size, const nvme_ns_global_id *ids)
{
    if (size < ns->size || lba_shift != ns->lba_shift || md_size != ns->md_size)
        return false;
    for (int i = 0; i < 3; i++) {
        uint8_t type = ns->ids[i].type;
        uint8_t len = global_id_len(type);
        if (!len)
            continue;
        for (int j = 0; ids && j < 3; j++)
            if (ids[j].type == type && memcmp(ids[j].id, ns->ids[i].id, len) != 0)
                return false;
    }
    return true;
}

// Searches by the IO driver's namespace ID, which can differ from the host's. ns_index is keyed by
// the host's ID, so this has to walk the list.
nvme_ns *find_backend_locked(nvme_ctrl *ctrl, uint32_t backend_nsid)
{
    for (nvme_ns *ns = ctrl->ns_head; ns; ns = ns->next)
        if (ns->backend_nsid == backend_nsid)
            return ns;
    return nullptr;
}

void free_ns(nvme_ns *ns)
{
    delete[] ns->stats;
    delete ns;
}

// Writes the fields of the Identify Namespace page that depend on size, format and identifiers; a
// UUID is not copied into it. Size, capacity and utilization all get the same block count: a size
// of 1048576 with lba_shift 9 gives 2048 blocks, and a trailing partial block is dropped by the
// shift.
void ns_fill_identify(nvme_ns *ns)
{
    uint64_t blocks = ns->size >> ns->lba_shift;
    nvme_wr64(ns->id_ns, 0, blocks);
    nvme_wr64(ns->id_ns, 8, blocks);
    nvme_wr64(ns->id_ns, 16, blocks);
    for (const nvme_ns_global_id &id : ns->ids) {
        if (id.type == NVME_NS_GLOBAL_ID_NGUID)
            memcpy(ns->id_ns + 104, id.id, NVME_NS_GLOBAL_ID_NGUID_LEN);
        else if (id.type == NVME_NS_GLOBAL_ID_EUI64)
            memcpy(ns->id_ns + 120, id.id, NVME_NS_GLOBAL_ID_EUI64_LEN);
    }
    // Byte 130 is the data size field of LBA format 0, held as a power of two, so the shift is
    // stored unchanged.
    ns->id_ns[130] = ns->lba_shift;
}

// The caller holds ns_lock. List, index and num_ns change together; an NSID beyond the index is
// reachable through the list only.
void ns_link_locked(nvme_ctrl *ctrl, nvme_ns *ns)
{
    ns->next = nullptr;
    ns->prev = ctrl->ns_tail;
    if (ctrl->ns_tail)
        ctrl->ns_tail->next = ns;
    else
        ctrl->ns_head = ns;
    ctrl->ns_tail = ns;
    if (ns->nsid < ctrl->ns_index_len)
        ctrl->ns_index[ns->nsid] = ns;
    ctrl->num_ns++;
}

// Clears the record's own links as well, so the caller may reuse next afterwards, as
// nvme_ctrl_add_dev_namespaces does. The record itself stays allocated and its reference is still
// to be dropped.
void ns_unlink_locked(nvme_ctrl *ctrl, nvme_ns *ns)
{
    if (ns->prev)
        ns->prev->next = ns->next;
    else
        ctrl->ns_head = ns->next;
    if (ns->next)
        ns->next->prev = ns->prev;
    else
        ctrl->ns_tail = ns->prev;
    ns->next = ns->prev = nullptr;
    // The slot is cleared only if it still points at this record, so another record's entry under
    // the same NSID would survive.
    if (ns->nsid < ctrl->ns_index_len && ctrl->ns_index[ns->nsid] == ns)
        ctrl->ns_index[ns->nsid] = nullptr;
    ctrl->num_ns--;
}

// Takes ctrl_lock, so it must not be called with that lock held. The bit is OR-ed in to keep other
// raised events.
void raise_ns_change(nvme_ctrl *ctrl)
{
    pthread_mutex_lock(&ctrl->ctrl_lock);
    ctrl->aen_raised |= NVME_EVENT_NS_CHANGE;
    pthread_mutex_unlock(&ctrl->ctrl_lock);
    nvme_ctrl_raise_async_events(ctrl);
}

// Frees the NSID-map entry and the device namespace of a record that is no longer listed.
void ns_release(nvme_ctrl *ctrl, nvme_ns *ns)
{
    if (!nvme_ctrl_is_sqe_only(ctrl))
        qorv_kest_release_namespace_id(ctrl->config->emu_manager, ns->nsid);
    nvme_ns_put(ns);
}

} // namespace

// The caller holds the lock. An NSID inside the index is answered from the array alone, null
// included; the list walk serves only larger NSIDs.
nvme_ns *nvme_ctrl_find_ns_locked(nvme_ctrl *ctrl, uint32_t nsid)
{
    if (nsid < ctrl->ns_index_len)
        return ctrl->ns_index[nsid];
    for (nvme_ns *ns = ctrl->ns_head; ns; ns = ns->next)
        if (ns->nsid == nsid)
            return ns;
    return nullptr;
}

// Whoever drops the last reference frees the record. The acquire-release order makes every other
// holder's writes to it visible before the delete.
void nvme_ns_put(nvme_ns *ns)
{
    if (ns->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        free_ns(ns);
}

void nvme_ctrl_record_changed_ns(nvme_ctrl *ctrl, uint32_t nsid)
{
    pthread_spin_lock(&ctrl->ns_lock);
    bool present = false;
    // An NSID already listed is not added again, so repeated changes to one namespace take one
    // entry.
    for (uint16_t i = 0; i < ctrl->changed_ns_count && !present; i++)
        present = ctrl->changed_ns[i] == nsid;
    if (!present && ctrl->changed_ns_count < NVME_CTRL_MAX_CHANGED_NS)
        ctrl->changed_ns[ctrl->changed_ns_count++] = nsid;
    else if (!present)
        ctrl->changed_ns_count = NVME_CTRL_MAX_CHANGED_NS; // reported as a single 0xFFFFFFFF entry
    pthread_spin_unlock(&ctrl->ns_lock);
}

// Callers here hold ns_attach_lock, which keeps two threads from deleting the same record. ns may
// be freed on return, so anything needed from it, such as its NSID, must be copied first.
void nvme_ctrl_delete_namespace(nvme_ctrl *ctrl, nvme_ns *ns)
{
    if (!nvme_ctrl_is_sqe_only(ctrl) && ns->dev_ns) {
        nvme_emu_dev_remove_namespace(ns->dev_ns);
        ns->dev_ns = nullptr;
    }
    // The pgs lock is taken before ns_lock, here and wherever the list is changed; keep that order
    // to avoid a deadlock.
    nvme_ctrl_lock_pgs(ctrl);
    pthread_spin_lock(&ctrl->ns_lock);
    ns_unlink_locked(ctrl, ns);
    pthread_spin_unlock(&ctrl->ns_lock);
    nvme_ctrl_unlock_pgs(ctrl);
    // Commands still in flight keep the record alive until their completion.
    ns_release(ctrl, ns);
}

void nvme_ctrl_delete_all_namespaces(nvme_ctrl *ctrl)
{
    pthread_mutex_lock(&ctrl->ns_attach_lock);
    // ns_lock is dropped before each deletion because nvme_ctrl_delete_namespace takes it again.
    // The head is re-read on every pass, and each pass unlinks it, so the loop ends with an empty
    // list.
    for (;;) {
        pthread_spin_lock(&ctrl->ns_lock);
        nvme_ns *ns = ctrl->ns_head;
        pthread_spin_unlock(&ctrl->ns_lock);
        if (!ns)
            break;
        nvme_ctrl_delete_namespace(ctrl, ns);
    }
    pthread_mutex_unlock(&ctrl->ns_attach_lock);
}

// Creates device namespaces for records attached while the device was not started. A record whose
// creation fails is unlinked, and the function still returns 0.
int nvme_ctrl_add_dev_namespaces(nvme_ctrl *ctrl)
{
    nvme_ns *dropped = nullptr;
    pthread_mutex_lock(&ctrl->ns_attach_lock);
    nvme_ctrl_lock_pgs(ctrl);
    pthread_spin_lock(&ctrl->ns_lock);
    for (nvme_ns *ns = ctrl->ns_head, *next; ns; ns = next) {
        // next is saved first because a failed record is unlinked and its next pointer then chains
        // the dropped list.
        next = ns->next;
        if (ns->dev_ns)
            continue;
        ns->dev_ns = nvme_emu_dev_add_namespace(ctrl->dev, ns->nsid, ns->backend_nsid, ns->md_size, ns->lba_shift);
        if (ns->dev_ns)
            continue;
        tarn_log_err("Failed to create namespace %d object. Removing it from namespace list", ns->nsid);
        ns_unlink_locked(ctrl, ns);
        ns->next = dropped;
        dropped = ns;
    }
    pthread_spin_unlock(&ctrl->ns_lock);
    nvme_ctrl_unlock_pgs(ctrl);
    pthread_mutex_unlock(&ctrl->ns_attach_lock);
    // Dropped records are released only after all three locks are let go; they are already off the
    // list, so no lookup can find them.
    while (nvme_ns *ns = dropped) {
        dropped = ns->next;
        ns_release(ctrl, ns);
    }
    return 0;
}

// Every step that can fail comes before the record is linked, so error paths undo only the NSID
// mapping and the allocation. An attach matching the existing record returns 0 without touching
// it.
int nvme_ctrl_driver_attach_namespace(void *arg, uint32_t nsid, uint64_t size, uint8_t lba_shift, uint16_t md_size,
                                      const nvme_ns_global_id *ids, void *backend_ns)
{
    auto *ctrl = static_cast<nvme_ctrl *>(arg);
    pthread_mutex_lock(&ctrl->ns_attach_lock);

    pthread_spin_lock(&ctrl->ns_lock);
    // old stays valid after ns_lock is released because ns_attach_lock is still held, which shuts
    // out detach and other attaches.
    nvme_ns *old = find_backend_locked(ctrl, nsid);
    bool same = old && same_attributes(old, size, lba_shift, md_size, ids);
    pthread_spin_unlock(&ctrl->ns_lock);
    if (same) {
        pthread_mutex_unlock(&ctrl->ns_attach_lock);
        return 0;
    }
    if (old) {
        tarn_log_err("Existing nsid %d instance doesn't match new attributes", nsid);
        // Copied now because the deletion below may free old.
        uint32_t old_nsid = old->nsid;
        nvme_ctrl_delete_namespace(ctrl, old);
        nvme_ctrl_record_changed_ns(ctrl, old_nsid);
        raise_ns_change(ctrl);
    }

    if (ctrl->num_ns >= ctrl->ns_capacity) {
        tarn_log_err("Failed to add namespace. Already reached namespaces capacity (%lu)",
                     (unsigned long)ctrl->ns_capacity);
        pthread_mutex_unlock(&ctrl->ns_attach_lock);
        return -12;
    }
    auto *ns = new (std::nothrow) nvme_ns();
    // At least one entry is allocated even with no queues, and the trailing parentheses zero the
    // counters.
    sq_stat *stats = ns ? new (std::nothrow) sq_stat[ctrl->num_queues ? ctrl->num_queues : 1]() : nullptr;
    if (!ns || !stats) {
        delete ns;
        pthread_mutex_unlock(&ctrl->ns_attach_lock);
        return -12;
    }
    ns->stats = stats;

    bool sqe_only = nvme_ctrl_is_sqe_only(ctrl);
    uint32_t host_nsid = nsid;
    bool mapped = true;
    if (!sqe_only) {
        // Outside SQE-only mode the host's NSID comes from the emulation manager, not from the
        // driver. Once acquired, it must be released on every later failure.
        host_nsid = qorv_kest_acquire_namespace_id(ctrl->config->emu_manager);
        if (host_nsid == 0) {
            tarn_log_err("Failed to acquire valid PCI namespace ID");
            mapped = false;
        } else if (host_nsid > ctrl->nn) {
            tarn_log_err("Failed to add namespace. desired NSID (%lu) exceeds max allowed (%lu)",
                         (unsigned long)host_nsid, (unsigned long)ctrl->nn);
            qorv_kest_release_namespace_id(ctrl->config->emu_manager, host_nsid);
            mapped = false;
        } else if (host_nsid != nsid) {
            tarn_log_info("nsid %lu is mapped to %lu", (unsigned long)nsid, (unsigned long)host_nsid);
        }
    } else if (host_nsid > ctrl->nn) {
        tarn_log_err("Failed to add namespace. desired NSID (%lu) exceeds max allowed (%lu)", (unsigned long)host_nsid,
                     (unsigned long)ctrl->nn);
        mapped = false;
    }
    // NVMe reserves 0 and 0xFFFFFFFF, the latter as the broadcast value, so neither can name a
    // namespace. An acquired 0 was rejected above; this catches a driver's 0 in SQE-only mode, and
    // 0xFFFFFFFF when nn is large enough to let it through.
    if (mapped && (host_nsid == 0 || host_nsid == 0xFFFFFFFFu)) {
        if (!sqe_only)
            qorv_kest_release_namespace_id(ctrl->config->emu_manager, host_nsid);
        mapped = false;
    }
    if (!mapped) {
        tarn_log_info("Failed to map NSID %lu", (unsigned long)nsid);
        free_ns(ns);
        pthread_mutex_unlock(&ctrl->ns_attach_lock);
        return -22;
    }

    // Both IDs are kept. If driver ID 5 maps to host ID 2, host lookups and the changed list use
    // 2, while detach is called with 5.
    ns->nsid = host_nsid;
    ns->backend_nsid = nsid;
    ns->size = size;
    ns->lba_shift = lba_shift;
    ns->md_size = md_size;
    ns->backend_ns = backend_ns;
    if (ids)
        memcpy(ns->ids, ids, sizeof(ns->ids));
    ns_fill_identify(ns);
    // Relaxed is enough as no other thread can see the record yet. This first reference belongs to
    // the list and is dropped by ns_release.
    ns->refs.store(1, std::memory_order_relaxed);

    // If the device has not started, dev_ns stays null and nvme_ctrl_add_dev_namespaces fills it
    // in later.
    if (!sqe_only && nvme_emu_dev_is_started(ctrl->dev)) {
        ns->dev_ns = nvme_emu_dev_add_namespace(ctrl->dev, host_nsid, nsid, md_size, lba_shift);
        if (!ns->dev_ns) {
            tarn_log_err("Failed to add src_nsid %d", host_nsid);
            qorv_kest_release_namespace_id(ctrl->config->emu_manager, host_nsid);
            free_ns(ns);
            pthread_mutex_unlock(&ctrl->ns_attach_lock);
            return -22;
        }
    }
    nvme_ctrl_lock_pgs(ctrl);
    pthread_spin_lock(&ctrl->ns_lock);
    ns_link_locked(ctrl, ns);
    pthread_spin_unlock(&ctrl->ns_lock);
    nvme_ctrl_unlock_pgs(ctrl);
    pthread_mutex_unlock(&ctrl->ns_attach_lock);

    // Before ready the host has not looked yet: the namespace is simply there when it does.
    if (ctrl->ready_pending.load())
        return 0;
    nvme_ctrl_record_changed_ns(ctrl, host_nsid);
    raise_ns_change(ctrl);
    return 0;
}

// nsid is the driver's ID, and an unknown one counts as already detached, returning 0.
int nvme_ctrl_driver_detach_namespace(void *arg, uint32_t nsid)
{
    auto *ctrl = static_cast<nvme_ctrl *>(arg);
    pthread_mutex_lock(&ctrl->ns_attach_lock);
    pthread_spin_lock(&ctrl->ns_lock);
    nvme_ns *ns = find_backend_locked(ctrl, nsid);
    pthread_spin_unlock(&ctrl->ns_lock);
    if (!ns) {
        pthread_mutex_unlock(&ctrl->ns_attach_lock);
        return 0;
    }
    // The host's ID is saved before deletion, since the changed list reports that one and the
    // record may be gone by then.
    uint32_t host_nsid = ns->nsid;
    nvme_ctrl_delete_namespace(ctrl, ns);
    pthread_mutex_unlock(&ctrl->ns_attach_lock);
    nvme_ctrl_record_changed_ns(ctrl, host_nsid);
    raise_ns_change(ctrl);
    return 0;
}
