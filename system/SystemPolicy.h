#ifndef OVU_SYSTEM_SYSTEMPOLICY_H
#define OVU_SYSTEM_SYSTEMPOLICY_H

// The system policy manager ("SPMM"): the state of the five slots and of the
// array as a whole, for the front panel. Disk, pack, rebuild, watermark and
// power events update a few status fields under the lock "Spmm"; every change
// ends by recomputing the slot, power and capacity indications (SetLEDState)
// and handing them to the LED manager. It also runs the identify function (all
// slots red/green for 10 s) on its thread "tSPMM", sets the error policy's
// disk-error limits at start-up and names the slot of the smallest disk that
// may safely be replaced.
//
// Lock order: "Spmm" before the pack manager's "globalDISLock" and the zone
// table's lock (the LED policy's queries), and before the utilisation daemon's
// lock (resumeLEDs, the capacity step). The daemon reaches the manager only
// through the eDUDWMark event, never by a direct call.
//
// Fields that the reports (AnyBadSlots, GetSlotLEDColors, Dump) and the
// user-data scrub read without the lock are atomics.

#include <atomic>
#include <cstdint>
#include <ostream>

#include "include/StatusCode.h"
#include "sim/platform.h"
#include "util/EventManager.h"
#include "util/ReentrantLockObject.h"

class LEDMan;
class DiskPackManager;
class DiskManager;
class ErrorPolicy;
class ZoneManager;
class IOTracker;

// The system state behind the LEDs.
enum sysStateType : uint32_t
{
    SYS_STATE_BOOTING = 0,
    SYS_STATE_NO_VALID_DISK_SET = 1,
    SYS_STATE_VALID_DISK_SET = 2,
    SYS_STATE_STANDBY = 3,
    SYS_STATE_RESUME = 4,
    SYS_STATE_POWER_SWITCH = 5,
};

// A message on the manager's queue: 8 bytes are sent and received.
struct SPMM_MSG_t
{
    uint32_t type;
    uint32_t param;
};
static_assert(sizeof(SPMM_MSG_t) == 8, "the identify message is 8 bytes");

class SystemPolicy
{
public:
    static constexpr uint16_t NumSlots = 5;

    // Slot status bits (mSlotStatus); 0 is an empty slot or a removed disk.
    static constexpr uint16_t SLOT_MOUNTED = 0x1;
    static constexpr uint16_t SLOT_BAD_DISK = 0x2;
    static constexpr uint16_t SLOT_REBUILDING = 0x4;

    // LED states (mLEDState).
    enum LEDStateType : uint16_t
    {
        LED_STATE_EMPTY = 0,
        LED_STATE_MOUNTED = 1,
        LED_STATE_BAD_DISK = 2,
        LED_STATE_REBUILDING = 3,
        LED_STATE_LOW_WATERMARK = 4,
        LED_STATE_HIGH_WATERMARK = 5,
    };

    // Slot colour codes (mLEDColor, GetSlotLEDColors).
    enum SlotColorCode : uint16_t
    {
        SLOT_COLOR_OFF = 0,
        SLOT_COLOR_RED = 1,
        SLOT_COLOR_YELLOW = 2,
        SLOT_COLOR_GREEN = 3,            // dark in night mode
        SLOT_COLOR_YELLOW_GREEN = 4,
        SLOT_COLOR_RED_GREEN = 5,
        SLOT_COLOR_FLASH_RED = 6,
    };

    // Watermark status bits, as the utilisation daemon posts them with eDUDWMark.
    static constexpr uint32_t WATERMARK_STATUS_NONE = 0x0;
    static constexpr uint32_t WATERMARK_STATUS_LOW = 0x1;
    static constexpr uint32_t WATERMARK_STATUS_HIGH = 0x2;
    static constexpr uint32_t WATERMARK_STATUS_BAD = 0x4;

    // The one message type: param non-zero turns identify on, 0 off.
    static constexpr uint32_t SPMM_MSG_IDENTIFY = 1;
    static constexpr uint32_t kIdentifySeconds = 10;
    static constexpr int kThreadPriority = 120;
    static constexpr int kQueueMessages = 64;
    static constexpr int kQueueMessageBytes = 32;

    static SystemPolicy* GetInstance();

    SystemPolicy(const SystemPolicy&) = delete;
    SystemPolicy& operator=(const SystemPolicy&) = delete;

    // ---- start-up and pack load ----
    // LED manager up, event handlers registered, state cleared, disk-error
    // limits set, LEDs drawn, queue and thread "tSPMM" made; InitFailed when
    // the queue or the thread cannot be made. A repeated call keeps the
    // queue, thread and handlers it has.
    StatusCode Initialize();
    // Nothing to load; Success.
    StatusCode LoadDiskPack();
    // Every slot status and the watermark status to 0; Success.
    StatusCode UnloadDiskPack();
    // A disk set is loaded: state 1 becomes 2.
    void DiskSetLoaded();
    // End of start-up (and resume): the state from the drives and the pack.
    void SystemInitialized();
    // The pack manager found no loadable pack: state 1.
    void help();
    // Standby (3), resume (4), power switch (5).
    void SetSysState(sysStateType state);
    // After a resume: SystemInitialized, then the daemon recomputes the capacity.
    void resumeLEDs();

    // ---- slot events; the slot is 0 to 4 ----
    void DiskMounted(uint16_t slot);
    // Always Success.
    StatusCode DiskFail(uint16_t slot);
    void ExpungeDisk(uint16_t slot);
    void RemoveDisk(uint16_t slot);

    // ---- events ----
    // eRebuild: Rebuild(datum & 0xFFFF).
    static void DoRebuild(EVENT_TYPE type, void* object, unsigned long param, void*);
    // Bit 0x8000: a rebuild started; clear: it ended.
    void Rebuild(uint32_t flags);
    // eDUDWMark: DiskUtilization(datum).
    static void DoDiskUtilization(EVENT_TYPE type, void* object, unsigned long param, void*);
    void DiskUtilization(uint32_t status);

    // ---- the LED policy ----
    // Recomputes every LED state and pattern; called with "Spmm" held.
    void SetLEDState();
    void SetSlotLEDcolorByPolicy(uint16_t slot);
    // Stores the colour code of the slot and sends its pattern.
    void SetLED(uint16_t code, uint16_t slot);
    void SetPowerLEDcolorByPolicy();
    // May move the state from resume to 1 or 2.
    void SetCapacityLEDcolorByPolicy();
    void SetLEDOverTemp(bool on);
    // Recomputes only when the value changes.
    void SetIdentifyingOVUState(bool on);

    // ---- queries and reports ----
    // Any slot with SLOT_BAD_DISK; no lock.
    bool AnyBadSlots();
    // The slot of the smallest disk that can be taken out without losing
    // data; slot 0 when none qualifies. Runs under the caller's hold.
    uint16_t GetSmallestSafeDrive();
    // The colour code of each slot, five bytes; no lock.
    void GetSlotLEDColors(uint8_t* colours);
    // No lock; the bool is not used.
    std::ostream& Dump(std::ostream& out, bool all);
    static void SystemPolicyManagerDiags(std::ostream& out);
    // "listSlots".
    static int listSlotsCommandHandler(int argc, char** argv, std::ostream& out);

    // ---- the identify thread ----
    static void SpmmThreadMain(void*);
    void ProcessMessage(SPMM_MSG_t* msg);
    // Arms the one-shot timer to call fn after waitSec seconds.
    void scheduleOperation(uint32_t waitSec, OVU_TIMER_FUNC fn, OVU_TIMER_ID* timer);
    // The identify timer's function: posts {1, 0} to the queue, no wait.
    static void IdentifyOff(OVU_TIMER_ID, _Vx_usr_arg_t);

    // ---- for the tests and the callers that read the state ----
    uint16_t SlotStatus(uint16_t slot) const;
    uint16_t LEDState(uint16_t slot) const;
    uint16_t LEDColor(uint16_t slot) const;
    sysStateType SystemState() const { return mSystemState.load(std::memory_order_relaxed); }
    bool DiskSetIsLoaded() const { return mDiskSetLoaded.load(std::memory_order_relaxed); }
    bool NoValidDiskSet() const { return SystemState() == SYS_STATE_NO_VALID_DISK_SET; }
    uint32_t DiskUtilizationStatus() const { return mDiskUtilizationStatus.load(std::memory_order_relaxed); }
    bool OverTemp() const { return mOverTemp.load(std::memory_order_relaxed); }
    bool IdentifyingOVU() const { return mIdentifyingOVU.load(std::memory_order_relaxed); }
    // DiskFail calls for the slot since start (or the last reset).
    uint32_t DiskFailCalls(uint16_t slot) const;
    // Every slot and flag back to the booting state, for the next case.
    void ResetSlotStatus();
    int ThreadId() const { return mThreadId; }

    // Read first by the management protocol's identify request: keep it first.
    MSG_Q_ID mMsgQ = nullptr;

private:
    SystemPolicy();
    ~SystemPolicy() = default;

    void setSlotStatus(uint16_t slot, uint16_t set, uint16_t clear);
    // Step 2 of SetLEDState.
    void setCapacityHints(bool rebuildSeen);
    uint32_t availableDisks(IOTracker& iot);

public:
    OVU_TIMER_ID mIdentifyTimer = 0;
    uint32_t mLEDStateColor[6];
    int mThreadId = 0;

    // Taken in Initialize.
    LEDMan* pLEDMan = nullptr;
    EventManager* pEventManager = nullptr;
    DiskPackManager* pDiskPackManager = nullptr;
    DiskManager* pDiskManager = nullptr;
    ErrorPolicy* pErrorPolicy = nullptr;
    ZoneManager* pZoneManager = nullptr;

    std::atomic<uint16_t> mSlotStatus[NumSlots];
    std::atomic<uint16_t> mLEDState[NumSlots];
    std::atomic<uint16_t> mLEDColor[NumSlots];
    std::atomic<sysStateType> mSystemState{SYS_STATE_BOOTING};
    std::atomic<bool> mDiskSetLoaded{false};
    std::atomic<uint32_t> mDiskUtilizationStatus{WATERMARK_STATUS_NONE};
    // Read without the lock by the user-data scrub.
    std::atomic<bool> mRebuildInProgress{false};
    std::atomic<bool> mIdentifyingOVU{false};
    std::atomic<bool> mOverTemp{false};

private:
    ReentrantLockObject mLock{"Spmm"};
    std::atomic<uint32_t> m_diskFailCalls[NumSlots];
    // One available disk with no empty slot is traced once.
    std::atomic<bool> m_noEmptySlotTraced{false};
};

#endif
