#include "platform/CRC.h"

#include <array>
#include <mutex>

uint32_t CRCTable[256];

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;

// Slicing-by-8 tables: slice 0 is the byte-wise table, slice k advances a byte
// through k further zero bytes. Built at compile time, so a CRC never depends on
// whether InitCRC has run yet.
using SliceTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr SliceTables makeTables()
{
    SliceTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
        for (int s = 1; s < 8; ++s)
            t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    return t;
}

constexpr SliceTables kTables = makeTables();
static_assert(kTables[0][128] == kPolynomial);

inline uint32_t loadLE32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint32_t update(uint32_t crc, const unsigned char* p, uint32_t length)
{
    const auto& t = kTables;
    while (length >= 8) {
        uint32_t lo = loadLE32(p) ^ crc;
        uint32_t hi = loadLE32(p + 4);
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        p += 8;
        length -= 8;
    }
    while (length--)
        crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return crc;
}

std::once_flag tableFilled;

} // namespace

void InitCRC()
{
    // Loaders call this again before they check; fill once so that a second call
    // never writes under a reader.
    std::call_once(tableFilled, [] {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
            CRCTable[i] = c;
        }
    });
}

uint32_t GetCRC(const void* buffer, uint32_t length)
{
    if (length == 0)
        return 0;
    return update(0, static_cast<const unsigned char*>(buffer), length);
}

uint32_t GetGPTCRC(const void* buffer, uint32_t length)
{
    if (length == 0)
        return 0;
    return ~update(0xFFFFFFFFu, static_cast<const unsigned char*>(buffer), length);
}
