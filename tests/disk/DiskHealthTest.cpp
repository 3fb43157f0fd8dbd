// The disk manager's health reports: SMART summary from the pages the
// stand-in's drives answer, the temperature and utilisation rings and their
// plots, the state dump and the timing report.

#include "DiskManagerTestSupport.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "disk/DiskPowerMgr.h"
#include "support/ConsoleText.h"
#include "util/IOTracker.h"

using namespace dmtest;

namespace {

// One attribute entry to be laid into a page. The drive's present and worst normalised values are
// kept apart from the raw byte, because a temperature can be read from either the value or the raw
// byte, depending on the page's revision.
struct Attr
{
    uint8_t id;
    uint8_t current;
    uint8_t worst;
    // Only the first raw byte can be chosen; the other raw bytes stay 0 because the page starts
    // out zeroed.
    uint8_t raw0;
};

// A SMART page of the given revision listing the attributes in order.
std::vector<uint8_t> smartPage(uint8_t revision, std::initializer_list<Attr> attrs)
{
    std::vector<uint8_t> page(512, 0);
    page[0] = revision;
    // Entries start right after the two revision bytes and take 12 bytes each, so the second one
    // begins at 14. Nothing checks the length of the list: 42 entries end at byte 506, and one
    // more would run past the 512 bytes.
    size_t at = 2;
    for (const Attr& a : attrs) {
        page[at] = a.id;
        // The same flags for each attribute. They reappear as the 0x3 in the byte dump that
        // verbosity 2 prints.
        page[at + 1] = 0x03;
        page[at + 3] = a.current;
        page[at + 4] = a.worst;
        page[at + 5] = a.raw0;
        at += 12;
    }
    return page;
}

// A plain substring search: it passes wherever the part stands and tells neither order nor count.
// In a text about several drives, the part itself has to name the drive if that matters.
bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The power state lives in a singleton and outlasts a test, so the fixture saves it, puts the
// drives at full power for the test and restores it afterwards. Without full power GetDrivesInfo
// would return 0 and ask no drive.
class DiskHealthTest : public DiskManagerFixture
{
protected:
    void SetUp() override
    {
        DiskManagerFixture::SetUp();
        savedState_ = DiskPowerManager::GetInstance()->GetState();
        setPowerState(DiskPowerManager::FullPower);
    }
    void TearDown() override
    {
        setPowerState(savedState_);
        DiskManagerFixture::TearDown();
    }

    static void setPowerState(DiskPowerManager::DiskPMStateType s) { DiskPowerManager::GetInstance()->SetState(s); }

    // The assertion leaves only this helper, not the calling test, which goes on after a refused
    // page with the failure recorded.
    void setPage(unsigned slot, const std::vector<uint8_t>& page)
    {
        std::string error;
        ASSERT_TRUE(SataDriver::instance().setSmartPage(slot, page, error)) << error;
    }

    // Fills the whole ring: one sample per temperature, oldest first.
    void recordTemperatures(const std::vector<uint8_t>& samples)
    {
        ASSERT_EQ(samples.size(), size_t(DiskManager::HistoryEntries));
        for (uint8_t t : samples) {
            // Only slot 0's temperature is set, whether or not it holds a disk, and it must be set
            // before the recording that samples it. As many samples as the ring has entries push
            // out whatever an earlier case left there.
            dm->GetDiskObject(0)->SetTemperature(t);
            dm->RecordTemperatureHistory();
        }
    }

    // The plot's rows: (row value, the 120 columns).
    static std::vector<std::pair<unsigned, std::string>> plotRows(const std::string& text)
    {
        std::vector<std::pair<unsigned, std::string>> rows;
        const size_t width = DiskManager::HistoryEntries;
        for (const std::string& line : testsupport::lines(text)) {
            // A plot row is a 10-character label, a bar, the columns, a second bar and the label
            // again. With 120 columns the bars stand at 10 and 131 and the right label starts at
            // 132. The length test comes first so that the indexing and the later substr stay
            // within the line.
            if (line.size() < 12 + width || line[10] != '|' || line[11 + width] != '|')
                continue;
            const std::string label = line.substr(0, 10);
            if (label.find_first_not_of(' ') == std::string::npos)
                continue;   // the frame's tick line
            const unsigned value = unsigned(std::stoul(label));
            EXPECT_EQ(line.substr(12 + width), std::to_string(value)) << line;
            rows.emplace_back(value, line.substr(11, width));
        }
        return rows;
    }

private:
    DiskPowerManager::DiskPMStateType savedState_ = DiskPowerManager::NotStarted;
};

// Values up to 100 count from 100, up to 200 from 200, and above that from 253: 101 gives 200 -
// 101 = 99 and 201 gives 253 - 201 = 52. Past 253 the difference wraps as an unsigned byte, so 254
// gives 255 and 255 gives 254.
TEST(SmartWearTest, DistanceBelowTheBestValueAssumed)
{
    const std::pair<unsigned, unsigned> cases[] = {
        {100, 0}, {97, 3}, {0, 100}, {101, 99}, {190, 10}, {200, 0}, {201, 52}, {250, 3}, {253, 0},
        {254, 255}, {255, 254},
    };
    for (auto [value, wear] : cases)
        EXPECT_EQ(DiskManager::SmartWear(uint8_t(value)), wear) << "value " << value;
}

TEST_F(DiskHealthTest, TheDrivesSmartPagesGiveWearAndTemperature)
{
    load({{0, 64 * MiB}, {2, 64 * MiB}, {3, 64 * MiB}});
    // Slot 2: raw temperatures (revision 16); slot 3: the temperature as the value,
    // and listed before 198, which is then not looked at.
    setPage(2, smartPage(16, {{1, 97, 90, 0}, {5, 190, 180, 0}, {198, 250, 250, 0}, {194, 100, 100, 41}}));
    setPage(3, smartPage(10, {{1, 100, 100, 0}, {194, 38, 50, 0}, {198, 90, 90, 0}}));

    diskSmartInfo info[DiskManager::NumSlots];
    // The filler shows that the zeros expected for slots without a disk are written by the call
    // and were not there before.
    std::memset(info, 0xAA, sizeof(info));
    ASSERT_EQ(dm->GetDrivesInfo(info, false), 5);
    struct Expect
    {
        unsigned temperature, readErrorRate, reallocated, uncorrectable;
    };
    const Expect expected[DiskManager::NumSlots] = {
        {30, 0, 0, 0},    // the stand-in's standard page: 30 + slot
        {0, 0, 0, 0},     // no disk
        {41, 3, 10, 3},
        {38, 0, 0, 0},
        {0, 0, 0, 0},
    };
    for (unsigned s = 0; s < DiskManager::NumSlots; ++s) {
        SCOPED_TRACE("slot " + std::to_string(s));
        EXPECT_EQ(info[s].temperature, expected[s].temperature);
        EXPECT_EQ(info[s].readErrorRateWear, expected[s].readErrorRate);
        EXPECT_EQ(info[s].reallocatedSectorsWear, expected[s].reallocated);
        EXPECT_EQ(info[s].uncorrectableSectorsWear, expected[s].uncorrectable);
        EXPECT_EQ(dm->GetCachedTemperature(uint16_t(s)), expected[s].temperature);
    }
    // A slot number past the last slot reads as 0.
    EXPECT_EQ(dm->GetCachedTemperature(7), 0);

    // The cached form asks no drive and fills only the temperatures.
    setPage(2, smartPage(16, {{194, 100, 100, 55}}));
    clearLogs();
    ASSERT_EQ(dm->GetDrivesInfo(info, true), 5);
    EXPECT_EQ(info[2].temperature, 41);
    EXPECT_EQ(info[2].readErrorRateWear, 0);
    EXPECT_EQ(countOps(2, SATA_OP_SMART_ATTRIBUTES), 0u);
}

TEST_F(DiskHealthTest, SpunDownDrivesAreNotAskedAndRecordNoTemperature)
{
    load({{1, 64 * MiB}});
    diskSmartInfo info[DiskManager::NumSlots];
    // A read at full power first leaves slot 1 with a cached 31. The later maximum of 0 therefore
    // shows that the spun-down drive is passed over, not that its temperature was never known.
    ASSERT_EQ(dm->GetDrivesInfo(info, false), 5);
    for (auto state : {DiskPowerManager::Standby, DiskPowerManager::PoweredDown, DiskPowerManager::NotStarted}) {
        SCOPED_TRACE(int(state));
        setPowerState(state);
        std::memset(info, 0xAA, sizeof(info));
        clearLogs();
        EXPECT_EQ(dm->GetDrivesInfo(info, false), 0);
        EXPECT_EQ(info[1].temperature, 0xAA) << "the records stay untouched";
        EXPECT_EQ(countOps(1, SATA_OP_SMART_ATTRIBUTES), 0u);
        // Slot 0 is set to 0 as well, and a full ring of samples means that each state is judged
        // by its own recordings alone.
        std::vector<uint8_t> samples(DiskManager::HistoryEntries, 0);
        recordTemperatures(samples);
        std::ostringstream plot;
        dm->DumpTemperatureHistory(plot);
        EXPECT_TRUE(contains(plot.str(), "Minimum=0  Maximum=0")) << plot.str();
    }
}

TEST_F(DiskHealthTest, TemperatureHistoryPlotsItsRowsFromOldestToNewest)
{
    load({{0, 64 * MiB}});
    struct Case
    {
        const char* name;
        uint8_t low, high;
        // The row values run from top to bottom in equal steps: 90 - 20 * 3 = 30 for the 21 rows
        // of the last case.
        unsigned top, step, rows, bottom;
    };
    const Case cases[] = {
        {"no samples", 0, 0, 20, 1, 20, 1},   // the row for 0 ends the plot
        {"30 to 45", 30, 45, 50, 1, 21, 30},
        {"30 to 75", 30, 75, 90, 3, 21, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The oldest sample is the highest, every other one the lowest.
        std::vector<uint8_t> samples(DiskManager::HistoryEntries, c.low);
        samples[0] = c.high;
        recordTemperatures(samples);

        std::string text;
        ASSERT_EQ(testsupport::runConsoleLine("temperatureHistory", &text), 0);
        EXPECT_TRUE(contains(text, "Dumping max disk temperature history:\n\nMinimum=" + std::to_string(c.low) +
                                       "  Maximum=" + std::to_string(c.high) + "\n\nMax Disk Temperature Plot (C):\n\n"))
            << text;
        const auto rows = plotRows(text);
        ASSERT_EQ(rows.size(), c.rows) << text;
        EXPECT_EQ(rows.front().first, c.top);
        EXPECT_EQ(rows.back().first, c.bottom);
        for (size_t i = 0; i < rows.size(); ++i) {
            const auto& [value, columns] = rows[i];
            EXPECT_EQ(value, c.top - i * c.step);
            // Column 0 is the oldest sample, the only one at the high value. A plot drawn newest
            // first would put its taller bar at the other end.
            EXPECT_EQ(columns[0] == '#', c.high >= value) << "row " << value;
            const bool grid = i < 17 && value % 10 == 0;
            // A bar covers the grid. With samples from 30 to 45, row 40 has '#' in column 0 and
            // dashes after it, while row 30 is '#' throughout.
            const char rest = c.low >= value ? '#' : (grid ? '-' : ' ');
            EXPECT_EQ(columns.substr(1), std::string(DiskManager::HistoryEntries - 1, rest)) << "row " << value;
        }
        EXPECT_TRUE(contains(text, std::string(10, ' ') + "+" + std::string(120, '-') + "+\n"));
        EXPECT_TRUE(contains(text, "   -50mins     Now\n\n")) << text;
    }
}

TEST_F(DiskHealthTest, UtilizationHistoryPlotsEverySlot)
{
    load({{0, 64 * MiB}});
    for (uint32_t i = 0; i < DiskManager::HistoryEntries; ++i)
        dm->RecordDiskUtilization();
    EXPECT_EQ(dm->GetDiskBusyPercentage(3), 0) << "no disk";
    EXPECT_EQ(dm->GetDiskBusyPercentage(9), 0);

    std::string text;
    ASSERT_EQ(testsupport::runConsoleLine("utilizationHistory", &text), 0);
    for (int slot = 0; slot < DiskManager::NumSlots; ++slot)
        EXPECT_TRUE(contains(text, "Dumping disk utilization history for slot " + std::to_string(slot) + ":\n\n"));
    const auto rows = plotRows(text);
    // The rows of all five plots are collected in slot order, 20 to a slot, with values from 100
    // down to 5.
    ASSERT_EQ(rows.size(), 5u * 20u);
    for (size_t i = 0; i < rows.size(); ++i) {
        const unsigned value = unsigned(100 - (i % 20) * 5);
        EXPECT_EQ(rows[i].first, value);
        // Slot 0 has a disk, so its columns are left unchecked. For the others, grid lines are
        // expected at 100, 75, 50 and 25.
        if (i >= 20) {   // slots without a disk are idle throughout
            EXPECT_EQ(rows[i].second, std::string(120, value % 25 == 0 ? '-' : ' ')) << "row " << value;
        }
    }
    EXPECT_TRUE(contains(text, "    -5mins     Now\n\n"));
}

// 49 still passes and 50 fails. The two drives also differ in attribute 5, where 200 gives a wear
// of 0 and 97 gives 3, so both re-allocated lines can be told apart.
TEST_F(DiskHealthTest, SmartStatusJudgesTheTemperatureAt49Degrees)
{
    load({{0, 64 * MiB}, {1, 64 * MiB}});
    setPage(0, smartPage(16, {{5, 200, 200, 0}, {194, 100, 100, 49}}));
    setPage(1, smartPage(16, {{5, 97, 90, 0}, {194, 100, 100, 50}}));
    testsupport::ConsoleCapture capture;
    dm->DumpSMARTStatus(1);
    const std::string text = capture.text();
    EXPECT_TRUE(contains(text, "Disk 0 Temp : 49C - PASSING")) << text;
    EXPECT_TRUE(contains(text, "Disk 1 Temp : 50C - FAILING")) << text;
    EXPECT_TRUE(contains(text, "--- Disk 1 - SMART ATTRIBUTES ver: 16  Model ")) << text;
    EXPECT_TRUE(contains(text, "Re-allocated Sectors (1) = 3\n")) << text;
    EXPECT_TRUE(contains(text, "Re-allocated Sectors (1) = 0\n")) << "verbosity 1 prints worn-out-free lines too";
    EXPECT_TRUE(contains(text, "Disk SMART Health Status : PASSING")) << text;
}

TEST_F(DiskHealthTest, AttributesOfADriveThatScalesTo253AreMeasuredFrom253)
{
    load({{0, 64 * MiB}});
    // Four values above 200 settle the scale; from then on every best value is 253.
    std::vector<uint8_t> page = smartPage(16, {{3, 252, 252, 0}, {4, 252, 250, 0}, {9, 251, 251, 0}, {10, 252, 252, 0},
                                               {1, 100, 100, 0}, {199, 200, 200, 0}, {194, 100, 100, 36}});
    testsupport::ConsoleCapture capture;
    dm->PrintSMARTAttributes(0, page.data(), 0);
    // The scale is settled anew for each page: the same 100 now gives 0. The temporary page lives
    // until the call returns, so its data pointer stays valid that long.
    dm->PrintSMARTAttributes(0, smartPage(16, {{1, 100, 100, 0}}).data(), 2);
    const std::string text = capture.text();
    for (const char* part : {"--- Disk 0 - SMART ATTRIBUTES ver: 16  Model OVU SIM DISK",
                             "Spin-up Time (1) = 1, Worst time = 1\n", "Start/Stop Count (1) = 1, Worst rate = 3\n",
                             "Spin Retry Count (1) = 1, Worst count = 1\n",
                             "Raw Error Rate (1) = 153, Worst rate = 153\n", "Temperature = 36C - Range 0 - 0\n",
                             // A drive on the 100 scale, every line and its bytes.
                             "Raw Error Rate (1) = 0, Worst rate = 0\n",
                             "\t: 0x1 : 0x3 - 0x64 (0) : 0x64, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0\n"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    EXPECT_EQ(text.find("DMA CRC Error Count"), std::string::npos) << "no wear, verbosity 0";
    // Printing also stores the temperature. The second page lists no attribute 194 and leaves the
    // 36 in place.
    EXPECT_EQ(dm->GetCachedTemperature(0), 36);
}

TEST_F(DiskHealthTest, TheDumpShowsEachReadyDrive)
{
    load({{2, 17ull << 30}});
    // Differs from the 32 of the standard page for slot 2, so the dump must show the value set
    // here.
    dm->GetDiskObject(2)->SetTemperature(33);
    std::ostringstream out;
    out << *dm;
    const std::string text = out.str();
    for (const char* part : {"DiskManager : \n", " Drives present : 1\n", " Drives BAD     : 0\n", " Drives Ready    : 1\n",
                             " Physical Disk Info for Drive Number :2\n",
                             " Disk Size (in sectors)            : 35651584 in GB 17\n",
                             " Last Drive Temperature     = 33C\n", " DiskQueue current depth    = 0\n"})
        EXPECT_TRUE(contains(text, part)) << part << "\n" << text;
    EXPECT_FALSE(contains(text, "Drive Number :0"));
}

TEST_F(DiskHealthTest, PerfResetEmptiesTheTimings)
{
    load({{0, 64 * MiB}});
    auto w = window(1, 4096);
    IOTracker t(IOTracker::READ_ONLY);
    // One read is needed so that there is a ReadData timing for the first report to show.
    ASSERT_EQ(dm->ReadData(0, *w, 0, t), StatusCode::Success);
    std::ostringstream report;
    dm->PerfInfo(report, true, false);
    EXPECT_TRUE(contains(report.str(), "DiskManager ReadData timings:")) << report.str();
    EXPECT_TRUE(contains(report.str(), "DiskQueue 0:"));

    std::ostringstream reset;
    // With the last argument true the report itself already shows no timings, and afterwards each
    // counter reads 0.
    dm->PerfInfo(reset, true, true);
    EXPECT_FALSE(contains(reset.str(), "timings:")) << reset.str();
    for (int i = 0; i < DiskManager::TimingCount; ++i)
        EXPECT_EQ(dm->GetTiming(DiskManager::Timing(i)).count, 0u);
}

} // namespace
