#ifndef OVU_HOSTFS_APPLEPARTITIONMAP_H
#define OVU_HOSTFS_APPLEPARTITIONMAP_H

// The Apple partition map: a device descriptor in block 0 and one 512-byte
// map entry per block from block 1 on, laid over the host's bytes (big-endian).

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <type_traits>

#include "hostfs/MasterBootRecord.h"
#include "include/EndianTypes.h"

// Block 0; only its signature is read.
struct AppleDeviceDescriptor
{
    static constexpr char ExpectedSignature[3] = "ER";

    char signature[2];
    unsigned char rest[510];

    bool IsFormatted() const { return signature[0] == ExpectedSignature[0] && signature[1] == ExpectedSignature[1]; }
    // The device's block size in bytes (big-endian, bytes 2 and 3).
    uint32_t GetBlockSize() const { return uint32_t(rest[0]) << 8 | rest[1]; }
};
static_assert(sizeof(AppleDeviceDescriptor) == 512 && alignof(AppleDeviceDescriptor) == 1);

struct ApmRecord
{
    static constexpr char ExpectedSignature[3] = "PM";
    // The map normally fills blocks 1 to 63: entries 0 to 62.
    static constexpr uint32_t NumBlocksNormallyInMap = 63;
    static constexpr unsigned TextBytes = 32;
    // Equality covers every field before the padding.
    static constexpr unsigned ComparedBytes = 136;

    static constexpr uint32_t StatusValid = 1u << 0;
    static constexpr uint32_t StatusAllocated = 1u << 1;
    static constexpr uint32_t StatusInUse = 1u << 2;

    // The type texts the model knows.
    static constexpr const char* ApmPartitionType = "Apple_partition_map";
    static constexpr const char* HfsPartitionType = "Apple_HFS";
    static constexpr const char* HfsxPartitionType = "Apple_HFSX";
    static constexpr const char* FreeSpacePartitionType = "Apple_Free";
    static constexpr const char* AppleDriver43PartitionType = "Apple_Driver43";
    static constexpr const char* AppleDriverAtaPartitionType = "Apple_Driver_ATA";
    static constexpr const char* AppleFwDriverPartitionType = "Apple_FWDriver";
    static constexpr const char* AppleDriverIoKitPartitionType = "Apple_Driver_IOKit";
    static constexpr const char* ApplePatchesPartitionType = "Apple_Patches";
    static constexpr const char* AppleBootPartitionType = "Apple_Boot";

    char signature[2];
    unsigned char reserved[2];
    BE32 blocksInMap;
    BE32 physicalStart;
    BE32 numBlocks;
    char name[TextBytes];  // up to the first zero byte
    char type[TextBytes];  // up to the first zero byte
    unsigned char dataArea[8];  // not interpreted
    BE32 status;
    unsigned char bootCode[44];  // not interpreted
    unsigned char padding[376];

    // Leaves the bytes as they are.
    ApmRecord() = default;
    // Free space from start (its low 32 bits) for count blocks; only those
    // fields and the type text are written.
    ApmRecord(const unsigned long long& start, const unsigned long& count);

    bool IsFormatted() const { return signature[0] == ExpectedSignature[0] && signature[1] == ExpectedSignature[1]; }
    bool IsValidEntry() const { return (status & StatusValid) != 0; }
    bool IsPartitionAllocated() const { return (status & StatusAllocated) != 0; }
    bool IsPartitionInUse() const { return (status & StatusInUse) != 0; }

    // The type text is exactly t (case and length alike).
    bool HasType(const char* t) const;
    bool IsFreeSpace() const { return HasType(FreeSpacePartitionType); }
    bool HasApmFormat() const { return HasType(ApmPartitionType); }
    bool HasHfsFormat() const { return HasType(HfsPartitionType) || HasType(HfsxPartitionType); }
    bool IsSystemPartition() const;
    PartitionType GetPartitionType() const
    {
        return HasHfsFormat() ? PartitionType_HfsPlus : PartitionType_Other;
    }

    uint32_t GetBlocksInMap() const { return blocksInMap; }
    uint32_t GetFirstBlockOfPartition() const { return physicalStart; }
    uint32_t GetNumBlocksInPartition() const { return numBlocks; }

    // The block that holds entry n, and the entry held in map block lba.
    static unsigned long long GetLba(unsigned n) { return static_cast<unsigned long long>(n) + 1; }
    static uint32_t GetPartitionNum(unsigned long long lba) { return static_cast<uint32_t>(lba - 1); }

    bool operator==(const ApmRecord& other) const;
    bool operator!=(const ApmRecord& other) const { return !(*this == other); }

    void DisplayPartitionType(std::ostream& os) const;
    void Dump(std::ostream& os) const;
};
static_assert(sizeof(ApmRecord) == 512 && alignof(ApmRecord) == 1);
static_assert(offsetof(ApmRecord, type) == 48 && offsetof(ApmRecord, status) == 88 &&
              offsetof(ApmRecord, padding) == ApmRecord::ComparedBytes);
static_assert(std::is_trivially_copyable_v<ApmRecord>);

#endif
