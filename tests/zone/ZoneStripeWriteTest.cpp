// Pieces of zone data written onto their regions with mirror copies, row
// parity or row-diagonal parity, on a pack of two disks. Each zone is built
// in memory over regions the test allocates (only the first region row is
// placed), and the regions are read back raw and checked by a parity check
// of the test's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "RegionTestSupport.h"
#include "ZoneDataSupport.h"
#include "ZoneDataTestSupport.h"
#include "disk/DiskManager.h"
#include "include/DrivePackInfo.h"
#include "pack/DiskPackManager.h"
#include "sim/SataDefs.h"
#include "sim/SataDriver.h"
#include "support/ConsoleText.h"
#include "util/ExtendingLockObject.h"
#include "zone/LayoutManager.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

using namespace regiontest;
using namespace zonedatatest;
using namespace zonedata;

namespace {

constexpr const char* kStripeRootVariable = "OVU_ZONE_STRIPE_TEST_ROOT";
constexpr uint64_t kStripeDiskBytes = 4ull << 30;
void bootStripes()
{
    packtest::bootOnRoot(std::getenv(kStripeRootVariable), true);
    check(SystemManager::GetInstance()->packLoaded.load(), "the pack loaded");
    // The cases look at the hand-over of failed regions alone: no repair acts on it.
    LayoutManager::GetInstance()->Shutdown();
    zm()->setParallelIOsAllowed(true);
}

// Three units of old data, then a piece that starts and ends inside a unit;
// the rest of its first and last unit comes from the disks.
void childEveryTypeKeepsItsRedundancy()
{
    bootStripes();
    for (const Shape& s : kShapes) {
        const std::string name = "type " + std::to_string(s.type) + ": ";
        const TestZone z = makeZone(s.type);
        const uint32_t u = unitBytes(s);
        const uint32_t span = 3 * u;
        Bytes model = pattern(span, s.type);
        check(writePiece(z, 0, model) == 0, name + "aligned write");
        Bytes got;
        std::string bad = checkRegions(z, span, got);
        check(bad.empty() && got == model, name + "aligned write laid out: " + bad);

        const uint32_t from = u / 2 + 1536;
        const Bytes piece = pattern(u + 2048, s.type + 100);
        check(writePiece(z, from, piece) == 0, name + "unaligned write");
        std::memcpy(&model[from], piece.data(), piece.size());
        bad = checkRegions(z, span, got);
        check(bad.empty(), name + "unaligned write: " + bad);
        check(got == model, name + "the old bytes around the piece are kept");
        // Lines wider than the slots go in batches the disks take at once:
        // no type falls back to serial writes.
        check(zm()->parallelIOsAllowed(), name + "parallel writes stay on");
        zm()->setParallelIOsAllowed(true);
    }

    // Columns longer than the zone manager's 2 MiB of zeros: the zero column
    // of DRStripe5 is joined from it.
    const TestZone wide = makeZone(Entry::DRStripe5);
    const uint32_t columnBytes = (2u << 20) + 4 * kBlock;
    const Bytes big = pattern(3 * columnBytes, 55);
    check(writePiece(wide, 0, big) == 0, "the long dual-parity piece");
    Bytes got;
    const std::string bad = checkRegions(wide, 3 * columnBytes, got);
    check(bad.empty() && got == big, "the long dual-parity piece laid out: " + bad);
    std::_Exit(0);
}

// A 4 KiB write in the middle of a single-parity line, and one that starts
// and ends inside blocks.
void childSmallWritesKeepParity()
{
    bootStripes();
    const TestZone z = makeZone(Entry::HStripe5);
    const uint32_t line = 4 * kBlock;
    Bytes model = pattern(2 * line, 1);
    check(writePiece(z, 0, model) == 0, "old lines");
    struct Case
    {
        uint32_t offset;
        uint32_t length;
    } cases[] = {{line + kBlock, kBlock}, {line + 512, 1024}, {kBlock + 3584, 2 * kBlock}};
    unsigned seed = 10;
    for (const Case& c : cases) {
        const Bytes piece = pattern(c.length, seed++);
        check(writePiece(z, c.offset, piece) == 0, "write at " + std::to_string(c.offset));
        std::memcpy(&model[c.offset], piece.data(), piece.size());
        Bytes got;
        const std::string bad = checkRegions(z, 2 * line, got);
        check(bad.empty() && got == model, "after the write at " + std::to_string(c.offset) + ": " + bad);
    }
    std::_Exit(0);
}


void clearFaults()
{
    std::string error;
    for (uint16_t ld : loadedDisks())
        check(SataDriver::instance().clearFaults(slotOf(ld), error), "faults cleared: " + error);
}

// A parallel write that fails once is done again region by region; parallel
// writes stay off afterwards, except for zone 1.
void childSerialFallback()
{
    bootStripes();
    for (Entry::RedundancyType type : {Entry::Mirrored, Entry::HStripe4, Entry::DRStripe5}) {
        const std::string name = "type " + std::to_string(type) + ": ";
        zm()->setParallelIOsAllowed(true);
        const TestZone z = makeZone(type);
        const uint32_t span = 2 * unitBytes(z.shape);
        const Bytes model = pattern(span, type);
        failWrites(z.data[1], 1);
        LayoutManager::GetInstance()->reset();
        const unsigned failures = writePiece(z, 0, model);
        check(patches().empty(), name + "nothing to patch");
        check(failures == 0, name + "the serial pass wrote every region: " + std::to_string(failures));
        check(!zm()->parallelIOsAllowed(), name + "parallel writes are off");
        Bytes got;
        const std::string bad = checkRegions(z, span, got);
        check(bad.empty() && got == model, name + "laid out: " + bad);
        clearFaults();
    }

    // With parallel writes off an ordinary zone goes region by region, so a
    // single failed write costs a copy; zone 1 still writes in parallel and
    // the fallback absorbs it.
    zm()->setParallelIOsAllowed(false);
    TestZone mirrored = makeZone(Entry::Mirrored);
    // The entry before the failure: the failed copy is taken out of the zone.
    Entry e;
    {
        ExtendingLockObject::SharedLockInstance hold(&table().eZoneTableLock);
        check(table().RawLookupZone(mirrored.number, e) == StatusCode::Success, "the mirrored entry");
    }
    const Bytes model = pattern(kBlock, 77);
    failWrites(mirrored.data[1], 1);
    check(writePiece(mirrored, 0, model) == 1, "the serial pass lost the failed copy");
    clearFaults();

    replaceZone(1, e);
    TestZone zoneOne = mirrored;
    zoneOne.number = 1;
    // Zone 1's copies sit in the other halves: the same two regions, swapped.
    failWrites(mirrored.data[0], 1);
    check(writePiece(zoneOne, 0, model) == 0, "zone 1 wrote in parallel and fell back");
    Bytes got;
    check(checkRegions(mirrored, kBlock, got).empty() && got == model, "both copies of zone 1 written");
    clearFaults();
    std::_Exit(0);
}

// The patch of region i of the zone (data columns or copies, then P, Q)
// after a failed write of a piece at offset 0.
Patch patchOf(const TestZone& z, size_t i)
{
    if (!z.shape.dataColumns) {
        // Copy c of zone z sits in slot group (z + c) mod copies.
        const uint32_t n = static_cast<uint32_t>(z.data.size());
        return {z.number, 0, static_cast<uint32_t>((i + n - z.number % n) % n)};
    }
    const uint32_t d = z.shape.dataColumns;
    if (i < d)
        return {z.number, static_cast<uint32_t>(i) * kBlock, 0};
    return {z.number, 0, static_cast<uint32_t>(i - d + 1)};
}

// A region that keeps failing costs one failure and is handed over for a
// patch; the others are written.
void childFailedRegions()
{
    bootStripes();
    struct Case
    {
        Entry::RedundancyType type;
        std::vector<size_t> failed;  // data columns or copies first, then P, Q
        unsigned failures;
    } cases[] = {
        {Entry::Mirrored, {1}, 1}, {Entry::Mirrored3, {0, 2}, 2}, {Entry::HStripe3, {1}, 1},
        {Entry::HStripe4, {3}, 1}, {Entry::DRStripe4, {0, 3}, 2}, {Entry::None, {0}, 100},
    };
    for (const Case& c : cases) {
        const std::string name = "type " + std::to_string(c.type) + ": ";
        zm()->setParallelIOsAllowed(true);
        LayoutManager::GetInstance()->reset();
        const TestZone z = makeZone(c.type);
        std::vector<Placed> regions = z.data;
        regions.insert(regions.end(), z.parity.begin(), z.parity.end());
        const uint32_t span = unitBytes(z.shape);
        const Bytes model = pattern(span, c.type);
        std::vector<bool> lost(regions.size(), false);
        std::vector<Patch> expected;
        for (size_t i : c.failed) {
            failWrites(regions[i], SataFault::ALWAYS);
            lost[i] = true;
            if (c.type != Entry::None)
                expected.push_back(patchOf(z, i));
        }
        std::sort(expected.begin(), expected.end(), [](const Patch& a, const Patch& b) {
            return std::tie(a.zoneOffset, a.dataCopy) < std::tie(b.zoneOffset, b.dataCopy);
        });
        check(writePiece(z, 0, model) == c.failures, name + "failures counted");
        clearFaults();
        check(patches() == expected, name + "each lost region handed over for a patch");
        if (c.type == Entry::None)
            continue;
        if (!z.shape.dataColumns) {
            for (size_t i = 0; i < z.data.size(); ++i)
                check(lost[i] || readRaw(z.data[i], 0, span) == model, name + "the good copies hold the data");
            continue;
        }
        // What was written is the new data and its parity, whatever the lost
        // regions hold.
        const uint32_t d = z.shape.dataColumns;
        const uint32_t lines = span / (d * kBlock);
        Bytes row(lines * kBlock, 0);
        for (uint32_t l = 0; l < lines; ++l)
            for (uint32_t col = 0; col < d; ++col) {
                const uint8_t* from = &model[(l * d + col) * kBlock];
                for (uint32_t b = 0; b < kBlock; ++b)
                    row[l * kBlock + b] ^= from[b];
                if (!lost[col])
                    check(readRaw(regions[col], l * kBlock, kBlock) == Bytes(from, from + kBlock),
                          name + "a good column holds its blocks");
            }
        check(lost[d] || readRaw(regions[d], 0, lines * kBlock) == row, name + "P is the new data's");
    }
    std::_Exit(0);
}

// A journalled piece of a mirrored zone goes copy by copy even with parallel
// writes on. The journal takes its writes, so a disk fault would only show
// when the journal spills; the region manager's metadata write point, which
// only the copy-by-copy writes pass, fails the first copy instead.
void childJournalledMirrorIsSerial()
{
    bootStripes();
    const TestZone z = makeZone(Entry::Mirrored);
    const Bytes model = pattern(kBlock, 9);
    LayoutManager::GetInstance()->reset();
    // The point fails the next metadata write of anyone: the journal's spill
    // must be done first, or it takes the failure (seen on a slow run).
    settle();
    ErrorInjection& points = RegionManager::GetInstance()->getErrorInjection();
    check(testsupport::setApiInjection(points, "rm", "enable rm.WriteMetaData_1 until 1"), "point enabled");
    const unsigned failures = writePiece(z, 0, model, true);
    check(testsupport::setApiInjection(points, "rm", "disable rm.WriteMetaData_1"), "point disabled");
    check(failures == 1, "the first copy failed by itself: " + std::to_string(failures));
    check(zm()->parallelIOsAllowed(), "no parallel pass was tried");
    check(patches() == std::vector<Patch>{{z.number, 0, 0}}, "the failed copy handed over for a patch");
    std::_Exit(0);
}

// A copy on a disk that is gone is counted but not patched: the rebuild
// brings it back.
void childMissingDisk()
{
    bootStripes();
    const TestZone z = makeZone(Entry::Mirrored);
    check(z.data[0].ld != z.data[1].ld, "copies on both disks");
    // The pack's own handling of the removal (on two disks it ends in a
    // restart) waits until the case is over.
    LockObject::ExclusiveLockInstance holdRemoval(&DiskPackManager::GetInstance()->lDPMhotPlug);
    std::string error;
    check(SataDriver::instance().setSlotPower(slotOf(z.data[1].ld), false, error), "slot off: " + error);
    const Bytes model = pattern(kBlock, 12);
    LayoutManager::GetInstance()->reset();
    check(writePiece(z, 0, model) == 1, "the missing copy costs one failure");
    check(patches().empty(), "no patch for a missing disk");
    check(readRaw(z.data[0], 0, kBlock) == model, "the present copy is written");
    std::_Exit(0);
}

// A block of the old data that cannot be read is rebuilt from the rest of its
// line (and handed over for a patch); the piece is written as usual.
void childRebuiltFillIn()
{
    bootStripes();
    for (Entry::RedundancyType type : {Entry::HStripe5, Entry::DRStripe5}) {
        const std::string name = "type " + std::to_string(type) + ": ";
        const TestZone z = makeZone(type);
        const uint32_t u = unitBytes(z.shape);
        Bytes model = pattern(u, type);
        check(writePiece(z, 0, model) == 0, name + "old data");
        failTransfers(SATA_OP_READ, z.data[2], SataFault::ALWAYS);
        LayoutManager::GetInstance()->reset();
        const Bytes piece = pattern(kBlock, type + 1);
        check(writePiece(z, 0, piece) == 0, name + "the piece is written");
        clearFaults();
        std::memcpy(model.data(), piece.data(), piece.size());
        Bytes got;
        const std::string bad = checkRegions(z, u, got);
        check(bad.empty() && got == model, name + "the rebuilt old data and the parity: " + bad);
        const std::vector<Patch> handed = patches();
        check(!handed.empty() && handed.front() == Patch{z.number, 2 * kBlock, 0},
              name + "the unreadable column handed over");
    }
    std::_Exit(0);
}

// The old data of a partial line that can neither be read nor rebuilt (a
// data column and P unreadable) loses the piece; nothing is written.
void childUnreadableFillIn()
{
    bootStripes();
    const TestZone z = makeZone(Entry::HStripe3);
    const Bytes old = pattern(2 * kBlock, 8);
    check(writePiece(z, 0, old) == 0, "old line");
    failTransfers(SATA_OP_READ, z.data[1], SataFault::ALWAYS);
    failTransfers(SATA_OP_READ, z.parity[0], SataFault::ALWAYS);
    LayoutManager::GetInstance()->reset();
    check(writePiece(z, 0, pattern(kBlock, 9)) == 100, "the rest of the line is lost");
    const std::vector<Patch> handed = patches();
    check(!handed.empty() && handed.front() == Patch{z.number, kBlock, 0}, "the unreadable block handed over");
    clearFaults();
    Bytes got;
    check(checkRegions(z, 2 * kBlock, got).empty() && got == old, "nothing written");
    std::_Exit(0);
}

// Bad pieces lose the whole piece and write nothing.
void childRefusedPieces()
{
    bootStripes();
    const TestZone z = makeZone(Entry::HStripe3);
    const uint32_t zoneSize = SystemDrivePackInfo.GetZoneSize();
    const uint32_t regionSize = SystemDrivePackInfo.GetRegionSize();
    const Bytes old = pattern(2 * kBlock, 5);
    check(writePiece(z, 0, old) == 0, "old line");
    const Bytes block = pattern(kBlock, 6);
    struct Case
    {
        uint32_t zone;
        uint32_t offset;
        const char* why;
    } cases[] = {
        {z.number, zoneSize - kBlock / 2, "past the zone's end"},
        {z.number, UINT32_MAX - 100, "an offset whose end would wrap"},
        {9999, 0, "no such zone"},
        {z.number, 2 * regionSize - kBlock / 2, "across a region row"},
    };
    for (const Case& c : cases) {
        TestZone other = z;
        other.number = c.zone;
        check(writePiece(other, c.offset, block) == 100, c.why);
    }
    Bytes got;
    check(checkRegions(z, 2 * kBlock, got).empty() && got == old, "nothing written");
    std::_Exit(0);
}

class ZoneStripeWriteTest : public packtest::SharedRootTest
{
protected:
    ZoneStripeWriteTest() : SharedRootTest(kStripeRootVariable, "zsw") {}

    void SetUp() override
    {
        SharedRootTest::SetUp();
        createImages({0u, 1u}, kStripeDiskBytes);
        setenv(kRootVariable, m_root.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv(kRootVariable);
        SharedRootTest::TearDown();
    }
};

TEST_F(ZoneStripeWriteTest, EveryRedundancyTypeWritesItsCopiesOrParityAndCompletesPartialLinesFromTheDisks)
{
    EXPECT_EXIT(childEveryTypeKeepsItsRedundancy(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneStripeWriteTest, SmallWritesInsideASingleParityLineKeepTheParityConsistent)
{
    EXPECT_EXIT(childSmallWritesKeepParity(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneStripeWriteTest, AFailedParallelWriteIsRedoneSeriallyAndParallelWritesStayOffButForZoneOne)
{
    EXPECT_EXIT(childSerialFallback(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneStripeWriteTest, ARegionThatCannotBeWrittenCostsOneFailureIsHandedOverForAPatchAndTheOthersAreWritten)
{
    EXPECT_EXIT(childFailedRegions(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneStripeWriteTest, AJournalledMirroredPieceIsWrittenCopyByCopy)
{
    EXPECT_EXIT(childJournalledMirrorIsSerial(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneStripeWriteTest, ACopyOnAMissingDiskCostsOneFailure)
{
    EXPECT_EXIT(childMissingDisk(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneStripeWriteTest, OldDataThatCannotBeReadIsRebuiltForThePartialLine)
{
    EXPECT_EXIT(childRebuiltFillIn(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneStripeWriteTest, APartialLineWhoseOldDataIsLostLosesThePiece)
{
    EXPECT_EXIT(childUnreadableFillIn(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneStripeWriteTest, PiecesPastTheZoneOrAcrossARowOrOfAnUnknownZoneAreLost)
{
    EXPECT_EXIT(childRefusedPieces(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
