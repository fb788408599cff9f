/*
 * Runs one backend controller through its whole life: create, start, bring up IO queue 1, write,
 * read, then tear down in reverse. The endpoint on the stack ties the steps together, since
 * creation leaves the controller in its backend field and the queue calls go through its ops
 * table. Commands are sent one at a time, each holding one request from get_request to
 * put_request, and are judged by their completion status.
 */
#include "apps/nvmf_ctrl_probe/probe.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "foundation/logger.h"
#include "io/nvme_emu_io_driver.h"
#include "nvmf/nvme_fabrics.h"
#include "nvmf/nvmf_emu_ctrl.h"

#define probe_err(fmt, ...) tarn_logger("nvmf_ctrl_probe", __LINE__, TARN_LOG_LEVEL_ERR, "ERR", fmt, ##__VA_ARGS__)

namespace {

constexpr uint16_t kQid = 1;
constexpr uint32_t kIoBytes = 4096;

// Returns 0 on success, 1 if the command could not be sent and -1 if it completed with an error
// status. Both failure paths give the request back first; having no request at all ends the
// process.
int send_nvmf_cmd(nvmf_emu_ctrl *ctrl, uint64_t slba, bool write)
{
    nvmf_rdma_request *req = ctrl->ops.get_request(ctrl, kQid, 1);
    if (!req) {
        printf("Cannot get req from ctrl 0x%p\n", static_cast<void *>(ctrl));
        exit(1);
    }
    memset(req->cmd, 0, sizeof(req->cmd));
    req->cmd[0] = write ? 0x01 : 0x02;
    req->cmd[4] = 1; // NSID 1
    memcpy(req->cmd + 40, &slba, 8);
    // NLB counts from zero. Eight blocks match kIoBytes when blocks are 512 bytes: 8 * 512 = 4096.
    req->cmd[48] = 7; // CDW12: NLB 7, eight blocks
    if (write)
        for (uint32_t k = 0; k < kIoBytes; k++)
            req->payload[k] = (uint8_t)(k % 256);
    uint8_t cqe[NVMF_RDMA_CQE_SIZE] = {};
    const char *what = write ? "Write" : "Read";
    if (ctrl->ops.send_cmd_sync(ctrl, kQid, req, req->payload, kIoBytes, cqe) != 0) {
        printf("%s command failed for queue %d\n", what, kQid);
        ctrl->ops.put_request(ctrl, kQid, req);
        return 1;
    }
    int rc = 0;
    if (nvme_cqe_status(cqe) != 0) {
        probe_err("%s bad rsp %u\n", what, nvme_cqe_status(cqe));
        rc = -1;
    }
    ctrl->ops.put_request(ctrl, kQid, req);
    return rc;
}

} // namespace

int nvmf_ctrl_probe_run(const char *prog, const char *ip, const char *port, const char *subnqn, int num_ios,
                        nvmf_probe_hook hook, void *hook_arg)
{
    nvme_driver drv{};
    drv.num_queues = 8;
    nvme_emu_ep ep{};
    ep.driver = &drv;
    ep.type = NVME_EMU_EP_NVMF_RDMA;
    ep.adrfam = NVMF_RDMA_ADRFAM_IPV4;
    snprintf(ep.traddr, sizeof(ep.traddr), "%.256s", ip);
    snprintf(ep.trsvcid, sizeof(ep.trsvcid), "%.32s", port);
    snprintf(ep.subnqn, sizeof(ep.subnqn), "%.256s", subnqn);

    int rc = nvmf_emu_create_ctrl(&ep);
    if (rc != 0) {
        printf("%s: cannot create nvmf ctrl\n", prog);
        return rc;
    }
    auto *ctrl = static_cast<nvmf_emu_ctrl *>(ep.backend);
    if (hook)
        hook(ctrl, hook_arg);
    rc = nvmf_emu_start_ctrl(&ep);
    if (rc != 0) {
        printf("%s: cannot start nvmf ctrl\n", prog);
        nvmf_emu_delete_ctrl(ctrl);
        return rc;
    }
    printf("NVMf/RDMA ctrl establised on %s %s %s\n", ip, port, subnqn);

    nvme_emu_ep_ops &ops = ep.ops;
    // Counts the set-up calls that succeeded, as each ++step runs only after the call before it
    // returned 0. If create_sq fails, step is 2, so the completion queue is deactivated and
    // deleted and the submission queue is left alone. The completion queue comes first because the
    // submission queue names it.
    int step = 0;
    if ((rc = ops.create_cq(&ep, kQid, 1024)) != 0) {
        printf("%s: cannot create IO cq\n", prog);
    } else if (++step, (rc = ops.activate_cq(&ep, kQid)) != 0) {
        printf("%s: cannot activate IO cq\n", prog);
    } else if (++step, (rc = ops.create_sq(&ep, kQid, 1024, kQid)) != 0) {
        printf("%s: cannot create IO sq\n", prog);
    } else if (++step, (rc = ops.activate_sq(&ep, kQid)) != 0) {
        printf("%s: cannot activate IO sq\n", prog);
    } else {
        step = 4;
    }
    if (step < 4) {
        // Undo what succeeded, newest first.
        if (step >= 3)
            ops.delete_sq(&ep, kQid);
        if (step >= 2)
            ops.deactivate_cq(&ep, kQid);
        if (step >= 1)
            ops.delete_cq(&ep, kQid);
    } else {
        if (num_ios <= 0) {
            printf("sent %d write cmds succesfully\n", num_ios);
            printf("sent %d read cmds succesfully\n", num_ios);
            rc = 0;
        } else {
            int i;
            // Commands start 128 blocks apart and cover eight, so they never overlap: i = 3 writes
            // blocks 384 to 391. The read loop visits the same addresses.
            for (i = 0; i < num_ios; i++)
                if (send_nvmf_cmd(ctrl, (uint64_t)i * 128, true) != 0)
                    break;
            if (i == num_ios)
                printf("sent %d write cmds succesfully\n", num_ios);
            rc = 0;
            for (i = 0; i < num_ios; i++)
                if ((rc = send_nvmf_cmd(ctrl, (uint64_t)i * 128, false)) != 0)
                    break;
            if (i == num_ios)
                printf("sent %d read cmds succesfully\n", num_ios);
        }
        // The submission queue goes first, since NVMe requires it to be deleted before the
        // completion queue it posts to.
        ops.deactivate_sq(&ep, kQid);
        ops.delete_sq(&ep, kQid);
        ops.deactivate_cq(&ep, kQid);
        ops.delete_cq(&ep, kQid);
    }
    nvmf_emu_stop_ctrl(&ep, 1);
    nvmf_emu_delete_ctrl(ctrl);
    return rc;
}
