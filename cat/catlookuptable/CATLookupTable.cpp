#include "cat/catlookuptable/CATLookupTable.h"


#include "sim/platform.h"

std::atomic<uint32_t> CATLookupTable::numberOfSectorsPerChunk{1};

const char CLTSignature[9] = "CATLooku";

Trace CLTTraceErrorFlow("clt", "error", "flow", true);
Trace CLTTraceAllInfo("clt", "info", "flow", true);
Trace CLTTraceVrbh("clt", "vrbh", "flow", false);

CATLookupTable::CATLookupTable() : rCLTLock("rCLTLock")
{
    mErrorInjection.declareAPIInjectionPoint("ReadCATZoneInfoData.CZ0E", ReadCATZoneInfoDataCZ0E,
                                             "ReadCATZoneInfoData returns corrupted zone 0 entry");
    mErrorInjection.declareAPIInjectionPoint("ClusterRangeGet.OOR", ClusterRangeGetOOR,
                                             "ClusterRangeGet returns LBA out-of-range");
    chunkZeroingTimings.Clear();
}

CATLookupTable::~CATLookupTable() { FreeRecord(); }

StatusCode CATLookupTable::UnloadDiskPack()
{
    FreeRecord();
    diskPackLoaded = false;
    return StatusCode::Success;
}

void CATLookupTable::AllocateRecord()
{
    FreeRecord();
    record = static_cast<uint8_t*>(ovuMemalign(32, recordSize == 0 ? 32 : recordSize));
    std::memset(record, 0, recordSize);
}

void CATLookupTable::FreeRecord()
{
    ovuFree(record);
    record = nullptr;
    for (uint32_t l = 0; l < MAX_LUNS; ++l) {
        zoneList[l] = nullptr;
        chunkMap[l] = nullptr;
    }
}
