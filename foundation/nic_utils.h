// Embedded Python runner for the firmware admin script named by QORV_KEST_ZXK_ADMIN_PATH.
// One runner open at a time in the process; every failure answers none and is logged.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "json/nvme_json.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nic_utils nic_utils;

// Starts the interpreter and runs the admin script; none when the script is missing, fails, or a runner is open.
nic_utils *nic_utils_open(void);
// Calls a function of the script with the arguments that follow types, one type code per argument: 'l' an
// int64_t (int), 's' a zero-terminated text (str), 'b' an int (bool, non-zero is True). types NULL or "" calls
// it without arguments. Its result, a str holding JSON, comes back parsed (free with nic_utils_free_obj).
nvme_json_t *nic_utils_exec(nic_utils *nu, const char *func, const char *types, ...);
void nic_utils_free_obj(nvme_json_t *doc);
void nic_utils_close(nic_utils *nu);

#ifdef __cplusplus
}
#endif
