// Queue-type layers and the queue count of a device.
#include <algorithm>
#include <cstdlib>

#include "device/nvme_emu_dev.h"
#include "device/nvme_emu_qops.h"
#include "foundation/config.h"
#include "foundation/logger.h"

// Keeps the admin and IO layer templates of a device, clones them into per-queue copies and works
// out how many queues the device gets. Templates are stored by pointer and must outlive their
// registration; a clone is independent of later changes to them.
const char *nvme_emu_queue_type_name(uint32_t type)
{
    switch (type) {
    case NVME_EMU_QUEUE_SQE_ONLY:
        return "SQE_ONLY";
    case NVME_EMU_QUEUE_NVME2NVMF:
        return "NVME2NVMF";
    case NVME_EMU_QUEUE_NVME2NVME_RTARGET:
        return "NVME2NVME+RTARGET";
    default:
        return "UNKNOWN";
    }
}

int nvme_emu_queue_type_add(nvme_emu_dev *dev, uint32_t type, bool admin, nvme_emu_qops *tmpl)
{
    if (type > NVME_EMU_QUEUE_TYPE_MAX) {
        tarn_log_err("unsupported queue type %d", static_cast<int>(type));
        return -1;
    }
    tmpl->type = type;
    if (admin)
        dev->admin_qops = tmpl;
    else
        dev->io_qops = tmpl;
    tarn_log_info("using %s layer for %s queue(s)", nvme_emu_queue_type_name(type), admin ? "ADMIN" : "IO");
    return 0;
}

// Clears one slot per call, admin first. If both layers share a type, two calls are needed.
void nvme_emu_queue_type_del(nvme_emu_dev *dev, uint32_t type)
{
    if (dev->admin_qops && dev->admin_qops->type == type)
        dev->admin_qops = nullptr;
    else if (dev->io_qops && dev->io_qops->type == type)
        dev->io_qops = nullptr;
    else
        tarn_log_warn("queue type %s not found", nvme_emu_queue_type_name(type));
}

void nvme_emu_qops_clone(nvme_emu_dev *dev, nvme_emu_qops *dst, uint32_t qid)
{
    // Queue id 0 is the admin queue. Without a template the copy is zeroed, which makes it type
    // SQE_ONLY with no handlers.
    const nvme_emu_qops *tmpl = qid ? dev->io_qops : dev->admin_qops;
    if (tmpl)
        *dst = *tmpl;
    else
        *dst = nvme_emu_qops{};
    dst->qid = qid;
    dst->dev = dev;
}

void nvme_emu_set_num_queues(const nvme_emu_dev *dev, const kest_config *config, uint32_t *count)
{
    uint32_t m = std::min(dev->max_sqs, dev->max_cqs);
    // Must come first, as m - 1 below would wrap around.
    if (m == 0) {
        *count = 0; // no admin queue either: the open refuses it
        return;
    }
    // Limits of 64 SQs and 32 CQs with 40 configured IO queues give min(31, 40) + 1 = 32.
    if (config)
        *count = std::min(m - 1, config->num_queues) + 1;
    else
        *count = 2;
}
