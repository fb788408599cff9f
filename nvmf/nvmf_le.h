// Little-endian fields of capsules, completion entries and identify data.
#pragma once
#include <stdint.h>

// Converts integers to and from little-endian bytes one byte at a time, so neither the host's byte
// order nor the pointer's alignment matters.
inline void nvmf_put_le16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

inline void nvmf_put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

inline void nvmf_put_le64(uint8_t *p, uint64_t v)
{
    nvmf_put_le32(p, (uint32_t)v);
    nvmf_put_le32(p + 4, (uint32_t)(v >> 32));
}

inline uint16_t nvmf_le16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }

inline uint32_t nvmf_le32(const uint8_t *p)
{
    // Each byte is widened before its shift, as 0x80 << 24 would not fit an int.
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

inline uint64_t nvmf_le64(const uint8_t *p) { return (uint64_t)nvmf_le32(p) | ((uint64_t)nvmf_le32(p + 4) << 32); }
