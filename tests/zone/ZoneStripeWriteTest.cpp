// Pieces of zone data written onto their regions with mirror copies, row
// parity or row-diagonal parity, on a pack of two disks. Each zone is built
// in memory over regions the test allocates (only the first region row is
// placed), and the regions are read back raw and checked by a parity check
// of the test's own.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "RegionTestSupport.h"
#include "ZoneDataSupport.h"
#include "disk/DiskManager.h"
#include "include/DrivePackInfo.h"
#include "sim/SataDefs.h"
#include "sim/SataDriver.h"
#include "util/ExtendingLockObject.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

using namespace regiontest;
using namespace zonedata;

namespace {

constexpr const char* kStripeRootVariable = "OVU_ZONE_STRIPE_TEST_ROOT";
constexpr uint64_t kStripeDiskBytes = 4ull << 30;

void bootStripes()
{
    packtest::bootOnRoot(std::getenv(kStripeRootVariable), true);
    check(SystemManager::GetInstance()->packLoaded.load(), "the pack loaded");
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
        // The disks take one parallel batch of at most one request a slot;
        // wider lines are written serially.
        const bool parallel = z.data.size() + z.parity.size() <= DiskManager::NumSlots;
        check(zm()->parallelIOsAllowed() == parallel, name + "parallel writes stay on only for lines that fit");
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

void clearWriteFaults()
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
        const unsigned failures = writePiece(z, 0, model);
        check(failures == 0, name + "the serial pass wrote every region: " + std::to_string(failures));
        check(!zm()->parallelIOsAllowed(), name + "parallel writes are off");
        Bytes got;
        const std::string bad = checkRegions(z, span, got);
        check(bad.empty() && got == model, name + "laid out: " + bad);
        clearWriteFaults();
    }

    // With parallel writes off an ordinary zone goes region by region, so a
    // single failed write costs a copy; zone 1 still writes in parallel and
    // the fallback absorbs it.
    zm()->setParallelIOsAllowed(false);
    TestZone mirrored = makeZone(Entry::Mirrored);
    const Bytes model = pattern(kBlock, 77);
    failWrites(mirrored.data[1], 1);
    check(writePiece(mirrored, 0, model) == 1, "the serial pass lost the failed copy");
    clearWriteFaults();

    Entry e;
    {
        ExtendingLockObject::SharedLockInstance hold(&table().eZoneTableLock);
        check(table().RawLookupZone(mirrored.number, e) == StatusCode::Success, "the mirrored entry");
    }
    uint32_t one = 1;
    e.ZoneNumber = 1;
    {
        IOTracker t(IOTracker::RW);
        ExtendingLockObject::ExtendingExclusiveLockInstance hold(&table().eZoneTableLock, t);
        check(table().UpdateZoneTableEntryInMemory(one, e) == StatusCode::Success, "zone 1 over the same regions");
        t.lockRelease();
    }
    TestZone zoneOne = mirrored;
    zoneOne.number = 1;
    // Zone 1's copies sit in the other halves: the same two regions, swapped.
    failWrites(mirrored.data[0], 1);
    check(writePiece(zoneOne, 0, model) == 0, "zone 1 wrote in parallel and fell back");
    Bytes got;
    check(checkRegions(mirrored, kBlock, got).empty() && got == model, "both copies of zone 1 written");
    clearWriteFaults();
    std::_Exit(0);
}

// A region that keeps failing costs one failure, the others are written;
// two lost regions of a dual-parity line cost two.
void childFailedRegions()
{
    bootStripes();
    struct Case
    {
        Entry::RedundancyType type;
        std::vector<size_t> failedData;
        unsigned failures;
    } cases[] = {
        {Entry::Mirrored, {1}, 1}, {Entry::Mirrored3, {0, 2}, 2}, {Entry::HStripe3, {1}, 1},
        {Entry::DRStripe4, {0, 1}, 2}, {Entry::None, {0}, 100},
    };
    for (const Case& c : cases) {
        const std::string name = "type " + std::to_string(c.type) + ": ";
        zm()->setParallelIOsAllowed(true);
        const TestZone z = makeZone(c.type);
        const uint32_t span = unitBytes(z.shape);
        const Bytes model = pattern(span, c.type);
        std::vector<bool> stale(z.data.size(), false);
        for (size_t i : c.failedData) {
            failWrites(z.data[i], SataFault::ALWAYS);
            stale[i] = true;
        }
        check(writePiece(z, 0, model) == c.failures, name + "failures counted");
        clearWriteFaults();
        if (c.type == Entry::None)
            continue;
        if (!z.shape.dataColumns) {
            const size_t good = stale[0] ? 1 : 0;
            check(readRaw(z.data[good], 0, span) == model, name + "a good copy holds the data");
            continue;
        }
        // The parity is that of the new data, whatever the stale columns hold.
        const uint32_t d = z.shape.dataColumns;
        Bytes row(span / d, 0);
        for (uint32_t l = 0; l < span / (d * kBlock); ++l)
            for (uint32_t col = 0; col < d; ++col)
                for (uint32_t i = 0; i < kBlock; ++i)
                    row[l * kBlock + i] ^= model[(l * d + col) * kBlock + i];
        check(readRaw(z.parity[0], 0, span / d) == row, name + "P is the new data's");
    }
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

TEST_F(ZoneStripeWriteTest, ARegionThatCannotBeWrittenCostsOneFailureAndTheOthersAreWritten)
{
    EXPECT_EXIT(childFailedRegions(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneStripeWriteTest, PiecesPastTheZoneOrAcrossARowOrOfAnUnknownZoneAreLost)
{
    EXPECT_EXIT(childRefusedPieces(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
