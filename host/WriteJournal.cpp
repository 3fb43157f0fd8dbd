#include "host/WriteJournal.h"

WriteJournal* WriteJournal::GetInstance()
{
    static WriteJournal instance;
    return &instance;
}

void WriteJournal::FreeSafeMemBuffer(void* buffer)
{
    std::lock_guard<std::mutex> g(mFreedLock);
    mFreed.push_back(buffer);
}

std::vector<void*> WriteJournal::freedSafeBuffers()
{
    std::lock_guard<std::mutex> g(mFreedLock);
    return mFreed;
}

void WriteJournal::clearFreedSafeBuffers()
{
    std::lock_guard<std::mutex> g(mFreedLock);
    mFreed.clear();
}
