// The NVMe-oF backend of endpoint type 1 ("nvmf_rdma"): the remote controller's bring-up, keep-alive,
// namespaces and change events, and the endpoint's twelve blocking slots over the RDMA transport.
#pragma once
#include <stdint.h>

#include "io/nvme_emu_ep.h"
#include "nvmf/nvmf_rdma.h"

extern "C" {
// nvmf_emu_create_ctrl, nvmf_emu_start_ctrl, nvmf_emu_stop_ctrl and nvmf_emu_delete_ctrl are declared with the
// endpoint (io/nvme_emu_ep.h), which finds them at link time.

// Reports the endpoint's failure as the keep-alive thread does: 11 when it was reported before or the start
// never finished, else 0.
int nvmf_emu_fail_ctrl(struct nvmf_emu_ctrl *ctrl);
// 0, or 22 for an endpoint not of type 1 (trtype 0) or with an address family outside 1-4 (adrfam 0).
int nvme_emu_ep_to_nvmf_ep(struct nvme_emu_ep *ep, struct nvmf_transport_id *trid);
int nvmf_identify_ctrl(struct nvmf_emu_ctrl *ctrl);
// 0; -22 for an inactive namespace; -12; the failing Identify's result.
int nvmf_identify_namespace(struct nvmf_emu_ctrl *ctrl, uint32_t nsid, uint8_t *data, struct nvme_ns_global_id *ids);
int nvmf_keep_alive_send(struct nvmf_emu_ctrl *ctrl);
void nvmf_ctrl_update_namespaces(struct nvmf_emu_ctrl *ctrl);
int nvmf_ctrl_update_namespace(struct nvmf_emu_ctrl *ctrl, uint32_t nsid);

// The slots.
int nvmf_emu_ctrl_write_prp(struct nvme_emu_ep *ep, struct nvme_driver_request *req, const void *cmd);
int nvmf_emu_ctrl_read_prp(struct nvme_emu_ep *ep, struct nvme_driver_request *req, const void *cmd);
int nvme_emu_ctrl_write_sgl(struct nvme_emu_ep *ep, struct nvme_driver_request *req, const void *cmd);
int nvme_emu_ctrl_read_sgl(struct nvme_emu_ep *ep, struct nvme_driver_request *req, const void *cmd);
int nvmf_emu_ctrl_create_cq(struct nvme_emu_ep *ep, uint16_t cqid, uint16_t size);
int nvmf_emu_ctrl_delete_cq(struct nvme_emu_ep *ep, uint16_t cqid);
int nvmf_emu_ctrl_activate_cq(struct nvme_emu_ep *ep, uint16_t cqid);
int nvmf_emu_ctrl_deactivate_cq(struct nvme_emu_ep *ep, uint16_t cqid);
int nvmf_emu_ctrl_create_sq(struct nvme_emu_ep *ep, uint16_t sqid, uint16_t size, uint16_t cqid);
int nvmf_emu_ctrl_delete_sq(struct nvme_emu_ep *ep, uint16_t sqid);
int nvmf_emu_ctrl_activate_sq(struct nvme_emu_ep *ep, uint16_t sqid);
int nvmf_emu_ctrl_deactivate_sq(struct nvme_emu_ep *ep, uint16_t sqid);
}

// Slots 1 to 12 of this backend; 13 to 18 empty.
void nvmf_emu_set_ep_ops(struct nvme_emu_ep_ops *ops);
