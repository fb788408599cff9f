// NVMe host driver over a simulated function, written from the NVMe base specification.
// Layouts and constants come from libnvme's <nvme/types.h>.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/kest/host/host.h"

namespace kesthost {

// Submission queue entry (64 bytes).
struct nvme_sqe {
    uint8_t opc;
    uint8_t flags; // FUSE, PSDT (bits 7:6)
    uint16_t cid;
    uint32_t nsid;
    uint32_t cdw2, cdw3;
    uint64_t mptr;
    uint64_t dptr[2]; // PRP1, PRP2, or one SGL descriptor
    uint32_t cdw10, cdw11, cdw12, cdw13, cdw14, cdw15;
};
static_assert(sizeof(nvme_sqe) == 64);

// Completion queue entry (16 bytes).
struct nvme_cqe {
    uint32_t dw0, dw1;
    uint16_t sqhd, sqid, cid;
    uint16_t status; // bit 0 phase, bits 15:1 status field
    uint16_t sf() const { return status >> 1; } // SC in 7:0, SCT in 10:8, DNR in 14
};
static_assert(sizeof(nvme_cqe) == 16);

// How a command's data pointer is built.
enum class data_shape {
    automatic,  // PRPs, or a single SGL data block when the controller reports SGLs and prefers them
    prp,        // PRP1/PRP2 and PRP lists (chained when a list page fills)
    sgl_block,  // one SGL data block descriptor
    sgl_chain,  // data blocks of sgl_chunk bytes in chained segments of sgl_per_segment descriptors
};

struct data_opts {
    data_shape shape = data_shape::automatic;
    uint32_t sgl_chunk = 4096;
    uint32_t sgl_per_segment = 4;
};

// "No such command" and other driver failures are negative errnos; NVMe statuses are positive status fields.
std::string status_text(uint16_t sf);

// A command that saw no completion within the command timeout.
constexpr int err_timeout = -110;
// The controller reports a fatal status (CSTS.CFS): commands end at once.
constexpr int err_ctrl_fatal = -121;
// What a Linux host waits for a command by default.
constexpr uint32_t default_command_timeout_ms = 30000;

class nvme_host {
public:
    explicit nvme_host(function &fn);
    ~nvme_host();

    // Enable: clears CC.EN first when set, programs the admin queue, sets EN with MPS 0, IOSQES 6,
    // IOCQES 4, and waits for RDY within CAP.TO x 500 ms. 0, -110 time-out, -5 CFS. An enable that times out
    // clears CC.EN again and puts the admin queue registers back as they were.
    int enable(uint16_t admin_entries = 32);
    // Controller reset: CC.EN 0, doorbells zeroed, waits for RDY 0.
    int disable();
    // Normal shutdown: CC.SHN 01b, waits for SHST 10b.
    int shutdown();
    uint32_t timeout_ms() const { return timeout_ms_; }
    // Bounds every register wait (enable, disable, shutdown) below CAP.TO x 500 ms; 0: CAP.TO alone.
    void set_register_wait_limit(uint32_t ms) { wait_limit_ms_ = ms; }
    // What the last register wait that failed waited for ("CSTS.RDY 1", ...), or "".
    const char *waited_for() const { return waited_for_; }
    void set_command_timeout(uint32_t ms) { cmd_timeout_ms_ = ms; }
    uint32_t command_timeout() const { return cmd_timeout_ms_; }
    // After a command timed out or the controller reported CSTS.CFS, the controller counts as lost: commands,
    // queue deletion and shutdown fail at once with that error, and disable does not wait for it; the next
    // enable starts afresh. 0 while the controller answers.
    int lost() const { return lost_; }
    // For callers that wait on submit/poll themselves: their own time-out makes the controller lost too.
    void set_lost(int err) { lost_ = err; }
    // err_ctrl_fatal when CSTS.CFS is set (and the controller is then lost), else 0.
    int check_fatal();

    // IO queue pairs 1..count, each with entries entries (Create IO CQ, then SQ). 0, or a status/errno.
    int create_io_queues(uint16_t count, uint16_t entries, bool interrupts = true);
    int delete_io_queues();
    uint16_t io_queue_count() const { return static_cast<uint16_t>(queues_.size() ? queues_.size() - 1 : 0); }

    // Synchronous command on queue qid (0 = admin). Returns 0 with *out set (status may be non-zero),
    // or a negative errno (err_timeout, err_ctrl_fatal, -11 queue full, -5 a protocol fault).
    int exec(uint16_t qid, nvme_sqe &cmd, nvme_cqe *out);

    // Asynchronous use: submit, then poll. The callback runs inside poll.
    using done_fn = std::function<void(const nvme_cqe &)>;
    int submit(uint16_t qid, nvme_sqe &cmd, done_fn done, std::vector<host_buf> extra = {});
    int poll(uint16_t qid); // completions consumed, or -5 on a protocol fault
    // Polls; with nothing to reap, sleeps on the queue's interrupt vector up to timeout_ms. Same result.
    int wait(uint16_t qid, int timeout_ms);
    // Synchronous commands wait on interrupts instead of spinning (queues created with interrupts).
    void set_wait_on_interrupts(bool on) { wait_irq_ = on; }
    uint32_t outstanding(uint16_t qid) const;

    // Data pointers over a host buffer; list pages come from the window and are released on completion.
    int map_data(nvme_sqe &cmd, const host_buf &buf, size_t len, const data_opts &opts, std::vector<host_buf> &extra);

    // Admin helpers: 0 with *sf the status field, or a negative errno.
    int identify(uint8_t cns, uint32_t nsid, host_buf &buf4k, uint16_t *sf);
    int get_features(uint8_t fid, uint32_t cdw11, uint32_t *result, uint16_t *sf);
    int set_features(uint8_t fid, uint32_t cdw11, uint32_t *result, uint16_t *sf);
    int get_log_page(uint8_t lid, uint32_t nsid, host_buf &buf, uint32_t len, uint16_t *sf);

    // IO helpers (blocks of lba_size bytes).
    int rw(uint16_t qid, bool write, uint32_t nsid, uint64_t lba, uint32_t blocks, const host_buf &buf,
           uint32_t lba_size, uint16_t *sf, const data_opts &opts = {});
    int flush(uint16_t qid, uint32_t nsid, uint16_t *sf);

    bool sgl_supported() const { return sgl_supported_; }
    void set_sgl_supported(bool on) { sgl_supported_ = on; }
    uint64_t protocol_faults() const { return faults_; }
    // The host memory of every queue's SQ and CQ ring: the only host memory besides read buffers that a
    // command changes.
    std::vector<host_buf> queue_memory() const;
    function &fn() { return fn_; }

private:
    int exec_with(uint16_t qid, nvme_sqe &cmd, nvme_cqe *out, std::vector<host_buf> extra);
    int features(uint8_t opc, uint8_t fid, uint32_t cdw11, uint32_t *result, uint16_t *sf);
    struct slot {
        bool busy = false;
        done_fn done;
        std::vector<host_buf> extra;
    };
    struct queue {
        uint16_t qid = 0;
        uint16_t entries = 0;
        host_buf sq, cq;
        uint32_t sq_tail = 0, sq_head = 0;
        uint32_t cq_head = 0;
        uint8_t phase = 1;
        uint16_t vector = 0;
        bool irq = true;
        uint16_t next_cid = 0;
        std::vector<slot> slots; // by cid
        uint32_t busy = 0;
        // Inside poll, submits from completion callbacks write their entries and poll rings the tail once when
        // it returns, as a host driver batches its doorbell writes.
        bool in_poll = false, tail_dirty = false;
    };

    int wait_csts(uint32_t mask, uint32_t value, uint32_t ms, const char *what);
    int create_queue(queue &q, uint16_t qid, uint16_t entries, bool irq);
    void release(queue &q);

    function &fn_;
    std::vector<queue> queues_; // index = qid
    uint32_t timeout_ms_ = 500;
    uint32_t wait_limit_ms_ = 0;
    const char *waited_for_ = "";
    uint32_t cmd_timeout_ms_ = default_command_timeout_ms;
    int lost_ = 0;
    bool sgl_supported_ = false;
    bool wait_irq_ = false;
    uint64_t faults_ = 0;
};

} // namespace kesthost
