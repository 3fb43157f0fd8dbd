#include "disk/DiskPowerMgr.h"

DiskPowerManager* DiskPowerManager::GetInstance()
{
    static DiskPowerManager instance;
    return &instance;
}

bool DiskPowerManager::Initialize()
{
    m_state.store(NotStarted, std::memory_order_relaxed);
    return true;
}

uint32_t DiskPowerManager::WakeupSystem(int)
{
    // Nothing spins the drives down yet, so there is nothing to wake.
    return TransferTimeoutSeconds;
}

StatusCode DiskPowerManager::SlotPowerCycleAsync(uint32_t slot)
{
    if (slot >= NumSlots)
        return StatusCode::DiskNotPresent;
    m_pending[slot].fetch_add(1, std::memory_order_relaxed);
    return StatusCode::Success;
}

uint32_t DiskPowerManager::PendingPowerCycles(uint32_t slot) const
{
    return slot < NumSlots ? m_pending[slot].load(std::memory_order_relaxed) : 0;
}

void DiskPowerManager::ClearPendingPowerCycles()
{
    for (std::atomic<uint32_t>& p : m_pending)
        p.store(0, std::memory_order_relaxed);
}
