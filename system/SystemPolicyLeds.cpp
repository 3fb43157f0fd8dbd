// The LED policy of the system policy manager: what the slot LEDs, the power
// LED and the capacity meter show for its state, and its reports.

#include <ios>

#include "disk/DiskManager.h"
#include "pack/DiskPackManager.h"
#include "sim/PanelDefs.h"
#include "system/DiskUtilizationDaemon.h"
#include "system/LEDMan.h"
#include "system/SystemManager.h"
#include "system/SystemPolicy.h"
#include "system/SystemPolicyTrace.h"
#include "util/ConsoleCommand.h"
#include "util/DiagnosticHandler.h"
#include "util/IOTracker.h"

namespace {

// Both registrations hand over static member functions, which have no object of their own and find
// the policy through GetInstance() when they are called. They end in the same Dump, so the two
// reports show the same fields.
ConsoleCommand listSlotsCommand("listSlots", "List slot states", SystemPolicy::listSlotsCommandHandler);
DiagnosticHandler spmmDiagnostics(SystemPolicy::SystemPolicyManagerDiags, "SPMM", 50);

// Used by Dump only. A value without a case still gets a printable name, so the result is never
// null.
const char* ledStateName(uint16_t state)
{
    switch (state) {
    case SystemPolicy::LED_STATE_EMPTY: return "( EMPTY )";
    case SystemPolicy::LED_STATE_MOUNTED: return "( MOUNTED )";
    case SystemPolicy::LED_STATE_BAD_DISK: return "( BAD DISK )";
    case SystemPolicy::LED_STATE_REBUILDING: return "( REBUILDING )";
    case SystemPolicy::LED_STATE_LOW_WATERMARK: return "( LOW WATERMARK )";
    case SystemPolicy::LED_STATE_HIGH_WATERMARK: return "( HIGH WATERMARK )";
    default: return "( UNKNOWN )";
    }
}

// One past the last valid index. With five slots, 0 to 4 are real and 5 means none, so a single "<
// NumSlots" test also rejects this marker.
constexpr uint16_t kNoSlot = SystemPolicy::NumSlots;

}  // namespace

// Recomputes the whole panel in one pass: slot status becomes an LED state, a capacity hint may
// replace one of those states, and only then are colours sent to the LED manager. The LED states
// are filled in even when there is no LED manager yet; everything after that needs one.
void SystemPolicy::SetLEDState()
{
    // 1. The slots' own states.
    bool rebuildSeen = false;
    // Each pass starts again from the slot status, so a hint stored by an earlier pass disappears
    // unless setCapacityHints chooses it again.
    for (uint16_t s = 0; s < NumSlots; ++s) {
        const uint16_t status = mSlotStatus[s].load();
        // The low two status bits are taken over unchanged as the LED state, so the numbering of
        // both sets of constants has to stay in step. A rebuild is a separate flag and replaces
        // whatever those bits said.
        uint16_t state = status & 0x3;
        if (status & SLOT_REBUILDING) {
            state = LED_STATE_REBUILDING;
            rebuildSeen = true;
        }
        mLEDState[s].store(state);
        tracef(spmmTraceVrbhFlow, "SlotStatus[%u] = 0x%x LEDstate[%u] = %u\n", unsigned(s), unsigned(status),
               unsigned(s), unsigned(state));
    }
    // Before Initialize (the lower layers' own cases) nothing is shown.
    if (!pLEDMan)
        return;

    // 2. Where to add a disk.
    const sysStateType state = mSystemState.load();
    // A bad slot suppresses the hints, so its own state is not competing with a request for
    // capacity. In standby and resume the hints are left out as well.
    if (!AnyBadSlots() && state != SYS_STATE_STANDBY && state != SYS_STATE_RESUME)
        setCapacityHints(rebuildSeen);

    // 3.
    SetPowerLEDcolorByPolicy();
    // This call can move the system state on from RESUME, so it has to come before the slot loop,
    // which reads the state afresh. The power LED was set just before and keeps its resume colours
    // until the next pass.
    SetCapacityLEDcolorByPolicy();

    // 4.
    for (uint16_t s = 0; s < NumSlots; ++s) {
        tracef(spmmTraceVrbmFlow, "SPMM::SetLEDState LEDstate[%u] = %u\n", unsigned(s), unsigned(mLEDState[s].load()));
        SetSlotLEDcolorByPolicy(s);
    }
}

// Chooses at most one slot to carry a hint: the lowest-numbered empty one if there is one,
// otherwise a drive named by GetSmallestSafeDrive. A drive is never proposed for replacement while
// a rebuild was seen.
void SystemPolicy::setCapacityHints(bool rebuildSeen)
{
    IOTracker iot(IOTracker::READ_ONLY);
    uint16_t empty = kNoSlot;
    // Empty means that the whole status word is zero, not just the two bits used for the LED
    // state.
    for (uint16_t s = 0; s < NumSlots && empty == kNoSlot; ++s)
        if (mSlotStatus[s].load() == 0)
            empty = s;
    const uint32_t status = mDiskUtilizationStatus.load();
    const bool bad = (status & WATERMARK_STATUS_BAD) != 0;
    DiskManager* dm = pDiskManager ? pDiskManager : DiskManager::GetInstance();

    uint16_t target = kNoSlot;
    uint16_t hint = LED_STATE_EMPTY;
    // The high mark is tested before the low one, so it wins when both are set. A status above 7
    // is treated like no status at all.
    if (status > 7 || status == WATERMARK_STATUS_NONE) {
        // no hint
    } else if (status & WATERMARK_STATUS_HIGH) {
        // An empty slot is offered even during a rebuild, since filling it takes no disk away.
        if (empty != kNoSlot) {
            target = empty;
            hint = LED_STATE_HIGH_WATERMARK;
        } else if (!rebuildSeen) {
            target = GetSmallestSafeDrive();
            hint = LED_STATE_HIGH_WATERMARK;
        }
    } else if (status & WATERMARK_STATUS_LOW) {
        if (dm->GetNumberOfPhysicalDrives() == 1) {
            // no hint: the single-disk rule below speaks for one drive
        } else if (empty != kNoSlot) {
            target = empty;
            // With the low and bad marks set and slot 2 empty, slot 2 gets the high-watermark
            // state; if a rebuild is running, it gets the low one.
            hint = bad && !rebuildSeen ? LED_STATE_HIGH_WATERMARK : LED_STATE_LOW_WATERMARK;
        } else if (!rebuildSeen) {
            target = GetSmallestSafeDrive();
            hint = bad ? LED_STATE_HIGH_WATERMARK : LED_STATE_LOW_WATERMARK;
        }
    } else {
        // Reached with neither the high nor the low mark set. Here a rebuild suppresses the hint
        // altogether, even if a slot is empty.
        tracef(spmmTraceVrbmFlow, "SPMM::SetLEDState: WATERMARK_STATUS_BAD: NoRedundancy or Degraded Zones\n");
        if (!rebuildSeen) {
            target = empty != kNoSlot ? empty : GetSmallestSafeDrive();
            hint = LED_STATE_HIGH_WATERMARK;
        }
    }
    // Without a valid target the states from the slot status stay as they are.
    if (target < NumSlots)
        mLEDState[target].store(hint);

    // A pack of one disk has no redundancy: ask for a second one.
    if (availableDisks(iot) == 1) {
        // Runs whatever the utilisation status was, and after the store above, so it raises a low
        // hint on the same empty slot to a high one. The exchange in the other branch lets the
        // error be traced once rather than on every pass.
        if (empty != kNoSlot) {
            tracef(spmmTraceVrbmFlow, "SPMM::SetLEDState WATERMARK_STATUS_HIGH: single drive empty slot %u\n",
                   unsigned(empty));
            mLEDState[empty].store(LED_STATE_HIGH_WATERMARK);
        } else if (!m_noEmptySlotTraced.exchange(true)) {
            // Cannot happen with five slots and one pack member; the panel
            // keeps the slots' own states.
            SPMM_ERROR("SPMM::SetLEDState: one available disk and no empty slot; no capacity hint\n");
        }
    }
}

void SystemPolicy::SetSlotLEDcolorByPolicy(uint16_t slot)
{
    const sysStateType state = mSystemState.load();
    // The order of the tests is the priority: over-temperature darkens the slots even while the
    // unit is being identified, and identification hides every system state.
    if (mOverTemp.load()) {
        SetLED(SLOT_COLOR_OFF, slot);
        return;
    }
    if (mIdentifyingOVU.load()) {
        SetLED(SLOT_COLOR_RED_GREEN, slot);
        return;
    }
    DiskManager* dm = pDiskManager ? pDiskManager : DiskManager::GetInstance();
    switch (state) {
    case SYS_STATE_BOOTING:
    case SYS_STATE_STANDBY:
    case SYS_STATE_RESUME:
    case SYS_STATE_POWER_SWITCH:
        tracef(spmmTraceVrbhFlow, "SPMM::SetLEDcolorByPolicy Slot %u set to Off in State %u\n", unsigned(slot),
               unsigned(state));
        SetLED(SLOT_COLOR_OFF, slot);
        return;
    case SYS_STATE_NO_VALID_DISK_SET:
        // With drives present, every slot is lit red or flashing red. With none, slot 0 alone is
        // red, so the panel still shows that something is wrong.
        if (dm->GetNumberOfPhysicalDrives() > 0) {
            SetLED(mSlotStatus[slot].load() == SLOT_BAD_DISK ? SLOT_COLOR_FLASH_RED : SLOT_COLOR_RED, slot);
        } else if (slot == 0) {
            tracef(spmmTraceVrbhFlow, "SPMM::SetLEDcolorByPolicy Slot 0 set to Red because 0 drives\n");
            SetLED(SLOT_COLOR_RED, slot);
        } else {
            SetLED(SLOT_COLOR_OFF, slot);
        }
        return;
    case SYS_STATE_VALID_DISK_SET: {
        const uint16_t ledState = mLEDState[slot].load();
        // Only states 0 to 5 index the colour table; a larger one turns the LED off instead of
        // reading past the checked range.
        SetLED(uint16_t(ledState < 6 ? mLEDStateColor[ledState] : uint32_t(SLOT_COLOR_OFF)), slot);
        return;
    }
    }
}

// Translates a colour code into the two colours the LED manager takes: equal for a steady light,
// different for a flashing one. An unknown code leaves both off. pLEDMan must be set, which
// SetLEDState checks before it gets here.
void SystemPolicy::SetLED(uint16_t code, uint16_t slot)
{
    if (slot >= NumSlots)
        return;
    // Keeps the requested code, so in night mode it still says green while the LED is dark.
    mLEDColor[slot].store(code);
    uint8_t c1 = OVU_LED_OFF, c2 = OVU_LED_OFF;
    switch (code) {
    case SLOT_COLOR_RED: c1 = c2 = OVU_LED_RED; break;
    case SLOT_COLOR_YELLOW: c1 = c2 = OVU_LED_YELLOW; break;
    case SLOT_COLOR_GREEN:
        // Night mode darkens steady green only; red, yellow and the flashing codes still show.
        if (!SystemManager::GetInstance()->getNightMode())
            c1 = c2 = OVU_LED_GREEN;
        break;
    case SLOT_COLOR_YELLOW_GREEN:
        tracef(spmmTraceVrbmFlow, "SPMM::SetLED Slot %uset to FlashYellowGreen\n", unsigned(slot));
        c1 = OVU_LED_YELLOW;
        c2 = OVU_LED_GREEN;
        break;
    case SLOT_COLOR_RED_GREEN:
        c1 = OVU_LED_RED;
        c2 = OVU_LED_GREEN;
        break;
    case SLOT_COLOR_FLASH_RED:
        c1 = OVU_LED_RED;
        c2 = OVU_LED_OFF;
        break;
    default: break;
    }
    pLEDMan->SetSlotLed(uint8_t(slot), c1, c2);
}

void SystemPolicy::SetPowerLEDcolorByPolicy()
{
    const sysStateType state = mSystemState.load();
    // Over-temperature comes first, so the LED is red even in standby.
    if (mOverTemp.load())
        pLEDMan->SetPowerLed(OVU_LED_RED, OVU_LED_RED);
    else if (state == SYS_STATE_STANDBY)
        pLEDMan->SetPowerLed(OVU_LED_OFF, OVU_LED_OFF);
    else if (state == SYS_STATE_BOOTING || state == SYS_STATE_RESUME)
        pLEDMan->SetPowerLed(OVU_LED_GREEN, OVU_LED_YELLOW);
    else if (state == SYS_STATE_POWER_SWITCH)
        pLEDMan->SetPowerLed(0x43, 0x40);
    else
        pLEDMan->SetPowerLed(OVU_LED_GREEN, OVU_LED_GREEN);
}

void SystemPolicy::SetCapacityLEDcolorByPolicy()
{
    const sysStateType state = mSystemState.load();
    if (mOverTemp.load() || state == SYS_STATE_BOOTING || state == SYS_STATE_STANDBY ||
        state == SYS_STATE_POWER_SWITCH) {
        tracef(spmmTraceVrbmFlow, "SPMM::SetCapacityLEDcolorByPolicy - Turn Off LEDs\n");
        pLEDMan->capMeterOff();
    } else if (state == SYS_STATE_RESUME) {
        tracef(spmmTraceVrbmFlow, "SPMM::SetCapacityLEDcolorByPolicy - Turn On LEDs\n");
        DiskUtilizationDaemon::GetInstance()->WakeDUD();
        // Ends the resume: the state becomes one of the two disk set states, depending on whether
        // a set is loaded. Over-temperature takes the branch above, so RESUME then lasts until a
        // pass without it.
        mSystemState.store(mDiskSetLoaded.load() ? SYS_STATE_VALID_DISK_SET : SYS_STATE_NO_VALID_DISK_SET);
    }
    // Otherwise the meter belongs to the utilisation daemon.
}

std::ostream& SystemPolicy::Dump(std::ostream& out, bool)
{
    out << "\n"
        << "SystemPolicy : \n"
        << "=============\n"
        << "\n"
        << "mSystemState:           " << unsigned(mSystemState.load(std::memory_order_relaxed)) << "\n"
        << "mDiskSetLoaded:         " << mDiskSetLoaded.load(std::memory_order_relaxed) << "\n"
        << "mDiskUtilizationStatus: " << mDiskUtilizationStatus.load(std::memory_order_relaxed) << "\n"
        << "mRebuildInProgress:     " << mRebuildInProgress.load(std::memory_order_relaxed) << "\n"
        << "mIdentifyingOVU:        " << mIdentifyingOVU.load(std::memory_order_relaxed) << "\n";
    for (uint16_t s = 0; s < NumSlots; ++s) {
        // Each field is loaded on its own without a lock, so a report made during a change may mix
        // old and new values.
        const uint16_t state = mLEDState[s].load(std::memory_order_relaxed);
        const uint16_t status = mSlotStatus[s].load(std::memory_order_relaxed);
        // The stream stays in hexadecimal after the first field, slot numbers too.
        out << "Slot " << s << ":\n"
            << "  LEDState:   0x" << std::hex << state << " " << ledStateName(state) << "\n"
            << "  SlotStatus: 0x" << status;
        if (status == 0) {
            out << " ( EMPTY/REMOVED )";
        } else {
            out << " ( ";
            // The flags are tested independently, so a slot can list several, for example a
            // mounted one that is also rebuilding.
            if (status & SLOT_MOUNTED)
                out << "SLOT_MOUNTED ";
            if (status & SLOT_BAD_DISK)
                out << "SLOT_BAD_DISK ";
            if (status & SLOT_REBUILDING)
                out << "SLOT_REBUILDING ";
            out << ")";
        }
        out << "\n";
    }
    out << "\n";
    return out;
}

void SystemPolicy::SystemPolicyManagerDiags(std::ostream& out)
{
    out << "These are the diags for the SystemPolicyManager\n\n";
    GetInstance()->Dump(out, true);
}

// Ignores its arguments and returns 0 in every case.
int SystemPolicy::listSlotsCommandHandler(int, char**, std::ostream& out)
{
    out << "listSlotsCommandHandler:\n";
    GetInstance()->Dump(out, true);
    return 0;
}
