// The vendor JSON-RPC commands from the host: C1h carries a request to the controller, C2h fetches the reply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/kest/host/nvme_host.h"

namespace kesthost {

constexpr uint8_t nvme_admin_vs_json_rpc_req = 0xC1;
constexpr uint8_t nvme_admin_vs_json_rpc_resp = 0xC2;

// C1h with the bytes of data (padded with spaces to whole dwords, JSON whitespace). 0 with *sf and *dw0 (the
// reply length in dwords), or a negative errno.
int nvme_vs_json_rpc_send(nvme_host &h, std::string_view data, uint16_t *sf, uint32_t *dw0);
// C2h into a buffer of dwords dwords; *out receives all of its bytes. 0 with *sf, or a negative errno.
int nvme_vs_json_rpc_fetch(nvme_host &h, uint32_t dwords, std::string *out, uint16_t *sf);

// One request and its reply: the reply text ends at its first NUL byte (the controller pads with zeros).
// 0, a positive status field of the failed command, or a negative errno.
int nvme_json_rpc(nvme_host &h, std::string_view request, std::string *reply);

} // namespace kesthost
