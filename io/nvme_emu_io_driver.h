// The IO driver of one emulated NVMe controller: one endpoint per configured path, the host's queues mirrored
// onto every endpoint by a reconciliation thread, and the request head that every controller request embeds.
#pragma once
#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>

#include <atomic>
#include <mutex>

#include "device/nvme_emu_queue.h"
#include "io/nvme_emu_ep.h"

struct kest_config;
struct nvme_emu_dev;
struct nvme_emu_qops;
struct nvme_ns_global_id;
struct memp;

// Namespace callbacks of the controller: (controller, nsid, size in bytes, LBA shift, metadata size,
// three identifier slots, backend namespace handle).
typedef int (*nvme_driver_attach_ns_fn)(void *ctrl, uint32_t nsid, uint64_t size, uint8_t lba_shift,
                                        uint16_t md_size, const struct nvme_ns_global_id *ids, void *ns);
typedef int (*nvme_driver_detach_ns_fn)(void *ctrl, uint32_t nsid);

typedef void (*nvme_driver_req_cb)(void *arg, int status);

struct nvme_driver_queue {
    struct nvme_driver *driver; // NULL when free
    uint32_t type;              // NVME_DRIVER_QUEUE_SQ / _CQ
    uint16_t qid;
    uint16_t size; // entries; 0 when free
    uint16_t cqid; // SQs only
};

struct nvme_driver_request;

// IO of one SQ whose backend queue is not connected yet, in arrival order; touched only by the SQ's poller.
struct nvme_driver_held {
    struct nvme_driver_request *head;
    struct nvme_driver_request *tail;
};

struct nvme_driver {
    int backend_idx;
    int num_paths;
    int started;
    std::mutex state_lock; // start and stop; taken before eps_lock
    int num_eps;
    int active_ep; // -1 when no endpoint is ACTIVE
    std::mutex eps_lock;
    struct nvme_emu_ep *eps;
    struct nvme_emu_dev *emu;
    uint32_t version;
    uint8_t mdts;
    int num_queues;
    int num_created_io_squeues;
    int num_created_io_cqueues;
    struct nvme_driver_queue *sqs;
    struct nvme_driver_queue *cqs;
    struct kest_config *config;
    pthread_t thread;
    sem_t wake;
    uint8_t cross_dev;
    nvme_driver_attach_ns_fn attach_ns;
    nvme_driver_detach_ns_fn detach_ns;
    // Cooperative stop of the reconciliation thread, and the thread holding eps_lock (so that a failure
    // report from inside a backend slot does not deadlock).
    std::atomic<bool> stop;
    std::atomic<pthread_t> eps_owner;
    std::atomic<int> fail_pending;
    // Reconciliation passes finished since the last start: the controller reports ready after the first.
    std::atomic<uint32_t> passes;
    struct nvme_driver_held *held; // by SQ id, num_queues entries
};

// Head of every controller request.
struct nvme_driver_request {
    struct nvme_emu_ep *ep; // always the first endpoint
    uint64_t offset;        // byte offset of the IO, for backends that need it at completion
    void *ns;
    nvme_driver_req_cb cb;
    void *cb_arg;
    uint32_t tag;
    uint8_t remote_iov;
    uint8_t own_buf; // the data buffer was allocated by nvme_driver_request_init
    // While held for its backend queue: the slot to call again, the command, when to give up (monotonic ms).
    nvme_emu_ep_io_fn held_slot;
    const void *held_cmd;
    uint64_t held_until_ms;
    struct nvme_driver_request *held_next;
    struct nvme_emu_request emu_req;
};

struct nvme_driver *nvme_driver_create(struct nvme_emu_dev *emu, struct kest_config *config, int num_queues,
                                       nvme_driver_attach_ns_fn attach_ns, nvme_driver_detach_ns_fn detach_ns,
                                       int backend_idx, uint32_t version, uint8_t mdts);
void nvme_driver_destroy(struct nvme_driver *driver);
int nvme_driver_start(struct nvme_driver *driver);
void nvme_driver_stop(struct nvme_driver *driver);
// True once the reconciliation thread has finished a pass since the last start (endpoints started, their
// namespaces attached as far as their backends allow).
bool nvme_driver_first_pass_done(const struct nvme_driver *driver);

int nvme_driver_create_sq(struct nvme_driver *driver, uint16_t sqid, uint64_t base, uint16_t size,
                          struct nvme_emu_qops *cq_qops, struct nvme_emu_qops *sq_qops);
int nvme_driver_create_cq(struct nvme_driver *driver, uint16_t cqid, uint64_t base, uint16_t size, uint16_t vector,
                          uint32_t cq_period, uint32_t cq_max_count, uint16_t irq_enabled,
                          struct nvme_emu_qops *cq_qops);
void nvme_driver_delete_sq(struct nvme_driver *driver, struct nvme_emu_qops *sq_qops, uint16_t sqid);
void nvme_driver_delete_cq(struct nvme_driver *driver, struct nvme_emu_qops *cq_qops, uint16_t cqid);

void nvme_driver_fail_ep(struct nvme_driver *driver, struct nvme_emu_ep *ep);
// The same report without waiting for the endpoint lock (from a backend thread that the lock's holder may
// be joining): applied when the reconciliation thread, woken for it, next releases the lock.
void nvme_driver_fail_ep_async(struct nvme_driver *driver, struct nvme_emu_ep *ep);
int nvme_driver_attach_ep_volume(struct nvme_driver *driver, uint32_t nsid, uint64_t size, uint8_t lba_shift,
                                 uint16_t md_size, const struct nvme_ns_global_id *ids, void *ns);
void nvme_driver_detach_ep_volume(struct nvme_driver *driver, uint32_t nsid);

size_t nvme_driver_request_size(struct nvme_driver *driver);
int nvme_driver_request_init(struct nvme_driver *driver, struct nvme_emu_qops *sq_qops,
                             struct nvme_driver_request *req, nvme_driver_req_cb cb, void *cb_arg, uint32_t tag,
                             struct memp *pool);
void nvme_driver_request_reset(struct nvme_driver_request *req);

// Host writes (data from the host) and host reads. 1: the completion comes (or came) through the request's
// cb; 0: done with success, no callback; -3: out of resources for now; other: failure, no callback.
// IO that a blocking slot cannot start yet (NVME_EMU_EP_IO_NOT_YET) is held, and so is later IO of the same SQ,
// to keep their order; nvme_driver_progress_sq runs them again. cmd must stay valid until the completion.
int nvme_driver_write_prp_nb(struct nvme_driver_request *req, const void *cmd);
int nvme_driver_read_prp_nb(struct nvme_driver_request *req, const void *cmd);
int nvme_driver_write_sgl_nb(struct nvme_driver_request *req, const void *cmd);
int nvme_driver_read_sgl_nb(struct nvme_driver_request *req, const void *cmd);
// On the SQ's poller, each pass: calls the held IO of the SQ again in order until one still cannot start;
// IO held beyond its endpoint's io_wait_ms fails (status 6). Completions come through each request's cb.
// The number of requests completed.
int nvme_driver_progress_sq(struct nvme_driver *driver, uint16_t sqid);
