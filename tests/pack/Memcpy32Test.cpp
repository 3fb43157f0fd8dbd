#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "pack/Memcpy32.h"

// Whole words and the 0 to 3 bytes after them arrive; nothing past len is touched.
TEST(Memcpy32Test, CopiesWordsThenTheRemainingBytes)
{
    for (uint32_t len : {0u, 1u, 3u, 4u, 7u, 4096u}) {
        alignas(4) uint8_t src[4100];
        alignas(4) uint8_t dst[4104];
        for (uint32_t i = 0; i < sizeof src; ++i)
            src[i] = uint8_t(i * 7 + 1);
        std::fill(std::begin(dst), std::end(dst), 0xEE);
        memcpy32(dst, src, len);
        EXPECT_EQ(std::vector<uint8_t>(dst, dst + len), std::vector<uint8_t>(src, src + len)) << len;
        EXPECT_EQ(dst[len], 0xEE) << len;
    }
}

// The fill reaches every byte of len, words and tail alike, and no further.
TEST(Memcpy32Test, FillsWordsThenTheRemainingBytes)
{
    for (uint32_t len : {0u, 1u, 3u, 4u, 7u, 300u, 4096u}) {
        alignas(4) uint8_t dst[4104];
        std::fill(std::begin(dst), std::end(dst), 0xEE);
        memset32(dst, 0x1A5, len);
        EXPECT_EQ(std::vector<uint8_t>(dst, dst + len), std::vector<uint8_t>(len, 0xA5)) << len;
        EXPECT_EQ(dst[len], 0xEE) << len;
    }
}

// A difference in a word or in the tail bytes is found; bytes past len are not compared.
TEST(Memcpy32Test, CompareFindsADifferenceInWordsAndTail)
{
    struct Case {
        uint32_t len;
        int differAt;  // -1: no difference
        int expected;
    };
    const Case cases[] = {
        {0, 0, 0}, {8, -1, 0}, {8, 0, 1}, {8, 7, 1}, {7, 6, 1}, {7, 7, 0}, {4096, 4095, 1},
    };
    for (const Case& c : cases) {
        alignas(4) uint8_t a[4100];
        alignas(4) uint8_t b[4100];
        for (uint32_t i = 0; i < sizeof a; ++i)
            a[i] = b[i] = uint8_t(i * 13);
        if (c.differAt >= 0)
            b[c.differAt] ^= 0x40;
        EXPECT_EQ(memcmp32(a, b, c.len), c.expected) << c.len << " " << c.differAt;
    }
}
