/*
 * Keeps the zone table in memory and its header, the ZIS, in three copies on disk, each at a disk
 * and region held in mCopies. LoadZoneTable takes those places from the disk pack manager,
 * compares generation numbers, loads through ReadZISAndTable and, outside read-only mode, has bad
 * copies repaired. WriteZIS goes the other way and stamps the next generation on a header built
 * from the members. Lookups and updates work on mEntries, whose size mEntryCount must match.
 * FindZIS stands apart: it scans raw disks and prints what it finds without changing the table.
 */
#include "zone/ZoneTable.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <ostream>
#include <sstream>
#include <vector>

#include "buffers/CacheTrackerObject.h"
#include "buffers/DataBuffer.h"
#include "buffers/DataWindow.h"
#include "include/AssertReport.h"
#include "include/DrivePackInfo.h"
#include "pack/DiskPackManager.h"
#include "pack/EventLogManager.h"
#include "platform/CRC.h"
#include "platform/FlashConfigData.h"
#include "include/SystemState.h"
#include "util/IOTracker.h"
#include "zone/DiskSelection.h"
#include "zone/RegionManager.h"
#include "zone/RegionMetaDataTracker.h"
#include "zone/ZoneTableInternal.h"
#include "zone/ZoneTrace.h"

using Entry = ZoneTable::ZoneTableEntry;
using namespace zonetable;

namespace {

uint32_t word32(const uint8_t* block, uint32_t at)
{
    // Copying the bytes instead of casting the pointer lets the offset be unaligned. The caller
    // must make sure that four bytes from it lie inside the block.
    LE32 v;
    std::memcpy(&v, block + at, sizeof v);
    return v.get();
}

uint16_t word16(const uint8_t* block, uint32_t at)
{
    LE16 v;
    std::memcpy(&v, block + at, sizeof v);
    return v.get();
}

// Flag words of versions 6 to 8: the named bits up to 0x10 stay, 0x20 goes,
// the old bits 6 to 31 move up to bits 8 to 31.
uint32_t convertOldFlags(uint32_t old) { return (old & 0x1F) | ((old >> 6) << 8); }

}  // namespace

// ---- construction and state ----

ZoneTable::ZoneTable() : eZoneTableLock("eZoneTableLock", 27), lMarkRegionUnusableLock("lMarkRegionUnusableLock", 31)
{
    // UnloadZoneTable resets the whole table state, so it runs under the exclusive table lock even
    // here.
    eZoneTableLock.LockExclusive();
    UnloadZoneTable();
    eZoneTableLock.LockRelease();

    ErrorInjection& zt = mErrorInjection;
    zt.declareAPIInjectionPoint("ZoneTable0.WriteFail", ApiZIS0WriteFail, "Writes to Zone Table (ZIS) 0 fail");
    zt.declareAPIInjectionPoint("ZoneTable1.WriteFail", ApiZIS1WriteFail, "Writes to Zone Table (ZIS) 1 fail");
    zt.declareAPIInjectionPoint("ZoneTable0.Bad", ApiZIS0Bad, "Forces the primary ZIS to be relocated");
    zt.declareAPIInjectionPoint("ZoneTable1.Bad", ApiZIS1Bad, "Forces the secondary ZIS to be relocated");
    zt.declareAPIInjectionPoint("ZoneTable0.WriteRangeFail", ApiZIS0WriteRangeFail,
                                "Calls to WriteRange on the Primary ZIS fail");
    zt.declareAPIInjectionPoint("ZoneTable1.WriteRangeFail", ApiZIS1WriteRangeFail,
                                "Calls to WriteRange on the Secondary ZIS fail");
    zt.declareAPIInjectionPoint("ZoneTable2.WriteFail", ApiZIS2WriteFail, "Writes to Zone Table (ZIS) 2 fail");
}

// An unknown copy number gives false and leaves both outputs as they were.
bool ZoneTable::getCopyLocation(uint32_t copy, uint16_t& ld, uint32_t& region) const
{
    if (copy >= CopyCount)
        return false;
    ld = mCopies[copy].ld;
    region = mCopies[copy].region;
    return true;
}

// The result depends on mTableOffset, so it means something only once a header was taken or
// createCopies has set the offset. 0 says that no entry fits or that the region size is not known
// yet.
uint32_t ZoneTable::maxEntries() const
{
    if (!SystemDrivePackInfo.mRegionSet)
        return 0;
    // Entry z fits while its record's 512-aligned start plus the two-sector
    // patch window stays below the region's end.
    const uint64_t regionBytes = SystemDrivePackInfo.GetRegionSize();
    // Below 1537 bytes not even a window starting at sector 1 would fit, and below 1025 the
    // subtraction that follows would wrap.
    if (regionBytes < 1025 + 512)
        return 0;
    // The limit is the first byte at which a record may no longer start. For a region of 1048576
    // bytes, 1047551 / 512 is 2045, so the last usable sector start is 1047040 and the limit is
    // 1047552; a window from there would reach the region's end exactly, which is already too far.
    const uint64_t limit = (regionBytes - 1025) / 512 * 512 + 512;
    if (limit <= mTableOffset)
        return 0;
    // Rounded up, because a record needs just its start below the limit. With 456-byte records and
    // 1000 bytes to the limit the starts 0, 456 and 912 all qualify, which makes 3.
    const uint64_t n = (limit - mTableOffset + Entry::RecordSize - 1) / Entry::RecordSize;
    return static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX));
}

// The status output is overwritten even when nothing fires, so a caller must go by the return
// value before using it.
bool ZoneTable::apiPointFires(uint32_t num, StatusCode defaultCode, StatusCode& sc, bool inLine)
{
    bool fired = false;
    sc = mErrorInjection.apiErrorInject(num, defaultCode, fired);
    if (!fired)
        return false;
    std::string name;
    std::string description;
    mErrorInjection.apiErrorName(num, name, description);
    mErrorInjection.getTrace() << (inLine ? "Injecting API Error (INLINE): " : "Injecting API Error: ") << name << " "
                               << description << " with StatusCode " << sc << std::endl;
    return true;
}

// ---- the header ----

uint32_t ZoneTable::RecordSizeOfVersion(uint32_t version)
{
    // The step between records on disk, which ReadZISAndTable uses both to check that the table
    // fits and to find record i. Version 9 is the 448-byte record with 8 bytes more; 0 marks a
    // version that cannot be read.
    if (version == 9)
        return 456;
    if (version == 7 || version == 8)
        return 448;
    if (version >= 2 && version <= 6)
        return 308;
    return 0;
}

// Checks signatures first, then the checksum over the length the header itself gives. The header
// must be writable, as its CRC field is changed for a moment and put back.
bool ZoneTable::ValidateZIS(ZoneInfoStructureHeader* header)
{
    if (header->Signature1.get() != ZISSignature1 || header->Signature2.get() != ZISSignature2) {
        ZT_ERROR("Bad signature\n");
        return false;
    }
    const uint32_t stored = header->CRC.get();
    // A stored CRC of 0 means that no checksum was recorded, and the signatures alone decide.
    if (stored == 0)
        return true;
    // The length comes from the disk: never past the header block.
    const uint32_t length = header->Length.get();
    if (length > ZISBlockBytes) {
        ZT_ERROR("ZIS: Bad header length %u\n", length);
        return false;
    }
    // WriteZIS computes the CRC with this field at 0, so it has to be 0 here too or no header
    // would match. The stored value goes back before the comparison, which leaves the block
    // unchanged on both outcomes.
    header->CRC = 0;
    const uint32_t actual = GetCRC(header, length);
    header->CRC = stored;
    if (actual != stored) {
        ZT_ERROR("ZIS: Bad Checksum, actual 0x%08x stored 0x%08x\n", actual, stored);
        return false;
    }
    return true;
}

// Reads the fields at the offsets of the header's own version into one common form, so that the
// loading code need not know the layouts. It does not validate; readHeader calls ValidateZIS
// first.
bool ZoneTable::ParseZIS(const uint8_t* block, ZISFields& out)
{
    out = ZISFields();
    // Set before the version is judged, so a caller that gets false can still report the number.
    out.version = word32(block, 16);
    if (out.version >= 7 && out.version <= 9) {
        out.generation = word32(block, 20);
        out.options = word16(block, 24);
        // The third disk number sits in the two bytes at 30, which versions 5 and 6 do not read.
        // The third region at 40 moves table offset, entry count and zone size 4 bytes further
        // than in those versions.
        for (uint32_t c = 0; c < 3; ++c) {
            out.ld[c] = word16(block, 26 + 2 * c);
            out.region[c] = word32(block, 32 + 4 * c);
        }
        out.hasTertiary = true;
        out.tableOffset = word32(block, 44);
        out.entryCount = word32(block, 48);
        out.zoneSize = word32(block, 52);
    } else if (out.version == 5 || out.version == 6) {
        out.generation = word32(block, 20);
        out.options = word16(block, 24);
        out.ld[0] = word16(block, 26);
        out.ld[1] = word16(block, 28);
        out.region[0] = word32(block, 32);
        out.region[1] = word32(block, 36);
        out.tableOffset = word32(block, 40);
        out.entryCount = word32(block, 44);
        out.zoneSize = word32(block, 48);
    } else if (out.version >= 2 && out.version <= 4) {
        // These versions store no generation, so the fields after the version sit 4 bytes earlier
        // than in version 5. Reporting 1 lets such copies tie with one another in the vote and
        // keeps them clear of 0, the value used for a copy without a generation.
        out.generation = 1;
        out.options = word16(block, 20);
        out.ld[0] = word16(block, 22);
        out.ld[1] = word16(block, 24);
        out.region[0] = word32(block, 28);
        out.region[1] = word32(block, 32);
        out.tableOffset = word32(block, 36);
        out.entryCount = word32(block, 40);
        out.zoneSize = word32(block, 44);
    } else {
        return false;
    }
    return true;
}

// Makes the header's view of the table current. A header older than version 7 names two places
// only, and then the third keeps the value it had, such as the one LoadZoneTable got from the
// pack.
void ZoneTable::takeHeader(const ZISFields& f)
{
    mCopies[0] = {f.ld[0], f.region[0]};
    mCopies[1] = {f.ld[1], f.region[1]};
    if (f.hasTertiary)
        mCopies[2] = {f.ld[2], f.region[2]};
    mTableOffset = f.tableOffset;
    mOptions = f.options;
    mVersion = f.version;
    mGeneration = f.generation;
}

// ---- lookups and in-memory changes ----

StatusCode ZoneTable::CheckZoneValid(uint32_t& zone) const
{
    // The bounds test has to come first, since it guards the index into mEntries.
    if (zone < mEntryCount && mEntries[zone].HasFlag(Entry::InUse))
        return StatusCode::Success;
    return StatusCode::InvalidZoneNumber;
}

bool ZoneTable::compareZoneFlags(const uint32_t& zone, const Entry::ZoneFlags& flags) const
{
    if (zone >= mEntryCount || !mEntries[zone].HasFlag(Entry::InUse))
        return false;
    // All the asked flags must be set, not just one: asking for 0x5 fails on an entry with 0x4.
    // Asking for no flags is true for a zone in use.
    return (mEntries[zone].Flags.get() & flags) == uint32_t(flags);
}

// Zone 1 is the second entry, so it exists only from a count of 2 on.
bool ZoneTable::ZoneOneHasRegions() const { return mEntryCount >= 2 && mEntries[1].HasRegions(); }

// Unlike LookupZone, this also hands out entries that are not in use. On failure the output is
// untouched.
StatusCode ZoneTable::RawLookupZone(uint32_t zone, Entry& out) const
{
    if (zone >= mEntryCount) {
        ZT_ERROR("Zone Number %u out of bounds\n", zone);
        return StatusCode::InvalidZoneNumber;
    }
    // Held while copying so that a StampLastWritten running at the same time cannot change the
    // timestamp halfway through.
    std::lock_guard<std::mutex> hold(mStampLock);
    out = mEntries[zone];
    return StatusCode::Success;
}

// Changes memory only, and an unknown zone is ignored without an error. The stamp does not outlive
// a load, because convertRecord sets it back to 0.
void ZoneTable::StampLastWritten(uint32_t zone, uint32_t seconds)
{
    if (zone >= mEntryCount)
        return;
    std::lock_guard<std::mutex> hold(mStampLock);
    mEntries[zone].LastWrittenTimestamp = seconds;
}

// Requires the zone to exist and to be in use; otherwise the output stays as it was. The flag is
// read before mStampLock is taken, as that lock covers the copy against timestamp changes and not
// against changes of the entry.
StatusCode ZoneTable::LookupZone(uint32_t& zone, Entry& out) const
{
    if (zone >= mEntryCount) {
        ZT_ERROR("Zone Number %u out of bounds\n", zone);
        return StatusCode::InvalidZoneNumber;
    }
    if (!mEntries[zone].HasFlag(Entry::InUse)) {
        ZT_ERROR("Zone Number %u not currently in use\n", zone);
        return StatusCode::InvalidZoneNumber;
    }
    std::lock_guard<std::mutex> hold(mStampLock);
    out = mEntries[zone];
    return StatusCode::Success;
}

// Counts move only when a flag changes between the old and the new entry, so replacing one used
// entry by another leaves mInUseCount alone. It must run before the slot is overwritten, while the
// old flags can still be read.
void ZoneTable::adjustCounts(const Entry& old, const Entry& e, bool countPreinitialized)
{
    if (e.HasFlag(Entry::InUse) && !old.HasFlag(Entry::InUse))
        ++mInUseCount;
    else if (!e.HasFlag(Entry::InUse) && old.HasFlag(Entry::InUse))
        --mInUseCount;
    if (!countPreinitialized)
        return;
    if (e.HasFlag(Entry::Preinitialized) && !old.HasFlag(Entry::Preinitialized))
        ++mPreinitializedCount;
    else if (!e.HasFlag(Entry::Preinitialized) && old.HasFlag(Entry::Preinitialized))
        --mPreinitializedCount;
}

// The entry is replaced in memory and nothing is written to disk here; making the copies match is
// up to the caller.
StatusCode ZoneTable::UpdateZoneTableEntryInMemory(uint32_t& zone, Entry& e)
{
    if (zone >= mEntryCount) {
        ZT_ERROR("Zone Number out of bounds\n");
        return StatusCode::InvalidZoneNumber;
    }
    adjustCounts(mEntries[zone], e, true);
    mEntries[zone] = e;
    return StatusCode::Success;
}

// Looks for a place in three steps: an unused slot without regions, then a slot left by a creation
// that never completed, then a new slot at the end. On success the caller's entry carries its new
// zone number. The table copies on disk are not written here.
StatusCode ZoneTable::InsertEntry(Entry& e, IOTracker& iot)
{
    if (mReadOnly) {
        ZT_ERROR("InsertEntry: ZoneManager in read only mode - returning error\n");
        return StatusCode::ReadOnlyMode;
    }
    // Puts the entry into an existing slot. The zone number is set first so that the stored entry
    // agrees with its index, which AddEntry demands when the table is loaded again.
    auto store = [&](uint32_t zone) {
        e.ZoneNumber = zone;
        adjustCounts(mEntries[zone], e, false);
        mEntries[zone] = e;
        if (verbose(zoneTraceVRBHFlow))
            zoneTraceVRBHFlow << mEntries[zone] << std::endl;
        return StatusCode::Success;
    };
    // When every entry is in use the first scan cannot find anything, so the count spares it.
    if (mInUseCount < mEntryCount) {
        for (uint32_t z = 0; z < mEntryCount; ++z)
            if (!mEntries[z].HasFlag(Entry::InUse) && !mEntries[z].HasRegions())
                return store(z);
    }
    // An entry whose creation never completed, its regions given back. One in
    // use is never taken, whatever its flags say.
    for (uint32_t z = 0; z < mEntryCount; ++z) {
        Entry& old = mEntries[z];
        // Any one of these flags protects the slot: a finished zone keeps its data and one still
        // initializing is being worked on.
        if (old.HasFlag(Entry::InUse) || old.HasFlag(Entry::InitializationComplete) ||
            old.HasFlag(Entry::Initializing))
            continue;
        if (old.HasRegions()) {
            // The region count comes from the entry's own data, so it is capped at the size of the
            // slot arrays before it is used as a loop bound.
            const uint32_t slots = std::min(old.GetRegionCount(), Entry::MaxSlots);
            for (uint32_t i = 0; i < slots; ++i) {
                uint32_t region = old.RegionNumber[i].get();
                // Region 0 marks an empty slot and must not be freed. The others go back one by
                // one, because each may lie on a different disk, and this has to happen before
                // store overwrites the last record of them.
                if (region != 0)
                    RegionManager::GetInstance()->FreeRegions(old.LogicalDisk[i].get(), 1, &region, iot);
            }
        }
        return store(z);
    }
    // Every record must stay patchable inside the copies' regions.
    if (mEntryCount >= maxEntries()) {
        ZT_ERROR("InsertEntry: the zone table is full at %u entries\n", mEntryCount);
        return StatusCode::OutOfSpace;
    }
    // The next zone number is the current count: with 5 entries numbered 0 to 4 the new one
    // becomes 5. Vector and count must grow together, since the bounds checks use the count.
    e.ZoneNumber = mEntryCount;
    mEntries.push_back(e);
    ++mEntryCount;
    if (e.HasFlag(Entry::InUse))
        ++mInUseCount;
    if (verbose(zoneTraceVRBHFlow))
        zoneTraceVRBHFlow << e << std::endl;
    return StatusCode::Success;
}

// Used while loading, where records arrive in order. The entry must carry exactly the next number:
// after zones 0 to 2 only number 3 is accepted, so a record that sits in the wrong place ends the
// load with BadMetadata.
StatusCode ZoneTable::AddEntry(Entry& e)
{
    if (e.ZoneNumber.get() != mEntryCount) {
        ZT_ERROR_STREAM << "Error adding entry:" << e << std::endl;
        return StatusCode::BadMetadata;
    }
    mEntryCount = e.ZoneNumber.get() + 1;
    if (e.HasFlag(Entry::InUse)) {
        ++mInUseCount;
        if (e.HasFlag(Entry::Preinitialized))
            ++mPreinitializedCount;
    }
    if (verbose(zoneTraceVRBHFlow))
        zoneTraceVRBHFlow << e << std::endl;
    mEntries.push_back(e);
    return StatusCode::Success;
}

StatusCode ZoneTable::UnloadZoneTable()
{
    // Swapping with an empty vector gives the memory back, while clear would keep the capacity.
    std::vector<Entry>().swap(mEntries);
    mEntryCount = 0;
    mInUseCount = 0;
    mPreinitializedCount = 0;
    mCopies[0] = CopyLocation();
    mCopies[1] = CopyLocation();
    mTableOffset = 0;
    mOptions = 0;
    mVersion = 0;
    for (bool& stale : mStale)
        stale = false;

    FlashConfigData* flash = FlashConfigData::GetInstance();
    uint32_t ddr = 0;
    flash->GetValueUint32(FlashConfigData::DDRMode, ddr);
    if (ddr != 0) {
        coutTrace << "Enabling Dual Disk Redundancy since flash flag is set" << std::endl;
        mOptions |= DualRedundancyOption;
        // The setting acts once.
        flash->SetValueUint32(FlashConfigData::DDRMode, 0);
    }
    // Unlike DDRMode this setting is not reset after use, so it acts again at each unload.
    uint32_t demo = 0;
    flash->GetValueUint32(FlashConfigData::DemoMode, demo);
    if (demo != 0) {
        coutTrace << "Enabling Dual Disk Redundancy since Demo Mode is enabled" << std::endl;
        mOptions |= DualRedundancyOption;
    }
    return StatusCode::Success;
}

// ---- cached I/O ----

StatusCode ZoneTable::lockCached(uint16_t ld, uint32_t region, uint32_t byteOffset, uint32_t sectors,
                                 CacheTrackerObject*& cto, IOTracker& iot)
{
    // On success the range stays locked and the caller has to release it through unlockCached. On
    // failure there is nothing to unlock, and the callers return at once.
    RegionMetaDataTracker* cache = SystemState::GetInstance()->pRegionMetaDataTracker;
    if (cache == nullptr)
        return StatusCode::InternalError;
    // The cache counts in 512-byte sectors, so the byte offset is cut down to its sector: offset
    // 1024 becomes sector 2 of the region.
    const uint64_t element = RegionMetaDataTracker::ElementOf(region, byteOffset / 512);
    cto = nullptr;
    return cache->LockAndLookupRange(ld, element, sectors, cto, iot, 0);
}

void ZoneTable::unlockCached(CacheTrackerObject& cto)
{
    SystemState::GetInstance()->pRegionMetaDataTracker->UnlockRange(cto);
}

StatusCode ZoneTable::readCached(uint16_t ld, uint32_t region, uint32_t byteOffset, uint32_t sectors,
                                 uint8_t* buffer, IOTracker& iot)
{
    // The bytes are copied out while the range is locked and the lock is dropped before returning,
    // so the caller works on its own copy. The buffer must hold sectors * 512 bytes.
    CacheTrackerObject* cto = nullptr;
    const StatusCode rc = lockCached(ld, region, byteOffset, sectors, cto, iot);
    if (rc != StatusCode::Success)
        return rc;
    DataBuffer out{sectors * 512, buffer};
    cto->mWindow.Read(out, 0, out.length);
    unlockCached(*cto);
    return StatusCode::Success;
}

// ---- reading and writing the headers ----

StatusCode ZoneTable::readHeader(uint16_t ld, uint32_t region, uint32_t offset, ZISFields& f, IOTracker& iot)
{
    // A private copy of the block is needed, as ValidateZIS writes to the CRC field while it
    // checks and must not do that in the cache.
    std::vector<uint8_t> block(ZISBlockBytes);
    const StatusCode rc = readCached(ld, region, offset, ZISBlockBytes / 512, block.data(), iot);
    if (rc != StatusCode::Success) {
        ZT_ERROR("Error during cache lookup of ZIS - %s\n", nameOf(rc));
        return rc;
    }
    if (!ValidateZIS(reinterpret_cast<ZoneInfoStructureHeader*>(block.data()))) {
        ZT_ERROR("ZIS invalid\n");
        return StatusCode::BadMetadata;
    }
    if (!ParseZIS(block.data(), f)) {
        ZT_ERROR("Unsupported ZIS version number = %u\n", f.version);
        return StatusCode::BadMetadata;
    }
    return StatusCode::Success;
}

// The generation is set only on success; the caller must not rely on it after an error.
StatusCode ZoneTable::ReadZISGeneration(uint16_t ld, uint32_t region, uint32_t offset, uint32_t& generation,
                                        IOTracker& iot)
{
    ZISFields f;
    const StatusCode rc = readHeader(ld, region, offset, f, iot);
    if (rc == StatusCode::Success)
        generation = f.generation;
    return rc;
}

// Builds one header and writes it to the copies in turn, stopping at the first failure. Copies
// after that one keep the older generation, and this is what lets voteOnGenerations tell them from
// the written ones at the next load.
StatusCode ZoneTable::WriteZIS(bool updateLocations, IOTracker& iot)
{
    uint32_t generation = mGeneration + 1;
    // When the counter wraps from 0xFFFFFFFF it skips 0, because LoadZoneTable uses 0 for a copy
    // whose generation could not be read.
    if (generation == 0)
        generation = 1;
    std::vector<uint8_t> block(ZISBlockBytes, 0);
    auto* h = reinterpret_cast<ZoneInfoStructureHeader*>(block.data());
    h->Signature1 = ZISSignature1;
    h->Signature2 = ZISSignature2;
    // The length stored here is also the length the CRC is taken over, so ValidateZIS later checks
    // the same bytes.
    h->Length = ZISHeaderLength;
    h->Version = ZISCurrentVersion;
    h->Generation = generation;
    h->Options = mOptions;
    h->PrimaryLogicalDisk = mCopies[0].ld;
    h->SecondaryLogicalDisk = mCopies[1].ld;
    h->TertiaryLogicalDisk = mCopies[2].ld;
    h->PrimaryRegion = mCopies[0].region;
    h->SecondaryRegion = mCopies[1].region;
    h->TertiaryRegion = mCopies[2].region;
    h->TableOffset = mTableOffset;
    h->EntryCount = mEntryCount;
    h->ZoneSize = SystemDrivePackInfo.GetZoneSize();
    h->CRC = 0;
    h->CRC = GetCRC(h, ZISHeaderLength);
    // Memory moves on before any copy is written. If generation 8 reaches the primary and the
    // secondary fails, the next attempt writes 9 and not a second header numbered 8 with other
    // contents.
    mVersion = ZISCurrentVersion;
    mGeneration = generation;

    static const StatusCode kBad[CopyCount] = {StatusCode::ZM_BadPrimaryZIS, StatusCode::ZM_BadSecondaryZIS,
                                               StatusCode::ZM_BadTertiaryZIS};
    for (uint32_t c = 0; c < CopyCount; ++c) {
        // A copy that missed an entry keeps its old generation until re-created.
        if (mStale[c])
            continue;
        const uint16_t ld = mCopies[c].ld;
        const uint32_t region = mCopies[c].region;
        CacheTrackerObject* cto = nullptr;
        StatusCode rc = lockCached(ld, region, 0, ZISBlockBytes / 512, cto, iot);
        if (rc != StatusCode::Success) {
            ZT_ERROR("Error during cache lookup of %s ZIS - %s\n", kCopyName[c], nameOf(rc));
            return kBad[c];
        }
        DataBuffer in{ZISBlockBytes, block.data()};
        // This changes the cached window only; WriteRange then writes it out. The range stays
        // locked over both steps and is released before the result is looked at, so a failed write
        // does not leave it locked.
        cto->mWindow.Write(in);
        if (verbose(zoneTraceVRBHFlow))
            zoneTraceVRBHFlow << "Write back " << kCopyName[c] << " ZIS to cache " << static_cast<void*>(cto) << std::endl;
        rc = SystemState::GetInstance()->pRegionMetaDataTracker->WriteRange(*cto, iot);
        unlockCached(*cto);
        if (rc != StatusCode::Success) {
            ZT_ERROR("Error during cache WriteRange of %s ZIS - %s\n", kCopyName[c], nameOf(rc));
            return kBad[c];
        }
        RegionManager* rm = RegionManager::GetInstance();
        if (rm->recoverySpace()) {
            rc = rm->WriteRecoveryBlock(ld, region, RecoveryBlock::ZIS, nullptr, nullptr, iot);
            // A failed recovery block is logged and no more; the header itself has been written
            // and the copy counts as good.
            if (rc != StatusCode::Success)
                ZT_ERROR("ZIS WriteRecoveryBlock failed - %s\n", nameOf(rc));
        }
        if (updateLocations) {
            uint16_t recordedLd = 0;
            uint32_t recordedRegion = 0;
            DiskPackManager* dpm = DiskPackManager::GetInstance();
            const bool known = dpm->getZMInfo(static_cast<uint16_t>(c), recordedLd, recordedRegion, iot) ==
                               StatusCode::Success;
            // The pack's record is rewritten only if it is unreadable or names another place. The
            // next load finds the copies through this record, so failing to set it counts as a
            // failed copy although the header was written.
            if (!known || recordedLd != ld || recordedRegion != region) {
                if (dpm->setZMInfo(c, ld, region, iot) != StatusCode::Success)
                    return kBad[c];
            }
        }
    }
    return StatusCode::Success;
}

// ---- loading ----

Entry ZoneTable::convertRecord(const uint8_t* record, uint32_t version)
{
    // Fields that an older record does not have keep the values of a default entry.
    Entry e;
    if (version == 9) {
        // The version 9 record has the same layout as the entry in memory, so its bytes are taken
        // whole.
        std::memcpy(static_cast<void*>(&e), record, Entry::RecordSize);
    } else if (version == 7 || version == 8) {
        std::memcpy(static_cast<void*>(&e), record, 448);
        // The flag word was copied along in its old form and has to be converted in place. For
        // example 0x61 becomes 0x101: bit 0 stays, 0x20 is dropped and the old bit 6 becomes bit
        // 8.
        e.Flags = convertOldFlags(e.Flags.get());
        e.Reserved452 = 4096;
    } else if (version == 6) {
        e.ZoneNumber = word32(record, 4);
        e.Redundancy = word32(record, 8);
        // The arrays lie back to back: 48 disk numbers of 2 bytes run from 12 to 108 and 48
        // regions of 4 bytes from there to 300, where the flag word follows. Before version 6
        // everything starts 4 bytes later, which puts the flag bytes at 304.
        for (uint32_t i = 0; i < 48; ++i) {
            e.LogicalDisk[i] = word16(record, 12 + 2 * i);
            e.RegionNumber[i] = word32(record, 108 + 4 * i);
        }
        e.Flags = convertOldFlags(word32(record, 300));
    } else {
        const uint32_t number = word32(record, 4);
        // The top bit of the number is a flag and not part of it: 0x80000001 is zone 1, marked
        // MirrorOnly and Metadata.
        e.ZoneNumber = number & 0x7FFFFFFF;
        uint32_t flags = 0;
        if (number & 0x80000000u)
            flags |= Entry::MirrorOnly | Entry::Metadata;
        if (record[8] & 1)
            flags |= Entry::InUse;
        if (record[304] & 1)
            flags |= Entry::Preinitialized;
        if (record[305] & 1)
            flags |= Entry::InitializationComplete;
        e.Flags = flags;
        e.Redundancy = word32(record, 12);
        for (uint32_t i = 0; i < 48; ++i) {
            e.LogicalDisk[i] = word16(record, 16 + 2 * i);
            e.RegionNumber[i] = word32(record, 112 + 4 * i);
        }
    }
    // InsertEntry passes over entries that are initializing, so a flag left from before the load
    // would keep an abandoned slot from being used again.
    e.SetFlag(Entry::Initializing, false);
    e.LastWrittenTimestamp = 0;
    e.Reserved448 = 0;
    return e;
}

// Replaces the table in memory by the one at the given place. The old table is dropped first, and
// an error while reading records leaves those already added, so the caller must not use the table
// after a failure.
StatusCode ZoneTable::ReadZISAndTable(uint16_t ld, uint32_t region, uint32_t offset, IOTracker& iot)
{
    UnloadZoneTable();

    ZISFields f;
    StatusCode rc = readHeader(ld, region, offset, f, iot);
    if (rc != StatusCode::Success)
        return rc;
    coutTrace << "Found ZIS layout version " << f.version << std::endl;

    // The geometry the header claims must be the pack's and the table must lie
    // inside the region, past the header block that every header write
    // replaces, before a record is read.
    const uint64_t regionBytes = SystemDrivePackInfo.GetRegionSize();
    const uint32_t recordSize = RecordSizeOfVersion(f.version);
    // The products are taken in 64 bits, because the count comes from disk: 536870912 records of
    // 448 bytes would wrap to exactly 0 in 32 bits and seem to fit.
    if (uint64_t(f.zoneSize) != regionBytes * Entry::RegionsPerCopy || f.tableOffset < ZISBlockBytes ||
        uint64_t(offset) + f.tableOffset + uint64_t(f.entryCount) * recordSize > regionBytes) {
        ZT_ERROR("ZIS geometry does not fit the region: ZoneSize %u, table offset %u, %u entries\n", f.zoneSize,
                 f.tableOffset, f.entryCount);
        return StatusCode::BadMetadata;
    }

    // Taken over only after the checks, so a header with the wrong geometry changes neither the
    // copy locations nor the pack's zone size.
    takeHeader(f);
    SystemDrivePackInfo.SetZoneSize(f.zoneSize);

    coutTrace << "Loading ZoneTable from disk" << std::endl;
    const bool formatChanged = f.version < ZISCurrentVersion;
    std::vector<uint8_t> window(ZISBlockBytes);
    uint32_t windowStart = 0;
    uint32_t windowBytes = 0;
    for (uint32_t i = 0; i < f.entryCount; ++i) {
        // Every record was shown above to end inside the region, so this offset stays within it
        // too.
        const uint32_t at = offset + f.tableOffset + i * recordSize;
        // Records are not aligned to sectors and may cross the end of the window. A record that
        // does not fit whole starts a new window at its own sector: one at 8664 gives a start of
        // 8192 and is then found 472 bytes in.
        if (windowBytes == 0 || at + recordSize > windowStart + windowBytes) {
            windowStart = at / 512 * 512;
            // Near the region's end the window is shortened so that the read does not run into the
            // next region.
            windowBytes = static_cast<uint32_t>(std::min<uint64_t>(ZISBlockBytes, regionBytes - windowStart));
            rc = readCached(ld, region, windowStart, windowBytes / 512, window.data(), iot);
            if (rc != StatusCode::Success) {
                ZT_ERROR("Error during cache lookup of ZoneTable segment - %s\n", nameOf(rc));
                return rc;
            }
        }
        Entry e = convertRecord(window.data() + (at - windowStart), f.version);

        const uint32_t type = e.Redundancy.get();
        // The type is checked on unused entries as well, so a single record with an unsupported
        // type stops the load.
        if ((type >= 3 && type <= 6) || type > Entry::RedundancyNotSet) {
            std::ostream& t = zoneTraceErrorFlow;
            t << ovuSourceFile(__FILE__) << ":" << __LINE__ << " ReadZISAndTable: Zone " << i << " has a RedundancyType of ";
            Entry::DecodeRedundancyType(t, e.GetRedundancy());
            t << " which is no longer supported" << std::endl;
            return StatusCode::BadMetadata;
        }
        // Compares the entry's regions with the region manager's view. In read-only mode this is
        // left out, and such a mismatch does not stop the load.
        if (!mReadOnly) {
            const uint32_t slots = std::min(e.GetRegionCount(), Entry::MaxSlots);
            for (uint32_t s = 0; s < slots; ++s) {
                const uint32_t r = e.RegionNumber[s].get();
                if (r == 0)
                    continue;
                bool allocated = true;
                const uint16_t sld = e.LogicalDisk[s].get();
                // Only a clear answer that the region is unallocated counts against the entry. If
                // the query itself fails, the region is given the benefit of the doubt.
                if (RegionManager::GetInstance()->IsAllocated(sld, r, allocated, iot) != StatusCode::Success ||
                    allocated)
                    continue;
                ZT_ERROR_STREAM << "ZoneTableEntry for Zone " << i
                                   << " using Region LD:" << sld << " RN:" << r << " which RM reports as unallocated";
                // Zone 1 loses the region and the load goes on, while for other zones the same
                // finding is fatal. With the slot set to 0, later code sees it as empty.
                if (i == 1) {
                    zoneTraceErrorFlow << ". Ignore it." << std::endl;
                    e.RegionNumber[s] = 0;
                    continue;
                }
                zoneTraceErrorFlow << std::endl << e << std::endl;
                return StatusCode::BadMetadata;
            }
        }
        // MirrorOnly stays on metadata zones, on zone 1 and on unused entries; other zones in use
        // lose it, in memory at first.
        if (e.HasFlag(Entry::InUse) && e.HasFlag(Entry::MirrorOnly) && !e.HasFlag(Entry::Metadata) && i != 1) {
            e.SetFlag(Entry::MirrorOnly, false);
            coutTrace << "Removing MirrorOnly flag from ZoneNumber " << i << std::endl;
        }
        rc = AddEntry(e);
        if (rc != StatusCode::Success) {
            ZT_ERROR("Error during adding ZoneTableEntry - %s\n", nameOf(rc));
            return rc;
        }
    }
    coutTrace << "ZoneTable load from disk complete" << std::endl;

    if (formatChanged && !mReadOnly) {
        coutTrace << "ZoneTable format changed - writing out updated format" << std::endl;
        IOTracker rw(IOTracker::RW);
        // All three copies are passed as not good, since none of them is in the current format yet
        // and each has to be written anew.
        bool good[CopyCount] = {false, false, false};
        rc = RepairZoneTable(good[0], good[1], good[2], rw);
        rw.commit();
        if (rc != StatusCode::Success) {
            ZT_ERROR_STREAM << "Error during update/relocation of ZoneTable: "
                               << rc << std::endl;
            return rc;
        }
    }
    return StatusCode::Success;
}

// Runs in fixed steps: find the places, vote on the generations, load, and then, unless read-only,
// create missing tables, check the copies and repair them. Without a recorded place the reading
// steps are skipped and createCopies takes over.
StatusCode ZoneTable::LoadZoneTable(IOTracker& iot)
{
    coutTrace << "ZoneTable read-only status is " << (mReadOnly ? "true" : "false") << std::endl;

    DiskPackManager* dpm = DiskPackManager::GetInstance();
    bool located[CopyCount] = {false, false, false};
    bool anyLocation = false;
    for (uint32_t c = 0; c < CopyCount; ++c) {
        uint16_t ld = 0;
        uint32_t region = 0;
        const StatusCode rc = dpm->getZMInfo(static_cast<uint16_t>(c), ld, region, iot);
        if (rc == StatusCode::Success) {
            mCopies[c] = {ld, region};
            located[c] = anyLocation = true;
            coutTrace << "LoadZoneTable: got " << kCopyName[c] << " location (" << ld << ":" << region << ")"
                      << std::endl;
        } else {
            // A copy without a recorded place gets the default location and takes no part in the
            // vote.
            mCopies[c] = CopyLocation();
            ZT_ERROR("%sZIS not available from RegionManager - %s\n", kCopyName[c], nameOf(rc));
        }
    }

    // The copies that answered with an older generation than the newest:
    // rewritten below, whatever the consistency check finds at the place the
    // loaded header names (the pack's record of the place may lag behind it).
    bool tooOld[CopyCount] = {false, false, false};
    uint32_t generation[CopyCount] = {0, 0, 0};
    if (anyLocation) {
        bool usable[CopyCount] = {false, false, false};
        for (uint32_t c = 0; c < CopyCount; ++c) {
            if (!located[c])
                continue;
            const StatusCode rc = ReadZISGeneration(mCopies[c].ld, mCopies[c].region, 0, generation[c], iot);
            if (rc == StatusCode::Success) {
                usable[c] = true;
            } else {
                ZT_ERROR("%sZIS generation unavailable - %s\n", kCopyName[c], nameOf(rc));
                generation[c] = 0;
            }
            coutTrace << "LoadZoneTable: " << kCopyName[c] << " generation number is " << generation[c] << std::endl;
        }
        if (!usable[0] && !usable[1] && !usable[2]) {
            ZT_ERROR("No copy of the ZIS produced a good generation number\n");
            return StatusCode::BadMetadata;
        }
        // The vote clears usable for the losers, so the state before it is kept. A copy that
        // answered but is no longer usable is too old; one that never answered is left to the
        // consistency check.
        bool answered[CopyCount];
        std::copy(std::begin(usable), std::end(usable), std::begin(answered));
        voteOnGenerations(usable, generation);
        for (uint32_t c = 0; c < CopyCount; ++c)
            tooOld[c] = answered[c] && !usable[c];

        bool loaded = false;
        for (uint32_t c = 0; c < CopyCount && !loaded; ++c) {
            if (!usable[c]) {
                if (c == 2 && !loaded)
                    ZT_ERROR("Failed to load PrimaryZIS and SecondaryZIS but TertiaryZIS not available\n");
                continue;
            }
            // The load replaces the locations; keep the one it is loading from.
            const CopyLocation from = mCopies[c];
            coutTrace << kCopyName[c] << "ZIS: Disk=" << from.ld << ", Region=" << from.region << ", Offset=" << 0
                      << std::endl;
            loaded = ReadZISAndTable(from.ld, from.region, 0, iot) == StatusCode::Success;
            if (!loaded && c < 2)
                ZT_ERROR("Unable to load %sZIS\n", kCopyName[c]);
        }
        if (!loaded) {
            ZT_ERROR("Failed to load any copy of the ZIS\n");
            return StatusCode::BadMetadata;
        }
    }

    // A read-only load ends here, because creating and repairing both write.
    if (mReadOnly) {
        if (!anyLocation) {
            ZT_ERROR("No ZIS locations available from RegionManager, cannot create in read-only mode\n");
            return StatusCode::BadMetadata;
        }
        return StatusCode::Success;
    }

    if (!anyLocation) {
        const StatusCode rc = createCopies();
        if (rc != StatusCode::Success)
            return rc;
    }

    bool good[CopyCount];
    bool allGood = true;
    for (uint32_t c = 0; c < CopyCount; ++c) {
        // The check stands first so that it runs for an old copy too. Such a copy counts as bad
        // even when the check passes.
        good[c] = ConsistencyCheck(c, coutTrace, true) == StatusCode::Success && !tooOld[c];
        allGood = allGood && good[c];
    }
    if (allGood)
        return StatusCode::Success;
    IOTracker rw(IOTracker::RW);
    const StatusCode rc = RepairZoneTable(good[0], good[1], good[2], rw);
    rw.commit();
    for (uint32_t c = 0; c < CopyCount; ++c)
        if (tooOld[c])
            reportStaleCopy(c, generation[c], good[c], rc);
    return rc;
}

// Tells the outcome for one stale copy in the trace and, if there is an event log, there as well.
// It runs after the repair, when mGeneration and the copy's location are up to date.
void ZoneTable::reportStaleCopy(uint32_t copy, uint32_t generation, bool rewritten, StatusCode rc) const
{
    std::ostringstream text;
    text << "ZM: Stale " << kCopyLower[copy] << " zone table copy (generation " << generation << ", newest "
         << mGeneration << ") ";
    if (rewritten)
        text << "rewritten at LD:RN " << mCopies[copy].ld << ":" << mCopies[copy].region;
    else
        text << "could not be rewritten - " << nameOf(rc);
    coutTrace << text.str() << std::endl;
    if (EventLogManager* log = SystemState::GetInstance()->pEventLog)
        log->PostEvent(text.str().c_str());
}

// The newest generation wins, not the majority: with 6, 6 and 7 both copies at 6 are dropped. On
// return usable marks the copies that may be loaded.
void ZoneTable::voteOnGenerations(bool (&usable)[CopyCount], const uint32_t (&generation)[CopyCount])
{
    // Only the copies that answered vote: an absent copy's 0 must not make a
    // wrapped counter look like the newest.
    uint32_t newest = 0;
    uint32_t oldest = UINT32_MAX;
    uint32_t voters = 0;
    for (uint32_t c = 0; c < CopyCount; ++c) {
        if (!usable[c])
            continue;
        ++voters;
        newest = std::max(newest, generation[c]);
        oldest = std::min(oldest, generation[c]);
    }
    // This shortcut needs all three voters. Two equal ones go on to the loop below, which keeps
    // them both.
    if (voters == CopyCount && newest == oldest) {
        coutTrace << "LoadZoneTable: all generation numbers match" << std::endl;
        return;
    }
    // Values half the number range apart mean that the counter has wrapped, so the newest is the
    // largest one in the lower half. With 0xFFFFFFFF, 0xFFFFFFFF and 1 the difference is
    // 0xFFFFFFFE, and the copy at 1 is the newest.
    if (newest - oldest >= 0x80000000u) {
        uint32_t below = 0;
        for (uint32_t c = 0; c < CopyCount; ++c)
            if (usable[c] && generation[c] < 0x80000000u)
                below = std::max(below, generation[c]);
        newest = below;
    }
    for (uint32_t c = 0; c < CopyCount; ++c) {
        if (!usable[c])
            continue;
        if (generation[c] == newest) {
            coutTrace << "LoadZoneTable: " << kCopyName[c] << " generation number is newest" << std::endl;
        } else {
            coutTrace << "LoadZoneTable: " << kCopyName[c] << " generation number too old - not loading" << std::endl;
            usable[c] = false;
        }
    }
}

StatusCode ZoneTable::createCopies()
{
    // A missing location may also mean that the pack's record was lost, so a new table is made
    // only when clearing the disks was asked for.
    if (!SystemState::GetInstance()->clearDiskRequested) {
        ZT_ERROR("No ZIS location recorded and no disk clear requested: not creating a zone table\n");
        return StatusCode::BadMetadata;
    }
    coutTrace << "No valid ZIS found - creating" << std::endl;
    // Zone size and table offset have to be set before WriteZIS, which stores both in the header.
    SystemDrivePackInfo.SetZoneSize(SystemDrivePackInfo.GetRegionSize() * Entry::RegionsPerCopy);
    mTableOffset = DefaultTableOffset;

    // The copies are written under a transaction of their own, the load's
    // tracker being read-only.
    IOTracker rw(IOTracker::RW);
    RegionManager* rm = RegionManager::GetInstance();
    uint16_t disk[CopyCount] = {0, 0, 0};
    for (uint32_t c = 0; c < CopyCount; ++c) {
        StatusCode rc;
        if (c == 0)
            rc = SelectDisk(disk[0], 1, rw);
        else if (c == 1)
            rc = SelectDiskWithPreference(disk[1], disk[0], disk[2], true, 1, rw);
        else
            rc = SelectDiskWithPreference(disk[2], disk[1], disk[0], true, 1, rw);
        if (rc != StatusCode::Success) {
            ZT_ERROR("No space to allocate a new %s ZIS - failed init - %s\n", kCopyLower[c], nameOf(rc));
            rw.commit();
            return rc;
        }
        uint32_t region = 0;
        rc = rm->AllocateRegions(disk[c], 1, &region, true, rw);
        if (rc != StatusCode::Success) {
            ZT_ERROR("Failed to get a region to store the %s ZIS - %s\n", kCopyLower[c], nameOf(rc));
            rw.commit();
            return rc;
        }
        mCopies[c] = {disk[c], region};
    }
    // Passing true also records the new places with the disk pack manager, without which the next
    // load would not find the copies.
    const StatusCode rc = WriteZIS(true, rw);
    if (rc != StatusCode::Success)
        ZT_ERROR("Failed to write back one or more copies of the ZIS - %s\n", nameOf(rc));
    rw.commit();
    // Whatever the header writes did, the check that follows finds the copies
    // that did not take them.
    return StatusCode::Success;
}

// ---- the raw scan ----

ZoneTable::SectorRange& ZoneTable::findZisSectorRange()
{
    // One range shared by all callers through the returned reference. An end of 0 means that
    // FindZIS searches whole disks.
    static SectorRange range;
    return range;
}

// Looks at the start of each sector for the two signatures and prints what follows. It only reads,
// and the first read error ends the search on all disks. With no disks available it returns
// success.
StatusCode ZoneTable::FindZIS()
{
    IOTracker iot(IOTracker::READ_ONLY);
    DiskPackManager* dpm = DiskPackManager::GetInstance();
    std::vector<uint16_t> disks;
    dpm->getAvailableDiskList(disks, iot);
    std::ostream& out = coutTrace;
    constexpr uint32_t kChunkSectors = 128;
    StatusCode rc = StatusCode::Success;
    for (uint16_t ld : disks) {
        out << "FindZIS: Searching for ZIS on LD#" << ld << std::endl;
        uint64_t capacity = 0;
        rc = dpm->getCapacity(ld, &capacity, iot);
        if (rc != StatusCode::Success) {
            ZT_ERROR("FindZIS: Error getting disk capacity - %s\n", nameOf(rc));
            return rc;
        }
        uint64_t first = 0;
        if (const SectorRange& range = findZisSectorRange(); range.end != 0) {
            capacity = std::min(capacity, range.end);
            // Rounded down to a whole chunk, so the search may start a little before the asked
            // sector: 300 becomes 256.
            first = range.first / kChunkSectors * kChunkSectors;
        }
        for (uint64_t lba = first; lba < capacity; lba += kChunkSectors) {
            // The last chunk may be shorter: with a capacity of 1000 sectors the chunk at 896 has
            // 104.
            const uint32_t sectors = static_cast<uint32_t>(std::min<uint64_t>(kChunkSectors, capacity - lba));
            DataWindow chunk(sectors * 512, 0, sectors * 512);
            uint64_t at = lba;
            rc = dpm->readData(ld, chunk, at, iot);
            if (rc != StatusCode::Success) {
                ZT_ERROR("FindZIS: Error reading from disk - %s\n", nameOf(rc));
                return rc;
            }
            std::vector<uint8_t> data(sectors * 512);
            DataBuffer buf{sectors * 512, data.data()};
            chunk.Read(buf, 0, buf.length);
            for (uint32_t s = 0; s < sectors; ++s) {
                const uint64_t sector = lba + s;
                if (sector % 1000000 == 0)
                    out << "FindZIS: checking lba " << sector << std::endl;
                const uint8_t* p = data.data() + s * 512;
                if (word32(p, 0) != ZISSignature1 || word32(p, 4) != ZISSignature2)
                    continue;
                out << "FindZIS: Found possible ZIS on LD#" << ld << " at LBA " << sector << std::endl;
                // The header block may run past the chunk, so it is read again from its own
                // sector, cut off where the search range ends. Bytes beyond that stay 0 in the
                // block.
                const uint32_t wholeSectors =
                    static_cast<uint32_t>(std::min<uint64_t>(ZISBlockBytes / 512, capacity - sector));
                DataWindow whole(ZISBlockBytes, 0, wholeSectors * 512);
                at = sector;
                rc = dpm->readData(ld, whole, at, iot);
                if (rc != StatusCode::Success) {
                    ZT_ERROR("FindZIS: Error reading whole ZIS from disk - %s\n", nameOf(rc));
                    return rc;
                }
                std::vector<uint8_t> block(ZISBlockBytes, 0);
                DataBuffer wb{wholeSectors * 512, block.data()};
                whole.Read(wb, 0, wb.length);
                printFoundZIS(out, block.data(), sector);
            }
        }
    }
    return rc;
}

// A header that fails validation is still decoded and printed, as a damaged one can also help to
// find the table. An unknown version stops after its number, because the field positions are not
// known.
void ZoneTable::printFoundZIS(std::ostream& out, uint8_t* block, uint64_t sector)
{
    out << (ValidateZIS(reinterpret_cast<ZoneInfoStructureHeader*>(block)) ? "ZIS validation PASSED"
                                                                             : "ZIS validation FAILED")
        << std::endl;
    ZISFields f;
    const bool known = ParseZIS(block, f);
    out << "Found ZIS layout version " << f.version << std::endl;
    if (!known) {
        ZT_ERROR("Unsupported ZIS version number = %u\n", f.version);
        return;
    }
    out << "ZoneTable : " << std::endl;
    out << " Primary ZIS disk          : " << f.ld[0] << std::endl;
    out << " Primary ZIS region        : " << f.region[0] << std::endl;
    out << " Secondary ZIS disk        : " << f.ld[1] << std::endl;
    out << " Secondary ZIS region      : " << f.region[1] << std::endl;
    if (f.version >= 7) {
        out << " Tertiary ZIS disk         : " << f.ld[2] << std::endl;
        out << " Tertiary ZIS region       : " << f.region[2] << std::endl;
    }
    out << " Table offset into region  : " << f.tableOffset << std::endl;
    out << " Use of self-mirroring     : " << ((f.options & SelfMirroringOption) ? "On" : "Off") << std::endl;
    if (f.version >= 8)
        out << " Use of dual-redundancy    : " << ((f.options & DualRedundancyOption) ? "On" : "Off") << std::endl;
    out << " Zone Table version        : " << f.version << std::endl;
    // Older headers hold no generation, and the 1 that ParseZIS fills in is not worth showing.
    if (f.version >= 5)
        out << " Zone Table generation     : " << f.generation << std::endl;
    out << " ZoneTableEntry Count      : " << f.entryCount << std::endl;
    out << " Zone Size                 : " << f.zoneSize << std::endl;
    // The header's zone size gives the region size in sectors; a bad header
    // may say 0.
    const uint64_t s = f.zoneSize / 12288;
    if (s != 0)
        out << " RegionNumber (Pad = 0)    : " << sector / s << std::endl;
    out << " RegionNumber (Pad = 1)    : " << sector / (s + 1) << std::endl;
    out << std::endl;
}
