#ifndef OVU_DISK_DISKPOWERMGR_H
#define OVU_DISK_DISKPOWERMGR_H

// The disk power manager, as far as the disk request queues reach it so far:
// the request to power-cycle one slot. The monitor that switches the slot off
// and on again does not exist yet, so a request only waits to be worked.

#include <atomic>
#include <cstdint>

#include "include/StatusCode.h"

class DiskPowerManager
{
public:
    static constexpr uint32_t NumSlots = 5;

    static DiskPowerManager* GetInstance();

    DiskPowerManager(const DiskPowerManager&) = delete;
    DiskPowerManager& operator=(const DiskPowerManager&) = delete;

    // Asks for the slot's power to be cycled and returns at once; any task.
    // DiskNotPresent for a slot above 4.
    StatusCode SlotPowerCycleAsync(uint32_t slot);

    // Requests for the slot not yet worked.
    uint32_t PendingPowerCycles(uint32_t slot) const;
    void ClearPendingPowerCycles();

private:
    DiskPowerManager() = default;
    ~DiskPowerManager() = default;

    std::atomic<uint32_t> m_pending[NumSlots] = {};
};

#endif
