#pragma once

// The host LBA cache: host data of every LUN held in memory, one cache set per
// LUN, one element per 512-byte sector. Read misses come to the map for their
// CAT entries and read the zones; a locked range is written back through the
// CAT manager's write-back, which gives its clusters places in the map and
// writes the zones. Its blocks lie in the shared region "/readbuffer"; five
// read-ahead stream slots with their windows are members too and share the
// tracker lock.

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <ostream>

#include "buffers/CacheRangeTracker.h"
#include "buffers/DataWindow.h"
#include "cat/MapHostCache.h"
#include "host/HostRequest.h"
#include "include/StatusCode.h"
#include "sim/platform.h"
#include "util/DiagnosticHandler.h"
#include "util/IOTracker.h"
#include "util/LockObject.h"
#include "util/ReentrantLockObject.h"
#include "util/Trace.h"

class CacheTrackerObject;
class CATManager;
class DataStore;
class MemoryPool;
struct WJTAG;

// One read-ahead element handed from the top end to a read dispatcher; a
// length of 0 after CalculateRequiredReadahead means no read-ahead is due.
struct _readahead_element
{
    uint32_t lun = 0;
    uint64_t lba = 0;
    uint32_t length = 0;       // sectors
    uint32_t operation = 0;    // the element's place in its window
    uint32_t wgn = 0;          // the window it is read for
};

// One queued zone read of a read-ahead element: made by the queued read miss,
// performed in queue order by whichever thread of the slot gets there first.
struct ReadAheadWorkUnit
{
    uint32_t zone = 0;
    uint32_t zoneOffset = 0;     // bytes, of the run's first cluster
    DataStore* store = nullptr;  // receives the data
    uint32_t storeOffset = 0;    // bytes
    uint32_t clusters = 0;
    uint32_t sequence = 0;
    SEM_ID done = nullptr;       // given once the read is done
    // The element's status word: the thread that performs the unit stores
    // its failure there, so the element knows its data is not to be used.
    std::atomic<int32_t>* status = nullptr;

    // Incremented before each use: the first unit gets 1.
    static std::atomic<uint32_t> worklistCounter;
};

// One read-ahead stream slot.
struct CacheAccessInfo
{
    CacheAccessInfo();
    ~CacheAccessInfo();
    CacheAccessInfo(const CacheAccessInfo&) = delete;
    CacheAccessInfo& operator=(const CacheAccessInfo&) = delete;

    uint32_t lun = 0;
    uint64_t rangeStart = 0;    // the stream's last host read
    uint64_t rangeEnd = 0;      // exclusive
    uint32_t accesses = 0;
    uint64_t readAheadEnd = 0;  // "lookup to", exclusive
    uint32_t multiplier = 0;
    ReentrantLockObject* slotLock;  // "eReadaheadLock", level 17
    uint64_t windowStart = 0;   // 0: no usable window
    uint64_t windowEnd = 0;     // exclusive
    uint32_t wgn = 0;
    uint32_t operationStarted = 0;
    uint32_t operationFinished = 0;
    DataWindow* completeWindow = nullptr;
    SEM_ID orderSem;            // elements waiting for their turn
    SEM_ID dataSem;             // host reads waiting for read-ahead data
    uint32_t orderWaiters = 0;
    uint32_t dataWaiters = 0;
    std::deque<ReadAheadWorkUnit> workQueue;  // changed under lookupLock

    // Window generation numbers: a reset takes the next one, the first is 1.
    static std::atomic<uint32_t> windowGenNumId;
};

// Why windows were dropped, and how host reads met them. Under the tracker lock.
struct ReadAheadStats
{
    uint32_t newStreams = 0;
    uint32_t readJumps = 0;
    uint32_t outOfOrder = 0;
    uint32_t writeInvalidates = 0;
    uint32_t fragmentedWindows = 0;
    uint32_t windowTooLarge = 0;
    uint32_t waitForReadahead = 0;
    uint32_t waitFailed = 0;
    uint32_t croppedFront = 0;
};

class HostLbaTracker : public MapHostCache
{
public:
    static constexpr uint32_t kBlockSize = 32768;
    static constexpr uint32_t kRegionBlocks = 2016;
    // The region holds the pool's blocks and eight more: the format buffer
    // lies in its top 256 KiB.
    static constexpr uint32_t kRegionMinBytes = kBlockSize * kRegionBlocks + kBlockSize * 8;
    static constexpr uint32_t kFormatBufferBytes = 262144;
    static constexpr uint32_t kSectorsPerCluster = 8;
    static constexpr uint32_t kClusterBytes = 4096;

    // Read-ahead's constants.
    static constexpr uint32_t kStreamSlots = 5;
    static constexpr uint32_t kReadAheadThreshold = 2;
    static constexpr uint64_t kReadAheadMinLba = 64;
    static constexpr uint32_t kMinReadAhead = 128;
    static constexpr uint32_t kMaxReadAhead = 4096;
    static constexpr uint32_t kReadAheadLowWatermark = 8192;
    static constexpr uint32_t kMaxWindowSectors = 16384;
    static constexpr uint32_t kRunningLow = 128;
    static constexpr uint32_t kMaxElementsInProgress = 5;
    static constexpr uint32_t kMaxWindowPanes = 80;
    static constexpr uint32_t kOrderWaits = 9;

    // The array's cache: its pool is the shared region "/readbuffer", which
    // the platform made; a missing or short region is fatal.
    HostLbaTracker();
    // A cache over a private pool of `blocks` blocks, with a format buffer of
    // its own; for tests and tools.
    explicit HostLbaTracker(uint32_t blocks);
    ~HostLbaTracker() override;

    // --- cache hooks ----------------------------------------------------------
    void ClearStats() override {}
    void StatsShow(std::ostream& /*out*/, bool /*brief*/) override {}
    std::ostream& Dump(std::ostream& out, bool verbose) override;
    // Sets are LUNs below the lookup table's count; a range may reach the
    // LUN's maximum LBA plus 128, rounded up to a whole cluster.
    StatusCode IsSetAndRangeValid(uint32_t set, uint64_t base, uint32_t length) override;
    // The read miss: widened to whole clusters, CAT entries read under
    // lCATMLock, then runs of contiguous clusters read from the zones with
    // the lock released (queued: handed to the queued-read slot as work
    // units); clusters that map nothing read as zeros.
    StatusCode ReadRangeNotPresent(uint32_t set, CacheRangeObject& cro, IOTracker& iot, bool queued) override;
    // A single locked range written in place (holes get clusters), by the
    // CAT manager's write-back.
    StatusCode WriteBackRange(uint32_t set, uint64_t base, uint32_t length, CacheTrackerObject& cto,
                              IOTracker& iot) override;
    uint32_t GetElementSize() override { return 512; }
    uint32_t GetBlockSize() override { return kBlockSize; }
    const char* CacheName() override { return "HLBAT"; }
    uint32_t CacheLockLevel() override { return 20; }

    // --- post-write sets ------------------------------------------------------
    // Locks every entry's range widened to multiples of 2^granularityBits
    // sectors, all or none: on a busy range the locks taken so far go, the
    // range is waited for and the set starts again; any other failure ends
    // the call with no entry locked.
    StatusCode LockRangeMultiple(PostWriteElem& pwe, uint32_t granularityBits);
    // count sectors of the LUN into buffer, through the cache.
    StatusCode ReadThroughCache(void* buffer, uint32_t set, uint64_t start, uint32_t count, IOTracker& iot);

    // --- read-ahead -----------------------------------------------------------
    // Top end, every host read: decides the stream and fills element when
    // read-ahead is due.
    StatusCode CalculateRequiredReadahead(uint32_t lun, uint64_t lba, uint32_t length, _readahead_element& element);
    // Top end, first step of a host read: out holds length x 512 bytes when
    // the read was found in a window, nothing otherwise.
    StatusCode FindAvailableReadahead(DataWindow& out, uint32_t lun, uint64_t lba, uint32_t length);
    // Read dispatcher: performs an element; its length, or 0 when its slot
    // no longer exists.
    uint32_t ReadAheadRange(_readahead_element& element, IOTracker& iot) override;
    // Write journal, every host write: drops the LUN's overlapping windows.
    StatusCode CheckAndInvalidateReadAheadWindow(uint32_t lun, uint64_t lba, uint32_t length);
    // Drops every window (a transport went down, the console).
    void InvalidateReadAheadWindows();
    void DumpReadAheadWindowStats(std::ostream& out);
    void ClearReadAheadWindowStats(std::ostream& out);
    // Resets a slot's window under the tracker lock; `reason` is the counter
    // the discard is counted under (null: not counted).
    void ResetWindow(CacheAccessInfo& slot, uint32_t* reason);
    // Calls of InvalidateReadAheadWindows, whether or not a window existed.
    uint32_t readAheadInvalidations() const { return mReadAheadInvalidations.load(); }

    // --- the cache's members --------------------------------------------------
    CATManager* mCATManager;
    std::list<CacheAccessInfo> mSlots;              // most recently used first; under the tracker lock
    std::atomic<uint32_t> mActiveReadAheads{0};     // elements handed out, not yet finished
    CacheAccessInfo* mQueuedReadSlot = nullptr;     // under lookupLock
    SEM_ID mQueuedReadSem = nullptr;                // under lookupLock
    std::atomic<int32_t>* mQueuedReadStatus = nullptr;  // under lookupLock
    LockObject lookupLock;                          // "lookupLock", level 18
    SD_ID mReadBufferId = nullptr;
    uint8_t* mFormatBufferAddress = nullptr;
    // The formatter's copy buffer: one block of 256 KiB.
    MemoryPool* FormatMemPool = nullptr;
    ReadAheadStats mStats;
    std::atomic<uint32_t> mReadAheadInvalidations{0};

private:
    void InitReadAhead();
    uint8_t* mOwnFormatBuffer = nullptr;  // the private-pool form's
};

// A running read-ahead element, for the diagnostics dump.
class HLBATReadaheadContext : public DiagnosticContext
{
public:
    HLBATReadaheadContext(uint32_t lun, uint64_t lba, uint32_t length, uint64_t transId);
    ~HLBATReadaheadContext() override { EndContext(); }
    void DisplayContext(std::ostream& out) override;

private:
    uint32_t mLun;
    uint64_t mLba;
    uint32_t mLength;
    uint64_t mTransId;
};

// "HLBATracker": the cache the system manager holds, if any.
void HLBATrackerDiags(std::ostream& out);
extern DiagnosticHandler HLBATrackerDiagnosticsHandler;

// Traces of the host LBA cache, group "hlbatracker".
extern Trace HLBATraceVRBHEntry;
extern Trace HLBATraceVRBHExit;
extern Trace HLBATraceVRBHRead;
extern Trace HLBATraceVRBMRead;       // write invalidation of windows
extern Trace HLBATraceVRBLRead;       // read-ahead decisions
extern Trace HLBATraceVRBLReadClear;  // windows discarded
extern Trace HLBATraceVRBHWrite;
extern Trace HLBATraceVRBMWrite;
extern Trace HLBATraceVRBLWrite;
extern Trace HLBATraceVRBMZeros;      // clusters returned as zeros
extern Trace HLBATraceVRBHLow;        // read-ahead running low
extern Trace HLBATraceError;
