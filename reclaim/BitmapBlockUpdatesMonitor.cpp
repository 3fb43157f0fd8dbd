#include "reclaim/BitmapBlockUpdatesMonitor.h"

#include "host/HostRequest.h"
#include "hostfs/AlignmentManager.h"
#include "reclaim/AllocatedSpaceTable.h"
#include "reclaim/DeallocatedSpaceTable.h"
#include "util/IOTracker.h"
#include "util/Trace.h"

BitmapBlockUpdatesMonitor* BitmapBlockUpdatesMonitor::GetInstance()
{
    static BitmapBlockUpdatesMonitor instance;
    return &instance;
}

StatusCode BitmapBlockUpdatesMonitor::LoadDiskPack()
{
    CountedPackLoad::LoadDiskPack();
    mLoadingDiskPack.store(true, std::memory_order_release);
    struct Loaded
    {
        std::atomic<bool>& flag;
        ~Loaded() { flag.store(false, std::memory_order_release); }
    } loaded{mLoadingDiskPack};
    AlignmentManager* am = AlignmentManager::GetInstance();
    const StatusCode rc = am->LoadDiskPack();
    if (rc != StatusCode::Success) {
        if (Trace::IsEnabled() && csTraceAllError.IsTracing())
            csTraceAllError << "BBUM::LoadDiskPack: alignment tables not loaded: " << rc << std::endl;
        // A LUN whose table could not be read starts afresh; the others load.
        if (am->unreadTables() == 0)
            return rc;
    }
    // No partition table is parsed yet: every stored range stands for a
    // partition found, so each LUN keeps the adjustments its data was written under.
    for (uint32_t lun = 0; lun < am->lunCount(); ++lun) {
        for (const AlignmentManager::AdjustmentRecord& r : am->cachedRecords(lun))
            if (r.lbaRange.start != 0)
                am->LoadLbaRange(lun, r.lbaRange.start, r.lbaRange.numBlocks);
        am->SynchroniseStore(lun);
    }
    return StatusCode::Success;
}

void BitmapBlockUpdatesMonitor::AllocBlockCheck(const ClientRequest& request)
{
    std::lock_guard<std::mutex> g(mCheckedLock);
    record(mChecked, {request.lun, request.lba, request.length});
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
    // The LUN's space tables are emptied, not removed: its table and in-use
    // bits stay. The locks in their order, held until the deletion commits.
    DeallocatedSpaceTableContainer* dsts = DeallocatedSpaceTableContainer::GetInstance();
    AllocatedSpaceTable* ast = AllocatedSpaceTable::GetInstance();
    dsts->LockExtending(iot);
    if (DeallocatedSpaceTable* dst = dsts->GetDeallocatedSpaceTable(lun)) {
        dst->LockExtending(iot);
        dst->RemoveAll(iot);
        dst->LockReleaseExtending();
    }
    if (lun < AllocatedSpaceTable::NumSupportedLuns) {
        ast->LockExtending(iot);
        (void)ast->RemoveAllRanges(lun, iot);
        ast->LockReleaseExtending();
    }
    dsts->LockReleaseExtending();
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
