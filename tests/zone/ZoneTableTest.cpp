// The zone table kept in three copies: header checks, the generation vote,
// inserts in memory, and, on a pack of three disks started in child
// processes, creation, updates, restart, and the repair of an old copy and of
// an old format. The images are read back by a parser of this file's own.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "RegionTestSupport.h"
#include "ZoneGeometry.h"
#include "platform/CRC.h"
#include "platform/FlashConfigData.h"
#include "support/SimRoot.h"
#include "support/ConsoleText.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

using namespace regiontest;
using Entry = ZoneTable::ZoneTableEntry;

namespace {

// Tests run at two levels: header validation, the generation vote and table edits work on objects
// in memory, while the pack tests boot the software in death-test children against three disk
// images. A child keeps nothing after it exits, so it writes generation, copy places and entries
// as text notes; the parent then reads the images with its own offsets, sometimes alters them, and
// starts the next child on the same disks. That order matters: creation comes first, any change to
// the images falls between two children, and a reload compares itself with the notes of the child
// before it.
constexpr uint32_t kRegionStride = kRegionSectors + kPadding;

// ---- the header in memory ----

std::vector<uint8_t> headerBlock(uint32_t generation)
{
    // The block starts as zeros, so fields not set here read as 0 and the bytes past the header
    // length are known to be 0 too.
    std::vector<uint8_t> block(ZoneTable::ZISBlockBytes, 0);
    auto* h = reinterpret_cast<ZoneTable::ZoneInfoStructureHeader*>(block.data());
    h->Signature1 = ZoneTable::ZISSignature1;
    h->Signature2 = ZoneTable::ZISSignature2;
    h->Length = ZoneTable::ZISHeaderLength;
    h->Version = 9;
    h->Generation = generation;
    // The CRC is taken while the CRC field itself still holds 0 and is stored afterwards. A reader
    // has to put 0 back into that field before computing it again, as scan() does.
    h->CRC = GetCRC(h, ZoneTable::ZISHeaderLength);
    return block;
}

TEST(ZoneTableHeader, ValidationChecksSignaturesAndTheCRCUnlessItIsZero)
{
    // The CRC code is set up before headerBlock() asks it for the first checksum.
    InitCRC();
    struct Case
    {
        const char* what;
        uint32_t at;     // byte changed
        uint32_t value;  // its new 32-bit value
        bool valid;
    };
    // Each case overwrites four bytes of a good header. Offset 60 already holds 0, so the first
    // case changes nothing; offset 20 is the generation, which goes from 7 to 8 under an unchanged
    // CRC; offset 12 is the length.
    const Case cases[] = {
        {"untouched", 60, 0, true},
        {"first signature", 0, 0x5461626D, false},
        {"second signature", 4, 0, false},
        {"a field under the CRC", 20, 8, false},
        {"a CRC of 0 is not checked", 8, 0, true},
        {"a length past the block", 12, 4097, false},
        {"bytes past the length are not covered", 100, 7, true},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> block = headerBlock(7);
        std::memcpy(block.data() + c.at, &c.value, 4);
        if (c.at == 8 && c.value == 0) {
            // A zero CRC passes however the rest looks.
            uint32_t changed = 99;
            // The generation becomes 99 with no new checksum. A CRC that was really compared would
            // now fail, so passing shows that the 0 alone switches the comparison off.
            std::memcpy(block.data() + 20, &changed, 4);
        }
        auto* h = reinterpret_cast<ZoneTable::ZoneInfoStructureHeader*>(block.data());
        EXPECT_EQ(ZoneTable::ValidateZIS(h), c.valid) << c.what;
    }
}

TEST(ZoneTableHeader, TheVoteTakesTheNewestAmongTheCopiesThatAnsweredAndSurvivesTheWrap)
{
    struct Case
    {
        const char* what;
        bool usable[3];
        uint32_t generation[3];
        bool newest[3];
    };
    // In 32-bit arithmetic 1 - 0xFFFFFFFF is 2, so generation 1 is two steps newer than
    // 0xFFFFFFFF. By the same rule the 0 of an absent copy would be one step newer than
    // 0xFFFFFFFF, which is why a copy that did not answer must be left out before comparing.
    const Case cases[] = {
        {"all equal", {true, true, true}, {5, 5, 5}, {true, true, true}},
        {"tertiary too old", {true, true, true}, {7, 7, 6}, {true, true, false}},
        {"primary before the wrap", {true, true, true}, {0xFFFFFFFF, 1, 1}, {false, true, true}},
        {"an absent copy does not vote", {true, true, false}, {0xFFFFFFFF, 0xFFFFFFFF, 0}, {true, true, false}},
        {"an unreadable copy does not vote", {true, false, true}, {3, 0, 3}, {true, false, true}},
        {"the only copy", {false, false, true}, {0, 0, 0x90000000}, {false, false, true}},
    };
    for (const Case& c : cases) {
        // The vote works in place: it takes the copies that answered and clears the flag of each
        // one that is not of the newest generation. It therefore gets a fresh array, and the case
        // keeps its own values for the comparison.
        bool usable[3] = {c.usable[0], c.usable[1], c.usable[2]};
        const uint32_t generation[3] = {c.generation[0], c.generation[1], c.generation[2]};
        ZoneTable::voteOnGenerations(usable, generation);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(usable[i], c.newest[i]) << c.what << ", copy " << i;
    }
}

// ---- entries in memory ----

Entry entry(uint32_t zone, uint32_t flags, uint32_t region = 0)
{
    // Fields not set here keep what Entry's constructor gives them. A region of 0 in slot 0 stands
    // for an entry that holds no regions.
    Entry e;
    e.ZoneNumber = zone;
    e.Redundancy = Entry::Mirrored;
    e.Flags = flags;
    e.RegionNumber[0] = region;
    return e;
}

class ZoneTableMemoryTest : public ::testing::Test
{
protected:
    // Members are constructed in the order of declaration, so the geometry is in place before the
    // table is built and outlives it.
    zonetest::Geometry geometry{24 * kRegionBytes, kRegionBytes};
    ZoneTable table;

    void add(const std::vector<Entry>& entries)
    {
        // Entries are copied because the list is const and AddEntry gets a modifiable object. A
        // failed ASSERT leaves only this helper, not the test that called it.
        for (Entry e : entries)
            ASSERT_EQ(table.AddEntry(e), StatusCode::Success);
    }
    uint32_t insert(uint32_t flags)
    {
        // The zone number 0 given here is only a placeholder: InsertEntry writes the number of the
        // entry it took back into e. EXPECT is used since an ASSERT cannot stand in a function
        // that returns a value.
        Entry e = entry(0, flags);
        IOTracker t(IOTracker::RW);
        EXPECT_EQ(table.InsertEntry(e, t), StatusCode::Success);
        return e.ZoneNumber.get();
    }
};

TEST_F(ZoneTableMemoryTest, InsertTakesTheLowestFreeEntryWithoutRegionsNeverOneInUseAndOtherwiseAppends)
{
    const uint32_t inUse = Entry::InUse | Entry::InitializationComplete;
    // Zone numbers must run 0, 1, 2 and so on, as AddEntry refuses any other order. Zones 0 and 3
    // are in use, 1 is free but holds region 9, and 2 and 4 are free and empty.
    add({entry(0, inUse), entry(1, 0, 9), entry(2, 0), entry(3, Entry::InUse, 4), entry(4, 0)});
    EXPECT_EQ(table.getInUseCount(), 2u);
    EXPECT_EQ(insert(inUse), 2u) << "the lowest entry neither in use nor holding regions";
    EXPECT_EQ(insert(inUse), 4u);
    // Zone 3 is in use but never finished; zone 1 is free but holds a region
    // and never finished either: only zone 1 may be taken over.
    EXPECT_EQ(insert(inUse), 1u);
    EXPECT_EQ(insert(inUse), 5u) << "zone 3 is in use and stays";
    EXPECT_EQ(table.getEntryCount(), 6u);
    // Two entries were in use and four inserts followed, which gives 6. Only the last insert
    // lengthened the table, from 5 entries to 6.
    EXPECT_EQ(table.getInUseCount(), 6u);
    Entry three;
    ASSERT_EQ(table.RawLookupZone(3, three), StatusCode::Success);
    EXPECT_EQ(three.RegionNumber[0].get(), 4u);

    // In read-only mode both the insert and the update are refused before anything changes, so the
    // count stays at 6.
    table.setReadOnly(true);
    Entry e = entry(0, inUse);
    IOTracker t(IOTracker::RW);
    EXPECT_EQ(table.InsertEntry(e, t), StatusCode::ReadOnlyMode);
    uint32_t zone = 2;
    EXPECT_EQ(table.UpdateZoneTableEntry(zone, e, t), StatusCode::ReadOnlyMode);
    EXPECT_EQ(table.getEntryCount(), 6u);
}

TEST_F(ZoneTableMemoryTest, LookupsAndCountsFollowTheFlagsAndBoundsAreRefused)
{
    // Only zone 0 is in use. Zone 1 exists but is free, which separates the two lookups:
    // LookupZone refuses it and RawLookupZone returns it. Zone 2 is the first number past the end.
    add({entry(0, Entry::InUse | Entry::Preinitialized), entry(1, 0)});
    Entry out;
    uint32_t zone = 1;
    EXPECT_EQ(table.LookupZone(zone, out), StatusCode::InvalidZoneNumber) << "not in use";
    EXPECT_EQ(table.RawLookupZone(1, out), StatusCode::Success);
    zone = 2;
    EXPECT_EQ(table.LookupZone(zone, out), StatusCode::InvalidZoneNumber);
    EXPECT_EQ(table.CheckZoneValid(zone), StatusCode::InvalidZoneNumber);
    EXPECT_EQ(table.UpdateZoneTableEntryInMemory(zone, out), StatusCode::InvalidZoneNumber);
    EXPECT_EQ(table.getPreinitializedCount(), 1u);

    // The counts follow the change between old and new flags: setting both flags on zone 1 takes
    // them from 1 to 2, and clearing zone 0 brings them back to 1. The entry itself stays in the
    // table.
    zone = 1;
    Entry now = entry(1, Entry::InUse | Entry::Preinitialized);
    EXPECT_EQ(table.UpdateZoneTableEntryInMemory(zone, now), StatusCode::Success);
    EXPECT_EQ(table.getInUseCount(), 2u);
    EXPECT_EQ(table.getPreinitializedCount(), 2u);
    zone = 0;
    Entry gone = entry(0, 0);
    EXPECT_EQ(table.UpdateZoneTableEntryInMemory(zone, gone), StatusCode::Success);
    EXPECT_EQ(table.getInUseCount(), 1u);
    EXPECT_EQ(table.getPreinitializedCount(), 1u);
    EXPECT_TRUE(table.compareZoneFlags(1, Entry::Preinitialized));
    EXPECT_FALSE(table.compareZoneFlags(0, Entry::Preinitialized));

    // With two entries present the next zone number must be 2, so 5 is refused.
    Entry wrong = entry(5, 0);
    EXPECT_EQ(table.AddEntry(wrong), StatusCode::BadMetadata) << "out of order";
    IOTracker t(IOTracker::RW);
    // Copies are numbered 0 to 2, so 3 is the first index refused.
    EXPECT_EQ(table.WriteZoneTable(3, t), StatusCode::InternalError);
}

class ZoneTableFlashTest : public testsupport::SimRootTest
{
protected:
    void TearDown() override
    {
        // The settings live in a singleton that later tests in the same process share, so they go
        // back to 0 before the base class takes its root down.
        FlashConfigData::GetInstance()->SetValueUint32(FlashConfigData::DDRMode, 0);
        FlashConfigData::GetInstance()->SetValueUint32(FlashConfigData::DemoMode, 0);
        SimRootTest::TearDown();
    }
    static uint32_t setting(const char* name)
    {
        // 77 is neither 0 nor 1, so a read that fails and leaves value alone cannot pass for a
        // real setting.
        uint32_t value = 77;
        FlashConfigData::GetInstance()->GetValueUint32(name, value);
        return value;
    }
};

TEST_F(ZoneTableFlashTest, DualRedundancyFromTheDdrSettingActsOnceAndFromDemoModeAtEveryUnload)
{
    FlashConfigData* flash = FlashConfigData::GetInstance();
    // The setting has to be stored before the table is constructed, because the constructor
    // already performs the first unload and uses the setting up.
    ASSERT_EQ(flash->SetValueUint32(FlashConfigData::DDRMode, 1), StatusCode::Success);
    ZoneTable table;
    EXPECT_EQ(table.getOptions(), ZoneTable::DualRedundancyOption) << "the first unload sets the bit";
    EXPECT_EQ(setting(FlashConfigData::DDRMode), 0u) << "and clears the setting";
    table.UnloadZoneTable();
    EXPECT_EQ(table.getOptions(), 0u);

    ASSERT_EQ(flash->SetValueUint32(FlashConfigData::DemoMode, 1), StatusCode::Success);
    // Two rounds show the difference from the DDR setting: there the second unload found the
    // setting cleared and left the options at 0, here both find it at 1.
    for (int i = 0; i < 2; ++i) {
        table.UnloadZoneTable();
        EXPECT_EQ(table.getOptions(), ZoneTable::DualRedundancyOption) << "unload " << i;
    }
    EXPECT_EQ(setting(FlashConfigData::DemoMode), 1u) << "demo mode stays";
}

TEST_F(ZoneTableMemoryTest, TheDumpOfAnEmptyTableHasZeroCountsAndNoEntries)
{
    // The table has had no entry added, and the dump goes to a string so that whole lines, with
    // their padding and line end, can be matched.
    std::ostringstream out;
    table.Dump(out, true);
    const std::string text = out.str();
    EXPECT_NE(text.find(" Number of Entries created : 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" Number of Entries in use  : 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" Use of dual-redundancy    : Off\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Zone="), std::string::npos) << "no entry printed";
}

// ---- the copies on the images ----

// One ZIS header as found at the start of a region of an image.
struct FoundZIS
{
    unsigned slot;
    uint32_t region;
    uint32_t version;
    uint32_t generation;
    bool crcGood;
    // Entry count and regions are filled from version 9 headers only and stay 0 for others, whose
    // fields lie at different offsets.
    uint32_t entries;
    uint32_t regions[3];
};

class ZoneTablePackTest : public RegionPackTest
{
public:
    // These two are public so that rewriteAsVersion6(), a free function, can reach the images
    // through the fixture.
    std::vector<uint8_t> read(unsigned slot, uint64_t lba, uint32_t bytes) const { return readImage(slot, lba, bytes); }
    void write(unsigned slot, uint64_t lba, const std::vector<uint8_t>& data) const { writeImage(slot, lba, data); }

protected:
    void SetUp() override
    {
        RegionPackTest::SetUp();
        // Slot 2 gets its image here, since scan() reads slots 0 to 2 and three copies on three
        // disks need all of them.
        createImages({2u}, kDiskBytes);
    }

    // Every region start of the three images that holds the two signatures.
    std::vector<FoundZIS> scan() const
    {
        std::vector<FoundZIS> found;
        for (unsigned slot = 0; slot < 3; ++slot)
            for (uint32_t r = 1; r < kRegions; ++r) {
                // The loop leaves out region 0, where no copy is expected: childCreateWithZones()
                // checks that every copy has a region other than 0. A region starts at its number
                // times the stride, which counts the padding between regions as well.
                std::vector<uint8_t> b = read(slot, uint64_t(r) * kRegionStride, 512);
                if (get32(b, 0) != 0x5461626C || get32(b, 4) != 0x5A6F6E65)
                    continue;
                FoundZIS z{slot, r, get32(b, 16), get32(b, 20), false, 0, {0, 0, 0}};
                const uint32_t stored = get32(b, 8);
                put32(b, 8, 0);
                // The stored CRC was computed with its own field at 0, so the field is cleared
                // before the sum is repeated over the length the header states. A stored 0 counts
                // as good, the same rule ValidateZIS() follows.
                z.crcGood = stored == 0 || stored == GetCRC(b.data(), get32(b, 12));
                if (z.version == 9) {
                    z.entries = get32(b, 48);
                    for (int c = 0; c < 3; ++c)
                        z.regions[c] = get32(b, 32 + 4 * c);
                }
                // Abandoned copies are returned too, because a region a copy moved away from can
                // still hold its old header. Callers that want the live copies must filter by
                // version and generation.
                found.push_back(z);
            }
        return found;
    }

    // The current-version headers of the newest generation: one on each image.
    void expectThreeCurrentCopies(uint32_t generation, uint32_t entries) const
    {
        // A set of slots counts disks rather than headers, so two copies on one disk would count
        // once and the final check for 3 would fail. The CRC is expected to be good for every
        // header found, old ones included.
        std::set<unsigned> slots;
        for (const FoundZIS& z : scan()) {
            EXPECT_TRUE(z.crcGood) << "slot " << z.slot << " region " << z.region;
            if (z.version != 9 || z.generation != generation)
                continue;
            slots.insert(z.slot);
            EXPECT_EQ(z.entries, entries);
            EXPECT_TRUE(z.region == z.regions[0] || z.region == z.regions[1] || z.region == z.regions[2])
                << "a copy at a region its header names";
        }
        EXPECT_EQ(slots.size(), 3u) << "three copies of generation " << generation << " on three disks";
    }
};

ZoneTable& table() { return ZoneManager::GetInstance()->GetZoneTable(); }

StatusCode loadTable()
{
    // The load replaces the table in memory, so it runs under the exclusive lock, which is
    // released whatever the result was.
    table().eZoneTableLock.LockExclusive();
    IOTracker ro(IOTracker::READ_ONLY);
    const StatusCode rc = table().LoadZoneTable(ro);
    table().eZoneTableLock.LockRelease();
    return rc;
}

std::string loadTableReporting(StatusCode& rc)
{
    testsupport::ConsoleCapture capture;
    rc = loadTable();
    // The stream is flushed before the text is taken, otherwise words still in its buffer would be
    // missing from it.
    std::cout.flush();
    return capture.text();
}

std::string locations()
{
    // The result is three tokens such as "0:5 1:7 2:9 ", logical disk and region in copy order.
    // moved() splits it at the spaces, so a token must not contain any.
    std::ostringstream out;
    for (uint32_t c = 0; c < 3; ++c) {
        uint16_t ld = 0;
        uint32_t region = 0;
        table().getCopyLocation(c, ld, region);
        out << ld << ":" << region << " ";
    }
    return out.str();
}

// The slot and region of each copy, for the parent to find them on the images.
std::string copySlots()
{
    std::ostringstream out;
    for (uint32_t c = 0; c < 3; ++c) {
        uint16_t ld = 0, slot = 0;
        uint32_t region = 0;
        table().getCopyLocation(c, ld, region);
        IOTracker t(IOTracker::READ_ONLY);
        // Images are named by slot and the table by logical disk, and only the running system can
        // translate one into the other. That is why the child writes this down for the parent.
        check(DiskPackManager::GetInstance()->getSlotNum(ld, slot, t) == StatusCode::Success, "slot of a copy");
        out << slot << " " << region << " ";
    }
    return out.str();
}

// The entries as a restart must find them: the fields a load resets are reset.
// Unstamped: without the time of the last write, which the start's own
// writes of zone 0 set in memory.
std::string entriesText(bool asLoaded, bool unstamped = false)
{
    // Each entry becomes one line of its bytes in decimal, each followed by a comma. Comparing two
    // such texts covers every byte of the records, and asVersion6() and the spoilt-record test
    // rely on this layout to find a byte by counting commas.
    std::ostringstream out;
    for (uint32_t z = 0; z < table().getEntryCount(); ++z) {
        Entry e;
        check(table().RawLookupZone(z, e) == StatusCode::Success, "raw lookup");
        if (asLoaded || unstamped)
            e.LastWrittenTimestamp = 0;
        // With asLoaded, a table still in memory is written down as the next load would return it;
        // a table that has just been loaded is printed without it, so that a field the load failed
        // to reset would show.
        if (asLoaded) {
            e.Reserved448 = 0;
            e.SetFlag(Entry::Initializing, false);
        }
        const auto* bytes = reinterpret_cast<const uint8_t*>(&e);
        for (size_t i = 0; i < sizeof e; ++i)
            out << int(bytes[i]) << ",";
        out << "\n";
    }
    return out.str();
}

// The load of a new pack makes zones 0 and 1: the tests' zones come after them.
constexpr uint32_t kLoadedZones = 2;
// Two zones made by the load and three stored by childCreateWithZones() give 5.
constexpr uint32_t kEntries = kLoadedZones + 3;

// Inserts e and writes it to the copies in one transaction; the generation
// rises by one. The zone it took.
uint32_t store(Entry e)
{
    // The insert changes memory and picks the zone; the update that follows writes that entry to
    // the copies. Both happen under one hold of the table lock, and the generation is read before
    // and after inside it, so the rise of one belongs to this pair alone.
    IOTracker t(IOTracker::RW);
    t.setFlags(static_cast<uint8_t>(t.getFlags() | IOTracker::IOT_JOURNAL));
    check(table().eZoneTableLock.LockExclusiveExtending(t) == StatusCode::Success, "table lock");
    const uint32_t before = table().getGeneration();
    check(table().InsertEntry(e, t) == StatusCode::Success, "insert");
    uint32_t zone = e.ZoneNumber.get();
    check(table().UpdateZoneTableEntry(zone, e, t) == StatusCode::Success, "update");
    check(table().getGeneration() == before + 1, "one generation more: " + std::to_string(table().getGeneration()));
    // The lock is handed back through the transaction that took it, before the commit. update()
    // and the repair helpers keep the same order.
    table().eZoneTableLock.LockReleaseExtending();
    check(t.commit() == StatusCode::Success, "commit");
    return zone;
}

// A new pack's table with three zones beside zones 0 and 1, their regions
// allocated on the first disk.
void childCreateWithZones()
{
    bootLoaded(true, true);
    check(loadedDisks().size() == 3, "three logical disks");
    // The boot has already built the table in memory; loading it again proves that what it wrote
    // to the disks can be read back.
    check(loadTable() == StatusCode::Success, "the table the load created reloads");
    std::set<uint16_t> disks;
    for (uint32_t c = 0; c < 3; ++c) {
        uint16_t ld = 0;
        uint32_t region = 0;
        table().getCopyLocation(c, ld, region);
        // The set drops duplicates, so its size reaches 3 only if no two copies share a disk.
        disks.insert(ld);
        check(region != 0, "a region for every copy");
    }
    check(disks.size() == 3, "three copies on three disks: " + locations());
    check(table().getVersion() == 9 && table().getEntryCount() == kLoadedZones,
          "a current table of zones 0 and 1: " + std::to_string(table().getEntryCount()));
    const uint32_t created = table().getGeneration();

    uint32_t regions[2] = {0, 0};
    {
        IOTracker t(IOTracker::RW);
        t.setFlags(static_cast<uint8_t>(t.getFlags() | IOTracker::IOT_JOURNAL));
        check(manager()->AllocateRegions(loadedDisks()[0], 2, regions, false, t) == StatusCode::Success, "regions");
        // The regions are allocated and committed in a transaction of their own, before the first
        // entry that names them is stored.
        check(t.commit() == StatusCode::Success, "commit");
    }
    // The bits 0x1200 lie above the five low flag bits. A plain restart must bring them back,
    // while the version-6 rewrite drops them, so this one entry serves both tests.
    Entry zero = entry(0, Entry::InUse | Entry::Metadata | Entry::MirrorOnly | Entry::InitializationComplete |
                              Entry::Initializing | 0x1200);
    zero.LogicalDisk[0] = loadedDisks()[0];
    zero.RegionNumber[0] = regions[0];
    // Slot 24 is among the first 48 slots, so this second region also survives the rewrite as
    // version 6.
    zero.LogicalDisk[24] = loadedDisks()[0];
    zero.RegionNumber[24] = regions[1];
    // The time 1234, the 99 and the Initializing flag are there to be lost: a load resets them,
    // and values other than 0 make that visible. The 4096 in Reserved452 must come back from a
    // restart unchanged.
    zero.LastWrittenTimestamp = 1234;
    zero.Reserved448 = 99;
    zero.Reserved452 = 4096;
    const uint32_t first = store(zero);
    check(first == kLoadedZones, "the first zone after the load's: " + std::to_string(first));
    Entry one = entry(0, Entry::InUse | Entry::InitializationComplete);
    one.Redundancy = Entry::None;
    check(store(one) == first + 1, "the next zone");
    // This entry is stored without the InUse flag, so the reload also has to bring back a zone
    // that is not in use.
    Entry two = entry(0, Entry::InitializationComplete);
    two.Redundancy = Entry::Mirrored3;
    check(store(two) == first + 2, "and the next");
    check(table().getGeneration() == created + 3, "three updates, three generations");

    writeNote(note("generation"), std::to_string(table().getGeneration()));
    writeNote(note("locations"), locations());
    writeNote(note("entries"), entriesText(true));
    writeNote(note("slots"), copySlots());
    // _Exit runs no destructors and no exit handlers, so the notes and settle() must both be done
    // before it.
    settle();
    std::_Exit(0);
}

// untouched: no copy was changed behind the table's back, so nothing is repaired.
void childReloadsTheSame(bool untouched)
{
    bootLoaded(false, true);
    StatusCode rc;
    const std::string said = loadTableReporting(rc);
    check(rc == StatusCode::Success, "the table loads: " + said);
    check(said.find("all generation numbers match") != std::string::npos, "one generation: " + said);
    // After a repair the generation and the places may rightly differ from the notes, so only an
    // untouched pack is held to them. The entries must match in both cases.
    if (untouched) {
        check(std::to_string(table().getGeneration()) == readNote(note("generation")),
              "the same generation, no repair");
        check(locations() == readNote(note("locations")), "the copies where they were: " + locations());
    }
    check(entriesText(false) == readNote(note("entries")), "the same entries");
    std::_Exit(0);
}

// The console's raw scan finds the three headers and prints them whole.
void childFindsTheCopies()
{
    bootLoaded(false, true);
    // Scanning whole disks takes minutes: the scan covers the copies' regions only.
    uint32_t first = UINT32_MAX;
    uint32_t last = 0;
    for (uint32_t c = 0; c < 3; ++c) {
        uint16_t ld = 0;
        uint32_t region = 0;
        table().getCopyLocation(c, ld, region);
        first = std::min(first, region);
        last = std::max(last, region);
    }
    // The range runs from the start of the lowest region to the start of the one after the
    // highest. Copies in regions 3, 5 and 4 give 3 to 6 strides, which takes in the whole of
    // region 5.
    ZoneTable::findZisSectorRange() = {uint64_t(first) * kRegionStride, uint64_t(last + 1) * kRegionStride};
    std::string said;
    {
        testsupport::ConsoleCapture capture;
        check(table().FindZIS() == StatusCode::Success, "the scan ends well");
        std::cout.flush();
        said = capture.text();
    }
    size_t passed = 0;
    // The search resumes one character after each hit, so every occurrence is counted once, and
    // the count must be exactly 3.
    for (size_t at = said.find("ZIS validation PASSED"); at != std::string::npos;
         at = said.find("ZIS validation PASSED", at + 1))
        ++passed;
    check(passed == 3, "three headers found: " + said);
    check(said.find("Found ZIS layout version 9") != std::string::npos &&
              said.find(" Tertiary ZIS region       : ") != std::string::npos &&
              said.find(" Use of dual-redundancy    : Off") != std::string::npos &&
              said.find(" ZoneTableEntry Count      : " + std::to_string(kEntries)) != std::string::npos,
          "the version-9 lines: " + said);
    std::_Exit(0);
}

TEST_F(ZoneTablePackTest, ANewPackHasThreeCopiesOnThreeDisksThatUpdatesRaiseAndARestartReloadsAlike)
{
    EXPECT_EXIT(childCreateWithZones(), ::testing::ExitedWithCode(0), "");
    // Reads of notes and images belong to the parent. A death-test child that runs the test body
    // again from the top passes these lines on the way to its own EXPECT_EXIT, and m_child keeps
    // it from acting on them.
    if (!m_child)
        expectThreeCurrentCopies(std::stoul(readNote(note("generation"))), kEntries);
    EXPECT_EXIT(childReloadsTheSame(true), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(childFindsTheCopies(), ::testing::ExitedWithCode(0), "");
    if (m_child)
        return;
    // Neither the reload nor the console scan may write a header, so the images must still show
    // the generation noted by the first child.
    expectThreeCurrentCopies(std::stoul(readNote(note("generation"))), kEntries);
}

// ---- repairs ----


// The zone manager's load at the start finds and repairs the copies.
void childReloadsAfterRepair()
{
    // The start sends stdout to stderr first: the capture begins after that.
    std::optional<testsupport::ConsoleCapture> capture;
    packtest::bootOnRoot(std::getenv(kRootVariable), false, [&] {
        // The capture is emplaced inside the boot's callback, and the optional lets it outlive the
        // callback so that its text can be read once the boot has returned.
        capture.emplace();
        LayoutManager::GetInstance()->setRelayoutInProgress(true);
    });
    std::cout.flush();
    const std::string said = capture->text();
    check(SystemManager::GetInstance()->packLoaded.load(), "the pack loaded: " + said);
    writeNote(note("said"), said);
    // The timestamp is cleared here as it was in the "entries" note, so the two texts can be
    // compared directly.
    writeNote(note("reloaded"), entriesText(false, true));
    writeNote(note("newLocations"), locations());
    writeNote(note("newGeneration"), std::to_string(table().getGeneration()));
    check(table().getVersion() == 9, "a current table");
    settle();
    std::_Exit(0);
}

// The load's words on a copy it found stale, also posted to the event log
// (whose posts the console shows after "ELM: ").
bool postedStaleCopy(const std::string& said, const std::string& copy)
{
    // All three fragments must be on one line. The generation number and the new location between
    // them are left open, as they vary from run to run.
    const std::string text = "ZM: Stale " + copy + " zone table copy (generation ";
    for (const std::string& line : testsupport::lines(said))
        if (line.find("ELM: ") != std::string::npos && line.find(text) != std::string::npos &&
            line.find(") rewritten at LD:RN ") != std::string::npos)
            return true;
    return false;
}

// How many copies moved between the two notes of locations.
int moved(const std::string& before, const std::string& after)
{
    std::istringstream a(before), b(after);
    int n = 0;
    for (int c = 0; c < 3; ++c) {
        std::string x, y;
        a >> x;
        b >> y;
        // A comparison adds 0 or 1, so "0:5 1:7 2:9 " against "0:5 1:8 2:9 " gives 1. A copy that
        // changed only its disk counts as moved too.
        n += x != y;
    }
    return n;
}

// An update under the caller's transaction, with the table lock held for it.
StatusCode update(uint32_t zone, Entry e)
{
    IOTracker t(IOTracker::RW);
    t.setFlags(static_cast<uint8_t>(t.getFlags() | IOTracker::IOT_JOURNAL));
    check(table().eZoneTableLock.LockExclusiveExtending(t) == StatusCode::Success, "table lock");
    // The status is returned rather than checked, because one caller expects a failure. The lock
    // is released and the transaction committed in that case as well.
    const StatusCode rc = table().UpdateZoneTableEntry(zone, e, t);
    table().eZoneTableLock.LockReleaseExtending();
    check(t.commit() == StatusCode::Success, "commit");
    return rc;
}

// The table as the next start must find it, for the parent and that start.
[[noreturn]] void noteTableAndExit()
{
    writeNote(note("generation"), std::to_string(table().getGeneration()));
    writeNote(note("locations"), locations());
    writeNote(note("entries"), entriesText(true));
    settle();
    std::_Exit(0);
}

void childUpdatesThatMissCopies()
{
    bootLoaded(true, true);
    check(loadTable() == StatusCode::Success, "the table the load created reloads");
    const uint32_t zone = store(entry(0, Entry::InUse | Entry::InitializationComplete));
    // The places are taken after the store and before the fault is armed, so the one move counted
    // below can only come from the update.
    const std::string before = locations();

    // The primary misses the update: it is re-created at once.
    check(testsupport::runConsoleLine("apiError zt enable ZoneTable0.Bad until 1") == 0, "arm the primary");
    Entry changed = entry(zone, Entry::InUse | Entry::InitializationComplete | Entry::Metadata);
    check(update(zone, changed) == StatusCode::Success, "one copy missing is not a failure");
    check(moved(before, locations()) == 1, "the primary moved: " + before + "-> " + locations());
    for (uint32_t c = 0; c < 3; ++c)
        check(!table().isCopyStale(c), "no copy left behind");

    // No copy takes it: the update fails and memory keeps what the disks hold.
    const uint32_t generation = table().getGeneration();
    const std::string where = locations();
    check(testsupport::runConsoleLine("apiError zt enable ZoneTable0.Bad until 1") == 0, "arm the primary");
    check(testsupport::runConsoleLine("apiError zt enable ZoneTable1.WriteRangeFail until 2") == 0, "arm the others");
    Entry lost = entry(zone, Entry::InUse | Entry::InitializationComplete | Entry::Preinitialized);
    check(update(zone, lost) == StatusCode::ReadError, "no copy took the entry");
    Entry now;
    uint32_t looked = zone;
    // The entry must still equal the previous update: the Preinitialized flag of the failed one
    // may show neither in the entry nor in the count.
    check(table().LookupZone(looked, now) == StatusCode::Success && now.Matches(changed), "memory as the disks");
    check(table().getPreinitializedCount() == 0, "the counts as before");
    check(table().getGeneration() == generation && locations() == where, "no header written, nothing moved");

    // The notes hold the entry as it was before the failed update, so the next start must come up
    // with that one.
    noteTableAndExit();
}

TEST_F(ZoneTablePackTest, AnUpdateThatMissesACopyRecreatesItAndOneThatReachesNoneFailsAndChangesNothing)
{
    EXPECT_EXIT(childUpdatesThatMissCopies(), ::testing::ExitedWithCode(0), "");
    if (!m_child)
        expectThreeCurrentCopies(std::stoul(readNote(note("generation"))), kLoadedZones + 1);
    // The injected WriteRange failures come after the writes themselves: the
    // other two copies hold the lost record, and the load may repair them.
    EXPECT_EXIT(childReloadsTheSame(false), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneTablePackTest, ACopyOlderThanTheOthersIsReportedAndReallocated)
{
    EXPECT_EXIT(childCreateWithZones(), ::testing::ExitedWithCode(0), "");
    if (!m_child) {
        // The copy on the second image goes one generation back.
        for (const FoundZIS& z : scan()) {
            // Copies on the other two images keep their generation, so the vote has a majority and
            // also a newer number against this one.
            if (z.slot != 1)
                continue;
            std::vector<uint8_t> b = read(1, uint64_t(z.region) * kRegionStride, 512);
            put32(b, 20, z.generation - 1);
            put32(b, 8, 0);
            // The CRC is made right again over the 56 bytes of a version-9 header, with its own
            // field at 0. The copy is then valid in itself and can be turned down only for its
            // generation.
            put32(b, 8, GetCRC(b.data(), 56));
            write(1, uint64_t(z.region) * kRegionStride, b);
        }
    }
    EXPECT_EXIT(childReloadsAfterRepair(), ::testing::ExitedWithCode(0), "");
    if (m_child)
        return;
    const std::string said = readNote(note("said"));
    EXPECT_NE(said.find("generation number too old - not loading"), std::string::npos) << said;
    EXPECT_NE(said.find("ZIS bad, reallocating"), std::string::npos) << said;
    EXPECT_TRUE(postedStaleCopy(said, "secondary")) << said;
    EXPECT_EQ(moved(readNote(note("locations")), readNote(note("newLocations"))), 1);
    EXPECT_EQ(readNote(note("reloaded")), readNote(note("entries")));
    // The expected generation comes from the child that repaired, because re-creating a copy
    // raises it above the one first noted.
    expectThreeCurrentCopies(std::stoul(readNote(note("newGeneration"))), kEntries);
}

// A repair moves the secondary while the pack runs; the pack's record of its
// place then goes back to the old region, as when the record's write never
// reached the disks. The old region still holds the copy as it was, one
// generation back, while every header names the new, current one.
void childRecordedPlaceLags()
{
    bootLoaded(true, true);
    check(loadTable() == StatusCode::Success, "the table the load created reloads");
    store(entry(0, Entry::InUse | Entry::InitializationComplete));
    uint16_t ld = 0;
    uint32_t region = 0;
    // The place of copy 1 is remembered before the repair, as the table names only the new one
    // afterwards.
    table().getCopyLocation(1, ld, region);
    IOTracker t(IOTracker::RW);
    check(table().eZoneTableLock.LockExclusiveExtending(t) == StatusCode::Success, "table lock");
    // The array tells the repair which copies are good. Only the false at index 1 asks for a new
    // copy, so primary and tertiary stay where they are.
    bool good[3] = {true, false, true};
    check(table().RepairZoneTable(good[0], good[1], good[2], t) == StatusCode::Success, "the secondary moved");
    // This has to follow the repair, which records the new place itself; done earlier, the old
    // place would be overwritten again. Both belong to the same transaction.
    check(DiskPackManager::GetInstance()->setZMInfo(1, ld, region, t) == StatusCode::Success, "the old place recorded");
    table().eZoneTableLock.LockReleaseExtending();
    check(t.commit() == StatusCode::Success, "commit");
    // The generation is not noted here because the children that follow do not compare it: one is
    // a repair and the other reloads with untouched false.
    writeNote(note("locations"), locations());
    writeNote(note("entries"), entriesText(true));
    settle();
    std::_Exit(0);
}

TEST_F(ZoneTablePackTest, AStaleCopyAtTheRecordedPlaceIsRewrittenOnceThoughTheHeadersNameAGoodOne)
{
    EXPECT_EXIT(childRecordedPlaceLags(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(childReloadsAfterRepair(), ::testing::ExitedWithCode(0), "");
    if (!m_child) {
        const std::string said = readNote(note("said"));
        EXPECT_NE(said.find("Secondary generation number too old - not loading"), std::string::npos) << said;
        EXPECT_NE(said.find("Secondary ZIS bad, reallocating"), std::string::npos) << said;
        EXPECT_TRUE(postedStaleCopy(said, "secondary")) << said;
        EXPECT_EQ(readNote(note("reloaded")), readNote(note("entries")));
        // The table holds the load's two zones and the one the child stored.
        expectThreeCurrentCopies(std::stoul(readNote(note("newGeneration"))), kLoadedZones + 1);
    }
    // The next start finds the copies alike: nothing is stale any more.
    EXPECT_EXIT(childReloadsTheSame(false), ::testing::ExitedWithCode(0), "");
}

// A re-created copy whose table cannot be written gives its region back and
// keeps the place the headers and the pack name for it; once the writes go
// through it moves, taking one region.
void childRepairWhoseCopyWriteFails()
{
    bootLoaded(true, true);
    check(loadTable() == StatusCode::Success, "the table the load created reloads");
    // More entries than the first window of a copy holds: the injected
    // failure comes after that window.
    for (int i = 0; i < 70; ++i)
        store(entry(0, Entry::InUse | Entry::InitializationComplete));
    // The count goes over all loaded disks, so a region lost by any of the tries shows up wherever
    // it was taken.
    auto freeRegions = [] {
        uint64_t n = 0;
        for (uint16_t ld : loadedDisks())
            n += freeCount(ld);
        return n;
    };
    auto repairTertiary = [] {
        IOTracker t(IOTracker::RW);
        check(table().eZoneTableLock.LockExclusiveExtending(t) == StatusCode::Success, "table lock");
        // Only the tertiary is marked bad. The status goes back to the caller, since the first
        // call must fail and the second succeed, and the commit is made either way.
        bool good[3] = {true, true, false};
        const StatusCode rc = table().RepairZoneTable(good[0], good[1], good[2], t);
        table().eZoneTableLock.LockReleaseExtending();
        check(t.commit() == StatusCode::Success, "commit");
        return rc;
    };
    const uint64_t before = freeRegions();
    const std::string where = locations();
    // Armed without an end, the fault lasts through every try of the repair and has to be disabled
    // before the second call.
    check(testsupport::runConsoleLine("apiError zt enable ZoneTable2.WriteFail") == 0, "arm the tertiary");
    check(repairTertiary() == StatusCode::InitFailed, "three tries, none written");
    check(freeRegions() == before,
          "the regions of the tries given back: " + std::to_string(before) + " -> " + std::to_string(freeRegions()));
    check(locations() == where, "the tertiary where it was: " + where + "-> " + locations());
    check(testsupport::runConsoleLine("apiError zt disable ZoneTable2.WriteFail") == 0, "disarm");
    check(repairTertiary() == StatusCode::Success, "re-created");
    // The total falls by exactly one: the new copy takes a region, and the old copy's region does
    // not come back into the count.
    check(freeRegions() == before - 1, "one region for the new copy");
    check(moved(where, locations()) == 1, "the tertiary moved: " + where + "-> " + locations());
    noteTableAndExit();
}

TEST_F(ZoneTablePackTest, ARepairWhoseCopyWriteFailsGivesItsRegionBackAndKeepsTheCopysPlace)
{
    EXPECT_EXIT(childRepairWhoseCopyWriteFails(), ::testing::ExitedWithCode(0), "");
    if (!m_child)
        expectThreeCurrentCopies(std::stoul(readNote(note("generation"))), kLoadedZones + 70);
    // The notes were written after the successful repair, so the pack counts as untouched and even
    // generation and places must match.
    EXPECT_EXIT(childReloadsTheSame(true), ::testing::ExitedWithCode(0), "");
}

// Rewrites every version-9 copy on the images as version 6: 308-byte records
// of 48 slots, no tertiary location; the primary's CRC left unchecked (0).
void rewriteAsVersion6(ZoneTablePackTest& t, const std::vector<FoundZIS>& copies)
{
    for (const FoundZIS& z : copies) {
        const uint64_t lba = uint64_t(z.region) * kRegionStride;
        std::vector<uint8_t> h = t.read(z.slot, lba, 4096);
        std::vector<uint8_t> v6(4096, 0);
        // The signatures are the same in both versions. Without a tertiary region the version-6
        // header is 52 bytes instead of 56, and the fields after the regions sit four bytes lower:
        // the entry count moves from 48 to 44 and the field after it from 52 to 48.
        std::memcpy(v6.data(), h.data(), 8);
        put32(v6, 12, 52);
        put32(v6, 16, 6);
        put32(v6, 20, get32(h, 20));
        put16(v6, 24, get16(h, 24));
        put16(v6, 26, get16(h, 26));
        put16(v6, 28, get16(h, 28));
        put32(v6, 32, get32(h, 32));
        put32(v6, 36, get32(h, 36));
        put32(v6, 40, 4096);
        const uint32_t count = get32(h, 48);
        put32(v6, 44, count);
        put32(v6, 48, get32(h, 52));
        // The secondary and tertiary need a correct CRC, as the load would reject them otherwise
        // and the scan afterwards still checks every old header it finds.
        if (z.region != get32(h, 32))
            put32(v6, 8, GetCRC(v6.data(), 52));
        t.write(z.slot, lba, v6);

        // The records begin eight sectors, or 4096 bytes, after the header in both versions.
        std::vector<uint8_t> records = t.read(z.slot, lba + 8, count * 456 + 512);
        std::vector<uint8_t> old(count * 308 + 512, 0);
        for (uint32_t i = 0; i < count; ++i) {
            // Records are packed without gaps, so only the step differs: record 2 is read at 912
            // and written at 616.
            const size_t from = i * 456, to = i * 308;
            // In version 6 the zone number sits at byte 4 of the record. The 48 disks of two bytes
            // run from 12 to 108, the 48 regions of four bytes from 108 to 300, and the flags
            // follow at 300. Version 9 has 72 slots, with disks from 8, regions from 152 and flags
            // at 440.
            put32(old, to + 4, get32(records, from));
            put32(old, to + 8, get32(records, from + 4));
            for (int s = 0; s < 48; ++s) {
                put16(old, to + 12 + 2 * s, get16(records, from + 8 + 2 * s));
                put32(old, to + 108 + 4 * s, get32(records, from + 152 + 4 * s));
            }
            put32(old, to + 300, get32(records, from + 440) & 0x1F);
        }
        t.write(z.slot, lba + 8, old);
    }
}

// The entries a version-6 table gives back: 48 slots, the low flag bits.
std::string asVersion6(const std::string& entries)
{
    std::istringstream in(entries);
    std::ostringstream out;
    std::string line;
    while (std::getline(in, line)) {
        // This undoes the format of entriesText(): one line per entry and a comma after each byte.
        // The output below must use the same format, as the result is compared as text.
        std::vector<int> bytes;
        std::istringstream fields(line);
        std::string f;
        while (std::getline(fields, f, ','))
            bytes.push_back(std::stoi(f));
        // Slots 48 to 71 do not exist in version 6: their disks are bytes 104 to 151 and their
        // regions bytes 344 to 439. Both come back as 0.
        for (size_t i = 8 + 2 * 48; i < 152; ++i)
            bytes[i] = 0;
        for (size_t i = 152 + 4 * 48; i < 440; ++i)
            bytes[i] = 0;
        bytes[440] &= 0x1F;
        // The rest of the flags and the fields behind them were not carried over, so the 0x1200
        // flag bits and the 4096 in Reserved452 must read as 0 after the load.
        for (size_t i = 441; i < 456; ++i)
            bytes[i] = 0;
        for (int b : bytes)
            out << b << ",";
        out << "\n";
    }
    return out.str();
}

TEST_F(ZoneTablePackTest, AnOlderVersionLoadsAndIsRewrittenAsThreeCurrentCopies)
{
    EXPECT_EXIT(childCreateWithZones(), ::testing::ExitedWithCode(0), "");
    if (!m_child) {
        const std::vector<FoundZIS> copies = scan();
        // A new pack without repairs has exactly three headers on it. A further one would be
        // rewritten as an old copy too, so the test stops here if the number is different.
        ASSERT_EQ(copies.size(), 3u);
        rewriteAsVersion6(*this, copies);
    }
    EXPECT_EXIT(childReloadsAfterRepair(), ::testing::ExitedWithCode(0), "");
    if (m_child)
        return;
    const std::string said = readNote(note("said"));
    EXPECT_NE(said.find("Found ZIS layout version 6"), std::string::npos) << said;
    EXPECT_NE(said.find("ZoneTable format changed - writing out updated format"), std::string::npos) << said;
    // The new format goes to new regions for all three copies, so every place must differ from the
    // first child's note.
    EXPECT_EQ(moved(readNote(note("locations")), readNote(note("newLocations"))), 3);
    EXPECT_EQ(readNote(note("reloaded")), asVersion6(readNote(note("entries"))));
    expectThreeCurrentCopies(std::stoul(readNote(note("newGeneration"))), kEntries);
}

// A record spoilt in one copy while the system was down: a secondary or
// tertiary is found different and re-created from memory; a spoilt primary is
// what the load takes, and the other two are made like it. The record is the
// first of the test's zones, which uses two slots only.
class ZoneTableSpoiltRecordTest : public ZoneTablePackTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(ZoneTableSpoiltRecordTest, IsReportedAndRepaired)
{
    const int spoilt = GetParam();
    constexpr size_t kLogicalDisk5 = 8 + 2 * 5;  // an empty slot's disk, compared by the check
    constexpr uint32_t kZone = kLoadedZones;
    // For zone 2 this is 2 * 456 + 18 = 930, which is byte 418 of the second sector of records.
    constexpr size_t kAt = kZone * sizeof(Entry) + kLogicalDisk5;  // from the first record
    EXPECT_EXIT(childCreateWithZones(), ::testing::ExitedWithCode(0), "");
    if (!m_child) {
        std::istringstream in(readNote(note("slots")));
        unsigned slot = 0;
        uint32_t region = 0;
        // Each pass reads one pair of slot and region and overwrites the one before, so after
        // spoilt + 1 passes the wanted copy's pair is left.
        for (int c = 0; c <= spoilt; ++c)
            in >> slot >> region;
        const uint64_t lba = uint64_t(region) * kRegionStride + 8 + kAt / 512;
        std::vector<uint8_t> record = read(slot, lba, 512);
        // The slot must be empty beforehand, otherwise the 7 written next might not be a
        // difference at all.
        ASSERT_EQ(get16(record, kAt % 512), 0);
        put16(record, kAt % 512, 7);
        // The header is left alone, so its CRC and generation are still good and the vote keeps
        // all three copies. Only a comparison of the records can find the change.
        write(slot, lba, record);
    }
    EXPECT_EXIT(childReloadsAfterRepair(), ::testing::ExitedWithCode(0), "");
    if (m_child)
        return;
    const std::string said = readNote(note("said"));
    EXPECT_NE(said.find("different to memory copy for Zone " + std::to_string(kZone) + " (logicaldisk)"),
              std::string::npos)
        << said;
    // A spoilt primary is what gets loaded, so the two good copies are the ones that differ from
    // memory and move. Otherwise only the spoilt copy does.
    EXPECT_EQ(moved(readNote(note("locations")), readNote(note("newLocations"))), spoilt == 0 ? 2 : 1);

    std::string expected = readNote(note("entries"));
    if (spoilt == 0) {
        // The zone's line's bytes 18 and 19, counted in commas.
        size_t at = 0;
        // Two line ends are skipped to reach the line of zone 2, then 18 commas to reach byte 18.
        // The value 7 fits in the low byte, so one digit is replaced and byte 19 stays 0.
        for (uint32_t z = 0; z < kZone; ++z)
            at = expected.find('\n', at) + 1;
        for (size_t i = 0; i < kLogicalDisk5; ++i)
            at = expected.find(',', at) + 1;
        expected.replace(at, 1, "7");
    }
    EXPECT_EQ(readNote(note("reloaded")), expected);
    const uint32_t generation = std::stoul(readNote(note("newGeneration")));
    expectThreeCurrentCopies(generation, kEntries);
    // The copies are read from the images once more, so the outcome does not rest on the table's
    // own report. Older headers are left out, as an abandoned region may still hold the other
    // value.
    for (const FoundZIS& z : scan()) {
        if (z.version == 9 && z.generation == generation) {
            EXPECT_EQ(get16(read(z.slot, uint64_t(z.region) * kRegionStride + 8 + kAt / 512, 512), kAt % 512),
                      spoilt == 0 ? 7 : 0)
                << "every current copy holds what memory holds";
        }
    }
}

// The parameter is the copy to spoil: 0 the primary, 1 the secondary, 2 the tertiary.
INSTANTIATE_TEST_SUITE_P(EachCopy, ZoneTableSpoiltRecordTest, ::testing::Values(0, 1, 2));

}  // namespace
