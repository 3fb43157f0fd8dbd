// Reads and writes of region data. A request names a logical disk, a region
// and a byte offset in the region's data; it is checked against the disk's
// allocation metadata and handed to the disk pack manager at its LBA.

#include "zone/RegionManager.h"

#include <string>

#include "buffers/DataWindow.h"
#include "disk/DiskManager.h"
#include "pack/DiskPackManager.h"
#include "util/IOTracker.h"

namespace {

// Region I/O of the user-data and metadata paths consults different points.
bool isMetaTransaction(const IOTracker& iot) { return iot.isMeta(); }

}  // namespace

StatusCode RegionManager::checkTransfer(const LogicalDiskMap* map, uint32_t region, uint32_t offset,
                                        uint32_t length)
{
    if (!map)
        return StatusCode::DiskNotPresent;
    if (region == 0 || region >= map->getRegionCount() || !map->metaData->bitmap->isSet(region))
        return StatusCode::RM_RegionNumberInvalid;
    // A transfer that starts inside the data but runs on would overwrite the
    // region's padding (its recovery block) or the next region.
    const uint64_t dataBytes = uint64_t(map->metaData->regionSectors()) * rm::SectorBytes;
    if (offset >= dataBytes || length > dataBytes - offset)
        return StatusCode::RM_BadOffset;
    return StatusCode::Success;
}

StatusCode RegionManager::ReadData(uint16_t ld, uint32_t region, uint32_t offset, DataWindow& window,
                                   IOTracker& iot)
{
    StatusCode rc = StatusCode::Success;
    if (apiPointFires(isMetaTransaction(iot) ? ApiReadMetaData : ApiReadUserData, StatusCode::ReadError, rc))
        return rc;
    ExtendingLockObject::SharedLockInstance hold(&RMldMapLock, iot);
    rmTraceVrblFlow << "RM::ReadData: LD: " << ld << " RN: " << region << " RO: " << offset << std::endl;
    LogicalDiskMap* map = FindLogicalDisk(ld);
    rc = checkTransfer(map, region, offset, window.GetLength());
    if (rc != StatusCode::Success) {
        rmTraceAllError << "RM::ReadData: logicalDisk " << ld << " region " << region << " offset " << offset
                        << transferRefusal(rc) << std::endl;
        return rc;
    }
    uint64_t lba = calcOnDiskLBA(map, region, offset);
    rmTraceVrbhFlow << "---- RM::ReadData: LBA: " << lba << std::endl;
    rmTraceVrbhFlow << "---- RM::ReadData: LogicalDisk: " << ld << " Region: " << region << " Offset: " << offset
                    << " = LBA: " << lba << " Length: " << window.GetLength() << std::endl;
    rc = mDiskPackManager->readData(ld, window, lba, iot);
    rmTraceVrblFlow << "RM::ReadData: Status: " << rc << std::endl;
    return rc;
}

StatusCode RegionManager::WriteData(uint16_t ld, uint32_t region, uint32_t offset, DataWindow& window,
                                    IOTracker& iot)
{
    if (!mReadWriteMode.load()) {
        rmTraceAllError << "RM::WriteData: logicalDisk " << ld << " region " << region << " offset " << offset
                        << ". Read Only Mode!" << std::endl;
        return StatusCode::ReadOnlyMode;
    }
    StatusCode rc = StatusCode::Success;
    if (isMetaTransaction(iot)) {
        if (apiPointFires(ApiWriteMetaData, StatusCode::WriteError, rc))
            return rc;
    } else {
        if (apiPointFires(ApiWriteUserData, StatusCode::WriteError, rc))
            return rc;
        if (ld < 4) {
            if (apiPointFires(ApiWriteDataLD0 + ld, StatusCode::WriteError, rc))
                return rc;
            if (regionPointFires(ApiWriteDataLD0Reg + ld, region, rc))
                return rc;
        }
    }
    ExtendingLockObject::SharedLockInstance hold(&RMldMapLock, iot);
    rmTraceVrblFlow << "RM::WriteData: LD: " << ld << " RN: " << region << " RO: " << offset << std::endl;
    LogicalDiskMap* map = FindLogicalDisk(ld);
    rc = checkTransfer(map, region, offset, window.GetLength());
    if (rc != StatusCode::Success) {
        rmTraceAllError << "RM::WriteData: logicalDisk " << ld << " region " << region << " offset " << offset
                        << transferRefusal(rc) << std::endl;
        return rc;
    }
    uint64_t lba = calcOnDiskLBA(map, region, offset);
    rmTraceVrbhFlow << "---- RM::WriteData: LBA: " << lba << " Offset: " << offset << std::endl;
    rmTraceVrbhFlow << "---- RM::WriteData: LogicalDisk: " << ld << " Region: " << region << " Offset: " << offset
                    << " = LBA: " << lba << " Length: " << window.GetLength() << std::endl;
    mErrorInjection.ioErrorInject(IoWriteUserData, iot);
    rc = mDiskPackManager->writeData(ld, window, lba, iot);
    rmTraceVrblFlow << "RM::WriteData: Status: " << rc << std::endl;
    return rc;
}

bool RegionManager::regionPointFires(uint32_t num, uint32_t region, StatusCode& sc)
{
    bool fired = false;
    const StatusCode code = mErrorInjection.apiErrorInject(num, StatusCode::WriteError, fired);
    if (!fired || mErrorInjection.apiExtraInfo(num) != region)
        return false;
    std::string name;
    std::string description;
    mErrorInjection.apiErrorName(num, name, description);
    mErrorInjection.getTrace() << "Injecting API Error: " << name << " " << description << " with StatusCode "
                               << code << std::endl;
    sc = code;
    return true;
}

const char* RegionManager::transferRefusal(StatusCode rc)
{
    if (rc == StatusCode::DiskNotPresent)
        return ". Disk not present!";
    if (rc == StatusCode::RM_RegionNumberInvalid)
        return ". Region Number Invalid!";
    return ". Bad Offset!";
}

StatusCode RegionManager::batchTransfer(BatchKind kind, _IORequest* requests, uint32_t count, IOTracker& iot)
{
    static const char* const names[] = {"RM::ReadDataParallel", "RM::ReadDataFastest", "RM::WriteDataParallel"};
    const char* name = names[kind];
    const bool write = kind == BatchWrite;
    if (write)
        OVU_ASSERT(mReadWriteMode.load());
    StatusCode rc = StatusCode::Success;
    if (apiPointFires(write ? ApiWriteUserData : ApiReadUserData,
                      write ? StatusCode::WriteError : StatusCode::ReadError, rc))
        return rc;
    ExtendingLockObject::SharedLockInstance hold(&RMldMapLock, iot);
    StatusCode refused = StatusCode::Success;
    for (uint32_t i = 0; i < count; ++i) {
        _IORequest& req = requests[i];
        rmTraceVrblFlow << name << ": LD: " << req.logicalDisk << " RN: " << req.regionNumber
                        << " RO: " << req.regionOffset << std::endl;
        const LogicalDiskMap* map = FindLogicalDisk(req.logicalDisk);
        const uint32_t length = req.window ? req.window->GetLength() : 0;
        const StatusCode check = checkTransfer(map, req.regionNumber, req.regionOffset, length);
        if (check != StatusCode::Success) {
            // Refused here: the disk layer skips a request whose status is set.
            req.status = check;
            if (refused == StatusCode::Success)
                refused = check;
            rmTraceAllError << name << ": logicalDisk " << req.logicalDisk << " region " << req.regionNumber
                            << " offset " << req.regionOffset << transferRefusal(check) << std::endl;
            continue;
        }
        req.LBA = calcOnDiskLBA(map, req.regionNumber, req.regionOffset);
        req.status = StatusCode::Success;
        rmTraceVrbhFlow << "---- " << name << ": LogicalDisk: " << req.logicalDisk << " Region: " << req.regionNumber
                        << " Offset: " << req.regionOffset << " = LBA: " << req.LBA
                        << " Length: " << length << std::endl;
    }
    if (write)
        mErrorInjection.ioErrorInject(IoWriteUserData, iot);
    switch (kind) {
    case BatchRead:
        rc = mDiskPackManager->readDataParallel(requests, count, iot);
        break;
    case BatchFastest:
        rc = mDiskPackManager->readDataFastest(requests, count, iot);
        break;
    case BatchWrite:
        rc = mDiskPackManager->writeDataParallel(requests, count, iot);
        break;
    }
    if (rc == StatusCode::Success)
        rc = refused;
    rmTraceVrblFlow << name << ": Status: " << rc << std::endl;
    return rc;
}

StatusCode RegionManager::ReadDataParallel(_IORequest* requests, uint32_t count, IOTracker& iot)
{
    return batchTransfer(BatchRead, requests, count, iot);
}

StatusCode RegionManager::ReadDataFastest(_IORequest* requests, uint32_t count, IOTracker& iot)
{
    return batchTransfer(BatchFastest, requests, count, iot);
}

StatusCode RegionManager::WriteDataParallel(_IORequest* requests, uint32_t count, IOTracker& iot)
{
    return batchTransfer(BatchWrite, requests, count, iot);
}

StatusCode RegionManager::GetLBA(uint64_t& lba, uint16_t ld, uint32_t region, uint32_t offset)
{
    ExtendingLockObject::SharedLockInstance hold(&RMldMapLock);
    LogicalDiskMap* map = FindLogicalDisk(ld);
    if (!map) {
        rmTraceAllError << "RM::GetLBA: LD=" << ld << " is not present" << std::endl;
        return StatusCode::DiskNotPresent;
    }
    if (region >= map->getRegionCount() || uint64_t(offset) >= uint64_t(map->metaData->regionSectors()) * rm::SectorBytes)
        return StatusCode::RM_BadOffset;
    lba = calcOnDiskLBA(map, region, offset);
    return StatusCode::Success;
}

StatusCode RegionManager::Flush(uint16_t ld, IOTracker& iot)
{
    if (!mReadWriteMode.load())
        return StatusCode::ReadOnlyMode;
    ExtendingLockObject::SharedLockInstance hold(&RMldMapLock, iot);
    if (!FindLogicalDisk(ld))
        return StatusCode::Success;
    const StatusCode rc = mDiskPackManager->flush(ld, iot);
    return rc == StatusCode::DiskNotPresent ? StatusCode::Success : rc;
}
