// Read-ahead of the host LBA cache: five stream slots, the elements the top
// end hands to the read threads, the windows host reads are served from, and
// their invalidation by host writes.
//
// The tracker lock guards every slot field and the statistics. It is never
// held across a wait on a slot semaphore, a range lock or a zone read.

#include <algorithm>

#include "buffers/CacheTrackerObject.h"
#include "buffers/DataStore.h"
#include "host/HostLbaTracker.h"
#include "host/TopEnd.h"
#include "include/HexPrint.h"
#include "sim/platform.h"
#include "zone/ZoneManager.h"

namespace {

const char* const kFile = "HostLbaReadAhead.cpp";

// Arguments are evaluated only when tracing is on, so they must have no side effects. The do/while
// form makes the macro one statement, which lets it stand under an if without braces.
#define RA_TRACE(t, ...)                                                   \
    do {                                                                   \
        if (Trace::IsEnabled() && (t).IsTracing()) {                       \
            tracef((t), "%s:%u ", kFile, static_cast<unsigned>(__LINE__)); \
            tracef((t), __VA_ARGS__);                                      \
        }                                                                  \
    } while (0)

// The result goes into %s formats, so a task without a name yields "?" and not a null pointer.
const char* selfName()
{
    const char* name = taskName(0);
    return name != nullptr ? name : "?";
}

// The element's data joins its slot's window once it is the element's turn.
void addToWindow(HostLbaTracker& cache, CacheAccessInfo& slot, _readahead_element& element, CacheTrackerObject& cto,
                 const char* me);

}  // namespace

// ---------------------------------------------------------------------------
// Windows

void HostLbaTracker::ResetWindow(CacheAccessInfo& slot, uint32_t* reason)
{
    // Callers hold the tracker lock. The slot owns completeWindow, so this delete ends its life,
    // and deleting null is fine when no data has arrived yet. A null reason means the reset goes
    // uncounted.
    delete slot.completeWindow;
    slot.completeWindow = nullptr;
    if (reason != nullptr)
        ++*reason;
    // A windowStart of 0 marks a slot that may not read ahead, which CalculateRequiredReadahead()
    // tests. A caller that wants read-ahead to go on must set windowStart after this call, since
    // setting it before would be undone here.
    slot.windowStart = slot.windowEnd = 0;
    // The new generation cuts off elements still in flight. They carry the old number, so
    // ReadAheadRange() finds no slot for them or addToWindow() turns them away. The counter is
    // shared by the slots, so two resets do not hand out the same number short of a wrap.
    slot.wgn = ++CacheAccessInfo::windowGenNumId;
    slot.operationStarted = slot.operationFinished = 0;
}

// ---------------------------------------------------------------------------
// Deciding read-ahead (top-end thread)

StatusCode HostLbaTracker::CalculateRequiredReadahead(uint32_t lun, uint64_t lba, uint32_t length,
                                                      _readahead_element& element)
{
    const uint64_t spc = kSectorsPerCluster;
    LockObject::ExclusiveLockInstance hold(&mLock);

    // A read continues a stream if it starts at or after the end of the stream's last read and no
    // later than readAheadEnd. With a last read of [1000,1128) and readAheadEnd 2048, a read at
    // 1200 matches despite the gap, while one at 1100 does not.
    auto it = std::find_if(mSlots.begin(), mSlots.end(), [&](const CacheAccessInfo& s) {
        return s.lun == lun && s.rangeEnd <= lba && lba <= s.readAheadEnd;
    });
    CacheAccessInfo* slot;
    if (it != mSlots.end()) {
        slot = &*it;
        slot->rangeStart = lba;
        slot->rangeEnd = lba + length;
        ++slot->accesses;
        RA_TRACE(HLBATraceVRBLRead, "CalculateRequiredReadahead():found new Range[0x%8.8llx-0x%8.8llx,0x%8.8llx] extra=%d WGN=%d\n",
                 (unsigned long long)slot->rangeStart, (unsigned long long)slot->rangeEnd,
                 (unsigned long long)slot->readAheadEnd, int(slot->readAheadEnd - slot->rangeEnd), int(slot->wgn));
    } else {
        // The list runs from most to least recently used, so the last slot is the one to give up.
        // Both ends of the new stream are set equal, so its next read must start exactly there to
        // match.
        it = std::prev(mSlots.end());
        slot = &*it;
        slot->lun = lun;
        slot->rangeStart = lba;
        slot->rangeEnd = slot->readAheadEnd = lba + length;
        slot->accesses = 1;
        slot->multiplier = 1;
        RA_TRACE(HLBATraceVRBLReadClear,
                 "CalculateRequiredReadahead(): clear WindowSlot due to LRU slotReplacement WGN=%d\n", int(slot->wgn));
        ResetWindow(*slot, &mStats.newStreams);
        // This has to follow ResetWindow(), which leaves windowStart at 0 and would keep the new
        // stream from reading ahead.
        slot->windowStart = slot->readAheadEnd;
        RA_TRACE(HLBATraceVRBLRead,
                 "CalculateRequiredReadahead():replacing slot %lu with LUN %lu Range [0x%8.8llx-0x%8.8llx] access = %lu WGN=%d\n",
                 (unsigned long)(mSlots.size() - 1), (unsigned long)lun, (unsigned long long)slot->rangeStart,
                 (unsigned long long)slot->rangeEnd, (unsigned long)slot->accesses, int(slot->wgn));
    }
    // splice relinks the node without copying it, so the slot pointer stays valid here, as do
    // references other threads hold to slots while the tracker lock is free.
    mSlots.splice(mSlots.begin(), mSlots, it);

    // Success does not mean that there is work. The element is written only at the end of this
    // method, so on each earlier return the caller finds it as it passed it in.
    if (mActiveReadAheads.load() >= kMaxElementsInProgress || lba < kReadAheadMinLba)
        return StatusCode::Success;
    if (slot->accesses < kReadAheadThreshold) {
        RA_TRACE(HLBATraceVRBLRead, "CalculateRequiredReadahead():readahead Range [0x%8.8llx-0x%8.8llx] sectors=%d WGN=%d\n",
                 (unsigned long long)element.lba, (unsigned long long)(element.lba + element.length),
                 int(element.length), int(element.wgn));
        return StatusCode::Success;
    }
    // The host has read past everything requested so far. That is also the case for a stream with
    // no element yet: after a first read [1000,1008) both ends are 1008, and a second read
    // [1008,1016) moves rangeEnd to 1016. The window starts afresh at rangeEnd, and older elements
    // lose their slot through the new generation.
    if (slot->readAheadEnd < slot->rangeEnd) {
        RA_TRACE(HLBATraceVRBLReadClear,
                 "CalculateRequiredReadahead(): clear WindowSlot readStartAfterLastReadahead raEnd=%8.8llx eRge=%8.8llx WGN=%d\n",
                 (unsigned long long)slot->readAheadEnd, (unsigned long long)slot->rangeEnd, int(slot->wgn));
        slot->readAheadEnd = slot->rangeEnd;
        ResetWindow(*slot, &mStats.readJumps);
        slot->windowStart = slot->readAheadEnd;
    }
    // This cannot wrap, because the step above has raised readAheadEnd to at least rangeEnd.
    const uint64_t ahead = slot->readAheadEnd - slot->rangeEnd;
    if (ahead < kRunningLow && Trace::IsEnabled() && HLBATraceVRBHLow.IsTracing())
        HLBATraceVRBHLow << "Running low on readahead buffer: " << ahead << " sectors left" << std::endl;
    if (ahead > kReadAheadLowWatermark)
        return StatusCode::Success;

    // The amount grows with each pass through here: the base is taken once, then twice, then four
    // times, until it reaches kMaxReadAhead. Doubling stops at that cap, which also bounds the
    // multiplier. The doubled value applies from the next call on.
    uint64_t size = uint64_t(std::max(length, kMinReadAhead)) * slot->multiplier;
    if (size > kMaxReadAhead)
        size = kMaxReadAhead;
    else if (size < kMaxReadAhead)
        slot->multiplier *= 2;

    // The window was dropped by a write, a failed read or a fault in its order or size. Read-ahead
    // stays off until host reads pass readAheadEnd, when the branch above starts a new window, or
    // until the slot is replaced.
    if (slot->windowStart == 0) {
        RA_TRACE(HLBATraceVRBLReadClear,
                 "CalculateRequiredReadahead(): itStart->windowStartLBA is NULL, readahead IGNORED. WGN=%d\n",
                 int(slot->wgn));
        return StatusCode::Success;
    }
    // The element ends on a cluster boundary.
    size = size + spc - (slot->readAheadEnd % spc);

    // windowStart moves up as host reads are served, so this counts the sectors the window holds
    // plus those requested but not yet added.
    const uint64_t requested = slot->readAheadEnd - slot->windowStart;
    if (requested + size > kMaxWindowSectors) {
        // The cut lands the end on the window's limit, which must be a cluster boundary.
        static_assert(((kReadAheadLowWatermark + 2 * kMaxReadAhead) & (kSectorsPerCluster - 1)) == 0);
        // An element that would overshoot the window limit is shortened by the overshoot: 1000
        // sectors that go 100 over are cut to 900. Signed arithmetic lets a negative result fail
        // the minimum test below, where an unsigned one would wrap to a huge size.
        const int64_t excess = int64_t(requested + size) - int64_t(kMaxWindowSectors);
        const int64_t cut = int64_t(size) - excess;
        // Too little room is left for a worthwhile read. No state of the window has changed, so a
        // later call can try again once host reads have moved windowStart up.
        if (cut < int64_t(kMinReadAhead)) {
            if (Trace::IsEnabled() && HLBATraceVRBHLow.IsTracing())
                HLBATraceVRBHLow << "No readahead buff with maxBuffSize: " << " numExtraSectors=" << excess
                                 << " maxSectors=" << kMaxWindowSectors << " WGN=" << slot->wgn << std::endl;
            return StatusCode::Success;
        }
        if (Trace::IsEnabled() && HLBATraceVRBHLow.IsTracing())
            HLBATraceVRBHLow << "Reduce read on readahead buffer with maxBuffSize: " << "sectorsRead=0x" << std::hex
                             << size << " reduced to 0x" << cut << std::dec << std::endl;
        size = uint64_t(cut);
    }

    element.lun = lun;
    element.lba = slot->readAheadEnd;
    element.length = uint32_t(size);
    // The operation number gives the element its place within the generation, and addToWindow()
    // appends strictly by it. Number, generation and start LBA are taken under one hold of the
    // lock, so number order is also LBA order.
    element.operation = ++slot->operationStarted;
    element.wgn = slot->wgn;
    // The end moves when the element is handed out, not when its data arrives, so the next element
    // starts behind this one even while it is still being read.
    slot->readAheadEnd += size;
    // ReadAheadRange() takes this back, also when it drops or fails the element. An element that
    // never got there would use up one of the kMaxElementsInProgress places for good.
    mActiveReadAheads.fetch_add(1);
    RA_TRACE(HLBATraceVRBLRead, "CalculateRequiredReadahead():readahead Range [0x%8.8llx-0x%8.8llx] sectors=%d WGN=%d\n",
             (unsigned long long)element.lba, (unsigned long long)(element.lba + element.length), int(element.length),
             int(element.wgn));
    return StatusCode::Success;
}

// ---------------------------------------------------------------------------
// Serving a host read from a window (top-end thread)

StatusCode HostLbaTracker::FindAvailableReadahead(DataWindow& out, uint32_t lun, uint64_t lba, uint32_t length)
{
    // An empty read has nothing to find.
    if (length == 0)
        return StatusCode::Success;
    // last is inclusive, while windowEnd is exclusive. Hit and miss both return Success, so the
    // caller has to tell them apart by what is in out.
    const uint64_t last = lba + length - 1;
    // One wait is allowed per call, not per slot or per scan, which bounds the delay that a host
    // read can suffer here.
    bool waited = false;
    mLock.LockExclusive();
restart:
    // The scan starts over after a wait, since slots may have been reordered, reset or given to
    // another stream while the lock was free.
    int index = -1;
    for (CacheAccessInfo& s : mSlots) {
        CacheAccessInfo* slot = &s;
        ++index;
        if (slot->lun != lun)
            continue;
        // A slot without data is passed over without waiting, even if its first element is being
        // read right now.
        if (slot->completeWindow == nullptr || slot->completeWindow->GetLength() == 0) {
            RA_TRACE(HLBATraceVRBLRead, "FindAvailableReadahead(): NoCrop: slot=%d %s winLen=%d WGN=%d\n", index,
                     slot->completeWindow != nullptr ? "completeWIN" : "noWIN",
                     slot->completeWindow != nullptr ? int(slot->completeWindow->GetLength()) : -1, int(slot->wgn));
            continue;
        }
        if (lba < slot->windowStart || lba > slot->readAheadEnd)
            continue;
        // Only a read that lies wholly inside the window is served; no part of a read is handed
        // out. Sectors in front of it are dropped first, so the stream cannot come back for them.
        // For a window from 2048 and a read of 8 sectors at 2064, the skip is 16 * 512 = 8192
        // bytes, and windowStart goes to 2064 and then to 2072.
        if (last < slot->windowEnd) {
            if (lba > slot->windowStart) {
                DataWindow scratch;
                const uint32_t skip = uint32_t(lba - slot->windowStart) * 512;
                const uint32_t moved = slot->completeWindow->cropFront(scratch, skip);
                ++mStats.croppedFront;
                slot->windowStart += moved / 512;
                RA_TRACE(HLBATraceVRBLRead,
                         "FindAvailableReadahead(): extra crop: 0x%8.8lx Real crop: 0x%8.8lx] LBA: Range[0x%8.8llx- 0x%8.8llx] WGN=%d\n",
                         (unsigned long)skip, (unsigned long)moved, (unsigned long long)lba, (unsigned long long)last,
                         int(slot->wgn));
            }
            const uint32_t want = length * 512;
            const uint32_t moved = slot->completeWindow->cropFront(out, want);
            slot->windowStart += moved / 512;
            RA_TRACE(HLBATraceVRBLRead,
                     "FindAvailableReadahead(): real crop: 0x%8.8lx Real crop: 0x%8.8lx] LBA: Range[0x%8.8llx- 0x%8.8llx] New Window:[0x%8.8llx- 0x%8.8llx] WGN=%d\n",
                     (unsigned long)want, (unsigned long)moved, (unsigned long long)lba, (unsigned long long)last,
                     (unsigned long long)slot->windowStart, (unsigned long long)slot->windowEnd, int(slot->wgn));
            mLock.LockRelease();
            return StatusCode::Success;
        }
        if (!waited) {
            waited = true;
            ++mStats.waitForReadahead;
            RA_TRACE(HLBATraceVRBLRead,
                     "FindAvailableReadahead(): WaitForRead slot=%d lba+len-1=0x%8.8lx wEndLBA=0x%8.8lx WGN=%d\n", index,
                     (unsigned long)last, (unsigned long)slot->windowEnd, int(slot->wgn));
            // The count is raised before the lock is released, so a reader that adds data
            // afterwards sees the waiter and gives dataSem. The result of semTake does not matter,
            // because the rescan judges by the window itself.
            ++slot->dataWaiters;
            mLock.LockRelease();
            semTake(slot->dataSem, 1);
            mLock.LockExclusive();
            // The pointer is still good after the wait, as slots are relinked and reused but not
            // freed. The count belongs to the slot, so it is lowered here even if the slot now
            // serves another stream.
            --slot->dataWaiters;
            goto restart;
        }
        ++mStats.waitFailed;
        RA_TRACE(HLBATraceVRBLRead,
                 "FindAvailableReadahead(): WaitForRead FAILED slot=%d lba+len-1=0x%8.8lx wEndLBA=0x%8.8lx WGN=%d\n", index,
                 (unsigned long)last, (unsigned long)slot->windowEnd, int(slot->wgn));
    }
    RA_TRACE(HLBATraceVRBLRead, "FindAvailableReadahead(): Range [0x%8.8llx- 0x%8.8llx] NOT FOUND\n",
             (unsigned long long)lba, (unsigned long long)last);
    mLock.LockRelease();
    return StatusCode::Success;
}

// ---------------------------------------------------------------------------
// Performing an element (read dispatcher threads)

HLBATReadaheadContext::HLBATReadaheadContext(uint32_t lun, uint64_t lba, uint32_t length, uint64_t transId)
    : mLun(lun), mLba(lba), mLength(length), mTransId(transId)
{
    // ReadAheadRange() keeps the context on its stack, so the registered address is good only
    // while that call runs.
    HLBATrackerDiagnosticsHandler.RegisterContext(this);
}

void HLBATReadaheadContext::DisplayContext(std::ostream& out)
{
    out << "CATManager::ReadAhead() context" << std::endl
        << "LUN = " << mLun << ", LBA = " << HexPrint(mLba, 3) << ", length = " << mLength
        << ", transId = " << HexPrint(mTransId, 2) << std::endl
        << std::endl;
}

namespace {

// Performs, in queue order, the slot's units up to lastSequence, whoever queued them.
void performQueuedReads(HostLbaTracker& cache, CacheAccessInfo& slot, uint32_t lastSequence)
{
    ZoneManager* zm = ZoneManager::GetInstance();
    for (;;) {
        // lookupLock covers the queue only and is free during the zone read, so several threads
        // can work on one slot's queue at once. One thread may therefore perform units that
        // another one waits for.
        cache.lookupLock.LockExclusive();
        if (slot.workQueue.empty() || slot.workQueue.front().sequence > lastSequence) {
            cache.lookupLock.LockRelease();
            return;
        }
        // The unit is copied because pop_front() destroys the queue's own entry.
        ReadAheadWorkUnit unit = slot.workQueue.front();
        slot.workQueue.pop_front();
        cache.lookupLock.LockRelease();
        StatusCode rc;
        {
            DataWindow window(*unit.store, unit.storeOffset, unit.clusters * HostLbaTracker::kClusterBytes);
            IOTracker iot(IOTracker::READ_ONLY);
            rc = zm->ReadData(unit.zone, unit.zoneOffset, window, iot);
            iot.commitIfDirty();
        }
        // The status reaches the element before its give does.
        if (rc != StatusCode::Success && unit.status != nullptr)
            unit.status->store(rc.value(), std::memory_order_relaxed);
        // This comes after the block above, so the window and the tracker are gone by now. Nothing
        // of the unit may be used after the give: it can release the waiting thread, which then
        // deletes the semaphore and leaves the stack frame that holds the status.
        semGive(unit.done);
    }
}

}  // namespace

// Returns 0 if the element's slot is gone and the element's length otherwise, also after a refused
// range or a failed read. The result therefore does not tell whether data arrived.
uint32_t HostLbaTracker::ReadAheadRange(_readahead_element& element, IOTracker& iot)
{
    const char* me = selfName();
    RA_TRACE(HLBATraceVRBLRead, "ReadAheadRange()-%s: based on LUN %lu Range [0x%8.8llx- 0x%8.8llx) WGN=%d\n", me,
             (unsigned long)element.lun, (unsigned long long)element.lba,
             (unsigned long long)(element.lba + element.length), int(element.wgn));

    mLock.LockExclusive();
    // The generation identifies the slot, since its position in the list changes. No match means
    // that the window was reset after the element was handed out, so the read would be of no use
    // and only its place in the active count is given back.
    auto found = std::find_if(mSlots.begin(), mSlots.end(),
                              [&](const CacheAccessInfo& s) { return s.wgn == element.wgn; });
    if (found == mSlots.end()) {
        mActiveReadAheads.fetch_sub(1);
        mLock.LockRelease();
        RA_TRACE(HLBATraceVRBLRead, "ReadAheadRange()-%s: Could not find slot  WGN=%d\n", me, int(element.wgn));
        return 0;
    }
    CacheAccessInfo& slot = *found;
    RA_TRACE(HLBATraceVRBLRead, "ReadAheadRange()-%s: LUN %lu Range [0x%8.8llx-0x%8.8llx] - %lu sectors WGN=%d\n", me,
             (unsigned long)element.lun, (unsigned long long)element.lba,
             (unsigned long long)(element.lba + element.length), (unsigned long)element.length, int(element.wgn));
    mLock.LockRelease();

    // The slot's elements lock their ranges and queue their units one at a time. The lock is
    // dropped before the zone reads, so the next element can queue while this one is still
    // reading. The slot itself may be reset or reused from here on, hence the later generation
    // checks.
    slot.slotLock->Lock();
    HLBATReadaheadContext context(element.lun, element.lba, element.length, iot.getID());
    CacheTrackerObject* cto = nullptr;
    // An element past the LUN's end is refused before anything is locked.
    StatusCode rc = IsSetAndRangeValid(element.lun, element.lba, element.length);
    if (rc == StatusCode::Success)
        rc = LockRange(element.lun, element.lba, element.length, cto, iot, 0);
    // Failure of any of the element's zone reads, whoever performs them.
    std::atomic<int32_t> readStatus{StatusCode(StatusCode::Success).value()};
    if (rc == StatusCode::Success) {
        // The count starts at 0 and each finished unit gives once, so this thread must take as
        // many times as it has units.
        SEM_ID done = semCCreate(SEM_Q_PRIORITY, 0);
        lookupLock.LockExclusive();
        // These members tell the lookup which slot, semaphore and status its reads belong to. They
        // are set and cleared under lookupLock, so no other lookup under that lock can pick up
        // this element's values.
        mQueuedReadSlot = &slot;
        mQueuedReadSem = done;
        mQueuedReadStatus = &readStatus;
        // Units are popped under the same lock, so the growth in size is what this lookup queued.
        // Going from 2 to 5 means three units and three takes, although this thread may also
        // perform the two queued earlier.
        const size_t q0 = slot.workQueue.size();
        const StatusCode lookup = LookupRangeQueued(*cto, iot);
        const size_t q1 = slot.workQueue.size();
        const uint32_t lastSequence = q1 != q0 ? slot.workQueue.back().sequence : 0;
        mQueuedReadSlot = nullptr;
        mQueuedReadSem = nullptr;
        mQueuedReadStatus = nullptr;
        lookupLock.LockRelease();
        // A failed lookup goes into readStatus and not into rc. The range is locked by now and
        // units may already be queued, so the waiting and the unlocking below still have to
        // happen.
        if (lookup != StatusCode::Success)
            readStatus.store(lookup.value());
        slot.slotLock->LockRelease();
        if (q1 != q0) {
            performQueuedReads(*this, slot, lastSequence);
            // An empty queue is not enough, since another thread may have popped one of these
            // units and still be reading it. Only after the last take may the semaphore be deleted
            // and the range be unlocked.
            for (size_t i = q0; i < q1; ++i)
                semTake(done, WAIT_FOREVER);
        }
        semDelete(done);
    } else {
        slot.slotLock->LockRelease();
    }

    // The place is freed before the wait for the element's turn, so an element that only waits for
    // its order does not keep new ones from starting.
    mActiveReadAheads.fetch_sub(1);

    mLock.LockExclusive();
    if (rc == StatusCode::Success) {
        const bool failed = readStatus.load() != StatusCode(StatusCode::Success).value();
        if (failed) {
            // Data that did not arrive must reach no host: the window loses
            // its continuity, and the range's cached data goes below.
            if (slot.wgn == element.wgn) {
                RA_TRACE(HLBATraceVRBLReadClear, "ReadAheadRange()-%s: clear WindowSlot due to read failure WGN=%d\n", me,
                         int(slot.wgn));
                ResetWindow(slot, nullptr);
            }
        } else {
            addToWindow(*this, slot, element, *cto, me);
        }
        // Waiters check the generation and their turn again after waking, so the give is right
        // whether the window grew or was reset.
        if (slot.orderWaiters > 0)
            semGive(slot.orderSem);
        if (slot.dataWaiters > 0)
            semGive(slot.dataSem);
        mLock.LockRelease();
        // The bad data is cleared while the range is still locked; unlocking first would let
        // another request find it in the cache.
        if (failed)
            ClearCTO(*cto);
        UnlockRange(*cto);
    } else {
        // The range was not locked, so there is nothing to unlock. operationFinished does not move
        // either: if operation 3 is refused, operation 4 finds it at 2, runs out of waits and
        // resets the window.
        mLock.LockRelease();
        if (rc != StatusCode::CACHE_InvalidRange)
            RA_TRACE(HLBATraceError, "Readahead LockAndLookupRange error: status = %s\n", rc.Dump().c_str());
    }
    RA_TRACE(HLBATraceVRBLRead, "ReadAheadRange()-%s: DONE sectorsRead=%d [0x%8.8llx- 0x%8.8llx] WGN=%d\n", me,
             int(element.length), (unsigned long long)element.lba, (unsigned long long)(element.lba + element.length),
             int(element.wgn));
    return element.length;
}

namespace {

// Called with the tracker lock held; gives it up only to wait for the turn.
void addToWindow(HostLbaTracker& cache, CacheAccessInfo& slot, _readahead_element& element, CacheTrackerObject& cto,
                 const char* me)
{
    // Threads may finish their reads in any order, but the window must stay one unbroken run of
    // LBAs. With operationFinished at 2, element 4 waits until element 3 has been added and has
    // raised it to 3.
    for (uint32_t waits = 0;; ++waits) {
        // Tested anew in each round, before the operation number, because numbering restarts with
        // each generation and a number from an old one could match by chance.
        if (slot.wgn != element.wgn) {
            RA_TRACE(HLBATraceVRBLRead, "ReadAheadRange()-%s: WARNING genNum mismatch raWGN=%d WGN=%d\n", me,
                     int(element.wgn), int(slot.wgn));
            return;
        }
        if (element.operation == slot.operationFinished + 1)
            break;
        // The predecessor may never come, so the wait is bounded. The reset also gives the slot a
        // new generation, which keeps a late predecessor from joining.
        if (waits == HostLbaTracker::kOrderWaits) {
            RA_TRACE(HLBATraceVRBLReadClear,
                     "ReadAheadRange()-%s: clear WindowSlot due to mismatch OpNum (my=%d,slot=%d) WGN=%d\n", me,
                     int(element.operation), int(slot.operationFinished), int(slot.wgn));
            cache.ResetWindow(slot, &cache.mStats.outOfOrder);
            return;
        }
        // Raised before the lock is released, so the thread that finishes next sees that a give is
        // needed.
        ++slot.orderWaiters;
        cache.mLock.LockRelease();
        semTake(slot.orderSem, 1);
        cache.mLock.LockExclusive();
        --slot.orderWaiters;
    }

    // The first element of a generation creates the window, and the slot owns it until
    // ResetWindow() deletes it.
    if (slot.completeWindow == nullptr) {
        slot.completeWindow = new DataWindow(cto.mWindow);
        slot.windowStart = element.lba;
        if (Trace::IsEnabled() && HLBATraceVRBLRead.IsTracing())
            HLBATraceVRBLRead << "ReadAheadRange()-" << me << ": create completeWindow, WGN=" << slot.wgn << std::endl;
    } else {
        slot.completeWindow->add(cto.mWindow);
        if (Trace::IsEnabled() && HLBATraceVRBLRead.IsTracing())
            HLBATraceVRBLRead << "ReadAheadRange()-" << me << ": add to completeWindow, WGN=" << slot.wgn << std::endl;
    }
    slot.windowEnd = element.lba + element.length;
    ++slot.operationFinished;

    // Both limits are tested after the append, so a reset here discards the new element's data
    // together with the rest of the window.
    if (slot.completeWindow->GetNumPanes() > HostLbaTracker::kMaxWindowPanes) {
        RA_TRACE(HLBATraceVRBLReadClear, "ReadAheadRange()-%s: clear WindowSlot due to TooManyPanes WGN=%d\n", me,
                 int(slot.wgn));
        cache.ResetWindow(slot, &cache.mStats.fragmentedWindows);
    } else if (slot.completeWindow->GetLength() > HostLbaTracker::kMaxWindowSectors * 512) {
        // The length and the report come before the reset, which deletes the window and zeroes the
        // values printed. The index is the slot's current place in the usage order, not a fixed
        // number.
        const uint32_t bytes = slot.completeWindow->GetLength();
        int index = 0;
        for (CacheAccessInfo& s : cache.mSlots) {
            if (&s == &slot)
                break;
            ++index;
        }
        coutTrace << "Window too big (" << bytes / 1024 << " KB, max=" << 8192 << " KB"
                  << ") - discarding LUN " << slot.lun << ", slot " << index << " WGN=" << slot.wgn << std::endl
                  << " Range " << HexPrint(slot.rangeStart, 3) << "-" << HexPrint(slot.rangeEnd, 3) << std::endl
                  << " lookup to " << HexPrint(slot.readAheadEnd, 3) << std::endl
                  << " Number of accesses " << slot.accesses << std::endl
                  << " Multiplier " << slot.multiplier << std::endl
                  << " ReadQ=" << TopEnd::GetInstance()->readQueueLength() << std::endl
                  << " Window Range " << HexPrint(slot.windowStart, 3) << "-" << HexPrint(slot.windowEnd, 3)
                  << std::endl
                  << " Window Generation Number " << slot.wgn << std::endl
                  << " Window Operation Number Started " << slot.operationStarted << ", Finished " << slot.operationFinished
                  << std::endl
                  << " Window length " << HexPrint(bytes, 2) << std::endl
                  << std::endl;
        RA_TRACE(HLBATraceVRBLReadClear, "ReadAheadRange()-%s: clear WindowSlot due to WindowTooBig WGN=%d\n", me,
                 int(slot.wgn));
        cache.ResetWindow(slot, &cache.mStats.windowTooLarge);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Invalidation

StatusCode HostLbaTracker::CheckAndInvalidateReadAheadWindow(uint32_t lun, uint64_t lba, uint32_t length)
{
    // For a length of 0 this value is only traced; the method returns before comparing with it.
    const uint64_t last = lba + length - 1;
    RA_TRACE(HLBATraceVRBMRead, "CheckAndInvalidateReadAhead Range [0x%8.8llx- 0x%8.8llx]\n", (unsigned long long)lba,
             (unsigned long long)last);
    if (length == 0)
        return StatusCode::Success;
    LockObject::ExclusiveLockInstance hold(&mLock);
    // The scan goes on after a match, as several streams of one LUN can hold the same sectors.
    for (CacheAccessInfo& s : mSlots) {
        CacheAccessInfo* slot = &s;
        if (slot->lun != lun || slot->windowEnd <= slot->windowStart)
            continue;
        // A window of [2048,2304) is hit by a write of 8 sectors at 2300 but not by one at 2304. A
        // partial overlap drops the whole window, since it could not stay one unbroken run without
        // the written part.
        if (slot->windowStart > last || slot->windowEnd <= lba)
            continue;
        RA_TRACE(HLBATraceVRBLReadClear, "CheckAndInvalidateReadAheadWindow(): clear WindowSlot  WGN=%d\n",
                 int(slot->wgn));
        ResetWindow(*slot, &mStats.writeInvalidates);
    }
    return StatusCode::Success;
}

void HostLbaTracker::InvalidateReadAheadWindows()
{
    mReadAheadInvalidations.fetch_add(1);
    LockObject::ExclusiveLockInstance hold(&mLock);
    // Slots without a window are reset too, so elements still being read for them cannot bring in
    // data from before the invalidation.
    for (CacheAccessInfo& s : mSlots) {
        CacheAccessInfo* slot = &s;
        RA_TRACE(HLBATraceVRBLReadClear, "InvalidateReadAheadWindow(): clear WindowSlot  WGN=%d\n", int(slot->wgn));
        // The argument is worked out before the call deletes the window, so only slots that really
        // held one are counted.
        ResetWindow(*slot, slot->completeWindow != nullptr ? &mStats.writeInvalidates : nullptr);
    }
}

// ---------------------------------------------------------------------------
// Statistics

namespace {

// The caller holds the tracker lock. The total is summed here, so a new reason must be added to
// the sum as well as to the lines. Resets after failed reads pass no reason and do not show up.
void reasonLines(std::ostream& out, const ReadAheadStats& s)
{
    out << "New Windows Started Total "
        << (s.newStreams + s.readJumps + s.outOfOrder + s.writeInvalidates + s.fragmentedWindows +
            s.windowTooLarge)
        << std::endl
        << "Due to new streams " << s.newStreams << std::endl
        << "Due to read jumps " << s.readJumps << std::endl
        << "Due to out of order read aheads " << s.outOfOrder << std::endl
        << "Due to write invalidates " << s.writeInvalidates << std::endl
        << "Due to fragmented windows " << s.fragmentedWindows << std::endl
        << "Due to window getting too large " << s.windowTooLarge << std::endl
        << std::endl;
}

}  // namespace

void HostLbaTracker::DumpReadAheadWindowStats(std::ostream& out)
{
    out << "READAHEAD STREAM SLOTS" << std::endl
        << std::endl
        << "Number of readahead slots " << kStreamSlots << " Readahead threshold " << kReadAheadThreshold
        << " Min readahead sectors " << kMinReadAhead << std::endl
        << " Max readahead sectors " << kMaxReadAhead << std::endl
        << " Readahead low watermark " << kReadAheadLowWatermark << " sectors"
        << " Threads actively doing readahead: " << mActiveReadAheads.load() << std::endl
        << std::endl
        << "HOST READ AHEAD WINDOW STATS" << std::endl
        << std::endl;
    LockObject::ExclusiveLockInstance hold(&mLock);
    reasonLines(out, mStats);
    out << "Wait for Readahead " << mStats.waitForReadahead << " Cropped front of window "
        << mStats.croppedFront << std::endl
        << std::endl;
    // Slot 0 is the most recently used stream, so the same stream can appear under another number
    // in the next dump.
    uint32_t i = 0;
    for (CacheAccessInfo& s : mSlots) {
        CacheAccessInfo* slot = &s;
        out << "Slot " << i++ << " lun " << slot->lun << std::endl
            << " Range " << HexPrint(slot->rangeStart, 3) << "-" << HexPrint(slot->rangeEnd, 3) << std::endl
            << " lookup to " << HexPrint(slot->readAheadEnd, 3) << std::endl
            << " Number of accesses " << slot->accesses << std::endl
            << " Multiplier " << slot->multiplier << std::endl
            << " Window Range " << HexPrint(slot->windowStart, 3) << "-" << HexPrint(slot->windowEnd, 3)
            << std::endl
            << " Window Generation Number (WGN)" << slot->wgn << std::endl
            << " Window Operation Number Started " << slot->operationStarted << ", Finished " << slot->operationFinished
            << std::endl
            << " Window length "
            << HexPrint(slot->completeWindow != nullptr ? slot->completeWindow->GetLength() : 0, 2) << std::endl
            << std::endl;
    }
    out << std::endl;
}

void HostLbaTracker::ClearReadAheadWindowStats(std::ostream& out)
{
    // One hold of the lock covers both printing and clearing, so no event falls between the two
    // and gets lost.
    LockObject::ExclusiveLockInstance hold(&mLock);
    ReadAheadStats& s = mStats;
    out << "HOST READ AHEAD WINDOW STATS: Before Clear" << std::endl << std::endl;
    reasonLines(out, s);
    // With 10 waits and 3 failures this prints 7. A wait counts as failed only if the rescan still
    // finds a matching window that ends too early.
    out << "Wait for Readahead " << s.waitForReadahead << "(worked= " << (s.waitForReadahead - s.waitFailed) << ")"
        << std::endl
        << "Cropped front of window " << s.croppedFront << std::endl
        << std::endl;
    // Only the counters go back to zero; the slots and their windows stay as they are.
    s = ReadAheadStats();
}
