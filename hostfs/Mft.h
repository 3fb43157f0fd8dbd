#ifndef OVU_HOSTFS_MFT_H
#define OVU_HOSTFS_MFT_H

// The NTFS master file table as far as the array reads it: where records 3
// and 6 lie, and the first block of record 6 ($Bitmap) with its run list.

#include <cstdint>
#include <type_traits>

#include "include/LbaRange.h"

struct Mft
{
    // Records are taken to be 1024 bytes, laid contiguously from the MFT start.
    static constexpr unsigned NumBytesInRecord = 1024;

    static uint64_t GetStartingBlockOfBitmapRecord(uint64_t mftStart) { return mftStart + 12; }
    static uint64_t GetStartingBlockOfVolumeRecord(uint64_t mftStart) { return mftStart + 6; }
};

// The first 512 bytes of MFT record 6, as stored (no fixups applied, except
// where a run reaches the update-sequence bytes at 510-511).
struct BitmapRecord
{
    struct RecordHeader
    {
        static const char* const ExpectedMagic;
    };
    static constexpr unsigned SectorBytes = 512;
    static constexpr unsigned MaxRuns = 20;

    uint8_t bytes[SectorBytes];

    uint8_t* Address() { return bytes; }
    bool IsBitmapRecord() const;
    // One range per run of the data attribute, in run-list order.
    LbaRangesList GetBlocksOfBitmap(uint32_t clusterBlocks, const uint64_t& partitionStart) const;

private:
    // Offset of the first attribute of the type among the first maxAttrs,
    // inside the used part and the sector; -1 when there is none.
    int FindAttribute(uint32_t type, unsigned maxAttrs) const;
    // The byte at pos as the run list holds it: the saved bytes of the
    // update-sequence array at 510-511; -1 past the sector or without them.
    int RunByte(unsigned pos) const;
};
static_assert(sizeof(BitmapRecord) == 512 && std::is_trivially_copyable_v<BitmapRecord>);

#endif
