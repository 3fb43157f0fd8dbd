#ifndef OVU_DISK_DISKHOTPLUG_H
#define OVU_DISK_DISKHOTPLUG_H

// The hot-plug monitor: the thread "tHotPlug" reads the kernel's hot-plug
// messages for the five slots. Insertions are debounced for five seconds
// before the disk manager hears of them, removals go at once and switch the
// slot off, slots that report a disk change are powered up one by one, eight
// seconds apart; temperature, power-switch and adapter alarms go to the system
// manager, drive start failures to the error policy. One thread does all of
// it, so the records need no lock.

#include <atomic>
#include <cstdint>

#include "include/StatusCode.h"
#include "sim/platform.h"

class DiskHotPlug
{
public:
    static constexpr uint16_t NumSlots = 5;

    // Record states.
    static constexpr uint32_t Debouncing = 0;
    static constexpr uint32_t PowerUpScheduled = 1;
    static constexpr uint32_t Idle = 2;

    static DiskHotPlug* GetInstance();

    DiskHotPlug(const DiskHotPlug&) = delete;
    DiskHotPlug& operator=(const DiskHotPlug&) = delete;

    // Opens the queue and starts the thread; false (no thread) when a message
    // left from before the start reported the array too hot.
    bool Initialize();
    // The thread suspends itself at its next message or receive time-out.
    void Shutdown();

    // The handling of an insert and a remove message.
    StatusCode InsertDisk(uint16_t slot);
    StatusCode RemoveDisk(uint16_t slot);
    // The periodic check, on the monitor's thread (the receive time-out callback).
    void CheckDebounceTimers();

private:
    // A slot's record.
    struct SlotRecord
    {
        uint32_t state = Idle;
        uint16_t slot = 0;
        uint32_t tick = 0;
        // A removal whose event was lost to a full queue: posted again by the check.
        bool removePending = false;
    };

    DiskHotPlug() = default;
    ~DiskHotPlug() = default;

    static void diskHotPlugThread(DiskHotPlug* monitor);
    static void checkCallback();
    void MainLoop();
    void diskChange();
    void overTemperature();
    // Posts the event of the slot; false when the event queue dropped it.
    static bool postSlotEvent(uint16_t slot, uint32_t op);
    bool ignoredOrLockedOut(uint16_t slot, const char* ignoring, const char* lockout, const char* reason);

    SlotRecord m_records[NumSlots];
    std::atomic<bool> m_shutdown{false};
    TASK_ID m_task = 0;
    uint32_t m_nextPowerUpTick = 0;
};

#endif
