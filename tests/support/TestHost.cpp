#include "support/TestHost.h"

#include <algorithm>

#include "host/TargetDriverFormats.h"
#include "sim/platform.h"

namespace testsupport {

namespace {

// The ticks left until deadline, at least 0.
int ticksLeft(uint64_t deadline)
{
    const uint64_t now = tick64Get();
    return now >= deadline ? 0 : static_cast<int>(deadline - now);
}

// A negative timeout counts as 0, since the cast to unsigned would otherwise put the deadline out
// of reach.
uint64_t deadlineIn(int timeoutTicks) { return tick64Get() + static_cast<uint64_t>(std::max(timeoutTicks, 0)); }

} // namespace

bool TestHost::putFastPath(const SimTdCommand& command, int timeoutTicks)
{
    const uint64_t deadline = deadlineIn(timeoutTicks);
    const TdFastPathKind kind = tdFastPathKind(command.flags);
    if (kind == TdFastPathKind::Read && !settleReplyInFlight(timeoutTicks))
        return false;
    // The driver keeps the slot the process holds: 89 queued at most.
    while (!simHostPutCommand(command)) {
        // Tested after the attempt, so a timeout of 0 still tries the ring once.
        if (ticksLeft(deadline) == 0)
            return false;
        taskDelay(1);
    }
    // Noting the command after it is sent loses nothing, because answers are only collected by
    // later calls on this object. Other kinds get no note, so a response to one would count as a
    // fault.
    if (kind == TdFastPathKind::Read || kind == TdFastPathKind::Write)
        noteSent(command, false);
    return true;
}

bool TestHost::putSlowPath(const SimTdCommand& command, const void* cdb, size_t cdbBytes, const void* payload,
                           size_t payloadBytes, int timeoutTicks)
{
    const TdSlowPathKind kind = tdSlowPathKind(command.flags);
    const bool dataReply = kind == TdSlowPathKind::Read || kind == TdSlowPathKind::Management;
    if (dataReply && !settleReplyInFlight(timeoutTicks))
        return false;
    // The payload message follows a management command unless its flags say none does.
    if (kind != TdSlowPathKind::Management || (command.flags & TD_FLAG_NO_PAYLOAD)) {
        payload = nullptr;
        payloadBytes = 0;
    }
    if (!simHostSendSlowCommand(command, cdb, cdbBytes, payload, payloadBytes, timeoutTicks))
        return false;
    if (dataReply || kind == TdSlowPathKind::Write || kind == TdSlowPathKind::CacheSync)
        noteSent(command, true);
    return true;
}

SimTdCommand stagedWrite(uint64_t lba, const std::vector<uint8_t>& data, uint32_t transId, int timeoutTicks)
{
    SimTdCommand c{};
    c.flags = TD_FLAG_WRITE;
    c.lba = lba;
    // Whole 512-byte blocks: 4096 bytes give 8.
    c.numBlks = uint32_t(data.size() / 512);
    c.dataLen = uint32_t(data.size());
    c.buffer = simHostStageWriteData(data.data(), c.dataLen, timeoutTicks);
    c.transId = transId;
    return c;
}

bool TestHost::putLinkMessage(bool connected, uint8_t interfaceType, uint32_t transId, int timeoutTicks)
{
    SimTdCommand link{};
    link.flags = TD_FLAG_LINK | (connected ? TD_FLAG_CONNECTED : TD_FLAG_DISCONNECTED);
    // A link message has no LUN to address; the field carries the interface type instead.
    link.lun = interfaceType;
    link.transId = transId;
    return putSlowPath(link, nullptr, 0, nullptr, 0, timeoutTicks);
}

bool TestHost::takeAnswer(HostAnswer& answer, int timeoutTicks)
{
    // Answers set aside while another call was waiting are handed out first, which keeps arrival
    // order.
    if (m_arrived.empty() && !collectOne(timeoutTicks))
        return false;
    answer = std::move(m_arrived.front());
    m_arrived.pop_front();
    return true;
}

bool TestHost::awaitAnswer(uint32_t transId, HostAnswer& answer, int timeoutTicks)
{
    const uint64_t deadline = deadlineIn(timeoutTicks);
    for (;;) {
        auto it = std::find_if(m_arrived.begin(), m_arrived.end(),
                               [transId](const HostAnswer& a) { return a.response.transId == transId; });
        if (it != m_arrived.end()) {
            answer = std::move(*it);
            m_arrived.erase(it);
            return true;
        }
        // Each round gets only the time left of the one deadline, so a stream of other answers
        // cannot extend the wait. At 0 ticks collectOne still polls once.
        if (!collectOne(ticksLeft(deadline)))
            return false;
    }
}

bool TestHost::settleReplyInFlight(int timeoutTicks)
{
    const uint64_t deadline = deadlineIn(timeoutTicks);
    // Answers to other commands may come first; they go to m_arrived and the loop continues until
    // collectOne clears the flag.
    while (m_replyInFlight)
        if (!collectOne(ticksLeft(deadline)))
            return false;
    return true;
}

void TestHost::noteSent(const SimTdCommand& command, bool slowPath)
{
    Sent sent{};
    sent.slowPath = slowPath;
    sent.management = slowPath && tdSlowPathKind(command.flags) == TdSlowPathKind::Management;
    sent.dataReply = slowPath ? (sent.management || tdSlowPathKind(command.flags) == TdSlowPathKind::Read)
                              : tdFastPathKind(command.flags) == TdFastPathKind::Read;
    // The transId is the key, so it must be unique among outstanding commands: reusing one
    // replaces the earlier note, and the second answer would then count as a fault.
    m_outstanding[command.transId] = sent;
    if (sent.dataReply) {
        m_replyInFlight = true;
        m_replyTransId = command.transId;
    }
}

bool TestHost::collectOne(int timeoutTicks)
{
    const uint64_t deadline = deadlineIn(timeoutTicks);
    HostAnswer answer;
    for (;;) {
        // Both paths are polled without blocking, the ring first, because a blocking wait on one
        // would miss an answer on the other.
        if (simHostTakeResponse(answer.response, NO_WAIT))
            break;
        const long got = simHostReceiveSlow(&answer.response, sizeof answer.response, NO_WAIT);
        if (got == static_cast<long>(sizeof answer.response)) {
            answer.slowPath = true;
            break;
        }
        // The message is dropped and polling goes on.
        if (got >= 0)
            ++m_faults;  // a payload notice with no response before it
        if (ticksLeft(deadline) == 0)
            return false;
        taskDelay(1);
    }

    const auto sent = m_outstanding.find(answer.response.transId);
    if (sent == m_outstanding.end() || sent->second.slowPath != answer.slowPath) {
        ++m_faults;
    } else {
        // Copied because the erase below invalidates the iterator.
        const Sent s = sent->second;
        m_outstanding.erase(sent);
        // A slow-path management answer says whether it has reply data; a read has
        // data when it succeeded.
        const bool hasData = s.dataReply && (s.management ? answer.response.payload == TD_PAYLOAD_NOTICE
                                                          : answer.response.status == 0);
        // On the slow path the notice follows the response as a message of its own. It has to be
        // consumed here, or the next poll would take it for a stray one.
        if (hasData && s.slowPath) {
            uint32_t notice = 0;
            if (simHostReceiveSlow(&notice, sizeof notice, 600) != static_cast<long>(sizeof notice) ||
                notice != TD_PAYLOAD_NOTICE)
                ++m_faults;
        }
        if (hasData && !simHostCopySgData(answer.data))
            ++m_faults;
        // Cleared only after the copy above, since the next reply reuses the list. A failed read
        // has no data but clears it too, so later reads can go out.
        if (m_replyInFlight && answer.response.transId == m_replyTransId)
            m_replyInFlight = false;
    }
    // An answer that counted as a fault is still delivered, so the test can inspect it.
    m_arrived.push_back(std::move(answer));
    return true;
}

}  // namespace testsupport
