// SGL transfers: walks of a command's SGL1 and the segments it points to.
#pragma once
#include <stdint.h>

struct nvme_emu_qops;
struct nvme_emu_request;

enum : uint8_t {
    NVME_SGL_TYPE_DATA_BLOCK = 0x0,
    NVME_SGL_TYPE_BIT_BUCKET = 0x1,
    NVME_SGL_TYPE_SEGMENT = 0x2,
    NVME_SGL_TYPE_LAST_SEGMENT = 0x3,
    NVME_SGL_TYPE_KEYED_DATA_BLOCK = 0x4,
};

enum : uint8_t {
    NVME_SGL_SUBTYPE_ADDRESS = 0x0,
};

// Most descriptors one walk takes (segments included); a longer SGL is refused with 0x0E, so a segment that
// points back at itself cannot hang the queue.
constexpr uint32_t NVME_SGL_MAX_DESCRIPTORS = 4096;

// Blocking transfer of one keyed data block (len bytes, at most the descriptor's length). dir 1 from host,
// 0 to host. 0 after the copy, else the NVMe status of the refusal or of the failed copy.
uint32_t nvme_sgl_rw(struct nvme_emu_qops *qops, const void *sgl, void *buf, uint64_t len, int dir);

// Blocking walk of any SGL a host may give (data blocks, segments, last segments; a keyed data block goes to
// nvme_sgl_rw), for the blocking backends that serve ordinary hosts. Moves at most len bytes; returns 0 or the
// NVMe status of the failure, as the asynchronous walker would set it.
uint32_t nvme_sgl_rw_blocking(struct nvme_emu_qops *qops, const void *sgl, void *buf, uint64_t len, int dir);

// Asynchronous walks; the outcome always comes through the context's cb (possibly before the call returns),
// 0 success, -1 failure with the NVMe status in the context's status.
int nvme_sgl_rw_nb(struct nvme_emu_request *req);      // moves the data
int nvme_sgl_rw_iov_nb(struct nvme_emu_request *req);  // only collects the host segments
int nvme_sgl_rw_iov_data_nb(struct nvme_emu_request *req); // both
