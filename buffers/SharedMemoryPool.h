#pragma once

// A MemoryPool over a named shared-data region, created when absent and found
// again by name, so that kernel drivers reach the same memory. The region
// outlives the pool.
//
// A region may be asked for with room above the pool's blocks (reservedTop):
// the host cache keeps its format buffer there, at the region's top, and
// TopOfRegion hands it out only from that room, so the two never overlap.

#include <cstdint>

#include "buffers/MemoryPool.h"
#include "sim/platform.h"

class SharedMemoryPool : public MemoryPool
{
public:
    static constexpr int kOpenMode = OM_CREATE;  // create the region if absent, else open it
    static constexpr MMU_ATTR kMmuAttributes = 0x1DB;

    SharedMemoryPool(const char* sdName, char const* poolName, uint32_t numBlocks,
                     uint32_t blockSize, uint32_t reservedTop = 0);
    ~SharedMemoryPool() override;

    // The top `bytes` bytes of the region; fatal unless they lie wholly in the
    // room above the pool's blocks.
    uint8_t* TopOfRegion(uint32_t bytes);

    SD_ID GetSdId() const { return mSdId; }
    void* GetVirtAddress() const { return pVirtAddress; }

private:
    SD_ID mSdId;
    void* pVirtAddress;
    uint32_t mReservedTop;
};

// The host cache's region: 2016 blocks of 32 KiB for cached data, and the
// format buffer in the 0x40000 bytes above them.
constexpr const char* kReadBufferRegionName = "/readbuffer";
constexpr uint32_t kReadBufferBlocks = 2016;
constexpr uint32_t kReadBufferBlockSize = 32768;
constexpr uint32_t kFormatBufferBytes = 0x40000;
