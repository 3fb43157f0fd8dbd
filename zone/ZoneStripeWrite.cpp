// Stripe-line writes: one piece of zone data, inside one region row, laid onto
// the zone's regions with its mirror copies or its parity. Striped pieces are
// first completed to whole lines (parity groups for the dual-parity types)
// from the disks; the columns are views dealt from the caller's window, so
// only the fill-ins and the parity are new memory.

#include "zone/ZoneManager.h"

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "buffers/DataWindow.h"
#include "disk/DiskManager.h"
#include "include/AssertReport.h"
#include "include/DrivePackInfo.h"
#include "sim/platform.h"
#include "util/ExtendingLockObject.h"
#include "util/IOTracker.h"
#include "zone/LayoutManager.h"
#include "zone/RegionManager.h"
#include "zone/StripeLineRecord.h"
#include "zone/UnreadableLines.h"
#include "zone/ZoneTrace.h"

namespace {

constexpr const char* kSourceName = ovuSourceFile(__FILE__);

#define ZM_ERROR(format, ...) \
    tracef(zoneTraceErrorFlow, "%s:%u " format, kSourceName, unsigned(__LINE__), ##__VA_ARGS__)

using Entry = ZoneTable::ZoneTableEntry;

constexpr uint32_t kBlock = Entry::BlockSize;
// Every region of a line: the widest stripe, ten columns.
constexpr uint32_t kMaxRequests = 10;
constexpr unsigned kPieceLost = 100;

const char* selfName() { return taskName(0) ? taskName(0) : "?"; }

// The parallel request list of one piece.
class RequestList
{
public:
    // Only the dual-parity writer traces its entries.
    explicit RequestList(bool traced = false) : m_traced(traced) {}

    void add(const Entry& e, uint32_t slot, uint32_t regionOffset, DataWindow* window)
    {
        _IORequest& r = m_requests[m_count++];
        r = _IORequest{};
        r.logicalDisk = e.LogicalDisk[slot];
        r.regionNumber = e.RegionNumber[slot];
        r.regionOffset = regionOffset;
        r.window = window;
        r.status = StatusCode::Success;
        if (m_traced && verbose())
            tracef(zoneTraceVRBHFlow, "Add parallel write request %lu: disk=%u, region=%u, offset=%u, length=%u\n",
                   static_cast<unsigned long>(m_count - 1), unsigned(r.logicalDisk), unsigned(r.regionNumber),
                   unsigned(r.regionOffset), unsigned(window->GetLength()));
    }
    // A region whose slot cannot be computed is left out and counted lost.
    void offer(StatusCode slotStatus, const Entry& e, uint32_t slot, uint32_t regionOffset, DataWindow* window)
    {
        if (slotStatus == StatusCode::Success)
            add(e, slot, regionOffset, window);
        else
            ++m_uncomputable;
    }
    // The parallel pass: true when the piece is done (written, or nothing to
    // write); false after a failure, with parallel writes switched off.
    bool write(IOTracker& iot, unsigned int& failures)
    {
        failures += m_uncomputable;
        if (m_count == 0)
            return true;
        // The disk layer takes at most one batch of NumSlots requests at once,
        // as the reads are sent.
        StatusCode sc = StatusCode::Success;
        for (uint32_t at = 0; at < m_count && sc == StatusCode::Success;) {
            const uint32_t n = std::min<uint32_t>(DiskManager::NumSlots, m_count - at);
            sc = RegionManager::GetInstance()->WriteDataParallel(m_requests + at, n, iot);
            at += n;
        }
        if (sc == StatusCode::Success)
            return true;
        if (sc != StatusCode::DM_SGLTooLong)
            ZM_ERROR("Error during Parallel ZM::WriteRegionData, error = %s, falling back to serial IOs\n",
                     sc.Dump().c_str());
        ZoneManager::GetInstance()->setParallelIOsAllowed(false);
        return false;
    }

private:
    static bool verbose() { return Trace::IsEnabled() && zoneTraceVRBHFlow.IsTracing(); }

    _IORequest m_requests[kMaxRequests];
    uint32_t m_count = 0;
    unsigned int m_uncomputable = 0;
    bool m_traced;
};

// One region of the piece, written on its own.
struct SerialWrite
{
    unsigned long zone;
    const char* message;
    unsigned long tracedOffset;
    unsigned long patchOffset;
    uint32_t dataCopy;
    // None zones have nothing to patch from and lose the whole piece.
    bool redundant;
};

// True when the region took the window.
bool serialWrite(const SerialWrite& w, StatusCode slotStatus, const Entry& e, uint32_t slot, uint32_t regionOffset,
                 DataWindow& window, IOTracker& iot, unsigned int& failures)
{
    const unsigned lost = w.redundant ? 1 : kPieceLost;
    if (slotStatus != StatusCode::Success) {
        failures += lost;
        return false;
    }
    const StatusCode sc =
        RegionManager::GetInstance()->WriteData(e.LogicalDisk[slot], e.RegionNumber[slot], regionOffset, window, iot);
    if (sc == StatusCode::Success)
        return true;
    failures += lost;
    // A missing disk comes back through the rebuild, not a patch.
    if (sc == StatusCode::DiskNotPresent)
        return false;
    tracef(zoneTraceErrorFlow, "%s:%u ", kSourceName, unsigned(__LINE__));
    tracef(zoneTraceErrorFlow, w.message, w.zone, w.tracedOffset, sc.Dump().c_str());
    if (w.redundant)
        LayoutManager::GetInstance()->InitiateBackgroundPatch(w.zone, w.patchOffset, w.dataCopy, iot);
    return false;
}

// Bytes [start, end) of a piece's lines, held by window from windowOffset on.
struct LinePart
{
    DataWindow* window;
    unsigned long windowOffset;
    unsigned long start;
    unsigned long end;
};

// The parts of a piece's lines, one request a data column and part (a
// column's blocks in those lines lie one after another in its region), read
// together in batches of at most one request a disk slot. False when a
// column's slot cannot be computed or a batch fails: the caller then reads
// block by block, which handles every failure.
bool readPartsTogether(const LinePart* parts, uint32_t partCount, const Entry& entry, unsigned long regionBoundary,
                       bool dual, IOTracker& iot)
{
    constexpr uint32_t kBatch = DiskManager::NumSlots;
    constexpr uint32_t kMaxParts = 2;
    const StripeGeometry& g = entry.Geometry();
    if (partCount > kMaxParts)
        return false;
    std::optional<DataWindow> views[kMaxParts];
    std::vector<DataWindow> columns[kMaxParts];
    _IORequest requests[kMaxParts * StripeGeometry::MaxDataColumns];
    uint32_t count = 0;
    for (uint32_t p = 0; p < partCount; ++p) {
        const LinePart& part = parts[p];
        views[p].emplace(*part.window, static_cast<uint32_t>(part.start - part.windowOffset),
                         static_cast<uint32_t>(part.end - part.start));
        columns[p].resize(g.dataColumns);
        uint64_t first[StripeGeometry::MaxDataColumns] = {};
        g.dealColumns(*views[p], part.start, columns[p], first);
        for (uint32_t c = 0; c < g.dataColumns; ++c) {
            if (columns[p][c].GetLength() == 0)
                continue;
            uint32_t slot = 0;
            if (entry.CalculateDataRegion(static_cast<uint32_t>(first[c]), slot) != StatusCode::Success)
                return false;
            if (dual) {
                tracef(zoneTraceVRBMFlow, "ReadPartialLineDR: currentZoneOffset=%lu readLength=%lu thread=%s\n",
                       static_cast<unsigned long>(first[c]), static_cast<unsigned long>(columns[p][c].GetLength()),
                       selfName());
                tracef(zoneTraceVRBMFlow, "ReadPartialLineDR: logicalDisk=%u thread=%s\n",
                       unsigned(entry.LogicalDisk[slot]), selfName());
            }
            _IORequest& r = requests[count++];
            r = _IORequest{};
            r.logicalDisk = entry.LogicalDisk[slot];
            r.regionNumber = entry.RegionNumber[slot];
            r.regionOffset = g.regionOffset(first[c], regionBoundary);
            r.window = &columns[p][c];
            r.status = StatusCode::Success;
        }
    }
    for (uint32_t at = 0; at < count;) {
        const uint32_t n = std::min(kBatch, count - at);
        if (RegionManager::GetInstance()->ReadDataParallel(requests + at, n, iot) != StatusCode::Success)
            return false;
        at += n;
    }
    return true;
}

bool readBlocksTogether(DataWindow& window, unsigned long windowOffset, unsigned long start, unsigned long end,
                        const Entry& entry, unsigned long regionBoundary, bool dual, IOTracker& iot)
{
    const LinePart part{&window, windowOffset, start, end};
    return readPartsTogether(&part, 1, entry, regionBoundary, dual, iot);
}

// P (and Q) of whole lines dealt into the data columns. The zero columns of
// the dual-parity types may be longer than the zeroed window: joined from it.
StatusCode computeParity(const StripeGeometry& shape, std::vector<DataWindow>& columns, DataWindow& zeroed,
                         DataWindow& p, DataWindow* q)
{
    const uint32_t columnBytes = p.GetLength();
    DataWindow zero;
    std::vector<DataWindow*> sources;
    for (uint32_t i = 0; i < shape.zeroColumns(); ++i)
        sources.push_back(&zero);
    for (DataWindow& c : columns)
        sources.push_back(&c);
    if (!shape.dual) {
        const StatusCode sc = p.XOR(sources.data(), shape.dataColumns);
        if (sc != StatusCode::Success)
            ZM_ERROR("WriteRegionData XOR failed, error = %s\n", sc.Dump().c_str());
        return sc;
    }
    for (uint32_t left = shape.zeroColumns() ? columnBytes : 0; left > 0;) {
        const uint32_t n = std::min(left, zeroed.GetLength());
        DataWindow part(zeroed, 0, n);
        zero.add(part);
        left -= n;
    }
    const StatusCode sc = p.XOR2D(*q, sources.data(), static_cast<uint32_t>(sources.size()), kBlock);
    if (sc != StatusCode::Success)
        ZM_ERROR("WriteRegionData XOR2D operation failed, error = %s\n", sc.Dump().c_str());
    return sc;
}

// One piece of a striped zone, completed to whole lines (parity groups for
// dual parity): the line window, its columns as views, their parity and the
// slot each column goes to.
struct StripePiece
{
    StripePiece(Entry& e, unsigned long z, uint64_t offset, uint64_t length, uint64_t b)
        : entry(e), g(e.Geometry()), zone(z), zoneOffset(offset), end(offset + length), boundary(b)
    {
        const uint64_t unit = g.unitBytes();
        lineStart = zoneOffset / unit * unit;
        lineEnd = (end + unit - 1) / unit * unit;
    }

    uint64_t unit() const { return g.unitBytes(); }
    uint32_t columnCount() const { return g.dataColumns + g.parityColumns(); }

    Entry& entry;
    const StripeGeometry& g;
    unsigned long zone;
    uint64_t zoneOffset;
    uint64_t end;
    uint64_t boundary;
    uint64_t lineStart = 0;
    uint64_t lineEnd = 0;

    DataWindow line;
    std::unique_ptr<DataWindow> head;
    std::unique_ptr<DataWindow> tail;
    std::vector<DataWindow> columns;
    std::unique_ptr<DataWindow> p;
    std::unique_ptr<DataWindow> q;

    uint32_t regionOffset = 0;
    uint32_t dataSlots[StripeGeometry::MaxDataColumns] = {};
    StatusCode dataStatus[StripeGeometry::MaxDataColumns];
    uint32_t pSlot = 0;
    uint32_t qSlot = 0;
    StatusCode pStatus;
    StatusCode qStatus;
};

// The old data of [from, to) around the piece, into window. Blocks of lines
// that lost their redundancy have none to give: they go down as zeros and
// stay unreadable, so that the line's parity matches what it holds and no
// rebuild from stale parity is laid down as good data.
StatusCode fillIn(const StripePiece& s, DataWindow& window, uint64_t from, uint64_t to, IOTracker& iot)
{
    const ZoneManager* zm = ZoneManager::GetInstance();
    const uint32_t width = s.g.width;
    auto read = [&](uint64_t a, uint64_t b) -> StatusCode {
        return s.g.dual ? zm->ReadPartialLineDR(window, from, a, b, s.entry, width, s.boundary, iot)
                        : zm->ReadPartialLine(window, from, a, b, s.entry, width, s.boundary, iot);
    };
    UnreadableLines* unreadable = UnreadableLines::GetInstance();
    const uint32_t zone = static_cast<uint32_t>(s.zone);
    if (!unreadable->Overlaps(zone, from, to - from))
        return read(from, to);
    // By sector: a copy that could not read one marks just that sector.
    constexpr uint64_t kSector = 512;
    for (uint64_t cur = from; cur < to;) {
        const uint64_t next = std::min<uint64_t>(to, cur / kSector * kSector + kSector);
        if (unreadable->Overlaps(zone, cur, next - cur)) {
            DataWindow lost(window, static_cast<uint32_t>(cur - from), static_cast<uint32_t>(next - cur));
            lost.ZeroInit();
        } else if (const StatusCode sc = read(cur, next); sc != StatusCode::Success) {
            return sc;
        }
        cur = next;
    }
    return StatusCode::Success;
}

// Both ends of the piece read together when neither holds unreadable blocks:
// one disk round trip instead of one for each end. False when that is not
// possible or the reads fail; the ends are then filled in one after another.
bool fillInBothEnds(StripePiece& s, DataWindow& data, IOTracker& iot)
{
    const ZoneManager* zm = ZoneManager::GetInstance();
    if (!zm->parallelIOsAllowed() || s.zoneOffset == s.lineStart || s.end == s.lineEnd)
        return false;
    UnreadableLines* unreadable = UnreadableLines::GetInstance();
    const uint32_t zone = static_cast<uint32_t>(s.zone);
    if (unreadable->Overlaps(zone, s.lineStart, s.zoneOffset - s.lineStart) ||
        unreadable->Overlaps(zone, s.end, s.lineEnd - s.end))
        return false;
    const uint32_t h = static_cast<uint32_t>(s.zoneOffset - s.lineStart);
    const uint32_t t = static_cast<uint32_t>(s.lineEnd - s.end);
    auto head = std::make_unique<DataWindow>(h, 0, h);
    auto tail = std::make_unique<DataWindow>(t, 0, t);
    const LinePart parts[2] = {{head.get(), static_cast<unsigned long>(s.lineStart),
                                static_cast<unsigned long>(s.lineStart), static_cast<unsigned long>(s.zoneOffset)},
                               {tail.get(), static_cast<unsigned long>(s.end), static_cast<unsigned long>(s.end),
                                static_cast<unsigned long>(s.lineEnd)}};
    if (!readPartsTogether(parts, 2, s.entry, s.boundary, s.g.dual, iot))
        return false;
    s.head = std::move(head);
    s.tail = std::move(tail);
    s.line.add(*s.head);
    s.line.add(data);
    s.line.add(*s.tail);
    return true;
}

// The piece completed to whole lines in s.line; false after a failed fill-in.
bool fillInLines(StripePiece& s, DataWindow& data, IOTracker& iot)
{
    if (fillInBothEnds(s, data, iot))
        return true;
    if (s.zoneOffset != s.lineStart) {
        const uint32_t n = static_cast<uint32_t>(s.zoneOffset - s.lineStart);
        s.head = std::make_unique<DataWindow>(n, 0, n);
        const StatusCode sc = fillIn(s, *s.head, s.lineStart, s.zoneOffset, iot);
        if (sc != StatusCode::Success) {
            ZM_ERROR("WriteRegionData start fill-in failed - %s\n", sc.Dump().c_str());
            return false;
        }
        s.line.add(*s.head);
    }
    s.line.add(data);
    if (s.end < s.lineEnd) {
        const uint32_t n = static_cast<uint32_t>(s.lineEnd - s.end);
        s.tail = std::make_unique<DataWindow>(n, 0, n);
        const StatusCode sc = fillIn(s, *s.tail, s.end, s.lineEnd, iot);
        if (sc != StatusCode::Success) {
            tracef(zoneTraceVRBLFlow, "WriteRegionData end fill-in failed\n");
            return false;
        }
        s.line.add(*s.tail);
    }
    return true;
}

// The lines dealt into their data columns and P (and Q) computed over them.
bool dealAndComputeParity(StripePiece& s, DataWindow& zeroed)
{
    s.columns.resize(s.g.dataColumns);
    s.g.dealColumns(s.line, s.lineStart, s.columns);
    const uint32_t columnBytes = static_cast<uint32_t>((s.lineEnd - s.lineStart) / s.g.dataColumns);
    s.p = std::make_unique<DataWindow>(columnBytes, 0, columnBytes);
    if (s.g.dual)
        s.q = std::make_unique<DataWindow>(columnBytes, 0, columnBytes);
    return computeParity(s.g, s.columns, zeroed, *s.p, s.q.get()) == StatusCode::Success;
}

// Where each column of the lines goes.
void locateColumns(StripePiece& s)
{
    s.regionOffset = s.g.regionOffset(s.lineStart, s.boundary);
    const uint32_t start32 = static_cast<uint32_t>(s.lineStart);
    for (uint32_t i = 0; i < s.g.dataColumns; ++i)
        s.dataStatus[i] = s.entry.CalculateDataRegion(start32 + i * kBlock, s.dataSlots[i]);
    s.pStatus = s.entry.CalculatePrimaryRedundancyRegion(start32, s.pSlot);
    s.qStatus = s.g.dual ? s.entry.CalculateSecondaryRedundancyRegion(start32, s.qSlot) : StatusCode::Success;
}

// Every column in one parallel pass; true when the piece is done.
bool writeColumnsParallel(StripePiece& s, IOTracker& iot, unsigned int& failures)
{
    tracef(zoneTraceVRBMFlow, "WriteRegionData: Stepping through windows to do parallel writes\n");
    RequestList list(s.g.dual);
    for (uint32_t i = 0; i < s.g.dataColumns; ++i)
        list.offer(s.dataStatus[i], s.entry, s.dataSlots[i], s.regionOffset, &s.columns[i]);
    list.offer(s.pStatus, s.entry, s.pSlot, s.regionOffset, s.p.get());
    if (s.g.dual)
        list.offer(s.qStatus, s.entry, s.qSlot, s.regionOffset, s.q.get());
    return list.write(iot, failures);
}

// The columns a parallel pass could not place: data columns, then P, Q.
std::vector<bool> unplacedColumns(const StripePiece& s)
{
    const uint32_t d = s.g.dataColumns;
    std::vector<bool> lost(s.columnCount());
    for (uint32_t i = 0; i < d; ++i)
        lost[i] = s.dataStatus[i] != StatusCode::Success;
    lost[d] = s.pStatus != StatusCode::Success;
    if (s.g.dual)
        lost[d + 1] = s.qStatus != StatusCode::Success;
    return lost;
}

constexpr const char* kParityWriteError = "WriteRegionData error on Zone %lu, offset %lu - %s\n";

// Data column i on its own; true when it is down.
bool writeDataColumn(StripePiece& s, uint32_t i, IOTracker& iot, unsigned int& failures)
{
    const unsigned long at = static_cast<unsigned long>(s.lineStart + i * kBlock);
    return serialWrite({s.zone, "WriteRegionOriginalData error on Zone %lu, offset %lu - %s\n", at, at, 0, true},
                       s.dataStatus[i], s.entry, s.dataSlots[i], s.regionOffset, s.columns[i], iot, failures);
}

// Single parity, one column at a time: P first, then the data columns. A
// failed P is patched from the piece's own offset.
std::vector<bool> writeSingleParitySerial(StripePiece& s, IOTracker& iot, unsigned int& failures)
{
    const uint32_t d = s.g.dataColumns;
    std::vector<bool> lost(s.columnCount(), true);
    lost[d] = !serialWrite({s.zone, kParityWriteError, static_cast<unsigned long>(s.lineStart),
                            static_cast<unsigned long>(s.zoneOffset), 1, true},
                           s.pStatus, s.entry, s.pSlot, s.regionOffset, *s.p, iot, failures);
    for (uint32_t i = 0; i < d; ++i)
        lost[i] = !writeDataColumn(s, i, iot, failures);
    return lost;
}

// Dual parity, one column at a time: the data columns first, then P, then Q.
std::vector<bool> writeDualParitySerial(StripePiece& s, IOTracker& iot, unsigned int& failures)
{
    const uint32_t d = s.g.dataColumns;
    std::vector<bool> lost(s.columnCount(), true);
    for (uint32_t i = 0; i < d; ++i)
        lost[i] = !writeDataColumn(s, i, iot, failures);
    const unsigned long at = static_cast<unsigned long>(s.lineStart);
    lost[d] = !serialWrite({s.zone, kParityWriteError, at, at, 1, true}, s.pStatus, s.entry, s.pSlot, s.regionOffset,
                           *s.p, iot, failures);
    lost[d + 1] = !serialWrite({s.zone, kParityWriteError, at, at, 2, true}, s.qStatus, s.entry, s.qSlot,
                               s.regionOffset, *s.q, iot, failures);
    return lost;
}

}  // namespace

void ZoneManager::WriteRegionData(unsigned long zone, unsigned long zoneOffset, DataWindow& data, IOTracker& iot,
                                  unsigned int& failures)
{
    const uint64_t zoneSize = SystemDrivePackInfo.GetZoneSize();
    const uint64_t length = data.GetLength();
    // Tested without a sum that could wrap.
    if (zoneOffset >= zoneSize || length > zoneSize - zoneOffset) {
        ZM_ERROR("ZoneOverflow: redundant data write start=%u, end=%u\n", unsigned(zoneOffset),
                 unsigned(zoneOffset + length));
        failures += kPieceLost;
        return;
    }
    Entry entry;
    uint32_t z = static_cast<uint32_t>(zone);
    const StatusCode found = zone <= UINT32_MAX ? mZoneTable.LookupZone(z, entry) : StatusCode::InvalidZoneNumber;
    if (found != StatusCode::Success) {
        ZM_ERROR("WriteRegionData: lookup failed - %s\n", found.Dump().c_str());
        failures += kPieceLost;
        return;
    }
    if (Trace::IsEnabled() && zoneTraceVRBHData.IsTracing()) {
        uint8_t* first = nullptr;
        uint32_t len = 0;
        data.begin(first, len);
        uint32_t word = 0;
        if (first && len >= sizeof word)
            std::memcpy(&word, first, sizeof word);
        tracef(zoneTraceVRBHData, "Data Write buffer start addr = %p\n", static_cast<void*>(first));
        tracef(zoneTraceVRBHData, "Data Write buffer start data = %x\n", unsigned(word));
    }
    if (length == 0)
        return;

    const StripeGeometry& g = entry.Geometry();
    if (!g.supported) {
        ZM_ERROR("Unsupported redundancy type (%u)\n", unsigned(entry.GetRedundancy()));
        failures += kPieceLost;
        return;
    }
    if (!g.striped) {
        writeMirrored(entry, zone, zoneOffset, data, iot, failures);
        return;
    }
    if (iot.isMeta())
        reportUnaryAssertion(kSourceName, __LINE__, __func__, "!iot.isMeta()");
    writeStriped(entry, zone, zoneOffset, data, iot, failures);
}

void ZoneManager::writeMirrored(ZoneTable::ZoneTableEntry& entry, unsigned long zone, unsigned long zoneOffset,
                                DataWindow& data, IOTracker& iot, unsigned int& failures)
{
    const uint64_t regionSize = SystemDrivePackInfo.GetRegionSize();
    const uint64_t length = data.GetLength();
    const uint32_t type = entry.GetRedundancy();
    // A piece that ran past its region would land in the next region's
    // padding or data: the caller cuts at region rows.
    const uint32_t regionOffset = entry.Geometry().regionOffset(zoneOffset, regionSize);
    if (length > regionSize - regionOffset) {
        ZM_ERROR("WriteRegionData: Zone %lu, offset %lu, length %lu crosses a region\n", zone, zoneOffset,
                 static_cast<unsigned long>(length));
        failures += kPieceLost;
        return;
    }
    const uint32_t off32 = static_cast<uint32_t>(zoneOffset);
    uint32_t slots[3] = {};
    StatusCode slotStatus[3] = {entry.CalculateDataRegion(off32, slots[0]), StatusCode::Success, StatusCode::Success};
    if (type == Entry::None) {
        serialWrite({zone, "WriteRegionData error on Zone %lu, offset %lu - %s\n", zoneOffset, zoneOffset, 0, false},
                    slotStatus[0], entry, slots[0], regionOffset, data, iot, failures);
        return;
    }
    slotStatus[1] = entry.CalculatePrimaryRedundancyRegion(off32, slots[1]);
    const uint32_t copies = entry.Geometry().copies;
    if (copies == 3)
        slotStatus[2] = entry.CalculateSecondaryRedundancyRegion(off32, slots[2]);

    if (type != Entry::SelfMirrored && (parallelIOsAllowed() || zone == 1) && !iot.isMeta()) {
        RequestList list;
        for (uint32_t c = 0; c < copies; ++c)
            list.offer(slotStatus[c], entry, slots[c], regionOffset, &data);
        if (list.write(iot, failures))
            return;
    }
    // The serial pass rewrites every copy, in copy order, and counts afresh.
    if (type != Entry::SelfMirrored) {
        tracef(zoneTraceVRBMFlow, "WriteRegionData: Doing serial writes\n");
        failures = 0;
    }
    static const char* const messages[2][3] = {
        {"WriteRegionData original error on Zone %lu, offset %lu - %s\n",
         "WriteRegionData redundant error on Zone %lu, offset %lu - %s\n", nullptr},
        {"WriteRegionData original error on Zone %lu, offset %lu - %s\n",
         "WriteRegionData primary redundant error on Zone %lu, offset %lu - %s\n",
         "WriteRegionData secondary redundant error on Zone %lu, offset %lu - %s\n"},
    };
    for (uint32_t c = 0; c < copies; ++c)
        serialWrite({zone, messages[copies == 3][c], zoneOffset, zoneOffset, c, true}, slotStatus[c], entry, slots[c],
                    regionOffset, data, iot, failures);
}

void ZoneManager::writeStriped(ZoneTable::ZoneTableEntry& entry, unsigned long zone, unsigned long zoneOffset,
                               DataWindow& data, IOTracker& iot, unsigned int& failures)
{
    const uint64_t boundary = entry.GetRegionBoundary();
    if (boundary == 0) {
        ZM_ERROR("Zone %lu: regionBoundary = 0\n", zone);
        failures += kPieceLost;
        return;
    }
    StripePiece s(entry, zone, zoneOffset, data.GetLength(), boundary);
    const uint64_t unit = s.unit();
    tracef(zoneTraceVRBHFlow, "WriteRegionData: zoneOffset from %lu to %lu, startComplete=%lu, endComplete=%lu\n",
           zoneOffset, static_cast<unsigned long>(s.end), static_cast<unsigned long>((zoneOffset + unit - 1) / unit * unit),
           static_cast<unsigned long>(s.end / unit * unit));
    // The columns of one piece are one region each.
    if (s.lineStart / boundary != (s.lineEnd - 1) / boundary) {
        ZM_ERROR("WriteRegionData: Zone %lu, offset %lu, length %lu crosses a region row\n", zone, zoneOffset,
                 static_cast<unsigned long>(data.GetLength()));
        failures += kPieceLost;
        return;
    }
    if (!fillInLines(s, data, iot) || !dealAndComputeParity(s, *m_zeroed_window)) {
        failures += kPieceLost;
        return;
    }
    locateColumns(s);

    // Named in battery-backed memory until the last column is down: a power
    // cut in between leaves lines whose parity is made good at the next load.
    const StripeLineRecord::Hold inFlight(static_cast<uint32_t>(zone), static_cast<uint32_t>(s.lineStart),
                                          static_cast<uint32_t>(s.lineEnd - s.lineStart));
    const uint32_t d = s.g.dataColumns;
    if ((parallelIOsAllowed() || zone == 1) && writeColumnsParallel(s, iot, failures)) {
        noteLinesWritten(zone, s.lineStart, s.lineEnd, zoneOffset, s.end, d, unplacedColumns(s));
        return;
    }
    tracef(zoneTraceVRBMFlow, "WriteRegionData: Stepping through windows to do serial writes\n");
    failures = 0;
    const std::vector<bool> lost =
        s.g.dual ? writeDualParitySerial(s, iot, failures) : writeSingleParitySerial(s, iot, failures);
    noteLinesWritten(zone, s.lineStart, s.lineEnd, zoneOffset, s.end, d, lost);
}

StatusCode ZoneManager::ReadPartialLine(DataWindow& window, unsigned long windowOffset, unsigned long startOffset,
                                        unsigned long endOffset, ZoneTable::ZoneTableEntry& entry,
                                        unsigned int stripeWidth, unsigned long regionBoundary, IOTracker& iot) const
{
    return readPartialLine(window, windowOffset, startOffset, endOffset, entry, stripeWidth, regionBoundary, iot,
                           false);
}

StatusCode ZoneManager::ReadPartialLineDR(DataWindow& window, unsigned long windowOffset, unsigned long startOffset,
                                          unsigned long endOffset, ZoneTable::ZoneTableEntry& entry,
                                          unsigned int stripeWidth, unsigned long regionBoundary,
                                          IOTracker& iot) const
{
    return readPartialLine(window, windowOffset, startOffset, endOffset, entry, stripeWidth, regionBoundary, iot,
                           true);
}

StatusCode ZoneManager::readPartialLine(DataWindow& window, unsigned long windowOffset, unsigned long startOffset,
                                        unsigned long endOffset, ZoneTable::ZoneTableEntry& entry,
                                        unsigned int stripeWidth, unsigned long regionBoundary, IOTracker& iot,
                                        bool dual) const
{
    if (!dual)
        tracef(zoneTraceVRBLShared,
               "ReadPartialLine: Thread: %s zoneOffset=0x%08lx, windowLength=0x%08lx, startOffset=0x%08lx, "
               "endOffset=0x%08lx\n",
               selfName(), windowOffset, static_cast<unsigned long>(window.GetLength()), startOffset, endOffset);
    if (endOffset <= startOffset)
        return StatusCode::Success;
    const unsigned parityColumns = dual ? 2 : 1;
    const StripeGeometry& g = entry.Geometry();
    if (stripeWidth <= parityColumns || !g.striped || regionBoundary == 0 || startOffset < windowOffset ||
        endOffset - windowOffset > window.GetLength())
        return StatusCode::InternalError;
    // More than one block: one disk round trip instead of one per block.
    if (parallelIOsAllowed() && startOffset / kBlock != (endOffset - 1) / kBlock &&
        readBlocksTogether(window, windowOffset, startOffset, endOffset, entry, regionBoundary, dual, iot))
        return StatusCode::Success;
    for (unsigned long cur = startOffset; cur < endOffset;) {
        const uint32_t piece = static_cast<uint32_t>(std::min<unsigned long>(kBlock - cur % kBlock, endOffset - cur));
        DataWindow sub(window, static_cast<uint32_t>(cur - windowOffset), piece);
        if (dual)
            tracef(zoneTraceVRBMFlow, "ReadPartialLineDR: currentZoneOffset=%lu readLength=%lu thread=%s\n", cur,
                   static_cast<unsigned long>(piece), selfName());
        uint32_t slot = 0;
        const uint32_t cur32 = static_cast<uint32_t>(cur);
        StatusCode sc = entry.CalculateDataRegion(cur32, slot);
        bool readFailed = false;
        if (sc == StatusCode::Success) {
            if (dual)
                tracef(zoneTraceVRBMFlow, "ReadPartialLineDR: logicalDisk=%u thread=%s\n",
                       unsigned(entry.LogicalDisk[slot]), selfName());
            const uint32_t regionOffset = g.regionOffset(cur, regionBoundary);
            sc = RegionManager::GetInstance()->ReadData(entry.LogicalDisk[slot], entry.RegionNumber[slot], regionOffset,
                                                        sub, iot);
            if (sc != StatusCode::Success) {
                readFailed = true;
                if (sc != StatusCode::DiskNotPresent)
                    LayoutManager::GetInstance()->InitiateBackgroundPatch(entry.ZoneNumber, cur, 0, iot);
            }
        }
        if (sc != StatusCode::Success) {
            sc = dual ? RecoverDRStripeBlockPrimary(sub, stripeWidth, entry, cur, iot)
                      : RecoverHStripeBlock(sub, stripeWidth, entry, cur, iot);
            if (sc != StatusCode::Success) {
                if (dual && !readFailed)
                    ZM_ERROR("Error during DR recovery of partial line, error = %s\n", sc.Dump().c_str());
                else
                    ZM_ERROR("Error during recovery of partial line, error = %s\n", sc.Dump().c_str());
                return sc;
            }
        }
        cur += piece;
    }
    return StatusCode::Success;
}

StatusCode ZoneManager::ResyncStripeLines(unsigned long zone, unsigned long start, unsigned long length, bool repair,
                                          bool& consistent, IOTracker& iot, uint32_t* unreadColumns)
{
    consistent = true;
    if (unreadColumns)
        *unreadColumns = 0;
    Entry entry;
    uint32_t z = static_cast<uint32_t>(zone);
    const StatusCode found = zone <= UINT32_MAX ? mZoneTable.LookupZone(z, entry) : StatusCode::InvalidZoneNumber;
    if (found != StatusCode::Success)
        return found;
    const StripeGeometry& shape = entry.Geometry();
    if (!shape.striped)
        return StatusCode::UnsupportedZoneType;
    const uint64_t boundary = entry.GetRegionBoundary();
    const uint32_t d = shape.dataColumns;
    const uint64_t unit = shape.unitBytes();
    if (boundary == 0 || length == 0 || start % unit != 0 || length % unit != 0 ||
        start + length > SystemDrivePackInfo.GetZoneSize() || start / boundary != (start + length - 1) / boundary) {
        ZM_ERROR("ResyncStripeLines: Zone %lu, lines %lu+%lu are not whole lines of one region row\n", zone, start,
                 length);
        return StatusCode::InternalError;
    }

    // The data columns as the disks hold them, never rebuilt: parity that
    // disagrees with them is what is being looked for.
    const uint32_t bytes = static_cast<uint32_t>(length);
    DataWindow line(bytes, 0, bytes);
    const uint32_t columnBytes = bytes / d;
    std::vector<DataWindow> columns(d);
    shape.dealColumns(line, start, columns);
    const uint32_t regionOffset = shape.regionOffset(start, boundary);
    const uint32_t start32 = static_cast<uint32_t>(start);
    RegionManager* rm = RegionManager::GetInstance();
    StatusCode failed = StatusCode::Success;
    for (uint32_t i = 0; i < d; ++i) {
        uint32_t slot = 0;
        StatusCode sc = entry.CalculateDataRegion(start32 + i * kBlock, slot);
        if (sc == StatusCode::Success)
            sc = rm->ReadData(entry.LogicalDisk[slot], entry.RegionNumber[slot], regionOffset, columns[i], iot);
        if (sc != StatusCode::Success) {
            if (unreadColumns)
                *unreadColumns |= 1u << i;
            if (failed == StatusCode::Success)
                failed = sc;
        }
    }
    if (failed != StatusCode::Success)
        return failed;
    DataWindow p(columnBytes, 0, columnBytes);
    std::unique_ptr<DataWindow> q;
    if (shape.dual)
        q = std::make_unique<DataWindow>(columnBytes, 0, columnBytes);
    StatusCode sc = computeParity(shape, columns, *m_zeroed_window, p, q.get());
    if (sc != StatusCode::Success)
        return sc;

    uint32_t slots[2] = {};
    DataWindow* parity[2] = {&p, q.get()};
    bool differs[2] = {false, false};
    for (uint32_t c = 0; c < (shape.dual ? 2u : 1u); ++c) {
        sc = c == 0 ? entry.CalculatePrimaryRedundancyRegion(start32, slots[c])
                    : entry.CalculateSecondaryRedundancyRegion(start32, slots[c]);
        DataWindow stored(columnBytes, 0, columnBytes);
        if (sc == StatusCode::Success)
            sc = rm->ReadData(entry.LogicalDisk[slots[c]], entry.RegionNumber[slots[c]], regionOffset, stored, iot);
        // A parity column that is gone is the rebuild's to make; the other
        // one is still checked.
        if (sc == StatusCode::ZM_UnusableRegion || sc == StatusCode::DiskNotPresent)
            continue;
        if (sc != StatusCode::Success)
            return sc;
        differs[c] = stored.CompareContents(*parity[c]) != StatusCode::Success;
        consistent = consistent && !differs[c];
    }
    if (consistent || !repair)
        return StatusCode::Success;
    const StripeLineRecord::Hold inFlight(z, start32, bytes);
    for (uint32_t c = 0; c < 2; ++c) {
        if (!differs[c])
            continue;
        sc = rm->WriteData(entry.LogicalDisk[slots[c]], entry.RegionNumber[slots[c]], regionOffset, *parity[c], iot);
        if (sc != StatusCode::Success) {
            ZM_ERROR("ResyncStripeLines: Zone %lu, lines %lu+%lu: parity write failed - %s\n", zone, start, length,
                     sc.Dump().c_str());
            return sc;
        }
    }
    return StatusCode::Success;
}

uint32_t ZoneManager::StripeUnitBytes(const ZoneTable::ZoneTableEntry& entry)
{
    const StripeGeometry& g = entry.Geometry();
    return g.striped ? static_cast<uint32_t>(g.unitBytes()) : 0;
}
