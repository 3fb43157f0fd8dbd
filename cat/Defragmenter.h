#ifndef OVU_CAT_DEFRAGMENTER_H
#define OVU_CAT_DEFRAGMENTER_H

// The defragmenter: the map's background mover. Host writes are
// redirect-on-write, so a LUN's clusters scatter over many zones and zones stay
// in use for a few live clusters; the thread tDefrag walks every LUN's CAT and
// relocates runs of clusters, either to make host runs contiguous again
// (defragment) or to move clusters out of high zones so that whole zones can be
// given back (compaction). Its scan position, policy and periodic flag survive
// restarts in zone-0 entry 16 "Defrager".
//
// The fields are shared without a lock: each is one byte or one aligned word,
// written whole. tDefrag writes the state, policy, scan position, statistics,
// MaxZone and the compaction target; the console, LUN deletion and the debug
// checks set the pause flag; the console and the calendar's event thread set
// the periodic flag, remaining attempts and forced flag. The cluster manager's
// allocation paths read the policy and the compaction target at any time.

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "include/EndianTypes.h"
#include "include/StatusCode.h"
#include "util/DiagnosticHandler.h"
#include "util/EventManager.h"

class ClusterManager;
class HRManager;
class IOTracker;
class JobControlBlock;
struct ActiveCATEntries;
struct CATEntries;
struct CATEntry;
struct ClusterRun;
struct ClusterRunList;
namespace defrag {
struct BatchChoice;
}

// The "Defrager" record: the first 40 bytes of the first sector of zone-0
// entry 16. Little-endian. The CRC is the standard CRC-32 over `length` bytes
// with the CRC field taken as 0.
struct DefragZ0ITInfo
{
    char signature[8];     // "Defrager", no terminator
    LE32 crc;
    LE32 length;           // 40
    LE32 version;          // 1
    LE32 lun;              // scan LUN
    LE64 hlba;             // current HLBA
    LE32 policy;           // DefragmenterPolicy
    uint8_t periodicDefrag;  // 1 when the periodic flag is set
    uint8_t reserved[3];
};
static_assert(sizeof(DefragZ0ITInfo) == 40, "the defragmenter record is 40 bytes");

// What a scanning run did; cleared when a run starts.
struct DefragRunStats
{
    uint64_t clustersScanned = 0;
    uint64_t clustersMoved = 0;
    uint64_t sourceRunsFound = 0;
    uint64_t destRunsCreated = 0;
    uint32_t timesWorkDelayed = 0;
};

// Summed over the runs since the pack was loaded; cleared at each load.
struct DefragLoadStats
{
    uint64_t clustersScanned = 0;
    uint64_t clustersMoved = 0;
    uint64_t sourceRunsFound = 0;
    uint64_t destRunsCreated = 0;
    uint32_t timesWorkDelayed = 0;
    uint32_t timesStartedToWork = 0;
};

// Registered for one mapped stretch while the scan walks it.
class DefragmenterScanContext : public DiagnosticContext
{
public:
    DefragmenterScanContext(uint32_t maxZone, uint64_t startLba, uint32_t length);
    ~DefragmenterScanContext() override;
    void DisplayContext(std::ostream& out) override;

    uint32_t mMaxZone;
    uint64_t mStartLba;
    uint32_t mLength;  // sectors
};

// Registered for the duration of one relocation.
class DefragmenterRelocContext : public DiagnosticContext
{
public:
    DefragmenterRelocContext(uint32_t startOffset, uint32_t length, uint32_t lun, uint64_t startLba);
    ~DefragmenterRelocContext() override;
    void DisplayContext(std::ostream& out) override;

    uint32_t mStartOffset;  // in the CATEntries
    uint32_t mLength;       // entries
    uint32_t mLun;
    uint64_t mStartLba;
};

enum DefragmenterState : uint32_t
{
    DefragmenterIdle = 0,
    DefragmenterPaused = 1,
    DefragmenterScanning = 2,
    DefragmenterRelocating = 3,
    DefragmenterBackedOff = 4,
};

class Defragmenter
{
public:
    enum DefragmenterPolicy : uint32_t
    {
        PolicyNone = 0,
        PolicyForcedCompaction = 1,
        PolicyDefragment = 2,
        PolicyBestEffortCompaction = 3,
    };
    using Policy = DefragmenterPolicy;

    // ---- constants ----
    static constexpr unsigned long kZone0Entry = 16;
    static constexpr uint32_t defragZ0ITSize = 16384;
    static constexpr uint32_t kRecordVersion = 1;
    static constexpr uint32_t kRecordLength = sizeof(DefragZ0ITInfo);
    static constexpr const char kSignature[9] = "Defrager";
    static constexpr uint32_t kAlarmSource = 0x47415246;  // "FRAG" in memory
    static constexpr uint32_t kMaxAttempts = 4;
    static constexpr uint32_t kJ2PayloadSize = 607104;
    static constexpr uint32_t kDefragMaxClusters = 4112;
    static constexpr uint32_t kBackOffSeconds = 5;
    static constexpr int kThreadPriority = 150;
    static constexpr uint32_t kInitialAllocCalls = 0x1234;
    static constexpr uint32_t kInitialDeallocCalls = 0x4321;
    // The scan's limits (see DefragmenterScan.cpp).
    static constexpr uint32_t kMaxSourceRuns = 20;
    static constexpr uint32_t kFragmentationRun = 256;
    static constexpr uint32_t kStartSearchEntries = 257;
    static constexpr uint32_t kCopyChunkClusters = 512;
    static constexpr uint32_t kIdleBatchesBeforeYield = 11;
    static constexpr uint32_t kActivityToStart = 512;
    static constexpr uint32_t kPolicyReevaluateSeconds = 301;
    static constexpr uint32_t kTruncationsForAnotherPass = 100;
    static constexpr uint32_t kWaitSeconds = 30;
    static constexpr uint32_t kSectorsPerCluster = 8;

    static Defragmenter* GetInstance();

    Defragmenter(const Defragmenter&) = delete;
    Defragmenter& operator=(const Defragmenter&) = delete;

    // ---- policy, state and schedule (Defragmenter.cpp) ----
    // Creates the thread.
    StatusCode Initialize();
    // "tDefrag" at priority 150; InitFailed (task 0) when it cannot be made.
    StatusCode CreateDefragThread();
    // Loads or creates the record, clears the load statistics, registers the
    // calendar handler and arms the alarm unless one is pending.
    StatusCode LoadDiskPack();
    // The record from the scan position, policy and periodic flag, written
    // under iot; a failure is reported, not returned.
    void SaveState(IOTracker& iot);
    // Sets the policy, MaxZone, the compaction target and the job's priority.
    void SelectPolicy();
    static std::ostream& PolicyDecoder(DefragmenterPolicy policy, std::ostream& out);
    // The scan's yield point: backs off 5 s at a time while the array is busy,
    // adding the seconds waited to delaySeconds.
    void DelayScanningCheck(unsigned long& delaySeconds);
    // Sets the pause flag; with background threads, waits until tDefrag is Paused.
    // Must not be called on tDefrag.
    void PauseDefragmenter();
    // Pause, then forget the scan position (in memory only).
    void AbortAndPauseDefragmenter();
    static void alarmEvent(EVENT_TYPE type, void* context, unsigned long datum, void* handlerContext);

    // The pure policy choice, given what SelectPolicy gathers (unsigned 32-bit).
    struct PolicyInputs
    {
        bool canReclaim = false;
        uint32_t minZones = 0;
        uint32_t allocated = 0;
        uint32_t potential = 0;
        uint32_t cmZones = 0;
        DefragmenterPolicy current = PolicyNone;
        bool periodic = false;
    };
    struct PolicyChoice
    {
        DefragmenterPolicy policy = PolicyNone;
        // The compaction target (zones); 0 when not compacting. MaxZone is the
        // cluster manager's (target - 1)th zone in use.
        uint32_t target = 0;
        bool setMaxZone = false;   // MaxZone is recomputed from target
        bool clearMaxZone = false; // MaxZone = 0 (periodic pass)
        bool keepTarget = false;   // the compaction target count keeps its value
    };
    static PolicyChoice ChoosePolicy(const PolicyInputs& in);
    // The seconds from now to the first noon strictly after now.
    static int64_t SecondsToNoon(int64_t now);

    // ---- thread, scan and relocation (DefragmenterScan.cpp, DefragmenterRelocate.cpp) ----
    static void DefragmenterThread(void* arg);
    void DefragmenterLoop();
    StatusCode ScanCATEntries();
    StatusCode RelocateClusterRuns(CATEntries& entries, unsigned long startIndex, unsigned long numberEntries,
                                   unsigned long sourceRuns, unsigned long lun, unsigned long long hlba,
                                   IOTracker& iot);
    void DeallocClusterRuns(ClusterRun* runs, unsigned long count, IOTracker& iot) const;
    StatusCode CountHostRuns(unsigned long long& hostRuns, unsigned long long& clusters,
                             unsigned long long& clusterRuns);
    // Shutdown's handshake: tDefrag leaves its loop at its next check.
    void StopThread();

    // ---- console and reports (DefragmenterConsole.cpp) ----
    void DisplayWorkDone(unsigned long startTime, unsigned long delaySeconds, unsigned long clustersMoved,
                         unsigned long clustersScanned) const;
    // The run report's text, for DisplayWorkDone; elapsed and delay in seconds.
    static std::string WorkDoneText(uint64_t elapsed, uint64_t delaySeconds, uint64_t clustersMoved,
                                    uint64_t clustersScanned);
    std::ostream& Dump(std::ostream& out, bool verbose);
    static void DefragmenterDiags(std::ostream& out);
    static int defragmenterCommandHandler(int argc, char** argv, std::ostream& out);
    // The binary size ("1.50KiB") and duration ("35Secs") formats of the reports.
    static void PrintSize(std::ostream& out, uint64_t bytes);
    static void PrintDuration(std::ostream& out, uint64_t seconds);

    // ---- fields read and set by others ----
    DefragmenterPolicy getPolicy() const { return mPolicy.load(std::memory_order_relaxed); }
    // The compaction target less one (the ordinal for GetNthZoneInUse); 0 = none.
    uint32_t getCompactionTarget() const { return mTargetCompactionZoneCount.load(std::memory_order_relaxed); }
    // Set together: the allocator's tests and the policy choice.
    void setPolicy(DefragmenterPolicy policy, uint32_t compactionTarget)
    {
        mTargetCompactionZoneCount.store(compactionTarget, std::memory_order_relaxed);
        mPolicy.store(policy, std::memory_order_relaxed);
    }
    DefragmenterState getState() const { return mState.load(std::memory_order_relaxed); }
    bool isPauseRequested() const { return mPauseFlag.load(std::memory_order_relaxed); }
    // Resuming is clearing the pause flag.
    void clearPause() { mPauseFlag.store(false, std::memory_order_relaxed); }
    bool isPeriodic() const { return mPeriodicDefrag.load(std::memory_order_relaxed); }
    uint32_t remainingAttempts() const { return mRemainingAttempts.load(std::memory_order_relaxed); }
    bool isForced() const { return mForcedFlag.load(std::memory_order_relaxed); }
    uint32_t scanLun() const { return mScanLun.load(std::memory_order_relaxed); }
    uint64_t currentHLBA() const { return mCurrentHLBA.load(std::memory_order_relaxed); }
    uint32_t maxZone() const { return MaxZone.load(std::memory_order_relaxed); }
    int taskId() const { return mTask; }
    const DefragZ0ITInfo& recordImage() const { return mRecord; }
    const DefragRunStats& runStats() const { return mRunStats; }
    const DefragLoadStats& loadStats() const { return mLoadStats; }

    DiagnosticHandler& diagnosticsHandler();

private:
    Defragmenter();
    ~Defragmenter() = default;

    // The record image stamped with its CRC; the CRC over `length` bytes.
    void fillRecord();
    static uint32_t RecordCRC(const DefragZ0ITInfo& record, uint32_t length);
    StatusCode readRecord(IOTracker& iot);
    // Puts a choice into effect: the job's priority, MaxZone and the target.
    void applyPolicy(const PolicyChoice& choice);

    // ---- a scanning run's pieces (DefragmenterScan.cpp) ----
    struct ScanRun;
    // The stretch at the cursor, batch by batch; false when the run ends in
    // it (paused, the policy gone to None, or a batch failed with rc), its
    // report given.
    bool ScanStretch(const ActiveCATEntries& cursor, ScanRun& run, StatusCode& rc);
    // One batch of n entries at mCurrentHLBA: the entries it moves past and
    // whether it relocated a run. Every outcome leaves through one exit.
    StatusCode ScanBatch(uint32_t lun, uint32_t n, const ScanRun& run, uint32_t& consumed, bool& relocated);
    // The policy's choice of the run worth moving among a batch's entries.
    defrag::BatchChoice ChooseBatchRun(const CATEntry* e, uint32_t n, uint32_t lun, uint64_t hlba,
                                       uint32_t maxRuns);
    // A pass that reached the end: the periodic flag, and the start point
    // reset and saved.
    void FinishScanPass();
    void ReportScanRun(const ScanRun& run) const;
    StatusCode PausedScanRun(const ScanRun& run) const;

    // ---- a relocation's pieces (DefragmenterRelocate.cpp) ----
    // The highest zone the new clusters may come from; false for an unknown policy.
    bool RelocationZoneLimit(DefragmenterPolicy policy, unsigned long& maxZone) const;
    // Whether the new runs leave the data less fragmented than the policy needs.
    bool RelocationWorthIt(DefragmenterPolicy policy, unsigned long sourceRuns, unsigned long destRuns,
                           unsigned long numberEntries) const;
    // The run's data copied to the new clusters; chunks counts the copies.
    StatusCode CopyRunData(CATEntries& entries, uint32_t startIndex, uint32_t n, const ClusterRun* destRuns,
                           unsigned long destCount, uint32_t& chunks, IOTracker& iot);
    // The run's entries named for the new clusters, the old ones gathered in freed.
    void RenameRunEntries(CATEntries& entries, uint32_t startIndex, uint32_t n, ClusterRun* destRuns,
                          unsigned long destCount, uint32_t chunks, ClusterRunList& freed);

    // Fields in the order of the data model.
    ClusterManager* mClusterManager = nullptr;
    HRManager* mHRManager = nullptr;
    int mTask = 0;                                  // tDefrag; 0 when it could not be made
    std::atomic<JobControlBlock*> mJob{nullptr};    // created by the thread itself
    std::atomic<bool> mPauseFlag{false};
    std::atomic<uint32_t> mScanLun{0};
    std::atomic<uint64_t> mCurrentHLBA{0};
    std::atomic<DefragmenterPolicy> mPolicy{PolicyNone};
    std::atomic<bool> mPeriodicDefrag{false};       // periodicDefrag
    std::atomic<uint32_t> mRemainingAttempts{0};
    uint32_t mJ2PayloadSize = 0;
    std::atomic<DefragmenterState> mState{DefragmenterIdle};
    std::atomic<uint32_t> MaxZone{0};
    uint32_t mDefragMaxClusters = 0;
    uint32_t mRecordZone = 0;                       // zone word of entry 16
    uint32_t mRecordOffset = 0;                     // its start offset
    DefragZ0ITInfo mRecord{};
    std::atomic<uint32_t> mLastAllocCalls{0};
    std::atomic<uint32_t> mLastDeallocCalls{0};
    std::atomic<uint32_t> mLastHostRequests{0};
    std::atomic<bool> mForcedFlag{false};
    std::atomic<uint32_t> mTruncatedRelocations{0};
    std::atomic<uint32_t> mTargetCompactionZoneCount{0};
    DefragRunStats mRunStats;
    DefragLoadStats mLoadStats;

    // Thread hand-off with shutdown.
    std::atomic<bool> mStopRequested{false};
    std::atomic<bool> mThreadRunning{false};
    bool mAlarmHandlerAdded = false;

    friend class DefragmenterTestAccess;
    friend class DefragScanTestAccess;
};

// Holds the defragmenter paused for a scope that reads or frees clusters
// while nothing may move them; its pause flag is put back as it was.
class DefragmenterPauseHold
{
public:
    DefragmenterPauseHold() : m_wasPaused(Defragmenter::GetInstance()->isPauseRequested())
    {
        Defragmenter::GetInstance()->PauseDefragmenter();
    }
    ~DefragmenterPauseHold()
    {
        if (!m_wasPaused)
            Defragmenter::GetInstance()->clearPause();
    }
    DefragmenterPauseHold(const DefragmenterPauseHold&) = delete;
    DefragmenterPauseHold& operator=(const DefragmenterPauseHold&) = delete;

private:
    bool m_wasPaused;
};

#endif
