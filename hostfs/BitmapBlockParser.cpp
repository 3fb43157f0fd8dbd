#include <cstring>

#include "hostfs/AllocBlockParser.h"
#include "include/AssertReport.h"
#include "util/HexDump.h"

void AllocBlockParser::SetAllocBlockAddr(const uint64_t& lba, const uint8_t* data)
{
    m_lba = lba;
    m_data = data;
}

void AllocBlockParser::SetParamsForLbaCalculation(uint64_t firstCluster, uint32_t numBlocksInCluster)
{
    m_firstCluster = firstCluster;
    m_numBlocksInCluster = numBlocksInCluster;
}

void BitmapBlockParser::GetNextFreeUnitRun(uint32_t startUnit, uint32_t alignOffset, uint32_t unitsPerCluster,
                                           uint32_t headUnits, uint32_t maxUnits, uint32_t endUnit,
                                           uint32_t& runStart, uint32_t& runLength) const
{
    GetNextFreeBit(startUnit, alignOffset, unitsPerCluster, headUnits, maxUnits, endUnit, runStart, runLength);
}

bool BitmapBlockParser::BitSearch(uint32_t pos, uint32_t offset, const Search& s, uint32_t& runStart,
                                  uint32_t& runLength) const
{
    const uint32_t byteEnd = (pos & ~7u) + 8;
    const uint32_t step = s.unitsPerCluster == 0 ? 1 : s.unitsPerCluster;
    for (uint64_t c = uint64_t(pos) + offset; c < byteEnd && c < s.endUnit; c += step) {
        const uint32_t candidate = uint32_t(c);
        if (bit(candidate) != 0)
            continue;
        uint32_t count = 0;
        while (count < s.maxUnits && candidate + count < s.endUnit) {
            const uint32_t u = candidate + count;
            // Whole free bytes at once.
            if ((u & 7) == 0 && u + 8 <= s.endUnit && count + 8 <= s.maxUnits && m_data[u >> 3] == 0) {
                count += 8;
                continue;
            }
            if (bit(u) != 0)
                break;
            ++count;
        }
        if (count == s.maxUnits && count != 0) {
            runStart = candidate;
            runLength = count;
            return true;
        }
        if (uint64_t(count) >= uint64_t(step) + s.headUnits) {
            runStart = candidate;
            runLength = s.headUnits + (count - s.headUnits) / step * step;
            return true;
        }
    }
    return false;
}

bool BitmapBlockParser::DwordSearch(uint32_t firstWord, uint32_t alignOffset, const Search& s, uint32_t& runStart,
                                    uint32_t& runLength) const
{
    const uint32_t words = s.endUnit / 32;
    for (uint32_t w = firstWord; w < words; ++w) {
        uint32_t word;
        std::memcpy(&word, m_data + 4 * w, 4);
        if (word == 0xFFFFFFFFu)
            continue;
        for (uint32_t b = 4 * w; b < 4 * w + 4; ++b)
            if (m_data[b] != 0xFF && BitSearch(8 * b, alignOffset, s, runStart, runLength))
                return true;
    }
    return false;
}

void BitmapBlockParser::GetNextFreeBit(uint32_t startUnit, uint32_t alignOffset, uint32_t unitsPerCluster,
                                       uint32_t headUnits, uint32_t maxUnits, uint32_t endUnit, uint32_t& runStart,
                                       uint32_t& runLength) const
{
    const Search s{unitsPerCluster, headUnits, maxUnits, endUnit};
    runStart = endUnit;
    runLength = 0;
    if (startUnit >= endUnit)
        return;
    uint32_t byte = startUnit / 8;
    if (startUnit % 8 != 0) {
        if (BitSearch(startUnit, 0, s, runStart, runLength))
            return;
        ++byte;
    }
    for (; byte % 4 != 0 && uint64_t(byte) * 8 < endUnit; ++byte)
        if (m_data[byte] != 0xFF && BitSearch(8 * byte, alignOffset, s, runStart, runLength))
            return;
    if (byte % 4 == 0 && DwordSearch(byte / 4, alignOffset, s, runStart, runLength))
        return;
    runStart = endUnit;
    runLength = 0;
}

void BitmapBlockParser::GetNextAuRun(uint32_t& unit, uint32_t& runLength, uint32_t& isBusy) const
{
    runLength = 0;
    isBusy = 0;
    if (unit >= UnitsPerBlock)
        return;
    isBusy = GetValueOfBitInBlock(unit);
    while (runLength < MaxAuRun && unit + runLength < UnitsPerBlock && GetValueOfBitInBlock(unit + runLength) == isBusy)
        ++runLength;
}

uint32_t BitmapBlockParser::GetNextBusyBit(uint32_t n) const
{
    for (; n < UnitsPerBlock; ++n)
        if (GetValueOfBitInBlock(n) != 0)
            return n;
    return UnitsPerBlock;
}

void BitmapBlockParser::ListFreeBits(std::ostream& out) const
{
    out << "ListFreeBits" << "\n";
    hexDump(m_data, 512, out);
    for (uint32_t n = 0; n < UnitsPerBlock; ++n)
        if (GetValueOfBitInBlock(n) == 0)
            out << "bit " << std::dec << n << "\n";
    out << "end of " << "ListFreeBits" << "\n";
}

void ContBitmapBlockParser::SetParamsForLbaCalculation(uint64_t firstCluster, LbaRangesList fragments,
                                                       uint32_t numBlocksInCluster)
{
    AllocBlockParser::SetParamsForLbaCalculation(firstCluster, numBlocksInCluster);
    allocMapFragsList_ = std::move(fragments);
}

uint64_t ContBitmapBlockParser::GetLBAFromBlockAndAun(uint64_t blockLba, uint32_t aun) const
{
    OVU_ASSERT_OP(m_firstCluster, !=, 0);
    OVU_ASSERT_OP(m_numBlocksInCluster, !=, 0);
    OVU_ASSERT(!allocMapFragsList_.empty());
    const uint32_t blockPositionInAllocMap = allocMapFragsList_.GetPositionOfLbaInOverallRange(blockLba);
    OVU_ASSERT_OP(blockPositionInAllocMap, !=, LbaRangesList::LbaNotInThisRange);
    const uint32_t index = aun + UnitsPerBlock * blockPositionInAllocMap;
    return m_firstCluster + uint64_t(m_numBlocksInCluster) * index;
}
