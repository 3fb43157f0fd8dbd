// Host reads and writes through the CAT manager and the host LBA cache on a
// loaded pack: single-request writes in place, write sets redirected, read
// misses of never-written clusters, failed zone writes, a kill between the
// data write and the map update, slow writes, and the console's views.
//
// Every start is a child process on one shared root, so a restart is a new
// child on the same images and battery-backed files.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MapWriteSupport.h"
#include "buffers/CacheTrackerObject.h"
#include "cat/CATManager.h"
#include "hostfs/AlignmentManager.h"
#include "include/HexPrint.h"
#include "host/HostLbaTracker.h"
#include "sim/SataDriver.h"
#include "sim/SataFaults.h"
#include "support/ConsoleText.h"
#include "util/HexDump.h"

namespace {

using mapwrite::allocated;
using mapwrite::bootWithLun;
using mapwrite::catm;
using mapwrite::cm;
using mapwrite::entries;
using mapwrite::kCluster;
using mapwrite::kLun;
using mapwrite::pattern;
using mapwrite::hlbat;
using mapwrite::storeOf;
using mapwrite::WriteSet;
using testsupport::childCheck;
using A = ClusterManagerTestAccess;


// A single-request write as the LUN block accessor makes one.
StatusCode writeSectors(uint64_t lba, const std::vector<uint8_t>& bytes)
{
    // Makes one request for the whole buffer and returns the status unchecked, so that each caller
    // states what it expects.
    ClientRequest request;
    request.lun = kLun;
    request.lba = lba;
    // The byte count should be a multiple of 512, as the division drops a remainder. A pattern of
    // 16 clusters is 65536 bytes and gives 128 sectors.
    request.length = uint32_t(bytes.size() / 512);
    request.writeData = storeOf(bytes);
    const StatusCode rc = catm().LockAndWriteData(request);
    // A store the cache did not take stays the caller's.
    if (request.writeData != nullptr)
        request.writeData->DecRef();
    return rc;
}

// With a status pointer a failure is handed back to the caller; without one it fails the child.
// After a failed read the result is all zeros, which looks the same as never-written data, so a
// caller passing a pointer has to look at the status.
std::vector<uint8_t> readSectors(uint64_t lba, uint32_t sectors, StatusCode* status = nullptr)
{
    ClientRequest request;
    request.lun = kLun;
    request.lba = lba;
    request.length = sectors;
    const StatusCode rc = catm().LockAndReadData(request);
    if (status != nullptr)
        *status = rc;
    else
        childCheck(rc == StatusCode::Success, "read through the map");
    std::vector<uint8_t> out(size_t(sectors) * 512, 0);
    if (rc == StatusCode::Success)
        CacheRangeTracker::CopyThroughWindow(request.dataWindow, out.data(), uint32_t(out.size()), false,
                                             HLBATraceError);
    return out;
}

// Reads the counter from the text of "state cm": it finds the label, then the next '=', and parses
// the number behind it, with stoull skipping the blanks. The tests compare two readings, so the
// count the boot left behind does not matter.
uint64_t allocationCalls()
{
    std::string text;
    testsupport::runConsoleLine("state cm", &text);
    const size_t at = text.find("Total Allocation Calls");
    childCheck(at != std::string::npos, "the cluster manager's state shows its allocation calls");
    return std::stoull(text.substr(text.find('=', at) + 1));
}

// The return code is dropped here, so a caller learns of a refused command only from the text it
// checks.
std::string console(const std::string& line)
{
    std::string text;
    testsupport::runConsoleLine(line, &text);
    return text;
}

// The zone and cluster of each entry.
std::vector<std::pair<uint32_t, uint32_t>> mapping(uint64_t firstCluster, uint32_t n)
{
    // Keeping just the two numbers lets tests compare where clusters lie without regard to the
    // other fields of an entry.
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const CATEntry& e : entries(firstCluster, n))
        out.emplace_back(e.GetZoneNumber(), e.GetClusterNumber());
    return out;
}

class CATManagerIOTest : public mapwrite::MapWriteTest
{
protected:
    CATManagerIOTest() : MapWriteTest("catmio") {}
};

// ---------------------------------------------------------------------------

TEST_F(CATManagerIOTest, ASingleSectorWriteMapsItsWholeClusterAndReadsBackAfterARestart)
{
    // LBA 7 is the last of the 8 sectors of cluster 0, so the write leaves 7 * 512 = 3584 bytes in
    // front of it that the host never gave. These must reach the disk as zeros, not as whatever
    // the cluster held before.
    const std::vector<uint8_t> sector(512, 0x5A);
    EXPECT_EXIT(
        {
            bootWithLun(true);
            // Never written: zeros, and nothing allocated for the read.
            const uint64_t calls = allocationCalls();
            childCheck(readSectors(0, 64) == std::vector<uint8_t>(64 * 512, 0), "never-written clusters read as zeros");
            childCheck(allocationCalls() == calls, "a read allocates nothing");
            childCheck(entries(0, 1)[0].MapsNothing(), "cluster 0 maps nothing yet");

            childCheck(writeSectors(7, sector) == StatusCode::Success, "1 sector at LBA 7");
            const CATEntry e = entries(0, 1)[0];
            childCheck(!e.MapsNothing() && e.GetHashKey() == CATEntry::HostWritten, "cluster 0 mapped, code 1");
            childCheck(entries(1, 1)[0].MapsNothing(), "cluster 1 untouched");
            // The whole cluster went to disk: sectors 0-6 as zeros.
            std::vector<uint8_t> onDisk = mapwrite::readCluster(0);
            childCheck(std::vector<uint8_t>(onDisk.begin(), onDisk.begin() + 7 * 512) == std::vector<uint8_t>(7 * 512, 0),
                       "sectors 0-6 zero on disk");
            childCheck(std::vector<uint8_t>(onDisk.begin() + 7 * 512, onDisk.end()) == sector, "sector 7 on disk");
            testsupport::powerCut();
        },
        ::testing::KilledBySignal(SIGKILL), "");
    // Starts again on the images the killed child left, hence the false. The expected cluster is
    // 4096 bytes with the sector at offset 3584, and dumplba has to show it from what survived the
    // cut.
    EXPECT_EXIT(
        {
            bootWithLun(false);
            std::vector<uint8_t> expected(8 * 512, 0);
            std::copy(sector.begin(), sector.end(), expected.begin() + 7 * 512);
            const std::string text = console("dumplba 0 0 8");
            std::ostringstream dump;
            byteDump(expected.data(), expected.size(), dump);
            childCheck(text.find("Reading LUN 0 LBA 0x0000000000000000-0x0000000000000007 (8 sectors) via cache") == 0,
                       "dumplba's header: " + text.substr(0, 120));
            childCheck(text.find(dump.str()) != std::string::npos, "dumplba shows 0-6 zero and sector 7's data");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Contrasts the two ways of writing mapped clusters. A single request reuses the clusters it
// finds, so the map's dump and the allocation count stay the same; a set puts its data in new
// clusters and gives the old ones back.
TEST_F(CATManagerIOTest, InPlaceWritesKeepTheirClustersAndSetsMoveToNewOnesFreeingTheOld)
{
    // The 100 clusters go to LBA 40000, well away from the 16 under test, and make the start of
    // the next run predictable. The rewrite covers clusters 3 to 6, LBAs 24 to 55. The set's three
    // entries cover 4 + 4 + 8 = 16 clusters, or 128 sectors, and that range is dropped from the
    // cache before the last read so that the data has to come through the new mapping.
    EXPECT_EXIT(
        {
            bootWithLun(true);
            // 100 clusters elsewhere first, so the next ones are 100 on.
            childCheck(writeSectors(8 * 5000, pattern(5000, 1, 100)) == StatusCode::Success, "100 clusters");
            // 16 clusters written in place: one run of new clusters.
            childCheck(writeSectors(0, pattern(0, 1, 16)) == StatusCode::Success, "16 clusters in place");
            const auto before = mapping(0, 16);
            const uint32_t z = before[0].first;
            const uint32_t c = before[0].second;
            childCheck(c == 100, "clusters 100 to 115 of their zone");
            for (uint32_t i = 0; i < 16; ++i)
                childCheck(before[i] == std::make_pair(z, c + i), "one run of 16");

            // Overwritten in place: "dumpclt" as before, the data new.
            const std::string cltBefore = console("dumpclt 0 0 16");
            const uint64_t calls = allocationCalls();
            childCheck(writeSectors(8 * 3, pattern(3, 2, 4)) == StatusCode::Success, "in place again");
            childCheck(console("dumpclt 0 0 16") == cltBefore, "dumpclt unchanged by an in-place write");
            childCheck(allocationCalls() == calls, "nothing allocated for mapped clusters");
            childCheck(readSectors(8 * 3, 32, nullptr) == pattern(3, 2, 4), "the new data read back");

            // A set over the 16 clusters: new clusters, the old run free.
            WriteSet set({{0, 4}, {4, 4}, {8, 8}}, 3);
            childCheck(set.write() == StatusCode::Success, "the set written");
            for (uint32_t i = 0; i < 3; ++i)
                childCheck(set.requests[i].status == StatusCode::Success, "each request Success");
            const auto after = mapping(0, 16);
            for (uint32_t i = 0; i < 16; ++i)
                childCheck(after[i] != before[i] && after[i].first != 0, "every cluster mapped anew");
            const std::string state = console("getClusterState " + std::to_string(z) + " " + std::to_string(c) + " 16");
            childCheck(testsupport::occurrences(state, " is not allocated.") == 16, "the old run is free: " + state);
            childCheck(mapwrite::allInState(entries(0, 16), true), "the new clusters are allocated");
            hlbat().InvalidateRange(kLun, 0, 128, set.iot);
            std::vector<uint8_t> expected = pattern(0, 3, 4);
            for (const auto& d : {pattern(4, 3, 4), pattern(8, 3, 8)})
                expected.insert(expected.end(), d.begin(), d.end());
            childCheck(readSectors(0, 128) == expected, "the set's data read back from disk");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A redirected write must be undone as a whole when its data cannot be stored. The old clusters
// still hold the old data, so keeping the old mapping is enough to read it back.
TEST_F(CATManagerIOTest, AFailedRunLeavesTheOldMappingAndDataAndFreesTheNewClusters)
{
    // The dump and both totals are taken before the set so they can be compared afterwards. The
    // allocated total and the pool are checked separately, as a cluster could leave the one
    // without coming back to the other. The failure point is switched off before the status is
    // judged, so nothing after the set runs with it on.
    EXPECT_EXIT(
        {
            bootWithLun(true);
            childCheck(writeSectors(0, pattern(0, 1, 16)) == StatusCode::Success, "16 clusters in place");
            const std::string cltBefore = console("dumpclt 0 0 16");
            const uint64_t allocatedBefore = cm().GetAllocatedClusters();
            const uint64_t poolBefore = cm().GetPoolClusters();

            WriteSet set({{0, 8}, {8, 8}}, 2);
            // Every copy of every host data write fails while the point is on.
            childCheck(testsupport::runConsoleLine("apiError rm enable rm.WriteUserData_1 each 1") == 0, "point on");
            const StatusCode rc = set.write();
            childCheck(testsupport::runConsoleLine("apiError rm disable rm.WriteUserData_1") == 0, "point off");
            childCheck(rc == StatusCode::WriteError, "the write returns the zone's failure: " + rc.Dump());
            childCheck(set.requests[0].status == rc && set.requests[1].status == rc, "each request carries it");
            childCheck(console("dumpclt 0 0 16") == cltBefore, "dumpclt shows the old mapping");
            childCheck(cm().GetAllocatedClusters() == allocatedBefore, "the allocated total as before");
            childCheck(cm().GetPoolClusters() == poolBefore, "the new clusters back in the pool");
            childCheck(readSectors(0, 128) == pattern(0, 1, 16), "the old data read back");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Shows two kinds of failure in a set. A lookup that cannot read its old data fails the whole set
// and writes nothing, while an entry outside the map's limit fails alone and the rest goes on.
void setFailuresChild()
{
    bootWithLun(true);
    childCheck(writeSectors(0, pattern(0, 1, 2)) == StatusCode::Success, "clusters 0-1 in place");
    const auto before = mapping(0, 2);

    // The second entry covers part of a mapped cluster: its lookup reads
    // the rest from disk, and that read fails under the set's transaction.
    WriteSet set({{4, 1}}, 2);
    // This is the first slot past those in use. It is filled here by hand and counts as part of
    // the set once numTags is raised below.
    PostWriteElem::Entry& partial = set.pwe.entries[set.pwe.numTags];
    // LBA 10 with 3 sectors covers 10 to 12 of cluster 1, which spans LBAs 8 to 15. Sectors 8, 9
    // and 13 to 15 are missing and have to be read before the cluster can be written elsewhere.
    partial = PostWriteElem::Entry{kLun, 8 + 2, 3, nullptr, &set.requests[1], &set.iot};
    set.requests[1].status = StatusCode::Success;
    // Puts the entry's 1536 bytes into the cache under the set's own transaction, since the entry
    // was built by hand.
    childCheck(hlbat().AddRange(kLun, 10, 3, *storeOf(std::vector<uint8_t>(3 * 512, 9)), set.iot) ==
                   StatusCode::Success,
               "partial entry cached");
    ++set.pwe.numTags;
    const uint64_t calls = allocationCalls();
    // The error is set on the set's transaction, after the earlier writes are done, so it strikes
    // the read made for the partial cluster.
    set.iot.setInjectError();
    const StatusCode rc = set.write();
    childCheck(rc == StatusCode::MediaError, "the lookup's failure is the set's");
    childCheck(set.requests[0].status == rc && set.requests[1].status == rc, "both requests get it");
    // Cluster 4 had nothing wrong with it, yet it must stay unmapped too, because the lookup fails
    // before anything is allocated for the set.
    childCheck(allocationCalls() == calls && mapping(0, 2) == before && entries(4, 1)[0].MapsNothing(),
               "nothing allocated or mapped");

    // An entry refused by the map keeps its code and gives no data:
    // the map's limit is put below the cache's for it.
    uint64_t& limit = mapwrite::clt().lbaLimit[kLun];
    // The limit is a reference into the live map, so the old value is kept to be put back right
    // after the write.
    const uint64_t saved = limit;
    // The last LBA allowed becomes 799. Cluster 6 spans LBAs 48 to 55 and passes, while cluster
    // 200 starts at LBA 1600 and is refused.
    limit = 8 * 100 - 1;
    WriteSet mixed({{6, 1}, {200, 1}}, 3);
    const StatusCode mixedRc = mixed.write();
    limit = saved;
    // The set as a whole reports success although one entry was refused, so the outcome of an
    // entry has to be taken from its own request.
    childCheck(mixedRc == StatusCode::Success && mixed.requests[0].status == StatusCode::Success,
               "the set and its first entry succeed");
    childCheck(mixed.requests[1].status == StatusCode::CATM_LBAOutOfRange, "the refused entry keeps 0x600");
    childCheck(!entries(6, 1)[0].MapsNothing() && entries(200, 1)[0].MapsNothing(),
               "only the entry in range is mapped");
    // Reading cluster 6 back proves that the refused entry's data did not end up in its place.
    childCheck(readSectors(6 * 8, 8) == pattern(6, 3), "with its own data");
    std::_Exit(0);
}

TEST_F(CATManagerIOTest, SetEntriesKeepTheirOwnFailuresAndAFailedLookupWritesNothing)
{
    EXPECT_EXIT(setFailuresChild(), ::testing::ExitedWithCode(0), "");
}

// A set whose second entry meets a range held by another transaction waits,
// holding none of its ranges, and locks every entry once the range is free.
void busyRangeChild()
{
    bootWithLun(true);
    // The entries cover LBAs 80 to 95 and 160 to 167. The second is the one that will be found
    // busy.
    WriteSet set({{10, 2}, {20, 1}}, 1);
    // Each lock below belongs to a transaction of its own, so the ranges really compete with the
    // set's.
    IOTracker other(IOTracker::RW);
    CacheTrackerObject* held = nullptr;
    childCheck(hlbat().LockRange(kLun, 8 * 20, 8, held, other, 0) == StatusCode::Success, "another's range");
    // Atomic because the locker thread sets it while this thread reads it.
    std::atomic<bool> locked{false};
    std::thread locker([&] {
        childCheck(hlbat().LockRangeMultiple(set.pwe, 3) == StatusCode::Success, "set locked");
        locked = true;
    });
    // Gives the locker time to reach the busy range before the flag is looked at.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    childCheck(!locked.load(), "the set waits for the busy range");
    // Meanwhile its first entry's range is free for others.
    IOTracker third(IOTracker::RW);
    CacheTrackerObject* first = nullptr;
    // A waiter that kept its first range could deadlock with a transaction taking the same ranges
    // in the other order, so this lock has to succeed while the set waits.
    childCheck(hlbat().LockRange(kLun, 8 * 10, 16, first, third, 0) == StatusCode::Success &&
                   first != nullptr,
               "the first entry's range is not held while the set waits");
    // Both ranges are released before the join. The set needs the two of them, and the join would
    // not return while either was still held here.
    hlbat().UnlockRange(*first);
    hlbat().UnlockRange(*held);
    // The locker fills in the entries' cto fields, so they are looked at after it has ended.
    locker.join();
    childCheck(set.pwe.entries[0].cto != nullptr && set.pwe.entries[1].cto != nullptr, "every entry holds its range");
    childCheck(catm().WriteData(set.pwe) == StatusCode::Success, "and the set is written");
    std::_Exit(0);
}

TEST_F(CATManagerIOTest, ASetMeetingABusyRangeWaitsWithoutHoldingAnyAndThenLocksAll)
{
    EXPECT_EXIT(busyRangeChild(), ::testing::ExitedWithCode(0), "");
}

// The scavenger's forms: with the age test a fresh write is skipped, without
// it the clusters go and the LBAs read as zeros again.
void reclaimChild()
{
    bootWithLun(true);
    // Sets the tick before the write, so that the age test below, given the same 50, sees the
    // clusters as just written.
    mapwrite::setTick(50);
    childCheck(writeSectors(0, pattern(0, 1, 4)) == StatusCode::Success, "4 clusters in place");
    // The entries are copied while they still name their clusters. After the reclaim the map no
    // longer does, and the check that the clusters are free needs the old numbers.
    const auto mapped = entries(0, 4);
    unsigned long long lba = 0;
    unsigned long skipped = 0;
    unsigned long unmapped = 0;
    // 40 sectors are 5 clusters: the 4 written ones are too fresh and are skipped, and the fifth
    // was never written and counts as unmapped.
    childCheck(catm().ClusterRangeReclaim(kLun, lba, 40, uint8_t(50), skipped, unmapped) == StatusCode::Success &&
                   skipped == 4 && unmapped == 1,
               "written too recently: skipped, the fifth maps nothing");
    // These 32 sectors are the 4 mapped clusters, so none of them adds to the count. It is not
    // cleared between the calls and stays at the 1 from above.
    childCheck(catm().ClusterRangeReclaim(kLun, lba, 32, unmapped) == StatusCode::Success && unmapped == 1,
               "without the age test");
    // The key tells a reclaimed entry from one that was written by the host, so it is checked
    // along with the missing mapping.
    for (const CATEntry& e : entries(0, 4))
        childCheck(e.MapsNothing() && e.GetHashKey() == CATEntry::ClearedByReclaim, "cleared by reclaim");
    childCheck(mapwrite::allInState(mapped, false), "their clusters free");
    IOTracker iot(IOTracker::READ_ONLY);
    // The cache may still hold what was written, so the range is dropped to make the read go
    // through the cleared map.
    hlbat().InvalidateRange(kLun, 0, 32, iot);
    childCheck(readSectors(0, 32) == std::vector<uint8_t>(32 * 512, 0), "the LBAs read as zeros");
    std::_Exit(0);
}

TEST_F(CATManagerIOTest, TheScavengersReclaimFormsSkipFreshWritesAndOtherwiseFreeTheClusters)
{
    EXPECT_EXIT(reclaimChild(), ::testing::ExitedWithCode(0), "");
}

// The set's data is on disk, its map update waits for lCATMLock, and the power goes.
void killBetweenDataAndMapChild()
{
    bootWithLun(true);
    childCheck(writeSectors(0, pattern(0, 1, 4)) == StatusCode::Success, "old data in place");
    std::string error;
    // Delays writes by 300 ms on slots 0 and 1. That widens the gap between allocating the
    // clusters and finishing the data write, so this thread can step in between.
    SataFault slow;
    slow.kind = SataFault::Delay;
    slow.op = SATA_OP_WRITE;
    slow.delayMs = 300;
    for (unsigned slot : {0u, 1u})
        childCheck(SataDriver::instance().addFault(slot, slow, error), "slow writes: " + error);
    // Taken before the writer starts, so that a change in the total shows that the set has its
    // clusters.
    const uint64_t allocs = uint32_t(cm().GetAllocatedClusters());
    std::atomic<bool> done{false};
    // On the heap because the writer is still using the set when the process is killed; neither
    // the set nor the thread is ever cleaned up.
    WriteSet* set = new WriteSet({{0, 4}}, 2);
    std::thread writer([&] {
        set->write();
        done = true;
    });
    // The set's clusters are allocated: its data write is under way, the map
    // not yet touched. Holding lCATMLock keeps the update off until the cut.
    for (int i = 0; i < 10000 && cm().GetAllocatedClusters() == allocs; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Must come after the allocation is seen and before the delayed write ends. Earlier it could
    // stop the set's lookup, and later the map might already be updated.
    catm().getLock().LockExclusive();
    for (unsigned slot : {0u, 1u})
        SataDriver::instance().clearFaults(slot, error);
    // Long enough for the delayed data write to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // If the writer had finished, the map would hold the new clusters and the cut would test
    // nothing.
    childCheck(!done.load(), "the writer waits for the map");
    // The lock is still held at this point, so the map update cannot slip in before the process
    // dies.
    testsupport::powerCut();
}

TEST_F(CATManagerIOTest, AKillBetweenTheDataWriteAndTheMapUpdateReadsTheOldDataAfterTheRestart)
{
    // The two children must run in this order on the same images. The first has to die by SIGKILL,
    // which lets nothing be saved on the way out, and the second finds the map still naming the
    // old clusters, whatever the new ones contain.
    EXPECT_EXIT(killBetweenDataAndMapChild(), ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EXIT(
        {
            bootWithLun(false);
            childCheck(readSectors(0, 32) == pattern(0, 1, 4), "the old data after the restart");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(CATManagerIOTest, ASlowSetWriteSucceedsAndIsReportedOnce)
{
    // The fault is added after the boot and has remaining = 1, so the boot cannot use it up and a
    // single write on slot 0 takes 4100 ms. The capture starts just before the set is written and
    // its text is taken right after, so the one report counted belongs to this write.
    EXPECT_EXIT(
        {
            bootWithLun(true);
            std::string error;
            SataFault slow;
            slow.kind = SataFault::Delay;
            slow.op = SATA_OP_WRITE;
            slow.delayMs = 4100;
            slow.remaining = 1;
            WriteSet set({{0, 2}}, 1);
            childCheck(SataDriver::instance().addFault(0, slow, error), "one slow write: " + error);
            testsupport::ConsoleCapture capture;
            const StatusCode rc = set.write();
            const std::string text = capture.text();
            childCheck(rc == StatusCode::Success, "the slow write succeeds");
            childCheck(testsupport::occurrences(text, "Long CATM write detected") == 1, "one report: " + text);
            childCheck(text.find("Long CATM write detected (PWE request), duration = ") != std::string::npos,
                       "the set's wording");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

void responseLockAndConsoleChild()
{
    bootWithLun(true);
    ClientRequest request;
    request.lun = kLun;
    request.lba = 3;
    request.length = 2;
    request.flags = ClientRequest::FLAG_EARLY_READ;
    childCheck(catm().LockAndReadData(request) == StatusCode::Success, "read");
    // Two sectors of 512 bytes make the 1024 in the window. The request holds the lock through
    // cacheObject, which whoever sends the answer needs in order to release it.
    childCheck(request.cacheObject != nullptr && request.dataWindow.GetLength() == 1024,
               "the range stays locked with its data");
    // The test releases the range itself in place of the response path. Otherwise the later
    // dumplba from LBA 0 would run into LBAs 3 and 4 still being locked.
    hlbat().UnlockRange(*request.cacheObject);

    // A console line that must be refused and a piece of the message it must print.
    struct Refusal
    {
        const char* line;
        const char* text;
    };
    // The limit on dumplba is 32896 sectors, counted from the start of the first cluster: 32893
    // sectors from LBA 4 reach 4 + 32893 = 32897 and are one too many. A count of
    // 0xFFFFFFFFFFFFFFFF added to LBA 2 would wrap to 1 and look small. The three long decimal
    // LBAs are 2^64, 2^64 + 1 and 2^64 + 8, which cut to 64 bits would become 0, 1 and 8.
    const Refusal refusals[] = {
        {"dumpclt 16 0 1", "out of range"},        {"dumplba 16 0 1", "out of range"},
        {"dumpclt 0 0 0", "Count out of range"},   {"dumpclt 0 0 4113", "Count out of range"},
        {"dumplba 0 0 0", "Count out of range"},   {"dumplba 0 0 32897", "Count out of range"},
        {"dumplba 0 4 32893", "Count out of range"}, {"dumpclt 0", "You must specify"},
        {"dumplba 0 2 0xFFFFFFFFFFFFFFFF", "Count out of range"},
        // Digits past 64 bits would name another sector.
        {"dumplba 0 18446744073709551616", "You must specify"},
        {"dumplba 0 18446744073709551617 1 adjust", "You must specify"},
        {"dumpclt 0 18446744073709551624 1", "You must specify"},
    };
    for (const Refusal& r : refusals) {
        std::string text;
        // The return code and the message are both checked, so a line that fails for another
        // reason does not pass.
        childCheck(testsupport::runConsoleLine(r.line, &text) == -1 && text.find(r.text) != std::string::npos,
                   std::string(r.line) + ": " + text);
    }
    std::string text;
    // 600 clusters are cut down and still succeed, unlike the 4113 above, which are refused
    // outright.
    childCheck(testsupport::runConsoleLine("dumpclt 0 0x10 600", &text) == 0, "600 clusters");
    childCheck(text.find("Too many clusters requested; limiting request to 514 clusters") != std::string::npos &&
                   testsupport::occurrences(text, "LBA: 0x") == 514,
               "cut to 514");
    // The end shown follows the cut: 514 clusters are 4112 sectors, and 0x10 + 4112 - 1 = 4127,
    // which is 0x101f.
    childCheck(text.find("Reading CLT entries for LUN 0 LBA 0x0000000000000010 - 0x000000000000101f (514 "
                         "clusters) via cache") != std::string::npos,
               "dumpclt's header");
    // 32896 / 8 = 4112 clusters is the largest request that passes; one sector more is among the
    // refusals above.
    childCheck(testsupport::runConsoleLine("dumplba 0 0 32896", &text) == 0 &&
                   text.find("(32896 sectors)") != std::string::npos,
               "4112 clusters of sectors are read");
    std::_Exit(0);
}

TEST_F(CATManagerIOTest, ReadsLeaveTheRangeLockedForTheResponsePathAndTheConsoleRefusesWhatItCannotHold)
{
    EXPECT_EXIT(responseLockAndConsoleChild(), ::testing::ExitedWithCode(0), "");
}

// Makes the cache and the disks disagree about one sector, so that the dump itself shows which of
// them was read and at which LBA.
void dumpLbaAdjustChild()
{
    bootWithLun(true);
    AlignmentManager& am = *AlignmentManager::GetInstance();
    am.LockAndAddLbaRange(kLun, 63, 1);
    // The moved LBA is asked for, not written down, so the test holds for whatever shift the
    // alignment manager picks. It must differ from 63, or the cases with and without "adjust"
    // would look alike.
    const uint64_t adjusted = am.GetAdjustedLba(kLun, 63);
    childCheck(adjusted != 63, "a partition at 63 is moved");
    const std::vector<uint8_t> cached(512, 0xA5);
    const std::vector<uint8_t> onDisk(kCluster, 0x5A);
    // The sector the host's 63 lands on: A5 in the cache, 5A on the disks.
    auto prepare = [&] {
        // The order counts. The write maps the cluster and puts A5 in the cache and on the disks,
        // the read makes sure the sector is cached, and the direct zone write then changes the
        // disks behind the cache's back.
        childCheck(writeSectors(adjusted, cached) == StatusCode::Success, "the host's write");
        readSectors(adjusted, 1);
        // The zone write needs the cluster's physical place, which is known once the write above
        // has mapped it.
        const CATEntry e = entries(adjusted / 8, 1)[0];
        std::vector<uint8_t> cluster = onDisk;
        childCheck(mapwrite::zoneIO(true, e.GetZoneNumber(), e.GetClusterNumber(), cluster.data(), kCluster) ==
                       StatusCode::Success,
                   "the disks' copy changed");
    };
    std::ostringstream cachedDump, diskDump;
    byteDump(cached.data(), cached.size(), cachedDump);
    byteDump(onDisk.data(), 512, diskDump);
    std::ostringstream shownAdjusted;
    // The header has to show the moved LBA as both ends of the range, since one sector is asked
    // for.
    shownAdjusted << "LBA " << HexPrint(adjusted, 3) << "-" << HexPrint(adjusted, 3) << " (1 sectors) ";

    // What a line should do: adjust when the LBA is to be moved like a host's, invalidate when the
    // cached copy is to be dropped first.
    struct Case
    {
        const char* line;
        bool adjust;
        bool invalidate;
    };
    // The fourth line shows that an unknown word in the place of "fromdisk" does not stop "adjust"
    // from working. The last two leave the LBA at 63.
    const Case cases[] = {
        {"dumplba 0 63 1 adjust", true, false},
        {"dumplba 0 63 1 fromdisk adjust", true, true},
        {"dumplba 0 63 1 fromdisk adjusted", true, true},
        {"dumplba 0 63 1 other adjust", true, false},
        {"dumplba 0 63 1 fromdisk", false, true},
        {"dumplba 0 63 1", false, false},
    };
    for (const Case& c : cases) {
        // Repeated for each case, because a "fromdisk" line drops the cached copy and the next
        // case needs the two copies to differ again.
        prepare();
        const std::string text = console(c.line);
        // Without adjusting, the header shows the LBA as typed, 63 being 0x3f.
        const std::string header = c.adjust ? shownAdjusted.str()
                                            : "LBA 0x000000000000003f-0x000000000000003f (1 sectors) ";
        childCheck(text.find(std::string("Reading LUN 0 ") + header +
                             (c.invalidate ? "via cache (and invalidate) \n" : "via cache \n")) == 0,
                   std::string(c.line) + ": header\n" + text.substr(0, 200));
        // Both arms yield a temporary string, and binding it to the const reference keeps it alive
        // to the end of the loop body.
        const std::string& shown = c.invalidate ? diskDump.str() : cachedDump.str();
        // The comparison with c.adjust works both ways: an adjusted line must show the expected
        // bytes, and an unadjusted one reads LBA 63 itself, where they must not appear.
        childCheck((text.find(shown) != std::string::npos) == c.adjust,
                   std::string(c.line) + (c.invalidate ? ": the disks' data" : ": the cached data"));
    }
    std::_Exit(0);
}

TEST_F(CATManagerIOTest, DumplbaAdjustsTheLbaLikeAHostsAndReadsPastTheCacheOnlyWithFromdisk)
{
    EXPECT_EXIT(dumpLbaAdjustChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
