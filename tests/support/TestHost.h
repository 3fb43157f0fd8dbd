// An in-process host for tests, on the stand-in's host target driver
// (sim/HostLink.h): it sends fast-path commands through the command ring and
// slow-path ones on "/tdToRtpQ", and collects the answers from the response
// ring and "/tdFromRtpQ", copying read and management reply data out of the
// scatter-gather list.
//
// There is one scatter-gather list, valid until the next read or management
// reply is answered, so the host keeps one such reply in flight: a read or
// management command goes out only after the previous one's data was copied.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "sim/HostLink.h"

namespace testsupport {

struct HostAnswer
{
    SimTdResponse response{};
    bool slowPath = false;
    std::vector<uint8_t> data;  // a read's or management reply's bytes
};

// A write command of LUN 0 for data, staged in the journal partition as the
// kernel stages it; its buffer is 0 when the data could not be staged in time.
SimTdCommand stagedWrite(uint64_t lba, const std::vector<uint8_t>& data, uint32_t transId, int timeoutTicks);

class TestHost
{
public:
    // A fast-path command; waits (up to timeoutTicks) while 89 are queued.
    bool putFastPath(const SimTdCommand& command, int timeoutTicks = 600);
    // A slow-path command block, with a management command's CDB and payload.
    bool putSlowPath(const SimTdCommand& command, const void* cdb = nullptr, size_t cdbBytes = 0,
                     const void* payload = nullptr, size_t payloadBytes = 0, int timeoutTicks = 600);
    // The interface's host stack connected or disconnected (flags 0x48 or 0x88).
    bool putLinkMessage(bool connected, uint8_t interfaceType, uint32_t transId, int timeoutTicks = 600);

    // The next answer of either path, in arrival order; false when none came in time.
    bool takeAnswer(HostAnswer& answer, int timeoutTicks = 600);
    // The answer of one command; answers of others that come first are kept for takeAnswer.
    bool awaitAnswer(uint32_t transId, HostAnswer& answer, int timeoutTicks = 600);

    // Answers that broke the driver's rules: a payload notice that was missing or
    // not 1, a scatter-gather list that could not be copied, a response to a
    // command that was not sent.
    uint32_t faults() const { return m_faults; }
    // Commands sent and not answered yet.
    size_t outstanding() const { return m_outstanding.size(); }

private:
    struct Sent
    {
        bool slowPath;
        bool dataReply;  // a read or management command: its answer may carry list data
        bool management;
    };

    // Waits for the reply whose list data is still to be copied, before the
    // next read or management command may go out.
    bool settleReplyInFlight(int timeoutTicks);
    void noteSent(const SimTdCommand& command, bool slowPath);
    // Collects one arrived answer into m_arrived; false when none arrived in time.
    bool collectOne(int timeoutTicks);

    std::map<uint32_t, Sent> m_outstanding;
    std::deque<HostAnswer> m_arrived;
    bool m_replyInFlight = false;
    uint32_t m_replyTransId = 0;
    uint32_t m_faults = 0;
};

}  // namespace testsupport
