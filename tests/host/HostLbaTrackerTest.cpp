// The host LBA cache on a loaded pack with one LUN: read misses (zeros for
// clusters never written, whole clusters cached, queued misses as work units),
// range validation against the LUN's size, post-write sets locked whole or not
// at all and written back entry by entry, and the "/readbuffer" region the
// cache lives in. Every start is a child process on one shared root.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "buffers/CacheTrackerObject.h"
#include "buffers/MemoryPool.h"
#include "cat/MapWriteSupport.h"
#include "host/HostLbaTracker.h"
#include "host/LuAccessor.h"
#include "mgmt/DebugClass.h"
#include "sim/SataDriver.h"
#include "support/ConsoleText.h"

namespace {

using mapwrite::bootWithLun;
using mapwrite::catm;
using mapwrite::clt;
using mapwrite::entries;
using mapwrite::hlbat;
using mapwrite::kCluster;
using mapwrite::kLun;
using mapwrite::pattern;
using mapwrite::WriteSet;
using testsupport::childCheck;

// Reads of the two disks since the last clear.
size_t diskReads()
{
    size_t n = 0;
    for (unsigned slot : {0u, 1u})
        for (const SataOpRecord& op : SataDriver::instance().operationLog(slot))
            n += op.op == SATA_OP_READ ? 1 : 0;
    return n;
}

void clearDiskLog()
{
    SataDriver::instance().setOperationLogging(true);
    for (unsigned slot : {0u, 1u})
        SataDriver::instance().clearOperationLog(slot);
}

void writeClusters(uint64_t firstCluster, const std::vector<uint8_t>& bytes)
{
    // DataBuffer is given a writable pointer, so the const bytes are copied first. Addresses count
    // 512-byte sectors, 8 to a cluster: cluster 20 starts at sector 160.
    std::vector<uint8_t> copy = bytes;
    childCheck(LuAccessor(kLun).Write(DataBuffer{uint32_t(copy.size()), copy.data()}, firstCluster * 8) ==
                   StatusCode::Success,
               "clusters written");
}

std::vector<uint8_t> readThrough(uint64_t lba, uint32_t sectors)
{
    // The 0xEE filling differs from the zeros expected of unwritten clusters, so a sector the
    // cache left unfilled can't pass for one it zeroed.
    std::vector<uint8_t> out(size_t(sectors) * 512, 0xEE);
    IOTracker iot(IOTracker::READ_ONLY);
    childCheck(hlbat().ReadThroughCache(out.data(), kLun, lba, sectors, iot) == StatusCode::Success,
               "read through the cache");
    return out;
}

void dropCached(uint64_t lba, uint32_t sectors)
{
    // Makes later reads of these sectors miss, so that what a test compares comes from the disks
    // and not from data a write may have left cached.
    IOTracker iot(IOTracker::READ_ONLY);
    childCheck(hlbat().InvalidateRange(kLun, lba, sectors, iot) == StatusCode::Success, "range dropped");
}

class HostLbaTrackerTest : public mapwrite::MapWriteTest
{
protected:
    HostLbaTrackerTest() : MapWriteTest("hlbat") {}
};

// ---------------------------------------------------------------------------

void missesReadZerosForNeverWrittenClustersAndCacheWholeClustersChild()
{
    // Runs in a child process, as the boot sets up process-wide state. The _Exit(0) at the end
    // gives the code the test waits for without running static destructors.
    bootWithLun(true);
    clearDiskLog();
    childCheck(readThrough(4096, 24) == std::vector<uint8_t>(24 * 512, 0), "never written: zeros");
    childCheck(diskReads() == 0, "and no disk read for them");

    const std::vector<uint8_t> data = pattern(20, 1);
    writeClusters(20, data);
    dropCached(20 * 8, 8);
    clearDiskLog();
    // Sector 163 is the fourth of cluster 20, so its data lies at byte 3 * 512 = 1536 of the
    // pattern.
    const std::vector<uint8_t> one = readThrough(20 * 8 + 3, 1);
    childCheck(std::memcmp(one.data(), data.data() + 3 * 512, 512) == 0, "the sector's data");
    childCheck(diskReads() > 0, "read from the disks");
    bool whole = false;
    // A range keeps what was asked for (163, length 1) apart from what it stores (160, length 8).
    // Other ranges may be cached too, so one match is enough.
    for (const mapwrite::CachedRange& r : mapwrite::cachedRanges())
        whole = whole || (r.base == 20 * 8 + 3 && r.length == 1 && r.storedBase == 20 * 8 && r.storedLength == 8);
    childCheck(whole, "the sector's range stores the whole cluster");
    std::_Exit(0);
}

TEST_F(HostLbaTrackerTest, MissesReadZerosForNeverWrittenClustersAndCacheWholeClusters)
{
    EXPECT_EXIT(missesReadZerosForNeverWrittenClustersAndCacheWholeClustersChild(), ::testing::ExitedWithCode(0), "");
}

void rangesAreCheckedAgainstTheLunsSizeChild()
{
    bootWithLun(true);
    // The limit is the LUN's size plus 128 sectors of slack, rounded up to a whole cluster: a
    // GetMaxLBA of 1001 gives 1129, which becomes 1136.
    const uint64_t limit = (clt().GetMaxLBA(kLun) + 128 + 7) / 8 * 8;
    const uint32_t luns = clt().GetLunCount();
    // As a deletion leaves a LUN: no blocks, not even the slack's.
    constexpr uint32_t kDeleted = kLun + 1;
    // The formula above would still give 128 for a size of 0. The case below shows that size 0 is
    // treated apart: even the first 8 sectors are refused.
    clt().SetMaxLBA(kDeleted, 0);
    struct Case
    {
        const char* what;
        uint32_t set;
        uint64_t start;
        // May be 0: a start past the limit is refused even though such a range covers no sector.
        uint32_t count;
        StatusCode expected;
    } cases[] = {
        {"ending at the limit", kLun, limit - 8, 8, StatusCode::Success},
        {"one sector more", kLun, limit - 8, 9, StatusCode::CACHE_InvalidRange},
        {"starting past the limit", kLun, limit + 1, 0, StatusCode::CACHE_InvalidRange},
        {"2^31 sectors", kLun, 0, 1u << 31, StatusCode::CACHE_InvalidRange},
        {"the LUN count as set", luns, 0, 8, StatusCode::CACHE_InvalidSet},
        {"a deleted LUN's first cluster", kDeleted, 0, 8, StatusCode::CACHE_InvalidRange},
    };
    for (const Case& c : cases)
        childCheck(hlbat().IsSetAndRangeValid(c.set, c.start, c.count) == c.expected, c.what);
    // The refusal reaches a caller before anything is locked.
    IOTracker iot(IOTracker::READ_ONLY);
    CacheTrackerObject* cto = nullptr;
    childCheck(hlbat().LockRange(kLun, limit - 8, 9, cto, iot, 0) == StatusCode::CACHE_InvalidRange &&
                   cto == nullptr,
               "a lock past the limit is refused");
    std::_Exit(0);
}

TEST_F(HostLbaTrackerTest, RangesAreCheckedAgainstTheLunsSize)
{
    EXPECT_EXIT(rangesAreCheckedAgainstTheLunsSizeChild(), ::testing::ExitedWithCode(0), "");
}

TEST_F(HostLbaTrackerTest, TheReadBufferRegionMustHoldThePoolAndTheFormatBuffer)
{
    // The sizes are one byte apart and pin the smallest region that lets the cache start. One byte
    // less ends the boot with OVU_EDR_EXIT_CODE and a report naming sdInfo.size.
    struct Case
    {
        size_t bytes;
        bool starts;
    } cases[] = {{66322431, false}, {66322432, true}};
    for (const Case& c : cases) {
        // Set in the parent before the child exists, because the boot takes the region's size from
        // it; the usual size is put back after the loop for later tests.
        packtest::readBufferBytes = c.bytes;
        if (c.starts)
            EXPECT_EXIT(
                {
                    bootWithLun(true);
                    HostLbaTracker& cache = hlbat();
                    DataStore* block = cache.FormatMemPool->GetBlocks(1);
                    uint8_t* data = nullptr;
                    uint32_t len = 0;
                    block->begin(0, data, len);
                    childCheck(len == 262144 && data == cache.mFormatBufferAddress, "the format buffer's block");
                    block->DecRef();
                    std::_Exit(0);
                },
                ::testing::ExitedWithCode(0), "")
                << c.bytes;
        else
            EXPECT_EXIT(bootWithLun(true), ::testing::ExitedWithCode(OVU_EDR_EXIT_CODE), "sdInfo.size") << c.bytes;
    }
    packtest::readBufferBytes = kSimReadBufferBytes;
}

// A set locks every entry or none: a refused entry in the middle leaves the
// entries before it unlocked, and no entry holds a tracker object.
void aSetWithARefusedEntryLocksNothingChild()
{
    bootWithLun(true);
    // With the two entries added below, the set holds cluster 10, cluster 12, the refused entry
    // and cluster 14, so good entries stand on both sides of the refusal.
    WriteSet set({{10, 1}, {12, 1}}, 1);
    PostWriteElem::Entry& bad = set.pwe.entries[set.pwe.numTags++];
    bad = PostWriteElem::Entry{clt().GetLunCount(), 0, 8, nullptr, &set.requests[2], &set.iot};
    set.pwe.entries[set.pwe.numTags++] = PostWriteElem::Entry{kLun, 14 * 8, 8, nullptr, &set.requests[3], &set.iot};
    childCheck(hlbat().LockRangeMultiple(set.pwe, 3) == StatusCode::CACHE_InvalidSet, "the entry's refusal");
    for (uint32_t i = 0; i < set.pwe.numTags; ++i)
        childCheck(set.pwe.entries[i].cto == nullptr, "no entry holds a tracker object");
    std::atomic<bool> locked{false};
    // The 24 sectors from 80 span clusters 10 to 12, and so both entries ahead of the refused one.
    // A lock still held on either would keep this thread from setting the flag.
    std::thread other([&] {
        IOTracker iot(IOTracker::RW);
        CacheTrackerObject* cto = nullptr;
        if (hlbat().LockRange(kLun, 10 * 8, 24, cto, iot, 0) == StatusCode::Success) {
            hlbat().UnlockRange(*cto);
            locked = true;
        }
    });
    // The bounded wait comes before the join, since joining a thread stuck on a held range would
    // hang the child instead of failing the check.
    childCheck(testsupport::waitUntil([&] { return locked.load(); }, 5), "the first entries' ranges are free");
    other.join();
    std::_Exit(0);
}

TEST_F(HostLbaTrackerTest, ASetWithARefusedEntryLocksNothing)
{
    EXPECT_EXIT(aSetWithARefusedEntryLocksNothingChild(), ::testing::ExitedWithCode(0), "");
}

// An entry the map refuses in the middle of a set: the others' data goes to
// their own clusters, not shifted onto the next run.
void aSetWithAnEntryTheMapRefusesWritesEveryOtherEntryToItsOwnClustersChild()
{
    bootWithLun(true);
    uint64_t& limit = clt().lbaLimit[kLun];
    const uint64_t saved = limit;
    // 799 is the last sector of cluster 99. Clusters 6, 8, 9 and 30 lie below it, while cluster
    // 200 starts at sector 1600 and is refused.
    limit = 8 * 100 - 1;
    // The refused entry is second and two clusters long, so a write that failed to skip its data
    // would put those bytes on clusters 8 and 9.
    WriteSet set({{6, 1}, {200, 2}, {8, 2}, {30, 1}}, 4);
    const StatusCode rc = set.write();
    // Put back before the checks, so that the drop and the reads below run against the LUN's own
    // limit.
    limit = saved;
    childCheck(rc == StatusCode::Success, "the set succeeds");
    childCheck(set.requests[1].status == StatusCode::CATM_LBAOutOfRange, "the refused entry keeps its code");
    for (uint32_t i : {0u, 2u, 3u})
        childCheck(set.requests[i].status == StatusCode::Success, "the others succeed");
    // Drops clusters 0 to 399. Otherwise a read could return the right data from the cache while
    // the disks hold it in the wrong place.
    dropCached(0, 400 * 8);
    childCheck(readThrough(6 * 8, 8) == set.data[0], "cluster 6");
    childCheck(readThrough(8 * 8, 16) == set.data[2], "clusters 8-9");
    childCheck(readThrough(30 * 8, 8) == set.data[3], "cluster 30");
    // The map is asked directly, because the zeros read from an unmapped cluster look the same as
    // written zeros.
    childCheck(entries(200, 2)[0].MapsNothing() && entries(200, 2)[1].MapsNothing(), "200-201 unmapped");
    std::_Exit(0);
}

TEST_F(HostLbaTrackerTest, ASetWithAnEntryTheMapRefusesWritesEveryOtherEntryToItsOwnClusters)
{
    EXPECT_EXIT(aSetWithAnEntryTheMapRefusesWritesEveryOtherEntryToItsOwnClustersChild(), ::testing::ExitedWithCode(0), "");
}

// A queued miss hands each run of mapped clusters to the slot as one work
// unit and fills clusters never written at once; performing the units fills
// the range.
void aQueuedMissBecomesOneWorkUnitPerRunChild()
{
    bootWithLun(true);
    // Clusters 40 and 41 are written together and 43 on its own, which leaves 42 as a hole in the
    // four clusters looked up.
    writeClusters(40, pattern(40, 2, 2));
    writeClusters(43, pattern(43, 2));
    dropCached(40 * 8, 32);
    // The expected runs follow from where the clusters really lie. If 40 and 41 are contiguous
    // they are {0,2} and {3,1}, otherwise {0,1}, {1,1} and {3,1}.
    const std::vector<CATEntry> map = entries(40, 4);
    std::vector<std::pair<uint32_t, uint32_t>> runs;  // first cluster index, clusters
    for (uint32_t i = 0; i < 4; ++i) {
        if (map[i].MapsNothing())
            continue;
        // A run grows only if it ends right at cluster i. After the hole the last run ends at 2
        // while i is 3, so a new run starts and unmapped entry 2 is not compared.
        if (!runs.empty() && runs.back().first + runs.back().second == i && map[i - 1].IsContiguous(map[i]))
            ++runs.back().second;
        else
            runs.emplace_back(i, 1);
    }

    HostLbaTracker& cache = hlbat();
    IOTracker iot(IOTracker::READ_ONLY);
    CacheTrackerObject* cto = nullptr;
    childCheck(cache.LockRange(kLun, 40 * 8, 32, cto, iot, 0) == StatusCode::Success, "range locked");
    CacheAccessInfo& slot = cache.mSlots.front();
    SEM_ID done = semCCreate(SEM_Q_PRIORITY, 0);
    std::atomic<int32_t> status{0};
    // The slot, semaphore and status word of a queued read are members of the cache, not
    // arguments, so the lock is held from setting them until the lookup that uses them returns.
    cache.lookupLock.LockExclusive();
    cache.mQueuedReadSlot = &slot;
    cache.mQueuedReadSem = done;
    cache.mQueuedReadStatus = &status;
    // The counter isn't reset for a lookup, so the units' numbers are checked relative to its
    // value beforehand.
    const uint32_t before = ReadAheadWorkUnit::worklistCounter.load();
    childCheck(cache.LookupRangeQueued(*cto, iot) == StatusCode::Success, "queued lookup");
    cache.lookupLock.LockRelease();

    childCheck(slot.workQueue.size() == runs.size(), "one unit per run");
    for (size_t u = 0; u < runs.size(); ++u) {
        const ReadAheadWorkUnit& unit = slot.workQueue[u];
        childCheck(unit.sequence == before + 1 + u, "numbered in order");
        // storeOffset counts bytes from the start of the range: cluster 43, index 3, belongs at 3
        // * kCluster however 40 and 41 were grouped.
        childCheck(unit.clusters == runs[u].second && unit.storeOffset == runs[u].first * kCluster,
                   "the run's clusters and place");
        childCheck(unit.zone == map[runs[u].first].GetZoneNumber() && unit.done == done &&
                       unit.status == &status,
                   "its zone, semaphore and status word");
    }
    // The test performs the units itself, reading into the locked range's store. Each unit is
    // copied before pop_front destroys the queued one.
    while (!slot.workQueue.empty()) {
        ReadAheadWorkUnit unit = slot.workQueue.front();
        slot.workQueue.pop_front();
        DataWindow window(*unit.store, unit.storeOffset, unit.clusters * kCluster);
        IOTracker read(IOTracker::READ_ONLY);
        childCheck(ZoneManager::GetInstance()->ReadData(unit.zone, unit.zoneOffset, window, read) ==
                       StatusCode::Success,
                   "unit read");
    }
    std::vector<uint8_t> got(32 * 512);
    CacheRangeTracker::CopyThroughWindow(cto->mWindow, got.data(), uint32_t(got.size()), false,
                                         HLBATraceError);
    std::vector<uint8_t> expected = pattern(40, 2, 2);
    // Growing two clusters of pattern to three appends zeros for cluster 42; the pattern of 43
    // follows.
    expected.resize(3 * kCluster, 0);
    const std::vector<uint8_t> last = pattern(43, 2);
    expected.insert(expected.end(), last.begin(), last.end());
    childCheck(got == expected, "the range holds the runs' data and zeros for cluster 42");
    cache.UnlockRange(*cto);
    semDelete(done);
    std::_Exit(0);
}

TEST_F(HostLbaTrackerTest, AQueuedMissBecomesOneWorkUnitPerRun)
{
    EXPECT_EXIT(aQueuedMissBecomesOneWorkUnitPerRunChild(), ::testing::ExitedWithCode(0), "");
}

void theDiagnosticsAndTheStateCommandShowTheCacheChild()
{
    bootWithLun(true);
    std::string text;
    testsupport::runConsoleLine("state hlbat", &text);
    childCheck(text.find("HOST LBA CACHE TRACKER INFORMATION") != std::string::npos &&
                   text.find("HOST LBA RANGE TRACKER'S STATE") != std::string::npos,
               "state hlbat: " + text.substr(0, 200));
    std::ostringstream diags;
    HLBATrackerDiags(diags);
    // Compared with 0 and not with npos: the heading must open the output, directly followed by
    // the state.
    childCheck(diags.str().find("These are the diags for the HLBAT Cache\nHOST LBA RANGE TRACKER'S STATE") == 0,
               "the diagnostics: " + diags.str().substr(0, 200));
    writeClusters(50, pattern(50, 3));
    std::ostringstream check;
    childCheck(DebugClass::GetInstance()->intConsistencyCheck(check, false, "hlbat") &&
                   check.str().find("HLBAT Cache:") != std::string::npos,
               "the internal check of the cache passes: " + check.str().substr(0, 300));
    std::_Exit(0);
}

TEST_F(HostLbaTrackerTest, TheDiagnosticsAndTheStateCommandShowTheCache)
{
    EXPECT_EXIT(theDiagnosticsAndTheStateCommandShowTheCacheChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
