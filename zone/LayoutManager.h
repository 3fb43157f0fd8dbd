#ifndef OVU_ZONE_LAYOUTMANAGER_H
#define OVU_ZONE_LAYOUTMANAGER_H

// The layout manager: all background work on the pack's layout. The repair
// thread "tLMRepair" serves the four requests through mqLM (and a quiet repair
// check after ten minutes without one); the copy thread "tRLThread0" copies
// zone sections for relayouts and patches through mqLMCopy. Every request sets
// the restart flag, which the long operations poll between units of work.
//
// The code is spread over several files: the threads and requests
// (LayoutManager.cpp), the console words (LayoutManagerConsole.cpp), the
// section copy and the write-path hooks (LayoutManagerCopy.cpp), the zone
// relayout (LayoutManagerRelayout.cpp) and the resync of a returning disk
// (LayoutManagerResync.cpp); the rebuild passes and disk arrival and
// departure (LayoutManagerRebuild.cpp), the relayout and rebalance policies
// (LayoutManagerPolicy.cpp), the zone patch (LayoutManagerZonePatch.cpp) and
// the region patch (LayoutManagerPatch.cpp).

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

#include "include/StatusCode.h"
#include "sim/platform.h"
#include "util/DiagnosticHandler.h"
#include "util/LockObject.h"
#include "util/ReentrantLockObject.h"
#include "zone/ZoneTable.h"

class DataWindow;
class IOTracker;
struct FreeRegions;
class JobControlBlock;

// One request on mqLM, 40 bytes of native words. The sender fills only the
// fields of its type.
struct LMRequestMessage
{
    enum Type : uint32_t
    {
        LogicalDiskAdded = 0,
        LogicalDiskRemoved = 1,
        BackgroundRepair = 2,
        BackgroundPatch = 3,
        StopThread = 0x53544F50,  // Shutdown's wake-up; the thread then ends
    };
    uint32_t type;
    uint16_t logicalDisk;  // types 0 and 1
    uint16_t reserved0;
    uint32_t zone;         // type 3
    uint32_t zoneOffset;   // type 3: byte offset of the failed access
    uint32_t dataCopy;     // type 3: 0 data, 1 first, 2 second redundancy
    uint8_t reserved1[20];
};
static_assert(sizeof(LMRequestMessage) == 40);

// One section to copy, on mqLMCopy.
struct LMCopyMessage
{
    static constexpr uint32_t CopySection = 4;
    // Shutdown's wake-up: the copy loop ends on it when stopRequested().
    static constexpr uint32_t StopThread = 0x53544F50;
    uint32_t type;
    uint32_t reserved0;
    uint32_t srcZone;
    uint32_t zoneOffset;
    uint32_t reserved1;
    uint32_t destZone;
    uint32_t length;
    uint32_t slot;           // the section's entry in the copy result table
    uint8_t retryBySector;
    uint8_t reserved2[3];
    uint32_t priority;
};
static_assert(sizeof(LMCopyMessage) == 40);

// What a copy thread works on; writers read the section bounds without a lock.
struct LMCopyThreadRecord
{
    LMCopyThreadRecord() : lLMRepairLock("lLMRepairLock", 29) {}
    std::atomic<JobControlBlock*> job{nullptr};
    // The chunk being copied (the current repair section), [start, end).
    std::atomic<uint32_t> start{0};
    std::atomic<uint32_t> end{0};
    // Held exclusively around each chunk; a host write to the chunk waits on it.
    LockObject lLMRepairLock;
};

struct LMCopyResult
{
    StatusCode status = StatusCode::LastStatusCode;
    uint32_t thread = 0;  // the copy thread that ran the section
};

class LayoutManager
{
public:
    static constexpr uint32_t NoZoneUnderRelayout = 1;  // ZoneOne: no zone's writes are intercepted
    static constexpr uint32_t NoPatchedOffset = 0xFFFFFFFF;
    static constexpr unsigned CopyThreads = 1;
    static constexpr unsigned MaxCopySections = 72;  // mqLMCopy's depth and the result table's size
    static constexpr unsigned RequestQueueDepth = 16;
    static constexpr unsigned RequestQueueMessageMax = 320;
    static constexpr int ThreadPriority = 120;
    static constexpr unsigned MaxPriorityOverride = 4;  // "lmPriority" takes 0 (automatic) to this

    static LayoutManager* GetInstance();
    virtual ~LayoutManager();

    LayoutManager(const LayoutManager&) = delete;
    LayoutManager& operator=(const LayoutManager&) = delete;

    // ---- threads and requests (LayoutManager.cpp) ----
    // Once at start-up, after the zone manager: both queues, both threads and
    // the completion semaphore. InitFailed when a queue or a thread was not made.
    StatusCode Initialize();
    StatusCode CreateLMThread();
    StatusCode CreateLMCopyThreads();
    // Ends both threads after their current work and deletes the queues and
    // the semaphore; the process calls it before it ends, tests between runs.
    // Initialize may run again afterwards.
    void Shutdown();

    // The requests. Each sets the restart flag; none is queued while a
    // relayout is in progress or no pack is loaded; a full mqLM drops it.
    void InitiateAddDisk(unsigned short logicalDisk);
    void InitiateRemoveDisk(unsigned short logicalDisk);
    void InitiateBackgroundRepair();
    // The region holding dataCopy of zoneOffset is marked unusable first;
    // when that fails nothing else happens. At most one patch waits in mqLM.
    void InitiateBackgroundPatch(unsigned long zone, unsigned long zoneOffset, unsigned int dataCopy,
                                 IOTracker& tracker);

    static void LayoutManagerThread(void*);
    void LayoutManagerLoop();

    // ======== rebuild: passes, policies, zone and region patch ========
    // One block for the rebuild's members; each line names the file its body
    // lives in and who keeps it.
    //
    // -- disk arrival and departure, rebuild passes (LayoutManagerRebuild.cpp) --
    // Handlers the repair thread dispatches to: announce, Rebuild(false),
    // time it, have the utilisation daemon post the capacity.
    void LogicalDiskAdded(unsigned short& logicalDisk);
    void LogicalDiskRemoved(unsigned short& logicalDisk);
    // Up to ten passes of every scan until one changes nothing; quiet sends
    // the scans' lines to a discarded stream. Sets the running flag for its
    // duration. Always Success.
    StatusCode Rebuild(bool quiet);
    // The degraded-zone scan of one pass, phase by phase (resync, metadata,
    // double-degraded, user data).
    void RebuildDegraded();
    // Red capacity: the test on the daemon's cached counts, and when that
    // says red, again on counts refreshed first (only those conclude red).
    bool CapacityIsRed();
    // The test on counts refreshed first (DUDUpdate(false)), for the
    // degraded-zone checks of the efficiency and disk-full scans.
    bool RefreshedCapacityIsRed();
    // "<n><unit>" with the first non-zero of Days, Hrs, Mins, Secs, ms, us.
    static std::string DurationText(uint64_t microseconds);

    // -- relayout and rebalance policies (LayoutManagerPolicy.cpp, lmpolicy) --
    void RelayoutFlagged(std::ostream& os);
    void RelayoutSelfMirrored();
    // True when it relaid out a zone or stopped for a restart request.
    bool RelayoutEfficiency(std::ostream& os);
    // True when it relaid out a zone or stopped early.
    bool RelayoutDiskFull(std::ostream& os);
    void RebalanceDisks();
    StatusCode CheckZoneForRelayout(unsigned long zone, bool& relayout);
    // The relayout priority from the physical free (F), allocated (A) and
    // potential (P) zone counts; countsRead false when they could not be read.
    static unsigned int RelayoutPriorityRule(bool countsRead, unsigned long physicalFree, unsigned long allocated,
                                             unsigned long potential);
    // The rebalance test on a free array sorted most free first, with the
    // least-free disk's available region count.
    static bool DisksImbalanced(const std::vector<FreeRegions>& sorted, uint64_t leastFreeAvailable);
    // Red: A >= P and A*100/P >= W/100 in unsigned 32-bit, a division by zero
    // giving 0; W in hundredths of a percent.
    static bool RedCapacityTest(uint32_t potential, uint32_t allocated, uint32_t highWatermark);
    // Set when RelayoutFlagged first ends; the flagged scan runs once per process.
    static std::atomic<uint8_t> s_flaggedScanDone;

    // -- zone patch (LayoutManagerZonePatch.cpp, lmpatch) --
    void PatchZone(unsigned long& zone, bool ignoreErrors);

    // -- region patch (LayoutManagerPatch.cpp, lmpatch) --
    StatusCode PatchRegion(unsigned long zone, ZoneTable::ZoneTableEntry& newEntry, unsigned int slot,
                           unsigned long zoneOffset);
    // ======== end of the rebuild block ========

    // ---- zone relayout (LayoutManagerRelayout.cpp) ----
    void RelayoutZone(unsigned long& zone, bool ignoreErrors, unsigned int priority, bool useReserve);
    // Exchanges the types and region slots of the two entries in memory;
    // srcEntry is ZoneOne's, destEntry the live zone's.
    StatusCode SwapZoneEntries(ZoneTable::ZoneTableEntry& srcEntry, ZoneTable::ZoneTableEntry& destEntry);
    // "Relayout of Zone <zone> complete in <duration> (<rate>/s)" for a
    // relayout of `seconds` whole seconds over zoneBytes; rate 0 within a second.
    static std::string RelayoutCompletionText(unsigned long zone, uint64_t seconds, uint64_t zoneBytes);

    // ---- zone resync (LayoutManagerResync.cpp) ----
    void ResyncZone(unsigned long zone, unsigned short oldLD, unsigned short newLD, unsigned long flushTime);

    // ---- section copy and the write-path hooks (LayoutManagerCopy.cpp) ----
    StatusCode CopySectionSet(unsigned long srcZone, unsigned long destZone, unsigned char count,
                              unsigned long* offsets, unsigned long length, bool retryBySector,
                              unsigned int priority);
    StatusCode CopySection(unsigned long srcZone, unsigned long destZone, unsigned long zoneOffset,
                           unsigned long length, unsigned long slot, bool retryBySector, unsigned int priority);
    static void LayoutManagerCopyThread(void*);
    void LayoutManagerCopyLoop();
    // Returns once no chunk in copy of the zone under relayout overlaps the window.
    void AvoidRepairOverlap(unsigned long zone, unsigned long zoneOffset, DataWindow& data);
    // Mirrors the part of a host write below m_patched_offset into ZoneOne.
    StatusCode UpdateRepairData(unsigned long zone, unsigned long zoneOffset, DataWindow& data,
                                IOTracker& tracker);
    StatusCode VerifyRepairData(unsigned long zone, unsigned long zoneOffset, DataWindow& data,
                                IOTracker& tracker);
    // The chunk of a section copy into dest at the priority: a whole number
    // of the destination's stripe-line (super-stripe-line) data units; 0 when
    // the priority leaves no unit.
    static uint32_t CopyChunkSize(const ZoneTable::ZoneTableEntry& dest, unsigned int priority);
    // Retries of a chunk whose destination cache entries stay in use.
    static constexpr unsigned MaxBusyChunkRetries = 100;

    // ---- flags read by others ----
    bool relayoutInProgress() const { return m_relayoutInProgress.load() != 0; }
    void setRelayoutInProgress(bool on) { m_relayoutInProgress.store(on ? 1 : 0); }
    bool patchInProgress() const { return m_patchInProgress.load() != 0; }
    void setPatchInProgress(bool on) { m_patchInProgress.store(on ? 1 : 0); }
    bool running() const { return m_running.load() != 0; }
    void setRunning(bool on) { m_running.store(on ? 1 : 0); }
    bool restartRequested() const { return m_restart.load() != 0; }
    void clearRestart() { m_restart.store(0); }
    uint32_t zoneUnderRelayout() const { return m_zoneUnderRelayout.load(); }
    uint32_t patchedOffset() const { return m_patched_offset.load(); }

    // The console's "lmPriority": 0 automatic.
    static uint32_t priorityOverride() { return s_priorityOverride.load(); }
    static void setPriorityOverride(uint32_t p) { s_priorityOverride.store(p); }

    // ---- observation for tests ----
    struct PatchRequest
    {
        uint32_t zone = 0;
        uint32_t zoneOffset = 0;
        uint32_t dataCopy = 0;
        friend bool operator==(const PatchRequest&, const PatchRequest&) = default;
    };
    // The patches asked for whose region was given up, oldest first (the last
    // MaxPatchLog), and the rebuild requests sent.
    static constexpr size_t MaxPatchLog = 256;
    std::vector<PatchRequest> patchRequests() const;
    uint32_t rebuildRequests() const { return m_rebuildRequests.load(); }
    // Forgets the patches and the rebuild count and clears the flags (tests).
    void reset();
    // The repair thread's quiet time before a periodic check, in seconds.
    void setQuietSeconds(uint32_t s) { m_quietSeconds.store(s); }
    // Handlers run so far by the repair thread (each message or quiet check).
    uint32_t repairRuns() const { return m_repairRuns.load(); }
    // The repair thread waits on an empty queue (true without the thread).
    bool repairIdle() const;
    // Waits (up to about `seconds` of the clock) until repairIdle.
    bool waitRepairIdle(unsigned seconds = 60) const;

    // ---- the object, in the order of its fields ----
    std::atomic<JobControlBlock*> m_repairJob{nullptr};
    // Atomic: requests read them while Shutdown and Initialize replace them.
    std::atomic<MSG_Q_ID> mqLM{nullptr};
    int m_repairTask = 0;                       // 0 when creation failed
    std::atomic<uint8_t> m_relayoutInProgress{0};
    std::atomic<uint8_t> m_patchInProgress{0};
    std::atomic<uint32_t> m_zoneUnderRelayout{NoZoneUnderRelayout};
    // The live entry of the zone under relayout or patch, as it was when the
    // copy began; the copy compares the zone against it before every chunk.
    ZoneTable::ZoneTableEntry m_savedEntry;
    std::atomic<uint8_t> m_patchPending{0};
    std::atomic<uint8_t> m_restart{0};
    // The degraded pass of this rebuild pass stopped for red capacity: a
    // restart for a degraded zone would only come back to the same stop.
    std::atomic<bool> m_degradedStoppedRed{false};
    int m_copyTask = 0;                         // 0 when creation failed
    LMCopyThreadRecord m_copyThreads[CopyThreads];
    LMCopyResult m_copyResults[MaxCopySections];
    std::atomic<SEM_ID> m_copyDone{nullptr};    // counting; given once per finished section
    std::atomic<MSG_Q_ID> mqLMCopy{nullptr};
    std::atomic<uint32_t> m_patched_offset{NoPatchedOffset};
    ReentrantLockObject rLMUpdateLock;
    std::atomic<uint8_t> m_running{0};

    static std::atomic<uint32_t> s_priorityOverride;

    // Shutdown asks the threads to end. The copy loop leaves on a StopThread
    // message seen while this is set, clears m_copyRunning and deletes its job.
    bool stopRequested() const { return m_stop.load(); }
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_copyRunning{false};

private:
    LayoutManager();

    // A 40-byte message to mqLM without waiting; a full queue drops it (false).
    bool post(const LMRequestMessage& message);
    // Sets the restart flag; false (with its line) when a relayout is in
    // progress or no pack is loaded.
    bool mayQueue(bool announceRelayout);

    mutable std::mutex m_logLock;
    std::vector<PatchRequest> m_patches;  // guarded by m_logLock
    std::atomic<uint32_t> m_rebuildRequests{0};
    std::atomic<uint32_t> m_quietSeconds{600};
    std::atomic<uint32_t> m_repairRuns{0};
    std::atomic<bool> m_repairRunning{false};
    std::atomic<bool> m_repairWaiting{false};
};

// "The LayoutManager is currently running"/"idle", the relayout lines and
// "m_patched_offset = ".
std::ostream& operator<<(std::ostream& os, const LayoutManager& lm);

// The "LayoutManager" diagnostic handler's dump.
void LayoutManagerDiags(std::ostream& out);
DiagnosticHandler& LayoutManagerDiagnosticHandler();

// What the diagnostics show of a relayout and of a section copy.
class LMRelayoutZoneContext : public DiagnosticContext
{
public:
    explicit LMRelayoutZoneContext(unsigned long zone);
    ~LMRelayoutZoneContext() override;
    void DisplayContext(std::ostream& out) override;
    unsigned long ZoneNumber;
};

class LMCopySectionContext : public DiagnosticContext
{
public:
    LMCopySectionContext(unsigned long srcZone, unsigned long destZone, unsigned long zoneOffset);
    ~LMCopySectionContext() override;
    void DisplayContext(std::ostream& out) override;
    unsigned long srcZone;
    unsigned long destZone;
    unsigned long ZoneOffset;
};

#endif
