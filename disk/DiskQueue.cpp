/*
 * Queues one drive's requests from many tasks and runs them on a single worker task, the one
 * inside DoRequestLoop. A push links the request into a list under the queue lock, possibly ahead
 * of younger-looking neighbours to save seeks, and wakes the worker if it sleeps. The worker takes
 * one request or a batch of large, disjoint transfers, runs them itself and through helper tasks,
 * turns driver results into statuses, and holds completions back until Publish hands out
 * statistics and signals together. Initialize has to set the slot before the loop starts, and
 * Shutdown has to return before the queue is destroyed.
 */
#include "disk/DiskQueue.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "disk/DiskPowerMgr.h"
#include "disk/targetDrive.h"
#include "pack/ErrorMan.h"
#include "pack/EventLogManager.h"
#include "platform/OSWrappers.h"
#include "include/SystemState.h"
#include "util/Assert.h"
#include "util/ConsoleCommand.h"

// One switch for all queues, read at each push and each batch. Switching it off does not move
// requests already placed ahead of others; it stops further reordering and limits each batch to
// one request.
std::atomic<bool> diskQueueReorder{true};

namespace {

constexpr const char* kSourceName = "DiskQueue";

// Error traces start with our file name and line, then the slot.
#define DQ_ERROR(format, ...)                                                                  \
    tracef(DMTraceErrorFlow, "%s:%d DQ %u" format, kSourceName, __LINE__, unsigned(m_slot), \
           ##__VA_ARGS__)

bool isRead(uint8_t op)
{
    return op == DQ_READ || op == DQ_READ_SGL;
}

bool isWrite(uint8_t op)
{
    return op == DQ_WRITE || op == DQ_WRITE_SGL;
}

// Only transfers are ever reordered; everything else is a barrier.
bool movable(const __DiskQReqStruct* r)
{
    return isRead(r->operation) || isWrite(r->operation);
}

// The larger value comes first because the operands are unsigned: 5 - 8 would wrap to a huge
// distance instead of 3.
uint64_t distance(uint64_t a, uint64_t b)
{
    return a > b ? a - b : b - a;
}

// End of a transfer's range; a zero count still claims its first sector.
uint64_t rangeEnd(const __DiskQReqStruct* r)
{
    const uint64_t n = r->count == 0 ? 1 : r->count;
    // The end is capped instead of wrapping, since a wrapped end would be a small number and
    // overlaps would miss a real clash near the top of the address range.
    return r->LBA > UINT64_MAX - n ? UINT64_MAX : r->LBA + n;
}

// Ranges are half open. LBA 100 with count 8 ends at 108, so a request at 108 does not overlap it,
// while one at 107 with count 0 does, because it is treated as one sector.
bool overlaps(const __DiskQReqStruct* a, const __DiskQReqStruct* b)
{
    return a->LBA < rangeEnd(b) && b->LBA < rangeEnd(a);
}

DriveCommandBlock* sglBlock(void* buffer)
{
    // A null buffer stays null for the driver call instead of becoming the address of a member
    // inside a null object. For the SGL operations the request's buffer has to point to a DiskSGL.
    return buffer ? &static_cast<DiskSGL*>(buffer)->block : nullptr;
}

ConsoleCommand queueReorderCommand("queueReorder",
                                   "[on|off] When enabled, the disks queues are reordered to minimize head seeks",
                                   QueueReorderCommandHandler);

} // namespace

int QueueReorderCommandHandler(int argc, char** argv, std::ostream& out)
{
    if (argc == 1) {
        out << "Disk queue reordering is currently " << (diskQueueReorder ? "ON" : "OFF") << std::endl;
        return 0;
    }
    // The command name counts as the first argument, so more than one parameter ends here without
    // a message or a change.
    if (argc != 2)
        return 0;
    if (std::strcmp(argv[1], "on") == 0)
        diskQueueReorder = true;
    else if (std::strcmp(argv[1], "off") == 0)
        diskQueueReorder = false;
    else {
        out << "Unknown parameters: Usage = queueReorder [on|off]" << std::endl;
        return -1;
    }
    out << "Disk queue reordering is now " << (diskQueueReorder ? "ON" : "OFF") << std::endl;
    return 0;
}

DiskQueue::DiskQueue()
{
    vxworks_mutex_init(&m_queueLock, "DiskQueue");
    // A counting semaphore that starts empty: a give that comes before the worker sleeps is kept,
    // and the next semTake returns at once. A leftover give costs the worker one extra pass
    // through its loop.
    m_workSemaphore = semCCreate(SEM_Q_PRIORITY, 0);
}

// Does not stop the worker. The worker uses both the lock and the semaphore, so Shutdown has to
// have returned before this runs.
DiskQueue::~DiskQueue()
{
    if (m_queueLock)
        vxworks_destroy(&m_queueLock);
    if (m_workSemaphore)
        semDelete(m_workSemaphore);
}

void DiskQueue::Initialize(uint16_t slot)
{
    // Has to be set before DoRequestLoop runs: driver calls, error reports and the helpers' task
    // names all use it.
    m_slot = slot;
}

void DiskQueue::Lock()
{
    vxworks_lock(&m_queueLock);
}

void DiskQueue::Unlock()
{
    vxworks_unlock(&m_queueLock);
}

// Converts a timebase difference to whole microseconds, rounding down: at 100 timebase ticks a
// microsecond, 12345 ticks give 123. An unknown rate or an end before the start gives 0 instead of
// a division by zero or a wrapped value.
uint64_t DiskQueue::MicrosecondsBetween(uint64_t from, uint64_t to)
{
    const uint64_t perUs = timebase_us();
    if (perUs == 0 || to < from)
        return 0;
    return (to - from) / perUs;
}

// Reads the clock once for both figures. FinishRequest and Complete use them afterwards, so they
// must belong to the request that is being completed.
void DiskQueue::CommandDone(const __DiskQReqStruct* r)
{
    m_lastCommandEnd = getTimebase();
    m_lastCommandUs = MicrosecondsBetween(r->startTime, m_lastCommandEnd);
}

// Queues the request and sleeps until it is signalled. Returns 1 once it has finished, with the
// outcome in its status, and 0 if it was never queued. FinishRequest signals only the last part of
// a split request, so a request pushed here has to be a last part or unsplit.
int DiskQueue::PushToQ(uint32_t priority, __DiskQReqStruct* r)
{
    if (!r->ownSemaphore) {
        r->status = StatusCode::InternalError;
        return 0;
    }
    // Signal prefers semaphoreRef to ownSemaphore, so a stale reference would wake somebody else
    // and leave this caller waiting. A sharedSemaphore outranks both and has to be null here.
    r->semaphoreRef = nullptr;
    if (!Enqueue(priority, r))
        return 0;
    semTake(r->ownSemaphore, WAIT_FOREVER);
    return 1;
}

// Returns as soon as the request is linked in. The request and its buffer belong to the queue
// until the signal, so the caller must not reuse or free them before that.
int DiskQueue::PushToQNoWait(uint32_t priority, __DiskQReqStruct* r)
{
    return Enqueue(priority, r) ? 1 : 0;
}

// A refused request gets its status but no signal, so callers have to go by the return value and
// must not wait after false.
bool DiskQueue::Enqueue(uint32_t priority, __DiskQReqStruct* r)
{
    Lock();
    // Tested under the same lock that sets the flag, so no request can slip in after the worker's
    // final drain and be left waiting.
    if (m_shuttingDown) {
        r->status = StatusCode::DiskNotPresent;
        Unlock();
        return false;
    }
    AddToQBottom(r, priority);
    Unlock();
    // The depth was stored before this: either the worker sees it before it
    // sleeps, or it is asleep and this wakes it.
    if (m_workerIdle.load(std::memory_order_seq_cst) && m_workerIdle.exchange(false, std::memory_order_seq_cst))
        semGive(m_workSemaphore);
    return true;
}

// Where the head is expected to be when r starts: the start of the next older request, or of the
// one taken last when r is the oldest. The length of that transfer is not counted.
uint64_t DiskQueue::ReferencePosition(const __DiskQReqStruct* r) const
{
    return r->next ? r->next->LBA : m_currentPosition;
}

// The list runs from m_newest through next to older requests and through previous back to younger
// ones; execution starts at m_oldest. A new request normally becomes the newest, but may move
// towards the old end past transfers it shares no sector with. The caller holds the queue lock.
void DiskQueue::AddToQBottom(__DiskQReqStruct* r, uint32_t priority)
{
    const bool urgent = priority != 0;
    r->next = nullptr;
    r->previous = nullptr;

    auto append = [this, r] {
        r->next = m_newest;
        if (m_newest)
            m_newest->previous = r;
        m_newest = r;
        m_newestTick = r->enqueueTick;
        if (!m_oldest)
            m_oldest = r;
    };

    __DiskQReqStruct* n = m_newest;
    bool passN = false;
    // The overlap test keeps requests to the same sectors in their order of arrival; without it a
    // read could overtake the write whose data it is meant to return.
    if (n && diskQueueReorder.load(std::memory_order_relaxed) && movable(r) && movable(n) && !overlaps(r, n)) {
        const uint64_t p = ReferencePosition(n);
        const uint64_t dN = distance(n->LBA, p);
        const uint64_t dR = distance(r->LBA, p);
        // Unsigned: if the new request carries an earlier tick than the newest one, the age wraps
        // to a huge value, fails the limits below and the request is simply appended.
        const uint64_t age = r->enqueueTick - m_newestTick;
        // An urgent request passes any young enough write, and a read only if it is nearer to the
        // reference position. Others pass only writes, and only when nearer. The age limits keep a
        // waiting request from being overtaken without end.
        if (urgent)
            passN = (isWrite(n->operation) || dR < dN) && age <= UrgentReadAgeLimit;
        else
            passN = isWrite(n->operation) && dR < dN && age <= WriteAgeLimit;
    }

    if (!passN) {
        append();
    } else {
        // Example, not urgent, all writes: LBA 1000 is the oldest, 9000 the newest, the last one
        // taken began at 0. A new write at 1200 is 200 from 1000 against 8000 for the newest, so
        // it passes that one. Against the oldest it is 1200 from 0 versus 1000, so it stops.
        // Execution order becomes 1000, 1200, 9000.
        uint32_t skipped = 1;
        __DiskQReqStruct* c = n;
        __DiskQReqStruct* d;
        for (;;) {
            d = c->next;
            if (!d)
                break;
            if (!movable(d) || overlaps(r, d))
                break;
            const uint64_t age = r->enqueueTick - d->enqueueTick;
            const bool dRead = isRead(d->operation);
            const bool dWrite = isWrite(d->operation);
            if ((!urgent && dRead) || (dWrite && age > WriteAgeLimit) || (urgent && dRead && age > UrgentReadAgeLimit))
                break;
            // An urgent read passes a young write whatever the distance.
            if (!(urgent && dWrite)) {
                const uint64_t q = ReferencePosition(d);
                if (!(distance(d->LBA, q) > distance(r->LBA, q)))
                    break;
            }
            ++skipped;
            c = d;
        }
        // The request goes in between c, the last one passed, and d, the one that stopped it. With
        // no d it becomes the oldest and runs next. m_newest and m_newestTick stay as they are,
        // since at least one younger-placed request remains.
        r->next = d;
        r->previous = c;
        c->next = r;
        if (d)
            d->previous = r;
        else
            m_oldest = r;
        std::lock_guard<std::mutex> hold(m_statsLock);
        m_prioritySkipDistances.AddSample(skipped);
    }

    // Every change of the depth is made under the queue lock, so a separate load and store lose
    // nothing. The store is sequentially consistent because Enqueue and the sleeping worker each
    // write one variable and then read the other's.
    const int32_t depth = m_depth.load(std::memory_order_relaxed) + 1;
    m_depth.store(depth, std::memory_order_seq_cst);
    if (uint32_t(depth) > m_maxDepth.load(std::memory_order_relaxed))
        m_maxDepth.store(uint32_t(depth), std::memory_order_relaxed);
}

// Unlinks the request at the old end, or returns null when the queue is empty. The caller holds
// the queue lock.
__DiskQReqStruct* DiskQueue::TakeOldest()
{
    __DiskQReqStruct* r = m_oldest;
    if (!r)
        return nullptr;
    if (r == m_newest) {
        m_oldest = nullptr;
        m_newest = nullptr;
        m_newestTick = 0;
    } else {
        m_oldest = r->previous;
        m_oldest->next = nullptr;
    }
    r->next = nullptr;
    r->previous = nullptr;
    // Set for barriers too. It is the start of the last request taken and serves placement only;
    // the seek statistics use m_headPosition, the end of the last transfer begun.
    m_currentPosition = r->LBA;
    m_depth.store(m_depth.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    return r;
}

// Reading resets the maximum, so each call covers the time since the call before it.
uint32_t DiskQueue::GetDiskQueueMaxDepth()
{
    return m_maxDepth.exchange(0, std::memory_order_relaxed);
}

// Share of time since the previous call in which the worker was not asleep, as of the last
// Publish: 250000 us busy out of 1000000 us elapsed gives 25. Both sums are cleared, and with
// nothing elapsed the result is 0.
uint32_t DiskQueue::GetDiskBusyPercentage()
{
    std::lock_guard<std::mutex> hold(m_statsLock);
    uint32_t result = 0;
    if (m_elapsedTime != 0)
        result = uint32_t(m_busyTime * 100 / m_elapsedTime);
    m_elapsedTime = 0;
    m_busyTime = 0;
    return result;
}

// Gives exactly one semaphore, the first one set in this order. The request must not be touched
// afterwards, because its owner may already be using it again.
void DiskQueue::Signal(__DiskQReqStruct* r)
{
    if (r->sharedSemaphore)
        semGive(r->sharedSemaphore);
    else if (r->semaphoreRef)
        semGive(*r->semaphoreRef);
    else if (r->ownSemaphore)
        semGive(r->ownSemaphore);
}

// Empties the queue from newest to oldest, failing each waiting request with
// DM_DeviceTimeoutFlush. Requests already taken by the worker are not in the list; RunBatch
// notices the flush through m_flushes and fails the affected members itself.
void DiskQueue::FlushQ()
{
    Lock();
    m_flushes.fetch_add(1, std::memory_order_relaxed);
    __DiskQReqStruct* r = m_newest;
    while (r) {
        // The caller may reuse the request the moment it is signalled.
        __DiskQReqStruct* older = r->next;
        r->next = nullptr;
        r->previous = nullptr;
        r->status = StatusCode::DM_DeviceTimeoutFlush;
        // While a batch is being completed, the flushed requests are chained through next instead
        // of being signalled. RunBatch signals them after its own members.
        if (m_holdFlushSignals) {
            // Signalled once the batch's own members are.
            if (m_flushedTail != nullptr)
                m_flushedTail->next = r;
            else
                m_flushedHead = r;
            m_flushedTail = r;
        } else {
            Signal(r);
        }
        r = older;
    }
    m_oldest = nullptr;
    m_newest = nullptr;
    m_newestTick = 0;
    m_depth.store(0, std::memory_order_relaxed);
    Unlock();
}

// Reports a transfer that succeeded but took suspiciously long, then puts the request among those
// Publish will signal. The caller has to see that Publish runs before m_heldBack is full.
void DiskQueue::FinishRequest(__DiskQReqStruct* r, bool timeCheck, uint64_t us)
{
    if (timeCheck && r->status == StatusCode::Success && r->timeout <= DriverTimeoutSeconds &&
        us >= SlowCommandMicroseconds)
        ErrorPolicy::GetInstance()->blockError(ErrorPolicy::RECOVERED_TIMEOUT, StatusCode::Success, m_slot, r->LBA,
                                               r->count, uint32_t(us / 1000), false);
    // Of a request split into parts only the last is signalled: with partCount 3, indexes 0 and 1
    // end here and index 2 goes on. An unsplit request therefore needs partCount 1 and partIndex
    // 0.
    if (r->partCount != r->partIndex + 1)
        return;
    // The holding time runs from the first completion held; Complete compares it with the limit.
    if (m_heldBackCount == 0)
        m_heldBackSince = m_lastCommandEnd;
    m_heldBack[m_heldBackCount++] = r;
}

// Samples collect in the worker's own array so that the statistics lock is taken once per Publish
// and not once per command. Values too large for 32 bits are capped.
void DiskQueue::RecordSample(uint8_t op, uint64_t seek, uint64_t us)
{
    const int32_t depth = m_depth.load(std::memory_order_relaxed);
    Sample& s = m_samples[m_sampleCount++];
    s.op = op;
    s.seek = seek > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(seek);
    s.depth = depth < 0 ? 0 : uint32_t(depth);
    s.us = us > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(us);
}

// Adds the times and samples to the shared statistics, then signals the held-back requests. The
// statistics lock is released before the first signal, so a woken caller does not run into it.
void DiskQueue::Publish(uint64_t& loopTime, uint64_t& busyStart)
{
    const uint64_t t = getTimebase();
    const uint64_t perUs = timebase_us();
    {
        std::lock_guard<std::mutex> hold(m_statsLock);
        if (perUs != 0) {
            m_elapsedTime += (t - loopTime) / perUs;
            m_busyTime += (t - busyStart) / perUs;
        }
        for (uint32_t i = 0; i < m_sampleCount; ++i) {
            const Sample& s = m_samples[i];
            if (s.op == DQ_FLUSH) {
                m_flushTimings.AddSample(s.us);
                continue;
            }
            m_seekDistances.AddSample(s.seek);
            m_sizeOnAdd.AddSample(s.depth);
            if (s.op == DQ_WRITE_SGL)
                m_writeTimings.AddSample(s.us);
            else if (s.op == DQ_READ_SGL)
                m_readTimings.AddSample(s.us);
        }
    }
    m_sampleCount = 0;
    loopTime = t;
    busyStart = t;
    // In completion order; a caller may reuse its request once signalled.
    for (uint32_t i = 0; i < m_heldBackCount; ++i)
        Signal(m_heldBack[i]);
    m_heldBackCount = 0;
}

// The worker's body; returns only after a stop request. Each pass sleeps if the queue is empty,
// then looks for a stop request, then takes and runs one batch.
void DiskQueue::DoRequestLoop()
{
    uint64_t loopTime = getTimebase();
    uint64_t busyStart = loopTime;
    StartHelpers();
    for (;;) {
        if (m_depth.load(std::memory_order_seq_cst) == 0) {
            // Drained: hand over what finished, then sleep until a push or a
            // stop request gives the work semaphore.
            Publish(loopTime, busyStart);
            if (m_depth.load(std::memory_order_seq_cst) == 0) {
                // The flag goes up before the depth is read again, while a push stores the depth
                // before reading the flag. At least one side sees the other, so a request cannot
                // be queued while the worker sleeps on unaware.
                m_workerIdle.store(true, std::memory_order_seq_cst);
                if (m_depth.load(std::memory_order_seq_cst) == 0)
                    semTake(m_workSemaphore, WAIT_FOREVER);
                m_workerIdle.store(false, std::memory_order_relaxed);
                // Restarts the busy time after the sleep. loopTime keeps its value, so the sleep
                // counts as elapsed but not as busy.
                busyStart = getTimebase();
            }
        }

        if (m_stopRequest.load()) {
            Publish(loopTime, busyStart);
            // The lock is held for the whole drain. What is queued is still executed, one request
            // at a time, while pushers wait and are then refused. A time-out here calls FlushQ,
            // which takes the lock again in the same task, so the lock has to allow that.
            Lock();
            m_shuttingDown = true;
            while (m_depth.load(std::memory_order_relaxed) > 0) {
                __DiskQReqStruct* r = TakeOldest();
                if (!r)
                    break;
                if (Trace::IsEnabled() && coutTrace.IsTracing())
                    coutTrace << "Handling request during shutdown" << std::endl;
                HandleRequest(r);
                FinishRequest(r, false, m_lastCommandUs);
                Publish(loopTime, busyStart);
            }
            Unlock();
            OVU_ASSERT_OP(m_depth.load(), ==, 0);
            StopHelpers();
            // Has to be the last access to the queue: Shutdown waits for this and its caller may
            // then destroy the object.
            m_stopRequest.store(false);
            return;
        }

        if (m_depth.load(std::memory_order_relaxed) > 0) {
            __DiskQReqStruct* batch[MaxInFlight];
            Lock();
            // Switched off, the order of arrival is the order of execution.
            const uint32_t room = diskQueueReorder.load() ? std::min(m_helperCount + 1, m_inFlightLimit.load()) : 1;
            const uint32_t n = TakeBatch(batch, room);
            Unlock();
            // The depth was read without the lock, so the queue can have been emptied in the
            // meantime.
            if (n == 0)
                continue;
            // What finished so far is handed over before a command that may
            // take long: it already waited for no more than short ones.
            if (m_heldBackCount != 0 && (!movable(batch[0]) || batch[0]->count >= MinSectorsInFlight))
                Publish(loopTime, busyStart);
            if (n == 1) {
                HandleRequest(batch[0]);
                Complete(batch[0], loopTime, busyStart);
            } else {
                RunBatch(batch, n, loopTime, busyStart);
            }
        }
    }
}

// Uses m_lastCommandUs and m_lastCommandEnd, so it has to follow the handling of its own request
// before another one replaces those figures.
void DiskQueue::Complete(__DiskQReqStruct* r, uint64_t& loopTime, uint64_t& busyStart)
{
    // A slow drive gains nothing from holding completions back, and none is
    // held for much longer than a slow command takes. Held back behind the
    // older ones even then: completions go out in the order taken.
    const bool prompt = m_lastCommandUs >= PromptSignalMicroseconds;
    FinishRequest(r, true, m_lastCommandUs);
    if (prompt || HeldBackFull() ||
        (m_heldBackCount != 0 && MicrosecondsBetween(m_heldBackSince, m_lastCommandEnd) >= PromptSignalMicroseconds))
        Publish(loopTime, busyStart);
}

// Takes the oldest request whatever it is, then further ones as long as they may run beside all
// those already taken. It stops at the first that does not fit instead of looking past it, which
// preserves the queue order. The caller holds the queue lock.
uint32_t DiskQueue::TakeBatch(__DiskQReqStruct** batch, uint32_t room)
{
    uint32_t n = 0;
    while (n < room && m_oldest != nullptr) {
        __DiskQReqStruct* next = m_oldest;
        if (n > 0) {
            // Only transfers go together, and none that shares a sector with
            // one before it: those keep the order they were taken in.
            if (!movable(next) || !movable(batch[0]) || next->count < MinSectorsInFlight ||
                batch[0]->count < MinSectorsInFlight)
                break;
            bool clash = false;
            for (uint32_t i = 0; i < n && !clash; ++i)
                clash = overlaps(batch[i], next);
            if (clash)
                break;
        }
        batch[n++] = TakeOldest();
    }
    return n;
}

// A task that runs one transfer at a time for the worker. The worker writes request before giving
// go and reads result and end only after taking done, so these fields need no lock.
struct DiskQueue::Helper
{
    SEM_ID go = nullptr;
    SEM_ID done = nullptr;
    TASK_ID task = 0;
    std::atomic<bool> stop{false};
    const __DiskQReqStruct* request = nullptr;   // handed over through go and done
    int result = 0;
    uint64_t end = 0;
};

// Creates the helpers in order and stops at the first failure. Only complete ones are counted, and
// the count limits the batch size, so with none at all the worker still runs requests one by one.
void DiskQueue::StartHelpers()
{
    m_helpers = new Helper[MaxInFlight - 1];
    m_helperCount = 0;
    for (uint32_t i = 0; i < MaxInFlight - 1; ++i) {
        Helper& h = m_helpers[i];
        h.go = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        h.done = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        if (h.go == nullptr || h.done == nullptr)
            break;
        char name[16];
        std::snprintf(name, sizeof name, "tDiskIO%u%c", unsigned(m_slot), char('a' + i));
        // The task keeps a reference to its array element, so m_helpers must not be freed before
        // the task has given done for the last time.
        h.task = taskSpawnFunction(name, HelperPriority, VX_FP_TASK, HelperStack, [this, &h] {
            for (;;) {
                semTake(h.go, WAIT_FOREVER);
                if (h.stop.load())
                    break;
                h.result = IssueTransfer(h.request);
                h.end = getTimebase();
                semGive(h.done);
            }
            semGive(h.done);
        });
        if (h.task == TASK_ID(ERROR) || h.task == 0)
            break;
        ++m_helperCount;
    }
}

// Ends one helper after another and waits for each before anything is deleted. The second loop
// covers all elements, because a helper whose start failed may still have left semaphores behind.
void DiskQueue::StopHelpers()
{
    if (m_helpers == nullptr)
        return;
    for (uint32_t i = 0; i < m_helperCount; ++i) {
        m_helpers[i].stop.store(true);
        semGive(m_helpers[i].go);
        semTake(m_helpers[i].done, WAIT_FOREVER);
    }
    for (uint32_t i = 0; i < MaxInFlight - 1; ++i) {
        if (m_helpers[i].go != nullptr)
            semDelete(m_helpers[i].go);
        if (m_helpers[i].done != nullptr)
            semDelete(m_helpers[i].done);
    }
    delete[] m_helpers;
    m_helpers = nullptr;
    m_helperCount = 0;
}

// Runs up to n transfers at once but completes them in the order taken. All are begun before any
// is issued, so seek distances follow queue order. TakeBatch's limit guarantees a helper for each
// member after the first.
void DiskQueue::RunBatch(__DiskQReqStruct** batch, uint32_t n, uint64_t& loopTime, uint64_t& busyStart)
{
    Lock();
    m_holdFlushSignals = true;
    Unlock();
    uint64_t seek[MaxInFlight] = {};
    bool issue[MaxInFlight] = {};
    int result[MaxInFlight] = {};
    uint64_t end[MaxInFlight] = {};
    for (uint32_t i = 0; i < n; ++i)
        issue[i] = BeginTransfer(batch[i], seek[i]);
    // The first command is the worker's own; the others go to the helpers.
    uint32_t helper = 0;
    int8_t ranBy[MaxInFlight];
    for (uint32_t i = 1; i < n; ++i) {
        ranBy[i] = -1;
        if (!issue[i])
            continue;
        Helper& h = m_helpers[helper];
        h.request = batch[i];
        ranBy[i] = int8_t(helper++);
        semGive(h.go);
    }
    if (issue[0]) {
        result[0] = IssueTransfer(batch[0]);
        end[0] = getTimebase();
    }
    for (uint32_t i = 1; i < n; ++i)
        if (ranBy[i] >= 0) {
            Helper& h = m_helpers[ranBy[i]];
            semTake(h.done, WAIT_FOREVER);
            result[i] = h.result;
            end[i] = h.end;
        }
    // Example with three members: if the second gets a channel time-out, the first keeps its own
    // result, the second becomes DM_DeviceTimeout and the third DM_DeviceTimeoutFlush, even if its
    // transfer succeeded.
    bool flushed = false;
    bool gone = false;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t flushes = m_flushes.load(std::memory_order_relaxed);
        if (flushed && issue[i]) {
            // A failure that emptied the queue fails the commands that were
            // in flight beside it too, as a drive aborts its queued commands:
            // what they did is not reported as done.
            batch[i]->status = StatusCode::DM_DeviceTimeoutFlush;
            // Result 0 makes EndTransfer leave the status just set alone and only record the
            // figures.
            EndTransfer(batch[i], 0, seek[i], end[i]);
        } else if (issue[i]) {
            // The drive already reported gone: one power cycle is enough,
            // the others failed for the same reason.
            EndTransfer(batch[i], result[i], seek[i], end[i], !gone);
            gone = gone || result[i] == SATA_NOT_PRESENT || result[i] == SATA_CHANNEL_FAILED;
        } else {
            SkipTransfer(batch[i], seek[i]);
        }
        flushed = flushed || m_flushes.load(std::memory_order_relaxed) != flushes;
        Complete(batch[i], loopTime, busyStart);
    }
    Lock();
    m_holdFlushSignals = false;
    __DiskQReqStruct* held = m_flushedHead;
    m_flushedHead = nullptr;
    m_flushedTail = nullptr;
    Unlock();
    if (held == nullptr)
        return;
    // The batch's members first: they are older than what the flush emptied.
    Publish(loopTime, busyStart);
    while (held != nullptr) {
        __DiskQReqStruct* next = held->next;
        held->next = nullptr;
        Signal(held);
        held = next;
    }
}

// Fails a request that waited too long before the drive was even asked. This applies only to short
// time-outs and first attempts, so a retry is still carried out. Whole seconds count: at 60 ticks
// a second, 659 ticks are 10 seconds.
bool DiskQueue::TimedOutInQueue(__DiskQReqStruct* r) const
{
    const uint64_t now = tick64Get();
    const int rate = sysClkRateGet();
    const uint64_t waited = now > r->enqueueTick && rate > 0 ? (now - r->enqueueTick) / uint64_t(rate) : 0;
    if (waited > QueueTimeoutSeconds && r->timeout <= ShortTimeoutSeconds && r->retryCount == 0) {
        if (Trace::IsEnabled() && DMTraceVRBHRead.IsTracing())
            DMTraceVRBHRead << "DQ " << m_slot << "::Request timed out in the queue, wait time = " << waited
                            << " secs" << std::endl;
        r->status = StatusCode::DM_QueueTimeout;
        return true;
    }
    return false;
}

void DiskQueue::SkipTransfer(__DiskQReqStruct* r, uint64_t seek)
{
    // One timed out in the queue left no figures; one without a drive does.
    if (r->status == StatusCode::DM_QueueTimeout) {
        // The batch member before it left its time: this one took none.
        m_lastCommandUs = 0;
        return;
    }
    CommandDone(r);
    RecordSample(r->operation, seek, m_lastCommandUs);
}

// Executes one request from start to finish and leaves its outcome in the status. The caller still
// has to complete it through FinishRequest.
bool DiskQueue::HandleRequest(__DiskQReqStruct* r)
{
    if (movable(r)) {
        uint64_t seek = 0;
        if (!BeginTransfer(r, seek)) {
            SkipTransfer(r, seek);
            return false;
        }
        const int result = IssueTransfer(r);
        return EndTransfer(r, result, seek, getTimebase());
    }
    r->status = StatusCode::Success;
    // Set first so that an early return reports zero time and not the duration of the command
    // before.
    r->startTime = getTimebase();
    m_lastCommandEnd = r->startTime;
    m_lastCommandUs = 0;

    if (TimedOutInQueue(r))
        return false;

    const uint8_t op = r->operation;
    switch (op) {
    case DQ_ABORT:
        r->status = StatusCode::DiskNotPresent;
        return false;
    case DQ_FLUSH: {
        const int result = FlushDriveWriteCache(m_slot, DriverTimeoutSeconds);
        if (result != 0) {
            DQ_ERROR(" DQ::FlushWriteCache Failed \n");
            DiskErrHandler(r, result);
        } else if (r->enqueueTick > m_flushedUpTo.load(std::memory_order_relaxed)) {
            m_flushedUpTo.store(r->enqueueTick, std::memory_order_release);
        }
        CommandDone(r);
        RecordSample(DQ_FLUSH, 0, m_lastCommandUs);
        return result == 0;
    }
    case DQ_SPINUP: {
        const int result = SetDrivePowerMode(m_slot, SATA_OP_IDLE);
        if (result == 0) {
            // The drive counts as started only after sector 0 could be read, so the request's
            // buffer has to hold one sector.
            if (ReadDrive(m_slot, r->buffer, 0, 1, DriverTimeoutSeconds) == 0) {
                CommandDone(r);
                return true;
            }
            DQ_ERROR(" _doSpinUP: Pilot Read Failed \n");
            r->status = StatusCode::DiskError;
        } else {
            if (result != int(SATA_NOT_PRESENT))
                ErrorPolicy::GetInstance()->blockError(ErrorPolicy::DISK_START_FAILURE, StatusCode::DiskError,
                                                       m_slot, 0, 1, 0, false);
            // A drive that did not start must not read as a success.
            r->status = result == int(SATA_NOT_PRESENT) ? StatusCode::DiskNotPresent : StatusCode::DiskError;
        }
        DQ_ERROR(" DQ::SpinupDrive Failed \n");
        return false;
    }
    case DQ_RESET:
        if (ResetDrive(m_slot) != 0) {
            DQ_ERROR(" DQ::ResetDrive Failed \n");
            r->status = StatusCode::DiskError;
            return false;
        }
        CommandDone(r);
        return true;
    default:
        r->status = StatusCode::BadCommand;
        return false;
    }
}

// Everything that comes before the driver call. On false the status is already set, nothing may be
// issued, and SkipTransfer finishes the bookkeeping.
bool DiskQueue::BeginTransfer(__DiskQReqStruct* r, uint64_t& seek)
{
    r->status = StatusCode::Success;
    r->startTime = getTimebase();
    const uint8_t op = r->operation;
    if (TimedOutInQueue(r)) {
        m_lastCommandEnd = r->startTime;
        m_lastCommandUs = 0;
        return false;
    }
    // A request that timed out in the queue returns above, so it neither moves the head position
    // nor counts as a seek.
    seek = distance(r->LBA, m_headPosition);
    m_headPosition = r->LBA + r->count;
    if (CheckDriveValid(m_slot) < 0) {
        // Indexed by the operation code, so the order of the names has to match the numbering of
        // the four transfer codes.
        static const char* const names[] = {"", "WriteDrive", "ReadDrive", "WriteSGLDrive", "ReadSGLDrive"};
        Trace& t = isWrite(op) ? DMTraceVRBHWrite : DMTraceVRBHRead;
        if (Trace::IsEnabled() && t.IsTracing())
            t << "DQ " << m_slot << "::" << names[op] << " DiskNotPresent\n";
        r->status = StatusCode::DiskNotPresent;
        return false;
    }
    return true;
}

// Runs in the worker and in the helpers at the same time, so it only reads the request and the
// slot and changes no queue state. The default case is the SGL read; callers pass transfers only.
int DiskQueue::IssueTransfer(const __DiskQReqStruct* r) const
{
    switch (r->operation) {
    case DQ_WRITE:
        return WriteDrive(m_slot, r->buffer, r->LBA, r->count, r->timeout);
    case DQ_READ:
        return ReadDrive(m_slot, r->buffer, r->LBA, r->count, r->timeout);
    case DQ_WRITE_SGL:
        return WriteSGLDrive(m_slot, sglBlock(r->buffer), r->LBA, r->count, r->timeout);
    default:
        return ReadSGLDrive(m_slot, sglBlock(r->buffer), r->LBA, r->count, r->timeout);
    }
}

// Turns the driver result into a status and records the figures. The end time is handed in because
// a helper may have finished well before the worker gets here. Without handleError a failure
// becomes DiskNotPresent, with no report and no further power cycle.
bool DiskQueue::EndTransfer(__DiskQReqStruct* r, int result, uint64_t seek, uint64_t end, bool handleError)
{
    if (result != 0 && handleError)
        DiskErrHandler(r, result);
    else if (result != 0)
        r->status = StatusCode::DiskNotPresent;
    m_lastCommandEnd = end;
    m_lastCommandUs = MicrosecondsBetween(r->startTime, end);
    RecordSample(r->operation, seek, m_lastCommandUs);
    return result == 0;
}

// Maps a driver result to the request's status and takes the action that goes with it. It runs in
// the worker task, after the transfer and before the request is signalled.
void DiskQueue::DiskErrHandler(__DiskQReqStruct* r, int driverResult)
{
    switch (driverResult) {
    case SATA_MEDIA_ERROR:
        DQ_ERROR(": driver reports MediaError\n");
        r->status = StatusCode::DM_MediaError;
        break;
    case SATA_CHANNEL_FAILED: {
        DQ_ERROR(": driver reports channel_failed\n");
        ErrorPolicy::GetInstance()->blockError(ErrorPolicy::SLOT_POWER_CYCLED, StatusCode::DM_DeviceTimeout, m_slot,
                                               r->LBA, r->count, 0, false);
        char text[100];
        std::snprintf(text, sizeof text,
                      "DQ::DiskErrHandler: SATA driver reports disk %u:  channel_failed, doing power cycle",
                      unsigned(m_slot));
        if (EventLogManager* log = SystemState::GetInstance()->pEventLog)
            log->PostEvent(text);
        // Returns without waiting for the cycle, so the worker is not held up. Unlike after the
        // two time-outs below, the queue is not flushed.
        DiskPowerManager::GetInstance()->SlotPowerCycleAsync(m_slot);
        r->status = StatusCode::DiskNotPresent;
        break;
    }
    case SATA_CHANNEL_RECOVERED:
        r->status = StatusCode::DM_RecoveredChannel;
        break;
    case SATA_CHANNEL_TIMEOUT:
        DQ_ERROR(": driver reports Channel_timeout, Returning DeviceTimeout\n");
        r->status = StatusCode::DM_DeviceTimeout;
        // The waiting requests are failed at once instead of each being sent to a drive that does
        // not answer.
        FlushQ();
        break;
    case SATA_ACCESS_TIMEOUT:
        DQ_ERROR(": driver reports Access_timeout, Returning DeviceTimeout\n");
        r->status = StatusCode::DM_DeviceTimeout;
        FlushQ();
        break;
    case SATA_NOT_PRESENT:
        DQ_ERROR(": Driver returns : Disk Not Present \n");
        r->status = StatusCode::DiskNotPresent;
        break;
    case SATA_ERROR_RECOVERED:
        r->status = StatusCode::DM_RecoveredError;
        break;
    case SATA_ADAPTER_ERROR:
        DQ_ERROR(": Adapter Error returned, Rebooting OVU -1\n");
        reportUnaryAssertion(kSourceName, __LINE__, "DiskErrHandler", "false");
    case SATA_BAD_PARAMETERS:
        DQ_ERROR(": Driver returns : Command Bad Params\n");
        reportUnaryAssertion(kSourceName, __LINE__, "DiskErrHandler", "false");
    case SATA_BAD_LBA:
        // Addresses come from records read off the disks: a disk shorter than
        // its records fails the transfer, it does not stop the array.
        DQ_ERROR(": Driver returns : Command Bad LBA Address\n");
        r->status = StatusCode::DiskError;
        break;
    case SATA_BAD_ALIGNMENT:
        DQ_ERROR(": Driver returns : Command Bad Buffer Alignment\n");
        reportUnaryAssertion(kSourceName, __LINE__, "DiskErrHandler", "false");
    case SATA_BAD_ADDRESS:
        DQ_ERROR(": Driver returns : Command Bad Buffer Address\n");
        reportUnaryAssertion(kSourceName, __LINE__, "DiskErrHandler", "false");
    case SATA_START_FAILURE:
        r->status = StatusCode::DM_DriveStartFailure;
        break;
    default:
        // Result 1 and anything the driver is not known to answer: the command
        // did not do what was asked, whatever the status said before.
        r->status = StatusCode::DiskError;
        break;
    }
}

// Returns when the queue accepts nothing more and holds nothing. Only the first call does the
// work; a second one returns immediately, even while the first still waits.
void DiskQueue::Shutdown()
{
    if (m_shutDown.exchange(true))
        return;
    if (m_workerAttached.load()) {
        m_stopRequest.store(true);
        // Wakes a sleeping worker. If it is busy the give is kept, and it finds the stop request
        // on its next pass. The loop below waits until the worker has drained the queue, ended its
        // helpers and cleared the flag.
        semGive(m_workSemaphore);
        while (m_stopRequest.load())
            taskDelay(0);
    } else {
        // Nobody would ever drain it: refuse what comes and hand back what waits.
        Lock();
        m_shuttingDown = true;
        Unlock();
        FlushQ();
    }
    // The lock and the work semaphore go with the queue itself: a push that
    // raced the shutdown is then refused under them instead of using freed ones.
}

// Prints the histograms, or with clear only empties them and prints nothing. Maximum depth and
// busy time are not affected; their own getters reset those.
void DiskQueue::PerfInfo(std::ostream& out, bool brief, bool clear)
{
    std::lock_guard<std::mutex> hold(m_statsLock);
    if (clear) {
        m_readTimings.Clear();
        m_writeTimings.Clear();
        m_flushTimings.Clear();
        m_seekDistances.Clear();
        m_prioritySkipDistances.Clear();
        m_sizeOnAdd.Clear();
        return;
    }
    out << std::endl;
    out << "DiskQueue ReadDataSG timings:" << std::endl;
    m_readTimings.Dump(out, !brief, 1);
    out << std::endl << "DiskQueue WriteDataSG timings:" << std::endl;
    m_writeTimings.Dump(out, !brief, 1);
    out << std::endl << "DiskQueue FlushCache timings:" << std::endl;
    m_flushTimings.Dump(out, !brief, 1);
    out << std::endl << "DiskQueue seek distances:" << std::endl;
    m_seekDistances.Dump(out, !brief);
    out << std::endl << "DiskQueue priority skip distances:" << std::endl;
    m_prioritySkipDistances.Dump(out, !brief);
    out << std::endl << "DiskQueue size on add:" << std::endl;
    m_sizeOnAdd.Dump(out, !brief);
}
