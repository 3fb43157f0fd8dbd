/*
 * Tests the disk sector cache and the dmdump console command that reads through it. The fixture
 * fills two disk images with a computed pattern, puts a cache of its own into the system manager
 * and clears the operation logs, so a test can tell cached bytes from disk bytes both by their
 * values and by the number of drive commands. Changing an image behind the cache shows which of
 * the two answered a read. Writes are followed to the journal by its call counter, as they must
 * not reach the disk directly. The dmdump tests turn the printed text back into bytes and compare
 * those with the same pattern.
 */
#include "disk/DiskLBAMetaDataTracker.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "DiskManagerTestSupport.h"
#include "buffers/CacheTrackerObject.h"
#include "buffers/MemoryPool.h"
#include "pack/DiskPackManager.h"
#include "pack/J2Manager.h"
#include "support/ConsoleText.h"
#include "system/SystemManager.h"
#include "util/IOTracker.h"

namespace {

using dmtest::kSector;
using dmtest::MiB;

constexpr uint16_t kSlotA = 0;
constexpr uint16_t kSlotB = 2;
constexpr uint16_t kEmptySlot = 1;
// Covers the highest sector compared with the pattern, 2007 in the whole-pool test, with some room
// to spare.
constexpr uint64_t kPatternSectors = 2100;

// Depends on slot, sector and offset, so bytes from a wrong disk or a neighbouring sector do not
// match. Slot 2, LBA 7, offset 0 gives 118 + 91 + 0 + 3 = 212, while slot 0 gives 94 there. The
// sum is cut to 8 bits, so sectors 256 apart look alike.
uint8_t patternByte(uint16_t slot, uint64_t lba, uint32_t offset)
{
    return static_cast<uint8_t>(slot * 59 + lba * 13 + offset * 7 + 3);
}

std::vector<uint8_t> pattern(uint16_t slot, uint64_t lba, uint32_t count)
{
    std::vector<uint8_t> out(size_t(count) * kSector);
    for (uint32_t s = 0; s < count; ++s)
        for (uint32_t b = 0; b < kSector; ++b)
            out[size_t(s) * kSector + b] = patternByte(slot, lba + s, b);
    return out;
}

// The disk manager loaded on images in slots 0 and 2 (slot 1 empty), their
// first sectors filled with a pattern, and a disk sector cache of the test's
// own that the system manager hands out while the test runs.
class DiskSectorCacheTest : public dmtest::DiskManagerFixture
{
protected:
    // The images are filled through writeImage before the test's cache exists, so the cache starts
    // without any of their sectors. The logs are cleared last: the commands of the pack load would
    // otherwise be counted by reads() and writes().
    void SetUp() override
    {
        DiskManagerFixture::SetUp();
        load({{kSlotA, 64 * MiB}, {kSlotB, 64 * MiB}});
        ASSERT_TRUE(dm->DriveIsReadyNoLock(kSlotA));
        ASSERT_TRUE(dm->DriveIsReadyNoLock(kSlotB));
        for (uint16_t slot : {kSlotA, kSlotB})
            writeImage(slot, 0, pattern(slot, 0, kPatternSectors));
        cache_ = std::make_unique<DiskLBAMetaDataTracker>();
        // Kept so that TearDown can put back the cache that was installed before.
        saved_ = SystemManager::GetInstance()->pDiskLBAMetaDataTracker;
        SystemManager::GetInstance()->pDiskLBAMetaDataTracker = cache_.get();
        clearLogs();
    }

    void TearDown() override
    {
        // The pointer goes back before the cache is destroyed, so the system manager does not hold
        // a dangling pointer while the base fixture shuts down.
        SystemManager::GetInstance()->pDiskLBAMetaDataTracker = saved_;
        cache_.reset();
        DiskManagerFixture::TearDown();
    }

    // Counts drive commands, not sectors: a read of 400 sectors adds 2 here, and one answered from
    // the cache adds nothing.
    static size_t reads(uint16_t slot) { return countOps(slot, SATA_OP_READ); }
    static size_t writes(uint16_t slot) { return countOps(slot, SATA_OP_WRITE); }

    StatusCode readThrough(std::vector<uint8_t>& out, uint16_t slot, uint64_t lba, uint32_t count)
    {
        // Zeroing the whole buffer wipes what an earlier call left in it, so bytes that the cache
        // fails to copy show up in the comparison.
        out.assign(size_t(count) * kSector, 0);
        IOTracker iot(IOTracker::READ_ONLY);
        return cache_->ReadThroughCache(out.data(), count, slot, lba, iot);
    }

    // Counts the cached ranges of a slot, not its sectors: four sectors fetched by one read count
    // as 1. The cache's lock is held during the walk so that the set cannot change under the
    // iterator.
    uint32_t rangesOf(uint16_t slot)
    {
        LockObject::ExclusiveLockInstance hold(&cache_->mLock);
        // The list of sets can be shorter than the slot number, as it is empty after a flush; a
        // slot without a set has no ranges.
        if (slot >= cache_->mSets.size())
            return 0;
        uint32_t n = 0;
        for (auto it = cache_->mSets[slot].begin(); it != cache_->mSets[slot].end(); ++it)
            ++n;
        return n;
    }

    std::unique_ptr<DiskLBAMetaDataTracker> cache_;
    DiskLBAMetaDataTracker* saved_ = nullptr;
};

TEST_F(DiskSectorCacheTest, NamesAndSizesOfTheCache)
{
    EXPECT_STREQ(cache_->CacheName(), "DLBAT");
    EXPECT_EQ(cache_->CacheLockLevel(), 35u);
    EXPECT_EQ(cache_->CacheSetLockLevel(), 47u);
    EXPECT_EQ(cache_->GetElementSize(), 512u);
    EXPECT_EQ(cache_->GetBlockSize(), 512u);
    // This pool size is the limit that other tests lean on: 2000 sectors can be read at once, 2001
    // are refused.
    EXPECT_EQ(cache_->mPool->GetNumEntries(), 2000u);
    EXPECT_EQ(cache_->mPool->GetName(), std::string("lDLBATLockMemPool"));
}

TEST_F(DiskSectorCacheTest, ASecondReadIsServedFromTheCache)
{
    std::vector<uint8_t> out;
    ASSERT_EQ(readThrough(out, kSlotB, 7, 1), StatusCode::Success);
    EXPECT_EQ(out, pattern(kSlotB, 7, 1));
    EXPECT_EQ(reads(kSlotB), 1u);

    ASSERT_EQ(readThrough(out, kSlotB, 7, 1), StatusCode::Success);
    EXPECT_EQ(out, pattern(kSlotB, 7, 1));
    // The log was not cleared in between, so a count that is still 1 means the second read sent no
    // command.
    EXPECT_EQ(reads(kSlotB), 1u);

    // Another slot is another set: the same LBA there goes to its own disk.
    ASSERT_EQ(readThrough(out, kSlotA, 7, 1), StatusCode::Success);
    EXPECT_EQ(out, pattern(kSlotA, 7, 1));
    EXPECT_EQ(reads(kSlotA), 1u);
}

TEST_F(DiskSectorCacheTest, ReadsLongerThanOneDriveCommandCopyEverySector)
{
    // 400 one-sector blocks need two drive commands of the disk manager.
    std::vector<uint8_t> out;
    ASSERT_EQ(readThrough(out, kSlotA, 1000, 400), StatusCode::Success);
    EXPECT_EQ(out, pattern(kSlotA, 1000, 400));
    EXPECT_EQ(reads(kSlotA), 2u);

    // Partly cached: only the missing sectors are read, and the copy stitches
    // cached and fresh pieces together in order.
    clearLogs();
    // Sectors 990 to 999 are missing and 1000 to 1009 are left from the read above, so the one
    // command has to fetch just the first ten.
    ASSERT_EQ(readThrough(out, kSlotA, 990, 20), StatusCode::Success);
    EXPECT_EQ(out, pattern(kSlotA, 990, 20));
    EXPECT_EQ(reads(kSlotA), 1u);
}

TEST_F(DiskSectorCacheTest, ReadErrorsLeaveNothingCached)
{
    struct Case
    {
        const char* what;
        uint16_t slot;
        bool oneShot;
        StatusCode expected;
    };
    const Case cases[] = {
        {"empty slot", kEmptySlot, false, StatusCode::DiskNotPresent},
        {"one-shot media error", kSlotA, true, StatusCode::DM_MediaError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.oneShot)
            DiskManager::GetInstance()->SetOneShotReadError(c.slot);
        // Taken before the read, because a failed read has to give back the pool entries it took
        // for its four sectors; entries kept on each error would slowly drain the pool.
        const uint32_t freeBefore = cache_->mPool->GetAvailableEntries();
        std::vector<uint8_t> out;
        EXPECT_EQ(readThrough(out, c.slot, 40, 4), c.expected);
        EXPECT_EQ(cache_->mPool->GetAvailableEntries(), freeBefore);
        EXPECT_EQ(rangesOf(c.slot), 0u);
    }
    // The media error was a one-shot: the next read reaches the disk and caches.
    clearLogs();
    std::vector<uint8_t> out;
    ASSERT_EQ(readThrough(out, kSlotA, 40, 4), StatusCode::Success);
    EXPECT_EQ(out, pattern(kSlotA, 40, 4));
    EXPECT_EQ(reads(kSlotA), 1u);
    EXPECT_EQ(rangesOf(kSlotA), 1u);
}

TEST_F(DiskSectorCacheTest, BadRangesAreRefusedBeforeAnyDiskAccess)
{
    struct Case
    {
        const char* what;
        uint64_t lba;
        uint32_t count;
        StatusCode expected;
    };
    // 2001 is one more than the pool's 2000 entries. UINT64_MAX - 1 plus 2 is 2^64, which wraps to
    // 0 in 64 bits. A count of 2^31 is also far above the pool size, yet it answers InvalidRange,
    // so the order of the checks matters to this table.
    const Case cases[] = {
        {"no sectors", 0, 0, StatusCode::CACHE_InvalidLength},
        {"more sectors than the pool holds", 0, 2001, StatusCode::CACHE_InvalidLength},
        {"end past 2^64", UINT64_MAX - 1, 2, StatusCode::CACHE_InvalidRange},
        {"count of 2^31", 0, 0x80000000u, StatusCode::CACHE_InvalidRange},
    };
    // Large enough for the 2001-sector case only. The 2^31 case relies on being refused before the
    // buffer is touched.
    std::vector<uint8_t> buf(2001 * kSector);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IOTracker iot(IOTracker::READ_ONLY);
        EXPECT_EQ(cache_->ReadThroughCache(buf.data(), c.count, kSlotA, c.lba, iot), c.expected);
        EXPECT_EQ(cache_->WriteThroughCache(buf.data(), c.count, kSlotA, c.lba, true, iot), c.expected);
    }
    EXPECT_EQ(reads(kSlotA), 0u);
    EXPECT_EQ(rangesOf(kSlotA), 0u);
}

TEST_F(DiskSectorCacheTest, TheWholePoolCanBeReadAtOnce)
{
    std::vector<uint8_t> out;
    // Uses all 2000 entries for slot 2. The pool is shared by the slots, so the read of slot 0
    // below can get its entries only from another slot's set.
    ASSERT_EQ(readThrough(out, kSlotB, 0, 2000), StatusCode::Success);
    EXPECT_EQ(out, pattern(kSlotB, 0, 2000));
    // The next miss evicts what is needed from the full pool.
    ASSERT_EQ(readThrough(out, kSlotA, 2000, 8), StatusCode::Success);
    EXPECT_EQ(out, pattern(kSlotA, 2000, 8));
}

// Writes go to the journal, which has no journalette bound to any disk yet:
// the write-back fails with DiskNotPresent, the cache drops what it took, and
// neither the disk nor a later reader sees the new bytes.
TEST_F(DiskSectorCacheTest, WritesAreJournalledNotWrittenToTheDisk)
{
    struct Case
    {
        const char* what;
        bool noRead;
        bool cachedBefore;
        size_t diskReads;
    };
    const Case cases[] = {
        {"noRead over uncached sectors", true, false, 0},
        {"read first over uncached sectors", false, false, 1},
        {"over cached sectors", false, true, 0},
    };
    const std::vector<uint8_t> fresh(3 * kSector, 0xEE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The read that ends each pass leaves sectors 100 to 102 cached; without the flush the
        // next pass would not start from uncached sectors.
        cache_->Flush(true);
        std::vector<uint8_t> out;
        if (c.cachedBefore) {
            ASSERT_EQ(readThrough(out, kSlotA, 100, 3), StatusCode::Success);
        }
        clearLogs();
        // Remembered so that the check is on the difference: one write through the cache makes
        // exactly one call to the journal, even when that call then fails.
        const uint32_t journalled = J2Manager::GetInstance()->writeDataCalls();
        std::vector<uint8_t> in = fresh;
        IOTracker iot(IOTracker::RW);
        EXPECT_EQ(cache_->WriteThroughCache(in.data(), 3, kSlotA, 100, c.noRead, iot),
                  StatusCode::DiskNotPresent);
        EXPECT_EQ(J2Manager::GetInstance()->writeDataCalls(), journalled + 1);
        // With noRead the old sectors are not fetched, since the new data covers them whole;
        // without it, sectors that are not cached cost one read, and cached ones cost none.
        EXPECT_EQ(reads(kSlotA), c.diskReads);
        EXPECT_EQ(writes(kSlotA), 0u);
        EXPECT_EQ(onDisk(kSlotA, 100, 3), pattern(kSlotA, 100, 3));
        // The failed write-back dropped the cached sectors: the next read
        // goes to the disk and finds the old bytes.
        clearLogs();
        ASSERT_EQ(readThrough(out, kSlotA, 100, 3), StatusCode::Success);
        EXPECT_EQ(out, pattern(kSlotA, 100, 3));
        EXPECT_EQ(reads(kSlotA), 1u);
    }
}

// In disk read-only mode the metadata write answers Success and writes
// nothing: the cache keeps the new bytes, the disk the old ones.
TEST_F(DiskSectorCacheTest, ReadOnlyModeKeepsTheNewBytesInTheCacheOnly)
{
    SystemManager::GetInstance()->diskReadOnly = true;
    const uint32_t journalled = J2Manager::GetInstance()->writeDataCalls();
    std::vector<uint8_t> in(2 * kSector, 0x3C);
    {
        IOTracker iot(IOTracker::RW);
        ASSERT_EQ(cache_->WriteThroughCache(in.data(), 2, kSlotB, 50, true, iot), StatusCode::Success);
    }
    // An unchanged count shows that the write ended before the journal, which the failing writes
    // of the previous test do reach.
    EXPECT_EQ(J2Manager::GetInstance()->writeDataCalls(), journalled);
    EXPECT_EQ(writes(kSlotB), 0u);
    EXPECT_EQ(onDisk(kSlotB, 50, 2), pattern(kSlotB, 50, 2));

    std::vector<uint8_t> out;
    ASSERT_EQ(readThrough(out, kSlotB, 49, 4), StatusCode::Success);
    std::vector<uint8_t> expected = pattern(kSlotB, 49, 4);
    // The read covers LBA 49 to 52 and the write covered 50 and 51, so the second and third
    // sectors hold the new bytes, while the first and last come from the disk.
    std::fill(expected.begin() + kSector, expected.begin() + 3 * kSector, uint8_t(0x3C));
    EXPECT_EQ(out, expected);
}

TEST_F(DiskSectorCacheTest, ClearSetAndFlushMakeTheNextReadGoToTheDisk)
{
    std::vector<uint8_t> out;
    ASSERT_EQ(readThrough(out, kSlotA, 5, 1), StatusCode::Success);
    ASSERT_EQ(readThrough(out, kSlotB, 5, 1), StatusCode::Success);
    const std::vector<uint8_t> changedA(kSector, 0x11);
    const std::vector<uint8_t> changedB(kSector, 0x22);
    // Changes the images without telling the cache, so from here on old bytes mean a cached answer
    // and new bytes mean a disk read.
    writeImage(kSlotA, 5, changedA);
    writeImage(kSlotB, 5, changedB);

    cache_->ClearSet(kSlotA);
    ASSERT_EQ(readThrough(out, kSlotA, 5, 1), StatusCode::Success);
    EXPECT_EQ(out, changedA);
    // Slot 2 still shows its old bytes: ClearSet drops the sectors of one slot, and only the Flush
    // below drops those of all slots.
    ASSERT_EQ(readThrough(out, kSlotB, 5, 1), StatusCode::Success);
    EXPECT_EQ(out, pattern(kSlotB, 5, 1));

    cache_->Flush(true);
    EXPECT_EQ(cache_->GetNumberOfSets(), 0u);
    ASSERT_EQ(readThrough(out, kSlotB, 5, 1), StatusCode::Success);
    EXPECT_EQ(out, changedB);
}

TEST_F(DiskSectorCacheTest, APackLoadEmptiesTheCache)
{
    std::vector<uint8_t> out;
    ASSERT_EQ(readThrough(out, kSlotA, 9, 1), StatusCode::Success);
    const std::vector<uint8_t> changed(kSector, 0x5D);
    writeImage(kSlotA, 9, changed);

    // The disk manager refuses a load while a pack is loaded, so the unload has to come first.
    dm->UnloadDiskPack();
    // The disks' opening alone: the pack's cold start would read them again.
    const bool lockedOut = DiskPackManager::GetInstance()->isLoadLockedOut();
    DiskPackManager::GetInstance()->setLoadLockedOut(true);
    ASSERT_TRUE(SystemManager::GetInstance()->LoadDiskPack(false));
    DiskPackManager::GetInstance()->setLoadLockedOut(lockedOut);
    EXPECT_EQ(cache_->GetNumberOfSets(), 0u);
    ASSERT_EQ(readThrough(out, kSlotA, 9, 1), StatusCode::Success);
    EXPECT_EQ(out, changed);
}

// ---------------------------------------------------------------------------
// "dmdump"

// The bytes of a byte dump's lines ("%08x: " and up to 16 "xx "), in order.
std::vector<uint8_t> dumpedBytes(const std::string& text)
{
    std::vector<uint8_t> bytes;
    for (const std::string& line : testsupport::lines(text)) {
        if (line.size() < 10 || line[8] != ':')
            continue;
        for (size_t i = 0, at = 10; i < 16 && at + 2 < line.size() && line[at + 2] == ' '; ++i, at += 3)
            bytes.push_back(static_cast<uint8_t>(std::stoul(line.substr(at, 2), nullptr, 16)));
    }
    return bytes;
}

TEST_F(DiskSectorCacheTest, DmdumpShowsCachedBytesAndWithFromdiskTheDisk)
{
    std::string text;
    ASSERT_EQ(testsupport::runConsoleLine("dmdump 2 0x10", &text), 0);
    std::vector<std::string> lines = testsupport::lines(text);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Reading Physical Disk 2 LBA 0x0000000000000010-0x0000000000000010 (1 sectors) via cache ");
    EXPECT_EQ(lines[1], "all values in hex");
    EXPECT_EQ(dumpedBytes(text), pattern(kSlotB, 16, 1));

    // The disk changes behind the cache: a plain dump still shows the cache.
    const std::vector<uint8_t> changed(4 * kSector, 0xA7);
    writeImage(kSlotB, 16, changed);
    ASSERT_EQ(testsupport::runConsoleLine("dmdump 2 16 4", &text), 0);
    // Sector 16 was cached by the first dump and keeps the old pattern; 17 to 19 were not and come
    // from the changed image.
    std::vector<uint8_t> expected = pattern(kSlotB, 16, 1);
    expected.insert(expected.end(), changed.begin() + kSector, changed.end());
    EXPECT_EQ(dumpedBytes(text), expected);

    // fromdisk drops the four sectors first and shows the disk.
    clearLogs();
    ASSERT_EQ(testsupport::runConsoleLine("dmdump 2 16 4 fromdisk", &text), 0);
    lines = testsupport::lines(text);
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "Reading Physical Disk 2 LBA 0x0000000000000010-0x0000000000000013 (4 sectors) via cache (and invalidate) ");
    EXPECT_EQ(dumpedBytes(text), changed);
    // One command for all four sectors: with the cached ones dropped first, the range has no gaps
    // and is read in one piece.
    EXPECT_EQ(reads(kSlotB), 1u);
}

TEST_F(DiskSectorCacheTest, DmdumpParsesItsNumbers)
{
    struct Case
    {
        const char* line;
        uint16_t slot;
        uint64_t lba;
        uint32_t count;
    };
    const Case cases[] = {
        {"dmdump 0 100", 0, 100, 1},
        {"dmdump 0x2 0X20 0x2", 2, 32, 2},
        {"dmdump 02 010 010", 2, 10, 8},  // slot and count octal, the LBA decimal
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string text;
        ASSERT_EQ(testsupport::runConsoleLine(c.line, &text), 0);
        // Comparing whole vectors checks the sector count too: a count of 010 must give 8 sectors,
        // or 4096 bytes.
        EXPECT_EQ(dumpedBytes(text), pattern(c.slot, c.lba, c.count));
    }
}

TEST_F(DiskSectorCacheTest, DmdumpRefusesBadArguments)
{
    const std::vector<std::string> usage = {
        "You must specify the physical disk, LBA & number of sectors.",
        "Specify 'fromdisk' to skip the cache.",
        "dmdump <PD> LBA [<numSectors>=1] [fromdisk]",
    };
    for (const char* line : {"dmdump", "dmdump 0 1 2 fromdisk extra"}) {
        SCOPED_TRACE(line);
        std::string text;
        EXPECT_EQ(testsupport::runConsoleLine(line, &text), -1);
        EXPECT_EQ(testsupport::lines(text), usage);
    }
    struct Case
    {
        const char* line;
        const char* message;
    };
    // A disk of 64 MiB has 131072 sectors, 0x20000, so 0x1FFFF is the last valid LBA and holds one
    // sector, not two. The count 0x100000000 would become 0 if it were cut to 32 bits; it has to
    // be refused at its full width, and the message repeats it as typed.
    const Case cases[] = {
        {"dmdump 5 0", "dmdump: physical disk 5 out of range (0 to 4)"},
        {"dmdump -1 0", "dmdump: physical disk -1 out of range (0 to 4)"},
        {"dmdump 0 0 2001", "dmdump: at most 2000 sectors (the cache's pool), not 2001"},
        {"dmdump 0 0 0x100000000", "dmdump: at most 2000 sectors (the cache's pool), not 0x100000000"},
        {"dmdump 0 0x20000", "dmdump: LBA 131072 count 1 is past the end of physical disk 0 (131072 sectors)"},
        {"dmdump 0 0x1FFFF 2", "dmdump: LBA 131071 count 2 is past the end of physical disk 0 (131072 sectors)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string text;
        EXPECT_EQ(testsupport::runConsoleLine(c.line, &text), -1);
        EXPECT_EQ(testsupport::lines(text), std::vector<std::string>{c.message});
    }
    EXPECT_EQ(reads(kSlotA), 0u);
    EXPECT_EQ(rangesOf(kSlotA), 0u);
    // The last sector is the disk's.
    EXPECT_EQ(testsupport::runConsoleLine("dmdump 0 0x1FFFF"), 0);
}

TEST_F(DiskSectorCacheTest, DmdumpReportsAFailedRead)
{
    std::string text;
    // A failed read still returns 0; -1 is kept for refused arguments. The failure shows only in
    // the text, where it takes the place of the dump after the heading line.
    ASSERT_EQ(testsupport::runConsoleLine("dmdump 1 0", &text), 0);
    const std::vector<std::string> lines = testsupport::lines(text);
    ASSERT_EQ(lines.size(), 2u);
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix.
    EXPECT_EQ(lines[1].rfind("read failed : status code ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("DiskNotPresent"), std::string::npos) << lines[1];
}

}  // namespace
