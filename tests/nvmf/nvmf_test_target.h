// An in-process NVMe-oF target in place of the RDMA wire of an nvmf_emu_ctrl (its connect, release and post):
// every transport operation above the wire is the transport's own, and answers reach it as work completions
// of its completion handling. The model answers properties (with a programmable ready delay), Identify,
// log pages, features, Keep Alive and Asynchronous Event Requests (held or delayed as asked), reads and writes
// of byte-array namespaces, and lets a test tamper with any answer or inject its own.
#pragma once
#include <stdint.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct nvmf_emu_ctrl;

// How many requests of a queue are free now (taken and given back, so the free list's order changes).
int nvmf_test_free_requests(struct nvmf_emu_ctrl *ctrl, uint16_t qid);

struct nvmf_test_capsule {
    uint16_t qid;
    std::array<uint8_t, 64> cmd;
    std::vector<uint8_t> data; // what the capsule's keyed SGL block held when it was sent
};

using nvmf_test_cqe = std::array<uint8_t, 16>;

// NVMe status fields (CQE bytes 14-15 without the phase tag) a model answers with.
enum : uint16_t {
    NVMF_TEST_SC_INVALID_OPCODE = 0x01 << 1,
    NVMF_TEST_SC_INVALID_FIELD = 0x02 << 1,
    NVMF_TEST_SC_LBA_RANGE = 0x80 << 1,
    NVMF_TEST_SC_CONNECT_INVALID_PARAM = (1 << 9) | (0x82 << 1),
};

class nvmf_test_target {
public:
    nvmf_test_target();
    ~nvmf_test_target();
    nvmf_test_target(const nvmf_test_target &) = delete;
    nvmf_test_target &operator=(const nvmf_test_target &) = delete;

    // Serves ctrl from now on (its create, destroy and send operations); call before its first queue.
    void attach(nvmf_emu_ctrl *ctrl);

    // A namespace of nblocks blocks of 2^lbads bytes, zeroed, active, with an EUI64 of its NSID.
    void add_namespace(uint32_t nsid, uint64_t nblocks, uint8_t lbads = 9);
    void remove_namespace(uint32_t nsid);
    std::vector<uint8_t> ns_data(uint32_t nsid);

    // Completes one outstanding (or the next) Asynchronous Event Request with dword 0.
    void raise_aen(uint32_t dw0);
    // Answers every held command of this opcode now (Keep Alive with success).
    void release_held(uint8_t opcode);
    // Delivers an answer of its own on a queue, byte_len bytes of it.
    void inject(uint16_t qid, const nvmf_test_cqe &cqe, uint32_t byte_len = 16);
    // Delivers a work completion of its own: status and opcode for the request with this CID (a send) or the
    // receive slot wr_id (a receive without data).
    void inject_wc(uint16_t qid, int status, int opcode, uint64_t cid_or_slot);
    // The model's IO handler alone (no transport): the status it answers with.
    uint16_t serve_io(const uint8_t *cmd, uint8_t *payload, uint32_t len);

    std::vector<nvmf_test_capsule> capsules();
    void clear_capsules();
    // Waits (bounded) until some capsule satisfies pred.
    bool wait_capsule(const std::function<bool(const nvmf_test_capsule &)> &pred, int timeout_ms = 10000);
    int held_count(uint8_t opcode);
    // Waits (bounded) until every answer due so far has been delivered.
    bool drain(int timeout_ms = 10000);

    // Knobs: set them under mu (or before the controller uses the target).
    std::mutex mu;
    std::string subnqn = "nqn.2024-01.io.qorv:test-target";
    uint16_t crqsize = 128;      // the accept data's CRQSIZE
    uint16_t cntlid = 0x0021;    // given to the admin Connect
    uint64_t cap;                // MQES 127, CQR, TO 1, NVM command set
    uint32_t vs = 0x10300;
    uint32_t cc = 0;
    int ready_delay_reads = 0;   // CSTS reads answered RDY 0 after CC.EN is set; -1: never ready
    uint8_t id_ctrl[4096];
    std::map<uint32_t, std::vector<uint8_t>> id_ns;   // by NSID, 4096 bytes each
    std::map<uint32_t, std::vector<uint8_t>> ns_desc; // Identify CNS 3 lists by NSID
    std::map<uint8_t, std::vector<uint8_t>> log_pages; // by LID
    std::vector<uint32_t> active_list;                // when set, every Identify CNS 2 answers exactly this
    std::map<uint8_t, uint32_t> features;             // Get Features answers by FID
    std::map<uint8_t, uint32_t> set_feature_answer;   // Set Features dword 0 by FID (default: CDW11)
    std::map<uint8_t, uint32_t> set_feature_cdw11;    // what Set Features last carried, by FID
    std::map<uint8_t, uint16_t> status_by_opcode;     // answer these admin/IO opcodes with a status
    std::map<uint8_t, uint16_t> status_by_fctype;     // fabrics commands likewise
    std::map<uint8_t, bool> hold;                     // answers of these opcodes wait for release_held
    std::set<uint16_t> hold_connect; // Connects of these queues wait for release_held(NVMF_OPC_FABRICS)
    std::map<uint8_t, int> delay_ms;                  // answers of these opcodes come this much later
    // Sees every answer before it leaves; may change it or add answers of its own (delivered after it).
    std::function<void(uint16_t qid, const uint8_t *cmd, nvmf_test_cqe &cqe, std::vector<nvmf_test_cqe> &extra)>
        tamper;
    int keep_alives = 0;
    int post_failure = 0;      // a post fails with this (0: posts succeed)
    bool keep_capsules = true; // record every capsule for capsules() / wait_capsule()
    // IO commands are answered at once on the sender's thread, unrecorded and without mu: a target that costs
    // little more than its data copy. Set before the queues are connected; namespaces stay as they are.
    bool fast_io = false;

    // The wire's side (called through the transport's wire).
    int connect(nvmf_emu_ctrl *ctrl, uint16_t qid, uint16_t depth);
    void release(nvmf_emu_ctrl *ctrl, uint16_t qid);
    int post(nvmf_emu_ctrl *ctrl, uint16_t qid, const uint8_t *cmd, uint8_t *payload, uint32_t len);
    void receive(uint16_t qid, const uint8_t *cmd, uint8_t *payload, uint32_t len);

private:
    struct delivery {
        uint16_t qid;
        nvmf_test_cqe cqe;
        uint32_t byte_len;
        bool raw = false; // a work completion of its own: status, opcode, id
        int status = 0;
        int opcode = 0;
        uint64_t id = 0;
    };
    void deliver(const delivery &d); // under mu, or on the sender's thread for fast IO
    struct held_cmd {
        uint16_t qid;
        uint16_t cid;
    };
    void queue_answer(uint16_t qid, const uint8_t *cmd, nvmf_test_cqe cqe); // under mu
    void schedule(uint16_t qid, const nvmf_test_cqe &cqe, uint32_t byte_len, int delay); // under mu
    uint16_t answer_fabrics(uint16_t qid, const uint8_t *cmd, uint8_t *payload, uint32_t len, uint32_t *dw0,
                            uint32_t *dw1);
    uint16_t answer_admin(const uint8_t *cmd, uint8_t *payload, uint32_t len, uint32_t *dw0);
    uint16_t answer_io(const uint8_t *cmd, uint8_t *payload, uint32_t len);
    void worker();

    nvmf_emu_ctrl *ctrl_ = nullptr;
    std::vector<nvmf_test_capsule> capsules_;
    std::multimap<long long, delivery> due_; // by due time in microseconds of the monotonic clock
    std::vector<std::pair<uint8_t, held_cmd>> held_;
    std::vector<uint32_t> pending_aens_;
    std::map<uint32_t, std::vector<uint8_t>> ns_data_;
    std::map<uint32_t, uint8_t> ns_lbads_;
    std::unique_ptr<std::atomic<uint32_t>[]> rx_next_; // the next receive slot of each queue
    int ready_countdown_ = 0;
    bool ready_ = false;
    bool stop_ = false;
    std::condition_variable cv_;
    std::condition_variable capsule_cv_;
    std::thread worker_;
};
