// Weak defaults of the framework hooks; the RPC server, the bdev layer and the config loader override them.
#include <cerrno>

#include "spdk/log.h"
#include "spdk_internal/app_hooks.h"

extern "C" {

__attribute__((weak)) int spdk_app_hook_rpc_start(const char *) { return 0; }

__attribute__((weak)) void spdk_app_hook_rpc_set_state(uint32_t) {}

__attribute__((weak)) void spdk_app_hook_rpc_stop(void) {}

__attribute__((weak)) void spdk_app_hook_load_json_config(const char *path, bool, void (*done)(int, void *),
                                                          void *arg)
{
    SPDK_ERRLOG("no JSON configuration loader is linked, cannot apply %s\n", path);
    done(-ENOTSUP, arg);
}

__attribute__((weak)) void spdk_app_hook_subsystems_fini(void (*done)(void *), void *arg) { done(arg); }

} // extern "C"
