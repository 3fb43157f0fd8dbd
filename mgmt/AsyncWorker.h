#ifndef OVU_MGMT_ASYNCWORKER_H
#define OVU_MGMT_ASYNCWORKER_H

// The management server's worker thread "tMgmtAsync": formats LUNs after the
// host has had its answer. The format status is the only record of a format.

#include <atomic>
#include <cstdint>
#include <string>

#include "include/StatusCode.h"
#include "sim/platform.h"

struct ASYNC_WORKER_MSG_t
{
    uint32_t job;     // 0: format a LUN
    uint32_t param1;  // LUN
    uint32_t param2;  // scheme: 1 MBR and FAT32, 3 GPT
    uint32_t param3;  // format type
};

class AsyncWorker
{
public:
    static constexpr int kFormatPending = 16;
    static constexpr int kMbrFailed = 2;
    static constexpr int kFormatFailed = 8;
    static constexpr size_t kMsgBytes = 128;
    static constexpr uint32_t kFormatBufferBytes = 262144;
    static constexpr uint32_t kLabelBytes = 128;

    explicit AsyncWorker(const char* name);
    ~AsyncWorker();

    // Creates the queue and starts the thread; InitFailed when either fails.
    StatusCode Initialize();
    void doWork(const ASYNC_WORKER_MSG_t& msg);

    void SetFormatCommandStatus(int status) { mStatus.store(status); }
    void GetFormatCommandStatus(int& status) const { status = mStatus.load(); }

    // A format of lun accepted: the status taken from anything but 16 to 16
    // in one step, the label kept and the job sent. Pending when one is
    // pending already; NotQueued when the job could not be sent (the status
    // then back to 0).
    enum class Submission { Accepted, Pending, NotQueued };
    Submission trySubmitFormat(uint32_t lun, uint32_t scheme, uint32_t formatType, const char* label);
    // The same as the host sees it: InternalError unless accepted.
    StatusCode submitFormat(uint32_t lun, uint32_t scheme, uint32_t formatType, const char* label)
    {
        return trySubmitFormat(lun, scheme, formatType, label) == Submission::Accepted ? StatusCode::Success
                                                                                       : StatusCode::InternalError;
    }

    // Forgets the queue and thread without deleting them; for tests that
    // have a send fail.
    MSG_Q_ID queue() const { return mMsgQ; }
    void setQueueForTest(MSG_Q_ID q) { mMsgQ = q; }

private:
    [[noreturn]] void threadMain();

    MSG_Q_ID mMsgQ = nullptr;
    TASK_ID mThread = 0;
    uint8_t* mFormatBuffer = nullptr;
    std::atomic<int> mStatus{0};
    char mVolumeLabel[kLabelBytes] = {};
    std::string mName;
};

extern AsyncWorker tMgmtAsyncWorker;

#endif
