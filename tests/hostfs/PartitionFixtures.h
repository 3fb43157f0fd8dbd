// Partition-table records as the host writes them, for the hostfs tests.
#pragma once

#include <cstring>
#include <initializer_list>

#include "hostfs/ApplePartitionMap.h"
#include "hostfs/MasterBootRecord.h"

namespace fixtures {

// A table whose first entries are these records, the rest empty.
inline Mpt table(std::initializer_list<MptRecord> records)
{
    Mpt m;
    unsigned n = 0;
    for (const MptRecord& r : records)
        m.records[n++] = r;
    return m;
}

// A map entry, zero where not given; status 3 is valid and allocated.
inline ApmRecord apm(const char* type, uint32_t start, uint32_t count, uint32_t status = 3, uint32_t mapBlocks = 0)
{
    ApmRecord r;
    std::memset(&r, 0, sizeof r);
    r.signature[0] = 'P';
    r.signature[1] = 'M';
    r.blocksInMap = mapBlocks;
    r.physicalStart = start;
    r.numBlocks = count;
    std::strncpy(r.type, type, sizeof r.type);
    r.status = status;
    return r;
}

}  // namespace fixtures
