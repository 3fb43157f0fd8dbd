#ifndef OVU_PACK_EVENTLOG_H
#define OVU_PACK_EVENTLOG_H

// The event logs' record and their on-disk section: a 512-byte header, then a
// ring of 1600 records, in zone 0 where the zone-0 info table puts it; and the
// system log's flash copy of its last 200 records. All fields little-endian.

#include <cstddef>
#include <cstdint>

#include "include/EndianTypes.h"

// One event, the same in memory, in the section and in the flash copy.
struct EVENT_LOG_RECORD
{
    LE32 time;      // seconds of the real-time clock since 1970 when posted
    char text[120]; // at most 119 characters, NUL bytes after them
};
static_assert(sizeof(EVENT_LOG_RECORD) == 124, "event log record is 124 bytes");
static_assert(offsetof(EVENT_LOG_RECORD, text) == 4, "event log record layout");

namespace eventlog {

constexpr uint32_t kRecordSize = sizeof(EVENT_LOG_RECORD);
constexpr uint32_t kMaxTextLength = sizeof(EVENT_LOG_RECORD::text) - 1;  // 119

constexpr uint32_t kHeaderSize = 512;
constexpr uint32_t kRingOffset = 512;
constexpr uint32_t kCapacity = 1600;
// The slot at the write index is never part of the log.
constexpr uint32_t kMaxRecords = kCapacity - 1;
constexpr uint32_t kHeaderVersion = 2;
// The zone-0 entry of a section: its version and the length it asks for (389
// sectors; the last 256 bytes are never used).
constexpr uint32_t kEntryVersion = 2;
constexpr uint32_t kSectionLength = kHeaderSize + 198656;
static_assert(kRingOffset + kCapacity * kRecordSize <= kSectionLength, "the ring fits its section");

// The section header, the first 512 bytes of the section.
struct SectionHeader
{
    char signature[8];   // the log's zone-0 user signature
    LE16 reserved0;
    LE16 version;        // 2; 1 in older sections, which have no CRC
    LE32 writeIndex;     // ring slot the next record takes
    LE32 oldestIndex;    // ring slot of the oldest record; equal to writeIndex when empty
    LE32 ringOffset;     // 512
    LE32 capacity;       // 1600
    LE32 recordSize;     // 124
    LE32 reserved1;
    LE32 crc;            // GetCRC over all 512 bytes with this field as 0
    uint8_t reserved[472];
};
static_assert(sizeof(SectionHeader) == kHeaderSize, "event log section header is 512 bytes");
static_assert(offsetof(SectionHeader, writeIndex) == 12 && offsetof(SectionHeader, ringOffset) == 20 &&
                  offsetof(SectionHeader, crc) == 36 && offsetof(SectionHeader, reserved) == 40,
              "event log section header layout");

// The flash copy: the write cursor, then 200 record slots; a slot whose text
// starts with NUL is empty.
constexpr uint32_t kFlashSlots = 200;
constexpr uint32_t kFlashCursorSize = 4;
constexpr uint32_t kFlashFileSize = kFlashCursorSize + kFlashSlots * kRecordSize;
static_assert(kFlashFileSize == 24804, "flash copy is 24804 bytes");

// The in-memory copy of the newest records.
constexpr uint32_t kMemoryRingSlots = 200;

} // namespace eventlog

#endif
