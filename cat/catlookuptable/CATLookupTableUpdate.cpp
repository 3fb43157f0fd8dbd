// Lookups and updates of CAT entries: positions of a LUN's entries in its CAT
// zones, reads through the zone metadata cache, write-through of changed
// entries, CAT zones made when first needed and chunks zeroed on first use.

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "cat/catlookuptable/CATLookupTable.h"
#include "buffers/CacheTrackerObject.h"
#include "include/AssertReport.h"
#include "pack/EventLogManager.h"
#include "pack/ZoneMetaDataTracker.h"
#include "include/SystemState.h"
#include "util/DebugStream.h"
#include "util/DiagnosticHandler.h"
#include "util/IOTracker.h"
#include "zone/RecoveryBlock.h"
#include "zone/ZoneManager.h"

// Maps LBAs of a LUN to CAT entries and copies batches of them between an entry buffer and cached
// CAT sectors. ClusterRangeGet checks a range and calls GetCATEntry, which fills the batch and may
// leave cache ranges locked in it; Complete then runs Update and releases those locks. Chunks
// whose used bit is clear read as zero entries, and Update creates zones and zeroes such chunks
// before it writes entries. The zone lists and chunk bits are shared state, looked up under
// rCLTLock, which is dropped before entries are read or written. FindCATEntryRuns walks the same
// bits to find LBA runs that have entries.
extern DiagnosticHandler CLTDiagnosticsHandler;

namespace {

constexpr uint32_t kGranularity = 8;

void consoleLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void consoleLine(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    dbgVPrintf(".CATLookupTable", true, format, ap);
    va_end(ap);
}

// The width pads with zeros but does not cut: hex(0x1F, 8) gives 0x0000001f, and a value with more
// digits than the width is printed in full.
std::string hex(uint64_t v, int width)
{
    std::ostringstream s;
    s << "0x" << std::hex << std::setfill('0') << std::setw(width) << v;
    return s.str();
}

void showBatch(std::ostream& out, CATEntries& e, uint32_t iot)
{
    out << "numCATEntries = " << std::dec << e.numCATEntries << ", IOT = " << hex(iot, 8)
        << ", pCto = " << hex(reinterpret_cast<uintptr_t>(e.pCto), 8);
    if (e.crossesZones)
        out << " pCto2 = " << hex(reinterpret_cast<uintptr_t>(e.pCto2), 8);
    out << " catEntryOffset = " << std::dec << e.catEntryOffset << std::endl << std::endl;
    e.window.Dump(out);
}

// What GetCATEntry is filling, for the diagnostics dump.
class CLTContext : private DiagnosticContext
{
public:
    CLTContext(uint32_t lun, uint64_t lba, uint32_t iot, CATEntries& e) : mLun(lun), mLba(lba), mIot(iot), mEntries(e)
    {
        // Registered only after the members are set, since a dump may read them from then on.
        CLTDiagnosticsHandler.RegisterContext(this);
    }
    ~CLTContext() override { EndContext(); }
    void DisplayContext(std::ostream& out) override
    {
        out << "CLT context" << std::endl
            << "LUN = " << std::dec << mLun << ", LBA = " << hex(mLba, 16) << ", ";
        showBatch(out, mEntries, mIot);
    }

private:
    uint32_t mLun;
    uint64_t mLba;
    uint32_t mIot;
    // Held by reference, so a dump shows the batch as far as it has been filled at that moment.
    // The batch must therefore outlive the context.
    CATEntries& mEntries;
};

// What Update is writing.
class CLTContext2 : private DiagnosticContext
{
public:
    CLTContext2(uint32_t iot, CATEntries& e) : mIot(iot), mEntries(e) { CLTDiagnosticsHandler.RegisterContext(this); }
    ~CLTContext2() override { EndContext(); }
    void DisplayContext(std::ostream& out) override
    {
        out << "CLT context" << std::endl;
        showBatch(out, mEntries, mIot);
    }

private:
    uint32_t mIot;
    CATEntries& mEntries;
};

// Walks a window of CAT sectors entry by entry: 7 bytes each, the spare
// byte after every 73rd skipped, across panes and blocks.
class EntryCursor
{
public:
    // Turns an entry position, counted from the window's first sector, into a byte offset.
    // Position 75 is one whole sector plus 2 entries, so 512 + 14 = 526 bytes are skipped.
    EntryCursor(DataWindow& w, uint32_t position) : mIt(w.begin(mData, mLen)), mEnd(w.end())
    {
        skip(CATLookupTable::kSectorSize * (position / 73) + CATEntry::kBytes * (position % 73));
        mInSector = position % 73;
    }

    // Copies count entries at the cursor, into the window if toWindow is set and out of it
    // otherwise. The cursor stays behind the last entry, so a further call would go on from there.
    void copy(CATEntry* e, uint32_t count, bool toWindow)
    {
        for (uint32_t i = 0; i < count; ++i, ++e) {
            // The whole entry lies in the current pane, so one memcpy will do.
            if (mLen >= CATEntry::kBytes) {
                if (toWindow)
                    std::memcpy(mData, e->b, CATEntry::kBytes);
                else
                    std::memcpy(e->b, mData, CATEntry::kBytes);
                advance(CATEntry::kBytes);
            } else {
                // The entry is split over two or more panes. Going byte by byte lets advance
                // change panes in the middle of it.
                for (uint32_t k = 0; k < CATEntry::kBytes; ++k) {
                    if (toWindow)
                        *mData = e->b[k];
                    else
                        e->b[k] = *mData;
                    advance(1);
                }
            }
            // 73 entries of 7 bytes fill 511 bytes of a 512-byte sector, so one byte is passed
            // over before the next sector's first entry.
            if (++mInSector == 73) {
                mInSector = 0;
                skip(CATLookupTable::kSectorSize - 73 * CATEntry::kBytes);
            }
        }
    }

private:
    void advance(uint32_t n)
    {
        mData += n;
        mLen -= n;
        // Moves to the next pane as soon as this one is used up, so that copy finds mData at valid
        // bytes. At the window's end mLen stays 0.
        if (mLen == 0 && mIt != mEnd)
            mIt.GetNext(mData, mLen);
    }
    void skip(uint32_t n)
    {
        // A skip may span several panes, so each round takes at most what is left of the current
        // one. Reaching the window's end stops it early.
        while (n > 0 && mIt != mEnd) {
            const uint32_t step = std::min(n, mLen);
            n -= step;
            advance(step);
        }
    }

    // mData and mLen must stay declared before mIt. Members are initialised in declaration order,
    // and begin() fills these two while mIt is built; declared later, their default values would
    // overwrite the first pane.
    uint8_t* mData = nullptr;
    uint32_t mLen = 0;
    DataWindow::iterator mIt;
    DataWindow::iterator mEnd;
    uint32_t mInSector = 0;
};

// Adds the time from its construction to its destruction to the accumulator, in microseconds, so
// the enclosing scope decides what is measured.
class ZoningTimer
{
public:
    explicit ZoningTimer(PerfAccumulator& acc) : mAcc(acc), mStart(std::chrono::steady_clock::now()) {}
    ~ZoningTimer()
    {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - mStart);
        // Capped before narrowing to 32 bits: a span beyond about 71 minutes is recorded as the
        // maximum instead of wrapping to a small number.
        mAcc.AddSample(uint32_t(std::min<int64_t>(us.count(), 0xFFFFFFFF)));
    }

private:
    PerfAccumulator& mAcc;
    std::chrono::steady_clock::time_point mStart;
};

} // namespace

// Unlocks whichever cache ranges the batch holds. The pointers are cleared, so a second call does
// nothing; the window still refers to the ranges, and callers reset it themselves.
void CATLookupTable::releaseBatch(CATEntries& entries)
{
    ZoneMetaDataTracker* zmdt = SystemState::GetInstance()->pZoneMetaDataTracker;
    if (entries.pCto != nullptr)
        zmdt->UnlockRange(*entries.pCto);
    if (entries.pCto2 != nullptr)
        zmdt->UnlockRange(*entries.pCto2);
    entries.pCto = nullptr;
    entries.pCto2 = nullptr;
}

// Reads n entries starting at the one for lba into the batch's buffer and notes in the batch where
// they live, for Update to use later. On success either the cache ranges of the whole batch are
// held, or none is because part of it came from unused chunks.
StatusCode CATLookupTable::GetCATEntry(CATEntries& entries, uint32_t lun, uint64_t lba, uint32_t n, IOTracker& iot)
{
    CLTContext context(lun, lba, uint32_t(iot.getID()), entries);
    // A LUN past the record's 16 has no LUN record to read.
    if (lun >= MAX_LUNS || record == nullptr || catEntriesPerZone == 0)
        return StatusCode::CLT_ZoneIndexOutOfRange;
    // The batch must fit in the buffer behind bufferIndex. The index is checked first so that the
    // subtraction cannot wrap, and n is compared with the room left so that no sum can overflow.
    if (n == 0 || entries.entryBuffer == nullptr || entries.bufferIndex >= WriteCATEntries::kEntries ||
        n > WriteCATEntries::kEntries - entries.bufferIndex)
        return StatusCode::CLT_InvalidRecord;

    // With 8 sectors per cluster, 73 entries per sector and 730 per zone, LBA 8000 is entry 1000:
    // slot 1, entry 270 in that zone, sector 3, offset 51.
    const uint64_t entryIndex = lba / sectorsPerCluster;
    const uint64_t slot64 = entryIndex / catEntriesPerZone;
    const uint32_t inZone = uint32_t(entryIndex % catEntriesPerZone);
    const uint32_t offset = inZone % catEntriesPerSector;
    entries.numCATEntries = n;
    entries.catEntryOffset = offset;
    const uint32_t zoneCount = GetLunZoneCount(lun);
    // Compared in 64 bits, before the narrowing below, so a huge LBA cannot wrap round to a valid
    // slot.
    if (slot64 >= zoneCount || slot64 >= catZonesPerLun)
        return StatusCode::CLT_ZoneIndexOutOfRange;
    const uint32_t slot = uint32_t(slot64);

    rCLTLock.Lock();
    const uint32_t first = inZone / catEntriesPerSector;
    // Rounds up to whole sectors: 5 entries from offset 70 give (70 + 5 + 72) / 73 = 2 sectors,
    // with 3 entries in the first and 2 in the second.
    uint32_t sectors = (offset + n + 72) / 73;
    uint32_t over = 0;
    bool crosses = false;
    bool nextUsed = false;
    if (first + sectors > sectorsPerZone) {
        // The sectors past the zone's end go to the start of the next slot's zone. In a zone of
        // 100 sectors, a batch of 2 from sector 99 keeps 1 here and has 1 over.
        over = first + sectors - sectorsPerZone;
        sectors -= over;
        crosses = true;
        // The next slot must be one of the LUN's as well.
        if (slot + 1 >= zoneCount || slot + 1 >= catZonesPerLun) {
            rCLTLock.LockRelease();
            return StatusCode::CLT_ZoneIndexOutOfRange;
        }
        // The second part is read only if its zone exists and every chunk it touches is in use;
        // otherwise its entries stay zero.
        nextUsed = zoneList[lun][slot + 1] != 0 && IsChunkRangeUsed(lun, 0, over, slot + 1);
    }
    const uint32_t zone = zoneList[lun][slot];
    const uint32_t nextZone = crosses ? zoneList[lun][slot + 1] : 0;
    const uint32_t chunkF = ChunkOfSector(slot, first);
    const uint32_t chunkL = ChunkOfSector(slot, first + sectors - 1);
    const bool fSet = zone != 0 && IsChunkUsed(lun, chunkF);
    const bool lSet = zone != 0 && IsChunkUsed(lun, chunkL);
    // One chunk of the pair may be in use without the other, for a batch that straddles a chunk
    // boundary. That case is read in part below.
    const bool firstUsed = fSet && lSet;
    entries.lun = lun;
    entries.secondZoneBytes = kSectorSize * over;
    entries.firstSector = first;
    entries.firstZoneSectors = sectors;
    entries.zoneSlot = slot;
    entries.crossesZones = crosses;
    // Zone numbers and chunk states were copied under the lock; the cache reads below work from
    // these copies without it.
    rCLTLock.LockRelease();

    // The sectors of the first part to read, [readFrom, readTo).
    const uint32_t spc = numberOfSectorsPerChunk.load(std::memory_order_relaxed);
    // Chunk numbers run on through the LUN's slots, so the slot's first chunk number is taken off
    // to get a sector within the zone.
    const uint32_t chunkLStart = (chunkL - chunksPerZone.load(std::memory_order_relaxed) * slot) * spc;
    uint32_t readFrom = first;
    uint32_t readTo = first + sectors;
    if (!firstUsed) {
        // Only the used chunk of the two is read: from the last chunk's start on, or up to it. If
        // neither is in use, the range is left empty.
        if (!fSet && lSet && chunkF != chunkL)
            readFrom = chunkLStart;
        else if (fSet && !lSet && chunkF != chunkL)
            readTo = chunkLStart;
        else
            readTo = readFrom;
    }

    // The number of entries in the first zone. With 1 sector there and offset 70, a batch of 5 has
    // 3 here and 2 in the next zone.
    const uint32_t nFirst = std::min(n, 73 * sectors - offset);
    CATEntry* out = &entries.entry(0);
    // Entries from unused chunks must read as zero, so the batch is cleared first and the reads
    // below overwrite what does exist.
    if (!firstUsed || (crosses && !nextUsed))
        std::memset(static_cast<void*>(out), 0, size_t(n) * CATEntry::kBytes);

    entries.pCto = nullptr;
    entries.pCto2 = nullptr;
    entries.window = DataWindow();
    uint32_t copied = 0;
    if (readTo > readFrom) {
        CacheTrackerObject* cto = nullptr;
        const StatusCode rc =
            zoneMetaDataTracker->LockAndLookupRange(zone, readFrom, readTo - readFrom, cto, iot, kGranularity);
        if (rc != StatusCode::Success)
            return rc;
        entries.pCto = cto;
        entries.window.add(cto->mWindow);
        // Batch entries in sectors [readFrom, readTo).
        const uint32_t startPos = 73 * (readFrom - first);
        // For offset 70, n = 10 and a read that starts one sector after first, startPos is 73 and
        // iStart is 3: entries 3 to 9 are copied, beginning at position 0 of the window.
        const uint32_t iStart = startPos > offset ? startPos - offset : 0;
        const uint32_t iEnd = std::min(nFirst, 73 * (readTo - first) - offset);
        if (iEnd > iStart) {
            EntryCursor cursor(cto->mWindow, offset + iStart - startPos);
            cursor.copy(out + iStart, iEnd - iStart, false);
            copied += iEnd - iStart;
        }
    }
    if (crosses && nextUsed) {
        CacheTrackerObject* cto = nullptr;
        const StatusCode rc = zoneMetaDataTracker->LockAndLookupRange(nextZone, 0, over, cto, iot, kGranularity);
        if (rc != StatusCode::Success) {
            // The first part may already be locked, and a failed call must not leave it so.
            releaseBatch(entries);
            entries.window = DataWindow();
            return rc;
        }
        entries.pCto2 = cto;
        entries.window.add(cto->mWindow);
        EntryCursor cursor(cto->mWindow, 0);
        cursor.copy(out + nFirst, n - nFirst, false);
        copied += n - nFirst;
    }
    // Locks stay only for a batch read whole from zeroed chunks.
    if (copied != n) {
        releaseBatch(entries);
        entries.window = DataWindow();
    }
    return StatusCode::Success;
}

// Checks an LBA range against the LUN's limit, sets number to the count of clusters it touches and
// reads their entries. An error injected for tests is returned before any check is made.
StatusCode CATLookupTable::ClusterRangeGet(uint32_t lun, unsigned long long& lba, uint32_t sectors,
                                           CATEntries& entries, unsigned long& number, IOTracker& iot)
{
    bool fired = false;
    const StatusCode injected = mErrorInjection.apiErrorInject(ClusterRangeGetOOR, StatusCode::CATM_LBAOutOfRange, fired);
    if (fired) {
        std::string name, description;
        mErrorInjection.apiErrorName(ClusterRangeGetOOR, name, description);
        mErrorInjection.getTrace() << "Injecting API Error: " << name << " " << description << " with StatusCode "
                                   << injected << std::endl;
        return injected;
    }
    // No LUN of 16 or more exists: every LBA of one is out of range.
    const uint64_t limit = lun < MAX_LUNS ? lbaLimit[lun] : 0;
    // One past the last LBA asked for. The limit is itself a valid LBA, hence the + 1 in the
    // comparison, and end < lba catches a sum that wrapped.
    const uint64_t end = uint64_t(lba) + sectors;
    if (lun >= MAX_LUNS || end > limit + 1 || end < lba) {
        CLTTraceErrorFlow << ovuSourceFile(__FILE__) << ":" << __LINE__ << " "
                          << "LBA Out of range " << hex(end, 16) << " > " << hex(limit + 1, 16) << std::endl;
        return StatusCode::CATM_LBAOutOfRange;
    }
    // An empty range has no last sector, so the count below would not hold for it.
    if (sectors == 0)
        return StatusCode::CLT_InvalidRecord;
    // Counts from the start of the first cluster to the last sector. LBA 13 with 10 sectors ends
    // at 22: (22 - 8) >> 3 is 1, plus 1 gives 2 clusters.
    number = ((lba + sectors - 1 - (lba & ~7ULL)) >> 3) + 1;
    return GetCATEntry(entries, lun, lba, uint32_t(number), iot);
}

// Writes the batch's entries to their CAT sectors, using the position GetCATEntry stored. It makes
// missing zones and zeroes unused chunks first, then locks what is not yet locked, copies and
// writes. Most error returns keep the locks, which Complete releases.
StatusCode CATLookupTable::Update(CATEntries& entries, bool write, IOTracker& iot)
{
    CLTContext2 context(uint32_t(iot.getID()), entries);
    if (!write)
        return StatusCode::Success;
    const uint32_t lun = entries.lun;
    const uint32_t slot = entries.zoneSlot;

    rCLTLock.Lock();
    StatusCode rc = StatusCode::Success;
    // The next slot's zone is prepared before the batch's own. A failure skips the remaining steps
    // but still reaches the unlock below.
    if (entries.crossesZones) {
        const uint32_t s2 = slot + 1;
        const uint32_t m = entries.secondZoneBytes / kSectorSize;
        if (zoneList[lun][s2] == 0)
            rc = CreateCATZone(lun, s2, iot);
        if (rc == StatusCode::Success && !IsChunkRangeUsed(lun, 0, m, s2))
            rc = CleanCATZone(lun, s2, 0, m, iot);
    }
    if (rc == StatusCode::Success && zoneList[lun][slot] == 0)
        rc = CreateCATZone(lun, slot, iot);
    if (rc == StatusCode::Success && !IsChunkRangeUsed(lun, entries.firstSector, entries.firstZoneSectors, slot))
        rc = CleanCATZone(lun, slot, entries.firstSector, entries.firstZoneSectors, iot);
    // Read only now, since CreateCATZone may just have filled in these numbers, and still under
    // the lock.
    const uint32_t zone = zoneList[lun][slot];
    const uint32_t nextZone = entries.crossesZones ? zoneList[lun][slot + 1] : 0;
    rCLTLock.LockRelease();
    if (rc != StatusCode::Success)
        return rc;

    // GetCATEntry kept no range if part of the batch lay in unused chunks. Those chunks are zeroed
    // by now, so the sectors can be looked up whole.
    if (entries.pCto == nullptr) {
        CacheTrackerObject* cto = nullptr;
        rc = zoneMetaDataTracker->LockAndLookupRange(zone, entries.firstSector, entries.firstZoneSectors, cto, iot,
                                                     kGranularity);
        if (rc != StatusCode::Success)
            return rc;
        entries.pCto = cto;
        // The window is rebuilt so that the first zone's part comes before the second's, even if
        // the second was already held.
        entries.window = DataWindow();
        entries.window.add(cto->mWindow);
        if (entries.pCto2 != nullptr)
            entries.window.add(entries.pCto2->mWindow);
    }
    if (entries.crossesZones && entries.pCto2 == nullptr) {
        CacheTrackerObject* cto = nullptr;
        rc = zoneMetaDataTracker->LockAndLookupRange(nextZone, 0, entries.secondZoneBytes / kSectorSize, cto, iot,
                                                     kGranularity);
        if (rc != StatusCode::Success) {
            releaseBatch(entries);
            entries.window = DataWindow();
            return rc;
        }
        entries.pCto2 = cto;
        entries.window.add(cto->mWindow);
    }

    const uint32_t n = entries.numCATEntries;
    // The same split as in GetCATEntry, so each entry goes back to the sector it belongs to.
    const uint32_t nFirst = std::min(n, 73 * entries.firstZoneSectors - entries.catEntryOffset);
    CATEntry* in = &entries.entry(0);
    {
        EntryCursor cursor(entries.pCto->mWindow, entries.catEntryOffset);
        cursor.copy(in, nFirst, true);
    }
    if (entries.crossesZones) {
        EntryCursor cursor(entries.pCto2->mWindow, 0);
        cursor.copy(in + nFirst, n - nFirst, true);
    }

    bool fired = false;
    const StatusCode injected = mErrorInjection.apiErrorInject(UpdateWriteFail, StatusCode::WriteError, fired);
    if (fired) {
        // As a failed write of the sectors: the cache drops them.
        mErrorInjection.getTrace() << "Injecting API Error: Update.WriteFail with StatusCode " << injected
                                   << std::endl;
        zoneMetaDataTracker->ClearCTO(*entries.pCto);
        rc = injected;
    } else {
        rc = zoneMetaDataTracker->WriteRange(*entries.pCto, iot);
    }
    // The second zone's part is written only after the first part's write succeeded.
    if (rc == StatusCode::Success && entries.crossesZones)
        rc = zoneMetaDataTracker->WriteRange(*entries.pCto2, iot);
    if (rc != StatusCode::Success)
        consoleLine("Error: writing CAT entries failed");
    return rc;
}

// Ends a batch: updates it if write is set, then gives up its locks and window whatever the
// outcome. The pointers into the cache must not be used after this.
StatusCode CATLookupTable::Complete(CATEntries& entries, IOTracker& iot, bool write)
{
    const StatusCode rc = Update(entries, write, iot);
    releaseBatch(entries);
    entries.window = DataWindow();
    return rc;
}

// Writes the record bytes from..to, both included, widened to whole sectors. With 512-byte
// sectors, bytes 1020 to 1030 touch sectors 1 and 2, so two are written.
StatusCode CATLookupTable::writeRecordBytes(uint32_t from, uint32_t to, IOTracker& iot)
{
    const uint32_t firstSector = from / kSectorSize;
    const uint32_t lastSector = to / kSectorSize;
    return WriteCATZoneInfoData(record + firstSector * kSectorSize, lastSector - firstSector + 1, iot);
}

// Allocates a zone for a slot and enters it in the zone list, in memory and on disk. Update calls
// it with rCLTLock held and only for a slot whose number is 0. The new zone's sectors are not
// zeroed here; CleanCATZone does that chunk by chunk.
StatusCode CATLookupTable::CreateCATZone(uint32_t lun, uint32_t slot, IOTracker& iot)
{
    ZoneManager* zm = ZoneManager::GetInstance();
    uint32_t zone = 0;
    StatusCode rc = zm->AllocateMetadataZone(zone, iot);
    if (rc != StatusCode::Success) {
        consoleLine("Error: Creating a new CAT zone failed");
        return rc;
    }
    // Set before the write, because writeRecordBytes writes out the in-memory record that holds
    // this list.
    zoneList[lun][slot] = zone;
    RecoveryBlock::_ZISRecovery::_ZoneOwnership owner;
    owner.ownerKind = RecoveryBlock::_ZISRecovery::_ZoneOwnership::CATM;
    owner.index = slot;
    owner.lun = lun;
    (void)zm->SetZoneOwnership(zone, owner, iot);
    // The record is one header sector, then one block per LUN that begins with its zone list of
    // 4-byte numbers.
    const uint32_t at = kSectorSize + lun * lunBlockSize + 4 * slot;
    rc = writeRecordBytes(at, at + 3, iot);
    if (rc != StatusCode::Success) {
        // The zone list on disk does not name the zone: neither may memory.
        zoneList[lun][slot] = 0;
        (void)zm->DeallocateZone(zone, iot);
        consoleLine("Error: Creating a new CAT zone failed");
        return rc;
    }
    // Each entry covers 8 LBAs. With 730 entries per zone, slot 1 covers LBAs 5840 to 11679.
    const uint64_t firstLba = uint64_t(slot) * catEntriesPerZone * 8;
    const uint64_t lastLba = (uint64_t(slot) + 1) * catEntriesPerZone * 8 - 1;
    if (EventLogManager* log = SystemState::GetInstance()->pEventLog) {
        const std::string text = "CLT: created CAT zone " + std::to_string(slot) + "(ZN:" + std::to_string(zone) +
                                 ") for LUN " + std::to_string(lun) + " (covers LBA range " + hex(firstLba, 16) +
                                 " - " + hex(lastLba, 16) + ")";
        log->PostEvent(text.c_str());
    }
    return StatusCode::Success;
}

// Zeroes the unused chunks that the given sectors touch and marks them used, first in memory and
// then on disk. Zeroing comes before marking, so old zone contents are not taken for entries.
// Update calls it with rCLTLock held.
StatusCode CATLookupTable::CleanCATZone(uint32_t lun, uint32_t slot, uint32_t first, uint32_t count, IOTracker& iot)
{
    if (count == 0)
        return StatusCode::Success;
    const uint32_t cpz = chunksPerZone.load(std::memory_order_relaxed);
    const uint32_t spc = numberOfSectorsPerChunk.load(std::memory_order_relaxed);
    const uint32_t base = cpz * slot;
    const uint32_t chunkF = ChunkOfSector(slot, first);
    const uint32_t chunkL = ChunkOfSector(slot, first + count - 1);
    const uint32_t zone = zoneList[lun][slot];
    std::vector<uint32_t> setHere;
    for (uint32_t c = chunkF; c <= chunkL; ++c) {
        // A used chunk may hold live entries and must not be zeroed again.
        if (IsChunkUsed(lun, c))
            continue;
        // With 100 sectors per zone and 3 chunks of 30, the last chunk starts at sector 60 and
        // takes 40 sectors rather than 30.
        const uint32_t s = (c - base) * spc;
        // The slot's last chunk also takes the sectors left over after whole chunks.
        uint32_t length = c == base + cpz - 1 ? sectorsPerZone - s : spc;
        length = std::min(length, sectorsPerZone - s);
        StatusCode rc;
        {
            ZoningTimer timer(chunkZeroingTimings);
            rc = zoneMetaDataTracker->ClearZoneSection(zone, s, length, iot);
        }
        if (rc != StatusCode::Success) {
            consoleLine("Cleaning CAT Entries Zone failed");
            // Chunks zeroed in this call lose their bits again, as those bits have not been
            // written to disk. A later update zeroes them anew.
            for (uint32_t b : setHere)
                ClearChunkUsed(lun, b);
            return rc;
        }
        SetChunkUsed(lun, c);
        setHere.push_back(c);
    }
    // No bit changed, so the record needs no write.
    if (setHere.empty())
        return StatusCode::Success;
    // The chunk map follows the LUN's zone list and holds one bit per chunk, so bytes chunkF / 8
    // to chunkL / 8 cover the chunks of this call.
    const uint32_t mapAt = kSectorSize + lun * lunBlockSize + 4 * catZonesPerLun;
    const StatusCode rc = writeRecordBytes(mapAt + chunkF / 8, mapAt + chunkL / 8, iot);
    if (rc != StatusCode::Success) {
        // The bits on disk still say never written: so must memory.
        for (uint32_t b : setHere)
            ClearChunkUsed(lun, b);
        return rc;
    }
    return StatusCode::Success;
}

// Moves the cursor to the next run of used chunks behind its current one, going on to later LUNs
// when one is finished. Returns false, with the cursor unchanged, if there is none before end. A
// cursor with start and length 0 begins at its LUN's first LBA.
bool CATLookupTable::FindCATEntryRuns(ActiveCATEntries& cursor, uint64_t end, IOTracker&)
{
    CLTTraceVrbh << "FindCATEntryRuns: (prev)  lun " << cursor.lun << " startLba = " << hex(cursor.startLba, 16)
                 << " length = " << hex(cursor.length, 8) << std::endl;
    const uint32_t cpz = chunksPerZone.load(std::memory_order_relaxed);
    const uint64_t chunkLbas = uint64_t(8) * numberOfSectorsPerChunk.load(std::memory_order_relaxed) * 73;
    const uint64_t slotLbas = uint64_t(8) * catEntriesPerZone;
    // A chunk's first LBA, and the chunk of an LBA; the last chunk of a slot
    // runs to the slot's end.
    auto chunkStart = [&](uint64_t c) { return (c / cpz) * slotLbas + (c % cpz) * chunkLbas; };
    // The min keeps LBAs behind the last whole chunk in that chunk, matching the leftover sectors
    // CleanCATZone gives it.
    auto chunkOf = [&](uint64_t lba) {
        const uint64_t slot = lba / slotLbas;
        const uint64_t k = std::min<uint64_t>((lba % slotLbas) / chunkLbas, cpz - 1);
        return slot * cpz + k;
    };

    rCLTLock.Lock();
    bool found = false;
    const uint32_t lunCount = std::min(GetLunCount(), MAX_LUNS);
    uint32_t lun = cursor.lun;
    uint64_t pos = cursor.startLba + cursor.length;
    uint64_t chunks = 0;
    uint64_t c = 0;
    // Enters LUN `lun` (or the next one with CAT zones) at pos; false past the last.
    auto enter = [&]() {
        while (lun < lunCount) {
            if (GetLunZoneCount(lun) != 0) {
                // Chunks are limited by the LUN's size and by the bits its map has room for.
                const uint64_t bitLimit = uint64_t(cpz) * catZonesPerLun;
                chunks = std::min<uint64_t>(chunkOf(lbaLimit[lun]) + 1, bitLimit);
                if (pos < lbaLimit[lun])
                    return true;
            }
            ++lun;
            pos = 0;
        }
        return false;
    };
    if (lun < lunCount && enter()) {
        for (;;) {
            // end is compared with the position in whichever LUN the walk has reached, not only in
            // the one it started from.
            if (pos >= end)
                break;
            c = chunkOf(pos);
            bool next = false;
            // If the chunk at pos is in use, pos is kept, even in the middle of the chunk.
            // Otherwise pos moves to the start of the next used one.
            while (c >= chunks || !IsChunkUsed(lun, uint32_t(c))) {
                ++c;
                if (c >= chunks) {
                    next = true;
                    break;
                }
                pos = chunkStart(c);
                if (pos >= end)
                    break;
            }
            if (pos >= end)
                break;
            if (next) {
                ++lun;
                pos = 0;
                if (!enter())
                    break;
                continue;
            }
            uint64_t k = c + 1;
            while (k < chunks && IsChunkUsed(lun, uint32_t(k)))
                ++k;
            // A run that reaches the LUN's last chunk ends at the LUN's limit, as that chunk may
            // extend beyond it.
            const uint64_t runEnd = k < chunks ? chunkStart(k) : lbaLimit[lun];
            const uint64_t span = runEnd - chunkStart(c);
            // The length field has 32 bits. A longer run is cut, and the next call goes on from
            // startLba + length.
            const uint64_t capped = span > 0xFFFFFFFFULL ? 0xFFFFFFFFULL : span;
            cursor.lun = lun;
            cursor.startLba = pos;
            // The span counts from the chunk's start, so the part before pos is taken off: chunk
            // start 1168, pos 1500 and run end 3504 give 2336 - 332 = 2004.
            cursor.length = uint32_t(capped - (pos - chunkStart(c)));
            found = true;
            break;
        }
    }
    rCLTLock.LockRelease();
    if (found)
        CLTTraceVrbh << "FindCATEntryRuns: (new) lun " << cursor.lun << " startLba = " << hex(cursor.startLba, 16)
                     << " length = " << hex(cursor.length, 8) << std::endl;
    return found;
}
