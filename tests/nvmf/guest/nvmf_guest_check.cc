// Runs in the test guest against the kernel's NVMe-oF RDMA target: each sub-command drives the transport and
// the builders for real and prints what it saw; the guest's scripts compare that with the kernel host's view.
//   bringup ADDR PORT NQN HOSTNQN OUTDIR   admin and IO queues, properties, identify, log page, features,
//                                          keep-alive, an outstanding event request, IO, disconnect
//   connect ADDR PORT NQN HOSTNQN          exit 0 connected, 2 queue creation failed, 3 Connect failed
//   cycles ADDR PORT NQN HOSTNQN N         N create/connect/destroy cycles, then no verbs object is left
//   waiters ADDR PORT NQN HOSTNQN          a bounded admin wait and a destroy with a waiter
//   backend ADDR PORT NQN HOSTNQN          the backend controller: namespaces enabled and resized in configfs
//                                          arrive as events, a port taken away is one failure report
//   iface RDMA_DEV                         the RDMA device's network interface and its IPv4 address
#include <errno.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nvmf/nvmf_emu_ctrl.h"

#include "foundation/logger.h"
#include "foundation/nic_helpers.h"
#include "io/nvme_emu_io_driver.h"
#include "nvmf/nvme_fabrics.h"
#include "nvmf/nvmf_rdma.h"
#include "tests/nvmf/nvmf_test_target.h"

namespace {

// bringup, connect, cycles and waiters each open a session, bring queues up through the
// controller's operations and leave the teardown to the session's destructor. backend works one
// level higher: it creates, starts, stops and deletes the controller through its endpoint and
// records the namespace callbacks in ns_events, which the main thread waits on. CHECK ends a
// sub-command at its first failure. The value a sub-command returns becomes the exit code of the
// process, so the scripts can tell the outcomes apart.
const uint8_t kHostId[16] = {0x5c, 0x1e, 0xe7, 0xe5, 0x51, 0x0a, 0x4f, 0x00, 0x80, 0x00, 0x00, 0x00, 0x0b, 0xad, 0xc0, 0xde};

// Owns a controller together with the driver and endpoint it was allocated from; the destructor
// body frees ctrl before those members go. argv begins at ADDR, because main skips the program and
// sub-command names.
struct session {
    nvme_driver drv{};
    nvme_emu_ep ep{};
    nvmf_emu_ctrl *ctrl = nullptr;

    session(int num_queues, char **argv)
    {
        drv.num_queues = num_queues;
        ep.driver = &drv;
        ep.type = NVME_EMU_EP_NVMF_RDMA;
        ep.adrfam = NVMF_RDMA_ADRFAM_IPV4;
        ctrl = nvmf_rdma_alloc_ctrl(&ep);
        // A constructor has no result, so ctrl stays null on failure and the caller must test it
        // before calling up(), which does not.
        if (!ctrl)
            return;
        ctrl->trid.trtype = NVMF_RDMA_TRTYPE;
        ctrl->trid.adrfam = NVMF_RDMA_ADRFAM_IPV4;
        snprintf(ctrl->trid.traddr, sizeof(ctrl->trid.traddr), "%s", argv[0]);
        snprintf(ctrl->trid.trsvcid, sizeof(ctrl->trid.trsvcid), "%s", argv[1]);
        snprintf(ctrl->trid.subnqn, sizeof(ctrl->trid.subnqn), "%s", argv[2]);
        snprintf(ctrl->hostnqn, sizeof(ctrl->hostnqn), "%s", argv[3]);
        memcpy(ctrl->hostid, kHostId, 16);
        ctrl->ka_timeout = 10000;
    }
    ~session()
    {
        if (!ctrl)
            return;
        // This runs on every way out, so it also meets queues that were never created or that the
        // sub-command has already destroyed; both operations must accept those. Counting down
        // leaves the admin queue, number 0, for last.
        for (int q = ctrl->nr_queues - 1; q >= 0; q--) {
            ctrl->ops.deactivate_queue(ctrl, (uint16_t)q);
            ctrl->ops.destroy_queue(ctrl, (uint16_t)q);
        }
        nvmf_rdma_free_ctrl(ctrl);
    }
    int up(uint16_t qid, uint16_t depth)
    {
        // The first error is returned. When only the activation fails, the queue stays created and
        // the destructor removes it.
        int rc = ctrl->ops.create_queue(ctrl, qid, depth);
        return rc != 0 ? rc : ctrl->ops.activate_queue(ctrl, qid);
    }
};

// Returns 1 from the function it stands in, so it fits only functions that return int, and it
// needs a format string after the condition. Being a plain return, it still runs the destructors
// of local sessions.
#define CHECK(cond, ...)                                                                                            \
    do {                                                                                                           \
        if (!(cond)) {                                                                                             \
            printf("FAIL %s:%d: %s: ", __FILE__, __LINE__, #cond);                                                 \
            printf(__VA_ARGS__);                                                                                   \
            printf("\n");                                                                                          \
            return 1;                                                                                              \
        }                                                                                                          \
    } while (0)

bool write_file(const std::string &path, const void *data, size_t len)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(data, 1, len, f) == len;
    // fclose is called before ok is looked at, so the file is closed after a short write too.
    // Buffered bytes may reach the file only here, so its result counts as part of the write.
    return fclose(f) == 0 && ok;
}

bool sem_wait_ms(sem_t *s, int ms)
{
    // The end time is absolute. With ms = 1500 and 700000000 ns on the clock, the sum is
    // 1200000000 ns, which carries to one more second and 200000000 ns; sem_clockwait rejects a
    // nanosecond field of 1000000000 or more.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000L;
    }
    // A signal only restarts the wait, and the fixed end time keeps restarts from stretching it.
    while (sem_clockwait(s, CLOCK_MONOTONIC, &ts) != 0)
        if (errno != EINTR)
            return false;
    return true;
}

// One read or write of len bytes at slba (blocks of 2^lbads bytes) through a request's payload; 0 or -1.
int io(nvmf_emu_ctrl *ctrl, uint16_t qid, bool write, uint64_t slba, uint32_t len, uint8_t lbads, uint8_t *buf)
{
    nvmf_rdma_request *req = ctrl->ops.get_request(ctrl, qid, 1);
    if (!req)
        return -1;
    // The block count is 0's based: 4096 bytes give 7 with 512-byte blocks and 0 with 4096-byte
    // blocks. len must be a whole number of blocks and at least one, since 0 - 1 would wrap to
    // 65535.
    uint16_t nlb = (uint16_t)((len >> lbads) - 1);
    // Requests are reused, so fields of an earlier command must be wiped before these are set.
    memset(req->cmd, 0, 64);
    req->cmd[0] = write ? 0x01 : 0x02;
    req->cmd[4] = 1;
    memcpy(req->cmd + 40, &slba, 8);
    memcpy(req->cmd + 48, &nlb, 2);
    if (write)
        memcpy(req->payload, buf, len);
    uint8_t cqe[16] = {};
    int rc = ctrl->ops.send_cmd_sync(ctrl, qid, req, req->payload, (int)len, cqe);
    // Bit 0 of the status is the phase tag, so 0 and 1 both mean success.
    if (rc == 0 && nvme_cqe_status(cqe) > 1) {
        printf("%s status 0x%x\n", write ? "write" : "read", nvme_cqe_status(cqe));
        rc = -1;
    }
    if (rc == 0 && !write)
        memcpy(buf, req->payload, len);
    // The payload belongs to the request, so read data is copied out before this; afterwards
    // another command may overwrite it.
    ctrl->ops.put_request(ctrl, qid, req);
    return rc;
}

// Sets CC.EN and waits for CSTS.RDY; 0 or -1.
int enable(nvmf_emu_ctrl *c)
{
    if (nvme_fabric_prop_set_cmd(c, NVMF_PROP_CC, NVMF_PROP_SIZE_4, 0x00460001) != 0)
        return -1;
    uint64_t csts = 0;
    // Up to 1000 polls with 1 ms between them, so a controller that never gets ready costs at
    // least a second before -1.
    for (int i = 0; i < 1000; i++) {
        if (nvme_fabric_prop_get_cmd(c, NVMF_PROP_CSTS, NVMF_PROP_SIZE_4, &csts) != 0)
            return -1;
        if (csts & 1)
            return 0;
        usleep(1000);
    }
    return -1;
}

int cmd_bringup(char **argv)
{
    session s(3, argv);
    nvmf_emu_ctrl *c = s.ctrl;
    CHECK(c, "allocation");
    std::string out = argv[4];
    CHECK(s.up(0, 32) == 0, "admin queue");
    printf("admin queue connected, cntlid %u, depth %u\n", c->cntlid, c->queues[0].depth);
    uint64_t cap = 0, vs = 0, csts = 0;
    int rc = nvme_fabric_prop_get_cmd(c, NVMF_PROP_CAP, NVMF_PROP_SIZE_8, &cap);
    CHECK(rc == 0, "CAP rc %d", rc);
    rc = nvme_fabric_prop_get_cmd(c, NVMF_PROP_VS, NVMF_PROP_SIZE_4, &vs);
    CHECK(rc == 0, "VS rc %d", rc);
    printf("CAP 0x%016llx VS 0x%llx\n", (unsigned long long)cap, (unsigned long long)vs);
    // MQES is 0's based, so 31 is the least that allows the 32-entry queues used here.
    CHECK((cap & 0xFFFF) >= 31 && (cap >> 24 & 0xFF) > 0, "CAP MQES/TO");
    // Must come before the identify, log page and feature commands below, which a controller
    // serves only once it is ready; property commands work before that.
    CHECK(enable(c) == 0, "CC.EN and CSTS.RDY");
    CHECK(nvme_fabric_prop_get_cmd(c, NVMF_PROP_CSTS, NVMF_PROP_SIZE_4, &csts) == 0, "CSTS");
    printf("CSTS 0x%llx\n", (unsigned long long)csts);

    uint8_t id[4096];
    CHECK(nvme_identify_cmd(c, id, 4096, 0, 1) == 0, "identify controller");
    CHECK(write_file(out + "/id-ctrl.bin", id, 4096), "write id-ctrl");
    CHECK(memcmp(id + 768, c->trid.subnqn, strlen(c->trid.subnqn)) == 0, "SUBNQN in the identify data");
    CHECK(nvme_identify_cmd(c, id, 4096, 1, 0) == 0, "identify namespace");
    CHECK(write_file(out + "/id-ns.bin", id, 4096), "write id-ns");
    // The low four bits of byte 26 select the format in use; formats are 4 bytes each from byte
    // 128, with LBADS in the third. Format 0 is read at byte 130, format 1 at 134.
    uint8_t lbads = id[128 + 4 * (id[26] & 0xF) + 2];
    // 9 to 12 means blocks of 512 to 4096 bytes, so the 4096-byte transfers below are always whole
    // blocks.
    CHECK(lbads >= 9 && lbads <= 12, "LBADS %u", lbads);
    FILE *bs = fopen((out + "/block-size").c_str(), "w");
    CHECK(bs && fprintf(bs, "%u\n", 1u << lbads) > 0 && fclose(bs) == 0, "write block size");
    uint8_t page[4096];
    rc = nvme_ctrl_get_log_page_cmd(c, page, 0xFFFFFFFF, 2, 0);
    CHECK(rc == 0, "SMART log rc %d", rc);
    rc = nvme_ctrl_get_log_page_cmd(c, page, 0xFFFFFFFF, 4, 0);
    CHECK(rc == 0, "changed namespace log rc %d", rc);
    printf("log pages 2 and 4 read\n");
    uint32_t dw0 = 0;
    // Both halves are 0's based: 0x00010001 asks for two submission and two completion queues. The
    // answer counts the same way, so 1 in each half is enough for queues 1 and 2.
    rc = nvme_ctrl_set_feature_cmd(c, 0x07, 0x00010001, &dw0);
    CHECK(rc == 0, "number of queues rc %d", rc);
    printf("number of queues granted 0x%08x\n", dw0);
    CHECK((dw0 & 0xFFFF) >= 1 && (dw0 >> 16) >= 1, "two IO queues granted");
    rc = nvme_ctrl_get_feature_cmd(c, 0x07, &dw0);
    CHECK(rc == 0, "get number of queues rc %d", rc);

    // This request is not put back here after the send: the transport has to release it when the
    // answer arrives, and the free count below depends on that.
    nvmf_rdma_request *ka = c->ops.get_request(c, 0, 0);
    CHECK(ka, "keep-alive request");
    nvme_build_keep_alive(ka->cmd);
    CHECK(c->ops.send_cmd_async(c, 0, ka, nullptr, 0) == 0, "keep-alive send");
    CHECK(sem_wait_ms(&c->ka_sem, 5000), "keep-alive answer");
    printf("keep-alive answered\n");

    CHECK(nvme_ctrl_submit_async_event_cmd(c) == 0, "event request");
    CHECK(!sem_wait_ms(&c->aen_sem, 500), "no event expected");
    // Exactly one request may be missing, the event request; a keep-alive request that was not
    // released would make it two.
    CHECK(nvmf_test_free_requests(c, 0) == c->queues[0].depth - 1, "event request outstanding");
    printf("asynchronous event request outstanding\n");

    CHECK(s.up(1, 32) == 0, "IO queue 1");
    CHECK(s.up(2, 128) == 0, "IO queue 2");
    printf("IO queues connected, depths %u %u\n", c->queues[1].depth, c->queues[2].depth);
    static uint8_t wbuf[32768], rbuf[32768];
    // 7 is odd, so each run of 256 bytes holds every value once: 3, 10, 17 and so on, wrapping
    // from 255 to 6.
    for (size_t i = 0; i < sizeof(wbuf); i++)
        wbuf[i] = (uint8_t)(i * 7 + 3);
    // 4 KiB at block 2 on queue 1, the largest payload at block 16 on queue 2; the script finds them in the file.
    CHECK(io(c, 1, true, 2, 4096, lbads, wbuf) == 0, "write on queue 1");
    // The two writes cannot overlap: with 512-byte blocks the first covers blocks 2 to 9, and with
    // larger ones it ends sooner.
    CHECK(io(c, 2, true, 16, 32768, lbads, wbuf) == 0, "write on queue 2");
    CHECK(io(c, 1, false, 2, 4096, lbads, rbuf) == 0 && memcmp(rbuf, wbuf, 4096) == 0, "read back on queue 1");
    CHECK(io(c, 2, false, 16, 32768, lbads, rbuf) == 0 && memcmp(rbuf, wbuf, 32768) == 0, "read back on queue 2");
    CHECK(write_file(out + "/pattern.bin", wbuf, sizeof(wbuf)), "write pattern");
    printf("IO written and read back\n");

    // Done by hand although the destructor would do it, because only here are the results and the
    // idle state checked.
    for (int q = 2; q >= 0; q--) {
        CHECK(c->ops.deactivate_queue(c, (uint16_t)q) == 0, "deactivate %d", q);
        CHECK(c->ops.destroy_queue(c, (uint16_t)q) == 0, "destroy %d", q);
        CHECK(c->queues[q].state == NVMF_RDMA_QUEUE_IDLE, "queue %d idle", q);
    }
    printf("disconnected\n");
    return 0;
}

int cmd_connect(char **argv)
{
    session s(2, argv);
    CHECK(s.ctrl, "allocation");
    // create_queue and activate_queue are called apart, not through up(), so the exit code can
    // tell which of them failed.
    int rc = s.ctrl->ops.create_queue(s.ctrl, 0, 32);
    printf("create_queue %d\n", rc);
    if (rc != 0)
        return 2;
    rc = s.ctrl->ops.activate_queue(s.ctrl, 0);
    printf("activate_queue %d\n", rc);
    return rc != 0 ? 3 : 0;
}

// Lines of `rdma res show KIND` that belong to this process.
int own_objects(const char *kind)
{
    char cmd[128];
    // The tool's own errors are discarded, so a missing or failing tool looks like 0 objects, the
    // same as a clean result; callers need a positive count first.
    snprintf(cmd, sizeof(cmd), "rdma res show %s 2>/dev/null", kind);
    FILE *p = popen(cmd, "r");
    if (!p)
        return -1;
    char pid[32];
    // The spaces on both sides keep process 12 from matching 123. The second search in the loop
    // covers a pid that ends its line.
    snprintf(pid, sizeof(pid), " pid %d ", (int)getpid());
    char line[1024];
    int n = 0;
    while (fgets(line, sizeof(line), p)) {
        std::string l(line);
        if (l.find(pid) != std::string::npos || l.find(" pid " + std::to_string(getpid()) + "\n") != std::string::npos)
            n++;
    }
    pclose(p);
    return n;
}

int cmd_cycles(char **argv)
{
    int n = atoi(argv[4]);
    const char *kinds[] = {"qp", "cq", "mr", "pd", "cm_id"};
    {
        // The check must see a live connection's objects, or it proves nothing.
        session s(2, argv);
        CHECK(s.ctrl && s.up(0, 32) == 0 && s.up(1, 16) == 0, "connect");
        for (const char *k : kinds) {
            int count = own_objects(k);
            printf("while connected: %s %d\n", k, count);
            CHECK(count > 0, "%s objects of a connection are visible", k);
        }
    }
    // Each session is destroyed at the end of its pass, so the count after the loop sees no live
    // connection, the first one above included.
    for (int i = 0; i < n; i++) {
        session s(2, argv);
        CHECK(s.ctrl, "allocation %d", i);
        CHECK(s.up(0, 32) == 0, "admin queue, cycle %d", i);
        CHECK(s.up(1, 16) == 0, "IO queue, cycle %d", i);
    }
    int left = 0;
    for (const char *k : kinds) {
        int count = own_objects(k);
        printf("after %d cycles: %s %d\n", n, k, count);
        left += count;
    }
    CHECK(left == 0, "verbs objects left behind");
    return 0;
}

int cmd_waiters(char **argv)
{
    session s(2, argv);
    nvmf_emu_ctrl *c = s.ctrl;
    CHECK(c && s.up(0, 32) == 0, "connect");
    CHECK(enable(c) == 0, "enable");
    // A synchronous event request is answered only by an event: the bounded admin wait gives it up.
    c->admin_timeout_ms = 1000;
    nvmf_rdma_request *req = c->ops.get_request(c, 0, 1);
    CHECK(req, "request");
    memset(req->cmd, 0, 64);
    req->cmd[0] = NVMF_OPC_ASYNC_EVENT;
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    int rc = c->ops.send_cmd_sync(c, 0, req, nullptr, 0, nullptr);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    c->ops.put_request(c, 0, req);
    double secs = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
    printf("bounded wait: rc %d after %.2f s\n", rc, secs);
    CHECK(rc == -ETIMEDOUT, "time-out expected");
    // The target still holds the command and may answer it later, so put_request has to keep this
    // request out of the pool instead of handing it to a new command.
    CHECK(nvmf_test_free_requests(c, 0) == c->queues[0].depth - 1, "the abandoned request is not reused");
    uint64_t vs = 0;
    CHECK(nvme_fabric_prop_get_cmd(c, NVMF_PROP_VS, 0, &vs) == 0, "queue still serves");

    // A waiter on a queue being destroyed is woken with a failure before the queue's memory goes.
    c->admin_timeout_ms = 60000;
    // Stays 1 if the thread gets no request, which fails the check below. The main thread reads it
    // only after the join, so no lock is needed.
    int waiter_rc = 1;
    std::thread t([&] {
        nvmf_rdma_request *r = c->ops.get_request(c, 0, 1);
        if (!r)
            return;
        memset(r->cmd, 0, 64);
        r->cmd[0] = NVMF_OPC_ASYNC_EVENT;
        waiter_rc = c->ops.send_cmd_sync(c, 0, r, nullptr, 0, nullptr);
        // The waiter keeps its request for another 100 ms after waking, so the destroy has to
        // leave the queue's memory in place until the request is put back.
        usleep(100000);
        c->ops.put_request(c, 0, r);
    });
    // Gives the thread time to send and block, so that the destroy finds a waiter. The 60 s limit
    // set above keeps a time-out from ending the wait first.
    usleep(300000);
    clock_gettime(CLOCK_MONOTONIC, &t0);
    c->ops.destroy_queue(c, 0);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    // Must come before any CHECK: returning with a thread that is still joinable would terminate
    // the process.
    t.join();
    secs = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
    printf("destroy with a waiter: waiter rc %d, destroy took %.2f s\n", waiter_rc, secs);
    CHECK(waiter_rc == -ENOTCONN, "waiter woken with a failure");
    return 0;
}

// What the emulated controller would be told about namespaces.
struct ns_events {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> log;
    bool wait_for(const std::string &ev, int ms)
    {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, std::chrono::milliseconds(ms), [&] {
            for (auto &e : log)
                if (e == ev)
                    return true;
            return false;
        });
    }
};

bool write_text(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        return false;
    bool ok = fputs(text.c_str(), f) >= 0;
    // Text for configfs is normally still in the buffer until fclose, so a value that the kernel
    // refuses shows up as an error here.
    return fclose(f) == 0 && ok;
}

template <typename F> bool within(int ms, F f)
{
    // f is tried every 10 ms and once more after the last sleep, so a limit below 10 still gets
    // one try. The time f itself takes comes on top.
    for (int i = 0; i < ms / 10; i++) {
        if (f())
            return true;
        usleep(10000);
    }
    return f();
}

int cmd_backend(char **argv)
{
    const std::string nqn = argv[2];
    const std::string subsys = "/sys/kernel/config/nvmet/subsystems/" + nqn;
    const std::string port_link = "/sys/kernel/config/nvmet/ports/1/subsystems/" + nqn;
    nvme_driver drv{};
    drv.num_queues = 3;
    drv.version = 0x10300;
    drv.mdts = 1;
    nvme_emu_ep ep{};
    ep.driver = &drv;
    ep.type = NVME_EMU_EP_NVMF_RDMA;
    ep.adrfam = NVMF_RDMA_ADRFAM_IPV4;
    snprintf(ep.traddr, sizeof(ep.traddr), "%s", argv[0]);
    snprintf(ep.trsvcid, sizeof(ep.trsvcid), "%s", argv[1]);
    snprintf(ep.subnqn, sizeof(ep.subnqn), "%s", argv[2]);
    snprintf(ep.hostnqn, sizeof(ep.hostnqn), "%s", argv[3]);
    CHECK(nvmf_emu_create_ctrl(&ep) == 0, "create");
    auto *c = static_cast<nvmf_emu_ctrl *>(ep.backend);
    // Set between create and start, like the callbacks below, because starting already attaches
    // the namespaces present.
    c->ka_timeout = 2000;
    ns_events events;
    nvme_emu_dev emu{};
    emu.cb_ctx = &events;
    drv.emu = &emu;
    // The lambdas capture nothing and reach events through ctx, the pointer stored in cb_ctx. They
    // lock because events can arrive on another thread than the one waiting.
    drv.attach_ns = [](void *ctx, uint32_t nsid, uint64_t size, uint8_t shift, uint16_t, const nvme_ns_global_id *,
                       void *) {
        auto *e = static_cast<ns_events *>(ctx);
        std::lock_guard<std::mutex> g(e->mu);
        e->log.push_back("attach " + std::to_string(nsid) + " " + std::to_string(size) + " " + std::to_string(shift));
        printf("%s\n", e->log.back().c_str());
        e->cv.notify_all();
        return 0;
    };
    drv.detach_ns = [](void *ctx, uint32_t nsid) {
        auto *e = static_cast<ns_events *>(ctx);
        std::lock_guard<std::mutex> g(e->mu);
        e->log.push_back("detach " + std::to_string(nsid));
        printf("%s\n", e->log.back().c_str());
        e->cv.notify_all();
        return 0;
    };
    int rc = nvmf_emu_start_ctrl(&ep);
    CHECK(rc == 0, "start %d", rc);
    printf("started, cntlid %u, event thread %d\n", c->cntlid, (int)c->aen_started);
    CHECK(c->aen_started, "the target announces namespace notices");
    // Sizes are in bytes: 67108864 is 64 MiB. The last number is the block shift, so either
    // 4096-byte or 512-byte blocks are accepted.
    CHECK(events.wait_for("attach 1 67108864 12", 1000) || events.wait_for("attach 1 67108864 9", 1000),
          "namespace 1 attached");

    CHECK(write_text(subsys + "/namespaces/2/enable", "1"), "enable namespace 2");
    CHECK(events.wait_for("attach 2 33554432 12", 15000) || events.wait_for("attach 2 33554432 9", 100),
          "namespace 2 arrives by an event");
    // The file has to grow before the revalidation, which makes the kernel read its size again;
    // 128 << 20 is the 134217728 expected in the event.
    CHECK(truncate("/tmp/nvmet/ns1.img", 128 << 20) == 0, "grow the backing file");
    CHECK(write_text(subsys + "/namespaces/1/revalidate_size", "1"), "revalidate namespace 1");
    CHECK(events.wait_for("attach 1 134217728 12", 15000) || events.wait_for("attach 1 134217728 9", 100),
          "the new size of namespace 1 arrives by an event");

    CHECK(unlink(port_link.c_str()) == 0, "take the port away");
    CHECK(within(15000, [&] { return c->failures_reported.load() == 1; }), "failure reported");
    // Six seconds, three times the keep-alive time-out of 2000 ms set above, so that a repeated
    // report would have time to appear.
    usleep(3 * 2000 * 1000);
    CHECK(c->failures_reported.load() == 1, "reported exactly once (%d)", c->failures_reported.load());
    CHECK(nvmf_emu_fail_ctrl(c) == 11, "a second report is refused");
    printf("port taken away: one failure report\n");

    // What the driver does with a failed endpoint: stop it with its namespaces, start it again later.
    nvmf_emu_stop_ctrl(&ep, 1);
    CHECK(symlink(subsys.c_str(), port_link.c_str()) == 0, "port back");
    rc = -1;
    // A start may fail until the target serves the port again, so it is tried up to 20 times with
    // half a second between tries. The controller is the same one: stopping does not delete it,
    // and no new create is needed.
    for (int i = 0; i < 20 && rc != 0; i++) {
        rc = nvmf_emu_start_ctrl(&ep);
        if (rc != 0)
            usleep(500000);
    }
    CHECK(rc == 0, "the path comes back: start %d", rc);
    CHECK(events.wait_for("attach 2 33554432 12", 1000) || events.wait_for("attach 2 33554432 9", 100),
          "namespaces attached again");
    printf("port back: started again\n");
    nvmf_emu_stop_ctrl(&ep, 1);
    nvmf_emu_delete_ctrl(c);
    return 0;
}

int cmd_iface(const char *rdma_dev)
{
    // 16 bytes hold a Linux interface name, or the longest dotted IPv4 address of 15 characters,
    // with the final NUL.
    char iface[16] = {};
    char addr[16] = {};
    int rc = dev_to_iface(rdma_dev, iface);
    if (rc != 0) {
        printf("%s: no interface (%d)\n", rdma_dev, rc);
        return 1;
    }
    rc = iface_to_ipaddr(iface, addr, sizeof(addr));
    printf("%s: %s %s\n", rdma_dev, iface, rc == 0 ? addr : "(no address)");
    return rc == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    // Output to a pipe would otherwise be fully buffered; line by line, the scripts see progress
    // even if the process dies.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Handled before the argument count check, as it takes one argument and opens no connection.
    if (argc == 3 && !strcmp(argv[1], "iface"))
        return cmd_iface(argv[2]);
    if (argc < 6) {
        fprintf(stderr, "usage: %s bringup|connect|cycles|waiters ADDR PORT NQN HOSTNQN [OUTDIR|N]\n", argv[0]);
        return 64;
    }
    if (nvme_init_logger() != 0)
        return 65;
    std::string cmd = argv[1];
    int rc;
    // OUTDIR and N are read as argv[4] without a test, so these sub-commands require the seventh
    // argument; without it the chain falls through to 64.
    if (cmd == "bringup" && argc == 7)
        rc = cmd_bringup(argv + 2);
    else if (cmd == "connect")
        rc = cmd_connect(argv + 2);
    else if (cmd == "cycles" && argc == 7)
        rc = cmd_cycles(argv + 2);
    else if (cmd == "waiters")
        rc = cmd_waiters(argv + 2);
    else if (cmd == "backend")
        rc = cmd_backend(argv + 2);
    else
        rc = 64;
    // Sessions are gone by now, since each sub-command has returned, so their teardown could still
    // log.
    nvme_close_logger();
    return rc;
}
