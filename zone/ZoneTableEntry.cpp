/*
 * Works out from one zone table entry where a zone's data and redundancy copies lie, and how far
 * missing disks and empty slots have hurt it. An entry pairs a disk with a region in each slot;
 * the geometry of its redundancy type and the drive's region and zone sizes turn a byte offset
 * into a slot through locate, on which the Calculate methods and the walks over a zone rest. The
 * degradation tests come in two forms, one that asks the managers for the missing disks and one
 * that is given the list. Region 0 means an empty slot throughout.
 */
#include <algorithm>
#include <cstring>
#include <iomanip>
#include <ostream>

#include "include/AssertReport.h"
#include "include/DrivePackInfo.h"
#include "pack/DiskPackManager.h"
#include "util/DiagnosticHandler.h"
#include "util/IOTracker.h"
#include "zone/RegionManager.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"
#include "zone/ZoneTrace.h"

using Entry = ZoneTable::ZoneTableEntry;

namespace {

constexpr const char* kSourceName = ovuSourceFile(__FILE__);

#define ZT_ERROR(format, ...) \
    tracef(zoneTraceErrorFlow, "%s:%u " format, kSourceName, unsigned(__LINE__), ##__VA_ARGS__)

uint64_t regionSize() { return SystemDrivePackInfo.GetRegionSize(); }
uint64_t zoneSize() { return SystemDrivePackInfo.GetZoneSize(); }

bool listed(const std::vector<uint16_t>& list, uint16_t ld) { return std::find(list.begin(), list.end(), ld) != list.end(); }

// Asks afresh on each call. A caller that tests many zones can fetch the list once and use the
// overloads that take it.
std::vector<uint16_t> missingDisks()
{
    std::vector<uint16_t> missing;
    IOTracker iot(IOTracker::READ_ONLY);
    DiskPackManager::GetInstance()->getMissingDiskList(missing, iot);
    return missing;
}

bool dualRedundancyInForce()
{
    IOTracker iot(IOTracker::READ_ONLY);
    return ZoneManager::GetInstance()->DualRedundancyEnabled(iot);
}

// Calls visit(offset) at every step of the walk over the zone's regions.
template <class Visit>
void walkZone(const Entry& e, Visit visit)
{
    const uint64_t end = e.GetStoredBytes();
    for (uint64_t offset = 0; offset < end;) {
        if (!visit(static_cast<uint32_t>(offset)))
            return;
        const uint32_t delta = e.NextRegionDelta(static_cast<uint32_t>(offset));
        if (delta == 0)  // a region size of 0 would never leave the zone
            return;
        offset += delta;
    }
}

} // namespace

// The whole object is zeroed, padding included, because operator== and Matches compare raw bytes.
// The type is then set apart, since 0 decodes as None, which is a real type.
Entry::ZoneTableEntry()
{
    std::memset(static_cast<void*>(this), 0, sizeof *this);
    Redundancy = RedundancyNotSet;
}

bool Entry::operator==(const ZoneTableEntry& other) const { return std::memcmp(this, &other, sizeof *this) == 0; }

// Compares the bytes before and after the timestamp, so two entries that differ only in when they
// were last written match. The split relies on the timestamp being one LE32.
bool Entry::Matches(const ZoneTableEntry& other) const
{
    constexpr size_t stamp = offsetof(ZoneTableEntry, LastWrittenTimestamp);
    constexpr size_t after = stamp + sizeof(LE32);
    const auto* a = reinterpret_cast<const unsigned char*>(this);
    const auto* b = reinterpret_cast<const unsigned char*>(&other);
    return std::memcmp(a, b, stamp) == 0 && std::memcmp(a + after, b + after, sizeof *this - after) == 0;
}

// A range test on the enum values, 12 to 17 by the name table below, so it depends on the dual
// types staying next to each other.
bool Entry::DualRedundancy() const
{
    const uint32_t t = Redundancy;
    return t >= Mirrored3 && t <= DRStripe10;
}

bool Entry::HasRegions() const
{
    return LogicalDisk[0] != 0 || RegionNumber[0] != 0 || LogicalDisk[1] != 0 || RegionNumber[1] != 0;
}

bool Entry::HasUnusableRegions() const
{
    const uint32_t c = usedSlots();
    for (uint32_t i = 0; i < c; ++i)
        if (RegionNumber[i] == 0)
            return true;
    return false;
}

bool Entry::CanPatch() const
{
    return RedundancyRank(Redundancy) >= RedundancyOrder[Mirrored] && ZoneNumber != 0;
}

uint32_t Entry::GetStripeWidth() const
{
    const StripeGeometry& s = Geometry();
    if (!s.supported)
        ZT_ERROR("Unsupported redundancy type\n");
    return s.width;
}

uint32_t Entry::GetStripeDataWidth() const
{
    const StripeGeometry& s = Geometry();
    if (!s.supported)
        ZT_ERROR("Unsupported redundancy type\n");
    return s.dataColumns;
}

uint32_t Entry::regionsPerZone() { return static_cast<uint32_t>(zoneSize() / regionSize()); }

// With 24 regions to a zone, None gives 24, Mirrored 48 and Mirrored3 72; a striped type with 5
// columns, 4 of them data, gives 5 * (24 / 4) = 30. An unsupported type gives 0, so loops over its
// slots do nothing.
uint32_t Entry::GetRegionCount() const
{
    const StripeGeometry& s = Geometry();
    switch (Redundancy) {
    case None:
        return regionsPerZone();
    case SelfMirrored:
    case Mirrored:
        return static_cast<uint32_t>(2 * zoneSize() / regionSize());
    case Mirrored3:
        return static_cast<uint32_t>(3 * zoneSize() / regionSize());
    default:
        if (s.striped)
            return s.width * (regionsPerZone() / s.dataColumns);
        ZT_ERROR("Unsupported redundancy type\n");
        return 0;
    }
}

uint32_t Entry::usedSlots() const { return std::min(GetRegionCount(), MaxSlots); }

uint32_t Entry::GetRegionBoundary() const
{
    const StripeGeometry& s = Geometry();
    if (!s.supported) {
        ZT_ERROR("Unsupported redundancy type\n");
        return 0;
    }
    return static_cast<uint32_t>(s.regionBoundary(regionSize()));
}

uint32_t Entry::GetStoredBytes() const
{
    return static_cast<uint32_t>(Geometry().storedBytes(regionSize(), zoneSize()));
}

uint32_t Entry::GetSuperStripeLineSize() const
{
    const StripeGeometry& s = Geometry();
    if (!s.supported)
        ZT_ERROR("Unsupported redundancy type\n");
    return static_cast<uint32_t>(s.superStripeLine());
}

// A slot counts for the disk it names even when its region is 0. Disk numbers from 24 up are left
// out, as count has no place for them.
void Entry::GetRegionsPerLogicalDisk(uint32_t (&count)[24]) const
{
    std::fill(std::begin(count), std::end(count), 0u);
    const uint32_t c = usedSlots();
    for (uint32_t i = 0; i < c; ++i)
        if (LogicalDisk[i] < 24)
            ++count[LogicalDisk[i]];
}

// An empty slot gets a code of its own, ZM_UnusableRegion, so callers can tell a slot that is
// placed but has no region from one that cannot be placed.
StatusCode Entry::checkSlot(uint32_t slot) const
{
    // Only a geometry the pack load refuses gets here.
    if (slot >= MaxSlots) {
        ZT_ERROR("Zone %u: a slot past the entry's %u\n", unsigned(ZoneNumber), MaxSlots);
        return StatusCode::BadMetadata;
    }
    return RegionNumber[slot] == 0 ? StatusCode::ZM_UnusableRegion : StatusCode::Success;
}

// Copy 0 is the data, 1 the primary redundancy and 2 the secondary. The slot is set on Success and
// on ZM_UnusableRegion; on the other failures it keeps the caller's value.
StatusCode Entry::locate(uint32_t offset, uint32_t copy, uint32_t& slot) const
{
    const StripeGeometry& s = Geometry();
    // Without this, a type with fewer copies would be given a column or group it does not have.
    if (copy == 2 && !DualRedundancy()) {
        ZT_ERROR("CalculateSecondaryRedundancyRegion: Unsupported redundancy type\n");
        return StatusCode::BadMetadata;
    }
    if (!s.supported) {
        ZT_ERROR("Unsupported redundancy type\n");
        return StatusCode::BadMetadata;
    }
    const uint64_t rs = regionSize();
    const uint64_t zs = zoneSize();
    if (offset >= zs || (s.striped && offset >= GetStoredBytes())) {
        ZT_ERROR("Zone %u: offset %u is past the zone\n", unsigned(ZoneNumber), offset);
        return StatusCode::ZoneOverflow;
    }
    const uint32_t z = ZoneNumber;
    uint64_t at;
    if (s.striped) {
        // Data columns in block turns, then P, then Q; one slot per region
        // row of B bytes, less than d regions for a dual-parity type whose
        // column region is no whole number of super-stripe lines.
        const uint32_t d = s.dataColumns;
        // With 24 regions per copy and d = 4, a column has 6 slots. Copy 1 is column 4, slots 24
        // to 29, so an offset in row 2 gives 4 * 6 + 2 = 26; copy 2 is column 5 and gives 32.
        const uint64_t column = copy == 0 ? s.column(offset) : d + copy - 1;
        at = column * (RegionsPerCopy / d) + offset / s.regionBoundary(rs);
    } else {
        // Which group of 24 slots holds the copy: mirrored zones swap their
        // halves by zone parity, three copies rotate by zone number.
        uint64_t group;
        switch (Redundancy) {
        case None:
            // There is a single group, so asking for copy 1 gives the data slot again.
            group = 0;
            break;
        case SelfMirrored:
            group = copy;
            break;
        case Mirrored:
            // Zone 7 has its data in group (7 + 0) % 2 = 1 and its copy in group 0; zone 8 has
            // them the other way round.
            group = (z + copy) % 2;
            break;
        default:
            group = (z + copy) % 3;
            break;
        }
        at = (offset + zs * group) / rs;
    }
    // Capped before it is narrowed, so a huge quotient cannot wrap into a valid slot; MaxSlots
    // itself is refused by checkSlot.
    const uint32_t candidate = static_cast<uint32_t>(std::min<uint64_t>(at, MaxSlots));
    const StatusCode sc = checkSlot(candidate);
    if (sc != StatusCode::BadMetadata)
        slot = candidate;
    return sc;
}

StatusCode Entry::CalculateDataRegion(uint32_t offset, uint32_t& slot) const { return locate(offset, 0, slot); }

StatusCode Entry::CalculatePrimaryRedundancyRegion(uint32_t offset, uint32_t& slot) const
{
    return locate(offset, 1, slot);
}

StatusCode Entry::CalculateSecondaryRedundancyRegion(uint32_t offset, uint32_t& slot) const
{
    return locate(offset, 2, slot);
}

// Gives the step that takes a walk from offset to the next slot it has to look at. An unsupported
// type gives the region size, so that a loop still moves on.
uint32_t Entry::NextRegionDelta(uint32_t offset) const
{
    const StripeGeometry& s = Geometry();
    const uint32_t rs = static_cast<uint32_t>(regionSize());
    if (!s.supported) {
        ZT_ERROR("NextRegionDelta: Unsupported redundancy type\n");
        return rs;
    }
    if (!s.striped)
        return rs;
    const uint32_t d = s.dataColumns;
    // The next block is in the next column's region; from the last column the
    // walk goes on at column 0 of the next region row.
    if (s.column(offset) < d - 1)
        return BlockSize;
    // The d - 1 block steps already taken are subtracted, so the steps of a row add up to its
    // boundary: with d = 4, blocks of, say, 65536 bytes and a boundary of 1048576, the last step
    // is 851968.
    return static_cast<uint32_t>(s.regionBoundary(rs)) - (d - 1) * BlockSize;
}

// True means that slot can be used as an index, even when it is an empty one; sc tells the two
// apart.
bool Entry::copySlot(uint32_t offset, uint32_t copy, uint32_t& slot, StatusCode& sc) const
{
    sc = locate(offset, copy, slot);
    return sc == StatusCode::Success || sc == StatusCode::ZM_UnusableRegion;
}

bool Entry::UsesDisk(uint16_t ld) const
{
    if (zoneSize() == 0)
        return false;
    // No slot of an unsupported type can be placed; one trace, not one a step.
    if (!Geometry().supported) {
        ZT_ERROR("Unsupported redundancy type\n");
        return false;
    }
    const uint32_t copies = DualRedundancy() ? 3 : 2;
    bool uses = false;
    walkZone(*this, [&](uint32_t offset) {
        for (uint32_t copy = 0; copy < copies && !uses; ++copy) {
            uint32_t slot = 0;
            StatusCode sc;
            // An empty slot still names the disk it was on.
            if (copySlot(offset, copy, slot, sc) && LogicalDisk[slot] == ld)
                uses = true;
        }
        return !uses;
    });
    return uses;
}

bool Entry::UsesMissingDisk() const
{
    if (zoneSize() == 0)
        return false;
    return UsesMissingDisk(missingDisks());
}

bool Entry::UsesMissingDisk(const std::vector<uint16_t>& missing) const
{
    if (zoneSize() == 0)
        return false;
    const uint32_t copies = DualRedundancy() ? 3 : 2;
    bool placed = true;
    bool uses = false;
    walkZone(*this, [&](uint32_t offset) {
        for (uint32_t copy = 0; copy < copies; ++copy) {
            uint32_t slot = 0;
            StatusCode sc;
            copySlot(offset, copy, slot, sc);
            // A zone with an empty slot answers no here; its own test finds it.
            if (sc != StatusCode::Success) {
                placed = false;
                return false;
            }
            // The walk goes on after a hit, because an empty slot further on would still turn the
            // answer to no.
            uses = uses || listed(missing, LogicalDisk[slot]);
        }
        return true;
    });
    return placed && uses;
}

// The number of slots in one column, which is also the distance between the slots of one row. With
// 24 regions to a zone and 5 columns, one of them redundant, 24 / (5 - 1) = 6, so row 2 is slots
// 2, 8, 14, 20 and 26.
uint32_t Entry::rowSlots() const
{
    const uint32_t n = regionsPerZone();
    const uint32_t w = GetStripeWidth();
    uint32_t k;
    if (Redundancy == SelfMirrored)
        k = n;
    else if (DualRedundancy())
        k = w > 2 ? n / (w - 2) : 0;
    else
        k = w > 1 ? n / (w - 1) : 0;
    // 0 only with a geometry the pack load refuses; keeps the row arithmetic defined.
    return k ? k : 1;
}

uint32_t Entry::IsDegradedRegion(uint32_t offset, uint32_t dataCopy) const
{
    return IsDegradedRegion(offset, dataCopy, missingDisks());
}

// Counts how many slots of the offset's row are lost, leaving out the copy the caller asks about.
// A result of 100 is not a count: it answers an unknown copy or an offset outside the zone.
uint32_t Entry::IsDegradedRegion(uint32_t offset, uint32_t dataCopy, const std::vector<uint16_t>& missing) const
{
    if (Redundancy == None)
        return 1;
    if (!Geometry().supported) {
        ZT_ERROR("Unsupported redundancy type\n");
        return 1;
    }
    if (dataCopy > 2) {
        ZT_ERROR("IsDegradedRegion: unknown dataCopy %u\n", dataCopy);
        return 100;
    }
    // Both copies of a self-mirrored zone lie on one disk, but they are two
    // columns here (slots r and r + n): the last good copy is never given up.
    const uint32_t w = Redundancy == SelfMirrored ? 2 : GetStripeWidth();
    const uint32_t k = rowSlots();
    uint32_t primary = 0;
    StatusCode sc;
    if (!copySlot(offset, 1, primary, sc))
        return 100;  // the offset is not in the zone
    // Any copy's slot gives the same row, as the columns lie k slots apart: with k = 6, slot 26 is
    // in row 26 % 6 = 2.
    const uint32_t row = primary % k;
    uint32_t asked = MaxSlots;  // a copy the type does not have skips nothing
    if (!copySlot(offset, dataCopy, asked, sc))
        asked = MaxSlots;
    uint32_t lost = 0;
    for (uint32_t j = 0; j < w; ++j) {
        const uint32_t s = row + j * k;
        if (s == asked || s >= MaxSlots)
            continue;
        // An empty slot on a missing disk counts once, not twice. A disk counts as often as the
        // list names it, so the list must name each disk once.
        if (RegionNumber[s] == 0)
            ++lost;
        else
            lost += static_cast<uint32_t>(std::count(missing.begin(), missing.end(), LogicalDisk[s].get()));
    }
    return lost;
}

bool Entry::IsDegraded() const
{
    // Zones not in use are answered before the managers are asked, which spares those calls.
    if (!HasFlag(InUse))
        return false;
    return IsDegraded(missingDisks(), dualRedundancyInForce());
}

bool Entry::IsDegraded(const std::vector<uint16_t>& missing, bool dualInForce) const
{
    if (!HasFlag(InUse))
        return false;
    // A zone without a second copy is short of what dual redundancy asks for.
    if (dualInForce && !DualRedundancy())
        return true;
    const uint32_t c = usedSlots();
    for (uint32_t i = 0; i < c; ++i)
        if (RegionNumber[i] == 0 || listed(missing, LogicalDisk[i]))
            return true;
    return false;
}

bool Entry::IsDoubleDegraded() const
{
    if (!HasFlag(InUse))
        return false;
    const bool dual = dualRedundancyInForce();
    if (!dual)
        return false;
    return IsDoubleDegraded(missingDisks(), dual);
}

bool Entry::IsDoubleDegraded(const std::vector<uint16_t>& missing, bool dualInForce) const
{
    if (!HasFlag(InUse) || !dualInForce)
        return false;
    const uint32_t c = usedSlots();
    // A type without a second redundancy copy is already one short here, so a single loss makes it
    // two.
    if (!DualRedundancy())
        for (uint32_t i = 0; i < c; ++i)
            if (RegionNumber[i] == 0 || listed(missing, LogicalDisk[i]))
                return true;
    uint32_t lost = 0;
    uint32_t empty = 0;
    for (uint16_t m : missing) {
        for (uint32_t i = 0; i < c; ++i) {
            if (LogicalDisk[i] == m) {
                // One hit settles the disk, so it counts once however many slots it holds: two
                // missing disks with six slots each give lost = 2, not 12.
                ++lost;
                break;
            }
            if (RegionNumber[i] == 0)
                ++empty;
        }
    }
    return lost >= 2 || (lost == 1 && empty > 0);
}

bool Entry::DiskIsCritical(uint16_t ld) const { return DiskIsCritical(ld, missingDisks()); }

// Tells whether the zone could not stand losing ld as well. The other disks that already fail it
// are marked in bad, and ld is critical when the zone uses it and the marks have used up the
// tolerance: 2 for dual types, 1 for the others.
bool Entry::DiskIsCritical(uint16_t ld, const std::vector<uint16_t>& missing) const
{
    bool bad[24] = {};
    const uint32_t c = usedSlots();
    if (Redundancy == None)
        return UsesDisk(ld);
    if (!Geometry().supported) {
        ZT_ERROR("Unsupported redundancy type\n");
        return UsesDisk(ld);
    }
    const uint32_t k = rowSlots();
    const uint32_t w = GetStripeWidth();
    const uint32_t tolerance = DualRedundancy() ? 2 : 1;
    const bool verbose = Trace::IsEnabled() && zoneTraceVRBHFlow.IsTracing();
    bool uses = false;
    for (uint32_t i = 0; i < c; ++i) {
        const uint16_t disk = LogicalDisk[i];
        // The slots on ld are the loss being weighed, so they are not counted among the losses
        // already there.
        if (disk == ld) {
            uses = true;
            continue;
        }
        if (RegionNumber[i] == 0) {
            if (verbose)
                zoneTraceVRBHFlow << "DiskIsCritical: Zone " << ZoneNumber << " has unusable Region at index " << i
                                  << " found on LD " << disk << std::endl;
            // Starts at 1 for slot i itself, which the row loop skips. With a tolerance of 1 that
            // alone marks the disk; a dual type needs a second loss in the same row.
            uint32_t lostInRow = 1;
            const uint32_t row = i % k;
            for (uint32_t j = 0; j < w; ++j) {
                const uint32_t s = row + j * k;
                if (s == i || s >= MaxSlots)
                    continue;
                if (verbose)
                    zoneTraceVRBHFlow << "DiskIsCritical: checkIndex=" << s << " regionOnDisk=" << row << std::endl;
                const uint16_t other = LogicalDisk[s];
                if (other == ld) {
                    if (verbose)
                        zoneTraceVRBHFlow << "DiskIsCritical: Skipping checkDisk LD " << other << std::endl;
                    continue;
                }
                if (RegionNumber[s] == 0) {
                    if (verbose)
                        zoneTraceVRBHFlow << "DiskIsCritical: Another unusable Region at index " << s
                                          << " found on LD " << other << std::endl;
                    ++lostInRow;
                } else if (listed(missing, other)) {
                    if (verbose)
                        zoneTraceVRBHFlow << "DiskIsCritical: Zone with unusable Region uses missing disk " << other
                                          << std::endl;
                    ++lostInRow;
                }
            }
            if (verbose)
                zoneTraceVRBHFlow << "DiskIsCritical: bad Region count = " << lostInRow << std::endl;
            if (lostInRow >= tolerance) {
                if (verbose)
                    zoneTraceVRBHFlow << "DiskIsCritical: Marking disk as bad" << std::endl;
                if (disk < 24)
                    bad[disk] = true;
            }
        }
        // Tested for empty slots too: one whose row stayed under the tolerance still marks its
        // disk when that disk is missing.
        if (listed(missing, disk)) {
            if (verbose)
                zoneTraceVRBHFlow << "DiskIsCritical: Zone uses missing disk " << disk << " Marking disk as bad"
                                  << std::endl;
            if (disk < 24)
                bad[disk] = true;
        }
    }
    const auto badDisks = static_cast<uint32_t>(std::count(std::begin(bad), std::end(bad), true));
    if (verbose)
        zoneTraceVRBHFlow << "DiskIsCritical: bad disk count = " << badDisks << std::endl;
    return uses && badDisks >= tolerance;
}

// The table is indexed by the enum value, and its null gaps are values without a name: 9 gives
// HStripe5, while 4, like anything past 17, gives the error text.
std::ostream& Entry::DecodeRedundancyType(std::ostream& out, const RedundancyType& type)
{
    static const char* const names[] = {"None",     "SelfMirrored", "Mirrored",  nullptr,     nullptr,
                                        nullptr,    nullptr,        "HStripe3",  "HStripe4",  "HStripe5",
                                        "HStripe7", "HStripe9",     "Mirrored3", "DRStripe4", "DRStripe5",
                                        "DRStripe6", "DRStripe8",   "DRStripe10"};
    const uint32_t t = type;
    if (t < std::size(names) && names[t])
        return out << names[t];
    return out << "*** ERROR - UNKNOWN REDUNDANCYTYPE (" << std::dec << t << ") ***";
}

std::ostream& operator<<(std::ostream& out, const ZoneTable::ZoneTableEntry& e)
{
    using E = ZoneTable::ZoneTableEntry;
    // Number base and fill character stay set on a stream, so both are saved here and put back at
    // the end; the width lapses by itself after each item.
    const std::ios_base::fmtflags saved = out.flags();
    const char fill = out.fill();
    out << "TableEntry: Zone=" << std::dec << std::setfill(' ') << std::setw(3) << e.ZoneNumber.get()
        << " Redundancy:";
    E::DecodeRedundancyType(out, e.GetRedundancy());
    out << " flags = 0x" << std::hex << std::setfill('0') << std::setw(8) << e.Flags.get() << std::dec
        << std::setfill(' ');
    if (!e.HasFlag(E::InUse))
        out << " NotInUse";
    if (e.HasFlag(E::Preinitialized))
        out << " Preinitialized";
    if (e.HasFlag(E::Initializing))
        out << " Initializing";
    if (!e.HasFlag(E::InitializationComplete))
        out << " InitializationIncomplete";
    if (e.HasFlag(E::MirrorOnly))
        out << " MirrorOnly";
    if (e.HasFlag(E::Metadata))
        out << " Metadata";
    if (e.HasFlag(E::RelayoutNeeded))
        out << " RelayoutNeeded";
    // The degradation tests take the disk pack's lock, which a diagnostics
    // run must not wait for, nor a caller that holds it exclusively (for a
    // transaction not yet committed): they would ask under one of their own.
    const ExtendingLockObject& dis = DiskPackManager::GetInstance()->diskInfo.globalDISLock;
    if (DiagnosticsManager::GetInstance()->isRunning() || (dis.isExclusive() && dis.OwnsLock()))
        out << " (Unable to calc degraded state)";
    else if (e.IsDoubleDegraded())
        out << " DoubleDegraded";
    else if (e.IsDegraded())
        out << " Degraded";
    out << "\n  LastWrittenTimestamp = " << e.LastWrittenTimestamp.get();
    if (e.LogicalDisk[0] == 0 && e.RegionNumber[0] == 0 && e.LogicalDisk[1] == 0 && e.RegionNumber[1] == 0) {
        out << "\n     Has no Regions allocated\n";
    } else {
        const uint32_t c = std::min(e.GetRegionCount(), E::MaxSlots);
        for (uint32_t i = 0; i < c; ++i) {
            // Twelve pairs go on a line: 30 slots give rows of 12, 12 and 6.
            if (i % 12 == 0)
                out << "\n    ";
            out << std::setfill(' ') << std::setw(2) << e.LogicalDisk[i].get() << ":" << std::setfill('0')
                << std::setw(2) << e.RegionNumber[i].get();
        }
        out << "\n";
    }
    out.flags(saved);
    out.fill(fill);
    return out;
}

// Goes on after a failure so that one bad slot does not keep the rest allocated, and returns the
// last failure's code. The entry is const and keeps its region numbers, so a second call would
// free the same regions again.
StatusCode Entry::FreeAllRegions(IOTracker& iot) const
{
    StatusCode result = StatusCode::Success;
    for (uint32_t i = 0; i < usedSlots(); ++i) {
        uint32_t region = RegionNumber[i].get();
        if (region == 0)
            continue;
        const StatusCode sc = RegionManager::GetInstance()->FreeRegions(LogicalDisk[i].get(), 1, &region, iot);
        if (sc != StatusCode::Success)
            result = sc;
    }
    return result;
}
