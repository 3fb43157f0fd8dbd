// The stand-in target's iSCSI session layer, driven over loopback by a small
// initiator of the test's own, and by real initiators where they are installed.
#include "sim/iscsi/IscsiAccess.h"
#include "sim/iscsi/IscsiListener.h"
#include "sim/iscsi/IscsiPdu.h"
#include "sim/iscsi/IscsiSession.h"
#include "sim/iscsi/ScsiTask.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/HostLink.h"
#include "sim/iscsi/ScsiTarget.h"
#include "sim/platform.h"
#include "support/SimRoot.h"
#include "FakeTargetProcess.h"

using namespace sim::iscsi;

namespace {

// ---------------------------------------------------------------------------
// The wire format's own rules

// The board's ready line: the LUNs the host can reach and where.
TEST(IscsiReadyLine, NamesTheLunsAndThePortInUse)
{
    // The state is filled in step by step, and the line stays empty until transport, LUN and size
    // are all there.
    SimHostLinkState s;
    EXPECT_EQ(sim::iscsi::readyLine(s, 3260, "iqn.x:y"), "") << "nothing before the transport is enabled";
    s.transportEnabled = true;
    EXPECT_EQ(sim::iscsi::readyLine(s, 3260, "iqn.x:y"), "") << "nor before a LUN is declared";
    s.declaredLuns = 1;
    EXPECT_EQ(sim::iscsi::readyLine(s, 3260, "iqn.x:y"), "") << "nor before it is sized";
    // maxLba is the last block address, not the number of blocks: 2 TiB of 512-byte blocks end at
    // 0xFFFFFFFF.
    s.maxLba[0] = (uint64_t(2) << 40) / 512 - 1;
    EXPECT_EQ(sim::iscsi::readyLine(s, 3260, sim::iscsi::kDefaultTargetName),
              "ovu: serving LUN 0 (2.00 TiB) at iscsi://127.0.0.1:3260/iqn.2026-01.org.ovu:array\n");
    // declaredLuns has one bit per LUN, so 0x5 declares LUNs 0 and 2 and skips 1.
    s.declaredLuns = 0x5;
    // 3 << 29 bytes are 1.5 GiB, or 3145728 blocks with 3145727 as the last.
    s.maxLba[2] = (uint64_t(3) << 29) / 512 - 1;
    EXPECT_EQ(sim::iscsi::readyLine(s, 40123, "iqn.x:y"),
              "ovu: serving LUNs 0 (2.00 TiB), 2 (1.50 GiB) at iscsi://127.0.0.1:40123/iqn.x:y\n");
    // Port 0 stands for no portal: the LUNs are still listed but no address is given.
    EXPECT_EQ(sim::iscsi::readyLine(s, 0, "iqn.x:y"),
              "ovu: LUNs 0 (2.00 TiB), 2 (1.50 GiB) ready, but no iSCSI portal runs (see OVU_ISCSI_PORT)\n");
}

TEST(IscsiText, PairsAreBoundedAndWellFormed)
{
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        size_t pairs;
    };
    const std::string longKey(64, 'K');
    // One byte more than a value may have.
    const std::string longValue(kMaxValueBytes + 1, 'v');
    // Each pair is key=value ended by a NUL. The texts are built with explicit lengths because a
    // plain literal would stop at the first NUL: "A=1" and "B=two" with their NULs make 4 + 6 = 10
    // bytes.
    const Case cases[] = {
        {"two pairs", std::string("A=1\0B=two\0", 10), true, 2},
        {"empty value", std::string("A=\0", 3), true, 1},
        {"padding after the last pair", std::string("A=1\0\0\0\0", 7), true, 1},
        {"nothing", "", true, 0},
        {"last pair without its NUL", "A=1", false, 0},
        {"no equals sign", std::string("A1\0", 3), false, 0},
        {"empty key", std::string("=1\0", 3), false, 0},
        {"key of 64 bytes", longKey + std::string("=1\0", 3), false, 0},
        {"key of 63 bytes", longKey.substr(1) + std::string("=1\0", 3), true, 1},
        {"value too long", "A=" + longValue + std::string("\0", 1), false, 0},
        {"control byte in a value", std::string("A=\x01\0", 4), false, 0},
        {"space in a key", std::string("A B=1\0", 6), false, 0},
        {"key given twice", std::string("A=1\0A=2\0", 8), false, 0},
        {"a pair after padding", std::string("A=1\0\0B=2\0", 9), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TextPairs out;
        EXPECT_EQ(parseText(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size(), out), c.ok);
        // What out holds after a refused text is left open, so pairs are counted only on success.
        if (c.ok) {
            EXPECT_EQ(out.size(), c.pairs);
        }
    }
}

TEST(IscsiText, NumbersStayWithinTheirRange)
{
    struct Case {
        const char* value;
        uint64_t max;
        bool ok;
        uint64_t n;
    };
    // The upper bound itself is allowed, one more is not. The twenty nines exceed 64 bits, so with
    // UINT64_MAX as the bound only an overflow check can refuse them.
    const Case cases[] = {
        {"8192", 16777215, true, 8192},     {"0x2000", 16777215, true, 8192}, {"16777215", 16777215, true, 16777215},
        {"16777216", 16777215, false, 0},   {"-1", 16777215, false, 0},       {"", 16777215, false, 0},
        {"12a", 16777215, false, 0},        {"0x", 16777215, false, 0},       {"99999999999999999999", UINT64_MAX, false, 0},
        {"3", 2, false, 0},                 {"2", 2, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        uint64_t n = 0;
        EXPECT_EQ(parseNumber(c.value, c.max, n), c.ok);
        if (c.ok) {
            EXPECT_EQ(n, c.n);
        }
    }
}

TEST(IscsiText, LunFieldsOfTheTwoFlatFormsOnly)
{
    struct Case {
        uint8_t field[8];
        bool ok;
        uint16_t lun;
    };
    // In the flat form the low six bits of the first byte are the high part of the number: 0x41,
    // 0x02 gives (0x41 & 0x3F) << 8 | 0x02 = 0x102. Fields with anything in the deeper levels are
    // refused.
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, true, 0},       {{0, 5, 0, 0, 0, 0, 0, 0}, true, 5},
        {{0x40, 0x01, 0, 0, 0, 0, 0, 0}, true, 1}, {{0x41, 0x02, 0, 0, 0, 0, 0, 0}, true, 0x102},
        {{0x01, 0x00, 0, 0, 0, 0, 0, 0}, false, 0},  // peripheral addressing of another bus
        {{0x80, 0x00, 0, 0, 0, 0, 0, 0}, false, 0},  // logical unit addressing
        {{0, 1, 0, 1, 0, 0, 0, 0}, false, 0},        // a second level
    };
    for (const Case& c : cases) {
        uint16_t lun = 0xFFFF;
        EXPECT_EQ(decodeLun(c.field, lun), c.ok) << int(c.field[0]) << "," << int(c.field[1]);
        if (c.ok) {
            EXPECT_EQ(lun, c.lun);
            uint8_t back[8];
            // The round trip compares numbers, not bytes: LUN 1 may come in as 0x40, 0x01 and be
            // written back in the other form.
            encodeLun(back, lun);
            uint16_t again = 0;
            EXPECT_TRUE(decodeLun(back, again));
            EXPECT_EQ(again, lun);
        }
    }
}

// ---------------------------------------------------------------------------
// A RAM disk as SCSI layer: enough commands for the initiators to get going,
// tasks held back on request, and a count of sessions.

constexpr uint32_t kBlocks = 4096;
// With 4096 blocks the disk has 2 MiB, and its last block address is 4095.
constexpr uint32_t kBlock = 512;

// One mutex guards the disk contents, the counters and the lists, because the portal calls in from
// its own threads while the tests look on. cv is signalled when a session starts or ends or a task
// is held, so tests can wait on those; aborted and resets change without a signal.
class RamDisk : public ScsiTaskHandler {
public:
    std::mutex m;
    std::condition_variable cv;
    std::vector<uint8_t> disk = std::vector<uint8_t>(size_t(kBlocks) * kBlock);
    std::map<uint32_t, int> sessions;  // session -> started - ended
    int started = 0, ended = 0;
    // While set, execute keeps tasks in held and does not answer them. Whoever takes an entry out
    // has to call its ScsiDone.
    bool holdTasks = false;
    // The shared_ptr keeps a held task alive even after its session has given it up.
    std::vector<std::pair<std::shared_ptr<ScsiTask>, ScsiDone>> held;
    std::vector<uint32_t> aborted;
    std::vector<uint16_t> resets;

    void sessionStarted(uint32_t s) override
    {
        std::lock_guard<std::mutex> g(m);
        ++sessions[s];
        ++started;
        cv.notify_all();
    }
    void sessionEnded(uint32_t s) override
    {
        std::lock_guard<std::mutex> g(m);
        --sessions[s];
        ++ended;
        cv.notify_all();
    }
    // Judges a command by its CDB before it is run, and nullopt lets it go on. Only the four read
    // and write opcodes get past range; the rest come back with ASC 0x20.
    std::optional<ScsiResult> check(const ScsiTask& t) override
    {
        uint64_t lba;
        uint32_t blocks;
        if (!range(t, lba, blocks)) return scsiCheckCondition(kSenseIllegalRequest, 0x20, 0);
        // The end of the transfer counts, not only its start: 8 blocks at 4092 reach 4100, over
        // the 4096 there are, and give ASC 0x21.
        if (lba + blocks > kBlocks) return scsiCheckCondition(kSenseIllegalRequest, 0x21, 0);
        // run copies blocks * kBlock bytes out of dataOut, so a CDB that asks for more than the
        // initiator said it would transfer has to stop here.
        if (size_t(blocks) * kBlock > t.expectedLength) return scsiCheckCondition(kSenseIllegalRequest, 0x24, 0);
        return std::nullopt;
    }
    void execute(std::shared_ptr<ScsiTask> t, ScsiDone done) override
    {
        {
            // The lock covers only the decision to hold. It is released before run is called
            // because run locks the same mutex, which is not recursive.
            std::lock_guard<std::mutex> g(m);
            if (holdTasks) {
                held.emplace_back(t, std::move(done));
                cv.notify_all();
                return;
            }
        }
        done(run(*t));
    }
    // Only notes the tag. A held task stays in held, which lets a test answer it after its abort.
    void abortTask(uint32_t, uint32_t tag) override
    {
        std::lock_guard<std::mutex> g(m);
        aborted.push_back(tag);
    }
    void lunReset(uint32_t, uint16_t lun) override
    {
        std::lock_guard<std::mutex> g(m);
        resets.push_back(lun);
    }

    // Reads start and length from the two CDB sizes in use: a 32-bit LBA and 16-bit count in the
    // 10-byte form, a 64-bit LBA and 32-bit count in the 16-byte one. False means the command is
    // no read or write, and the outputs are then not set.
    static bool range(const ScsiTask& t, uint64_t& lba, uint32_t& blocks)
    {
        const uint8_t* c = t.cdb;
        switch (c[0]) {
        case 0x28:
        case 0x2A:
            lba = be32(c + 2);
            blocks = be16(c + 7);
            return true;
        case 0x88:
        case 0x8A:
            lba = uint64_t(be32(c + 2)) << 32 | be32(c + 6);
            blocks = be32(c + 10);
            return true;
        default: return false;
        }
    }

    // Carries out one command and returns its whole result. Commands that only describe the disk
    // are answered from constants; reads and writes fall through the switch to the copy at the
    // end.
    ScsiResult run(const ScsiTask& t)
    {
        ScsiResult r;
        const uint8_t* c = t.cdb;
        uint64_t lba;
        uint32_t blocks;
        // On an absent LUN only INQUIRY and REPORT LUNS are answered, since initiators use both to
        // find out what is there. Anything else gets ASC 0x25.
        if (t.lun != 0 && c[0] != 0x12 && c[0] != 0xA0) return scsiCheckCondition(kSenseIllegalRequest, 0x25, 0);
        switch (c[0]) {
        case 0x00: return r;  // TEST UNIT READY
        case 0x12: {          // INQUIRY, standard data only
            if (c[1] & 1) return scsiCheckCondition(kSenseIllegalRequest, 0x24, 0);
            r.dataIn.assign(36, 0);
            // 0x7F tells the initiator that no device is at this LUN; the command itself succeeds.
            r.dataIn[0] = t.lun == 0 ? 0x00 : 0x7F;
            r.dataIn[2] = 0x06;
            r.dataIn[3] = 0x02;
            // The additional length counts what follows byte 4: 36 - 5 = 31.
            r.dataIn[4] = 31;
            std::memcpy(&r.dataIn[8], "OVU     RAMDISK         0001", 28);
            // Never more than the allocation length in the CDB: one of 5 cuts the 36 bytes to 5.
            r.dataIn.resize(std::min<size_t>(36, be16(c + 3)));
            return r;
        }
        case 0x25:  // READ CAPACITY (10)
            r.dataIn.assign(8, 0);
            // The last block address is reported, not the count: 4095 for 4096 blocks.
            putBe32(&r.dataIn[0], kBlocks - 1);
            putBe32(&r.dataIn[4], kBlock);
            return r;
        case 0x9E:  // READ CAPACITY (16)
            r.dataIn.assign(32, 0);
            // The LBA has 8 bytes here; the upper four stay zero from the assign and the low four
            // start at byte 4.
            putBe32(&r.dataIn[4], kBlocks - 1);
            putBe32(&r.dataIn[8], kBlock);
            r.dataIn.resize(std::min<size_t>(32, be32(c + 10)));
            return r;
        case 0xA0:  // REPORT LUNS: LUN 0
            r.dataIn.assign(16, 0);
            // The list length, 8 bytes, covers one entry; the entry stays zero and so names LUN 0.
            putBe32(&r.dataIn[0], 8);
            return r;
        default: break;
        }
        if (!range(t, lba, blocks) || lba + blocks > kBlocks) return scsiCheckCondition(kSenseIllegalRequest, 0x20, 0);
        // Locked only from here on, as the answers above use no shared state.
        std::lock_guard<std::mutex> g(m);
        uint8_t* p = disk.data() + lba * kBlock;
        if (t.write) {
            std::memcpy(p, t.dataOut.data(), size_t(blocks) * kBlock);
            // Reports what was used, which may be less than what came. A write of one block that
            // brought 1024 bytes uses 512, and the session turns the rest into a residual.
            r.dataOutUsed = blocks * kBlock;
        } else {
            r.dataIn.assign(p, p + size_t(blocks) * kBlock);
        }
        return r;
    }
};

// ---------------------------------------------------------------------------
// The test's initiator: PDUs over one socket.

struct Pdu {
    // After Client::receive the data is without its padding.
    Bhs bhs;
    std::vector<uint8_t> data;
};

// A PDU as it goes on the wire: header, data, padding.
std::vector<uint8_t> wire(const Bhs& bhs, const std::vector<uint8_t>& data)
{
    // The buffer starts out zeroed, so the padding needs no step of its own: 5 bytes of data take
    // 8 after the header.
    std::vector<uint8_t> out(kBhsBytes + paddedLength(uint32_t(data.size())), 0);
    std::memcpy(out.data(), bhs.b, kBhsBytes);
    // An empty vector may give a null pointer, which memcpy must not get.
    if (!data.empty()) std::memcpy(out.data() + kBhsBytes, data.data(), data.size());
    return out;
}

// One object is one connection, and destroying it closes the socket, which is how tests drop a
// session without a logout. send and receive do not look after sequence numbers or tags: the
// functions that build PDUs draw them from cmdSn and itt, so PDUs have to go out in the order they
// were built.
class Client {
public:
    explicit Client(uint16_t port, const char* bindAddress = nullptr)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (bindAddress) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, bindAddress, &local.sin_addr);
            // A failed bind leaves connected false, and the caller decides whether that is a
            // failure or a reason to skip.
            if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { ::close(fd); }

    bool send(Bhs bhs, const std::vector<uint8_t>& data = {})
    {
        // The header is a copy, so the length set here does not reach the caller's.
        bhs.setDataLength(static_cast<uint32_t>(data.size()));
        return sendRaw(wire(bhs, data));
    }
    // Sends the bytes as they are, with whatever length the header claims. Tests that want header
    // and data to disagree use this in place of send.
    bool sendRaw(const std::vector<uint8_t>& bytes)
    {
        // MSG_NOSIGNAL turns a write to a connection the target has closed into an error return;
        // otherwise SIGPIPE would end the test program. A partial send counts as a failure.
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }

    // The next PDU, or false at end of stream or after timeoutMs of silence.
    bool receive(Pdu& p, int timeoutMs = 5000)
    {
        if (!readExact(p.bhs.b, kBhsBytes, timeoutMs)) return false;
        // The padding has to be read as well, or the next header would start in the middle of it.
        // It is cut off afterwards: for 5 bytes of data 8 are read and 5 kept.
        p.data.assign(paddedLength(p.bhs.dataLength()), 0);
        if (!p.data.empty() && !readExact(p.data.data(), p.data.size(), timeoutMs)) return false;
        p.data.resize(p.bhs.dataLength());
        return true;
    }
    // Whether the target closed the connection (nothing more arrives, end of stream).
    bool closedByTarget(int timeoutMs = 5000)
    {
        uint8_t b[4096];
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // Answers still on their way are read and thrown away, so a last response before the close
        // does not count against it. The poll wakes every 100 ms to look at the deadline.
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(fd, b, sizeof b, 0);
            // A reset gives -1 and an orderly close 0; either means that the target has let go.
            if (n <= 0) return true;
        }
        return false;
    }

    // cmdSn is the number of the next command that is not immediate; immediate PDUs carry it
    // without using it up. Tags start at 0x100, apart from the small fixed ones some tests set by
    // hand.
    uint32_t cmdSn = 1, itt = 0x100;
    int fd = -1;
    bool connected = false;

private:
    bool readExact(uint8_t* p, size_t n, int timeoutMs)
    {
        while (n > 0) {
            pollfd q{fd, POLLIN, 0};
            // The timeout is for each wait, not for the whole PDU: a target that keeps sending
            // small pieces can take longer.
            if (::poll(&q, 1, timeoutMs) <= 0) return false;
            const ssize_t got = ::recv(fd, p, n, 0);
            if (got <= 0) return false;
            p += got;
            n -= size_t(got);
        }
        return true;
    }
};

std::vector<uint8_t> text(const TextPairs& pairs)
{
    std::vector<uint8_t> out;
    for (const auto& [k, v] : pairs) appendText(out, k, v);
    return out;
}

// A map makes lookups simple: asking with [] for a key the target did not answer gives an empty
// string, which then fails the comparison.
std::map<std::string, std::string> answers(const std::vector<uint8_t>& data)
{
    TextPairs pairs;
    EXPECT_TRUE(parseText(data.data(), data.size(), pairs));
    return {pairs.begin(), pairs.end()};
}

// Each connection its own ISID unless a test asks for the same one again.
uint16_t nextIsid = 1;

// Builds a login request for the step from stage csg to nsg. Login is always immediate, so cmdSn
// is carried but not used up, and the steps of one login pass the same ISID, tag and CmdSN.
Bhs loginPdu(uint8_t csg, uint8_t nsg, bool transit, uint32_t itt, uint32_t cmdSn, uint16_t isid = 0)
{
    Bhs b;
    b.b[0] = kOpLogin | kFlagImmediate;
    // The current stage sits in bits 2 and 3 and the next one in bits 0 and 1, with the transit
    // flag above them.
    b.b[1] = static_cast<uint8_t>((transit ? kLoginTransit : 0) | csg << 2 | nsg);
    b.b[8] = 0x80;  // ISID: random qualifier
    // 0 asks for a fresh ISID. A repeated one from the same initiator would replace the earlier
    // session, so tests pass their own value only for that or for a login in several steps.
    putBe16(b.b + 12, isid ? isid : nextIsid++);
    b.setTaskTag(itt);
    b.setWord(24, cmdSn);
    return b;
}

const std::string kInitiator = "iqn.2026-01.org.ovu.test:initiator";

// The order matters to callers: tests replace the initiator name as the first element and the
// authentication method as the last.
TextPairs normalLogin()
{
    return {{"InitiatorName", kInitiator}, {"TargetName", kDefaultTargetName}, {"SessionType", "Normal"},
            {"AuthMethod", "None"}};
}

// A login straight from security to full-feature phase, with the operational
// keys in the same request; the login answer's pairs returned.
bool login(Client& c, TextPairs keys, std::map<std::string, std::string>* answered = nullptr, Pdu* reply = nullptr,
           uint16_t isid = 0)
{
    Pdu r;
    // The tag moves on but cmdSn does not, so the first command after the login carries the same
    // CmdSN as the login did.
    if (!c.send(loginPdu(kStageSecurity, kStageFullFeature, true, c.itt++, c.cmdSn, isid), text(keys)) ||
        !c.receive(r))
        return false;
    // Filled in before the verdict, so a caller can look at the answer to a refused login as well.
    if (answered) *answered = answers(r.data);
    if (reply) *reply = r;
    // Success takes status class 0 and the transit flag too. Without the flag the target accepted
    // the request but has not moved to full-feature phase.
    return r.bhs.opcode() == kOpLoginResponse && r.bhs.b[36] == 0 && (r.bhs.flags() & kLoginTransit);
}

// Draws the next task tag and CmdSN from the client, so a header should be built only when it is
// to be sent: one left unsent would leave a gap in the CmdSNs.
Bhs scsiCommand(Client& c, uint8_t flags, uint32_t edtl, std::initializer_list<uint8_t> cdb, uint16_t lun = 0)
{
    Bhs b;
    b.b[0] = kOpScsiCommand;
    b.b[1] = static_cast<uint8_t>(kFlagFinal | flags);
    // The CDB goes in at byte 32 further down, where 16 bytes of the header belong to it; the
    // unused ones stay zero.
    encodeLun(b.b + 8, lun);
    b.setTaskTag(c.itt++);
    b.setWord(20, edtl);
    b.setWord(24, c.cmdSn++);
    size_t i = 32;
    for (uint8_t x : cdb) b.b[i++] = x;
    return b;
}

// A 10-byte read or write CDB: the opcode, the LBA from byte 2 and the block count from byte 7,
// the same places RamDisk::range reads.
std::vector<uint8_t> rw10(uint8_t op, uint32_t lba, uint16_t blocks)
{
    std::vector<uint8_t> c(10, 0);
    c[0] = op;
    putBe32(&c[2], lba);
    putBe16(&c[7], blocks);
    return c;
}

// As scsiCommand, for a CDB made at run time. It must fit the header's 16 bytes, since the copy
// does not check.
Bhs commandOf(Client& c, uint8_t flags, uint32_t edtl, const std::vector<uint8_t>& cdb)
{
    Bhs b = scsiCommand(c, flags, edtl, {});
    std::memcpy(b.b + 32, cdb.data(), cdb.size());
    return b;
}

Bhs nopOut(Client& c)
{
    Bhs b;
    b.b[0] = kOpNopOut | kFlagImmediate;
    b.b[1] = kFlagFinal;
    b.setTaskTag(c.itt++);
    // The reserved transfer tag marks a ping of the initiator's own, not an answer to one from the
    // target.
    b.setWord(20, kReservedTag);
    b.setWord(24, c.cmdSn);
    return b;
}

// Sends a ping and waits for its answer (skipping nothing): whether the session answers.
bool pingAnswered(Client& c)
{
    const Bhs ping = nopOut(c);
    if (!c.send(ping, {'h', 'i'})) return false;
    Pdu r;
    // Being strict pays off: an answer to some earlier task arriving first fails the ping, so it
    // also shows that nothing unexpected was sent. The two data bytes have to come back.
    return c.receive(r) && r.bhs.opcode() == kOpNopIn && r.bhs.taskTag() == ping.taskTag() && r.data.size() == 2 &&
           r.data[0] == 'h';
}

// Sends [offset, offset + length) of data as Data-Out PDUs of at most pduBytes
// for the transfer tag, the last one final.
bool sendData(Client& c, uint32_t itt, uint32_t ttt, const std::vector<uint8_t>& data, uint32_t offset,
              uint32_t length, size_t pduBytes)
{
    // DataSN starts at 0 in each call because it counts within one burst. A length of 0 sends
    // nothing at all.
    uint32_t dataSn = 0;
    for (uint32_t done = 0; done < length;) {
        // 8192 bytes in PDUs of 1000 make eight full ones and a last one of 192, which carries the
        // final flag.
        const uint32_t n = std::min<uint32_t>(uint32_t(pduBytes), length - done);
        Bhs d;
        d.b[0] = kOpDataOut;
        d.b[1] = done + n == length ? kFlagFinal : 0;
        d.setTaskTag(itt);
        d.setWord(20, ttt);
        d.setWord(36, dataSn++);
        // The offset counts from the start of the whole transfer, not of the burst.
        d.setWord(40, offset + done);
        if (!c.send(d, std::vector<uint8_t>(data.begin() + offset + done, data.begin() + offset + done + n)))
            return false;
        done += n;
    }
    return true;
}

// Writes data with R2T and Data-Out (each burst the target asks for as its R2T
// comes, PDUs of at most pduBytes): immediate data first, then unsolicited
// Data-Out; the SCSI status returned, -1 on a fault.
int writeBlocks(Client& c, uint32_t lba, const std::vector<uint8_t>& data, size_t immediate, size_t pduBytes = 8192,
                size_t unsolicited = 0)
{
    Bhs cmd = commandOf(c, kFlagWrite, uint32_t(data.size()), rw10(0x2A, lba, uint16_t(data.size() / kBlock)));
    // A command without the final flag says that unsolicited Data-Out follows.
    if (unsolicited) cmd.b[1] &= uint8_t(~kFlagFinal);
    if (!c.send(cmd, std::vector<uint8_t>(data.begin(), data.begin() + long(immediate)))) return -1;
    // Unsolicited data has no R2T to refer to and so goes out with the reserved transfer tag,
    // right behind the immediate data.
    if (unsolicited && !sendData(c, cmd.taskTag(), kReservedTag, data, uint32_t(immediate), uint32_t(unsolicited), pduBytes))
        return -1;
    // Each R2T names its transfer tag (word 20), offset (word 40) and length (word 44), and is
    // served before the next PDU is read. When several are open at once the others wait in the
    // socket.
    for (;;) {
        Pdu r;
        if (!c.receive(r)) return -1;
        if (r.bhs.opcode() == kOpScsiResponse) return r.bhs.b[3];
        if (r.bhs.opcode() != kOpR2T) return -1;
        if (!sendData(c, cmd.taskTag(), r.bhs.word(20), data, r.bhs.word(40), r.bhs.word(44), pduBytes)) return -1;
    }
}

// Reads blocks; the data and the status (-1 on a fault) come back.
int readBlocks(Client& c, uint32_t lba, uint16_t blocks, std::vector<uint8_t>& out)
{
    out.clear();
    const uint32_t edtl = uint32_t(blocks) * kBlock;
    if (!c.send(commandOf(c, kFlagRead, edtl, rw10(0x28, lba, blocks)))) return -1;
    for (;;) {
        Pdu r;
        if (!c.receive(r)) return -1;
        if (r.bhs.opcode() == kOpDataIn) {
            // The offset has to equal what has arrived so far, so a gap, a repeat or a swapped PDU
            // ends the read with -1.
            if (r.bhs.word(40) != out.size()) return -1;
            out.insert(out.end(), r.data.begin(), r.data.end());
            // A good read may end with the status in its last Data-In and no response PDU. A
            // refused one comes with a response instead, so both ends are taken.
            if (r.bhs.flags() & kDataInStatus) return r.bhs.b[3];
        } else if (r.bhs.opcode() == kOpScsiResponse) {
            return r.bhs.b[3];
        } else {
            return -1;
        }
    }
}

// Argument 0 enables the transport and 1 disables it. A failed assertion in here leaves only this
// function; the caller goes on.
void setTransport(bool enabled) { ASSERT_EQ(ovuSyscall(OVU_SYSCALL_RTP_STATE, enabled ? 0 : 1, 0), OK); }

// A listener on a port of the system's choosing.
void startPortal(uint16_t& port)
{
    // Port 0 lets the system choose, so that parallel runs do not collide, and listenerPort then
    // tells which it was. The port goes out by reference because ASSERT needs a void function.
    ListenerOptions o;
    o.port = 0;
    ASSERT_TRUE(startListener(o));
    port = listenerPort();
    ASSERT_NE(port, 0);
}

// Runs the portal on a RamDisk of its own for each test. The handler, the transport and LUN 0 are
// in place before the listener starts, so the first connection already finds them.
class IscsiPortal : public ::testing::Test {
protected:
    void SetUp() override
    {
        previous = scsiTaskHandler();
        setScsiTaskHandler(&disk);
        setTransport(true);
        ASSERT_EQ(ovuSyscall(OVU_SYSCALL_SET_MAX_LUN, 0), OK);
        ASSERT_NO_FATAL_FAILURE(startPortal(port));
    }
    void TearDown() override
    {
        {
            // Held tasks are answered before the listener stops, so that no task is left open. The
            // inner block ends the lock first: sessions ending in stopListener call sessionEnded,
            // which takes the same mutex.
            std::lock_guard<std::mutex> g(disk.m);
            disk.holdTasks = false;
            for (auto& [t, done] : disk.held) done(ScsiResult());
            disk.held.clear();
        }
        // The listener has to stop while the RAM disk is still the handler; afterwards the old
        // handler goes back, as the disk is destroyed with the fixture.
        stopListener();
        setScsiTaskHandler(previous);  // the driver's own SCSI layer, where one is linked
        setTransport(false);
    }
    bool waitFor(const std::function<bool()>& ready)
    {
        // ready runs with disk.m held: it may read the disk's fields but must not lock the mutex
        // again. It should depend on something cv is signalled for.
        std::unique_lock<std::mutex> lk(disk.m);
        return disk.cv.wait_for(lk, std::chrono::seconds(10), ready);
    }

    RamDisk disk;
    ScsiTaskHandler* previous = nullptr;
    uint16_t port = 0;
};

TEST_F(IscsiPortal, LoginNegotiatesTheOperationalKeys)
{
    struct Case {
        const char* key;
        const char* offered;
        std::string answered;
    };
    // What follows an underscore only tells cases with the same key apart. The answers show three
    // rules: the smaller number wins (16776192 offered, 1048576 answered), a digest falls back to
    // None, and an unknown key gets NotUnderstood.
    const Case cases[] = {
        {"HeaderDigest", "CRC32C,None", "None"},
        {"DataDigest", "None", "None"},
        {"MaxBurstLength", "16776192", "1048576"},
        {"MaxBurstLength_small", "4096", "4096"},
        {"FirstBurstLength", "65536", "65536"},
        {"ImmediateData", "Yes", "Yes"},
        {"ImmediateData_no", "No", "No"},
        {"InitialR2T", "No", "No"},
        {"InitialR2T_yes", "Yes", "Yes"},
        {"MaxOutstandingR2T", "4", "4"},
        {"MaxOutstandingR2T_many", "64", std::to_string(kOurMaxOutstandingR2T)},
        {"MaxConnections", "4", "1"},
        {"ErrorRecoveryLevel", "2", "0"},
        {"DataPDUInOrder", "Yes", "Yes"},
        {"X-com.example.unknown", "1", "NotUnderstood"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        std::string key = c.key;
        // Without an underscore find gives npos and the whole key is kept.
        key = key.substr(0, key.find('_'));
        Client client(port);
        ASSERT_TRUE(client.connected);
        TextPairs keys = normalLogin();
        keys.emplace_back("MaxRecvDataSegmentLength", "65536");
        keys.emplace_back(key, c.offered);
        std::map<std::string, std::string> got;
        Pdu reply;
        ASSERT_TRUE(login(client, keys, &got, &reply));
        EXPECT_EQ(got[key], c.answered);
        // This key is not negotiated: each side declares its own limit, so the 65536 offered does
        // not change the answer.
        EXPECT_EQ(got["MaxRecvDataSegmentLength"], std::to_string(kOurMaxRecvDataSegment));
        EXPECT_EQ(got["TargetPortalGroupTag"], "1");
        // Bytes 14 and 15 hold the TSIH that the target assigns. It must not be 0, which an
        // initiator sends to ask for a new session.
        EXPECT_NE(be16(reply.bhs.b + 14), 0) << "a session without its TSIH";
        EXPECT_TRUE(pingAnswered(client));
    }
}

TEST_F(IscsiPortal, RefusedLoginsEndTheirConnection)
{
    struct Case {
        const char* name;
        TextPairs keys;
        uint8_t detail;
        bool tsih = false;
    };
    // The status class is 2, a fault of the initiator's, in each case; the detail says which
    // fault.
    const Case cases[] = {
        {"unknown target", {{"InitiatorName", kInitiator}, {"TargetName", "iqn.2026-01.org.ovu:other"}}, 3},
        {"no initiator name", {{"TargetName", kDefaultTargetName}}, 7},
        {"no target name in a normal session", {{"InitiatorName", kInitiator}}, 7},
        {"authentication only by CHAP", {{"InitiatorName", kInitiator}, {"TargetName", kDefaultTargetName}, {"AuthMethod", "CHAP"}}, 1},
        {"a connection added to a session", normalLogin(), 0x0A, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port);
        Bhs b = loginPdu(kStageSecurity, kStageFullFeature, true, 1, 1);
        // A nonzero TSIH asks to join an existing session. With one connection per session that is
        // refused even though the keys are in order.
        if (c.tsih) putBe16(b.b + 14, 7);
        ASSERT_TRUE(client.send(b, text(c.keys)));
        Pdu r;
        ASSERT_TRUE(client.receive(r));
        EXPECT_EQ(r.bhs.opcode(), kOpLoginResponse);
        EXPECT_EQ(r.bhs.b[36], 2);
        EXPECT_EQ(r.bhs.b[37], c.detail);
        EXPECT_TRUE(client.closedByTarget());
    }
    std::lock_guard<std::mutex> g(disk.m);
    // A refused login must not reach the SCSI layer as a session.
    EXPECT_EQ(disk.started, 0);
}

TEST_F(IscsiPortal, LoginInTwoStepsAndOverContinuedPdus)
{
    Client c(port);
    // Security stage, continued over two PDUs, then the operational stage.
    std::vector<uint8_t> all = text(normalLogin());
    // The cut falls inside the first key, after "InitiatorN", so neither part is well-formed text
    // and the target has to join them before parsing.
    const std::vector<uint8_t> first(all.begin(), all.begin() + 10), rest(all.begin() + 10, all.end());
    Bhs b = loginPdu(kStageSecurity, kStageOperational, false, 1, 1, 0x4242);
    // The continue flag goes without transit: no stage can change while the text is incomplete.
    b.b[1] |= kLoginContinue;
    ASSERT_TRUE(c.send(b, first));
    Pdu r;
    ASSERT_TRUE(c.receive(r));
    EXPECT_EQ(r.bhs.b[36], 0);
    // An empty answer with status 0 asks for the rest. Parsing the first part by itself would have
    // brought a refusal.
    EXPECT_TRUE(r.data.empty());
    ASSERT_TRUE(c.send(loginPdu(kStageSecurity, kStageOperational, true, 1, 1, 0x4242), rest));
    ASSERT_TRUE(c.receive(r));
    ASSERT_EQ(r.bhs.b[36], 0);
    // The two low flag bits name the stage the target agrees to enter next.
    EXPECT_EQ(r.bhs.flags() & 3, kStageOperational);
    ASSERT_TRUE(c.send(loginPdu(kStageOperational, kStageFullFeature, true, 1, 1, 0x4242),
                       text({{"HeaderDigest", "None"}, {"MaxRecvDataSegmentLength", "8192"}})));
    ASSERT_TRUE(c.receive(r));
    ASSERT_EQ(r.bhs.b[36], 0);
    EXPECT_EQ(answers(r.data)["HeaderDigest"], "None");
    EXPECT_TRUE(pingAnswered(c));
}

TEST_F(IscsiPortal, DiscoveryListsTheOneTarget)
{
    Client c(port);
    // A discovery session needs no TargetName, since finding it is the point; the same omission is
    // refused for a normal session.
    ASSERT_TRUE(login(c, {{"InitiatorName", kInitiator}, {"SessionType", "Discovery"}}));
    Bhs t;
    t.b[0] = kOpText | kFlagImmediate;
    t.b[1] = kFlagFinal;
    t.setTaskTag(9);
    t.setWord(20, kReservedTag);
    t.setWord(24, c.cmdSn);
    ASSERT_TRUE(c.send(t, text({{"SendTargets", "All"}})));
    Pdu r;
    ASSERT_TRUE(c.receive(r));
    ASSERT_EQ(r.bhs.opcode(), kOpTextResponse);
    auto got = answers(r.data);
    EXPECT_EQ(got["TargetName"], kDefaultTargetName);
    // The ",1" is the portal group tag, the same number a normal login answers.
    EXPECT_EQ(got["TargetAddress"], "127.0.0.1:" + std::to_string(port) + ",1");
    // No SCSI in a discovery session, and none of its sessions counts.
    ASSERT_TRUE(c.send(scsiCommand(c, kFlagRead, 36, {0x12, 0, 0, 0, 36, 0})));
    // The target drops the whole connection here; it does not merely refuse the command.
    EXPECT_TRUE(c.closedByTarget());
    std::lock_guard<std::mutex> g(disk.m);
    EXPECT_EQ(disk.started, 0);
}

TEST_F(IscsiPortal, WritesComeWholeAndReadBack)
{
    Client c(port);
    ASSERT_TRUE(login(c, normalLogin()));
    struct Case {
        const char* name;
        uint32_t lba;
        uint32_t blocks;
        size_t immediate;
        size_t pdu;
    };
    // The cases vary where the data travels. The third sends 4096 of its 32768 bytes with the
    // command and the rest in PDUs of 1000, so PDU ends do not fall on block ends.
    const Case cases[] = {
        {"one block, immediate", 0, 1, 512, 8192},
        {"eight blocks, all solicited", 8, 8, 0, 8192},
        {"part immediate, rest in small PDUs", 100, 64, 4096, 1000},
        {"two bursts", 1000, 3000, 8192, 8192},
    };
    // A fixed seed gives the same data on every run, and as each case draws on, a block left from
    // another case would not match.
    std::mt19937 rng(7);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<uint8_t> data(size_t(k.blocks) * kBlock);
        for (auto& b : data) b = uint8_t(rng());
        ASSERT_EQ(writeBlocks(c, k.lba, data, k.immediate, k.pdu), kScsiGood);
        std::vector<uint8_t> back;
        ASSERT_EQ(readBlocks(c, k.lba, uint16_t(k.blocks), back), kScsiGood);
        EXPECT_EQ(back, data);
    }
}

TEST_F(IscsiPortal, RefusedCommandsAskForNoData)
{
    Client c(port);
    ASSERT_TRUE(login(c, normalLogin()));
    // Past the disk's end: refused before any R2T.
    ASSERT_TRUE(c.send(commandOf(c, kFlagWrite, 8 * kBlock, rw10(0x2A, kBlocks - 4, 8))));
    Pdu r;
    ASSERT_TRUE(c.receive(r));
    // The first PDU back is the response and not an R2T: 4092 + 8 is past 4096, and RamDisk::check
    // said so before any data was asked for.
    ASSERT_EQ(r.bhs.opcode(), kOpScsiResponse);
    EXPECT_EQ(r.bhs.b[3], kScsiCheckCondition);
    // The sense data follows a length field of 2 bytes, hence the 2 + in the indices: the key is
    // in sense byte 2 and the ASC in byte 12.
    ASSERT_GE(r.data.size(), 2u + 14u);
    EXPECT_EQ(r.data[2 + 2] & 0xF, kSenseIllegalRequest);
    EXPECT_EQ(r.data[2 + 12], 0x21);
    // A short read answers with an underflow residual.
    ASSERT_TRUE(c.send(scsiCommand(c, kFlagRead, 100, {0x12, 0, 0, 0, 36, 0})));
    ASSERT_TRUE(c.receive(r));
    ASSERT_EQ(r.bhs.opcode(), kOpDataIn);
    EXPECT_EQ(r.data.size(), 36u);
    EXPECT_TRUE(r.bhs.flags() & kDataInStatus);
    EXPECT_TRUE(r.bhs.flags() & kResidualUnderflow);
    // 100 bytes were expected and 36 came: 100 - 36 = 64.
    EXPECT_EQ(r.bhs.word(44), 64u);
    // A write that brings more than its blocks: the rest is an underflow residual.
    ASSERT_TRUE(c.send(commandOf(c, kFlagWrite, 2 * kBlock, rw10(0x2A, 0, 1)), std::vector<uint8_t>(2 * kBlock)));
    ASSERT_TRUE(c.receive(r));
    ASSERT_EQ(r.bhs.opcode(), kOpScsiResponse);
    EXPECT_EQ(r.bhs.b[3], kScsiGood);
    EXPECT_TRUE(r.bhs.flags() & kResidualUnderflow);
    // 1024 bytes were expected and sent, but the CDB covers one block: 1024 - 512 = 512 are left
    // over.
    EXPECT_EQ(r.bhs.word(44), kBlock);
    EXPECT_TRUE(pingAnswered(c));
}

TEST_F(IscsiPortal, AbortedTasksAreNotAnswered)
{
    Client c(port);
    ASSERT_TRUE(login(c, normalLogin()));
    {
        // Has to be set before the command goes out, or the disk might answer it at once.
        std::lock_guard<std::mutex> g(disk.m);
        disk.holdTasks = true;
    }
    const Bhs held = commandOf(c, kFlagRead, kBlock, rw10(0x28, 0, 1));
    ASSERT_TRUE(c.send(held));
    // The abort below must meet a task that the SCSI layer really has, so the test waits until it
    // is in held.
    ASSERT_TRUE(waitFor([&] { return disk.held.size() == 1; }));

    struct Case {
        const char* name;
        uint8_t function;
        uint32_t refTag;
        uint16_t lun;
        uint8_t response;
    };
    // Only the first and the fourth concern something that exists. Response 1 says there is no
    // such task, and function 6 is answered as not supported.
    const Case cases[] = {
        {"abort of the held task", kTmfAbortTask, held.taskTag(), 0, kTmfComplete},
        {"abort of a task never sent", kTmfAbortTask, 0xABCD, 0, 1},
        {"reset of a LUN never declared", kTmfLogicalUnitReset, 0, 9, kTmfNoLun},
        {"reset of LUN 0", kTmfLogicalUnitReset, 0, 0, kTmfComplete},
        {"target warm reset", 6, 0, 0, kTmfNotSupported},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Bhs t;
        t.b[0] = kOpTaskManagement | kFlagImmediate;
        t.b[1] = kFlagFinal | k.function;
        encodeLun(t.b + 8, k.lun);
        t.setTaskTag(c.itt++);
        t.setWord(20, k.refTag);
        t.setWord(24, c.cmdSn);
        // The abort is recognised by its task tag, so this number ahead of the sequence must not
        // keep the held task from being found.
        t.setWord(32, c.cmdSn + 5);  // a RefCmdSN not yet reached
        ASSERT_TRUE(c.send(t));
        Pdu r;
        ASSERT_TRUE(c.receive(r));
        ASSERT_EQ(r.bhs.opcode(), kOpTaskManagementResponse);
        EXPECT_EQ(r.bhs.b[2], k.response);
    }
    std::vector<std::pair<std::shared_ptr<ScsiTask>, ScsiDone>> late;
    {
        std::lock_guard<std::mutex> g(disk.m);
        // Only the held task's tag and LUN 0 reached the SCSI layer: the session answered the
        // other requests itself.
        EXPECT_EQ(disk.aborted, std::vector<uint32_t>{held.taskTag()});
        EXPECT_EQ(disk.resets, std::vector<uint16_t>{0});
        disk.holdTasks = false;
        // Taken out under the lock but answered outside it, because run locks the same mutex.
        late.swap(disk.held);
    }
    // The SCSI layer answers the aborted task late: nothing reaches the initiator.
    for (auto& [t, done] : late) done(disk.run(*t));
    // The late answer would have been sent ahead of the ping's, so a NOP-In as the next PDU proves
    // that it was dropped.
    const Bhs ping = nopOut(c);
    ASSERT_TRUE(c.send(ping));
    Pdu r;
    ASSERT_TRUE(c.receive(r));
    EXPECT_EQ(r.bhs.opcode(), kOpNopIn) << "the aborted task was answered";
}

// Keys of a session that lets write data come unasked and asks for the rest
// in bursts of burst bytes, several at once.
TextPairs writeKeys(const char* initialR2T, uint32_t burst, uint32_t firstBurst, uint32_t outstanding)
{
    // The new keys go in behind the login's own; with them a session leaves the defaults that
    // normalLogin relies on.
    TextPairs keys = normalLogin();
    keys.emplace_back("InitialR2T", initialR2T);
    keys.emplace_back("ImmediateData", "Yes");
    keys.emplace_back("MaxBurstLength", std::to_string(burst));
    keys.emplace_back("FirstBurstLength", std::to_string(firstBurst));
    keys.emplace_back("MaxOutstandingR2T", std::to_string(outstanding));
    return keys;
}

TEST_F(IscsiPortal, UnsolicitedDataAndSeveralBurstsMakeOneWrite)
{
    struct Case {
        const char* name;
        const char* initialR2T;
        uint32_t burst, firstBurst, outstanding;
        uint32_t blocks;
        size_t immediate, unsolicited, pdu;
    };
    // In the first case 4096 immediate and 4096 unsolicited bytes fill the first burst of 8192;
    // the other 24576 of its 32768 bytes take three R2Ts. The fourth has 131072 bytes in 32 bursts
    // of 4096, with up to 8 open. The last keeps InitialR2T, so only its 1024 immediate bytes come
    // unasked.
    const Case cases[] = {
        {"immediate, unsolicited, then R2Ts", "No", 8192, 8192, 4, 64, 4096, 4096, 1024},
        {"all of it unsolicited", "No", 8192, 65536, 4, 16, 0, 8192, 1000},
        {"unsolicited ending short of the first burst", "No", 8192, 65536, 2, 64, 0, 4096, 4096},
        {"many bursts, several open", "No", 4096, 4096, 8, 256, 0, 0, 4096},
        {"one R2T at a time", "Yes", 4096, 65536, 1, 32, 1024, 0, 4096},
    };
    std::mt19937 rng(11);
    uint32_t lba = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Client c(port);
        std::map<std::string, std::string> got;
        ASSERT_TRUE(login(c, writeKeys(k.initialR2T, k.burst, k.firstBurst, k.outstanding), &got));
        // If the target answered otherwise, the data sent below would break the negotiated rules
        // and the test would check something else.
        ASSERT_EQ(got["InitialR2T"], k.initialR2T);
        std::vector<uint8_t> data(size_t(k.blocks) * kBlock);
        for (auto& b : data) b = uint8_t(rng());
        ASSERT_EQ(writeBlocks(c, lba, data, k.immediate, k.pdu, k.unsolicited), kScsiGood);
        std::vector<uint8_t> back;
        ASSERT_EQ(readBlocks(c, lba, uint16_t(k.blocks), back), kScsiGood);
        EXPECT_EQ(back, data);
        // Each case writes to blocks of its own, so reading back cannot find data from an earlier
        // one.
        lba += k.blocks;
    }
}

// The R2Ts a session negotiated are open at once; their data is matched by
// transfer tag and offset, whatever order the bursts come in.
TEST_F(IscsiPortal, OpenR2TsTakeTheirBurstsInAnyOrder)
{
    Client c(port);
    ASSERT_TRUE(login(c, writeKeys("No", 4096, 4096, 4)));
    // 32768 bytes in bursts of 4096 make eight R2Ts, which come as two rounds of four.
    std::vector<uint8_t> data(64 * kBlock);
    std::mt19937 rng(5);
    for (auto& b : data) b = uint8_t(rng());
    const Bhs cmd = commandOf(c, kFlagWrite, uint32_t(data.size()), rw10(0x2A, 200, 64));
    ASSERT_TRUE(c.send(cmd));
    // asked adds up the R2T lengths and so gives the offset the next one has to name; nextR2tSn
    // runs on through the whole command.
    uint32_t asked = 0, nextR2tSn = 0;
    std::set<uint32_t> ttts;
    while (asked < data.size()) {
        std::vector<Pdu> open(4);
        for (Pdu& r : open) {
            // All four have to arrive before any data is sent, which they do only if the target
            // really holds them open together.
            ASSERT_TRUE(c.receive(r));
            ASSERT_EQ(r.bhs.opcode(), kOpR2T);
            EXPECT_EQ(r.bhs.word(36), nextR2tSn++);
            EXPECT_EQ(r.bhs.word(40), asked);
            EXPECT_EQ(r.bhs.word(44), 4096u);
            EXPECT_TRUE(ttts.insert(r.bhs.word(20)).second) << "a transfer tag given twice";
            asked += r.bhs.word(44);
        }
        // Served last to first, so data that was placed in order of arrival would end up at the
        // wrong offsets. Each burst of 4096 goes out as 1536, 1536 and 1024.
        for (auto r = open.rbegin(); r != open.rend(); ++r)
            ASSERT_TRUE(sendData(c, cmd.taskTag(), r->bhs.word(20), data, r->bhs.word(40), r->bhs.word(44), 1536));
    }
    Pdu r;
    ASSERT_TRUE(c.receive(r));
    ASSERT_EQ(r.bhs.opcode(), kOpScsiResponse);
    EXPECT_EQ(r.bhs.b[3], kScsiGood);
    std::vector<uint8_t> back;
    ASSERT_EQ(readBlocks(c, 200, 64, back), kScsiGood);
    EXPECT_EQ(back, data);
}

// Data-Out that no task asked for is rejected; data outside what its task
// asked for ends that task with CHECK CONDITION, its data never written, and
// the rest of its data is dropped as it comes. The connection goes on.
TEST_F(IscsiPortal, DataOutsideWhatWasAskedEndsOnlyItsTask)
{
    struct Case {
        const char* name;
        bool unsolicited;  // the data comes unasked, within a first burst of two blocks
        uint32_t offset, bytes;
        bool final;
        uint8_t ascq;  // of ABORTED COMMAND, 0x4B; 0xFF: a Reject instead
    };
    // With bursts of four blocks and a first burst of two, the eight blocks take two R2Ts. Five
    // blocks are one more than a burst; one final block is three short; three unsolicited blocks
    // are one past the first burst.
    const Case cases[] = {
        {"data for a tag no R2T gave", false, 0, kBlock, true, 0xFF},
        {"more than its burst", false, 0, 5 * kBlock, true, 0x02},
        {"an offset its burst is not at", false, kBlock, kBlock, false, 0x05},
        {"a burst ended before its end", false, 0, kBlock, true, 0x00},
        {"unsolicited data past the first burst", true, 0, 3 * kBlock, false, 0x02},
        {"unsolicited data at a later offset", true, kBlock, kBlock, true, 0x05},
    };
    const std::vector<uint8_t> data(8 * kBlock, 0xA5);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Client c(port);
        ASSERT_TRUE(login(c, writeKeys("No", 4 * kBlock, 2 * kBlock, 2)));
        const bool stray = k.ascq == 0xFF;
        // The stray case ends with its data written and so gets an LBA of its own. The others
        // share blocks that must still be zero at the end.
        const uint32_t lba = stray ? 400 : 300;
        Bhs cmd = commandOf(c, kFlagWrite, uint32_t(data.size()), rw10(0x2A, lba, 8));
        if (k.unsolicited) cmd.b[1] &= uint8_t(~kFlagFinal);
        ASSERT_TRUE(c.send(cmd));
        uint32_t ttt = kReservedTag, ttts[2] = {kReservedTag, kReservedTag};
        if (!k.unsolicited) {
            // Both R2Ts are read before the bad data goes out, so the next PDU to arrive is the
            // target's verdict.
            for (uint32_t& t : ttts) {
                Pdu r;
                ASSERT_TRUE(c.receive(r));
                ASSERT_EQ(r.bhs.opcode(), kOpR2T);
                t = r.bhs.word(20);
            }
            // A number above both tags, so it belongs to no open R2T.
            ttt = stray ? std::max(ttts[0], ttts[1]) + 100 : ttts[0];
        }
        Bhs d;
        d.b[0] = kOpDataOut;
        d.b[1] = k.final ? kFlagFinal : 0;
        d.setTaskTag(cmd.taskTag());
        d.setWord(20, ttt);
        d.setWord(40, k.offset);
        ASSERT_TRUE(c.send(d, std::vector<uint8_t>(data.begin(), data.begin() + k.bytes)));
        Pdu r;
        ASSERT_TRUE(c.receive(r));
        if (stray) {
            ASSERT_EQ(r.bhs.opcode(), kOpReject);
            // A reject concerns the PDU and not the task, which still has both its bursts open.
            EXPECT_EQ(r.bhs.b[2], kRejectInvalidField);
            // The task itself still takes its data.
            ASSERT_TRUE(sendData(c, cmd.taskTag(), ttts[1], data, 4 * kBlock, 4 * kBlock, 8192));
            // The second burst went first and this one completes the write; the response comes
            // only after both.
            ASSERT_TRUE(sendData(c, cmd.taskTag(), ttts[0], data, 0, 4 * kBlock, 8192));
            ASSERT_TRUE(c.receive(r));
            ASSERT_EQ(r.bhs.opcode(), kOpScsiResponse);
            EXPECT_EQ(r.bhs.b[3], kScsiGood);
            EXPECT_TRUE(pingAnswered(c));
            continue;
        }
        // The response comes although the second burst is still outstanding: the task ends at the
        // first fault.
        ASSERT_EQ(r.bhs.opcode(), kOpScsiResponse);
        EXPECT_EQ(r.bhs.taskTag(), cmd.taskTag());
        EXPECT_EQ(r.bhs.b[3], kScsiCheckCondition);
        ASSERT_GE(r.data.size(), 2u + 14u);
        EXPECT_EQ(r.data[2 + 2] & 0xF, kSenseAbortedCommand);
        EXPECT_EQ(r.data[2 + 12], 0x4B);
        EXPECT_EQ(r.data[2 + 13], k.ascq);
        // The rest of the task's data, as an initiator that had not yet seen the answer sends it: dropped.
        if (!k.unsolicited) {
            ASSERT_TRUE(sendData(c, cmd.taskTag(), ttts[1], data, 4 * kBlock, 4 * kBlock, 8192));
        } else if (!k.final) {
            d.b[1] = kFlagFinal;
            // The next DataSN and offset in sequence, so this PDU is in order in itself and is
            // dropped only because its task has ended.
            d.setWord(36, 1);
            d.setWord(40, k.offset + k.bytes);
            ASSERT_TRUE(c.send(d, std::vector<uint8_t>(kBlock)));
        }
        // The first PDU after the late data has to be the ping's answer: the dropped data earned
        // neither a reject nor a second response.
        EXPECT_TRUE(pingAnswered(c)) << "the connection did not go on";
        std::vector<uint8_t> back;
        ASSERT_EQ(readBlocks(c, lba, 8, back), kScsiGood);
        // The disk starts out zeroed for each test and no refused case may write, so zeros are
        // what must be read.
        EXPECT_EQ(back, std::vector<uint8_t>(data.size(), 0)) << "refused data was written";
    }
}

// Logs in, starts a write of two blocks and returns the header of a Data-Out
// for the R2T that comes (offset 0, DataSN 0, not final).
bool solicitedDataOut(Client& c, Bhs& d)
{
    // A failure at any step returns false. The caller then sends nothing more, and the check for
    // the close reports it.
    if (!login(c, normalLogin())) return false;
    const Bhs cmd = commandOf(c, kFlagWrite, 2 * kBlock, rw10(0x2A, 0, 2));
    Pdu r2t;
    if (!c.send(cmd) || !c.receive(r2t) || r2t.bhs.opcode() != kOpR2T) return false;
    // Starts from an empty header, so the DataSN, the offset and the final flag are zero even if
    // the caller's was in use.
    d = Bhs();
    d.b[0] = kOpDataOut;
    d.setTaskTag(cmd.taskTag());
    d.setWord(20, r2t.bhs.word(20));
    return true;
}

TEST_F(IscsiPortal, ProtocolFaultsCloseOnlyTheirConnection)
{
    // Stays logged in through all the cases; its ping after each one shows that the fault stayed
    // with its own connection.
    Client good(port);
    ASSERT_TRUE(login(good, normalLogin()));
    struct Case {
        const char* name;
        std::function<void(Client&)> fault;
    };
    const std::vector<Case> cases = {
        {"a SCSI command before login", [](Client& c) { c.send(scsiCommand(c, 0, 0, {0})); }},
        {"data segment above the negotiated length",
         [](Client& c) {
             login(c, normalLogin());
             Bhs b = nopOut(c);
             // Only the header goes out, announcing more than the limit. The target has to refuse
             // on the length alone, without waiting for the data.
             b.setDataLength(kOurMaxRecvDataSegment + 4);
             std::vector<uint8_t> raw(b.b, b.b + kBhsBytes);
             // Client::send would replace the false length by the real one, so the bytes go out
             // raw.
             c.sendRaw(raw);
         }},
        {"unsolicited data not negotiated",
         [](Client& c) {
             login(c, normalLogin());
             // normalLogin does not mention InitialR2T, whose default is Yes, so a command without
             // the final flag breaks what was agreed.
             Bhs cmd = commandOf(c, kFlagWrite, 2 * kBlock, rw10(0x2A, 0, 2));
             cmd.b[1] &= uint8_t(~kFlagFinal);
             c.send(cmd);
         }},
        {"data out of its sequence",
         [](Client& c) {
             Bhs d;
             if (!solicitedDataOut(c, d)) return;
             // This first block is in order. The fault is the jump from DataSN 0 to 2 in the
             // second PDU, whose offset is right.
             c.send(d, std::vector<uint8_t>(kBlock));
             d.b[1] = kFlagFinal;
             d.setWord(36, 2);  // 1 expected
             d.setWord(40, kBlock);
             c.send(d, std::vector<uint8_t>(kBlock));
         }},
        {"immediate data above the expected length",
         [](Client& c) {
             login(c, normalLogin());
             // The command announces 512 bytes and brings 1024. In the residual test the announced
             // length covered the data, and the same surplus over the CDB was accepted.
             c.send(commandOf(c, kFlagWrite, kBlock, rw10(0x2A, 0, 1)), std::vector<uint8_t>(2 * kBlock));
         }},
        {"an additional header on a NOP",
         [](Client& c) {
             login(c, normalLogin());
             Bhs b = nopOut(c);
             // Byte 4 counts additional header in words of four bytes, so the four bytes put
             // behind the header make the length honest; only the NOP may not have one.
             b.b[4] = 1;
             std::vector<uint8_t> raw(b.b, b.b + kBhsBytes);
             raw.insert(raw.end(), {0, 1, 1, 0});
             c.sendRaw(raw);
         }},
        {"an opcode of the target's",
         [](Client& c) {
             login(c, normalLogin());
             Bhs b = nopOut(c);
             b.b[0] = kOpNopIn;
             c.send(b);
         }},
        {"a malformed text request",
         [](Client& c) {
             login(c, normalLogin());
             Bhs t;
             t.b[0] = kOpText | kFlagImmediate;
             t.b[1] = kFlagFinal;
             t.setTaskTag(5);
             t.setWord(20, kReservedTag);
             // Neither an equals sign nor a closing NUL.
             c.send(t, {'S', 'e', 'n', 'd'});
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Taken afresh for each case, so the count has to rise by exactly one for each fault.
        const uint32_t faults = listenerStats().closedByFault;
        Client bad(port);
        k.fault(bad);
        EXPECT_TRUE(bad.closedByTarget());
        EXPECT_TRUE(pingAnswered(good)) << "another connection went down";
        // The count follows the close a moment later, on the connection's own thread.
        for (int i = 0; i < 500 && listenerStats().closedByFault != faults + 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(listenerStats().closedByFault, faults + 1);
    }
}

// Valid PDUs, mutated at random: whatever the target makes of them, it closes
// at most their own connection and stays up for the others.
TEST_F(IscsiPortal, MutatedPdusCloseOnlyTheirConnection)
{
    unsigned seed = static_cast<unsigned>(std::random_device{}());
    // Base 0 takes the seed in decimal or in hex with 0x.
    if (const char* s = getenv("OVU_ISCSI_FUZZ_SEED")) seed = static_cast<unsigned>(std::strtoul(s, nullptr, 0));
    printf("iSCSI mutation seed %u (OVU_ISCSI_FUZZ_SEED replays it)\n", seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);

    Client good(port);
    ASSERT_TRUE(login(good, normalLogin()));
    const std::vector<uint8_t> block(kBlock, 0x5A);
    for (int round = 0; round < 150; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Client c(port);
        // About a quarter of the rounds damage the login itself; the others log in properly first,
        // so that the damage reaches the full-feature code.
        const bool atLogin = rng() % 4 == 0;
        if (!atLogin) {
            ASSERT_TRUE(login(c, normalLogin()));
        }
        Bhs b;
        std::vector<uint8_t> data;
        // 1 + rng() % 5 gives 1 to 5, and 5 falls to the default, the task management request.
        switch (atLogin ? 0 : 1 + rng() % 5) {
        case 0:
            b = loginPdu(kStageSecurity, kStageFullFeature, true, 1, 1);
            data = text(normalLogin());
            break;
        case 1: b = commandOf(c, kFlagWrite, kBlock, rw10(0x2A, 0, 1)), data = block; break;
        case 2: b = commandOf(c, kFlagRead, kBlock, rw10(0x28, 0, 1)); break;
        case 3: b = nopOut(c), data = {'x', 'y', 'z'}; break;
        case 4:
            b.b[0] = kOpText | kFlagImmediate;
            b.b[1] = kFlagFinal;
            b.setTaskTag(3);
            b.setWord(20, kReservedTag);
            data = text({{"SendTargets", "All"}});
            break;
        default:
            b.b[0] = kOpTaskManagement | kFlagImmediate;
            b.b[1] = kFlagFinal | kTmfAbortTask;
            b.setTaskTag(4);
            b.setWord(20, 1);
            break;
        }
        // Has to be set before wire, which copies the header as it is.
        b.setDataLength(uint32_t(data.size()));
        std::vector<uint8_t> raw = wire(b, data);
        // Flip bytes, now and then the length fields on purpose, and sometimes cut the PDU short.
        const int flips = 1 + int(rng() % 4);
        // A byte may be hit twice or get the value it had, so now and then a PDU goes out
        // unchanged.
        for (int i = 0; i < flips; ++i) raw[rng() % raw.size()] = uint8_t(rng());
        // Bytes 4 to 7 hold the additional header length and the data segment length, which decide
        // how much the target reads next.
        if (rng() % 5 == 0) raw[4 + rng() % 4] = uint8_t(rng());
        // The cut may leave anything from nothing to all but the last byte; the target then waits
        // for the rest until the client goes away.
        if (rng() % 6 == 0) raw.resize(rng() % raw.size());
        c.sendRaw(raw);
        // Whatever came back, the connection ends when we drop it; the others go on.
        Pdu r;
        // A short look only, with the result ignored: a mutated PDU may bring an answer, a close
        // or silence, and all are in order.
        c.receive(r, 50);
    }
    EXPECT_TRUE(pingAnswered(good));
    // Beyond the old session, a new login, a write and a read have to work, which shows that
    // accepting connections and the tasks survived.
    Client fresh(port);
    ASSERT_TRUE(login(fresh, normalLogin()));
    std::vector<uint8_t> back;
    ASSERT_EQ(writeBlocks(fresh, 5, block, 0), kScsiGood);
    ASSERT_EQ(readBlocks(fresh, 5, 1, back), kScsiGood);
    EXPECT_EQ(back, block);
}

TEST_F(IscsiPortal, OnlyAnEnabledTransportLetsConnectionsIn)
{
    Client during(port);
    ASSERT_TRUE(login(during, normalLogin()));
    // The session has to be known to the SCSI layer before the transport goes off, or its end
    // might not be seen there.
    ASSERT_TRUE(waitFor([&] { return disk.started == 1; }));
    // Turning the transport off takes the live session down with it.
    setTransport(false);
    EXPECT_TRUE(during.closedByTarget());
    ASSERT_TRUE(waitFor([&] { return disk.ended == 1; }));

    Client refused(port);
    // The TCP connection still succeeds, as the port stays open; the refusal shows only in the
    // missing login answer.
    ASSERT_TRUE(refused.connected);
    // The result is ignored because the target may have closed the connection before the login
    // went out.
    refused.send(loginPdu(kStageSecurity, kStageFullFeature, true, 1, 1), text(normalLogin()));
    Pdu r;
    EXPECT_FALSE(refused.receive(r, 2000)) << "a login was answered while the transport was off";
    EXPECT_GE(listenerStats().refusedDisabled, 1u);

    setTransport(true);
    Client after(port);
    ASSERT_TRUE(login(after, normalLogin()));
    EXPECT_TRUE(pingAnswered(after));
}

TEST_F(IscsiPortal, EverySessionEndsOnceWhateverEndsIt)
{
    {
        Client c(port);
        ASSERT_TRUE(login(c, normalLogin()));
        Bhs lo;
        // Logout is immediate, so it carries cmdSn without using it up.
        lo.b[0] = kOpLogout | kFlagImmediate;
        lo.b[1] = kFlagFinal;  // close the session
        lo.setTaskTag(c.itt++);
        lo.setWord(24, c.cmdSn);
        ASSERT_TRUE(c.send(lo));
        Pdu r;
        ASSERT_TRUE(c.receive(r));
        EXPECT_EQ(r.bhs.opcode(), kOpLogoutResponse);
        EXPECT_EQ(r.bhs.b[2], 0);
        EXPECT_TRUE(c.closedByTarget());
    }
    // The end is reported from another thread, after the close the client sees, so the test waits
    // for the count.
    ASSERT_TRUE(waitFor([&] { return disk.ended == 1; }));
    {
        Client c(port);
        ASSERT_TRUE(login(c, normalLogin()));
    }  // dropped by the initiator
    ASSERT_TRUE(waitFor([&] { return disk.ended == 2; }));
    // The same initiator and ISID again: the older session is reinstated.
    Client first(port);
    ASSERT_TRUE(login(first, normalLogin(), nullptr, nullptr, 0x7777));
    Client second(port);
    ASSERT_TRUE(login(second, normalLogin(), nullptr, nullptr, 0x7777));
    // The second login takes the place of the first session, which must not outlive it and does
    // end as the third one.
    EXPECT_TRUE(first.closedByTarget());
    EXPECT_TRUE(pingAnswered(second));
    ASSERT_TRUE(waitFor([&] { return disk.ended == 3; }));
    std::lock_guard<std::mutex> g(disk.m);
    // Four logins: one logged out, one dropped, one replaced and one still open, hence three ends.
    EXPECT_EQ(disk.started, 4);
    // Each value is the starts less the ends of one session, so 2 or more would mean a start was
    // reported twice.
    for (const auto& [s, open] : disk.sessions) {
        EXPECT_LE(open, 1) << "session " << s << " started twice";
    }
}

// Connections that never log in cannot keep the portal full: each newcomer
// takes the place of the oldest of them. Sessions that logged in are never
// closed for a newcomer: with the portal full of them, a newcomer is closed.
TEST_F(IscsiPortal, SilentConnectionsGiveWayLoggedInSessionsDoNot)
{
    std::vector<std::unique_ptr<Client>> silent;
    for (size_t i = 0; i < kMaxPortalConnections; ++i) {
        silent.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(silent.back()->connected);
    }
    // connect returns once the kernel has completed the handshake, before the listener accepts.
    // All have to be accepted before the portal counts as full.
    for (int i = 0; i < 1000 && listenerStats().accepted < kMaxPortalConnections; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(listenerStats().accepted, kMaxPortalConnections);

    // Logged-in sessions come one by one, each in the place of the oldest silent one.
    std::vector<std::unique_ptr<Client>> sessions;
    for (size_t i = 0; i < kMaxPortalConnections; ++i) {
        SCOPED_TRACE(i);
        sessions.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(login(*sessions.back(), normalLogin()));
        // Checked one by one in the order they connected, so it is the oldest that goes each time,
        // and a logged-in session never does.
        ASSERT_TRUE(silent[i]->closedByTarget()) << "the oldest silent connection made room";
    }
    // Each login displaced exactly one silent connection and none was turned away; from here on
    // the portal is full of sessions.
    EXPECT_EQ(listenerStats().displaced, kMaxPortalConnections);
    EXPECT_EQ(listenerStats().refusedBusy, 0u);
    for (const auto& s : sessions) EXPECT_TRUE(pingAnswered(*s));

    Client over(port);
    EXPECT_TRUE(over.closedByTarget());
    EXPECT_EQ(listenerStats().refusedBusy, 1u);
    EXPECT_TRUE(pingAnswered(*sessions.front())) << "the newcomer closed no session";

    // One session given up is one place to be had again.
    sessions.pop_back();
    // The place is free only when the target has noticed the close, so connecting at once could
    // still be refused.
    for (int i = 0; i < 500 && listenerStats().open >= kMaxPortalConnections; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Client next(port);
    ASSERT_TRUE(login(next, normalLogin()));
    EXPECT_TRUE(pingAnswered(next));
}

// A peer that is not on loopback: a client bound to one of this machine's
// other addresses connecting to 127.0.0.1.
TEST_F(IscsiPortal, NonLoopbackPeerIsClosedBeforeLogin)
{
    std::string local;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i && local.empty(); i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
            const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            // Loopback addresses prove nothing here. The first other IPv4 address is taken and
            // ends the loop, since local is then no longer empty.
            if (loopbackPeer(a->sin_addr.s_addr)) continue;
            char buf[INET_ADDRSTRLEN];
            local = inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
        }
        freeifaddrs(list);
    }
    // A machine with loopback alone cannot run this test, so it is skipped and not failed.
    if (local.empty()) GTEST_SKIP() << "this machine has no address besides loopback";
    Client c(port, local.c_str());
    if (!c.connected) GTEST_SKIP() << "no connection from " << local << " to 127.0.0.1";
    sockaddr_in me{};
    socklen_t len = sizeof me;
    ASSERT_EQ(getsockname(c.fd, reinterpret_cast<sockaddr*>(&me), &len), 0);
    // Makes sure that the connection really carries the foreign source address; otherwise the
    // refusal below would have another cause.
    ASSERT_FALSE(loopbackPeer(me.sin_addr.s_addr));
    c.send(loginPdu(kStageSecurity, kStageFullFeature, true, 1, 1), text(normalLogin()));
    Pdu r;
    EXPECT_FALSE(c.receive(r, 2000)) << "a login from " << local << " was answered";
    EXPECT_TRUE(c.closedByTarget());
    EXPECT_EQ(listenerStats().refusedPeer, 1u);
    // The peer is turned away before it counts as accepted, so it cannot take a place in the
    // portal either.
    EXPECT_EQ(listenerStats().accepted, 0u);
}

// Real initiators log in, discover and run commands against the RAM disk.
// A shell command's output with its error output; "(exit N)" added when it fails.
std::string run(const std::string& cmd)
{
    std::string out;
    // Error output is folded in so that a failed expectation, which prints the text, also shows
    // what the tool complained about.
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    const int rc = pclose(p);
    if (rc != 0) out += "\n(exit " + std::to_string(rc) + ")";
    return out;
}

TEST_F(IscsiPortal, RealInitiatorsLogInAndDiscover)
{
    // Both tools have to be found by the shell, or the test is skipped. The timeouts in the
    // commands keep a stuck login from holding up the run.
    if (system("command -v iscsi-ls >/dev/null 2>&1 && command -v iscsi-inq >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "libiscsi's tools are not installed";
    const std::string portal = "iscsi://127.0.0.1:" + std::to_string(port);
    const std::string name = "-i " + kInitiator + " ";
    const std::string ls = run("timeout 20 iscsi-ls " + name + "-s " + portal);
    EXPECT_NE(ls.find(kDefaultTargetName), std::string::npos) << ls;
    EXPECT_NE(ls.find("Lun:0"), std::string::npos) << ls;
    const std::string inq = run("timeout 20 iscsi-inq " + name + portal + "/" + kDefaultTargetName + "/0");
    // The product name comes from RamDisk's INQUIRY data, so finding it shows that a command went
    // through and not only the login.
    EXPECT_NE(inq.find("RAMDISK"), std::string::npos) << inq;
}

// The driver's own SCSI layer behind the portal, the process's end a stand-in
// that can hold a read.
class IscsiPortalOnTheDriver : public testsupport::SimRootTest {
protected:
    void SetUp() override
    {
        SimRootTest::SetUp();
        previous = scsiTaskHandler();
        setScsiTaskHandler(&simScsiTarget());
        setTransport(true);
        // LUN 0 gets a last LBA of 0xFFFF, that is 65536 blocks or 32 MiB, and the media is made
        // accessible before the portal opens.
        ASSERT_EQ(ovuSyscall(OVU_SYSCALL_SET_MAX_LUN, 0), OK);
        ASSERT_EQ(ovuSyscall(OVU_SYSCALL_SET_MAX_LBA, 0, 0, 0xFFFF), OK);
        ASSERT_EQ(ovuSyscall(OVU_SYSCALL_RTP_STATE, 3, 0), OK);
        ASSERT_NO_FATAL_FAILURE(startPortal(port));
    }
    void TearDown() override
    {
        // The order mirrors SetUp: the listener goes first, so that no connection is left to use
        // the handler, and the base fixture last.
        stopListener();
        setScsiTaskHandler(previous);
        setTransport(false);
        SimRootTest::TearDown();
    }

    ScsiTaskHandler* previous = nullptr;
    uint16_t port = 0;
};

// While one read is with the process the connection goes on: a NOP-Out is
// answered and a second read comes back with its data, then the first.
TEST_F(IscsiPortalOnTheDriver, AReadWithTheProcessHoldsUpNeitherPingsNorOtherReads)
{
    testsupport::FakeProcess process;
    Client c(port);
    ASSERT_TRUE(login(c, normalLogin()));
    // Set before the read goes out, so the process cannot answer it first.
    process.holdLba = 8;
    const Bhs held = commandOf(c, kFlagRead, 2 * kBlock, rw10(0x28, 8, 2));
    ASSERT_TRUE(c.send(held));
    // Until the process has taken the read, a ping would show nothing about a read in progress.
    for (int i = 0; i < 6000 && process.readsTaken() < 1; ++i) taskDelay(1);
    ASSERT_EQ(process.readsTaken(), 1u);

    EXPECT_TRUE(pingAnswered(c)) << "a NOP-Out while a read waits";
    std::vector<uint8_t> data;
    ASSERT_EQ(readBlocks(c, 16, 1, data), 0);
    ASSERT_EQ(data.size(), size_t(kBlock));
    // readBlocks does not look at task tags, so it is the pattern for LBA 16 that shows this was
    // the second read's data and not the held one's.
    for (uint32_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i], testsupport::patternByte(16, i)) << i;

    // No read uses this LBA, so the held one is let go. Its Data-In must come now, carrying its
    // own tag.
    process.holdLba = ~0ull;
    data.clear();
    for (;;) {
        Pdu r;
        ASSERT_TRUE(c.receive(r));
        ASSERT_EQ(r.bhs.opcode(), kOpDataIn);
        ASSERT_EQ(r.bhs.taskTag(), held.taskTag());
        data.insert(data.end(), r.data.begin(), r.data.end());
        if (r.bhs.flags() & kDataInStatus) {
            EXPECT_EQ(r.bhs.b[3], 0);
            break;
        }
    }
    ASSERT_EQ(data.size(), size_t(2 * kBlock));
    for (uint32_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i], testsupport::patternByte(8, i)) << i;
}

// A write's data is received straight into a journal buffer taken when its
// command comes; one whose task ends before its data is all in gives it back.
TEST_F(IscsiPortalOnTheDriver, WriteDataGoesStraightIntoAJournalBuffer)
{
    testsupport::FakeProcess process;
    auto freedAll = [] {
        // Buffers are given back on other threads some time after the client sees its answer, so
        // the two counts are polled until they agree.
        for (int i = 0; i < 6000; ++i) {
            const SimHostLinkState s = simHostLinkState();
            if (s.buffersFreed == s.buffersAllocated) return true;
            taskDelay(1);
        }
        return false;
    };
    const uint32_t lba = 40, blocks = 64;
    std::vector<uint8_t> data(blocks * kBlock);
    for (uint32_t i = 0; i < data.size(); ++i) data[i] = testsupport::patternByte(lba, i);
    struct Case {
        const char* name;
        // Given the command and its first R2T: whatever makes its task end.
        std::function<void(Client&, const Bhs& cmd, Pdu r2t)> end;
    };
    const std::vector<Case> cases = {
        {"written whole",
         [&](Client& c, const Bhs& cmd, Pdu r) {
             // Starts with the R2T the loop below already received and goes on until something
             // else comes, which has to be the response.
             while (r.bhs.opcode() == kOpR2T) {
                 ASSERT_TRUE(sendData(c, cmd.taskTag(), r.bhs.word(20), data, r.bhs.word(40), r.bhs.word(44), 8192));
                 ASSERT_TRUE(c.receive(r));
             }
             ASSERT_EQ(r.bhs.opcode(), kOpScsiResponse);
             EXPECT_EQ(r.bhs.b[3], kScsiGood);
             EXPECT_EQ(process.lastWriteBlocks(), blocks);
             EXPECT_EQ(process.badWrites(), 0u);
         }},
        {"aborted",
         [](Client& c, const Bhs& cmd, const Pdu&) {
             Bhs t;
             t.b[0] = kOpTaskManagement | kFlagImmediate;
             t.b[1] = kFlagFinal | kTmfAbortTask;
             t.setTaskTag(c.itt++);
             // Aborts the write while its R2Ts are open; the buffer then has to come back without
             // the data ever arriving.
             t.setWord(20, cmd.taskTag());
             t.setWord(24, c.cmdSn);
             t.setWord(32, cmd.word(24));
             c.send(t);
         }},
        {"refused data",
         [&](Client& c, const Bhs& cmd, const Pdu& r) {
             // The first R2T asks from offset 0 and this data claims to start one block later, so
             // the task ends with its buffer only reserved.
             sendData(c, cmd.taskTag(), r.bhs.word(20), data, kBlock, kBlock, 8192);
         }},
        {"its session gone", [](Client& c, const Bhs&, const Pdu&) { ::shutdown(c.fd, SHUT_RDWR); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Client c(port);
        ASSERT_TRUE(login(c, writeKeys("No", 8192, 8192, 4)));
        // The counters run on through the cases, so each one compares with its own starting point.
        const uint32_t before = simHostLinkState().buffersAllocated;
        const Bhs cmd = commandOf(c, kFlagWrite, uint32_t(data.size()), rw10(0x2A, lba, blocks));
        ASSERT_TRUE(c.send(cmd));
        Pdu r;
        ASSERT_TRUE(c.receive(r));
        ASSERT_EQ(r.bhs.opcode(), kOpR2T);
        // The first R2T has come and no data has been sent yet, so the buffer was taken for the
        // command itself.
        EXPECT_EQ(simHostLinkState().buffersAllocated, before + 1) << "no buffer before the data came";
        k.end(c, cmd, r);
        // A copy into a second buffer would have raised the count by two.
        EXPECT_EQ(simHostLinkState().buffersAllocated, before + 1) << "the data was staged again";
        EXPECT_TRUE(freedAll()) << "a buffer kept";
    }
    // Neither an abort nor a lost session may lead to the same buffer being freed twice.
    EXPECT_EQ(simHostLinkState().freesRefused, 0u);
}

// ---------------------------------------------------------------------------
// CHAP and the LUNs a session may see

TEST(IscsiChap, Md5MatchesTheReferenceDigests)
{
    struct Case {
        std::string in;
        const char* hex;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},  // the length spills into a second block
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        const std::vector<uint8_t> d = md5(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size());
        // 32 digits and the closing NUL. Each call writes two digits and a NUL, which the next one
        // overwrites.
        char hex[33] = {};
        for (size_t i = 0; i < d.size(); ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
        EXPECT_STREQ(hex, c.hex);
    }
}

std::string hexOf(const std::vector<uint8_t>& bytes)
{
    std::string out = "0x";
    char b[3];
    for (uint8_t x : bytes) {
        std::snprintf(b, sizeof b, "%02x", x);
        out += b;
    }
    return out;
}

// Skips the leading 0x and reads two digits at a time. An odd last digit is dropped, and an empty
// string gives no bytes, which chapLogin counts on when it has no challenge.
std::vector<uint8_t> bytesOfHex(const std::string& hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 2; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// How a CHAP login goes wrong, or not at all.
enum class ChapFlaw { None, WrongSecret, NoAlgorithm5, MutualAsked, SkipsTheAlgorithm, SecondAuthMethod };

// 0xFF in the status fields means that no login answer was read, as no expected status has that
// value.
struct LoginEnd {
    uint8_t statusClass = 0xFF;
    uint8_t detail = 0xFF;
    bool challengeHeldTheStage = false;  // the answers before the response kept the security stage
};

// Security stage with CHAP (the initiator asking to move on at each step),
// then the operational stage to full-feature phase.
LoginEnd chapLogin(Client& c, const std::string& initiator, const std::string& secret, ChapFlaw flaw = ChapFlaw::None)
{
    LoginEnd end;
    // One ISID for all the steps, because together they make one login.
    const uint16_t isid = nextIsid++;
    // Sends one login step and reads its answer. The tag and CmdSN are not moved on between steps,
    // and transit is always asked for, so it is up to the target to hold the stage.
    auto step = [&](uint8_t csg, uint8_t nsg, const TextPairs& keys, Pdu& r) {
        return c.send(loginPdu(csg, nsg, true, c.itt, c.cmdSn, isid), text(keys)) && c.receive(r) &&
               r.bhs.opcode() == kOpLoginResponse;
    };
    // Also records the answer's status in end, so that whichever step ends the login, end holds
    // the last answer seen.
    auto failed = [&](const Pdu& r) {
        end.statusClass = r.bhs.b[36];
        end.detail = r.bhs.b[37];
        return r.bhs.b[36] != 0;
    };
    Pdu r;
    if (!step(kStageSecurity, kStageOperational,
              {{"InitiatorName", initiator}, {"TargetName", kDefaultTargetName}, {"SessionType", "Normal"},
               {"AuthMethod", "CHAP,None"}},
              r) || failed(r))
        return end;
    // The first sign of a held stage: the request asked to move on, yet the answer has no transit
    // flag and has chosen CHAP.
    bool held = !(r.bhs.flags() & kLoginTransit) && answers(r.data)["AuthMethod"] == "CHAP";
    if (flaw == ChapFlaw::SecondAuthMethod && (!step(kStageSecurity, kStageOperational, {{"AuthMethod", "None"}}, r) || failed(r)))
        return end;
    std::map<std::string, std::string> got;
    if (flaw != ChapFlaw::SkipsTheAlgorithm) {
        // Algorithm 5 is MD5. The normal list puts an unknown 7 in front, so the target has to
        // pick from the list and not just read its first entry.
        if (!step(kStageSecurity, kStageOperational, {{"CHAP_A", flaw == ChapFlaw::NoAlgorithm5 ? "7" : "7,5"}}, r) ||
            failed(r))
            return end;
        held = held && !(r.bhs.flags() & kLoginTransit);
        got = answers(r.data);
        if (got["CHAP_A"] != "5") return end;
    }
    // When the algorithm step was skipped there is neither challenge nor identifier. The response
    // is then made over identifier 0 and no challenge, and the target has to refuse it.
    const std::vector<uint8_t> challenge = bytesOfHex(got["CHAP_C"]);
    const uint8_t id = uint8_t(std::stoul(got.count("CHAP_I") ? got["CHAP_I"] : "0"));
    const std::string proof = flaw == ChapFlaw::WrongSecret ? secret + "x" : secret;
    TextPairs response = {{"CHAP_N", "user"}, {"CHAP_R", hexOf(chapResponse(id, proof, challenge))}};
    if (flaw == ChapFlaw::MutualAsked) {
        // An identifier and a challenge from the initiator ask the target to prove itself in turn.
        response.push_back({"CHAP_I", "7"});
        response.push_back({"CHAP_C", "0x00112233445566778899aabbccddeeff"});
    }
    if (!step(kStageSecurity, kStageOperational, response, r) || failed(r)) return end;
    // Set only once the response has been accepted, so a true value covers all the answers before
    // it.
    end.challengeHeldTheStage = held;
    if (!(r.bhs.flags() & kLoginTransit)) return end;
    if (!step(kStageOperational, kStageFullFeature, {{"MaxRecvDataSegmentLength", "8192"}}, r)) return end;
    // Called for what it records: the status of the last step goes into end.
    failed(r);
    return end;
}

// The LUNs REPORT LUNS lists to the session.
std::set<int> reportedLuns(Client& c)
{
    std::set<int> luns;
    // Bytes 6 to 9 of the CDB are the allocation length, here 256. A fault returns the set {-1},
    // which matches no expected list.
    if (!c.send(commandOf(c, kFlagRead, 256, {0xA0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}))) return {-1};
    std::vector<uint8_t> data;
    for (;;) {
        Pdu r;
        if (!c.receive(r)) return {-1};
        if (r.bhs.opcode() == kOpDataIn) data.insert(data.end(), r.data.begin(), r.data.end());
        if (r.bhs.opcode() == kOpScsiResponse || (r.bhs.opcode() == kOpDataIn && (r.bhs.flags() & kDataInStatus)))
            break;
    }
    // A header of 8 bytes and then 8 for each LUN, with the number in the second byte: LUNs 0 and
    // 1 are read at 9 and 17.
    for (size_t at = 8; at + 8 <= data.size(); at += 8) luns.insert(data[at + 1]);
    return luns;
}

// TEST UNIT READY on a LUN: its status and sense key.
std::pair<int, int> unitReady(Client& c, uint16_t lun)
{
    if (!c.send(scsiCommand(c, 0, 0, {0x00, 0, 0, 0, 0, 0}, lun))) return {-1, -1};
    Pdu r;
    if (!c.receive(r) || r.bhs.opcode() != kOpScsiResponse) return {-1, -1};
    // The lengths are checked first because a good status brings no sense data; key and ASC are
    // then 0.
    const int key = r.data.size() >= 2 + 3 ? r.data[2 + 2] & 0x0F : 0;
    const int asc = r.data.size() >= 2 + 13 ? r.data[2 + 12] : 0;
    // Key and ASC share one number: an illegal request with ASC 0x25 gives 5 << 8 | 0x25 = 0x525.
    return {r.bhs.b[3], key << 8 | asc};
}

// Adds LUN 1 beside the base fixture's LUN 0. The access rules are set on LUN 1, so LUN 0 stays
// visible as a measure of what a session can see without them.
class IscsiAccessOnTheDriver : public IscsiPortalOnTheDriver {
protected:
    void SetUp() override
    {
        IscsiPortalOnTheDriver::SetUp();
        ASSERT_EQ(ovuSyscall(OVU_SYSCALL_SET_MAX_LUN, 1), OK);
        ASSERT_EQ(ovuSyscall(OVU_SYSCALL_SET_MAX_LBA, 1, 0, 0xFFFF), OK);
    }
    void TearDown() override
    {
        // Rules left standing would reach the next test, so they go before the portal is taken
        // down.
        clearLunAccess();
        IscsiPortalOnTheDriver::TearDown();
    }
    static std::string initiator(int n) { return kInitiator + "-" + std::to_string(n); }
};

TEST_F(IscsiAccessOnTheDriver, ALunWithASecretIsServedOnlyToSessionsThatProvedIt)
{
    testsupport::FakeProcess process;
    // The arguments are the LUN, its secret and the flags, where 1 keeps the LUN to a single
    // initiator.
    ASSERT_EQ(ovuSyscall(OVU_SYSCALL_SET_LUN_ACCESS, 1, "S3cretS3cret", 0), OK);
    EXPECT_NE(ovuSyscall(OVU_SYSCALL_SET_LUN_ACCESS, 16, "x", 0), OK) << "no LUN 16";
    EXPECT_NE(ovuSyscall(OVU_SYSCALL_SET_LUN_ACCESS, 2, "seventeen chars!!", 0), OK) << "a secret of 17";
    constexpr int kNotSupported = kSenseIllegalRequest << 8 | 0x25;
    {
        Client plain(port);
        ASSERT_TRUE(login(plain, normalLogin()));
        // A session without CHAP may still log in; it just does not see the protected LUN, and
        // addressing it directly answers as if there were none.
        EXPECT_EQ(reportedLuns(plain), (std::set<int>{0})) << "without CHAP";
        EXPECT_EQ(unitReady(plain, 1), std::make_pair(int(kScsiCheckCondition), kNotSupported));
    }
    struct Case {
        const char* name;
        ChapFlaw flaw;
        uint8_t statusClass;
        uint8_t detail;
    };
    // The flaws all give class 2, detail 1, so the answer does not tell the initiator which step
    // was wrong.
    const Case cases[] = {
        {"the right secret", ChapFlaw::None, 0, 0},
        {"a wrong secret", ChapFlaw::WrongSecret, 2, 1},
        {"no MD5 among the algorithms", ChapFlaw::NoAlgorithm5, 2, 1},
        {"the target asked to prove itself", ChapFlaw::MutualAsked, 2, 1},
        {"a response without the algorithm step", ChapFlaw::SkipsTheAlgorithm, 2, 1},
        {"None offered once CHAP was chosen", ChapFlaw::SecondAuthMethod, 2, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Client c(port);
        // The secret passed in is the right one throughout; chapLogin spoils the exchange
        // according to the flaw.
        const LoginEnd end = chapLogin(c, initiator(1), "S3cretS3cret", k.flaw);
        EXPECT_EQ(end.statusClass, k.statusClass);
        EXPECT_EQ(end.detail, k.detail);
        if (k.statusClass != 0) {
            EXPECT_TRUE(c.closedByTarget());
            continue;
        }
        EXPECT_TRUE(end.challengeHeldTheStage) << "the stage moved on before the response";
        EXPECT_EQ(reportedLuns(c), (std::set<int>{0, 1}));
        EXPECT_EQ(unitReady(c, 1).first, int(kScsiGood));
    }
    // Without a secret anywhere CHAP is not offered: the initiator's None is taken.
    clearLunAccess();
    Client open(port);
    std::map<std::string, std::string> got;
    TextPairs keys = normalLogin();
    // The last element is AuthMethod.
    keys.back().second = "CHAP,None";
    ASSERT_TRUE(login(open, keys, &got));
    EXPECT_EQ(got["AuthMethod"], "None");
    EXPECT_EQ(reportedLuns(open), (std::set<int>{0, 1}));
}

TEST_F(IscsiAccessOnTheDriver, ASingleInitiatorLunGoesToOneInitiatorNameAtATime)
{
    testsupport::FakeProcess process;
    ASSERT_EQ(ovuSyscall(OVU_SYSCALL_SET_LUN_ACCESS, 1, "", 1), OK);
    // The first element is InitiatorName, and it is the name that holds the LUN, not the session.
    auto keysOf = [](const std::string& name) {
        TextPairs k = normalLogin();
        k[0].second = name;
        return k;
    };
    auto first = std::make_unique<Client>(port);
    ASSERT_TRUE(login(*first, keysOf(initiator(1))));
    EXPECT_EQ(reportedLuns(*first), (std::set<int>{0, 1}));
    {
        // Closed again at the end of this block, so the holder's name is then left with its first
        // session.
        Client same(port);
        ASSERT_TRUE(login(same, keysOf(initiator(1))));
        EXPECT_EQ(reportedLuns(same), (std::set<int>{0, 1})) << "a second session of the holder";
    }
    Client other(port);
    ASSERT_TRUE(login(other, keysOf(initiator(2))));
    EXPECT_EQ(reportedLuns(other), (std::set<int>{0})) << "another initiator while it is held";
    EXPECT_EQ(unitReady(other, 1).first, int(kScsiCheckCondition));
    // The holder logs out: the LUN is free for the other initiator.
    Bhs logout;
    logout.b[0] = kOpLogout | kFlagImmediate;
    logout.b[1] = kFlagFinal;
    logout.setTaskTag(first->itt++);
    logout.setWord(24, first->cmdSn);
    ASSERT_TRUE(first->send(logout));
    Pdu r;
    ASSERT_TRUE(first->receive(r));
    EXPECT_TRUE(first->closedByTarget());
    first.reset();
    // Two of the three sessions have to be gone, the holder's first and its second; the hold lasts
    // until the SCSI layer has seen both end.
    for (int i = 0; i < 6000 && simScsiTargetCounters().sessions > 1; ++i) taskDelay(1);
    // The same session saw only LUN 0 before: what it may see is decided at each command and not
    // fixed at login. This report also makes it the new holder.
    EXPECT_EQ(reportedLuns(other), (std::set<int>{0, 1})) << "after the holder's logout";
    Client third(port);
    ASSERT_TRUE(login(third, keysOf(initiator(3))));
    EXPECT_EQ(reportedLuns(third), (std::set<int>{0})) << "now held by the second initiator";
}

TEST_F(IscsiAccessOnTheDriver, ANewSecretEndsTheHoldAndADeniedLunIsHiddenFromAll)
{
    testsupport::FakeProcess process;
    ASSERT_EQ(ovuSyscall(OVU_SYSCALL_SET_LUN_ACCESS, 1, "S3cretS3cret", 1), OK);
    Client holder(port);
    // The status alone is enough here: class 0 means that the secret was proved and full-feature
    // phase reached.
    ASSERT_EQ(chapLogin(holder, initiator(1), "S3cretS3cret").statusClass, 0);
    EXPECT_EQ(reportedLuns(holder), (std::set<int>{0, 1}));
    // The holder proved the old secret; the one who proves the new one may take the LUN.
    ASSERT_EQ(ovuSyscall(OVU_SYSCALL_SET_LUN_ACCESS, 1, "N3wS3cret", 1), OK);
    Client other(port);
    ASSERT_EQ(chapLogin(other, initiator(2), "N3wS3cret").statusClass, 0);
    EXPECT_EQ(reportedLuns(other), (std::set<int>{0, 1})) << "the old holder's claim went with the old secret";
    // The old holder's session lives on, but what it proved was the old secret, so LUN 1 is gone
    // from its list.
    EXPECT_EQ(reportedLuns(holder), (std::set<int>{0}));
    // Denied: no session sees it, whatever it proved, until its access is set again.
    ASSERT_EQ(ovuSyscall(OVU_SYSCALL_SET_LUN_ACCESS, 1, nullptr, OVU_LUN_ACCESS_DENY), OK);
    // This session proved the current secret and held the LUN, and still loses sight of it at
    // once.
    EXPECT_EQ(reportedLuns(other), (std::set<int>{0}));
    Client plain(port);
    ASSERT_TRUE(login(plain, normalLogin()));
    EXPECT_EQ(reportedLuns(plain), (std::set<int>{0}));
    ASSERT_EQ(ovuSyscall(OVU_SYSCALL_SET_LUN_ACCESS, 1, "", 0), OK);
    // The same session sees LUN 1 again without a new login.
    EXPECT_EQ(reportedLuns(plain), (std::set<int>{0, 1}));
}

TEST_F(IscsiPortal, RealInitiatorsProveTheSecretWithChap)
{
    if (system("command -v iscsi-ls >/dev/null 2>&1") != 0) GTEST_SKIP() << "libiscsi's tools are not installed";
    // The rule is set on LUN 0 by a direct call, since here the RAM disk and not the driver's SCSI
    // layer is behind the portal.
    ASSERT_TRUE(setLunAccess(0, "S3cretS3cret", false));
    const std::string at = "127.0.0.1:" + std::to_string(port) + "/" + kDefaultTargetName + "/0";
    const std::string name = "timeout 20 iscsi-inq -i " + kInitiator + " iscsi://";
    const std::string good = run(name + "user%S3cretS3cret@" + at);
    EXPECT_NE(good.find("RAMDISK"), std::string::npos) << good;
    const std::string wrong = run(name + "user%wrongsecret@" + at);
    // The RAM disk knows nothing of secrets, so its name would show up if the login had gone
    // through.
    EXPECT_EQ(wrong.find("RAMDISK"), std::string::npos) << wrong;
    EXPECT_NE(wrong.find("(exit"), std::string::npos) << wrong;
    // The IscsiPortal fixture does not clear access rules itself, so the test has to.
    clearLunAccess();
}

}  // namespace
