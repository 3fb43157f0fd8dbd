// The DIS records on stand-in disk images: the sector's form and the copies
// that are refused, discovery over the three ranges, the repair of a bad copy
// and the updates with their rollback. The disk sector cache of these tests
// writes back straight to the disks (there is no journal under them), so that
// what an update wrote can be read from the images.

#include "pack/DIS.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <iomanip>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "buffers/CacheTrackerObject.h"
#include "disk/DiskLBAMetaDataTracker.h"
#include "disk/DiskManagerTestSupport.h"
#include "pack/DiskPackManager.h"
#include "platform/CRC.h"
#include "support/ConsoleText.h"
#include "util/IOTracker.h"
#include "pack/J2Manager.h"
#include "pack/MissedWrites.h"
#include "platform/nvram.h"
#include "sim/Nvram.h"
#include "zone/RegionManager.h"

namespace {

using namespace dis;
using Container = DIS::LogicalDiskContainer;
using Bytes = std::vector<uint8_t>;

// 64 MiB make 131072 sectors of 512 bytes. Half of that is 65536, which holds two whole steps of
// 26880, so range 1 starts at 53760 (0xd200); range 2 is the last 128 sectors and starts at 130944
// (0x1ff80).
constexpr uint64_t kDiskBytes = 64 * dmtest::MiB;
constexpr uint32_t kSectors = uint32_t(kDiskBytes / 512);
// The division must stay integral: it rounds the middle of the disk down to a multiple of 26880.
// These constants have to agree with what setRanges(kSectors) works out, because the tests write
// images at the constants and let the code under test look at its own ranges.
constexpr uint32_t kRange1 = (kSectors / 2 / 26880) * 26880;  // 53760
constexpr uint32_t kRange2 = kSectors - 128;
constexpr uint32_t kRangeStart[3] = {0, kRange1, kRange2};

// Goes through memcpy because the offsets index a byte buffer; the value is read in the machine's
// own byte order, the same way put32 stores it.
uint32_t get32(const Bytes& s, size_t at)
{
    uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}
void put32(Bytes& s, size_t at, uint32_t v) { std::memcpy(s.data() + at, &v, 4); }
// Signs the global part again after a change. The length at 104 counts the checksum field at 100
// as well, so the sum covers length - 4 bytes from 104: a length of 100 covers bytes 104 to 199.
// The length must be at least 4 and at most 412 here, or the sum would run past the 512-byte
// buffer.
void fixGlobal(Bytes& s) { put32(s, 100, GetGPTCRC(s.data() + 104, get32(s, 104) - 4)); }
// The local part is bytes 308 to 335 with its checksum at 336. It is signed apart from the global
// part, so a change to one needs only that one's fix.
void fixLocal(Bytes& s) { put32(s, 336, GetCRC(s.data() + 308, 28)); }
// Covers just the two words at 340 and 344. The expunge reason from 352 on is under no checksum,
// which is why a changed reason is still accepted below.
void fixExt(Bytes& s) { put32(s, 348, GetCRC(s.data() + 340, 8)); }

using dmtest::DirectCache;

// Fixture with three blank 64 MiB disks in slots 0 to 2. The pack manager is a singleton that
// outlives a test, so its record, discovery lists and load flags are put back both before and
// after each one.
class DisTest : public dmtest::DiskManagerFixture
{
protected:
    void SetUp() override
    {
        DiskManagerFixture::SetUp();
        // The checksum tables have to be ready before a sector is built or judged.
        InitCRC();
        load({{0, kDiskBytes}, {1, kDiskBytes}, {2, kDiskBytes}});
        cache_ = std::make_unique<DirectCache>();
        SystemManager* sm = SystemManager::GetInstance();
        saved_ = sm->pDiskLBAMetaDataTracker;
        // The pack manager reaches the disks through this pointer, so the cache must be in place
        // before the manager is used; the old pointer is kept for TearDown.
        sm->pDiskLBAMetaDataTracker = cache_.get();
        resetManager();
    }

    void TearDown() override
    {
        MissedWrites::GetInstance()->Detach();  // its memory goes with the stand-in
        // Runs while the test's cache is still installed, so a repair that is finishing under the
        // lock does not lose the cache it writes through. Only then is the old pointer restored,
        // and the cache is destroyed last.
        resetManager();
        SystemManager::GetInstance()->pDiskLBAMetaDataTracker = saved_;
        cache_.reset();
        // One test makes the region manager refuse new disks; the setting would otherwise carry
        // over to the next test.
        RegionManager::GetInstance()->setCreateDiskResult(StatusCode::Success);
        DiskManagerFixture::TearDown();
    }

    void resetManager()
    {
        {
            // After any repair still at work on the record.
            ExtendingLockObject::ExclusiveLockInstance hold(&dpm->diskInfo.globalDISLock);
            // Frees the members as well, so pointers to containers taken from the record are dead
            // after this.
            dpm->diskInfo.reset();
        }
        dpm->clearDiscoveryLists();
        dpm->diskPackLoaded = false;
        dpm->diskPackLoading = false;
        dpm->loadPastCommitPoint = false;
    }

    // The record of pack 0x1234/0x5678, generation 7.
    static void setPack(DIS& d)
    {
        d.globalDis.packId = DiskPackId(0x1234, 0x5678);
        d.globalDis.generation = 7;
    }

    // Member ld in slot, registered in d.
    static Container* member(DIS& d, uint16_t ld, uint16_t slot)
    {
        // The record takes ownership of the container through logicalDisk. A test that takes a
        // member out again has to clear the entry before deleting it, or it would be freed twice.
        auto* c = new Container;
        c->slot = slot;
        c->setRanges(kSectors);
        c->setLdNum(ld);
        d.logicalDisk[ld] = c;
        // The bitmap and the pointer array are set together: LD 3 gives bit 0x8. Numbers have to
        // stay below MaxLogicalDisks.
        d.globalDis.logicalDisks |= 1u << ld;
        return c;
    }

    // The sector d writes for c, carrying `iteration`.
    static Bytes image(DIS& d, Container& c, uint32_t iteration)
    {
        // buildSectorImage raises the iteration by one before it is stored, so it is set one lower
        // first: asking for 5 sets 4 and the sector carries 5.
        c.localDis.iteration = iteration - 1;
        d.buildSectorImage(c);
        // The result is copied out because scratch belongs to the record and the next build
        // overwrites it.
        return Bytes(d.scratch, d.scratch + 512);
    }

    // A sector written by this system for LD 3 of the pack.
    static Bytes goodSector(uint32_t iteration = 5)
    {
        // The record is local and frees its member on return; only the copied bytes leave the
        // function.
        DIS d;
        setPack(d);
        Container* c = member(d, 3, 0);
        return image(d, *c, iteration);
    }

    void blankRanges(uint16_t slot)
    {
        for (uint32_t start : kRangeStart)
            writeImage(slot, start, Bytes(128 * 512, 0));
    }

    // Range 0 of slot 0 as a fresh discovery scans it.
    DIS* scanRange0(Container& c)
    {
        // Without this the scan could be served a sector cached before the last writeImage. The
        // iteration is zeroed below so that a copy with any higher number counts as newer than
        // what the container holds.
        cache_->ClearSet(0);
        c.slot = 0;
        c.setRanges(kSectors);
        c.localDis.iteration = 0;
        // The caller owns the returned record, or gets null when the range has no acceptable copy.
        // The container stays the caller's too: tests pass one on the stack, with the record
        // declared after it.
        return dpm->findDisInRange(c, 0);
    }

    // The map of disks now in the slots, as discoverAllDisRecords takes it.
    std::map<uint16_t, const DiskIdentifier*> present() { return dm->GetDiskWWNMap(); }

    void clearCaches()
    {
        for (uint16_t s = 0; s < 3; ++s)
            cache_->ClearSet(s);
    }

    // The discovery lists after a fresh discovery of every disk.
    void rediscover()
    {
        // Frees the records of the previous discovery, so pointers taken from disList before this
        // call must not be used after it. The caches go too, so that the images are read afresh.
        dpm->clearDiscoveryLists();
        clearCaches();
        dpm->discoverAllDisRecords(present(), false);
    }

    static bool posted(const std::string& text)
    {
        // Looks for a substring in the events still pending, so a test can name the fixed part of
        // a message and leave out the WWN or the error text that follows.
        for (const EventLogManager::Record& r : SystemManager::GetInstance()->pEventLog->PendingRecords())
            if (std::string(r.text).find(text) != std::string::npos)
                return true;
        return false;
    }

    // A pack of three members, LD n in slot n, in the manager's record.
    void threeMembers()
    {
        setPack(dpm->diskInfo);
        for (uint16_t ld = 0; ld < 3; ++ld)
            member(dpm->diskInfo, ld, ld);
    }

    // The discovered record moves into the manager's.
    void adopt(DIS& from)
    {
        // The manager's record must be empty at this point: the pointers are overwritten without
        // being freed. Clearing the source entries moves the ownership, so that freeing the
        // discovery lists later does not free the adopted members.
        dpm->diskInfo.globalDis = from.globalDis;
        dpm->diskInfo.flags = from.flags;
        for (unsigned ld = 0; ld < MaxLogicalDisks; ++ld) {
            dpm->diskInfo.logicalDisk[ld] = from.logicalDisk[ld];
            from.logicalDisk[ld] = nullptr;
        }
    }

    size_t writesTo(uint16_t slot, uint64_t lba) const
    {
        // Counts attempts rather than successes: a write to a slot named in failSlots is noted in
        // written as well.
        size_t n = 0;
        for (const auto& w : cache_->written)
            n += w.first == slot && w.second == lba;
        return n;
    }

    // Lets the held events of the repair type run, and waits until every
    // handler of the last of them has returned: a marker event follows them,
    // and a handler of the test's own at the end of the list notes it. No
    // fixed wait: a loaded machine may run the repair late.
    static void drainRepairEvents()
    {
        // Static storage lets the handler, which captures nothing, reach the value; it also
        // outlives the call, as the handler stays registered for the rest of the process.
        static std::atomic<unsigned long> seen{0};
        static std::atomic<unsigned long> markers{0};
        // Registered once, however often the function is called. Being at the end of the list it
        // runs after the repair handler, so seeing the marker means the repair work before it has
        // returned.
        static const bool registered = [] {
            EventManager::GetInstance()->AddHandlerEnd(
                eDISRepair, nullptr, [](EVENT_TYPE, void*, unsigned long datum, void*) { seen.store(datum); });
            return true;
        }();
        (void)registered;
        EventManager* em = EventManager::GetInstance();
        // A test that disabled event handling gets it back here; held events run first, then the
        // marker.
        em->EnableEventHandling();
        // A new number for each call, so that the marker of an earlier drain cannot end this wait.
        // It is never 0, the datum other tests post.
        const unsigned long marker = 0x5EED0000ul + ++markers;
        // NewEvent gives 0 when the queue has no room, so posting is tried again as the thread
        // empties it.
        while (em->NewEvent(eDISRepair, false, marker) == 0)
            taskDelay(1);
        while (seen.load() != marker)
            taskDelay(1);
    }

    DiskPackManager* dpm = DiskPackManager::GetInstance();
    std::unique_ptr<DirectCache> cache_;

private:
    DiskLBAMetaDataTracker* saved_ = nullptr;
};

// ---------------------------------------------------------------------------
// The sector

TEST_F(DisTest, TheSectorThisSystemWritesCarriesTheCurrentLayout)
{
    // The offsets are spelled out as numbers, so that a shifted field in the on-disk structure
    // fails here even when writer and reader still agree with each other.
    const Bytes s = goodSector();
    EXPECT_EQ(get32(s, 0), 0xFEEDBEEFu);
    EXPECT_EQ(get32(s, 4), 16u);
    // The word at 8 is 0 in the current layout; the legacy sector further down has its layout
    // number, 26, there, which is how the two forms are told apart.
    EXPECT_EQ(get32(s, 8), 0u);
    EXPECT_EQ(s[68], 3u);
    // The member's bit for LD 3, 1 << 3; the same value stands at 136 as the bitmap of the pack,
    // which has no other member.
    EXPECT_EQ(get32(s, 72), 8u);
    EXPECT_EQ(get32(s, 80), 0u);  // the header carries no iteration
    EXPECT_EQ(get32(s, 92), 0xDEADC01Du);
    EXPECT_EQ(get32(s, 96), GetCRC(s.data(), 96));
    // 96 is the length 100 stored at 104 less the 4 bytes of the checksum itself.
    EXPECT_EQ(get32(s, 100), GetGPTCRC(s.data() + 104, 96));
    EXPECT_EQ(get32(s, 104), 100u);
    EXPECT_EQ(get32(s, 112), 19u);
    EXPECT_EQ(get32(s, 116), 30u);
    EXPECT_EQ(get32(s, 124), 0x1234u);
    EXPECT_EQ(get32(s, 128), 0x5678u);
    EXPECT_EQ(get32(s, 132), 7u);
    EXPECT_EQ(get32(s, 136), 8u);
    // setPack gives no name, so this is the one a fresh record starts with.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.data()) + 144), "Ardenis");
    EXPECT_EQ(s[308], 3u);
    EXPECT_EQ(get32(s, 320), 5u);
    EXPECT_EQ(get32(s, 332), 0xDEADC01Du);
    EXPECT_EQ(get32(s, 336), GetCRC(s.data() + 308, 28));
    EXPECT_EQ(get32(s, 340), 0xFACEBEADu);
    EXPECT_EQ(get32(s, 344), 1u);
    EXPECT_EQ(get32(s, 348), GetCRC(s.data() + 340, 8));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.data()) + 352), "NOT EXPUNGED");
    // The edges of the two unused stretches: 200 to 307 between the global and the local part, and
    // 384 to 511 after the 32-byte reason. They must be zero, not remains of an earlier image.
    for (size_t b : {200u, 307u, 384u, 511u})
        EXPECT_EQ(s[b], 0u) << b;
}

// The sector numbers are 32 bits wide, so a capacity beyond that is cut to 0xFFFFFFFF before the
// ranges are worked out; three times 2^32 gives the same ranges as 2^32 - 1.
TEST_F(DisTest, RangesFollowTheDiskCapacity)
{
    struct Case
    {
        uint64_t capacity;
        uint32_t range1;
        uint32_t range2;
        uint32_t end2;
    };
    // For 1000000 sectors, half is 500000 and 18 * 26880 = 483840 starts range 1; range 2 starts
    // at 1000000 - 128 = 999872. With 100 sectors, 100 - 128 would go below zero, so range 2
    // starts at 0 and ends at 100, and all ranges overlap.
    const Case cases[] = {
        {1000000, 483840, 999872, 1000000},
        {0xFFFFFFFF, 0x7FFFCB00, 0xFFFFFF7F, 0xFFFFFFFF},
        {uint64_t(1) << 32, 0x7FFFCB00, 0xFFFFFF7F, 0xFFFFFFFF},
        {uint64_t(3) << 32, 0x7FFFCB00, 0xFFFFFF7F, 0xFFFFFFFF},
        {100, 0, 0, 100},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.capacity);
        Container c;
        c.setRanges(k.capacity);
        EXPECT_EQ(c.disLba[0], 0u);
        EXPECT_EQ(c.disRangeEnd[0], 128u);
        EXPECT_EQ(c.disLba[1], k.range1);
        EXPECT_EQ(c.disRangeEnd[1], k.range1 + 128);
        EXPECT_EQ(c.disLba[2], k.range2);
        EXPECT_EQ(c.disRangeEnd[2], k.end2);
        EXPECT_EQ(c.rangeStart(2), k.range2);
    }
}

// Every copy a scan meets is judged before any field of it is used.
TEST_F(DisTest, ACopyIsAcceptedOnlyWhenSignaturesLengthAndChecksumsHold)
{
    struct Case
    {
        const char* what;
        std::function<void(Bytes&)> change;
        bool accepted;
    };
    // Cases that sign the part again show that the changed field itself is refused; those that do
    // not show that the checksum catches the change. The lengths 413, 0xFFFFFFF0 and 3 are left
    // unsigned because fixGlobal would read outside the buffer, and the code under test must
    // refuse them before it sums. 412 is the largest that fits: 100 + 412 = 512.
    const Case cases[] = {
        {"as written", [](Bytes&) {}, true},
        {"reserved word changed", [](Bytes& s) { s[120] ^= 1; }, false},
        {"name changed", [](Bytes& s) { s[150] ^= 0x20; }, false},
        {"zone-table location changed", [](Bytes& s) { s[199] ^= 1; }, false},
        {"sig0 wrong", [](Bytes& s) { put32(s, 108, 0xFEEDBEEE); fixGlobal(s); }, false},
        {"length 60, checksum over 56 bytes", [](Bytes& s) { put32(s, 104, 60); fixGlobal(s); }, true},
        {"length to the sector's end", [](Bytes& s) { put32(s, 104, 412); fixGlobal(s); }, true},
        {"length one past the sector", [](Bytes& s) { put32(s, 104, 413); }, false},
        {"length of 4 GiB", [](Bytes& s) { put32(s, 104, 0xFFFFFFF0); }, false},
        {"length below its own field", [](Bytes& s) { put32(s, 104, 3); }, false},
        {"version 17", [](Bytes& s) { put32(s, 112, 17); fixGlobal(s); }, false},
        {"version 18", [](Bytes& s) { put32(s, 112, 18); fixGlobal(s); }, false},
        {"sig1 wrong", [](Bytes& s) { put32(s, 332, 0xDEADC01C); fixLocal(s); }, false},
        {"local checksum wrong", [](Bytes& s) { s[336] ^= 1; }, false},
        {"logical disk 24", [](Bytes& s) { s[308] = 24; put32(s, 312, 0); fixLocal(s); }, false},
        {"sig3 wrong", [](Bytes& s) { put32(s, 340, 0xFACEBEAC); fixExt(s); }, false},
        {"extension checksum wrong", [](Bytes& s) { s[348] ^= 1; }, false},
        {"expunge reason changed", [](Bytes& s) { s[352] = 'X'; }, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Bytes s = goodSector();
        k.change(s);
        writeImage(0, 0, s);
        Container c;
        // Declared after the container, so the record goes first at the end of the pass.
        std::unique_ptr<DIS> r(scanRange0(c));
        // A refused copy gives no record at all, not one with a flag; the fields are therefore
        // checked only for the accepted cases.
        EXPECT_EQ(r != nullptr, k.accepted);
        if (r) {
            EXPECT_EQ(r->globalDis.packId, DiskPackId(0x1234, 0x5678));
            EXPECT_EQ(r->globalDis.generation, 7u);
            EXPECT_EQ(c.ldNum(), 3u);
            EXPECT_EQ(c.iteration(), 5u);
            EXPECT_EQ(c.disLba[0], 0u);
            EXPECT_FALSE(c.hasFlags(DIS_RANGE0_BAD | DIS_UNKNOWN));
        }
    }
}

TEST_F(DisTest, ANewerVersionWithAGoodChecksumIsAnUnknownRecord)
{
    Bytes s = goodSector();
    // One above the current version 19. Versions 17 and 18 are refused instead, even with a good
    // checksum.
    put32(s, 112, 20);
    fixGlobal(s);
    writeImage(0, 0, s);
    Container c;
    std::unique_ptr<DIS> r(scanRange0(c));
    ASSERT_TRUE(r);
    EXPECT_TRUE(c.hasFlags(DIS_UNKNOWN));
    EXPECT_TRUE(r->flags & DIS_UNKNOWN);
    // Nothing of the member is taken from a sector whose version is not understood, so the
    // iteration stays at the 0 the scan began with. That also lets a known copy win over it.
    EXPECT_EQ(c.iteration(), 0u);

    // A valid copy later in the range replaces the unknown one, mark and all.
    writeImage(0, 1, goodSector());
    Container later;
    r.reset(scanRange0(later));
    ASSERT_TRUE(r);
    EXPECT_FALSE(later.hasFlags(DIS_UNKNOWN));
    EXPECT_FALSE(r->flags & DIS_UNKNOWN);
    EXPECT_EQ(later.disLba[0], 1u);
    EXPECT_EQ(later.iteration(), 5u);
}

// The expunge reason fills its field without a NUL when it is 32 characters
// long; it is read no further.
TEST_F(DisTest, AReasonThatFillsItsFieldIsReadBoundedToIt)
{
    Bytes s = goodSector();
    // Neither fill needs a new checksum, since the extension's sum ends at byte 347. The Z bytes
    // right behind the field would show up in the text if the read ran past 32 characters.
    std::memset(s.data() + 352, 'R', 32);
    std::memset(s.data() + 384, 'Z', 128);  // beyond the extension
    writeImage(0, 0, s);
    Container c;
    std::unique_ptr<DIS> r(scanRange0(c));
    ASSERT_TRUE(r);
    EXPECT_EQ(c.expungeReason(), std::string(32, 'R'));
    Container stored;
    // Storing is bounded in the same way: 40 characters are cut to 32, leaving no room for a NUL.
    stored.setExpungeReason(std::string(40, 'Q').c_str());
    EXPECT_EQ(stored.expungeReason(), std::string(32, 'Q'));
}

// Packs of layout 9 or older carry no extension: it is made up in memory and
// the record marked for a rewrite of every member.
TEST_F(DisTest, AnOldLayoutWithoutExtensionIsAccepted)
{
    for (bool expunged : {false, true}) {
        SCOPED_TRACE(expunged);
        Bytes s = goodSector();
        // The layout number at 116 lies under the global checksum, and the flags at 316 under the
        // local one, so each change is followed by its own fix.
        put32(s, 116, 9);
        fixGlobal(s);
        if (expunged) {
            put32(s, 316, DIS_EXPUNGED);
            fixLocal(s);
        }
        // Clears the whole extension, 340 to 383: 8 bytes of words, 4 of checksum and 32 of
        // reason. At a newer layout its missing signature would have the sector refused; at 9 it
        // is not looked for, and the reason is made up from the expunged flag.
        std::memset(s.data() + 340, 0, 44);
        writeImage(0, 0, s);
        Container c;
        std::unique_ptr<DIS> r(scanRange0(c));
        ASSERT_TRUE(r);
        EXPECT_EQ(c.expungeReason(), expunged ? "UNKNOWN REASON - OLD FIRMWARE" : "NOT EXPUNGED");
        EXPECT_TRUE(r->flags & DIS_UPDATE_GLOBAL);
    }
}

// A sector of the old layout, built here field by field.
TEST_F(DisTest, ASectorInTheLegacyLayoutIsRead)
{
    // In this form a single checksum at 96 covers the pack's and the member's fields together, and
    // the extension follows at 100 instead of 340.
    Bytes s(512, 0);
    put32(s, 0, 0xFEEDBEEF);
    put32(s, 4, 16);
    put32(s, 8, 26);  // layout: the sector is not in the current layout
    put32(s, 16, 0xAB);
    put32(s, 20, 0xCD);
    put32(s, 24, 4);
    put32(s, 28, 0x7);
    std::memcpy(s.data() + 36, "old pack", 8);
    s[68] = 2;
    put32(s, 72, 4);
    put32(s, 80, 9);   // iteration
    put32(s, 84, 0x900);
    put32(s, 92, 0xDEADC01D);
    // Has to come after the fields below 96 are filled in, as the sum covers them; the same goes
    // for the extension's sum at 108, over the 8 bytes from 100.
    put32(s, 96, GetCRC(s.data(), 96));
    put32(s, 100, 0xFACEBEAD);
    put32(s, 104, 1);
    put32(s, 108, GetCRC(s.data() + 100, 8));
    std::memcpy(s.data() + 112, "PULLED", 6);
    writeImage(0, 0, s);

    Container c;
    std::unique_ptr<DIS> r(scanRange0(c));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->globalDis.version, 16u);
    EXPECT_EQ(r->globalDis.layout, 26u);
    EXPECT_EQ(r->globalDis.packId, DiskPackId(0xAB, 0xCD));
    EXPECT_EQ(r->globalDis.generation, 4u);
    EXPECT_EQ(r->globalDis.logicalDisks, 7u);
    EXPECT_STREQ(r->globalDis.name, "old pack");
    EXPECT_EQ(c.ldNum(), 2u);
    EXPECT_EQ(c.iteration(), 9u);
    EXPECT_EQ(uint32_t(c.localDis.rmLba[0]), 0x900u);
    EXPECT_EQ(c.expungeReason(), "PULLED");
}

// ---------------------------------------------------------------------------
// Discovery

TEST_F(DisTest, DiscoveryKeepsTheNewestCopyAndMarksTheOthers)
{
    struct Copy
    {
        unsigned range;
        uint32_t offset;
        uint32_t iteration;
    };
    struct Case
    {
        const char* what;
        std::vector<Copy> copies;
        uint32_t iteration;     // of the result; 0: none
        uint32_t bad;           // DISi_BAD bits marked
        uint32_t disLba0;
    };
    // The last column is where copy 0 is taken to be: the last valid sector of range 0, even when
    // an earlier one is newer, hence 3 in both cases with a second copy there. A range without a
    // copy is marked too: with copy 1 alone, 0 and 2 are bad. With no copy anywhere nothing is
    // marked, as there is no record to repair.
    const Case cases[] = {
        {"7, 7, 8", {{0, 0, 7}, {1, 0, 7}, {2, 0, 8}}, 8, DIS1_BAD, 0},
        {"8, 7, 8", {{0, 0, 8}, {1, 0, 7}, {2, 0, 8}}, 8, DIS1_BAD, 0},
        {"all equal", {{0, 0, 4}, {1, 0, 4}, {2, 0, 4}}, 4, 0, 0},
        {"copy 2 missing", {{0, 0, 4}, {1, 0, 4}}, 4, DIS2_BAD, 0},
        {"only copy 1", {{1, 0, 4}}, 4, DIS0_BAD | DIS2_BAD, 0},
        {"an older copy further in range 0", {{0, 0, 5}, {0, 3, 4}, {1, 0, 5}, {2, 0, 5}}, 5, 0, 3},
        {"a newer copy further in range 0", {{0, 0, 4}, {0, 3, 5}, {1, 0, 5}, {2, 0, 5}}, 5, 0, 3},
        {"no copy", {}, 0, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // The cases share one disk, so copies of the previous case would otherwise still be found.
        blankRanges(0);
        DIS d;
        setPack(d);
        Container* tmpl = member(d, 1, 0);
        for (const Copy& cp : k.copies) {
            Bytes s = image(d, *tmpl, cp.iteration);
            put32(s, 324, 0x100 + cp.iteration * 16 + cp.offset);  // tells the copies apart
            // Offset 324 is inside the local part, 308 to 335, so the sector has to be signed
            // again.
            fixLocal(s);
            writeImage(0, kRangeStart[cp.range] + cp.offset, s);
        }
        clearCaches();
        Container* c = nullptr;
        std::unique_ptr<DIS> r(dpm->discoverDis(0, c));
        ASSERT_NE(c, nullptr);
        if (k.iteration == 0) {
            EXPECT_EQ(r, nullptr);
            EXPECT_FALSE(c->hasFlags(DIS_BAD_MASK | DIS_NEEDS_REPAIR));
            // With no record to own it, the container is left to the caller. In the other cases it
            // sits in logicalDisk of the record and goes with it.
            delete c;
            continue;
        }
        ASSERT_TRUE(r);
        EXPECT_EQ(r->logicalDisk[1], c);
        EXPECT_EQ(c->iteration(), k.iteration);
        EXPECT_EQ(c->flags() & DIS_BAD_MASK, k.bad);
        EXPECT_EQ(c->hasFlags(DIS_NEEDS_REPAIR), k.bad != 0);
        EXPECT_EQ((r->flags & DIS_NEEDS_REPAIR) != 0, k.bad != 0);
        EXPECT_EQ(c->disLba[0], k.disLba0);
    }
}

// Data and position are chosen separately. A repair moves a copy forward inside its range, so the
// last valid sector is the place to go on writing, while the contents come from the highest
// iteration.
TEST_F(DisTest, TwoCopiesInRangeZeroTakeTheDataOfTheNewerAndTheLbaOfTheLast)
{
    blankRanges(0);
    DIS d;
    setPack(d);
    Container* tmpl = member(d, 1, 0);
    Bytes newer = image(d, *tmpl, 5);
    put32(newer, 324, 0xAAA);
    fixLocal(newer);
    writeImage(0, 0, newer);
    writeImage(0, 3, image(d, *tmpl, 4));
    Container c;
    std::unique_ptr<DIS> r(scanRange0(c));
    ASSERT_TRUE(r);
    EXPECT_EQ(uint32_t(c.localDis.rmLba[0]), 0xAAAu);
    EXPECT_EQ(c.disLba[0], 3u);
}

// Two disks join one entry only if both pack id and generation agree. A disk without a record goes
// to the available list instead.
TEST_F(DisTest, AllRecordsGroupByPackAndGeneration)
{
    DIS d;
    setPack(d);
    // The bitmap names three members but only two disks carry a record, so LD 2 stays null in the
    // result rather than keeping the pack from being listed.
    d.globalDis.logicalDisks = 0x7;
    for (uint16_t slot = 0; slot < 2; ++slot) {
        Container* c = member(d, slot, slot);
        const Bytes s = image(d, *c, 2);
        for (uint32_t start : kRangeStart)
            writeImage(slot, start, s);
    }
    dpm->discoverAllDisRecords(present(), false);
    ASSERT_NE(dpm->disList, nullptr);
    EXPECT_EQ(dpm->disList->next, nullptr);
    DIS* found = dpm->disList->diskInfo;
    ASSERT_NE(found->logicalDisk[0], nullptr);
    ASSERT_NE(found->logicalDisk[1], nullptr);
    EXPECT_EQ(found->logicalDisk[0]->slot, 0u);
    EXPECT_EQ(found->logicalDisk[1]->slot, 1u);
    EXPECT_EQ(found->logicalDisk[2], nullptr);
    ASSERT_NE(dpm->availableDiskList, nullptr);
    EXPECT_EQ(dpm->availableDiskList->container->slot, 2u);
    EXPECT_TRUE(posted("DPM: No DIS on disk in slot 2 making available for re-use WWN=>"));

    // Another generation is another entry.
    d.globalDis.generation = 8;
    // Only slot 1 gets the new generation; slot 0 keeps 7, so the same pack id now stands in two
    // entries.
    const Bytes s = image(d, *d.logicalDisk[1], 3);
    for (uint32_t start : kRangeStart)
        writeImage(1, start, s);
    rediscover();
    ASSERT_NE(dpm->disList, nullptr);
    ASSERT_NE(dpm->disList->next, nullptr);
    EXPECT_EQ(dpm->disList->diskInfo->globalDis.generation, 7u);
    EXPECT_EQ(dpm->disList->next->diskInfo->globalDis.generation, 8u);
}

TEST_F(DisTest, AnExpungedDiskIsRefusedUnlessAllowed)
{
    DIS d;
    setPack(d);
    Container* c = member(d, 0, 1);
    c->setFlags(DIS_EXPUNGED);
    c->setExpungeReason("TOO MANY ERRORS");
    const Bytes s = image(d, *c, 2);
    for (uint32_t start : kRangeStart)
        writeImage(1, start, s);
    // The policy object outlives the test, so the count is compared with its value before.
    const uint32_t fails = SystemPolicy::GetInstance()->DiskFailCalls(1);
    dpm->discoverAllDisRecords(present(), false);
    EXPECT_EQ(dpm->disList, nullptr);
    EXPECT_EQ(SystemPolicy::GetInstance()->DiskFailCalls(1), fails + 1);
    EXPECT_TRUE(posted("DPM: Refusing EXPUNGED slot 1 [TOO MANY ERRORS] WWN=>"));

    // The second discovery must not see the first one's lists or cached sectors. With the last
    // argument true the same expunged disk is listed.
    dpm->clearDiscoveryLists();
    clearCaches();
    dpm->discoverAllDisRecords(present(), true);
    ASSERT_NE(dpm->disList, nullptr);
    EXPECT_NE(dpm->disList->diskInfo->logicalDisk[0], nullptr);
}

TEST_F(DisTest, RawInfoSummarisesTheDiskInTheSlot)
{
    threeMembers();
    ASSERT_EQ(dpm->updateDis(nullptr, false), StatusCode::Success);
    clearCaches();
    OVUDiskPackInfoStruct info;
    // Starts at 1 so that the 0 expected for the first copy shows that it was written by the call.
    uint32_t lba0 = 1, lba1 = 1;
    ASSERT_EQ(dpm->getRawDisInfo(1, info, lba0, lba1), StatusCode::Success);
    EXPECT_EQ(info.state, 1u);
    EXPECT_EQ(info.packId[0], 0x1234u);
    EXPECT_EQ(info.generation, 7u);
    EXPECT_STREQ(info.name, "Ardenis");
    EXPECT_EQ(info.capacity, kSectors);
    EXPECT_EQ(lba0, 0u);

    blankRanges(2);
    clearCaches();
    ASSERT_EQ(dpm->getRawDisInfo(2, info, lba0, lba1), StatusCode::Success);
    // The state holds the slot number with a flag added: a disk without a record still gives
    // Success, whereas an empty slot gives DiskNotPresent along with NoDisk.
    EXPECT_EQ(info.state, 2u | OVUDiskPackInfoStruct::NoDis);
    EXPECT_EQ(dpm->getRawDisInfo(4, info, lba0, lba1), StatusCode::DiskNotPresent);
    EXPECT_EQ(info.state, 4u | OVUDiskPackInfoStruct::NoDisk);
}

// ---------------------------------------------------------------------------
// Updates

TEST_F(DisTest, APackWideUpdateWritesEveryMembersThreeCopies)
{
    threeMembers();
    // A null member means the whole pack, and true asks for a new generation, here 7 to 8.
    ASSERT_EQ(dpm->updateDis(nullptr, true), StatusCode::Success);
    EXPECT_EQ(dpm->diskInfo.globalDis.generation, 8u);
    for (uint16_t slot = 0; slot < 3; ++slot) {
        for (uint32_t start : kRangeStart) {
            SCOPED_TRACE(std::to_string(slot) + " at " + std::to_string(start));
            const Bytes s = onDisk(slot, start, 1);
            EXPECT_EQ(get32(s, 108), 0xFEEDBEEFu);
            EXPECT_EQ(get32(s, 112), 19u);
            EXPECT_EQ(get32(s, 132), 8u);
            EXPECT_EQ(get32(s, 100), GetGPTCRC(s.data() + 104, 96));
            EXPECT_EQ(s[308], slot);
            EXPECT_EQ(get32(s, 336), GetCRC(s.data() + 308, 28));
        }
    }
    rediscover();
    ASSERT_NE(dpm->disList, nullptr);
    EXPECT_EQ(dpm->disList->next, nullptr);
    for (uint16_t ld = 0; ld < 3; ++ld) {
        ASSERT_NE(dpm->disList->diskInfo->logicalDisk[ld], nullptr);
        // One update raises a new container's iteration from 1 to 2. The three copies of a member
        // carry the same number; if they differed, discovery would flag some of them as bad.
        EXPECT_EQ(dpm->disList->diskInfo->logicalDisk[ld]->iteration(), 2u);
        EXPECT_EQ(dpm->disList->diskInfo->logicalDisk[ld]->flags(), 0u);
    }
}

// Members are written in order of their numbers: LD 0 and LD 1 already hold generation 8 when LD 2
// fails. Leaving them would split the pack into two generations at the next discovery, so they are
// written again with 7.
TEST_F(DisTest, AFailedUpdateWithANewGenerationIsRolledBack)
{
    threeMembers();
    // A mask of slots, not of logical disks; here the two have the same numbers.
    cache_->failSlots = 1u << 2;
    EXPECT_EQ(dpm->updateDis(nullptr, true), StatusCode::MediaError);
    EXPECT_EQ(dpm->diskInfo.globalDis.generation, 7u);
    EXPECT_TRUE(dpm->diskInfo.flags & DIS_REWRITE_ALL);
    EXPECT_TRUE(posted("DIS::updateDis: PERFORMING DIS ROLLBACK ON LD #0"));
    EXPECT_TRUE(posted("DIS::updateDis: PERFORMING DIS ROLLBACK ON LD #1"));
    for (uint16_t slot = 0; slot < 2; ++slot) {
        // One write at generation 8 and one for the rollback.
        EXPECT_EQ(writesTo(slot, 0), 2u);
        EXPECT_EQ(get32(onDisk(slot, kRange1, 1), 132), 7u);  // the old generation again
    }
    EXPECT_EQ(dpm->diskInfo.logicalDisk[2]->flags() & DIS_BAD_MASK, DIS_BAD_MASK);
    EXPECT_EQ(dpm->diskInfo.logicalDisk[0]->flags(), 0u);
}

// At an unchanged generation a member that missed the write still belongs to the same pack, so
// there is nothing to roll back: it is marked for repair and the rest are written.
TEST_F(DisTest, AFailedUpdateWithoutANewGenerationGoesOnWithTheOtherMembers)
{
    threeMembers();
    cache_->failSlots = 1u << 0;
    EXPECT_EQ(dpm->updateDis(nullptr, false), StatusCode::Success);  // the last member's status
    EXPECT_EQ(dpm->diskInfo.globalDis.generation, 7u);
    EXPECT_FALSE(dpm->diskInfo.flags & DIS_REWRITE_ALL);
    EXPECT_TRUE(dpm->diskInfo.flags & DIS_NEEDS_REPAIR);
    // Slot 0 counts one as well although its writes fail, since the attempt is what is noted.
    for (uint16_t slot = 0; slot < 3; ++slot)
        EXPECT_EQ(writesTo(slot, kRange2), 1u);
    EXPECT_EQ(dpm->diskInfo.logicalDisk[0]->flags() & DIS_BAD_MASK, DIS_BAD_MASK);

    // Now the failing member is the last one, so its error becomes the result. The caller cannot
    // read from Success that every member was written; the flags tell that.
    cache_->failSlots = 1u << 2;
    EXPECT_EQ(dpm->updateDis(nullptr, false), StatusCode::MediaError);
}

// Point n fails one write of logical disk n; the other copies are written.
TEST_F(DisTest, TheUpdateDisPointOfALogicalDiskFailsOneOfItsWrites)
{
    threeMembers();
    // The digit after the dot is the logical disk. Its first write fails, which is copy 0, so one
    // bad mark is expected and the result is still that of LD 2.
    ASSERT_EQ(testsupport::runConsoleLine("ioError dis enable updateDis.1 after 1"), 0);
    EXPECT_EQ(dpm->updateDis(nullptr, false), StatusCode::Success);
    EXPECT_EQ(dpm->diskInfo.logicalDisk[1]->flags(), DIS0_BAD | DIS_NEEDS_REPAIR);
    EXPECT_EQ(dpm->diskInfo.logicalDisk[0]->flags(), 0u);
    EXPECT_EQ(dpm->diskInfo.logicalDisk[2]->flags(), 0u);
    EXPECT_TRUE(posted("DPM::updateSingleDis: Failed to write DIS 0 to LD #1 in slot 1 because"));
    // The image was blank before the update, so a zero signature means the failed write left
    // nothing there.
    EXPECT_EQ(get32(onDisk(1, 0, 1), 0), 0u);  // copy 0 never reached the disk
    EXPECT_EQ(get32(onDisk(1, kRange1, 1), 0), 0xFEEDBEEFu);
}

// A range marked bad is left out without failing the update: the two other copies are written and
// the result is Success.
TEST_F(DisTest, ABadRangeIsNeitherWrittenNorRead)
{
    threeMembers();
    dpm->diskInfo.logicalDisk[1]->setFlags(DIS_RANGE1_BAD);
    ASSERT_EQ(dpm->updateDis(dpm->diskInfo.logicalDisk[1], false), StatusCode::Success);
    EXPECT_EQ(writesTo(1, 0), 1u);
    EXPECT_EQ(writesTo(1, kRange1), 0u);
    EXPECT_EQ(writesTo(1, kRange2), 1u);
    EXPECT_TRUE(posted("DPM::updateSingleDis: DIS range 1 on LD #1 in slot 1 BAD "));
    EXPECT_EQ(writesTo(0, 0), 0u);  // a single-member update
}

// Asked of the record itself, with a tracker of the test's own, which has to be committed whatever
// the result.
TEST_F(DisTest, NoMembersIsRefused)
{
    IOTracker iot(IOTracker::RW);
    EXPECT_EQ(dpm->diskInfo.updateDis(nullptr, iot, true), StatusCode::DiskNotPresent);
    iot.commit();
    EXPECT_TRUE(posted("DIS::updateDis: NO LOGICAL DISKS"));
}

// A new disk in slot added to the manager's record.
StatusCode addDisk(DIS& d, Container* c)
{
    // The region manager lays the disk out under a writable journal.
    J2Manager::GetInstance()->setPackLoaded(true);
    // The mode is remembered and put back, since the region manager is shared with the other
    // tests.
    RegionManager* rm = RegionManager::GetInstance();
    const bool rw = rm->readWriteMode();
    rm->setReadWriteMode(true);
    StatusCode added = StatusCode::LastStatusCode;
    {
        // addLogicalDisk is called with the record's lock held by the caller; the inner scope lets
        // go of it before the modes are put back.
        ExtendingLockObject::ExclusiveLockInstance hold(&d.globalDISLock);
        added = d.addLogicalDisk(c);
    }
    J2Manager::GetInstance()->setPackLoaded(false);
    rm->setReadWriteMode(rw);
    return added;
}

// Numbers 0, 1 and 3 are taken, so the gap at 2 is filled before 4 is used. The bitmap goes from
// 0b1011 to 0b1111.
TEST_F(DisTest, AnAddedDiskTakesTheLowestFreeNumber)
{
    setPack(dpm->diskInfo);
    for (uint16_t ld : {0, 1, 3})
        member(dpm->diskInfo, ld, 99);
    auto* c = new Container;
    c->slot = 2;
    c->setRanges(kSectors);
    ASSERT_EQ(addDisk(dpm->diskInfo, c), StatusCode::Success);
    EXPECT_EQ(c->ldNum(), 2u);
    // The container's own bit for LD 2, 1 << 2.
    EXPECT_EQ(uint32_t(c->localDis.ldBitmap), 4u);
    EXPECT_EQ(dpm->diskInfo.logicalDisk[2], c);
    EXPECT_EQ(dpm->diskInfo.globalDis.logicalDisks, 0xFu);
    // Past DIS range 0, in region 0.
    EXPECT_EQ(uint32_t(c->localDis.rmLba[0]), 128u + 1024u);
    EXPECT_TRUE(posted("DPM::addLogicalDisk: Assigning LD #2 to (size: 64.00MiB) slot 2 WWN=>"));

    // The region manager refuses the next one: it is not added.
    RegionManager::GetInstance()->setCreateDiskResult(StatusCode::OutOfSpace);
    auto* refused = new Container;
    refused->slot = 1;
    {
        ExtendingLockObject::ExclusiveLockInstance hold(&dpm->diskInfo.globalDISLock);
        EXPECT_EQ(dpm->diskInfo.addLogicalDisk(refused), StatusCode::DiskError);
    }
    // A refused container is not taken over by the record, so the test frees it. The region
    // manager's OutOfSpace reaches the caller as DiskError, and entry 4, the next free number,
    // stays null.
    delete refused;
    EXPECT_EQ(dpm->diskInfo.globalDis.logicalDisks, 0xFu);
    EXPECT_EQ(dpm->diskInfo.logicalDisk[4], nullptr);
}

// The battery-backed marks of disks that missed writes, for the pack these
// tests lay out.
MissedWrites* attachMarks(uint32_t members)
{
    // ADD_FAILURE rather than ASSERT, which needs a function returning void.
    if (!simNvramCreate() || nvram::GetInstance()->Initialize(false) != StatusCode::Success)
        ADD_FAILURE() << "no battery-backed memory";
    MissedWrites* missed = MissedWrites::GetInstance();
    // The ids must be those of setPack, as the marks belong to one pack. members is a bitmap of
    // the numbers the record on the disks counts; a missed write of any other number marks
    // nothing.
    missed->Attach(0x1234, 0x5678, members, true);
    return missed;
}

// A disk taken back after missing writes still holds the record of the
// generation it was marked at: only a record at a newer one, on every other
// member, leaves it behind for good.
TEST_F(DisTest, AMarkIsDroppedOnlyOnceARecordAtANewGenerationIsOnEveryMember)
{
    threeMembers();
    MissedWrites* missed = attachMarks(0b111);
    missed->Missed(2);
    ASSERT_EQ(missed->Marked(), 0b100u);
    // Taken back, as the load does with a marked disk.
    Container* back = dpm->diskInfo.logicalDisk[2];
    // Takes the member out of the record before it is freed, so the updates below go to LD 0 and
    // LD 1 only.
    dpm->diskInfo.logicalDisk[2] = nullptr;
    delete back;

    EXPECT_EQ(dpm->updateDis(nullptr, false), StatusCode::Success);
    EXPECT_EQ(missed->Marked(), 0b100u) << "a rewrite at the same generation";
    // LD 0 takes generation 8, LD 1 fails, and LD 0 is written back to 7. The returned disk would
    // match that generation again, so its mark has to stay.
    cache_->failSlots = 1u << 1;
    EXPECT_EQ(dpm->updateDis(nullptr, true), StatusCode::MediaError);
    EXPECT_EQ(missed->Marked(), 0b100u) << "a new generation rolled back";
    cache_->failSlots = 0;
    // Now generation 8 is on both remaining members and the disk left at 7 can no longer pass as
    // current, so the mark is no longer needed.
    EXPECT_EQ(dpm->updateDis(nullptr, true), StatusCode::Success);
    EXPECT_EQ(missed->Marked(), 0u);
}

// A number given to a new disk takes none of an old owner's mark, and a new
// disk's missed writes count from then on, before a record names it.
TEST_F(DisTest, ANumberGivenToANewDiskStartsWithoutAMarkAndMarksFromThen)
{
    struct Case
    {
        const char* what;
        uint32_t recordCounts;  // the members the record on the disks counts
        uint32_t markedBefore;  // after a missed write to LD 2 before the new disk has it
    } cases[] = {
        {"the number's old owner left out by a record not yet on every member", 0b111, 0b100},
        {"a number no record names yet", 0b011, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Frees the members of the previous case; otherwise LD 2 would already be taken and the
        // new disk would get 3.
        resetManager();
        setPack(dpm->diskInfo);
        for (uint16_t ld : {0, 1})
            member(dpm->diskInfo, ld, ld);
        MissedWrites* missed = attachMarks(k.recordCounts);
        missed->Missed(2);
        // With 0b111 the old owner's missed write sets bit 2. With 0b011 the number 2 is not
        // counted yet, so the same call leaves no mark.
        ASSERT_EQ(missed->Marked(), k.markedBefore);
        auto* c = new Container;
        c->slot = 2;
        c->setRanges(kSectors);
        ASSERT_EQ(addDisk(dpm->diskInfo, c), StatusCode::Success);
        ASSERT_EQ(c->ldNum(), 2u);
        EXPECT_EQ(missed->Marked(), 0u) << "the new disk starts unmarked";
        missed->Missed(2);
        // No update has run since the disk was added, so the number must have been counted from
        // the moment it was given.
        EXPECT_EQ(missed->Marked(), 0b100u) << "the new disk's missed write";
    }
}

// An array write stopped before it was issued leaves the caller's statuses
// as they were: an old "not present" among them marks nothing.
TEST_F(DisTest, AnArrayWriteNotIssuedMarksNoDisk)
{
    threeMembers();
    MissedWrites* missed = attachMarks(0b111);
    _IORequest request = {};
    request.logicalDisk = 1;
    request.status = StatusCode::DiskNotPresent;  // left from an earlier use
    IOTracker t(IOTracker::RW);
    // Has the call end with NotExecuted before it issues anything, so the status in the request is
    // still the old one. The point is switched off again below because it would outlast this test.
    ASSERT_EQ(testsupport::runConsoleLine("apiError dpm enable writeDataParallel.NE"), 0);
    EXPECT_EQ(dpm->writeDataParallel(&request, 1, t), StatusCode::NotExecuted);
    t.commit();
    ASSERT_EQ(testsupport::runConsoleLine("apiError dpm disable writeDataParallel.NE"), 0);
    EXPECT_EQ(missed->Marked(), 0u);
}

// The field is 32 bytes with a closing NUL, so 40 characters are cut to 31. The name can be
// changed only while a pack is loaded.
TEST_F(DisTest, ALongNameIsKeptAsItsFirst31Characters)
{
    threeMembers();
    EXPECT_EQ(dpm->setDiskPackName("x"), StatusCode::DiskPackNotLoaded);
    dpm->diskPackLoaded = true;
    cache_->failSlots = 0x7;  // the name stands whatever the write did
    EXPECT_EQ(dpm->setDiskPackName(std::string(40, 'N').c_str()), StatusCode::Success);
    EXPECT_EQ(std::string(dpm->diskInfo.globalDis.name), std::string(31, 'N'));
    EXPECT_TRUE(posted("DPM: Changing diskpack name from [Ardenis] to [NNNN"));
}

// ---------------------------------------------------------------------------
// Repair

TEST_F(DisTest, ACorruptedCopyMovesOneSectorOnAndTheDiskIsRewritten)
{
    threeMembers();
    ASSERT_EQ(dpm->updateDis(nullptr, false), StatusCode::Success);
    Bytes s = onDisk(1, kRange1, 1);
    // Byte 150 is inside the name, under the global checksum, so the copy is refused and range 1
    // looks empty to the discovery.
    s[150] ^= 0xFF;
    writeImage(1, kRange1, s);
    rediscover();
    ASSERT_NE(dpm->disList, nullptr);
    DIS* found = dpm->disList->diskInfo;
    ASSERT_NE(found->logicalDisk[1], nullptr);
    EXPECT_EQ(found->logicalDisk[1]->flags(), DIS1_BAD | DIS_NEEDS_REPAIR);
    EXPECT_TRUE(found->flags & DIS_NEEDS_REPAIR);

    // The old members are freed before adopt overwrites their pointers.
    dpm->diskInfo.reset();
    adopt(*found);
    // The earlier update wrote nine sectors; they are dropped so that the counts below are those
    // of the repair.
    cache_->written.clear();
    dpm->diskInfo.repairDis();
    Container* c = dpm->diskInfo.logicalDisk[1];
    // The damaged sector is given up and the copy goes to the next one, 53760 to 53761. The two
    // good copies are rewritten as well, so that the three carry one iteration again.
    EXPECT_EQ(c->disLba[1], kRange1 + 1);
    EXPECT_EQ(c->flags(), 0u);
    EXPECT_EQ(dpm->diskInfo.flags & (DIS_NEEDS_REPAIR | DIS_UNDER_REPAIR), 0u);
    EXPECT_EQ(writesTo(1, 0), 1u);
    EXPECT_EQ(writesTo(1, kRange1 + 1), 1u);
    EXPECT_EQ(writesTo(1, kRange2), 1u);
    EXPECT_EQ(cache_->written.size(), 3u);  // only that disk

    rediscover();
    ASSERT_NE(dpm->disList, nullptr);
    Container* again = dpm->disList->diskInfo->logicalDisk[1];
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->flags(), 0u);
    EXPECT_EQ(again->disLba[1], kRange1 + 1);
    // 2 from the first update and 3 from the repair.
    EXPECT_EQ(again->iteration(), 3u);
}

// A copy at the last sector of its range has nowhere left to go inside it.
TEST_F(DisTest, ACopyThatCannotMoveInsideItsRangeMarksTheRangeBad)
{
    threeMembers();
    for (unsigned i : {1u, 2u}) {
        SCOPED_TRACE(i);
        Container* c = dpm->diskInfo.logicalDisk[1];
        // The range end is exclusive: for range 1 this is 53887, and one step on would be 53888,
        // outside the range.
        c->disLba[i] = c->disRangeEnd[i] - 1;
        c->setFlags(copyBad(i) | DIS_NEEDS_REPAIR);
        dpm->diskInfo.flags |= DIS_NEEDS_REPAIR;
        cache_->written.clear();
        dpm->diskInfo.repairDis();
        // The position is left as it was and the range is marked instead, so later updates pass it
        // over. In the second pass range 1 still has its mark from the first, and copy 0 alone is
        // written.
        EXPECT_TRUE(c->hasFlags(rangeBad(i)));
        EXPECT_EQ(c->disLba[i], c->disRangeEnd[i] - 1);
        EXPECT_TRUE(posted("DIS::repairDis: MARKING DIS RANGE " + std::to_string(i) + " on LD #1BAD!"));
        for (const auto& w : cache_->written)
            EXPECT_TRUE(w.second < c->rangeStart(i) || w.second >= c->disRangeEnd[i]) << w.second;
        EXPECT_EQ(writesTo(1, 0), 1u);
    }
}

// Only a hard error on a sector that holds a copy counts. The error at sector 12345 hits no copy,
// and the soft error at range 1's copy is passed over, so the flags stay 0 until the third call.
TEST_F(DisTest, ADiskErrorOnACopyMarksItForRepair)
{
    threeMembers();
    EventManager::GetInstance()->DisableEventHandling();  // the repair waits until the checks are done
    dpm->outOfBandError(1, 12345, ErrorPolicy::HARD_WRITE, StatusCode::MediaError);
    EXPECT_EQ(dpm->diskInfo.logicalDisk[1]->flags(), 0u);
    dpm->outOfBandError(1, kRange1, ErrorPolicy::SOFT_WRITE, StatusCode::MediaError);
    EXPECT_EQ(dpm->diskInfo.logicalDisk[1]->flags(), 0u);
    dpm->outOfBandError(1, kRange1, ErrorPolicy::HARD_WRITE, StatusCode::MediaError);
    EXPECT_EQ(dpm->diskInfo.logicalDisk[1]->flags(), DIS1_BAD | DIS_NEEDS_REPAIR);
    EXPECT_TRUE(posted("DPM::outOfBandError: bad block LBA 0xd200 matches DIS in range 1"));
    EXPECT_TRUE(dpm->diskInfo.flags & DIS_UNDER_REPAIR);  // the repair is queued
    // The marks are taken back before the held event runs, so the repair finds nothing to do; the
    // drain then keeps it from reaching into the next test.
    dpm->diskInfo.logicalDisk[1]->clearFlags(DIS1_BAD | DIS_NEEDS_REPAIR);
    dpm->diskInfo.flags &= ~DIS_NEEDS_REPAIR;
    drainRepairEvents();
}

// With the repair event lost, the flag that keeps a second one from being
// queued must not stay set.
TEST_F(DisTest, ADroppedRepairEventIsPostedAgainLater)
{
    EventManager* em = EventManager::GetInstance();
    // Starts from an empty queue, with events of earlier tests done, before the gate is closed.
    drainRepairEvents();
    em->DisableEventHandling();
    // The type's thread takes the first event off the queue and holds it at
    // the gate: fill the queue once it has, so that no slot frees later.
    ASSERT_EQ(em->NewEvent(eDISRepair, false, 0ul), 1);
    while (em->QueuedEvents(eDISRepair) != 0)
        taskDelay(1);
    // Posts until one is turned away, so the post inside checkDisRepair is sure to be lost.
    while (em->NewEvent(eDISRepair, false, 0ul) != 0) {
    }
    dpm->diskInfo.flags |= DIS_NEEDS_REPAIR;
    dpm->checkDisRepair();
    // The flag is set for a queued repair and keeps others from being posted. Left set after a
    // lost event, it would block later repairs, so a failed post has to clear it.
    EXPECT_FALSE(dpm->diskInfo.flags & DIS_UNDER_REPAIR);

    // A repair run for the held events may clear the record's flags.
    drainRepairEvents();
    em->DisableEventHandling();
    // Set again because the repairs just drained may have cleared it; this time the queue has room
    // and the flag stays set until the repair has run.
    dpm->diskInfo.flags |= DIS_NEEDS_REPAIR;
    dpm->checkDisRepair();
    EXPECT_TRUE(dpm->diskInfo.flags & DIS_UNDER_REPAIR);
    dpm->diskInfo.flags &= ~DIS_NEEDS_REPAIR;
    drainRepairEvents();
}

}  // namespace

namespace {

// A read error costs only the sector it hits. The scan goes on to sector 1, finds the copy there,
// and does not mark the range as bad.
TEST_F(DisTest, AnUnreadableSectorIsSkipped)
{
    blankRanges(0);
    writeImage(0, 1, goodSector());
    SataFault f = resultFault(SATA_OP_READ, SATA_MEDIA_ERROR);
    f.hasRange = true;
    f.lba = 0;
    f.count = 1;
    addFault(0, f);
    Container c;
    std::unique_ptr<DIS> r(scanRange0(c));
    ASSERT_TRUE(r);
    EXPECT_EQ(c.disLba[0], 1u);
    EXPECT_FALSE(c.hasFlags(DIS_RANGE0_BAD));
    EXPECT_TRUE(posted("DPM::findDisInRange: Failed to read LBA 0x0 from disk in slot 0, "));
}

TEST_F(DisTest, ZoneTableLocationsAreWrittenOnlyOnceThePackIsCommitted)
{
    threeMembers();
    IOTracker early(IOTracker::RW);
    // The pack is neither loading nor past its commit point, so the location is refused.
    EXPECT_EQ(dpm->setZMInfo(1, 2, 77, early), StatusCode::InternalError);

    // A version-16 pack that is still loading: memory only.
    dpm->diskPackLoading = true;
    dpm->diskInfo.globalDis.version = 16;
    EXPECT_EQ(dpm->setZMInfo(1, 2, 77, early), StatusCode::Success);
    EXPECT_EQ(dpm->diskInfo.globalDis.zisLocation[1].region, 77u);
    EXPECT_TRUE(cache_->written.empty());
    early.commit();

    dpm->diskInfo.globalDis.version = 19;
    dpm->loadPastCommitPoint = true;
    IOTracker iot(IOTracker::RW);
    // Instances run from 0 to 2. The refused call must not raise the generation, which is why 8
    // and not 9 is expected after the next one.
    EXPECT_EQ(dpm->setZMInfo(3, 2, 77, iot), StatusCode::InternalError);
    EXPECT_EQ(dpm->setZMInfo(2, 1, 88, iot), StatusCode::Success);
    iot.commit();
    EXPECT_EQ(dpm->diskInfo.globalDis.generation, 8u);
    const Bytes s = onDisk(2, kRange2, 1);
    // The locations are 8 bytes each from offset 176: instance 2 is at 192, with the logical disk
    // first and the region at 196. Instance 0 has its region at 180.
    EXPECT_EQ(s[192], 1u);
    EXPECT_EQ(get32(s, 196), 88u);
    EXPECT_EQ(get32(s, 180), 0u);  // copy 0 never recorded
    EXPECT_TRUE(posted("DPM::setZMInfo: instance 2 set to LD/RN = 1/88"));
}

// The pack's generation does not depend on these values, so the one disk's three copies are
// enough: the total of 3 shows that the other members were left alone. LD 5 has no member and is
// refused before anything is written.
TEST_F(DisTest, RegionManagerLbasAreWrittenToTheirDiskOnly)
{
    threeMembers();
    IOTracker iot(IOTracker::RW);
    EXPECT_EQ(dpm->updateRMLBA(iot, 5, 1, 2), StatusCode::DiskNotPresent);
    EXPECT_EQ(dpm->updateRMLBA(iot, 2, 0x4000, 0x8000), StatusCode::Success);
    iot.commit();
    EXPECT_EQ(get32(onDisk(2, 0, 1), 324), 0x4000u);
    EXPECT_EQ(get32(onDisk(2, kRange1, 1), 328), 0x8000u);
    EXPECT_EQ(cache_->written.size(), 3u);
}

TEST_F(DisTest, PrintingAContainerLeavesTheStreamAsItWas)
{
    Container c;
    c.slot = 3;
    c.setRanges(kSectors);
    c.setLdNum(2);
    c.setFlags(DIS_NEEDS_REPAIR | DIS1_BAD | DIS_RANGE2_BAD);
    std::ostringstream out;
    // Both settings differ from a stream's defaults, so a print that resets the stream instead of
    // restoring it is caught too.
    out << std::hex << std::setfill('*');
    DIS::printContainer(out, c);
    out << 255;
    const std::string text = out.str();
    EXPECT_NE(text.find("Logical Disk #2, slot #3\n--------------------------\n\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    => DIS_NEEDS_REPAIR: DIS1_BAD\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    => DIS_RANGE_BAD_MASK:: DIS_RANGE2_BAD\n"), std::string::npos) << text;
    EXPECT_NE(text.find("DIS LBAs       : 0x0/0xd200/0x1ff80\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Expunge reason : NOT EXPUNGED\n"), std::string::npos) << text;
    // 255 comes out as ff only if the stream is still in hex; the fill is checked on its own, as
    // no width is set here to show it.
    EXPECT_EQ(text.substr(text.size() - 2), "ff");
    EXPECT_EQ(out.fill(), '*');
}

}  // namespace
