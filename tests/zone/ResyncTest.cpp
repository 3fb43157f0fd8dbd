// The fast resync of a returning disk on a pack of three: a disk with
// regions of two mirrored zones is pulled and pushed back; a zone written
// while it was away is refused, one whose region the returning disk already
// holds is only stamped, a claim that fails part way gives back what it
// claimed, and a zone not written since the disk's last flush moves to the
// new logical disk without a byte copied, and stays there over a restart.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "RegionTestSupport.h"
#include "ZoneDataSupport.h"
#include "ZoneDataTestSupport.h"
#include "ZoneTestSupport.h"
#include "include/DrivePackInfo.h"
#include "pack/DiskPackManager.h"
#include "sim/SataDriver.h"
#include "support/ChildCheck.h"
#include "support/ConsoleText.h"
#include "util/IOTracker.h"
#include "zone/LayoutManager.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

using namespace regiontest;
using namespace zonetest;
using zonedatatest::copyOut;
using zonedatatest::windowOf;
using zonedata::pattern;

namespace {

using Bytes = std::vector<uint8_t>;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

unsigned long secs(double s) { return static_cast<unsigned long>(s * sysClkRateGet()); }

using testsupport::waitUntil;

constexpr uint32_t kOffset = 3 * 4096;
constexpr uint32_t kLength = 65536;

void writeZone(uint32_t zone, const Bytes& b)
{
    std::unique_ptr<DataWindow> w = windowOf(b);
    IOTracker t(IOTracker::RW);
    const StatusCode sc = zm()->WriteData(zone, kOffset, *w, t);
    check(sc == StatusCode::Success && t.commitIfDirty() == StatusCode::Success, "zone write: " + sc.Dump());
}

Bytes readZone(uint32_t zone)
{
    DataWindow w(kLength, 0, kLength);
    IOTracker t(IOTracker::READ_ONLY);
    const StatusCode sc = zm()->ReadData(zone, kOffset, w, t);
    check(sc == StatusCode::Success, "zone read: " + sc.Dump());
    return copyOut(w);
}

uint32_t mirroredZone()
{
    IOTracker t(IOTracker::RW);
    uint32_t zone = 0;
    const StatusCode sc = zm()->CreateZoneOfType(Entry::Mirrored, zone, t);
    check(sc == StatusCode::Success && t.commitIfDirty() == StatusCode::Success, "mirrored zone: " + sc.Dump());
    return zone;
}

std::vector<uint32_t> slotsOn(const Entry& e, uint16_t ld)
{
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < e.GetRegionCount(); ++i)
        if (e.LogicalDisk[i].get() == ld)
            out.push_back(i);
    return out;
}

uint16_t slotOfDisk(uint16_t ld)
{
    IOTracker t(IOTracker::READ_ONLY);
    uint16_t slot = 0;
    check(DiskPackManager::GetInstance()->getSlotNum(ld, slot, t) == StatusCode::Success, "slot of the disk");
    return slot;
}

std::string resync(uint32_t zone, uint16_t oldLd, uint16_t newLd, uint32_t flushTime)
{
    testsupport::ConsoleCapture capture;
    LayoutManager::GetInstance()->ResyncZone(zone, oldLd, newLd, flushTime);
    return capture.text();
}

std::string note() { return regiontest::note("resync.txt"); }

void childPullAndResync()
{
    bootLoaded(true);
    check(loadedDisks().size() == 3, "three disks");
    // The case resyncs by hand what the disk's return would have resynced.
    stopRepairThread();
    settle();
    const uint32_t kept = mirroredZone();
    const uint32_t written = mirroredZone();
    const Bytes keptBytes = pattern(kLength, 1);
    writeZone(kept, keptBytes);
    writeZone(written, pattern(kLength, 2));
    // The disk both zones use leaves; the flush before it comes after the writes.
    uint16_t oldLd = 24;
    for (uint16_t ld : loadedDisks())
        if (!slotsOn(rawEntry(kept), ld).empty() && !slotsOn(rawEntry(written), ld).empty())
            oldLd = ld;
    check(oldLd != 24, "a disk under both zones");
    const uint16_t slot = slotOfDisk(oldLd);
    settle();
    taskDelay(int(secs(2)));
    DiskPackManager::GetInstance()->flushDisks();

    std::string error;
    check(SataDriver::instance().pullDisk(slot, error), error);
    const std::string removed = "SM: remove physical disk " + std::to_string(slot) + " ";
    check(waitUntil([&] { return testsupport::postedToEventLog(removed); }, 300), "the disk left");
    const Bytes writtenBytes = pattern(kLength, 3);
    writeZone(written, writtenBytes);
    check(SataDriver::instance().insertDisk(slot, error), error);
    const std::string added = "SM: add physical disk " + std::to_string(slot) + " ";
    check(waitUntil([&] { return testsupport::postedToEventLog(added); }, 300), "the disk came back");

    uint16_t lastLd = 0, newLd = 0;
    uint32_t flushTime = 0;
    {
        IOTracker t(IOTracker::READ_ONLY);
        check(DiskPackManager::GetInstance()->getResyncDisk(lastLd, newLd, flushTime, t) == StatusCode::Success &&
                  lastLd == oldLd && newLd != oldLd,
              "the returning disk is the resync candidate");
    }
    const Entry keptBefore = rawEntry(kept);
    check(keptBefore.LastWrittenTimestamp.get() < flushTime,
          "written at " + std::to_string(keptBefore.LastWrittenTimestamp.get()) + ", flushed at " +
              std::to_string(flushTime));

    // Written while the disk was away.
    const Entry writtenBefore = rawEntry(written);
    std::string text = resync(written, oldLd, newLd, flushTime);
    check(has(text, "Zone written to after resync started - aborting resync\n"), "refused:\n" + text);
    check(rawEntry(written) == writtenBefore, "the written zone is left alone");

    // The returning disk already holds one of the zone's regions.
    const std::vector<uint32_t> moving = slotsOn(keptBefore, oldLd);
    check(moving.size() == 24, "a whole mirror copy on the disk");
    const std::string mapBefore = allocationMap(newLd);
    {
        IOTracker t(IOTracker::RW);
        check(manager()->SetAsAllocated(newLd, keptBefore.RegionNumber[moving[5]].get(), t) == StatusCode::Success &&
                  t.commit() == StatusCode::Success,
              "region taken");
    }
    const uint32_t now = static_cast<uint32_t>(getTimeSecond());
    text = resync(kept, oldLd, newLd, flushTime);
    check(has(text, "ResyncZone: Required Region already allocated, updating ZoneTableEntry timestamp to cause "
                    "relayout\n"),
          "already allocated:\n" + text);
    const Entry stamped = rawEntry(kept);
    check(slotsOn(stamped, oldLd) == moving && stamped.LastWrittenTimestamp.get() >= now,
          "no slot moved, the zone counts as written now");
    {
        IOTracker t(IOTracker::RW);
        uint32_t region = keptBefore.RegionNumber[moving[5]].get();
        check(manager()->FreeRegions(newLd, 1, &region, t) == StatusCode::Success && t.commit() == StatusCode::Success,
              "region given back");
    }
    zonedatatest::replaceZone(kept, keptBefore);

    // Two slots naming one region: the second claim fails, and the claims
    // before it are given back.
    Entry twice = keptBefore;
    twice.RegionNumber[moving[9]] = twice.RegionNumber[moving[3]];
    zonedatatest::replaceZone(kept, twice);
    text = resync(kept, oldLd, newLd, flushTime);
    check(has(text, "ResyncZone: Failed marking Region " + std::to_string(twice.RegionNumber[moving[9]].get()) +
                        " as allocated on LD " + std::to_string(newLd) + " - aborting - "),
          "claim failed:\n" + text);
    check(allocationMap(newLd) == mapBefore, "no region stays claimed on the new disk");
    check(rawEntry(kept) == twice, "the entry is not written");
    zonedatatest::replaceZone(kept, keptBefore);

    // No copy of the zone table takes the entry: the claims go back too.
    check(zonedatatest::failNextEntryWrite(), "every copy refuses the entry");
    text = resync(kept, oldLd, newLd, flushTime);
    check(has(text, "ResyncZone: Failed updating ZoneTableEntry for zone " + std::to_string(kept)),
          "entry write failed:\n" + text);
    check(rawEntry(kept) == keptBefore, "the old entry, in memory too");
    check(allocationMap(newLd) == mapBefore, "no region stays claimed after the failed write");

    text = resync(kept, oldLd, newLd, flushTime);
    check(text.find("ResyncZone") == std::string::npos && !has(text, "aborting"), "resynced:\n" + text);
    const Entry after = rawEntry(kept);
    check(slotsOn(after, oldLd).empty() && slotsOn(after, newLd) == moving, "the copy is on the new disk");
    for (uint32_t i : moving)
        check(allocated(newLd, after.RegionNumber[i].get()) &&
                  after.RegionNumber[i].get() == keptBefore.RegionNumber[i].get(),
              "same region, allocated on the new disk: slot " + std::to_string(i));
    check(readZone(kept) == keptBytes, "the data is where it was");
    settle();
    std::ostringstream out;
    out << kept << " " << oldLd << " " << newLd;
    writeNote(note(), out.str());
    std::_Exit(0);
}

// The restart reads the resynced entry back from the zone table's copies.
void childAfterRestart()
{
    // The load's repair would relay the mirror out onto all three disks:
    // held off, so the entry the resync wrote is seen.
    packtest::bootOnRoot(std::getenv(kRootVariable), false,
                         [] { LayoutManager::GetInstance()->setRelayoutInProgress(true); });
    check(SystemManager::GetInstance()->packLoaded.load(), "the pack loaded");
    std::istringstream in(readNote(note()));
    uint32_t kept = 0;
    uint16_t oldLd = 0, newLd = 0;
    in >> kept >> oldLd >> newLd;
    const Entry e = rawEntry(kept);
    check(slotsOn(e, oldLd).empty() && slotsOn(e, newLd).size() == 24, "the zone names the new disk");
    for (uint32_t i : slotsOn(e, newLd))
        check(allocated(newLd, e.RegionNumber[i].get()), "allocated: slot " + std::to_string(i));
    check(readZone(kept) == pattern(kLength, 1), "the data reads back");
    std::_Exit(0);
}

class ResyncTest : public packtest::SharedRootTest
{
protected:
    ResyncTest() : SharedRootTest(kRootVariable, "resync") {}
    void SetUp() override
    {
        SharedRootTest::SetUp();
        createImages({0u, 1u, 2u}, kDiskBytes);
    }
};

}  // namespace

TEST_F(ResyncTest, AZoneNotWrittenSinceTheFlushMovesToTheReturningDiskAndOthersAreRefused)
{
    EXPECT_EXIT(childPullAndResync(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(childAfterRestart(), ::testing::ExitedWithCode(0), "");
}
