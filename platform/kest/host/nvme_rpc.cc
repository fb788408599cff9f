/*
 * Runs one JSON-RPC exchange as two vendor admin commands: the first sends the request text, and
 * dword 0 of its completion sizes the buffer for the second, which fetches the reply. Failures to
 * run a command return as negative errno values, apart from the NVMe status field that a completed
 * command carries.
 */
#include "platform/kest/host/nvme_rpc.h"

#include <cstring>
#include <vector>

namespace kesthost {

namespace {

int exec_with_data(nvme_host &h, nvme_sqe &c, host_buf &buf, size_t len, nvme_cqe *e)
{
    std::vector<host_buf> extra;
    int rc = h.map_data(c, buf, len, {data_shape::prp}, extra);
    if (rc == 0)
        rc = h.exec(0, c, e);
    // These buffers belong to the mapping of the command, so they must outlive exec; they are
    // released on failure too.
    for (auto &b : extra)
        h.fn().free(b);
    return rc;
}

} // namespace

int nvme_vs_json_rpc_send(nvme_host &h, std::string_view data, uint16_t *sf, uint32_t *dw0)
{
    // Rounds up to whole dwords: 5 bytes become 8, and cdw10 is then 2.
    size_t len = (data.size() + 3) / 4 * 4;
    if (len == 0)
        return -22;
    host_buf b;
    if (h.fn().alloc(len, 4096, b))
        return -12;
    memset(b.ptr, ' ', len);
    memcpy(b.ptr, data.data(), data.size());
    nvme_sqe c{};
    c.opc = nvme_admin_vs_json_rpc_req;
    c.cdw10 = static_cast<uint32_t>(len / 4);
    nvme_cqe e{};
    int rc = exec_with_data(h, c, b, len, &e);
    h.fn().free(b);
    if (rc)
        return rc;
    *sf = e.sf();
    *dw0 = e.dw0;
    return 0;
}

int nvme_vs_json_rpc_fetch(nvme_host &h, uint32_t dwords, std::string *out, uint16_t *sf)
{
    size_t len = size_t(dwords) * 4;
    if (len == 0)
        return -22;
    host_buf b;
    if (h.fn().alloc(len, 4096, b))
        return -12;
    memset(b.ptr, 0xA5, len);
    nvme_sqe c{};
    c.opc = nvme_admin_vs_json_rpc_resp;
    c.cdw10 = dwords;
    nvme_cqe e{};
    int rc = exec_with_data(h, c, b, len, &e);
    if (rc == 0) {
        *sf = e.sf();
        // Copied whatever the status field says, so callers must check *sf before using the text.
        out->assign(reinterpret_cast<const char *>(b.ptr), len);
    }
    h.fn().free(b);
    return rc;
}

int nvme_json_rpc(nvme_host &h, std::string_view request, std::string *reply)
{
    uint16_t sf = 0;
    uint32_t dw0 = 0;
    if (int rc = nvme_vs_json_rpc_send(h, request, &sf, &dw0))
        return rc;
    if (sf)
        return sf;
    std::string raw;
    // The fetch refuses a length of zero, so a reported length of 0 still asks for one dword.
    if (int rc = nvme_vs_json_rpc_fetch(h, dw0 ? dw0 : 1, &raw, &sf))
        return rc;
    if (sf)
        return sf;
    reply->assign(raw.c_str(), strnlen(raw.data(), raw.size()));
    return 0;
}

} // namespace kesthost
