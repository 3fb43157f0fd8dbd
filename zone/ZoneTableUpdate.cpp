/*
 * Writes the zone table to its three copies on disk and rebuilds copies that fall behind. A
 * changed entry goes to memory first, is then patched through the metadata cache into each copy,
 * and is followed by recovery blocks and new headers; one copy that takes it is enough. Copies
 * that missed it are marked stale and handed to the repair, which picks a disk, allocates a
 * region, writes the whole table there past the cache and then writes the headers. The bulk write
 * and the patch touch the same sectors, so the bulk write drops the cached ones behind it.
 */
#include <algorithm>
#include <cstring>
#include <ostream>
#include <set>
#include <utility>
#include <vector>

#include "buffers/CacheTrackerObject.h"
#include "buffers/DataBuffer.h"
#include "buffers/DataWindow.h"
#include "include/AssertReport.h"
#include "include/DrivePackInfo.h"
#include "pack/J2Manager.h"
#include "include/SystemState.h"
#include "util/IOTracker.h"
#include "zone/DiskSelection.h"
#include "zone/RegionManager.h"
#include "zone/RegionMetaDataTracker.h"
#include "zone/ZoneTable.h"
#include "zone/ZoneTableInternal.h"
#include "zone/ZoneTrace.h"

using Entry = ZoneTable::ZoneTableEntry;
using namespace zonetable;

namespace {

constexpr uint32_t kTableWindowBytes = 32768;
// A patch window starts on the sector boundary at or below the record, at most 511 bytes before
// it, so 1024 bytes hold any record of up to 513 bytes even when it runs into the next sector.
constexpr uint32_t kPatchBytes = 1024;

}  // namespace

// Rewrites every record of one copy from mEntries, at the place mCopies names for it. Each round
// reads a window, lays in the records that fit whole and writes the window back. An empty table
// needs only the flush.
StatusCode ZoneTable::WriteZoneTable(uint32_t dataCopy, IOTracker& iot)
{
    if (dataCopy >= CopyCount) {
        ZT_ERROR("WriteZoneTable - unknown dataCopy %u\n", dataCopy);
        return StatusCode::InternalError;
    }
    static const uint32_t kWriteFail[CopyCount] = {ApiZIS0WriteFail, ApiZIS1WriteFail, ApiZIS2WriteFail};
    RegionManager* rm = RegionManager::GetInstance();
    const uint16_t ld = mCopies[dataCopy].ld;
    const uint32_t region = mCopies[dataCopy].region;
    if (mEntryCount == 0)
        return rm->Flush(ld, iot);

    // The copy is rewritten past the journal: patches of it that committed
    // transactions still hold in the journal go to the disk first, or their
    // spill would put older records back over the new ones.
    J2Manager::GetInstance()->forceFlush(false);

    const uint64_t regionBytes = SystemDrivePackInfo.GetRegionSize();
    std::vector<uint8_t> buffer(kTableWindowBytes);
    uint32_t i = 0;
    while (i < mEntryCount) {
        const uint64_t first = uint64_t(mTableOffset) + uint64_t(i) * Entry::RecordSize;
        // Access starts on a sector: a record at byte 1300 gives a window from 1024 and lands 276
        // bytes into it. The next window starts at or below the first record not yet written, so
        // neighbouring windows may overlap.
        const uint64_t start = first / 512 * 512;
        if (first + Entry::RecordSize > regionBytes) {
            ZT_ERROR("ZoneTable write failed - %s\n", nameOf(StatusCode::OutOfSpace));
            return StatusCode::OutOfSpace;
        }
        // Near the end of the region the window shrinks so that it does not reach past it.
        const uint32_t bytes = static_cast<uint32_t>(std::min<uint64_t>(kTableWindowBytes, regionBytes - start));
        DataWindow window(bytes, 0, bytes);
        // The read keeps the bytes that no record of this round covers: those before the first
        // record, which may be the tail of the round before, and those after the last.
        StatusCode rc = rm->ReadData(ld, region, static_cast<uint32_t>(start), window, iot);
        if (rc != StatusCode::Success) {
            ZT_ERROR("ZoneTable read failed - %s\n", nameOf(rc));
            return rc;
        }
        DataBuffer buf{bytes, buffer.data()};
        window.Read(buf, 0, bytes);
        for (; i < mEntryCount; ++i) {
            const uint64_t at = uint64_t(mTableOffset) + uint64_t(i) * Entry::RecordSize;
            // A record that would cross the end of the window is left out; i stays on it and the
            // next round writes it whole.
            if (at + Entry::RecordSize > start + bytes)
                break;
            std::memcpy(buffer.data() + (at - start), &mEntries[i], Entry::RecordSize);
        }
        window.Write(buf);
        rc = rm->WriteData(ld, region, static_cast<uint32_t>(start), window, iot);
        // The test point fires only while records remain, so an injected failure leaves the copy
        // partly rewritten.
        if (rc == StatusCode::Success && i < mEntryCount) {
            StatusCode injected;
            if (apiPointFires(kWriteFail[dataCopy], StatusCode::WriteError, injected, true))
                rc = injected;
        }
        if (rc != StatusCode::Success) {
            ZT_ERROR("ZoneTable write failed - %s\n", nameOf(rc));
            // A failed write may still have changed some of the sectors, so the cached ones go on
            // this path too.
            dropCached(ld, region, start, bytes, iot);
            return rc;
        }
        dropCached(ld, region, start, bytes, iot);
    }
    return rm->Flush(ld, iot);
}

void ZoneTable::dropCached(uint16_t ld, uint32_t region, uint64_t start, uint32_t bytes, IOTracker& iot)
{
    // Cached sectors of the table are older than what was just written; a
    // later patch must read its window from the disk, not write them back.
    RegionMetaDataTracker* cache = SystemState::GetInstance()->pRegionMetaDataTracker;
    if (cache == nullptr)
        return;
    // The range is given in sectors, rounded up: 32768 bytes are 64 of them, 1000 bytes are 2. A
    // failure is traced and not returned, so the table write goes on.
    const StatusCode rc =
        cache->InvalidateRange(ld, RegionMetaDataTracker::ElementOf(region, start / 512), (bytes + 511) / 512, iot);
    if (rc != StatusCode::Success)
        ZT_ERROR("Dropping the cached ZoneTable of region %u:%u failed - %s\n", unsigned(ld), region, nameOf(rc));
}

// Changes one entry in memory and in the three copies. Only when all three copies fail is the
// change taken back and the first failure returned. Otherwise the result is the status of the
// header write, and a failed repair of the copies that missed the entry is only traced.
StatusCode ZoneTable::UpdateZoneTableEntry(uint32_t& zone, Entry& e, IOTracker& iot)
{
    if (mReadOnly) {
        ZT_ERROR("UpdateZoneTableEntry: ZoneManager in read only mode - returning error\n");
        return StatusCode::ReadOnlyMode;
    }
    if (verbose(zoneTraceVRBHFlow))
        zoneTraceVRBHFlow << e << std::endl;
    if (zone >= mEntryCount) {
        ZT_ERROR("Zone Number out of bounds\n");
        return StatusCode::InvalidZoneNumber;
    }
    // p is the record's place in the region and r the start of its sector; the record goes to p -
    // r in the patch window. For p = 5000, r is 4608 and the record goes to 392.
    const uint64_t p = uint64_t(zone) * Entry::RecordSize + mTableOffset;
    const uint64_t r = p / 512 * 512;
    if (r + kPatchBytes >= SystemDrivePackInfo.GetRegionSize()) {
        ZT_ERROR("Zone %u does not fit in the zone table's regions\n", zone);
        return StatusCode::OutOfSpace;
    }

    // The entry and both counts are kept from before the change in memory, because all three have
    // to go back together if no copy takes it.
    const Entry before = mEntries[zone];
    const uint32_t inUseBefore = mInUseCount;
    const uint32_t preinitializedBefore = mPreinitializedCount;
    UpdateZoneTableEntryInMemory(zone, e);

    static const uint32_t kWriteRangeFail[CopyCount] = {ApiZIS0WriteRangeFail, ApiZIS1WriteRangeFail,
                                                        ApiZIS1WriteRangeFail};
    RegionMetaDataTracker* cache = SystemState::GetInstance()->pRegionMetaDataTracker;
    bool took[CopyCount] = {false, false, false};
    StatusCode firstFailure = StatusCode::Success;
    for (uint32_t c = 0; c < CopyCount; ++c) {
        CacheTrackerObject* cto = nullptr;
        StatusCode rc = StatusCode::Success;
        StatusCode injected;
        // An injected error for the first copy replaces the lock, so cto stays null and the patch
        // below is skipped for it.
        if (c == 0 && apiPointFires(ApiZIS0Bad, StatusCode::ReadError, injected, false))
            rc = injected;
        else
            rc = lockCached(mCopies[c].ld, mCopies[c].region, static_cast<uint32_t>(r), kPatchBytes / 512, cto, iot);
        // The window is read, changed at the record alone and written back under the cache lock,
        // so neighbouring records keep their bytes. The unlock follows whether or not the write
        // succeeded.
        if (rc == StatusCode::Success) {
            uint8_t window[kPatchBytes];
            DataBuffer buf{kPatchBytes, window};
            cto->mWindow.Read(buf, 0, kPatchBytes);
            std::memcpy(window + (p - r), &e, Entry::RecordSize);
            cto->mWindow.Write(buf);
            rc = cache->WriteRange(*cto, iot);
            if (rc == StatusCode::Success && apiPointFires(kWriteRangeFail[c], StatusCode::DiskNotPresent, injected, false))
                rc = injected;
            unlockCached(*cto);
        }
        took[c] = rc == StatusCode::Success;
        if (!took[c] && firstFailure == StatusCode::Success)
            firstFailure = rc;
    }
    if (!took[0] && !took[1] && !took[2]) {
        // Nothing reached a disk: memory goes back to what the copies hold.
        mEntries[zone] = before;
        mInUseCount = inUseBefore;
        mPreinitializedCount = preinitializedBefore;
        ZT_ERROR("No copy of the ZIS took the entry of zone %u - %s\n", zone, nameOf(firstFailure));
        return firstFailure;
    }
    for (uint32_t c = 0; c < CopyCount; ++c)
        if (!took[c])
            mStale[c] = true;

    RegionManager* rm = RegionManager::GetInstance();
    // Recovery blocks are written only once at least one copy holds the entry. Region 0 marks an
    // empty slot, and a region that another zone holds keeps the block it has. An absent disk is
    // not traced, and no failure here changes the result.
    if (rm->recoverySpace()) {
        const std::set<std::pair<uint16_t, uint32_t>> borrowed = regionsHeldElsewhere(zone, e);
        const uint32_t slots = std::min(e.GetRegionCount(), Entry::MaxSlots);
        for (uint32_t s = 0; s < slots; ++s) {
            const uint32_t region = e.RegionNumber[s].get();
            if (region == 0 || borrowed.count({e.LogicalDisk[s].get(), region}) != 0)
                continue;
            RecoveryBlock::_ZISRecovery record;
            record.owner.ownerKind = RecoveryBlock::_ZISRecovery::_ZoneOwnership::None;
            record.zoneNumber = e.ZoneNumber.get();
            record.arrayIndex = static_cast<uint16_t>(s);
            record.zoneFlags = e.Flags.get();
            record.redundancyType = e.Redundancy.get();
            const uint16_t ld = e.LogicalDisk[s].get();
            const StatusCode rc = rm->WriteRecoveryBlock(ld, region, RecoveryBlock::ZONE, &record, nullptr, iot);
            if (rc != StatusCode::Success && rc != StatusCode::DiskNotPresent)
                ZT_ERROR("ZIS WriteRecoveryBlock failed for Region %u:%lu - %s\n", unsigned(ld),
                         static_cast<unsigned long>(region), nameOf(rc));
        }
        // The generation moves on once for the whole entry, after the blocks of all its slots.
        rm->IncrementRecoveryGeneration(iot);
    }

    const StatusCode rc = WriteZIS(false, iot);
    if (rc != StatusCode::Success)
        ZT_ERROR("ZISWrite failed - %s\n", nameOf(rc));
    if (took[0] && took[1] && took[2])
        return rc;
    // The copies that missed the entry are re-created at once; while that
    // fails they keep their old generation, so no load prefers them.
    bool good[CopyCount] = {took[0], took[1], took[2]};
    const StatusCode repaired = RepairZoneTable(good[0], good[1], good[2], iot);
    if (repaired != StatusCode::Success)
        ZT_ERROR("Repair of the ZIS copies that missed zone %u failed - %s\n", zone, nameOf(repaired));
    return rc;
}

// Returns the disk and region pairs of the entry that another zone in use also holds. For any zone
// but the scratch zone the set is empty.
std::set<std::pair<uint16_t, uint32_t>> ZoneTable::regionsHeldElsewhere(uint32_t zone, const Entry& e) const
{
    // Only the scratch zone shares regions: a patch builds the zone's new
    // layout there over the zone's own regions, and after the exchange the
    // old layout there keeps those the zone still uses. Their blocks name
    // the zone that holds them, whatever the scratch entry says meanwhile.
    std::set<std::pair<uint16_t, uint32_t>> held;
    if (zone != ScratchZone)
        return held;
    std::set<std::pair<uint16_t, uint32_t>> mine;
    const uint32_t slots = std::min(e.GetRegionCount(), Entry::MaxSlots);
    for (uint32_t s = 0; s < slots; ++s)
        if (e.RegionNumber[s].get() != 0)
            mine.insert({e.LogicalDisk[s].get(), e.RegionNumber[s].get()});
    for (uint32_t z = 0; z < mEntryCount && !mine.empty(); ++z) {
        const Entry& other = mEntries[z];
        if (z == zone || !other.HasFlag(Entry::InUse))
            continue;
        const uint32_t count = std::min(other.GetRegionCount(), Entry::MaxSlots);
        for (uint32_t s = 0; s < count; ++s) {
            const std::pair<uint16_t, uint32_t> at{other.LogicalDisk[s].get(), other.RegionNumber[s].get()};
            // Erasing from mine is both the test and the way to end early: with 3:40 and 5:12 in
            // the scratch entry and 5:12 in another zone, 5:12 moves to held and only 3:40 is
            // still looked for.
            if (at.second != 0 && mine.erase(at) != 0)
                held.insert(at);
        }
    }
    return held;
}

// Gives one copy a new region and fills it. A status other than Success means that no disk or
// region could be had, and it ends the whole repair. A failed table or header write returns
// Success with good still false, so that RepairZoneTable tries again.
StatusCode ZoneTable::recreateCopy(uint32_t copy, bool& good, bool& passEnds, IOTracker& iot)
{
    coutTrace << kCopyName[copy] << " ZIS bad, reallocating" << std::endl;
    // Each copy keeps off the disks of the other two while it can.
    static const uint32_t kAvoid[CopyCount][2] = {{2, 1}, {2, 0}, {1, 0}};
    uint16_t avoid1 = mCopies[kAvoid[copy][0]].ld;
    uint16_t avoid2 = mCopies[kAvoid[copy][1]].ld;
    uint16_t ld = 0;
    StatusCode rc = SelectDiskWithPreference(ld, avoid1, avoid2, false, 25, iot);
    if (rc != StatusCode::Success) {
        ZT_ERROR("No space to allocate a new %s ZIS outside of the reserve, error=%s. Trying again within the "
                 "reserve!\n",
                 kCopyLower[copy], nameOf(rc));
        // The second try may go into the reserve, and one free region is then enough instead of
        // 25.
        rc = SelectDiskWithPreference(ld, avoid1, avoid2, true, 1, iot);
        if (rc != StatusCode::Success) {
            ZT_ERROR("No space to allocate a new %s ZIS - failed init - %s\n", kCopyLower[copy], nameOf(rc));
            return rc;
        }
        if (copy == 0)
            ZT_ERROR("Allocating a new primary ZIS within the reserve on disk: %u!\n", unsigned(ld));
        else
            ZT_ERROR("Allocating a new %s ZIS (possibly within the reserve) on disk: %u!\n", kCopyLower[copy],
                     unsigned(ld));
    }
    uint32_t region = 0;
    rc = RegionManager::GetInstance()->AllocateRegions(ld, 1, &region, true, iot);
    if (rc != StatusCode::Success) {
        ZT_ERROR("Failed to get a region to store the %s ZIS - %s\n", kCopyLower[copy], nameOf(rc));
        return rc;
    }
    const CopyLocation old = mCopies[copy];
    // WriteZoneTable finds its target through mCopies, so the new place is entered before the
    // table is written; old is what undoes it.
    mCopies[copy] = {ld, region};
    coutTrace << "Region allocated for " << kCopyLower[copy] << " ZIS is LD:RN " << ld << ":" << region << std::endl;

    coutTrace << "Starting to copy the ZoneTable" << std::endl;
    rc = WriteZoneTable(copy, iot);
    coutTrace << "Finished copying the ZoneTable" << std::endl;
    if (rc != StatusCode::Success) {
        // No header names the new region yet: it goes back, and the copy
        // keeps the place the others record for it.
        mCopies[copy] = old;
        const StatusCode freed = RegionManager::GetInstance()->FreeRegions(ld, 1, &region, iot);
        if (freed != StatusCode::Success)
            ZT_ERROR("Failed to free the region %u:%u of the %s ZIS that could not be written - %s\n", unsigned(ld),
                     region, kCopyLower[copy], nameOf(freed));
        passEnds = true;
        return StatusCode::Success;
    }
    // The copy holds the full table from here on and may take headers again. The flag has to be
    // cleared before the header write, which is the last step that makes the copy good.
    mStale[copy] = false;
    if (WriteZIS(true, iot) == StatusCode::Success)
        good = true;
    return StatusCode::Success;
}

// Re-creates the copies whose flag is false and sets each flag once its copy is whole, so after a
// failure the caller still sees which ones were mended.
StatusCode ZoneTable::RepairZoneTable(bool& primaryGood, bool& secondaryGood, bool& tertiaryGood, IOTracker& iot)
{
    bool* good[CopyCount] = {&primaryGood, &secondaryGood, &tertiaryGood};
    if (primaryGood && secondaryGood && tertiaryGood)
        return StatusCode::Success;
    // A bad copy takes no header until it is re-created: a header write that
    // stops at it must not keep the others from their new generation.
    for (uint32_t c = 0; c < CopyCount; ++c)
        if (!*good[c])
            mStale[c] = true;
    static const uint32_t kOrder[CopyCount] = {2, 0, 1};
    // With all three copies bad the order is tertiary, primary, secondary. A failed table write
    // ends the pass and the next one starts over with the first bad copy in that order; a failed
    // header write lets the pass go on to the next copy.
    for (uint32_t pass = 0; pass < 3 && !(primaryGood && secondaryGood && tertiaryGood); ++pass) {
        for (uint32_t copy : kOrder) {
            if (*good[copy])
                continue;
            bool passEnds = false;
            const StatusCode rc = recreateCopy(copy, *good[copy], passEnds, iot);
            if (rc != StatusCode::Success)
                return rc;
            if (passEnds)
                break;
        }
    }
    if (!(primaryGood && secondaryGood && tertiaryGood)) {
        ZT_ERROR("RepairZoneTable failed after max retries reached\n");
        return StatusCode::InitFailed;
    }
    return StatusCode::Success;
}

std::ostream& ZoneTable::Dump(std::ostream& out, bool verboseDump) const
{
    out << std::endl << "ZoneTable : " << std::endl;
    out << " Number of Entries created : " << mEntryCount << std::endl;
    out << " Number of Entries in use  : " << mInUseCount << std::endl;
    out << " Number of Entries Init'd  : " << mPreinitializedCount << std::endl;
    out << " Primary ZIS disk          : " << mCopies[0].ld << std::endl;
    out << " Primary ZIS region        : " << mCopies[0].region << std::endl;
    out << " Secondary ZIS disk        : " << mCopies[1].ld << std::endl;
    out << " Secondary ZIS region      : " << mCopies[1].region << std::endl;
    out << " Tertiary ZIS disk         : " << mCopies[2].ld << std::endl;
    out << " Tertiary ZIS region       : " << mCopies[2].region << std::endl;
    out << " Table offset into region  : " << mTableOffset << std::endl;
    out << " Use of self-mirroring     : " << ((mOptions & SelfMirroringOption) ? "On" : "Off") << std::endl;
    out << " Use of dual-redundancy    : " << ((mOptions & DualRedundancyOption) ? "On" : "Off") << std::endl;
    // The zone size is asked for only once it has been set; until then the line shows 0.
    out << " Zone Size                 : " << (SystemDrivePackInfo.mZoneSet ? SystemDrivePackInfo.GetZoneSize() : 0)
        << std::endl;
    out << " Zone Table version        : " << mVersion << std::endl;
    out << " Zone Table generation     : " << mGeneration << std::endl;
    out << std::endl;
    if (verboseDump)
        for (uint32_t z = 0; z < mEntryCount; ++z)
            out << mEntries[z] << std::endl;
    return out;
}
