// Firmware slots (download, commit, activation through the admin script) and the package-information page.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct nvme_ctrl;
struct nvme_req;

// Statuses of the firmware commands (SC in 7:0, SCT in 10:8, DNR in 14).
enum : uint16_t {
    NVME_FW_SC_OK = 0x0000,
    NVME_FW_SC_INVALID_FIELD = 0x0002,
    NVME_FW_SC_INTERNAL = 0x0006,
    NVME_FW_SC_INVALID_SLOT = 0x0106,
    NVME_FW_SC_INVALID_IMAGE = 0x0107,
    NVME_FW_SC_RESET_REQUIRED = 0x010b,
    NVME_FW_SC_BOOT_PART_WP = 0x011e,
    NVME_FW_SC_INVALID_FIELD_DNR = 0x4002,
    NVME_FW_SC_INVALID_OPCODE = 0x4001,
    NVME_FW_SC_PENDING = 0xffff,
};

#define NVME_FW_NUM_SLOTS 4
#define NVME_FW_SLOT_PAGE_LEN 512
#define NVME_FW_PATH_LEN 4096
// One download chunk, and the end of the image it may reach; larger ones are refused before allocating.
#define NVME_FW_MAX_CHUNK (1u << 20)
#define NVME_FW_MAX_IMAGE (256ull << 20)

// Log page C0h: 4096 bytes of spaces with unterminated fields.
#define FW_ZX_PKG_INFO_LEN 4096
#define FW_ZX_PKG_FW_VER_OFF 0
#define FW_ZX_PKG_FW_VER_LEN 63
#define FW_ZX_PKG_OS_OFF 128
#define FW_ZX_PKG_OS_LEN 64
#define FW_ZX_PKG_KERNEL_OFF 256
#define FW_ZX_PKG_KERNEL_LEN 64
#define FW_ZX_PKG_SPDK_OFF 384
#define FW_ZX_PKG_PKG_OFF 512
#define FW_ZX_PKG_VERSION "3.5.1"

typedef struct fw_zx_pkg_info {
    uint8_t raw[FW_ZX_PKG_INFO_LEN];
} fw_zx_pkg_info;

void fw_zx_pkg_info_init(fw_zx_pkg_info *rec);
// The PRETTY_NAME part of fw_zx_pkg_info_init, from the given os-release file.
void fw_zx_pkg_info_set_os_name(fw_zx_pkg_info *rec, const char *os_release_path);

// "%s/firmware_slot%zu.bin" in NVME_FW_UPDATE_PERSISTENT_LOCATION; 0, or -1 (logged) when it does not fit.
int nvme_fw_slot_path(size_t slot, char *buf, size_t len);

// Chunk size from NUMD (0-based dwords) and its end from OFST, in 64 bits: 0 and the length, or -1 when the chunk
// wraps or passes the limits.
int nvme_fw_chunk_check(uint32_t numd, uint32_t ofst, uint64_t *len);

// Firmware Image Download (11h): checks the chunk, allocates it into req->fw_buf and starts the host read.
// The status, or NVME_FW_SC_PENDING while the data is in flight (then nvme_fw_download_done completes it).
uint16_t nvme_fw_image_download(struct nvme_ctrl *ctrl, struct nvme_req *req);
// The firmware branch of the request completion: the chunk's host data arrived (xfer_status 0) or not.
// Writes it into the staging file, frees req->fw_buf, and returns the status to complete with.
uint16_t nvme_fw_download_done(struct nvme_ctrl *ctrl, struct nvme_req *req, int xfer_status);
// Writes one chunk (already in memory) into the staging file, creating it on the first chunk.
// Any failure drops the whole staged image.
uint16_t nvme_fw_write_chunk(struct nvme_ctrl *ctrl, const void *buf, uint32_t len, uint32_t dword_offset);
// Firmware Commit (10h) from its CDW10.
uint16_t nvme_fw_commit(struct nvme_ctrl *ctrl, uint32_t cdw10);
// Closes and removes a staged image, if any (commit actions 2, 6, 7; controller stop and destroy).
void nvme_fw_drop_staged(struct nvme_ctrl *ctrl);

uint16_t nvme_copy_image_to_slot(struct nvme_ctrl *ctrl, size_t slot);
uint16_t nvme_activate_firmware(size_t slot, bool immediate);

// Log page 03h into a 512-byte page (what nvme_log_fw_slot_info sends).
void nvme_fw_slot_page_fill(struct nvme_ctrl *ctrl, uint8_t page[NVME_FW_SLOT_PAGE_LEN]);
// Log pages 03h and C0h, sent to the host through PRP entries 1 and 2 of the command.
uint16_t nvme_log_fw_slot_info(struct nvme_ctrl *ctrl, const void *cmd, struct nvme_req *req);
uint16_t nvme_log_zx_pkg_info(uint64_t prp1, uint64_t prp2, uint32_t numdl, struct nvme_req *req);
