// Which LUNs an iSCSI session of the stand-in's target may see, and CHAP's digest.
#include "sim/iscsi/IscsiAccess.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "sim/HostLink.h"
#include "sim/SimControl.h"
#include "sim/SimInternal.h"
#include "sim/platform.h"

namespace sim::iscsi {

namespace {

// The access state of one LUN. A default-built Lun is open: an empty secret asks for no proof and
// no initiator holds it. Clearing therefore just assigns Lun{}.
struct Lun {
    std::string secret;
    bool singleInitiator = false;
    bool denied = false;            // hidden from every session
    // Empty while nobody holds the LUN. It is kept together with holdingSessions: visibleHeld
    // fills both, and both empty together.
    std::string holder;             // the initiator holding a single-initiator LUN
    // Several sessions of the holder can be in here at once, so the end of one does not free the
    // LUN while another remains.
    std::set<uint32_t> holdingSessions;
};

// What a session showed at login, stored by accessSessionStarted. Visibility is worked out from it
// on each query, so a changed LUN secret takes effect on running sessions too.
struct SessionAccess {
    std::string initiator;
    std::string secret;
};

// The one table behind this namespace's functions. The LUNs and the sessions share a mutex because
// a visibility check reads both and may write a hold.
struct Access {
    std::mutex m;
    Lun luns[kSimMaxLuns];
    std::map<uint32_t, SessionAccess> sessions;
};

Access& access()
{
    // Built on first use, so a caller that runs during static initialization finds it constructed.
    static Access a;
    return a;
}

// Compared in full, so that the time taken tells nothing of where they differ.
bool constantTimeSame(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return false;
    uint8_t diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= uint8_t(a[i] ^ b[i]);
    return diff == 0;
}

// The hold goes with the last session of its initiator.
void releaseHeld(Lun& l, uint32_t session)
{
    // Called for LUNs the session never held too. Erasing an absent number does nothing, and other
    // holders' sessions keep the set non-empty.
    l.holdingSessions.erase(session);
    if (l.holdingSessions.empty()) l.holder.clear();
}

// The decision behind lunVisible and visibleLuns, with a.m held by the caller. It is more than a
// query: a yes for a single-initiator LUN also claims it for the session's initiator.
bool visibleHeld(Access& a, uint32_t session, uint16_t lun)
{
    if (lun >= kSimMaxLuns) return false;
    Lun& l = a.luns[lun];
    if (l.denied) return false;
    const auto s = a.sessions.find(session);
    const std::string none;
    // A session without an entry counts as having proved nothing. It still sees open LUNs, but
    // neither one with a secret nor, further down, a single-initiator one, which needs a name to
    // hold it.
    const std::string& secret = s == a.sessions.end() ? none : s->second.secret;
    if (!l.secret.empty() && !constantTimeSame(secret, l.secret)) return false;
    if (!l.singleInitiator) return true;
    if (s == a.sessions.end()) return false;
    if (!l.holder.empty() && l.holder != s->second.initiator) return false;
    // Reached only after every refusal, so a session that fails the secret or meets another holder
    // leaves the hold untouched. Repeating this for the same session changes nothing.
    l.holder = s->second.initiator;
    l.holdingSessions.insert(session);
    return true;
}

// The system call's form of setLunAccess and denyLunAccess. The range is checked on the full-width
// argument, since narrowing first would turn 65536 into LUN 0.
long setAccessCall(intptr_t lun, intptr_t secret, intptr_t single)
{
    if (lun < 0 || lun >= intptr_t(kSimMaxLuns)) {
        errno = EINVAL;
        return ERROR;
    }
    // Tested before the flag is read as a boolean and before the secret pointer is looked at, so a
    // denial ignores the secret argument.
    if (single == OVU_LUN_ACCESS_DENY) {
        denyLunAccess(uint16_t(lun));
        return OK;
    }
    const char* text = reinterpret_cast<const char*>(secret);
    // Reads at most one character beyond the limit. A 20-character secret arrives as 17
    // characters, which setLunAccess refuses, where a cut at 16 would have accepted a shortened
    // secret. A null pointer means no secret.
    const std::string s = text ? std::string(text, strnlen(text, kChapSecretMax + 1)) : std::string();
    if (!setLunAccess(uint16_t(lun), s, single != 0)) {
        errno = EINVAL;
        return ERROR;
    }
    return OK;
}

// ---- MD5 (RFC 1321) ----
constexpr uint32_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// c must lie between 1 and 31, as a shift by 32 is undefined for a 32-bit value. The entries of
// kShift run from 4 to 23.
uint32_t rotl(uint32_t x, uint32_t c) { return (x << c) | (x >> (32 - c)); }

// Folds one 64-byte block into the running state h. The message words are assembled byte by byte
// in little-endian order, so the result depends on neither the host's byte order nor the block's
// alignment.
void md5Block(uint32_t h[4], const uint8_t* block)
{
    uint32_t m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 | uint32_t(block[4 * i + 2]) << 16 |
               uint32_t(block[4 * i + 3]) << 24;
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    // Four rounds of 16 steps. Each round picks its mixing function f and the order g in which it
    // visits the message words: step 17 takes word (5 * 17 + 1) % 16 = 6, step 33 word (3 * 33 +
    // 5) % 16 = 8.
    for (uint32_t i = 0; i < 64; ++i) {
        uint32_t f, g;
        if (i < 16) f = (b & c) | (~b & d), g = i;
        else if (i < 32) f = (d & b) | (~d & c), g = (5 * i + 1) % 16;
        else if (i < 48) f = b ^ c ^ d, g = (3 * i + 5) % 16;
        else f = c ^ (b | ~d), g = (7 * i) % 16;
        const uint32_t t = d;
        d = c;
        c = b;
        // The sums are meant to wrap modulo 2^32, which unsigned arithmetic guarantees.
        b = b + rotl(a + f + kSine[i] + m[g], kShift[i]);
        a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d;
}

// Every board start begins with open LUNs; installed before main.
const bool accessInstalled = [] {
    simAddStartHook("iscsi-access", [] { clearLunAccess(); });
    simRegisterSyscall(OVU_SYSCALL_SET_LUN_ACCESS,
                       [](intptr_t a, intptr_t b, intptr_t c, intptr_t, intptr_t, intptr_t) { return setAccessCall(a, b, c); });
    return true;
}();

}  // namespace

bool setLunAccess(uint16_t lun, const std::string& secret, bool singleInitiator)
{
    if (lun >= kSimMaxLuns || secret.size() > kChapSecretMax || secret.find('\0') != std::string::npos) return false;
    Access& a = access();
    std::lock_guard<std::mutex> g(a.m);
    // The old and new secrets are compared before the assignment below, which would otherwise make
    // them equal every time.
    Lun& l = a.luns[lun];
    // A holder proved the old secret, not the new one.
    const bool secretChanged = !constantTimeSame(l.secret, secret);
    l.secret = secret;
    l.singleInitiator = singleInitiator;
    l.denied = false;
    // Setting the same secret again with the flag still on keeps the present holder, so repeating
    // the call does not hand the LUN to someone else.
    if (!singleInitiator || secretChanged) {
        l.holder.clear();
        l.holdingSessions.clear();
    }
    return true;
}

void denyLunAccess(uint16_t lun)
{
    if (lun >= kSimMaxLuns) return;
    Access& a = access();
    std::lock_guard<std::mutex> g(a.m);
    // The reset drops the secret and the hold as well, so a denied LUN's former secret no longer
    // counts in anyChapSecret or chapSecretMatching.
    a.luns[lun] = Lun{};
    a.luns[lun].denied = true;
}

void clearLunAccess()
{
    Access& a = access();
    std::lock_guard<std::mutex> g(a.m);
    for (Lun& l : a.luns) l = Lun{};
}

bool anyChapSecret()
{
    Access& a = access();
    std::lock_guard<std::mutex> g(a.m);
    for (const Lun& l : a.luns)
        if (!l.secret.empty()) return true;
    return false;
}

// Yields a secret and not a LUN: LUNs that share one open together to the session that proved it.
// Without a match, secret is left as it was.
bool chapSecretMatching(uint8_t id, const std::vector<uint8_t>& challenge, const std::vector<uint8_t>& response,
                        std::string& secret)
{
    std::vector<std::string> secrets;
    {
        // The secrets are copied out so that the digests below are computed without holding the
        // lock that visibility checks need.
        Access& a = access();
        std::lock_guard<std::mutex> g(a.m);
        for (const Lun& l : a.luns)
            if (!l.secret.empty()) secrets.push_back(l.secret);
    }
    const std::string wanted(response.begin(), response.end());
    for (const std::string& s : secrets) {
        const std::vector<uint8_t> r = chapResponse(id, s, challenge);
        if (constantTimeSame(std::string(r.begin(), r.end()), wanted)) {
            secret = s;
            return true;
        }
    }
    return false;
}

void accessSessionStarted(uint32_t session, const std::string& initiator, const std::string& secret)
{
    Access& a = access();
    std::lock_guard<std::mutex> g(a.m);
    a.sessions[session] = SessionAccess{initiator, secret};
}

void accessSessionEnded(uint32_t session)
{
    Access& a = access();
    std::lock_guard<std::mutex> g(a.m);
    a.sessions.erase(session);
    // A session may hold several single-initiator LUNs, so each LUN is asked to let go of it.
    for (Lun& l : a.luns) releaseHeld(l, session);
}

bool lunVisible(uint32_t session, uint16_t lun)
{
    Access& a = access();
    std::lock_guard<std::mutex> g(a.m);
    return visibleHeld(a, session, lun);
}

// Claims every free single-initiator LUN it reports, just as asking lunVisible for each would. All
// are decided under one lock, so the mask reflects a single state of the table.
uint32_t visibleLuns(uint32_t session, uint32_t declared)
{
    Access& a = access();
    std::lock_guard<std::mutex> g(a.m);
    uint32_t out = 0;
    for (uint16_t n = 0; n < kSimMaxLuns; ++n)
        if ((declared & (1u << n)) && visibleHeld(a, session, n)) out |= 1u << n;
    return out;
}

std::vector<uint8_t> md5(const uint8_t* data, size_t bytes)
{
    uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    // Full blocks are hashed in place; the remaining 0 to 63 bytes go through tail with the
    // padding. Empty input skips the copy and hashes one padding block.
    size_t whole = bytes / 64 * 64;
    for (size_t at = 0; at < whole; at += 64) md5Block(h, data + at);
    uint8_t tail[128] = {};
    const size_t rest = bytes - whole;
    if (rest) std::memcpy(tail, data + whole, rest);
    tail[rest] = 0x80;
    // The 0x80 marker and the 8-byte length must fit behind the rest. With 55 bytes left they
    // exactly fill 64; with 56 the length moves to a second block, at bytes 120 to 127.
    const size_t tailBytes = rest < 56 ? 64 : 128;
    const uint64_t bits = uint64_t(bytes) * 8;
    // The message length in bits, low byte first, ends the last block.
    for (int i = 0; i < 8; ++i) tail[tailBytes - 8 + i] = uint8_t(bits >> (8 * i));
    for (size_t at = 0; at < tailBytes; at += 64) md5Block(h, tail + at);
    std::vector<uint8_t> out(16);
    // Each state word is written low byte first: out[5] is bits 8 to 15 of h[1].
    for (int i = 0; i < 16; ++i) out[i] = uint8_t(h[i / 4] >> (8 * (i % 4)));
    return out;
}

std::vector<uint8_t> chapResponse(uint8_t id, const std::string& secret, const std::vector<uint8_t>& challenge)
{
    std::vector<uint8_t> in;
    in.reserve(1 + secret.size() + challenge.size());
    in.push_back(id);
    in.insert(in.end(), secret.begin(), secret.end());
    in.insert(in.end(), challenge.begin(), challenge.end());
    std::vector<uint8_t> r = md5(in.data(), in.size());
    std::fill(in.begin(), in.end(), 0);
    return r;
}

}  // namespace sim::iscsi
