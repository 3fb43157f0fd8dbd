// The pack load: opening the disks, the pack manager's cold start, the
// second stage that loads every manager's view of the chosen pack, the
// read-only look at a candidate pack, the saved mount state in zone 0, the
// pack-load alarm and the tear-down.

#include "system/SystemManager.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <ostream>
#include <vector>

#include "cat/CATManager.h"
#include "cat/ClusterManager.h"
#include "cat/Defragmenter.h"
#include "disk/DiskLBAMetaDataTracker.h"
#include "disk/DiskManager.h"
#include "disk/DiskPowerMgr.h"
#include "host/Dispatcher.h"
#include "host/HRManager.h"
#include "host/HostTransport.h"
#include "host/J1Tag.h"
#include "host/TopEnd.h"
#include "host/USBHostRequest.h"
#include "host/WriteJournal.h"
#include "include/DrivePackInfo.h"
#include "pack/DiskPackManager.h"
#include "pack/ErrorMan.h"
#include "pack/EventLogManager.h"
#include "pack/J2Manager.h"
#include "pack/Zone0InfoTable.h"
#include "pack/ZoneMetaDataTracker.h"
#include "mgmt/DebugClass.h"
#include "mgmt/HAManager.h"
#include "platform/FlashConfigData.h"
#include "platform/OSWrappers.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"
#include "reclaim/ClusterScavenger.h"
#include "reclaim/OnDiskStore.h"
#include "reclaim/ScavengerTicker.h"
#include "system/CalServ.h"
#include "system/DiskUtilizationDaemon.h"
#include "util/Assert.h"
#include "util/IOTracker.h"
#include "system/SystemPolicy.h"
#include "util/EventManager.h"
#include "util/Trace.h"
#include "zone/DataScrubber.h"
#include "zone/LayoutManager.h"
#include "zone/RegionManager.h"
#include "zone/RegionMetaDataTracker.h"
#include "zone/ZoneManager.h"

namespace {

Trace smTraceVrblFlow("sm", "vrbl", "flow", false);

// Seven characters and the closing zero make the eight bytes that carriesSavedState compares.
const char* const kSavedStateSignature = "SM-Z0IT";
constexpr uint32_t kSavedStateSectors = SystemManager::SavedStateBytes / 512;
// The level's starting value before the flash is asked, and the value written back over a stored
// 0.
constexpr unsigned long kLedLevelDefault = 60;
// The power-management unit's LED brightness sub-command.
constexpr long kPmuSetLedLevel = 7;

// Without an event log the text is dropped silently, so callers need no check of their own.
void post(const std::string& text)
{
    if (EventLogManager* log = SystemManager::GetInstance()->pEventLog)
        log->PostEvent(text.c_str());
}

// Puts the word together byte by byte, lowest first, so neither the processor's byte order nor the
// pointer's alignment matters: 01 02 00 00 reads as 0x201, or 513.
uint32_t rd32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The inverse of rd32, lowest byte first: 0x201 is stored as 01 02 00 00. Both must keep the same
// order, or saved records no longer read back.
void wr32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Digits only; the caller puts the 0x in front. A 32-bit word needs at most eight digits and the
// closing zero, so 16 bytes are enough.
std::string hexWord(uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", v);
    return text;
}

// Takes null, so the result of a table lookup can be passed in directly. The version is tested
// only for not being the free one; loadSavedState makes the exact match itself.
bool carriesSavedState(const Zone0InfoTable::Zone0Entry* e)
{
    return e && e->length != 0 && e->version != Zone0InfoTable::kFreeVersion &&
           std::memcmp(e->userSignature, kSavedStateSignature, 8) == 0;
}

// Each word ends in a space because the caller appends "at power off" directly.
const char* mountWord(SystemManager::MountState m)
{
    switch (m) {
    case SystemManager::RUNNING: return "RUNNING ";
    case SystemManager::IN_STANDBY: return "IN STANDBY ";
    case SystemManager::BOOTING: return "BOOTING ";
    default: return "UNKNOWN STATE ";
    }
}

// One manager's step of the second stage: its "called" line, its load, and
// its checkpoint or its failure line.
template <class Load>
bool loadStep(SystemManager* sm, const char* name, Load load, bool checkpoint = true)
{
    coutTrace << name << " LoadDiskPack called" << std::endl;
    if (load() != StatusCode::Success) {
        coutTrace << name << " LoadDiskPack failed" << std::endl;
        return false;
    }
    const std::string passed = std::string(name) + " LoadDiskPack passed";
    // The name passed in becomes the checkpoint's text. Steps that pass false for the checkpoint
    // leave only a trace line.
    if (checkpoint)
        sm->bootCheckpoint(passed.c_str(), false);
    else
        coutTrace << passed << std::endl;
    return true;
}

// The pack-load alarm's due time follows the wall clock, which the calendar's
// load may set forward by hours; the tick counter tells how long the load has
// really run. Re-arming and the end of the load are serialised here, so that
// no alarm is left behind a finished load.
std::mutex gPackLoadAlarmLock;
// Read and written only under gPackLoadAlarmLock. True from the arming of the alarm until the cold
// start returns.
bool gPackLoadUnderWay = false;
// Set once per load and left alone when the alarm is armed again, so the elapsed time counts from
// the start of the load.
uint64_t gPackLoadArmedTick = 0;

// The calendar's pack load: its saved time and alarms.
StatusCode loadCalendar()
{
    return CalServ::GetInstance()->LoadDiskPack();
}

} // namespace

// False means that the disks could not be opened. What the cold start came to is not in the
// result: once it has returned, the answer is true.
bool SystemManager::LoadDiskPack(bool clearDisk)
{
    EventManager* events = EventManager::GetInstance();
    bootCheckpoint("disabling event handling", false);
    // Only the hot-plug events run while the disks are being opened.
    events->DisableEventHandling();
    // Sectors cached by an earlier load may belong to other disks now.
    OVU_ASSERT_PTR(pDiskLBAMetaDataTracker, !=, nullptr);
    pDiskLBAMetaDataTracker->Flush(true);
    coutTrace << "DiskManager LoadDiskPack called" << std::endl;
    if (DiskManager::GetInstance()->LoadDiskPack(clearDisk) != StatusCode::Success) {
        coutTrace << "DiskManager LoadDiskPack failed" << std::endl;
        coutTrace << "enabling event handling\n";
        // The failure path has to switch the events back on as well, or they would stay off after
        // the return.
        events->EnableEventHandling();
        return false;
    }
    coutTrace << "DiskManager LoadDiskPack passed" << std::endl;
    bootCheckpoint("enabling event handling", false);
    // The pack-load alarm arrives through this event manager, so handling has to be on again
    // before the long part of the load starts.
    events->EnableEventHandling();

    // A load that is still under way when this falls due has hung.
    static const bool handlerAdded = (events->AddHandlerStart(eCalendar, this, &SystemManager::alarmEvent), true);
    (void)handlerAdded;
    {
        // The tick and the flag are set and the alarm registered under one lock, so alarmEvent
        // cannot see the alarm without the values it judges it by.
        std::lock_guard<std::mutex> hold(gPackLoadAlarmLock);
        gPackLoadArmedTick = tick64Get();
        gPackLoadUnderWay = true;
        // A failed registration is only traced; the load then runs without its time limit.
        if (CalServ::GetInstance()->registerAlarm(PackLoadAlarmSource, CalServ::ONE_SHOT, PackLoadAlarmSeconds) !=
            StatusCode::Success)
            coutTrace << "SM::LDP: FAILED TO CREATE ALARM" << std::endl;
    }

    // The flag is cleared as soon as this returns, so the alarm covers only the work done inside
    // this call.
    DiskPackManager::GetInstance()->doColdStart(clearDisk);

    {
        std::lock_guard<std::mutex> hold(gPackLoadAlarmLock);
        // This has to come before the cancelling below: while the flag is set, alarmEvent may
        // still arm the alarm again.
        gPackLoadUnderWay = false;
    }
    // Cancels until the calendar answers BadAlarm, which also removes an alarm that alarmEvent
    // armed again. The lock is not held here, and with the flag down no new one is added by the
    // handler.
    while (CalServ::GetInstance()->cancelAlarm(PackLoadAlarmSource) != StatusCode::BadAlarm) {
    }
    return true;
}

// The second stage has no load step for J2Manager, yet its checkSavedState asks J2Manager about
// the NVRAM, so this belongs before it.
void SystemManager::prepForPackLoad()
{
    J2Manager::GetInstance()->LoadDiskPack();
    RegionManager::GetInstance()->setPreparedForLoad(true);
}

// Gathers the failure report in one place, since the second stage returns false from many points.
// Success is reported inside the stage itself, before the host transport is enabled.
bool SystemManager::LoadDiskPack2()
{
    const bool loaded = secondStageLoadDiskPack2();
    if (!loaded)
        DiskPackManager::GetInstance()->diskPackLoadStatus(StatusCode::DiskPackNotLoaded);
    return loaded;
}

// Runs from the bottom layer up: regions, zones, the zone 0 table, then the managers that keep
// their data there or above. packLoaded is set only after the last load step, so a failure
// anywhere leaves it false.
bool SystemManager::secondStageLoadDiskPack2()
{
    // A read-only look excludes a full load too; it has to be unloaded first.
    if (packLoaded.load() || readOnlyPackLoaded.load())
        return false;
    // Allocated once and used again by later loads. loadSavedState and saveState share it under
    // rStandbyLock.
    if (!zone0Buffer)
        zone0Buffer = new uint8_t[SavedStateBytes];

    if (!loadStep(this, "RegionManager", [] {
            // A region manager that finds no disks does not end the load; any other failure does.
            const StatusCode rc = RegionManager::GetInstance()->LoadDiskPack();
            return rc == StatusCode::RM_NoDisks ? StatusCode::Success : rc;
        }))
        return false;
    OVU_ASSERT_PTR(pRegionMetaDataTracker, !=, nullptr);
    // Region sectors cached before this load may describe another pack, and the zone manager's
    // load comes next.
    pRegionMetaDataTracker->Flush(true);
    bootCheckpoint("RMDT flushed", false);

    if (!loadStep(this, "ZoneManager", [] { return ZoneManager::GetInstance()->LoadDiskPack(); }))
        return false;
    // What an earlier pack left cached in its zones is not this pack's.
    OVU_ASSERT_PTR(pZoneMetaDataTracker, !=, nullptr);
    pZoneMetaDataTracker->Flush(true);
    bootCheckpoint("ZMDT flushed", false);

    if (!loadStep(this, "Zone0InfoTable", [] { return Zone0InfoTable::GetInstance()->LoadDiskPack(); }))
        return false;

    // Needs the zone 0 table just loaded, because the record is found through it. It runs before
    // the remaining steps so that a load that dies in one of them is already marked BOOTING.
    checkSavedState();

    // This may set the clock forward and make the pack-load alarm fall due early; alarmEvent sorts
    // that out by the tick counter.
    if (!loadStep(this, "CalServ", [] { return loadCalendar(); }))
        return false;

    // A system without an event log passes this step as a success; the disk log below is skipped
    // in the same way.
    if (!loadStep(this, "EventLogManager",
                  [this] { return pEventLog ? pEventLog->LoadDiskPack(false) : StatusCode::Success; }))
        return false;
    coutTrace << "DiskLog LoadDiskPack called" << std::endl;
    if (pDiskLog && pDiskLog->LoadDiskPack(false) != StatusCode::Success) {
        coutTrace << "DiskLogManager LoadDiskPack failed" << std::endl;
        return false;
    }

    if (!loadStep(this, "EPM", [] { return ErrorPolicy::GetInstance()->LoadDiskPack(); }))
        return false;

    // The tests of the layers below the map start packs without it, so that
    // what they find on a new pack is only their own.
    if (mapLoadEnabled) {
        if (!loadStep(this, "ClusterManager", [] { return ClusterManager::GetInstance()->LoadDiskPack(); })) {
            // Nor its half-made state: the bitmaps and the cluster size go.
            ClusterManager::GetInstance()->UnloadDiskPack();
            return false;
        }
        OVU_ASSERT_PTR(pHostLbaCacheTracker, !=, nullptr);
        pHostLbaCacheTracker->Flush(true);
        bootCheckpoint("HLBAT flushed", false);
    } else if (!SystemDrivePackInfo.mClusterSet) {
        // Packs started without the cluster manager still size the map's clusters.
        SystemDrivePackInfo.SetClusterSizeBits(12);
    }
    // Loaded whether or not the map is enabled, unlike the cluster manager, which is why unloadMap
    // tests the flag only for the latter.
    if (!loadStep(this, "CatManager", [] { return CATManager::GetInstance()->LoadDiskPack(); })) {
        // A pack that did not load keeps no cluster manager thread scanning it.
        unloadMap();
        return false;
    }

    // The host path and the movers of the map come and go with the map.
    if (mapLoadEnabled && !loadHostPathSteps()) {
        unloadMap();
        return false;
    }
    // What a power cut left allocated for writes in flight goes back before
    // the host sees the LUNs.
    if (mapLoadEnabled && !diskReadOnly)
        CATManager::GetInstance()->ReclaimOrphanedClusters();

    // The steps run from left to right and stop at the first failure, and all of them share one
    // way out. HRManager comes this late because it shows the LUNs to the host.
    if (!loadStep(this, "SystemPolicy", [] { return SystemPolicy::GetInstance()->LoadDiskPack(); }) ||
        !loadStep(this, "HostAppManager", [] { return HAManager::GetInstance()->LoadDiskPack(); }) ||
        // The LUNs become visible to the host.
        !loadStep(this, "HRManager", [] { return HRManager::GetInstance()->LoadDiskPack(); }) ||
        !loadStep(this, "DiskUtilizationDaemon", [] { return DiskUtilizationDaemon::GetInstance()->LoadDiskPack(); },
                  false) ||
        // The scrubs' alarms and an interrupted scrub's resume.
        !loadStep(this, "DataScrubber", [] { return DataScrubber::GetInstance()->LoadDiskPack(); }, false)) {
        if (mapLoadEnabled)
            unloadMap();
        return false;
    }

    // Set before the calls below, so that whatever they set off already finds the pack loaded.
    // From here on UnloadDiskPack accepts the pack and alarmEvent no longer reports a hung load.
    packLoaded.store(true);
    SystemPolicy::GetInstance()->DiskSetLoaded();
    DiskPackManager::GetInstance()->diskPackLoadStatus(StatusCode::Success);
    // Replaces the BOOTING that checkSavedState wrote. If the power goes now, the next load reads
    // RUNNING and takes the shutdown for unclean.
    saveState(RUNNING, BAT_ON);

    setLedLevel();
    announceMountedDisks();
    // Whatever the pack lacks is repaired in the background.
    LayoutManager::GetInstance()->InitiateBackgroundRepair();
    // The host is let in only after every load step has passed and RUNNING is on record. Without a
    // host, or when over temperature, the transport is not enabled here.
    if (!noHost && powerState.load() != PowerOverTemp)
        USBTransport::GetInstance()->transportEnable(true);
    // A failed check is posted but does not undo the load: the pack is already announced as
    // loaded.
    if (!DebugClass::GetInstance()->extConsistencyCheck(coutTrace, false, nullptr))
        post("SM: Post-LoadDiskPack Metacheck failed");
    // The drives may go idle from now on.
    DiskPowerManager::GetInstance()->ResumeMonitor();
    return true;
}

// Steps 10 to 15 of the second stage: the J1 tags, the write journal's two
// phases around the allocation tracking, the defragmenter, the top end and
// the dispatcher.
bool SystemManager::loadHostPathSteps()
{
    // On any false from here the caller takes the map down again with unloadMap.
    if (J1Tag::GetInstance()->LoadDiskPack() != StatusCode::Success) {
        coutTrace << "J1Tag LoadDiskPack failed" << std::endl;
        return false;
    }
    bootCheckpoint("J1Tag LoadDiskPack passed", false);
    WriteJournal* journal = WriteJournal::GetInstance();
    // The journal's first phase. The second has to wait until the four allocation tracking steps
    // below have passed.
    if (!loadStep(this, "WriteJournal", [journal] { return journal->LoadDiskPack(); }))
        return false;
    if (!loadStep(this, "CS OnDiskStore", [] { return OnDiskStore::GetInstance()->LoadDiskPack(); }) ||
        !loadStep(this, "Scavenger Ticker", [] { return ScavengerTicker::GetInstance()->LoadDiskPack(); }) ||
        !loadStep(this, "BitmapBlockUpdatesMonitor",
                  [] { return BitmapBlockUpdatesMonitor::GetInstance()->LoadDiskPack(); }) ||
        !loadStep(this, "Cluster Scavenger", [] { return ClusterScavenger::GetInstance()->LoadDiskPack(); }))
        return false;
    // Reached only with the on-disk store, the ticker, the bitmap monitor and the scavenger
    // loaded.
    if (journal->LoadDiskPack2() != StatusCode::Success) {
        coutTrace << "WriteJournal LoadDiskPack2 failed" << std::endl;
        return false;
    }
    if (!loadStep(this, "Defragmenter", [] { return Defragmenter::GetInstance()->LoadDiskPack(); }))
        return false;
    // Their results are not tested.
    TopEnd::GetInstance()->LoadDiskPack();
    // Last, so that the tags, the journal and the top end have had their load before the
    // dispatcher has its own.
    Dispatcher::GetInstance()->LoadDiskPack();
    return true;
}

// Step 4 of the second stage: what the last run left in record 11, and
// BOOTING written over it at once.
void SystemManager::checkSavedState()
{
    MountState mount = MOUNT_STATE_INVALID;
    BatState bat = BAT_STATE_INVALID;
    // The read must come before the save below, which overwrites the same record and uses the same
    // buffer.
    loadSavedState(mount, bat);
    // If the power fails during the rest of the load, the next one finds BOOTING here and reports
    // an incomplete boot.
    saveState(BOOTING, BAT_ON);

    J2Manager* j2 = J2Manager::GetInstance();
    // Suspect memory counts as corruption only when the battery was recorded as ON. With OFF or no
    // valid record, lost contents are no contradiction.
    if (j2->psramSuspect() && bat == BAT_ON) {
        j2->nvramCorruptMessage();
        post(std::string("SM: NVRAM CORRUPT. Battery state was ON and unit was ") + mountWord(mount) + "at power off");
        if (InLabMode()) {
            // In lab mode the load stops here for good, sleeping a second at a time, and the steps
            // after this one never run.
            j2->nvramCorruptMessage();
            for (;;)
                taskDelay(sysClkRateGet());
        }
    }
    switch (mount) {
    case BOOTING:
        // An incomplete boot counts as clean: the load saves RUNNING before it enables the host
        // transport, so a record still at BOOTING comes from a load that had not got that far.
        prevShutdownClean.store(true);
        post("SM: previous BOOT was INCOMPLETE");
        break;
    case RUNNING:
        // UnloadDiskPack writes IN_STANDBY over RUNNING, so finding RUNNING means that no such
        // save followed the last load.
        prevShutdownClean.store(false);
        post("SM: POWER CYCLE WAS NOT DONE FROM STANDBY");
        break;
    case IN_STANDBY:
        prevShutdownClean.store(true);
        coutTrace << "SM: System was rebooted from standby and battery was " << "apparently "
                  << (bat == BAT_ON ? "ON" : "OFF") << std::endl;
        break;
    default:
        // A missing record, a failed read, another version and a word out of range all end up
        // here, and so does a new pack.
        prevShutdownClean.store(false);
        post("SM: UNKNOWN SYSTEM STATE, POSSIBLE CLEARDISK?");
        break;
    }

    bool controllerOn = false;
    // Warns only when both sides give a definite answer and differ, such as controller off and
    // record ON. An invalid battery state matches neither pair and stays quiet.
    if (HRManager::GetInstance()->getBattBootState(controllerOn) == StatusCode::Success &&
        ((!controllerOn && bat == BAT_ON) || (controllerOn && bat == BAT_OFF)))
        post(std::string("SM: WARNING: uC and SM battery state MISMATCH. SM thinks ") + "battery was " +
             (bat == BAT_ON ? "ON" : "OFF"));
}

// Step 21: the front panel's brightness from the flash settings.
void SystemManager::setLedLevel()
{
    FlashConfigData* flash = FlashConfigData::GetInstance();
    unsigned long level = kLedLevelDefault;
    flash->GetValueUint32("leddimminglevel", level);
    // A stored 0 is replaced by 60 in the flash, and the panel is left as it is in this call.
    if (level == 0) {
        flash->SetValueUint32("leddimminglevel", kLedLevelDefault);
        return;
    }
    coutTrace << "Dimming LEDs to level " << level << std::endl;
    // A refused call is only printed; the brightness does not decide whether the pack loads.
    if (ovuSyscall(OVU_SYSCALL_PMU, kPmuSetLedLevel, level) < 0)
        std::printf("%s: %s", "**SystemManager**", "PMU set LED level syscall failed\n");
}

// Step 22: every logical disk of the pack is mounted in its slot.
void SystemManager::announceMountedDisks()
{
    // One read-only tracker serves the list and all the slot lookups.
    IOTracker iot(IOTracker::READ_ONLY);
    DiskPackManager* dpm = DiskPackManager::GetInstance();
    std::vector<uint16_t> disks;
    dpm->getTotalDiskList(disks, iot);
    for (uint16_t ld : disks) {
        uint16_t slot = 0;
        // A disk may go away between the listing and this lookup. It is then skipped with a trace
        // line, and the rest are still announced.
        if (dpm->getSlotNum(ld, slot, iot) == StatusCode::Success)
            SystemPolicy::GetInstance()->DiskMounted(slot);
        else
            coutTrace << "Logical disk " << ld << " seems to have disappeared during disk pack load ... weird!"
                      << std::endl;
    }
}

// Takes down the reverse of the load order: the CAT manager first, then the cluster manager below
// it. It serves the failure paths of the second stage, so the results are not tested.
void SystemManager::unloadMap()
{
    CATManager::GetInstance()->UnloadDiskPack();
    if (mapLoadEnabled)
        ClusterManager::GetInstance()->UnloadDiskPack();
}


// Goes only as far as regions and zones. It neither reads nor writes the saved state, so looking
// at a candidate pack does not mark it as BOOTING.
StatusCode SystemManager::LoadDiskPackReadOnly()
{
    if (packLoaded.load() || readOnlyPackLoaded.load())
        return StatusCode::InternalError;
    coutTrace << "RegionManager LoadDiskPackReadOnly called" << std::endl;
    if (RegionManager::GetInstance()->LoadDiskPackReadOnly() != StatusCode::Success) {
        coutTrace << "RegionManager LoadDiskPackReadOnly failed" << std::endl;
        return StatusCode::DiskPackNotLoaded;
    }
    coutTrace << "RegionManager LoadDiskPackReadOnly passed" << std::endl;
    // Sectors cached from an earlier look belong to whatever pack was there then.
    OVU_ASSERT_PTR(pRegionMetaDataTracker, !=, nullptr);
    pRegionMetaDataTracker->Flush(true);
    coutTrace << "ZoneManager LoadDiskPackReadOnly called" << std::endl;
    if (ZoneManager::GetInstance()->LoadDiskPackReadOnly() != StatusCode::Success) {
        coutTrace << "ZoneManager LoadDiskPackReadOnly failed" << std::endl;
        // The region manager is already loaded at this point, so it has to be taken down again
        // before the failure is returned.
        RegionManager::GetInstance()->UnloadDiskPackReadOnly();
        return StatusCode::DiskPackNotLoaded;
    }
    // Set only when both managers are loaded. From now on a second look and a full load are
    // refused.
    readOnlyPackLoaded.store(true);
    coutTrace << "ZoneManager LoadDiskPackReadOnly passed" << std::endl;
    return StatusCode::Success;
}

// InternalError means that a full pack is loaded, DiskPackNotLoaded that there is no look to end.
StatusCode SystemManager::UnloadDiskPackReadOnly()
{
    if (packLoaded.load())
        return StatusCode::InternalError;
    if (!readOnlyPackLoaded.load())
        return StatusCode::DiskPackNotLoaded;
    coutTrace << "ZoneManager UnloadDiskPackReadOnly called" << std::endl;
    // Failures here and below are only traced. The teardown goes on and the flag is cleared in any
    // case, so the next load is not refused because of it.
    if (ZoneManager::GetInstance()->UnloadDiskPackReadOnly() != StatusCode::Success)
        coutTrace << "ZoneManager UnloadDiskPackReadOnly failed" << std::endl;
    coutTrace << "RegionManager UnloadDiskPackReadOnly called" << std::endl;
    if (RegionManager::GetInstance()->UnloadDiskPackReadOnly() != StatusCode::Success)
        coutTrace << "RegionManager UnloadDiskPackReadOnly failed" << std::endl;
    readOnlyPackLoaded.store(false);
    return StatusCode::Success;
}

void SystemManager::loadSavedState(MountState& mount, BatState& bat)
{
    // Set before anything can fail, so that every early return leaves both states invalid.
    mount = MOUNT_STATE_INVALID;
    bat = BAT_STATE_INVALID;
    // A standby's save and a resume's share the buffer.
    rStandbyLock.Lock();
    Zone0InfoTable::Zone0Entry* entry = Zone0InfoTable::GetInstance()->GetEntry(SavedStateEntry);
    // The length matters because the read takes SavedStateBytes in full: from a shorter record it
    // would run on past the record's end.
    if (!carriesSavedState(entry) || entry->version != SavedStateVersion || entry->length < SavedStateBytes ||
        !pZoneMetaDataTracker) {
        coutTrace << "SM: No Z0it!" << std::endl;
        // The lock is released by hand, so each way out of this method needs its own release.
        rStandbyLock.LockRelease();
        return;
    }
    if (!zone0Buffer)
        zone0Buffer = new uint8_t[SavedStateBytes];
    // Clears what an earlier save or load left in the shared buffer, so that old words cannot pass
    // for this record's.
    std::memset(zone0Buffer, 0, SavedStateBytes);
    StatusCode rc = StatusCode::Success;
    {
        IOTracker iot(IOTracker::READ_ONLY);
        rc = pZoneMetaDataTracker->ReadThroughCache(zone0Buffer, kSavedStateSectors, entry->zone, entry->startOffset,
                                                    iot);
    }
    if (rc != StatusCode::Success) {
        coutTrace << "SM::loadSavedState: FAILURE: ERROR READING ZONE0, " << rc << std::endl;
        rStandbyLock.LockRelease();
        if (InLabMode())
            reportUnaryAssertion(ovuSourceFile(__FILE__), __LINE__, __func__, "rc == StatusCode::Success");
        return;
    }
    // The record begins with four 32-bit words: the entry number at 0, the version at 4, the mount
    // state at 8 and the battery state at 12. saveState writes the same layout.
    const uint32_t sig = rd32(zone0Buffer);
    const uint32_t ver = rd32(zone0Buffer + 4);
    // The first word is the entry's number, not the text signature; that one sits in the table
    // entry and was checked above.
    if (sig == SavedStateEntry && ver == SavedStateVersion) {
        const uint32_t m = rd32(zone0Buffer + 8);
        const uint32_t b = rd32(zone0Buffer + 12);
        // A word outside its range says no more than a missing record.
        mount = m <= MOUNT_STATE_INVALID ? MountState(m) : MOUNT_STATE_INVALID;
        // The range test relies on the INVALID value being the highest of its enumeration.
        bat = b <= BAT_STATE_INVALID ? BatState(b) : BAT_STATE_INVALID;
        rStandbyLock.LockRelease();
        return;
    }
    rStandbyLock.LockRelease();
    // Posted after the lock is released, and with both words in hex: a first word of 513 shows as
    // sig = 0x201.
    post("SM::loadSavedState: FAILURE: Zone0 content weird, sig = 0x" + hexWord(sig) + ", ver = 0x" + hexWord(ver));
    if (InLabMode())
        reportUnaryAssertion(ovuSourceFile(__FILE__), __LINE__, __func__, "sig == 11 && ver == 1");
}

// Finds or creates the record, fills the buffer, writes it and commits, all under rStandbyLock. It
// returns nothing: a failure shows only in the posted event and the erased record.
void SystemManager::saveState(MountState mount, BatState bat) const
{
    // The method is const but still has to take the lock, hence the cast.
    ReentrantLockObject& lock = const_cast<ReentrantLockObject&>(rStandbyLock);
    lock.Lock();
    // The erase, the creation and the write all go through this one tracker and are committed
    // together at the end.
    IOTracker iot(IOTracker::RW);
    Zone0InfoTable* table = Zone0InfoTable::GetInstance();
    Zone0InfoTable::Zone0Entry* entry = table->GetEntry(SavedStateEntry);
    // A record too short for the state would have its write run on into the
    // entry placed after it: it is made again at its full length.
    if (carriesSavedState(entry) && entry->length < SavedStateBytes)
        table->EraseEntry(SavedStateEntry, iot);
    // Tests the same pointer again after a possible erase, so a record that was too short gets
    // created anew only if the erase left its entry no longer passing as a saved state.
    if (!carriesSavedState(entry)) {
        if (Trace::IsEnabled() && smTraceVrblFlow.IsTracing())
            smTraceVrblFlow << "SM::saveState: alloc zone0 area" << std::endl;
        entry = table->CreateEntry(SavedStateEntry, SavedStateVersion, SavedStateBytes,
                                   reinterpret_cast<const unsigned char*>(kSavedStateSignature), iot);
    }
    std::vector<uint8_t> local;
    uint8_t* buffer = zone0Buffer;
    // Before the first load there may be no shared buffer, and a const method cannot store a new
    // one, so a local one stands in.
    if (!buffer) {
        local.resize(SavedStateBytes);
        buffer = local.data();
    }
    // Whatever follows the four words is written as zeros.
    std::memset(buffer, 0, SavedStateBytes);
    wr32(buffer, SavedStateEntry);
    wr32(buffer + 4, SavedStateVersion);
    // The enumerators go to disk as plain numbers, so renumbering MountState or BatState would
    // change the meaning of records already saved.
    wr32(buffer + 8, mount);
    wr32(buffer + 12, bat);
    // Starts as a failure, so that a missing entry or tracker, where no write is tried, takes the
    // same path as a failed write.
    StatusCode rc = StatusCode::InternalError;
    if (carriesSavedState(entry) && pZoneMetaDataTracker)
        rc = pZoneMetaDataTracker->WriteThroughCache(buffer, kSavedStateSectors, entry->zone, entry->startOffset, iot);
    if (rc != StatusCode::Success) {
        // An old state must not be taken for the current one: with the record gone, the next load
        // finds no state and reports it as unknown.
        table->EraseEntry(SavedStateEntry, iot);
        post("SM::saveState: FAILED TO WRITE TO ZONE 0, " + rc.Dump());
    }
    // Reached after a failed write too, so that the erase above is committed as well. The lock is
    // held until the commit is done.
    iot.setFlushFlag();
    iot.commit();
    lock.LockRelease();
}

// The object is the SystemManager that LoadDiskPack registered along with the handler. The lock
// keeps the checks and the re-arming from crossing the end of a load.
void SystemManager::alarmEvent(EVENT_TYPE, void* object, unsigned long, void*)
{
    SystemManager* sm = static_cast<SystemManager*>(object);
    std::lock_guard<std::mutex> hold(gPackLoadAlarmLock);
    // The handler is registered for calendar events in general, so it first makes sure that the
    // pack-load alarm is the one that has expired.
    if (!CalServ::GetInstance()->isAlarmExpired(PackLoadAlarmSource))
        return;
    if (!sm->packLoaded.load() && gPackLoadUnderWay) {
        // Due early because the clock was set forward: armed again for the rest.
        const uint64_t ran = (tick64Get() - gPackLoadArmedTick) / uint64_t(sysClkRateGet());
        // With a limit of, say, 600 seconds and a clock jump that sets the alarm off after 20, it
        // is armed again for 580. The subtraction cannot go below zero, as this test comes first.
        if (ran < PackLoadAlarmSeconds) {
            CalServ::GetInstance()->registerAlarm(PackLoadAlarmSource, CalServ::ONE_SHOT,
                                                  uint32_t(PackLoadAlarmSeconds - ran));
            return;
        }
    }
    // Reached without a pack when the ticks confirm that the limit has passed, or when no load is
    // under way any more.
    if (!sm->packLoaded.load())
        reportUnaryAssertion(ovuSourceFile(__FILE__), __LINE__, __func__, "LOAD DISK PACK HAS TAKEN TOO LONG");
    post("SM::ALARM: PACK LOADED, MUST HAVE BEEN AN EARLIER LOAD FAILURE");
}

void SystemManager::nonViableDiskPack(const std::string& reporter) const
{
    // The text is a temporary that lasts only until this call ends.
    Reboot(("Loaded diskpack has become non-viable. Reporter is " + reporter).c_str());
}

// Stops at the first step that fails and returns false with packLoaded still set, so another call
// starts again from the top.
bool SystemManager::UnloadDiskPack()
{
    if (!packLoaded.load())
        return false;
    // J2Manager is flushed before the consistency check and while every manager is still loaded.
    J2Manager::GetInstance()->forceFlush(false);
    if (!DebugClass::GetInstance()->intConsistencyCheck(coutTrace, false, nullptr))
        reportUnaryAssertion(ovuSourceFile(__FILE__), __LINE__, __func__, "passed");
    struct Unload
    {
        const char* name;
        // A plain function pointer: the lambdas in the tables can be stored here only as long as
        // they capture nothing.
        StatusCode (*unload)();
    };
    auto run = [](const Unload* steps, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (steps[i].unload() != StatusCode::Success) {
                coutTrace << steps[i].name << " UnloadDiskPack failed" << std::endl;
                return false;
            }
        }
        return true;
    };
    // The order matters: the scrubber and the host's side go first, then the map, and the event
    // log last, so that it outlasts the managers above it in the table.
    const Unload managers[] = {
        {"DataScrubber", [] { return DataScrubber::GetInstance()->UnloadDiskPack(); }},
        {"HRManager", [] { return HRManager::GetInstance()->UnloadDiskPack(); }},
        {"DiskUtilizationDaemon", [] { return DiskUtilizationDaemon::GetInstance()->UnloadDiskPack(); }},
        {"HostAppManager", [] { return HAManager::GetInstance()->UnloadDiskPack(); }},
        {"SystemPolicy", [] { return SystemPolicy::GetInstance()->UnloadDiskPack(); }},
        {"Cluster Scavenger", [] { return ClusterScavenger::GetInstance()->UnloadDiskPack(); }},
        {"Scavenger Ticker", [] { return ScavengerTicker::GetInstance()->UnloadDiskPack(); }},
        {"CatManager", [] { return CATManager::GetInstance()->UnloadDiskPack(); }},
        {"ClusterManager", [] { return ClusterManager::GetInstance()->UnloadDiskPack(); }},
        {"EPM", [] { return ErrorPolicy::GetInstance()->UnloadDiskPack(); }},
        {"EventLogManager", [] {
             EventLogManager* log = SystemManager::GetInstance()->pEventLog;
             return log ? log->UnloadDiskPack() : StatusCode::Success;
         }},
    };
    if (!run(managers, sizeof managers / sizeof managers[0]))
        return false;
    // Has to stand between the two tables. The managers above are down by now, but the write still
    // needs the zone 0 table and the zones. If a manager failed to unload, this is not reached and
    // the record stays at RUNNING.
    saveState(IN_STANDBY, BAT_ON);
    // The reverse of the load order: the zone 0 table lies in the zones, and the zones on the
    // regions.
    const Unload pack[] = {
        {"Zone0InfoTable", [] { return Zone0InfoTable::GetInstance()->UnloadDiskPack(); }},
        {"ZoneManager", [] { return ZoneManager::GetInstance()->UnloadDiskPack(); }},
        {"RegionManager", [] { return RegionManager::GetInstance()->UnloadDiskPack(); }},
    };
    if (!run(pack, sizeof pack / sizeof pack[0]))
        return false;
    if (DiskPackManager::GetInstance()->UnloadDiskPack() != StatusCode::Success) {
        coutTrace << "DiskPackManager UnloadDiskPack failed" << std::endl;
        return false;
    }
    coutTrace << "DiskPackManager UnloadDiskPack passed" << std::endl;
    if (J2Manager::GetInstance()->UnloadDiskPack() != StatusCode::Success) {
        coutTrace << "J2Manager UnloadDiskPack failed" << std::endl;
        return false;
    }
    coutTrace << "J2Manager UnloadDiskPack passed" << std::endl;
    // The disks are closed last, after all the layers that were loaded on top of them.
    if (DiskManager::GetInstance()->UnloadDiskPack() != StatusCode::Success) {
        coutTrace << "DiskManager UnloadDiskPack failed" << std::endl;
        return false;
    }
    // Cleared only here, so that no other load, read-only or full, can begin on a pack that is
    // half taken down.
    packLoaded.store(false);
    coutTrace << "UnloadDiskPack completed" << std::endl;
    return true;
}

bool SystemManager::Shutdown()
{
    // What the object pools hold, each under its label.
    std::cout << "USBHostRequest ObjectPool" << std::endl;
    // Printed before the unload, so it shows the pool as it stood while the pack was still loaded.
    ObjectPool<USBHostRequest>::DumpPoolInfo(std::cout) << std::endl;
    UnloadDiskPack();
    std::cout << "System shutdown, it is now safe to power off" << std::endl;
    // The trackers go only after the unload, whose saveState writes through this one. Each pointer
    // is set to null at once, so that later null tests hold and a second call deletes nothing
    // twice.
    delete pZoneMetaDataTracker;
    pZoneMetaDataTracker = nullptr;
    delete pDiskLBAMetaDataTracker;
    pDiskLBAMetaDataTracker = nullptr;
    delete pRegionMetaDataTracker;
    pRegionMetaDataTracker = nullptr;
    delete pHostLbaCacheTracker;
    pHostLbaCacheTracker = nullptr;
    return true;
}
