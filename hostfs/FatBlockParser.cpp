#include "hostfs/FatBlockParser.h"

#include "include/AssertReport.h"

void Fat32BlockParser::SetParamsForLbaCalculation(uint64_t firstCluster, LbaRangesList fragments,
                                                  uint32_t numBlocksInCluster)
{
    AllocBlockParser::SetParamsForLbaCalculation(firstCluster, numBlocksInCluster);
    allocMapFragsList_ = std::move(fragments);
}

void Fat32BlockParser::SetAllocBlockAddr(const uint64_t& lba, const uint8_t* data)
{
    AllocBlockParser::SetAllocBlockAddr(lba, data);
    OVU_ASSERT(!allocMapFragsList_.empty());
    m_firstSector = IsFirstSector(lba);
}

void Fat32BlockParser::GetNextFreeUnitRun(uint32_t startUnit, uint32_t alignOffset, uint32_t unitsPerCluster,
                                          uint32_t headUnits, uint32_t maxUnits, uint32_t endUnit,
                                          uint32_t& runStart, uint32_t& runLength) const
{
    uint64_t entry = uint64_t(startUnit) + alignOffset;
    if (m_firstSector && entry < 2)
        entry = 2;
    const uint64_t limit = uint64_t(headUnits) + maxUnits;
    while (entry < endUnit) {
        while (entry < endUnit && !IsFree(uint32_t(entry)))
            ++entry;
        if (entry >= endUnit)
            break;
        uint64_t count = 0;
        while (count < limit && entry + count < endUnit && IsFree(uint32_t(entry + count)))
            ++count;
        if (count >= uint64_t(unitsPerCluster) + headUnits && count != 0) {
            runStart = uint32_t(entry);
            runLength = uint32_t(count);
            return;
        }
        entry += count == 0 ? 1 : count;
    }
    runStart = endUnit;
    runLength = 0;
}

uint64_t Fat32BlockParser::GetFirstLBAFromBlock(uint64_t blockLba) const
{
    return GetLBAFromBlockAndAun(blockLba, IsFirstSector(blockLba) ? 2 : 0);
}

uint64_t Fat32BlockParser::GetLBAFromBlockAndAun(uint64_t blockLba, uint32_t aun) const
{
    OVU_ASSERT_OP(m_firstCluster, !=, 0);
    OVU_ASSERT_OP(m_numBlocksInCluster, !=, 0);
    OVU_ASSERT(!allocMapFragsList_.empty());
    const uint32_t blockPositionInAllocMap = allocMapFragsList_.GetPositionOfLbaInOverallRange(blockLba);
    OVU_ASSERT_OP(blockPositionInAllocMap, !=, LbaRangesList::LbaNotInThisRange);
    const uint32_t unitPositionInAllocMap = aun + UnitsPerBlock * blockPositionInAllocMap;
    OVU_ASSERT_OP(unitPositionInAllocMap, >=, 2);
    return m_firstCluster + uint64_t(m_numBlocksInCluster) * (unitPositionInAllocMap - 2);
}

void Fat32BlockParser::GetNextAuRun(uint32_t& unit, uint32_t& runLength, uint32_t& isBusy) const
{
    if (m_firstSector && unit < 2)
        unit = 2;
    runLength = 0;
    isBusy = 0;
    if (unit >= UnitsPerBlock)
        return;
    const bool free = IsFree(unit);
    isBusy = free ? 0 : 1;
    while (unit + runLength < UnitsPerBlock && IsFree(unit + runLength) == free)
        ++runLength;
}
