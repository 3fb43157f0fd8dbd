// Host reads and writes through the map: the CAT manager's entry points for
// the read and write dispatchers, the LUN block accessor, the journal replay,
// the console and the scavenger. Data moves through the host LBA cache, which
// comes back here for CAT entries (ClusterRangeGet / CATEntryComplete) and
// for the write-back of a locked range (CATManagerWrite.cpp).

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ostream>

#include "buffers/CacheTrackerObject.h"
#include "cat/CATManager.h"
#include "cat/ClusterManager.h"
#include "cat/MapHostCache.h"
#include "host/HostRequest.h"
#include "sim/platform.h"
#include "include/AssertReport.h"
#include "platform/OSWrappers.h"
#include "util/DiagnosticHandler.h"
#include "util/IOTracker.h"
#include "util/Trace.h"

// Takes host requests through a locked range of the host cache and serves the map operations the
// cache needs in return. A read or write needs request.cacheObject from an earlier LockRange; the
// LockAnd variants take that lock themselves. A write looks its range up first, so that partial
// clusters are complete, then writes and unlocks. ClusterRangeGet returns with the map lock held
// on success, and CATEntryComplete gives it back, while the reclaim calls lock and release within
// one call. mHoldStart carries the start of an exclusive hold between the two.
extern Trace CATMTraceErrorFlow;

namespace {

// Event numbers of the platform's event log.
constexpr int kEventRead = 0;
constexpr int kEventWrite = 2;
constexpr int kEventReadAhead = 73;

// Argument 3 is the format and the values start at 4, so the compiler checks each CATM_ERROR call.
// The attribute needs a declaration apart from the definition.
void traceError(const char* file, unsigned line, const char* format, ...) __attribute__((format(printf, 3, 4)));
void traceError(const char* file, unsigned line, const char* format, ...)
{
    // Tested before any formatting, so a disabled trace costs no vsnprintf. Longer messages are
    // cut at 255 characters.
    if (!Trace::IsEnabled() || !CATMTraceErrorFlow.IsTracing())
        return;
    char text[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    CATMTraceErrorFlow << ovuSourceFile(file) << ":" << line << " " << text << std::flush;
}
#define CATM_ERROR(...) traceError(__FILE__, __LINE__, __VA_ARGS__)

}  // namespace

StatusCode CATManager::ReadData(ClientRequest& request)
{
    wvEvent(kEventRead, nullptr, 0);
    if (mHostCache == nullptr || request.cacheObject == nullptr) {
        // Without a locked range there is nothing to fill.
        request.status = mHostCache == nullptr ? StatusCode::DiskPackNotLoaded : StatusCode::InternalError;
        return request.status;
    }
    CATMReadDataContext context(request);
    CacheTrackerObject& cto = *request.cacheObject;
    const StatusCode result = mHostCache->LookupRange(cto, request.tracker);
    if (result == StatusCode::Success)
        request.dataWindow = cto.mWindow;
    // The response path unlocks when it has sent the data.
    if (result != StatusCode::Success || (request.flags & ClientRequest::FLAG_EARLY_READ) == 0) {
        // Only a successful early read leaves with the range locked and cacheObject set. A failed
        // one unlocks here even with the flag, and the cleared pointer keeps the range from being
        // unlocked twice.
        mHostCache->UnlockRange(cto);
        request.cacheObject = nullptr;
    }
    request.status = result;
    return result;
}

// When this fails before ReadData is reached, request.status is not touched, so callers must go by
// the return value.
StatusCode CATManager::LockAndReadData(ClientRequest& request)
{
    if (mHostCache == nullptr)
        return StatusCode::DiskPackNotLoaded;
    const StatusCode rc =
        mHostCache->LockRange(request.lun, request.lba, request.length, request.cacheObject, request.tracker, 0);
    if (rc != StatusCode::Success)
        return rc;
    return ReadData(request);
}

StatusCode CATManager::WriteData(ClientRequest& request, [[maybe_unused]] bool noEffect)
{
    PerfSamplerLimitForced timer(&mWriteDataPerf, "Long CATM write detected (Single request), duration = ",
                                 kSingleWriteLimitUs);
    wvEvent(kEventWrite, nullptr, 0);
    if (mHostCache == nullptr || request.cacheObject == nullptr) {
        request.status = mHostCache == nullptr ? StatusCode::DiskPackNotLoaded : StatusCode::InternalError;
        return request.status;
    }
    CATMWriteDataContext context(request);
    CacheTrackerObject& cto = *request.cacheObject;
    // Pieces of partial clusters the cache lacks come from disk, or as zeros.
    StatusCode result = mHostCache->LookupRange(cto, request.tracker);
    if (result == StatusCode::Success)
        result = mHostCache->WriteRange(cto, request.tracker);
    // Runs whether the lookup or the write failed or not; unlike ReadData, no flag keeps the range
    // locked past the return.
    mHostCache->UnlockRange(cto);
    request.cacheObject = nullptr;
    request.status = result;
    return result;
}

// Stages the data in the cache, locks the whole clusters around it, writes them through WriteData
// and then drops the request's sectors from the cache.
StatusCode CATManager::LockAndWriteData(ClientRequest& request)
{
    if (mHostCache == nullptr)
        return StatusCode::DiskPackNotLoaded;
    // A zero length must stop here: with an aligned LBA the rounding below would subtract 1 from 0
    // and wrap to a huge count.
    if (request.writeData == nullptr || request.length == 0)
        return StatusCode::InternalError;
    StatusCode result =
        mHostCache->AddRange(request.lun, request.lba, request.length, *request.writeData, request.tracker);
    // On failure writeData stays set, so the request still holds its reference.
    if (result != StatusCode::Success)
        return result;
    // The cache now holds the store's reference.
    request.writeData = nullptr;

    constexpr uint64_t s = 8;
    constexpr unsigned k = 3;
    // Rounds out to whole clusters of 8 sectors. LBA 13 with length 6 starts at 8; the last sector
    // lies 10 past that, 10 >> 3 is 1, so 2 clusters or 16 sectors (8 to 23) are locked.
    const uint64_t start = request.lba & ~(s - 1);
    const uint64_t clusters = ((request.lba + request.length - start - 1) >> k) + 1;
    const uint64_t count = clusters << k;
    result = mHostCache->LockRange(request.lun, start, uint32_t(count), request.cacheObject, request.tracker, 0);
    if (result == StatusCode::Success) {
        const uint64_t lba = request.lba;
        const uint32_t length = request.length;
        // WriteData and its context see the rounded range, matching what was locked.
        request.lba = start;
        request.length = uint32_t(count);
        result = WriteData(request, false);
        // Restored before the invalidation, which must cover the caller's own sectors and not the
        // neighbours that were read in to fill the clusters.
        request.lba = lba;
        request.length = length;
    }
    // None of the request's data stays cached, written or not.
    const StatusCode dropped =
        mHostCache->InvalidateRange(request.lun, request.lba, request.length, request.tracker);
    // The first error wins; a failed drop is reported only when the write itself succeeded.
    if (result == StatusCode::Success)
        result = dropped;
    return result;
}

StatusCode CATManager::WriteData(PostWriteElem& set)
{
    PerfSamplerLimitForced timer(&mWriteDataPerf, "Long CATM write detected (PWE request), duration = ",
                                 kSetWriteLimitUs);
    wvEvent(kEventWrite, nullptr, 0);
    if (mHostCache == nullptr || set.iot == nullptr)
        return StatusCode::DiskPackNotLoaded;
    // Past the set's room nothing is read, written or unlocked.
    if (set.numTags > PostWriteElem::kMaxTags)
        return StatusCode::InternalError;
    StatusCode result = StatusCode::Success;
    // All lookups come before any write, so one failure means nothing of the set is written. With
    // three entries and the second failing, the third is not looked up, yet all three are unlocked
    // below.
    for (uint32_t i = 0; i < set.numTags; ++i) {
        PostWriteElem::Entry& e = set.entries[i];
        // An entry without a locked range fails the whole set.
        const StatusCode rc =
            e.cto != nullptr ? mHostCache->LookupRange(*e.cto, *set.iot) : StatusCode(StatusCode::InternalError);
        if (rc != StatusCode::Success) {
            result = rc;
            CATM_ERROR("CATManager::WriteData error during LookupRange (%s)\n", rc.Dump().c_str());
            break;
        }
    }
    if (result == StatusCode::Success) {
        result = WriteRangeMultiple(set);
        if (result != StatusCode::Success)
            CATM_ERROR("CATManager::WriteData error writing to disk (%s)\n", result.Dump().c_str());
    }
    // Covers every entry, also those the lookup loop did not reach, since their ranges came in
    // locked too.
    for (uint32_t i = 0; i < set.numTags; ++i) {
        PostWriteElem::Entry& e = set.entries[i];
        if (e.cto != nullptr) {
            mHostCache->UnlockRange(*e.cto);
            e.cto = nullptr;
        }
        // An entry refused on its own keeps its code.
        if (e.request != nullptr && e.request->status == StatusCode::Success)
            e.request->status = result;
    }
    return result;
}

StatusCode CATManager::ReadAhead(_readahead_element& element, IOTracker& iot)
{
    wvEvent(kEventReadAhead, nullptr, 0);
    if (mHostCache == nullptr)
        return StatusCode::DiskPackNotLoaded;
    // Read-ahead is best effort: Success tells the caller only that there was a cache to ask.
    mHostCache->ReadAheadRange(element, iot);
    return StatusCode::Success;
}

void CATManager::LockMapExclusive()
{
    lCATMLock.LockExclusive();
    // Taken once the lock is held, so time spent waiting for it is not counted.
    mHoldStart = getTimebase();
}

void CATManager::ReleaseMap()
{
    // The floor of 1 guards the division against a timebase of 0 ticks per microsecond; the next
    // line caps an overlong hold at the 32-bit maximum instead of letting it wrap.
    const uint64_t us = (getTimebase() - mHoldStart) / std::max<uint64_t>(timebase_us(), 1);
    mLockHoldPerf.AddSample(uint32_t(std::min<uint64_t>(us, 0xFFFFFFFFu)));
    // Must be cleared before the release. Afterwards the next holder may already have stored its
    // own start, which this would wipe out.
    mHoldStart = 0;
    lCATMLock.LockRelease();
}

// On success the caller owns the exclusive map lock and must end with CATEntryComplete; on failure
// the lock is already released and that call must not follow.
StatusCode CATManager::ClusterRangeGet(uint32_t lun, unsigned long long& lba, uint32_t sectors, CATEntries& entries,
                                       unsigned long& number, IOTracker& iot)
{
    LockMapExclusive();
    const StatusCode rc = mCLT.ClusterRangeGet(lun, lba, sectors, entries, number, iot);
    if (rc != StatusCode::Success)
        ReleaseMap();
    return rc;
}

StatusCode CATManager::CATEntryComplete(CATEntries& entries, IOTracker& iot, bool writeBack)
{
    // Completed while the lock is still held; the lock is then released even if this fails.
    const StatusCode rc = mCLT.Complete(entries, iot, writeBack);
    // Only an exclusive hold is timed; a shared one (the console's) has no start.
    if (mHoldStart != 0)
        ReleaseMap();
    else
        lCATMLock.LockRelease();
    return rc;
}

StatusCode CATManager::ClusterRangeReclaim(uint32_t lun, unsigned long long& lba, uint32_t sectors, uint8_t tick,
                                           unsigned long& skipped, unsigned long& unmapped)
{
    return ClusterRangeReclaim(lun, lba, sectors, unmapped, true, tick, skipped);
}

StatusCode CATManager::ClusterRangeReclaim(uint32_t lun, unsigned long long& lba, uint32_t sectors,
                                           unsigned long& unmapped)
{
    // This form makes no age test, so the skipped count is dropped.
    unsigned long skipped = 0;
    return ClusterRangeReclaim(lun, lba, sectors, unmapped, false, 0, skipped);
}

StatusCode CATManager::ClusterRangeReclaim(uint32_t lun, unsigned long long& lba, uint32_t sectors,
                                           unsigned long& unmapped, bool ageTest, uint8_t tick, unsigned long& skipped)
{
    LockMapExclusive();
    const StatusCode rc = mCLT.ClusterRangeReclaim(lun, lba, sectors, unmapped, ageTest, tick, skipped);
    ReleaseMap();
    return rc;
}

// Frees the cluster first and clears the entry only after that succeeded. On failure the entry
// still names its cluster, so the mapping is not lost. Only the entry passed in is changed here;
// nothing is written back.
StatusCode CATManager::FreeCATEntry(CATEntry& entry, IOTracker& iot)
{
    if (mClusterManager == nullptr)
        return StatusCode::DiskPackNotLoaded;
    ClusterRun run{entry.GetZoneNumber(), entry.GetClusterNumber(), 1};
    const StatusCode rc = mClusterManager->DeallocateClusters(run, iot);
    if (rc != StatusCode::Success) {
        CATM_ERROR("FreeCATEntry::DeallocateClusters - error freeing clusters (%lu, %lu, %lu) due to error 0x%8.8lx\n",
                   static_cast<unsigned long>(run.ZoneNumber), static_cast<unsigned long>(run.ClusterNumber), 1ul,
                   static_cast<unsigned long>(rc.value()));
        return rc;
    }
    entry.SetZoneNumber(0);
    entry.SetClusterNumber(0);
    entry.SetHashKey(CATEntry::ClearedByReclaim);
    return rc;
}
