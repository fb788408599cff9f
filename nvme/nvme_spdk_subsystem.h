// NVMe subsystem registry: subsystems, their controller ids, controllers and namespace table.
#pragma once
#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NVME_SUBSYS_NQN_LEN 256
// The longest NQN in bytes; the 256-byte NQN fields leave room for its terminator and more.
#define NVME_SUBSYS_NQN_MAX 223
#define NVME_SUBSYS_MAX_IDS 1024
// Most namespaces one subsystem's table holds at once.
#define NVME_SUBSYS_NS_TABLE_MAX 1023

struct nvme_subsystem;
struct kest_config;
struct rte_hash;

// Link of a controller's emulation context in its subsystem's ctrls list; the context embeds it.
typedef struct nvme_subsys_ctrl_link {
    struct nvme_subsys_ctrl_link *next;
    struct nvme_subsys_ctrl_link **prev_next;
    struct nvme_subsystem *subsys;
} nvme_subsys_ctrl_link;

// Key of a namespace in the table; the namespace record embeds it and the table stores a pointer to it.
typedef struct nvme_subsys_ns_entry {
    uint32_t nsid;
} nvme_subsys_ns_entry;

typedef struct nvme_subsystem {
    char nqn[NVME_SUBSYS_NQN_LEN + 1];
    char serial_number[21];
    char model_number[41];
    uint16_t subsys_id;
    uint32_t max_nsid;
    uint32_t max_namespaces;
    uint32_t num_namespaces;
    uint8_t cntlid_used[NVME_SUBSYS_MAX_IDS];
    struct rte_hash *ns_hash;
    // Guards ns_hash and num_namespaces: the table is read from the admin poller and changed elsewhere.
    pthread_mutex_t ns_lock;
    nvme_subsys_ctrl_link *ctrls;
    // Controller configurations that refer to this subsystem, including those of controllers already
    // unlinked from ctrls whose teardown has not ended: the record must outlive them.
    uint32_t num_ctrl_configs;
    struct nvme_subsystem *next;
    struct nvme_subsystem **prev_next;
} nvme_subsystem;

extern nvme_subsystem *nvme_subsystem_list;
extern pthread_mutex_t nvme_subsystem_lock;
extern uint8_t nvme_subsys_id_used[NVME_SUBSYS_MAX_IDS];
extern int nvme_subsys_ns_hash_seq;

uint32_t ns_hash_func(const void *key, uint32_t key_len, uint32_t init_val);

// Record set-up and tear-down used by the subsystem methods. Callers hold nvme_subsystem_lock for the list
// operations; alloc/free only touch the record and its table.
nvme_subsystem *nvme_subsys_alloc(const char *nqn, const char *sn, const char *mn, uint32_t max_nsid,
                                  uint32_t max_namespaces);
void nvme_subsys_free(nvme_subsystem *subsys);
// Takes the lowest free subsys_id and links the record at the head of the list; -1 when every id is taken.
int nvme_subsys_register_locked(nvme_subsystem *subsys);
void nvme_subsys_unregister_locked(nvme_subsystem *subsys);
// Lowest free controller id (marked used), or -1.
int nvme_subsys_cntlid_alloc(nvme_subsystem *subsys);

nvme_subsystem *subsystem_nvme_find(const char *nqn);
void nvme_ctrl_config_destroy(struct kest_config *config);
// Points the configuration's subsystem references at the subsystem and counts it there (application thread).
void nvme_subsys_config_bind(nvme_subsystem *subsys, struct kest_config *config);
void nvme_subsys_ctrl_add_locked(nvme_subsystem *subsys, nvme_subsys_ctrl_link *link);
void nvme_subsys_ctrl_del(nvme_subsys_ctrl_link *link);

int nvme_subsys_ns_list_allocated_nsids(nvme_subsystem *subsys, uint32_t *list, size_t max_count, uint32_t start_nsid);
bool nvme_subsys_ns_exists(nvme_subsystem *subsys, uint32_t nsid);
int nvme_subsys_ns_add(nvme_subsystem *subsys, nvme_subsys_ns_entry *ns);
int nvme_subsys_ns_del(nvme_subsystem *subsys, nvme_subsys_ns_entry *ns);
uint32_t nvme_subsys_ns_count(nvme_subsystem *subsys);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
// Holds a pthread mutex for a scope (nvme_subsystem_lock, a subsystem's ns_lock).
struct nvme_subsys_mutex_guard {
    explicit nvme_subsys_mutex_guard(pthread_mutex_t *mu) : m(mu) { pthread_mutex_lock(m); }
    ~nvme_subsys_mutex_guard() { pthread_mutex_unlock(m); }
    nvme_subsys_mutex_guard(const nvme_subsys_mutex_guard &) = delete;
    nvme_subsys_mutex_guard &operator=(const nvme_subsys_mutex_guard &) = delete;
    pthread_mutex_t *m;
};
#endif
