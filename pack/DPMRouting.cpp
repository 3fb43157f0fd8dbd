// Transfers addressed by logical disk: the slot is looked up under a shared
// hold of the pack record and the transfer runs without it.

#include "pack/DiskPackManager.h"

#include <sstream>

#include "disk/DiskLBAMetaDataTracker.h"
#include "disk/DiskManager.h"
#include "pack/MissedWrites.h"
#include "platform/OSWrappers.h"
#include "include/SystemState.h"
#include "util/IOTracker.h"

// Returns false and leaves slot untouched when the logical disk has no disk. The answer may be out
// of date as soon as the lock is released; a transfer that then fails with DiskNotPresent is dealt
// with in afterTransfer.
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

// The common path of the single transfers: error injection, slot lookup, the transfer without the
// lock, then the check of its status. Not holding the lock keeps a slow disk from blocking a
// membership change.
template <class Transfer>
StatusCode DiskPackManager::singleTransfer(unsigned long point, const char* who, uint16_t ld, uint64_t lba,
                                           IOTracker& iot, Transfer transfer)
{
    StatusCode rc = StatusCode::Success;
    if (apiErrorFires(point, StatusCode::DiskNotPresent, rc))
        return rc;
    uint16_t slot = 0;
    // Nothing is issued for an absent disk; for writes the returned status makes missedIfAbsent
    // record the loss.
    if (!slotOf(ld, slot, iot))
        return StatusCode::DiskNotPresent;
    return afterTransfer(who, ld, lba, transfer(slot), iot);
}

// A failed read is not recorded as missed, as it does not put the disk behind the others.
StatusCode DiskPackManager::readThroughCache(void* buf, int32_t count, uint16_t ld, uint64_t& lba, IOTracker& iot)
{
    return singleTransfer(ReadThroughCacheDNP, "readThroughCache", ld, lba, iot, [&](uint16_t slot) {
        return SystemState::GetInstance()->pDiskLBAMetaDataTracker->ReadThroughCache(
            buf, static_cast<uint32_t>(count), slot, lba, iot);
    });
}

StatusCode DiskPackManager::writeThroughCache(void* buf, int32_t count, uint16_t ld, uint64_t& lba, IOTracker& iot)
{
    // The wrapper sees every way of getting DiskNotPresent: an injected error, no disk at the
    // lookup, or one lost during the transfer.
    return missedIfAbsent(ld, singleTransfer(WriteThroughCacheDNP, "writeThroughCache", ld, lba, iot, [&](uint16_t slot) {
        return SystemState::GetInstance()->pDiskLBAMetaDataTracker->WriteThroughCache(
            buf, static_cast<uint32_t>(count), slot, lba, true, iot);
    }));
}

// Before the answer goes up: the disk is behind the others from here on.
StatusCode DiskPackManager::missedIfAbsent(uint16_t ld, StatusCode rc)
{
    // Only absence counts here. Other errors pass through unrecorded, and the status is returned
    // unchanged in both cases.
    if (rc == StatusCode::DiskNotPresent)
        MissedWrites::GetInstance()->Missed(ld);
    return rc;
}

StatusCode DiskPackManager::readData(uint16_t ld, DataWindow& window, uint64_t& lba, IOTracker& iot)
{
    return singleTransfer(ReadDataDNP, "readData", ld, lba, iot, [&](uint16_t slot) {
        return DiskManager::GetInstance()->ReadData(slot, window, lba, iot);
    });
}

StatusCode DiskPackManager::writeData(uint16_t ld, DataWindow& window, uint64_t& lba, IOTracker& iot)
{
    return missedIfAbsent(ld, singleTransfer(WriteDataDNP, "writeData", ld, lba, iot, [&](uint16_t slot) {
        return DiskManager::GetInstance()->WriteData(slot, window, lba, iot, 0);
    }));
}

// Gives each request either a slot or the status DiskNotPresent, and returns true if at least one
// got the latter. One hold covers the loop, so all slots come from the same state of the pack; it
// ends before the transfer starts.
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

// Routes the whole array, then runs the transfer over it. An injected error returns before
// routing, leaving the requests untouched and issued unset.
template <class Transfer>
StatusCode DiskPackManager::arrayTransfer(unsigned long point, _IORequest* requests, uint32_t n, IOTracker& iot,
                                          Transfer transfer, bool* issued)
{
    StatusCode rc = StatusCode::Success;
    if (apiErrorFires(point, StatusCode::NotExecuted, rc))
        return rc;
    if (issued)
        *issued = true;
    const bool missing = routeRequests(requests, n, iot);
    // The transfer gets the full array, including requests already marked DiskNotPresent. An error
    // of its own takes precedence; a missing disk only turns Success into DiskNotPresent.
    rc = transfer();
    // The requests that were served hold their data either way.
    return missing && rc == StatusCode::Success ? StatusCode::DiskNotPresent : rc;
}

StatusCode DiskPackManager::readDataFastest(_IORequest* requests, uint32_t n, IOTracker& iot)
{
    // Shares its injection point with readDataParallel, so an error armed there can fire in
    // either.
    return arrayTransfer(ReadDataParallelNE, requests, n, iot,
                         [&] { return DiskManager::GetInstance()->FastestDiskRead(requests, n, iot); });
}

StatusCode DiskPackManager::readDataParallel(_IORequest* requests, uint32_t n, IOTracker& iot)
{
    return arrayTransfer(ReadDataParallelNE, requests, n, iot,
                         [&] { return DiskManager::GetInstance()->ParallelDiskRead(requests, n); });
}

// Takes the result from each request, not from the overall status. With three requests and the
// second one's disk absent, the call returns DiskNotPresent, but only that logical disk is
// recorded as missed.
StatusCode DiskPackManager::writeDataParallel(_IORequest* requests, uint32_t n, IOTracker& iot)
{
    bool issued = false;
    const StatusCode rc = arrayTransfer(
        WriteDataParallelNE, requests, n, iot, [&] { return DiskManager::GetInstance()->ParallelDiskWrite(requests, n); },
        &issued);
    // The statuses are this transfer's only when it was issued.
    for (uint32_t i = 0; issued && i < n; ++i)
        missedIfAbsent(requests[i].logicalDisk, requests[i].status);
    return rc;
}

// Appends the numbers that pick accepts, in ascending order. The list is not cleared first, so
// callers pass an empty one. pick runs under the shared hold and may read diskInfo directly.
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

// Members by the bits of the record, whether or not their disk is there: logicalDisks of 0x0B
// gives 0, 1 and 3.
StatusCode DiskPackManager::getTotalDiskList(std::vector<uint16_t>& list, IOTracker& iot)
{
    StatusCode rc = StatusCode::Success;
    if (apiErrorFires(GetTotalDiskListDNP, StatusCode::DiskNotPresent, rc))
        return rc;
    return diskList("getTotalDiskList", list, iot,
                    [&](uint16_t ld) { return (diskInfo.globalDis.logicalDisks >> ld & 1) != 0; });
}

// A member is missing when its bit is set but it has no container. With logicalDisks of 0x0B and
// containers for 0 and 3, the list is just 1.
StatusCode DiskPackManager::getMissingDiskList(std::vector<uint16_t>& list, IOTracker& iot)
{
    return diskList("getMissingDiskList", list, iot, [&](uint16_t ld) {
        return (diskInfo.globalDis.logicalDisks >> ld & 1) != 0 && !diskInfo.logicalDisk[ld];
    });
}

// Goes by the containers alone and does not look at the membership bits.
StatusCode DiskPackManager::getAvailableDiskList(std::vector<uint16_t>& list, IOTracker& iot)
{
    return diskList("getAvailableDiskList", list, iot, [&](uint16_t ld) { return diskInfo.logicalDisk[ld] != nullptr; });
}

// Reads the critical bits of the pack record, not m_criticalDiskBitmap, which
// updateCriticalDiskMap maintains and rebootIfCritical tests.
StatusCode DiskPackManager::getCriticalDiskList(std::vector<uint16_t>& list, IOTracker& iot)
{
    return diskList("getCriticalDiskList", list, iot,
                    [&](uint16_t ld) { return (diskInfo.globalDis.criticalDisks >> ld & 1) != 0; });
}

// For a disk the caller has found absent; it does not check for the absence itself. The caller
// must hold globalDISLock, and a shared hold will do.
void DiskPackManager::rebootIfCritical(uint16_t ld)
{
    OVU_ASSERT(diskInfo.globalDISLock.OwnsLock ());
    // The range test guards the shift, since the number may come straight from a request. An
    // unknown or non-critical disk returns quietly, and the caller reports DiskNotPresent.
    if (ld >= MaxLogicalDisks || (m_criticalDiskBitmap >> ld & 1) == 0)
        return;
    std::ostringstream msg;
    msg << "DPM::rebootIfCritical: LD #" << ld << " IS CRITICAL AND MISSING REBOOTING";
    DIS::post(msg.str());
    dpmTraceInfo << msg.str() << std::endl;
    SystemState::GetInstance()->nonViableDiskPack("DPM");
}
