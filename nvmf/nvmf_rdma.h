// NVMe over Fabrics, RDMA transport of the NVMe-oF backend: one RDMA-CM connection per NVMe queue id, registered
// command, payload and response buffers per queue slot, and one completion thread per connection.
#pragma once
#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>
#include <sys/queue.h>

#include <infiniband/verbs.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "json/ns_global_id.h"

struct nvme_emu_ep;
struct rdma_event_channel;
struct rdma_cm_id;
struct nvmf_emu_ctrl;
struct nvmf_rdma_queue;

#define NVMF_RDMA_PAYLOAD_SIZE 32768u
#define NVMF_RDMA_MAX_ENTRIES 1024u
#define NVMF_RDMA_CMD_SIZE 64u
#define NVMF_RDMA_CQE_SIZE 16u
// A synchronous admin command is given up after this long: the association is then taken as lost.
#define NVMF_RDMA_ADMIN_TIMEOUT_MS 60000

enum nvmf_rdma_queue_state : uint32_t {
    NVMF_RDMA_QUEUE_IDLE = 0,
    NVMF_RDMA_QUEUE_CREATED = 1,
    NVMF_RDMA_QUEUE_CONNECTED = 2,
};

enum : uint32_t {
    NVMF_RDMA_QUEUE_MODE_PLAIN = 0,
    NVMF_RDMA_QUEUE_MODE_OFFLOAD = 2, // IO queue linked to the emulated SQ of the same id
};

enum : uint32_t {
    NVMF_RDMA_TRTYPE = 1,
    NVMF_RDMA_ADRFAM_IPV4 = 1,
    NVMF_RDMA_ADRFAM_IPV6 = 2,
};

struct nvmf_transport_id {
    uint32_t trtype;
    uint32_t adrfam;
    char traddr[257];
    char trsvcid[33];
    char subnqn[224];
};

// Where a taken request stands on the wire (its `wire` word).
enum : uint32_t {
    NVMF_REQ_IDLE = 0,      // not posted, or its response has been taken
    NVMF_REQ_INFLIGHT = 1,  // posted, the response is awaited
    NVMF_REQ_ABANDONED = 2, // posted, but its waiter left with a failure: a late response only frees it
};

struct nvmf_rdma_request {
    uint8_t cmd[NVMF_RDMA_CMD_SIZE];
    uint8_t *payload; // NVMF_RDMA_PAYLOAD_SIZE bytes
    uint32_t length;
    uint32_t id; // index in the queue's array; the command's CID
    sem_t done;
    uint8_t sync;
    uint8_t *cqe_target; // NVMF_RDMA_CQE_SIZE bytes, or NULL
    struct ibv_mr *cmd_mr;
    struct ibv_mr *payload_mr;
    struct ibv_send_wr send_wr;
    struct ibv_sge sge;
    TAILQ_ENTRY(nvmf_rdma_request) link;
    struct nvmf_rdma_queue *queue;
    std::atomic<uint32_t> wire;
    int wake_result;  // what the waiter returns when woken: 0, or the failure it was woken with
    // Released before each post of done and acquired after each wait on it, so that what the poster wrote
    // (the response entry, wake_result) is ordered for the waiter by a clock-based wait as well.
    std::atomic<uint32_t> posted;
    uint8_t given_back; // put_request came while the request was abandoned
    uint8_t on_free_list;
};

struct nvmf_rdma_rsp {
    uint8_t cqe[NVMF_RDMA_CQE_SIZE];
    struct ibv_mr *cqe_mr;
    struct ibv_sge sge;
    struct ibv_recv_wr recv_wr;
};

TAILQ_HEAD(nvmf_rdma_req_list, nvmf_rdma_request);

struct alignas(64) nvmf_rdma_queue { // a line of its own: queues of different threads share none
    struct nvmf_emu_ctrl *ctrl;
    struct rdma_event_channel *cm_channel;
    struct rdma_cm_id *cm_id;
    struct ibv_comp_channel *comp_channel;
    struct ibv_cq *cq;
    pthread_t cq_thread;
    struct ibv_qp *qp;
    uint32_t qid;
    uint16_t depth;
    std::mutex lock;
    uint32_t state; // nvmf_rdma_queue_state
    struct nvmf_rdma_request *reqs;
    struct nvmf_rdma_rsp *rsps;
    pthread_spinlock_t list_lock;
    struct nvmf_rdma_req_list free_reqs;
    struct nvmf_rdma_req_list outstanding_reqs;
    uint32_t mode;
    // The completion thread's stop: the flag, then a write to the descriptor its poll watches.
    std::atomic<bool> cq_stop;
    int cq_stop_fd;
    bool cq_thread_started;
    // Set when the connection can no longer carry commands (a completion error, the completion thread ended);
    // cleared by the next creation.
    std::atomic<bool> broken;
    std::atomic<int> waiters; // senders inside send_cmd_sync
    std::atomic<int> posting; // senders between their broken check and the end of their post
    // Set once the backend's activation of this IO queue succeeded; the host's IO may arrive before that.
    std::atomic<bool> io_ready;
    void *priv;               // the test transport's own state
};

typedef int (*nvmf_create_queue_fn)(struct nvmf_emu_ctrl *ctrl, uint16_t qid, uint16_t depth);
typedef int (*nvmf_queue_fn)(struct nvmf_emu_ctrl *ctrl, uint16_t qid);
typedef int (*nvmf_send_sync_fn)(struct nvmf_emu_ctrl *ctrl, uint16_t qid, struct nvmf_rdma_request *req,
                                 const void *data, int len, void *cqe);
typedef int (*nvmf_send_async_fn)(struct nvmf_emu_ctrl *ctrl, uint16_t qid, struct nvmf_rdma_request *req,
                                  const void *data, int len);
typedef struct nvmf_rdma_request *(*nvmf_get_request_fn)(struct nvmf_emu_ctrl *ctrl, uint16_t qid, int sync);
typedef void (*nvmf_put_request_fn)(struct nvmf_emu_ctrl *ctrl, uint16_t qid, struct nvmf_rdma_request *req);

// What lies below the queue states and the request pool: making and releasing one queue's connection with
// its slots, and posting one prepared command. The RDMA connection manager and verbs by default; the
// in-process test target puts its own wire here and leaves every operation above it the transport's.
struct nvmf_rdma_wire {
    // Connects with the requested depth and allocates the slots (q->depth becomes the negotiated depth); on
    // failure leaves what it made for release.
    int (*connect)(struct nvmf_emu_ctrl *ctrl, struct nvmf_rdma_queue *q, uint16_t depth);
    // Releases, newest first, whatever the queue holds; no sender posts and no waiter is left.
    void (*release)(struct nvmf_rdma_queue *q, bool disconnect);
    // 0 once posted, else the failure (nothing is then in flight).
    int (*post)(struct nvmf_rdma_queue *q, struct nvmf_rdma_request *req);
};

struct nvmf_transport_ops {
    nvmf_create_queue_fn create_queue;
    nvmf_queue_fn destroy_queue;
    nvmf_queue_fn activate_queue;
    nvmf_queue_fn deactivate_queue;
    nvmf_send_sync_fn send_cmd_sync;
    nvmf_send_async_fn send_cmd_async;
    nvmf_get_request_fn get_request;
    nvmf_put_request_fn put_request;
};

// One namespace of the remote controller.
struct nvmf_ns {
    struct nvmf_emu_ctrl *ctrl;
    uint8_t lba_shift;
    uint64_t size;
    uint8_t id_ns[4096];
    struct nvme_ns_global_id ids[3];
    uint32_t md_size;
    uint32_t pi;
    uint32_t nsid;
    TAILQ_ENTRY(nvmf_ns) link;
};
TAILQ_HEAD(nvmf_ns_list, nvmf_ns);

struct nvmf_emu_ctrl {
    struct nvme_emu_ep *ep;
    struct nvmf_ns_list ns_list;
    std::mutex ns_lock;
    uint8_t md_capable;
    uint16_t cntlid;
    int nr_queues;
    uint32_t max_entries;
    uint32_t cc;
    uint64_t cap;
    uint32_t vs;
    uint8_t id_ctrl[4096];
    struct nvmf_transport_id trid;
    char src_addr[257];
    char hostnqn[224];
    uint8_t hostid[16];
    int ka_timeout; // ms
    pthread_t ka_thread;
    sem_t ka_sem;
    sem_t fail_token;
    pthread_t aen_thread;
    sem_t aen_sem;
    std::atomic<uint32_t> aen_result;
    struct nvmf_transport_ops ops;
    struct nvmf_rdma_wire wire;
    struct nvmf_rdma_queue *queues; // nr_queues entries
    struct ibv_pd *pd;
    int admin_timeout_ms; // bound of a synchronous wait on queue 0
    // The backend controller's own state: updates of the namespace list are serialised by ns_update_lock and
    // call attach and detach holding only it; ns_lock guards the list itself for short edits and lookups.
    std::mutex ns_update_lock;
    std::mutex thr_lock; // with thr_cv: the keep-alive and event threads' sleeps, ended by a stop
    std::condition_variable thr_cv;
    std::atomic<bool> ka_stop;
    std::atomic<bool> aen_stop;
    bool ka_started;
    bool aen_started;
    bool fail_token_ready;
    bool oaes_ns_notices; // the target announces namespace attribute changes (the event thread runs)
    bool vwc;             // the target reports a volatile write cache: forwarded writes carry FUA
    std::atomic<int> failures_reported;
    // An Identify of a scan or an update failed: what it would have told is unknown, so the namespaces stay as
    // they were and the next event or keep-alive pass scans again.
    std::atomic<bool> ns_rescan;
    // From a finished start until its failure is reported or the stop: only then can an IO queue that is not
    // connected yet still come up soon.
    std::atomic<bool> assoc_up;
};

extern "C" {
struct nvmf_emu_ctrl *nvmf_rdma_alloc_ctrl(struct nvme_emu_ep *ep);
void nvmf_rdma_free_ctrl(struct nvmf_emu_ctrl *ctrl);

int nvmf_rdma_create_queue(struct nvmf_emu_ctrl *ctrl, uint16_t qid, uint16_t depth);
int nvmf_rdma_destroy_queue(struct nvmf_emu_ctrl *ctrl, uint16_t qid);
int nvmf_rdma_activate_queue(struct nvmf_emu_ctrl *ctrl, uint16_t qid);
int nvmf_rdma_deactivate_queue(struct nvmf_emu_ctrl *ctrl, uint16_t qid);
int nvmf_rdma_send_cmd_sync(struct nvmf_emu_ctrl *ctrl, uint16_t qid, struct nvmf_rdma_request *req,
                            const void *data, int len, void *cqe);
int nvmf_rdma_send_cmd_async(struct nvmf_emu_ctrl *ctrl, uint16_t qid, struct nvmf_rdma_request *req,
                             const void *data, int len);
struct nvmf_rdma_request *nvmf_rdma_get_request(struct nvmf_emu_ctrl *ctrl, uint16_t qid, int sync);
void nvmf_rdma_put_request(struct nvmf_emu_ctrl *ctrl, uint16_t qid, struct nvmf_rdma_request *req);

// 0, or 22 / the lookup's error code; out holds 128 bytes.
int nvmf_rdma_parse_addr(void *out, uint32_t adrfam, const char *host, const char *service);
}

// Pieces shared with other transports behind the same operations (the in-process test transport): the request
// and response arrays of a queue, taking and giving back, capsule completion, waiting and response dispatch.

// Arrays of depth entries; with a protection domain every buffer is also registered. 0, or 12 / -12 / -22
// (logged) with nothing left behind.
int nvmf_rdma_queue_alloc_slots(struct nvmf_rdma_queue *q, uint16_t depth, struct ibv_pd *pd);
// Frees both arrays once no sender waits on the queue any more.
void nvmf_rdma_queue_free_slots(struct nvmf_rdma_queue *q);
// Sets CID, PSDT and SGL1 and copies the data into the payload; 0, or -1 for a length above the payload.
int nvmf_rdma_prepare_capsule(struct nvmf_rdma_queue *q, struct nvmf_rdma_request *req, const void *data, int len);
// After a successful post: waits for the response (bounded on queue 0 by the controller's admin time-out).
// 0, or the failure the waiter was woken with.
int nvmf_rdma_wait_response(struct nvmf_rdma_queue *q, struct nvmf_rdma_request *req);
// Depth of a queue from the target's accept private data: min(depth, CRQSIZE); -1 (logged) when the data is
// missing, shorter than 4 bytes or gives CRQSIZE 0.
int nvmf_rdma_accept_depth(uint16_t qid, const void *pdata, size_t len, uint16_t depth);
// One work completion of the queue's CQ (a receive names its response slot by wr_id, a send its request):
// 0; 1 for a receive handled, whose slot is then posted again; -1 (logged) when the completion handling ends
// (nvmf_rdma_queue_lost follows).
int nvmf_rdma_handle_wc(struct nvmf_rdma_queue *q, const struct ibv_wc *wc);
// The queue's completion handling has ended: no more sends, every waiter woken with a failure.
void nvmf_rdma_queue_lost(struct nvmf_rdma_queue *q);
// Hands one received completion entry to whoever waits for it; a CID that names no outstanding request is
// dropped with a log line.
void nvmf_rdma_dispatch_cqe(struct nvmf_rdma_queue *q, const uint8_t *cqe);
// Wakes every synchronous waiter of the queue with result; their requests are freed only by their late
// response or the queue's destruction.
void nvmf_rdma_fail_waiters(struct nvmf_rdma_queue *q, int result);
// Marks a posted request as failed on the wire (its send completed with an error).
void nvmf_rdma_fail_request(struct nvmf_rdma_queue *q, struct nvmf_rdma_request *req, int result);
