// The pack load: opening the disks, the pack manager's cold start, the
// second stage that loads every manager's view of the chosen pack, the
// read-only look at a candidate pack, the saved mount state in zone 0, the
// pack-load alarm and the tear-down.

#include "system/SystemManager.h"

#include <ostream>

#include "cat/CATManager.h"
#include "cat/ClusterManager.h"
#include "cat/Defragmenter.h"
#include "disk/DiskLBAMetaDataTracker.h"
#include "disk/DiskManager.h"
#include "disk/DiskPowerMgr.h"
#include "host/Dispatcher.h"
#include "host/HRManager.h"
#include "host/J1Tag.h"
#include "host/TopEnd.h"
#include "host/WriteJournal.h"
#include "include/DrivePackInfo.h"
#include "pack/DiskPackManager.h"
#include "pack/ErrorMan.h"
#include "pack/EventLogManager.h"
#include "pack/J2Manager.h"
#include "pack/Zone0InfoTable.h"
#include "pack/ZoneMetaDataTracker.h"
#include "system/SystemPolicy.h"
#include "util/EventManager.h"
#include "util/Trace.h"
#include "zone/DataScrubber.h"
#include "zone/LayoutManager.h"
#include "zone/RegionManager.h"
#include "zone/RegionMetaDataTracker.h"
#include "zone/ZoneManager.h"

bool SystemManager::LoadDiskPack(bool clearDisk)
{
    EventManager* events = EventManager::GetInstance();
    // Only the hot-plug events run while the disks are being opened.
    events->DisableEventHandling();
    // Sectors cached by an earlier load may belong to other disks now.
    if (pDiskLBAMetaDataTracker)
        pDiskLBAMetaDataTracker->Flush(true);
    const StatusCode rc = DiskManager::GetInstance()->LoadDiskPack(clearDisk);
    events->EnableEventHandling();
    if (rc != StatusCode::Success)
        return false;
    DiskPackManager::GetInstance()->doColdStart(clearDisk);
    return true;
}

void SystemManager::prepForPackLoad()
{
    J2Manager::GetInstance()->LoadDiskPack();
    RegionManager::GetInstance()->setPreparedForLoad(true);
}

bool SystemManager::LoadDiskPack2()
{
    // The managers that exist so far, in their load order.
    bool loaded = RegionManager::GetInstance()->LoadDiskPack() == StatusCode::Success &&
                  ZoneManager::GetInstance()->LoadDiskPack() == StatusCode::Success;
    if (loaded) {
        // What an earlier pack left cached in its zones is not this pack's.
        if (pZoneMetaDataTracker)
            pZoneMetaDataTracker->Flush(true);
        bootCheckpoint("ZMDT flushed", false);
        loaded = Zone0InfoTable::GetInstance()->LoadDiskPack() == StatusCode::Success;
    }
    // The event logs after every other record owner's load.
    if (loaded)
        loaded = loadEventLogs();
    // The error policy loads after the event logs.
    loaded = loaded && ErrorPolicy::GetInstance()->LoadDiskPack() == StatusCode::Success;
    // The thin-provisioning map after the error policy.
    loaded = loaded && loadMap();
    // The J1 and the write journal over the loaded map.
    if (loaded && mapLoadEnabled && !loadHostJournal()) {
        unloadMap();
        loaded = false;
    }
    // The defragmenter's record and schedule, before the LUNs are shown to the host;
    // it moves the map's clusters, so it comes and goes with the map.
    if (loaded && mapLoadEnabled) {
        coutTrace << "Defragmenter LoadDiskPack called" << std::endl;
        loaded = Defragmenter::GetInstance()->LoadDiskPack() == StatusCode::Success;
        if (loaded)
            bootCheckpoint("Defragmenter LoadDiskPack passed", false);
        else
            unloadMap();
    }
    if (loaded && mapLoadEnabled)
        loadHostPath();
    // The LUNs become visible to the host last.
    loaded = loaded && HRManager::GetInstance()->LoadDiskPack() == StatusCode::Success;
    // The scrubs' alarms and an interrupted scrub's resume, last.
    loaded = loaded && DataScrubber::GetInstance()->LoadDiskPack() == StatusCode::Success;
    if (!loaded) {
        bootCheckpoint("Second load stage", true);
        DiskPackManager::GetInstance()->diskPackLoadStatus(StatusCode::DiskPackNotLoaded);
        return false;
    }
    packLoaded.store(true);
    SystemPolicy::GetInstance()->DiskSetLoaded();
    DiskPackManager::GetInstance()->diskPackLoadStatus(StatusCode::Success);
    // The drives may go idle from now on.
    DiskPowerManager::GetInstance()->ResumeMonitor();
    // Whatever the pack lacks is repaired in the background.
    LayoutManager::GetInstance()->InitiateBackgroundRepair();
    return true;
}

bool SystemManager::loadMap()
{
    // The cluster manager first: it sets the pack's cluster size, and its
    // first scan fills the free pool the CAT manager allocates from.
    if (mapLoadEnabled && ClusterManager::GetInstance()->LoadDiskPack() != StatusCode::Success) {
        // Nor its half-made state: the bitmaps and the cluster size go.
        ClusterManager::GetInstance()->UnloadDiskPack();
        return false;
    }
    // Packs started without the cluster manager still size the map's clusters.
    if (!SystemDrivePackInfo.mClusterSet)
        SystemDrivePackInfo.SetClusterSizeBits(12);
    if (CATManager::GetInstance()->LoadDiskPack() == StatusCode::Success)
        return true;
    // A pack that did not load keeps no cluster manager thread scanning it.
    unloadMap();
    return false;
}

void SystemManager::unloadMap()
{
    CATManager::GetInstance()->UnloadDiskPack();
    if (mapLoadEnabled)
        ClusterManager::GetInstance()->UnloadDiskPack();
}

// Both logs write what waited for a pack from here on; either failing ends the load.
bool SystemManager::loadEventLogs()
{
    if (pEventLog && pEventLog->LoadDiskPack(false) != StatusCode::Success)
        return false;
    if (pDiskLog && pDiskLog->LoadDiskPack(false) != StatusCode::Success)
        return false;
    bootCheckpoint("DiskLog LoadDiskPack called", false);
    return true;
}

StatusCode SystemManager::LoadDiskPackReadOnly()
{
    if (packLoaded.load())
        return StatusCode::InternalError;
    if (RegionManager::GetInstance()->LoadDiskPackReadOnly() != StatusCode::Success)
        return StatusCode::DiskPackNotLoaded;
    // Sectors cached from an earlier look belong to whatever pack was there then.
    if (pRegionMetaDataTracker)
        pRegionMetaDataTracker->Flush(true);
    if (ZoneManager::GetInstance()->LoadDiskPackReadOnly() != StatusCode::Success) {
        RegionManager::GetInstance()->UnloadDiskPackReadOnly();
        return StatusCode::DiskPackNotLoaded;
    }
    return StatusCode::Success;
}

StatusCode SystemManager::UnloadDiskPackReadOnly()
{
    const StatusCode zm = ZoneManager::GetInstance()->UnloadDiskPackReadOnly();
    const StatusCode rm = RegionManager::GetInstance()->UnloadDiskPackReadOnly();
    return zm != StatusCode::Success ? zm : rm;
}

bool SystemManager::loadHostJournal()
{
    if (J1Tag::GetInstance()->LoadDiskPack() != StatusCode::Success) {
        coutTrace << "J1Tag LoadDiskPack failed" << std::endl;
        return false;
    }
    bootCheckpoint("J1Tag LoadDiskPack passed", false);
    // Nothing is replayed yet: the journal buffers and the safe buffers are
    // made ready, and the shared allocator formatted.
    WriteJournal* journal = WriteJournal::GetInstance();
    coutTrace << "WriteJournal LoadDiskPack called" << std::endl;
    if (journal->LoadDiskPack() != StatusCode::Success) {
        coutTrace << "WriteJournal LoadDiskPack failed" << std::endl;
        return false;
    }
    bootCheckpoint("WriteJournal LoadDiskPack passed", false);
    if (journal->LoadDiskPack2() != StatusCode::Success) {
        coutTrace << "WriteJournal LoadDiskPack2 failed" << std::endl;
        return false;
    }
    return true;
}

void SystemManager::loadHostPath()
{
    // Their results are not tested.
    TopEnd::GetInstance()->LoadDiskPack();
    Dispatcher::GetInstance()->LoadDiskPack();
    // A pack that is not full starts asynchronous, as the utilisation
    // daemon's slow-mode check would leave it.
    TopEnd::GetInstance()->clearOneAtATime();
}

