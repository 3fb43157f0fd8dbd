#include "disk/DiskHotPlug.h"

#include <cstdarg>
#include <cstdio>
#include <ostream>

#include "disk/targetDrive.h"
#include "include/AssertReport.h"
#include "pack/ErrorMan.h"
#include "include/SystemState.h"
#include "util/ConsoleCommand.h"
#include "util/DebugStream.h"
#include "util/EventManager.h"
#include "util/Trace.h"

namespace {

constexpr const char* kSourceName = "DiskHotPlug.cpp";
constexpr int kThreadPriority = 119;
constexpr size_t kThreadStack = 64 * 1024;
constexpr uint32_t kDebounceSeconds = 5;
constexpr uint32_t kFirstPowerUpSeconds = 1;
constexpr uint32_t kPowerUpSpacingSeconds = 8;
// Operation in the high half of the hot-plug event's datum.
constexpr uint32_t kEventAdd = 1;
constexpr uint32_t kEventRemove = 2;

void hpPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A printed message: the debug output, behind the source file's name.
void hpPrintf(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    dbgVPrintf(kSourceName, false, format, ap);
    va_end(ap);
}

bool tracing() { return Trace::IsEnabled() && coutTrace.IsTracing(); }

uint32_t now() { return static_cast<uint32_t>(tickGet()); }

uint32_t seconds(uint32_t s) { return s * static_cast<uint32_t>(sysClkRateGet()); }

// "t is at or past due", across the tick counter's wrap.
bool reached(uint32_t t, uint32_t due) { return static_cast<int32_t>(t - due) >= 0; }

int setOvertempCommand(int, char**, std::ostream& out)
{
    out << "System Temperature Threshold Crossing Alert has been commanded" << std::endl;
    SystemState::GetInstance()->overTempHalt();
    taskDelay(600);
    return 0;
}

ConsoleCommand setOvertemp("setOvertemp", "Signal the system that an over-temperature alarm has occurred.",
                           setOvertempCommand);

} // namespace

DiskHotPlug* DiskHotPlug::GetInstance()
{
    static DiskHotPlug instance;
    return &instance;
}

bool DiskHotPlug::Initialize()
{
    // One monitor per process: a second start finds it running.
    if (m_task != 0)
        return true;
    for (uint16_t slot = 0; slot < NumSlots; ++slot)
        m_records[slot] = SlotRecord{Idle, slot, 0, false};
    m_shutdown = false;
    m_nextPowerUpTick = now();
    if (SetupHotPlug(&DiskHotPlug::checkCallback) != 0)
        return false;
    m_task = taskSpawnFunction("tHotPlug", kThreadPriority, VX_FP_TASK, kThreadStack,
                               [this] { diskHotPlugThread(this); });
    if (m_task == TASK_ID(ERROR) || m_task == 0)
        reportUnaryAssertion(ovuSourceFile(__FILE__), __LINE__, __func__, "tHotPlug created");
    return true;
}

void DiskHotPlug::Shutdown()
{
    // The records stay: they are the thread's own, and it may be in its check.
    m_shutdown = true;
    ShutdownHotPlug();
}

void DiskHotPlug::diskHotPlugThread(DiskHotPlug* monitor)
{
    monitor->MainLoop();
}

void DiskHotPlug::checkCallback()
{
    GetInstance()->CheckDebounceTimers();
}

void DiskHotPlug::MainLoop()
{
    taskDelay(0);
    for (;;) {
        uint32_t m[3] = {0, 0, 0};
        // Also before the wait: a queue opened after the shutdown is not ours.
        if (!m_shutdown)
            mvCheckHotPlug(m);
        if (m_shutdown) {
            const char* name = taskName(0);
            hpPrintf("****++++++Shutdown flag set - Suspending thread %s", name ? name : "");
            for (;;)
                taskSuspend(0);
        }
        const uint32_t code = m[0];
        uint16_t slot = NumSlots;
        if (code != SATA_HP_OVER_TEMP && code != SATA_HP_POWER_SWITCH && code != SATA_HP_DISK_CHANGE &&
            MapToDriveNumber(uint16_t(m[1]), uint16_t(m[2]), &slot) != 0) {
            hpPrintf("DiskHotPlug::MainLoop, Mapping of adapterID %u driveID %u to DriveNumber failed\n", m[1], m[2]);
            taskDelay(0);
            continue;
        }
        switch (code) {
        case SATA_HP_DISK_INSERTED:
            InsertDisk(slot);
            break;
        case SATA_HP_DISK_REMOVED:
            RemoveDisk(slot);
            break;
        case SATA_HP_OVER_TEMP:
            overTemperature();
            break;
        case SATA_HP_POWER_SWITCH:
            SystemState::GetInstance()->powerSwitchShutdown();
            break;
        case SATA_HP_DISK_CHANGE:
            diskChange();
            break;
        case SATA_HP_START_FAILURE:
            hpPrintf("Drive %d Start Failure reported .\n", int(slot));
            ErrorPolicy::GetInstance()->blockError(ErrorPolicy::DISK_START_FAILURE, StatusCode::DiskError, slot, 0, 1,
                                                   0, false);
            break;
        case SATA_HP_ADAPTER_FAILURE:
            hpPrintf("Drive Adapter Failure reported: Rebooting.....\n");
            SystemState::GetInstance()->Reboot("Drive Adapter Failure reported");
        default:
            hpPrintf("Unknown hotplug message code: %u\n", code);
            break;
        }
        taskDelay(0);
    }
}

void DiskHotPlug::overTemperature()
{
    hpPrintf("****++++++System Temperature Threshold Crossing Alert : SYSTEM SHUTTING DOWN, Please Reboot .......\n");
    SystemState::GetInstance()->overTempHalt();
    // The array stays halted until its power goes: no further message is handled.
    for (;;)
        taskDelay(sysClkRateGet());
}

bool DiskHotPlug::ignoredOrLockedOut(uint16_t slot, const char* ignoring, const char* lockout, const char* reason)
{
    SystemState* sm = SystemState::GetInstance();
    if (sm->hotPlugIgnore()) {
        if (tracing())
            coutTrace << ignoring << slot << " DUE TO SLOT POWER OPERATION" << std::endl;
        return true;
    }
    if (!sm->hotPlugAllowed()) {
        coutTrace << lockout << slot << " DURING HOT-PLUG LOCKOUT ... REBOOTING" << std::endl;
        coutTrace.flush();
        sm->Reboot(reason);
    }
    return false;
}

StatusCode DiskHotPlug::InsertDisk(uint16_t slot)
{
    if (slot >= NumSlots)
        return StatusCode::DiskNotPresent;
    if (ignoredOrLockedOut(slot, "-------------- IGNORING HOT ADD ON SLOT ", "-------------- HOT ADD ON SLOT ",
                           "HOT ADD ON SLOT DURING HOT-PLUG LOCKOUT"))
        return StatusCode::Success;
    if (OpenDrive(slot) < 0)
        return StatusCode::DiskNotPresent;
    SlotRecord& r = m_records[slot];
    if (tracing()) {
        coutTrace << "-------------- DEBOUNCING SYSTEM_ADD_DISK_EVENT for physical disk " << slot << std::endl;
        coutTrace << "StartDebounce DriveNumber: " << r.slot << ", OldState : " << r.state << ", NewState : " << 0
                  << std::endl;
    }
    // A record already debouncing keeps its start: repeated messages do not extend the wait.
    if (r.state != Debouncing) {
        r.state = Debouncing;
        r.tick = now();
    }
    return StatusCode::Success;
}

StatusCode DiskHotPlug::RemoveDisk(uint16_t slot)
{
    if (slot >= NumSlots)
        return StatusCode::DiskNotPresent;
    if (ignoredOrLockedOut(slot, "-------------- IGNORING HOT REMOVE ON SLOT ", "-------------- HOT REMOVE ON SLOT ",
                           "HOT REMOVE ON SLOT DURING HOT-PLUG LOCKOUT"))
        return StatusCode::Success;
    SlotRecord& r = m_records[slot];
    // While an insertion is debounced or a power-up is scheduled, the pending action completes;
    // a removal still waiting to be posted needs no second one.
    if (r.state != Idle || r.removePending)
        return StatusCode::Success;
    if (tracing())
        coutTrace << "-------------- CALLING SYSTEM_REMOVE_DISK_EVENT for physical disk " << slot << std::endl;
    SlotPowerSwitch(slot, 0);
    r.removePending = !postSlotEvent(slot, kEventRemove);
    return StatusCode::Success;
}

bool DiskHotPlug::postSlotEvent(uint16_t slot, uint32_t op)
{
    const unsigned long datum = static_cast<unsigned long>(slot) | static_cast<unsigned long>(op) << 16;
    if (EventManager::GetInstance()->NewEvent(eHotplugDisk, true, datum) != 0)
        return true;
    // The slot's record keeps the change and the next check posts it again.
    if (tracing())
        coutTrace << "-------------- " << (op == kEventAdd ? "ADD" : "REMOVE") << " EVENT for physical disk " << slot
                  << " DROPPED, will post again" << std::endl;
    return false;
}

void DiskHotPlug::CheckDebounceTimers()
{
    const uint32_t t = now();
    for (SlotRecord& r : m_records) {
        // A lost removal goes first: an addition after it must not overtake it.
        if (r.removePending) {
            r.removePending = !postSlotEvent(r.slot, kEventRemove);
            if (r.removePending)
                continue;
        }
        switch (r.state) {
        case Debouncing:
            if (t - r.tick < seconds(kDebounceSeconds))
                break;
            if (tracing())
                coutTrace << "-------------- CALLING SYSTEM_ADD_DISK_EVENT for physical disk " << r.slot << std::endl;
            if (postSlotEvent(r.slot, kEventAdd)) {
                r.tick = 0;
                r.state = Idle;
            }
            break;
        case PowerUpScheduled:
            if (!reached(t, r.tick))
                break;
            if (tracing())
                coutTrace << "-------------- Powering up physical disk " << r.slot << std::endl;
            SlotPowerSwitch(r.slot, 1);
            r.tick = 0;
            r.state = Idle;
            break;
        case Idle:
            break;
        default:
            if (tracing())
                coutTrace << "-------------- BAD DEBOUNCE STATE (" << r.state << ") for physical disk " << r.slot
                          << std::endl;
            r.state = Idle;
            r.tick = 0;
            break;
        }
    }
}

void DiskHotPlug::diskChange()
{
    if (!SystemState::GetInstance()->hotPlugAllowed())
        return;
    uint32_t words[2] = {0, 0};
    if (ovuSyscall(OVU_SYSCALL_SLOT_BITMAPS, words) != 0)
        return;
    const uint32_t toPower = words[0] & ~words[1];
    for (uint16_t slot = 0; slot < NumSlots; ++slot) {
        if ((toPower >> slot & 1) == 0)
            continue;
        if (tracing())
            coutTrace << "-------------- DELAYING BSP_EVENT_DISK_CHANGE_DETECTED for physical disk " << slot
                      << std::endl;
        SlotRecord& r = m_records[slot];
        if (r.state == PowerUpScheduled)
            continue;
        const uint32_t t = now();
        // Eight seconds between power-ups, counted from the first one's own time.
        if (static_cast<int32_t>(m_nextPowerUpTick - t) < 0) {
            r.tick = t + seconds(kFirstPowerUpSeconds);
            m_nextPowerUpTick = r.tick + seconds(kPowerUpSpacingSeconds);
        } else {
            r.tick = m_nextPowerUpTick;
            m_nextPowerUpTick += seconds(kPowerUpSpacingSeconds);
        }
        r.state = PowerUpScheduled;
    }
}
