// The simulated adapter's own cost per IO, on one thread: a host ring of 4 KiB reads kept QD deep, the adapter's
// SQE delivery, a receive callback that answers at once (optionally after a 4 KiB DMA to the host buffer), CQE
// post and retire. Only the adapter's calls are timed; under callgrind (`valgrind --tool=callgrind
// --collect-atstart=no`) only they are counted, so two IO counts give its instructions per IO. One core and hot
// caches: the lower end of what it costs beside a host on another core.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <valgrind/callgrind.h>

#include <kest.h>
#include <rdma_plat.h>
#include "bench/common/stats.h"
#include "platform/kest/host/host.h"

namespace {

using bench_stats::now_ns;

// One service object carries the controller side's ring state into the receive callback through
// the queue's user context, while the post and reap lambdas in main play the host on the same two
// rings. Control goes round in batches: post fills QD commands, one doorbell announces them, the
// progress call runs the callback for the arriving commands, and reap collects the completions by
// phase bit. Both sides start at phase 1 and flip it on each wrap of the completion ring, so they
// must agree on the entry count. Everything runs on one thread, so this state needs no locks.
struct service {
    kest_dma_q *q = nullptr;
    uint16_t cq_entries = 0, cq_tail = 0, sq_entries = 0, sq_head = 0;
    uint8_t phase = 1;
    bool data = false;
    uint8_t *local = nullptr;
    uint32_t lkey = 0, rkey = 0;
    int errors = 0;
};

// Answers one command inside the progress call: optional data write first, then the 16-byte
// completion, both queued on the same q. A failed call only bumps errors, which main turns into
// the exit code.
void rx(kest_dma_q *q, void *d, uint32_t)
{
    auto *s = static_cast<service *>(q->user_ctx);
    const auto *sqe = static_cast<const uint8_t *>(d);
    if (s->data) {
        // PRP1 sits at byte 24 of the command. It alone describes the transfer because main
        // allocates the host buffers as 4 KiB aligned to 4 KiB.
        uint64_t prp1;
        memcpy(&prp1, sqe + 24, 8);
        if (kest_dma_q_write(q, s->local, 4096, s->lkey, prp1, s->rkey, nullptr) < 0)
            s->errors++;
    }
    // The head moves before the completion is built, so the value reported to the host already
    // counts this command as consumed.
    s->sq_head = uint16_t((s->sq_head + 1) % s->sq_entries);
    uint8_t cqe[16] = {};
    memcpy(cqe + 8, &s->sq_head, 2);
    uint16_t qid = 1, st = s->phase;
    memcpy(cqe + 10, &qid, 2);
    // The command id is copied from bytes 2-3 of the command. The status word holds only the phase
    // in bit 0, which means success.
    memcpy(cqe + 12, sqe + 2, 2);
    memcpy(cqe + 14, &st, 2);
    if (kest_dma_q_send_completion(q, cqe, 16) != 0)
        s->errors++;
    // At QD 32 the ring has 66 entries: the 66th completion brings the tail back to 0 and flips
    // the phase from 1 to 0, so entries left from the previous lap don't look new.
    if (++s->cq_tail == s->cq_entries) {
        s->cq_tail = 0;
        s->phase ^= 1;
    }
}

} // namespace

int main(int argc, char **argv)
{
    uint64_t ios = 2000000;
    uint32_t qd = 32;
    int repeats = 5;
    bool data = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--ios" && i + 1 < argc)
            ios = strtoull(argv[++i], nullptr, 0);
        else if (a == "--qd" && i + 1 < argc)
            qd = uint32_t(atoi(argv[++i]));
        else if (a == "--repeats" && i + 1 < argc)
            repeats = atoi(argv[++i]);
        else if (a == "--data")
            data = true;
        else {
            fprintf(stderr, "usage: %s [--ios N] [--qd N] [--repeats R] [--data]\n", argv[0]);
            return 1;
        }
    }
    // Out-of-range depths fall back to 32 rather than being clamped: 0, 513 and -1 (a huge value
    // once unsigned) all give 32.
    if (qd < 1 || qd > 512)
        qd = 32;
    char tmpl[] = "/dev/shm/kest-path-XXXXXX";
    // A directory chosen by the caller is kept. Otherwise mkdtemp fills in the template in place,
    // which is why it is a writable array.
    if (!getenv("KEST_SIM_DIR")) {
        if (!mkdtemp(tmpl))
            return 1;
        setenv("KEST_SIM_DIR", tmpl, 1);
    }
    int n = 0;
    ibv_device **list = rdma_plat_get_device_list(&n);
    kest_context *ctx = nullptr;
    for (int i = 0; list && i < n && !ctx; i++)
        if (strcmp(rdma_plat_device_name(list[i]), "kestsim0") == 0)
            ctx = kest_open(list[i]);
    rdma_plat_free_device_list(list);
    if (!ctx) {
        fprintf(stderr, "no kestsim0\n");
        return 1;
    }
    kest_nvme_ctrl_counters *ctrs = kest_nvme_create_ctrl_counters(ctx);
    kest_device_attr a{kest_pci_type::nvme_pf, 0, 0, ctrs ? ctrs->id : 0};
    kest_device *dev = kest_open_device(ctx, &a);
    auto host = kesthost::function::open("kestsim0/pf0", kesthost::kind::nvme);
    if (!dev || !host || kest_nvme_init_device(dev) != 0)
        return 1;
    // Twice the depth plus two, so 66 at QD 32 and 1026 at the maximum of 512. At most QD commands
    // are outstanding, so neither ring can fill up.
    const uint16_t entries = uint16_t(2 * qd + 2);
    kesthost::host_buf sqmem, cqmem;
    std::vector<kesthost::host_buf> bufs(qd);
    if (host->alloc(entries * 64u, 4096, sqmem) || host->alloc(entries * 16u, 4096, cqmem))
        return 1;
    for (auto &b : bufs)
        if (host->alloc(4096, 4096, b))
            return 1;
    ibv_pd *pd = rdma_plat_alloc_pd(ctx->ibv_ctx);
    std::vector<uint8_t> local(4096, 0x5a);
    ibv_mr *mr = kest_reg_mr(pd, local.data(), local.size());
    kest_cross_mkey *key = kest_create_cross_mkey(pd, dev);
    kest_nvme_cq_attr ca{};
    ca.type = kest_nvme_q_type::sqe_only;
    ca.id = 1;
    ca.entries = entries;
    ca.base = cqmem.haddr;
    ca.no_interrupts = 1;
    kest_nvme_cq *cq = kest_nvme_create_cq(dev, &ca);
    kest_nvme_sq_attr sa{};
    sa.type = kest_nvme_q_type::sqe_only;
    sa.id = 1;
    sa.entries = entries;
    sa.base = sqmem.haddr;
    sa.cq = cq;
    kest_nvme_sq *sq = kest_nvme_create_sq(dev, &sa);
    service svc;
    svc.cq_entries = svc.sq_entries = entries;
    svc.data = data;
    svc.local = local.data();
    svc.lkey = mr ? mr->lkey : 0;
    svc.rkey = key ? key->id : 0;
    dma_queue_params p{};
    // A command can queue two sends, its data write and its completion, so there is room for two
    // per ring entry plus 8 spare: 140 at QD 32.
    p.tx_qsize = 2u * entries + 8;
    p.tx_elem_size = 16;
    p.rx_qsize = entries;
    p.rx_elem_size = 64;
    // The queue keeps a pointer to this local object, so the queue has to be destroyed before main
    // returns.
    p.user_ctx = &svc;
    p.rx_cb = rx;
    // Earlier creation results are not checked one by one: a null sq, mr or key leaves q null,
    // then lp.qp null, and the single test below reports it.
    kest_dma_q *q = sq && mr && key ? kest_dma_q_create(pd, &p) : nullptr;
    nvme_sq_link_params lp{};
    lp.state = kest_sq_link_state::link;
    lp.qp = q ? kest_dma_q_get_fw_qp(q) : nullptr;
    if (!lp.qp || kest_nvme_modify_sq(sq, KEST_NVME_MODIFY_SQ_LINK, &lp) != 0) {
        fprintf(stderr, "queue setup failed\n");
        return 1;
    }
    svc.q = q;

    // Host side: qd reads posted, then the adapter runs until all are answered, then the host reaps.
    uint16_t sq_tail = 0, cq_head = 0, cid = 0;
    uint8_t hphase = 1;
    // Writes one read command at the tail without ringing the doorbell; run does that once per
    // batch. Ids wrap at the entry count, which is above QD, so no two outstanding commands share
    // one.
    auto post = [&](uint32_t k) {
        uint8_t *e = sqmem.ptr + size_t(sq_tail) * 64;
        memset(e, 0, 64);
        e[0] = 0x02;
        memcpy(e + 2, &cid, 2);
        // The block count is zero-based, so 7 asks for 8 blocks.
        uint32_t nsid = 1, cdw12 = 7;
        memcpy(e + 4, &nsid, 4);
        memcpy(e + 24, &bufs[k].haddr, 8);
        memcpy(e + 48, &cdw12, 4);
        cid = uint16_t((cid + 1) % entries);
        sq_tail = uint16_t((sq_tail + 1) % entries);
    };
    // Consumes completions until one carries the wrong phase, and returns how many it took,
    // possibly 0. Bit 16 of the last dword is bit 0 of the status word that rx stores at byte 14.
    auto reap = [&] {
        uint32_t got = 0;
        for (;;) {
            auto *w = reinterpret_cast<uint32_t *>(cqmem.ptr + size_t(cq_head) * 16);
            if (((kestsim::load(w[3]) >> 16) & 1) != hphase)
                break;
            got++;
            if (++cq_head == entries) {
                cq_head = 0;
                hphase ^= 1;
            }
        }
        host->ring_cq_head(1, cq_head);
        return got;
    };
    // Works in whole batches, so count is rounded up to a multiple of QD: 100 at QD 32 runs 128.
    // The return value is the real number and is the one to divide by.
    auto run = [&](uint64_t count, uint64_t &adapter_ns) {
        uint64_t done = 0, t_in = 0;
        while (done < count) {
            for (uint32_t k = 0; k < qd; k++)
                post(k);
            host->ring_sq_tail(1, sq_tail);
            uint32_t got = 0;
            while (got < qd) {
                uint64_t t0 = now_ns();
                // The toggles switch collection on and off again around the progress call, leaving
                // out posting, reaping and the clock reads.
                CALLGRIND_TOGGLE_COLLECT;
                kest_dma_q_progress(q);
                CALLGRIND_TOGGLE_COLLECT;
                t_in += now_ns() - t0;
                got += reap();
            }
            done += got;
        }
        adapter_ns = t_in;
        return done;
    };
    uint64_t warm_ns;
    // 1000 batches of warm-up, left out of the timings. Callgrind does count them, but they cancel
    // in the difference of two runs. That difference covers all repeats: 1M against 2M IOs at 5
    // repeats is 5M IOs.
    run(qd * 1000, warm_ns);
    std::vector<double> ns;
    for (int r = 0; r < repeats; r++) {
        uint64_t t;
        uint64_t done = run(ios, t);
        ns.push_back(double(t) / double(done));
    }
    bench_stats::summary s = bench_stats::summarize(ns);
    printf("adapter's own cost, one thread, QD%u 4 KiB reads%s: %s ns per IO (median [range, repeats])\n", qd,
           data ? " with a 4 KiB DMA each" : "", bench_stats::text(s, "%.1f").c_str());
    if (svc.errors)
        printf("%d adapter calls failed\n", svc.errors);
    // Teardown goes from user to used: the submission queue is unlinked before the DMA queue
    // behind it goes away, and is destroyed before the completion queue it posts to. The keys go
    // before their protection domain.
    kest_dma_q_flush(q);
    kest_dma_q_progress(q);
    lp.state = kest_sq_link_state::unlink;
    kest_nvme_modify_sq(sq, KEST_NVME_MODIFY_SQ_LINK, &lp);
    kest_dma_q_destroy(q);
    kest_nvme_destroy_sq(sq);
    kest_nvme_destroy_cq(cq);
    kest_destroy_cross_mkey(key);
    kest_dereg_mr(mr);
    rdma_plat_dealloc_pd(pd);
    host.reset();
    kest_close_device(dev);
    kest_nvme_destroy_ctrl_counters(ctrs);
    kest_close(ctx);
    return svc.errors ? 1 : 0;
}
