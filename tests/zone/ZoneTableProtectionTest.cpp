// The zone table copies kept off missing and nearly full disks and apart from
// each other, and the two option bits, on packs of three and four disks
// started in child processes. The headers are read back from the images by a
// parser of this file's own.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "RegionTestSupport.h"
#include "ZoneTestSupport.h"
#include "sim/SataDriver.h"
#include "support/ChildCheck.h"
#include "support/ConsoleText.h"
#include "zone/LayoutManager.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

using namespace regiontest;

namespace {

constexpr uint32_t kRegionStride = kRegionSectors + kPadding;

ZoneTable& table() { return ZoneManager::GetInstance()->GetZoneTable(); }

struct Location
{
    uint16_t ld = 0;
    uint32_t region = 0;
    bool operator==(const Location&) const = default;
};

Location copyAt(uint32_t copy)
{
    Location l;
    table().getCopyLocation(copy, l.ld, l.region);
    return l;
}

std::string describe()
{
    std::ostringstream s;
    for (uint32_t c = 0; c < 3; ++c)
        s << copyAt(c).ld << ":" << copyAt(c).region << " ";
    return s.str();
}

bool allocated(uint16_t ld, uint32_t region)
{
    IOTracker t(IOTracker::READ_ONLY);
    bool on = false;
    check(manager()->IsAllocated(ld, region, on, t) == StatusCode::Success, "allocation state");
    return on;
}

// Pulls the disk of ld and waits until the pack has let it go.
void pull(uint16_t ld)
{
    // Nothing left in the journal for the disk that goes.
    settle();
    const uint16_t slot = slotOf(ld);
    std::string error;
    check(SataDriver::instance().pullDisk(slot, error), error);
    const unsigned long end = tickGet() + 30ul * sysClkRateGet();
    while (!testsupport::postedToEventLog("SM: remove physical disk " + std::to_string(slot)) && tickGet() < end)
        taskDelay(6);
    for (uint16_t present : loadedDisks())
        check(present != ld, "disk " + std::to_string(ld) + " left the pack");
}

// The copies' slots, regions and the generation, for the parent.
void noteCopies()
{
    std::ostringstream s;
    for (uint32_t c = 0; c < 3; ++c)
        s << slotOf(copyAt(c).ld) << " " << copyAt(c).ld << " " << copyAt(c).region << " ";
    s << table().getGeneration() << " " << table().getOptions();
    writeNote(note("copies"), s.str());
}

// The disk of the pack that holds no copy.
uint16_t spareDisk()
{
    for (uint16_t ld : loadedDisks())
        if (ld != copyAt(0).ld && ld != copyAt(1).ld && ld != copyAt(2).ld)
            return ld;
    childFail("no disk without a copy: " + describe());
}

// Allocates regions of ld until it has `left` free.
std::vector<uint32_t> fillTo(uint16_t ld, uint32_t left)
{
    const uint32_t now = freeCount(ld);
    check(now > left, "room to fill");
    std::vector<uint32_t> taken = allocateCommitted(ld, static_cast<uint16_t>(now - left));
    check(freeCount(ld) == left, "filled to " + std::to_string(left));
    return taken;
}

StatusCode protect()
{
    testsupport::ConsoleCapture capture;
    return table().ZoneTableProtected(nullptr);
}

void bootFresh(size_t disks)
{
    bootLoaded(true);
    // The cases run each pass themselves.
    zonetest::stopRepairThread();
    check(loadedDisks().size() == disks, "the pack's disks");
    std::set<uint16_t> lds;
    for (uint32_t c = 0; c < 3; ++c)
        lds.insert(copyAt(c).ld);
    check(lds.size() == 3, "three copies on three disks: " + describe());
    check(protect() == StatusCode::Success && lds.size() == 3, "nothing to do on a whole pack");
}

// ---- the children ----

// Four disks: the primary's disk goes and the primary comes back on the disk
// that held no copy; a second pass changes nothing.
void childPrimaryDiskPulled()
{
    bootFresh(4);
    const Location primary = copyAt(0), secondary = copyAt(1), tertiary = copyAt(2);
    const uint16_t spare = spareDisk();
    pull(primary.ld);
    check(protect() == StatusCode::Success, "the pass ends well");
    check(copyAt(0).ld == spare && copyAt(0).region != 0, "the primary on the spare disk: " + describe());
    check(copyAt(1) == secondary && copyAt(2) == tertiary, "the others stay: " + describe());
    check(allocated(spare, copyAt(0).region), "its region allocated");
    const std::string after = describe();
    check(protect() == StatusCode::Success && describe() == after, "the next pass leaves it");
    check(!testsupport::postedToEventLog("LM: Moved"), "nothing moved for sharing a disk");
    settle();
    noteCopies();
    std::_Exit(0);
}

// Three disks: the primary is re-created on the tertiary's disk (nowhere
// else is left), and the tertiary then moves off it to the secondary's, at
// the second pass when the first one's move fails.
void childCopiesShareADisk()
{
    bootFresh(3);
    const Location primary = copyAt(0), secondary = copyAt(1), tertiary = copyAt(2);
    pull(primary.ld);
    // The primary's new region comes; the tertiary's does not.
    check(testsupport::runConsoleLine("apiError rm enable rm.AllocateRegions_1 after 2") == 0, "point enabled");
    // With the reserve check skipped, the failed move is the pass's last step.
    LayoutManager::GetInstance()->setRelayoutInProgress(true);
    const StatusCode failed = protect();
    LayoutManager::GetInstance()->setRelayoutInProgress(false);
    check(failed != StatusCode::Success, "the failed move is the pass's result");
    check(copyAt(0).ld == tertiary.ld && copyAt(1) == secondary && copyAt(2) == tertiary,
          "the primary re-created, the tertiary where it was: " + describe());
    check(testsupport::postedToEventLog("LM: Unable to relocate tertiary zone table to provide redundancy: ") &&
              !testsupport::postedToEventLog("LM: Moved"),
          "the failure posted, no move");
    check(!table().isCopyStale(2), "the tertiary still takes the headers");
    // The layout manager's next pass moves it.
    check(LayoutManager::GetInstance()->Rebuild(false) == StatusCode::Success, "the rebuild pass");
    check(copyAt(0).ld == tertiary.ld, "the primary beside the tertiary: " + describe());
    check(copyAt(1) == secondary, "the secondary stays: " + describe());
    check(copyAt(2).ld == secondary.ld && copyAt(2).region != secondary.region,
          "the tertiary moved to the secondary's disk: " + describe());
    check(!allocated(tertiary.ld, tertiary.region), "the tertiary's old region given back");
    check(testsupport::postedCount("LM: Moved tertiary copy of the ZIS to : " + std::to_string(secondary.ld)) == 1,
          "the move posted");
    check(!testsupport::postedToEventLog("LM: Moved secondary"), "the secondary did not move");
    // Two disks: the tertiary stays on the secondary's disk.
    const std::string after = describe();
    check(protect() == StatusCode::Success && describe() == after, "the next pass leaves them: " + describe());
    settle();
    noteCopies();
    std::_Exit(0);
}

// Four disks: a copy's disk at the reserve stays, one below it moves to a
// disk with room, but not while a relayout runs nor while no disk has room.
void childNearlyFullDisk()
{
    bootFresh(4);
    const Location primary = copyAt(0);
    const uint16_t spare = spareDisk();
    LayoutManager* lm = LayoutManager::GetInstance();

    fillTo(primary.ld, 24);
    check(protect() == StatusCode::Success && copyAt(0) == primary, "24 free regions are enough");

    fillTo(primary.ld, 23);
    lm->setRelayoutInProgress(true);
    check(protect() == StatusCode::Success && copyAt(0) == primary, "no move while a relayout runs");
    lm->setRelayoutInProgress(false);

    // The other copies' disks do not count, and the spare has 24.
    const std::vector<uint32_t> taken = fillTo(spare, 24);
    check(protect() == StatusCode::Success && copyAt(0) == primary, "no disk to move to: " + describe());

    {
        IOTracker t(IOTracker::RW);
        uint32_t region = taken.back();
        check(manager()->FreeRegions(spare, 1, &region, t) == StatusCode::Success, "one region back");
        check(t.commit() == StatusCode::Success, "committed");
    }
    // In the caller's transaction, under the caller's hold of the lock.
    {
        IOTracker t(IOTracker::RW);
        check(table().eZoneTableLock.LockExclusiveExtending(t) == StatusCode::Success, "table lock");
        check(table().ZoneTableProtected(&t) == StatusCode::Success, "the move ends well");
        table().eZoneTableLock.LockReleaseExtending();
        check(table().eZoneTableLock.isExtended(), "the lock held until the caller commits");
        check(t.commit() == StatusCode::Success, "committed");
    }
    check(copyAt(0).ld == spare && copyAt(0).region != 0, "the primary moved to the spare: " + describe());
    check(!allocated(primary.ld, primary.region), "its old region given back");
    check(freeCount(primary.ld) == 24, "the old disk back at the reserve");
    check(!testsupport::postedToEventLog("LM: Moved"), "a move for room is not posted as one for redundancy");
    settle();
    noteCopies();
    std::_Exit(0);
}

// The option bits through the console word and the self-mirroring switch.
void childOptions()
{
    bootFresh(3);
    LayoutManager* lm = LayoutManager::GetInstance();
    lm->reset();
    struct Case
    {
        const char* line;
        int result;
        const char* says;
        bool dual;
        uint32_t repairs;
    };
    const Case cases[] = {
        {"dualRedundancy", 0, "The use of dual-redundant Zones is currently: off", false, 0},
        {"dualRedundancy on", 0, "Enabling use of dual-redundant Zones", true, 1},
        {"dualRedundancy on", 0, "Enabling use of dual-redundant Zones", true, 2},
        {"dualRedundancy", 0, "The use of dual-redundant Zones is currently: on", true, 2},
        {"dualRedundancy off", 0, "Disabling use of dual-redundant Zones", false, 3},
        {"dualRedundancy onward", 0, "Enabling use of dual-redundant Zones", true, 4},
        {"dualRedundancy of", -1, "Syntax: dualRedundancy [on|off]", true, 4},
        {"dualRedundancy on off", -1, "Syntax: dualRedundancy [on|off]", true, 4},
    };
    for (const Case& c : cases) {
        const uint32_t generation = table().getGeneration();
        std::string said;
        const int rc = testsupport::runConsoleLine(c.line, &said);
        check(rc == c.result && said.find(c.says) != std::string::npos, std::string(c.line) + ": " + said);
        check(((table().getOptions() & ZoneTable::DualRedundancyOption) != 0) == c.dual, c.line);
        check(lm->rebuildRequests() == c.repairs, std::string(c.line) + ": the rebuilds requested");
        const bool changes = c.result == 0 && std::strchr(c.line, ' ') != nullptr;
        check(table().getGeneration() == generation + (changes ? 1 : 0), std::string(c.line) + ": the headers");
    }
    check(testsupport::postedCount("ZoneManager: Enabling use of dual-redundant Zones") == 3 &&
              testsupport::postedCount("ZoneManager: Disabling use of dual-redundant Zones") == 1,
          "every switch posted, the same state again too");
    {
        IOTracker t(IOTracker::READ_ONLY);
        check(ZoneManager::GetInstance()->DualRedundancyEnabled(t), "new zones are placed dual-redundant");
    }

    const uint32_t generation = table().getGeneration();
    table().SetUseSelfmirrored(true);
    check(table().getOptions() == (ZoneTable::DualRedundancyOption | ZoneTable::SelfMirroringOption),
          "both bits on");
    check(table().getGeneration() == generation + 1 && lm->rebuildRequests() == 4, "the headers, no rebuild");
    settle();
    noteCopies();
    std::_Exit(0);
}

// ---- the images ----


struct Noted
{
    unsigned slot[3];
    uint16_t ld[3];
    uint32_t region[3];
    uint32_t generation;
    uint32_t options;
};

class ZoneTableProtectionTest : public RegionPackTest
{
protected:
    void SetUp() override
    {
        RegionPackTest::SetUp();
        createImages({2u}, kDiskBytes);
    }

    Noted noted() const
    {
        std::istringstream in(readNote(note("copies")));
        Noted n{};
        for (int c = 0; c < 3; ++c)
            in >> n.slot[c] >> n.ld[c] >> n.region[c];
        in >> n.generation >> n.options;
        return n;
    }

    // Each copy's header where the table says it is: current, of the
    // table's generation and options, naming all three locations.
    void expectHeaders() const
    {
        if (m_child)
            return;
        const Noted n = noted();
        for (int c = 0; c < 3; ++c) {
            std::vector<uint8_t> b = readImage(n.slot[c], uint64_t(n.region[c]) * kRegionStride, 512);
            ASSERT_EQ(get32(b, 0), 0x5461626Cu) << "copy " << c;
            ASSERT_EQ(get32(b, 4), 0x5A6F6E65u) << "copy " << c;
            const uint32_t crc = get32(b, 8);
            std::memset(b.data() + 8, 0, 4);
            EXPECT_EQ(crc, GetCRC(b.data(), get32(b, 12))) << "copy " << c;
            EXPECT_EQ(get32(b, 16), 9u) << "copy " << c;
            EXPECT_EQ(get32(b, 20), n.generation) << "copy " << c;
            EXPECT_EQ(get16(b, 24), n.options) << "copy " << c;
            for (int k = 0; k < 3; ++k) {
                EXPECT_EQ(get16(b, 26 + 2 * k), n.ld[k]) << "copy " << c << " names copy " << k;
                EXPECT_EQ(get32(b, 32 + 4 * k), n.region[k]) << "copy " << c << " names copy " << k;
            }
        }
    }
};

class ZoneTableProtectionFourDiskTest : public ZoneTableProtectionTest
{
protected:
    void SetUp() override
    {
        ZoneTableProtectionTest::SetUp();
        createImages({3u}, kDiskBytes);
    }
};

TEST_F(ZoneTableProtectionFourDiskTest, TheCopyOnAPulledDiskIsRecreatedOnTheDiskWithoutOne)
{
    EXPECT_EXIT(childPrimaryDiskPulled(), ::testing::ExitedWithCode(0), "");
    expectHeaders();
}

TEST_F(ZoneTableProtectionTest, WithTwoDisksLeftTheRecreatedPrimarySharesADiskAndTheTertiaryMovesOff)
{
    EXPECT_EXIT(childCopiesShareADisk(), ::testing::ExitedWithCode(0), "");
    expectHeaders();
}

TEST_F(ZoneTableProtectionFourDiskTest, ACopyBelowTheReserveMovesToADiskWithRoom)
{
    EXPECT_EXIT(childNearlyFullDisk(), ::testing::ExitedWithCode(0), "");
    expectHeaders();
}

TEST_F(ZoneTableProtectionTest, TheOptionBitsReachEveryHeader)
{
    EXPECT_EXIT(childOptions(), ::testing::ExitedWithCode(0), "");
    expectHeaders();
    if (!m_child) {
        EXPECT_EQ(noted().options, 0xC000u);
    }
}

TEST(ZoneTableOptions, SelfMirroringCannotBeSwitchedOff)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            // The report goes to standard output.
            std::fflush(stdout);
            dup2(2, 1);
            ZoneTable t;
            t.SetUseSelfmirrored(false);
        },
        "Assertion failed: enabled");
}

}  // namespace
