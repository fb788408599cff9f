// PCI function manager and NSID map.
#include "device/pci_mgr.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <rdma_plat.h>
#include "foundation/logger.h"

// Keeps one node per RDMA device in a global list and answers lookups by device name from it.
// qorv_kest_pci_manager_init has to fill the list first; the getters then reach a node through
// manager_find and hand out its contexts or search its PCI functions, and
// qorv_kest_pci_manager_clear frees the nodes. A device on which kest_open fails stays listed as a
// plain RDMA device. No lock covers the list, so init and clear must not run alongside lookups; a
// node's nsid_lock covers only its NSID map.
struct qorv_kest_emu_manager_head qorv_kest_emu_manager_list = LIST_HEAD_INITIALIZER(qorv_kest_emu_manager_list);

namespace {

// The node must already be off the list, or never have been on it. Both contexts may be null, as
// when init could open neither; then only the map entries, the lock and the node are released.
void manager_free(qorv_kest_emu_manager *node)
{
    // When kest_ctx is set, ibv_ctx is a copy of the pointer inside it, so closing both would
    // close one device twice. The else branch is for a context that init opened itself.
    if (node->kest_ctx)
        kest_close(node->kest_ctx); // owns its verbs context
    else if (node->ibv_ctx)
        rdma_plat_close_device(node->ibv_ctx);
    nsid_map_entry *e;
    while ((e = TAILQ_FIRST(&node->nsid_map)) != nullptr) {
        TAILQ_REMOVE(&node->nsid_map, e, link);
        free(e);
    }
    pthread_mutex_destroy(&node->nsid_lock);
    free(node);
}

void manager_clear_all()
{
    qorv_kest_emu_manager *node;
    while ((node = LIST_FIRST(&qorv_kest_emu_manager_list)) != nullptr) {
        LIST_REMOVE(node, link);
        manager_free(node);
    }
}

qorv_kest_emu_manager *manager_find(const char *name)
{
    if (!name)
        return nullptr;
    qorv_kest_emu_manager *node;
    LIST_FOREACH(node, &qorv_kest_emu_manager_list, link)
    {
        // Only the first 16 characters count, so names that differ from the 17th on are the same
        // here. Init inserts at the head, so of two such devices the one added last is returned.
        if (strncmp(node->name, name, QORV_KEST_DEV_NAME_CMP) == 0)
            return node;
    }
    return nullptr;
}

bool type_valid(kest_emu_type type)
{
    return type == kest_emu_type::nvme || type == kest_emu_type::virtio_blk || type == kest_emu_type::virtio_fs;
}

} // namespace

int qorv_kest_pci_manager_init(void)
{
    int n = 0;
    ibv_device **list = rdma_plat_get_device_list(&n);
    if (!list) {
        tarn_log_err("failed to open IB device list");
        return -22;
    }
    if (n <= 0) {
        tarn_log_err("No emulation managers detected");
        rdma_plat_free_device_list(list);
        return -22;
    }

    bool found = false;
    for (int i = 0; i < n; i++) {
        auto *node = static_cast<qorv_kest_emu_manager *>(calloc(1, sizeof(qorv_kest_emu_manager)));
        if (!node) {
            // Nodes of earlier rounds are already linked, so a failure part way drops them all.
            manager_clear_all();
            rdma_plat_free_device_list(list);
            return -22;
        }
        // The map and the lock are set up before the device is opened, because manager_free walks
        // the one and destroys the other whichever context is missing.
        TAILQ_INIT(&node->nsid_map);
        pthread_mutex_init(&node->nsid_lock, nullptr);
        node->ibv_dev = list[i];
        const char *name = rdma_plat_device_name(list[i]);
        snprintf(node->name, sizeof(node->name), "%s", name ? name : "");

        node->kest_ctx = kest_open(list[i]);
        if (node->kest_ctx) {
            node->ibv_ctx = node->kest_ctx->ibv_ctx;
            kest_nvme_pci_functions_cleanup(node->kest_ctx);
            kest_virtio_blk_pci_functions_cleanup(node->kest_ctx);
            found = true;
        } else {
            node->ibv_ctx = rdma_plat_open_device(list[i]);
            if (!node->ibv_ctx) {
                // This node is not linked yet and manager_clear_all would miss it, so it is freed
                // on its own.
                manager_free(node);
                manager_clear_all();
                rdma_plat_free_device_list(list);
                return -22;
            }
        }
        LIST_INSERT_HEAD(&qorv_kest_emu_manager_list, node, link);
    }
    rdma_plat_free_device_list(list);

    // One device with a kest context is enough for success. With plain RDMA devices only, the list
    // is emptied again and the call fails.
    if (!found) {
        tarn_log_err("No emulation managers detected");
        manager_clear_all();
        return -22;
    }
    return 0;
}

void qorv_kest_pci_manager_clear(void)
{
    manager_clear_all();
}

struct ibv_context *qorv_kest_get_ibv_context(const char *name)
{
    qorv_kest_emu_manager *node = manager_find(name);
    return node ? node->ibv_ctx : nullptr;
}

struct kest_context *qorv_kest_get_kest_context(const char *name)
{
    qorv_kest_emu_manager *node = manager_find(name);
    return node ? node->kest_ctx : nullptr;
}

struct kest_pci **qorv_kest_get_kest_pci_list(kest_emu_type type, const char *manager, int *count)
{
    *count = 0;
    qorv_kest_emu_manager *node = manager_find(manager);
    if (!node || !node->kest_ctx || !type_valid(type))
        return nullptr;
    uint32_t pfs = kest_pf_count(node->kest_ctx, type);
    if (pfs == 0)
        return nullptr;
    auto **arr = static_cast<kest_pci **>(calloc(pfs, sizeof(kest_pci *)));
    if (!arr) {
        tarn_log_err("Cannot allocate PF list");
        return nullptr;
    }
    // The count given to the caller is capped at the pfs slots allocated above: with pfs 4 and a
    // result of 6 it is 4, so a loop over count stays inside the array. A result of zero or less
    // leaves count 0.
    int filled = kest_get_pf_list(node->kest_ctx, type, arr);
    if (filled <= 0) {
        free(arr);
        return nullptr;
    }
    *count = filled > static_cast<int>(pfs) ? static_cast<int>(pfs) : filled;
    return arr;
}

struct kest_pci *qorv_kest_get_pf_kest_pci_by_vuid(kest_emu_type type, const char *manager, const char *vuid)
{
    if (!vuid)
        return nullptr;
    int count = 0;
    kest_pci **arr = qorv_kest_get_kest_pci_list(type, manager, &count);
    kest_pci *found = nullptr;
    // If no list came back, count is 0 and the loop is skipped; free then gets a null pointer,
    // which does nothing. Freeing arr releases the array of pointers, not the descriptors, so
    // found can be returned afterwards.
    for (int i = 0; i < count; i++) {
        if (arr[i] && arr[i]->plugged && strncmp(arr[i]->vuid, vuid, QORV_KEST_VUID_CMP) == 0) {
            found = arr[i];
            break;
        }
    }
    free(arr);
    if (!found)
        tarn_log_err("PF with VUID %s cannot be found on %s", vuid, manager);
    return found;
}

struct kest_pci *qorv_kest_get_kest_pci(kest_emu_type type, const char *manager, const char *bdf, int pf_index,
                                        int vf_index)
{
    int count = 0;
    kest_pci **arr = qorv_kest_get_kest_pci_list(type, manager, &count);
    if (!arr)
        return nullptr;

    kest_pci *found = nullptr;
    if (!bdf && pf_index < 0) {
        tarn_log_err("At least one of 'pci_bdf'/'pf_index' must be defined");
    } else if (bdf && pf_index >= 0) {
        tarn_log_err("At most one of 'pci_bdf'/'pf_index' must be defined");
    } else if (bdf) {
        for (int i = 0; i < count && !found; i++) {
            kest_pci *pf = arr[i];
            // An unplugged PF is passed over together with its VFs. For a plugged one its own bdf
            // is compared first, then those of its VFs.
            if (!pf || !pf->plugged)
                continue;
            if (strncmp(pf->bdf, bdf, QORV_KEST_BDF_CMP) == 0) {
                found = pf;
                break;
            }
            for (uint32_t v = 0; v < pf->num_vfs; v++) {
                if (pf->vfs[v] && strncmp(pf->vfs[v]->bdf, bdf, QORV_KEST_BDF_CMP) == 0) {
                    found = pf->vfs[v];
                    break;
                }
            }
        }
        if (!found)
            tarn_log_err("%s cannot be found on %s", bdf, manager);
    } else if (pf_index >= count) {
        tarn_log_err("PF %d exceeds limit (%lu)", pf_index, static_cast<unsigned long>(count));
    } else {
        // The negative vf_index is handled before the cast to unsigned, which would turn it into a
        // huge number. With num_vfs 2, vf_index 1 is the last one accepted and 2 is logged and
        // gives null.
        kest_pci *pf = arr[pf_index];
        if (!pf || vf_index < 0)
            found = pf;
        else if (static_cast<uint32_t>(vf_index) >= pf->num_vfs)
            tarn_log_err("VF %d exceeds limit (%lu)", vf_index, static_cast<unsigned long>(pf->num_vfs));
        else
            found = pf->vfs[vf_index];
    }
    free(arr);
    return found;
}

uint32_t qorv_kest_acquire_namespace_id(const char *manager)
{
    qorv_kest_emu_manager *node = manager_find(manager);
    if (!node || !node->kest_ctx) {
        tarn_log_err("Failed to find emulation manager for %s", manager ? manager : "(null)");
        return 0;
    }
    pthread_mutex_lock(&node->nsid_lock);
    uint32_t n = 1;
    nsid_map_entry *e;
    nsid_map_entry *after = nullptr;
    // The map is in ascending order, so the first entry that differs from n marks a gap. With 1, 2
    // and 4 taken, the loop stops at 4 with n 3 and after on entry 2, and the new entry goes
    // between them, which keeps the order.
    TAILQ_FOREACH(e, &node->nsid_map, link)
    {
        if (e->nsid != n)
            break;
        after = e;
        n++;
    }
    uint32_t result = 0;
    // max_nsid is itself still allowed. With max_nsid 4 and 1 to 4 taken, n ends at 5 and the
    // result stays 0, which cannot be mistaken for an NSID because n starts at 1.
    if (n > node->kest_ctx->max_nsid) {
        tarn_log_err("There are no valid NSIDs on emu manager");
    } else {
        auto *entry = static_cast<nsid_map_entry *>(calloc(1, sizeof(nsid_map_entry)));
        if (!entry) {
            tarn_log_err("Failed to allocate nsid map object");
        } else {
            entry->nsid = n;
            if (after)
                TAILQ_INSERT_AFTER(&node->nsid_map, after, entry, link);
            else
                TAILQ_INSERT_HEAD(&node->nsid_map, entry, link);
            result = n;
        }
    }
    pthread_mutex_unlock(&node->nsid_lock);
    return result;
}

void qorv_kest_release_namespace_id(const char *manager, uint32_t nsid)
{
    qorv_kest_emu_manager *node = manager_find(manager);
    if (!node) {
        tarn_log_err("Failed to find emulation manager for %s", manager ? manager : "(null)");
        return;
    }
    pthread_mutex_lock(&node->nsid_lock);
    nsid_map_entry *e;
    TAILQ_FOREACH(e, &node->nsid_map, link)
    {
        if (e->nsid == nsid)
            break;
    }
    // e is null only when the loop ran to the end without a match; an unknown nsid changes nothing
    // and is just warned about.
    if (e) {
        TAILQ_REMOVE(&node->nsid_map, e, link);
        free(e);
    }
    pthread_mutex_unlock(&node->nsid_lock);
    if (!e)
        tarn_log_warn("Trying to umnap non-existing src nsid %lu", static_cast<unsigned long>(nsid));
}
