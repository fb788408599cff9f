// PCI function manager: the RDMA devices of the machine, their emulation contexts and PCI functions, and the
// NSID map of every emulation manager.
#pragma once
#include <pthread.h>
#include <stdint.h>
#include <sys/queue.h>

#include <kest.h>

extern "C" {

// Names are compared on this many characters.
#define QORV_KEST_DEV_NAME_CMP 16
#define QORV_KEST_BDF_CMP 16
#define QORV_KEST_VUID_CMP 128

typedef struct nsid_map_entry {
    TAILQ_ENTRY(nsid_map_entry) link;
    uint32_t nsid;
} nsid_map_entry;

typedef struct qorv_kest_emu_manager {
    struct kest_context *kest_ctx; // none: a plain RDMA device
    struct ibv_context *ibv_ctx;   // the context's own for a manager, else opened here
    struct ibv_device *ibv_dev;
    LIST_ENTRY(qorv_kest_emu_manager) link;
    TAILQ_HEAD(, nsid_map_entry) nsid_map; // ascending nsid
    pthread_mutex_t nsid_lock;             // controllers attach namespaces from several threads
    char name[64];                         // the device's name, kept past the device list
} qorv_kest_emu_manager;

LIST_HEAD(qorv_kest_emu_manager_head, qorv_kest_emu_manager);
extern struct qorv_kest_emu_manager_head qorv_kest_emu_manager_list;

int qorv_kest_pci_manager_init(void);
void qorv_kest_pci_manager_clear(void);

struct ibv_context *qorv_kest_get_ibv_context(const char *name);
struct kest_context *qorv_kest_get_kest_context(const char *name);
// A new array of PF descriptors (position = PF index) that the caller frees with free(), or none with count 0.
struct kest_pci **qorv_kest_get_kest_pci_list(kest_emu_type type, const char *manager, int *count);
struct kest_pci *qorv_kest_get_pf_kest_pci_by_vuid(kest_emu_type type, const char *manager, const char *vuid);
// Exactly one of bdf and pf_index (>= 0) must be given; vf_index < 0 selects the PF itself.
struct kest_pci *qorv_kest_get_kest_pci(kest_emu_type type, const char *manager, const char *bdf, int pf_index, int vf_index);

// The lowest free NSID of the manager, or 0.
uint32_t qorv_kest_acquire_namespace_id(const char *manager);
void qorv_kest_release_namespace_id(const char *manager, uint32_t nsid);

}
