// Blocking host copies for the PRP and SGL walkers.
#pragma once
#include <stdint.h>

#include <algorithm>

#include "device/nvme_emu_queue.h"

// Copies len bytes between local and the host address (dir 1 from host, 0 to host), split to the device
// layer's bounce size. 0, or -1 at the first failed piece.
inline int nvme_host_copy(nvme_emu_qops *qops, uint8_t *local, uint64_t host, uint64_t len, int dir,
                          uint32_t key = 0)
{
    while (len) {
        uint64_t n = std::min<uint64_t>(len, KEST_EMU_MAX_BCOPY);
        int rc = dir == 1 ? nvme_emu_dma_read(qops, local, host, n, key)
                          : nvme_emu_dma_write(qops, local, host, n, key);
        if (rc)
            return -1;
        local += n;
        host += n;
        len -= n;
    }
    return 0;
}
