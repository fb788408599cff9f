/*
 * Keeps the endpoints of an emulated NVMe controller in step with the queues its host creates, and
 * passes IO to the first endpoint's backend. Creating a queue records it and posts the wake
 * semaphore, leaving the endpoints to the background thread's next pass, while deleting one acts
 * on them at once; both, like failure reports and the passes, run under eps_lock. The IO path
 * takes no lock here: requests that a blocking slot cannot start yet wait in a per-SQ list drained
 * by that SQ's poller. The expected order is create, start, stop, destroy.
 */
#include "io/nvme_emu_io_driver.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <new>

#include "device/nvme_emu_dev.h"
#include "foundation/backtrace.h"
#include "foundation/config.h"
#include "foundation/logger.h"

namespace {

// Longest wait between two passes. A step that failed in one pass is retried after this time even
// if nobody posts the semaphore.
constexpr int DRIVER_PASS_PERIOD_S = 5;
// Floor in bytes for a request's auxiliary area. Its size is otherwise 8 bytes per page, so the
// floor decides up to mdts 5 (32 pages, 256 bytes).
constexpr uint64_t DRIVER_MIN_AUX_SIZE = 256;

// eps_lock with its owner recorded, so that a failure report made by a backend from inside a slot (on the
// thread that already holds the lock) is deferred instead of deadlocking; deferred reports are applied
// before the lock is given up.
void fail_ep_locked(nvme_driver *d, nvme_emu_ep *ep);

// Reporters set the endpoint's flag first and the driver's flag second; here the driver's flag is
// cleared before the endpoints are scanned. A report that lands behind the scan therefore sets the
// driver's flag again and causes another round, instead of being lost.
void apply_pending_failures(nvme_driver *d)
{
    while (d->fail_pending.exchange(0, std::memory_order_acq_rel)) {
        for (int i = 0; i < d->num_eps; i++) {
            nvme_emu_ep *ep = &d->eps[i];
            if (__atomic_exchange_n(&ep->fail_pending, 0, __ATOMIC_ACQ_REL))
                fail_ep_locked(d, ep);
        }
    }
}

class eps_guard {
public:
    explicit eps_guard(nvme_driver *d) : d_(d)
    {
        d_->eps_lock.lock();
        d_->eps_owner.store(pthread_self(), std::memory_order_relaxed);
    }
    ~eps_guard()
    {
        // Must run while eps_owner still names this thread: deactivating a backend here may bring
        // another report from the same thread, which is then deferred and picked up by the next
        // round rather than blocking on the lock.
        apply_pending_failures(d_);
        // Cleared before the unlock; done afterwards, it could wipe out the record of the next
        // holder.
        d_->eps_owner.store(pthread_t{}, std::memory_order_relaxed);
        d_->eps_lock.unlock();
    }
    eps_guard(const eps_guard &) = delete;
    eps_guard &operator=(const eps_guard &) = delete;

private:
    nvme_driver *d_;
};

// Relaxed order is enough: a thread can find its own id here only if it stored it itself, and
// whatever another thread stores compares unequal.
bool eps_held_by_me(nvme_driver *d)
{
    return pthread_equal(d->eps_owner.load(std::memory_order_relaxed), pthread_self());
}

// A backend reports a failure only for a started endpoint, once per start: anything else breaks its
// contract, and the state-change refusal below is fatal.
void fail_ep_locked(nvme_driver *d, nvme_emu_ep *ep)
{
    if (d->active_ep == (int)(ep - d->eps))
        nvme_emu_ep_deactivate_backend(ep);
    int ret = nvme_emu_ep_change_state(ep, NVME_EMU_EP_STATE_DELETING);
    tarn_assert(ret == 0, "failed to move to DELETING state");
    // The teardown itself is left to the DELETING case of driver_pass; the post makes that happen
    // soon instead of at the end of the period.
    sem_post(&d->wake);
}

int ep_type_from_text(const char *type)
{
    if (!strcmp(type, "posix_io"))
        return NVME_EMU_EP_POSIX_IO;
    if (!strcmp(type, "memdisk"))
        return NVME_EMU_EP_MEMDISK;
    if (!strcmp(type, "spdk_bdev"))
        return NVME_EMU_EP_SPDK_BDEV;
    if (!strcmp(type, "nvmf_rdma"))
        return NVME_EMU_EP_NVMF_RDMA;
    return -1;
}

void free_ep_queues(nvme_emu_ep *ep)
{
    free(ep->sqs);
    free(ep->cqs);
    // Nulled so that a second call on the same endpoint frees nothing.
    ep->sqs = ep->cqs = nullptr;
}

// Undoes a creation that stopped at any point. eps_made counts the endpoints whose backend exists,
// from index 0; sync_made tells whether the semaphore was initialised. With two paths and a
// failure on the second, eps_made is 1: backend 0 is destroyed, and the queue records of both
// endpoints are freed.
void free_driver(nvme_driver *d, int eps_made, bool sync_made)
{
    for (int i = eps_made - 1; i >= 0; i--) {
        nvme_emu_ep_destroy_backend(&d->eps[i]);
        free_ep_queues(&d->eps[i]);
    }
    if (d->eps) {
        // endpoints whose backend was never made still own their queue records
        for (int i = eps_made; i < d->num_eps; i++)
            free_ep_queues(&d->eps[i]);
        free(d->eps);
    }
    if (sync_made)
        sem_destroy(&d->wake);
    free(d->sqs);
    free(d->cqs);
    free(d->held);
    // The object was built by placement new in calloc memory, so it takes an explicit destructor
    // call and then free, not delete.
    d->~nvme_driver();
    free(d);
}

// One reconciliation pass over all endpoints; eps_lock is held.
void driver_pass(nvme_driver *d)
{
    for (int i = 0; i < d->num_eps; i++) {
        nvme_emu_ep *ep = &d->eps[i];
        // The endpoint carrying IO skips the state machine; it just catches up with queues created
        // since the last pass.
        if (d->active_ep == i) {
            bool differ = false;
            if (ep->num_created_io_cqueues != d->num_created_io_cqueues) {
                differ = true;
                int n = nvme_emu_ep_start_cqs(ep);
                if (n)
                    tarn_log_warn("couldn't start %d completion queues", n);
            }
            if (ep->num_created_io_squeues != d->num_created_io_squeues) {
                differ = true;
                int n = nvme_emu_ep_start_sqs(ep);
                if (n)
                    tarn_log_warn("couldn't start %d submission queues", n);
            }
            // Done even if some queues failed to start, so that those that did start are not kept
            // waiting. The null arguments say that no counts are wanted back.
            if (differ)
                nvme_emu_ep_activate_backend(ep, nullptr, nullptr);
            continue;
        }
        switch (ep->state) {
        case NVME_EMU_EP_STATE_IDLE:
            if (nvme_emu_ep_start_backend(ep) != 0)
                break;
            if (nvme_emu_ep_change_state(ep, NVME_EMU_EP_STATE_STARTED) != 0)
                break;
            [[fallthrough]];
        case NVME_EMU_EP_STATE_STARTED:
            // Without at least one IO CQ and one IO SQ from the host there is nothing to connect;
            // creating a queue posts the semaphore, so the wait ends with the pass that follows.
            if (d->num_created_io_cqueues < 1 || d->num_created_io_squeues < 1)
                break;
            nvme_emu_ep_start_cqs(ep);
            nvme_emu_ep_start_sqs(ep);
            if (ep->num_created_io_cqueues < 1 || ep->num_created_io_squeues < 1)
                break;
            if (nvme_emu_ep_change_state(ep, NVME_EMU_EP_STATE_READY) != 0)
                break;
            [[fallthrough]];
        case NVME_EMU_EP_STATE_READY: {
            // Reached by fall-through too, and then it retries queues that the STARTED step could
            // not start. A standby endpoint is also kept up to date here.
            if (ep->num_created_io_cqueues < d->num_created_io_cqueues)
                nvme_emu_ep_start_cqs(ep);
            if (ep->num_created_io_squeues < d->num_created_io_squeues)
                nvme_emu_ep_start_sqs(ep);
            // Another endpoint is active already. With two paths this one stays READY, its queues
            // started, until active_ep is -1 again.
            if (d->active_ep != -1)
                break;
            int ncq = 0, nsq = 0;
            nvme_emu_ep_activate_backend(ep, &ncq, &nsq);
            // ACTIVE needs at least one queue of each kind. A result such as 2 CQs and 0 SQs is
            // rolled back and the endpoint stays READY for the next pass; with 0 and 0 there is
            // nothing to undo.
            if (ncq && nsq)
                nvme_emu_ep_change_state(ep, NVME_EMU_EP_STATE_ACTIVE);
            else if (ncq || nsq)
                nvme_emu_ep_deactivate_backend(ep);
            break;
        }
        case NVME_EMU_EP_STATE_ACTIVE:
            break; // not the one named by active_ep
        case NVME_EMU_EP_STATE_DELETING:
            // Ends in IDLE, which this pass does not visit again for the endpoint, so the restart
            // comes with a later pass.
            nvme_emu_ep_stop_sqs(ep);
            nvme_emu_ep_stop_cqs(ep);
            nvme_emu_ep_stop_backend(ep, 0);
            nvme_emu_ep_change_state(ep, NVME_EMU_EP_STATE_IDLE);
            break;
        default:
            break;
        }
    }
}

void *driver_thread(void *arg)
{
    auto *d = (nvme_driver *)arg;
    while (!d->stop.load(std::memory_order_acquire)) {
        timespec ts;
        if (clock_gettime(CLOCK_MONOTONIC, &ts)) {
            tarn_log_err("failed to get system time, exiting..");
            return nullptr;
        }
        ts.tv_sec += DRIVER_PASS_PERIOD_S;
        // The deadline is absolute, so a wait resumed after a signal does not stretch the period,
        // and the monotonic clock keeps changes of the wall clock out of it.
        while (sem_clockwait(&d->wake, CLOCK_MONOTONIC, &ts) && errno == EINTR)
            ;
        // nvme_driver_stop posts the semaphore to end the wait; without this second check that
        // wake-up would run one more pass.
        if (d->stop.load(std::memory_order_acquire))
            break;
        eps_guard g(d);
        driver_pass(d);
        // Counted whatever the pass achieved: it means that each endpoint was tried once, not that
        // one is active.
        d->passes.fetch_add(1, std::memory_order_release);
    }
    return nullptr;
}

} // namespace

nvme_driver *nvme_driver_create(nvme_emu_dev *emu, kest_config *config, int num_queues,
                                nvme_driver_attach_ns_fn attach_ns, nvme_driver_detach_ns_fn detach_ns,
                                int backend_idx, uint32_t version, uint8_t mdts)
{
    if (num_queues < 1)
        return nullptr;
    void *mem = calloc(1, sizeof(nvme_driver));
    if (!mem)
        return nullptr;
    // The zeroed block still needs a constructor run, because the mutexes and atomics are objects
    // with a lifetime of their own.
    auto *d = new (mem) nvme_driver();
    d->backend_idx = backend_idx;
    d->emu = emu;
    d->version = version;
    d->mdts = mdts;
    d->num_queues = num_queues;
    d->config = config;
    d->attach_ns = attach_ns;
    d->detach_ns = detach_ns;
    // Zero would name the first endpoint as active, so "none" has to be set explicitly.
    d->active_ep = -1;
    d->sqs = (nvme_driver_queue *)calloc(num_queues, sizeof(nvme_driver_queue));
    d->cqs = (nvme_driver_queue *)calloc(num_queues, sizeof(nvme_driver_queue));
    d->held = (nvme_driver_held *)calloc(num_queues, sizeof(nvme_driver_held));
    if (!d->sqs || !d->cqs || !d->held) {
        free_driver(d, 0, false);
        return nullptr;
    }

    kest_config_backend *be = kest_config_get_backend(config, backend_idx);
    if (!be) {
        tarn_log_err("num of endpoints %d is not supported", 0);
        free_driver(d, 0, false);
        return nullptr;
    }
    if (be->num_paths < 0) {
        tarn_log_err("the path %s doesn't exist in the config file", be->name[0] ? be->name : "(unnamed backend)");
        free_driver(d, 0, false);
        return nullptr;
    }
    if (be->num_paths == 0 || be->num_paths > 2) {
        tarn_log_err("num of endpoints %d is not supported", be->num_paths);
        free_driver(d, 0, false);
        return nullptr;
    }
    d->num_paths = be->num_paths;

    // From here on the error paths pass true for sync_made, so that the semaphore is destroyed
    // with the rest.
    if (sem_init(&d->wake, 0, 0)) {
        free_driver(d, 0, false);
        return nullptr;
    }
    d->num_eps = d->num_paths;
    d->cross_dev = strncmp(config->rdma_dev, config->emu_manager, 32) != 0;
    d->eps = (nvme_emu_ep *)calloc(d->num_eps, sizeof(nvme_emu_ep));
    if (!d->eps) {
        d->num_eps = 0;
        free_driver(d, 0, true);
        return nullptr;
    }

    int type = ep_type_from_text(be->type);
    if (type < 0) {
        tarn_log_err("Bad endpoint type specification: %s", be->type);
        free_driver(d, 0, true);
        return nullptr;
    }
    // A second path is a standby for the same remote storage, which the local types cannot offer.
    if (d->num_paths > 1 && type != NVME_EMU_EP_NVMF_RDMA) {
        tarn_log_err("Multiple endpoints are not supported for ep_type %s", be->type);
        free_driver(d, 0, true);
        return nullptr;
    }

    for (int j = 0; j < d->num_eps; j++) {
        nvme_emu_ep *ep = &d->eps[j];
        kest_config_path *path = &be->paths[j];
        // Type, queue records and address strings are filled in first, because
        // nvme_emu_ep_create_backend is given nothing but the endpoint.
        ep->driver = d;
        ep->type = (uint32_t)type;
        ep->adrfam = type == NVME_EMU_EP_NVMF_RDMA ? 1 : 0;
        ep->state = NVME_EMU_EP_STATE_IDLE;
        ep->sqs = (nvme_emu_ep_queue *)calloc(num_queues, sizeof(nvme_emu_ep_queue));
        ep->cqs = (nvme_emu_ep_queue *)calloc(num_queues, sizeof(nvme_emu_ep_queue));
        snprintf(ep->subnqn, sizeof(ep->subnqn), "%s", be->name);
        snprintf(ep->traddr, sizeof(ep->traddr), "%s", path->addr);
        snprintf(ep->trsvcid, sizeof(ep->trsvcid), "%d", (int)path->port);
        snprintf(ep->hostnqn, sizeof(ep->hostnqn), "%s", path->nqn);
        if (!ep->sqs || !ep->cqs || nvme_emu_ep_create_backend(ep) != 0) {
            // Endpoint j has no backend yet, so j is the count to destroy; its queue records, and
            // the still null ones of later endpoints, are covered by the second loop of
            // free_driver.
            free_driver(d, j, true);
            return nullptr;
        }
    }
    return d;
}

// The background thread must have been stopped before: nothing here joins it, and it would go on
// using the freed driver. Null is accepted.
void nvme_driver_destroy(nvme_driver *d)
{
    if (!d)
        return;
    {
        // The inner block matters: the guard's destructor may still walk d->eps and then unlocks
        // the mutex, so both have to outlive it.
        eps_guard g(d);
        for (int i = 0; i < d->num_eps; i++) {
            nvme_emu_ep_destroy_backend(&d->eps[i]);
            free_ep_queues(&d->eps[i]);
        }
    }
    free(d->eps);
    // With no endpoints left, free_driver releases just the remainder and does not destroy the
    // backends twice.
    d->eps = nullptr;
    d->num_eps = 0;
    free_driver(d, 0, true);
}

// Starting a started driver succeeds and changes nothing. On failure the result is a negative
// errno value, as pthread_create returns a positive one, and the driver can be started again.
int nvme_driver_start(nvme_driver *d)
{
    std::lock_guard<std::mutex> g(d->state_lock);
    if (d->started)
        return 0;
    d->stop.store(false, std::memory_order_release);
    // Reset before the thread exists; afterwards it could erase the new thread's first pass and
    // keep nvme_driver_first_pass_done false for longer.
    d->passes.store(0, std::memory_order_relaxed);
    int rc = pthread_create(&d->thread, nullptr, driver_thread, d);
    if (rc)
        return -rc;
    // Makes the first pass run at once instead of after the full period.
    sem_post(&d->wake);
    d->started = 1;
    return 0;
}

// Leaves each endpoint IDLE, but not the record of the host's queues: the driver's queue arrays
// and counters stay, so passes after the next start find the same queues to bring up.
void nvme_driver_stop(nvme_driver *d)
{
    std::lock_guard<std::mutex> g(d->state_lock);
    if (!d->started)
        return;
    d->stop.store(true, std::memory_order_release);
    sem_post(&d->wake);
    // Joined before eps_lock is taken. The thread may be waiting for that lock to run a pass, and
    // holding it across the join would deadlock.
    pthread_join(d->thread, nullptr);
    // the wake-ups that were never consumed must not run a pass after the next start at once
    while (sem_trywait(&d->wake) == 0)
        ;
    {
        eps_guard eg(d);
        for (int i = 0; i < d->num_eps; i++) {
            nvme_emu_ep *ep = &d->eps[i];
            if (d->active_ep == i)
                nvme_emu_ep_deactivate_backend(ep);
            if (ep->state == NVME_EMU_EP_STATE_IDLE)
                continue;
            // The same teardown order as in driver_pass, done here because the thread that would
            // do it is gone.
            nvme_emu_ep_change_state(ep, NVME_EMU_EP_STATE_DELETING);
            nvme_emu_ep_stop_sqs(ep);
            nvme_emu_ep_stop_cqs(ep);
            nvme_emu_ep_stop_backend(ep, 1);
            nvme_emu_ep_change_state(ep, NVME_EMU_EP_STATE_IDLE);
        }
    }
    d->started = 0;
}

// Acquire pairs with the release in driver_thread, so a caller that sees true also sees what the
// pass wrote. A stop does not clear the count: the answer stays true until the next start.
bool nvme_driver_first_pass_done(const nvme_driver *d) { return d->passes.load(std::memory_order_acquire) > 0; }

int nvme_driver_create_sq(nvme_driver *driver, uint16_t sqid, uint64_t base, uint16_t size,
                          nvme_emu_qops *cq_qops, nvme_emu_qops *sq_qops)
{
    eps_guard g(driver);
    nvme_emu_qops_clone(driver->emu, sq_qops, sqid);
    nvme_emu_sq_desc desc = {};
    desc.sqid = sqid;
    desc.base = base;
    desc.entries = size;
    desc.cq_qops = cq_qops;
    desc.cross_device = driver->cross_dev;
    int rc = nvme_emu_create_sq(driver->emu, &desc, sq_qops);
    // Nothing has been recorded or counted yet, so a failed creation stays invisible to the
    // endpoints.
    if (rc)
        return rc;
    // The CQ is remembered by id, taken from its qops, so the SQ can later be tied to the right
    // CQ.
    driver->sqs[sqid] = {driver, NVME_DRIVER_QUEUE_SQ, sqid, size, (uint16_t)cq_qops->qid};
    // Queue 0 is the admin queue, which is recorded but not mirrored, so it stays out of the
    // count. With num_queues 4 the IO queues are 1 to 3: a count of 3 passes the check and a
    // fourth one trips it.
    if (sqid != 0) {
        driver->num_created_io_squeues++;
        tarn_assert(driver->num_created_io_squeues < driver->num_queues, "Creating more SQ's than supported");
    }
    sem_post(&driver->wake);
    return 0;
}

int nvme_driver_create_cq(nvme_driver *driver, uint16_t cqid, uint64_t base, uint16_t size, uint16_t vector,
                          uint32_t cq_period, uint32_t cq_max_count, uint16_t irq_enabled, nvme_emu_qops *cq_qops)
{
    eps_guard g(driver);
    nvme_emu_qops_clone(driver->emu, cq_qops, cqid);
    nvme_emu_cq_desc desc = {};
    desc.cqid = cqid;
    desc.base = base;
    desc.entries = size;
    desc.vector = vector;
    desc.coalescing_time = (uint16_t)cq_period;
    desc.coalescing_count = (uint16_t)cq_max_count;
    // The descriptor's flag has the opposite sense of irq_enabled: 0 becomes true.
    desc.no_interrupts = irq_enabled == 0;
    int rc = nvme_emu_create_cq(driver->emu, cq_qops, &desc);
    if (rc)
        return rc;
    driver->cqs[cqid] = {driver, NVME_DRIVER_QUEUE_CQ, cqid, size, 0};
    if (cqid != 0) {
        driver->num_created_io_cqueues++;
        tarn_assert(driver->num_created_io_cqueues < driver->num_queues, "Creating more CQ's than supported");
    }
    sem_post(&driver->wake);
    return 0;
}

void nvme_driver_delete_sq(nvme_driver *driver, nvme_emu_qops *sq_qops, uint16_t sqid)
{
    eps_guard g(driver);
    if (sqid != 0) {
        driver->num_created_io_squeues--;
        tarn_assert(driver->num_created_io_squeues >= 0, "deleting more SQ's than created");
        for (int i = 0; i < driver->num_eps; i++) {
            nvme_emu_ep *ep = &driver->eps[i];
            // An active queue is deactivated and then deleted, a merely started one is just
            // deleted, and one that this endpoint never brought up is left alone.
            switch (ep->sqs[sqid].state) {
            case NVME_EMU_EP_QUEUE_ACTIVE:
                nvme_emu_ep_deactivate_sq(ep, sqid);
                [[fallthrough]];
            case NVME_EMU_EP_QUEUE_START:
                nvme_emu_ep_delete_sq(ep, sqid);
                break;
            default:
                break;
            }
        }
    }
    driver->sqs[sqid].driver = nullptr;
    driver->sqs[sqid].qid = 0;
    driver->sqs[sqid].size = 0;
    // The emulated queue goes last, after no endpoint uses it any more.
    nvme_emu_delete_sq(sq_qops, sqid);
}

void nvme_driver_delete_cq(nvme_driver *driver, nvme_emu_qops *cq_qops, uint16_t cqid)
{
    eps_guard g(driver);
    if (cqid != 0) {
        // Lowered before the loop, because the test for "no IO queue left" inside it has to count
        // this queue as gone.
        driver->num_created_io_cqueues--;
        tarn_assert(driver->num_created_io_cqueues >= 0, "deleting more CQ's than created");
        for (int i = 0; i < driver->num_eps; i++) {
            nvme_emu_ep *ep = &driver->eps[i];
            switch (ep->cqs[cqid].state) {
            case NVME_EMU_EP_QUEUE_ACTIVE:
                nvme_emu_ep_deactivate_cq(ep, cqid);
                [[fallthrough]];
            case NVME_EMU_EP_QUEUE_START:
                nvme_emu_ep_delete_cq(ep, cqid);
                break;
            default:
                break;
            }
            // no IO queue left: the endpoint drops back to STARTED directly
            if (driver->num_created_io_cqueues == 0 && driver->num_created_io_squeues == 0 &&
                (ep->state == NVME_EMU_EP_STATE_READY || ep->state == NVME_EMU_EP_STATE_ACTIVE)) {
                // Giving up active_ep lets a later pass activate an endpoint again once the host
                // creates new queues. The test sits on the CQ side since NVMe has the host delete
                // an SQ before its CQ.
                if (ep->state == NVME_EMU_EP_STATE_ACTIVE)
                    driver->active_ep = -1;
                ep->state = NVME_EMU_EP_STATE_STARTED;
            }
        }
    }
    driver->cqs[cqid].driver = nullptr;
    driver->cqs[cqid].qid = 0;
    driver->cqs[cqid].size = 0;
    nvme_emu_delete_cq(cq_qops, cqid);
}

void nvme_driver_fail_ep(nvme_driver *d, nvme_emu_ep *ep)
{
    // Locking here would deadlock on a mutex this thread already holds; the guard further up the
    // call stack applies the report when it ends.
    if (eps_held_by_me(d)) {
        __atomic_store_n(&ep->fail_pending, 1, __ATOMIC_RELEASE);
        d->fail_pending.store(1, std::memory_order_release);
        return;
    }
    eps_guard g(d);
    fail_ep_locked(d, ep);
}

void nvme_driver_fail_ep_async(nvme_driver *d, nvme_emu_ep *ep)
{
    __atomic_store_n(&ep->fail_pending, 1, __ATOMIC_RELEASE);
    d->fail_pending.store(1, std::memory_order_release);
    // Needed because the caller need not hold the lock: without the post, the report could wait
    // for the rest of the period.
    sem_post(&d->wake);
}

int nvme_driver_attach_ep_volume(nvme_driver *d, uint32_t nsid, uint64_t size, uint8_t lba_shift, uint16_t md_size,
                                 const nvme_ns_global_id *ids, void *ns)
{
    // Namespaces are announced for single-endpoint drivers; with two paths the call is refused. A
    // missing callback counts as success.
    if (d->num_eps > 1)
        return -95;
    if (!d->attach_ns)
        return 0;
    return d->attach_ns(d->emu->cb_ctx, nsid, size, lba_shift, md_size, ids, ns);
}

void nvme_driver_detach_ep_volume(nvme_driver *d, uint32_t nsid)
{
    if (d->num_eps <= 1 && d->detach_ns)
        d->detach_ns(d->emu->cb_ctx, nsid);
}

size_t nvme_driver_request_size(nvme_driver *d) { return sizeof(nvme_driver_request); }

// Prepares a request for the life of its queue. The memory is cleared first, so a request that
// still owns a buffer must go through nvme_driver_request_reset before it is initialised again, or
// the buffer leaks.
int nvme_driver_request_init(nvme_driver *d, nvme_emu_qops *sq_qops, nvme_driver_request *req,
                             nvme_driver_req_cb cb, void *cb_arg, uint32_t tag, memp *pool)
{
    memset(req, 0, sizeof(*req));
    nvme_emu_request *er = &req->emu_req;
    req->ep = &d->eps[0];
    req->cb = cb;
    req->cb_arg = cb_arg;
    req->tag = tag;
    er->qops = sq_qops;
    er->memp = pool;

    uint64_t page = 1ull << sq_qops->page_shift;
    er->max_xfer = (1ull << d->mdts) * page;
    // One 8-byte entry per page of the largest transfer. With 4096-byte pages and mdts 6, max_xfer
    // is 64 * 4096 = 262144 and the area is 512 bytes; with mdts 3 the result of 64 is raised to
    // 256.
    er->aux_size = std::max<uint64_t>(er->max_xfer * 8 / page, DRIVER_MIN_AUX_SIZE);

    nvme_emu_ep *ep = req->ep;
    if (ep->ops.request_init) {
        // Runs after the sizes are known, so the backend may supply er->buf itself. If it fails,
        // its code is returned directly and request_reset is not called: it has to clean up after
        // itself.
        int rc = ep->ops.request_init(ep, sq_qops, req);
        if (rc)
            return rc;
    }
    if (!pool) {
        if (!er->buf) {
            er->buf = malloc(er->max_xfer + er->aux_size);
            if (!er->buf)
                goto fail;
            req->own_buf = 1;
        }
        // Data and auxiliary area share one block, so a buffer supplied by the backend must hold
        // max_xfer + aux_size bytes as well.
        er->aux_buf = (uint8_t *)er->buf + er->max_xfer;
    }
    if (nvme_emu_request_init(sq_qops, er) != 0)
        goto fail;
    return 0;

fail:
    if (req->own_buf) {
        free(er->buf);
        er->buf = nullptr;
        er->aux_buf = nullptr;
        req->own_buf = 0;
    }
    // Undoes the backend's request_init, which had succeeded whenever this point is reached.
    if (ep->ops.request_reset)
        ep->ops.request_reset(req);
    return -1;
}

void nvme_driver_request_reset(nvme_driver_request *req)
{
    nvme_emu_request *er = &req->emu_req;
    // The emulation side lets go first, while the buffers it was given still exist.
    nvme_emu_request_reset(er);
    if (req->ep && req->ep->ops.request_reset)
        req->ep->ops.request_reset(req);
    // a buffer given by the backend's request_init is the backend's to release
    if (req->own_buf) {
        free(er->buf);
        // Cleared along with own_buf, so that a second reset does not free the buffer again.
        er->buf = nullptr;
        er->aux_buf = nullptr;
        req->own_buf = 0;
    }
}

namespace {

uint64_t mono_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

// A blocking slot may name the status of its failure (a walker's); any other failure is Internal Error.
int blocking_call(nvme_driver_request *req, const void *cmd, nvme_emu_ep_io_fn slot)
{
    // A held request comes through here several times; a status left by an earlier try must not be
    // taken for the result of this one.
    req->emu_req.status = 0;
    return slot(req->ep, req, cmd);
}

void blocking_done(nvme_driver_request *req, int rc)
{
    if (rc && !req->emu_req.status)
        req->emu_req.status = 6;
    req->cb(req->cb_arg, rc);
}

// Null when the request has no driver or its queue id is out of range. Such IO cannot be held, so
// driver_io fails it at once if the slot is not ready.
nvme_driver_held *held_of(nvme_driver_request *req)
{
    nvme_driver *d = req->ep->driver;
    uint32_t qid = req->emu_req.qops->qid;
    return d && d->held && qid < (uint32_t)d->num_queues ? &d->held[qid] : nullptr;
}

void hold(nvme_driver_held *h, nvme_driver_request *req, const void *cmd, nvme_emu_ep_io_fn slot)
{
    req->held_slot = slot;
    req->held_cmd = cmd;
    // Fixed on entry and not moved by retries: with io_wait_ms 3000, IO held at 10000 may wait
    // until 13000.
    req->held_until_ms = mono_ms() + req->ep->io_wait_ms;
    req->held_next = nullptr;
    if (h->tail)
        h->tail->held_next = req;
    else
        h->head = req;
    h->tail = req;
}

// A non-blocking slot, if the backend has one, takes the request and its result is passed through.
// Otherwise the result is 1 even for a failure, since the outcome goes to the request's callback.
int driver_io(nvme_driver_request *req, const void *cmd, nvme_emu_ep_io_nb_fn nb, nvme_emu_ep_io_fn blocking)
{
    if (nb)
        return nb(req, cmd);
    nvme_driver_held *h = held_of(req);
    // Behind IO already held on this SQ: its turn comes after theirs.
    if (h && h->head) {
        hold(h, req, cmd, blocking);
        return 1;
    }
    int rc = blocking_call(req, cmd, blocking);
    if (rc == NVME_EMU_EP_IO_NOT_YET) {
        if (h) {
            hold(h, req, cmd, blocking);
            return 1;
        }
        rc = -1;
    }
    blocking_done(req, rc);
    return 1;
}

} // namespace

int nvme_driver_progress_sq(nvme_driver *d, uint16_t sqid)
{
    if (sqid >= d->num_queues || !d->held[sqid].head)
        return 0;
    nvme_driver_held *h = &d->held[sqid];
    // Read once for the whole call, so the time spent in slots and callbacks does not expire
    // requests during this round.
    uint64_t now = mono_ms();
    int done = 0;
    while (nvme_driver_request *req = h->head) {
        int rc = blocking_call(req, req->held_cmd, req->held_slot);
        if (rc == NVME_EMU_EP_IO_NOT_YET) {
            if (now < req->held_until_ms)
                break; // the rest wait behind it
            // Overdue IO still got one last try above. After it fails, the loop goes on to the
            // next request, which is judged by its own deadline.
            rc = -1;
        }
        // Unlinked before blocking_done, because the callback may reuse the request or send new IO
        // to this SQ and must find the list consistent.
        h->head = req->held_next;
        if (!h->head)
            h->tail = nullptr;
        req->held_next = nullptr;
        blocking_done(req, rc);
        done++;
    }
    return done;
}

// This and the three functions below differ just in the pair of slots they hand to driver_io,
// which settles order and completion for them alike.
int nvme_driver_write_prp_nb(nvme_driver_request *req, const void *cmd)
{
    return driver_io(req, cmd, req->ep->ops.write_prp_nb, req->ep->ops.write_prp);
}

int nvme_driver_read_prp_nb(nvme_driver_request *req, const void *cmd)
{
    return driver_io(req, cmd, req->ep->ops.read_prp_nb, req->ep->ops.read_prp);
}

int nvme_driver_write_sgl_nb(nvme_driver_request *req, const void *cmd)
{
    return driver_io(req, cmd, req->ep->ops.write_sgl_nb, req->ep->ops.write_sgl);
}

int nvme_driver_read_sgl_nb(nvme_driver_request *req, const void *cmd)
{
    return driver_io(req, cmd, req->ep->ops.read_sgl_nb, req->ep->ops.read_sgl);
}
