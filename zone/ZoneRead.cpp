// Zone reads: each region row of the range is read under its own stripe lock
// from the data copy or the data columns, straight into the caller's buffers,
// and rebuilt from the redundancy when that fails.

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "buffers/DataWindow.h"
#include "disk/DiskManager.h"
#include "include/DrivePackInfo.h"
#include "include/HexPrint.h"
#include "include/SystemState.h"
#include "util/ExtendingLockObject.h"
#include "util/IOTracker.h"
#include "zone/LayoutManager.h"
#include "zone/RegionManager.h"
#include "zone/ZoneConsole.h"
#include "zone/ZoneManager.h"
#include "zone/UnreadableLines.h"
#include "zone/ZoneTrace.h"

namespace {

using Entry = ZoneTable::ZoneTableEntry;

constexpr const char* kSourceName = ovuSourceFile(__FILE__);
constexpr uint32_t kBlock = Entry::BlockSize;
// The granule checkRange demands of both offset and length.
constexpr uint32_t kSector = 512;
// HStripe9 and DRStripe10 have eight data columns.
constexpr uint32_t kMaxColumns = StripeGeometry::MaxDataColumns;

#define ZRD_ERROR(format, ...) \
    tracef(zoneTraceErrorFlow, "%s:%u " format, kSourceName, unsigned(__LINE__), ##__VA_ARGS__)

bool tracing(Trace& t)
{
    // Callers ask this before composing stream output, so a disabled flow costs no formatting or
    // lookups.
    return Trace::IsEnabled() && t.IsTracing();
}

const std::string kStartLine = std::string(62, '>') + "\n";
const std::string kEndLine = std::string(62, '<') + "\n";

// Offset and length inside the zone, in 64 bits so that no sum wraps.
bool insideZone(uint64_t offset, uint64_t length)
{
    const uint64_t zoneSize = SystemDrivePackInfo.GetZoneSize();
    // The first test keeps the subtraction from wrapping. For a zone of 1000 bytes, offset 900
    // with length 200 fails because only 100 are left; offset 1000 with length 0 passes.
    return offset <= zoneSize && length <= zoneSize - offset;
}

bool isHStripe(uint32_t type)
{
    // Relies on the enumerators from HStripe3 to HStripe9 being consecutive: a type numbered
    // between them would be read as a stripe with single parity.
    return type >= Entry::HStripe3 && type <= Entry::HStripe9;
}

bool isDRStripe(uint32_t type)
{
    // The same reliance on order as isHStripe. readStriped uses this answer to choose the recovery
    // method.
    return type >= Entry::DRStripe4 && type <= Entry::DRStripe10;
}

void traceStart(unsigned long zone, unsigned long offset, uint32_t length, IOTracker& iot)
{
    if (tracing(zoneTraceVRBLFlow))
        zoneTraceVRBLFlow << kStartLine;
    if (tracing(zoneTraceVRBLShared))
        zoneTraceVRBLShared << "ReadDataNoLock: Zone=" << zone << ", offset=" << std::hex << offset << std::dec
                            << ", length=" << length << ", transID=" << iot.getID() << std::endl;
    tracef(zoneTraceVRBLFlow, "Read: Zone=%u, offset=%u, length=%u\n", unsigned(zone), unsigned(offset),
           unsigned(length));
}

void traceEntry(unsigned long zone)
{
    Entry entry;
    uint32_t z = static_cast<uint32_t>(zone);
    // The lookup runs only when the error flow is on, and a failed lookup just leaves the entry
    // out of the trace.
    if (tracing(zoneTraceErrorFlow) && ZoneManager::GetInstance()->GetZoneTable().RawLookupZone(z, entry) ==
                                           StatusCode::Success)
        zoneTraceErrorFlow << entry << std::endl;
}

_IORequest request(const Entry& entry, uint32_t slot, uint32_t regionOffset, DataWindow* window)
{
    _IORequest r{};
    r.logicalDisk = entry.LogicalDisk[slot];
    r.regionNumber = entry.RegionNumber[slot];
    r.regionOffset = regionOffset;
    // Only the pointer is kept, so the window has to outlive the disk call that takes the request.
    r.window = window;
    r.status = StatusCode::Success;
    return r;
}

// The checks shared by the whole-range reads; Success lets the pieces run.
StatusCode checkRange(ZoneTable& table, unsigned long zone, unsigned long offset, uint32_t length, uint32_t& boundary)
{
    Entry entry;
    uint32_t z = static_cast<uint32_t>(zone);
    // Where unsigned long has 64 bits, zone 0x100000001 would be cut to 1 and another zone would
    // be read; the comparison refuses it instead.
    if (zone != z)
        return StatusCode::InvalidZoneNumber;
    StatusCode sc = table.LookupZone(z, entry);
    if (sc != StatusCode::Success)
        return sc;
    // Two limits apply: the zone size of the pack, then the bytes this entry really stores. The
    // sum is formed in 64 bits and only after insideZone has bounded both terms.
    if (!insideZone(offset, length) || uint64_t(offset) + length > entry.GetStoredBytes()) {
        ZRD_ERROR("ZoneOverflow: read end=%llu\n", static_cast<unsigned long long>(uint64_t(offset) + length));
        return StatusCode::ZoneOverflow;
    }
    // The disks move whole sectors; a partial one would fail on the disk
    // and hand a sound region over for a patch.
    if (offset % kSector != 0 || length % kSector != 0) {
        ZRD_ERROR("Read: Zone %lu, offset %lu, length %u is not whole sectors\n", zone, offset, unsigned(length));
        return StatusCode::BadIOLength;
    }
    // The caller cuts its range with this value and pieceLength divides by it, so a zero has to
    // stop here.
    boundary = entry.GetRegionBoundary();
    if (boundary == 0) {
        ZRD_ERROR("Zone %lu: regionBoundary = 0\n", zone);
        return StatusCode::BadMetadata;
    }
    return StatusCode::Success;
}

// Decimal, 0x hexadecimal or 0 octal, nothing after it.
bool consoleNumber(const char* text, unsigned long& value)
{
    char* end = nullptr;
    // strtoul accepts a minus sign and wraps the value, so "-1" would turn into the largest
    // unsigned long.
    if (text == nullptr || *text == '\0' || *text == '-')
        return false;
    value = std::strtoul(text, &end, 0);
    // end stops at the first character that is not part of the number, so "12x" is refused.
    return *end == '\0';
}

// The length of the piece at offset: to its row's end or what is left.
uint32_t pieceLength(unsigned long offset, uint32_t remaining, uint32_t boundary)
{
    // With a boundary of 4096, a read of 2048 bytes at offset 3584 gives a first piece of 512
    // bytes, up to the row's end, and then one of 1536 at offset 4096.
    return std::min<uint32_t>(remaining, boundary - static_cast<uint32_t>(offset % boundary));
}

}  // namespace

StatusCode ZoneManager::ReadData(uint32_t zone, uint32_t byteOffset, DataWindow& window, IOTracker& iot)
{
    // Held until the return, so the zone table stays locked shared over all pieces. The null lock
    // argument below makes ReadDataNoLock take the stripe locks itself.
    ExtendingLockObject::SharedLockInstance hold(&mZoneTable.eZoneTableLock, iot);
    return ReadDataNoLock(zone, byteOffset, window, iot, nullptr);
}

StatusCode ZoneManager::unreadableLines(unsigned long zone, unsigned long offset, uint32_t length) const
{
    // Success here means only that no listed line overlaps the range; nothing has been read yet.
    if (!UnreadableLines::GetInstance()->Overlaps(static_cast<uint32_t>(zone), offset, length))
        return StatusCode::Success;
    ZRD_ERROR("Zone %lu, offset %lu, length %u: lines without redundancy - medium error\n", zone, offset,
              unsigned(length));
    return StatusCode::MediaError;
}

StatusCode ZoneManager::ReadDataNoLock(unsigned long zone, unsigned long offset, DataWindow& window, IOTracker& iot,
                                       CacheTrackerObject*** locks)
{
    // "NoLock" refers to the zone table lock, which ReadData takes before calling. A null locks
    // argument means that each piece is locked and unlocked here; any other value says the caller
    // already holds the stripes, and it is only compared with null, not followed.
    const uint32_t length = window.GetLength();
    ZMReadDataContext context(zone, offset, length);
    traceStart(zone, offset, length, iot);
    uint32_t boundary = 0;
    StatusCode sc = checkRange(mZoneTable, zone, offset, length, boundary);
    if (sc != StatusCode::Success)
        return sc;

    uint32_t done = 0;
    // A length of zero passes the checks, skips the loop and succeeds.
    while (done < length) {
        // Not const because the read methods take the zone and the offset by non-const reference.
        unsigned long at = offset + done;
        const uint32_t len = pieceLength(at, length - done, boundary);
        // A view into the caller's window, so the piece arrives in its final place without a copy.
        DataWindow part(window, done, len);
        CacheTrackerObject** held = nullptr;
        if (locks == nullptr) {
            // Without locks from the caller, only one row is locked at a time and it is released
            // before the next, so a long read does not hold all its stripes together.
            sc = LockStripe(zone, at, len, held, iot);
            if (sc != StatusCode::Success) {
                ZRD_ERROR("LockStripe failed error = %s\n", sc.Dump().c_str());
                // held starts as null, so this is harmless if LockStripe failed before allocating
                // anything.
                delete[] held;
                return sc;
            }
        }
        // Lines that lost their redundancy answer as a bad sector does, never
        // with a rebuild from parity that no longer matches them.
        const StatusCode lost = unreadableLines(zone, at, len);
        sc = lost == StatusCode::Success ? ReadOriginalData(zone, at, part, iot) : lost;
        if (sc != StatusCode::Success) {
            // The rebuild is tried only after a real attempt at the data. For lost lines sc
            // already holds the media error and goes straight to the failure path.
            if (lost == StatusCode::Success)
                sc = ReadReconstructedData(zone, at, part, iot);
            if (sc != StatusCode::Success) {
                ZRD_ERROR("ReadRedundant error on Zone %lu, offset %lu - %s\n", zone, at, sc.Dump().c_str());
                traceEntry(zone);
                ZRD_ERROR("ReadDataNoLock: Double read failure - unrecoverable\n");
                if (locks == nullptr) {
                    // The stripe is released on failure too. A failed unlock is only traced here,
                    // so that the caller gets the read error, which matters more.
                    const StatusCode un = UnlockStripe(zone, held, iot);
                    if (un != StatusCode::Success)
                        ZRD_ERROR("UnlockStripe failed error = %s\n", un.Dump().c_str());
                }
                return sc;
            }
        }
        if (locks == nullptr) {
            // After a good read an unlock failure does end the call, even though this piece's data
            // is already in the window.
            sc = UnlockStripe(zone, held, iot);
            if (sc != StatusCode::Success) {
                ZRD_ERROR("UnlockStripe failed error = %s\n", sc.Dump().c_str());
                return sc;
            }
        }
        done += len;
    }
    if (tracing(zoneTraceVRBLFlow))
        zoneTraceVRBLFlow << kEndLine;
    return StatusCode::Success;
}

namespace {

// The column reads of a piece, in batches the disk layer takes at once (one
// request a slot); the first failed batch ends it.
StatusCode readColumnsTogether(_IORequest* requests, uint32_t count, IOTracker& iot)
{
    constexpr uint32_t kBatch = DiskManager::NumSlots;
    uint32_t at = 0;
    // The loop calls the disk layer at least once, so count should not be zero; ReadOriginalData
    // returns early on an empty window, which leaves at least one column to read. If a batch held
    // six requests, eight columns would go as six and then two.
    do {
        const uint32_t n = std::min(kBatch, count - at);
        // Columns of earlier batches may already be filled when a later batch fails. That does no
        // harm, because readStriped then reads every column again.
        const StatusCode sc = RegionManager::GetInstance()->ReadDataParallel(requests + at, n, iot);
        if (sc != StatusCode::Success)
            return sc;
        at += n;
    } while (at < count);
    return StatusCode::Success;
}

// The data copy of offset, read by itself.
StatusCode singleRead(const Entry& entry, unsigned long zone, unsigned long offset, DataWindow& window, IOTracker& iot)
{
    const uint32_t type = entry.GetRedundancy();
    if (type == Entry::Mirrored || type == Entry::Mirrored3)
        tracef(zoneTraceVRBMFlow, "ReadOriginalData: do single mirrored read\n");
    uint32_t slot = 0;
    // One slot is worked out for the whole window, so the window must not cross into another
    // region; the callers' cutting at the region boundary sees to that.
    StatusCode sc = entry.CalculateDataRegion(static_cast<uint32_t>(offset), slot);
    if (sc != StatusCode::Success)
        return sc;
    // These types lay zone bytes in a region one after another, so the position is simply the
    // remainder by the region size. Striped zones need the geometry for this.
    const uint32_t regionOffset = static_cast<uint32_t>(offset % SystemDrivePackInfo.GetRegionSize());
    sc = RegionManager::GetInstance()->ReadData(entry.LogicalDisk[slot], entry.RegionNumber[slot], regionOffset,
                                                window, iot);
    // A missing disk is passed up without a trace or a patch request. Other errors also ask for a
    // background patch at this offset, and the status still goes back so that the caller can turn
    // to the redundancy.
    if (sc != StatusCode::Success && sc != StatusCode::DiskNotPresent) {
        ZRD_ERROR("ReadOriginalData: Error reading from Zone %lu, offset %lu - %s\n", zone, offset, sc.Dump().c_str());
        LayoutManager::GetInstance()->InitiateBackgroundPatch(static_cast<uint32_t>(zone),
                                                              static_cast<uint32_t>(offset), 0, iot);
    }
    return sc;
}

// One read of whichever mirror copy the disks answer first.
StatusCode fastestRead(const Entry& entry, unsigned long offset, DataWindow& window, IOTracker& iot)
{
    tracef(zoneTraceVRBMFlow, "ReadOriginalData: build request array to read from fastest disk\n");
    const uint32_t at = static_cast<uint32_t>(offset);
    const uint32_t regionOffset = static_cast<uint32_t>(offset % SystemDrivePackInfo.GetRegionSize());
    const uint32_t count = entry.GetRedundancy() == Entry::Mirrored3 ? 3 : 2;
    _IORequest requests[3];
    uint32_t slots[3] = {0, 0, 0};
    // Slot 0 is the data copy, slot 1 the primary and, for three copies only, slot 2 the
    // secondary. If one of them cannot be worked out, no request is sent and the caller falls back
    // to a single read.
    StatusCode sc = entry.CalculateDataRegion(at, slots[0]);
    if (sc == StatusCode::Success)
        sc = entry.CalculatePrimaryRedundancyRegion(at, slots[1]);
    if (sc == StatusCode::Success && count == 3)
        sc = entry.CalculateSecondaryRedundancyRegion(at, slots[2]);
    if (sc == StatusCode::Success) {
        // All requests name the same window and the same region offset, because the copies are
        // identical and one answer is enough.
        for (uint32_t i = 0; i < count; ++i)
            requests[i] = request(entry, slots[i], regionOffset, &window);
        sc = RegionManager::GetInstance()->ReadDataFastest(requests, count, iot);
    }
    return sc;
}

// The columns of one piece of a striped zone: views of the caller's window,
// the zone offset of each column's first byte and the region offset its part
// starts at.
struct Columns
{
    uint32_t d = 0;
    uint32_t firstLine = 0;  // zone offset of the piece's first line
    std::vector<DataWindow> windows;
    uint64_t first[kMaxColumns] = {};
    uint32_t start[kMaxColumns] = {};

    void deal(const StripeGeometry& g, DataWindow& window, uint32_t offset, uint32_t boundary)
    {
        d = g.dataColumns;
        // Rounds down to the start of the stripe line. With lines of 12288 bytes, offset 20480
        // gives 12288.
        firstLine = static_cast<uint32_t>(offset / g.lineBytes() * g.lineBytes());
        windows.resize(d);
        // The columns need not start in the same line. With three columns of 4096 bytes, a piece
        // from offset 4096 to 24576 starts in column 1, so column 0 first appears at 12288, one
        // line after columns 1 and 2.
        g.dealColumns(window, offset, windows, first);
        // Worked out per column for that reason: a column that begins a line later also starts
        // deeper in its region.
        for (uint32_t c = 0; c < d; ++c)
            start[c] = g.regionOffset(first[c], boundary);
    }
};

}  // namespace

StatusCode ZoneManager::ReadOriginalData(unsigned long& zone, unsigned long& offset, DataWindow& window,
                                         IOTracker& iot)
{
    // Takes no locks itself: the callers hold the zone table and the stripe. The range must lie
    // inside one region row. On a striped zone a column that cannot be read is already rebuilt
    // inside readStriped, so success does not prove that all bytes came from the data columns.
    const uint32_t length = window.GetLength();
    if (!insideZone(offset, length)) {
        ZRD_ERROR("ZoneOverflow: original data read start=%lu, end=%llu\n", offset,
                  static_cast<unsigned long long>(uint64_t(offset) + length));
        return StatusCode::ZoneOverflow;
    }
    Entry entry;
    uint32_t z = static_cast<uint32_t>(zone);
    StatusCode sc = zone == z ? mZoneTable.LookupZone(z, entry) : StatusCode(StatusCode::InvalidZoneNumber);
    if (sc != StatusCode::Success)
        return sc;
    // Leaves early so that the code below can count on at least one byte and, for stripes, one
    // column with data.
    if (length == 0)
        return StatusCode::Success;

    const uint32_t type = entry.GetRedundancy();
    switch (type) {
    case Entry::None:
    case Entry::SelfMirrored:
        sc = singleRead(entry, zone, offset, window, iot);
        break;
    case Entry::Mirrored:
    case Entry::Mirrored3:
        // The same switch governs the parallel path in readStriped, so a failure in either kind of
        // zone can affect how the other is read.
        if (parallelIOsAllowed()) {
            sc = fastestRead(entry, offset, window, iot);
            if (sc == StatusCode::Success)
                break;
            // A scatter list that is too long is not traced as an error; the single read below
            // simply takes over.
            if (sc != StatusCode::DM_SGLTooLong)
                ZRD_ERROR("Error during Fastest ZM::ReadOriginalData, error = %s, falling back to single IOs\n",
                          sc.Dump().c_str());
            // Turned off before the fallback, so reads that find the switch off go directly to
            // single I/Os.
            setParallelIOsAllowed(false);
        }
        // Reads the whole window again from the data copy, whatever the failed attempt may have
        // left in it.
        sc = singleRead(entry, zone, offset, window, iot);
        break;
    default:
        // Striped types are recognised by range, and whatever is left over is refused before any
        // disk is touched.
        if (!isHStripe(type) && !isDRStripe(type)) {
            ZRD_ERROR("Unsupported redundancy type (%u)\n", unsigned(type));
            return StatusCode::UnsupportedZoneType;
        }
        sc = readStriped(entry, offset, window, iot);
        break;
    }
    if (sc == StatusCode::Success && tracing(zoneTraceVRBHData)) {
        uint8_t* data = nullptr;
        uint32_t len = 0;
        window.begin(data, len);
        zoneTraceVRBHData << "OriginalData Read buffer start addr = " << static_cast<const void*>(data) << std::endl;
        zoneTraceVRBHData << "OriginalData Read buffer start data = ";
        // Shows at most 16 bytes, and only from the one stretch of memory that begin returned,
        // which may be shorter than the window.
        for (uint32_t i = 0; data != nullptr && i < std::min<uint32_t>(len, 16); ++i)
            zoneTraceVRBHData << std::hex << unsigned(data[i]) << ' ';
        zoneTraceVRBHData << std::dec << std::endl;
    }
    return sc;
}

StatusCode ZoneManager::readStriped(ZoneTable::ZoneTableEntry& entry, unsigned long offset, DataWindow& window,
                                    IOTracker& iot)
{
    const unsigned long zone = entry.ZoneNumber.get();
    const uint32_t boundary = entry.GetRegionBoundary();
    if (boundary == 0) {
        ZRD_ERROR("Zone %lu: regionBoundary = 0\n", zone);
        return StatusCode::BadMetadata;
    }
    // Stripes of the DR types and the H types need different recovery calls; the serial loop below
    // chooses by this flag.
    const bool dual = isDRStripe(entry.GetRedundancy());
    const uint32_t width = entry.GetStripeWidth();
    const StripeGeometry& g = entry.Geometry();
    // The arrays in Columns and the request array have room for kMaxColumns entries, so a larger
    // count would write past them. This has to come before deal.
    if (g.dataColumns == 0 || g.dataColumns > kMaxColumns)
        return StatusCode::UnsupportedZoneType;
    Columns cols;
    cols.deal(g, window, static_cast<uint32_t>(offset), boundary);

    // All or nothing: if a slot cannot be worked out or a batch fails, the serial loop starts over
    // with every column, and only there are single columns recovered.
    if (parallelIOsAllowed()) {
        tracef(zoneTraceVRBMFlow, "ReadOriginalData: Stepping through windows to do parallel reads\n");
        _IORequest requests[kMaxColumns];
        uint32_t count = 0;
        StatusCode sc = StatusCode::Success;
        for (uint32_t c = 0; c < cols.d && sc == StatusCode::Success; ++c) {
            // A short piece does not reach every column. One block in a line of four columns
            // leaves three windows empty, and count packs the requests without gaps.
            if (cols.windows[c].GetLength() == 0)
                continue;
            uint32_t slot = 0;
            // The slot is looked up through the piece's first line even when the column's own data
            // starts in the next one. Both lines lie in the same region row, so the region is the
            // same.
            sc = entry.CalculateDataRegion(cols.firstLine + c * kBlock, slot);
            // The address stays valid because the vector is not resized after deal.
            if (sc == StatusCode::Success)
                requests[count++] = request(entry, slot, cols.start[c], &cols.windows[c]);
        }
        if (sc == StatusCode::Success)
            sc = readColumnsTogether(requests, count, iot);
        if (sc == StatusCode::Success)
            return sc;
        if (sc != StatusCode::DM_SGLTooLong)
            ZRD_ERROR("Error during Parallel ZM::ReadOriginalData, error = %s, falling back to serial IOs\n",
                      sc.Dump().c_str());
        // Unlike a failed column below, a failed parallel read starts no patch here, as it is not
        // yet known which column is at fault; the serial reads find that out.
        setParallelIOsAllowed(false);
    }

    tracef(zoneTraceVRBMFlow, "ReadOriginalData: Stepping through windows to do serial reads\n");
    // Columns are handled one by one, so a bad disk costs a rebuild of its own column only and the
    // others keep what was read directly.
    for (uint32_t c = 0; c < cols.d; ++c) {
        DataWindow& column = cols.windows[c];
        if (column.GetLength() == 0)
            continue;
        const uint32_t z = cols.firstLine + c * kBlock;
        uint32_t slot = 0;
        StatusCode sc = entry.CalculateDataRegion(z, slot);
        // If the slot itself cannot be worked out, the read and the patch are skipped and the
        // column goes straight to recovery.
        if (sc == StatusCode::Success) {
            sc = RegionManager::GetInstance()->ReadData(entry.LogicalDisk[slot], entry.RegionNumber[slot],
                                                        cols.start[c], column, iot);
            if (sc == StatusCode::Success)
                continue;
            // A missing disk goes to recovery without a patch request; other read errors ask for
            // one and are then recovered as well.
            if (sc != StatusCode::DiskNotPresent) {
                ZRD_ERROR("ReadOriginalData: Error reading from Zone %lu, offset %lu - %s\n", zone,
                          static_cast<unsigned long>(z), sc.Dump().c_str());
                LayoutManager::GetInstance()->InitiateBackgroundPatch(static_cast<uint32_t>(zone), z, 0, iot);
            }
        }
        // The column's first block in this piece lies in the next line when
        // the piece starts past it in the first one.
        const unsigned long r = static_cast<unsigned long>(cols.first[c]);
        // Recovery is given the offset of the column's first byte, not z, because it must rebuild
        // exactly the lines this window covers.
        sc = dual ? RecoverDRStripeBlockPrimary(column, width, entry, r, iot)
                  : RecoverHStripeBlock(column, width, entry, r, iot);
        // One column beyond recovery fails the piece. ReadDataNoLock still tries
        // ReadReconstructedData on the whole piece after that.
        if (sc != StatusCode::Success) {
            ZRD_ERROR("Error during recovery of Original read data, error = %s\n", sc.Dump().c_str());
            return sc;
        }
    }
    return StatusCode::Success;
}

StatusCode ZoneManager::ReadDataDirect(unsigned long zone, unsigned long offset, DataWindow& window, IOTracker& iot,
                                       bool fromData)
{
    // Reads from the one source the caller chose and does not switch to the other when it fails,
    // which sets it apart from ReadData. Cutting into rows and locking stripes work the same way.
    ExtendingLockObject::SharedLockInstance hold(&mZoneTable.eZoneTableLock, iot);
    const uint32_t length = window.GetLength();
    traceStart(zone, offset, length, iot);
    uint32_t boundary = 0;
    StatusCode sc = checkRange(mZoneTable, zone, offset, length, boundary);
    if (sc != StatusCode::Success)
        return sc;

    for (uint32_t done = 0; done < length;) {
        unsigned long at = offset + done;
        const uint32_t len = pieceLength(at, length - done, boundary);
        DataWindow part(window, done, len);
        CacheTrackerObject** held = nullptr;
        sc = LockStripe(zone, at, len, held, iot);
        if (sc != StatusCode::Success) {
            ZRD_ERROR("LockStripe failed error = %s\n", sc.Dump().c_str());
            delete[] held;
            return sc;
        }
        sc = unreadableLines(zone, at, len);
        // Lost lines skip both reads but still reach the unlock below, with the media error kept
        // in sc.
        if (sc != StatusCode::Success) {
        } else if (fromData) {
            sc = ReadOriginalData(zone, at, part, iot);
            if (sc != StatusCode::Success)
                ZRD_ERROR("ReadOriginal error on Zone %lu, offset %lu\n", zone, at);
        } else {
            sc = ReadReconstructedData(zone, at, part, iot);
            if (sc != StatusCode::Success)
                ZRD_ERROR("ReadRedundant error on Zone %lu, offset %lu - %s\n", zone, at, sc.Dump().c_str());
        }
        if (sc != StatusCode::Success)
            traceEntry(zone);
        // Reached by every piece that was locked, whether its read worked or not, so no stripe
        // stays locked on return.
        const StatusCode un = UnlockStripe(zone, held, iot);
        if (un != StatusCode::Success)
            ZRD_ERROR("UnlockStripe failed error = %s\n", un.Dump().c_str());
        // The read's status is looked at before the unlock's: if both failed, the caller hears of
        // the read.
        if (sc != StatusCode::Success)
            return sc;
        if (un != StatusCode::Success)
            return un;
        done += len;
    }
    return StatusCode::Success;
}

int ZoneManager::ZMReadDataCommandHandler(int argc, char** argv, std::ostream& os)
{
    if (!SystemState::GetInstance()->packLoaded.load()) {
        os << "No disk pack loaded." << std::endl;
        return -1;
    }
    // argv[0] is the command's name.
    const bool modeKnown = argc >= 5 && (std::string(argv[4]) == "original" || std::string(argv[4]) == "redundant");
    // The mode was tested only if argv[4] exists. One extra argument is let through and not used.
    if (argc < 5 || argc > 6 || !modeKnown) {
        os << "Useage: ZMReadData <Zone> <Offset> <ByteCount> <'original' | 'redundant'" << std::endl;
        return -1;
    }
    unsigned long zone = 0;
    unsigned long offset = 0;
    unsigned long count = 0;
    if (!consoleNumber(argv[1], zone) || !consoleNumber(argv[2], offset) || !consoleNumber(argv[3], count)) {
        os << "Useage: ZMReadData <Zone> <Offset> <ByteCount> <'original' | 'redundant'" << std::endl;
        return -1;
    }
    // Known by now to be one of the two words, so the comparison further down can treat anything
    // but "original" as "redundant".
    const std::string mode = argv[4];
    // The buffer is made before the read checks the range.
    if (count == 0 || count > SystemDrivePackInfo.GetRegionSize()) {
        os << "Read failed" << std::endl;
        return -1;
    }
    os << "Reading " << mode << " data from Zone=" << zone << " Offset=" << HexPrint(offset, 4)
       << " Length=" << HexPrint(count, 4) << std::endl;
    // count is between 1 and one region size at this point, which bounds the memory a console
    // command can ask for. Zone and offset are not checked here; ReadDataDirect refuses bad ones
    // through checkRange.
    DataWindow window(static_cast<uint32_t>(count), 0, static_cast<uint32_t>(count));
    IOTracker t(IOTracker::READ_ONLY);
    if (ReadDataDirect(zone, offset, window, t, mode == "original") != StatusCode::Success) {
        os << "Read failed" << std::endl;
        return -1;
    }
    os << "Read success - dumping data:" << std::endl;
    window.Dump(os);
    return 0;
}
