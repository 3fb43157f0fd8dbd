// Stores of earlier layouts brought to the current one at pack load. Every
// step's writes form one transaction, its header change among them, so a cut
// leaves the step wholly done or not at all, and a step already done is
// skipped by its own test. The move to a larger record copies through a
// temporary zone-0 entry; once the new header is out, a load resumes from it.

#include <cstring>
#include <string>
#include <vector>

#include "pack/ZoneMetaDataTracker.h"
#include "reclaim/OnDiskStore.h"
#include "util/IOTracker.h"
#include "util/Trace.h"

namespace {

// Block numbers and counts below are in units of kBlock. Zone-0 entries give their offsets and
// lengths in bytes, so these are divided by it before use.
constexpr uint32_t kBlock = OnDiskStore::BlockBytes;
constexpr uint32_t kBackupBlocks = OnDiskStore::TempBytes / kBlock;
// kBackupBlocks has to be a whole multiple of this. copyPieces writes only full pieces, and a
// remainder would make the last one read past the end of its buffer.
constexpr uint32_t kPieceBlocks = OnDiskStore::MigrationPieceBytes / kBlock;
constexpr uint32_t kNumTables = 32;

bool tracing(const Trace& t) { return Trace::IsEnabled() && t.IsTracing(); }

// The trace shows code, but the caller gets answer, so a read failure of whatever kind comes back
// as ReadError. A negative n means that no record is concerned; the text in what then runs
// straight into the code.
StatusCode failV2(const char* what, const StatusCode& code, const StatusCode& answer, int n = -1)
{
    if (tracing(csTraceAllError)) {
        csTraceAllError << "MigrateV2Meta2V3Meta" << what;
        if (n >= 0)
            csTraceAllError << n << ", code ";
        csTraceAllError << code << "\n" << std::flush;
    }
    return answer;
}

// The closing parenthesis is added here, so what has to end in "(code ". Unlike failV2, this hands
// the code on unchanged.
StatusCode failV5(const char* what, const StatusCode& code)
{
    if (tracing(csTraceAllError))
        csTraceAllError << "CS::ODS::" << "MigrateToV5Meta" << what << code << ")... can't continue!\n" << std::flush;
    return code;
}

void traceV5(const char* what)
{
    if (tracing(csTraceVrbmFlow))
        csTraceVrbmFlow << "MigrateToV5Meta" << what << std::flush;
}

// A step's transaction: when the step fails it is not committed, and lets its locks go.
struct StepTransaction : IOTracker
{
    StepTransaction() : IOTracker(IOTracker::RW) {}
    // Runs on success and on an early return alike, so no step has to release its locks by hand.
    ~StepTransaction() override { lockRelease(); }
};

// Names one fault point of a loop: point("v2.abub", 3) gives "v2.abub.3", so a single record,
// table or piece can be made to fail.
std::string point(const char* name, uint32_t n) { return std::string(name) + "." + std::to_string(n); }

}  // namespace

// Three steps, from the highest blocks down. Once widened, the 32 DSTs fill blocks 69 to 132 and
// the 32 ASBs blocks 5 to 68. The bitmaps therefore have to move up before the DSTs, and the DSTs
// before the ASBs grow. A failed step ends the migration; the next run passes over the steps
// already committed.
StatusCode OnDiskStore::MigrateV2Meta2V3Meta()
{
    if (tracing(coutTrace))
        coutTrace << "CS::ODS::" << "MigrateV2Meta2V3Meta" << "\n" << std::flush;
    // Put back when moving the bitmaps fails, so that the index in memory again matches the header
    // on disk, which the dropped transaction left alone.
    const OnDiskIndex before = mIndex;
    const uint32_t zone = mIndex.GetZoneNumberOfMainData();
    const uint32_t base = mIndex.GetZoneOffsetOfMainData();

    // The update bitmaps, 64 blocks higher, the highest first.
    if (mIndex.Field(OnDiskIndex::HdrFirstAbub) == OnDiskIndex::FreshFirstAbub) {
        if (tracing(csTraceVrbmFlow))
            csTraceVrbmFlow << "MigrateV2Meta2V3Meta" << " ABUB store is already in correct place, skipping\n"
                            << std::flush;
    } else {
        StepTransaction t;
        const uint32_t count = mIndex.GetNumAbubRecords();
        // The count comes from the stored header and is used as an index below, so it is checked
        // before a record is fetched with it.
        if (count > OnDiskIndex::NumAbubRecords)
            return failV2(" bad record count ", StatusCode::BadMetadata, StatusCode::BadMetadata);
        if (count > 0) {
            // Testing the last record alone relies on the records lying in ascending block order.
            // With first 1000 and 10 blocks, 1000 + 64 + 10 = 1074 has to be below the limit; a
            // limit of exactly 1074 is refused. The sum is made in 64 bits so that it cannot wrap.
            const OnDiskIndex::AbubRecord last = mIndex.GetRecord(count - 1);
            if (!(uint64_t(last.first) + 64 + last.blocks < mIndex.Field(OnDiskIndex::HdrAbubBlocks))) {
                if (tracing(csTraceAllError))
                    csTraceAllError << "!! " << "MigrateV2Meta2V3Meta" << ": cannot upgrade metadata, out of space !!\n"
                                    << std::flush;
                return StatusCode::CS_OnDiskMetadataOutOfSpace;
            }
        }
        // Going up from slot 0 would destroy data not yet read: a record of 80 blocks at 100 would
        // move to 164 to 243, over a neighbour at 180. Overlap with its own old place does no
        // harm, as each record is read whole before it is written.
        for (uint32_t slot = count; slot-- > 0;) {
            const OnDiskIndex::AbubRecord r = mIndex.GetRecord(slot);
            std::vector<uint8_t> data(size_t(r.blocks) * kBlock, 0);
            StatusCode rc = readBlocks(zone, base + r.first, data.data(), r.blocks, t);
            if (rc != StatusCode::Success) {
                mIndex = before;
                return failV2(" error reading ABUB ", rc, StatusCode::ReadError, int(slot));
            }
            if (tracing(csTraceVrbmFlow))
                csTraceVrbmFlow << "MigrateV2Meta2V3Meta" << " moving ABUB (size " << r.blocks << " blocks) from offset "
                                << r.first << " to " << r.first + 64 << "\n" << std::flush;
            rc = faultAt(point("v2.abub", slot).c_str()) ? StatusCode::WriteError
                                                          : writeBlocks(zone, base + r.first + 64, data.data(), r.blocks, t);
            if (rc != StatusCode::Success) {
                mIndex = before;
                return failV2(" error writing ABUB ", rc, StatusCode::WriteError, int(slot));
            }
            // Changes the index in memory only. The new place reaches the disk with the header
            // write after the loop, in the same transaction as the data.
            mIndex.MoveAbub(slot, r.first, r.first + 64);
        }
        // The skip test at the top of this step looks at the start of the store. Its change must
        // commit together with the moved data, or a repeated run would shift the records by
        // another 64 blocks.
        mIndex.MoveAbubStore(mIndex.Field(OnDiskIndex::HdrFirstAbub) + 64);
        const StatusCode rc = faultAt("v2.abub.header") ? StatusCode::WriteError : writeIndexLocked(t);
        if (rc != StatusCode::Success) {
            mIndex = before;
            return failV2(" error rewriting header with new abub loc, code ", rc, StatusCode::WriteError);
        }
        t.commit();
    }

    // The DSTs, in two blocks each from block 69.
    if (mIndex.Field(OnDiskIndex::HdrFirstDst) == OnDiskIndex::FreshFirstDst) {
        if (tracing(csTraceVrbmFlow))
            csTraceVrbmFlow << "MigrateV2Meta2V3Meta" << " DST store is already in correct place, skipping\n"
                            << std::flush;
    } else {
        // On failure moveV2Tables has already traced the error and put mIndex back, so its answer
        // is passed straight on.
        const StatusCode rc = moveV2Tables(true);
        if (rc != StatusCode::Success)
            return rc;
    }

    // The ASBs, in two blocks each; from the last down, so that no table is
    // overwritten before it is read.
    if (mIndex.GetNumBlocksInAsb() == 2) {
        if (tracing(csTraceVrbmFlow))
            csTraceVrbmFlow << "MigrateV2Meta2V3Meta" << " AST store is already 64 bit, skipping\n" << std::flush;
        return StatusCode::Success;
    }
    if (tracing(csTraceVrbmFlow))
        csTraceVrbmFlow << "MigrateV2Meta2V3Meta" << " rewriting AST in 64 bits\n" << std::flush;
    return moveV2Tables(false);
}

// The DSTs (or ASBs) from one block each to two, from block 69 (block 5) on,
// the last first, with the header change, in one transaction.
StatusCode OnDiskStore::moveV2Tables(bool dst)
{
    const char* what = dst ? "DST " : "ASB ";
    // Taken anew for each call: a failure here must not undo in memory the steps that have already
    // been committed.
    const OnDiskIndex stepStart = mIndex;
    const uint32_t zone = mIndex.GetZoneNumberOfMainData();
    const uint32_t base = mIndex.GetZoneOffsetOfMainData();
    StepTransaction t;
    // The two readers do the widening between them: one decodes the old one-block form into
    // ranges, the other writes the same ranges in the current form.
    TableV2Reader v2(cache(), zone);
    TableDefaultReader current(cache(), zone);
    auto fail = [&](const char* how, const StatusCode& rc, const StatusCode& answer, int n) {
        mIndex = stepStart;
        if (tracing(csTraceAllError)) {
            csTraceAllError << "MigrateV2Meta2V3Meta" << how << what;
            if (n >= 0)
                csTraceAllError << n;
            csTraceAllError << ", code " << rc << "\n" << std::flush;
        }
        return answer;
    };
    for (uint32_t n = kNumTables; n-- > 0;) {
        // The index has to describe the old layout until the loop ends, because the old place of
        // every table is looked up in it. One-block tables lie side by side, so old - n below is
        // the block of ASB 0: ASB 3 moves from three blocks past it to six and seven past it. ASB
        // 0 starts where it did.
        const uint32_t old = dst ? mIndex.GetLocationOfDst(n) : mIndex.GetLocationOfAsb(n);
        RangeList ranges;
        StatusCode rc = v2.ReadTableFromStore(old, ranges, t);
        if (rc != StatusCode::Success)
            return fail(" error reading ", rc, StatusCode::ReadError, int(n));
        // ASB n's new blocks are the old ones of ASBs 2n and 2n + 1, read already.
        const uint32_t now = dst ? base + OnDiskIndex::FreshFirstDst + 2 * n : old - n + 2 * n;
        if (tracing(csTraceVrbmFlow))
            csTraceVrbmFlow << "MigrateV2Meta2V3Meta" << " moving " << what << n << " from block offset " << old
                            << " to " << now << "\n" << std::flush;
        // Counted before the attempt, so a write that fails is included.
        mZoneWrites.fetch_add(1, std::memory_order_relaxed);
        rc = faultAt(point(dst ? "v2.dst" : "v2.asb", n).c_str()) ? StatusCode::WriteError
                                                                  : current.WriteTableToStore(now, ranges, t);
        if (rc != StatusCode::Success)
            return fail(" error writing ", rc, StatusCode::WriteError, int(n));
    }
    if (dst) {
        // Place and size change together: lookups after this step need both to find a table.
        mIndex.MoveDsts(OnDiskIndex::FreshFirstDst);
        mIndex.SetNumBlocksInDst(2);
    } else {
        mIndex.SetNumBlocksInAsb(2);
        // The version rises only with the last of the three steps. A store cut off earlier keeps
        // its old version, although its bitmaps or DSTs may have moved already.
        mIndex.SetVersion(3);
    }
    const StatusCode rc = faultAt(dst ? "v2.dst.header" : "v2.asb.header") ? StatusCode::WriteError
                                                                          : writeIndexLocked(t, 1);
    if (rc != StatusCode::Success)
        return fail(" error writing header after moving the ", rc, StatusCode::WriteError, -1);
    t.commit();
    return StatusCode::Success;
}

// Each piece commits by itself, so a failure leaves the earlier pieces written. The callers allow
// for that: they fill either the backup, before the old store is given up, or the new store, while
// the migration flag is set and the backup still stands. data must hold at least kBackupBlocks
// blocks.
StatusCode OnDiskStore::copyPieces(const std::vector<uint8_t>& data, uint32_t zone, uint32_t block, const char* name)
{
    // With pieces of 16 blocks, say, k = 2 writes from block 32 of the target and from byte 32 *
    // kBlock of data.
    for (uint32_t k = 0; k * kPieceBlocks < kBackupBlocks; ++k) {
        StepTransaction piece;
        const StatusCode rc = faultAt(point(name, k).c_str())
                                  ? StatusCode::WriteError
                                  : writeBlocks(zone, block + k * kPieceBlocks, data.data() + size_t(k) * kPieceBlocks * kBlock,
                                                kPieceBlocks, piece);
        if (rc != StatusCode::Success)
            return rc;
        piece.commit();
    }
    return StatusCode::Success;
}

// Works in two halves. The first, for versions 3 and 4, copies the store to the backup, replaces
// its zone-0 entry by a larger one and writes a version 5 header with the migration flag set. The
// second runs whenever that flag is set: it fills the new store, then clears the flag and erases
// the backup. Other stores without the flag are left untouched.
StatusCode OnDiskStore::MigrateToV5Meta()
{
    if (tracing(coutTrace))
        coutTrace << "CS::ODS::" << "MigrateToV5Meta" << "\n" << std::flush;
    std::vector<uint8_t> data;
    const uint32_t version = mIndex.GetVersion();
    // Tells the second half whether data already holds the store's contents or has to be read from
    // the backup.
    bool copied = false;
    if (version == 3 || version == 4) {
        // Covers the change of entries and the new header. The pieces of the backup copy commit
        // separately inside copyPieces.
        StepTransaction t;
        if (faultAt("v5.entry19"))
            return failV5(": can't create tmp metadata (code ", StatusCode::WriteError);
        // Left by an earlier attempt, it is handed back as it is and overwritten below.
        const Zone0InfoTable::Zone0Entry backup = *mZone0->CreateEntry(
            Zone0InfoTable::AllocationStoreTempId, TempEntryVersion, TempBytes, TempZone0Signature, t);
        traceV5(" created CS-TMP\n");
        data.assign(size_t(kBackupBlocks) * kBlock, 0);
        {
            IOTracker ro(IOTracker::READ_ONLY);
            // mEntry still names the old area here. It is replaced when the new entry is created,
            // so the read has to come first.
            const StatusCode rc = readBlocks(mEntry.zone, mEntry.startOffset / kBlock, data.data(), kBackupBlocks, ro);
            if (rc != StatusCode::Success)
                return failV5(": can't read metadata (code ", rc);
        }
        traceV5(" loaded up current (v4) metadata\n");
        // Has to succeed before the old entry is erased: by the time t commits, the whole backup
        // is on disk.
        StatusCode rc = copyPieces(data, backup.zone, backup.startOffset / kBlock, "v5.backup");
        if (rc != StatusCode::Success)
            return failV5(": can't write metadata to backup (code ", rc);
        traceV5(" copied metadata to backup\n");
        // CreateEntry hands back an entry that already exists, so without this erase the next call
        // would return the old, smaller area.
        rc = faultAt("v5.erase7") ? StatusCode::WriteError : mZone0->EraseEntry(Zone0InfoTable::AllocationStoreId, t);
        if (rc != StatusCode::Success)
            return failV5(": can't erase old metadata (code ", rc);
        traceV5(" erased the old metadata\n");
        mEntry = *mZone0->CreateEntry(Zone0InfoTable::AllocationStoreId, Zone0EntryVersion, StoreBytes, Zone0Signature, t);
        traceV5(" created the new metadata area\n");
        if (version == 3) {
            if (tracing(coutTrace))
                coutTrace << "MigrateToV5Meta" << " setting bug 3708 flag\n" << std::flush;
            // Uses the version read at the start; a store coming from version 4 does not get the
            // flag here.
            mIndex.SetBug3708Flag();
        }
        mIndex.SetVersion(5);
        mIndex.SetOffsetAndSizeOfStore(mEntry.startOffset / kBlock, mEntry.length / kBlock);
        // Goes out in the same header as version 5. With the version alone, the next load would
        // skip the first half, find no migration to resume and take the unfilled new area for the
        // store.
        mIndex.SetMigrationFlag();
        // Writes only the header block. The record block follows with the copy, which is why a
        // resumed load takes the records from the backup.
        rc = faultAt("v5.header") ? StatusCode::WriteError : writeIndexLocked(t, 1);
        if (rc != StatusCode::Success) {
            if (tracing(csTraceAllError))
                csTraceAllError << "MigrateToV5Meta" << " error writing header after upgrading rev to 5, code " << rc
                                << "\n" << std::flush;
            return rc;
        }
        traceV5(" upgraded the revision 4->5\n");
        if (faultAt("v5.commit"))
            return failV5(": can't commit the new header (code ", StatusCode::WriteError);
        // The turning point: a load after this finds version 5 with the flag set, skips the first
        // half and goes on from the backup.
        t.commit();
        copied = true;
    }
    if (!mIndex.IsMigrationInProgress())
        return StatusCode::Success;
    if (!copied) {
        const Zone0InfoTable::Zone0Entry backup = *mZone0->GetEntry(Zone0InfoTable::AllocationStoreTempId);
        // A free or short entry cannot hold a whole copy, so the load fails here before the new
        // store is overwritten from it.
        if (backup.length < TempBytes || backup.version == Zone0InfoTable::kFreeVersion)
            return failV5(": can't read metadata from backup (code ", StatusCode::BadMetadata);
        data.assign(size_t(kBackupBlocks) * kBlock, 0);
        IOTracker ro(IOTracker::READ_ONLY);
        const StatusCode rc = readBlocks(backup.zone, backup.startOffset / kBlock, data.data(), kBackupBlocks, ro);
        if (rc != StatusCode::Success)
            return failV5(": can't read metadata from backup (code ", rc);
        traceV5(" loaded up the backup metadata\n");
        // The records as the backup holds them: the new store's record block
        // may not have been written yet.
        std::memcpy(mIndex.Image() + kBlock, data.data() + kBlock, kBlock);
    }
    // The index from the image, not the backup's old header: a cut during the
    // copy then resumes from the backup instead of migrating a partial copy.
    std::memcpy(data.data(), mIndex.Image(), OnDiskIndex::ImageBytes);
    // No progress is recorded between pieces, so a resumed load writes all of them again from the
    // start.
    StatusCode rc = copyPieces(data, mEntry.zone, mEntry.startOffset / kBlock, "v5.restore");
    if (rc != StatusCode::Success)
        return failV5(": can't write metadata to new store (code ", rc);
    traceV5(" copied data from backup to new store\n");
    // Clearing the flag and erasing the backup belong in one transaction. A flag without a backup
    // would make later loads fail, and a backup without the flag would never be erased, since the
    // function returns before reaching it.
    StepTransaction t2;
    mIndex.ClearMigrationFlag();
    rc = faultAt("v5.clearflag") ? StatusCode::WriteError : writeIndexLocked(t2, 1);
    if (rc != StatusCode::Success) {
        // The header on disk still has the flag, so the one in memory gets it back.
        mIndex.SetMigrationFlag();
        if (tracing(csTraceAllError))
            csTraceAllError << "MigrateToV5Meta" << " error writing header after upgrading num abub blocks to 8059, code "
                            << rc << "\n" << std::flush;
        return rc;
    }
    traceV5(" cleared the migration flag\n");
    rc = faultAt("v5.erase19") ? StatusCode::WriteError : mZone0->EraseEntry(Zone0InfoTable::AllocationStoreTempId, t2);
    if (rc != StatusCode::Success)
        return failV5(": can't erase tmp metadata (code ", rc);
    traceV5(" deleted the tmp store\n");
    t2.commit();
    return StatusCode::Success;
}
