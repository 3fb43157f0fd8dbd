// Partition-table blocks as the host writes them, for the monitor's tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "hostfs/ApplePartitionMap.h"
#include "hostfs/GuidPartitionTable.h"
#include "hostfs/MasterBootRecord.h"

namespace hostblocks {

using Block = std::vector<uint8_t>;

inline Block mbr(std::initializer_list<MptRecord> entries)
{
    Block b(512, 0);
    unsigned n = 0;
    for (const MptRecord& e : entries)
        std::memcpy(b.data() + MasterBootRecord::BootCodeBytes + 16 * n++, &e, sizeof e);
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

inline Block descriptor(uint16_t blockSize)
{
    Block b(512, 0);
    b[0] = 'E';
    b[1] = 'R';
    b[2] = uint8_t(blockSize >> 8);
    b[3] = uint8_t(blockSize);
    return b;
}

// One entry block: up to four entries, the rest empty.
inline Block gptBlock(std::initializer_list<GptRecord> entries)
{
    Block b(512, 0);
    unsigned n = 0;
    for (const GptRecord& e : entries)
        std::memcpy(b.data() + 128 * n++, &e, sizeof e);
    return b;
}

// A map entry, zero where not given; status 3 is valid and allocated.
inline ApmRecord apm(const char* type, uint32_t start, uint32_t count, uint32_t status, uint32_t mapBlocks)
{
    ApmRecord r;
    std::memset(static_cast<void*>(&r), 0, sizeof r);
    r.signature[0] = 'P';
    r.signature[1] = 'M';
    r.blocksInMap = mapBlocks;
    r.physicalStart = start;
    r.numBlocks = count;
    std::memcpy(r.type, type, std::min(std::strlen(type), sizeof r.type));
    r.status = status;
    return r;
}

inline Block apmBlock(const ApmRecord& r)
{
    Block b(512);
    std::memcpy(b.data(), &r, sizeof r);
    return b;
}

}  // namespace hostblocks
