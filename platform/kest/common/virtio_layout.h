// BAR layout of a simulated virtio function (PCI modern layout), shared by the service side and the host side.
//
// The host sees the common configuration at common_off, the ISR byte at isr_off, the device configuration
// at devcfg_off and one notification word per queue from notify_off. Register writes are not trapped in
// shared memory, so the selector windows of the common configuration (feature select, queue select) are
// kept by the host side's register accessors, which play the function's register logic: they copy between
// the window and the backing words below, which the device side reads.
#pragma once

#include <cstdint>

#include "platform/kest/common/layout.h"

namespace kestsim::vio {

constexpr uint32_t common_off = 0x0000;
constexpr uint32_t common_len = 0x40;
constexpr uint32_t isr_off = 0x0100;
constexpr uint32_t isr_len = 0x4;
constexpr uint32_t devcfg_off = 0x0200;
constexpr uint32_t devcfg_len = 0x100;
constexpr uint32_t state_off = 0x0400;
constexpr uint32_t queue_tab_off = 0x0500;
constexpr uint32_t max_queues = 64;
constexpr uint32_t notify_off = 0x1000;
constexpr uint32_t notify_mult = 4;
constexpr uint32_t notify_len = max_queues * notify_mult;
constexpr uint16_t no_vector = 0xffff;
constexpr uint32_t max_queue_size = 32768;

// Common configuration, offsets inside it.
constexpr uint32_t c_dfselect = 0;
constexpr uint32_t c_df = 4;
constexpr uint32_t c_gfselect = 8;
constexpr uint32_t c_gf = 12;
constexpr uint32_t c_msix = 16;
constexpr uint32_t c_numq = 18;
constexpr uint32_t c_status = 20;
constexpr uint32_t c_cfggen = 21;
constexpr uint32_t c_qselect = 22;
constexpr uint32_t c_qsize = 24;
constexpr uint32_t c_qmsix = 26;
constexpr uint32_t c_qenable = 28;
constexpr uint32_t c_qnoff = 30;
constexpr uint32_t c_qdesc = 32;
constexpr uint32_t c_qavail = 40;
constexpr uint32_t c_qused = 48;
constexpr uint32_t c_qndata = 56;
constexpr uint32_t c_qreset = 58;

// Backing words behind the windows; every field is accessed atomically.
struct state_words {
    uint64_t device_feature; // device: offered features
    uint64_t driver_feature; // host: accepted features
    uint32_t reset_count;    // host: +1 at each write of 0 to the device status
    uint32_t reset_ack;      // device: reset_count once the device has let go of the old rings
    uint32_t dev_open;       // device: a controller serves the function
    uint32_t notifies;       // host: notifications written
};
static_assert(sizeof(state_words) <= queue_tab_off - state_off);

struct queue_words {
    uint16_t size;     // host: chosen size (reset: max_size)
    uint16_t msix;     // host: vector (reset: no_vector)
    uint16_t enable;   // host
    uint16_t max_size; // device: largest size; 0 = the queue does not exist
    uint64_t desc;     // host: descriptor table address
    uint64_t driver;   // host: available ring address
    uint64_t device;   // host: used ring address
};
static_assert(sizeof(queue_words) == 32);
static_assert(queue_tab_off + max_queues * sizeof(queue_words) <= notify_off);
static_assert(notify_off + notify_len <= bar_size);

inline state_words &state(const mapping &m)
{
    return *reinterpret_cast<state_words *>(m.bar() + state_off);
}
inline queue_words &queue(const mapping &m, uint32_t q)
{
    return reinterpret_cast<queue_words *>(m.bar() + queue_tab_off)[q];
}
inline uint8_t &status_byte(const mapping &m)
{
    return *(m.bar() + common_off + c_status);
}
inline uint8_t &cfggen_byte(const mapping &m)
{
    return *(m.bar() + common_off + c_cfggen);
}
inline uint16_t &common16(const mapping &m, uint32_t off)
{
    return *reinterpret_cast<uint16_t *>(m.bar() + common_off + off);
}
inline uint32_t &common32(const mapping &m, uint32_t off)
{
    return *reinterpret_cast<uint32_t *>(m.bar() + common_off + off);
}
inline uint64_t &common64(const mapping &m, uint32_t off)
{
    return *reinterpret_cast<uint64_t *>(m.bar() + common_off + off);
}
inline uint32_t &isr_word(const mapping &m)
{
    return *reinterpret_cast<uint32_t *>(m.bar() + isr_off);
}
inline uint8_t *devcfg(const mapping &m)
{
    return m.bar() + devcfg_off;
}

// Split virtqueue layout.
struct desc {
    uint64_t addr;
    uint32_t len;
    uint16_t flags;
    uint16_t next;
};
static_assert(sizeof(desc) == 16);
constexpr uint16_t desc_f_next = 1;
constexpr uint16_t desc_f_write = 2;
constexpr uint16_t desc_f_indirect = 4;
constexpr uint16_t avail_f_no_interrupt = 1;

// Bytes of each ring part for a queue of n entries (without the event-index words).
constexpr uint64_t desc_bytes(uint32_t n)
{
    return 16ull * n;
}
constexpr uint64_t avail_bytes(uint32_t n)
{
    return 4ull + 2ull * n + 2;
}
constexpr uint64_t used_bytes(uint32_t n)
{
    return 4ull + 8ull * n + 2;
}

} // namespace kestsim::vio
