// Register changes: enable, disable, shutdown notification.
#include <time.h>

#include "device/nvme_emu_dev.h"
#include "device/nvme_regs.h"
#include "foundation/backtrace.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "io/nvme_emu_io_driver.h"
#include "nvme/nvme_ctrl_priv.h"

namespace {

// Turns host writes to the controller registers into state changes. nvme_ctrl_bar_write_event
// compares the registers with their last known values, and a changed CC reaches cc_change, which
// acts on the edges of its enable and shutdown fields. Enabling starts the driver, then the
// device, then the admin CQ and SQ, and undoes these steps on failure. RDY is not set by the
// enable itself but by nvme_ctrl_check_ready, once the backend's first pass is done or a deadline
// has passed.
bool in_nibble_range(uint8_t range, unsigned v) { return v >= (range & 0xF) && v <= (range >> 4); }

bool admin_setup_ok(nvme_ctrl *ctrl, uint32_t cc)
{
    const nvme_bar_t &bar = ctrl->dev->bar.curr;
    unsigned mps = nvme_reg_cc_mps(cc);
    // Both admin queue bases must be aligned to the page size the host chose: MPS 0 means 4096
    // bytes and a mask of 0xFFF.
    uint64_t page_mask = (1ull << (12 + mps)) - 1;
    if (ctrl->cqs[0] || ctrl->sqs[0])
        return false;
    if (!bar.asq || !bar.acq || (bar.asq & page_mask) || (bar.acq & page_mask))
        return false;
    if (mps < nvme_reg_cap_mpsmin(bar.cap) || mps > nvme_reg_cap_mpsmax(bar.cap))
        return false;
    // The low nibble of each Identify byte is the smallest allowed size exponent and the high
    // nibble the largest, so 0x66 accepts only 6, a 64-byte entry.
    if (!in_nibble_range(ctrl->id_ctrl[513], nvme_reg_cc_iocqes(cc)) ||
        !in_nibble_range(ctrl->id_ctrl[512], nvme_reg_cc_iosqes(cc)))
        return false;
    // Admin queue sizes are zero-based, so rejecting 0 demands at least two entries.
    return nvme_reg_aqa_asqs(bar.aqa) != 0 && nvme_reg_aqa_acqs(bar.aqa) != 0;
}

uint64_t mono_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

void bring_up_fail(nvme_ctrl *ctrl)
{
    // Cleared first so that a later nvme_ctrl_check_ready cannot replace the failure status with a
    // plain RDY.
    ctrl->ready_pending.store(false);
    nvme_ctrl_write_csts(ctrl, NVME_REG_CSTS_RDY_BIT | NVME_REG_CSTS_CFS_BIT);
}

// Takes down what was started, in reverse order; it fits only after both driver and device have
// started.
void bring_up_undo(nvme_ctrl *ctrl)
{
    nvme_ctrl_delete_all_namespaces(ctrl);
    nvme_emu_dev_stop(ctrl->dev);
    nvme_driver_stop(ctrl->driver);
    bring_up_fail(ctrl);
}

void bring_up(nvme_ctrl *ctrl, uint32_t cc)
{
    // The owner is tearing the controller down: leave CSTS alone, the teardown clears it.
    if (ctrl->retiring.load()) {
        tarn_log_warn("controller %d is being destroyed: enable ignored", ctrl->config->cntlid);
        return;
    }
    // Queues of the previous enable are still draining: refuse without touching the driver or the device.
    if (ctrl->state.load() != NVME_CTRL_STOPPED)
        return bring_up_fail(ctrl);
    // From here until RDY, namespaces the backend attaches are the ones the host finds at ready.
    ctrl->ready_pending.store(true);
    if (nvme_driver_start(ctrl->driver) != 0)
        return bring_up_fail(ctrl);
    if (nvme_emu_dev_start(ctrl->dev) != 0) {
        nvme_driver_stop(ctrl->driver);
        return bring_up_fail(ctrl);
    }
    tarn_assert(nvme_emu_dev_is_started(ctrl->dev), "dev isn't ready");
    if (!nvme_ctrl_is_sqe_only(ctrl))
        nvme_ctrl_add_dev_namespaces(ctrl);
    if (!admin_setup_ok(ctrl, cc))
        return bring_up_undo(ctrl);

    const nvme_bar_t &bar = ctrl->dev->bar.curr;
    unsigned mps = nvme_reg_cc_mps(cc);
    // For MPS 0 this gives 4096-byte pages, a shift of 12 and 512 PRP entries of 8 bytes per page.
    // Entry sizes are exponents too: 4 means 16 bytes, 6 means 64.
    ctrl->page_size = 1u << (12 + mps);
    ctrl->page_shift = static_cast<uint16_t>(12 + mps);
    ctrl->min_page_size = 1u << (12 + nvme_reg_cap_mpsmin(bar.cap));
    ctrl->prp_per_page = static_cast<uint16_t>(ctrl->page_size / 8);
    ctrl->cqe_size = static_cast<uint16_t>(1u << nvme_reg_cc_iocqes(cc));
    ctrl->sqe_size = static_cast<uint16_t>(1u << nvme_reg_cc_iosqes(cc));

    nvme_cq *cq = &ctrl->admin_cq;
    cq->cqid = 0;
    cq->size = nvme_reg_aqa_acqs(bar.aqa) + 1;
    cq->base = bar.acq;
    // The first pass posts phase 1, which the host can tell from the zeroes it cleared the queue
    // memory to.
    cq->phase = 1;
    cq->tail = 0;
    cq->vector = 0;
    cq->ctrl = ctrl;
    cq->sqs_head = cq->sqs_tail = nullptr;
    cq->pending = {};
    cq->pg_index = -1;
    if (nvme_driver_create_cq(ctrl->driver, 0, cq->base, static_cast<uint16_t>(cq->size), 0, 0, 0, 1, &cq->qops) != 0)
        return bring_up_undo(ctrl);
    // Must be registered before nvme_sq_init, which looks up the CQ through this table.
    ctrl->cqs[0] = cq;

    nvme_ctrl_reset_features(ctrl);
    if (nvme_sq_init(&ctrl->admin_sq, ctrl, bar.asq, 0, 0, nvme_reg_aqa_asqs(bar.aqa) + 1) != 0) {
        nvme_driver_delete_cq(ctrl->driver, &cq->qops, 0);
        ctrl->cqs[0] = nullptr;
        return bring_up_undo(ctrl);
    }
    ctrl->reset_pending = 0;
    ctrl->num_queues_settable = 1;
    // Must come before nvme_ctrl_check_ready, which does nothing unless the controller is running.
    ctrl->state.store(NVME_CTRL_RUNNING);
    tarn_log_info("*** controller enabled page_size=%d cqes=%d sqes=%d ***", ctrl->page_size, ctrl->cqe_size,
                  ctrl->sqe_size);
    // CAP.TO is in 500 ms units; half of it leaves the host time to spare.
    ctrl->ready_deadline_ms = mono_ms() + nvme_reg_cap_to(bar.cap) * 250ull;
    nvme_ctrl_check_ready(ctrl);
}

void cc_change(nvme_ctrl *ctrl, uint32_t nv, uint32_t ov)
{
    unsigned en_new = nvme_reg_cc_en(nv), en_old = nvme_reg_cc_en(ov);
    unsigned shn_new = nvme_reg_cc_shn(nv), shn_old = nvme_reg_cc_shn(ov);
    if (!en_new && !en_old && !shn_new && !shn_old)
        return;
    if (en_new && !en_old) {
        bring_up(ctrl, nv);
    } else if (!en_new && en_old) {
        // Stops a late readiness check from setting RDY on a controller the host has just
        // disabled.
        ctrl->ready_pending.store(false);
        if (ctrl->state.load() == NVME_CTRL_STOPPED) {
            nvme_ctrl_write_csts(ctrl, 0);
        } else {
            // Live queues must drain first, so CSTS is not cleared here. The suspend starts only
            // from the running state, which keeps it from being started twice.
            ctrl->reset_pending = 1;
            if (ctrl->state.load() == NVME_CTRL_RUNNING)
                nvme_ctrl_begin_suspend(ctrl);
        }
    }
    // Handled apart from the enable bit, since one write can change both. SHST becomes 2, shutdown
    // complete, with the other bits kept: CSTS 0x1 turns into 0x9.
    if (shn_new && !shn_old)
        nvme_ctrl_write_csts(ctrl, ctrl->dev->bar.curr.csts | (2u << 2));
    else if (!shn_new && shn_old)
        nvme_ctrl_write_csts(ctrl, ctrl->dev->bar.curr.csts & ~NVME_REG_CSTS_SHST_MASK);
}

} // namespace

// Can be called repeatedly: it returns until an enable is waiting and the controller runs, and
// writes CSTS once per enable.
void nvme_ctrl_check_ready(nvme_ctrl *ctrl)
{
    if (!ctrl->ready_pending.load() || ctrl->state.load() != NVME_CTRL_RUNNING)
        return;
    if (!nvme_driver_first_pass_done(ctrl->driver) && mono_ms() < ctrl->ready_deadline_ms)
        return;
    ctrl->ready_pending.store(false);
    // SHST is carried over because the host may have asked for a shutdown before RDY was set.
    nvme_ctrl_write_csts(ctrl, (ctrl->dev->bar.curr.csts & NVME_REG_CSTS_SHST_MASK) | NVME_REG_CSTS_RDY_BIT);
}

void nvme_ctrl_bar_write_event(void *arg)
{
    auto *ctrl = static_cast<nvme_ctrl *>(arg);
    if (nvme_bar_update(&ctrl->dev->bar, nvme_emu_mmio_read, nvme_bar_write_cb) != 0)
        tarn_log_warn("failed to update bar");
}

void nvme_bar_write_cb(nvme_bar_pair *pair, const nvme_reg *row, uint64_t new_val, uint64_t old_val)
{
    auto *dev = static_cast<nvme_emu_dev *>(pair->ctx);
    auto *ctrl = static_cast<nvme_ctrl *>(dev->cb_ctx);
    switch (row->offset) {
    case 0x14: cc_change(ctrl, static_cast<uint32_t>(new_val), static_cast<uint32_t>(old_val)); break;
    case 0x1C: tarn_log_warn("CSTS change ignored"); break;
    // AQA, ASQ and ACQ need no action when written; bring_up reads their current values at the
    // next enable.
    case 0x24:
    case 0x28:
    case 0x30: break;
    default:
        tarn_log_err("0x%X <- 0x%llx unsupported bar write detected", row->offset, (unsigned long long)new_val);
        break;
    }
}
