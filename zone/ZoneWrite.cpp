// Zone writes: checked, stamped, cut at region rows, each piece stripe-locked
// and laid out by WriteRegionData. The ten write dispatcher threads share the
// partial stripe lines at the ends of their pieces through the writer-waiter
// slots, so that sequential host writes spread over them are written as whole
// lines from memory instead of reading the rest of each line first.

#include "zone/ZoneConsole.h"
#include "zone/ZoneManager.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "buffers/DataWindow.h"
#include "include/AssertReport.h"
#include "include/DrivePackInfo.h"
#include "sim/platform.h"
#include "util/ExtendingLockObject.h"
#include "util/IOTracker.h"
#include "zone/LayoutManager.h"
#include "zone/UnreadableLines.h"
#include "zone/ZoneTrace.h"

namespace {

constexpr const char* kSourceName = ovuSourceFile(__FILE__);

// The format must be a string literal, because it is joined to the "%s:%u " prefix at compile
// time. The ## before __VA_ARGS__ drops the comma when a message has no arguments.
#define ZW_ERROR(format, ...) \
    tracef(zoneTraceErrorFlow, "%s:%u " format, kSourceName, unsigned(__LINE__), ##__VA_ARGS__)

using Entry = ZoneTable::ZoneTableEntry;

constexpr const char kWriterPrefix[] = "tWPThread";
// sizeof counts the terminating zero, so one is taken off: nine characters, which puts the slot
// digit at index 9 of a task name.
constexpr size_t kWriterPrefixLength = sizeof kWriterPrefix - 1;
// More writers than this waiting at once and a writer does not wait.
constexpr uint8_t kMaxWaiting = 5;

bool tracing(const Trace& t) { return Trace::IsEnabled() && t.IsTracing(); }

// One cooperation line: "WriteDataNoLock: Thread n" and the rest.
void coopTrace(Trace& t, int slot, const char* format, ...)
{
    if (!tracing(t))
        return;
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    tracef(t, "WriteDataNoLock: Thread %d%s\n", slot, text);
}

// The unit a cooperating writer completes: a stripe line, or for dual
// parity a whole parity group.
uint32_t writeUnit(const Entry& e, bool dual)
{
    const StripeGeometry& g = e.Geometry();
    return static_cast<uint32_t>(dual ? g.unitBytes() : g.lineBytes());
}

// Holds a slot's mutex and then the task lock, released in reverse order.
class SlotHold
{
public:
    explicit SlotHold(SEM_ID* mutex) : m_mutex(mutex)
    {
        if (m_mutex)
            vxworks_lock(m_mutex);
        taskRtpLock();
    }
    ~SlotHold()
    {
        taskRtpUnlock();
        if (m_mutex)
            vxworks_unlock(m_mutex);
    }
    // A copy would release both locks a second time.
    SlotHold(const SlotHold&) = delete;
    SlotHold& operator=(const SlotHold&) = delete;

private:
    SEM_ID* m_mutex;
};

class TaskLockHold
{
public:
    TaskLockHold() { taskRtpLock(); }
    ~TaskLockHold() { taskRtpUnlock(); }
    TaskLockHold(const TaskLockHold&) = delete;
    TaskLockHold& operator=(const TaskLockHold&) = delete;
};

}  // namespace

// One piece of a cooperating writer.
struct ZoneManager::CoopPiece
{
    int slot = -1;
    unsigned long zone = 0;
    // The window as recorded, which stays unchanged while active shrinks or grows.
    DataWindow* piece = nullptr;
    // What this writer writes: [start, end) of the zone, over `active`.
    uint32_t start = 0;
    uint32_t end = 0;
    DataWindow active;
    uint32_t unit = 0;
    uint32_t line = 0;
    bool dual = false;
    // The neighbours' pieces taken from, to hand them a failure.
    struct Taken
    {
        int slot = -1;
        uint32_t writeStart = 0;
        // Entry 0 is the neighbour in front, entry 1 the one behind. A slot of -1 means nothing
        // was taken on that side.
        uint32_t writeEnd = 0;
    } taken[2];
    StatusCode neighbourResult = StatusCode::Success;
};

// "tWPThread3" gives 3, while "tWPThread12", a bare prefix and a null name give -1, which keeps
// the task out of cooperation. The result is used as an index into m_writerWaiters.
int ZoneManager::WriterSlotOf(const char* name)
{
    // Exactly one digit after the prefix: a longer name would share a slot.
    if (!name || std::strncmp(name, kWriterPrefix, kWriterPrefixLength) != 0)
        return -1;
    const char digit = name[kWriterPrefixLength];
    // For a bare prefix the digit is the terminating zero and the test stops there, so the
    // character after it is not read.
    if (digit < '0' || digit > '9' || name[kWriterPrefixLength + 1] != '\0')
        return -1;
    return digit - '0';
}

// Holds the zone table lock shared for the whole write. The null stripeLocks makes WriteDataNoLock
// lock and unlock each stripe itself.
StatusCode ZoneManager::WriteData(unsigned long zone, unsigned long zoneOffset, DataWindow& data, IOTracker& iot)
{
    ExtendingLockObject::SharedLockInstance hold(&mZoneTable.eZoneTableLock, iot);
    return WriteDataNoLock(zone, zoneOffset, data, iot, nullptr);
}

// The recorded window points at a local of the write loop, so the slot must be cleared before that
// local goes away. Once recorded is false, takeFront and takeEnd pass over the slot.
void ZoneManager::clearRecorded(int slot, const char* why)
{
    {
        TaskLockHold hold;
        m_writerWaiters[slot].recorded = false;
        m_writerWaiters[slot].window = nullptr;
    }
    coopTrace(zoneTraceVRBMFlow, slot, " invalidating recorded range since %s", why);
}

// Must run before the stripe lock is asked for. A writer that already holds the lock can then find
// this piece and take from it while this writer is still blocked.
void ZoneManager::recordPiece(CoopPiece& p)
{
    WriterWaiter& me = m_writerWaiters[p.slot];
    int woken = -1;
    {
        SlotHold hold(&me.mutex);
        me.recorded = true;
        me.waiting = false;
        me.zone = p.zone;
        me.window = p.piece;
        // Two ranges start out equal. writeStart and writeEnd stay as recorded and identify the
        // piece; ownStart and ownEnd close in as neighbours take data, and what lies between them
        // is left for this writer.
        me.writeStart = me.ownStart = p.start;
        me.writeEnd = me.ownEnd = p.end;
        me.takenResult = StatusCode::Success;
        // A writer waiting for the data that begins where this piece begins.
        for (unsigned j = 0; j < WriterSlots; ++j) {
            WriterWaiter& w = m_writerWaiters[j];
            // A waiter that still owns 10000 to 18000 (hex) is woken by a piece starting at 18000.
            // The match is on the waiter's end, so this loop does not wake one that lacks just its
            // front; that one looks again when its wait runs out.
            if (int(j) != p.slot && w.recorded && w.waiting && w.zone == p.zone && w.ownEnd == p.start) {
                // Cleared together with the give, so another writer recording a piece does not
                // wake the same waiter again.
                w.waiting = false;
                semGive(w.sem);
                woken = int(j);
                break;
            }
        }
    }
    coopTrace(zoneTraceVRBMFlow, p.slot, " recording write to a striped Zone from %x to %x partialWindow=%x",
              unsigned(p.start), unsigned(p.end), unsigned(p.end - p.start));
    if (woken >= 0)
        coopTrace(zoneTraceVRBLShared, p.slot, " Waking Thread %d", woken);
}

// Called once the stripe lock is held, to learn what neighbours took while this writer was
// blocked. False means nothing is left to write. With lines of 10000 hex, a neighbour ending at
// 4000 takes all of a piece from 4000 to 10000: ownStart becomes 10000, equal to ownEnd.
bool ZoneManager::checkOwnPart(CoopPiece& p)
{
    WriterWaiter& me = m_writerWaiters[p.slot];
    uint32_t ownStart;
    uint32_t ownEnd;
    {
        SlotHold hold(&me.mutex);
        ownStart = me.ownStart;
        ownEnd = me.ownEnd;
        // Read even if the whole piece was taken, since the host's write must still fail when the
        // neighbour could not write that data.
        p.neighbourResult = me.takenResult;
        if (ownEnd <= ownStart) {
            // The slot is given up here because the caller skips clearRecorded when there is
            // nothing to write.
            me.recorded = false;
            me.window = nullptr;
        }
    }
    if (ownStart == p.start && ownEnd == p.end)
        return true;
    if (ownEnd <= ownStart) {
        coopTrace(zoneTraceVRBMFlow, p.slot, " all remaining data processed by other threads");
        return false;
    }
    coopTrace(zoneTraceVRBMFlow, p.slot,
              " recorded range has been altered by another thread, now from %x to %x activeWindow=%x",
              unsigned(ownStart), unsigned(ownEnd), unsigned(ownEnd - ownStart));
    // The offset is relative to the recorded start, so the window has to be built before p.start
    // is moved.
    p.active = DataWindow(*p.piece, ownStart - p.start, ownEnd - ownStart);
    p.start = ownStart;
    p.end = ownEnd;
    return true;
}

// Fills the gap between the start of the unit and p.start from a piece that ends exactly there.
// With a unit of 10000 hex and a start of 18000, 8000 bytes are missing; the neighbour's ownEnd
// drops to 10000 and p.start becomes 10000. True means that the front is whole, whether or not
// anything had to be taken.
bool ZoneManager::takeFront(CoopPiece& p, bool retry)
{
    const uint32_t missing = p.start % p.unit;
    if (missing == 0)
        return true;
    WriterWaiter& me = m_writerWaiters[p.slot];
    int found = -1;
    {
        SlotHold hold(&me.mutex);
        for (unsigned j = 0; j < WriterSlots && found < 0; ++j) {
            WriterWaiter& w = m_writerWaiters[j];
            // The match uses the recorded end, not ownEnd, so a neighbour still qualifies after
            // its other end was given away. It must hold the whole missing part; parts from two
            // neighbours are not joined. The length test also keeps writeEnd - missing from
            // falling below writeStart.
            if (int(j) == p.slot || !w.recorded || w.zone != p.zone || w.writeEnd != p.start ||
                w.writeEnd - w.writeStart < missing || !w.window)
                continue;
            found = int(j);
            // Only ever lowers ownEnd, so data already given away is not handed back to its
            // writer.
            if (w.ownEnd > w.writeEnd - missing)
                w.ownEnd = w.writeEnd - missing;
            const StatusCode sc = p.active.copyEndToFront(*w.window, missing);
            OVU_ASSERT(sc == StatusCode::Success);
            p.taken[0] = {found, w.writeStart, w.writeEnd};
            p.start -= missing;
        }
    }
    if (found >= 0)
        coopTrace(retry ? zoneTraceVRBLShared : zoneTraceVRBMFlow, p.slot,
                  retry ? " +++++ Retry found missing data in Thread %d copying from end"
                        : " **** Found missing data in Thread %d copying from end",
                  found);
    else
        coopTrace(zoneTraceVRBMFlow, p.slot, " missing %x from the start of the stripe line", unsigned(missing));
    return found >= 0;
}

// The mirror of takeFront, with a piece that starts exactly at p.end. With a span of 10000 hex and
// an end of 2c000, c000 bytes are over and 4000 missing; the neighbour's ownStart and p.end both
// become 30000.
bool ZoneManager::takeEnd(CoopPiece& p, bool retry)
{
    const uint32_t span = p.dual ? p.unit : p.line;
    const uint32_t over = p.end % span;
    if (over == 0)
        return true;
    const uint32_t missing = span - over;
    WriterWaiter& me = m_writerWaiters[p.slot];
    int found = -1;
    {
        SlotHold hold(&me.mutex);
        for (unsigned j = 0; j < WriterSlots && found < 0; ++j) {
            WriterWaiter& w = m_writerWaiters[j];
            if (int(j) == p.slot || !w.recorded || w.zone != p.zone || w.writeStart != p.end ||
                w.writeEnd - w.writeStart < missing || !w.window)
                continue;
            found = int(j);
            if (w.ownStart < w.writeStart + missing)
                w.ownStart = w.writeStart + missing;
            const StatusCode sc = p.active.copyFrontToEnd(*w.window, missing);
            OVU_ASSERT(sc == StatusCode::Success);
            p.taken[1] = {found, w.writeStart, w.writeEnd};
            p.end += missing;
        }
    }
    if (found >= 0)
        coopTrace(retry ? zoneTraceVRBLShared : zoneTraceVRBMFlow, p.slot,
                  retry ? " +++++ Retry found missing data in Thread %d copying from front"
                        : " **** Found missing data in Thread %d copying from front",
                  found);
    else
        coopTrace(zoneTraceVRBMFlow, p.slot, " missing %x from the end of the stripe line", unsigned(missing));
    return found >= 0;
}

// Turning the wait on stores an empty probe, which completeLines takes as leave to wait. Turning
// it off stores one that answers false, so completeLines gives up after its first search.
void ZoneManager::setNeighbourWait(bool on)
{
    setNeighbourProbe(on ? NeighbourProbe() : NeighbourProbe([](uint32_t, uint32_t) { return false; }));
}

void ZoneManager::setNeighbourProbe(NeighbourProbe probe)
{
    // Acts on the calling task's own slot and does nothing for a task that is not a write
    // dispatcher.
    const int slot = WriterSlotOf(taskName(0));
    if (slot >= 0)
        m_writerWaiters[slot].neighbourProbe = std::move(probe);
}

// Searches both ends, waits at most once, then searches again for the ends still missing. An end
// that stays missing is no error: the piece is written with that line partial.
void ZoneManager::completeLines(CoopPiece& p)
{
    bool front = takeFront(p, false);
    bool end = takeEnd(p, false);
    if (front && end)
        return;
    WriterWaiter& me = m_writerWaiters[p.slot];
    if (me.neighbourProbe) {
        // A failed take leaves p.start and p.end where they were, so the missing byte counts can
        // be worked out again here. A finished end is passed to the probe as 0.
        const uint32_t before = front ? 0 : p.start % p.unit;
        const uint32_t span = p.dual ? p.unit : p.line;
        const uint32_t after = end ? 0 : span - p.end % span;
        if (!me.neighbourProbe(before, after)) {
            coopTrace(zoneTraceVRBMFlow, p.slot, " no neighbour can come - not waiting");
            return;
        }
    }
    {
        TaskLockHold hold;
        // Test and increment share one hold, so two writers cannot both claim the last place. With
        // five waiting, the sixth goes on with partial lines.
        if (m_waitingWriters.load() >= kMaxWaiting) {
            coopTrace(zoneTraceVRBMFlow, p.slot, " cannot wait - already max threads waiting");
            return;
        }
        m_waitingWriters.fetch_add(1);
        me.waiting = true;
    }
    // A give left over from an earlier wait that had already timed out.
    semTake(me.sem, NO_WAIT);
    coopTrace(zoneTraceVRBMFlow, p.slot, " missing data it could not find - pausing");
    // A tenth of a second in clock ticks, 6 at a rate of 60. The result is not looked at, because
    // the searches below run the same way after a give and after a timeout.
    semTake(me.sem, sysClkRateGet() / 10);
    {
        TaskLockHold hold;
        me.waiting = false;
        m_waitingWriters.fetch_sub(1);
    }
    coopTrace(zoneTraceVRBMFlow, p.slot, " wait over - rechecking");
    if (!front)
        front = takeFront(p, true);
    if (!end)
        end = takeEnd(p, true);
    if (!front || !end)
        tracef(zoneTraceVRBMFlow, "WriteDataNoLock: --- Thread %d missing data it could not find even after rechecking:%s%s\n",
               p.slot, front ? "" : " START", end ? "" : " END");
}

// Has to run before the stripe is unlocked, so that an owner blocked on the lock finds the failure
// when checkOwnPart reads takenResult.
void ZoneManager::reportToOwners(const CoopPiece& p, StatusCode result)
{
    if (result == StatusCode::Success)
        return;
    TaskLockHold hold;
    for (const CoopPiece::Taken& t : p.taken) {
        if (t.slot < 0)
            continue;
        WriterWaiter& w = m_writerWaiters[t.slot];
        // Still the piece taken from: its writer waits for our stripe lock.
        if (w.recorded && w.zone == p.zone && w.writeStart == t.writeStart && w.writeEnd == t.writeEnd)
            w.takenResult = result;
    }
}

// When stripeLocks is given, it holds one handle per region row piece, in order, and the caller
// keeps and releases those locks. A failed piece does not end the loop: later pieces are still
// written, and result keeps a failure because nothing sets it back to Success.
StatusCode ZoneManager::WriteDataNoLock(unsigned long zone, unsigned long zoneOffset, DataWindow& data,
                                        IOTracker& iot, CacheTrackerObject*** stripeLocks)
{
    const uint32_t length = data.GetLength();
    ZMWriteDataContext context(zone, zoneOffset, length);
    if (tracing(zoneTraceVRBLFlow)) {
        tracef(zoneTraceVRBLFlow, "%s\n", std::string(62, '>').c_str());
        tracef(zoneTraceVRBLFlow, "WriteDataNoLock: Zone=%lu, offset=%lx, length=%u (%s)\n", zone, zoneOffset,
               unsigned(length), (iot.getFlags() & 0x04) ? "metadata" : "userdata");
    }
    if (mZoneTable.isReadOnly()) {
        ZW_ERROR("WriteDataNoLock: ZoneManager in read only mode - returning error\n");
        return StatusCode::ReadOnlyMode;
    }
    Entry entry;
    uint32_t z = static_cast<uint32_t>(zone);
    // A zone number over 32 bits is refused here, as the narrowed z could name a different zone.
    StatusCode sc = zone <= UINT32_MAX ? mZoneTable.LookupZone(z, entry) : StatusCode::InvalidZoneNumber;
    if (sc != StatusCode::Success) {
        ZW_ERROR("Zone lookup failure - %s\n", sc.Dump().c_str());
        return sc;
    }
    // Without a sum that could wrap past 32 bits.
    const uint64_t zoneSize = entry.GetStoredBytes();
    // The first test keeps the subtraction from wrapping. In a zone of 100000 hex bytes, a write
    // of 200 at fff00 has room for 100 and is refused.
    if (zoneOffset >= zoneSize || length > zoneSize - zoneOffset) {
        ZW_ERROR("ZoneOverflow: write end=%llu, zone size=%llu\n",
                 static_cast<unsigned long long>(zoneOffset) + length, static_cast<unsigned long long>(zoneSize));
        return StatusCode::ZoneOverflow;
    }
    mZoneTable.StampLastWritten(z, static_cast<uint32_t>(getTimeSecond()));
    const uint32_t boundary = entry.GetRegionBoundary();
    // Must come before the loop, which divides by the boundary.
    if (boundary == 0) {
        ZW_ERROR("Zone %lu: regionBoundary = 0\n", zone);
        return StatusCode::BadMetadata;
    }

    const uint32_t type = entry.GetRedundancy();
    const uint8_t rank = ZoneTable::RedundancyRank(type);
    // These compare ranks from RedundancyOrder, not the raw type values, so the result depends on
    // the order of that table.
    const bool striped = rank > ZoneTable::RedundancyOrder[Entry::Mirrored3];
    const bool dual = rank >= ZoneTable::RedundancyOrder[Entry::DRStripe4];
    const int slot = WriterSlotOf(taskName(0));
    const bool cooperate = coopEnabled() && striped && slot >= 0 && zone != 1;
    const unsigned tolerance = entry.DualRedundancy() ? 2 : 1;

    StatusCode result = StatusCode::Success;
    uint32_t cur = static_cast<uint32_t>(zoneOffset);
    uint32_t left = length;
    uint32_t lockIndex = 0;
    while (left > 0) {
        // With a boundary of 100000 hex, a write of 90000 at 1c0000 is cut to 40000, up to the
        // row's end, and the other 50000 starts the next row at 200000.
        const uint32_t pieceLen = std::min(left, boundary - cur % boundary);
        DataWindow piece(data, cur - static_cast<uint32_t>(zoneOffset), pieceLen);
        LayoutManager::GetInstance()->AvoidRepairOverlap(z, cur, piece);

        CoopPiece p;
        p.slot = slot;
        p.zone = zone;
        p.piece = &piece;
        p.start = cur;
        p.end = cur + pieceLen;
        p.dual = dual;
        if (cooperate) {
            p.unit = writeUnit(entry, dual);
            p.line = static_cast<uint32_t>(entry.Geometry().lineBytes());
            recordPiece(p);
        }

        CacheTrackerObject** handle = nullptr;
        if (stripeLocks) {
            handle = stripeLocks[lockIndex++];
        } else {
            sc = LockStripe(zone, cur, pieceLen, handle, iot);
            if (sc != StatusCode::Success) {
                ZW_ERROR("LockStripe failed error = %s\n", sc.Dump().c_str());
                if (cooperate)
                    clearRecorded(slot, "LockStripe failed");
                return sc;
            }
        }

        bool write = true;
        if (cooperate) {
            write = checkOwnPart(p);
            if (p.neighbourResult != StatusCode::Success)
                result = p.neighbourResult;
        }
        if (write) {
            // If neighbours took part of the piece, checkOwnPart has already set active to the
            // remainder, and the full window must not replace it.
            if (!cooperate || (p.start == cur && p.end == cur + pieceLen))
                p.active = piece;
            if (cooperate)
                completeLines(p);
            if (tracing(zoneTraceVRBHData)) {
                uint8_t* first = nullptr;
                uint32_t len = 0;
                p.active.begin(first, len);
                uint32_t word = 0;
                if (first && len >= sizeof word)
                    std::memcpy(&word, first, sizeof word);
                tracef(zoneTraceVRBHData, "Source Write buffer start addr = %p\n", static_cast<void*>(first));
                tracef(zoneTraceVRBHData, "Source Write buffer start data = %x\n", unsigned(word));
            }
            unsigned int failures = 0;
            WriteRegionData(zone, p.start, p.active, iot, failures);
            StatusCode pieceResult = StatusCode::Success;
            // With a tolerance of 1, two failures are a WriteError; with 2, they are still
            // accepted.
            if (failures > tolerance) {
                if (tracing(zoneTraceErrorFlow)) {
                    ZW_ERROR("Too many write failures (%u): Unrecoverable WriteError\n", failures);
                    zoneTraceErrorFlow << entry << std::endl;
                }
                pieceResult = StatusCode::WriteError;
                result = pieceResult;
            } else if (!striped) {
                // A copy holds the piece again. Striped lines see to their
                // own marks as they are written.
                UnreadableLines::GetInstance()->Rewritten(z, p.start, p.active.GetLength());
            }
            if (cooperate) {
                reportToOwners(p, pieceResult);
                // A neighbour that wrote part of this piece meanwhile can
                // only have done so before this writer held the lock; look
                // once more as the slot is given up.
                StatusCode late;
                {
                    TaskLockHold hold;
                    late = m_writerWaiters[slot].takenResult;
                }
                if (late != StatusCode::Success)
                    result = late;
                clearRecorded(slot, "write complete");
            }
        }
        if (!stripeLocks) {
            sc = UnlockStripe(zone, handle, iot);
            if (sc != StatusCode::Success) {
                ZW_ERROR("UnlockStripe failed error = %s\n", sc.Dump().c_str());
                return sc;
            }
        }
        // Uses the range as written, including data taken from neighbours. If the whole piece was
        // taken, this is left to the writer that took it.
        if (write) {
            sc = LayoutManager::GetInstance()->UpdateRepairData(z, p.start, p.active, iot);
            if (sc != StatusCode::Success) {
                ZW_ERROR("UpdateRepairData failed with error code %s\n", sc.Dump().c_str());
                result = sc;
            }
        }
        // Progress follows the host's request, not p.start and p.end, which may have moved as data
        // changed hands.
        left -= pieceLen;
        cur += pieceLen;
    }
    if (tracing(zoneTraceVRBLFlow))
        tracef(zoneTraceVRBLFlow, "%s\n", std::string(62, '<').c_str());
    return result;
}
