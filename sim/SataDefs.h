// The SATA driver's kernel interface: the drive command block that travels as
// the argument of ioctl(fd, SATA_DRIVE_COMMAND, block), its operation and
// result codes, and the hot-plug message posted on "/PNPMQ0". The stand-in
// driver (SataDriver) serves it; the firmware's drive command interface
// (disk/targetDrive) fills it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The block is a sequence of 32-bit little-endian words; both sides run on
// the same little-endian CPU, so plain words are the wire form.
static_assert(std::endian::native == std::endian::little, "drive command words are little-endian");

constexpr int SATA_DRIVE_COMMAND = 0x28;

// Operation codes (word 0 of the block).
enum SataOperation : uint32_t
{
    SATA_OP_SIZE             = 2,
    SATA_OP_USAGE_BITMAP     = 4,
    SATA_OP_PRESENCE         = 5,
    SATA_OP_RESET            = 6,
    SATA_OP_IDENTIFY         = 8,
    SATA_OP_FLUSH            = 9,
    SATA_OP_READ             = 10,
    SATA_OP_WRITE            = 11,
    SATA_OP_IDLE             = 13,
    SATA_OP_STANDBY          = 14,
    SATA_OP_SMART_OPS        = 16,
    SATA_OP_SMART_STATUS     = 17,
    SATA_OP_SMART_ATTRIBUTES = 20,
    SATA_OP_SLOT_POWER       = 21,
    SATA_OP_PROBE            = 22,
    SATA_OP_CONFIG           = 23,
};

// Driver result codes (the result word).
enum SataResult : uint32_t
{
    SATA_OK                 = 0,
    SATA_NO_CONDITION       = 1,
    SATA_MEDIA_ERROR        = 2,
    SATA_CHANNEL_FAILED     = 3,
    SATA_CHANNEL_RECOVERED  = 4,
    SATA_CHANNEL_TIMEOUT    = 5,
    SATA_ACCESS_TIMEOUT     = 6,
    SATA_NOT_PRESENT        = 7,
    SATA_ERROR_RECOVERED    = 8,
    SATA_ADAPTER_ERROR      = 9,
    SATA_BAD_PARAMETERS     = 10,
    SATA_BAD_LBA            = 11,
    SATA_BAD_ALIGNMENT      = 12,
    SATA_BAD_ADDRESS        = 13,
    SATA_START_FAILURE      = 14,
    SATA_RESULT_LAST        = SATA_START_FAILURE,
};

constexpr uint32_t SATA_SECTOR_BYTES     = 512;
constexpr uint32_t SATA_MAX_SG_ENTRIES   = 320;
constexpr uint32_t SATA_IDENTIFY_BYTES   = 512;
constexpr uint32_t SATA_SMART_PAGE_BYTES = 512;

struct SataSGEntry
{
    uint32_t sectors;   // sectors this entry transfers
    uint32_t address;   // 32-bit buffer address (low memory)
};
static_assert(sizeof(SataSGEntry) == 8);

// The drive command block. Replies reuse the header words: the size comes back
// in lbaLow/lbaHigh, the controller configuration puts the adapter count in
// reply, the drive count in value and the per-adapter drive counts from byte
// 28 on; the usage bitmap puts per-adapter bitmaps from byte 32 on. Use
// driveBlockWord/setDriveBlockWord for those offsets.
struct DriveCommandBlock
{
    uint32_t operation;     //  0
    uint32_t lbaLow;        //  4
    uint32_t lbaHigh;       //  8
    uint32_t count;         // 12 sectors, or the SMART sub-operation
    uint32_t reply;         // 16
    uint32_t value;         // 20 slot power on/off; presence; drive count
    uint32_t result;        // 24
    uint32_t timeout;       // 28
    uint32_t entryCount;    // 32 entry count, or the address of a 512-byte buffer
    SataSGEntry entries[SATA_MAX_SG_ENTRIES];  // 36
};
static_assert(offsetof(DriveCommandBlock, result) == 24);
static_assert(offsetof(DriveCommandBlock, entryCount) == 32);
static_assert(offsetof(DriveCommandBlock, entries) == 36);
static_assert(sizeof(DriveCommandBlock) == 2596);

constexpr uint32_t DRIVE_COMMAND_HEADER_BYTES = offsetof(DriveCommandBlock, entries);
constexpr uint32_t DRIVE_COMMAND_BLOCK_BYTES  = sizeof(DriveCommandBlock);

// Per-adapter reply words: drive counts from byte 28, usage bitmaps from byte 32.
constexpr uint32_t SATA_CONFIG_DRIVES_OFFSET = 28;
constexpr uint32_t SATA_USAGE_BITMAP_OFFSET  = 32;

// Word of the block at a byte offset (a multiple of 4 inside the block).
inline uint32_t driveBlockWord(const DriveCommandBlock& b, uint32_t byteOffset)
{
    uint32_t w = 0;
    if (byteOffset % 4 == 0 && byteOffset + 4 <= sizeof(b))
        std::memcpy(&w, reinterpret_cast<const unsigned char*>(&b) + byteOffset, 4);
    return w;
}

inline void setDriveBlockWord(DriveCommandBlock& b, uint32_t byteOffset, uint32_t w)
{
    if (byteOffset % 4 == 0 && byteOffset + 4 <= sizeof(b))
        std::memcpy(reinterpret_cast<unsigned char*>(&b) + byteOffset, &w, 4);
}

inline uint64_t driveBlockLba(const DriveCommandBlock& b)
{
    return (uint64_t(b.lbaHigh) << 32) | b.lbaLow;
}

inline void setDriveBlockLba(DriveCommandBlock& b, uint64_t lba)
{
    b.lbaLow = uint32_t(lba);
    b.lbaHigh = uint32_t(lba >> 32);
}

// Hot-plug message on the kernel queue "/PNPMQ0".
constexpr const char* SATA_HOTPLUG_QUEUE = "/PNPMQ0";

enum SataHotPlugEvent : uint32_t
{
    SATA_HP_DISK_INSERTED   = 0,
    SATA_HP_DISK_REMOVED    = 1,
    SATA_HP_OVER_TEMP       = 2,
    SATA_HP_POWER_SWITCH    = 3,
    SATA_HP_DISK_CHANGE     = 4,
    SATA_HP_START_FAILURE   = 5,
    SATA_HP_ADAPTER_FAILURE = 6,
};

struct SataHotPlugMessage
{
    uint32_t eventCode;
    uint32_t adapterId;
    uint32_t driveId;
};
static_assert(sizeof(SataHotPlugMessage) == 12);

constexpr unsigned SATA_SLOTS = 5;
