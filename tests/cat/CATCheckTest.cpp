// The lookup table's consistency checks and the console words that walk and
// patch it, on a loaded pack whose map was written the way the host path
// writes it: the checks' clean report, the findings after "writeclt" maps a
// free cluster or a bad code, the give-up after 100 errors, the refusals of
// "clearclt" and "writeclt", and the listings.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "MapWriteSupport.h"
#include "cat/CATManager.h"
#include "pack/DiskPackManager.h"
#include "sim/SataDriver.h"
#include "sim/SataFaults.h"
#include "zone/RegionManager.h"
#include "zone/ZoneTable.h"
#include "support/ConsoleText.h"

namespace {

using mapwrite::allocated;
using mapwrite::bootWithLun;
using mapwrite::catm;
using mapwrite::entries;
using mapwrite::kLun;
using testsupport::childCheck;

// Hands back the console's reply and, when the caller passes `result`, the return code too. With
// no pointer the code is dropped, so callers that need it must ask for it.
std::string console(const std::string& line, int* result = nullptr)
{
    std::string text;
    const int rc = testsupport::runConsoleLine(line, &text);
    if (result != nullptr)
        *result = rc;
    return text;
}

using mapwrite::has;
using mapwrite::metacheck;

// Host clusters [first, first + n) written through the map, in place.
void writeClusters(uint64_t first, uint32_t n, uint32_t round)
{
    // The plan is owned here: it is built for the one run, used by `writeThrough` and deleted
    // below. The data pattern is derived from the cluster, the round and the count, so another
    // round gives other bytes for the same clusters.
    ClusterPlan* plan = mapwrite::planOf(true, {{first, n}});
    std::vector<uint8_t> data = mapwrite::pattern(first, round, n);
    childCheck(mapwrite::writeThrough(*plan, data) == StatusCode::Success, "clusters written through the map");
    delete plan;
}

using mapwrite::hexAfter;
using mapwrite::summaryCounts;

// Renders a cluster number as the console's findings show it, padded to eight hex digits: 200
// becomes 0x000000c8. The longest result is ten characters and the terminator, so 16 bytes are
// enough.
std::string hex8(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

// A free cluster of the zone, from `from` on.
uint32_t freeCluster(uint32_t zone, uint32_t from)
{
    // The search is bounded to 4096 clusters, so a full zone fails the check below instead of
    // looping on. With `from` 200 the last cluster tried is 4295.
    for (uint32_t c = from; c < from + 4096; ++c)
        if (!allocated(zone, c))
            return c;
    childCheck(false, "a free cluster");
    return 0;
}

// Silent corruption of the mirror copy of the sector at a byte offset of a
// mirrored zone.
void corruptMirrorCopy(uint32_t zone, uint32_t offset)
{
    // The zone's entry is copied out under the shared lock and the lock is dropped at the end of
    // the inner block. The steps after it work on the copy `e`.
    ZoneTable& table = ZoneManager::GetInstance()->GetZoneTable();
    ZoneTable::ZoneTableEntry e;
    {
        ExtendingLockObject::SharedLockInstance hold(&table.eZoneTableLock);
        childCheck(table.RawLookupZone(zone, e) == StatusCode::Success, "the zone's entry");
    }
    childCheck(e.GetRedundancy() == ZoneTable::ZoneTableEntry::Mirrored, "a mirrored user zone");
    // The slot found here indexes both `LogicalDisk` and `RegionNumber`, so disk and region must
    // be taken with the same slot to address one copy.
    uint32_t slot = 0;
    childCheck(e.CalculatePrimaryRedundancyRegion(offset, slot) == StatusCode::Success, "the mirror slot");
    // A zone's bytes divided by 24 give the size of one region. The offset modulo that size is the
    // position inside the region, which is what `GetLBA` turns into a disk address.
    const uint32_t regionBytes = mapwrite::clt().sectorsPerZone * 512 / 24;
    const uint16_t ld = e.LogicalDisk[slot].get();
    uint64_t lba = 0;
    childCheck(RegionManager::GetInstance()->GetLBA(lba, ld, e.RegionNumber[slot].get(), offset % regionBytes) ==
                   StatusCode::Success,
               "the copy's LBA");
    IOTracker iot(IOTracker::READ_ONLY);
    uint16_t diskSlot = 0;
    // Faults are registered by disk slot, while the zone's entry names a logical disk, so the
    // number has to be translated before the fault can be planted.
    childCheck(DiskPackManager::GetInstance()->getSlotNum(ld, diskSlot, iot) == StatusCode::Success, "disk slot");
    SataFault f;
    f.kind = SataFault::Corrupt;
    f.lba = lba;
    f.count = 1;
    std::string error;
    childCheck(SataDriver::instance().addFault(diskSlot, f, error), "fault added: " + error);
}

class CATCheckTest : public mapwrite::MapWriteTest
{
protected:
    CATCheckTest() : MapWriteTest("catcheck") {}
};

// ---------------------------------------------------------------------------

void aWrittenMapChecksCleanAndEntriesPatchedPastTheClusterManagerAreReported()
{
    bootWithLun(true);
    // Host clusters 0 to 3 and then 512 to 514 (LBA 0x1000 is 512 * 8) are mapped. That makes
    // seven, the lower bound checked below, in two stretches that lie apart in the table.
    writeClusters(0, 4, 1);
    writeClusters(0x1000 / 8, 3, 1);

    int rc = 0;
    std::string text = metacheck("ext");
    std::string cltCount, cmCount;
    summaryCounts(text, cltCount, cmCount);
    // Both counts come out of the report as hex text, hence base 16. They are compared as numbers,
    // so different padding would not matter.
    childCheck(std::stoull(cltCount, nullptr, 16) == std::stoull(cmCount, nullptr, 16),
               "CLT count equals the CM's: " + cltCount + " " + cmCount);
    childCheck(std::stoull(cltCount, nullptr, 16) >= 7, "the seven written clusters counted");
    // The leading space in " CLT entry" makes the search match the findings of both kinds used in
    // this file, including " Unallocated CLT entry", so one test rules them out together.
    childCheck(!has(text, "WARNING") && !has(text, " CLT entry") && !has(text, "Error: "), "no finding: " + text);
    childCheck(has(text, "LUN#0 CLT#0 checking zone ") && has(text, " LBA = 0x0000000000000000 :."),
               "the checking-zone line with a used chunk");

    text = metacheck("int");
    // Counts the per-zone lines. Without the `checked >= 1` test after the loop, a report with no
    // such line would pass, because the loop body would not run.
    size_t checked = 0;
    for (const std::string& line : testsupport::lines(text)) {
        if (line.find("LUN#") == 0) {
            ++checked;
            // The length test comes first because `size() - 9` would wrap around on a shorter line
            // and `compare` would throw.
            childCheck(line.size() > 9 && line.compare(line.size() - 9, 9, " COMPLETE") == 0,
                       "every checked CAT zone completes: " + line);
        }
    }
    childCheck(checked >= 1, "the internal check looked at the cached CAT zone: " + text);
    std::ostringstream direct;
    {
        // The direct call of the internal check is made with the CAT manager's lock held
        // exclusively, here and in the later calls. The direct external checks are called without
        // taking it.
        LockObject::ExclusiveLockInstance hold(&catm().getLock());
        childCheck(mapwrite::clt().internalConsistencyCheck(direct) == StatusCode::Success, "int: Success");
    }

    // LBA 0x10 is host cluster 2; its zone's cluster 200 (or the next free one).
    const uint32_t zone = entries(2, 1)[0].GetZoneNumber();
    // The patch keeps the entry's zone and changes its cluster to a free one, so the finding can
    // come from the cluster's state and not from an odd zone.
    const uint32_t cluster = freeCluster(zone, 200);
    // The words are LUN, LBA, zone and cluster. The hash code and timestamp are appended by each
    // use, so the same target can be patched first with code 1 and later with code 3.
    const std::string patch = "writeclt 0 0x10 " + std::to_string(zone) + " " + std::to_string(cluster);
    childCheck(console(patch + " 1 3", &rc) == "writeclt complete\n" && rc == 0, "writeclt complete");
    // Read back through the table rather than trusted from the reply: "writeclt complete" alone
    // would not show which fields were stored.
    const CATEntry e = entries(2, 1)[0];
    childCheck(e.GetZoneNumber() == zone && e.GetClusterNumber() == cluster && e.GetHashKey() == 1 &&
                   e.GetTimestamp() == 3,
               "the entry rewritten as typed");
    childCheck(!allocated(zone, cluster), "writeclt allocates nothing");

    // The text is left without its closing bracket because the findings go on differently: the
    // free-cluster line closes at once, the bad-code line first adds " hash = ".
    const std::string where = "(CLT entry for LBA = 0x0000000000000010 zoneNumber = " + std::to_string(zone) +
                              " clusterNumber = " + hex8(cluster);
    text = metacheck("ext");
    childCheck(has(text, "\n CLT entry using cluster not allocated by CM " + where + ")\n"),
               "the free cluster reported: " + text);
    childCheck(has(text, "**** WARNING: Allocated cluster count mismatch between CATM and CM ****"),
               "the count warning");
    // The console word shows text but not the status, so the check is also called directly. Its
    // result has to be the status of the first failure it met.
    std::ostringstream ext;
    childCheck(mapwrite::clt().externalConsistencyCheck(ext) == StatusCode::CLT_InvalidRecord,
               "ext: the first failure");

    console(patch + " 3 3");
    // The report prints the code with the tick in the byte above it: tick 2 and code 3 would give
    // 3 + 512 = 515. The tick is stamped when the code is set, so it is read back from the entry
    // instead of assumed.
    const uint32_t hash = 3 + 256u * entries(2, 1)[0].GetHashTick();
    text = metacheck("ext");
    childCheck(has(text, " CLT entry bad hash value " + where + " hash = " + std::to_string(hash) + ")"),
               "the bad code reported: " + text);
    std::ostringstream in;
    {
        LockObject::ExclusiveLockInstance hold(&catm().getLock());
        // The entry now has two faults, a free cluster and a bad code. The test asks just for a
        // failure here and looks for both findings in the text, so it does not depend on which one
        // sets the status.
        childCheck(mapwrite::clt().internalConsistencyCheck(in) != StatusCode::Success, "int fails");
    }
    childCheck(has(in.str(), " hash = " + std::to_string(hash) + ")\n") &&
                   has(in.str(), " CLT entry with unallocated cluster (index = ") &&
                   has(in.str(), " zoneNumber = " + std::to_string(zone) + " clusterNumber = " + hex8(cluster)),
               "the internal check finds the entry: " + in.str());
}

TEST_F(CATCheckTest, AWrittenMapChecksCleanAndEntriesPatchedPastTheClusterManagerAreReported)
{
    // The body runs in a child process, so the singletons it boots and the state it damages end
    // with that process. `_Exit(0)` is reached after the body returns, and it skips static
    // destructors and exit handlers.
    EXPECT_EXIT(
        {
            aWrittenMapChecksCleanAndEntriesPatchedPastTheClusterManagerAreReported();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

void bothChecksGiveUpAfterAHundredErrorsKeepingTheFirstFailure()
{
    bootWithLun(true);
    // LUN 0 has no CAT zone after the boot. One ordinary write gives it one, so the bad entries
    // set next lie in a part of the table the checks read.
    writeClusters(0, 1, 1);
    // Zone 0 with a cluster: maps nothing yet names a cluster.
    std::vector<CATEntry> bad(120, mapwrite::entryOf(0, 5, 1, 0));
    // The entries go to host clusters 8 to 127. A table sector holds 73 entries, so 65 of them (8
    // to 72) fall in the first sector and 55 (73 to 127) in the second. The count passes 100
    // inside the second sector, yet the rest of that sector is still reported, which gives the 120
    // expected below.
    mapwrite::setEntries(8, bad);

    std::ostringstream ext;
    childCheck(mapwrite::clt().externalConsistencyCheck(ext) == StatusCode::CLT_InvalidRecord, "ext result");
    childCheck(has(ext.str(), "\n Aborted - error count exceeds 100\n"), "ext gives up: " + ext.str());
    // Counted sector by sector: the two sectors holding the 120 entries.
    childCheck(testsupport::occurrences(ext.str(), " Unallocated CLT entry with invalid cluster number") == 120,
               "ext reports every finding of the sectors it read");
    // A check that gives up has not seen the whole table, so it must not print a total that could
    // be taken for a complete count.
    childCheck(!has(ext.str(), "Allocated entries in CLT"), "no summary after giving up");

    std::ostringstream in;
    {
        LockObject::ExclusiveLockInstance hold(&catm().getLock());
        childCheck(mapwrite::clt().internalConsistencyCheck(in) == StatusCode::CLT_InvalidRecord, "int result");
    }
    // The internal check words its line without the space that the external one puts before
    // "Aborted", so the two strings cannot be shared.
    childCheck(has(in.str(), "\nAborted - error count exceeds 100\n"), "int gives up: " + in.str());
}

TEST_F(CATCheckTest, BothChecksGiveUpAfterAHundredErrorsKeepingTheFirstFailure)
{
    EXPECT_EXIT(
        {
            bothChecksGiveUpAfterAHundredErrorsKeepingTheFirstFailure();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

void clearcltAndWritecltRefuseWhatTheMapCannotTakeAndChangeNothing()
{
    bootWithLun(true);
    // Host cluster 2 is LBA 0x10, the address the "writeclt" lines below aim at. A real entry
    // there makes a refused command that still wrote something show up in the byte comparison.
    writeClusters(2, 1, 1);
    const CATEntry before = entries(2, 1)[0];
    // This is the highest LBA of the LUN, so `m + 1` in the cases below is the first address past
    // its end.
    const uint64_t m = mapwrite::clt().GetMaxLBA(kLun);
    const std::string clearUsage =
        "You must specify the LUN, LBA & number of sectors\nclearclt <LUN> <LBA> [<numSectors>=1]\n";
    const std::string writeUsage =
        "writeclt called with invalid parameters ...\nvalid syntax: ovu writeclt <LUN> <LBA> <ZoneNumber> "
        "<ZoneOffset> <Hash> <Timestamp>\n";
    struct Case {
        std::string line;
        std::string text;
    };
    // The values sit just outside their ranges: zone 262144 is 2^18, one past the highest an entry
    // can hold, code 8 is one past 7, and LUN 16 is one past 15. `CATEntry::SetZoneNumber` treats
    // such a zone as fatal, so the command has to refuse it before filling an entry. The other
    // lines leave out an argument, name an unused LUN or give a word for a number.
    const std::vector<Case> cases = {
        {"writeclt 0 0x10 262144 0 1 3", writeUsage},
        {"writeclt 0 0x10 5 0 8 3", writeUsage},
        {"writeclt 0 0x10 5 0 1", writeUsage},
        {"clearclt 16 0 8", clearUsage},
        {"clearclt 3 0 8", clearUsage},  // a LUN not in use
        {"clearclt 0 " + std::to_string(m + 1), clearUsage},
        {"clearclt 0 " + std::to_string(m + 1) + " 8", clearUsage},
        {"clearclt", clearUsage},
        {"clearclt 0 zero", clearUsage},
    };
    for (const Case& c : cases) {
        // Set to 0 afresh for each case, so the -1 checked below must come from this command and
        // not from the one before.
        int rc = 0;
        const std::string text = console(c.line, &rc);
        childCheck(rc == -1 && text == c.text, "'" + c.line + "' refused: " + text);
    }
    const CATEntry after = entries(2, 1)[0];
    // Comparing the raw bytes covers the tick and the timestamp as well, which a comparison of
    // zone, cluster and code would miss.
    childCheck(std::memcmp(before.b, after.b, CATEntry::kBytes) == 0, "the entry unchanged");
    childCheck(mapwrite::clt().zoneList[kLun][1] == 0, "no CAT zone created");
}

TEST_F(CATCheckTest, ClearcltAndWritecltRefuseWhatTheMapCannotTakeAndChangeNothing)
{
    EXPECT_EXIT(
        {
            clearcltAndWritecltRefuseWhatTheMapCannotTakeAndChangeNothing();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

void clearcltCreatesAndZeroesTheChunksOfTheRunItNames()
{
    bootWithLun(true);
    CATLookupTable& t = mapwrite::clt();
    // The starting state has to be empty, or the creation checked further down could not be
    // credited to the command.
    childCheck(t.zoneList[kLun][0] == 0 && !t.IsChunkUsed(kLun, 0), "LUN 0 has no CAT yet");
    int rc = 0;
    // The count defaults to one sector. An entry maps eight, so no whole cluster is covered: the
    // command succeeds and clears nothing, without creating a zone for it.
    std::string text = console("clearclt 0 0", &rc);
    childCheck(rc == 0 && text == "CLT cleared. Status code StatusCode::Success\n", "one sector: nothing: " + text);
    childCheck(t.zoneList[kLun][0] == 0, "still no CAT zone");

    // Eight sectors cover host cluster 0 completely, so now the missing CAT zone is created and
    // its first chunk zeroed. The sector numbers in the reply are the table's own, not the LUN's.
    text = console("clearclt 0 0 8", &rc);
    childCheck(rc == 0 && has(text, "Creating CLT zone 0\n") &&
                   has(text, "Clearing CLT zone 0 from sector 0x00000000 to sector 0x00000001\n") &&
                   has(text, "CLT cleared. Status code StatusCode::Success\n"),
               "8 sectors: " + text);
    childCheck(t.zoneList[kLun][0] != 0 && t.IsChunkUsed(kLun, 0), "the zone made, its first chunk zeroed");
    childCheck(t.chunkZeroingTimings.count >= 1, "the zeroing timed");
    childCheck(entries(0, 1)[0].MapsNothing(), "the cleared entry maps nothing");

    // Past the LUN's end the count is limited.
    const uint64_t m = t.GetMaxLBA(kLun);
    // The limit is the maximum LBA less the start: m - (m - 16) = 16 of the 64 sectors asked for.
    // The request is shortened and carried out, not refused, hence the code 0.
    text = console("clearclt 0 " + std::to_string(m - 16) + " 64", &rc);
    childCheck(rc == 0 && has(text, "Too many sectors requested; limiting request to 16 sectors\n"),
               "limited: " + text);
}

TEST_F(CATCheckTest, ClearcltCreatesAndZeroesTheChunksOfTheRunItNames)
{
    EXPECT_EXIT(
        {
            clearcltCreatesAndZeroesTheChunksOfTheRunItNames();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

void theListingsShowRunsMappingsAndContiguousStretches()
{
    bootWithLun(true);
    writeClusters(0x1000 / 8, 4, 1);
    int rc = 0;
    std::string text = console("listCLTRanges 0", &rc);
    // The run starts at LBA 0 although the write began at 0x1000, because it shows initialized
    // parts of the table, which are coarser than the clusters written. The length is left open,
    // since it depends on the geometry.
    childCheck(rc == 0 && has(text, "Initialized run: LUN: 0, startLba: 0x0, length: 0x"), "run line: " + text);
    childCheck(console("listCLTRanges") == text, "all LUNs: the same one run");

    // Two host addresses, clusters 8 and 1024, are pointed at the same zone and cluster.
    // "writeclt" does not object to the duplicate, and the reverse lookup below has to list both,
    // lower LBA first.
    console("writeclt 0 0x40 5 100 1 0");
    console("writeclt 0 0x2000 5 100 1 0");
    text = console("listCLTRanges 0 5 100", &rc);
    childCheck(rc == 0 &&
                   text == "LBA 0x0000000000000040 maps to Zone: 5 and Cluster: 100\n"
                           "LBA 0x0000000000002000 maps to Zone: 5 and Cluster: 100\n",
               "both LBAs of zone 5 cluster 100: " + text);
    // Zone and cluster belong together: the word takes no argument, a LUN alone, or all three. A
    // zone without its cluster is refused.
    text = console("listCLTRanges 0 5", &rc);
    childCheck(rc == -1 && text ==
                               "listCLTRanges called with invalid parameters ...\n"
                               "valid syntax: ovu listCLTRanges [<LUN> [<Zone> <Cluster>]]\n",
               "two arguments refused: " + text);

    // The stretch from 0x1000 as the entries lie.
    const std::vector<CATEntry> es = entries(0x1000 / 8, 4);
    // Clusters written together need not lie side by side in a zone, so the expected length is
    // taken from the entries. The count stops at the first entry that is not the next cluster of
    // the same zone.
    uint32_t n = 1;
    while (n < 4 && es[n - 1].IsContiguous(es[n]))
        ++n;
    // The end shown is exclusive, eight sectors per cluster past the start: four joined clusters
    // give 0x1000 - 0x1020.
    char first[96];
    std::snprintf(first, sizeof first, "Found LBA run : LBA 0x0000000000001000 - 0x%016llx (%u clusters)\n",
                  0x1000ull + 8ull * n, n);
    // Without a sector count the run's own length is reported. The size test in the check keeps
    // `size() - 24`, the length of the closing line, from wrapping around.
    text = console("listContigLBAs 0 0x1000", &rc);
    childCheck(rc == 0 && has(text, "findCatEntryRuns 0 0x0000000000001000 ") && has(text, first) &&
                   text.size() >= 25 &&
                   text.compare(text.size() - 24, 24, "listContigLBAs complete\n") == 0,
               "the stretch from 0x1000: " + text);
    // Never written: the runs line and nothing found.
    text = console("listContigLBAs 0 0x8 8", &rc);
    childCheck(rc == 0 && !has(text, "Found LBA run") && has(text, "listContigLBAs complete"), text);
    // `rc` may be tested in the same expression because `&&` finishes the left side, and with it
    // the command, before reading the right.
    childCheck(console("listContigLBAs 0", &rc) ==
                       "listContigLBAs called with invalid parameters ...\n"
                       "valid syntax: ovu listContigLBAs <LUN> <LBA> [<Num Sectors>]\n"
                       "If <Num Sectors> is not specified, the length of the run from <LBA> will be shown\n" &&
                   rc == -1,
               "one argument refused");
}

TEST_F(CATCheckTest, TheListingsShowRunsMappingsAndContiguousStretches)
{
    EXPECT_EXIT(
        {
            theListingsShowRunsMappingsAndContiguousStretches();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

void cltVerifyRedundancyReportsOnTheConsoleTrace()
{
    bootWithLun(true);
    std::string text;
    {
        // This word reports on the console trace, not in its reply, so the text is taken from a
        // capture. The block ends the capture before the next one starts, which keeps the three
        // reports apart.
        testsupport::ConsoleCapture capture;
        childCheck(testsupport::runConsoleLine("cltVerifyRedundancy") == 0, "empty map");
        text = capture.text();
    }
    childCheck(has(text, "CLT Verify Redundancy complete") && !has(text, "Initialized run"),
               "an empty map: the end line only: " + text);
    writeClusters(0, 4, 1);
    {
        testsupport::ConsoleCapture capture;
        childCheck(testsupport::runConsoleLine("cltVerifyRedundancy") == 0, "clean map");
        text = capture.text();
    }
    childCheck(has(text, "Initialized run: LUN: 0, startLba: 0x0, length: 0x") &&
                   has(text, "CLT Verify Redundancy complete") && !has(text, "failed"),
               "a clean map: " + text);
    // One mirror copy of host cluster 1 goes bad on the disk.
    const CATEntry bad = entries(1, 1)[0];
    // `LocateCluster` turns the cluster number into a byte offset within the zone, the form
    // `corruptMirrorCopy` takes. Host cluster 1 has written neighbours on both sides, so the
    // single failure expected below also shows that they still verify.
    corruptMirrorCopy(bad.GetZoneNumber(), uint32_t(mapwrite::cm().LocateCluster(bad.GetClusterNumber())));
    {
        testsupport::ConsoleCapture capture;
        // A bad copy does not change the command's return code, which stays 0. The failure shows
        // in the trace alone.
        childCheck(testsupport::runConsoleLine("cltVerifyRedundancy") == 0, "corrupt copy");
        text = capture.text();
    }
    childCheck(has(text, "Verify Redundancy failed for Zone " + std::to_string(bad.GetZoneNumber()) + " cluster " +
                             hex8(bad.GetClusterNumber())) &&
                   testsupport::occurrences(text, "Verify Redundancy failed") == 1 &&
                   has(text, "CLT Verify Redundancy complete"),
               "the bad copy found, the walk goes on: " + text);
    int rc = 0;
    childCheck(console("cltVerifyRedundancy now", &rc) ==
                       "cltVerifyRedundancyCommand called with invalid parameters ...\n"
                       "valid syntax: ovu cltVerifyRedundancy\n" &&
                   rc == -1,
               "arguments refused");
}

TEST_F(CATCheckTest, CltVerifyRedundancyReportsOnTheConsoleTrace)
{
    EXPECT_EXIT(
        {
            cltVerifyRedundancyReportsOnTheConsoleTrace();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
