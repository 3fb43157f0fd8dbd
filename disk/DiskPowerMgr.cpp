/*
 * Moves all drives together between full power, idle, standby and powered down. A monitor thread
 * waits on a message queue: a timeout compares the drives' last I/O ticks with the idle and
 * standby limits, and a message schedules power for a slot that SlotPowerCycleAsync has switched
 * off. Transfers go the other way through WakeupSystem, which brings the drives up on the calling
 * task before the transfer is queued. rDiskPwrMLock serialises these changes and must be
 * reentrant, because SetSystemState takes it again under its callers. Initialize comes first,
 * since it makes the queue and the thread that ResumeMonitor later releases.
 */
#include "disk/DiskPowerMgr.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "disk/DiskManager.h"
#include "disk/DiskObject.h"
#include "disk/targetDrive.h"
#include "pack/ErrorMan.h"
#include "platform/FlashConfigData.h"
#include "platform/OSWrappers.h"
#include "include/SystemState.h"
#include "system/SystemPolicy.h"
#include "util/Assert.h"
#include "util/ConsoleCommand.h"
#include "util/Statistics.h"
#include "util/Trace.h"

namespace {

Trace DPMTraceVRBHFlow("powermanager", "vrbh", "flow", false);
Trace DPMTraceVRBMFlow("powermanager", "vrbm", "flow", false);
Trace DPMTraceVRBLFlow("powermanager", "vrbl", "flow", false);
Trace DPMTraceErrorFlow("powermanager", "error", "flow", true);

constexpr const char* kSourceName = "DiskPowerMgr";
constexpr int kQueueMessages = 5;
constexpr int kQueueMessageBytes = 100;
// The driver's answer for a slot without a drive.
constexpr int kDiskNotPresent = 7;
// Presence tests of a slot being powered up, 100 ms apart.
constexpr int kPresenceTests = 8;
constexpr uint32_t kPresenceStepMs = 100;
// The eight tests fall at 0, 100 and so on up to 700 ms. One that succeeds at 700 still marks the
// drive as powered up, but is not below this limit and so does not count as in time.
constexpr uint32_t kPresenceLimitMs = 700;

// Error trace lines start with our file name and line.
#define DPM_ERROR(format, ...) \
    tracef(DPMTraceErrorFlow, "%s:%u " format, kSourceName, unsigned(__LINE__), ##__VA_ARGS__)

void consoleLine(const std::string& text)
{
    if (Trace::IsEnabled() && coutTrace.IsTracing())
        coutTrace << text << std::endl;
}

int ticksOfMs(uint32_t ms)
{
    // Widened to 64 bits so that the product cannot overflow, and rounded down: 250 ms at 60 ticks
    // a second is 15 ticks, 10 ms is 0.
    return int(uint64_t(ms) * uint64_t(sysClkRateGet()) / 1000);
}

// Ticks from `since` to now; 0 when the clock was restarted under us.
uint64_t ticksSince(uint64_t since, uint64_t now)
{
    return now > since ? now - since : 0;
}

uint64_t msOfTicks(uint64_t ticks)
{
    return ticks * 1000 / uint64_t(sysClkRateGet());
}

} // namespace

DiskPowerManager::DiskPowerManager() : rDiskPwrMLock("rDiskPwrMLock") {}

DiskPowerManager* DiskPowerManager::GetInstance()
{
    static DiskPowerManager instance;
    return &instance;
}

bool DiskPowerManager::Initialize()
{
    // A repeated call resets the state and the standby time, then returns early and keeps the
    // existing queue and thread.
    m_state.store(NotStarted, std::memory_order_relaxed);
    m_timeToStandby.store(uint64_t(DefaultStandbySeconds) * uint64_t(sysClkRateGet()), std::memory_order_relaxed);
    // The queue and the thread live as long as the process.
    if (m_powerCycleQueue)
        return true;
    for (uint32_t& c : m_powerCycleCountdown)
        c = 0;
    for (std::atomic<bool>& p : m_cyclePending)
        p.store(false);
    m_powerCycleQueue = msgQCreate(kQueueMessages, kQueueMessageBytes, MSG_Q_PRIORITY);
    if (!m_powerCycleQueue) {
        DPM_ERROR("DiskPowerMgr::Initialise: Can't create the queue, errno=%d\n", errnoGet());
        return false;
    }
    // A thread that cannot be created does not fail Initialize; the zero handle makes
    // ResumeMonitor do nothing.
    if (vxworks_thread_create_custom(&m_monitorTask, "DiskPwrMgrThr", &DiskPowerManager::diskPowerManagerThread,
                                     this, MonitorPriority, VXWORKS_THREAD_STACK) != 0)
        m_monitorTask = 0;
    return true;
}

void DiskPowerManager::diskPowerManagerThread(DiskPowerManager* self)
{
    // Created suspended: the monitor runs once the pack has loaded.
    taskSuspend(taskIdSelf());
    self->MainLoop();
}

// The thread must already have suspended itself, since resuming a task that is not suspended has
// no effect.
void DiskPowerManager::ResumeMonitor()
{
    if (m_monitorTask != 0)
        taskResume(m_monitorTask);
}

void DiskPowerManager::SetTimeToStandby(uint32_t seconds)
{
    // Kept in ticks: 1800 seconds at 60 ticks a second are stored as 108000. Zero turns the
    // standby step off in CheckForIOActivity.
    m_timeToStandby.store(uint64_t(seconds) * uint64_t(sysClkRateGet()), std::memory_order_relaxed);
}

void DiskPowerManager::MainLoop()
{
    SetSystemState(FullPower);
    for (;;) {
        uint32_t slot = 0;
        // The wait is also the monitor's clock. A message restarts it, so the activity check and
        // the countdowns run only after a full MonitorWaitSeconds without one.
        const long n = msgQReceive(m_powerCycleQueue, reinterpret_cast<char*>(&slot), sizeof slot,
                                   MonitorWaitSeconds * sysClkRateGet());
        if (n == long(sizeof slot)) {
            if (slot >= NumSlots && InLabMode())
                reportBinaryAssertion(ovuSourceFile(__FILE__), __LINE__, __func__, "temp", uint64_t(slot),
                                      OVU_ASSERT_RELATION, "<", "5", uint64_t(NumSlots));
            if (slot >= NumSlots) {
                DPM_ERROR("DiskPowerMgr::SlotPowerCycle: power cycle on illegal slot [%d]\n", int(slot));
                continue;
            }
            // A request from now on needs a message of its own.
            m_cyclePending[slot].store(false);
            DPM_ERROR("DiskPowerMgr::SlotPowerCycle: PowerCycling the drive %d\n", int(slot));
            // SlotPowerCycleAsync has already cut the power. The next timeout takes this 1 to 0
            // and switches the slot on, so it stays off for at least one whole wait.
            m_powerCycleCountdown[slot] = 1;
        } else if (n == ERROR && errnoGet() == S_objLib_OBJ_TIMEOUT) {
            CheckForIOActivity();
            // Zero means no cycle is pending; testing it before the decrement keeps the unsigned
            // counter from wrapping.
            for (uint16_t s = 0; s < NumSlots; ++s)
                if (m_powerCycleCountdown[s] != 0 && --m_powerCycleCountdown[s] == 0)
                    SlotPowerSwitch(s, 1);
        } else {
            DPM_ERROR("DiskPowerMgr::SlotPowerCycle: no message, timeout or error on message queue!\n");
        }
    }
}

StatusCode DiskPowerManager::CheckForIOActivity()
{
    DiskManager* dm = DiskManager::GetInstance();
    if (!dm->IsLoaded())
        return StatusCode::Success;
    // Held from reading the state to changing it, so a WakeupSystem on another task cannot raise
    // the power in between.
    ReentrantLockObject::LockInstance hold(&rDiskPwrMLock);
    const uint64_t now = tick64Get();
    const DiskPMStateType state = GetState();
    if (state == FullPower) {
        // Stays 0 while no present drive has seen any I/O since its bring-up, and then the system
        // does not go idle.
        uint64_t latest = 0;
        for (uint16_t slot = 0; slot < NumSlots; ++slot)
            if (dm->DriveIsPresent(slot))
                if (DiskObject* disk = dm->GetDiskObject(slot); disk && disk->LastIOTick() > latest)
                    latest = disk->LastIOTick();
        if (latest != 0 && ticksSince(latest, now) >= IdleTicks) {
            DPM_ERROR("No IO Activity for %d seconds, Setting drives into POWER IDLE MODE\n",
                      int(IdleTicks / uint64_t(sysClkRateGet())));
            SetSystemState(Idle);
            m_idleSince = now;
        }
    } else if (state == Idle) {
        const uint64_t standby = GetTimeToStandby();
        if (standby == 0)
            return StatusCode::Success;
        // The standby time counts from the last I/O, and IdleTicks of it had passed on entering
        // Idle. With a standby of 1800 seconds and an idle limit of 600, say, 1200 remain; a
        // standby shorter than the idle limit gives 0 instead of wrapping.
        const uint64_t wait = standby > IdleTicks ? standby - IdleTicks : 0;
        if (ticksSince(m_idleSince, now) >= wait && SystemState::GetInstance()->diskStandbyAllowed()) {
            DPM_ERROR("No IO Activity for %u seconds, SPIN-DOWN the Drives (Standby Mode)\n",
                      unsigned(standby / uint64_t(sysClkRateGet())));
            SetSystemState(Standby);
            m_standbySince = now;
        }
    }
    return StatusCode::Success;
}

// One bit per slot: drives in slots 0 and 2 give 0x5.
uint32_t DiskPowerManager::presentMap() const
{
    DiskManager* dm = DiskManager::GetInstance();
    uint32_t map = 0;
    for (uint16_t slot = 0; slot < NumSlots; ++slot)
        if (dm->DriveIsPresent(slot))
            map |= uint32_t(1) << slot;
    return map;
}

void DiskPowerManager::informFullPower()
{
    consoleLine("Informing PMU that the disks are in full power mode");
    if (ovuSyscall(OVU_SYSCALL_PMU, 2) < 0)
        DPM_ERROR("PMU exit standby notification syscall failed\n");
}

void DiskPowerManager::setLedLevel(uint32_t level)
{
    if (ovuSyscall(OVU_SYSCALL_PMU, 7, level) < 0)
        DPM_ERROR("PMU set LED level syscall failed\n");
}

void DiskPowerManager::restoreLedLevel()
{
    // Preset so that a defined level is sent even if no stored value is filled in.
    uint32_t level = DefaultLedLevel;
    FlashConfigData::GetInstance()->GetValueUint32(FlashConfigData::LedDimmingLevel, level);
    consoleLine("Restoring LEDs to level " + std::to_string(level));
    setLedLevel(level);
}

void DiskPowerManager::setPowerModes(uint32_t mode)
{
    DiskManager* dm = DiskManager::GetInstance();
    for (uint16_t slot = 0; slot < NumSlots; ++slot) {
        DiskObject* disk = dm->GetDiskObject(slot);
        if (dm->DriveIsPresent(slot) && disk && disk->GetDiskState() != DiskObject::StateBad) {
            const int rc = SetDrivePowerMode(slot, mode);
            if (rc != 0) {
                if (rc != kDiskNotPresent)
                    ErrorPolicy::GetInstance()->blockError(ErrorPolicy::DISK_START_FAILURE, StatusCode::DiskError,
                                                           slot, 0, 1, 0, false);
                DPM_ERROR("SetSystemState: Standby command Failed with Error %x\n", unsigned(rc));
            }
        }
        // The delay comes after every slot, skipped ones included, and SetSystemState holds the
        // power lock meanwhile, so a WakeupSystem that has to take the lock waits for the whole
        // round.
        taskDelay(sysClkRateGet() / 10);
    }
}

void DiskPowerManager::SetSystemState(DiskPMStateType state)
{
    ReentrantLockObject::LockInstance hold(&rDiskPwrMLock);
    switch (state) {
    case NotStarted:
        m_state.store(FullPower);
        break;
    case FullPower:
        if (GetState() != FullPower)
            informFullPower();
        m_state.store(FullPower);
        break;
    case Idle:
        // Stored before the drives are commanded: a transfer arriving meanwhile no longer takes
        // the quick exit in WakeupSystem and waits at the lock until the commands are out.
        m_state.store(Idle);
        m_idleSince = tick64Get();
        std::printf("**** System going into Idle, current drives present are 0x%03x\n", presentMap());
        setPowerModes(SATA_OP_IDLE);
        break;
    case Standby:
        m_state.store(Standby);
        // Also when the system's standby asks: the wake-up reports the time down.
        m_standbySince = tick64Get();
        consoleLine("Reducing LEDs to level " + std::to_string(StandbyLedLevel));
        setLedLevel(StandbyLedLevel);
        std::printf("**** System going into Standby, current drives present are 0x%03x\n", presentMap());
        setPowerModes(SATA_OP_STANDBY);
        break;
    case Waking:
        m_state.store(Waking);
        break;
    case PoweredDown:
        m_state.store(PoweredDown);
        for (uint16_t slot = 0; slot < NumSlots; ++slot) {
            const int rc = SlotPowerSwitch(slot, 0);
            if (rc != 0)
                DPM_ERROR("SetSystemState: Slot power command Failed with Error %x\n", unsigned(rc));
            taskDelay(sysClkRateGet() / 10);
        }
        break;
    }
}

uint32_t DiskPowerManager::WakeupSystem(int slot)
{
    // Over temperature nothing is woken: the power state is left alone and the caller gets a
    // timeout of 0.
    if (SystemState::GetInstance()->powerState.load() == SystemState::PowerOverTemp)
        return 0;
    // Every transfer passes here: at full power there is nothing to wait for.
    if (GetState() == FullPower)
        return TransferTimeoutSeconds;
    ReentrantLockObject::LockInstance hold(&rDiskPwrMLock);
    // Read again under the lock, because another task may have finished the wake-up while this one
    // waited; then neither branch applies. The copy also keeps the old state for the choices
    // below, after SetSystemState has changed the member.
    const DiskPMStateType state = GetState();
    if (state == Standby || state == PoweredDown) {
        const uint64_t now = tick64Get();
        const uint64_t downSeconds = ticksSince(m_standbySince, now) / uint64_t(sysClkRateGet());
        if (Trace::IsEnabled() && coutTrace.IsTracing())
            coutTrace << (state == Standby ? "Total time in Spin-down mode: " : "Total time in Disk Power-down mode: ")
                      << TimeDumper(downSeconds * 1000000) << std::endl;
        m_wakeStart = now;
        SetSystemState(Waking);
        if (state == Standby)
            SpinUpDrives(slot);
        else
            PowerupDrives();
        SetSystemState(FullPower);
        const int ms = int(msOfTicks(ticksSince(m_wakeStart, tick64Get())));
        if (state == Standby)
            DPM_ERROR("Spin-up Time for all present drives : %d milliseconds\n", ms);
        else
            DPM_ERROR("Disk Power-up Time (includes spinup) for all present drives : %d milliseconds\n", ms);
    } else if (state == Idle) {
        // The drives leave their idle mode by themselves at the next command.
        SetSystemState(FullPower);
    }
    return TransferTimeoutSeconds;
}

void DiskPowerManager::SpinUpDrives(int)
{
    informFullPower();
    DiskManager* dm = DiskManager::GetInstance();
    // Counting and initially empty, so completions that arrive before the wait below are not lost.
    // It must exist before the first SpinupDrive, which puts its handle into the request.
    spinUpSemaphore = semCCreate(SEM_Q_FIFO, 0);
    // One request per slot, alive until every started one has completed.
    __DiskQReqStruct requests[NumSlots] = {};
    int started = 0;
    int valid = 0;
    for (uint16_t slot = 0; slot < NumSlots; ++slot) {
        std::printf("Spin up slot %u:  ", unsigned(slot));
        DiskObject* disk = dm->GetDiskObject(slot);
        const uint16_t diskState = disk ? disk->GetDiskState() : DiskObject::StateBad;
        if (!dm->DriveIsPresent(slot) || diskState == DiskObject::StateBad ||
            diskState == DiskObject::StateQualifying) {
            std::printf("Slot %d, no valid disk detected, not waiting.\n", int(slot));
            continue;
        }
        const StatusCode rc = disk->SpinupDrive(&requests[slot]);
        // Only queued requests are counted, since the wait below takes the semaphore once for
        // each; counting a refused one would block it for ever.
        if (rc == StatusCode::Success)
            ++started;
        else if (rc != StatusCode::DiskNotPresent)
            ErrorPolicy::GetInstance()->blockError(ErrorPolicy::DISK_START_FAILURE, StatusCode::DiskError, slot, 0,
                                                   1, 0, false);
        if (slot == NumSlots - 1) {
            std::printf("Last slot, not waiting.\n");
            continue;
        }
        // Indexed by the drives met so far, not by slot: with drives in slots 0 and 3 only, slot 0
        // uses entry 0 and slot 3 entry 1.
        const uint32_t delay = StaggerMs[valid++];
        std::printf("Slot %d, valid disk detected. Delay for %dms before spinning up the next slot\n", int(slot),
                    int(delay));
        taskDelay(ticksOfMs(delay));
    }
    for (int i = 0; i < started; ++i)
        semTake(spinUpSemaphore, WAIT_FOREVER);
    SEM_ID done = spinUpSemaphore;
    // The shared handle is cleared before the delete, so SpinupDrive cannot pick up a deleted
    // semaphore.
    spinUpSemaphore = nullptr;
    semDelete(done);
    restoreLedLevel();
}

void DiskPowerManager::PowerupDrives()
{
    uint32_t words[2] = {0, 0};
    if (ovuSyscall(OVU_SYSCALL_SLOT_BITMAPS, words) < 0)
        DPM_ERROR("PowerupDrives: slot bitmap syscall failed\n");
    // The first word marks slots with a drive, the second those already powered: 0x1F and 0x03
    // leave 0x1C, slots 2 to 4.
    const uint32_t toPower = words[0] & ~words[1];
    std::printf("**** Disks installed and need to be powered up: 0x%x\n", unsigned(toPower));

    bool poweredUp[NumSlots] = {};
    uint32_t inTime = 0;
    for (uint16_t slot = 0; slot < NumSlots; ++slot) {
        if ((toPower >> slot & 1) == 0)
            continue;
        std::printf("Power up slot %u:  ", unsigned(slot));
        const int rc = SlotPowerSwitch(slot, 1);
        if (rc != 0)
            DPM_ERROR("PowerupDrives: Power-on command Failed with Error %x\n", unsigned(rc));
        // The stagger entry follows the number of drives detected in time, so a slot that does not
        // answer uses none up; the index stops at entry 4.
        const uint32_t target = StaggerMs[inTime < 5 ? inTime : 4];
        bool detectedInTime = false;
        for (int test = 0; test < kPresenceTests; ++test) {
            const uint32_t elapsed = uint32_t(test) * kPresenceStepMs;
            if (CheckDrivePresent(slot) == 1) {
                poweredUp[slot] = true;
                if (elapsed < kPresenceLimitMs) {
                    // The target runs from power-on: for a target of 1000 ms, detection at 300
                    // leaves 700 to wait. The subtraction is unsigned, so an entry must not be
                    // below the 600 ms at which a timely detection can still come.
                    std::printf("Slot %d, connection detected after %dms.  Delay for %dms more before powering "
                                "up the next slot\n",
                                int(slot), int(elapsed), int(target - elapsed));
                    taskDelay(ticksOfMs(target - elapsed));
                    detectedInTime = true;
                }
                break;
            }
            if (test + 1 < kPresenceTests)
                taskDelay(ticksOfMs(kPresenceStepMs));
        }
        if (detectedInTime)
            ++inTime;
        else
            std::printf("Slot %d, connection not detected after %dms.  Stop waiting.\n", int(slot),
                        int(kPresenceLimitMs));
    }

    probeAllDisks();

    DiskManager* dm = DiskManager::GetInstance();
    SystemState* sm = SystemState::GetInstance();
    for (uint16_t slot = 0; slot < NumSlots; ++slot) {
        DiskObject* disk = dm->GetDiskObject(slot);
        if (!disk)
            continue;
        const std::string reason = "DM:PowerupDrives: disk in slot " + std::to_string(slot);
        if (poweredUp[slot]) {
            // RepairDisk comes first because the answers below depend on it. A ready drive with
            // its old identity is accepted; a changed identity reboots, a bad drive goes to
            // DiskFail, and a drive neither ready nor bad is treated as added.
            dm->RepairDisk(slot);
            if (dm->DriveIsReady(slot)) {
                if (disk->verifyDiskIdentifier())
                    continue;
                DPM_ERROR("PowerupDrives: disk in slot %d has changed, rebooting\n", int(slot));
                taskDelay(5);
                sm->Reboot((reason + " CHANGED").c_str());
            }
            if (disk->GetDiskState() == DiskObject::StateBad) {
                SystemPolicy::GetInstance()->DiskFail(slot);
                continue;
            }
            DPM_ERROR("PowerupDrives: disk in slot %d has been added, rebooting\n", int(slot));
            taskDelay(5);
            sm->Reboot((reason + " ADDED").c_str());
        } else if (dm->DriveIsReady(slot) || disk->GetDiskState() == DiskObject::StateBad) {
            // Reached for a slot that was not seen after power-up although its drive was ready or
            // marked bad; a slot that was empty before passes silently.
            DPM_ERROR("PowerupDrives: disk in slot %d has been removed, rebooting\n", int(slot));
            taskDelay(5);
            sm->Reboot((reason + " REMOVED").c_str());
        }
    }
    restoreLedLevel();
}

StatusCode DiskPowerManager::SlotPowerCycleAsync(uint32_t slot)
{
    if (slot >= NumSlots)
        return StatusCode::DiskNotPresent;
    // Tested before the power is cut, since without the queue nothing would switch the slot on
    // again.
    if (!m_powerCycleQueue) {
        DPM_ERROR("SlotPowerCycleAsync %d: no power-cycle queue, slot left on\n", int(slot));
        return StatusCode::InternalError;
    }
    DPM_ERROR("SlotPowerCycleAsync %d \n", int(slot));
    SlotPowerSwitch(uint16_t(slot), 0);
    // A disk queue's thread must never wait here: one message per slot at
    // most, and the queue has room for every slot.
    if (m_cyclePending[slot].exchange(true))
        return StatusCode::Success;
    if (msgQSend(m_powerCycleQueue, reinterpret_cast<const char*>(&slot), sizeof slot, NO_WAIT, MSG_PRI_NORMAL) !=
        OK) {
        // Cleared so that a later request tries to send again instead of relying on a message that
        // does not exist.
        m_cyclePending[slot].store(false);
        DPM_ERROR("SlotPowerCycleAsync %d: power-cycle request not queued, errno=%d\n", int(slot), errnoGet());
        return StatusCode::InternalError;
    }
    return StatusCode::Success;
}

// ---------------------------------------------------------------------------
// Console commands.

namespace {

int ledLevelCommandHandler(int argc, char** argv, std::ostream& out)
{
    if (argc != 2) {
        consoleLine("Usage: ledLevel <1-64>");
        return -1;
    }
    // Passed on as it stands: the unit refuses what it cannot show.
    const long level = std::strtol(argv[1], nullptr, 10);
    // Text that is no number reaches the unit as 0, because strtol returns that when it converts
    // nothing.
    const long rc = ovuSyscall(OVU_SYSCALL_PMU, 7, level);
    if (rc < 0) {
        out << "PMU set LED level syscall failed" << std::endl;
        return int(rc);
    }
    out << "Set LEDs to level " << level << std::endl;
    return 0;
}

int cycleStandbyCommandHandler(int, char**, std::ostream&)
{
    consoleLine("Entering standby/resume loop");
    SystemState* sm = SystemState::GetInstance();
    // A lab loop: it never ends.
    for (;;) {
        // An hour in standby, then a minute resumed, timed in clock ticks.
        sm->standby(true, true);
        taskDelay(3600 * sysClkRateGet());
        sm->resume(false);
        taskDelay(60 * sysClkRateGet());
    }
}

int cycleDiskCommandHandler(int argc, char** argv, std::ostream&)
{
    consoleLine("Entering disk power switching loop");
    char* end = nullptr;
    // strtoul takes leading digits and also accepts a minus sign, hence the tests on end and the
    // first character: 2 passes, 3x stops at x and is refused, and text without a number leaves
    // end at the start.
    const unsigned long slot = argc == 2 ? std::strtoul(argv[1], &end, 10) : 0;
    // The slot switch takes any number: only a slot that exists is switched.
    if (argc != 2 || end == argv[1] || *end != '\0' || argv[1][0] == '-' || slot >= DiskPowerManager::NumSlots) {
        consoleLine("cycleDisk <slot number>");
        return -1;
    }
    const std::string stars(59, '*');
    // A lab loop: it never ends.
    for (unsigned cycle = 1;; ++cycle) {
        consoleLine(stars);
        consoleLine("CycleDisk: Turning off disk in slot " + std::to_string(slot) + " for cycle number " +
                    std::to_string(cycle));
        consoleLine(stars);
        // Switches the slot directly, without the manager's lock or state: two minutes off, then
        // half a minute on.
        SlotPowerSwitch(uint16_t(slot), 0);
        taskDelay(120 * sysClkRateGet());
        consoleLine(stars);
        consoleLine("CycleDisk: Turning on disk in slot " + std::to_string(slot) + " for cycle number " +
                    std::to_string(cycle));
        consoleLine(stars);
        SlotPowerSwitch(uint16_t(slot), 1);
        taskDelay(30 * sysClkRateGet());
    }
}

ConsoleCommand ledLevelCommand("ledLevel", "Set the LED brightness level, 1-64", ledLevelCommandHandler);
ConsoleCommand cycleStandbyCommand("cycleStandby", "An infinite loop of standby/resume", cycleStandbyCommandHandler);
ConsoleCommand cycleDiskCommand("cycleDisk", "An infinite loop of powering off/on a disk", cycleDiskCommandHandler);

} // namespace
