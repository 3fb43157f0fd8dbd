#pragma once

// A DataBlock is a counted handle on one contiguous piece of block memory (a
// DataBlockValue) whose size is a multiple of 512 bytes. Handles live in the
// block lists of DataStores; copying a handle shares the value.

#include <cstdint>
#include <ostream>

#include "util/HexDump.h"

class MemoryPool;
class MemoryBlock;
class MemoryBlockUncached;

class DataBlock
{
public:
    class DataBlockValue
    {
    public:
        // Owned memory: a 32 KiB pool slot (cached or uncached) for 32768
        // bytes, 32-byte-aligned heap memory for any other size.
        DataBlockValue(uint32_t size, bool uncached);
        // The caller's memory, or a block of `pool` when pool is set.
        DataBlockValue(uint8_t* buffer, uint32_t size, MemoryPool* pool);
        ~DataBlockValue();

        DataBlockValue(const DataBlockValue&) = delete;
        DataBlockValue& operator=(const DataBlockValue&) = delete;

        // Changed without a lock: a value is used by one task at a time (the
        // owner of its store, or its pool under the pool's lock).
        int32_t mRefCount;
        uint8_t* pBlock;
        uint32_t blockSize;
        bool owned;
        MemoryPool* pPool;
        MemoryBlock* pMemoryBlock;
        MemoryBlockUncached* pUncachedBlock;
    };

    // Takes over the new value's initial reference.
    explicit DataBlock(DataBlockValue* value) : pValue(value) {}
    // Shares the value: one reference more.
    DataBlock(const DataBlock& other) : pValue(other.pValue) { ++pValue->mRefCount; }
    DataBlock& operator=(const DataBlock&) = delete;
    // The last handle on a pool block gives it back to its pool; the last
    // handle on any other value destroys it.
    virtual ~DataBlock();

    DataBlockValue* pValue;
};

std::ostream& operator<<(std::ostream& os, DataBlock const& block);

namespace ovu_detail {
// An address for the printers: 8 digits where it fits in 32 bits, all 16 otherwise.
HexPrint AddressPrint(const void* p);
}
