// Admin scripts of the adapter (storage and network administration) and the tunnel's local methods that run
// them for host requests.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct spdk_json_val;
struct nvme_ctrl;

#define SPDK_EMU_ARGS_LIST_MAX 64

// A decoded array of strings (at most SPDK_EMU_ARGS_LIST_MAX; more fails the decode).
struct spdk_emu_args_list {
    size_t count;
    char *strs[SPDK_EMU_ARGS_LIST_MAX];
};
int spdk_decode_args_list(const struct spdk_json_val *val, void *out);
void spdk_emu_args_list_free(struct spdk_emu_args_list *list);

// The exec functions: the captured output (malloc'ed, NUL-terminated, *len bytes before the NUL when len is
// given) with the child's raw wait status in *status, or NULL on failure.
typedef char *(*spdk_kest_exec_fn)(const struct spdk_json_val *params, int *status, size_t *len);
char *spdk_exec_storage_admin_method(const struct spdk_json_val *params, int *status, size_t *len = nullptr);
char *spdk_exec_network_admin_method(const struct spdk_json_val *params, int *status, size_t *len = nullptr);

// Runs argv[0] with argv (no shell, no search path), its standard output and error captured together.
char *spdk_exec_program(char *const argv[], int *status, size_t *len = nullptr);

struct spdk_kest_blacklist_entry {
    const char *name;
    spdk_kest_exec_fn exec;
};
// storage_admin, network_admin, then an empty entry.
extern const struct spdk_kest_blacklist_entry spdk_kest_blacklist[];

// The tunnel's local-method callbacks (see nvme_ctrl_init_attr).
void *spdk_get_kest_blacklist_method(struct nvme_ctrl *ctrl);
int spdk_handle_kest_blacklist_method(void *method, struct nvme_ctrl *ctrl);

// Escapes len bytes of src into dst (room for 6 * len + 1) as the inside of a JSON string: RFC 8259 escapes,
// invalid UTF-8 as U+FFFD. Returns the escaped length; dst is NUL-terminated.
size_t spdk_handle_escape_char(const char *src, char *dst, size_t len);
