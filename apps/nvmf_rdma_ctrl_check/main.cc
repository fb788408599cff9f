// nvmf_rdma_ctrl_check: allocates and frees one RDMA transport object of an eight-queue driver.
#include <stdio.h>

#include "foundation/logger.h"
#include "io/nvme_emu_io_driver.h"
#include "nvmf/nvmf_rdma.h"

// Returns 0 once the object has been allocated and freed. The endpoint carries only a driver, a
// type and an address family; its target address stays zeroed, as nothing here starts the
// controller.
int main(int, char **argv)
{
    if (nvme_init_logger() != 0)
        return 1;
    nvme_driver drv{};
    drv.num_queues = 8;
    nvme_emu_ep ep{};
    ep.driver = &drv;
    ep.type = NVME_EMU_EP_NVMF_RDMA;
    ep.adrfam = NVMF_RDMA_ADRFAM_IPV4;
    nvmf_emu_ctrl *ctrl = nvmf_rdma_alloc_ctrl(&ep);
    if (!ctrl) {
        printf("%s: cannot allocate rdma ctrl\n", argv[0]);
        return 1;
    }
    nvmf_rdma_free_ctrl(ctrl);
    nvme_close_logger();
    return 0;
}
