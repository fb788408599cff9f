/*
 * Keeps a global list of NVMe subsystems; each record carries a map of used controller ids, a list
 * of controllers and a DPDK hash from nsid to namespace entry. A record is built by
 * nvme_subsys_alloc, published by nvme_subsys_register_locked, and must be unregistered before
 * nvme_subsys_free, which leaves the list alone. The _locked functions expect the caller to hold
 * nvme_subsystem_lock, while the namespace functions take the record's own ns_lock. Both lists use
 * prev_next, the address of the pointer leading to an element, so unlinking needs no walk and NULL
 * means not linked.
 */
#include "nvme/nvme_spdk_subsystem.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <rte_hash.h>
#include <rte_jhash.h>

#include "foundation/config.h"
#include "foundation/logger.h"

#define subsys_log_info(fmt, ...) tarn_logger("nvme_spdk_subsystem", __LINE__, TARN_LOG_LEVEL_INFO, "INFO", fmt, ##__VA_ARGS__)
#define subsys_log_warn(fmt, ...) tarn_logger("nvme_spdk_subsystem", __LINE__, TARN_LOG_LEVEL_WARN, "WARN", fmt, ##__VA_ARGS__)
#define subsys_log_err(fmt, ...) tarn_logger("nvme_spdk_subsystem", __LINE__, TARN_LOG_LEVEL_ERR, "ERR", fmt, ##__VA_ARGS__)

nvme_subsystem *nvme_subsystem_list;
pthread_mutex_t nvme_subsystem_lock = PTHREAD_MUTEX_INITIALIZER;
// Indexed by subsys_id; 1 marks an id held by a registered subsystem.
uint8_t nvme_subsys_id_used[NVME_SUBSYS_MAX_IDS];
// Feeds the hash table names, because rte_hash_create refuses a name that is already in use.
int nvme_subsys_ns_hash_seq;

namespace {

// rte_hash may refuse an insert before it is full (bucket overflow), so the table is sized with room to spare
// and the namespace limit is enforced here.
constexpr uint32_t kNsHashEntries = 4 * 1024;

using pmutex_guard = nvme_subsys_mutex_guard;

struct ns_guard : pmutex_guard {
    explicit ns_guard(nvme_subsystem *s) : pmutex_guard(&s->ns_lock) {}
};

} // namespace

// Reads exactly four bytes whatever key_len says, so the table's key_len must stay
// sizeof(uint32_t). memcpy avoids assuming that the key is aligned.
uint32_t ns_hash_func(const void *key, uint32_t key_len, uint32_t init_val)
{
    (void)key_len;
    uint32_t nsid;
    std::memcpy(&nsid, key, sizeof(nsid));
    return rte_jhash_1word(nsid, init_val);
}

// Returns a record that is not yet in the list, or NULL with everything released. The zeroed
// memory matters: a NULL prev_next marks the record as unlinked, and all ids and counters start
// free.
nvme_subsystem *nvme_subsys_alloc(const char *nqn, const char *sn, const char *mn, uint32_t max_nsid,
                                  uint32_t max_namespaces)
{
    auto *s = static_cast<nvme_subsystem *>(calloc(1, sizeof(nvme_subsystem)));
    if (!s)
        return nullptr;
    // A NULL string becomes an empty one, and longer text is cut to fit: 20 characters for the
    // serial number, 40 for the model number.
    snprintf(s->nqn, sizeof(s->nqn), "%s", nqn ? nqn : "");
    snprintf(s->serial_number, sizeof(s->serial_number), "%s", sn ? sn : "");
    snprintf(s->model_number, sizeof(s->model_number), "%s", mn ? mn : "");
    s->max_nsid = max_nsid;
    s->max_namespaces = max_namespaces;
    pthread_mutex_init(&s->ns_lock, nullptr);

    char name[RTE_HASH_NAMESIZE];
    // The mutex is not recursive, so the caller must not already hold nvme_subsystem_lock here.
    pthread_mutex_lock(&nvme_subsystem_lock);
    snprintf(name, sizeof(name), "kest_ns_hash:%d", nvme_subsys_ns_hash_seq++);
    pthread_mutex_unlock(&nvme_subsystem_lock);

    rte_hash_parameters params = {};
    params.name = name;
    params.entries = kNsHashEntries;
    params.key_len = sizeof(uint32_t);
    params.hash_func = ns_hash_func;
    params.hash_func_init_val = 0;
    params.socket_id = 0;
    params.extra_flag = 0;
    s->ns_hash = rte_hash_create(&params);
    if (!s->ns_hash) {
        subsys_log_err("Failed to create namespace table %s", name);
        pthread_mutex_destroy(&s->ns_lock);
        free(s);
        return nullptr;
    }
    return s;
}

void nvme_subsys_free(nvme_subsystem *subsys)
{
    if (!subsys)
        return;
    // Frees the table but not the namespace entries it points to; those belong to their owners.
    rte_hash_free(subsys->ns_hash);
    pthread_mutex_destroy(&subsys->ns_lock);
    free(subsys);
}

int nvme_subsys_register_locked(nvme_subsystem *subsys)
{
    for (int id = 0; id < NVME_SUBSYS_MAX_IDS; id++) {
        if (nvme_subsys_id_used[id])
            continue;
        nvme_subsys_id_used[id] = 1;
        subsys->subsys_id = static_cast<uint16_t>(id);
        // Pushes at the head: the old first record's back pointer moves to this record's next
        // field before the head changes.
        subsys->next = nvme_subsystem_list;
        if (subsys->next)
            subsys->next->prev_next = &subsys->next;
        nvme_subsystem_list = subsys;
        subsys->prev_next = &nvme_subsystem_list;
        return 0;
    }
    return -1;
}

void nvme_subsys_unregister_locked(nvme_subsystem *subsys)
{
    // A second call does nothing, so it cannot release an id that another subsystem has taken
    // since.
    if (!subsys->prev_next)
        return;
    if (subsys->next)
        subsys->next->prev_next = subsys->prev_next;
    *subsys->prev_next = subsys->next;
    subsys->next = nullptr;
    subsys->prev_next = nullptr;
    nvme_subsys_id_used[subsys->subsys_id] = 0;
}

// The id stays taken until nvme_ctrl_config_destroy clears its byte. With 0 and 2 in use, the next
// result is 1.
int nvme_subsys_cntlid_alloc(nvme_subsystem *subsys)
{
    for (int id = 0; id < NVME_SUBSYS_MAX_IDS; id++) {
        if (!subsys->cntlid_used[id]) {
            subsys->cntlid_used[id] = 1;
            return id;
        }
    }
    return -1;
}

// Takes nvme_subsystem_lock itself, so a caller holding it would deadlock. The lock is dropped on
// return and does not keep the found record alive.
nvme_subsystem *subsystem_nvme_find(const char *nqn)
{
    if (!nqn)
        return nullptr;
    pmutex_guard g(&nvme_subsystem_lock);
    for (nvme_subsystem *s = nvme_subsystem_list; s; s = s->next)
        if (strncmp(s->nqn, nqn, NVME_SUBSYS_NQN_LEN) == 0)
            return s;
    return nullptr;
}

// Undoes nvme_subsys_config_bind: returns the controller id and the count to a subsystem that is
// still listed, then destroys the configuration in either case.
void nvme_ctrl_config_destroy(kest_config *config)
{
    if (!config)
        return;
    // The configuration's references may outlive a deleted subsystem: compare them with the live records
    // without reading through them.
    nvme_subsystem *match = nullptr;
    for (nvme_subsystem *s = nvme_subsystem_list; s && config->subsystem; s = s->next)
        if (s == config->subsystem && config->subnqn == s->nqn)
            match = s;
    if (!match) {
        // A configuration that was never bound is destroyed without a warning.
        if (config->subsystem)
            subsys_log_warn("Failed to find subnqn %s", "(deleted subsystem)");
        kest_config_destroy(config);
        return;
    }
    // The remainder keeps the index inside the map: 1025 would clear slot 1. The id is read here
    // because the configuration is gone after the destroy call.
    match->cntlid_used[config->cntlid % NVME_SUBSYS_MAX_IDS] = 0;
    if (match->num_ctrl_configs)
        match->num_ctrl_configs--;
    kest_config_destroy(config);
}

// Adds one to the count on each call, so bind a configuration once and end it with
// nvme_ctrl_config_destroy.
void nvme_subsys_config_bind(nvme_subsystem *subsys, kest_config *config)
{
    config->subsystem = subsys;
    config->subnqn = subsys->nqn;
    subsys->num_ctrl_configs++;
}

void nvme_subsys_ctrl_add_locked(nvme_subsystem *subsys, nvme_subsys_ctrl_link *link)
{
    link->subsys = subsys;
    link->next = subsys->ctrls;
    if (link->next)
        link->next->prev_next = &link->next;
    subsys->ctrls = link;
    link->prev_next = &subsys->ctrls;
}

// Unlike the add function, this one locks by itself. Repeated calls are harmless, and link->subsys
// stays set afterwards.
void nvme_subsys_ctrl_del(nvme_subsys_ctrl_link *link)
{
    pmutex_guard g(&nvme_subsystem_lock);
    if (!link->prev_next)
        return;
    if (link->next)
        link->next->prev_next = link->prev_next;
    *link->prev_next = link->next;
    link->next = nullptr;
    link->prev_next = nullptr;
}

bool nvme_subsys_ns_exists(nvme_subsystem *subsys, uint32_t nsid)
{
    ns_guard g(subsys);
    // rte_hash_lookup gives a slot position, where 0 is valid, or a negative error.
    return rte_hash_lookup(subsys->ns_hash, &nsid) >= 0;
}

// The table keeps the pointer ns, so the entry must stay alive with its nsid unchanged until
// nvme_subsys_ns_del.
int nvme_subsys_ns_add(nvme_subsystem *subsys, nvme_subsys_ns_entry *ns)
{
    ns_guard g(subsys);
    // The configured limits are skipped when nsid or max_namespaces is 0. With max_nsid 32 and
    // max_namespaces 4, nsid 33 is refused, and so is a fifth namespace.
    if (ns->nsid && subsys->max_namespaces) {
        if (ns->nsid > subsys->max_nsid || subsys->num_namespaces >= subsys->max_namespaces) {
            subsys_log_info("Namespace nsid %d exceeded number of allowed namespaces", ns->nsid);
            return -1;
        }
    }
    if (subsys->num_namespaces >= NVME_SUBSYS_NS_TABLE_MAX)
        return -ENOSPC;
    int rc = rte_hash_add_key_data(subsys->ns_hash, &ns->nsid, ns);
    if (rc == 0)
        subsys->num_namespaces++;
    return rc;
}

// Success is any result of 0 or more, since rte_hash_del_key returns the key's position; a missing
// key gives a negative error.
int nvme_subsys_ns_del(nvme_subsystem *subsys, nvme_subsys_ns_entry *ns)
{
    ns_guard g(subsys);
    int rc = rte_hash_del_key(subsys->ns_hash, &ns->nsid);
    if (rc >= 0 && subsys->num_namespaces)
        subsys->num_namespaces--;
    return rc;
}

uint32_t nvme_subsys_ns_count(nvme_subsystem *subsys)
{
    ns_guard g(subsys);
    int32_t n = rte_hash_count(subsys->ns_hash);
    return n > 0 ? static_cast<uint32_t>(n) : 0;
}

// Writes at most max_count nsids greater than start_nsid, so list needs that much room. The number
// written is not returned.
int nvme_subsys_ns_list_allocated_nsids(nvme_subsystem *subsys, uint32_t *list, size_t max_count, uint32_t start_nsid)
{
    if (!subsys)
        return -1;
    size_t n = 0;
    {
        ns_guard g(subsys);
        const void *key;
        void *data;
        uint32_t pos = 0;
        while (n < max_count && rte_hash_iterate(subsys->ns_hash, &key, &data, &pos) >= 0) {
            uint32_t k;
            std::memcpy(&k, key, sizeof(k));
            // An entry whose nsid no longer equals its key is logged and left out, and the walk
            // goes on.
            if (k != static_cast<nvme_subsys_ns_entry *>(data)->nsid) {
                subsys_log_err("Key %lu does not match saved value!", (unsigned long)k);
                continue;
            }
            // The start is exclusive: with start_nsid 5, namespace 5 is skipped and 6 is listed.
            if (k > start_nsid)
                list[n++] = k;
        }
    }
    // Hash iteration follows no nsid order, hence the sort. It touches just the caller's array, so
    // the lock is already released.
    std::sort(list, list + n);
    return 0;
}
