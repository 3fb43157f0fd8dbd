// The alignment tables on a loaded pack with one LUN: how ranges are added,
// refused and removed, how host LBAs translate both ways, what the store in
// zone-0 entry 2 keeps across restarts and loads, its older layout's
// migration, and reads and writes through the LUN accessor over ranges of
// differing adjustments.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cat/MapWriteSupport.h"
#include "host/LuAccessor.h"
#include "hostfs/AlignmentManager.h"
#include "include/DrivePackInfo.h"
#include "pack/DiskPackManager.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"
#include "sim/SataDriver.h"
#include "zone/RegionManager.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"
#include "support/ConsoleText.h"
#include "support/OvuProcess.h"

namespace {

using mapwrite::bootWithLun;
using mapwrite::kLun;
using testsupport::childCheck;
using Rec = AlignmentManager::AdjustmentRecord;

constexpr uint64_t kAll = 0x800000000ull;  // the default record's length
// GetAdjustedLba gives this value for a host LBA past the end of the address space, so it can't be
// mistaken for a block.
constexpr uint64_t kAllOnes = ~0ull;

AlignmentManager& am() { return *AlignmentManager::GetInstance(); }

// Tables are compared through this string, so that a failed check can print what it found.
// "[0,63,0][63,937,1]" reads as 63 unshifted blocks from LBA 0, then 937 blocks from LBA 63 that
// lie one block further on internally.
std::string text(const std::vector<Rec>& records)
{
    std::ostringstream s;
    for (const Rec& r : records)
        s << "[" << r.lbaRange.start << "," << r.lbaRange.numBlocks << "," << r.adjustment << "]";
    return s.str();
}

// Brings the LUN back to the single default record, the state the cases start from. The removal
// runs under the tracker passed in, so the commit is made here, once the removal has reported
// success.
void resetTable(uint32_t lun = kLun)
{
    IOTracker iot(IOTracker::RW);
    childCheck(am().LockAndRemoveAllRanges(lun, iot) == StatusCode::Success, "table reset");
    iot.commit();
}

// The listing shows both the table in force and the store's metadata, so comparing two of them
// catches a change in either.
std::string alignmentCommand()
{
    std::string out;
    childCheck(testsupport::runConsoleLine("alignment", &out) == 0, "alignment runs");
    return out;
}

// The table keeps its invariants and every host LBA maps there and back.
void checkInvariants(uint32_t lun, std::mt19937_64& random, const std::string& where)
{
    const std::vector<Rec> rs = am().records(lun);
    childCheck(!rs.empty() && rs.front().lbaRange.start == 0, where + ": starts at 0");
    // Since a range begins exactly where the one before it ends, there is neither a hole nor an
    // overlap, and an LBA belongs to one range only.
    for (size_t i = 1; i < rs.size(); ++i) {
        childCheck(rs[i].lbaRange.start == rs[i - 1].lbaRange.GetEnd(), where + ": contiguous " + text(rs));
        // Equal neighbours are allowed, a drop is not. With 8 in front of LBA 1000 and 0 from
        // there on, host LBAs 999 and 1007 would both land on internal block 1007, and the way
        // back could not tell them apart.
        childCheck(rs[i].adjustment >= rs[i - 1].adjustment, where + ": adjustments rise " + text(rs));
    }
    childCheck(rs.back().lbaRange.GetEnd() == kAll, where + ": ends at the last LBA");
    for (int i = 0; i < 200; ++i) {
        // The bound reaches 4096 blocks into the last range, so the samples can fall in any range
        // of the table. Drawn over the whole address space they would nearly all hit the last one.
        const uint64_t lba = random() % (rs.back().lbaRange.start + 4096);
        const uint64_t in = am().GetAdjustedLba(lun, lba);
        childCheck(am().GetUnadjustedLba(lun, in) == lba, where + ": " + std::to_string(lba) + " there and back");
    }
}

class AlignmentManagerTest : public mapwrite::MapWriteTest
{
protected:
    AlignmentManagerTest() : MapWriteTest("align") {}
};

// ---------------------------------------------------------------------------

struct Translation
{
    // True translates with GetAdjustedLba, false with GetUnadjustedLba.
    bool hostToInternal;
    uint64_t lba;
    uint64_t expected;
};

// One table built from the default: the adds are made in the order given, then the removes, and
// the resulting records and translations are compared with the expected ones.
struct TableCase
{
    const char* name;
    std::vector<uint64_t> adds;     // in order
    std::vector<uint64_t> removes;  // after the adds
    std::vector<Rec> expected;
    std::vector<Translation> translations;
};

Rec rec(uint64_t start, uint64_t n, uint32_t adj) { return Rec{LbaRange(start, n), adj}; }

void tablesFollowTheRulesChild()
{
    bootWithLun(true);
    // The expected records are written against kAll, which is one more than this highest LBA, so
    // the check comes before the cases.
    childCheck(AlignmentManager::MaxAddressableLba == 0x7FFFFFFFFull, "the address space is set by the load");
    // A new range takes the smallest adjustment that is not below the one in front and brings its
    // start to a multiple of 8. LBA 63 takes 1 (64); 1000 behind it can't go back to 0 and takes 8
    // (1008). Where that value would exceed the adjustment of the range behind, the front one's is
    // used: 50 alone would need 6, but 100 already has 4, so 50 takes 0. The order of adds
    // therefore matters. Removing a range gives its blocks to the one in front and leaves later
    // adjustments alone.
    const TableCase cases[] = {
        {"default", {}, {}, {rec(0, kAll, 0)}, {{true, 63, 63}, {false, 63, 63}, {true, 0x7FFFFFFFF, 0x7FFFFFFFF}}},
        {"at 63",
         {63},
         {},
         {rec(0, 63, 0), rec(63, kAll - 63, 1)},
         {{true, 63, 64}, {true, 62, 62}, {false, 63, 63}, {false, 64, 63}, {false, 62, 62}}},
        {"at 2048", {2048}, {}, {rec(0, 2048, 0), rec(2048, kAll - 2048, 0)}, {{true, 2048, 2048}}},
        {"at 40", {40}, {}, {rec(0, 40, 0), rec(40, kAll - 40, 0)}, {{true, 41, 41}}},
        {"1000 after 63",
         {63, 1000},
         {},
         {rec(0, 63, 0), rec(63, 937, 1), rec(1000, kAll - 1000, 8)},
         {{true, 1000, 1008}, {true, 999, 1000}, {false, 1001, 1000}, {false, 1008, 1000}}},
        {"50 before 100",
         {100, 50},
         {},
         {rec(0, 50, 0), rec(50, 50, 0), rec(100, kAll - 100, 4)},
         {{true, 100, 104}, {true, 99, 99}}},
        {"removal restores the default", {63}, {63}, {rec(0, kAll, 0)}, {{true, 63, 63}}},
        {"removal of the middle one",
         {63, 1000},
         {63},
         {rec(0, 1000, 0), rec(1000, kAll - 1000, 8)},
         {{true, 63, 63}, {true, 1000, 1008}}},
        {"beyond the address space",
         {63},
         {},
         {rec(0, 63, 0), rec(63, kAll - 63, 1)},
         {{true, kAll, kAllOnes}, {false, kAll, kAll}}},
    };
    for (const TableCase& c : cases) {
        resetTable();
        for (uint64_t lba : c.adds)
            am().LockAndAddLbaRange(kLun, lba, 1);  // the length passed limits nothing
        for (uint64_t lba : c.removes)
            am().LockAndRemoveLbaRange(kLun, lba);
        childCheck(text(am().records(kLun)) == text(c.expected),
                   std::string(c.name) + ": " + text(am().records(kLun)));
        // Where the adjustment grows, some internal blocks belong to no host LBA, and these
        // translate to the start of the range behind the gap. With 63 and 1000 added, host 999 is
        // internal 1000 and host 1000 is internal 1008, so internal 1001 gives 1000. An internal
        // LBA past the end comes back unchanged.
        for (const Translation& t : c.translations) {
            const uint64_t got =
                t.hostToInternal ? am().GetAdjustedLba(kLun, t.lba) : am().GetUnadjustedLba(kLun, t.lba);
            childCheck(got == t.expected, std::string(c.name) + (t.hostToInternal ? ": host " : ": internal ") +
                                              std::to_string(t.lba) + " gives " + std::to_string(got));
        }
    }
    // Ends the child at once, without running static destructors or exit handlers; the parent's
    // EXPECT_EXIT takes code 0 as the pass.
    std::_Exit(0);
}

TEST_F(AlignmentManagerTest, TablesFollowTheRules)
{
    // The body runs in a child process, so the pack and the singletons it starts do not reach the
    // next test. The empty pattern accepts whatever the child prints.
    EXPECT_EXIT(tablesFollowTheRulesChild(), ::testing::ExitedWithCode(0), "");
}

// Ranges the table cannot take are refused with a trace: the table, its
// listing and its store stay as they were, and nothing is fatal.
void refusedRangesChangeNothingChild()
{
    bootWithLun(true);
    resetTable();
    am().LockAndAddLbaRange(kLun, 63, 100);
    // Both snapshots are taken with a range at 63 in place, so a refused call that rewrote or
    // dropped it would show up in the listing or in the stored bytes.
    const std::string before = alignmentCommand();
    const std::vector<uint8_t> storedBefore = cattest::readRecord(Zone0InfoTable::AlignmentStoreId);
    // A removal must name the exact start of a range: 64 lies inside the range at 63 and is
    // refused. The first range can't be removed, because the table has to begin at LBA 0.
    struct Refusal
    {
        const char* name;
        bool remove;
        uint64_t lba;
    } refusals[] = {
        {"add at LBA 0", false, 0},
        {"add at an existing start", false, 63},
        {"add beyond the address space", false, kAll},
        {"remove a block inside a range", true, 64},
        {"remove the first range", true, 0},
        {"remove beyond the address space", true, kAll + 8},
    };
    for (const Refusal& r : refusals) {
        if (r.remove)
            am().LockAndRemoveLbaRange(kLun, r.lba);
        else
            am().LockAndAddLbaRange(kLun, r.lba, 1);
        childCheck(alignmentCommand() == before, std::string(r.name) + ": the listing is unchanged");
    }
    childCheck(cattest::readRecord(Zone0InfoTable::AlignmentStoreId) == storedBefore, "the store is unchanged");

    // Up to the store's 128 records, and no more.
    resetTable();
    // The first record already counts, so 127 adds fill the table. The starts run 19, 35 and so on
    // up to 2035, all of them 3 above a multiple of 8, so an adjustment of 5 suits every one.
    for (uint64_t i = 1; i < AlignmentManager::MaxRecords; ++i)
        am().LockAndAddLbaRange(kLun, i * 16 + 3, 1);
    childCheck(am().records(kLun).size() == AlignmentManager::MaxRecords, "128 records");
    const std::string full = alignmentCommand();
    // LBA 100000 is neither an existing start nor out of bounds, so the only ground left for
    // refusing it is the full table.
    am().LockAndAddLbaRange(kLun, 100000, 1);
    childCheck(am().records(kLun).size() == AlignmentManager::MaxRecords && alignmentCommand() == full,
               "the 129th record is refused");
    std::mt19937_64 random(5);
    checkInvariants(kLun, random, "full table");
    std::_Exit(0);
}

TEST_F(AlignmentManagerTest, RefusedRangesChangeNothing)
{
    EXPECT_EXIT(refusedRangesChangeNothingChild(), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// The store

std::string keptFile() { return std::string(std::getenv(cattest::kRootVariable)) + "/alignment-listing.txt"; }

// First half of the restart test. It leaves a table on the pack and its listing in a file, since
// the second half runs in another process and shares no memory with it.
void storeWritesTablesChild()
{
    bootWithLun(true);
    resetTable();
    am().LockAndAddLbaRange(kLun, 63, 1);
    am().LockAndAddLbaRange(kLun, 1000, 1);
    const std::string out = alignmentCommand();
    for (const char* part : {"AlignmentManager diags:\n\n", "# LUNs supported in core ", "Max LBA supported 7ffffffff\n",
                             "contents of adjustment table for LUN 0\n", "OnDiskStore metadata:\n",
                             "min bytes required in Z0 82432   actual bytes in Z0 82432\n",
                             "signature is AM-ODS, expected signature is AM-ODS\n", "version is 2\n",
                             "Max Supported Luns 32\n"})
        childCheck(mapwrite::has(out, part), std::string("listed: ") + part + " in\n" + out);
    // Starts are listed in hexadecimal, lengths and adjustments in decimal: 3f is LBA 63, and 937
    // is the distance from there to the next range at 1000.
    std::ostringstream line;
    line << std::setw(15) << "3f" << std::setw(15) << 937 << std::setw(15) << 1 << "\n";
    childCheck(mapwrite::has(out, line.str()), "the record at 63 listed");
    // The temporary stream closes at the end of this statement, which puts the text in the file.
    // _Exit does not flush open C++ streams, so a stream still open there could lose it.
    std::ofstream(keptFile()) << out;
    std::_Exit(0);
}

// Second half of the restart test. It adds no range itself, so the listing and the translation can
// only come from what the first child stored.
void storeReadsTablesBackChild()
{
    bootWithLun(false);
    childCheck(alignmentCommand() == testsupport::readFile(keptFile()), "the same listing after the restart");
    const Zone0InfoTable::Zone0Entry* e = cattest::z0it().GetEntry(Zone0InfoTable::AlignmentStoreId);
    // 82432 is the 512-byte header plus 32 LUN tables of 2560 bytes, which is 128 records of 20
    // bytes. The entry's version stays 1; the layout's version is kept separately in the store's
    // own header.
    childCheck(e->length == 82432 && e->version == 1 && std::memcmp(e->userSignature, "TI0Z-MA", 8) == 0,
               "entry 2 holds 82432 bytes");
    const std::vector<uint8_t> header = cattest::readRecord(Zone0InfoTable::AlignmentStoreId, 512);
    // Seven bytes are compared so that the terminating zero counts too. The version follows at
    // offset 8, low byte first.
    childCheck(std::memcmp(header.data(), "AM-ODS", 7) == 0 && header[8] == 2 && header[9] == 0, "header AM-ODS 2");
    childCheck(am().GetAdjustedLba(kLun, 1000) == 1008, "the table in force");
    std::_Exit(0);
}

TEST_F(AlignmentManagerTest, TablesSurviveARestart)
{
    // The order is fixed: the second child boots with false, on the pack and the kept listing that
    // the first one leaves behind.
    EXPECT_EXIT(storeWritesTablesChild(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(storeReadsTablesBackChild(), ::testing::ExitedWithCode(0), "");
}

// A load rebuilds a table from the ranges found, taking each stored
// adjustment that still fits where the range now lies.
void loadReusesStoredAdjustmentsChild()
{
    bootWithLun(true);
    resetTable();
    am().LockAndAddLbaRange(kLun, 63, 1);
    am().LockAndAddLbaRange(kLun, 1000, 1);  // stored adjustment 8
    struct LoadCase
    {
        const char* name;
        std::vector<uint64_t> loads;
        std::vector<Rec> expected;
    } cases[] = {
        {"in order", {63, 1000}, {rec(0, 63, 0), rec(63, 937, 1), rec(1000, kAll - 1000, 8)}},
        {"out of order", {1000, 63}, {rec(0, 63, 0), rec(63, 937, 1), rec(1000, kAll - 1000, 8)}},
        // A fresh range would take 0 at 1000: the stored 8 stays in force.
        {"alone", {1000}, {rec(0, 1000, 0), rec(1000, kAll - 1000, 8)}},
        // Stored 1 lies below the 4 in front: a fresh one is computed.
        {"below the one in front", {60, 63}, {rec(0, 60, 0), rec(60, 3, 4), rec(63, kAll - 63, 9)}},
        {"no stored range", {2001}, {rec(0, 2001, 0), rec(2001, kAll - 2001, 7)}},
    };
    for (const LoadCase& c : cases) {
        // LoadDiskPack reads the store again, and the ranges then loaded build the table from the
        // default one. Without it a case would begin with the ranges of the case before.
        childCheck(am().LoadDiskPack() == StatusCode::Success, std::string(c.name) + ": loaded");
        for (uint64_t lba : c.loads)
            am().LoadLbaRange(kLun, lba, 1);
        childCheck(text(am().records(kLun)) == text(c.expected), std::string(c.name) + ": " + text(am().records(kLun)));
        // Put the stored table back for the next case.
        resetTable();
        am().LockAndAddLbaRange(kLun, 63, 1);
        am().LockAndAddLbaRange(kLun, 1000, 1);
    }

    // A stored range no range matched is gone from disk once the LUN is synchronised.
    childCheck(am().LoadDiskPack() == StatusCode::Success, "loaded");
    am().LoadLbaRange(kLun, 1000, 1);
    // Until this call the store still holds the range at 63, which was not loaded. The second
    // LoadDiskPack then refills the cached records from disk, so the check sees what was really
    // written.
    childCheck(am().SynchroniseStore(kLun) == StatusCode::Success, "synchronised");
    childCheck(am().LoadDiskPack() == StatusCode::Success, "loaded again");
    childCheck(text(am().cachedRecords(kLun)) == text({rec(0, 1000, 0), rec(1000, kAll - 1000, 8)}),
               "stored: " + text(am().cachedRecords(kLun)));
    std::_Exit(0);
}

TEST_F(AlignmentManagerTest, LoadReusesStoredAdjustmentsThatFit)
{
    EXPECT_EXIT(loadReusesStoredAdjustmentsChild(), ::testing::ExitedWithCode(0), "");
}

// The older layout: 16 LUN tables of 12-byte records after the header.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}

// Reads eight bytes with the lowest first, so the loop starts from the highest and shifts
// downwards.
uint64_t get64(const std::vector<uint8_t>& b, size_t at)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | b[at + i];
    return v;
}

// Goes through get64, so eight bytes must lie from the offset on, although only the first four
// make up the result.
uint32_t get32(const std::vector<uint8_t>& b, size_t at) { return uint32_t(get64(b, at) & 0xFFFFFFFFu); }

void olderLayoutMigratesChild()
{
    bootWithLun(true);
    // LUN n holds n + 1 ranges after the first.
    auto v1Records = [](uint32_t lun) {
        std::vector<Rec> rs{rec(0, 63, 0)};
        for (uint32_t i = 0; i <= lun; ++i)
            rs.push_back(rec(63 + 1000 * i, 1000, 1 + 8 * i));
        return rs;
    };
    // 25088 bytes in all; a table of 1536 bytes has room for 128 records of 12.
    std::vector<uint8_t> image(512 + 16 * 1536, 0);
    std::memcpy(image.data(), "AM-ODS", 7);
    put32(image, 8, 1);
    for (uint32_t lun = 0; lun < 16; ++lun) {
        const std::vector<Rec> rs = v1Records(lun);
        for (size_t i = 0; i < rs.size(); ++i) {
            // A record is three 32-bit fields: start, length, adjustment. The newer layout widens
            // the first two to 64 bits, which gives its 20 bytes.
            const size_t at = 512 + 1536 * lun + 12 * i;
            put32(image, at, uint32_t(rs[i].lbaRange.start));
            put32(image, at + 4, uint32_t(rs[i].lbaRange.numBlocks));
            put32(image, at + 8, rs[i].adjustment);
        }
    }
    {
        IOTracker iot(IOTracker::RW);
        // The entry has to shrink to the older size before the image goes in, so that the load
        // meets an entry of that layout and has to make it again at 82432 bytes.
        cattest::z0it().RecreateEntry(Zone0InfoTable::AlignmentStoreId, 1, image.size(),
                                      cattest::sig("TI0Z-MA"), iot);
        iot.commit();
        cattest::writeRecord(Zone0InfoTable::AlignmentStoreId, image);
    }
    childCheck(am().LoadDiskPack() == StatusCode::Success, "the older layout loads");
    const Zone0InfoTable::Zone0Entry* e = cattest::z0it().GetEntry(Zone0InfoTable::AlignmentStoreId);
    childCheck(e->length == 82432 && e->version == 1, "entry 2 made again with 82432 bytes");
    const std::vector<uint8_t> now = cattest::readRecord(Zone0InfoTable::AlignmentStoreId);
    childCheck(std::memcmp(now.data(), "AM-ODS", 7) == 0 && get32(now, 8) == 2, "header version 2");
    for (uint32_t lun = 0; lun < 32; ++lun) {
        std::vector<Rec> stored;
        for (uint32_t i = 0; i < 128; ++i) {
            const size_t at = 512 + 2560 * lun + 20 * i;
            // A length of zero ends a table, since unused records are blank.
            if (get64(now, at + 8) == 0)
                break;
            stored.push_back(rec(get64(now, at), get64(now, at + 8), get32(now, at + 16)));
        }
        const std::vector<Rec> expected = lun < 16 ? v1Records(lun) : std::vector<Rec>();
        childCheck(text(stored) == text(expected), "LUN " + std::to_string(lun) + ": " + text(stored));
        // The older layout had no tables for LUNs 16 to 31. The loop above stops at the first
        // blank record, so the whole 2560 bytes are checked for leftovers here.
        if (lun >= 16)
            childCheck(std::all_of(now.begin() + 512 + 2560 * lun, now.begin() + 512 + 2560 * (lun + 1),
                                   [](uint8_t b) { return b == 0; }),
                       "LUN " + std::to_string(lun) + " blank");
    }
    childCheck(text(am().cachedRecords(kLun)) == text(v1Records(kLun)), "LUN 0 cached");
    std::_Exit(0);
}

TEST_F(AlignmentManagerTest, OlderLayoutMigrates)
{
    EXPECT_EXIT(olderLayoutMigratesChild(), ::testing::ExitedWithCode(0), "");
}

// A header of a later layout is left alone; one whose signature is wrong is
// written afresh.
void unknownHeadersChild()
{
    bootWithLun(true);
    am().LockAndAddLbaRange(kLun, 63, 1);
    std::vector<uint8_t> header = cattest::readRecord(Zone0InfoTable::AlignmentStoreId, 512);
    put32(header, 8, 3);
    cattest::writeRecord(Zone0InfoTable::AlignmentStoreId, header);
    const std::vector<uint8_t> before = cattest::readRecord(Zone0InfoTable::AlignmentStoreId);
    // A copy by value, because the comparison after the load is with the live table that image()
    // refers to.
    const Zone0InfoTable::Table table = cattest::z0it().image();
    childCheck(am().LoadDiskPack() == StatusCode::BadMetadata, "version 3 is BadMetadata");
    childCheck(cattest::readRecord(Zone0InfoTable::AlignmentStoreId) == before, "the record is byte-identical");
    childCheck(std::memcmp(&table, &cattest::z0it().image(), sizeof table) == 0, "the zone-0 table is unchanged");

    header[0] = 'X';
    // The version goes back to a known one, so the signature alone is wrong and decides the
    // outcome.
    put32(header, 8, 2);
    cattest::writeRecord(Zone0InfoTable::AlignmentStoreId, header);
    childCheck(am().LoadDiskPack() == StatusCode::Success, "a wrong signature makes a new store");
    const std::vector<uint8_t> now = cattest::readRecord(Zone0InfoTable::AlignmentStoreId);
    childCheck(std::memcmp(now.data(), "AM-ODS", 7) == 0 && get32(now, 8) == 2, "new header");
    // The range at 63 is gone from the cache as well as from disk: offset 512 + 8 is the length of
    // LUN 0's first record.
    childCheck(am().cachedRecords(kLun).empty() && get64(now, 512 + 8) == 0, "blank tables");
    std::_Exit(0);
}

TEST_F(AlignmentManagerTest, UnknownHeadersAreLeftOrReplaced)
{
    EXPECT_EXIT(unknownHeadersChild(), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// Reads and writes over ranges of differing adjustments

// Random tables and random accesses through the LUN accessor; every block is
// checked against what was written. Each round adds its ranges above the last
// round's span, so the blocks written before keep their places.
void randomTablesAndRequestsChild()
{
    bootWithLun(true);
    resetTable();
    // A fixed seed gives the same tables and requests on every run, so a failure can be repeated.
    std::mt19937_64 random(0x5EED);
    constexpr uint64_t kSpan = 4096;
    constexpr int kRounds = 4;
    // What the LUN should hold, 512 bytes per block. It starts as zeros, so blocks that were never
    // written are expected to read as zeros.
    std::vector<uint8_t> model(kSpan * kRounds * 512, 0);
    LuAccessor lu(kLun);
    auto verify = [&](uint64_t from, uint64_t to, const std::string& where) {
        std::vector<uint8_t> got((to - from) * 512);
        childCheck(lu.Read(DataBuffer{uint32_t(got.size()), got.data()}, from) == StatusCode::Success,
                   where + ": read");
        for (uint64_t b = from; b < to; ++b)
            childCheck(std::memcmp(&got[(b - from) * 512], &model[b * 512], 512) == 0,
                       where + ": block " + std::to_string(b));
    };
    for (int round = 0; round < kRounds; ++round) {
        const uint64_t base = round * kSpan;
        const std::string where = "round " + std::to_string(round);
        for (int i = 0; i < 12; ++i)
            am().LockAndAddLbaRange(kLun, base + 1 + random() % (kSpan - 1), 1);
        checkInvariants(kLun, random, where);
        for (int n = 0; n < 150; ++n) {
            const uint64_t lba = base + random() % kSpan;
            // The length is 1 to 300 blocks, cut so that the request ends within the round's span;
            // at the span's last LBA the modulus is 1, which gives one block. Longer requests can
            // cross several ranges and the gaps between their internal blocks.
            const uint32_t blocks = uint32_t(1 + random() % std::min<uint64_t>(300, base + kSpan - lba));
            std::vector<uint8_t> data(blocks * 512);
            if (random() % 3 != 0) {
                for (auto& b : data)
                    b = uint8_t(random());
                childCheck(lu.Write(DataBuffer{uint32_t(data.size()), data.data()}, lba) == StatusCode::Success,
                           where + ": write");
                std::memcpy(&model[lba * 512], data.data(), data.size());
            } else {
                verify(lba, lba + blocks, where);
            }
        }
        verify(base, base + kSpan, where);
    }
    // Earlier spans are read once more under the final table, which shows that ranges added above
    // them did not shift their blocks.
    for (int round = 0; round < kRounds; ++round)
        verify(round * kSpan, (round + 1) * kSpan, "at the end, round " + std::to_string(round));
    std::_Exit(0);
}

TEST_F(AlignmentManagerTest, RandomTablesAndRequestsReadBack)
{
    EXPECT_EXIT(randomTablesAndRequestsChild(), ::testing::ExitedWithCode(0), "");
}

// Reads of `sectors` from the byte offset of the zone fail on every copy.
void failReads(uint32_t zone, uint32_t zoneOffset, uint32_t sectors)
{
    ZoneTable::ZoneTableEntry e;
    childCheck(ZoneManager::GetInstance()->GetZoneTable().RawLookupZone(zone, e) == StatusCode::Success, "the entry");
    uint32_t copies[2] = {0, 0};
    const StatusCode found[2] = {e.CalculateDataRegion(zoneOffset, copies[0]),
                                 e.CalculatePrimaryRedundancyRegion(zoneOffset, copies[1])};
    int failed = 0;
    for (int i = 0; i < 2; ++i) {
        // The index is meaningful only if its lookup succeeded, so that is tested first. A region
        // number of 0 is passed over as no copy.
        if (found[i] != StatusCode::Success || e.RegionNumber[copies[i]].get() == 0)
            continue;
        uint16_t slot = 0;
        SataFault f;
        f.op = SATA_OP_READ;
        f.hasRange = true;
        f.count = sectors;
        f.result = SATA_MEDIA_ERROR;
        IOTracker t(IOTracker::READ_ONLY);
        childCheck(DiskPackManager::GetInstance()->getSlotNum(e.LogicalDisk[copies[i]].get(), slot, t) ==
                       StatusCode::Success,
                   "the copy's slot");
        // The offset within the region is translated into the disk's own sector and stored
        // straight in the fault, whose range starts there.
        childCheck(RegionManager::GetInstance()->GetLBA(f.lba, e.LogicalDisk[copies[i]].get(),
                                                        e.RegionNumber[copies[i]].get(),
                                                        zoneOffset % SystemDrivePackInfo.GetRegionSize()) ==
                       StatusCode::Success,
                   "the copy's sector");
        std::string error;
        childCheck(SataDriver::instance().addFault(slot, f, error), error);
        ++failed;
    }
    // With no fault set, the caller's load would read normally and the test would prove nothing
    // about failures.
    childCheck(failed > 0, "a copy to fail");
}

// A LUN whose stored table cannot be read starts on the default table; the
// load reports the failure and the pack load goes on.
void unreadableTableChild()
{
    bootWithLun(true);
    resetTable();
    am().LockAndAddLbaRange(kLun, 63, 1);
    childCheck(am().GetAdjustedLba(kLun, 63) == 64, "the range in force");
    // Taken by value, so the zone and offset stay as they are now whatever later calls do to the
    // table.
    const Zone0InfoTable::Zone0Entry e = *cattest::z0it().GetEntry(Zone0InfoTable::AlignmentStoreId);
    // LUN 0's table follows the header sector; out of the cache, it is read from the disks.
    const uint32_t table = e.startOffset + 512;
    constexpr uint32_t kTableSectors = AlignmentManager::OnDiskStore::V2TableBytes / 512;
    {
        IOTracker iot(IOTracker::RW);
        // This must come before the load: a cached table would be handed out without a disk read,
        // and the fault would never be met. The offset is divided by 512 because the range is
        // given in sectors.
        childCheck(cattest::zmdt().InvalidateRange(e.zone, table / 512, kTableSectors, iot) == StatusCode::Success,
                   "the table out of the cache");
        iot.commit();
    }
    failReads(e.zone, table, kTableSectors);
    childCheck(am().LoadDiskPack() != StatusCode::Success, "the store's load reports the failure");
    // Only LUN 0's sectors fail, so exactly one table counts as unread.
    childCheck(am().unreadTables() == 1 && am().cachedRecords(kLun).empty(), "LUN 0's cache is empty");
    childCheck(BitmapBlockUpdatesMonitor::GetInstance()->LoadDiskPack() == StatusCode::Success,
               "the monitor's load goes on");
    // The store still has the range at 63, but with its table unread the LUN gets one unadjusted
    // record over the whole address space.
    childCheck(text(am().records(kLun)) == text({rec(0, kAll, 0)}), "the default table: " + text(am().records(kLun)));
    std::_Exit(0);
}

TEST_F(AlignmentManagerTest, AnUnreadableTableLeavesItsLunOnTheDefaultTable)
{
    EXPECT_EXIT(unreadableTableChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
