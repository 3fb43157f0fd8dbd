// The host's system operations: the id table, the settings-only operations,
// and (on a loaded pack, in a child process) the host-application data
// store and the unique LUN id counter.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MgmtRequest.h"
#include "support/OvuProcess.h"
#include "buffers/MemoryPool.h"
#include "cat/CATTestSupport.h"
#include "host/HRManager.h"
#include "include/DrivePackInfo.h"
#include "include/SystemState.h"
#include "util/IOTracker.h"
#include "hostfs/PartitionManager.h"
#include "hostfs/PartitionTable.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/PartitionFixtures.h"
#include "hostfs/VolumeFixtures.h"
#include "mgmt/AsyncWorker.h"
#include "mgmt/HAMSavedState.h"
#include "mgmt/HAManager.h"
#include "pack/ZoneMetaDataTracker.h"
#include "platform/FlashConfigData.h"
#include "sim/BootPanel.h"
#include "sim/PanelRecord.h"
#include "sim/platform.h"
#include "system/DiskUtilizationDaemon.h"
#include "system/SystemManager.h"
#include "system/SystemPolicy.h"
#include "util/EventManager.h"

namespace {

using Bytes = std::vector<uint8_t>;
using mgmttest::MgmtRequest;
using testsupport::childCheck;

// The manager is one object for the whole process, so a flag set by one test is seen by the next.
// The tests put back the fields they change for this reason.
HAManager& ham() { return *HAManager::GetInstance(); }

// Builds the ten-byte command with the operation id in byte 3. The data store operations take a
// length from b7 and a first sector from b9; two units of b7 make one 512-byte sector, so
// sysop(0x16, 8, 10) writes 4 sectors from sector 10.
Bytes sysop(uint8_t id, uint8_t b7 = 0, uint8_t b9 = 0) { return {0xEA, 0x10, 0, id, 0, 0, 0, b7, 0, b9}; }

// For operations that need no loaded pack: these run in the test process itself, while those that
// boot a pack use the other fixture and a child process.
class SystemOperationsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        EventManager::GetInstance()->Initialize();
        ham().Initialize();
        // A fatal failure in SetUp keeps the test body from running, so no request is processed
        // without the pool for replies.
        ASSERT_NE(ham().replyPool, nullptr);
    }
};

// Unknown ids and known but unimplemented ones get different statuses, and both kinds are checked.
// The ids that reboot are left to the tests with a child process.
TEST_F(SystemOperationsTest, IdsAreAnsweredByTheTable)
{
    struct Case {
        uint8_t id;
        StatusCode status;
    };
    // The unknown ids lie at the edges of the known ones: 0x19 follows 0x18, 0x1F precedes 0x20,
    // 0x22 follows 0x21, and 0x6F, 0x72 and 0x81 enclose 0x70, 0x71 and 0x80. An entry shifted by
    // one would change one of these answers.
    const Case cases[] = {
        {0x00, StatusCode::UnknownScsiRequest}, {0x19, StatusCode::UnknownScsiRequest},
        {0x1F, StatusCode::UnknownScsiRequest}, {0x22, StatusCode::UnknownScsiRequest},
        {0x6F, StatusCode::UnknownScsiRequest}, {0x72, StatusCode::UnknownScsiRequest},
        {0x81, StatusCode::UnknownScsiRequest}, {0xFF, StatusCode::UnknownScsiRequest},
        {0x80, StatusCode::Success},            {0x05, StatusCode::Success},
        {0x06, StatusCode::Success},            {0x08, StatusCode::Success},
        {0x0B, StatusCode::Success},
        {0x04, StatusCode::FunctionNotImplemented}, {0x07, StatusCode::FunctionNotImplemented},
        {0x0A, StatusCode::FunctionNotImplemented}, {0x70, StatusCode::FunctionNotImplemented},
        {0x71, StatusCode::FunctionNotImplemented},
    };
    for (const Case& c : cases) {
        MgmtRequest m(sysop(c.id));
        EXPECT_EQ(ham().ProcessMgmtReq(m.r), c.status) << unsigned(c.id);
        // The residual and the empty window are the same for each row, whatever its status, as
        // none of these requests returns data.
        EXPECT_EQ(m.r.resid, 77u) << unsigned(c.id);
        EXPECT_EQ(m.r.dataWindow.GetLength(), 0u) << unsigned(c.id);
    }
    // Comparing with a std::string compares the characters, not the pointers. A null name does not
    // mean an unknown id: 0x80 has none and is still answered with Success.
    EXPECT_EQ(HAManager::systemOperationName(0x01), std::string("OVU_SYSOPID_SHUTDOWN_OVU"));
    EXPECT_EQ(HAManager::systemOperationName(0x03), std::string("OVU_SYSOPID_SHUTDOWN_OVU"));
    EXPECT_EQ(HAManager::systemOperationName(0x80), nullptr);
}

TEST_F(SystemOperationsTest, PowerOffWaitsForTheLinkAndTheDimLevelIsStoredWithinRange)
{
    // Cleared first so that the request must be what sets it, and cleared again below because the
    // manager outlives this test.
    ham().powerOffOnLinkDown = false;
    MgmtRequest off(sysop(0x17));
    EXPECT_EQ(ham().ProcessMgmtReq(off.r), StatusCode::Success);
    EXPECT_TRUE(ham().powerOffOnLinkDown.load());
    EXPECT_FALSE(ham().linkResetAfterReply.load());
    ham().powerOffOnLinkDown = false;

    FlashConfigData& flash = *FlashConfigData::GetInstance();
    // With no stored settings the level read is the default, 0x3C or 60, in the second byte. The
    // residual is 1024 less the two bytes answered.
    flash.DeleteConfigFile();
    MgmtRequest empty(sysop(0x21));
    EXPECT_EQ(ham().ProcessMgmtReq(empty.r), StatusCode::Success);
    EXPECT_EQ(empty.answer(), (Bytes{0x00, 0x3C}));
    EXPECT_EQ(empty.r.resid, 1022u);

    // Levels above 60 are stored as 60: 61 and 0xFF both become 60, while 0, 25 and 60 stay as
    // they are.
    struct Case {
        Bytes params;
        uint32_t stored;
    };
    // Byte 0 is not the level.
    const Case cases[] = {{{0x00, 61}, 60}, {{0xFF, 0}, 0}, {{0x00, 25}, 25}, {{0x07, 60}, 60}, {{0x00, 0xFF}, 60}};
    for (const Case& c : cases) {
        MgmtRequest set(sysop(0x18), c.params);
        EXPECT_EQ(ham().ProcessMgmtReq(set.r), StatusCode::Success);
        // 999 is outside the stored range, so a setting that was not written cannot pass for a
        // level.
        uint32_t level = 999;
        flash.GetValueUint32(FlashConfigData::LedDimmingLevel, level);
        EXPECT_EQ(level, c.stored) << unsigned(c.params[1]);
        // Reading through the host's own request shows that the limited value is what the host
        // gets back, not the one it sent.
        MgmtRequest get(sysop(0x21));
        ham().ProcessMgmtReq(get.r);
        EXPECT_EQ(get.answer(), (Bytes{0x00, uint8_t(c.stored)}));
    }
    // Leaves no stored level behind for tests that expect the default.
    flash.DeleteConfigFile();
}

TEST_F(SystemOperationsTest, IdentifyIsQueuedAtThePolicyManagerAndTheLedBarFollowsNightMode)
{
    SystemPolicy& spmm = *SystemPolicy::GetInstance();
    // The queue may not exist yet in this process. Once made it stays, so a later test finds it.
    if (spmm.mMsgQ == nullptr)
        spmm.mMsgQ = msgQCreate(8, sizeof(SPMM_MSG_t), 0);
    ASSERT_NE(spmm.mMsgQ, nullptr);
    MgmtRequest identify(sysop(0x06));
    EXPECT_EQ(ham().ProcessMgmtReq(identify.r), StatusCode::Success);
    SPMM_MSG_t msg{0, 0};
    // NO_WAIT requires the message to be queued by the time the request has returned. The receive
    // gives the byte count, or an error value when the queue is empty, so comparing with the full
    // size catches an empty queue and a short message alike.
    ASSERT_EQ(msgQReceive(spmm.mMsgQ, reinterpret_cast<char*>(&msg), sizeof msg, NO_WAIT), long(sizeof msg));
    EXPECT_EQ(msg.type, SystemPolicy::SPMM_MSG_IDENTIFY);
    EXPECT_EQ(msg.param, 1u);

    SystemManager& sm = *SystemManager::GetInstance();
    // The rows depend on each other: the third turns night mode on, the fourth runs in it and the
    // fifth turns it off. They need this start and must keep their order.
    sm.nightMode = false;
    struct Case {
        const char* what;
        Bytes params;
        bool night;      // after the request
        // The upper half is 0x03FF, one bit for each of the ten LEDs, and the lower half is the
        // two parameter bytes: 0x7C, 0x07 gives 0x03FF7C07. In night mode the whole argument is 0.
        // Without parameters the lower half is 0.
        uint32_t ioctl;  // the LED bar request's argument
    };
    // Bit 15 toggles night mode before the LEDs are set; the other special
    // bits change nothing.
    const Case cases[] = {
        {"all ten", {0x03, 0xFF}, false, 0x03FF03FF},
        {"three, special bits not 0x20", {0x7C, 0x07}, false, 0x03FF7C07},
        {"bit 15: night mode on", {0x83, 0xFF}, true, 0},
        {"in night mode", {0x00, 0x01}, true, 0},
        {"bit 15 again: night mode off", {0x80, 0x03}, false, 0x03FF8003},
        {"no parameters", {}, false, 0x03FF0000},
    };
    for (const Case& c : cases) {
        // The panel records requests across rows, so the record is emptied before the one being
        // checked.
        simPanelClearRequests();
        MgmtRequest m(sysop(0x08), c.params);
        EXPECT_EQ(ham().ProcessMgmtReq(m.r), StatusCode::Success) << c.what;
        EXPECT_EQ(sm.nightMode.load(), c.night) << c.what;
        const std::vector<SimPanelRequest> sent = simPanelRequests(OVU_IOCTL_BOOT_LEDS);
        // Exactly one LED request per operation. This check stops the test, because the next line
        // reads the first element.
        ASSERT_EQ(sent.size(), 1u) << c.what;
        EXPECT_EQ(sent[0].value, c.ioctl) << c.what;
    }
    sm.nightMode = false;
}

// ---- on a loaded pack ----

Bytes sectors(uint32_t count, uint8_t first)
{
    // Each sector is filled with its own byte so that exchanged or shifted sectors show:
    // sectors(4, 0x40) holds 0x40, 0x41, 0x42 and 0x43. The value is cut to eight bits.
    Bytes b(count * 512);
    for (uint32_t s = 0; s < count; ++s)
        std::fill(b.begin() + s * 512, b.begin() + (s + 1) * 512, uint8_t(first + s));
    return b;
}

// Sector s of the data store as the record holds it.
Bytes storeSector(uint32_t s)
{
    // The record is read at each call, so the result shows what a write left there and not what
    // the manager would answer.
    const Bytes r = cattest::readRecord(hamstate::EntryId);
    // The store begins 512 bytes into the record, hence s + 1: sector 10 is at bytes 5632 to 6143.
    return Bytes(r.begin() + 512 * (s + 1), r.begin() + 512 * (s + 2));
}

// Runs in the child of an exit test, so the pack it boots and the fields it changes do not reach
// the parent's memory. The later blocks rely on sectors that earlier ones wrote or left alone.
void childDataStore()
{
    cattest::boot(true);
    // The limits in the table of reads, sectors 127 and 128, rest on this size.
    childCheck(ham().dataStoreSectors.load() == 128, "a 128-sector store");
    {
        MgmtRequest w(sysop(0x16, 8, 10), sectors(4, 0x40));
        childCheck(ham().ProcessMgmtReq(w.r) == StatusCode::Success, "a 4-sector write");
        for (uint32_t s = 0; s < 4; ++s)
            childCheck(storeSector(10 + s) == Bytes(512, uint8_t(0x40 + s)), "sector written " + std::to_string(s));
    }
    // For a served read the window is a multiple of 1024 and the residual is the part of it beyond
    // the whole sectors. Length 3 holds one sector, so 512 bytes lie in a window of 1024 and 512
    // remain. A refused read has no window.
    struct Read {
        const char* what;
        uint8_t b7, b9;
        StatusCode status;
        size_t window;
        uint32_t resid;
    };
    // Start plus count may reach 128 but not pass it: 127 with one sector is served, 127 with two
    // is refused. Length is limited separately: 128 makes 64 sectors or 32 KiB, which is served,
    // and 130 makes 65, which is not.
    const Read reads[] = {
        {"length 0", 0, 10, StatusCode::Success, 0, 0},
        {"length 1: no whole sector", 1, 10, StatusCode::Success, 0, 0},
        {"length 3: one sector", 3, 10, StatusCode::Success, 1024, 512},
        {"two sectors", 4, 10, StatusCode::Success, 1024, 0},
        {"start 127 count 1", 2, 127, StatusCode::Success, 1024, 512},
        {"start 127 count 2", 4, 127, StatusCode::BadCommand, 0, 77},
        {"start 128", 2, 128, StatusCode::BadCommand, 0, 77},
        {"64 sectors: the whole pool", 128, 0, StatusCode::Success, 32 * 1024, 0},
        {"65 sectors: more than the pool", 130, 0, StatusCode::BadCommand, 0, 77},
    };
    for (const Read& c : reads) {
        const std::string what = c.what;
        MgmtRequest m(sysop(0x15, c.b7, c.b9));
        childCheck(ham().ProcessMgmtReq(m.r) == c.status, what + ": status");
        childCheck(m.r.dataWindow.GetLength() == c.window, what + ": window");
        childCheck(m.r.resid == c.resid, what + ": residual");
    }
    {
        // Still answering after the refusal, and the sectors in order.
        MgmtRequest m(sysop(0x15, 8, 10));
        childCheck(ham().ProcessMgmtReq(m.r) == StatusCode::Success, "read after a refusal");
        // These are the sectors written at the start, so the refused reads and the large one have
        // not disturbed them.
        childCheck(m.answer() == sectors(4, 0x40), "the 4 sectors in order");
    }
    {
        // Only the whole sectors sent: 2.5 sectors for a count of 4.
        Bytes part = sectors(3, 0x60);
        // 1280 bytes: two whole sectors and half of a third, whereas the command announces four.
        part.resize(512 * 2 + 256);
        MgmtRequest w(sysop(0x16, 8, 20), part);
        childCheck(ham().ProcessMgmtReq(w.r) == StatusCode::Success, "a short write");
        childCheck(storeSector(20) == Bytes(512, 0x60) && storeSector(21) == Bytes(512, 0x61), "whole sectors written");
        // Nothing in this child wrote sector 22 before, so zeros show that the half sector was
        // dropped and not padded and stored.
        childCheck(storeSector(22) == Bytes(512, 0), "the partial sector not written");
        // More than count: the rest is not written.
        MgmtRequest over(sysop(0x16, 2, 30), sectors(3, 0x70));
        childCheck(ham().ProcessMgmtReq(over.r) == StatusCode::Success, "a long write");
        // A length of 2 allows one sector although three are sent, so sector 31 keeps its zeros.
        childCheck(storeSector(30) == Bytes(512, 0x70) && storeSector(31) == Bytes(512, 0), "only count sectors");
    }
    {
        // A size word beyond the record: bounded by the record's room.
        ham().dataStoreSectors = 200;
        // Sector 128 is within the enlarged size word of 200, so the refusal has to come from the
        // length of the record itself. The same holds for the write at 150.
        MgmtRequest m(sysop(0x15, 2, 128));
        childCheck(ham().ProcessMgmtReq(m.r) == StatusCode::BadCommand, "past the record's room");
        MgmtRequest w(sysop(0x16, 2, 150), sectors(1, 0x11));
        childCheck(ham().ProcessMgmtReq(w.r) == StatusCode::BadCommand, "no write past the record");
        ham().dataStoreSectors = 128;
    }
    {
        CATLookupTable& clt = cattest::clt();
        // The counter has 16 bits and starts two ids before its end, so the three requests cross
        // the wrap: 0xFFFE, 0xFFFF, then 0.
        clt.SetNextUniqueId(0xFFFE);
        const uint16_t want[] = {0xFFFE, 0xFFFF, 0x0000};
        for (const uint16_t id : want) {
            MgmtRequest m(sysop(0x20));
            childCheck(ham().ProcessMgmtReq(m.r) == StatusCode::Success && m.r.resid == 1022, "unique id answered");
            // The id is answered high byte first, so 0xFFFE is sent as 0xFF, 0xFE.
            childCheck(m.answer() == Bytes{uint8_t(id >> 8), uint8_t(id)}, "unique id " + std::to_string(id));
        }
        childCheck(clt.GetNextUniqueId() == 1, "the counter advanced");
    }
    // Ends the child at once, without static destructors and without returning into the test
    // framework. The parent expects this exit code.
    std::_Exit(0);
}

// Adds nothing to CATTest but a suite name of its own. The root directory and the drive images
// that the tests use come from that base.
class SystemOperationsPackTest : public cattest::CATTest
{
};

TEST_F(SystemOperationsPackTest, DataStoreAccessAndUniqueIds)
{
    // The empty pattern accepts whatever the child prints, so the exit code decides.
    EXPECT_EXIT(childDataStore(), ::testing::ExitedWithCode(0), "");
}

// Reads of the data store go on while the pack unloads and the zone cache
// goes, as the system's shutdown has it: each is served whole or refused.
void childDataStoreAcrossAnUnload()
{
    cattest::boot(true);
    std::atomic<bool> stop{false};
    // Each read falls into exactly one of the three counts. They are atomic because the reader
    // thread adds to them while this thread polls them.
    std::atomic<int> served{0}, refused{0}, other{0};
    std::thread reader([&] {
        while (!stop.load()) {
            MgmtRequest m(sysop(0x15, 8, 0));
            const StatusCode rc = ham().ProcessMgmtReq(m.r);
            // Success alone is not enough: an answer shorter than the four sectors asked for is
            // counted as other, which fails the test.
            if (rc == StatusCode::Success && m.answer().size() == 4 * 512)
                ++served;
            else if (rc == StatusCode::DiskPackNotLoaded)
                ++refused;
            else
                ++other;
        }
    });
    // Polls for at most 6000 waits of 5 ms, about 30 seconds, so a reader that makes no progress
    // gives a failed check and not a hang.
    const auto waitFor = [](const std::atomic<int>& n) {
        for (int i = 0; i < 6000 && n.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return n.load() != 0;
    };
    // Without this wait the unload could come before the first read, and the test would show
    // nothing about reads under way.
    const bool someServed = waitFor(served);
    ham().UnloadDiskPack();
    SystemState& state = *SystemState::GetInstance();
    // The pointer is kept so that it can be put back once the accesses without it have been tried.
    ZoneMetaDataTracker* const cache = state.pZoneMetaDataTracker;
    state.pZoneMetaDataTracker = nullptr;
    const bool someRefused = waitFor(refused);
    stop.store(true);
    // The reader uses this function's locals by reference and must end before they go. After the
    // join the counts are final.
    reader.join();
    // Sent while the zone cache pointer is still null, so the write is tried in the same state as
    // the refused reads.
    MgmtRequest w(sysop(0x16, 2, 0), sectors(1, 0x50));
    const StatusCode written = ham().ProcessMgmtReq(w.r);
    state.pZoneMetaDataTracker = cache;
    childCheck(someServed && someRefused, "reads served before the unload and refused after it");
    childCheck(other.load() == 0, "no read answered otherwise");
    childCheck(written == StatusCode::DiskPackNotLoaded, "a write after the unload refused");
    // _Exit does not flush the stdio buffers, so messages still in them would be lost.
    std::fflush(nullptr);
    std::_Exit(0);
}

TEST_F(SystemOperationsPackTest, DataStoreAccessesAcrossAPackUnloadAreServedOrRefused)
{
    EXPECT_EXIT(childDataStoreAcrossAnUnload(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

// Every one of names is in the settings store exactly when want lists it, with its value.
template <size_t N>
void checkSettings(const char* const (&names)[N], const std::vector<std::pair<const char*, uint32_t>>& want,
                   const std::string& what)
{
    for (const char* name : names) {
        // No expected value is 12345, so a lookup that reports success without filling in the
        // value is noticed.
        uint32_t v = 12345;
        const bool there = FlashConfigData::GetInstance()->GetValueUint32(name, v) == StatusCode::Success;
        // The names are compared as strings; comparing the two char pointers would compare
        // addresses.
        const auto it = std::find_if(want.begin(), want.end(), [name](const auto& w) { return std::string(w.first) == name; });
        // Fails both ways: a wanted setting that is absent or has another value, and a setting
        // that is present though not wanted. The value is looked at only for a wanted one.
        childCheck(there == (it != want.end()) && (it == want.end() || v == it->second), what + ": " + name);
    }
}

// The settings as the store's file on the root holds them, "name value" lines.
std::map<std::string, uint32_t> storedSettings(const std::string& root)
{
    std::map<std::string, uint32_t> out;
    // The file is read because the settings were changed in a child process, whose memory the
    // parent cannot see.
    std::istringstream in(testsupport::readFile(root + "/rfa/FlashConfigData"));
    std::string name;
    unsigned long value = 0;
    while (in >> name >> value)
        out[name] = uint32_t(value);
    return out;
}

// The start marker is likewise looked for on disk, where it outlasts the process that made it.
bool markerMade(const std::string& root) { return std::filesystem::exists(root + "/rfa/FormatOnStart"); }

// ---- the factory reset, across the reboot it asks for ----

namespace reset {

struct Case {
    const char* what;
    bool disks;
    const char* setup;                      // settings before, "name value" pairs
    // Compared as a whole map, so a setting that survives without being listed fails the case too.
    std::map<std::string, uint32_t> after;  // every setting afterwards
    // Used as the regular expression that the child's error output must match.
    const char* reboot;                     // what the reboot says
};

// In demo mode the reset keeps demomode and scalefactor, drops readonly, and leaves maxlunsize at
// 2 and cleardisk at 0. Otherwise nothing remains. The row without disks must stay last, because
// the test deletes the drive images for it and does not make them again.
const Case kCases[] = {
    {"demo mode off", true, "readonly 1 leddimminglevel 9", {}, "rebootReason='Software initiated cleardisk'"},
    {"demo mode on", true, "demomode 1 scalefactor 50 readonly 1",
     {{"demomode", 1}, {"scalefactor", 50}, {"maxlunsize", 2}, {"cleardisk", 0}},
     "rebootReason='Software initiated cleardisk'"},
    {"no disks", false, "readonly 1", {}, "HAManager::Reboot called."},
};

// Answers, then waits for the reboot; the parent checks what it left.
void childReset(const Case& c)
{
    if (c.disks)
        cattest::boot(true);
    else
        packtest::bootOnRoot(std::getenv(cattest::kRootVariable), true);
    FlashConfigData& flash = *FlashConfigData::GetInstance();
    // Settings left by the previous row's child are on the same root, so they are removed before
    // this row's own are stored.
    flash.DeleteConfigFile();
    std::istringstream in(c.setup);
    std::string name;
    unsigned long value;
    while (in >> name >> value)
        flash.SetValueUint32(name.c_str(), value);
    MgmtRequest m(sysop(0x02));
    childCheck(ham().ProcessMgmtReq(m.r) == StatusCode::Success, "the reset answered");
    // The request is answered before the reboot, which then ends the process during this wait of
    // 60 seconds. Exit code 3 is reached only when no reboot came.
    taskDelay(60 * sysClkRateGet());
    std::_Exit(3);
}

}  // namespace reset

TEST_F(SystemOperationsPackTest, TheFactoryResetKeepsOnlyDemoSettingsMarksThePackWithDisksAndReboots)
{
    for (const reset::Case& c : reset::kCases) {
        SCOPED_TRACE(c.what);
        if (!c.disks)
            for (unsigned slot : {0u, 1u})
                std::filesystem::remove(image(slot));
        // The marker from the row before would otherwise make the row without disks fail.
        std::filesystem::remove(m_root + "/rfa/FormatOnStart");
        // The child has to end with the restart code and also print the row's reboot text, which
        // tells a reset with disks from one without.
        EXPECT_EXIT(reset::childReset(c), ::testing::ExitedWithCode(OVU_RESTART_EXIT_CODE), c.reboot);
        EXPECT_EQ(markerMade(m_root), c.disks) << "the next start clears the pack only with disks";
        EXPECT_EQ(storedSettings(m_root), c.after);
    }
}

namespace {

// Ids 1 and 3 alike: answered at once, the safe reboot a second later.
void childShutdown(uint8_t id)
{
    cattest::boot(true);
    MgmtRequest m(sysop(id));
    childCheck(ham().ProcessMgmtReq(m.r) == StatusCode::Success, "answered before the reboot");
    taskDelay(60 * sysClkRateGet());
    std::_Exit(3);
}

// Both ids must end with the restart code, not merely exit. A child still alive after its wait
// ends with 3 and fails.
TEST_F(SystemOperationsPackTest, ShutdownRebootsSafelyAfterTheAnswer)
{
    for (const uint8_t id : {uint8_t(0x01), uint8_t(0x03)})
        EXPECT_EXIT(childShutdown(id), ::testing::ExitedWithCode(OVU_RESTART_EXIT_CODE),
                    "HAManager::Reboot called.") << unsigned(id);
}

}  // namespace

namespace {

Bytes be64(uint64_t v)
{
    Bytes b(8);
    // Most significant byte first: 1024 becomes six zero bytes, 0x04 and 0x00.
    for (int i = 0; i < 8; ++i)
        b[i] = uint8_t(v >> (56 - 8 * i));
    return b;
}

// The pending creates of the request manager's record: count at 12, u64
// maximum LBAs from 16, little-endian.
std::vector<uint64_t> pendingCreates()
{
    std::vector<uint64_t> out;
    // An entry of length 0 has no record to read, which counts as no pending creates.
    if (cattest::z0it().GetEntry(HRManager::LunRecordId)->length == 0)
        return out;
    const Bytes s = cattest::readRecord(HRManager::LunRecordId, 512);
    // The low byte of the count is enough here. The 512 bytes read have room for 62 entries of
    // eight bytes after the first 16.
    for (uint32_t i = 0; i < s[12]; ++i) {
        uint64_t v = 0;
        // Starts at the highest byte, since the value is stored lowest byte first and each step
        // shifts the earlier bytes up.
        for (int k = 7; k >= 0; --k)
            v = v << 8 | s[16 + 8 * i + k];
        out.push_back(v);
    }
    return out;
}

void childLunOperations()
{
    cattest::boot(true);
    struct Create {
        uint64_t bytes;
        uint8_t linkFlag;
        StatusCode status;
        uint64_t pendingMaxLba;  // when accepted; kDefault: the pack's default size
        bool linkReset;
    };
    // The pack's default size is known only after the boot, so this mark stands in the table and
    // is replaced in the loop.
    constexpr uint64_t kDefault = ~0ull;
    // An accepted size becomes a maximum LBA of bytes / 512 - 1: 1024 gives 1 and 2^30 gives 2^21
    // - 1. The nonzero sizes below 1024 take the pack's default, and 2^44 + 1024 is refused.
    const Create creates[] = {
        {1024, 0, StatusCode::Success, 1, false},
        {512, 0, StatusCode::Success, kDefault, false},
        {1023, 1, StatusCode::Success, kDefault, true},
        {1ull << 30, 1, StatusCode::Success, (1ull << 21) - 1, true},
        {0, 1, StatusCode::InternalError, 0, false},  // wraps to 2^64 - 1: refused, link left alone
        {(1ull << 44) + 1024, 1, StatusCode::InternalError, 0, false},
    };
    for (const Create& c : creates) {
        const std::string what = "create " + std::to_string(c.bytes);
        Bytes p = be64(c.bytes);
        p.push_back(0xFF);  // byte 8 not used
        p.push_back(c.linkFlag);
        // Accepted creates stay pending from row to row, so the checks compare with the number
        // before the request and look at the last entry.
        const size_t before = pendingCreates().size();
        MgmtRequest m(sysop(0x12), p);
        childCheck(ham().ProcessMgmtReq(m.r) == c.status, what + ": status");
        const std::vector<uint64_t> now = pendingCreates();
        const uint64_t want = c.pendingMaxLba == kDefault ? SystemDrivePackInfo.GetMaxDefaultLBA() : c.pendingMaxLba;
        if (c.status == StatusCode::Success)
            childCheck(now.size() == before + 1 && now.back() == want, what + ": pending maximum LBA");
        else
            childCheck(now.size() == before, what + ": nothing pending");
        // Reads and clears the flag in one step, so the next row starts without it. A refused
        // create leaves it clear even with the link byte set.
        childCheck(ham().linkResetAfterReply.exchange(false) == c.linkReset, what + ": link reset");
    }

    // Delete: unique id in bytes 0-1, LUN in byte 2.
    CATLookupTable& clt = cattest::clt();
    unsigned long lun = 0;
    {
        // The LUN is created directly in the lookup table with a known unique id, 0x1234. The call
        // is made with the table's lock held, and the tracked changes are committed after its
        // release.
        IOTracker iot(IOTracker::RW);
        clt.rCLTLock.Lock();
        childCheck(clt.createLun(lun, 1 << 20, 0x1234, iot) == StatusCode::Success, "a LUN to delete");
        clt.rCLTLock.LockRelease();
        iot.commit();
    }
    // The right LUN number with an id one higher, 0x1235: the number alone must not be enough to
    // delete. Byte 3 is the same in both deletes, so the link flag differs only through the
    // outcome.
    MgmtRequest wrongId(sysop(0x13), {0x12, 0x35, uint8_t(lun), 1});
    childCheck(ham().ProcessMgmtReq(wrongId.r) != StatusCode::Success, "another unique id is refused");
    childCheck(!ham().linkResetAfterReply.load(), "a refused delete leaves the link");
    MgmtRequest del(sysop(0x13), {0x12, 0x34, uint8_t(lun), 1});
    childCheck(ham().ProcessMgmtReq(del.r) == StatusCode::Success, "deleted by id and number");
    childCheck(ham().linkResetAfterReply.exchange(false), "the link reset after the delete");

    // Any nonzero byte turns automatic creation on; saved.
    const Bytes autos[] = {{0, 0, 1, 0}, {0, 0, 0, 0}, {0, 0, 0, 9}};
    for (const Bytes& a : autos) {
        // Bytes 2 and 3 are tested separately. The row of zeros in the middle turns the option off
        // again, so the last row shows that byte 3 alone can turn it on.
        const bool on = a[2] != 0 || a[3] != 0;
        MgmtRequest m(sysop(0x14), a);
        childCheck(ham().ProcessMgmtReq(m.r) == StatusCode::Success, "automatic creation answered");
        childCheck(ham().mAutoLunCreate.load() == on, "automatic creation in memory");
        // The record is read as well as the field, as the option has to be written out and not
        // just changed in memory.
        const Bytes s = cattest::readRecord(hamstate::EntryId, 512);
        childCheck(hamstate::le32(s.data() + hamstate::AutoLunCreateAt) == (on ? 1u : 0u), "automatic creation saved");
    }
    // The deleted LUN's clean-up task may still run: no exit-time destructors under it.
    std::fflush(nullptr);
    std::_Exit(0);
}

TEST_F(SystemOperationsPackTest, LunsAreCreatedDeletedAndAutoCreationSaved)
{
    EXPECT_EXIT(childLunOperations(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// Most significant byte first, the order in which the requests here carry their 32-bit parameters.
Bytes be32Bytes(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// 2^31 sectors of 512 bytes are 1 TiB, and adding 2^31 - 1 before the shift rounds up. A maximum
// LBA of 2^32 - 1 gives 2, and one of 1 gives 1.
uint32_t packTiB() { return uint32_t((SystemDrivePackInfo.GetMaxDefaultLBA() + (1ull << 31) - 1) >> 31); }

// No change, or only the setting: no reboot (waited for past the timer's second).
void childResizeWithoutReboot()
{
    cattest::boot(true);
    FlashConfigData& flash = *FlashConfigData::GetInstance();
    flash.DeleteConfigFile();
    // The pack already has this size but no setting says so, so the request has a setting to store
    // and no pack to change.
    MgmtRequest setting(sysop(0x0F), be32Bytes(packTiB()));
    childCheck(ham().ProcessMgmtReq(setting.r) == StatusCode::Success, "resize to the pack's size");
    uint32_t stored = 0;
    childCheck(flash.GetValueUint32(FlashConfigData::MaxLunSize, stored) == StatusCode::Success && stored == packTiB(),
               "the setting stored");
    childCheck(testsupport::postedToEventLog("but no reboot needed as diskpack correct!"), "the setting-only text");
    flash.DeleteConfigFile();
    // Now the setting is there beforehand and alone. The request has nothing to change, and a DDR
    // mode found afterwards could only have been written by it.
    flash.SetValueUint32(FlashConfigData::MaxLunSize, packTiB());
    MgmtRequest same(sysop(0x0F), be32Bytes(packTiB()));
    childCheck(ham().ProcessMgmtReq(same.r) == StatusCode::Success, "resize with no change");
    childCheck(testsupport::postedToEventLog("ignored because no change was required!"), "the ignored text");
    uint32_t ddr = 7;
    childCheck(flash.GetValueUint32(FlashConfigData::DDRMode, ddr) != StatusCode::Success, "nothing more written");
    // A reboot would end the child during these five seconds with another exit code, so reaching
    // the exit below shows that none was started.
    taskDelay(5 * sysClkRateGet());
    std::_Exit(0);
}

void childResizeWithReboot()
{
    cattest::boot(true);
    FlashConfigData::GetInstance()->DeleteConfigFile();
    // The size asked for, for the parent to find in the settings.
    const uint32_t size = packTiB() + 1;
    // The size depends on the booted pack, which the parent does not have, so it is passed through
    // a file on the shared root.
    FILE* f = std::fopen((std::string(std::getenv(cattest::kRootVariable)) + "/size-asked").c_str(), "w");
    // Closing is part of the check: the reboot ends this process, and the number must be on disk
    // before that.
    childCheck(f != nullptr && std::fprintf(f, "%u\n", size) > 0 && std::fclose(f) == 0, "the size noted");
    MgmtRequest m(sysop(0x0F), be32Bytes(size));
    childCheck(ham().ProcessMgmtReq(m.r) == StatusCode::Success, "resize to another size");
    taskDelay(60 * sysClkRateGet());
    std::_Exit(3);
}

TEST_F(SystemOperationsPackTest, ResizeRebootsOnlyWhenThePackMustChange)
{
    EXPECT_EXIT(childResizeWithoutReboot(), ::testing::ExitedWithCode(0), "");
    std::filesystem::remove(m_root + "/rfa/FormatOnStart");
    EXPECT_EXIT(childResizeWithReboot(), ::testing::ExitedWithCode(OVU_RESTART_EXIT_CODE), "HAManager::Reboot called.");
    const std::map<std::string, uint32_t> stored = storedSettings(m_root);
    // The leading "0" turns an empty file into 0, which the next check reports, where stoul would
    // throw. The number is read as decimal in spite of it.
    const uint32_t asked = uint32_t(std::stoul("0" + testsupport::readFile(m_root + "/size-asked")));
    EXPECT_NE(asked, 0u);
    // The setting is looked up only if present, because at() throws for a missing name and would
    // hide which value was wrong.
    EXPECT_EQ(stored.count("maxlunsize") ? stored.at("maxlunsize") : 0u, asked);
    EXPECT_TRUE(stored.count("ddrmode") && stored.at("ddrmode") <= 1) << "the redundancy choice kept";
    EXPECT_TRUE(markerMade(m_root)) << "the pack cleared at the next start";
}

}  // namespace

namespace {

// Asks for the status as the host does: four bytes, high byte first, leaving a residual of 1024 -
// 4. An answer of another length gives -1, which no format status here equals.
int formatStatus()
{
    MgmtRequest m(sysop(0x0E));
    EXPECT_EQ(ham().ProcessMgmtReq(m.r), StatusCode::Success);
    EXPECT_EQ(m.r.resid, 1020u);
    const Bytes a = m.answer();
    return a.size() == 4 ? int(uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3]) : -1;
}

// The worker's result: the status once it is no longer 16 (bounded wait).
int formatOutcome()
{
    // Bounded at 3000 ticks. When the time is up the pending value is returned, so the caller's
    // comparison fails and the test does not hang.
    for (int i = 0; i < 3000; ++i) {
        int s = 0;
        tMgmtAsyncWorker.GetFormatCommandStatus(s);
        if (s != AsyncWorker::kFormatPending)
            return s;
        taskDelay(1);
    }
    return AsyncWorker::kFormatPending;
}

Bytes partitionParams(uint32_t lun, uint32_t scheme, uint32_t type, const std::string& label)
{
    // Three 32-bit words, LUN, scheme and type, take 12 bytes, and a label field of 128 bytes
    // follows, filled up with zeros. A label of 128 characters fills the field and leaves no NUL.
    Bytes p = be32Bytes(lun);
    for (uint32_t v : {scheme, type})
        for (uint8_t b : be32Bytes(v))
            p.push_back(b);
    p.insert(p.end(), label.begin(), label.end());
    p.resize(12 + 128, 0);
    return p;
}

TEST_F(SystemOperationsTest, FormatsRunOnTheWorkerAndReportThroughTheStatus)
{
    ASSERT_NE(tMgmtAsyncWorker.queue(), nullptr);
    const StatusCode ok = StatusCode::Success, bad = StatusCode::InternalError;
    // The writers are given fixed results and their calls are recorded, which lets the test choose
    // which step fails. The order is partition table, GPT, FAT32.
    setFormatWriterResults(ok, ok, ok);
    tMgmtAsyncWorker.SetFormatCommandStatus(0);
    EXPECT_EQ(formatStatus(), 0);

    struct Case {
        const char* what;
        uint8_t id;
        Bytes params;
        StatusCode mbr, gpt, fat;
        StatusCode answer;
        // 0 after success or a refusal, 2 when the MBR writer fails, and 8 when the FAT32 or the
        // GPT writer fails.
        int outcome;                      // status afterwards
        std::vector<std::string> calls;   // writer:lun:os-or-label
    };
    const std::string longLabel(128, 'L');
    // A failed MBR ends the job before FAT32 is called. Of a label without a NUL, 127 characters
    // are used. For GPT, types 8, 4 and 0 reach the writer as 1, 2 and 0, and no FAT32 follows.
    // The refused rows call no writer.
    const Case cases[] = {
        {"FAT32 of LUN 2", 0x0C, {0, 0, 0, 0, 0, 0, 0, 2}, ok, ok, ok, ok, 0, {"mbr:2:0", "fat32:2:Volname"}},
        {"format type 1", 0x0C, {0, 0, 0, 1, 0, 0, 0, 0}, ok, ok, ok, StatusCode::FunctionNotImplemented, 0, {}},
        {"partition table fails", 0x0C, {0, 0, 0, 0, 0, 0, 0, 0}, bad, ok, ok, ok, 2, {"mbr:0:0"}},
        {"FAT32 fails", 0x0C, {0, 0, 0, 0, 0, 0, 0, 0}, ok, ok, bad, ok, 8, {"mbr:0:0", "fat32:0:Volname"}},
        {"MBR with its label", 0x10, partitionParams(1, 1, 0, "Photos"), ok, ok, ok, ok, 0, {"mbr:1:0", "fat32:1:Photos"}},
        {"a label without its NUL", 0x10, partitionParams(0, 1, 0, longLabel), ok, ok, ok, ok, 0,
         {"mbr:0:0", "fat32:0:" + std::string(127, 'L')}},
        {"scheme 1 type 4", 0x10, partitionParams(0, 1, 4, "x"), ok, ok, ok, StatusCode::FunctionNotImplemented, 0, {}},
        {"scheme 2", 0x10, partitionParams(0, 2, 0, "x"), ok, ok, ok, StatusCode::FunctionNotImplemented, 0, {}},
        {"GPT type 8: Linux", 0x10, partitionParams(3, 3, 8, ""), ok, ok, ok, ok, 0, {"gpt:3:1"}},
        {"GPT type 4: Mac", 0x10, partitionParams(3, 3, 4, ""), ok, ok, ok, ok, 0, {"gpt:3:2"}},
        {"GPT type 0: Windows", 0x10, partitionParams(3, 3, 0, ""), ok, ok, ok, ok, 0, {"gpt:3:0"}},
        {"GPT fails", 0x10, partitionParams(3, 3, 0, ""), ok, bad, ok, ok, 8, {"gpt:3:0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setFormatWriterResults(c.mbr, c.gpt, c.fat);
        // A refused request must leave this 0 alone, and an accepted one has to come back to its
        // outcome through the pending value.
        tMgmtAsyncWorker.SetFormatCommandStatus(0);
        MgmtRequest m(sysop(c.id), c.params);
        // For an accepted format this is only the answer to queueing it. How the writing went is
        // known from the status, after the worker has run.
        EXPECT_EQ(ham().ProcessMgmtReq(m.r), c.answer);
        EXPECT_EQ(formatOutcome(), c.outcome);
        EXPECT_EQ(formatStatus(), c.outcome);
        std::vector<std::string> calls;
        for (const FormatWriterCall& w : formatWriterCalls())
            calls.push_back(std::string(w.writer) + ":" + std::to_string(w.lun) + ":" +
                            (std::string(w.writer) == "fat32" ? w.label : std::to_string(w.whichOS)));
        // The whole list is compared, so an additional call or another order fails as well as a
        // missing one.
        EXPECT_EQ(calls, c.calls);
    }
    setFormatWriterResults(ok, ok, ok);

    // A format pending: the next one is refused and the pending label kept.
    tMgmtAsyncWorker.SetFormatCommandStatus(AsyncWorker::kFormatPending);
    EXPECT_EQ(formatStatus(), 16);
    std::ostringstream dump;
    ham().Dump(dump, true);
    EXPECT_NE(dump.str().find("formatFat32CommandStatus: 16\n"), std::string::npos) << dump.str();
    for (const uint8_t id : {uint8_t(0x0C), uint8_t(0x10)}) {
        MgmtRequest again(sysop(id), partitionParams(0, 1, 0, "x"));
        EXPECT_EQ(ham().ProcessMgmtReq(again.r), StatusCode::InternalError) << unsigned(id);
    }
    // Another job leaves the status; scheme 1 with type 3 writes nothing.
    tMgmtAsyncWorker.doWork({5, 0, 1, 0});
    // doWork is called directly, on the test's own thread, so its effect on the status can be read
    // at once without polling.
    EXPECT_EQ(formatStatus(), AsyncWorker::kFormatPending);
    tMgmtAsyncWorker.doWork({0, 0, 1, 3});
    EXPECT_EQ(formatStatus(), 0);
    EXPECT_TRUE(formatWriterCalls().empty());

    // A job that cannot be sent: refused, and not left pending.
    const MSG_Q_ID q = tMgmtAsyncWorker.queue();
    // The real queue is remembered and put back below; without it the worker would receive no
    // further jobs.
    tMgmtAsyncWorker.setQueueForTest(nullptr);
    MgmtRequest lost(sysop(0x0C), Bytes(8, 0));
    EXPECT_EQ(ham().ProcessMgmtReq(lost.r), StatusCode::InternalError);
    // A status left pending here would make the manager refuse each later format, as the two
    // refusals above show.
    EXPECT_EQ(formatStatus(), 0);
    tMgmtAsyncWorker.setQueueForTest(q);
    clearFormatWriterResults();
}

}  // namespace

namespace {

Bytes text(const std::string& t)
{
    Bytes b(t.begin(), t.end());
    // The settings text is sent with its terminating NUL, which the string's own range does not
    // include.
    b.push_back(0);
    return b;
}

void childFlashConfig()
{
    cattest::boot(true);
    FlashConfigData& flash = *FlashConfigData::GetInstance();
    struct Case {
        const char* what;
        const char* text;
        bool button;
        StatusCode status;
        std::vector<std::pair<const char*, uint32_t>> stored;  // every setting afterwards
        bool rebootOnLinkDown;
    };
    // A refused allowhostcommand does not keep a later encryptdiag from being stored, but a wrong
    // demomode stops the text there, still with Success. "regionscalefactor 8" sets scalefactor,
    // as names match inside words. Turning demo mode off writes scalefactor 1 and zeros for
    // cleardisk and maxlunsize.
    const Case cases[] = {
        {"allowhostcommand without the button", "allowhostcommand 1 encryptdiag 0", false, StatusCode::InternalError,
         {{"encryptdiag", 0}}, false},
        {"allowhostcommand with the button", "allowhostcommand 1 encryptdiag 0", true, StatusCode::Success,
         {{"allowhostcommand", 1}, {"encryptdiag", 0}}, false},
        {"allowhostcommand without a value", "allowhostcommand x", true, StatusCode::InternalError, {}, false},
        {"a wrong demomode stops", "demomode 2 readonly 1", false, StatusCode::Success, {}, false},
        {"names are substrings", "hreadonly 1", false, StatusCode::Success, {{"readonly", 1}, {"nobgthreads", 1}}, true},
        {"demo mode on", "regionscalefactor 8 demomode 1", false, StatusCode::Success,
         {{"demomode", 1}, {"scalefactor", 8}, {"maxlunsize", 2}}, false},
        {"demo mode off", "demomode 0", false, StatusCode::Success,
         {{"demomode", 0}, {"scalefactor", 1}, {"cleardisk", 0}, {"maxlunsize", 0}}, false},
        {"a wrong encryptdiag", "encryptdiag 2", false, StatusCode::Success, {}, false},
    };
    // The names the cases can touch. One that a case does not list must be absent afterwards, so a
    // side effect on another setting is caught.
    const char* all[] = {"allowhostcommand", "demomode",    "scalefactor", "maxlunsize", "cleardisk",
                         "readonly",         "nobgthreads", "encryptdiag"};
    for (const Case& c : cases) {
        const std::string what = c.what;
        // Settings, link flag and button are set anew for each case, so the order of the cases
        // does not matter.
        flash.DeleteConfigFile();
        ham().rebootOnLinkDown = false;
        simSetFrontPanelButton(c.button);
        MgmtRequest m(sysop(0x09), text(c.text));
        childCheck(ham().ProcessMgmtReq(m.r) == c.status, what + ": status");
        checkSettings(all, c.stored, what);
        childCheck(ham().rebootOnLinkDown.load() == c.rebootOnLinkDown, what + ": reboot on link down");
    }
    simSetFrontPanelButton(false);
    ham().rebootOnLinkDown = false;
    std::_Exit(0);
}

TEST_F(SystemOperationsPackTest, SettingsChangeByNameAndAllowHostCommandNeedsTheButton)
{
    EXPECT_EXIT(childFlashConfig(), ::testing::ExitedWithCode(0), "");
}

// The host's used capacity is taken unless NTFS and HFS+ volumes are both
// on the pack; the answer is Success either way.
void childUsedCapacity()
{
    cattest::boot(true);
    // The daemon's choice of view is read from the text of its dump, so the lambda below depends
    // on the exact spacing of that line.
    DiskUtilizationDaemon& dud = *DiskUtilizationDaemon::GetInstance();
    childCheck(dud.diskPackLoaded(), "the daemon has the pack");
    const auto hostView = [&] {
        std::ostringstream out;
        dud.Dump(out, false);
        return out.str().find("mbShowCapacityHostView  : 1") != std::string::npos;
    };
    // The registry counts the volumes: NTFS on LUN 0, HFS+ on LUN 1.
    FilesystemManager& fm = *FilesystemManager::GetInstance();
    const auto ntfs = [&](uint32_t lun) { childCheck(fm.AddNtfsPartitionBootSector(lun, 1, fixtures::ntfs()), "NTFS"); };
    const auto hfs = [&](uint32_t lun) {
        childCheck(fm.AddHfsPlusVolumeHeader(lun, 1, fixtures::hfsHeader(1000, {}, 4096)), "HFS+");
    };
    struct Case {
        const char* what;
        bool withNtfs, withHfs;
        bool hostView;
    };
    const Case cases[] = {
        {"no volumes", false, false, true},
        {"NTFS and HFS+", true, true, false},
        {"NTFS only", true, false, true},
        {"HFS+ only", false, true, true},
    };
    const Bytes used = {0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 2};
    for (const Case& c : cases) {
        const std::string what = c.what;
        // The volumes of the previous case are removed first, as the registry keeps them and the
        // choice depends on which kinds it holds.
        fm.Remove(0);
        fm.Remove(1);
        if (c.withNtfs)
            ntfs(0);
        if (c.withHfs)
            hfs(1);
        // Start from the other view, so each case shows its own choice.
        if (c.hostView)
            dud.displayArrayCapacity();
        else
            dud.SetUsedCapacityHost(1);
        // Confirms that the starting view is the opposite one. Without this, a request that did
        // nothing could pass.
        childCheck(hostView() != c.hostView, what + ": the view before");
        MgmtRequest m(sysop(0x0B), used);
        // The status is Success even when the capacity is not taken, so the view afterwards is
        // what tells the two apart.
        childCheck(ham().ProcessMgmtReq(m.r) == StatusCode::Success, what + ": status");
        childCheck(hostView() == c.hostView, what + ": the view after");
    }
    std::_Exit(0);
}

TEST_F(SystemOperationsPackTest, UsedCapacityOfTheHostIsRefusedOnlyWithNtfsAndHfsPlus)
{
    EXPECT_EXIT(childUsedCapacity(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
