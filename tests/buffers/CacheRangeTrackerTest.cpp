/*
 * Drives a range cache over a file-backed medium through locking, lookup, adding, invalidating,
 * clearing, eviction and consistency checks, and compares the bytes read and the ranges left with
 * worked-out values. The usual path is to lock a range and get a CTO, look it up so that its
 * window fills, compare the window with the medium's pattern, and unlock; the tests touch a CTO
 * after its unlock only if they marked it dirty first. The fixture owns a temporary directory and
 * the cache under test, while small helpers read the sets, the CTO's ranges and the dump. Object
 * pools, the lock bypass, the chunk size and the pack-loaded flag outlive a single cache, so the
 * tests put the latter three back after changing them. Blocking is tested with a second thread
 * that raises an atomic flag once it gets through.
 */
#include "buffers/CacheRangeTracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BufferTestSupport.h"
#include "FileRangeCache.h"
#include "buffers/CacheTrackerObject.h"
#include "buffers/MemoryPool.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "pack/J2Manager.h"
#include "sim/platform.h"
#include "support/SimRoot.h"
#include "util/IOTracker.h"

namespace {

using cachetest::FileRangeCache;
using cachetest::kElement;
using cachetest::PatternBytes;
using cachetest::WindowBytes;
using CRO = CacheRangeTracker::CacheRangeObject;
using Range = std::pair<uint64_t, uint64_t>;  // [first, end)
using Ranges = std::vector<Range>;

// Called from SetUp of each test, but the pools may be created only once in the process, hence the
// once_flag.
void EnsureCachePools()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Small, so that tests run through the slots and the heap fallback.
        ObjectPool<CRO>::CreatePool(16, nullptr);
        ObjectPool<CacheTrackerObject>::CreatePool(8, nullptr);
    });
}

// Copies the ranges out in list order without sorting them, so a comparison with an ascending
// literal also checks that the set's list is kept ascending. A set that was not made yet gives an
// empty result, the same as a set with no ranges. It takes the tracker lock itself.
Ranges SetRanges(CacheRangeTracker& cache, uint32_t set)
{
    Ranges out;
    LockObject::ExclusiveLockInstance hold(&cache.mLock);
    if (set >= cache.mSets.size())
        return out;
    // The list may change under other tasks as soon as the lock goes, which is why bases and ends
    // are copied instead of handing out the objects.
    for (auto it = cache.mSets[set].begin(); it != cache.mSets[set].end(); ++it)
        out.push_back({it->GetRangeBase(), it->GetRangeEnd()});
    return out;
}

// Reads the CTO's list without the tracker lock, so call it only while the CTO still holds its
// ranges, that is, before UnlockRange.
Ranges CTORanges(CacheTrackerObject& cto)
{
    Ranges out;
    for (CRO* c : cto.mCROs)
        out.push_back({c->GetRangeBase(), c->GetRangeEnd()});
    return out;
}

// Matches the exact base only: with [0, 32) cached, base 0 finds the range and base 8 gives
// nullptr. The set must already exist, since mSets is indexed unchecked. The pointer outlives the
// lock taken here, so use it only while nothing can evict or cut the range.
CRO* FindCRO(CacheRangeTracker& cache, uint32_t set, uint64_t base)
{
    LockObject::ExclusiveLockInstance hold(&cache.mLock);
    for (auto it = cache.mSets[set].begin(); it != cache.mSets[set].end(); ++it)
        if (it->GetRangeBase() == base)
            return *it;
    return nullptr;
}

// Waits up to about five seconds for a flag another task sets.
bool WaitFor(const std::atomic<bool>& flag)
{
    // Bounded, so a task that never gets through makes the test fail instead of hang. The flag is
    // loaded once more at the end, so that a set during the last delay still counts.
    for (int i = 0; i < 3000 && !flag.load(); ++i)
        taskDelay(1);
    return flag.load();
}

// Lets another task run far enough to block, if it is going to.
void LetOthersRun() { taskDelay(6); }

// Holds one cache at a time in m_cache. A test that calls MakeCache again replaces it, and
// references, CROs and CTOs of the earlier cache are dead from then on.
class CacheTest : public ::testing::Test {
protected:
    // The pools must exist before the first cache is built, because ranges and CTOs come from
    // them.
    void SetUp() override
    {
        buftest::EnsurePools();
        EnsureCachePools();
        m_dir = testsupport::makeTempDir("cache");
        // Commits release the transaction's locks.
        J2Manager::GetInstance()->setPackLoaded(true);
        // With one sector per chunk the gaps made by locking are not cut back at chunk boundaries;
        // the rows of the gap test that want such a cut set 64 themselves.
        CATLookupTable::numberOfSectorsPerChunk = 1;
    }
    void TearDown() override
    {
        // The cache goes first, since its medium lies in the directory that is removed last.
        m_cache.reset();
        // The flag and the chunk size are process-wide, so the next test would inherit what this
        // one left.
        J2Manager::GetInstance()->setPackLoaded(false);
        CATLookupTable::numberOfSectorsPerChunk = 1;
        testsupport::removeTree(m_dir);
    }

    // Arguments are the pool's size in blocks, the number of declared sets and the elements of a
    // set. Sets are declared here but made on first use. The new cache is constructed before the
    // assignment destroys the old one.
    FileRangeCache& MakeCache(uint32_t blocks = 64, uint32_t sets = 4, uint32_t elements = 1024)
    {
        m_cache = std::make_unique<FileRangeCache>("lFILELock", blocks, m_dir + "/medium", sets,
                                                   elements);
        return *m_cache;
    }

    // Caches [base, base + length) of the set and unlocks it again.
    void Seed(uint32_t set, uint64_t base, uint32_t length)
    {
        IOTracker iot(IOTracker::READ_ONLY);
        CacheTrackerObject* cto = nullptr;
        // Granularity 0 keeps the new range to what was asked, so Seed(0, 16, 8) leaves [16, 24)
        // and nothing beyond. A failing ASSERT returns from Seed only; the calling test carries
        // on.
        ASSERT_EQ(m_cache->LockAndLookupRange(set, base, length, cto, iot, 0), StatusCode::Success);
        m_cache->UnlockRange(*cto);
    }

    // Reads through the cache.
    std::vector<uint8_t> Read(uint32_t set, uint64_t base, uint32_t length)
    {
        IOTracker iot(IOTracker::READ_ONLY);
        CacheTrackerObject* cto = nullptr;
        // EXPECT and not ASSERT, because ASSERT cannot return from a function with a result. The
        // null check after it keeps a failed lock from being dereferenced.
        EXPECT_EQ(m_cache->LockAndLookupRange(set, base, length, cto, iot, 0), StatusCode::Success);
        if (cto == nullptr)
            return {};
        // The bytes are copied out before the unlock, because afterwards the range may be evicted
        // or cut by another task.
        std::vector<uint8_t> bytes = WindowBytes(cto->mWindow);
        m_cache->UnlockRange(*cto);
        return bytes;
    }

    // Another task locks and looks up [base, base + length) of the set in a
    // transaction of its own, sets locked and unlocks again.
    std::thread LockInAnotherTask(uint32_t set, uint64_t base, uint32_t length,
                                  std::atomic<bool>& locked)
    {
        // The flag is captured by reference, so the caller must join the thread before the flag
        // goes out of scope. The transaction is made inside the thread, which gives it an ID of
        // its own and makes it a competitor of the caller's.
        return std::thread([this, set, base, length, &locked] {
            IOTracker iot(IOTracker::READ_ONLY);
            CacheTrackerObject* cto = nullptr;
            EXPECT_EQ(m_cache->LockAndLookupRange(set, base, length, cto, iot, 0),
                      StatusCode::Success);
            // Raised only once the lock is granted, so a caller that still reads false knows that
            // the task has not got in.
            locked = true;
            m_cache->UnlockRange(*cto);
        });
    }

    // The journal's path for a locked range: dirty at unlock, then clean,
    // pinned `pins` times and committed.
    void CommitPinned(CacheTrackerObject& cto, IOTracker& iot, int pins)
    {
        // The order matters. The dirty mark makes the unlock keep the range and the CTO, so the
        // CTO may still be used below. The pins go on before the commit releases the range's lock;
        // otherwise there would be a moment at which the range is clean, unlocked and unpinned,
        // and an eviction pass could take it. The caller owes one AllowEviction per pin.
        cto.MarkRangeDirty();
        m_cache->UnlockRange(cto);
        cto.MarkRangeClean();
        for (int i = 0; i < pins; ++i)
            cto.PreventEviction();
        iot.commit();
    }

    // Returns the dump as a string so that tests can search it; verbose adds the sets' ranges to
    // the totals.
    std::string Dump(bool verbose)
    {
        std::ostringstream out;
        m_cache->Dump(out, verbose);
        return out.str();
    }

    // Holds the medium's file, and is made anew for each test.
    std::string m_dir;
    // Replaced by MakeCache and reset by TearDown; some tests reset it themselves at the end of a
    // table row.
    std::unique_ptr<FileRangeCache> m_cache;
};

// ---------------------------------------------------------------------------
// Model

TEST_F(CacheTest, FirstUseOfASetMakesEverySetBelowIt)
{
    // 16 sets are declared and none is made yet. Using set 7 makes sets 0 to 7, hence 8, and the
    // seven below it start empty.
    FileRangeCache& cache = MakeCache(64, 16);
    EXPECT_NE(Dump(false).find("Number of sets = 0\n"), std::string::npos);
    Seed(7, 0, 4);
    EXPECT_EQ(cache.GetNumberOfSets(), 8u);
    EXPECT_NE(Dump(false).find("Number of sets = 8\n"), std::string::npos);
    for (uint32_t s = 0; s < 7; ++s)
        EXPECT_TRUE(SetRanges(cache, s).empty());
}

// Works through the limits of the base class alone. The end base + length may reach UINT64_MAX but
// not pass it: UINT64_MAX - 1 with length 1 is accepted, while length 2 wraps to 0 and is refused.
// Lengths from 0x80000000 up are refused even at base 0. Length 0 passes here; locking, adding and
// invalidating refuse it on their own. Set 1000000 passes because the base class knows no number
// of declared sets.
TEST_F(CacheTest, BaseClassRangeCheck)
{
    CacheRangeTracker cache("lBaseLock", 4, 512);
    const struct {
        uint32_t set;
        uint64_t base;
        uint32_t length;
        StatusCode expected;
    } cases[] = {
        {0, 0, 0, StatusCode::Success},
        {1000000, 5, 1, StatusCode::Success},
        {0, UINT64_MAX - 1, 1, StatusCode::Success},
        {0, UINT64_MAX - 1, 2, StatusCode::CACHE_InvalidRange},
        {0, 0, 0x80000000u, StatusCode::CACHE_InvalidRange},
        {0, 0, 0xFFFFFFFFu, StatusCode::CACHE_InvalidRange},
    };
    // The loop does not stop at the first failing row, and the message names the range because the
    // rows have no titles.
    for (const auto& c : cases)
        EXPECT_EQ(cache.IsSetAndRangeValid(c.set, c.base, c.length), c.expected)
            << c.base << "+" << c.length;
    EXPECT_EQ(cache.CacheName(), std::string("Base"));
    EXPECT_EQ(cache.GetElementSize(), 512u);
}

// The pool's name is the cache's lock name plus "MemPool", and the lock of its LRU adds "LRU" to
// that. The lock's name is compared with STREQ since it is a C string, where EQ would compare
// pointers.
TEST_F(CacheTest, PrivatePoolIsNamedAfterTheLock)
{
    CacheRangeTracker cache("lZMDTLock", 4, 4096);
    EXPECT_EQ(cache.mPool->GetName(), "lZMDTLockMemPool");
    EXPECT_EQ(cache.mPool->GetEntrySize(), 4096u);
    EXPECT_STREQ(cache.mPool->mLRU.mLRULock.GetName(), "lZMDTLockMemPoolLRU");
}

// With 4 declared sets the valid numbers are 0 to 3, so 4 is the first refused. 0xFFFFFFFF is
// tried as well because adding 1 to it, as growing the sets would, wraps to 0.
TEST_F(CacheTest, SetBeyondTheDeclaredOnesIsRefusedNotGrown)
{
    FileRangeCache& cache = MakeCache(64, 4);
    IOTracker iot(IOTracker::READ_ONLY);
    CacheTrackerObject* cto = nullptr;
    EXPECT_EQ(cache.LockRange(4, 0, 8, cto, iot, 0), StatusCode::CACHE_InvalidSet);
    EXPECT_EQ(cache.LockAndLookupRange(0xFFFFFFFFu, 0, 8, cto, iot, 0), StatusCode::CACHE_InvalidSet);
    EXPECT_EQ(cache.InvalidateRange(4, 0, 8, iot), StatusCode::CACHE_InvalidSet);
    // A refused AddRange leaves the store with the caller, which is why the reference is dropped
    // here.
    DataStore* data = new DataStore(8, kElement);
    EXPECT_EQ(cache.AddRange(9, 0, 8, *data, iot), StatusCode::CACHE_InvalidSet);
    data->DecRef();
    // ClearSet returns no status, so the only sign that it did not grow the sets is the count
    // checked next.
    cache.ClearSet(100000);
    EXPECT_EQ(cache.GetNumberOfSets(), 0u);
}

// A tree of ranges with no cache around it.
class SplayTree {
public:
    // The list, not the tree, owns the ranges: the loop never follows left or right, so the shape
    // of the tree does not matter. Each range is unlinked before it is deleted so that the list
    // never holds a dead node.
    ~SplayTree()
    {
        while (!list.empty()) {
            CRO* c = list.first();
            list.unlink(c);
            delete c;
        }
    }
    // Only allocates the range. It is in neither the list nor the tree until Insert links it.
    CRO* Make(uint64_t base, uint32_t length)
    {
        CRO* c = new CRO(list, nullptr, root, nullptr, base, length, "splay");
        return c;
    }
    // Appends at the end of the list whatever the base is, so the list is in insertion order and
    // only the tree shows the sorted order. No separate Splay call is needed before the insertion.
    void Insert(uint64_t base, uint32_t length)
    {
        CRO* c = Make(base, length);
        list.append(c);
        CacheRangeTracker::insertAfterSplay(root, c);
    }
    // Visits left subtree, node, right subtree, so the result ascends exactly when the tree keeps
    // its search order. A misplaced or lost node shows up as a difference from the sorted list.
    void InOrder(CRO* n, Ranges& out)
    {
        if (n == nullptr)
            return;
        InOrder(n->left, out);
        out.push_back({n->GetRangeBase(), n->GetRangeEnd()});
        InOrder(n->right, out);
    }
    Ranges InOrder()
    {
        Ranges out;
        InOrder(root, out);
        return out;
    }

    // Owns the ranges of the tree; see the destructor.
    CacheRangeTracker::CROList list;
    // Insertion and erasure change it in place, whereas Splay returns the new top, which the
    // caller must store back here.
    CRO* root = nullptr;
};

// Checks the tree against a plain sorted vector after each change, first for insertions, then for
// searches, then for erasures. The generator's seed is fixed, so a failure repeats with the same
// sequence.
TEST_F(CacheTest, SplayTreeKeepsOrderAndFindsNeighbours)
{
    std::mt19937 rng(12345);
    SCOPED_TRACE("seed 12345");
    std::vector<Range> all;
    // Lengths run from 1 to 9 in steps of 10, so the ranges never touch: for k = 3 the range
    // starts at 30 and ends at 39 at the latest, which leaves element 39 in a hole. Searches
    // therefore meet both covered and uncovered positions.
    for (uint64_t k = 0; k < 200; ++k)
        all.push_back({k * 10, k * 10 + 1 + rng() % 9});
    std::vector<Range> order = all;
    std::shuffle(order.begin(), order.end(), rng);

    SplayTree tree;
    Ranges inserted;
    for (const Range& r : order) {
        tree.Insert(r.first, static_cast<uint32_t>(r.second - r.first));
        inserted.push_back(r);
        std::sort(inserted.begin(), inserted.end());
        ASSERT_EQ(tree.InOrder(), inserted);
    }
    for (int i = 0; i < 500; ++i) {
        // The last range ends by 1999, so values from there up to 2099 search beyond all of them.
        const uint64_t x = rng() % 2100;
        tree.root = CacheRangeTracker::Splay(tree.root, x);
        const CRO* r = tree.root;
        auto holds = std::find_if(all.begin(), all.end(),
                                  [x](const Range& a) { return a.first <= x && x < a.second; });
        // A covered position must bring its own range to the root; a neighbour is not good enough
        // here.
        if (holds != all.end()) {
            EXPECT_EQ(r->GetRangeBase(), holds->first) << x;
        } else {
            // The nearest range below or above x.
            auto above = std::upper_bound(all.begin(), all.end(), Range{x, UINT64_MAX});
            // Pairing x with UINT64_MAX makes upper_bound skip a range that starts at x itself, so
            // above is the first range starting after x. For x = 39 between [30, 35) and [40, 44),
            // either range may be at the root. Past the last range above is end() and only the
            // lower neighbour counts; the test against begin() keeps std::prev valid.
            const bool isAbove = above != all.end() && r->GetRangeBase() == above->first;
            const bool isBelow = above != all.begin() && r->GetRangeBase() == std::prev(above)->first;
            EXPECT_TRUE(isAbove || isBelow) << x << " found " << r->GetRangeBase();
        }
        // Splaying only rearranges, so no range may get lost on the way.
        ASSERT_EQ(tree.InOrder().size(), all.size());
    }
    std::shuffle(order.begin(), order.end(), rng);
    // Erases in a second random order, unrelated to the order of insertion. Both ends are passed
    // because erasing wants the exact range.
    for (const Range& r : order) {
        CacheRangeTracker::eraseAndSplay(tree.root, r.first, r.second);
        inserted.erase(std::find(inserted.begin(), inserted.end(), r));
        ASSERT_EQ(tree.InOrder(), inserted);
    }
    EXPECT_EQ(tree.root, nullptr);
}

// Ranges are half-open, so [16, 24) touches [8, 16) and [24, 32) without sharing an element with
// either and must not count as an overlap.
TEST_F(CacheTest, InsertingBetweenNeighboursSucceeds)
{
    SplayTree tree;
    tree.Insert(8, 8);
    tree.Insert(24, 8);
    tree.Insert(16, 8);
    EXPECT_EQ(tree.InOrder(), (Ranges{{8, 16}, {16, 24}, {24, 32}}));
}

using CacheDeathTest = CacheTest;

// Shares the fixture under a name ending in DeathTest, which GoogleTest runs ahead of the other
// suites. The first block inserts [15, 17), which shares element 15 with [8, 16). The second
// erases [8, 16) where only [8, 12) exists: the base matches but the end does not, and both must.
TEST_F(CacheDeathTest, OverlappingInsertAndInexactEraseAreFatal)
{
    buftest::UseThreadsafeDeathTests();
    EXPECT_REPORT(
        {
            SplayTree tree;
            tree.Insert(8, 8);
            tree.Insert(24, 8);
            tree.Insert(15, 2);
        },
        "CacheManager:[0-9]+ inserting range that already exists "
        "\\[0x000000000000000f-0x0000000000000011 IOT(.|\n)*Assertion failed: false");
    EXPECT_REPORT(
        {
            SplayTree tree;
            tree.Insert(8, 4);
            CacheRangeTracker::eraseAndSplay(tree.root, 8, 16);
        },
        "couldn't find range to delete \\[0x0000000000000008-0x0000000000000010\\) instead found "
        "(.|\n)*Assertion failed: false");
}

// ---------------------------------------------------------------------------
// Locking and lookup

struct GapCase {
    // Used as the trace title, so that a failing row can be told from the others.
    const char* name;
    // Seeded one by one with granularity 0 and a chunk of 1, so the cache starts with just these
    // ranges.
    Ranges cached;
    uint64_t base;
    uint32_t length;
    // In elements, as handed to LockRange; 0 means that gaps get no extra length.
    uint32_t granularity;
    // The sectors per chunk in force while the range is locked, but not while the seeds are made.
    uint32_t chunk;
    Ranges locked;  // the CTO's ranges, in order
};

// A gap in front of a cached range has its end rounded up to a multiple of the granularity.
// Locking [10, 12) with granularity 8 and a range at 32 gives [10, 16); a range at 14 stops it
// there. Locking [56, 62) with granularity 48 rounds the end to 96, and the chunk boundary cuts it
// back to 64. With no range beyond, as for [100, 108), the end stays at 108 and is not rounded to
// 112.
TEST_F(CacheTest, LockingMakesGapsAsTheGranularityAndChunksSay)
{
    // A gap behind a cached range is not rounded but lengthened by the granularity less 1. Locking
    // [4, 12) over [0, 8) with granularity 8 gives a gap from 8 to 12 + 7 = 19, or to 16 if the
    // next range starts there. Locking [4, 60) would reach 67 and is cut back to the chunk
    // boundary 64. With granularity 0 gaps cover just the uncached part of the request, as the
    // last two rows show.
    const GapCase cases[] = {
        {"granularity only in front of a range", {}, 100, 8, 8, 1, {{100, 108}}},
        {"lead gap rounded up", {{0, 8}, {32, 40}}, 10, 2, 8, 64, {{10, 16}}},
        {"lead gap without granularity", {{0, 8}, {32, 40}}, 10, 2, 0, 64, {{10, 12}}},
        {"lead gap stops at the next range", {{0, 8}, {14, 40}}, 10, 2, 8, 64, {{10, 14}}},
        {"lead gap cut back to its chunk", {{0, 8}, {200, 208}}, 56, 6, 48, 64, {{56, 64}}},
        {"tail gap lengthened by g - 1", {{0, 8}, {32, 40}}, 4, 8, 8, 1, {{0, 8}, {8, 19}}},
        {"tail gap up to a near range", {{0, 8}, {16, 24}}, 4, 8, 8, 1, {{0, 8}, {8, 16}}},
        {"tail gap cut back to its chunk", {{0, 8}}, 4, 56, 8, 64, {{0, 8}, {8, 64}}},
        {"leading and tail gaps", {{8, 16}}, 4, 16, 0, 1, {{4, 8}, {8, 16}, {16, 20}}},
        {"inner gap", {{0, 4}, {8, 12}}, 0, 12, 0, 1, {{0, 4}, {4, 8}, {8, 12}}},
    };
    for (const GapCase& c : cases) {
        SCOPED_TRACE(c.name);
        FileRangeCache& cache = MakeCache();
        for (const Range& r : c.cached)
            Seed(0, r.first, static_cast<uint32_t>(r.second - r.first));
        // Set only after the seeding, so that the seeds come out as the row lists them.
        CATLookupTable::numberOfSectorsPerChunk = c.chunk;
        IOTracker iot(IOTracker::READ_ONLY);
        CacheTrackerObject* cto = nullptr;
        ASSERT_EQ(cache.LockRange(0, c.base, c.length, cto, iot, c.granularity), StatusCode::Success);
        EXPECT_EQ(CTORanges(*cto), c.locked);
        // The window waits for the lookup when part of the range had no data.
        EXPECT_EQ(cto->mWindow.GetLength(), 0u);
        ASSERT_EQ(cache.LookupRange(*cto, iot), StatusCode::Success);
        // The window covers what was asked and not the lengthened gap: where [0, 8) and [8, 19)
        // are locked for a request of [4, 12), it holds 8 elements from 4 on.
        EXPECT_EQ(WindowBytes(cto->mWindow), PatternBytes(0, c.base, c.length));
        cache.UnlockRange(*cto);
        // Back to 1 before the next row seeds its ranges.
        CATLookupTable::numberOfSectorsPerChunk = 1;
    }
}

// The request [4, 12) lies inside [0, 16), so the lock alone can fill the window and the lookup
// has nothing left to do. The read count stays at the 1 of the seeding. Granularity 8 has no
// effect as there is no gap, and locking part of a range does not split it.
TEST_F(CacheTest, HitIsCompleteAtLockAndReadsNothing)
{
    FileRangeCache& cache = MakeCache();
    Seed(1, 0, 16);
    EXPECT_EQ(cache.mReads.load(), 1u);
    IOTracker iot(IOTracker::READ_ONLY);
    CacheTrackerObject* cto = nullptr;
    ASSERT_EQ(cache.LockRange(1, 4, 8, cto, iot, 8), StatusCode::Success);
    EXPECT_EQ(cto->mWindow.GetLength(), 8 * kElement);
    EXPECT_EQ(cache.LookupRange(*cto, iot), StatusCode::Success);
    EXPECT_EQ(WindowBytes(cto->mWindow), PatternBytes(1, 4, 8));
    EXPECT_EQ(cache.mReads.load(), 1u);
    cache.UnlockRange(*cto);
    EXPECT_EQ(SetRanges(cache, 1), (Ranges{{0, 16}}));
}

// Hits on two sets that share a splay-tree guard (n and n + 64) from four
// tasks, while a fifth cuts their ranges and a sixth reads enough of
// another set to evict them: every read sees the medium's bytes.
TEST_F(CacheTest, HitsRacingCutsAndEvictionsOnSetsSharingAGuardReadTheMedium)
{
    // 130 declared sets make room for set 65. The two sets seed 128 elements into 64 blocks, so
    // eviction is already at work before the tasks start.
    FileRangeCache& cache = MakeCache(64, 130);
    constexpr uint32_t kSets[] = {1, 65};
    constexpr int kRounds = 300;
    for (uint32_t set : kSets)
        for (uint64_t base = 0; base < 64; base += 8)
            Seed(set, base, 8);
    std::atomic<int> wrong{0};
    std::vector<std::thread> tasks;
    // The loop variable is captured by value, because the loop goes on while the task runs. It
    // also seeds the generator, so each task repeats its choices from run to run, though not the
    // interleaving.
    for (int t = 0; t < 4; ++t)
        tasks.emplace_back([&, t] {
            std::mt19937 gen(t);
            for (int i = 0; i < kRounds; ++i) {
                const uint32_t set = kSets[gen() % 2];
                const uint64_t base = 8 * (gen() % 8);
                const uint32_t length = 1 + gen() % 8;
                IOTracker iot(IOTracker::READ_ONLY);
                CacheTrackerObject* cto = nullptr;
                // The window is compared only if the lock succeeded, since || stops at the first
                // true operand; on failure cto may still be null.
                if (cache.LockAndLookupRange(set, base, length, cto, iot, 0) != StatusCode::Success ||
                    WindowBytes(cto->mWindow) != PatternBytes(set, base, length))
                    ++wrong;
                if (cto != nullptr)
                    cache.UnlockRange(*cto);
            }
        });
    tasks.emplace_back([&] {
        std::mt19937 gen(99);
        for (int i = 0; i < kRounds; ++i) {
            IOTracker iot(IOTracker::RW);
            // Bases and lengths are not multiples of 8, so the cuts split the seeded ranges as
            // well as remove them. What is cut away is read from the medium again by the next
            // reader.
            if (cache.InvalidateRange(kSets[gen() % 2], gen() % 60, 1 + gen() % 6, iot) != StatusCode::Success)
                ++wrong;
        }
    });
    tasks.emplace_back([&] {
        // 30 passes over 256 elements of set 2, four times the pool's 64 blocks, so room has to be
        // made at the expense of the two sets under test.
        for (int i = 0; i < kRounds / 10; ++i)
            for (uint64_t base = 0; base < 4 * 64; base += 8) {
                IOTracker iot(IOTracker::READ_ONLY);
                CacheTrackerObject* cto = nullptr;
                if (cache.LockAndLookupRange(2, base, 8, cto, iot, 0) != StatusCode::Success ||
                    WindowBytes(cto->mWindow) != PatternBytes(2, base, 8))
                    ++wrong;
                if (cto != nullptr)
                    cache.UnlockRange(*cto);
            }
    });
    for (std::thread& t : tasks)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    // Once the tasks are done, both sets must still read correctly over their whole length,
    // whether a range survived or has to be read again.
    for (uint32_t set : kSets)
        for (uint64_t base = 0; base < 64; base += 8)
            EXPECT_EQ(Read(set, base, 8), PatternBytes(set, base, 8));
}

// The queued lookup reads like the plain one, but the subclass is told the difference and counts
// it in mQueuedReads.
TEST_F(CacheTest, QueuedLookupTellsTheSubclass)
{
    FileRangeCache& cache = MakeCache();
    IOTracker iot(IOTracker::READ_ONLY);
    CacheTrackerObject* cto = nullptr;
    ASSERT_EQ(cache.LockRange(0, 0, 8, cto, iot, 0), StatusCode::Success);
    EXPECT_EQ(cache.LookupRangeQueued(*cto, iot), StatusCode::Success);
    EXPECT_EQ(cache.mQueuedReads.load(), 1u);
    cache.UnlockRange(*cto);
}

// The window spans 8 elements although nothing was read, so its contents are not the medium's and
// the test does not compare them. The range still joins the set and the LRU at unlock like one
// that was read.
TEST_F(CacheTest, NoReadLookupTakesFreshBlocks)
{
    FileRangeCache& cache = MakeCache();
    IOTracker iot(IOTracker::READ_ONLY);
    CacheTrackerObject* cto = nullptr;
    ASSERT_EQ(cache.LockAndLookupRangeNoRead(0, 0, 8, cto, iot, 0), StatusCode::Success);
    EXPECT_EQ(cache.mReads.load(), 0u);
    EXPECT_EQ(cto->mWindow.GetLength(), 8 * kElement);
    cache.UnlockRange(*cto);
    EXPECT_EQ(SetRanges(cache, 0), (Ranges{{0, 8}}));
    EXPECT_EQ(cache.mPool->mLRU.Count(), 1u);
}

// Both refusals happen before the set is made, so the number of sets stays 0. Length 0 has a
// status of its own, apart from a range that wraps past the end.
TEST_F(CacheTest, InvalidLocksCreateNothing)
{
    FileRangeCache& cache = MakeCache();
    IOTracker iot(IOTracker::READ_ONLY);
    CacheTrackerObject* cto = nullptr;
    EXPECT_EQ(cache.LockRange(0, 0, 0, cto, iot, 0), StatusCode::CACHE_InvalidLength);
    EXPECT_EQ(cache.LockAndLookupRange(0, UINT64_MAX, 2, cto, iot, 0), StatusCode::CACHE_InvalidRange);
    EXPECT_EQ(cache.GetNumberOfSets(), 0u);
}

TEST_F(CacheTest, FailedReadKeepsTheOtherPanesAndDropsTheGap)
{
    FileRangeCache& cache = MakeCache();
    Seed(0, 0, 8);
    Seed(0, 16, 8);
    // Fails only the read of the gap [8, 16) between the two cached ranges.
    cache.failRead = [](uint32_t, uint64_t base, uint32_t) { return base == 8; };
    IOTracker iot(IOTracker::READ_ONLY);
    CacheTrackerObject* cto = nullptr;
    ASSERT_EQ(cache.LockRange(0, 0, 24, cto, iot, 0), StatusCode::Success);
    EXPECT_EQ(cache.LookupRange(*cto, iot), StatusCode::ReadError);
    // The lookup goes on after the failed gap, so the window holds elements 0 to 7 followed
    // directly by 16 to 23. After an error an offset in the window therefore no longer tells the
    // element's position.
    std::vector<uint8_t> expected = PatternBytes(0, 0, 8);
    std::vector<uint8_t> third = PatternBytes(0, 16, 8);
    expected.insert(expected.end(), third.begin(), third.end());
    EXPECT_EQ(WindowBytes(cto->mWindow), expected);
    // The gap got no data, so the unlock takes it out of the set and leaves the two seeded ranges
    // alone.
    cache.UnlockRange(*cto);
    EXPECT_EQ(SetRanges(cache, 0), (Ranges{{0, 8}, {16, 24}}));

    // The combined call cleans up after itself when the read fails: there is no unlock here, and
    // the Read below, a transaction of its own, still gets the ranges.
    EXPECT_EQ(cache.LockAndLookupRange(0, 0, 24, cto, iot, 0), StatusCode::ReadError);
    EXPECT_EQ(SetRanges(cache, 0), (Ranges{{0, 8}, {16, 24}}));
    // With reads working again the same 24 elements come back whole, so the failure left nothing
    // behind that would spoil a later read.
    cache.failRead = nullptr;
    EXPECT_EQ(Read(0, 0, 24), PatternBytes(0, 0, 24));
}

// Requests overlap without being equal: the first holds [0, 8) and the second wants [2, 6). The
// second lock by the first transaction covers [4, 12); unlocking it must not give up the hold the
// transaction still has through held.
TEST_F(CacheTest, SecondTransactionWaitsForTheFirstToUnlock)
{
    FileRangeCache& cache = MakeCache();
    IOTracker first(IOTracker::READ_ONLY);
    CacheTrackerObject* held = nullptr;
    ASSERT_EQ(cache.LockAndLookupRange(0, 0, 8, held, first, 0), StatusCode::Success);

    // The same transaction gets in again at once.
    CacheTrackerObject* again = nullptr;
    ASSERT_EQ(cache.LockAndLookupRange(0, 4, 8, again, first, 0), StatusCode::Success);
    cache.UnlockRange(*again);

    std::atomic<bool> locked{false};
    std::thread other([&] {
        IOTracker second(IOTracker::READ_ONLY);
        CacheTrackerObject* cto = nullptr;
        EXPECT_EQ(cache.LockAndLookupRange(0, 2, 4, cto, second, 0), StatusCode::Success);
        locked = true;
        EXPECT_EQ(WindowBytes(cto->mWindow), PatternBytes(0, 2, 4));
        cache.UnlockRange(*cto);
    });
    // The check after this wait can miss a fault if the other task was slow to start, but it
    // cannot fail without one, because the flag stays false for as long as the task has not got
    // in.
    LetOthersRun();
    EXPECT_FALSE(locked.load());
    cache.UnlockRange(*held);
    other.join();
    EXPECT_TRUE(locked.load());
}

// The journal's path: dirty at unlock, held until commit, then pinned
// until on disk.
TEST_F(CacheTest, DirtyRangeLetsTheSecondLockerInOnlyAfterCommit)
{
    // The range goes through the steps of a journalled change one at a time, with a competitor
    // waiting for [4, 12) from the time it is unlocked dirty until the commit.
    FileRangeCache& cache = MakeCache();
    IOTracker first(IOTracker::READ_ONLY);
    CacheTrackerObject* dirty = nullptr;
    ASSERT_EQ(cache.LockAndLookupRange(0, 0, 8, dirty, first, 0), StatusCode::Success);
    dirty->MarkRangeDirty();
    cache.UnlockRange(*dirty);  // kept: the journal's now

    // Reading it again within the transaction must not let it go either.
    CacheTrackerObject* reread = nullptr;
    // The same transaction may lock its dirty range again, and that CTO's unlock must leave the
    // dirty hold in place; the competitor started below would otherwise get in early.
    ASSERT_EQ(cache.LockAndLookupRange(0, 0, 8, reread, first, 0), StatusCode::Success);
    cache.UnlockRange(*reread);

    std::atomic<bool> locked{false};
    std::thread other = LockInAnotherTask(0, 4, 8, locked);
    LetOthersRun();
    EXPECT_FALSE(locked.load()) << "got in before the commit";

    // The journal: commit, mark clean and pin, then unpin once on disk.
    dirty->MarkRangeClean();
    // Pinned before the commit, so that the range cannot be evicted once the competitor is done
    // with it.
    dirty->PreventEviction();
    first.commit();
    EXPECT_TRUE(WaitFor(locked));
    other.join();
    // Taken after the join, so the competitor's own CTO no longer counts and the difference of 1
    // is the dirty CTO alone, which ends with its only pin.
    const uint32_t ctos = ObjectPool<CacheTrackerObject>::mAllocated.load();
    dirty->AllowEviction();
    EXPECT_EQ(ObjectPool<CacheTrackerObject>::mAllocated.load(), ctos - 1);
    // Covers [0, 8) and also the gap [8, 12) that the competitor read.
    EXPECT_EQ(Read(0, 0, 12), PatternBytes(0, 0, 12));
}

// Both CTOs of one transaction lock the same gap and share one range object. It must stay in the
// set after the first unlock, although it has no data yet, because the second CTO still needs it
// for its lookup.
TEST_F(CacheTest, GapHeldThroughTwoCTOsGoesAtItsLastHold)
{
    FileRangeCache& cache = MakeCache();
    IOTracker iot(IOTracker::READ_ONLY);
    CacheTrackerObject* a = nullptr;
    CacheTrackerObject* b = nullptr;
    ASSERT_EQ(cache.LockRange(0, 0, 8, a, iot, 0), StatusCode::Success);
    ASSERT_EQ(cache.LockRange(0, 0, 8, b, iot, 0), StatusCode::Success);
    ASSERT_EQ(a->mCROs.size(), 1u);
    EXPECT_EQ(a->mCROs[0], b->mCROs[0]);
    cache.UnlockRange(*a);
    EXPECT_EQ(SetRanges(cache, 0), (Ranges{{0, 8}}));
    // The data arrives through the second CTO, so its unlock keeps the range as a normal cached
    // one.
    ASSERT_EQ(cache.LookupRange(*b, iot), StatusCode::Success);
    EXPECT_EQ(WindowBytes(b->mWindow), PatternBytes(0, 0, 8));
    cache.UnlockRange(*b);
    EXPECT_EQ(SetRanges(cache, 0), (Ranges{{0, 8}}));

    // Both unlocked without data: it goes with the second.
    ASSERT_EQ(cache.LockRange(0, 8, 8, a, iot, 0), StatusCode::Success);
    ASSERT_EQ(cache.LockRange(0, 8, 8, b, iot, 0), StatusCode::Success);
    cache.UnlockRange(*a);
    cache.UnlockRange(*b);
    EXPECT_EQ(SetRanges(cache, 0), (Ranges{{0, 8}}));
}

// Several ranges under one hold of the tracker lock, shared and without a
// transaction (as the host cache locks its read-ahead).
TEST_F(CacheTest, SharedLocksAdmitEachOtherAndHoldOffAnExclusiveLocker)
{
    FileRangeCache& cache = MakeCache();
    Seed(0, 0, 8);
    IOTracker t1(IOTracker::READ_ONLY);
    IOTracker t2(IOTracker::READ_ONLY);
    // LockRangeHelper expects the tracker lock to be held by its caller, exclusively, which is why
    // it is taken and released around the call. The argument true asks for a shared lock.
    auto lockShared = [&](uint64_t base, uint32_t length, IOTracker& iot) {
        CacheTrackerObject* cto = nullptr;
        CacheRangeTracker::CROIterator inUse;
        cache.mLock.LockExclusive();
        EXPECT_EQ(cache.LockRangeHelper(0, base, length, cto, iot, inUse, true, 0),
                  StatusCode::Success);
        cache.mLock.LockRelease();
        return cto;
    };
    CacheTrackerObject* a = lockShared(0, 12, t1);  // [0, 8) and the gap [8, 12)
    CacheTrackerObject* b = lockShared(4, 8, t2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(CTORanges(*b), (Ranges{{0, 8}, {8, 12}}));
    // Fills the gap [8, 12) although the other transaction holds it too: a shared hold does not
    // stop its holder from bringing in the data.
    ASSERT_EQ(cache.LookupRange(*a, t1), StatusCode::Success);
    EXPECT_EQ(WindowBytes(a->mWindow), PatternBytes(0, 0, 12));

    std::atomic<bool> locked{false};
    std::thread other = LockInAnotherTask(0, 6, 4, locked);
    LetOthersRun();
    // One of the two shared holders goes. The exclusive locker must stay out until the second has
    // gone as well.
    cache.UnlockRange(*a);
    LetOthersRun();
    EXPECT_FALSE(locked.load());
    cache.UnlockRange(*b);
    other.join();
    EXPECT_TRUE(locked.load());
    EXPECT_EQ(SetRanges(cache, 0), (Ranges{{0, 8}, {8, 12}}));

    // A shared gap that got no data goes with its last holder.
    CacheTrackerObject* c = lockShared(20, 4, t1);
    CacheTrackerObject* d = lockShared(20, 4, t2);
    cache.UnlockRange(*c);
    EXPECT_EQ(SetRanges(cache, 0).size(), 3u);
    cache.UnlockRange(*d);
    EXPECT_EQ(SetRanges(cache, 0), (Ranges{{0, 8}, {8, 12}}));
}

// ---------------------------------------------------------------------------
// Update, invalidation and flush

DataStore* NewData(uint32_t count, uint8_t fill)
{
    // Gives a store of count elements with one reference, which the caller owns. A successful
    // AddRange takes that reference over; after a refusal the caller must drop it.
    DataStore* data = new DataStore(count, kElement);
    for (DataBlock& b : data->mStore)
        std::memset(b.pValue->pBlock, fill, b.pValue->blockSize);
    return data;
}

// Who cuts, relative to the ranges that are there.
enum class Cutter {
    Older,    // a transaction begun before the set was filled
    Newer,    // one begun after
    Dirtier,  // the transaction that dirtied the range
};

// The journal's hold on a range: locked, marked dirty and unlocked by the
// dirtier, then either committed without a clean mark or still held.
enum class Dirty { None, Committed, Held };

// What a row's extra check gets to see. The store pointers are for comparing identity, to tell
// shared data from copied data.
struct CutRun
{
    FileRangeCache& cache;
    DataStore* data;      // the added data (AddRange rows)
    DataStore* added;     // the data added before the cut
    DataStore* oldStore;  // the store of the first seeded range before the cut
    // Taken after the cut because AddRange may give a transaction that had to wait a newer ID.
    uint64_t cutterId;    // the cutting transaction's id after the cut
};

// One row: seed the ranges, add one, dirty one, then cut with AddRange or InvalidateRange and
// compare what is left of set 0. The number of transactions older or newer than a range decides
// nothing by itself; what counts is the cutter's age against the range's creator.
struct CutCase
{
    const char* name;
    Ranges seeds;      // read into the cache by transactions of their own
    Range added;       // added with data 0x77 after the seeds ({0, 0}: none)
    Range dirtied;     // ({0, 0}: none)
    Dirty dirty;
    bool bypass;       // the cut runs under the lock bypass
    bool add;          // AddRange with data 0xAB, else InvalidateRange
    uint64_t base;
    uint32_t length;
    Cutter by;
    StatusCode status;
    // The ranges of set 0 right after the cut, in ascending order.
    Ranges expected;
    // Runs after the ranges were compared but before the journal finishes with a dirtied range.
    // May be null.
    std::function<void(CutRun&)> more;
};

// A cut takes out just the elements it covers. Adding [8, 16) into [0, 32) leaves [0, 8), the new
// range and [16, 32); invalidating [4, 20) over three ranges of 8 shortens the outer two to [0, 4)
// and [20, 24) and removes the middle one. A range created by a transaction newer than the cutter
// is spared, and the invalidation still reports success.
TEST_F(CacheTest, CutsOfAddAndInvalidate)
{
    const Ranges three{{0, 8}, {8, 16}, {16, 24}};
    const Range none{0, 0};
    const CutCase cases[] = {
        {"adding into an older range splits it around the new data", {{0, 32}}, none, none,
         Dirty::None, false, true, 8, 8, Cutter::Newer, StatusCode::Success,
         {{0, 8}, {8, 16}, {16, 32}},
         [](CutRun& r) {
             // Both halves point to the store of the range that was split, so no bytes are copied;
             // each half counts as a range of its own on the LRU, which with the new one makes 3.
             EXPECT_EQ(FindCRO(r.cache, 0, 0)->mStore, r.oldStore);
             EXPECT_EQ(FindCRO(r.cache, 0, 16)->mStore, r.oldStore);
             EXPECT_EQ(FindCRO(r.cache, 0, 8)->mStore, r.data);
             EXPECT_EQ(FindCRO(r.cache, 0, 8)->mCreatingTransID, r.cutterId);
             EXPECT_EQ(r.cache.mPool->mLRU.Count(), 3u);
         }},
        {"adding over several ranges replaces them", three, none, none, Dirty::None, false, true, 4,
         12, Cutter::Newer, StatusCode::Success, {{0, 4}, {4, 16}, {16, 24}}, nullptr},
        {"adding beside the ranges leaves them", {{0, 4}, {4, 16}, {16, 24}}, none, none, Dirty::None,
         false, true, 30, 4, Cutter::Newer, StatusCode::Success,
         {{0, 4}, {4, 16}, {16, 24}, {30, 34}}, nullptr},
        {"invalidating cuts and deletes ranges", three, none, none, Dirty::None, false, false, 4, 16,
         Cutter::Newer, StatusCode::Success, {{0, 4}, {20, 24}},
         [this](CutRun& r) {
             // Only the two shortened ranges are left on the LRU. The Read after it fills the hole
             // [4, 20) again, so it has to come after the comparison of the ranges and of this
             // count.
             EXPECT_EQ(r.cache.mPool->mLRU.Count(), 2u);
             EXPECT_EQ(Read(0, 0, 24), PatternBytes(0, 0, 24)) << "the hole reads through";
         }},
        {"invalidating inside a range splits it", {{0, 4}, {4, 20}, {20, 24}}, none, none, Dirty::None,
         false, false, 10, 2, Cutter::Newer, StatusCode::Success,
         {{0, 4}, {4, 10}, {12, 20}, {20, 24}}, nullptr},
        {"invalidating where nothing is cached", three, none, none, Dirty::None, false, false, 1000, 8,
         Cutter::Older, StatusCode::Success, three, nullptr},
        {"invalidating nothing", three, none, none, Dirty::None, false, false, 0, 0, Cutter::Older,
         StatusCode::CACHE_InvalidLength, three, nullptr},
        {"an older invalidation spares a newer range", {}, {0, 8}, none, Dirty::None, false, false, 0,
         8, Cutter::Older, StatusCode::Success, {{0, 8}},
         [](CutRun& r) { EXPECT_EQ(FindCRO(r.cache, 0, 0)->mStore, r.added); }},
        {"a newer invalidation takes it", {}, {0, 8}, none, Dirty::None, false, false, 0, 8,
         Cutter::Newer, StatusCode::Success, {}, nullptr},
        // Dirty marks are no shield: an overlapping range is never installed.
        {"adding into a dirty range committed without a clean mark", {}, none, {0, 8},
         Dirty::Committed, false, true, 2, 4, Cutter::Newer, StatusCode::Success,
         {{0, 2}, {2, 6}, {6, 8}},
         [](CutRun& r) {
             EXPECT_EQ(FindCRO(r.cache, 0, 0)->mLock.isExtended(), false) << "not kept by the adder";
         }},
        {"adding into a dirty range held, under the bypass", {}, none, {0, 8}, Dirty::Held, true,
         true, 2, 4, Cutter::Newer, StatusCode::Success, {{0, 2}, {2, 6}, {6, 8}}, nullptr},
        {"adding over a whole dirty range held, under the bypass", {}, none, {0, 8}, Dirty::Held,
         true, true, 0, 8, Cutter::Newer, StatusCode::Success, {{0, 8}},
         [](CutRun& r) { EXPECT_EQ(FindCRO(r.cache, 0, 0)->mStore, r.data); }},
        {"invalidating a dirty range committed without a clean mark", {}, none, {0, 8},
         Dirty::Committed, false, false, 0, 8, Cutter::Newer, StatusCode::Success, {}, nullptr},
        {"the dirtier invalidating its range", {}, none, {0, 8}, Dirty::Held, false, false, 0, 8,
         Cutter::Dirtier, StatusCode::Success, {}, nullptr},
        {"the dirtier invalidating inside its range", {}, none, {0, 8}, Dirty::Held, false, false, 2,
         2, Cutter::Dirtier, StatusCode::Success, {{0, 2}, {4, 8}},
         [](CutRun& r) {
             EXPECT_EQ(FindCRO(r.cache, 0, 0)->mLock.getTransID(), r.cutterId)
                 << "still held for the dirtier until it commits";
         }},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        FileRangeCache& cache = MakeCache();
        // The baseline for the leak check at the end of the row, taken before the row makes a
        // range.
        const uint32_t objects = ObjectPool<CRO>::mAllocated.load();
        // Begun before the seeds and the added data, so its ID is lower than those of the
        // transactions that create them.
        IOTracker older(IOTracker::READ_ONLY);
        for (const Range& seed : c.seeds)
            Seed(0, seed.first, static_cast<uint32_t>(seed.second - seed.first));
        DataStore* added = nullptr;
        // The adder's transaction ends with this block, so the range is not held when the cut
        // begins.
        if (c.added != none) {
            IOTracker adder(IOTracker::RW);
            added = NewData(static_cast<uint32_t>(c.added.second - c.added.first), 0x77);
            ASSERT_EQ(cache.AddRange(0, c.added.first,
                                     static_cast<uint32_t>(c.added.second - c.added.first), *added,
                                     adder),
                      StatusCode::Success);
        }
        IOTracker dirtier(IOTracker::READ_ONLY);
        CacheTrackerObject* dirty = nullptr;
        if (c.dirty != Dirty::None) {
            ASSERT_EQ(cache.LockAndLookupRange(0, c.dirtied.first,
                                               static_cast<uint32_t>(c.dirtied.second - c.dirtied.first),
                                               dirty, dirtier, 0),
                      StatusCode::Success);
            // Committing without a clean mark leaves the range dirty but unlocked; without the
            // commit it stays dirty and locked for the dirtier. In both cases the CTO lives on and
            // is finished further down.
            dirty->MarkRangeDirty();
            cache.UnlockRange(*dirty);
            if (c.dirty == Dirty::Committed)
                dirtier.commit();
        }
        // Must be read before the cut, which may destroy the range object it comes from.
        DataStore* oldStore = c.seeds.empty() ? nullptr : FindCRO(cache, 0, c.seeds[0].first)->mStore;

        // Created after all other transactions of the row and therefore the newest of them.
        IOTracker newer(IOTracker::RW);
        IOTracker& cutter = c.by == Cutter::Older ? older : c.by == Cutter::Newer ? newer : dirtier;
        DataStore* data = c.add ? NewData(c.length, 0xAB) : nullptr;
        // The bypass lasts for the cut only, so the checks below lock in the normal way again.
        LockObjectBase::bypass = c.bypass;
        const StatusCode status = c.add ? cache.AddRange(0, c.base, c.length, *data, cutter)
                                        : cache.InvalidateRange(0, c.base, c.length, cutter);
        LockObjectBase::bypass = false;
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(SetRanges(cache, 0), c.expected);
        CutRun run{cache, data, added, oldStore, cutter.getID()};
        if (c.more)
            c.more(run);

        // The journal finishes with its CTO, letting its ranges go.
        if (dirty != nullptr) {
            // The dirty CTO must be finished even if its range has been cut away, because it still
            // refers to its range objects. Without this the count at the end of the row would not
            // come back to the baseline.
            dirty->MarkRangeClean();
            dirty->PreventEviction();
            dirtier.commit();
            dirty->AllowEviction();
        }

        // What is cached reads as the medium, the added data and the seeds'
        // stores at their offsets, without reading the medium again.
        const uint32_t reads = cache.mReads.load();
        for (const Range& r : c.expected) {
            std::vector<uint8_t> expected = PatternBytes(0, r.first, uint32_t(r.second - r.first));
            // Only pieces inside the cut carry the new fill 0xAB. Pieces outside it must still
            // show the medium's pattern at their own position, which also proves that the second
            // half of a split range starts at the right offset in the shared store.
            if (c.add && r.first >= c.base && r.second <= c.base + c.length)
                expected.assign(expected.size(), 0xAB);
            else if (c.added != none && r == c.added)
                expected.assign(expected.size(), 0x77);
            EXPECT_EQ(Read(0, r.first, uint32_t(r.second - r.first)), expected) << r.first;
        }
        EXPECT_EQ(cache.mReads.load(), reads);

        // Nothing is left behind.
        cache.Flush(false);
        // After the flush as many range objects exist as before the row, so neither the pieces of
        // a split nor a range cut away is left over.
        EXPECT_EQ(ObjectPool<CRO>::mAllocated.load(), objects);
        m_cache.reset();
    }
}

// The writer waits for [0, 16) to be unlocked, then cuts [4, 12) out of it. While it waits it
// takes a newer ID, so that its range does not look older than transactions started in the
// meantime.
TEST_F(CacheTest, AddingOverAHeldRangeWaitsAndComesOutNewer)
{
    FileRangeCache& cache = MakeCache();
    IOTracker holder(IOTracker::READ_ONLY);
    CacheTrackerObject* held = nullptr;
    ASSERT_EQ(cache.LockAndLookupRange(0, 0, 16, held, holder, 0), StatusCode::Success);

    IOTracker writer(IOTracker::RW);
    const uint64_t before = writer.getID();
    std::atomic<bool> added{false};
    std::thread other([&] {
        DataStore* data = NewData(8, 0x42);
        EXPECT_EQ(cache.AddRange(0, 4, 8, *data, writer), StatusCode::Success);
        added = true;
    });
    LetOthersRun();
    // Not added yet, as the holder still has the range. The writer's ID is compared only after the
    // join, because the other task may change it until then.
    EXPECT_FALSE(added.load());
    // A transaction started while the writer waited.
    IOTracker meanwhile(IOTracker::READ_ONLY);
    cache.UnlockRange(*held);
    other.join();
    // The IDs ascend in the order before, meanwhile, the writer after its wait.
    EXPECT_GT(writer.getID(), meanwhile.getID());
    EXPECT_GT(writer.getID(), before);
    EXPECT_EQ(FindCRO(cache, 0, 4)->mCreatingTransID, writer.getID());
    EXPECT_EQ(SetRanges(cache, 0), (Ranges{{0, 4}, {4, 12}, {12, 16}}));
}

// The waiter pins the range it waits for; the range goes meanwhile (a gap
// unlocked without data) and the waiter, finding nothing left, is done.
TEST_F(CacheTest, InvalidationWhoseRangeWentWhileItWaitedSucceeds)
{
    FileRangeCache& cache = MakeCache();
    IOTracker holder(IOTracker::READ_ONLY);
    CacheTrackerObject* gap = nullptr;
    ASSERT_EQ(cache.LockRange(0, 0, 8, gap, holder, 0), StatusCode::Success);
    std::atomic<bool> done{false};
    // Written by the other task and read only after the join.
    StatusCode result;
    std::thread other([&] {
        IOTracker iot(IOTracker::READ_ONLY);
        result = cache.InvalidateRange(0, 0, 8, iot);
        done = true;
    });
    LetOthersRun();
    EXPECT_FALSE(done.load());
    // Counted while the gap is still in the set. The unlock removes it from the set, but the
    // waiter's pin keeps the object alive until the waiter has finished.
    const uint32_t objects = ObjectPool<CRO>::mAllocated.load();
    cache.UnlockRange(*gap);
    other.join();
    EXPECT_EQ(result, StatusCode::Success);
    EXPECT_TRUE(SetRanges(cache, 0).empty());
    // The last of its waiters ended the range object.
    EXPECT_EQ(ObjectPool<CRO>::mAllocated.load(), objects - 1);
}

// Each row is refused before the store is taken over, so its reference count is still 1 and the
// caller frees it. In the second row the store has 4 elements for a range of 8.
TEST_F(CacheTest, RefusedAddLeavesTheDataWithTheCaller)
{
    FileRangeCache& cache = MakeCache();
    IOTracker iot(IOTracker::RW);
    const struct {
        const char* name;
        uint32_t set;
        uint64_t base;
        uint32_t length;
        uint32_t dataElements;
        StatusCode expected;
    } cases[] = {
        {"length 0", 0, 0, 0, 4, StatusCode::CACHE_InvalidLength},
        {"data shorter than the range", 0, 0, 8, 4, StatusCode::CACHE_InvalidLength},
        {"range wraps", 0, UINT64_MAX - 1, 4, 4, StatusCode::CACHE_InvalidRange},
        {"undeclared set", 4, 0, 4, 4, StatusCode::CACHE_InvalidSet},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataStore* data = NewData(c.dataElements, 1);
        EXPECT_EQ(cache.AddRange(c.set, c.base, c.length, *data, iot), c.expected);
        EXPECT_EQ(data->mRefCount.load(), 1);
        data->DecRef();
    }
    // Not even a valid set number makes a set if the call is refused for another reason.
    EXPECT_EQ(cache.GetNumberOfSets(), 0u);
}

TEST_F(CacheTest, ClearingASetPausesEveryTwentyRanges)
{
    FileRangeCache& cache = MakeCache(64, 4);
    IOTracker iot(IOTracker::RW);
    // 45 single elements at 0, 2, 4 and so on up to 88, so no two of them touch. Together with the
    // 4 elements of set 1 they fit in the 64 blocks, and eviction cannot thin them out beforehand.
    for (uint32_t i = 0; i < 45; ++i) {
        DataStore* data = NewData(1, static_cast<uint8_t>(i));
        ASSERT_EQ(cache.AddRange(2, i * 2, 1, *data, iot), StatusCode::Success);
    }
    Seed(1, 0, 4);
    const uint64_t start = tick64Get();
    cache.ClearSet(2);
    // 45 ranges mean a pause after the 20th and after the 40th, so at least 2 ticks pass.
    EXPECT_GE(tick64Get() - start, 2u);
    EXPECT_TRUE(SetRanges(cache, 2).empty());
    EXPECT_EQ(SetRanges(cache, 1), (Ranges{{0, 4}}));
    // Clearing empties the set but does not remove it: sets 0 to 2 still exist, and the one LRU
    // entry left is the range of set 1.
    EXPECT_EQ(cache.GetNumberOfSets(), 3u);
    EXPECT_EQ(cache.mPool->mLRU.Count(), 1u);
}

// A locked range is waited for and then removed; ClearSet does not skip it the way it keeps a
// pinned one.
TEST_F(CacheTest, ClearingWaitsForAHeldRange)
{
    FileRangeCache& cache = MakeCache();
    IOTracker iot(IOTracker::READ_ONLY);
    CacheTrackerObject* held = nullptr;
    ASSERT_EQ(cache.LockAndLookupRange(0, 0, 8, held, iot, 0), StatusCode::Success);
    std::atomic<bool> cleared{false};
    std::thread other([&] {
        cache.ClearSet(0);
        cleared = true;
    });
    LetOthersRun();
    EXPECT_FALSE(cleared.load());
    cache.UnlockRange(*held);
    other.join();
    EXPECT_TRUE(SetRanges(cache, 0).empty());
}

// Unlike ClearSet this removes the sets themselves, so the count falls to 0. The blocks all return
// to the pool, and nothing is written to the medium on the way.
TEST_F(CacheTest, FlushForgetsEverySet)
{
    FileRangeCache& cache = MakeCache();
    Seed(0, 0, 8);
    Seed(3, 16, 8);
    cache.Flush(false);
    EXPECT_EQ(cache.GetNumberOfSets(), 0u);
    EXPECT_NE(Dump(true).find("Number of sets = 0\nLRU entries found: 0\n"), std::string::npos);
    EXPECT_EQ(cache.mPool->GetAvailableEntries(), cache.mPool->GetNumEntries());
    EXPECT_EQ(cache.mWrites.load(), 0u);
}

TEST_F(CacheTest, WriteRangeWritesThroughAndAFailureDropsTheData)
{
    FileRangeCache& cache = MakeCache();
    IOTracker iot(IOTracker::RW);
    CacheTrackerObject* cto = nullptr;
    ASSERT_EQ(cache.LockAndLookupRange(0, 0, 8, cto, iot, 0), StatusCode::Success);
    // Changes the cached blocks through the window; the medium gets the new bytes only with
    // WriteRange.
    cto->mWindow.PatternFill(0x01020304);
    ASSERT_EQ(cache.WriteRange(*cto, iot), StatusCode::Success);
    const std::vector<uint8_t> written = WindowBytes(cto->mWindow);
    cache.UnlockRange(*cto);
    std::vector<uint8_t> onFile(8 * kElement);
    // Reads the file directly, past the cache, so it proves that the bytes were written through
    // and are not just cached.
    cache.ReadFile(0, 0, onFile.data(), 8);
    EXPECT_EQ(onFile, written);
    EXPECT_EQ(Read(0, 0, 8), written);

    // A failed write leaves no data that nobody else holds; the gaps go at unlock.
    Seed(0, 8, 8);
    // The request spans the two ranges [0, 8) and [8, 16), so the failure has to drop the data of
    // both. The unlock then finds two ranges without data and removes them.
    ASSERT_EQ(cache.LockAndLookupRange(0, 0, 16, cto, iot, 0), StatusCode::Success);
    cache.failWrite = true;
    EXPECT_EQ(cache.WriteRange(*cto, iot), StatusCode::WriteError);
    for (CRO* c : cto->mCROs)
        EXPECT_EQ(c->mStore, nullptr);
    EXPECT_EQ(cto->mWindow.GetLength(), 0u);
    cache.UnlockRange(*cto);
    EXPECT_TRUE(SetRanges(cache, 0).empty());
    EXPECT_EQ(cache.mPool->mLRU.Count(), 0u);
}

// The extra window holds a reference to the range's store, so ClearCTO must leave the data where
// it is, and the range survives the unlock. The window is gone by the end of the test, before
// TearDown destroys the cache.
TEST_F(CacheTest, ClearCTOKeepsDataHeldElsewhere)
{
    FileRangeCache& cache = MakeCache();
    Seed(0, 0, 8);
    DataWindow elsewhere(*FindCRO(cache, 0, 0)->mStore, 0, kElement);
    IOTracker iot(IOTracker::RW);
    CacheTrackerObject* cto = nullptr;
    ASSERT_EQ(cache.LockAndLookupRange(0, 0, 8, cto, iot, 0), StatusCode::Success);
    cache.ClearCTO(*cto);
    EXPECT_NE(cto->mCROs[0]->mStore, nullptr);
    cache.UnlockRange(*cto);
    EXPECT_EQ(SetRanges(cache, 0), (Ranges{{0, 8}}));
}

TEST_F(CacheTest, SecondAllowEvictionEndsTheCTO)
{
    FileRangeCache& cache = MakeCache();
    IOTracker iot(IOTracker::READ_ONLY);
    CacheTrackerObject* cto = nullptr;
    ASSERT_EQ(cache.LockAndLookupRange(0, 0, 8, cto, iot, 0), StatusCode::Success);
    DataStore* store = cto->mCROs[0]->mStore;
    // Two pins, so the store has 3 references: one of the cached range and one for each pin. As
    // long as they last the eviction pass finds nothing to free.
    CommitPinned(*cto, iot, 2);
    EXPECT_FALSE(cto->AllEvictable());
    EXPECT_EQ(store->mRefCount.load(), 3);
    EXPECT_EQ(cache.mPool->mLRU.FreeLeastRecentlyUsed(8, false), StatusCode::MP_NoFreeEntriesOnLRU);
    const uint32_t ctos = ObjectPool<CacheTrackerObject>::mAllocated.load();
    cto->AllowEviction();
    EXPECT_EQ(ObjectPool<CacheTrackerObject>::mAllocated.load(), ctos);
    EXPECT_EQ(cto->mEvictionLocks, 1u);
    // The last pin ends the CTO, so cto must not be used after this call. The store stays
    // reachable because the cached range still has its reference, now the only one, and the range
    // can be evicted.
    cto->AllowEviction();
    EXPECT_EQ(ObjectPool<CacheTrackerObject>::mAllocated.load(), ctos - 1);
    EXPECT_EQ(store->mRefCount.load(), 1);
    EXPECT_EQ(cache.mPool->mLRU.FreeLeastRecentlyUsed(8, false), StatusCode::Success);
}

// Follows one pinned range through the ways a range can leave the cache. Clearing and flushing
// keep it in its set, while the unpinned [16, 24) goes. Only a newer invalidation takes it out of
// the set.
TEST_F(CacheTest, PinnedDataOutlivesClearSetFlushAndCuts)
{
    FileRangeCache& cache = MakeCache();
    Seed(0, 16, 8);
    IOTracker iot(IOTracker::READ_ONLY);
    CacheTrackerObject* cto = nullptr;
    ASSERT_EQ(cache.LockAndLookupRange(0, 0, 8, cto, iot, 0), StatusCode::Success);
    CommitPinned(*cto, iot, 1);

    // Not on disk yet: the set keeps it.
    cache.ClearSet(0);
    EXPECT_EQ(SetRanges(cache, 0), (Ranges{{0, 8}}));
    cache.Flush(true);
    EXPECT_EQ(SetRanges(cache, 0), (Ranges{{0, 8}}));
    EXPECT_EQ(Read(0, 0, 8), PatternBytes(0, 0, 8));

    // Cut away by a newer transaction: out of the set, alive for the journal.
    IOTracker later(IOTracker::READ_ONLY);
    // The later transaction is newer than the one that read the range, so the range is not spared.
    // It leaves the set at once but is only marked retired, because the CTO still needs it.
    ASSERT_EQ(cache.InvalidateRange(0, 0, 8, later), StatusCode::Success);
    EXPECT_TRUE(SetRanges(cache, 0).empty());
    EXPECT_EQ(cto->mCROs[0]->mRetired, true);
    // Drops the last pin, after which the flush can give back all blocks and forget the sets.
    cto->AllowEviction();
    cache.Flush(true);
    EXPECT_EQ(cache.GetNumberOfSets(), 0u);
    EXPECT_EQ(cache.mPool->GetAvailableEntries(), cache.mPool->GetNumEntries());
}

// ---------------------------------------------------------------------------
// The pool's LRU

TEST_F(CacheTest, ReadingFourTimesThePoolSucceedsByEviction)
{
    // 32 blocks against 128 elements read in pieces of 8. By the time the second round starts, the
    // earliest pieces have been evicted, and each miss pushes out the piece that would be needed
    // soonest. So both rounds miss throughout, 2 times 16 reads, and at most 32 / 8 = 4 ranges are
    // cached at a time.
    FileRangeCache& cache = MakeCache(32);
    for (uint32_t round = 0; round < 2; ++round)
        for (uint64_t base = 0; base < 4 * 32; base += 8)
            ASSERT_EQ(Read(1, base, 8), PatternBytes(1, base, 8)) << base;
    EXPECT_EQ(cache.mReads.load(), 32u);
    EXPECT_LE(cache.mPool->mLRU.Count(), 4u);
    EXPECT_EQ(SetRanges(cache, 1).size(), cache.mPool->mLRU.Count());
}

// The front of the LRU list is the next to be evicted. Locking [0, 2) again moves it to the back,
// which brings [2, 4) to the front.
TEST_F(CacheTest, RelockedRangeBecomesMostRecentlyUsed)
{
    FileRangeCache& cache = MakeCache();
    Seed(0, 0, 2);
    Seed(0, 2, 2);
    EXPECT_EQ(cache.mPool->mLRU.mLRUList.first()->GetCRO()->GetRangeBase(), 0u);
    Seed(0, 0, 2);
    EXPECT_EQ(cache.mPool->mLRU.mLRUList.first()->GetCRO()->GetRangeBase(), 2u);
    // Eviction asks for what is missing only: the least recently used goes.
    EXPECT_EQ(cache.mPool->mLRU.FreeLeastRecentlyUsed(2, false), StatusCode::Success);
    EXPECT_EQ(SetRanges(cache, 0), (Ranges{{0, 2}}));
}

// Each row puts one obstacle in the way of evicting the only cached range. The pass must report
// that nothing was freed and leave the range on the LRU, or it could never be evicted once the
// obstacle is gone.
TEST_F(CacheTest, NothingEvictableLeavesTheRangeOnTheLRU)
{
    const struct {
        const char* name;
        std::function<void(FileRangeCache&, CRO&)> hold;
    } cases[] = {
        {"dirty", [](FileRangeCache&, CRO& c) { c.mDirtyCount = 1; }},
        {"store held", [](FileRangeCache&, CRO& c) { c.mStore->IncRef(); }},
        {"range lock held", [](FileRangeCache&, CRO& c) { c.mLock.LockExclusive(); }},
        {"bypass", [](FileRangeCache&, CRO&) { LockObjectBase::bypass = true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileRangeCache& cache = MakeCache(8);
        Seed(0, 0, 4);
        CRO& cro = *FindCRO(cache, 0, 0);
        c.hold(cache, cro);
        EXPECT_EQ(cache.mPool->mLRU.FreeLeastRecentlyUsed(4, false),
                  StatusCode::MP_NoFreeEntriesOnLRU);
        // Ends the last row's obstacle, and has to happen before the range's lock is looked at
        // below.
        LockObjectBase::bypass = false;
        EXPECT_EQ(cache.mPool->mLRU.Count(), 1u);
        EXPECT_TRUE(cro.mLRUNode.active);
        // Undone again, it goes.
        cro.mDirtyCount = 0;
        // The undoing is the same for all rows: a count of 2 occurs only where the row took a
        // reference, and the lock is held only where the row locked it.
        if (cro.mStore->mRefCount.load() == 2)
            cro.mStore->DecRef();
        if (CacheRangeTracker::IsHeld(cro))
            cro.mLock.LockRelease();
        EXPECT_EQ(cache.mPool->mLRU.FreeLeastRecentlyUsed(4, false), StatusCode::Success);
        EXPECT_TRUE(SetRanges(cache, 0).empty());
    }
}

// The second argument decides about dirty ranges: with true the pass takes the range that it
// refuses with false.
TEST_F(CacheTest, DirtyRangesGoWhenTheEvictionPassIsToldTo)
{
    FileRangeCache& cache = MakeCache(8);
    Seed(0, 0, 4);
    FindCRO(cache, 0, 0)->mDirtyCount = 1;
    EXPECT_EQ(cache.mPool->mLRU.FreeLeastRecentlyUsed(4, true), StatusCode::Success);
    EXPECT_TRUE(SetRanges(cache, 0).empty());
}

// All three ranges have an extra reference, so the pass fails. It moves the oldest one to the
// back, turning 0, 2, 4 into 2, 4, 0, so that the next pass starts with another range.
TEST_F(CacheTest, FruitlessTurnMakesTheOldestTheNewest)
{
    FileRangeCache& cache = MakeCache(8);
    Seed(0, 0, 2);
    Seed(0, 2, 2);
    Seed(0, 4, 2);
    for (uint64_t base : {0, 2, 4})
        FindCRO(cache, 0, base)->mStore->IncRef();
    EXPECT_EQ(cache.mPool->mLRU.FreeLeastRecentlyUsed(2, false), StatusCode::MP_NoFreeEntriesOnLRU);
    std::vector<uint64_t> order;
    for (auto it = cache.mPool->mLRU.mLRUList.begin(); it != cache.mPool->mLRU.mLRUList.end(); ++it)
        order.push_back(it->GetCRO()->GetRangeBase());
    EXPECT_EQ(order, (std::vector<uint64_t>{2, 4, 0}));
    // Drops the extra references again, so that the ranges can go with the cache.
    for (uint64_t base : {0, 2, 4})
        FindCRO(cache, 0, base)->mStore->DecRef();
}

TEST_F(CacheDeathTest, LRUMisuseIsFatal)
{
    buftest::UseThreadsafeDeathTests();
    FileRangeCache& cache = MakeCache(8);
    Seed(0, 0, 2);
    CRO& cro = *FindCRO(cache, 0, 0);
    MemoryPool::LRU& lru = cache.mPool->mLRU;
    // The range was put on the LRU by Seed, so adding it a second time is the misuse.
    EXPECT_REPORT(lru.AddToLRU(cro),
                  "Assertion failed: cro.mLRUNode.active \\(1\\) asserted to be  == false \\(0\\)");
    // Taken off for real, so that the next two calls deal with a range that is not on the list.
    lru.RemoveFromLRU(cro);
    EXPECT_REPORT(lru.RemoveFromLRU(cro), "Assertion failed: cro.mLRUNode.active");
    EXPECT_REPORT(lru.MarkMostRecentlyUsed(cro), "Assertion failed: cro.mLRUNode.active");
    // Puts the range back where the cache expects it before the fixture destroys the cache.
    lru.AddToLRU(cro);
}

// ---------------------------------------------------------------------------
// Diagnostics

TEST_F(CacheTest, DumpShowsSetsRangesAndTheLRU)
{
    FileRangeCache& cache = MakeCache();
    const std::string empty = Dump(true);
    // rfind with position 0 matches only at the start of the string, so this checks the beginning
    // of the dump.
    EXPECT_EQ(empty.rfind("FILE CACHE RANGE TRACKER'S STATE\ncurrent IOTracker = 0x", 0), 0u);
    EXPECT_NE(empty.find("MEMORY POOL'S STATE\n"), std::string::npos);
    EXPECT_NE(empty.find(" entries on LRU: 0\nNumber of sets = 0\nLRU entries found: 0\n"),
              std::string::npos);

    Seed(1, 0, 8);
    IOTracker iot(IOTracker::READ_ONLY);
    CacheTrackerObject* cto = nullptr;
    // Locked without a lookup, so the dump shows a locked range without a store beside the clean,
    // unlocked one.
    ASSERT_EQ(cache.LockRange(1, 16, 4, cto, iot, 0), StatusCode::Success);
    const std::string s = Dump(true);
    cache.UnlockRange(*cto);
    // Two sets exist, but the empty set 0 is left out of the listing. The range lines print the
    // last element and not the end: [0, 8) appears as 0 - 7.
    EXPECT_NE(s.find("Number of sets = 2\n\nSet# 1\nCRO "), std::string::npos);
    EXPECT_NE(s.find(" STATE stored: 0x0000000000000000 - 0x0000000000000007 (8 entries) range: = "
                     "0x0000000000000000 - 0x0000000000000007 (8 entries)\nStatus: CLEAN On memory Pool: "),
              std::string::npos);
    EXPECT_NE(s.find(" On an LRU list. Unlocked. Creating transID 0x"), std::string::npos);
    // The locked range must name its holder, so the expected text is built from this transaction's
    // ID with the same HexPrint.
    EXPECT_NE(s.find("Status: CLEAN Not on an LRU list. LOCKED by transactionID " +
                     [&] {
                         std::ostringstream id;
                         id << HexPrint(iot.getID(), 3);
                         return id.str();
                     }() + "\nno store allocated\n"),
              std::string::npos);
    EXPECT_NE(s.find("LRU entries found: 1\n"), std::string::npos);
    // By now the gap is unlocked and gone, but its set remains, and the short dump still counts
    // both sets.
    EXPECT_NE(Dump(false).find(" entries on LRU: 1\nNumber of sets = 2\n"), std::string::npos);
}

// The CTO prints its end exclusively, 8 + 4 = 0xc, unlike the range lines in the dump. It must be
// printed before the unlock, while it still has its ranges.
TEST_F(CacheTest, CTOPrintShowsItsRanges)
{
    FileRangeCache& cache = MakeCache();
    IOTracker iot(IOTracker::READ_ONLY);
    CacheTrackerObject* cto = nullptr;
    ASSERT_EQ(cache.LockAndLookupRange(2, 8, 4, cto, iot, 0), StatusCode::Success);
    std::ostringstream out;
    out << *cto;
    cache.UnlockRange(*cto);
    EXPECT_NE(out.str().find(" STATE set: 2 range: 0x0000000000000008 - 0x000000000000000c "
                             "(4 entries) mLen = 4 # evictionLocks 0\nCRO "),
              std::string::npos);
    EXPECT_EQ(out.str().rfind("CTO 0x", 0), 0u);
}

TEST_F(CacheTest, ConsistencyCheckPassesACleanCacheAndFindsAChangedByte)
{
    FileRangeCache& cache = MakeCache();
    Seed(0, 0, 8);
    Seed(0, 8, 8);
    Seed(0, 32, 4);
    Seed(2, 0, 4);
    std::ostringstream out;
    EXPECT_EQ(cache.internalConsistencyCheck(out, false), StatusCode::Success);
    // One dot for each range that compares equal, three in set 0 and one in set 2. Set 1 is empty
    // and not mentioned.
    EXPECT_EQ(out.str(), "Checking Set 0 ...\nChecking Set 2 .\n");
    // The copies made for the comparison must not stay behind on the LRU.
    EXPECT_EQ(cache.mPool->mLRU.Count(), 4u);

    // One byte of the medium changes behind the cache's back.
    uint8_t sector[kElement];
    // Element 9 lies in the range [8, 16), so that range alone must be reported. The file is
    // written directly, which leaves the cached bytes as they were.
    cache.ReadFile(0, 9, sector, 1);
    sector[17] ^= 0xFF;
    cache.WriteFile(0, 9, sector, 1);
    std::ostringstream bad;
    EXPECT_EQ(cache.internalConsistencyCheck(bad, false), StatusCode::CLT_CachedDataNotConsistent);
    // The bad range gets its report in place of a dot. The check goes on with [32, 36) and with
    // set 2, and the failure shows in the status at the end.
    EXPECT_EQ(bad.str(),
              "Checking Set 0 .\nRange 0x0000000000000008-0x0000000000000010 INCONSISTENT\n"
              " ERROR entries on disk != cache (set, rangestart, length)=(0,0x0000000000000008,8)"
              " ERROR: cache != disk\n.\nChecking Set 2 .\n");
    std::ostringstream verbose;
    EXPECT_EQ(cache.internalConsistencyCheck(verbose, true), StatusCode::CLT_CachedDataNotConsistent);
    EXPECT_NE(verbose.str().find("\nRange 0x0000000000000000-0x0000000000000008 checked ok"),
              std::string::npos);
    EXPECT_NE(verbose.str().find("DISK COPY\n"), std::string::npos);
    EXPECT_NE(verbose.str().find("CACHE COPY\n"), std::string::npos);
    EXPECT_EQ(cache.mPool->mLRU.Count(), 4u);
}

// Of the four ranges in set 0 only [0, 4) can be compared. The locked, the dirty and the empty one
// each get a line of their own, and none of them makes the check fail. The gap [20, 24) is locked
// too, but it is reported as having no store.
TEST_F(CacheTest, ConsistencyCheckReportsWhatItCannotCompare)
{
    FileRangeCache& cache = MakeCache();
    Seed(0, 0, 4);
    Seed(0, 4, 4);
    Seed(0, 8, 4);
    Seed(1, 0, 4);
    IOTracker iot(IOTracker::READ_ONLY);
    CacheTrackerObject* held = nullptr;
    ASSERT_EQ(cache.LockRange(0, 4, 4, held, iot, 0), StatusCode::Success);
    CacheTrackerObject* gap = nullptr;
    ASSERT_EQ(cache.LockRange(0, 20, 4, gap, iot, 0), StatusCode::Success);
    FindCRO(cache, 0, 8)->mDirtyCount = 1;
    std::ostringstream out;
    EXPECT_EQ(cache.internalConsistencyCheck(out, false), StatusCode::Success);
    // Dirty mark and locks are undone before the second check, so that it can compare all ranges
    // up to the read error.
    FindCRO(cache, 0, 8)->mDirtyCount = 0;
    cache.UnlockRange(*held);
    cache.UnlockRange(*gap);
    EXPECT_EQ(out.str(),
              "Checking Set 0 .\nRange 0x0000000000000004-0x0000000000000008 is LOCKED... skipping\n"
              "\nRange 0x0000000000000008-0x000000000000000c is dirty\n"
              "\nRange 0x0000000000000014-0x0000000000000018 has no store\n\n"
              "Checking Set 1 .\n");

    // A read error ends the set's check; the next set is still checked.
    cache.failRead = [](uint32_t set, uint64_t base, uint32_t) { return set == 0 && base == 4; };
    std::ostringstream failed;
    EXPECT_EQ(cache.internalConsistencyCheck(failed, false), StatusCode::ReadError);
    EXPECT_EQ(failed.str(),
              "Checking Set 0 .\nERROR: reading range 0x0000000000000004-0x0000000000000008 from "
              "disk\n\nChecking Set 1 .\n");
}

// A committed range stays pinned by the journal until its spill writes it
// home: until then the medium may hold older bytes, which is no fault.
TEST_F(CacheTest, ConsistencyCheckSkipsARangeTheJournalHasNotWrittenHome)
{
    FileRangeCache& cache = MakeCache();
    Seed(0, 16, 4);
    IOTracker iot(IOTracker::READ_ONLY);
    CacheTrackerObject* cto = nullptr;
    ASSERT_EQ(cache.LockAndLookupRange(0, 0, 8, cto, iot, 0), StatusCode::Success);
    std::vector<uint8_t> newer = PatternBytes(0, 0, 8);
    // Turns the pattern into bytes that surely differ from the medium's, as XOR with a non-zero
    // value changes each byte. They go into the window only, without WriteRange, so medium and
    // cache disagree until they are written home.
    for (uint8_t& b : newer)
        b ^= 0x5A;
    DataBuffer in{uint32_t(newer.size()), newer.data()};
    cto->mWindow.Write(in);
    CommitPinned(*cto, iot, 1);
    std::ostringstream pinned;
    // Success in spite of the difference: the pinned range is skipped with a note, and the dot
    // belongs to [16, 20).
    EXPECT_EQ(cache.internalConsistencyCheck(pinned, false), StatusCode::Success);
    EXPECT_EQ(pinned.str(),
              "Checking Set 0 \nRange 0x0000000000000000-0x0000000000000008 is in the journal... skipping\n.\n");

    // Written home and unpinned, the range compares again.
    cache.WriteFile(0, 0, newer.data(), 8);
    // Only now can the range be compared, which gives it a dot of its own beside that of [16, 20).
    cto->AllowEviction();
    std::ostringstream home;
    EXPECT_EQ(cache.internalConsistencyCheck(home, false), StatusCode::Success);
    EXPECT_EQ(home.str(), "Checking Set 0 ..\n");
    EXPECT_EQ(Read(0, 0, 8), newer);
}

// An eviction pass inside the check's own read must not take the check's
// scratch copy for a member of the set.
TEST_F(CacheTest, ConsistencyCheckCopyIsNeverEvicted)
{
    FileRangeCache& cache = MakeCache(16);
    Seed(0, 0, 4);
    Seed(0, 4, 4);
    Seed(0, 8, 4);
    // The pass asks for 1000 blocks out of a pool of 16, so it takes whatever can be evicted. The
    // scratch test limits it to reads made by the check itself.
    cache.afterRead = [&](CRO& cro) {
        if (cro.mScratch)
            cache.mPool->mLRU.FreeLeastRecentlyUsed(1000, false);
    };
    std::ostringstream out;
    EXPECT_EQ(cache.internalConsistencyCheck(out, false), StatusCode::Success);
    cache.afterRead = nullptr;
    // The range under check stayed; the others were evicted by the pass.
    EXPECT_EQ(out.str(), "Checking Set 0 .\n");
    EXPECT_EQ(SetRanges(cache, 0), (Ranges{{0, 4}}));
    EXPECT_EQ(Read(0, 0, 12), PatternBytes(0, 0, 12));
}

// The check holds a range while its read evicts (taking the tracker lock);
// a locker of that range meanwhile must wait without the tracker lock.
TEST_F(CacheTest, ConsistencyCheckAndLockerOfItsRangeBothFinish)
{
    FileRangeCache& cache = MakeCache(8);
    Seed(0, 0, 4);
    Seed(0, 4, 4);  // the pool is full
    std::atomic<bool> lockerStarted{false};
    std::atomic<bool> lockerDone{false};
    std::thread locker;
    // Runs before the check's own read. Reads by the locker are not scratch and return at once,
    // and the exchange lets only the first scratch read start a thread, so locker is assigned
    // once.
    cache.beforeRead = [&](CRO& cro) {
        if (!cro.mScratch || lockerStarted.exchange(true))
            return;
        locker = std::thread([&] {
            IOTracker iot(IOTracker::READ_ONLY);
            CacheTrackerObject* cto = nullptr;
            EXPECT_EQ(cache.LockAndLookupRange(0, 0, 4, cto, iot, 0), StatusCode::Success);
            EXPECT_EQ(WindowBytes(cto->mWindow), PatternBytes(0, 0, 4));
            cache.UnlockRange(*cto);
            lockerDone = true;
        });
        // Gives the locker time to reach its wait for [0, 4), which the check holds. Only then
        // does the check's read go on and need room in the full pool.
        LetOthersRun();
    };
    std::ostringstream out;
    EXPECT_EQ(cache.internalConsistencyCheck(out, false), StatusCode::Success);
    // The join comes before the hook is reset, because the locker's own reads may still call it.
    locker.join();
    EXPECT_TRUE(lockerDone.load());
    cache.beforeRead = nullptr;
}

// A dump of element 2 reads it through the cache, which leaves [2, 3) behind, and prints the same
// as a byteDump of the medium's bytes. A refused read prints its status in place of the dump and
// returns it too.
TEST_F(CacheTest, SectorDumpReadsThroughTheCache)
{
    FileRangeCache& cache = MakeCache();
    IOTracker iot(IOTracker::READ_ONLY);
    std::ostringstream out;
    EXPECT_EQ(cache.dumpSectors(0, 2, 1, iot, true, out), StatusCode::Success);
    std::ostringstream expected;
    const std::vector<uint8_t> bytes = PatternBytes(0, 2, 1);
    byteDump(bytes.data(), bytes.size(), expected);
    EXPECT_EQ(out.str(), expected.str());
    EXPECT_EQ(SetRanges(cache, 0), (Ranges{{2, 3}}));

    std::ostringstream failed;
    EXPECT_EQ(cache.dumpSectors(0, 2, 0, iot, false, failed), StatusCode::CACHE_InvalidLength);
    EXPECT_EQ(failed.str(), "read failed : status code StatusCode::CACHE_InvalidLength\n");
}

// The last argument asks for a reset, which prints nothing. The loop carries its position forward
// from title to title, so it checks their order as well as their presence.
TEST_F(CacheTest, PerfInfoPrintsTitlesOrResetsSilently)
{
    std::ostringstream reset;
    CacheRangeTracker::PerfInfo(reset, true, true);
    EXPECT_EQ(reset.str(), "");
    std::ostringstream out;
    CacheRangeTracker::PerfInfo(out, true, false);
    const std::string s = out.str();
    size_t at = 0;
    for (const char* title : {"Cache Lookup timings:\n", "Cache LockMultiple timings:\n",
                              "Cache Lock timings:\n", "Cache Unlock timings:\n",
                              "Cache Add timings:\n", "Cache Invalidate timings:\n"}) {
        at = s.find(title, at);
        ASSERT_NE(at, std::string::npos) << title;
    }
}

// ---------------------------------------------------------------------------
// Many tasks at once

// Every path at once over a small pool: whatever the interleaving, every read
// sees the medium's pattern (all writes write it again) and the structures
// stay whole.
TEST_F(CacheTest, ConcurrentUseKeepsDataAndStructuresWhole)
{
    constexpr uint32_t kSets = 2;
    constexpr uint32_t kElements = 1024;
    // Room for every task's locked ranges at once (pool blocks of locked
    // ranges cannot be evicted), yet a fifth of what the sets hold.
    FileRangeCache& cache = MakeCache(384, kSets, kElements);
    constexpr int kThreads = 8;
    constexpr int kOps = 300;
    std::atomic<int> mismatches{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(1000 + t);
            for (int op = 0; op < kOps; ++op) {
                const uint32_t set = rng() % kSets;
                const uint32_t length = 1 + rng() % 8;
                // Keeps base + length below 1024, so that no request leaves the medium's pattern.
                const uint64_t base = rng() % (kElements - length);
                // One draw picks the operation: 55 in 100 read, 15 write, 12 add, 12 invalidate, 2
                // clear a set, 1 flushes, 1 dumps and 2 run the consistency check.
                const int what = rng() % 100;
                if (what < 55) {
                    IOTracker iot(IOTracker::READ_ONLY);
                    CacheTrackerObject* cto = nullptr;
                    // The granularity comes out as 0, 2 or 4, since the remainder is taken first
                    // and then doubled.
                    if (cache.LockAndLookupRange(set, base, length, cto, iot, rng() % 3 * 2) !=
                        StatusCode::Success) {
                        ++failures;
                        // A failed lock leaves nothing to unlock, so the task goes on with its
                        // next operation.
                        continue;
                    }
                    if (WindowBytes(cto->mWindow) != PatternBytes(set, base, length))
                        ++mismatches;
                    cache.UnlockRange(*cto);
                } else if (what < 70) {
                    IOTracker iot(IOTracker::RW);
                    CacheTrackerObject* cto = nullptr;
                    if (cache.LockAndLookupRangeNoRead(set, base, length, cto, iot, 0) !=
                        StatusCode::Success) {
                        ++failures;
                        continue;
                    }
                    // The blocks were not read from the medium, so the whole window is filled
                    // before the write and the unlock; otherwise a later reader could see bytes
                    // that are not the pattern.
                    const std::vector<uint8_t> bytes = PatternBytes(set, base, length);
                    DataBuffer in{static_cast<uint32_t>(bytes.size()),
                                  const_cast<uint8_t*>(bytes.data())};
                    cto->mWindow.Write(in);
                    if (cache.WriteRange(*cto, iot) != StatusCode::Success)
                        ++failures;
                    cache.UnlockRange(*cto);
                } else if (what < 82) {
                    IOTracker iot(IOTracker::RW);
                    DataStore* data = new DataStore(length, kElement);
                    // Counts the elements, so block i gets the pattern of position base + i and
                    // the added data equals what the medium holds.
                    uint32_t i = 0;
                    for (DataBlock& b : data->mStore)
                        cachetest::FillPattern(b.pValue->pBlock, set, base + i++, 1);
                    if (cache.AddRange(set, base, length, *data, iot) != StatusCode::Success)
                        ++failures;
                } else if (what < 94) {
                    IOTracker iot(IOTracker::READ_ONLY);
                    if (cache.InvalidateRange(set, base, length, iot) != StatusCode::Success)
                        ++failures;
                } else if (what < 96) {
                    cache.ClearSet(set);
                } else if (what < 97) {
                    cache.Flush(false);
                } else if (what < 98) {
                    std::ostringstream out;
                    cache.Dump(out, true);
                } else {
                    std::ostringstream out;
                    // Cache and medium hold the same pattern whatever the order of operations, so
                    // a difference found in the middle of the run is a real fault.
                    if (cache.internalConsistencyCheck(out, false) != StatusCode::Success)
                        ++mismatches;
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    std::ostringstream out;
    EXPECT_EQ(cache.internalConsistencyCheck(out, false), StatusCode::Success) << out.str();
    uint32_t ranges = 0;
    for (uint32_t s = 0; s < cache.GetNumberOfSets(); ++s) {
        const Ranges r = SetRanges(cache, s);
        // Each range must end at or before the start of the next, which shows that a set's ranges
        // are still ascending and do not overlap.
        for (size_t i = 1; i < r.size(); ++i)
            EXPECT_LE(r[i - 1].second, r[i].first);
        ranges += static_cast<uint32_t>(r.size());
    }
    // A range is on the LRU once at most, so the LRU cannot be longer than the sets' ranges
    // together.
    EXPECT_LE(cache.mPool->mLRU.Count(), ranges);
    cache.Flush(false);
    // After the flush no block may be missing from the pool; a shortfall would mean that some
    // operation lost a reference on the way.
    EXPECT_EQ(cache.mPool->GetAvailableEntries(), cache.mPool->GetNumEntries());
}

}  // namespace
