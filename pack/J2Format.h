#ifndef OVU_PACK_J2FORMAT_H
#define OVU_PACK_J2FORMAT_H

// The J2 journal's layout, the same in the battery-backed buffer and in its
// DRAM mirror: a header with one disk header per journalette, then five
// journalettes, each a control area (a chain of set records) and a payload
// area (the sectors of the journalled writes). Every field is little-endian
// and may sit at any offset.

#include <cstddef>
#include <cstdint>

#include "disk/DiskIdentifier.h"
#include "include/EndianTypes.h"

namespace j2 {

constexpr uint32_t J2signature = 0x4A323043;         // current layout
constexpr uint32_t J2upgradeSignature = 0x4A323042;  // previous layout: replayed, then rebuilt
constexpr uint32_t J2versionMask = 0xFFFFFF00;
constexpr uint32_t J2versionFamily = 0x4A323000;     // 0x4A3230xx: a journal of some version
constexpr uint32_t J2wipedPattern = 0x55555555;      // memory after a controlled wipe
constexpr uint16_t J2setMagic = 0x4A32;              // a committed set record

constexpr unsigned maxDisks = 5;
constexpr uint32_t J2PARTITIONSZ = 0x2FAA00;
constexpr uint32_t j2JournalHeaders = 1024;
constexpr uint32_t j2CtrlSize = 17398;
constexpr uint32_t j2CtrlStride = 17408;
constexpr uint32_t j2TotalCtrlSize = maxDisks * j2CtrlStride;
constexpr uint32_t j2PayloadSize = 607104;
constexpr uint32_t j2JournaletteStride = j2CtrlStride + j2PayloadSize;
constexpr uint32_t j2SectorBytes = 512;
constexpr uint16_t j2InjectErrorBit = 0x8000;  // in numSecs: report the write failed instead

constexpr uint32_t controlOffset(unsigned i) { return j2JournalHeaders + i * j2JournaletteStride; }
constexpr uint32_t payloadOffset(unsigned i) { return controlOffset(i) + j2CtrlStride; }

struct J2diskHeader
{
    LE32 magic;
    DiskIdentifier diskId;
    LE16 diskNum;
    LE16 valid;
    LE16 clean;
    LE32 journalette;  // offset of the control area from the buffer's start
    LE32 payload;      // offset of the payload area
};
static_assert(sizeof(J2diskHeader) == 86, "a disk header is 86 bytes");
static_assert(offsetof(J2diskHeader, journalette) == 78 && offsetof(J2diskHeader, payload) == 82,
              "disk header layout");

struct j2soft
{
    LE32 magic;
    LE16 numDisks;
    J2diskHeader diskHeaders[maxDisks];
};
static_assert(sizeof(j2soft) == 436, "the journal header is 436 bytes");
static_assert(sizeof(j2soft) <= j2JournalHeaders, "the header fits its space");

struct AtomicSetHeader
{
    LE16 magic;
    LE64 id;
    LE16 numTran;
    LE32 extraClids;  // this run's reference to the set's extra cache objects, or 0
};
static_assert(sizeof(AtomicSetHeader) == 16, "a set header is 16 bytes");

struct J2Transaction
{
    LE32 clid;            // this run's reference to the write's cache object, or 0
    LE64 lba;
    LE16 payloadOffset;   // 512-byte units from the start of the control area
    LE16 numSecs;         // bit 15: j2InjectErrorBit
};
static_assert(sizeof(J2Transaction) == 16, "a journalled write is 16 bytes");
static_assert(sizeof(AtomicSetHeader) + sizeof(J2Transaction) == 32, "an atomic set with one write");

// The previous layout's write entry.
struct J2TransactionV1
{
    LE32 clid;
    LE32 lba;
    LE16 payloadOffset;
    LE16 numSecs;
};
static_assert(sizeof(J2TransactionV1) == 12, "a previous-layout write is 12 bytes");

static_assert(controlOffset(maxDisks - 1) + j2JournaletteStride + 128 == J2PARTITIONSZ, "buffer map");
static_assert(j2CtrlStride / j2SectorBytes == 34, "the first payload unit");

}  // namespace j2

#endif
