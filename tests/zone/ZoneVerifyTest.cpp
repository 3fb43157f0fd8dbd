// Redundancy verification and zone scrubbing on a five-disk pack: zones are
// allocated as the pack chooses (mirrored, single and dual parity), a
// pattern written through WriteData, and then one byte of one copy flipped
// behind the zone manager's back (a raw region write), or a sector made
// unreadable or silently corrupt by the sim, or a disk powered off.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/ConsoleText.h"
#include "ZoneDataSupport.h"
#include "host/HRManager.h"
#include "include/DrivePackInfo.h"
#include "sim/SataDriver.h"
#include "sim/SimControl.h"
#include "zone/LayoutManager.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

using namespace zonedata;
using testsupport::ConsoleCapture;

namespace {

constexpr unsigned kSlots = 5;
constexpr uint32_t kWritten = 1u << 20;

Entry entryOf(uint32_t zone)
{
    ExtendingLockObject::SharedLockInstance hold(&table().eZoneTableLock);
    Entry e;
    check(table().RawLookupZone(zone, e) == StatusCode::Success, "zone looked up");
    return e;
}

enum class Kind
{
    Mirror,
    Mirror3,
    HStripe,
    DRStripe
};

// A zone of the kind, its first kWritten bytes written with a pattern.
uint32_t writtenZone(Kind kind, Bytes& bytes)
{
    zm()->setDualRedundancyOption(kind == Kind::DRStripe || kind == Kind::Mirror3);
    IOTracker t(IOTracker::RW);
    uint32_t zone = 0;
    const bool mirror = kind == Kind::Mirror || kind == Kind::Mirror3;
    const StatusCode sc = mirror ? zm()->AllocateMirrorZone(zone, t) : zm()->AllocateZone(zone, t);
    check(sc == StatusCode::Success && t.commitIfDirty() == StatusCode::Success, "zone allocated: " + sc.Dump());
    const uint32_t type = entryOf(zone).GetRedundancy();
    const bool fits = kind == Kind::Mirror     ? type == Entry::Mirrored
                      : kind == Kind::Mirror3 ? type == Entry::Mirrored3
                      : kind == Kind::HStripe ? type >= Entry::HStripe3 && type <= Entry::HStripe9
                                               : type >= Entry::DRStripe4 && type <= Entry::DRStripe10;
    check(fits, "zone type " + std::to_string(type));
    bytes = pattern(kWritten, zone);
    std::unique_ptr<DataWindow> w = windowOf(bytes);
    IOTracker wt(IOTracker::RW);
    check(zm()->WriteData(zone, 0, *w, wt) == StatusCode::Success, "pattern written");
    check(wt.commitIfDirty() == StatusCode::Success, "committed");
    return zone;
}

// The region and region offset holding copy `copy` of a zone offset.
Placed placeOf(const Entry& e, uint32_t offset, uint32_t copy, uint32_t& regionOffset)
{
    uint32_t slot = 0;
    const StatusCode sc = copy == 0   ? e.CalculateDataRegion(offset, slot)
                          : copy == 1 ? e.CalculatePrimaryRedundancyRegion(offset, slot)
                                      : e.CalculateSecondaryRedundancyRegion(offset, slot);
    check(sc == StatusCode::Success, "slot of the offset");
    const uint32_t type = e.GetRedundancy();
    const uint32_t row = offset % e.GetRegionBoundary();
    const uint32_t line = e.GetStripeDataWidth() * kBlock;
    regionOffset = type >= Entry::HStripe3 && type <= Entry::DRStripe10 ? row / line * kBlock + row % kBlock : row;
    return {e.LogicalDisk[slot], e.RegionNumber[slot]};
}

// Flips one byte of one copy on the disk, past the zone manager.
void flipByte(uint32_t zone, uint32_t offset, uint32_t copy)
{
    uint32_t at = 0;
    const Placed p = placeOf(entryOf(zone), offset, copy, at);
    const uint32_t sector = at / 512 * 512;
    Bytes b = readRaw(p, sector, 512);
    b[at - sector] ^= 0x5a;
    std::unique_ptr<DataWindow> w = windowOf(b);
    IOTracker t(IOTracker::RW);
    check(manager()->WriteData(p.ld, p.region, sector, *w, t) == StatusCode::Success, "byte flipped");
    check(t.commitIfDirty() == StatusCode::Success, "committed");
}

uint16_t slotOfLd(uint16_t ld) { return regiontest::slotOf(ld); }

// Reads of the sector holding copy `copy` of offset fail (Result) or read
// back garbage (Corrupt), for good.
void faultSector(uint32_t zone, uint32_t offset, uint32_t copy, SataFault::Kind kind)
{
    uint32_t at = 0;
    const Placed p = placeOf(entryOf(zone), offset, copy, at);
    if (kind == SataFault::Result) {
        failTransfers(SATA_OP_READ, p, SataFault::ALWAYS, at, 1);
        return;
    }
    SataFault f;
    f.kind = kind;
    check(manager()->GetLBA(f.lba, p.ld, p.region, at) == StatusCode::Success, "LBA");
    f.count = 1;
    std::string error;
    check(SataDriver::instance().addFault(slotOfLd(p.ld), f, error), "fault added: " + error);
}

// Lines holding part (the traces put a time in front of each).
size_t countLines(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (const std::string& l : testsupport::lines(text))
        n += l.find(part) != std::string::npos;
    return n;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A zone number that was in use and is no longer.
uint32_t unusedZone()
{
    IOTracker t(IOTracker::RW);
    uint32_t zone = 0;
    check(zm()->AllocateMirrorZone(zone, t) == StatusCode::Success, "zone allocated");
    check(t.commitIfDirty() == StatusCode::Success, "committed");
    IOTracker d(IOTracker::RW);
    check(zm()->DeallocateZone(zone, d) == StatusCode::Success, "zone released");
    check(d.commitIfDirty() == StatusCode::Success, "committed");
    return zone;
}

void boot()
{
    bootLoaded(true);
    // The cases look at the hand-over of failed regions alone: no repair acts on it.
    LayoutManager::GetInstance()->Shutdown();
    check(loadedDisks().size() == kSlots, "five disks");
    settle();
    LayoutManager::GetInstance()->reset();
    // The pattern and one chunk past it: a whole zone is hundreds of MiB, and
    // every fault these tests plant lies in its first MiB.
    ZoneManager::wholeZoneVerifyBytes() = kWritten + ZoneManager::VerifyRequestBytes;
}

StatusCode verifyZone(uint32_t zone)
{
    unsigned long z = zone;
    IOTracker t(IOTracker::READ_ONLY);
    return zm()->VerifyRedundancy(z, t);
}

StatusCode verifyRange(uint32_t zone, unsigned long start, unsigned long end, bool metadata = false)
{
    IOTracker t(IOTracker::READ_ONLY);
    if (metadata)
        t.setFlags(t.getFlags() | IOTracker::IOT_JOURNAL);
    return zm()->LockAndVerifyRedundancy(zone, start, end, nullptr, t);
}

// ---- whole zones ----

struct WholeCase
{
    const char* name;
    Kind kind;
    uint32_t copy;          // the copy made bad
    bool unreadable;        // a sector of it fails to read, rather than a byte flipped
    size_t mismatchLines;   // 0: at least one
};

// A flipped data byte of a stripe also spoils the rebuild of the other
// columns of its line, so it shows once per data column. An unreadable first
// copy of three is no difference (the third answers), but it is handed over
// for a patch.
const WholeCase kWholeCases[] = {
    {"mirror copy", Kind::Mirror, 1, false, 1},
    {"mirror data", Kind::Mirror, 0, false, 1},
    {"hstripe data column", Kind::HStripe, 0, false, 0},
    {"drstripe data column", Kind::DRStripe, 0, false, 0},
    {"three copies, the first unreadable", Kind::Mirror3, 1, true, 0},
};

void childWholeZone(const WholeCase& c)
{
    boot();
    Bytes bytes;
    const uint32_t zone = writtenZone(c.kind, bytes);
    check(verifyZone(zone) == StatusCode::Success, std::string(c.name) + ": a clean zone verifies");

    const uint32_t offset = kBlock + 7;
    if (c.unreadable) {
        faultSector(zone, offset, c.copy, SataFault::Result);
        ConsoleCapture capture;
        const StatusCode sc = verifyZone(zone);
        const std::string text = capture.text();
        check(sc == StatusCode::Success, std::string(c.name) + ": " + sc.Dump() + "\n" + text);
        check(patches() == std::vector<Patch>{{zone, 0, c.copy}}, std::string(c.name) + ": the bad copy's patch");
        std::_Exit(0);
    }
    flipByte(zone, offset, c.copy);
    ConsoleCapture capture;
    const StatusCode sc = verifyZone(zone);
    const std::string text = capture.text();
    check(sc == StatusCode::VerifyFailure, std::string(c.name) + ": " + sc.Dump());
    const std::string prefix = "Zone = " + std::to_string(zone) + ", Buffer ZoneOffset = 0 Position = ";
    const size_t n = countLines(text, prefix);
    if (c.mismatchLines != 0)
        check(n == c.mismatchLines, std::string(c.name) + ": mismatch lines " + std::to_string(n) + "\n" + text);
    else
        check(n >= 1, std::string(c.name) + ": no mismatch line\n" + text);
    if (c.copy == 0 || c.kind == Kind::Mirror) {
        const uint8_t flipped = bytes[offset] ^ 0x5a;
        const uint8_t a = c.copy == 0 ? flipped : bytes[offset];
        const uint8_t b = c.copy == 0 ? bytes[offset] : flipped;
        const std::string line = prefix + std::to_string(offset) + ", original = " + std::to_string(a) +
                                 ", redundant = " + std::to_string(b);
        check(has(text, line), std::string(c.name) + ": no line '" + line + "'\n" + text);
    }
    // Nothing failed to read: a difference is not a patch.
    check(patches().empty(), std::string(c.name) + ": a patch was asked for");
    std::_Exit(0);
}

// Every zone of a clean pack, then one corrupt sector read back as garbage.
void childAllZones()
{
    boot();
    Bytes bytes;
    const uint32_t zone = writtenZone(Kind::Mirror, bytes);
    {
        ConsoleCapture capture;
        IOTracker t(IOTracker::READ_ONLY);
        const StatusCode sc = zm()->VerifyRedundancy(t);
        const std::string text = capture.text();
        check(sc == StatusCode::Success, "clean pack: " + sc.Dump() + "\n" + text);
        check(has(text, "Initiated Data verification"), "start line");
        check(has(text, "Scanning Zone " + std::to_string(zone) + " during Verify"), "zone scanned");
        check(has(text, "Data verification results: good = 2, bad = 0"), "results\n" + text);
    }
    faultSector(zone, 0, 1, SataFault::Corrupt);
    ConsoleCapture capture;
    IOTracker t(IOTracker::READ_ONLY);
    const StatusCode sc = zm()->VerifyRedundancy(t);
    const std::string text = capture.text();
    check(sc == StatusCode::VerifyFailure, "corrupt sector: " + sc.Dump());
    check(has(text, "Data verification results: good = 1, bad = 1"), "results\n" + text);
    std::_Exit(0);
}

// A chunk whose data copy cannot be read: one error, a patch of copy 0, no comparison.
void childUnreadableChunk()
{
    boot();
    Bytes bytes;
    const uint32_t zone = writtenZone(Kind::Mirror, bytes);
    faultSector(zone, 0, 0, SataFault::Result);
    ConsoleCapture capture;
    const StatusCode sc = verifyZone(zone);
    const std::string text = capture.text();
    check(sc == StatusCode::VerifyFailure, "unreadable data copy: " + sc.Dump());
    check(countLines(text, "Zone = " + std::to_string(zone) + ", Buffer ZoneOffset") == 0, "compared\n" + text);
    const std::vector<Patch> p = patches();
    check(p.size() == 1 && p[0] == Patch{zone, 0, 0}, "one patch of copy 0");
    // A zone not in use passes; one past the table is a lookup failure.
    check(verifyZone(unusedZone()) == StatusCode::Success, "zone not in use");
    check(verifyZone(table().getEntryCount()) == StatusCode::InvalidZoneNumber, "zone past the table");
    std::_Exit(0);
}

// ---- ranges ----

void childRanges()
{
    boot();
    Bytes bytes;
    const uint32_t zone = writtenZone(Kind::Mirror, bytes);
    check(verifyRange(zone, 0, 65536) == StatusCode::Success, "clean range");
    check(verifyRange(zone, 4096, 4096) == StatusCode::Success, "empty range");
    const unsigned long zoneSize = SystemDrivePackInfo.GetZoneSize();
    check(verifyRange(zone, 0, zoneSize + 512) == StatusCode::ZoneOverflow, "range past the zone");
    check(verifyRange(zone, 8192, 4096) == StatusCode::ZoneOverflow, "range ending before it starts");
    check(verifyRange(100000, 0, 4096) == StatusCode::InvalidZoneNumber, "zone past the table");

    flipByte(zone, 8192 + 12, 1);
    {
        ConsoleCapture capture;
        const StatusCode sc = verifyRange(zone, 8192, 8192 + 4096);
        const std::string text = capture.text();
        check(sc == StatusCode::VerifyFailure, "flipped byte: " + sc.Dump());
        for (int left : {2, 1, 0})
            check(has(text, "Retries left = " + std::to_string(left)), "retry " + std::to_string(left) + "\n" + text);
        check(countLines(text, "**VerifyRedundancy Data comparison failed** original = ") == 3, "three reports");
        for (const char* part : {"Position = 12, original = ", "Original  LogicalDisk = ", "Redundant LogicalDisk = ",
                                 "ORIGINAL DATA:", "REDUNDANT DATA:"})
            check(has(text, part), std::string("no '") + part + "'\n" + text);
    }
    // A metadata transaction is not checked here.
    check(verifyRange(zone, 8192, 8192 + 4096, true) == StatusCode::Success, "metadata transaction");

    // One copy unreadable: Success with its patch; both: VerifyFailure.
    faultSector(zone, 65536, 0, SataFault::Result);
    check(verifyRange(zone, 65536, 65536 + 4096) == StatusCode::Success, "data copy unreadable");
    std::vector<Patch> p = patches();
    check(p.size() == 1 && p[0] == Patch{zone, 65536, 0}, "patch of copy 0");
    LayoutManager::GetInstance()->reset();
    // The data copy of the first row is out of the zone now: the next row.
    const unsigned long next = SystemDrivePackInfo.GetRegionSize() + 65536;
    faultSector(zone, static_cast<uint32_t>(next), 0, SataFault::Result);
    faultSector(zone, static_cast<uint32_t>(next), 1, SataFault::Result);
    check(verifyRange(zone, next, next + 4096) == StatusCode::VerifyFailure, "neither copy readable");
    std::_Exit(0);
}

// The range form over the parity types: clean, then a flipped data byte.
void childParityRanges(Kind kind)
{
    boot();
    Bytes bytes;
    const uint32_t zone = writtenZone(kind, bytes);
    check(verifyRange(zone, 0, kWritten) == StatusCode::Success, "clean range");
    // A data byte of the first lines, a row parity byte further on.
    flipByte(zone, 3 * kBlock + 100, 0);
    check(verifyRange(zone, 0, 8 * kBlock) == StatusCode::VerifyFailure, "flipped data byte");
    check(verifyRange(zone, 65536, kWritten) == StatusCode::Success, "the rest still verifies");
    const uint32_t far = 8 * 65536 + 300;
    flipByte(zone, far, 1);
    check(verifyRange(zone, far / 65536 * 65536, far / 65536 * 65536 + 65536) == StatusCode::VerifyFailure,
          "flipped parity byte");
    std::_Exit(0);
}

// ---- VerifyData ----

void childVerifyData()
{
    boot();
    Bytes bytes;
    const uint32_t zone = writtenZone(Kind::Mirror, bytes);
    auto verify = [&](uint32_t start, uint32_t n, const Bytes& expect) {
        std::unique_ptr<DataWindow> w = windowOf(expect);
        unsigned long z = zone;
        IOTracker t(IOTracker::READ_ONLY);
        ExtendingLockObject::SharedLockInstance hold(&table().eZoneTableLock, t);
        return zm()->VerifyData(z, start, start + n, *w, t);
    };
    const Bytes first(bytes.begin(), bytes.begin() + 8192);
    check(verify(0, 8192, first) == StatusCode::Success, "matching data");
    Bytes other = first;
    other[5000] ^= 1;
    check(verify(0, 8192, other) == StatusCode::VerifyFailure, "differing data");
    check(verify(0, 4096, first) == StatusCode::BadIOLength, "window of another length");

    // The data copy unreadable: the rebuild is compared instead.
    faultSector(zone, 0, 0, SataFault::Result);
    check(verify(0, 8192, first) == StatusCode::Success, "rebuilt data matches");
    check(verify(0, 8192, other) == StatusCode::VerifyFailure, "rebuilt data differs");
    LayoutManager::GetInstance()->reset();
    faultSector(zone, 0, 1, SataFault::Result);
    check(verify(0, 8192, first) == StatusCode::VerifyFailure, "neither copy readable");
    // The rebuild hands over the copy it could not read; a mirror cannot give
    // up its data copy as well.
    check(patches() == std::vector<Patch>{{zone, 0, 1}}, "one patch, of copy 1");
    std::_Exit(0);
}

// ---- scrub ----

unsigned long scrub(uint32_t zone, unsigned long errors = 12345)
{
    unsigned long z = zone;
    zm()->ScrubZone(z, nullptr, errors);
    return errors;
}

void childScrub()
{
    boot();
    Bytes bytes;
    const uint32_t zone = writtenZone(Kind::HStripe, bytes);
    // Every region read to its end, never past it.
    check(scrub(zone) == 0, "a clean zone scrubs without errors");
    check(patches().empty(), "no patch for a clean zone");

    const Entry e = entryOf(zone);
    const uint32_t rs = SystemDrivePackInfo.GetRegionSize();
    // A sector in the last, short read of the parity region of the first row.
    uint32_t slot = 0;
    check(e.CalculatePrimaryRedundancyRegion(0, slot) == StatusCode::Success, "parity slot");
    failTransfers(SATA_OP_READ, {e.LogicalDisk[slot], e.RegionNumber[slot]}, SataFault::ALWAYS, rs - 512, 1);
    ConsoleCapture capture;
    const unsigned long errors = scrub(zone);
    const std::string text = capture.text();
    check(errors == 1, "one bad region: " + std::to_string(errors) + "\n" + text);
    const std::vector<Patch> p = patches();
    check(p.size() == 1 && p[0] == Patch{zone, 0, 1}, "patch of the parity copy");
    check(has(text, "ScrubZone: Error reading data, Zone=" + std::to_string(zone) + " Index=" + std::to_string(slot)),
          "error line\n" + text);
    check(has(text, "ZM:ScrubZone: Bad Region found in Zone " + std::to_string(zone) + " at ZoneOffset=0, dataCopy=1"),
          "bad region line\n" + text);

    check(scrub(unusedZone(), 77) == 77, "a zone not in use leaves the count alone");
    std::_Exit(0);
}

// A powered-off disk is missing, not an error; a metadata zone never waits
// for the host to go quiet.
void childScrubMissingDiskAndBusyHost()
{
    boot();
    Bytes bytes;
    const uint32_t zone = writtenZone(Kind::Mirror, bytes);
    const Entry e = entryOf(zone);
    // The missing disk's slot and the one after it: a whole zone is hundreds of MiB.
    ZoneManager::scrubSlotLimit() = 2;
    std::string error;
    check(SataDriver::instance().setSlotPower(slotOfLd(e.LogicalDisk[0]), false, error), error);
    for (int i = 0; i < 500 && loadedDisks().size() == kSlots; ++i)
        taskDelay(2);
    check(scrub(zone) == 0, "a missing disk is no scrub error");
    check(patches().empty(), "no patch for a missing disk");

    std::atomic<bool> done{false};
    std::thread host([&] {
        while (!done.load()) {
            HRManager::GetInstance()->IOCount.fetch_add(1);
            taskDelay(1);
        }
    });
    unsigned long errors = 9;
    unsigned long zero = 0;
    zm()->ScrubZone(zero, nullptr, errors);
    done.store(true);
    host.join();
    check(errors == 0, "metadata zone scrubbed");
    std::_Exit(0);
}

// The scrub's 256 KiB region reads answered in (from, to], over every slot.
size_t scrubReads(uint64_t from, uint64_t to)
{
    size_t n = 0;
    for (unsigned slot = 0; slot < kSlots; ++slot)
        for (const SataOpRecord& op : SataDriver::instance().operationLog(slot))
            n += op.op == SATA_OP_READ && op.count == ZoneManager::ScrubRequestBytes / 512 && op.tick > from &&
                 op.tick <= to;
    return n;
}

// A user-data zone: once the host sends requests, no region read is issued
// until a whole back-off of 15 seconds passes without a new one.
void childScrubBacksOffForTheHost()
{
    boot();
    Bytes bytes;
    const uint32_t zone = writtenZone(Kind::Mirror, bytes);
    SataDriver::instance().setOperationLogging(true);
    for (unsigned slot = 0; slot < kSlots; ++slot)
        SataDriver::instance().clearOperationLog(slot);
    // 15 seconds of ticks in a quarter of a second.
    simSetClockSpeed(60.0);
    unsigned long errors = 1;
    std::thread scrubber([&] {
        unsigned long z = zone;
        zm()->ScrubZone(z, nullptr, errors);
    });
    while (scrubReads(0, UINT64_MAX) == 0)
        taskDelay(1);
    for (int i = 0; i < 4; ++i) {
        HRManager::GetInstance()->IOCount.fetch_add(1);
        taskDelay(2 * sysClkRateGet());
    }
    HRManager::GetInstance()->IOCount.fetch_add(1);
    const uint64_t last = tickGet();
    scrubber.join();
    simSetClockSpeed(1.0);
    check(errors == 0, "scrubbed without errors");
    const uint64_t backOff = 15 * sysClkRateGet();
    // One read may have been under way at the last request.
    const size_t quiet = scrubReads(last, last + backOff - 1);
    check(quiet <= 1, std::to_string(quiet) + " reads while the host was busy");
    check(scrubReads(last + backOff - 1, UINT64_MAX) > 0, "the scrub went on once the host was quiet");
    std::_Exit(0);
}

class ZoneVerifyTest : public packtest::SharedRootTest
{
protected:
    ZoneVerifyTest() : SharedRootTest(kRootVariable, "zverify") {}
    void SetUp() override
    {
        SharedRootTest::SetUp();
        createImages({0u, 1u, 2u, 3u, 4u}, kDiskBytes);
    }
};

void PrintTo(const WholeCase& c, std::ostream* os) { *os << c.name; }

class ZoneVerifyWholeTest : public ZoneVerifyTest, public ::testing::WithParamInterface<WholeCase>
{
};

TEST_P(ZoneVerifyWholeTest, ACleanZoneVerifiesAndABadCopyIsReportedOrPatched)
{
    EXPECT_EXIT(childWholeZone(GetParam()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Types, ZoneVerifyWholeTest, ::testing::ValuesIn(kWholeCases),
                         [](const ::testing::TestParamInfo<WholeCase>& info) {
                             std::string s;
                             for (const char* p = info.param.name; *p; ++p)
                                 s += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return s;
                         });

TEST_F(ZoneVerifyTest, AllZonesPassOnACleanPackAndACorruptSectorFailsOne)
{
    EXPECT_EXIT(childAllZones(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneVerifyTest, AnUnreadableDataCopyIsOneErrorAndAPatchWithoutComparison)
{
    EXPECT_EXIT(childUnreadableChunk(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneVerifyTest, RangesRetryADifferenceAndPassASingleUnreadableCopy)
{
    EXPECT_EXIT(childRanges(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneVerifyTest, RangesOfParityZonesFindAFlippedDataOrParityByte)
{
    EXPECT_EXIT(childParityRanges(Kind::HStripe), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(childParityRanges(Kind::DRStripe), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneVerifyTest, VerifyDataComparesTheDataCopyOrTheRebuild)
{
    EXPECT_EXIT(childVerifyData(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneVerifyTest, AScrubReportsOneBadRegionAndAsksForItsPatch)
{
    EXPECT_EXIT(childScrub(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneVerifyTest, AUserDataScrubWaitsForTheHostToGoQuiet)
{
    EXPECT_EXIT(childScrubBacksOffForTheHost(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneVerifyTest, AScrubSkipsAMissingDiskAndAMetadataZoneNeverWaitsForTheHost)
{
    EXPECT_EXIT(childScrubMissingDiskAndBusyHost(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
