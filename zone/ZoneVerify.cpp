// Redundancy verification and zone scrubbing. Verification reads zone data
// twice, from the data copy and rebuilt from the redundancy, and compares;
// the scrub reads every region end to end so that latent media errors show
// while the redundancy still exists. Neither writes zone data: a copy that
// fails to read goes to the layout manager for a patch.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "buffers/CacheTrackerObject.h"
#include "buffers/DataWindow.h"
#include "host/HRManager.h"
#include "include/AssertReport.h"
#include "include/DrivePackInfo.h"
#include "include/HexPrint.h"
#include "pack/EventLogManager.h"
#include "sim/platform.h"
#include "include/SystemState.h"
#include "system/scheduler/Sched.h"
#include "util/ExtendingLockObject.h"
#include "util/HexDump.h"
#include "util/IOTracker.h"
#include "zone/LayoutManager.h"
#include "zone/RegionManager.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTableInternal.h"
#include "zone/ZoneTrace.h"

namespace {

using Entry = ZoneTable::ZoneTableEntry;
using zonetable::nameOf;

// A constant, so the path is cut to the source name at compile time and not for each trace line.
constexpr const char* kSourceName = ovuSourceFile(__FILE__);

// The format has to be a string literal, because the prefix is joined to it by the compiler. The
// ## drops the comma when a message has no arguments.
#define ZV_ERROR(format, ...) \
    tracef(zoneTraceErrorFlow, "%s:%u " format, kSourceName, unsigned(__LINE__), ##__VA_ARGS__)

// Attempts of the range form before a difference is reported.
constexpr int kRangeAttempts = 3;
// The dump around a difference, and the pause after it that keeps the report
// on screen before the caller goes on.
constexpr uint32_t kDumpBefore = 1020;
// For a difference at position 5000 the dump runs from 3980 up to 8588, as long as the segment and
// the data reach that far.
constexpr uint32_t kDumpBytes = 4608;
constexpr int kReportPauseTicks = 240;
// Back-off of a user-data scrub while the host is busy, in seconds.
constexpr int kHostBackOffSeconds = 15;
// The segments of a window made by DataWindow(size, 0, size).
constexpr uint32_t kSegmentBytes = 32768;

const std::string kRule(32, '=');

// The entry of a zone number of any width, and whether it is in use; the
// caller holds the table. A failure is traced with the verification's message.
StatusCode findEntry(ZoneTable& table, unsigned long zone, Entry& entry, bool& inUse)
{
    // The width is tested before the cast: 4294967299 would otherwise be cut to 3 and a different
    // zone would be verified.
    const StatusCode sc =
        zone <= UINT32_MAX ? table.RawLookupZone(static_cast<uint32_t>(zone), entry) : StatusCode::InvalidZoneNumber;
    if (sc != StatusCode::Success)
        ZV_ERROR("Verify Data for Zone %u failed due to Lookup failure - %s\n", unsigned(zone), nameOf(sc));
    // A zone that exists but is not in use gives Success with inUse false, so callers have to look
    // at both. On a failed lookup inUse is false as well.
    inUse = sc == StatusCode::Success && entry.HasFlag(Entry::InUse);
    return sc;
}

bool isMirror(uint32_t type)
{
    return type == Entry::Mirrored || type == Entry::Mirrored3;
}

// The length of the piece at offset: to the end of the window, of its
// region row or of the zone.
uint32_t pieceLength(unsigned long offset, uint32_t remaining, uint32_t boundary)
{
    // With boundary 65536, offset 100000 lies 34464 into its row, so at most 31072 bytes are left
    // there, and a remaining length of 50000 is cut to that. The boundary must not be 0.
    return std::min<uint32_t>(remaining, boundary - static_cast<uint32_t>(offset % boundary));
}

std::vector<uint8_t> bytesOf(DataWindow& w)
{
    // The window is copied into one contiguous block so that the comparison and the dump can index
    // it by byte.
    std::vector<uint8_t> out(w.GetLength());
    DataBuffer buf{static_cast<uint32_t>(out.size()), out.data()};
    w.Read(buf);
    return out;
}

uint32_t wordAt(const std::vector<uint8_t>& b, size_t at)
{
    // The word is put together with its lowest byte first, whatever the processor's order: bytes
    // 78 56 34 12 give 12345678. Bytes past the end count as 0, so a range that is no multiple of
    // four can be shown too.
    uint32_t v = 0;
    for (size_t i = 0; i < 4 && at + i < b.size(); ++i)
        v |= uint32_t(b[at + i]) << (8 * i);
    return v;
}

// The byte offset of the first differing 32-bit word, or the length when equal.
size_t firstDifferingWord(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    // Both vectors must have the same length, as only the end of the first is tested.
    const auto m = std::mismatch(a.begin(), a.end(), b.begin());
    if (m.first == a.end())
        return a.size();
    // Rounded down to the start of the word: a first difference at byte 7 gives 4.
    return static_cast<size_t>(m.first - a.begin()) & ~size_t(3);
}

std::string hex8(uint32_t v)
{
    // Eight digits and the terminator fit with room to spare.
    char text[12];
    std::snprintf(text, sizeof text, "%08x", v);
    return text;
}

// Where the region offset of zoneOffset lies in a slot's region: a mirror
// copy holds the row's bytes in order, a stripe column one block of each line.
uint32_t regionOffsetOf(const Entry& e, uint32_t zoneOffset)
{
    // Without a stripe width or a row length there is no geometry to ask, and the offset simply
    // wraps at the region size.
    const uint32_t boundary = e.GetRegionBoundary();
    if (e.GetStripeDataWidth() == 0 || boundary == 0)
        return static_cast<uint32_t>(zoneOffset % SystemDrivePackInfo.GetRegionSize());
    return e.Geometry().regionOffset(zoneOffset, boundary);
}

void traceSlot(const char* label, const Entry& e, StatusCode found, uint32_t slot, uint32_t zoneOffset)
{
    // An unusable region still has a slot worth naming, so only the other failures end here
    // without disk and region.
    if (found != StatusCode::Success && found != StatusCode::ZM_UnusableRegion) {
        coutTrace << label << " slot unknown - " << nameOf(found) << std::endl;
        return;
    }
    uint64_t lba = 0;
    RegionManager::GetInstance()->GetLBA(lba, e.LogicalDisk[slot], e.RegionNumber[slot], regionOffsetOf(e, zoneOffset));
    coutTrace << label << " LogicalDisk = " << e.LogicalDisk[slot].get() << ", RegionNumber = "
              << e.RegionNumber[slot].get() << ", LBA = " << lba << std::endl;
}

// At most kDumpBytes of the segment holding position p, from kDumpBefore bytes before it.
void dumpAround(const std::vector<uint8_t>& b, size_t p)
{
    // The dump stays inside one segment: for p = 33000 the segment starts at 32768, and the dump
    // starts there and not at 31980. The position must lie inside the data, which holds for the
    // callers because they come here only after a difference.
    const size_t segment = p / kSegmentBytes * kSegmentBytes;
    const size_t from = std::max(segment, p >= kDumpBefore ? p - kDumpBefore : 0);
    const size_t to = std::min({from + kDumpBytes, segment + kSegmentBytes, b.size()});
    hexDump(b.data() + from, static_cast<unsigned long>(to - from), coutTrace);
}

}  // namespace

// A mirror's data copy is read by itself: the fastest-copy read of the data
// path may answer from the very copy the rebuild reads, and a corrupt data
// copy would then never be compared.
StatusCode ZoneManager::readDataCopyForVerify(const ZoneTable::ZoneTableEntry& entry, unsigned long& zone,
                                             unsigned long& offset, DataWindow& window, IOTracker& iot)
{
    // Stripes have a single data copy, so the ordinary read of the original data already gives the
    // right bytes.
    if (!isMirror(entry.GetRedundancy()))
        return ReadOriginalData(zone, offset, window, iot);
    uint32_t done = 0;
    // Both callers refuse a boundary of 0 before they get here; the floor of 1 keeps the modulo in
    // pieceLength defined in any case.
    const uint32_t boundary = std::max<uint32_t>(entry.GetRegionBoundary(), 1);
    const uint32_t regionSize = SystemDrivePackInfo.GetRegionSize();
    while (done < window.GetLength()) {
        const unsigned long at = offset + done;
        const uint32_t len = pieceLength(at, window.GetLength() - done, boundary);
        uint32_t slot = 0;
        // The slot is looked up anew for each piece, as the next row may lie in another region. A
        // failure leaves the window filled only up to done.
        StatusCode sc = entry.CalculateDataRegion(static_cast<uint32_t>(at), slot);
        if (sc != StatusCode::Success)
            return sc;
        // The part is a view into the caller's window, so each piece lands at its own place
        // without another copy.
        DataWindow part(window, done, len);
        sc = RegionManager::GetInstance()->ReadData(entry.LogicalDisk[slot], entry.RegionNumber[slot],
                                                    static_cast<uint32_t>(at % regionSize), part, iot);
        if (sc != StatusCode::Success)
            return sc;
        done += len;
    }
    return StatusCode::Success;
}

// Both reads of [offset, offset + window length) in pieces that stay inside
// one region row each, as the data path reads them.
StatusCode ZoneManager::readForVerify(const ZoneTable::ZoneTableEntry& entry, unsigned long zone,
                                      unsigned long offset, DataWindow& window, IOTracker& iot, bool original)
{
    // The flag original chooses between the data copy and the data rebuilt from the redundancy.
    // After a failure the window is filled only in part and must not be compared.
    const uint32_t boundary = entry.GetRegionBoundary();
    if (boundary == 0) {
        ZV_ERROR("Zone %lu: regionBoundary = 0\n", zone);
        return StatusCode::BadMetadata;
    }
    for (uint32_t done = 0; done < window.GetLength();) {
        unsigned long at = offset + done;
        const uint32_t len = pieceLength(at, window.GetLength() - done, boundary);
        DataWindow part(window, done, len);
        const StatusCode sc = original ? readDataCopyForVerify(entry, zone, at, part, iot)
                                       : ReadReconstructedData(zone, at, part, iot);
        if (sc != StatusCode::Success)
            return sc;
        done += len;
    }
    return StatusCode::Success;
}

// Returned by reference so that it can be set as well as read. 0 means no limit. The verification
// rounds the value down to whole requests, so a value below one request also comes out as 0 and
// the whole zone is read.
uint32_t& ZoneManager::wholeZoneVerifyBytes()
{
    static uint32_t bytes = 0;
    return bytes;
}

// 0 means no limit here too. A scrub applies the value twice, to the slots it reads and to the
// rows whose parity it checks.
uint32_t& ZoneManager::scrubSlotLimit()
{
    static uint32_t slots = 0;
    return slots;
}

// Goes through the zones one by one and returns the status of the last one that failed, or Success
// when none did. A bad zone does not stop the others.
StatusCode ZoneManager::VerifyRedundancy(IOTracker& iot)
{
    coutTrace << "Initiated Data verification" << std::endl;
    StatusCode result = StatusCode::Success;
    unsigned long good = 0;
    unsigned long bad = 0;
    for (uint32_t z = 0;; ++z) {
        // The yield comes before the table lock is taken, so other tasks can run, and take the
        // table, between two zones.
        taskDelay(0);
        {
            ExtendingLockObject::SharedLockInstance hold(&mZoneTable.eZoneTableLock, iot);
            // The count is read again in each round under the lock, so a table that grew or shrank
            // meanwhile is followed.
            if (z >= mZoneTable.getEntryCount())
                break;
            coutTrace << "Scanning Zone " << z << " during Verify" << std::endl;
            uint32_t zone = z;
            // Skipped zones count neither as good nor as bad. The lock ends with this block,
            // because the verification of the zone takes it for itself.
            if (z == 1 || mZoneTable.CheckZoneValid(zone) != StatusCode::Success)
                continue;
        }
        unsigned long zone = z;
        const StatusCode sc = VerifyRedundancy(zone, iot);
        if (sc == StatusCode::Success) {
            ++good;
        } else {
            ++bad;
            result = sc;
        }
    }
    coutTrace << "Data verification results: good = " << good << ", bad = " << bad << std::endl;
    return result;
}

// Compares the two reads of a whole zone chunk by chunk. The shared table lock is held to the end,
// so one copy of the entry serves the whole run.
StatusCode ZoneManager::VerifyRedundancy(unsigned long& zone, IOTracker& iot)
{
    ExtendingLockObject::SharedLockInstance hold(&mZoneTable.eZoneTableLock, iot);
    Entry entry;
    bool inUse = false;
    StatusCode sc = findEntry(mZoneTable, zone, entry, inUse);
    if (sc != StatusCode::Success || !inUse)
        return sc;

    const uint32_t requestSize = VerifyRequestBytes;
    OVU_ASSERT_OP((SystemDrivePackInfo.mZoneSize) % requestSize, ==, 0u);
    // Integer division cuts the limit to whole requests: two and a half requests become two.
    const uint32_t limit = wholeZoneVerifyBytes() / requestSize * requestSize;
    // Past the stored bytes of a dual-parity zone there is nothing to verify.
    const uint32_t stored = entry.GetStoredBytes();
    const uint32_t zoneSize = limit != 0 ? std::min(limit, stored) : stored;
    const uint32_t boundary = entry.GetRegionBoundary();
    if (boundary == 0) {
        ZV_ERROR("Zone %lu: regionBoundary = 0\n", zone);
        return StatusCode::BadMetadata;
    }

    // The two buffers are made once and reused; each chunk works on a view of its own length.
    DataWindow originalStore(requestSize, 0, requestSize);
    DataWindow redundantStore(requestSize, 0, requestSize);
    uint32_t errors = 0;
    StatusCode result = StatusCode::Success;
    // A chunk never crosses a region row: a stripe lock and a read hold to one.
    for (uint32_t o = 0; o < zoneSize;) {
        // A chunk ends at the next request multiple, at the end of its row or at the end of the
        // zone, whichever is first. If requests were 32768 bytes and rows 49152, the chunks would
        // be 32768, 16384, 16384 and 32768.
        const uint32_t len = std::min(requestSize - o % requestSize, pieceLength(o, zoneSize - o, boundary));
        unsigned long at = o;
        CacheTrackerObject** locks = nullptr;
        // The stripe stays locked over both reads, so that a write cannot come between them and
        // look like a difference. It is let go after each chunk, which lets writers in during a
        // long run.
        sc = LockStripe(zone, at, len, locks, iot);
        if (sc != StatusCode::Success) {
            ZV_ERROR("LockStripe failed error = %s\n", nameOf(sc));
            delete[] locks;
            return sc;
        }
        DataWindow original(originalStore, 0, len);
        DataWindow redundant(redundantStore, 0, len);
        const StatusCode a = readDataCopyForVerify(entry, zone, at, original, iot);
        if (a != StatusCode::Success) {
            ZV_ERROR("Error reading original data, Zone=%u Offset=%u Error=%s, initiating repair\n", unsigned(zone),
                     unsigned(o), nameOf(a));
            // The third argument names the copy to patch, 0 for the data and 1 for the redundancy.
            // An absent disk gets no patch request from here, but it still counts as an error.
            if (a != StatusCode::DiskNotPresent)
                LayoutManager::GetInstance()->InitiateBackgroundPatch(zone, o, 0, iot);
            ++errors;
            result = StatusCode::VerifyFailure;
        }
        // The second read is made even after the first failed, so that each side gets its own
        // report and a double failure is recognised.
        const StatusCode b = ReadReconstructedData(zone, at, redundant, iot);
        if (b != StatusCode::Success) {
            ZV_ERROR("Error reading reconstructed data, Zone=%u Offset=%u Error=%s, initiating repair\n",
                     unsigned(zone), unsigned(o), nameOf(b));
            if (b != StatusCode::DiskNotPresent)
                LayoutManager::GetInstance()->InitiateBackgroundPatch(zone, o, 1, iot);
            ++errors;
            result = StatusCode::VerifyFailure;
        }
        bool differed = false;
        if (a != StatusCode::Success && b != StatusCode::Success) {
            ZV_ERROR("Double failure - Failed Region (Data comparison impossible)\n");
        } else if (a == StatusCode::Success && b == StatusCode::Success) {
            const std::vector<uint8_t> x = bytesOf(original);
            const std::vector<uint8_t> y = bytesOf(redundant);
            // Each differing byte is an error of its own and gets its own line. The budget is
            // looked at only after the chunk, so one bad chunk can print as many lines as it has
            // bytes.
            for (uint32_t i = 0; i < len; ++i) {
                if (x[i] == y[i])
                    continue;
                differed = true;
                ++errors;
                result = StatusCode::VerifyFailure;
                coutTrace << "Zone = " << zone << ", Buffer ZoneOffset = " << o << " Position = " << i
                          << ", original = " << unsigned(x[i]) << ", redundant = " << unsigned(y[i]) << "\n";
            }
        }
        // Failed reads add to errors as well, but only a chunk with a real difference can end the
        // run early. The errors of earlier chunks count towards the budget.
        if (differed && errors > VerifyErrorBudget) {
            coutTrace << "Too many errors - aborting testing of this Zone" << std::endl;
            // This return leaves the loop before the ordinary unlock, so the stripe has to be let
            // go here.
            UnlockStripe(zone, locks, iot);
            return StatusCode::VerifyFailure;
        }
        sc = UnlockStripe(zone, locks, iot);
        if (sc != StatusCode::Success) {
            ZV_ERROR("UnlockStripe failed error = %s\n", nameOf(sc));
            return sc;
        }
        o += len;
    }
    // Once set, the failure stays, however many later chunks match.
    return result;
}

// Checks one range, with end exclusive, and takes no lock of its own: the caller holds the table,
// as LockAndVerifyRedundancy does. A zone that is not in use counts as verified.
StatusCode ZoneManager::VerifyRedundancy(unsigned long& zone, unsigned long start, unsigned long end,
                                         CacheTrackerObject** /*locks*/, IOTracker& iot)
{
    // Metadata is checked by the caches that own it.
    if (iot.isMeta())
        return StatusCode::Success;
    Entry entry;
    bool inUse = false;
    StatusCode sc = findEntry(mZoneTable, zone, entry, inUse);
    if (sc != StatusCode::Success || !inUse)
        return sc;
    // After this test end - start cannot wrap below zero, and the range lies inside the zone.
    if (end < start || end > SystemDrivePackInfo.GetZoneSize()) {
        ZV_ERROR("ZoneOverflow: verify Zone %lu start=%lu, end=%lu\n", zone, start, end);
        return StatusCode::ZoneOverflow;
    }
    const uint32_t n = static_cast<uint32_t>(end - start);
    if (n == 0)
        return StatusCode::Success;

    DataWindow original(n, 0, n);
    DataWindow redundant(n, 0, n);
    std::vector<uint8_t> x;
    std::vector<uint8_t> y;
    size_t p = 0;
    // Each attempt reads both sides anew, and a difference that is gone on a later attempt counts
    // as success. Only one that shows three times is reported; the trace counts the retries left
    // as 2, 1, 0.
    for (int attempt = 0; attempt < kRangeAttempts; ++attempt) {
        // A failed read asks for a patch; an unusable region ends the check.
        auto read = [&](DataWindow& w, bool fromData, StatusCode& sc) {
            // The result tells whether to stop, not whether the read worked; the status goes back
            // through sc, which hides the outer variable of that name.
            sc = readForVerify(entry, zone, start, w, iot, fromData);
            if (sc == StatusCode::Success)
                return false;
            tracef(zoneTraceVRBLFlow, "Error reading %s data, Zone=%u Offset=%u, initiating repair\n",
                   fromData ? "original" : "reconstructed", unsigned(zone), unsigned(start));
            if (sc == StatusCode::ZM_UnusableRegion) {
                tracef(zoneTraceVRBLFlow, "Region unusable %s data - returning success ...\n",
                       fromData ? "reading original" : "reconstructing");
                return true;
            }
            if (sc != StatusCode::DiskNotPresent)
                LayoutManager::GetInstance()->InitiateBackgroundPatch(zone, start, fromData ? 0 : 1, iot);
            return false;
        };
        StatusCode a;
        StatusCode b;
        // When the data lies in an unusable region the redundancy is not read at all.
        if (read(original, true, a) || read(redundant, false, b))
            return StatusCode::Success;
        // Neither copy could be read: the range is not known to be sound.
        if (a != StatusCode::Success && b != StatusCode::Success) {
            ZV_ERROR("Double failure - Failed Region (Data comparison impossible)\n");
            return StatusCode::VerifyFailure;
        }
        // With one side unreadable there is nothing to compare. The patch request, made above
        // unless the disk is absent, is the follow-up, and the call itself returns Success.
        if (a != StatusCode::Success || b != StatusCode::Success)
            return StatusCode::Success;
        // x, y and p are declared outside the loop because the report below uses those of the last
        // attempt.
        x = bytesOf(original);
        y = bytesOf(redundant);
        p = firstDifferingWord(x, y);
        // The length as a position means that no word differed.
        if (p == x.size())
            return StatusCode::Success;
        coutTrace << "**VerifyRedundancy Data comparison failed** original = " << hex8(wordAt(x, p))
                  << ", redundant = " << hex8(wordAt(y, p)) << " Retries left = " << (kRangeAttempts - 1 - attempt)
                  << std::endl;
        coutTrace << "**Zone = " << zone << ", Buffer ZoneOffset = " << start << std::endl;
    }

    coutTrace << kRule << std::endl;
    coutTrace << "**VerifyRedundancy Data comparison failed**\n";
    coutTrace << "Zone = " << zone << ", Buffer ZoneOffset = " << start << std::endl;
    coutTrace << "Position = " << p << ", original = " << hex8(wordAt(x, p)) << ", redundant = " << hex8(wordAt(y, p))
              << "\n";
    // The slots are looked up for the start of the range, while p counts from that start; the zone
    // offset of the difference is start + p.
    const uint32_t s = static_cast<uint32_t>(start);
    uint32_t slot = 0;
    sc = entry.CalculateDataRegion(s, slot);
    traceSlot("Original ", entry, sc, slot, s);
    // slot is used again for the redundancy, so the data slot has to be traced before this lookup.
    sc = entry.CalculatePrimaryRedundancyRegion(s, slot);
    traceSlot("Redundant", entry, sc, slot, s);
    coutTrace << kRule << std::endl;
    coutTrace << "ORIGINAL DATA:" << std::endl;
    dumpAround(x, p);
    coutTrace << "REDUNDANT DATA:" << std::endl;
    dumpAround(y, p);
    // The caller's locks stay held during this pause.
    taskDelay(kReportPauseTicks);
    return StatusCode::VerifyFailure;
}

// The form for callers that do not hold the table yet. The range form reads the entry without a
// lock, so the lock has to cover the whole call.
StatusCode ZoneManager::LockAndVerifyRedundancy(unsigned long zone, unsigned long start, unsigned long end,
                                                CacheTrackerObject** locks, IOTracker& iot)
{
    ExtendingLockObject::SharedLockInstance hold(&mZoneTable.eZoneTableLock, iot);
    return VerifyRedundancy(zone, start, end, locks, iot);
}

// Compares a range on disk with the bytes the caller expects, not the two copies with each other.
// Takes no lock of its own.
StatusCode ZoneManager::VerifyData(unsigned long& zone, unsigned long start, unsigned long end, DataWindow& expected,
                                   IOTracker& iot)
{
    if (iot.isMeta())
        return StatusCode::Success;
    Entry entry;
    bool inUse = false;
    StatusCode sc = findEntry(mZoneTable, zone, entry, inUse);
    if (sc != StatusCode::Success)
        return sc;
    // Unlike the redundancy check, a zone that is not in use is an error here: the caller expects
    // data, and there is none to compare.
    if (!inUse) {
        ZV_ERROR("Verify Data for Zone %u failed due to Lookup failure - %s\n", unsigned(zone),
                 nameOf(StatusCode::InvalidZoneNumber));
        return StatusCode::InvalidZoneNumber;
    }
    if (end < start || end > SystemDrivePackInfo.GetZoneSize()) {
        ZV_ERROR("ZoneOverflow: verify Zone %lu start=%lu, end=%lu\n", zone, start, end);
        return StatusCode::ZoneOverflow;
    }
    const uint32_t n = static_cast<uint32_t>(end - start);
    // The lengths must agree exactly; a range from 4096 to 12288 needs 8192 expected bytes.
    if (expected.GetLength() != n) {
        ZV_ERROR("VerifyData: Zone %lu expects %u bytes for a range of %u\n", zone, expected.GetLength(), unsigned(n));
        return StatusCode::BadIOLength;
    }
    if (n == 0)
        return StatusCode::Success;

    DataWindow read(n, 0, n);
    const char* which = "original";
    // The rebuilt data is a fallback for when the data copy cannot be read, not a second opinion.
    // It fills the window from the start again, so pieces left by the failed read do not stay in
    // it.
    sc = readForVerify(entry, zone, start, read, iot, true);
    if (sc != StatusCode::Success) {
        which = "reconstructed";
        sc = readForVerify(entry, zone, start, read, iot, false);
    }
    if (sc != StatusCode::Success) {
        ZV_ERROR("VerifyData: Error reading both original and reconstructed data, Zone=%u Offset=%u Error=%s, "
                 "initiating repair\n",
                 unsigned(zone), unsigned(start), nameOf(sc));
        // sc is now the status of the rebuilt read, and that one decides whether a patch is asked
        // for.
        if (sc != StatusCode::DiskNotPresent)
            LayoutManager::GetInstance()->InitiateBackgroundPatch(zone, start, 0, iot);
        // Nothing could be compared: the caller must not take it as verified.
        return StatusCode::VerifyFailure;
    }
    if (read.CompareContents(expected) == StatusCode::Success)
        return StatusCode::Success;

    // The message names the side that was read. There is a single comparison and no retry, hence
    // the fixed 0.
    coutTrace << "**VerifyData Data comparison to " << which << " data failed**" << " Retries left = " << 0
              << std::endl;
    coutTrace << "**Zone = " << zone << ", Buffer ZoneOffset = " << start << std::endl;
    coutTrace << kRule << std::endl;
    coutTrace << "**VerifyData Data comparison failed**\n";
    coutTrace << "Zone = " << zone << ", Buffer ZoneOffset = " << start << std::endl;
    uint32_t slot = 0;
    const StatusCode found = entry.CalculateDataRegion(static_cast<uint32_t>(start), slot);
    if (found == StatusCode::Success || found == StatusCode::ZM_UnusableRegion)
        coutTrace << "LogicalDisk = " << entry.LogicalDisk[slot].get() << ", RegionNumber = "
                  << entry.RegionNumber[slot].get() << std::endl;
    coutTrace << kRule << std::endl;
    return StatusCode::VerifyFailure;
}

namespace {

// The first zone offset that slot serves and as which copy: data, then the
// first redundancy, then (dual-redundant types) the second.
bool servedOffset(const Entry& e, uint32_t slot, uint32_t& offset, uint32_t& copy)
{
    const uint32_t zoneSize = e.GetStoredBytes();
    // One lookup for all three kinds of copy, so that the search below can run over them by
    // number.
    auto slotOf = [&e](uint32_t c, uint32_t o, uint32_t& s) {
        return c == 0   ? e.CalculateDataRegion(o, s)
               : c == 1 ? e.CalculatePrimaryRedundancyRegion(o, s)
                        : e.CalculateSecondaryRedundancyRegion(o, s);
    };
    // The second redundancy is asked for only where the type has one.
    const uint32_t copies = e.DualRedundancy() ? 3 : 2;
    for (uint32_t c = 0; c < copies; ++c)
        for (uint64_t o = 0; o < zoneSize;) {
            uint32_t s = 0;
            const StatusCode sc = slotOf(c, static_cast<uint32_t>(o), s);
            // An unusable region still matches: the search asks which slot serves the offset, not
            // whether it can be read.
            if ((sc == StatusCode::Success || sc == StatusCode::ZM_UnusableRegion) && s == slot) {
                offset = static_cast<uint32_t>(o);
                copy = c;
                return true;
            }
            // The step leads to the next offset where another region may serve, so not every byte
            // is tried. A step of 0 would never end, so it closes the search for this copy.
            const uint32_t delta = e.NextRegionDelta(static_cast<uint32_t>(o));
            if (delta == 0)
                break;
            o += delta;
        }
    return false;
}

// Until the host has sent nothing for a whole back-off.
void waitForQuietHost(JobControlBlock* job, uint32_t& seen)
{
    // seen is the caller's and lives from one call to the next. With seen 100 and a count of 140,
    // the wait notes 140 and sleeps; if the count is then 150 it sleeps once more, and it returns
    // when the count is still 150 afterwards. A count that has not moved since the last call
    // returns at once.
    std::atomic<uint32_t>& count = HRManager::GetInstance()->IOCount;
    while (count.load(std::memory_order_relaxed) != seen) {
        // Noted before the sleep, so that requests arriving during it are seen as new ones.
        seen = count.load(std::memory_order_relaxed);
        if (job != nullptr)
            job->pause();
        // The delay is in ticks, so the seconds are multiplied by the clock rate. The job is
        // paused only for this sleep.
        taskDelay(kHostBackOffSeconds * sysClkRateGet());
        if (job != nullptr)
            job->resume();
    }
}

}  // namespace

// Reads each region slot of the zone from end to end, then has the parity checked where the type
// has any.
void ZoneManager::ScrubZone(unsigned long& zone, JobControlBlock* job, unsigned long& errors)
{
    IOTracker iot(IOTracker::READ_ONLY);
    Entry entry;
    {
        ExtendingLockObject::SharedLockInstance hold(&mZoneTable.eZoneTableLock, iot);
        uint32_t z = static_cast<uint32_t>(zone);
        if (zone > UINT32_MAX || mZoneTable.CheckZoneValid(z) != StatusCode::Success)
            return;
        // Cleared only after the zone number has passed, so for an invalid zone the caller's count
        // stays as it was.
        errors = 0;
        const StatusCode sc = mZoneTable.LookupZone(z, entry);
        if (sc != StatusCode::Success) {
            ZV_ERROR("ScrubZone: Error performing lookup of Zone %u - %s\n", unsigned(zone), nameOf(sc));
            return;
        }
    }
    const uint32_t limit = scrubSlotLimit();
    // The smallest of the three wins; a limit of 0 is replaced by the largest value so that it
    // does not cut anything.
    const uint32_t slots = std::min<uint32_t>({entry.GetRegionCount(), Entry::MaxSlots, limit != 0 ? limit : UINT32_MAX});
    const bool metadata = entry.HasFlag(Entry::Metadata);
    uint32_t seen = HRManager::GetInstance()->IOCount.load(std::memory_order_relaxed);
    const uint32_t regionSize = SystemDrivePackInfo.GetRegionSize();
    DataWindow store(ScrubRequestBytes, 0, ScrubRequestBytes);

    for (uint32_t i = 0; i < slots; ++i)
        for (uint32_t r = 0; r < regionSize; r += ScrubRequestBytes) {
            // Scheduling and the wait for the host come before the lock, so a long wait does not
            // keep others from the table. The price is that the entry has to be looked up again
            // afterwards.
            if (job != nullptr)
                job->schedule();
            // Metadata zones are scrubbed without waiting for the host.
            if (!metadata)
                waitForQuietHost(job, seen);

            ExtendingLockObject::SharedLockInstance hold(&mZoneTable.eZoneTableLock, iot);
            // A relayout may have changed the slot since the last read.
            uint32_t z = static_cast<uint32_t>(zone);
            const StatusCode found = mZoneTable.LookupZone(z, entry);
            if (found != StatusCode::Success) {
                ZV_ERROR("ScrubZone: Error performing lookup of Zone %u - %s\n", unsigned(zone), nameOf(found));
                return;
            }
            // An emptied slot has nothing to read; its patch is already asked for.
            if (entry.RegionNumber[i] == 0)
                break;
            // The last read of a region ends with its data.
            const uint32_t len = std::min(ScrubRequestBytes, regionSize - r);
            DataWindow window(store, 0, len);
            const StatusCode sc =
                RegionManager::GetInstance()->ReadData(entry.LogicalDisk[i], entry.RegionNumber[i], r, window, iot);
            // An absent disk is no media error: the read is passed over without a count or a
            // patch.
            if (sc == StatusCode::Success || sc == StatusCode::DiskNotPresent)
                continue;

            ZV_ERROR("ScrubZone: Error reading data, Zone=%u Index=%u RegionOffset=%u Error=%s, initiating repair\n",
                     unsigned(zone), i, r, nameOf(sc));
            coutTrace << entry << std::endl;
            ++errors;
            uint32_t offset = 0;
            uint32_t copy = 0;
            // A patch is asked for by zone offset and copy, not by slot, so the slot is first
            // turned into an offset that it serves.
            if (servedOffset(entry, i, offset, copy)) {
                ZV_ERROR("ZM:ScrubZone: Bad Region found in Zone %lu at ZoneOffset=%u, dataCopy=%u\n", zone, offset,
                         copy);
                LayoutManager::GetInstance()->InitiateBackgroundPatch(zone, offset, copy, iot);
            } else {
                ZV_ERROR("ZM:ScrubZone: Region being scrubbed no longer in use by Zone\n");
            }
            // One bad read is enough for a slot. The rest of its region is not read, and the scrub
            // goes on with the next slot, so a slot adds at most one error.
            break;
        }

    const uint64_t boundary = entry.GetRegionBoundary();
    if (StripeUnitBytes(entry) != 0 && boundary != 0) {
        // Only whole rows count: stored bytes of three and a half rows give three.
        uint32_t rows = static_cast<uint32_t>(entry.GetStoredBytes() / boundary);
        if (limit != 0)
            rows = std::min(rows, limit);
        scrubParity(zone, job, errors, seen, rows);
    }
}

// Compares the parity of each row with its data and rewrites it where they differ. The errors add
// to those of the region reads, and seen carries on the same watch on the host.
void ZoneManager::scrubParity(unsigned long zone, JobControlBlock* job, unsigned long& errors, uint32_t& seen,
                              uint32_t rows)
{
    Entry entry;
    {
        ExtendingLockObject::SharedLockInstance hold(&mZoneTable.eZoneTableLock);
        uint32_t z = static_cast<uint32_t>(zone);
        if (mZoneTable.LookupZone(z, entry) != StatusCode::Success)
            return;
    }
    // The type is remembered here, because the unit, the row length and the number of rows all
    // rest on it.
    const uint32_t type = entry.GetRedundancy();
    const uint32_t unit = StripeUnitBytes(entry);
    const uint64_t boundary = entry.GetRegionBoundary();
    // A chunk is a whole number of units and at least one. For a request of 100 KB, a unit of 16
    // KB gives 96 KB, while a unit of 128 KB gives 0 from the division and is raised to 128 KB.
    const uint64_t chunk = std::max<uint64_t>(unit, ScrubRequestBytes / unit * unit);
    const bool metadata = entry.HasFlag(Entry::Metadata);
    for (uint64_t rowStart = 0, row = 0; row < rows; ++row, rowStart += boundary) {
        // The row's end is cut to whole units, yet the next row still starts a full boundary
        // further on.
        const uint64_t rowEnd = rowStart + boundary / unit * unit;
        for (uint64_t cur = rowStart; cur < rowEnd; cur += chunk) {
            if (job != nullptr)
                job->schedule();
            if (!metadata)
                waitForQuietHost(job, seen);
            const uint64_t len = std::min(chunk, rowEnd - cur);
            // Each chunk has its own transaction, so rewritten parity is committed before the next
            // wait for the host.
            IOTracker iot(IOTracker::RW);
            StatusCode sc = StatusCode::Success;
            bool consistent = true;
            {
                ExtendingLockObject::SharedLockInstance hold(&mZoneTable.eZoneTableLock, iot);
                uint32_t z = static_cast<uint32_t>(zone);
                // A relayout meanwhile laid the zone out anew: its copy checked it.
                if (mZoneTable.LookupZone(z, entry) != StatusCode::Success || entry.GetRedundancy() != type)
                    return;
                CacheTrackerObject** locks = nullptr;
                sc = LockStripe(zone, cur, len, locks, iot);
                if (sc == StatusCode::Success) {
                    // The stripe is locked from the comparison through the rewriting, so that the
                    // parity is computed from data that does not change meanwhile.
                    sc = ResyncStripeLines(zone, cur, len, true, consistent, iot);
                    UnlockStripe(zone, locks, iot);
                }
            }
            iot.commitIfDirty();
            // Lines that cannot be read are the region reads' to hand over.
            if (sc != StatusCode::Success || consistent)
                continue;
            // A mismatch counts as an error although its parity has been rewritten, so the caller
            // learns of it.
            ++errors;
            ZV_ERROR("ZM:ScrubZone: parity mismatch in Zone %lu at ZoneOffset=%lu+%lu, parity rewritten\n", zone,
                     static_cast<unsigned long>(cur), static_cast<unsigned long>(len));
            std::ostringstream text;
            text << "ZM: Scrub found parity of zone " << zone << " lines at "
                 << HexPrint(static_cast<uint32_t>(cur), 2) << "+" << HexPrint(static_cast<uint32_t>(len), 2)
                 << " not matching its data, rewritten";
            // The error trace has the finding in any case; the event is added only where an event
            // log exists.
            if (EventLogManager* log = SystemState::GetInstance()->pEventLog)
                log->PostEvent(text.str().c_str());
        }
    }
}
