// One log line per admin command and per IO command that is not a plain read, write or flush.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NVME_CMD_DUMP_LEN 256u

// Each takes a 64-byte submission queue entry.
void nvme_admin_cmd_dump(const void *cmd);
void nvme_io_cmd_dump(const void *cmd);

// Full text of the admin line ("ACMD: ..."), as nvme_admin_cmd_dump logs it.
void nvme_admin_cmd_text(const void *cmd, char *buf, size_t len);
// Text of the IO line; returns 0 when the opcode logs nothing, else the log level (2 INFO, 3 WARN).
int nvme_io_cmd_text(const void *cmd, char *buf, size_t len);

const char *nvme_admin_opcode_name(uint8_t opc);
const char *nvme_io_opcode_name(uint8_t opc);

// Detail formatters, each writing into a buffer of NVME_CMD_DUMP_LEN bytes.
void nvme_adm_cmd_identify_dump(const void *cmd, char *buf);
void nvme_adm_abort_dump(const void *cmd, char *buf);
void nvme_adm_cmd_create_cq_dump(const void *cmd, char *buf);
void nvme_adm_cmd_create_sq_dump(const void *cmd, char *buf);
void nvme_adm_cmd_delete_q_dump(const void *cmd, char *buf);
void nvme_adm_cmd_set_features_dump(const void *cmd, char *buf);
void nvme_acmd_cmd_get_feature_dump(const void *cmd, char *buf);
void nvme_adm_cmd_get_log_page_dump(const void *cmd, char *buf);
void nvme_adm_cmd_vendor_specific_dump(const void *cmd, char *buf);
void nvme_cmd_dump_dword0(const void *cmd, char *buf);

#ifdef __cplusplus
}
#endif
