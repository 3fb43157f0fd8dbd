#pragma once

// The 32 KiB data slots of ordinary transfers. Each slot is one object of its
// pool: the pool's link word, then room for 32768 data bytes that start on the
// first 32-byte boundary after the link word. The room is sized for this
// build's pointer width and for a slot at any address, so the data never runs
// past the slot.

#include <cstddef>
#include <cstdint>

#include "include/ObjectPool.h"

constexpr uint32_t kMemoryBlockDataBytes = 32768;

namespace ovu_detail {
// Data of a slot: the first multiple of 32 at or after the end of its link word.
inline uint8_t* MemoryBlockData(uint8_t* room)
{
    uintptr_t p = reinterpret_cast<uintptr_t>(room);
    return reinterpret_cast<uint8_t*>((p + 31) & ~uintptr_t(31));
}
constexpr size_t kMemoryBlockRoom = kMemoryBlockDataBytes + 32;
}

class MemoryBlock : public ObjectPool<MemoryBlock>
{
public:
    uint8_t* Data() { return ovu_detail::MemoryBlockData(mRoom); }
    uint8_t* End() { return mRoom + sizeof(mRoom); }

private:
    uint8_t mRoom[ovu_detail::kMemoryBlockRoom];
};

// The same slot, kept in the uncached shared region "/UncachedPool".
class MemoryBlockUncached : public ObjectPool<MemoryBlockUncached>
{
public:
    uint8_t* Data() { return ovu_detail::MemoryBlockData(mRoom); }
    uint8_t* End() { return mRoom + sizeof(mRoom); }

private:
    uint8_t mRoom[ovu_detail::kMemoryBlockRoom];
};

static_assert(sizeof(MemoryBlock) >= sizeof(void*) + 31 + kMemoryBlockDataBytes,
              "a slot holds its link word, the alignment gap and 32 KiB of data");
static_assert(sizeof(MemoryBlockUncached) == sizeof(MemoryBlock));
