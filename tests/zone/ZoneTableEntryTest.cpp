// The zone entry: its record, the slot formulas of every redundancy type, the
// walk over a zone's regions and the degradation tests, on a geometry set by
// the fixture (no pack behind it unless a test builds one).

#include "zone/ZoneTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "include/DrivePackInfo.h"
#include "pack/DiskPackManager.h"
#include "util/IOTracker.h"
#include "zone/ZoneManager.h"
#include "ZoneGeometry.h"

namespace {

using Entry = ZoneTable::ZoneTableEntry;
using RT = Entry::RedundancyType;
using Missing = std::vector<uint16_t>;

// The region size a new pack gets: a multiple of every super-stripe line.
constexpr uint32_t kRS = 44728320;
// 24 * 44728320 = 1073479680, which fits in a uint32_t with room to spare, so the byte offsets the
// tests build from it, up to kZS plus one region row, do not wrap.
constexpr uint32_t kZS = 24 * kRS;

// Type numbers 3 to 6 and RedundancyNotSet are left out: their data width and region count are 0,
// so they have no slots to walk and the 24 / d in the loops over this array would divide by zero.
const RT kSupported[] = {Entry::None,      Entry::SelfMirrored, Entry::Mirrored,  Entry::HStripe3, Entry::HStripe4,
                         Entry::HStripe5,  Entry::HStripe7,     Entry::HStripe9,  Entry::Mirrored3, Entry::DRStripe4,
                         Entry::DRStripe5, Entry::DRStripe6,    Entry::DRStripe8, Entry::DRStripe10};

using zonetest::Geometry;

// An in-use zone of the type whose slots are laid out as an allocator would:
// each column (or mirror copy) of k slots on a logical disk of its own, the
// disk numbered after the column, and every slot holding a region.
Entry makeZone(RT type, uint32_t zone = 2)
{
    // The type must be one of kSupported, as 24 / d below needs a data width above 0. Tests that
    // want an unsupported type build a supported zone first and then overwrite Redundancy on the
    // finished entry.
    Entry e;
    e.ZoneNumber = zone;
    e.Redundancy = type;
    e.Flags = Entry::InUse | Entry::InitializationComplete;
    const uint32_t d = e.GetStripeDataWidth();
    // k is the number of region rows, so also the number of slots in a column. HStripe5 has d = 4,
    // hence k = 6 and 30 slots: slots 0-5 on disk 0, 6-11 on disk 1, up to the parity column,
    // slots 24-29, on disk 4.
    const uint32_t k = type == Entry::None || type == Entry::SelfMirrored || type == Entry::Mirrored ||
                               type == Entry::Mirrored3
                           ? 24
                           : 24 / d;
    // The count follows from the zone size and can exceed the arrays: in a 48-region zone
    // Mirrored3 counts 144 slots while the entry holds 72. The minimum keeps the loop inside them.
    for (uint32_t s = 0; s < std::min(e.GetRegionCount(), Entry::MaxSlots); ++s) {
        e.LogicalDisk[s] = static_cast<uint16_t>(type == Entry::SelfMirrored ? 0 : s / k);
        // Region number 0 marks an empty slot, so numbering from 100 makes every filled slot
        // usable, and each slot gets a number of its own that can be recognised in printed output.
        e.RegionNumber[s] = 100 + s;
    }
    return e;
}

// The same zone with the given slots emptied.
Entry withEmptySlots(RT type, const std::vector<uint32_t>& slots)
{
    // Only the region number is cleared; LogicalDisk keeps its value. An emptied slot therefore
    // still names its disk, which the degradation cases rely on when they combine empty slots with
    // missing disks.
    Entry e = makeZone(type);
    for (uint32_t s : slots)
        e.RegionNumber[s] = 0;
    return e;
}

class ZoneEntryTest : public ::testing::Test
{
protected:
    // Takes the zone size first, then the region size. googletest builds a fresh fixture object
    // for each test, so each one starts from this geometry. Tests that need other sizes belong to
    // the separate suite ZoneEntryGeometry, because one suite cannot mix TEST and TEST_F.
    Geometry geometry{kZS, kRS};
};

// ---- the record ----

TEST_F(ZoneEntryTest, RecordIsTheTableCopiesLittleEndianBytes)
{
    Entry e;
    e.ZoneNumber = 0x01020304;
    e.Redundancy = Entry::DRStripe6;
    e.LogicalDisk[0] = 0x0A0B;
    e.LogicalDisk[71] = 0x0C0D;
    e.RegionNumber[0] = 0x11223344;
    e.RegionNumber[71] = 0x55667788;
    e.Flags = 0xAABBCC85;
    e.LastWrittenTimestamp = 0x99887766;
    e.Reserved448 = 0x1234;
    e.Reserved452 = 4096;

    // The record is 456 bytes: zone number at 0, type at 4, 72 two-byte disks from 8, 72 four-byte
    // regions from 152, flags at 440, timestamp at 444 and the reserved words at 448 and 452.
    unsigned char raw[456];
    std::memcpy(raw, &e, sizeof raw);
    struct Field
    {
        size_t at;
        std::vector<unsigned char> bytes;
    };
    // The first and the last slot pin both ends of each array: slot 71's disk lies at 8 + 142 =
    // 150, right before the regions start at 152, and its region at 152 + 284 = 436, right before
    // the flags at 440.
    const Field fields[] = {
        {0, {0x04, 0x03, 0x02, 0x01}},   {4, {15, 0, 0, 0}},          {8, {0x0B, 0x0A}},
        {8 + 71 * 2, {0x0D, 0x0C}},      {152, {0x44, 0x33, 0x22, 0x11}}, {152 + 71 * 4, {0x88, 0x77, 0x66, 0x55}},
        {440, {0x85, 0xCC, 0xBB, 0xAA}}, {444, {0x66, 0x77, 0x88, 0x99}}, {448, {0x34, 0x12, 0, 0}},
        {452, {0x00, 0x10, 0, 0}},
    };
    for (const Field& f : fields)
        for (size_t i = 0; i < f.bytes.size(); ++i)
            EXPECT_EQ(raw[f.at + i], f.bytes[i]) << "byte " << f.at + i;

    // Read back from raw bytes, as a table copy is.
    Entry back;
    // An entry has non-trivial default values, and GCC warns when raw bytes are copied over such a
    // type; the cast to void* states that it is meant.
    std::memcpy(static_cast<void*>(&back), raw, sizeof raw);
    EXPECT_EQ(back, e);
    EXPECT_EQ(back.RegionNumber[71], 0x55667788u);
}

TEST_F(ZoneEntryTest, DefaultEntryIsNotSetAndEmpty)
{
    const Entry e;
    EXPECT_EQ(e.Redundancy, uint32_t(Entry::RedundancyNotSet));
    EXPECT_EQ(e.Flags, 0u);
    EXPECT_EQ(e.LastWrittenTimestamp, 0u);
    EXPECT_EQ(e.ZoneNumber, 0u);
    EXPECT_FALSE(e.HasRegions());
    EXPECT_EQ(e.GetRegionCount(), 0u);
    EXPECT_FALSE(e.HasUnusableRegions()) << "no slots to be unusable";
    unsigned char raw[456];
    std::memcpy(raw, &e, sizeof raw);
    // Bytes 8 to 439 are the two slot arrays. They are looked at raw because an entry of no type
    // counts 0 regions, so methods that go by the count say nothing about what the slots hold.
    for (size_t i = 8; i < 440; ++i)
        ASSERT_EQ(raw[i], 0) << "slot byte " << i;
}

TEST_F(ZoneEntryTest, EqualityAndMatchesLookAtEveryByte)
{
    const Entry a = makeZone(Entry::Mirrored);
    Entry b = a;
    EXPECT_EQ(a, b);
    b.LastWrittenTimestamp = 77;
    EXPECT_FALSE(a == b);
    // A differing timestamp must break equality but not Matches, so two copies of a record that
    // differ just in when the zone was last written still match.
    EXPECT_TRUE(a.Matches(b)) << "the time of the last write is not compared";
    struct Change
    {
        const char* what;
        void (*apply)(Entry&);
    };
    // Each change is applied to a fresh copy, so it alone must make both comparisons fail. Slot 71
    // lies past the 48 slots a Mirrored zone uses, yet it counts: neither comparison stops at the
    // type's region count.
    const Change changes[] = {
        {"reserved word at 452", [](Entry& e) { e.Reserved452 = 1; }},
        {"reserved word at 448", [](Entry& e) { e.Reserved448 = 1; }},
        {"unnamed flag bits", [](Entry& e) { e.Flags = e.Flags | 0x100u; }},
        {"last slot", [](Entry& e) { e.LogicalDisk[71] = 3; }},
        {"number", [](Entry& e) { e.ZoneNumber = 9; }},
    };
    for (const Change& c : changes) {
        Entry x = a;
        c.apply(x);
        EXPECT_FALSE(a == x) << c.what;
        EXPECT_FALSE(a.Matches(x)) << c.what;
    }
}

// ---- the types ----

TEST_F(ZoneEntryTest, WidthsCountsAndRanksOfEveryType)
{
    struct Case
    {
        uint32_t type;
        uint32_t w, d, slots, boundaryRegions, line;
        bool dual;
        uint8_t rank;
    };
    // For the striped types slots = 24 / d * w: HStripe7 gives 24 / 6 * 7 = 28 and DRStripe10
    // gives 24 / 8 * 10 = 30. The unstriped types have 24 slots per copy, although None reports
    // width 0 and SelfMirrored width 1. Mirrored3 is dual redundant but has no super-stripe line.
    const Case cases[] = {
        {0, 0, 1, 24, 1, 0, false, 0},       {1, 1, 1, 48, 1, 0, false, 1},      {2, 2, 1, 48, 1, 0, false, 2},
        {3, 0, 0, 0, 0, 0, false, 4},        {6, 0, 0, 0, 0, 0, false, 7},       {7, 3, 2, 36, 2, 0, false, 8},
        {8, 4, 3, 32, 3, 0, false, 9},       {9, 5, 4, 30, 4, 0, false, 10},     {10, 7, 6, 28, 6, 0, false, 11},
        {11, 9, 8, 27, 8, 0, false, 12},     {12, 3, 1, 72, 1, 0, true, 3},      {13, 4, 2, 48, 2, 16384, true, 13},
        {14, 5, 3, 40, 3, 49152, true, 14},  {15, 6, 4, 36, 4, 65536, true, 15}, {16, 8, 6, 32, 6, 147456, true, 16},
        {17, 10, 8, 30, 8, 327680, true, 17}, {18, 0, 0, 0, 0, 0, false, 0},     {200, 0, 0, 0, 0, 0, false, 0},
    };
    for (const Case& c : cases) {
        Entry e;
        e.Redundancy = c.type;
        SCOPED_TRACE(::testing::Message() << "type " << c.type);
        EXPECT_EQ(e.GetStripeWidth(), c.w);
        EXPECT_EQ(e.GetStripeDataWidth(), c.d);
        EXPECT_EQ(e.GetRegionCount(), c.slots);
        EXPECT_EQ(e.GetRegionBoundary(), c.boundaryRegions * kRS);
        EXPECT_EQ(e.GetSuperStripeLineSize(), c.line);
        EXPECT_EQ(e.DualRedundancy(), c.dual);
        // The rank is not the type number. Mirrored3 (12) ranks 3, directly above Mirrored, the
        // types from 3 to 11 listed here move up by one, and 13 to 17 keep their number. Numbers
        // that are no type rank 0, the same as None, so a rank of 0 does not prove a valid type.
        EXPECT_EQ(ZoneTable::RedundancyRank(c.type), c.rank);
    }
}

TEST(ZoneEntryGeometry, DualParityBoundaryIsWholeSuperStripeLines)
{
    // A region size that is not a multiple of the lines.
    const uint32_t rs = 257 * 4096;
    Geometry g(24 * rs, rs);
    struct Case
    {
        RT type;
        uint32_t boundary;
    };
    // The boundary is d regions rounded down to whole lines. DRStripe4: 2 * 1052672 = 2105344
    // bytes hold 128.5 lines of 16384, so 128 * 16384 = 2097152. HStripe5 has no line size and
    // keeps its full 4 regions.
    const Case cases[] = {
        {Entry::DRStripe4, 2097152}, {Entry::DRStripe5, 3145728},  {Entry::DRStripe6, 4194304},
        {Entry::DRStripe8, 6193152}, {Entry::DRStripe10, 8192000}, {Entry::HStripe5, 4 * rs},
    };
    for (const Case& c : cases) {
        Entry e;
        e.Redundancy = c.type;
        EXPECT_EQ(e.GetRegionBoundary(), c.boundary) << c.type;
        // Types without a line size report 0, and a remainder by zero is undefined, so the guard
        // has to come before the modulo.
        if (e.GetSuperStripeLineSize() != 0) {
            EXPECT_EQ(e.GetRegionBoundary() % e.GetSuperStripeLineSize(), 0u);
            EXPECT_LE(e.GetRegionBoundary(), e.GetStripeDataWidth() * rs);
        }
    }
}

TEST_F(ZoneEntryTest, CanPatchNeedsMirroringAndAZoneOtherThanZero)
{
    struct Case
    {
        uint32_t type;
        uint32_t zone;
        bool can;
    };
    // Zone 0 is refused even with a type that can be patched elsewhere, and zone 1 is already
    // allowed. SelfMirrored is refused although it has 48 slots, so a second copy alone is not
    // enough.
    const Case cases[] = {
        {Entry::Mirrored, 0, false}, {Entry::None, 5, false},     {Entry::SelfMirrored, 5, false},
        {Entry::Mirrored, 5, true},  {Entry::Mirrored3, 5, true}, {Entry::HStripe3, 5, true},
        {Entry::DRStripe10, 1, true}, {18, 5, false},              {255, 5, false},
    };
    for (const Case& c : cases) {
        Entry e;
        e.Redundancy = c.type;
        e.ZoneNumber = c.zone;
        EXPECT_EQ(e.CanPatch(), c.can) << "type " << c.type << " zone " << c.zone;
    }
}

// ---- the slot formulas ----

constexpr uint32_t kNoSlot = 999;

TEST_F(ZoneEntryTest, WorkedExamplesOfTheSlotFormulas)
{
    struct Case
    {
        RT type;
        uint32_t zone;
        uint32_t offset;
        uint32_t data, primary, secondary;  // kNoSlot: the type has no such copy
    };
    // Striped: column = block % d, row = offset / (d * kRS), slot = column * k + row, and parity
    // follows from slot 24. DRStripe6 at block 7: column 3, row 0, k = 6, so data 18, P 24, Q 30.
    // Mirrors turn the copies with the zone number: Mirrored zone 7 is odd, so its data is in the
    // second copy, 24 + 3 = 27. Mirrored3 zone 5 has 5 % 3 = 2, so data is 48 + 1 = 49, then 1,
    // then 25.
    const Case cases[] = {
        {Entry::HStripe5, 2, 5 * 4096 + 100, 6, 24, kNoSlot},
        {Entry::HStripe5, 2, 4 * kRS, 1, 25, kNoSlot},
        {Entry::DRStripe6, 2, 7 * 4096, 18, 24, 30},
        {Entry::Mirrored, 7, 3 * kRS + 10, 27, 3, kNoSlot},
        {Entry::Mirrored, 8, 3 * kRS + 10, 3, 27, kNoSlot},
        {Entry::Mirrored, 0, 0, 0, 24, kNoSlot},
        {Entry::Mirrored, 0, kZS - 1, 23, 47, kNoSlot},
        {Entry::Mirrored, 1, 0, 24, 0, kNoSlot},
        {Entry::Mirrored3, 5, kRS, 49, 1, 25},
        {Entry::Mirrored3, 3, kRS, 1, 25, 49},
        {Entry::Mirrored3, 4, kRS, 25, 49, 1},
        {Entry::SelfMirrored, 2, 2 * kRS, 2, 26, kNoSlot},
        {Entry::None, 2, 5 * kRS + 7, 5, 5, kNoSlot},
        {Entry::HStripe9, 2, 7 * 4096, 21, 24, kNoSlot},
        {Entry::HStripe9, 2, 8 * 4096, 0, 24, kNoSlot},
        {Entry::HStripe9, 2, 8 * kRS, 1, 25, kNoSlot},
        {Entry::DRStripe10, 2, 0, 0, 24, 27},
        {Entry::DRStripe10, 2, kZS - 1, 23, 26, 29},
        {Entry::DRStripe4, 2, 2 * kRS + 4096, 13, 25, 37},
    };
    for (const Case& c : cases) {
        const Entry e = makeZone(c.type, c.zone);
        SCOPED_TRACE(::testing::Message() << "type " << c.type << " zone " << c.zone << " offset " << c.offset);
        uint32_t slot = kNoSlot;
        EXPECT_EQ(e.CalculateDataRegion(c.offset, slot), StatusCode::Success);
        EXPECT_EQ(slot, c.data);
        slot = kNoSlot;
        EXPECT_EQ(e.CalculatePrimaryRedundancyRegion(c.offset, slot), StatusCode::Success);
        EXPECT_EQ(slot, c.primary);
        // Reset before each call, so a refused call can be seen to leave the output alone: the
        // last comparison then expects kNoSlot itself.
        slot = kNoSlot;
        EXPECT_EQ(e.CalculateSecondaryRedundancyRegion(c.offset, slot),
                  c.secondary == kNoSlot ? StatusCode::BadMetadata : StatusCode::Success);
        EXPECT_EQ(slot, c.secondary);
    }
}

TEST_F(ZoneEntryTest, NextRegionDeltaStepsBetweenColumnsAndRows)
{
    // HStripe9 has 8 data columns. Inside a stripe the next column is one 4096-byte block on; from
    // the last column, at 7 * 4096 = 28672, the step goes to the start of the next region row at 8
    // * kRS, skipping the remaining stripes, which use the same regions.
    const Entry h9 = makeZone(Entry::HStripe9);
    EXPECT_EQ(h9.NextRegionDelta(0), 4096u);
    EXPECT_EQ(h9.NextRegionDelta(6 * 4096), 4096u);
    EXPECT_EQ(h9.NextRegionDelta(7 * 4096), 8 * kRS - 28672);
    EXPECT_EQ(7 * 4096 + h9.NextRegionDelta(7 * 4096), 8 * kRS) << "lands on region row 1";
    for (RT t : {Entry::None, Entry::SelfMirrored, Entry::Mirrored, Entry::Mirrored3})
        EXPECT_EQ(makeZone(t).NextRegionDelta(12345), kRS) << t;
    Entry bad;
    bad.Redundancy = 4;
    EXPECT_EQ(bad.NextRegionDelta(0), kRS) << "an unsupported type steps a region";
}

// Every block of the zone has one place: for the striped types the blocks go
// round the data columns, each (slot, block in region) pair taken exactly
// once, and parity slots hold no data.
TEST_F(ZoneEntryTest, EveryBlockOfTheZoneHasItsOwnPlace)
{
    const uint32_t blocksPerRegion = kRS / 4096;
    for (RT t : kSupported) {
        const Entry e = makeZone(t, 5);
        SCOPED_TRACE(::testing::Message() << "type " << t);
        // One flag per block of each possible slot: 72 * 10920. A flag found already set means
        // that two zone offsets map to the same block on disk, where one write would destroy the
        // other's data.
        std::vector<bool> taken(size_t(72) * blocksPerRegion);
        std::set<uint32_t> dataSlots;
        std::set<uint32_t> parity;
        const bool striped = e.GetStripeWidth() > 1 && e.GetStripeDataWidth() > 1;
        const uint32_t d = e.GetStripeDataWidth();
        for (uint32_t b = 0; b < kZS / 4096; ++b) {
            uint32_t slot = kNoSlot;
            ASSERT_EQ(e.CalculateDataRegion(b * 4096, slot), StatusCode::Success);
            ASSERT_LT(slot, e.GetRegionCount());
            dataSlots.insert(slot);
            // Where the block sits inside its region.
            const uint32_t inRegion = striped ? (b % (d * blocksPerRegion)) / d : b % blocksPerRegion;
            // Example with HStripe5: block 5 lies in slot 6 at block 5 / 4 = 1 of its region,
            // since a region row holds 4 * 10920 blocks and every fourth one falls in the same
            // column.
            ASSERT_FALSE(taken[size_t(slot) * blocksPerRegion + inRegion]) << "block " << b;
            taken[size_t(slot) * blocksPerRegion + inRegion] = true;
            uint32_t p = kNoSlot;
            ASSERT_EQ(e.CalculatePrimaryRedundancyRegion(b * 4096, p), StatusCode::Success);
            if (striped) {
                parity.insert(p);
                uint32_t q = kNoSlot;
                if (e.DualRedundancy()) {
                    ASSERT_EQ(e.CalculateSecondaryRedundancyRegion(b * 4096, q), StatusCode::Success);
                    parity.insert(q);
                }
                // The stripe row's data and parity share the row index.
                const uint32_t k = 24 / d;
                // The remainder by k gives the row for parity slots too, because 24 is a multiple
                // of k. For DRStripe6, slots 18, 24 and 30 all leave 0 when divided by 6.
                ASSERT_EQ(p % k, slot % k);
                if (q != kNoSlot) {
                    ASSERT_EQ(q % k, slot % k);
                }
            }
        }
        // The zone has 24 * 10920 = 262080 blocks and none shared a place, so with 24 slots of
        // 10920 blocks each the data regions are filled without a gap.
        EXPECT_EQ(dataSlots.size(), 24u) << "24 regions of data";
        for (uint32_t s : parity)
            EXPECT_EQ(dataSlots.count(s), 0u) << "parity slot " << s << " holds data";
        if (striped) {
            EXPECT_EQ(dataSlots.size() + parity.size(), e.GetRegionCount());
        }
    }
}

// The walk from offset 0 by NextRegionDelta visits exactly the first
// GetRegionCount() slots, each data slot once, and changes data region at
// every step.
TEST_F(ZoneEntryTest, WalkVisitsExactlyTheUsedSlots)
{
    for (RT t : kSupported) {
        // Zones 2, 3 and 4 cover even and odd numbers as well as all three remainders by 3, so
        // every turn of the Mirrored and Mirrored3 copies is walked.
        for (uint32_t zone : {2u, 3u, 4u}) {
            const Entry e = makeZone(t, zone);
            SCOPED_TRACE(::testing::Message() << "type " << t << " zone " << zone);
            std::multiset<uint32_t> data;
            std::set<uint32_t> all;
            uint32_t previous = kNoSlot;
            uint32_t steps = 0;
            // The sum is kept in 64 bits so that an overlong step ends the loop instead of
            // wrapping round to a small offset. Inside the loop the offset is below kZS, so the
            // casts lose nothing.
            for (uint64_t offset = 0; offset < kZS; offset += e.NextRegionDelta(static_cast<uint32_t>(offset))) {
                // A step of 0 would repeat the same offset forever; the limit turns that into a
                // failure. A correct walk takes 24 steps.
                ASSERT_LT(++steps, 10000u);
                uint32_t slot = kNoSlot;
                ASSERT_EQ(e.CalculateDataRegion(static_cast<uint32_t>(offset), slot), StatusCode::Success);
                EXPECT_NE(slot, previous) << "offset " << offset;
                previous = slot;
                data.insert(slot);
                all.insert(slot);
                ASSERT_EQ(e.CalculatePrimaryRedundancyRegion(static_cast<uint32_t>(offset), slot), StatusCode::Success);
                all.insert(slot);
                if (e.DualRedundancy()) {
                    ASSERT_EQ(e.CalculateSecondaryRedundancyRegion(static_cast<uint32_t>(offset), slot),
                              StatusCode::Success);
                    all.insert(slot);
                }
            }
            EXPECT_EQ(data.size(), 24u);
            for (uint32_t s : data)
                EXPECT_EQ(data.count(s), 1u) << "data slot " << s;
            // As many distinct slots as the count, the highest being count - 1, together mean
            // exactly the slots 0 to count - 1. For None the primary copy is the data slot itself,
            // so the walk ends with 24.
            ASSERT_EQ(all.size(), e.GetRegionCount());
            EXPECT_EQ(*all.rbegin(), e.GetRegionCount() - 1);
        }
    }
}

// An I/O cut at multiples of GetRegionBoundary stays inside one region row:
// all its blocks share the row's data regions.
TEST_F(ZoneEntryTest, RunInsideRegionBoundaryStaysInOneRegionRow)
{
    for (RT t : kSupported) {
        const Entry e = makeZone(t);
        const uint32_t span = e.GetRegionBoundary();
        const uint32_t d = e.GetStripeDataWidth();
        const uint32_t k = (t == Entry::None || t == Entry::SelfMirrored || t == Entry::Mirrored || t == Entry::Mirrored3)
                               ? 24
                               : 24 / d;
        SCOPED_TRACE(::testing::Message() << "type " << t);
        // The starts lie at both ends of the first span, inside the second and at the end of the
        // zone. All are multiples of 4096, as the walk below goes block by block.
        for (uint32_t start : {0u, 4096u, span - 4096, span + 8192, kZS - span, kZS - 4096}) {
            // The length up to the next multiple of the span. For a start at span + 8192 this is
            // span - 8192. The zone is a whole number of spans here, so a run from kZS - 4096 is a
            // single block and ends exactly at kZS.
            const uint32_t run = span - start % span;
            uint32_t first = kNoSlot;
            ASSERT_EQ(e.CalculateDataRegion(start, first), StatusCode::Success);
            for (uint32_t at = start; at < start + run; at += 4096) {
                uint32_t slot = kNoSlot;
                ASSERT_EQ(e.CalculateDataRegion(at, slot), StatusCode::Success);
                ASSERT_EQ(slot % k, first % k) << "offset " << at << " left the row";
            }
            // A run that ends at kZS has no next row; asking for that offset would return
            // ZoneOverflow.
            if (start + run < kZS) {
                uint32_t next = kNoSlot;
                ASSERT_EQ(e.CalculateDataRegion(start + run, next), StatusCode::Success);
                // Just a span of d full regions ends where the row ends. One rounded down to
                // super-stripe lines stops short of it, and the next span may then still lie in
                // the same row.
                if (span == d * kRS) {
                    EXPECT_NE(next % k, first % k) << "the next span starts the next row";
                }
            }
        }
    }
}

TEST_F(ZoneEntryTest, EmptySlotIsUnusableButStillNamed)
{
    Entry e = makeZone(Entry::DRStripe6);
    e.RegionNumber[18] = 0;
    e.RegionNumber[30] = 0;
    uint32_t slot = kNoSlot;
    // The slot is written even though the call fails, so a caller can tell which slot is empty.
    // ZM_UnusableRegion thus differs from BadMetadata and ZoneOverflow, which leave the output
    // untouched.
    EXPECT_EQ(e.CalculateDataRegion(7 * 4096, slot), StatusCode::ZM_UnusableRegion);
    EXPECT_EQ(slot, 18u);
    EXPECT_EQ(e.CalculatePrimaryRedundancyRegion(7 * 4096, slot), StatusCode::Success);
    EXPECT_EQ(slot, 24u);
    EXPECT_EQ(e.CalculateSecondaryRedundancyRegion(7 * 4096, slot), StatusCode::ZM_UnusableRegion);
    EXPECT_EQ(slot, 30u);
    EXPECT_TRUE(e.HasUnusableRegions());
    EXPECT_FALSE(makeZone(Entry::DRStripe6).HasUnusableRegions());

    // Slots past the type's count are not the zone's.
    Entry m = makeZone(Entry::Mirrored);
    // Mirrored uses slots 0-47. The slots above hold region 0 in any new entry, so counting them
    // would make every intact mirror look unusable.
    m.RegionNumber[50] = 0;
    EXPECT_FALSE(m.HasUnusableRegions());
}

TEST_F(ZoneEntryTest, TypesWithoutTheCopyAndOffsetsPastTheZoneAreRefused)
{
    struct Case
    {
        uint32_t type;
        int copy;
        uint32_t offset;
        StatusCode expected;
    };
    // copy picks the method: 0 for data, 1 for the primary and 2 for the secondary redundancy. kZS
    // is the first offset outside the zone, so the limit is exclusive, and it holds for each of
    // the three methods.
    const Case cases[] = {
        {Entry::Mirrored, 2, 0, StatusCode::BadMetadata},  {Entry::HStripe5, 2, 0, StatusCode::BadMetadata},
        {Entry::None, 2, 0, StatusCode::BadMetadata},      {3, 0, 0, StatusCode::BadMetadata},
        {6, 1, 0, StatusCode::BadMetadata},                {18, 0, 0, StatusCode::BadMetadata},
        {18, 1, 0, StatusCode::BadMetadata},               {99, 2, 0, StatusCode::BadMetadata},
        {Entry::None, 0, kZS, StatusCode::ZoneOverflow},   {Entry::Mirrored3, 1, kZS, StatusCode::ZoneOverflow},
        {Entry::DRStripe4, 2, 0xFFFFFFFF, StatusCode::ZoneOverflow},
    };
    for (const Case& c : cases) {
        // Mirrored3 fills all 72 slots, so no refusal here can come from an empty slot. The type
        // under test is set afterwards because makeZone cannot lay out an unsupported one.
        Entry e = makeZone(Entry::Mirrored3);
        e.Redundancy = c.type;
        uint32_t slot = kNoSlot;
        const StatusCode sc = c.copy == 0   ? e.CalculateDataRegion(c.offset, slot)
                              : c.copy == 1 ? e.CalculatePrimaryRedundancyRegion(c.offset, slot)
                                            : e.CalculateSecondaryRedundancyRegion(c.offset, slot);
        EXPECT_EQ(sc, c.expected) << "type " << c.type << " copy " << c.copy << " offset " << c.offset;
        EXPECT_EQ(slot, kNoSlot) << "no slot given";
    }
}

// A zone size that is not 24 regions (which the pack load refuses) must not
// reach past the entry's 72 slots.
TEST(ZoneEntryGeometry, SlotsPastTheEntryAreRefused)
{
    const uint32_t rs = 1u << 20;
    Geometry g(48 * rs, rs);
    Entry e = makeZone(Entry::Mirrored3, 2);
    uint32_t slot = kNoSlot;
    // Zone 2 keeps its data in the third copy, so the slot would be 2 * 48 + 47 = 143, far past
    // index 71. The method must return an error before it reads the region number.
    EXPECT_EQ(e.CalculateDataRegion(47 * rs, slot), StatusCode::BadMetadata) << "slot 47 + 96";
    EXPECT_EQ(slot, kNoSlot);
    EXPECT_EQ(e.GetRegionCount(), 144u);
    EXPECT_FALSE(e.HasUnusableRegions());
    uint32_t perDisk[24];
    e.GetRegionsPerLogicalDisk(perDisk);
    // The count says 144, but just the 72 slots that exist may be added up: 24 each on disks 0, 1
    // and 2.
    EXPECT_EQ(perDisk[0] + perDisk[1] + perDisk[2], 72u);
    EXPECT_FALSE(e.DiskIsCritical(0, {}));
    // At this offset the other two copies are slots 47 and 95. Slot 47 is filled, and slot 95,
    // which the entry does not have, is not counted as a loss.
    EXPECT_EQ(e.IsDegradedRegion(47 * rs, 0, {}), 0u);
}

TEST_F(ZoneEntryTest, RegionsPerLogicalDiskCountsTheUsedSlots)
{
    Entry e = makeZone(Entry::HStripe5);  // columns of 6 slots on disks 0-4
    // Slot 29 is in the parity column on disk 4, so that disk drops from 6 to 5. The number 30 has
    // no place in the 24 counters and must be skipped, not written past the array.
    e.LogicalDisk[29] = 30;                // a disk number no pack has
    e.LogicalDisk[40] = 7;                 // past the 30 slots
    uint32_t count[24];
    // Starting from 55 shows that the method clears all 24 counters itself, including those of
    // disks the zone does not use.
    std::fill(std::begin(count), std::end(count), 55u);
    e.GetRegionsPerLogicalDisk(count);
    const uint32_t expected[24] = {6, 6, 6, 6, 5};
    for (int ld = 0; ld < 24; ++ld)
        EXPECT_EQ(count[ld], expected[ld]) << "ld " << ld;
}

// ---- disks in use and degradation ----

TEST_F(ZoneEntryTest, UsesDiskAndMissingDiskFollowTheWalk)
{
    Entry e = makeZone(Entry::DRStripe6);  // disks 0-5
    for (uint16_t ld = 0; ld < 6; ++ld)
        EXPECT_TRUE(e.UsesDisk(ld)) << ld;
    EXPECT_FALSE(e.UsesDisk(6));
    e.RegionNumber[0] = 0;
    EXPECT_TRUE(e.UsesDisk(0)) << "an empty slot still names its disk";
    e.LogicalDisk[40] = 9;
    EXPECT_FALSE(e.UsesDisk(9)) << "slot 40 is not DRStripe6's";

    const Entry good = makeZone(Entry::DRStripe6);
    EXPECT_TRUE(good.UsesMissingDisk(Missing{5}));
    EXPECT_FALSE(good.UsesMissingDisk(Missing{6, 7}));
    EXPECT_FALSE(good.UsesMissingDisk(Missing{}));
    // This zone does have slots on disk 5. A false answer therefore does not prove that all its
    // disks are present; callers have to ask about empty slots separately.
    EXPECT_FALSE(e.UsesMissingDisk(Missing{5})) << "a zone with an empty slot answers no";

    Entry unset;
    EXPECT_FALSE(unset.UsesDisk(0)) << "an entry of no type uses no disk";
}

TEST_F(ZoneEntryTest, DegradedRegionCountsTheRowsOtherLosses)
{
    struct Case
    {
        const char* what;
        RT type;
        uint32_t offset;
        // The copy being asked about: 0 data, 1 primary, 2 secondary. It is left out of the count,
        // so the result is how many other members of its row are lost.
        uint32_t copy;
        std::vector<uint32_t> emptySlots;
        Missing missing;
        uint32_t expected;
    };
    // A loss is an empty slot or one on a missing disk, in the same row. DRStripe6 at 4096 with
    // copy 1 asks about P in slot 24: slot 0 is empty and Q, slot 30, is on missing disk 5, so 2.
    // Asked about Q itself, only slot 0 counts. None gives 1 without any loss, and an unknown copy
    // gives 100.
    const Case cases[] = {
        {"None", Entry::None, 0, 0, {}, {}, 1},
        {"unknown copy", Entry::Mirrored, 0, 3, {}, {}, 100},
        {"mirror intact", Entry::Mirrored, 0, 0, {}, {}, 0},
        {"mirror copy on missing disk", Entry::Mirrored, kRS, 0, {}, {1}, 1},
        {"asked copy itself missing", Entry::Mirrored, kRS, 1, {}, {1}, 0},
        {"mirror copy empty", Entry::Mirrored, kRS, 0, {25}, {}, 1},
        {"other row empty", Entry::Mirrored, kRS, 0, {26}, {}, 0},
        {"stripe column empty", Entry::HStripe5, 0, 0, {6}, {}, 1},
        {"stripe parity missing", Entry::HStripe5, 0, 0, {}, {4}, 1},
        {"stripe empty in another row", Entry::HStripe5, 0, 0, {7}, {}, 0},
        {"dual: empty and missing", Entry::DRStripe6, 4096, 1, {0}, {5}, 2},
        {"dual: asked Q skipped", Entry::DRStripe6, 4096, 2, {0}, {5}, 1},
        {"three copies, one empty", Entry::Mirrored3, 0, 0, {24}, {}, 1},
        {"self mirror copy empty", Entry::SelfMirrored, 0, 0, {24}, {}, 1},
        {"self mirror intact", Entry::SelfMirrored, 0, 0, {}, {}, 0},
        {"self mirror data empty", Entry::SelfMirrored, 0, 1, {0}, {}, 1},
    };
    for (const Case& c : cases) {
        const Entry e = withEmptySlots(c.type, c.emptySlots);
        EXPECT_EQ(e.IsDegradedRegion(c.offset, c.copy, c.missing), c.expected) << c.what;
    }
}

TEST_F(ZoneEntryTest, DegradedAndDoubleDegraded)
{
    struct Case
    {
        const char* what;
        RT type;
        bool inUse;
        std::vector<uint32_t> emptySlots;
        Missing missing;
        // Whether dual redundancy is in force. It raises what counts as whole: a two-copy mirror
        // is then degraded with nothing lost and double degraded after one loss. Without it no
        // zone here is double degraded, even a DRStripe6 with two disks gone.
        bool dual;
        bool degraded;
        bool doubleDegraded;
    };
    const Case cases[] = {
        {"intact mirror", Entry::Mirrored, true, {}, {}, false, false, false},
        {"mirror under dual redundancy", Entry::Mirrored, true, {}, {}, true, true, false},
        {"not in use", Entry::Mirrored, false, {3}, {0}, true, false, false},
        {"mirror on missing disk", Entry::Mirrored, true, {}, {1}, false, true, false},
        {"mirror on missing disk, dual", Entry::Mirrored, true, {}, {1}, true, true, true},
        {"mirror with empty slot", Entry::Mirrored, true, {30}, {}, false, true, false},
        {"mirror with empty slot, dual", Entry::Mirrored, true, {30}, {}, true, true, true},
        {"slot past the count", Entry::Mirrored, true, {60}, {}, false, false, false},
        {"intact three copies, dual", Entry::Mirrored3, true, {}, {}, true, false, false},
        {"one disk of three lost", Entry::Mirrored3, true, {}, {2}, true, true, false},
        {"two disks of three lost", Entry::Mirrored3, true, {}, {1, 2}, true, true, true},
        // Disk 3 holds slots 18-23: the empty slot before the first of them counts.
        {"missing disk, empty slot earlier", Entry::DRStripe6, true, {5}, {3}, true, true, true},
        {"missing disk, empty slot later", Entry::DRStripe6, true, {20}, {3}, true, true, false},
        {"missing disk the zone does not use", Entry::DRStripe6, true, {}, {7}, true, false, false},
        {"dual types need dual in force", Entry::DRStripe6, true, {}, {1, 2}, false, true, false},
    };
    for (const Case& c : cases) {
        Entry e = withEmptySlots(c.type, c.emptySlots);
        // makeZone sets InUse, so the flag has to be cleared for the row that is not in use; such
        // a zone is never degraded, whatever it has lost.
        e.SetFlag(Entry::InUse, c.inUse);
        EXPECT_EQ(e.IsDegraded(c.missing, c.dual), c.degraded) << c.what;
        EXPECT_EQ(e.IsDoubleDegraded(c.missing, c.dual), c.doubleDegraded) << c.what;
    }
}

TEST_F(ZoneEntryTest, DiskIsCriticalWhenTheZoneHasNoLossToSpare)
{
    struct Case
    {
        const char* what;
        RT type;
        uint16_t ld;
        std::vector<uint32_t> emptySlots;
        Missing missing;
        bool critical;
    };
    // A disk is critical if some row with a region on it has already lost all it can spare: one
    // member for mirrors and HStripe types, two for Mirrored3 and DRStripe6. Losses add up per
    // row: with k = 6, empty slots 6 and 12 are both in row 0 and make disk 0 critical, while 6
    // and 13 are in rows 0 and 1 and do not. An empty slot on the disk itself does not make it
    // critical.
    const Case cases[] = {
        {"intact mirror", Entry::Mirrored, 0, {}, {}, false},
        {"mirror, other half missing", Entry::Mirrored, 0, {}, {1}, true},
        {"mirror, disk not used", Entry::Mirrored, 5, {}, {1}, false},
        {"mirror, copy region empty", Entry::Mirrored, 0, {24}, {}, true},
        {"mirror, own region empty", Entry::Mirrored, 1, {24}, {}, false},
        {"None uses the disk", Entry::None, 0, {}, {}, true},
        {"None on another disk", Entry::None, 1, {}, {}, false},
        {"three copies, one lost", Entry::Mirrored3, 0, {}, {1}, false},
        {"three copies, two lost", Entry::Mirrored3, 0, {}, {1, 2}, true},
        {"dual stripe, one lost", Entry::DRStripe6, 0, {}, {5}, false},
        {"dual stripe, row with empty and missing", Entry::DRStripe6, 0, {6}, {2}, true},
        {"dual stripe, empty alone", Entry::DRStripe6, 0, {6}, {}, false},
        {"dual stripe, two empty in a row", Entry::DRStripe6, 0, {6, 12}, {}, true},
        {"dual stripe, two empty in two rows", Entry::DRStripe6, 0, {6, 13}, {}, false},
        {"dual stripe, empty row beside ld", Entry::DRStripe6, 1, {6}, {}, false},
        {"stripe, parity missing", Entry::HStripe5, 0, {}, {4}, true},
    };
    for (const Case& c : cases) {
        const Entry e = withEmptySlots(c.type, c.emptySlots);
        EXPECT_EQ(e.DiskIsCritical(c.ld, c.missing), c.critical) << c.what;
    }
    Entry unsupported = makeZone(Entry::Mirrored);
    unsupported.Redundancy = 5;
    EXPECT_FALSE(unsupported.DiskIsCritical(0, Missing{1})) << "walks nothing, uses nothing";
}

// The forms without a list ask the loaded pack and the zone manager.
TEST_F(ZoneEntryTest, PackAnswersTheMissingDisksAndDualRedundancy)
{
    DiskPackManager* dpm = DiskPackManager::GetInstance();
    DIS& d = dpm->diskInfo;
    d.reset();
    d.globalDis.logicalDisks = 0x3F;  // members 0-5, 2 missing
    uint16_t slot = 0;
    // Logical disk 2 is skipped although its bit is set in the member mask, which makes it the
    // missing one. Slots are handed out in sequence, so disk 3 sits in slot 2: slot and disk
    // numbers differ from there on.
    for (uint16_t ld : {0, 1, 3, 4, 5}) {
        auto* c = new DIS::LogicalDiskContainer;
        c->slot = slot++;
        c->setLdNum(ld);
        c->setRanges(100000);
        d.logicalDisk[ld] = c;
    }
    // Set once the disks are in place, and cleared before they are reset at the end, so the pack
    // never counts as loaded while its disks are incomplete.
    dpm->diskPackLoaded = true;

    const Entry stripe = makeZone(Entry::DRStripe6);
    const Entry mirror = makeZone(Entry::Mirrored);
    EXPECT_TRUE(stripe.UsesMissingDisk());
    EXPECT_TRUE(stripe.IsDegraded());
    EXPECT_FALSE(mirror.IsDegraded());
    // DRStripe6 has its third column on disk 2, so row 0 has lost one member, slot 12. One more
    // could go, hence disk 0 is not critical. The mirror lies on disks 0 and 1, both present.
    EXPECT_EQ(stripe.IsDegradedRegion(0, 0), 1u);
    EXPECT_FALSE(stripe.DiskIsCritical(0));
    EXPECT_FALSE(stripe.IsDoubleDegraded()) << "dual redundancy not asked for";

    ZoneManager::GetInstance()->setDualRedundancyOption(true);
    EXPECT_TRUE(mirror.IsDegraded()) << "five disks present, one copy short";
    EXPECT_FALSE(mirror.IsDoubleDegraded()) << "nothing of the mirror is lost";
    EXPECT_FALSE(stripe.IsDoubleDegraded());
    // The zone manager and the pack manager are shared by all tests in the process, so both are
    // put back. The checks are EXPECTs, which do not leave the test on failure, so this clean-up
    // is still reached.
    ZoneManager::GetInstance()->setDualRedundancyOption(false);

    dpm->diskPackLoaded = false;
    d.reset();
}

// ---- printing ----

TEST_F(ZoneEntryTest, PrintedEntry)
{
    Entry e = makeZone(Entry::SelfMirrored, 7);
    // The bit 0x40 has no name and shows up just in the hexadecimal value 0x00000047.
    // InitializationComplete is not set, which the text reports as InitializationIncomplete.
    e.Flags = Entry::InUse | Entry::Metadata | Entry::MirrorOnly | 0x40;
    e.LastWrittenTimestamp = 1234;
    e.LogicalDisk[0] = 12;
    e.RegionNumber[0] = 5;
    std::ostringstream out;
    // The stream is in hex beforehand, yet zone, timestamp, disks and regions must come out
    // decimal. The 77 after the entry prints as 4d, which shows that hex is in force again.
    out << std::hex << e << 77;
    const std::string text = out.str();
    const std::string head = "TableEntry: Zone=  7 Redundancy:SelfMirrored flags = 0x00000047"
                             " InitializationIncomplete MirrorOnly Metadata\n  LastWrittenTimestamp = 1234"
                             "\n    12:05 0:101 0:102";
    EXPECT_EQ(text.substr(0, head.size()), head);
    // One line break after the flags, one before each of the 48 / 12 = 4 slot lines, and one at
    // the end.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 4 + 1) << "48 slots, twelve to a line";
    EXPECT_EQ(text.substr(text.size() - 3), "\n4d") << "the stream's own format is left as it was";

    Entry empty;
    empty.ZoneNumber = 123;
    std::ostringstream none;
    none << empty;
    EXPECT_EQ(none.str(), "TableEntry: Zone=123 Redundancy:*** ERROR - UNKNOWN REDUNDANCYTYPE (18) *** flags = "
                          "0x00000000 NotInUse InitializationIncomplete\n  LastWrittenTimestamp = 0\n     Has no "
                          "Regions allocated\n");
}

TEST_F(ZoneEntryTest, TypeNames)
{
    const char* names[] = {"None",     "SelfMirrored", "Mirrored",  nullptr,     nullptr,     nullptr,
                           nullptr,    "HStripe3",     "HStripe4",  "HStripe5",  "HStripe7",  "HStripe9",
                           "Mirrored3", "DRStripe4",   "DRStripe5", "DRStripe6", "DRStripe8", "DRStripe10"};
    for (uint32_t t = 0; t < 20; ++t) {
        std::ostringstream out;
        Entry::DecodeRedundancyType(out, static_cast<RT>(t));
        // The range test must come first, since names has 18 elements and t runs to 19. The null
        // entries, 3 to 6, are numbers below 18 that still print as unknown.
        const std::string expected = t < 18 && names[t] ? names[t]
                                                        : "*** ERROR - UNKNOWN REDUNDANCYTYPE (" + std::to_string(t) +
                                                              ") ***";
        EXPECT_EQ(out.str(), expected);
    }
}

} // namespace
