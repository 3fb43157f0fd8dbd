// Stripe locks: range locks of the region sector cache on the sectors of one
// region of each region row. Mirrors key the data region's own bytes, parity
// stripes one parity block per stripe line, dual-parity stripes whole
// super-stripe lines, so that every operation on the same line asks for
// overlapping sectors and operations on different lines for disjoint ones.
// Only the lock is used; no data moves through the cache.

#include <algorithm>
#include <string>

#include "buffers/CacheTrackerObject.h"
#include "include/DrivePackInfo.h"
#include "util/IOTracker.h"
#include "zone/RegionMetaDataTracker.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTrace.h"

using Entry = ZoneTable::ZoneTableEntry;

namespace {

constexpr const char* kSourceName = ovuSourceFile(__FILE__);

#define SL_ERROR(format, ...) \
    tracef(zoneTraceErrorFlow, "%s:%u " format, kSourceName, unsigned(__LINE__), ##__VA_ARGS__)

constexpr uint64_t kSector = 512;
constexpr uint64_t kBlock = Entry::BlockSize;



StatusCode lookup(ZoneTable& table, unsigned long zone, Entry& entry)
{
    return ZoneManager::lookupWide(table, zone, entry);
}

// Inside the zone, tested without a sum that could wrap.
bool insideZone(unsigned long offset, unsigned long length)
{
    const uint64_t zoneSize = SystemDrivePackInfo.GetZoneSize();
    return offset < zoneSize && length <= zoneSize - offset;
}

// The zone's entry and how its type lays out, which says how it locks: one
// lock-array entry per column or mirror copy, the parity region keying the
// lock of a striped type. who names the operation in the trace of a failed
// lookup; the multi-row operations trace none.
StatusCode findZone(ZoneTable& table, unsigned long zone, const char* who, Entry& entry, StripeGeometry& geometry)
{
    const StatusCode sc = lookup(table, zone, entry);
    if (sc != StatusCode::Success) {
        if (who != nullptr)
            SL_ERROR("%s: ZoneLookup Failed - %s\n", who, sc.Dump().c_str());
        return sc;
    }
    geometry = entry.Geometry();
    return geometry.supported ? StatusCode::Success : StatusCode::UnsupportedZoneType;
}

// The same for a run of rows inside the zone, with its row size B.
StatusCode findRun(ZoneTable& table, unsigned long zone, unsigned long offset, unsigned long length, uint64_t& B)
{
    Entry entry;
    StripeGeometry geometry;
    const StatusCode sc = findZone(table, zone, nullptr, entry, geometry);
    if (sc != StatusCode::Success)
        return sc;
    if (!insideZone(offset, length)) {
        SL_ERROR("ZoneOverflow: lock end=%llu\n", static_cast<unsigned long long>(uint64_t(offset) + length));
        return StatusCode::ZoneOverflow;
    }
    B = entry.GetRegionBoundary();
    if (B == 0) {
        SL_ERROR("Zone %lu: regionBoundary = 0\n", zone);
        return StatusCode::BadMetadata;
    }
    return StatusCode::Success;
}

// The byte range [first, last) inside the keying region that stands for the
// lines of [offset, offset + length) of a row of B bytes.
void keyRange(const Entry& entry, uint64_t offset, uint64_t length, uint64_t B, uint64_t& first, uint64_t& last)
{
    const uint64_t regionSize = SystemDrivePackInfo.GetRegionSize();
    const StripeGeometry& g = entry.Geometry();
    const uint64_t end = offset + length;
    if (!g.striped) {
        first = offset % B;
        last = end % B;
    } else if (g.dual) {
        const uint64_t L = g.lineBytes();
        const uint64_t S = g.superStripeLine();
        const uint64_t s = offset / S * S;
        const uint64_t e = (end + S - 1) / S * S;
        // Parity block of the line, then down to a whole line of the region,
        // so that each super-stripe line keys its own run.
        first = (s % B) / L * kBlock / L * L;
        last = (e % B) / L * kBlock / L * L;
    } else {
        const uint64_t L = g.lineBytes();
        first = (offset % B) / L * kBlock;
        last = ((end % B) + L - 1) / L * kBlock;
    }
    if (last == 0)
        last = regionSize;
}

}  // namespace

uint32_t ZoneManager::StripeRowCount(uint32_t regionBoundary, unsigned long offset, unsigned long length)
{
    if (length == 0 || regionBoundary == 0)
        return 0;
    const uint64_t B = regionBoundary;
    const uint64_t firstRow = uint64_t(offset) / B;
    const uint64_t lastRow = (uint64_t(offset) + length - 1) / B;
    return static_cast<uint32_t>(lastRow - firstRow + 1);
}

StatusCode ZoneManager::LockStripe(unsigned long zone, unsigned long offset, unsigned long length,
                                   CacheTrackerObject**& locks, IOTracker& iot)
{
    Entry entry;
    StripeGeometry geometry;
    StatusCode sc = findZone(mZoneTable, zone, "LockStripe", entry, geometry);
    if (sc != StatusCode::Success) {
        // Callers delete what a refusal leaves in locks.
        locks = nullptr;
        return sc;
    }
    if (geometry.lockEntries == 0)
        return sc;
    locks = new CacheTrackerObject*[geometry.lockEntries]();
    if (!insideZone(offset, length)) {
        SL_ERROR("ZoneOverflow: lock end=%llu\n", static_cast<unsigned long long>(uint64_t(offset) + length));
        return StatusCode::ZoneOverflow;
    }
    if (pRegionMetaDataTracker == nullptr)
        return StatusCode::DiskPackNotLoaded;

    // An empty slot or one on a missing disk still keys the lock: the key is
    // only a number.
    uint32_t slot = 0;
    const uint32_t at = static_cast<uint32_t>(offset);
    if (geometry.striped)
        (void)entry.CalculatePrimaryRedundancyRegion(at, slot);
    else
        (void)entry.CalculateDataRegion(at, slot);
    const uint16_t ld = entry.LogicalDisk[slot].get();
    const uint32_t region = entry.RegionNumber[slot].get();

    const uint64_t B = entry.GetRegionBoundary();
    if (B == 0) {
        SL_ERROR("Zone %lu: regionBoundary = 0\n", zone);
        return StatusCode::BadMetadata;
    }
    // One lock covers one row; a piece past its row's end would key the
    // next row's sectors of this row's region.
    if (offset % B + length > B) {
        SL_ERROR("LockStripe: range crosses a region row: zoneOffset=%lu, length=%lu, regionBoundary=%lu\n", offset,
                 length, static_cast<unsigned long>(B));
        return StatusCode::BadIOLength;
    }

    uint64_t first = 0;
    uint64_t last = 0;
    keyRange(entry, offset, length, B, first, last);
    const uint64_t base = uint64_t(region) * SystemDrivePackInfo.GetRegionSize();
    const uint64_t firstSector = (base + first) / kSector;
    const uint64_t count = last > first ? (base + last) / kSector - firstSector : 0;

    bool fired = false;
    sc = mErrorInjection.apiErrorInject(ApiLockStripeFail, StatusCode::CACHE_InvalidRange, fired);
    if (fired) {
        std::string name;
        std::string description;
        mErrorInjection.apiErrorName(ApiLockStripeFail, name, description);
        mErrorInjection.getTrace() << "Injecting API Error: " << name << " " << description << " with StatusCode "
                                   << sc << std::endl;
    } else {
        sc = pRegionMetaDataTracker->LockRange(ld, firstSector, static_cast<uint32_t>(count), locks[0], iot, 0);
    }
    if (sc != StatusCode::Success) {
        SL_ERROR("LockStripe locking failed range: LD=%u, region=%lu, regionOffsetFirst=%lu, regionOffsetLast=%lu, "
                 "rangeLength=%lu - %s\n",
                 unsigned(ld), static_cast<unsigned long>(region), static_cast<unsigned long>(first),
                 static_cast<unsigned long>(last), static_cast<unsigned long>(count), sc.Dump().c_str());
        SL_ERROR("LockStripe locking failed range: zoneOffset=%lu, length=%lu, regionBoundary=%lu\n", offset, length,
                 static_cast<unsigned long>(B));
        locks[0] = nullptr;
        return sc;
    }
    return StatusCode::Success;
}

StatusCode ZoneManager::UnlockStripe(unsigned long zone, CacheTrackerObject** locks, IOTracker& /*iot*/)
{
    Entry entry;
    StripeGeometry geometry;
    const StatusCode sc = findZone(mZoneTable, zone, "UnlockStripe", entry, geometry);
    if (sc != StatusCode::Success || geometry.lockEntries == 0)
        return sc;
    // An array whose lock was never taken (a failed LockStripe) is only freed.
    if (locks != nullptr && locks[0] != nullptr)
        pRegionMetaDataTracker->UnlockRange(*locks[0]);
    delete[] locks;
    return StatusCode::Success;
}

namespace {

// The row pieces of [offset, offset + length): the first up to the end of
// its row, the others a row each, the last what remains.
template <typename Visit>
StatusCode forEachPiece(uint64_t B, uint64_t offset, uint64_t length, Visit visit)
{
    uint32_t i = 0;
    while (length > 0) {
        const uint64_t piece = std::min(length, B - offset % B);
        const StatusCode sc = visit(i, offset, piece);
        if (sc != StatusCode::Success)
            return sc;
        offset += piece;
        length -= piece;
        ++i;
    }
    return StatusCode::Success;
}

}  // namespace

StatusCode ZoneManager::LockStripes(unsigned long zone, unsigned long offset, unsigned long length,
                                    CacheTrackerObject*** rows, IOTracker& iot)
{
    uint64_t B = 0;
    StatusCode sc = findRun(mZoneTable, zone, offset, length, B);
    if (sc != StatusCode::Success)
        return sc;
    uint32_t locked = 0;
    sc = forEachPiece(B, offset, length, [&](uint32_t i, uint64_t at, uint64_t piece) {
        // A row whose lock fails before its array is made must not free
        // whatever the slot held before.
        rows[i] = nullptr;
        const StatusCode one = LockStripe(zone, at, piece, rows[i], iot);
        if (one == StatusCode::Success)
            ++locked;
        return one;
    });
    if (sc == StatusCode::Success)
        return sc;
    SL_ERROR("LockStripes - LockStripe failed error = %s\n", sc.Dump().c_str());
    // Give back the rows already held, and the failed row's empty array, so
    // that nothing stays locked behind a failure the caller cannot undo.
    const uint32_t failed = locked;
    for (uint32_t i = 0; i <= failed; ++i) {
        if (rows[i] != nullptr && UnlockStripe(zone, rows[i], iot) == StatusCode::Success)
            rows[i] = nullptr;
    }
    return sc;
}

StatusCode ZoneManager::UnlockStripes(unsigned long zone, unsigned long offset, unsigned long length,
                                      CacheTrackerObject*** rows, IOTracker& iot)
{
    uint64_t B = 0;
    StatusCode sc = findRun(mZoneTable, zone, offset, length, B);
    if (sc != StatusCode::Success)
        return sc;
    sc = forEachPiece(B, offset, length, [&](uint32_t i, uint64_t, uint64_t) {
        const StatusCode one = UnlockStripe(zone, rows[i], iot);
        if (one != StatusCode::Success)
            SL_ERROR("UnlockStripes - UnlockStripe failed error = %s\n", one.Dump().c_str());
        return one;
    });
    return sc;
}
