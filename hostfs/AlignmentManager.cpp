/*
 * Translates host LBAs to internal LBAs by adding an adjustment held per LUN and range, and keeps
 * those tables in a zone 0 record. A live table is a run of sorted, adjoining records whose
 * adjustments do not fall from one to the next, which lets both directions use a binary search.
 * Table changes hold lAlignmentManager and take mTablesGuard exclusively while records move;
 * address lookups take mTablesGuard shared. LoadDiskPack builds the tables and reads the stored
 * ones into the store's cache, LoadLbaRange claims records from that cache, and SynchroniseStore
 * writes the live table back and empties the cache.
 */
#include "hostfs/AlignmentManager.h"

#include <algorithm>
#include <cstring>
#include <iomanip>

#include "cat/CATManager.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "include/AssertReport.h"
#include "pack/ZoneMetaDataTracker.h"
#include "system/SystemManager.h"
#include "util/ConsoleCommand.h"
#include "util/IOTracker.h"
#include "util/Trace.h"

// The last usable LBA, inclusive: the default range is this plus 1 blocks long, and checks use lba
// > MaxAddressableLba. It stays 0 until LoadDiskPack sets it.
std::atomic<uint64_t> AlignmentManager::MaxAddressableLba{0};

namespace {

using Record = AlignmentManager::AdjustmentRecord;

// The first record that does not start below lba.
std::vector<Record>::const_iterator firstStartingAtOrAfter(const std::vector<Record>& records, uint64_t lba)
{
    // Binary search, so the records must be sorted by start. With starts 0, 100 and 500, lba 100
    // finds the record at 100, 101 finds the one at 500, and 600 gives end().
    return std::partition_point(records.begin(), records.end(),
                                [lba](const Record& r) { return r.lbaRange.start < lba; });
}

std::vector<Record>::iterator firstStartingAtOrAfter(std::vector<Record>& records, uint64_t lba)
{
    return std::partition_point(records.begin(), records.end(),
                                [lba](const Record& r) { return r.lbaRange.start < lba; });
}

uint64_t get64(const unsigned char* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// The casts come before the shifts, since p[3] << 24 in int would overflow for 0x80 and above.
// Reading byte by byte needs no alignment of p.
uint32_t get32(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

void put64(unsigned char* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void put32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

ZoneMetaDataTracker* zoneCache() { return SystemManager::GetInstance()->pZoneMetaDataTracker; }

}  // namespace

// ---------------------------------------------------------------------------
// Tables

void AlignmentManager::AdjustmentTable::Reset()
{
    // HoldsDefaultRecord gives one record over the whole LBA space with adjustment 0, so an
    // insertion above LBA 0 finds a record in front of it to split. The store's tables use the
    // Empty policy and end up with no records. The length follows MaxAddressableLba at the time of
    // the call.
    records.clear();
    if (policy == HoldsDefaultRecord)
        records.push_back({LbaRange(0, MaxAddressableLba + 1), 0});
}

// ---------------------------------------------------------------------------
// The manager

AlignmentManager* AlignmentManager::GetInstance()
{
    static AlignmentManager instance;
    static ConsoleCommand command("alignment", "display the alignment table", ShowAlignmentTableCommandHandler);
    return &instance;
}

// Finds the record containing lba, or null when lba lies past the last record or in front of the
// one found. With ranges 0-99 and 100-499, lba 99 gives the first and 100 the second. Records need
// at least one block, since the last block is computed as start + numBlocks - 1.
const AlignmentManager::AdjustmentRecord* AlignmentManager::Holding(const std::vector<AdjustmentRecord>& records,
                                                                     uint64_t lba)
{
    // The first record whose last block is not below lba.
    auto it = std::partition_point(records.begin(), records.end(),
                                   [lba](const Record& r) { return r.lbaRange.start + r.lbaRange.numBlocks - 1 < lba; });
    return it == records.end() || lba < it->lbaRange.start ? nullptr : &*it;
}

const AlignmentManager::AdjustmentRecord& AlignmentManager::holding(uint32_t lun, uint64_t lba) const
{
    // mTables[lun] is not range-checked here and the result points into the vector, so the caller
    // checks the LUN and holds mTablesGuard for as long as it uses the record.
    const AdjustmentRecord* r = Holding(mTables[lun].records, lba);
    if (r == nullptr)
        reportUnaryAssertion("AlignmentManager", __LINE__, __func__, "it != records.end() && lba >= it->lbaRange.start");
    return *r;
}

uint64_t AlignmentManager::GetAdjustedLba(uint32_t lun, uint64_t const& lba) const
{
    uint64_t blocksLeft = 0;
    return GetAdjustedLba(lun, lba, blocksLeft);
}

uint64_t AlignmentManager::GetAdjustedLba(uint32_t lun, uint64_t const& lba, uint64_t& blocksLeft) const
{
    // Stays at the maximum when no record is consulted. Otherwise it says how many blocks from lba
    // on share the adjustment: for range 100-499 with adjustment 4, lba 150 gives 154 and 350
    // blocks left.
    blocksLeft = ~0ull;
    // The LUN is checked against the tables under the lock a reload takes.
    std::shared_lock<std::shared_mutex> hold(mTablesGuard);
    if (lun >= mTables.size())
        return lba;
    if (lba > MaxAddressableLba)
        return NoInternalLba;
    const Record& r = holding(lun, lba);
    const uint64_t adjusted = lba + r.adjustment;
    if (adjusted < lba)
        reportUnaryAssertion("AlignmentManager", __LINE__, __func__, "lba + adjustment >= lba");
    blocksLeft = r.lbaRange.start + r.lbaRange.numBlocks - lba;
    return adjusted;
}

uint64_t AlignmentManager::GetUnadjustedLba(uint32_t lun, uint64_t const& lba) const
{
    std::shared_lock<std::shared_mutex> hold(mTablesGuard);
    if (lun >= mTables.size() || lba > MaxAddressableLba)
        return lba;
    const std::vector<Record>& records = mTables[lun].records;
    // Clamped at 0 because the subtraction is unsigned: internal block 2 against an adjustment of
    // 4 would wrap to a huge number and make the search skip the record.
    auto unadjusted = [lba](const Record& r) { return lba < r.adjustment ? 0 : lba - r.adjustment; };
    // Internal ranges ascend because adjustments do not fall. With 0-99 at adjustment 0 and
    // 100-499 at 4, they are 0-99 and 104-503. Block 150 skips the first record, as 150 is above
    // 99, and gives 146 in the second. Block 102 becomes 98 there, below the start 100, so the
    // step back below applies the first record's 0.
    auto it = std::partition_point(records.begin(), records.end(), [&](const Record& r) {
        return unadjusted(r) > r.lbaRange.start + r.lbaRange.numBlocks - 1;
    });
    if (it == records.end())
        reportUnaryAssertion("AlignmentManager", __LINE__, __func__, "it != records.end()");
    // In the gap in front of a record: the host block of the one before.
    if (unadjusted(*it) < it->lbaRange.start && it != records.begin())
        --it;
    return lba - it->adjustment;
}

// Guards what insertAt relies on and returns true for a refusal. LBA 0 has no record in front to
// cut. A start that exists already would yield an empty range: with 0-99 and 100-499, inserting at
// 100 cuts the first record at its own end and leaves 0 blocks for the new one.
bool AlignmentManager::refuses(const AdjustmentTable& table, uint32_t lun, uint64_t lba, const char* caller) const
{
    const char* why = nullptr;
    if (lba == 0)
        why = " at LBA 0";
    else if (lba > MaxAddressableLba)
        why = " beyond the last addressable LBA";
    else if (table.records.size() >= MaxRecords)
        why = ": the table is full";
    else {
        auto it = firstStartingAtOrAfter(table.records, lba);
        if (it != table.records.end() && it->lbaRange.start == lba)
            why = " at the start of an existing range";
    }
    if (why == nullptr)
        return false;
    if (Trace::IsEnabled() && csTraceAllError.IsTracing())
        csTraceAllError << "AM::" << caller << " lun " << lun << " lba " << lba << " refused" << why << std::endl;
    return true;
}

void AlignmentManager::insertAt(AdjustmentTable& table, uint64_t lba, uint32_t adjustment)
{
    // Lookups hold the guard shared, so they see the table before the cut or after the insertion,
    // not the gap in between.
    std::unique_lock<std::shared_mutex> guard(mTablesGuard);
    std::vector<Record>& records = table.records;
    auto next = firstStartingAtOrAfter(records, lba);
    // The record in front holds lba: it is cut there and the new one runs to its old end.
    Record& prev = *(next - 1);
    // A record of 1000 blocks from 0, split at 63, becomes 63 blocks from 0 and 937 from 63. prev
    // is finished with before the insert, which may reallocate the vector and leave the reference
    // dangling.
    const uint64_t end = prev.lbaRange.GetEnd();
    prev.lbaRange.numBlocks = lba - prev.lbaRange.start;
    records.insert(next, Record{LbaRange(lba, end - lba), adjustment});
}

// Aims for the smallest adjustment, not below the preceding range's, that makes lba + adjustment a
// multiple of 8, then splits the record holding lba. numBlocks is used for the trace alone; the
// new range runs to the old record's end. The callers here hold lAlignmentManager. False means the
// table is unchanged.
bool AlignmentManager::AddLbaRange(uint32_t lun, uint64_t const& lba, uint64_t const& numBlocks)
{
    AdjustmentTable& table = mTables[lun];
    if (refuses(table, lun, lba, "AddLbaRange"))
        return false;
    auto next = firstStartingAtOrAfter(table.records, lba);
    const uint32_t p = (next - 1)->adjustment;
    // After adjustment 0, lba 63 leaves 7, so 0 - 7 + 8 = 1 and 63 + 1 = 64. After adjustment 1,
    // lba 100 leaves 101 % 8 = 5 and gets 4, hence 104. Cutting lba to 32 bits does not disturb
    // the remainder, as 2^32 is divisible by 8.
    const uint32_t r = (p + uint32_t(lba)) % 8;
    // If the next range starts at 1000 with adjustment 0, giving the range at 63 an adjustment of
    // 1 would send host block 999 to 1000, which host block 1000 already uses. In that case p is
    // kept and the range stays unaligned.
    const uint32_t candidate = r == 0 ? p : p - r + 8;
    // Never past the next record's adjustment: the internal ranges must not meet.
    const uint32_t adjustment = next != table.records.end() && candidate > next->adjustment ? p : candidate;
    insertAt(table, lba, adjustment);
    if (Trace::IsEnabled() && csTraceVrbmFlow.IsTracing())
        csTraceVrbmFlow << "AddLbaRange" << " lun " << lun << " " << "lba " << lba << " num blocks " << numBlocks
                        << std::endl;
    return true;
}

void AlignmentManager::writeBack(uint32_t lun, IOTracker& iot, const char* caller, const char* what)
{
    // A failed write is traced and goes no further: the table in memory keeps the change and the
    // caller is not told.
    const StatusCode rc = mStore.WriteToStore(lun, mTables[lun], iot);
    if (rc != StatusCode::Success && Trace::IsEnabled() && csTraceAllError.IsTracing())
        csTraceAllError << "AM::" << caller << what << lun << "\n" << std::flush;
}

void AlignmentManager::LockAndAddLbaRange(uint32_t lun, uint64_t const& lba, uint64_t const& numBlocks)
{
    // iot is declared outside the block because it is committed after the lock object's scope
    // ends. A refused range writes no table, but the commit still runs.
    IOTracker iot(IOTracker::RW);
    {
        ExtendingLockObject::ExtendingExclusiveLockInstance hold(&lAlignmentManager, iot);
        if (AddLbaRange(lun, lba, numBlocks))
            writeBack(lun, iot, "LockAndAddLbaRange", " error writing AM table back to disk for lun ");
    }
    iot.commit();
}

// Brings a range into the live table, preferring the adjustment stored for exactly this start, so
// that blocks already written keep their internal place. The stored length is not used; insertAt
// works it out from the live table. Nothing is written to disk here; SynchroniseStore does that.
void AlignmentManager::LoadLbaRange(uint32_t lun, uint64_t const& lba, uint64_t const& numBlocks)
{
    if (Trace::IsEnabled() && csTraceVrbmFlow.IsTracing())
        csTraceVrbmFlow << "AlignmentMgr:" << "LoadLbaRange" << " lun " << lun << " lba " << lba << " num blocks "
                        << numBlocks << "\n" << std::flush;
    ExtendingLockObject::ExclusiveLockInstance hold(&lAlignmentManager);
    AdjustmentTable& table = mTables[lun];
    if (refuses(table, lun, lba, "LoadLbaRange"))
        return;
    AdjustmentRecord stored;
    // GetFromCache also removes the record, so a stored adjustment rejected below is not offered
    // again.
    if (mStore.GetFromCache(lun, lba, stored)) {
        auto next = firstStartingAtOrAfter(table.records, lba);
        const uint32_t before = (next - 1)->adjustment;
        // Stored against partitions that are no longer there: it would map
        // two host ranges onto the same internal blocks.
        if (stored.adjustment < before || (next != table.records.end() && stored.adjustment > next->adjustment)) {
            // Equal values fit on either side. A stored 1 after a range ending at 99 with
            // adjustment 4 does not: host block 99 maps to 103, and so would host block 102.
            if (Trace::IsEnabled() && csTraceAllError.IsTracing())
                csTraceAllError << "LoadLbaRange" << " lun " << lun << " lba " << lba << " stored adjustment "
                                << stored.adjustment << " does not fit between " << before << " and the next range"
                                << ", computing a fresh one" << std::endl;
            AddLbaRange(lun, lba, numBlocks);
            return;
        }
        if (Trace::IsEnabled() && csTraceVrbmFlow.IsTracing())
            csTraceVrbmFlow << "LoadLbaRange" << " loading exact match into the main table\n" << std::flush;
        insertAt(table, lba, stored.adjustment);
        return;
    }
    if (Trace::IsEnabled() && csTraceVrbmFlow.IsTracing())
        csTraceVrbmFlow << "LoadLbaRange" << " no match found, creating new\n" << std::flush;
    AddLbaRange(lun, lba, numBlocks);
}

// Folds the range starting at exactly lba into the one before it, whose adjustment then applies to
// these blocks too. 63 blocks from 0 at adjustment 0 and 937 from 63 at 1 become 1000 blocks from
// 0 at 0.
void AlignmentManager::LockAndRemoveLbaRange(uint32_t lun, uint64_t lba)
{
    IOTracker iot(IOTracker::RW);
    {
        ExtendingLockObject::ExtendingExclusiveLockInstance hold(&lAlignmentManager, iot);
        std::vector<Record>& records = mTables[lun].records;
        auto it = firstStartingAtOrAfter(records, lba);
        // The first record is refused as well: it has no predecessor to take over its blocks.
        if (it == records.begin() || it == records.end() || it->lbaRange.start != lba) {
            if (Trace::IsEnabled() && csTraceAllError.IsTracing())
                csTraceAllError << "AM::" << "LockAndRemoveLbaRange" << " lun " << lun << " lba " << lba
                                << " starts no range that can be removed" << std::endl;
        } else {
            {
                std::unique_lock<std::shared_mutex> guard(mTablesGuard);
                Record& prev = *(it - 1);
                prev.lbaRange.numBlocks = it->lbaRange.GetEnd() - prev.lbaRange.start;
                records.erase(it);
            }
            writeBack(lun, iot, "LockAndRemoveLbaRange", " error writing AM table back to disk for lun ");
            if (Trace::IsEnabled() && csTraceVrbmFlow.IsTracing())
                csTraceVrbmFlow << "LockAndRemoveLbaRange" << " lun " << lun << " " << "lba " << lba << std::endl;
        }
    }
    iot.commit();
}

// Works in the caller's iot and leaves the commit to it; lun must have a table.
StatusCode AlignmentManager::LockAndRemoveAllRanges(uint32_t lun, IOTracker& iot)
{
    ExtendingLockObject::ExtendingExclusiveLockInstance hold(&lAlignmentManager, iot);
    {
        // The guard is held just for the reset, so lookups can go on during the disk write;
        // lAlignmentManager still keeps other table changes out.
        std::unique_lock<std::shared_mutex> guard(mTablesGuard);
        mTables[lun].Reset();
    }
    const StatusCode rc = mStore.WriteToStore(lun, mTables[lun], iot);
    if (rc != StatusCode::Success && Trace::IsEnabled() && csTraceAllError.IsTracing())
        csTraceAllError << "AM::" << "LockAndRemoveAllRanges" << " error writing AM table back to disk for lun " << lun
                        << "\n" << std::flush;
    return rc;
}

// Writes the live table over the stored one and then drops the cached records that no LoadLbaRange
// call claimed, even when the write failed. It belongs after the LUN's LoadLbaRange calls: a range
// loaded later finds no stored record and gets a freshly computed adjustment.
StatusCode AlignmentManager::SynchroniseStore(uint32_t lun)
{
    IOTracker iot(IOTracker::RW);
    StatusCode rc;
    {
        ExtendingLockObject::ExtendingExclusiveLockInstance hold(&lAlignmentManager, iot);
        rc = mStore.WriteToStore(lun, mTables[lun], iot);
        if (rc != StatusCode::Success && Trace::IsEnabled() && csTraceAllError.IsTracing())
            csTraceAllError << "AM::" << "SynchroniseStore" << " error synchronising AM table back to disk for lun "
                            << lun << "\n" << std::flush;
        mStore.ResetCache(lun);
    }
    iot.commit();
    return rc;
}

StatusCode AlignmentManager::LoadDiskPack()
{
    // Set before the tables are built, because Reset sizes a default record from it.
    MaxAddressableLba = LoadedMaxAddressableLba;
    const uint32_t luns = CATManager::GetInstance()->getCATLookupTable().GetLunCount();
    {
        ExtendingLockObject::ExclusiveLockInstance hold(&lAlignmentManager);
        std::unique_lock<std::shared_mutex> guard(mTablesGuard);
        mTables.assign(luns, AdjustmentTable(AdjustmentTable::HoldsDefaultRecord));
        mLunCount.store(luns, std::memory_order_release);
    }
    return mStore.LoadDiskPack(luns);
}

std::vector<AlignmentManager::AdjustmentRecord> AlignmentManager::records(uint32_t lun) const
{
    ExtendingLockObject::SharedLockInstance hold(&lAlignmentManager);
    return lun < mTables.size() ? mTables[lun].records : std::vector<AdjustmentRecord>();
}

std::vector<AlignmentManager::AdjustmentRecord> AlignmentManager::cachedRecords(uint32_t lun) const
{
    ExtendingLockObject::SharedLockInstance hold(&lAlignmentManager);
    return mStore.Cached(lun);
}

void AlignmentManager::Dump(std::ostream& os) const
{
    const uint32_t luns = lunCount();
    os << "AlignmentManager diags:\n\n"
       << "# LUNs supported in core " << std::dec << luns << "\n"
       << "Max LBA supported " << std::hex << MaxAddressableLba.load() << std::dec << "\n\n";
    {
        ExtendingLockObject::SharedLockInstance hold(&lAlignmentManager);
        CATLookupTable& clt = CATManager::GetInstance()->getCATLookupTable();
        for (uint32_t lun = 0; lun < luns; ++lun)
            if (clt.HasLunBeenUsed(lun))
                DumpWithoutLock(os, lun);
    }
    os << "\n";
    mStore.Dump(os);
}

void AlignmentManager::DumpWithoutLock(std::ostream& os, uint32_t lun) const
{
    // The caller holds lAlignmentManager, as Dump does. Fill and flags are restored at the end
    // because the stream is the caller's and the rows switch between hex and decimal.
    const char fill = os.fill();
    const std::ios_base::fmtflags flags = os.flags();
    os << "contents of adjustment table for LUN " << std::dec << lun << std::endl;
    os << std::right << std::setfill(' ') << std::setw(15) << "LBA" << " " << std::setw(15) << "Num Blocks" << " "
       << std::setw(15) << "Adjust\n";
    for (int i = 0; i < 3; ++i)
        os << std::string(15, '-') << " ";
    os << "\n";
    if (lun < mTables.size())
        for (const Record& r : mTables[lun].records)
            os << std::hex << std::setw(15) << r.lbaRange.start << std::dec << std::setw(15) << r.lbaRange.numBlocks
               << std::setw(15) << r.adjustment << "\n";
    os.flags(flags);
    os.fill(fill);
}

void DisplayAlignmentTable(std::ostream& os) { AlignmentManager::GetInstance()->Dump(os); }

int ShowAlignmentTableCommandHandler(int, char**, std::ostream& os)
{
    AlignmentManager::GetInstance()->Dump(os);
    return 0;
}

// ---------------------------------------------------------------------------
// The store

const unsigned char AlignmentManager::OnDiskStore::Zone0Signature[8] = {'T', 'I', '0', 'Z', '-', 'M', 'A', 0};

bool AlignmentManager::OnDiskStore::Signature::IsValid() const
{
    return std::equal(text, text + sizeof text, ExpectedSignature);
}

void AlignmentManager::OnDiskStore::Signature::Dump(std::ostream& os) const
{
    // strnlen bounds the length, because bytes read from disk may contain no terminator.
    const std::string found(text, strnlen(text, sizeof text));
    os << "signature is " << found << ", expected signature is " << ExpectedSignature << "\n";
}

void AlignmentManager::OnDiskStore::OnDiskHeader::Dump(std::ostream& os) const
{
    os << "Metadata Header info --\n";
    signature.Dump(os);
    os << "version is " << std::dec << version << "\n";
}

StatusCode AlignmentManager::OnDiskStore::TableReaderBase::readSectors(void* buffer, uint32_t sectors,
                                                                       uint32_t byteOffset, IOTracker& iot) const
{
    return mCache->ReadThroughCache(buffer, sectors, mDescriptor->zone, mDescriptor->startOffset + byteOffset, iot);
}

StatusCode AlignmentManager::OnDiskStore::TableReaderBase::writeSectors(void* buffer, uint32_t sectors,
                                                                        uint32_t byteOffset, IOTracker& iot) const
{
    return mCache->WriteThroughCache(buffer, sectors, mDescriptor->zone, mDescriptor->startOffset + byteOffset, iot);
}

namespace {

// The two layouts differ in the width of their fields only.
struct Layout
{
    const char* prefix;
    uint32_t tableBytes;
    uint32_t recordBytes;
    uint32_t fieldBytes;  // of start and numBlocks

    // The first sector of the record holds the header, so LUN 0's table starts one sector in.
    uint32_t offsetOf(uint32_t lun) const { return AlignmentManager::OnDiskStore::SectorBytes + tableBytes * lun; }
    uint32_t sectors() const { return tableBytes / AlignmentManager::OnDiskStore::SectorBytes; }
};

// A record is start, numBlocks and a 4-byte adjustment with no padding: 8 + 8 + 4 = 20 bytes here,
// 4 + 4 + 4 = 12 in the V1 layout.
constexpr Layout kV2{"AM::ODS::RdrDef::", AlignmentManager::OnDiskStore::V2TableBytes, 20, 8};
constexpr Layout kV1{"AM::ODS::RdrV1::", AlignmentManager::OnDiskStore::V1TableBytes, 12, 4};

void parseTable(const Layout& l, const unsigned char* image, AlignmentManager::AdjustmentTable& table)
{
    // Appends, so the table has to start out empty. Record 2 lies at byte 40 with its adjustment
    // at 56 in the V2 layout, at 24 and 32 in V1.
    for (uint32_t i = 0; i < AlignmentManager::OnDiskStore::MaxRecordsPerLun; ++i) {
        const unsigned char* at = image + l.recordBytes * i;
        const uint64_t start = l.fieldBytes == 8 ? get64(at) : get32(at);
        const uint64_t numBlocks = l.fieldBytes == 8 ? get64(at + 8) : get32(at + 4);
        // A length of 0 marks the end, since a stored range has at least one block; a full table
        // ends by the loop's limit instead.
        if (numBlocks == 0)
            break;
        const uint32_t adjustment = get32(at + 2 * l.fieldBytes);
        if (Trace::IsEnabled() && csTraceVrbmFlow.IsTracing())
            csTraceVrbmFlow << "ReadIntoCache" << " loading record lba " << start << " num blocks " << numBlocks << "\n"
                            << std::flush;
        table.records.push_back({LbaRange(start, numBlocks), adjustment});
    }
}

void serialiseTable(const Layout& l, const AlignmentManager::AdjustmentTable& table, unsigned char* image)
{
    // Writes no end marker: the caller passes a zeroed image, and the zero length after the last
    // record stops parseTable.
    uint32_t i = 0;
    for (const AlignmentManager::AdjustmentRecord& r : table.records) {
        if (i == AlignmentManager::OnDiskStore::MaxRecordsPerLun)
            break;
        unsigned char* at = image + l.recordBytes * i;
        if (l.fieldBytes == 8) {
            put64(at, r.lbaRange.start);
            put64(at + 8, r.lbaRange.numBlocks);
        } else {
            put32(at, uint32_t(r.lbaRange.start));
            put32(at + 4, uint32_t(r.lbaRange.numBlocks));
            if (Trace::IsEnabled() && csTraceVrbmFlow.IsTracing())
                csTraceVrbmFlow << "WriteToStore" << " copying back record " << i << ": lba " << r.lbaRange.start
                                << " num blocks " << r.lbaRange.numBlocks << " adj " << r.adjustment << "\n"
                                << std::flush;
        }
        put32(at + 2 * l.fieldBytes, r.adjustment);
        ++i;
    }
}

void traceAccess(const Layout& l, const char* what, uint32_t lun)
{
    if (Trace::IsEnabled() && csTraceVrbmFlow.IsTracing())
        csTraceVrbmFlow << l.prefix << what << " lun " << lun << " offset " << l.offsetOf(lun) / 512 << " blocks\n"
                        << std::flush;
}

}  // namespace

StatusCode AlignmentManager::OnDiskStore::TableReaderBase::readTable(uint32_t lun, AdjustmentTable& table,
                                                                     bool v1) const
{
    const Layout& l = v1 ? kV1 : kV2;
    IOTracker iot(IOTracker::READ_ONLY);
    traceAccess(l, "ReadIntoCache", lun);
    alignas(4) unsigned char image[V2TableBytes];
    const StatusCode rc = readSectors(image, l.sectors(), l.offsetOf(lun), iot);
    // Parsing comes after this check, so a failed read leaves table untouched.
    if (rc != StatusCode::Success) {
        if (Trace::IsEnabled() && csTraceAllError.IsTracing())
            csTraceAllError << " error reading alignment table for lun " << lun << " from disk\n" << std::flush;
        return rc;
    }
    parseTable(l, image, table);
    return rc;
}

StatusCode AlignmentManager::OnDiskStore::TableReaderBase::writeTable(uint32_t lun, const AdjustmentTable& table,
                                                                      IOTracker& iot, bool v1) const
{
    const Layout& l = v1 ? kV1 : kV2;
    // Zeroed because the unused tail is the end marker for parseTable and would otherwise carry
    // stack contents to disk.
    alignas(4) unsigned char image[V2TableBytes] = {};
    serialiseTable(l, table, image);
    traceAccess(l, "WriteToStore", lun);
    const StatusCode rc = writeSectors(image, l.sectors(), l.offsetOf(lun), iot);
    if (rc != StatusCode::Success && Trace::IsEnabled() && csTraceAllError.IsTracing())
        csTraceAllError << " error writing alignment table for lun " << lun << " back to disk\n" << std::flush;
    return rc;
}

StatusCode AlignmentManager::OnDiskStore::TableReaderDefault::ReadIntoCache(uint32_t lun, AdjustmentTable& table) const
{
    return readTable(lun, table, false);
}

StatusCode AlignmentManager::OnDiskStore::TableReaderV1::ReadIntoCache(uint32_t lun, AdjustmentTable& table) const
{
    return readTable(lun, table, true);
}

StatusCode AlignmentManager::OnDiskStore::TableReaderDefault::WriteToStore(uint32_t lun, const AdjustmentTable& table,
                                                                           IOTracker& iot) const
{
    return writeTable(lun, table, iot, false);
}

StatusCode AlignmentManager::OnDiskStore::TableReaderV1::WriteToStore(uint32_t lun, const AdjustmentTable& table,
                                                                      IOTracker& iot) const
{
    return writeTable(lun, table, iot, true);
}

StatusCode AlignmentManager::OnDiskStore::TableReaderDefault::InitialiseStore(uint32_t lunCount) const
{
    StatusCode result = StatusCode::Success;
    // A blank table is written as an all-zero image, which reads back as no records. A failure
    // does not stop the loop; the last one is returned.
    const AdjustmentTable blank(AdjustmentTable::Empty);
    for (uint32_t lun = 0; lun < lunCount && lun < MaxSupportedLuns; ++lun) {
        if (Trace::IsEnabled() && csTraceVrbmFlow.IsTracing())
            csTraceVrbmFlow << kV2.prefix << "InitialiseStore" << " lun " << lun << " offset " << kV2.offsetOf(lun) / 512
                            << " blocks\n" << std::flush;
        IOTracker iot(IOTracker::RW);
        const StatusCode rc = WriteToStore(lun, blank, iot);
        iot.commit();
        if (rc != StatusCode::Success)
            result = rc;
    }
    return result;
}

StatusCode AlignmentManager::OnDiskStore::writeHeader(IOTracker& iot)
{
    // The signature starts at byte 0 and the version at byte 8, where LoadDiskPack reads them
    // back. The member array also keeps these bytes for Dump.
    std::fill(std::begin(mHeaderSector), std::end(mHeaderSector), 0);
    std::copy(std::begin(Signature::ExpectedSignature), std::end(Signature::ExpectedSignature), mHeaderSector);
    put32(mHeaderSector + 8, CurrentVersion);
    // LoadDiskPack starts with a read-only tracker, and its bad-signature path arrives here
    // without having switched it.
    iot.setRW();
    return zoneCache()->WriteThroughCache(mHeaderSector, 1, mDescriptor.zone, mDescriptor.startOffset, iot);
}

StatusCode AlignmentManager::OnDiskStore::createNewStore(IOTracker& iot)
{
    if (Trace::IsEnabled() && csTraceVrbmFlow.IsTracing())
        csTraceVrbmFlow << "AM::ODS::LDP: writing new header\n" << std::flush;
    auto reader = std::make_unique<TableReaderDefault>(&mDescriptor, zoneCache());
    // The tables go first and a failure is just remembered: the header is written regardless, and
    // its error takes precedence in the result. The reader is installed either way, so later
    // writes have one to go through.
    const StatusCode tables = reader->InitialiseStore(mLunCount);
    mReader = std::move(reader);
    const StatusCode header = writeHeader(iot);
    // Also commits a zone 0 entry that the caller recreated under the same iot.
    iot.commit();
    if (header != StatusCode::Success) {
        if (Trace::IsEnabled() && csTraceAllError.IsTracing())
            csTraceAllError << "error writing AM::ODS::LDP: hdr status " << header << std::endl;
        return header;
    }
    if (tables != StatusCode::Success) {
        if (Trace::IsEnabled() && csTraceAllError.IsTracing())
            csTraceAllError << "error writing AM::ODS::LDP: worst table status " << tables << std::endl;
        return tables;
    }
    return StatusCode::Success;
}

// Brings the store on the pack to the current layout and reads its tables into mCache. An
// unrecognised zone 0 entry, a bad header signature or a record too short for its version leads to
// a new blank store; version 1 is migrated first; the current version is read as it is. Failed
// table reads do not stop the load, and the last such failure is the result.
StatusCode AlignmentManager::OnDiskStore::LoadDiskPack(uint32_t lunCount)
{
    mLunCount = lunCount;
    mUnreadTables = 0;
    mTracedUnstoredLun = false;
    // Cleared first, so that a return before a new reader is installed leaves WriteToStore
    // answering InitFailed and not using the previous pack's reader.
    mReader.reset();
    mCache.assign(lunCount, AdjustmentTable(AdjustmentTable::Empty));
    Zone0InfoTable* z0 = Zone0InfoTable::GetInstance();
    // A copy, which has to be refreshed whenever the entry is made again. The readers hold a
    // pointer to it and follow such a change.
    mDescriptor = *z0->GetEntry(Zone0InfoTable::AlignmentStoreId);
    if (Trace::IsEnabled() && csTraceVrbmFlow.IsTracing())
        csTraceVrbmFlow << "AM::ODS::LDP: zone0Info start byte " << mDescriptor.startOffset << " start block "
                        << mDescriptor.startOffset / 512 << " len " << mDescriptor.length << "\n" << std::flush;
    ZoneMetaDataTracker* cache = zoneCache();
    if (cache == nullptr) {
        if (Trace::IsEnabled() && csTraceAllError.IsTracing())
            csTraceAllError << "AM::ODS::LDP: no zone metadata cache" << std::endl;
        return StatusCode::InitFailed;
    }
    IOTracker iot(IOTracker::READ_ONLY);
    // The length test ensures there is a whole sector to read the header from below.
    const bool recognised = std::equal(std::begin(Zone0Signature), std::end(Zone0Signature),
                                       mDescriptor.userSignature) &&
                            mDescriptor.version == Zone0EntryVersion && mDescriptor.length >= SectorBytes;
    if (!recognised) {
        if (Trace::IsEnabled() && csTraceVrbmFlow.IsTracing())
            csTraceVrbmFlow << "AM::ODS::LDP: Z0 signature and version not recognised, creating record (" << RecordBytes
                            << " bytes)\n" << std::flush;
        iot.setRW();
        // Made afresh: an entry in use is returned unchanged by a plain create,
        // whatever its length.
        Zone0InfoTable::Zone0Entry* entry =
            z0->RecreateEntry(Zone0InfoTable::AlignmentStoreId, Zone0EntryVersion, RecordBytes, Zone0Signature, iot);
        mDescriptor = *entry;
        return createNewStore(iot);
    }
    if (Trace::IsEnabled() && csTraceVrbmFlow.IsTracing())
        csTraceVrbmFlow << "AM::ODS::LDP: Z0 signature and version recognised on disk\n" << std::flush;
    StatusCode rc = cache->ReadThroughCache(mHeaderSector, 1, mDescriptor.zone, mDescriptor.startOffset, iot);
    if (rc != StatusCode::Success) {
        if (Trace::IsEnabled() && csTraceAllError.IsTracing())
            csTraceAllError << "error reading AM::onDiskHeader: code " << rc << std::endl;
        return rc;
    }
    OnDiskHeader header;
    std::copy(mHeaderSector, mHeaderSector + sizeof header.signature.text, header.signature.text);
    header.version = get32(mHeaderSector + 8);
    if (!header.signature.IsValid()) {
        if (Trace::IsEnabled() && csTraceAllError.IsTracing())
            csTraceAllError << "AM::ODS::LDP: signature of header is not correct\n" << std::flush;
        return createNewStore(iot);
    }
    // A record too short for its layout's tables is not ours to write into.
    const uint32_t needed = header.version == 1 ? SectorBytes + V1Luns * V1TableBytes : RecordBytes;
    // An unknown version is not judged by its length, so that it reaches the BadMetadata branch
    // and its record is left as it is.
    if ((header.version == 1 || header.version == CurrentVersion) && mDescriptor.length < needed) {
        if (Trace::IsEnabled() && csTraceAllError.IsTracing())
            csTraceAllError << "AM::ODS::LDP: record of " << mDescriptor.length << " bytes too short for version "
                            << header.version << ", creating record" << std::endl;
        iot.setRW();
        mDescriptor =
            *z0->RecreateEntry(Zone0InfoTable::AlignmentStoreId, Zone0EntryVersion, RecordBytes, Zone0Signature, iot);
        return createNewStore(iot);
    }
    if (header.version == CurrentVersion) {
        if (Trace::IsEnabled() && csTraceVrbmFlow.IsTracing())
            csTraceVrbmFlow << "AM::ODS::LDP: signature and version of AM header ok\n" << std::flush;
    } else if (header.version == 1) {
        // On success mDescriptor describes the new record, so the V2 reader below serves migrated
        // and current packs alike.
        rc = MigrateV1Meta2V2Meta();
        if (rc != StatusCode::Success)
            return rc;
    } else {
        // The store on disk is left alone from here on: mReader is still null, which makes
        // WriteToStore answer InitFailed.
        if (Trace::IsEnabled() && csTraceAllError.IsTracing())
            csTraceAllError << "AM::ODS::LDP: version of header found on pack (" << header.version
                            << ") is not supported\n" << std::flush;
        return StatusCode::BadMetadata;
    }
    if (Trace::IsEnabled() && csTraceVrbmFlow.IsTracing())
        csTraceVrbmFlow << "AM::ODS::LDP found " << std::endl;
    mReader = std::make_unique<TableReaderDefault>(&mDescriptor, cache);
    StatusCode result = StatusCode::Success;
    for (uint32_t lun = 0; lun < lunCount && lun < MaxSupportedLuns; ++lun) {
        rc = mReader->ReadIntoCache(lun, mCache[lun]);
        if (rc != StatusCode::Success) {
            // This LUN goes on without stored records, so LoadLbaRange computes fresh adjustments
            // for it; the other LUNs are still read.
            mCache[lun].Reset();
            ++mUnreadTables;
            result = rc;
        }
    }
    return result;
}

// Replaces the V1 record by a V2 one with the same tables. The V1 tables are held in memory before
// the zone 0 entry is erased, so a failed read returns with the disk unchanged. From the erase on,
// the changes share one iot, committed when the last write has succeeded; the error returns skip
// the commit.
StatusCode AlignmentManager::OnDiskStore::MigrateV1Meta2V2Meta()
{
    auto failed = [](const char* what, const StatusCode& rc) {
        if (Trace::IsEnabled() && csTraceAllError.IsTracing())
            csTraceAllError << "AM::ODS::" << "MigrateV1Meta2V2Meta" << what << rc << "\n" << std::flush;
        return rc;
    };
    auto progress = [](const char* what, int lun, const char* tail) {
        if (Trace::IsEnabled() && csTraceVrbmFlow.IsTracing()) {
            csTraceVrbmFlow << "MigrateV1Meta2V2Meta" << what;
            if (lun >= 0)
                csTraceVrbmFlow << lun << tail;
            csTraceVrbmFlow << std::flush;
        }
    };
    if (Trace::IsEnabled() && coutTrace.IsTracing())
        coutTrace << "AM::ODS::" << "MigrateV1Meta2V2Meta" << "\n" << std::flush;

    std::vector<AdjustmentTable> tables(V1Luns, AdjustmentTable(AdjustmentTable::Empty));
    {
        const TableReaderV1 v1(&mDescriptor, zoneCache());
        StatusCode last = StatusCode::Success;
        for (uint32_t lun = 0; lun < V1Luns; ++lun) {
            progress(" read lun ", int(lun), " from disk\n");
            const StatusCode rc = v1.ReadIntoCache(lun, tables[lun]);
            if (rc != StatusCode::Success)
                last = rc;
        }
        if (last != StatusCode::Success)
            return failed(" couldnt load V1 data from disk, status code ", last);
    }

    IOTracker iot(IOTracker::RW);
    Zone0InfoTable* z0 = Zone0InfoTable::GetInstance();
    progress(" delete entry from Z0IT\n", -1, "");
    StatusCode rc = z0->EraseEntry(Zone0InfoTable::AlignmentStoreId, iot);
    if (rc != StatusCode::Success)
        return failed(" couldnt erase Z0IT entry, status code ", rc);
    progress(" recreate Z0IT entry\n", -1, "");
    // writeHeader and the V2 reader locate the record through mDescriptor, so it has to be
    // replaced before either is used.
    mDescriptor =
        *z0->CreateEntry(Zone0InfoTable::AlignmentStoreId, Zone0EntryVersion, RecordBytes, Zone0Signature, iot);
    progress(" write header back to disk\n", -1, "");
    rc = writeHeader(iot);
    if (rc != StatusCode::Success)
        return failed(" error writing new header, status code ", rc);

    const TableReaderDefault v2(&mDescriptor, zoneCache());
    StatusCode last = StatusCode::Success;
    for (uint32_t lun = 0; lun < V1Luns; ++lun) {
        progress(" write lun ", int(lun), " (data) to disk\n");
        rc = v2.WriteToStore(lun, tables[lun], iot);
        if (rc != StatusCode::Success)
            last = rc;
    }
    if (last != StatusCode::Success)
        return failed(" error writing V2 metadata to disk, status code ", last);
    // The LUNs that V1 had no table for get zeroed ones, because whatever the new record's sectors
    // hold would otherwise be parsed as ranges.
    const AdjustmentTable blank(AdjustmentTable::Empty);
    for (uint32_t lun = V1Luns; lun < MaxSupportedLuns; ++lun) {
        progress(" write lun ", int(lun), " (empty) to disk\n");
        rc = v2.WriteToStore(lun, blank, iot);
        if (rc != StatusCode::Success)
            last = rc;
    }
    if (last != StatusCode::Success)
        return failed(" error writing blank tables to disk, status code ", last);
    iot.commit();
    return StatusCode::Success;
}

// Hands a stored record out once: a match is erased, so what remains are the ranges nobody asked
// for. The start must match exactly; a record merely containing lba does not count.
bool AlignmentManager::OnDiskStore::GetFromCache(uint32_t lun, uint64_t const& lba, AdjustmentRecord& out)
{
    if (lun >= mCache.size())
        return false;
    std::vector<Record>& records = mCache[lun].records;
    auto it = firstStartingAtOrAfter(records, lba);
    if (it == records.end() || it->lbaRange.start != lba)
        return false;
    out = *it;
    records.erase(it);
    return true;
}

void AlignmentManager::OnDiskStore::ResetCache(uint32_t lun)
{
    if (lun < mCache.size())
        mCache[lun].Reset();
}

StatusCode AlignmentManager::OnDiskStore::WriteToStore(uint32_t lun, const AdjustmentTable& table, IOTracker& iot)
{
    if (lun >= MaxSupportedLuns) {
        // Such a LUN's table lives in memory alone, which counts as success. The flag limits the
        // message to one per pack load.
        if (!mTracedUnstoredLun && Trace::IsEnabled() && csTraceAllError.IsTracing())
            csTraceAllError << "AM::ODS::WriteToStore: lun " << lun << " and above have no stored table" << std::endl;
        mTracedUnstoredLun = true;
        return StatusCode::Success;
    }
    if (mReader == nullptr)
        return StatusCode::InitFailed;
    return mReader->WriteToStore(lun, table, iot);
}

void AlignmentManager::OnDiskStore::Dump(std::ostream& os) const
{
    const std::ios_base::fmtflags flags = os.flags();
    os << std::dec << "OnDiskStore metadata:\n"
       << "Zone 0 info --\n"
       << "Z0 signature expected ";
    os.write(reinterpret_cast<const char*>(Zone0Signature), sizeof Zone0Signature);
    os << "   " << "Z0 signature found ";
    os.write(reinterpret_cast<const char*>(mDescriptor.userSignature), sizeof mDescriptor.userSignature);
    os << std::endl;
    os << "Z0 version expected " << Zone0EntryVersion << "   " << "Z0 version found " << mDescriptor.version << "\n"
       << "min bytes required in Z0 " << RecordBytes << "   " << "actual bytes in Z0 " << mDescriptor.length << "\n"
       << "start offset " << mDescriptor.startOffset << "\n"
       << "zone number " << mDescriptor.zone << "\n";
    OnDiskHeader header;
    // Shows the header sector as the store last read or wrote it, not a fresh read from disk.
    std::copy(mHeaderSector, mHeaderSector + sizeof header.signature.text, header.signature.text);
    header.version = get32(mHeaderSector + 8);
    header.Dump(os);
    os << "Max Supported Luns " << MaxSupportedLuns << "\n";
    os.flags(flags);
}
