// The vendor JSON-RPC tunnel of a controller: admin commands C1h (a request from host memory) and C2h (the reply
// back to host memory), served one at a time by the controller's client thread.
#pragma once
#include <stdint.h>

struct kest_json_rpc_client;
struct kest_json_rpc_response;
struct nvme_ctrl;
struct nvme_req;

// Creation and destruction of the controller start and stop the tunnel (off without an rpc_server).
void nvme_rpc_tunnel_start(nvme_ctrl *ctrl);
void nvme_rpc_tunnel_stop(nvme_ctrl *ctrl);
bool nvme_rpc_tunnel_on(const nvme_ctrl *ctrl);

// The NVMe status of the field checks of C1h and C2h (0 = pass).
uint16_t nvme_check_vs_json_rpc_fields(nvme_ctrl *ctrl, const uint8_t *sqe);
// The C1h and C2h cases of the admin dispatch, on the admin queue's thread.
uint16_t nvme_vs_json_rpc_req(nvme_ctrl *ctrl, nvme_req *req);
uint16_t nvme_vs_json_rpc_resp(nvme_ctrl *ctrl, nvme_req *req);
// The tunnel branch of the request completion: the host read of a C1h has ended.
void nvme_vs_json_rpc_read_done(nvme_req *req, int status);

// The client thread's body and its placement ("kest-rpc-client", off the CPUs that CPU_MASK names).
void *nvme_ctrl_rpc_server_completion_thread(void *ctrl);
void nvme_set_thread_attr(void);

// For the local methods, which run on the client thread: the client holding the request text, and the
// replacement of the stored reply (the previous one is released once the new one is in place).
struct kest_json_rpc_client *nvme_ctrl_rpc_client(nvme_ctrl *ctrl);
void nvme_ctrl_rpc_store_response(nvme_ctrl *ctrl, struct kest_json_rpc_response *resp);
