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

namespace {

bool tracing(const Trace& t) { return Trace::IsEnabled() && t.IsTracing(); }

// A flag that stays set for the life of a scope.
struct Raised
{
    explicit Raised(std::atomic<bool>& f) : flag(f) { flag.store(true, std::memory_order_release); }
    ~Raised() { flag.store(false, std::memory_order_release); }
    std::atomic<bool>& flag;
};

}  // namespace

BitmapBlockUpdatesMonitor* BitmapBlockUpdatesMonitor::GetInstance()
{
    static BitmapBlockUpdatesMonitor instance;
    return &instance;
}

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
    partitionparsing::lunsWithBigBlocks().clear();
    static DiagnosticHandler diagnostics(ClusterScavengerDiags, "ClusterScavenger", 50);
    CountedPackLoad::LoadDiskPack();
    Raised loading(mLoadingDiskPack);

    (void)mAbubs->LoadDiskPack();
    const StatusCode rc = mAlignment->LoadDiskPack();
    if (rc != StatusCode::Success) {
        if (tracing(csTraceAllError))
            csTraceAllError << "BBUM::LoadDiskPack: alignment tables not loaded: " << rc << std::endl;
        // A LUN whose table could not be read starts afresh; the others load.
        if (mAlignment->unreadTables() == 0)
            return rc;
    }
    const StatusCode astRc = mAst->LoadDiskPack();
    if (astRc != StatusCode::Success) {
        if (tracing(csTraceAllError))
            csTraceAllError << "error: could not load allocated space table. code " << astRc << std::endl;
        return astRc;
    }

    // Each LUN its locator table, then its deallocated space table.
    CATLookupTable& clt = mCat->getCATLookupTable();
    const uint32_t luns = clt.record == nullptr ? 0 : std::min(clt.GetLunCount(), CATLookupTable::MAX_LUNS);
    for (uint32_t lun = 0; lun < luns; ++lun) {
        mFlts->LockAndAddFlt(lun);
        IOTracker iot(IOTracker::READ_ONLY);
        mDsts->LockAndAddDeallocatedSpaceTable(lun, iot);
        (void)iot.commitIfDirty();
    }
    // A table of a LUN this pack does not have must not hand the scavenger
    // another pack's ranges.
    mDsts->EmptyTablesFrom(luns);

    // No partition table is parsed at load yet: every stored range stands for
    // a partition found, so each LUN keeps the adjustments its data was written under.
    for (uint32_t lun = 0; lun < mAlignment->lunCount(); ++lun) {
        for (const AlignmentManager::AdjustmentRecord& r : mAlignment->cachedRecords(lun))
            if (r.lbaRange.start != 0)
                mAlignment->LoadLbaRange(lun, r.lbaRange.start, r.lbaRange.numBlocks);
        mAlignment->SynchroniseStore(lun);
    }

    IOTracker iot(IOTracker::READ_ONLY);
    const StatusCode removed = mAbubs->RemoveUnloadedRecords(iot);
    (void)iot.commit();
    if (removed != StatusCode::Success && tracing(csTraceAllError))
        csTraceAllError << "BBUM::LoadDiskPack: stale update-bitmap records not removed: " << removed << std::endl;
    return StatusCode::Success;
}

void BitmapBlockUpdatesMonitor::AllocBlockCheck(const ClientRequest& request)
{
    std::lock_guard<std::mutex> g(mCheckedLock);
    record(mChecked, {request.lun, request.lba, request.length});
}

void BitmapBlockUpdatesMonitor::RemapPartition(uint32_t lun, uint32_t oldPartition, uint32_t newPartition,
                                               bool moveHeaders, IOTracker& iot)
{
    mAbubs->RemapAbub(lun, oldPartition, newPartition, iot);
    {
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
    const std::ios_base::fmtflags flags = out.flags();
    const std::streamsize width = out.width();
    const std::streamsize precision = out.precision();
    const char fill = out.fill();
    const Unit* u = units;
    while (us < u->us)
        ++u;
    out << "(" << task << ") " << " held off serialising CS lock for (us) " << std::dec << us / u->us << u->name
        << std::endl;
    out.flags(flags);
    out.width(width);
    out.precision(precision);
    out.fill(fill);
}

std::vector<BitmapBlockUpdatesMonitor::Checked> BitmapBlockUpdatesMonitor::checked()
{
    std::lock_guard<std::mutex> g(mCheckedLock);
    return mChecked;
}

void BitmapBlockUpdatesMonitor::clearChecked()
{
    std::lock_guard<std::mutex> g(mCheckedLock);
    mChecked.clear();
}

void BitmapBlockUpdatesMonitor::DeleteLUN(uint32_t lun, IOTracker& iot)
{
    {
        std::lock_guard<std::mutex> g(mCheckedLock);
        mLunDeleteCalls.push_back({false, lun, iot.getID()});
    }
    {
        // A deleted LUN's big blocks no longer hold the scavenger stopped.
        LockObject::ExclusiveLockInstance hold(&lCSBBUMLock);
        if (partitionparsing::lunsWithBigBlocks().erase(lun) == 1 && partitionparsing::lunsWithBigBlocks().empty())
            ClusterScavenger::GetInstance()->Resume();
    }
    // The LUN's space tables are emptied, not removed: its table and in-use
    // bits stay. The locks in their order, held until the deletion commits.
    // A lock not had leaves its table alone.
    const bool container = mDsts->LockExtending(iot) == StatusCode::Success;
    DeallocatedSpaceTable* dst = container ? mDsts->GetDeallocatedSpaceTable(lun) : nullptr;
    if (dst != nullptr && dst->LockExtending(iot) == StatusCode::Success) {
        dst->RemoveAll(iot);
        dst->LockReleaseExtending();
    }
    if (lun < AllocatedSpaceTable::NumSupportedLuns && mAst->LockExtending(iot) == StatusCode::Success) {
        (void)mAst->RemoveAllRanges(lun, iot);
        mAst->LockReleaseExtending();
    }
    if (container)
        mDsts->LockReleaseExtending();
}

void BitmapBlockUpdatesMonitor::CompleteLunDelete(IOTracker& iot)
{
    std::lock_guard<std::mutex> g(mCheckedLock);
    mLunDeleteCalls.push_back({true, 0, iot.getID()});
}

std::vector<BitmapBlockUpdatesMonitor::LunDeleteCall> BitmapBlockUpdatesMonitor::lunDeleteCalls()
{
    std::lock_guard<std::mutex> g(mCheckedLock);
    return mLunDeleteCalls;
}

void BitmapBlockUpdatesMonitor::clearLunDeleteCalls()
{
    std::lock_guard<std::mutex> g(mCheckedLock);
    mLunDeleteCalls.clear();
}
