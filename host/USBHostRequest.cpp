/*
 * Answers host requests to the target driver and decides when each request object may be deleted.
 * protoResponse sends the answer through the message queue, or hands a fast-path request to
 * protoFastPathResponse, which uses the response ring. A successful read publishes its data
 * addresses in the shared scatter-gather list and stays alive as the transport's last read until a
 * later command or read answer displaces it. The transport lock covers that pointer, the list, and
 * the flags that decide ownership. A held request is left for protoRelease, and an abandoned one
 * is dropped without an answer.
 */
#include "host/USBHostRequest.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "host/HRManager.h"
#include "host/HostLbaTracker.h"
#include "host/HostTransport.h"
#include "host/TargetDriverFormats.h"
#include "host/WriteBufferAllocator.h"
#include "platform/OSWrappers.h"
#include "include/SystemState.h"
#include "util/Assert.h"

Trace hrmTraceVrblFlow("hrm", "vrbl", "flow", false);
Trace hrmTraceVrbhFlow("hrm", "vrbh", "flow", false);
Trace hrmTraceSuperHigh("hrm", "superhigh", "flow", false);
Trace hrmTraceAllWarn("hrm", "all", "warn", true);
Trace hrmTraceAllInfo("hrm", "all", "info", true);
Trace hrmTraceVRBLSizes("hrm", "vrbl", "sizes", false);

namespace {

USBTransport* transport() { return USBTransport::GetInstance(); }
// Waits without limit. The code below must hold this lock while it changes lastRead, fills the
// scatter-gather list or sets FLAG_ANSWER_SENT.
void lockTransport() { semTake(transport()->transportLock, WAIT_FOREVER); }
void unlockTransport() { semGive(transport()->transportLock); }

// The read's range in the host LBA cache stays locked until its data has gone
// to the driver.
void unlockCacheRange(USBHostRequest& r)
{
    // Null means that no range is locked. The pointer is cleared below, so a second call for the
    // same request does nothing.
    if (r.cacheObject == nullptr)
        return;
    if (HostLbaTracker* cache = SystemState::GetInstance()->pHostLbaCacheTracker)
        cache->UnlockRange(*r.cacheObject);
    r.cacheObject = nullptr;
}

// An answered read becomes the last read: the list now points into its window
// alone, so the read it replaces is released by the clean-up rule. A read
// answered after a write or management command had already cleared the
// pointer is installed again here, so that it is not lost.
void installLastRead(USBHostRequest& r, const char* caller)
{
    USBTransport* t = transport();
    // Without this test the clean-up would delete r itself: r already carries FLAG_ANSWER_SENT by
    // now and is still the last read.
    if (t->lastRead == &r)
        return;
    // A last read that is not answered yet survives this call and merely loses its place to r; it
    // comes back here with its own answer.
    usbCleanUpLastRead(caller);
    t->lastRead = &r;
}

} // namespace

// The kind of command is not known at construction, so both samplers are prepared and the answer
// stops the one that fits.
USBHostRequest::USBHostRequest()
    : readSampler(&HRManager::GetInstance()->readClientReqPerfAccumulator, "Long HRM Read detected, duration = ",
                  LONG_REQUEST_US),
      mgmtSampler(&HRManager::GetInstance()->mgmtClientReqPerfAccumulator, "Long HRM Mgmt detected, duration = ",
                  LONG_REQUEST_US)
{
}

// The request's own reference on its write data (the journal buffer of a
// write, the command block and payload of a management request) goes with it;
// the J1 holds its own.
USBHostRequest::~USBHostRequest()
{
    if (writeData != nullptr)
        writeData->DecRef();
    // The driver moves data by address, so the copy has to live as long as the request; freeing it
    // right after the answer would pull it from under the transfer.
    if (sgCopy != nullptr)
        ovuFree(sgCopy);
}

const char* USBHostRequest::kindName() const
{
    // Management is tested first because protoResponse marks a management request with a payload
    // as a read too.
    if (isMgmt())
        return "MGMT";
    return isWrite() ? "WRITE" : "READ";
}

void USBHostRequest::emptyWindow() { dataWindow = DataWindow(); }

// ---------------------------------------------------------------------------
// The last read

void usbCleanUpLastRead(const char* caller)
{
    USBTransport* t = transport();
    USBHostRequest* last = t->lastRead;
    if (last == nullptr)
        return;
    // Not answered yet: the host path still works on it. It stays the last
    // read (an abort can still reach it) unless a new read takes its place;
    // then its answer installs it again.
    if (!(last->flags & ClientRequest::FLAG_ANSWER_SENT) && !last->isHold())
        return;
    tracef(hrmTraceVrbhFlow, "%s: cleaning up last read I/O on %p\n", caller, static_cast<void*>(last));
    // Cleared even for a held read: protoRelease then no longer finds it as the last read and
    // deletes it itself.
    t->lastRead = nullptr;
    // Held: its holder releases it.
    if (last->isHold())
        return;
    last->emptyWindow();
    delete last;
}

bool usbAbandonLastRead()
{
    USBTransport* t = transport();
    USBHostRequest* last = t->lastRead;
    if (last == nullptr)
        return false;
    // Cleared in all cases, so later commands cannot reach the request through it. The abandoned
    // branches of the answers return before installLastRead and do not put it back.
    t->lastRead = nullptr;
    // An answered read without a holder has no one left to release it, so it goes here and the
    // caller has nothing to wait for.
    if ((last->flags & ClientRequest::FLAG_ANSWER_SENT) && !last->isHold()) {
        last->emptyWindow();
        delete last;
        return false;
    }
    // Its answer, when it comes, is dropped.
    last->flags |= ClientRequest::FLAG_ABANDONED;
    return true;
}

// ---------------------------------------------------------------------------
// The scatter-gather list

void USBHostRequest::buildSgList(const char* caller)
{
    // There is one list for the whole transport, so building it overwrites the addresses of the
    // read answered before.
    TdSgList* list = transport()->sgLoc;
    uint8_t* data = nullptr;
    uint32_t len = 0;
    uint32_t segments = 0;
    // Counts in a pass of its own, before anything is written, so the list cannot be overrun.
    // Exactly TD_SG_MAX_ELEMENTS segments still fit.
    for (DataWindow::iterator it = dataWindow.begin(data, len); it != dataWindow.end(); it.GetNext(data, len))
        ++segments;

    if (segments > TD_SG_MAX_ELEMENTS) {
        // More pieces than the list has room for: the driver gets one copy.
        const uint32_t bytes = dataWindow.GetLength();
        // Building the list again for the same request would otherwise leak the earlier copy.
        if (sgCopy != nullptr)
            ovuFree(sgCopy);
        sgCopy = static_cast<uint8_t*>(ovuMemalign(512, bytes));
        OVU_ASSERT_PTR(sgCopy, !=, nullptr);
        sgCopyBytes = bytes;
        uint32_t at = 0;
        // Packs the segments without gaps: lengths 4096, 512 and 1024 land at offsets 0, 4096 and
        // 4608, 5632 bytes in all.
        for (DataWindow::iterator it = dataWindow.begin(data, len); it != dataWindow.end(); it.GetNext(data, len)) {
            std::memcpy(sgCopy + at, data, len);
            at += len;
        }
        tracef(hrmTraceVrbhFlow, "%s: %u segments copied into one buffer of %u bytes\n", caller, segments, bytes);
        list->elements[0].length = bytes;
        list->elements[0].address = ovuAddr32(sgCopy);
        // The release store makes the single element visible before the count that announces it.
        std::atomic_ref<decltype(list->count)>(list->count).store(1, std::memory_order_release);
        return;
    }

    // An empty window skips the loop and publishes a count of 0.
    uint32_t i = 0;
    for (DataWindow::iterator it = dataWindow.begin(data, len); it != dataWindow.end(); it.GetNext(data, len), ++i) {
        tracef(hrmTraceVrbhFlow, "%s: building SG elem %u with buffer base %p, length=%u\n", caller, i,
               static_cast<void*>(data), len);
        list->elements[i].length = len;
        list->elements[i].address = ovuAddr32(data);
    }
    // The count last: the driver reads the list once it sees the answer.
    std::atomic_ref<decltype(list->count)>(list->count).store(i, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Answers

void USBHostRequest::protoFastPathResponse(bool onArrival)
{
    tracef(hrmTraceVrbmFlow, ">>>> USBHostRequest::protoFastPathResponse: this=%p %s, lba=0x%llx, len= %u, transId = 0x%x\n",
           static_cast<void*>(this), kindName(), static_cast<unsigned long long>(lba), length, transId);
    USBTransport* t = transport();
    tdCmdResp* slot = nullptr;
    // Waits for a free slot a tick at a time, before the transport lock is taken, so a full ring
    // does not stall the lock's other users. A slot once obtained must be finished or aborted on
    // every path below.
    while (!UsbQueueGetNextResponseInsertPoint(t->sharedResponseQ, &slot))
        taskDelay(1);
    std::memset(static_cast<void*>(slot), 0, sizeof *slot);
    slot->payload = 0;
    slot->resid = resid;

    // Reports success before the write has been carried out, so status is not consulted and the
    // object is not deleted. The lock is not needed, as neither the last read nor the list is
    // touched.
    if (onArrival) {
        slot->error = 0;
        slot->status = 0;
        slot->transId = transId;
        UsbQueueFinishResponseInsert(t->sharedResponseQ, sizeof(tdCmdResp));
        semGive(WriteBuffer::responseSem());
        return;
    }

    slot->status = static_cast<uint32_t>(status.value());
    slot->error = status != StatusCode::Success ? TD_RESPONSE_ERROR : 0;
    lockTransport();
    // Sampled once under the lock and used after it is given, so all later decisions about
    // deletion agree.
    const bool held = isHold();

    if (flags & FLAG_ABANDONED) {
        if (isRead()) {
            readSampler.stop();
            if (status == StatusCode::Success && !isMgmt())
                unlockCacheRange(*this);
            // A held request keeps its window, since its holder may still use the data.
            if (!held)
                emptyWindow();
        }
        // Gives the slot back without publishing it, so the driver sees no answer to the abandoned
        // command.
        UsbQueueAbortResponseInsert(t->sharedResponseQ);
        unlockTransport();
        if (!held)
            delete this;
        return;
    }

    slot->transId = transId;
    // From here usbCleanUpLastRead and usbAbandonLastRead may delete the request if it is the last
    // read and not held; the lock keeps them out until the work below is done.
    flags |= FLAG_ANSWER_SENT;

    if (status == StatusCode::Success) {
        bool locked = true;
        // Kept in a local because a write may be deleted before the value is tested again.
        const bool read = isRead();
        if (!read) {
            if (!held) {
                unlockTransport();
                locked = false;
                delete this;  // nothing of the request is used below
            }
        } else {
            // The list must be complete before the slot is finished, because the driver reads it
            // on seeing the answer. It must also precede installLastRead, which can free the
            // window the old list pointed into.
            buildSgList("USBTransport::protoFastPathResponse");
            readSampler.stop();
            installLastRead(*this, "USBHostRequest::protoFastPathResponse");
        }
        tracef(hrmTraceVrbhFlow, "USBHostRequest::protoFastPathResponse: dropping I/O holdoff sem\n");
        tracef(hrmTraceVrbhFlow, "USBHostRequest::protoFastPathResponse: giving response sem\n");
        UsbQueueFinishResponseInsert(t->sharedResponseQ, sizeof(tdCmdResp));
        semGive(WriteBuffer::responseSem());
        // Still under the lock: the driver already has the answer, and the next command could
        // otherwise delete this read while its range is being unlocked.
        if (read) {
            if (cacheObject != nullptr) {
                unlockCacheRange(*this);
                tracef(hrmTraceVrbhFlow, "USBHostRequest::protoFastPathResponse: READ locks dropped\n");
            }
        }
        // Once the lock is given, a receive thread may delete an answered read, so no member is
        // used after this.
        if (locked)
            unlockTransport();
        tracef(hrmTraceVrbmFlow, "USBHostRequest::protoFastPathResponse\n");
        return;
    }

    tracef(hrmTraceAllError, "USBHostRequest::protoFastPathResponse: response contained an error, %s, resid=%u\n",
           status.Dump().c_str(), resid);
    tracef(hrmTraceAllError,
           "USBHostRequest::protoFastPathResponse: Request Type: %s on LUN %u had an error. HLBA: 0x%llx Len: 0x%x\n",
           isWrite() ? "Write" : "Read", lun, static_cast<unsigned long long>(lba), length);
    if (isRead())
        readSampler.stop();
    if (!held) {
        // A failed read has no data to keep for the driver. Leaving the pointer set would make the
        // next clean-up touch a deleted object.
        if (t->lastRead == this)
            t->lastRead = nullptr;
        if (isRead())
            emptyWindow();
    }
    unlockTransport();
    UsbQueueFinishResponseInsert(t->sharedResponseQ, sizeof(tdCmdResp));
    semGive(WriteBuffer::responseSem());
    if (!held)
        delete this;
}

void USBHostRequest::protoResponse()
{
    // The driver was answered when the write arrived; a second answer must not go out, so only the
    // object's release remains.
    if (flags & FLAG_FAST_ANSWERED) {
        if (!isHold())
            delete this;
        return;
    }
    if (flags & FLAG_FAST_PATH) {
        protoFastPathResponse(false);
        return;
    }

    tracef(hrmTraceVrbmFlow, ">>>> USBHostRequest::protoResponse: this=%p %s, lba=0x%llx, len= %u, transId = 0x%x\n",
           static_cast<void*>(this), kindName(), static_cast<unsigned long long>(lba), length, transId);
    USBTransport* t = transport();
    tdCmdResp response;
    std::memset(static_cast<void*>(&response), 0, sizeof response);
    // A management request with, say, 36 bytes in its window gets payload 1 and follows the read
    // route: list, last read, payload notice. With an empty window it gets payload 0 and, if
    // successful and not held, is deleted once answered.
    const bool promote = isMgmt() && dataWindow.GetLength() > 0;
    response.payload = promote ? 1 : 0;
    if (promote) {
        flags |= FLAG_READ;
        tracef(hrmTraceVrbhFlow,
               "USBHostRequest::protoResponse: management I/O has response payload of %u bytes and resid %u, "
               "promoting to read\n",
               dataWindow.GetLength(), resid);
    }
    response.error = status != StatusCode::Success ? TD_RESPONSE_ERROR : 0;
    response.resid = resid;
    response.status = static_cast<uint32_t>(status.value());
    lockTransport();
    const bool held = isHold();

    if (flags & FLAG_ABANDONED) {
        // Management comes before read, since a promoted request is both and its time belongs to
        // the management sampler.
        if (isMgmt()) {
            mgmtSampler.stop();
        } else if (isRead()) {
            readSampler.stop();
            if (status == StatusCode::Success)
                unlockCacheRange(*this);
        }
        if (isRead() && !held)
            emptyWindow();
        unlockTransport();
        if (!held)
            delete this;
        return;
    }

    response.transId = transId;
    flags |= FLAG_ANSWER_SENT;
    t->sendResponse(&response);
    tracef(hrmTraceVrbhFlow, "USBHostRequest::protoResponse: response sent\n");

    if (status == StatusCode::Success) {
        if (!isRead()) {
            if (!held) {
                if (isMgmt())
                    mgmtSampler.stop();
                unlockTransport();
                delete this;
                return;
            }
        } else {
            // Unlike on the fast path, the answer has already gone out; what the list must precede
            // here is the payload notice.
            buildSgList("USBTransport::protoResponse");
            if (isMgmt())
                mgmtSampler.stop();
            else
                readSampler.stop();
            installLastRead(*this, "USBHostRequest::protoResponse");
            tracef(hrmTraceVrbhFlow, "USBHostRequest::protoResponse: sending payload\n");
            const uint32_t notice = TD_PAYLOAD_NOTICE;
            // The notice is a bare constant, as the addresses are in the list. A full queue blocks
            // here with the transport lock held, so other answers wait too.
            const STATUS sent = msgQSend(t->fromRtpQ, reinterpret_cast<const char*>(&notice), sizeof notice,
                                         WAIT_FOREVER, MSG_PRI_NORMAL);
            if (sent != OK) {
                tracef(hrmTraceAllError,
                       "USBTransport::protoResponse: Failed to send payload on tdFromRtpQ queue, errno=%d\n",
                       errnoGet());
                OVU_ASSERT_OP(sent, ==, OK);
            }
            // Only the read proper gives back a cache range; a promoted management request is left
            // out.
            if (!isMgmt() && cacheObject != nullptr) {
                unlockCacheRange(*this);
                tracef(hrmTraceVrbhFlow, "USBHostRequest::protoResponse: READ locks dropped\n");
            }
        }
        tracef(hrmTraceVrbhFlow, "USBHostRequest::protoResponse: dropping I/O holdoff sem\n");
        unlockTransport();
        tracef(hrmTraceVrbmFlow, "<<<< USBHostRequest::protoResponse\n");
        return;
    }

    tracef(hrmTraceAllError, "USBHostRequest::protoResponse: response contained an error, %s, resid=%u\n",
           status.Dump().c_str(), resid);
    if (isRead()) {
        if (!held)
            emptyWindow();
        if (isMgmt())
            mgmtSampler.stop();
        else
            readSampler.stop();
    } else if (isMgmt()) {
        mgmtSampler.stop();
    }
    // A held request stays the last read: protoRelease finds it there and clears FLAG_HOLD, and
    // the next command's clean-up deletes it.
    if (!held && t->lastRead == this)
        t->lastRead = nullptr;
    unlockTransport();
    if (!held)
        delete this;
}

void USBHostRequest::protoRelease()
{
    tracef(hrmTraceVrbmFlow, ">>>> USBHostRequest::protoRelease: this=%p %s, lba=0x%llx, len= %u, transId = 0x%x\n",
           static_cast<void*>(this), kindName(), static_cast<unsigned long long>(lba), length, transId);
    if (hrmTraceVRBLSizes.IsTracing())
        tracef(hrmTraceVRBLSizes, "protoRelease: LUN=%u, lba=%llx, length=%4u, transID=%llx, %s\n", lun,
               static_cast<unsigned long long>(lba), length, static_cast<unsigned long long>(tracker.getID()), kindName());
    // The answers above install only requests on the read route as last read, so a write skips the
    // check and is deleted directly.
    if (!isWrite()) {
        lockTransport();
        if (transport()->lastRead == this) {
            // The driver may still be moving its data: the next command ends it.
            flags &= ~FLAG_HOLD;
            // With FLAG_HOLD cleared under the lock, ownership has passed to the transport and
            // usbCleanUpLastRead may delete the request at once.
            unlockTransport();
            return;
        }
        unlockTransport();
        // The request is not the last read, so no later command will release it; it is emptied and
        // deleted here.
        emptyWindow();
    }
    delete this;
    tracef(hrmTraceVrbmFlow, "<<<< USBHostRequest::protoRelease\n");
}
