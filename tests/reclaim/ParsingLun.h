// The LUN the monitor's parser tests write to: a loaded pack with LUN 0
// without any scheme, and what its locator and allocated-space tables hold.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "cat/MapWriteSupport.h"
#include "hostfs/AlignmentManager.h"
#include "hostfs/FilesystemLocatorTable.h"
#include "hostfs/PartitionManager.h"
#include "reclaim/AllocatedSpaceTable.h"
#include "reclaim/DeallocatedSpaceTable.h"
#include "support/ChildCheck.h"
#include "util/IOTracker.h"

namespace parsinglun {

using mapwrite::kLun;
using testsupport::childCheck;

inline std::vector<FltRecord> fltRecords()
{
    FltContainer* c = FltContainer::GetInstance();
    c->LockShared();
    Flt* f = c->GetFlt(kLun);
    f->LockShared();
    const FltRecordList l = f->Records();
    f->LockRelease();
    c->LockRelease();
    return {l.begin(), l.end()};
}

inline std::string ast()
{
    std::ostringstream s;
    for (const LbaRange& r : AllocatedSpaceTable::GetInstance()->GetRanges(kLun))
        s << r.start << "+" << r.numBlocks << " ";
    return s.str();
}

// A fresh locator table, an empty alignment table and empty space tables.
inline void freshLun()
{
    mapwrite::bootWithLun(true);
    childCheck(PartitionManager::GetInstance()->LoadLuns(1) == StatusCode::Success, "partition manager loaded");
    FltContainer::GetInstance()->LockAndAddFlt(kLun);
    IOTracker iot(IOTracker::RW);
    childCheck(AlignmentManager::GetInstance()->LockAndRemoveAllRanges(kLun, iot) == StatusCode::Success,
               "alignment reset");
    childCheck(AllocatedSpaceTable::GetInstance()->LoadDiskPack() == StatusCode::Success, "AST loaded");
    childCheck(AllocatedSpaceTable::GetInstance()->RemoveAllRanges(kLun, iot) == StatusCode::Success, "AST empty");
    DeallocatedSpaceTableContainer::GetInstance()->LockAndAddDeallocatedSpaceTable(kLun, iot);
    iot.commit();
    IOTracker iot2(IOTracker::RW);
    DeallocatedSpaceTableContainer::GetInstance()->GetDeallocatedSpaceTable(kLun)->RemoveAll(iot2);
    iot2.commit();
}

}  // namespace parsinglun
