// Dual-parity recovery. Row parity rebuilds one lost column like single
// parity; when a second column is gone too, the row-diagonal recovery works
// over whole super-stripe lines: the stripe is padded with zero columns to a
// prime p + 1 columns, P is the XOR of each row of columns 0 to p - 1, and Q
// row k the XOR of diagonal k ((x - y) mod p) of those columns; diagonal p - 1
// is not stored. Lost blocks are rebuilt alternately from rows and diagonals
// until none is left.

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <memory>
#include <vector>

#include "buffers/DataStore.h"
#include "buffers/DataWindow.h"
#include "include/AssertReport.h"
#include "include/DrivePackInfo.h"
#include "util/ConsoleCommand.h"
#include "util/IOTracker.h"
#include "zone/RegionManager.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTrace.h"

namespace {

constexpr const char* kSourceName = ovuSourceFile(__FILE__);

#define ZD_ERROR(format, ...) \
    tracef(zoneTraceErrorFlow, "%s:%u " format, kSourceName, unsigned(__LINE__), ##__VA_ARGS__)

using Entry = ZoneTable::ZoneTableEntry;

constexpr uint32_t kBlock = Entry::BlockSize;
// The schedule test goes up to 14 columns (12 rows); the widest zone has 12.
constexpr uint32_t kMaxTestDisks = 14;
// Sizes the schedule's tables, so a width above this would index past them. TestDRStripeRecovery
// refuses such widths before it builds a Schedule.
constexpr uint32_t kMaxColumns = kMaxTestDisks;
constexpr uint32_t kMaxRows = kMaxTestDisks - 2;
// Host data per column read: a whole number of super-stripe lines up to 1 MiB.
constexpr uint32_t kChunkData = 1u << 20;

// Asked before text is streamed to a trace, so that nothing is formatted when tracing is off.
bool on(Trace& t) { return Trace::IsEnabled() && t.IsTracing(); }

// Which blocks rebuild which, for W columns (p = W - 1, D = W - 2 rows).
// Block (x, y) is number y * W + x.
struct Schedule
{
    uint32_t W = 0;
    uint32_t p = 0;
    uint32_t D = 0;
    // The D - 1 other blocks of the diagonal of (x, y), then its Q block.
    uint16_t list[kMaxColumns][kMaxRows][kMaxRows] = {};
    // False for blocks on diagonal p - 1, which has no Q block; those can be rebuilt from their
    // row only.
    bool diagonalUsable[kMaxColumns][kMaxRows] = {};
    // Starts all false. The user must fill it for the W columns, Q included, before recover()
    // runs, which then sets the blocks it rebuilds.
    bool have[kMaxColumns][kMaxRows] = {};

    explicit Schedule(uint32_t width) : W(width), p(width - 1), D(width - 2)
    {
        for (uint32_t x = 0; x < p; ++x)
            for (uint32_t y = 0; y < D; ++y)
                walkDiagonal(x, y);
    }

    // Follows the diagonal down from (x, y), one column right per row, and visits each of the D
    // rows once. For W = 6, so p = 5 and D = 4, block (2,1) leads to (3,2), (4,3) and (1,0),
    // giving numbers 15, 22 and 1, and then Q block 11.
    void walkDiagonal(uint32_t x, uint32_t y)
    {
        diagonalUsable[x][y] = true;
        uint32_t cx = x;
        uint32_t cy = y;
        for (uint32_t e = 0; e < D; ++e) {
            if (cy == 0) {
                // In row 0 the column equals the diagonal's number, (x - 0) mod p, and that is
                // also the row of its Q block in the last column. At (1,0) with W = 6 this gives 1
                // * 6 + 5 = 11.
                const uint32_t q = cx * W + (W - 1);
                list[x][y][D - 1] = static_cast<uint16_t>(q);
                // Diagonal p - 1 would need Q row D, one past the last. The number still goes into
                // the list, so the list may be used only where diagonalUsable is true.
                if (q > D * W - 1) {
                    diagonalUsable[x][y] = false;
                    if (on(zoneTraceVRBHDR))
                        zoneTraceVRBHDR << "Block: " << x << "," << y << " is not recoverable using diagonal parity"
                                        << std::endl;
                }
            }
            if (++cy > D - 1) {
                cy = 0;
                // Going from row D - 1 back to row 0 passes the row p - 1 that does not exist, so
                // the column moves by two. A step of one would land on a different diagonal.
                cx += 2;
            } else {
                cx += 1;
            }
            cx %= p;
            // The last step comes back to the starting block, which is not its own source. That
            // leaves the last place free for the Q block.
            if (cx != x || cy != y)
                list[x][y][e] = static_cast<uint16_t>(cy * W + cx);
        }
    }

    bool rowComplete(uint32_t x, uint32_t y) const
    {
        // Covers data and P but not Q, which takes no part in row parity.
        for (uint32_t i = 0; i < p; ++i)
            if (i != x && !have[i][y])
                return false;
        return true;
    }

    bool diagonalComplete(uint32_t x, uint32_t y) const
    {
        // Must come before the loop: the list of an unusable diagonal names a row that does not
        // exist, which for the widest schedule lies outside have.
        if (!diagonalUsable[x][y])
            return false;
        for (uint32_t e = 0; e < D; ++e)
            if (!have[list[x][y][e] % W][list[x][y][e] / W])
                return false;
        return true;
    }

    // Rebuilds missing blocks of columns 0 to p - 1 until none is left or none
    // can be; rebuild(x, y, sources, n) XORs the n listed blocks into (x, y).
    // False when a block is left missing.
    template <class Rebuild>
    bool recover(Rebuild rebuild)
    {
        // Large enough for both kinds of source list: a row gives p - 1 blocks and a diagonal D,
        // and both are W - 2.
        uint32_t sources[kMaxRows];
        for (;;) {
            // Each pass rebuilds at most one block and then starts again at (0,0), since the new
            // block may complete a row or diagonal passed over before. For W = 4 with columns 0
            // and 1 lost, the order is (1,0) by diagonal, (0,0) by row, (1,1) by diagonal and
            // (0,1) by row.
            bool passedOver = false;
            bool rebuilt = false;
            for (uint32_t x = 0; x < p && !rebuilt; ++x) {
                for (uint32_t y = 0; y < D && !rebuilt; ++y) {
                    if (have[x][y])
                        continue;
                    if (on(zoneTraceVRBHDR))
                        zoneTraceVRBHDR << "Found a missing block, x=" << x << " y=" << y << std::endl;
                    uint32_t n = 0;
                    const char* how = nullptr;
                    if (rowComplete(x, y)) {
                        for (uint32_t i = 0; i < p; ++i)
                            if (i != x)
                                sources[n++] = y * W + i;
                        how = "Horizontal";
                        if (on(zoneTraceVRBHDR))
                            zoneTraceVRBHDR << "All blocks present to enable recovery using horizontal parity"
                                            << std::endl;
                    } else if (diagonalComplete(x, y)) {
                        for (uint32_t e = 0; e < D; ++e)
                            sources[n++] = list[x][y][e];
                        how = "Diagonal";
                        if (on(zoneTraceVRBHDR))
                            zoneTraceVRBHDR << "All blocks present to enable recovery using diagonal parity"
                                            << std::endl;
                    }
                    // A failed rebuild is treated like a block without sources: it stays missing,
                    // and the pass moves on to other blocks.
                    if (how != nullptr && rebuild(x, y, sources, n)) {
                        if (on(zoneTraceVRBHDR))
                            zoneTraceVRBHDR << "Recovery successful using " << how
                                            << " Parity, marking block as present" << std::endl;
                        have[x][y] = true;
                        rebuilt = true;
                    } else {
                        passedOver = true;
                    }
                }
            }
            // Only a pass that rebuilt nothing gets here, and it has looked at every block. If it
            // passed none over, nothing is missing; otherwise another pass would find the same
            // state, so the loop gives up.
            if (!rebuilt)
                return !passedOver;
        }
    }
};

}  // namespace

// Rebuilds the lost column from row parity alone, reading the other data columns and P. As soon as
// another column turns out to be empty or unreadable, one parity is not enough, and the request is
// handed whole to RecoverDRStripeBlockSecondary.
StatusCode ZoneManager::RecoverDRStripeBlockPrimary(DataWindow& window, unsigned int width,
                                                    ZoneTable::ZoneTableEntry& entry, unsigned long zoneOffset,
                                                    IOTracker& iot) const
{
    if (entry.IsDoubleDegraded()) {
        if (on(zoneTraceVRBLDR))
            zoneTraceVRBLDR << "Zone " << entry.ZoneNumber.get()
                            << " is DoubleDegraded, switching straight to using RecoverDRStripeBlockSecondary"
                            << std::endl;
        return RecoverDRStripeBlockSecondary(window, width, entry, zoneOffset, iot);
    }
    const StripeGeometry& g = StripeGeometry::DualParity(width);
    if (!g.supported)
        return StatusCode::InternalError;
    const uint32_t d = g.dataColumns;
    // The number of consecutive slots each column takes in the entry.
    const uint32_t k = Entry::RegionsPerCopy / d;
    const uint64_t boundary = entry.GetRegionBoundary();
    // The boundary divides the offset below, so zero must be caught first.
    if (boundary == 0)
        return StatusCode::InternalError;
    const uint32_t f = g.column(zoneOffset);
    const uint32_t r = static_cast<uint32_t>(zoneOffset / boundary);
    const uint32_t regionOffset = g.regionOffset(zoneOffset, boundary);
    const uint32_t length = window.GetLength();

    bool uncached = true;
    DataWindow temp;
    temp.InitializeAndTransferStore(new DataStore(length, uncached), 0, length);
    RegionManager* rm = RegionManager::GetInstance();
    bool first = true;
    // Stops before the last column, Q, which row parity does not need. With width 6 and column 1
    // lost, columns 0, 2, 3 and 4 are XORed together.
    for (uint32_t i = 0; i + 1 < width; ++i) {
        if (i == f) {
            if (on(zoneTraceVRBMFlow))
                zoneTraceVRBMFlow << "Skipping recovery index " << i << std::endl;
            continue;
        }
        // A column's slots lie side by side and r picks the region inside the column: with k = 3,
        // column 4 and r = 2 use slot 14.
        const uint32_t slot = i * k + r;
        if (slot >= Entry::MaxSlots || entry.RegionNumber[slot] == 0)
            return RecoverDRStripeBlockSecondary(window, width, entry, zoneOffset, iot);
        const uint16_t ld = entry.LogicalDisk[slot];
        const uint32_t region = entry.RegionNumber[slot];
        // The first column is read straight into the caller's window, replacing what was there, so
        // the window needs no clearing. Later columns go through temp and are XORed in.
        StatusCode sc = rm->ReadData(ld, region, regionOffset, first ? window : temp, iot);
        if (sc != StatusCode::Success) {
            if (first)
                tracef(zoneTraceVRBLFlow,
                       "RecoverDRStripeBlockPrimary: Reading stripe block %u of %u into result window failed - %s\n",
                       i, d, sc.Dump().c_str());
            else
                tracef(zoneTraceVRBLFlow,
                       "RecoverDRStripeBlockPrimary: Reading stripe block %u of %u into temp window failed - %s\n", i,
                       d, sc.Dump().c_str());
            tracef(zoneTraceVRBLFlow, "LD: %d, RN: %u, RegOffset: %lu Length: %lu\n", int(ld), region,
                   static_cast<unsigned long>(regionOffset), static_cast<unsigned long>(length));
            return RecoverDRStripeBlockSecondary(window, width, entry, zoneOffset, iot);
        }
        if (!first) {
            // A failed XOR leaves the window half rebuilt: that is a failed read.
            sc = window.XOR(temp);
            if (sc != StatusCode::Success) {
                ZD_ERROR("RecoverDRStripeBlockPrimary: XOR of stripe block %u of %u failed - %s\n", i, d,
                         sc.Dump().c_str());
                return sc;
            }
        }
        first = false;
    }
    return StatusCode::Success;
}

// Rebuilds the asked-for column when up to two columns are lost, Q included. Whole super-stripe
// lines are read in chunks, and each line is then handed to a Schedule that decides which blocks
// rebuild which. Other lost columns are rebuilt into scratch, because their blocks serve as
// sources for the wanted ones.
StatusCode ZoneManager::RecoverDRStripeBlockSecondary(DataWindow& window, unsigned int width,
                                                      ZoneTable::ZoneTableEntry& entry, unsigned long zoneOffset,
                                                      IOTracker& iot) const
{
    StatusCode status = StatusCode::Success;
    tracef(zoneTraceVRBLDR, "RecoverDRStripeBlockSecondary called for Zone %lu, ZoneOffset %lu, length %lu\n",
           static_cast<unsigned long>(entry.ZoneNumber.get()), zoneOffset,
           static_cast<unsigned long>(window.GetLength()));
    const StripeGeometry& g = StripeGeometry::DualParity(width);
    if (!g.supported)
        return StatusCode::InternalError;
    if (width == 5)
        tracef(zoneTraceVRBLDR, "RecoverDRStripeBlockSecondary called for DRStripe5 Zone, padding stripeWidth to 6\n");
    if (width == 10)
        tracef(zoneTraceVRBLDR,
               "RecoverDRStripeBlockSecondary called for DRStripe10 Zone, padding stripeWidth to 12\n");
    const uint32_t W = g.paddedWidth;
    // Must equal W - 2, the row count Schedule derives from the width by itself; the windows here
    // are cut by this value and the schedule walks its own.
    const uint32_t D = g.groupLines;
    const uint32_t d = g.dataColumns;
    const uint32_t k = Entry::RegionsPerCopy / d;
    const uint64_t boundary = entry.GetRegionBoundary();
    const uint64_t ssl = g.superStripeLine();
    // One column's share of a super-stripe line, and the step of the main loop.
    const uint32_t cb = D * kBlock;
    if (boundary == 0)
        return StatusCode::InternalError;
    // Fixed for the whole call, while the offset inside the region is worked out anew for each
    // chunk. The range asked for must therefore not cross a region boundary.
    const uint32_t r = static_cast<uint32_t>(zoneOffset / boundary);

    Schedule schedule(W);

    // The line window: the column's whole super-stripe lines, the caller's
    // bytes in place and scratch before and after them.
    const uint64_t lineBytes = g.lineBytes();
    // The column's bytes between the start of the super-stripe line and the caller's first byte:
    // whole rows above it, plus the offset inside its block. With 4096-byte blocks, 4 data
    // columns, a 16384-byte line and a 65536-byte super-stripe line, offset 102912 gives 32768 / 4
    // + 512 = 8704.
    const uint32_t startPad = static_cast<uint32_t>((zoneOffset / lineBytes * lineBytes) % ssl / d + zoneOffset % kBlock);
    const uint64_t covered = uint64_t(startPad) + window.GetLength();
    // Rounds the end up to a whole column share. A start pad of 8704 and a window of 4096 cover
    // 12800 bytes; with cb = 16384 the pad is 3584. It is zero when the end already fits.
    const uint32_t endPad = static_cast<uint32_t>((covered + cb - 1) / cb * cb - covered);
    DataWindow lineWindow;
    if (startPad != 0) {
        DataWindow head(startPad, 0, startPad);
        lineWindow.add(head);
    }
    // The caller's window becomes part of the line window, so blocks rebuilt there need no copying
    // back at the end.
    lineWindow.add(window);
    if (endPad != 0) {
        DataWindow tail(endPad, 0, endPad);
        lineWindow.add(tail);
    }

    // The zero columns stand in front, so real columns move up by their number: with one of them,
    // column 2 becomes 3.
    const uint32_t f = g.column(zoneOffset) + g.zeroColumns();
    // Bytes read per column at a time, cut down to whole super-stripe lines so that no line
    // straddles two reads. With ssl = 409600 and 10 data columns, two lines fit and each column
    // gets 81920. A super-stripe line longer than kChunkData would make this zero.
    const uint32_t chunk = static_cast<uint32_t>(kChunkData / ssl * ssl / d);
    OVU_ASSERT_OP(chunk, <=, m_zeroed_window->GetLength());
    // The entry for column f stays null, since its blocks live in the line window; later code must
    // test for f before using it.
    std::unique_ptr<DataWindow> disk[kMaxColumns];
    for (uint32_t x = 0; x < W; ++x) {
        if (x == f)
            continue;
        if (x < g.zeroColumns()) {
            if (on(zoneTraceVRBHDR))
                zoneTraceVRBHDR << "Disk Window index " << x << " being pointed at the zeroed Window" << std::endl;
            // These views share the manager's zeroed window and must not be written. That holds
            // because zero columns are marked present and only missing blocks are rebuilt.
            disk[x] = std::make_unique<DataWindow>(*m_zeroed_window, 0, chunk);
        } else {
            disk[x] = std::make_unique<DataWindow>(chunk, 0, chunk);
        }
    }

    RegionManager* rm = RegionManager::GetInstance();
    bool present[kMaxColumns] = {};
    uint64_t lineOffset = zoneOffset;
    uint32_t chunkStart = 0;
    uint32_t chunkEnd = 0;
    uint32_t lineNumber = 0;
    for (uint32_t pos = 0; pos < lineWindow.GetLength(); pos += cb, lineOffset += ssl, ++lineNumber) {
        if (on(zoneTraceVRBMDR))
            zoneTraceVRBMDR << "Performing recovery for SuperStripe line number " << lineNumber << std::endl;
        // Reads the next chunk once the lines of the last one are used up. The lines in between
        // work from the buffers already filled.
        if (pos == 0 || pos >= chunkEnd) {
            const uint32_t len = std::min(chunk, lineWindow.GetLength() - pos);
            chunkStart = pos;
            chunkEnd = pos + len;
            // Whole super-stripe lines into the region, times a column's share of each. The
            // division drops the part inside the line, so an unaligned start does no harm: 102912
            // with ssl = 65536 and cb = 16384 gives 16384.
            const uint32_t regionOffset = static_cast<uint32_t>((lineOffset % boundary) / ssl * cb);
            uint32_t failures = 0;
            // Counts real columns only, as the entry has no slots for the zero columns. With one
            // zero column in front, x = 1 is column 0 of the entry. It also advances past f, or
            // the columns after it would use the wrong slots.
            uint32_t j = 0;
            for (uint32_t x = 0; x < W; ++x) {
                // Judged afresh for each chunk, so a read that failed in one chunk does not rule
                // the column out for the next.
                present[x] = false;
                if (x == f) {
                    ++failures;
                    ++j;
                    if (on(zoneTraceVRBHDR))
                        zoneTraceVRBHDR << "Skipping recovery index " << f << std::endl;
                } else if (x < g.zeroColumns()) {
                    present[x] = true;
                    if (on(zoneTraceVRBHDR))
                        zoneTraceVRBHDR << "Disk Window index " << x
                                        << " points at the zeroed Window - skipping disk read" << std::endl;
                } else {
                    const uint32_t slot = j * k + r;
                    ++j;
                    if (slot >= Entry::MaxSlots || entry.RegionNumber[slot] == 0) {
                        ++failures;
                        if (on(zoneTraceVRBHDR))
                            zoneTraceVRBHDR << "Skipping bad Region at index " << x << std::endl;
                    } else {
                        const uint16_t ld = entry.LogicalDisk[slot];
                        const uint32_t region = entry.RegionNumber[slot];
                        tracef(zoneTraceVRBHDR, "RM read: disk=%u, region=%u, offset=%u, length=%u\n", unsigned(ld),
                               region, regionOffset, len);
                        DataWindow part(*disk[x], 0, len);
                        const StatusCode sc = rm->ReadData(ld, region, regionOffset, part, iot);
                        if (sc == StatusCode::Success) {
                            present[x] = true;
                        } else {
                            ++failures;
                            tracef(zoneTraceVRBMFlow, "RecoverDRStripeBlockSecondary: Reading stripe block %u of %u "
                                                      "failed - %s\n",
                                   x, W, sc.Dump().c_str());
                            tracef(zoneTraceVRBMFlow, "LD: %d, RN: %u, RegOffset: %u\n", int(ld), region,
                                   regionOffset);
                        }
                    }
                }
                // Two parities can make up for two columns at most, and f is already one of them.
                // Testing inside the loop stops at the third loss, before more disks are read.
                if (failures > 2) {
                    ZD_ERROR("RecoverDRStripeBlockSecondary: Too many read errors, recovery failed\n");
                    return StatusCode::InternalError;
                }
            }
        }

        // This line's CB bytes of every column.
        std::unique_ptr<DataWindow> lineView[kMaxColumns];
        for (uint32_t x = 0; x < W; ++x) {
            // Column f is found by its position in the line window; the others hold just the
            // current chunk, so their position counts from chunkStart.
            lineView[x] = x == f ? std::make_unique<DataWindow>(lineWindow, pos, cb)
                                 : std::make_unique<DataWindow>(*disk[x], pos - chunkStart, cb);
            for (uint32_t y = 0; y < D; ++y)
                schedule.have[x][y] = present[x];
        }

        // Does the XOR for one step of the schedule. Source numbers are split into column (% W)
        // and row (/ W), and the result goes into the target's own view, where later steps can use
        // it as a source.
        auto rebuild = [&](uint32_t x, uint32_t y, const uint32_t* sources, uint32_t n) {
            DataWindow target(*lineView[x], y * kBlock, kBlock);
            std::vector<DataWindow> views;
            // Needed for more than speed: src keeps pointers into this vector, and growing it
            // would move the elements and leave them dangling.
            views.reserve(n);
            DataWindow* src[kMaxRows];
            for (uint32_t i = 0; i < n; ++i) {
                views.emplace_back(*lineView[sources[i] % W], sources[i] / W * kBlock, kBlock);
                src[i] = &views.back();
            }
            const StatusCode sc = target.XOR(src, n);
            if (sc != StatusCode::Success) {
                ZD_ERROR("Failed XOR\n");
                return false;
            }
            return true;
        };
        // A failure is kept in status and the loop carries on with the remaining lines, so the
        // caller may find some lines rebuilt although an error is returned.
        if (!schedule.recover(rebuild)) {
            ZD_ERROR("RecoverDRStripeBlockSecondary: blocks missing, but not able to recover any - should never get "
                     "here!\n");
            status = StatusCode::InternalError;
        }
        if (on(zoneTraceVRBMDR))
            zoneTraceVRBMDR << "Recovery of SuperStripe complete" << std::endl;
    }
    if (on(zoneTraceVRBLDR))
        zoneTraceVRBLDR << "Recovery process complete, returnStatus=" << status.Dump() << std::endl;
    return status;
}

// Tries the schedule alone: no disk is read and no data is XORed. Two columns are marked lost, and
// the result tells whether each lost data or P block finds a complete row or diagonal in some
// order.
StatusCode ZoneManager::TestDRStripeRecovery(unsigned int disks, unsigned int missingA, unsigned int missingB)
{
    if (on(coutTrace))
        coutTrace << "TestDRStripeRecovery called for " << disks << " disks, with disks " << missingA << ","
                  << missingB << " missing" << std::endl;
    if (disks > kMaxTestDisks) {
        if (on(coutTrace))
            coutTrace << "Cannot test with " << disks << " disks, the max limit is " << kMaxTestDisks << std::endl;
        return StatusCode::InternalError;
    }
    // Fewer than three columns have no rows; a lost column past the stripe is none of it.
    if (disks < 3 || missingA >= disks || missingB >= disks)
        return StatusCode::InternalError;
    if (on(zoneTraceVRBMDR))
        zoneTraceVRBMDR << "Performing recovery test" << std::endl;
    Schedule schedule(disks);
    for (uint32_t x = 0; x < disks; ++x) {
        // Both numbers may name the same column, which makes it a test with a single loss.
        const bool lost = x == missingA || x == missingB;
        if (lost && on(zoneTraceVRBHDR))
            zoneTraceVRBHDR << "Skipping recovery index " << x << std::endl;
        for (uint32_t y = 0; y < schedule.D; ++y)
            schedule.have[x][y] = !lost;
    }
    StatusCode status = StatusCode::Success;
    if (!schedule.recover([](uint32_t, uint32_t, const uint32_t*, uint32_t) { return true; })) {
        ZD_ERROR("TestDRStripeRecovery: blocks missing, but not able to recover any - should never get here!\n");
        status = StatusCode::InternalError;
    }
    if (on(zoneTraceVRBLDR))
        zoneTraceVRBLDR << "Recovery process complete, returnStatus=" << status.Dump() << std::endl;
    return status;
}

namespace {

constexpr unsigned kFirstTestDisks = 3;

// Runs each pair of distinct columns short of Q for each width: one pair for 3 disks, 13 * 12 / 2
// = 78 for 14. A failure does not stop the run; it is remembered and turns the final result into
// -1.
int testDRRecoveryCommandHandler(int, char**, std::ostream& out)
{
    out << "Running DRStripe recovery tests, from " << kFirstTestDisks << " to " << kMaxTestDisks << " disks"
        << std::endl;
    bool failed = false;
    for (unsigned n = kFirstTestDisks; n <= kMaxTestDisks; ++n) {
        // Data and P columns; Q is never rebuilt.
        for (unsigned a = 0; a + 1 < n; ++a)
            for (unsigned b = a + 1; b + 1 < n; ++b)
                if (ZoneManager::TestDRStripeRecovery(n, a, b) != StatusCode::Success)
                    failed = true;
        std::cout << std::endl;
    }
    return failed ? -1 : 0;
}

ConsoleCommand testDRRecoveryCommand("testDRRecovery", "Test the DRRecovery algorithm for all combinations of disk",
                                     testDRRecoveryCommandHandler);

}  // namespace
