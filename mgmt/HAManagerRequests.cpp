// The management side the host path needs before the management protocol
// itself runs: the login flags of the per-LUN cache and a "tMgmt" thread that
// decodes and answers every management request, so that none is left waiting.

#include "mgmt/HAManager.h"

#include <algorithm>

#include "buffers/DataStore.h"
#include "host/HRManager.h"
#include "host/HostRequest.h"
#include "platform/OSWrappers.h"
#include "sim/platform.h"
#include "system/DiskUtilizationDaemon.h"
#include "util/Assert.h"
#include "util/Trace.h"

Trace hostAppTraceErrorFlow("hostApp", "all", "error", true);

namespace {

// Error lines name this file and line, as the management host's logs expect.
#define HAM_ERROR(format, ...) tracef(hostAppTraceErrorFlow, "HostAppManager:%d " format "\n", __LINE__, __VA_ARGS__)

// The command block as the decoding reads it: bytes 0, 1 and 3, zero where
// the block is shorter.
struct CommandBytes
{
    uint8_t bytes[4] = {};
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

constexpr int kMgmtPriority = 117;
constexpr size_t kMgmtStack = 65536;

[[noreturn]] void hostDispatcher()
{
    HAManager* ham = HAManager::GetInstance();
    HRManager* hrm = HRManager::GetInstance();
    for (;;) {
        ClientRequest* request = hrm->getMgmtRequest();
        OVU_ASSERT(request->isMgmt());
        OVU_ASSERT(request->isValid());
        request->status = ham->ProcessMgmtReq(*request);
        // The command block and payload go; the reply window stays.
        if (request->writeData != nullptr) {
            request->writeData->DecRef();
            request->writeData = nullptr;
        }
        hrm->putResponse(*request);
    }
}

} // namespace

void HAManager::HamCache::login(uint32_t lun)
{
    if (lun < MaxLuns)
        mLogin[lun].store(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> g(mCallsLock);
    mCalls.push_back({lun, true});
}

void HAManager::HamCache::logout(uint32_t lun)
{
    if (lun < MaxLuns)
        mLogin[lun].store(0, std::memory_order_relaxed);
    std::lock_guard<std::mutex> g(mCallsLock);
    mCalls.push_back({lun, false});
}

bool HAManager::HamCache::isLoggedIn(uint32_t lun) const
{
    return lun < MaxLuns && mLogin[lun].load(std::memory_order_relaxed) != 0;
}

std::vector<HAManager::HamCache::Call> HAManager::HamCache::calls() const
{
    std::lock_guard<std::mutex> g(mCallsLock);
    return mCalls;
}

void HAManager::HamCache::clearCalls()
{
    std::lock_guard<std::mutex> g(mCallsLock);
    mCalls.clear();
}

void HAManager::HamCache::createLun(uint32_t lun, uint64_t maxLba)
{
    if (lun < MaxLuns)
        mMaxLba[lun].store(maxLba, std::memory_order_relaxed);
}

void HAManager::HamCache::deleteLun(uint32_t lun)
{
    if (lun < MaxLuns)
        mMaxLba[lun].store(0, std::memory_order_relaxed);
}

uint64_t HAManager::HamCache::lunMaxLba(uint32_t lun) const
{
    return lun < MaxLuns ? mMaxLba[lun].load(std::memory_order_relaxed) : 0;
}

StatusCode HAManager::ProcessMgmtReq(ClientRequest& request)
{
    DiskUtilizationDaemon::GetInstance()->mLastUICallTime.store(static_cast<uint32_t>(getTimeSecond()));
    const CommandBytes c = commandBytes(request);
    StatusCode result = StatusCode::Success;
    switch (c.bytes[0]) {
    case 0x5A: result = modeSense(request, c.bytes); break;
    case 0xEA: result = vendorUnique(request, c.bytes); break;
    case 0x55: result = modeSelect(request, c.bytes); break;
    default:
        HAM_ERROR("Unknown SCSI command%u", unsigned(c.bytes[0]));
        request.resid = 0;
        result = StatusCode::UnknownScsiRequest;
        break;
    }
    request.status = result;
    return result;
}

// Stand-in: HAManager::modeSense
StatusCode HAManager::modeSense(ClientRequest& request, const uint8_t* cdb)
{
    HAM_ERROR("Unknown mode sense subpage %u", unsigned(cdb[3]));
    request.resid = 0;
    return StatusCode::UnknownMgmtSubpage;
}

// Stand-in: HAManager::modeSelect
StatusCode HAManager::modeSelect(ClientRequest& request, const uint8_t* cdb)
{
    HAM_ERROR("Unknown mode select subpage %u", unsigned(cdb[3]));
    request.resid = 0;
    return StatusCode::UnknownMgmtSubpage;
}

StatusCode HAManager::vendorUnique(ClientRequest& request, const uint8_t* cdb)
{
    switch (cdb[1]) {
    case 0x10: return systemOperation(request, cdb);
    case 0x11: return snapshotOperation(request, cdb);
    default:
        HAM_ERROR("Unknown Vendor Unique code: %u", unsigned(cdb[1]));
        return StatusCode::UnknownScsiRequest;
    }
}

// Stand-in: HAManager::systemOperation
// No operation id is served yet: each is answered as an id the table lacks.
StatusCode HAManager::systemOperation(ClientRequest&, const uint8_t*)
{
    return StatusCode::UnknownScsiRequest;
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

StatusCode HAManager::StartMgmtThread()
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
