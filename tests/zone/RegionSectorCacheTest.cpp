// The region sector cache: misses read through the region manager, writes
// joining the writer's transaction and reaching the image through the
// journal (a power cut after the commit included), refused ranges, range
// locks between transactions, and "rmdump".

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "RegionTestSupport.h"
#include "buffers/CacheTrackerObject.h"
#include "buffers/MemoryPool.h"
#include "disk/DiskHotPlug.h"
#include "disk/DiskManager.h"
#include "sim/SimDisks.h"
#include "support/CachedRange.h"
#include "support/CommitOrder.h"
#include "support/ConsoleText.h"
#include "zone/RegionMetaDataTracker.h"

using namespace regiontest;

namespace {

using RegionSectorCacheTest = RegionPackTest;

// The first sector of region 5: 5 * (87,360 + 8).
constexpr uint64_t kRegion5 = 436840;

using testsupport::powerCut;

// Sectors the cache holds though the disk never had them.
void cacheStale(uint16_t ld, uint64_t first, uint32_t count, uint8_t value)
{
    DataStore* store = cache().mPool->GetBlocks(count);
    {
        // The window lives in its own block so that it is gone before the store is handed to
        // AddRange.
        DataWindow w(*store, 0, count * kSector);
        fill(w, value);
    }
    IOTracker t(IOTracker::READ_ONLY);
    // Here first is an element number, not a disk address. Callers pass 5 * 87,360 = 436,800 for
    // region 5, which leaves out the padding that kRegion5 (436,840) counts.
    check(cache().AddRange(ld, first, count, *store, t) == StatusCode::Success, "stale copy cached");
    // Proves that the stale sector is really there, since the callers later check that it is gone;
    // without this their checks could pass on a cache that never held it.
    check(testsupport::cachedSector(cache(), ld, first).present, "cached");
}

// regionWrite goes past the cache, so a cached copy and the disk can be made to differ on purpose.
// Each fill value then tells where a read came from: 0x11 is the cached copy, 0x22 the disk, 0x33
// the write made through the cache.
void childReadAndWrite()
{
    bootLoaded(true);
    allocateFive();
    for (uint16_t ld : loadedDisks()) {
        const std::string disk = "ld " + std::to_string(ld) + ": ";
        regionWrite(ld, 5, 0, 8, 0x11);
        check(cacheHolds(ld, 5, 0, 8, 0x11), disk + "a miss reads the region");
        check(cached(ld, 5, 0).present, disk + "and keeps it");
        regionWrite(ld, 5, 0, 8, 0x22);
        check(cacheHolds(ld, 5, 0, 8, 0x11), disk + "a hit does not go to the disk");

        // One tracker for the write and the read-back below: the uncommitted sectors are read
        // under the transaction that wrote them.
        IOTracker t(IOTracker::RW);
        check(cacheWrite(t, ld, 5, 2, 4, 0x33) == StatusCode::Success, disk + "written through the cache");
        check(cached(ld, 5, 2).dirty, disk + "dirty until the commit");
        check(cacheHolds(t, ld, 5, 2, 4, 0x33), disk + "the writer reads its own write");
        check(regionHolds(ld, 5, 2, 4, 0x22), disk + "not on the disk before the commit");
        check(t.commit() == StatusCode::Success, disk + "committed");
        check(!cached(ld, 5, 2).dirty, disk + "clean once committed");
    }
    // The commit leaves the sectors in the journal; their place in the region is checked once the
    // journal is clean.
    settle();
    for (uint16_t ld : loadedDisks())
        check(regionHolds(ld, 5, 2, 4, 0x33) && regionHolds(ld, 5, 0, 2, 0x22) && regionHolds(ld, 5, 6, 2, 0x22),
              "the journal wrote just the range to its region");
    // _Exit skips static destructors and atexit handlers, so the tasks started by the boot do not
    // see their objects torn down. The parent expects exit code 0.
    std::_Exit(0);
}

void childWriteThenCut()
{
    // At the clock's own speed, so that the idle spill does not come before the cut.
    packtest::bootOnRoot(std::getenv(kRootVariable), true, nullptr, 1);
    check(SystemManager::GetInstance()->packLoaded.load(), "the pack loaded");
    allocateFive();
    IOTracker t(IOTracker::RW);
    // One transaction covers both disks, so a single commit makes the sectors of both durable.
    for (uint16_t ld : loadedDisks())
        check(cacheWrite(t, ld, 5, 10, 3, 0x44) == StatusCode::Success, "written through the cache");
    check(t.commit() == StatusCode::Success, "committed");
    // Were the journal already written out, the sectors would be on the image and the restart
    // would prove nothing about replay.
    check(!J2Manager::GetInstance()->journalsClean(), "only in the journal");
    powerCut();
}

void childAfterCut()
{
    // The images are kept as the cut left them. allocateFive is not repeated: a free region is
    // refused (see kBadRanges), so the reads below also need the allocation committed before the
    // cut.
    bootLoaded(false);
    for (uint16_t ld : loadedDisks())
        check(cacheHolds(ld, 5, 10, 3, 0x44), "the restart reads the committed sectors");
    std::_Exit(0);
}

// One lookup that has to be refused. The exact status is compared, so a range refused for another
// reason fails the case too.
struct BadRange
{
    const char* what;
    uint16_t ld;
    uint32_t region;
    uint32_t sector;
    uint32_t count;
    StatusCode expected;
};

// Region 5 is handed out and 6 is free when these run. Sector 87,359 is the last of region 5, so a
// count of 2 ends in region 6, and the expected answer is the bad offset, not the free region's
// number.
const BadRange kBadRanges[] = {
    {"region 0", 0, 0, 0, 1, StatusCode::RM_RegionNumberInvalid},
    {"a free region", 0, 6, 0, 1, StatusCode::RM_RegionNumberInvalid},
    {"into the next region", 0, 5, kRegionSectors - 1, 2, StatusCode::RM_BadOffset},
    {"a disk not loaded", 9, 5, 0, 1, StatusCode::DiskNotPresent},
    {"more than the pool", 0, 5, 0, RegionMetaDataTracker::kPoolBlocks + 1, StatusCode::CACHE_InvalidLength},
    {"no sectors", 0, 5, 0, 0, StatusCode::CACHE_InvalidLength},
};

void childRefusals()
{
    bootLoaded(true);
    allocateFive();
    for (const BadRange& b : kBadRanges) {
        // A tracker for each case, so that nothing one lookup leaves in its transaction reaches
        // the next.
        IOTracker t(IOTracker::READ_ONLY);
        CacheTrackerObject* cto = nullptr;
        const StatusCode rc = cache().LockAndLookupRange(b.ld, element(b.region, b.sector), b.count, cto, t, 0);
        // A range granted by mistake is unlocked before the check below reports it.
        if (rc == StatusCode::Success)
            cache().UnlockRange(*cto);
        check(rc == b.expected, std::string(b.what) + ": " + rc.Dump());
        check(!cached(b.ld, b.region, b.sector).present, std::string(b.what) + ": nothing cached");
    }

    // A failed write-back leaves nothing of itself cached: the next reader
    // gets the disk's sectors.
    {
        IOTracker t(IOTracker::RW);
        check(cacheWrite(t, 0, 5, 20, 2, 0x55) == StatusCode::Success, "first write");
        check(t.commit() == StatusCode::Success, "first commit");
    }
    // The 0x55 sectors must be in place on the disk before the failing write, because the last
    // read of this child expects to find them there.
    settle();
    check(testsupport::runConsoleLine("apiError rm enable rm.WriteMetaData_1") == 0, "point enabled");
    {
        IOTracker t(IOTracker::RW);
        check(cacheWrite(t, 0, 5, 20, 2, 0x66) == StatusCode::WriteError, "the write-back fails");
        // Sectors 20 and 21 were cached as 0x55 by the first write. The failure drops the entry
        // altogether: neither the new 0x66 nor the old copy stays.
        check(!cached(0, 5, 20).present, "its data went");
        // The result is not checked; what matters is what the next reader gets.
        t.commit();
    }
    check(testsupport::runConsoleLine("apiError rm disable rm.WriteMetaData_1") == 0, "point disabled");
    check(cacheHolds(0, 5, 20, 2, 0x55), "read again from the disk");
    std::_Exit(0);
}

// The first transaction holds sectors 30 to 33 of one disk and stays open while other tasks write
// beside, on the other disk and inside that range. Its commit comes last, from within
// waitsForCommit.
void childRangeLocks()
{
    bootLoaded(true);
    allocateFive();
    const std::vector<uint16_t> lds = loadedDisks();
    check(lds.size() == 2, "two disks");
    IOTracker first(IOTracker::RW);
    check(cacheWrite(first, lds[0], 5, 30, 4, 0x71) == StatusCode::Success, "first write");

    SEM_ID othersDone = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    // Sectors beside the first range, and the same sectors of the other disk.
    taskSpawnFunction("tOthers", 100, 0, 65536, [othersDone, lds] {
        IOTracker t(IOTracker::RW);
        // Sector 34 is the first one past the held 30 to 33, which catches a lock that reaches one
        // sector too far.
        check(cacheWrite(t, lds[0], 5, 34, 1, 0x73) == StatusCode::Success, "beside");
        check(cacheWrite(t, lds[1], 5, 30, 4, 0x74) == StatusCode::Success, "other disk");
        check(t.commit() == StatusCode::Success, "others committed");
        semGive(othersDone);
    });
    // The first transaction is still uncommitted here. The timeout of 30 seconds in ticks turns a
    // wrongly blocked writer into a failed check instead of a hang.
    check(semTake(othersDone, 30 * sysClkRateGet()) == OK, "ranges that do not overlap do not wait");
    semDelete(othersDone);
    const testsupport::CommitOrder order = testsupport::waitsForCommit(
        "tOverlap",
        [lds] {
            IOTracker t(IOTracker::RW);
            check(cacheWrite(t, lds[0], 5, 32, 1, 0x72) == StatusCode::Success, "overlapping");
            check(t.commit() == StatusCode::Success, "overlap committed");
        },
        [&first] { return first.commit(); });
    check(order.waited, "the overlapping write waits while the first transaction is open");
    check(order.endedAfterCommit, "it went on only after the first commit");
    // Sector 32 lies inside the first range, so its write has to change one sector and keep its
    // neighbours: 30 and 31 hold 0x71, 32 holds 0x72, 33 holds 0x71 and 34 holds 0x73.
    check(cacheHolds(lds[0], 5, 30, 2, 0x71) && cacheHolds(lds[0], 5, 32, 1, 0x72) &&
              cacheHolds(lds[0], 5, 33, 1, 0x71) && cacheHolds(lds[0], 5, 34, 1, 0x73) &&
              cacheHolds(lds[1], 5, 30, 4, 0x74),
          "each write where it was made");
    std::_Exit(0);
}

// Prepares the root for childReadOnlyLoadEmpties, which boots without clearing the disks: region 5
// stays allocated and its first sector on disk 0 holds 0x77.
void childWriteRegion5()
{
    bootLoaded(true);
    allocateFive();
    regionWrite(0, 5, 0, 1, 0x77);
    settle();
    std::_Exit(0);
}

// The read-only look at the pack at start-up empties the cache, and start-up
// keeps a cache that already exists.
void childReadOnlyLoadEmpties()
{
    // Static, so the lambda can set it without a capture and the check after the boot can still
    // compare it.
    static RegionMetaDataTracker* before = nullptr;
    packtest::bootOnRoot(std::getenv(kRootVariable), false, [] {
        before = new RegionMetaDataTracker;
        // Must come before cacheStale, which reaches the cache through this pointer.
        SystemManager::GetInstance()->pRegionMetaDataTracker = before;
        cacheStale(0, 5 * kRegionSectors, 1, 0xEE);
    });
    check(SystemManager::GetInstance()->packLoaded.load(), "the pack loaded");
    // Had start-up put a new cache in place, the stale sector would be missing for the wrong
    // reason and the next check would mean nothing.
    check(&cache() == before, "start-up kept the cache it found");
    check(!cached(0, 5, 0).present, "nothing cached before the load is left");
    check(cacheHolds(0, 5, 0, 1, 0x77), "the disk's sector is read");
    std::_Exit(0);
}

// A disk added to the loaded pack takes a logical-disk number whose set
// still holds sectors of whoever had the number before.
void childAddedDisk()
{
    bootLoaded(true);
    // With numbers 0 and 1 taken, the added disk is expected to get 2, the number the stale sector
    // is planted under.
    check(loadedDisks().size() == 2, "two disks");
    cacheStale(2, 5 * kRegionSectors, 1, 0xEE);
    DiskHotPlug::GetInstance()->Shutdown();  // the add at once, not after the monitor's debounce
    std::string error;
    check(simDiskInsert(std::getenv(kRootVariable), 2, error), error);
    // The argument packs the event into the upper 16 bits and the slot, 2, into the lower ones.
    DiskManager::DoHotPlugDisk(eHotplugDisk, DiskManager::GetInstance(),
                               (unsigned long)DiskManager::HotPlugAdd << 16 | 2, nullptr);
    // The add may finish after the call returns, so the disk list is polled, for at most 6000
    // waits of 6 ticks.
    for (int i = 0; i < 6000 && loadedDisks().size() < 3; ++i)
        taskDelay(6);
    check(loadedDisks().size() == 3, "the disk joined");
    // If the disk had joined under another number, the check on number 2 below would say nothing
    // about it.
    check(testsupport::postedToEventLog("DPM::addLogicalDisk: Assigning LD #2 to"), "as logical disk 2");
    check(!cached(2, 5, 0).present, "no sector of the number's earlier owner is left");
    std::_Exit(0);
}

std::string usage()
{
    return "You must specify the logical disk, region number, sector & number of sectors.\n"
           "Specify 'fromdisk' to skip the cache.\n"
           "rmdump <LD> <RegionNumber> <Sector> [<numSectors>=1] [fromdisk]\n";
}

// One console line and what it must print. Arguments the command itself refuses give -1; an
// address that cannot be calculated is reported in the text and still gives 0.
struct DumpCase
{
    // Numbers may be hexadecimal, and the disk number is cut to 16 bits: 0x10000 reads logical
    // disk 0.
    const char* line;
    int rc;
    std::string first;  // the first line of the output
    // A line shows 16 bytes, so a sector of 512 bytes takes 32 lines and four sectors take 128.
    // Zero means that no dump is expected.
    size_t dumpLines;   // of the hex dump
    const char* bytes;  // the first dump line's first bytes
};

// Region 5 sectors 0 to 3 hold a5 in the cache and 5a on the disk to start with.
const DumpCase kDumps[] = {
    {"rmdump 0 5", -1, "You must specify the logical disk, region number, sector & number of sectors.", 0, ""},
    {"rmdump 0 5 0 1 fromdisk more", -1,
     "You must specify the logical disk, region number, sector & number of sectors.", 0, ""},
    {"rmdump 0 5 0 0", -1, "rmdump: 1 to 400 sectors (the cache's pool), not 0", 0, ""},
    {"rmdump 0 5 0 401", -1, "rmdump: 1 to 400 sectors (the cache's pool), not 401", 0, ""},
    {"rmdump 0 5 87359 2", -1, "rmdump: sectors 87359 to 87360 run past the end of region 5 (87360 sectors)", 0, ""},
    {"rmdump 0 5 87360", 0, "Can't calculate valid RM LBA", 0, ""},
    // 2^23 + 1 sectors: its byte offset would wrap round to sector 1.
    {"rmdump 0 5 8388609", 0, "Can't calculate valid RM LBA", 0, ""},
    {"rmdump 0 97 0", 0, "Can't calculate valid RM LBA", 0, ""},
    {"rmdump 9 5 0", 0, "Can't calculate valid RM LBA", 0, ""},
    {"rmdump 0 5 0", 0,
     "Reading Logical Disk 0 Region 5 Sector 0x0000000000000000-0x0000000000000000 (1 sectors)  "
     "DLBA = 0x000000000006aa68 via cache ",
     32, "00000000: a5 a5 "},
    {"rmdump 0x10000 0x5 02 2", 0,
     "Reading Logical Disk 0 Region 5 Sector 0x0000000000000002-0x0000000000000003 (2 sectors)  "
     "DLBA = 0x000000000006aa6a via cache ",
     64, "00000000: a5 a5 "},
    {"rmdump 0 5 0 4 fromdisk", 0,
     "Reading Logical Disk 0 Region 5 Sector 0x0000000000000000-0x0000000000000003 (4 sectors)  "
     "DLBA = 0x000000000006aa68 via cache (and invalidate) ",
     128, "00000000: 5a 5a "},
    {"rmdump 0 5 0 4", 0,
     "Reading Logical Disk 0 Region 5 Sector 0x0000000000000000-0x0000000000000003 (4 sectors)  "
     "DLBA = 0x000000000006aa68 via cache ",
     128, "00000000: 5a 5a "},
};

void childDump()
{
    // Boots directly instead of through bootLoaded, because the hook has to run the command before
    // a pack is loaded.
    packtest::bootOnRoot(std::getenv(kRootVariable), true, [] {
        std::string out;
        check(testsupport::runConsoleLine("rmdump 0 5 0", &out) == -1 && out == "No disk pack loaded.\n",
              "before the pack: " + out);
    });
    check(SystemManager::GetInstance()->packLoaded.load(), "the pack loaded");
    allocateFive();
    regionWrite(0, 5, 0, 4, 0xA5);
    // This lookup is what puts 0xA5 into the cache; the write after it changes the disk alone, so
    // a dump's first bytes show which of the two it read.
    check(cacheHolds(0, 5, 0, 4, 0xA5), "cached");
    regionWrite(0, 5, 0, 4, 0x5A);
    // The order of the table matters. The "fromdisk" case drops the cached 0xA5 sectors, so the
    // same range read via the cache afterwards shows 5a.
    for (const DumpCase& c : kDumps) {
        std::string out;
        const int rc = testsupport::runConsoleLine(c.line, &out);
        const std::vector<std::string> lines = testsupport::lines(out);
        const std::string what = std::string(c.line) + ":\n" + out;
        check(rc == c.rc && !lines.empty() && lines[0] == c.first, what);
        // The usage text is compared in full; the other refusals are a single line, already
        // checked above.
        if (c.rc == -1 && c.first == lines[0] && lines[0].rfind("You must", 0) == 0)
            check(out == usage(), what);
        if (c.dumpLines == 0) {
            check(lines.size() == (lines[0].rfind("You must", 0) == 0 ? 3u : 1u), what);
            continue;
        }
        // Two lines come before the dump, the range and the note on hex, so one sector gives 2 +
        // 32 = 34 lines.
        check(lines.size() == 2 + c.dumpLines && lines[1] == "all values in hex" &&
                  lines[2].rfind(c.bytes, 0) == 0,
              what);
    }
    // A region not handed out has an address but nothing to read.
    std::string out;
    // Unlike region 97, past the last region (96), region 6 gets through the address calculation,
    // so the failure comes from the read and the command still returns 0.
    check(testsupport::runConsoleLine("rmdump 0 6 0", &out) == 0 &&
              out.find("read failed : status code") != std::string::npos,
          "a free region: " + out);
    std::_Exit(0);
}

}  // namespace

TEST_F(RegionSectorCacheTest, ACachedWriteJoinsTheTransactionAndReachesTheImage)
{
    EXPECT_EXIT(childReadAndWrite(), ::testing::ExitedWithCode(0), "");
    // The parent reads the image files itself, without the region manager or the cache, at the raw
    // address kRegion5. Sectors 2 to 5 are bytes 1,024 to 3,071 of the block.
    for (unsigned slot : {0u, 1u}) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        const std::vector<uint8_t> at = readImage(slot, kRegion5, 8 * kSector);
        EXPECT_EQ(std::vector<uint8_t>(at.begin(), at.begin() + 2 * kSector), std::vector<uint8_t>(2 * kSector, 0x22));
        EXPECT_EQ(std::vector<uint8_t>(at.begin() + 2 * kSector, at.begin() + 6 * kSector),
                  std::vector<uint8_t>(4 * kSector, 0x33));
        EXPECT_EQ(std::vector<uint8_t>(at.begin() + 6 * kSector, at.end()), std::vector<uint8_t>(2 * kSector, 0x22));
    }
}

// Killed after the commit, before the journal wrote the sectors out: the
// restart's replay puts them on the image.
TEST_F(RegionSectorCacheTest, ACommittedWriteSurvivesAPowerCut)
{
    EXPECT_EXIT(childWriteThenCut(), ::testing::KilledBySignal(SIGKILL), "");
    // Between the two children the sectors must still be missing from the images, so their arrival
    // can be credited to the restart.
    if (!m_child) {
        for (unsigned slot : {0u, 1u})
            EXPECT_NE(readImage(slot, kRegion5 + 10, 3 * kSector), std::vector<uint8_t>(3 * kSector, 0x44));
    }
    EXPECT_EXIT(childAfterCut(), ::testing::ExitedWithCode(0), "");
    // childAfterCut exits without calling settle, so the replayed sectors have to be in place by
    // the time it has loaded the pack and read them.
    for (unsigned slot : {0u, 1u})
        EXPECT_EQ(readImage(slot, kRegion5 + 10, 3 * kSector), std::vector<uint8_t>(3 * kSector, 0x44))
            << "slot " << slot;
}

TEST_F(RegionSectorCacheTest, RefusedRangesAndFailedWriteBacksLeaveNothingCached)
{
    EXPECT_EXIT(childRefusals(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RegionSectorCacheTest, AnOverlappingRangeWaitsForTheHoldersCommit)
{
    EXPECT_EXIT(childRangeLocks(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RegionSectorCacheTest, RmdumpShowsCachedOrDiskSectorsAndRefusesBadRanges)
{
    EXPECT_EXIT(childDump(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RegionSectorCacheTest, TheReadOnlyPackLoadEmptiesTheCache)
{
    // The order counts: the first child leaves the 0x77 sector that the second must read in place
    // of its planted 0xEE.
    EXPECT_EXIT(childWriteRegion5(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(childReadOnlyLoadEmpties(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RegionSectorCacheTest, AnAddedDiskFindsNothingCachedUnderItsNumber)
{
    // The third disk is made and then pulled, so the pack loads from two disks and childAddedDisk
    // can insert this one while it runs.
    createImages({2u}, kDiskBytes);
    if (!m_child) {
        std::string error;
        ASSERT_TRUE(simDiskPull(m_root, 2, error)) << error;
    }
    EXPECT_EXIT(childAddedDisk(), ::testing::ExitedWithCode(0), "");
}
