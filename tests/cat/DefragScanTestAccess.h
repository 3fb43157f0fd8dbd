// The defragmenter's fields as a relocation case or benchmark sets them, and
// one batch of LUN 0 relocated as the scan does it.
#pragma once

#include <cstdint>
#include <memory>

#include "buffers/CacheRangeTracker.h"
#include "cat/CATManager.h"
#include "cat/Defragmenter.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "disk/DiskManager.h"
#include "host/HostLbaTracker.h"
#include "system/SystemManager.h"
#include "sim/platform.h"
#include "util/IOTracker.h"

// The defragmenter's fields as a relocation case sets them, and one batch
// relocated as the scan does it: host range locked, entries read under
// lCATMLock shared, the run moved, the disks flushed, the transaction committed.
class DefragScanTestAccess
{
public:
    static Defragmenter& d() { return *Defragmenter::GetInstance(); }
    // tDefrag ended, so that the case's own task is the only one scanning.
    static void stopThread()
    {
        d().StopThread();
        while (d().mThreadRunning.load())
            taskDelay(1);
    }
    // The pack load's sizes, the policy and zone limit of the case, tDefrag ended.
    static void prepare(Defragmenter::DefragmenterPolicy policy, uint32_t maxZone)
    {
        stopThread();
        d().mPauseFlag = true;
        d().mJ2PayloadSize = Defragmenter::kJ2PayloadSize;
        d().mDefragMaxClusters = Defragmenter::kDefragMaxClusters;
        d().mPolicy = policy;
        d().MaxZone = maxZone;
    }
    // What "defrag" on the console asks for, then one scanning run on this task.
    static StatusCode defragPass()
    {
        d().mPauseFlag = false;
        d().mPeriodicDefrag = true;
        d().mRemainingAttempts = Defragmenter::kMaxAttempts;
        d().mPolicy = Defragmenter::PolicyDefragment;
        return d().ScanCATEntries();
    }
    // A forced compaction into the zones up to maxZone, as the policy
    // selection sets it up when the pack is nearly full: one scanning run on
    // this task.
    static StatusCode compactionPass(uint32_t maxZone)
    {
        d().mPauseFlag = false;
        d().mPolicy = Defragmenter::PolicyForcedCompaction;
        d().MaxZone = maxZone;
        d().mScanLun = 0;
        d().mCurrentHLBA = 0;
        return d().ScanCATEntries();
    }
    // One scanning run with the pause already asked for, from a scan position.
    static StatusCode pausedRun(uint32_t lun, uint64_t hlba)
    {
        d().mPauseFlag = true;
        d().mPolicy = Defragmenter::PolicyBestEffortCompaction;
        d().mScanLun = lun;
        d().mCurrentHLBA = hlba;
        return d().ScanCATEntries();
    }
    static uint32_t truncations() { return d().mTruncatedRelocations; }
    static StatusCode relocate(uint64_t firstCluster, uint32_t n, uint32_t sourceRuns)
    {
        CacheRangeTracker& cache = *CATManager::GetInstance()->getHostLbaTracker();
        std::unique_ptr<WriteCATEntries> buffer(new WriteCATEntries);
        CATEntries entries;
        entries.entryBuffer = buffer.get();
        IOTracker T(IOTracker::RW);
        CacheTrackerObject* cto = nullptr;
        const uint64_t lba = firstCluster * 8;
        StatusCode rc = cache.LockRange(0, lba, n * 8, cto, T, 0);
        if (rc != StatusCode::Success)
            return rc;
        LockObject& lock = CATManager::GetInstance()->getLock();
        lock.LockShared();
        rc = CATManager::GetInstance()->getCATLookupTable().GetCATEntry(entries, 0, lba, n, T);
        lock.LockRelease();
        if (rc == StatusCode::Success)
            rc = d().RelocateClusterRuns(entries, 0, n, sourceRuns, 0, lba, T);
        if (rc == StatusCode::Success)
            SystemManager::GetInstance()->pDiskManager->FlushAllDisksBypassQueue();
        cache.UnlockRange(*cto);
        T.commitIfDirty();
        return rc;
    }
};

