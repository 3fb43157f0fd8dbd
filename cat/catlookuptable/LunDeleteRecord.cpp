// The "LUN--DEL" record: its header sector and the slot payloads, read and
// written through the zone metadata cache at zone-0 entry 13.

#include <cstring>
#include <ostream>

#include "cat/CATManager.h"
#include "cat/catlookuptable/LunDelete.h"
#include "include/AssertReport.h"
#include "pack/ZoneMetaDataTracker.h"
#include "platform/CRC.h"
#include "include/SystemState.h"
#include "util/IOTracker.h"

namespace {

constexpr const char* kSourceName = ovuSourceFile(__FILE__);

#define LD_ERROR(expr) (CLTTraceErrorFlow << kSourceName << ":" << __LINE__ << " " << expr << std::endl)

const unsigned char kSignature[9] = "LUN--DEL";

ZoneMetaDataTracker* zmdt() { return SystemState::GetInstance()->pZoneMetaDataTracker; }

// One lookup-table LUN block of the system's table: the size of a slot payload.
uint32_t payloadBytes()
{
    const CATLookupTable& t = CATManager::GetInstance()->getCATLookupTable();
    return (4 * t.catZonesPerLun + t.chunkMapSize + LunDelete::SECTOR_SIZE - 1) / LunDelete::SECTOR_SIZE *
           LunDelete::SECTOR_SIZE;
}

}  // namespace

uint32_t LunDelete::HeaderCRC(const LunDeleteHeader& header)
{
    LunDeleteHeader copy = header;
    copy.CRC = 0;
    return GetCRC(&copy, kCRCBytes);
}

StatusCode LunDelete::writeHeaderData(IOTracker& iot)
{
    OVU_ASSERT(initialised);
    ctrl->CRC = HeaderCRC(*ctrl);
    const StatusCode rc = zmdt()->WriteThroughCache(ctrl, 1, zone0Entry.zone, zone0Entry.startOffset, iot);
    if (rc != StatusCode::Success)
        LD_ERROR("Lun-Del:writeHeaderData: can't write metadata header, " << rc);
    return rc;
}

StatusCode LunDelete::createZone0()
{
    Zone0InfoTable* z0 = Zone0InfoTable::GetInstance();
    zone0Entry = *z0->GetEntry(kRecordId);
    OVU_ASSERT(initialised);
    const uint32_t n = payloadBytes() / SECTOR_SIZE;
    recordSize = SECTOR_SIZE + MAX_DEL_LUNS * n * SECTOR_SIZE;
    IOTracker iot(IOTracker::RW);
    zone0Entry = *z0->CreateEntry(kRecordId, kVersion, recordSize, kSignature, iot);
    std::memset(ctrl, 0, sizeof *ctrl);
    ctrl->version = kVersion;
    ctrl->numPending = 0;
    ctrl->cltDataLength = n * SECTOR_SIZE;
    const StatusCode rc = writeHeaderData(iot);
    iot.commit();
    return rc;
}

void LunDelete::readHeaderData()
{
    Zone0InfoTable* z0 = Zone0InfoTable::GetInstance();
    zone0Entry = *z0->GetEntry(kRecordId);
    OVU_ASSERT(initialised);
    if (zone0Entry.length == 0 || std::memcmp(zone0Entry.userSignature, kSignature, 8) != 0) {
        if (createZone0() != StatusCode::Success)
            LD_ERROR("Lun-Del:readHeaderData: can't create zone0 user area!");
    } else {
        IOTracker ro(IOTracker::READ_ONLY);
        if (zmdt()->ReadThroughCache(ctrl, 1, zone0Entry.zone, zone0Entry.startOffset, ro) != StatusCode::Success) {
            LD_ERROR("Lun-Del:readHeaderData: can't read zone0 user area!");
            if (createZone0() != StatusCode::Success)
                LD_ERROR("Lun-Del:readHeaderData: can't re-create zone0 user area!");
        }
    }
    const uint32_t stored = ctrl->CRC;
    ctrl->CRC = HeaderCRC(*ctrl);
    if (ctrl->version != kVersion || stored != ctrl->CRC || zone0Entry.version != kVersion) {
        // Starting afresh loses the pending deletions: their space leaks, no data is lost.
        LD_ERROR("Lun-Del:readHeaderData: metadata problem, re-creating. "
                 << "version read = " << ctrl->version << " version supported = " << kVersion);
        {
            IOTracker rw(IOTracker::RW);
            if (z0->EraseEntry(kRecordId, rw) != StatusCode::Success)
                LD_ERROR("Lun-Del:readHeaderData: can't erase broken zone0 user area!");
            rw.commit();
        }
        if (createZone0() != StatusCode::Success)
            LD_ERROR("Lun-Del:readHeaderData: can't re-create zone0 user area!");
    }
    const uint32_t tmpCltDataSize = payloadBytes();
    OVU_ASSERT_OP(tmpCltDataSize, ==, ctrl->cltDataLength);
    recordSize = SECTOR_SIZE + MAX_DEL_LUNS * ctrl->cltDataLength;
}

StatusCode LunDelete::writeSlot(uint32_t slot, uint8_t* data, IOTracker& iot)
{
    OVU_ASSERT_OP(slot, <, MAX_DEL_LUNS);
    const StatusCode rc =
        zmdt()->WriteThroughCache(data, ctrl->cltDataLength / SECTOR_SIZE, zone0Entry.zone,
                                  zone0Entry.startOffset + SECTOR_SIZE + slot * ctrl->cltDataLength, iot);
    if (rc != StatusCode::Success)
        LD_ERROR("Lun-Del:writeCltData: can't write slot payload, " << rc);
    return rc;
}

StatusCode LunDelete::writeCltData(uint32_t slot, uint8_t* data, IOTracker& iot) { return writeSlot(slot, data, iot); }

StatusCode LunDelete::writeCltData(uint32_t slot, uint8_t* data)
{
    IOTracker iot(IOTracker::RW);
    const StatusCode rc = writeSlot(slot, data, iot);
    iot.commit();
    return rc;
}

StatusCode LunDelete::readCltData(uint32_t slot, CLT& clt)
{
    ExtendingLockObject::ExclusiveLockInstance hold(&eLunDelCtrlLock);
    OVU_ASSERT_OP(slot, <, MAX_DEL_LUNS);
    if (ctrl->numPending == 0) {
        LD_ERROR("Lun-del: readCltData: ALL slots empty!");
        return StatusCode::InternalError;
    }
    if (ctrl->pending[slot] == 0) {
        LD_ERROR("Lun-del: readCltData: slot " << slot << " EMPTY!");
        return StatusCode::InternalError;
    }
    const uint32_t slotOffset = slot * ctrl->cltDataLength;
    OVU_ASSERT_OP(slotOffset % SECTOR_SIZE, ==, 0);
    IOTracker ro(IOTracker::READ_ONLY);
    const StatusCode rc = zmdt()->ReadThroughCache(clt.record + SECTOR_SIZE, ctrl->cltDataLength / SECTOR_SIZE,
                                                   zone0Entry.zone,
                                                   zone0Entry.startOffset + SECTOR_SIZE + slotOffset, ro);
    if (rc != StatusCode::Success) {
        LD_ERROR("Lun-Del:readCltData: can't read slot payload, " << rc);
        return rc;
    }
    std::memcpy(clt.record + CATLookupTable::kOffLunRecords, &ctrl->slots[slot], CATLookupTable::kLunRecordBytes);
    std::memcpy(clt.record + CATLookupTable::kOffMaxLbaHigh, &ctrl->maxLbaHigh[slot], 4);
    clt.diskPackLoaded = true;
    clt.lbaLimit[0] = clt.GetMaxLBA(0) + CATManager::kLookupSlack;
    return StatusCode::Success;
}
