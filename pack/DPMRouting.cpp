// Transfers addressed by logical disk: the slot is looked up under a shared
// hold of the pack record and the transfer runs without it.

#include "pack/DiskPackManager.h"

#include <sstream>

#include "disk/DiskLBAMetaDataTracker.h"
#include "disk/DiskManager.h"
#include "platform/OSWrappers.h"
#include "system/SystemManager.h"
#include "util/IOTracker.h"

bool DiskPackManager::slotOf(uint16_t ld, uint16_t& slot, IOTracker& iot)
{
    diskInfo.globalDISLock.LockShared(iot);
    const DIS::LogicalDiskContainer* c = presentDisk(ld);
    if (c)
        slot = c->slot;
    diskInfo.globalDISLock.LockRelease(iot);
    return c != nullptr;
}

StatusCode DiskPackManager::afterTransfer(const char* who, uint16_t ld, uint64_t lba, StatusCode rc,
                                          IOTracker& iot)
{
    if (rc == StatusCode::DiskNotPresent) {
        // The disk went away under the transfer.
        ExtendingLockObject::SharedLockInstance hold(&diskInfo.globalDISLock, iot);
        rebootIfCritical(ld);
    }
    dpmTraceVrbm << "DPM::" << who << ": LD #" << ld << " transaction " << iot.getID() << " LBA 0x" << std::hex
                 << lba << std::dec << " " << rc << std::endl;
    return rc;
}

StatusCode DiskPackManager::readThroughCache(void* buf, int32_t count, uint16_t ld, uint64_t& lba,
                                             IOTracker& iot)
{
    StatusCode rc = StatusCode::Success;
    if (apiErrorFires(ReadThroughCacheDNP, StatusCode::DiskNotPresent, rc))
        return rc;
    uint16_t slot = 0;
    if (!slotOf(ld, slot, iot))
        return StatusCode::DiskNotPresent;
    rc = SystemManager::GetInstance()->pDiskLBAMetaDataTracker->ReadThroughCache(buf, static_cast<uint32_t>(count),
                                                                                  slot, lba, iot);
    return afterTransfer("readThroughCache", ld, lba, rc, iot);
}

StatusCode DiskPackManager::writeThroughCache(void* buf, int32_t count, uint16_t ld, uint64_t& lba,
                                              IOTracker& iot)
{
    StatusCode rc = StatusCode::Success;
    if (apiErrorFires(WriteThroughCacheDNP, StatusCode::DiskNotPresent, rc))
        return rc;
    uint16_t slot = 0;
    if (!slotOf(ld, slot, iot))
        return StatusCode::DiskNotPresent;
    rc = SystemManager::GetInstance()->pDiskLBAMetaDataTracker->WriteThroughCache(
        buf, static_cast<uint32_t>(count), slot, lba, true, iot);
    return afterTransfer("writeThroughCache", ld, lba, rc, iot);
}

StatusCode DiskPackManager::readData(uint16_t ld, DataWindow& window, uint64_t& lba, IOTracker& iot)
{
    StatusCode rc = StatusCode::Success;
    if (apiErrorFires(ReadDataDNP, StatusCode::DiskNotPresent, rc))
        return rc;
    uint16_t slot = 0;
    if (!slotOf(ld, slot, iot))
        return StatusCode::DiskNotPresent;
    rc = DiskManager::GetInstance()->ReadData(slot, window, lba, iot);
    return afterTransfer("readData", ld, lba, rc, iot);
}

StatusCode DiskPackManager::writeData(uint16_t ld, DataWindow& window, uint64_t& lba, IOTracker& iot)
{
    StatusCode rc = StatusCode::Success;
    if (apiErrorFires(WriteDataDNP, StatusCode::DiskNotPresent, rc))
        return rc;
    uint16_t slot = 0;
    if (!slotOf(ld, slot, iot))
        return StatusCode::DiskNotPresent;
    rc = DiskManager::GetInstance()->WriteData(slot, window, lba, iot, 0);
    return afterTransfer("writeData", ld, lba, rc, iot);
}

bool DiskPackManager::routeRequests(_IORequest* requests, uint32_t n, IOTracker& iot)
{
    bool missing = false;
    ExtendingLockObject::SharedLockInstance hold(&diskInfo.globalDISLock, iot);
    for (uint32_t i = 0; i < n; ++i) {
        const DIS::LogicalDiskContainer* c = presentDisk(requests[i].logicalDisk);
        if (c) {
            requests[i].slot = c->slot;
        } else {
            rebootIfCritical(requests[i].logicalDisk);
            requests[i].status = StatusCode::DiskNotPresent;
            missing = true;
        }
    }
    return missing;
}

StatusCode DiskPackManager::readDataFastest(_IORequest* requests, uint32_t n, IOTracker& iot)
{
    StatusCode rc = StatusCode::Success;
    if (apiErrorFires(ReadDataParallelNE, StatusCode::NotExecuted, rc))
        return rc;
    const bool missing = routeRequests(requests, n, iot);
    rc = DiskManager::GetInstance()->FastestDiskRead(requests, n, iot);
    return missing && rc == StatusCode::Success ? StatusCode::DiskNotPresent : rc;
}

StatusCode DiskPackManager::readDataParallel(_IORequest* requests, uint32_t n, IOTracker& iot)
{
    StatusCode rc = StatusCode::Success;
    if (apiErrorFires(ReadDataParallelNE, StatusCode::NotExecuted, rc))
        return rc;
    const bool missing = routeRequests(requests, n, iot);
    rc = DiskManager::GetInstance()->ParallelDiskRead(requests, n);
    return missing && rc == StatusCode::Success ? StatusCode::DiskNotPresent : rc;
}

StatusCode DiskPackManager::writeDataParallel(_IORequest* requests, uint32_t n, IOTracker& iot)
{
    StatusCode rc = StatusCode::Success;
    if (apiErrorFires(WriteDataParallelNE, StatusCode::NotExecuted, rc))
        return rc;
    const bool missing = routeRequests(requests, n, iot);
    rc = DiskManager::GetInstance()->ParallelDiskWrite(requests, n);
    return missing && rc == StatusCode::Success ? StatusCode::DiskNotPresent : rc;
}

template <class Pick>
StatusCode DiskPackManager::diskList(const char* who, std::vector<uint16_t>& list, IOTracker& iot, Pick pick)
{
    dpmTraceVrbh << ">>>> DPM::" << who << std::endl;
    {
        ExtendingLockObject::SharedLockInstance hold(&diskInfo.globalDISLock, iot);
        for (uint16_t ld = 0; ld < MaxLogicalDisks; ++ld)
            if (pick(ld))
                list.push_back(ld);
    }
    dpmTraceVrbh << "<<<< DPM::" << who << std::endl;
    return StatusCode::Success;
}

StatusCode DiskPackManager::getTotalDiskList(std::vector<uint16_t>& list, IOTracker& iot)
{
    StatusCode rc = StatusCode::Success;
    if (apiErrorFires(GetTotalDiskListDNP, StatusCode::DiskNotPresent, rc))
        return rc;
    return diskList("getTotalDiskList", list, iot,
                    [&](uint16_t ld) { return (diskInfo.globalDis.logicalDisks >> ld & 1) != 0; });
}

StatusCode DiskPackManager::getMissingDiskList(std::vector<uint16_t>& list, IOTracker& iot)
{
    return diskList("getMissingDiskList", list, iot, [&](uint16_t ld) {
        return (diskInfo.globalDis.logicalDisks >> ld & 1) != 0 && !diskInfo.logicalDisk[ld];
    });
}

StatusCode DiskPackManager::getAvailableDiskList(std::vector<uint16_t>& list, IOTracker& iot)
{
    return diskList("getAvailableDiskList", list, iot, [&](uint16_t ld) { return diskInfo.logicalDisk[ld] != nullptr; });
}

StatusCode DiskPackManager::getCriticalDiskList(std::vector<uint16_t>& list, IOTracker& iot)
{
    return diskList("getCriticalDiskList", list, iot,
                    [&](uint16_t ld) { return (diskInfo.globalDis.criticalDisks >> ld & 1) != 0; });
}

void DiskPackManager::rebootIfCritical(uint16_t ld)
{
    OVU_ASSERT(diskInfo.globalDISLock.OwnsLock ());
    if (ld >= MaxLogicalDisks || (m_criticalDiskBitmap >> ld & 1) == 0)
        return;
    std::ostringstream msg;
    msg << "DPM::rebootIfCritical: LD #" << ld << " IS CRITICAL AND MISSING REBOOTING";
    DIS::post(msg.str());
    dpmTraceInfo << msg.str() << std::endl;
    SystemManager::GetInstance()->nonViableDiskPack("DPM");
}
