// One iSCSI connection of the stand-in's target and the session it carries.
#include "sim/iscsi/IscsiSession.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "sim/HostLink.h"
#include "sim/iscsi/IscsiAccess.h"

namespace sim::iscsi {

namespace {

// Serial-number arithmetic of 32-bit sequence numbers.
bool snLess(uint32_t a, uint32_t b) { return a != b && uint32_t(b - a) < 0x80000000u; }

// CDB length by the opcode's group.
uint8_t cdbLengthOf(uint8_t opcode)
{
    switch (opcode >> 5) {
    case 0: return 6;
    case 1:
    case 2: return 10;
    case 5: return 12;
    case 4: return 16;
    default: return 16;
    }
}

bool yesNo(const std::string& v, bool& out)
{
    if (v == "Yes") return out = true, true;
    if (v == "No") return out = false, true;
    return false;
}

// Whether a comma-separated list of values offers this one.
bool listHas(const std::string& list, const char* value)
{
    for (size_t i = 0; i <= list.size();) {
        const size_t comma = std::min(list.find(',', i), list.size());
        if (list.compare(i, comma - i, value) == 0) return true;
        i = comma + 1;
    }
    return false;
}

// Login answers: status class and detail.
constexpr uint8_t kLoginSuccess = 0;
constexpr uint8_t kLoginInitiatorError = 2;
constexpr uint8_t kDetailNone = 0;
constexpr uint8_t kDetailAuthFailed = 1;
constexpr uint8_t kDetailNotFound = 3;
constexpr uint8_t kDetailMissingParameter = 7;
constexpr uint8_t kDetailSessionDoesNotExist = 0x0A;
constexpr uint8_t kDetailVersion = 5;

}  // namespace

Session::Session(int fd, TargetConfig config, SessionRegistry& registry)
    : fd_(fd), config_(std::move(config)), registry_(registry)
{
}

Session::~Session() { ::close(fd_); }

std::string Session::closeReason() const
{
    std::lock_guard<std::mutex> g(m_);
    return closeReason_;
}

void Session::close()
{
    closing_.store(true);
    ::shutdown(fd_, SHUT_RDWR);
}

void Session::fail(const std::string& reason)
{
    {
        std::lock_guard<std::mutex> g(m_);
        if (closeReason_.empty()) closeReason_ = reason;
    }
    close();
}

bool Session::readExact(void* buffer, size_t bytes)
{
    auto* p = static_cast<uint8_t*>(buffer);
    while (bytes > 0) {
        const ssize_t n = ::recv(fd_, p, bytes, 0);
        if (n > 0) {
            p += n;
            bytes -= size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

bool Session::skipBytes(size_t bytes)
{
    uint8_t sink[4096];
    while (bytes > 0) {
        const size_t n = std::min(bytes, sizeof sink);
        if (!readExact(sink, n)) return false;
        bytes -= n;
    }
    return true;
}

bool Session::receiveSegment(uint8_t* into, uint32_t bytes)
{
    if (bytes > segmentLeft_ || !readExact(into, bytes)) return false;
    segmentLeft_ -= bytes;
    return true;
}

bool Session::skipSegment(uint32_t bytes)
{
    if (bytes > segmentLeft_ || !skipBytes(bytes)) return false;
    segmentLeft_ -= bytes;
    return true;
}

bool Session::receiveData(ScsiTask& task, uint32_t offset, uint32_t bytes)
{
    if (task.sink) {
        const uint32_t keep = task.sink->size();
        const uint32_t in = offset < keep ? std::min(bytes, keep - offset) : 0;
        // Through a bounded chunk: the buffer may stop being ours while a peer
        // is slow to send, and no lock is held across the socket.
        uint8_t chunk[16384];
        for (uint32_t done = 0; done < in;) {
            const uint32_t n = std::min<uint32_t>(sizeof chunk, in - done);
            if (!receiveSegment(chunk, n)) return false;
            // A buffer of an earlier board start: the rest of the data is dropped.
            if (!task.sink->put(offset + done, chunk, n)) return skipSegment(bytes - done - n);
            done += n;
        }
        return skipSegment(bytes - in);
    }
    if (task.dataOut.size() < size_t(offset) + bytes) task.dataOut.resize(size_t(offset) + bytes);
    return receiveSegment(task.dataOut.data() + offset, bytes);
}

bool Session::sendPdu(Bhs& bhs, const uint8_t* data, size_t bytes)
{
    if (phase_.load() == Phase::Closed && closing_.load()) return false;
    bhs.setDataLength(static_cast<uint32_t>(bytes));
    static const uint8_t zeros[4] = {};
    struct iovec {
        const void* p;
        size_t n;
    } parts[3] = {{bhs.b, kBhsBytes}, {data, bytes}, {zeros, paddedLength(uint32_t(bytes)) - bytes}};
    for (const auto& part : parts) {
        const auto* p = static_cast<const uint8_t*>(part.p);
        size_t left = part.n;
        while (left > 0) {
            const ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL);
            if (n > 0) {
                p += n;
                left -= size_t(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return false;
            }
        }
    }
    return true;
}

void Session::stampSn(Bhs& bhs)
{
    const uint32_t expCmdSn = expCmdSn_.load();
    bhs.setWord(24, statSn_);
    bhs.setWord(28, expCmdSn);
    bhs.setWord(32, expCmdSn + kCommandWindow - 1);
}

void Session::stampStatus(Bhs& bhs)
{
    stampSn(bhs);
    ++statSn_;
}

// ---------------------------------------------------------------------------
// The connection's loop

void Session::run()
{
    std::vector<uint8_t> ahs, data;
    for (;;) {
        Bhs bhs;
        if (closing_.load() || !readExact(bhs.b, kBhsBytes)) break;
        const uint8_t op = bhs.opcode();
        const Phase phase = phase_.load();
        if (phase == Phase::Login && op != kOpLogin) {
            fail("a PDU other than a login before full-feature phase");
            break;
        }
        const uint32_t ahsBytes = bhs.ahsBytes();
        const uint32_t dataBytes = bhs.dataLength();
        const uint32_t limit = phase == Phase::Login ? kLoginMaxDataSegment : params_.maxRecvDataSegment;
        if (ahsBytes && op != kOpScsiCommand) {
            fail("an additional header on a PDU that takes none");
            break;
        }
        if (dataBytes > limit) {
            fail("a data segment longer than negotiated");
            break;
        }
        ahs.resize(ahsBytes);
        if (ahsBytes && !readExact(ahs.data(), ahsBytes)) break;
        // Write data is received by its handler, straight into its place.
        const bool dataInPlace = op == kOpScsiCommand || op == kOpDataOut;
        segmentLeft_ = paddedLength(dataBytes);
        if (!dataInPlace) {
            data.resize(dataBytes);
            if (!receiveSegment(data.data(), dataBytes)) break;
        }

        bool ok = true;
        switch (op) {
        case kOpLogin:
            if (phase != Phase::Login) {
                fail("a login in full-feature phase");
                ok = false;
            } else {
                ok = handleLogin(bhs, data);
            }
            break;
        case kOpNopOut: ok = handleNop(bhs, data); break;
        case kOpScsiCommand:
            if (discovery_) {
                fail("a SCSI command in a discovery session");
                ok = false;
            } else {
                ok = handleCommand(bhs, ahs, dataBytes);
            }
            break;
        case kOpTaskManagement:
            if (discovery_) {
                fail("task management in a discovery session");
                ok = false;
            } else {
                ok = handleTaskManagement(bhs);
            }
            break;
        case kOpText: ok = handleText(bhs, data); break;
        case kOpDataOut:
            if (discovery_) {
                fail("data in a discovery session");
                ok = false;
            } else {
                ok = handleDataOut(bhs, dataBytes);
            }
            break;
        case kOpLogout: ok = handleLogout(bhs); break;
        case kOpSnack:
        case 0x1C:
        case 0x1D:
        case 0x1E: ok = sendReject(bhs, kRejectCommandNotSupported); break;
        default:
            fail("an opcode no initiator sends");
            ok = false;
            break;
        }
        if (!ok || !skipSegment(segmentLeft_)) break;
    }
    phase_.store(Phase::Closed);
    close();
    endSession();
    registry_.sessionGone(this);
}

void Session::endSession()
{
    {
        std::lock_guard<std::mutex> g(m_);
        tasks_.clear();
        discardTtts_.clear();
        discardItts_.clear();
    }
    if (sessionOpen_) {
        sessionOpen_ = false;
        // The single-initiator hold goes first: a waiter on the target's
        // session count may log in again at once.
        accessSessionEnded(session_);
        if (ScsiTaskHandler* h = scsiTaskHandler()) h->sessionEnded(session_);
    }
}

bool Session::sendReject(const Bhs& bad, uint8_t reason)
{
    Bhs r;
    r.setOpcode(kOpReject);
    r.b[1] = kFlagFinal;
    r.b[2] = reason;
    r.setTaskTag(kReservedTag);
    std::lock_guard<std::mutex> g(send_);
    stampStatus(r);
    return sendPdu(r, bad.b, kBhsBytes);
}

bool Session::acceptCmdSn(const Bhs& bhs)
{
    if (bhs.immediate()) return true;
    const uint32_t cmdSn = bhs.word(24);
    // Only this thread moves it; the senders read it.
    const uint32_t expCmdSn = expCmdSn_.load();
    const uint32_t maxCmdSn = expCmdSn + kCommandWindow - 1;
    // Outside the window the command is dropped, as a lost one would be.
    if (snLess(cmdSn, expCmdSn) || snLess(maxCmdSn, cmdSn)) return false;
    expCmdSn_.store(cmdSn + 1);
    return true;
}

// ---------------------------------------------------------------------------
// Login

bool Session::handleLogin(const Bhs& bhs, const std::vector<uint8_t>& data)
{
    const uint8_t flags = bhs.flags();
    bool transit = flags & kLoginTransit;
    const bool cont = flags & kLoginContinue;
    const uint8_t csg = (flags >> 2) & 3, nsg = flags & 3;
    uint64_t isid = 0;
    for (int i = 8; i < 14; ++i) isid = isid << 8 | bhs.b[i];
    const uint16_t tsih = be16(bhs.b + 14);

    Bhs r;
    r.setOpcode(kOpLoginResponse);
    std::memcpy(r.b + 8, bhs.b + 8, 8);  // ISID, TSIH
    r.setTaskTag(bhs.taskTag());

    auto reply = [&](uint8_t statusClass, uint8_t detail, const std::vector<uint8_t>& text, uint8_t replyFlags) {
        r.b[1] = replyFlags;
        r.b[2] = 0;  // version max
        r.b[3] = 0;  // version active
        r.b[36] = statusClass;
        r.b[37] = detail;
        std::lock_guard<std::mutex> g(send_);
        stampStatus(r);
        return sendPdu(r, text.data(), text.size());
    };
    auto refuse = [&](uint8_t detail, const char* why) {
        reply(kLoginInitiatorError, detail, {}, 0);
        fail(why);
        return false;
    };

    if (!loginStarted_) {
        loginStarted_ = true;
        isid_ = isid;
        loginStage_ = csg;
        std::lock_guard<std::mutex> g(send_);
        statSn_ = bhs.word(28);
        expCmdSn_.store(bhs.word(24));
    }
    if (bhs.b[3] != 0) return refuse(kDetailVersion, "an unsupported protocol version");
    if (isid != isid_) return refuse(kDetailNone, "the ISID changed during login");
    if (tsih != 0) return refuse(kDetailSessionDoesNotExist, "a login adding a connection to a session");
    if (csg != loginStage_ || csg == 2 || csg == kStageFullFeature)
        return refuse(kDetailNone, "a login stage out of order");
    if (transit && cont) return refuse(kDetailNone, "a login both continued and in transit");
    if (transit && (nsg == 2 || nsg <= csg)) return refuse(kDetailNone, "a login transition to a bad stage");

    if (pendingText_.size() + data.size() > kMaxTextRequest)
        return refuse(kDetailNone, "a login text too long");
    pendingText_.insert(pendingText_.end(), data.begin(), data.end());
    const uint8_t stageBits = static_cast<uint8_t>(csg << 2);
    if (cont) {
        // The rest of the text follows; this answer carries nothing.
        return reply(kLoginSuccess, kDetailNone, {}, stageBits);
    }
    TextPairs pairs;
    const bool parsed = parseText(pendingText_.data(), pendingText_.size(), pairs);
    pendingText_.clear();
    if (!parsed) return refuse(kDetailNone, "a malformed login text");

    std::vector<uint8_t> answer;
    uint8_t statusClass = kLoginSuccess, detail = kDetailNone;
    if (!negotiate(pairs, answer, statusClass, detail)) return refuse(detail, "a login the target refuses");

    if (!firstLoginAnswered_) {
        firstLoginAnswered_ = true;
        if (initiatorName_.empty()) return refuse(kDetailMissingParameter, "a login without an initiator name");
        if (!discovery_) appendText(answer, "TargetPortalGroupTag", "1");
    }
    // CHAP chosen or its challenge sent by this answer: the security stage
    // goes on, whatever the initiator asked (the next request that does not
    // carry what the exchange needs fails the login).
    if (auth_ == Auth::ChapChosen || auth_ == Auth::ChallengeSent) transit = false;
    // Our limits are declared once the operational stage is reached.
    if (!ourLimitsDeclared_ && (csg == kStageOperational || (transit && nsg == kStageFullFeature))) {
        ourLimitsDeclared_ = true;
        appendText(answer, "MaxRecvDataSegmentLength", std::to_string(kOurMaxRecvDataSegment));
    }
    if (answer.size() > params_.maxSendDataSegment && answer.size() > kLoginMaxDataSegment)
        return refuse(kDetailNone, "a login answer longer than the initiator takes");

    uint8_t replyFlags = stageBits;
    if (transit) {
        replyFlags |= kLoginTransit | nsg;
        if (nsg == kStageFullFeature) {
            tsih_ = registry_.nextTsih();
            putBe16(r.b + 14, tsih_);
        }
    }
    // Before the answer: an initiator that has it is logged in for the portal too.
    if (transit && nsg == kStageFullFeature) loggedIn_.store(true);
    if (!reply(kLoginSuccess, kDetailNone, answer, replyFlags)) return false;
    if (transit) {
        loginStage_ = nsg;
        if (nsg == kStageFullFeature) {
            params_.maxRecvDataSegment = ourLimitsDeclared_ ? kOurMaxRecvDataSegment : kLoginMaxDataSegment;
            if (params_.firstBurst > params_.maxBurst) params_.firstBurst = params_.maxBurst;
            if (!discovery_) {
                session_ = registry_.sessionStarting(this, initiatorName_, isid_);
                sessionOpen_ = true;
                accessSessionStarted(session_, initiatorName_, chapSecret_);
                if (ScsiTaskHandler* h = scsiTaskHandler()) h->sessionStarted(session_);
            }
            // A session may stay quiet as long as its initiator likes.
            const timeval none{0, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
            phase_.store(Phase::FullFeature);
        }
    }
    return true;
}

bool Session::negotiate(const TextPairs& pairs, std::vector<uint8_t>& answer, uint8_t& statusClass,
                        uint8_t& detail)
{
    statusClass = kLoginSuccess;
    detail = kDetailNone;
    auto number = [&](const std::string& key, const std::string& v, uint64_t lo, uint64_t hi, uint64_t& out) {
        if (!parseNumber(v, hi, out) || out < lo) {
            appendText(answer, key, "Reject");
            return false;
        }
        return true;
    };
    // The lesser of the initiator's number and ours, answered.
    auto lesser = [&](const std::string& key, const std::string& v, uint64_t lo, uint64_t hi, uint32_t ours,
                      uint32_t& out) {
        uint64_t n;
        if (!number(key, v, lo, hi, n)) return;
        out = static_cast<uint32_t>(std::min<uint64_t>(n, ours));
        appendText(answer, key, std::to_string(out));
    };
    // A key whose result is the initiator's own value: we offer what makes it so.
    auto yesOrNo = [&](const std::string& key, const std::string& v, bool& out) {
        bool b;
        if (!yesNo(v, b)) return appendText(answer, key, "Reject");
        out = b;
        appendText(answer, key, b ? "Yes" : "No");
    };
    for (const auto& [key, value] : pairs) {
        if (key == "InitiatorName") {
            if (value.empty() || value.size() > 223) return false;
            initiatorName_ = value;
        } else if (key == "TargetName") {
            if (value != config_.targetName) {
                detail = kDetailNotFound;
                return false;
            }
        } else if (key == "SessionType") {
            if (value == "Discovery") discovery_ = true;
            else if (value == "Normal") discovery_ = false;
            else return false;
            sessionTypeSeen_ = true;
        } else if (key == "InitiatorAlias") {
        } else if (key == "AuthMethod") {
            // The first of the initiator's methods we take; CHAP only while a
            // LUN has a secret to check, and only in the security stage. Once
            // CHAP is under way no second offer may switch it off.
            if (auth_ != Auth::None) {
                detail = kDetailAuthFailed;
                return false;
            }
            const char* chosen = nullptr;
            const bool chap = loginStage_ == kStageSecurity && anyChapSecret();
            for (size_t i = 0; i <= value.size() && !chosen;) {
                const size_t comma = std::min(value.find(',', i), value.size());
                const std::string method = value.substr(i, comma - i);
                if (method == "None") chosen = "None";
                else if (method == "CHAP" && chap) chosen = "CHAP";
                i = comma + 1;
            }
            if (!chosen) {
                detail = kDetailAuthFailed;
                return false;
            }
            if (std::strcmp(chosen, "CHAP") == 0) auth_ = Auth::ChapChosen;
            appendText(answer, key, chosen);
        } else if (key.rfind("CHAP_", 0) == 0) {
            // Taken together below, whatever order they came in.
        } else if (key == "HeaderDigest" || key == "DataDigest") {
            const bool none = listHas(value, "None");
            appendText(answer, key, none ? "None" : "Reject");
        } else if (key == "MaxRecvDataSegmentLength") {
            uint64_t n;
            if (!parseNumber(value, 16777215, n) || n < 512) return false;
            params_.maxSendDataSegment = static_cast<uint32_t>(n);
        } else if (key == "MaxBurstLength") {
            lesser(key, value, 512, 16777215, kOurMaxBurst, params_.maxBurst);
        } else if (key == "FirstBurstLength") {
            lesser(key, value, 512, 16777215, kOurFirstBurst, params_.firstBurst);
        } else if (key == "ImmediateData") {
            yesOrNo(key, value, params_.immediateData);  // AND with our Yes
        } else if (key == "InitialR2T") {
            yesOrNo(key, value, params_.initialR2T);  // OR with our No
        } else if (key == "MaxOutstandingR2T") {
            lesser(key, value, 1, 65535, kOurMaxOutstandingR2T, params_.maxOutstandingR2T);
        } else if (key == "MaxConnections") {
            uint64_t n;
            if (number(key, value, 1, 65535, n)) appendText(answer, key, "1");
        } else if (key == "DataPDUInOrder" || key == "DataSequenceInOrder") {
            bool b;
            appendText(answer, key, yesNo(value, b) ? "Yes" : "Reject");
        } else if (key == "IFMarker" || key == "OFMarker") {
            bool b;
            appendText(answer, key, yesNo(value, b) ? "No" : "Reject");
        } else if (key == "ErrorRecoveryLevel" || key == "DefaultTime2Retain") {
            uint64_t n;
            if (number(key, value, 0, key == "ErrorRecoveryLevel" ? 2 : 3600, n)) appendText(answer, key, "0");
        } else if (key == "DefaultTime2Wait") {
            uint64_t n;
            if (number(key, value, 0, 3600, n)) appendText(answer, key, std::to_string(n));
        } else if (key == "IFMarkInt" || key == "OFMarkInt") {
            appendText(answer, key, "Irrelevant");
        } else {
            appendText(answer, key, "NotUnderstood");
        }
    }
    if (!authenticate(pairs, answer)) {
        detail = kDetailAuthFailed;
        return false;
    }
    if (!firstLoginAnswered_ && !discovery_) {
        bool named = false;
        for (const auto& kv : pairs)
            if (kv.first == "TargetName") named = true;
        if (!named) {
            detail = kDetailMissingParameter;
            return false;
        }
    }
    return true;
}

namespace {

// A binary value of a CHAP key: 0x and hexadecimal, or 0b and base64.
bool decodeBinary(const std::string& v, std::vector<uint8_t>& out)
{
    out.clear();
    if (v.size() < 3 || v[0] != '0') return false;
    const std::string body = v.substr(2);
    if (v[1] == 'x' || v[1] == 'X') {
        if (body.size() % 2) return false;
        for (size_t i = 0; i < body.size(); i += 2) {
            auto nibble = [](char c) -> int {
                if (c >= '0' && c <= '9') return c - '0';
                if (c >= 'a' && c <= 'f') return c - 'a' + 10;
                if (c >= 'A' && c <= 'F') return c - 'A' + 10;
                return -1;
            };
            const int hi = nibble(body[i]), lo = nibble(body[i + 1]);
            if (hi < 0 || lo < 0) return false;
            out.push_back(uint8_t(hi << 4 | lo));
        }
        return true;
    }
    if (v[1] != 'b' && v[1] != 'B') return false;
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint32_t bits = 0;
    int held = 0;
    size_t at = 0;
    for (; at < body.size() && body[at] != '='; ++at) {
        const size_t d = kAlphabet.find(body[at]);
        if (d == std::string::npos) return false;
        bits = bits << 6 | uint32_t(d);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(uint8_t(bits >> held));
        }
    }
    for (; at < body.size(); ++at)
        if (body[at] != '=') return false;
    return true;
}

std::string hexValue(const std::vector<uint8_t>& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out = "0x";
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

const std::string* keyValue(const TextPairs& pairs, const char* key)
{
    for (const auto& kv : pairs)
        if (kv.first == key) return &kv.second;
    return nullptr;
}

}  // namespace

bool Session::authenticate(const TextPairs& pairs, std::vector<uint8_t>& answer)
{
    const std::string* algorithms = keyValue(pairs, "CHAP_A");
    const std::string* name = keyValue(pairs, "CHAP_N");
    const std::string* response = keyValue(pairs, "CHAP_R");
    const bool any = algorithms || name || response || keyValue(pairs, "CHAP_I") || keyValue(pairs, "CHAP_C");
    switch (auth_) {
    case Auth::None:
    case Auth::Proved:
        return !any;  // CHAP keys outside the exchange
    case Auth::ChapChosen:
        // Only the request that chose CHAP may come without its algorithms.
        if (!algorithms) return !any && keyValue(pairs, "AuthMethod") != nullptr;
        // MD5 (5) is the only algorithm; the challenge is new for each login.
        if (name || response || !listHas(*algorithms, "5")) return false;
        chapChallenge_.resize(kChapChallengeBytes);
        {
            std::random_device random;
            for (uint8_t& b : chapChallenge_) b = uint8_t(random());
            chapId_ = uint8_t(random());
        }
        appendText(answer, "CHAP_A", "5");
        appendText(answer, "CHAP_I", std::to_string(chapId_));
        appendText(answer, "CHAP_C", hexValue(chapChallenge_));
        auth_ = Auth::ChallengeSent;
        return true;
    case Auth::ChallengeSent: {
        // The initiator asking the target to prove itself too (CHAP_I, CHAP_C) is not served.
        if (algorithms || !name || !response || keyValue(pairs, "CHAP_I") || keyValue(pairs, "CHAP_C")) return false;
        if (name->empty() || name->size() > 255) return false;
        std::vector<uint8_t> r;
        if (!decodeBinary(*response, r) || r.size() != 16) return false;
        std::string secret;
        if (!chapSecretMatching(chapId_, chapChallenge_, r, secret)) return false;
        chapSecret_ = std::move(secret);
        auth_ = Auth::Proved;
        return true;
    }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Text, NOP and logout

bool Session::handleText(const Bhs& bhs, const std::vector<uint8_t>& data)
{
    const bool cont = bhs.flags() & kLoginContinue;
    const uint32_t tag = bhs.taskTag();
    if (!pendingText_.empty() && tag != textTag_) {
        fail("a text request interleaved with another");
        return false;
    }
    if (!acceptCmdSn(bhs)) return true;
    if (pendingText_.size() + data.size() > kMaxTextRequest) {
        fail("a text request too long");
        return false;
    }
    pendingText_.insert(pendingText_.end(), data.begin(), data.end());
    textTag_ = tag;

    Bhs r;
    r.setOpcode(kOpTextResponse);
    r.setTaskTag(tag);
    std::memcpy(r.b + 8, bhs.b + 8, 8);
    if (cont) {
        r.setWord(20, 1);  // a target transfer tag: send the rest
        std::lock_guard<std::mutex> g(send_);
        stampStatus(r);
        return sendPdu(r, nullptr, 0);
    }
    TextPairs pairs;
    const bool parsed = parseText(pendingText_.data(), pendingText_.size(), pairs);
    pendingText_.clear();
    if (!parsed) {
        fail("a malformed text request");
        return false;
    }
    std::vector<uint8_t> answer;
    for (const auto& [key, value] : pairs) {
        if (key == "SendTargets") {
            if (value == "All" || value == config_.targetName || (value.empty() && !discovery_)) {
                appendText(answer, "TargetName", config_.targetName);
                appendText(answer, "TargetAddress", config_.portal);
            } else if (value.empty()) {
                appendText(answer, key, "Reject");
            }
        } else {
            appendText(answer, key, "NotUnderstood");
        }
    }
    if (answer.size() > params_.maxSendDataSegment) {
        fail("a text answer longer than the initiator takes");
        return false;
    }
    r.b[1] = kFlagFinal;
    r.setWord(20, kReservedTag);
    std::lock_guard<std::mutex> g(send_);
    stampStatus(r);
    return sendPdu(r, answer.data(), answer.size());
}

bool Session::handleNop(const Bhs& bhs, const std::vector<uint8_t>& data)
{
    if (!(bhs.flags() & kFlagFinal)) {
        fail("a NOP-Out without its final bit");
        return false;
    }
    const uint32_t tag = bhs.taskTag();
    if (tag == kReservedTag) return true;  // an answer to a ping of ours, or a bare one: no reply
    if (!acceptCmdSn(bhs)) return true;
    if (data.size() > params_.maxSendDataSegment) {
        fail("a ping longer than the initiator takes back");
        return false;
    }
    Bhs r;
    r.setOpcode(kOpNopIn);
    r.b[1] = kFlagFinal;
    std::memcpy(r.b + 8, bhs.b + 8, 8);
    r.setTaskTag(tag);
    r.setWord(20, kReservedTag);
    std::lock_guard<std::mutex> g(send_);
    stampStatus(r);
    return sendPdu(r, data.data(), data.size());
}

bool Session::handleLogout(const Bhs& bhs)
{
    const uint8_t reason = bhs.flags() & 0x7F;
    if (!(bhs.flags() & kFlagFinal) || reason > 2) {
        fail("a malformed logout");
        return false;
    }
    acceptCmdSn(bhs);
    Bhs r;
    r.setOpcode(kOpLogoutResponse);
    r.b[1] = kFlagFinal;
    r.b[2] = reason == 2 ? 2 : 0;  // connection recovery is not kept
    r.setTaskTag(bhs.taskTag());
    {
        std::lock_guard<std::mutex> g(send_);
        stampStatus(r);
        sendPdu(r, nullptr, 0);
    }
    if (reason == 2) return true;
    close();
    return false;
}

// ---------------------------------------------------------------------------
// Task management

bool Session::handleTaskManagement(const Bhs& bhs)
{
    if (!(bhs.flags() & kFlagFinal)) {
        fail("task management without its final bit");
        return false;
    }
    const uint8_t function = bhs.flags() & 0x7F;
    const uint32_t cmdSn = bhs.word(24);
    const uint32_t refTag = bhs.word(20);
    const uint32_t refCmdSn = bhs.word(32);
    uint16_t lun = 0;
    const bool lunOk = decodeLun(bhs.b + 8, lun);
    if (!acceptCmdSn(bhs)) return true;

    uint8_t response = kTmfComplete;
    ScsiTaskHandler* h = scsiTaskHandler();
    if (function == kTmfAbortTask) {
        bool found;
        {
            std::lock_guard<std::mutex> g(m_);
            found = tasks_.count(refTag) > 0;
            if (found) dropTask(refTag);
            // A task never seen, of a CmdSN before this request, counts as received and done.
            else if (!snLess(refCmdSn, cmdSn))
                response = 1;
        }
        if (found && h) h->abortTask(session_, refTag);
    } else if (function == kTmfLogicalUnitReset) {
        if (!lunOk || lun >= kSimMaxLuns || !(simHostLinkState().declaredLuns & (1u << lun)) ||
            !lunVisible(session_, lun)) {
            response = kTmfNoLun;
        } else {
            {
                std::lock_guard<std::mutex> g(m_);
                std::vector<uint32_t> drop;
                for (const auto& [tag, t] : tasks_)
                    if (t.task->lun == lun) drop.push_back(tag);
                for (uint32_t tag : drop) dropTask(tag);
            }
            if (h) h->lunReset(session_, lun);
        }
    } else {
        response = kTmfNotSupported;
    }
    Bhs r;
    r.setOpcode(kOpTaskManagementResponse);
    r.b[1] = kFlagFinal;
    r.b[2] = response;
    r.setTaskTag(bhs.taskTag());
    std::lock_guard<std::mutex> g(send_);
    stampStatus(r);
    return sendPdu(r, nullptr, 0);
}

void Session::discardLater(const Task& t)
{
    for (const Burst& b : t.bursts) {
        if (b.ttt == kReservedTag) {
            if (discardItts_.size() >= kCommandWindow) discardItts_.erase(discardItts_.begin());
            discardItts_.insert(t.task->tag);
        } else {
            if (discardTtts_.size() >= kCommandWindow * kOurMaxOutstandingR2T) discardTtts_.erase(discardTtts_.begin());
            discardTtts_.insert(b.ttt);
        }
    }
}

void Session::dropTask(uint32_t tag)
{
    auto it = tasks_.find(tag);
    if (it == tasks_.end()) return;
    // Its data may still be on the way: taken and dropped.
    discardLater(it->second);
    tasks_.erase(it);
}

// ---------------------------------------------------------------------------
// SCSI commands and their data

bool Session::handleCommand(const Bhs& bhs, const std::vector<uint8_t>& ahs, uint32_t dataBytes)
{
    const uint8_t flags = bhs.flags();
    const bool read = flags & kFlagRead, write = flags & kFlagWrite;
    const uint32_t tag = bhs.taskTag();
    const uint32_t edtl = bhs.word(20);
    const uint32_t firstBurst = std::min(params_.firstBurst, edtl);
    // Without the final bit unsolicited Data-Out follows: only when negotiated,
    // and only while the first burst has room for it.
    const bool unsolicited = !(flags & kFlagFinal);
    if (unsolicited && (params_.initialR2T || !write || dataBytes >= firstBurst)) {
        fail("a SCSI command announcing unsolicited data");
        return false;
    }
    if (tag == kReservedTag) {
        fail("a SCSI command with the reserved task tag");
        return false;
    }
    if (dataBytes && (!write || !params_.immediateData || dataBytes > edtl || dataBytes > params_.firstBurst)) {
        fail("immediate data beyond what was negotiated or expected");
        return false;
    }
    // Additional headers: a longer CDB or a bidirectional read length, each well formed.
    bool longCdb = false;
    for (size_t i = 0; i < ahs.size();) {
        if (ahs.size() - i < 4) {
            fail("a truncated additional header");
            return false;
        }
        const uint32_t len = be16(&ahs[i]);
        const uint8_t type = ahs[i + 2];
        const size_t total = 3 + size_t(len);  // length counts from past the type byte
        const size_t padded = (total + 3) & ~size_t(3);
        if (len == 0 || padded > ahs.size() - i || (type != 1 && type != 2)) {
            fail("a malformed additional header");
            return false;
        }
        if (type == 1) longCdb = true;
        i += padded;
    }
    if (!acceptCmdSn(bhs)) {
        if (unsolicited) discardUnsolicited(tag);
        return true;
    }

    auto task = std::make_shared<ScsiTask>();
    task->session = session_;
    task->tag = tag;
    std::memcpy(task->cdb, bhs.b + 32, kScsiMaxCdb);
    task->cdbLength = cdbLengthOf(task->cdb[0]);
    std::memset(task->cdb + task->cdbLength, 0, kScsiMaxCdb - task->cdbLength);
    task->read = read;
    task->write = write;
    task->expectedLength = edtl;

    {
        std::lock_guard<std::mutex> g(m_);
        if (tasks_.count(tag)) {
            fail("a task tag already in use");
            return false;
        }
        discardItts_.erase(tag);
    }
    // Answered before any data is asked for: unsolicited data still to come is dropped.
    auto refuse = [&](ScsiResult&& result) {
        if (unsolicited) discardUnsolicited(tag);
        answerNow(bhs, edtl, read, std::move(result));
        return true;
    };
    uint16_t lun = 0;
    if (!decodeLun(bhs.b + 8, lun)) return refuse(scsiCheckCondition(kSenseIllegalRequest, 0x25, 0x00));  // LUN not supported
    task->lun = lun;
    if (longCdb || (read && write)) return refuse(scsiCheckCondition(kSenseIllegalRequest, 0x20, 0x00));  // invalid opcode
    ScsiTaskHandler* h = scsiTaskHandler();
    if (!h) return refuse(scsiCheckCondition(kSenseNotReady, 0x04, 0x00));
    {
        std::lock_guard<std::mutex> g(m_);
        if (tasks_.size() >= kCommandWindow) {
            ScsiResult full;
            full.status = kScsiTaskSetFull;
            if (unsolicited) discardUnsolicited(tag);
            sendResult(bhs.b + 8, tag, edtl, read, 0, std::move(full));
            return true;
        }
    }
    if (write) {
        if (edtl > kScsiMaxTaskData) return refuse(scsiCheckCondition(kSenseIllegalRequest, 0x24, 0x00));
        if (std::optional<ScsiResult> refused = h->check(*task)) return refuse(std::move(*refused));
        task->sink = h->dataSink(*task);
        if (!task->sink) task->dataOut.reserve(edtl);
        if (!receiveData(*task, 0, dataBytes)) return false;
    }
    Task t;
    t.task = task;
    t.received = dataBytes;
    t.solicited = dataBytes;
    t.cmdSn = bhs.word(24);
    std::memcpy(t.lunField, bhs.b + 8, 8);
    if (unsolicited) {
        Burst b;
        b.next = dataBytes;
        b.end = firstBurst;
        t.bursts.push_back(b);
        t.unsolicited = true;
        t.solicited = firstBurst;
    }
    {
        std::lock_guard<std::mutex> g(m_);
        auto [it, fresh] = tasks_.emplace(tag, std::move(t));
        if (write && it->second.received < edtl) return unsolicited || solicit(it->second);
        it->second.executing = true;
    }
    execute(tag);
    return true;
}

void Session::discardUnsolicited(uint32_t tag)
{
    std::lock_guard<std::mutex> g(m_);
    if (discardItts_.size() >= kCommandWindow) discardItts_.erase(discardItts_.begin());
    discardItts_.insert(tag);
}

bool Session::solicit(Task& t)
{
    const uint32_t edtl = t.task->expectedLength;
    uint32_t open = 0;
    for (const Burst& b : t.bursts)
        if (b.ttt != kReservedTag) ++open;
    for (; !t.unsolicited && open < params_.maxOutstandingR2T && t.solicited < edtl; ++open) {
        Burst b;
        b.next = t.solicited;
        b.end = t.solicited + std::min(params_.maxBurst, edtl - t.solicited);
        b.ttt = nextTtt_++;
        if (nextTtt_ == kReservedTag) nextTtt_ = 1;
        t.solicited = b.end;
        t.bursts.push_back(b);
        Bhs r;
        r.setOpcode(kOpR2T);
        r.b[1] = kFlagFinal;
        std::memcpy(r.b + 8, t.lunField, 8);
        r.setTaskTag(t.task->tag);
        r.setWord(20, b.ttt);
        r.setWord(36, t.r2tsn++);
        r.setWord(40, b.next);
        r.setWord(44, b.end - b.next);
        std::lock_guard<std::mutex> g(send_);
        stampSn(r);
        if (!sendPdu(r, nullptr, 0)) return false;
    }
    return true;
}

Session::DataFit Session::fitDataOut(const Bhs& bhs, uint32_t dataBytes, uint32_t& tag)
{
    tag = bhs.taskTag();
    const uint32_t ttt = bhs.word(20), offset = bhs.word(40);
    const bool final = bhs.flags() & kFlagFinal;
    auto it = tasks_.find(tag);
    Burst* b = nullptr;
    if (it != tasks_.end())
        for (Burst& x : it->second.bursts)
            if (x.ttt == ttt) b = &x;
    if (!b) {
        std::set<uint32_t>& dropped = ttt == kReservedTag ? discardItts_ : discardTtts_;
        const uint32_t key = ttt == kReservedTag ? tag : ttt;
        if (!dropped.count(key)) return DataFit::Stray;
        if (final) dropped.erase(key);
        return DataFit::Discard;
    }
    Task& t = it->second;
    const uint64_t end = uint64_t(offset) + dataBytes;
    if (bhs.word(36) != b->dataSn) return DataFit::OutOfSequence;
    if (offset != b->next) return DataFit::Misplaced;
    if (end > b->end) return DataFit::TooMuch;
    const bool unsolicitedData = b->ttt == kReservedTag;
    // An R2T's burst ends with its last byte; the unsolicited data may end short of the first burst.
    if (unsolicitedData ? (end == b->end && !final) : final != (end == b->end)) return DataFit::EndedEarly;
    b->next = static_cast<uint32_t>(end);
    ++b->dataSn;
    t.received += dataBytes;
    if (final) {
        if (unsolicitedData) {
            t.unsolicited = false;
            t.solicited = b->next;
        }
        t.bursts.erase(t.bursts.begin() + (b - t.bursts.data()));
    }
    return DataFit::Fits;
}

bool Session::handleDataOut(const Bhs& bhs, uint32_t dataBytes)
{
    const uint32_t offset = bhs.word(40);
    const bool final = bhs.flags() & kFlagFinal;
    uint32_t tag;
    std::shared_ptr<ScsiTask> task;
    bool ready = false;
    {
        std::lock_guard<std::mutex> g(m_);
        const DataFit fit = fitDataOut(bhs, dataBytes, tag);
        switch (fit) {
        case DataFit::Discard: return true;
        case DataFit::Stray: break;
        case DataFit::OutOfSequence: closeReason_ = "data out of its sequence"; break;
        case DataFit::Misplaced:
        case DataFit::TooMuch:
        case DataFit::EndedEarly: {
            // The task ends here, its data refused; the connection goes on.
            Task& t = tasks_.at(tag);
            const uint8_t ascq = fit == DataFit::Misplaced ? 0x05 : fit == DataFit::TooMuch ? 0x02 : 0x00;
            uint8_t lunField[8];
            std::memcpy(lunField, t.lunField, 8);
            const uint32_t edtl = t.task->expectedLength, r2ts = t.r2tsn;
            if (!final) discardLater(t);
            else {
                // This PDU ends its own burst: only the others' data still comes.
                const uint32_t ttt = bhs.word(20);
                std::erase_if(t.bursts, [&](const Burst& x) { return x.ttt == ttt; });
                discardLater(t);
            }
            tasks_.erase(tag);
            sendResult(lunField, tag, edtl, false, r2ts, scsiCheckCondition(kSenseAbortedCommand, 0x4B, ascq));
            return true;
        }
        case DataFit::Fits: {
            Task& t = tasks_.at(tag);
            task = t.task;
            if (t.received == task->expectedLength) {
                t.executing = true;
                ready = true;
            } else if (final && !solicit(t)) {
                return false;
            }
            break;
        }
        }
        if (fit == DataFit::OutOfSequence) {
            close();
            return false;
        }
    }
    if (!task) return sendReject(bhs, kRejectInvalidField);
    if (!receiveData(*task, offset, dataBytes)) return false;
    if (ready) execute(tag);
    return true;
}

void Session::execute(uint32_t tag)
{
    std::shared_ptr<ScsiTask> task;
    {
        std::lock_guard<std::mutex> g(m_);
        auto it = tasks_.find(tag);
        if (it == tasks_.end()) return;
        task = it->second.task;
    }
    std::weak_ptr<Session> self = weak_from_this();
    scsiTaskHandler()->execute(task, [self, tag, task](ScsiResult&& result) {
        if (auto s = self.lock()) s->answer(tag, task, std::move(result));
    });
}

void Session::answer(uint32_t tag, const std::shared_ptr<ScsiTask>& task, ScsiResult&& result)
{
    uint8_t lunField[8];
    uint32_t r2ts;
    std::unique_lock<std::mutex> sending(send_, std::defer_lock);
    {
        // m_ is not held while the answer goes out, so the receive thread goes
        // on meanwhile; send_ is taken before m_ goes, so a task-management
        // answer that finds the task gone never reaches the wire before it.
        std::lock_guard<std::mutex> g(m_);
        auto it = tasks_.find(tag);
        // Aborted, or the tag since given to another task: dropped.
        if (it == tasks_.end() || it->second.task != task || phase_.load() == Phase::Closed) return;
        std::memcpy(lunField, it->second.lunField, 8);
        r2ts = it->second.r2tsn;
        tasks_.erase(it);
        sending.lock();
    }
    sendResultHeld(lunField, tag, task->expectedLength, task->read, r2ts, std::move(result));
}

void Session::answerNow(const Bhs& command, uint32_t edtl, bool read, ScsiResult&& result)
{
    sendResult(command.b + 8, command.taskTag(), edtl, read, 0, std::move(result));
}

void Session::sendResult(const uint8_t lunField[8], uint32_t tag, uint32_t edtl, bool read, uint32_t dataSnStart,
                         ScsiResult&& result)
{
    std::lock_guard<std::mutex> g(send_);
    sendResultHeld(lunField, tag, edtl, read, dataSnStart, std::move(result));
}

void Session::sendResultHeld(const uint8_t lunField[8], uint32_t tag, uint32_t edtl, bool read,
                             uint32_t dataSnStart, ScsiResult&& result)
{
    const size_t have = read ? result.dataIn.size() : 0;
    const uint32_t sent = static_cast<uint32_t>(std::min<size_t>(have, edtl));
    uint8_t residualFlags = 0;
    uint32_t residual = 0;
    if (read && have < edtl) {
        residualFlags = kResidualUnderflow;
        residual = edtl - sent;
    } else if (read && have > edtl) {
        residualFlags = kResidualOverflow;
        residual = static_cast<uint32_t>(std::min<size_t>(have - edtl, UINT32_MAX));
    } else if (!read && result.dataOutUsed && *result.dataOutUsed != edtl) {
        const uint32_t used = *result.dataOutUsed;
        residualFlags = used < edtl ? kResidualUnderflow : kResidualOverflow;
        residual = used < edtl ? edtl - used : used - edtl;
    }
    uint32_t dataSn = dataSnStart;
    const bool statusInData = sent > 0 && result.status == kScsiGood;
    const uint32_t pduMax = params_.maxSendDataSegment;
    for (uint32_t offset = 0; offset < sent;) {
        const uint32_t burstEnd = std::min(sent, (offset / params_.maxBurst + 1) * params_.maxBurst);
        const uint32_t n = std::min(pduMax, burstEnd - offset);
        const bool last = offset + n == sent;
        Bhs d;
        d.setOpcode(kOpDataIn);
        d.b[1] = (offset + n == burstEnd) ? kFlagFinal : 0;
        std::memcpy(d.b + 8, lunField, 8);
        d.setTaskTag(tag);
        d.setWord(20, kReservedTag);
        if (last && statusInData) {
            d.b[1] |= kFlagFinal | kDataInStatus | residualFlags;
            d.b[3] = result.status;
            stampStatus(d);
            d.setWord(44, residual);
        } else {
            stampSn(d);
            d.setWord(24, 0);  // StatSN only with status
        }
        d.setWord(36, dataSn++);
        d.setWord(40, offset);
        if (!sendPdu(d, result.dataIn.data() + offset, n)) return;
        offset += n;
    }
    if (statusInData) return;
    Bhs r;
    r.setOpcode(kOpScsiResponse);
    r.b[1] = kFlagFinal | residualFlags;
    r.b[2] = 0;  // command completed at target
    r.b[3] = result.status;
    r.setTaskTag(tag);
    stampStatus(r);
    r.setWord(36, dataSn);
    r.setWord(44, residual);
    std::vector<uint8_t> senseData;
    if (!result.sense.empty()) {
        const size_t n = std::min<size_t>(result.sense.size(), 252);
        senseData.resize(2 + n);
        putBe16(senseData.data(), static_cast<uint16_t>(n));
        std::memcpy(senseData.data() + 2, result.sense.data(), n);
    }
    sendPdu(r, senseData.data(), senseData.size());
}

}  // namespace sim::iscsi
