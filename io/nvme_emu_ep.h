// One path from an emulated NVMe controller to its storage: a backend object behind 18 operation slots,
// a per-queue record of what exists on that backend, and the endpoint state machine.
#pragma once
#include <stdint.h>

struct nvme_driver;
struct nvme_driver_request;
struct nvme_emu_qops;
struct nvme_ns_global_id;
struct nvme_emu_ep;

enum nvme_emu_ep_type : uint32_t {
    NVME_EMU_EP_NVMF_RDMA = 1,
    NVME_EMU_EP_POSIX_IO = 2,
    NVME_EMU_EP_MEMDISK = 3,
    NVME_EMU_EP_SPDK_BDEV = 4,
};

enum nvme_emu_ep_state : uint32_t {
    NVME_EMU_EP_STATE_IDLE = 0,
    NVME_EMU_EP_STATE_STARTED = 1,
    NVME_EMU_EP_STATE_READY = 2,
    NVME_EMU_EP_STATE_ACTIVE = 3,
    NVME_EMU_EP_STATE_DELETING = 4,
};

enum nvme_emu_ep_queue_state : uint32_t {
    NVME_EMU_EP_QUEUE_NEW = 0,
    NVME_EMU_EP_QUEUE_START = 1,  // created on the backend
    NVME_EMU_EP_QUEUE_ACTIVE = 2, // activated on the backend
};

enum : uint32_t {
    NVME_DRIVER_QUEUE_SQ = 1,
    NVME_DRIVER_QUEUE_CQ = 2,
};

struct nvme_emu_ep_queue {
    uint32_t type;  // NVME_DRIVER_QUEUE_SQ / _CQ
    uint32_t state; // nvme_emu_ep_queue_state
    uint16_t size;
    uint16_t cqid; // SQs only
};

// `cmd` is the 64-byte submission queue entry.
// A blocking data slot's answer when the backend queue the IO needs is not connected yet but may still come up:
// nothing was done, and the driver calls the slot again later, within the endpoint's io_wait_ms.
#define NVME_EMU_EP_IO_NOT_YET (-11)
typedef int (*nvme_emu_ep_io_fn)(struct nvme_emu_ep *ep, struct nvme_driver_request *req, const void *cmd);
typedef int (*nvme_emu_ep_io_nb_fn)(struct nvme_driver_request *req, const void *cmd);
typedef int (*nvme_emu_ep_q_fn)(struct nvme_emu_ep *ep, uint16_t qid);

// The backend's slots. 5 to 12 must all be set; for each IO kind the nb slot or the blocking one.
struct nvme_emu_ep_ops {
    nvme_emu_ep_io_fn write_prp;                                                      // 1
    nvme_emu_ep_io_fn read_prp;                                                       // 2
    nvme_emu_ep_io_fn write_sgl;                                                      // 3
    nvme_emu_ep_io_fn read_sgl;                                                       // 4
    int (*create_cq)(struct nvme_emu_ep *ep, uint16_t cqid, uint16_t size);           // 5
    nvme_emu_ep_q_fn delete_cq;                                                       // 6
    nvme_emu_ep_q_fn activate_cq;                                                     // 7
    nvme_emu_ep_q_fn deactivate_cq;                                                   // 8
    int (*create_sq)(struct nvme_emu_ep *ep, uint16_t sqid, uint16_t size, uint16_t cqid); // 9
    nvme_emu_ep_q_fn delete_sq;                                                       // 10
    nvme_emu_ep_q_fn activate_sq;                                                     // 11
    nvme_emu_ep_q_fn deactivate_sq;                                                   // 12
    int (*request_init)(struct nvme_emu_ep *ep, struct nvme_emu_qops *sq_qops,
                        struct nvme_driver_request *req);                             // 13
    void (*request_reset)(struct nvme_driver_request *req);                           // 14
    nvme_emu_ep_io_nb_fn write_prp_nb;                                                // 15
    nvme_emu_ep_io_nb_fn read_prp_nb;                                                 // 16
    nvme_emu_ep_io_nb_fn write_sgl_nb;                                                // 17
    nvme_emu_ep_io_nb_fn read_sgl_nb;                                                 // 18
};

struct nvme_emu_ep {
    struct nvme_driver *driver;
    uint32_t type;   // nvme_emu_ep_type
    uint32_t adrfam; // 1 (IPv4) for NVMe-oF, else 0
    char subnqn[257]; // subsystem NQN; the file path for the POSIX-file backend
    char traddr[257];
    char trsvcid[33];
    char hostnqn[224];
    void *backend;
    struct nvme_emu_ep_ops ops;
    uint32_t state; // nvme_emu_ep_state
    struct nvme_emu_ep_queue *sqs; // indexed by qid, num_queues entries
    struct nvme_emu_ep_queue *cqs;
    int num_created_io_squeues;
    int num_created_io_cqueues;
    // Set by a failure report made while the reporting thread already holds the driver's endpoint lock;
    // applied when that lock is released.
    int fail_pending;
    // How long IO answered NVME_EMU_EP_IO_NOT_YET may wait for its queue (ms); set by the backend.
    uint32_t io_wait_ms;
};

// Backend dispatch by type.
// Whether this build links the backend of an endpoint type.
bool nvme_emu_ep_type_served(uint32_t type);
int nvme_emu_ep_create_backend(struct nvme_emu_ep *ep);
void nvme_emu_ep_destroy_backend(struct nvme_emu_ep *ep);
int nvme_emu_ep_start_backend(struct nvme_emu_ep *ep);
void nvme_emu_ep_stop_backend(struct nvme_emu_ep *ep, int remove);

// Queue records; all run under the driver's endpoint lock.
int nvme_emu_ep_create_cq(struct nvme_emu_ep *ep, uint16_t cqid, uint16_t size);
int nvme_emu_ep_create_sq(struct nvme_emu_ep *ep, uint16_t sqid, uint16_t size, uint16_t cqid);
int nvme_emu_ep_delete_cq(struct nvme_emu_ep *ep, uint16_t cqid);
int nvme_emu_ep_delete_sq(struct nvme_emu_ep *ep, uint16_t sqid);
void nvme_emu_ep_deactivate_cq(struct nvme_emu_ep *ep, uint16_t cqid);
void nvme_emu_ep_deactivate_sq(struct nvme_emu_ep *ep, uint16_t sqid);
int nvme_emu_ep_start_cqs(struct nvme_emu_ep *ep);
int nvme_emu_ep_start_sqs(struct nvme_emu_ep *ep);
void nvme_emu_ep_stop_cqs(struct nvme_emu_ep *ep);
void nvme_emu_ep_stop_sqs(struct nvme_emu_ep *ep);
// Either counter may be NULL.
int nvme_emu_ep_activate_backend(struct nvme_emu_ep *ep, int *num_cqs, int *num_sqs);
void nvme_emu_ep_deactivate_backend(struct nvme_emu_ep *ep);

// The state-change rule; 0, or -1 (logged) when the change is not allowed.
int nvme_emu_ep_change_state(struct nvme_emu_ep *ep, uint32_t new_state);

// Calls from backends into the driver.
void nvme_emu_ep_fail_backend(struct nvme_emu_ep *ep);
int nvme_emu_ep_attach_volume(struct nvme_emu_ep *ep, uint32_t nsid, uint64_t size, uint8_t lba_shift,
                              uint16_t md_size, const struct nvme_ns_global_id *ids, void *ns);
void nvme_emu_ep_detach_volume(struct nvme_emu_ep *ep, uint32_t nsid);

// Backends of the types that are not part of this library are found at link time; a type whose backend is
// not linked in is refused at creation.
// Their libraries must be linked whole (e.g. $<LINK_LIBRARY:WHOLE_ARCHIVE,...>) unless something else pulls
// the defining object in.
int nvmf_emu_create_ctrl(struct nvme_emu_ep *ep) __attribute__((weak));
void nvmf_emu_delete_ctrl(void *backend) __attribute__((weak));
int nvmf_emu_start_ctrl(struct nvme_emu_ep *ep) __attribute__((weak));
void nvmf_emu_stop_ctrl(struct nvme_emu_ep *ep, int remove) __attribute__((weak));
int nvme_spdk_create_ctrl(struct nvme_emu_ep *ep) __attribute__((weak));
void nvme_spdk_delete_ctrl(void *backend) __attribute__((weak));
int nvme_spdk_start_ctrl(struct nvme_emu_ep *ep) __attribute__((weak));
void nvme_spdk_stop_ctrl(struct nvme_emu_ep *ep) __attribute__((weak));

// The local backends (POSIX file, memory disk).
int nvme_emu_create_posix_ctrl(struct nvme_emu_ep *ep);
void nvme_emu_delete_posix_ctrl(void *backend);
int nvme_start_posix_ctrl(struct nvme_emu_ep *ep);
void nvme_stop_posix_ctrl(struct nvme_emu_ep *ep);
int nvme_emu_create_mem_ctrl(struct nvme_emu_ep *ep);
void nvme_emu_delete_mem_ctrl(void *backend);
int nvme_start_mem_ctrl(struct nvme_emu_ep *ep);
void nvme_stop_mem_ctrl(struct nvme_emu_ep *ep);
