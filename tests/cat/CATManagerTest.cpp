// The CAT manager's record "CatMTabl": made with the pack, read back by a
// restart, its checks, its version upgrade and the default LUN size it puts
// into effect.

#include "cat/CATManager.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "CATTestSupport.h"
#include "cat/ClusterManager.h"
#include "platform/FlashConfigData.h"

namespace {

using namespace cattest;

// The size of the whole record on disk. The CRC of a default record covers just its first 40
// bytes.
constexpr uint32_t kRecordBytes = 16384;

// The record's load alone, as the manager's pack load runs it.
StatusCode loadRecord()
{
    // Load is called with the CAT manager's lock held exclusively; the guard lets it go on return.
    LockObject::ExclusiveLockInstance hold(&catm().getLock());
    return catm().Load();
}

TEST(CATManagerDefaults, MaxLunSizeGivesTheDefaultMaximumLba)
{
    // The setting counts TiB of 0x80000000 sectors, and the maximum LBA is the size less one: 3
    // gives 3 * 0x80000000 - 1 = 0x17FFFFFFF. Settings 1 and 2 come out 0x88 sectors short of the
    // whole TiB, 0 gives the same as 2, and 17 and 40 give the same as 16.
    const struct
    {
        uint32_t setting;
        uint64_t maxLba;
    } cases[] = {
        {0, 0xFFFFFF77ull},  {1, 0x7FFFFF77ull},  {2, 0xFFFFFF77ull},  {3, 0x17FFFFFFFull},
        {4, 0x1FFFFFFFFull}, {16, 0x7FFFFFFFFull}, {17, 0x7FFFFFFFFull}, {40, 0x7FFFFFFFFull},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CATManager::DefaultMaxLbaFor(c.setting), c.maxLba) << "maxlunsize " << c.setting;
}

TEST(CATManagerDefaults, TheLunSizeIsShownInBinaryUnits)
{
    // The fraction is cut, not rounded: 0xFFFFFF78 sectors of 512 bytes are 68 KiB short of 2 TiB
    // and show as 1.99, not 2.00. 0x7FFFFF78 falls just short of 1 TiB, so it is shown in GiB.
    const struct
    {
        uint64_t sectors;
        const char* text;
    } cases[] = {
        {0xFFFFFF78ull, "0xffffff78 (~1.99TiB)"},
        {0x7FFFFF78ull, "0x7fffff78 (~1023.99GiB)"},
        {0x200000000ull, "0x200000000 (~4.00TiB)"},
        {1, "0x1 (~512B)"},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        CATManager::FormatLunSize(out, c.sectors);
        EXPECT_EQ(out.str(), c.text);
    }
}

class CATManagerTest : public CATTest
{
};

void child1()
{
    boot(true);
    childCheck(catm().isLoaded(), "the manager loaded");
    // The log shows a size, one more than the maximum LBA checked below: 0xFFFFFF77 + 1 =
    // 0xffffff78.
    childCheck(testsupport::postedToEventLog("CAT: Default LUN size is 0xffffff78 (~1.99TiB)"),
               "the default LUN size posted");
    childCheck(SystemDrivePackInfo.GetMaxDefaultLBA() == 0xFFFFFF77ull, "default in effect");
    // std::_Exit runs no destructors or exit handlers, so what child2 is to find on disk has to be
    // settled before it.
    settle();
    std::_Exit(0);
}

void child2()
{
    boot(false);
    const Entry* e = z0it().GetEntry(0);
    // The entry has a version of its own beside the one in the record; child3 and child5 change
    // them separately.
    childCheck(e->length == kRecordBytes && e->version == 2 && std::memcmp(e->userSignature, "CatMTabl", 8) == 0,
               "entry 0");
    // A fresh process: the cache reads the disks.
    const std::vector<uint8_t> r = readRecord(0);
    // Fields are little-endian 32-bit words after the 8-byte signature: covered size at 8, CRC at
    // 12, version at 16, offset at 20, then the maximum LBA with its low half at 24 and its high
    // half at 32.
    childCheck(std::memcmp(r.data(), "CatMTabl", 8) == 0, "signature");
    childCheck(le32(r, 8) == 40 && le32(r, 16) == 2, "size and version");
    childCheck(le32(r, 12) == crcWithout(r, 40, 12), "CRC over 40 bytes");
    childCheck(le32(r, 20) == 0 && le32(r, 24) == 0xFFFFFF77u && le32(r, 28) == 0 && le32(r, 32) == 0 &&
                   le32(r, 36) == 0,
               "default maximum LBA");
    for (uint32_t i = 40; i < kRecordBytes; ++i)
        childCheck(r[i] == 0, "zero past the covered part at " + std::to_string(i));
    childCheck(!testsupport::postedToEventLog("CATM: update version"), "nothing upgraded");
    std::_Exit(0);
}

TEST_F(CATManagerTest, ANewPackHoldsTheDefaultRecordThatARestartReadsFromDisk)
{
    // The order matters: child2 boots on the pack that child1 made. Each runs in its own process,
    // so nothing but the disks carries over.
    EXPECT_EXIT(child1(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(child2(), ::testing::ExitedWithCode(0), "");
}

void child3()
{
    boot(true);
    const std::vector<uint8_t> good = readRecord(0);
    // Loads the record with one change and then puts the good one back, so that the cases do not
    // build on each other.
    auto loadWith = [&](const std::function<void(std::vector<uint8_t>&)>& change) {
        std::vector<uint8_t> r = good;
        change(r);
        writeRecord(0, r);
        const StatusCode rc = loadRecord();
        std::vector<uint8_t> back = good;
        writeRecord(0, back);
        return rc;
    };
    // Starts at the CRC's own field; signature and covered size have cases of their own below. The
    // flip at 16 turns version 2 into 3 and still gives the CRC error, so the CRC is judged before
    // the record's version.
    for (uint32_t at = 12; at < 40; ++at) {
        const StatusCode rc = loadWith([at](std::vector<uint8_t>& r) { r[at] ^= uint8_t(1u << (at % 8)); });
        childCheck(rc == StatusCode::BadMetadataCRC, "a flipped bit at " + std::to_string(at));
    }
    // The first bytes after the covered 40, one in the middle and the last of the record: the CRC
    // does not reach them, so the load accepts the change.
    for (uint32_t at : {40u, 41u, 1000u, kRecordBytes - 1}) {
        const StatusCode rc = loadWith([at](std::vector<uint8_t>& r) { r[at] ^= 0x10; });
        childCheck(rc == StatusCode::Success, "a flipped bit past the covered part at " + std::to_string(at));
    }
    const struct
    {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> change;
        StatusCode expected;
    } cases[] = {
        {"foreign signature", [](std::vector<uint8_t>& r) { r[7] = 'X'; }, StatusCode::BadSignature},
        {"covered size past the record",
         [](std::vector<uint8_t>& r) { put32(r, 8, kRecordBytes + 1); },
         StatusCode::BadMetadata},
        {"covered size of the whole record",
         [](std::vector<uint8_t>& r) {
             // The covered size may be as large as the record, 16384, but not 16385. It is set
             // before the CRC is worked out, because the size field lies inside the covered bytes.
             put32(r, 8, kRecordBytes);
             put32(r, 12, crcWithout(r, kRecordBytes, 12));
         },
         StatusCode::Success},
    };
    for (const auto& c : cases)
        childCheck(loadWith(c.change) == c.expected, c.name);

    // An entry of a version this system never wrote.
    Entry* e = z0it().GetEntry(0);
    // This changes the entry, not the record, whose own version stays 2. It is set back below, or
    // the next load would be refused for the same reason.
    e->version = 3;
    childCheck(loadRecord() == StatusCode::BadMetadata, "entry version 3");
    e->version = 2;

    // A record that was never written is made afresh, on a pack not being cleared too.
    SystemManager::GetInstance()->clearDiskRequested = false;
    std::vector<uint8_t> zeros(kRecordBytes, 0);
    writeRecord(0, zeros);
    childCheck(loadRecord() == StatusCode::Success, "all-zero record loads");
    // The comparison takes in all 16384 bytes, so the new record has the same CRC and the same
    // zero tail as the first.
    childCheck(readRecord(0) == good, "and is the default record again");
    std::_Exit(0);
}

TEST_F(CATManagerTest, TheChecksRefuseWhatTheyCanSeeAndLoadTheRest)
{
    EXPECT_EXIT(child3(), ::testing::ExitedWithCode(0), "");
}

void child4()
{
    boot(true);
    const struct
    {
        uint32_t setting;
        uint64_t maxLba;
        const char* posted;
    } cases[] = {
        {0, 0xFFFFFF77ull, "CAT: Default LUN size is 0xffffff78 (~1.99TiB)"},
        {1, 0x7FFFFF77ull, "CAT: Default LUN size is 0x7fffff78 (~1023.99GiB)"},
        {4, 0x1FFFFFFFFull, "CAT: Default LUN size is 0x200000000 (~4.00TiB)"},
        {40, 0x7FFFFFFFFull, "CAT: Default LUN size is 0x800000000 (~16.00TiB)"},
    };
    for (const auto& c : cases) {
        const std::string name = "maxlunsize " + std::to_string(c.setting);
        FlashConfigData::GetInstance()->SetValueUint32(FlashConfigData::MaxLunSize, c.setting);
        IOTracker t(IOTracker::RW);
        // The setting matters when a record is made, so the entry is erased and the erase
        // committed before the load; a record still there would keep its old maximum LBA.
        childCheck(z0it().EraseEntry(0, t) == StatusCode::Success, name + ": entry erased");
        t.commit();
        childCheck(loadRecord() == StatusCode::Success, name + ": loads");
        const std::vector<uint8_t> r = readRecord(0);
        // Setting 4 shows the split: 0x1FFFFFFFF is stored as 0xFFFFFFFF at 24 and 1 at 32.
        childCheck(le32(r, 24) == uint32_t(c.maxLba) && le32(r, 32) == uint32_t(c.maxLba >> 32),
                   name + ": record");
        childCheck(SystemDrivePackInfo.GetMaxDefaultLBA() == c.maxLba, name + ": in effect");
        childCheck(testsupport::postedToEventLog(c.posted), name + ": posted");
    }
    std::_Exit(0);
}

TEST_F(CATManagerTest, MaxLunSizeSetsTheRecordOfANewPack)
{
    EXPECT_EXIT(child4(), ::testing::ExitedWithCode(0), "");
}

void child5()
{
    boot(true);
    std::vector<uint8_t> r = readRecord(0);
    // The previous format: no CRC worth the name.
    put32(r, 16, 1);
    put32(r, 12, 0xDEADBEEF);
    // An offset of 8 sectors, which the load has to take off the maximum LBA it puts into effect.
    put32(r, 20, 8);
    writeRecord(0, r);
    {
        IOTracker t(IOTracker::RW);
        // Entry and record both have to say version 1 to stand for a pack of the previous format.
        z0it().UpdateVersionNumber(0, 1, t);
        t.commit();
    }
    childCheck(loadRecord() == StatusCode::Success, "version 1 loads");
    childCheck(testsupport::postedToEventLog("CATM: update version number from 1 to 2"), "upgrade posted");
    const std::vector<uint8_t> after = readRecord(0);
    childCheck(le32(after, 16) == 2 && le32(after, 12) == crcWithout(after, 40, 12), "version 2 with its CRC");
    childCheck(z0it().GetEntry(0)->version == 2, "entry version 2");
    // The offset comes off the default; the event log shows the stored size.
    childCheck(SystemDrivePackInfo.GetMaxDefaultLBA() == 0xFFFFFF77ull - 8, "offset applied");
    // One post comes from the boot and one from the version 1 load. Both show 0xffffff78, although
    // the maximum LBA in effect is now 0xFFFFFF6F.
    childCheck(testsupport::postedCount("CAT: Default LUN size is 0xffffff78 (~1.99TiB)") == 2,
               "stored size posted");
    // The next load checks the CRC it now has.
    childCheck(loadRecord() == StatusCode::Success, "the next load");
    std::vector<uint8_t> bad = after;
    // Turns the offset from 8 into 9 and leaves the CRC as it was; on a version 1 record this
    // would have gone unnoticed.
    bad[20] ^= 1;
    writeRecord(0, bad);
    childCheck(loadRecord() == StatusCode::BadMetadataCRC, "and checks the CRC");
    std::_Exit(0);
}

TEST_F(CATManagerTest, AVersionOneRecordIsRewrittenAsVersionTwoAndTheOffsetApplies)
{
    EXPECT_EXIT(child5(), ::testing::ExitedWithCode(0), "");
}

// A map that fails to load leaves no cluster manager running on the pack
// that did not load.
void child6()
{
    packtest::withMap = true;
    boot(true);
    std::vector<uint8_t> r = readRecord(0);
    // Spoils the signature of a pack that loaded, so that the boot in child7 meets BadSignature.
    r[7] = 'X';
    writeRecord(0, r);
    settle();
    std::_Exit(0);
}

void child7()
{
    // Set again because the value child6 gave it ended with that process.
    packtest::withMap = true;
    packtest::bootOnRoot(std::getenv(kRootVariable), false);
    childCheck(!SystemManager::GetInstance()->packLoaded.load(), "the pack did not load");
    childCheck(!catm().isLoaded(), "the CAT manager is not loaded");
    // With the map the cluster manager takes part in the pack load, so a failure in the CAT record
    // has to undo its part too: the thread and the cluster size.
    childCheck(ClusterManager::GetInstance()->GetParserJob() == nullptr, "the cluster manager thread ended");
    childCheck(!SystemDrivePackInfo.mClusterSet, "the cluster size is unset");
    std::_Exit(0);
}

TEST_F(CATManagerTest, AFailedLoadAlsoUnloadsTheClusterManager)
{
    EXPECT_EXIT(child6(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(child7(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
