// Keeping the three zone table copies safe while disks come and go, and the
// two pack-wide option bits the headers carry. The copying itself is
// RepairZoneTable's; here is decided when it runs and for which copy, and the
// old region is given back.

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "include/AssertReport.h"
#include "pack/DiskPackManager.h"
#include "pack/EventLogManager.h"
#include "include/SystemState.h"
#include "util/ConsoleCommand.h"
#include "util/ExtendingLockObject.h"
#include "util/IOTracker.h"
#include "zone/DiskSelection.h"
#include "zone/LayoutManager.h"
#include "zone/RegionManager.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"
#include "zone/ZoneTableInternal.h"
#include "zone/ZoneTrace.h"

using namespace zonetable;

namespace {

// A copy on a disk with fewer free regions than this is moved ...
constexpr uint32_t kReserveCount = 24;
// ... to a disk with at least this many.
constexpr uint16_t kTargetFree = 25;

void post(const std::string& text)
{
    if (EventLogManager* log = SystemState::GetInstance()->pEventLog)
        log->PostEvent(text.c_str());
}

// Runs query in the caller's transaction, or in a READ_ONLY one of its own.
template <class Query>
auto inQuery(IOTracker* caller, const Query& query)
{
    if (caller != nullptr)
        return query(*caller);
    IOTracker ro(IOTracker::READ_ONLY);
    return query(ro);
}

// Runs change in the caller's transaction, or in one of its own with the
// table lock held extending-exclusive until the commit, whose status does
// not count.
template <class Change>
StatusCode inChange(ExtendingLockObject& lock, IOTracker* caller, const Change& change)
{
    if (caller != nullptr)
        return change(*caller);
    IOTracker rw(IOTracker::RW);
    const StatusCode locked = lock.LockExclusiveExtending(rw);
    if (locked != StatusCode::Success) {
        ZT_ERROR("The zone table lock could not be taken - %s\n", nameOf(locked));
        return locked;
    }
    const StatusCode rc = change(rw);
    lock.LockReleaseExtending();
    rw.commit();
    return rc;
}

std::string statusText(StatusCode sc)
{
    std::ostringstream s;
    s << sc;
    return s.str();
}

}  // namespace

StatusCode ZoneTable::moveCopy(uint32_t copy, bool forReserve, IOTracker* iot)
{
    bool moved = false;
    uint16_t newLd = 0;
    const StatusCode result = inChange(eZoneTableLock, iot, [&](IOTracker& t) {
        const CopyLocation old = mCopies[copy];
        const bool wasStale = mStale[copy];
        bool good[CopyCount] = {true, true, true};
        good[copy] = false;
        StatusCode rc = RepairZoneTable(good[0], good[1], good[2], t);
        // A move that failed before it took a new region leaves a copy that
        // is still whole: it keeps getting its headers.
        if (rc != StatusCode::Success && mCopies[copy].ld == old.ld && mCopies[copy].region == old.region)
            mStale[copy] = wasStale;
        if (rc == StatusCode::Success) {
            moved = true;
            newLd = mCopies[copy].ld;
            uint32_t region = old.region;
            rc = RegionManager::GetInstance()->FreeRegions(old.ld, 1, &region, t);
            if (rc != StatusCode::Success) {
                // The move stands; the old region stays allocated and the entry names it.
                std::ostringstream text;
                if (forReserve)
                    text << "LM: Unable to free region (LD: " << old.ld << " RN: " << old.region
                         << ") after relocating " << kCopyLower[copy] << " zone table. Reason: " << rc;
                else
                    text << "LM: Unable to free region " << old.region << " after relocating " << kCopyLower[copy]
                         << " zone table. Reason: " << rc;
                post(text.str());
                ZT_ERROR("Unable to free region after relocating %s zone table. Reason: %s\n", kCopyLower[copy],
                         nameOf(rc));
            }
        } else if (forReserve) {
            std::ostringstream text;
            text << "LM: Unable to relocate the " << kCopyLower[copy] << " ZIS from LD: " << old.ld
                 << " RN: " << old.region << " to another disk, even though one is available. Reason: " << rc;
            post(text.str());
        } else {
            post("LM: Unable to relocate " + std::string(kCopyLower[copy]) +
                 " zone table to provide redundancy: " + statusText(rc));
            tracef(zoneTraceVRBHFlow, "%s:%u Unable to relocate %s zone table to provide redundancy: %s\n",
                   ovuSourceFile(__FILE__), unsigned(__LINE__), kCopyLower[copy], nameOf(rc));
        }
        return rc;
    });
    if (moved && !forReserve)
        post("LM: Moved " + std::string(kCopyLower[copy]) + " copy of the ZIS to : " + std::to_string(newLd));
    return result;
}

StatusCode ZoneTable::ZoneTableProtected(IOTracker* iot)
{
    StatusCode result = StatusCode::Success;
    DiskPackManager* dpm = DiskPackManager::GetInstance();
    std::vector<uint16_t> missing;
    inQuery(iot, [&](IOTracker& q) { return dpm->getMissingDiskList(missing, q); });
    const uint32_t available = inQuery(iot, [&](IOTracker& q) { return dpm->getNumberOfAvailableDisks(q); });

    // Copies on missing disks are re-created; how that went RepairZoneTable reports.
    bool good[CopyCount] = {true, true, true};
    for (uint16_t ld : missing)
        for (uint32_t c = 0; c < CopyCount; ++c)
            if (mCopies[c].ld == ld) {
                ZT_ERROR("Missing LogicalDisk %u contains the %s ZoneTable\n", unsigned(ld), kCopyName[c]);
                good[c] = false;
            }
    if (!good[0] || !good[1] || !good[2])
        inChange(eZoneTableLock, iot,
                 [&](IOTracker& t) { return RepairZoneTable(good[0], good[1], good[2], t); });

    // Copies that share a disk, compared as they stand after each move.
    struct Sharing
    {
        uint32_t copy;
        uint32_t other;
        uint32_t disksNeeded;
    };
    static constexpr Sharing kSharing[] = {{1, 0, 2}, {2, 0, 2}, {2, 1, 3}};
    for (const Sharing& s : kSharing) {
        if (available < s.disksNeeded || mCopies[s.copy].ld != mCopies[s.other].ld)
            continue;
        tracef(zoneTraceVRBHFlow, "%s:%u Moving %s copy of the ZIS to another disk to improve redundancy\n",
               ovuSourceFile(__FILE__), unsigned(__LINE__), kCopyLower[s.copy]);
        result = moveCopy(s.copy, false, iot);
    }

    // Copies on nearly full disks, unless a relayout or patch runs.
    if (LayoutManager::GetInstance()->relayoutInProgress())
        return result;
    static const uint32_t kAvoid[CopyCount][2] = {{2, 1}, {2, 0}, {1, 0}};
    static const char* const kSelectFailure[CopyCount] = {"primary", "seconary", "tertiary"};
    for (uint32_t c = 0; c < CopyCount; ++c) {
        uint32_t count = 0;
        result = inQuery(iot, [&](IOTracker& q) {
            return RegionManager::GetInstance()->GetFreeRegionCount(mCopies[c].ld, count, q);
        });
        if (result != StatusCode::Success) {
            ZT_ERROR("Unable to get free region count for the %s ZIS drive. Reason: %s. Ignored\n", kCopyLower[c],
                     nameOf(result));
            continue;
        }
        if (count >= kReserveCount)
            continue;
        ZT_ERROR("Trying to relocate the %s ZIS as it is on a disk with less that the reserve count of free "
                 "regions\n",
                 kCopyLower[c]);
        // Only a test that some disk would take it: the repair makes its own choice.
        uint16_t chosen = mCopies[c].ld;
        uint16_t avoid1 = mCopies[kAvoid[c][0]].ld;
        uint16_t avoid2 = mCopies[kAvoid[c][1]].ld;
        result = inQuery(iot, [&](IOTracker& q) {
            return SelectDiskWithPreference(chosen, avoid1, avoid2, false, kTargetFree, q);
        });
        if (result != StatusCode::Success) {
            tracef(zoneTraceVRBHFlow,
                   "%s:%u Unable to relocate %s ZIS to drive with more than reserve count of regions. Ignored\n",
                   ovuSourceFile(__FILE__), unsigned(__LINE__), kSelectFailure[c]);
            continue;
        }
        result = moveCopy(c, true, iot);
    }
    return result;
}

void ZoneTable::SetDualRedundancyMode(bool on)
{
    coutTrace << "ZoneManager use of dual-redundant Zones is being " << (on ? "enabled" : "disabled") << std::endl;
    {
        IOTracker iot(IOTracker::RW);
        ExtendingLockObject::ExtendingExclusiveLockInstance hold(&eZoneTableLock, iot);
        mOptions = on ? uint16_t(mOptions | DualRedundancyOption) : uint16_t(mOptions & ~DualRedundancyOption);
        WriteZIS(false, iot);
        iot.commit();
        post(std::string("ZoneManager: ") + (on ? "Enabling" : "Disabling") + " use of dual-redundant Zones");
        // Only a request to the repair thread; zones already laid out are its business.
        LayoutManager::GetInstance()->InitiateBackgroundRepair();
    }
}

void ZoneTable::SetUseSelfmirrored(bool enabled)
{
    coutTrace << "ZoneManager use of self-mirrored Zones is being " << "enabled" << std::endl;
    IOTracker iot(IOTracker::RW);
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&eZoneTableLock, iot);
    // No caller switches it off: the zones already self-mirrored would stay.
    OVU_ASSERT(enabled);
    mOptions = uint16_t(mOptions | SelfMirroringOption);
    WriteZIS(false, iot);
    iot.commit();
}

// ---- console ----

namespace {

int dualRedundancyCommandHandler(int argc, char** argv, std::ostream& out)
{
    ZoneTable& table = ZoneManager::GetInstance()->GetZoneTable();
    if (argc == 1) {
        out << "The use of dual-redundant Zones is currently: "
            << ((table.getOptions() & ZoneTable::DualRedundancyOption) != 0 ? "on" : "off") << std::endl;
        return 0;
    }
    if (argc == 2 && std::strncmp(argv[1], "on", 2) == 0) {
        out << "Enabling use of dual-redundant Zones" << std::endl;
        table.SetDualRedundancyMode(true);
        return 0;
    }
    if (argc == 2 && std::strncmp(argv[1], "off", 3) == 0) {
        out << "Disabling use of dual-redundant Zones" << std::endl;
        table.SetDualRedundancyMode(false);
        return 0;
    }
    out << "Syntax: dualRedundancy [on|off]" << std::endl;
    return -1;
}

ConsoleCommand dualRedundancyCommand("dualRedundancy", "Get or Set the ZM support for dual redundant Zones",
                                     &dualRedundancyCommandHandler);

}  // namespace
