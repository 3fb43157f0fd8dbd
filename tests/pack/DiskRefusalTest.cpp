// Disks the start-up must not take as they come: one too small for a pack, a
// member shorter than its own records, and members whose DIS copies are all
// lost while their region metadata is intact. Each start is a child process
// on one root; the parent changes the images as files in between. A pack of
// two mirrored members with LUN 0 holding known data is made once and copied
// for every case.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "cat/MapWriteSupport.h"
#include "disk/DiskManager.h"
#include "disk/DiskObject.h"
#include "host/TargetDriverFormats.h"
#include "pack/DiskPackManager.h"
#include "pack/J2Manager.h"
#include "sim/HostLink.h"
#include "sim/SataDriver.h"
#include "support/ChildCheck.h"
#include "support/TestHost.h"
#include "system/SystemPolicy.h"

namespace {

using testsupport::childCheck;
using testsupport::postedToEventLog;
using testsupport::waitUntil;

constexpr int kWait = 200000;  // ticks of the fast clock
constexpr uint64_t kLba = 4096;
constexpr uint32_t kBlocks = 128;
constexpr uint64_t kRmCopy0 = 1152;  // where the region manager puts its first copy

std::string root() { return std::getenv(cattest::kRootVariable); }

std::vector<uint8_t> pattern(uint8_t seed)
{
    std::vector<uint8_t> b(kBlocks * 512);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = uint8_t(i * 131 + seed);
    return b;
}

// In the child: a write of LUN 0, answered good.
void hostWrite(testsupport::TestHost& host, uint64_t lba, const std::vector<uint8_t>& bytes, uint32_t transId)
{
    SimTdCommand c{};
    c.flags = TD_FLAG_WRITE;
    c.lba = lba;
    c.numBlks = uint32_t(bytes.size() / 512);
    c.dataLen = uint32_t(bytes.size());
    c.buffer = simHostStageWriteData(bytes.data(), c.dataLen, kWait);
    c.transId = transId;
    childCheck(c.buffer != 0 && host.putFastPath(c, kWait), "write sent");
    testsupport::HostAnswer a;
    childCheck(host.awaitAnswer(transId, a, kWait) && a.response.status == 0, "write answered good");
}

std::vector<uint8_t> hostRead(testsupport::TestHost& host, uint64_t lba, uint32_t blocks, uint32_t transId)
{
    SimTdCommand c{};
    c.flags = TD_FLAG_READ;
    c.lba = lba;
    c.numBlks = blocks;
    c.dataLen = blocks * 512;
    c.transId = transId;
    childCheck(host.putFastPath(c, kWait), "read sent");
    testsupport::HostAnswer a;
    childCheck(host.awaitAnswer(transId, a, kWait) && a.response.status == 0, "read answered good");
    return a.data;
}

// Until the journals have written everything to the disks.
void settle()
{
    childCheck(waitUntil([] { return J2Manager::GetInstance()->journalsClean(); }, 600), "the journal spilled");
}

// The array serves: the data of the first start read back, a new write reads back.
void servesAfterwards()
{
    testsupport::TestHost host;
    childCheck(hostRead(host, kLba, kBlocks, 10) == pattern(7), "the first start's data read back");
    hostWrite(host, kLba + kBlocks, pattern(9), 11);
    childCheck(hostRead(host, kLba + kBlocks, kBlocks, 12) == pattern(9), "a new write read back");
}

void postInsertion(unsigned slot)
{
    uint32_t adapter = 0, drive = 0;
    SataDriver::slotAddress(slot, adapter, drive);
    SataDriver::instance().postHotPlug(SATA_HP_DISK_INSERTED, adapter, drive);
}

bool slotBad(unsigned slot) { return SystemPolicy::GetInstance()->DiskFailCalls(uint16_t(slot)) != 0; }

// In the parent.
void run(const std::string& line)
{
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

std::vector<char> sectorAt(const std::string& image, uint64_t lba)
{
    std::vector<char> s(512);
    std::ifstream in(image, std::ios::binary);
    in.seekg(std::streamoff(lba * 512));
    in.read(s.data(), 512);
    return s;
}

void writeSector(const std::string& image, uint64_t lba, const std::vector<char>& bytes)
{
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(lba * 512));
    f.write(bytes.data(), 512);
}

// The first sector of each of the three DIS ranges of a disk of `bytes`.
std::vector<uint64_t> disCopies(uint64_t bytes)
{
    const uint64_t sectors = bytes / 512;
    return {0, (sectors / 2 / dis::MiddleRangeGranule) * dis::MiddleRangeGranule, sectors - dis::RangeSectors};
}

class DiskRefusalTest : public mapwrite::MapWriteTest
{
protected:
    DiskRefusalTest() : MapWriteTest("refusal") {}

    // The pack of slots 0 and 1 with the pattern in LUN 0, once; then each
    // case starts from a copy of that root.
    void makeBase()
    {
        EXPECT_EXIT(
            {
                mapwrite::bootWithLun(true);
                testsupport::TestHost host;
                hostWrite(host, kLba, pattern(7), 1);
                settle();
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "");
        if (m_child)
            return;
        m_base = testsupport::makeTempDir("refusal-base");
        run("cp -a --sparse=always " + m_root + "/. " + m_base);
    }
    void restoreBase()
    {
        if (m_child)
            return;
        run("rm -rf " + m_root + "/* && cp -a --sparse=always " + m_base + "/. " + m_root);
    }
    void TearDown() override
    {
        if (!m_base.empty())
            testsupport::removeTree(m_base);
        MapWriteTest::TearDown();
    }

    std::string m_base;
};

// A 1 KiB disk at the start or hot-added, and a member that comes back shorter
// than its records: the disk is refused (posted, its slot bad) without a read
// past its end, the pack loads, degraded where a member is gone, and serves.
TEST_F(DiskRefusalTest, ADiskTooSmallOrShorterThanItsRecordsIsRefusedAndTheArrayServes)
{
    struct Case
    {
        const char* name;
        unsigned slot;
        uint64_t imageBytes;  // a new disk of this size in the slot, or the member cut to it
        bool newDisk;
        bool hotAdd;
        const char* posted;
        uint32_t missing;  // members the pack lacks at its load
    };
    const Case cases[] = {
        {"1 KiB disk at the start", 2, 1024, true, false,
         "DPM: disk in slot 2 (1.00KiB) is smaller than a pack can use (26.25MiB), refusing!", 0},
        {"1 KiB disk hot-added", 2, 1024, true, true,
         "DPM::isDiskUsable: disk in slot 2 (1.00KiB) is smaller than a pack can use (26.25MiB), refusing", 0},
        {"member cut to 512 bytes", 1, 512, false, false, "DM: disk in slot 1 (1 sectors) failed its self test", 1},
        {"member cut to 1 MiB", 1, 1 << 20, false, false,
         "DPM: disk in slot 1 (1.00MiB) is smaller than a pack can use (26.25MiB), refusing!", 1},
        {"member cut to 2.5 GB", 1, 2500000000ull / 512 * 512, false, false,
         "DPM: Refusing slot 1 (2.32GiB): shorter than its records (RM copy 0 at LBA 0x480 needs 11.99GiB)", 1},
    };
    makeBase();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restoreBase();
        if (!m_child && !c.hotAdd) {
            if (c.newDisk)
                createImages({c.slot}, c.imageBytes);
            else
                ASSERT_EQ(truncate(image(c.slot).c_str(), off_t(c.imageBytes)), 0);
        }
        EXPECT_EXIT(
            {
                SataDriver::instance().setOperationLogging(true);
                mapwrite::bootWithLun(false);
                if (c.hotAdd) {
                    std::string error;
                    childCheck(SataDriver::instance().createDisk(c.slot, c.imageBytes, error), error);
                    postInsertion(c.slot);
                    // The disk manager marks the slot once the pack has refused the disk.
                    childCheck(waitUntil(
                                   [&c] {
                                       return DiskManager::GetInstance()->GetDiskObject(uint16_t(c.slot))->GetDiskState() ==
                                              DiskObject::StateBad;
                                   },
                                   300),
                               "the slot marked bad");
                    childCheck(!DiskManager::GetInstance()->DriveIsReadyNoLock(uint16_t(c.slot)), "not ready");
                }
                childCheck(postedToEventLog(c.posted), std::string("posted: ") + c.posted);
                childCheck(slotBad(c.slot), "the slot shown bad");
                for (const SataOpRecord& r : SataDriver::instance().operationLog(c.slot))
                    childCheck(r.result != SATA_BAD_LBA, "a read past the end");
                const std::string viability =
                    "DPM::packViable: numDisks = 2, missing = " + std::to_string(c.missing) + ", critMissing = 0";
                childCheck(postedToEventLog(viability), viability);
                IOTracker t(IOTracker::READ_ONLY);
                DiskPackManager* dpm = DiskPackManager::GetInstance();
                uint16_t ld = 0;
                childCheck(dpm->getLdNum(uint16_t(c.slot), ld, t) != StatusCode::Success, "not a member");
                servesAfterwards();
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// Every DIS copy of the members unreadable while their region metadata stand:
// the start leaves the disks alone and says why, instead of making a new
// pack over them; a cleardisk start re-uses them. With one member hit, the
// pack loads without it and keeps its data.
TEST_F(DiskRefusalTest, DisksWhoseDisCopiesAreLostButWhoseRegionMetadataStandAreNotReused)
{
    struct Case
    {
        const char* name;
        std::vector<unsigned> slots;  // whose copies are spoilt
        bool random;                  // random bytes over the copies, else zeros
        bool firstRmCopyToo;          // the region metadata's first copy zeroed as well
        bool loads;
    };
    const Case cases[] = {
        {"all copies zeroed", {0, 1}, false, false, false},
        {"all copies random", {0, 1}, true, false, false},
        {"all copies and the first metadata copy zeroed", {0, 1}, false, true, false},
        {"one member's copies zeroed", {1}, false, false, true},
    };
    makeBase();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restoreBase();
        std::vector<std::vector<char>> kept;  // what the start must leave: each spoilt disk's metadata copies
        if (!m_child) {
            uint32_t seed = 12345;
            for (unsigned slot : c.slots) {
                for (uint64_t lba : disCopies(mapwrite::kDiskBytes)) {
                    std::vector<char> s(512, 0);
                    if (c.random)
                        for (char& b : s)
                            b = char((seed = seed * 1103515245u + 12345u) >> 16);
                    writeSector(image(slot), lba, s);
                }
                if (c.firstRmCopyToo)
                    writeSector(image(slot), kRmCopy0, std::vector<char>(512, 0));
                kept.push_back(sectorAt(image(slot), kRmCopy0));
                kept.push_back(sectorAt(image(slot), 0));
            }
        }
        EXPECT_EXIT(
            {
                if (c.loads) {
                    mapwrite::bootWithLun(false);
                } else {
                    packtest::withMap = true;
                    packtest::bootOnRoot(root().c_str(), false, std::function<void()>());
                }
                for (unsigned slot : c.slots) {
                    const std::string held = "DPM: No DIS on disk in slot " + std::to_string(slot) +
                                             ", but pack records at LBA 0x";
                    childCheck(postedToEventLog(held), "held: " + held);
                    childCheck(slotBad(slot), "the slot shown bad");
                }
                childCheck(!postedToEventLog("CREATING A NEW DISK PACK"), "no new pack");
                childCheck(!postedToEventLog("ABSORBING the disk in slot"), "nothing re-used");
                childCheck(DiskPackManager::GetInstance()->diskPackLoaded.load() == c.loads, "loaded");
                if (c.loads) {
                    childCheck(postedToEventLog("DPM::packViable: numDisks = 2, missing = 1"), "degraded");
                    servesAfterwards();
                }
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "");
        if (!m_child) {
            size_t i = 0;
            for (unsigned slot : c.slots) {
                EXPECT_EQ(sectorAt(image(slot), kRmCopy0), kept[i++]) << "slot " << slot;
                EXPECT_EQ(sectorAt(image(slot), 0), kept[i++]) << "slot " << slot;
            }
        }
        if (c.loads)
            continue;
        EXPECT_EXIT(
            {
                mapwrite::bootWithLun(true);
                childCheck(postedToEventLog("DPM::chooseCandidatePack: CREATING A NEW DISK PACK, cleardisk is true"),
                           "a new pack");
                childCheck(!postedToEventLog("left untouched until a cleardisk start"), "nothing held");
                testsupport::TestHost host;
                hostWrite(host, kLba, pattern(9), 1);
                childCheck(hostRead(host, kLba, kBlocks, 2) == pattern(9), "the new pack serves");
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
