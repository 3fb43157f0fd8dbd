// The section copy of a relayout or patch and the two hooks of the zone
// manager's write path that keep host writes consistent with it. The repair
// thread hands a set of sections to the copy thread through mqLMCopy; the
// copy thread copies each chunk by chunk under the stripe locks of both zones
// and lLMRepairLock. A host write to the zone under relayout waits for a
// chunk it touches (AvoidRepairOverlap) and afterwards mirrors itself into
// ZoneOne (UpdateRepairData), so the new layout never falls behind.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "buffers/CacheTrackerObject.h"
#include "buffers/DataStore.h"
#include "buffers/DataWindow.h"
#include "pack/J2Manager.h"
#include "platform/OSWrappers.h"
#include "sim/platform.h"
#include "include/SystemState.h"
#include "system/scheduler/Sched.h"
#include "util/ExtendingLockObject.h"
#include "util/IOTracker.h"
#include "zone/LayoutManager.h"
#include "zone/LayoutManagerInternal.h"
#include "zone/ZoneManager.h"

using Entry = ZoneTable::ZoneTableEntry;
using namespace lmwork;

bool lmwork::backgroundThreadsAllowed() { return SystemState::GetInstance()->allowBgThreads.load(); }

JobControlBlock* lmwork::ownJob(JobControlBlock* job)
{
    return job != nullptr && job->task == taskIdSelf() ? job : nullptr;
}

void lmwork::pauseJob(JobControlBlock* job)
{
    if (job != nullptr)
        job->pause();
}

void lmwork::resumeJob(JobControlBlock* job)
{
    if (job != nullptr)
        job->resume();
}

void lmwork::reclaimProcessor(JobControlBlock* job)
{
    if (job != nullptr && Sched::GetInstance()->whoOnProc() != job)
        job->resume();
}

namespace {

constexpr uint32_t kZoneOne = 1;
constexpr uint32_t kSector = 512;
constexpr int kCopyThreadStartTicks = 120;

std::atomic<uint32_t> s_copyThreadNumbers{0};

// The stripe locks of one zone range, one row array per region row.
struct RowLocks
{
    std::vector<CacheTrackerObject**> rows;
    CacheTrackerObject*** data() { return rows.data(); }
};

// The destination's whole stripe line: what a chunk is made of.
uint32_t copyUnit(const Entry& dest)
{
    const uint8_t rank = ZoneTable::RedundancyRank(dest.GetRedundancy());
    const bool dual = rank >= ZoneTable::RedundancyOrder[Entry::DRStripe4] &&
                      rank <= ZoneTable::RedundancyOrder[Entry::DRStripe10];
    return dual ? dest.GetSuperStripeLineSize() : dest.GetStripeDataWidth() * Entry::BlockSize;
}

// How a piece of a chunk is read: whole, whole with a failed read handed back
// for a retry in pieces, or one sector at a time.
enum class ReadMode { Whole, WholeOrRetry, BySector };

// A piece [off, off + len) of a section, under the stripe locks of both
// zones, lLMRepairLock and the journal's flush lock, from a source entry that
// still matches expected. readFailed tells a WholeOrRetry piece whose read
// failed, with nothing written. expected is left as the piece saw the entry
// last: the piece's own failed reads may mark source regions unusable, and
// only a change made by others between pieces makes the source stale.
StatusCode copyPiece(LayoutManager& lm, unsigned long srcZone, unsigned long destZone, const Entry& dest,
                     unsigned long off, uint32_t len, DataWindow& buffer, ReadMode mode, Entry& expected,
                     bool& readFailed)
{
    ZoneManager* zm = ZoneManager::GetInstance();
    ZoneTable& table = zm->GetZoneTable();
    LMCopyThreadRecord& record = lm.m_copyThreads[0];
    LockObject& flushLock = J2Manager::GetInstance()->flushLock();
    const uint32_t destWidth = dest.GetStripeWidth();
    readFailed = false;

    for (unsigned retries = 0;; ++retries) {
        IOTracker iot(IOTracker::RW);
        table.eZoneTableLock.LockShared(iot);
        // Every way out from here gives the table back and commits what the
        // chunk left in the tracker.
        auto leave = [&](StatusCode sc) {
            table.eZoneTableLock.LockRelease(iot);
            (void)iot.commitIfDirty();
            return sc;
        };
        Entry src;
        StatusCode sc = ZoneManager::lookupWide(table, srcZone, src);
        if (sc != StatusCode::Success) {
            LM_ERROR("LM:CopySection - srcZone lookup failed - Zone may have been deallocated\n");
            return leave(sc);
        }
        if (!src.Matches(expected)) {
            LM_ERROR("LM:CopySection - srcZoneTableEntry has changed, Zone may have been deallocated/reallocated\n");
            return leave(StatusCode::InvalidZoneNumber);
        }
        DataWindow window(buffer, 0, len);

        RowLocks srcLocks;
        RowLocks destLocks;
        srcLocks.rows.assign(std::max<uint32_t>(ZoneManager::StripeRowCount(src.GetRegionBoundary(), off, len), 1),
                             nullptr);
        destLocks.rows.assign(
            std::max<uint32_t>(ZoneManager::StripeRowCount(dest.GetRegionBoundary(), off, len), 1), nullptr);
        sc = zm->LockStripes(srcZone, off, len, srcLocks.data(), iot);
        if (sc != StatusCode::Success) {
            LM_ERROR("CopySection src pre-lock failed - %s\n", sc.Dump().c_str());
            return leave(sc);
        }
        sc = zm->LockStripes(destZone, off, len, destLocks.data(), iot);
        if (sc != StatusCode::Success) {
            LM_ERROR("CopySection dst pre-lock failed - %s\n", sc.Dump().c_str());
            (void)zm->UnlockStripes(srcZone, off, len, srcLocks.data(), iot);
            return leave(sc);
        }

        // The destination's cached sectors are overwritten by the chunk: they
        // must be free of the journal before the write.
        bool inUse = false;
        for (CacheTrackerObject** row : destLocks.rows) {
            if (row == nullptr)
                continue;
            for (uint32_t c = 0; c < destWidth; ++c) {
                if (row[c] == nullptr)
                    continue;
                row[c]->ClearWindow();
                if (!row[c]->AllEvictable())
                    inUse = true;
            }
        }
        if (inUse) {
            (void)zm->UnlockStripes(destZone, off, len, destLocks.data(), iot);
            (void)zm->UnlockStripes(srcZone, off, len, srcLocks.data(), iot);
            table.eZoneTableLock.LockRelease(iot);
            J2Manager::GetInstance()->sync();
            // The journal normally lets the entries go at once; a chunk that
            // stays blocked must not spin the copy for ever.
            if (lm.restartRequested()) {
                LM_ERROR("CopySection aborting since restart requested\n");
                return StatusCode::LM_LayoutAborted;
            }
            if (retries >= LayoutManager::MaxBusyChunkRetries) {
                LM_ERROR("CopySection destination cache entries of Zone=%lu offset=%lu len=%lu still in use after %u "
                         "retries\n",
                         destZone, off, static_cast<unsigned long>(len), LayoutManager::MaxBusyChunkRetries);
                return StatusCode::InternalError;
            }
            continue;
        }

        record.lLMRepairLock.LockExclusive();
        record.start.store(static_cast<uint32_t>(off));
        record.end.store(static_cast<uint32_t>(off + len));
        flushLock.LockShared();
        // The flush lock goes before the commit: a commit that has to spill
        // waits for it exclusively.
        auto leaveHeld = [&](StatusCode result) {
            (void)zm->UnlockStripes(destZone, off, len, destLocks.data(), iot);
            (void)zm->UnlockStripes(srcZone, off, len, srcLocks.data(), iot);
            flushLock.LockRelease();
            leave(result);
            record.lLMRepairLock.LockRelease();
            return result;
        };

        std::vector<uint32_t> lost;  // piece offsets of the sectors replaced with zeros
        if (mode != ReadMode::BySector) {
            sc = zm->ReadDataNoLock(srcZone, off, window, iot, srcLocks.data());
            if (sc != StatusCode::Success) {
                LM_ERROR("CopySection read failed for Zone=%lu offset=%lu len=%lu - %s\n", srcZone, off,
                         static_cast<unsigned long>(len), sc.Dump().c_str());
                readFailed = mode == ReadMode::WholeOrRetry;
                (void)ZoneManager::lookupWide(table, srcZone, expected);
                return leaveHeld(sc);
            }
        } else {
            for (uint32_t at = 0; at < len; at += kSector) {
                DataWindow piece(window, at, std::min(kSector, len - at));
                const StatusCode one = zm->ReadDataNoLock(srcZone, off + at, piece, iot, srcLocks.data());
                if (one != StatusCode::Success) {
                    LM_ERROR("CopySection read failed for Zone=%lu offset=%lu len=%lu, replacing with zeros - %s\n",
                             srcZone, off + at, static_cast<unsigned long>(kSector), one.Dump().c_str());
                    piece.ZeroInit();
                    lost.push_back(at);
                }
            }
        }

        sc = zm->WriteDataNoLock(destZone, off, window, iot, destLocks.data());
        if (sc != StatusCode::Success) {
            tracef(lmTraceVRBLFlow, "CopySection data write failed\n");
            return leaveHeld(sc);
        }
        // The zeros hold the place of data the copy never had: they must
        // not read back as good. The write made the whole piece readable.
        for (uint32_t at : lost)
            zm->RecordUnreadableBytes(destZone, off + at, off + at + std::min(kSector, len - at));
        (void)ZoneManager::lookupWide(table, srcZone, expected);

        flushLock.LockRelease();
        sc = zm->UnlockStripes(destZone, off, len, destLocks.data(), iot);
        if (sc != StatusCode::Success) {
            LM_ERROR("CopySection dst pre-lock release failed - %s\n", sc.Dump().c_str());
            (void)zm->UnlockStripes(srcZone, off, len, srcLocks.data(), iot);
            leave(sc);
            record.lLMRepairLock.LockRelease();
            return sc;
        }
        sc = zm->UnlockStripes(srcZone, off, len, srcLocks.data(), iot);
        if (sc != StatusCode::Success) {
            LM_ERROR("CopySection src pre-lock release failed - %s\n", sc.Dump().c_str());
            leave(sc);
            record.lLMRepairLock.LockRelease();
            return sc;
        }
        leave(sc);
        record.lLMRepairLock.LockRelease();
        return StatusCode::Success;
    }
}

// One chunk of a section. A chunk whose read fails is retried one sector at a
// time, one destination line per piece with the locks given back between
// pieces: slow or failing sectors must not hold host I/O for the whole chunk.
// Each piece is checked against the source entry again as a chunk is.
StatusCode copyChunk(LayoutManager& lm, unsigned long srcZone, unsigned long destZone, const Entry& dest,
                     unsigned long off, uint32_t len, DataWindow& buffer, bool retryBySector)
{
    Entry expected = lm.m_savedEntry;
    bool readFailed = false;
    StatusCode sc = copyPiece(lm, srcZone, destZone, dest, off, len, buffer,
                              retryBySector ? ReadMode::WholeOrRetry : ReadMode::Whole, expected, readFailed);
    if (!readFailed)
        return sc;
    LM_ERROR("CopySection trying again one sector at a time\n");
    const uint32_t unit = copyUnit(dest);
    for (uint32_t at = 0; at < len; at += unit) {
        DataWindow piece(buffer, at, std::min(unit, len - at));
        sc = copyPiece(lm, srcZone, destZone, dest, off + at, std::min(unit, len - at), piece, ReadMode::BySector,
                       expected, readFailed);
        if (sc != StatusCode::Success)
            return sc;
    }
    return sc;
}

}  // namespace

uint32_t LayoutManager::CopyChunkSize(const ZoneTable::ZoneTableEntry& dest, unsigned int priority)
{
    const uint32_t unit = copyUnit(dest);
    if (unit == 0)
        return 0;
    // Unsigned 32 bits throughout, as the chunk always was worked out.
    const uint32_t scaled = static_cast<uint32_t>(priority * 1048576u) / 3u;
    return scaled / unit * unit;
}

void LayoutManager::LayoutManagerCopyThread(void*)
{
    GetInstance()->LayoutManagerCopyLoop();
}

void LayoutManager::LayoutManagerCopyLoop()
{
    const uint32_t number = s_copyThreadNumbers.fetch_add(1);
    coutTrace << "Created relayout thread number " << number << std::endl;
    taskDelay(kCopyThreadStartTicks);
    JobControlBlock* job = new JobControlBlock(JobControlBlock::RELAYOUT, "LMRepairCopy");
    LMCopyThreadRecord& record = m_copyThreads[number < CopyThreads ? number : 0];
    record.job.store(job);
    for (;;) {
        job->pause();
        if (!backgroundThreadsAllowed()) {
            // One insertion: pieces would interleave with other threads' lines.
            coutTrace << std::string("suspending ") + taskName(0) + " task\n";
            taskSuspend(0);
        }
        LMCopyMessage m{};
        const long got = msgQReceive(mqLMCopy, reinterpret_cast<char*>(&m), sizeof m, WAIT_FOREVER);
        job->resume();
        if (got < 0 || (m.type == LMCopyMessage::StopThread && stopRequested()))
            break;
        if (m.type != LMCopyMessage::CopySection || m.slot >= MaxCopySections) {
            LM_ERROR("Unknown message (%u) received in LayoutManager copy thread\n", unsigned(m.type));
            continue;
        }
        LMCopyResult& result = m_copyResults[m.slot];
        result.thread = number;
        record.job.store(job);
        result.status = CopySection(m.srcZone, m.destZone, m.zoneOffset, m.length, m.slot, m.retryBySector != 0,
                                    m.priority);
        semGive(m_copyDone);
    }
    record.job.store(nullptr);
    delete job;
    m_copyRunning.store(false);
}

StatusCode LayoutManager::CopySectionSet(unsigned long srcZone, unsigned long destZone, unsigned char count,
                                         unsigned long* offsets, unsigned long length, bool retryBySector,
                                         unsigned int priority)
{
    StatusCode result = StatusCode::Success;
    const uint32_t override = priorityOverride();
    if (override != 0) {
        coutTrace << "LM priority override in operation - priority fixed at " << override << std::endl;
        priority = override;
    }
    // More sections than the queue and the result table hold would leave the
    // repair thread waiting for a completion that never comes.
    if (count > MaxCopySections) {
        LM_ERROR("CopySectionSet: %u sections is more than the %u a set may have\n", unsigned(count),
                 MaxCopySections);
        return StatusCode::BadIOLength;
    }
    // Without the copy thread's queue no completion would ever come, and
    // the wait below would not wait.
    if (mqLMCopy == nullptr || m_copyDone == nullptr) {
        LM_ERROR("CopySectionSet: the copy thread's queue or semaphore does not exist\n");
        return StatusCode::InitFailed;
    }
    const unsigned depth = priority >= 4 ? count : 0;
    for (unsigned i = 0; i < count; ++i)
        m_copyResults[i].status = StatusCode::Success;

    JobControlBlock* job = ownJob(m_repairJob.load());
    unsigned next = 0;
    unsigned outstanding = 0;
    while (next < count || outstanding > 0) {
        if (next < count) {
            LMCopyMessage m{};
            m.type = LMCopyMessage::CopySection;
            m.srcZone = static_cast<uint32_t>(srcZone);
            m.zoneOffset = static_cast<uint32_t>(offsets[next]);
            m.destZone = static_cast<uint32_t>(destZone);
            m.length = static_cast<uint32_t>(length);
            m.slot = next;
            m.retryBySector = retryBySector ? 1 : 0;
            m.priority = priority;
            // The queue holds a whole set; the send is not checked.
            (void)msgQSend(mqLMCopy, reinterpret_cast<const char*>(&m), sizeof m, NO_WAIT, MSG_PRI_NORMAL);
            tracef(lmTraceVRBHFlow, "CopySectionSet: Enqueued request %u for Zone %lu, ZoneOffset %lu\n", next,
                   srcZone, offsets[next]);
            ++next;
            ++outstanding;
        }
        if (next == count || outstanding >= depth) {
            pauseJob(job);
            semTake(m_copyDone, WAIT_FOREVER);
            tracef(lmTraceVRBHFlow, "CopySectionSet: Request completed\n");
            --outstanding;
            resumeJob(job);
        }
    }
    for (unsigned i = 0; i < count; ++i) {
        const StatusCode sc = m_copyResults[i].status;
        if (sc != StatusCode::Success) {
            LM_ERROR("CopySectionSet: one or more section copies failed - %s\n", sc.Dump().c_str());
            result = sc;
        }
    }
    return result;
}

StatusCode LayoutManager::CopySection(unsigned long srcZone, unsigned long destZone, unsigned long zoneOffset,
                                      unsigned long length, unsigned long /*slot*/, bool retryBySector,
                                      unsigned int priority)
{
    LMCopySectionContext context(srcZone, destZone, zoneOffset);
    ZoneManager* zm = ZoneManager::GetInstance();
    ZoneTable& table = zm->GetZoneTable();
    JobControlBlock* job = ownJob(m_copyThreads[0].job.load());

    Entry dest;
    Entry src;
    StatusCode sc;
    {
        ExtendingLockObject::SharedLockInstance hold(&table.eZoneTableLock);
        sc = ZoneManager::lookupWide(table, destZone, dest);
        // A source gone is reported by the chunk's own lookup.
        if (ZoneManager::lookupWide(table, srcZone, src) != StatusCode::Success)
            src = dest;
    }
    if (sc != StatusCode::Success)
        return sc;
    // A section is cut where either layout ends: a dual-parity zone may hold
    // fewer bytes than the zone size. One that starts past it fails.
    const unsigned long stored = std::min(src.GetStoredBytes(), dest.GetStoredBytes());
    if (zoneOffset < stored)
        length = std::min(length, stored - zoneOffset);

    const uint32_t chunkSize = CopyChunkSize(dest, priority);
    // A chunk of nothing would never advance.
    if (chunkSize == 0) {
        LM_ERROR("CopySection: no chunk size for priority %u and redundancy %u\n", priority,
                 unsigned(dest.GetRedundancy()));
        return StatusCode::BadIOLength;
    }
    bool uncached = true;
    DataWindow buffer;
    buffer.InitializeAndTransferStore(new DataStore(chunkSize, uncached), 0, chunkSize);
    const unsigned long end = zoneOffset + length;
    if (length == 0) {
        reclaimProcessor(job);
        return StatusCode::Success;
    }
    if (restartRequested()) {
        LM_ERROR("CopySection aborting since restart requested\n");
        return StatusCode::LM_LayoutAborted;
    }

    J2Manager* j2 = J2Manager::GetInstance();
    for (unsigned long off = zoneOffset;;) {
        j2->flushIfOverHalfFull();
        pauseJob(job);
        const uint32_t len = static_cast<uint32_t>(std::min<unsigned long>(chunkSize, end - off));
        sc = copyChunk(*this, srcZone, destZone, dest, off, len, buffer, retryBySector);
        if (sc != StatusCode::Success)
            break;
        resumeJob(job);
        off += chunkSize;
        if (off >= end)
            break;
        if (restartRequested()) {
            LM_ERROR("CopySection aborting since restart requested\n");
            return StatusCode::LM_LayoutAborted;
        }
    }
    reclaimProcessor(job);
    return sc;
}

void LayoutManager::AvoidRepairOverlap(unsigned long zone, unsigned long zoneOffset, DataWindow& data)
{
    if (!relayoutInProgress() || zone != zoneUnderRelayout() || zone == kZoneOne)
        return;
    LMCopyThreadRecord& record = m_copyThreads[0];
    const uint64_t o = zoneOffset;
    const uint64_t e = o + data.GetLength();
    const uint64_t s = record.start.load();
    const uint64_t E = record.end.load();
    // A write that ends exactly where the chunk starts waits as well.
    if ((o <= s && s < e) || (s <= e && E > o)) {
        record.lLMRepairLock.LockExclusive();
        record.lLMRepairLock.LockRelease();
    }
}

StatusCode LayoutManager::UpdateRepairData(unsigned long zone, unsigned long zoneOffset, DataWindow& data,
                                           IOTracker& tracker)
{
    if (!relayoutInProgress() || zone != zoneUnderRelayout() || zone == kZoneOne)
        return StatusCode::Success;
    const bool patch = patchInProgress();
    if (patch)
        rLMUpdateLock.Lock();
    const uint64_t o = zoneOffset;
    const uint64_t L = data.GetLength();
    const uint64_t P = patchedOffset();
    tracef(lmTraceVRBHFlow, "Writing to Zone %u, from ZoneOffset %u to %u\n", unsigned(zone), unsigned(o),
           unsigned(o + L));
    uint64_t n = 0;
    if (o + L <= P) {
        n = L;
        tracef(lmTraceVRBHFlow,
               "UpdateRepairData - write completely within patch area, patchedOffset=%lu offset=%lu length=%lu\n",
               static_cast<unsigned long>(P), static_cast<unsigned long>(o), static_cast<unsigned long>(L));
    } else if (o < P) {
        n = P - o;
        tracef(lmTraceVRBHFlow,
               "UpdateRepairData - write partially within patch area, Zone=%lu patchedOffset=%lu currentOffset=%lu "
               "origLength=%lu length=%lu\n",
               zone, static_cast<unsigned long>(P), static_cast<unsigned long>(o), static_cast<unsigned long>(L),
               static_cast<unsigned long>(n));
    } else {
        tracef(lmTraceVRBHFlow,
               "UpdateRepairData - write completely outside patch area, patchedOffset=%lu offset=%lu length=%lu\n",
               static_cast<unsigned long>(P), static_cast<unsigned long>(o), static_cast<unsigned long>(L));
    }
    StatusCode sc = StatusCode::Success;
    if (n > 0) {
        DataWindow mirrored(data, 0, static_cast<uint32_t>(n));
        sc = ZoneManager::GetInstance()->WriteDataNoLock(kZoneOne, zoneOffset, mirrored, tracker, nullptr);
        if (sc != StatusCode::Success)
            LM_ERROR("Update to repair data during a write failed, Zone=%u, offset=%u - %s\n", unsigned(zone),
                     unsigned(zoneOffset), sc.Dump().c_str());
    }
    if (patch)
        rLMUpdateLock.LockRelease();
    return sc;
}

StatusCode LayoutManager::VerifyRepairData(unsigned long zone, unsigned long zoneOffset, DataWindow& data,
                                           IOTracker& tracker)
{
    if (!relayoutInProgress() || zone != zoneUnderRelayout() || zone == kZoneOne)
        return StatusCode::Success;
    if (tracker.isMeta())
        return StatusCode::Success;
    const uint32_t length = data.GetLength();
    bool uncached = false;
    DataWindow copy;
    copy.InitializeAndTransferStore(new DataStore(length, uncached), 0, length);
    StatusCode sc = ZoneManager::GetInstance()->ReadDataNoLock(kZoneOne, zoneOffset, copy, tracker, nullptr);
    if (sc != StatusCode::Success) {
        LM_ERROR("Unable to read repair data during a write verify, Zone=%u, offset=%u, status=%s\n", unsigned(zone),
                 unsigned(zoneOffset), sc.Dump().c_str());
        return sc;
    }
    sc = copy.CompareContents(data);
    if (sc != StatusCode::Success)
        LM_ERROR("Verify of repair data during a write discovered mismatch, Zone=%u, offset=%u\n", unsigned(zone),
                 unsigned(zoneOffset));
    return sc;
}
