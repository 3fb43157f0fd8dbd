// The defragmenter's scan: which run of a batch it moves or how far it skips,
// how "count" reads a batch, and relocations on a loaded pack (the data and
// the map after a move, a failed write-back, two writers fragmenting a LUN
// and the thread putting it back together).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "DefragScanTestAccess.h"
#include "MapWriteSupport.h"
#include "buffers/CacheRangeTracker.h"
#include "cat/CATManager.h"
#include "cat/Defragmenter.h"
#include "cat/DefragmenterBatch.h"
#include "cat/catlookuptable/CATEntry.h"
#include "disk/DiskManager.h"
#include "host/HostLbaTracker.h"
#include "host/J1Tag.h"
#include "host/TopEnd.h"
#include "sim/HostLink.h"
#include "support/ConsoleText.h"
#include "support/TestHost.h"

namespace {

// Entries described as stretches: `count` entries from (zone, cluster) on,
// consecutive clusters; zone 0 and cluster 0 is a stretch of holes.
struct Stretch
{
    uint32_t zone;
    uint32_t cluster;
    uint32_t count;
};

// Expands the stretches in order into one flat batch: {{0, 0, 2}, {5, 10, 3}} gives two holes,
// then clusters 10, 11 and 12 of zone 5.
std::vector<CATEntry> entriesOf(const std::vector<Stretch>& stretches)
{
    std::vector<CATEntry> out;
    for (const Stretch& s : stretches)
        for (uint32_t i = 0; i < s.count; ++i) {
            CATEntry e;
            // A hole is zone 0 and cluster 0 together, and its entries stay as constructed. A
            // mapped stretch in zone 0 therefore has to start above cluster 0.
            if (s.zone != 0 || s.cluster != 0) {
                e.SetZoneNumber(s.zone);
                e.SetClusterNumber(s.cluster + i);
                e.b[4] |= 1;  // written by the host
            }
            out.push_back(e);
        }
    return out;
}

// `runs` source runs of `each` clusters, every one in its own place.
std::vector<Stretch> scattered(uint32_t runs, uint32_t each, uint32_t zone = 5)
{
    std::vector<Stretch> out;
    // The starts lie 1000 clusters apart, so `each` must stay below 1000 or neighbouring runs join
    // into one. scattered(2, 150) gives clusters 1000 to 1149 and 2000 to 2149.
    for (uint32_t r = 0; r < runs; ++r)
        out.push_back({zone, 1000 * (r + 1), each});
    return out;
}

// Puts one description behind the other for the case tables; a is a copy, so neither operand
// changes.
std::vector<Stretch> operator+(std::vector<Stretch> a, const std::vector<Stretch>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Put behind the data where a run has to end at a hole and not at the end of the batch.
const Stretch kHoles300{0, 0, 300};

// A batch and the choice expected for it.
struct ChoiceCase
{
    const char* name;
    std::vector<Stretch> batch;
    uint32_t maxZone;  // compaction only
    // The entries the scan passes with this choice: those before the run and the run itself. Five
    // holes and a run of 12 give 17, and what follows is left for the next batch.
    uint32_t consumed;
    bool relocate;
    uint32_t start;
    uint32_t length;
    uint32_t sourceRuns;
    // True when the limit on source runs cut the run with more mapped entries right behind it.
    bool truncated;
};

void expectChoice(const ChoiceCase& c, const defrag::BatchChoice& got)
{
    SCOPED_TRACE(c.name);
    EXPECT_EQ(got.consumed, c.consumed);
    EXPECT_EQ(got.relocate, c.relocate);
    EXPECT_EQ(got.length, c.length);
    // With length 0 no run was chosen, and start and sourceRuns carry no meaning.
    if (c.length != 0) {
        EXPECT_EQ(got.start, c.start);
        EXPECT_EQ(got.sourceRuns, c.sourceRuns);
    }
    EXPECT_EQ(got.truncated, c.truncated);
}

// Works on entries in memory alone, with no pack booted. With two source runs the edge lies
// between 511 clusters, which are moved, and 512, which stay where they are but are still
// consumed. A start is looked for in entries 0 to 256: data at 256 is taken, data at 257 is left
// for the next batch, with 257 holes consumed.
TEST(DefragBatchTest, TheDefragmentPassMovesOnlyFragmentedRunsFromAStartAmongTheFirst257Entries)
{
    // The cut traced with scattered(25, 3): 20 source runs make 60 entries, the first entry of the
    // 21st makes 61, and there the run ends with truncated set. With nothing behind that entry, as
    // in the case of the 21st run of one entry, the length is 61 as well but truncated stays
    // false.
    const std::vector<ChoiceCase> cases = {
        {"a batch of holes is passed whole", {{0, 0, 4112}}, 0, 4112, false, 0, 0, 0, false},
        {"a short batch of holes too", {{0, 0, 100}}, 0, 100, false, 0, 0, 0, false},
        {"257 holes before data: exactly 257 skipped", {{0, 0, 257}, {5, 10, 8}}, 0, 257, false, 0, 0, 0, false},
        {"a start at 256 is found", {{0, 0, 256}, {5, 10, 8}, {6, 10, 8}}, 0, 256 + 16, true, 256, 16, 2, false},
        {"300 clusters in 2 source runs are moved", scattered(2, 150), 0, 300, true, 0, 300, 2, false},
        {"600 clusters in 2 source runs stay", scattered(2, 300), 0, 600, false, 0, 600, 2, false},
        {"511 clusters in 2 runs are below 512", {{5, 10, 300}, {5, 2000, 211}}, 0, 511, true, 0, 511, 2, false},
        {"512 clusters in 2 runs are not", {{5, 10, 300}, {5, 2000, 212}}, 0, 512, false, 0, 512, 2, false},
        {"one source run is never moved", {{5, 10, 3}}, 0, 3, false, 0, 3, 1, false},
        {"the same cluster numbers in another zone start a run", {{5, 10, 4}, {6, 14, 4}}, 0, 8, true, 0, 8, 2,
         false},
        {"a hole ends the run", std::vector<Stretch>{{0, 0, 5}} + scattered(3, 4) + std::vector<Stretch>{kHoles300},
         0, 5 + 12, true, 5, 12, 3, false},
        {"a 21st source run of one entry at the batch's end is not cut",
         scattered(20, 3) + std::vector<Stretch>{{7, 5, 1}}, 0, 61, true, 0, 61, 21, false},
        {"more than 20 source runs: cut after the first entry of the 21st", scattered(25, 3), 0, 61, true, 0, 61, 21,
         true},
        {"the cut comes even when the 21st run goes on", scattered(21, 3), 0, 61, true, 0, 61, 21, true},
        {"the 22nd run's first entry ends the run before a hole would", scattered(21, 1) + scattered(1, 5, 8) +
         std::vector<Stretch>{kHoles300}, 0, 21, true, 0, 21, 21, true},
    };
    for (const ChoiceCase& c : cases) {
        const std::vector<CATEntry> e = entriesOf(c.batch);
        // The last argument is the limit on source runs. A chosen run may hold 21 of them, since
        // the cut comes only after the first entry beyond the limit.
        expectChoice(c, defrag::ChooseDefragmentRun(e.data(), uint32_t(e.size()), 20));
    }
}

// Here a run needs no fragmentation to be moved, only zones above the limit. With limit 6 the
// batch {3, 0, 4}, {9, 7, 6}, {2, 0, 5} passes four entries, moves the six in zone 9 and stops
// before zone 2, so 10 entries are consumed and five are left.
TEST(DefragBatchTest, CompactionMovesEveryRunAboveTheZoneLimit)
{
    const std::vector<ChoiceCase> cases = {
        {"everything at or below the limit: the whole batch, nothing moved", {{3, 0, 10}, {6, 40, 10}}, 6, 20, false,
         0, 0, 0, false},
        {"holes are not above the limit", {{0, 0, 50}}, 6, 50, false, 0, 0, 0, false},
        {"a run above the limit, contiguous, is still moved", {{3, 0, 4}, {9, 7, 6}, {2, 0, 5}}, 6, 10, true, 4, 6, 1,
         false},
        {"zones above the limit in a row make one run", {{9, 7, 2}, {8, 100, 2}, {4, 0, 1}, {9, 50, 3}}, 6, 4, true, 0,
         4, 2, false},
        {"a hole ends it", {{9, 7, 2}, {0, 0, 1}, {9, 9, 3}}, 6, 2, true, 0, 2, 1, false},
        {"more than 20 source runs: cut after the first entry of the 21st", scattered(22, 2, 9), 6, 41, true, 0, 41,
         21, true},
    };
    for (const ChoiceCase& c : cases) {
        const std::vector<CATEntry> e = entriesOf(c.batch);
        expectChoice(c, defrag::ChooseCompactionRun(e.data(), uint32_t(e.size()), 20, c.maxZone));
    }
}

// Counting passes the holes before the first run, reads that run and stops. Neither the 257
// entries nor the limit of 20 source runs holds here: after 1000 holes a run of four is still
// found, and 40 source runs are read as one stretch. The hole that ends a run is not consumed.
TEST(DefragBatchTest, CountReadsOneRunPerBatchAndAHostRunOnlyWhereAHoleEndsIt)
{
    struct CountCase
    {
        const char* name;
        std::vector<Stretch> batch;
        uint32_t consumed;
        uint32_t length;
        uint32_t sourceRuns;
        // Set only when a hole follows the run inside the batch. At the batch's end it stays
        // false, because the host run may go on in the next one.
        bool hostRunEnded;
    };
    const std::vector<CountCase> cases = {
        {"holes only", {{0, 0, 40}}, 40, 0, 0, false},
        {"a run to the batch's end is not yet a host run", {{0, 0, 3}, {5, 0, 10}}, 13, 10, 1, false},
        {"a hole ends the host run", {{5, 0, 10}, {0, 0, 2}, {5, 50, 4}}, 10, 10, 1, true},
        {"no limit on source runs", scattered(40, 2), 80, 80, 40, false},
        {"far from the start as well", {{0, 0, 1000}, {5, 0, 2}, {6, 0, 2}, {0, 0, 1}}, 1004, 4, 2, true},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<CATEntry> e = entriesOf(c.batch);
        const defrag::BatchCount got = defrag::CountBatchRun(e.data(), uint32_t(e.size()));
        EXPECT_EQ(got.consumed, c.consumed);
        EXPECT_EQ(got.length, c.length);
        EXPECT_EQ(got.sourceRuns, c.sourceRuns);
        EXPECT_EQ(got.hostRunEnded, c.hostRunEnded);
    }
}

// ---------------------------------------------------------------------------
// Relocations on a loaded pack.

using mapwrite::cm;
using mapwrite::entries;
using mapwrite::pattern;
using testsupport::childCheck;
using A = DefragScanTestAccess;

// Host clusters [first, first + n) written as one redirected set of round 1.
void writeClusters(uint64_t first, uint32_t n)
{
    // The plan belongs to the caller, and the unique_ptr frees it after the write.
    std::unique_ptr<ClusterPlan> plan(mapwrite::planOf(false, {{first, n}}));
    std::vector<uint8_t> data = pattern(first, 1, n);
    childCheck(mapwrite::writeThrough(*plan, data) == StatusCode::Success, "clusters written through the map");
}

// `runs` pieces of `each` host clusters from `first` on, a spacer written
// after each so that no two pieces follow each other on disk.
std::vector<CATEntry> fragment(uint64_t first, uint32_t runs, uint32_t each)
{
    // fragment(0, 3, 4) writes host clusters 0 to 3, then 100000, 4 to 7, then 100001, 8 to 11,
    // then 100002. The spacer takes the place behind the piece, so the next piece cannot continue
    // it. The pieces must stay below host cluster 100000, or they overwrite spacers.
    for (uint32_t r = 0; r < runs; ++r) {
        writeClusters(first + r * each, each);
        writeClusters(100000 + first + r, 1);
    }
    return entries(first, runs * each);
}

// One run for the first entry and one more wherever an entry does not continue the one before it;
// no entries make 0 runs.
uint32_t sourceRunsOf(const std::vector<CATEntry>& es)
{
    uint32_t runs = es.empty() ? 0 : 1;
    for (size_t i = 1; i < es.size(); ++i)
        if (!es[i - 1].IsContiguous(es[i]))
            ++runs;
    return runs;
}

// Compares places only. The hash key is left out because a relocation changes it even when it
// keeps the host write's tick. b must have at least as many entries as a, since the sizes are
// compared after the loop.
bool sameMapping(const std::vector<CATEntry>& a, const std::vector<CATEntry>& b)
{
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].GetZoneNumber() != b[i].GetZoneNumber() || a[i].GetClusterNumber() != b[i].GetClusterNumber())
            return false;
    return a.size() == b.size();
}

// Expects round 1 of the pattern, so it fits clusters that writeClusters wrote and nothing has
// written since.
void dataUnchanged(uint64_t first, uint32_t n)
{
    for (uint64_t c = first; c < first + n; ++c)
        childCheck(mapwrite::readCluster(c) == pattern(c, 1), "host cluster " + std::to_string(c) + " reads back");
}

// No two entries of [first, first + n) and the spacers name one cluster.
void mappedOnce(uint64_t first, uint32_t n)
{
    std::set<std::pair<uint32_t, uint32_t>> seen;
    std::vector<CATEntry> all = entries(first, n);
    // Asks for n spacers although fragment writes only one per piece; the entries never written
    // map nothing and are passed over below.
    const std::vector<CATEntry> spacers = entries(100000 + first, n);
    all.insert(all.end(), spacers.begin(), spacers.end());
    // insert() reports false for a pair already in the set, which is how a second entry on the
    // same cluster shows.
    for (const CATEntry& e : all)
        if (!e.MapsNothing())
            childCheck(seen.insert({e.GetZoneNumber(), e.GetClusterNumber()}).second, "a cluster mapped twice");
}

// "metacheck ext": the map's entries and the cluster manager's counts agree, nothing found.
void externalCheckPasses()
{
    std::string cltCount, cmCount;
    const std::string text = mapwrite::metacheck("ext");
    mapwrite::summaryCounts(text, cltCount, cmCount);
    // The counts are taken as base 16 numbers and compared by value, so their width in the text
    // does not matter.
    childCheck(std::stoull(cltCount, nullptr, 16) == std::stoull(cmCount, nullptr, 16),
               "the map and the cluster manager agree: " + cltCount + " " + cmCount);
    childCheck(!mapwrite::has(text, "WARNING") && !mapwrite::has(text, "Error: "), "no finding: " + text);
}

class DefragScanTest : public mapwrite::MapWriteTest
{
protected:
    DefragScanTest() : MapWriteTest("defragscan") {}
};

void relocationChild()
{
    mapwrite::bootWithLun(true);
    // The policy has to be set before relocate: with PolicyNone it returns InternalError, as
    // skippedRunsChild shows.
    A::prepare(Defragmenter::PolicyDefragment, 0);
    const std::vector<CATEntry> before = fragment(0, 3, 4);
    childCheck(sourceRunsOf(before) == 3, "three source runs to start with");
    // Taken after the fragmenting writes, so the 12 clusters the move allocates and the 12 it
    // frees have to cancel out.
    const uint64_t total = cm().GetAllocatedClusters();

    // Host cluster 0, 12 clusters long, in 3 source runs, just as fragment left them.
    childCheck(A::relocate(0, 12, 3) == StatusCode::Success, "the run relocated");
    const std::vector<CATEntry> after = entries(0, 12);
    childCheck(sourceRunsOf(after) == 1, "one source run after the move");
    for (size_t i = 0; i < after.size(); ++i) {
        childCheck(after[i].GetHashKey() == CATEntry::Relocated, "code 4: relocated");
        childCheck(after[i].GetTimestamp() == before[i].GetTimestamp(), "the host write's tick kept");
    }
    // The old places are known only from the copy read before the move, as the map no longer names
    // them.
    childCheck(mapwrite::allInState(before, false), "the old clusters are free");
    childCheck(mapwrite::allInState(after, true), "the new ones allocated");
    childCheck(cm().GetAllocatedClusters() == total, "as many clusters allocated as before");
    dataUnchanged(0, 12);
    mappedOnce(0, 12);
    externalCheckPasses();
    std::_Exit(0);
}

TEST_F(DefragScanTest, ARelocationMovesAFragmentedRunIntoOneRunWithItsDataAndFreesTheOldClusters)
{
    EXPECT_EXIT(relocationChild(), ::testing::ExitedWithCode(0), "");
}

void failedWriteBackChild()
{
    mapwrite::bootWithLun(true);
    A::prepare(Defragmenter::PolicyDefragment, 0);
    const std::vector<CATEntry> before = fragment(0, 3, 4);
    const uint64_t total = cm().GetAllocatedClusters();
    // Switched on only after the fragmenting writes, which update the map too and would meet the
    // failure in place of the relocation.
    childCheck(testsupport::runConsoleLine("apiError clt enable Update.WriteFail until 1") == 0, "point on");
    const StatusCode rc = A::relocate(0, 12, 3);
    // Off again before the checks, whatever the relocation returned.
    testsupport::runConsoleLine("apiError clt disable Update.WriteFail");
    childCheck(rc == StatusCode::WriteError, "the write-back's failure is the relocation's: " + rc.Dump());
    // The cached sectors may keep the new mapping the disk lacks: either way
    // every cluster an entry may name stays allocated and holds its data.
    const std::vector<CATEntry> now = entries(0, 12);
    childCheck(sameMapping(now, before) || sourceRunsOf(now) == 1, "the old mapping, or the new one only in memory");
    childCheck(mapwrite::allInState(before, true), "no old cluster freed");
    childCheck(mapwrite::allInState(now, true), "what the entries name is allocated");
    // Both sets of 12 are held. Were either freed, its clusters could be handed out again while an
    // entry, in memory or on disk, still names them.
    childCheck(cm().GetAllocatedClusters() == total + 12, "the new clusters stay allocated");
    dataUnchanged(0, 12);
    mappedOnce(0, 12);
    cattest::settle();
    // Ends the child by SIGKILL, so the mapping kept only in memory is gone and the next child
    // sees what the disk holds.
    testsupport::powerCut();
}

// Boots the pack that failedWriteBackChild left behind, so it has to run after it.
void afterFailedWriteBackChild()
{
    mapwrite::bootWithLun(false);
    const std::vector<CATEntry> now = entries(0, 12);
    // Three runs again means that none of the new mapping reached the disk.
    childCheck(sourceRunsOf(now) == 3, "the disk holds the old, fragmented mapping");
    childCheck(mapwrite::allInState(now, true), "its clusters allocated");
    dataUnchanged(0, 12);
    mappedOnce(0, 12);
    std::_Exit(0);
}

TEST_F(DefragScanTest, AFailedCatWriteBackFreesNothingAndTheDiskKeepsTheOldMappingAndData)
{
    EXPECT_EXIT(failedWriteBackChild(), ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EXIT(afterFailedWriteBackChild(), ::testing::ExitedWithCode(0), "");
}

// Runs that are not moved: the batch is given back unchanged.
void skippedRunsChild()
{
    mapwrite::bootWithLun(true);
    struct Case
    {
        const char* name;
        Defragmenter::DefragmenterPolicy policy;
        uint32_t maxZone;
        const char* injection;  // on for the one relocation
        StatusCode status;
        bool moved;
    };
    // With "cmFragment 3" the six clusters can only be had in two runs of three. That is as many
    // as the two they already lie in, so the move gains nothing and is skipped, still with
    // Success. Only a missing policy is reported as an error.
    const Case cases[] = {
        {"defragment, no clusters to be had", Defragmenter::PolicyDefragment, 0,
         "apiError cm enable cm.AllocateClusters_ZF until 1", StatusCode::Success, false},
        {"defragment, as many new runs as old", Defragmenter::PolicyDefragment, 0, "cmFragment 3",
         StatusCode::Success, false},
        {"best effort, nothing free within the zone limit", Defragmenter::PolicyBestEffortCompaction, 1, nullptr,
         StatusCode::Success, false},
        {"forced compaction, a few runs within the limit", Defragmenter::PolicyForcedCompaction, 0x3FFFF, nullptr,
         StatusCode::Success, true},
        {"no policy to relocate for", Defragmenter::PolicyNone, 0, nullptr, StatusCode::InternalError, false},
    };
    // Each case gets its own stretch 1000 host clusters further on, and spacers to match, so it
    // starts from freshly fragmented data whatever the case before it did.
    uint64_t first = 0;
    for (const Case& c : cases) {
        A::prepare(c.policy, c.maxZone);
        const std::vector<CATEntry> before = fragment(first, 2, 3);
        const uint64_t total = cm().GetAllocatedClusters();
        if (c.injection != nullptr)
            childCheck(testsupport::runConsoleLine(c.injection) == 0, c.name);
        const StatusCode rc = A::relocate(first, 6, 2);
        // Back to runs of up to a whole zone, so that the limit of one case does not shape the
        // next.
        testsupport::runConsoleLine("cmFragment " + std::to_string(cm().GetClustersPerZone()));
        childCheck(rc == c.status, std::string(c.name) + ": " + rc.Dump());
        // The mapping has to be unchanged exactly when no move is expected.
        childCheck(sameMapping(entries(first, 6), before) != c.moved, c.name);
        // Holds for the moved case too, where six clusters are allocated and six freed.
        childCheck(cm().GetAllocatedClusters() == total, std::string(c.name) + ": nothing kept or lost");
        dataUnchanged(first, 6);
        first += 1000;
    }
    std::_Exit(0);
}

TEST_F(DefragScanTest, AFailedAllocationAnUnprofitableMoveOrAMissingPolicySkipsTheRunAndCompactionMovesIt)
{
    EXPECT_EXIT(skippedRunsChild(), ::testing::ExitedWithCode(0), "");
}

// The figures "defragmenter count" prints.
struct Count
{
    uint64_t hostRuns = 0;
    uint64_t clusterRuns = 0;
    std::string average;
};
// Runs the command and picks its three figures out of the printed text by their labels, so a
// change to the wording of that output has to be made here as well.
Count countRuns()
{
    std::string text;
    childCheck(testsupport::runConsoleLine("defragmenter count", &text) == 0, "count");
    const std::string head = "Current number of discrete contiguous runs of host HLBA data = ";
    const size_t at = text.find(head);
    const size_t runs = text.find("  ClusterRuns=");
    const size_t avg = text.find("  Average ClusterRunLength=");
    // Checked before the offsets are used: npos + 14 wraps round to 13, and a figure would be read
    // from the wrong place.
    childCheck(at != std::string::npos && runs != std::string::npos && avg != std::string::npos, "count: " + text);
    Count c;
    c.hostRuns = std::stoull(text.substr(at + head.size()));
    // 14 is the length of the label "  ClusterRuns=", and 27 below that of "  Average
    // ClusterRunLength=". stoull stops by itself at the first character that is no digit.
    c.clusterRuns = std::stoull(text.substr(runs + 14));
    c.average = text.substr(avg + 27, text.find('\n', avg) - avg - 27);
    return c;
}

// "16.00KiB" as bytes, to two decimals.
double bytesOf(const std::string& size)
{
    // stod reports how many characters the number took: "16.00KiB" uses 5, the unit is "KiB" at
    // index 1, and 16 times 1024 gives 16384.
    size_t used = 0;
    const double v = std::stod(size, &used);
    const std::string unit = size.substr(used);
    const std::vector<std::string> units = {"B", "KiB", "MiB", "GiB"};
    for (size_t i = 0; i < units.size(); ++i)
        if (unit == units[i])
            return v * double(1ull << (10 * i));
    childCheck(false, "a size: " + size);
    return 0;
}

// Two writers take turns, four clusters at a time, each in its own stretch of
// the LUN: each stretch ends up in as many source runs as pieces.
constexpr uint64_t kWriterA = 0;
// Writer A's 64 pieces of four end at host cluster 255, so the clusters from there to 6000 stay
// unmapped and end its host run. That gives two host runs, not one.
constexpr uint64_t kWriterB = 6000;
constexpr uint32_t kPieces = 64;
constexpr uint32_t kPiece = 4;

void fragmentingWritersChild()
{
    mapwrite::bootWithLun(true);
    // Each writer's piece lies on disk behind the other writer's, which splits both stretches
    // without any spacers.
    for (uint32_t p = 0; p < kPieces; ++p) {
        writeClusters(kWriterA + p * kPiece, kPiece);
        writeClusters(kWriterB + p * kPiece, kPiece);
    }
    const Count before = countRuns();
    // 2 * 64 pieces make 128 source runs of four clusters each. The average of 16.00KiB puts a
    // cluster at 4 KiB.
    childCheck(before.clusterRuns == 2 * kPieces, "a source run per piece: " + std::to_string(before.clusterRuns));
    childCheck(before.hostRuns == 2 && before.average == "16.00KiB", "two host runs of 4-cluster pieces");

    // tDefrag takes the pass at the end of its next 30-second wait.
    childCheck(testsupport::runConsoleLine("defragmenter defrag") == 0, "defrag asked for");
    std::string log;
    // The pass runs on another task, so its end is looked for in the disk log. The number of tries
    // is bounded: a pass that never reports fails the checks below and does not hang the child.
    for (int i = 0; i < 600 && !mapwrite::has(log, "Defrag: Scanned "); ++i) {
        taskDelay(60);
        log.clear();
        testsupport::runConsoleLine("disklog", &log);
    }
    childCheck(mapwrite::has(log, "Defrag: Starting scanning run - current defrag policy is PolicyDefragment"),
               "the run started as a defragment pass: " + log);
    childCheck(mapwrite::has(log, "Defrag: Scanned "), "the run reported to the disk log: " + log);
    // The report in the log may come before the task is idle again, and the runs must not be
    // counted while entries still move.
    for (int i = 0; i < 600 && A::d().getState() != DefragmenterIdle; ++i)
        taskDelay(6);

    const Count after = countRuns();
    childCheck(after.hostRuns == before.hostRuns, "the same host runs");
    // 128 / 4 is 32, so at most 31 source runs may be left.
    childCheck(after.clusterRuns < before.clusterRuns / 4,
               "far fewer cluster runs: " + std::to_string(after.clusterRuns));
    childCheck(bytesOf(after.average) > bytesOf(before.average), "a longer average: " + after.average);
    childCheck(!A::d().isPeriodic(), "a pass without 100 truncations clears the periodic flag");
    childCheck(A::d().scanLun() == 0 && A::d().currentHLBA() == 0, "the next run starts from the beginning");
    dataUnchanged(kWriterA, kPieces * kPiece);
    dataUnchanged(kWriterB, kPieces * kPiece);
    externalCheckPasses();
    std::_Exit(0);
}

TEST_F(DefragScanTest, AfterTwoInterleavedWritersTheDefragmentPassLeavesFewerClusterRunsAndTheSameData)
{
    EXPECT_EXIT(fragmentingWritersChild(), ::testing::ExitedWithCode(0), "");
}

// n host clusters from `first` on mapped to every `step`th cluster of one
// allocated run: with step 2 each entry is a source run of its own, with 1 all are one.
void mapEvery(uint32_t n, uint32_t step, uint64_t first = 0)
{
    // Only runs[0] is used for the entries, so all step * n clusters have to come as a single run.
    ClusterRun runs[8];
    unsigned long count = 0;
    IOTracker iot(IOTracker::RW);
    childCheck(cm().AllocateClusters(step * n, 0, 1, count, runs, iot) == StatusCode::Success, "one run allocated");
    // The allocation is committed before any entry names one of its clusters.
    iot.commit();
    std::vector<CATEntry> es;
    // With step 2 the entries name clusters s, s + 2, s + 4 and so on from the run's start s. The
    // clusters between stay allocated although no entry names them.
    for (uint32_t i = 0; i < n; ++i)
        es.push_back(mapwrite::entryOf(runs[0].ZoneNumber, runs[0].ClusterNumber + step * i, 1, 0));
    // setEntries gets at most kEntries at a time, and min() keeps the last slice from running past
    // the end of es.
    for (uint32_t at = 0; at < n; at += WriteCATEntries::kEntries)
        mapwrite::setEntries(first + at, std::vector<CATEntry>(es.begin() + at,
                                                       es.begin() + std::min<uint32_t>(n, at + WriteCATEntries::kEntries)));
}

// A full batch of one run: one cluster run of 4112 clusters, but no host run,
// as no hole inside a batch ends it. 4012 more clusters after it: a second
// cluster run in the second batch, where the hole ends the host run.
void countAcrossBatchesChild()
{
    mapwrite::bootWithLun(true);
    mapEvery(WriteCATEntries::kEntries, 1, 0);
    // 4112 clusters of 4 KiB are 16448 KiB, or 16.0625 MiB, printed as 16.06MiB.
    Count c = countRuns();
    childCheck(c.clusterRuns == 1 && c.hostRuns == 0 && c.average == "16.06MiB",
               "one full batch: " + std::to_string(c.clusterRuns) + " " + std::to_string(c.hostRuns) + " " + c.average);
    // Leaves the last 100 entries of the second batch unmapped, and the first of them is the hole
    // that ends the host run.
    mapEvery(WriteCATEntries::kEntries - 100, 1, WriteCATEntries::kEntries);
    // 4112 + 4012 clusters in two cluster runs average 4062, which is 16248 KiB or 15.867 MiB. The
    // expected 15.86MiB shows that the figure is cut off after two decimals, not rounded.
    c = countRuns();
    childCheck(c.clusterRuns == 2 && c.hostRuns == 1 && c.average == "15.86MiB",
               "two batches: " + std::to_string(c.clusterRuns) + " " + std::to_string(c.hostRuns) + " " + c.average);
    std::_Exit(0);
}

TEST_F(DefragScanTest, TheCountSeesOneClusterRunPerBatchAndAHostRunOnlyWhereAHoleInABatchEndsIt)
{
    EXPECT_EXIT(countAcrossBatchesChild(), ::testing::ExitedWithCode(0), "");
}

// Every run cut at 21 source runs is a truncation: floor((n - 1) / 21) of them.
void truncationsChild(uint32_t entries, bool periodicAfter)
{
    mapwrite::bootWithLun(true);
    A::prepare(Defragmenter::PolicyNone, 0);
    // Step 2 makes each entry a source run of its own, so a cut comes after 21 entries as long as
    // more are mapped behind them.
    mapEvery(entries, 2);
    childCheck(A::defragPass() == StatusCode::Success, "the pass ran");
    // 2100 entries give 2099 / 21 = 99: after 99 cuts the last 21 entries are left with nothing
    // mapped behind them and are not cut. One entry more gives 2100 / 21 = 100.
    childCheck(A::truncations() == (entries - 1) / 21, "truncations: " + std::to_string(A::truncations()));
    // The two calls of the test lie on either side of the edge: 99 truncations clear the flag, 100
    // keep it.
    childCheck(A::d().isPeriodic() == periodicAfter, "the periodic flag");
    std::_Exit(0);
}

TEST_F(DefragScanTest, OneHundredTruncatedRelocationsKeepThePeriodicFlagForAnotherPassAndNinetyNineClearIt)
{
    EXPECT_EXIT(truncationsChild(2100, false), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(truncationsChild(2101, true), ::testing::ExitedWithCode(0), "");
}

// With the pause asked for, the run ends before its first batch and the scan
// position is where the run found the first mapped stretch.
void pausedRunChild()
{
    mapwrite::bootWithLun(true);
    A::prepare(Defragmenter::PolicyNone, 0);
    // Host clusters 40 to 45 in two runs of three, with nothing mapped below them.
    const std::vector<CATEntry> before = fragment(40, 2, 3);
    // A position is given in host blocks, eight to a cluster, so cluster 40 is 320.
    childCheck(A::pausedRun(0, 40 * 8) == StatusCode::Success, "a paused run is no failure");
    childCheck(A::d().scanLun() == 0 && A::d().currentHLBA() == 40 * 8, "the scan position kept");
    // Shows that the pause is looked at before the first batch and not after it.
    childCheck(A::d().runStats().clustersScanned == 0, "nothing scanned");
    childCheck(sameMapping(entries(40, 6), before), "nothing moved");
    std::_Exit(0);
}

TEST_F(DefragScanTest, ARunWithThePauseAskedForEndsAtOnceKeepingTheScanPosition)
{
    EXPECT_EXIT(pausedRunChild(), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// A forced compaction while the in-process host writes 1 to 4 clusters at a
// time at random places of the data it moves: the data lies in a zone above
// the limit, the room for it in the zone below. Every answered write reads
// back and the map and the cluster manager agree, after the pass and after a
// power cut in its middle.

constexpr uint64_t kSpan = 1024;  // host clusters
// An upper bound only: the host stops sending as soon as the pass is done.
constexpr uint32_t kHostWrites = 4000;
// Several writes are open at once, so they can overlap each other as well as the clusters the pass
// is moving.
constexpr uint32_t kHostInFlight = 8;
constexpr int kHostWait = 200000;
// The file in the shared root where the writing child leaves the numbers of its answered writes
// for the child that boots after the cut.
constexpr const char* kCompactionAnswers = "compaction-answers";

// Host cluster c as write n leaves it (n 0: the data written before the pass).
std::vector<uint8_t> clusterOf(uint32_t n, uint64_t c) { return mapwrite::numbered(n, c, mapwrite::kCluster); }

// The place of one host write: its first host cluster and its length of 1 to 4 clusters.
struct ClusterWrite
{
    uint64_t cluster;
    uint32_t clusters;
};

// Host write n (from 1) of a seed.
std::vector<ClusterWrite> clusterWritesOf(uint32_t seed)
{
    // Depends on the seed alone, so the child after the power cut can rebuild what each answered
    // number wrote.
    std::mt19937 random(seed);
    // Index 0 stays unused, because number 0 stands for the data written before the pass.
    std::vector<ClusterWrite> out(kHostWrites + 1);
    for (uint32_t n = 1; n <= kHostWrites; ++n) {
        const uint32_t k = 1 + random() % 4;
        // Keeps the whole write inside the span: with k = 4 the start is 0 to 1020, and the last
        // cluster written is at most 1023.
        out[n] = {random() % (kSpan - k + 1), k};
    }
    return out;
}

// The test's directory, which its child processes share; the variable must be set.
std::string sharedRoot() { return std::getenv(cattest::kRootVariable); }

// Every host cluster of the span holds the newest answered write of it, or a
// write sent after that one (the data before the pass counts as answered).
void answeredWritesReadBack(uint32_t seed, const std::vector<uint32_t>& answered)
{
    const std::vector<ClusterWrite> writes = clusterWritesOf(seed);
    // Keeps the highest answered number for each cluster and not the last one taken, since answers
    // need not come in the order the writes were sent.
    std::vector<uint32_t> newest(kSpan, 0);
    for (uint32_t n : answered)
        for (uint64_t c = writes[n].cluster; c < writes[n].cluster + writes[n].clusters; ++c)
            newest[c] = std::max(newest[c], n);
    for (uint64_t c = 0; c < kSpan; ++c) {
        const std::vector<uint8_t> got = mapwrite::readCluster(c);
        uint32_t from = 0;
        // The first four bytes of a cluster hold the number of the write that left it.
        std::memcpy(&from, got.data(), 4);
        const std::string where = "cluster " + std::to_string(c) + ": newest answered write " +
                                  std::to_string(newest[c]) + ", found " + std::to_string(from);
        // The number read may be anything after a loss, so its range is tested before it is used
        // as an index into writes. It must also belong to a write that covered this cluster.
        const bool covers = from == 0 || (from <= kHostWrites && c >= writes[from].cluster &&
                                          c < writes[from].cluster + writes[from].clusters);
        // The whole cluster is compared, so one put together from two writes fails even when its
        // number is plausible.
        childCheck(covers && got == clusterOf(from, c), where + ": bytes of no write of the cluster");
        childCheck(from >= newest[c], where);
    }
}

// One body serves both runs. With cut set, the process is killed once a chosen number of answers
// is in; without it the pass runs to its end and the data and the map are checked here.
void compactionWhileTheHostWritesChild(uint32_t seed, bool cut)
{
    mapwrite::bootWithLun(true);
    A::prepare(Defragmenter::PolicyNone, 0);
    childCheck(TopEnd::GetInstance()->isAsynchronous(), "a fresh pack runs asynchronous");
    childCheck(cm().GetAllocatedClusters() == 0, "nothing allocated yet");
    const uint32_t low = uint32_t(cm().GetNthZoneInUse(1));
    {
        IOTracker iot(IOTracker::RW);
        cm().AddNewZone(iot);
        iot.commit();
    }
    const uint32_t high = uint32_t(cm().GetNthZoneInUse(2));
    // The compaction moves data out of zones above its limit, so the zone to be emptied must have
    // the higher number.
    childCheck(high > low, "a second zone above the first");
    // The data before the pass in the upper zone only, in pieces of four
    // clusters written out of order: many source runs.
    cm().EvictClustersInZone(low);
    for (uint64_t p = 0; p < kSpan / 4; ++p) {
        // 97 and 256 have no common factor, so p * 97 modulo 256 meets each of the 256 pieces
        // exactly once. p = 0, 1, 2, 3 start at host clusters 0, 388, 776 and 140.
        const uint64_t first = (p * 97) % (kSpan / 4) * 4;
        std::vector<uint8_t> data;
        for (uint64_t c = first; c < first + 4; ++c) {
            const std::vector<uint8_t> b = clusterOf(0, c);
            data.insert(data.end(), b.begin(), b.end());
        }
        std::unique_ptr<ClusterPlan> plan(mapwrite::planOf(false, {{first, 4}}));
        childCheck(mapwrite::writeThrough(*plan, data) == StatusCode::Success, "data before the pass");
    }
    // Any piece in the lower zone would already lie within the limit and give the pass less to
    // move.
    for (const CATEntry& e : entries(0, kSpan))
        childCheck(e.GetZoneNumber() == high, "the data before the pass lies in the upper zone");
    // The lower zone's room back in the pool, for the pass to move into.
    {
        IOTracker iot(IOTracker::RW);
        {
            // The bucket lock is held for the change of the free runs and let go at the end of
            // this scope, before the commit.
            ExtendingLockObject::ExtendingExclusiveLockInstance hold(&cm().GetBucketLock(), iot);
            cm().AddFreeRun(low, 0, cm().GetClustersPerZone() - 1, false);
        }
        iot.commit();
    }

    // Stored after passStatus is written, so whoever sees true here may also read the status,
    // which is not atomic itself.
    std::atomic<bool> passDone{false};
    StatusCode passStatus = StatusCode::LastStatusCode;
    // The task uses this function's locals by reference, so the function must not return while the
    // pass runs; it leaves only by ending the process.
    const TASK_ID pass = taskSpawnFunction("tCompaction", 150, 0, 0x40000, [&] {
        passStatus = A::compactionPass(low);
        passDone.store(true);
    });
    childCheck(pass != ERROR, "the pass's task");

    std::FILE* kept = std::fopen((sharedRoot() + "/" + kCompactionAnswers).c_str(), "w");
    childCheck(kept != nullptr, "answers file");
    // A generator apart from that of the write list, so the place of the cut can change without
    // changing the writes.
    std::mt19937 random(seed * 40503u);
    // Some 700 writes are answered during a pass on an idle machine.
    const uint32_t cutAfter = 10 + random() % 100;
    const std::vector<ClusterWrite> writes = clusterWritesOf(seed);
    testsupport::TestHost host;
    std::vector<uint32_t> answered;
    uint32_t inFlight = 0;
    // Takes whichever answer comes next. Its transId is the number of the write, so it can be
    // noted at once as answered.
    auto settleOne = [&] {
        testsupport::HostAnswer a;
        childCheck(host.takeAnswer(a, kHostWait), "an answer");
        childCheck(a.response.status == 0, "write " + std::to_string(a.response.transId) + " status " +
                                               std::to_string(a.response.status));
        answered.push_back(a.response.transId);
        std::fprintf(kept, "%u\n", a.response.transId);
        // Flushed for each answer, because the kill would lose whatever is still in the stream's
        // buffer.
        std::fflush(kept);
        --inFlight;
        // Comes after the number is in the file, so the child after the cut holds the array to
        // this answer as well.
        if (cut && answered.size() == cutAfter)
            testsupport::powerCut();
    };
    uint32_t sent = 0;
    for (uint32_t n = 1; n <= kHostWrites && !passDone.load(); ++n) {
        // With eight writes open one answer has to come in before the next write goes out.
        if (inFlight == kHostInFlight)
            settleOne();
        std::vector<uint8_t> data;
        for (uint64_t c = writes[n].cluster; c < writes[n].cluster + writes[n].clusters; ++c) {
            const std::vector<uint8_t> b = clusterOf(n, c);
            data.insert(data.end(), b.begin(), b.end());
        }
        // The start is in host blocks, eight to a cluster, and n travels as the id that the answer
        // brings back.
        const SimTdCommand command = testsupport::stagedWrite(writes[n].cluster * 8, data, n, kHostWait);
        childCheck(command.buffer != 0 && host.putFastPath(command, kHostWait), "write sent");
        ++inFlight;
        sent = n;
    }
    while (inFlight != 0)
        settleOne();
    // Reached when the pass ended before cutAfter answers were in. The test expects this child to
    // be killed in either case.
    if (cut)
        testsupport::powerCut();
    for (int i = 0; i < 600000 && !passDone.load(); ++i)
        taskDelay(1);
    childCheck(passDone.load() && passStatus == StatusCode::Success, "the pass ended well: " + passStatus.Dump());
    // Without a fair number of writes during the pass the checks below would say nothing about the
    // two working together.
    childCheck(sent > 20, "the host wrote during the pass: " + std::to_string(sent));
    childCheck(A::d().runStats().clustersMoved >= 64,
               "the pass moved the data: " + std::to_string(A::d().runStats().clustersMoved));
    // Waits, within bounds, until no J1 tag is held any more before the data and the counts are
    // read.
    for (int i = 0; i < 600000 && J1Tag::GetInstance()->numTagsAllocated() != 0; ++i)
        taskDelay(1);
    answeredWritesReadBack(seed, answered);
    externalCheckPasses();
    std::_Exit(0);
}

// Knows the writes from the seed and the answered ones from the file, so the seed must be the one
// the killed child ran with.
void afterACutInTheCompactionChild(uint32_t seed)
{
    mapwrite::bootWithLun(false);
    A::prepare(Defragmenter::PolicyNone, 0);
    std::FILE* kept = std::fopen((sharedRoot() + "/" + kCompactionAnswers).c_str(), "r");
    childCheck(kept != nullptr, "answers file");
    std::vector<uint32_t> answered;
    unsigned n = 0;
    while (std::fscanf(kept, "%u", &n) == 1) {
        // The number becomes an index into the list of writes, which has entries 1 to kHostWrites.
        childCheck(n >= 1 && n <= kHostWrites, "an answered write's number");
        answered.push_back(n);
    }
    std::fclose(kept);
    childCheck(!answered.empty(), "writes were answered before the cut");
    answeredWritesReadBack(seed, answered);
    // Every entry names an allocated cluster of its own, and the load gave
    // back what the cut left allocated with no entry naming it.
    const std::vector<CATEntry> mapped = entries(0, kSpan);
    childCheck(mapwrite::allInState(mapped, true), "every mapped cluster allocated");
    std::set<std::pair<uint32_t, uint32_t>> seen;
    // An entry that maps nothing is accepted before the set is asked, so several of them do not
    // count as duplicates.
    for (const CATEntry& e : mapped)
        childCheck(e.MapsNothing() || seen.insert({e.GetZoneNumber(), e.GetClusterNumber()}).second,
                   "a cluster mapped twice");
    externalCheckPasses();
    std::_Exit(0);
}

TEST_F(DefragScanTest, AForcedCompactionWhileTheHostWritesKeepsEveryAnsweredWriteAlsoAcrossAPowerCut)
{
    EXPECT_EXIT(compactionWhileTheHostWritesChild(11, false), ::testing::ExitedWithCode(0), "");
    // Seed 12 serves this child and the one after it, which boots what this one leaves on the
    // disks.
    EXPECT_EXIT(compactionWhileTheHostWritesChild(12, true), ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EXIT(afterACutInTheCompactionChild(12), ::testing::ExitedWithCode(0), "");
}

}  // namespace
