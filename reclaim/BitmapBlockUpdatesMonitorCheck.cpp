// The check after a write is safe: a write over a volume's allocation map
// flags the map blocks it rewrote in the volume's update bitmap, so that the
// scavenger reads them again and reclaims what the host freed.

#include <optional>

#include "buffers/DataWindow.h"
#include "host/HostRequest.h"
#include "hostfs/AlignmentManager.h"
#include "hostfs/FilesystemLocatorTable.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"
#include "reclaim/QuickShared.h"
#include "util/Trace.h"

namespace {

bool tracing(const Trace& t) { return Trace::IsEnabled() && t.IsTracing(); }

}  // namespace

std::vector<FltRecord> BitmapBlockUpdatesMonitor::matchingAllocRecords(uint32_t lun, const LbaRange& written)
{
    QuickShared<FltContainer> container(*mFlts);
    if (!mFlts->HasFlt(lun))
        return {};
    const Flt& flt = *mFlts->GetFlt(lun);
    QuickShared<Flt> table(flt);
    const FltRecordList found = flt.FindAllMatchingAllocRecords(written);
    return {found.begin(), found.end()};
}

void BitmapBlockUpdatesMonitor::AllocBlockCheck(const ClientRequest& request)
{
    if (mRecordingWrites.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> g(mCheckedLock);
        record(mChecked, {request.lun, request.lba, request.length});
    }
    if (mBypassed.load(std::memory_order_relaxed))
        return;
    const uint32_t lun = request.lun;
    // The request's LBA is the internal one by now; the table holds host LBAs.
    const uint64_t hostLba = mAlignment->GetUnadjustedLba(lun, request.lba);
    const LbaRange written(hostLba, request.length);
    if (request.length == 0 || matchingAllocRecords(lun, written).empty())
        return;

    LockObject::ExclusiveLockInstance serialised(&lCSBBUMLock);
    // A metadata write may have moved or dropped the map meanwhile: this look counts.
    const std::vector<FltRecord> records = matchingAllocRecords(lun, written);
    IOTracker iot(IOTracker::READ_ONLY);
    DataStore* store = request.writeData;
    for (const FltRecord& r : records) {
        if (r.role != FltRecord::BitmapBlockRole && r.role != FltRecord::PrimaryFatRole)
            continue;
        // The parsers do not read the data: a write without its store still flags.
        const uint64_t offset = (r.lbaRange.start - hostLba) * 512;
        const uint64_t bytes = r.lbaRange.numBlocks * 512;
        std::optional<DataWindow> window;
        if (store != nullptr && offset + bytes <= store->GetLength())
            window.emplace(*store, uint32_t(offset), uint32_t(bytes));
        else
            window.emplace();
        if (r.role == FltRecord::BitmapBlockRole) {
            if (tracing(csTraceVrbmFlow))
                csTraceVrbmFlow << "write is cluster bitmap\n";
            ParseBitmapUpdate(lun, r.partitionNum, r.lbaRange, *window, iot);
        } else {
            if (tracing(csTraceVrbmFlow))
                csTraceVrbmFlow << "write is primary FAT\n";
            ParseFatUpdate(lun, r.partitionNum, r.lbaRange, *window, iot);
        }
    }
    (void)iot.commit();
}
