// Emulated SQs and CQs of an NVMe device, their DMA queues, and host-memory DMA.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <kest.h>
#include "device/nvme_emu_dev.h"
#include "device/nvme_emu_qops.h"

extern "C" {

struct memp;

// Bounce buffer of an SQ: the largest synchronous copy.
#define KEST_EMU_MAX_BCOPY 8192u

// Emulator SQ record; also the queue of its queue-ops copy and the device's SQ table entry of its id.
typedef struct nvme_emu_sq {
    nvme_emu_dev *dev;
    nvme_emu_qops *qops;
    uint32_t db_offset; // doorbell base + 8 * SQ id
    uint32_t mkey_id;   // cross-function key id, the default host key
    void *bbuf;
    struct ibv_mr *bbuf_mr;
    struct kest_nvme_sq *sq;
    struct kest_nvme_sq_be *sq_be;
    struct kest_dma_q *dma_q;
    struct kest_cross_mkey *mkey;
} nvme_emu_sq;

typedef struct nvme_emu_sq_desc {
    uint32_t sqid;
    uint64_t base;
    uint16_t entries;
    nvme_emu_qops *cq_qops; // its queue is the library CQ
    uint8_t cross_device;   // the RDMA device is not the emulation manager
} nvme_emu_sq_desc;

typedef struct nvme_emu_cq_desc {
    uint32_t cqid;
    uint64_t base;
    uint16_t entries;
    uint16_t vector;
    uint16_t coalescing_time;
    uint16_t coalescing_count;
    uint8_t no_interrupts;
} nvme_emu_cq_desc;

// Directions of a transfer.
enum nvme_emu_dir {
    NVME_EMU_DIR_TO_HOST = 0,
    NVME_EMU_DIR_FROM_HOST = 1,
    NVME_EMU_DIR_MAP_ONLY = 2,
};

typedef struct nvme_emu_iov {
    uint64_t addr; // host address
    uint64_t len;
} nvme_emu_iov;

// status 0 = success; on failure the NVMe status to post is the context's status.
typedef void (*nvme_emu_request_cb)(void *arg, int status);
// status 0 or -1.
typedef void (*nvme_emu_dma_fn)(void *arg, int status);

// Transfer context of one host command, embedded in the IO driver's request.
typedef struct nvme_emu_request {
    nvme_emu_qops *qops;
    struct memp *memp;
    int32_t thread_idx;
    void *buf;
    uint64_t max_xfer;
    uint64_t aux_size;
    void *aux_buf;
    void *user_buf;
    uint8_t is_prp;
    uint32_t status;
    nvme_emu_request_cb cb;
    void *cb_arg;
    uint64_t len;
    nvme_emu_iov *iov;
    uint32_t iov_cnt;
    uint32_t iov_max;
    // PRP walker
    uint64_t prp1;
    uint64_t prp2;
    uint32_t prp_list_cnt;
    uint32_t saved_dir;
    // SGL walker
    uint8_t sgl[16];
    uint32_t sgl_total;
    uint32_t sgl_done;
    uint8_t sgl_flags;
    uint64_t seg_addr;
    uint32_t seg_cnt;
    uint32_t seg_idx;
    uint32_t batch_cnt;
    uint8_t seg_last;
    void *batch_next;
    uint32_t dir; // nvme_emu_dir
    // The next DMA of nvme_emu_request_submit.
    uint64_t raddr;
    uint32_t rkey; // 0: the SQ's cross-function key
    void *laddr;
    uint64_t dma_len;
    nvme_emu_dma_fn dma_fn; // none: unsignalled
    void *dma_arg;
    struct kest_dma_comp comp;
    struct ibv_mr *mr; // covers the local buffers
} nvme_emu_request;

size_t nvme_emu_request_size(void);

int nvme_emu_create_sq(nvme_emu_dev *dev, const nvme_emu_sq_desc *desc, nvme_emu_qops *qops);
void nvme_emu_delete_sq(nvme_emu_qops *qops, uint32_t sqid);
int nvme_emu_create_cq(nvme_emu_dev *dev, nvme_emu_qops *qops, const nvme_emu_cq_desc *desc);
int nvme_emu_delete_cq(nvme_emu_qops *qops, uint32_t cqid);
int nvme_emu_attach_sq_qp(nvme_emu_dev *dev, uint32_t sqid, struct ibv_qp *qp);
int nvme_emu_detach_sq_qp(nvme_emu_dev *dev, uint32_t sqid);

// What the DMA queue's progress returns; 0 for an offloaded or deleted SQ.
int nvme_emu_progress_sq(nvme_emu_qops *qops);

// Synchronous copies through the SQ's bounce buffer (at most KEST_EMU_MAX_BCOPY bytes); 0 or -1.
int nvme_emu_dma_read(nvme_emu_qops *qops, void *dst, uint64_t raddr, size_t len, uint32_t rkey);
int nvme_emu_dma_write(nvme_emu_qops *qops, const void *src, uint64_t raddr, size_t len, uint32_t rkey);

// Posts a completion entry: 0, -3 (no room now, try later) or -1.
int nvme_emu_send(nvme_emu_qops *qops, const void *entry, size_t len);

int nvme_emu_request_init(nvme_emu_qops *qops, nvme_emu_request *req);
void nvme_emu_request_reset(nvme_emu_request *req);
// Issues the context's next DMA: 1 issued, -1 refused.
int nvme_emu_request_submit(nvme_emu_request *req);

// Callbacks given to the library.
void kest_nvme_rx(struct kest_dma_q *q, void *data, uint32_t len);
void kest_emu_dma_cb(struct kest_dma_comp *comp, int status);

} // extern "C"
