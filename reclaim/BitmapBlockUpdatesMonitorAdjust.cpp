// The monitor's part on the top-end thread: host LBAs become internal ones
// through the alignment manager before a request is cached or journalled.

#include "host/HostRequest.h"
#include "hostfs/AlignmentManager.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"

void BitmapBlockUpdatesMonitor::PartitionsCheckAndAdjust(ClientRequest& request)
{
    PartitionsCheck(request);
    request.lba = AlignmentManager::GetInstance()->GetAdjustedLba(request.lun, request.lba);
}

void BitmapBlockUpdatesMonitor::PartitionsCheck(const ClientRequest& request)
{
    std::lock_guard<std::mutex> g(mCheckedLock);
    record(mPartitionsChecked, {request.lun, request.lba, request.length});
}

void BitmapBlockUpdatesMonitor::Adjust(ClientRequest& request)
{
    request.lba = AlignmentManager::GetInstance()->GetAdjustedLba(request.lun, request.lba);
}

std::vector<BitmapBlockUpdatesMonitor::Checked> BitmapBlockUpdatesMonitor::partitionsChecked()
{
    std::lock_guard<std::mutex> g(mCheckedLock);
    return mPartitionsChecked;
}

void BitmapBlockUpdatesMonitor::clearPartitionsChecked()
{
    std::lock_guard<std::mutex> g(mCheckedLock);
    mPartitionsChecked.clear();
}
