#ifndef OVU_DISK_DISKPOWERMGR_H
#define OVU_DISK_DISKPOWERMGR_H

// The disk power manager: owner of the power state of the drives in the five
// slots. Its monitor thread "DiskPwrMgrThr" puts the drives into their idle
// power mode after a minute without disk I/O, spins them down after the
// spin-down time, and switches single slots off and on again on request.
// Every transfer calls WakeupSystem first, which brings the drives back to full
// power, staggered slot by slot to limit the inrush current. The board's
// power-management unit is told when the disks are back and sets the
// front-panel LED brightness.

#include <atomic>
#include <cstdint>

#include "include/StatusCode.h"
#include "sim/platform.h"
#include "util/ReentrantLockObject.h"

class DiskPowerManager
{
public:
    static constexpr uint32_t NumSlots = 5;

    enum DiskPMStateType : int
    {
        NotStarted = 0,
        FullPower = 1,
        Idle = 2,       // each present drive in power mode 13
        Standby = 3,    // each present drive in power mode 14; panel LEDs at level 5
        Waking = 4,
        PoweredDown = 5,   // every slot's power off
    };

    // Seconds a transfer hands to the driver.
    static constexpr uint32_t TransferTimeoutSeconds = 20;
    // Ticks without I/O before the drives go idle.
    static constexpr uint64_t IdleTicks = 3600;
    static constexpr uint32_t DefaultStandbySeconds = 900;
    // Monitor wait on the power-cycle queue, in seconds.
    static constexpr int MonitorWaitSeconds = 10;
    static constexpr int MonitorPriority = 101;
    static constexpr uint32_t StandbyLedLevel = 5;
    static constexpr uint32_t DefaultLedLevel = 60;
    // Milliseconds between consecutive spin-ups or power-ups: after the first
    // valid disk, the second, ... The fifth powered slot waits the last entry.
    static constexpr uint32_t StaggerMs[5] = {1000, 1600, 2600, 3800, 700};

    static DiskPowerManager* GetInstance();

    // State 0, spin-down time 900 s, the power-cycle queue and the monitor
    // thread, which waits for ResumeMonitor. False when the queue cannot be
    // made. Once per process; a repeat only resets the state.
    bool Initialize();
    // Lets the monitor run; the second stage of the pack load calls it.
    void ResumeMonitor();
    void SetTimeToStandby(uint32_t seconds);
    // In ticks, 64 bits wide: a 32-bit count of seconds times the clock rate
    // does not fit in 32.
    uint64_t GetTimeToStandby() const { return m_timeToStandby.load(std::memory_order_relaxed); }
    // Performs a state change (takes rDiskPwrMLock).
    void SetSystemState(DiskPMStateType state);
    // Brings the drives to full power before I/O (slot -1: every slot) and
    // returns the transfer's time-out in seconds: 0 during the over-temperature
    // halt, when the disks stay down.
    uint32_t WakeupSystem(int slot);
    // One idle and standby check; Success.
    StatusCode CheckForIOActivity();

    // Switches the slot off and asks the monitor to switch it on again; any
    // task, never waits. Requests for a slot whose cycle is still queued
    // join it. DiskNotPresent for a slot above 4, InternalError before
    // Initialize (the slot is then left alone: nobody would switch it on).
    StatusCode SlotPowerCycleAsync(uint32_t slot);

    // The power state; read by any task without a lock.
    DiskPMStateType GetState() const { return m_state.load(std::memory_order_relaxed); }
    void SetState(DiskPMStateType state) { m_state.store(state, std::memory_order_relaxed); }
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

private:
    DiskPowerManager();
    ~DiskPowerManager() = default;

    static void diskPowerManagerThread(DiskPowerManager* self);
    void MainLoop();
    // Power mode 13 or 14 to every present drive that is not BAD, 100 ms apart.
    void setPowerModes(uint32_t mode);
    void SpinUpDrives(int slot);
    void PowerupDrives();
    void informFullPower();
    void setLedLevel(uint32_t level);
    void restoreLedLevel();
    uint32_t presentMap() const;

    std::atomic<uint64_t> m_timeToStandby{0};   // ticks; 0: never
    int m_monitorTask = 0;
    std::atomic<DiskPMStateType> m_state{NotStarted};
    uint64_t m_idleSince = 0;        // under rDiskPwrMLock
    uint64_t m_standbySince = 0;     // under rDiskPwrMLock
    MSG_Q_ID m_powerCycleQueue = nullptr;
    // Monitor time-outs before the slot is switched on again; the monitor's own.
    uint32_t m_powerCycleCountdown[NumSlots] = {};
    // A cycle request of the slot is in the queue: later ones join it, so
    // the queue never holds more than one message per slot.
    std::atomic<bool> m_cyclePending[NumSlots] = {};
    uint64_t m_wakeStart = 0;        // under rDiskPwrMLock
    // Guards the state and every state change; a wake-up holds it for the
    // whole spin-up.
    ReentrantLockObject rDiskPwrMLock;
};

#endif
