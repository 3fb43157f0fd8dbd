// The transfers of the management protocol that span requests: the firmware
// upload to "fl0" (its request order, the image replaced only when complete,
// the header checks), the diagnostics stream and its scrambler, the remote
// console in the lab, and the management console commands.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "MgmtRequest.h"
#include "buffers/MemoryPool.h"
#include "include/DiagScramble.h"
#include "mgmt/DebugClass.h"
#include "mgmt/HAMUploads.h"
#include "mgmt/HAManager.h"
#include "mgmtpages/MgmtTransfers.h"
#include "platform/FlashConfigData.h"
#include "sim/SimControl.h"
#include "support/ChildCheck.h"
#include "support/SimRoot.h"
#include "util/ConsoleCommand.h"
#include "util/EventManager.h"

namespace {

using Bytes = std::vector<uint8_t>;
using mgmttest::MgmtRequest;
using testsupport::childCheck;

HAManager& ham() { return *HAManager::GetInstance(); }

void putBe32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}

// An image file: total length, a header of headerLength bytes (its length
// word, 8 bytes, the version, the platform name), then data bytes.
Bytes imageFile(const std::string& platform, uint32_t dataBytes, uint32_t headerLength = 64, uint8_t fill = 0xA5)
{
    Bytes b(4 + headerLength + dataBytes, 0);
    putBe32(b, 0, headerLength + dataBytes);
    putBe32(b, 4, headerLength);
    putBe32(b, 16, 0x00020005);
    std::copy(platform.begin(), platform.end(), b.begin() + 20);
    for (uint32_t i = 0; i < dataBytes; ++i)
        b[4 + headerLength + i] = uint8_t(fill + i * 7);
    return b;
}

Bytes sysop(uint8_t id, uint8_t transaction, uint8_t flags, uint32_t length)
{
    return {0xEA, 0x10, 0, id, transaction, 0, flags, uint8_t(length >> 8), uint8_t(length), 0};
}

StatusCode send(const Bytes& cdb, const Bytes& params = {})
{
    MgmtRequest m(cdb, params);
    return ham().ProcessMgmtReq(m.r);
}

int status()
{
    MgmtRequest m(sysop(0x71, 0, 0, 1024));
    EXPECT_EQ(ham().ProcessMgmtReq(m.r), StatusCode::Success);
    const Bytes a = m.answer();
    return a.size() == 1 ? a[0] : -1;
}

std::string activeImage()
{
    std::ifstream in(testsupport::processRoot() + "/rfa/fl0", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void setActiveImage(const std::string& bytes)
{
    std::ofstream(testsupport::processRoot() + "/rfa/fl0", std::ios::binary | std::ios::trunc) << bytes;
}

class FirmwareUploadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        EventManager::GetInstance()->Initialize();
        ham().Initialize();
        ham().firmwareUpload.reset();
        ham().firmwareInstalled = false;
        IgnoreFirmwarePlatform = 0;
        setActiveImage("old image");
        simClearFlashRequests();
    }
    void TearDown() override
    {
        ham().firmwareUpload.reset();
        ham().firmwareInstalled = false;
        ham().rebootOnLinkDown = false;
        IgnoreFirmwarePlatform = 0;
    }
};

// The image in 32 KiB pieces: begin, header, data, complete, in that order;
// the active image changes only with the last piece; the status reads 1 once.
TEST_F(FirmwareUploadTest, AnImageInPiecesReplacesTheActiveOneOnlyWhenComplete)
{
    const Bytes image = imageFile("Vorlix", 100000);
    std::vector<mgmtops::Command> pieces;
    std::string why;
    ASSERT_TRUE(mgmtxfer::firmwarePieces(image, 9, mgmtxfer::PieceBytes, pieces, why)) << why;
    ASSERT_EQ(pieces.size(), 5u);
    for (size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_EQ(send(pieces[i].cdb, pieces[i].params), StatusCode::Success) << i;
        if (i + 1 < pieces.size()) {
            EXPECT_EQ(activeImage(), "old image") << i;
        }
    }
    EXPECT_EQ(activeImage(), std::string(image.begin() + 4, image.end()));
    EXPECT_TRUE(ham().firmwareInstalled.load());
    EXPECT_TRUE(ham().rebootOnLinkDown.load());
    EXPECT_EQ(status(), 1);
    EXPECT_EQ(status(), 0);

    using K = SimFlashRequest;
    std::vector<std::pair<K::Kind, long>> seen;
    for (const SimFlashRequest& r : simFlashRequests())
        seen.push_back({r.kind, r.kind == K::Write ? long(r.bytes) : r.kind == K::Ioctl ? r.request : 0});
    const std::vector<std::pair<K::Kind, long>> want = {
        {K::Open, 0},          {K::Ioctl, 0x2001},    {K::Write, 64},    {K::Write, 32768}, {K::Write, 32768},
        {K::Write, 32768},     {K::Write, 100000 - 3 * 32768}, {K::Ioctl, 0x2002}, {K::Close, 0}};
    EXPECT_EQ(seen, want);

    // A block after completion or after the status is extraneous.
    EXPECT_EQ(send(pieces[1].cdb, pieces[1].params), StatusCode::Success);
    EXPECT_EQ(simFlashRequests().size(), want.size());
}

// What each first block or later block does to the upload and the device.
TEST_F(FirmwareUploadTest, RefusalsAndEdgesLeaveTheActiveImage)
{
    const Bytes good = imageFile("Vorlix", 1000);
    const Bytes head(good.begin(), good.begin() + 68);
    const Bytes data(good.begin() + 68, good.end());
    const auto withWord = [&](size_t at, uint32_t v) {
        Bytes b = head;
        putBe32(b, at, v);
        return b;
    };
    Bytes noNul = head;
    std::fill(noNul.begin() + 20, noNul.end(), 'x');
    struct Case {
        const char* what;
        Bytes first;           // the first block, its length as sent
        int firstLength;       // -1: the block's size
        StatusCode firstStatus;
        std::vector<Bytes> data;  // later blocks of transaction 5
        StatusCode lastStatus;
        bool opened;           // the device saw a begin
        bool replaced;
    };
    const Case cases[] = {
        {"whole", head, -1, StatusCode::Success, {data}, StatusCode::Success, true, true},
        {"in two", head, -1, StatusCode::Success, {Bytes(data.begin(), data.begin() + 400),
                                                  Bytes(data.begin() + 400, data.end())},
         StatusCode::Success, true, true},
        {"overshoot", head, -1, StatusCode::Success, {data, Bytes(10, 1)}, StatusCode::Success, true, true},
        {"overshooting last", head, -1, StatusCode::Success, {Bytes(data.begin(), data.end() - 1), Bytes(2, 1)},
         StatusCode::Success, true, false},
        {"other platform", imageFile("Sarn", 1000), 68, StatusCode::BadCommand, {}, StatusCode::Success, false,
         false},
        {"no NUL", noNul, -1, StatusCode::BadCommand, {}, StatusCode::Success, false, false},
        {"header length 0xFFFFFFFE", withWord(4, 0xFFFFFFFEu), -1, StatusCode::BadCommand, {}, StatusCode::Success,
         false, false},
        {"header length 0", withWord(4, 0), -1, StatusCode::BadCommand, {}, StatusCode::Success, false, false},
        {"header past the block", head, 40, StatusCode::BadCommand, {}, StatusCode::Success, false, false},
        {"total below header", withWord(0, 63), -1, StatusCode::BadCommand, {}, StatusCode::Success, false, false},
        {"piece longer than its data", head, 200, StatusCode::BadCommand, {}, StatusCode::Success, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ham().firmwareUpload.reset();
        setActiveImage("old image");
        simClearFlashRequests();
        const uint32_t length = c.firstLength < 0 ? uint32_t(c.first.size()) : uint32_t(c.firstLength);
        // A first block's data is cut to its length, except when the length claims more.
        const Bytes sent = length <= c.first.size() ? Bytes(c.first.begin(), c.first.begin() + length) : c.first;
        EXPECT_EQ(send(sysop(0x70, 5, 0x20, length), sent), c.firstStatus);
        StatusCode last = StatusCode::Success;
        for (const Bytes& d : c.data)
            last = send(sysop(0x70, 5, 0, uint32_t(d.size())), d);
        EXPECT_EQ(last, c.lastStatus);
        bool began = false;
        for (const SimFlashRequest& r : simFlashRequests())
            began = began || (r.kind == SimFlashRequest::Ioctl && r.request == 0x2001);
        EXPECT_EQ(began, c.opened);
        EXPECT_EQ(activeImage() != "old image", c.replaced);
        // Whatever happened, the device is let go.
        status();
        EXPECT_FALSE(ham().firmwareUpload->flash.isOpen());
    }
}

TEST_F(FirmwareUploadTest, TheOtherPlatformIsTakenOnlyWhenTheCheckIsOff)
{
    const Bytes image = imageFile("Sarn", 300);
    const Bytes head(image.begin(), image.begin() + 68), data(image.begin() + 68, image.end());
    EXPECT_EQ(send(sysop(0x70, 3, 0x20, 68), head), StatusCode::BadCommand);
    EXPECT_TRUE(simFlashRequests().empty());
    std::ostringstream out;
    char word[] = "ignoreFirmwarePlatform", one[] = "1";
    char* argv[] = {word, one};
    EXPECT_EQ(ConsoleCommand::ExecuteCommand(2, argv, out), 0);
    EXPECT_EQ(send(sysop(0x70, 3, 0x20, 68), head), StatusCode::Success);
    EXPECT_EQ(send(sysop(0x70, 3, 0, uint32_t(data.size())), data), StatusCode::Success);
    EXPECT_EQ(status(), 1);
    EXPECT_EQ(ConsoleCommand::ExecuteCommand(1, argv, out), -1);
    EXPECT_NE(out.str().find("valid syntax: ovu ignoreFirmwarePlatform mode -- 0 = do test, 1 = ignore test"),
              std::string::npos);
}

// A wrong transaction leaves the upload; cancel and a new first block abort it.
TEST_F(FirmwareUploadTest, TransactionsCancelsAndRestarts)
{
    const Bytes image = imageFile("Vorlix", 200);
    const Bytes head(image.begin(), image.begin() + 68), data(image.begin() + 68, image.end());
    // A cancel with nothing in progress touches no device.
    EXPECT_EQ(send(sysop(0x70, 0, 0x40, 0)), StatusCode::Success);
    EXPECT_TRUE(simFlashRequests().empty());

    EXPECT_EQ(send(sysop(0x70, 4, 0x20, 68), head), StatusCode::Success);
    EXPECT_EQ(send(sysop(0x70, 6, 0, 100), Bytes(data.begin(), data.begin() + 100)), StatusCode::BadCommand);
    EXPECT_TRUE(ham().firmwareUpload->uploadInProgress);
    // A new first block starts over: the old image is aborted.
    EXPECT_EQ(send(sysop(0x70, 7, 0x20, 68), head), StatusCode::Success);
    EXPECT_EQ(send(sysop(0x70, 7, 0x40, 0)), StatusCode::Success);
    EXPECT_FALSE(ham().firmwareUpload->uploadInProgress);
    int aborts = 0;
    for (const SimFlashRequest& r : simFlashRequests())
        aborts += r.kind == SimFlashRequest::Ioctl && r.request == 0x2004;
    EXPECT_EQ(aborts, 2);
    EXPECT_EQ(activeImage(), "old image");
    EXPECT_FALSE(std::filesystem::exists(testsupport::processRoot() + "/rfa/fl0.staging"));
}

// The flash itself refuses an image without data and never touches the active one.
TEST(FirmwareFlashTest, TheFlashChecksTheImageBeforeItReplacesTheActiveOne)
{
    setActiveImage("old image");
    const Bytes image = imageFile("Vorlix", 10);
    struct Case {
        const char* what;
        Bytes written;
        bool taken;
    };
    Bytes noNul(image.begin() + 4, image.begin() + 68);
    std::fill(noNul.begin() + 16, noNul.end(), 'y');
    noNul.push_back(1);
    const Case cases[] = {
        {"header only", Bytes(image.begin() + 4, image.begin() + 68), false},
        {"no NUL", noNul, false},
        {"too short", Bytes{0, 0}, false},
        {"whole", Bytes(image.begin() + 4, image.end()), true},
    };
    for (const Case& c : cases) {
        const int fd = ovuOpen(OVU_FLASH_DEVICE, OVU_O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ovuIoctl(fd, OVU_IOCTL_FLASH_BEGIN, intptr_t(0)), OK);
        EXPECT_EQ(ovuWrite(fd, c.written.data(), c.written.size()), long(c.written.size()));
        EXPECT_EQ(ovuIoctl(fd, OVU_IOCTL_FLASH_COMPLETE, intptr_t(0)) == OK, c.taken) << c.what;
        ovuClose(fd);
        EXPECT_EQ(activeImage() == "old image", !c.taken) << c.what;
    }
    // A close before completion drops the image.
    const int fd = ovuOpen(OVU_FLASH_DEVICE, OVU_O_RDWR);
    ASSERT_EQ(ovuIoctl(fd, OVU_IOCTL_FLASH_BEGIN, intptr_t(0)), OK);
    EXPECT_TRUE(std::filesystem::exists(testsupport::processRoot() + "/rfa/fl0.staging"));
    ovuClose(fd);
    EXPECT_FALSE(std::filesystem::exists(testsupport::processRoot() + "/rfa/fl0.staging"));
}

// ---- diagnostics ----

class DiagnosticsUploadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        EventManager::GetInstance()->Initialize();
        ham().Initialize();
        ham().diagnosticsUpload.reset();
    }
    void TearDown() override
    {
        ham().diagnosticsUpload.reset();
        ham().bEncryptDiag = true;
    }
    static void files(const std::string& crash, const std::string& log)
    {
        std::ofstream(testsupport::processRoot() + "/rfa/TDCrashDiag", std::ios::binary | std::ios::trunc) << crash;
        std::ofstream(testsupport::processRoot() + "/kernel/diagLog", std::ios::binary | std::ios::trunc) << log;
    }
    // One request of transaction id asking for length bytes: the reply and its residual.
    static Bytes request(uint8_t id, uint32_t length, uint32_t* resid = nullptr, StatusCode* rc = nullptr)
    {
        MgmtRequest m(sysop(0x04, id, 0, length));
        const StatusCode got = ham().ProcessMgmtReq(m.r);
        if (rc)
            *rc = got;
        if (resid)
            *resid = m.r.resid;
        return m.answer();
    }
};

TEST_F(DiagnosticsUploadTest, TheStreamIsTheHeaderLineAndBothFiles)
{
    const std::string header = diagscramble::PlainHeader;
    struct Case {
        const char* what;
        size_t crash, log;
        uint32_t length;
        std::vector<uint32_t> replies;  // bytes of each reply
    };
    const Case cases[] = {
        {"one block of 100", 300, 700, 100, {1024, uint32_t(header.size() + 1000 - 1024)}},
        {"a short stream", 10, 20, 33 * 1024, {uint32_t(header.size() + 30)}},
        {"ends on a window", 1024 - header.size(), 1024, 2048, {2048, 0}},
        {"many windows", 40000, 30000, 0xFFFF, {32768, 32768, uint32_t(header.size() + 70000 - 65536)}},
    };
    ham().bEncryptDiag = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string crash(c.crash, 'c'), log(c.log, 'l');
        for (size_t i = 0; i < crash.size(); ++i)
            crash[i] = char('A' + i % 26);
        files(crash, log);
        std::string all;
        for (size_t i = 0; i < c.replies.size(); ++i) {
            uint32_t resid = 0;
            const Bytes got = request(uint8_t(10 + (&c - cases)), c.length, &resid);
            EXPECT_EQ(got.size(), c.replies[i]) << i;
            all.append(got.begin(), got.end());
        }
        EXPECT_EQ(all, header + crash + log);
        EXPECT_EQ(ham().diagnosticsUpload->currentFd, -1);
    }
}

TEST_F(DiagnosticsUploadTest, ScrambledStreamsDescrambleAndNewTransactionsRestart)
{
    files(std::string(5000, 'x') + "crash end", "log text\n");
    ham().bEncryptDiag = true;
    const Bytes first = request(1, 2048);
    // A new transaction starts from the header again, with the keystream from its seed.
    Bytes stream;
    for (;;) {
        const Bytes got = request(2, 32768);
        stream.insert(stream.end(), got.begin(), got.end());
        if (got.size() < 32768)
            break;
    }
    ASSERT_GE(stream.size(), 2048u);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), stream.begin()));
    Bytes plain;
    std::string why;
    ASSERT_TRUE(mgmtxfer::plainDiagnostics(stream, diagscramble::DefaultKey, plain, why)) << why;
    EXPECT_EQ(std::string(plain.begin(), plain.end()),
              std::string(diagscramble::EncryptedHeader) + std::string(5000, 'x') + "crash end" + "log text\n");
    EXPECT_NE(std::string(stream.begin(), stream.end()).find(diagscramble::EncryptedHeader), std::string::npos);
    EXPECT_EQ(std::string(stream.begin(), stream.end()).find("crash end"), std::string::npos);

    StatusCode rc;
    request(3, 1024, nullptr, &rc);
    MgmtRequest cancel(sysop(0x04, 3, 0x40, 1024));
    EXPECT_EQ(ham().ProcessMgmtReq(cancel.r), StatusCode::BadCommand);
}

TEST_F(DiagnosticsUploadTest, MissingFilesGiveDotsThenTheText)
{
    std::filesystem::remove(testsupport::processRoot() + "/rfa/TDCrashDiag");
    uint32_t resid = 1;
    const Bytes dots = request(4, 4096, &resid);
    EXPECT_EQ(dots, Bytes(1024, '.'));
    const Bytes text = request(4, 4096, &resid);
    EXPECT_NE(std::string(text.begin(), text.end()).find("unable to open any of the log files"), std::string::npos);
    EXPECT_EQ(resid, 1024 - text.size());
}

// ---- management console commands ----

int run(const std::vector<std::string>& words, std::string& output)
{
    std::vector<std::string> copy = words;
    std::vector<char*> argv;
    for (std::string& w : copy)
        argv.push_back(w.data());
    std::ostringstream out;
    const int rc = ConsoleCommand::ExecuteCommand(int(argv.size()), argv.data(), out);
    output = out.str();
    return rc;
}

TEST(MgmtConsoleCommandsTest, Table)
{
    FlashConfigData& flash = *FlashConfigData::GetInstance();
    flash.SetValueUint32(FlashConfigData::NetConfigUseDefault, 1ul);
    ham().requestDelay = 0;
    struct Case {
        std::vector<std::string> words;
        int rc;
        const char* text;
    };
    const Case cases[] = {
        {{"time"}, 0, "Current time: "},
        {{"setRequestDelay"}, 0, ""},
        {{"setIP", "0", "10", "1", "2"}, -1, "Unknown parameters: Usage = setIP <interface#>"},
        {{"setIP", "2", "10", "1", "2", "3"}, -1, "Interface# must be 0 or 1"},
        {{"setIP", "0", "192", "168", "1", "300"}, 0, "IP address set for Interface# 0, reboot for it to take effect"},
        {{"setCHAPPassword", "0", "S3cret"}, 32, ""},
        {{"setCHAPPassword", "16", "S3cret"}, 32, ""},
        {{"setCHAPPassword", "3"}, -1, "valid syntax: setCHAPPassword <lun> <CHAP password>"},
        {{"setCHAPPassword", "3", "S3cret"}, -1, ""},  // no table loaded
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(run(c.words, out), c.rc) << c.words[0];
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
        EXPECT_EQ(out.find("S3cret"), std::string::npos) << out;
    }
    EXPECT_EQ(ham().requestDelay.load(), 0u);
    uint32_t address = 0, useDefault = 7;
    flash.GetValueUint32(FlashConfigData::NetConfigIPAddr0, address);
    flash.GetValueUint32(FlashConfigData::NetConfigUseDefault, useDefault);
    EXPECT_EQ(address, (192u << 24) + (168u << 16) + (1u << 8) + 300u);
    EXPECT_EQ(useDefault, 0u);
    std::string out;
    EXPECT_EQ(run({"setRequestDelay", "0"}, out), 0);
    EXPECT_NE(out.find("Setting Request Delay = 0"), std::string::npos);
}

TEST(MgmtConsoleCommandsTest, SecretsAreRedactedWhereLinesAreShown)
{
    struct Case {
        const char* line;
        const char* shown;
    };
    const Case cases[] = {
        {"setCHAPPassword 3 S3cret", "setCHAPPassword 3 [secret]"},
        {"setCHAPPassword 3 \"S3 cret\"", "setCHAPPassword 3 [secret]"},
        {"setCHAPPassword 3 x\"S3cret\"", "setCHAPPassword 3 [secret]"},
        {"setCHAPPassword 3 \"S3cret", "setCHAPPassword 3 [secret]"},  // refused, yet traced
        // The server drops what stands before a quote, so these run the command.
        {"x\"setCHAPPassword\" 3 S3cret", "x\"setCHAPPassword\" 3 [secret]"},
        {"\"setCHAPPassword\" 3 \"S3 cret\"", "\"setCHAPPassword\" 3 [secret]"},
        {"\"setCHAPPassword\"3 S3cret", "\"setCHAPPassword\"3 [secret]"},
        {"setCHAPPassword 3", "setCHAPPassword 3"},
        {"state dm", "state dm"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ConsoleCommand::RedactedLine(c.line), c.shown);
}

TEST(DiagScrambleTest, DescrambleUndoesScrambleAndTheGeneratorHasNoShortCycle)
{
    Bytes data(4096);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 31);
    Bytes copy = data;
    uint32_t a = diagscramble::DefaultKey.seed, b = a;
    diagscramble::scramble(copy.data(), copy.size(), a, diagscramble::DefaultKey);
    EXPECT_NE(copy, data);
    diagscramble::descramble(copy.data(), copy.size(), b, diagscramble::DefaultKey);
    EXPECT_EQ(copy, data);
    EXPECT_EQ(a, b);
}

// ---- the remote console, in a lab-mode child with its own debug server ----

int proxyBytesHandler(int argc, char** argv, std::ostream& out)
{
    if (argc != 2)
        return -1;
    // The whole output is argv[1] bytes, the registry's line included.
    auto* collected = dynamic_cast<std::stringbuf*>(out.rdbuf());
    if (collected == nullptr)
        return -1;
    collected->str("");
    const long n = std::atol(argv[1]);
    for (long i = 0; i < n; ++i)
        out.put(char('a' + i % 26));
    return 0;
}
ConsoleCommand proxyBytesCommand("proxyBytes", "test: output of exactly the given length", proxyBytesHandler);

// Holds the debug server until released.
std::atomic<bool> gHeld{false};
std::atomic<bool> gRelease{false};
int holdHandler(int, char**, std::ostream&)
{
    gHeld = true;
    while (!gRelease.load())
        taskDelay(1);
    return 0;
}
ConsoleCommand holdCommand("proxyHold", "test: keeps the debug server busy until released", holdHandler);

// The replies of one exchange of operation id, each asking for length bytes.
std::vector<Bytes> exchange(uint8_t id, const std::string& line, uint32_t length, StatusCode& rc)
{
    std::vector<Bytes> replies;
    Bytes params(line.begin(), line.end());
    params.push_back(0);
    for (int i = 0; i < 100; ++i) {
        MgmtRequest m(sysop(id, 0, 0, length), i == 0 ? params : Bytes{});
        rc = ham().ProcessMgmtReq(m.r);
        if (rc != StatusCode::Success)
            return replies;
        replies.push_back(m.answer());
        if (!ham().debugProxy)
            return replies;
    }
    return replies;
}

void childRemoteConsole()
{
    EventManager::GetInstance()->Initialize();
    ham().Initialize();
    dup2(STDERR_FILENO, STDOUT_FILENO);
    DebugClass::GetInstance()->Initialize();
    FlashConfigData& flash = *FlashConfigData::GetInstance();
    StatusCode rc;
    flash.SetValueUint32(FlashConfigData::AllowHostCommand, 0ul);
    exchange(0x0A, "proxyBytes 10", 1024, rc);
    childCheck(rc == StatusCode::InternalError && !ham().debugProxy, "refused without allowhostcommand");
    flash.SetValueUint32(FlashConfigData::AllowHostCommand, 1ul);
    struct Case {
        long bytes;
        uint32_t length;
        std::vector<size_t> replies;
    };
    const Case cases[] = {
        {1500, 1024, {1024, 476}},
        {2048, 2048, {2048, 0}},
        {0, 4096, {0}},
        {70000, 0xFFFF, {32768, 32768, 70000 - 65536}},
    };
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.bytes) + " bytes";
        const std::vector<Bytes> got = exchange(0x0A, "proxyBytes " + std::to_string(c.bytes), c.length, rc);
        childCheck(rc == StatusCode::Success && got.size() == c.replies.size(), what + ": replies");
        std::string all;
        for (size_t i = 0; i < got.size(); ++i) {
            childCheck(got[i].size() == c.replies[i], what + ": reply " + std::to_string(i));
            all.append(got[i].begin(), got[i].end());
        }
        childCheck(all.size() == size_t(c.bytes) && (c.bytes == 0 || all[0] == 'a'), what + ": text");
    }
    // A locked-diagnostics request while a host command's output is pending
    // gets that output (scrambled as locked diagnostics are, when that is on).
    ham().bEncryptDiag = false;
    exchange(0x0A, "proxyBytes 3000", 0, rc);
    childCheck(rc == StatusCode::Success && ham().debugProxy != nullptr, "exchange open");
    {
        MgmtRequest more(sysop(0x07, 0, 0, 4096));
        rc = ham().ProcessMgmtReq(more.r);
        const Bytes continued = more.answer();
        childCheck(rc == StatusCode::Success && continued.size() == 3000 && continued[0] == 'a' && !ham().debugProxy,
                   "the open exchange continued: " + std::to_string(continued.size()) + " bytes");
    }
    childCheck(!ham().diagnosticsUpload, "no diagnostics upload made");

    // Locked diagnostics: plain with encryptdiag off.
    ham().bEncryptDiag = false;
    const std::vector<Bytes> locked = exchange(0x07, "", 32768, rc);
    std::string text;
    for (const Bytes& b : locked)
        text.append(b.begin(), b.end());
    childCheck(rc == StatusCode::Success && text.find("Executing command 'lockeddiags'") != std::string::npos,
               "locked diagnostics plain");
    ham().bEncryptDiag = true;
    const std::vector<Bytes> scrambled = exchange(0x07, "", 32768, rc);
    text.clear();
    for (const Bytes& b : scrambled)
        text.append(b.begin(), b.end());
    childCheck(rc == StatusCode::Success && text.find("Executing command") == std::string::npos,
               "locked diagnostics scrambled");
    const std::vector<Bytes> plainRun = exchange(0x0A, "proxyBytes 100", 1024, rc);
    childCheck(plainRun.size() == 1 && plainRun[0].size() == 100 && plainRun[0][0] == 'a',
               "host commands stay plain");

    // Another client holds the server and fills the request queue: the send
    // times out and the exchange closes at once.
    MSG_Q_ID q = msgQOpen(debugmsg::RequestQueue, debugmsg::QueueDepth, sizeof(debugmsg::DebugRequest), MSG_Q_FIFO,
                          OM_CREATE);
    debugmsg::DebugRequest hold{};
    hold.requestType = debugmsg::CommandLineRequest;
    hold.outputMode = 99;  // collected and dropped
    std::strcpy(hold.commandLine, "proxyHold");
    childCheck(msgQSend(q, reinterpret_cast<const char*>(&hold), sizeof hold, 60 * sysClkRateGet(),
                        MSG_PRI_NORMAL) == OK,
               "hold sent");
    childCheck(testsupport::waitUntil([] { return gHeld.load(); }, 60), "server held");
    childCheck(msgQSend(q, reinterpret_cast<const char*>(&hold), sizeof hold, 60 * sysClkRateGet(),
                        MSG_PRI_NORMAL) == OK,
               "queue filled");
    const std::vector<Bytes> refused = exchange(0x0A, "proxyBytes 10", 1024, rc);
    childCheck(rc == StatusCode::InternalError && refused.empty() && !ham().debugProxy, "a refused send closes");
    gRelease = true;
    msgQClose(q);
    std::_Exit(0);
}

TEST(RemoteConsoleTest, HostCommandsAreRefusedOutsideTheLab)
{
    FlashConfigData::GetInstance()->SetValueUint32(FlashConfigData::AllowHostCommand, 1ul);
    StatusCode rc;
    const std::vector<Bytes> got = exchange(0x0A, "proxyBytes 10", 1024, rc);
    EXPECT_EQ(rc, StatusCode::InternalError);
    EXPECT_TRUE(got.empty());
    EXPECT_FALSE(ham().debugProxy);
    FlashConfigData::GetInstance()->SetValueUint32(FlashConfigData::AllowHostCommand, 0ul);
}

// Lab mode is asked once per process: a fresh one, not a fork of this one.
TEST(RemoteConsoleTest, ExchangesInTheLab)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SimOptions options;
            options.labMode = true;
            testsupport::ScopedSimRoot root(options);
            childRemoteConsole();
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
