// The NVMe-oF backend of an endpoint: bring-up of the remote controller over the admin queue, keep-alive with a
// one-shot failure report, namespace discovery and change events, stop and delete.
#include "nvmf/nvmf_le.h"
#include "nvmf/nvmf_emu_ctrl.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <new>
#include <vector>

#include "foundation/config.h"
#include "foundation/logger.h"
#include "foundation/nic_helpers.h"
#include "io/nvme_emu_io_driver.h"
#include "nvmf/nvme_fabrics.h"

// The ## before __VA_ARGS__ drops the preceding comma when a call passes a format and no values,
// so plain messages compile too.
#define ctrl_err(fmt, ...) tarn_logger("nvmf_emu_ctrl", __LINE__, TARN_LOG_LEVEL_ERR, "ERR", fmt, ##__VA_ARGS__)
#define ctrl_warn(fmt, ...) tarn_logger("nvmf_emu_ctrl", __LINE__, TARN_LOG_LEVEL_WARN, "WARN", fmt, ##__VA_ARGS__)
#define ctrl_info(fmt, ...) tarn_logger("nvmf_emu_ctrl", __LINE__, TARN_LOG_LEVEL_INFO, "INFO", fmt, ##__VA_ARGS__)

namespace {

const char kDiscoveryNqn[] = "nqn.2014-08.org.nvmexpress.discovery";
// nvmf_emu_create_ctrl raises a lower configured time-out to this floor: 20 ms becomes 100 ms,
// which leaves the keep-alive thread a 50 ms sleep between an answer and the next command.
constexpr int kMinKaTimeoutMs = 100;
constexpr uint32_t kAllNsid = 0xFFFFFFFF;
constexpr uint8_t kLidChangedNs = 4;
constexpr uint8_t kFidNumQueues = 0x07;
constexpr uint8_t kFidAsyncEvent = 0x0B;
constexpr uint32_t kHostPage = 4096;
// Counts how often one 4 KiB page can double before it fills a request payload. A payload of 128
// KiB, for instance, is 32 pages and gives 5. It serves the refusal message of host_transfers_fit.
constexpr int kMaxServedMdts = __builtin_ctz(NVMF_RDMA_PAYLOAD_SIZE / kHostPage);


// Callers treat a null driver as version 0 and mdts 0, so a controller without an endpoint or
// driver still gets through identification.
nvme_driver *driver_of(nvmf_emu_ctrl *ctrl) { return ctrl->ep ? ctrl->ep->driver : nullptr; }

// These readers pick fields out of the raw Identify Controller data by byte offset. They mean
// something after nvmf_identify_ctrl has filled id_ctrl; nvmf_emu_stop_ctrl zeroes the buffer,
// after which they read 0.
uint32_t target_ver(const nvmf_emu_ctrl *ctrl) { return nvmf_le32(ctrl->id_ctrl + 80); }
uint8_t target_mdts(const nvmf_emu_ctrl *ctrl) { return ctrl->id_ctrl[77]; }
uint32_t target_oaes(const nvmf_emu_ctrl *ctrl) { return nvmf_le32(ctrl->id_ctrl + 92); }
uint32_t target_nn(const nvmf_emu_ctrl *ctrl) { return nvmf_le32(ctrl->id_ctrl + 516); }
uint16_t target_oncs(const nvmf_emu_ctrl *ctrl) { return nvmf_le16(ctrl->id_ctrl + 520); }

// The source need not be terminated within max_chars, since strnlen stops there. Text that doesn't
// fit is cut to cap - 1 characters plus the terminator, so cap must be at least 1: 40 characters
// into a 32-byte field keep 31.
void copy_text(char *dst, size_t cap, const char *src, size_t max_chars)
{
    size_t n = strnlen(src, max_chars);
    if (n >= cap)
        n = cap - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// The endpoint's failure, reported at most once per start; never waits for the driver's endpoint lock.
int report_failure(nvmf_emu_ctrl *ctrl)
{
    // The token semaphore holds at most the one post made at the end of a successful start.
    // Whoever takes it reports; a later caller, or one that comes before the start has finished,
    // gets 11.
    if (!ctrl->fail_token_ready || sem_trywait(&ctrl->fail_token) != 0)
        return 11;
    nvme_emu_ep *ep = ctrl->ep;
    ctrl->assoc_up.store(false);
    ctrl_info("ctrl %u: is failing on (%s:%s)", ctrl->cntlid, ep->traddr, ep->trsvcid);
    ctrl->failures_reported.fetch_add(1);
    nvme_driver_fail_ep_async(ep->driver, ep);
    return 0;
}

void rescan_if_owed(nvmf_emu_ctrl *ctrl, const std::atomic<bool> *stop);

// Sleeps ms unless a stop comes first; false when stopped.
bool nap(nvmf_emu_ctrl *ctrl, std::atomic<bool> &stop, int ms)
{
    // The predicate is checked under thr_lock, the lock stop_threads holds while it sets the
    // flags. A stop therefore can't slip in between the check and the wait and have its notify
    // lost.
    std::unique_lock<std::mutex> g(ctrl->thr_lock);
    return !ctrl->thr_cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return stop.load(); });
}

// Each round waits up to ka_timeout for a post on ka_sem, sleeps half of ka_timeout and sends the
// next keep-alive. The first command is sent by start_after_enable, so the loop begins with the
// wait. A time-out, a clock error or a failed send leaves the loop and leads to the failure
// report.
void *nvmf_keep_alive_thread(void *arg)
{
    auto *ctrl = static_cast<nvmf_emu_ctrl *>(arg);
    while (!ctrl->ka_stop.load()) {
        timespec deadline;
        if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) {
            ctrl_err("ctrl %u: failed to get system time, exiting", ctrl->cntlid);
            break;
        }
        // With ka_timeout 2500 and a clock at 10 s + 700,000,000 ns, the sums are 12 s and
        // 1,200,000,000 ns. The carry makes that 13 s + 200,000,000 ns; sem_clockwait rejects a
        // nanosecond part of a full second or more.
        deadline.tv_sec += ctrl->ka_timeout / 1000;
        deadline.tv_nsec += (long)(ctrl->ka_timeout % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec++;
            deadline.tv_nsec -= 1000000000L;
        }
        int rc;
        // The deadline is absolute, so a wait restarted after a signal doesn't extend the
        // time-out.
        while ((rc = sem_clockwait(&ctrl->ka_sem, CLOCK_MONOTONIC, &deadline)) != 0 && errno == EINTR) {
        }
        // stop_threads posts this semaphore as well, so the flag has to be tested before the
        // wake-up is taken for an answer.
        if (ctrl->ka_stop.load())
            return nullptr;
        if (rc != 0) {
            ctrl_err("ctrl %u: Keep-Alive Timeout expired on (%s:%s) !", ctrl->cntlid, ctrl->ep->traddr,
                     ctrl->ep->trsvcid);
            break;
        }
        // An owed scan runs here, right after a successful wait, when the association has just
        // shown signs of life.
        rescan_if_owed(ctrl, &ctrl->ka_stop);
        if (!nap(ctrl, ctrl->ka_stop, ctrl->ka_timeout / 2))
            return nullptr;
        if (nvmf_keep_alive_send(ctrl) != 0)
            break;
    }
    // stop_threads fails the admin queue's waiters, so a send can fail merely because of a stop.
    // Testing the flag again keeps an ordinary stop from being reported as an endpoint failure.
    if (!ctrl->ka_stop.load())
        report_failure(ctrl);
    return nullptr;
}

void free_ns(nvmf_ns *ns) { delete ns; }

// Detaches and frees every namespace of a list that is no longer the object's.
void drop_all(nvmf_emu_ctrl *ctrl, nvmf_ns_list *list)
{
    while (nvmf_ns *ns = TAILQ_FIRST(list)) {
        TAILQ_REMOVE(list, ns, link);
        // The volume is detached before the record is freed. Callers hand over a private list and
        // have released ns_lock, so the endpoint call runs without it.
        nvme_emu_ep_detach_volume(ctrl->ep, ns->nsid);
        ctrl_info("ctrl %d: Namespace nsid %d was removed from NVMf namespace list", ctrl->cntlid, ns->nsid);
        free_ns(ns);
    }
}

// Every namespace leaves the object's list and is detached, outside the list lock.
void remove_all_namespaces(nvmf_emu_ctrl *ctrl)
{
    // Lock order is ns_update_lock first, then ns_lock. The outer lock keeps scans and events out
    // for the whole removal; the inner one covers just the list splice.
    std::lock_guard<std::mutex> u(ctrl->ns_update_lock);
    nvmf_ns_list gone;
    TAILQ_INIT(&gone);
    {
        std::lock_guard<std::mutex> g(ctrl->ns_lock);
        TAILQ_CONCAT(&gone, &ctrl->ns_list, link);
    }
    drop_all(ctrl, &gone);
}

// Takes the namespace of this NSID off the object's list; NULL when it is not listed.
nvmf_ns *unlist(nvmf_emu_ctrl *ctrl, uint32_t nsid)
{
    // The record returned belongs to the caller, which must put it on a list again or free it.
    std::lock_guard<std::mutex> g(ctrl->ns_lock);
    nvmf_ns *ns;
    TAILQ_FOREACH(ns, &ctrl->ns_list, link)
    {
        if (ns->nsid == nsid) {
            TAILQ_REMOVE(&ctrl->ns_list, ns, link);
            return ns;
        }
    }
    return nullptr;
}

// Fills a namespace record from its identify data; -22 (logged) for geometry this backend cannot serve.
int build_ns(nvmf_emu_ctrl *ctrl, nvmf_ns *ns, uint32_t nsid, const uint8_t *data, const nvme_ns_global_id *ids)
{
    memcpy(ns->id_ns, data, sizeof(ns->id_ns));
    memcpy(ns->ids, ids, sizeof(ns->ids));
    ns->ctrl = ctrl;
    ns->nsid = nsid;
    uint8_t flbas = data[26];
    // The low four bits of FLBAS select the format, and each format descriptor takes 4 bytes from
    // offset 128. Format 1 is therefore read at offset 132: metadata size in its first two bytes,
    // the block size exponent in the third.
    uint8_t fmt = flbas & 0x0F;
    uint8_t nlbaf = data[25];
    const uint8_t *lbaf = data + 128 + 4 * fmt;
    uint16_t ms = nvmf_le16(lbaf);
    uint8_t lbads = lbaf[2];
    uint64_t nsze = nvmf_le64(data);
    int rc = 0;
    // NLBAF counts from zero, so format 3 is valid when nlbaf is 3. The order of the tests
    // matters: the exponent is bounded to 9-31 before it serves as a shift count in the overflow
    // test, and the last two tests apply to formats with metadata.
    if (fmt > nlbaf) {
        ctrl_err("ns %d: formatted LBA format %u beyond the %u formats", nsid, fmt, nlbaf + 1);
        rc = -22;
    } else if (lbads < 9 || lbads > 31) {
        ctrl_err("ns %d: LBA data size 2^%u is not supported", nsid, lbads);
        rc = -22;
    } else if (nsze > (UINT64_MAX >> lbads)) {
        ctrl_err("ns %d: size of %llu blocks overflows", nsid, (unsigned long long)nsze);
        rc = -22;
    } else if (ms != 0 && !ctrl->md_capable) {
        ctrl_err("ns %d requires metadata which cannot be supported with ctrl %d", nsid, ctrl->cntlid);
        rc = -22;
    } else if (ms != 0 && !(flbas & 0x10)) {
        ctrl_err("ns %d doesn't support extended LBA for metadata", nsid);
        rc = -22;
    }
    if (rc != 0) {
        // A refused record keeps no identify data, so a later memcmp against it could not mistake
        // it for an unchanged namespace.
        memset(ns->id_ns, 0, sizeof(ns->id_ns));
        memset(ns->ids, 0, sizeof(ns->ids));
        return rc;
    }
    ns->lba_shift = lbads;
    ns->md_size = ms;
    // The size in bytes can't overflow after the test above: 0x100000 blocks with exponent 12 give
    // 4 GiB. Metadata bytes are not counted in it.
    ns->size = nsze << lbads;
    ns->pi = ms != 0 ? (data[29] & 0x7) : 0;
    return 0;
}

// One NSID of a scan or an event; the caller holds ns_update_lock. The namespace ends on target (the object's
// list, or a scan's private list, guarded by ns_lock either way).
int update_namespace(nvmf_emu_ctrl *ctrl, uint32_t nsid, nvmf_ns_list *target, const std::atomic<bool> *stop)
{
    // Each thread has its own buffer, which keeps 4 KiB off the stack. The contents last until the
    // same thread's next call.
    static thread_local uint8_t data[4096];
    nvme_ns_global_id ids[3];
    int rc = nvmf_identify_namespace(ctrl, nsid, data, ids);
    // An Identify cut short by a stop says nothing about the namespace: it stays as it is.
    if (rc != 0 && stop && stop->load())
        return rc;
    if (rc != 0)
        ctrl_warn("Failed to identify namespace %u", nsid);
    // Nor does one that failed or got no answer (only an inactive namespace's empty data does): the namespace
    // stays attached, on the list being built, and is identified again later.
    if (rc != 0 && rc != -22) {
        // During a scan, whatever is left on the object's list at the end counts as gone. Moving
        // the record to the scan's list protects it from that; for a single update it is already
        // on the right list.
        if (target != &ctrl->ns_list) {
            std::lock_guard<std::mutex> g(ctrl->ns_lock);
            nvmf_ns *ns;
            TAILQ_FOREACH(ns, &ctrl->ns_list, link)
            {
                if (ns->nsid == nsid) {
                    TAILQ_REMOVE(&ctrl->ns_list, ns, link);
                    TAILQ_INSERT_TAIL(target, ns, link);
                    break;
                }
            }
        }
        ctrl->ns_rescan.store(true);
        return rc;
    }
    // From here the answer is definite: valid data or an inactive namespace. The old record comes
    // off the list and its volume is detached in both cases, so even an unchanged namespace is
    // briefly detached and attached again.
    nvmf_ns *ns = unlist(ctrl, nsid);
    if (ns) {
        nvme_emu_ep_detach_volume(ctrl->ep, nsid);
        ctrl_info("ctrl %d: Namespace nsid %d was removed from NVMf namespace list", ctrl->cntlid, nsid);
    }
    if (rc != 0) {
        // ns may be null here, when the inactive namespace was not listed; deleting a null pointer
        // does nothing.
        free_ns(ns);
        return rc;
    }
    if (ns) {
        // Unchanged identify data means the geometry already in the record still holds, so the
        // record is reused as it is.
        if (memcmp(ns->id_ns, data, sizeof(ns->id_ns)) != 0) {
            rc = build_ns(ctrl, ns, nsid, data, ids);
            if (rc != 0) {
                ctrl_warn("Failed to modify namespace %d", nsid);
                free_ns(ns);
                return rc;
            }
        }
    } else {
        ns = new (std::nothrow) nvmf_ns();
        if (!ns || build_ns(ctrl, ns, nsid, data, ids) != 0) {
            ctrl_warn("Failed to create namespace %d", nsid);
            free_ns(ns);
            // A new namespace that can't be built yields -12 whether memory ran out or its
            // geometry was refused. A refused change to an existing one returns the -22 of
            // build_ns instead.
            return -12;
        }
    }
    {
        std::lock_guard<std::mutex> g(ctrl->ns_lock);
        TAILQ_INSERT_TAIL(target, ns, link);
    }
    // The attach follows the list insertion and runs outside ns_lock. It takes its geometry from
    // the record, not from the raw data, so build_ns must have succeeded on the record at some
    // point.
    nvme_emu_ep_attach_volume(ctrl->ep, nsid, ns->size, ns->lba_shift, (uint16_t)ns->md_size, ns->ids, nullptr);
    ctrl_info("ctrl %d: Namespace nsid %d was added to NVMf namespace list", ctrl->cntlid, nsid);
    return 0;
}

// Full scan; the caller holds ns_update_lock.
void update_namespaces(nvmf_emu_ctrl *ctrl, const std::atomic<bool> *stop)
{
    // Namespaces found go to this private list. What remains on the object's list afterwards was
    // not found and is dropped, so no separate marking is needed.
    nvmf_ns_list seen;
    TAILQ_INIT(&seen);
    // A null stop pointer means the scan can't be interrupted, as with the exported update calls.
    auto stopped = [&] { return stop && stop->load(); };
    bool complete = true;
    // Versions are encoded as 0x00MMmmtt, so this covers 1.0.x, which predates the active
    // namespace list. Each NSID up to NN is then identified in turn.
    if (target_ver(ctrl) <= 0x100FF) {
        ctrl_warn("Target doesn't support ns_list, scan all nsid range");
        uint32_t nn = target_nn(ctrl);
        // The test for zero ends the loop when NN is 0xFFFFFFFF, where the increment wraps and
        // nsid <= nn would hold forever.
        for (uint32_t nsid = 1; nsid <= nn && nsid != 0 && !stopped(); nsid++)
            update_namespace(ctrl, nsid, &seen, stop);
    } else {
        static thread_local uint8_t list[4096];
        uint32_t start = 0;
        for (bool more = true; more && !stopped();) {
            // Zero marks the end of the list, so a cleared buffer can't show entries of the
            // previous page.
            memset(list, 0, sizeof(list));
            if (nvme_identify_cmd(ctrl, list, sizeof(list), start, 0x02) != 0) {
                ctrl_warn("Failed to Identify Namespace list");
                complete = false;
                break;
            }
            more = false;
            // The target lists NSIDs greater than start, so the first entry must already exceed
            // it. Checking against prev also guarantees that start grows from page to page and the
            // outer loop ends.
            uint32_t prev = start;
            for (int i = 0; i < 1024 && !stopped(); i++) {
                uint32_t nsid = nvmf_le32(list + 4 * i);
                if (nsid == 0)
                    break;
                // Entries come in increasing order above the starting point; anything else would repeat.
                if (nsid <= prev || nsid == kAllNsid) {
                    ctrl_warn("ctrl %d: active namespace list not increasing at entry %d (%u after %u)",
                              ctrl->cntlid, i, nsid, prev);
                    break;
                }
                update_namespace(ctrl, nsid, &seen, stop);
                prev = nsid;
                // A full page may have a successor. With namespaces 1 to 1500 active, the first
                // page ends at 1024, the next request starts from 1024 and returns 1025 to 1500,
                // and the zero after them ends the scan.
                if (i == 1023) {
                    start = nsid;
                    more = true;
                }
            }
        }
    }
    nvmf_ns_list gone;
    TAILQ_INIT(&gone);
    {
        // Both splices happen under one hold of ns_lock, so other holders of the lock don't see
        // the list between them.
        std::lock_guard<std::mutex> g(ctrl->ns_lock);
        // A scan cut short (a stop, a failed list) has not seen the rest: those stay listed.
        if (complete && !stopped())
            TAILQ_CONCAT(&gone, &ctrl->ns_list, link);
        TAILQ_CONCAT(&ctrl->ns_list, &seen, link);
    }
    // Detaching may take time in the endpoint, so it waits until ns_lock is released;
    // ns_update_lock is still held by the caller.
    drop_all(ctrl, &gone);
    if (!complete)
        ctrl->ns_rescan.store(true);
}

// A scan owed since a failed Identify, when nothing else updates the namespaces right now.
void rescan_if_owed(nvmf_emu_ctrl *ctrl, const std::atomic<bool> *stop)
{
    if (!ctrl->ns_rescan.load())
        return;
    // The caller is the keep-alive thread, which must not sit behind another scan while its next
    // command falls due. When the lock is taken the flag stays set, and the next round tries
    // again.
    std::unique_lock<std::mutex> u(ctrl->ns_update_lock, std::try_to_lock);
    if (!u.owns_lock())
        return;
    // Cleared before the scan, not after it, because a failed Identify inside the scan sets the
    // flag again and that request must survive.
    ctrl->ns_rescan.store(false);
    update_namespaces(ctrl, stop);
}

void nvmf_ctrl_handle_ns_changed_async_event(nvmf_emu_ctrl *ctrl)
{
    static thread_local uint8_t page[4096];
    std::lock_guard<std::mutex> u(ctrl->ns_update_lock);
    // A scan owed since a failed Identify covers this change too.
    if (ctrl->ns_rescan.exchange(false)) {
        // exchange has already cleared the flag, so a failure during this scan can record a new
        // debt. The changed-namespace log is not read on this path, as the scan looks at the whole
        // list.
        update_namespaces(ctrl, &ctrl->aen_stop);
        return;
    }
    int rc = nvme_ctrl_get_log_page_cmd(ctrl, page, kAllNsid, kLidChangedNs, 0);
    // A first entry of 0xFFFFFFFF is the target's way of saying that more namespaces changed than
    // the page can name. Like a failed read, that leaves the full scan as the way to find them.
    if (rc != 0 || nvmf_le32(page) == kAllNsid) {
        ctrl_warn("ctrl %d: Cannot use Get log page of type %d, running a full namespace list scan", ctrl->cntlid,
                  kLidChangedNs);
        update_namespaces(ctrl, &ctrl->aen_stop);
        return;
    }
    for (int i = 0; i < 1024 && !ctrl->aen_stop.load(); i++) {
        uint32_t nsid = nvmf_le32(page + 4 * i);
        if (nsid == 0)
            break;
        // A namespace that was added, changed or removed takes the same path: update_namespace
        // identifies it and attaches, rebuilds or drops it according to the answer.
        update_namespace(ctrl, nsid, &ctrl->ns_list, &ctrl->aen_stop);
    }
}

void *nvmf_aen_thread(void *arg)
{
    auto *ctrl = static_cast<nvmf_emu_ctrl *>(arg);
    for (;;) {
        while (sem_wait(&ctrl->aen_sem) != 0 && errno == EINTR) {
        }
        // stop_threads posts aen_sem too, so the flag tells a stop from an event.
        if (ctrl->aen_stop.load())
            return nullptr;
        // Read before another request goes out, so that the value decoded below is the one present
        // at this wake-up.
        uint32_t result = ctrl->aen_result.load();
        // One request yields one event, so a new one is sent before the current event is handled
        // and also when its type turns out to be unsupported. Otherwise no further change would be
        // announced.
        if (nvme_ctrl_submit_async_event_cmd(ctrl) != 0)
            ctrl_warn("ctrl %d: Cannot send additional async event", ctrl->cntlid);
        // The type is in bits 0-2 and the information in bits 8-15. A result of 0x00040002 gives
        // type 2, a notice, and info 0, changed namespace attributes, which is the one combination
        // handled here.
        uint32_t type = result & 0x7;
        uint32_t info = (result >> 8) & 0xFF;
        if (type != 2) {
            ctrl_err("Unsupported async event type %d", type);
            continue;
        }
        if (info != 0) {
            ctrl_err("Unsupported async event info %d", info);
            continue;
        }
        nvmf_ctrl_handle_ns_changed_async_event(ctrl);
    }
}

// Ends the keep-alive and event threads that run: flag, wake-ups (their semaphores, their sleeps, every
// admin command they may wait on), join.
void stop_threads(nvmf_emu_ctrl *ctrl)
{
    {
        // Setting the flags under thr_lock pairs with the predicate test in nap. This function
        // joins both threads, so it must not be called from either of them.
        std::lock_guard<std::mutex> g(ctrl->thr_lock);
        ctrl->ka_stop.store(true);
        ctrl->aen_stop.store(true);
    }
    ctrl->thr_cv.notify_all();
    // A thread may be blocked on an admin command and see neither the semaphore nor the condition
    // variable. Its command is failed first, or the joins below could wait for an answer that
    // doesn't come.
    if (ctrl->nr_queues > 0 && (ctrl->ka_started || ctrl->aen_started)) {
        nvmf_rdma_queue *admin = &ctrl->queues[0];
        admin->broken.store(true);
        nvmf_rdma_fail_waiters(admin, -ECONNABORTED);
    }
    if (ctrl->aen_started) {
        // The thread may be waiting for an event; this post wakes it to see the flag. A post it
        // doesn't consume is drained by the next start.
        sem_post(&ctrl->aen_sem);
        pthread_join(ctrl->aen_thread, nullptr);
        ctrl->aen_started = false;
    }
    if (ctrl->ka_started) {
        sem_post(&ctrl->ka_sem);
        pthread_join(ctrl->ka_thread, nullptr);
        ctrl->ka_started = false;
    }
}

void admin_down(nvmf_emu_ctrl *ctrl)
{
    // Reverse order of the bring-up in nvmf_emu_start_ctrl, which creates the queue and then
    // activates it.
    ctrl->ops.deactivate_queue(ctrl, 0);
    ctrl->ops.destroy_queue(ctrl, 0);
}

void drop_fail_token(nvmf_emu_ctrl *ctrl)
{
    // The flag makes a second call harmless and tells report_failure that there is no semaphore to
    // try.
    if (ctrl->fail_token_ready) {
        sem_destroy(&ctrl->fail_token);
        ctrl->fail_token_ready = false;
    }
}

int wait_ready(nvmf_emu_ctrl *ctrl)
{
    // CAP bits 24-31 hold the ready time-out in units of 500 ms, converted here to microseconds. A
    // value of 30 gives 15,000,000, or 30,000 polls with a 500 us sleep each. The time spent in
    // the property reads isn't counted, so the real limit is somewhat longer; a value of 0 fails
    // without a poll.
    long budget = (long)((ctrl->cap >> 24) & 0xFF) * 500000L;
    if (budget == 0)
        return -1;
    for (;;) {
        uint64_t csts = 0;
        int rc = nvme_fabric_prop_get_cmd(ctrl, NVMF_PROP_CSTS, NVMF_PROP_SIZE_4, &csts);
        if (rc != 0) {
            ctrl_err("get_csts() failed");
            return rc;
        }
        // Bit 0 of CSTS is the ready bit.
        if (csts & 1)
            return 0;
        usleep(500);
        budget -= 500;
        if (budget <= 0)
            return -1;
    }
}

// Steps 7 on of a start, after the admin queue is enabled; 0 or the failure.
int start_after_enable(nvmf_emu_ctrl *ctrl)
{
    nvme_driver *drv = driver_of(ctrl);
    ctrl->ka_stop.store(false);
    ctrl->aen_stop.store(false);
    // Posts left over from an earlier run, such as the one from stop_threads, would pass for an
    // answer to a keep-alive not yet sent.
    while (sem_trywait(&ctrl->ka_sem) == 0) {
    }
    int rc = pthread_create(&ctrl->ka_thread, nullptr, nvmf_keep_alive_thread, ctrl);
    if (rc != 0) {
        ctrl_err("failed to start keep-alive thread for ctrl 0x%p", static_cast<void *>(ctrl));
        // pthread_create returns a positive error number, and nvmf_emu_start_ctrl passes it on.
        // Its callers have to test for nonzero, not for a negative value.
        return rc;
    }
    ctrl->ka_started = true;
    // The thread's first deadline is already running, so the first keep-alive goes out ahead of
    // the slower identification and scan.
    if ((rc = nvmf_keep_alive_send(ctrl)) != 0)
        return rc;
    if ((rc = nvmf_identify_ctrl(ctrl)) != 0)
        return rc;
    ctrl->vwc = ctrl->id_ctrl[525] & 1;

    // Queue 0 is the admin queue. The feature takes counts from zero with submission queues in the
    // low half and completion queues in the high half: 5 queues mean 4 for IO and a value of
    // 0x00030003.
    uint32_t io_queues = ctrl->nr_queues > 1 ? (uint32_t)(ctrl->nr_queues - 1) : 0;
    uint32_t want = io_queues > 0 ? io_queues - 1 : 0;
    uint32_t dw0 = 0;
    if ((rc = nvme_ctrl_set_feature_cmd(ctrl, kFidNumQueues, want | (want << 16), &dw0)) != 0)
        return rc;
    // The answer is zero-based as well. 0x00070003 grants 4 submission and 8 completion queues,
    // and the smaller number decides because the IO queues are used in pairs.
    uint32_t nsq = dw0 & 0xFFFF, ncq = dw0 >> 16;
    uint32_t granted = (nsq < ncq ? nsq : ncq) + 1;
    if (granted < io_queues) {
        ctrl_err("Remote target cannot support %d IO queues (max %d)", (int)io_queues, (int)granted);
        return -12;
    }

    {
        std::lock_guard<std::mutex> u(ctrl->ns_update_lock);
        ctrl->ns_rescan.store(false);
        // This first scan needs the version and NN that nvmf_identify_ctrl read, and md_capable,
        // which build_ns consults. A failed Identify doesn't fail the start; it leaves ns_rescan
        // set for the keep-alive thread.
        update_namespaces(ctrl, &ctrl->ka_stop);
    }

    // Bit 8 of OAES says that the target can announce namespace changes. Without it there is no
    // event thread, and later changes are picked up by explicit updates or an owed scan.
    ctrl->oaes_ns_notices = target_oaes(ctrl) & (1u << 8);
    if (ctrl->oaes_ns_notices) {
        if (nvme_ctrl_set_feature_cmd(ctrl, kFidAsyncEvent, 0x100, &dw0) != 0)
            ctrl_warn("Cannot configure target's supported async events (0x%x)", 0x100);
        while (sem_trywait(&ctrl->aen_sem) == 0) {
        }
        rc = pthread_create(&ctrl->aen_thread, nullptr, nvmf_aen_thread, ctrl);
        if (rc != 0) {
            ctrl_warn("Failed to create async events handling thread");
            return rc;
        }
        // Set before the first event request is sent, so that a failure there makes the caller's
        // stop_threads join this thread.
        ctrl->aen_started = true;
        if ((rc = nvme_ctrl_submit_async_event_cmd(ctrl)) != 0) {
            ctrl_warn("Failed to send async event request");
            return rc;
        }
    }

    uint32_t version = drv ? drv->version : 0;
    // A driver configured as version 1.1 or later can't be served by an older target: 0x10100
    // against 0x10000 is refused. Without a driver the version is 0 and the test passes.
    if (version >= 0x10100 && target_ver(ctrl) < 0x10100) {
        ctrl_err("ctrl %u: target ver %d is less than the ver in the config file %d that is not supported for "
                 "dynamic namespace management",
                 ctrl->cntlid, (int)target_ver(ctrl), (int)version);
        return -2;
    }
    const kest_config *config = drv ? drv->config : nullptr;
    // The mask keeps the configured features that the target lacks. Configured 0x0C against a
    // target's 0x04 leaves 0x08 and fails the start; a configured value of 0 skips the test.
    if (config && config->oncs && (config->oncs & ~target_oncs(ctrl))) {
        ctrl_err("according oncs configuration some requested features are not supported by the target: target "
                 "ONCS %u, from conf file %u",
                 target_oncs(ctrl), config->oncs);
        return -2;
    }
    uint8_t tmdts = target_mdts(ctrl);
    uint8_t mdts = drv ? drv->mdts : 0;
    // Zero means no limit on both sides. A target value of 5 accepts a configured 1 to 5 and
    // refuses 6 as well as 0; an unlimited target accepts any configured value.
    if (tmdts != 0) {
        if (mdts == 0) {
            ctrl_err("Remote target mdts is limited to %d while configured mdts is unlimited (valued to %d)", tmdts, 0);
            return -22;
        }
        if (mdts > tmdts) {
            ctrl_err("Remote target mdts (%d) cannot be smaller than configured mdts (%d)", tmdts, mdts);
            return -22;
        }
    }
    return 0;
}

// The host's transfers pass through one request payload each, so the size the emulated controller offers
// (MDTS in its 4 KiB minimum pages, 0 for no limit) must fit it. Offloaded IO queues never reach the slots.
bool host_transfers_fit(const nvme_driver *drv)
{
    if (!drv || !drv->emu)
        return true;
    const nvme_emu_qops *io = drv->emu->io_qops;
    if (io && io->type == NVME_EMU_QUEUE_NVME2NVME_RTARGET)
        return true;
    // An mdts of 5 allows 4096 << 5 = 131072 bytes. An mdts of 0 leaves max at 0, which is refused
    // because an unlimited transfer can't be promised to fit.
    uint64_t max = drv->mdts ? (uint64_t)kHostPage << drv->mdts : 0;
    if (max != 0 && max <= NVMF_RDMA_PAYLOAD_SIZE)
        return true;
    ctrl_err("configured mdts %d%s allows host transfers above the %u bytes this backend carries per command; "
             "the largest mdts it serves is %d",
             (int)drv->mdts, max ? "" : " (no limit)", NVMF_RDMA_PAYLOAD_SIZE, kMaxServedMdts);
    return false;
}

} // namespace

// The four entries the endpoint finds at link time (declared with it).
int nvmf_emu_create_ctrl(nvme_emu_ep *ep)
{
    // A discovery subsystem has no namespaces to serve, so it is refused before anything is
    // allocated.
    if (strncmp(ep->subnqn, kDiscoveryNqn, sizeof(ep->subnqn)) == 0)
        return -22;
    if (ep->type != NVME_EMU_EP_NVMF_RDMA) {
        ctrl_err("Currently creating %d type is not supported", (int)ep->type);
        return -11;
    }
    nvme_driver *drv = ep->driver;
    if (!host_transfers_fit(drv))
        return -22;
    // From here until ep->backend is set, each error path has to free the controller itself.
    nvmf_emu_ctrl *ctrl = nvmf_rdma_alloc_ctrl(ep);
    if (!ctrl)
        return -11;
    kest_config *config = drv ? drv->config : nullptr;
    if (drv && drv->emu) {
        char iface[16] = {};
        const char *rdma_dev = config ? config->rdma_dev : "";
        bool have_iface = dev_to_iface(rdma_dev, iface) == 0;
        // A device named apart from the emulation manager is the fabric device and must have a port. The
        // manager itself may have none (its functions face the host only): the route to the target then
        // chooses the fabric device and its source address.
        bool by_route = !have_iface && config && !drv->cross_dev;
        if (!have_iface && !by_route) {
            ctrl_err("Failed to translate HCA %s to network interface", rdma_dev);
            nvmf_rdma_free_ctrl(ctrl);
            return -22;
        }
        // The source address is handled as IPv4 text, so an emulated endpoint is limited to that
        // family. The wider range test further down applies to endpoints without emulation.
        if (ep->adrfam != NVMF_RDMA_ADRFAM_IPV4) {
            ctrl_err("Address Family %d is not supported", (int)ep->adrfam);
            nvmf_rdma_free_ctrl(ctrl);
            return -22;
        }
        if (by_route)
            ctrl_warn("HCA %s has no network interface: the route to %s chooses the source address", rdma_dev,
                      ep->traddr);
        else if (iface_to_ipaddr(iface, ctrl->src_addr, 16) != 0) {
            // The 16 bytes passed for the address hold the longest dotted IPv4 text, 15
            // characters, and its terminator.
            nvmf_rdma_free_ctrl(ctrl);
            return -22;
        }
    }
    // Unlike the other refusals, this one returns a positive 22, as nvme_emu_ep_to_nvmf_ep does
    // for the same condition.
    if (ep->adrfam < 1 || ep->adrfam > 4) {
        nvmf_rdma_free_ctrl(ctrl);
        return 22;
    }
    ctrl->trid.trtype = NVMF_RDMA_TRTYPE;
    ctrl->trid.adrfam = ep->adrfam;
    // The configured strings are copied, so the controller keeps its own identity for the
    // connection. 223 is the longest NQN the standard allows.
    copy_text(ctrl->trid.subnqn, sizeof(ctrl->trid.subnqn), ep->subnqn, 223);
    copy_text(ctrl->trid.traddr, sizeof(ctrl->trid.traddr), ep->traddr, 256);
    copy_text(ctrl->trid.trsvcid, sizeof(ctrl->trid.trsvcid), ep->trsvcid, 32);
    copy_text(ctrl->hostnqn, sizeof(ctrl->hostnqn), ep->hostnqn, 223);
    // Without a configuration (the probe program) the host id stays zero and the time-out is the default.
    int ka = KEST_CONFIG_DEFAULT_KA_TIMEOUT_MS;
    if (config) {
        kest_config_backend *be = kest_config_get_backend(config, drv->backend_idx);
        if (be)
            memcpy(ctrl->hostid, be->hostid, sizeof(ctrl->hostid));
        kest_config_path *path = kest_config_get_path(config, 0, 0);
        if (path)
            ka = (int)path->ka_timeout_ms;
    }
    if (ka < kMinKaTimeoutMs) {
        ctrl_warn("Wrong keep-alive timeout value: ka_timeout=%d, it cannot be less than %d ms", ka, kMinKaTimeoutMs);
        ka = kMinKaTimeoutMs;
    }
    // The keep-alive thread reads this value without a lock, so it is set here, before a start can
    // create the thread.
    ctrl->ka_timeout = ka;
    // IO for a fabric queue still connecting waits no longer than a keep-alive answer may take.
    ep->io_wait_ms = (uint32_t)ka;
    // Assigned after the checks have passed, since start, stop and the slots reach the controller
    // through this pointer.
    ep->backend = ctrl;
    nvmf_emu_set_ep_ops(&ep->ops);
    ctrl_info("NVMf ctrl created with type %d", (int)ctrl->trid.trtype);
    return 0;
}

int nvmf_emu_start_ctrl(nvme_emu_ep *ep)
{
    auto *ctrl = static_cast<nvmf_emu_ctrl *>(ep->backend);
    // The count starts at 0, so report_failure finds no token while the start is under way. A
    // failure in that time is told by the return value instead.
    int rc = sem_init(&ctrl->fail_token, 0, 0);
    if (rc != 0)
        return rc;
    ctrl->fail_token_ready = true;
    // A restarted association may face a target with other limits: the admin Connect is checked against the
    // transport's own bound until Identify has read this target's.
    ctrl->max_entries = NVMF_RDMA_MAX_ENTRIES;
    if (ctrl->ops.create_queue(ctrl, 0, 32) != 0) {
        drop_fail_token(ctrl);
        return -1;
    }
    if (ctrl->ops.activate_queue(ctrl, 0) != 0) {
        // Each early exit undoes what was built so far: here the queue exists but was never
        // activated, so it is destroyed without a deactivation.
        ctrl->ops.destroy_queue(ctrl, 0);
        drop_fail_token(ctrl);
        return -1;
    }
    // wait_ready takes its time budget from this CAP value, so the read must come before the
    // controller is enabled.
    rc = nvme_fabric_prop_get_cmd(ctrl, NVMF_PROP_CAP, NVMF_PROP_SIZE_8, &ctrl->cap);
    if (rc != 0) {
        ctrl_err("ctrl %u: get_cap() failed err %d", ctrl->cntlid, rc);
        rc = -1;
    }
    if (rc == 0) {
        // Keeps bits 1-3 and 24-31 of the last value and sets the enable bit, 64-byte submission
        // entries (6 in bits 16-19) and 16-byte completion entries (4 in bits 20-23). Fields in
        // between, page size among them, become 0.
        uint32_t cc = (ctrl->cc & 0xFF00000E) | 0x00460001;
        rc = nvme_fabric_prop_set_cmd(ctrl, NVMF_PROP_CC, NVMF_PROP_SIZE_4, cc);
        if (rc != 0) {
            ctrl_err("ctrl %u: set cc failed err %d", ctrl->cntlid, rc);
            rc = -1;
        } else {
            // Recorded once the target has accepted it, so ctrl->cc holds the last value that was
            // really set.
            ctrl->cc = cc;
            rc = wait_ready(ctrl);
        }
    }
    if (rc == 0)
        rc = start_after_enable(ctrl);
    if (rc != 0) {
        // The threads use the admin queue and the token, so they are joined before either is torn
        // down.
        stop_threads(ctrl);
        admin_down(ctrl);
        drop_fail_token(ctrl);
        return rc;
    }
    ctrl->assoc_up.store(true);
    // Posted last: from this moment one failure can be reported, and by then assoc_up is true for
    // report_failure to clear.
    sem_post(&ctrl->fail_token);
    ctrl_info("NVMf ctrl %u started on (%s:%s) %s type %d src addr (%s)", ctrl->cntlid, ctrl->trid.traddr,
              ctrl->trid.trsvcid, ctrl->trid.subnqn, (int)ctrl->trid.trtype,
              ctrl->src_addr[0] ? ctrl->src_addr : "unknown");
    return 0;
}

void nvmf_emu_stop_ctrl(nvme_emu_ep *ep, int remove)
{
    auto *ctrl = static_cast<nvmf_emu_ctrl *>(ep->backend);
    if (!ctrl)
        return;
    ctrl->assoc_up.store(false);
    // Must come before the rest, as the threads may be in a scan that uses id_ctrl, the namespace
    // list and the admin queue.
    stop_threads(ctrl);
    // Without remove the namespaces stay listed and attached, and the first scan of a later start
    // compares them with what the target then reports.
    if (remove)
        remove_all_namespaces(ctrl);
    memset(ctrl->id_ctrl, 0, sizeof(ctrl->id_ctrl));
    admin_down(ctrl);
    drop_fail_token(ctrl);
}

void nvmf_emu_delete_ctrl(void *backend)
{
    auto *ctrl = static_cast<nvmf_emu_ctrl *>(backend);
    if (!ctrl)
        return;
    // Each record is detached through ctrl->ep, so this has to precede the release of the
    // controller.
    remove_all_namespaces(ctrl);
    if (ctrl->trid.trtype != NVMF_RDMA_TRTYPE) {
        ctrl_err("Currently destroying %d type is not supported", (int)ctrl->trid.trtype);
        return;
    }
    nvmf_rdma_free_ctrl(ctrl);
}

extern "C" {

// Shares the token with the keep-alive thread, so an IO path that notices a broken connection and
// an expired time-out lead to a single report.
int nvmf_emu_fail_ctrl(nvmf_emu_ctrl *ctrl) { return report_failure(ctrl); }

int nvme_emu_ep_to_nvmf_ep(nvme_emu_ep *ep, nvmf_transport_id *trid)
{
    // Cleared first so that a caller gets defined fields on failure too: trtype 0 for the wrong
    // type, or a set trtype with adrfam 0 for an unsupported family.
    memset(trid, 0, sizeof(*trid));
    if (ep->type != NVME_EMU_EP_NVMF_RDMA)
        return 22;
    trid->trtype = NVMF_RDMA_TRTYPE;
    if (ep->adrfam < 1 || ep->adrfam > 4)
        return 22;
    trid->adrfam = ep->adrfam;
    copy_text(trid->subnqn, sizeof(trid->subnqn), ep->subnqn, 223);
    copy_text(trid->traddr, sizeof(trid->traddr), ep->traddr, 256);
    copy_text(trid->trsvcid, sizeof(trid->trsvcid), ep->trsvcid, 32);
    return 0;
}

// Reads version, capabilities and identify data in that order and derives max_entries and
// md_capable from them. start_after_enable runs it before the queue count and the namespace scan,
// which build on these results.
int nvmf_identify_ctrl(nvmf_emu_ctrl *ctrl)
{
    uint64_t v = 0;
    int rc = nvme_fabric_prop_get_cmd(ctrl, NVMF_PROP_VS, NVMF_PROP_SIZE_4, &v);
    if (rc != 0) {
        ctrl_err("ctrl %u: get_vs() failed, err %d", ctrl->cntlid, rc);
        return rc;
    }
    ctrl->vs = (uint32_t)v;
    rc = nvme_fabric_prop_get_cmd(ctrl, NVMF_PROP_CAP, NVMF_PROP_SIZE_8, &ctrl->cap);
    if (rc != 0) {
        ctrl_err("ctrl %u: get_cap() failed, err %d", ctrl->cntlid, rc);
        return rc;
    }
    uint32_t mqes = (uint32_t)(ctrl->cap & 0xFFFF);
    // From the target's CAP of this association, not lowered from an earlier one's.
    uint32_t limit = NVMF_RDMA_MAX_ENTRIES - 1;
    // MQES counts from zero. Comparing before adding 1 keeps both sides in that form: 127 yields
    // 128 entries if the transport allows that many, otherwise the transport's bound.
    ctrl->max_entries = (mqes < limit ? mqes : limit) + 1;
    rc = nvme_identify_cmd(ctrl, ctrl->id_ctrl, sizeof(ctrl->id_ctrl), 0, 0x01);
    if (rc != 0) {
        ctrl_err("ctrl %u: failed to identify", ctrl->cntlid);
        return rc;
    }
    nvme_driver *drv = driver_of(ctrl);
    uint8_t mdts = drv ? drv->mdts : 0;
    uint8_t tmdts = target_mdts(ctrl);
    // Against a limited target, the configured mdts must be strictly smaller for metadata to be
    // allowed: 4 against 5 gives 1, while 5 against 5 or an unlimited 0 gives 0. build_ns refuses
    // formats with metadata when this is 0.
    ctrl->md_capable = tmdts == 0 ? 1 : (mdts != 0 && mdts < tmdts);
    return 0;
}

// data must hold 4096 bytes and ids three entries. Identifiers are packed from the front and
// unused entries stay zero. After an error ids may be unset or partly filled, so callers use it on
// success.
int nvmf_identify_namespace(nvmf_emu_ctrl *ctrl, uint32_t nsid, uint8_t *data, nvme_ns_global_id *ids)
{
    int rc = nvme_identify_cmd(ctrl, data, 4096, nsid, 0x00);
    if (rc != 0)
        return rc;
    // The target answers for an inactive namespace with a page of zeros, not with an error. The
    // loop stops at the first byte that isn't zero.
    bool zero = true;
    for (int i = 0; i < 4096 && zero; i++)
        zero = data[i] == 0;
    if (zero)
        return -22;
    memset(ids, 0, 3 * sizeof(*ids));
    nvme_driver *drv = driver_of(ctrl);
    uint32_t version = drv ? drv->version : 0;
    int slot = 0;
    // The descriptor list came with version 1.3, so it is used when both sides are at least that.
    // Otherwise the identifiers come from the EUI64 and NGUID fields of the identify data, where
    // zeros mean not provided.
    if (version <= 0x102FF || target_ver(ctrl) <= 0x102FF) {
        static const uint8_t zeros[16] = {};
        if (memcmp(data + 120, zeros, 8) != 0) {
            ids[slot].type = NVME_NS_GLOBAL_ID_EUI64;
            ids[slot].len = NVME_NS_GLOBAL_ID_EUI64_LEN;
            memcpy(ids[slot++].id, data + 120, 8);
        }
        if (memcmp(data + 104, zeros, 16) != 0) {
            ids[slot].type = NVME_NS_GLOBAL_ID_NGUID;
            ids[slot].len = NVME_NS_GLOBAL_ID_NGUID_LEN;
            memcpy(ids[slot++].id, data + 104, 16);
        }
        return 0;
    }
    // Zero-filled, so whatever the answer leaves unwritten reads as a length of 0 and ends the
    // walk.
    std::vector<uint8_t> list(4096, 0);
    rc = nvme_identify_cmd(ctrl, list.data(), 4096, nsid, 0x03);
    if (rc != 0) {
        ctrl_err("nsid %d: failed to get namespace ID descriptor list from the target", nsid);
        return rc;
    }
    // Within the 4096 bytes only; each kept descriptor has the length its type defines; three at most.
    for (size_t off = 0; off + 4 <= list.size() && slot < 3;) {
        uint8_t nidt = list[off], nidl = list[off + 1];
        if (nidl == 0 || off + 4 + nidl > list.size())
            break;
        uint8_t want = nidt == NVME_NS_GLOBAL_ID_EUI64   ? NVME_NS_GLOBAL_ID_EUI64_LEN
                       : nidt == NVME_NS_GLOBAL_ID_NGUID ? NVME_NS_GLOBAL_ID_NGUID_LEN
                       : nidt == NVME_NS_GLOBAL_ID_UUID  ? NVME_NS_GLOBAL_ID_UUID_LEN
                                                         : 0;
        // An unknown type gives want 0 and is passed over, as is a known type with the wrong
        // length. Both are skipped by their own stated length, so descriptors behind them are
        // still found.
        if (want != 0 && nidl == want) {
            ids[slot].type = nidt;
            ids[slot].len = nidl;
            memcpy(ids[slot++].id, &list[off + 4], nidl);
        }
        // The header takes 4 bytes: a 16-byte NGUID at offset 0 puts the next descriptor at 20. A
        // length of 0 has already ended the loop, so the offset moves on.
        off += 4 + (size_t)nidl;
    }
    return 0;
}

// Returns once the command is handed to the queue; the answer is not awaited here. The keep-alive
// thread does that through ka_sem.
int nvmf_keep_alive_send(nvmf_emu_ctrl *ctrl)
{
    nvmf_rdma_request *req = ctrl->ops.get_request(ctrl, 0, 0);
    if (!req) {
        ctrl_err("ctrl %u: can't get new request for sending Keep-alive", ctrl->cntlid);
        return -11;
    }
    nvme_build_keep_alive(req->cmd);
    int rc = ctrl->ops.send_cmd_async(ctrl, 0, req, nullptr, 0);
    if (rc != 0) {
        ctrl_err("ctrl %u: failed to send keep-alive cmd", ctrl->cntlid);
        // A request that was not sent has to go back here, or repeated failures would use up the
        // admin queue's requests. After a successful send this function doesn't touch it again.
        ctrl->ops.put_request(ctrl, 0, req);
    }
    return rc;
}

void nvmf_ctrl_update_namespaces(nvmf_emu_ctrl *ctrl)
{
    // Waits for a running scan or event to finish, unlike rescan_if_owed, which gives up when the
    // lock is taken.
    std::lock_guard<std::mutex> u(ctrl->ns_update_lock);
    update_namespaces(ctrl, nullptr);
}

int nvmf_ctrl_update_namespace(nvmf_emu_ctrl *ctrl, uint32_t nsid)
{
    std::lock_guard<std::mutex> u(ctrl->ns_update_lock);
    // The object's own list is the target, so the other namespaces are left alone; the null stop
    // pointer means the update isn't cut short.
    return update_namespace(ctrl, nsid, &ctrl->ns_list, nullptr);
}

} // extern "C"
