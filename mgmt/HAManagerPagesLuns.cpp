// The LUN pages: the array and per-LUN records, the LUN identity, and what the
// host reports back: used capacity per LUN and volume names.

#include <cstring>
#include <new>

#include "cat/CATManager.h"
#include "host/HRManager.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/PartitionManager.h"
#include "include/SystemState.h"
#include "mgmt/HAMPageBytes.h"
#include "mgmt/HAMTraces.h"
#include "mgmt/HAManager.h"
#include "platform/OSWrappers.h"
#include "system/DiskUtilizationDaemon.h"

using namespace hampage;

namespace {

constexpr uint32_t kMaxLuns = HAManager::HamCache::MaxLuns;
constexpr uint32_t kLunRecordBytes = 19;
constexpr uint32_t kCapacityEntryBytes = 11;
// A logged-in LUN's report is kept this long, in seconds.
constexpr uint32_t kCapacityReportAge = 121;
constexpr uint16_t kNoPackIdentity = 16;
constexpr uint32_t kSerialBytes = 25;

uint8_t schemeCode(PartitionScheme scheme)
{
    switch (scheme) {
    case PartitionScheme_Mpt: return 1;
    case PartitionScheme_Gpt: return 3;
    case PartitionScheme_Apm: return 2;
    default: return 0;
    }
}

uint8_t formatCode(uint32_t lun)
{
    if (!CATManager::GetInstance()->getCATLookupTable().HasLunBeenUsed(lun))
        return 0x20;
    FilesystemManager& fm = *FilesystemManager::GetInstance();
    const uint32_t partitions = PartitionManager::GetInstance()->GetNumUserPartitions(lun);
    const uint32_t ntfs = fm.GetNumNtfsVolumes(lun), hfs = fm.GetNumHfsPlusVolumes(lun),
                   ext2 = fm.GetNumExt2Volumes(lun), fat32 = fm.GetNumFat32Volumes(lun);
    const uint32_t volumes = ntfs + hfs + ext2 + fat32;
    if (partitions < volumes)
        std::printf("ERROR! GetLunInfo2 got fewer partitions (%u) than volumes (%u)\n", partitions, volumes);
    if (partitions != volumes)
        return 0x40;
    if (volumes == 0)
        return 0x01;
    if (volumes > 1)
        return 0x10;
    return ntfs ? 0x02 : hfs ? 0x04 : ext2 ? 0x08 : 0x00;
}

// The LUN's unique identifier; none while the lookup table has no pack's record.
bool lunIdentifier(uint32_t lun, uint16_t& id)
{
    if (!SystemState::GetInstance()->packLoaded.load() || lun >= kMaxLuns)
        return false;
    id = CATManager::GetInstance()->getCATLookupTable().getLunIdentifier(lun);
    return true;
}

uint8_t lunCount() { return uint8_t(HRManager::GetInstance()->mMaxLun + 1); }

} // namespace

char* HAManager::HamCache::volumeNameBuffer(uint32_t lun)
{
    Entry& e = mEntry[lun];
    if (e.volumeName == nullptr)
        e.volumeName = new (std::nothrow) char[VolumeNameBytes];
    return e.volumeName;
}

StatusCode HAManager::GetLunInfo(ClientRequest& request, const uint8_t*)
{
    constexpr uint32_t kSize = 157;
    uint8_t* page = framePage(*this, request, 0x04, kSize);
    page[4] = lunCount();
    uint64_t freeBytes = 0, usedBytes = 0, unprotected = 0;
    if (packLoaded.load()) {
        DiskUtilizationDaemon::GetInstance()->GetArrayCapacityInfo(freeBytes, usedBytes, unprotected);
        put16(page + 5, 17);
        page[7] = 0;
        put64(page + 8, freeBytes + usedBytes);
        put64(page + 16, usedBytes);
    }
    return StatusCode::Success;
}

// Byte 1 carries 4, as the first LUN page does; the host expects it.
StatusCode HAManager::GetLunInfo2(ClientRequest& request, const uint8_t*)
{
    constexpr uint32_t kSize = 5 + kMaxLuns * kLunRecordBytes;
    uint8_t* page = framePage(*this, request, 0x04, kSize);
    page[4] = lunCount();
    if (!packLoaded.load())
        return StatusCode::Success;
    CATLookupTable& clt = CATManager::GetInstance()->getCATLookupTable();
    PartitionManager& pm = *PartitionManager::GetInstance();
    const uint32_t luns = std::min<uint32_t>(SystemState::GetInstance()->getMaxLuns(), kMaxLuns);
    const uint16_t nextId = clt.GetNextUniqueId();
    for (uint32_t lun = 0; lun < luns; ++lun) {
        uint8_t* r = page + 5 + kLunRecordBytes * lun;
        put16(r, 17);
        r[2] = uint8_t(lun);
        const uint64_t maxLba = clt.GetMaxLBA(lun);
        put64(r + 3, maxLba == 0 ? 0 : (maxLba + 1) * 512);
        r[11] = schemeCode(pm.GetPartitionScheme(lun));
        r[12] = uint8_t(pm.GetNumUserPartitions(lun));
        r[13] = formatCode(lun);
        put16(r + 14, clt.getLunIdentifier(lun));
        put16(r + 16, nextId);
    }
    return StatusCode::Success;
}

StatusCode HAManager::GetLunIdentity(ClientRequest& request, const uint8_t*)
{
    constexpr uint32_t kSize = 33;
    uint8_t* page = framePage(*this, request, 0x15, kSize);
    page[4] = 1;
    page[5] = uint8_t(request.lun);
    uint16_t identity = kNoPackIdentity;
    lunIdentifier(request.lun, identity);
    put16(page + 6, identity);
    char serial[kSerialBytes] = {};
    const StatusCode status = HRManager::GetInstance()->getSerialNumber(serial, int(kSerialBytes));
    if (status != StatusCode::Success) {
        HAM_ERROR("GetLunIdentify: Failed to get array serial number, status = %d", status.value());
        return status;
    }
    std::memcpy(page + 8, serial, kSerialBytes);
    return StatusCode::Success;
}

StatusCode HAManager::setPerLunCapacity(ClientRequest& request, const uint8_t*)
{
    std::vector<uint8_t> data;
    if (!selectData(request, 6, data))
        return StatusCode::BadCommand;
    const uint8_t version = data[4];
    const uint8_t count = data[5];
    if (version != 1) {
        HAM_ERROR("setPerLunCapacity: unknown version %u", unsigned(version));
        return StatusCode::UnknownMgmtSubpage;
    }
    if (count > kMaxLuns) {
        HAM_ERROR("setPerLunCapacity: too many LUNs %u", unsigned(count));
        return StatusCode::InvalidLun;
    }
    // Entries past the data sent would be read from whatever the block held.
    if (data.size() < 6 + size_t(count) * kCapacityEntryBytes) {
        HAM_ERROR("setPerLunCapacity: %u entries in %zu bytes", unsigned(count), data.size());
        return StatusCode::BadCommand;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = data.data() + 6 + kCapacityEntryBytes * i;
        const uint8_t lun = e[0];
        if (lun >= kMaxLuns) {
            HAM_ERROR("setPerLunCapacity: invalid LUN %u", unsigned(lun));
            return StatusCode::InvalidLun;
        }
        uint16_t id = 0;
        if (lunIdentifier(lun, id) && be16(e + 1) == id)
            hamCache.setUsedCapacity(lun, be64(e + 3));
    }
    DiskUtilizationDaemon& dud = *DiskUtilizationDaemon::GetInstance();
    const uint32_t now = uint32_t(getTimeSecond());
    uint64_t total = 0;
    for (uint32_t lun = 0; lun <= hamCache.maxLunUsed() && lun < kMaxLuns; ++lun) {
        HamCache::Entry& e = hamCache.entry(lun);
        if (e.maxLBA.load() == 0)
            continue;
        if (e.login.load() != 0 && now - e.timeCapSet.load() >= kCapacityReportAge)
            e.usedCapacity.store(0);
        const uint64_t used = e.usedCapacity.load();
        // A LUN the host has no figure for: the meter shows the array's own.
        if (lun != 0 && used == 0) {
            dud.displayArrayCapacity();
            return StatusCode::Success;
        }
        total += used;
    }
    dud.SetUsedCapacityHost(total);
    dud.WakeDUD();
    return StatusCode::Success;
}

StatusCode HAManager::volumeNameUpdate(ClientRequest& request, const uint8_t*)
{
    constexpr size_t kNameAt = 6;
    constexpr uint32_t kNameBytes = HamCache::VolumeNameBytes;
    std::vector<uint8_t> data;
    if (!selectData(request, kNameAt + kNameBytes, data))
        return StatusCode::BadCommand;
    const uint8_t version = data[4];
    const uint8_t lun = data[5];
    if (version != 1) {
        HAM_ERROR("volumeNameUpdate: unknown version %u", unsigned(version));
        return StatusCode::UnknownMgmtSubpage;
    }
    if (lun >= kMaxLuns || !CATManager::GetInstance()->getCATLookupTable().HasLunBeenUsed(lun)) {
        HAM_ERROR("volumeNameUpdate: invalid LUN %u", unsigned(lun));
        return StatusCode::InvalidLun;
    }
    char* name = hamCache.volumeNameBuffer(lun);
    if (name == nullptr) {
        HAM_ERROR("volumeNameUpdate: failed to alloc %u for volume name", unsigned(kNameBytes));
        return StatusCode::OutOfSpace;
    }
    std::memcpy(name, data.data() + kNameAt, kNameBytes);
    name[kNameBytes - 1] = 0;
    skipRefresh.store(true);
    return StatusCode::Success;
}
