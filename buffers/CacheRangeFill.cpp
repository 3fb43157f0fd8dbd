// The steps every cache built on the range cache takes to move a range's data
// between its caller and its back end.

#include <algorithm>
#include <cstring>

#include "buffers/CacheRangeTracker.h"
#include "buffers/MemoryPool.h"
#include "sim/platform.h"

// Copies total bytes between buf and the window's blocks, chunk by chunk; toWindow picks the
// direction. The loop ends when the bytes or the blocks run out, so the window has to cover total
// for a full copy.
void CacheRangeTracker::CopyThroughWindow(DataWindow& window, uint8_t* buf, uint32_t total, bool toWindow,
                                          Trace& trace)
{
    const bool tracing = Trace::IsEnabled() && trace.IsTracing();
    uint32_t remaining = total;
    uint8_t* data = nullptr;
    uint32_t len = 0;
    // end() walks the last pane's blocks: once per copy, not per chunk.
    const DataWindow::iterator last = window.end();
    for (DataWindow::iterator it = window.begin(data, len); remaining > 0 && it != last; it.GetNext(data, len)) {
        const uint32_t toCopy = std::min(len, remaining);
        if (tracing)
            trace << "Copying data chunk from cache: remaining " << remaining << ", toCopy " << toCopy
                  << ", blockLen " << len << std::endl;
        // With 1000 bytes and blocks of 512, the first round copies 512 at offset 0 and the second
        // min(512, 488) = 488 at offset 1000 - 488 = 512.
        uint8_t* at = buf + (total - remaining);
        if (toWindow)
            std::memcpy(data, at, toCopy);
        else
            std::memcpy(at, data, toCopy);
        remaining -= toCopy;
    }
}

StatusCode CacheRangeTracker::FillRangeFromPool(CacheRangeObject& cro,
                                                const std::function<StatusCode(DataWindow&)>& read)
{
    const uint32_t bytes = cro.mStoredLength * GetElementSize();
    // Rounds up: 1000 bytes in 512-byte blocks need (1000 + 511) / 512 = 2. A range needing more
    // blocks than the pool has entries is refused before any are asked for.
    const uint32_t blocks = (bytes + GetBlockSize() - 1) / GetBlockSize();
    if (blocks > mPool->GetNumEntries())
        return StatusCode::CACHE_InvalidLength;
    DataStore* store = mPool->GetBlocks(blocks);
    StatusCode status;
    {
        // The window refers to the store, so its scope ends before the store is published or
        // dropped.
        DataWindow window(*store, 0, bytes);
        status = read(window);
    }
    // The range gets its store only after a successful read; a failed one leaves it without data,
    // and a later lookup can try again.
    if (status == StatusCode::Success) {
        taskRtpLock();
        cro.mStore = store;
        taskRtpUnlock();
        mPool->mLRU.AddToLRU(cro);
    } else {
        store->DecRef();
    }
    return status;
}
