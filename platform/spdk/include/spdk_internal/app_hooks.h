/* Seams between the application framework (spdk_core) and the runtime parts built on top of it.
 *
 * spdk_core defines every hook below as a weak no-op; the library that provides the feature (the RPC
 * server, the bdev layer, the JSON configuration loader) defines the strong version. A weak definition
 * already satisfies the reference, so the linker would never pull the strong one out of a static archive
 * by itself: the providing library adds, for each hook it defines,
 *     target_link_options(<lib> INTERFACE "LINKER:-u,spdk_app_hook_rpc_start")
 * Every hook runs on the application thread.
 *
 * Start-up order inside spdk_app_start, on "app_thread":
 *   1. spdk_app_hook_rpc_start(rpc_addr)          listen; register the serving poller on this thread
 *   2. spdk_app_hook_rpc_set_state(0x1)           SPDK_RPC_STARTUP
 *   3. spdk_app_hook_load_json_config(...)        only with -c/--json; done() may come later
 *   4. spdk_app_hook_rpc_set_state(0x2)           SPDK_RPC_RUNTIME
 *   5. the application's start_fn
 * A non-zero result of 1 or 3 stops the application with that code (with ignore_errors the loader
 * itself decides which failures to pass over). A stop requested meanwhile skips the later steps.
 *
 * Stop order (after spdk_app_stop, on "app_thread"):
 *   1. spdk_app_hook_rpc_stop()                   close the server, unregister its poller
 *   2. spdk_app_hook_subsystems_fini(done, arg)   e.g. unregister every bdev; call done(arg) when finished
 *   3. the reactors end and spdk_app_start returns
 */
#ifndef SPDK_INTERNAL_APP_HOOKS_H
#define SPDK_INTERNAL_APP_HOOKS_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 or negative errno. Default: 0 (no server). */
int spdk_app_hook_rpc_start(const char *listen_addr);

/* state is SPDK_RPC_STARTUP (0x1) or SPDK_RPC_RUNTIME (0x2). Default: nothing. */
void spdk_app_hook_rpc_set_state(uint32_t state);

/* Default: nothing. */
void spdk_app_hook_rpc_stop(void);

/* Applies the JSON configuration file: its start-up pass, the switch to the runtime state, its runtime
 * pass; then done(rc, arg) exactly once (from inside the call or later), rc 0 or negative errno.
 * Default: done(-ENOTSUP) with an error line, since nothing can apply the file. */
void spdk_app_hook_load_json_config(const char *path, bool ignore_errors, void (*done)(int rc, void *arg),
                                    void *arg);

/* Tears down what the subsystems built; done(arg) exactly once, from inside or later. Default: done(arg). */
void spdk_app_hook_subsystems_fini(void (*done)(void *arg), void *arg);

#ifdef __cplusplus
}
#endif

#endif
