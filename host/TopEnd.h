#ifndef OVU_HOST_TOPEND_H
#define OVU_HOST_TOPEND_H

// The top end of the host path: the one thread ("tHRHThread") that takes every
// host read and write off the request manager's queue in arrival order, hands
// writes to the write journal and reads to the read dispatchers, and answers
// what it can at once. It also holds the three flags that put host writes into
// synchronous (one-at-a-time) mode, the per-LUN flags that tell a cache
// synchronisation whether a write came since the last one, the byte counters
// and the one-hour throughput history.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <unordered_map>
#include <vector>

#include "host/HostLbaTracker.h"
#include "include/StatusCode.h"
#include "sim/platform.h"

struct ClientRequest;
class BitmapBlockUpdatesMonitor;
class HRManager;
class WriteJournal;

class TopEnd
{
public:
    // LUNs with a synced flag; the transport carries no more.
    static constexpr uint32_t SyncedLuns = 16;
    // From this many queued reads on, reads are neither answered early nor
    // served from read-ahead windows.
    static constexpr uint32_t EarlyAnswerQueueLimit = 100;
    static constexpr uint32_t HistorySlots = 120;
    static constexpr int ThreadPriority = 115;
    static constexpr size_t ThreadStack = 65536;

    static TopEnd* GetInstance();

    TopEnd(const TopEnd&) = delete;
    TopEnd& operator=(const TopEnd&) = delete;

    // ---- start-up and pack load ----
    // Caches its peers, makes "lTopEnd" and the read semaphore, starts
    // "tHRHThread"; InitFailed when the thread cannot be made. Once only.
    StatusCode Initialize();
    // The thread takes requests from now on; caches the host LBA cache. Success.
    StatusCode LoadDiskPack();
    // ---- end of start-up and pack load ----

    // ---- write modes ----
    bool isThrottled() const { return mThrottled.load(std::memory_order_relaxed); }
    // The cluster manager, together with its throttle ticks.
    void setThrottled(bool throttled) { mThrottled.store(throttled, std::memory_order_relaxed); }
    // Synchronous while any of the three flags is set, or while the power
    // path holds the writes to their disk writes; asynchronous otherwise.
    bool isOneAtATime() const
    {
        return mAutomaticOneAtATime.load(std::memory_order_relaxed) ||
               mForcedOneAtATime.load(std::memory_order_relaxed) || isThrottled() ||
               mPowerOneAtATime.load(std::memory_order_seq_cst);
    }
    bool isAsynchronous() const { return !isOneAtATime(); }
    // The utilisation daemon's slow mode; demo mode keeps the flag from being set.
    void setOneAtATime();
    void clearOneAtATime() { mAutomaticOneAtATime.store(false, std::memory_order_relaxed); }
    // The console's "oneatatime on|off".
    void setForcedOneAtATime(bool forced) { mForcedOneAtATime.store(forced, std::memory_order_relaxed); }
    bool isForcedOneAtATime() const { return mForcedOneAtATime.load(std::memory_order_relaxed); }
    bool isAutomaticOneAtATime() const { return mAutomaticOneAtATime.load(std::memory_order_relaxed); }
    bool isDemoMode() const { return mDemoMode; }
    // A standby from its J1 drain until resume: the battery of the safe
    // copies may go off, so no write is answered before its disk write.
    void setPowerOneAtATime(bool on) { mPowerOneAtATime.store(on, std::memory_order_seq_cst); }

    // Raised by the write dispatchers for synchronous sets written while a
    // throttle delay was set, and for those of them delayed by it.
    std::atomic<uint32_t> mOneAtATimeWriteCount{0};
    std::atomic<uint32_t> mThrottledWriteCount{0};
    // ---- end of write modes ----

    // ---- the request thread ----
    // "tHRHThread": HostRequestHandlerLoop on the singleton.
    static int HostRequestHandlerThread(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                                        _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t);
    [[noreturn]] void HostRequestHandlerLoop();
    // One taken request, as the loop handles it: fresh transaction id, the
    // allocation monitor, then the read path or the write journal, and the
    // answers due now.
    void HandleRequest(ClientRequest& request);
    // Serves a read from a read-ahead window or the host LBA cache when it can
    // (answering it at once) and queues it for the read dispatchers.
    StatusCode ProcessHostRead(ClientRequest& request, uint32_t id);
    // ---- end of the request thread ----

    // ---- end of a write ----
    // A write's J1 tag was released: the late answer when the host was not
    // answered yet, then the release. Requests the request manager does not
    // own (replay, tests) are only recorded.
    void ReleaseRequest(ClientRequest& request);
    struct Released
    {
        ClientRequest* request;
        StatusCode status;
    };
    std::vector<Released> releasedRequests();
    void clearReleasedRequests();
    // ---- end of end of a write ----

    // ---- the read queue (read dispatchers) ----
    // The oldest queued read with its read-ahead element and id; request null
    // and id 0 when none is queued.
    void PopFromReadQueue(ClientRequest** request, _readahead_element& element, uint32_t* id);
    uint32_t readQueueLength() const { return mReadQueueLength.load(std::memory_order_relaxed); }
    // Given once per queued read; the read dispatchers take it.
    SEM_ID readSemaphore() const { return mReadSem; }
    // ---- end of the read queue ----

    // ---- cache synchronisation (transport receive paths) ----
    // A host write for lun arrived (either path): its next cache
    // synchronisation drains the J1. A LUN without a flag is ignored.
    void HostWriteReceived(uint32_t lun);
    bool isSynced(uint32_t lun) const;
    // The cache synchronisation of lun, called with transportLock held (null:
    // no lock). When a write came since the last one: traces the flush, marks
    // the LUN synced first (a write arriving during the drain clears it again),
    // gives the lock up across J1Tag::WaitForJ1Empty(SyncCache) and takes it
    // again; the result is the flush status, and a failed flush leaves the LUN
    // unsynced. Otherwise traces the skip; Success. InternalError for a LUN
    // without a flag.
    StatusCode SyncCache(uint32_t lun, SEM_ID transportLock);
    // ---- end of cache synchronisation ----

    // ---- throughput ----
    uint64_t bytesRead() const { return mBytesRead.load(std::memory_order_relaxed); }
    uint64_t bytesWritten() const { return mBytesWritten.load(std::memory_order_relaxed); }
    // One sample of each ring; the utilisation daemon calls it every 30 seconds or more.
    void RecordThroughputHistory();
    void DumpThroughputHistory(std::ostream& os);
    // ---- end of throughput ----

private:
    friend struct TopEndTestAccess;

    TopEnd();
    ~TopEnd();

    struct ReadNode
    {
        ReadNode* prev;  // queued before this one
        ReadNode* next;  // queued after this one
        uint32_t id;
        ClientRequest* request;
        _readahead_element element;
    };

    void pushRead(ClientRequest& request, uint32_t id, const _readahead_element& element);
    void answer(ClientRequest& request);

    // A read or write over host blocks of more than one alignment adjustment
    // lies in pieces internally: it is served piece by piece, each at its own
    // internal LBA, and answered once. False when it has one adjustment.
    struct PieceGroup;
    bool ServeInPieces(ClientRequest& request, BitmapBlockUpdatesMonitor* monitor);
    void readInPieces(ClientRequest& request);
    void writeInPieces(ClientRequest& request, BitmapBlockUpdatesMonitor* monitor);
    // True when the request was a piece: its group counts it done.
    bool releasePiece(ClientRequest& request);
    void pieceDone(ClientRequest* piece, PieceGroup* group);

    std::atomic<uint32_t> mRequestCounter{0};
    std::atomic<uint32_t> mReadQueueLength{0};
    TASK_ID mThread = 0;
    BitmapBlockUpdatesMonitor* mMonitor = nullptr;
    HRManager* mHRManager = nullptr;
    WriteJournal* mWriteJournal = nullptr;
    SEM_ID lTopEnd = nullptr;  // over the read queue and its length
    ReadNode* mReadHead = nullptr;  // newest
    ReadNode* mReadTail = nullptr;  // oldest
    SEM_ID mReadSem = nullptr;
    std::atomic<bool> mPackLoaded{false};
    HostLbaTracker* mHostLbaCache = nullptr;
    bool mDemoMode = false;
    // The array starts synchronous.
    std::atomic<bool> mAutomaticOneAtATime{true};
    std::atomic<bool> mForcedOneAtATime{false};
    // Written by the cluster manager, read by the write paths.
    std::atomic<bool> mThrottled{false};
    std::atomic<bool> mPowerOneAtATime{false};
    std::atomic<uint64_t> mBytesRead{0};
    std::atomic<uint64_t> mBytesWritten{0};

    // Written by the utilisation daemon only, read by the console.
    uint32_t mLastSampleTick = 0;
    uint64_t mBytesReadAtLastSample = 0;
    uint64_t mBytesWrittenAtLastSample = 0;
    uint32_t mHistoryIndex = 0;
    uint8_t mReadHistory[HistorySlots] = {};
    uint8_t mWriteHistory[HistorySlots] = {};

    // 1 while no host write arrived since the LUN's last cache synchronisation;
    // both receive threads write them.
    std::atomic<uint8_t> mSynced[SyncedLuns];

    std::mutex mReleasedLock;
    std::vector<Released> mReleased;

    // The write pieces in the journal, and the group of each.
    std::mutex mPiecesLock;
    std::unordered_map<const ClientRequest*, PieceGroup*> mPieces;
    std::atomic<uint32_t> mPiecesOutstanding{0};
};

#endif
