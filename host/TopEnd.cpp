#include "host/TopEnd.h"

#include "host/HRManager.h"
#include "host/HostRequest.h"

TopEnd* TopEnd::GetInstance()
{
    static TopEnd instance;
    return &instance;
}

void TopEnd::ReleaseRequest(ClientRequest& request)
{
    {
        std::lock_guard<std::mutex> g(mReleasedLock);
        mReleased.push_back({&request, request.status});
    }
    if (!request.isHrmIo())
        return;
    if (!request.isHold()) {
        request.flags |= ClientRequest::FLAG_HOLD;
        HRManager::GetInstance()->putResponse(request);
    }
    HRManager::GetInstance()->releaseRequest(request);
}

std::vector<TopEnd::Released> TopEnd::releasedRequests()
{
    std::lock_guard<std::mutex> g(mReleasedLock);
    return mReleased;
}

void TopEnd::clearReleasedRequests()
{
    std::lock_guard<std::mutex> g(mReleasedLock);
    mReleased.clear();
}
