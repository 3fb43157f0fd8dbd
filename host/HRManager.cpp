/*
 * Moves host requests from the transport to the threads that serve them, and reports on that path.
 * Initialize has to run first, because it creates the two message queues that getRequest and
 * getMgmtRequest block on. A request that came off a queue is answered through putResponse and
 * handed back through releaseRequest, both of which act on the HostRequest behind the
 * ClientRequest. Link changes arrive in transportChange, which keeps the count of links up and
 * passes the news to SystemState. Flags, counts and throttle ticks are atomics of the one
 * instance, so readers load them without a lock.
 */
#include "host/HRManager.h"

#include "host/HostLbaTracker.h"
#include "host/HostRequest.h"
#include "host/HostTransport.h"
#include "host/WriteBufferAllocator.h"
#include "include/SystemState.h"
#include "util/Assert.h"
#include "util/ConsoleCommand.h"
#include "util/DebugStream.h"
#include "util/DiagnosticHandler.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

const char* const kModule = "iosched";

// What "state hrm" prints whatever the state.
constexpr int kTaskPriority = 100;
constexpr int kTaskStack = 65536;
constexpr int kMgmtQueueDepth = 10;
constexpr int kQueueTimeout = -1;

// Nothing read ahead before a link dropped is trusted after it.
void invalidateReadAheadWindows()
{
    // Without a tracker there are no windows to drop, and the call does nothing.
    if (HostLbaTracker* cache = SystemState::GetInstance()->pHostLbaCacheTracker)
        cache->InvalidateReadAheadWindows();
}

int corruptWriteCommandHandler(int argc, char** argv, std::ostream& out)
{
    char* end = nullptr;
    // The argument is parsed only when there is exactly one. Otherwise end stays null, and the
    // argc test that comes first in the next condition keeps it from being dereferenced.
    const long n = argc == 2 ? std::strtol(argv[1], &end, 10) : 0;
    // An empty argument leaves end at its start and "12x" leaves it on the x; both get the usage
    // text. The INT32_MAX bound keeps the cast below from changing the number.
    if (argc != 2 || end == argv[1] || *end != '\0' || n < 0 || n > INT32_MAX) {
        out << "Usage: hrm.corruptWrite num_writes_to_corrupt" << std::endl;
        return 0;
    }
    // This replaces what is left of an earlier count and does not add to it: 5 followed by 2
    // leaves 2, and 0 cancels the rest.
    HRManager::GetInstance()->mCorruptWriteCount.store(static_cast<int32_t>(n), std::memory_order_relaxed);
    out << "HRM will corrupt the next " << n << " WRITES over 4k" << std::endl;
    return 0;
}

void hrmDiags(std::ostream& out)
{
    out << "These are the diags for the HRM" << std::endl << std::endl;
    HRManager::GetInstance()->stateShow(out);
}

DiagnosticHandler hrmDiagnosticHandler(hrmDiags, "HRM", 100);

} // namespace

void HRManager::debugPrintf(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    dbgVPrintf(kModule, false, format, ap);
    va_end(ap);
}

HRManager* HRManager::GetInstance()
{
    // Built on the first call; the language makes concurrent first callers wait until the
    // construction is done.
    static HRManager instance;
    return &instance;
}

StatusCode HRManager::Initialize()
{
    // The flag is set as the last step, so a start that failed on the semaphores or a queue is not
    // taken for a completed one. Test and store are separate steps, which relies on one task
    // making the call.
    if (mInitialised.load()) {
        debugPrintf("HRManager::initialize: ERROR called > 1 times!\n");
        return StatusCode::InitFailed;
    }
    if (WriteBuffer::CreateDataFastPathSemaphores() != 1) {
        debugPrintf("HRManager::Initialise: Fatal error creating shared semaphores for FAST PATHS!\n");
        return StatusCode::InitFailed;
    }
    // A message is the address of a request and not a copy, so the request has to stay alive while
    // it is queued.
    mRequestQ = msgQCreate(QueueDepth, sizeof(HostRequest*), MSG_Q_PRIORITY);
    if (!mRequestQ) {
        debugPrintf("HRManager::Initialise: Can't create 'down' queue, errno=%d\n", errnoGet());
        return StatusCode::InitFailed;
    }
    mMgmtQ = msgQCreate(QueueDepth, sizeof(HostRequest*), MSG_Q_PRIORITY | MSG_Q_INTERRUPTIBLE);
    if (!mMgmtQ) {
        debugPrintf("HRManager::Initialise: Can't create 'mgmtDown' queue, errno=%d\n", errnoGet());
        // Without the second queue the first is deleted and its handle cleared, so a failed start
        // does not leave one queue without the other.
        if (msgQDelete(mRequestQ) != OK) {
            debugPrintf("HRManager::Initialise: Fatal error trying to delete 'down' queues, errno=%d\n", errnoGet());
            reportUnaryAssertion(ovuSourceFile(__FILE__), __LINE__, __func__, "msgQDelete (downQ) == OK");
        }
        mRequestQ = nullptr;
        return StatusCode::InitFailed;
    }

    // The remaining steps run whatever the transport answers.
    const StatusCode rc = USBTransport::GetInstance()->Initialize();

    // Made at run time like the static ones; the process keeps it to its end.
    static const ConsoleCommand* const corruptWrite =
        new ConsoleCommand("hrm.corruptWrite", "corrupt writes at the HRM", corruptWriteCommandHandler);
    (void)corruptWrite;
    // ---- LUN commands ----
    static const ConsoleCommand* const lunCommands[] = {
        new ConsoleCommand("createLun", "expose new LUN to host", createLunCommandHandler),
        new ConsoleCommand("createLunDeferred", "deferred LUN create", createLunCommandHandler),
        new ConsoleCommand("deleteLun", "delete an existing LUN ", deleteLunCommandHandler),
    };
    (void)lunCommands;
    // ---- end of LUN commands ----

    mInitialised.store(true);
    // The flag goes up even when the transport reported a failure. The caller gets that failure,
    // and a further call then answers InitFailed without trying the transport again.
    return rc;
}

StatusCode HRManager::UnloadDiskPack()
{
    // Both flags fall before the transport is told, so threads that poll them see the pack as gone
    // first. They stay false even if turning media access off fails.
    mPackReady.store(false, std::memory_order_release);
    mMediaReady.store(false, std::memory_order_release);
    return USBTransport::GetInstance()->mediaAccess(false);
}

ClientRequest* HRManager::getRequest()
{
    HostRequest* request = nullptr;
    const long rv = msgQReceive(mRequestQ, reinterpret_cast<char*>(&request), sizeof(request), WAIT_FOREVER);
    // The message is one pointer, so a whole one is exactly sizeof(request) bytes. Any other
    // result asserts, since the pointer would be null or incomplete.
    if (rv != static_cast<long>(sizeof(request))) {
        debugPrintf("HRManager::getRequest: Failed to receive from 'down' queue, errno=%d\n", errnoGet());
        OVU_ASSERT_OP(rv, ==, sizeof(request));
    }
    return request;
}

ClientRequest* HRManager::getMgmtRequest()
{
    HostRequest* request = nullptr;
    long rv = 0;
    // This queue is made with MSG_Q_INTERRUPTIBLE, so a wait can end without a message. Such a
    // result is logged and the wait starts again; the "down" queue lacks the flag, and getRequest
    // has no such loop.
    while ((rv = msgQReceive(mMgmtQ, reinterpret_cast<char*>(&request), sizeof(request), WAIT_FOREVER)) <= 0)
        debugPrintf("HRManager::getMgmtRequest: rv = %d, errno = %d.  Skip...\n", static_cast<int>(rv), errnoGet());
    // Only a positive count of the wrong size can still fail here, as the loop has taken the
    // results of 0 and below.
    if (rv != static_cast<long>(sizeof(request))) {
        const int error = errnoGet();
        debugPrintf("HRManager::getMgmtRequest: Failed to receive from 'mgmtDown' queue, rv = %d, errno=%d, %s\n",
                  static_cast<int>(rv), error, std::strerror(error));
        OVU_ASSERT_OP(rv, ==, sizeof(request));
    }
    return request;
}

void HRManager::putResponse(ClientRequest& request)
{
    // Asserted before the conversion below, which treats the request as part of a HostRequest. A
    // request without FLAG_RESPOND passes through with no effect, so callers need not test the
    // flag themselves.
    OVU_ASSERT(request.isHrmIo());
    if (request.flags & ClientRequest::FLAG_RESPOND)
        HostRequest::fromClientRequest(request).protoResponse();
}

void HRManager::releaseRequest(ClientRequest& request)
{
    // The request must be held, must be a read, write or management request, and must not be a
    // cache request. After protoRelease it is the transport's again, so nothing here touches it
    // afterwards.
    OVU_ASSERT(request.isHold());
    OVU_ASSERT(request.isRead() || request.isWrite() || request.isMgmt());
    OVU_ASSERT(!request.isCache());
    OVU_ASSERT(request.isHrmIo());
    HostRequest::fromClientRequest(request).protoRelease();
}

void HRManager::transportChange(transportState state)
{
    // The value serves the bounds checks: the count may not rise past the registered transports
    // nor fall below zero, where an unsigned count would wrap to 4294967295.
    const uint32_t transportsUp = mTransportsUp.load();
    switch (state) {
    case TRANSPORT_UP:
        OVU_ASSERT_OP(transportsUp, <, numberOfTransports ());
        mTransportsUp.fetch_add(1);
        break;
    case TRANSPORT_DOWN:
        OVU_ASSERT_OP(transportsUp, >, 0);
        mTransportsUp.fetch_sub(1);
        invalidateReadAheadWindows();
        break;
    default:
        OVU_ASSERT_OP(state, <=, TRANSPORT_DOWN);
    }
    SystemState::GetInstance()->transportStateChange(state);
}

uint32_t HRManager::throttleTicks() const
{
    // The delays are not added: 3 and 5 ticks give 5, and clearing one leaves the other in force.
    return std::max(mNonCMThrottleTicks.load(std::memory_order_relaxed), mCMThrottleTicks.load(std::memory_order_relaxed));
}

bool HRManager::isEsataUp()
{
    return USBTransport::GetInstance()->isEsataUp();
}

void HRManager::stateShow(std::ostream& out)
{
    // Each tick value is loaded once, so the noSpace line, the two separate values and the overall
    // maximum agree within one report even if a writer changes them meanwhile.
    const uint32_t nonCM = mNonCMThrottleTicks.load(std::memory_order_relaxed);
    const uint32_t cm = mCMThrottleTicks.load(std::memory_order_relaxed);
    // Prints a handle as a number and sets the stream back to decimal, or the values printed after
    // it would come out in hex.
    auto hex = [&out](const void* id) {
        out << std::hex << reinterpret_cast<uintptr_t>(id) << std::dec << std::endl;
    };
    out << std::endl
        << "HRM Status" << std::endl
        << "==========" << std::endl
        << "Drive pack is " << (isPackReady() ? "READY" : "NOT READY") << std::endl
        << "HRM initialised " << (mInitialised.load() ? "TRUE" : "FALSE") << std::endl
        << "HRM noSpace is " << (nonCM != 0 || cm != 0 ? "TRUE" : "FALSE") << std::endl
        << std::endl;
    out << "down queue\t= 0x";
    hex(mRequestQ);
    out << "up queue\t= 0x";
    hex(mUpQ);
    out << "mgmt queue\t= 0x";
    hex(mMgmtQ);
    out << "HRM-up ID\t= 0x" << std::hex << mUpId << std::dec << std::endl
        << "Task pri\t= " << kTaskPriority << std::endl
        << "Task stack\t= " << kTaskStack << std::endl
        << "MSG Q depth\t= " << QueueDepth << std::endl
        << "MGMT Q depth\t= " << kMgmtQueueDepth << std::endl
        << "MSG Q timeout\t= " << kQueueTimeout << std::endl
        << "Registered Transports\t= " << numberOfTransports() << std::endl
        << "Transports up\t= " << mTransportsUp.load() << std::endl
        << "Non-CM ThrottleTicks  = " << nonCM << std::endl
        << "CM ThrottleTicks      = " << cm << std::endl
        << "Overall ThrottleTicks = " << std::max(nonCM, cm) << std::endl
        << "Max LUN\t\t= " << static_cast<unsigned>(mMaxLun) << std::endl
        << "I/O Count\t= " << IOCount.load(std::memory_order_relaxed) << std::endl
        << std::endl;
}

void HRManager::Dump(std::ostream& out, bool)
{
    // The verbosity flag has no effect; the text is that of stateShow.
    stateShow(out);
}

void HRManager::statsShow(std::ostream&) {}

void HRManager::statsClear(std::ostream&) {}

void HRManager::PerfInfo(std::ostream& out, bool brief, bool clear)
{
    struct Line
    {
        const char* title;
        // A reference, so that Clear and Dump act on the manager's own accumulator and not on a
        // copy.
        PerfAccumulator& acc;
    };
    const Line lines[] = {
        {"HRM Write (->J1) ClientRequest timings:", writeClientReqPerfAccumulator1},
        {"HRM Write (->disk) ClientRequest timings:", writeClientReqPerfAccumulator2},
        {"HRM Read ClientRequest timings:", readClientReqPerfAccumulator},
        {"HRM Mgmt ClientRequest timings:", mgmtClientReqPerfAccumulator},
        {"J1 Flush timings:", j1FlushPerfAccumulator},
    };
    for (const Line& line : lines) {
        // With clear set nothing is printed and brief is ignored; each accumulator in the table is
        // reset instead.
        if (clear) {
            line.acc.Clear();
            continue;
        }
        out << line.title << std::endl;
        line.acc.Dump(out, !brief, 1);
    }
}

StatusCode HRManager::getSerialNumber(char* buffer, int size)
{
    return USBTransport::GetInstance()->getSerialNum(buffer, size);
}

StatusCode HRManager::getBattBootState(bool& state)
{
    return USBTransport::GetInstance()->getBattBootState(state);
}
