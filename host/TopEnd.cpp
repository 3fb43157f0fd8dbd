#include "host/TopEnd.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "buffers/CacheTrackerObject.h"
#include "host/Dispatcher.h"
#include "host/HRManager.h"
#include "host/HostRequest.h"
#include "host/HostTransport.h"
#include "host/J1Tag.h"
#include "host/WriteJournal.h"
#include "platform/FlashConfigData.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"
#include "include/SystemState.h"
#include "util/Assert.h"
#include "util/Trace.h"

namespace {

const char* const kSource = "TopEnd";
// The source positions the top end's error lines carry.
constexpr unsigned kLineNoThread = 169;
constexpr unsigned kLineLockFailed = 515;
constexpr unsigned kLineWriteFailed = 597;
constexpr unsigned kLineReadFailed = 621;

constexpr int kIdleSeconds = 2;

} // namespace

TopEnd* TopEnd::GetInstance()
{
    static TopEnd instance;
    return &instance;
}

TopEnd::TopEnd()
{
    unsigned long demo = 0;
    FlashConfigData::GetInstance()->GetValueUint32("demomode", demo);
    mDemoMode = demo != 0;
    for (std::atomic<uint8_t>& flag : mSynced)
        flag.store(1, std::memory_order_relaxed);
    // Made with the object rather than at Initialize, so that the read path
    // can be driven without the thread.
    lTopEnd = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    mReadSem = semCCreate(SEM_Q_PRIORITY, 0);
    OVU_ASSERT_PTR(lTopEnd, !=, nullptr);
    OVU_ASSERT_PTR(mReadSem, !=, nullptr);
}

TopEnd::~TopEnd()
{
    if (mThread != 0)
        taskDelete(mThread);
    // Reads still queued at exit are the transport's to drop.
    while (mReadTail != nullptr) {
        ReadNode* node = mReadTail;
        mReadTail = node->prev;
        delete node;
    }
    if (lTopEnd != nullptr)
        semDelete(lTopEnd);
    if (mReadSem != nullptr)
        semDelete(mReadSem);
}

StatusCode TopEnd::Initialize()
{
    mMonitor = BitmapBlockUpdatesMonitor::GetInstance();
    mHRManager = HRManager::GetInstance();
    mWriteJournal = WriteJournal::GetInstance();
    if (mThread != 0)
        return StatusCode::Success;
    const TASK_ID tid = taskSpawn("tHRHThread", ThreadPriority, VX_FP_TASK, ThreadStack, HostRequestHandlerThread);
    if (tid == ERROR || tid == 0) {
        tracef(defaultTraceErrorFlow, "%s:%u ", kSource, kLineNoThread);
        tracef(defaultTraceErrorFlow, "tHRHThread was not created\n");
        return StatusCode::InitFailed;
    }
    mThread = tid;
    return StatusCode::Success;
}

StatusCode TopEnd::LoadDiskPack()
{
    mHostLbaCache = SystemState::GetInstance()->pHostLbaCacheTracker;
    mPackLoaded.store(true, std::memory_order_release);
    return StatusCode::Success;
}

void TopEnd::setOneAtATime()
{
    if (mDemoMode)
        return;
    mAutomaticOneAtATime.store(true, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// The request thread

int TopEnd::HostRequestHandlerThread(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                                     _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t)
{
    GetInstance()->HostRequestHandlerLoop();
}

void TopEnd::HostRequestHandlerLoop()
{
    for (;;) {
        while (!mPackLoaded.load(std::memory_order_acquire))
            taskDelay(kIdleSeconds * sysClkRateGet());
        ClientRequest* request = mHRManager->getRequest();
        if (request != nullptr)
            HandleRequest(*request);
    }
}

void TopEnd::answer(ClientRequest& request)
{
    HRManager::GetInstance()->putResponse(request);
}

void TopEnd::HandleRequest(ClientRequest& request)
{
    // A fresh id under the task lock (never 0), and this thread as its task.
    request.tracker.renewID();

    if (request.isWrite() && SystemState::GetInstance()->hostReadOnly) {
        if (request.writeData != nullptr) {
            request.writeData->DecRef();
            request.writeData = nullptr;
        }
        request.status = StatusCode::Success;
        answer(request);
        return;
    }

    BitmapBlockUpdatesMonitor* monitor = mMonitor ? mMonitor : BitmapBlockUpdatesMonitor::GetInstance();
    if (ServeInPieces(request, monitor))
        return;
    if (request.isWrite())
        monitor->PartitionsCheckAndAdjust(request);
    else
        monitor->Adjust(request);

    const uint32_t id = mRequestCounter.fetch_add(1, std::memory_order_relaxed) + 1;

    if (!request.isWrite()) {
        const StatusCode status = ProcessHostRead(request, id);
        if (status == StatusCode::Success) {
            if (request.length != 0) {
                mBytesRead.fetch_add(uint64_t(request.length) * 512, std::memory_order_relaxed);
                semGive(mReadSem);
            } else {
                request.status = StatusCode::Success;
                answer(request);
            }
            return;
        }
        tracef(defaultTraceErrorFlow, "%s:%u ", kSource, kLineReadFailed);
        tracef(defaultTraceErrorFlow, "host read failed %s\n", status.Dump().c_str());
        request.status = status;
        answer(request);
        return;
    }

    // The journal answers a write it may answer before the disk write (one in
    // a safe tag, in asynchronous mode) itself, before filing it: from a
    // successful return on the write is the J1's and ends in ReleaseRequest.
    const uint64_t bytes = uint64_t(request.length) * 512;
    WriteJournal* journal = mWriteJournal ? mWriteJournal : WriteJournal::GetInstance();
    const StatusCode status = journal->ProcessHostWrite(request, id);
    if (status == StatusCode::Success) {
        mBytesWritten.fetch_add(bytes, std::memory_order_relaxed);
        return;
    }
    tracef(defaultTraceErrorFlow, "%s:%u ", kSource, kLineWriteFailed);
    tracef(defaultTraceErrorFlow, "host write failed %s\n", status.Dump().c_str());
    // The host sees a write fail as the writers report it, or not ready;
    // never the cache's own codes.
    request.status = status == StatusCode::DiskNotReady ? status : Dispatcher::HostWriteStatus(status);
    answer(request);
}

StatusCode TopEnd::ProcessHostRead(ClientRequest& request, uint32_t id)
{
    if (request.length == 0)
        return StatusCode::Success;
    HostLbaTracker* cache = mHostLbaCache ? mHostLbaCache : SystemState::GetInstance()->pHostLbaCacheTracker;
    OVU_ASSERT_PTR(cache, !=, nullptr);

    DataWindow found;
    cache->FindAvailableReadahead(found, request.lun, request.lba, request.length);
    request.cacheObject = nullptr;

    const bool mayAnswerEarly =
        (request.flags & ClientRequest::FLAG_EARLY_READ) != 0 && readQueueLength() < EarlyAnswerQueueLimit;
    DataWindow* candidate = nullptr;
    // Window data holds no range lock, so the read thread could not read the
    // request without one: it serves only a read answered here.
    if (found.GetLength() == uint64_t(request.length) * 512 && mayAnswerEarly) {
        candidate = &found;
    } else {
        const StatusCode locked =
            cache->LockRange(request.lun, request.lba, request.length, request.cacheObject, request.tracker, 0);
        if (locked != StatusCode::Success) {
            tracef(defaultTraceErrorFlow, "%s:%u ", kSource, kLineLockFailed);
            tracef(defaultTraceErrorFlow, "failed to lock range %s\n", locked.Dump().c_str());
            return locked;
        }
        candidate = &request.cacheObject->mWindow;
    }

    if (mayAnswerEarly && candidate->GetLength() != 0) {
        request.flags |= ClientRequest::FLAG_HOLD;
        request.status = StatusCode::Success;
        request.dataWindow = *candidate;
        answer(request);
    }

    _readahead_element element;
    element.length = 0;
    const StatusCode result = cache->CalculateRequiredReadahead(request.lun, request.lba, request.length, element);
    pushRead(request, id, element);
    return result;
}

// ---------------------------------------------------------------------------
// The end of a write

void TopEnd::ReleaseRequest(ClientRequest& request)
{
    if (mPiecesOutstanding.load(std::memory_order_acquire) != 0 && releasePiece(request))
        return;
    if (!request.isHrmIo()) {
        std::lock_guard<std::mutex> g(mReleasedLock);
        mReleased.push_back({&request, request.status});
        return;
    }
    if (!request.isHold()) {
        request.flags |= ClientRequest::FLAG_HOLD;
        HRManager::GetInstance()->putResponse(request);
    }
    HRManager::GetInstance()->releaseRequest(request);
}

std::vector<TopEnd::Released> TopEnd::releasedRequests()
{
    std::lock_guard<std::mutex> g(mReleasedLock);
    return mReleased;
}

void TopEnd::clearReleasedRequests()
{
    std::lock_guard<std::mutex> g(mReleasedLock);
    mReleased.clear();
}

// ---------------------------------------------------------------------------
// The read queue: pushed at the head, popped at the tail

void TopEnd::pushRead(ClientRequest& request, uint32_t id, const _readahead_element& element)
{
    ReadNode* node = new ReadNode{nullptr, nullptr, id, &request, element};
    semTake(lTopEnd, WAIT_FOREVER);
    node->prev = mReadHead;
    if (mReadHead != nullptr)
        mReadHead->next = node;
    mReadHead = node;
    if (mReadTail == nullptr)
        mReadTail = node;
    mReadQueueLength.fetch_add(1, std::memory_order_relaxed);
    semGive(lTopEnd);
}

void TopEnd::PopFromReadQueue(ClientRequest** request, _readahead_element& element, uint32_t* id)
{
    semTake(lTopEnd, WAIT_FOREVER);
    ReadNode* node = mReadTail;
    if (node == nullptr) {
        semGive(lTopEnd);
        *request = nullptr;
        *id = 0;
        return;
    }
    mReadTail = node->next;
    if (mReadTail != nullptr)
        mReadTail->prev = nullptr;
    else
        mReadHead = nullptr;
    mReadQueueLength.fetch_sub(1, std::memory_order_relaxed);
    semGive(lTopEnd);
    *request = node->request;
    element = node->element;
    *id = node->id;
    delete node;
}

// ---------------------------------------------------------------------------
// Cache synchronisation

void TopEnd::HostWriteReceived(uint32_t lun)
{
    if (lun < SyncedLuns)
        mSynced[lun].store(0, std::memory_order_release);
}

bool TopEnd::isSynced(uint32_t lun) const
{
    return lun < SyncedLuns && mSynced[lun].load(std::memory_order_acquire) != 0;
}

StatusCode TopEnd::SyncCache(uint32_t lun, SEM_ID transportLock)
{
    if (lun >= SyncedLuns)
        return StatusCode::InternalError;
    if (mSynced[lun].load(std::memory_order_acquire) != 0) {
        tracef(hrmTraceVrbmFlow, "USBHostRequest::rxCmd: SyncCache - skipping flush\n");
        return StatusCode::Success;
    }
    tracef(hrmTraceVrbmFlow, "USBHostRequest::rxCmd: SyncCache - flushing J1 & disks\n");
    // Set before the drain: a write that arrives meanwhile clears it again.
    mSynced[lun].store(1, std::memory_order_release);
    if (transportLock != nullptr)
        semGive(transportLock);
    const StatusCode rc = J1Tag::GetInstance()->WaitForJ1Empty(J1Tag::SyncCache);
    if (transportLock != nullptr)
        semTake(transportLock, WAIT_FOREVER);
    // What could not be flushed is flushed by the next one.
    if (rc != StatusCode::Success)
        mSynced[lun].store(0, std::memory_order_release);
    return rc;
}

// ---------------------------------------------------------------------------
// Throughput

void TopEnd::RecordThroughputHistory()
{
    const uint32_t now = static_cast<uint32_t>(tickGet());
    const uint64_t rate = static_cast<uint64_t>(sysClkRateGet());
    const uint64_t read = bytesRead();
    const uint64_t written = bytesWritten();
    const uint32_t elapsed = now - mLastSampleTick;
    auto sample = [&](uint64_t bytes, uint64_t atLast) -> uint8_t {
        if (elapsed == 0)
            return 0;
        // A rate above the chart's range is drawn at its top, not wrapped.
        return static_cast<uint8_t>(std::min<uint64_t>(((bytes - atLast) * rate / (uint64_t(1) << 20)) / elapsed, 255));
    };
    mReadHistory[mHistoryIndex] = sample(read, mBytesReadAtLastSample);
    mWriteHistory[mHistoryIndex] = sample(written, mBytesWrittenAtLastSample);
    mLastSampleTick = now;
    mBytesReadAtLastSample = read;
    mBytesWrittenAtLastSample = written;
    mHistoryIndex = (mHistoryIndex + 1) % HistorySlots;
}

namespace {

void dumpChart(std::ostream& os, const char* title, const uint8_t* ring, uint32_t oldest, uint32_t slots)
{
    os << title << std::endl << std::endl;
    uint32_t peak = 20;
    for (uint32_t i = 0; i < slots; ++i)
        peak = std::max<uint32_t>(peak, ring[i]);
    const uint32_t step = (peak + 19) / 20;
    char field[16];
    for (uint32_t v = 20 * step; v >= step; v -= step) {
        std::snprintf(field, sizeof field, "%10u", v);
        os << field << '|';
        for (uint32_t i = 0; i < slots; ++i) {
            const uint8_t s = ring[(oldest + i) % slots];
            os << (s >= v ? '#' : v % 10 == 0 ? '-' : ' ');
        }
        os << '|' << v << std::endl;
    }
    os << "          +" << std::string(slots, '-') << '+' << std::endl;
    os << "          |";
    for (int g = 0; g < 12; ++g)
        os << "         |";
    os << std::endl;
    os << "       -60mins   -55mins   -50mins   -45mins   -40mins   -35mins   -30mins   -25mins   -20mins   -15mins"
          "   -10mins    -5mins     Now"
       << std::endl
       << std::endl;
}

} // namespace

void TopEnd::DumpThroughputHistory(std::ostream& os)
{
    os << "Dumping system throughput history:" << std::endl << std::endl;
    dumpChart(os, "Read throughput (MiB/s):", mReadHistory, mHistoryIndex, HistorySlots);
    dumpChart(os, "Write throughput (MiB/s):", mWriteHistory, mHistoryIndex, HistorySlots);
}
