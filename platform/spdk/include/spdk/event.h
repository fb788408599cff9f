/* Application framework: options, start, stop, reactors. */
#ifndef SPDK_EVENT_H
#define SPDK_EVENT_H

#include "spdk/stdinc.h"
#include "spdk/cpuset.h"
#include "spdk/log.h"
#include "spdk/thread.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*spdk_app_shutdown_cb)(void);
typedef void (*spdk_sighandler_t)(int signal);

struct spdk_pci_addr;

/* Member names and order follow SPDK 21.10 (192 bytes); members we do not act on are accepted. */
struct spdk_app_opts {
    const char *name;
    const char *json_config_file;
    bool json_config_ignore_errors;
    uint8_t reserved17[7];
    const char *rpc_addr;
    const char *reactor_mask;
    const char *tpoint_group_mask;
    int shm_id;
    uint8_t reserved52[4];
    spdk_app_shutdown_cb shutdown_cb;
    bool enable_coredump;
    uint8_t reserved65[3];
    int mem_channel;
    int main_core;
    int mem_size;
    bool no_pci;
    bool hugepage_single_segments;
    bool unlink_hugepage;
    uint8_t reserved83[5];
    const char *hugedir;
    enum spdk_log_level print_level;
    uint8_t reserved100[4];
    size_t num_pci_addr;
    struct spdk_pci_addr *pci_blocked;
    struct spdk_pci_addr *pci_allowed;
    const char *iova_mode;
    bool delay_subsystem_init;
    uint8_t reserved137[7];
    uint64_t num_entries;
    void *env_context;
    logfunc *log;
    uint64_t base_virtaddr;
    size_t opts_size;
    bool disable_signal_handlers;
    uint8_t reserved185[7];
} __attribute__((packed));

#ifdef __cplusplus
static_assert(sizeof(struct spdk_app_opts) == 192, "spdk_app_opts layout");
#else
_Static_assert(sizeof(struct spdk_app_opts) == 192, "spdk_app_opts layout");
#endif

#define SPDK_DEFAULT_RPC_ADDR "/var/tmp/spdk.sock"

/* Zeroes opts_size bytes, then fills the defaults that fit. */
void spdk_app_opts_init(struct spdk_app_opts *opts, size_t opts_size);

/* Runs until spdk_app_stop and returns its code; 1 when the framework cannot start. */
int spdk_app_start(struct spdk_app_opts *opts_user, spdk_msg_fn start_fn, void *ctx);
void spdk_app_fini(void);
/* Asks the application to shut down: shutdown_cb if set, else spdk_app_stop(0). */
void spdk_app_start_shutdown(void);
void spdk_app_stop(int rc);
int spdk_app_get_shm_id(void);

int spdk_app_parse_core_mask(const char *mask, struct spdk_cpuset *cpumask);
const struct spdk_cpuset *spdk_app_get_core_mask(void);

#define SPDK_APP_GETOPT_STRING "c:de:ghi:m:n:p:r:s:uvA:B:L:RW:"

typedef enum spdk_app_parse_args_rvals {
    SPDK_APP_PARSE_ARGS_HELP = 0,
    SPDK_APP_PARSE_ARGS_SUCCESS = 1,
    SPDK_APP_PARSE_ARGS_FAIL = 2
} spdk_app_parse_args_rvals_t;

spdk_app_parse_args_rvals_t spdk_app_parse_args(int argc, char **argv, struct spdk_app_opts *opts,
                                                const char *getopt_str, struct option *app_long_opts,
                                                int (*parse)(int ch, char *arg), void (*usage)(void));
void spdk_app_usage(void);

#ifdef __cplusplus
}
#endif

#endif
