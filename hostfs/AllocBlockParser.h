#ifndef OVU_HOSTFS_ALLOCBLOCKPARSER_H
#define OVU_HOSTFS_ALLOCBLOCKPARSER_H

// Readers of one block of a host volume's allocation map: where the runs of
// free allocation units are, and which host LBAs a unit covers. A unit is the
// volume's own cluster or block. The block's bytes are the caller's; a buffer
// may hold several consecutive map blocks, read up to the end unit passed in.

#include <cstdint>
#include <ostream>

#include "include/LbaRange.h"

class AllocBlockParser
{
public:
    virtual ~AllocBlockParser() = default;

    virtual void SetAllocBlockAddr(const uint64_t& lba, const uint8_t* data);
    // The next run the scavenger can use; length 0 (and runStart = endUnit) when none.
    virtual void GetNextFreeUnitRun(uint32_t startUnit, uint32_t alignOffset, uint32_t unitsPerCluster,
                                    uint32_t headUnits, uint32_t maxUnits, uint32_t endUnit, uint32_t& runStart,
                                    uint32_t& runLength) const = 0;
    virtual uint64_t GetFirstLBAFromBlock(uint64_t blockLba) const = 0;
    virtual uint64_t GetLBAFromBlockAndAun(uint64_t blockLba, uint32_t aun) const = 0;
    virtual uint32_t GetNumAllocUnitsInBlock() const = 0;
    // The run of units in one state from unit; the caller advances unit by runLength.
    virtual void GetNextAuRun(uint32_t& unit, uint32_t& runLength, uint32_t& isBusy) const = 0;

    void SetParamsForLbaCalculation(uint64_t firstCluster, uint32_t numBlocksInCluster);

protected:
    uint64_t m_lba = 0;
    const uint8_t* m_data = nullptr;
    uint64_t m_firstCluster = 0;
    uint32_t m_numBlocksInCluster = 0;
};

class BitmapBlockParser : public AllocBlockParser
{
public:
    static constexpr uint32_t UnitsPerBlock = 4096;
    static constexpr uint32_t MaxAuRun = 128;

    void GetNextFreeUnitRun(uint32_t startUnit, uint32_t alignOffset, uint32_t unitsPerCluster, uint32_t headUnits,
                            uint32_t maxUnits, uint32_t endUnit, uint32_t& runStart,
                            uint32_t& runLength) const override;
    uint64_t GetFirstLBAFromBlock(uint64_t blockLba) const override { return GetLBAFromBlockAndAun(blockLba, 0); }
    uint32_t GetNumAllocUnitsInBlock() const override { return UnitsPerBlock; }
    void GetNextAuRun(uint32_t& unit, uint32_t& runLength, uint32_t& isBusy) const override;

    virtual void GetNextFreeBit(uint32_t startUnit, uint32_t alignOffset, uint32_t unitsPerCluster, uint32_t headUnits,
                                uint32_t maxUnits, uint32_t endUnit, uint32_t& runStart, uint32_t& runLength) const;
    // 1 when unit n is busy.
    virtual uint32_t GetValueOfBitInBlock(uint32_t n) const { return bit(n); }
    virtual uint32_t GetValueOfBitInByte(uint32_t bitNum, uint8_t byte) const = 0;
    virtual void ListFreeBits(std::ostream& out) const;
    // The first busy unit at or after n, or 4096.
    virtual uint32_t GetNextBusyBit(uint32_t n) const;

protected:
    explicit BitmapBlockParser(bool msbFirst) : m_msbFirst(msbFirst) {}

    struct Search
    {
        uint32_t unitsPerCluster, headUnits, maxUnits, endUnit;
    };
    bool BitSearch(uint32_t pos, uint32_t offset, const Search& s, uint32_t& runStart, uint32_t& runLength) const;
    bool DwordSearch(uint32_t firstWord, uint32_t alignOffset, const Search& s, uint32_t& runStart,
                     uint32_t& runLength) const;

private:
    uint32_t bit(uint32_t n) const
    {
        const uint8_t byte = m_data[n >> 3];
        return m_msbFirst ? (byte >> (7 - (n & 7))) & 1 : (byte >> (n & 7)) & 1;
    }
    bool m_msbFirst;
};

// A bitmap kept in a list of LBA ranges of the LUN, in map order.
class ContBitmapBlockParser : public BitmapBlockParser
{
public:
    using AllocBlockParser::SetParamsForLbaCalculation;
    void SetParamsForLbaCalculation(uint64_t firstCluster, LbaRangesList fragments, uint32_t numBlocksInCluster);
    uint64_t GetLBAFromBlockAndAun(uint64_t blockLba, uint32_t aun) const override;

protected:
    using BitmapBlockParser::BitmapBlockParser;
    LbaRangesList allocMapFragsList_;
};

class NtfsBitmapBlockParser : public ContBitmapBlockParser
{
public:
    NtfsBitmapBlockParser() : ContBitmapBlockParser(false) {}
    uint32_t GetValueOfBitInByte(uint32_t bitNum, uint8_t byte) const override { return (byte >> bitNum) & 1; }
};

class HfsPlusBitmapBlockParser : public ContBitmapBlockParser
{
public:
    HfsPlusBitmapBlockParser() : ContBitmapBlockParser(true) {}
    uint32_t GetValueOfBitInByte(uint32_t bitNum, uint8_t byte) const override { return (byte >> (7 - bitNum)) & 1; }
};

#endif
