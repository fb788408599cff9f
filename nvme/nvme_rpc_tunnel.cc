// Vendor JSON-RPC tunnel: C1h hands a host request to the controller's client thread, which forwards it to the
// configured JSON-RPC server or answers it locally; C2h copies the stored reply back. Completions go back to the
// admin queue's own thread through the controller's hand-over list.
#include "nvme/nvme_rpc_tunnel.h"

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/sysinfo.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <kest_json_rpc_client.h>
#include "foundation/config.h"
#include "foundation/logger.h"
#include "io/nvme_emu_io_driver.h"
#include "io/prp.h"
#include "nvme/nvme_ctrl_priv.h"

struct nvme_rpc_tunnel {
    // Used by the client thread alone once it runs; client_ok tells the admin queue whether there is one.
    kest_json_rpc_client *client = nullptr;
    std::atomic<bool> client_ok{false};
    pthread_t thread{};
    bool thread_started = false;
    std::atomic<bool> stop{false};
    sem_t ready;

    // Under lock: the hand-over (busy flag, request in hand, FIFO) and the stored reply, so that the admin queue
    // and the client thread never interleave and a C2h never copies a reply being replaced.
    pthread_mutex_t lock;
    uint8_t busy = 0;
    bool ended = false; // the thread ended after a failed reopen
    nvme_req *in_hand = nullptr;
    nvme_req *fifo_head = nullptr;
    nvme_req *fifo_tail = nullptr;
    kest_json_rpc_response *reply = nullptr;
};

namespace {

constexpr uint32_t kDefaultCpuMask = 0xF0;

uint64_t xfer_limit(const nvme_ctrl *ctrl) { return uint64_t(NVME_PRP_MAX_PAGES) * ctrl->page_size; }

nvme_emu_request *req_xfer(nvme_req *req)
{
    nvme_emu_request *er = &nvme_req_dreq(req)->emu_req;
    er->cb = nvme_io_req_completion;
    er->cb_arg = req;
    return er;
}

// Host copies: 1 under way (the completion follows), 0 done, -1 failed. Beyond the request's bounce buffer, which
// MDTS sizes, a blocking copy serves the tunnel's longer texts up to the transfer limit.
int host_copy(nvme_req *req, void *buf, uint64_t len, int dir)
{
    nvme_emu_request *er = req_xfer(req);
    if (er->memp || len <= er->max_xfer)
        return dir == 1 ? nvme_prp_read_bcopy(er, sqe_prp1(req), sqe_prp2(req), buf, len)
                        : nvme_prp_write_bcopy(er, sqe_prp1(req), sqe_prp2(req), buf, len);
    return nvme_prp_rw_short(&req->sq->qops, sqe_prp1(req), sqe_prp2(req), buf, len, dir) == 0 ? 0 : -1;
}

uint32_t dwords(uint64_t len) { return static_cast<uint32_t>((len + 3) / 4); }

// On the client thread: the admin queue's thread posts it.
void report(nvme_ctrl *ctrl, nvme_req *req, int result, uint32_t dw0)
{
    if (result != 0) {
        tarn_log_err("sq%d: io completion status %d", req->sq->sqid, result);
        nvme_ctrl_admin_complete_from_thread(ctrl, req, NVME_ST_INTERNAL_RETRY, 0);
        return;
    }
    nvme_ctrl_admin_complete_from_thread(ctrl, req, NVME_ST_OK, dw0);
}

void store_reply(nvme_rpc_tunnel *t, kest_json_rpc_response *resp)
{
    pthread_mutex_lock(&t->lock);
    kest_json_rpc_response *old = t->reply;
    t->reply = resp;
    pthread_mutex_unlock(&t->lock);
    kest_json_rpc_put_response(old);
}

uint64_t stored_len(nvme_rpc_tunnel *t)
{
    pthread_mutex_lock(&t->lock);
    uint64_t len = t->reply ? t->reply->len : 0;
    pthread_mutex_unlock(&t->lock);
    return len;
}

enum class served { done, reopen_failed };

// One request on the client thread: result 0 with the reply's length in dwords, or -1.
served serve(nvme_ctrl *ctrl, nvme_req *req, int *result, uint32_t *dw0)
{
    nvme_rpc_tunnel *t = ctrl->tunnel;
    *result = -1;
    *dw0 = 0;
    int rc = kest_json_rpc_client_send_req(t->client, req->tunnel_buf, req->tunnel_len);
    free(req->tunnel_buf);
    req->tunnel_buf = nullptr;
    if (rc != 0)
        return served::done;

    void *method = ctrl->local_lookup ? ctrl->local_lookup(ctrl) : nullptr;
    if (method) {
        int r = -1;
        if (ctrl->local_handler)
            r = ctrl->local_handler(method, ctrl);
        else
            tarn_log_warn("rpc_method_is_supported_cb set,                               but rpc_method_handle_cb "
                          "not set!");
        if (r == 0) {
            *result = 0;
            *dw0 = dwords(stored_len(t));
        }
        return served::done;
    }

    rc = kest_json_rpc_wait_for_response(t->client);
    if (rc != 0) {
        tarn_log_err("json rpc failed to wait for response %d", rc);
        if (rc == -EPIPE) {
            kest_json_rpc_client_close(t->client);
            t->client = kest_json_rpc_client_open(ctrl->rpc_server);
            if (!t->client)
                return served::reopen_failed;
        }
        return served::done;
    }
    kest_json_rpc_response *resp = kest_json_rpc_get_response(t->client);
    if (!resp) {
        tarn_log_err("json rpc failed to get response");
        return served::done;
    }
    *dw0 = dwords(resp->len);
    store_reply(t, resp);
    *result = 0;
    return served::done;
}

// The thread is ending with requests still handed to it: each completes with Internal Error, so the admin SQ
// can drain.
void fail_all(nvme_ctrl *ctrl)
{
    nvme_rpc_tunnel *t = ctrl->tunnel;
    t->client_ok.store(false);
    pthread_mutex_lock(&t->lock);
    t->ended = true;
    t->busy = 0;
    nvme_req *list = t->in_hand;
    if (list)
        list->tunnel_next = t->fifo_head;
    else
        list = t->fifo_head;
    t->in_hand = t->fifo_head = t->fifo_tail = nullptr;
    pthread_mutex_unlock(&t->lock);
    while (nvme_req *req = list) {
        list = req->tunnel_next;
        req->tunnel_next = nullptr;
        free(req->tunnel_buf);
        req->tunnel_buf = nullptr;
        report(ctrl, req, -1, 0);
    }
}

// On the admin queue's thread, after the host read: false when the thread is gone (the caller fails the command).
bool hand_over(nvme_ctrl *ctrl, nvme_req *req)
{
    nvme_rpc_tunnel *t = ctrl->tunnel;
    req->tunnel_next = nullptr;
    pthread_mutex_lock(&t->lock);
    bool taken = !t->ended;
    if (!taken) {
        // nothing
    } else if (t->busy) {
        if (t->fifo_tail)
            t->fifo_tail->tunnel_next = req;
        else
            t->fifo_head = req;
        t->fifo_tail = req;
    } else {
        t->busy = 1;
        t->in_hand = req;
        sem_post(&t->ready);
    }
    pthread_mutex_unlock(&t->lock);
    return taken;
}

void sem_wait_intr(sem_t *s)
{
    while (sem_wait(s) != 0 && errno == EINTR) {
    }
}

} // namespace

void nvme_set_thread_attr(void)
{
    pthread_t self = pthread_self();
    pthread_setname_np(self, "kest-rpc-client");
    const char *env = getenv("CPU_MASK");
    uint32_t mask = env ? static_cast<uint32_t>(strtol(env, nullptr, 0)) : kDefaultCpuMask;
    int nprocs = get_nprocs();
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < nprocs && i < 1024; i++)
        if (!(mask & (1u << (i % 32))))
            CPU_SET(i, &set);
    if (CPU_COUNT(&set) == 0 && nprocs > 0)
        CPU_SET(nprocs - 1, &set);
    if (pthread_setaffinity_np(self, sizeof(set), &set) != 0)
        tarn_log_warn("Set RPC Client Completion Thread CPU Affinity Failed");
}

void *nvme_ctrl_rpc_server_completion_thread(void *arg)
{
    auto *ctrl = static_cast<nvme_ctrl *>(arg);
    nvme_rpc_tunnel *t = ctrl->tunnel;
    nvme_set_thread_attr();
    for (;;) {
        sem_wait_intr(&t->ready);
        if (t->stop.load())
            return nullptr;
        pthread_mutex_lock(&t->lock);
        nvme_req *req = t->in_hand;
        pthread_mutex_unlock(&t->lock);
        int result;
        uint32_t dw0;
        if (serve(ctrl, req, &result, &dw0) == served::reopen_failed) {
            fail_all(ctrl);
            tarn_log_err("Failed to reopen RPC client. Thread Exit!!!");
            return nullptr;
        }
        // The next request (or idle) first: a host that sends C2h once this completion arrives must find the
        // tunnel no longer busy with it.
        pthread_mutex_lock(&t->lock);
        t->in_hand = t->fifo_head;
        if (t->in_hand) {
            t->fifo_head = t->in_hand->tunnel_next;
            if (!t->fifo_head)
                t->fifo_tail = nullptr;
            t->in_hand->tunnel_next = nullptr;
            sem_post(&t->ready);
        } else {
            t->busy = 0;
        }
        pthread_mutex_unlock(&t->lock);
        report(ctrl, req, result, dw0);
    }
}

void nvme_rpc_tunnel_start(nvme_ctrl *ctrl)
{
    kest_config *cfg = ctrl->config;
    if (!cfg->rpc_server[0]) {
        tarn_log_info("No rpc_server was set. Host JSON-RPC commands are not supported");
        return;
    }
    ctrl->rpc_server = cfg->rpc_server;
    if (cfg->pci_vfunc >= 0)
        tarn_log_warn("JSON-RPC tunnel to %s is enabled on VF %d of PF %d: any driver of this function, a guest's "
                      "included, reaches the JSON-RPC server and the admin scripts",
                      cfg->rpc_server, cfg->pci_vfunc, cfg->pci_func);
    auto *t = new (std::nothrow) nvme_rpc_tunnel;
    if (!t) {
        tarn_log_err("Failed to allocate the JSON-RPC tunnel");
        return;
    }
    pthread_mutex_init(&t->lock, nullptr);
    sem_init(&t->ready, 0, 0);
    ctrl->tunnel = t;
    t->client = kest_json_rpc_client_open(ctrl->rpc_server);
    if (!t->client) {
        tarn_log_err("Failed to open JSON-RPC client for %s. Host JSON-RPC commands are not supported",
                     ctrl->rpc_server);
        return;
    }
    if (pthread_create(&t->thread, nullptr, nvme_ctrl_rpc_server_completion_thread, ctrl) != 0) {
        tarn_log_err("Failed to start the JSON-RPC client thread. Host JSON-RPC commands are not supported");
        kest_json_rpc_client_close(t->client);
        t->client = nullptr;
        return;
    }
    t->thread_started = true;
    t->client_ok.store(true);
}

void nvme_rpc_tunnel_stop(nvme_ctrl *ctrl)
{
    nvme_rpc_tunnel *t = ctrl->tunnel;
    if (!t)
        return;
    if (t->thread_started) {
        t->stop.store(true);
        sem_post(&t->ready);
        pthread_join(t->thread, nullptr);
    }
    kest_json_rpc_put_response(t->reply);
    kest_json_rpc_client_close(t->client);
    sem_destroy(&t->ready);
    pthread_mutex_destroy(&t->lock);
    delete t;
    ctrl->tunnel = nullptr;
}

bool nvme_rpc_tunnel_on(const nvme_ctrl *ctrl) { return ctrl->tunnel && ctrl->tunnel->client_ok.load(); }

kest_json_rpc_client *nvme_ctrl_rpc_client(nvme_ctrl *ctrl) { return ctrl->tunnel ? ctrl->tunnel->client : nullptr; }

void nvme_ctrl_rpc_store_response(nvme_ctrl *ctrl, kest_json_rpc_response *resp)
{
    if (ctrl->tunnel)
        store_reply(ctrl->tunnel, resp);
    else
        kest_json_rpc_put_response(resp);
}

uint16_t nvme_check_vs_json_rpc_fields(nvme_ctrl *ctrl, const uint8_t *sqe)
{
    if (!nvme_rpc_tunnel_on(ctrl)) {
        tarn_log_err("vendor specific json rpc commands not supported\n");
        return NVME_ST_INVALID_OPCODE;
    }
    uint32_t psdt = (sqe[1] >> 6) & 0x3, fuse = sqe[1] & 0x3;
    uint32_t nsid = nvme_rd32(sqe, 4), cdw10 = nvme_rd32(sqe, 40), cdw11 = nvme_rd32(sqe, 44);
    uint64_t mptr = nvme_rd64(sqe, 16);
    if (psdt) {
        tarn_log_err("wrong psdt for vs command 0x%x\n", psdt);
        return NVME_ST_INVALID_FIELD;
    }
    if (fuse) {
        tarn_log_err("wrong fuse value for vs command 0x%x\n", fuse);
        return NVME_ST_INVALID_FIELD;
    }
    if (nsid) {
        tarn_log_err("wrong nsid value for vs command 0x%x\n", nsid);
        return NVME_ST_INVALID_NS;
    }
    if (mptr) {
        tarn_log_err("wrong metadata pointer value for vs command 0x%llx\n", (unsigned long long)mptr);
        return NVME_ST_INVALID_FIELD;
    }
    if (!cdw10) {
        tarn_log_err("wrong ndt value for vs command 0x%x\n", cdw10);
        return NVME_ST_INVALID_FIELD;
    }
    if (cdw11) {
        tarn_log_err("wrong ndm value for json rpc vs command 0x%x\n", cdw11);
        return NVME_ST_INVALID_FIELD;
    }
    return NVME_ST_OK;
}

namespace {

// The start of both commands: 0 with the host buffer's length, or the status to answer. The length is taken in
// 64 bits and bounded before anything is allocated: the host chooses CDW10.
uint16_t vs_cmd_start(nvme_ctrl *ctrl, nvme_req *req, uint64_t *len)
{
    if (!ctrl->rpc_server)
        return NVME_ST_INVALID_OPCODE;
    if (uint16_t st = nvme_check_vs_json_rpc_fields(ctrl, req->cmd))
        return st;
    *len = uint64_t(sqe_cdw10(req)) * 4;
    if (*len > xfer_limit(ctrl)) {
        tarn_log_err("json rpc buffer of %llu bytes (opcode 0x%x) exceeds the transfer limit", (unsigned long long)*len,
                     sqe_opc(req));
        return NVME_ST_INTERNAL_RETRY;
    }
    return NVME_ST_OK;
}

} // namespace

uint16_t nvme_vs_json_rpc_req(nvme_ctrl *ctrl, nvme_req *req)
{
    uint64_t len = 0;
    if (uint16_t st = vs_cmd_start(ctrl, req, &len))
        return st;
    void *buf = malloc(len);
    if (!buf) {
        tarn_log_err("json rpc req failed to alloc memory");
        return NVME_ST_INTERNAL_RETRY;
    }
    req->tunnel_buf = buf;
    req->tunnel_len = static_cast<uint32_t>(len);
    int rc = host_copy(req, buf, len, 1);
    if (rc == 1)
        return NVME_ST_PENDING;
    if (rc == 0 && hand_over(ctrl, req))
        return NVME_ST_PENDING; // the read ended at once: the request goes on like any other
    if (rc != 0)
        tarn_log_err("json rpc request of %llu bytes could not be read from the host", (unsigned long long)len);
    free(buf);
    req->tunnel_buf = nullptr;
    return NVME_ST_INTERNAL_RETRY;
}

void nvme_vs_json_rpc_read_done(nvme_req *req, int status)
{
    nvme_ctrl *ctrl = req->sq->ctrl;
    if (status == 0 && hand_over(ctrl, req))
        return;
    if (status != 0)
        tarn_log_err("sq%d: io completion status %d", req->sq->sqid, status);
    free(req->tunnel_buf);
    req->tunnel_buf = nullptr;
    req->status = NVME_ST_INTERNAL_RETRY;
    nvme_enqueue_req_completion(&ctrl->admin_cq, req);
}

uint16_t nvme_vs_json_rpc_resp(nvme_ctrl *ctrl, nvme_req *req)
{
    uint64_t n = 0;
    if (uint16_t st = vs_cmd_start(ctrl, req, &n))
        return st;
    nvme_rpc_tunnel *t = ctrl->tunnel;
    pthread_mutex_lock(&t->lock);
    if (t->busy) {
        // The reply of the request being served is not there yet.
        pthread_mutex_unlock(&t->lock);
        tarn_log_err("json rpc request in progress, response not ready");
        return NVME_ST_INTERNAL_RETRY;
    }
    if (!t->reply) {
        pthread_mutex_unlock(&t->lock);
        tarn_log_err("json rpc response is not found");
        return NVME_ST_INTERNAL_RETRY;
    }
    if (n < t->reply->len) {
        pthread_mutex_unlock(&t->lock);
        tarn_log_err("host buffer for json rpc response is too small");
        return NVME_ST_INVALID_FIELD_RETRY;
    }
    void *staging = calloc(1, n);
    if (!staging) {
        pthread_mutex_unlock(&t->lock);
        tarn_log_err("Failed to allocate resp buffer");
        return NVME_ST_INTERNAL_RETRY;
    }
    memcpy(staging, t->reply->buf, t->reply->len);
    pthread_mutex_unlock(&t->lock);
    // The write copies the staging buffer before it returns.
    int rc = host_copy(req, staging, n, 0);
    free(staging);
    if (rc == 1)
        return NVME_ST_PENDING;
    return rc == 0 ? NVME_ST_OK : NVME_ST_INTERNAL_RETRY;
}
