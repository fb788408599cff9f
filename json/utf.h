// UTF-8 and UTF-16 helpers for the JSON reader's string scanner.
#pragma once
#include <stddef.h>
#include <stdint.h>

// Length of the valid UTF-8 sequence at p (at most end - p bytes), or 0 when it is
// truncated, overlong, a surrogate or above U+10FFFF. The caller handles ASCII itself.
static inline int utf8_valid(const uint8_t *p, const uint8_t *end)
{
    size_t avail = (size_t)(end - p);
    uint8_t c = p[0];
    if (c < 0x80)
        return 1;
    if (c < 0xc2 || c > 0xf4)
        return 0;   // continuation byte, overlong 2-byte lead, or beyond U+10FFFF
    if (c < 0xe0) {
        if (avail < 2 || (p[1] & 0xc0) != 0x80)
            return 0;
        return 2;
    }
    if (c < 0xf0) {
        if (avail < 3 || (p[1] & 0xc0) != 0x80 || (p[2] & 0xc0) != 0x80)
            return 0;
        if (c == 0xe0 && p[1] < 0xa0)
            return 0;   // overlong
        if (c == 0xed && p[1] > 0x9f)
            return 0;   // U+D800..U+DFFF
        return 3;
    }
    if (avail < 4 || (p[1] & 0xc0) != 0x80 || (p[2] & 0xc0) != 0x80 || (p[3] & 0xc0) != 0x80)
        return 0;
    if (c == 0xf0 && p[1] < 0x90)
        return 0;   // overlong
    if (c == 0xf4 && p[1] > 0x8f)
        return 0;   // above U+10FFFF
    return 4;
}

// Number of bytes that code point cp takes in UTF-8 (cp must be a valid scalar value).
static inline int utf8_codepoint_len(uint32_t cp)
{
    if (cp < 0x80)
        return 1;
    if (cp < 0x800)
        return 2;
    if (cp < 0x10000)
        return 3;
    return 4;
}

// Writes cp as UTF-8 at out; out must have room for utf8_codepoint_len(cp) bytes.
static inline int utf8_encode_unsafe(uint8_t *out, uint32_t cp)
{
    if (cp < 0x80) {
        out[0] = (uint8_t)cp;
        return 1;
    }
    if (cp < 0x800) {
        out[0] = (uint8_t)(0xc0 | (cp >> 6));
        out[1] = (uint8_t)(0x80 | (cp & 0x3f));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = (uint8_t)(0xe0 | (cp >> 12));
        out[1] = (uint8_t)(0x80 | ((cp >> 6) & 0x3f));
        out[2] = (uint8_t)(0x80 | (cp & 0x3f));
        return 3;
    }
    out[0] = (uint8_t)(0xf0 | (cp >> 18));
    out[1] = (uint8_t)(0x80 | ((cp >> 12) & 0x3f));
    out[2] = (uint8_t)(0x80 | ((cp >> 6) & 0x3f));
    out[3] = (uint8_t)(0x80 | (cp & 0x3f));
    return 4;
}

static inline bool utf16_valid_surrogate_high(uint32_t v)
{
    return v >= 0xd800 && v <= 0xdbff;
}

static inline bool utf16_valid_surrogate_low(uint32_t v)
{
    return v >= 0xdc00 && v <= 0xdfff;
}

static inline uint32_t utf16_decode_surrogate_pair(uint32_t high, uint32_t low)
{
    return 0x10000 + (((high - 0xd800) << 10) | (low - 0xdc00));
}
