// The writer side of the J1: waking the write threads and gathering the
// queued streams into post-write sets, and the console's "maxsets".

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "host/HostLbaTracker.h"
#include "host/J1Tag.h"
#include "host/TopEnd.h"
#include "include/DrivePackInfo.h"
#include "include/HexPrint.h"
#include "include/SystemState.h"
#include "util/Assert.h"
#include "util/ConsoleCommand.h"
#include "util/Trace.h"

// Gathers queued J1 streams into one post-write set per call. Coalesce waits on mWorkerSem, which
// WakeWorker gives, until enough is queued or waiting no longer pays, then takes streams from
// tagNextProcess onwards under the exclusive list lock. It stops at a size or count limit, or
// before a stream that conflicts with one already taken, and leaves tagNextProcess at the first
// stream it did not take. The queue counts drop as streams are taken, so they cover only what no
// writer has claimed. The maxsets command changes mMaxSets, the limit on streams per set.
extern Trace J1TraceVRBLCoalesce;
extern Trace J1TraceVRBLWrite;
extern Trace J1TraceErrorFlow;

namespace {

// Ticks a writer waits on the worker semaphore before it looks again.
constexpr int kWaitTicks = 30;
// More queued streams than this and the writers stop waiting for company.
constexpr uint32_t kUrgentStreams = 15;
// A stream this long ends the set it joins.
constexpr uint32_t kLongStreamSectors = 1024;

uint64_t sectorsPerCluster()
{
    // rounded() divides by this value, so a pack that gives zero is treated as having 8 sectors
    // per cluster.
    const uint32_t spc = SystemDrivePackInfo.mSectorsPerCluster;
    return spc != 0 ? spc : 8;
}

struct ClusterRange
{
    uint64_t start;
    uint64_t end;  // one past the last block
};

// Widens a write to whole clusters. With 8 sectors per cluster, LBA 10 length 4 gives start 8 and
// end (14 + 7) / 8 * 8 = 16.
ClusterRange rounded(uint64_t lba, uint32_t length)
{
    const uint64_t spc = sectorsPerCluster();
    return {lba / spc * spc, (lba + length + spc - 1) / spc * spc};
}

// Two writes within one cluster, or one ending where the other's cluster
// starts, must not be in the same set.
bool conflicts(const ClusterRange& next, const ClusterRange& entry)
{
    // The adjacency test works one way only: with {8,16} in the set, {0,8} conflicts because it
    // ends where the entry starts, while {16,24} may join, so ascending sequential streams still
    // gather.
    return (next.start < entry.end && entry.start < next.end) || next.end == entry.start;
}

// Reads several counts that must agree with each other, so the caller holds lTagListMutex, shared
// or exclusive.
bool writersShouldNotWait(const J1Tag& j1)
{
    // A write without safe twin is answered only once on disk: it must not be
    // held back to gather company.
    return j1.mUsedCapacity > j1.mCapacityThreshold || TopEnd::GetInstance()->isOneAtATime() ||
           j1.mNumStreams > kUrgentStreams || j1.mWaitPeriods == 0 || j1.mNumUnsafeTags != 0;
}

unsigned tagsFoundAtReplay(SEM_ID sem)
{
    SEM_INFO info{};
    return sem != nullptr && semInfoGet(sem, &info) == OK ? info.state.count : 0;
}

}  // namespace

// With force the semaphore is given without looking at the counts, and so without taking the list
// lock.
void J1Tag::WakeWorker(bool force)
{
    bool wake = force;
    if (!wake) {
        // The counts it reads are the coalescer's, kept under the list lock.
        LockObject::SharedLockInstance list(&lTagListMutex);
        wake = writersShouldNotWait(*this);
    }
    if (wake)
        semGive(mWorkerSem);
}

void J1Tag::Coalesce(PostWriteElem& pwe, uint32_t minSectors)
{
    tracef(J1TraceVRBLWrite, "<<Coalesce tagUsed = %u\n", tagsFoundAtReplay(mTagUsedSem));
    uint32_t periods = 0;
    bool timedOut = false;
    for (;;) {
        timedOut = false;
        if (semTake(mWorkerSem, kWaitTicks) != OK) {
            const int error = errnoGet();
            if (error != S_objLib_OBJ_TIMEOUT) {
                J1TraceErrorFlow << "Sem woken with errno == " << error << std::endl;
                OVU_ASSERT(error == S_objLib_OBJ_TIMEOUT);
            }
            timedOut = true;
        }
        lTagListMutex.LockExclusive();
        // Each pass through here uses up one period, whether the semaphore was given or timed out.
        // mWaitPeriods is read again every time, so a drain that sets it to 0 ends the wait at the
        // next pass.
        if (mUsedCapacity < mCapacityThreshold && periods < mWaitPeriods && mNumStreams <= kUrgentStreams &&
            TopEnd::GetInstance()->isAsynchronous() && mNumUnsafeTags == 0) {
            ++periods;
            lTagListMutex.LockRelease();
            continue;
        }
        // Nothing to take: the lock is dropped before waiting again. Past this test the loop is
        // left with the lock still held exclusively, and it stays held until the set is complete.
        if (mNumTags == 0 || mUsedCapacity == 0 || pTagHeader == nullptr || pTagHeader->tagNextProcess == 0) {
            lTagListMutex.LockRelease();
            continue;
        }
        break;
    }

    // mMaxSets of 0, or of MAX_SETS and above, means the full MAX_SETS, which keeps the index into
    // pwe.entries in range.
    const uint32_t maxEntries = mMaxSets != 0 && mMaxSets < MAX_SETS ? mMaxSets : MAX_SETS;
    const uint32_t task = uint32_t(taskIdSelf());
    uint32_t entries = 0;
    uint32_t sectors = 0;
    uint32_t tags = 0;
    WJTAG* first = normalTag(pTagHeader->tagNextProcess);
    WJTAG* s = first;
    while (s != nullptr) {
        PostWriteElem::Entry& e = pwe.entries[entries++];
        e.lun = s->lun;
        e.lba = s->lba;
        e.length = s->streamLength;
        e.cto = nullptr;
        e.request = requestOf(s);
        e.iot = iotOf(s);
        sectors += s->streamLength;
        tags += s->streamTags;
        tracef(J1TraceVRBLCoalesce, "J1C: LUN %u LBA 0x%llx length %u tags %u\n", e.lun,
               (unsigned long long)e.lba, e.length, uint32_t(s->streamTags));

        // A stream leaves the counts when it is claimed, not when it is written, so other writers
        // don't wake for work already taken. Stream lengths are in sectors, mUsedCapacity in
        // bytes.
        mNumTags -= s->streamTags;
        mNumStreams -= 1;
        mUsedCapacity -= s->streamLength * 512;
        for (WJTAG* t = s; t != nullptr; t = normalTag(t->chainNext)) {
            if (ClientRequest* r = requestOf(t))
                r->tracker.setCreatingTask(task);
            t->flags |= WJTAG::IN_PROCESS;
            if (t->safeTag == 0 && mNumUnsafeTags != 0)
                --mNumUnsafeTags;
        }

        WJTAG* const next = normalTag(s->next);
        // Tested after the stream has joined, so streams are never split and a set may exceed the
        // minimum: with minSectors 100, two streams of 60 give a set of 120.
        if (sectors >= minSectors) {
            tracef(J1TraceVRBLCoalesce, "J1C: Minimum sectors required\n");
            s = next;
            break;
        }
        if (entries == maxEntries) {
            tracef(J1TraceVRBLCoalesce, "J1C: Exceeded number of sets\n");
            s = next;
            break;
        }
        if (s->streamLength >= kLongStreamSectors) {
            tracef(J1TraceVRBLCoalesce, "J1C: Sufficient sectors in stream\n");
            s = next;
            break;
        }
        if (mNumTags == 0 || mUsedCapacity == 0) {
            tracef(J1TraceVRBLCoalesce, "<<Coalesce - no more entries\n");
            s = next;
            break;
        }
        s = next;
        if (s == nullptr)
            break;
        const ClusterRange n = rounded(s->lba, s->streamLength);
        bool overlap = false;
        // The next stream is compared with every entry on the same LUN before it may join. On a
        // conflict s stays where it is and becomes the head of the next set.
        for (uint32_t i = 0; i < entries && !overlap; ++i) {
            if (pwe.entries[i].lun != s->lun)
                continue;
            const ClusterRange r = rounded(pwe.entries[i].lba, pwe.entries[i].length);
            if (conflicts(n, r)) {
                tracef(J1TraceVRBLCoalesce, "J1C: Overlap: 0x%llx-0x%llx 0x%llx-0x%llx\n",
                       (unsigned long long)n.start, (unsigned long long)n.end, (unsigned long long)r.start,
                       (unsigned long long)r.end);
                tracef(J1TraceVRBLCoalesce, "J1C: Range overlap\n");
                overlap = true;
            }
        }
        if (overlap) {
            // Another writer may go on behind this set.
            semGive(mWorkerSem);
            break;
        }
    }

    // Stored before the lock is released, so the next writer starts behind this set and no stream
    // is taken twice.
    pTagHeader->tagNextProcess = ovuAddr32(s);
    pwe.firstTag = first;
    pwe.numTags = entries;
    pwe.tags = tags;
    pwe.totalLength = sectors;
    pwe.iot = pwe.entries[entries - 1].iot;
    // One give wakes one writer, so the wake-up is passed on when the streams left behind are
    // still urgent, or when this writer came by timeout.
    if (timedOut || writersShouldNotWait(*this))
        semGive(mWorkerSem);
    lTagListMutex.LockRelease();
    // Formatting the set is left until the lock is released, so tracing doesn't hold up the other
    // users of the list.
    if (J1TraceVRBLWrite.IsTracing() && Trace::IsEnabled()) {
        std::ostringstream text;
        text << "<<Coalesce " << pwe;
        J1TraceVRBLWrite << text.str();
    }
}

namespace {

int maxSetsCommand(int argc, char** argv, std::ostream& out)
{
    if (!SystemState::GetInstance()->packLoaded.load()) {
        out << "No disk pack loaded." << std::endl;
        return -1;
    }
    J1Tag* j1 = J1Tag::GetInstance();
    if (argc == 1) {
        out << "current maxsets = " << j1->mMaxSets << " MAX_SETS=" << J1Tag::MAX_SETS << std::endl;
        return 0;
    }
    if (argc != 2) {
        out << "usage: maxsets <numSets>" << std::endl;
        return -1;
    }
    const unsigned long value = std::strtoul(argv[1], nullptr, 10);
    if (value > J1Tag::MAX_SETS) {
        out << "set size too large" << std::endl;
        return 0;
    }
    // Takes effect at the next Coalesce call that builds a set; 0 lifts the limit to MAX_SETS
    // again.
    j1->mMaxSets = uint32_t(value);
    out << "maxSets set to " << value << std::endl;
    return 0;
}

ConsoleCommand maxSetsConsoleCommand("maxsets", "set maximum sets J1 Coalesce will operate on", maxSetsCommand);

}  // namespace
