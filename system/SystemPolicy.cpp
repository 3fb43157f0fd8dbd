#include "system/SystemPolicy.h"

#include "disk/DiskManager.h"
#include "pack/ErrorMan.h"
#include "util/Trace.h"

SystemPolicy* SystemPolicy::GetInstance()
{
    static SystemPolicy instance;
    return &instance;
}

void SystemPolicy::Initialize()
{
    m_systemState.store(StateBooting);
    m_diskSetLoaded.store(false);
    ErrorLimit& limit = ErrorPolicy::GetInstance()->limit;
    limit.blockLimit = 100;
    limit.blockRateCount = 10;
    limit.blockRatePeriod = 3600;
    limit.shortTimeoutCount = 8;
    limit.shortTimeoutPeriod = 28800;
    limit.blockLimitSet = true;
    limit.blockRateLimitSet = true;
    limit.shortTimeoutLimitSet = true;
}

StatusCode SystemPolicy::LoadDiskPack()
{
    return StatusCode::Success;
}

StatusCode SystemPolicy::UnloadDiskPack()
{
    for (uint16_t s = 0; s < NumSlots; ++s)
        m_slotStatus[s].store(0);
    coutTrace << "SPMM:: UnloadDiskPack: Set SlotStatus[] to 0s." << std::endl;
    return StatusCode::Success;
}

void SystemPolicy::SystemInitialized()
{
    DiskManager* dm = DiskManager::GetInstance();
    bool present = false;
    for (uint16_t slot = 0; slot < DiskManager::NumSlots; ++slot)
        present = present || dm->DriveIsPresent(slot);
    if (present && dm->GetReadyCount() == 0) {
        coutTrace << "SPMM: SystemInitialized - No disk set found, and we have bad drives." << std::endl;
        m_systemState.store(StateNoValidDiskSet);
        return;
    }
    m_systemState.store(m_diskSetLoaded.load() ? StateValidDiskSet : StateNoValidDiskSet);
}

void SystemPolicy::WatchRebuilds()
{
    static const bool watched =
        (EventManager::GetInstance()->AddHandlerEnd(eRebuild, this, &SystemPolicy::RebuildEvent), true);
    (void)watched;
}

void SystemPolicy::RebuildEvent(EVENT_TYPE, void* object, unsigned long datum, void*)
{
    static_cast<SystemPolicy*>(object)->mRebuildInProgress.store((datum & 0x8000) != 0);
}

StatusCode SystemPolicy::DiskFail(uint16_t slot)
{
    if (slot < NumSlots) {
        m_slotStatus[slot].fetch_or(SlotBadDisk);
        m_diskFailCalls[slot].fetch_add(1);
    }
    return StatusCode::Success;
}

void SystemPolicy::RemoveDisk(uint16_t slot)
{
    if (slot < NumSlots)
        m_slotStatus[slot].fetch_and(~(SlotMounted | SlotBadDisk | SlotRebuilding));
}

void SystemPolicy::DiskMounted(uint16_t slot)
{
    if (slot < NumSlots) {
        m_slotStatus[slot].fetch_and(~SlotBadDisk);
        m_slotStatus[slot].fetch_or(SlotMounted);
    }
}

void SystemPolicy::ExpungeDisk(uint16_t slot)
{
    if (slot < NumSlots) {
        m_slotStatus[slot].fetch_and(~(SlotMounted | SlotRebuilding));
        m_slotStatus[slot].fetch_or(SlotBadDisk);
    }
}

uint32_t SystemPolicy::SlotStatus(uint16_t slot) const
{
    return slot < NumSlots ? m_slotStatus[slot].load() : 0;
}

uint32_t SystemPolicy::DiskFailCalls(uint16_t slot) const
{
    return slot < NumSlots ? m_diskFailCalls[slot].load() : 0;
}

void SystemPolicy::ResetSlotStatus()
{
    for (uint16_t s = 0; s < NumSlots; ++s) {
        m_slotStatus[s].store(0);
        m_diskFailCalls[s].store(0);
    }
    m_overTemp.store(false);
    m_noValidDiskSet.store(false);
    m_systemState.store(StateBooting);
    m_diskSetLoaded.store(false);
}
