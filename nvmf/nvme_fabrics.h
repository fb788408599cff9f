// Fabrics and admin capsules of the NVMe-oF backend: each builder fills one submission entry in a request of
// the transport, sends it and reads the response. Results: 0, -11 when the queue has no free request, the
// transport's result when sending fails, -1 for a failure status, -22 for arguments refused before sending.
#pragma once
#include <stdint.h>

struct nvmf_emu_ctrl;

// Property offsets.
enum : uint32_t {
    NVMF_PROP_CAP = 0x00,
    NVMF_PROP_VS = 0x08,
    NVMF_PROP_CC = 0x14,
    NVMF_PROP_CSTS = 0x1C,
};

// Property sizes (ATTRIB bits 2:0).
enum : uint8_t {
    NVMF_PROP_SIZE_4 = 0,
    NVMF_PROP_SIZE_8 = 1,
};

// Opcodes and fabrics command types of the capsules built here.
enum : uint8_t {
    NVMF_OPC_GET_LOG_PAGE = 0x02,
    NVMF_OPC_IDENTIFY = 0x06,
    NVMF_OPC_SET_FEATURES = 0x09,
    NVMF_OPC_GET_FEATURES = 0x0A,
    NVMF_OPC_ASYNC_EVENT = 0x0C,
    NVMF_OPC_KEEP_ALIVE = 0x18,
    NVMF_OPC_FABRICS = 0x7F,
    NVMF_FCTYPE_PROPERTY_SET = 0x00,
    NVMF_FCTYPE_CONNECT = 0x01,
    NVMF_FCTYPE_PROPERTY_GET = 0x04,
};

#define NVMF_CONNECT_DATA_SIZE 1024u

extern "C" {
int nvme_fabric_qpair_connect(struct nvmf_emu_ctrl *ctrl, uint16_t qid, uint32_t entries);
int nvme_fabric_prop_get_cmd(struct nvmf_emu_ctrl *ctrl, uint32_t offset, uint8_t size, uint64_t *value);
int nvme_fabric_prop_set_cmd(struct nvmf_emu_ctrl *ctrl, uint32_t offset, uint8_t size, uint64_t value);
int nvme_identify_cmd(struct nvmf_emu_ctrl *ctrl, void *out, uint32_t len, uint32_t nsid, uint8_t cns);
int nvme_ctrl_get_log_page_cmd(struct nvmf_emu_ctrl *ctrl, void *out, uint32_t nsid, uint8_t lid, uint8_t lsp);
int nvme_ctrl_set_feature_cmd(struct nvmf_emu_ctrl *ctrl, uint8_t fid, uint32_t cdw11, uint32_t *dw0);
int nvme_ctrl_get_feature_cmd(struct nvmf_emu_ctrl *ctrl, uint8_t fid, uint32_t *dw0);
int nvme_ctrl_submit_async_event_cmd(struct nvmf_emu_ctrl *ctrl);
}

// Bytes of a Get Log Page of this id, 0 for an id the builders refuse.
uint32_t nvme_log_page_len(uint8_t lid);
// The CQE's 16-bit status field (bytes 14-15), phase tag included.
uint16_t nvme_cqe_status(const uint8_t *cqe);
// Capsule of a Keep Alive (the sender is the backend controller).
void nvme_build_keep_alive(uint8_t *cmd);
