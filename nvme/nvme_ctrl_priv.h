// Helpers shared by the controller's source files.
#pragma once
#include <cstring>

#include "nvme/nvme_ctrl.h"

// Little-endian field access in SQEs and pages.
static inline uint32_t nvme_rd32(const void *p, size_t off)
{
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t *>(p) + off, sizeof(v));
    return v;
}
static inline uint64_t nvme_rd64(const void *p, size_t off)
{
    uint64_t v;
    std::memcpy(&v, static_cast<const uint8_t *>(p) + off, sizeof(v));
    return v;
}
static inline void nvme_wr16(void *p, size_t off, uint16_t v) { std::memcpy(static_cast<uint8_t *>(p) + off, &v, 2); }
static inline void nvme_wr32(void *p, size_t off, uint32_t v) { std::memcpy(static_cast<uint8_t *>(p) + off, &v, 4); }
static inline void nvme_wr64(void *p, size_t off, uint64_t v) { std::memcpy(static_cast<uint8_t *>(p) + off, &v, 8); }

static inline uint8_t sqe_opc(const nvme_req *r) { return r->cmd[0]; }
static inline uint32_t sqe_nsid(const nvme_req *r) { return nvme_rd32(r->cmd, 4); }
static inline uint64_t sqe_prp1(const nvme_req *r) { return nvme_rd64(r->cmd, 24); }
static inline uint64_t sqe_prp2(const nvme_req *r) { return nvme_rd64(r->cmd, 32); }
static inline uint32_t sqe_cdw10(const nvme_req *r) { return nvme_rd32(r->cmd, 40); }
static inline uint32_t sqe_cdw11(const nvme_req *r) { return nvme_rd32(r->cmd, 44); }
static inline uint32_t sqe_cdw12(const nvme_req *r) { return nvme_rd32(r->cmd, 48); }
static inline void req_set_dw0(nvme_req *r, uint32_t v) { nvme_wr32(r->cqe, 0, v); }

// Doubly linked request lists.
static inline void req_list_append(nvme_req_list *l, nvme_req *r)
{
    r->next = nullptr;
    r->prev = l->tail;
    if (l->tail)
        l->tail->next = r;
    else
        l->head = r;
    l->tail = r;
}
static inline void req_list_push(nvme_req_list *l, nvme_req *r)
{
    r->prev = nullptr;
    r->next = l->head;
    if (l->head)
        l->head->prev = r;
    else
        l->tail = r;
    l->head = r;
}
static inline void req_list_remove(nvme_req_list *l, nvme_req *r)
{
    if (r->prev)
        r->prev->next = r->next;
    else
        l->head = r->next;
    if (r->next)
        r->next->prev = r->prev;
    else
        l->tail = r->prev;
    r->next = r->prev = nullptr;
}
static inline nvme_req *req_list_pop(nvme_req_list *l)
{
    nvme_req *r = l->head;
    if (r)
        req_list_remove(l, r);
    return r;
}

static inline nvme_req *sq_req_at(nvme_sq *sq, uint32_t i)
{
    return reinterpret_cast<nvme_req *>(sq->reqs + static_cast<size_t>(i) * sq->req_stride);
}

void nvme_ctrl_lock_pgs(nvme_ctrl *ctrl);
void nvme_ctrl_unlock_pgs(nvme_ctrl *ctrl);
bool nvme_ctrl_is_sqe_only(const nvme_ctrl *ctrl);
void nvme_ctrl_write_csts(nvme_ctrl *ctrl, uint32_t csts);
// Suspension for a host's reset: unlike the owner's nvme_ctrl_suspend, a later enable may bring it back.
void nvme_ctrl_begin_suspend(nvme_ctrl *ctrl);
// Reports CSTS.RDY once an enable's wait for the IO driver is over; called from the management poll.
void nvme_ctrl_check_ready(nvme_ctrl *ctrl);

// Posts the CQ's pending completions in order; stops at the first busy send.
int nvme_cq_post_pending(nvme_cq *cq); // completions posted
// Posts a request that is on no list, or queues it behind the CQ's pending ones.
void nvme_cq_post_or_queue(nvme_cq *cq, nvme_req *req);
// Posts admin completions handed over by other threads.
void nvme_ctrl_drain_admin_handoff(nvme_ctrl *ctrl);
// Under ctrl_lock.
void nvme_ctrl_handoff_locked(nvme_ctrl *ctrl, nvme_req *req);
// SQ set-up helpers and retirement.
void nvme_sq_pg_join(nvme_ctrl *ctrl, nvme_sq *sq);
void nvme_ctrl_set_sq_flushing(nvme_ctrl *ctrl, nvme_sq *sq);
void nvme_ctrl_retire_sqs(nvme_ctrl *ctrl);
void nvme_ctrl_free_cq(nvme_ctrl *ctrl, nvme_cq *cq);

// Namespaces.
nvme_ns *nvme_ctrl_find_ns_locked(nvme_ctrl *ctrl, uint32_t nsid);
void nvme_ns_put(nvme_ns *ns);
void nvme_ctrl_record_changed_ns(nvme_ctrl *ctrl, uint32_t nsid);
void nvme_ctrl_delete_all_namespaces(nvme_ctrl *ctrl);
int nvme_ctrl_add_dev_namespaces(nvme_ctrl *ctrl);

// Admin and events.
void nvme_ctrl_reset_features(nvme_ctrl *ctrl);
uint32_t nvme_ctrl_compute_ns_limits(nvme_ctrl *ctrl, uint32_t *mnan);

