// One emulated NVMe PCI function (PF or VF) of an emulation manager, seen through the device-emulation library.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "device/nvme_emu_qops.h"
#include "device/nvme_regs.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ibv_pd;
struct ibv_mr;
struct kest_config;
struct kest_context;
struct kest_device;
struct kest_nvme_ctrl_counters;
struct kest_nvme_sq_counters;
struct kest_nvme_namespace;
struct memp;
struct nvme_emu_sq;

#define NVME_EMU_EMULATOR_NAME "kest_emulator"

// Function types of the open attributes.
enum nvme_emu_func_type {
    NVME_EMU_FUNC_PF = 1,
    NVME_EMU_FUNC_VF = 2,
};

typedef void (*nvme_emu_mmio_cb)(void *ctx);

// What the library device was opened with, kept for reopening.
typedef struct nvme_emu_open_attr {
    uint32_t func_type;
    uint32_t pf_index;
    uint32_t vf_index;
    uint32_t ctrl_counters_id;
} nvme_emu_open_attr;

typedef struct nvme_emu_dev {
    void *cb_ctx;
    nvme_emu_mmio_cb mmio_cb;
    nvme_bar_pair bar; // its ctx is the device
    nvme_emu_qops *admin_qops;
    nvme_emu_qops *io_qops;
    uint32_t max_namespaces;
    uint32_t max_nsid;
    uint32_t max_sqs;
    uint32_t max_cqs;
    uint32_t num_vfs; // VFs the host enabled on this PF
    uint16_t vendor_id;
    uint16_t subsys_vendor_id;
    const struct kest_config *config;
    char emulator_name[16];
    uint8_t hotplug_state;
    uint8_t prev_hotplug_state;
    uint8_t func_enabled_seen;
    uint8_t func_enabled_acted;
    struct ibv_pd *pd;
    struct ibv_mr *pool_mr; // none without a pool
    struct memp *pool;
    uint32_t num_queues;
    struct nvme_emu_sq **sqs;                    // by SQ id
    struct kest_nvme_sq_counters **sq_counters; // by SQ id; outlive their SQs
    struct kest_context *kest_ctx;
    struct kest_device *kdev; // none after a failed reopen
    struct kest_nvme_ctrl_counters *ctrl_counters;
    bool started;
    bool reopen_needed;
    nvme_emu_open_attr open_attr;
} nvme_emu_dev;

typedef struct nvme_emu_ns_handle {
    struct kest_nvme_namespace *ns;
    nvme_emu_dev *dev;
} nvme_emu_ns_handle;

typedef struct nvme_emu_counters {
    uint64_t read_bytes;
    uint64_t write_bytes;
    uint64_t read_cmds;
    uint64_t write_cmds;
} nvme_emu_counters;

nvme_emu_dev *nvme_emu_dev_open(const char *emu_manager, const char *rdma_dev, const struct kest_config *config,
                                struct memp *pool, nvme_emu_mmio_cb cb, void *cb_ctx, uint32_t *num_queues);
void nvme_emu_dev_close(nvme_emu_dev *dev);
int nvme_emu_dev_start(nvme_emu_dev *dev);
int nvme_emu_dev_stop(nvme_emu_dev *dev);
bool nvme_emu_dev_is_started(const nvme_emu_dev *dev);
bool nvme_emu_is_pf(const nvme_emu_dev *dev);

void nvme_emu_progress_mmio(nvme_emu_dev *dev);
// Register read and write callbacks of the register model; ctx is the device.
int nvme_emu_mmio_read(void *ctx, void *dst, uint32_t offset, uint32_t len);
int nvme_emu_mmio_write(void *ctx, const void *src, uint32_t offset, uint32_t len);

nvme_emu_ns_handle *nvme_emu_dev_add_namespace(nvme_emu_dev *dev, uint32_t src_nsid, uint32_t dst_nsid,
                                               uint16_t ms_size, uint8_t lba_size);
void nvme_emu_dev_remove_namespace(nvme_emu_ns_handle *handle);

bool nvme_emu_query_ctrl_counters(nvme_emu_dev *dev, nvme_emu_counters *out);
bool nvme_emu_query_sq_counters(nvme_emu_dev *dev, int sqid, nvme_emu_counters *out);

// Asks the host to finish an unplug (hot-plug state 2).
int kest_nvme_ctrl_hotunplug(nvme_emu_dev *dev);
// Takes an unplug request back (the hot-plug state returns to none); the library's result.
int nvme_emu_dev_hotunplug_withdraw(nvme_emu_dev *dev);
void nvme_emu_interrupt(nvme_emu_dev *dev);

#ifdef __cplusplus
}
#endif
