// Reads rebuilt from a zone's redundancy: the other mirror copy, or the XOR of
// the other columns of a stripe line. Nothing here changes zone state; a
// failed mirror copy is handed to the layout manager for a patch.

#include <cstdint>
#include <vector>

#include "buffers/DataStore.h"
#include "buffers/DataWindow.h"
#include "include/AssertReport.h"
#include "include/DrivePackInfo.h"
#include "util/IOTracker.h"
#include "zone/LayoutManager.h"
#include "zone/RegionManager.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTrace.h"

namespace {

constexpr const char* kSourceName = ovuSourceFile(__FILE__);

#define ZR_ERROR(format, ...) \
    tracef(zoneTraceErrorFlow, "%s:%u " format, kSourceName, unsigned(__LINE__), ##__VA_ARGS__)

using Entry = ZoneTable::ZoneTableEntry;

StatusCode readCopy(const Entry& entry, uint32_t slot, uint32_t zoneOffset, DataWindow& window, IOTracker& iot)
{
    const uint32_t regionOffset = static_cast<uint32_t>(zoneOffset % SystemDrivePackInfo.GetRegionSize());
    return RegionManager::GetInstance()->ReadData(entry.LogicalDisk[slot], entry.RegionNumber[slot], regionOffset,
                                                  window, iot);
}

}  // namespace

StatusCode ZoneManager::ReadReconstructedData(unsigned long& zone, unsigned long& zoneOffset, DataWindow& window,
                                              IOTracker& iot) const
{
    const uint64_t o = zoneOffset;
    const uint64_t length = window.GetLength();
    if (o + length > SystemDrivePackInfo.GetZoneSize()) {
        ZR_ERROR("ZoneOverflow: reconstructed data read start=%u, end=%u\n", unsigned(o), unsigned(o + length));
        return StatusCode::ZoneOverflow;
    }
    if (zone > UINT32_MAX)
        return StatusCode::InvalidZoneNumber;
    uint32_t zoneNumber = static_cast<uint32_t>(zone);
    Entry entry;
    StatusCode sc = mZoneTable.LookupZone(zoneNumber, entry);
    if (sc != StatusCode::Success)
        return sc;
    // A dual-parity zone may hold fewer bytes than the zone size; past them
    // the row walk would land on the next column's regions.
    if (o + length > entry.GetStoredBytes()) {
        ZR_ERROR("ZoneOverflow: reconstructed data read start=%u, end=%u past the %u stored bytes\n", unsigned(o),
                 unsigned(o + length), entry.GetStoredBytes());
        return StatusCode::ZoneOverflow;
    }
    const uint32_t off = static_cast<uint32_t>(o);
    const uint32_t type = entry.GetRedundancy();

    if (type == Entry::None || type == Entry::SelfMirrored || type == Entry::Mirrored) {
        uint32_t slot = 0;
        sc = entry.CalculatePrimaryRedundancyRegion(off, slot);
        if (sc != StatusCode::Success)
            return sc;
        sc = readCopy(entry, slot, off, window, iot);
        if (sc != StatusCode::Success && sc != StatusCode::DiskNotPresent) {
            ZR_ERROR("ReadReconstructedData: Error reading from Zone %lu, offset %lu - %s\n", zone, zoneOffset,
                     sc.Dump().c_str());
            LayoutManager::GetInstance()->InitiateBackgroundPatch(zone, zoneOffset, 1, iot);
        }
        return sc;
    }
    if (type == Entry::Mirrored3) {
        uint32_t slot = 0;
        sc = entry.CalculatePrimaryRedundancyRegion(off, slot);
        if (sc == StatusCode::Success) {
            sc = readCopy(entry, slot, off, window, iot);
            if (sc == StatusCode::Success)
                return sc;
            if (sc != StatusCode::DiskNotPresent) {
                ZR_ERROR("ReadReconstructedData: Error reading PrimaryRedundant data from Zone %lu, offset %lu - %s\n",
                         zone, zoneOffset, sc.Dump().c_str());
                LayoutManager::GetInstance()->InitiateBackgroundPatch(zone, zoneOffset, 1, iot);
            }
        }
        sc = entry.CalculateSecondaryRedundancyRegion(off, slot);
        if (sc != StatusCode::Success)
            return sc;
        sc = readCopy(entry, slot, off, window, iot);
        if (sc != StatusCode::Success && sc != StatusCode::DiskNotPresent) {
            ZR_ERROR("ReadReconstructedData: Error reading SecondaryRedundant data from Zone %lu, offset %lu - %s\n",
                     zone, zoneOffset, sc.Dump().c_str());
            LayoutManager::GetInstance()->InitiateBackgroundPatch(zone, zoneOffset, 2, iot);
        }
        return sc;
    }

    // What is left are the striped types; dual parity works in super-stripe lines.
    const StripeGeometry& g = entry.Geometry();
    const uint32_t w = type < Entry::RedundancyNotSet ? entry.GetStripeWidth() : 0;
    if (w < 3)
        return StatusCode::UnsupportedZoneType;
    const bool dual = g.dual;

    // Column reconstruction: every piece is a view of the caller's window.
    const uint64_t boundary = entry.GetRegionBoundary();
    if (boundary == 0) {
        ZR_ERROR("Zone %lu: regionBoundary = 0\n", zone);
        return StatusCode::BadMetadata;
    }
    const uint32_t d = g.dataColumns;
    std::vector<DataWindow> columns(d);
    uint64_t first[StripeGeometry::MaxDataColumns] = {};
    g.dealColumns(window, o, columns, first);

    for (uint32_t c = 0; c < d; ++c) {
        if (columns[c].GetLength() == 0)
            continue;
        const uint64_t oc = first[c];
        sc = dual ? RecoverDRStripeBlockPrimary(columns[c], w, entry, static_cast<unsigned long>(oc), iot)
                  : RecoverHStripeBlock(columns[c], w, entry, static_cast<unsigned long>(oc), iot);
        if (sc != StatusCode::Success)
            return sc;
    }
    return StatusCode::Success;
}

StatusCode ZoneManager::RecoverHStripeBlock(DataWindow& window, unsigned int width, ZoneTable::ZoneTableEntry& entry,
                                            unsigned long zoneOffset, IOTracker& iot) const
{
    if (width < 3 || width > 9)
        return StatusCode::UnsupportedZoneType;
    const StripeGeometry g = StripeGeometry::SingleParity(width);
    const uint32_t k = Entry::RegionsPerCopy / g.dataColumns;
    const uint64_t boundary = g.regionBoundary(SystemDrivePackInfo.GetRegionSize());
    const uint32_t r = static_cast<uint32_t>(zoneOffset / boundary);
    const uint32_t f = g.column(zoneOffset);
    const uint32_t regionOffset = g.regionOffset(zoneOffset, boundary);
    const uint32_t length = window.GetLength();

    bool uncached = true;
    DataWindow temp;
    temp.InitializeAndTransferStore(new DataStore(length, uncached), 0, length);
    RegionManager* rm = RegionManager::GetInstance();
    bool first = true;
    for (uint32_t i = 0; i < width; ++i) {
        if (i == f) {
            if (Trace::IsEnabled() && zoneTraceVRBMFlow.IsTracing())
                zoneTraceVRBMFlow << "Skipping recovery index " << i << std::endl;
            continue;
        }
        const uint32_t slot = i * k + r;
        if (slot >= Entry::MaxSlots || entry.RegionNumber[slot] == 0)
            return StatusCode::ZM_UnusableRegion;
        const uint16_t ld = entry.LogicalDisk[slot];
        const uint32_t region = entry.RegionNumber[slot];
        StatusCode sc = rm->ReadData(ld, region, regionOffset, first ? window : temp, iot);
        if (sc != StatusCode::Success) {
            if (first)
                ZR_ERROR("RecoverHStripeBlock: Reading stripe block %u of %u into result window failed - %s\n", i,
                         width - 1, sc.Dump().c_str());
            else
                ZR_ERROR("RecoverHStripeBlock: Reading stripe block %u of %u into temp window failed - %s\n", i,
                         width - 1, sc.Dump().c_str());
            ZR_ERROR("LD: %d, RN: %u, RegOffset: %u\n", int(ld), region, regionOffset);
            return sc;
        }
        if (!first) {
            // A failed XOR leaves the window half rebuilt: that is a failed read.
            sc = window.XOR(temp);
            if (sc != StatusCode::Success) {
                ZR_ERROR("RecoverHStripeBlock: XOR of stripe block %u of %u failed - %s\n", i, width - 1,
                         sc.Dump().c_str());
                return sc;
            }
        }
        first = false;
    }
    return StatusCode::Success;
}
