#ifndef OVU_HOSTFS_MASTERBOOTRECORD_H
#define OVU_HOSTFS_MASTERBOOTRECORD_H

// The host's master boot record and extended boot records, laid over the
// sector's own bytes. The array never boots from them: it reads them to learn
// where the host's partitions lie. Fields are little-endian and unaligned
// inside the sector (the entries start at 446 + 16n).

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <type_traits>

#include "include/EndianTypes.h"

// The partition type code of an entry of any scheme (MBR, GPT, APM). 0 and 8
// are bounds only: a code in use lies strictly between them.
enum PartitionType : uint32_t
{
    PartitionType_CodeUnused = 0,
    PartitionType_None = 1,
    PartitionType_WinUnformatted = 2,
    PartitionType_Ntfs = 3,
    PartitionType_HfsPlus = 4,
    PartitionType_Fat32 = 5,
    PartitionType_LinuxData = 6,
    PartitionType_Other = 7,
    PartitionType_EOR = 8,
};

// One 16-byte partition entry.
struct MptRecord
{
    static constexpr uint8_t SysIdEmpty = 0x00;
    static constexpr uint8_t SysIdExtended = 0x05;
    static constexpr uint8_t SysIdExtendedLba = 0x0F;
    static constexpr uint8_t SysIdGptProtective = 0xEE;

    uint8_t bootFlag;
    uint8_t firstChs[3];  // not interpreted
    uint8_t sysId;
    uint8_t lastChs[3];   // not interpreted
    LE32 firstBlock;
    LE32 numBlocks;

    MptRecord();
    MptRecord(uint8_t sys, uint32_t first, uint32_t count);

    uint8_t GetSysId() const { return sysId; }
    uint32_t GetFirstBlockOfPartition() const { return firstBlock; }
    uint32_t GetNumBlocksInPartition() const { return numBlocks; }
    bool IsPresent() const { return sysId != SysIdEmpty; }
    bool IsExtended() const { return sysId == SysIdExtended || sysId == SysIdExtendedLba; }
    PartitionType GetPartitionType() const;

    // Boot flag and CHS addresses are ignored.
    bool operator==(const MptRecord& other) const;
    bool operator!=(const MptRecord& other) const { return !(*this == other); }

    void DisplaySysIdXlation(std::ostream& os) const;
    void Dump(std::ostream& os) const;
};
static_assert(sizeof(MptRecord) == 16 && alignof(MptRecord) == 1);

// The table of four entries.
struct Mpt
{
    static constexpr unsigned NumRecords = 4;

    MptRecord records[NumRecords];

    // n is 0 to 3 in every operation: not tested here.
    MptRecord& GetMptRecord(unsigned n) { return records[n]; }
    const MptRecord& GetMptRecord(unsigned n) const { return records[n]; }
    uint8_t GetSysId(unsigned n) const { return records[n].GetSysId(); }
    uint32_t GetFirstBlockOfPartition(unsigned n) const { return records[n].GetFirstBlockOfPartition(); }
    bool IsPartitionPresent(unsigned n) const { return records[n].IsPresent(); }
    bool IsExtendedPartition(unsigned n) const { return records[n].IsExtended(); }
    // Present entries, extended and protective ones included.
    uint32_t GetNumPartitions() const;
    bool HasGptPartition() const;

    bool operator==(const Mpt& other) const;
    bool operator!=(const Mpt& other) const { return !(*this == other); }

    void Dump(std::ostream& os) const;
};
static_assert(sizeof(Mpt) == 64 && alignof(Mpt) == 1);

// A whole MBR or EBR sector.
struct MasterBootRecord
{
    static constexpr unsigned SectorBytes = 512;
    static constexpr unsigned BootCodeBytes = 446;
    static constexpr uint8_t Signature0 = 0x55;
    static constexpr uint8_t Signature1 = 0xAA;
    // The message of an NTFS boot sector's code that tells it from an MBR.
    static constexpr const char* NtfsBootMessage = "NTLDR is compressed";

    uint8_t bootCode[BootCodeBytes];  // never interpreted
    Mpt mpt;
    uint8_t signature[2];

    // Zeroes the table only (user-provided, so that even a value-initialised
    // record keeps the code and signature); a sector is copied over it afterwards.
    MasterBootRecord() {}

    Mpt& GetMpt() { return mpt; }
    const Mpt& GetMpt() const { return mpt; }
    MptRecord& GetMptRecord(unsigned n) { return mpt.GetMptRecord(n); }
    const MptRecord& GetMptRecord(unsigned n) const { return mpt.GetMptRecord(n); }
    uint8_t GetSysId(unsigned n) const { return mpt.GetSysId(n); }
    bool IsPartitionPresent(unsigned n) const { return mpt.IsPartitionPresent(n); }
    bool IsExtendedPartition(unsigned n) const { return mpt.IsExtendedPartition(n); }
    uint32_t GetFirstBlockOfPartition(unsigned n) const { return mpt.GetFirstBlockOfPartition(n); }
    uint32_t GetNumPartitions() const { return mpt.GetNumPartitions(); }
    bool HasGptPartition() const { return mpt.HasGptPartition(); }

    // Whether the sector holds a partition table at all.
    bool IsFormatted() const;

    void Dump(std::ostream& os, bool full) const;
};
static_assert(sizeof(MasterBootRecord) == 512 && alignof(MasterBootRecord) == 1);
static_assert(offsetof(MasterBootRecord, mpt) == 446 && offsetof(MasterBootRecord, signature) == 510);
static_assert(std::is_trivially_copyable_v<MasterBootRecord>);

// The first place among the first len bytes of mem where text (without its
// NUL) stands whole; null when there is none or len is 0. Reads nothing past len.
const char* MemStr(const void* mem, const char* text, unsigned len);

#endif
