/*
 * Both writers reach battery-backed memory through ovuNvramStore, memset32 by way of memcpy32,
 * while memcmp32 only reads and stops at the first difference.
 */
#include "pack/Memcpy32.h"

#include <cstring>

#include "sim/platform.h"

void memcpy32(void* dst, const void* src, uint32_t len)
{
    // Clearing the low two bits rounds down to whole words: a len of 10 gives 8 here and leaves a
    // 2-byte tail.
    const uint32_t words = len & ~3u;
    if (words != 0)
        ovuNvramStore(dst, src, words, true);
    if (len != words)
        ovuNvramStore(static_cast<uint8_t*>(dst) + words, static_cast<const uint8_t*>(src) + words, len - words);
}

void memset32(void* dst, int value, uint32_t len)
{
    // A block of the fill pattern, stored a block at a time.
    alignas(4) uint8_t pattern[256];
    std::memset(pattern, value & 0xFF, sizeof pattern);
    uint8_t* out = static_cast<uint8_t*>(dst);
    // Blocks before the last are 256 bytes, a multiple of four, so out stays word-aligned: 600
    // bytes go as 256, 256 and 88.
    while (len != 0) {
        const uint32_t n = len < sizeof pattern ? len : uint32_t(sizeof pattern);
        memcpy32(out, pattern, n);
        out += n;
        len -= n;
    }
}

int memcmp32(const void* a, const void* b, uint32_t len)
{
    const uint8_t* x = static_cast<const uint8_t*>(a);
    const uint8_t* y = static_cast<const uint8_t*>(b);
    const uint32_t words = len & ~3u;
    for (uint32_t i = 0; i < words; i += 4) {
        uint32_t wx;
        uint32_t wy;
        std::memcpy(&wx, x + i, 4);
        std::memcpy(&wy, y + i, 4);
        if (wx != wy)
            return 1;
    }
    for (uint32_t i = words; i < len; ++i)
        if (x[i] != y[i])
            return 1;
    return 0;
}
