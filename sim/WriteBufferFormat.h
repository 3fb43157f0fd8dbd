// The journal-buffer partition that the process shares with the kernel's host
// target driver: its control header, its block headers and the rules by which a
// side allocates, frees and checks space in it. Both sides use these rules, each
// under its own lock; nothing here locks or waits. Addresses inside the
// partition are 32-bit addresses in the process's mapping.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kWbUnit = 512;           // blocks are whole units, header unit included
constexpr uint32_t kWbControlSize = 512;    // the control header before the first block

// The shared-data region "/allocator": where the process's partition is.
constexpr const char* kWbAllocatorRegionName = "/allocator";
constexpr size_t kWbAllocatorRegionSize = 4096;

struct WbAllocatorRegion {
    uint32_t partition;   // the partition in the process's mapping
    uint32_t size;        // bytes
    uint32_t otherSide;   // the partition in the other side's mapping; 0: the same addresses
    uint32_t reserved[1021];
};
static_assert(sizeof(WbAllocatorRegion) == kWbAllocatorRegionSize, "allocator region is 4096 bytes");

struct WbControlHeader {
    uint32_t firstBlock;         // partition + 512
    uint32_t freeHead;           // the free block with the lowest address, 0 when none is free
    uint32_t totalSize;          // bytes of the whole partition
    uint32_t dataSize;           // totalSize - 512
    uint32_t units;              // dataSize / 512
    uint32_t unitsInUse;
    uint32_t failedAllocations;  // allocations that found no room and had to wait
    uint32_t reserved[121];
};
static_assert(sizeof(WbControlHeader) == kWbControlSize, "control header is 512 bytes");

struct WbBlockHeader {
    uint32_t bytes;      // asked for; 0 in a free block
    uint32_t units;      // the block's size, header included
    uint32_t next;       // next free block (higher address), 0 at the end; free blocks only
    uint32_t allocated;  // 1 allocated, 0 free
    uint32_t reserved[124];
};
static_assert(sizeof(WbBlockHeader) == kWbUnit, "block header is one unit");

// Units a block of `bytes` takes: the data rounded up to units, plus the header.
constexpr uint32_t wbUnitsFor(uint32_t bytes) { return (bytes + kWbUnit - 1) / kWbUnit + 1; }

// Formats the partition (at least 1024 bytes, in the low 4 GiB) as one free block
// over the whole data area; whatever was handed out before is forgotten.
void wbFormat(uint8_t* partition, uint32_t size);

// Whether the control header is one that wbFormat wrote for this partition and
// size (the other side checks this before it trusts the partition).
bool wbFormatted(const uint8_t* partition, uint32_t size);

// Takes the first free block of at least wbUnitsFor(bytes) units: an exact fit
// leaves the free list, a larger block gives up its end. Returns the buffer (the
// block + 512) or null when no block fits or bytes is 0. Counts no failure.
uint8_t* wbAllocate(uint8_t* partition, uint32_t bytes);

// Why a free was refused, with what the buffer's header held.
struct WbFreeRefusal {
    uint32_t header = 0;
    uint32_t headerUnits = 0;
    uint32_t headerBytes = 0;
    uint32_t headerAllocated = 0;
    uint32_t sharedStart = 0;  // first block
    uint32_t sharedEnd = 0;    // first block + data size
};

// Frees `buffer` of `bytes` bytes: refused (false, `why` filled when given,
// nothing changed) when its header is not an allocated block of exactly those
// bytes inside the data area, or the block would overlap a free one. Otherwise
// the block joins the free list in address order, merged with the free blocks
// that touch it.
bool wbFree(uint8_t* partition, uint8_t* buffer, uint32_t bytes, WbFreeRefusal* why = nullptr);

// Whether `count` buffers of `bytes` (a multiple of 512) can be had: a free block
// of more than u units counts one, of more than 2u counts two, u =
// bytes / 512 + 1. False when nothing is free.
bool wbCanAllocate(const uint8_t* partition, uint32_t count, uint32_t bytes);

// Buffer addresses as the other side sees them, and back; otherSide 0 means the
// same addresses.
constexpr uint32_t wbToOtherSide(uint32_t address, uint32_t partition, uint32_t otherSide)
{
    return otherSide == 0 ? address : address - partition + otherSide;
}
constexpr uint32_t wbFromOtherSide(uint32_t address, uint32_t partition, uint32_t otherSide)
{
    return otherSide == 0 ? address : address - otherSide + partition;
}
