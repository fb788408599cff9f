// Pool entries that take their arguments from a transfer context.
#include "foundation/memp.h"
#include "io/nvme_emu_io_driver.h"

void *memp_alloc_ex(struct nvme_driver_request *req, memp_alloc_cb cb)
{
    nvme_emu_request *er = &req->emu_req;
    return memp_alloc(er->memp, er->len, req, cb, nullptr, er->thread_idx);
}

void *memp_alloc_req(struct nvme_emu_request *req, memp_alloc_cb cb)
{
    return memp_alloc(req->memp, req->len, req, cb, nullptr, req->thread_idx);
}
