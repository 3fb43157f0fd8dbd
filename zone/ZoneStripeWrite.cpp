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

struct StripeShape
{
    bool dual;
    uint32_t width;
    uint32_t dataColumns;
    // Lines of one parity group, and the leading all-zero columns that make
    // the dual-parity sources up to it.
    uint32_t groupLines;
    uint32_t zeroColumns;
};

bool stripeShape(uint32_t type, StripeShape& s)
{
    switch (type) {
    case Entry::HStripe3: s = {false, 3, 2, 1, 0}; return true;
    case Entry::HStripe4: s = {false, 4, 3, 1, 0}; return true;
    case Entry::HStripe5: s = {false, 5, 4, 1, 0}; return true;
    case Entry::HStripe7: s = {false, 7, 6, 1, 0}; return true;
    case Entry::HStripe9: s = {false, 9, 8, 1, 0}; return true;
    case Entry::DRStripe4: s = {true, 4, 2, 2, 0}; return true;
    case Entry::DRStripe5: s = {true, 5, 3, 4, 1}; return true;
    case Entry::DRStripe6: s = {true, 6, 4, 4, 0}; return true;
    case Entry::DRStripe8: s = {true, 8, 6, 6, 0}; return true;
    case Entry::DRStripe10: s = {true, 10, 8, 10, 2}; return true;
    default: return false;
    }
}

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
        const StatusCode sc = RegionManager::GetInstance()->WriteDataParallel(m_requests, m_count, iot);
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

// The blocks of [start, end) of a line, each from its own region, read
// together in batches of at most one request a disk slot. False when a
// block's slot cannot be computed or a batch fails: the caller then reads
// block by block, which handles every failure.
bool readBlocksTogether(DataWindow& window, unsigned long windowOffset, unsigned long start, unsigned long end,
                        const Entry& entry, unsigned long lineBytes, unsigned long regionBoundary, bool dual,
                        IOTracker& iot)
{
    constexpr uint32_t kBatch = DiskManager::NumSlots;
    std::optional<DataWindow> subs[kBatch];
    _IORequest requests[kBatch];
    for (unsigned long cur = start; cur < end;) {
        uint32_t n = 0;
        for (; n < kBatch && cur < end; ++n) {
            const uint32_t piece =
                static_cast<uint32_t>(std::min<unsigned long>(kBlock - cur % kBlock, end - cur));
            uint32_t slot = 0;
            if (entry.CalculateDataRegion(static_cast<uint32_t>(cur), slot) != StatusCode::Success)
                return false;
            if (dual) {
                tracef(zoneTraceVRBMFlow, "ReadPartialLineDR: currentZoneOffset=%lu readLength=%lu thread=%s\n", cur,
                       static_cast<unsigned long>(piece), selfName());
                tracef(zoneTraceVRBMFlow, "ReadPartialLineDR: logicalDisk=%u thread=%s\n",
                       unsigned(entry.LogicalDisk[slot]), selfName());
            }
            subs[n].emplace(window, static_cast<uint32_t>(cur - windowOffset), piece);
            _IORequest& r = requests[n];
            r = _IORequest{};
            r.logicalDisk = entry.LogicalDisk[slot];
            r.regionNumber = entry.RegionNumber[slot];
            r.regionOffset = static_cast<uint32_t>((cur % regionBoundary) / lineBytes * kBlock + cur % kBlock);
            r.window = &*subs[n];
            r.status = StatusCode::Success;
            cur += piece;
        }
        if (RegionManager::GetInstance()->ReadDataParallel(requests, n, iot) != StatusCode::Success)
            return false;
    }
    return true;
}

// P (and Q) of whole lines dealt into the data columns. The zero columns of
// the dual-parity types may be longer than the zeroed window: joined from it.
StatusCode computeParity(const StripeShape& shape, std::vector<DataWindow>& columns, DataWindow& zeroed,
                         DataWindow& p, DataWindow* q)
{
    const uint32_t columnBytes = p.GetLength();
    DataWindow zero;
    std::vector<DataWindow*> sources;
    for (uint32_t i = 0; i < shape.zeroColumns; ++i)
        sources.push_back(&zero);
    for (DataWindow& c : columns)
        sources.push_back(&c);
    if (!shape.dual) {
        const StatusCode sc = p.XOR(sources.data(), shape.dataColumns);
        if (sc != StatusCode::Success)
            ZM_ERROR("WriteRegionData XOR failed, error = %s\n", sc.Dump().c_str());
        return sc;
    }
    for (uint32_t left = shape.zeroColumns ? columnBytes : 0; left > 0;) {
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

}  // namespace

void ZoneManager::WriteRegionData(unsigned long zone, unsigned long zoneOffset, DataWindow& data, IOTracker& iot,
                                  unsigned int& failures)
{
    const uint64_t zoneSize = SystemDrivePackInfo.GetZoneSize();
    const uint64_t regionSize = SystemDrivePackInfo.GetRegionSize();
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

    const uint32_t type = entry.GetRedundancy();
    StripeShape shape{};
    const bool striped = stripeShape(type, shape);
    if (!striped && type != Entry::None && type != Entry::SelfMirrored && type != Entry::Mirrored &&
        type != Entry::Mirrored3) {
        ZM_ERROR("Unsupported redundancy type (%u)\n", unsigned(type));
        failures += kPieceLost;
        return;
    }
    if (!striped) {
        // A piece that ran past its region would land in the next region's
        // padding or data: the caller cuts at region rows.
        const uint32_t regionOffset = static_cast<uint32_t>(zoneOffset % regionSize);
        if (length > regionSize - regionOffset) {
            ZM_ERROR("WriteRegionData: Zone %lu, offset %lu, length %lu crosses a region\n", zone, zoneOffset,
                     static_cast<unsigned long>(length));
            failures += kPieceLost;
            return;
        }
        const uint32_t off32 = static_cast<uint32_t>(zoneOffset);
        uint32_t slots[3] = {};
        StatusCode slotStatus[3] = {entry.CalculateDataRegion(off32, slots[0]), StatusCode::Success,
                                    StatusCode::Success};
        if (type == Entry::None) {
            serialWrite({zone, "WriteRegionData error on Zone %lu, offset %lu - %s\n", zoneOffset, zoneOffset, 0, false},
                        slotStatus[0], entry, slots[0], regionOffset, data, iot, failures);
            return;
        }
        slotStatus[1] = entry.CalculatePrimaryRedundancyRegion(off32, slots[1]);
        const uint32_t copies = type == Entry::Mirrored3 ? 3 : 2;
        if (copies == 3)
            slotStatus[2] = entry.CalculateSecondaryRedundancyRegion(off32, slots[2]);

        if (type != Entry::SelfMirrored && (parallelIOsAllowed() || zone == 1) && !iot.isMeta()) {
            RequestList list;
            for (uint32_t c = 0; c < copies; ++c)
                list.offer(slotStatus[c], entry, slots[c], regionOffset, &data);
            if (list.write(iot, failures))
                return;
        }
        // The serial pass rewrites every copy and counts afresh.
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
            serialWrite({zone, messages[copies == 3][c], zoneOffset, zoneOffset, c, true}, slotStatus[c], entry,
                        slots[c], regionOffset, data, iot, failures);
        return;
    }

    if (iot.isMeta())
        reportUnaryAssertion(kSourceName, __LINE__, __func__, "!iot.isMeta()");
    const uint64_t boundary = entry.GetRegionBoundary();
    if (boundary == 0) {
        ZM_ERROR("Zone %lu: regionBoundary = 0\n", zone);
        failures += kPieceLost;
        return;
    }
    const uint32_t d = shape.dataColumns;
    const uint64_t lineBytes = uint64_t(d) * kBlock;
    const uint64_t unit = lineBytes * shape.groupLines;
    const uint64_t end = zoneOffset + length;
    const uint64_t lineStart = zoneOffset / unit * unit;
    const uint64_t lineEnd = (end + unit - 1) / unit * unit;
    tracef(zoneTraceVRBHFlow, "WriteRegionData: zoneOffset from %lu to %lu, startComplete=%lu, endComplete=%lu\n",
           zoneOffset, static_cast<unsigned long>(end), static_cast<unsigned long>((zoneOffset + unit - 1) / unit * unit),
           static_cast<unsigned long>(end / unit * unit));
    // The columns of one piece are one region each.
    if (lineStart / boundary != (lineEnd - 1) / boundary) {
        ZM_ERROR("WriteRegionData: Zone %lu, offset %lu, length %lu crosses a region row\n", zone, zoneOffset,
                 static_cast<unsigned long>(length));
        failures += kPieceLost;
        return;
    }

    // The old data around the piece. Blocks of lines that lost their
    // redundancy have none to give: they go down as zeros and stay
    // unreadable, so that the line's parity matches what it holds and no
    // rebuild from stale parity is laid down as good data.
    UnreadableLines* unreadable = UnreadableLines::GetInstance();
    auto fillIn = [&](DataWindow& window, uint64_t from, uint64_t to) -> StatusCode {
        auto read = [&](uint64_t a, uint64_t b) -> StatusCode {
            return shape.dual ? ReadPartialLineDR(window, from, a, b, entry, shape.width, boundary, iot)
                              : ReadPartialLine(window, from, a, b, entry, shape.width, boundary, iot);
        };
        if (!unreadable->Overlaps(static_cast<uint32_t>(zone), from, to - from))
            return read(from, to);
        // By sector: a copy that could not read one marks just that sector.
        constexpr uint64_t kSector = 512;
        for (uint64_t cur = from; cur < to;) {
            const uint64_t next = std::min<uint64_t>(to, cur / kSector * kSector + kSector);
            if (unreadable->Overlaps(static_cast<uint32_t>(zone), cur, next - cur)) {
                DataWindow lost(window, static_cast<uint32_t>(cur - from), static_cast<uint32_t>(next - cur));
                lost.ZeroInit();
            } else if (const StatusCode sc = read(cur, next); sc != StatusCode::Success) {
                return sc;
            }
            cur = next;
        }
        return StatusCode::Success;
    };

    // The piece completed to whole lines.
    DataWindow line;
    std::unique_ptr<DataWindow> head;
    std::unique_ptr<DataWindow> tail;
    if (zoneOffset != lineStart) {
        const uint32_t n = static_cast<uint32_t>(zoneOffset - lineStart);
        head = std::make_unique<DataWindow>(n, 0, n);
        const StatusCode sc = fillIn(*head, lineStart, zoneOffset);
        if (sc != StatusCode::Success) {
            ZM_ERROR("WriteRegionData start fill-in failed - %s\n", sc.Dump().c_str());
            failures += kPieceLost;
            return;
        }
        line.add(*head);
    }
    line.add(data);
    if (end < lineEnd) {
        const uint32_t n = static_cast<uint32_t>(lineEnd - end);
        tail = std::make_unique<DataWindow>(n, 0, n);
        const StatusCode sc = fillIn(*tail, end, lineEnd);
        if (sc != StatusCode::Success) {
            tracef(zoneTraceVRBLFlow, "WriteRegionData end fill-in failed\n");
            failures += kPieceLost;
            return;
        }
        line.add(*tail);
    }

    // Column i gets blocks i, i + d, ... of the line window, as views.
    const uint32_t blocks = static_cast<uint32_t>((lineEnd - lineStart) / kBlock);
    const uint32_t columnBytes = blocks / d * kBlock;
    std::vector<DataWindow> columns(d);
    line.buildStripeWindows(0, kBlock, blocks, columns, d, 0);

    DataWindow p(columnBytes, 0, columnBytes);
    std::unique_ptr<DataWindow> q;
    if (shape.dual)
        q = std::make_unique<DataWindow>(columnBytes, 0, columnBytes);
    if (computeParity(shape, columns, *m_zeroed_window, p, q.get()) != StatusCode::Success) {
        failures += kPieceLost;
        return;
    }

    const uint32_t regionOffset = static_cast<uint32_t>((lineStart % boundary) / lineBytes * kBlock);
    const uint32_t start32 = static_cast<uint32_t>(lineStart);
    std::vector<uint32_t> dataSlots(d);
    std::vector<StatusCode> dataStatus(d);
    for (uint32_t i = 0; i < d; ++i)
        dataStatus[i] = entry.CalculateDataRegion(start32 + i * kBlock, dataSlots[i]);
    uint32_t pSlot = 0;
    uint32_t qSlot = 0;
    const StatusCode pStatus = entry.CalculatePrimaryRedundancyRegion(start32, pSlot);
    const StatusCode qStatus =
        shape.dual ? entry.CalculateSecondaryRedundancyRegion(start32, qSlot) : StatusCode::Success;

    // Named in battery-backed memory until the last column is down: a power
    // cut in between leaves lines whose parity is made good at the next load.
    const StripeLineRecord::Hold inFlight(static_cast<uint32_t>(zone), start32,
                                          static_cast<uint32_t>(lineEnd - lineStart));
    if (parallelIOsAllowed() || zone == 1) {
        tracef(zoneTraceVRBMFlow, "WriteRegionData: Stepping through windows to do parallel writes\n");
        RequestList list(shape.dual);
        for (uint32_t i = 0; i < d; ++i)
            list.offer(dataStatus[i], entry, dataSlots[i], regionOffset, &columns[i]);
        list.offer(pStatus, entry, pSlot, regionOffset, &p);
        if (shape.dual)
            list.offer(qStatus, entry, qSlot, regionOffset, q.get());
        if (list.write(iot, failures)) {
            std::vector<bool> lost(d + (shape.dual ? 2 : 1));
            for (uint32_t i = 0; i < d; ++i)
                lost[i] = dataStatus[i] != StatusCode::Success;
            lost[d] = pStatus != StatusCode::Success;
            if (shape.dual)
                lost[d + 1] = qStatus != StatusCode::Success;
            noteLinesWritten(zone, lineStart, lineEnd, zoneOffset, end, d, lost);
            return;
        }
    }

    tracef(zoneTraceVRBMFlow, "WriteRegionData: Stepping through windows to do serial writes\n");
    failures = 0;
    const SerialWrite parityWrite{zone, "WriteRegionData error on Zone %lu, offset %lu - %s\n",
                                  static_cast<unsigned long>(lineStart), 0, 1, true};
    std::vector<bool> lost(d + (shape.dual ? 2 : 1), true);
    if (!shape.dual)
        lost[d] = !serialWrite({zone, parityWrite.message, parityWrite.tracedOffset, zoneOffset, 1, true}, pStatus,
                               entry, pSlot, regionOffset, p, iot, failures);
    for (uint32_t i = 0; i < d; ++i) {
        const unsigned long at = static_cast<unsigned long>(lineStart + i * kBlock);
        lost[i] = !serialWrite({zone, "WriteRegionOriginalData error on Zone %lu, offset %lu - %s\n", at, at, 0, true},
                               dataStatus[i], entry, dataSlots[i], regionOffset, columns[i], iot, failures);
    }
    if (shape.dual) {
        const unsigned long at = static_cast<unsigned long>(lineStart);
        lost[d] = !serialWrite({zone, parityWrite.message, at, at, 1, true}, pStatus, entry, pSlot, regionOffset, p,
                               iot, failures);
        lost[d + 1] = !serialWrite({zone, parityWrite.message, at, at, 2, true}, qStatus, entry, qSlot, regionOffset,
                                   *q, iot, failures);
    }
    noteLinesWritten(zone, lineStart, lineEnd, zoneOffset, end, d, lost);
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
    if (stripeWidth <= parityColumns || regionBoundary == 0 || startOffset < windowOffset ||
        endOffset - windowOffset > window.GetLength())
        return StatusCode::InternalError;
    const unsigned long lineBytes = (stripeWidth - parityColumns) * kBlock;
    // More than one block: one disk round trip instead of one per block.
    if (parallelIOsAllowed() && startOffset / kBlock != (endOffset - 1) / kBlock &&
        readBlocksTogether(window, windowOffset, startOffset, endOffset, entry, lineBytes, regionBoundary, dual, iot))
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
            const uint32_t regionOffset =
                static_cast<uint32_t>((cur % regionBoundary) / lineBytes * kBlock + cur % kBlock);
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
    StripeShape shape{};
    if (!stripeShape(entry.GetRedundancy(), shape))
        return StatusCode::UnsupportedZoneType;
    const uint64_t boundary = entry.GetRegionBoundary();
    const uint32_t d = shape.dataColumns;
    const uint64_t lineBytes = uint64_t(d) * kBlock;
    const uint64_t unit = lineBytes * shape.groupLines;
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
    const uint32_t blocks = bytes / kBlock;
    const uint32_t columnBytes = blocks / d * kBlock;
    std::vector<DataWindow> columns(d);
    line.buildStripeWindows(0, kBlock, blocks, columns, d, 0);
    const uint32_t regionOffset = static_cast<uint32_t>((start % boundary) / lineBytes * kBlock);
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
    StripeShape shape{};
    if (!stripeShape(entry.GetRedundancy(), shape))
        return 0;
    return shape.dataColumns * kBlock * shape.groupLines;
}
