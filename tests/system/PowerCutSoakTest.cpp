// A seeded soak on a striped pack of five disks: eight host writers, each
// overwriting a small area of its own through the in-process host, until a
// power cut at a seeded moment; every third cycle a disk is pulled under
// the writes first (it is back at the next start). Every start checks the
// last one: each sector reads back the newest write the host had an answer for
// (or a later one of the same area), the zones holding the areas keep their
// parity matching their data by the tests' own check of the raw regions and
// by "verifyRedundancy", and the map's and the cluster manager's counts of
// allocated clusters agree. OVU_SOAK_SEED sets the seed, OVU_SOAK_CUTS the
// number of cuts (CI runs a few). Every start is a child process on one root.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cat/MapWriteSupport.h"
#include "host/JournalTestSupport.h"
#include "host/TopEnd.h"
#include "pack/DiskPackManager.h"
#include "sim/HostLink.h"
#include "support/ChildCheck.h"
#include "support/TestHost.h"
#include "zone/LayoutManager.h"
#include "zone/ZoneDataSupport.h"

namespace {

using testsupport::childCheck;
using Entry = ZoneTable::ZoneTableEntry;

constexpr int kWait = 200000;
constexpr uint32_t kWriters = 8;
constexpr uint32_t kAreaSectors = 16;  // two clusters
constexpr uint32_t kAreaStride = 64;   // areas apart, in separate clusters
constexpr uint64_t kBase = 8192;
constexpr uint32_t kSectors = kWriters * kAreaStride;
constexpr uint32_t kPerCycle = 1000;  // write numbers of cycle c: c * kPerCycle onwards
constexpr uint32_t kMaxWrites = 600;  // sent in one cycle at most: the cut comes before
constexpr const char* kAnsweredFile = "soak-answered";
constexpr const char* kDoubleFaultFile = "soak-notes";

struct SmallWrite
{
    uint64_t lba;
    uint32_t sectors;
};

// Write n of a seed: the first eight of a cycle rewrite each area whole
// (when the start needs it, before the cycle's writes); the others are of
// writer n % 8, 1 to 8 sectors inside its area.
SmallWrite writeOf(uint32_t seed, uint32_t n)
{
    if (n % kPerCycle < kWriters)
        return {kBase + uint64_t(n % kPerCycle) * kAreaStride, kAreaSectors};
    std::mt19937 random(seed * 2654435761u ^ n * 40503u);
    const uint32_t sectors = 1 + random() % 8;
    const uint64_t area = kBase + uint64_t(n % kWriters) * kAreaStride;
    return {area + random() % (kAreaSectors - sectors + 1), sectors};
}

std::vector<uint8_t> sectorOf(uint32_t n, uint64_t lba) { return mapwrite::numberedSector(n, lba); }

std::vector<uint8_t> dataOf(uint32_t n, const SmallWrite& w) { return mapwrite::numberedSectors(n, w.lba, w.sectors); }

std::string root() { return std::getenv(cattest::kRootVariable); }

// What a cycle does: after how many answers the power goes, and whether
// (and after how many answers) a disk is pulled first.
struct Cycle
{
    uint32_t cutAfter;
    bool pull;
    uint32_t pullAfter;
    unsigned slot;
};

Cycle cycleOf(uint32_t seed, uint32_t cycle)
{
    std::seed_seq mixed{seed, cycle, 0x50A4u};
    std::mt19937 random(mixed);
    Cycle c{};
    c.cutAfter = 40 + random() % 200;
    c.pull = cycle % 3 == 1;
    c.pullAfter = 8 + random() % (c.cutAfter - 16);
    c.slot = random() % 5;
    return c;
}

// ---- the checks of a start ----

zonedata::TestZone rowOf(uint32_t zone, const Entry& e)
{
    zonedata::TestZone z;
    z.number = zone;
    z.shape = zonedata::shapeOf(static_cast<Entry::RedundancyType>(e.GetRedundancy()));
    const uint32_t k = Entry::RegionsPerCopy / z.shape.dataColumns;
    for (uint32_t c = 0; c < z.shape.dataColumns; ++c)
        z.data.push_back({e.LogicalDisk[c * k], e.RegionNumber[c * k]});
    for (uint32_t c = 0; c < z.shape.parityColumns; ++c)
        z.parity.push_back({e.LogicalDisk[(z.shape.dataColumns + c) * k], e.RegionNumber[(z.shape.dataColumns + c) * k]});
    return z;
}

// Every sector of the areas: the bytes of the newest answered write of it,
// or of a later write that covers it.
void checkReadBack(uint32_t seed, const std::string& where)
{
    std::vector<uint32_t> last(kSectors, 0);
    std::FILE* kept = std::fopen((root() + "/" + kAnsweredFile).c_str(), "r");
    unsigned n = 0;
    while (kept != nullptr && std::fscanf(kept, "%u", &n) == 1) {
        const SmallWrite w = writeOf(seed, n);
        for (uint32_t s = 0; s < w.sectors; ++s) {
            uint32_t& l = last[w.lba - kBase + s];
            l = std::max<uint32_t>(l, n);
        }
    }
    if (kept != nullptr)
        std::fclose(kept);
    const std::vector<uint8_t> got = journaltest::readBack(kBase, kSectors);
    for (uint32_t s = 0; s < kSectors; ++s) {
        const uint64_t lba = kBase + s;
        const std::vector<uint8_t> sector(got.begin() + s * 512, got.begin() + (s + 1) * 512);
        uint32_t from = 0;
        std::memcpy(&from, sector.data(), 4);
        const std::string at = where + "LBA " + std::to_string(lba) + ": newest answered write " +
                               std::to_string(last[s]) + ", found ";
        if (from == 0) {
            childCheck(last[s] == 0 && sector == std::vector<uint8_t>(512, 0), at + "nothing");
            continue;
        }
        const SmallWrite w = writeOf(seed, from);
        childCheck(lba >= w.lba && lba < w.lba + w.sectors && sector == sectorOf(from, lba),
                   at + "bytes of no write of the sector (marked write " + std::to_string(from) + ")");
        childCheck(from >= last[s], at + "write " + std::to_string(from));
    }
}

// The zones the areas' clusters are in, and the bytes of each up to the
// last such cluster.
std::map<uint32_t, uint32_t> zonesOfTheAreas()
{
    std::map<uint32_t, uint32_t> out;
    for (uint32_t w = 0; w < kWriters; ++w) {
        const uint64_t first = (kBase + uint64_t(w) * kAreaStride) / 8;
        for (const CATEntry& e : mapwrite::entries(first, kAreaSectors / 8))
            if (!e.MapsNothing()) {
                uint32_t& bytes = out[e.GetZoneNumber()];
                bytes = std::max<uint32_t>(bytes, (e.GetClusterNumber() + 1) * mapwrite::kCluster);
            }
    }
    return out;
}

void checkRedundancy(const std::string& where)
{
    const std::map<uint32_t, uint32_t> zones = zonesOfTheAreas();
    childCheck(!zones.empty(), where + "the areas are mapped");
    ZoneManager::wholeZoneVerifyBytes() = 4u << 20;
    for (const auto& [zone, upTo] : zones) {
        Entry e;
        {
            ExtendingLockObject::SharedLockInstance hold(&zonedata::table().eZoneTableLock);
            childCheck(zonedata::table().RawLookupZone(zone, e) == StatusCode::Success, where + "zone looked up");
        }
        const std::string name = where + "zone " + std::to_string(zone) + ": ";
        const zonedata::Shape& shape = zonedata::shapeOf(static_cast<Entry::RedundancyType>(e.GetRedundancy()));
        childCheck(shape.dataColumns != 0, name + "striped, type " + std::to_string(e.GetRedundancy()));
        const zonedata::TestZone z = rowOf(zone, e);
        const uint32_t unit = zonedata::unitBytes(z.shape);
        zonedata::Bytes bytes;
        const std::string bad = zonedata::checkRegions(z, (upTo + unit - 1) / unit * unit, bytes);
        childCheck(bad.empty(), name + "the parity check: " + bad);
        std::string out;
        testsupport::runConsoleLine("verifyRedundancy " + std::to_string(zone), &out);
        childCheck(out.find("Zone redundancy check passed") != std::string::npos, name + "verifyRedundancy:\n" + out);
    }
}

void checkCounts(const std::string& where)
{
    childCheck(testsupport::postedCount("Allocated cluster count mismatch") == 0, where + "no mismatch posted");
    const std::string text = mapwrite::metacheck("ext catm");
    std::string inClt, inCm;
    mapwrite::summaryCounts(text, inClt, inCm);
    childCheck(std::stoull(inClt, nullptr, 16) == std::stoull(inCm, nullptr, 16), where + "the counts agree: " + text);
    childCheck(!mapwrite::has(text, "WARNING"), where + "no count warning: " + text);
}

// ---- a cycle ----

void recordAnswer(std::FILE* kept, const testsupport::HostAnswer& a, const std::string& where)
{
    childCheck(a.response.status == 0,
               where + "write " + std::to_string(a.response.transId) + " status " + std::to_string(a.response.status));
    std::fprintf(kept, "%u\n", a.response.transId);
    std::fflush(kept);
}

void rewriteAreas(uint32_t seed, uint32_t cycle, const std::string& where)
{
    std::FILE* kept = std::fopen((root() + "/" + kAnsweredFile).c_str(), "a");
    childCheck(kept != nullptr, "answered writes file");
    testsupport::TestHost host;
    for (uint32_t w = 0; w < kWriters; ++w) {
        const uint32_t n = cycle * kPerCycle + w;
        const SimTdCommand c = testsupport::stagedWrite(writeOf(seed, n).lba, dataOf(n, writeOf(seed, n)), n, kWait);
        childCheck(c.buffer != 0 && host.putFastPath(c, kWait), where + "area rewrite sent");
        testsupport::HostAnswer a;
        childCheck(host.takeAnswer(a, kWait), where + "an answer");
        recordAnswer(kept, a, where);
    }
    std::fclose(kept);
}

// Starts the pack, checks what the last cut left, then (unless `last`)
// writes until the power goes.
void cycleChild(uint32_t seed, uint32_t cycle, bool last)
{
    mapwrite::bootWithLun(cycle == 0);
    const std::string where = "seed " + std::to_string(seed) + " start " + std::to_string(cycle) + ": ";
    if (cycle != 0) {
        // A pulled disk is back: its rebuild is over first.
        bool idle = false;
        for (int i = 0; i < 30 && !idle; ++i)
            idle = LayoutManager::GetInstance()->waitRepairIdle();
        childCheck(idle, where + "the rebuilds over");
        // A cut with a disk pulled is a double fault: a line in flight loses
        // the pulled disk's column (answered writes in it included), and the
        // load marks it unreadable until rewritten. Expected; noted for the
        // parent, and every area rewritten whole before the checks.
        const size_t lost = testsupport::postedCount("lost their redundancy");
        if (lost != 0) {
            childCheck(cycleOf(seed, cycle - 1).pull, where + "lines lost their redundancy without a disk pulled");
            std::FILE* note = std::fopen((root() + "/" + kDoubleFaultFile).c_str(), "a");
            std::fprintf(note, "%sthe cut with a disk pulled left %zu range(s) of lines unreadable\n", where.c_str(),
                         lost);
            std::fclose(note);
            rewriteAreas(seed, cycle, where);
        }
        checkReadBack(seed, where);
        checkRedundancy(where);
        checkCounts(where);
    }
    if (last)
        std::_Exit(0);

    childCheck(TopEnd::GetInstance()->isAsynchronous(), where + "the pack runs asynchronous");
    const Cycle plan = cycleOf(seed, cycle);
    std::FILE* kept = std::fopen((root() + "/" + kAnsweredFile).c_str(), "a");
    childCheck(kept != nullptr, "answered writes file");
    std::atomic<uint32_t> answered{0};
    std::atomic<bool> pulled{false};
    // The power goes at a seeded moment after the cut's answers, writes in flight.
    TASK_ID cutter = taskSpawnFunction("tSoakCut", 100, 0, 0x10000, [&] {
        std::mt19937 random(seed ^ cycle * 0x5A5A5A5Au);
        while (answered.load() < plan.cutAfter)
            taskDelay(1);
        // With a disk pulled, the pack has let it go first (what the next start is told, if not).
        if (plan.pull && !testsupport::waitUntil([] { return zonedata::loadedDisks().size() < 5; }, 60)) {
            std::FILE* note = std::fopen((root() + "/" + kDoubleFaultFile).c_str(), "a");
            std::fprintf(note, "%sthe pulled disk was still in the pack at the cut\n", where.c_str());
            std::fclose(note);
        }
        taskDelay(int(random() % 24));
        testsupport::powerCut();
    });
    childCheck(cutter != ERROR, "the cutting task");

    testsupport::TestHost host;
    uint32_t next = cycle * kPerCycle + kWriters;
    const uint32_t end = next + kMaxWrites;
    auto send = [&] {
        if (next == end)
            return;
        const SmallWrite w = writeOf(seed, next);
        const SimTdCommand c = testsupport::stagedWrite(w.lba, dataOf(next, w), next, kWait);
        childCheck(c.buffer != 0 && host.putFastPath(c, kWait), "write " + std::to_string(next) + " sent");
        ++next;
    };
    // Each writer has one write in flight; its answer sends the writer's next.
    for (uint32_t w = 0; w < kWriters; ++w)
        send();
    for (;;) {
        testsupport::HostAnswer a;
        childCheck(host.takeAnswer(a, kWait), where + "an answer");
        recordAnswer(kept, a, where);
        if (answered.fetch_add(1) + 1 == plan.pullAfter && plan.pull && !pulled.exchange(true))
            zonedata::powerOff(plan.slot);
        send();
    }
}

class PowerCutSoakTest : public packtest::SharedRootTest
{
protected:
    PowerCutSoakTest() : SharedRootTest(cattest::kRootVariable, "soak") {}
    void SetUp() override
    {
        SharedRootTest::SetUp();
        createImages({0u, 1u, 2u, 3u, 4u}, mapwrite::kDiskBytes);
    }
};

// The soak's failure alone: a disk pulled under writes, and the power cut
// before the pack let the disk go (its hot-plug step held), so that the
// records on every disk still count it. Its writes since are on the others
// only: the next start must not take it back as current.
constexpr uint64_t kPulledLba = 4096;
constexpr uint32_t kPulledSectors = 256;  // every column of several lines
constexpr unsigned kPulledSlot = 3;

void writeAndAwait(uint32_t n, const std::string& where)
{
    testsupport::TestHost host;
    const SimTdCommand c = testsupport::stagedWrite(kPulledLba, dataOf(n, {kPulledLba, kPulledSectors}), n, kWait);
    childCheck(c.buffer != 0 && host.putFastPath(c, kWait), where + "write " + std::to_string(n) + " sent");
    testsupport::HostAnswer a;
    childCheck(host.takeAnswer(a, kWait) && a.response.status == 0, where + "write " + std::to_string(n) + " answered");
    childCheck(testsupport::waitUntil([] { return journaltest::j1().numTagsAllocated() == 0; }, 120),
               where + "write " + std::to_string(n) + " on the disks");
}

TEST_F(PowerCutSoakTest, ADiskPulledUnderWritesAndBackAfterACutBeforeThePackLetItGoIsRebuiltNotTrusted)
{
    ASSERT_EXIT(
        {
            mapwrite::bootWithLun(true);
            writeAndAwait(1, "first start: ");
            LockObject::ExclusiveLockInstance plug(&DiskPackManager::GetInstance()->lDPMhotPlug);
            zonedata::powerOff(kPulledSlot);
            writeAndAwait(2, "with the disk pulled: ");
            childCheck(zonedata::loadedDisks().size() == 5, "the pack has not let the disk go");
            testsupport::powerCut();
        },
        ::testing::KilledBySignal(SIGKILL), "");
    ASSERT_EXIT(
        {
            mapwrite::bootWithLun(false);
            bool idle = false;
            for (int i = 0; i < 30 && !idle; ++i)
                idle = LayoutManager::GetInstance()->waitRepairIdle();
            childCheck(idle, "the rebuild over");
            const std::vector<uint8_t> got = journaltest::readBack(kPulledLba, kPulledSectors);
            for (uint32_t s = 0; s < kPulledSectors; ++s) {
                uint32_t from = 0;
                std::memcpy(&from, got.data() + s * 512, 4);
                childCheck(std::vector<uint8_t>(got.begin() + s * 512, got.begin() + (s + 1) * 512) ==
                               sectorOf(2, kPulledLba + s),
                           "LBA " + std::to_string(kPulledLba + s) + ": the write before the cut, found write " +
                               std::to_string(from));
            }
            childCheck(testsupport::postedCount("missed writes while away, taken back as a new disk") == 1,
                       "the pulled disk joins as a new one");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

uint32_t envNumber(const char* name, uint32_t otherwise)
{
    const char* v = std::getenv(name);
    return v != nullptr && *v != 0 ? uint32_t(std::strtoul(v, nullptr, 0)) : otherwise;
}

TEST_F(PowerCutSoakTest, PowerCutsUnderEightWritersWithDisksPulledLeaveDataParityAndCountsSound)
{
    const uint32_t seed = envNumber("OVU_SOAK_SEED", 1);
    const uint32_t cuts = envNumber("OVU_SOAK_CUTS", 3);
    // Each death-test child runs the test from the top: this line comes once a start.
    std::printf("power cut soak: seed %u, %u cuts\n", seed, cuts);
    std::fflush(stdout);
    for (uint32_t cycle = 0; cycle < cuts; ++cycle) {
        const Cycle plan = cycleOf(seed, cycle);
        SCOPED_TRACE("seed " + std::to_string(seed) + " cycle " + std::to_string(cycle) +
                     (plan.pull ? " slot " + std::to_string(plan.slot) + " pulled" : ""));
        ASSERT_EXIT(cycleChild(seed, cycle, false), ::testing::KilledBySignal(SIGKILL), "");
    }
    SCOPED_TRACE("seed " + std::to_string(seed) + " after the last cut");
    ASSERT_EXIT(cycleChild(seed, cuts, true), ::testing::ExitedWithCode(0), "");
    for (uint32_t cycle = 0; cycle < cuts; ++cycle) {
        const Cycle plan = cycleOf(seed, cycle);
        std::printf("cycle %u: cut after %u answers%s\n", cycle, plan.cutAfter,
                    plan.pull ? (", slot " + std::to_string(plan.slot) + " pulled after " +
                                 std::to_string(plan.pullAfter)).c_str()
                              : "");
    }
    const std::string faults = std::string(std::getenv(cattest::kRootVariable)) + "/" + kDoubleFaultFile;
    if (std::FILE* note = std::fopen(faults.c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, note) != nullptr)
            std::printf("noted: %s", line);
        std::fclose(note);
    }
}

}  // namespace
