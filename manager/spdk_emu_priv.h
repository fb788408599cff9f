// Internals shared by the files of the emulation context manager.
#pragma once
#include <stdint.h>

#include "foundation/backtrace.h"
#include "foundation/logger.h"
#include "manager/spdk_emu_mgr.h"

struct spdk_json_val;
struct spdk_jsonrpc_request;

// Every line of the manager's files is written under one source unit.
#define SPDK_EMU_LOG_UNIT "spdk_emu_mgr"
#define emu_log_info(fmt, ...) tarn_logger(SPDK_EMU_LOG_UNIT, __LINE__, TARN_LOG_LEVEL_INFO, "INFO", fmt, ##__VA_ARGS__)
#define emu_log_warn(fmt, ...) tarn_logger(SPDK_EMU_LOG_UNIT, __LINE__, TARN_LOG_LEVEL_WARN, "WARN", fmt, ##__VA_ARGS__)
#define emu_log_err(fmt, ...) tarn_logger(SPDK_EMU_LOG_UNIT, __LINE__, TARN_LOG_LEVEL_ERR, "ERR", fmt, ##__VA_ARGS__)
// A broken internal rule: the text begins "assertion failure: "; freeze if asked to, backtrace, abort.
#define emu_fatal(fmt, ...)                                                                                     \
    do {                                                                                                        \
        emu_log_err(fmt, ##__VA_ARGS__);                                                                        \
        tarn_error_freeze();                                                                                    \
        debug_print_backtrace();                                                                                \
        abort();                                                                                                \
    } while (0)

// RAII holder of spdk_emu_list_lock.
struct spdk_emu_list_guard {
    spdk_emu_list_guard() { pthread_mutex_lock(&spdk_emu_list_lock); }
    ~spdk_emu_list_guard() { pthread_mutex_unlock(&spdk_emu_list_lock); }
    spdk_emu_list_guard(const spdk_emu_list_guard &) = delete;
    spdk_emu_list_guard &operator=(const spdk_emu_list_guard &) = delete;
};

// Reply conventions of the management methods.
void spdk_emu_rpc_invalid_params(struct spdk_jsonrpc_request *request);
// Methods without parameters: true when params were given (and the request was answered).
bool spdk_emu_rpc_refuse_params(struct spdk_jsonrpc_request *request, const struct spdk_json_val *params);

// Starts a teardown that spdk_emu_ctx_destroy deferred (or the immediate part of it).
extern "C" void spdk_emu_ctx_destroy_start(struct spdk_emu_ctx *ctx);
// Takes back an unplug request the host has not acknowledged; its later acknowledgement is then ignored.
extern "C" void spdk_emu_hotunplug_withdraw(struct spdk_emu_ctx *ctx);

// Controller kinds behind the context operations (spdk_emu_virtio.cc).
void *spdk_emu_vblk_ctrl_create(struct spdk_emu_ctx *ctx, const struct virtio_blk_create_params *params);
void spdk_emu_vblk_ctrl_destroy(void *ctrl, void (*done)(void *arg), void *arg);
void *spdk_emu_vfs_ctrl_create(struct spdk_emu_ctx *ctx, const struct virtio_fs_create_params *params);
void spdk_emu_vfs_ctrl_destroy(void *ctrl);
int spdk_emu_vblk_set_hotunplug_deadline(void *ctrl, int64_t deadline);
// Asks the host to unplug a virtio-blk function; 0 when the request was made.
int spdk_emu_vblk_hotunplug(void *ctrl);
bool spdk_emu_vblk_dma_pool_enabled(void *ctrl);
// Initial registers of hot-plugged virtio functions.
union kest_init_regs;
void spdk_emu_vblk_attach_regs(union kest_init_regs *regs, uint64_t blocks, uint32_t block_size, uint32_t num_queues,
                               uint32_t queue_depth);
void spdk_emu_vfs_attach_regs(union kest_init_regs *regs, uint32_t num_queues, uint32_t queue_depth);

// The PF of a function record: itself for a PF, its parent for a VF.
bool spdk_emu_pci_is_vf(const struct kest_pci *pci);
uint32_t spdk_emu_pci_pf_index(const struct kest_pci *pci);
