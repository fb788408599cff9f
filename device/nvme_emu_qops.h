// Queue-type layers of an emulated NVMe device and cross-function zero-copy keys.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ibv_pd;
struct kest_device;
struct kest_cross_mkey;
struct kest_config;
struct nvme_emu_dev;

// Who handles the entries of an emulated queue.
enum nvme_emu_queue_type {
    NVME_EMU_QUEUE_SQE_ONLY = 0,          // admin layer in every mode, IO layer of "sqe_only"
    NVME_EMU_QUEUE_NVME2NVMF = 1,         // "sqe_cc"
    NVME_EMU_QUEUE_NVME2NVME_RTARGET = 2, // "cc_remote": offloaded, no DMA queue
};
#define NVME_EMU_QUEUE_TYPE_MAX NVME_EMU_QUEUE_NVME2NVME_RTARGET

typedef struct nvme_emu_qops nvme_emu_qops;

// (qops, doorbell offset of the SQ, entry, entry length)
typedef int (*nvme_emu_queue_handler)(nvme_emu_qops *qops, uint32_t db_offset, const void *entry, uint32_t len);

// A layer template, and the per-queue copy cloned from it.
struct nvme_emu_qops {
    uint32_t type;
    void *queue; // SQ: its nvme_emu_sq; CQ: the library CQ
    nvme_emu_queue_handler sqe_handler;
    nvme_emu_queue_handler cqe_handler; // never called
    uint32_t qid;
    uint32_t page_shift;
    struct nvme_emu_dev *dev;
};

const char *nvme_emu_queue_type_name(uint32_t type);
int nvme_emu_queue_type_add(struct nvme_emu_dev *dev, uint32_t type, bool admin, nvme_emu_qops *tmpl);
void nvme_emu_queue_type_del(struct nvme_emu_dev *dev, uint32_t type);
void nvme_emu_qops_clone(struct nvme_emu_dev *dev, nvme_emu_qops *dst, uint32_t qid);

// Queues of a device, admin queue included, from its SQ and CQ limits and the configured IO queue count
// (2 without a configuration); 0 when the device has no queues at all.
void nvme_emu_set_num_queues(const struct nvme_emu_dev *dev, const struct kest_config *config, uint32_t *count);

typedef struct zcopy_key zcopy_key;
struct zcopy_key {
    uint32_t id; // key id of the current cross-function key, 0 when none
    struct ibv_pd *pd;
    bool (*update)(zcopy_key *key, struct ibv_pd *pd);
    void (*destroy)(zcopy_key *key);
    struct kest_device *dev;
    struct kest_cross_mkey *mkey;
};

zcopy_key *nvme_emu_create_zcopy_key(struct nvme_emu_dev *dev);
zcopy_key *zcopy_kest_create_key(struct kest_device *dev);
bool zcopy_kest_update_key(zcopy_key *key, struct ibv_pd *pd);
void zcopy_kest_destroy_key(zcopy_key *key);

#ifdef __cplusplus
}
#endif
