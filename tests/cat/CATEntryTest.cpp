// The 7-byte CAT entry: its packing, its setters' untouched bits, the tick
// stamped with a code, and which entries join into one run of clusters.

#include "cat/catlookuptable/CATEntry.h"

#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <string>

#include "reclaim/ScavengerTicker.h"
#include "util/LockTestSupport.h"

namespace {

using Bytes = std::array<uint8_t, 7>;

CATEntry entryOf(const Bytes& b)
{
    CATEntry e;
    for (size_t i = 0; i < b.size(); ++i)
        e.b[i] = b[i];
    return e;
}

Bytes bytesOf(const CATEntry& e)
{
    Bytes b;
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = e.b[i];
    return b;
}

// Zone and cluster of the entry that IsContiguous compares with, and its code.
struct Other
{
    uint32_t zone;
    uint32_t cluster;
    uint8_t code;
};

CATEntry entryOf(const Other& o)
{
    CATEntry e;
    e.SetZoneNumber(o.zone);
    e.SetClusterNumber(o.cluster);
    e.SetHashKey(o.code);
    e.SetTimestamp(200);
    return e;
}

// One row: an entry's bytes, the setters applied (a negative value leaves that
// field alone), the bytes and fields after, and whether the entry and `other`
// join into one run of clusters.
struct EntryCase
{
    const char* name;
    Bytes before;
    int64_t zone;
    int64_t cluster;
    int hashKey;
    uint8_t tick;  // the scavenger's tick while the code is set
    Bytes after;
    uint32_t zoneOut;
    uint32_t clusterOut;
    uint8_t codeOut;
    Other other;
    bool contiguous;
};

class CATEntryCases : public ::testing::TestWithParam<EntryCase>
{
};

TEST_P(CATEntryCases, SettersPackTheFieldsKeepEveryOtherBitAndJoinOnlyTheNextCluster)
{
    const EntryCase& c = GetParam();
    CATEntry e = entryOf(c.before);
    ScavengerTicker::GetInstance()->setTick8(c.tick);
    if (c.zone >= 0)
        e.SetZoneNumber(uint32_t(c.zone));
    if (c.cluster >= 0)
        e.SetClusterNumber(uint32_t(c.cluster));
    if (c.hashKey >= 0)
        e.SetHashKey(uint8_t(c.hashKey));
    ScavengerTicker::GetInstance()->setTick8(0);
    EXPECT_EQ(bytesOf(e), c.after);
    EXPECT_EQ(e.GetZoneNumber(), c.zoneOut);
    EXPECT_EQ(e.GetClusterNumber(), c.clusterOut);
    EXPECT_EQ(e.GetHashKey(), c.codeOut);
    EXPECT_EQ(e.MapsNothing(), c.zoneOut == 0 && c.clusterOut == 0);
    EXPECT_EQ(e.IsContiguous(entryOf(c.other)), c.contiguous);
}

INSTANTIATE_TEST_SUITE_P(
    Entry, CATEntryCases,
    ::testing::Values(
        EntryCase{"AllZeroMapsNothing", {}, -1, -1, -1, 0, {}, 0, 0, 0, {0, 1, 0}, true},
        // Highest zone: byte 0, bits 0-5 of byte 1, bits 3-6 of byte 4; the cluster
        // bits of byte 1, the code and bit 7 of byte 4 stay.
        EntryCase{"HighestZoneOverOnes",
                  {0, 0xC0, 0x12, 0x34, 0x87, 0x55, 0x66}, 262143, -1, -1, 0,
                  {0xFF, 0xFF, 0x12, 0x34, 0xFF, 0x55, 0x66}, 262143, 0x34 * 1024 + 0x12 * 4 + 3, 7,
                  {262143, 0x34 * 1024 + 0x12 * 4 + 4, 1}, true},
        EntryCase{"HighestZoneOverZeros", {}, 262143, -1, -1, 0, {0xFF, 0x3F, 0, 0, 0x78, 0, 0}, 262143, 0, 0,
                  {262142, 1, 1}, false},
        EntryCase{"ZoneZeroClearsOnlyZoneBits",
                  {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0, -1, -1, 0,
                  {0, 0xC0, 0xFF, 0xFF, 0x87, 0xFF, 0xFF}, 0, 262143, 7, {0, 0, 1}, false},
        EntryCase{"ClusterKeepsZoneBitsOfByteOne",
                  {0, 0x3F, 0, 0, 0, 0, 0}, -1, 0x3FFFF, -1, 0,
                  {0, 0xFF, 0xFF, 0xFF, 0, 0, 0}, 0x3F00, 0x3FFFF, 0, {0x3F00, 0x3FFFF, 0}, false},
        EntryCase{"ClusterIsTakenModulo2To18", {}, -1, 0x40001, -1, 0, {0, 0x40, 0, 0, 0, 0, 0}, 0, 1, 0,
                  {0, 2, 0}, true},
        EntryCase{"ZoneAndClusterTogether", {}, 0x2ABCD, 0x1234, -1, 0,
                  {0xCD, 0x2B, 0x8D, 0x04, 0x50, 0, 0}, 0x2ABCD, 0x1234, 0, {0x2ABCD, 0x1235, 0}, true},
        // Outside lab mode a code above 7 is masked; the tick goes to byte 5.
        EntryCase{"CodeAboveSevenMaskedAndStamped", {}, -1, -1, 9, 0xA5, {0, 0, 0, 0, 1, 0xA5, 0}, 0, 0, 1,
                  {0, 1, 4}, true},
        EntryCase{"CodeKeepsZoneBitsAndTimestamp",
                  {0, 0, 0, 0, 0xFF, 0, 0x77}, -1, -1, 3, 0x10,
                  {0, 0, 0, 0, 0xFB, 0x10, 0x77}, 0x3C000, 0, 3, {0x3C000, 1, 1}, true},
        // Contiguity: same zone and the next cluster only; codes and ticks not compared.
        EntryCase{"NextCluster", {}, 5, 10, 1, 0, {5, 0x80, 2, 0, 1, 0, 0}, 5, 10, 1, {5, 11, 1}, true},
        EntryCase{"NextClusterOtherZone", {}, 5, 10, 1, 0, {5, 0x80, 2, 0, 1, 0, 0}, 5, 10, 1, {6, 11, 1}, false},
        EntryCase{"ClusterBefore", {}, 5, 11, 1, 0, {5, 0xC0, 2, 0, 1, 0, 0}, 5, 11, 1, {5, 10, 1}, false},
        EntryCase{"SameCluster", {}, 5, 10, 1, 0, {5, 0x80, 2, 0, 1, 0, 0}, 5, 10, 1, {5, 10, 1}, false},
        EntryCase{"GapOfOne", {}, 5, 10, 1, 0, {5, 0x80, 2, 0, 1, 0, 0}, 5, 10, 1, {5, 12, 1}, false},
        EntryCase{"CodesNotCompared", {}, 5, 10, 1, 0, {5, 0x80, 2, 0, 1, 0, 0}, 5, 10, 1, {5, 11, 4}, true},
        EntryCase{"HighZoneBitsCompared", {}, 0x10005, 10, 1, 0, {5, 0x80, 2, 0, 0x21, 0, 0}, 0x10005, 10, 1,
                  {5, 11, 1}, false}),
    [](const ::testing::TestParamInfo<EntryCase>& i) { return std::string(i.param.name); });

TEST(CATEntry, AZoneOf2To18IsFatalInEveryMode)
{
    EXPECT_FATAL(
        {
            CATEntry e;
            e.SetZoneNumber(262144);
        },
        "zoneNumber \\(262144\\) asserted to be  < \\(1 << \\(14 \\+ 4\\)\\)");
}

TEST(CATEntry, DumpShowsTheFieldsOnOneLine)
{
    CATEntry e;
    e.SetZoneNumber(300);
    e.SetClusterNumber(0x2F);
    ScavengerTicker::GetInstance()->setTick8(2);
    e.SetHashKey(4);
    ScavengerTicker::GetInstance()->setTick8(0);
    e.SetTimestamp(0x9C);
    std::ostringstream out;
    out << std::hex << e << 17;
    EXPECT_EQ(out.str(), "Zone: 300 Cluster: 0x000000000000002f HashKey: 0x00000204 Timestamp: 0x0000009c\n11");
}

}  // namespace
