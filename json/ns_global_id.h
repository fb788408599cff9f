// Namespace identification descriptor slot, laid out as the NVMe Identify CNS 03h entry.
#pragma once
#include <stdint.h>

enum {
    NVME_NS_GLOBAL_ID_NONE = 0,
    NVME_NS_GLOBAL_ID_EUI64 = 1,
    NVME_NS_GLOBAL_ID_NGUID = 2,
    NVME_NS_GLOBAL_ID_UUID = 3,
};

enum {
    NVME_NS_GLOBAL_ID_EUI64_LEN = 8,
    NVME_NS_GLOBAL_ID_NGUID_LEN = 16,
    NVME_NS_GLOBAL_ID_UUID_LEN = 16,
    NVME_NS_GLOBAL_ID_MAX_LEN = 20,
};

struct nvme_ns_global_id {
    uint8_t type;    // NIDT
    uint8_t len;     // NIDL
    uint8_t rsvd[2];
    uint8_t id[NVME_NS_GLOBAL_ID_MAX_LEN];
};

static_assert(sizeof(struct nvme_ns_global_id) == 24, "descriptor slot is 24 bytes");
