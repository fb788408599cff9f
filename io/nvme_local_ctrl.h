// The local backends: a namespace kept in a POSIX file or in process memory, NSID 1 of their endpoint.
#pragma once
#include <stdint.h>
#include <string.h>

struct nvme_emu_ep;
struct nvme_driver_request;

// LBA sizes the local backends accept, as log2.
constexpr uint8_t NVME_LOCAL_MIN_BLOCK_ORDER = 9;
constexpr uint8_t NVME_LOCAL_MAX_BLOCK_ORDER = 20;

struct nvme_posix_ctrl {
    int io_fd;
    struct nvme_emu_ep *ep;
    uint64_t size; // namespace bytes
    uint8_t order; // log2 of the LBA size
};

struct nvme_mem_ctrl {
    uint8_t *memdisk;
    struct nvme_emu_ep *ep;
    uint64_t size;
    uint8_t order;
};

// Blocking slots of the POSIX backend (0 or -1); the driver completes the command.
int nvme_emu_posix_write_prp(struct nvme_emu_ep *ep, struct nvme_driver_request *req, const void *cmd);
int nvme_emu_posix_read_prp(struct nvme_emu_ep *ep, struct nvme_driver_request *req, const void *cmd);
int nvme_emu_posix_write_sgl(struct nvme_emu_ep *ep, struct nvme_driver_request *req, const void *cmd);
int nvme_emu_posix_read_sgl(struct nvme_emu_ep *ep, struct nvme_driver_request *req, const void *cmd);

// Memory disk: blocking SGL slots, and the non-blocking slots that serve its IO.
int nvme_emu_mem_write_sgl(struct nvme_emu_ep *ep, struct nvme_driver_request *req, const void *cmd);
int nvme_emu_mem_read_sgl(struct nvme_emu_ep *ep, struct nvme_driver_request *req, const void *cmd);
int nvme_emu_mem_write_prp_nb(struct nvme_driver_request *req, const void *cmd);
int nvme_emu_mem_read_prp_nb(struct nvme_driver_request *req, const void *cmd);
int nvme_emu_mem_write_sgl_nb(struct nvme_driver_request *req, const void *cmd);
int nvme_emu_mem_read_sgl_nb(struct nvme_driver_request *req, const void *cmd);

// Fields of an NVM read or write command.
struct nvme_local_rw {
    uint64_t slba;
    uint32_t nlb; // blocks (not 0's based)
    uint64_t prp1;
    uint64_t prp2;
    const uint8_t *sgl;
};

inline nvme_local_rw nvme_local_parse_rw(const void *cmd)
{
    const uint8_t *c = (const uint8_t *)cmd;
    nvme_local_rw rw;
    uint16_t nlb0;
    memcpy(&rw.slba, c + 40, 8);
    memcpy(&nlb0, c + 48, 2);
    rw.nlb = (uint32_t)nlb0 + 1;
    memcpy(&rw.prp1, c + 24, 8);
    memcpy(&rw.prp2, c + 32, 8);
    rw.sgl = c + 24;
    return rw;
}

// Attaches NSID 1 (when the namespace has a size) with a zero UUID as its one identifier.
void nvme_local_attach_ns(struct nvme_emu_ep *ep, uint64_t size, uint8_t order, void *ns);

// Clears the endpoint's op table and fills its queue slots with no-ops: a local backend keeps no queues of
// its own. The caller then sets its IO slots.
void nvme_local_init_ops(struct nvme_emu_ep *ep);
