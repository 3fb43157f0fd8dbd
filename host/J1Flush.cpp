// Flushing the drives' write caches for the J1: counted by reason, with or
// without first draining the queued writes. The safe copies of written small
// writes are dropped only once a flush has put their data on the platters.

#include "disk/DiskManager.h"
#include "host/HRManager.h"
#include "host/J1Tag.h"
#include "platform/OSWrappers.h"
#include "util/Trace.h"

extern Trace J1TraceErrorFlow;

namespace {

constexpr uint32_t kDefaultWaitPeriods = 5;

// The drives' flush; the safe tags released before it go only when every
// drive flushed.
StatusCode flushAndFree(J1Tag& j1)
{
    StatusCode driveStatus = StatusCode::Success;
    const uint32_t startedAt = j1.StartFlush();
    DiskManager::GetInstance()->FlushAllDrives(&driveStatus);
    if (driveStatus == StatusCode::Success)
        j1.FreeFlushedTags(startedAt);
    else
        J1TraceErrorFlow << "J1 flush failed: " << driveStatus << "; safe tags kept" << std::endl;
    return driveStatus;
}

}  // namespace

void J1Tag::SetFlushReason(J1_FLUSH_REASON reason)
{
    if (uint32_t(reason) < NumFlushReasons)
        ++mFlushReasons[reason];
    else
        tracef(J1TraceErrorFlow, "Unknown flushReason %d\n", int(reason));
}

StatusCode J1Tag::FlushDisks(J1_FLUSH_REASON reason)
{
    const StatusCode rc = flushAndFree(*this);
    SetFlushReason(reason);
    return rc;
}

StatusCode J1Tag::WaitForJ1Empty(J1_FLUSH_REASON reason)
{
    const uint64_t start = getTimebase();
    mWaitPeriods = 0;  // the writers take sets without waiting for company
    if (mLoaded) {
        if (numTagsAllocated() != 0)
            semGive(mWorkerSem);
        while (numTagsAllocated() != 0)
            taskDelay(1);
    }
    const StatusCode rc = flushAndFree(*this);
    SetFlushReason(reason);
    mWaitPeriods = kDefaultWaitPeriods;
    const uint64_t perUs = timebase_us();
    HRManager::GetInstance()->j1FlushPerfAccumulator.AddSample(
        uint32_t(perUs != 0 ? (getTimebase() - start) / perUs : 0));
    return rc;
}
