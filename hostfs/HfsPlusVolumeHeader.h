#ifndef OVU_HOSTFS_HFSPLUSVOLUMEHEADER_H
#define OVU_HOSTFS_HFSPLUSVOLUMEHEADER_H

// The HFS Plus / HFSX volume header, 1024 bytes into the volume, laid over
// the host's 512 bytes. Fields are big-endian and read byte by byte.

#include <cstdint>
#include <ostream>
#include <type_traits>

#include "include/EndianTypes.h"
#include "include/LbaRange.h"

struct HfsPlusExtentDescriptor
{
    BE32 startBlock;
    BE32 blockCount;
};
static_assert(sizeof(HfsPlusExtentDescriptor) == 8 && alignof(HfsPlusExtentDescriptor) == 1);

struct HfsPlusVolumeHeader
{
    static constexpr unsigned BlockOffsetIntoVolume = 2;
    static constexpr unsigned NumExtents = 8;
    static const char* const HfsPlusSignature;
    static const char* const HfsxSignature;

    uint8_t bytes[512];

    // "H+" or "HX"; nothing else is tested.
    bool IsFormatted() const;
    // An allocation block of a power of 2 of at least 512 bytes; traces what it refuses.
    bool IsGeometryValid() const;
    // What the monitor takes for an HFS+ volume: both of the above.
    bool IsVolume() const { return IsFormatted() && IsGeometryValid(); }

    uint32_t GetBlockSize() const { return be32(40); }
    uint32_t GetTotalBlocks() const { return be32(44); }
    void GetCatExtents(HfsPlusExtentDescriptor (&extents)[NumExtents]) const;

    LbaRangesList GetBlocksOfBitmap(const unsigned long& clusterBlocks, const uint64_t& partitionStart) const;
    LbaRangesList GetBlocksOfAllocationBitmap(const uint64_t& partitionStart) const;

    void Dump(std::ostream& os) const;
    void DumpAllocationFile(std::ostream& os) const;

private:
    uint32_t be32(unsigned at) const
    {
        return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
    }
};
static_assert(sizeof(HfsPlusVolumeHeader) == 512 && std::is_trivially_copyable_v<HfsPlusVolumeHeader>);

bool operator==(const HfsPlusVolumeHeader& a, const HfsPlusVolumeHeader& b);
std::ostream& operator<<(std::ostream& os, const HfsPlusVolumeHeader& h);

#endif
