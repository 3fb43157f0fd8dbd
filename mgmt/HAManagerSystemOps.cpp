// The system operations of the host management application: the id table,
// the host-application data store and the operations that need no worker.

#include "mgmt/HAManager.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "buffers/DataStore.h"
#include "buffers/MemoryPool.h"
#include "cat/CATManager.h"
#include "host/HRManager.h"
#include "host/HostRequest.h"
#include "host/HostTransport.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/PartitionManager.h"
#include "mgmt/AsyncWorker.h"
#include "mgmt/HAMSavedState.h"
#include "mgmt/HAMUploads.h"
#include "mgmt/HAMTraces.h"
#include "pack/Zone0InfoTable.h"
#include "mgmt/RequestParams.h"
#include "pack/ZoneMetaDataTracker.h"
#include "platform/FlashConfigData.h"
#include "sim/platform.h"
#include "system/DiskUtilizationDaemon.h"
#include "system/SystemManager.h"
#include "system/SystemPolicy.h"
#include "include/SystemState.h"
#include "util/IOTracker.h"

namespace {

constexpr uint32_t kSector = hamstate::SectorBytes;
constexpr uint32_t kMaxDimLevel = 60;
constexpr int kPmuSetLedLevel = 7;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

// The request's parameter bytes (the blocks after the command block), at
// least `want` of them: zeros where the host sent fewer.
std::vector<uint8_t> params(ClientRequest& request, size_t want)
{
    std::vector<uint8_t> out;
    mgmtparams::gather(request, want, out);
    return out;
}

enum class Op : uint8_t {
    Shutdown = 0x01, FactoryReset = 0x02, Shutdown2 = 0x03, UploadDiags = 0x04, Crash = 0x05, Identify = 0x06,
    LockedDiags = 0x07, CapacityLeds = 0x08, FlashConfig = 0x09, RunCommand = 0x0A, UsedCapacity = 0x0B,
    FormatFileSystem = 0x0C, Standby = 0x0D, FormatStatus = 0x0E, ResizeLuns = 0x0F, PartitionFormat = 0x10,
    ClearBadShutdown = 0x11, CreateLun = 0x12, DeleteLun = 0x13, AutoLunCreate = 0x14, ReadGuiData = 0x15,
    WriteGuiData = 0x16, PowerOff = 0x17, SetDimLevel = 0x18, NextUniqueLunId = 0x20, GetDimLevel = 0x21,
    InstallFirmware = 0x70, FirmwareStatus = 0x71, Nothing = 0x80,
};

struct OpName
{
    uint8_t id;
    const char* name;
};

constexpr OpName kOps[] = {
    {0x01, "OVU_SYSOPID_SHUTDOWN_OVU"}, {0x02, "OVU_SYSOPID_FORMAT_OVU"}, {0x03, "OVU_SYSOPID_SHUTDOWN_OVU"},
    {0x04, "OVU_SYSOPID_UPLOAD_DIAGS"}, {0x05, "OVU_SYSOPID_CRASH_OVU"}, {0x06, "OVU_SYSOPID_IDENTIFY_OVU"},
    {0x07, "OVU_SYSOPID_DO_OVU_LOCKEDDIAGS"}, {0x08, "OVU_SYSOPID_SET_CAPACITY_LEDS"},
    {0x09, "OVU_SYSOPID_SET_FLASHCONFIG"}, {0x0A, "OVU_SYSOPID_RUN_OVU_COMMAND"},
    {0x0B, "OVU_SYSOPID_SET_USED_CAPACITY"}, {0x0C, "OVU_SYSOPID_FORMAT_FILE_SYSTEM"},
    {0x0D, "OVU_SYSOPID_STANDBY_OVU"}, {0x0E, "OVU_SYSOPID_GET_FORMAT_CMD_STATUS"},
    {0x0F, "OVU_SYSOPID_RESIZE_LUNS"}, {0x10, "OVU_SYSOPID_PARTITION_FORMAT_OVU"},
    {0x11, "OVU_SYSOPID_CLEAR_BAD_SHUTDOWN"}, {0x12, "OVU_SYSOPID_CREATE_LUN"}, {0x13, "OVU_SYSOPID_DELETE_LUN"},
    {0x14, "OVU_SYSOPID_AUTO_LUN_CREATE"}, {0x15, "OVU_SYSOPID_ACCESS_GUI_DATA"},
    {0x16, "OVU_SYSOPID_ACCESS_GUI_DATA"}, {0x17, "OVU_SYSOPID_POWER_OFF_OVU"}, {0x18, "OVU_SYSOPID_SET_DIM_LEVEL"},
    {0x20, "OVU_SYSOPID_GET_NEXT_UNIQUE_LUN_ID"}, {0x21, "OVU_SYSOPID_GET_DIM_LEVEL"},
    {0x70, "OVU_SYSOPID_INSTALL_FIRMWARE"}, {0x71, "OVU_SYSOPID_GET_FIRMWARE_STATUS"},
};

const char* opName(uint8_t id)
{
    for (const OpName& o : kOps)
        if (o.id == id)
            return o.name;
    return nullptr;
}

// The sectors the saved-state record has room for after its state sector.
uint32_t dataStoreRoom(const Zone0InfoTable::Zone0Entry& entry)
{
    return entry.length <= kSector ? 0 : (entry.length - kSector) / kSector;
}

void resetLinkAfterReply(HAManager& ham)
{
    ham.linkResetAfterReply.store(true);
    USBTransport::GetInstance()->transportInactive();
}

} // namespace

const char* HAManager::systemOperationName(uint8_t id) { return opName(id); }

StatusCode HAManager::systemOperation(ClientRequest& request, const uint8_t* cdb)
{
    tracef(hostAppTraceVRBHFlow, "systemOperation\n");
    const uint8_t id = cdb[3];
    if (id == uint8_t(Op::Nothing))
        return StatusCode::Success;
    const char* name = opName(id);
    if (name == nullptr)
        return StatusCode::UnknownScsiRequest;
    tracef(hostAppTraceVRBLFlow, "%s\n", name);
    switch (Op(id)) {
    case Op::ReadGuiData:
    case Op::WriteGuiData: return accessGuiData(request, cdb, Op(id) == Op::WriteGuiData);
    case Op::Crash: return StatusCode::Success;
    case Op::Shutdown:
    case Op::Shutdown2:
        // Despite the name, a reboot; the answer leaves first.
        scheduleOperation(1, &HAManager::Reboot, 0, &operationTimer);
        return StatusCode::Success;
    case Op::FactoryReset: return factoryReset();
    case Op::ResizeLuns: return resizeLuns(be32(params(request, 4).data()));
    case Op::Standby:
        tracef(hostAppTraceVRBLFlow, "HAM:  Host requested to suspend OVU.\n");
        resetLinkAfterReply(*this);
        return StatusCode::Success;
    case Op::PowerOff:
        tracef(hostAppTraceVRBLFlow, "HAM:  Host requested to power off OVU.\n");
        powerOffOnLinkDown.store(true);
        return StatusCode::Success;
    case Op::ClearBadShutdown:
        SystemManager::GetInstance()->prevShutdownClean.store(true);
        return StatusCode::Success;
    case Op::CreateLun: {
        const std::vector<uint8_t> p = params(request, 10);
        // Unsigned on purpose: 512-1023 bytes ask for the default size and
        // a size under 512 wraps to one the request manager refuses.
        const uint64_t maxLba = be64(p.data()) / kSector - 1;
        const StatusCode rc = HRManager::GetInstance()->createLunDeferred(maxLba);
        if (rc == StatusCode::Success && p[9] != 0)
            resetLinkAfterReply(*this);
        return rc;
    }
    case Op::DeleteLun: {
        const std::vector<uint8_t> p = params(request, 4);
        const StatusCode rc = HRManager::GetInstance()->deleteLun(p[2], be16(p.data()));
        if (rc == StatusCode::Success && p[3] != 0)
            resetLinkAfterReply(*this);
        return rc;
    }
    case Op::AutoLunCreate: {
        const std::vector<uint8_t> p = params(request, 4);
        mAutoLunCreate.store(p[0] != 0 || p[1] != 0 || p[2] != 0 || p[3] != 0);
        saveState();
        return StatusCode::Success;
    }
    case Op::NextUniqueLunId: return nextUniqueLunId(request);
    case Op::FlashConfig: return setFlashConfig(request);
    case Op::FormatFileSystem: {
        const std::vector<uint8_t> p = params(request, 8);
        const uint32_t type = be32(p.data()), lun = be32(p.data() + 4);
        tracef(hostAppTraceVRBLFlow, "HAM: formatType = %u, lun = %u\n", type, lun);
        if (type != 0) {
            HAM_ERROR("HAM: unsuported formatType %u", type);
            return StatusCode::FunctionNotImplemented;
        }
        return tMgmtAsyncWorker.submitFormat(lun, 1, 0, "Volname");
    }
    case Op::PartitionFormat: {
        const std::vector<uint8_t> p = params(request, 12 + AsyncWorker::kLabelBytes);
        const uint32_t lun = be32(p.data()), scheme = be32(p.data() + 4), type = be32(p.data() + 8);
        char label[AsyncWorker::kLabelBytes];
        std::memcpy(label, p.data() + 12, sizeof label);
        label[sizeof label - 1] = 0;
        tracef(hostAppTraceVRBLFlow, "HAM: lun = %u, partitionType = %u, formatType = %u, Label = %s\n", lun, scheme,
               type, label);
        if (!((scheme == 1 && type == 0) || scheme == 3)) {
            HAM_ERROR("HAM: unsuported formatType %u", type);
            return StatusCode::FunctionNotImplemented;
        }
        return tMgmtAsyncWorker.submitFormat(lun, scheme, type, label);
    }
    case Op::FormatStatus: {
        int status = 0;
        tMgmtAsyncWorker.GetFormatCommandStatus(status);
        uint8_t* reply = takeReplyBlocks(request, kReplyBlockBytes);
        for (int i = 0; i < 4; ++i)
            reply[i] = uint8_t(uint32_t(status) >> (24 - 8 * i));
        request.resid = kReplyBlockBytes - 4;
        tracef(hostAppTraceVRBLFlow, "HAM: OVU_SYSOPID_GET_FORMAT_CMD_STATUS returns %d\n", status);
        return StatusCode::Success;
    }
    case Op::Identify: {
        // The policy manager turns the pattern off by itself; a full queue
        // only loses this one.
        SPMM_MSG_t msg{SystemPolicy::SPMM_MSG_IDENTIFY, 1};
        msgQSend(SystemPolicy::GetInstance()->mMsgQ, reinterpret_cast<const char*>(&msg), sizeof msg, NO_WAIT,
                 MSG_PRI_NORMAL);
        return StatusCode::Success;
    }
    case Op::CapacityLeds: {
        const std::vector<uint8_t> p = params(request, 2);
        const uint32_t word = be16(p.data());
        tracef(hostAppTraceVRBMFlow, "LED bits: %x\nSpecial purpose bits: %x\n", word, word >> 10);
        SystemManager& sm = *SystemManager::GetInstance();
        sm.processSpecialPurposeBits(word >> 10);
        uint32_t value = 0;
        if (sm.getNightMode()) {
            tracef(hostAppTraceVRBMFlow, "Night mode active, setting LEDs to: 0\n");
        } else {
            // The high half selects the ten positions to update.
            value = word | 0x03FF0000u;
            tracef(hostAppTraceVRBMFlow, "Setting LEDs to: %x\n", value);
        }
        DiskUtilizationDaemon::GetInstance()->StopManagingCapacityLEDs();
        if (registerFd >= 0)
            ovuIoctl(registerFd, OVU_IOCTL_BOOT_LEDS, intptr_t(value));
        return StatusCode::Success;
    }
    case Op::UsedCapacity: {
        const std::vector<uint8_t> p = params(request, 12);
        const uint64_t used = be64(p.data());
        tracef(hostAppTraceVRBMFlow, "HAM: UsedCapacityHost = %llu, NumPartitionsHost = %u, numPartitionsInternal = %u\n",
               (unsigned long long)used, be32(p.data() + 8), PartitionManager::GetInstance()->GetNumPartitions());
        const uint32_t ntfs = FilesystemManager::GetNumNtfsVolumes(), hfs = FilesystemManager::GetNumHfsPlusVolumes();
        tracef(hostAppTraceVRBMFlow, "HAM:  Check volumes. numVolumesNTFS = %u, numVolumesHFS = %u\n", ntfs, hfs);
        DiskUtilizationDaemon& dud = *DiskUtilizationDaemon::GetInstance();
        if (ntfs != 0 && hfs != 0) {
            tracef(hostAppTraceVRBMFlow,
                   "HAM: NTFS and HFS co-exists.  Reject request to use host view of used capacity.\n");
            dud.displayArrayCapacity();
        } else {
            tracef(hostAppTraceVRBMFlow, "HAM: Use host view of used capacity.\n");
            dud.SetUsedCapacityHost(used);
            dud.WakeDUD();
        }
        return StatusCode::Success;
    }
    case Op::SetDimLevel: {
        const std::vector<uint8_t> p = params(request, 2);
        uint32_t level = p[1];
        tracef(hostAppTraceVRBMFlow, "LED level: %x\n", level);
        level = std::min(level, kMaxDimLevel);
        FlashConfigData::GetInstance()->SetValueUint32(FlashConfigData::LedDimmingLevel, (unsigned long)level);
        if (level == 0)
            return StatusCode::Success;
        coutTrace << "LEDs commanded to level " << level << std::endl;
        if (ovuSyscall(OVU_SYSCALL_PMU, kPmuSetLedLevel, long(level), long(level)) < 0)
            tracef(defaultTraceErrorFlow, "%s:%u PMU set LED level syscall failed\n", __FILE__, unsigned(__LINE__));
        return StatusCode::Success;
    }
    case Op::GetDimLevel: {
        uint32_t level = kMaxDimLevel;
        FlashConfigData::GetInstance()->GetValueUint32(FlashConfigData::LedDimmingLevel, level);
        uint8_t* reply = takeReplyBlocks(request, kReplyBlockBytes);
        reply[0] = uint8_t(level >> 8);
        reply[1] = uint8_t(level);
        request.resid = kReplyBlockBytes - 2;
        tracef(hostAppTraceVRBHFlow, "OVU_SYSOPID_GET_DIM_LEVEL: returned LEDLevel = %u\nresId = %u\n", level,
               unsigned(request.resid));
        return StatusCode::Success;
    }
    case Op::UploadDiags:
        if (!diagnosticsUpload)
            diagnosticsUpload = std::make_unique<Diagnostics>(cdb[4]);
        return diagnosticsUpload->uploadDiagnostics(request, cdb);
    case Op::InstallFirmware:
    case Op::FirmwareStatus:
        if (!firmwareUpload)
            firmwareUpload = std::make_unique<Firmware>(cdb[4]);
        return Op(id) == Op::InstallFirmware ? firmwareUpload->installFirmware(request, cdb)
                                             : firmwareUpload->getFirmwareStatus(request, cdb);
    case Op::LockedDiags: return lockedDiagnostics(request, cdb);
    case Op::RunCommand: return runOvuCommand(request, cdb);
    case Op::Nothing: break;
    }
    return StatusCode::Success;
}

StatusCode HAManager::nextUniqueLunId(ClientRequest& request)
{
    CATLookupTable& clt = CATManager::GetInstance()->getCATLookupTable();
    clt.rCLTLock.Lock();
    const uint16_t id = clt.GetNextUniqueId();
    clt.SetNextUniqueId(uint16_t(id + 1));
    clt.rCLTLock.LockRelease();
    uint8_t* reply = takeReplyBlocks(request, kReplyBlockBytes);
    reply[0] = uint8_t(id >> 8);
    reply[1] = uint8_t(id);
    request.resid = kReplyBlockBytes - 2;
    tracef(hostAppTraceVRBHFlow, "OVU_SYSOPID_GET_NEXT_UNIQUE_LUN_ID: returned uniqueID = %u\nresId = %u\n",
           unsigned(id), unsigned(request.resid));
    return StatusCode::Success;
}

StatusCode HAManager::accessGuiData(ClientRequest& request, const uint8_t* cdb, bool write)
{
    // Held to the end: the pack cannot go (and take the zone cache with it)
    // while the record is read or written.
    std::lock_guard<std::mutex> g(mStateLock);
    const StatusCode opened = openZone0Locked();
    if (opened != StatusCode::Success) {
        HAM_ERROR("HAM: can't open zone0 for GUI access %s", opened.Dump().c_str());
        return opened;
    }
    const Zone0InfoTable::Zone0Entry entry = Zone0InfoTable::GetInstance()->EntryCopy(hamstate::EntryId);
    const uint32_t start = cdb[9];
    const uint32_t count = cdb[7] / 2u;
    // The size word comes from the disks: the record's own room bounds it,
    // so that no access reaches the record after this one.
    const uint32_t sectors = std::min(dataStoreSectors.load(), dataStoreRoom(entry));
    // A read takes its reply blocks at once from a pool of kReplyBlocks; a
    // larger one would wait for ever for blocks nobody gives back.
    const bool tooManyBlocks = !write && (count + 1) / 2 > kReplyBlocks;
    if (!(start < sectors && start + count <= sectors) || tooManyBlocks) {
        HAM_ERROR("HAM: GUI access past end of allocated space, start = %u, num sectors = %u", start, count);
        return StatusCode::BadCommand;
    }
    tracef(hostAppTraceAllInfo, "HAM: GUI %snumSectors = %u, startSector = %u\n", write ? "WRITE " : "READ ", count,
           start);
    request.resid = 0;
    // Not null: the open found the pack loaded, and its unload waits for us.
    ZoneMetaDataTracker* cache = SystemState::GetInstance()->pZoneMetaDataTracker;
    uint64_t offset = entry.startOffset + uint64_t(kSector) * (start + 1);
    if (!write) {
        if (count == 0)
            return StatusCode::Success;
        const uint32_t blocks = (count + 1) / 2;
        DataStore* store = takeReplyStore(request, blocks * kReplyBlockBytes);
        request.resid = blocks * kReplyBlockBytes - count * kSector;
        IOTracker iot(IOTracker::READ_ONLY);
        uint32_t left = count;
        for (DataBlock& b : store->mStore) {
            const uint32_t n = std::min<uint32_t>(left, kReplyBlockBytes / kSector);
            const StatusCode rc = cache->ReadThroughCache(b.pValue->pBlock, n, entry.zone, offset, iot);
            if (rc != StatusCode::Success) {
                HAM_ERROR("HAM: zone0 read error %s at offset %llu", rc.Dump().c_str(), (unsigned long long)offset);
                iot.commitIfDirty();
                return rc;
            }
            offset += uint64_t(n) * kSector;
            left -= n;
            if (left == 0)
                break;
        }
        iot.commitIfDirty();
        return StatusCode::Success;
    }
    // Only the whole sectors the host sent, and never more than count.
    IOTracker iot(IOTracker::RW);
    StatusCode result = StatusCode::Success;
    uint32_t left = count;
    uint32_t sent = request.paramBytes;
    if (request.writeData != nullptr) {
        auto& blocks = request.writeData->mStore;
        for (auto it = std::next(blocks.begin()); it != blocks.end() && left != 0 && sent != 0; ++it) {
            const uint32_t bytes = std::min<uint32_t>(it->pValue->blockSize, sent);
            sent -= bytes;
            const uint32_t n = std::min(left, bytes / kSector);
            if (n == 0)
                continue;
            const StatusCode rc = cache->WriteThroughCache(it->pValue->pBlock, n, entry.zone, offset, iot);
            if (rc != StatusCode::Success) {
                HAM_ERROR("HAM: zone0 write error %s at offset %llu", rc.Dump().c_str(), (unsigned long long)offset);
                result = rc;
                break;
            }
            offset += uint64_t(n) * kSector;
            left -= n;
        }
    }
    iot.commit();
    return result;
}

namespace {

// The decimal after the first occurrence of name, leading blanks skipped;
// found: the name is there; read: a value follows.
struct Setting
{
    bool found = false;
    bool read = false;
    unsigned long value = 0;
};

Setting findSetting(const std::string& text, const char* name)
{
    Setting s;
    const size_t at = text.find(name);
    if (at == std::string::npos)
        return s;
    s.found = true;
    const char* p = text.c_str() + at + std::strlen(name);
    char* end = nullptr;
    const long v = std::strtol(p, &end, 10);
    s.read = end != p;
    s.value = (unsigned long)v;
    return s;
}

bool frontButtonPressed()
{
    const int fd = ovuOpen(OVU_REGISTER_DEVICE, OVU_O_RDWR);
    if (fd < 0)
        return false;
    uint32_t word = 0;
    const bool ok = ovuIoctl(fd, OVU_IOCTL_FRONT_BUTTON, reinterpret_cast<intptr_t>(&word)) == OK;
    ovuClose(fd);
    return ok && word != 0;
}

} // namespace

StatusCode HAManager::setFlashConfig(ClientRequest& request)
{
    const std::vector<uint8_t> p = params(request, 0);
    const std::string text = p.empty() ? std::string()
                                       : std::string(reinterpret_cast<const char*>(p.data()),
                                                     strnlen(reinterpret_cast<const char*>(p.data()), p.size()));
    FlashConfigData& flash = *FlashConfigData::GetInstance();
    StatusCode result = StatusCode::Success;
    const Setting allow = findSetting(text, FlashConfigData::AllowHostCommand);
    if (allow.found && allow.read) {
        tracef(hostAppTraceVRBLFlow, "FlashConfig: key=allowhostcommand value=%lu\n", allow.value);
        if (frontButtonPressed()) {
            tracef(hostAppTraceVRBLFlow, "Setting AllowHostCommand to: %lu\n", allow.value);
            flash.SetValueUint32(FlashConfigData::AllowHostCommand, allow.value);
        } else {
            HAM_ERROR("HAM: Error.  Button not pressed, FlashConfig change not effective.");
            result = StatusCode::InternalError;
        }
    } else if (allow.found) {
        HAM_ERROR("HAM: Error reading FlashConfig value.");
        result = StatusCode::InternalError;
    }
    const Setting demo = findSetting(text, FlashConfigData::DemoMode);
    if (demo.found) {
        if (!demo.read || demo.value > 1) {
            tracef(hostAppTraceVRBLFlow, "Wrong DemoMode value: %lu\n", demo.value);
            return result;
        }
        tracef(hostAppTraceVRBLFlow, "Setting DemoMode to: %lu\n", demo.value);
        flash.SetValueUint32(FlashConfigData::DemoMode, demo.value);
        if (demo.value == 1) {
            const Setting scale = findSetting(text, FlashConfigData::ScaleFactor);
            const unsigned long factor = scale.read ? scale.value : 300;
            tracef(hostAppTraceVRBLFlow, "Setting ScaleFactor to: %lu\nSetting MaxLunSize to 2 TiB\n", factor);
            flash.SetValueUint32(FlashConfigData::ScaleFactor, factor);
            flash.SetValueUint32(FlashConfigData::MaxLunSize, 2ul);
        } else {
            flash.SetValueUint32(FlashConfigData::ScaleFactor, 1ul);
            flash.SetValueUint32(FlashConfigData::ClearDisk, 0ul);
            flash.SetValueUint32(FlashConfigData::MaxLunSize, 0ul);
        }
    }
    const Setting readonly = findSetting(text, FlashConfigData::ReadOnly);
    if (readonly.found) {
        if (!readonly.read || readonly.value > 1) {
            tracef(hostAppTraceVRBLFlow, "Wrong ReadOnly value: %lu\n", readonly.value);
            return result;
        }
        tracef(hostAppTraceVRBLFlow, "Setting ReadOnly to: %lu\n", readonly.value);
        flash.SetValueUint32(FlashConfigData::ReadOnly, readonly.value);
        flash.SetValueUint32(FlashConfigData::NoBgThreads, readonly.value);
        rebootOnLinkDown.store(true);
    }
    const Setting encrypt = findSetting(text, FlashConfigData::EncryptDiag);
    if (encrypt.found && encrypt.read && encrypt.value <= 1) {
        tracef(hostAppTraceVRBLFlow, "Setting EncryptDiag to: %lu\n", encrypt.value);
        flash.SetValueUint32(FlashConfigData::EncryptDiag, encrypt.value);
        bEncryptDiag.store(encrypt.value != 0);
    } else if (encrypt.found) {
        tracef(hostAppTraceVRBLFlow, "Wrong encryptDiag value: %lu\n", encrypt.value);
    }
    return result;
}
