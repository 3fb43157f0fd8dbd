#include "reclaim/BitmapBlockUpdatesMonitor.h"

#include "host/HostRequest.h"

BitmapBlockUpdatesMonitor* BitmapBlockUpdatesMonitor::GetInstance()
{
    static BitmapBlockUpdatesMonitor instance;
    return &instance;
}

void BitmapBlockUpdatesMonitor::AllocBlockCheck(const ClientRequest& request)
{
    std::lock_guard<std::mutex> g(mCheckedLock);
    mChecked.push_back({request.lun, request.lba, request.length});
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
