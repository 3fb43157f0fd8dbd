// The slot, status, LUN, option and system-information pages of a server
// without a pack: the status word's bits, what each page carries without a
// pack, the select pages' refusals and the clock setting.

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "MgmtRequest.h"
#include "buffers/MemoryPool.h"
#include "include/SystemState.h"
#include "mgmt/HAManager.h"
#include "pack/DiskPackManager.h"
#include "sim/SimControl.h"
#include "sim/platform.h"
#include "support/ConsoleText.h"
#include "system/DiskUtilizationDaemon.h"
#include "system/SystemManager.h"
#include "util/EventManager.h"
#include "zone/ZoneManager.h"

namespace {

using Bytes = std::vector<uint8_t>;
using mgmttest::MgmtRequest;

// The tests reach the server through its process-wide instances, so a value one test leaves behind
// is what the next one starts from. That is why several tests end by writing settings back.
HAManager& ham() { return *HAManager::GetInstance(); }
DiskUtilizationDaemon& dud() { return *DiskUtilizationDaemon::GetInstance(); }

// Ten-byte mode sense block with the page in byte 3. b4 is the slot number for the insert and
// remove pages and stays 0 elsewhere. Bytes 7 and 8 hold the reply length, high byte first: 0x0400
// is 1024, the figure the resid expectations below subtract from.
Bytes sense(uint8_t page, uint8_t b4 = 0) { return {0x5A, 0, 0, page, b4, 0, 0, 4, 0, 0}; }
// Bytes 7 and 8 state 512 bytes, whatever amount of data a test passes along with the block.
Bytes select(uint8_t page) { return {0x55, 0x10, 0, page, 0, 0, 0, 2, 0, 0}; }

// The index is not checked, so callers assert the answer's size first.
uint32_t be32(const Bytes& b, size_t at)
{
    // Each byte is widened before its shift; a plain uint8_t would become a signed int, and 0x80
    // or more shifted by 24 would not fit in it.
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Options page data: yellow, red, option bits, yellow and red hundredths.
Bytes options(uint8_t yellow, uint8_t red, uint8_t bits = 0, uint8_t yellowH = 0, uint8_t redH = 0)
{
    // The length after the page code is low byte first here: 0x09, 0x00 is 9, the 13 bytes less
    // the 4 of the header. The status page has its length the other way round.
    return {0x7A, 0x30, 0x09, 0x00, yellow, red, bits, 0, 0, 0, 0, yellowH, redH};
}

// Builds the 42 bytes of page 0x05: four header bytes left zero, the time in bytes 4 to 7, the
// offset in 8 and 9, both high byte first, and 32 bytes of name.
Bytes systemInfo(uint32_t hostTime, int16_t offset, const std::string& name)
{
    Bytes b(42, 0);
    b[4] = uint8_t(hostTime >> 24), b[5] = uint8_t(hostTime >> 16), b[6] = uint8_t(hostTime >> 8);
    b[7] = uint8_t(hostTime);
    // The offset goes through uint16_t so that a negative one is split as its two's complement:
    // -90 is 0xFFA6, giving 0xFF and 0xA6.
    b[8] = uint8_t(uint16_t(offset) >> 8), b[9] = uint8_t(offset);
    // A longer name is cut to 32 bytes and then has no ending zero; a shorter one is followed by
    // the zeros of the buffer.
    std::memcpy(b.data() + 10, name.data(), std::min<size_t>(name.size(), 32));
    return b;
}

class MgmtArrayPagesTest : public ::testing::Test
{
protected:
    // Runs before each test. A failed ASSERT here keeps the test's body from running.
    void SetUp() override
    {
        // The simulation is started by the first test that needs it and then shared by the others.
        if (!simRunning()) {
            ASSERT_TRUE(simStart(nullptr));
        }
        EventManager::GetInstance()->Initialize();
        ham().Initialize();
        ASSERT_NE(ham().replyPool, nullptr);
        // The expectations below hold only while no pack is loaded, so a loaded one stops the test
        // here.
        ASSERT_FALSE(ham().packLoaded.load());
    }
};

// Each row writes all seven inputs before asking for page 0x09, so no row depends on what the one
// before it set.
TEST_F(MgmtArrayPagesTest, TheStatusWordCarriesTheReasonAndTheServersFlags)
{
    DiskPackManager& dpm = *DiskPackManager::GetInstance();
    SystemManager& sm = *SystemManager::GetInstance();
    SystemState& state = *SystemState::GetInstance();
    struct Case {
        const char* what;
        uint32_t reason;
        uint32_t watermarks;
        bool rebuilding, firmware, lunsChanged, cleanShutdown, autoLun;
        uint32_t word;
    };
    // Every word contains 0x8000, and each condition adds its own bits. The last row adds up as
    // 0x8000, 0x20 for reason 7, 0x4 and 0x2 for the two watermark bits, 0x10000 for the unclean
    // shutdown and 0x20000 for automatic LUN creation: 0x38026. Watermark bits are mapped, not
    // copied: 0x1 becomes 0x4 and 0x4 becomes 0x40.
    const Case cases[] = {
        {"loaded, nothing set", 0, 0, false, false, false, true, false, 0x8000},
        {"no specific error", 1, 0, false, false, false, true, false, 0x8008},
        {"unknown metadata version", 2, 0, false, false, false, true, false, 0x9000},
        {"metadata bad", 3, 0, false, false, false, true, false, 0x10008000},
        {"conflicting packs", 4, 0, false, false, false, true, false, 0x8800},
        {"critical disks missing", 5, 0, false, false, false, true, false, 0x8020},
        {"read-only load failed", 6, 0, false, false, false, true, false, 0x8020},
        {"too many disks missing", 7, 0, false, false, false, true, false, 0x8020},
        {"not for this platform", 8, 0, false, false, false, true, false, 0x48000},
        {"a reason no table has", 9, 0, false, false, false, true, false, 0x8000},
        {"yellow", 0, 0x1, false, false, false, true, false, 0x8004},
        {"red", 0, 0x2, false, false, false, true, false, 0x8002},
        {"no redundancy", 0, 0x4, false, false, false, true, false, 0x8040},
        {"relayout", 0, 0, true, false, false, true, false, 0x8200},
        {"firmware installed", 0, 0, false, true, false, true, false, 0xA000},
        {"LUNs changed", 0, 0, false, false, true, true, false, 0xC000},
        {"unclean shutdown", 0, 0, false, false, false, false, false, 0x18000},
        {"automatic LUN creation", 0, 0, false, false, false, true, true, 0x28000},
        {"too many missing with flags", 7, 0x3, false, false, false, false, true, 0x38026},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dpm.setLoadFailureReason(c.reason);
        dud().mWatermarkStatus = c.watermarks;
        ham().mRebuildInProgress = c.rebuilding;
        ham().firmwareInstalled = c.firmware;
        state.lunsChanged = c.lunsChanged;
        sm.prevShutdownClean = c.cleanShutdown;
        ham().mAutoLunCreate = c.autoLun;
        MgmtRequest m(sense(0x09));
        ASSERT_EQ(ham().ProcessMgmtReq(m.r), StatusCode::Success);
        const Bytes a = m.answer();
        // Must stop the test on a wrong size, because the reads below index up to byte 15.
        ASSERT_EQ(a.size(), 16u);
        EXPECT_EQ(Bytes(a.begin(), a.begin() + 4), (Bytes{0x7A, 0x09, 0x00, 0x0C}));
        EXPECT_EQ(be32(a, 4), c.word);
        // Stays 0 even in the relayout row, where only the bit 0x200 tells of the rebuild.
        EXPECT_EQ(be32(a, 8), 0u);
        // Reasons 5, 6 and 7 give the same word, and 9 adds no bit to it, so the exact reason can
        // be read only from this last field.
        EXPECT_EQ(be32(a, 12), c.reason);
    }
    // Later tests share these objects. The state left for them is reason 1 with a clean shutdown
    // and automatic LUN creation on, not that of the last row.
    dpm.setLoadFailureReason(1);
    dud().mWatermarkStatus = 0;
    ham().mRebuildInProgress = false;
    ham().firmwareInstalled = false;
    state.lunsChanged = false;
    sm.prevShutdownClean = true;
    ham().mAutoLunCreate = true;
}

// Compares each answer in two parts, the expected head and then zeros to the end, so a stray byte
// anywhere in it fails the row.
TEST_F(MgmtArrayPagesTest, WithoutAPackThePagesCarryOnlyWhatTheyHave)
{
    struct Case {
        const char* what;
        Bytes cdb;
        // What is left of the 1024 bytes asked for; an answer of 157 bytes leaves 867.
        uint32_t resid;
        Bytes head;  // the answer's first bytes; the rest is zero
        size_t zeroFrom;
    };
    // The header's length leaves out its own 4 bytes: 0x99 is 153 for the 157-byte page 4, and
    // 0x0131 is 305 for the 309-byte page 7. After the header and the count that is room for 8 and
    // 16 entries of 19 bytes.
    const Case cases[] = {
        {"LUN_INFO: header and the LUN count", sense(0x04), 1024 - 157, {0x7A, 0x04, 0x00, 0x99, 0x01}, 5},
        {"LUN_INFO 7: byte 1 is 4", sense(0x07), 1024 - 309, {0x7A, 0x04, 0x01, 0x31, 0x01}, 5},
        {"OPTIONS: all zero, header too", sense(0x30), 1024 - 13, {}, 0},
        {"OPTIONS2: all zero in 512 bytes", sense(0x31), 0, {}, 0},
        {"remove: no pack", sense(0xE2, 0), 1016, {0x7A, 0xE2, 0x00, 0x04, 0, 0, 0, 1}, 8},
        {"insert: slot 5", sense(0xE1, 5), 1016, {0x7A, 0xE1, 0x00, 0x04, 0, 0, 0, 1}, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MgmtRequest m(c.cdb);
        ASSERT_EQ(ham().ProcessMgmtReq(m.r), StatusCode::Success);
        EXPECT_EQ(m.r.resid, c.resid);
        const Bytes a = m.answer();
        // Guards the iterator ranges below, which would run past the end of a shorter answer.
        ASSERT_GE(a.size(), c.head.size());
        EXPECT_EQ(Bytes(a.begin(), a.begin() + c.head.size()), c.head);
        // In each row zeroFrom equals the size of head, so the two comparisons meet without a gap.
        // With an empty head this one covers the header as well.
        EXPECT_EQ(Bytes(a.begin() + c.zeroFrom, a.end()), Bytes(a.size() - c.zeroFrom, 0));
    }
    // The identity of no pack is 16; the serial number still follows.
    MgmtRequest identity(sense(0x15));
    ASSERT_EQ(ham().ProcessMgmtReq(identity.r), StatusCode::Success);
    const Bytes a = identity.answer();
    ASSERT_EQ(a.size(), 33u);
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 8), (Bytes{0x7A, 0x15, 0x00, 0x1D, 0x01, 0x00, 0x00, 0x10}));
    const std::string serial = simSerialNumber();
    // A serial number shorter than 24 characters is compared over its own length, a longer one
    // over its first 24.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.data() + 8), std::min<size_t>(serial.size(), 24)),
              serial.substr(0, 24));
}

TEST_F(MgmtArrayPagesTest, ThresholdsChangeFieldByFieldAndUnprotectedSpaceWaitsForAPack)
{
    struct Case {
        const char* what;
        Bytes data;
        uint32_t yellow, red;  // afterwards, from 8500 and 9500
    };
    // Thresholds are kept in hundredths of a percent: red 96 with 7 hundredths is 9607. A refused
    // whole number drops its hundredths too, so yellow 100 with 5 leaves 8500 while red 50 with 5
    // becomes 5005. Yellow 99.99 with red 1 shows that red may end up below yellow.
    const Case cases[] = {
        {"yellow 0 and red 101 ignored", options(0, 101), 8500, 9500},
        {"hundredths of 250 count as 0", options(85, 96, 0, 250, 7), 8500, 9607},
        {"red 100 with 0 hundredths", options(80, 100, 0, 0, 0), 8000, 10000},
        {"yellow 99.99, red 1", options(99, 1, 0, 99, 0), 9999, 100},
        {"yellow 100 ignored", options(100, 50, 0, 5, 5), 8500, 5005},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set anew for each row, so that an ignored field shows as exactly 8500 or 9500.
        dud().mLowWatermark = 8500;
        dud().mHighWatermark = 9500;
        MgmtRequest m(select(0x30), c.data);
        EXPECT_EQ(ham().ProcessMgmtReq(m.r), StatusCode::Success);
        EXPECT_EQ(dud().mLowWatermark.load(), c.yellow);
        EXPECT_EQ(dud().mHighWatermark.load(), c.red);
    }
    // Without a pack the zone table is not written: its option stays off.
    ZoneTable& table = ZoneManager::GetInstance()->GetZoneTable();
    const uint16_t before = table.getOptions();
    // Either bit alone gets the console message and a success status, yet the table's options stay
    // as read before the loop. The thresholds in the same request do take effect.
    for (uint8_t bits : {uint8_t(0x40), uint8_t(0x80)}) {
        testsupport::ConsoleCapture out;
        MgmtRequest m(select(0x30), options(80, 95, bits));
        EXPECT_EQ(ham().ProcessMgmtReq(m.r), StatusCode::Success);
        EXPECT_EQ(table.getOptions(), before);
        const std::string text = out.text();
        EXPECT_NE(text.find("HAM: Use of unprotected space being enabled"), std::string::npos);
        EXPECT_NE(text.find("DUD Thresholds: Yellow:8000, Red:9500"), std::string::npos);
    }
    // Data shorter than the page: refused, nothing changed.
    Bytes shortData = options(70, 90);
    // One byte less than the 13 of the page; the red hundredths are missing.
    shortData.resize(12);
    MgmtRequest m(select(0x30), shortData);
    EXPECT_EQ(ham().ProcessMgmtReq(m.r), StatusCode::BadCommand);
    // 8000 is what the loop above left; 7000 would mean the short page had been applied.
    EXPECT_EQ(dud().mLowWatermark.load(), 8000u);
    // Page 0x31 is refused outright without a pack, unlike page 0x30, even though its 512 bytes
    // are all there.
    MgmtRequest second(select(0x31), Bytes(512, 0));
    EXPECT_EQ(ham().ProcessMgmtReq(second.r), StatusCode::DiskNotReady);
    dud().mLowWatermark = 8500;
    dud().mHighWatermark = 9500;
}

TEST_F(MgmtArrayPagesTest, TheSelectPagesRefuseShortOrBadDataBeforeApplyingAny)
{
    struct Case {
        const char* what;
        uint8_t page;
        Bytes data;
        StatusCode status;
    };
    // Byte 4 is the version and byte 5 the count. Two entries of 11 bytes after the 6-byte header
    // need 28 bytes; this has 22.
    Bytes capacity = {0, 0, 0, 0, 1, 2};
    capacity.resize(6 + 11 + 5);  // the second entry cut short
    // 134 bytes are a 4-byte header, the version, the LUN and 128 bytes of name.
    Bytes name(134, 'n');
    name[4] = 1;
    name[5] = 0;
    // The name rows change one thing each in data that is otherwise well formed. Count 17 comes
    // with no entries at all and still gives InvalidLun, so the count is judged before the length
    // of the entries.
    const Case cases[] = {
        {"capacity: no header", 0x0C, {0, 0, 0, 0, 1}, StatusCode::BadCommand},
        {"capacity: version 2", 0x0C, {0, 0, 0, 0, 2, 0}, StatusCode::UnknownMgmtSubpage},
        {"capacity: count 17", 0x0C, Bytes{0, 0, 0, 0, 1, 17}, StatusCode::InvalidLun},
        {"capacity: entries past the data", 0x0C, capacity, StatusCode::BadCommand},
        {"capacity: count 0", 0x0C, {0, 0, 0, 0, 1, 0}, StatusCode::Success},
        {"name: short", 0x0D, Bytes(name.begin(), name.end() - 1), StatusCode::BadCommand},
        {"name: version 0", 0x0D, [&] { Bytes b = name; b[4] = 0; return b; }(), StatusCode::UnknownMgmtSubpage},
        {"name: LUN 16", 0x0D, [&] { Bytes b = name; b[5] = 16; return b; }(), StatusCode::InvalidLun},
        {"name: a LUN never used", 0x0D, name, StatusCode::InvalidLun},
        {"system information: short", 0x05, Bytes(41, 0), StatusCode::BadCommand},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MgmtRequest m(select(c.page), c.data);
        EXPECT_EQ(ham().ProcessMgmtReq(m.r), c.status);
    }
}

// The offset is in minutes: 1800000000 with -90 must set the clock to 1799994600.
TEST_F(MgmtArrayPagesTest, TheClockIsTheHostsTimePlusTheOffsetAndReachesTheHardwareClock)
{
    const int16_t saved = ham().GetGMTOffset();
    struct Case {
        uint32_t host;
        int16_t offset;
    };
    const Case cases[] = {{1800000000u, 60}, {1800000000u, -90}, {1700000000u, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        MgmtRequest m(select(0x05), systemInfo(c.host, c.offset, "ignored without a pack"));
        EXPECT_EQ(ham().ProcessMgmtReq(m.r), StatusCode::Success);
        struct timespec now {};
        ovuClockGettime(OVU_CLOCK_REALTIME, &now);
        const long want = long(c.host) + 60L * c.offset;
        // The clock runs on between the request and the reading, so up to 60 seconds more are
        // accepted.
        EXPECT_GE(long(now.tv_sec), want);
        EXPECT_LE(long(now.tv_sec), want + 60);
        EXPECT_EQ(ham().GetGMTOffset(), c.offset);
        EXPECT_GE(simHardwareClock(), want);
        EXPECT_LE(simHardwareClock(), long(now.tv_sec));
    }
    // A hardware clock that cannot be set is only traced.
    simFailSyscall(OVU_SYSCALL_SET_HARDWARE_CLOCK, 1);
    testsupport::ConsoleCapture out;
    // This request meets the failure set up above and must still succeed.
    MgmtRequest m(select(0x05), systemInfo(1900000000u, 0, ""));
    EXPECT_EQ(ham().ProcessMgmtReq(m.r), StatusCode::Success);
    EXPECT_NE(out.text().find("Failed to set hardware RTC time"), std::string::npos);
    // The time asked for is later than any set in the loop, so a smaller value shows the hardware
    // clock was not moved to it.
    EXPECT_LT(simHardwareClock(), 1900000000);
    ham().SetGMTOffset(saved);
}

TEST_F(MgmtArrayPagesTest, PerfHamShowsTheRequestsTimedAndClearsThem)
{
    // Clears what earlier requests have counted; the exact counts below depend on it.
    ham().PerfInfo(std::cout, true, true);
    for (int i = 0; i < 10; ++i) {
        MgmtRequest m(sense(0x09));
        ham().ProcessMgmtReq(m.r);
    }
    // Page 0x06 is counted under AllRequests alone, which makes 11 there against 10 for the status
    // page.
    MgmtRequest other(sense(0x06));
    ham().ProcessMgmtReq(other.r);
    EXPECT_EQ(ham().requestTimings[HAManager::AllRequests].count, 11u);
    EXPECT_EQ(ham().requestTimings[HAManager::StatusPage].count, 10u);
    EXPECT_EQ(ham().requestTimings[HAManager::SlotPage].count, 0u);
    std::ostringstream text;
    ham().PerfInfo(text, true, false);
    const std::string t = text.str();
    size_t at = 0;
    // Each search starts where the last heading was found, so the headings must also come in this
    // order.
    for (const char* heading : {"HAManager Request timings:", "All HAM request timings:", "HAM GetStatus timings:",
                                "HAM GetCapacity timings:", "HAM GetSystem timings:", "HAM GetSlot timings:",
                                "HAM GetConfig timings:", "HAM DiskPack timings:"}) {
        at = t.find(heading, at);
        ASSERT_NE(at, std::string::npos) << heading << "\n" << t;
    }
    std::ostringstream cleared;
    // With the last argument true the call clears the counters and prints nothing.
    ham().PerfInfo(cleared, true, true);
    EXPECT_EQ(cleared.str(), "");
    for (const PerfAccumulator& a : ham().requestTimings)
        EXPECT_EQ(a.count, 0u);
}

}  // namespace
