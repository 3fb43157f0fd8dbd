/*
 * Checks host commands and passes them to the request manager's queues as pointers to themselves.
 * putRequest and putMgmtRequest refuse what cannot be taken, set the flags that later decide how
 * the request is answered, and then stage it. From then on the request belongs to the receiving
 * side, so it must stay alive until answered and released.
 */
#include "host/HostRequest.h"

#include "host/HRManager.h"
#include "host/TopEnd.h"
#include "util/Assert.h"

#include <cerrno>

namespace {


// Posts the request's own address; waits for ever for room, so only a broken
// queue fails it, and then the request is answered at once.
void post(MSG_Q_ID queue, HostRequest& request, const char* failure)
{
    // The queue copies the bytes of this word, not the request. After a successful send another
    // thread may already be working on the request, so nothing here touches it again. On failure
    // the answer goes out from here, and the caller still reports the request as staged.
    request.messageWord = &request;
    if (msgQSend(queue, reinterpret_cast<const char*>(&request.messageWord), sizeof(request.messageWord),
                 WAIT_FOREVER, MSG_PRI_NORMAL) == OK)
        return;
    HRManager::debugPrintf("HostRequest::%s errno=%d\n", failure, errnoGet());
    request.status = StatusCode::InternalError;
    request.protoResponse();
}

// Takes one from the countdown unless it is already spent; both receive
// threads stage writes.
bool takeCorruptWrite(std::atomic<int32_t>& countdown, int32_t& left)
{
    // A failed exchange reloads now, and the loop tests it again, so the count cannot drop below
    // zero. With 1 left and two threads, one gets left 0 and the other sees 0 and returns false.
    int32_t now = countdown.load(std::memory_order_relaxed);
    while (now > 0) {
        if (countdown.compare_exchange_weak(now, now - 1, std::memory_order_relaxed)) {
            left = now - 1;
            return true;
        }
    }
    return false;
}

} // namespace

HostRequest::~HostRequest() = default;

void HostRequest::protoResponse()
{
    // Reached only when the transport's class does not override this. The flag marks the answer as
    // one that must not reach the host.
    HRManager::debugPrintf(">>HostRequest::protoResponse: STUB CALLED! this=%p is malformed\n", static_cast<void*>(this));
    flags |= FLAG_ABANDONED;
    reportUnaryAssertion(ovuSourceFile(__FILE__), __LINE__, __func__, "HostRequest::protoResponse overridden");
}

void HostRequest::protoRelease()
{
    HRManager::debugPrintf(">>HostRequest::protoRelease: STUB CALLED! this=%p is malformed\n", static_cast<void*>(this));
    flags |= FLAG_ABANDONED;
    reportUnaryAssertion(ovuSourceFile(__FILE__), __LINE__, __func__, "HostRequest::protoRelease overridden");
}

bool HostRequest::putRequest()
{
    HRManager* hrm = HRManager::GetInstance();
    // Management requests pass even while the pack is not ready.
    if (!hrm->isPackReady() && !isMgmt()) {
        status = StatusCode::DiskNotReady;
        return false;
    }
    // In synchronous mode the write dispatcher applies the delay after the write.
    const uint32_t ticks = hrm->throttleTicks();
    // Sleeps in the calling thread before staging, which slows the intake of writes.
    if (ticks != 0 && isWrite() && TopEnd::GetInstance()->isAsynchronous())
        taskDelay(static_cast<int>(ticks));

    if (length > MAX_INTERNAL_IO) {
        HRManager::debugPrintf("HostRequest::putRequest: length of %u exceeds MAX_INTERNAL_IO of %u\n", length, MAX_INTERNAL_IO);
        status = StatusCode::InternalError;
        return false;
    }
    // A request cut below what the command asked for gets neither flag, so its completion is not
    // answered through the transport: 32 of 64 blocks stays silent, 64 of 64 is answered.
    if (length >= requestedLength)
        flags |= FLAG_RESPOND | FLAG_VALID;
    flags |= FLAG_HRM_IO;

    int32_t left = 0;
    // The count is taken last, so reads and writes of up to 8 blocks leave it alone. A chosen
    // write is answered with Success but never staged or counted in IOCount.
    if (isWrite() && length > 8 && takeCorruptWrite(hrm->mCorruptWriteCount, left)) {
        status = StatusCode::Success;
        HRManager::debugPrintf("HostRequest::putRequest: corrupting write I/O, %i left\n", left);
        hrm->putResponse(*this);
        return true;
    }

    hrm->IOCount.fetch_add(1, std::memory_order_relaxed);
    stageReq();
    return true;
}

bool HostRequest::putMgmtRequest()
{
    // Here length is in bytes, hence the division: 524288 bytes give 1024, which still passes. A
    // refusal leaves status unchanged, unlike in putRequest.
    if (length / 512 > MAX_INTERNAL_IO) {
        HRManager::debugPrintf("HostRequest::putMgmtRequest: length of %u exceeds MAX_INTERNAL_IO of %u\n", length,
                  MAX_MGMT_IO_BYTES);
        return false;
    }
    flags |= FLAG_RESPOND | FLAG_VALID | FLAG_HRM_IO;
    stageMgmtReq();
    return true;
}

void HostRequest::stageReq()
{
    post(HRManager::GetInstance()->mRequestQ, *this, "stageReq: Failed post to 'down' queue");
}

void HostRequest::stageMgmtReq()
{
    post(HRManager::GetInstance()->mMgmtQ, *this, "stageMgmtReq: Failed post to 'mgmtDown' queue");
}
