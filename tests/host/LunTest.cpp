// The LUNs the host sees: the default LUN and the "HRM-Z0IT" record of a new
// pack, the sizes createLun and createLunDeferred take, the max LUN as LUNs
// come and go, the pending creates a load makes, a damaged record, and the
// console commands. Each start is a child process on one shared root.

#include "host/HRManager.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cat/MapWriteSupport.h"
#include "mgmt/HAManager.h"
#include "platform/FlashConfigData.h"
#include "reclaim/ScavengerTicker.h"
#include "sim/HostLink.h"
#include "sim/SimControl.h"
#include "support/ConsoleText.h"
#include "util/DebugStream.h"

namespace {

using cattest::clt;
using cattest::readRecord;
using cattest::writeRecord;
using testsupport::childCheck;
using testsupport::postedToEventLog;

// The tests read and write this record by raw offset: byte 0 is the max LUN, bytes 4 to 11 hold
// the text "HRM-Z0IT", byte 12 is the count of pending creates, and their sizes follow from byte
// 16 as 8-byte values. In a 512-byte sector that leaves (512 - 16) / 8 = 62 sizes.
constexpr unsigned long kRecord = HRManager::LunRecordId;
// The default LUN of the test images: 2 TiB less the slack below 2^32.
constexpr uint64_t kDefaultLun = 4294967159ull;
// Sizes are passed as the last LBA, not as a block count: 10 GiB is 20971520 blocks of 512 bytes,
// so the value is one less.
constexpr uint64_t k10GiB = 20971519ull;

HRManager& hrm() { return *HRManager::GetInstance(); }
SystemManager& sm() { return *SystemManager::GetInstance(); }

// A full start with the map and the host's own LUNs; no background thread, so
// that deleted LUNs stay as the deletion left them.
// The kernel's LUN calls are recorded from the start on.
void boot(bool clearDisk)
{
    // Both switches are set ahead of bootOnRoot, so that they are in place when the start runs.
    // With clearDisk false the start finds what an earlier child left on the same root.
    packtest::withMap = true;
    packtest::withDefaultLun = true;
    // The recording is switched on inside the start's callback rather than after boot returns,
    // because restartChild counts the announcements the start itself makes.
    packtest::bootOnRoot(std::getenv(cattest::kRootVariable), clearDisk, [] {
        FlashConfigData::GetInstance()->SetValueUint32("nobgthreads", 1);
        simRecordSyscall(OVU_SYSCALL_SET_MAX_LUN, true);
        simRecordSyscall(OVU_SYSCALL_SET_MAX_LBA, true);
    });
    // A start that did not load the map ends the child here, so later checks on LUN counts can't
    // fail for that reason.
    childCheck(sm().packLoaded.load() && cattest::catm().isLoaded(), "the map loaded");
}

// The record's sector as the zone metadata cache holds it.
std::vector<uint8_t> sector() { return readRecord(kRecord, 512); }
uint8_t storedMaxLun() { return sector()[0]; }
uint8_t storedPending() { return sector()[12]; }
// The index must stay below 62: entry 61 starts at 16 + 8 * 61 = 504 and fills the last 8 bytes of
// the sector, and entry 62 would lie outside the vector.
uint64_t storedPendingSize(uint32_t i)
{
    const std::vector<uint8_t> s = sector();
    uint64_t v = 0;
    std::memcpy(&v, s.data() + 16 + 8 * i, 8);
    return v;
}
// Changes two bytes and writes the rest back as read, so the signature and the sizes already
// queued survive. The test with 255 pending creates relies on that: the 62 sizes stored before are
// still there.
void storeRecord(uint8_t maxLun, uint8_t pending)
{
    std::vector<uint8_t> s = sector();
    s[0] = maxLun;
    s[12] = pending;
    writeRecord(kRecord, s);
}

// Counts the LUNs that own zones, whatever their numbers. With LUNs 0, 1 and 3 it gives 3 while
// the max LUN is 3, so the two are checked separately.
uint32_t lunsInMap()
{
    uint32_t n = 0;
    for (uint32_t l = 0; l < CATLookupTable::MAX_LUNS; ++l)
        n += clt().GetLunZoneCount(l) != 0;
    return n;
}

// What the host request manager prints on its debug stream meanwhile.
class DebugCapture
{
public:
    // Redirects the global stream to a temporary file. The former stream is kept and put back by
    // the destructor, so captures have to end in the reverse order of their start.
    DebugCapture()
    {
        m_saved = dbgStream;
        m_file = std::tmpfile();
        dbgStream = m_file;
    }
    ~DebugCapture()
    {
        // The stream is restored before the file is closed; the other way round, a print in
        // between would go to a closed file.
        dbgStream = m_saved;
        std::fclose(m_file);
    }
    std::string text()
    {
        // The same FILE is written and then read, which the C library allows only with a flush or
        // a reposition in between. Reading starts at the beginning, so each call returns the whole
        // text so far.
        std::fflush(m_file);
        std::rewind(m_file);
        std::string out;
        char buffer[4096];
        size_t n;
        // A full buffer means there may be more, so the loop goes on until fread returns 0.
        while ((n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0)
            out.append(buffer, n);
        return out;
    }

private:
    FILE* m_saved;
    FILE* m_file;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class LunTest : public mapwrite::MapWriteTest
{
protected:
    LunTest() : MapWriteTest("lun") {}
};

TEST(LunSizeTest, OnlySizesJustBelowTwoAndFourBillionBlocksMoveDown)
{
    struct Case
    {
        uint64_t in;
        uint64_t out;
    };
    // The values that move are the 135 just below 2^31 and the 135 just below 2^32, and each goes
    // down by 136. 2147483512 is 2^31 - 136 and stays, while 2147483513 becomes 2147483377, so a
    // larger request can end up smaller than its neighbour. From the power of two itself upwards
    // nothing changes.
    for (const Case c : {Case{0, 0}, Case{k10GiB, k10GiB}, Case{2147483512ull, 2147483512ull},
                         Case{2147483513ull, 2147483377ull}, Case{2147483647ull, 2147483511ull},
                         Case{2147483648ull, 2147483648ull}, Case{4294967160ull, 4294967160ull},
                         Case{4294967161ull, 4294967025ull}, Case{4294967295ull, 4294967159ull},
                         Case{4294967296ull, 4294967296ull}, Case{1ull << 35, 1ull << 35}}) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(HRManager::lunSizeMoveDown(c.in), c.out);
    }
}

TEST(LunNoPackTest, WithoutALoadedPackNothingIsCreated)
{
    // There is no boot here: the call runs in the test process, where the other tests leave no
    // pack because they start theirs in children. The two creates report the same situation with
    // different codes.
    EXPECT_EQ(hrm().createLun(0, true, 0), StatusCode::DiskPackNotLoaded);
    EXPECT_EQ(hrm().createLunDeferred(k10GiB), StatusCode::InternalError);
}

// ---- a new pack and its restart ----

void newPackChild()
{
    boot(true);
    const SimHostLinkState link = simHostLinkState();
    // The first checks come before any create, so they show what the start alone did for a cleared
    // disk.
    childCheck(link.declaredLuns == 1 && link.maxLba[0] == kDefaultLun,
               "the kernel holds LUN 0 of the default size, got " + std::to_string(link.maxLba[0]));
    childCheck(lunsInMap() == 1 && clt().GetMaxLBA(0) == kDefaultLun, "LUN 0 in the map");
    childCheck(hrm().mMaxLun == 0 && hrm().isPackReady() && hrm().isMediaReady(), "max LUN 0, pack ready");
    const std::vector<uint8_t> s = sector();
    // The signature is compared as 8 raw bytes at offset 4, with no terminator expected after it.
    childCheck(s[0] == 0 && std::memcmp(s.data() + 4, "HRM-Z0IT", 8) == 0 && s[12] == 0, "the record");
    const Zone0InfoTable::Zone0Entry* e = Zone0InfoTable::GetInstance()->GetEntry(kRecord);
    // The entry is 8192 bytes long although the fields the tests look at all lie in its first 512.
    childCheck(e->version == 1 && e->length == 8192, "entry 6 of version 1, 8192 bytes");
    childCheck(HAManager::GetInstance()->hamCache.lunMaxLba(0) == kDefaultLun, "in the management LUN cache");
    childCheck(ScavengerTicker::GetInstance()->hostLinkUps() == 1, "the ticker heard of the link");
    // This has to be checked before the create below, which sets the flag.
    childCheck(!sm().lunsChanged.load(), "the load changes no LUN");

    childCheck(hrm().createLun(k10GiB, true, 0) == StatusCode::Success, "LUN 1 created");
    // The value in memory and the stored one are compared separately, since the restart has only
    // the stored one to go by.
    childCheck(hrm().mMaxLun == 1 && storedMaxLun() == 1, "max LUN 1, saved");
    childCheck(simHostLinkState().maxLba[1] == k10GiB, "LUN 1 shown to the host");
    childCheck(postedToEventLog("HRM:createLun: created LUN #1 at 10.00GiB"), "the creation posted");
    childCheck(sm().lunsChanged.load(), "a LUN change of the loaded pack");
    childCheck(clt().GetLunZoneCount(1) != 0 && clt().zoneList[1][0] != 0, "its CAT zone made");
    // _Exit ends the process without destructors or exit handlers, so whatever the next child
    // finds on the root was stored by the calls above and not by an orderly shutdown. The code 0
    // is what EXPECT_EXIT waits for; a failed childCheck must not reach this line.
    std::_Exit(0);
}

// Needs the root as newPackChild leaves it, with LUN 0 of the default size and LUN 1 of 10 GiB.
void restartChild()
{
    boot(false);
    childCheck(hrm().mMaxLun == 1, "the max LUN from the record");
    // A default LUN made again would take the free number 2 and bring the count to 3.
    childCheck(lunsInMap() == 2, "no default LUN made again");
    const std::vector<SimSyscallCall> calls = simSyscallCalls(OVU_SYSCALL_SET_MAX_LUN);
    // These calls were recorded during boot. Their order counts too: ascending LUN numbers, one
    // call for each.
    childCheck(calls.size() == 2 && calls[0].args[0] == 0 && calls[1].args[0] == 1, "LUNs 0 and 1 announced");
    const SimHostLinkState link = simHostLinkState();
    childCheck(link.maxLba[0] == kDefaultLun && link.maxLba[1] == k10GiB, "with their sizes");
    std::_Exit(0);
}

TEST_F(LunTest, ANewPackGetsTheDefaultLunAndTheRecordThatARestartReads)
{
    // The order of the two children matters: the second reads the disk the first one wrote.
    EXPECT_EXIT(newPackChild(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(restartChild(), ::testing::ExitedWithCode(0), "");
}

// ---- sizes ----

void sizesChild()
{
    boot(true);
    struct Case
    {
        uint64_t asked;
        StatusCode rc;
        uint64_t made;  // 0: none
    };
    // 2^35 is the largest size taken and one more is refused. The refused case stands in the
    // middle, so the create after it also shows that a refusal leaves the manager usable.
    for (const Case c : {Case{2147483647ull, StatusCode::Success, 2147483511ull},
                         Case{2147483512ull, StatusCode::Success, 2147483512ull},
                         Case{(1ull << 35) + 1, StatusCode::InternalError, 0},
                         Case{1ull << 35, StatusCode::Success, 1ull << 35}}) {
        const uint32_t before = lunsInMap();
        // Kept from before the call, so that a refused create can be shown to have moved neither
        // the number of LUNs nor the max LUN.
        const uint8_t maxLun = hrm().mMaxLun;
        const StatusCode rc = hrm().createLun(c.asked, false, 0);
        childCheck(rc == c.rc, "createLun " + std::to_string(c.asked) + " returned " + rc.Dump());
        if (c.made == 0) {
            childCheck(lunsInMap() == before && hrm().mMaxLun == maxLun, "nothing made for " + std::to_string(c.asked));
            continue;
        }
        // The max LUN serves as the number of the new LUN. That holds here because no number below
        // it is free, so each create gets the next one.
        childCheck(clt().GetMaxLBA(hrm().mMaxLun) == c.made, "LUN of " + std::to_string(c.made));
    }
    // Deferred creates keep the size as asked.
    childCheck(hrm().createLunDeferred(2147483647ull) == StatusCode::Success, "deferred create");
    // createLun would bring 2147483647 down to 2147483511, as the first case above shows; the
    // queued value keeps the full number.
    childCheck(storedPending() == 1 && storedPendingSize(0) == 2147483647ull, "recorded unchanged");
    childCheck(hrm().createLunDeferred((1ull << 35) + 1) == StatusCode::InternalError, "too big refused");
    childCheck(hrm().createLunDeferred(0) == StatusCode::Success && storedPendingSize(1) == kDefaultLun,
               "0 is the default size");
    // Three deferred creates were asked for and the oversized one in the middle took no place in
    // the list.
    childCheck(storedPending() == 2, "two pending");
    std::_Exit(0);
}

TEST_F(LunTest, CreatesTakeTheSizesTheyCanAndMoveDownOnlyNearTheBoundaries)
{
    EXPECT_EXIT(sizesChild(), ::testing::ExitedWithCode(0), "");
}

// ---- the max LUN ----

void maxLunChild()
{
    boot(true);
    childCheck(hrm().createLun(k10GiB, false, 0) == StatusCode::Success && hrm().mMaxLun == 1, "LUN 1");
    {
        // LUN 2 made past the host request manager: the next create gets 3.
        unsigned long lun = 0;
        // The number is an output: the map picks the lowest free one, which is 2. The host request
        // manager hears nothing of it and its max LUN stays at 1 until its own next create.
        IOTracker iot(IOTracker::RW);
        childCheck(clt().createLun(lun, k10GiB, 0, iot) == StatusCode::Success && lun == 2, "LUN 2 in the map");
        iot.commit();
    }
    // The recorded calls are cleared before each step that counts them, so the count belongs to
    // that one create.
    simClearSyscallCalls();
    childCheck(hrm().createLun(k10GiB, false, 0) == StatusCode::Success, "LUN 3");
    childCheck(hrm().mMaxLun == 3 && storedMaxLun() == 3, "max LUN 3, saved");
    childCheck(simSyscallCalls(OVU_SYSCALL_SET_MAX_LUN).size() == 1, "announced as the new highest");

    // Deleting through the map leaves the manager's max LUN at 3 and opens a gap at 2 for the next
    // create to fill.
    childCheck(clt().deleteLun(2, clt().getLunIdentifier(2)) == StatusCode::Success, "LUN 2 deleted in the map");
    simClearSyscallCalls();
    childCheck(hrm().createLun(k10GiB, false, 0) == StatusCode::Success && clt().GetMaxLBA(2) == k10GiB,
               "LUN 2 again");
    // Filling the gap must leave the highest number alone. Setting it to the new LUN's number
    // would hide LUN 3 from the host.
    childCheck(hrm().mMaxLun == 3 && simSyscallCalls(OVU_SYSCALL_SET_MAX_LUN).empty() &&
                   simSyscallCalls(OVU_SYSCALL_SET_MAX_LBA).size() == 1,
               "below the max LUN only its size is set");

    struct Case
    {
        uint32_t lun;
        uint8_t maxLun;
    };
    // 2 first (not the highest: nothing moves), then 3 falls past the empty 2 to 1,
    // then 1 to 0, and the last LUN leaves the max LUN at 0.
    for (const Case c : {Case{2, 3}, Case{3, 1}, Case{1, 0}, Case{0, 0}}) {
        const StatusCode rc = hrm().deleteLun(c.lun, clt().getLunIdentifier(c.lun));
        childCheck(rc == StatusCode::Success, "LUN " + std::to_string(c.lun) + " deleted: " + rc.Dump());
        childCheck(hrm().mMaxLun == c.maxLun && storedMaxLun() == c.maxLun,
                   "after LUN " + std::to_string(c.lun) + " max LUN " + std::to_string(hrm().mMaxLun));
        childCheck(HAManager::GetInstance()->hamCache.lunMaxLba(c.lun) == 0, "out of the management LUN cache");
    }
    // A second deletion of an empty number fails and must not disturb the max LUN, which is 0 with
    // no LUN left.
    childCheck(hrm().deleteLun(3, 1) != StatusCode::Success && hrm().mMaxLun == 0, "a deleted LUN stays deleted");

    // A record erased by a failed write is made again with the max LUN in hand.
    childCheck(hrm().createLun(k10GiB, false, 0) == StatusCode::Success && hrm().mMaxLun == 0, "LUN 0 again");
    {
        IOTracker iot(IOTracker::RW);
        // The erasure counts once the tracker is committed; the create that follows then finds no
        // entry to update.
        childCheck(Zone0InfoTable::GetInstance()->EraseEntry(kRecord, iot) == StatusCode::Success, "entry erased");
        iot.commit();
    }
    childCheck(hrm().createLun(k10GiB, false, 0) == StatusCode::Success && hrm().mMaxLun == 1, "LUN 1 again");
    // Reading max LUN 1 shows that the new record was filled from memory; a blank one would hold
    // 0.
    childCheck(storedMaxLun() == 1 && storedPending() == 0, "the record made again holds max LUN 1");
    std::_Exit(0);
}

TEST_F(LunTest, TheMaxLunRisesWithANewHighestLunAndFallsPastEmptyNumbers)
{
    EXPECT_EXIT(maxLunChild(), ::testing::ExitedWithCode(0), "");
}

// ---- pending creates and damaged records ----

void pendingChild()
{
    boot(true);
    for (int i = 0; i < 3; ++i)
        childCheck(hrm().createLunDeferred(k10GiB) == StatusCode::Success, "deferred create");
    childCheck(storedPending() == 3 && storedPendingSize(2) == k10GiB, "three pending");
    childCheck(postedToEventLog("HRM:createLunDeferred: pending 10.00GiB LUN queued"), "queued posted");
    {
        // The text is not looked at; the capture keeps the load's trace out of the test output.
        DebugCapture debug;
        // Loading again on the running pack is how these tests have the queue worked off without a
        // restart.
        childCheck(hrm().LoadDiskPack() == StatusCode::Success, "load");
        (void)debug;
    }
    // LUN 0 exists from the start, so the three queued creates become 1, 2 and 3.
    childCheck(storedPending() == 0 && storedMaxLun() == 3, "the load made them and cleared the list");
    childCheck(lunsInMap() == 4 && simHostLinkState().maxLba[3] == k10GiB, "LUNs 1 to 3 of the queued size");

    // The sector has room for 62; the 63rd is refused and changes nothing.
    for (uint32_t i = 0; i < HRManager::MaxPendingLunCreates; ++i)
        childCheck(hrm().createLunDeferred(k10GiB + i) == StatusCode::Success, "pending " + std::to_string(i));
    const std::vector<uint8_t> full = sector();
    // The sizes differ by one LBA each, so the last entry shows that every create went to its own
    // place and none was overwritten.
    childCheck(full[12] == 62 && storedPendingSize(61) == k10GiB + 61, "62 pending");
    childCheck(hrm().createLunDeferred(k10GiB) == StatusCode::InternalError, "the 63rd refused");
    // The whole sector is compared, so a refusal that had raised the count or touched a size would
    // show.
    childCheck(sector() == full, "the record unchanged");

    // A stored count past the sector's room: refused; the load makes what
    // the sector holds up to the last LUN number and clears the list.
    storeRecord(3, 255);
    childCheck(hrm().createLunDeferred(k10GiB) == StatusCode::InternalError, "255 pending: refused");
    simClearSyscallCalls();
    childCheck(hrm().LoadDiskPack() == StatusCode::Success && storedPending() == 0, "255 pending cleared");
    childCheck(hrm().mMaxLun == 15 && storedMaxLun() == 15 && lunsInMap() == 16, "LUNs made up to the limit");
    // The four older LUNs and the twelve new ones are each announced once in this load.
    childCheck(simSyscallCalls(OVU_SYSCALL_SET_MAX_LUN).size() == 16, "all 16 announced");

    // A max LUN past the limit names LUNs up to the last one only.
    storeRecord(200, 0);
    simClearSyscallCalls();
    std::string trace;
    {
        DebugCapture debug;
        childCheck(hrm().LoadDiskPack() == StatusCode::Success, "load with max LUN 200");
        // The text is taken while the capture is alive, since its file is closed at the end of the
        // block.
        trace = debug.text();
    }
    childCheck(has(trace, "HRM::LDP: stored max LUN 200 is beyond the limit, taking 15"), "traced: " + trace);
    const std::vector<SimSyscallCall> calls = simSyscallCalls(OVU_SYSCALL_SET_MAX_LUN);
    childCheck(hrm().mMaxLun == 15 && calls.size() == 16 && calls.back().args[0] == 15,
               "LUNs 0 to 15 announced, got " + std::to_string(calls.size()));
    // LUN 15 is compared with the map rather than a constant, because its size came from one of
    // the queued creates.
    childCheck(simHostLinkState().maxLba[0] == kDefaultLun && simHostLinkState().maxLba[15] == clt().GetMaxLBA(15),
               "each LUN with its own size");

    // A record kept while no pack is ready takes no create.
    hrm().mPackReady = false;
    childCheck(hrm().createLunDeferred(k10GiB) == StatusCode::InternalError, "no pack ready: refused");
    std::_Exit(0);
}

TEST_F(LunTest, ALoadMakesPendingCreatesAndBoundsWhatADamagedRecordHolds)
{
    EXPECT_EXIT(pendingChild(), ::testing::ExitedWithCode(0), "");
}

// Each queued create of a load: the number it takes, what is skipped or
// fails and what is posted for it; the list is empty afterwards.
struct QueuedCase
{
    const char* name;
    uint32_t lunsBefore;  // LUNs 1 to this made first
    int deleted;          // then this one deleted; -1: none
    std::vector<uint64_t> queued;
    uint32_t lunsAfter;
    uint8_t maxLunAfter;
    std::vector<std::string> postedOnce;
};

void queuedChild(const QueuedCase& c)
{
    boot(true);
    // 2047 is the last LBA of a 1 MiB LUN, small enough to make fifteen of them quickly. The
    // default LUN is number 0, so these are 1 to lunsBefore.
    for (uint32_t i = 0; i < c.lunsBefore; ++i)
        childCheck(hrm().createLun(2047, false, 0) == StatusCode::Success, "LUN made first");
    if (c.deleted >= 0)
        childCheck(hrm().deleteLun(uint32_t(c.deleted), clt().getLunIdentifier(uint32_t(c.deleted))) ==
                       StatusCode::Success,
                   "LUN deleted");
    std::vector<uint8_t> s = sector();
    // The list is written straight into the record instead of through createLunDeferred, which
    // would refuse the size past the limit.
    s[12] = uint8_t(c.queued.size());
    for (size_t i = 0; i < c.queued.size(); ++i)
        std::memcpy(s.data() + 16 + 8 * i, &c.queued[i], 8);
    writeRecord(kRecord, s);
    childCheck(hrm().LoadDiskPack() == StatusCode::Success, "load");
    childCheck(lunsInMap() == c.lunsAfter, "LUNs in the map: " + std::to_string(lunsInMap()));
    childCheck(hrm().mMaxLun == c.maxLunAfter && storedMaxLun() == c.maxLunAfter,
               "max LUN " + std::to_string(hrm().mMaxLun));
    childCheck(storedPending() == 0, "the list cleared");
    for (const std::string& text : c.postedOnce)
        childCheck(testsupport::postedCount(text) == 1, "posted once: " + text);
    std::_Exit(0);
}

TEST_F(LunTest, EachQueuedCreateOfALoadTakesAFreeNumberOrIsPostedAsNotMade)
{
    // In the first case the start and fifteen creates give 16 LUNs, deleting 5 leaves 15, and the
    // queued one takes 5 again while the max LUN stays 15. In the last case the skipped size uses
    // up no number, so the next create becomes LUN 1.
    const QueuedCase cases[] = {
        {"a free lower number at max LUN 15", 15, 5, {k10GiB}, 16, 15,
         {"HRM:LDP: created pending LUN #5 at 10.00GiB"}},
        {"every number taken: the first failure ends the list", 15, -1, {k10GiB, k10GiB}, 16, 15,
         {"HRM::LDP: pending LUN create failed by CAT with status NoMoreLuns"}},
        {"a size past the limit skipped, the next made", 0, -1, {HRManager::LargestMaxLba + 1, k10GiB}, 2, 1,
         {"HRM::LDP: pending LUN create of 16.00TiB not made", "HRM:LDP: created pending LUN #1 at 10.00GiB"}},
    };
    for (const QueuedCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case boots on a cleared disk, so none depends on the one before.
        EXPECT_EXIT(queuedChild(c), ::testing::ExitedWithCode(0), "");
    }
}

// The power goes once the second of three queued LUNs is made.
void cutAtSecondQueued(const EventLogManager& log, const EventLogManager::Record& r)
{
    // This observer takes the place of the one that collects posted texts, so it passes each
    // record on first.
    testsupport::PostedTexts::record(log, r);
    // The text is a fixed array and might fill it without a terminator, hence the bounded length.
    if (std::string(r.text, strnlen(r.text, sizeof r.text)).find("HRM:LDP: created pending LUN #2") !=
        std::string::npos)
        testsupport::powerCut();
}

TEST_F(LunTest, APowerCutBetweenQueuedCreatesMakesNoneTwice)
{
    // The first child dies inside the post for LUN 2, with LUN 3 still queued, and the signal is
    // what the test expects of it.
    EXPECT_EXIT(
        {
            boot(true);
            for (int i = 0; i < 3; ++i)
                childCheck(hrm().createLunDeferred(k10GiB) == StatusCode::Success, "deferred create");
            EventLogManager::SetPostObserver(&cutAtSecondQueued);
            hrm().LoadDiskPack();
            testsupport::childFail("the load ran through");
        },
        ::testing::KilledBySignal(SIGKILL), "");
    // The restart finds LUNs 0 to 2 and has one create left. Had the cut lost the progress through
    // the list, it would make all three again and end with six LUNs.
    EXPECT_EXIT(
        {
            boot(false);
            childCheck(lunsInMap() == 4, "LUNs 0 to 3, got " + std::to_string(lunsInMap()));
            childCheck(hrm().mMaxLun == 3 && storedPending() == 0, "max LUN 3, the list cleared");
            childCheck(testsupport::postedCount("HRM:LDP: created pending LUN #") == 1 &&
                           postedToEventLog("HRM:LDP: created pending LUN #3"),
                       "only the third made again");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

void pendingTraceChild()
{
    boot(true);
    for (int i = 0; i < 3; ++i)
        childCheck(hrm().createLunDeferred(0) == StatusCode::Success, "deferred create");
    // The capture begins after the creates, so the text comes from the load alone. This trace is
    // looked for on the console, not on the debug stream that DebugCapture redirects.
    testsupport::ConsoleCapture capture;
    hrm().LoadDiskPack();
    const std::string text = capture.text();
    childCheck(has(text, "HRM::LDP: There are 3 pending LUN creates"), "traced: " + text);
    std::_Exit(0);
}

TEST_F(LunTest, ALoadTracesHowManyCreatesWerePending)
{
    EXPECT_EXIT(pendingTraceChild(), ::testing::ExitedWithCode(0), "");
}

// ---- the console ----

void consoleChild()
{
    boot(true);
    struct Case
    {
        const char* line;
        int rc;
        const char* text;
        uint64_t newest;  // the maximum LBA of the highest LUN after the line; 0: no new LUN
        uint32_t luns;    // LUNs in the map after the line
    };
    // The lines run in order on one pack, so the LUN counts add up: 1 after the start, then 2, 3
    // and 5, and a deferred create adds none. 2 TiB is 4294967296 blocks with a last LBA of
    // 4294967295, which moves down by 136 to the default size.
    const Case cases[] = {
        {"createLun 5", -1, "createLun(Deferred) [size 'GiB|TiB' [num luns]]\n\tIf LUN size is used units must be "
                            "specified\n\tTo create multiple LUNs size MUST be speficied\n", 0, 1},
        {"createLun 10 GiB 1 2", -1, "createLun(Deferred) [size 'GiB|TiB' [num luns]]", 0, 1},
        {"createLun 5 GiB", -1, "Smallest supported LUN size is 10 GiB", 0, 1},
        {"createLun 10 MiB", -1, "If LUN size is used GiB or TiB MUST specified", 0, 1},
        {"createLun 10 GiB 17", -1, "Requested number of new LUNs 17 is greater than pack's max of 16", 0, 1},
        {"createLun 2 TiB", 0, "LUN creation returned StatusCode::Success", kDefaultLun, 2},
        {"createLun 10 GiB", 0, "LUN creation returned StatusCode::Success", k10GiB, 3},
        {"createLun 10 GiB 2", 0, "Preparing to create 2 new LUNs\nLUN creation returned StatusCode::Success\nLUN "
                                  "creation returned StatusCode::Success\n", k10GiB, 5},
        {"createLunDeferred 10 GiB", 0, "Deferred LUN creation returned StatusCode::Success", 0, 5},
        {"deleteLun 1", -1, "deleteLun <lun> <unique LUN ID>", 0, 5},
        {"deleteLun x 1", -1, "deleteLun <lun> <unique LUN ID>", 0, 5},
        {"deleteLun 16 1", -1, "LUN must be between 0 and 15", 0, 5},
        {"deleteLun 4 1", 0, "Attempting to delete LUN 4\nLUN deletion returned StatusCode::", 0, 5},
    };
    for (const Case& c : cases) {
        std::string out;
        const int rc = testsupport::runConsoleLine(c.line, &out);
        // The expected text is a part of the output, so cases may quote just its telling line. A
        // deletion that is attempted and fails still returns 0, unlike bad arguments, which return
        // -1; the LUN count shows that nothing went.
        childCheck(rc == c.rc && has(out, c.text), std::string(c.line) + ": " + std::to_string(rc) + "\n" + out);
        childCheck(lunsInMap() == c.luns, std::string(c.line) + ": LUNs " + std::to_string(lunsInMap()));
        if (c.newest != 0)
            childCheck(clt().GetMaxLBA(hrm().mMaxLun) == c.newest, std::string(c.line) + ": size");
    }
    childCheck(storedPending() == 1, "one deferred create");
    // The unique ID is taken modulo 65536.
    const uint16_t id = clt().getLunIdentifier(4);
    // Adding 65536 to the right ID leaves the same value once it is cut to 16 bits, so this
    // deletion has to succeed.
    const std::string line = "deleteLun 4 " + std::to_string(65536u + id);
    std::string out;
    childCheck(testsupport::runConsoleLine(line, &out) == 0 && has(out, "LUN deletion returned StatusCode::Success"),
               line + ": " + out);
    childCheck(lunsInMap() == 4 && hrm().mMaxLun == 3, "LUN 4 gone, max LUN 3");
    std::_Exit(0);
}

TEST_F(LunTest, ConsoleCommandsCheckTheirArgumentsAndCreateAndDelete)
{
    EXPECT_EXIT(consoleChild(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
