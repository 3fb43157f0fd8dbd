#ifndef OVU_HOSTFS_PARTITIONBOOTSECTOR_H
#define OVU_HOSTFS_PARTITIONBOOTSECTOR_H

// The boot sectors of the host's FAT32 and NTFS volumes, laid over the
// sector's own 512 bytes. The array only reads their geometry. Fields are
// little-endian and several are unaligned, so every one is read byte by byte.

#include <cstdint>
#include <ostream>
#include <type_traits>

// The part FAT and NTFS boot sectors share: jump, OEM id, and the BPB start.
struct CommonBootSector
{
    static constexpr unsigned NumCharsInOemId = 8;
    static constexpr unsigned SectorBytes = 512;

    uint8_t bytes[SectorBytes];

    uint8_t GetNumBlocksPerCluster() const { return bytes[13]; }

protected:
    uint16_t le16(unsigned at) const { return uint16_t(bytes[at] | bytes[at + 1] << 8); }
    uint32_t le32(unsigned at) const
    {
        return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
               uint32_t(bytes[at + 3]) << 24;
    }
    uint64_t le64(unsigned at) const { return uint64_t(le32(at)) | uint64_t(le32(at + 4)) << 32; }
};

struct Fat32PartitionBootSector : CommonBootSector
{
    uint8_t GetNumFats() const { return bytes[16]; }
    uint16_t GetNumReservedBlocks() const { return le16(14); }
    uint32_t GetNumBlocksPerFat() const { return le32(36); }
    // n is 0 or 1.
    uint64_t GetFirstLbaOfFat(uint64_t partitionStart, unsigned n) const;
    // Offset from the partition's first block of cluster 2.
    uint64_t GetBlockOffsetOfFirstCluster() const;

    // The type text "FAT32   " alone; the signature is not tested.
    bool IsFatTypeValid() const;
    // Geometry the parsers can divide by: a cluster of a power-of-2 sectors,
    // and non-zero reserved sectors and FAT size. Traces what it refuses.
    bool IsGeometryValid() const;
    // What the monitor takes for a FAT32 volume: both of the above.
    bool IsVolume() const { return IsFatTypeValid() && IsGeometryValid(); }
    // Reserved sectors and FATs end within a partition of numBlocks: a FAT
    // that runs past it is no volume. Traces what it refuses.
    bool FitsPartition(uint64_t numBlocks) const;

    void Dump(std::ostream& os) const;
};
static_assert(sizeof(Fat32PartitionBootSector) == 512 && std::is_trivially_copyable_v<Fat32PartitionBootSector>);

struct NtfsPartitionBootSector : CommonBootSector
{
    uint64_t GetStartingBlockForMFT() const { return le64(48) * GetNumBlocksPerCluster(); }
    uint64_t GetNumBlocksInVolume() const { return le64(40); }
    uint64_t GetSerialNumber() const { return le64(72); }

    bool IsOemLabelValid() const;
    // OEM id, then 0x55 0xAA, then a non-zero MFT block, then a cluster of a
    // power-of-2 sectors (traced when refused).
    bool IsFormatted() const;
    bool AreWarningMsgsPresent() const;
    uint8_t* Address() { return bytes; }

    void Dump(std::ostream& os) const;
};
static_assert(sizeof(NtfsPartitionBootSector) == 512 && std::is_trivially_copyable_v<NtfsPartitionBootSector>);

bool operator==(const Fat32PartitionBootSector& a, const Fat32PartitionBootSector& b);
bool operator==(const NtfsPartitionBootSector& a, const NtfsPartitionBootSector& b);
std::ostream& operator<<(std::ostream& os, const Fat32PartitionBootSector& s);
std::ostream& operator<<(std::ostream& os, const NtfsPartitionBootSector& s);

#endif
