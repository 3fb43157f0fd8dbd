#include "hostfs/Ext2BitmapBlockParser.h"

#include <algorithm>

#include "include/AssertReport.h"

void Ext2BitmapBlockParser::SetParamsForLbaCalculation(uint64_t firstCluster, uint32_t numBlocksInCluster,
                                                       const Ext2BitmapLocator& locator)
{
    AllocBlockParser::SetParamsForLbaCalculation(firstCluster, numBlocksInCluster);
    m_locator = locator;
}

uint64_t Ext2BitmapBlockParser::UnitInGroup(uint32_t n) const
{
    if (!m_locator.IsValid())
        return ~uint64_t(0);
    const uint64_t unitsPerBitmap = uint64_t(m_locator.GetNumBlocksInAllocBlock()) * UnitsPerBlock;
    return (m_locator.GetBlockOffset(m_lba) * UnitsPerBlock + n) % unitsPerBitmap;
}

uint64_t Ext2BitmapBlockParser::GetLBAFromBlockAndAun(uint64_t blockLba, uint32_t aun) const
{
    OVU_ASSERT_OP(m_firstCluster, !=, 0);
    OVU_ASSERT_OP(m_numBlocksInCluster, !=, 0);
    if (!m_locator.IsValid())
        return Ext2BitmapLocator::NoLba;
    const uint32_t bpfs = m_locator.GetNumBlocksInAllocBlock();
    const uint64_t position = m_locator.GetBlockOffset(blockLba);
    const uint64_t group = position / bpfs;
    const uint64_t unit = (position % bpfs) * UnitsPerBlock + aun;
    return m_firstCluster + uint64_t(m_numBlocksInCluster) * (group * m_locator.GetNumAllocBlocksInGroup() + unit);
}

uint32_t Ext2BitmapBlockParser::GetValueOfBitInBlock(uint32_t n) const
{
    if (UnitInGroup(n) >= m_locator.GetNumAllocBlocksInGroup())
        return 1;
    return BitmapBlockParser::GetValueOfBitInBlock(n);
}

void Ext2BitmapBlockParser::GetNextFreeBit(uint32_t startUnit, uint32_t alignOffset, uint32_t unitsPerCluster,
                                           uint32_t headUnits, uint32_t maxUnits, uint32_t endUnit,
                                           uint32_t& runStart, uint32_t& runLength) const
{
    const uint64_t perGroup = m_locator.GetNumAllocBlocksInGroup();
    const uint64_t unitsPerBitmap = uint64_t(m_locator.GetNumBlocksInAllocBlock()) * UnitsPerBlock;
    if (!m_locator.IsValid()) {
        // No geometry: no unit is known to be free.
        runStart = endUnit;
        runLength = 0;
        return;
    }
    if (perGroup >= unitsPerBitmap) {
        // No padding: the groups' units follow each other.
        BitmapBlockParser::GetNextFreeBit(startUnit, alignOffset, unitsPerCluster, headUnits, maxUnits, endUnit,
                                          runStart, runLength);
        return;
    }
    // Search each group's units on their own, so that no run takes in padding.
    uint32_t unit = startUnit;
    while (unit < endUnit) {
        const uint64_t k = UnitInGroup(unit);
        if (k >= perGroup) {
            unit = uint32_t(std::min<uint64_t>(endUnit, unit + (unitsPerBitmap - k)));
            continue;
        }
        const uint32_t segmentEnd = uint32_t(std::min<uint64_t>(endUnit, unit + (perGroup - k)));
        BitmapBlockParser::GetNextFreeBit(unit, alignOffset, unitsPerCluster, headUnits, maxUnits, segmentEnd,
                                          runStart, runLength);
        if (runLength != 0)
            return;
        unit = segmentEnd;
    }
    runStart = endUnit;
    runLength = 0;
}
