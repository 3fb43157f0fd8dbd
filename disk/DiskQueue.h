#ifndef OVU_DISK_DISKQUEUE_H
#define OVU_DISK_DISKQUEUE_H

// The request queue of one disk slot. Callers on any task place requests; the
// slot's request thread (tDiskQ0 to tDiskQ4) runs DoRequestLoop, takes them one
// at a time, issues each through the drive command interface and wakes the
// caller. Transfers may be moved ahead of waiting ones to shorten the head's
// travel, within age limits so that nothing starves; the console's
// "queueReorder off" keeps strict arrival order.
//
// Two things never move: a flush, spin-up, reset or abort is a barrier that
// nothing passes and that passes nothing, and a transfer never passes one whose
// sectors overlap its own. Without these a write queued after a flush could
// reach the disk before it, and a read could overtake the write it must see.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <ostream>

#include "include/StatusCode.h"
#include "sim/platform.h"
#include "util/Statistics.h"
#include "util/Trace.h"

// Queue operation codes. 1 and 3 are the writes, 2 and 4 the reads.
enum DiskQueueOperation : uint8_t
{
    DQ_WRITE = 1,        // flat buffer; obsolete, fails at once
    DQ_READ = 2,         // flat buffer
    DQ_WRITE_SGL = 3,    // DiskSGL
    DQ_READ_SGL = 4,     // DiskSGL
    DQ_ABORT = 5,
    DQ_FLUSH = 6,
    DQ_SPINUP = 7,       // reads one sector at LBA 0 into buffer
    DQ_RESET = 8,
};

// One request, allocated and owned by the caller. Hands off while queued: the
// worker writes its status, links and times until it is signalled.
struct __DiskQReqStruct
{
    __DiskQReqStruct* next;        // older neighbour while queued
    __DiskQReqStruct* previous;    // newer neighbour while queued
    uint8_t operation;             // DiskQueueOperation
    StatusCode status;
    uint64_t LBA;
    uint32_t count;                // 512-byte sectors
    void* buffer;                  // flat buffer (1, 2, 7) or DiskSGL* (3, 4)
    uint16_t partIndex;
    uint16_t partCount;            // signalled when partCount == partIndex + 1
    uint64_t enqueueTick;          // tick64Get() when queued
    uint64_t startTime;            // getTimebase() when the command was issued
    uint16_t retryCount;
    uint32_t timeout;              // seconds handed to the driver with a transfer
    SEM_ID sharedSemaphore;        // signalled on completion when set
    SEM_ID ownSemaphore;           // otherwise; PushToQ needs it
    SEM_ID* semaphoreRef;          // otherwise, when set (PushToQ clears it)
};

// The disk layer's trace streams.
extern Trace DMTraceErrorFlow;
extern Trace DMTraceVRBHRead;
extern Trace DMTraceVRBHWrite;

// The reordering switch of every queue ("queueReorder"); on at start.
extern std::atomic<bool> diskQueueReorder;

int QueueReorderCommandHandler(int argc, char** argv, std::ostream& out);

class DiskQueue
{
public:
    // Drive commands of one slot in flight at once: the worker's and its
    // helpers'. The image serves them together as a drive's command queue
    // would; each batch is finished, in order, before the next is taken.
    static constexpr uint32_t MaxInFlight = 4;
    // Only transfers this long go beside others: handing a shorter one to a
    // helper costs more than its copy on an image in memory takes.
    static constexpr uint32_t MinSectorsInFlight = 256;
    // Age limits, in ticks, beyond which a request may no longer be passed.
    static constexpr uint64_t WriteAgeLimit = 5;
    static constexpr uint64_t UrgentReadAgeLimit = 2;
    // Requests that waited longer than this with a short time-out are not run.
    static constexpr uint64_t QueueTimeoutSeconds = 4;
    static constexpr uint32_t ShortTimeoutSeconds = 5;
    static constexpr uint32_t DriverTimeoutSeconds = 20;
    // A successful command this slow is reported as a recovered time-out.
    static constexpr uint64_t SlowCommandMicroseconds = 20000000;

    DiskQueue();
    ~DiskQueue();
    DiskQueue(const DiskQueue&) = delete;
    DiskQueue& operator=(const DiskQueue&) = delete;

    void Initialize(uint16_t slot);

    // Priority 1 for reads that a caller waits for, 0 for everything else (any
    // nonzero value counts as 1). Returns 1 once the request was executed and
    // signalled; 0 at once with status InternalError when it has no own
    // semaphore, DiskNotPresent when the queue is shutting down. The request's
    // shared semaphore must not be set: the wait is on the own one.
    int PushToQ(uint32_t priority, __DiskQReqStruct* r);
    // Returns 1 once queued; completion through the request's semaphores. 0
    // with status DiskNotPresent when the queue is shutting down (the request
    // is then never signalled).
    int PushToQNoWait(uint32_t priority, __DiskQReqStruct* r);

    // When the latest flush that succeeded was queued (tick64Get); 0 before
    // any. Writes stamped earlier are on the medium.
    uint64_t FlushedUpTo() const { return m_flushedUpTo.load(std::memory_order_acquire); }

    // Advisory readings, taken without the queue lock.
    int32_t GetDiskQueueDepth() const { return m_depth.load(std::memory_order_relaxed); }
    // The largest depth since the last call; restarts at 0.
    uint32_t GetDiskQueueMaxDepth();
    // Percentage of the worker's time spent executing since the last call.
    uint32_t GetDiskBusyPercentage();

    // Completes every queued request with DM_DeviceTimeoutFlush, unexecuted.
    void FlushQ();
    // Has the worker run what is queued and stop; requests pushed afterwards
    // are refused until the queue is deleted. When no worker was attached, it
    // refuses new requests, completes the queued ones unexecuted
    // (DM_DeviceTimeoutFlush) and returns at once.
    void Shutdown();
    // For an owner that starts the worker later: until AttachWorker, Shutdown
    // has no worker to wait for. A new queue counts as attached.
    void DetachWorker() { m_workerAttached.store(false); }
    // At most n drive commands in flight at once (1 to MaxInFlight): with 1
    // the drive sees the commands one by one in the order they are taken.
    void SetCommandsInFlight(uint32_t n) { m_inFlightLimit.store(n < 1 ? 1 : n > MaxInFlight ? MaxInFlight : n); }
    void AttachWorker() { m_workerAttached.store(true); }
    // The worker loop; returns after a Shutdown.
    void DoRequestLoop();

    void PerfInfo(std::ostream& out, bool brief, bool clear);

    // Maps a nonzero driver result to the request's status and acts on the
    // severe ones (channel failure, time-outs, controller faults).
    void DiskErrHandler(__DiskQReqStruct* r, int driverResult);

private:
    bool Enqueue(uint32_t priority, __DiskQReqStruct* r);
    void AddToQBottom(__DiskQReqStruct* r, uint32_t priority);   // queue lock held
    __DiskQReqStruct* TakeOldest();                                // queue lock held
    uint64_t ReferencePosition(const __DiskQReqStruct* r) const;   // queue lock held
    bool HandleRequest(__DiskQReqStruct* r);
    // The parts of a transfer's execution: Begin does the checks and the
    // figures and tells whether the drive command is to be sent; Issue sends
    // it (on any thread); End maps its result.
    bool BeginTransfer(__DiskQReqStruct* r, uint64_t& seek);
    int IssueTransfer(const __DiskQReqStruct* r) const;
    // Without handleError a failure is the drive already reported gone.
    bool EndTransfer(__DiskQReqStruct* r, int result, uint64_t seek, uint64_t end, bool handleError = true);
    // Waited too long to be worth sending: status DM_QueueTimeout.
    bool TimedOutInQueue(__DiskQReqStruct* r) const;
    // The figures of a transfer Begin did not send.
    void SkipTransfer(__DiskQReqStruct* r, uint64_t seek);
    // Takes the oldest request and, while it and the ones after it are
    // transfers of disjoint sectors of at least MinSectorsInFlight, up to
    // MaxInFlight of them; how many.
    uint32_t TakeBatch(__DiskQReqStruct** batch, uint32_t room);   // queue lock held
    // Executes a batch of transfers, their drive commands in flight together
    // on the worker and its helpers, and finishes them in the order taken.
    void RunBatch(__DiskQReqStruct** batch, uint32_t n, uint64_t& loopTime, uint64_t& busyStart);
    // Finishes one executed request and hands over what is due.
    void Complete(__DiskQReqStruct* r, uint64_t& loopTime, uint64_t& busyStart);
    // `us`: how long the command took. Holds the completion back for the
    // next Publish.
    void FinishRequest(__DiskQReqStruct* r, bool timeCheck, uint64_t us);
    static void Signal(__DiskQReqStruct* r);
    // Worker only: hands the figures gathered since the last call to the
    // statistics, then signals the completions held back.
    void Publish(uint64_t& loopTime, uint64_t& busyStart);
    void RecordSample(uint8_t op, uint64_t seek, uint64_t us);
    bool HeldBackFull() const { return m_heldBackCount == MaxHeldBack || m_sampleCount == MaxHeldBack; }
    void Lock();
    void Unlock();
    static uint64_t MicrosecondsBetween(uint64_t from, uint64_t to);
    // Notes when r's command ended and how long it took.
    void CommandDone(const __DiskQReqStruct* r);

    // Recursive: the drain holds it while a request's time-out flushes the queue.
    SEM_ID m_queueLock = nullptr;
    std::atomic<bool> m_stopRequest{false};
    std::atomic<bool> m_workerAttached{true};
    std::atomic<bool> m_shutDown{false};
    bool m_shuttingDown = false;                  // queue lock
    // While a batch runs, what a flush empties waits for its members.
    bool m_holdFlushSignals = false;              // queue lock
    __DiskQReqStruct* m_flushedHead = nullptr;    // queue lock
    __DiskQReqStruct* m_flushedTail = nullptr;    // queue lock
    SEM_ID m_workSemaphore = nullptr;
    __DiskQReqStruct* m_oldest = nullptr;         // queue lock
    uint64_t m_currentPosition = 0;               // queue lock
    __DiskQReqStruct* m_newest = nullptr;         // queue lock
    uint64_t m_newestTick = 0;                    // queue lock
    std::atomic<int32_t> m_depth{0};              // written under the queue lock
    // Set while the worker sleeps or is about to; a pusher that clears it
    // wakes the worker, so a batch costs one wake-up rather than one each.
    std::atomic<bool> m_workerIdle{false};
    std::atomic<uint32_t> m_maxDepth{0};          // written under the queue lock
    uint16_t m_slot = 0;
    std::atomic<uint64_t> m_flushedUpTo{0};       // written by the worker

    // Statistics lock, taken after the queue lock when both are held. The
    // worker writes the figures, except the skip distances (pushers).
    mutable std::mutex m_statsLock;
    PerfAccumulator m_readTimings;
    PerfAccumulator m_writeTimings;
    PerfAccumulator m_flushTimings;
    DataAccumulator m_seekDistances;
    LinearAccumulator m_prioritySkipDistances{1};
    LinearAccumulator m_sizeOnAdd{1};
    uint64_t m_headPosition = 0;                  // worker only

    // Worker only. While more requests wait, finished ones are held back and
    // signalled together, and the figures of a drain go in with one hold of
    // the statistics lock; both are handed over before the worker sleeps, when
    // the buffers fill, after a command that took long, once the oldest has
    // waited about as long, and before a long transfer or a barrier is sent,
    // so a short request's caller does not wait for a long one taken after
    // it; one held back before a short command that turns out slow still does.
    static constexpr uint32_t MaxHeldBack = 32;
    static constexpr int HelperPriority = 102;    // the request thread's
    static constexpr size_t HelperStack = 64 * 1024;
    struct Helper;
    Helper* m_helpers = nullptr;                  // worker only, while the loop runs
    uint32_t m_helperCount = 0;
    std::atomic<uint32_t> m_inFlightLimit{MaxInFlight};
    std::atomic<uint32_t> m_flushes{0};           // FlushQ calls, for a batch to see one
    void StartHelpers();
    void StopHelpers();
    static constexpr uint64_t PromptSignalMicroseconds = 1000;
    struct Sample
    {
        uint8_t op;
        uint32_t seek;
        uint32_t depth;
        uint32_t us;
    };
    __DiskQReqStruct* m_heldBack[MaxHeldBack] = {};
    uint32_t m_heldBackCount = 0;
    Sample m_samples[MaxHeldBack] = {};
    uint32_t m_sampleCount = 0;
    uint64_t m_lastCommandUs = 0;                 // set by HandleRequest
    uint64_t m_lastCommandEnd = 0;                // timebase; set by HandleRequest
    uint64_t m_heldBackSince = 0;                 // timebase: end of the oldest held back
    uint64_t m_elapsedTime = 0;                   // statistics lock
    uint64_t m_busyTime = 0;                      // statistics lock
};

#endif
