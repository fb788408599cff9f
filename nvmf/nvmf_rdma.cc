// NVMe-oF RDMA transport: queues over RDMA-CM, registered slots, capsules and the completion threads.
#include "nvmf/nvmf_le.h"
#include "nvmf/nvmf_rdma.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sched.h>
#include <rdma/rdma_cma.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "device/nvme_emu_dev.h"
#include "device/nvme_emu_queue.h"
#include "foundation/logger.h"
#include "io/nvme_emu_io_driver.h"
#include "nvmf/nvme_fabrics.h"

// Connects queues to an NVMe-oF target, sends commands from fixed slots and matches responses to
// them. Creating a queue resolves the address, builds the queue pair, connects, fills the slots
// and starts a completion thread. A command goes from a free slot through capsule preparation to a
// posted send; its response reaches the completion thread, which finds the slot by CID and wakes
// the waiter. The slot's wire state, changed by compare-and-swap, settles whether response,
// timeout or failure wins. Queue 0 must be created first, as it allocates the protection domain
// the others share.
#define rdma_err(fmt, ...) tarn_logger("nvmf_rdma", __LINE__, TARN_LOG_LEVEL_ERR, "ERR", fmt, ##__VA_ARGS__)
#define rdma_warn(fmt, ...) tarn_logger("nvmf_rdma", __LINE__, TARN_LOG_LEVEL_WARN, "WARN", fmt, ##__VA_ARGS__)
#define rdma_info(fmt, ...) tarn_logger("nvmf_rdma", __LINE__, TARN_LOG_LEVEL_INFO, "INFO", fmt, ##__VA_ARGS__)

namespace {

constexpr int kCmTimeoutMs = 3000;
constexpr int kCqBatch = 16;
constexpr int kWaitSliceMs = 100;

// The RDMA transport binding's request and accept private data.
struct __attribute__((packed)) nvme_rdma_cm_req {
    uint16_t recfmt;
    uint16_t qid;
    uint16_t hrqsize;
    uint16_t hsqsize;
    uint8_t rsvd[24];
};
// Four 16-bit fields and 24 reserved bytes make 32. The struct is sent as raw bytes, so padding or
// an added field would change what the target parses.
static_assert(sizeof(nvme_rdma_cm_req) == 32);


nvmf_rdma_queue *queue_of(nvmf_emu_ctrl *ctrl, uint16_t qid)
{
    if (!ctrl || qid >= ctrl->nr_queues)
        return nullptr;
    return &ctrl->queues[qid];
}






// Uses the monotonic clock, so a change of the wall clock cannot stretch or cut a wait. With ms =
// 3500 and a current tv_nsec of 700000000, the sum is 1200000000, which carries to 4 more seconds
// and 200000000 ns. With ms = 0 it returns the current time.
timespec mono_after_ms(long ms)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += (ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

bool before(const timespec &a, const timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Waits for one event and returns it only if it is the expected kind. The caller must acknowledge
// a returned event; on NULL there is nothing left to acknowledge. A timeout of -1 waits without
// limit, and a poll cut short by a signal starts again with the full timeout.
rdma_cm_event *nvmf_rdma_get_cm_event(rdma_event_channel *ch, rdma_cm_event_type expected, int timeout_ms)
{
    const char *name = rdma_event_str(expected);
    pollfd p{ch->fd, POLLIN, 0};
    int rc;
    do {
        rc = poll(&p, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        rdma_err("expected event %s but failed polling on event channel with error: %s", name, strerror(errno));
        return nullptr;
    }
    if (rc == 0) {
        rdma_err("timeout while polling on event channel, expected event %s", name);
        return nullptr;
    }
    rdma_cm_event *ev = nullptr;
    if (rdma_get_cm_event(ch, &ev) != 0) {
        int err = errno;
        rdma_err("Failed to get event %s from CM event channel. Error %d (%s)", name, err, strerror(err));
        return nullptr;
    }
    if (ev->event != expected) {
        rdma_err("Expected %s but received %s (%d) from CM event channel (status = %d)", name,
                 rdma_event_str(ev->event), (int)ev->event, ev->status);
        // A reject by an NVMe/RDMA target carries its reason in the private data.
        if (ev->event == RDMA_CM_EVENT_REJECTED && ev->param.conn.private_data &&
            ev->param.conn.private_data_len >= 4) {
            const uint8_t *pd = static_cast<const uint8_t *>(ev->param.conn.private_data);
            rdma_err("connect rejected by the target: status 0x%x", nvmf_le16(pd + 2));
        }
        // The event is freed by the acknowledgement, so its status and private data are read
        // before this. An event left unacknowledged would block the later destruction of its id.
        rdma_ack_cm_event(ev);
        return nullptr;
    }
    return ev;
}

// Does nothing when no thread was started, so a queue whose set-up failed early can go through the
// same release path.
void stop_cq_thread(nvmf_rdma_queue *q)
{
    if (!q->cq_thread_started)
        return;
    // The flag is set before the eventfd is written: the thread woken by the write must already
    // see it. The eventfd is not read back, so it stays readable and a wake-up cannot be missed.
    q->cq_stop.store(true);
    uint64_t one = 1;
    ssize_t n = write(q->cq_stop_fd, &one, sizeof(one));
    (void)n;
    pthread_join(q->cq_thread, nullptr);
    q->cq_thread_started = false;
}

// Releases, newest first, whatever the queue holds; the queue is IDLE afterwards.
void release_queue(nvmf_rdma_queue *q, bool disconnect)
{
    nvmf_emu_ctrl *ctrl = q->ctrl;
    if (disconnect && q->cm_id)
        rdma_disconnect(q->cm_id);
    // The completion thread reposts receives on the QP: it ends before the QP goes.
    stop_cq_thread(q);
    // Once the queue pair is gone the device no longer uses the slot buffers, which are freed
    // further down.
    if (q->qp) {
        rdma_destroy_qp(q->cm_id);
        q->qp = nullptr;
    }
    if (q->cq_stop_fd >= 0) {
        close(q->cq_stop_fd);
        q->cq_stop_fd = -1;
    }
    // The CQ goes before its completion channel, as a channel cannot be destroyed while a CQ still
    // refers to it. Destroying a CQ also waits for its events to be acknowledged, which the
    // completion thread does for each event it takes.
    if (q->cq) {
        ibv_destroy_cq(q->cq);
        q->cq = nullptr;
    }
    if (q->comp_channel) {
        ibv_destroy_comp_channel(q->comp_channel);
        q->comp_channel = nullptr;
    }
    // May block until synchronous callers have given their requests back. It has to come before
    // the protection domain goes, since the slots' memory regions belong to that domain.
    nvmf_rdma_queue_free_slots(q);
    // The shared protection domain goes with queue 0, after every region registered on it.
    if (q->qid == 0 && ctrl->pd) {
        ibv_dealloc_pd(ctrl->pd);
        ctrl->pd = nullptr;
    }
    // The id is destroyed after its queue pair and before the event channel it reports to.
    if (q->cm_id) {
        rdma_destroy_id(q->cm_id);
        q->cm_id = nullptr;
    }
    if (q->cm_channel) {
        rdma_destroy_event_channel(q->cm_channel);
        q->cm_channel = nullptr;
    }
    q->state = NVMF_RDMA_QUEUE_IDLE;
}

// Hands a response slot back to the device, which may overwrite its cqe from then on.
int post_recv(nvmf_rdma_queue *q, nvmf_rdma_rsp *rsp)
{
    ibv_recv_wr *bad = nullptr;
    int rc = ibv_post_recv(q->qp, &rsp->recv_wr, &bad);
    if (rc != 0)
        rdma_err("Failure posting rdma recv, rc = 0x%x on queue 0x%p", rc, static_cast<void *>(q));
    return rc;
}

// The request a send work request id names, or NULL when the id is not one of this queue's requests.
nvmf_rdma_request *request_of_wr(nvmf_rdma_queue *q, uint64_t wr_id)
{
    if (!q->reqs)
        return nullptr;
    uintptr_t p = (uintptr_t)wr_id;
    uintptr_t lo = (uintptr_t)q->reqs;
    uintptr_t hi = (uintptr_t)(q->reqs + q->depth);
    // Accepts only an address at the exact start of an array element: reqs plus three elements
    // passes, while the same address plus 8 bytes fails the remainder test. Receive ids are small
    // slot indexes, so they fall below the array and give NULL.
    if (p < lo || p >= hi || (p - lo) % sizeof(nvmf_rdma_request) != 0)
        return nullptr;
    return reinterpret_cast<nvmf_rdma_request *>(p);
}

// Handles every completion on the CQ until a fetch yields none; -1 ends the completion thread.
int nvmf_rdma_poll_cq(nvmf_rdma_queue *q)
{
    ibv_wc wc[kCqBatch];
    for (;;) {
        int n = ibv_poll_cq(q->cq, kCqBatch, wc);
        if (n < 0) {
            rdma_err("queue %d: failed to poll the CQ (%d)", (int)q->qid, n);
            return -1;
        }
        if (n == 0)
            return 0;
        // A failure part way through drops the rest of the batch; the thread then ends and
        // nvmf_rdma_queue_lost wakes those still waiting.
        for (int i = 0; i < n; i++) {
            int rc = nvmf_rdma_handle_wc(q, &wc[i]);
            if (rc < 0)
                return -1;
            // A result of 1 means a response was dispatched and wr_id was checked against the
            // depth, so the index is valid. The repost follows the dispatch because the CQE is
            // still read from this slot until then.
            if (rc == 1 && post_recv(q, &q->rsps[wc[i].wr_id]) != 0) {
                rdma_err("nvmf_rdma_recv processing failure");
                return -1;
            }
        }
    }
}

// Sleeps until the CQ signals or a stop is asked for, then drains the CQ. It is the one reader of
// responses, so leaving the loop without a stop request makes the queue unusable.
void *cq_thread(void *arg)
{
    auto *q = static_cast<nvmf_rdma_queue *>(arg);
    pollfd fds[2] = {{q->comp_channel->fd, POLLIN, 0}, {q->cq_stop_fd, POLLIN, 0}};
    while (!q->cq_stop.load()) {
        int rc = poll(fds, 2, -1);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            rdma_err("failed to get cq event for qid %d", (int)q->qid);
            break;
        }
        // Checked again after the sleep, since the wake-up may have come from the stop eventfd.
        if (q->cq_stop.load())
            break;
        if (!(fds[0].revents & POLLIN))
            continue;
        ibv_cq *ev_cq = nullptr;
        void *ev_ctx = nullptr;
        if (ibv_get_cq_event(q->comp_channel, &ev_cq, &ev_ctx) != 0) {
            // The channel is non-blocking, so a wake-up with no event behind it returns here
            // instead of hanging the thread where a stop could not reach it.
            if (errno == EAGAIN)
                continue;
            rdma_err("failed to get cq event for qid %d", (int)q->qid);
            break;
        }
        if (ev_cq != q->cq) {
            rdma_err("Got event on unknown CQ");
            ibv_ack_cq_events(ev_cq, 1);
            break;
        }
        // Re-armed before polling, and polled until empty: a completion that came before the re-arm is
        // found by this poll, one that comes after it raises a new event.
        if (ibv_req_notify_cq(q->cq, 0) != 0) {
            rdma_err("failed to notify cq 0x%p", static_cast<void *>(q->cq));
            ibv_ack_cq_events(q->cq, 1);
            break;
        }
        // Must match each event taken: an unacknowledged one would make ibv_destroy_cq wait for
        // ever.
        ibv_ack_cq_events(q->cq, 1);
        if (nvmf_rdma_poll_cq(q) != 0)
            break;
    }
    // On a requested stop the releasing side deals with the waiters itself; on any other exit they
    // have to be failed here.
    if (!q->cq_stop.load())
        nvmf_rdma_queue_lost(q);
    return nullptr;
}

// Runs the whole connection set-up in order, with the queue's lock held by nvmf_rdma_create_queue.
// On failure it returns with whatever was built so far still in the queue, and the caller releases
// it. Failures may be positive or negative, so test the result against 0 and not for a sign.
int create_queue_locked(nvmf_emu_ctrl *ctrl, nvmf_rdma_queue *q, uint16_t qid, uint16_t depth)
{
    int qi = (int)qid;
    // The requested depth sizes the CQ and queue pair; it may be lowered once the target has
    // answered.
    q->depth = depth;
    q->cm_channel = rdma_create_event_channel();
    if (!q->cm_channel) {
        rdma_err("queue %d: rdma_create_event_channel() failed", qi);
        return -1;
    }
    int fl = fcntl(q->cm_channel->fd, F_GETFL);
    if (fl < 0 || fcntl(q->cm_channel->fd, F_SETFL, fl | O_NONBLOCK) < 0) {
        rdma_err("failed to set async fd to nonblock");
        rdma_err("queue %d: failed to set channel fd to non blocking", qi);
        return -1;
    }
    int rc = rdma_create_id(q->cm_channel, &q->cm_id, q, RDMA_PS_TCP);
    if (rc != 0) {
        rdma_err("queue %d: rdma_create_id() failed", qi);
        // Keeps the release path from destroying an id that was not created.
        q->cm_id = nullptr;
        return rc;
    }

    sockaddr_storage dst{}, src{};
    rc = nvmf_rdma_parse_addr(&dst, ctrl->trid.adrfam, ctrl->trid.traddr, ctrl->trid.trsvcid);
    if (rc != 0) {
        rdma_err("queue %d: dst_addr nvmf_rdma_parse_addr() failed", qi);
        return rc;
    }
    bool have_src = ctrl->src_addr[0] != '\0';
    if (have_src) {
        rc = nvmf_rdma_parse_addr(&src, ctrl->trid.adrfam, ctrl->src_addr, nullptr);
        if (rc != 0) {
            rdma_err("queue %d: src_addr nvmf_rdma_parse_addr() failed", qi);
            return rc;
        }
    }
    // A source address is optional; with NULL the connection manager picks one from the routing to
    // the destination.
    if (rdma_resolve_addr(q->cm_id, have_src ? (sockaddr *)&src : nullptr, (sockaddr *)&dst, kCmTimeoutMs) != 0) {
        rc = errno;
        rdma_err("queue %d: rdma_resolve_addr failed with error: %d", qi, rc);
        return rc;
    }
    // The connection manager ends a resolution itself and then delivers an error event.
    rdma_cm_event *ev = nvmf_rdma_get_cm_event(q->cm_channel, RDMA_CM_EVENT_ADDR_RESOLVED, -1);
    if (!ev) {
        rdma_err("queue %d: failed to receive expected event", qi);
        return -1;
    }
    rdma_ack_cm_event(ev);

    // The device is known only after the address is resolved, so the protection domain cannot be
    // allocated any earlier. Creating another queue before queue 0 fails in the branch below.
    if (qid == 0) {
        ctrl->pd = ibv_alloc_pd(q->cm_id->verbs);
        if (!ctrl->pd) {
            rdma_err("faild to allocate pd for ctrl %p", static_cast<void *>(ctrl));
            rdma_err("queue %d: failed to create transport resources", qi);
            return 12;
        }
    } else if (!ctrl->pd || ctrl->pd->context != q->cm_id->verbs) {
        // Every queue registers on the admin queue's protection domain, so it must use the same device.
        rdma_err("queue %d: not on the admin queue's RDMA device", qi);
        rdma_err("queue %d: failed to create transport resources", qi);
        return -1;
    }
    q->comp_channel = ibv_create_comp_channel(q->cm_id->verbs);
    if (!q->comp_channel) {
        rc = errno;
        rdma_err("ibv_create_comp_channel failed 0x%p - %m", static_cast<void *>(q));
        rdma_err("queue %d: failed to create transport resources", qi);
        return -rc;
    }
    fl = fcntl(q->comp_channel->fd, F_GETFL);
    if (fl < 0 || fcntl(q->comp_channel->fd, F_SETFL, fl | O_NONBLOCK) < 0) {
        rc = errno;
        rdma_err("queue %d: failed to set the completion channel non blocking", qi);
        rdma_err("queue %d: failed to create transport resources", qi);
        return -rc;
    }
    // Spreads the queues over the device's completion vectors; with 4 vectors, queue 5 uses vector
    // 1. The fallback to 1 avoids a division by zero.
    int nvec = q->cm_id->verbs->num_comp_vectors > 0 ? q->cm_id->verbs->num_comp_vectors : 1;
    // Room for one send and one receive completion per slot, plus one spare: a depth of 128 asks
    // for 257 entries.
    q->cq = ibv_create_cq(q->cm_id->verbs, 2 * depth + 1, q, q->comp_channel, (int)(qid % nvec));
    if (!q->cq) {
        rc = errno;
        rdma_err("ibv_create_cq failed 0x%p qid %d - %m", static_cast<void *>(q), qi);
        rdma_err("queue %d: failed to create transport resources", qi);
        return -rc;
    }
    // Armed before anything is posted, so the first completion already raises an event on the
    // channel.
    rc = ibv_req_notify_cq(q->cq, 0);
    if (rc != 0) {
        rdma_err("ibv_req_notify_cq failed 0x%p qid %d", static_cast<void *>(q), qi);
        rdma_err("queue %d: failed to create transport resources", qi);
        return rc;
    }
    q->cq_stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (q->cq_stop_fd < 0) {
        rc = errno;
        rdma_err("queue %d: failed to create transport resources", qi);
        return rc;
    }

    ibv_qp_init_attr qpa{};
    qpa.qp_context = q;
    qpa.send_cq = q->cq;
    qpa.recv_cq = q->cq;
    qpa.srq = nullptr;
    qpa.cap.max_send_wr = depth;
    qpa.cap.max_recv_wr = depth;
    qpa.cap.max_send_sge = 1;
    qpa.cap.max_recv_sge = 1;
    qpa.cap.max_inline_data = 0;
    qpa.qp_type = IBV_QPT_RC;
    // Completions are not forced for each send; the request's own IBV_SEND_SIGNALED flag asks for
    // them.
    qpa.sq_sig_all = 0;
    if (rdma_create_qp(q->cm_id, ctrl->pd, &qpa) != 0) {
        rdma_err("rdma_create_qp failed on %d", qi);
        rdma_err("queue %d: failed to create transport resources", qi);
        return -1;
    }
    q->qp = q->cm_id->qp;
    rdma_info("QPN 0x%x created for qid %d", q->qp->qp_num, qi);

    rc = rdma_resolve_route(q->cm_id, kCmTimeoutMs);
    if (rc != 0) {
        rdma_err("queue %d: rdma_resolve_route failed", qi);
        return rc;
    }
    ev = nvmf_rdma_get_cm_event(q->cm_channel, RDMA_CM_EVENT_ROUTE_RESOLVED, -1);
    if (!ev) {
        rdma_err("queue %d: failed to receive expected event", qi);
        return -1;
    }
    rdma_ack_cm_event(ev);

    ibv_device_attr attr{};
    if (ibv_query_device(q->cm_id->verbs, &attr) != 0) {
        rdma_err("Failed to query RDMA device attributes.");
        rdma_err("queue %d: failed connecting", qi);
        return -1;
    }
    // Little endian on the wire. The receive queue size is sent as a plain count and the send
    // queue size as one less: a depth of 128 goes out as 128 and 127.
    nvme_rdma_cm_req req{};
    req.recfmt = htole16(0);
    req.qid = htole16(qid);
    req.hrqsize = htole16(depth);
    req.hsqsize = htole16((uint16_t)(depth - 1));
    rdma_conn_param param{};
    param.private_data = &req;
    param.private_data_len = sizeof(req);
    // How many RDMA reads the target may have open towards this host at once, limited by the
    // device: depth 128 with a device limit of 16 gives 16. The initiator depth is 0 because this
    // side posts only sends.
    param.responder_resources = (uint8_t)(depth < attr.max_qp_rd_atom ? depth : attr.max_qp_rd_atom);
    param.initiator_depth = 0;
    param.flow_control = 0;
    param.retry_count = 7;
    // For the receiver-not-ready case, 7 means retry without limit, so a target that is briefly
    // short of receive buffers does not break the connection.
    param.rnr_retry_count = 7;
    param.srq = 0;
    if (rdma_connect(q->cm_id, &param) != 0) {
        rdma_err("nvme rdma connect error");
        rdma_err("queue %d: failed connecting", qi);
        return -1;
    }
    ev = nvmf_rdma_get_cm_event(q->cm_channel, RDMA_CM_EVENT_ESTABLISHED, kCmTimeoutMs);
    if (!ev) {
        rdma_err("queue %d: failed to receive expected event", qi);
        return -1;
    }
    // The private data belongs to the event, so the depth is worked out before the event is
    // acknowledged.
    int negotiated = nvmf_rdma_accept_depth(qid, ev->param.conn.private_data, ev->param.conn.private_data_len,
                                            q->depth);
    rdma_ack_cm_event(ev);
    if (negotiated < 0)
        return -1;
    // From here on the depth is the number of slots, and so also the limit for valid CIDs. It can
    // only have stayed the same or shrunk, so the queue pair and CQ made earlier are large enough.
    q->depth = (uint16_t)negotiated;

    rc = nvmf_rdma_queue_alloc_slots(q, q->depth, ctrl->pd);
    if (rc == 0) {
        // A receive is posted for each slot before any command can be sent, because each
        // outstanding command needs a buffer for its response.
        for (uint16_t i = 0; i < q->depth; i++) {
            if (post_recv(q, &q->rsps[i]) != 0) {
                rdma_err("queue %d: unable to allocate RDMA responses for queue", qi);
                nvmf_rdma_queue_free_slots(q);
                rc = -22;
                break;
            }
        }
    }
    if (rc != 0) {
        rdma_err("queue %d: failed allocating reqs and rsps", qi);
        return rc;
    }
    // Started once the queue is complete: the completions it reads are ordered after this set-up only by the
    // device, which the thread start makes explicit. The armed CQ keeps any event that comes before.
    q->cq_stop.store(false);
    rc = pthread_create(&q->cq_thread, nullptr, cq_thread, q);
    if (rc != 0) {
        rdma_err("queue %d: failed to create transport resources", qi);
        return rc;
    }
    q->cq_thread_started = true;
    return 0;
}

int rdma_connect_queue(nvmf_emu_ctrl *ctrl, nvmf_rdma_queue *q, uint16_t depth)
{
    return create_queue_locked(ctrl, q, (uint16_t)q->qid, depth);
}

// Disconnects only when a queue pair exists; a set-up that failed before that point has no
// connection to end.
void rdma_release_queue(nvmf_rdma_queue *q, bool disconnect) { release_queue(q, disconnect && q->qp); }

int post_send(nvmf_rdma_queue *q, nvmf_rdma_request *req)
{
    ibv_send_wr *bad = nullptr;
    int rc = ibv_post_send(q->qp, &req->send_wr, &bad);
    if (rc != 0)
        rdma_err("queue %d: failed to post a send request", (int)q->qid);
    return rc;
}

// Posts a prepared request; 0, or the failure (nothing is then in flight).
int send_prepared(nvmf_rdma_queue *q, nvmf_rdma_request *req)
{
    // Counted before the broken check: a destroy sets broken first and then waits for the count to drop, so the
    // queue pair is never destroyed under a post.
    q->posting.fetch_add(1);
    int rc = -ENOTCONN;
    // On a broken queue nothing is posted and -ENOTCONN is returned; the caller still holds the
    // request and has to give it back.
    if (!q->broken.load()) {
        req->wake_result = 0;
        // Set before the post, since the response may reach the completion thread before the post
        // returns. A request still marked idle would have its response dropped as not outstanding.
        req->wire.store(NVMF_REQ_INFLIGHT);
        rc = q->ctrl->wire.post(q, req);
        if (rc != 0)
            req->wire.store(NVMF_REQ_IDLE);
    }
    q->posting.fetch_sub(1);
    return rc;
}

} // namespace

extern "C" {

// Builds the controller and its idle queues without touching the network. Returns NULL when memory
// runs out or when offload is asked of an emulator that does not support it. With no driver there
// are no queues, and queue_of then refuses each id.
nvmf_emu_ctrl *nvmf_rdma_alloc_ctrl(nvme_emu_ep *ep)
{
    auto *ctrl = new (std::nothrow) nvmf_emu_ctrl();
    if (!ctrl)
        return nullptr;
    nvme_driver *drv = ep ? ep->driver : nullptr;
    ctrl->ep = ep;
    ctrl->nr_queues = drv && drv->num_queues > 0 ? drv->num_queues : 0;
    ctrl->max_entries = NVMF_RDMA_MAX_ENTRIES;
    ctrl->admin_timeout_ms = NVMF_RDMA_ADMIN_TIMEOUT_MS;
    ctrl->ops = {nvmf_rdma_create_queue, nvmf_rdma_destroy_queue,  nvmf_rdma_activate_queue,
                 nvmf_rdma_deactivate_queue, nvmf_rdma_send_cmd_sync, nvmf_rdma_send_cmd_async,
                 nvmf_rdma_get_request, nvmf_rdma_put_request};
    ctrl->wire = {rdma_connect_queue, rdma_release_queue, post_send};
    TAILQ_INIT(&ctrl->ns_list);
    sem_init(&ctrl->ka_sem, 0, 0);
    sem_init(&ctrl->aen_sem, 0, 0);
    if (ctrl->nr_queues > 0) {
        ctrl->queues = new (std::nothrow) nvmf_rdma_queue[ctrl->nr_queues]();
        if (!ctrl->queues) {
            sem_destroy(&ctrl->ka_sem);
            sem_destroy(&ctrl->aen_sem);
            delete ctrl;
            return nullptr;
        }
    }
    nvme_emu_dev *emu = drv ? drv->emu : nullptr;
    // With this queue type the IO queues are attached to the emulated device on activation; queue
    // 0 stays in plain mode.
    bool offload = emu && emu->io_qops && emu->io_qops->type == NVME_EMU_QUEUE_NVME2NVME_RTARGET;
    for (int qid = 0; qid < ctrl->nr_queues; qid++) {
        nvmf_rdma_queue *q = &ctrl->queues[qid];
        q->ctrl = ctrl;
        q->qid = (uint32_t)qid;
        q->cq_stop_fd = -1;
        q->broken.store(true); // nothing to send on before the queue is created
        // An empty list from the start means get_request on a queue that was not created returns
        // NULL.
        TAILQ_INIT(&q->free_reqs);
        TAILQ_INIT(&q->outstanding_reqs);
        q->mode = NVMF_RDMA_QUEUE_MODE_PLAIN;
        if (qid > 0 && offload) {
            if (strncmp(emu->emulator_name, NVME_EMU_EMULATOR_NAME, sizeof(emu->emulator_name)) != 0) {
                rdma_err("queue %d: %s emulator does not support offload mode", qid, emu->emulator_name);
                // Only the queues before this one have an initialised lock, as the lock is made at
                // the end of each round.
                for (int i = 0; i < qid; i++)
                    pthread_spin_destroy(&ctrl->queues[i].list_lock);
                delete[] ctrl->queues;
                sem_destroy(&ctrl->ka_sem);
                sem_destroy(&ctrl->aen_sem);
                delete ctrl;
                return nullptr;
            }
            q->mode = NVMF_RDMA_QUEUE_MODE_OFFLOAD;
        }
        pthread_spin_init(&q->list_lock, PTHREAD_PROCESS_PRIVATE);
    }
    rdma_info("NVMf/RDMA transport ctrl allocated");
    return ctrl;
}

// Frees memory, locks and semaphores but does not disconnect anything, so the queues have to be
// destroyed first. NULL is accepted.
void nvmf_rdma_free_ctrl(nvmf_emu_ctrl *ctrl)
{
    if (!ctrl)
        return;
    for (int qid = 0; qid < ctrl->nr_queues; qid++)
        pthread_spin_destroy(&ctrl->queues[qid].list_lock);
    delete[] ctrl->queues;
    sem_destroy(&ctrl->ka_sem);
    sem_destroy(&ctrl->aen_sem);
    delete ctrl;
}

// Works only from the idle state; a second create on the same queue is refused. The queue's lock
// is held through the whole connection set-up, so a destroy or activate of the same queue waits
// for the outcome.
int nvmf_rdma_create_queue(nvmf_emu_ctrl *ctrl, uint16_t qid, uint16_t depth)
{
    nvmf_rdma_queue *q = queue_of(ctrl, qid);
    if (!q)
        return -22;
    std::lock_guard<std::mutex> g(q->lock);
    if (q->state != NVMF_RDMA_QUEUE_IDLE)
        return -114;
    if (depth == 0)
        return -22;
    int rc = ctrl->wire.connect(ctrl, q, depth);
    if (rc != 0) {
        // Releases whatever the failed connect left behind, so that the queue can be created
        // again.
        ctrl->wire.release(q, true);
        q->state = NVMF_RDMA_QUEUE_IDLE;
        return rc;
    }
    q->state = NVMF_RDMA_QUEUE_CREATED;
    q->broken.store(false);
    return 0;
}

// Destroying an unknown or idle queue is a success, so repeated calls do no harm. The caller must
// not hold a synchronous request of this queue, because the release waits until all of them are
// given back.
int nvmf_rdma_destroy_queue(nvmf_emu_ctrl *ctrl, uint16_t qid)
{
    nvmf_rdma_queue *q = queue_of(ctrl, qid);
    if (!q)
        return 0;
    std::lock_guard<std::mutex> g(q->lock);
    if (q->state == NVMF_RDMA_QUEUE_IDLE)
        return 0;
    q->broken.store(true);
    // The count covers just the post itself and not the wait for a response, so this loop is
    // short.
    while (q->posting.load() != 0)
        sched_yield();
    // Wakes callers blocked on a response before the release, which cannot free the slots until
    // those callers have left.
    nvmf_rdma_fail_waiters(q, -ENOTCONN);
    ctrl->wire.release(q, true);
    q->state = NVMF_RDMA_QUEUE_IDLE;
    return 0;
}

// Runs the fabrics Connect on a created queue and, in offload mode, attaches the queue pair to the
// emulated submission queue. The state becomes CONNECTED only after both succeed. The queue's lock
// is held meanwhile, which works because getting, sending and giving back requests do not take it.
int nvmf_rdma_activate_queue(nvmf_emu_ctrl *ctrl, uint16_t qid)
{
    nvmf_rdma_queue *q = queue_of(ctrl, qid);
    if (!q)
        return -22;
    std::lock_guard<std::mutex> g(q->lock);
    switch (q->state) {
    case NVMF_RDMA_QUEUE_IDLE:
        rdma_err("queue %d: is not ready", (int)qid);
        return -107;
    case NVMF_RDMA_QUEUE_CONNECTED:
        return -114;
    case NVMF_RDMA_QUEUE_CREATED: {
        int rc = nvme_fabric_qpair_connect(ctrl, qid, q->depth);
        if (rc != 0)
            return rc;
        if (q->mode == NVMF_RDMA_QUEUE_MODE_OFFLOAD) {
            rc = nvme_emu_attach_sq_qp(ctrl->ep->driver->emu, qid, q->qp);
            if (rc != 0)
                return rc;
        }
        q->state = NVMF_RDMA_QUEUE_CONNECTED;
        return 0;
    }
    default:
        rdma_err("queue %d: is in unknown %d state", (int)qid, (int)q->state);
        return -22;
    }
}

int nvmf_rdma_deactivate_queue(nvmf_emu_ctrl *ctrl, uint16_t qid)
{
    nvmf_rdma_queue *q = queue_of(ctrl, qid);
    if (!q)
        return 0;
    std::lock_guard<std::mutex> g(q->lock);
    if (q->state != NVMF_RDMA_QUEUE_CONNECTED)
        return 0;
    if (q->mode == NVMF_RDMA_QUEUE_MODE_OFFLOAD && nvme_emu_detach_sq_qp(ctrl->ep->driver->emu, qid) != 0)
        return 0;
    q->state = NVMF_RDMA_QUEUE_CREATED;
    // The connection stays, but nobody is to wait on a deactivated queue.
    nvmf_rdma_fail_waiters(q, -ECONNABORTED);
    return 0;
}

// Sends one command and blocks until its response, a failure or, where the wait is bounded, a
// timeout. A return of 0 means a response came and was copied to cqe; the status inside it is for
// the caller to check. The request remains the caller's in all cases and must be taken with sync
// set.
int nvmf_rdma_send_cmd_sync(nvmf_emu_ctrl *ctrl, uint16_t qid, nvmf_rdma_request *req, const void *data, int len,
                            void *cqe)
{
    nvmf_rdma_queue *q = queue_of(ctrl, qid);
    if (!q || !req)
        return -22;
    // Set before the send, as the completion thread may use it as soon as the command is posted.
    // It must stay valid until this call returns.
    req->cqe_target = static_cast<uint8_t *>(cqe);
    if (nvmf_rdma_prepare_capsule(q, req, data, len) != 0)
        return -1;
    int rc = send_prepared(q, req);
    if (rc != 0)
        return rc;
    return nvmf_rdma_wait_response(q, req);
}

// Returns once the command is posted. The completion path then puts the request back on the free
// list by itself, so after a return of 0 the caller must not touch it or give it back. After a
// failure the request is still the caller's.
int nvmf_rdma_send_cmd_async(nvmf_emu_ctrl *ctrl, uint16_t qid, nvmf_rdma_request *req, const void *data, int len)
{
    nvmf_rdma_queue *q = queue_of(ctrl, qid);
    if (!q || !req)
        return -22;
    if (nvmf_rdma_prepare_capsule(q, req, data, len) != 0)
        return -1;
    return send_prepared(q, req);
}

// Takes the first free slot without waiting; NULL means an unknown queue or no free slot. The
// fields left by the previous user are reset here under the list lock, but the command bytes are
// not.
nvmf_rdma_request *nvmf_rdma_get_request(nvmf_emu_ctrl *ctrl, uint16_t qid, int sync)
{
    nvmf_rdma_queue *q = queue_of(ctrl, qid);
    if (!q)
        return nullptr;
    pthread_spin_lock(&q->list_lock);
    nvmf_rdma_request *req = TAILQ_FIRST(&q->free_reqs);
    if (req) {
        TAILQ_REMOVE(&q->free_reqs, req, link);
        TAILQ_INSERT_TAIL(&q->outstanding_reqs, req, link);
        req->on_free_list = 0;
        req->length = 0;
        req->sync = sync ? 1 : 0;
        req->cqe_target = nullptr;
        req->given_back = 0;
        req->wake_result = 0;
        // A synchronous taker counts as a waiter until it gives the request back, so the arrays outlive it.
        if (req->sync)
            q->waiters.fetch_add(1);
    }
    pthread_spin_unlock(&q->list_lock);
    return req;
}

// Gives a request back after use. A second call for the same request is detected by on_free_list
// and ignored, which keeps the list and the waiter count right.
void nvmf_rdma_put_request(nvmf_emu_ctrl *ctrl, uint16_t qid, nvmf_rdma_request *req)
{
    nvmf_rdma_queue *q = queue_of(ctrl, qid);
    if (!q || !req)
        return;
    pthread_spin_lock(&q->list_lock);
    bool was_sync = req->sync && !req->on_free_list;
    if (req->on_free_list) {
        pthread_spin_unlock(&q->list_lock);
        rdma_err("queue %d: request %u given back twice", (int)q->qid, req->id);
        return;
    }
    if (req->wire.load() == NVMF_REQ_ABANDONED) {
        // Still on the wire: its late response puts it back, so the CID is not reused before.
        req->given_back = 1;
    } else {
        TAILQ_REMOVE(&q->outstanding_reqs, req, link);
        // Put at the head, so the slot used last is the next one handed out.
        TAILQ_INSERT_HEAD(&q->free_reqs, req, link);
        req->on_free_list = 1;
    }
    // Lets nvmf_rdma_queue_free_slots go on once the count reaches 0, which is why it comes after
    // the list work on this request.
    if (was_sync)
        q->waiters.fetch_sub(1);
    pthread_spin_unlock(&q->list_lock);
}

// Resolves a host and optional service into out, which must have room for 128 bytes. The first
// result is taken. Returns 0 on success and otherwise a nonzero value that may come from
// getaddrinfo, so it is not an errno to rely on.
int nvmf_rdma_parse_addr(void *out, uint32_t adrfam, const char *host, const char *service)
{
    int family;
    switch (adrfam) {
    case NVMF_RDMA_ADRFAM_IPV4:
        family = AF_INET;
        break;
    case NVMF_RDMA_ADRFAM_IPV6:
        family = AF_INET6;
        break;
    default:
        return 22;
    }
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(host, service, &hints, &res);
    if (rc != 0) {
        rdma_err("getaddrinfo failed: %s (%d)", gai_strerror(rc), rc);
        return rc;
    }
    if (res->ai_addrlen > 128) {
        rdma_err("ai_addrlen %zu too large", (size_t)res->ai_addrlen);
        freeaddrinfo(res);
        return 22;
    }
    memcpy(out, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    return 0;
}

} // extern "C"

// Allocates the requests and responses and registers their buffers on pd. With a NULL pd nothing
// is registered and the keys stay 0. On failure everything made so far is freed again, so the
// caller sees either a full set or none.
int nvmf_rdma_queue_alloc_slots(nvmf_rdma_queue *q, uint16_t depth, ibv_pd *pd)
{
    TAILQ_INIT(&q->free_reqs);
    TAILQ_INIT(&q->outstanding_reqs);
    // Value-initialised: the null pointers let the free path tell which buffers and regions were
    // really made.
    q->reqs = new (std::nothrow) nvmf_rdma_request[depth]();
    if (!q->reqs) {
        rdma_err("Failed to allocate rdma_reqs for queue 0x%p", static_cast<void *>(q));
        rdma_err("queue %d: unable to allocate RDMA requests for queue", (int)q->qid);
        return 12;
    }
    // The target reads write data from the payload and writes read data into it directly, hence
    // both remote rights. Remote write also requires local write.
    const int payload_access = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;
    int made = 0;
    int rc = 0;
    for (uint16_t i = 0; i < depth; i++) {
        nvmf_rdma_request *r = &q->reqs[i];
        if (sem_init(&r->done, 0, 0) != 0) {
            rdma_err("Failed to init semaphore: %m");
            rc = 12;
            break;
        }
        made++;
        if (pd && !(r->cmd_mr = ibv_reg_mr(pd, r->cmd, sizeof(r->cmd), IBV_ACCESS_LOCAL_WRITE))) {
            rdma_err("Failed to reg cmd_mr for cmd %d queue 0x%p", (int)i, static_cast<void *>(q));
            rc = 12;
            break;
        }
        void *buf = nullptr;
        if (posix_memalign(&buf, 4096, NVMF_RDMA_PAYLOAD_SIZE) != 0) {
            rdma_err("Failed to allocate buffer for cmd %d queue 0x%p", (int)i, static_cast<void *>(q));
            rc = 12;
            break;
        }
        memset(buf, 0, NVMF_RDMA_PAYLOAD_SIZE);
        r->payload = static_cast<uint8_t *>(buf);
        if (pd && !(r->payload_mr = ibv_reg_mr(pd, r->payload, NVMF_RDMA_PAYLOAD_SIZE, payload_access))) {
            rdma_err("Failed to reg payload_mr for cmd %d queue 0x%p", (int)i, static_cast<void *>(q));
            rc = 12;
            break;
        }
        r->id = i;
        r->sge.addr = (uintptr_t)r->cmd;
        r->sge.length = NVMF_RDMA_CMD_SIZE;
        r->sge.lkey = r->cmd_mr ? r->cmd_mr->lkey : 0;
        // The request's address serves as the work request id, which request_of_wr turns back into
        // a request after a failed completion.
        r->send_wr.wr_id = (uintptr_t)r;
        r->send_wr.sg_list = &r->sge;
        r->send_wr.num_sge = 1;
        r->send_wr.opcode = IBV_WR_SEND;
        r->send_wr.send_flags = IBV_SEND_SIGNALED;
        r->queue = q;
        r->on_free_list = 1;
        TAILQ_INSERT_TAIL(&q->free_reqs, r, link);
    }
    if (rc == 0) {
        q->rsps = new (std::nothrow) nvmf_rdma_rsp[depth]();
        if (!q->rsps) {
            rdma_err("Failed to allocate RDMA rsps for queue 0x%p", static_cast<void *>(q));
            rdma_err("queue %d: unable to allocate RDMA responses for queue", (int)q->qid);
            rc = -12;
        }
        for (uint16_t i = 0; rc == 0 && i < depth; i++) {
            nvmf_rdma_rsp *s = &q->rsps[i];
            if (pd && !(s->cqe_mr = ibv_reg_mr(pd, s->cqe, sizeof(s->cqe), IBV_ACCESS_LOCAL_WRITE))) {
                rdma_err("Failed to reg cqe_mr for cqe %d queue 0x%p", (int)i, static_cast<void *>(q));
                rdma_err("queue %d: unable to allocate RDMA responses for queue", (int)q->qid);
                rc = -22;
                break;
            }
            s->sge.addr = (uintptr_t)s->cqe;
            s->sge.length = NVMF_RDMA_CQE_SIZE;
            s->sge.lkey = s->cqe_mr ? s->cqe_mr->lkey : 0;
            // A plain index, unlike the pointers used for sends. nvmf_rdma_handle_wc checks it
            // against the depth before using it.
            s->recv_wr.wr_id = i;
            s->recv_wr.sg_list = &s->sge;
            s->recv_wr.num_sge = 1;
        }
    } else {
        rdma_err("queue %d: unable to allocate RDMA requests for queue", (int)q->qid);
    }
    // Set before the clean-up below, since nvmf_rdma_queue_free_slots uses q->depth as the length
    // of both arrays.
    q->depth = depth;
    if (rc != 0) {
        // Semaphores exist for the first `made` requests only.
        for (int i = made; i < depth; i++)
            sem_init(&q->reqs[i].done, 0, 0);
        nvmf_rdma_queue_free_slots(q);
    }
    return rc;
}

// Undoes nvmf_rdma_queue_alloc_slots and can be called again, as the array pointers are cleared.
// The device must no longer be using the buffers when it runs.
void nvmf_rdma_queue_free_slots(nvmf_rdma_queue *q)
{
    if (!q->reqs && !q->rsps)
        return;
    // A synchronous taker may still be on its way out of a send or about to give its request back.
    for (int spins = 0; q->waiters.load() > 0; spins++) {
        // Warns about once a second, as 10000 rounds of 100 microseconds make one second; it does
        // not give up waiting.
        if (spins % 10000 == 9999)
            rdma_warn("queue %d: waiting for %d requests to be given back", (int)q->qid, q->waiters.load());
        usleep(100);
    }
    if (q->rsps) {
        for (uint16_t i = 0; i < q->depth; i++)
            if (q->rsps[i].cqe_mr)
                ibv_dereg_mr(q->rsps[i].cqe_mr);
        delete[] q->rsps;
        q->rsps = nullptr;
    }
    if (q->reqs) {
        for (uint16_t i = 0; i < q->depth; i++) {
            nvmf_rdma_request *r = &q->reqs[i];
            // A region is deregistered before its memory is freed, so the device does not keep a
            // mapping to memory that is in use elsewhere.
            if (r->payload_mr)
                ibv_dereg_mr(r->payload_mr);
            free(r->payload);
            if (r->cmd_mr)
                ibv_dereg_mr(r->cmd_mr);
            sem_destroy(&r->done);
        }
        delete[] q->reqs;
        q->reqs = nullptr;
    }
    TAILQ_INIT(&q->free_reqs);
    TAILQ_INIT(&q->outstanding_reqs);
}

// Completes the command in req->cmd for sending: it sets the CID, the data transfer bits and the
// SGL, leaving the opcode and other fields as the caller wrote them. A length below 0 or above the
// payload size fails.
int nvmf_rdma_prepare_capsule(nvmf_rdma_queue *q, nvmf_rdma_request *req, const void *data, int len)
{
    // The CID is the slot index, so the response leads straight back to the request by array
    // lookup.
    nvmf_put_le16(req->cmd + 2, (uint16_t)req->id);
    if (len < 0 || (uint32_t)len > NVMF_RDMA_PAYLOAD_SIZE) {
        rdma_err("queue %d: failed to init request", (int)q->qid);
        return -1;
    }
    req->length = (uint32_t)len;
    // Data already in the payload, as the host read and write path passes it, is not copied.
    if (len != 0 && data && data != req->payload)
        memcpy(req->payload, data, (size_t)len);
    // Bits 6 and 7 become 01, which says that the data pointer holds an SGL; the lower six bits
    // are kept. 0x83 becomes 0x43.
    req->cmd[1] = (uint8_t)((req->cmd[1] & 0x3F) | 0x40);
    uint8_t *sgl = req->cmd + 24;
    memset(sgl, 0, 16);
    // The descriptor holds an 8-byte address, a 3-byte length and a 4-byte key. A length of 4096
    // is stored as the bytes 00 10 00. Without data these stay zero and only the type byte is set.
    if (len != 0) {
        nvmf_put_le64(sgl, (uint64_t)(uintptr_t)req->payload);
        sgl[8] = (uint8_t)len;
        sgl[9] = (uint8_t)(len >> 8);
        sgl[10] = (uint8_t)(len >> 16);
        nvmf_put_le32(sgl + 11, req->payload_mr ? req->payload_mr->rkey : 0);
    }
    sgl[15] = 0x40; // keyed data block, address subtype
    return 0;
}

// Waits in slices of 100 ms so that a broken queue is noticed even when nothing posts the
// semaphore. The caller gets 0, the failure posted by another thread, or its own timeout or
// disconnect result.
int nvmf_rdma_wait_response(nvmf_rdma_queue *q, nvmf_rdma_request *req)
{
    // Queue 0 and every Connect are bounded: a target that stops answering them must not hold the caller.
    bool bounded = q->qid == 0 || req->cmd[0] == NVMF_OPC_FABRICS;
    timespec deadline = mono_after_ms(bounded ? q->ctrl->admin_timeout_ms : 0);
    for (;;) {
        timespec slice = mono_after_ms(kWaitSliceMs);
        // Shortens the last slice so that a bounded wait does not run past its deadline.
        if (bounded && before(deadline, slice))
            slice = deadline;
        int rc = sem_clockwait(&req->done, CLOCK_MONOTONIC, &slice);
        if (rc == 0) {
            // Pairs with the release increment made before the post, so wake_result and the copied
            // CQE are visible here.
            req->posted.load(std::memory_order_acquire);
            return req->wake_result;
        }
        if (errno == EINTR)
            continue;
        timespec now = mono_after_ms(0);
        bool expired = bounded && !before(now, deadline);
        if (!expired && !q->broken.load())
            continue;
        uint32_t s = NVMF_REQ_INFLIGHT;
        // Decides the race with the completion thread. If this side wins, the slot is abandoned:
        // its CID stays reserved until the late response comes, and the caller's CQE buffer is no
        // longer written.
        if (req->wire.compare_exchange_strong(s, NVMF_REQ_ABANDONED)) {
            if (expired)
                rdma_err("queue %d: no response to command 0x%02x (CID %u) within %d ms", (int)q->qid, req->cmd[0],
                         req->id, q->ctrl->admin_timeout_ms);
            return expired ? -ETIMEDOUT : -ENOTCONN;
        }
        // The response is being handed over right now, or a failure was posted: the post follows.
        while (sem_wait(&req->done) != 0 && errno == EINTR) {
        }
        req->posted.load(std::memory_order_acquire);
        return req->wake_result;
    }
}

// Runs on the completion thread for each response. It claims the request by moving it from in
// flight to idle, saves the result, and then either wakes the synchronous caller or frees the
// slot.
void nvmf_rdma_dispatch_cqe(nvmf_rdma_queue *q, const uint8_t *cqe)
{
    uint16_t cid = nvmf_le16(cqe + 12);
    // The CID comes from the target, so it is bounded before it is used as an index.
    if (!q->reqs || cid >= q->depth) {
        rdma_err("queue %d: dropped a response with CID %u (depth %u)", (int)q->qid, cid, q->depth);
        return;
    }
    nvmf_rdma_request *req = &q->reqs[cid];
    uint32_t s = NVMF_REQ_INFLIGHT;
    if (!req->wire.compare_exchange_strong(s, NVMF_REQ_IDLE)) {
        if (s == NVMF_REQ_ABANDONED) {
            // The list lock orders this against nvmf_rdma_put_request. If the waiter has already
            // given the request back, it is freed here; if not, the idle state makes the waiter's
            // own put free it.
            pthread_spin_lock(&q->list_lock);
            req->wire.store(NVMF_REQ_IDLE);
            if (req->given_back) {
                TAILQ_REMOVE(&q->outstanding_reqs, req, link);
                TAILQ_INSERT_HEAD(&q->free_reqs, req, link);
                req->on_free_list = 1;
                req->given_back = 0;
            }
            pthread_spin_unlock(&q->list_lock);
            rdma_info("queue %d: late response for CID %u after its waiter left", (int)q->qid, cid);
            return;
        }
        rdma_err("queue %d: dropped a response with CID %u: no such command outstanding", (int)q->qid, cid);
        return;
    }
    nvmf_emu_ctrl *ctrl = q->ctrl;
    uint8_t opcode = req->cmd[0];
    bool sync = req->sync;
    // For an event only the first four bytes are kept, in the controller, and a keep-alive
    // response is not stored. Both are stored or skipped before their semaphore is posted, so the
    // reader finds the value ready.
    if (opcode == NVMF_OPC_ASYNC_EVENT)
        ctrl->aen_result.store(nvmf_le32(cqe));
    else if (opcode != NVMF_OPC_KEEP_ALIVE && req->cqe_target)
        memcpy(req->cqe_target, cqe, NVMF_RDMA_CQE_SIZE);
    if (!sync) {
        // Free before the event is told, so that whoever reacts (the next event request) finds it.
        pthread_spin_lock(&q->list_lock);
        TAILQ_REMOVE(&q->outstanding_reqs, req, link);
        TAILQ_INSERT_HEAD(&q->free_reqs, req, link);
        req->on_free_list = 1;
        pthread_spin_unlock(&q->list_lock);
    }
    if (opcode == NVMF_OPC_ASYNC_EVENT)
        sem_post(&ctrl->aen_sem);
    else if (opcode == NVMF_OPC_KEEP_ALIVE)
        sem_post(&ctrl->ka_sem);
    if (sync) {
        // The post comes last: once woken, the caller may give the request back and another thread
        // may take it.
        req->wake_result = 0;
        req->posted.fetch_add(1, std::memory_order_release);
        sem_post(&req->done);
    }
}

// Ends a request whose work request failed. It acts only if the request is still in flight, so one
// that was already answered or abandoned is left alone and not posted twice.
void nvmf_rdma_fail_request(nvmf_rdma_queue *q, nvmf_rdma_request *req, int result)
{
    uint32_t s = NVMF_REQ_INFLIGHT;
    pthread_spin_lock(&q->list_lock);
    bool sync = req->sync;
    pthread_spin_unlock(&q->list_lock);
    if (sync) {
        // Left as abandoned and not idle, so the caller's put does not hand the slot out again.
        if (req->wire.compare_exchange_strong(s, NVMF_REQ_ABANDONED)) {
            req->wake_result = result;
            req->posted.fetch_add(1, std::memory_order_release);
            sem_post(&req->done);
        }
        return;
    }
    // Never reached the target: nothing answers it, so it is free again.
    if (req->wire.compare_exchange_strong(s, NVMF_REQ_IDLE)) {
        pthread_spin_lock(&q->list_lock);
        TAILQ_REMOVE(&q->outstanding_reqs, req, link);
        TAILQ_INSERT_HEAD(&q->free_reqs, req, link);
        req->on_free_list = 1;
        pthread_spin_unlock(&q->list_lock);
    }
}

// Wakes the synchronous callers whose commands are in flight and gives them result. Asynchronous
// requests are skipped, since nobody sleeps on them.
void nvmf_rdma_fail_waiters(nvmf_rdma_queue *q, int result)
{
    if (!q->reqs)
        return;
    // Under the list lock, which guards what get_request sets.
    pthread_spin_lock(&q->list_lock);
    for (uint16_t i = 0; i < q->depth; i++) {
        nvmf_rdma_request *req = &q->reqs[i];
        if (!req->sync)
            continue;
        uint32_t s = NVMF_REQ_INFLIGHT;
        // The swap fails for idle, answered or already abandoned requests, so each waiter gets at
        // most one post.
        if (req->wire.compare_exchange_strong(s, NVMF_REQ_ABANDONED)) {
            req->wake_result = result;
            req->posted.fetch_add(1, std::memory_order_release);
            sem_post(&req->done);
        }
    }
    pthread_spin_unlock(&q->list_lock);
}

// Returns the number of slots to use, or -1 when the target's answer is missing, short or zero.
// With a requested depth of 128, a target offering 32 gives 32 and one offering 256 gives 128.
int nvmf_rdma_accept_depth(uint16_t qid, const void *pdata, size_t len, uint16_t depth)
{
    // Accept private data: RECFMT (bytes 0-1), CRQSIZE (bytes 2-3), reserved.
    if (!pdata || len < 4) {
        rdma_err("queue %d: NVMe-oF target did not return accept data", (int)qid);
        return -1;
    }
    uint16_t crqsize = nvmf_le16(static_cast<const uint8_t *>(pdata) + 2);
    if (crqsize == 0) {
        rdma_err("queue %d: NVMe-oF target accepted with a receive queue size of 0", (int)qid);
        return -1;
    }
    return crqsize < depth ? crqsize : depth;
}

// Handles one completion. Returns 1 when a response was dispatched and its receive slot needs
// reposting, 0 when there is nothing more to do, and -1 when the completion thread has to end.
int nvmf_rdma_handle_wc(nvmf_rdma_queue *q, const ibv_wc *wc)
{
    const ibv_wc &c = *wc;
    if (c.status != IBV_WC_SUCCESS) {
        if (c.status != IBV_WC_WR_FLUSH_ERR)
            rdma_info("received %d comp status", (int)c.status);
        // The connection is in error now: later sends would only be flushed.
        q->broken.store(true);
        // In a failed completion the opcode is not valid, so the id alone tells whether a send or
        // a receive failed.
        if (nvmf_rdma_request *req = request_of_wr(q, c.wr_id))
            nvmf_rdma_fail_request(q, req, -EIO);
        return 0;
    }
    // A sent capsule does not finish the command; the response does, so the slot stays in flight.
    if (c.opcode == IBV_WC_SEND)
        return 0;
    if (c.opcode != IBV_WC_RECV) {
        rdma_err("Received an unexpected completion with opcode: %d", (int)c.opcode);
        return -1;
    }
    if (!q->rsps || c.wr_id >= q->depth) {
        rdma_err("queue %d: receive completion for unknown slot %llu", (int)q->qid, (unsigned long long)c.wr_id);
        return -1;
    }
    // A shorter message would leave part of an earlier response in the slot, and its CID could
    // then name the wrong command.
    if (c.byte_len < NVMF_RDMA_CQE_SIZE) {
        rdma_err("recv length %u less than expected rsp size", c.byte_len);
        return -1;
    }
    nvmf_rdma_dispatch_cqe(q, q->rsps[c.wr_id].cqe);
    return 1;
}

void nvmf_rdma_queue_lost(nvmf_rdma_queue *q)
{
    // Nobody reads responses any more: whoever waits for one would wait for ever.
    rdma_err("queue %d: completion thread ended", (int)q->qid);
    // Broken is set before the waiters are failed, so a caller that posts just afterwards notices
    // it in its wait loop within one slice.
    q->broken.store(true);
    nvmf_rdma_fail_waiters(q, -ENOTCONN);
}
