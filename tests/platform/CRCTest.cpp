#include "platform/CRC.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Bit at a time, straight from the polynomial: shares nothing with the tables.
uint32_t bitwiseCrc(uint32_t crc, const unsigned char* p, size_t n)
{
    while (n--) {
        crc ^= *p++;
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

struct KnownValue {
    const char* text;
    uint32_t crc;
    uint32_t gptCrc;
};

TEST(CRCTest, KnownValuesOfBothVariants)
{
    const KnownValue cases[] = {
        {"", 0, 0},
        {"abc", 0xCA6598D0u, 0x352441C2u},
        {"123456789", 0x2DFD2D88u, 0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", 0xB9C60808u, 0x414FA339u},
    };
    for (const KnownValue& c : cases) {
        SCOPED_TRACE(c.text);
        const uint32_t len = static_cast<uint32_t>(std::strlen(c.text));
        EXPECT_EQ(GetCRC(c.text, len), c.crc);
        EXPECT_EQ(GetGPTCRC(c.text, len), c.gptCrc);
    }
}

TEST(CRCTest, InitCRCFillsTheByteTableAndIsIdempotent)
{
    InitCRC();
    EXPECT_EQ(CRCTable[0], 0u);
    EXPECT_EQ(CRCTable[1], 0x77073096u);
    EXPECT_EQ(CRCTable[128], 0xEDB88320u);
    EXPECT_EQ(CRCTable[255], 0x2D02EF8Du);
    uint32_t copy[256];
    std::memcpy(copy, CRCTable, sizeof copy);
    InitCRC();
    EXPECT_EQ(std::memcmp(copy, CRCTable, sizeof copy), 0);
}

// The word-at-a-time path must agree with the byte step for every length and
// every starting alignment, including the byte tail.
TEST(CRCTest, MatchesBitwiseReferenceAtEveryLengthAndOffset)
{
    std::vector<unsigned char> data(300);
    uint32_t x = 12345;
    for (unsigned char& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<unsigned char>(x >> 16);
    }
    for (size_t offset = 0; offset < 8; ++offset) {
        for (size_t len = 0; len <= 64; ++len) {
            const unsigned char* p = data.data() + offset;
            const uint32_t n = static_cast<uint32_t>(len);
            ASSERT_EQ(GetCRC(p, n), bitwiseCrc(0, p, len)) << "offset " << offset << " len " << len;
            ASSERT_EQ(GetGPTCRC(p, n), len == 0 ? 0u : ~bitwiseCrc(0xFFFFFFFFu, p, len))
                << "offset " << offset << " len " << len;
        }
    }
    EXPECT_EQ(GetCRC(data.data() + 3, 297), bitwiseCrc(0, data.data() + 3, 297));
}

TEST(CRCTest, DetectsASingleFlippedBit)
{
    std::vector<unsigned char> sector(512, 0x5A);
    const uint32_t good = GetCRC(sector.data(), 512);
    sector[317] ^= 0x10;
    EXPECT_NE(GetCRC(sector.data(), 512), good);
}

} // namespace
