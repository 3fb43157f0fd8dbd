// The capacity meter, the host application's hold on it and on the used
// figure, the "capacity" and "setWatermarks" commands and the daemon's dump,
// over counts a test source gives the utilisation daemon.

#include <gtest/gtest.h>

#include <algorithm>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/FlashConfigData.h"
#include "sim/PanelRecord.h"
#include "support/ConsoleText.h"
#include "support/SimRoot.h"
#include "system/DiskUtilizationDaemon.h"
#include "system/SystemManager.h"
#include "util/EventManager.h"

namespace {

using testsupport::lines;
using testsupport::runConsoleLine;

// With 1000 clusters of 1 MiB, a used count of 333 is 333 MiB and 33.30 % of the pack, and one
// cluster is 0.1 %.
constexpr uint32_t kClusterBits = 20;   // 1 MiB clusters
constexpr uint64_t kClustersPerZone = 100;
constexpr uint32_t kZones = 10;         // 1000 clusters of user capacity

// A pack of ten zones of 100 clusters, all of them the cluster manager's.
class Counts : public DUDSources
{
public:
    uint64_t used = 0;
    unsigned long unprotectedZones = 0;

    uint64_t clustersPerZone() override { return kClustersPerZone; }
    uint32_t zonesInUse() override { return kZones; }
    // The cap keeps the unsigned subtraction from wrapping when a case uses more than exists: 1500
    // gives 1000 - 1000 = 0. The literal must stay equal to kClustersPerZone * kZones.
    uint64_t unallocatedClusters() override { return kClustersPerZone * kZones - std::min<uint64_t>(used, 1000); }
    uint64_t allocatedClusters() override { return used; }
    bool initialScanDone() override { return true; }
    StatusCode selfMirroredZoneTotal(unsigned long& count) override
    {
        count = unprotectedZones;
        return StatusCode::Success;
    }
    StatusCode freeZoneCount(unsigned long& count, IOTracker&) override
    {
        count = 0;
        return StatusCode::Success;
    }
    StatusCode zoneCounts(unsigned long& potential, unsigned long& allocated, IOTracker&) override
    {
        potential = kZones;
        allocated = kZones;
        return StatusCode::Success;
    }
    StatusCode physicalFreeZoneCount(unsigned long& count, IOTracker&) override
    {
        count = 5;
        return StatusCode::Success;
    }
    bool selfMirroredZones() override { return false; }
    bool degradedZones(IOTracker&) override { return false; }
    uint16_t zoneTableOptions() override { return 0; }
    uint32_t availableDisks(IOTracker&) override { return 3; }
    uint32_t clusterSizeBits() override { return kClusterBits; }
    uint64_t zoneSizeBytes() override { return kClustersPerZone << kClusterBits; }
    uint32_t hfsPlusVolumes() override { return 0; }
    bool autoLunCreate() override { return false; }
    uint32_t lunCount() override { return 1; }
    uint64_t lunSizeSectors() override { return uint64_t(1) << 40; }
    StatusCode createLun() override { return StatusCode::Success; }
    uint64_t maxBytesAlloc() override { return 0; }
};

// The daemon and the system manager are singletons that outlive a case, so TearDown() takes back
// the sources and night mode. SetUp() loads no pack; a case that needs one calls load().
class CapacityTest : public testsupport::SimRootTest
{
protected:
    void SetUp() override
    {
        SimRootTest::SetUp();
        static std::once_flag once;
        std::call_once(once, [] { EventManager::GetInstance()->Initialize(); });
        dud = DiskUtilizationDaemon::GetInstance();
        dud->mCalendarUpdatesOn.store(false);
        // Housekeeping is off before Initialize(), so a case can call runHousekeeping() itself
        // with times of its choice, undisturbed by the daemon's own passes.
        dud->mHousekeepingOn.store(false);
        ASSERT_EQ(dud->Initialize(), StatusCode::Success);
        // The daemon gets the address of a fixture member: a later change to counts.used is seen
        // at its next calculation, and the link must be cut before the fixture goes.
        dud->setSources(&counts);
    }
    void TearDown() override
    {
        // Unloading comes first, while the daemon still has the counts the pack was loaded over.
        dud->UnloadDiskPack();
        dud->setSources(nullptr);
        // The meter cases end with night mode on. Left so, a later case below the low watermark
        // would read 0 from the meter.
        SystemManager::GetInstance()->nightMode.store(false);
        SimRootTest::TearDown();
    }

    // A pack load with this scale factor and used count.
    void load(uint32_t scale, uint64_t used)
    {
        ASSERT_EQ(FlashConfigData::GetInstance()->SetValueUint32("scalefactor", scale), StatusCode::Success);
        counts.used = used;
        ASSERT_EQ(dud->LoadDiskPack(), StatusCode::Success);
    }

    // The last value written to the meter, or -1 when none was written since `from` requests.
    static long meterSince(size_t from)
    {
        // The simulator's request list keeps growing, so the caller takes meterWrites() before the
        // step and passes it as `from`. "No write" has to be -1, since 0 is a value the meter can
        // be given.
        const std::vector<SimPanelRequest> r = simPanelRequests(OVU_IOCTL_CAP_METER);
        return r.size() > from ? long(r.back().value) : -1;
    }
    static size_t meterWrites() { return simPanelRequests(OVU_IOCTL_CAP_METER).size(); }

    DiskUtilizationDaemon* dud = nullptr;
    Counts counts;
};

// The percentage is limited to 100 before the scale multiplies it: 1500 of 1000 clusters is 100,
// and at scale 3 the meter gets 300. At night the meter gets 0 until a watermark is crossed, so 30
// % gives 0 while 90 % and 99 % are shown.
TEST_F(CapacityTest, MeterShowsTheScaledWholePercentage)
{
    struct Case
    {
        const char* name;
        uint32_t scale;
        uint64_t used;
        bool night;
        long meter;
    };
    const Case cases[] = {
        {"60 % full", 1, 600, false, 60},
        {"scale 2, 60 % full", 2, 600, false, 120},
        {"used above the total", 1, 1500, false, 100},
        {"scale 3, used above the total", 3, 1500, false, 300},
        {"scale 10, 9 % full", 10, 90, false, 90},
        {"night, no watermark crossed", 1, 300, true, 0},
        {"night, LOW crossed", 1, 900, true, 90},
        {"night, HIGH crossed", 1, 990, true, 99},
    };
    for (const Case& c : cases) {
        SystemManager::GetInstance()->nightMode.store(c.night);
        const size_t before = meterWrites();
        load(c.scale, c.used);
        EXPECT_EQ(meterSince(before), c.meter) << c.name;
    }
}

TEST_F(CapacityTest, HostTakesTheUsedFigureAndTheMeter)
{
    load(1, 200);
    // The host's figure in bytes, rounded up to whole clusters.
    dud->SetUsedCapacityHost((uint64_t(699) << kClusterBits) + 1);
    // 699 MiB and one byte round up to 700 clusters, which is 70 %; rounding down would put 69 on
    // the meter.
    size_t before = meterWrites();
    dud->DUDUpdate(false);
    EXPECT_EQ(meterSince(before), 70) << "the host's 700 clusters";
    EXPECT_EQ(dud->getWatermarkStatus(), 0u);
    // 900 of 1000 clusters is 90.00 %, between the watermarks of 85.00 % and 95.00 %. The array's
    // own 200 clusters would set no bit.
    dud->SetUsedCapacityHost(uint64_t(900) << kClusterBits);
    dud->DUDUpdate(false);
    EXPECT_EQ(dud->getWatermarkStatus(), DiskUtilizationDaemon::WATERMARK_STATUS_LOW)
        << "the watermarks follow the host's figure";

    dud->displayArrayCapacity();
    before = meterWrites();
    dud->DUDUpdate(false);
    EXPECT_EQ(meterSince(before), 20) << "the array's own figure again";

    // Once the host has the meter, a plain update leaves it alone and DUDUpdate(true) writes it
    // all the same. `before` can serve both checks because the first expects no write.
    dud->StopManagingCapacityLEDs();
    before = meterWrites();
    dud->DUDUpdate(false);
    EXPECT_EQ(meterSince(before), -1) << "the host drives the meter";
    dud->DUDUpdate(true);
    EXPECT_EQ(meterSince(before), 20) << "a forced write still reaches it";

    // Any host figure sets the array's hand on the meter again.
    dud->SetUsedCapacityHost(1);
    before = meterWrites();
    dud->DUDUpdate(false);
    // One byte rounds up to one cluster, 0.1 %, of which the meter gets the whole part. The 0 also
    // proves that a write took place, as none would give -1.
    EXPECT_EQ(meterSince(before), 0) << "one cluster of 1000";
    std::ostringstream dump;
    dud->Dump(dump, false);
    EXPECT_NE(dump.str().find("mUsedClustersHost       : 1\n"), std::string::npos) << dump.str();
    EXPECT_NE(dump.str().find("mbShowCapacityHostView  : 1\n"), std::string::npos) << dump.str();
}

TEST_F(CapacityTest, HostControlEndsAMinuteAfterTheLastManagementRequest)
{
    // The array has 400 clusters and the host says 100, so the 40 at the end shows that both the
    // meter and the figure have gone back to the array; 10 would still be the host's.
    load(1, 400);
    dud->SetUsedCapacityHost(uint64_t(100) << kClusterBits);
    dud->StopManagingCapacityLEDs();
    // The minute runs from the daemon's own record of the last request. Passing last + 60 and last
    // + 61 tests both sides of the limit without waiting: control ends once more than 60 s have
    // passed.
    const uint32_t last = dud->mLastUICallTime.load();
    size_t before = meterWrites();
    dud->runHousekeeping(last + 60);
    dud->DUDUpdate(false);
    EXPECT_EQ(meterSince(before), -1) << "60 s: the host still drives the meter";
    dud->runHousekeeping(last + 61);
    dud->DUDUpdate(false);
    EXPECT_EQ(meterSince(before), 40) << "61 s: the array again, with its own figure";
}

TEST_F(CapacityTest, HostFigureIsIgnoredWithoutAPack)
{
    // This puts the view on the array, so the 0 for mbShowCapacityHostView below shows that the
    // host's figure did not switch it.
    dud->displayArrayCapacity();
    dud->SetUsedCapacityHost(uint64_t(5) << kClusterBits);
    std::ostringstream dump;
    dud->Dump(dump, false);
    EXPECT_NE(dump.str().find("mUsedClustersHost       : 0\n"), std::string::npos) << dump.str();
    EXPECT_NE(dump.str().find("mbShowCapacityHostView  : 0\n"), std::string::npos) << dump.str();
}

TEST_F(CapacityTest, CapacityLines)
{
    std::string text;
    ASSERT_EQ(runConsoleLine("capacity now", &text), 0);
    EXPECT_EQ(lines(text), (std::vector<std::string>{"Calculating capacity now",
                                                     "User Capacity Free         = 0B (100.00%)",
                                                     "User Capacity Used         = 0B (0.00%)",
                                                     "User Capacity Total        = 0B (~0GiB)",
                                                     "Unprotected Capacity Total = 0B"}))
        << "no pack";

    // Set before the load, whose calculation the plain command prints: 2 zones of 100 clusters of
    // 1 MiB give 200.00MiB.
    counts.unprotectedZones = 2;
    load(1, 333);
    ASSERT_EQ(runConsoleLine("capacity", &text), 0);
    // 1000 MiB is about 0.98 GiB, which the figure in whole GiB cuts to 0.
    EXPECT_EQ(lines(text), (std::vector<std::string>{"User Capacity Free         = 667.00MiB (66.70%)",
                                                     "User Capacity Used         = 333.00MiB (33.30%)",
                                                     "User Capacity Total        = 1000.00MiB (~0GiB)",
                                                     "Unprotected Capacity Total = 200.00MiB"}));
    // Without "now" the figures are those of the last calculation.
    counts.used = 1000;
    ASSERT_EQ(runConsoleLine("capacity later", &text), 0);
    EXPECT_EQ(lines(text).at(1), "User Capacity Used         = 333.00MiB (33.30%)");
    // An argument that merely begins with "now" also brings a new calculation. Its extra first
    // line moves the used figure from index 1 to index 2.
    ASSERT_EQ(runConsoleLine("capacity nowadays", &text), 0);
    EXPECT_EQ(lines(text).at(0), "Calculating capacity now");
    EXPECT_EQ(lines(text).at(2), "User Capacity Used         = 1000.00MiB (100.00%)");
}

// Watermarks are hundredths of a percent. The cases run in order on one daemon, and a refused pair
// must leave the stored one as it was. 10000 is refused and 9999 taken; the low value is checked
// against that limit before the high one is echoed. A number is read up to the first character
// that is no digit, so "20x" stores 20 and "x" stores 0.
TEST_F(CapacityTest, SetWatermarks)
{
    struct Case
    {
        const char* line;
        int result;
        std::vector<std::string> output;
        uint32_t low, high;   // stored afterwards
    };
    const Case cases[] = {
        {"setWatermarks 8000", -1, {"Error: Invalid argc "}, 8500, 9500},
        {"setWatermarks 9500 9500",
         -1,
         {"Setting Low Watermark = 9500", "Setting High Watermark = 9500",
          "Error: Low = 9500 is not less than High = 9500"},
         8500,
         9500},
        {"setWatermarks 10000 2", -1, {"Setting Low Watermark = 10000", "Error: Low 10000 greater than 10000"}, 8500,
         9500},
        {"setWatermarks 100 10000",
         -1,
         {"Setting Low Watermark = 100", "Setting High Watermark = 10000", "Error: High 10000 greater than 10000"},
         8500,
         9500},
        {"setWatermarks 10 20x",
         0,
         {"Setting Low Watermark = 10", "Setting High Watermark = 20", "setWatermarksCommandHandler: Low = 10, High = 20x",
          "setWatermarks successful"},
         10,
         20},
        {"setWatermarks 8500 9500",
         0,
         {"Setting Low Watermark = 8500", "Setting High Watermark = 9500",
          "setWatermarksCommandHandler: Low = 8500, High = 9500", "setWatermarks successful"},
         8500,
         9500},
        {"setWatermarks x 9999",
         0,
         {"Setting Low Watermark = 0", "Setting High Watermark = 9999", "setWatermarksCommandHandler: Low = x, High = 9999",
          "setWatermarks successful"},
         0,
         9999},
    };
    for (const Case& c : cases) {
        std::string text;
        EXPECT_EQ(runConsoleLine(c.line, &text), c.result) << c.line;
        EXPECT_EQ(lines(text), c.output) << c.line;
        EXPECT_EQ(dud->mLowWatermark.load(), c.low) << c.line;
        EXPECT_EQ(dud->mHighWatermark.load(), c.high) << c.line;
    }
}

TEST_F(CapacityTest, DumpAndDiagnostics)
{
    // 450 of 1000 clusters is 45 %, doubled by the scale to 90 %, so LOW (0x1) is set while the
    // dumped cluster counts stay unscaled.
    load(2, 450);
    std::ostringstream dump;
    // The dump has to switch to its own format and back: in hex, 450 would read 1c2.
    dump << std::hex << std::setfill('*');
    dud->Dump(dump, true);
    const std::vector<std::string> l = lines(dump.str());
    ASSERT_GE(l.size(), 34u) << dump.str();
    EXPECT_EQ(std::vector<std::string>(l.begin(), l.begin() + 4),
              (std::vector<std::string>{"", "DiskUtilizationDaemon : ", "======================", ""}));
    for (const char* line : {"mDiskPackLoaded         : 1", "mScaleFactor            : 2",
                             "mHighWatermark          : 9500", "mLowWatermark           : 8500",
                             "mWatermarkStatus        : 0x1", "mUsedClusters           : 450",
                             "mTotalClusters          : 1000", "mFreeClusters           : 550",
                             "ZM_PotentialZones       : 10", "mManageCapacityLEDs     : 1"})
        EXPECT_NE(std::find(l.begin(), l.end(), line), l.end()) << line << "\n" << dump.str();
    // The label is 26 characters long. The time after it changes from run to run, so just the
    // label and the ending are compared.
    EXPECT_TRUE(testsupport::hasShape(l.back().substr(0, 26), "mLastFlushTime          : ")) << l.back();
    EXPECT_NE(l.back().find(" seconds ago)"), std::string::npos) << l.back();
    EXPECT_TRUE((dump.flags() & std::ios::hex) && dump.fill() == '*') << "the stream's format is given back";
}

}  // namespace
