#ifndef OVU_PLATFORM_NVRAM_H
#define OVU_PLATFORM_NVRAM_H

// Battery-backed memory. The kernel exports it as two named shared-data
// regions; each begins with a header (platform/nvramFormat.h) whose directory
// lists the journals' buffers, found by a fixed 32-bit id.
//
// Two layers: plain functions that map the regions, and the singleton nvram
// that settles the headers at start-up and hands out buffers by id.

#include <cstddef>
#include <cstdint>
#include <string>

#include "include/StatusCode.h"
#include "platform/nvramFormat.h"
#include "sim/platform.h"

constexpr unsigned NVRAM_REGIONS = 4;

// One mapped region; all zero until mapped. Region 0 is "/nvramDRAMSim",
// region 1 "/nvramPSRAM"; 2 and 3 are never mapped.
struct NVRamRegion
{
    SD_ID id;
    unsigned char* start;
    unsigned long size;
};
extern NVRamRegion NVRamRegions[NVRAM_REGIONS];

// The buffers each region's directory is built from; a row with id 0 ends a region's list.
struct NVRAMPartitionInfo
{
    uint32_t id;
    uint32_t size;
};
extern const NVRAMPartitionInfo npi[NVRAM_REGIONS][NVRAM_DIRECTORY_ENTRIES];

// Buffer ids of the journals.
constexpr uint32_t NVRAM_ID_J2_JOURNAL = 0x10011001;
constexpr uint32_t NVRAM_ID_WJ_PRIMARY = 0x10012001;
constexpr uint32_t NVRAM_ID_WJ_SECONDARY = 0x10012002;
constexpr uint32_t NVRAM_ID_J1_HEADER_NORMAL = 0x10013001;
constexpr uint32_t NVRAM_ID_J1_HEADER_SAFE = 0x10013002;
// The zone manager's record of stripe lines in flight.
constexpr uint32_t NVRAM_ID_STRIPE_LINES = 0x10014001;
// And its record of the lines that lost their redundancy.
constexpr uint32_t NVRAM_ID_UNREADABLE_LINES = 0x10014002;
// The pack manager's record of member disks that missed writes.
constexpr uint32_t NVRAM_ID_MISSED_WRITES = 0x10014003;

// Maps both regions; 0, or -1 as soon as a region's information cannot be read
// (then *why, when given, says which region and why).
int NVRAMInitialize(std::string* why = nullptr);
// Forgets the mappings.
void NVRAMShutdown();
unsigned char* GetNVRAMRegionStart(unsigned long region);  // null when unmapped
unsigned long GetNVRAMRegionSize(unsigned long region);    // 0 when unmapped

// One 32-bit word of a record in battery-backed memory, stored or loaded as
// one access, so that a power cut falls between two of them.
inline void StoreNvramWord(LE32& field, uint32_t value)
{
    LE32 v = value;
    ovuNvramStore(&field, &v, sizeof v, true);
}
inline uint32_t LoadNvramWord(const LE32& field)
{
    LE32 v;
    ovuNvramLoad(&v, &field, sizeof v);
    return v.get();
}

// The header of a record in battery-backed memory, ahead of its fixed array of
// slots: the slots belong to the pack whose id the header carries.
#pragma pack(push, 1)
struct NvramRecordHeader
{
    LE32 signature;  // stored last when the record is laid out
    LE32 layout;     // version << 16 | slots
    LE32 packId[2];  // the pack id's words 0 and 1
};
#pragma pack(pop)
static_assert(sizeof(NvramRecordHeader) == 16, "the header is 16 bytes");

// The slots of the record in the buffer of the id: laid out afresh, every
// slot's first word 0, when `fresh` or when the header does not carry the
// signature, version, slot count and pack id. Null when no buffer of `bytes`
// is listed.
unsigned char* TakeUpNvramRecord(uint32_t id, uint32_t bytes, uint32_t signature, uint32_t version, uint32_t slots,
                                 size_t slotBytes, uint64_t pack, bool fresh);

// Zeroes every mapped region; reboots when one does not read back zero.
void WipeNvram();

// How the regions are filled. Tests put a model of memory that does not hold
// what is written in place of the plain fill; null puts the plain fill back.
// Returns the fill that was in use.
typedef void (*NVRAMFillFunction)(unsigned char* start, unsigned long length, unsigned char value);
NVRAMFillFunction SetNVRAMFillFunction(NVRAMFillFunction fill);

class nvram
{
public:
    static nvram* GetInstance();

    nvram(const nvram&) = delete;
    nvram& operator=(const nvram&) = delete;

    // Once at start-up, before any journal asks for a buffer. clear: the disks
    // are being cleared, so the journals go too. InitFailed when the regions
    // cannot be mapped.
    StatusCode Initialize(bool clear);
    // Why the last Initialize failed: "<region>: <reason>"; empty after success.
    const std::string& failure() const { return m_failure; }

    // The buffer's start, or null when no mapped region lists the id, or lists
    // it at a place that does not lie inside the region.
    unsigned char* GetBuffer(unsigned long id);
    // Its size from the directory; 0 when GetBuffer would give null.
    unsigned long GetBufferSize(unsigned long id);

    // True when every byte equals value; otherwise logs the first that differs,
    // fills the whole range with value and returns false.
    bool checkRangeForValue(unsigned char* start, unsigned long length, unsigned char value) const;

    // Writes a fresh header for a region of `size` bytes at `start` from a
    // region's rows of the buffer table; the signature goes in last.
    static void BuildHeader(unsigned char* start, unsigned long size,
                            const NVRAMPartitionInfo rows[NVRAM_DIRECTORY_ENTRIES]);
    // A good header written before a row was added to the table lists it
    // in a free directory entry after the last buffer when it fits there,
    // zero-filled; the buffers it already lists stay where they are.
    static void AddMissingEntries(unsigned char* start, unsigned long size,
                                  const NVRAMPartitionInfo rows[NVRAM_DIRECTORY_ENTRIES]);

private:
    nvram() = default;
    ~nvram();

    // The directory entry for id and its region; null when none may be used.
    const NVRAMDirectoryEntry* findEntry(unsigned long id, unsigned long& region) const;

    uint32_t m_regionCount = 0;  // mapped regions, counted by Initialize; 0 fails every lookup
    std::string m_failure;
};

#endif
