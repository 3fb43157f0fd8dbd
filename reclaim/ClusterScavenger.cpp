#include "reclaim/ClusterScavenger.h"

ClusterScavenger* ClusterScavenger::GetInstance()
{
    static ClusterScavenger instance;
    return &instance;
}

ClusterScavenger* ClusterScavenger::Stop()
{
    ClusterScavenger* s = GetInstance();
    s->mStops.fetch_add(1, std::memory_order_relaxed);
    return s;
}

void ClusterScavenger::Resume() { mResumes.fetch_add(1, std::memory_order_relaxed); }
