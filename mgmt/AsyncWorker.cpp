#include "mgmt/AsyncWorker.h"

#include <cstdlib>
#include <cstring>

#include "hostfs/PartitionTable.h"
#include "mgmt/HAMTraces.h"

AsyncWorker tMgmtAsyncWorker("tMgmtAsync");

namespace {

constexpr int kWorkerPriority = 120;
constexpr size_t kWorkerStack = 128 * 1024;
constexpr int kQueueMessages = 16;

WhichOS whichOS(uint32_t formatType)
{
    return formatType == 4 ? WhichOS_Mac : formatType == 8 ? WhichOS_Linux : WhichOS_Windows;
}

}  // namespace

AsyncWorker::AsyncWorker(const char* name) : mName(name) {}

// The one worker is static: at exit its thread may still wait on the queue,
// and deleting the queue under it crashes the exit. The process takes both.
AsyncWorker::~AsyncWorker() = default;

StatusCode AsyncWorker::Initialize()
{
    if (mThread != 0)
        return StatusCode::Success;
    mMsgQ = msgQCreate(kQueueMessages, kMsgBytes, MSG_Q_PRIORITY);
    if (mMsgQ == nullptr) {
        HAM_ERROR("AsyncWorker: Unable to create message queue.");
        return StatusCode::InitFailed;
    }
    const TASK_ID tid = taskSpawnFunction(mName.c_str(), kWorkerPriority, VX_FP_TASK, kWorkerStack, [this] { threadMain(); });
    if (tid == ERROR || tid == 0) {
        HAM_ERROR("AsyncWorker: Thread %s was not created", mName.c_str());
        return StatusCode::InitFailed;
    }
    mThread = tid;
    tracef(hostAppTraceVRBLFlow, "AsyncWorker %s initialized.  mMsgQ=%p, mThread=%d\n", mName.c_str(),
           static_cast<void*>(mMsgQ), int(tid));
    return StatusCode::Success;
}

void AsyncWorker::threadMain()
{
    // The queue it was started with: a test may point the senders elsewhere.
    const MSG_Q_ID queue = mMsgQ;
    for (;;) {
        char buffer[kMsgBytes] = {};
        const long got = msgQReceive(queue, buffer, sizeof buffer, WAIT_FOREVER);
        if (got < long(sizeof(ASYNC_WORKER_MSG_t))) {
            // A receive that fails at once must not spin.
            taskDelay(1);
            continue;
        }
        ASYNC_WORKER_MSG_t msg;
        std::memcpy(&msg, buffer, sizeof msg);
        tracef(hostAppTraceVRBLFlow,
               "AsyncWorker: mMsgQ =%p, ret = %ld, received job request: %u, param1 = %u, param2 = %u, param3 = %u\n",
               static_cast<void*>(queue), got, msg.job, msg.param1, msg.param2, msg.param3);
        doWork(msg);
        taskDelay(0);
    }
}

void AsyncWorker::doWork(const ASYNC_WORKER_MSG_t& msg)
{
    if (msg.job != 0) {
        tracef(hostAppTraceVRBLFlow, "AsyncWorker: unknown job request.\n");
        return;
    }
    mStatus.store(kFormatPending);
    if (mFormatBuffer == nullptr) {
        mFormatBuffer = static_cast<uint8_t*>(std::aligned_alloc(32, kFormatBufferBytes));
        std::memset(mFormatBuffer, 0, kFormatBufferBytes);
    }
    if (msg.param2 == 1 && msg.param3 == 0) {
        if (CreatePartitionTable(msg.param1, false) != StatusCode::Success) {
            HAM_ERROR("HAM: Creation of partition table failed");
            mStatus.store(kMbrFailed);
            return;
        }
        DataBuffer zero{kFormatBufferBytes, mFormatBuffer};
        if (FormatFAT32(msg.param1, zero, mVolumeLabel) != StatusCode::Success) {
            HAM_ERROR("HAM: FormatFAT32 failed");
            mStatus.store(kFormatFailed);
            return;
        }
        tracef(hostAppTraceVRBLFlow, "HAM: formatFAT32 succeeded.\n");
    } else if (msg.param2 == 3) {
        if (CreatePartitionGPT(msg.param1, whichOS(msg.param3)) != StatusCode::Success) {
            HAM_ERROR("HAM: CreateParitionGPT failed");
            mStatus.store(kFormatFailed);
            return;
        }
    }
    mStatus.store(0);
}

AsyncWorker::Submission AsyncWorker::trySubmitFormat(uint32_t lun, uint32_t scheme, uint32_t formatType,
                                                      const char* label)
{
    int seen = mStatus.load();
    do {
        if (seen == kFormatPending) {
            HAM_ERROR("HAM: format fat32 process is ongoing.");
            return Submission::Pending;
        }
    } while (!mStatus.compare_exchange_weak(seen, kFormatPending));
    std::memset(mVolumeLabel, 0, sizeof mVolumeLabel);
    // The host's label may come without its NUL.
    std::memcpy(mVolumeLabel, label, strnlen(label, kLabelBytes - 1));
    char buffer[kMsgBytes] = {};
    const ASYNC_WORKER_MSG_t msg{0, lun, scheme, formatType};
    std::memcpy(buffer, &msg, sizeof msg);
    // A lost job would leave 16 for ever: every later format refused.
    if (mMsgQ == nullptr || msgQSend(mMsgQ, buffer, sizeof buffer, NO_WAIT, MSG_PRI_NORMAL) != OK) {
        HAM_ERROR("HAM: format job could not be queued");
        mStatus.store(0);
        return Submission::NotQueued;
    }
    return Submission::Accepted;
}
