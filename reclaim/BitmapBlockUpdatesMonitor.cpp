#include "reclaim/BitmapBlockUpdatesMonitor.h"

#include "host/HostRequest.h"
#include "util/IOTracker.h"

BitmapBlockUpdatesMonitor* BitmapBlockUpdatesMonitor::GetInstance()
{
    static BitmapBlockUpdatesMonitor instance;
    return &instance;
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
    std::lock_guard<std::mutex> g(mCheckedLock);
    mLunDeleteCalls.push_back({false, lun, iot.getID()});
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
