// Stores of the older layouts, written here byte by byte from those layouts
// with known ranges and bitmap bytes, loaded as the current one: their
// contents intact, the temporary entry gone, the rescan flag only where the
// layout asks for it. A kill at each migration write, and a failed write,
// leave a store that the next load completes with the same contents.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <unistd.h>

#include "reclaim/store/StoreTestSupport.h"

namespace {

using namespace storetest;
using Ranges = OnDiskStore::RangeList;

// Plants a store of version 2, 3 or 4 in entry 7, reloads it and compares the header, space
// tables, bitmap records and flags with what the fixture held. The work runs in child processes,
// so a child can be killed or exit without ending the test run. The interruption tests use two
// children in order: the first plants the store and is stopped at a named write, the second boots
// from what that left behind and checks it. Both must be given the same version and records, since
// the expected contents are computed from the fixture and not read back.
constexpr uint32_t kOldBlocks = 1024;

// Record positions are those expected after migration; plantFixture subtracts the shift when it
// writes version 2.
struct Fixture
{
    uint32_t version;
    std::vector<OnDiskIndex::AbubRecord> records;  // first as the current layout places it
};

// The ranges each LUN's tables hold in every fixture.
Ranges asbOf(uint32_t lun) { return lun == 0 ? Ranges{{100, 10}, {7000, 24}} : lun == 31 ? Ranges{{1u << 30, 8}} : Ranges{}; }
Ranges dstOf(uint32_t lun) { return lun == 2 ? Ranges{{300, 30}, {900, 1}} : lun == 17 ? Ranges{{1000, 8}} : Ranges{}; }
// The slot sets the first byte (0x11, 0x22, 0x33) and each next byte adds 7, so bytes from another
// record, or shifted by a few places, do not match.
uint8_t abubByte(uint32_t slot, size_t i) { return uint8_t(0x11 * (slot + 1) + i * 7); }

const std::vector<OnDiskIndex::AbubRecord> kRecords = {{0, 1, 133, 5}, {1, 2, 140, 3}};
// Three records, because an odd count is what makes checkMigrated expect a different outcome for
// version 3 than for version 4.
const std::vector<OnDiskIndex::AbubRecord> kOddRecords = {{0, 1, 133, 5}, {1, 2, 140, 3}, {0, 3, 200, 2}};

// Entry 7 remade as a 512 KiB store of the fixture's layout.
void plantFixture(const Fixture& f)
{
    IOTracker rw(IOTracker::RW);
    const Zone0InfoTable::Zone0Entry e =
        *z0it().RecreateEntry(Zone0InfoTable::AllocationStoreId, 1, kOldBlocks * 512, OnDiskStore::Zone0Signature, rw);
    rw.commit();
    const bool v2 = f.version == 2;
    // Version 2 gives each of the 32 LUNs one block per table, later versions two. With two kinds
    // of table that is 64 blocks less ahead of the bitmaps, which start at 5 + 32 + 32 = 69
    // instead of 5 + 64 + 64 = 133.
    const uint32_t shift = v2 ? 64 : 0;
    std::vector<uint8_t> s(size_t(kOldBlocks) * 512, 0);
    std::memcpy(s.data(), "CS-ODIH", 8);
    put32(s, 8, f.version);
    put32(s, 12, e.startOffset / 512);
    put32(s, 16, kOldBlocks);
    put32(s, 20, e.zone);
    put32(s, 24, 4);
    put32(s, 28, 5);
    put32(s, 32, v2 ? 32 : 64);
    // The fields from here on are unaligned because byte 36 holds the flags on its own. It stays
    // zero, so a rescan flag found after the load was set by the migration.
    put32(s, 37, v2 ? 37 : 69);
    put32(s, 41, v2 ? 32 : 64);
    // One bit for each LUN with a table in use; these must agree with dstOf, and the mask at 65
    // with asbOf.
    put32(s, 45, 1u << 2 | 1u << 17);
    put32(s, 49, 133 - shift);
    // The bitmap area runs to the end of the store: 1024 - 133 = 891 blocks, or 1024 - 69 = 955 in
    // version 2.
    put32(s, 53, kOldBlocks - (133 - shift));
    put32(s, 57, uint32_t(f.records.size()));
    put32(s, 61, 42);
    put32(s, 65, 1u << 0 | 1u << 31);
    // Record slots that the loop below does not fill stay all ones.
    std::memset(s.data() + 512, 0xFF, 512);
    for (size_t i = 0; i < f.records.size(); ++i) {
        const OnDiskIndex::AbubRecord& r = f.records[i];
        put32(s, 512 + 16 * i, r.lun);
        put32(s, 512 + 16 * i + 4, r.partition);
        put32(s, 512 + 16 * i + 8, r.first - shift);
        put32(s, 512 + 16 * i + 12, r.blocks);
        for (size_t b = 0; b < size_t(r.blocks) * 512; ++b)
            s[size_t(r.first - shift) * 512 + b] = abubByte(uint32_t(i), b);
    }
    // Version 2 packs a range as two 32-bit numbers, later versions as two 64-bit ones. The
    // fixture's largest start, 1 << 30, fits both, so the same ranges serve all versions.
    auto table = [&](uint32_t block, const Ranges& ranges) {
        size_t at = size_t(block) * 512;
        for (const LbaRange& r : ranges) {
            if (v2) {
                put32(s, at, uint32_t(r.start));
                put32(s, at + 4, uint32_t(r.numBlocks));
                at += 8;
            } else {
                put64(s, at, r.start);
                put64(s, at + 8, r.numBlocks);
                at += 16;
            }
        }
    };
    for (uint32_t n = 0; n < 32; ++n) {
        table(v2 ? 5 + n : 5 + 2 * n, asbOf(n));
        table(v2 ? 37 + n : 69 + 2 * n, dstOf(n));
    }
    plantStoreBlocks(0, s);
}

// The store as the migration must leave it, checked through the store. After
// a whole pack load the lookup table's 16 LUNs have their space tables in use
// too: those made at that load are empty.
void checkMigrated(const Fixture& f, bool packLoaded = false)
{
    const Zone0InfoTable::Zone0Entry e = *z0it().GetEntry(Zone0InfoTable::AllocationStoreId);
    childCheck(isStoreEntry(e), "entry 7 is a 4 MiB store");
    childCheck(z0it().GetEntry(Zone0InfoTable::AllocationStoreTempId)->length == 0, "entry 19 gone");
    const std::vector<uint8_t> h = storeBlocks(0, 2);
    // The store has grown to 8192 blocks, and its bitmap area to 8192 - 133 = 8059.
    childCheck(le32(h, 8) == 5 && le32(h, 12) == e.startOffset / 512 && le32(h, 16) == 8192 && le32(h, 53) == 8059 &&
                   le32(h, 49) == 133 && le32(h, 37) == 69 && le32(h, 41) == 64 && le32(h, 32) == 64,
               "a version-5 header: version " + std::to_string(le32(h, 8)) + " size " + std::to_string(le32(h, 16)));
    childCheck(le32(h, 61) == 42 && ods().GetTick() == 42, "the tick kept");
    const bool rescan = f.version <= 3;
    childCheck(h[36] == (rescan ? 2 : 0), "flags " + std::to_string(h[36]));
    childCheck(ods().IsBug3708FlagSet() == rescan, "the rescan flag as the version asks");
    IOTracker ro(IOTracker::READ_ONLY);
    for (uint32_t n = 0; n < 32; ++n) {
        const bool asbBefore = n == 0 || n == 31;
        const bool dstBefore = n == 2 || n == 17;
        // After a pack load, LUN 2 for example has its old DST ranges and also an ASB that is in
        // use but empty.
        const bool made = packLoaded && n < 16;
        Ranges asb;
        Ranges dst;
        childCheck(ods().ReadAsbFromStore(n, asb, ro) == StatusCode::Success &&
                       asb == (made && !asbBefore ? Ranges() : asbOf(n)),
                   "ASB " + std::to_string(n));
        childCheck(ods().ReadDstFromStore(n, dst, ro) == StatusCode::Success &&
                       dst == (made && !dstBefore ? Ranges() : dstOf(n)),
                   "DST " + std::to_string(n));
        childCheck(ods().AsbIsInUse(n) == (asbBefore || made) && ods().DstIsInUse(n) == (dstBefore || made),
                   "in-use bits of " + std::to_string(n));
    }
    // Up to version 3 an odd number of records means that none is kept; version 4 keeps all three
    // of kOddRecords.
    const bool dropped = rescan && f.records.size() % 2 == 1;
    const OnDiskIndex index = ods().GetIndexCopy();
    childCheck(index.GetNumAbubRecords() == (dropped ? 0 : f.records.size()), "record count");
    if (dropped)
        return;
    for (size_t i = 0; i < f.records.size(); ++i) {
        const OnDiskIndex::AbubRecord& r = f.records[i];
        uint32_t first = 0;
        uint32_t blocks = 0;
        // For version 2 this also proves the move, as the record was planted 64 blocks lower.
        childCheck(ods().GetLocationOfAbub(r.lun, r.partition, first, blocks) == 1 && first == r.first &&
                       blocks == r.blocks,
                   "record " + std::to_string(i) + " at " + std::to_string(first));
        std::vector<uint32_t> words(size_t(r.blocks) * 128);
        childCheck(ods().ReadAbubFromStore(first, words.data(), r.blocks, ro) == StatusCode::Success, "ABUB read");
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(words.data());
        // The check is called on a mismatch only, so the message is not built for each byte.
        for (size_t b = 0; b < size_t(r.blocks) * 512; ++b)
            if (bytes[b] != abubByte(uint32_t(i), b))
                childCheck(false, "ABUB " + std::to_string(i) + " byte " + std::to_string(b));
    }
}

const Fixture kFixtures[] = {{2, kRecords}, {3, kRecords}, {3, kOddRecords}, {4, kOddRecords}};

void migrateChild()
{
    boot(true);
    for (const Fixture& f : kFixtures) {
        plantFixture(f);
        childCheck(reload() == StatusCode::Success, "migrated from " + std::to_string(f.version));
        checkMigrated(f);
        // A second load of a migrated store must find nothing left to do, so the write count has
        // to stand still.
        const uint64_t writes = ods().zoneWrites();
        childCheck(reload() == StatusCode::Success && ods().zoneWrites() == writes, "then only read");
        checkMigrated(f);
        // The next fixture on a cleared pack.
        IOTracker rw(IOTracker::RW);
        z0it().EraseEntry(Zone0InfoTable::AllocationStoreId, rw);
        rw.commit();
        childCheck(reload() == StatusCode::Success, "fresh again");
    }
    // Leaves at once, without running static destructors or exit handlers in the child.
    std::_Exit(0);
}

TEST_F(StoreTest, StoresOfVersions2To4LoadAsVersion5WithTheirContents)
{
    EXPECT_EXIT(migrateChild(), ::testing::ExitedWithCode(0), "");
}

void outOfSpaceChild()
{
    boot(true);
    // Moved up 64 blocks, the last record would end at the area's size (955 blocks).
    plantFixture({2, {{0, 1, 133, 5}, {1, 2, 955 - 3, 3}}});
    const std::vector<uint8_t> planted = storeBlocks(0, kOldBlocks);
    // The second record's first block, 8 bytes into its 16-byte slot: planted at 888, it would
    // move to 952 and end at 955.
    childCheck(le32(planted, 53) == 955 && le32(planted, 512 + 16 + 8) == 955 - 64 - 3, "planted");
    childCheck(reload() == StatusCode::CS_OnDiskMetadataOutOfSpace, "refused, out of space");
    // All 1024 blocks are compared, so a move begun before the refusal would show.
    childCheck(storeBlocks(0, kOldBlocks) == planted, "left unchanged");
    std::_Exit(0);
}

TEST_F(StoreTest, AVersion2StoreWithoutRoomForTheMoveIsRefusedUnchanged)
{
    EXPECT_EXIT(outOfSpaceChild(), ::testing::ExitedWithCode(0), "");
}

// The kill at a write: the next start's load completes the migration.
std::string gPoint;

void cutChild(uint32_t version, bool kill)
{
    boot(true);
    plantFixture({version, kRecords});
    // The hook sees the name of each write: true lets it go on, false makes it fail. SIGKILL gives
    // the process no chance to tidy up, so the disk stays as the earlier writes left it.
    ods().setFaultHook([kill](const char* point) {
        if (gPoint != point)
            return true;
        if (kill)
            ::kill(getpid(), SIGKILL);
        return false;
    });
    const StatusCode rc = reload();
    // Reached in a kill run only if the named point never came up. The check is then false, so a
    // point that no longer exists cannot pass unnoticed.
    childCheck(!kill && rc != StatusCode::Success, "the load failed at " + gPoint);
    std::_Exit(4);
}

void afterCutChild(uint32_t version)
{
    // Boots on the store the killed or failed child left; this boot loads the pack, hence the true
    // passed below.
    boot(false);
    checkMigrated({version, kRecords}, true);
    std::_Exit(0);
}

struct Cut
{
    uint32_t version;
    const char* point;
};

// The version 2 points go from the bitmaps to the DSTs to the ASBs, highest first, as an upward
// move in place needs: the new DST 0 takes blocks 69 and 70, where old bitmaps lie, and the new
// ASB 31 takes 67 and 68, where old DSTs lie. The version 3 entry checks that the rescan flag also
// survives a cut.
const Cut kCuts[] = {
    {2, "v2.abub.1"},   {2, "v2.abub.0"},    {2, "v2.abub.header"}, {2, "v2.dst.31"},  {2, "v2.dst.0"},
    {2, "v2.dst.header"}, {2, "v2.asb.31"},  {2, "v2.asb.0"},       {2, "v2.asb.header"}, {4, "v5.entry19"},
    {4, "v5.backup.0"}, {4, "v5.backup.7"},  {4, "v5.erase7"},      {4, "v5.header"},  {4, "v5.commit"},
    {4, "v5.restore.0"}, {4, "v5.restore.4"}, {4, "v5.clearflag"},  {4, "v5.erase19"}, {3, "v5.restore.7"},
};

void cutAndRestart(const Cut& c)
{
    // Set before the children start, as the hook compares against it.
    gPoint = c.point;
    SCOPED_TRACE(gPoint);
    EXPECT_EXIT(cutChild(c.version, true), ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EXIT(afterCutChild(c.version), ::testing::ExitedWithCode(0), "");
}

TEST_F(StoreTest, AKillAtAnyWriteOfTheVersion2StepsLeavesAStoreTheNextLoadCompletes)
{
    for (const Cut& c : kCuts)
        if (c.version == 2)
            cutAndRestart(c);
}

TEST_F(StoreTest, AKillAtAnyWriteOfTheMoveToTheLargerRecordLeavesAStoreTheNextLoadCompletes)
{
    for (const Cut& c : kCuts)
        if (c.version != 2)
            cutAndRestart(c);
}

TEST_F(StoreTest, AFailedMigrationWriteFailsTheLoadAndTheNextStartCompletesIt)
{
    // Here the process lives on after the failed write, so the load itself must report the error;
    // exit code 4 says that it did.
    for (const Cut& c : {Cut{2, "v2.dst.5"}, Cut{4, "v5.restore.2"}}) {
        gPoint = c.point;
        SCOPED_TRACE(gPoint);
        EXPECT_EXIT(cutChild(c.version, false), ::testing::ExitedWithCode(4), "");
        EXPECT_EXIT(afterCutChild(c.version), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
