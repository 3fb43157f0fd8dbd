#ifndef OVU_DISK_DISKPOWERMGR_H
#define OVU_DISK_DISKPOWERMGR_H

// The disk power manager, as far as the disk layer reaches it so far: the
// request to power-cycle one slot, the wake-up before a transfer and the power
// state the disk objects read. The monitor that spins the drives down and
// power-cycles slots does not exist yet, so the drives stay at full power and
// a power-cycle request only waits to be worked.

#include <atomic>
#include <cstdint>

#include "include/StatusCode.h"
#include "sim/platform.h"

class DiskPowerManager
{
public:
    static constexpr uint32_t NumSlots = 5;

    enum DiskPMStateType : int
    {
        NotStarted = 0,
        FullPower = 1,
        Idle = 2,
        Standby = 3,
        Waking = 4,
        PoweredDown = 5,
    };

    // Seconds a transfer hands to the driver.
    static constexpr uint32_t TransferTimeoutSeconds = 20;

    static DiskPowerManager* GetInstance();

    // State 0; true.
    bool Initialize();
    // Brings the drives to full power before I/O (slot -1: every slot) and
    // returns the transfer's time-out in seconds.
    uint32_t WakeupSystem(int slot);

    // The power state; read by any task without a lock.
    DiskPMStateType GetState() const { return m_state.load(std::memory_order_relaxed); }
    void SetState(DiskPMStateType state) { m_state.store(state, std::memory_order_relaxed); }
    // The system's standby and halt (3, then 5). Only the state is kept so far.
    void SetSystemState(DiskPMStateType state) { SetState(state); }
    // True in standby and with the slots off: the drives are not asked.
    bool DrivesSpunDown() const
    {
        const DiskPMStateType s = GetState();
        return s == Standby || s == PoweredDown;
    }

    // Given once by each spin-up request that completes; exists only while
    // the drives are spun up.
    SEM_ID spinUpSemaphore = nullptr;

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
    std::atomic<DiskPMStateType> m_state{NotStarted};
};

#endif
