#ifndef OVU_CAT_CATLOOKUPTABLE_CATLOOKUPTABLE_H
#define OVU_CAT_CATLOOKUPTABLE_CATLOOKUPTABLE_H

// The per-LUN CAT lookup table. So far only what the foundation reaches: its
// error-injection table ("clt") and the chunk geometry that range locking reads.

#include <atomic>
#include <cstdint>

#include "util/ManagerBase.h"

class CATLookupTable : public ManagerBase
{
public:
    CATLookupTable() = default;
    ~CATLookupTable() override = default;

    StatusCode Initialize() override { return StatusCode::Success; }
    StatusCode LoadDiskPack() override { return StatusCode::Success; }
    StatusCode UnloadDiskPack() override { return StatusCode::Success; }

    // Class-wide, rewritten by every pack load. Range locking reads the chunk
    // size at every lock, on any task, and divides by it: never 0.
    static inline std::atomic<uint32_t> chunksPerZone{1536};
    static std::atomic<uint32_t> numberOfSectorsPerChunk;  // 1 before the first load
};

#endif
