// Every redundancy type over all of its region rows at region sizes whose
// column share is, and is not, a whole number of dual-parity super-stripe
// lines: every byte the zone can hold is written, read back from the data
// and rebuilt from the redundancy, and a byte past what it can hold is
// refused. Rows of B bytes that were placed as if they were d regions long
// put the end of each row over the start of the next.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "RegionTestSupport.h"
#include "ZoneDataSupport.h"
#include "ZoneDataTestSupport.h"
#include "ZoneGeometry.h"
#include "include/DrivePackInfo.h"
#include "pack/DiskPackManager.h"
#include "zone/LayoutManager.h"
#include "zone/StripeGeometry.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

using namespace regiontest;
using namespace zonedatatest;
using namespace zonedata;

namespace {

constexpr const char* kRowRootVariable = "OVU_ZONE_ROW_TEST_ROOT";
constexpr uint64_t kRowDiskBytes = 4ull << 30;
constexpr uint32_t kChunk = 1u << 20;

StatusCode writeZone(uint32_t zone, uint32_t offset, const Bytes& b)
{
    std::unique_ptr<DataWindow> w = windowOf(b);
    IOTracker t(IOTracker::RW);
    const StatusCode sc = zm()->WriteData(zone, offset, *w, t);
    t.lockRelease();
    return sc;
}

StatusCode readZone(uint32_t zone, uint32_t offset, uint32_t length, bool fromData, Bytes& out)
{
    DataWindow w(length, 0, length);
    IOTracker t(IOTracker::READ_ONLY);
    const StatusCode sc = zm()->ReadDataDirect(zone, offset, w, t, fromData);
    t.lockRelease();
    if (sc == StatusCode::Success)
        out = copyOut(w);
    return sc;
}

// Every slot the type uses, each on a region of the pool.
Entry fullEntry(Entry::RedundancyType type, const std::vector<Placed>& pool)
{
    Entry e;
    e.Redundancy = type;
    e.Flags = Entry::InUse | Entry::InitializationComplete;
    const uint32_t used = e.GetRegionCount();
    check(used <= pool.size(), "room for every slot");
    for (uint32_t slot = 0; slot < used; ++slot) {
        e.LogicalDisk[slot] = pool[slot].ld;
        e.RegionNumber[slot] = pool[slot].region;
    }
    return e;
}

void childEveryRowOfEveryType()
{
    packtest::bootOnRoot(std::getenv(kRowRootVariable), true);
    check(SystemManager::GetInstance()->packLoaded.load(), "the pack loaded");
    LayoutManager::GetInstance()->Shutdown();
    zm()->setParallelIOsAllowed(true);
    std::vector<Placed> pool;
    for (unsigned i = 0; i < Entry::MaxSlots; ++i)
        pool.push_back(allocateOne(i));

    // In sectors: a multiple of every super-stripe line's column share (48
    // and 80 sectors among them); one of 32 but not of 48 or 80; one of 8 only.
    uint32_t zone = 0;
    for (const uint32_t sectors : {960u, 2048u, 1000u}) {
        const uint32_t rs = sectors * 512;
        zonetest::Geometry geometry(24 * rs, rs);
        for (const Shape& s : kShapes) {
            const std::string name =
                "region of " + std::to_string(sectors) + " sectors, type " + std::to_string(s.type) + ": ";
            const Entry e = fullEntry(s.type, pool);
            // One zone number for all: a zone left behind would share the regions.
            if (zone == 0)
                zone = enterZone(e);
            else
                replaceZone(zone, e);
            const StripeGeometry& g = StripeGeometry::Of(s.type);
            const uint64_t boundary = g.regionBoundary(rs);
            const uint32_t stored = e.GetStoredBytes();
            const uint32_t rows = s.dataColumns ? Entry::RegionsPerCopy / s.dataColumns : 24;
            check(stored == (s.dataColumns ? rows * boundary : 24ull * rs), name + "the bytes it holds");

            const Bytes model = pattern(stored, sectors + s.type);
            // Pieces that start and end off the lines and the rows.
            for (uint32_t at = 0; at < stored;) {
                const uint32_t n = std::min<uint32_t>(kChunk - 4096 * (at / kChunk % 3), stored - at);
                check(writeZone(zone, at, Bytes(model.begin() + at, model.begin() + at + n)) == StatusCode::Success,
                      name + "write at " + std::to_string(at));
                at += n;
            }
            for (const bool fromData : {true, false})
                for (uint32_t at = 0; at < stored; at += uint32_t(boundary)) {
                    const uint32_t n = std::min<uint32_t>(uint32_t(boundary), stored - at);
                    Bytes got;
                    check(readZone(zone, at, n, fromData, got) == StatusCode::Success, name + "read");
                    check(got == Bytes(model.begin() + at, model.begin() + at + n),
                          name + (fromData ? "data" : "rebuilt data") + " of the row at " + std::to_string(at));
                }
            if (stored < 24 * rs) {
                check(writeZone(zone, stored, Bytes(512, 1)) == StatusCode::ZoneOverflow, name + "no write past");
                Bytes got;
                check(readZone(zone, stored, 512, true, got) == StatusCode::ZoneOverflow, name + "no read past");
                uint32_t slot = 0;
                check(e.CalculateDataRegion(stored, slot) == StatusCode::ZoneOverflow, name + "no slot past");
            }
        }
    }
    std::_Exit(0);
}

class ZoneRowGeometryTest : public packtest::SharedRootTest
{
protected:
    ZoneRowGeometryTest() : SharedRootTest(kRowRootVariable, "zrow") {}

    void SetUp() override
    {
        SharedRootTest::SetUp();
        createImages({0u, 1u}, kRowDiskBytes);
        setenv(kRootVariable, m_root.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv(kRootVariable);
        SharedRootTest::TearDown();
    }
};

TEST_F(ZoneRowGeometryTest, EveryTypeHoldsEveryByteOfEveryRowAtRegionSizesOfAnyWholeBlockCount)
{
    EXPECT_EXIT(childEveryRowOfEveryType(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
