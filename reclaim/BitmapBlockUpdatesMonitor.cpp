/*
 * Rebuilds the host models when a pack loads, renumbers a partition across the structures that
 * track it, and reports timing figures of the write path. LoadDiskPack clears what an earlier load
 * left, loads the shared stores, then loads LUN by LUN and finally drops update bitmaps that were
 * not claimed. The timing figures are guarded by the serialising lock, while the list of checked
 * writes has a mutex of its own.
 */
#include "reclaim/BitmapBlockUpdatesMonitor.h"

#include <iomanip>

#include "cat/CATManager.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "host/HostRequest.h"
#include "hostfs/AlignmentManager.h"
#include "hostfs/FilesystemLocatorTable.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/PartitionManager.h"
#include "reclaim/AbubContainer.h"
#include "reclaim/AllocatedSpaceTable.h"
#include "reclaim/ClusterScavenger.h"
#include "reclaim/DeallocatedSpaceTable.h"
#include "reclaim/PartitionParsing.h"
#include "reclaim/ScavengerTicker.h"
#include "util/DiagnosticHandler.h"
#include "util/IOTracker.h"
#include "util/Trace.h"

BitmapBlockUpdatesMonitor* BitmapBlockUpdatesMonitor::GetInstance()
{
    static BitmapBlockUpdatesMonitor instance;
    return &instance;
}

// Fetches the collaborating singletons once. None of their constructors may call this class's
// GetInstance, because its static is still being initialised at that point.
BitmapBlockUpdatesMonitor::BitmapBlockUpdatesMonitor()
    : mFlts(FltContainer::GetInstance()),
      mAbubs(AbubContainer::GetInstance()),
      mDsts(DeallocatedSpaceTableContainer::GetInstance()),
      mCat(CATManager::GetInstance()),
      mFilesystems(FilesystemManager::GetInstance()),
      mPartitions(PartitionManager::GetInstance()),
      mAlignment(AlignmentManager::GetInstance()),
      mAst(AllocatedSpaceTable::GetInstance()),
      mTicker(ScavengerTicker::GetInstance())
{
}

StatusCode BitmapBlockUpdatesMonitor::LoadDiskPack()
{
    CountedPackLoad::LoadDiskPack();
    // Stays set when a component fails to load: the pack load fails there.
    mLoadingDiskPack.store(true, std::memory_order_release);

    // A second load in the process starts from nothing of the first; the
    // first's big blocks no longer hold the scavenger stopped.
    if (!partitionparsing::lunsWithBigBlocks().empty())
        ClusterScavenger::GetInstance()->Resume();
    // Cleared only after the test above, which needs the earlier load's entries to decide on the
    // single Resume.
    partitionparsing::lunsWithBigBlocks().clear();
    for (uint32_t lun = 0; lun < CATLookupTable::MAX_LUNS; ++lun) {
        mFilesystems->Remove(lun);
        partitionparsing::untrackedApmSlots(lun).clear();
    }

    StatusCode rc = mAbubs->LoadDiskPack();
    if (rc != StatusCode::Success) {
        partitionparsing::trace(csTraceAllError, "error loading abub container. code ", rc, "\n");
        return rc;
    }
    rc = mPartitions->LoadDiskPack();
    if (rc != StatusCode::Success) {
        partitionparsing::trace(csTraceAllError, "error: could not load partition manager. code ", rc, "\n");
        return rc;
    }
    rc = mAlignment->LoadDiskPack();
    if (rc != StatusCode::Success) {
        partitionparsing::trace(csTraceAllError, "error: could not load alignment mgr. code ", rc, "\n");
        // A LUN whose table could not be read starts afresh; the others load.
        if (mAlignment->unreadTables() == 0)
            return rc;
    }
    // Has to precede the LUN loop: it empties the valid marks, so marks made by a LUN's load
    // before this call would be lost.
    rc = mAst->LoadDiskPack();
    if (rc != StatusCode::Success) {
        partitionparsing::trace(csTraceAllError, "error: could not load allocated space table. code ", rc, "\n");
        return rc;
    }
    // Static, so a second pack load does not register the handler again.
    static DiagnosticHandler diagnostics(ClusterScavengerDiags, "ClusterScavenger", 50);

    CATLookupTable& clt = mCat->getCATLookupTable();
    // A missing record gives zero LUNs: the loop is skipped, EmptyTablesFrom starts at LUN 0, and
    // the load ends in Success.
    const uint32_t luns = clt.record == nullptr ? 0 : std::min(clt.GetLunCount(), CATLookupTable::MAX_LUNS);
    uint32_t used = 0;
    uint32_t loaded = 0;
    StatusCode firstFailure = StatusCode::Success;
    for (uint32_t lun = 0; lun < luns; ++lun) {
        // An unused LUN is not counted in used, so it can neither fail the load nor make it
        // succeed.
        if (!clt.HasLunBeenUsed(lun)) {
            (void)LoadNullLun(lun);
            continue;
        }
        ++used;
        const StatusCode s = LoadLun(lun);
        if (s == StatusCode::Success)
            ++loaded;
        else if (firstFailure == StatusCode::Success)
            firstFailure = s;
    }
    // A table of a LUN this pack does not have must not hand the scavenger
    // another pack's ranges.
    mDsts->EmptyTablesFrom(luns);

    IOTracker iot(IOTracker::READ_ONLY);
    // Must follow the loop, since it is the LUN loads that claim the stored bitmaps; any earlier,
    // bitmaps still in use would look stale. A failure here is traced but does not fail the pack
    // load.
    const StatusCode removed = mAbubs->RemoveUnloadedRecords(iot);
    (void)iot.commit();
    if (removed != StatusCode::Success)
        partitionparsing::trace(csTraceAllError, "BBUM::LoadDiskPack: stale update-bitmap records not removed: ",
                                removed, "\n");
    mLoadingDiskPack.store(false, std::memory_order_release);
    // One good LUN is enough: three used with one loaded is Success, two used with none loaded
    // gives the first failure, and none used is Success.
    return used != 0 && loaded == 0 ? firstFailure : StatusCode(StatusCode::Success);
}

// Every structure keyed by partition number has to move together, or a volume would be looked up
// under a number its bitmap or locator records no longer carry.
void BitmapBlockUpdatesMonitor::RemapPartition(uint32_t lun, uint32_t oldPartition, uint32_t newPartition,
                                               bool moveHeaders, IOTracker& iot)
{
    mAbubs->RemapAbub(lun, oldPartition, newPartition, iot);
    {
        // The inner scope gives the locator-table lock back before the volume models are touched,
        // as the lock order demands. A LUN without a table has nothing to remap here.
        partitionparsing::FltHold hold(lun, partitionparsing::FltHold::Exclusive);
        if (hold.flt != nullptr)
            hold.flt->RemapByPartition(oldPartition, newPartition, moveHeaders);
    }
    mFilesystems->RemapPartition(lun, oldPartition, newPartition);
    partitionparsing::moveUntrackedApmSlot(lun, oldPartition, newPartition);
}

uint32_t BitmapBlockUpdatesMonitor::serialisingLockSamples()
{
    LockObject::ExclusiveLockInstance hold(&lCSBBUMLock);
    return mPerf[LockWaitPerf].count;
}

// The figures are written under the serialising lock: copied or reset under
// it, printed after it is given back so that the console holds off no write.
void BitmapBlockUpdatesMonitor::DumpPerfStats(std::ostream& out, bool brief, bool reset)
{
    // Copied in one hold of the lock, so the four figures belong to the same moment. They stay
    // unused on a reset, which returns before printing.
    PerfAccumulator copy[NumPerf];
    {
        LockObject::ExclusiveLockInstance hold(&lCSBBUMLock);
        for (unsigned i = 0; i < NumPerf; ++i) {
            if (reset)
                mPerf[i].Clear();
            else
                copy[i] = mPerf[i];
        }
    }
    if (reset)
        return;
    out << "foreground snooping path perf stats:\n";
    PerfInfoOf(out,
               {{"time taken to parse host write", &copy[ParsePerf]},
                {"time taken to get main serialising lock", &copy[LockWaitPerf]},
                {"time taken to get locks on structures shared with tScavenger", &copy[SharedLocksPerf]},
                {"time taken to get shared lock on FLT", &copy[FltLockPerf]}},
               brief, false);
}

// Silent up to and including 2097152 us, about 2.1 seconds. A longer wait is printed in the
// largest unit that fits, with the remainder dropped: 3500000 us becomes 3Secs and 90000000 us
// becomes 1Mins.
void BitmapBlockUpdatesMonitor::ReportLockWait(std::ostream& out, const char* task, uint64_t us)
{
    if (us <= ReportedLockWaitUs)
        return;
    struct Unit
    {
        uint64_t us;
        const char* name;
    };
    static const Unit units[] = {{86400000000ull, "Days"}, {3600000000ull, "Hrs"}, {60000000ull, "Mins"},
                                 {1000000ull, "Secs"},     {1000ull, "ms"},          {1ull, "us"}};
    // std::dec stays set on the stream and formatted output resets its width, so the caller's
    // formatting is saved here and put back after the message.
    const std::ios_base::fmtflags flags = out.flags();
    const std::streamsize width = out.width();
    const std::streamsize precision = out.precision();
    const char fill = out.fill();
    const Unit* u = units;
    // Needs no end test: us is above the threshold here, so the last unit, 1, stops the loop at
    // the latest.
    while (us < u->us)
        ++u;
    out << "(" << task << ") " << " held off serialising CS lock for (us) " << std::dec << us / u->us << u->name
        << std::endl;
    out.flags(flags);
    out.width(width);
    out.precision(precision);
    out.fill(fill);
}

// Returns a copy made under the mutex, so the caller can walk it while further writes are being
// recorded.
std::vector<BitmapBlockUpdatesMonitor::Checked> BitmapBlockUpdatesMonitor::checked()
{
    std::lock_guard<std::mutex> g(mCheckedLock);
    return mChecked;
}

// Empties only the allocation check's list; the list of parsed writes is separate and keeps its
// entries.
void BitmapBlockUpdatesMonitor::clearChecked()
{
    std::lock_guard<std::mutex> g(mCheckedLock);
    mChecked.clear();
}
