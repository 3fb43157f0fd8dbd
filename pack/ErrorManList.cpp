// The saved error list of the disk error policy (zone-0 record 8), the cut of
// the tracker list, the policy's dump and its diagnostics handler.

#include "pack/ErrorMan.h"

#include <algorithm>
#include <cstring>
#include <ostream>

#include "disk/DiskManager.h"
#include "pack/ErrorListFormat.h"
#include "pack/ErrorManInternal.h"
#include "pack/Zone0InfoTable.h"
#include "pack/ZoneMetaDataTracker.h"
#include "include/SystemState.h"
#include "util/IOTracker.h"
#include "util/DiagnosticHandler.h"
#include "util/Statistics.h"
#include "util/Trace.h"

namespace {

// Keeps the disk error policy's per-disk counters in a zone-0 record and prints them for
// diagnostics. Loading checks the table entry, the marker and the count before it turns saved
// entries into trackers; saving goes the other way and first makes or remakes the entry when
// needed. Both pass the record through the member buffer m_scratch, and the tracker list is walked
// and changed under lEPMLock. A list longer than MaxSavedTrackers is cut before it is saved, in
// favour of disks that are present.
void ErrorPolicyDiags(std::ostream& os)
{
    os << "These are the diags for the Error Policy Manager" << std::endl << std::endl;
    // The last argument is trackedOnly, so this report leaves out the closing list of present
    // disks that have no tracker.
    ErrorPolicy::GetInstance()->Dump(os, true, true);
}

// Constructed during static initialisation, so no explicit registration call is needed. The policy
// instance is fetched only when the handler runs.
DiagnosticHandler ErrorPolicyDiagnosticsHandler(ErrorPolicyDiags, "ErrorPolicy", 100);

} // namespace

// Rebuilds a tracker from a saved entry. The caller supplies the slot because the disk may sit
// elsewhere than at the time of the save. The state behind the rates (shortTimeouts, windowStart,
// recentRegions) is not in this list, so the rates do not carry on from the saved record.
ErrorTracker::ErrorTracker(const epmlist::Entry& e, uint16_t s, const ErrorLimit& l)
    : diskId(e.diskId),
      blockErrors(e.blockErrors),
      fullTimeouts(e.fullTimeouts),
      shortTimeoutsTotal(e.shortTimeoutsTotal),
      recoveredTimeouts(e.recoveredTimeouts),
      startFailures(e.startFailures),
      blockDuplicates(e.blockDuplicates),
      lastFullTimeout(e.lastFullTimeout),
      lastStartFailure(e.lastStartFailure),
      flags(e.flags),
      slot(s),
      limits(l)
{
}

// Counterpart of the constructor above: a counter added to one must be added to the other and to
// epmlist::Entry, or it is lost over a save and load. The slot is left out because loading looks
// it up again.
void ErrorTracker::saveMetaData(epmlist::Entry& e) const
{
    e.diskId = diskId;
    e.blockErrors = blockErrors;
    e.shortTimeoutsTotal = shortTimeoutsTotal;
    e.blockDuplicates = blockDuplicates;
    e.recoveredTimeouts = recoveredTimeouts;
    e.fullTimeouts = fullTimeouts;
    e.lastFullTimeout = lastFullTimeout;
    e.startFailures = startFailures;
    e.lastStartFailure = lastStartFailure;
    e.flags = flags;
}

namespace {

// The callers test this before version and length, which say nothing about our record when the
// entry belongs to another owner.
bool ourSignature(const Zone0InfoTable::Zone0Entry* e)
{
    return std::memcmp(e->userSignature, epmlist::Signature, sizeof(epmlist::Signature)) == 0;
}

} // namespace

// Success also covers having nothing usable to load: a foreign or short entry, an unknown marker
// or an excessive count leaves the trackers as they were. Only a missing cache or a failed read
// gives an error.
StatusCode ErrorPolicy::loadErrorList()
{
    epTraceVrmbFlow << ">>>> EPM::loadErrorList" << std::endl;
    const Zone0InfoTable::Zone0Entry* entry = Zone0InfoTable::GetInstance()->GetEntry(epmlist::RecordId);
    // An entry too short for the record would make us read what another owner keeps.
    if (!ourSignature(entry) || entry->version != epmlist::Version || entry->length < epmlist::RecordBytes) {
        epTraceVrmbFlow << "EPM::loadErrorList: " << "no zone0 user data" << std::endl;
        return StatusCode::Success;
    }
    ZoneMetaDataTracker* cache = SystemState::GetInstance()->pZoneMetaDataTracker;
    if (!cache)
        return StatusCode::DiskPackNotLoaded;
    std::memset(m_scratch, 0, sizeof(m_scratch));
    {
        IOTracker iot(IOTracker::READ_ONLY);
        const StatusCode rc =
            cache->ReadThroughCache(m_scratch, epmlist::RecordSectors, entry->zone, entry->startOffset, iot);
        if (rc != StatusCode::Success) {
            epTraceAllError << "EPM::loadErrorList: " << "failed to read from Zone0 " << rc << std::endl;
            return rc;
        }
    }
    const auto* header = reinterpret_cast<const epmlist::Header*>(m_scratch);
    const uint16_t marker = header->marker;
    epTraceVrmbFlow << "EPM::loadErrorList: " << "zone0 sig is 0x" << std::hex << marker << std::dec << std::endl;
    // Records with either marker are read with the same layout. Saving writes only the current
    // marker, so an old record is converted by the next successful save.
    if (marker != epmlist::Marker && marker != epmlist::OldMarker) {
        epTraceVrmbFlow << "EPM::loadErrorList: " << "sig is invalid, expected " << "ed04" << std::endl;
        return StatusCode::Success;
    }
    const uint16_t count = header->count;
    epTraceVrmbFlow << "EPM::loadErrorList: " << "count is " << count << std::endl;
    // More entries than the record holds: the count is damaged, and so may the entries be.
    if (count > epmlist::MaxEntries) {
        epTraceAllError << "EPM::loadErrorList: " << "count " << count << " is more than "
                        << epmlist::MaxEntries << ", nothing loaded" << std::endl;
        return StatusCode::Success;
    }

    const std::map<uint16_t, const DiskIdentifier*> present = DiskManager::GetInstance()->GetDiskWWNMap();
    const auto* entries = reinterpret_cast<const epmlist::Entry*>(m_scratch + sizeof(epmlist::Header));
    for (uint16_t i = 0; i < count; ++i) {
        const epmlist::Entry& saved = entries[i];
        const uint16_t slot = epm::slotOf(present, saved.diskId);
        if (slot != ErrorTracker::NotPresent)
            epTraceVrmbFlow << "EPM::loadErrorList: " << "found WWN " << saved.diskId << " in slot " << slot
                            << std::endl;
        auto et = std::make_unique<ErrorTracker>(saved, slot, limit);
        // An expunge kept in the saved flags is applied again if the disk is present. An absent
        // disk only gets its tracker, which still carries the flag. The call comes before lEPMLock
        // is taken below.
        if (slot != ErrorTracker::NotPresent && et->expunged())
            expungePhysical(slot, "EPM TRACKED EXPUNGE");
        // Held from the lookup to the insertion, so that no other holder of the lock can add a
        // tracker for the same disk in between.
        LockObject::ExclusiveLockInstance hold(&lEPMLock);
        // The disk may already have a tracker, from errors counted before the load or from a
        // second entry in the record. Merging keeps one tracker per disk, and the temporary one is
        // then discarded.
        if (ErrorTracker* known = getErrorTracker(et->diskId, false))
            known->merge(*et);
        else
            m_trackers.push_front(std::move(et));
    }
    epTraceVrmbFlow << "<<<< EPM::loadErrorList" << std::endl;
    return StatusCode::Success;
}

// Needs lEPMLock held exclusively and more than MaxSavedTrackers trackers: with fewer, the
// unsigned surplus would wrap and the tracker of every absent disk would go. Example with a
// surplus of 1 and the list A present, B absent, C present, D absent: A moves to the front, B is
// erased, C moves before A and D stays, leaving C, A, D.
void ErrorPolicy::cutTrackerList(const std::map<uint16_t, const DiskIdentifier*>& present)
{
    size_t surplus = m_trackers.size() - MaxSavedTrackers;
    epTraceAllInfo << "EPM::saveErrorList: " << "dropping " << surplus << " error trackers" << std::endl;
    // The iterators are collected first because the loop reorders the list; stepping on from a
    // node just moved to the front would lead back to nodes already visited. List iterators
    // survive a splice and the erasure of other nodes.
    std::vector<std::list<std::unique_ptr<ErrorTracker>>::iterator> order;
    for (auto it = m_trackers.begin(); it != m_trackers.end(); ++it)
        order.push_back(it);
    for (auto it : order) {
        ErrorTracker& et = **it;
        const uint16_t slot = epm::slotOf(present, et.diskId);
        if (slot != ErrorTracker::NotPresent) {
            epTraceVrmbFlow << "EPM::saveErrorList: " << "found WWN " << et.diskId << " in slot " << slot
                            << std::endl;
            // Relinks the node without copying the tracker, so pointers to it stay valid.
            m_trackers.splice(m_trackers.begin(), m_trackers, it);
        } else if (surplus > 0) {
            m_trackers.erase(it);
            --surplus;
        } else {
            et.slot = ErrorTracker::NotPresent;
        }
    }
}

// Success is also returned, with nothing written, when no pack is loaded or the list is empty. In
// the empty case a record saved earlier stays as it is.
StatusCode ErrorPolicy::saveErrorList()
{
    epTraceVrmbFlow << ">>>> EPM::saveErrorList" << std::endl;
    if (!m_packLoaded) {
        epTraceVrmbFlow << "<<<< EPM::saveErrorList: " << "disk pack not loaded, skipping" << std::endl;
        return StatusCode::Success;
    }
    if (trackerCount() == 0) {
        epTraceAllError << ">>>> EPM::saveErrorList: " << "ErrorTracker list is empty!" << std::endl;
        return StatusCode::Success;
    }
    ZoneMetaDataTracker* cache = SystemState::GetInstance()->pZoneMetaDataTracker;
    if (!cache)
        return StatusCode::DiskPackNotLoaded;

    IOTracker iot(IOTracker::RW);
    Zone0InfoTable& table = *Zone0InfoTable::GetInstance();
    Zone0InfoTable::Zone0Entry* entry = table.GetEntry(epmlist::RecordId);
    if (!ourSignature(entry)) {
        epTraceVrmbFlow << "EPM::saveErrorList: " << "allocting ZONE 0 user structure" << std::endl;
        entry = table.CreateEntry(epmlist::RecordId, epmlist::Version, epmlist::RecordBytes, epmlist::Signature,
                                  iot);
    } else if (entry->version != epmlist::Version || entry->length < epmlist::RecordBytes) {
        // Ours by name but not a record we can write whole into: made afresh
        // rather than written over whatever lies past its end.
        epTraceVrmbFlow << "EPM::saveErrorList: " << "re-allocating ZONE 0 user structure" << std::endl;
        entry = table.RecreateEntry(epmlist::RecordId, epmlist::Version, epmlist::RecordBytes,
                                    epmlist::Signature, iot);
    }

    // Cleared so that the space past the last entry is written as zeros, not as leftovers of an
    // earlier load or save.
    std::memset(m_scratch, 0, sizeof(m_scratch));
    const std::map<uint16_t, const DiskIdentifier*> present = DiskManager::GetInstance()->GetDiskWWNMap();
    uint16_t n = 0;
    {
        // Covers the cut and the copy into m_scratch only. It is released before the cache write,
        // so that other users of the list need not wait for the I/O.
        LockObject::ExclusiveLockInstance hold(&lEPMLock);
        if (m_trackers.size() > MaxSavedTrackers)
            cutTrackerList(present);
        auto* entries = reinterpret_cast<epmlist::Entry*>(m_scratch + sizeof(epmlist::Header));
        for (const auto& et : m_trackers)
            et->saveMetaData(entries[n++]);
        auto* header = reinterpret_cast<epmlist::Header*>(m_scratch);
        header->marker = epmlist::Marker;
        header->count = n;
    }
    epTraceVrmbFlow << "EPM::saveErrorList: " << "saving " << n << " ErrorTrackers" << std::endl;
    const StatusCode rc =
        cache->WriteThroughCache(m_scratch, epmlist::RecordSectors, entry->zone, entry->startOffset, iot);
    if (rc != StatusCode::Success) {
        epTraceAllError << "EPM::saveErrorList: " << "FAILED TO WRITE TO ZONE 0, " << rc << std::endl;
        // After a failed write the table entry is erased, so that it does not go on pointing to a
        // record whose content is in doubt. The commit below runs in both cases, and the write's
        // own status is returned.
        table.EraseEntry(epmlist::RecordId, iot);
    }
    iot.commit();
    epTraceVrmbFlow << "<<<< EPM::saveErrorList: " << rc << std::endl;
    return rc;
}

void ErrorPolicy::Dump(std::ostream& os, bool, bool trackedOnly)
{
    const std::map<uint16_t, const DiskIdentifier*> present = DiskManager::GetInstance()->GetDiskWWNMap();
    // Read once, so that the rates of all trackers refer to the same moment.
    const uint32_t now = epmNow();
    // The output switches between hex and decimal; the caller's format is put back at the end.
    const std::ios::fmtflags saved = os.flags();
    os << std::dec << std::endl
       << "Limits are " << (limit.limitsSet() ? "SET. " : "NOT SET. ") << "Metadata sig is 0x" << std::hex
       << epmlist::Marker << std::dec << std::endl;
    if (limit.limitsSet()) {
        // The periods are widened to 64 bits before the multiplication, since a 32-bit product
        // would overflow for periods above 4294.
        os << "--------------" << std::endl
           << "Block Limit\t\t\t: " << limit.blockLimit << std::endl
           << "Block Rate Limit\t\t: " << limit.blockRateCount << " / "
           << TimeDumper(uint64_t(limit.blockRatePeriod) * 1000000) << std::endl
           << "Short timeout Limit\t\t: " << limit.shortTimeoutCount << " / "
           << TimeDumper(uint64_t(limit.shortTimeoutPeriod) * 1000000) << std::endl;
    }
    os << std::endl
       << "Error counts (historical" << (m_packLoaded ? " " : " NOT ") << "included)" << std::endl
       << std::endl
       << "disk:" << std::endl
       << "-----" << std::endl;

    LockObject::SharedLockInstance hold(&lEPMLock);
    for (const auto& et : m_trackers) {
        os << et->diskId << std::endl << "  => slot\t\t\t: ";
        if (et->slot == ErrorTracker::NotPresent)
            os << "[NOT PHYSICALLY PRESENT]";
        else
            os << et->slot;
        // The block rate is time per region: 4 regions with the last list element 100 seconds old
        // give 25. The short timeout rate is a count per second in whole numbers: 120 in 60
        // seconds give 2, but 30 in 60 seconds give 0. A window opened at this very moment also
        // gives 0, through epm::ratio.
        const uint32_t regions = static_cast<uint32_t>(et->recentRegions.size());
        os << std::endl
           << "  => block\t\t\t: " << et->blockErrors << std::endl
           << "  => block duplicate\t\t: " << et->blockDuplicates << std::endl
           << "  => block rate (sec/b)\t\t: "
           << (regions == 0 ? 0 : epm::ratio(now - et->recentRegions.back().time, regions)) << " (list length = "
           << regions << ")" << std::endl
           << "  => FULL timeout\t\t: " << et->fullTimeouts << std::endl
           << "  => RECOVERED timeout\t\t: " << et->recoveredTimeouts << std::endl
           << "  => DISK START ERROR timeout\t: " << et->startFailures << std::endl
           << "  => SHORT timeout\t\t: " << et->shortTimeouts << std::endl
           << "  => SHORT timeout rate\t\t: "
           << (et->shortTimeouts == 0 || et->windowStart == 0 ? 0 : epm::ratio(et->shortTimeouts, now - et->windowStart))
           << "/s" << std::endl
           << "  => SHORT timeout total\t: " << et->shortTimeoutsTotal << std::endl
           << "  => flags\t\t\t: " << et->flags << std::endl;
    }
    if (!trackedOnly) {
        os << std::endl;
        bool first = true;
        for (const auto& [slot, id] : present) {
            // The shared lock is still held, so this lookup sees the same list as the one printed
            // above.
            if (!id || getErrorTracker(*id, false))
                continue;
            // The heading waits for the first untracked disk, so it does not appear when there is
            // none.
            if (first)
                os << "nothing tracked on:" << std::endl << "-------------------" << std::endl;
            first = false;
            os << slot << " => " << *id << std::endl;
        }
    }
    os << std::endl;
    os.flags(saved);
}
