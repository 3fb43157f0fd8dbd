// The slot, array status and disk-pack pages, and the host's slot power.

#include <cstring>
#include <string>

#include "disk/DiskIdentifier.h"
#include "disk/DiskManager.h"
#include "disk/targetDrive.h"
#include "include/SystemState.h"
#include "mgmt/HAMPageBytes.h"
#include "mgmt/HAMTraces.h"
#include "mgmt/HAManager.h"
#include "pack/DIS.h"
#include "pack/DiskPackManager.h"
#include "pack/ErrorMan.h"
#include "system/DiskUtilizationDaemon.h"
#include "system/SystemManager.h"
#include "system/SystemPolicy.h"
#include "util/IOTracker.h"
#include "zone/ZoneManager.h"

using namespace hampage;

namespace {

constexpr uint32_t kSlots = 5;
constexpr uint32_t kSlotRecordBytes = 72;
constexpr uint32_t kPackRecordBytes = 57;
constexpr uint8_t kNotInPack = 0x80;
constexpr uint8_t kMissingMember = 0x10;

// The array status word's bits for the pack manager's not-loaded reason.
uint32_t reasonBits(uint32_t reason)
{
    switch (reason) {
    case 1: return 0x8;
    case 2: return 0x1000;
    case 3: return 0x10000000;
    case 4: return 0x800;
    case 5: case 6: case 7: return 0x20;
    case 8: return 0x40000;
    default: return 0;
    }
}

} // namespace

StatusCode HAManager::GetSlotInfo(ClientRequest& request, const uint8_t*)
{
    constexpr uint32_t kSize = 5 + kSlots * kSlotRecordBytes;
    uint8_t* page = framePage(*this, request, 0x03, kSize);
    page[4] = uint8_t(kSlots);
    DiskManager& dm = *DiskManager::GetInstance();
    DiskPackManager& dpm = *DiskPackManager::GetInstance();
    uint8_t colours[kSlots] = {};
    SystemPolicy::GetInstance()->GetSlotLEDColors(colours);
    const bool loaded = packLoaded.load();
    for (uint16_t slot = 0; slot < kSlots; ++slot) {
        uint8_t* r = page + 5 + kSlotRecordBytes * slot;
        put16(r, kSlotRecordBytes - 2);
        r[2] = uint8_t(slot);
        const bool present = dm.DriveIsPresent(slot);
        if (present) {
            put64(r + 3, dm.GetDriveCapacity(slot) * 512);
            if (const DiskIdentifier* id = dm.GetDiskWWN(slot)) {
                const std::string model = id->GetModelString();
                std::memcpy(r + 20, model.data(), std::min<size_t>(model.size(), 32));
                std::memcpy(r + 52, model.data(), std::min<size_t>(model.size(), 16));
            }
            uint16_t errors = 0;
            if (ErrorPolicy::GetInstance()->GetErrorCount(slot, errors) != StatusCode::Success)
                errors = 0;
            put<LE16>(r + 68, errors);
            r[70] = dm.GetCachedTemperature(slot);
        }
        bool notInPack = !present;
        if (loaded) {
            IOTracker ro(IOTracker::READ_ONLY);
            uint16_t ld = 0;
            notInPack = dpm.getLdNum(slot, ld, ro) == StatusCode::DiskNotPresent;
        }
        r[19] = uint8_t(colours[slot] | (notInPack ? kNotInPack : 0));
    }
    return StatusCode::Success;
}

StatusCode HAManager::GetStatusInfo(ClientRequest& request, const uint8_t*)
{
    constexpr uint32_t kSize = 16;
    uint8_t* page = framePage(*this, request, 0x09, kSize);
    DiskPackManager& dpm = *DiskPackManager::GetInstance();
    const uint32_t reason = dpm.getLoadFailureReason();
    uint32_t status = reasonBits(reason);
    uint32_t zones = 0;
    if (mRebuildInProgress.load()) {
        status |= 0x200;
        IOTracker ro(IOTracker::READ_ONLY);
        unsigned long degraded = 0, selfMirrored = 0;
        if (ZoneManager::GetInstance()->GetDegradedSelfMirroredCount(degraded, selfMirrored, ro) !=
            StatusCode::Success)
            degraded = selfMirrored = 0;
        zones = uint32_t(dpm.getNumberOfAvailableDisks(ro) < 2 ? degraded : degraded + selfMirrored);
    }
    const uint32_t watermarks = DiskUtilizationDaemon::GetInstance()->getWatermarkStatus();
    if (watermarks & DiskUtilizationDaemon::WATERMARK_STATUS_BAD)
        status |= 0x40;
    if (watermarks & DiskUtilizationDaemon::WATERMARK_STATUS_HIGH)
        status |= 0x2;
    if (watermarks & DiskUtilizationDaemon::WATERMARK_STATUS_LOW)
        status |= 0x4;
    if (SystemPolicy::GetInstance()->AnyBadSlots())
        status |= 0x10;
    if (firmwareInstalled.load())
        status |= 0x2000;
    if (SystemState::GetInstance()->lunsChanged.load())
        status |= 0x4000;
    status |= 0x8000;
    if (!SystemManager::GetInstance()->prevShutdownClean.load())
        status |= 0x10000;
    if (mAutoLunCreate.load())
        status |= 0x20000;
    put32(page + 4, status);
    put32(page + 8, zones);
    put32(page + 12, reason);
    return StatusCode::Success;
}

StatusCode HAManager::GetDiskPackInfo(ClientRequest& request, const uint8_t*)
{
    constexpr uint32_t kSize = 5 + kSlots * kPackRecordBytes;
    uint8_t* page = framePage(*this, request, 0x11, kSize);
    page[4] = uint8_t(kSlots);
    DiskPackManager& dpm = *DiskPackManager::GetInstance();
    for (uint16_t slot = 0; slot < kSlots; ++slot) {
        uint8_t* r = page + 5 + kPackRecordBytes * slot;
        OVUDiskPackInfoStruct info;
        uint32_t rmLba0 = 0, rmLba1 = 0;
        const StatusCode status = dpm.getRawDisInfo(slot, info, rmLba0, rmLba1);
        if (status == StatusCode::DiskNotPresent) {
            r[2] = uint8_t(slot | kNotInPack);
            continue;
        }
        if (status != StatusCode::Success) {
            HAM_ERROR("Error getting DiskPackInfo for slot %u, status %d", unsigned(slot), status.value());
            return status;
        }
        put16(r, kPackRecordBytes);
        r[2] = uint8_t((info.state & ~0x7Fu) | slot);
        put32(r + 3, info.packId[0]);
        put32(r + 7, info.packId[1]);
        put32(r + 11, info.generation);
        std::memcpy(r + 15, info.name, std::min<size_t>(sizeof info.name, 32));
        put64(r + 47, info.capacity);
    }
    IOTracker ro(IOTracker::READ_ONLY);
    uint32_t missing = dpm.getNumberOfMissingDisks(ro);
    for (uint32_t slot = 0; slot < kSlots && missing > 0; ++slot) {
        uint8_t& flags = page[5 + kPackRecordBytes * slot + 2];
        if (flags & kNotInPack) {
            flags |= kMissingMember;
            --missing;
        }
    }
    return StatusCode::Success;
}

// Only the slot's power: the pack manager hears of the disk through the
// hot-plug path as for any disk pulled or pushed in.
StatusCode HAManager::DiskOp(ClientRequest& request, const uint8_t* cdb)
{
    constexpr uint32_t kSize = 8;
    const uint8_t code = cdb[3];
    const uint8_t slot = cdb[4];
    uint8_t* page = framePage(*this, request, code, kSize);
    uint32_t result = 0;
    if (slot >= kSlots || !packLoaded.load()) {
        HAM_ERROR("Incorrect diskId, disk = %u not present on the system.", unsigned(slot));
        result = 1;
    } else {
        const bool insert = code == 0xE1;
        if (SlotPowerSwitch(slot, insert ? 1 : 0) != 0) {
            if (insert)
                HAM_ERROR("DiskOp: InsertDisk Operation Power-Up command Failed with Error");
            else
                HAM_ERROR("DiskOp: RemoveDisk Operation Power-Down command Failed with Error");
            result = 2;
        }
    }
    put32(page + 4, result);
    return StatusCode::Success;
}
