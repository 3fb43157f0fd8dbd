// The defragmenter's thread and its scanning runs: the wait between runs, the
// walk over every mapped stretch of the CAT in batches, the choice of the run
// worth moving in each batch, and the count of host runs for the console.
//
// A batch holds its host LBAs locked in the host LBA cache from before its
// entries are read until they are written back and the disks flushed, so the
// host waits for a relocation and never has a write moved under it.

#include <algorithm>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

#include "buffers/CacheRangeTracker.h"
#include "cat/CATManager.h"
#include "cat/ClusterManager.h"
#include "cat/Defragmenter.h"
#include "cat/DefragmenterBatch.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "disk/DiskManager.h"
#include "host/HRManager.h"
#include "cat/MapHostCache.h"
#include "pack/EventLogManager.h"
#include "platform/OSWrappers.h"
#include "sim/platform.h"
#include "include/SystemState.h"
#include "system/scheduler/Sched.h"
#include "util/IOTracker.h"
#include "util/Statistics.h"
#include "util/Trace.h"

namespace {

// Runs a loop that waits out a quiet period, picks a policy and, when there is enough reason,
// makes one pass over the mapped host range. Control goes from DefragmenterLoop to ScanCATEntries,
// then ScanStretch for each stretch and ScanBatch for each batch, where one run of entries may be
// relocated. mScanLun and mCurrentHLBA carry the position between runs, so a paused compaction run
// goes on where it stopped. CountHostRuns walks the same stretches in the same locked batches but
// only counts.
constexpr const char* kSourceName = "DefragmenterScan.cpp";
constexpr uint32_t kSectorsPerCluster = Defragmenter::kSectorsPerCluster;
constexpr uint32_t kIdleBatchesBeforeYield = Defragmenter::kIdleBatchesBeforeYield;
constexpr uint64_t kNoEnd = ~0ULL;

#define SCAN_ERROR DefragTraceErrorFlow << kSourceName << ":" << __LINE__ << " "

CATLookupTable& lookupTable() { return CATManager::GetInstance()->getCATLookupTable(); }
CacheRangeTracker* hostCache() { return CATManager::GetInstance()->getHostCache(); }

// The next mapped stretch after the cursor, under its own read-only transaction.
bool nextStretch(ActiveCATEntries& cursor)
{
    // The cursor is both input and output: the search goes on from the stretch it holds and leaves
    // the next one in it, so callers pass the same object again.
    IOTracker ro(IOTracker::READ_ONLY);
    const bool found = lookupTable().FindCATEntryRuns(cursor, kNoEnd, ro);
    ro.commitIfDirty();
    return found;
}

// Entries n of a batch of the stretch's remaining sectors.
uint32_t batchEntries(uint32_t maxClusters, uint64_t remainingSectors)
{
    // The product is taken in 64 bits so that a large maxClusters cannot wrap. The last batch is
    // rounded up to whole clusters: with 16 sectors per cluster, 40 sectors left and a maximum of
    // 10, 160 exceeds 40 and the result is (40 + 15) / 16 = 3 entries.
    if (uint64_t(maxClusters) * kSectorsPerCluster > remainingSectors)
        return uint32_t((remainingSectors + kSectorsPerCluster - 1) / kSectorsPerCluster);
    return maxClusters;
}

// A read-write transaction's batch of host LBAs locked in the cache and its
// entries read, lCATMLock held shared only around the lookup.
struct Batch
{
    // The buffer is borrowed and must outlive the batch. There is no destructor that drops the
    // host lock, so each path out has to call unlock itself.
    explicit Batch(WriteCATEntries* buffer) { entries.entryBuffer = buffer; }
    IOTracker T{IOTracker::RW};
    CacheTrackerObject* cto = nullptr;
    CATEntries entries;
    void unlock()
    {
        // Clearing cto afterwards makes a second call harmless, and a batch whose lock was not
        // obtained passes through untouched.
        if (cto != nullptr)
            hostCache()->UnlockRange(*cto);
        cto = nullptr;
    }
};

}  // namespace


void Defragmenter::DefragmenterThread(void*)
{
    GetInstance()->DefragmenterLoop();
}

// The body of the thread: each turn waits, decides on a policy and runs at most one scan. A turn
// that decides against a scan goes back to the full wait.
void Defragmenter::DefragmenterLoop()
{
    mThreadRunning.store(true, std::memory_order_release);
    JobControlBlock* job = new JobControlBlock(JobControlBlock::MINIMAL, "Defragmenter");
    mJob.store(job);
    // Starting baselines for the activity test below. They are replaced only when a run really
    // starts, so activity adds up over turns that were skipped.
    mLastAllocCalls = kInitialAllocCalls;
    mLastDeallocCalls = kInitialDeallocCalls;
    const int second = sysClkRateGet();
    auto stopping = [this] { return mStopRequested.load(std::memory_order_acquire); };
    while (!stopping()) {
        // The job is paused for the whole wait and resumed before any path that leaves the loop or
        // starts work.
        job->pause();
        if (!SystemState::GetInstance()->allowBgThreads) {
            coutTrace << "Background threads disabled - suspending tDefrag task\n" << std::flush;
            // Once something resumes the task it goes straight on into the wait; the flag is read
            // again only on the next turn.
            taskSuspend(0);
        }
        // Thirty quiet seconds in a row, counted again after every pause.
        for (uint32_t quiet = 0; quiet < kWaitSeconds && !stopping();) {
            // Sleeping one second at a time bounds how long a stop or pause request goes unnoticed
            // during the wait.
            taskDelay(second);
            if (mPauseFlag) {
                // Done only on the change into the paused state, so the trace line and the reset
                // of the target count happen once per pause and not each second.
                if (mState != DefragmenterPaused) {
                    DefragTraceVRBLFlow << "Defrag: Pause requested - setting state to DefragmenterPaused"
                                        << std::endl;
                    mState = DefragmenterPaused;
                    mTargetCompactionZoneCount = 0;
                }
                // Holding the count at 1 keeps the loop waiting while the flag is set. The last
                // paused second counts as the first quiet one, so a wait of 30 needs 29 more after
                // the flag clears.
                quiet = 1;
            } else {
                ++quiet;
            }
        }
        // This must come before the stop test, because the code after the loop deletes the job and
        // expects it to be running.
        job->resume();
        if (stopping())
            break;
        if (job->priority.load() != JobControlBlock::MINIMAL)
            job->setPri(JobControlBlock::MINIMAL);
        mState = DefragmenterIdle;
        DefragTraceVRBMFlow << "Defrag: tDefrag checking whether to start a run" << std::endl;

        // Kept so that the state is saved only when SelectPolicy changes the policy.
        const DefragmenterPolicy before = mPolicy;
        SelectPolicy();
        // Calls of both kinds since the last started run are added: 40 allocations and 25
        // deallocations give 65. Too few of them block compaction, but not PolicyDefragment.
        const uint32_t activity = (mClusterManager->GetAllocationCalls() - mLastAllocCalls) +
                                  (mClusterManager->GetDeallocationCalls() - mLastDeallocCalls);
        if (activity < kActivityToStart && mPolicy != PolicyDefragment) {
            DefragTraceVRBHFlow << "Defrag: Insufficient ClusterManager activity detected since last scan - not "
                                   "starting another scan"
                                << std::endl;
            continue;
        }
        if (mPolicy == PolicyDefragment) {
            // Never below 0: a flag set without attempts ends here too.
            if (mRemainingAttempts != 0)
                --mRemainingAttempts;
            // The count is lowered before it is tested, so if nothing else changes it, 3 attempts
            // give a run at 2, a run at 1 and an abort at 0.
            if (mRemainingAttempts == 0) {
                coutTrace << "Defrag: Exceeded max Defrag attempt count, aborting defrag" << std::endl;
                mPeriodicDefrag = false;
                continue;
            }
        }
        // Comes before the PolicyNone test so that a change to no policy is saved as well.
        if (mPolicy != before) {
            IOTracker iot(IOTracker::RW);
            SaveState(iot);
            iot.commit();
        }
        if (mPolicy == PolicyNone)
            continue;

        std::ostringstream name;
        PolicyDecoder(mPolicy, name);
        DefragTraceVRBMFlow << "Defrag: Selected policy = " << name.str() << std::endl;
        // Taken before the scan, so allocation calls made while it runs count towards the activity
        // that may start the next one.
        mLastAllocCalls = mClusterManager->GetAllocationCalls();
        mLastDeallocCalls = mClusterManager->GetDeallocationCalls();
        if (EventLogManager* log = SystemState::GetInstance()->pDiskLog) {
            const std::string text = "Defrag: Starting scanning run - current defrag policy is " + name.str();
            log->PostEvent(text.c_str());
        }
        const StatusCode rc = ScanCATEntries();
        // A failed run is only traced. The thread lives on and tries again after another wait.
        if (rc != StatusCode::Success)
            SCAN_ERROR << "ScanCATEntries returned non-success status code: " << rc << std::endl;
        // Set on success and failure alike, since ScanCATEntries returns with the state still at
        // scanning.
        mState = DefragmenterIdle;
    }
    // The job leaves the scheduler holding the processor.
    mJob.store(nullptr);
    // mJob is cleared first, so a load made from here on gets null and not the deleted job.
    delete job;
    // Comes last, with release order, so whoever reads false with acquire order also sees that the
    // job is gone.
    mThreadRunning.store(false, std::memory_order_release);
}

// Only raises the flag and does not wait; mThreadRunning turning false tells that the thread has
// ended. ScanStretch tests mPauseFlag and not this flag, so a run in progress is not cut short by
// it.
void Defragmenter::StopThread() { mStopRequested.store(true, std::memory_order_release); }

// What the batches of one scanning run share.
struct Defragmenter::ScanRun
{
    unsigned long startTime = 0;
    // Passed by reference to DelayScanningCheck before each batch, then reported with the start
    // time.
    unsigned long delaySeconds = 0;
    // The time of the last policy check, in seconds.
    uint64_t lastEvaluation = 0;
    // The most source runs a single relocation may gather; a choice that would need more is
    // truncated.
    uint32_t maxRuns = 0;
    // Owned by ScanCATEntries and reused by one batch after another, so two batches must not be
    // alive at once.
    WriteCATEntries* buffer = nullptr;
};

void Defragmenter::ReportScanRun(const ScanRun& run) const
{
    DisplayWorkDone(run.startTime, run.delaySeconds, mRunStats.clustersMoved, mRunStats.clustersScanned);
}

// A pause counts as success. The scan position is left alone, so that a later compaction run can
// take it up again.
StatusCode Defragmenter::PausedScanRun(const ScanRun& run) const
{
    coutTrace << "Defrag: ScanCATEntries: Exiting scanning loop - pause requested" << std::endl;
    ReportScanRun(run);
    return StatusCode::Success;
}

// Picks at most one run out of n entries and changes nothing on disk. The start and length in the
// choice are counted in entries, and a length of 0 means nothing was found.
defrag::BatchChoice Defragmenter::ChooseBatchRun(const CATEntry* e, uint32_t n, uint32_t lun, uint64_t hlba,
                                                 uint32_t maxRuns)
{
    defrag::BatchChoice choice;
    if (mPolicy == PolicyDefragment) {
        DefragTraceVRBHFlow << "ScanCATEntries: Using PolicyDefragment mode" << std::endl;
        // The fields are filled in by the chooser for the policy; the code below turns start into
        // a host address. With 16 sectors per cluster, entry 3 of a batch at 1000 lies at 1048.
        choice = defrag::ChooseDefragmentRun(e, n, maxRuns);
        if (choice.noStart)
            DefragTraceVRBHFlow << "ScanCATEntries: Scanned " << kStartSearchEntries
                                << " CATEntries without finding an allocated start point - getting new "
                                   "CATEntries"
                                << std::endl;
        else if (choice.length != 0)
            DefragTraceVRBHFlow << "ScanCATEntries: Allocated entry found for LUN " << lun << " at HLBA "
                                << hlba + uint64_t(choice.start) * kSectorsPerCluster << std::endl;
        if (choice.relocate)
            DefragTraceVRBMFlow << "ScanCATEntries: Run of Host data of " << choice.length
                                << " Clusters is above the fragmentation threshold of "
                                << kFragmentationRun * choice.sourceRuns << " Clusters - relocating" << std::endl;
    } else {
        DefragTraceVRBHFlow << (mPolicy == PolicyForcedCompaction
                                    ? "ScanCATEntries: Using PolicyForcedCompaction mode"
                                    : "ScanCATEntries: Using PolicyBestEffortCompaction mode")
                            << std::endl;
        // Every policy but PolicyDefragment comes this way. PolicyNone does not get here, because
        // ScanStretch ends the run before the batch is read.
        choice = defrag::ChooseCompactionRun(e, n, maxRuns, MaxZone);
        if (choice.length != 0)
            DefragTraceVRBHFlow << "ScanCATEntries: Entries found needing relocation for LUN " << lun << " at HLBA "
                                << hlba + uint64_t(choice.start) * kSectorsPerCluster << std::endl;
    }
    if (choice.length != 0)
        DefragTraceVRBHFlow << "ScanCATEntries: Number of sourceRuns now at " << choice.sourceRuns << std::endl;
    if (choice.truncated) {
        DefragTraceVRBHFlow << "ScanCATEntries: Too many sourceRuns, truncating source data" << std::endl;
        // FinishScanPass reads this total to decide whether the host data needs another pass.
        ++mTruncatedRelocations;
    }
    return choice;
}

// Takes one batch through lock, lookup, choice, relocation and release. The two output values are
// set only on success, so the caller has to initialise them.
StatusCode Defragmenter::ScanBatch(uint32_t lun, uint32_t n, const ScanRun& run, uint32_t& consumed,
                                   bool& relocated)
{
    const uint64_t hlba = mCurrentHLBA;
    const uint32_t sectors = n * kSectorsPerCluster;
    Batch batch(run.buffer);
    // The single way out once the batch exists: it drops the host range if held and commits
    // whatever the transaction has dirtied, on errors too.
    auto leave = [&](StatusCode rc) {
        batch.unlock();
        batch.T.commitIfDirty();
        return rc;
    };
    StatusCode rc = hostCache()->LockRange(lun, hlba, sectors, batch.cto, batch.T, 0);
    if (rc != StatusCode::Success) {
        // Nothing is locked after a failure, so the pointer is cleared to keep leave from
        // unlocking it.
        batch.cto = nullptr;
        SCAN_ERROR << "ScanCATEntries: LockRange failed: LUN=" << lun << " lba=" << hlba << " len=" << sectors
                   << " sectors" << std::endl;
        return leave(rc);
    }
    LockObject& catmLock = CATManager::GetInstance()->getLock();
    // Taken after the host range and released right after the lookup, so choosing and relocating
    // do not run under this shared hold.
    catmLock.LockShared();
    DefragTraceVRBHFlow << "ScanCATEntries: Getting more CATEntries from " << hlba << " to " << hlba + sectors
                        << std::endl;
    rc = lookupTable().GetCATEntry(batch.entries, lun, hlba, n, batch.T);
    catmLock.LockRelease();
    if (rc != StatusCode::Success) {
        SCAN_ERROR << "ScanCATEntries: GetCATEntry failed: LUN=" << lun << " lba=" << hlba << " entries=" << n
                   << std::endl;
        return leave(rc);
    }

    const defrag::BatchChoice choice = ChooseBatchRun(&batch.entries.entry(0), n, lun, hlba, run.maxRuns);
    if (choice.relocate) {
        const uint64_t runLba = hlba + uint64_t(choice.start) * kSectorsPerCluster;
        DefragTraceVRBMFlow << "ScanCATEntries: Relocating " << choice.length << " Clusters for LUN " << lun
                            << " at HLBA " << runLba << std::endl;
        mState = DefragmenterRelocating;
        rc = RelocateClusterRuns(batch.entries, choice.start, choice.length, choice.sourceRuns, lun, runLba,
                                 batch.T);
        // Restored before the result is tested, so a failed relocation does not leave the state at
        // relocating.
        mState = DefragmenterScanning;
        if (rc != StatusCode::Success) {
            SCAN_ERROR << "ScanCATEntries: Exiting because of error in RelocateClusterRuns: " << rc << std::endl;
            return leave(rc);
        }
    }

    // Counts the entries dealt with, which can be fewer than the n that were read. One total is
    // for this run, the other carries on across runs.
    mRunStats.clustersScanned += choice.consumed;
    mLoadStats.clustersScanned += choice.consumed;
    // Entries that were only read are handed back through Complete. After a relocation the disks
    // are flushed instead, while the host range is still locked, so the host gets back in only
    // when the flush has returned.
    if (!choice.relocate)
        lookupTable().Complete(batch.entries, batch.T, false);
    else
        SystemState::GetInstance()->pDiskManager->FlushAllDisksBypassQueue();
    consumed = choice.consumed;
    relocated = choice.relocate;
    return leave(StatusCode::Success);
}

// Returns true when the stretch is finished and the run may go on. False ends the whole run, with
// rc telling whether that was an error or an orderly stop.
bool Defragmenter::ScanStretch(const ActiveCATEntries& cursor, ScanRun& run, StatusCode& rc)
{
    // The position is kept in members, not locals, so that it survives the end of the run and can
    // be saved.
    mScanLun = cursor.lun;
    mCurrentHLBA = cursor.startLba;
    const uint32_t lun = cursor.lun;
    const uint32_t length = cursor.length;
    DefragTraceVRBMFlow << "ScanCATEntries: Found initialized run: LUN: " << lun << " startLba: " << cursor.startLba
                        << " run length: " << length << std::endl;
    DefragmenterScanContext context(MaxZone, cursor.startLba, length);
    // Kept in 64 bits because rounding up to whole clusters can carry it past length: 40 sectors
    // at 16 per cluster end at 48.
    uint64_t done = 0;
    uint32_t idle = 0;
    // Catches a pause that came in at the end of the previous stretch, which the test at the
    // bottom of the loop leaves out.
    if (length != 0 && mPauseFlag) {
        rc = PausedScanRun(run);
        return false;
    }
    while (done < length) {
        DelayScanningCheck(run.delaySeconds);
        // A long run looks at its policy again at intervals and saves the state each time, whether
        // or not the policy changed.
        if (getTimeSecond() - run.lastEvaluation >= kPolicyReevaluateSeconds) {
            DefragTraceVRBMFlow << "ScanCATEntries: re-evaluating current defrag policy" << std::endl;
            SelectPolicy();
            IOTracker iot(IOTracker::RW);
            SaveState(iot);
            iot.commit();
            run.lastEvaluation = getTimeSecond();
        }
        // Tested before each batch. This exit skips FinishScanPass, so the scan position is not
        // reset.
        if (mPolicy == PolicyNone) {
            coutTrace << "Defrag: ScanCATEntries: Policy changed to None - aborting scanning run" << std::endl;
            ReportScanRun(run);
            DefragTraceVRBMFlow << "ScanCATEntries: Initiating CM reparsing to deallocate any empty Zones"
                                << std::endl;
            mClusterManager->InitiateBackgroundScan(false, true);
            rc = StatusCode::Success;
            return false;
        }
        uint32_t consumed = 0;
        bool relocated = false;
        rc = ScanBatch(lun, batchEntries(mDefragMaxClusters, length - done), run, consumed, relocated);
        if (rc != StatusCode::Success) {
            ReportScanRun(run);
            return false;
        }
        // The next batch begins at the first entry not consumed, so entries read but left over are
        // read again. The chooser must consume at least one entry, or this loop would not advance.
        mCurrentHLBA += uint64_t(consumed) * kSectorsPerCluster;
        done += uint64_t(consumed) * kSectorsPerCluster;

        // A relocation yields at once; batches without one yield after kIdleBatchesBeforeYield in
        // a row. ScanBatch has released its locks by now, so no host range is held meanwhile.
        if (relocated || ++idle >= kIdleBatchesBeforeYield) {
            DefragTraceVRBHFlow << "ScanCATEntries: ScanCATEntries letting other background threads run"
                                << std::endl;
            // mJob is null when no defragmenter job exists, and then the scan simply carries on.
            if (JobControlBlock* job = mJob.load())
                job->schedule();
            idle = 0;
        }
        if (done < length && mPauseFlag) {
            rc = PausedScanRun(run);
            return false;
        }
    }
    return true;
}

// Called only when no further stretch was found; runs ended by a pause, an error or PolicyNone do
// not reach it.
void Defragmenter::FinishScanPass()
{
    if (mPeriodicDefrag && mPolicy == PolicyDefragment) {
        // With many truncations mPeriodicDefrag stays set, so the next SelectPolicy can choose
        // defragmentation again.
        if (mTruncatedRelocations < kTruncationsForAnotherPass) {
            DefragTraceVRBMFlow << "Defrag: Host data defrag scan pass completed - clearing host data defrag flag"
                                << std::endl;
            mPeriodicDefrag = false;
            IOTracker iot(IOTracker::RW);
            SaveState(iot);
            iot.commit();
        } else {
            coutTrace << "Defrag: Host data was too fragmented for a single pass (" << mTruncatedRelocations
                      << " truncations) - performing another pass" << std::endl;
        }
    }
    DefragTraceVRBMFlow << "ScanCATEntries: CLT scanning complete - resetting start point to beginning" << std::endl;
    // The next run starts from the beginning. With the policy at none, whatever SelectPolicy picks
    // next counts as a change and is saved by the loop.
    mScanLun = 0;
    mCurrentHLBA = 0;
    mPolicy = PolicyNone;
    IOTracker iot(IOTracker::RW);
    SaveState(iot);
    iot.commit();
}

StatusCode Defragmenter::ScanCATEntries()
{
    mState = DefragmenterScanning;
    DefragTraceVRBMFlow << "Entering ScanCATEntries" << std::endl;
    ++mLoadStats.timesStartedToWork;
    // Starts this run's figures at zero, while mLoadStats keeps adding up.
    mRunStats = DefragRunStats{};
    mTruncatedRelocations = 0;
    std::unique_ptr<WriteCATEntries> buffer(new WriteCATEntries);
    ScanRun run;
    // The smaller of two limits: a payload size of 65536 gives 16 runs, unless kMaxSourceRuns is
    // lower.
    run.maxRuns = std::min<uint32_t>(mJ2PayloadSize / 4096, kMaxSourceRuns);
    run.startTime = (unsigned long)getTimeSecond();
    run.buffer = buffer.get();
    mLastHostRequests = mHRManager->IOCount.load(std::memory_order_relaxed);

    // Defragmentation starts from the first LUN each time; the compaction policies go on from the
    // stored position.
    if (mPolicy == PolicyDefragment) {
        mScanLun = 0;
        mCurrentHLBA = 0;
    }
    coutTrace << "ScanCATEntries: Scanning LUN for initialized CATEntries on LUN " << mScanLun << " from HLBA "
              << mCurrentHLBA << std::endl;
    ActiveCATEntries cursor;
    cursor.lun = mScanLun;
    cursor.startLba = mCurrentHLBA;
    cursor.length = 0;
    bool found = nextStretch(cursor);
    run.lastEvaluation = getTimeSecond();
    while (found) {
        StatusCode rc = StatusCode::Success;
        // ScanStretch has already reported the work and set rc. Returning here leaves the position
        // in place for a later run.
        if (!ScanStretch(cursor, run, rc))
            return rc;
        DefragTraceVRBMFlow << "ScanCATEntries: Scanning LUN for initialized CATEntries on LUN " << cursor.lun
                            << std::endl;
        found = nextStretch(cursor);
    }

    FinishScanPass();
    ReportScanRun(run);
    DefragTraceVRBMFlow << "ScanCATEntries: Initiating CM reparsing to deallocate any empty Zones" << std::endl;
    // Asked for at the end of a full pass, once relocations may have emptied zones.
    mClusterManager->InitiateBackgroundScan(false, true);
    DefragTraceVRBMFlow << "Exiting ScanCATEntries" << std::endl;
    return StatusCode::Success;
}

// The outputs are running totals, so after an error they hold what was counted up to the failing
// batch.
StatusCode Defragmenter::CountHostRuns(unsigned long long& hostRuns, unsigned long long& clusters,
                                       unsigned long long& clusterRuns)
{
    hostRuns = 0;
    clusters = 0;
    clusterRuns = 0;
    CATLookupTable& clt = lookupTable();
    LockObject& catmLock = CATManager::GetInstance()->getLock();
    // A maximum of 0 would make batches of no entries and a loop that never moves on, so the
    // buffer's full capacity is used instead.
    const uint32_t maxClusters = mDefragMaxClusters != 0 ? mDefragMaxClusters : WriteCATEntries::kEntries;
    std::unique_ptr<WriteCATEntries> buffer(new WriteCATEntries);
    ActiveCATEntries cursor;
    uint32_t batches = 0;
    for (bool found = nextStretch(cursor); found; found = nextStretch(cursor)) {
        uint64_t done = 0;
        uint64_t hlba = cursor.startLba;
        while (done < cursor.length) {
            const uint32_t n = batchEntries(maxClusters, cursor.length - done);
            // Made anew for each batch, giving each its own transaction, while the buffer is
            // shared.
            Batch batch(buffer.get());
            StatusCode rc = hostCache()->LockRange(cursor.lun, hlba, n * kSectorsPerCluster, batch.cto, batch.T, 0);
            if (rc != StatusCode::Success) {
                batch.cto = nullptr;
                DefragTraceErrorFlow << "CountHostRuns: Exiting because of error in LockRange: " << rc << std::endl;
                batch.T.commitIfDirty();
                return rc;
            }
            catmLock.LockShared();
            rc = clt.GetCATEntry(batch.entries, cursor.lun, hlba, n, batch.T);
            catmLock.LockRelease();
            if (rc != StatusCode::Success) {
                DefragTraceErrorFlow << "CountHostRuns: Exiting because of error in GetCATEntry: " << rc << std::endl;
                batch.unlock();
                batch.T.commitIfDirty();
                return rc;
            }
            const defrag::BatchCount c = defrag::CountBatchRun(&batch.entries.entry(0), n);
            // A batch adds to this count only when it reports a run as ended, so one still open at
            // the batch edge is not counted there.
            if (c.hostRunEnded)
                ++hostRuns;
            clusters += c.length;
            // The traced average divides whole numbers before scaling: 7 clusters in 2 runs give 3
            // times kClusterSize.
            clusterRuns += c.sourceRuns;
            clt.Complete(batch.entries, batch.T, false);
            batch.unlock();
            batch.T.commitIfDirty();
            hlba += uint64_t(c.consumed) * kSectorsPerCluster;
            done += uint64_t(c.consumed) * kSectorsPerCluster;
            // The count runs on across stretches, so many short ones still yield regularly. The
            // range is unlocked and the transaction committed before the delay.
            if (++batches % kIdleBatchesBeforeYield == 0) {
                DefragTraceVRBHFlow << "CountHostRuns: CountHostRuns letting other threads run" << std::endl;
                taskDelay(0);
            }
        }
    }
    // No cluster run: an average of 0 rather than a division by zero.
    const uint64_t average = clusterRuns != 0 ? clusters / clusterRuns * ClusterManager::kClusterSize : 0;
    std::ostringstream size;
    SizeDumper(average).dump(size, 2);
    DefragTraceVRBMFlow << "CountHostRuns: HostRuns=" << hostRuns << " ClusterRuns=" << clusterRuns
                        << " Average ClusterRunLength=" << size.str() << std::endl;
    DefragTraceVRBMFlow << "Exiting CountHostRuns" << std::endl;
    return StatusCode::Success;
}
