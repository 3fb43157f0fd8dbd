/*
 * Keeps, for each LUN, a sorted list of block ranges in memory and mirrors it to that LUN's ASB
 * through OnDiskStore. LoadDiskPack fills the lists first; afterwards the changing calls edit one
 * list and pass it whole to WriteToDisk inside the caller's transaction, which they never commit.
 * Valid marks live in memory only: partitions are marked after the load, and
 * RemoveAllInvalidRanges then drops the ranges that no mark starts at. Lists and marks are shared
 * through the singleton, so callers must hold the table's lock around changes.
 */
#include "reclaim/AllocatedSpaceTable.h"

#include <algorithm>
#include <ostream>

#include "cat/CATManager.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "reclaim/OnDiskStore.h"
#include "util/ConsoleCommand.h"
#include "util/IOTracker.h"
#include "util/Trace.h"

namespace {

// Tests the global switch first, then the one stream. Callers ask before streaming, so a silent
// trace costs no formatting.
bool tracing(const Trace& t) { return Trace::IsEnabled() && t.IsTracing(); }

int ShowAstCommandHandler(int, char**, std::ostream& out)
{
    AllocatedSpaceTable::GetInstance()->Dump(out);
    return 0;
}

// Returns true for a LUN that must be refused, so callers leave before indexing the fixed arrays.
// With 16 LUNs, 15 passes and 16 is traced and refused.
bool outside(uint32_t lun, const char* what)
{
    if (lun < AllocatedSpaceTable::NumSupportedLuns)
        return false;
    if (tracing(csTraceAllError))
        csTraceAllError << "AST::" << what << " lun " << lun << " is outside the table\n" << std::flush;
    return true;
}

}  // namespace

AllocatedSpaceTable* AllocatedSpaceTable::GetInstance()
{
    // Registered on the first call of GetInstance and only once, as the static is initialised a
    // single time. The handler comes back through GetInstance to reach the table.
    static ConsoleCommand command("ast", "show all current ASTs", ShowAstCommandHandler);
    static AllocatedSpaceTable instance;
    return &instance;
}

AllocatedSpaceTable::AllocatedSpaceTable() : mStore(OnDiskStore::GetInstance()), eAstLock("eAstLock") {}

StatusCode AllocatedSpaceTable::LoadDiskPack()
{
    // Each load judges by its own partitions and mirrors the store: a second
    // load in one process neither keeps old marks nor doubles ranges.
    // A LUN this pack does not have keeps nothing either.
    for (std::list<LbaRange>& marks : mValid)
        marks.clear();
    for (std::list<LbaRange>& ranges : mRanges)
        ranges.clear();
    const CATLookupTable& clt = CATManager::GetInstance()->getCATLookupTable();
    // A lookup table without a record counts as no LUNs: the lists stay empty and the load
    // succeeds. The cap keeps the loop inside the arrays.
    const uint32_t luns = clt.record == nullptr ? 0 : std::min(NumSupportedLuns, clt.GetLunCount());
    for (uint32_t lun = 0; lun < luns; ++lun) {
        if (mStore->AsbIsInUse(lun)) {
            if (tracing(csTraceVrbmFlow))
                csTraceVrbmFlow << "AST::LDP: reading asb from disk on lun " << lun << "\n" << std::flush;
            // Appends to the list, which is why the lists were emptied above. A failure ends the
            // whole load, leaving the LUNs after this one empty.
            const StatusCode rc = ReadFromDisk(lun);
            if (rc != StatusCode::Success) {
                if (tracing(csTraceAllError))
                    csTraceAllError << "error reading ASB from disk on lun " << lun << ", code " << rc << "\n"
                                    << std::flush;
                return rc;
            }
            continue;
        }
        if (tracing(csTraceVrbmFlow))
            csTraceVrbmFlow << "AST:LDP: creating asb at lun " << lun << " and writing to disk\n" << std::flush;
        // A transaction of its own for each new ASB, committed before the next LUN is looked at.
        IOTracker iot(IOTracker::RW);
        (void)mStore->AddAsb(lun, iot);
        iot.commit();
    }
    return StatusCode::Success;
}

StatusCode AllocatedSpaceTable::AddRange(uint32_t lun, const uint64_t& start, const uint64_t& numBlocks,
                                         IOTracker& iot)
{
    if (tracing(csTraceVrbmFlow))
        csTraceVrbmFlow << "AST::" << "AddRange" << " lun " << lun << " lba " << start << " num blocks " << numBlocks
                        << "\n" << std::flush;
    if (outside(lun, "AddRange"))
        return StatusCode::InvalidLun;
    std::list<LbaRange>& list = mRanges[lun];
    const LbaRange range(start, numBlocks);
    // Because the list is sorted, this one position serves the duplicate test, the overlap test
    // and the insertion.
    auto at = std::find_if(list.begin(), list.end(), [&](const LbaRange& r) { return !(r < range); });
    // Must come before the two refusals: an equal range also overlaps itself, and a repeated add
    // has to succeed even when the list already holds 64 ranges.
    if (at != list.end() && *at == range)
        return StatusCode::Success;
    // The table's invariants: at most 64 ranges, none overlapping another.
    const bool overlaps = at != list.end() && at->Overlaps(range);
    if (overlaps || list.size() >= NumRecordsPerLun) {
        // The position may be the end of the list when the table is full. It is dereferenced only
        // when overlaps is true, which already rules out the end. Otherwise the message gives the
        // refused number, 65 for a list of 64.
        if (tracing(csTraceAllError))
            csTraceAllError << "AST::" << "AddRange" << " lun " << lun << " lba " << start << " num blocks "
                            << numBlocks << (overlaps ? " overlaps lba " : " would be range ")
                            << (overlaps ? at->start : uint64_t(list.size()) + 1) << ": refused\n" << std::flush;
        return StatusCode::InternalError;
    }
    // The list changes before the write because WriteToDisk stores the list as it stands.
    list.insert(at, range);
    return WriteToDisk(lun, iot);
}

StatusCode AllocatedSpaceTable::RemoveRange(uint32_t lun, const uint64_t& start, IOTracker& iot)
{
    if (tracing(csTraceVrbmFlow))
        csTraceVrbmFlow << "AST::" << "RemoveRange" << " lun " << lun << " lba " << start << "\n" << std::flush;
    if (outside(lun, "RemoveRange"))
        return StatusCode::InvalidLun;
    std::list<LbaRange>& list = mRanges[lun];
    // Matches the exact first block, not a block inside a range: with a range of 50 blocks at 100,
    // start 120 removes nothing. The first match is enough, since ranges that do not overlap
    // cannot share a start.
    auto at = std::find_if(list.begin(), list.end(), [&](const LbaRange& r) { return r.start == start; });
    if (at != list.end())
        list.erase(at);
    return WriteToDisk(lun, iot);
}

StatusCode AllocatedSpaceTable::RemoveAllRanges(uint32_t lun, IOTracker& iot)
{
    if (tracing(csTraceVrbmFlow))
        csTraceVrbmFlow << "AST::" << "RemoveAllRanges" << " lun " << lun << "\n" << std::flush;
    if (outside(lun, "RemoveAllRanges"))
        return StatusCode::InvalidLun;
    mRanges[lun].clear();
    return WriteToDisk(lun, iot);
}

// Looks only for a range beginning exactly at start. A LUN beyond the table gives false like any
// other miss, without the error trace of the changing calls.
bool AllocatedSpaceTable::FindRange(uint32_t lun, uint64_t start) const
{
    bool found = false;
    if (lun < NumSupportedLuns)
        found = std::any_of(mRanges[lun].begin(), mRanges[lun].end(),
                            [start](const LbaRange& r) { return r.start == start; });
    if (tracing(csTraceVrbmFlow))
        csTraceVrbmFlow << "AST::" << "FindRange" << " lun " << lun << (found ? " found " : " couldnt find ")
                        << "LBA " << start << "\n" << std::flush;
    return found;
}

// Marks are neither sorted nor checked for duplicates, as only their starts are searched for; a
// repeated mark changes nothing. They stay until the next LoadDiskPack.
void AllocatedSpaceTable::MarkRangeValid(uint32_t lun, const uint64_t& start, const uint64_t& numBlocks)
{
    if (!outside(lun, "MarkRangeValid"))
        mValid[lun].emplace_back(start, numBlocks);
}

// Call this only once the LUN's partitions have been marked: with no marks at all, every range of
// the LUN is removed. The removed ranges are handed back even when the write fails.
StatusCode AllocatedSpaceTable::RemoveAllInvalidRanges(uint32_t lun, IOTracker& iot, std::list<LbaRange>& removed)
{
    if (outside(lun, "RemoveAllInvalidRanges"))
        return StatusCode::InvalidLun;
    const std::list<LbaRange>& valid = mValid[lun];
    std::list<LbaRange>& list = mRanges[lun];
    for (auto it = list.begin(); it != list.end();) {
        const uint64_t start = it->start;
        if (std::any_of(valid.begin(), valid.end(), [start](const LbaRange& v) { return v.start == start; })) {
            ++it;
            continue;
        }
        removed.push_back(*it);
        // erase returns the next element, so the iterator advances here without an increment;
        // incrementing the erased one would be undefined.
        it = list.erase(it);
    }
    const StatusCode rc = WriteToDisk(lun, iot);
    if (rc != StatusCode::Success && tracing(csTraceAllError))
        csTraceAllError << "error clearing invalid records from ASB for lun " << lun << " code " << rc << "\n"
                        << std::flush;
    return rc;
}

StatusCode AllocatedSpaceTable::RemoveMismatchingRanges(uint32_t lun, const LbaRange& range,
                                                        std::list<LbaRange>& removed, IOTracker& iot)
{
    if (tracing(csTraceVrbhFlow))
        csTraceVrbhFlow << "AST::" << "RemoveMismatchingRanges" << " lun " << lun << " lba " << range.start
                        << " numBlocks " << range.numBlocks << "\n" << std::flush;
    if (outside(lun, "RemoveMismatchingRanges"))
        return StatusCode::InvalidLun;
    std::list<LbaRange>& list = mRanges[lun];
    bool any = false;
    for (auto it = list.begin(); it != list.end();) {
        // Keeps what lies clear of the range or equals it exactly. For 50 blocks at 100, an entry
        // of 50 at 100 and one of 10 at 200 stay, while 20 at 140 goes because it shares blocks
        // 140 to 149.
        if (!it->Overlaps(range) || *it == range) {
            ++it;
            continue;
        }
        if (tracing(csTraceAllError))
            csTraceAllError << "RemoveMismatchingRanges" << " removing lba range " << it->start << "-"
                            << it->GetLastBlock() << "\n" << std::flush;
        removed.push_back(*it);
        it = list.erase(it);
        any = true;
    }
    if (!any)
        return StatusCode::Success;
    const StatusCode rc = WriteToDisk(lun, iot);
    if (rc != StatusCode::Success && tracing(csTraceAllError))
        csTraceAllError << "error clearing invalid records from ASB for lun " << lun << " code " << rc << "\n"
                        << std::flush;
    return rc;
}

StatusCode AllocatedSpaceTable::ReadFromDisk(uint32_t lun)
{
    if (outside(lun, "ReadFromDisk"))
        return StatusCode::InvalidLun;
    IOTracker iot(IOTracker::READ_ONLY);
    const StatusCode rc = mStore->ReadAsbFromStore(lun, mRanges[lun], iot);
    iot.commitIfDirty();
    if (rc != StatusCode::Success && tracing(csTraceAllError))
        csTraceAllError << "AST error reading from disk on lun " << lun << ", code " << rc << "\n" << std::flush;
    return rc;
}

// Stores the LUN's complete list and leaves the commit to the caller, so the ASB becomes part of
// the same transaction as the caller's other changes. The transaction is switched to read-write
// first, whatever mode it was opened in.
StatusCode AllocatedSpaceTable::WriteToDisk(uint32_t lun, IOTracker& iot) const
{
    if (outside(lun, "WriteToDisk"))
        return StatusCode::InvalidLun;
    iot.setRW();
    const StatusCode rc = mStore->WriteAsbToStore(lun, mRanges[lun], iot);
    if (rc != StatusCode::Success && tracing(csTraceAllError))
        csTraceAllError << "AST error writing to disk on lun " << lun << ", code " << rc << "\n" << std::flush;
    return rc;
}

void AllocatedSpaceTable::Dump(std::ostream& out) const
{
    // Sets decimal because the stream may arrive in hexadecimal. LUNs without ranges are skipped,
    // so an empty table prints just the first and last lines.
    out << std::dec << "displaying AST:\n";
    for (uint32_t lun = 0; lun < NumSupportedLuns; ++lun) {
        if (mRanges[lun].empty())
            continue;
        out << "AST for LUN " << lun << "\n";
        for (const LbaRange& r : mRanges[lun])
            out << "lba " << r.start << " num blocks " << r.numBlocks << "\n";
    }
    out << "done\n";
}

void DisplayAstDiagnostics(std::ostream& out) { AllocatedSpaceTable::GetInstance()->Dump(out); }
