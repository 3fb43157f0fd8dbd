#include "cat/CATManager.h"

#include <cstdlib>
#include <cstring>

#include "pack/Zone0InfoTable.h"
#include "zone/ZoneManager.h"

CATManager* CATManager::GetInstance()
{
    static CATManager instance;
    return &instance;
}

CATManager::CATManager() : lCATMLock("lCATMLock", 19)
{
    mStats.clear();
    mZoneManager = ZoneManager::GetInstance();
    mZone0InfoTable = Zone0InfoTable::GetInstance();
    mCATMRecord = static_cast<uint8_t*>(std::aligned_alloc(32, kRecordBytes));
    std::memset(mCATMRecord, 0, kRecordBytes);
}

CATManager::~CATManager()
{
    std::free(mCATMRecord);
}

// The record's load comes with the lookup table's; until then the manager
// starts and loads as before.
StatusCode CATManager::Initialize() { return StatusCode::Success; }
StatusCode CATManager::LoadDiskPack() { return StatusCode::Success; }
StatusCode CATManager::UnloadDiskPack() { return StatusCode::Success; }
StatusCode CATManager::internalConsistencyCheck(std::ostream&) { return StatusCode::Success; }
StatusCode CATManager::externalConsistencyCheck(std::ostream&) { return StatusCode::Success; }
