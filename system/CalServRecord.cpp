// The calendar's "CALENDAR" record in zone 0 and its pack load and unload.

#include <cstring>
#include <sstream>

#include "disk/DiskPowerMgr.h"
#include "pack/Zone0InfoTable.h"
#include "pack/ZoneMetaDataTracker.h"
#include "system/CalServ.h"
#include "system/CalServTrace.h"
#include "system/SystemManager.h"
#include "util/IOTracker.h"

using calserv::dateOf;
using calserv::postEvent;

namespace {

// Eight letters and the terminating zero; ours compares the eight letters only.
const unsigned char kSignature[9] = "CALENDAR";

constexpr uint32_t kHeaderBytes = 16;
constexpr uint32_t kAlarmBytes = 16;
static_assert(kHeaderBytes + CalServ::kMaxSavedAlarms * kAlarmBytes == CalServ::kRecordBytes,
              "255 alarms fill the record");

// Lowest byte first whatever the machine's own order: 0x01020304 is stored as 04 03 02 01.
void put32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t get32(const uint8_t* at)
{
    // Each byte is widened to unsigned before its shift, as a byte of 0x80 or more shifted by 24
    // would not fit a signed int.
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

bool ours(const Zone0InfoTable::Zone0Entry* e)
{
    return e != nullptr && std::memcmp(e->userSignature, kSignature, 8) == 0;
}

ZoneMetaDataTracker* zoneCache() { return SystemManager::GetInstance()->pZoneMetaDataTracker; }

}  // namespace

bool CalServ::saveState(IOTracker& tracker)
{
    // The shared buffer and the sort both need the lock held exclusively. A true result means the
    // tracker carries changes to commit, and that includes the erase after a failed write; false
    // means nothing was touched on the disks.
    assertExclusive(__func__);
    // Before the load the record still holds the previous boot's alarms, and a save now would
    // overwrite them unread.
    if (!packLoaded)
        return false;
    const int power = DiskPowerManager::GetInstance()->GetState();
    // In the other power states the change stays in memory and reaches the record with a later
    // save.
    if (power != DiskPowerManager::FullPower && power != DiskPowerManager::Idle && power != DiskPowerManager::Waking) {
        CAL_TRACE(calTraceVrbmFlow, "CAL::saveState: skipping because disk power state is " << power);
        return false;
    }
    ZoneMetaDataTracker* cache = zoneCache();
    if (cache == nullptr) {
        CAL_ERROR("CAL::saveState: no zone metadata cache");
        return false;
    }
    Zone0InfoTable* table = Zone0InfoTable::GetInstance();
    Zone0InfoTable::Zone0Entry* entry = table->GetEntry(kEntryId);
    // Creates the entry on the first save, and also when entry 9 carries another signature.
    if (!ours(entry)) {
        CAL_TRACE(calTraceVrbmFlow, "CAL::saveState: " << "allocting ZONE 0 user structure");
        entry = table->CreateEntry(kEntryId, kRecordVersion, kRecordBytes, kSignature, tracker);
    }

    // Clears the tail, so alarms deleted since the last save leave no bytes behind; the full 4096
    // bytes are written however few alarms there are.
    std::memset(zone0Buffer, 0, kRecordBytes);
    uint32_t n = static_cast<uint32_t>(alarms.size());
    if (n > kMaxSavedAlarms) {
        std::ostringstream text;
        text << "CAL::saveState: TOO MANY ALARMS, NOT SAVING " << n - kMaxSavedAlarms << " ALARMS";
        postEvent(text.str());
        n = kMaxSavedAlarms;
    }
    // Sorted before the copy, so that a list over the limit loses its latest alarms: of 260, the
    // 255 that expire first are saved.
    sortAlarms();
    put32(zone0Buffer, kEntryId);
    put32(zone0Buffer + 4, kRecordVersion);
    put32(zone0Buffer + 8, static_cast<uint32_t>(wallTime));
    put32(zone0Buffer + 12, n);
    for (uint32_t i = 0; i < n; ++i) {
        // Alarm 2 begins at 16 + 2 * 16 = 48. Expiry is left out because the load works it out
        // from start and duration; delivery is left out too, so an alarm posted but not consumed
        // is posted again after a restart.
        uint8_t* at = zone0Buffer + kHeaderBytes + kAlarmBytes * i;
        put32(at, static_cast<uint32_t>(alarms[i].start));
        put32(at + 4, alarms[i].duration);
        put32(at + 8, alarms[i].type);
        put32(at + 12, alarms[i].source);
    }
    CAL_TRACE(calTraceVrbmFlow, "CAL::saveState: " << "saving " << n << " alarms");

    const StatusCode rc = cache->WriteThroughCache(zone0Buffer, kRecordSectors, entry->zone, entry->startOffset, tracker);
    if (rc != StatusCode::Success) {
        std::ostringstream text;
        text << "CAL::saveState: FAILED TO WRITE TO ZONE 0, " << rc.Dump();
        postEvent(text.str());
        // The next save creates the entry afresh; the erase is committed by the caller.
        table->EraseEntry(kEntryId, tracker);
    }
    return true;
}

void CalServ::loadSavedState(IOTracker& tracker)
{
    assertExclusive(__func__);
    const Zone0InfoTable::Zone0Entry* entry = Zone0InfoTable::GetInstance()->GetEntry(kEntryId);
    ZoneMetaDataTracker* cache = zoneCache();
    // A missing or foreign entry is the normal case on a new pack: wallTime keeps the value it had
    // and LoadDiskPack goes on to create the record.
    if (!ours(entry) || entry->version != kRecordVersion || cache == nullptr) {
        CAL_TRACE(calTraceInfoFlow, "CAL::loadSavedState: " << "no zone0 user data");
        return;
    }
    std::memset(zone0Buffer, 0, kRecordBytes);
    const StatusCode rc = cache->ReadThroughCache(zone0Buffer, kRecordSectors, entry->zone, entry->startOffset, tracker);
    if (rc != StatusCode::Success) {
        CAL_ERROR("CAL::loadSavedState: " << "failed to read from Zone0 " << rc);
        return;
    }
    const uint32_t sig = get32(zone0Buffer);
    const uint32_t ver = get32(zone0Buffer + 4);
    // The table entry was checked above; this checks the content itself, so a block that was never
    // filled by saveState is not read as alarms.
    if (sig != kEntryId || ver != kRecordVersion) {
        std::ostringstream text;
        text << "CAL::loadSavedState: Zone0 content weird, sig = 0x" << std::hex << sig << ", ver = 0x" << ver;
        postEvent(text.str());
        return;
    }
    const int32_t saved = static_cast<int32_t>(get32(zone0Buffer + 8));
    CAL_TRACE(calTraceInfoFlow, "CAL::loadSavedState: setting internal wallTime to " << dateOf(saved));
    // Alarms registered before the load are re-based when the saved time is a warp away.
    updateTimeNoLock(saved, true);
    // Saved alarms are added after this point. Their starts already belong to the saved time, so
    // the re-basing above must not reach them.
    wallTime = saved;

    // A count past what the record can hold is damage: no more than it holds are read.
    uint32_t n = get32(zone0Buffer + 12);
    if (n > kMaxSavedAlarms) {
        CAL_ERROR("CAL::loadSavedState: record claims " << n << " alarms, loading " << kMaxSavedAlarms);
        n = kMaxSavedAlarms;
    }
    uint32_t loaded = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* at = zone0Buffer + kHeaderBytes + kAlarmBytes * i;
        const int32_t start = static_cast<int32_t>(get32(at));
        const uint32_t duration = get32(at + 4);
        const alarmType type = static_cast<alarmType>(get32(at + 8));
        const uint32_t source = get32(at + 12);
        // Sources are unique: the alarm registered in this boot (the pack-load
        // watchdog's among them) stands, an old copy from the record would fire at once.
        if (find(source) != alarms.end()) {
            CAL_TRACE(calTraceInfoFlow, "CAL::loadSavedState: dropping saved alarm of registered source = 0x"
                                            << std::hex << source << std::dec);
            continue;
        }
        // Delivery starts at 0, which makes an alarm that is already past its expiry ready to be
        // posted by the next updateTime.
        alarms.push_back({start, static_cast<int32_t>(start + int64_t(duration)), duration, 0, type, source});
        ++loaded;
    }
    CAL_TRACE(calTraceInfoFlow, "CalServ::loadSavedState: loaded " << loaded << " alarms");
    sortAlarms();
}

StatusCode CalServ::LoadDiskPack()
{
    OVU_ASSERT(initialised);
    ExtendingLockObject::ExclusiveLockInstance hold(&eCalLock);
    IOTracker tracker(IOTracker::RW);
    // Settles wallTime before the comparison below: the saved time if there was a record,
    // otherwise the time the calendar already had.
    loadSavedState(tracker);
    long sys = 0;
    if (getTime(sys) != StatusCode::Success) {
        CAL_ERROR("CAL:LoadDiskPack: failed to read wall clock");
        return StatusCode::InternalError;
    }
    if (wallTime < sys) {
        CAL_TRACE(calTraceInfoFlow, "CAL::LDP: sys time is ahead of cal time, cal is " << dateOf(wallTime));
        // Time spent switched off counts towards the alarms unless it exceeds the warp limit. With
        // a saved time of 10000, an expiry of 12000 and a clock of 15000, the alarm is overdue and
        // goes out at the next update.
        updateTimeNoLock(sys, true);
    } else {
        // However far: time never runs backwards across boots.
        CAL_TRACE(calTraceInfoFlow, "CAL::LDP: sys time is behind cal time, sys is " << dateOf(sys));
        if (setTime(wallTime) != StatusCode::Success) {
            CAL_ERROR("CalServ:LoadDiskPack: failed to set wall clock");
            return StatusCode::InternalError;
        }
    }
    postEvent("CAL::LoadDiskPack: sys and cal time now in sync at " + dateOf(wallTime) + " ");
    // Must come before saveState, which refuses while this is false. The save merges the alarms
    // registered before the load into the record; the failure returns above leave saving off.
    packLoaded = true;
    if (saveState(tracker))
        tracker.commit();
    return StatusCode::Success;
}

StatusCode CalServ::UnloadDiskPack()
{
    OVU_ASSERT(initialised);
    OVU_ASSERT(packLoaded);
    ExtendingLockObject::ExclusiveLockInstance hold(&eCalLock);
    // If the clock cannot be read, the last known wallTime is saved instead. Alarms that fell due
    // meanwhile are not posted here; that waits for an update.
    long now = 0;
    if (getTime(now) == StatusCode::Success)
        wallTime = static_cast<int32_t>(now);
    IOTracker tracker(IOTracker::RW);
    if (saveState(tracker))
        tracker.commit();
    // Cleared only after the save, which needs it set. The list itself stays in memory, so a later
    // load in the same process keeps these alarms and drops the record's copies.
    packLoaded = false;
    return StatusCode::Success;
}
