// The disk pack manager's queries, layout check, new pack record and routing
// on a pack record built by hand (no disks behind it), in the test process.

#include "pack/DiskPackManager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "disk/DiskManager.h"
#include "pack/EventLogManager.h"
#include "support/ChildCheck.h"
#include "support/ConsoleText.h"
#include "system/SystemManager.h"
#include "util/EventManager.h"
#include "util/IOTracker.h"

namespace {

bool posted(const std::string& text) { return testsupport::postedToEventLog(text); }

// Members 0, 1 and 3: logical disk 0 in slot 2, 1 missing, 3 in slot 0 but expunged.
class PackRecordTest : public ::testing::Test
{
protected:
    // Fills the record inside the singleton manager, so the tests query real manager code over
    // state that was never read from a disk. diskPackLoaded goes up last, once the masks, name and
    // containers are in place.
    void SetUp() override
    {
        SystemManager* sm = SystemManager::GetInstance();
        // The system manager is a singleton that outlives each test, so a log made by an earlier
        // test is kept and reused.
        if (!sm->pEventLog)
            sm->pEventLog = new EventLogManager;
        DIS& d = dpm->diskInfo;
        d.reset();
        // 0xB is binary 1011, so bits 0, 1 and 3 are set and make those three logical disks
        // members.
        d.globalDis.logicalDisks = 0xB;
        // Bit 1 alone: the one critical member is also the missing one, which getCriticalDiskList
        // must still list.
        d.globalDis.criticalDisks = 0x2;
        std::strcpy(d.globalDis.name, "BackupPackNumberOne");
        add(0, 2, 100000);
        // The flag is set on a container that stays in the record, so disk 3 is still counted and
        // mapped to a slot, while capacity queries and transfers refuse it.
        add(3, 0, 100000)->setFlags(dis::DIS_EXPUNGED);
        // Entry 0 points at logical disk 3, region 17. The other entries stay as reset() leaves
        // them, which the getZMInfo test relies on.
        d.globalDis.zisLocation[0] = DIS::GlobalDis::Zis{3, 17};
        dpm->diskPackLoaded = true;
    }
    // Clears only the loaded flag and the record. A test that sets diskPackLoading or
    // loadPastCommitPoint has to clear it itself, or the next test in the process starts with it
    // set.
    void TearDown() override
    {
        dpm->diskPackLoaded = false;
        dpm->diskInfo.reset();
    }

    // Puts a container under a logical disk number without touching the logicalDisks mask. A
    // member is missing when its bit is set but it has no container, as with disk 1. The returned
    // pointer lets the caller adjust the container after it is in the record.
    DIS::LogicalDiskContainer* add(uint16_t ld, uint16_t slot, uint64_t capacity)
    {
        auto* c = new DIS::LogicalDiskContainer;
        c->slot = slot;
        c->setLdNum(ld);
        c->setRanges(capacity);
        dpm->diskInfo.logicalDisk[ld] = c;
        return c;
    }

    DiskPackManager* dpm = DiskPackManager::GetInstance();
    IOTracker t{IOTracker::READ_ONLY};
};

TEST_F(PackRecordTest, SlotsAndLogicalDisksMapBothWays)
{
    uint16_t ld = 0;
    EXPECT_EQ(dpm->getLdNum(2, ld, t), StatusCode::Success);
    EXPECT_EQ(ld, 0);
    // An empty slot still writes the output: 24, one past the highest logical disk number, since
    // the dump gives 24 as the maximum and numbering starts at 0.
    EXPECT_EQ(dpm->getLdNum(4, ld, t), StatusCode::DiskNotPresent);
    EXPECT_EQ(ld, 24);
    // Starts at a value that is not the answer, so the check for 2 proves the call wrote it.
    uint16_t slot = 9;
    EXPECT_EQ(dpm->getSlotNum(0, slot, t), StatusCode::Success);
    EXPECT_EQ(slot, 2);
    EXPECT_EQ(dpm->getSlotNum(1, slot, t), StatusCode::DiskNotPresent) << "a missing member";
    // Feeds back the 24 that getLdNum gives for an empty slot; it must be refused rather than used
    // as an index.
    EXPECT_EQ(dpm->getSlotNum(24, slot, t), StatusCode::DiskNotPresent);

    dpm->diskPackLoaded = false;
    EXPECT_EQ(dpm->getSlotNum(0, slot, t), StatusCode::DiskPackNotLoaded);
    EXPECT_EQ(dpm->getLdNum(2, ld, t), StatusCode::DiskPackNotLoaded);
    EXPECT_EQ(dpm->getLdNumNoLock(2, ld), StatusCode::Success) << "the journal's dump asks without the load check";
    dpm->diskPackLoading = true;
    EXPECT_EQ(dpm->getSlotNum(0, slot, t), StatusCode::Success) << "loading is enough";
    // TearDown does not clear this flag, so it is put back here.
    dpm->diskPackLoading = false;
}

TEST_F(PackRecordTest, CountsAndListsOfLogicalDisks)
{
    // Three bits are set in the mask; one member has no container, which leaves 3 - 1 = 2
    // available.
    EXPECT_EQ(dpm->getNumberOfLogicalDisks(t), 3u);
    EXPECT_EQ(dpm->getNumberOfMissingDisks(t), 1u);
    EXPECT_EQ(dpm->getNumberOfAvailableDisks(t), 2u) << "an expunged disk counts until its container goes";

    using List = std::vector<uint16_t>;
    // Pairs a list query with the numbers it must add, so that all four go through the same check.
    struct Case
    {
        std::function<StatusCode(List&)> list;
        List expected;
    };
    const Case cases[] = {
        {[&](List& l) { return dpm->getTotalDiskList(l, t); }, {0, 1, 3}},
        {[&](List& l) { return dpm->getMissingDiskList(l, t); }, {1}},
        {[&](List& l) { return dpm->getAvailableDiskList(l, t); }, {0, 3}},
        {[&](List& l) { return dpm->getCriticalDiskList(l, t); }, {1}},
    };
    for (const Case& c : cases) {
        List list{7};  // appended to, not cleared
        EXPECT_EQ(c.list(list), StatusCode::Success);
        // Builds the whole expected vector with the earlier entry in front, for example {7, 0, 1,
        // 3} for the total list.
        List expected{7};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(list, expected);
    }
}

TEST_F(PackRecordTest, RecordQueries)
{
    uint64_t capacity = 0;
    EXPECT_EQ(dpm->getCapacity(3, &capacity, t), StatusCode::DiskNotPresent) << "expunged but present";
    EXPECT_EQ(dpm->getCapacity(1, &capacity, t), StatusCode::DiskNotPresent);

    uint16_t ld = 0;
    // Starts non-zero so that the later check for 0 shows the failing call overwrites the region
    // rather than leaving the last answer.
    uint32_t region = 5;
    EXPECT_EQ(dpm->getZMInfo(0, ld, region, t), StatusCode::Success);
    EXPECT_EQ(ld, 3);
    EXPECT_EQ(region, 17u);
    EXPECT_EQ(dpm->getZMInfo(1, ld, region, t), StatusCode::RM_ZISInvalidRegion);
    EXPECT_EQ(region, 0u);
    // Index 3 is refused as an argument, with a different code from index 1, which is accepted but
    // holds no valid region.
    EXPECT_EQ(dpm->getZMInfo(3, ld, region, t), StatusCode::InternalError);

    uint32_t lba = 0;
    uint32_t count = 0;
    EXPECT_EQ(dpm->getDPMMetaDataLBA(0, 1, lba, count, t), StatusCode::Success);
    EXPECT_EQ(lba, 26880u);  // 100000 sectors: half, down to a multiple of 26880
    EXPECT_EQ(count, 128u);
    // The copies are numbered 0 to 2, so 3 is out of range even for a disk that is present.
    EXPECT_EQ(dpm->getDPMMetaDataLBA(0, 3, lba, count, t), StatusCode::InternalError);
    EXPECT_EQ(dpm->getDPMMetaDataLBA(1, 0, lba, count, t), StatusCode::DiskNotPresent);

    char name[9];
    // The ninth byte lies outside the length passed to the call; if it is still Z afterwards,
    // nothing was written past the eight bytes asked for.
    std::memset(name, 'Z', sizeof(name));
    EXPECT_EQ(dpm->getDiskPackName(name, 8), StatusCode::Success);
    EXPECT_EQ(std::string(name, 9), "BackupPaZ") << "eight characters, no terminator";
    dpm->diskPackLoaded = false;
    dpm->diskPackLoading = true;
    EXPECT_EQ(dpm->getDiskPackName(name, 8), StatusCode::DiskPackNotLoaded) << "loading is not enough";
    dpm->diskPackLoading = false;

    uint16_t lastLd = 0;
    uint16_t newLd = 0;
    uint32_t flushTime = 0;
    // The record holds no resync information, so the search ends at once.
    EXPECT_EQ(dpm->getResyncDisk(lastLd, newLd, flushTime, t), StatusCode::NoMoreLogicalDisks);
}

TEST_F(PackRecordTest, TransfersToAnAbsentOrExpungedDiskAreRefused)
{
    uint8_t sector[512] = {};
    uint64_t lba = 0;
    // Three ways to be refused with one code: 1 has no container, 3 is expunged, and 30 is beyond
    // the 24 possible logical disks.
    EXPECT_EQ(dpm->readThroughCache(sector, 1, 1, lba, t), StatusCode::DiskNotPresent);
    EXPECT_EQ(dpm->writeThroughCache(sector, 1, 3, lba, t), StatusCode::DiskNotPresent);
    EXPECT_EQ(dpm->readThroughCache(sector, 1, 30, lba, t), StatusCode::DiskNotPresent);

    // Every request for a missing disk: marked, nothing issued, the disk manager's answer passed on.
    _IORequest requests[2] = {};
    requests[0].logicalDisk = 1;
    requests[1].logicalDisk = 3;
    for (_IORequest& r : requests)
        r.status = StatusCode::Success;
    EXPECT_EQ(dpm->writeDataParallel(requests, 2, t), StatusCode::NotExecuted);
    for (const _IORequest& r : requests)
        EXPECT_EQ(r.status, StatusCode::DiskNotPresent);
}

TEST_F(PackRecordTest, TheSharedReadPointStopsBothArrayReads)
{
    // Logical disk 0 is present and not expunged, so a refusal below can't come from the disk's
    // state.
    _IORequest request = {};
    request.logicalDisk = 0;
    request.status = StatusCode::Success;
    const std::function<StatusCode()> reads[] = {
        [&] { return dpm->readDataFastest(&request, 1, t); },
        [&] { return dpm->readDataParallel(&request, 1, t); },
    };
    for (const auto& read : reads) {
        // Armed afresh before each read. The point is named after readDataParallel, yet
        // readDataFastest must stop at it too.
        ASSERT_EQ(testsupport::runConsoleLine("apiError dpm enable readDataParallel.NE"), 0);
        EXPECT_EQ(read(), StatusCode::NotExecuted);
        EXPECT_EQ(request.status, StatusCode::Success) << "nothing was issued";
    }
}

TEST_F(PackRecordTest, AFailedFlushIsReported)
{
    // Logical disk 0 sits in slot 2, the number that ends the name of the armed point.
    ASSERT_EQ(testsupport::runConsoleLine("apiError dm enable Flush.Error.2"), 0);
    EXPECT_EQ(dpm->flush(0, t), StatusCode::DiskError);
    EXPECT_EQ(dpm->flush(1, t), StatusCode::DiskNotPresent);
}

TEST_F(PackRecordTest, AMemberDiskIsNotUsableAgain)
{
    // The argument is a physical slot, not a logical disk number: slot 2 is taken by logical disk
    // 0, and the posted text names both.
    EXPECT_FALSE(dpm->isDiskUsable(2));
    EXPECT_TRUE(posted("DPM::isDiskUsable: physical disk #2 is already in the disk pack with ld #0"));
}

TEST_F(PackRecordTest, LayoutsThisSystemLoads)
{
    // The high 16 bits are the major number and the low 16 the minor. 0x1001E is 1 and 30, posted
    // as 1/30, and is refused although plain 30 is understood: the minor number alone does not
    // decide.
    const struct
    {
        uint32_t layout;
        bool understood;
    } cases[] = {{30, true}, {25, true}, {6, true}, {23, true}, {16, false}, {21, false}, {24, false}, {0x1001E, false}};
    for (const auto& c : cases) {
        dpm->diskInfo.globalDis.layout = c.layout;
        EXPECT_EQ(dpm->understandLayout(), c.understood) << c.layout;
        if (!c.understood) {
            EXPECT_EQ(dpm->getLoadFailureReason(), 2u) << c.layout;
        }
    }
    EXPECT_TRUE(posted("DPM::understandLayout: layout 1/30 is NOT UNDERSTOOD"));
    dpm->diskInfo.globalDis.layout = 25;
    // Layout 25 can be loaded, but is one that still needs this fix.
    EXPECT_TRUE(dpm->isDRStrip5FixNeeded());
}

TEST_F(PackRecordTest, NewPacksFromTheSameDisksGetDifferentIds)
{
    DiskIdentifier a;
    DiskIdentifier b;
    a.Initialise("M", "R", "ABCDEFGH");
    b.Initialise("M", "R", "12345678");
    // The map holds pointers to the two local identifiers, which therefore have to outlive both
    // calls.
    const DiskPackManager::WWNMap map = {{0, &a}, {1, &b}};
    DIS* first = dpm->createNewDiskPack(map);
    DIS* second = dpm->createNewDiskPack(map);
    // Both calls get the identical map, so the id can't be derived from the disks alone.
    EXPECT_NE(first->globalDis.packId, second->globalDis.packId);
    EXPECT_EQ(first->globalDis.version, 19u);
    EXPECT_EQ(first->globalDis.layout, 30u);
    EXPECT_EQ(first->globalDis.generation, 0u);
    // A new record starts with no members, although two disks were passed in.
    EXPECT_EQ(first->globalDis.logicalDisks, 0u);
    EXPECT_TRUE(posted("DPM: created new diskpack ID = 0x"));
    EXPECT_TRUE(posted("DPM: creating DIS version 19 global metadata version 0/30 diskpack name: Ardenis"));
    // The records belong to the caller and are not installed in the manager, so the test deletes
    // them.
    delete first;
    delete second;
}

// Runs without the fixture, so it provides the event log itself. The result of the first
// Initialize is not checked; only the repeat must fail.
TEST(DiskPackManagerLife, ASecondInitializeIsRefused)
{
    SystemManager* sm = SystemManager::GetInstance();
    if (!sm->pEventLog)
        sm->pEventLog = new EventLogManager;
    EventManager::GetInstance()->Initialize();
    DiskPackManager::GetInstance()->Initialize();
    EXPECT_EQ(DiskPackManager::GetInstance()->Initialize(), StatusCode::InitFailed);
    EXPECT_TRUE(posted("DPM::initialize: ERROR, called > 1 times!"));
}

TEST_F(PackRecordTest, TheDumpShowsTheLoadStateFirst)
{
    // One combination of the three state flags, the text the dump must open with, and whether the
    // pack's state is printed after it.
    struct Case
    {
        bool loaded, loading, pastCommit;
        const char* head;
        bool stateFollows;
    };
    const Case cases[] = {
        {false, false, false, "DISK PACK IS NOT LOADED, DPM HAS NO STATE\nNOT LOADED BECAUSE ", false},
        {false, true, false, "DISK PACK IS LOADING AND HAS NOT PASSED THE COMMIT POINT, DPM HAS NO STATE\n", false},
        {false, true, true, "DISK PACK IS LOADING, COMMIT POINT PASSED, STATE VALID\n\n", true},
        {true, false, false, "\nglobl DIS offset = 100, local DIS offset = 308, max Logical Disks = 24\n\n", true},
    };
    for (const Case& c : cases) {
        dpm->diskPackLoaded = c.loaded;
        dpm->diskPackLoading = c.loading;
        dpm->loadPastCommitPoint = c.pastCommit;
        std::ostringstream out;
        dpm->Dump(out, false);
        const std::string text = out.str();
        // rfind with position 0 can match only at the very start, which makes this a "starts with"
        // check.
        EXPECT_EQ(text.rfind(c.head, 0), 0u) << text;
        // The missing disk line stands for the whole state section: it must appear when the state
        // is valid and be absent when it is not.
        EXPECT_EQ(text.find("Missing logical disk list\t: 1\n") != std::string::npos, c.stateFollows) << text;
    }
    dpm->diskPackLoading = false;
    dpm->loadPastCommitPoint = false;

    // An unloaded manager has no specific reason.
    dpm->UnloadDiskPack();
    std::ostringstream out;
    dpm->Dump(out, true);
    EXPECT_EQ(out.str(), "DISK PACK IS NOT LOADED, DPM HAS NO STATE\nNOT LOADED BECAUSE OF NO SPECIFIC ERROR\n");
}

TEST_F(PackRecordTest, TheDumpShowsMembersMapsAndTheRecord)
{
    std::ostringstream out;
    out << *dpm;
    const std::string text = out.str();
    // Each part is searched for separately, so the order of the parts is not checked, but the
    // lines joined within one part must follow each other exactly. Disk 1 appears in neither
    // translation because it has no slot, while the expunged disk 3 appears in both.
    for (const char* part : {
             "Disk Pack Id\t\t\t: 0x",
             "Number of logical disks\t\t: 3\nNumber of available disks\t: 2\nNumber of missing disks\t\t: 1\n"
             "Number of critical disks\t: 0\nMissing logical disk list\t: 1\n",
             "Critical Disk identification\t:\n -> Logical 0 is deemed NonCritical by ZM \n"
             " -> Logical 1 is deemed NonCritical by ZM \n -> Logical 3 is deemed NonCritical by ZM \n",
             "Logical To Physical Translation\t:\n -> Logical 0 corresponds to physical 2\n"
             " -> Logical 3 corresponds to physical 0\n",
             "Physical To Logical Translation\t:\n -> Physical 0 corresponds to logical 3\n"
             " -> Physical 2 corresponds to logical 0\n",
             "No stored resync disk info\n\nMaster DIS\n----------\n",
             "name           : BackupPackNumberOne\n",
         })
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n---\n" << text;
    EXPECT_EQ(text.find("Cached critical LD list"), std::string::npos) << "nothing judged critical yet";
}

TEST(StressDisksTest, AnythingButOneArgumentIsASyntaxError)
{
    // Covers both sides of the one accepted count: no argument and two. Each must return -1 and
    // print only the syntax line.
    for (const char* line : {"stressDisks", "stressDisks 1 2"}) {
        std::string text;
        EXPECT_EQ(testsupport::runConsoleLine(line, &text), -1) << line;
        EXPECT_EQ(text, "Syntax: stressDisks <duration in minutes>\n") << line;
    }
}

}  // namespace
