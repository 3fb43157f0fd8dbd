// The management request thread "tMgmt" and the decoding of a request's
// command block down to the handler of its page or operation.

#include "mgmt/HAManager.h"

#include <algorithm>
#include <cstring>

#include "buffers/DataStore.h"
#include "buffers/MemoryPool.h"
#include "host/HRManager.h"
#include "host/HostRequest.h"
#include "host/HostTransport.h"
#include "mgmt/HAMTraces.h"
#include "platform/OSWrappers.h"
#include "sim/platform.h"
#include "system/DiskUtilizationDaemon.h"
#include "util/Assert.h"

Trace hostAppTraceVRBHDiags("hostappmanager", "VRBH", "diags", false);
Trace hostAppTraceVRBHData("hostappmanager", "VRBH", "data", false);
Trace hostAppTraceVRBHFlow("hostappmanager", "VRBH", "flow", false);
Trace hostAppTraceVRBMFlow("hostappmanager", "VRBM", "flow", false);
Trace hostAppTraceVRBLFlow("hostappmanager", "VRBL", "flow", false);
Trace hostAppTraceAllInfo("hostappmanager", "all", "info", false);
Trace hostAppTraceErrorFlow("hostappmanager", "all", "error", true);

namespace {

// The command block as the decoding reads it: the bytes the request carries,
// zero past its end, so that a short block cannot be read beyond.
struct CommandBytes
{
    uint8_t bytes[16] = {};
};

CommandBytes commandBytes(ClientRequest& request)
{
    CommandBytes c;
    if (request.writeData == nullptr)
        return c;
    uint8_t* data = nullptr;
    uint32_t length = 0;
    request.writeData->begin(0, data, length);
    const uint32_t usable = std::min<uint32_t>({length, request.length, uint32_t(sizeof c.bytes)});
    for (uint32_t i = 0; data != nullptr && i < usable; ++i)
        c.bytes[i] = data[i];
    return c;
}

constexpr size_t kMgmtStack = 65536;
constexpr int kLinkResetTicks = 12;
// The request timings report no single long request.
constexpr uint32_t kNoTimingLimit = 0xFFFFFFFFu;

using Handler = StatusCode (HAManager::*)(ClientRequest&, const uint8_t*);

struct Page
{
    uint8_t code;
    const char* name;
    Handler handler;
};

// Mode sense (0x5A), by byte 3.
constexpr Page kSensePages[] = {
    {0x01, "CONFIG_INFO", &HAManager::GetConfigInfo},
    {0x02, "CAPACITY_INFO", &HAManager::GetCapacityInfo},
    {0x03, "SLOT_INFO", &HAManager::GetSlotInfo},
    {0x04, "LUN_INFO", &HAManager::GetLunInfo},
    {0x05, "SYSTEM_INFO", &HAManager::GetSystemInfo},
    {0x06, "PROTOCOL VERSION", &HAManager::GetProtocolVersion},
    {0x07, "LUN_INFO", &HAManager::GetLunInfo2},
    {0x08, "FIRMWARE_INFO", &HAManager::GetFirmwareInfo},
    {0x09, "STATUS_INFO", &HAManager::GetStatusInfo},
    {0x11, "DISKPACK_INFO", &HAManager::GetDiskPackInfo},
    {0x15, "LUN MAPPING INFO", &HAManager::GetLunIdentity},
    {0x30, "OPTIONS", &HAManager::GetOptions},
    {0x31, "OPTIONS2", &HAManager::GetOptions2},
    {0x82, "INTERFACE_INFO", &HAManager::GetInterfaceInfo},
    {0xE1, "INSERT/REMOVE DISK", &HAManager::DiskOp},
    {0xE2, "INSERT/REMOVE DISK", &HAManager::DiskOp},
};

// Mode select (0x55), by byte 3.
constexpr Page kSelectPages[] = {
    {0x05, "SET SYSTEM_INFO", &HAManager::SetSystemInfo},
    {0x0A, "ISCSI SET CHAP PASSWORD", &HAManager::SetCHAPPassword},
    {0x0B, "ISCSI SET SINGLE INITIATOR", &HAManager::SetSingleInitiator},
    {0x0C, "SET PER LUN CAPACITY", &HAManager::setPerLunCapacity},
    {0x0D, "SET LUN NAME (volume name change_", &HAManager::volumeNameUpdate},
    {0x12, "SET ISCSI_ADMIN", &HAManager::SetAdminAccount},
    {0x14, "ISCSI ADMIN LOGIN", &HAManager::AdminLogin},
    {0x30, "SET OPTIONS", &HAManager::SetOptions},
    {0x31, "SET OPTIONS2", &HAManager::SetOptions2},
};

template <size_t N>
const Page* findPage(const Page (&table)[N], uint8_t code)
{
    for (const Page& p : table)
        if (p.code == code)
            return &p;
    return nullptr;
}

[[noreturn]] void hostDispatcher()
{
    HAManager* ham = HAManager::GetInstance();
    HRManager* hrm = HRManager::GetInstance();
    for (;;) {
        ClientRequest* request = hrm->getMgmtRequest();
        tracef(hostAppTraceVRBHFlow, "Got Mgmt Request\n");
        tracef(hostAppTraceVRBHFlow, "request pointer=%p, lba=%llu, length=%u\n", static_cast<void*>(request),
               static_cast<unsigned long long>(request->lba), request->length);
        OVU_ASSERT(request->isMgmt());
        OVU_ASSERT(request->isValid());
        request->status = ham->ProcessMgmtReq(*request);
        // The command block and payload go; the reply window stays.
        if (request->writeData != nullptr) {
            request->writeData->DecRef();
            request->writeData = nullptr;
        }
        tracef(hostAppTraceVRBHFlow, "Mgmt Request complete - putting response\n");
        hrm->putResponse(*request);
        // The link goes only once the answer has left.
        if (ham->linkResetAfterReply.exchange(false)) {
            taskDelay(kLinkResetTicks);
            USBTransport::GetInstance()->fakeTransportEnable(false);
        }
    }
}

} // namespace

StatusCode HAManager::startMgmtThread()
{
    if (mMgmtThread.load() != 0)
        return StatusCode::Success;
    // Without its queue the thread would spin on failed receives.
    if (HRManager::GetInstance()->mMgmtQ == nullptr)
        return StatusCode::InitFailed;
    const TASK_ID tid = taskSpawnFunction("tMgmt", kMgmtPriority, VX_FP_TASK, kMgmtStack, [] { hostDispatcher(); });
    if (tid == ERROR || tid == 0)
        return StatusCode::InitFailed;
    mMgmtThread.store(tid);
    return StatusCode::Success;
}

uint8_t* HAManager::takeReplyBlocks(ClientRequest& request, uint32_t length)
{
    return takeReplyStore(request, length)->mStore.front().pValue->pBlock;
}

DataStore* HAManager::takeReplyStore(ClientRequest& request, uint32_t length)
{
    const uint32_t blocks = std::max<uint32_t>(1, (length + kReplyBlockBytes - 1) / kReplyBlockBytes);
    DataStore* store = replyPool->GetBlocks(blocks);
    // The pool hands blocks back as their last user left them.
    for (DataBlock& b : store->mStore)
        std::memset(b.pValue->pBlock, 0, kReplyBlockBytes);
    request.dataWindow.InitializeAndTransferStore(store, 0, length);
    return store;
}

StatusCode HAManager::ProcessMgmtReq(ClientRequest& request)
{
    tracef(hostAppTraceVRBMFlow, "Enter ProcessMgmtReq\n");
    DiskUtilizationDaemon::GetInstance()->mLastUICallTime.store(static_cast<uint32_t>(getTimeSecond()));
    const CommandBytes c = commandBytes(request);
    StatusCode result = StatusCode::Success;
    PerfSamplerLimitForced timing(&requestTimings[AllRequests], "HAM request", kNoTimingLimit);
    switch (c.bytes[0]) {
    case 0x5A:
        tracef(hostAppTraceVRBMFlow, "MODE_SENSE_10\n");
        result = modeSense(request, c.bytes);
        break;
    case 0xEA:
        tracef(hostAppTraceVRBMFlow, "VENDOR_UNIQUE_10\n");
        result = vendorUnique(request, c.bytes);
        break;
    case 0x55:
        tracef(hostAppTraceVRBMFlow, "MODE_SELECT_10\n");
        result = modeSelect(request, c.bytes);
        break;
    default:
        HAM_ERROR("Unknown SCSI command%u", unsigned(c.bytes[0]));
        request.resid = 0;
        result = StatusCode::UnknownScsiRequest;
        break;
    }
    tracef(hostAppTraceVRBHFlow, "Exit ProcessMgmtReq\n");
    request.status = result;
    // Holds back this answer and everything queued behind it.
    const uint32_t delay = requestDelay.load();
    if (delay != 0)
        taskDelay(int(delay) * sysClkRateGet());
    return result;
}

StatusCode HAManager::modeSense(ClientRequest& request, const uint8_t* cdb)
{
    tracef(hostAppTraceVRBMFlow, "Enter HAManager::modeSense\n");
    const Page* page = findPage(kSensePages, cdb[3]);
    if (page == nullptr) {
        HAM_ERROR("Unknown mode sense subpage %u", unsigned(cdb[3]));
        request.resid = 0;
        return StatusCode::UnknownMgmtSubpage;
    }
    tracef(page->code == 0x02 ? hostAppTraceVRBHFlow : hostAppTraceVRBLFlow, "%s\n", page->name);
    const Timing timing = pageTiming(page->code);
    if (timing == TimingCount)
        return (this->*page->handler)(request, cdb);
    PerfSamplerLimitForced sample(&requestTimings[timing], page->name, kNoTimingLimit);
    return (this->*page->handler)(request, cdb);
}

StatusCode HAManager::modeSelect(ClientRequest& request, const uint8_t* cdb)
{
    tracef(hostAppTraceVRBMFlow, "Enter modeSelect, page code=%x\n", unsigned(cdb[3]));
    const Page* page = findPage(kSelectPages, cdb[3]);
    StatusCode result;
    if (page == nullptr) {
        HAM_ERROR("Unknown mode select subpage %u", unsigned(cdb[3]));
        request.resid = 0;
        result = StatusCode::UnknownMgmtSubpage;
    } else {
        tracef(hostAppTraceVRBLFlow, "%s\n", page->name);
        result = (this->*page->handler)(request, cdb);
    }
    tracef(hostAppTraceVRBHFlow, "Exit modeSelect\n");
    return result;
}

StatusCode HAManager::vendorUnique(ClientRequest& request, const uint8_t* cdb)
{
    switch (cdb[1]) {
    case 0x10:
        tracef(hostAppTraceVRBLFlow, "OVU_SYSTEM_OPERATION\n");
        return systemOperation(request, cdb);
    case 0x11:
        tracef(hostAppTraceVRBLFlow, "OVU_SNAPSHOT_OPERATION\n");
        return snapshotOperation(request, cdb);
    default:
        HAM_ERROR("Unknown Vendor Unique code: %u", unsigned(cdb[1]));
        return StatusCode::UnknownScsiRequest;
    }
}

// Snapshots are accepted and do nothing.
StatusCode HAManager::snapshotOperation(ClientRequest&, const uint8_t* cdb)
{
    switch (cdb[3]) {
    case 0x01: case 0x02: case 0x11: case 0x22: case 0x30: break;
    default: HAM_ERROR("Unknown Snapshot Operation code: %u", unsigned(cdb[3])); break;
    }
    return StatusCode::Success;
}
