#ifndef OVU_HOSTFS_GUIDPARTITIONTABLE_H
#define OVU_HOSTFS_GUIDPARTITIONTABLE_H

// The GUID partition table's header sector and its 128-byte entries, laid over
// the host's bytes (little-endian). The model knows one geometry: 128 entries
// of 128 bytes from LBA 2, four to a block, 32 blocks (LBAs 2 to 33).

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <type_traits>

#include "hostfs/Guid.h"
#include "hostfs/MasterBootRecord.h"
#include "include/EndianTypes.h"
#include "include/StatusCode.h"

struct GptRecord
{
    static constexpr unsigned NameUnits = 36;  // UTF-16LE code units

    Guid type;
    Guid unique;
    LE64 firstLba;
    LE64 lastLba;  // inclusive
    LE64 attributes;  // never interpreted
    unsigned char name[2 * NameUnits];  // zero-padded, not necessarily terminated

    // The partition types the model knows.
    static const Guid HfsPlusGuid;
    static const Guid EfiSysGuid;
    static const Guid WindowsReservedGuid;
    static const Guid CommonDataGuid;
    static const Guid WindowsLdmMetaDataGuid;
    static const Guid WindowsLdmDataGuid;

    // Leaves the bytes as they are.
    GptRecord() = default;
    // A new entry with a generated unique identifier; at most 36 units of the
    // NUL-terminated name (null: no name).
    GptRecord(const Guid& partitionType, const LE64& first, const LE64& last, const char16_t* partitionName);

    uint64_t GetFirstBlockOfPartition() const { return firstLba; }
    uint64_t GetLastBlockOfPartition() const { return lastLba; }
    uint64_t GetNumBlocksInPartition() const { return GetLastBlockOfPartition() - GetFirstBlockOfPartition() + 1; }
    // Name unit i (0 to 35), as stored.
    char16_t GetNameUnit(unsigned i) const
    {
        return static_cast<char16_t>(name[2 * i] | (name[2 * i + 1] << 8));
    }

    bool IsHfsPlusPartition() const { return type == HfsPlusGuid; }
    bool IsEfiSysPartition() const { return type == EfiSysGuid; }
    bool IsWindowsReservedPartition() const { return type == WindowsReservedGuid; }
    bool IsCommonDataPartition() const { return type == CommonDataGuid; }
    bool IsSystemPartition() const { return IsEfiSysPartition() || IsWindowsReservedPartition(); }
    // An all-zero type is unused; so is an all-0xFF one, with a trace.
    bool IsNullPartition() const;
    PartitionType GetPartitionType() const;

    StatusCode BuildGuidSector(unsigned char* buffer, unsigned long length) const;

    bool operator==(const GptRecord& other) const;
    bool operator!=(const GptRecord& other) const { return !(*this == other); }

    void DisplayPartitionType(std::ostream& os) const;
    void DumpGuid(std::ostream& os) const { type.Dump(os); }
    void Dump(std::ostream& os) const;
};
static_assert(sizeof(GptRecord) == 128 && alignof(GptRecord) == 1);
static_assert(offsetof(GptRecord, firstLba) == 32 && offsetof(GptRecord, name) == 56);
static_assert(std::is_trivially_copyable_v<GptRecord>);

struct GptHeader
{
    static constexpr char ExpectedSignature[9] = "EFI PART";
    static constexpr uint32_t ExpectedRevision = 0x00010000;
    static constexpr uint32_t ExpectedHeaderSize = 92;
    static constexpr uint64_t ExpectedLbaOfFirstRecord = 2;
    static constexpr uint32_t ExpectedNumRecords = 128;
    static constexpr uint32_t ExpectedRecordSize = sizeof(GptRecord);
    static constexpr uint32_t RecordsPerBlock = 512 / sizeof(GptRecord);
    static constexpr uint32_t NumBlocksInTable = ExpectedNumRecords / RecordsPerBlock;
    static constexpr uint64_t FirstUsableLba = ExpectedLbaOfFirstRecord + NumBlocksInTable;

    char signature[8];
    LE32 revision;
    LE32 headerSize;
    LE32 headerCrc;
    LE32 reserved;
    LE64 hdrLba;
    LE64 altHdrLba;
    LE64 firstUsableLba;
    LE64 lastUsableLba;
    Guid diskGuid;
    LE64 lbaOfFirstRecord;
    LE32 numRecords;
    LE32 numBytesInRecord;
    LE32 tableCrc;
    unsigned char reserved2[420];

    // All 512 bytes zero.
    GptHeader();
    // A primary header for a LUN whose last LBA is lastLba, over the entry
    // array entries of length bytes.
    GptHeader(const LE64& lastLba, const unsigned char* entries, unsigned long length);

    // Turns this header into the backup of primary (nothing when primary has
    // no signature).
    void ConstructSecondaryHeader(const GptHeader& primary);
    StatusCode BuildHeaderSector(unsigned char* sector, unsigned long length) const;

    bool HasSignature() const;
    // Whether the header is one this model represents.
    bool IsFormatted() const;

    uint64_t GetFirstUsableLba() const { return firstUsableLba; }
    uint64_t GetLastUsableLba() const { return lastUsableLba; }
    // Constants of the model, whatever the header says.
    uint32_t GetNumBlocksInTable() const { return NumBlocksInTable; }
    uint32_t GetNumRecordsInTable() const { return ExpectedNumRecords; }
    // The number of entry n (0 to 3) of the entry-array block at lba.
    static uint32_t GetPartitionNum(const unsigned long long& lba, unsigned n)
    {
        return static_cast<uint32_t>((lba - ExpectedLbaOfFirstRecord) * RecordsPerBlock + n);
    }

    void Dump(std::ostream& os) const;

private:
    void SetHeaderCrc();
};
static_assert(sizeof(GptHeader) == 512 && alignof(GptHeader) == 1);
static_assert(offsetof(GptHeader, diskGuid) == 56 && offsetof(GptHeader, tableCrc) == 88);
static_assert(std::is_trivially_copyable_v<GptHeader>);

#endif
