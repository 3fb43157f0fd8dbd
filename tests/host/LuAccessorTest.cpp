// The LUN block accessor on a loaded pack with one LUN: writes read back
// through the map and the cache, reads widened to the cache's 64-sector
// blocks, and the lengths it takes as they come.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "buffers/CacheTrackerObject.h"
#include "cat/MapWriteSupport.h"
#include "host/HostLbaTracker.h"
#include "host/LuAccessor.h"

namespace {

using mapwrite::bootWithLun;
using mapwrite::entries;
using mapwrite::hlbat;
using mapwrite::kLun;
using mapwrite::pattern;
using testsupport::childCheck;

// The DataBuffer points at the vector's own bytes and copies nothing, so the vector must outlive
// it and must not be resized meanwhile. The length is in bytes.
DataBuffer bufferOf(std::vector<uint8_t>& bytes) { return DataBuffer{uint32_t(bytes.size()), bytes.data()}; }

class LuAccessorTest : public mapwrite::MapWriteTest
{
protected:
    LuAccessorTest() : MapWriteTest("luacc") {}
};

// Runs in the child process of EXPECT_EXIT, so the booted system ends with the child and leaves
// nothing behind for other tests.
void writesReadBackAlsoWhereTheyAllocatedTheClusterChild()
{
    bootWithLun(true);
    LuAccessor lu(kLun);
    // Filled with 0xEE beforehand, so the zeros can only have come from the read.
    std::vector<uint8_t> never(4 * 512, 0xEE);
    childCheck(lu.Read(bufferOf(never), 4000) == StatusCode::Success &&
                   never == std::vector<uint8_t>(4 * 512, 0),
               "never written: zeros");

    // A cluster is 8 sectors: cluster 12 holds sectors 96-103, and the write at 12 * 8 + 2 covers
    // 98-100, inside it.
    childCheck(entries(12, 1)[0].MapsNothing(), "cluster 12 unmapped before");
    std::vector<uint8_t> data = pattern(12, 5);
    data.resize(3 * 512);
    childCheck(lu.Write(bufferOf(data), 12 * 8 + 2) == StatusCode::Success, "3 sectors written");
    childCheck(!entries(12, 1)[0].MapsNothing(), "the write allocated the cluster");
    std::vector<uint8_t> back(3 * 512);
    childCheck(lu.Read(bufferOf(back), 12 * 8 + 2) == StatusCode::Success && back == data, "read back");

    // Whole sectors only: 700 bytes write one sector.
    std::vector<uint8_t> odd(700, 0x77);
    // 700 / 512 is 1, so the last 188 bytes are dropped instead of spilling into the second
    // sector.
    childCheck(lu.Write(bufferOf(odd), 12 * 8 + 2) == StatusCode::Success, "700 bytes written");
    childCheck(lu.Read(bufferOf(back), 12 * 8 + 2) == StatusCode::Success, "read back");
    childCheck(std::vector<uint8_t>(back.begin(), back.begin() + 512) == std::vector<uint8_t>(512, 0x77) &&
                   std::vector<uint8_t>(back.begin() + 512, back.end()) ==
                       std::vector<uint8_t>(data.begin() + 512, data.end()),
               "the first sector changed, the rest did not");
    // Ends the child at once, without running destructors or exit handlers.
    std::_Exit(0);
}

TEST_F(LuAccessorTest, WritesReadBackAlsoWhereTheyAllocatedTheCluster)
{
    EXPECT_EXIT(writesReadBackAlsoWhereTheyAllocatedTheClusterChild(), ::testing::ExitedWithCode(0), "");
}

void readsRunOnToA64SectorBoundaryChild()
{
    bootWithLun(true);
    // The read runs up to the next multiple of 64: from 63 that is 1 sector, from 62 it is 2, and
    // from 64, itself a boundary, a full 64.
    struct Case
    {
        uint64_t lba;
        uint32_t sectors;  // asked of the map
    } cases[] = {{63, 1}, {62, 2}, {64, 64}};
    for (const Case& c : cases) {
        // Empties the cache first, so that the ranges found afterwards come from this read alone.
        hlbat().ClearSet(kLun);
        // The caller's buffer holds one sector, however many the read brings into the cache.
        std::vector<uint8_t> sector(512, 0xEE);
        childCheck(LuAccessor(kLun).ReadRaw(bufferOf(sector), c.lba) == StatusCode::Success &&
                       sector == std::vector<uint8_t>(512, 0),
                   "read");
        const auto ranges = mapwrite::cachedRanges();
        childCheck(!ranges.empty() && ranges.front().base == c.lba &&
                       ranges.back().base + ranges.back().length == c.lba + c.sectors,
                   "LBA " + std::to_string(c.lba) + " reads " + std::to_string(c.sectors) + " sectors");
    }
    std::_Exit(0);
}

TEST_F(LuAccessorTest, ReadsRunOnToA64SectorBoundary)
{
    EXPECT_EXIT(readsRunOnToA64SectorBoundaryChild(), ::testing::ExitedWithCode(0), "");
}

// Unlike Write, which cuts 700 bytes down to one sector, ReadRaw stops the process on a length
// that is not a multiple of 512.
void aReadOfPartSectorsIsFatalChild()
{
    bootWithLun(true);
    std::vector<uint8_t> part(700);
    LuAccessor(kLun).ReadRaw(bufferOf(part), 64);
    // Reached only if the read was accepted; exit code 0 then fails the test.
    std::_Exit(0);
}

TEST_F(LuAccessorTest, AReadOfPartSectorsIsFatal)
{
    // The last argument is a regular expression matched against the child's stderr, hence the
    // escaped parentheses.
    EXPECT_EXIT(aReadOfPartSectorsIsFatalChild(), ::testing::ExitedWithCode(OVU_EDR_EXIT_CODE), "dataBuffer.GetLength\\(\\) % LogicalBlock::StandardSize");
}

}  // namespace
