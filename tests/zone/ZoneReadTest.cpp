// Zone reads over synthetic zones: every copy or column of the zone is one
// region (the same for every region row), so a range that crosses one row
// boundary lands on distinct bytes of each region. Data is laid down with
// the stripe-line writer and read back through ReadData.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "RegionTestSupport.h"
#include "SyntheticPack.h"
#include "ZoneDataTestSupport.h"
#include "buffers/DataWindow.h"
#include "include/DrivePackInfo.h"
#include "sim/SataDriver.h"
#include "util/ExtendingLockObject.h"
#include "zone/LayoutManager.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

using namespace regiontest;
using namespace zonedatatest;
using Entry = ZoneTable::ZoneTableEntry;

namespace {

// One column's share of a stripe line, in bytes. Data column c starts at zone offset c * kBlock in
// the first line, which childColumns uses to aim at the column that fails.
constexpr uint32_t kBlock = 4096;
// The fixture's constructor and the bootPack call of every child below take this same name, so the
// two must change together.
constexpr const char* kReadRootVariable = "OVU_ZONE_READ_TEST_ROOT";

// Looked up anew at each call, so no pointer is held from before a child has booted its pack.
ZoneManager* zm() { return ZoneManager::GetInstance(); }
LayoutManager* lm() { return LayoutManager::GetInstance(); }

// Distinct groups on alternating disks.
std::vector<uint32_t> spread(uint32_t n)
{
    std::vector<uint32_t> pick;
    // Even j gives j / 2 and odd j gives 6 + j / 2, so spread(4) is 0, 6, 1, 7. The numbers stay
    // distinct up to n = 12; a thirteenth would be 6 again and put two columns on one region.
    for (uint32_t j = 0; j < n; ++j)
        pick.push_back(j % 2 == 0 ? j / 2 : 6 + j / 2);
    return pick;
}

// The byte depends on the absolute zone offset, so a read that lands at the wrong place shows up
// as wrong bytes and not just as a shifted copy of a short cycle.
uint8_t patternByte(uint32_t seed, uint64_t zoneOffset)
{
    // The + 1 keeps offset 0 and seed 0 from turning their products into zero. Multiplication
    // binds tighter than the XOR, so the two products are mixed as wholes.
    uint64_t x = (zoneOffset + 1) * 0x9E3779B97F4A7C15ull ^ (seed + 1) * 0xC2B2AE3D27D4EB4Full;
    x ^= x >> 31;
    return static_cast<uint8_t>(x * 0xBF58476D1CE4E5B9ull >> 56);
}

// Index 0 of the result stands for zone offset from, so a caller that wants the bytes at offset o
// slices at o - from.
std::vector<uint8_t> pattern(uint32_t seed, uint64_t from, uint32_t n)
{
    std::vector<uint8_t> out(n);
    for (uint32_t i = 0; i < n; ++i)
        out[i] = patternByte(seed, from + i);
    return out;
}

// The bytes written piece by piece, each under its stripe lock.
void writeZone(uint32_t zone, uint64_t from, const std::vector<uint8_t>& bytes)
{
    Entry e;
    uint32_t z = zone;
    check(zm()->GetZoneTable().RawLookupZone(z, e) == StatusCode::Success, "zone looked up");
    // Bytes of the zone covered by one region row. The pieces below are cut at multiples of it.
    const uint32_t B = e.GetRegionBoundary();
    auto w = windowOf(bytes);
    uint32_t done = 0;
    while (done < bytes.size()) {
        const uint64_t at = from + done;
        // A piece ends at the row boundary at the latest. With from = B - 20992 and 46592 bytes,
        // as in childRoundTrip, the first piece is 20992 bytes and the second, starting exactly at
        // B, takes the other 25600.
        const uint32_t len = std::min<uint32_t>(static_cast<uint32_t>(bytes.size()) - done, B - at % B);
        DataWindow part(*w, done, len);
        IOTracker t(IOTracker::RW);
        {
            // The inner block ends the life of this table lock before the tracker commits. The
            // stripe lock is taken after it and given back before it goes.
            ExtendingLockObject::SharedLockInstance hold(&zm()->GetZoneTable().eZoneTableLock, t);
            // Set by LockStripe and handed back to UnlockStripe, so it has to live across the
            // write between the two.
            CacheTrackerObject** locks = nullptr;
            check(zm()->LockStripe(zone, at, len, locks, t) == StatusCode::Success, "stripe locked for the write");
            // The outcome of the write is read from this counter. It starts at zero for each
            // piece, so the message can name the offset of the piece that failed.
            unsigned int failures = 0;
            zm()->WriteRegionData(zone, at, part, t, failures);
            check(failures == 0, "piece written at " + std::to_string(at));
            check(zm()->UnlockStripe(zone, locks, t) == StatusCode::Success, "stripe unlocked");
        }
        t.commit();
        done += len;
    }
}

// The status comes back unjudged, since the refusal tests expect failures. The window is copied
// out whatever the status is, so out means something only after Success.
StatusCode readZone(uint32_t zone, uint64_t from, uint32_t n, std::vector<uint8_t>& out)
{
    IOTracker t(IOTracker::READ_ONLY);
    DataWindow w(n, 0, n);
    // The cast keeps the low 32 bits of the offset. The largest one used here, 0xFFFFF000, still
    // fits.
    const StatusCode sc = zm()->ReadData(zone, static_cast<uint32_t>(from), w, t);
    out = copyOut(w);
    return sc;
}

// Entries and regions name logical disks while the simulated driver is addressed by slot, so
// faults and logs have to go through this translation.
uint16_t slotOf(uint16_t ld)
{
    uint16_t slot = 0;
    IOTracker t(IOTracker::READ_ONLY);
    check(DiskPackManager::GetInstance()->getSlotNum(ld, slot, t) == StatusCode::Success, "slot of a disk");
    return slot;
}

// Every read of the region's first `sectors` sectors fails with a media error.
void failReads(const Region& r, uint32_t sectors)
{
    // The range is given in disk sectors, counted from where the region starts on the disk. With
    // 16 sectors it covers the 8192 bytes that childMirrors reads from a copy.
    SataFault fault;
    fault.op = SATA_OP_READ;
    fault.hasRange = true;
    fault.lba = RegionManager::calcOnDiskLBA(manager()->FindLogicalDisk(r.LogicalDisk), r.RegionNumber, 0);
    fault.count = sectors;
    fault.result = SATA_MEDIA_ERROR;
    std::string error;
    check(SataDriver::instance().addFault(slotOf(r.LogicalDisk), fault, error), error);
}

void clearFaults(const Pack& pack)
{
    std::string error;
    // One region from each of the two groups that spread alternates between is enough, because
    // faults are cleared by slot and not by region.
    for (const Region& r : {pack.regions[0], pack.regions[6]})
        check(SataDriver::instance().clearFaults(slotOf(r.LogicalDisk), error), error);
}

// Counts what the log holds since it was last cleared, so operation logging has to be on and
// clearLogs has to come before the read under test.
uint32_t readsOn(uint16_t ld)
{
    uint32_t n = 0;
    // The comparison adds 1 for a read and 0 for other operations in the log.
    for (const SataOpRecord& op : SataDriver::instance().operationLog(slotOf(ld)))
        n += op.op == SATA_OP_READ;
    return n;
}

void clearLogs(const Pack& pack)
{
    SataDriver::instance().clearOperationLog(slotOf(pack.regions[0].LogicalDisk));
    SataDriver::instance().clearOperationLog(slotOf(pack.regions[6].LogicalDisk));
}

std::string name(Entry::RedundancyType type) { return "type " + std::to_string(unsigned(type)); }

// Writes one pattern per redundancy type and reads five ranges of it back with parallel reads
// allowed and then not allowed.
void childRoundTrip()
{
    Pack pack = bootPack(kReadRootVariable);
    const Entry::RedundancyType types[] = {
        Entry::None,      Entry::SelfMirrored, Entry::Mirrored,  Entry::Mirrored3, Entry::HStripe3,  Entry::HStripe4,
        Entry::HStripe5,  Entry::HStripe7,     Entry::HStripe9,  Entry::DRStripe4, Entry::DRStripe5, Entry::DRStripe6,
        Entry::DRStripe8, Entry::DRStripe10,
    };
    // Raised for each type. The types share the pack's regions, so a fresh seed keeps bytes left
    // by the previous type from passing as this one's.
    uint32_t seed = 0;
    for (Entry::RedundancyType type : types) {
        Entry e = syntheticEntry(pack, type, spread(10));
        const uint32_t zone = enterZone(e);
        const uint32_t B = e.GetRegionBoundary();
        // Across the first row boundary, starting and ending inside blocks.
        const uint64_t from = B - 5 * kBlock - 512;
        // The range starts 20992 bytes before the row boundary and ends 25600 bytes after it,
        // which is six blocks and 1024 bytes into the next row.
        const uint32_t n = 11 * kBlock + 1536;
        const std::vector<uint8_t> bytes = pattern(++seed, from, n);
        writeZone(zone, from, bytes);
        struct Range
        {
            const char* what;
            uint64_t o;
            uint32_t n;
        };
        // All ranges lie within the written bytes, since the comparison below slices the pattern
        // at r.o - from. The single sector, for example, is at slice offset 5120.
        const Range ranges[] = {
            {"the whole range, two rows", from, n},
            {"one sector inside a block", from + kBlock + 1024, 512},
            {"to the row's end", from, static_cast<uint32_t>(B - from)},
            {"from the row's start", B, static_cast<uint32_t>(from + n - B)},
            {"inside a line to inside a later one", from + 512, 7 * kBlock + 1024},
        };
        for (bool parallel : {true, false})
            for (const Range& r : ranges) {
                // Set again before each read, so the check on the flag afterwards speaks of this
                // read alone.
                zm()->setParallelIOsAllowed(parallel);
                std::vector<uint8_t> got;
                const std::string what = name(type) + (parallel ? " parallel: " : " serial: ") + r.what;
                const StatusCode sc = readZone(zone, r.o, r.n, got);
                check(sc == StatusCode::Success, what + ": " + sc.Dump());
                check(got == std::vector<uint8_t>(bytes.begin() + (r.o - from), bytes.begin() + (r.o - from) + r.n),
                      what + ": wrong bytes");
                // Wider stripes than disks are read in batches and keep it too.
                check(zm()->parallelIOsAllowed() == parallel, what + ": the parallel flag kept");
            }
    }
    // Checked once after all types, so a patch asked for by any of the reads above would show
    // here.
    check(lm()->patchRequests().empty(), "no patch for healthy reads");
    // Reaching this line is the pass: the parent expects exit code 0. _Exit ends the process
    // without running static destructors or exit handlers, so the booted pack is not torn down.
    std::_Exit(0);
}

void childRangesAndRefusals()
{
    Pack pack = bootPack(kReadRootVariable);
    const uint32_t zone = enterZone(syntheticEntry(pack, Entry::Mirrored, spread(2)));
    const uint32_t zs = SystemDrivePackInfo.GetZoneSize();
    std::vector<uint8_t> got;
    SataDriver::instance().setOperationLogging(true);
    // Whatever was logged before this point is dropped, so the sum of reads below belongs to the
    // empty read.
    clearLogs(pack);
    check(readZone(zone, 4096, 0, got) == StatusCode::Success, "a zero-length read");
    check(readsOn(pack.regions[0].LogicalDisk) + readsOn(pack.regions[6].LogicalDisk) == 0,
          "touches no disk");
    struct Refusal
    {
        const char* what;
        uint32_t zone;
        uint64_t o;
        uint32_t n;
        StatusCode expected;
    };
    // The expected codes also fix the order of the checks. Zero bytes of zone 900 still give
    // InvalidZoneNumber, so the zone is judged before the length. The 513 bytes are no whole
    // number of sectors either, yet give ZoneOverflow, so the range is judged before the sector
    // size. 0xFFFFF000 + 0x2000 would wrap to 0x1000 and look like an offset inside the zone.
    const Refusal refusals[] = {
        {"a zone not in use", 900, 0, 512, StatusCode::InvalidZoneNumber},
        {"zero bytes of a zone not in use", 900, 0, 0, StatusCode::InvalidZoneNumber},
        {"a byte past the end", zone, zs - 512, 513, StatusCode::ZoneOverflow},
        // A sum that would wrap in 32 bits.
        {"an offset near 4 GiB", zone, 0xFFFFF000u, 0x2000, StatusCode::ZoneOverflow},
        {"part of a sector", zone, 0, 100, StatusCode::BadIOLength},
        {"from inside a sector", zone, 256, 512, StatusCode::BadIOLength},
    };
    for (const Refusal& r : refusals)
        check(readZone(r.zone, r.o, r.n, got) == r.expected, r.what);
    // Offset plus length equals the zone size exactly here, which is the largest end that is
    // accepted.
    check(readZone(zone, zs - 512, 512, got) == StatusCode::Success, "the zone's last sector");

    // A well-formed mirrored entry in which just the type number is changed, so the refusal can be
    // put down to the type.
    Entry old = syntheticEntry(pack, Entry::Mirrored, spread(2));
    old.Redundancy = 4;
    replaceZone(zone, old);
    // Such an entry has no region rows; a piece of it is refused by type.
    check(readZone(zone, 0, 512, got) == StatusCode::BadMetadata, "a layout no longer supported");
    {
        // The same entry read one level lower. ReadData answers BadMetadata for it, while
        // ReadOriginalData has to answer with the type error.
        IOTracker t(IOTracker::READ_ONLY);
        DataWindow w(512, 0, 512);
        unsigned long z = zone;
        unsigned long o = 0;
        check(zm()->ReadOriginalData(z, o, w, t) == StatusCode::UnsupportedZoneType, "its piece by type");
    }
    std::_Exit(0);
}

void childMirrors()
{
    Pack pack = bootPack(kReadRootVariable);
    // spread(2) is 0 and 6, so these are the two regions behind the mirrored zone. They are filled
    // directly with different values, and the bytes that come back tell which copy answered.
    const Region data = pack.regions[0];
    const Region copy = pack.regions[6];
    const uint32_t zone = enterZone(syntheticEntry(pack, Entry::Mirrored, spread(2)));
    regionWrite(data.LogicalDisk, data.RegionNumber, 0, 16, 0xD0);
    regionWrite(copy.LogicalDisk, copy.RegionNumber, 0, 16, 0xC1);
    settle();
    SataDriver::instance().setOperationLogging(true);
    std::vector<uint8_t> got;

    // With parallel reads off, the mirror read has to go to the data copy; the log of the other
    // disk proves it.
    zm()->setParallelIOsAllowed(false);
    clearLogs(pack);
    check(readZone(zone, 0, 8192, got) == StatusCode::Success, "serial read");
    check(got == std::vector<uint8_t>(8192, 0xD0), "the data copy's bytes");
    check(readsOn(copy.LogicalDisk) == 0, "the other copy untouched");

    zm()->setParallelIOsAllowed(true);
    clearLogs(pack);
    check(readZone(zone, 0, 8192, got) == StatusCode::Success, "fastest read");
    // Either copy may win, but a buffer mixed from both would match neither value.
    check(got == std::vector<uint8_t>(8192, 0xD0) || got == std::vector<uint8_t>(8192, 0xC1), "one whole copy");
    // The 8192 bytes have to arrive as a single disk read, on whichever disk was picked.
    check(readsOn(data.LogicalDisk) + readsOn(copy.LogicalDisk) == 1, "one read of one copy");
    check(zm()->parallelIOsAllowed(), "still allowed");

    // The data copy cannot be read: the fastest read may fail over by
    // itself, the single read then fails and the other copy answers.
    failReads(data, 16);
    zm()->setParallelIOsAllowed(false);
    check(readZone(zone, 0, 8192, got) == StatusCode::Success, "the copy answers");
    check(got == std::vector<uint8_t>(8192, 0xC1), "with its bytes");
    // A request holds the zone, the zone offset and the number of the copy, where 0 is the data.
    const auto patches = lm()->patchRequests();
    check(patches.size() == 1 && patches[0] == LayoutManager::PatchRequest{zone, 0, 0},
          "the data copy handed over for a patch");

    // Both copies lost: the read fails; the data copy is already out of the
    // zone and the other is its last copy, so nothing more is patched.
    failReads(copy, 16);
    // Empties the list of requests, so the check below sees just this read. The fault on the data
    // copy is still in force, as clearFaults comes later.
    lm()->reset();
    check(readZone(zone, 0, 8192, got) != StatusCode::Success, "both copies lost");
    check(lm()->patchRequests().empty(), "the last copy stays in the zone");
    clearFaults(pack);

    // A None zone has nothing to fall back on.
    const uint32_t plain = enterZone(syntheticEntry(pack, Entry::None, spread(1)));
    // spread(1) is region 0, so the plain zone lies on the same region as the data copy above. Its
    // fault was just cleared and has to be set again; offset 4096 is sector 8, inside the 16 that
    // fail.
    failReads(data, 16);
    lm()->reset();
    check(readZone(plain, 4096, 512, got) != StatusCode::Success, "an unprotected zone's read fails");
    check(lm()->patchRequests().empty(), "a zone without redundancy cannot give up its region");
    std::_Exit(0);
}

// Runs each layout through a failed parallel read, serial reads, a rebuild and then an empty slot.
// The cases share regions and the parallel flag, so each one has to leave no faults behind and set
// the flag itself.
void childColumns()
{
    Pack pack = bootPack(kReadRootVariable);
    // The failing column in the first batch of parallel reads, or (wider
    // than the disks) in the second.
    const std::pair<Entry::RedundancyType, uint32_t> cases[] = {
        {Entry::HStripe4, 1}, {Entry::DRStripe6, 1}, {Entry::HStripe9, 6}, {Entry::DRStripe10, 7}};
    for (const auto& [type, failing] : cases) {
        Entry e = syntheticEntry(pack, type, spread(10));
        const uint32_t zone = enterZone(e);
        const uint32_t line = e.GetStripeDataWidth() * kBlock;
        // Three lines put three blocks on each data column. For HStripe4, with three data columns,
        // that is 36864 bytes.
        const uint32_t n = 3 * line;
        const std::vector<uint8_t> bytes = pattern(unsigned(type), 0, n);
        zm()->setParallelIOsAllowed(true);
        writeZone(zone, 0, bytes);
        settle();
        // The failing column's first blocks cannot be read.
        const Region column = pack.regions[spread(10)[failing]];
        // 64 sectors are eight blocks, more than the three that this zone range uses on the
        // column, so no part of the column can be read.
        failReads(column, 64);
        lm()->reset();
        zm()->setParallelIOsAllowed(true);
        std::vector<uint8_t> got;
        check(readZone(zone, 0, n, got) == StatusCode::Success, name(type) + ": the column rebuilt");
        check(got == bytes, name(type) + ": with its bytes");
        // The failed read turns the flag off by itself, which is why the next read in this loop is
        // a serial one.
        check(!zm()->parallelIOsAllowed(), name(type) + ": the failed parallel read stops parallel reads");
        const auto patches = lm()->patchRequests();
        // Three blocks of the column fail but one request is expected, at the zone offset of the
        // column's first block. For failing = 6 that offset is 24576.
        check(patches.size() == 1 && patches[0] == LayoutManager::PatchRequest{zone, failing * kBlock, 0},
              name(type) + ": the failing column's region handed over");
        // 512 bytes into the failing column's first block, with the fault still set, so these
        // bytes cannot come from the faulty sectors.
        const uint32_t at = failing * kBlock + 512;
        check(readZone(zone, at, 1024, got) == StatusCode::Success &&
                  got == std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + 1024),
              name(type) + ": serial reads go on");
        check(lm()->Rebuild(false) == StatusCode::Success && zm()->parallelIOsAllowed(),
              name(type) + ": a rebuild gives parallel reads back");
        // Needed before the empty-slot part, so that a rebuild there is due to the empty slot and
        // not to a leftover media error.
        clearFaults(pack);

        // A column whose slot is empty is rebuilt without a patch.
        replaceZone(zone, syntheticEntry(pack, type, spread(10), {failing}));
        lm()->reset();
        zm()->setParallelIOsAllowed(false);
        // Cuts one sector off both ends, so the rebuild has to cope with partial first and last
        // blocks.
        check(readZone(zone, 512, n - 1024, got) == StatusCode::Success &&
                  got == std::vector<uint8_t>(bytes.begin() + 512, bytes.end() - 512),
              name(type) + ": the lost column rebuilt");
        check(lm()->patchRequests().empty(), name(type) + ": nothing to patch");
    }
    std::_Exit(0);
}

void childDirectAndConsole()
{
    Pack pack = bootPack(kReadRootVariable);
    Entry e = syntheticEntry(pack, Entry::HStripe3, spread(3));
    const uint32_t zone = enterZone(e);
    // Four blocks are two full lines of HStripe3, which has two data columns and one parity
    // column.
    const std::vector<uint8_t> bytes = pattern(7, 0, 4 * kBlock);
    writeZone(zone, 0, bytes);
    // The same range is read once from the data columns and once through the parity. Starting at
    // 512 and running for three blocks, it touches both columns in both lines.
    for (bool fromData : {true, false}) {
        IOTracker t(IOTracker::READ_ONLY);
        DataWindow w(3 * kBlock, 0, 3 * kBlock);
        check(zm()->ReadDataDirect(zone, 512, w, t, fromData) == StatusCode::Success &&
                  copyOut(w) == std::vector<uint8_t>(bytes.begin() + 512, bytes.begin() + 512 + 3 * kBlock),
              fromData ? "direct from the data" : "direct from the redundancy");
    }
    // With the parity column lost only the reconstruction fails.
    replaceZone(zone, syntheticEntry(pack, Entry::HStripe3, spread(3), {2}));
    {
        IOTracker t(IOTracker::READ_ONLY);
        DataWindow w(kBlock, 0, kBlock);
        // Column 2 is the parity, so the data columns are complete and this read must not need it.
        check(zm()->ReadDataDirect(zone, 0, w, t, true) == StatusCode::Success, "the data read alone");
        check(zm()->ReadDataDirect(zone, 0, w, t, false) != StatusCode::Success, "no fallback to the data");
    }

    struct Line
    {
        std::vector<std::string> args;
        int result;
        const char* shows;
    };
    const std::string z = std::to_string(zone);
    // 0x200 and 01000 both stand for 512, so numbers are taken in C notation. Read as decimal,
    // 1000 would not be a whole number of sectors. The redundant read fails because the parity
    // slot was emptied above, so these lines depend on that replaceZone.
    const Line lines[] = {
        {{"ZMReadData", z, "0", "0x200", "original"}, 0, "Read success - dumping data:"},
        {{"ZMReadData", z, "01000", "512", "original", "extra"}, 0, "Reading original data from Zone="},
        {{"ZMReadData", z, "0", "512", "copy"}, -1, "Useage: ZMReadData"},
        {{"ZMReadData", z, "0", "512"}, -1, "Useage: ZMReadData"},
        {{"ZMReadData", z, "zero", "512", "original"}, -1, "Useage: ZMReadData"},
        {{"ZMReadData", z, "0", "512", "redundant"}, -1, "Read failed"},
        {{"ZMReadData", z, "0", "16", "original"}, -1, "Read failed"},
        {{"ZMReadData", "900", "0", "512", "original"}, -1, "Read failed"},
    };
    for (const Line& l : lines) {
        std::vector<char*> argv;
        // A copy, because the handler takes writable char pointers and the table is const. It has
        // to outlive argv, which points into its strings.
        std::vector<std::string> args = l.args;
        for (std::string& a : args)
            argv.push_back(a.data());
        std::ostringstream os;
        const int rc = zm()->ZMReadDataCommandHandler(static_cast<int>(argv.size()), argv.data(), os);
        // The return code and the text are both checked, since different failures share the code
        // -1.
        check(rc == l.result && os.str().find(l.shows) != std::string::npos, args.back() + ": " + os.str());
    }
    std::_Exit(0);
}

class ZoneReadTest : public packtest::SharedRootTest
{
protected:
    ZoneReadTest() : SharedRootTest(kReadRootVariable, "zread") {}
    void SetUp() override
    {
        SharedRootTest::SetUp();
        // The images have to exist before the child boots its pack on them, so they are made here
        // and not in the child.
        createImages({0u, 1u}, kDiskBytes);
    }
};

TEST_F(ZoneReadTest, APatternReadsBackUnderEveryTypeAcrossARowBoundaryInParallelOrNot)
{
    // The child runs in a process of its own, so the singletons it boots and the faults it sets
    // never reach the other tests.
    EXPECT_EXIT(childRoundTrip(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneReadTest, BadRangesAndZonesAreRefusedAndAnEmptyReadTouchesNothing)
{
    EXPECT_EXIT(childRangesAndRefusals(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneReadTest, MirrorsReadTheFastestCopyOrTheDataCopyAndReportAFailedOne)
{
    EXPECT_EXIT(childMirrors(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneReadTest, AFailedParallelColumnReadFallsBackToSerialAndRebuildsTheColumn)
{
    EXPECT_EXIT(childColumns(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneReadTest, DirectReadsAndTheConsoleCommandUseOneSourceOnly)
{
    EXPECT_EXIT(childDirectAndConsole(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
