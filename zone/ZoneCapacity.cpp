// How many zones the pack holds and could still hold: counts over the zone
// table, and estimates that repeat the redundancy choice on a private copy of
// the disks' region counts until no type fits.

#include <ostream>

#include "include/AssertReport.h"
#include "include/DrivePackInfo.h"
#include "pack/DiskPackManager.h"
#include "platform/OSWrappers.h"
#include "sim/platform.h"
#include "util/IOTracker.h"
#include "zone/DiskSelection.h"
#include "zone/RegionManager.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTrace.h"

using Entry = ZoneTable::ZoneTableEntry;

namespace {

constexpr const char* kSourceName = ovuSourceFile(__FILE__);

#define ZC_ERROR(format, ...) \
    tracef(zoneTraceErrorFlow, "%s:%u " format, kSourceName, unsigned(__LINE__), ##__VA_ARGS__)

uint32_t packRegionsPerCopy()
{
    if (!SystemDrivePackInfo.mZoneSet || !SystemDrivePackInfo.mRegionSet ||
        SystemDrivePackInfo.GetRegionSize() == 0)
        return 0;
    return SystemDrivePackInfo.GetZoneSize() / SystemDrivePackInfo.GetRegionSize();
}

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

// Mirror-only metadata zones are counted as they are and their regions taken
// off before the estimate (not before the zone table is here).
unsigned long takeMirrorOnlyMetadata(std::vector<FreeRegions>&, IOTracker&) { return 0; }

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
    const unsigned long metadataZones = takeMirrorOnlyMetadata(disks, iot);
    unsigned long selfMirrored = 0;
    const StatusCode sc = EstimateZones(
        disks, packRegionsPerCopy(),
        [this](std::vector<FreeRegions>& a, RedundancyType& type) {
            IOTracker pass(IOTracker::READ_ONLY);
            return CalcBestRedundancyUsingArray(a, type, pass, true, false, false);
        },
        count, selfMirrored);
    if (sc != StatusCode::Success)
        return sc;
    count += metadataZones;
    taskRtpLock();
    PotentialZones = static_cast<uint32_t>(count);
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
        disks, packRegionsPerCopy(),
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
        disks, packRegionsPerCopy(),
        [this, &t](std::vector<FreeRegions>& a, RedundancyType& type) {
            return CalcBestRedundancyUsingArray(a, type, t, true, true, false);
        },
        zones, count);
}
