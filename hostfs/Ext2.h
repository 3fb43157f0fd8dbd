#ifndef OVU_HOSTFS_EXT2_H
#define OVU_HOSTFS_EXT2_H

// The first 512 bytes of the Ext2/3 superblock (1024 bytes into the volume)
// and one group descriptor. Fields are little-endian, read byte by byte.
// Results are in 512-byte host blocks unless they say FS blocks.

#include <cstdint>
#include <ostream>
#include <string>
#include <type_traits>

#include "hostfs/Guid.h"

struct Ext2SuperBlock
{
    static constexpr unsigned BlockOffsetIntoVolume = 2;
    static constexpr uint32_t MaxBlockSize = 65536;
    static constexpr uint16_t Magic = 0xEF53;

    uint8_t bytes[512];

    uint32_t GetBlocksCount() const { return le32(4); }
    uint32_t GetFirstDataBlock() const { return le32(20); }
    // 1024 << the low byte, in 32 bits: 0 once the shift passes 21.
    uint32_t GetBlockSize() const
    {
        const unsigned shift = bytes[24];
        return shift >= 22 ? 0 : uint32_t(1024) << shift;
    }
    uint32_t GetCreatorOs() const { return le32(72); }
    uint16_t GetReservedGdtBlocks() const { return uint16_t(bytes[206] | bytes[207] << 8); }
    Guid GetUuid() const;

    // The magic at byte 56; nothing else is tested.
    bool IsFormatted() const { return uint16_t(bytes[56] | bytes[57] << 8) == Magic; }
    // Geometry the helpers can divide by: a block size of 1 KiB to 64 KiB, blocks
    // per group from 1 to what one bitmap block describes (8 x block size) and
    // more blocks than the first data block. Traces what it refuses.
    bool IsValid() const;
    // What the monitor takes for an Ext2/3 volume: both of the above.
    bool IsVolume() const { return IsFormatted() && IsValid(); }
    // The volume's blocks lie within a partition of numBlocks, and its bitmap
    // block count fits 32 bits. Takes a superblock IsValid accepts; traces
    // what it refuses.
    bool FitsPartition(uint64_t numBlocks) const;

    // The helpers below take a superblock that IsValid accepts.
    uint32_t GetNumBlocksInAllocBlock() const { return GetBlockSize() / 512; }
    uint32_t GetNumAllocBlocksInGroup() const { return le32(32); }
    uint32_t GetNumGroups() const;
    uint64_t GetNumBlocksInVolume() const { return uint64_t(GetNumBlocksInAllocBlock()) * GetBlocksCount(); }
    uint64_t GetBlockOffsetOfFirstAllocBlock() const { return uint64_t(GetNumBlocksInAllocBlock()) * GetFirstDataBlock(); }
    uint64_t GetBlockOffsetOfGdt() const { return uint64_t(GetNumBlocksInAllocBlock()) * (GetFirstDataBlock() + uint64_t(1)); }
    uint32_t GetNumBlocksInGdt() const { return uint32_t((uint64_t(GetNumGroups()) + 15) / 16); }
    uint32_t GetNumAllocBlocksInBackupSpace() const;
    uint64_t GetNumBlocksInBitmap() const { return uint64_t(GetNumBlocksInAllocBlock()) * GetNumGroups(); }
    bool HasImportantDifferences(const Ext2SuperBlock& other) const;
    std::string GetVolumeName() const;

    void Dump(std::ostream& os) const;

private:
    uint32_t le32(unsigned at) const
    {
        return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
               uint32_t(bytes[at + 3]) << 24;
    }
};
static_assert(sizeof(Ext2SuperBlock) == 512 && std::is_trivially_copyable_v<Ext2SuperBlock>);

struct Ext2Gdr
{
    uint8_t bytes[32];

    uint32_t GetBlockBitmap() const
    {
        return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
    }
};
static_assert(sizeof(Ext2Gdr) == 32);

bool operator==(const Ext2SuperBlock& a, const Ext2SuperBlock& b);
std::ostream& operator<<(std::ostream& os, const Ext2SuperBlock& s);

#endif
