#pragma once

// Blocks of one host LUN for the array's own code (partition and file-system
// parsers, the allocation monitor, the scavenger). Every access is a host-style
// request through the map and the host LBA cache, so the array sees exactly
// what the host sees, data still only in the cache included.

#include <cstdint>

#include "buffers/DataBuffer.h"
#include "include/StatusCode.h"

struct LogicalBlock
{
    static constexpr uint32_t StandardSize = 512;
};

class LuAccessor
{
public:
    explicit LuAccessor(uint32_t lun) : mLun(lun) {}

    // buffer.length bytes at the LBA as given. The length must be whole
    // sectors; the read itself runs on to a 64-sector boundary.
    StatusCode ReadRaw(const DataBuffer& buffer, uint64_t lba);
    // The same at the LBA the alignment manager gives for the host's LBA.
    StatusCode Read(const DataBuffer& buffer, uint64_t lba);
    // buffer.length / 512 whole sectors at the adjusted LBA.
    StatusCode Write(const DataBuffer& buffer, uint64_t lba);

private:
    // The host range in runs of one adjustment each, in order; the first failure ends it.
    template <class Piece>
    StatusCode inPieces(uint32_t sectors, uint64_t lba, Piece piece);
    StatusCode writeAt(const uint8_t* data, uint32_t sectors, uint64_t adjusted);

    uint32_t mLun;
};
