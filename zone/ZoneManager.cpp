#include "zone/ZoneManager.h"

#include <ostream>
#include <string>
#include <vector>

#include "buffers/DataWindow.h"
#include "include/DrivePackInfo.h"
#include "pack/DiskPackManager.h"
#include "util/IOTracker.h"

ZoneManager* ZoneManager::GetInstance()
{
    static ZoneManager instance;
    return &instance;
}

ZoneManager::ZoneManager()
{
    mErrorInjection.declareAPIInjectionPoint("LoadDiskPack.BadMetadata", 0, "LDP fails with BadMetadata");
}

StatusCode ZoneManager::LoadDiskPack()
{
    bool fired = false;
    StatusCode sc = mErrorInjection.apiErrorInject(0, StatusCode::BadMetadata, fired);
    if (fired) {
        std::string name;
        std::string description;
        mErrorInjection.apiErrorName(0, name, description);
        mErrorInjection.getTrace() << "Injecting API Error: " << name << " " << description
                                   << " with StatusCode " << sc << std::endl;
        return sc;
    }
    // The zone geometry is ours to give; only zone 0 exists so far.
    if (!SystemDrivePackInfo.mZoneSet)
        SystemDrivePackInfo.SetZoneSize(StandInZone0Bytes);
    return StatusCode::Success;
}

StatusCode ZoneManager::enableZoneTableAPIInjectionPoint(char* module, int argc, char** argv, std::ostream& out)
{
    return mZoneTable.getErrorInjection().enableAPIInjectionPoint(module, argc, argv, out);
}

bool ZoneManager::IsCriticalDisk(uint16_t ld, bool, IOTracker&)
{
    return ld < 32 && (m_critical.load() >> ld & 1) != 0;
}

bool ZoneManager::IsDoubleDegraded(IOTracker&)
{
    return m_doubleDegraded.load();
}

bool ZoneManager::DualRedundancyEnabled(IOTracker& iot)
{
    // The disk count is asked only when the option is set.
    return m_dualRedundancyOption.load() && DiskPackManager::GetInstance()->getNumberOfAvailableDisks(iot) > 2;
}

namespace {

// The pack's present logical disks, lowest first.
std::vector<uint16_t> zoneDisks(IOTracker& iot)
{
    std::vector<uint16_t> lds;
    DiskPackManager::GetInstance()->getAvailableDiskList(lds, iot);
    return lds;
}

StatusCode checkExtent(uint32_t zone, uint32_t byteOffset, uint32_t length)
{
    if (zone != 0)
        return StatusCode::InvalidZoneNumber;
    if (byteOffset % 512 != 0 || length % 512 != 0 || byteOffset > ZoneManager::StandInZone0Bytes ||
        length > ZoneManager::StandInZone0Bytes - byteOffset)
        return StatusCode::ZoneOverflow;
    return StatusCode::Success;
}

}  // namespace

StatusCode ZoneManager::ReadData(uint32_t zone, uint32_t byteOffset, DataWindow& window, IOTracker& iot)
{
    const StatusCode bad = checkExtent(zone, byteOffset, window.GetLength());
    if (bad != StatusCode::Success)
        return bad;
    StatusCode rc = StatusCode::DiskPackNotLoaded;
    for (uint16_t ld : zoneDisks(iot)) {
        uint64_t lba = StandInZone0LBA + byteOffset / 512;
        rc = DiskPackManager::GetInstance()->readData(ld, window, lba, iot);
        if (rc == StatusCode::Success)
            break;
    }
    return rc;
}

StatusCode ZoneManager::WriteData(uint32_t zone, uint32_t byteOffset, DataWindow& window, IOTracker& iot)
{
    const StatusCode bad = checkExtent(zone, byteOffset, window.GetLength());
    if (bad != StatusCode::Success)
        return bad;
    const std::vector<uint16_t> lds = zoneDisks(iot);
    if (lds.empty())
        return StatusCode::DiskPackNotLoaded;
    // Every present copy is written; a member that left the pack meanwhile
    // (expunged, pulled) is skipped, so long as one copy still took the data.
    // Any other failure is the answer.
    StatusCode rc = StatusCode::Success;
    unsigned written = 0;
    for (uint16_t ld : lds) {
        uint64_t lba = StandInZone0LBA + byteOffset / 512;
        const StatusCode one = DiskPackManager::GetInstance()->writeData(ld, window, lba, iot);
        if (one == StatusCode::Success)
            ++written;
        else if (one != StatusCode::DiskNotPresent && rc == StatusCode::Success)
            rc = one;
    }
    if (rc == StatusCode::Success && written == 0)
        return StatusCode::DiskNotPresent;
    return rc;
}

StatusCode ZoneManager::FlushZone(uint32_t zone, IOTracker& iot) const
{
    if (zone != 0)
        return StatusCode::InvalidZoneNumber;
    StatusCode rc = StatusCode::Success;
    for (uint16_t ld : zoneDisks(iot)) {
        const StatusCode one = DiskPackManager::GetInstance()->flush(ld, iot);
        if (rc == StatusCode::Success)
            rc = one;
    }
    return rc;
}

StatusCode ZoneManager::SetZoneOwnership(unsigned long zone, RecoveryBlock::_ZISRecovery::_ZoneOwnership& owner,
                                         IOTracker&)
{
    if (zone != 0)
        return StatusCode::InvalidZoneNumber;
    std::lock_guard<std::mutex> hold(m_zoneLock);
    m_zone0Owner = owner;
    return StatusCode::Success;
}

RecoveryBlock::_ZISRecovery::_ZoneOwnership ZoneManager::zone0Owner() const
{
    std::lock_guard<std::mutex> hold(m_zoneLock);
    return m_zone0Owner;
}

// The stand-in's zone 0 is mirrored metadata by construction: both flags start set.
bool ZoneManager::IsMetadata(unsigned long& zone, IOTracker&)
{
    std::lock_guard<std::mutex> hold(m_zoneLock);
    return zone == 0 && m_zone0Metadata;
}

bool ZoneManager::IsMirrorOnly(unsigned long& zone, IOTracker&)
{
    std::lock_guard<std::mutex> hold(m_zoneLock);
    return zone == 0 && m_zone0MirrorOnly;
}

void ZoneManager::SetMetadata(unsigned long& zone, IOTracker&, bool on)
{
    std::lock_guard<std::mutex> hold(m_zoneLock);
    if (zone == 0)
        m_zone0Metadata = on;
}

void ZoneManager::SetMirrorOnly(unsigned long& zone, IOTracker&, bool on)
{
    std::lock_guard<std::mutex> hold(m_zoneLock);
    if (zone == 0)
        m_zone0MirrorOnly = on;
}
