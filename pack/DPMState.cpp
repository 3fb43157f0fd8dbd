// The disk pack manager's life cycle, queries, layout check, new pack record
// and disk qualification.

#include "pack/DiskPackManager.h"

#include <bit>
#include <cstring>
#include <sstream>

#include "disk/DiskIdentifier.h"
#include "disk/DiskLBAMetaDataTracker.h"
#include "disk/DiskManager.h"
#include "pack/EventLogManager.h"
#include "platform/OSWrappers.h"
#include "sim/platform.h"
#include "include/SystemState.h"
#include "system/SystemPolicy.h"
#include "util/EventManager.h"

namespace {

// One bit per possible logical disk, bit n for disk n. The shift is done in 32 bits, so
// MaxLogicalDisks must stay below 32.
constexpr uint32_t kAllLogicalDisks = (uint32_t(1) << DiskPackManager::MaxLogicalDisks) - 1;

// Bits at or above MaxLogicalDisks are masked off before counting, so stray high bits in a bitmap
// never raise the result. A bitmap of 0b1011 counts as 3.
uint32_t countLogicalDisks(uint32_t bitmap)
{
    return static_cast<uint32_t>(std::popcount(bitmap & kAllLogicalDisks));
}

} // namespace

void DiskPackManager::declareStatePoints()
{
    // I/O points are numbered apart from the API points below, so 0 and 1 here do not collide with
    // the first two rows of the table.
    mErrorInjection.declareIOInjectionPoint("findDisInRange", 0, "Cause a DIS read to fail");
    mErrorInjection.declareIOInjectionPoint("expungeError", 1, "DIS update during expunge fails");
    static const char* const points[][2] = {
        {"updateRMLBA.DNP", "RM LBA change gets a DNP"},
        {"getRMLBA.DNP", "RM LBA retrieval gets a DNP"},
        {"writeData.DNP", "writeData gets a DNP"},
        {"readData.DNP", "readData gets a DNP"},
        {"getCapacity.DNP", "getCapacity gets a DNP"},
        {"deleteLogicalDisk.DNP", "deleteLogicalDisk gets a DNP"},
        {"getTotalDiskList.DNP", "getTotalDiskList gets a DNP"},
        {"getDPMMetaDataLBA.DNP", "getDPMMetaDataLBA gets a DNP"},
        {"flush.DNP", "flush gets a DNP"},
        {"getSlotNum.DNP", "getSlotNum gets a DNP"},
        {"getSlotNum.DPNL", "getSlotNum returns DiskPackNotLoaded"},
        {"getLdNum.DNP", "getLdNum gets a DNP"},
        {"getLdNum.DPNL", "getLdNum returns DiskPackNotLoaded"},
        {"readThroughCache.DNP", "readThroughCache gets a DNP"},
        {"writeThroughCache.DNP", "writeThroughCache gets a DNP"},
        {"getRawDisInfo.DNP", "getRawDisInfo gets a DNP"},
        {"writeDataParallel.NE", "writeDataParallel returns NotExecuted"},
        {"readDataParallel.NE", "readDataParallel returns NotExecuted"},
    };
    // A row's position is its point number, and apiErrorFires is called with ApiPoint values, so
    // the table must keep the order of that enum. For example, "getLdNum.DNP" is row 11, which is
    // GetLdNumDNP. A row inserted in one place only would shift the points after it onto the wrong
    // calls.
    unsigned long n = 0;
    for (const auto& p : points)
        mErrorInjection.declareAPIInjectionPoint(p[0], n++, p[1]);
}

StatusCode DiskPackManager::Initialize()
{
    // A second call is refused before any handler is added, so no event type gets this manager
    // registered twice.
    if (m_dpmInitialized) {
        DIS::post("DPM::initialize: ERROR, called > 1 times!");
        return StatusCode::InitFailed;
    }
    EventManager* events = EventManager::GetInstance();
    // All five event types share one static handler; it receives this manager as its object
    // pointer and has to tell the events apart by type.
    for (EVENT_TYPE type : {eLogExpung, ePhyExpung, eDISRepair, eQAInsertD, eQARemoveD})
        events->AddHandlerStart(type, this, &DiskPackManager::doDpmEvent);
    m_dpmInitialized = true;
    return StatusCode::Success;
}

StatusCode DiskPackManager::UnloadDiskPack()
{
    diskPackLoading = false;
    loadPastCommitPoint = false;
    {
        // The record is emptied under the exclusive hold, so queries that take the shared hold see
        // either the old pack or the empty record, never a half-cleared one.
        ExtendingLockObject::ExclusiveLockInstance hold(&diskInfo.globalDISLock);
        diskInfo.reset();
    }
    // Back to the value the member starts with, so an unloaded manager reports the same failure
    // reason as one that has not loaded a pack yet.
    m_loadFailureReason = 1;
    m_criticalDiskBitmap = 0;
    diskPackLoaded = false;
    return StatusCode::Success;
}

StatusCode DiskPackManager::internalConsistencyCheck(std::ostream& out)
{
    // A pack that is still loading is refused too. The check itself is externalConsistencyCheck,
    // which also marks disagreeing copies for repair, so this call is not purely a read.
    if (!diskPackLoaded) {
        dpmTraceError << "DPM::internalConsistencyCheck:" << "DISK PACK NOT LOADED" << std::endl;
        return StatusCode::DiskPackNotLoaded;
    }
    return externalConsistencyCheck(out);
}

void DiskPackManager::PerfInfo(std::ostream& out, bool verbose, bool clear)
{
    // Indexed by the Timing enum, so titles and enumerators must be kept in the same order.
    static const char* const titles[TimingCount] = {
        "DPM ReadData (userdata) timings:", "DPM WriteData (userdata) timings:", "DPM ReadData (metadata) timings:",
        "DPM WriteData (metadata) timings:", "DPM hot plug timings:", "DPM cache flush timings:",
    };
    for (unsigned i = 0; i < TimingCount; ++i) {
        // Clearing takes the place of printing: with clear set, every accumulator is emptied and
        // nothing goes to out.
        if (clear) {
            m_timing[i].Clear();
            continue;
        }
        out << titles[i] << std::endl;
        m_timing[i].Dump(out, !verbose, 1);
    }
}

// Loading counts as loaded here, so slot and logical disk lookups already work while the cold
// start is running.
bool DiskPackManager::loadedOrLoading()
{
    return diskPackLoaded || diskPackLoading;
}

// Takes no lock itself; the pointer returned is good only while the caller keeps its hold on
// globalDISLock. An expunged disk gives null even though its container is still in the table, and
// an ld out of range gives null instead of reading past the table.
DIS::LogicalDiskContainer* DiskPackManager::presentDisk(uint16_t ld)
{
    if (ld >= MaxLogicalDisks)
        return nullptr;
    DIS::LogicalDiskContainer* c = diskInfo.logicalDisk[ld];
    return c && !c->hasFlags(dis::DIS_EXPUNGED) ? c : nullptr;
}

StatusCode DiskPackManager::getLdNumNoLock(uint16_t slot, uint16_t& ld)
{
    // Set before the search, so a miss leaves MaxLogicalDisks in ld, a value that no valid disk
    // has.
    ld = MaxLogicalDisks;
    for (uint16_t n = 0; n < MaxLogicalDisks; ++n) {
        const DIS::LogicalDiskContainer* c = diskInfo.logicalDisk[n];
        // The expunged flag is not tested, so unlike presentDisk this also finds a disk whose
        // container is marked expunged. If two containers named the same slot, the lower logical
        // disk would win.
        if (c && c->slot == slot) {
            ld = n;
            return StatusCode::Success;
        }
    }
    return StatusCode::DiskNotPresent;
}

StatusCode DiskPackManager::getLdNum(uint16_t slot, uint16_t& ld, IOTracker& iot)
{
    StatusCode rc = StatusCode::Success;
    // The points are tried in order and the second is skipped when the first fires. An injected
    // error returns before the lock is taken and leaves ld as the caller had it, whereas a real
    // failure sets it to MaxLogicalDisks.
    if (apiErrorFires(GetLdNumDNP, StatusCode::DiskNotPresent, rc) ||
        apiErrorFires(GetLdNumDPNL, StatusCode::DiskPackNotLoaded, rc))
        return rc;
    ExtendingLockObject::SharedLockInstance hold(&diskInfo.globalDISLock, iot);
    if (!loadedOrLoading()) {
        ld = MaxLogicalDisks;
        return StatusCode::DiskPackNotLoaded;
    }
    return getLdNumNoLock(slot, ld);
}

StatusCode DiskPackManager::getSlotNum(uint16_t ld, uint16_t& slot, IOTracker& iot)
{
    StatusCode rc = StatusCode::Success;
    if (apiErrorFires(GetSlotNumDNP, StatusCode::DiskNotPresent, rc) ||
        apiErrorFires(GetSlotNumDPNL, StatusCode::DiskPackNotLoaded, rc))
        return rc;
    ExtendingLockObject::SharedLockInstance hold(&diskInfo.globalDISLock, iot);
    if (!loadedOrLoading())
        return StatusCode::DiskPackNotLoaded;
    // The slot is written only on success; each failure path leaves the caller's value alone.
    if (ld >= MaxLogicalDisks || !diskInfo.logicalDisk[ld])
        return StatusCode::DiskNotPresent;
    slot = diskInfo.logicalDisk[ld]->slot;
    return StatusCode::Success;
}

uint32_t DiskPackManager::getNumberOfMissingDisksWithLock()
{
    // Works only under a hold the caller already has. getNumberOfMissingDisks is the variant that
    // takes the shared hold itself.
    OVU_ASSERT(diskInfo.globalDISLock.OwnsLock ());
    uint32_t missing = 0;
    // A disk is missing when the global record lists it as a member but no container was found for
    // it. With logicalDisks 0b1011 and containers for disks 0 and 1, only disk 3 counts, giving 1;
    // disk 2 is no member and is passed over.
    for (uint16_t ld = 0; ld < MaxLogicalDisks; ++ld)
        if ((diskInfo.globalDis.logicalDisks >> ld & 1) != 0 && !diskInfo.logicalDisk[ld])
            ++missing;
    return missing;
}

uint32_t DiskPackManager::getNumberOfMissingDisks(IOTracker& iot)
{
    ExtendingLockObject::SharedLockInstance hold(&diskInfo.globalDISLock, iot);
    return getNumberOfMissingDisksWithLock();
}

uint32_t DiskPackManager::getNumberOfAvailableDisks(IOTracker& iot)
{
    ExtendingLockObject::SharedLockInstance hold(&diskInfo.globalDISLock, iot);
    uint32_t n = 0;
    // Counts containers whatever their flags, so an expunged disk that still has one is included.
    for (uint16_t ld = 0; ld < MaxLogicalDisks; ++ld)
        if (diskInfo.logicalDisk[ld])
            ++n;
    return n;
}

uint32_t DiskPackManager::getNumberOfCriticalDisks(IOTracker& iot)
{
    ExtendingLockObject::SharedLockInstance hold(&diskInfo.globalDISLock, iot);
    // Counts the cached bitmap and does not judge the disks again, so the answer is as old as the
    // last updateCriticalDiskMap, or 0 after an unload.
    return countLogicalDisks(m_criticalDiskBitmap);
}

uint32_t DiskPackManager::getNumberOfLogicalDisks(IOTracker& iot)
{
    ExtendingLockObject::SharedLockInstance hold(&diskInfo.globalDISLock, iot);
    // Counts members according to the global record, whether or not their disks are present.
    return countLogicalDisks(diskInfo.globalDis.logicalDisks);
}

DiskPackId DiskPackManager::getDiskPackId(IOTracker& iot)
{
    ExtendingLockObject::SharedLockInstance hold(&diskInfo.globalDISLock, iot);
    return diskInfo.globalDis.packId;
}

StatusCode DiskPackManager::getDiskPackName(char* buffer, size_t length)
{
    // The hot plug lock comes before the record's lock, as its level demands; isDiskUsable takes
    // them in the same order. Reversing them in one place could deadlock the two.
    LockObject::ExclusiveLockInstance plug(&lDPMhotPlug);
    ExtendingLockObject::SharedLockInstance hold(&diskInfo.globalDISLock);
    if (!diskPackLoaded)
        return StatusCode::DiskPackNotLoaded;
    // The smaller of both sizes bounds the copy. strncpy pads a short name with NULs but adds none
    // when the name fills all n bytes, so a caller must not rely on a terminator.
    const size_t n = std::min(length, sizeof(diskInfo.globalDis.name));
    std::strncpy(buffer, diskInfo.globalDis.name, n);
    return StatusCode::Success;
}

StatusCode DiskPackManager::getPackLayoutVersion(IOTracker& iot, uint16_t& high, uint16_t& low)
{
    ExtendingLockObject::SharedLockInstance hold(&diskInfo.globalDISLock, iot);
    // The layout word carries the high number in its upper 16 bits and the low number in the rest:
    // 0x0001001A gives 1 and 26.
    high = static_cast<uint16_t>(diskInfo.globalDis.layout >> 16);
    low = static_cast<uint16_t>(diskInfo.globalDis.layout);
    return StatusCode::Success;
}

StatusCode DiskPackManager::getCapacity(uint16_t ld, uint64_t* capacity, IOTracker& iot)
{
    StatusCode rc = StatusCode::Success;
    if (apiErrorFires(GetCapacityDNP, StatusCode::DiskNotPresent, rc))
        return rc;
    ExtendingLockObject::SharedLockInstance hold(&diskInfo.globalDISLock, iot);
    const DIS::LogicalDiskContainer* c = presentDisk(ld);
    if (!c)
        return StatusCode::DiskNotPresent;
    // capacity may be null, which turns the call into a plain test of whether the disk is present
    // and not expunged.
    if (capacity)
        *capacity = DiskManager::GetInstance()->GetDriveCapacity(c->slot);
    return StatusCode::Success;
}

StatusCode DiskPackManager::getRMLBA(uint16_t ld, uint32_t& lba0, uint32_t& lba1, IOTracker& iot)
{
    // An ld out of range is a caller's error here and asserts, where getSlotNum and getCapacity
    // answer DiskNotPresent.
    OVU_ASSERT_OP(ld, <, MaxLogicalDisks);
    StatusCode rc = StatusCode::Success;
    if (apiErrorFires(GetRMLBADNP, StatusCode::DiskNotPresent, rc))
        return rc;
    ExtendingLockObject::SharedLockInstance hold(&diskInfo.globalDISLock, iot);
    const DIS::LogicalDiskContainer* c = diskInfo.logicalDisk[ld];
    if (!c)
        return StatusCode::DiskNotPresent;
    lba0 = c->localDis.rmLba[0];
    lba1 = c->localDis.rmLba[1];
    return StatusCode::Success;
}

StatusCode DiskPackManager::getZMInfo(uint16_t copy, uint16_t& ld, uint32_t& region, IOTracker& iot)
{
    // Three copies are recorded, 0 to 2.
    if (copy > 2)
        return StatusCode::InternalError;
    ExtendingLockObject::SharedLockInstance hold(&diskInfo.globalDISLock, iot);
    ld = diskInfo.globalDis.zisLocation[copy].ld;
    region = diskInfo.globalDis.zisLocation[copy].region;
    // Region 0 means that no valid location is recorded for this copy. Both outputs have been
    // written by then, so the caller must look at the status before using them.
    return region == 0 ? StatusCode::RM_ZISInvalidRegion : StatusCode::Success;
}

StatusCode DiskPackManager::getResyncDisk(uint16_t& lastLd, uint16_t& newLd, uint32_t& flushTime, IOTracker& iot)
{
    ExtendingLockObject::SharedLockInstance hold(&diskInfo.globalDISLock, iot);
    // Without a remembered removal the three outputs stay untouched.
    if (!m_resync.available)
        return StatusCode::NoMoreLogicalDisks;
    lastLd = m_resync.lastRemovedLd;
    newLd = m_resync.newLd;
    flushTime = m_resync.lastFlushTime;
    return StatusCode::Success;
}

StatusCode DiskPackManager::getDPMMetaDataLBA(uint16_t ld, uint16_t copy, uint32_t& lba, uint32_t& count,
                                              IOTracker& iot)
{
    StatusCode rc = StatusCode::Success;
    if (apiErrorFires(GetDPMMetaDataLBADNP, StatusCode::DiskNotPresent, rc))
        return rc;
    ExtendingLockObject::SharedLockInstance hold(&diskInfo.globalDISLock, iot);
    // The disk is judged before the copy number, so an absent disk with a bad copy gives
    // DiskNotPresent and not InternalError.
    if (ld >= MaxLogicalDisks || !diskInfo.logicalDisk[ld])
        return StatusCode::DiskNotPresent;
    if (copy > 2)
        return StatusCode::InternalError;
    lba = diskInfo.logicalDisk[ld]->rangeStart(copy);
    count = dis::RangeSectors;
    return StatusCode::Success;
}

bool DiskPackManager::isDRStrip5FixNeeded()
{
    // Compares the whole 32-bit word, so only layout 0/25 matches, not a layout with 25 in its low
    // half and something else above it.
    const bool needed = diskInfo.globalDis.layout == 25;
    dpmTraceInfo << "Current disk pack layout " << (needed ? "needs" : "does not need") << " DRStrip5 fix"
                 << std::endl;
    return needed;
}

StatusCode DiskPackManager::flush(uint16_t ld, IOTracker& iot)
{
    StatusCode rc = StatusCode::Success;
    if (apiErrorFires(FlushDNP, StatusCode::DiskNotPresent, rc))
        return rc;
    // The slot is copied out under the shared hold and the hold ends before the flush, so the pack
    // record is not locked while the drive works.
    uint16_t slot = 0;
    {
        ExtendingLockObject::SharedLockInstance hold(&diskInfo.globalDISLock, iot);
        if (ld >= MaxLogicalDisks || !diskInfo.logicalDisk[ld])
            return StatusCode::DiskNotPresent;
        slot = diskInfo.logicalDisk[ld]->slot;
    }
    // The caller learns when the drive did not write its cache out.
    return DiskManager::GetInstance()->Flush(slot);
}

void DiskPackManager::flushDisks()
{
    DiskManager::GetInstance()->FlushAllDrives();
}

bool DiskPackManager::understandLayout()
{
    const uint32_t layout = diskInfo.globalDis.layout;
    static const uint32_t known[] = {6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17, 18, 19, 20, 23, 22, 26, 25, 30};
    bool understood = false;
    // The whole word must match an entry. Each entry is below 65536, so any layout with a nonzero
    // high half is refused, and so are gaps in the list such as 16, 21 and 24.
    for (uint32_t k : known)
        understood = understood || layout == k;
    const uint32_t high = layout >> 16;
    const uint32_t low = layout & 0xFFFF;
    dpmTraceInfo << "DPM::understandLayout: " << "disk pack layout " << high << "/" << low << " is "
                 << (understood ? "UNDERSTOOD" : "NOT UNDERSTOOD") << std::endl;
    if (!understood) {
        std::ostringstream msg;
        msg << "DPM::understandLayout: layout " << high << "/" << low << " is NOT UNDERSTOOD";
        DIS::post(msg.str());
        // Lets getLoadFailureReason tell an unknown layout (2) from the starting value (1). An
        // understood layout leaves the reason as it was.
        m_loadFailureReason = 2;
    }
    return understood;
}

DIS* DiskPackManager::createNewDiskPack(const WWNMap& wwnMap)
{
    DIS* record = new DIS;
    // The id is the XOR of the disks' serial numbers, so the order of the slots does not matter. A
    // serial "ABC" contributes 0x00434241 to word 0 and nothing to word 1.
    uint32_t word[2] = {0, 0};
    for (const auto& [slot, id] : wwnMap) {
        (void)slot;
        if (!id)
            continue;
        // The first eight bytes of the serial number, NUL-padded, as two little-endian words.
        unsigned char bytes[8] = {};
        const std::string serial = id->GetSerialNumString();
        std::memcpy(bytes, serial.data(), std::min(serial.size(), sizeof(bytes)));
        for (int w = 0; w < 2; ++w)
            word[w] ^= uint32_t(bytes[4 * w]) | uint32_t(bytes[4 * w + 1]) << 8 | uint32_t(bytes[4 * w + 2]) << 16 |
                       uint32_t(bytes[4 * w + 3]) << 24;
    }
    // Equal serial prefixes cancel each other out and an empty map contributes nothing, so the
    // timebase is what keeps ids apart in those cases and between packs made from the same disks.
    word[0] ^= static_cast<uint32_t>(getTimebase());
    word[1] ^= static_cast<uint32_t>(getTimebase());
    record->globalDis.packId.word[0] = word[0];
    record->globalDis.packId.word[1] = word[1];

    std::ostringstream created;
    created << "DPM: created new diskpack ID = " << record->globalDis.packId << "/" << record->globalDis.generation;
    DIS::post(created.str());
    std::ostringstream version;
    // The name need not end in a NUL when it fills its 32 bytes, hence the bounded length.
    version << "DPM: creating DIS version " << record->globalDis.version << " global metadata version "
            << (record->globalDis.layout >> 16) << "/" << (record->globalDis.layout & 0xFFFF)
            << " diskpack name: " << std::string(record->globalDis.name, strnlen(record->globalDis.name, 32));
    DIS::post(version.str());
    return record;
}

StatusCode DiskPackManager::qualifyDisk(uint16_t slot, uint64_t lba)
{
    constexpr uint32_t kSectors = 128;
    // 128 sectors of 512 bytes are 65536 bytes, or 16384 words of four bytes.
    constexpr uint32_t kWords = kSectors * 512 / 4;
    // From the platform's allocator: the drives transfer from 32-bit addresses.
    uint32_t* buffer = static_cast<uint32_t*>(ovuMemalign(32, kWords * sizeof(uint32_t)));
    if (!buffer)
        return StatusCode::OutOfSpace;

    DiskManager* dm = DiskManager::GetInstance();
    StatusCode result = StatusCode::Success;
    auto failed = [&](const char* text, StatusCode status, StatusCode mapped) {
        std::ostringstream msg;
        msg << "DPM::qualifyDisk: " << text << ", " << status;
        DIS::post(msg.str());
        // An absent disk keeps its own status so that callers can tell a pulled disk from a bad
        // one; any other status becomes the mapped error of the step that failed.
        result = status == StatusCode::DiskNotPresent ? status : mapped;
    };
    // The sectors must be readable before anything is written. What this read returns is not kept:
    // the pattern replaces it in the buffer and then on the disk.
    StatusCode rc = dm->ReadData(slot, buffer, lba, kSectors);
    if (rc != StatusCode::Success) {
        failed("first read failed", rc, StatusCode::ReadError);
    } else {
        // Each word holds its own index, so data that comes back shifted or from another place in
        // the transfer shows up as a mismatch.
        for (uint32_t i = 0; i < kWords; ++i)
            buffer[i] = i;
        if ((rc = dm->WriteData(slot, buffer, lba, kSectors)) != StatusCode::Success) {
            // Each step runs only if the one before it succeeded. The flush comes before the
            // second read so that a drive unable to write out its cache fails here as a write
            // error.
            failed("write failed", rc, StatusCode::WriteError);
        } else if ((rc = dm->Flush(slot)) != StatusCode::Success) {
            failed("flush failed", rc, StatusCode::WriteError);
        } else if ((rc = dm->ReadData(slot, buffer, lba, kSectors)) != StatusCode::Success) {
            failed("second read failed", rc, StatusCode::ReadError);
        } else {
            for (uint32_t i = 0; i < kWords; ++i) {
                if (buffer[i] != i) {
                    failed("verify failed", StatusCode::MediaError, StatusCode::MediaError);
                    break;
                }
            }
        }
    }
    ovuFree(buffer);
    return result;
}

bool DiskPackManager::isDiskUsable(uint16_t slot)
{
    // A slot marked through setDiskUsable is refused at once, without a DiskFail. Slots from 32 up
    // have no bit, and the range test also keeps the shift defined.
    if (slot < 32 && (m_unusable.load() >> slot & 1) != 0)
        return false;
    bool usable = false;
    bool failed = false;
    {
        LockObject::ExclusiveLockInstance plug(&lDPMhotPlug);
        ExtendingLockObject::SharedLockInstance hold(&diskInfo.globalDISLock);
        if (loadedOrLoading()) {
            if (const DIS::LogicalDiskContainer* c = diskInfo.containerInSlot(slot)) {
                std::ostringstream msg;
                msg << "DPM::isDiskUsable: physical disk #" << slot << " is already in the disk pack with ld #"
                    << c->ldNum();
                DIS::post(msg.str());
                // A disk already in the pack is turned down but not reported as failed. Leaving
                // here also keeps the destructive qualification away from a member's sectors.
                return false;
            }
        }
        const std::string small = sizeRefusal(slot);
        DIS::LogicalDiskContainer* container = nullptr;
        DIS* found = nullptr;
        if (!small.empty()) {
            // Neither its ranges nor the sectors behind them are read on a disk this small.
            DIS::post("DPM::isDiskUsable: " + small + ", refusing");
            failed = true;
        } else {
            // Cleared before discovery reads the disk, so nothing tracked earlier for this slot is
            // applied to the disk now in it.
            if (DiskLBAMetaDataTracker* cache = SystemState::GetInstance()->pDiskLBAMetaDataTracker)
                cache->ClearSet(slot);
            found = discoverDis(slot, container);
            // Refuses only when every bit of the mask is set; a disk with at least one good range
            // goes on to qualification.
            if ((container->flags() & dis::DIS_RANGE_BAD_MASK) == dis::DIS_RANGE_BAD_MASK) {
                std::ostringstream msg;
                msg << "DPM::isDiskUsable: all DIS ranges on disk in slot " << slot << " are bad, refusing!";
                DIS::post(msg.str());
                // Tests the 128 sectors that start right after ranges 0 and 1, which leaves the
                // DIS ranges themselves unwritten. The second test is skipped when the first
                // fails. The sum is made in 64 bits, so adding one cannot wrap a 32-bit sector
                // number.
                failed = true;
            } else if (qualifyDisk(slot, uint64_t(container->disRangeEnd[0]) + 1) == StatusCode::Success &&
                       qualifyDisk(slot, uint64_t(container->disRangeEnd[1]) + 1) == StatusCode::Success) {
                usable = true;
            } else {
                std::ostringstream msg;
                msg << "DPM::isDiskUsable: disk in slot #" << slot << " fails qualification, refusing";
                DIS::post(msg.str());
                failed = true;
            }
        }
        // The records discovery built: the container belongs to the record when there is one.
        if (found)
            delete found;
        else
            delete container;
    }
    // Told once the holds have ended: the policy manager reads the pack
    // under its own lock (see hotRemove).
    if (failed)
        SystemPolicy::GetInstance()->DiskFail(slot);
    return usable;
}
