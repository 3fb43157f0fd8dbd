// One iSCSI connection of the stand-in's target, and the session it carries
// (one connection per session): login and its negotiation, discovery, and the
// full-feature phase that hands SCSI commands to the SCSI layer as tasks.
//
// Every field of a PDU is bounded before use; a PDU that breaks the protocol
// closes its own connection and nothing else.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sim/iscsi/IscsiPdu.h"
#include "sim/iscsi/ScsiTask.h"

namespace sim::iscsi {

// What a connection needs of its target.
struct TargetConfig {
    std::string targetName;
    std::string portal;  // "address:port,tag" as SendTargets reports it
};

// Our side of the negotiation: what we offer and can take.
constexpr uint32_t kOurMaxRecvDataSegment = 262144;
constexpr uint32_t kOurMaxBurst = 1048576;
constexpr uint32_t kOurFirstBurst = 262144;
constexpr uint32_t kOurMaxOutstandingR2T = 8;  // R2Ts a task may have open at once
constexpr uint32_t kLoginMaxDataSegment = 8192;  // what either side takes before it declared more
constexpr uint32_t kCommandWindow = 64;           // commands open at once (CmdSN window)
constexpr size_t kMaxTextRequest = 65536;         // a text or login request spread over PDUs
constexpr long kLoginSeconds = 30;                // a login silent this long ends its connection

class Session;

// The listener's side of a session: it numbers sessions, finds the one an
// initiator reinstates, and learns when a connection ends.
class SessionRegistry {
public:
    virtual ~SessionRegistry() = default;
    // A normal session of this initiator and ISID enters full-feature phase: an
    // older one of the same pair is closed first. Returns the session's number.
    virtual uint32_t sessionStarting(Session* s, const std::string& initiator, uint64_t isid) = 0;
    virtual void sessionGone(Session* s) = 0;
    virtual uint16_t nextTsih() = 0;
};

struct NegotiatedParams {
    uint32_t maxSendDataSegment = kLoginMaxDataSegment;  // the initiator's MaxRecvDataSegmentLength
    uint32_t maxRecvDataSegment = kLoginMaxDataSegment;  // ours, once declared
    uint32_t maxBurst = 262144;
    uint32_t firstBurst = 65536;
    bool immediateData = true;
    bool initialR2T = true;
    uint32_t maxOutstandingR2T = 1;
};

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(int fd, TargetConfig config, SessionRegistry& registry);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The connection's thread: reads and answers PDUs until the connection ends.
    void run();
    // Ends the connection from any thread; run returns soon after.
    void close();

    bool fullFeature() const { return phase_.load() == Phase::FullFeature; }
    // The login's last answer is on its way or sent: the connection is a
    // session the portal keeps, no longer one it may close to make room.
    bool loggedIn() const { return loggedIn_.load(); }
    bool discovery() const { return discovery_; }
    // Why the connection ended: empty while it runs or after a clean logout.
    std::string closeReason() const;

private:
    enum class Phase { Login, FullFeature, Closed };

    // Data asked for and not yet all come: one R2T's burst, or the unsolicited data.
    struct Burst {
        uint32_t ttt = kReservedTag;  // reserved: the unsolicited data
        uint32_t next = 0;            // offset of the next Data-Out
        uint32_t end = 0;
        uint32_t dataSn = 0;          // of the next Data-Out
    };

    struct Task {
        std::shared_ptr<ScsiTask> task;
        uint32_t received = 0;    // bytes of write data so far
        uint32_t solicited = 0;   // end of the data asked for or let come unasked
        std::vector<Burst> bursts;
        bool unsolicited = false; // unasked Data-Out still to come (bursts[0])
        uint32_t r2tsn = 0;
        uint32_t cmdSn = 0;
        uint8_t lunField[8] = {};
        bool executing = false;
    };

    // How a Data-Out fits its task.
    enum class DataFit { Fits, Stray, Discard, OutOfSequence, Misplaced, TooMuch, EndedEarly };

    bool readExact(void* buffer, size_t bytes);
    bool skipBytes(size_t bytes);
    // The data segment of the PDU being handled: received into place, or skipped.
    bool receiveSegment(uint8_t* into, uint32_t bytes);
    bool skipSegment(uint32_t bytes);
    // Write data at an offset of the task: into its sink or its dataOut, the
    // part past what the sink keeps skipped.
    bool receiveData(ScsiTask& task, uint32_t offset, uint32_t bytes);
    bool sendPdu(Bhs& bhs, const uint8_t* data, size_t bytes);  // send_ held
    void fail(const std::string& reason);                       // closes for a protocol fault
    void stampSn(Bhs& bhs);                                     // send_ held; StatSN not advanced
    void stampStatus(Bhs& bhs);                                 // send_ held; StatSN advanced

    bool handleLogin(const Bhs& bhs, const std::vector<uint8_t>& data);
    bool negotiate(const TextPairs& pairs, std::vector<uint8_t>& answer, uint8_t& statusClass, uint8_t& detail);
    // The CHAP keys of one login request, the initiator authenticated by the
    // target; false (an authentication failure) when they break the exchange.
    bool authenticate(const TextPairs& pairs, std::vector<uint8_t>& answer);
    bool handleText(const Bhs& bhs, const std::vector<uint8_t>& data);
    bool handleNop(const Bhs& bhs, const std::vector<uint8_t>& data);
    bool handleLogout(const Bhs& bhs);
    bool handleTaskManagement(const Bhs& bhs);
    bool handleCommand(const Bhs& bhs, const std::vector<uint8_t>& ahs, uint32_t dataBytes);
    bool handleDataOut(const Bhs& bhs, uint32_t dataBytes);
    DataFit fitDataOut(const Bhs& bhs, uint32_t dataBytes, uint32_t& tag);  // m_ held
    bool sendReject(const Bhs& bhs, uint8_t reason);
    // Sequencing of non-immediate commands: false when the PDU is to be dropped.
    bool acceptCmdSn(const Bhs& bhs);

    void execute(uint32_t tag);
    void answer(uint32_t tag, const std::shared_ptr<ScsiTask>& task, ScsiResult&& result);
    void answerNow(const Bhs& command, uint32_t edtl, bool read, ScsiResult&& result);
    void sendResult(const uint8_t lunField[8], uint32_t tag, uint32_t edtl, bool read, uint32_t dataSnStart,
                    ScsiResult&& result);  // takes send_ (after m_, when that is held)
    void sendResultHeld(const uint8_t lunField[8], uint32_t tag, uint32_t edtl, bool read, uint32_t dataSnStart,
                        ScsiResult&& result);  // send_ held
    bool solicit(Task& t);                  // m_ held; R2Ts up to the negotiated number open
    void discardUnsolicited(uint32_t tag);  // a task answered at once: its unsolicited data is dropped
    void dropTask(uint32_t tag);            // m_ held
    void discardLater(const Task& t);       // m_ held: its data still on the way is dropped
    void endSession();

    const int fd_;
    const TargetConfig config_;
    SessionRegistry& registry_;
    std::atomic<Phase> phase_{Phase::Login};
    std::atomic<bool> closing_{false};
    std::atomic<bool> loggedIn_{false};

    // Written by the connection's thread during login, read-only after it.
    NegotiatedParams params_;
    bool discovery_ = false;
    bool sessionTypeSeen_ = false;
    std::string initiatorName_;
    uint64_t isid_ = 0;
    uint16_t tsih_ = 0;
    uint8_t loginStage_ = kStageSecurity;
    bool loginStarted_ = false;
    bool firstLoginAnswered_ = false;
    bool ourLimitsDeclared_ = false;
    uint32_t session_ = 0;
    bool sessionOpen_ = false;
    std::vector<uint8_t> pendingText_;      // a login or text request continued over PDUs
    // CHAP in the security stage: chosen, challenge sent, response proved.
    // The stage is left only once it is proved.
    enum class Auth { None, ChapChosen, ChallengeSent, Proved };
    Auth auth_ = Auth::None;
    uint8_t chapId_ = 0;
    std::vector<uint8_t> chapChallenge_;
    std::string chapSecret_;                // the secret proved, for the LUNs it opens; never traced
    uint32_t textTag_ = kReservedTag;

    // m_: the open tasks and their data. send_: the socket's sending side and
    // StatSN, taken after m_ where both are. An answer holds send_ only, so
    // that the receive thread is not held up while the answer goes out.
    mutable std::mutex m_;
    std::mutex send_;
    uint32_t statSn_ = 0;
    std::atomic<uint32_t> expCmdSn_{0};  // moved by the receive thread only
    uint32_t nextTtt_ = 1;
    std::map<uint32_t, Task> tasks_;
    std::set<uint32_t> discardTtts_;       // ended tasks whose solicited data still comes
    std::set<uint32_t> discardItts_;       // ended tasks whose unsolicited data still comes
    uint32_t segmentLeft_ = 0;             // of the PDU being handled, not yet read (receive thread)
    std::string closeReason_;
};

}  // namespace sim::iscsi
