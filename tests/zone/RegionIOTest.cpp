// Reads and writes of region data: where they land on the disk, which
// requests are refused, and batches with one bad request among good ones.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "RegionTestSupport.h"
#include "disk/DiskManager.h"
#include "sim/SataDefs.h"
#include "sim/SataDriver.h"
#include "support/ConsoleText.h"

using namespace regiontest;

namespace {

using RegionIOTest = RegionPackTest;

// Region 5, 4096 bytes in: 5 * (87,360 + 8) + 8.
constexpr uint64_t kRegion5At4096 = 436848;

// The request keeps only a pointer to the window, so the caller's DataWindow has to outlive the
// batch call. Status starts as Success, so a refusal found there afterwards was put there by the
// call.
_IORequest request(uint16_t ld, uint32_t region, uint32_t offset, DataWindow& w)
{
    _IORequest r{};
    r.logicalDisk = ld;
    r.regionNumber = region;
    r.regionOffset = offset;
    r.window = &w;
    r.status = StatusCode::Success;
    return r;
}

// Writes logged on the slot that cover the sector.
size_t writesAt(uint16_t slot, uint64_t lba)
{
    size_t n = 0;
    // An operation counts when the sector falls in its half-open range from lba to lba + count, so
    // a longer write that merely passes over the sector is found too, and counts once.
    for (const SataOpRecord& op : SataDriver::instance().operationLog(slot))
        if (op.op == SATA_OP_WRITE && op.lba <= lba && lba < op.lba + op.count)
            ++n;
    return n;
}

// One row serves both children: childWriteAndRefuse sends it alone, childBatches pairs it with a
// good request. The status expected is the same for writing and reading.
struct BadRequest
{
    const char* what;
    uint16_t ld;  // kFirst: the first loaded disk
    uint32_t region;
    uint32_t offset;
    uint32_t length;
    StatusCode expected;
};
// Stands for lds[0], which is known only once the pack is loaded, so that the table can stay
// constant. Both loops replace it before the number reaches the manager.
constexpr uint16_t kFirst = 0xFFFF;

// The two offset rows stand on either side of the region's end: one starts exactly at
// kRegionBytes, the other starts on the last valid sector and its 1024 bytes run 512 too far.
const BadRequest kBad[] = {
    {"region 0", kFirst, 0, 0, 4096, StatusCode::RM_RegionNumberInvalid},
    {"a free region", kFirst, 6, 0, 4096, StatusCode::RM_RegionNumberInvalid},
    {"beyond the disk", kFirst, kRegions, 0, 4096, StatusCode::RM_RegionNumberInvalid},
    {"at the region's end", kFirst, 5, kRegionBytes, 512, StatusCode::RM_BadOffset},
    {"running into the padding", kFirst, 5, kRegionBytes - 512, 1024, StatusCode::RM_BadOffset},
    {"a disk not loaded", 9, 5, 0, 4096, StatusCode::DiskNotPresent},
};

void childWriteAndRefuse()
{
    bootLoaded(true);
    allocateFive();
    const std::vector<uint16_t> lds = loadedDisks();
    for (uint16_t ld : lds) {
        uint64_t lba = 0;
        const StatusCode mapped = manager()->GetLBA(lba, ld, 5, 4096);
        check(mapped == StatusCode::Success && lba == kRegion5At4096,
              "the mapping: " + mapped.Dump() + " " + std::to_string(lba));
        IOTracker t(IOTracker::RW);
        DataWindow w(1, 4096, 0, 4096);
        // The fill differs per disk, so data that went to the wrong disk would not match on
        // reading back. The parent test relies on 0xA0 + ld here and 0xB0 + ld below being 0x10
        // apart.
        fill(w, uint8_t(0xA0 + ld));
        check(manager()->WriteData(ld, 5, 4096, w, t) == StatusCode::Success, "written");
        // The last sector of the region's data is still its own.
        DataWindow last(1, 512, 0, 512);
        fill(last, uint8_t(0xB0 + ld));
        check(manager()->WriteData(ld, 5, kRegionBytes - 512, last, t) == StatusCode::Success, "last sector");
        // The parent reads the image files after this process has ended, so the data has to be
        // flushed before that.
        check(manager()->Flush(ld, t) == StatusCode::Success, "flushed");
        DataWindow back(1, 4096, 0, 4096);
        check(manager()->ReadData(ld, 5, 4096, back, t) == StatusCode::Success && holds(back, uint8_t(0xA0 + ld)),
              "read back");
    }
    for (const BadRequest& b : kBad) {
        const uint16_t ld = b.ld == kFirst ? lds[0] : b.ld;
        IOTracker t(IOTracker::RW);
        // No length is passed to WriteData or ReadData; the window's size is what makes the
        // request run past the region.
        DataWindow w(1, b.length, 0, b.length);
        fill(w, 0xEE);
        const StatusCode wrote = manager()->WriteData(ld, b.region, b.offset, w, t);
        const StatusCode read = manager()->ReadData(ld, b.region, b.offset, w, t);
        check(wrote == b.expected && read == b.expected,
              std::string(b.what) + ": " + wrote.Dump() + " / " + read.Dump());
    }
    {
        // Starts at 1 so that the 0 expected next must have been stored by GetLBA. The mapping
        // accepts region 0, although reads and writes of it are refused above.
        uint64_t lba = 1;
        check(manager()->GetLBA(lba, lds[0], 0, 0) == StatusCode::Success && lba == 0, "region 0 has an LBA");
        IOTracker flush(IOTracker::RW);
        check(manager()->Flush(9, flush) == StatusCode::Success, "nothing to flush on a disk not loaded");
        check(manager()->GetLBA(lba, lds[0], 5, kRegionBytes) == StatusCode::RM_BadOffset, "no LBA at the end");
        // The mapping reports a region beyond the disk as RM_BadOffset, while WriteData and
        // ReadData answer RM_RegionNumberInvalid for the same region.
        check(manager()->GetLBA(lba, lds[0], kRegions, 0) == StatusCode::RM_BadOffset, "none beyond");
        uint32_t region = 0, offset = 0;
        IOTracker t(IOTracker::READ_ONLY);
        // The offset comes back in sectors: 4096 bytes into the region is 8.
        check(manager()->getRegionNumber(lds[0], kRegion5At4096, region, offset, &t) == StatusCode::Success &&
                  region == 5 && offset == 8,
              "back to region and sector");
    }
    // Ends the child at once, without destructors or exit handlers; code 0 is what the parent's
    // EXPECT_EXIT waits for.
    std::_Exit(0);
}

void childBatches()
{
    bootLoaded(true);
    allocateFive();
    const std::vector<uint16_t> lds = loadedDisks();
    SataDriver::instance().setOperationLogging(true);
    for (const BadRequest& b : kBad) {
        const uint16_t badLd = b.ld == kFirst ? lds[0] : b.ld;
        const std::string what = b.what;
        // Write: good on the second disk, bad on the first.
        {
            IOTracker t(IOTracker::RW);
            DataWindow good(1, 4096, 0, 4096), bad(1, b.length, 0, b.length);
            fill(good, 0x5A);
            fill(bad, 0xEE);
            // The bad request comes first, so the good one is served only if the batch goes on
            // after a refusal.
            _IORequest batch[2] = {request(badLd, b.region, b.offset, bad), request(lds[1], 5, 0, good)};
            // Every row writes the same good sector, so the logs are emptied each time; otherwise
            // the count of exactly one below would include earlier rows.
            for (unsigned slot : {0u, 1u})
                SataDriver::instance().clearOperationLog(slot);
            const StatusCode rc = manager()->WriteDataParallel(batch, 2, t);
            check(rc == b.expected && batch[0].status == b.expected && batch[1].status == StatusCode::Success,
                  what + " write: " + rc.Dump() + " " + batch[0].status.Dump());
            check(writesAt(slotOf(lds[1]), 5 * (kRegionSectors + kPadding)) == 1, what + ": the good one issued");
            // Disk 9 is not loaded and has no slot whose log could be searched. For the others the
            // LBA is where the request would have landed: region 5 at its end gives 436840 + 87360
            // = 524200, the first padding sector.
            if (b.ld == kFirst)
                check(writesAt(slotOf(badLd), uint64_t(b.region) * (kRegionSectors + kPadding) +
                                                  b.offset / kSector) == 0,
                      what + ": the bad one never reached the disk");
            DataWindow back(1, 4096, 0, 4096);
            check(manager()->ReadData(lds[1], 5, 0, back, t) == StatusCode::Success && holds(back, 0x5A),
                  what + ": the good one written");
        }
        // Reads, parallel and fastest, with the bad request first.
        for (bool fastest : {false, true}) {
            IOTracker t(IOTracker::READ_ONLY);
            // Fresh windows, with good left unfilled: the 0x5A checked below has to come from the
            // disk, where the write block above put it.
            DataWindow good(1, 4096, 0, 4096), bad(1, b.length, 0, b.length);
            _IORequest batch[2] = {request(badLd, b.region, b.offset, bad), request(lds[1], 5, 0, good)};
            const StatusCode rc = fastest ? manager()->ReadDataFastest(batch, 2, t)
                                          : manager()->ReadDataParallel(batch, 2, t);
            check(rc == b.expected && batch[0].status == b.expected && batch[1].status == StatusCode::Success,
                  what + (fastest ? " fastest: " : " parallel: ") + rc.Dump());
            check(holds(good, 0x5A), what + ": the good copy was read");
        }
    }
    std::_Exit(0);
}

// A region point of the write path fails only the region configured on it.
void childRegionPoint()
{
    bootLoaded(true);
    allocateFive();
    const std::vector<uint16_t> lds = loadedDisks();
    // The point enabled next has LD0 in its name, so the test needs that disk in the pack.
    check(lds[0] == 0, "logical disk 0 loaded");
    check(testsupport::runConsoleLine("apiError rm enable rm.WriteData.LD0.Reg each 1 4") == 0, "point enabled");
    IOTracker t(IOTracker::RW);
    DataWindow w(1, 4096, 0, 4096);
    fill(w, 0x33);
    check(manager()->WriteData(0, 4, 0, w, t) == StatusCode::WriteError, "region 4 fails");
    // These two writes differ from the failing one in the region alone and in the disk alone,
    // which shows that the point looks at both.
    check(manager()->WriteData(0, 5, 0, w, t) == StatusCode::Success, "region 5 proceeds");
    check(manager()->WriteData(lds[1], 4, 0, w, t) == StatusCode::Success, "another disk's region 4 proceeds");
    std::_Exit(0);
}

}  // namespace

TEST_F(RegionIOTest, AWriteLandsAtTheRegionsLbaAndBadRequestsAreRefused)
{
    // EXPECT_EXIT runs the child in a process of its own, so nothing it held in memory is left
    // here; the checks below rest on the image files alone.
    EXPECT_EXIT(childWriteAndRefuse(), ::testing::ExitedWithCode(0), "");

    // Independently of the system: both images hold the data at the LBA the
    // mapping gives, and the sectors around it were not written.
    for (unsigned slot : {0u, 1u}) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        // Starts one sector early and reads 5120 bytes: 512 before the data, the 4096 written, and
        // 512 after.
        const std::vector<uint8_t> at = readImage(slot, kRegion5At4096 - 1, 4096 + 1024);
        // Which logical disk sits in which slot is not assumed: the first data byte tells, and the
        // remaining checks follow from it.
        const uint8_t value = at[512];
        EXPECT_TRUE(value == 0xA0 || value == 0xA1) << int(value);
        EXPECT_EQ(std::vector<uint8_t>(at.begin() + 512, at.begin() + 512 + 4096), std::vector<uint8_t>(4096, value));
        EXPECT_EQ(std::vector<uint8_t>(at.begin(), at.begin() + 512), std::vector<uint8_t>(512, 0));
        EXPECT_EQ(std::vector<uint8_t>(at.begin() + 512 + 4096, at.end()), std::vector<uint8_t>(512, 0));
        // The region's last data sector: 436840 + 87360 - 1 = 524199, just before the padding.
        const std::vector<uint8_t> last = readImage(slot, 5 * (kRegionSectors + kPadding) + kRegionSectors - 1, 512);
        EXPECT_EQ(last, std::vector<uint8_t>(512, uint8_t(value + 0x10)));
    }
}

// Each bad request is refused in its own status and never reaches a disk;
// the good request beside it is served and the batch reports the refusal.
TEST_F(RegionIOTest, ABatchWithOneBadRequestServesTheOthers)
{
    EXPECT_EXIT(childBatches(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RegionIOTest, ARegionPointFailsOnlyItsRegion)
{
    EXPECT_EXIT(childRegionPoint(), ::testing::ExitedWithCode(0), "");
}

// MapLBAToRegion is called without a manager instance and gets the whole geometry as arguments, so
// no pack or fixture is needed.
TEST(RegionMappingTest, AnLbaMapsBackToItsRegionAndSector)
{
    const uint64_t capacity = kDiskBytes / kSector;
    struct Case
    {
        uint32_t regionBytes;
        uint32_t padding;
        uint64_t lba;
        StatusCode expected;
        uint32_t region;
        uint32_t offset;
    };
    // With padding a region spans 87368 sectors, without it 87360, so LBA 87360 begins region 1
    // only in the row with padding 0. The capacity is the first LBA refused; capacity - 1 still
    // maps.
    const Case cases[] = {
        {kRegionBytes, 8, kRegion5At4096, StatusCode::Success, 5, 8},
        {kRegionBytes, 8, 5 * 87368 + 87360, StatusCode::Success, 5, 87360},  // in the padding
        {kRegionBytes, 0, 87360, StatusCode::Success, 1, 0},
        {kRegionBytes, 8, capacity - 1, StatusCode::Success, uint32_t((capacity - 1) / 87368),
         uint32_t((capacity - 1) % 87368)},  // in the last, partial region
        {kRegionBytes, 8, capacity, StatusCode::RM_BadOffset, 0, 0},
        {0, 8, 100, StatusCode::RM_BadOffset, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("lba " + std::to_string(c.lba));
        uint32_t region = 0, offset = 0;
        EXPECT_EQ(RegionManager::MapLBAToRegion(c.regionBytes, c.padding, capacity, c.lba, region, offset),
                  c.expected);
        // In refused rows the region and offset are only fillers, so they are not compared.
        if (c.expected == StatusCode::Success) {
            EXPECT_EQ(region, c.region);
            EXPECT_EQ(offset, c.offset);
        }
    }
}
