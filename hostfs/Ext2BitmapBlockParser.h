#ifndef OVU_HOSTFS_EXT2BITMAPBLOCKPARSER_H
#define OVU_HOSTFS_EXT2BITMAPBLOCKPARSER_H

#include "hostfs/AllocBlockParser.h"
#include "hostfs/Ext2BitmapLocator.h"

// Block bitmaps of an Ext2/3 volume. Unit k of group g's bitmap is FS block
// first data block + g * blocks per group + k; units at or beyond the blocks
// per group only pad the bitmap's FS block and count as busy.
class Ext2BitmapBlockParser : public BitmapBlockParser
{
public:
    Ext2BitmapBlockParser() : BitmapBlockParser(false) {}

    using AllocBlockParser::SetParamsForLbaCalculation;
    void SetParamsForLbaCalculation(uint64_t firstCluster, uint32_t numBlocksInCluster, const Ext2BitmapLocator& locator);

    uint64_t GetLBAFromBlockAndAun(uint64_t blockLba, uint32_t aun) const override;
    void GetNextFreeBit(uint32_t startUnit, uint32_t alignOffset, uint32_t unitsPerCluster, uint32_t headUnits,
                        uint32_t maxUnits, uint32_t endUnit, uint32_t& runStart, uint32_t& runLength) const override;
    uint32_t GetValueOfBitInBlock(uint32_t n) const override;
    uint32_t GetValueOfBitInByte(uint32_t bitNum, uint8_t byte) const override { return (byte >> bitNum) & 1; }

private:
    // Unit n of the current buffer within its group's bitmap.
    uint64_t UnitInGroup(uint32_t n) const;

    Ext2BitmapLocator m_locator;
};

#endif
