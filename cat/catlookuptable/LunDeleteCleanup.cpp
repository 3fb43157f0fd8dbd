// The clean-up of one deleted LUN: its saved zone list and chunk map are
// loaded into a private one-LUN table, every run the LUN ever wrote is walked
// in batches whose clusters are reclaimed, then its CAT zones are freed, each
// freed zone checkpointed into the slot's payload, and the slot is released.
// A restart resumes from LBA 0: entries already cleared read as unmapped and
// freed zones are 0 in the saved list, so nothing is freed or counted twice.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

#include "cat/ClusterManager.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "cat/catlookuptable/LunDelete.h"
#include "include/AssertReport.h"
#include "include/HexPrint.h"
#include "pack/EventLogManager.h"
#include "platform/OSWrappers.h"
#include "include/SystemState.h"
#include "system/scheduler/Sched.h"
#include "util/DiagnosticHandler.h"
#include "util/IOTracker.h"
#include "util/Statistics.h"
#include "zone/ZoneManager.h"

extern DiagnosticHandler CLTDiagnosticsHandler;

namespace {

constexpr const char* kSourceName = ovuSourceFile(__FILE__);

#define LUNDEL_ERROR(expr) (CLTTraceErrorFlow << kSourceName << ":" << __LINE__ << " " << expr << std::endl)

// One run search covers at most this many sectors, just below 2^32.
constexpr uint64_t kWindowSectors = 0xFFFFFFF0ull;
// One reclaim call: 1 MiB of host LBAs.
constexpr uint32_t kBatchSectors = 2048;
// The job yields before the 11th, 21st, ... batch of a run.
constexpr uint32_t kBatchesPerYield = 10;

}  // namespace

LUNCleanupContext::LUNCleanupContext(uint32_t lun, uint64_t maxLba, uint64_t at, uint32_t s, uint32_t len,
                                     uint64_t total)
    : oldLun(lun), maxLBA(maxLba), lba(at), slot(s), length(len), totalReclaimed(total)
{
    CLTDiagnosticsHandler.RegisterContext(this);
}

// Unlinked before the fields go: a report may be listing it.
LUNCleanupContext::~LUNCleanupContext() { EndContext(); }

void LUNCleanupContext::DisplayContext(std::ostream& out)
{
    out << "LunDelete::cleanupLun () context" << std::endl
        << "current delete slot = " << std::dec << slot << ", oldLun = " << oldLun
        << ", totalReclaimed = " << totalReclaimed << " ("
        << ByteCountPrint(totalReclaimed * ClusterManager::kClusterSize, false) << ")" << std::endl
        << "maxLBA = " << HexPrint(maxLBA, 0) << " (" << ByteCountPrint((maxLBA + 1) * 512, false) << ")"
        << ", LBA = " << HexPrint(lba, 0) << " (" << ByteCountPrint((lba + 1) * 512, false) << ")"
        << ", length = " << std::dec << length << std::endl
        << std::endl;
}

void LunDelete::cleanupLun(uint32_t slot, JobControlBlock* job)
{
    std::unique_ptr<CLT> clt(new CLT);
    StatusCode rc = readCltData(slot, *clt);
    if (rc != StatusCode::Success) {
        LUNDEL_ERROR("Lun-del:cleanupLun: can't load LUN data, aborting cleanup " << rc);
        return;
    }
    const uint64_t startTicks = getTimebase();
    const uint32_t oldLun = ctrl->slots[slot].lunNumber;
    const uint64_t maxLBA = clt->GetMaxLBA(0);
    const uint32_t spc = clt->sectorsPerCluster;
    const uint32_t clusterBytes = spc * 512;
    CLTTraceAllInfo << "Lun-del:cleanupLun: recovering clusters from LUN #" << oldLun << " in slot " << slot
                    << ", MAX LBA = " << maxLBA << " (" << ByteCountPrint((maxLBA + 1) * 512, false) << ")"
                    << std::endl;
    const uint64_t startSecond = getTimeSecond();
    job->resume();

    // Cluster phase.
    ActiveCATEntries cursor;
    cursor.lun = 0;
    uint64_t lba = 0;
    uint64_t reclaimed = 0;
    bool stopped = false;
    while (!(stopped = exitRequested())) {
        const uint64_t window = lba + kWindowSectors > maxLBA ? maxLBA - lba + 1 : kWindowSectors;
        LUNCleanupContext windowContext(oldLun, maxLBA, lba, slot, uint32_t(window), reclaimed);
        {
            IOTracker ro(IOTracker::READ_ONLY);
            cursor.startLba = lba;
            cursor.length = 0;
            if (!clt->FindCATEntryRuns(cursor, lba + window, ro)) {
                lba += window;
            } else {
                lba = cursor.startLba;
                uint32_t batches = 0;
                while (cursor.length != 0) {
                    // An unload waits no longer than one batch: the slot stays pending.
                    if (exitRequested()) {
                        stopped = true;
                        break;
                    }
                    const uint32_t batch = std::min(cursor.length, kBatchSectors);
                    LUNCleanupContext batchContext(oldLun, maxLBA, lba, slot, batch, reclaimed);
                    if (batches >= kBatchesPerYield) {
                        job->schedule();
                        batches = 0;
                    }
                    unsigned long unmapped = 0;
                    unsigned long skipped = 0;
                    unsigned long long at = lba;
                    rc = clt->ClusterRangeReclaim(0, at, batch, unmapped, false, 0, skipped);
                    if (rc != StatusCode::Success) {
                        // Skipped, not retried; what it may have freed is not counted.
                        LUNDEL_ERROR("Lun-del:cleanupLun: error from ClusterRangeReclaim " << rc);
                    } else {
                        // The entries the batch touches; a batch that ends inside a
                        // cluster (a run up to the LUN's limit) touches one more.
                        const uint64_t touched = (lba + batch + spc - 1) / spc - lba / spc;
                        const int64_t c = int64_t(touched) - int64_t(skipped) - int64_t(unmapped);
                        if (c > 0)
                            reclaimed += uint64_t(c);
                    }
                    cursor.length -= batch;
                    lba += batch;
                    ++batches;
                    windowContext.lba = lba;
                    windowContext.totalReclaimed = reclaimed;
                }
            }
            if (!stopped)
                job->schedule();
        }
        if (lba > maxLBA)
            break;
    }

    // Zone phase.
    uint32_t zonesFreed = 0;
    if (!stopped) {
        CLTTraceAllInfo << "Lun-Del:cleanupLun: cluster reclamation complete" << std::endl;
        for (uint32_t i = 0; i < std::min(ctrl->slots[slot].zoneCount, clt->catZonesPerLun); ++i) {
            if (exitRequested()) {
                stopped = true;
                break;
            }
            const uint32_t z = clt->zoneList[0][i];
            if (z == 0)
                continue;
            CLTTraceAllInfo << "Lun-Del:cleanupLun: deleting zone " << z << std::endl;
            IOTracker rw(IOTracker::RW);
            rc = ZoneManager::GetInstance()->DeallocateZone(z, rw);
            if (rc == StatusCode::Success) {
                ++zonesFreed;
                clt->zoneList[0][i] = 0;
            } else {
                LUNDEL_ERROR("Lun-Del:cleanupLun: ZM refused to delete zone " << z << ", " << rc);
            }
            // The payload on disk lists only the zones not yet freed.
            writeCltData(slot, reinterpret_cast<uint8_t*>(clt->zoneList[0]), rw);
            const StatusCode committed = rw.commit();
            if (rc == StatusCode::Success && committed == StatusCode::Success && zoneFreedHook != nullptr)
                zoneFreedHook(z);
            job->schedule();
        }
    }
    job->pause();
    if (stopped) {
        CLTTraceAllInfo << "Lun-Del:cleanupLun: stopped for exit, LUN #" << oldLun << " in slot " << slot
                        << " stays pending" << std::endl;
        return;
    }

    // Release of the slot.
    {
        ExtendingLockObject::ExclusiveLockInstance hold(&eLunDelCtrlLock);
        ctrl->pending[slot] = 0;
        ctrl->numPending -= 1;
        const uint32_t lun = ctrl->slots[slot].lunNumber;
        std::memset(&ctrl->slots[slot], 0, sizeof ctrl->slots[slot]);
        ctrl->maxLbaHigh[slot] = 0;
        {
            IOTracker rw(IOTracker::RW);
            rc = writeHeaderData(rw);
            if (rc != StatusCode::Success)
                LUNDEL_ERROR("Lun-Del:cleanupLun: header write failed, " << rc);
            rw.commit();
        }
        if (uint8_t* zeros = static_cast<uint8_t*>(ovuMemalign(32, ctrl->cltDataLength))) {
            std::memset(zeros, 0, ctrl->cltDataLength);
            writeCltData(slot, zeros);
            ovuFree(zeros);
        } else {
            LUNDEL_ERROR("Lun-Del:cleanupLun: can't malloc " << ctrl->cltDataLength << " for zero buf!");
        }
        std::ostringstream text;
        text << "Lun-Del: Reclaimed " << reclaimed << " clusters (" << ByteCountPrint(reclaimed * clusterBytes, false)
             << ") and " << zonesFreed << " zones from deleted LUN #" << lun << " in "
             << TimeDumper((getTimeSecond() - startSecond) * 1000000ull);
        if (EventLogManager* log = SystemState::GetInstance()->pEventLog)
            log->PostEvent(text.str().c_str());
    }
    const uint64_t perUs = timebase_us();
    const uint64_t us = perUs == 0 ? 0 : (getTimebase() - startTicks) / perUs;
    perfAccumulator.AddSample(us > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(us));
}
