#include "host/Dispatcher.h"

#include <memory>

#include "cat/CATManager.h"
#include "host/HRManager.h"
#include "host/HostLbaTracker.h"
#include "host/HostRequest.h"
#include "host/J1Tag.h"
#include "host/TopEnd.h"
#include "host/WriteJournal.h"
#include "include/DrivePackInfo.h"
#include "util/Trace.h"
#include "zone/ZoneManager.h"

namespace {

constexpr const char* kModule = "Dispatcher";

void writeThreadName(char (&name)[16], const char* stem, uint32_t index)
{
    snprintf(name, sizeof name, "%s%u", stem, unsigned(index));
}

// Cluster size of the pack as a shift in blocks (3: clusters of 8 blocks).
uint32_t clusterShift()
{
    return SystemDrivePackInfo.mClusterSet ? SystemDrivePackInfo.mSectorsPerClusterShift : 3;
}

}  // namespace

Dispatcher* Dispatcher::GetInstance()
{
    static Dispatcher instance;
    return &instance;
}

Dispatcher::Dispatcher()
{
    mSetBaton = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
    pJ1Tag = J1Tag::GetInstance();
}

Dispatcher::~Dispatcher()
{
    Shutdown();
    if (mSetBaton != nullptr)
        semDelete(mSetBaton);
    mSetBaton = nullptr;
}

StatusCode Dispatcher::Initialize()
{
    pTopEnd = TopEnd::GetInstance();
    pWriteJournal = WriteJournal::GetInstance();
    pCATManager = CATManager::GetInstance();
    pHRManager = HRManager::GetInstance();
    mActiveWriters.store(0);
    mActiveReaders.store(0);

    StatusCode result = StatusCode::Success;
    auto spawn = [&](TASK_ID& slot, const char* stem, uint32_t index, void (*entry)()) {
        if (slot != 0)
            return;  // a second start-up keeps the threads it has
        char name[16];
        writeThreadName(name, stem, index);
        const TASK_ID t = taskSpawnFunction(name, kThreadPriority, VX_FP_TASK, kThreadStackBytes, entry);
        if (t == TASK_ID(ERROR) || t == 0) {
            slot = 0;
            tracef(defaultTraceErrorFlow, "%s: ", kModule);
            tracef(defaultTraceErrorFlow, "%s was not created\n", name);
            result = StatusCode::InitFailed;
            return;
        }
        slot = t;
    };
    for (uint32_t i = 0; i < kWriteThreads; ++i)
        spawn(mWriteThreads[i], "tWPThread", i, &Dispatcher::WriteDispatcherThread);
    for (uint32_t i = 0; i < kReadThreads; ++i)
        spawn(mReadThreads[i], "tRPThread", i, &Dispatcher::ReadDispatcherThread);
    return result;
}

void Dispatcher::Shutdown()
{
    for (TASK_ID& t : mReadThreads) {
        if (t != 0)
            taskDelete(t);
        t = 0;
    }
    for (TASK_ID& t : mWriteThreads) {
        if (t != 0)
            taskDelete(t);
        t = 0;
    }
}

StatusCode Dispatcher::LoadDiskPack()
{
    // Once only: a second give while a writer holds the baton would let two
    // writers collect sets at once.
    if (!mBatonGiven.exchange(true))
        semGive(mSetBaton);
    return StatusCode::Success;
}

void Dispatcher::WriteDispatcherThread()
{
    GetInstance()->ProcessWriteTransactions();
}

void Dispatcher::ReadDispatcherThread()
{
    GetInstance()->ProcessReadTransactions();
}

StatusCode Dispatcher::HostWriteStatus(StatusCode status)
{
    if (status == StatusCode::Success)
        return status;
    if (status == StatusCode::OutOfSpace || status == StatusCode::RM_NotEnoughFree ||
        status == StatusCode::CM_ZeroClusters)
        return StatusCode::OutOfSpace;
    return StatusCode::WriteError;
}

void Dispatcher::ProcessWriteTransactions()
{
    for (;;) {
        PostWriteElem set;
        semTake(mSetBaton, WAIT_FOREVER);
        const bool synchronous = pTopEnd->isOneAtATime();
        if (synchronous) {
            set.inPlace = 1;
            pWriteJournal->PostWriteRequest(set, 0);
        } else {
            pWriteJournal->PostWriteRequest(set, 4096);
        }
        if (set.iot != nullptr)
            set.iot->setCreatingTask(uint32_t(taskIdSelf()));
        // Counted from here: the collector waits inside PostWriteRequest for
        // as long as there is no work, and an idle array shows no writer busy.
        mActiveWriters.fetch_add(1, std::memory_order_relaxed);
        semGive(mSetBaton);
        {
            PostWriteElemContext context(set);
            if (set.numTags != 0)
                WriteSet(set, synchronous);
        }
        mActiveWriters.fetch_sub(1, std::memory_order_relaxed);
    }
}

namespace {

// For the set's partial stripe lines: a zone writer waits for a neighbour's
// data only while the J1 holds a write next to the set's data, the only
// write whose data could still come; otherwise it reads the rest of the line
// at once. Cleared again when the set is written.
class NeighbourProbeHold
{
public:
    explicit NeighbourProbeHold(const PostWriteElem& set)
    {
        ZoneManager::GetInstance()->setNeighbourProbe([&set](uint32_t bytesBefore, uint32_t bytesAfter) {
            return J1Tag::GetInstance()->HoldsWriteNextTo(set, (bytesBefore + 511) / 512, (bytesAfter + 511) / 512);
        });
    }
    ~NeighbourProbeHold() { ZoneManager::GetInstance()->setNeighbourProbe({}); }
    NeighbourProbeHold(const NeighbourProbeHold&) = delete;
    NeighbourProbeHold& operator=(const NeighbourProbeHold&) = delete;
};

// The set without its entries of LUNs the map shows deleted (maximum LBA 0):
// their ranges can never be locked again. Those entries' writes fail with
// `why`. False when the set has none.
bool withoutDeletedLuns(const PostWriteElem& set, StatusCode why, CATManager& catm, PostWriteElem& live)
{
    const CATLookupTable& t = catm.getCATLookupTable();
    live.numTags = 0;
    live.inPlace = set.inPlace;
    live.newClusters = 0;
    live.firstTag = set.firstTag;
    live.tags = set.tags;
    live.totalLength = 0;
    live.iot = set.iot;
    for (uint32_t i = 0; i < set.numTags && i < PostWriteElem::kMaxTags; ++i) {
        const PostWriteElem::Entry& e = set.entries[i];
        if (t.record != nullptr && e.lun < t.GetLunCount() && e.lun < CATLookupTable::MAX_LUNS &&
            t.GetMaxLBA(e.lun) == 0) {
            if (e.request != nullptr && e.request->status == StatusCode::Success)
                e.request->status = why;
            continue;
        }
        live.entries[live.numTags++] = e;
        live.totalLength += e.length;
    }
    return live.numTags != set.numTags;
}

}  // namespace

void Dispatcher::WriteSet(PostWriteElem& set, bool synchronous)
{
    HostLbaTracker* cache = pCATManager->getHostLbaTracker();
    StatusCode rc = StatusCode::DiskPackNotLoaded;
    // What is locked and written: the set, or what is left of it once the
    // entries of deleted LUNs went.
    std::unique_ptr<PostWriteElem> live;
    PostWriteElem* toWrite = &set;
    // A set whose ranges are not locked is not written: its requests would
    // be answered Success and its J1 tags freed with the data nowhere but in
    // the journal. It stays with this writer and is tried again, unless what
    // fails is a range of a LUN that is gone: that write fails, the rest goes on.
    for (;;) {
        rc = cache != nullptr ? cache->LockRangeMultiple(*toWrite, clusterShift())
                              : StatusCode(StatusCode::DiskPackNotLoaded);
        if (rc == StatusCode::Success)
            break;
        tracef(defaultTraceErrorFlow, "%s: ", kModule);
        tracef(defaultTraceErrorFlow, "Dispatcher: write (partially) failed %s\n", rc.Dump().c_str());
        if (rc == StatusCode::CACHE_InvalidRange || rc == StatusCode::CACHE_InvalidSet) {
            std::unique_ptr<PostWriteElem> rest(new PostWriteElem);
            if (withoutDeletedLuns(set, rc, *pCATManager, *rest) && rest->numTags < toWrite->numTags) {
                live = std::move(rest);
                toWrite = live.get();
                if (toWrite->numTags == 0)
                    break;
                continue;
            }
        }
        mLockRetries.fetch_add(1, std::memory_order_relaxed);
        taskDelay(kLockRetrySeconds * sysClkRateGet());
        cache = pCATManager->getHostLbaTracker();
    }
    if (toWrite->numTags != 0) {
        NeighbourProbeHold probe(set);
        rc = pCATManager->WriteData(*toWrite);
        set.newClusters = toWrite->newClusters;
        if (rc != StatusCode::Success) {
            tracef(defaultTraceErrorFlow, "%s: ", kModule);
            tracef(defaultTraceErrorFlow, "Dispatcher: write (partially) failed %s\n", rc.Dump().c_str());
        }
    }
    for (uint32_t i = 0; i < set.numTags; ++i) {
        ClientRequest* r = set.entries[i].request;
        if (r != nullptr && r->status != StatusCode::Success)
            r->status = HostWriteStatus(r->status);
    }
    if (synchronous) {
        const uint32_t delay = pHRManager->throttleTicks();
        if (delay != 0) {
            pTopEnd->mOneAtATimeWriteCount.fetch_add(1, std::memory_order_relaxed);
            const ClientRequest* first = set.numTags != 0 ? set.entries[0].request : nullptr;
            if (first != nullptr && first->status == StatusCode::Success && set.newClusters != 0) {
                pTopEnd->mThrottledWriteCount.fetch_add(1, std::memory_order_relaxed);
                taskDelay(int(delay));
            }
        }
    }
    pWriteJournal->PostWriteComplete(set);
}

void Dispatcher::ProcessReadTransactions()
{
    for (;;) {
        StatusCode status = StatusCode::Success;
        if (semTake(pTopEnd->readSemaphore(), WAIT_FOREVER) != OK) {
            coutTrace << "Read thread - wait semaphore deleted; suspending thread\n" << std::flush;
            taskSuspend(0);
            status = StatusCode::LockHasBeenDeleted;
        }
        mActiveReaders.fetch_add(1, std::memory_order_relaxed);
        ClientRequest* request = nullptr;
        _readahead_element element;
        uint32_t id = 0;
        if (status == StatusCode::Success)
            pTopEnd->PopFromReadQueue(&request, element, &id);
        if (request == nullptr) {
            if (status == StatusCode::Success) {
                tracef(defaultTraceErrorFlow, "%s: ", kModule);
                tracef(defaultTraceErrorFlow, "missing a read request\n");
            }
        } else {
            request->tracker.setCreatingTask(uint32_t(taskIdSelf()));
            if (!request->isHold()) {
                status = pCATManager->ReadData(*request);
                pHRManager->putResponse(*request);
            } else {
                pHRManager->releaseRequest(*request);
            }
            if (status == StatusCode::Success && element.length != 0) {
                IOTracker tracker(IOTracker::READ_ONLY);
                pCATManager->ReadAhead(element, tracker);
            }
        }
        mActiveReaders.fetch_sub(1, std::memory_order_relaxed);
    }
}
