// PRP transfers between host memory and local buffers through an SQ's DMA queue.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct nvme_emu_qops;
struct nvme_emu_request;

// Most pages one transfer may span.
constexpr uint32_t NVME_PRP_MAX_PAGES = 64;

// Blocking: every segment is copied before the call returns. dir 1 from host, 0 to host.
// Returns an NVMe status: 0, 0x2 (Invalid Field: PRP1 not dword aligned), 0x4 (Data Transfer Error) or 0x13
// (PRP Offset Invalid).
uint32_t nvme_prp_rw_short(struct nvme_emu_qops *qops, uint64_t prp1, uint64_t prp2, void *buf, uint64_t len,
                           int dir);

// Asynchronous on a transfer context (len, prp1, prp2, dir, cb, cb_arg, buf, and aux_buf when a list may be
// needed and dir is not 1). 1: exactly one callback comes (or came); -1: failure, no callback. A PRP1 that is not
// dword aligned (0x2) and a second page or list entry with an offset (0x13) end in the callback with that status
// in the context, before any data moves.
int nvme_prp_rw(struct nvme_emu_request *req);

// Copy-through forms: to the host from src (copied before the call returns), and from the host into dst,
// which must stay valid until the callback. Results as nvme_prp_rw.
int nvme_prp_write_bcopy(struct nvme_emu_request *req, uint64_t prp1, uint64_t prp2, const void *src, uint64_t len);
int nvme_prp_read_bcopy(struct nvme_emu_request *req, uint64_t prp1, uint64_t prp2, void *dst, uint64_t len);
