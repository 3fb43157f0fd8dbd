// Disk errors in the region manager's metadata: whose a failing region is,
// where a failing copy moves to, that the pack keeps finding it there, and
// that a disk whose region has no place left is given up.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "RegionTestSupport.h"
#include "pack/ErrorMan.h"
#include "sim/ControlProtocol.h"
#include "sim/SimDisks.h"
#include "support/ConsoleText.h"
#include "util/EventManager.h"
#include "zone/ZoneManager.h"

using namespace regiontest;

namespace {

constexpr uint64_t kSpan = kRegionSectors + kPadding;
// Header and bitmap: a disk of up to some thousand regions has a one-sector bitmap.
constexpr uint64_t kCopySectors = 2;
constexpr const char* kReason = "RM ALL MD LOCS BAD";

using RegionRelocationTest = RegionPackTest;

// A disk of 4,320 MiB (room for the load's zones) has its middle disk pack
// area 39,920 sectors into region 50, where the second copy's 39th move
// would land on it.
constexpr uint64_t kMiddleAreaDiskBytes = 4320ull << 20;
constexpr uint64_t kMiddleRegion = 50;
constexpr uint32_t kOverlappingMove = 39;
class MiddleAreaRelocationTest : public RegionPackTest
{
protected:
    MiddleAreaRelocationTest() : RegionPackTest(kMiddleAreaDiskBytes) {}
};

// An ovuctl line run against the running array of this process.
void ovuctl(const std::string& line)
{
    std::vector<std::string> words;
    std::string error;
    ControlRequest r;
    std::string out;
    check(controlSplit(line, words, error) && controlParseRequest(words, r, error) &&
              simDiskCommand(std::getenv(kRootVariable), r, out, error),
          line + ": " + error);
}

bool waitUntil(const std::function<bool()>& done, int seconds = 20)
{
    for (int i = 0; i < seconds * 10; ++i) {
        if (done())
            return true;
        taskDelay(sysClkRateGet() / 10 + 1);
    }
    return done();
}

bool posted(const std::string& text) { return testsupport::postedToEventLog(text); }

struct Places
{
    uint32_t map[2];
    uint32_t dis[2];
};

Places places(uint16_t ld)
{
    Places p{};
    {
        ExtendingLockObject::SharedLockInstance hold(&manager()->ldMapLock());
        const LogicalDiskMap* map = manager()->FindLogicalDisk(ld);
        check(map != nullptr, "ld " + std::to_string(ld) + " loaded");
        p.map[0] = map->mdLBA0;
        p.map[1] = map->mdLBA1;
    }
    metaDataLBAs(ld, p.dis[0], p.dis[1]);
    return p;
}

uint32_t generation(uint16_t ld)
{
    ExtendingLockObject::SharedLockInstance hold(&manager()->ldMapLock());
    return manager()->FindLogicalDisk(ld)->metaData->header.generation;
}

// The copy at lba read from the disk itself, past every cache.
bool readableOnDisk(uint16_t slot, uint32_t lba)
{
    LogicalDiskMap map;
    const bool ok = manager()->ReadRMMDnPhys(lba, slot, map) == StatusCode::Success && map.metaData &&
                    uint32_t(map.metaData->header.signature) == rm::HeaderSignature;
    map.release();
    return ok;
}

// Both copies on the disk, and the two agree.
bool copiesReadable(uint16_t ld)
{
    const Places p = places(ld);
    std::ostringstream out;
    return readableOnDisk(slotOf(ld), p.map[0]) && readableOnDisk(slotOf(ld), p.map[1]) &&
           manager()->externalConsistencyCheckOne(ld, out, true) == StatusCode::Success;
}

std::string expunged(uint16_t ld, uint16_t slot)
{
    return "DPM: Expunging LD #" + std::to_string(ld) + " in slot " + std::to_string(slot) + " [" + kReason + "]";
}

std::string gaveUp(uint16_t ld)
{
    return "RM::outOfBandError: Unable to relocate metadata for logicalDisk: " + std::to_string(ld) +
           ". Probably no more metadata areas available.";
}

void mediaError(uint16_t ld, uint64_t lba, StatusCode status = StatusCode::DM_MediaError)
{
    manager()->outOfBandError(ld, 0, lba, ErrorPolicy::HARD_READ, status);
}

void childOwners()
{
    bootLoaded(true);
    const uint16_t ld = 0;
    const uint16_t other = loadedDisks()[1];
    uint32_t lba0 = 0;
    uint32_t lba1 = 0;
    metaDataLBAs(ld, lba0, lba1);
    DiskPackManager* dpm = DiskPackManager::GetInstance();
    uint32_t middle = 0;
    uint32_t count = 0;
    {
        IOTracker ro(IOTracker::READ_ONLY);
        check(dpm->getDPMMetaDataLBA(ld, 1, middle, count, ro) == StatusCode::Success, "the middle disk pack area");
    }
    // The second copy starts the region of the middle disk pack area.
    const uint32_t shared = middle / uint32_t(kSpan);
    check(lba0 / kSpan == 0 && lba1 == shared * kSpan,
          "the copies in regions 0 and " + std::to_string(shared) + ": " + std::to_string(lba1));
    {
        // Zone table copies named in the shared region of ld and in region 0,
        // which marks an unused copy and never counts.
        IOTracker t(IOTracker::RW);
        check(dpm->setZMInfo(1, ld, shared, t) == StatusCode::Success &&
                  dpm->setZMInfo(2, ld, 0, t) == StatusCode::Success,
              "zone table copies named");
        check(t.commit() == StatusCode::Success, "committed");
    }
    const uint32_t zoneRegion = allocateCommitted(ld, 1)[0];
    struct Case
    {
        const char* what;
        uint16_t ld;
        uint32_t region;
        StatusCode status;
        uint8_t owner;
    };
    const Case cases[] = {
        {"disk pack area 0 and the first copy", ld, 0, StatusCode::Success, 2 | 4},
        {"a zone table copy beside the second copy and a disk pack area", ld, shared, StatusCode::Success, 1},
        {"the same region of a disk the copy does not name", other, shared, StatusCode::Success, 2 | 4},
        {"zone data", ld, zoneRegion, StatusCode::Success, 1},
        {"a free region", ld, 20, StatusCode::Success, 1},
        {"the last disk pack area alone", ld, kRegions - 1, StatusCode::Success, 4},
        {"a disk not in the pack", 7, 3, StatusCode::DiskNotPresent, 0},
    };
    for (const Case& c : cases) {
        uint8_t owner = 0xFF;
        const StatusCode rc = manager()->getRegionOwner(c.ld, c.region, owner);
        check(rc == c.status && owner == c.owner,
              std::string(c.what) + ": " + rc.Dump() + " owner " + std::to_string(owner));
    }
    std::_Exit(0);
}

// Which errors move a copy, one after the other on the same disk.
std::atomic<bool> gExpungeHeld{false};

void holdExpunge(EVENT_TYPE, void*, unsigned long, void*)
{
    while (gExpungeHeld.load())
        taskDelay(1);
}

void childWhichErrorsMove()
{
    bootLoaded(true);
    const uint16_t ld = 0;
    const uint16_t slot = slotOf(ld);
    Places start = places(ld);
    check(start.map[0] == start.dis[0] && start.map[1] == start.dis[1], "map and record agree");
    uint32_t cur[2] = {start.map[0], start.map[1]};

    struct Case
    {
        const char* what;
        unsigned copy;    // whose LBA the error is relative to
        uint64_t offset;  // sectors from it
        StatusCode status;
        bool moves;
    };
    const Case cases[] = {
        {"the sector after the first copy", 0, kCopySectors, StatusCode::DM_MediaError, false},
        {"the first copy's sector 2^32 further", 0, 1ull << 32, StatusCode::DM_MediaError, false},
        {"a flush time-out in the first copy", 0, kCopySectors - 1, StatusCode::DM_DeviceTimeoutFlush, false},
        {"the last sector of the first copy", 0, kCopySectors - 1, StatusCode::DM_MediaError, true},
        {"the second copy's header", 1, 0, StatusCode::MediaError, true},
        {"a flush time-out in the moved second copy", 1, 0, StatusCode::DM_DeviceTimeoutFlush, false},
    };
    for (const Case& c : cases) {
        const uint32_t before = generation(ld);
        mediaError(ld, cur[c.copy] + c.offset, c.status);
        if (c.moves)
            cur[c.copy] += 1024;
        const Places p = places(ld);
        for (unsigned k = 0; k < 2; ++k)
            check(p.map[k] == cur[k] && p.dis[k] == cur[k],
                  std::string(c.what) + ": copy " + std::to_string(k) + " at " + std::to_string(p.map[k]) + "/" +
                      std::to_string(p.dis[k]) + ", expected " + std::to_string(cur[k]));
        check((generation(ld) != before) == (c.moves || c.status == StatusCode::DM_DeviceTimeoutFlush),
              std::string(c.what) + ": rewritten when handled");
        settle();
        check(copiesReadable(ld), std::string(c.what) + ": both copies readable");
    }

    // Ignored: outside read-write mode, and for a disk not in the pack.
    manager()->setReadWriteMode(false);
    mediaError(ld, cur[0]);
    manager()->setReadWriteMode(true);
    mediaError(7, cur[0]);
    check(places(ld).map[0] == cur[0], "ignored errors move nothing");

    // A move the pack's record does not take leaves the copy where the record
    // names it, in memory too; the next move lands where the first would have.
    check(testsupport::runConsoleLine("apiError dpm enable updateRMLBA.DNP") == 0, "record update fails");
    mediaError(ld, cur[1]);
    check(testsupport::runConsoleLine("apiError dpm disable updateRMLBA.DNP") == 0, "record update back");
    Places p = places(ld);
    check(p.map[1] == cur[1] && p.dis[1] == cur[1], "not moved, in memory or in the record");
    mediaError(ld, p.map[1]);
    p = places(ld);
    check(p.map[1] == cur[1] + 1024 && p.dis[1] == cur[1] + 1024, "recorded by the next move");
    settle();
    check(copiesReadable(ld), "both copies readable after the recorded move");

    // A relocation that finds no place gives the disk up. The expunge waits
    // until the places are read: once it has run the disk has none.
    EventManager::GetInstance()->AddHandlerStart(eLogExpung, nullptr, &holdExpunge);
    gExpungeHeld = true;
    check(testsupport::runConsoleLine("apiError rm enable rm.RelocateMDFail") == 0, "no place left");
    mediaError(ld, cur[0]);
    check(places(ld).map[0] == cur[0], "nothing moved");
    gExpungeHeld = false;
    check(posted(gaveUp(ld)), "the event log says why");
    check(waitUntil([&] { return posted(expunged(ld, slot)); }), "expunged: " + expunged(ld, slot));
    std::_Exit(0);
}

// Moves of both copies past what shares their regions, then a restart on the
// moved copies. The first child notes slot and places for the parent.
void childMovesPastWhatSharesTheRegion()
{
    bootLoaded(true);
    const uint16_t ld = 0;
    Places p = places(ld);
    IOTracker ro(IOTracker::READ_ONLY);
    uint32_t middle = 0;
    uint32_t count = 0;
    check(DiskPackManager::GetInstance()->getDPMMetaDataLBA(ld, 1, middle, count, ro) == StatusCode::Success,
          "the middle disk pack area");
    check(p.map[0] == 1152 && p.map[1] == kMiddleRegion * kSpan && middle == kMiddleRegion * kSpan + 39920 &&
              count == 128,
          "the layout the moves below rely on: " + std::to_string(p.map[1]) + " " + std::to_string(middle));

    // The first copy steps through region 0.
    const std::vector<uint32_t> first = {2176, 3200, 4224, 5248, 6272, 7296, 8320, 9344};
    for (uint32_t expected : first) {
        mediaError(ld, places(ld).map[0]);
        check(places(ld).dis[0] == expected, "first copy at " + std::to_string(places(ld).dis[0]) + ", expected " +
                                                 std::to_string(expected));
    }
    // The second copy's move onto the middle area skips it.
    for (uint32_t k = 1; k <= kOverlappingMove + 1; ++k) {
        const uint32_t expected = k < kOverlappingMove ? uint32_t(kMiddleRegion * kSpan + 1024 * k)
                                                       : middle + count + 1024 * (k - kOverlappingMove + 1);
        mediaError(ld, places(ld).map[1]);
        check(places(ld).dis[1] == expected, "second copy move " + std::to_string(k) + " at " +
                                                 std::to_string(places(ld).dis[1]) + ", expected " +
                                                 std::to_string(expected));
    }
    settle();
    p = places(ld);
    writeNote(note("moved"), std::to_string(slotOf(ld)) + " " + std::to_string(p.map[0]) + " " +
                                 std::to_string(p.map[1]));
    std::_Exit(0);
}

void childRestartOnMovedCopies()
{
    bootLoaded(false);
    const uint16_t ld = 0;
    std::istringstream in(readNote(note("moved")));
    unsigned slot = 9;
    uint32_t lba0 = 0;
    uint32_t lba1 = 0;
    in >> slot >> lba0 >> lba1;
    Places p = places(ld);
    check(p.map[0] == lba0 && p.map[1] == lba1, "loaded from the moved copies");
    check(copiesReadable(ld), "both copies readable");

    // The second copy steps on to the last place that ends before its region's data does.
    const uint64_t dataEnd = kMiddleRegion * kSpan + kRegionSectors;
    uint32_t last = p.map[1];
    for (int i = 0; i < 100 && !posted(gaveUp(ld)); ++i) {
        last = places(ld).map[1];
        mediaError(ld, last);
    }
    check(last + kCopySectors < dataEnd && last + 1024 + kCopySectors >= dataEnd,
          "the last place was used: " + std::to_string(last));
    check(posted(gaveUp(ld)), "given up");
    check(waitUntil([&] { return posted(expunged(ld, uint16_t(slot))); }), "expunged");
    std::_Exit(0);
}

// The whole path: a copy that the disk cannot read is reported the way a
// scrub reports it, and the error policy hands it to the region manager.
void childReadFaultsThroughTheErrorPolicy()
{
    bootLoaded(true);
    const uint16_t ld = 0;
    const uint16_t slot = slotOf(ld);
    ErrorPolicy* epm = ErrorPolicy::GetInstance();
    auto report = [&](uint64_t lba) {
        epm->blockError(ErrorPolicy::HARD_READ, StatusCode::DM_MediaError, slot, lba, uint32_t(kCopySectors), 0,
                        true);
        check(waitUntil([&] { return epm->idle(); }), "the error policy ran");
    };
    const std::string fail = "disk fail " + std::to_string(slot) + " result 2 op read lba ";

    uint32_t at = places(ld).map[0];
    check(at == 1152, "the first copy at 1152");
    settle();
    ovuctl(fail + std::to_string(at) + " " + std::to_string(kCopySectors) + " always");
    check(!readableOnDisk(slot, at), "the first copy cannot be read");
    report(at);
    Places p = places(ld);
    check(p.map[0] == at + 1024 && p.dis[0] == at + 1024, "moved and recorded");
    settle();
    check(copiesReadable(ld), "read from its new place");

    // Every other place of region 0 fails as well.
    ovuctl(fail + std::to_string(at + 1024) + " " + std::to_string(kRegionSectors - at - 1024) + " always");
    int moves = 0;
    for (; moves < 100 && !posted(gaveUp(ld)); ++moves) {
        at = places(ld).map[0];
        report(at);
    }
    // The last place whose two sectors end inside the region.
    check(at == 1152 + 84 * 1024, "the last place of region 0 was used: " + std::to_string(at));
    check(moves == 83 + 1, "every place was tried once: " + std::to_string(moves));
    check(waitUntil([&] { return posted(expunged(ld, slot)); }), "expunged");
    std::_Exit(0);
}

// A write of the metadata that fails when the journal spills it moves the
// copy without anyone else's help; the change it carried is not lost.
void childSpillFailureMovesTheCopy()
{
    bootLoaded(true);
    const uint16_t ld = 0;
    const uint16_t slot = slotOf(ld);
    const uint32_t at = places(ld).map[0];
    settle();
    ovuctl("disk fail " + std::to_string(slot) + " result 2 op write lba " + std::to_string(at) + " " +
           std::to_string(kCopySectors) + " always");
    const uint32_t region = allocateCommitted(ld, 1)[0];
    check(waitUntil([&] { return places(ld).dis[0] == at + 1024; }), "moved and recorded");
    settle();
    check(copiesReadable(ld), "both copies readable");
    writeNote(note("spill"), std::to_string(slot) + " " + std::to_string(at + 1024) + " " + std::to_string(region));
    std::_Exit(0);
}

void childRestartAfterSpillFailure()
{
    bootLoaded(false);
    std::istringstream in(readNote(note("spill")));
    unsigned slot = 9;
    uint32_t lba0 = 0;
    uint32_t region = 0;
    in >> slot >> lba0 >> region;
    check(places(0).map[0] == lba0, "loaded from the moved copy");
    bool allocated = false;
    IOTracker t(IOTracker::READ_ONLY);
    check(manager()->IsAllocated(0, region, allocated, t) == StatusCode::Success && allocated,
          "the allocation is still there");
    std::_Exit(0);
}

}  // namespace

TEST_F(RegionRelocationTest, RegionOwnersAsTheErrorPolicyHandsThemOn)
{
    EXPECT_EXIT(childOwners(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RegionRelocationTest, OnlyErrorsInACopyMoveItAndNoPlaceLeftExpungesTheDisk)
{
    EXPECT_EXIT(childWhichErrorsMove(), ::testing::ExitedWithCode(0), "");
}

TEST_F(MiddleAreaRelocationTest, CopiesMovePastWhatSharesTheirRegionAndAreFoundThereAfterARestart)
{
    EXPECT_EXIT(childMovesPastWhatSharesTheRegion(), ::testing::ExitedWithCode(0), "");
    std::istringstream in(readNote(note("moved")));
    unsigned slot = 9;
    uint64_t lba[2] = {};
    in >> slot >> lba[0] >> lba[1];
    ASSERT_LT(slot, 5u);
    // The copies on the image at their new places.
    for (uint64_t at : lba) {
        const std::vector<uint8_t> h = readImage(slot, at, kSector);
        EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "RMMD") << at;
    }
    EXPECT_EXIT(childRestartOnMovedCopies(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RegionRelocationTest, UnreadableCopiesReportedToTheErrorPolicyMoveUntilTheDiskIsExpunged)
{
    EXPECT_EXIT(childReadFaultsThroughTheErrorPolicy(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RegionRelocationTest, AFailedSpillOfTheMetadataMovesTheCopyWithItsChange)
{
    EXPECT_EXIT(childSpillFailureMovesTheCopy(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(childRestartAfterSpillFailure(), ::testing::ExitedWithCode(0), "");
}
