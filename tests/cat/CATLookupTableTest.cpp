// The CAT lookup table: its geometry and record layout, the positions and
// limits of lookups, the in-memory scan of zeroed chunks, and, on a loaded
// pack, lookups and updates that make CAT zones and zero chunks on first use,
// their survival of a power cut, and updates whose record write fails.
//
// Pack cases run each start as a child process (a fresh copy of this binary)
// on one root shared through the environment, so a restart is a new child on
// the same disk images and battery-backed files.

#include "cat/catlookuptable/CATLookupTable.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "cat/CATManager.h"
#include "include/DrivePackInfo.h"
#include "pack/PackRestartSupport.h"
#include "pack/Zone0InfoTable.h"
#include "pack/ZoneMetaDataTracker.h"
#include "support/ChildCheck.h"
#include "system/SystemManager.h"
#include "util/IOTracker.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

namespace {

constexpr uint32_t kSmallRegion = 0xD20000;
constexpr uint32_t kZoneOfSmallRegions = kSmallRegion * 24;

// ---------------------------------------------------------------------------
// In memory: a table over a geometry of the test's choosing, no pack.

class Geometry
{
public:
    Geometry(uint32_t zoneSize, uint32_t regionSize)
    {
        SystemDrivePackInfo.SetClusterSizeBits(12);
        SystemDrivePackInfo.SetZoneSize(zoneSize);
        SystemDrivePackInfo.SetRegionSize(regionSize);
    }
    ~Geometry()
    {
        SystemDrivePackInfo.UnsetClusterSizeBits();
        SystemDrivePackInfo.UnsetZoneSize();
        SystemDrivePackInfo.UnsetRegionSize();
        CATLookupTable::chunksPerZone = 1536;
        CATLookupTable::numberOfSectorsPerChunk = 1;
    }
};

// A loaded table in memory; LUN L uses `slots[L]` CAT-zone slots.
struct MemoryTable
{
    MemoryTable(uint32_t zoneSize, uint32_t regionSize) : geometry(zoneSize, regionSize)
    {
        t.ComputeGeometry();
        t.SetViews();
        std::memcpy(t.record, "CATLooku", 8);
        std::memset(t.record + CATLookupTable::kOffLunCount, 0, 4);
        t.record[CATLookupTable::kOffLunCount] = 16;
    }
    void useLun(uint32_t lun, uint32_t slots, uint64_t lbaLimit)
    {
        t.SetLunZoneCount(lun, slots);
        t.lbaLimit[lun] = lbaLimit;
    }
    Geometry geometry;
    CATLookupTable t;
};

struct GeometryCase
{
    const char* name;
    uint32_t zoneSize;
    uint32_t regionSize;
    uint32_t entriesPerZone;
    uint32_t slots;
    uint32_t chunks;
    uint32_t sectorsPerChunk;
    uint32_t lunBlock;
    uint32_t recordSize;
};

class GeometryCases : public ::testing::TestWithParam<GeometryCase>
{
};

TEST_P(GeometryCases, TheRecordHoldsSixteenPaddedLunBlocks)
{
    const GeometryCase& c = GetParam();
    MemoryTable m(c.zoneSize, c.regionSize);
    CATLookupTable& t = m.t;
    EXPECT_EQ(t.catEntriesPerSector, 73u);
    EXPECT_EQ(t.spareBytesPerSector, 1u);
    EXPECT_EQ(t.sectorsPerCluster, 8u);
    EXPECT_EQ(t.catEntriesPerZone, c.entriesPerZone);
    EXPECT_EQ(t.catZonesPerLun, c.slots);
    EXPECT_EQ(CATLookupTable::chunksPerZone.load(), c.chunks);
    EXPECT_EQ(CATLookupTable::numberOfSectorsPerChunk.load(), c.sectorsPerChunk);
    EXPECT_EQ(t.lunBlockSize, c.lunBlock);
    EXPECT_EQ(t.recordSize, c.recordSize);
    EXPECT_EQ(t.lunBlockSize % 512, 0u);
    EXPECT_GE(t.lunBlockSize, 4 * c.slots + c.chunks * c.slots / 8);
    for (uint32_t l = 0; l < CATLookupTable::MAX_LUNS; ++l) {
        EXPECT_EQ(reinterpret_cast<uint8_t*>(t.zoneList[l]), t.record + 512 + l * t.lunBlockSize);
        EXPECT_EQ(reinterpret_cast<uint8_t*>(t.chunkMap[l]), t.record + 512 + l * t.lunBlockSize + 4 * c.slots);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, GeometryCases,
    ::testing::Values(
        // 24 regions of 0xD20000: 645,120 sectors, 47,093,760 entries, 92 slots.
        GeometryCase{"SmallRegions", kZoneOfSmallRegions, kSmallRegion, 47093760, 92, 1536, 420, 18432, 295424},
        // A larger region: 3840 chunks per zone (of 168 sectors, 192 left over).
        GeometryCase{"LargeRegions", (kSmallRegion + 0x1000) * 24, kSmallRegion + 0x1000, 47107776, 92, 3840, 168,
                     44544, 713216}),
    [](const ::testing::TestParamInfo<GeometryCase>& i) { return std::string(i.param.name); });

TEST(CATLookupTableChunks, SectorsPastTheWholeChunksBelongToTheSlotsLastChunk)
{
    // 1536 chunks of 2 sectors and 100 sectors left over.
    MemoryTable m((1536 * 2 + 100) * 512, kSmallRegion);
    CATLookupTable& t = m.t;
    ASSERT_EQ(CATLookupTable::numberOfSectorsPerChunk.load(), 2u);
    const uint32_t last = t.sectorsPerZone - 1;
    EXPECT_EQ(t.ChunkOfSector(0, 0), 0u);
    EXPECT_EQ(t.ChunkOfSector(0, 1535 * 2), 1535u);
    EXPECT_EQ(t.ChunkOfSector(0, 1536 * 2), 1535u);
    EXPECT_EQ(t.ChunkOfSector(0, last), 1535u);
    EXPECT_EQ(t.ChunkOfSector(3, last), 3u * 1536 + 1535);
    // Only the first and last chunk of a range are asked.
    t.SetChunkUsed(0, 1535);
    EXPECT_TRUE(t.IsChunkRangeUsed(0, 1536 * 2, 100, 0));
    EXPECT_FALSE(t.IsChunkRangeUsed(0, 1534 * 2, 4, 0));
    t.SetChunkUsed(0, 1534);
    EXPECT_TRUE(t.IsChunkRangeUsed(0, 1534 * 2, 4, 0));
    EXPECT_FALSE(t.IsChunkUsed(0, 1536)) << "no bit of slot 1";
}

// The run limits and positions of lookups in zoneless slots: all without a disk.
struct LimitCase
{
    const char* name;
    uint32_t lun;
    uint64_t lba;
    uint32_t sectors;
    StatusCode status;
    unsigned long entries;
};

class ClusterRangeGetCases : public ::testing::TestWithParam<LimitCase>
{
};

constexpr uint64_t kLimit = 1000;  // the LUN's LBA limit

TEST_P(ClusterRangeGetCases, RunsWithinTheLimitAreLookedUp)
{
    const LimitCase& c = GetParam();
    MemoryTable m(kZoneOfSmallRegions, kSmallRegion);
    m.useLun(0, 2, kLimit);
    WriteCATEntries buffer;
    std::memset(static_cast<void*>(&buffer), 0xEE, sizeof buffer);
    CATEntries e;
    e.entryBuffer = &buffer;
    unsigned long number = 0;
    unsigned long long lba = c.lba;
    IOTracker iot(IOTracker::READ_ONLY);
    EXPECT_EQ(m.t.ClusterRangeGet(c.lun, lba, c.sectors, e, number, iot), c.status);
    if (c.status != StatusCode::Success)
        return;
    EXPECT_EQ(number, c.entries);
    EXPECT_EQ(e.numCATEntries, c.entries);
    EXPECT_EQ(e.pCto, nullptr);
    EXPECT_EQ(e.pCto2, nullptr);
    for (uint32_t i = 0; i < number; ++i)
        EXPECT_TRUE(e.entry(i).MapsNothing() && e.entry(i).GetHashKey() == 0) << i;
    EXPECT_EQ(buffer.at(uint32_t(number)).b[0], 0xEE) << "nothing past the batch";
}

INSTANTIATE_TEST_SUITE_P(
    Limits, ClusterRangeGetCases,
    ::testing::Values(LimitCase{"TwoSectorsAtLba7TouchTwoClusters", 0, 7, 2, StatusCode::Success, 2},
                      LimitCase{"OneCluster", 0, 8, 8, StatusCode::Success, 1},
                      LimitCase{"EndingAtTheLimitPlusOne", 0, kLimit - 7, 8, StatusCode::Success, 2},
                      LimitCase{"OneSectorFurther", 0, kLimit - 6, 8, StatusCode::CATM_LBAOutOfRange, 0},
                      LimitCase{"FreeLunPassesItsLimitOfZeroButHasNoSlot", 3, 0, 1, StatusCode::CLT_ZoneIndexOutOfRange, 0},
                      LimitCase{"FreeLunSecondSector", 3, 0, 2, StatusCode::CATM_LBAOutOfRange, 0},
                      LimitCase{"Lun16RefusedEvenAtLbaZero", 16, 0, 1, StatusCode::CATM_LBAOutOfRange, 0},
                      LimitCase{"HugeLunRefused", 0xFFFFFFFF, 0, 1, StatusCode::CATM_LBAOutOfRange, 0},
                      LimitCase{"WrappingRunRefused", 0, ~0ULL - 2, 8, StatusCode::CATM_LBAOutOfRange, 0}),
    [](const ::testing::TestParamInfo<LimitCase>& i) { return std::string(i.param.name); });

TEST(CATLookupTableLookup, SlotsOutsideTheLunAndLunsPastSixteenAreOutOfRange)
{
    MemoryTable m(kZoneOfSmallRegions, kSmallRegion);
    m.useLun(0, 2, ~0ULL >> 1);
    WriteCATEntries buffer;
    CATEntries e;
    e.entryBuffer = &buffer;
    IOTracker iot(IOTracker::READ_ONLY);
    const uint64_t slotLbas = uint64_t(m.t.catEntriesPerZone) * 8;
    EXPECT_EQ(m.t.GetCATEntry(e, 0, 2 * slotLbas, 1, iot), StatusCode::CLT_ZoneIndexOutOfRange);
    EXPECT_EQ(m.t.GetCATEntry(e, 16, 0, 1, iot), StatusCode::CLT_ZoneIndexOutOfRange);
    EXPECT_EQ(m.t.GetCATEntry(e, 1, 0, 1, iot), StatusCode::CLT_ZoneIndexOutOfRange) << "a free LUN";
    // The last entries of the LUN's last slot cannot continue into a slot it does not have.
    EXPECT_EQ(m.t.GetCATEntry(e, 0, 2 * slotLbas - 8, 2, iot), StatusCode::CLT_ZoneIndexOutOfRange);
    // Crossing from slot 0 into slot 1: positions of both parts.
    ASSERT_EQ(m.t.GetCATEntry(e, 0, slotLbas - 16, 5, iot), StatusCode::Success);
    EXPECT_TRUE(e.crossesZones);
    EXPECT_EQ(e.zoneSlot, 0u);
    EXPECT_EQ(e.firstSector, m.t.sectorsPerZone - 1);
    EXPECT_EQ(e.firstZoneSectors, 1u);
    EXPECT_EQ(e.secondZoneBytes, 512u);
    EXPECT_EQ(e.catEntryOffset, 71u);
    // A batch larger than the buffer holds from its index is refused.
    e.bufferIndex = WriteCATEntries::kEntries - 1;
    EXPECT_EQ(m.t.GetCATEntry(e, 0, 0, 2, iot), StatusCode::CLT_InvalidRecord);
}

TEST(CATLookupTableRecord, HasLunBeenUsedNeedsACatZoneCount)
{
    MemoryTable m(kZoneOfSmallRegions, kSmallRegion);
    m.t.SetLunIdentifier(2, 1002);
    m.t.SetMaxLBA(2, 0x123456789ULL);
    EXPECT_FALSE(m.t.HasLunBeenUsed(2));
    EXPECT_EQ(m.t.GetMaxLBA(2), 0x123456789ULL);
    EXPECT_EQ(m.t.getLunIdentifier(2), 1002);
    m.useLun(2, 1, 0);
    EXPECT_TRUE(m.t.HasLunBeenUsed(2));
    EXPECT_FALSE(m.t.HasLunBeenUsed(16));
    // Bits 0-31 in the LUN record, 32-63 at 284 + 4 x LUN.
    uint32_t low, high;
    std::memcpy(&low, m.t.record + 16 + 16 * 2 + 12, 4);
    std::memcpy(&high, m.t.record + 284 + 4 * 2, 4);
    EXPECT_EQ(low, 0x23456789u);
    EXPECT_EQ(high, 1u);
}

TEST(CATLookupTableRecord, CapacityInBinaryUnits)
{
    const std::pair<uint64_t, const char*> cases[] = {
        {0xFFFFFFFF, "2.00TiB"}, {1, "1.00KiB"}, {0, "512B"}, {0xFFFFFF77, "1.99TiB"},
        {2930276351, "1.36TiB"}, {2047, "1.00MiB"}, {2, "1.50KiB"},
    };
    for (const auto& [maxLba, text] : cases) {
        std::ostringstream out;
        CATLookupTable::WriteCapacity(out, maxLba);
        EXPECT_EQ(out.str(), text) << maxLba;
    }
}

TEST(CATLookupTableRecord, DumpOfATableNotLoadedShowsOnlyLunDelete)
{
    CATLookupTable t;
    std::ostringstream out;
    t.Dump(out, true);
    EXPECT_EQ(out.str().find("CAT Lookup Table Information"), std::string::npos);
    EXPECT_NE(out.str().find("\nLUN DELETE\n----------\n"), std::string::npos) << out.str();
}

// FindCATEntryRuns over chunk bits set in memory.
TEST(CATLookupTableRuns, RunsFollowTheZeroedChunksLunByLun)
{
    MemoryTable m(kZoneOfSmallRegions, kSmallRegion);
    CATLookupTable& t = m.t;
    const uint64_t span = 8ull * CATLookupTable::numberOfSectorsPerChunk.load() * 73;  // LBAs of one chunk
    m.useLun(0, 2, 10 * span + 5);
    m.useLun(2, 1, 3 * span);
    t.SetChunkUsed(0, 2);
    t.SetChunkUsed(0, 3);
    t.SetChunkUsed(0, 10);
    t.SetChunkUsed(2, 0);
    IOTracker iot(IOTracker::READ_ONLY);
    ActiveCATEntries c;
    ASSERT_TRUE(t.FindCATEntryRuns(c, ~0ULL, iot));
    EXPECT_EQ(c.lun, 0u);
    EXPECT_EQ(c.startLba, 2 * span);
    EXPECT_EQ(c.length, 2 * span);
    // The run at the LUN's end ends at its limit.
    ASSERT_TRUE(t.FindCATEntryRuns(c, ~0ULL, iot));
    EXPECT_EQ(c.startLba, 10 * span);
    EXPECT_EQ(c.length, 5u);
    // On to the next LUN with CAT zones, LUN 1 has none.
    ASSERT_TRUE(t.FindCATEntryRuns(c, ~0ULL, iot));
    EXPECT_EQ(c.lun, 2u);
    EXPECT_EQ(c.startLba, 0u);
    EXPECT_EQ(c.length, span);
    EXPECT_FALSE(t.FindCATEntryRuns(c, ~0ULL, iot));
    ActiveCATEntries fresh;
    EXPECT_FALSE(t.FindCATEntryRuns(fresh, 0, iot)) << "an end LBA of 0";
    // A cursor in the middle of a run goes on from where it ends.
    ActiveCATEntries mid{0, 2 * span + 7, 1};
    ASSERT_TRUE(t.FindCATEntryRuns(mid, ~0ULL, iot));
    EXPECT_EQ(mid.startLba, 2 * span + 8);
    EXPECT_EQ(mid.length, 2 * span - 8);
}

// ---------------------------------------------------------------------------
// On a loaded pack, in the child.

// Room for the zone table and three CAT zones (sparse images).
constexpr uint64_t kDiskBytes = 12ull << 30;
constexpr const char* kRootVariable = "OVU_CLT_TEST_ROOT";
using testsupport::childCheck;
void check(bool ok, const std::string& why) { childCheck(ok, why); }

CATLookupTable& clt() { return CATManager::GetInstance()->getCATLookupTable(); }

// The table as the pack load leaves it: created on a new pack, read on a restart.
void loadTable()
{
    CATLookupTable& t = clt();
    if (t.diskPackLoaded)
        return;
    if (!SystemDrivePackInfo.mMaxDefaultLBASet)
        SystemDrivePackInfo.SetMaxDefaultLBA(0xFFFFFF77);
    if (!SystemDrivePackInfo.mClusterSet)
        SystemDrivePackInfo.SetClusterSizeBits(12);
    t.Initialize(Zone0InfoTable::CATLookupId, CLTSignature);
    t.ComputeGeometry();
    if (t.GetCLTZone0InfoTable(false).length == 0) {
        t.GetCLTZone0InfoTable(true);
    } else {
        IOTracker iot(IOTracker::READ_ONLY);
        check(t.ReadCATZoneInfoHeader(iot) == StatusCode::Success, "header read");
        for (uint32_t l = 0; l < CATLookupTable::MAX_LUNS; ++l)
            check(t.ReadOneCATZoneInfoData(l, iot) == StatusCode::Success, "LUN block read");
    }
    t.SetViews();
    for (uint32_t l = 0; l < CATLookupTable::MAX_LUNS; ++l)
        t.lbaLimit[l] = t.GetMaxLBA(l) + 128;
    t.diskPackLoaded = true;
}

void boot(bool clearDisk)
{
    packtest::bootOnRoot(std::getenv(kRootVariable), clearDisk);
    check(SystemManager::GetInstance()->packLoaded.load(), "the pack loaded");
    loadTable();
}

// LUN lun in use with `slots` CAT-zone slots, its header written.
void useLun(uint32_t lun, uint32_t slots)
{
    CATLookupTable& t = clt();
    t.SetLunZoneCount(lun, slots);
    t.SetMaxLBA(lun, uint64_t(slots) * t.catEntriesPerZone * 8 - 1);
    t.lbaLimit[lun] = t.GetMaxLBA(lun) + 128;
    IOTracker iot(IOTracker::RW);
    check(t.WriteCATZoneHeaderData(iot) == StatusCode::Success, "header written");
    iot.commit();
}

uint64_t lbaOf(uint32_t slot, uint32_t sector, uint32_t inSector)
{
    const CATLookupTable& t = clt();
    return (uint64_t(slot) * t.catEntriesPerZone + uint64_t(sector) * 73 + inSector) * 8;
}

uint32_t sectorsPerChunk() { return CATLookupTable::numberOfSectorsPerChunk.load(); }

// A batch over its own buffer, the buffer first filled with a pattern that no lookup leaves.
struct Batch
{
    Batch()
    {
        std::memset(static_cast<void*>(&buffer), 0xEE, sizeof buffer);
        e.entryBuffer = &buffer;
    }
    void fill(uint32_t n, uint32_t seed)
    {
        for (uint32_t i = 0; i < n; ++i) {
            CATEntry& x = e.entry(i);
            x.Clear();
            x.SetZoneNumber(seed + i);
            x.SetClusterNumber(1000 + seed + i);
            x.SetHashKey(CATEntry::HostWritten);
            x.SetTimestamp(uint8_t(seed));
        }
    }
    bool holds(uint32_t n, uint32_t seed)
    {
        for (uint32_t i = 0; i < n; ++i)
            if (e.entry(i).GetZoneNumber() != seed + i || e.entry(i).GetClusterNumber() != 1000 + seed + i ||
                e.entry(i).GetHashKey() != 1 || e.entry(i).GetTimestamp() != uint8_t(seed))
                return false;
        return true;
    }
    bool zeros(uint32_t n)
    {
        for (uint32_t i = 0; i < n; ++i)
            for (uint8_t b : e.entry(i).b)
                if (b != 0)
                    return false;
        return true;
    }
    bool locked() const { return e.pCto != nullptr || e.pCto2 != nullptr; }

    WriteCATEntries buffer;
    CATEntries e;
};

StatusCode lookup(Batch& b, uint32_t lun, uint64_t lba, uint32_t n, IOTracker& iot)
{
    return clt().GetCATEntry(b.e, lun, lba, n, iot);
}

// The set chunk bits of a LUN.
std::vector<uint32_t> usedChunks(uint32_t lun)
{
    CATLookupTable& t = clt();
    std::vector<uint32_t> bits;
    for (uint32_t c = 0; c < t.chunkMapSize * 8; ++c)
        if (t.IsChunkUsed(lun, c))
            bits.push_back(c);
    return bits;
}

// Writes and reads of the record go to a place beyond zone 0 while it lives.
class RecordWritesFail
{
public:
    RecordWritesFail() : mEntry(clt().GetCLTZone0InfoTable(false)), mOffset(mEntry.startOffset)
    {
        mEntry.startOffset = 0xF0000000;
    }
    ~RecordWritesFail() { mEntry.startOffset = mOffset; }

private:
    Zone0InfoTable::Zone0Entry& mEntry;
    uint32_t mOffset;
};

class CLTPackTest : public packtest::SharedRootTest
{
protected:
    CLTPackTest() : SharedRootTest(kRootVariable, "clt") {}
    void SetUp() override
    {
        SharedRootTest::SetUp();
        createImages({0u, 1u}, kDiskBytes);
    }
};

TEST_F(CLTPackTest, AZonelessSlotReadsZerosUntilItsFirstUpdateMakesTheZoneAndZeroesTheTouchedChunk)
{
    EXPECT_EXIT(
        {
            boot(true);
            useLun(0, 3);
            CATLookupTable& t = clt();
            const uint64_t lba = lbaOf(0, 5 * sectorsPerChunk() + 3, 10);
            Batch b;
            IOTracker iot(IOTracker::RW);
            check(lookup(b, 0, lba, 3, iot) == StatusCode::Success, "lookup in a zoneless slot");
            check(b.zeros(3) && !b.locked(), "zeros and no lock");
            b.fill(3, 40);
            check(t.Complete(b.e, iot, true) == StatusCode::Success, "first update");
            check(!b.locked(), "complete releases");
            check(testsupport::postedCount("CLT: created CAT zone 0(ZN:") == 1, "one zone created");
            check(testsupport::postedCount("CLT: created CAT zone 1(ZN:") == 0, "no other");
            unsigned long zone = t.zoneList[0][0];
            check(zone != 0 && t.zoneList[0][1] == 0, "the slot's zone only");
            check(ZoneManager::GetInstance()->IsMetadata(zone, iot) && ZoneManager::GetInstance()->IsMirrorOnly(zone, iot),
                  "a metadata, mirror-only zone");
            check(usedChunks(0) == std::vector<uint32_t>{5}, "only the touched chunk is used");
            check(t.chunkZeroingTimings.count == 1, "one chunk zeroed");
            // The rest of the zeroed chunk reads zeros; the chunk after it is not read.
            Batch around;
            check(lookup(around, 0, lbaOf(0, 5 * sectorsPerChunk(), 0), 73, iot) == StatusCode::Success, "lookup");
            check(around.zeros(73) && around.locked(), "zeroed chunk read under lock");
            check(t.Complete(around.e, iot, false) == StatusCode::Success, "complete");
            Batch next;
            check(lookup(next, 0, lbaOf(0, 6 * sectorsPerChunk(), 0), 2, iot) == StatusCode::Success, "lookup");
            check(next.zeros(2) && !next.locked(), "unused chunk: zeros without a lock");
            t.Complete(next.e, iot, false);
            check(iot.commit() == StatusCode::Success, "commit");
            testsupport::powerCut();
        },
        ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EXIT(
        {
            boot(false);
            CATLookupTable& t = clt();
            check(t.zoneList[0][0] != 0 && usedChunks(0) == std::vector<uint32_t>{5}, "zone list and bitmap kept");
            unsigned long zone = t.zoneList[0][0];
            Batch b;
            IOTracker iot(IOTracker::RW);
            check(lookup(b, 0, lbaOf(0, 5 * sectorsPerChunk() + 3, 10), 3, iot) == StatusCode::Success, "lookup");
            check(b.holds(3, 40) && b.locked(), "the entries survived the power cut");
            t.Complete(b.e, iot, false);
            check(ZoneManager::GetInstance()->IsMetadata(zone, iot) && ZoneManager::GetInstance()->IsMirrorOnly(zone, iot),
                  "still a metadata, mirror-only zone");
            iot.commitIfDirty();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(CLTPackTest, BatchesOverSectorAndZoneBoundariesWriteEveryPart)
{
    EXPECT_EXIT(
        {
            boot(true);
            useLun(1, 3);
            CATLookupTable& t = clt();
            IOTracker iot(IOTracker::RW);
            // Entry 72 of sector 0 and entry 0 of sector 1; byte 511 stays.
            Batch edge;
            check(lookup(edge, 1, lbaOf(0, 0, 72), 2, iot) == StatusCode::Success, "lookup at entry 72");
            edge.fill(2, 7);
            check(t.Complete(edge.e, iot, true) == StatusCode::Success, "update over a sector boundary");
            std::vector<uint8_t> raw(1024);
            check(SystemManager::GetInstance()->pZoneMetaDataTracker->ReadThroughCache(raw.data(), 2, t.zoneList[1][0], 0,
                                                                                      iot) == StatusCode::Success,
                  "raw read");
            check(raw[511] == 0 && std::memcmp(raw.data() + 504, edge.e.entry(0).b, 7) == 0 &&
                      std::memcmp(raw.data() + 512, edge.e.entry(1).b, 7) == 0,
                  "entries at bytes 504 and 512, byte 511 untouched");
            // The last entry of slot 0's zone, then a batch from it into slot 1, which has no zone.
            const uint32_t lastSector = t.sectorsPerZone - 1;
            Batch last;
            check(lookup(last, 1, lbaOf(0, lastSector, 72), 1, iot) == StatusCode::Success, "lookup");
            last.fill(1, 90);
            check(t.Complete(last.e, iot, true) == StatusCode::Success, "update of the zone's last entry");
            Batch cross;
            check(lookup(cross, 1, lbaOf(0, lastSector, 71), 3, iot) == StatusCode::Success, "crossing lookup");
            check(cross.e.crossesZones && !cross.locked(), "crosses, holds nothing");
            check(cross.zeros(1) && cross.e.entry(1).GetZoneNumber() == 90 &&
                      cross.e.entry(2).MapsNothing(),
                  "first part read, second part zeros");
            cross.fill(3, 120);
            check(t.Complete(cross.e, iot, true) == StatusCode::Success, "crossing update");
            check(testsupport::postedCount("CLT: created CAT zone 1(ZN:") == 1, "slot 1's zone made");
            const uint32_t cpz = CATLookupTable::chunksPerZone.load();
            check(usedChunks(1) == std::vector<uint32_t>({0, cpz - 1, cpz}), "first and last of slot 0, first of slot 1");
            Batch again;
            check(lookup(again, 1, lbaOf(0, lastSector, 71), 3, iot) == StatusCode::Success, "lookup");
            check(again.holds(3, 120) && again.locked(), "both parts read back, locked");
            t.Complete(again.e, iot, false);
            check(iot.commit() == StatusCode::Success, "commit");
            testsupport::powerCut();
        },
        ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EXIT(
        {
            boot(false);
            Batch again;
            IOTracker iot(IOTracker::RW);
            check(lookup(again, 1, lbaOf(0, clt().sectorsPerZone - 1, 71), 3, iot) == StatusCode::Success, "lookup");
            check(again.holds(3, 120), "both parts survived");
            Batch edge;
            check(lookup(edge, 1, lbaOf(0, 0, 72), 2, iot) == StatusCode::Success, "lookup");
            check(edge.holds(2, 7), "the sector-boundary entries survived");
            clt().Complete(again.e, iot, false);
            clt().Complete(edge.e, iot, false);
            iot.commitIfDirty();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(CLTPackTest, AnUpdateWhoseRecordWriteFailsLeavesNothingInMemoryOrOnDisk)
{
    EXPECT_EXIT(
        {
            boot(true);
            useLun(0, 3);
            CATLookupTable& t = clt();
            ZoneTable& zones = ZoneManager::GetInstance()->GetZoneTable();
            IOTracker iot(IOTracker::RW);
            // The zone-list write fails: the zone goes back, the slot stays zoneless.
            const uint32_t inUse = zones.getInUseCount();
            {
                RecordWritesFail failing;
                Batch b;
                check(lookup(b, 0, lbaOf(2, 0, 0), 1, iot) == StatusCode::Success, "lookup");
                b.fill(1, 5);
                check(t.Complete(b.e, iot, true) != StatusCode::Success, "the update fails");
                check(!b.locked(), "nothing held");
            }
            check(t.zoneList[0][2] == 0 && usedChunks(0).empty(), "no zone, no chunk in memory");
            check(zones.getInUseCount() == inUse, "the zone was given back");
            check(testsupport::postedCount("CLT: created CAT zone") == 0, "no zone announced");
            // The bitmap write fails: the chunk stays unused and the entries unwritten.
            Batch first;
            check(lookup(first, 0, lbaOf(0, sectorsPerChunk(), 0), 1, iot) == StatusCode::Success, "lookup");
            first.fill(1, 9);
            check(t.Complete(first.e, iot, true) == StatusCode::Success, "an update that works");
            {
                RecordWritesFail failing;
                Batch b;
                check(lookup(b, 0, lbaOf(0, 7 * sectorsPerChunk(), 0), 2, iot) == StatusCode::Success, "lookup");
                b.fill(2, 11);
                check(t.Complete(b.e, iot, true) != StatusCode::Success, "the update fails");
            }
            check(usedChunks(0) == std::vector<uint32_t>{1}, "the failed chunk's bit is clear");
            Batch b;
            check(lookup(b, 0, lbaOf(0, 7 * sectorsPerChunk(), 0), 2, iot) == StatusCode::Success, "lookup");
            check(b.zeros(2) && !b.locked(), "its entries read as never written");
            t.Complete(b.e, iot, false);
            // An update without write writes nothing.
            Batch quiet;
            check(lookup(quiet, 0, lbaOf(1, 0, 0), 1, iot) == StatusCode::Success, "lookup");
            quiet.fill(1, 3);
            check(t.Complete(quiet.e, iot, false) == StatusCode::Success && t.zoneList[0][1] == 0, "nothing made");
            check(iot.commit() == StatusCode::Success, "commit");
            testsupport::powerCut();
        },
        ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EXIT(
        {
            boot(false);
            CATLookupTable& t = clt();
            check(t.zoneList[0][0] != 0 && t.zoneList[0][1] == 0 && t.zoneList[0][2] == 0, "zone list as it was");
            check(usedChunks(0) == std::vector<uint32_t>{1}, "bitmap as it was");
            Batch b;
            IOTracker iot(IOTracker::RW);
            check(lookup(b, 0, lbaOf(0, sectorsPerChunk(), 0), 1, iot) == StatusCode::Success && b.holds(1, 9),
                  "the update that worked survived");
            t.Complete(b.e, iot, false);
            iot.commitIfDirty();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
