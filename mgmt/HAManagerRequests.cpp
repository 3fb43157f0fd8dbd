// The management side the host path needs before the management protocol
// itself runs: the login flags of the per-LUN cache and a "tMgmt" thread that
// answers every management request, so that none is left waiting.

#include "mgmt/HAManager.h"

#include "host/HRManager.h"
#include "host/HostRequest.h"
#include "sim/platform.h"
#include "util/Assert.h"

namespace {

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

StatusCode HAManager::ProcessMgmtReq(ClientRequest&)
{
    return StatusCode::InternalError;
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
