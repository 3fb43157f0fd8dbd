// The monitor on the top-end thread: the quick look into the locator table
// that nearly every write ends with, the parse of the writes that touch
// metadata, and the translation of host LBAs into internal ones.

#include <algorithm>
#include <cstring>

#include "buffers/DataWindow.h"
#include "host/HostRequest.h"
#include "host/LuAccessor.h"
#include "hostfs/AlignmentManager.h"
#include "hostfs/FilesystemLocatorTable.h"
#include "hostfs/Mft.h"
#include "platform/OSWrappers.h"
#include "reclaim/AbubContainer.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"
#include "reclaim/QuickShared.h"
#include "reclaim/ScavengerTicker.h"
#include "util/Trace.h"

namespace {

// Both the global switch and the stream's own flag must be on. Callers ask before they build a
// message, so a quiet system skips the formatting.
bool tracing(const Trace& t) { return Trace::IsEnabled() && t.IsTracing(); }

// The bytes a parser of the role reads from its pointer: a written part
// shorter than that is not parsed.
uint32_t structureBytes(FltRecord::Role role)
{
    // parseRecord compares this with the written part of the record. The two block map roles skip
    // that test, because their parsers are given the length.
    return role == FltRecord::BitmapRecordRole ? uint32_t(sizeof(BitmapRecord)) : 512;
}

// Bytes gathered for a record split across blocks of the request's buffer.
constexpr uint32_t GatherBytes = 1024;

const char* roleTrace(FltRecord::Role role)
{
    // The result also works as a filter: parseRecord drops a record whose role has no line here. A
    // role added to dispatch therefore needs a line as well, or it is not parsed.
    switch (role) {
    case FltRecord::Block0Role: return "write is block 0 - parsing\n";
    case FltRecord::ApmOrGptRole: return "write is block 1, looks like an APM or GPT update - parsing\n";
    case FltRecord::LogPartitionHeaderRole: return "write looks like a logical partition header\n";
    case FltRecord::PartitionBootSectorRole: return "write is partition boot sector\n";
    case FltRecord::VolumeHeaderRole: return "write is vol header / superblock\n";
    case FltRecord::BitmapRecordRole: return "write is bitmap record of MFT\n";
    default: return nullptr;
    }
}

}  // namespace

std::vector<FltRecord> BitmapBlockUpdatesMonitor::matchingMetaRecords(uint32_t lun, const LbaRange& written)
{
    // The container is held before the table is looked up, and the table before it is searched.
    // The records are copied out, so callers use them after both holds have ended, when the table
    // may already differ.
    QuickShared<FltContainer> container(*mFlts);
    if (!mFlts->HasFlt(lun))
        return {};
    const Flt& flt = *mFlts->GetFlt(lun);
    QuickShared<Flt> table(flt);
    const FltRecordList found = flt.FindAllMatchingMetaRecords(written);
    return {found.begin(), found.end()};
}

void BitmapBlockUpdatesMonitor::PartitionsCheckAndAdjust(ClientRequest& request)
{
    // The check has to come first because the locator table is kept in host LBAs, and the next
    // step overwrites the request's LBA with the internal one.
    PartitionsCheck(request);
    // After the parse: an alignment range this very write created applies to it.
    request.lba = mAlignment->GetAdjustedLba(request.lun, request.lba);
}

void BitmapBlockUpdatesMonitor::Adjust(ClientRequest& request)
{
    // The LBA is replaced in place, so this must run once per request: a second call would treat
    // an internal LBA as a host one.
    request.lba = mAlignment->GetAdjustedLba(request.lun, request.lba);
}

void BitmapBlockUpdatesMonitor::PartitionsCheck(const ClientRequest& request)
{
    // A bypassed monitor leaves before the tick is stamped and the write recorded. AllocBlockCheck
    // differs here, as it records first.
    if (mBypassed.load(std::memory_order_relaxed))
        return;
    // Written only when it moves: every write stamps it, and its line is shared.
    const uint32_t tick = mTicker->tick32();
    if (mLastWriteTick.load(std::memory_order_relaxed) != tick)
        mLastWriteTick.store(tick, std::memory_order_relaxed);
    if (mRecordingWrites.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> g(mCheckedLock);
        record(mPartitionsChecked, {request.lun, request.lba, request.length});
    }
    const LbaRange written(request.lba, request.length);
    // This first look runs without the exclusive lock, so a write that touches no metadata does
    // not wait for a parse in progress.
    if (matchingMetaRecords(request.lun, written).empty())
        return;

    // Taken before the lock is requested, so that the difference two lines on is the time spent
    // waiting for it.
    const uint64_t before = getTimebase();
    LockObject::ExclusiveLockInstance serialised(&lCSBBUMLock);
    // At least 1, so that the division below cannot be by zero.
    const uint64_t perUs = std::max<uint64_t>(timebase_us(), 1);
    const uint64_t waitedUs = (getTimebase() - before) / perUs;
    // The sample is 32 bits wide; a longer wait is recorded as the maximum instead of wrapping to
    // a small number.
    mPerf[LockWaitPerf].AddSample(uint32_t(std::min<uint64_t>(waitedUs, 0xFFFFFFFFu)));
    if (waitedUs > ReportedLockWaitUs && tracing(coutTrace)) {
        const char* task = taskName(0);
        ReportLockWait(coutTrace, task != nullptr ? task : "", waitedUs);
    }

    // The look under the lock is the one that counts.
    const std::vector<FltRecord> records = matchingMetaRecords(request.lun, written);
    // Another parse may have changed the table while this thread waited, so records found by the
    // first look can be gone.
    if (records.empty())
        return;
    IOTracker iot(IOTracker::READ_ONLY);
    // While this is set, overlayParsedWrite lays the request's data over what a parser reads from
    // the LUN. The exclusive lock keeps it to one request at a time, and it is cleared below
    // because it points to the caller's object.
    mParsedWrite = &request;
    parseRecords(request, records, iot);
    mParsedWrite = nullptr;
    (void)iot.commit();
    // Follows the commit, with the monitor's lock still held until the function returns.
    mAbubs->LockAndEraseAbubs(iot);
}

void BitmapBlockUpdatesMonitor::parseRecords(const ClientRequest& request, const std::vector<FltRecord>& records,
                                             IOTracker& iot)
{
    bool bootSectorParsed = false;
    uint32_t bootSectorPartition = 0;
    for (const FltRecord& r : records) {
        parseRecord(request, r, iot);
        if (r.role == FltRecord::PartitionBootSectorRole) {
            bootSectorParsed = true;
            // Kept for the follow-up, which looks the partition up again: the list being walked
            // was copied before the parse and cannot show a record the parse created.
            bootSectorPartition = r.partitionNum;
        }
    }
    // Parsing a boot sector may have just located its $Bitmap record, which
    // the same write may cover too.
    if (bootSectorParsed)
        followUpBitmapRecord(request, bootSectorPartition, iot);
}

void BitmapBlockUpdatesMonitor::followUpBitmapRecord(const ClientRequest& request, uint32_t partition,
                                                     IOTracker& iot)
{
    const LbaRange written(request.lba, request.length);
    LbaRange found;
    {
        // The table is held just for the lookup. The range is copied out and the holds end with
        // this block, before the record is parsed.
        QuickShared<FltContainer> container(*mFlts);
        if (!mFlts->HasFlt(request.lun))
            return;
        const Flt& flt = *mFlts->GetFlt(request.lun);
        QuickShared<Flt> table(flt);
        const Flt::const_iterator it = flt.FindFirstByRoleAndPartitionNum(FltRecord::BitmapRecordRole, partition);
        if (it == flt.End() || !it->lbaRange.Overlaps(written))
            return;
        found = it->lbaRange;
    }
    // Clipped to the blocks both ranges share, because parseRecord subtracts the request's LBA
    // from the record's start and would wrap on a lower one. A two-block record at 1000 under a
    // write from 1001 becomes one block at 1001.
    const uint64_t start = std::max(found.start, written.start);
    const FltRecord clipped(start, std::min(found.GetEnd(), written.GetEnd()) - start, partition,
                            FltRecord::BitmapRecordRole);
    if (tracing(csTraceVrbmFlow))
        csTraceVrbmFlow << "write is bitmap record of MFT (2)\n";
    // The role's usual trace line is turned off, since the line above has already reported this
    // record.
    parseRecord(request, clipped, iot, false);
}

StatusCode BitmapBlockUpdatesMonitor::readLunDuringParse(uint32_t lun, uint64_t lba, uint8_t* data,
                                                         uint32_t bytes)
{
    // The LUN is read first and the parsed write laid over the result, so a parser sees the blocks
    // as they will stand with that write. A failed read returns before the overlay.
    const StatusCode rc = LuAccessor(lun).Read(DataBuffer{bytes, data}, lba);
    if (rc != StatusCode::Success)
        return rc;
    bool covered = false;
    return overlayParsedWrite(lun, lba, data, bytes, covered);
}

StatusCode BitmapBlockUpdatesMonitor::overlayParsedWrite(uint32_t lun, uint64_t lba, uint8_t* data, uint32_t bytes,
                                                         bool& covered)
{
    // Success with this still false means that no byte was replaced: no parse is running, the LUN
    // is another one, the write has no data, or the ranges do not meet.
    covered = false;
    const ClientRequest* w = mParsedWrite;
    if (w == nullptr || w->lun != lun || w->writeData == nullptr)
        return StatusCode::Success;
    const uint64_t start = std::max(lba, w->lba);
    // The third bound is what the store really holds, which can be less than the request's length.
    // Reading 4096 bytes at LBA 100 during a two-block write at 104 gives 104 to 106, so 1024
    // bytes go to offset 2048 of the buffer.
    const uint64_t end = std::min({lba + bytes / 512, w->lba + w->length, w->lba + w->writeData->GetLength() / 512});
    if (start >= end)
        return StatusCode::Success;
    // Set before the copy, so it tells of an overlap and not of a successful copy; the status has
    // to be checked too.
    covered = true;
    const uint64_t from = (start - w->lba) * 512;
    const uint32_t n = uint32_t((end - start) * 512);
    DataWindow window(*w->writeData, uint32_t(from), n);
    DataBuffer into{n, data + (start - lba) * 512};
    return window.Read(into, 0, n);
}

void BitmapBlockUpdatesMonitor::parseRecord(const ClientRequest& request, const FltRecord& record, IOTracker& iot,
                                            bool traceRole)
{
    const char* line = roleTrace(record.role);
    if (line == nullptr)
        return;
    if (traceRole && tracing(csTraceVrbmFlow))
        csTraceVrbmFlow << line;
    // Both LBAs are host ones here, and the record must not start before the write, as the
    // subtraction is unsigned. A record at LBA 1 in a write from LBA 0 begins at byte 512.
    const uint64_t offset = (record.lbaRange.start - request.lba) * 512;
    const uint64_t bytes = record.lbaRange.numBlocks * 512;
    DataStore* store = request.writeData;
    if (store == nullptr || offset + bytes > store->GetLength()) {
        if (tracing(csTraceAllError))
            csTraceAllError << "BBUM: lun " << request.lun << " LBA " << record.lbaRange.start
                            << " write carries no data for the record - not parsed" << std::endl;
        return;
    }
    DataWindow window(*store, uint32_t(offset), uint32_t(bytes));
    uint8_t* data = nullptr;
    uint32_t length = 0;
    window.begin(data, length);
    // These two go out with whatever contiguous run the window offers, even a short one;
    // ParseApmOrGptUpdate checks the length before it reads a block.
    if (record.role == FltRecord::Block0Role || record.role == FltRecord::ApmOrGptRole) {
        dispatch(request, record, data, length, iot);
        return;
    }
    // These parsers read a whole structure from the pointer.
    const uint32_t needed = structureBytes(record.role);
    if (bytes < needed) {
        if (tracing(csTraceAllError))
            csTraceAllError << "BBUM: lun " << request.lun << " LBA " << record.lbaRange.start << " " << record.role
                            << " written part shorter than its structure - not parsed" << std::endl;
        return;
    }
    // At most GatherBytes are asked for, however long the record. An eight-block record whose
    // first run has 512 bytes gets 1024 gathered, while one with a first run of 1024 or more is
    // passed on without a copy.
    const uint32_t wanted = uint32_t(std::min<uint64_t>(bytes, GatherBytes));
    if (length >= wanted) {
        dispatch(request, record, data, length, iot);
        return;
    }
    // Split across blocks of the buffer: gathered, so the parser reads only written bytes.
    alignas(8) unsigned char gathered[GatherBytes];
    DataBuffer flat{wanted, gathered};
    if (window.Read(flat, 0, wanted) != StatusCode::Success)
        return;
    // The gathered bytes live on this stack frame, so a parser or hook must not keep the pointer
    // after dispatch returns.
    dispatch(request, record, gathered, wanted, iot);
}

void BitmapBlockUpdatesMonitor::dispatch(const ClientRequest& request, const FltRecord& record,
                                         const unsigned char* data, uint32_t length, IOTracker& iot)
{
    {
        // The hook runs under this lock and before the parser. It must not call
        // setDispatchHookForTest itself, as the mutex is not recursive.
        std::lock_guard<std::mutex> g(mHookLock);
        if (mDispatchHook)
            mDispatchHook({uint32_t(record.role), request.lun, record.partitionNum, record.lbaRange.start,
                           record.lbaRange.numBlocks, data, length});
    }
    const uint32_t lun = request.lun;
    const uint64_t& lba = record.lbaRange.start;
    switch (record.role) {
    case FltRecord::Block0Role:
        ParseBlock0Update(lun, lba, data, length, iot);
        break;
    case FltRecord::ApmOrGptRole:
        ParseApmOrGptUpdate(lun, lba, record.lbaRange.numBlocks, data, length, iot);
        break;
    case FltRecord::LogPartitionHeaderRole:
        ParseLogicalMptUpdate(lun, record.partitionNum, lba, data, length, iot);
        break;
    case FltRecord::PartitionBootSectorRole:
        ParsePartitionBootSectorUpdate(lun, record.partitionNum, lba, data, length, iot);
        break;
    case FltRecord::VolumeHeaderRole:
        ParseVolumeHeaderUpdate(lun, record.partitionNum, lba, data, length, iot);
        break;
    case FltRecord::BitmapRecordRole:
        ParseNtfsBitmapRecordUpdate(lun, record.partitionNum, lba, data, length, iot);
        break;
    default:
        break;
    }
}

std::vector<BitmapBlockUpdatesMonitor::Checked> BitmapBlockUpdatesMonitor::partitionsChecked()
{
    // A copy is returned, so the caller can walk it while other threads go on recording.
    std::lock_guard<std::mutex> g(mCheckedLock);
    return mPartitionsChecked;
}

void BitmapBlockUpdatesMonitor::clearPartitionsChecked()
{
    std::lock_guard<std::mutex> g(mCheckedLock);
    mPartitionsChecked.clear();
}

void BitmapBlockUpdatesMonitor::setDispatchHookForTest(std::function<void(const Dispatch&)> hook)
{
    // Waits for a hook that is running, so once this returns the previous one is no longer called.
    // An empty function turns the hook off.
    std::lock_guard<std::mutex> g(mHookLock);
    mDispatchHook = std::move(hook);
}
