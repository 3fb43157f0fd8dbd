/*
 * Opens a named shared region, cuts its lower part into the pool's blocks and hands out addresses
 * from the reserve above them.
 */
#include "buffers/SharedMemoryPool.h"

#include <string>

#include "buffers/DataBufferAssert.h"

SharedMemoryPool::SharedMemoryPool(const char* sdName, char const* poolName, uint32_t numBlocks,
                                   uint32_t blockSize, uint32_t reservedTop)
    : MemoryPool(numBlocks, blockSize), mSdId(nullptr), pVirtAddress(nullptr),
      mReservedTop(reservedTop)
{
    const size_t poolBytes = static_cast<size_t>(numBlocks) * blockSize;
    mSdId = sdOpen(sdName, 0, kOpenMode, poolBytes + reservedTop, 0, kMmuAttributes, &pVirtAddress);
    // Clearing the address lets the one check below catch a failed open too, whatever sdOpen left
    // there.
    if (mSdId == nullptr)
        pVirtAddress = nullptr;
    OVU_BUF_ASSERT_PTR(OVU_MEMORYPOOL_FILE, "pVirtAddress", pVirtAddress, !=, "__null", nullptr);

    CutBlocks(static_cast<uint8_t*>(pVirtAddress), numBlocks, blockSize);
    mAvailableEntries.store(numBlocks, std::memory_order_relaxed);
    mPoolBase = nullptr;  // the region is not ours to free
    const std::string name = poolName != nullptr ? poolName : "";
    mPoolLock.SetName(name.c_str());
    mLRU.mLRULock.SetName((name + "LRU").c_str());
}

SharedMemoryPool::~SharedMemoryPool()
{
    OVU_BUF_ASSERT_OP(OVU_MEMORYPOOL_FILE, "mNumEntries", mNumEntries, ==, "mAvailableEntries",
                      mAvailableEntries.load());
    // Waits for a thread still holding the pool lock to leave before the members are destroyed.
    mPoolLock.Lock();
    mPoolLock.LockRelease();
}

uint8_t* SharedMemoryPool::TopOfRegion(uint32_t bytes)
{
    // Checked first, as the unsigned mReservedTop - bytes below would otherwise wrap.
    OVU_BUF_ASSERT_OP(OVU_MEMORYPOOL_FILE, "bytes", bytes, <=, "mReservedTop", mReservedTop);
    const size_t poolBytes = static_cast<size_t>(mNumEntries) * mEntrySize;
    // With 2016 blocks of 32768 bytes and a 0x40000 reserve, 0x1000 bytes start at offset
    // 0x3F00000 + 0x3F000.
    return static_cast<uint8_t*>(pVirtAddress) + poolBytes + (mReservedTop - bytes);
}
