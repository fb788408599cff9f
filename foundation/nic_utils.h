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

// One typed argument of a script function: type 'l' (int, from l), 's' (str, from s) or 'b' (bool, l != 0).
typedef struct nic_utils_arg {
    char type;
    int64_t l;
    const char *s;
} nic_utils_arg;

static inline nic_utils_arg nic_utils_arg_int(int64_t v)
{
    nic_utils_arg a = {'l', v, NULL};
    return a;
}
static inline nic_utils_arg nic_utils_arg_str(const char *s)
{
    nic_utils_arg a = {'s', 0, s};
    return a;
}
static inline nic_utils_arg nic_utils_arg_bool(int b)
{
    nic_utils_arg a = {'b', b != 0, NULL};
    return a;
}

// Starts the interpreter and runs the admin script; none when the script is missing, fails, or a runner is open.
nic_utils *nic_utils_open(void);
// Calls a function of the script; its result, a str holding JSON, comes back parsed (free with nic_utils_free_obj).
nvme_json_t *nic_utils_exec(nic_utils *nu, const char *func, const nic_utils_arg *args, size_t nargs);
void nic_utils_free_obj(nvme_json_t *doc);
void nic_utils_close(nic_utils *nu);

#ifdef __cplusplus
}
#endif
