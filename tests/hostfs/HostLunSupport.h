// A loaded pack whose LUN has a chosen size and empty host models: the
// partition manager, the file-system locator table, the alignment table and
// the space tables know the LUN, so host-style writes to it are parsed as the
// host's are.
#pragma once

#include <cstdint>

#include "cat/MapWriteSupport.h"
#include "hostfs/AlignmentManager.h"
#include "hostfs/FilesystemLocatorTable.h"
#include "hostfs/PartitionManager.h"
#include "reclaim/AllocatedSpaceTable.h"
#include "reclaim/DeallocatedSpaceTable.h"
#include "support/ChildCheck.h"

namespace hostlun {

inline void lunOf(uint64_t maxLba)
{
    using testsupport::childCheck;
    mapwrite::bootWithLun(true);
    CATLookupTable& t = mapwrite::clt();
    const uint32_t lun = mapwrite::kLun;
    const uint64_t tib = (maxLba + 0x7FFFFFFFull) >> 31;
    t.SetLunZoneCount(lun, uint32_t((uint64_t(1) << 18) * tib / (t.catEntriesPerZone / 1024) + 1));
    t.SetMaxLBA(lun, maxLba);
    IOTracker iot(IOTracker::RW);
    childCheck(t.WriteCATZoneHeaderData(iot) == StatusCode::Success, "LUN header written");
    iot.commit();
    t.lbaLimit[lun] = maxLba + 128;
    childCheck(PartitionManager::GetInstance()->LoadLuns(1) == StatusCode::Success, "partition manager loaded");
    FltContainer::GetInstance()->LockAndAddFlt(lun);
    IOTracker models(IOTracker::RW);
    childCheck(AlignmentManager::GetInstance()->LockAndRemoveAllRanges(lun, models) == StatusCode::Success,
               "alignment reset");
    childCheck(AllocatedSpaceTable::GetInstance()->LoadDiskPack() == StatusCode::Success, "AST loaded");
    DeallocatedSpaceTableContainer::GetInstance()->LockAndAddDeallocatedSpaceTable(lun, models);
    models.commit();
}

}  // namespace hostlun
