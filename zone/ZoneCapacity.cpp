// How many zones the pack holds and could still hold: counts over the zone
// table, and estimates that repeat the redundancy choice on a private copy of
// the disks' region counts until no type fits.

#include <algorithm>
#include <functional>
#include <optional>
#include <ostream>

#include "include/AssertReport.h"
#include "pack/DiskPackManager.h"
#include "platform/OSWrappers.h"
#include "sim/platform.h"
#include "util/ExtendingLockObject.h"
#include "util/IOTracker.h"
#include "zone/DiskSelection.h"
#include "zone/RegionManager.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTableInternal.h"
#include "zone/ZoneTrace.h"

using Entry = ZoneTable::ZoneTableEntry;

namespace {

constexpr const char* kSourceName = ovuSourceFile(__FILE__);

#define ZC_ERROR(format, ...) \
    tracef(zoneTraceErrorFlow, "%s:%u " format, kSourceName, unsigned(__LINE__), ##__VA_ARGS__)

// The available disks with the regions they could give zones at all.
std::vector<FreeRegions> availableRegions()
{
    std::vector<FreeRegions> disks;
    IOTracker list(IOTracker::READ_ONLY);
    std::vector<uint16_t> lds;
    DiskPackManager::GetInstance()->getAvailableDiskList(lds, list);
    for (uint16_t ld : lds) {
        IOTracker t(IOTracker::READ_ONLY);
        uint32_t count = 0;
        RegionManager::GetInstance()->GetAvailableRegionCount(ld, count, t);
        disks.push_back(FreeRegions{ld, count});
    }
    return disks;
}

// Visits the zones in use other than zone 1, each under the table's lock
// held shared for that zone only, so that writers of the table are never held
// off for a whole scan. visit answers false to end the scan. A failed lookup
// is traced and ends the scan with its status, or with goOn is passed over.
StatusCode scanInUseZones(ZoneTable& table, IOTracker* iot, bool yield, bool goOn,
                          const std::function<bool(const Entry&)>& visit)
{
    for (uint32_t z = 0;; ++z) {
        if (yield)
            taskDelay(0);
        std::optional<ExtendingLockObject::SharedLockInstance> hold;
        if (iot != nullptr)
            hold.emplace(&table.eZoneTableLock, *iot);
        else
            hold.emplace(&table.eZoneTableLock);
        if (z >= table.getEntryCount())
            return StatusCode::Success;
        uint32_t zone = z;
        if (z == 1 || table.CheckZoneValid(zone) != StatusCode::Success)
            continue;
        Entry e;
        const StatusCode sc = table.LookupZone(zone, e);
        if (sc != StatusCode::Success) {
            ZC_ERROR("Error during Zone lookup for Zone %u - %s\n", unsigned(z), zonetable::nameOf(sc));
            if (!goOn)
                return sc;
            continue;
        }
        if (!visit(e))
            return StatusCode::Success;
    }
}

// Mirror-only metadata zones are counted as they are, and their regions taken
// off the disks' counts before the estimate.
unsigned long takeMirrorOnlyMetadata(ZoneTable& table, std::vector<FreeRegions>& disks, IOTracker& iot)
{
    constexpr uint32_t wanted = Entry::InUse | Entry::MirrorOnly | Entry::Metadata;
    unsigned long zones = 0;
    for (uint32_t z = 0;; ++z) {
        taskDelay(0);
        ExtendingLockObject::SharedLockInstance hold(&table.eZoneTableLock, iot);
        if (z >= table.getEntryCount())
            return zones;
        Entry e;
        if (z == 1 || table.RawLookupZone(z, e) != StatusCode::Success || (e.Flags.get() & wanted) != wanted)
            continue;
        ++zones;
        const uint32_t slots = std::min<uint32_t>(e.GetRegionCount(), Entry::MaxSlots);
        for (uint32_t s = 0; s < slots; ++s)
            for (FreeRegions& d : disks)
                if (d.logicalDisk == e.LogicalDisk[s].get()) {
                    if (d.freeCount > 0)
                        --d.freeCount;
                    break;
                }
    }
}

}  // namespace

StatusCode ZoneManager::EstimateZones(std::vector<FreeRegions>& a, uint32_t n, const RedundancyChooser& choose,
                                      unsigned long& zones, unsigned long& selfMirrored)
{
    if (n == 0)
        return StatusCode::Success;
    for (;;) {
        RedundancyType type = Entry::RedundancyNotSet;
        if (choose(a, type) != StatusCode::Success)
            return StatusCode::Success;
        uint64_t z = 0;
        switch (type) {
        case Entry::None:
            z = a[0].freeCount / n;
            a[0].freeCount -= z * n;
            break;
        case Entry::SelfMirrored:
            z = a[0].freeCount / (2 * n);
            a[0].freeCount -= z * 2 * n;
            selfMirrored += static_cast<unsigned long>(z);
            break;
        case Entry::Mirrored:
        case Entry::Mirrored3: {
            const size_t copies = type == Entry::Mirrored ? 2 : 3;
            z = a[copies - 1].freeCount / n;
            for (size_t i = 0; i < copies; ++i)
                a[i].freeCount -= z * n;
            break;
        }
        default: {
            uint32_t width = 0;
            uint32_t column = 0;
            if (type < Entry::HStripe3 || !ZoneLayout(type, n, width, column) || column == 0) {
                ZC_ERROR("Unsupported Zone redundancy type\n");
                return StatusCode::UnsupportedZoneType;
            }
            size_t usable = 0;
            while (usable < a.size() && a[usable].freeCount >= column)
                ++usable;
            const uint64_t block = usable > 0 ? a[usable - 1].freeCount / column : 0;
            zoneTraceVRBHFlow << "GetPotentialZoneCount: usableDisks=" << usable << " zoneBlock=" << block
                              << std::endl;
            z = usable * block / width;
            zoneTraceVRBHFlow << "GetPotentialZoneCount: scaled zoneBlock=" << z << std::endl;
            for (size_t i = 0; i < usable; ++i)
                a[i].freeCount -= block * column;
            break;
        }
        }
        zones += static_cast<unsigned long>(z);
        // A choice always leaves room for at least one zone; should it not,
        // another pass would choose the same again.
        if (z == 0)
            return StatusCode::Success;
    }
}

StatusCode ZoneManager::GetPotentialZoneCount(unsigned long& count, IOTracker& iot)
{
    count = 0;
    std::vector<FreeRegions> disks = availableRegions();
    const unsigned long metadataZones = takeMirrorOnlyMetadata(mZoneTable, disks, iot);
    unsigned long selfMirrored = 0;
    const StatusCode sc = EstimateZones(
        disks, RegionsPerCopy(),
        [this](std::vector<FreeRegions>& a, RedundancyType& type) {
            IOTracker pass(IOTracker::READ_ONLY);
            return CalcBestRedundancyUsingArray(a, type, pass, true, false, false);
        },
        count, selfMirrored);
    if (sc != StatusCode::Success)
        return sc;
    count += metadataZones;
    taskRtpLock();
    PotentialZones.store(static_cast<uint32_t>(count));
    taskRtpUnlock();
    return StatusCode::Success;
}

StatusCode ZoneManager::GetPhysicalFreeZoneCount(unsigned long& count, IOTracker& iot)
{
    count = 0;
    std::vector<FreeRegions> disks = BuildFreeRegions(iot);
    SortFreeRegions(disks);
    unsigned long selfMirrored = 0;
    return EstimateZones(
        disks, RegionsPerCopy(),
        [this, &iot](std::vector<FreeRegions>& a, RedundancyType& type) {
            return CalcBestRedundancyUsingArray(a, type, iot, true, false, false);
        },
        count, selfMirrored);
}

StatusCode ZoneManager::GetSelfMirroredZoneTotal(unsigned long& count)
{
    count = 0;
    IOTracker t(IOTracker::READ_ONLY);
    std::vector<FreeRegions> disks = availableRegions();
    unsigned long zones = 0;
    return EstimateZones(
        disks, RegionsPerCopy(),
        [this, &t](std::vector<FreeRegions>& a, RedundancyType& type) {
            return CalcBestRedundancyUsingArray(a, type, t, true, true, false);
        },
        zones, count);
}

StatusCode ZoneManager::GetMetadataZoneCount(unsigned long& count)
{
    count = 0;
    IOTracker t(IOTracker::READ_ONLY);
    return scanInUseZones(mZoneTable, &t, false, false, [&count](const Entry& e) {
        count += e.HasFlag(Entry::Metadata) ? 1 : 0;
        return true;
    });
}

StatusCode ZoneManager::GetSelfMirroredZoneCount(unsigned long& count, IOTracker& iot)
{
    count = 0;
    return scanInUseZones(mZoneTable, &iot, false, false, [&count](const Entry& e) {
        count += e.GetRedundancy() == Entry::SelfMirrored ? 1 : 0;
        return true;
    });
}

StatusCode ZoneManager::GetDegradedSelfMirroredCount(unsigned long& degraded, unsigned long& selfMirrored,
                                                     IOTracker& iot)
{
    degraded = 0;
    selfMirrored = 0;
    return scanInUseZones(mZoneTable, &iot, true, false, [&](const Entry& e) {
        degraded += e.IsDegraded() ? 1 : 0;
        selfMirrored += e.GetRedundancy() == Entry::SelfMirrored ? 1 : 0;
        return true;
    });
}

bool ZoneManager::SelfMirroredZones()
{
    bool found = false;
    scanInUseZones(mZoneTable, nullptr, true, true, [&found](const Entry& e) {
        found = e.GetRedundancy() == Entry::SelfMirrored;
        return !found;
    });
    return found;
}

StatusCode ZoneManager::GetZoneCounts(unsigned long& potential, unsigned long& allocated, IOTracker& iot)
{
    potential = 0;
    allocated = 0;
    {
        ExtendingLockObject::SharedLockInstance hold(&mZoneTable.eZoneTableLock, iot);
        // Zone 1 counts only while it holds a layout; no pack counts none.
        const uint32_t reserved = mZoneTable.getPreinitializedCount() + (mZoneTable.ZoneOneHasRegions() ? 0 : 1);
        const uint32_t inUse = mZoneTable.getInUseCount();
        allocated = inUse > reserved ? inUse - reserved : 0;
    }
    const StatusCode sc = GetPotentialZoneCount(potential, iot);
    if (sc != StatusCode::Success)
        ZC_ERROR("Failed to get potential Zone Counts - %s\n", zonetable::nameOf(sc));
    return sc;
}

StatusCode ZoneManager::GetFreeZoneCount(unsigned long& count, IOTracker& iot)
{
    const StatusCode sc = GetPhysicalFreeZoneCount(count, iot);
    if (sc != StatusCode::Success) {
        ZC_ERROR("Failed to GetPhysicalFreeZoneCount : %s\n", zonetable::nameOf(sc));
        return sc;
    }
    ExtendingLockObject::SharedLockInstance hold(&mZoneTable.eZoneTableLock, iot);
    count += mZoneTable.getPreinitializedCount();
    return StatusCode::Success;
}
