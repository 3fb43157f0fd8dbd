#ifndef OVU_HOSTFS_FATBLOCKPARSER_H
#define OVU_HOSTFS_FATBLOCKPARSER_H

#include "hostfs/AllocBlockParser.h"

// Sectors of the first FAT of a FAT32 volume: 128 little-endian 32-bit
// entries each; an entry is free when all 32 bits are 0. Entries 0 and 1 of
// the first sector are not clusters.
class Fat32BlockParser : public AllocBlockParser
{
public:
    static constexpr uint32_t UnitsPerBlock = 128;

    using AllocBlockParser::SetParamsForLbaCalculation;
    void SetParamsForLbaCalculation(uint64_t firstCluster, LbaRangesList fragments, uint32_t numBlocksInCluster);

    void SetAllocBlockAddr(const uint64_t& lba, const uint8_t* data) override;
    void GetNextFreeUnitRun(uint32_t startUnit, uint32_t alignOffset, uint32_t unitsPerCluster, uint32_t headUnits,
                            uint32_t maxUnits, uint32_t endUnit, uint32_t& runStart,
                            uint32_t& runLength) const override;
    uint64_t GetFirstLBAFromBlock(uint64_t blockLba) const override;
    uint64_t GetLBAFromBlockAndAun(uint64_t blockLba, uint32_t aun) const override;
    uint32_t GetNumAllocUnitsInBlock() const override { return UnitsPerBlock; }
    void GetNextAuRun(uint32_t& unit, uint32_t& runLength, uint32_t& isBusy) const override;

private:
    bool IsFree(uint32_t entry) const
    {
        const uint8_t* p = m_data + 4 * entry;
        return (p[0] | p[1] | p[2] | p[3]) == 0;
    }
    bool IsFirstSector(uint64_t lba) const { return !allocMapFragsList_.empty() && allocMapFragsList_.begin()->start == lba; }

    LbaRangesList allocMapFragsList_;
    bool m_firstSector = false;
};

#endif
