// The disk error policy: the per-disk trackers and the limits, the intake of
// reports and their processing on the "eEPMDefer" thread.

#include "pack/ErrorMan.h"

#include <algorithm>
#include <sstream>

#include "disk/DiskManager.h"
#include "include/AssertReport.h"
#include "pack/DiskPackManager.h"
#include "pack/ErrorManInternal.h"
#include "pack/EventLogManager.h"
#include "sim/platform.h"
#include "include/SystemState.h"
#include "util/Assert.h"
#include "util/IOTracker.h"
#include "util/Trace.h"
#include "zone/RegionManager.h"
#include "zone/ZoneManager.h"

// Turns disk error reports into counts per disk identity and, when these cross a limit, into power
// cycles, expunges or a reboot. A report enters through blockError, which stacks it under lEPMLock
// and posts at most one outstanding event. The event handler runs trackAndDispatchError, which
// pops reports one by one, lets processError update the tracker and choose an action, then
// power-cycles slots and saves the list once at the end of the run. Limits must be set and
// Initialize called before LoadDiskPack, and events are posted only once the pack is loaded.
// lEPMLock guards the queue and the trackers, while m_viewLock guards the separate history of
// reports and actions.
Trace epTraceAllError("epm", "error", "flow", true);
Trace epTraceAllInfo("epm", "info", "flow", true);
Trace epTraceVrmbFlow("epm", "vrbm", "flow", false);

namespace {

// A state the policy cannot reach: a report or a decision outside its tables.
[[noreturn]] void internalFault(const char* what, int line, const char* function)
{
    // The macro below expands at the place of the fault, so line and function name that place and
    // not this helper. Because this never returns, a case label that ends in EPM_FAULT needs no
    // break.
    reportUnaryAssertion(ovuSourceFile(__FILE__), line, function, what);
}
#define EPM_FAULT(what) internalFault(what, __LINE__, __func__)

// Without an event log the text is dropped, so callers may post at any stage of start-up.
void post(const std::string& text)
{
    if (EventLogManager* log = SystemState::GetInstance()->pEventLog)
        log->PostEvent(text.c_str());
}

// Doubles as the validity check of the intake: null means a type outside the table, for instance 8
// or 9, which lie in the gap of the enumeration. The texts end in a space because the trace joins
// them directly to the next word.
const char* typeText(uint32_t type)
{
    switch (type) {
    case ErrorPolicy::HARD_READ: return "HARD READ ";
    case ErrorPolicy::HARD_WRITE: return "HARD WRITE ";
    case ErrorPolicy::SOFT_READ: return "SOFT READ ";
    case ErrorPolicy::SOFT_WRITE: return "SOFT WRITE ";
    case ErrorPolicy::SHORT_TIMEOUT: return "SHORT TIMEOUT ";
    case ErrorPolicy::FULL_TIMEOUT: return "FULL TIMEOUT ";
    case ErrorPolicy::RECOVERED_TIMEOUT: return "RECOVERED TIMEOUT ";
    case ErrorPolicy::DISK_START_FAILURE: return "DISK START FAILURE ";
    case ErrorPolicy::SLOT_POWER_CYCLED: return "SLOT HAS BEEN POWER CYCLED ";
    case ErrorPolicy::SLOT_EXPUNGE: return "SLOT EXPUNGE ";
    case ErrorPolicy::SLOT_EXPUNGE_COMPLETE: return "SLOT EXPUNGE COMPLETE ";
    default: return nullptr;
    }
}

// Makes room for one more element, so call it just before push_back. With 256 elements and most =
// 256 it erases 1 from the front, leaving 255, and the push brings the vector back to 256. most
// must be at least 1, or the erase would run past the end.
template <class T>
void keepNewest(std::vector<T>& v, size_t most)
{
    if (v.size() >= most)
        v.erase(v.begin(), v.begin() + std::ptrdiff_t(v.size() - most + 1));
}

} // namespace

// Finds where a disk is now, by identity, skipping slots whose entry is null. The answer for an
// absent disk is 5, one above the highest valid slot, so test for NotPresent before using it as a
// slot or as a shift count.
uint16_t epm::slotOf(const std::map<uint16_t, const DiskIdentifier*>& present, const DiskIdentifier& id)
{
    for (const auto& [slot, disk] : present)
        if (disk && *disk == id)
            return slot;
    return ErrorTracker::NotPresent;
}

uint32_t epmNow()
{
    timespec now{};
    ovuClockGettime(OVU_CLOCK_REALTIME, &now);
    // The ages elsewhere are unsigned 32-bit differences of these values, so a difference stays
    // right even when the counter wraps between the two times.
    return static_cast<uint32_t>(now.tv_sec);
}

// ---------------------------------------------------------------------------
// Limits.

uint32_t ErrorLimit::getBlockLimit() const
{
    // An unset limit still holds its default of 0, which would make the first block error count as
    // over the limit.
    OVU_ASSERT(blockLimitSet);
    return blockLimit;
}

// Each test runs even after an earlier one fired, so that each crossed limit gets its own text; a
// later code overwrites an earlier one. A disk over both the short time-out and the block limit
// therefore yields BlockLimit. The caller holds lEPMLock exclusively, as the tracker may be
// changed here.
uint32_t ErrorLimit::limitsExceeded(ErrorTracker& et, uint32_t now) const
{
    uint32_t code = NoLimit;
    // The count must be passed, not just reached: with a limit of 3 the fourth time-out is the
    // first to be tested against the period. Below that, an old window stays open, since its age
    // is looked at only here.
    if (et.shortTimeouts > shortTimeoutCount) {
        const uint32_t elapsed = now - et.windowStart;
        if (elapsed <= shortTimeoutPeriod) {
            std::ostringstream m;
            m << "EPM: SHORT TIMEOUT LIMIT on " << et.diskId << " err=" << et.shortTimeouts << " lim="
              << shortTimeoutCount << " av rate= " << epm::ratio(et.shortTimeouts, elapsed) << "/S";
            post(m.str());
            code = ShortTimeoutLimit;
        } else {
            // The window has run out: this time-out is the first of a new one.
            et.shortTimeouts = 1;
            // Zero marks the window as closed; the next call of shortTimeout opens it with its own
            // time.
            et.windowStart = 0;
        }
    }
    // Reaching the count is enough here, unlike the other two tests, because blockError never
    // leaves more than blockRateCount regions in the list. The back entry is the oldest, so its
    // age is the time span in which all the listed regions failed.
    if (et.recentRegions.size() >= blockRateCount) {
        const uint32_t elapsed = now - et.recentRegions.back().time;
        if (elapsed <= blockRatePeriod) {
            const uint32_t n = static_cast<uint32_t>(et.recentRegions.size());
            std::ostringstream m;
            m << "EPM: HARD RATE LIMIT on " << et.diskId << " err=" << n << " lim=" << blockRateCount
              << " av rate=" << epm::ratio(elapsed, n) << "s / block";
            post(m.str());
            code = BlockRateLimit;
        }
    }
    // Repeated errors in a region still on the recent list do not use up the allowance. With a
    // limit of 50 and 7 duplicates, 57 errors pass and the 58th fires. The sum is made in 64 bits
    // so that adding the duplicates cannot wrap and make the limit look small.
    if (uint64_t(et.blockErrors) > uint64_t(getBlockLimit()) + et.blockDuplicates) {
        std::ostringstream m;
        m << "EPM: HARD BLOCK LIMIT on " << et.diskId << " err=" << et.blockErrors << " ignored="
          << et.blockDuplicates << " lim=" << getBlockLimit();
        post(m.str());
        code = BlockLimit;
    }
    return code;
}

// ---------------------------------------------------------------------------
// Trackers.

ErrorTracker::ErrorTracker(const DiskIdentifier& id, const ErrorLimit& l) : diskId(id), limits(l) {}

// Counts events that lie close together. After an event at 1000, one at 605800 is exactly 604800
// seconds later and makes the count 2, while one at 605801 restarts it at 1. Each event moves the
// reference time, so the gap is measured from the latest event and not from the first. A clock set
// back makes the unsigned difference huge and also restarts the count.
void ErrorTracker::agedCount(uint32_t& count, uint32_t& last, uint32_t now)
{
    if (last == 0 || now - last > AgeingWindow)
        count = 1;
    else
        ++count;
    last = now;
}

void ErrorTracker::startFailure(uint16_t s, uint32_t now)
{
    slot = s;
    agedCount(startFailures, lastStartFailure, now);
}

void ErrorTracker::fullTimeout(uint16_t s, uint32_t now)
{
    slot = s;
    agedCount(fullTimeouts, lastFullTimeout, now);
}

void ErrorTracker::shortTimeout(uint16_t s, uint32_t now)
{
    slot = s;
    ++shortTimeouts;
    ++shortTimeoutsTotal;
    // Only the first time-out of a window sets its start; moving it on later ones would make the
    // window slide and stretch without end.
    if (windowStart == 0)
        windowStart = now;
}

// Keeps the recent regions distinct and ordered by time, which the rate test relies on when it
// reads the back entry as the oldest. The caller holds lEPMLock and runs limitsExceeded
// afterwards.
void ErrorTracker::blockError(uint32_t region, uint16_t s, uint32_t now)
{
    epTraceVrmbFlow << ">>>> ET::blockError:" << "region = 0x" << std::hex << region << std::dec
                    << " slot = " << slot << std::endl;
    slot = s;
    ++blockErrors;
    auto same = std::find_if(recentRegions.begin(), recentRegions.end(),
                             [region](const RegionEntry& e) { return e.region == region; });
    // A region that fails again moves to the front with a new time instead of being listed twice,
    // so the rate counts different regions. Both blockErrors and blockDuplicates rise, which
    // cancel out in the block limit test.
    if (same != recentRegions.end()) {
        recentRegions.erase(same);
        ++blockDuplicates;
    }
    recentRegions.push_front(RegionEntry{region, now});
    epTraceVrmbFlow << "<<<< ET::blockError: " << "now = " << now << " period = " << limits.blockRatePeriod
                    << std::endl;
    // Prunes from the old end until the oldest entry is within the period and the size within the
    // count. With a count of 3 and a period of 60, regions at 0, 50 and 55 and a new one at 70
    // lose the entry of 0, which is 70 seconds old. Three remain, the oldest 20 seconds old, so
    // the rate limit then fires.
    while (!recentRegions.empty()) {
        const RegionEntry& oldest = recentRegions.back();
        if (now - oldest.time <= limits.blockRatePeriod && recentRegions.size() <= limits.blockRateCount)
            break;
        epTraceVrmbFlow << "<<<< ET::blockError: " << "pruning region tracker RN #" << oldest.region
                        << " with time " << oldest.time << std::endl;
        recentRegions.pop_back();
    }
    if (!recentRegions.empty())
        epTraceVrmbFlow << "<<<< ET::blockError: " << "regionList size now " << recentRegions.size()
                        << " times new/old = " << recentRegions.front().time << "/" << recentRegions.back().time
                        << std::endl;
    epTraceVrmbFlow << "<<<< ET::blockError:" << std::endl;
}

// Counts add up, while times take the later value, which also lets a set time win over 0 for none.
// The recent regions and the slot of this tracker stay as they are.
void ErrorTracker::merge(const ErrorTracker& et)
{
    OVU_ASSERT(diskId == et.diskId);
    blockErrors += et.blockErrors;
    shortTimeouts += et.shortTimeouts;
    shortTimeoutsTotal += et.shortTimeoutsTotal;
    fullTimeouts += et.fullTimeouts;
    recoveredTimeouts += et.recoveredTimeouts;
    startFailures += et.startFailures;
    blockDuplicates += et.blockDuplicates;
    lastFullTimeout = std::max(lastFullTimeout, et.lastFullTimeout);
    windowStart = std::max(windowStart, et.windowStart);
    lastStartFailure = std::max(lastStartFailure, et.lastStartFailure);
    // An expunged mark on either side survives the merge, so folding cannot bring an expunged disk
    // back.
    flags |= et.flags;
}

// ---------------------------------------------------------------------------
// The policy.

ErrorPolicy* ErrorPolicy::GetInstance()
{
    static ErrorPolicy instance;
    return &instance;
}

ErrorPolicy::ErrorPolicy()
{
    std::fill(std::begin(m_scratch), std::end(m_scratch), uint8_t(0));
}

StatusCode ErrorPolicy::Initialize()
{
    // The guard keeps a repeated call from registering the handler a second time.
    if (!m_initialised)
        EventManager::GetInstance()->AddHandlerStart(eEPMDefer, this, &ErrorPolicy::doEvent);
    m_initialised = true;
    return StatusCode::Success;
}

StatusCode ErrorPolicy::LoadDiskPack()
{
    if (!m_initialised)
        EPM_FAULT("initialised");
    // Processing a report tests the limits, so they must be in place before the queued reports are
    // worked below.
    if (!limit.limitsSet())
        EPM_FAULT("limit.limitsSet ()");
    {
        // Events are held back meanwhile; the reports since start-up are ours to work.
        LockObject::ExclusiveLockInstance hold(&lEPMLock);
        m_processingPending = true;
    }
    trackAndDispatchError();
    // A failed load is only traced: the pack still comes up, with the trackers made from the
    // reports so far.
    if (loadErrorList() != StatusCode::Success)
        epTraceAllError << "EPM::LoadDiskPack: " << "UNABLE TO LOAD EPM METADATA" << std::endl;
    {
        LockObject::ExclusiveLockInstance hold(&lEPMLock);
        m_packLoaded = true;
    }
    saveErrorList();
    return StatusCode::Success;
}

StatusCode ErrorPolicy::UnloadDiskPack()
{
    if (!m_initialised)
        EPM_FAULT("initialised");
    // The trackers are destroyed under the lock, so a tracker pointer is good only while its
    // holder keeps lEPMLock. The histories of reports and actions outlive the unload.
    LockObject::ExclusiveLockInstance hold(&lEPMLock);
    m_packLoaded = false;
    m_trackers.clear();
    m_pending.clear();
    m_processingPending = false;
    return StatusCode::Success;
}

void ErrorPolicy::blockError(errorType type, StatusCode status, uint16_t slot, uint64_t lba, uint32_t length,
                             uint32_t timeoutTime, bool deferred)
{
    // Slots run from 0 to 4; the same range bounds the power-cycle mask of a processing run.
    OVU_ASSERT_OP(slot, <, 5);
    const char* text = typeText(type);
    if (!text) {
        epTraceAllError << "EPM::blockError: " << "UKNOWN ERROR TYPE" << std::endl;
        EPM_FAULT("UKNOWN ERROR TYPE");
    }
    epTraceAllError << "EPM::blockError: " << text << "error on physical disk " << slot << " at LBA = 0x" << std::hex
                    << lba << " length = 0x" << length << std::dec << " StatusCode = " << status
                    << " timeoutTime = " << timeoutTime << "ms" << (deferred ? " DEFERRED" : " NOT DEFERRED")
                    << std::endl;
    // Such a report leaves no trace in the history or in the queue.
    if (status == StatusCode::DiskNotPresent)
        return;

    // Fetched before lEPMLock is taken, because that lock is not to be held across a call to the
    // disk manager. The identity is copied into the report, so that later processing can follow
    // the disk if it has moved to another slot.
    const std::map<uint16_t, const DiskIdentifier*> map = DiskManager::GetInstance()->GetDiskWWNMap();
    PendingError error;
    error.disk.Reset();
    error.deferred = deferred;
    error.LBA = lba;
    error.length = length;
    error.timeoutTime = timeoutTime;
    error.type = type;
    error.slot = slot;
    error.status = status;
    const auto in = map.find(slot);
    if (in != map.end() && in->second)
        error.disk = *in->second;
    {
        // The history takes the report even if the slot proves empty; the disk field then stays as
        // Reset left it. Only reports with a known disk go on to the queue below.
        std::lock_guard<std::mutex> view(m_viewLock);
        keepNewest(m_reported, MaxPendingErrors);
        m_reported.push_back(error);
    }

    LockObject::ExclusiveLockInstance hold(&lEPMLock);
    if (in == map.end() || !in->second) {
        epTraceAllError << "EPM::blockError: " << "CAN'T FIND THE DISK IN SLOT " << slot << std::endl;
        return;
    }
    epTraceVrmbFlow << "EPM::blockError:" << "found" << error.disk << " in slot " << slot << std::endl;
    keepNewest(m_pending, MaxPendingErrors);
    m_pending.push_back(error);
    // The expunged flag changes here and not in the later run, so isDiskExpunged gives the new
    // answer as soon as this call returns. The queued report then only causes the list to be
    // saved.
    if (type == SLOT_EXPUNGE) {
        getErrorTracker(error.disk, true)->flags |= ErrorTracker::FlagExpunged;
    } else if (type == SLOT_EXPUNGE_COMPLETE) {
        ErrorTracker* et = getErrorTracker(error.disk, true);
        if (et->expunged()) {
            std::ostringstream m;
            m << "EPM::tad: EXPUNGE COMPLETE ON SLOT " << slot << " CLEARING PERISTENT FLAG";
            post(m.str());
        }
        et->flags &= ~ErrorTracker::FlagExpunged;
    }
    // One event serves a whole burst: of 20 reports arriving before the handler runs, the first
    // posts and the other 19 just join the queue. Before the pack is loaded reports only collect,
    // and LoadDiskPack works them.
    if (m_packLoaded && !m_processingPending) {
        m_processingPending = true;
        // A full queue drops the event: the next report must be able to post it again.
        if (EventManager::GetInstance()->NewEvent(eEPMDefer, true, 0ul) == 0)
            m_processingPending = false;
    }
}

void ErrorPolicy::doEvent(EVENT_TYPE, void* object, unsigned long, void*)
{
    // The object is the policy itself, as registered in Initialize.
    static_cast<ErrorPolicy*>(object)->trackAndDispatchError();
}

void ErrorPolicy::trackAndDispatchError()
{
    epTraceVrmbFlow << ">>>> EPM::trackAndDispatchError" << std::endl;
    // Raised before the queue is drained and lowered after the save, so idle stays false while a
    // popped report is still being worked.
    m_runsInProgress.fetch_add(1);
    bool save = false;
    uint32_t powerCycleSlots = 0;
    lEPMLock.LockExclusive();
    while (!m_pending.empty()) {
        PendingError error = m_pending.back();
        m_pending.pop_back();
        // The lock is released for each report, since processError takes it itself and calls other
        // managers. Reports that arrive meanwhile are picked up by the same loop.
        lEPMLock.LockRelease();
        processError(error, save, powerCycleSlots);
        lEPMLock.LockExclusive();
    }
    // Cleared under the same hold of the lock that saw the queue empty. A report pushed after this
    // finds the flag down and posts a new event; clearing it outside the lock could leave a report
    // with no event to work it.
    m_processingPending = false;
    lEPMLock.LockRelease();

    // Power cycles wait until the queue is empty, so several reports on one slot lead to a single
    // cycle. A mask of 5, binary 101, cycles slots 0 and 2.
    for (uint16_t slot = 0; slot < 5; ++slot) {
        if ((powerCycleSlots >> slot & 1) == 0)
            continue;
        std::ostringstream m;
        m << "EPM::trackAndDispatchError: " << "power cycling slot " << slot;
        post(m.str());
        powerCycle(slot);
    }
    if (save && saveErrorList() != StatusCode::Success)
        epTraceAllError << "EPM::trackAndDispatchError: " << "UNABLE TO SAVE EPM METADATA" << std::endl;
    epTraceVrmbFlow << "<<<< EPM::trackAndDispatchError" << std::endl;
    m_runsInProgress.fetch_sub(1);
}

// Works on the slot of the report, not on a fresh look-up of the disk. A slot without a logical
// disk is not counted against a tracker.
void ErrorPolicy::processSlotPowerCycled(PendingError& error, bool& save)
{
    IOTracker iot(IOTracker::READ_ONLY);
    uint16_t ld = 0;
    if (DiskPackManager::GetInstance()->getLdNum(error.slot, ld, iot) != StatusCode::Success) {
        epTraceAllError << "EPM::trackAndDispacthError: " << "DPM can't find LD for slot #" << error.slot
                        << std::endl;
        save = true;
        return;
    }
    if (ZoneManager::GetInstance()->IsCriticalDisk(ld, true, iot)) {
        std::ostringstream m;
        m << "EPM::tad: POWER CYCLE SLOT " << error.slot << "/LD #" << ld << " CRITICAL, REBOOTING";
        post(m.str());
        epTraceAllError << m.str() << std::endl;
        note(Action{Action::Reboot, error.slot, ld, 0, 0, "EPM SLOT POWER"});
        SystemState::GetInstance()->nonViableDiskPack("EPM SLOT POWER");
    }
    bool limitReached = false;
    {
        LockObject::ExclusiveLockInstance hold(&lEPMLock);
        ErrorTracker* et = getErrorTracker(error.disk, true);
        // A power cycle shares the counter of full time-outs. The first event of either kind is
        // only counted here, and a second within the ageing window makes 2 and leads to the
        // expunge, even if one was a time-out and the other a cycle.
        et->fullTimeout(error.slot);
        if (et->fullTimeouts > 1) {
            et->flags |= ErrorTracker::FlagExpunged;
            limitReached = true;
        }
    }
    // The expunge is requested after the lock is released, the flag having been set while it was
    // held.
    if (limitReached) {
        std::ostringstream m;
        m << "EPM::tad: POWER CYCLE LIMIT ON SLOT " << error.slot << "/LD #" << ld << ", EXPUNGING";
        post(m.str());
        expungeLogical(ld, "SLOT POWER CYCLE");
    }
    save = true;
}

// Decides on one report without holding lEPMLock on entry. It sets save when the list should be
// written and adds slots to the power-cycle mask, but leaves both actions to the caller, so that
// they happen once per run. A report whose disk is gone or whose address has no region is dropped
// uncounted.
void ErrorPolicy::processError(PendingError& error, bool& save, uint32_t& powerCycleSlots)
{
    switch (error.type) {
    case SLOT_EXPUNGE:
    case SLOT_EXPUNGE_COMPLETE:
        save = true;
        return;
    case SLOT_POWER_CYCLED:
        processSlotPowerCycled(error, save);
        return;
    default:
        break;
    }

    const std::map<uint16_t, const DiskIdentifier*> map = DiskManager::GetInstance()->GetDiskWWNMap();
    epTraceVrmbFlow << "EPM::trackAndDispatchError" << "Error on disk ID " << error.disk << std::endl;
    // The disk is looked up by identity because it may have changed slots since the report; from
    // here on the current slot is used, not error.slot.
    const uint16_t slot = epm::slotOf(map, error.disk);
    auto removed = [&] {
        epTraceAllError << "EPM::trackAndDispatchError: " << "DISK " << error.disk << " SEEMS TO HAVE BEEN REMOVED"
                        << std::endl;
    };
    if (slot == ErrorTracker::NotPresent) {
        removed();
        return;
    }
    epTraceVrmbFlow << "EPM::trackAndDispatchError" << "Match on slot " << slot << std::endl;

    // Handled before the logical disk look-up, so it also works for a disk that has no logical
    // number; for the same reason the expunge goes by slot. The first failure asks for a power
    // cycle, a second within the ageing window expunges.
    if (error.type == DISK_START_FAILURE) {
        bool again = false;
        {
            LockObject::ExclusiveLockInstance hold(&lEPMLock);
            ErrorTracker* et = getErrorTracker(error.disk, true);
            et->startFailure(slot);
            again = et->startFailures >= 2;
        }
        if (again)
            expungePhysical(slot, "START FAILURES");
        else
            powerCycleSlots |= 1u << slot;
        save = true;
        return;
    }

    IOTracker iot(IOTracker::READ_ONLY);
    uint16_t ld = 0;
    if (DiskPackManager::GetInstance()->getLdNum(slot, ld, iot) != StatusCode::Success) {
        removed();
        return;
    }
    uint32_t region = 0;
    uint32_t offset = 0;
    if (RegionManager::GetInstance()->getRegionNumber(ld, error.LBA, region, offset, &iot) != StatusCode::Success)
        return;

    bool fullTimeoutExpunge = false;
    uint32_t code = ErrorLimit::NoLimit;
    {
        LockObject::ExclusiveLockInstance hold(&lEPMLock);
        ErrorTracker* et = getErrorTracker(error.disk, true);
        et->slot = slot;
        switch (error.type) {
        case HARD_READ:
        case HARD_WRITE:
            // A hard error with this status is not counted as a block error, but it still passes
            // the limit test and can be handed to the owners.
            if (error.status != StatusCode::DM_DeviceTimeoutFlush)
                et->blockError(region, slot);
            break;
        case SOFT_READ:
        case SOFT_WRITE:
            epTraceVrmbFlow << "EPM::trackAndDispatchError:" << "ignoring soft error on LBA/RN 0x" << std::hex
                            << error.LBA << "/0x" << region << std::dec << std::endl;
            break;
        case SHORT_TIMEOUT:
            et->shortTimeout(slot);
            break;
        case FULL_TIMEOUT:
            et->fullTimeout(slot);
            // The first full time-out gets a power cycle and no hand-over. A second within the
            // ageing window gets the expunge instead, and a deferred error then still goes to the
            // owners.
            if (et->fullTimeouts == 1) {
                powerCycleSlots |= 1u << slot;
                error.deferred = false;
            } else {
                fullTimeoutExpunge = true;
            }
            break;
        case RECOVERED_TIMEOUT:
            ++et->recoveredTimeouts;
            break;
        default:
            EPM_FAULT("MISSING TYPE DECODE");
        }
        save = true;
        // The limits are tested after each report that gets this far, whatever its type, while the
        // lock still protects the tracker.
        code = limit.limitsExceeded(*et);
    }
    // The expunges are requested after the hand-over: an expunge runs on an
    // event thread, and one that wins the race takes the region owners with
    // the disk, so the hand-over would be lost.
    std::vector<const char*> expunges;
    // At most two reasons collect here, one for full time-outs and one for a crossed limit, and
    // each makes its own request.
    if (fullTimeoutExpunge)
        expunges.push_back("FULL TIMEOUTS");
    switch (code) {
    case ErrorLimit::NoLimit:
        break;
    case ErrorLimit::BlockLimit:
    case ErrorLimit::BlockRateLimit:
        expunges.push_back("HARD ERROR RATE");
        break;
    case ErrorLimit::ShortTimeoutLimit:
        expunges.push_back("SHORT TIMEOUTS");
        error.deferred = false;
        break;
    case 2:
        EPM_FAULT("MISSING SOFT LIMIT DECODE");
    case 4:
        EPM_FAULT("MISSING SOFT RATE LIMIT DECODE");
    default:
        EPM_FAULT("MISSING LIMIT DECODE");
    }
    if (error.deferred)
        dispatchError(error, ld, region);
    for (const char* reason : expunges)
        expungeLogical(ld, reason);
}

void ErrorPolicy::dispatchError(PendingError& error, uint16_t ld, uint32_t region)
{
    epTraceVrmbFlow << ">>>> EPM::dispatchError: " << "LD #" << ld << ", region = 0x" << std::hex << region
                    << std::dec << ", error = " << uint32_t(error.type) << ", " << error.status << std::endl;
    uint8_t owner = 0;
    if (RegionManager::GetInstance()->getRegionOwner(ld, region, owner) != StatusCode::Success)
        return;
    note(Action{Action::Dispatch, error.slot, ld, region, owner, ""});
    // The owner is a set of bits, so one error can go to several managers. An owner of 5, for
    // example, informs the zone manager and the pack manager but not the region manager. If the
    // owner look-up fails, no one is told and no action is recorded.
    if (owner & 1)
        ZoneManager::GetInstance()->outOfBandError(ld, region, error.type, error.status);
    if (owner & 2)
        RegionManager::GetInstance()->outOfBandError(ld, region, error.LBA, error.type, error.status);
    if (owner & 4)
        DiskPackManager::GetInstance()->outOfBandError(ld, error.LBA, error.type, error.status);
    epTraceVrmbFlow << "<<<< EPM::dispatchError" << std::endl;
}

void ErrorPolicy::expungeLogical(uint16_t ld, const char* reason)
{
    note(Action{Action::ExpungeLogical, 0, ld, 0, 0, reason});
    // Queued to an event thread; what an expunge of a critical disk means is decided there.
    DiskPackManager::GetInstance()->expungeLogicalDisk(ld, reason);
}

void ErrorPolicy::expungePhysical(uint16_t slot, const char* reason)
{
    note(Action{Action::ExpungePhysical, slot, 0, 0, 0, reason});
    DiskPackManager::GetInstance()->expungePhysicalDisk(slot, reason);
}

void ErrorPolicy::powerCycle(uint16_t slot)
{
    note(Action{Action::PowerCycle, slot, 0, 0, 0, ""});
    // The pack lets the disk go first; it comes back as an addition.
    DiskPackManager::GetInstance()->hotPlug(slot, DiskPackManager::POWER_CYCLE);
}

// Looks a disk up by identity, so a disk keeps its counts when it changes slots. A new tracker
// goes to the front, which keeps the list newest first, and refers to the policy's own limits
// rather than a copy. The pointer may be used only while the caller still holds lEPMLock.
ErrorTracker* ErrorPolicy::getErrorTracker(const DiskIdentifier& id, bool create)
{
    for (const auto& et : m_trackers)
        if (et->diskId == id)
            return et.get();
    if (!create)
        return nullptr;
    m_trackers.push_front(std::make_unique<ErrorTracker>(id, limit));
    return m_trackers.front().get();
}

StatusCode ErrorPolicy::GetErrorCount(uint16_t slot, uint16_t& count)
{
    LockObject::SharedLockInstance hold(&lEPMLock);
    // Trackers of earlier disks can carry the same slot number; the list is newest first, so the
    // latest created tracker answers.
    for (const auto& et : m_trackers) {
        if (et->slot != slot)
            continue;
        // Summed in 64 bits, so that four large 32-bit counts cannot wrap to a small number before
        // the cap is applied.
        const uint64_t sum =
            uint64_t(et->blockErrors) + et->startFailures + et->fullTimeouts + et->recoveredTimeouts;
        count = static_cast<uint16_t>(std::min<uint64_t>(sum, 65535));
        return StatusCode::Success;
    }
    count = 0;
    return StatusCode::DiskNotPresent;
}

bool ErrorPolicy::isDiskExpunged(uint16_t slot)
{
    const std::map<uint16_t, const DiskIdentifier*> map = DiskManager::GetInstance()->GetDiskWWNMap();
    const auto in = map.find(slot);
    if (in == map.end() || !in->second)
        return false;
    // The identity is copied before the lock is taken, after the disk manager has been asked. An
    // empty slot or a disk without a tracker counts as not expunged.
    const DiskIdentifier id = *in->second;
    LockObject::SharedLockInstance hold(&lEPMLock);
    epTraceVrmbFlow << "EPM::isDiskExpunged:" << "found" << id << " in slot " << slot << std::endl;
    const ErrorTracker* et = getErrorTracker(id, false);
    return et && et->expunged();
}

// ---------------------------------------------------------------------------
// Views.

size_t ErrorPolicy::trackerCount()
{
    LockObject::SharedLockInstance hold(&lEPMLock);
    return m_trackers.size();
}

bool ErrorPolicy::trackerCounts(const DiskIdentifier& id, TrackerCounts& c)
{
    LockObject::SharedLockInstance hold(&lEPMLock);
    const ErrorTracker* et = getErrorTracker(id, false);
    if (!et)
        return false;
    // The values are matched by position with the fields of TrackerCounts. Nearly all are 32-bit
    // numbers, so a changed order would compile and give wrong counts.
    c = TrackerCounts{et->blockErrors,       et->shortTimeouts,  et->fullTimeouts,    et->shortTimeoutsTotal,
                      et->recoveredTimeouts, et->startFailures,  et->blockDuplicates, et->lastFullTimeout,
                      et->windowStart,       et->lastStartFailure, et->flags,         et->recentRegions.size(),
                      et->slot};
    return true;
}

size_t ErrorPolicy::queuedErrors()
{
    LockObject::SharedLockInstance hold(&lEPMLock);
    return m_pending.size();
}

bool ErrorPolicy::idle()
{
    LockObject::SharedLockInstance hold(&lEPMLock);
    // An empty queue alone is not enough: the last report leaves the queue before it is worked,
    // and its power cycle and save come later still.
    return m_pending.empty() && !m_processingPending && m_runsInProgress.load() == 0;
}

std::vector<ErrorPolicy::PendingError> ErrorPolicy::PendingErrors() const
{
    std::lock_guard<std::mutex> hold(m_viewLock);
    // The caller gets a copy, so it can walk the list while new reports come in.
    return m_reported;
}

void ErrorPolicy::ClearPendingErrors()
{
    std::lock_guard<std::mutex> hold(m_viewLock);
    m_reported.clear();
}

// The callers record an action just before they request it, so it is in the history even while the
// request is still under way. It takes m_viewLock only, and beyond 256 entries the oldest give
// way.
void ErrorPolicy::note(const Action& action)
{
    std::lock_guard<std::mutex> hold(m_viewLock);
    keepNewest(m_actions, MaxPendingErrors);
    m_actions.push_back(action);
}

std::vector<ErrorPolicy::Action> ErrorPolicy::Actions() const
{
    std::lock_guard<std::mutex> hold(m_viewLock);
    return m_actions;
}

void ErrorPolicy::ClearActions()
{
    std::lock_guard<std::mutex> hold(m_viewLock);
    m_actions.clear();
}
