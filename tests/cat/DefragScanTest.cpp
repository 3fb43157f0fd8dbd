// The defragmenter's scan: which run of a batch it moves or how far it skips,
// how "count" reads a batch, and relocations on a loaded pack (the data and
// the map after a move, a failed write-back, two writers fragmenting a LUN
// and the thread putting it back together).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cat/DefragmenterBatch.h"
#include "cat/catlookuptable/CATEntry.h"

namespace {

// Entries described as stretches: `count` entries from (zone, cluster) on,
// consecutive clusters; zone 0 and cluster 0 is a stretch of holes.
struct Stretch
{
    uint32_t zone;
    uint32_t cluster;
    uint32_t count;
};

std::vector<CATEntry> entriesOf(const std::vector<Stretch>& stretches)
{
    std::vector<CATEntry> out;
    for (const Stretch& s : stretches)
        for (uint32_t i = 0; i < s.count; ++i) {
            CATEntry e;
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
    for (uint32_t r = 0; r < runs; ++r)
        out.push_back({zone, 1000 * (r + 1), each});
    return out;
}

std::vector<Stretch> operator+(std::vector<Stretch> a, const std::vector<Stretch>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Stretch kHoles300{0, 0, 300};

struct ChoiceCase
{
    const char* name;
    std::vector<Stretch> batch;
    uint32_t maxZone;  // compaction only
    uint32_t consumed;
    bool relocate;
    uint32_t start;
    uint32_t length;
    uint32_t sourceRuns;
    bool truncated;
};

void expectChoice(const ChoiceCase& c, const defrag::BatchChoice& got)
{
    SCOPED_TRACE(c.name);
    EXPECT_EQ(got.consumed, c.consumed);
    EXPECT_EQ(got.relocate, c.relocate);
    EXPECT_EQ(got.length, c.length);
    if (c.length != 0) {
        EXPECT_EQ(got.start, c.start);
        EXPECT_EQ(got.sourceRuns, c.sourceRuns);
    }
    EXPECT_EQ(got.truncated, c.truncated);
}

TEST(DefragBatchTest, TheDefragmentPassMovesOnlyFragmentedRunsFromAStartAmongTheFirst257Entries)
{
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
        expectChoice(c, defrag::ChooseDefragmentRun(e.data(), uint32_t(e.size()), 20));
    }
}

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

TEST(DefragBatchTest, CountReadsOneRunPerBatchAndAHostRunOnlyWhereAHoleEndsIt)
{
    struct CountCase
    {
        const char* name;
        std::vector<Stretch> batch;
        uint32_t consumed;
        uint32_t length;
        uint32_t sourceRuns;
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

}  // namespace
