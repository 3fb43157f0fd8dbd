#ifndef OVU_PACK_DISFORMAT_H
#define OVU_PACK_DISFORMAT_H

// The DIS sector: one 512-byte copy of a pack member's record, three copies per
// disk, each in a 128-sector range of its own. It begins with a short header in
// the old version-16 layout, then the global record (the same on every member),
// the member's local record and its extension. Every field is little-endian and
// may sit at any offset; bytes not covered by a field are zero.

#include <cstddef>
#include <cstdint>

#include "include/EndianTypes.h"

namespace dis {

constexpr uint32_t SectorBytes = 512;
constexpr uint32_t RangeSectors = 128;
constexpr unsigned Copies = 3;
constexpr unsigned MaxLogicalDisks = 24;
constexpr unsigned NameBytes = 32;
constexpr unsigned ExpungeReasonBytes = 32;

constexpr uint32_t Sig0 = 0xFEEDBEEF;
constexpr uint32_t Sig1 = 0xDEADC01D;
constexpr uint32_t Sig3 = 0xFACEBEAD;
constexpr uint32_t CurrentVersion = 19;
constexpr uint32_t LegacyVersion = 16;
constexpr uint32_t CurrentLayout = 30;
constexpr uint32_t GlobalLength = 100;
constexpr uint32_t ExtVersion = 1;
// Packs of this layout or older may lack the extension.
constexpr uint32_t LastLayoutWithoutExtension = 9;

// Where the checksummed span of a global record starts, and the longest
// `length` whose span (length - 4 bytes from there) stays inside the sector.
constexpr uint32_t GlobalSpanOffset = 104;
constexpr uint32_t MinGlobalLength = 4;
constexpr uint32_t MaxGlobalLength = SectorBytes - GlobalSpanOffset + 4;

// Range 1 starts at half the disk, rounded down to this many sectors.
constexpr uint32_t MiddleRangeGranule = 26880;

// Local flags: on disk in the local record, in memory in the container.
constexpr uint32_t DIS0_BAD = 0x1;
constexpr uint32_t DIS1_BAD = 0x2;
constexpr uint32_t DIS2_BAD = 0x4;
constexpr uint32_t DIS_BAD_MASK = 0x7;
constexpr uint32_t DIS_RANGE0_BAD = 0x8;
constexpr uint32_t DIS_RANGE1_BAD = 0x10;
constexpr uint32_t DIS_RANGE2_BAD = 0x20;
constexpr uint32_t DIS_RANGE_BAD_MASK = 0x38;
constexpr uint32_t DIS_UNKNOWN = 0x1000000;
constexpr uint32_t DIS_NEEDS_REPAIR = 0x40000000;
constexpr uint32_t DIS_EXPUNGED = 0x80000000;

// Pack record flags, in memory only.
constexpr uint32_t DIS_UPDATE_GLOBAL = 0x100;
constexpr uint32_t DIS_REWRITE_ALL = 0x10000000;
constexpr uint32_t DIS_UNDER_REPAIR = 0x20000000;

constexpr uint32_t copyBad(unsigned i) { return DIS0_BAD << i; }
constexpr uint32_t rangeBad(unsigned i) { return DIS_RANGE0_BAD << i; }

struct ZisLocation
{
    LE16 ld;
    LE16 reserved;
    LE32 region;
};
static_assert(sizeof(ZisLocation) == 8, "a zone-table location is 8 bytes");

struct GlobalRecord
{
    LE32 checksum;       // GetGPTCRC of length - 4 bytes from `length` on (version above 18)
    LE32 length;
    LE32 sig0;
    LE32 version;
    LE32 layout;
    LE32 reserved;       // covered by the checksum, never interpreted
    LE32 packId[2];
    LE32 generation;
    LE32 logicalDisks;   // bit n: logical disk n is a member
    LE32 criticalDisks;
    char name[NameBytes];
    ZisLocation zisLocation[Copies];
};
static_assert(sizeof(GlobalRecord) == 100, "the global record is 100 bytes");
static_assert(offsetof(GlobalRecord, packId) == 24 && offsetof(GlobalRecord, name) == 44 &&
                  offsetof(GlobalRecord, zisLocation) == 76,
              "global record layout");

struct LocalRecord
{
    LE16 ldNum;
    LE16 reserved;
    LE32 ldBitmap;
    LE32 flags;
    LE32 iteration;      // raised at every write of this disk's DIS
    LE32 rmLba[2];
    LE32 sig1;
    LE32 checksum;       // GetCRC of the 28 bytes before it
};
static_assert(sizeof(LocalRecord) == 32, "the local record is 32 bytes");

struct Extension
{
    LE32 sig3;
    LE32 extVersion;
    LE32 extChecksum;    // GetCRC of sig3 and extVersion only
    char expungeReason[ExpungeReasonBytes];  // NUL-terminated unless it fills the field
};
static_assert(sizeof(Extension) == 44, "the extension is 44 bytes");

// The version-16 layout: the global record without checksum, length and
// zone-table locations, then the local record at once.
struct LegacyHeader
{
    LE32 sig0;
    LE32 version;
    LE32 layout;
    LE32 reserved;
    LE32 packId[2];
    LE32 generation;
    LE32 logicalDisks;
    LE32 criticalDisks;
    char name[NameBytes];
    LocalRecord local;   // its checksum: GetCRC of bytes 0-95
};
static_assert(sizeof(LegacyHeader) == 100, "the legacy header is 100 bytes");
static_assert(offsetof(LegacyHeader, local) == 68, "legacy local record at byte 68");

struct Sector
{
    LegacyHeader legacy;
    GlobalRecord global;
    unsigned char zero0[108];
    LocalRecord local;
    Extension ext;
    unsigned char zero1[128];
};
static_assert(sizeof(Sector) == SectorBytes, "a DIS sector is 512 bytes");
static_assert(offsetof(Sector, global) == 100 && offsetof(Sector, local) == 308 && offsetof(Sector, ext) == 340,
              "DIS sector layout");

// Byte offsets the checks are computed over.
constexpr uint32_t LegacyChecksumSpan = 96;              // bytes 0-95
constexpr uint32_t LocalOffset = offsetof(Sector, local);
constexpr uint32_t LocalChecksumSpan = 28;               // bytes 308-335
constexpr uint32_t ExtChecksumSpan = 8;                  // sig3 and extVersion
// A legacy-layout sector of a layout above 9 carries its extension here.
constexpr uint32_t LegacyExtOffset = sizeof(LegacyHeader);

// The bytes that mark a sector as written in the current layout: the header's
// version 16 and layout 0.
constexpr uint32_t HeaderVersionOffset = offsetof(LegacyHeader, version);
constexpr uint32_t HeaderLayoutOffset = offsetof(LegacyHeader, layout);

}  // namespace dis

#endif
