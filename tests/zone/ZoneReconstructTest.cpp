// Zone data rebuilt from redundancy: the mirror copies, single parity, and
// row-diagonal dual parity with every pair of lost columns of every width.
// The striped zones are synthetic: each real column is one region holding
// the same bytes for every region row, data from a hash, P and Q computed
// here from the definition of the parity (checked against the XOR engine's
// own row-diagonal routine that the stripe writer uses).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "RegionTestSupport.h"
#include "SyntheticPack.h"
#include "ZoneDataTestSupport.h"
#include "buffers/BufferTestSupport.h"
#include "buffers/DataWindow.h"
#include "buffers/XOREngine.h"
#include "include/DrivePackInfo.h"
#include "sim/SimControl.h"
#include "sim/XorEngine.h"
#include "support/ConsoleText.h"
#include "support/SimRoot.h"
#include "util/ExtendingLockObject.h"
#include "zone/LayoutManager.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTable.h"

using namespace regiontest;
using namespace zonedatatest;
using Entry = ZoneTable::ZoneTableEntry;

namespace {

constexpr uint32_t kBlock = 4096;
constexpr const char* kReconRootVariable = "OVU_ZONE_RECON_TEST_ROOT";
// Room for the reserved zones and the dozen regions of the synthetic columns.
constexpr uint64_t kReconDiskBytes = 4ull << 30;

ZoneManager* zm() { return ZoneManager::GetInstance(); }

// ---- the synthetic stripe ----

struct Shape
{
    // The type that stripeEntry gives the zone; the numbers below describe the same layout and
    // have to agree with it.
    Entry::RedundancyType type;
    // Equals d + 1 for single parity and d + 2 for dual parity. P is column d and Q is column d +
    // 1.
    uint32_t w;            // real columns, parity included
    uint32_t d;            // data columns
    uint32_t W;            // padded width (dual parity)
    // Equals W - w. DRStripe10 has 10 real columns in a padded width of 12, hence 2.
    uint32_t zeroColumns;  // padded zero columns in front (dual parity)
    bool dual;
};

// W and zeroColumns stay 0 here, because columnBytes returns before it uses them when dual is
// false.
const Shape kSingle[] = {
    {Entry::HStripe3, 3, 2, 0, 0, false}, {Entry::HStripe4, 4, 3, 0, 0, false}, {Entry::HStripe5, 5, 4, 0, 0, false},
    {Entry::HStripe7, 7, 6, 0, 0, false}, {Entry::HStripe9, 9, 8, 0, 0, false},
};
// W - 1 is prime in each row: 3, 5, 5, 7 and 11. The widths 5 and 10 are padded to get there, and
// DualParityScheduleTest shows what happens to counts where it is not.
const Shape kDual[] = {
    {Entry::DRStripe4, 4, 2, 4, 0, true},  {Entry::DRStripe5, 5, 3, 6, 1, true},  {Entry::DRStripe6, 6, 4, 6, 0, true},
    {Entry::DRStripe8, 8, 6, 8, 0, true},  {Entry::DRStripe10, 10, 8, 12, 2, true},
};

// The byte follows from the column and the offset in the region alone, so expected data can be
// worked out anywhere without reading a disk.
uint8_t dataByte(uint32_t column, uint64_t regionOffset)
{
    uint64_t x = (regionOffset + 1) * 0x9E3779B97F4A7C15ull ^ (column + 1) * 0xC2B2AE3D27D4EB4Full;
    x ^= x >> 29;
    return static_cast<uint8_t>(x * 0xBF58476D1CE4E5B9ull >> 56);
}

// The real columns' bytes at region offsets [from, from + span): data, P,
// and for dual parity Q. Dual parity needs whole super-stripe lines.
std::vector<std::vector<uint8_t>> columnBytes(const Shape& s, uint64_t from, uint32_t span)
{
    // Everything starts at zero because P and Q are built up by XOR.
    std::vector<std::vector<uint8_t>> col(s.w, std::vector<uint8_t>(span, 0));
    for (uint32_t c = 0; c < s.d; ++c)
        for (uint32_t i = 0; i < span; ++i) {
            col[c][i] = dataByte(c, from + i);
            // P is finished for the whole span in this loop, before Q is begun, since Q also
            // covers P.
            col[s.d][i] ^= col[c][i];
        }
    if (!s.dual)
        return col;
    // p is the number of diagonals and D the number of block rows in one super-stripe line. For
    // DRStripe5, W = 6 gives p = 5, D = 4 and cb = 16384 bytes per column.
    const uint32_t p = s.W - 1;
    const uint32_t D = s.W - 2;
    const uint32_t cb = D * kBlock;
    // Column x of the padded stripe, 0 to p - 1: zeros, data, P.
    auto padded = [&](uint32_t x, uint32_t at) -> uint8_t {
        // After the zero columns come the d data columns and then P at x = p - 1. For DRStripe5, x
        // = 4 maps to real column 3, which is P.
        return x < s.zeroColumns ? 0 : col[x - s.zeroColumns][at];
    };
    // A span that is not a multiple of cb would leave its tail without Q, which is why callers
    // pass whole lines.
    for (uint32_t line = 0; line < span / cb; ++line)
        for (uint32_t x = 0; x < p; ++x)
            for (uint32_t y = 0; y < D; ++y) {
                // Block (x, y) lies on diagonal x - y modulo p; adding p first keeps the unsigned
                // difference from wrapping. With p = 3, column 0 in row 1 lies on diagonal 2.
                const uint32_t diagonal = (x + p - y) % p;
                // There are p diagonals but just p - 1 blocks of Q per line, so the last diagonal
                // is not stored.
                if (diagonal == p - 1)
                    continue;
                // Diagonal k is gathered in block k of Q within the same super-stripe line.
                for (uint32_t b = 0; b < kBlock; ++b)
                    col[s.d + 1][line * cb + diagonal * kBlock + b] ^= padded(x, line * cb + y * kBlock + b);
            }
    return col;
}

// ---- without a pack ----

TEST(DualParityCodeTest, TheParityHereIsTheXorEnginesRowDiagonalParity)
{
    testsupport::ScopedSimRoot root;
    for (const Shape& s : kDual) {
        SCOPED_TRACE(s.w);
        // Two super-stripe lines, so a routine that handled the first line alone would be caught.
        const uint32_t span = 2 * (s.W - 2) * kBlock;
        const auto col = columnBytes(s, 0, span);
        // Owns the windows while sources holds plain pointers to them. Growth of this vector moves
        // the unique_ptrs but not the windows, so the pointers stay valid.
        std::vector<std::unique_ptr<DataWindow>> owned;
        std::vector<DataWindow*> sources;
        // The zero columns are passed as real buffers in front, because their position shifts the
        // diagonals of the columns that follow.
        for (uint32_t i = 0; i < s.zeroColumns; ++i) {
            owned.push_back(windowOf(std::vector<uint8_t>(span, 0)));
            sources.push_back(owned.back().get());
        }
        for (uint32_t c = 0; c < s.d; ++c) {
            owned.push_back(windowOf(col[c]));
            sources.push_back(owned.back().get());
        }
        DataWindow p(1, span, 0, span);
        DataWindow q(1, span, 0, span);
        // P is not among the sources. The engine fills p and q from the zero and data columns, and
        // both are compared with the bytes computed here.
        ASSERT_EQ(p.XOR2D(q, sources.data(), static_cast<uint32_t>(sources.size()), kBlock), StatusCode::Success);
        EXPECT_EQ(buftest::Bytes(p), col[s.d]);
        EXPECT_EQ(buftest::Bytes(q), col[s.d + 1]);
    }
}

// Trial division up to the square root. 0 and 1 skip the loop and fail the last test, while 2
// skips it and passes.
bool prime(unsigned n)
{
    for (unsigned f = 2; f * f <= n; ++f)
        if (n % f == 0)
            return false;
    return n >= 2;
}

TEST(DualParityScheduleTest, EveryPairComesBackWhenTheRowCountPlusOneIsPrimeAndTheCommandSaysMinusOne)
{
    for (unsigned n = 3; n <= 14; ++n) {
        std::set<std::pair<unsigned, unsigned>> failed;
        // The pairs are drawn from columns 0 to n - 2, so the last column is never among the lost
        // ones. For n = 5 that makes six pairs out of columns 0 to 3.
        for (unsigned a = 0; a + 1 < n; ++a)
            for (unsigned b = a + 1; b + 1 < n; ++b)
                if (ZoneManager::TestDRStripeRecovery(n, a, b) != StatusCode::Success)
                    failed.insert({a, b});
        SCOPED_TRACE(n);
        // n = 3, 4, 6, 8, 12 and 14 take the first branch. For the others at least one pair has to
        // fail, so a routine that reports success for everything would not pass.
        if (prime(n - 1))
            EXPECT_TRUE(failed.empty());
        else
            EXPECT_FALSE(failed.empty());
        if (n == 5) {
            // With n - 1 = 4 the pairs that fail are two columns apart, and 2 shares a factor with
            // 4. Stepping from diagonal to diagonal then comes back to its start before it has met
            // every row.
            const std::set<std::pair<unsigned, unsigned>> expected = {{0, 2}, {1, 3}};
            EXPECT_EQ(failed, expected);
        }
    }
    // 15 and 2 lie just outside the range of 3 to 14 counts and are refused before any schedule is
    // judged.
    EXPECT_EQ(ZoneManager::TestDRStripeRecovery(15, 0, 1), StatusCode::InternalError);
    EXPECT_EQ(ZoneManager::TestDRStripeRecovery(2, 0, 1), StatusCode::InternalError);

    std::string out;
    // -1 is the expected answer: the range the command prints includes counts such as 5, whose
    // pairs do not all come back. The text shows that it got as far as starting the run.
    EXPECT_EQ(testsupport::runConsoleLine("testDRRecovery", &out), -1);
    EXPECT_NE(out.find("Running DRStripe recovery tests, from 3 to 14 disks"), std::string::npos) << out;
}

// ---- on a pack: synthetic zones over real regions ----

// Column j of every region row is regions[j]; lost columns hold region 0.
Entry stripeEntry(const Pack& pack, const Shape& s, const std::set<uint32_t>& lost = {})
{
    // Column and region numbers are the same here, so writeColumns can address column j as
    // regions[j].
    std::vector<uint32_t> columns(s.w);
    for (uint32_t j = 0; j < s.w; ++j)
        columns[j] = j;
    return syntheticEntry(pack, s.type, columns, lost);
}

// Writes the columns straight to their regions, past the stripe writer, so a rebuild is measured
// against parity computed in this file. from is an offset inside the region, the same for all
// columns.
void writeColumns(const Pack& pack, const Shape& s, uint64_t from, uint32_t span)
{
    const auto col = columnBytes(s, from, span);
    for (uint32_t j = 0; j < s.w; ++j) {
        IOTracker t(IOTracker::RW);
        auto w = windowOf(col[j]);
        check(manager()->WriteData(pack.regions[j].LogicalDisk, pack.regions[j].RegionNumber,
                                   static_cast<uint32_t>(from), *w, t) == StatusCode::Success,
              "column write");
    }
}

// The zone's bytes [o, o + n) of a synthetic stripe.
std::vector<uint8_t> zoneBytes(const Pack& pack, const Shape& s, uint64_t o, uint32_t n)
{
    // Zone bytes in one line across the data columns; each column supplies one block of it.
    const uint64_t line = uint64_t(s.d) * kBlock;
    const uint64_t boundary = Entry(stripeEntry(pack, s)).GetRegionBoundary();
    std::vector<uint8_t> out(n);
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t z = o + i;
        out[i] = dataByte(static_cast<uint32_t>((z / kBlock) % s.d), (z % boundary) / line * kBlock + z % kBlock);
    }
    return out;
}

// Asks for the redundancy path directly, so data columns that are intact are still rebuilt and not
// simply read.
StatusCode readReconstructed(uint32_t zone, uint64_t o, uint32_t n, std::vector<uint8_t>& out)
{
    IOTracker t(IOTracker::READ_ONLY);
    // Held until the function returns, so it covers the whole call to ReadReconstructedData.
    ExtendingLockObject::SharedLockInstance hold(&zm()->GetZoneTable().eZoneTableLock);
    DataWindow w(n, 0, n);
    unsigned long z = zone;
    unsigned long off = static_cast<unsigned long>(o);
    const StatusCode sc = zm()->ReadReconstructedData(z, off, w, t);
    out = buftest::Bytes(w);
    return sc;
}

// Column c's bytes at region offsets [from, from + n), rebuilt.
StatusCode rebuildColumn(const Shape& s, Entry& e, uint32_t c, uint32_t from, uint32_t n, std::vector<uint8_t>& out)
{
    // The entry is used as passed in and no zone has to be entered, so childDualParity can go
    // through every lost pair without touching the table.
    IOTracker t(IOTracker::READ_ONLY);
    DataWindow w(n, 0, n);
    // The zone offset of the first wanted byte: full lines before it, then the column, then the
    // rest inside the block. With d = 2, column 1 and from = 4608 it is 8192 + 4096 + 512 = 12800.
    // The n bytes then run on down the column, not along the zone.
    const unsigned long o = uint64_t(from / kBlock) * s.d * kBlock + c * kBlock + from % kBlock;
    const StatusCode sc = s.dual ? zm()->RecoverDRStripeBlockPrimary(w, s.w, e, o, t)
                                 : zm()->RecoverHStripeBlock(w, s.w, e, o, t);
    out = buftest::Bytes(w);
    return sc;
}

// Gives data columns only; P and Q do not come from dataByte, so callers must keep c below d.
std::vector<uint8_t> columnAt(uint32_t c, uint32_t from, uint32_t n)
{
    std::vector<uint8_t> out(n);
    for (uint32_t i = 0; i < n; ++i)
        out[i] = dataByte(c, from + i);
    return out;
}

std::string label(const Shape& s, const std::string& what) { return "width " + std::to_string(s.w) + ": " + what; }

void childDualParity()
{
    Pack pack = bootPack(kReconRootVariable);
    for (const Shape& s : kDual) {
        const uint32_t cb = (s.W - 2) * kBlock;
        // Three super-stripe lines, which hold the longest request below.
        writeColumns(pack, s, 0, 3 * cb);
        // Whole lines; from inside row 1 over a line boundary; one sector of row 2.
        const std::pair<uint32_t, uint32_t> requests[] = {{0, 3 * cb}, {kBlock + 512, cb + 5120}, {cb + 2 * kBlock + 1024, 512}};
        for (uint32_t a = 0; a < s.w; ++a)
            for (uint32_t b = a + 1; b < s.w; ++b) {
                // Both columns are lost in the entry alone. Their regions keep their bytes, so
                // nothing has to be rewritten between pairs.
                Entry e = stripeEntry(pack, s, {a, b});
                const std::string pair = std::to_string(a) + "," + std::to_string(b) + " lost";
                // b is greater than a, so a at or above d can only mean P and Q. Asking for column
                // 0 then makes three columns unavailable, more than two parities can make up for.
                if (a >= s.d) {
                    // Both parity columns gone: a data column has nothing to come back from.
                    std::vector<uint8_t> got;
                    check(rebuildColumn(s, e, 0, 0, cb, got) == StatusCode::InternalError,
                          label(s, pair + ": three columns unavailable"));
                    continue;
                }
                for (uint32_t c : {a, b}) {
                    // A lost parity column is not rebuilt here, but it still counts as lost while
                    // its data partner is.
                    if (c >= s.d)
                        continue;
                    for (const auto& [from, n] : requests) {
                        std::vector<uint8_t> got;
                        const StatusCode sc = rebuildColumn(s, e, c, from, n, got);
                        const std::string what = pair + ", column " + std::to_string(c) + " from " +
                                                 std::to_string(from) + " for " + std::to_string(n);
                        check(sc == StatusCode::Success, label(s, what + ": " + sc.Dump()));
                        check(got == columnAt(c, from, n), label(s, what + ": wrong bytes"));
                    }
                }
            }

        // Through the zone: every column rebuilt, with none lost and with one lost.
        const uint32_t ssl = s.d * cb;
        const uint32_t zone = enterZone(stripeEntry(pack, s));
        // Reading through redundancy treats the wanted column as unavailable. With column 0 lost
        // as well, the other data columns have to come back with two columns missing.
        for (const std::set<uint32_t>& lost : {std::set<uint32_t>{}, std::set<uint32_t>{0}}) {
            replaceZone(zone, stripeEntry(pack, s, lost));
            std::vector<uint8_t> got;
            const uint64_t o = kBlock + 512;
            // Starting at 4608, this ends 1024 bytes before the end of the second super-stripe
            // line, so both ends lie inside a block and the line boundary is crossed.
            const uint32_t n = 2 * ssl - kBlock - 1536;
            const StatusCode sc = readReconstructed(zone, o, n, got);
            check(sc == StatusCode::Success, label(s, "zone read: " + sc.Dump()));
            check(got == zoneBytes(pack, s, o, n), label(s, "zone read: wrong bytes"));
        }
    }
    std::_Exit(0);
}

void childSingleParityAndMirrors()
{
    Pack pack = bootPack(kReconRootVariable);
    for (const Shape& s : kSingle) {
        const uint64_t line = uint64_t(s.d) * kBlock;
        writeColumns(pack, s, 0, 4 * kBlock);
        // The zone's last line lies in the last block of each region, and since the rows share
        // their regions, writing that block once is enough.
        writeColumns(pack, s, pack.rs - kBlock, kBlock);
        const uint32_t zone = enterZone(stripeEntry(pack, s));
        struct Range
        {
            const char* what;
            uint64_t o;
            uint64_t n;
        };
        // The first three ranges stay inside the four lines written at the start. The last one
        // ends exactly at the zone's end.
        const Range ranges[] = {
            {"aligned lines", 0, 3 * line},
            {"inside a line to inside a later one", line + kBlock + 512, line + 5120},
            {"one sector inside a block", kBlock + 1024, 512},
            {"the zone's last line", pack.zs - line + 512, line - 512},
        };
        for (const Range& r : ranges) {
            std::vector<uint8_t> got;
            const StatusCode sc = readReconstructed(zone, r.o, static_cast<uint32_t>(r.n), got);
            check(sc == StatusCode::Success, label(s, std::string(r.what) + ": " + sc.Dump()));
            check(got == zoneBytes(pack, s, r.o, static_cast<uint32_t>(r.n)), label(s, std::string(r.what) + ": wrong bytes"));
        }
        std::vector<uint8_t> got;
        // One byte more than the last range above, so the end is the zone size plus 1.
        check(readReconstructed(zone, pack.zs - line + 512, static_cast<uint32_t>(line - 511), got) ==
                  StatusCode::ZoneOverflow,
              label(s, "a byte past the zone"));
        // One lost data column comes back from the others.
        Entry e = stripeEntry(pack, s, {1});
        // 8192 bytes from region offset 512 touch three blocks of the column, the first and the
        // last of them in part.
        check(rebuildColumn(s, e, 1, 512, 2 * kBlock, got) == StatusCode::Success &&
                  got == columnAt(1, 512, 2 * kBlock),
              label(s, "column 1 lost"));
        replaceZone(zone, stripeEntry(pack, s, {s.d}));
        // The data columns are all there, but this path must fail and not fall back to reading
        // them.
        check(readReconstructed(zone, 0, kBlock, got) == StatusCode::ZM_UnusableRegion, label(s, "P slot empty"));
    }

    // Mirrors: the copy is read, not the data. Three regions of distinct bytes.
    const Region data = pack.regions[0], copy1 = pack.regions[1], copy2 = pack.regions[2];
    // A region nobody holds: reading it fails.
    Region unallocated{data.LogicalDisk, 0};
    // Number 0 means that none has been found yet, so the search starts at 1 and stops at the
    // first region that is not allocated.
    for (uint32_t r = 1; unallocated.RegionNumber == 0; ++r) {
        IOTracker t(IOTracker::READ_ONLY);
        bool taken = true;
        check(manager()->IsAllocated(data.LogicalDisk, r, taken, t) == StatusCode::Success, "a free region");
        if (!taken)
            unallocated.RegionNumber = r;
    }
    // Two disk images are created for this test, and the cases below expect DiskNotPresent for
    // logical disk 9.
    const Region missing{9, pack.regions[0].RegionNumber};
    // Fetches the status the region manager itself gives, so the cases can demand that the same
    // status is passed up through the zone read.
    auto readError = [](const Region& r) {
        IOTracker t(IOTracker::READ_ONLY);
        DataWindow w(8192, 0, 8192);
        return manager()->ReadData(r.LogicalDisk, r.RegionNumber, 0, w, t);
    };
    const uint32_t at = 4096 * 3;
    // 16 sectors at the same offset in all three regions, which is the 8192 bytes each mirror case
    // reads. The value names the region.
    for (const auto& [region, value] : {std::pair{data, uint8_t(0xD0)}, {copy1, uint8_t(0xC1)}, {copy2, uint8_t(0xC2)}})
        regionWrite(region.LogicalDisk, region.RegionNumber, at / kSector, 16, value);
    struct MirrorCase
    {
        const char* what;
        Entry::RedundancyType type;
        Region first;
        Region second;
        StatusCode expected;
        // Compared only when the expected status is Success, so the failing cases leave it at 0.
        uint8_t value;
        std::vector<uint32_t> patched;  // the copies handed over for a patch, in order
    };
    const StatusCode unreadable = readError(unallocated);
    // The cases tell a failing region from a missing disk by status, so the two codes have to
    // differ for the table to prove anything.
    check(unreadable != StatusCode::Success && unreadable != StatusCode::DiskNotPresent, "an unreadable region");
    // When both copies of a three-way mirror fail, the status is that of the second one tried. A
    // patch is asked for when a present region fails to read, not for a missing disk or an empty
    // slot. {0, 0} marks the empty slot.
    const MirrorCase cases[] = {
        {"mirrored", Entry::Mirrored, copy1, copy2, StatusCode::Success, 0xC1, {}},
        {"self-mirrored", Entry::SelfMirrored, copy1, copy2, StatusCode::Success, 0xC1, {}},
        {"no redundancy reads the data again", Entry::None, data, copy2, StatusCode::Success, 0xD0, {}},
        {"mirrored copy unreadable", Entry::Mirrored, unallocated, copy2, unreadable, 0, {1}},
        {"mirrored copy on a missing disk", Entry::Mirrored, missing, copy2, StatusCode::DiskNotPresent, 0, {}},
        {"mirrored copy slot empty", Entry::Mirrored, {0, 0}, copy2, StatusCode::ZM_UnusableRegion, 0, {}},
        {"three copies", Entry::Mirrored3, copy1, copy2, StatusCode::Success, 0xC1, {}},
        {"three copies, the first failing", Entry::Mirrored3, unallocated, copy2, StatusCode::Success, 0xC2, {1}},
        {"three copies, the first empty", Entry::Mirrored3, {0, 0}, copy2, StatusCode::Success, 0xC2, {}},
        {"three copies, both failing", Entry::Mirrored3, unallocated, unallocated, unreadable, 0, {1, 2}},
        {"three copies, the first failing, the second missing", Entry::Mirrored3, unallocated, missing,
         StatusCode::DiskNotPresent, 0, {1}},
        {"three copies, the first missing, the second failing", Entry::Mirrored3, missing, unallocated, unreadable, 0,
         {2}},
        {"a layout no longer supported", Entry::RedundancyType(3), copy1, copy2, StatusCode::UnsupportedZoneType, 0,
         {}},
    };
    // Which slot holds which copy depends on the zone number too.
    const uint32_t zone = enterZone(stripeEntry(pack, kSingle[0]));
    for (const MirrorCase& c : cases) {
        // The second offset lies as far into the zone's last region-sized piece as the first does
        // into the first piece, so both reach the bytes written at offset at.
        for (uint64_t o : {uint64_t(at), pack.zs - (pack.rs - at)}) {
            Entry e;
            e.Redundancy = c.type;
            e.ZoneNumber = zone;
            e.SetFlag(Entry::InUse, true);
            // All slots start out as the data region, so reading a wrong slot returns 0xD0 and not
            // by chance the value of a copy.
            for (uint32_t i = 0; i < Entry::MaxSlots; ++i) {
                e.LogicalDisk[i] = data.LogicalDisk;
                e.RegionNumber[i] = data.RegionNumber;
            }
            uint32_t slot = 0;
            // Let the entry work out which slot holds the copy for this offset, then plant the
            // case's region there. A None zone keeps the data region and is expected to return
            // 0xD0.
            e.CalculatePrimaryRedundancyRegion(static_cast<uint32_t>(o), slot);
            if (c.type != Entry::None) {
                e.LogicalDisk[slot] = c.first.LogicalDisk;
                e.RegionNumber[slot] = c.first.RegionNumber;
            }
            // The slot variable is used again for the second copy, so the first copy has to be in
            // place before this call.
            if (c.type == Entry::Mirrored3 &&
                e.CalculateSecondaryRedundancyRegion(static_cast<uint32_t>(o), slot) == StatusCode::Success) {
                e.LogicalDisk[slot] = c.second.LogicalDisk;
                e.RegionNumber[slot] = c.second.RegionNumber;
            }
            replaceZone(zone, e);
            // Requests from the previous case or offset would otherwise be counted in this one.
            LayoutManager::GetInstance()->reset();
            std::vector<uint8_t> got;
            const StatusCode sc = readReconstructed(zone, o, 8192, got);
            const std::string what = std::string(c.what) + " at " + std::to_string(o);
            check(sc == c.expected, what + ": " + sc.Dump());
            if (c.expected == StatusCode::Success)
                check(got == std::vector<uint8_t>(8192, c.value), what + ": wrong bytes");
            std::vector<LayoutManager::PatchRequest> patched;
            // Compared as a list, so the order of the requests counts too: copy 1 before copy 2.
            for (uint32_t copy : c.patched)
                patched.push_back({zone, static_cast<uint32_t>(o), copy});
            check(LayoutManager::GetInstance()->patchRequests() == patched, what + ": the copies handed for a patch");
        }
    }
    std::_Exit(0);
}

// Takes the place of the XOR system calls and reports a bad address whatever it is given.
long refuse(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) { return kXorBadAddress; }

void childFailedXor()
{
    Pack pack = bootPack(kReconRootVariable);
    const Shape& single = kSingle[1];
    const Shape& dual = kDual[2];
    writeColumns(pack, single, 0, 4 * kBlock);
    // Both layouts start at offset 0 of the same regions, so the second write replaces column 3,
    // which is P at width 4 and data at width 6. The single-parity reads below are only expected
    // to fail; the bytes compared at the end belong to the dual layout.
    writeColumns(pack, dual, 0, 4 * (dual.W - 2) * kBlock);
    const uint32_t zone = enterZone(stripeEntry(pack, single));
    Entry singleEntry = stripeEntry(pack, single);
    Entry dualEntry = stripeEntry(pack, dual);
    Entry dualTwoLost = stripeEntry(pack, dual, {0, 1});
    // Replaced after the columns are written and the entries are built, so the refusals meet only
    // the rebuilds below.
    simRegisterSyscall(kXorSingleSyscall, refuse);
    simRegisterSyscall(kXorChainedSyscall, refuse);
    std::vector<uint8_t> got;
    const StatusCode rebuilt = rebuildColumn(single, singleEntry, 1, 0, 2 * kBlock, got);
    check(rebuilt != StatusCode::Success, "single parity: " + rebuilt.Dump());
    const StatusCode read = readReconstructed(zone, 0, 3 * kBlock, got);
    check(read != StatusCode::Success, "zone read: " + read.Dump());
    // No column is lost in this entry, so the row parity is enough. The next call uses the entry
    // with columns 0 and 1 lost and needs the row-diagonal one.
    const StatusCode primary = rebuildColumn(dual, dualEntry, 1, 0, 2 * kBlock, got);
    check(primary != StatusCode::Success, "row parity: " + primary.Dump());
    const StatusCode secondary = rebuildColumn(dual, dualTwoLost, 1, 0, 2 * kBlock, got);
    check(secondary == StatusCode::InternalError, "row-diagonal parity: " + secondary.Dump());
    // Puts the working handlers back. The same call then has to succeed, which shows that the
    // failure above came from the XOR and not from the stripe on disk.
    xorEngineInstall();
    check(rebuildColumn(dual, dualTwoLost, 1, 0, 2 * kBlock, got) == StatusCode::Success &&
              got == columnAt(1, 0, 2 * kBlock),
          "rebuilt again once the engine works");
    std::_Exit(0);
}

class ZoneReconstructTest : public packtest::SharedRootTest
{
protected:
    ZoneReconstructTest() : SharedRootTest(kReconRootVariable, "zrecon") {}
    void SetUp() override
    {
        SharedRootTest::SetUp();
        // Made before the child boots its pack, with the larger size defined at the top.
        createImages({0u, 1u}, kReconDiskBytes);
    }
};

TEST_F(ZoneReconstructTest, DualParityRebuildsEveryPairOfLostColumnsOfEveryWidth)
{
    // Passes when the child gets to its final _Exit(0). A child function that returned instead
    // would count as a failure.
    EXPECT_EXIT(childDualParity(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneReconstructTest, SingleParityAndMirrorCopiesRebuildTheRange)
{
    EXPECT_EXIT(childSingleParityAndMirrors(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ZoneReconstructTest, AFailedXorFailsTheRebuild)
{
    EXPECT_EXIT(childFailedXor(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
