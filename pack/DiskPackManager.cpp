/*
 * Builds the one manager instance with its error injection points and keeps the hooks that tests
 * use to steer and observe it. A slot bitmap feeds the refusal in isDiskUsable, and two histories
 * share one mutex.
 */
#include "pack/DiskPackManager.h"

#include <string>

#include "util/Assert.h"

DiskPackManager* DiskPackManager::GetInstance()
{
    // Built on the first call; the language makes that safe when several threads arrive together.
    static DiskPackManager instance;
    return &instance;
}

DiskPackManager::DiskPackManager()
{
    // Point n fails the DIS write of logical disk n; disks 16 and up have none.
    for (unsigned long ld = 0; ld < 16; ++ld) {
        const std::string name = "updateDis." + std::to_string(ld);
        const std::string description = "Cause DIS write to fail LD " + std::to_string(ld);
        mDISErrorInjection.declareIOInjectionPoint(name.c_str(), ld, description.c_str());
    }
    declareStatePoints();
    m_resync.lastRemovedWWN.Reset();
}

void DiskPackManager::setDiskUsable(uint16_t slot, bool usable)
{
    // The bitmap has 32 bits, so higher slots are ignored and cannot be marked.
    if (slot >= 32)
        return;
    if (usable)
        m_unusable.fetch_and(~(uint32_t(1) << slot));
    else
        m_unusable.fetch_or(uint32_t(1) << slot);
}

std::vector<std::pair<uint16_t, DiskPackManager::hotOperation>> DiskPackManager::hotPlugHistory()
{
    std::lock_guard<std::mutex> hold(m_historyLock);
    // Returns a copy made under the lock, so the caller can walk it while new changes are
    // recorded.
    return m_hotPlugHistory;
}

void DiskPackManager::clearHotPlugHistory()
{
    std::lock_guard<std::mutex> hold(m_historyLock);
    m_hotPlugHistory.clear();
}

std::vector<std::pair<uint16_t, std::string>> DiskPackManager::expungeRequests()
{
    std::lock_guard<std::mutex> hold(m_historyLock);
    return m_expungeRequests;
}

void DiskPackManager::clearExpungeRequests()
{
    std::lock_guard<std::mutex> hold(m_historyLock);
    m_expungeRequests.clear();
}
