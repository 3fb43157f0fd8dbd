// Flushing the drives' write caches for the J1: counted by reason, with or
// without first draining the queued writes. The safe copies of written small
// writes are dropped only once a flush has put their data on the platters.
// A flush thread frees them ahead of need, so that the top-end thread never
// waits for the drives to find a free safe tag.

#include <utility>
#include <vector>

#include "disk/DiskManager.h"
#include "host/HRManager.h"
#include "host/J1Tag.h"
#include "platform/OSWrappers.h"
#include "util/Trace.h"

extern Trace J1TraceErrorFlow;
extern Trace J1TraceVRBHFlow;

namespace {

constexpr uint32_t kDefaultWaitPeriods = 5;
constexpr int kFlushThreadPriority = 120;  // with the write threads
constexpr size_t kFlushThreadStack = 65536;

// The drives' flush; the safe tags released before it go only when every
// drive flushed.
StatusCode flushAndFree(J1Tag& j1)
{
    StatusCode driveStatus = StatusCode::Success;
    const J1Tag::FlushStart started = j1.StartFlush();
    const uint32_t startedAt = started.generation;
    DiskManager::GetInstance()->FlushAllDrives(&driveStatus);
    if (driveStatus == StatusCode::Success) {
        j1.FreeFlushedTags(started);
        uint32_t seen = j1.mFlushedBelow.load();
        while (int32_t(seen - startedAt) < 0 && !j1.mFlushedBelow.compare_exchange_weak(seen, startedAt)) {
        }
    } else {
        J1TraceErrorFlow << "J1 flush failed: " << driveStatus << "; safe tags kept" << std::endl;
    }
    return driveStatus;
}

// A drain's flush: none when every set the J1 wrote went to disk before a
// flush that succeeded began and no safe tag waits for one.
StatusCode drainFlush(J1Tag& j1)
{
    if (int32_t(j1.mLastWrittenIn.load() - j1.mFlushedBelow.load()) < 0 && j1.mAwaitingFlush.load() == 0) {
        tracef(J1TraceVRBHFlow, "J1 drain: nothing written since the last flush\n");
        return StatusCode::Success;
    }
    return flushAndFree(j1);
}

void addFlushSample(uint64_t start)
{
    const uint64_t perUs = timebase_us();
    HRManager::GetInstance()->j1FlushPerfAccumulator.AddSample(
        uint32_t(perUs != 0 ? (getTimebase() - start) / perUs : 0));
}

}  // namespace

void J1Tag::SetFlushReason(J1_FLUSH_REASON reason)
{
    if (uint32_t(reason) < NumFlushReasons)
        ++mFlushReasons[reason];
    else
        tracef(J1TraceErrorFlow, "Unknown flushReason %d\n", int(reason));
}

StatusCode J1Tag::FlushDisks(J1_FLUSH_REASON reason)
{
    // The J1 running empty is a drain; the other reasons flush whatever was written.
    const StatusCode rc = reason == J1Empty ? drainFlush(*this) : flushAndFree(*this);
    SetFlushReason(reason);
    return rc;
}

StatusCode J1Tag::WaitForJ1Empty(J1_FLUSH_REASON reason)
{
    const uint64_t start = getTimebase();
    mWaitPeriods = 0;  // the writers take sets without waiting for company
    if (mLoaded) {
        // Only the writes filed before the drain: with other hosts writing,
        // the J1 might not run empty for seconds.
        std::vector<std::pair<uint32_t, uint32_t>> taken;  // slot, its frees then
        uint32_t followed = 0;                              // replacements looked at
        uint32_t epoch = 0;
        auto noteTaken = [&] {
            taken.clear();
            LockObject::ExclusiveLockInstance list(&lTagListMutex);
            LockObject::ExclusiveLockInstance g(&lTagMutex);
            followed = mNumReplacements;
            epoch = mLoadEpoch.load();
            for (uint32_t w = 0; w < MAX_TAGS / 32; ++w)
                for (uint32_t bits = pTagHeader->allocBitmap[w]; bits != 0; bits &= bits - 1) {
                    const uint32_t slot = w * 32 + uint32_t(__builtin_ctz(bits));
                    taken.emplace_back(slot, mTagFrees[slot].load());
                }
        };
        // A pack load drops the tags without freeing them one by one.
        auto areasGone = [&] {
            LockObject::ExclusiveLockInstance list(&lTagListMutex);
            return !mLoaded || mLoadEpoch.load() != epoch || numTagsAllocated() == 0;
        };
        noteTaken();
        while (!areasGone()) {
            if (!taken.empty())
                semGive(mWorkerSem);
            for (size_t i = 0; i < taken.size() && !areasGone();) {
                if (mTagFrees[taken[i].first].load() != taken[i].second)
                    ++i;
                else
                    taskDelay(1);
            }
            // A later write that replaced one waited for holds its data: the
            // replacement is waited for in turn.
            bool swapped = false;
            bool overrun = false;
            {
                LockObject::ExclusiveLockInstance list(&lTagListMutex);
                if (mNumReplacements - followed > ReplacementLogSize) {
                    // Too many to follow: everything filed by now.
                    overrun = true;
                } else {
                    for (; followed != mNumReplacements; ++followed) {
                        const Replacement& r = mReplacements[followed % ReplacementLogSize];
                        for (auto& e : taken)
                            if (e.first == r.oldSlot && e.second + 1 == r.oldFrees) {
                                e = {r.newSlot, r.newFrees};
                                swapped = true;
                            }
                    }
                }
            }
            if (overrun)
                noteTaken();
            else if (!swapped)
                break;
        }
    }
    // A host's cache synchronisation, standby and a LUN deletion flush
    // whatever the drives hold, written by the J1 or not.
    const StatusCode rc = reason == J1Empty ? drainFlush(*this) : flushAndFree(*this);
    SetFlushReason(reason);
    mWaitPeriods = kDefaultWaitPeriods;
    addFlushSample(start);
    return rc;
}

// ---- the flush thread ----

StatusCode J1Tag::startFlushThread()
{
    if (mFlushSem == nullptr)
        mFlushSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (mFlushEnded == nullptr)
        mFlushEnded = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (mFlushTask != 0)
        return StatusCode::Success;  // a second start-up keeps its thread
    const TASK_ID t =
        taskSpawnFunction("tJ1Flush", kFlushThreadPriority, VX_FP_TASK, kFlushThreadStack, &J1Tag::FlushThread);
    if (t == TASK_ID(ERROR) || t == 0) {
        tracef(J1TraceErrorFlow, "%s:%u J1 flush thread was not created\n", __FILE__, __LINE__);
        return StatusCode::InitFailed;
    }
    mFlushTask = t;
    return StatusCode::Success;
}

J1Tag::~J1Tag()
{
    if (mFlushTask != 0)
        taskDelete(mFlushTask);
    mFlushTask = 0;
}

void J1Tag::Shutdown()
{
    if (mFlushTask == 0)
        return;
    mFlushStop.store(true);
    semGive(mFlushSem);
    semTake(mFlushEnded, WAIT_FOREVER);
    mFlushTask = 0;
    mFlushStop.store(false);
}

void J1Tag::AskForFlush()
{
    if (mFlushSem != nullptr && !mFlushAsked.exchange(true))
        semGive(mFlushSem);
}

void J1Tag::FlushThread()
{
    J1Tag& j1 = *GetInstance();
    for (;;) {
        if (semTake(j1.mFlushSem, WAIT_FOREVER) != OK)
            return;  // deleted: the process ends
        if (j1.mFlushStop.load()) {
            semGive(j1.mFlushEnded);
            return;
        }
        for (bool again = true; again;) {
            again = false;
            // Cleared before the look: an ask after it gives the semaphore again.
            j1.mFlushAsked.store(false);
            if (!j1.mLoaded || j1.mAwaitingFlush.load() == 0)
                break;
            const uint64_t start = getTimebase();
            const bool flushed = flushAndFree(j1) == StatusCode::Success;
            addFlushSample(start);
            // Asks that came during the flush were for tags it may not free.
            j1.mFlushAsked.store(false);
            if (flushed && j1.mAwaitingFlush.load() >= FLUSH_AHEAD_TAGS)
                again = !j1.mFlushAsked.exchange(true);
            // Last: a waiter that sees the count finds the thread done.
            ++j1.mForcedFlushes;
        }
    }
}
