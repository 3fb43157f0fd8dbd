// A range cache over a plain file, for the cache tests and the cache
// benchmark. Set s, element e lives at byte (s * kSetSpan + e) * 512 of the
// file. Hooks let a test fail reads and writes, run code inside a read and
// count what reached the medium.
#pragma once

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "buffers/CacheRangeTracker.h"
#include "buffers/CacheTrackerObject.h"
#include "buffers/DataBuffer.h"
#include "buffers/MemoryPool.h"
#include "sim/platform.h"

namespace cachetest {

constexpr uint32_t kElement = 512;
constexpr uint64_t kSetSpan = 1u << 16;  // elements per set in the file

// The byte every test expects at (set, element, offset) unless it changed it.
inline uint8_t Pattern(uint32_t set, uint64_t element, uint32_t offset)
{
    return static_cast<uint8_t>(set * 131 + element * 7 + offset * 3 + 1);
}

inline void FillPattern(uint8_t* out, uint32_t set, uint64_t base, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        for (uint32_t b = 0; b < kElement; ++b)
            out[i * kElement + b] = Pattern(set, base + i, b);
}

class FileRangeCache : public CacheRangeTracker
{
public:
    // A private pool of numBlocks elements over the file at path, made and
    // filled with the pattern for sets [0, sets) and elements [0, elements).
    FileRangeCache(const char* lockName, uint32_t numBlocks, const std::string& path,
                   uint32_t sets, uint32_t elements)
        : CacheRangeTracker(lockName, numBlocks, kElement), mMaxSets(sets)
    {
        mFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        std::vector<uint8_t> buf(static_cast<size_t>(elements) * kElement);
        for (uint32_t s = 0; s < sets; ++s) {
            FillPattern(buf.data(), s, 0, elements);
            WriteFile(s, 0, buf.data(), elements);
        }
    }
    ~FileRangeCache() override
    {
        Flush(true);
        if (mFd >= 0)
            ::close(mFd);
    }

    const char* CacheName() override { return "FILE"; }
    uint32_t GetMaxSets() override { return mMaxSets; }

    StatusCode ReadRangeNotPresent(uint32_t set, CacheRangeObject& cro, IOTracker& iot,
                                   bool queued) override
    {
        mReads.fetch_add(1, std::memory_order_relaxed);
        if (queued)
            mQueuedReads.fetch_add(1, std::memory_order_relaxed);
        if (beforeRead)
            beforeRead(cro);
        if (failRead && failRead(set, cro.mStoredBase, cro.mStoredLength))
            return StatusCode::ReadError;
        DataStore* store = mPool->GetBlocks(cro.mStoredLength);
        std::vector<iovec> iov;
        iov.reserve(store->mStore.size());
        for (DataBlock& block : store->mStore)
            iov.push_back({block.pValue->pBlock, block.pValue->blockSize});
        const off_t at = static_cast<off_t>((set * kSetSpan + cro.mStoredBase) * kElement);
        const ssize_t got = ::preadv(mFd, iov.data(), static_cast<int>(iov.size()), at);
        if (got != static_cast<ssize_t>(cro.mStoredLength) * kElement) {
            store->DecRef();
            return StatusCode::ReadError;
        }
        taskRtpLock();
        cro.mStore = store;
        taskRtpUnlock();
        mPool->mLRU.AddToLRU(cro);
        if (afterRead)
            afterRead(cro);
        return StatusCode::Success;
    }

    StatusCode WriteBackRange(uint32_t set, uint64_t base, uint32_t length,
                              CacheTrackerObject& cto, IOTracker& iot) override
    {
        mWrites.fetch_add(1, std::memory_order_relaxed);
        if (failWrite)
            return StatusCode::WriteError;
        std::vector<uint8_t> buf(static_cast<size_t>(length) * kElement);
        DataBuffer out{static_cast<uint32_t>(buf.size()), buf.data()};
        cto.mWindow.Read(out);
        WriteFile(set, base, buf.data(), length);
        return StatusCode::Success;
    }

    // The medium, bypassing the cache.
    void WriteFile(uint32_t set, uint64_t base, const uint8_t* data, uint32_t count)
    {
        const off_t at = static_cast<off_t>((set * kSetSpan + base) * kElement);
        (void)!::pwrite(mFd, data, static_cast<size_t>(count) * kElement, at);
    }
    void ReadFile(uint32_t set, uint64_t base, uint8_t* data, uint32_t count)
    {
        const off_t at = static_cast<off_t>((set * kSetSpan + base) * kElement);
        (void)!::pread(mFd, data, static_cast<size_t>(count) * kElement, at);
    }
    int Fd() const { return mFd; }

    // Set before the cache is shared between tasks.
    std::function<bool(uint32_t set, uint64_t base, uint32_t length)> failRead;
    std::function<void(CacheRangeObject&)> beforeRead;
    std::function<void(CacheRangeObject&)> afterRead;
    std::atomic<bool> failWrite{false};

    std::atomic<uint32_t> mReads{0};
    std::atomic<uint32_t> mQueuedReads{0};
    std::atomic<uint32_t> mWrites{0};

private:
    int mFd = -1;
    uint32_t mMaxSets;
};

// The bytes of a window.
inline std::vector<uint8_t> WindowBytes(DataWindow& w)
{
    std::vector<uint8_t> out(w.GetLength());
    DataBuffer buf{w.GetLength(), out.data()};
    w.Read(buf);
    return out;
}

inline std::vector<uint8_t> PatternBytes(uint32_t set, uint64_t base, uint32_t count)
{
    std::vector<uint8_t> out(static_cast<size_t>(count) * kElement);
    FillPattern(out.data(), set, base, count);
    return out;
}

}  // namespace cachetest
