/*
 * Drives the disk utilisation daemon over settable counts and checks what an evaluation leaves
 * behind: watermark status, scavenger priority, write slow-down and throttle ticks, posted events,
 * created LUNs and housekeeping reports. A case sets fields of the fake source, calls load() or
 * update(), and reads the result from the daemon and its neighbour singletons. Those singletons
 * outlive a case, so the fixtures set and clear them around it. The heap check and the runs on a
 * simulated pack take place in child processes, which report through their exit code.
 */
#include "system/DiskUtilizationDaemon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "cat/ClusterManager.h"
#include "host/HRManager.h"
#include "host/TopEnd.h"
#include "hostfs/FilesystemManager.h"
#include "pack/EventLogManager.h"
#include "platform/FlashConfigData.h"
#include "reclaim/ClusterScavenger.h"
#include "sim/SimControl.h"
#include "pack/PackRestartSupport.h"
#include "support/ChildCheck.h"
#include "support/ConsoleText.h"
#include "support/SimRoot.h"
#include "system/SystemManager.h"
#include "util/EventManager.h"
#include "util/IOTracker.h"

namespace {

using testsupport::ConsoleCapture;
using Prio = JobControlBlock::Priority;

// Counts as the managers would give them. 1,000,000 clusters a zone and 100
// potential zones make 10^8 user clusters, enough for red mode's 0x80000 free.
struct FakeSources : DUDSources
{
    // The daemon's total is (potential - (allocated - inUse)) * perZone, here (100 - (10 - 10)) *
    // 1,000,000 = 10^8. One percent is thus a million clusters, and the used counts in the cases
    // can be read as percentages.
    uint64_t perZone = 1000000;
    uint32_t inUse = 10;
    // 2^30 clusters of 4 KiB are 4 TiB, far above the 2 GiB below which the rule for physically
    // free zones applies, so cases about other rules are not disturbed by it.
    uint64_t unallocated = 1ull << 30;
    uint64_t allocatedCl = 0;
    unsigned long potential = 100;
    unsigned long allocated = 10;
    unsigned long freeZones = 50;
    unsigned long physicalFree = 50;
    bool selfMirrored = false;
    bool degraded = false;
    uint16_t options = 0;
    uint32_t disks = 3;
    uint32_t bits = 12;
    // Independent of perZone and bits, whose product would be about 3.8 GiB. It sets how many
    // zones make up the 20 GiB reserve: 20 at this value.
    uint64_t zoneBytes = 1ull << 30;
    uint32_t hfs = 0;
    bool autoLun = false;
    uint32_t luns = 1;
    uint64_t lunSectors = 1;
    uint32_t lunLimit = 100;  // createLun fails past this many
    uint32_t created = 0;
    uint64_t heap = 0;

    uint64_t clustersPerZone() override { return perZone; }
    uint32_t zonesInUse() override { return inUse; }
    uint64_t unallocatedClusters() override { return unallocated; }
    uint64_t allocatedClusters() override { return allocatedCl; }
    bool initialScanDone() override { return true; }
    StatusCode selfMirroredZoneTotal(unsigned long& c) override
    {
        c = 0;
        return StatusCode::Success;
    }
    StatusCode freeZoneCount(unsigned long& c, IOTracker&) override
    {
        c = freeZones;
        return StatusCode::Success;
    }
    StatusCode zoneCounts(unsigned long& p, unsigned long& a, IOTracker&) override
    {
        p = potential;
        a = allocated;
        return StatusCode::Success;
    }
    StatusCode physicalFreeZoneCount(unsigned long& c, IOTracker&) override
    {
        c = physicalFree;
        return StatusCode::Success;
    }
    bool selfMirroredZones() override { return selfMirrored; }
    bool degradedZones(IOTracker&) override { return degraded; }
    uint16_t zoneTableOptions() override { return options; }
    uint32_t availableDisks(IOTracker&) override { return disks; }
    uint32_t clusterSizeBits() override { return bits; }
    uint64_t zoneSizeBytes() override { return zoneBytes; }
    uint32_t hfsPlusVolumes() override { return hfs; }
    bool autoLunCreate() override { return autoLun; }
    uint32_t lunCount() override { return luns; }
    uint64_t lunSizeSectors() override { return lunSectors; }
    StatusCode createLun() override
    {
        if (luns >= lunLimit)
            return StatusCode::InternalError;
        ++luns;
        ++created;
        return StatusCode::Success;
    }
    uint64_t maxBytesAlloc() override { return heap; }
};

constexpr uint64_t kTotal = 100000000;  // user clusters of the default fake

// SetUp() installs the fake but loads nothing: a case sets the counts first and then calls load().
// It also clears the slow mode, because the daemon traces a slow-down on entry alone and a mode
// left by an earlier case would hide the message.
class DUDTest : public testsupport::SimRootTest
{
protected:
    void SetUp() override
    {
        SimRootTest::SetUp();
        // The settings the loads read, whatever an earlier case left.
        FlashConfigData::GetInstance()->SetValueUint32("scalefactor", 1);
        FlashConfigData::GetInstance()->SetValueUint32("demomode", 0);
        dud()->setSources(&fake);
        TopEnd::GetInstance()->clearOneAtATime();
        TopEnd::GetInstance()->setForcedOneAtATime(false);
        ClusterScavenger::GetInstance()->SetPriority(Prio::MINIMAL);
    }
    void TearDown() override
    {
        // The pack goes before the sources, and the sources before `fake` is destroyed. The slow
        // mode and the throttle ticks sit in other singletons and have to be cleared separately.
        dud()->UnloadDiskPack();
        dud()->setSources(nullptr);
        TopEnd::GetInstance()->clearOneAtATime();
        HRManager::GetInstance()->mNonCMThrottleTicks.store(0);
        SimRootTest::TearDown();
    }
    static DiskUtilizationDaemon* dud() { return DiskUtilizationDaemon::GetInstance(); }
    static uint32_t ticks() { return HRManager::GetInstance()->mNonCMThrottleTicks.load(); }
    static bool slow() { return TopEnd::GetInstance()->isAutomaticOneAtATime(); }
    // The event manager's count of dropped watermark events stands for the number of posts. It
    // runs on across cases, so they compare the difference around a step.
    static uint32_t posts() { return EventManager::GetInstance()->DroppedEvents(eDUDWMark); }
    // A load over the fake; what it traced.
    std::string load()
    {
        ConsoleCapture capture;
        dud()->LoadDiskPack();
        return capture.text();
    }
    std::string update()
    {
        ConsoleCapture capture;
        dud()->DUDUpdate(false);
        return capture.text();
    }

    FakeSources fake;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The watermark status, the scavenger's priority and the write slow-down over
// the fill level at one load.
TEST_F(DUDTest, FillLevelSetsStatusPriorityAndSlowDown)
{
    struct Case
    {
        const char* name;
        uint64_t used;
        uint32_t hfs;
        uint32_t status;
        Prio priority;
        bool slow;
        uint32_t ticks;
        const char* traced;  // nullptr: no slow-down line
    };
    // Thresholds are met at equality: 84,999,999 clusters are 84.99 % and set nothing, 85,000,000
    // set LOW. Below 0x80000 free clusters the expected ticks grow with the shortfall: a shortfall
    // of 1 gives 1 / 4369 = 0 ticks, though writes already go one at a time, and no free cluster
    // gives 524288 / 4369 = 120. More used than the total counts as none free. An HFS+ volume
    // doubles the ticks.
    const Case cases[] = {
        {"empty", 0, 0, 0, Prio::MINIMAL, false, 0, nullptr},
        {"just below low", 84999999, 0, 0, Prio::MINIMAL, false, 0, nullptr},
        {"at low", 85000000, 0, 0x1, Prio::RELAYOUT, false, 0, nullptr},
        {"at high: no throttle", 95000000, 0, 0x2, Prio::ELEVATED, false, 0, nullptr},
        {"red", 99000000, 0, 0x2, Prio::ELEVATED, true, 4, "Disk getting full - Transitioning"},
        {"red with HFS+ doubles", 99000000, 1, 0x2, Prio::ELEVATED, true, 8, "Disk getting full"},
        {"free exactly 0x80000: red", kTotal - 0x80000, 0, 0x2, Prio::ELEVATED, true, 4, "Disk getting full"},
        {"free 0x7FFFF: purple, 0 ticks", kTotal - 0x7FFFF, 0, 0x2, Prio::ELEVATED, true, 0,
         "Disk getting critically full - Transitioning to synchronous one-at-a-time I/O mode"},
        {"used equals total: purple", kTotal, 0, 0x2, Prio::ELEVATED, true, 0x80000 / 4369, "critically full"},
        {"used above total", kTotal + 5, 0, 0x2, Prio::ELEVATED, true, 0x80000 / 4369, "critically full"},
        {"purple with HFS+ doubles", kTotal, 1, 0x2, Prio::ELEVATED, true, 2 * (0x80000 / 4369),
         "critically full"},
    };
    // The expected ticks are written for 60 a second, where 120 ticks are 2 s. At another rate the
    // table would not hold, so the test stops here.
    ASSERT_EQ(sysClkRateGet(), 60);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.allocatedCl = c.used;
        fake.hfs = c.hfs;
        // Each case has to enter the slow mode afresh, or those after the first red one would
        // trace nothing.
        TopEnd::GetInstance()->clearOneAtATime();
        ClusterScavenger::GetInstance()->SetPriority(Prio::MINIMAL);
        const std::string text = load();
        EXPECT_EQ(dud()->mWatermarkStatus.load(), c.status);
        EXPECT_EQ(ClusterScavenger::GetInstance()->GetPriority(), c.priority);
        EXPECT_EQ(slow(), c.slow);
        EXPECT_EQ(ticks(), c.ticks);
        if (c.traced) {
            EXPECT_TRUE(has(text, c.traced)) << text;
            EXPECT_TRUE(has(text, "DUD: (freeClusters=")) << text;
        } else {
            EXPECT_FALSE(has(text, "Transitioning to synchronous")) << text;
        }
        uint64_t freeBytes = 0, usedBytes = 0, unprotected = 0;
        ASSERT_EQ(dud()->GetArrayCapacityInfo(freeBytes, usedBytes, unprotected), StatusCode::Success);
        // Used is reported as counted, even 5 clusters above the total, while free stops at 0,
        // where kTotal - c.used would wrap. The shift by 12 turns 4 KiB clusters into bytes.
        EXPECT_EQ(usedBytes, c.used << 12);
        EXPECT_EQ(freeBytes, c.used >= kTotal ? 0 : (kTotal - c.used) << 12);
    }
}

// The bits follow their own thresholds: a jump over both sets HIGH alone;
// falling back between them gives LOW; below low, none.
TEST_F(DUDTest, WatermarkTransitionsFollowTheLastCrossing)
{
    // The steps form one walk: each starts from the status the one before it left, so their order
    // is part of the test.
    struct Step
    {
        uint64_t used;
        uint32_t status;
        Prio priority;
        bool posted;
        const char* traced;  // nullptr: nothing asserted about the text
    };
    // 97 % is above both thresholds but sets 0x2 alone. Falling to 90 % traces the return to
    // asynchronous mode, so 97 % must have slowed the writes, which 95 % with the same status does
    // not do.
    const Step steps[] = {
        {10000000, 0, Prio::MINIMAL, false, nullptr},
        {97000000, 0x2, Prio::ELEVATED, true, nullptr},
        {97000000, 0x2, Prio::ELEVATED, false, nullptr},
        {90000000, 0x1, Prio::RELAYOUT, true, "Disk no longer full - Transitioning to asynchronous coalesced I/O mode"},
        // From between the watermarks to above high: HIGH alone.
        {96000000, 0x2, Prio::ELEVATED, true, nullptr},
        {90000000, 0x1, Prio::RELAYOUT, true, nullptr},
        {80000000, 0, Prio::MINIMAL, true, nullptr},
    };
    // Loading at the first step's level makes that step a repeat: its update finds no change and
    // posts nothing.
    fake.allocatedCl = steps[0].used;
    load();
    for (const Step& s : steps) {
        SCOPED_TRACE(s.used);
        fake.allocatedCl = s.used;
        const uint32_t before = posts();
        const std::string text = update();
        EXPECT_EQ(dud()->mWatermarkStatus.load(), s.status);
        EXPECT_EQ(ClusterScavenger::GetInstance()->GetPriority(), s.priority);
        EXPECT_EQ(posts() - before, s.posted ? 1u : 0u);
        if (s.traced) {
            EXPECT_TRUE(has(text, s.traced)) << text;
        }
    }
    EXPECT_FALSE(slow());
}

// Bad redundancy holds bit 0x4 and posts at every evaluation; it clears once
// the zones are whole again.
TEST_F(DUDTest, BadRedundancyPostsEveryTime)
{
    struct Case
    {
        const char* name;
        bool selfMirrored, degraded;
        uint16_t options;
        uint32_t disks;
        bool bad;
    };
    // Each cause is enough by itself: a self-mirrored zone, a degraded zone, or option 0x4000 with
    // two disks. The last case has two disks without the option and is whole, so the disk count
    // alone is no cause.
    const Case cases[] = {
        {"self-mirrored zone", true, false, 0, 3, true},
        {"degraded zone", false, true, 0, 3, true},
        {"dual redundancy on two disks", false, false, 0x4000, 2, true},
        {"dual redundancy on three disks", false, false, 0x4000, 3, false},
        {"whole", false, false, 0, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.selfMirrored = c.selfMirrored;
        fake.degraded = c.degraded;
        fake.options = c.options;
        fake.disks = c.disks;
        load();
        // Taken after the load, so what the load posts is left out. The two updates then give 2
        // posts while redundancy is bad, even though the status does not change between them, and
        // 0 when it is whole.
        const uint32_t before = posts();
        update();
        update();
        EXPECT_EQ((dud()->mWatermarkStatus.load() & 0x4) != 0, c.bad);
        EXPECT_EQ(posts() - before, c.bad ? 2u : 0u);
    }
    // From bad to whole: cleared and posted once.
    fake.degraded = true;
    fake.options = 0;
    load();
    fake.degraded = false;
    const uint32_t before = posts();
    update();
    EXPECT_EQ(dud()->mWatermarkStatus.load(), 0u);
    EXPECT_EQ(posts() - before, 1u);
}

// The low physically-free-zone rule: d zones short of the 20 GiB reserve give
// 2^(d-1) ticks, capped at 8 s (16 s with HFS+) of ticks.
TEST_F(DUDTest, LowPhysicallyFreeZonesThrottle)
{
    struct Case
    {
        const char* name;
        unsigned long physicalFree;
        uint32_t hfs;
        // With 151 free zones, 160 - 151 = 9 are short, which gives 2^8 = 256 ticks. One fewer
        // would give 512, above the cap of 8 * 60 = 480. With an HFS+ volume the cap is 960 and
        // 512 stands: the volume raises the cap here and does not double the ticks. The larger
        // shortfalls must end at the cap as well; with no free zone the power would be 2^159,
        // which fits no built-in integer type.
        uint32_t ticks;
        const char* traced;
    };
    // 128 MiB zones: 160 zones in 20 GiB.
    const Case cases[] = {
        {"d = 1", 159, 0, 1, "Running low on physically free Zones - Transitioning"},
        {"d = 5", 155, 0, 16, "Running low on physically free Zones"},
        {"d = 9", 151, 0, 256, "Running low on physically free Zones"},
        {"d = 10 capped", 150, 0, 480, "Running low"},
        {"d = 10 with HFS+", 150, 1, 512, "Running low"},
        {"d = 30", 130, 0, 480, "Running low"},
        {"d = 31", 129, 0, 480, "Running low"},
        {"d = 31 with HFS+", 129, 1, 960, "Running low"},
        {"none free", 0, 0, 480, "Zero physically free Zones - Transitioning to synchronous one-at-a-time I/O mode"},
        {"reserve kept", 160, 0, 0, nullptr},
    };
    fake.zoneBytes = 128ull << 20;
    // 1000 zones with no cluster used keep the fill level at 0 %, so a slow-down can come from the
    // zone rule alone.
    fake.potential = 1000;
    fake.allocated = 10;
    fake.freeZones = 200;
    fake.unallocated = (1ull << 19) - 1;  // under 2 GiB of 4 KiB clusters
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.physicalFree = c.physicalFree;
        fake.hfs = c.hfs;
        TopEnd::GetInstance()->clearOneAtATime();
        const std::string text = load();
        EXPECT_EQ(ticks(), c.ticks);
        EXPECT_EQ(slow(), c.traced != nullptr);
        if (c.traced) {
            EXPECT_TRUE(has(text, c.traced)) << text;
        }
    }
    // With 2 GiB of free clusters or more the rule does not apply.
    fake.unallocated = 1ull << 19;
    // No physically free zone is the rule's strongest case, so 0 ticks here shows that the cluster
    // count, now exactly 2^19 * 4 KiB = 2 GiB, switches it off.
    fake.physicalFree = 0;
    TopEnd::GetInstance()->clearOneAtATime();
    load();
    EXPECT_EQ(ticks(), 0u);
    EXPECT_FALSE(slow());
}

// The message of a slow-down is traced only on the way in.
TEST_F(DUDTest, SlowDownIsAnnouncedOnce)
{
    // At 99 % the load enters the slow mode and traces it. The update at the same level is silent
    // though the mode lasts; the way out at 90 % is traced again and takes the ticks back to 0.
    fake.allocatedCl = 99000000;
    EXPECT_TRUE(has(load(), "Disk getting full"));
    EXPECT_FALSE(has(update(), "Disk getting full"));
    EXPECT_TRUE(slow());
    fake.allocatedCl = 90000000;
    EXPECT_TRUE(has(update(), "Disk no longer full - Transitioning to asynchronous coalesced I/O mode"));
    EXPECT_FALSE(slow());
    EXPECT_EQ(ticks(), 0u);
}

// The scale multiplies the used percentage for the watermarks but leaves the capacity alone: 9 %
// at scale 10 counts as 90 % and sets LOW, with the total still 10^8. Zones allocated beyond the
// cluster manager's 10 are metadata: 30 - 10 = 20 come off the potential 100 and leave 80. With
// 150 there would be 140 to take from 100, so the total falls back to the 10 zones.
TEST_F(DUDTest, ScaleFactorAndUserZones)
{
    struct Case
    {
        const char* name;
        uint32_t scale;
        uint64_t used;
        unsigned long allocated;  // zones; the cluster manager holds 10
        unsigned long potential;
        uint64_t total;
        uint32_t status;
    };
    const Case cases[] = {
        {"scale 10 at 9 %", 10, 9000000, 10, 100, kTotal, 0x1},
        {"scale 2 at 40 %", 2, 40000000, 10, 100, kTotal, 0},
        {"metadata zones taken off", 1, 0, 30, 100, 80 * 1000000ull, 0},
        {"metadata above potential: the cluster manager's zones", 1, 0, 150, 100, 10 * 1000000ull, 0},
    };
    FlashConfigData* flash = FlashConfigData::GetInstance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(flash->SetValueUint32("scalefactor", c.scale), StatusCode::Success);
        fake.allocatedCl = c.used;
        fake.allocated = c.allocated;
        fake.potential = c.potential;
        load();
        EXPECT_EQ(dud()->mWatermarkStatus.load(), c.status);
        uint64_t freeBytes = 0, usedBytes = 0, unprotected = 0;
        dud()->GetArrayCapacityInfo(freeBytes, usedBytes, unprotected);
        EXPECT_EQ((freeBytes + usedBytes) >> 12, c.total);
    }
    ASSERT_EQ(flash->SetValueUint32("scalefactor", 1), StatusCode::Success);
}

// LUNs are added one at a time until they cover the user capacity.
TEST_F(DUDTest, AutomaticLunCreation)
{
    // 10^8 clusters of 4 KiB are 8 × 10^8 sectors.
    constexpr uint64_t kSectors = kTotal * 8;
    struct Case
    {
        const char* name;
        bool autoLun;
        uint32_t luns;
        uint64_t lunSectors;
        uint32_t lunLimit;
        uint32_t created;
    };
    // One LUN of kSectors - 1 leaves a sector uncovered and needs a second one; an exact fit needs
    // none. Two LUNs of a quarter each cover half, so two more are made. With a limit of 1 the
    // first createLun() fails, and the load must come back instead of trying for ever.
    const Case cases[] = {
        {"capacity one sector above", true, 1, kSectors - 1, 100, 1},
        {"exactly equal", true, 1, kSectors, 100, 0},
        {"two LUN sizes above", true, 2, kSectors / 4, 100, 2},
        {"option off", false, 1, kSectors - 1, 100, 0},
        {"creation fails", true, 1, kSectors - 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.autoLun = c.autoLun;
        fake.luns = c.luns;
        fake.lunSectors = c.lunSectors;
        fake.lunLimit = c.lunLimit;
        fake.created = 0;
        load();
        EXPECT_EQ(fake.created, c.created);
    }
}

TEST_F(DUDTest, NothingWithoutAPack)
{
    dud()->UnloadDiskPack();
    fake.allocatedCl = 99000000;
    dud()->DUDUpdate(false);
    EXPECT_EQ(dud()->mWatermarkStatus.load(), 0u);
    EXPECT_FALSE(slow());
    // The 7s are markers: a sum of 21 afterwards shows that the failing call left its outputs as
    // they were.
    uint64_t freeBytes = 7, usedBytes = 7, unprotected = 7;
    EXPECT_EQ(dud()->GetArrayCapacityInfo(freeBytes, usedBytes, unprotected), StatusCode::InternalError);
    EXPECT_EQ(freeBytes + usedBytes + unprotected, 21u);
    // Unlike the call above, this one returns figures without a pack too: a total of 0, with the
    // free share given as 100.00 %.
    const DiskUtilizationDaemon::CapacityFigures c = dud()->capacityFigures();
    EXPECT_EQ(c.totalBytes, 0u);
    EXPECT_EQ(DiskUtilizationDaemon::percentText(c.freePercent), "100.00");
    EXPECT_EQ(DiskUtilizationDaemon::percentText(c.usedPercent), "0.00");
}

// Each load restores the watermarks, whatever they were set to.
TEST_F(DUDTest, LoadRestoresWatermarks)
{
    load();
    dud()->mLowWatermark.store(10);
    dud()->mHighWatermark.store(20);
    load();
    EXPECT_EQ(dud()->mLowWatermark.load(), 8500u);
    EXPECT_EQ(dud()->mHighWatermark.load(), 9500u);
}

// ---- housekeeping ----

class DUDHousekeepingTest : public DUDTest
{
protected:
    void SetUp() override
    {
        DUDTest::SetUp();
        SystemManager* sm = SystemManager::GetInstance();
        // The system manager holds a plain pointer to the event log. It is switched to the
        // fixture's own log, and TearDown() must put the old one back before mLog is destroyed.
        mSavedLog = sm->pEventLog;
        sm->pEventLog = &mLog;
    }
    void TearDown() override
    {
        SystemManager::GetInstance()->pEventLog = mSavedLog;
        SystemManager::GetInstance()->rebootReasonStored.store(false);
        DUDTest::TearDown();
    }
    EventLogManager mLog;
    EventLogManager* mSavedLog = nullptr;
};

// Each drive has a mark that a higher reading raises, even silently: 49 is not reported, yet it is
// the "was 49C" of the next case. From 50 a rise is traced, and from 55 it is posted to the event
// log instead. The second 55 and the 40 are not above the mark and bring nothing, so the order of
// the cases matters.
TEST_F(DUDHousekeepingTest, TemperaturesAboveTheMark)
{
    struct Case
    {
        uint8_t temperature;
        const char* traced;  // in the trace; nullptr for nothing
        const char* posted;  // to the event log; nullptr for nothing
    };
    const Case cases[] = {
        {49, nullptr, nullptr},
        {50, "Warning - Hard Disk #3 is reporting a high temperature (50C, was 49C)", nullptr},
        {54, "Warning - Hard Disk #3 is reporting a high temperature (54C, was 50C)", nullptr},
        {55, nullptr, "Critical Temp Exceeded - Hard Drive #3 : 55C, was 54C."},
        {55, nullptr, nullptr},  // not above the mark
        {40, nullptr, nullptr},
    };
    load();  // the marks start at 0
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.temperature));
        // The other drives stay at 0, which is not above their starting marks, so a report can
        // come from drive 3 alone.
        diskSmartInfo info[5] = {};
        info[3].temperature = c.temperature;
        const size_t before = testsupport::postedCount("");
        ConsoleCapture capture;
        dud()->checkDriveHealth(info);
        const std::string text = capture.text();
        EXPECT_EQ(has(text, "Warning - Hard Disk"), c.traced != nullptr) << text;
        if (c.traced) {
            EXPECT_TRUE(has(text, c.traced)) << text;
        }
        EXPECT_EQ(testsupport::postedCount("") - before, c.posted ? 1u : 0u);
        if (c.posted) {
            EXPECT_TRUE(testsupport::postedToEventLog(c.posted));
        }
    }
}

TEST_F(DUDHousekeepingTest, HealthValuesRiseAboveTheirMarks)
{
    load();
    diskSmartInfo info[5] = {};
    // The fields are temperature, raw error rate, reallocated sectors and uncorrected sectors.
    // Drive 0 has one value above its mark of 0 and drive 4 has two; 30 degrees is too low to be
    // reported.
    info[0] = {30, 2, 0, 0};
    info[4] = {30, 0, 7, 1};
    dud()->checkDriveHealth(info);
    EXPECT_TRUE(testsupport::postedToEventLog("Raw Error Rate Increase - Hard Drive #0 : 2, was 0"));
    EXPECT_TRUE(testsupport::postedToEventLog("Reallocated Sector Count Increase - Hard Drive #4 : 7, was 0"));
    EXPECT_TRUE(testsupport::postedToEventLog("Uncorrected Sector Count Increase - Hard Drive #4 : 1, was 0"));
    // Taken after the three reports, so the same readings given again must add nothing: the marks
    // now stand at 2, 7 and 1.
    const size_t before = testsupport::postedCount("Increase");
    dud()->checkDriveHealth(info);
    EXPECT_EQ(testsupport::postedCount("Increase"), before);
    // A new load starts the marks again.
    load();
    dud()->checkDriveHealth(info);
    EXPECT_EQ(testsupport::postedCount("Increase"), before + 3);
}

// The 30-s job leaves a crash-time reason, but never over one an orderly
// reboot or power-off has stored.
TEST_F(DUDHousekeepingTest, CrashTimeReasonKeepsAStoredOne)
{
    struct Case
    {
        bool stored;
        const char* reason;  // expected prefix
    };
    const Case cases[] = {
        {true, "20270101 10:00 ovu reboot command"},
        {false, "Unexpected reboot - possible OS crash around "},
    };
    load();
    SystemManager* sm = SystemManager::GetInstance();
    uint32_t now = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // An earlier reason is in place in both cases. With the flag set it must survive the job;
        // without it the job writes its own over it.
        sm->SetLastRebootReason("20270101 10:00 ovu reboot command");
        sm->rebootReasonStored.store(c.stored);
        dud()->runHousekeeping(now);
        // The second call comes 30 s later, so that the job is due again.
        now += 30;
        EXPECT_EQ(simStoredRebootReason().rfind(c.reason, 0), 0u) << simStoredRebootReason();
    }
}

// The daily line once a day, the first at the first pass after the scan.
TEST_F(DUDHousekeepingTest, DailyCapacityLine)
{
    // 25,000,000 of 10^8 clusters are 25.00 %. In GiB they are 25,000,000 * 4096 / 2^30 = 95.367,
    // printed as 95.36: the figures are cut, not rounded.
    fake.allocatedCl = 25000000;
    load();
    const size_t before = testsupport::postedCount("DUD: Array uptime is ");
    // Days of their own: the day of the last line outlives the case.
    dud()->runHousekeeping(40 * 86400 + 100);
    dud()->runHousekeeping(40 * 86400 + 200);
    EXPECT_EQ(testsupport::postedCount("DUD: Array uptime is "), before + 1);
    EXPECT_TRUE(testsupport::postedToEventLog(
        "DUD: Array uptime is 40Days, Capacity: Free=286.10GiB(75.00%), Used=95.36GiB(25.00%)"));
    // The day number decides, not 24 hours since the last line: this pass is 86,305 s after the
    // one that posted, less than a day, but it falls on day 41.
    dud()->runHousekeeping(41 * 86400 + 5);
    EXPECT_EQ(testsupport::postedCount("DUD: Array uptime is "), before + 2);
}

TEST_F(DUDHousekeepingTest, CapacityLine)
{
    fake.allocatedCl = 25000000;
    load();
    dud()->PostEventCapacity();
    EXPECT_TRUE(testsupport::postedToEventLog(
        "Capacity: Free=286.10GiB(75.00%), Used=95.36GiB(25.00%), Total=381.46GiB, Unprotected=0B."));
}

}  // namespace

// The heap budget: a peak of 60 MiB ends in the assertion report at the next
// pass, whether the figure comes from the platform or a stand-in.
TEST_F(DUDTest, HeapPeakOfSixtyMiBIsFatal)
{
    // In this style the child starts the test binary afresh and runs the test up to its own
    // EXPECT_EXIT, instead of going on from a fork of a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case
    {
        const char* name;
        bool platform;  // the figure from memInfoGet, else from the stand-in
        uint64_t peak;
        bool fatal;
    };
    const Case cases[] = {
        {"just under, stand-in", false, (60ull << 20) - 1, false},
        {"60 MiB, stand-in", false, 60ull << 20, true},
        {"60 MiB, platform", true, 60ull << 20, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs in the child, so the heap check flag, the sources and the started daemon it leaves
        // behind do not reach the parent or the next case.
        auto run = [&] {
            dup2(STDERR_FILENO, STDOUT_FILENO);  // the report, where the parent reads
            DiskUtilizationDaemon::sHeapCheckOn.store(true);
            if (c.platform) {
                dud()->setSources(nullptr);
                simSetHeapPeak(static_cast<unsigned long>(c.peak));
            } else {
                fake.heap = c.peak;
            }
            testsupport::childCheck(EventManager::GetInstance()->Initialize() == 1, "events");
            testsupport::childCheck(dud()->Initialize() == StatusCode::Success, "started");
            dud()->WakeDUD();
            // A fatal peak ends the process during this wait, with the assertion's exit code.
            // Below the budget the pass completes and the child goes on to exit with 0.
            testsupport::childCheck(testsupport::waitUntil([] { return dud()->passCount() >= 1; }, 60), "a pass");
            std::_Exit(0);
        };
        if (c.fatal)
            EXPECT_EXIT(run(), ::testing::ExitedWithCode(OVU_EDR_EXIT_CODE), "memHeapStats.maxBytesAlloc");
        else
            EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
    }
}

// ---- a real pack filled with "allocclusters" ----

namespace fill {

using testsupport::childCheck;

// The fixtures are given the name of this environment variable, and the child looks up its value
// to boot on the same simulated root.
constexpr const char* kRootVariable = "OVU_DUD_FILL_ROOT";

class DUDFillTest : public packtest::SharedRootTest
{
protected:
    DUDFillTest() : SharedRootTest(kRootVariable, "dudfill") {}
    void SetUp() override
    {
        SharedRootTest::SetUp();
        // Two equal disks, so that the zones the counts promise can all be
        // had but the few the zone manager keeps back.
        createImages({0u, 1u}, 48ull << 30);
    }
};

uint64_t totalClusters()
{
    uint64_t freeBytes = 0, usedBytes = 0, unprotected = 0;
    childCheck(DiskUtilizationDaemon::GetInstance()->GetArrayCapacityInfo(freeBytes, usedBytes, unprotected) ==
                   StatusCode::Success,
               "capacity known");
    return (freeBytes + usedBytes) / ClusterManager::kClusterSize;
}

// A failing call would leave 0 here; clustersFor() calls totalClusters() first, which checks the
// status.
uint64_t usedClusters()
{
    uint64_t freeBytes = 0, usedBytes = 0, unprotected = 0;
    DiskUtilizationDaemon::GetInstance()->GetArrayCapacityInfo(freeBytes, usedBytes, unprotected);
    return usedBytes / ClusterManager::kClusterSize;
}

// Rounds up so that the level is reached and not just missed: of 1001 clusters, 8500 asks for 851,
// where 850 would be 84.91 %. The check also guards the unsigned difference, which would wrap if
// the pack were already fuller.
uint64_t clustersFor(uint32_t hundredths)
{
    const uint64_t want = (totalClusters() * hundredths + 9999) / 10000;
    const uint64_t used = usedClusters();
    childCheck(want > used, "room to fill");
    return want - used;
}

// Allocates up to the fill level (hundredths) with the console command.
void fillTo(uint32_t hundredths)
{
    std::string out;
    // No runs are kept, so these clusters stay allocated until the child ends. They are the level
    // the pack falls back to after release().
    childCheck(testsupport::runConsoleLine("allocclusters " + std::to_string(clustersFor(hundredths)), &out) == 0,
               out);
}

// The same, keeping the runs to release them again.
void holdTo(uint32_t hundredths, std::vector<ClusterRun>& held)
{
    ClusterManager* cm = ClusterManager::GetInstance();
    const uint64_t clusters = clustersFor(hundredths);
    // `done` counts clusters and not runs, since a run can cover several. 300 clusters would go in
    // chunks of 128, 128 and 44.
    for (uint64_t done = 0; done < clusters;) {
        // As long as the largest chunk, so even one run for each cluster fits.
        ClusterRun runs[128];
        unsigned long count = 0;
        IOTracker iot(IOTracker::RW);
        const unsigned long chunk = static_cast<unsigned long>(std::min<uint64_t>(128, clusters - done));
        const bool ok = cm->AllocateClusters(chunk, 0, 0xFFFFFFFFul, count, runs, iot) == StatusCode::Success &&
                        iot.commit() == StatusCode::Success;
        childCheck(ok, "clusters held");
        held.insert(held.end(), runs, runs + count);
        done += chunk;
    }
}

void release(std::vector<ClusterRun>& held)
{
    ClusterManager* cm = ClusterManager::GetInstance();
    for (ClusterRun& run : held) {
        IOTracker iot(IOTracker::RW);
        const bool ok = cm->DeallocateClusters(run, iot) == StatusCode::Success && iot.commit() == StatusCode::Success;
        childCheck(ok, "released");
    }
    // Emptied, so that a second release() does not free the same runs again.
    held.clear();
}

// The update as tDUD makes it; what it traced.
std::string update()
{
    ConsoleCapture capture;
    DiskUtilizationDaemon::GetInstance()->DUDUpdate(false);
    return capture.text();
}

// A step, then the update; what both traced. A rebuild event wakes tDUD, whose
// own pass may make the change the step brings before the update does.
template <class Step>
std::string stepAndUpdate(Step step)
{
    // Capturing starts before the step, so a line traced by the daemon's own pass in the meantime
    // is kept too.
    ConsoleCapture capture;
    step();
    DiskUtilizationDaemon::GetInstance()->DUDUpdate(false);
    return capture.text();
}

} // namespace fill

using DUDFillTest = fill::DUDFillTest;

// Asking for more than the pack holds ends with the error and the array runs on.
class DUDFullPackTest : public packtest::SharedRootTest
{
protected:
    DUDFullPackTest() : SharedRootTest(fill::kRootVariable, "dudfull") {}
    void SetUp() override
    {
        SharedRootTest::SetUp();
        // The two disks hold 8 GiB raw, so the 8 GiB the test asks for cannot fit once the pack's
        // redundancy and own data are taken off.
        createImages({0u, 1u}, 4ull << 30);
    }
};

// The first request runs out part of the way: the command returns -1 with an error line, and the
// clusters it had got stay allocated. The request for just 1 GiB must then fail too, which shows
// that the pack is still full and the array still answers commands.
TEST_F(DUDFullPackTest, AllocatingPastTheFreeSpaceFailsAndTheArrayGoesOn)
{
    EXPECT_EXIT(
        {
            packtest::withMap = true;
            packtest::bootOnRoot(std::getenv(fill::kRootVariable), true, nullptr);
            testsupport::childCheck(SystemManager::GetInstance()->packLoaded.load(), "the pack loaded");
            std::string out;
            testsupport::childCheck(testsupport::runConsoleLine("allocclusters 8 GiB", &out) == -1, out);
            testsupport::childCheck(out.find("Error allocating clusters: ") != std::string::npos, out);
            // The clusters it had are kept; the next request is refused the same way.
            out.clear();
            testsupport::childCheck(testsupport::runConsoleLine("allocclusters 1 GiB", &out) == -1, out);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The levels go 85 % (LOW), 95 % (HIGH alone), 96 % (slowed) and, with the held runs released,
// back to 85 %. The check at 95 % rules out just the "Disk getting" message, as the rule for
// physically free zones may slow writes there already. An entry is traced once, so the text from
// 95 % is kept and the 96 % text added to it before the message is looked for.
TEST_F(DUDFillTest, FillingThePackRaisesTheWatermarksAndSlowsWrites)
{
    using namespace fill;
    // mSleepTime is raised before WakeDUD(), because the wait the daemon is in still has the old
    // time. One pass ends that wait and the next lasts, which leaves the evaluations to the test's
    // own calls; rebuild events can still wake the daemon, hence stepAndUpdate().
    EXPECT_EXIT(
        {
            packtest::withMap = true;
            packtest::bootOnRoot(std::getenv(kRootVariable), true, nullptr);
            childCheck(SystemManager::GetInstance()->packLoaded.load(), "the pack loaded");
            DiskUtilizationDaemon* dud = DiskUtilizationDaemon::GetInstance();
            ClusterManager* cm = ClusterManager::GetInstance();
            childCheck(testsupport::waitUntil([&] { return cm->InitialScanDone(); }, 600), "the first scan");
            // No pass of tDUD in the way of the updates below: one more pass
            // ends the wait it is in, the next one lasts.
            dud->mSleepTime.store(100000);
            const uint32_t passes = dud->passCount();
            dud->WakeDUD();
            childCheck(testsupport::waitUntil([&] { return dud->passCount() > passes; }, 600), "a last pass");
            update();
            childCheck(dud->mWatermarkStatus.load() == 0, "an empty pack");

            fillTo(8500);
            update();
            childCheck(dud->mWatermarkStatus.load() == 0x1, "LOW at 85.00 %");
            childCheck(DiskUtilizationDaemon::percentText(dud->capacityFigures().usedPercent) == "85.00",
                       "85.00 % used");

            std::vector<ClusterRun> held;
            holdTo(9500, held);
            std::string text = update();
            childCheck(dud->mWatermarkStatus.load() == 0x2, "HIGH alone at 95.00 %");
            childCheck(!has(text, "Disk getting"), "no fill-level slow-down at the watermark:\n" + text);

            text += stepAndUpdate([&] { holdTo(9600, held); });
            childCheck(has(text, " - Transitioning to synchronous one-at-a-time I/O mode"), "slowed:\n" + text);
            childCheck(TopEnd::GetInstance()->isOneAtATime(), "one at a time");
            const uint32_t ticks = HRManager::GetInstance()->mNonCMThrottleTicks.load();
            childCheck(ticks >= 1 && ticks <= 480, "throttle ticks " + std::to_string(ticks));

            text = stepAndUpdate([&] { release(held); });
            childCheck(has(text, "Disk no longer full - Transitioning to asynchronous coalesced I/O mode"),
                       "back to asynchronous:\n" + text);
            childCheck(dud->mWatermarkStatus.load() == 0x1, "LOW again");
            childCheck(HRManager::GetInstance()->mNonCMThrottleTicks.load() == 0, "no throttle");

            // The passes' timings, under the daemon's name.
            std::string perf;
            childCheck(testsupport::runConsoleLine("perf dud", &perf) == 0 &&
                           has(perf, "Disk Utilization Daemon Perf info") && has(perf, "Main loop timings: \n"),
                       "perf dud:\n" + perf);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The live source counts the HFS+ volumes the registry holds.
TEST(DUDLiveSources, HfsPlusVolumesAreThoseRegistered)
{
    FilesystemManager* fm = FilesystemManager::GetInstance();
    HfsPlusVolumeHeader h;
    std::memset(h.bytes, 0, sizeof h.bytes);
    std::memcpy(h.bytes, "H+", 2);
    // The allocation block size is a big-endian 32-bit field at byte 40, so 0x10 in byte 42 makes
    // it 0x00001000 = 4096.
    h.bytes[42] = 0x10;  // 4096-byte allocation blocks
    // The registry is a singleton and may hold volumes already, so the changes are measured from
    // this count.
    const uint32_t before = DUDSources::live().hfsPlusVolumes();
    ASSERT_TRUE(fm->AddHfsPlusVolumeHeader(3, 1, h));
    EXPECT_EQ(DUDSources::live().hfsPlusVolumes(), before + 1);
    fm->Remove(3, 1);
    EXPECT_EQ(DUDSources::live().hfsPlusVolumes(), before);
}
