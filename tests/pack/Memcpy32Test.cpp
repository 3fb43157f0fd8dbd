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
