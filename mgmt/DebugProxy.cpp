// The remote console: one command line sent to the debug request server, its
// output brought back in the reply blocks of the host's requests.

#include "mgmt/HAMUploads.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "buffers/DataStore.h"
#include "host/HostRequest.h"
#include "mgmt/HAMTraces.h"
#include "mgmt/HAManager.h"
#include "util/ConsoleCommand.h"

using namespace debugmsg;

namespace {

constexpr uint32_t kBlock = HAManager::kReplyBlockBytes;
constexpr const char kTimeoutNotice[] = "\n\nDebugProxy::passData - Timeout in msgQReceive\n\n";

int waitTicks() { return 5 * sysClkRateGet(); }

} // namespace

StatusCode DebugProxy::Init(int deliveryMode)
{
    mode = deliveryMode;
    requestQueue = msgQOpen(RequestQueue, QueueDepth, sizeof(DebugRequest), MSG_Q_FIFO, OM_CREATE);
    if (requestQueue == nullptr) {
        tracef(defaultTraceErrorFlow, "%s:%u DebugInterface: failed to open msgQIn %lx\n", __FILE__,
               unsigned(__LINE__), (unsigned long)errno);
        return StatusCode::InitFailed;
    }
    replyQueue = msgQOpen(ReplyQueue, QueueDepth, sizeof(DebugReply), MSG_Q_FIFO, OM_CREATE);
    if (replyQueue == nullptr) {
        tracef(defaultTraceErrorFlow, "%s:%u DebugInterface: failed to open msgQOut %lx\n", __FILE__,
               unsigned(__LINE__), (unsigned long)errno);
        return StatusCode::InitFailed;
    }
    return StatusCode::Success;
}

void DebugProxy::closeQueues()
{
    if (requestQueue != nullptr)
        msgQClose(requestQueue);
    if (replyQueue != nullptr)
        msgQClose(replyQueue);
    requestQueue = replyQueue = nullptr;
}

int DebugProxy::sendRequest(const char* line)
{
    request = DebugRequest{};
    request.requestType = CommandLineRequest;
    request.outputMode = AsReplies;
    std::strncpy(request.commandLine, line, CommandLineBytes - 1);
    tracef(hostAppTraceVRBLFlow, "DebugProxy::sendRequest: send ovu command [%s] to Debug thread.\n",
           ConsoleCommand::RedactedLine(request.commandLine).c_str());
    return int(msgQSend(requestQueue, reinterpret_cast<const char*>(&request), sizeof request, waitTicks(),
                        MSG_PRI_NORMAL));
}

void DebugProxy::takeTimeoutNotice()
{
    const uint32_t n = uint32_t(sizeof kTimeoutNotice - 1);
    std::memcpy(reply.data, kTimeoutNotice, n);
    pendingAt = 0;
    pending = n;
}

StatusCode DebugProxy::passData(ClientRequest& request, const uint8_t* cdb, bool lockedDiags)
{
    HAManager& ham = *HAManager::GetInstance();
    const uint32_t length = uint32_t(cdb[7]) << 8 | cdb[8];
    const uint32_t buffers = std::min<uint32_t>(length / kBlock, HAManager::kReplyBlocks);
    tracef(hostAppTraceVRBHFlow, "Buffer size provided: num buffers = %u\n", buffers);
    const uint32_t window = buffers * kBlock;
    uint32_t sent = 0;
    if (buffers == 0) {
        request.resid = 0;
        return StatusCode::Success;
    }
    DataStore* store = ham.takeReplyStore(request, window);
    const bool scrambled = lockedDiags && ham.bEncryptDiag.load();
    auto block = store->mStore.begin();
    uint32_t used = 0;
    for (;;) {
        if (used == kBlock) {
            ++block;
            used = 0;
            if (block == store->mStore.end()) {
                tracef(hostAppTraceVRBHFlow, "End of DataStore, break.\n");
                break;
            }
        }
        if (sendEmptyBuffer) {
            tracef(hostAppTraceVRBHFlow, "Send empty buffer.\n");
            sendEmptyBuffer = false;
            done = true;
            break;
        }
        bool timedOut = false;
        if (pending == 0 && !outputComplete) {
            const long got = msgQReceive(replyQueue, reinterpret_cast<char*>(&reply), sizeof reply, waitTicks());
            if (got == ERROR) {
                tracef(hostAppTraceVRBHFlow, "DebugProxy: failed to read msgQOut, errno = %d\n", errno);
                takeTimeoutNotice();
                timedOut = true;
            } else if (reply.errorFlag != 0 || reply.length > ReplyDataBytes) {
                tracef(hostAppTraceVRBHFlow, "error in reply message\n");
                takeTimeoutNotice();
                timedOut = true;
            } else {
                pendingAt = 0;
                pending = reply.length;
                if (reply.moreFollows == 0) {
                    outputComplete = true;
                    tracef(hostAppTraceVRBHFlow, "Debug output completed \n");
                }
            }
        }
        const uint32_t n = std::min(kBlock - used, pending);
        uint8_t* to = block->pValue->pBlock + used;
        std::memcpy(to, reply.data + pendingAt, n);
        if (scrambled)
            diagkey::scramble(to, n);
        pendingAt += n;
        pending -= n;
        used += n;
        sent += n;
        // The notice ends this reply; what did not fit goes with the next.
        if (timedOut)
            break;
        if (outputComplete && pending == 0) {
            if (sent == window) {
                sendEmptyBuffer = true;
                tracef(hostAppTraceVRBHFlow, "Data end at buffer boundary.  Arrange to send an empty buffer.\n");
            } else {
                done = true;
                tracef(hostAppTraceVRBHFlow, "DebugProxy::passData: done.\n");
            }
            break;
        }
    }
    total += sent;
    tracef(hostAppTraceVRBHFlow, "DebugProxy::passData: Sent data. len = 0x%x, total = 0x%llx\n", sent,
           (unsigned long long)total);
    request.resid = window - sent;
    tracef(hostAppTraceVRBHFlow, "request.resid = %u\n", unsigned(request.resid));
    tracef(hostAppTraceVRBHFlow, "DebugProxy::passData: return status = %s\n", "Success");
    return StatusCode::Success;
}
