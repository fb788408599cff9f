// A transport object over the in-process target, with the records a backend would give it.
#pragma once
#include <string.h>

#include <gtest/gtest.h>

#include <memory>

#include "io/nvme_emu_io_driver.h"
#include "nvmf/nvme_fabrics.h"
#include "nvmf/nvmf_rdma.h"
#include "tests/nvmf/nvmf_test_target.h"

// A test must check ctrl before using it: it stays null when the allocation fails, and the
// destructor then does nothing. target is a member, so its worker thread is still running while
// the destructor body takes the queues down.
struct nvmf_model_env {
    nvme_driver drv{};
    nvme_emu_ep ep{};
    nvmf_test_target target;
    nvmf_emu_ctrl *ctrl = nullptr;

    explicit nvmf_model_env(int num_queues = 4, nvme_emu_dev *emu = nullptr)
    {
        drv.num_queues = num_queues;
        drv.emu = emu;
        ep.driver = &drv;
        ep.type = NVME_EMU_EP_NVMF_RDMA;
        ep.adrfam = NVMF_RDMA_ADRFAM_IPV4;
        ctrl = nvmf_rdma_alloc_ctrl(&ep);
        if (!ctrl)
            return;
        ctrl->trid.trtype = NVMF_RDMA_TRTYPE;
        ctrl->trid.adrfam = NVMF_RDMA_ADRFAM_IPV4;
        strcpy(ctrl->trid.subnqn, target.subnqn.c_str());
        strcpy(ctrl->hostnqn, "nqn.2014-08.org.nvmexpress:uuid:5c1ee7e5-0000-4000-8000-00000000c0de");
        for (int i = 0; i < 16; i++)
            ctrl->hostid[i] = (uint8_t)(0xA0 + i);
        ctrl->ka_timeout = 15000;
        // Comes last because attach needs the allocated queues; it fills in the wire functions and
        // each queue's priv, which must be in place before up() connects a queue.
        target.attach(ctrl);
    }
    ~nvmf_model_env()
    {
        if (!ctrl)
            return;
        // Goes from the highest queue down, so admin queue 0 is the last to go. Queues that a test
        // never passed to up() are taken down here too.
        for (int qid = ctrl->nr_queues - 1; qid >= 0; qid--) {
            ctrl->ops.deactivate_queue(ctrl, (uint16_t)qid);
            ctrl->ops.destroy_queue(ctrl, (uint16_t)qid);
        }
        nvmf_rdma_free_ctrl(ctrl);
    }
    // Creates and connects a queue; 0 or the failing step's result.
    int up(uint16_t qid, uint16_t depth = 32)
    {
        int rc = ctrl->ops.create_queue(ctrl, qid, depth);
        return rc != 0 ? rc : ctrl->ops.activate_queue(ctrl, qid);
    }
    int free_requests(uint16_t qid) { return nvmf_test_free_requests(ctrl, qid); }
};
