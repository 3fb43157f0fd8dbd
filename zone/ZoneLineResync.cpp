// Stripe lines made consistent again: the lines a power cut left in flight,
// at pack load, and the parity pass of a zone scrub, which finds and repairs
// what the record of lines in flight did not name.

#include <sstream>
#include <string>
#include <vector>

#include "buffers/CacheTrackerObject.h"
#include "include/DrivePackInfo.h"
#include "include/HexPrint.h"
#include "pack/DiskPackManager.h"
#include "pack/EventLogManager.h"
#include "include/SystemState.h"
#include "util/ExtendingLockObject.h"
#include "util/IOTracker.h"
#include "zone/StripeLineRecord.h"
#include "zone/UnreadableLines.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTrace.h"

namespace {

constexpr const char* kSourceName = ovuSourceFile(__FILE__);

#define ZR_ERROR(format, ...) \
    tracef(zoneTraceErrorFlow, "%s:%u " format, kSourceName, unsigned(__LINE__), ##__VA_ARGS__)

void post(const std::string& text)
{
    if (EventLogManager* log = SystemState::GetInstance()->pEventLog)
        log->PostEvent(text.c_str());
}

std::string linesText(unsigned long zone, unsigned long start, unsigned long length)
{
    std::ostringstream text;
    text << "zone " << zone << " lines at " << HexPrint(static_cast<uint32_t>(start), 2) << "+"
         << HexPrint(static_cast<uint32_t>(length), 2);
    return text.str();
}

}  // namespace

void ZoneManager::recordUnreadable(unsigned long zone, unsigned long start, unsigned long end, uint32_t dataColumns,
                                   uint32_t columns)
{
    UnreadableLines::GetInstance()->Record({static_cast<uint32_t>(zone), static_cast<uint32_t>(start),
                                            static_cast<uint32_t>(start), static_cast<uint32_t>(end), dataColumns,
                                            columns});
    std::ostringstream text;
    text << "ZM: " << linesText(zone, start, end - start) << " lost their redundancy (column mask " << columns << "): unreadable until rewritten";
    ZR_ERROR("%s\n", text.str().c_str());
    post(text.str());
}

void ZoneManager::RecordUnreadableBytes(unsigned long zone, unsigned long start, unsigned long end)
{
    // Lines of one block with its one column marked: every byte of the
    // range, and neighbouring ranges merge.
    UnreadableLines::GetInstance()->Record({static_cast<uint32_t>(zone), 0, static_cast<uint32_t>(start), static_cast<uint32_t>(end), 1, 1});
    std::ostringstream text;
    text << "ZM: zone " << zone << " bytes at " << HexPrint(static_cast<uint32_t>(start), 2) << "+"
         << HexPrint(static_cast<uint32_t>(end - start), 2) << " could not be copied: unreadable until rewritten";
    ZR_ERROR("%s\n", text.str().c_str());
    post(text.str());
}

void ZoneManager::noteLinesWritten(unsigned long zone, unsigned long start, unsigned long end,
                                   unsigned long written, unsigned long writtenEnd, uint32_t dataColumns,
                                   const std::vector<bool>& lost)
{
    const size_t parityColumns = lost.size() - dataColumns;
    size_t lostCount = 0;
    uint32_t lostData = 0;
    for (size_t i = 0; i < lost.size(); ++i) {
        if (!lost[i])
            continue;
        ++lostCount;
        if (i < dataColumns)
            lostData |= 1u << i;
    }
    if (lostCount <= parityColumns) {
        // Only the blocks the piece wrote whole hold data again.
        const uint64_t from = (uint64_t(written) + 4095) / 4096 * 4096;
        const uint64_t to = uint64_t(writtenEnd) / 4096 * 4096;
        if (from < to)
            UnreadableLines::GetInstance()->Rewritten(static_cast<uint32_t>(zone), from, to - from);
        return;
    }
    // The columns written hold the new data and parity; the lost ones can
    // be had neither from their disks nor from that parity.
    if (lostData != 0)
        recordUnreadable(zone, start, end, dataColumns, lostData);
}

void ZoneManager::ResyncLinesInFlight(bool tableMade)
{
    DiskPackId id;
    {
        IOTracker iot(IOTracker::READ_ONLY);
        id = DiskPackManager::GetInstance()->getDiskPackId(iot);
    }
    const uint64_t pack = uint64_t(id.word[1]) << 32 | id.word[0];
    UnreadableLines::GetInstance()->Attach(pack, tableMade);
    StripeLineRecord* record = StripeLineRecord::GetInstance();
    if (!record->Attach(pack, tableMade))
        return;
    unsigned made = 0;
    for (const StripeLineRecord::Lines& l : record->pending()) {
        IOTracker iot(IOTracker::RW);
        StatusCode sc = StatusCode::Success;
        bool consistent = true;
        bool inUse = false;
        {
            ExtendingLockObject::SharedLockInstance hold(&mZoneTable.eZoneTableLock, iot);
            uint32_t z = l.zone;
            // ZoneOne's regions went back at this load: its lines hold nothing.
            inUse = z != 1 && mZoneTable.CheckZoneValid(z) == StatusCode::Success;
            CacheTrackerObject** locks = nullptr;
            if (inUse)
                sc = LockStripe(l.zone, l.start, l.length, locks, iot);
            if (inUse && sc == StatusCode::Success) {
                uint32_t unread = 0;
                sc = ResyncStripeLines(l.zone, l.start, l.length, true, consistent, iot, &unread);
                // A column that is gone cannot be had from parity that the
                // cut may have left half new.
                if (unread != 0) {
                    ZoneTable::ZoneTableEntry entry;
                    uint32_t zz = l.zone;
                    if (mZoneTable.LookupZone(zz, entry) == StatusCode::Success)
                        recordUnreadable(l.zone, l.start, l.start + l.length, entry.GetStripeDataWidth(), unread);
                }
                const StatusCode unlocked = UnlockStripe(l.zone, locks, iot);
                if (sc == StatusCode::Success)
                    sc = unlocked;
            }
        }
        iot.commitIfDirty();
        if (inUse && sc != StatusCode::Success) {
            ZR_ERROR("ResyncLinesInFlight: %s - %s\n", linesText(l.zone, l.start, l.length).c_str(),
                     sc.Dump().c_str());
            post("ZM: Parity of " + linesText(l.zone, l.start, l.length) +
                 " in flight at a power cut could not be made consistent - " + sc.Dump());
        } else if (!consistent) {
            ++made;
            post("ZM: Parity of " + linesText(l.zone, l.start, l.length) +
                 " in flight at a power cut made consistent");
        }
        record->dropPending(l);
    }
    if (made != 0)
        tracef(zoneTraceErrorFlow, "ResyncLinesInFlight: %u stripe line ranges made consistent\n", made);
}
