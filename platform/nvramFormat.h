#ifndef OVU_PLATFORM_NVRAMFORMAT_H
#define OVU_PLATFORM_NVRAMFORMAT_H

// The header at offset 0 of every battery-backed region: a signature, a format
// word, the region's size and a directory of up to four buffers. Words are in
// the processor's own (little-endian) order.

#include <cstddef>
#include <cstdint>

#include "include/EndianTypes.h"

constexpr uint32_t NVRAM_REGION_SIGNATURE = 0x90BEBE90;
constexpr uint32_t NVRAM_REGION_FORMAT = 0x00010001;
// The first word of memory that lost its contents: every byte 0x55.
constexpr uint32_t NVRAM_WIPED_PATTERN = 0x55555555;
constexpr unsigned NVRAM_DIRECTORY_ENTRIES = 4;

#pragma pack(push, 1)
struct NVRAMDirectoryEntry
{
    LE32 id;      // 0: entry unused
    LE32 offset;  // from the region start
    LE32 size;    // bytes, a multiple of 4
};

struct NVRAMRegionHeader
{
    LE32 signature;  // written last when a header is built
    LE32 format;
    LE32 regionSize;
    LE32 reserved;
    NVRAMDirectoryEntry entries[NVRAM_DIRECTORY_ENTRIES];
};
#pragma pack(pop)

static_assert(sizeof(NVRAMDirectoryEntry) == 12, "directory entry is 12 bytes");
static_assert(sizeof(NVRAMRegionHeader) == 64, "region header is 64 bytes");
static_assert(offsetof(NVRAMRegionHeader, entries) == 16, "directory starts at offset 16");

#endif
