#ifndef OVU_CAT_CATMANAGER_H
#define OVU_CAT_CATMANAGER_H

// The CAT manager singleton. So far only what the foundation reaches: its own
// error-injection table ("catm") and the CAT lookup table it holds ("clt").

#include "cat/catlookuptable/CATLookupTable.h"
#include "util/ManagerBase.h"

class CATManager : public ManagerBase
{
public:
    static CATManager* GetInstance();

    StatusCode Initialize() override { return StatusCode::Success; }
    StatusCode LoadDiskPack() override { return StatusCode::Success; }
    StatusCode UnloadDiskPack() override { return StatusCode::Success; }

    CATLookupTable& getCATLookupTable() { return mCATLookupTable; }

private:
    CATManager() = default;
    ~CATManager() override = default;

    CATLookupTable mCATLookupTable;
};

#endif
