// Degraded reads end to end on five disks: a zone of each redundant type is
// written through WriteData, then slots are powered off (each in turn, or
// every pair for dual parity) and the zone read back through ReadData must
// be the bytes written. A powered-off disk is missing, so no patch is asked
// for it.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ZoneDataSupport.h"
#include "sim/SataDriver.h"
#include "zone/LayoutManager.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

using namespace zonedata;

namespace {

constexpr unsigned kSlots = 5;

enum class Source
{
    Allocated,  // AllocateZone, as the pack's free space chooses
    Mirror,     // AllocateMirrorZone
    Synthetic,  // an entry of the type over fresh regions, written in the first row only
};

struct Case
{
    const char* name;
    Source source;
    bool dual;  // dual redundancy option
    Entry::RedundancyType type;
    unsigned lost;  // slots off at once: 1 or 2
};

const Case kCases[] = {
    {"mirrored", Source::Mirror, false, Entry::Mirrored, 1},
    {"hstripe3", Source::Synthetic, false, Entry::HStripe3, 1},
    {"hstripe5", Source::Allocated, false, Entry::HStripe5, 1},
    {"drstripe5 one", Source::Allocated, true, Entry::DRStripe5, 1},
    {"drstripe5 two", Source::Allocated, true, Entry::DRStripe5, 2},
};

struct Piece
{
    uint32_t offset;
    Bytes bytes;
};

Entry entryOf(uint32_t zone)
{
    ExtendingLockObject::SharedLockInstance hold(&table().eZoneTableLock);
    Entry e;
    uint32_t z = zone;
    check(table().RawLookupZone(z, e) == StatusCode::Success, "zone looked up");
    return e;
}

uint32_t zoneFor(const Case& c)
{
    if (c.source == Source::Synthetic) {
        // Every row names the first row's regions, so the entry is whole
        // and losing one column does not leave the pack without it.
        const TestZone z = makeZone(c.type);
        Entry e = entryOf(z.number);
        const uint32_t k = Entry::RegionsPerCopy / z.shape.dataColumns;
        for (uint32_t j = 0; j < z.shape.dataColumns + z.shape.parityColumns; ++j)
            for (uint32_t r = 1; r < k; ++r) {
                e.LogicalDisk[j * k + r] = e.LogicalDisk[j * k];
                e.RegionNumber[j * k + r] = e.RegionNumber[j * k];
            }
        replaceZone(z.number, e);
        return z.number;
    }
    IOTracker t(IOTracker::RW);
    uint32_t zone = 0;
    const StatusCode sc = c.source == Source::Mirror ? zm()->AllocateMirrorZone(zone, t) : zm()->AllocateZone(zone, t);
    const StatusCode committed = t.commitIfDirty();
    check(sc == StatusCode::Success && committed == StatusCode::Success,
          std::string(c.name) + ": allocated: " + sc.Dump() + " " + committed.Dump());
    return zone;
}

// Whole lines, a partial last line, and for zones of more than one row a
// piece across the first row boundary.
std::vector<Piece> piecesFor(const Entry& e, bool oneRow)
{
    std::vector<Piece> out;
    out.push_back({0, pattern(1u << 20, 1)});
    out.push_back({(1u << 20) + 8192, pattern(3 * kBlock + 1536, 2)});
    if (!oneRow) {
        const uint32_t b = e.GetRegionBoundary();
        out.push_back({b - 65536, pattern(131072, 3)});
    }
    return out;
}

std::string slotsText(const std::vector<unsigned>& off)
{
    std::string s;
    for (unsigned slot : off)
        s += (s.empty() ? "" : ",") + std::to_string(slot);
    return "slots " + s;
}

uint16_t ldInSlot(unsigned slot)
{
    for (uint16_t ld : loadedDisks())
        if (slotOf(ld) == slot)
            return ld;
    childFail("no disk in slot " + std::to_string(slot));
    return 0;
}

std::string hex(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", v);
    return b;
}

struct Run
{
    Case c;
    std::vector<unsigned> off;
};

// Each run boots the pack afresh: a disk powered back on comes back through
// hot-plug, not as the member it was.
void childRun(const Run& r)
{
    const Case& c = r.c;
    bootLoaded(true);
    check(loadedDisks().size() == kSlots, "five disks");
    zm()->setDualRedundancyOption(c.dual);
    // The cases look at the hand-over of failed regions alone: no repair acts on it.
    LayoutManager::GetInstance()->Shutdown();
    const uint32_t zone = zoneFor(c);
    const Entry e = entryOf(zone);
    check(e.Redundancy == c.type, std::string(c.name) + ": type " + std::to_string(e.Redundancy));

    const std::vector<Piece> pieces = piecesFor(e, c.source == Source::Synthetic);
    for (const Piece& p : pieces) {
        std::unique_ptr<DataWindow> w = windowOf(p.bytes);
        IOTracker t(IOTracker::RW);
        const StatusCode sc = zm()->WriteData(zone, p.offset, *w, t);
        check(sc == StatusCode::Success, std::string(c.name) + ": written at " + hex(p.offset) + ": " + sc.Dump());
        check(t.commitIfDirty() == StatusCode::Success, "committed");
    }
    settle();

    std::vector<uint16_t> lds;
    for (unsigned slot : r.off)
        lds.push_back(ldInSlot(slot));
    LayoutManager::GetInstance()->reset();
    powerOff(r.off[0]);
    if (r.off.size() == 2) {
        // The second pull of a disk left critical reboots the system on
        // purpose; such a pair is not a degraded read.
        // Asked of the zones themselves: the pack's cached map may not have
        // caught up with the removal yet.
        awaitRemoval(lds[0]);
        IOTracker asked(IOTracker::READ_ONLY);
        if (zm()->IsCriticalDisk(lds[1], false, asked)) {
            std::fprintf(stderr, "not a degraded read: the disk in slot %u is critical\n", r.off[1]);
            std::_Exit(0);
        }
        powerOff(r.off[1]);
    }
    for (const Piece& p : pieces) {
        const std::string where = std::string(c.name) + ", " + slotsText(r.off) + ", offset " + hex(p.offset);
        const uint32_t n = static_cast<uint32_t>(p.bytes.size());
        DataWindow w(n, 0, n);
        IOTracker t(IOTracker::READ_ONLY);
        const StatusCode sc = zm()->ReadData(zone, p.offset, w, t);
        check(sc == StatusCode::Success, where + ": read " + sc.Dump());
        check(copyOut(w) == p.bytes, where + ": bytes differ");
    }
    check(patches().empty(), std::string(c.name) + ", " + slotsText(r.off) + ": a patch for a missing disk");
    std::_Exit(0);
}

void PrintTo(const Run& r, std::ostream* os) { *os << r.c.name << ", " << slotsText(r.off); }

std::vector<Run> runs()
{
    std::vector<Run> out;
    for (const Case& c : kCases)
        for (unsigned a = 0; a < kSlots; ++a) {
            if (c.lost == 1)
                out.push_back({c, {a}});
            else
                for (unsigned b = a + 1; b < kSlots; ++b)
                    out.push_back({c, {a, b}});
        }
    return out;
}

class ZoneDegradedReadTest : public packtest::SharedRootTest, public ::testing::WithParamInterface<Run>
{
protected:
    ZoneDegradedReadTest() : SharedRootTest(kRootVariable, "zdeg") {}
    void SetUp() override
    {
        SharedRootTest::SetUp();
        createImages({0u, 1u, 2u, 3u, 4u}, kDiskBytes);
    }
};

TEST_P(ZoneDegradedReadTest, WrittenDataReadsBackWithSlotsPoweredOff)
{
    EXPECT_EXIT(childRun(GetParam()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Types, ZoneDegradedReadTest, ::testing::ValuesIn(runs()),
                         [](const ::testing::TestParamInfo<Run>& info) {
                             std::string s;
                             for (const char* p = info.param.c.name; *p; ++p)
                                 s += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             for (unsigned slot : info.param.off)
                                 s += "_" + std::to_string(slot);
                             return s;
                         });

}  // namespace
