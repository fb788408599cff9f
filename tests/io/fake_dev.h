// A device-layer stand-in for the IO tests: host memory is a byte array, DMAs queue up in issue order and run
// at fake_dev_progress, completion counting follows the adapter's rule (the callback runs when the last
// signalled DMA of a context ends), and faults can be injected.
#pragma once
#include <stdint.h>

#include <map>
#include <vector>

#include "device/nvme_emu_queue.h"

struct fake_dma_op {
    nvme_emu_request *req;
    uint32_t dir; // 0 to host, 1 from host
    uint64_t raddr;
    void *laddr;
    uint64_t len;
    uint32_t rkey;
    bool signalled;
};

struct fake_dev_state {
    static constexpr uint64_t HOST_BASE = 0x10000000ull;
    std::vector<uint8_t> host;   // host memory at HOST_BASE
    uint32_t send_slots = 64;    // of the one DMA queue
    std::vector<fake_dma_op> queued;
    std::vector<fake_dma_op> done; // every DMA executed, in order
    int sync_copies = 0;
    uint64_t sync_max_len = 0;
    std::vector<uint32_t> sync_keys;
    // Faults: the n-th (from 1) async submit is refused, the n-th executed DMA fails, the n-th sync copy fails.
    int refuse_submit_at = 0;
    int fail_dma_at = 0;
    int fail_sync_at = 0;
    int submits = 0;
    int executed = 0;
    bool pending_unsignalled_error = false;
    std::map<kest_dma_comp *, int> first_err;
    int progress_in_submit = 0; // how often a submit had to progress the queue for slots
    // Queue creation faults and records.
    int fail_create_sq = 0; // qid whose creation fails
    std::vector<int> deleted_sqs, deleted_cqs;
};

fake_dev_state &fake_dev();
void fake_dev_reset(uint64_t host_bytes = 4 << 20);
// Runs every queued DMA; returns how many ran.
int fake_dev_progress();
// Pointer into host memory for a host address.
uint8_t *fake_host(uint64_t addr);
// A queue-ops record for an SQ with the given page shift, bound to the fake queue.
void fake_qops_init(nvme_emu_qops *qops, uint32_t page_shift, uint32_t qid = 1);
