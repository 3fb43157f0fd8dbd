// Until the scan and relocation land: a thread that only waits and honours
// the pause flag, and a scan that finds nothing.

#include "cat/Defragmenter.h"
#include "platform/OSWrappers.h"
#include "sim/platform.h"

// Keeps the defragmenter's thread alive without moving any data. The loop wakes about once a
// second, turns the pause flag into the paused state and back to idle, and ends when a stop is
// requested. The scan, relocation and counting calls report success at once.
void Defragmenter::DefragmenterThread(void*)
{
    GetInstance()->DefragmenterLoop();
}

void Defragmenter::DefragmenterLoop()
{
    while (!mStopRequested.load()) {
        taskDelay(sysClkRateGet());
        if (mPauseFlag.load()) {
            // Acts only on the change, so the target count is cleared once per pause.
            if (mState.load() != DefragmenterPaused) {
                mState.store(DefragmenterPaused);
                mTargetCompactionZoneCount.store(0);
            }
        } else if (mState.load() == DefragmenterPaused) {
            mState.store(DefragmenterIdle);
        }
    }
    // Written last, after the loop has finished with the shared state.
    mThreadRunning.store(false);
}

StatusCode Defragmenter::ScanCATEntries() { return StatusCode::Success; }

StatusCode Defragmenter::RelocateClusterRuns(CATEntries&, unsigned long, unsigned long, unsigned long, unsigned long,
                                             unsigned long long, IOTracker&)
{
    return StatusCode::Success;
}

void Defragmenter::DeallocClusterRuns(ClusterRun*, unsigned long, IOTracker&) const {}

StatusCode Defragmenter::CountHostRuns(unsigned long long& hostRuns, unsigned long long& clusters,
                                       unsigned long long& clusterRuns)
{
    // Callers get defined values even though nothing is counted.
    hostRuns = clusters = clusterRuns = 0;
    return StatusCode::Success;
}

void Defragmenter::StopThread() { mStopRequested.store(true); }
