// The zone table's consistency check on a three-disk pack. The test writes
// the three copies itself, byte by byte as the format lays them out, loads
// the table from the primary and then spoils one copy (or memory) at a time.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "RegionTestSupport.h"
#include "platform/CRC.h"
#include "zone/RecoveryBlock.h"
#include "zone/RegionMetaDataTracker.h"
#include "zone/ZoneTable.h"

using namespace regiontest;

namespace {

using Entry = ZoneTable::ZoneTableEntry;

constexpr uint32_t kTableOffset = 4096;
constexpr uint32_t kZones = 10;  // records 0-9; record 8 straddles the table's second 4096-byte window
constexpr uint32_t kGeneration = 7;
constexpr uint16_t kOptions = 0x8000;

class ZoneTableCheckTest : public packtest::SharedRootTest
{
protected:
    ZoneTableCheckTest() : SharedRootTest(kRootVariable, "ztc") {}

    void SetUp() override
    {
        SharedRootTest::SetUp();
        createImages({0u, 1u, 2u}, kDiskBytes);
    }
};

struct Location
{
    uint16_t ld;
    uint32_t region;
};

struct Pack
{
    Location copies[3];
    // Per logical disk, the regions the zones use.
    uint32_t zoneRegions[3][2];
};

void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
void put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// Seals a header of `length` bytes at the block's start.
void seal(uint8_t* block, uint32_t length)
{
    put32(block + 8, 0);
    put32(block + 8, GetCRC(block, length));
}

std::vector<uint8_t> headerV9(const Pack& p, uint32_t generation, uint32_t entries)
{
    std::vector<uint8_t> b(4096, 0);
    put32(&b[0], 0x5461626C);
    put32(&b[4], 0x5A6F6E65);
    put32(&b[12], 56);
    put32(&b[16], 9);
    put32(&b[20], generation);
    put16(&b[24], kOptions);
    for (unsigned c = 0; c < 3; ++c) {
        put16(&b[26 + 2 * c], p.copies[c].ld);
        put32(&b[32 + 4 * c], p.copies[c].region);
    }
    put32(&b[44], kTableOffset);
    put32(&b[48], entries);
    put32(&b[52], 24 * kRegionBytes);
    seal(b.data(), 56);
    return b;
}

// The version-6 layout of the same table: no tertiary copy, other options.
std::vector<uint8_t> headerV6(const Pack& p, uint32_t generation, uint32_t entries)
{
    std::vector<uint8_t> b(4096, 0);
    put32(&b[0], 0x5461626C);
    put32(&b[4], 0x5A6F6E65);
    put32(&b[12], 52);
    put32(&b[16], 6);
    put32(&b[20], generation);
    put16(&b[24], 0);
    put16(&b[26], p.copies[0].ld);
    put16(&b[28], p.copies[1].ld);
    put32(&b[32], p.copies[0].region);
    put32(&b[36], p.copies[1].region);
    put32(&b[40], kTableOffset);
    put32(&b[44], entries);
    put32(&b[48], 24 * kRegionBytes);
    seal(b.data(), 52);
    return b;
}

// Zones 0-9: zone 5 is not in use, the others are mirrored over two
// regions (slot 0 on one disk, slot 24 on the next) or, for zone 9, hold no
// region at all.
std::vector<Entry> zones(const Pack& p)
{
    std::vector<Entry> out(kZones);
    for (uint32_t z = 0; z < kZones; ++z) {
        Entry& e = out[z];
        e.ZoneNumber = z;
        if (z == 5) {
            e.Redundancy = Entry::Mirrored;
            continue;
        }
        e.Redundancy = Entry::Mirrored;
        e.Flags = Entry::InUse | Entry::InitializationComplete | (z < 2 ? uint32_t(Entry::Metadata) : 0u);
        if (z == 9)
            continue;
        const uint16_t a = uint16_t(z % 3), b = uint16_t((z + 1) % 3);
        e.LogicalDisk[0] = a;
        e.RegionNumber[0] = p.zoneRegions[a][z % 2];
        e.LogicalDisk[24] = b;
        e.RegionNumber[24] = p.zoneRegions[b][z % 2];
    }
    return out;
}

std::vector<uint8_t> tableBytes(const std::vector<Entry>& entries)
{
    std::vector<uint8_t> t((entries.size() * Entry::RecordSize + 511) / 512 * 512, 0);
    for (size_t i = 0; i < entries.size(); ++i)
        std::memcpy(&t[i * Entry::RecordSize], &entries[i], Entry::RecordSize);
    return t;
}

RegionMetaDataTracker* cache() { return SystemManager::GetInstance()->pRegionMetaDataTracker; }

// Straight to the region on disk; the cache forgets the sectors, so the next
// read sees what the disk holds.
void writeRegion(const Location& at, uint32_t offset, const std::vector<uint8_t>& bytes)
{
    IOTracker t(IOTracker::RW);
    DataWindow w(1, uint32_t(bytes.size()), 0, uint32_t(bytes.size()));
    std::vector<uint8_t> copy(bytes);
    CacheRangeTracker::CopyThroughWindow(w, copy.data(), uint32_t(copy.size()), true, RMDTTraceVRBLWrite);
    check(manager()->WriteData(at.ld, at.region, offset, w, t) == StatusCode::Success, "written");
    check(manager()->Flush(at.ld, t) == StatusCode::Success, "flushed");
    check(cache()->InvalidateRange(at.ld, RegionMetaDataTracker::ElementOf(at.region, offset / 512),
                                   uint32_t(bytes.size() / 512), t) == StatusCode::Success,
          "cache forgets");
}

std::vector<uint8_t> readRegion(const Location& at, uint32_t offset, uint32_t bytes)
{
    IOTracker t(IOTracker::READ_ONLY);
    DataWindow w(1, bytes, 0, bytes);
    check(manager()->ReadData(at.ld, at.region, offset, w, t) == StatusCode::Success, "read");
    std::vector<uint8_t> out(bytes);
    CacheRangeTracker::CopyThroughWindow(w, out.data(), bytes, false, RMDTTraceVRBLRead);
    return out;
}

// Changes bytes of one copy's region at byte `at` through f, sector-wise.
template <class F>
void patch(const Location& copy, uint32_t at, uint32_t length, F f)
{
    const uint32_t first = at / 512 * 512;
    const uint32_t bytes = (at + length - first + 511) / 512 * 512;
    std::vector<uint8_t> s = readRegion(copy, first, bytes);
    f(s.data() + (at - first));
    writeRegion(copy, first, s);
}

// Three copies' regions and two zone regions on each disk, all allocated.
Pack allocatePack()
{
    const std::vector<uint16_t> lds = loadedDisks();
    check(lds == std::vector<uint16_t>({0, 1, 2}), "logical disks 0, 1, 2");
    Pack p{};
    for (uint16_t ld = 0; ld < 3; ++ld) {
        IOTracker t(IOTracker::RW);
        uint32_t regions[3] = {};
        check(manager()->AllocateRegions(ld, 3, regions, false, t) == StatusCode::Success, "regions");
        check(t.commit() == StatusCode::Success, "committed");
        p.copies[ld] = {ld, regions[0]};
        p.zoneRegions[ld][0] = regions[1];
        p.zoneRegions[ld][1] = regions[2];
    }
    return p;
}

void writeCopies(const Pack& p, const std::vector<Entry>& entries)
{
    for (const Location& c : p.copies) {
        writeRegion(c, 0, headerV9(p, kGeneration, uint32_t(entries.size())));
        if (!entries.empty())
            writeRegion(c, kTableOffset, tableBytes(entries));
    }
}

void load(ZoneTable& table, const Pack& p)
{
    IOTracker t(IOTracker::READ_ONLY);
    check(table.ReadZISAndTable(p.copies[0].ld, p.copies[0].region, 0, t) == StatusCode::Success,
          "the table loads from the primary");
}

struct Result
{
    StatusCode status;
    std::string text;
};

Result checkCopy(ZoneTable& table, unsigned copy, bool skipRecoveryBlocks = true)
{
    std::ostringstream out;
    const StatusCode sc = table.ConsistencyCheck(copy, out, skipRecoveryBlocks);
    return {sc, out.str()};
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void checkClean(ZoneTable& table, const std::string& when)
{
    for (unsigned c = 0; c < 3; ++c) {
        const Result r = checkCopy(table, c);
        check(r.status == StatusCode::Success &&
                  contains(r.text, "All checks passed OK for copy #" + std::to_string(c) + " ZIS/ZoneTable\n"),
              when + ": copy " + std::to_string(c) + " clean:\n" + r.text);
    }
}

uint32_t recordAt(uint32_t zone) { return kTableOffset + zone * uint32_t(Entry::RecordSize); }

// One copy spoilt at a time: what the check says, and that putting the
// bytes back makes it clean again.
struct Spoil
{
    const char* what;
    unsigned copy;
    uint32_t at;      // byte of the copy's region
    uint32_t length;  // bytes changed
    void (*change)(uint8_t*);
    const char* finding;  // empty: the copy still checks clean
};

void setRedundancy(uint8_t* r) { put32(r + 4, Entry::HStripe3); }
void nextDisk(uint8_t* r) { put16(r + 8, uint16_t((r[8] + 1) % 3)); }
void otherZoneNumber(uint8_t* r) { put32(r, 4); }

const Spoil kRecordSpoils[] = {
    {"redundancy", 1, recordAt(3), 8, setRedundancy,
     "ZoneTableEntry read from disk different to memory copy for Zone 3 (redundancy)\nMemory copy:\n"},
    {"logical disk of a slot", 2, recordAt(3), 10, nextDisk, "for Zone 3 (logicaldisk)"},
    {"region of a slot", 0, recordAt(3) + 152 + 4 * 24, 4, [](uint8_t* r) { put32(r, 1); }, "for Zone 3 (Region)"},
    {"zone number", 1, recordAt(3), 4, otherZoneNumber,
     "ZoneTableEntry read from disk not at correct offset for Zone 3 (Zone number)\n"
     "Offset in table indicates zone number: 3\n Disk copy:\n"},
    {"a record across two windows", 2, recordAt(8), 8, setRedundancy, "for Zone 8 (redundancy)"},
    {"in use on one side only", 1, recordAt(4) + 440, 1, [](uint8_t* r) { r[0] = uint8_t(r[0] & ~Entry::InUse); },
     "for Zone 4 (in use)"},
    {"a zone in use on neither side", 2, recordAt(5), 8, setRedundancy, ""},
};

void sealed(uint8_t* block, void (*change)(uint8_t*), uint32_t length)
{
    change(block);
    seal(block, length);
}

const Spoil kHeaderSpoils[] = {
    {"generation", 1, 0, 56, [](uint8_t* h) { sealed(h, [](uint8_t* b) { put32(b + 20, kGeneration + 1); }, 56); },
     "ZIS read from disk different to memory copy (generation number)\n"},
    {"entry count", 2, 0, 56, [](uint8_t* h) { sealed(h, [](uint8_t* b) { put32(b + 48, kZones + 1); }, 56); },
     "ZIS read from disk different to memory copy (number of Zones)\nMemory value = 10, disk value = 11\n"},
    {"tertiary region", 0, 0, 56, [](uint8_t* h) { sealed(h, [](uint8_t* b) { put32(b + 40, 0x777); }, 56); },
     "(tertiary Region)\n"},
    {"options", 1, 0, 56, [](uint8_t* h) { sealed(h, [](uint8_t* b) { put16(b + 24, 0); }, 56); },
     "(option flags)\n"},
    {"a CRC that does not match", 2, 0, 56, [](uint8_t* h) { h[30] ^= 1; }, "ZIS read from disk invalid\n"},
    {"an unknown version", 0, 0, 56, [](uint8_t* h) { sealed(h, [](uint8_t* b) { put32(b + 16, 10); }, 56); },
     "ZIS read from disk is a version unsupported by the ConsistencyCheck code\n"},
    // A stored CRC of 0 is not checked.
    {"no CRC", 1, 0, 56, [](uint8_t* h) { put32(h + 8, 0); }, ""},
};

void runSpoils(ZoneTable& table, const Pack& p, const Spoil* spoils, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const Spoil& s = spoils[i];
        const Location& at = p.copies[s.copy];
        const std::vector<uint8_t> before = readRegion(at, s.at / 512 * 512, 1024);
        patch(at, s.at, s.length, s.change);
        const Result r = checkCopy(table, s.copy);
        if (*s.finding == '\0')
            check(r.status == StatusCode::Success, std::string(s.what) + ": still clean:\n" + r.text);
        else
            check(r.status == StatusCode::BadMetadata && contains(r.text, s.finding) &&
                      !contains(r.text, "All checks passed"),
                  std::string(s.what) + ": reported:\n" + r.text);
        writeRegion(at, s.at / 512 * 512, before);
        checkClean(table, std::string("after ") + s.what);
    }
}

// The check reads, never writes: asking for the lines and repairing the
// copies found bad is the caller's part, as the load and the console do it.
void repairBad(ZoneTable& table)
{
    bool good[3];
    for (unsigned c = 0; c < 3; ++c)
        good[c] = checkCopy(table, c).status == StatusCode::Success;
    IOTracker t(IOTracker::RW);
    check(table.RepairZoneTable(good[0], good[1], good[2], t) == StatusCode::Success, "repaired");
    check(t.commit() == StatusCode::Success, "repair committed");
}

void childCleanAndSpoilt()
{
    bootLoaded(true);
    const Pack p = allocatePack();
    std::vector<Entry> entries = zones(p);
    writeCopies(p, entries);
    ZoneTable table;
    load(table, p);

    const Result first = checkCopy(table, 0);
    check(contains(first.text, "Checking copy #0 ZIS @ location: Disk=0, Region=" + std::to_string(p.copies[0].region) +
                                   ", Offset=0\nChecking ZoneTable copy #0\nAll checks passed OK for copy #0 "
                                   "ZIS/ZoneTable\n"),
          "the clean report:\n" + first.text);
    checkClean(table, "as written");
    runSpoils(table, p, kRecordSpoils, std::size(kRecordSpoils));
    runSpoils(table, p, kHeaderSpoils, std::size(kHeaderSpoils));

    // Memory that no longer matches: every copy says so; the repair writes
    // all three again from memory.
    uint32_t zone = 6;
    Entry e;
    check(table.RawLookupZone(zone, e) == StatusCode::Success, "zone 6");
    e.Redundancy = Entry::Mirrored3;
    check(table.UpdateZoneTableEntryInMemory(zone, e) == StatusCode::Success, "memory changed");
    for (unsigned c = 0; c < 3; ++c) {
        const Result r = checkCopy(table, c);
        check(r.status == StatusCode::BadMetadata && contains(r.text, "for Zone 6 (redundancy)"),
              "memory differs from copy " + std::to_string(c) + ":\n" + r.text);
    }
    repairBad(table);
    checkClean(table, "after the repair from memory");
    std::_Exit(0);
}

TEST_F(ZoneTableCheckTest, ACleanTableChecksCleanAndEachSpoiltCopyOrMemoryIsReported)
{
    EXPECT_EXIT(childCleanAndSpoilt(), ::testing::ExitedWithCode(0), "");
}

void childOlderAndEmpty()
{
    bootLoaded(true);
    const Pack p = allocatePack();
    writeCopies(p, {});
    ZoneTable table;
    load(table, p);
    const Result empty = checkCopy(table, 2);
    check(empty.status == StatusCode::Success &&
              contains(empty.text, "Checking ZoneTable copy #2\nAll checks passed OK for copy #2 ZIS/ZoneTable\n"),
          "an empty table:\n" + empty.text);

    // A version-6 header has no tertiary copy and its options are not compared.
    writeRegion(p.copies[1], 0, headerV6(p, kGeneration, 0));
    const Result v6 = checkCopy(table, 1);
    check(v6.status == StatusCode::Success, "version 6 agrees:\n" + v6.text);
    writeRegion(p.copies[1], 0, headerV6(p, kGeneration + 1, 0));
    const Result old = checkCopy(table, 1);
    check(old.status == StatusCode::BadMetadata && contains(old.text, "(generation number)"),
          "version 6 generation:\n" + old.text);

    // Any copy number but 0-2 looks at region 0 of disk 0, which holds no table.
    const Result none = checkCopy(table, 3);
    check(none.status != StatusCode::Success, "copy 3");
    std::_Exit(0);
}

TEST_F(ZoneTableCheckTest, AnEmptyTableAndAnOlderHeaderAreComparedOnTheirOwnFields)
{
    EXPECT_EXIT(childOlderAndEmpty(), ::testing::ExitedWithCode(0), "");
}

// A record spoilt in the secondary's image while the system is down is
// found by the next start's check and the copy rebuilt elsewhere.
void childWriteCopies()
{
    bootLoaded(true);
    const Pack p = allocatePack();
    writeCopies(p, zones(p));
    settle();
    uint64_t lba = 0;
    check(manager()->GetLBA(lba, p.copies[1].ld, p.copies[1].region, recordAt(3)) == StatusCode::Success, "lba");
    uint16_t slot = 0;
    IOTracker t(IOTracker::READ_ONLY);
    check(DiskPackManager::GetInstance()->getSlotNum(p.copies[1].ld, slot, t) == StatusCode::Success, "slot");
    std::ostringstream n;
    for (const Location& c : p.copies)
        n << c.ld << " " << c.region << " ";
    for (auto& d : p.zoneRegions)
        n << d[0] << " " << d[1] << " ";
    n << slot << " " << lba;
    writeNote(note("pack"), n.str());
    std::_Exit(0);
}

Pack readPack(unsigned& slot, uint64_t& lba)
{
    std::istringstream in(readNote(note("pack")));
    Pack p{};
    for (Location& c : p.copies)
        in >> c.ld >> c.region;
    for (auto& d : p.zoneRegions)
        in >> d[0] >> d[1];
    in >> slot >> lba;
    return p;
}

void childFindAndRepair()
{
    bootLoaded(false);
    unsigned slot = 0;
    uint64_t lba = 0;
    const Pack p = readPack(slot, lba);
    ZoneTable table;
    load(table, p);
    const Result r = checkCopy(table, 1);
    check(r.status == StatusCode::BadMetadata && contains(r.text, "for Zone 3 (redundancy)"),
          "the spoilt image:\n" + r.text);
    check(checkCopy(table, 0).status == StatusCode::Success && checkCopy(table, 2).status == StatusCode::Success,
          "the others clean");
    repairBad(table);
    uint16_t ld = 0;
    uint32_t region = 0;
    check(table.getCopyLocation(1, ld, region) && !(ld == p.copies[1].ld && region == p.copies[1].region),
          "the secondary moved");
    checkClean(table, "after the repair");
    std::_Exit(0);
}

TEST_F(ZoneTableCheckTest, ARecordSpoiltInACopysImageIsFoundAfterARestartAndTheCopyRebuilt)
{
    EXPECT_EXIT(childWriteCopies(), ::testing::ExitedWithCode(0), "");
    if (!m_child) {
        unsigned slot = 0;
        uint64_t lba = 0;
        readPack(slot, lba);
        std::fstream img(image(slot), std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(img.good());
        // Zone 3's redundancy word, 4 bytes into its record.
        img.seekp(std::streamoff(lba * kSector + recordAt(3) % 512 + 4));
        const char type[4] = {char(Entry::HStripe4), 0, 0, 0};
        img.write(type, 4);
    }
    EXPECT_EXIT(childFindAndRepair(), ::testing::ExitedWithCode(0), "");
}

// A region the allocation bitmap shows free, the primary's recovery blocks,
// and a copy whose disk has left the pack.
void childRegionsBlocksAndMissingDisk()
{
    // Recovery blocks are kept from the first start of a pack with padding on.
    bootLoaded(false);
    check(manager()->recoverySpace(), "recovery blocks kept");
    unsigned slot = 0;
    uint64_t lba = 0;
    const Pack p = readPack(slot, lba);
    const std::vector<Entry> entries = zones(p);
    ZoneTable table;
    load(table, p);

    // Zone 3's slot 0 names another zone in its recovery block: reported for
    // the primary only when blocks are asked for, and nothing fails.
    const uint16_t ld = entries[3].LogicalDisk[0].get();
    const uint32_t region = entries[3].RegionNumber[0].get();
    {
        RecoveryBlock::_ZISRecovery zis;
        zis.zoneNumber = 7;
        zis.arrayIndex = 0;
        zis.zoneFlags = entries[3].Flags.get();
        zis.redundancyType = entries[3].Redundancy.get();
        IOTracker t(IOTracker::RW);
        const StatusCode wrote = manager()->WriteRecoveryBlock(ld, region, RecoveryBlock::ZONE, &zis, nullptr, t);
        check(wrote == StatusCode::Success, "block written: " + wrote.Dump());
        check(t.commit() == StatusCode::Success, "committed");
    }
    const std::string line = "RecoveryBlock for LD:" + std::to_string(ld) + " RN:" + std::to_string(region) +
                             " reports Zone 7 rather than 3\n";
    const Result blocks = checkCopy(table, 0, false);
    check(blocks.status == StatusCode::Success && contains(blocks.text, line), "the block's zone:\n" + blocks.text);
    check(!contains(checkCopy(table, 0, true).text, "RecoveryBlock"), "blocks skipped");
    check(!contains(checkCopy(table, 1, false).text, "RecoveryBlock"), "only the primary's");

    // Record and memory agree, but the region is free.
    {
        IOTracker t(IOTracker::RW);
        uint32_t r = region;
        check(manager()->FreeRegions(ld, 1, &r, t) == StatusCode::Success, "freed");
        check(t.commit() == StatusCode::Success, "committed");
    }
    const Result freed = checkCopy(table, 1);
    check(freed.status == StatusCode::BadMetadata &&
              contains(freed.text, "ZoneTableEntry using Region LD:" + std::to_string(ld) + " RN:" +
                                       std::to_string(region) + " which RM reports as unallocated\n"),
          "a free region:\n" + freed.text);

    // The tertiary copy's disk goes: nothing is read from it.
    uint16_t tertiarySlot = 0;
    {
        IOTracker t(IOTracker::READ_ONLY);
        check(DiskPackManager::GetInstance()->getSlotNum(p.copies[2].ld, tertiarySlot, t) == StatusCode::Success,
              "the tertiary's slot");
    }
    std::string error;
    check(SataDriver::instance().pullDisk(tertiarySlot, error), error);
    const unsigned long end = tickGet() + 30ul * sysClkRateGet();
    while (!testsupport::postedToEventLog("SM: remove physical disk " + std::to_string(tertiarySlot)) && tickGet() < end)
        taskDelay(6);
    check(loadedDisks() == std::vector<uint16_t>({0, 1}), "disk 2 left the pack");
    const Result missing = checkCopy(table, 2);
    check(missing.status == StatusCode::BadMetadata && missing.text == "Copy of the ZIS is on missing disk 2\n",
          "a missing disk:\n" + missing.text);
    std::_Exit(0);
}

TEST_F(ZoneTableCheckTest, FreeRegionsRecoveryBlocksAndAMissingDisk)
{
    EXPECT_EXIT(childWriteCopies(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(childRegionsBlocksAndMissingDisk(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
