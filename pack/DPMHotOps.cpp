// Membership changes of a loaded pack, one slot at a time: a disk added as a
// new logical disk, a disk removed (its logical disk left a missing member),
// expunges carried out on the event threads, the map of critical disks, the
// deletion of logical disks, and the disk remembered for a fast resync.

#include "pack/DiskPackManager.h"

#include <cstring>
#include <sstream>

#include "disk/DiskIdentifier.h"
#include "disk/DiskLBAMetaDataTracker.h"
#include "disk/DiskManager.h"
#include "disk/targetDrive.h"
#include "include/AssertReport.h"
#include "pack/J2Manager.h"
#include "include/SystemState.h"
#include "system/SystemPolicy.h"
#include "util/Assert.h"
#include "util/IOTracker.h"
#include "zone/RegionManager.h"
#include "zone/ZoneManager.h"

using namespace dis;

namespace {

// One past the highest logical disk number, so it can stand for no logical disk in m_resync and in
// hotRemove without colliding with a real one.
constexpr uint16_t kNoLd = DiskPackManager::MaxLogicalDisks;
constexpr uint32_t kExpungeDelaySeconds = 60;
// A hot operation that takes longer than this is reported.
constexpr uint32_t kHotPlugReportUs = 30u * 1000 * 1000;

// Lets callers skip building trace text that would be thrown away; both the global switch and the
// stream's own setting must be on.
bool tracing(const Trace& t) { return Trace::IsEnabled() && t.IsTracing(); }

// Used for message text only. Values outside the three listed cases come out as POWER_CYCLE;
// hotPlug's default case posts the number of an op it does not know.
const char* opName(int op)
{
    switch (op) {
    case DiskPackManager::ADD: return "ADD";
    case DiskPackManager::REMOVE: return "REMOVE";
    case DiskPackManager::EXPUNGE: return "EXPUNGE";
    default: return "POWER_CYCLE";
    }
}

// A null identifier gives an empty text, so the result of GetDiskWWN can be passed in without a
// test.
std::string wwnText(const DiskIdentifier* id)
{
    std::ostringstream os;
    if (id)
        os << *id;
    return os.str();
}

// Parks the calling task after it asked for the reboot (which should not return).
[[noreturn]] void suspendSelf()
{
    for (;;) {
        taskSuspend(0);
        taskDelay(sysClkRateGet());
    }
}

// The caller owns the result until an event is accepted for it; doDpmEvent deletes it after the
// expunge has run. A null reason becomes an empty text.
DiskPackManager::ExpungeParams* makeRequest(uint16_t ld, uint16_t slot, const char* reason)
{
    auto* r = new DiskPackManager::ExpungeParams;
    r->logicalDisk = ld;
    r->slot = slot;
    // Pads with NULs; a text of 32 characters or more fills the field without one.
    std::strncpy(r->reason, reason ? reason : "", sizeof r->reason);
    return r;
}

// Reads a field that may have no terminating NUL: strnlen stops at the field size, so a
// 32-character reason in a 32-byte field yields all 32 characters and nothing beyond.
std::string reasonText(const char* field, size_t bytes) { return std::string(field, strnlen(field, bytes)); }

} // namespace

// ---------------------------------------------------------------------------
// hotPlug

void DiskPackManager::hotPlug(uint16_t slot, hotOperation op)
{
    {
        // The entry is made before the hotPlugAllowed test, so the history also holds operations
        // that were turned away. The lock ends with this block and is not held during the
        // operation, which can wait for a long time.
        std::lock_guard<std::mutex> hold(m_historyLock);
        m_hotPlugHistory.emplace_back(slot, op);
    }
    // The measured time includes the waits for a pack load and for lDPMhotPlug, not just the work
    // on the disk.
    PerfSamplerLimitForced timer(&m_timing[HotPlugTiming], "DPM::hotPlug", kHotPlugReportUs);
    {
        std::ostringstream m;
        m << "DPM::hotPlug: SlotNumber = " << slot << ", op = " << opName(op);
        DIS::post(m.str());
    }
    if (!SystemState::GetInstance()->hotPlugAllowed()) {
        DIS::post("DPM::hotPlug: SM says no hotplugs allowed!");
        return;
    }
    // Set when the membership change calls for a repair check. The check runs after the switch,
    // when hotAdd or hotRemove has returned and so released lDPMhotPlug.
    bool repair = false;
    switch (op) {
    case ADD:
        repair = hotAdd(slot);
        break;
    case REMOVE:
    case POWER_CYCLE:
        // A load past its commit point already counts the disk as a member.
        while (diskPackLoading && !loadPastCommitPoint)
            taskDelay(1);
        // With no pack loaded and no load under way there is no membership to take the disk from,
        // so the change just triggers another attempt to find a pack.
        if (!diskPackLoaded && !diskPackLoading) {
            doColdStart(false);
            return;
        }
        repair = hotRemove(slot, op);
        break;
    case EXPUNGE:
        // An expunge does not wait for a load as a removal does; it is asked for by
        // expungeLogicalDisk, which has already found the member in the record.
        repair = hotRemove(slot, op);
        break;
    default: {
        std::ostringstream m;
        m << "DPM::hotPlug: Unknown hot operation = " << int(op);
        DIS::post(m.str());
        repair = true;
        break;
    }
    }
    if (repair)
        checkDisRepair();
    if (tracing(dpmTraceVrbl))
        dpmTraceVrbl << "<<<< DPM::hotPlug: " << std::endl;
}

// Returns true when the caller should run the repair check. The paths that refuse a bad or
// expunged disk run the check themselves and return false, so it is not run twice.
bool DiskPackManager::hotAdd(uint16_t slot)
{
    DiskManager* dm = DiskManager::GetInstance();
    if (dm->GetDiskWWNMap().count(slot) == 0) {
        DIS::post("DPM::hotPlug: NO DISK in slot " + std::to_string(slot) + "during ADD");
        return false;
    }
    // Stricter than the wait for a removal: an add waits until the load has ended altogether, even
    // past its commit point.
    while (diskPackLoading)
        taskDelay(1);
    if (!diskPackLoaded) {
        // The new disk may complete a pack or start one.
        doColdStart(false);
        return false;
    }

    // Adds and removals exclude each other through this lock for their whole length. It is taken
    // before globalDISLock here and in hotRemove; keep that order, or two tasks can block each
    // other.
    LockObject::ExclusiveLockInstance plug(&lDPMhotPlug);
    {
        // A repeated ADD for a slot that already has a member ends here and changes nothing. The
        // hold is dropped before the disk is read.
        ExtendingLockObject::SharedLockInstance hold(&diskInfo.globalDISLock);
        if (const DIS::LogicalDiskContainer* c = diskInfo.containerInSlot(slot)) {
            DIS::post("DPM::hotPlug: LD #" + std::to_string(c->ldNum()) + " is ALREADY in slot " +
                      std::to_string(slot));
            return false;
        }
    }
    // Whatever the tracker holds for this slot belongs to the disk that was there before, so it is
    // cleared before the new disk's record is looked at.
    if (DiskLBAMetaDataTracker* cache = SystemState::GetInstance()->pDiskLBAMetaDataTracker)
        cache->ClearSet(slot);
    DIS::LogicalDiskContainer* c = nullptr;
    DIS* found = discoverDis(slot, c);
    // Exactly one delete is right: with a record found the container hangs in it and goes with it,
    // otherwise the container stands alone. Valid only until the container is detached from the
    // record further down.
    auto discard = [&] {
        if (found)
            delete found;   // owns the container
        else
            delete c;
    };

    // The comparison with the full mask means every range must be bad. A disk with at least one
    // good range is let through.
    if ((c->flags() & DIS_RANGE_BAD_MASK) == DIS_RANGE_BAD_MASK) {
        DIS::post(std::string("DPM::hotPlug: ") + "all DIS ranges on disk in slot " + std::to_string(slot) +
                  " are bad, refusing!");
        SystemPolicy::GetInstance()->DiskFail(slot);
        discard();
        checkDisRepair();
        return false;
    }
    // The expunge mark was written to the disk by expungeLogicalDisk, which is how a disk that was
    // thrown out is recognised when it is plugged in again. Without a record there is no mark to
    // go by.
    if (found && c->hasFlags(DIS_EXPUNGED)) {
        DIS::post("DPM::hotPlug: Refusing EXPUNGED slot " + std::to_string(slot) + " [" + c->expungeReason() + "] " +
                  "WWN=>" + wwnText(dm->GetDiskWWN(slot)));
        SystemPolicy::GetInstance()->DiskFail(slot);
        ErrorPolicy::GetInstance()->blockError(ErrorPolicy::SLOT_EXPUNGE_COMPLETE, StatusCode::Success, slot, 0, 0, 0,
                                               false);
        discard();
        checkDisRepair();
        return false;
    }

    // The disk joins as a new logical disk, whatever pack its record was of.
    const DiskPackId foundPack = found ? found->globalDis.packId : DiskPackId();
    // The container has to outlive the record it came in. Its entry is cleared first because
    // deleting the record also deletes the containers still in it, which would leave c dangling.
    // The pack ID was copied above for the same reason.
    if (found) {
        for (DIS::LogicalDiskContainer*& entry : found->logicalDisk)
            if (entry == c)
                entry = nullptr;
        delete found;
        found = nullptr;
    }
    const DiskIdentifier* id = dm->GetDiskWWN(slot);
    // A fast resync needs both the same disk and the same pack ID. The identifier alone is not
    // enough, since a disk used in another pack in the meantime no longer holds the contents it
    // left with.
    if (id && *id == m_resync.lastRemovedWWN) {
        if (foundPack == diskInfo.globalDis.packId) {
            c->fastResync = true;
        } else {
            std::ostringstream m;
            m << "DPM: " << "LD " << m_resync.lastRemovedLd << " was last disk removed but has been used elsewhere and "
              << "now has pack ID " << foundPack;
            DIS::post(m.str());
        }
    }

    StatusCode added;
    {
        // The record is changed under the exclusive hold, which ends before updateDis writes it
        // out. DIS_UPDATE_GLOBAL is set before the add, so the flag stands even when the add
        // fails.
        ExtendingLockObject::ExclusiveLockInstance hold(&diskInfo.globalDISLock);
        diskInfo.flags |= DIS_UPDATE_GLOBAL;
        added = diskInfo.addLogicalDisk(c);
        if (c->hasFlags(DIS_NEEDS_REPAIR))
            diskInfo.flags |= DIS_NEEDS_REPAIR;
    }
    updateDis(nullptr, true);   // left to the repair when it fails

    // A failed add leaves the container with this method, hence the delete; after a successful one
    // it belongs to diskInfo and must not be deleted here. The result is true because the global
    // record was flagged for update in either case.
    if (added != StatusCode::Success) {
        delete c;
        SystemPolicy::GetInstance()->DiskFail(slot);
        return true;
    }
    const uint16_t ld = c->ldNum();
    // The policy remembers disks it expunged even when their record did not
    // say so (the mark could not be written, or the record was replaced).
    if (ErrorPolicy::GetInstance()->isDiskExpunged(slot)) {
        if (tracing(dpmTraceInfo))
            dpmTraceInfo << "DPM::hotPlug: EPM forces add refusal" << std::endl;
        // This only queues a request. The expunge itself ends in hotRemove, which needs the
        // lDPMhotPlug held here, so it can go ahead once this method has returned. AddDisk is
        // skipped, so SystemState is not told of a disk that is about to leave.
        expungeLogicalDisk(ld, "DPM: EPM EXPUNGE");
        return true;
    }
    // The returning disk may get another number than it had, so both are kept: lastRemovedLd for
    // the old one and newLd for the one just given.
    if (c->fastResync) {
        {
            ExtendingLockObject::ExclusiveLockInstance hold(&diskInfo.globalDISLock);
            m_resync.newLd = ld;
            m_resync.available = true;
        }
        DIS::post("DPM: LD " + std::to_string(ld) + " identified as a candidate for fast resync");
    }
    // A disk other than the last removed one has joined, so the removed one is forgotten. For
    // example, LD 3 is removed and a strange disk is added: available is still false from
    // hotRemove, lastRemovedLd goes from 3 to kNoLd, and the old disk no longer qualifies if it
    // comes back later.
    if (!m_resync.available) {
        if (m_resync.lastRemovedLd != kNoLd) {
            std::ostringstream m;
            m << "DPM: Clearing down LD #" << m_resync.lastRemovedLd << " [" << m_resync.lastRemovedWWN << "]"
              << " as fast sync disk";
            DIS::post(m.str());
        }
        ExtendingLockObject::ExclusiveLockInstance hold(&diskInfo.globalDISLock);
        m_resync.lastRemovedWWN.Reset();
        m_resync.lastRemovedLd = kNoLd;
        m_resync.newLd = kNoLd;
    }
    // Told last, when the record, its write and the resync data are settled, and with lDPMhotPlug
    // still held so that no removal can overtake it.
    SystemState::GetInstance()->AddDisk(ld, slot);
    return true;
}

// Returns true when a member was taken out and the caller should run the repair check. Serves
// REMOVE, POWER_CYCLE and EXPUNGE, which differ only in the slot power cycle, the message text and
// the final call to SystemState.
bool DiskPackManager::hotRemove(uint16_t slot, hotOperation op)
{
    DiskManager* dm = DiskManager::GetInstance();
    LockObject::ExclusiveLockInstance plug(&lDPMhotPlug);
    uint16_t ld = kNoLd;
    bool critical = false;
    bool member = false;
    {
        // A shared hold is enough for the lookup. The results are copied into locals, because the
        // hold must end before the calls to the policy manager and SystemState below.
        ExtendingLockObject::SharedLockInstance hold(&diskInfo.globalDISLock);
        member = getLdNumNoLock(slot, ld) == StatusCode::Success;
        if (member) {
            DIS::post("DPM::hotplug: LD #" + std::to_string(ld) + " matches disk in slot " + std::to_string(slot) +
                      " WWN=>" + wwnText(dm->GetDiskWWN(slot)));
            // The shift binds tighter than the mask: with a map of 0x14 and LD 2, 0x14 >> 2 is 5,
            // and 5 & 1 is 1, so LD 2 is critical.
            critical = (m_criticalDiskBitmap.load() >> ld & 1) != 0;
        }
    }
    if (!member) {
        DIS::post(std::string("DPM::hotplug: ") + "disk REMOVED from slot " + std::to_string(slot) +
                  " has no associated LD, probably expunged");
        // Only once the hold has ended: the policy manager reads the pack
        // under its own lock, and that read queues behind any writer waiting
        // for this hold.
        SystemPolicy::GetInstance()->RemoveDisk(slot);
        return false;
    }
    const std::string head = std::string("DPM::hotplug: ") + "DISK REMOVED FROM SLOT " + std::to_string(slot) +
                             " LD #" + std::to_string(ld);
    if (critical) {
        const std::string text = head + " WAS CRITICAL, isCritical = " + "TRUE" + " REBOOTING";
        DIS::post(text);
        dpmTraceInfo << text << std::endl;
        SystemState::GetInstance()->nonViableDiskPack("DPM");
    }
    if (tracing(dpmTraceVrbl))
        dpmTraceVrbl << head << " WAS NOT CRITICAL." << std::endl;
    {
        // The lookup hold has ended, and deleteLogicalDisk does not take lDPMhotPlug, so the
        // member may be gone by now. That is why removeDiskInSlot is checked again here.
        ExtendingLockObject::ExclusiveLockInstance hold(&diskInfo.globalDISLock);
        diskInfo.flags |= DIS_UPDATE_GLOBAL;
        if (diskInfo.removeDiskInSlot(slot) != StatusCode::Success) {
            const char* what = op == REMOVE ? "REMOVE" : op == POWER_CYCLE ? "POWER CYCLE" : "EXPUNGE";
            DIS::post("DPM::hotplug: NO DISK IN SLOT " + std::to_string(slot) + " during " + what);
            return false;
        }
        // Replaces what was remembered of an earlier removal; just one disk is a candidate at a
        // time. hotAdd compares a new disk with this identifier and sets available again on a
        // match. The identifier is copied, not pointed to, as it has to last beyond the disk's
        // stay in the slot.
        m_resync.available = false;
        if (const DiskIdentifier* id = dm->GetDiskWWN(slot))
            m_resync.lastRemovedWWN = *id;
        else
            m_resync.lastRemovedWWN.Reset();
        m_resync.lastRemovedLd = ld;
        const DiskObject* disk = dm->GetDiskObject(slot);
        m_resync.lastFlushTime = disk ? disk->LastFlushTime() : 0;
    }
    {
        // The critical map is worked out anew from the reduced membership before the record is
        // written. globalDISLock is not held here, since updateCriticalDiskMap takes it itself.
        IOTracker t(IOTracker::RW);
        updateCriticalDiskMap(t);
        if (op == POWER_CYCLE)
            dm->SlotPowerCycleAsync(slot);
        // A failed write is only posted. The member is already out of the record in memory, and
        // the true returned below leads hotPlug to the repair check.
        if (diskInfo.updateDis(nullptr, t, true) != StatusCode::Success)
            DIS::post("DPM::hotplug: Error during DIS update");
        t.commit();
    }
    RegionManager::GetInstance()->RemoveDisk(ld);
    if (op == EXPUNGE)
        SystemState::GetInstance()->ExpungeDisk(ld, slot);
    else
        SystemState::GetInstance()->RemoveDisk(ld, slot);
    return true;
}

// ---------------------------------------------------------------------------
// Critical disks and deletion

void DiskPackManager::updateCriticalDiskMap(IOTracker& iot)
{
    std::vector<uint16_t> members;
    // The total list is used, not the available one, so that members without a disk are asked
    // about too; a missing critical disk could not be noticed otherwise.
    getTotalDiskList(members, iot);
    ZoneManager* zm = ZoneManager::GetInstance();
    uint32_t bitmap = 0;
    for (uint16_t ld : members) {
        if (!zm->IsCriticalDisk(ld, false, iot))
            continue;
        bitmap |= uint32_t(1) << ld;
        if (tracing(dpmTraceVrbl))
            dpmTraceVrbl << "DPM::updateCriticalDiskMap: " << " LD #" << ld << " CRITICAL" << std::endl;
        uint16_t slot = 0;
        if (getSlotNum(ld, slot, iot) == StatusCode::DiskNotPresent) {
            const std::string text = "DPM::updateCriticalDiskMap: LD #" + std::to_string(ld) +
                                     " is CRITICAL and missing, REBOOTING";
            DIS::post(text);
            dpmTraceInfo << text << std::endl;
            SystemState::GetInstance()->nonViableDiskPack("DPM update crit");
            suspendSelf();
        }
    }
    uint32_t old;
    {
        // The hold is shared, so it keeps out changes of the membership but not other readers. The
        // exchange is what makes replacing the map and fetching the old value one step.
        ExtendingLockObject::SharedLockInstance hold(&diskInfo.globalDISLock, iot);
        old = m_criticalDiskBitmap.exchange(bitmap);
    }
    if (old == bitmap)
        return;
    if (tracing(dpmTraceVrbl))
        dpmTraceVrbl << "DPM::updateCriticalDiskMap: " << "Critical disk map has changed, new = 0x" << std::hex
                     << bitmap << std::dec << std::endl;
    // Turns the map by logical disk into one by slot. With LD 2 in slot 0 and LD 5 in slot 3, a
    // bitmap of 0x24 becomes slots 0x9. A member whose slot cannot be found is left out.
    uint32_t slots = 0;
    for (uint16_t ld = 0; ld < MaxLogicalDisks; ++ld) {
        uint16_t slot = 0;
        if ((bitmap >> ld & 1) == 0 || getSlotNum(ld, slot, iot) != StatusCode::Success)
            continue;
        slots |= uint32_t(1) << slot;
        if (tracing(dpmTraceVrbl))
            dpmTraceVrbl << "LD #" << ld << " in slot " << slot << " is critical" << std::endl;
    }
    if (tracing(dpmTraceVrbl))
        dpmTraceVrbl << "telling J2 that slots 0x" << std::hex << slots << std::dec << " are critical" << std::endl;
    J2Manager::GetInstance()->updateCriticalDiskMap(slots);
}

// Takes the member out of the pack for good. hotRemove leaves a missing member behind, whereas
// here the membership bit goes as well, so the number no longer shows up in the disk lists.
StatusCode DiskPackManager::deleteLogicalDisk(uint16_t ld, IOTracker& iot)
{
    StatusCode rc = StatusCode::Success;
    if (apiErrorFires(DeleteLogicalDiskDNP, StatusCode::DiskNotPresent, rc))
        return rc;
    // Must come before the exclusive hold, as it takes globalDISLock itself.
    updateCriticalDiskMap(iot);
    {
        ExtendingLockObject::ExtendingExclusiveLockInstance hold(&diskInfo.globalDISLock, iot);
        // The range test comes first because a shift by the width of the map or more is undefined.
        if (ld >= MaxLogicalDisks || (diskInfo.globalDis.logicalDisks >> ld & 1) == 0) {
            DIS::post("DiskPackManager::deleteLogicalDisk: UNKNOWN LOGICAL DISK");
            return StatusCode::DiskNotPresent;
        }
        const uint32_t bit = uint32_t(1) << ld;
        // Both bits and the container go under one hold, since a membership bit without a
        // container reads as a missing member. The container may already be null for such a
        // member, and deleting null does nothing.
        diskInfo.globalDis.logicalDisks &= ~bit;
        diskInfo.globalDis.criticalDisks &= ~bit;
        delete diskInfo.logicalDisk[ld];
        diskInfo.logicalDisk[ld] = nullptr;
        DIS::post("DPM::deleteLogicalDisk: LD #" + std::to_string(ld) + " REMOVED from disk pack");
        diskInfo.flags |= DIS_UPDATE_GLOBAL;
    }
    // Written after the hold has ended. The status is that of the write; the removal in memory
    // stands even if the write fails.
    return diskInfo.updateDis(nullptr, iot, true);
}

// ---------------------------------------------------------------------------
// Expunge requests

void DiskPackManager::repostHeldExpunges()
{
    std::lock_guard<std::mutex> hold(m_heldLock);
    size_t sent = 0;
    while (sent < m_heldExpunges.size() &&
           EventManager::GetInstance()->NewEvent(m_heldExpunges[sent].first, true,
                                                 static_cast<void*>(m_heldExpunges[sent].second)) != 0)
        ++sent;
    m_heldExpunges.erase(m_heldExpunges.begin(), m_heldExpunges.begin() + static_cast<std::ptrdiff_t>(sent));
}

// Takes over the request: it passes to the queue or into the held list, so callers must not touch
// it afterwards.
void DiskPackManager::postExpunge(EVENT_TYPE type, ExpungeParams* request)
{
    // Called before the lock is taken, because it locks m_heldLock itself and a std::mutex cannot
    // be locked twice by one task. Another task may add a held request in between, which is why
    // the list is tested again under the lock.
    repostHeldExpunges();
    std::lock_guard<std::mutex> hold(m_heldLock);
    // Behind the ones still held, so that requests keep their order.
    if (m_heldExpunges.empty() && EventManager::GetInstance()->NewEvent(type, true, static_cast<void*>(request)) != 0)
        return;
    m_heldExpunges.emplace_back(type, request);
    // The request can still be read here, as it cannot be sent and then deleted by an event thread
    // while m_heldLock is held.
    if (tracing(dpmTraceWarn))
        dpmTraceWarn << "DPM: expunge request for slot " << request->slot << " LD #" << request->logicalDisk
                     << " held, the event queue is full" << std::endl;
}

size_t DiskPackManager::heldExpungeRequests()
{
    std::lock_guard<std::mutex> hold(m_heldLock);
    return m_heldExpunges.size();
}

// Success means that the request was queued or held, not that the disk was expunged; that is
// decided later on an event thread. The logical disk in the request is a placeholder that the
// event side fills in from the slot.
StatusCode DiskPackManager::expungePhysicalDisk(uint16_t slot, const char* reason)
{
    const uint16_t dn = slot;
    OVU_ASSERT_OP(dn, <, 5);
    {
        std::lock_guard<std::mutex> hold(m_historyLock);
        m_expungeRequests.emplace_back(slot, reason ? reason : "");
    }
    postExpunge(ePhyExpung, makeRequest(0, slot, reason));
    return StatusCode::Success;
}

// Only queues the request, like the physical form. The slot of 0 is a placeholder; the event side
// takes the slot from the container.
StatusCode DiskPackManager::expungeLogicalDisk(uint16_t ld, const char* reason)
{
    const uint16_t ldNum = ld;
    OVU_ASSERT_OP(ldNum, <, 24);
    postExpunge(eLogExpung, makeRequest(ld, 0, reason));
    return StatusCode::Success;
}

StatusCode DiskPackManager::expungePhysicalDiskWithDelay(uint16_t slot, const char* reason)
{
    {
        // The delay travels on the container, not in the request. It has to be set before the
        // request is posted, or the event thread could run the expunge without waiting.
        ExtendingLockObject::ExclusiveLockInstance hold(&diskInfo.globalDISLock);
        DIS::LogicalDiskContainer* c = diskInfo.containerInSlot(slot);
        if (!c) {
            if (tracing(dpmTraceWarn))
                dpmTraceWarn << "DiskPackManager::expungePhysicalDiskWithDelay: " << "slot " << slot
                             << " contains no valid logical disk" << std::endl;
            return StatusCode::DiskNotPresent;
        }
        c->delayedExpunge = true;
    }
    postExpunge(ePhyExpung, makeRequest(0, slot, reason));
    return StatusCode::Success;
}

// Runs on the event thread: finds the member in the slot and hands over to the logical form. The
// request stays the property of doDpmEvent.
StatusCode DiskPackManager::expungePhysicalDisk(ExpungeParams* request)
{
    const uint16_t dn = request->slot;
    OVU_ASSERT_OP(dn, <, 5);
    auto noMember = [](uint16_t slot) {
        if (tracing(dpmTraceWarn))
            dpmTraceWarn << "DiskPackManager::expungePhysicalDisk: " << "slot " << slot
                         << " contains no valid logical disk" << std::endl;
        return StatusCode::DiskNotPresent;
    };
    // The member bound to the slot into the request; false without one.
    auto bind = [&](uint16_t slot, bool& delayed) {
        // The hold ends with each call, so nothing is locked during the long wait below. Both
        // values are copied out because the container may be gone by the time they are used.
        ExtendingLockObject::SharedLockInstance hold(&diskInfo.globalDISLock);
        const DIS::LogicalDiskContainer* c = diskInfo.containerInSlot(slot);
        if (!c)
            return false;
        request->logicalDisk = c->ldNum();
        delayed = c->delayedExpunge;
        return true;
    };
    bool delayed = false;
    if (!bind(dn, delayed))
        return noMember(dn);
    if (delayed) {
        DiskManager* dm = DiskManager::GetInstance();
        DiskIdentifier id;
        id.Reset();
        // The identifier is copied before the wait, since the disk may move to another slot or
        // leave in that time. It, and not the slot, says which disk is to be expunged.
        if (const DiskIdentifier* held = dm->GetDiskWWN(dn))
            id = *held;
        // Blocks this event thread for the whole delay. The seconds are turned into clock ticks:
        // at 100 ticks a second, 60 seconds are 6000 ticks.
        taskDelay(int(kExpungeDelaySeconds) * sysClkRateGet());
        // NumSlots is no valid slot and marks that nothing was found; the test against it in the
        // loop keeps the first match.
        uint16_t found = DiskManager::NumSlots;
        for (const auto& [slot, wwn] : dm->GetDiskWWNMap())
            if (wwn && *wwn == id && found == DiskManager::NumSlots)
                found = slot;
        if (found == DiskManager::NumSlots) {
            dpmTraceError << "DiskPackManager::expungePhysicalDisk: " << "Can't find " << id
                          << " after delay, aborting expunge" << std::endl;
            return StatusCode::DiskNotPresent;
        }
        if (tracing(dpmTraceVrbl))
            dpmTraceVrbl << "DiskPackManager::expungePhysicalDisk: " << "found in slot " << found
                         << " after delay, looking for LD again" << std::endl;
        request->slot = found;
        // The member is looked up again, because the disk may have been added under a new number
        // during the wait. The delayed flag read here is not tested, so there is only one wait.
        if (!bind(found, delayed))
            return noMember(found);
    }
    const StatusCode rc = expungeLogicalDisk(request);
    if (tracing(dpmTraceVrbl))
        dpmTraceVrbl << "<<<< DiskPackManager::expungePhysicalDisk: " << "dn #" << dn << ", status = " << rc
                     << std::endl;
    return rc;
}

// Does the expunge: marks the disk, then takes it out through hotPlug. It works from the logical
// disk number and the reason; the slot in the request is not used.
StatusCode DiskPackManager::expungeLogicalDisk(ExpungeParams* request)
{
    const uint16_t ldNum = request->logicalDisk;
    OVU_ASSERT_OP(ldNum, <, 24);
    const uint16_t ld = ldNum;
    IOTracker t(IOTracker::RW);
    // Asked before anything is changed, so a declined expunge leaves disk and pack as they were.
    if (ZoneManager::GetInstance()->IsCriticalDisk(ld, true, t)) {
        if (tracing(dpmTraceWarn))
            dpmTraceWarn << "DiskPackManager::expungeLogicalDisk: expunge DECLINED because ZM indicates LD# " << ld
                         << " is CRITICAL" << std::endl;
        t.commit();
        return StatusCode::ExpungeDeclined;
    }
    uint16_t slot = 0;
    {
        ExtendingLockObject::ExtendingExclusiveLockInstance hold(&diskInfo.globalDISLock, t);
        // A null container also covers a repeated request: the first one emptied the entry, so the
        // second ends with DiskNotPresent. The range test must precede the index.
        DIS::LogicalDiskContainer* c = ld < MaxLogicalDisks ? diskInfo.logicalDisk[ld] : nullptr;
        if (!c) {
            if (tracing(dpmTraceWarn))
                dpmTraceWarn << "DiskPackManager::expungeLogicalDisk: " << "LD #" << ld
                             << " is no longer in the disk pack" << std::endl;
            t.commit();
            return StatusCode::DiskNotPresent;
        }
        // Copied out because the container must not be used once the hold has ended.
        slot = c->slot;
        // The mark and the reason are written to the disk itself, so hotAdd can refuse it and show
        // the reason if it is plugged in again.
        c->setFlags(DIS_EXPUNGED);
        // As the request holds it: 32 characters fill the field without a NUL.
        c->setExpungeReason(reasonText(request->reason, sizeof request->reason).c_str());
        DIS::post("DPM: Expunging LD #" + std::to_string(ld) + " in slot " + std::to_string(slot) + " [" +
                  reasonText(request->reason, sizeof request->reason) + "]");
        constexpr unsigned long kExpungeErrorPoint = 1;
        if (kExpungeErrorPoint < mErrorInjection.ioPointCount())
            mErrorInjection.ioErrorInject(kExpungeErrorPoint, t);
        // A disk whose DIS cannot be written is taken out all the same.
        diskInfo.updateSingleDis(c, t, true);
    }
    // The tracker is committed and the hold released before hotPlug, which takes lDPMhotPlug and
    // then globalDISLock. Keeping the hold would reverse that lock order.
    t.commit();
    ErrorPolicy::GetInstance()->blockError(ErrorPolicy::SLOT_EXPUNGE, StatusCode::Success, slot, 0, 0, 0, false);
    DiskManager::GetInstance()->Flush(slot);
    hotPlug(slot, EXPUNGE);
    if (tracing(dpmTraceVrbl))
        dpmTraceVrbl << "<<<< DiskPackManager::expungeLogicalDisk: " << "LD #" << ld << ", status = "
                     << StatusCode(StatusCode::Success) << std::endl;
    return StatusCode::Success;
}

// ---------------------------------------------------------------------------
// Events

void DiskPackManager::doDpmEvent(EVENT_TYPE type, void* object, unsigned long datum, void* datumAsPointer)
{
    DiskPackManager* dpm = static_cast<DiskPackManager*>(object);
    switch (type) {
    case ePhyExpung:
    case eLogExpung: {
        auto* request = static_cast<ExpungeParams*>(datumAsPointer);
        if (request) {
            if (type == ePhyExpung)
                dpm->expungePhysicalDisk(request);
            else
                dpm->expungeLogicalDisk(request);
            delete request;
        }
        // The queue has room again for a request held back.
        dpm->repostHeldExpunges();
        break;
    }
    case eDISRepair:
        disRepairEvent(type, object, datum, datumAsPointer);
        break;
    case eQAInsertD:
    case eQARemoveD: {
        // The slot is in the low 16 bits of the datum: 0x00030002 gives slot 2.
        const uint16_t slot = static_cast<uint16_t>(datum & 0xFFFF);
        const DiskObject* disk = DiskManager::GetInstance()->GetDiskObject(slot);
        const bool on = type == eQAInsertD;
        // Without a disk object there is no slot to switch, and the -1 is traced like a failed
        // power command.
        const int rc = disk ? SlotPowerSwitch(disk->GetSlot(), on ? 1 : 0) : -1;
        if (tracing(dpmTraceVrbl)) {
            if (rc != 0)
                dpmTraceVrbl << (on ? "PowerUpDrive: Power-up command Failed with Error"
                                    : "PowerDownDrive: Power-down command Failed with Error")
                             << std::endl;
            else
                dpmTraceVrbl << (on ? "QA_INSERT_DRIVE Event Occurred" : "QA_REMOVE_DRIVE Event Occurred")
                             << std::endl;
        }
        break;
    }
    default:
        reportUnaryAssertion(ovuSourceFile(__FILE__), __LINE__, __func__,
                             "event == PHYS_DISK_EXPUNGE_EVENT || event == DIS_REPAIR_NEEDED_EVENT || event == "
                             "LOG_DISK_EXPUNGE_EVENT || event == QA_INSERT_DRIVE || event == QA_REMOVE_DRIVE");
        break;
    }
}
