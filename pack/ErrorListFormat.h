#ifndef OVU_PACK_ERRORLISTFORMAT_H
#define OVU_PACK_ERRORLISTFORMAT_H

// The saved error list: zone-0 record 8, "EPM-Z0IT", version 2, 16384 bytes,
// read and written whole. Little-endian; no checksum of its own. Entries
// follow the tracker list, newest first; the rest of the record is zero.
// Times are seconds of the real-time clock, 0 = none.

#include <cstddef>
#include <cstdint>

#include "disk/DiskIdentifier.h"
#include "include/EndianTypes.h"

namespace epmlist {

constexpr unsigned long RecordId = 8;
constexpr unsigned long Version = 2;
constexpr uint32_t RecordBytes = 16384;   // epmZone0Size
constexpr uint32_t RecordSectors = RecordBytes / 512;
constexpr unsigned char Signature[8] = {'E', 'P', 'M', '-', 'Z', '0', 'I', 'T'};
constexpr uint16_t Marker = 0xED04;
constexpr uint16_t OldMarker = 0xED03;   // read as well

#pragma pack(push, 1)
struct Entry
{
    DiskIdentifier diskId;     // as stored
    LE32 blockErrors;
    LE32 shortTimeoutsTotal;
    LE32 blockDuplicates;
    LE32 recoveredTimeouts;
    LE32 fullTimeouts;
    LE32 lastFullTimeout;
    LE32 startFailures;
    LE32 lastStartFailure;
    LE32 flags;                // bit 0: expunged
    uint8_t spare[60];         // zero
};

struct Header
{
    LE16 marker;
    LE16 count;
};
#pragma pack(pop)

static_assert(sizeof(Entry) == 164, "an entry is 164 bytes");
static_assert(offsetof(Entry, blockErrors) == 68 && offsetof(Entry, flags) == 100, "entry layout");
static_assert(sizeof(Header) == 4, "the header is 4 bytes");

constexpr size_t MaxEntries = (RecordBytes - sizeof(Header)) / sizeof(Entry);
static_assert(MaxEntries == 99, "99 entries fit in the record");

} // namespace epmlist

#endif
