/*
 * Supplies what local backends share: queue slots that simply report success, so that driver
 * passes handle their endpoints like remote ones, and the attaching of one namespace.
 */
#include "io/nvme_local_ctrl.h"

#include "io/nvme_emu_io_driver.h"
#include "json/ns_global_id.h"

namespace {

int noop_q(nvme_emu_ep *, uint16_t) { return 0; }
int noop_create_cq(nvme_emu_ep *, uint16_t, uint16_t) { return 0; }
int noop_create_sq(nvme_emu_ep *, uint16_t, uint16_t, uint16_t) { return 0; }

} // namespace

void nvme_local_attach_ns(nvme_emu_ep *ep, uint64_t size, uint8_t order, void *ns)
{
    if (!size)
        return;
    nvme_ns_global_id ids[3] = {};
    ids[0].type = NVME_NS_GLOBAL_ID_UUID;
    ids[0].len = NVME_NS_GLOBAL_ID_UUID_LEN;
    nvme_emu_ep_attach_volume(ep, 1, size, order, 0, ids, ns);
}

void nvme_local_init_ops(nvme_emu_ep *ep)
{
    nvme_emu_ep_ops &ops = ep->ops;
    // Slots not set afterwards stay null; driver_io relies on that to choose the blocking call.
    ops = {};
    ops.create_cq = noop_create_cq;
    ops.delete_cq = noop_q;
    ops.activate_cq = noop_q;
    ops.deactivate_cq = noop_q;
    ops.create_sq = noop_create_sq;
    ops.delete_sq = noop_q;
    ops.activate_sq = noop_q;
    ops.deactivate_sq = noop_q;
}
