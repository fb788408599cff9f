// The host side in the test guest, beside nvme_emu_standalone: waits on the emulated controller's asynchronous
// events the way a host driver does, which kest-host's one-shot commands cannot.
//   events FN COUNT SECONDS   enable FN, ask for namespace notices, then COUNT times: arm an event request
//                             (prints "armed N"), wait for it up to SECONDS, print the event and the changed
//                             namespace list; exit 0 when every event is a Namespace Attribute Changed notice
//   path FN SECONDS HOLD       enable FN with one IO queue, read block 0 of namespace 1 (prints "ready"), keep the
//                             controller enabled while the file HOLD exists, then read block 0 again, retrying
//                             for up to SECONDS; exit 0 when both reads succeed with the same data
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <nvme/types.h>

#include "platform/kest/host/nvme_host.h"

namespace {

using kesthost::function;
using kesthost::host_buf;
using kesthost::nvme_host;

// The function opened and its controller enabled; shut down and disabled when the session ends.
struct host_session {
    std::unique_ptr<function> fn;
    std::unique_ptr<nvme_host> h;
    bool open(const char *fname, uint32_t cmd_timeout_ms)
    {
        int err = 0;
        fn = function::open(fname, kesthost::kind::nvme, &err);
        if (!fn) {
            fprintf(stderr, "open %s: %d\n", fname, err);
            return false;
        }
        h = std::make_unique<nvme_host>(*fn);
        h->set_command_timeout(cmd_timeout_ms);
        if (int rc = h->enable(); rc) {
            fprintf(stderr, "enable: %d\n", rc);
            h.reset();
            return false;
        }
        return true;
    }
    ~host_session()
    {
        if (h) {
            h->shutdown();
            h->disable();
        }
    }
};

int cmd_events(const char *fname, int count, int seconds)
{
    host_session s;
    if (!s.open(fname, 30000))
        return 1;
    nvme_host &h = *s.h;
    function &fn = *s.fn;
    uint32_t res = 0;
    uint16_t sf = 0xFFFF;
    if (h.set_features(NVME_FEAT_FID_ASYNC_EVENT, NVME_FEAT_AE_NAN_MASK << NVME_FEAT_AE_NAN_SHIFT, &res, &sf) || sf) {
        fprintf(stderr, "set features (event configuration): status 0x%x\n", sf);
        return 1;
    }
    host_buf log;
    if (fn.alloc(4096, 4096, log))
        return 1;
    int status = 0;
    for (int i = 1; i <= count && !status; i++) {
        bool got = false;
        uint32_t dw0 = 0;
        uint16_t esf = 0;
        kesthost::nvme_sqe aer = {};
        aer.opc = nvme_admin_async_event;
        if (h.submit(0, aer, [&](const kesthost::nvme_cqe &c) {
                dw0 = c.dw0;
                esf = c.sf();
                got = true;
            })) {
            fprintf(stderr, "event request not submitted\n");
            status = 1;
            break;
        }
        printf("armed %d\n", i);
        fflush(stdout);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!got && std::chrono::steady_clock::now() < end)
            h.wait(0, 100);
        if (!got) {
            printf("event %d: none within %d s\n", i, seconds);
            status = 1;
            break;
        }
        unsigned type = dw0 & 0x7, info = (dw0 >> 8) & 0xFF, lid = (dw0 >> 16) & 0xFF;
        printf("event %d: status 0x%x type %u info %u log 0x%02x", i, esf, type, info, lid);
        if (esf || type != NVME_AER_NOTICE || info != NVME_AER_NOTICE_NS_CHANGED || lid != NVME_LOG_LID_CHANGED_NS)
            status = 1;
        // Reading the changed namespace list is what lets the controller report the next notice.
        memset(log.ptr, 0, 4096);
        if (h.get_log_page(NVME_LOG_LID_CHANGED_NS, 0, log, 4096, &sf) || sf) {
            printf(" (log page status 0x%x)\n", sf);
            status = 1;
            break;
        }
        const auto *list = reinterpret_cast<const uint32_t *>(log.ptr);
        printf(" changed");
        for (int k = 0; k < 1024 && list[k]; k++)
            printf(" %u", list[k]);
        printf("\n");
        fflush(stdout);
    }
    fn.free(log);
    return status;
}

int read_block0(nvme_host &h, host_buf &b, uint32_t lbads, uint16_t *sf)
{
    memset(b.ptr, 0, lbads);
    return h.rw(1, false, 1, 0, 1, b, lbads, sf);
}

int cmd_path(const char *fname, int seconds, const char *hold)
{
    host_session s;
    if (!s.open(fname, 10000))
        return 1;
    nvme_host &h = *s.h;
    function &fn = *s.fn;
    int status = 1;
    host_buf id, b0, b1;
    uint16_t sf = 0;
    if (fn.alloc(4096, 4096, id) || fn.alloc(4096, 4096, b0) || fn.alloc(4096, 4096, b1))
        return 1;
    int rc = h.identify(NVME_IDENTIFY_CNS_NS, 1, id, &sf);
    const auto *ns = reinterpret_cast<const nvme_id_ns *>(id.ptr);
    uint32_t lbads = rc || sf ? 0 : 1u << ns->lbaf[ns->flbas & 0xF].ds;
    if (!lbads || lbads > 4096) {
        fprintf(stderr, "identify namespace 1: %d status 0x%x\n", rc, sf);
    } else if ((rc = h.create_io_queues(1, 16)) != 0) {
        fprintf(stderr, "create IO queues: %d\n", rc);
    } else if ((rc = read_block0(h, b0, lbads, &sf)) != 0 || sf) {
        fprintf(stderr, "read before: %d status 0x%x\n", rc, sf);
    } else {
        printf("ready\n");
        fflush(stdout);
        while (access(hold, F_OK) == 0)
            usleep(100000);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        int tries = 0;
        do {
            tries++;
            rc = read_block0(h, b1, lbads, &sf);
            if (rc == 0 && sf == 0)
                break;
            sleep(1);
        } while (std::chrono::steady_clock::now() < end);
        bool same = rc == 0 && sf == 0 && memcmp(b0.ptr, b1.ptr, lbads) == 0;
        printf("read after the port returned: %s after %d tries (%d, status 0x%x)\n",
               same ? "ok" : rc == 0 && sf == 0 ? "data differ" : "failed", tries, rc, sf);
        status = same ? 0 : 1;
        h.delete_io_queues();
    }
    fn.free(b1);
    fn.free(b0);
    fn.free(id);
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && !strcmp(argv[1], "events"))
        return cmd_events(argv[2], atoi(argv[3]), atoi(argv[4]));
    if (argc == 5 && !strcmp(argv[1], "path"))
        return cmd_path(argv[2], atoi(argv[3]), argv[4]);
    fprintf(stderr, "usage: nvmf_guest_host events FN COUNT SECONDS | path FN SECONDS HOLD\n");
    return 2;
}
