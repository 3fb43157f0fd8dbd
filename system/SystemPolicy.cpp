/*
 * Turns slot, rebuild, watermark, temperature and identify events into changes of a few shared
 * status fields, then has SetLEDState derive the panel indications from them. Rebuild and
 * watermark events enter through static handlers that cast the registered object back and call the
 * matching method. Identify requests take another path: a message on mMsgQ wakes the thread,
 * ProcessMessage switches the state on and arms a timer, and the timer posts a second message that
 * switches it off. Writers hold mLock, which is reentrant, so one locked method may call another.
 * Initialize must run before the queue, thread and event handlers exist.
 */
#include "system/SystemPolicy.h"

#include "disk/DiskManager.h"
#include "include/AssertReport.h"
#include "pack/DiskPackManager.h"
#include "pack/ErrorMan.h"
#include "platform/OSWrappers.h"
#include "system/DiskUtilizationDaemon.h"
#include "system/LEDMan.h"
#include "system/SystemPolicyTrace.h"
#include "util/IOTracker.h"
#include "zone/ZoneManager.h"

Trace spmmTraceVrbhFlow("spmm", "vrbh", "flow", false);
Trace spmmTraceVrbmFlow("spmm", "vrbm", "flow", false);
Trace spmmTraceVrblFlow("spmm", "vrbl", "flow", false);
Trace spmmTraceErrorFlow("spmm", "error", "flow", true);


// The instance is built on the first call, and C++ makes that construction happen once even if
// threads race. The constructor fetches no other manager, so the manager pointers stay null until
// Initialize; several methods therefore fall back to GetInstance.
SystemPolicy* SystemPolicy::GetInstance()
{
    static SystemPolicy instance;
    return &instance;
}

SystemPolicy::SystemPolicy()
{
    ReentrantLockObject::LockInstance hold(&mLock);
    // The entries stand in the order of LEDStateType, so the two must change together. For
    // example, LED_STATE_BAD_DISK is 2, and entry 2 is SLOT_COLOR_FLASH_RED.
    static constexpr uint32_t kStateColor[6] = {SLOT_COLOR_OFF,      SLOT_COLOR_GREEN,       SLOT_COLOR_FLASH_RED,
                                                SLOT_COLOR_YELLOW_GREEN, SLOT_COLOR_YELLOW, SLOT_COLOR_RED};
    for (int i = 0; i < 6; ++i)
        mLEDStateColor[i] = kStateColor[i];
    // These atomic arrays have no initialisers in the class, so they need a value here before a
    // reader that takes no lock can look at them.
    for (uint16_t s = 0; s < NumSlots; ++s) {
        mSlotStatus[s].store(0);
        mLEDState[s].store(LED_STATE_EMPTY);
        mLEDColor[s].store(SLOT_COLOR_OFF);
        m_diskFailCalls[s].store(0);
    }
}

StatusCode SystemPolicy::Initialize()
{
    ReentrantLockObject::LockInstance hold(&mLock);
    // 1.
    pLEDMan = LEDMan::GetInstance();
    // The LED manager has to be up before step 5 draws through it.
    pLEDMan->Initialize();
    pEventManager = EventManager::GetInstance();
    pDiskPackManager = DiskPackManager::GetInstance();
    pDiskManager = DiskManager::GetInstance();
    pErrorPolicy = ErrorPolicy::GetInstance();
    pZoneManager = ZoneManager::GetInstance();

    // 2. Once for the process: a second registration would handle each event twice.
    static const bool registered = [this] {
        // The pointer given here comes back as the handler's object argument, which DoRebuild and
        // DoDiskUtilization cast to SystemPolicy.
        pEventManager->AddHandlerStart(eRebuild, this, &SystemPolicy::DoRebuild);
        pEventManager->AddHandlerStart(eDUDWMark, this, &SystemPolicy::DoDiskUtilization);
        return true;
    }();
    (void)registered;

    // 3.
    mSystemState.store(SYS_STATE_BOOTING);
    mDiskSetLoaded.store(false);
    mDiskUtilizationStatus.store(WATERMARK_STATUS_NONE);
    mRebuildInProgress.store(false);
    mIdentifyingOVU.store(false);
    mOverTemp.store(false);

    // 4.
    ErrorLimit& limit = pErrorPolicy->limit;
    limit.blockLimit = 100;
    limit.blockLimitSet = true;
    limit.blockRateCount = 10;
    limit.blockRatePeriod = 3600;
    limit.blockRateLimitSet = true;
    limit.shortTimeoutCount = 8;
    limit.shortTimeoutPeriod = 28800;
    limit.shortTimeoutLimitSet = true;

    // 5. The LEDs show the booting state.
    SetLEDState();

    // 6.
    if (!mMsgQ) {
        // The queue comes before the thread because the thread waits on mMsgQ. If thread creation
        // then fails, the queue is kept and a later call reuses it.
        mMsgQ = msgQCreate(kQueueMessages, kQueueMessageBytes, 5);
        if (!mMsgQ) {
            SPMM_ERROR("SPMM::SystemPolicy unable to create message queue.\n");
            return StatusCode::InitFailed;
        }
    }
    // 7.
    if (mThreadId == 0) {
        int id = 0;
        // A zero return with the id still 0 also counts as failure. mThreadId is written only on
        // success, so a later Initialize tries again. The new thread may run before that write,
        // but it does not read the field.
        if (vxworks_thread_create(&id, "tSPMM", &SystemPolicy::SpmmThreadMain, nullptr, kThreadPriority) != 0 ||
            id == 0) {
            SPMM_ERROR("SPMM: Thread was not created\n");
            return StatusCode::InitFailed;
        }
        mThreadId = id;
    }
    return StatusCode::Success;
}

StatusCode SystemPolicy::LoadDiskPack()
{
    return StatusCode::Success;
}

// Zeroing the status drops the mounted, bad and rebuilding bits together. The system state and
// mRebuildInProgress are not touched, so a disk mounted afterwards during a rebuild still gets its
// rebuilding bit.
StatusCode SystemPolicy::UnloadDiskPack()
{
    ReentrantLockObject::LockInstance hold(&mLock);
    for (uint16_t s = 0; s < NumSlots; ++s)
        mSlotStatus[s].store(0);
    mDiskUtilizationStatus.store(WATERMARK_STATUS_NONE);
    coutTrace << "SPMM:: UnloadDiskPack: Set SlotStatus[] to 0s." << std::endl;
    SetLEDState();
    return StatusCode::Success;
}

// While the system is still booting, only the flag is recorded here; SystemInitialized reads it
// later to choose the state.
void SystemPolicy::DiskSetLoaded()
{
    ReentrantLockObject::LockInstance hold(&mLock);
    mDiskSetLoaded.store(true);
    if (mSystemState.load() == SYS_STATE_NO_VALID_DISK_SET)
        mSystemState.store(SYS_STATE_VALID_DISK_SET);
    SetLEDState();
}

void SystemPolicy::SystemInitialized()
{
    ReentrantLockObject::LockInstance hold(&mLock);
    DiskManager* dm = pDiskManager ? pDiskManager : DiskManager::GetInstance();
    // This test outranks mDiskSetLoaded: with 3 drives present and 0 ready the state is 1 even if
    // a set was reported loaded. With no drives at all, the flag decides.
    if (dm->GetNumberOfPhysicalDrives() > 0 && dm->GetReadyCount() == 0) {
        coutTrace << "SPMM: SystemInitialized - No disk set found, and we have bad drives." << std::endl;
        SetSysState(SYS_STATE_NO_VALID_DISK_SET);
        return;
    }
    SetSysState(mDiskSetLoaded.load() ? SYS_STATE_VALID_DISK_SET : SYS_STATE_NO_VALID_DISK_SET);
}

void SystemPolicy::help()
{
    ReentrantLockObject::LockInstance hold(&mLock);
    // mDiskSetLoaded is left alone, and a later DiskSetLoaded call moves the state on to 2.
    mSystemState.store(SYS_STATE_NO_VALID_DISK_SET);
    SetLEDState();
}

void SystemPolicy::SetSysState(sysStateType state)
{
    ReentrantLockObject::LockInstance hold(&mLock);
    tracef(spmmTraceVrbmFlow, "SPMM: SetSysState  %u\n", unsigned(state));
    mSystemState.store(state);
    SetLEDState();
}

void SystemPolicy::resumeLEDs()
{
    ReentrantLockObject::LockInstance hold(&mLock);
    SystemInitialized();
    DiskUtilizationDaemon::GetInstance()->DUDUpdate(true);
}

// Clears first and sets second, so a bit named in both masks ends up set. A failing disk that was
// mounted and rebuilding goes from 0x5, with set 0x2 and clear 0x5, to 0x2. The load and the store
// are separate steps, so callers must hold mLock to avoid losing an update, and must have checked
// the slot range.
void SystemPolicy::setSlotStatus(uint16_t slot, uint16_t set, uint16_t clear)
{
    mSlotStatus[slot].store(uint16_t((mSlotStatus[slot].load() & ~clear) | set));
}

void SystemPolicy::DiskMounted(uint16_t slot)
{
    if (slot >= NumSlots)
        return;
    ReentrantLockObject::LockInstance hold(&mLock);
    tracef(spmmTraceVrbmFlow, ">>>> DiskMounted in slot %u\n", unsigned(slot));
    if (spmmTraceVrbhFlow.IsTracing()) {
        timespec now{};
        ovuClockGettime(OVU_CLOCK_REALTIME, &now);
        tracef(spmmTraceVrbhFlow, "OVU Time is %lld.%09ld\n", static_cast<long long>(now.tv_sec), now.tv_nsec);
    }
    // A disk that arrives during a rebuild missed the start event, so it takes the rebuilding bit
    // here and its status becomes 0x5 instead of 0x1.
    const bool rebuilding = mRebuildInProgress.load();
    setSlotStatus(slot, uint16_t(SLOT_MOUNTED | (rebuilding ? SLOT_REBUILDING : 0)), SLOT_BAD_DISK);
    // Stored directly because the redraw below may be skipped.
    mLEDState[slot].store(LED_STATE_MOUNTED);
    // Under a standing watermark status the next recomputation (the daemon's
    // next status, the layout manager's rebuild event) redraws the LEDs.
    if (rebuilding || mDiskUtilizationStatus.load() == WATERMARK_STATUS_NONE)
        SetLEDState();
}

// Each call for a valid slot is counted, even when the slot is already bad. An out-of-range slot
// is ignored, uncounted, and still returns Success.
StatusCode SystemPolicy::DiskFail(uint16_t slot)
{
    if (slot >= NumSlots)
        return StatusCode::Success;
    ReentrantLockObject::LockInstance hold(&mLock);
    m_diskFailCalls[slot].fetch_add(1);
    SPMM_ERROR("SPMM::DiskFail setting slot %u bad!\n", unsigned(slot));
    setSlotStatus(slot, SLOT_BAD_DISK, SLOT_MOUNTED | SLOT_REBUILDING);
    mLEDState[slot].store(LED_STATE_BAD_DISK);
    SetLEDState();
    return StatusCode::Success;
}

// Leaves the same status bits as DiskFail, but does not count as a failure call and leaves the LED
// state to SetLEDState.
void SystemPolicy::ExpungeDisk(uint16_t slot)
{
    if (slot >= NumSlots)
        return;
    ReentrantLockObject::LockInstance hold(&mLock);
    setSlotStatus(slot, SLOT_BAD_DISK, SLOT_MOUNTED | SLOT_REBUILDING);
    SetLEDState();
}

// The status ends at 0, the same as a slot that never held a disk, so an earlier bad mark goes
// too.
void SystemPolicy::RemoveDisk(uint16_t slot)
{
    if (slot >= NumSlots)
        return;
    ReentrantLockObject::LockInstance hold(&mLock);
    setSlotStatus(slot, 0, SLOT_MOUNTED | SLOT_BAD_DISK | SLOT_REBUILDING);
    SetLEDState();
}

void SystemPolicy::DoRebuild(EVENT_TYPE, void* object, unsigned long param, void*)
{
    static_cast<SystemPolicy*>(object)->Rebuild(uint32_t(param & 0xFFFF));
}

void SystemPolicy::Rebuild(uint32_t flags)
{
    ReentrantLockObject::LockInstance hold(&mLock);
    // A rebuild event during boot is logged as an error but still handled: the state moves to
    // valid disk set and the rest of the method runs.
    if (mSystemState.load() == SYS_STATE_BOOTING) {
        SPMM_ERROR("SPMM::Rebuild(): ERROR! Rebuild event arrived while sysState == Booting \n");
        mSystemState.store(SYS_STATE_VALID_DISK_SET);
        SetLEDState();
    }
    const bool starting = (flags & 0x8000) != 0;
    // A repeated start or end event does not refresh the critical disk map again, though the slot
    // bits are still rewritten and the LEDs redrawn.
    const bool changed = starting != mRebuildInProgress.load();
    if (changed) {
        IOTracker iot(IOTracker::READ_ONLY);
        (pDiskPackManager ? pDiskPackManager : DiskPackManager::GetInstance())->updateCriticalDiskMap(iot);
        mRebuildInProgress.store(starting);
    }
    for (uint16_t s = 0; s < NumSlots; ++s) {
        // Empty and bad slots are passed over. A mounted slot goes from 0x1 to 0x5 at the start
        // and back to 0x1 at the end.
        if ((mSlotStatus[s].load() & SLOT_MOUNTED) == 0)
            continue;
        if (starting)
            setSlotStatus(s, SLOT_REBUILDING, 0);
        else
            setSlotStatus(s, 0, SLOT_REBUILDING);
        if (changed)
            tracef(spmmTraceVrbmFlow, "SPMM::Rebuild(): event flag = 0x%x, SlotStatus[%u] = 0x%x\n", flags,
                   unsigned(s), unsigned(mSlotStatus[s].load()));
    }
    SetLEDState();
}

void SystemPolicy::DoDiskUtilization(EVENT_TYPE, void* object, unsigned long param, void*)
{
    static_cast<SystemPolicy*>(object)->DiskUtilization(uint32_t(param));
}

void SystemPolicy::DiskUtilization(uint32_t status)
{
    ReentrantLockObject::LockInstance hold(&mLock);
    tracef(spmmTraceVrbmFlow, ">>>> SPMM::DiskUtilization %u\n", status);
    // The new status replaces the old one whole, so a status of 0 ends any standing watermark.
    mDiskUtilizationStatus.store(status);
    SetLEDState();
    tracef(spmmTraceVrbmFlow, "<<<< SPMM::DiskUtilization\n");
}

void SystemPolicy::SetLEDOverTemp(bool on)
{
    ReentrantLockObject::LockInstance hold(&mLock);
    mOverTemp.store(on);
    SetLEDState();
}

void SystemPolicy::SetIdentifyingOVUState(bool on)
{
    ReentrantLockObject::LockInstance hold(&mLock);
    if (mIdentifyingOVU.load() == on)
        return;
    mIdentifyingOVU.store(on);
    SetLEDState();
}

// Each slot is read separately, so the answer is not a snapshot of all five slots at one instant.
bool SystemPolicy::AnyBadSlots()
{
    for (uint16_t s = 0; s < NumSlots; ++s)
        if (mSlotStatus[s].load(std::memory_order_relaxed) & SLOT_BAD_DISK)
            return true;
    return false;
}

uint32_t SystemPolicy::availableDisks(IOTracker& iot)
{
    DiskPackManager* dpm = pDiskPackManager ? pDiskPackManager : DiskPackManager::GetInstance();
    // A caller in the pack manager may hold its lock already (a disk failed
    // during the pack's own work); a second hold would wait on that one.
    if (dpm->diskInfo.globalDISLock.OwnsLock()) {
        // Counts the occupied table entries directly, relying on the hold the caller already has;
        // iot is used only on the other path.
        uint32_t n = 0;
        for (uint16_t ld = 0; ld < DiskPackManager::MaxLogicalDisks; ++ld)
            if (dpm->diskInfo.logicalDisk[ld])
                ++n;
        return n;
    }
    return dpm->getNumberOfAvailableDisks(iot);
}

// Walks the slots keeping the smallest disk that has a logical number and is not critical. With
// capacities 4, 2, 3, 2 in slots 0 to 3 and slot 1 critical, the choice moves from slot 0 to 2 to
// 3. A result of 0 can mean slot 0 or no candidate.
uint16_t SystemPolicy::GetSmallestSafeDrive()
{
    DiskManager* dm = pDiskManager ? pDiskManager : DiskManager::GetInstance();
    DiskPackManager* dpm = pDiskPackManager ? pDiskPackManager : DiskPackManager::GetInstance();
    ZoneManager* zm = pZoneManager ? pZoneManager : ZoneManager::GetInstance();
    // Decides once which lookup to use, since getLdNum would wait on a lock this caller may
    // already hold.
    const bool dpmHeld = dpm->diskInfo.globalDISLock.OwnsLock();
    uint16_t best = 0;
    uint64_t smallest = UINT64_MAX;
    for (uint16_t slot = 0; slot < NumSlots; ++slot) {
        if (!dm->DriveIsPresent(slot))
            continue;
        const uint64_t capacity = dm->GetDriveCapacity(slot);
        // Done before the pack and zone lookups, so disks that cannot win cost nothing more. Equal
        // capacity is skipped too, which lets the lower slot win a tie.
        if (capacity >= smallest)
            continue;
        IOTracker iot(IOTracker::READ_ONLY);
        uint16_t ld = 0;
        const StatusCode rc = dpmHeld ? dpm->getLdNumNoLock(slot, ld) : dpm->getLdNum(slot, ld, iot);
        if (rc == StatusCode::DiskNotPresent) {
            tracef(spmmTraceVrbmFlow, "Slot %u contains a FAILED drive, skipping\n", unsigned(slot));
            continue;
        }
        if (rc != StatusCode::Success)
            continue;
        if (zm->IsCriticalDisk(ld, false, iot)) {
            tracef(spmmTraceVrbmFlow, ">>>> SPMM::GetSmallestSafeDrive. Drive in slot %u is a critical disk\n",
                   unsigned(slot));
            continue;
        }
        best = slot;
        // Lowered only after every check has passed; otherwise a small critical disk would hide
        // larger ones that qualify.
        smallest = capacity;
        tracef(spmmTraceVrbmFlow, ">>>> SPMM::GetSmallestSafeDrive. Drive in slot %u is the smallest so far\n",
               unsigned(slot));
    }
    return best;
}

// The caller's buffer must hold NumSlots bytes. The colour codes run from 0 to 6, so the narrowing
// loses nothing.
void SystemPolicy::GetSlotLEDColors(uint8_t* colours)
{
    for (uint16_t s = 0; s < NumSlots; ++s)
        colours[s] = uint8_t(mLEDColor[s].load(std::memory_order_relaxed) & 0xFF);
}

// ---- the identify thread ----

void SystemPolicy::SpmmThreadMain(void*)
{
    // The thread is started with a null argument, so it finds the object through the singleton.
    SystemPolicy* self = GetInstance();
    // 1. On the real-time clock; the timer only ever posts to the queue.
    const ovuSigevent alarm{OVU_SIGEV_SIGNAL, 14, 1};
    if (ovuTimerCreate(OVU_CLOCK_REALTIME, &alarm, &self->mIdentifyTimer) != 0) {
        SPMM_ERROR("SPMM: FAILED to create timer: %d\n", errnoGet());
        return;
    }
    tracef(spmmTraceVrbmFlow, "SPMM: Timer id = %d\n", self->mIdentifyTimer);
    // 2.
    for (;;) {
        // Zeroed on each pass, so a message shorter than 8 bytes leaves the fields it does not
        // reach at 0 rather than at the previous message's values.
        SPMM_MSG_t msg{};
        const long got = msgQReceive(self->mMsgQ, reinterpret_cast<char*>(&msg), sizeof msg, WAIT_FOREVER);
        if (got < 1) {
            // A deleted queue answers at once: do not spin on it.
            if (errnoGet() == S_objLib_OBJ_DELETED || errnoGet() == S_objLib_OBJ_ID_ERROR)
                return;
            continue;
        }
        tracef(spmmTraceVrbmFlow, "SPMM: received event: %u, param1 = %u\n", msg.type, msg.param);
        self->ProcessMessage(&msg);
        // A zero delay yields the processor to ready tasks of the same priority.
        taskDelay(0);
    }
}

void SystemPolicy::ProcessMessage(SPMM_MSG_t* msg)
{
    if (msg->type != SPMM_MSG_IDENTIFY) {
        SPMM_ERROR("SPMM: Unknown received event %u\n", msg->type);
        return;
    }
    // Both an explicit off request and the timer's expiry arrive here.
    if (msg->param == 0) {
        tracef(spmmTraceVrbmFlow, "SPMM: turn off identifying state.\n");
        SetIdentifyingOVUState(false);
        return;
    }
    // An extra request does not extend the period: with requests at 0 s and 6 s, identify still
    // ends at about 10 s.
    if (mIdentifyingOVU.load()) {
        tracef(spmmTraceVrbmFlow, "SPMM: received extra IDENTIFYOVU event while in identifying state, skip.\n");
        return;
    }
    SetIdentifyingOVUState(true);
    scheduleOperation(kIdentifySeconds, &SystemPolicy::IdentifyOff, &mIdentifyTimer);
}

void SystemPolicy::scheduleOperation(uint32_t waitSec, OVU_TIMER_FUNC fn, OVU_TIMER_ID* timer)
{
    tracef(spmmTraceVrbmFlow, "SPMM: Timer: scheduleOperation. waitSec = %u timerid = %d\n", waitSec, *timer);
    // The function is connected before the timer is armed, so an expiry has something to call.
    if (ovuTimerConnect(*timer, fn, 0) != 0) {
        SPMM_ERROR("SPMM: FAILED to connect timer.\n");
        return;
    }
    // Zero-initialised, so the repeat interval stays 0 and the timer fires once.
    ovuItimerspec when{};
    when.it_value.tv_sec = time_t(waitSec);
    if (ovuTimerSettime(*timer, 0, &when, nullptr) != 0)
        SPMM_ERROR("SPMM: FAILED to set timer.\n");
}

// Posting a message leaves the locking and LED work to the thread. NO_WAIT keeps the timer
// function from blocking if the queue is full.
void SystemPolicy::IdentifyOff(OVU_TIMER_ID, _Vx_usr_arg_t)
{
    const SPMM_MSG_t msg{SPMM_MSG_IDENTIFY, 0};
    msgQSend(GetInstance()->mMsgQ, reinterpret_cast<const char*>(&msg), sizeof msg, NO_WAIT, MSG_PRI_NORMAL);
}

// ---- for the tests ----

uint16_t SystemPolicy::SlotStatus(uint16_t slot) const
{
    // An out-of-range slot reads as 0, the same as an empty one; the three getters below follow
    // the same rule.
    return slot < NumSlots ? mSlotStatus[slot].load() : 0;
}

uint16_t SystemPolicy::LEDState(uint16_t slot) const
{
    return slot < NumSlots ? mLEDState[slot].load() : 0;
}

uint16_t SystemPolicy::LEDColor(uint16_t slot) const
{
    return slot < NumSlots ? mLEDColor[slot].load() : 0;
}

uint32_t SystemPolicy::DiskFailCalls(uint16_t slot) const
{
    return slot < NumSlots ? m_diskFailCalls[slot].load() : 0;
}

// Does not redraw, so mLEDColor keeps its last values until something calls SetLEDState. The
// queue, thread, timer and handlers also stay in place.
void SystemPolicy::ResetSlotStatus()
{
    ReentrantLockObject::LockInstance hold(&mLock);
    for (uint16_t s = 0; s < NumSlots; ++s) {
        mSlotStatus[s].store(0);
        mLEDState[s].store(LED_STATE_EMPTY);
        m_diskFailCalls[s].store(0);
    }
    mOverTemp.store(false);
    mIdentifyingOVU.store(false);
    mRebuildInProgress.store(false);
    mDiskUtilizationStatus.store(WATERMARK_STATUS_NONE);
    mSystemState.store(SYS_STATE_BOOTING);
    mDiskSetLoaded.store(false);
}
