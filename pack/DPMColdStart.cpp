// The pack cold start: which disks form the pack, whether it can be served,
// the commit, the absorption of blank or superseded disks and the hand-over
// to the second load stage.

#include "pack/DiskPackManager.h"

#include <sstream>
#include <utility>

#include "disk/DiskLBAMetaDataTracker.h"
#include "disk/DiskManager.h"
#include "include/DrivePackInfo.h"
#include "pack/EventLogManager.h"
#include "pack/MissedWrites.h"
#include "platform/FlashConfigData.h"
#include "include/SystemState.h"
#include "system/SystemPolicy.h"
#include "util/IOTracker.h"
#include "zone/RegionManager.h"
#include "zone/ZoneManager.h"

namespace {

// The hex manipulator stays inside the local stream, so the stream that prints the result keeps
// its decimal setting. A generation of 26 comes out as "/1a", with no 0x prefix.
std::string hexId(const DiskPackId& id, uint32_t generation)
{
    std::ostringstream os;
    os << id << "/" << std::hex << generation;
    return os.str();
}

// The capacity is a count of 512-byte sectors and is turned into bytes for sizeText. GetDiskWWN
// can give null, and the text then simply ends after "WWN=>".
std::string slotLine(uint16_t slot)
{
    DiskManager* dm = DiskManager::GetInstance();
    std::ostringstream os;
    os << " (" << DIS::sizeText(dm->GetDriveCapacity(slot) * 512) << ")" << " WWN=>";
    if (const DiskIdentifier* id = dm->GetDiskWWN(slot))
        os << *id;
    return os.str();
}

} // namespace

// Runs the first load stage under lDPMhotPlug: discovery fills disList and availableDiskList,
// chooseCandidatePack settles one record in diskInfo, understandLayout and packViable judge it,
// and past the commit point the available disks are absorbed and the DIS is written. The lock is
// released before LoadDiskPack2 starts the second stage. diskPackLoading stays set on that path,
// because diskPackLoadStatus asserts it when the outcome arrives; the two failure exits after
// discovery clear it, so that a later call can try again.
void DiskPackManager::doColdStart(bool clearDisk)
{
    dpmTraceVrbl << ">>>> DPM::doColdStart: " << "clearDisk is " << (clearDisk ? "TRUE" : "FALSE") << std::endl;
    // diskPackLoadStatus sets this after a failed second stage. No lock is held and no flag has
    // been changed yet, so a plain return is enough.
    if (m_loadLockedOut) {
        const std::string banner = " " + std::string(70, '*') + " ";
        coutTrace << banner << std::endl
                  << std::endl
                  << " DISK PACK LOADING HAS BEEN LOCKED OUT DUE " << "TO EARLIER FAILURE" << std::endl
                  << "                 REBOOT TO CLEAR " << "THIS CONDITION" << std::endl
                  << std::endl
                  << banner << std::endl;
        return;
    }
    lDPMhotPlug.LockExclusive();
    // Tested with the hot-plug lock held, and diskPackLoading is set under the same lock, so two
    // callers cannot both find the flags clear and start a load.
    if (diskPackLoaded || diskPackLoading) {
        DIS::post(std::string("DPM::doColdStart: ") + "CALLED ON LOADED, OR LOADING, PACK!");
        lDPMhotPlug.LockRelease();
        return;
    }
    diskPackLoading = true;
    SystemState* sm = SystemState::GetInstance();
    // One snapshot of the slot map serves the tracker flush, the discovery and the creation of a
    // new pack, so all three work on the same set of disks.
    const WWNMap map = DiskManager::GetInstance()->GetDiskWWNMap();
    if (sm->pDiskLBAMetaDataTracker)
        for (const auto& entry : map)
            sm->pDiskLBAMetaDataTracker->ClearSet(entry.first);
    sm->bootCheckpoint("DLBAT flushed", false);

    clearDiscoveryLists();
    discoverAllDisRecords(map, clearDisk, true);
    sm->bootCheckpoint("DIS discovery complete", false);

    // Either list is enough to go on: disList holds the records that were read, availableDiskList
    // the disks that can join a pack.
    if (!disList && !availableDiskList) {
        DIS::post(std::string("DPM::doColdStart: ") + "NO DISKS FOUND DURING PACK DISCOVERY");
        diskPackLoading = false;
        m_loadFailureReason = 1;
        lDPMhotPlug.LockRelease();
        return;
    }

    const bool newPack = chooseCandidatePack(map, clearDisk);
    sm->bootCheckpoint("Candidate pack chosen for load", false);

    bool mustWrite = false;
    // The order matters: packViable runs only once understandLayout has accepted the record. A new
    // pack skips both, as its record has just been built. packViable may raise mustWrite, which is
    // acted on after the commit.
    if (!newPack && (!understandLayout() || !packViable(mustWrite))) {
        DIS::post(std::string("DPM::doColdStart: ") + "NO LOADABLE DISK PACK FOUND");
        clearDiscoveryLists();
        SystemPolicy::GetInstance()->help();
        diskPackLoading = false;
        lDPMhotPlug.LockRelease();
        return;
    }

    DIS::post(std::string("DPM::doColdStart: ") + "COMMITTING TO LOAD disk pack " +
         hexId(diskInfo.globalDis.packId, diskInfo.globalDis.generation));
    // A new pack has already been through prepForPackLoad inside chooseCandidatePack, where
    // CreateDisk needed it earlier, so the call below is for existing packs alone.
    if (newPack) {
        sm->newPack.store(true);
        // Nothing on a new pack's disks is ours: the managers lay their
        // records out as on cleared disks.
        sm->clearDiskRequested = true;
    } else
        sm->prepForPackLoad();

    for (uint16_t ld = 0; ld < MaxLogicalDisks; ++ld) {
        if (const DIS::LogicalDiskContainer* c = diskInfo.logicalDisk[ld]) {
            std::ostringstream msg;
            msg << "DPM: slot " << c->slot << " contains LD #" << ld << slotLine(c->slot);
            DIS::post(msg.str());
        }
    }

    // From here on Dump reports the state in diskInfo as valid, and diskPackLoadStatus asserts
    // this flag.
    loadPastCommitPoint = true;
    // Told to the policy manager once the lock is let go (see hotRemove).
    std::vector<uint16_t> failedSlots;
    diskInfo.globalDISLock.LockExclusive();
    // Takes the list apart from its head. The entry's container pointer is cleared before the
    // entry is deleted, so the container outlives it; it then belongs to diskInfo if
    // addLogicalDisk succeeds and is deleted here if not. Besides blank disks, this list holds the
    // disks that chooseCandidatePack took out of an older record or out of the pack itself.
    while (AvailableDiskList* entry = availableDiskList) {
        availableDiskList = entry->next;
        DIS::LogicalDiskContainer* c = entry->container;
        entry->container = nullptr;
        entry->next = nullptr;
        delete entry;
        const uint16_t slot = c->slot;
        if (diskInfo.addLogicalDisk(c) == StatusCode::Success) {
            mustWrite = true;
            std::ostringstream msg;
            msg << "DPM::doColdStart: ABSORBING the disk in slot " << slot << " LD #" << c->localDis.ldNum
                << slotLine(slot);
            DIS::post(msg.str());
        } else {
            // The number is kept rather than the container, which is gone by the time DiskFail is
            // called.
            failedSlots.push_back(slot);
            std::ostringstream msg;
            msg << "DPM::doColdStart: ABSORBTION OF DISK IN SLOT " << slot << " FAILED";
            DIS::post(msg.str());
            delete c;
        }
    }
    // Global records above version 18 carry a checksum, so moving from 16 to 19 changes what has
    // to be on the disks. The write is therefore forced even when no disk was absorbed.
    if (diskInfo.globalDis.version == 16) {
        diskInfo.globalDis.version = 19;
        mustWrite = true;
    }
    diskInfo.globalDISLock.LockRelease();
    for (uint16_t slot : failedSlots)
        SystemPolicy::GetInstance()->DiskFail(slot);

    // mustWrite gathers three causes: a missing member, an absorbed disk and the version step. At
    // this point globalDISLock is free while lDPMhotPlug is still held.
    if (mustWrite || newPack)
        updateDis(nullptr, true);

    lDPMhotPlug.LockRelease();
    checkDisRepair();
    sm->LoadDiskPack2();
    dpmTraceVrbl << "<<<< DPM::doColdStart: " << std::endl;
}

// Gives one disk of an old pack the logical number `next` in the pack being created, and takes
// ownership of c. On success the container stays in diskInfo.logicalDisk and next moves up. On
// failure the table entry, the bitmap bit and the container are all undone and next stays, so the
// following disk gets the same number. With next = 3 the bit is 0x8, set before CreateDisk and
// cleared again if that fails. `installed` is raised but not lowered, so one success among several
// disks is enough for the caller.
void DiskPackManager::installOldDisk(DIS::LogicalDiskContainer* c, uint16_t& next, bool& installed)
{
    // Valid numbers are 0 to 23; a 25th disk would index past the end of logicalDisk.
    OVU_ASSERT_OP(next, <, MaxLogicalDisks);
    diskInfo.globalDis.logicalDisks |= uint32_t(1) << next;
    // Flags earned in the old pack, such as DIS_EXPUNGED or the bad-copy bits, would otherwise
    // follow the disk into the new one.
    c->localDis.flags = 0;
    c->setExpungeReason("NOT EXPUNGED");
    c->setLdNum(next);
    diskInfo.logicalDisk[next] = c;
    MissedWrites::GetInstance()->Assigned(next, c->slot);
    bool fastResync = false;
    // The two words are copied out of the little-endian record into plain integers and stored back
    // after the call, so whatever CreateDisk leaves in them reaches the local record.
    uint32_t lba0 = c->localDis.rmLba[0];
    uint32_t lba1 = c->localDis.rmLba[1];
    const StatusCode rc = RegionManager::GetInstance()->CreateDisk(next, lba0, lba1, 0, fastResync);
    c->localDis.rmLba[0] = lba0;
    c->localDis.rmLba[1] = lba1;
    if (rc == StatusCode::Success) {
        ++next;
        installed = true;
        return;
    }
    std::ostringstream msg;
    msg << "DPM::chooseCandidatePack: " << "RM failed to install on old disk in slot " << c->slot;
    DIS::post(msg.str());
    // DiskFail still needs the slot from the container, so the container is deleted last.
    SystemPolicy::GetInstance()->DiskFail(c->slot);
    diskInfo.logicalDisk[next] = nullptr;
    diskInfo.globalDis.logicalDisks &= ~(uint32_t(1) << next);
    delete c;
}

// Moves the record instead of copying it. Containers held by diskInfo are deleted; those of `from`
// change owner and leave null behind, so destroying `from` afterwards does not free them as well.
// `from` must not be diskInfo itself, whose containers would be deleted and lost.
void DiskPackManager::takeRecord(DIS& from)
{
    diskInfo.globalDis = from.globalDis;
    diskInfo.flags = from.flags;
    for (unsigned ld = 0; ld < MaxLogicalDisks; ++ld) {
        delete diskInfo.logicalDisk[ld];
        diskInfo.logicalDisk[ld] = from.logicalDisk[ld];
        from.logicalDisk[ld] = nullptr;
    }
}

// Exchanges the global record, the flags and the containers without freeing anything, so the
// losing record stays whole in `other`. chooseCandidatePack relies on that when it offers the
// loser's disks for re-use.
void DiskPackManager::swapRecord(DIS& other)
{
    std::swap(diskInfo.globalDis, other.globalDis);
    std::swap(diskInfo.flags, other.flags);
    for (unsigned ld = 0; ld < MaxLogicalDisks; ++ld)
        std::swap(diskInfo.logicalDisk[ld], other.logicalDisk[ld]);
}

// The head moves on before its node is deleted, so disList ends up null. Containers that are to be
// kept must have been unhooked from their records beforehand.
void DiskPackManager::releaseDISList()
{
    while (DISList* e = disList) {
        disList = e->next;
        delete e;
    }
}

// Leaves the chosen record in diskInfo and returns true only for a newly created pack; false sends
// doColdStart on to understandLayout and packViable. At least one of the two discovery lists must
// hold an entry. disList is empty on return, while availableDiskList may have grown by disks that
// lost their place, which doColdStart absorbs after the commit.
bool DiskPackManager::chooseCandidatePack(WWNMap map, bool clearDisk)
{
    dpmTraceVrbl << ">>>> DPM::chooseCandidatePack: " << "clearDisk is " << (clearDisk ? "TRUE" : "FALSE")
                 << std::endl;
    bool result = false;
    // Two cases lead to a new pack: blank disks with no record among them, or clearDisk with disks
    // of either kind. In the remaining case disList cannot be empty, since the caller has ruled
    // out two empty lists, so the else branch may use its head without a null check.
    const bool create = (!disList && availableDiskList) || (clearDisk && (disList || availableDiskList));
    if (create) {
        DIS::post(std::string("DPM::chooseCandidatePack: ") + "CREATING A NEW DISK PACK, cleardisk is " +
             (clearDisk ? "true" : "false"));
        DIS* fresh = createNewDiskPack(map);
        takeRecord(*fresh);
        delete fresh;
        // Attach and prepForPackLoad come before the loop, because installOldDisk calls on
        // MissedWrites and the RegionManager on behalf of the new pack.
        MissedWrites::GetInstance()->Attach(diskInfo.globalDis.packId.word[0], diskInfo.globalDis.packId.word[1], 0,
                                            true);
        SystemState::GetInstance()->prepForPackLoad();

        uint16_t next = 0;
        bool installed = false;
        // Numbers the disks 0, 1, 2 and so on in list order, whichever pack they came from. A
        // container is unhooked from its old record before installOldDisk takes it, so that
        // releaseDISList below does not reach it.
        for (DISList* node = disList; node; node = node->next) {
            DIS* old = node->diskInfo;
            for (uint16_t ld = 0; old && ld < MaxLogicalDisks; ++ld) {
                DIS::LogicalDiskContainer* c = old->logicalDisk[ld];
                if (!c)
                    continue;
                old->logicalDisk[ld] = nullptr;
                installOldDisk(c, next, installed);
            }
        }
        // Blank disks count as well, although none is installed here: they wait in
        // availableDiskList until doColdStart absorbs them.
        result = installed || availableDiskList != nullptr;
        releaseDISList();
    } else {
        // The head is the first candidate. The remaining records are measured against it, and a
        // newer one of the same pack takes its place.
        DISList* head = disList;
        disList = head->next;
        head->next = nullptr;
        takeRecord(*head->diskInfo);
        delete head;
        DiskPackId target = diskInfo.globalDis.packId;
        uint32_t targetGeneration = diskInfo.globalDis.generation;
        while (DISList* node = disList) {
            disList = node->next;
            node->next = nullptr;
            DIS* dis = node->diskInfo;
            // A record held so far that is unknown compares with nothing: one
            // disk's unknown copy may carry the generation of its pack's others.
            const bool unknown = ((dis->flags | diskInfo.flags) & dis::DIS_UNKNOWN) != 0;
            if (dis->globalDis.packId == target && !unknown) {
                // Two entries of one pack must differ in generation; with equal ones nothing would
                // tell which record is the newer.
                OVU_ASSERT_OP(dis->globalDis.generation, !=, targetGeneration);
                // If diskInfo holds generation 5 and the node 7, the swap puts 7 into diskInfo and
                // leaves 5 in dis; if the node holds 3, nothing moves. Either way dis ends up as
                // the older record, and the loop below gives its disks to availableDiskList.
                if (dis->globalDis.generation > targetGeneration) {
                    // The newer record is the pack; the one held so far loses.
                    const uint32_t heldFlags = diskInfo.flags;
                    swapRecord(*dis);
                    // The swap carried the held flags off into the losing record, so they are
                    // merged back into the winner.
                    diskInfo.flags |= heldFlags;
                    targetGeneration = diskInfo.globalDis.generation;
                }
                for (uint16_t ld = 0; ld < MaxLogicalDisks; ++ld) {
                    DIS::LogicalDiskContainer* c = dis->logicalDisk[ld];
                    if (!c)
                        continue;
                    dis->logicalDisk[ld] = nullptr;
                    std::ostringstream msg;
                    msg << "DPM::chooseCandidatePack: " << "Marking LD #" << ld << " from pack "
                        << dis->globalDis.packId << "/0x" << std::hex << dis->globalDis.generation << " for re-use";
                    DIS::post(msg.str());
                    availableDiskList = new AvailableDiskList(availableDiskList, c);
                }
                delete node;
                continue;
            }
            // Another pack id, or an unknown record on either side, ends the search with reason 4
            // rather than a choice between the two. Nodes not yet visited are freed by
            // releaseDISList below.
            std::ostringstream msg;
            msg << "DPM::chooseCandidatePack: " << (unknown ? "UNKNOWN DIS" : "Conflicting packs ") << "prevent load "
                << target << " and " << dis->globalDis.packId;
            DIS::post(msg.str());
            m_loadFailureReason = 4;
            diskInfo.reset();
            delete node;
            break;
        }
        // A lone unknown record never enters the loop above, so it is turned down here.
        if ((diskInfo.flags & dis::DIS_UNKNOWN) != 0) {
            std::ostringstream msg;
            msg << "DPM::chooseCandidatePack: " << "UKNOWN disk pack version " << diskInfo.globalDis.version;
            DIS::post(msg.str());
            m_loadFailureReason = 4;
            diskInfo.reset();
        } else {
            // A disk that missed writes after the last record counting it was
            // written holds old data: it joins as a new disk, rebuilt.
            const uint32_t missed =
                MissedWrites::GetInstance()->Attach(target.word[0], target.word[1], diskInfo.presentDisks(), false);
            // `missed` has one bit per logical disk: 0x5 names LDs 0 and 2. Disks with a clear
            // bit, and expunged ones whatever their bit, are seated and keep their place; the
            // others move to availableDiskList.
            for (uint16_t ld = 0; ld < MaxLogicalDisks; ++ld) {
                DIS::LogicalDiskContainer* c = diskInfo.logicalDisk[ld];
                if (c && ((missed >> ld & 1) == 0 || c->hasFlags(dis::DIS_EXPUNGED)))
                    MissedWrites::GetInstance()->Seat(ld, c->slot);
                if (!c || (missed >> ld & 1) == 0 || c->hasFlags(dis::DIS_EXPUNGED))
                    continue;
                std::ostringstream msg;
                msg << "DPM::chooseCandidatePack: " << "LD #" << ld << " in slot " << c->slot
                    << " missed writes while away, taken back as a new disk";
                DIS::post(msg.str());
                // The disk's bit in globalDis.logicalDisks stays set. packViable therefore counts
                // this number as missing, asks whether it is critical and requests a DIS write, so
                // the pack is judged without the old data on this disk.
                diskInfo.logicalDisk[ld] = nullptr;
                availableDiskList = new AvailableDiskList(availableDiskList, c);
            }
            // Disks moved away by the loop above are null by now and skipped. One that fails the
            // metadata check is handled the same way: its number becomes a missing member and the
            // disk waits to be absorbed.
            for (uint16_t ld = 0; ld < MaxLogicalDisks; ++ld) {
                DIS::LogicalDiskContainer* c = diskInfo.logicalDisk[ld];
                uint32_t value = 0;
                if (!c || RegionManager::GetInstance()->CheckRMMetaData(ld, value) == StatusCode::Success)
                    continue;
                std::ostringstream msg;
                msg << "DPM::chooseCandiatePack: " << "RM failed metadata verification on LD #" << ld;
                DIS::post(msg.str());
                diskInfo.logicalDisk[ld] = nullptr;
                availableDiskList = new AvailableDiskList(availableDiskList, c);
            }
        }
        releaseDISList();
    }
    dpmTraceVrbl << "<<<< DPM::chooseCandiatePack: " << std::endl;
    return result;
}

// Decides whether the pack in diskInfo can be served by the disks present. If the pack is not
// loaded, a read-only load is put in place for the duration of the check, because ZoneManager has
// to say which missing disks are critical; each return after that load goes through
// unloadReadOnly. updateNeeded is raised when a member is missing and otherwise left as the caller
// set it. A refusal sets m_loadFailureReason, apart from the one for an empty member bitmap.
bool DiskPackManager::packViable(bool& updateNeeded)
{
    OVU_ASSERT(!diskInfo.globalDISLock.OwnsLock ());
    // The mask is 0xFFFFFF for 24 logical disks, so a bitmap with nothing but higher bits counts
    // as empty.
    if ((diskInfo.globalDis.logicalDisks & ((uint32_t(1) << MaxLogicalDisks) - 1)) == 0) {
        dpmTraceVrbl << "DPM::packViable: " << "no disks in DIS, pack not viable" << std::endl;
        return false;
    }
    SystemState* sm = SystemState::GetInstance();
    const bool readOnly = !diskPackLoaded;
    auto unloadReadOnly = [&] {
        if (sm->UnloadDiskPackReadOnly() != StatusCode::Success) {
            DIS::post("DPM::packViable: READ ONLY unload failed.");
            OVU_ASSERT(!"READ ONLY unload failed");
        }
    };
    if (readOnly && sm->LoadDiskPackReadOnly() != StatusCode::Success) {
        DIS::post("DPM::packViable: READ ONLY load failed, pack NOT viable.");
        m_loadFailureReason = 6;
        return false;
    }
    if (SystemDrivePackInfo.mRegionSize == 0xD20000) {
        dpmTraceWarn << "DPM::packViable: refusing to load " << "small region pack on " << 5 << " slot system"
                     << std::endl;
        if (readOnly)
            unloadReadOnly();
        m_loadFailureReason = 8;
        return false;
    }
    // A refusal here shares reason 7 with the case below in which all members are missing.
    if (isDRStrip5FixNeeded()) {
        IOTracker iot(IOTracker::READ_ONLY);
        if (ZoneManager::GetInstance()->IsDoubleDegraded(iot)) {
            dpmTraceWarn << "DPM::packViable: Refusing to load to load the pack !! " << std::endl;
            dpmTraceWarn << "Trying to load a degraded Ardeni." << std::endl;
            if (readOnly)
                unloadReadOnly();
            m_loadFailureReason = 7;
            return false;
        }
    }
    sm->bootCheckpoint("READ-ONLY load complete", false);
    diskInfo.regionSize = SystemDrivePackInfo.mRegionSize;

    uint32_t numDisks = 0;
    uint32_t missing = 0;
    uint32_t critMissing = 0;
    {
        IOTracker iot(IOTracker::READ_ONLY);
        // Walks the member bitmap, not the containers: a set bit without a container is a missing
        // disk. With bitmap 0x0F and no container for LD 2, numDisks is 4 and missing is 1, and
        // the pack can still load if ZoneManager does not call LD 2 critical.
        for (uint16_t ld = 0; ld < MaxLogicalDisks; ++ld) {
            if ((diskInfo.globalDis.logicalDisks >> ld & 1) == 0)
                continue;
            ++numDisks;
            if (diskInfo.logicalDisk[ld])
                continue;
            ++missing;
            dpmTraceVrbl << "DPM::packViable: " << "LD #" << ld << " is missing" << std::endl;
            if (ZoneManager::GetInstance()->IsCriticalDisk(ld, true, iot)) {
                std::ostringstream msg;
                msg << "DPM::packViable: ZM identifies missing disk LD #" << ld << " as CRITICAL";
                DIS::post(msg.str());
                ++critMissing;
            }
        }
    }
    sm->bootCheckpoint("LD critical check complete", false);

    bool viable = critMissing == 0;
    if (!viable)
        m_loadFailureReason = 5;
    // Comes after the critical test so that its reason wins: with all members gone, 7 replaces 5.
    if (numDisks == 0 || missing == numDisks) {
        viable = false;
        m_loadFailureReason = numDisks == 0 ? 1 : 7;
    }

    // Preset to 0, so a viable pack shows its log only when the flash value asks for it. Both log
    // displays come before unloadReadOnly, while the read-only load is still in place.
    uint32_t displayElm = 0;
    FlashConfigData::GetInstance()->GetValueUint32("displayelm", displayElm);
    if (!viable) {
        coutTrace << "Disk pack not viable - attempting log dump" << std::endl;
        if (sm->pEventLog)
            sm->pEventLog->DisplayEventLogReadOnly();
    } else if (displayElm != 0 && sm->pEventLog) {
        sm->pEventLog->DisplayEventLogReadOnly();
    }
    if (missing > 0)
        updateNeeded = true;
    if (readOnly)
        unloadReadOnly();

    std::ostringstream msg;
    msg << "DPM::packViable: " << "numDisks = " << numDisks << ", missing = " << missing
        << ", critMissing = " << critMissing << ", update " << (updateNeeded ? "NEEDED" : "NOT NEEDED");
    DIS::post(msg.str());
    dpmTraceVrbl << "logicalDiskBm = 0x" << std::hex << diskInfo.globalDis.logicalDisks << " criticalDiskBm = 0x"
                 << diskInfo.globalDis.criticalDisks << std::dec << std::endl;
    dpmTraceVrbl << "PACK IS " << (viable ? "VIABLE" : "NOT VIABLE") << std::endl;
    return viable;
}

// Receives the result of the second stage that doColdStart started, so the asserts describe a load
// that is committed but not finished. Success brings the layout up to date and then marks the pack
// loaded; failure unloads it and locks out further cold starts.
void DiskPackManager::diskPackLoadStatus(StatusCode status)
{
    OVU_ASSERT(!diskPackLoaded);
    OVU_ASSERT(diskPackLoading);
    OVU_ASSERT(loadPastCommitPoint);
    dpmTraceVrbl << ">>>> DiskPackManager::diskPackLoadStatus: " << status << std::endl;
    if (status == StatusCode::Success) {
        diskInfo.globalDISLock.LockExclusive();
        m_loadFailureReason = 0;
        const uint32_t old = diskInfo.globalDis.layout;
        // A pack already at layout 30 is not rewritten. Both branches release globalDISLock, this
        // one before it calls updateDis, as doColdStart does.
        if (old != 30) {
            diskInfo.flags |= dis::DIS_UPDATE_GLOBAL;
            diskInfo.globalDis.layout = 30;
            diskInfo.globalDISLock.LockRelease();
            std::ostringstream msg;
            msg << "DiskPackManager::diskPackLoadStatus: " << "updating pack layout from " << old << " to " << 30;
            DIS::post(msg.str());
            updateDis(nullptr, true);
        } else {
            diskInfo.globalDISLock.LockRelease();
        }
        // In this order there is no moment with both flags false, which Dump would report as a
        // pack that is not loaded.
        diskPackLoaded = true;
        diskPackLoading = false;
        {
            IOTracker t(IOTracker::RW);
            updateCriticalDiskMap(t);
            t.commit();
        }
        checkDisRepair();
    } else {
        DIS::post(std::string("DiskPackManager::diskPackLoadStatus: ") + "load failed, clearing down master DIS on " +
             hexId(diskInfo.globalDis.packId, diskInfo.globalDis.generation));
        UnloadDiskPack();
        // Set after UnloadDiskPack, so that 3 is the reason left for Dump to show.
        m_loadFailureReason = 3;
        m_loadLockedOut = true;
    }
    dpmTraceVrbl << "<<<< DiskPackManager::diskPackLoadStatus:" << std::endl;
}

// Reads the records from the disks again and compares them with diskInfo; true means that disks
// and memory no longer agree, or that no pack is loaded. A damaged copy is not a change by itself:
// its flags are carried over to diskInfo instead.
bool DiskPackManager::diskPackChanged()
{
    if (!diskPackLoaded) {
        dpmTraceError << "DPM::diskPackChanged:" << "DISK PACK NOT LOADED" << std::endl;
        return true;
    }
    // Nobody else runs while the array wakes up, so no lock is taken here.
    SystemState* sm = SystemState::GetInstance();
    const WWNMap map = DiskManager::GetInstance()->GetDiskWWNMap();
    if (sm->pDiskLBAMetaDataTracker)
        for (const auto& entry : map)
            sm->pDiskLBAMetaDataTracker->ClearSet(entry.first);
    clearDiscoveryLists();
    discoverAllDisRecords(map, false);

    bool changed = false;
    // An unchanged pack shows up as exactly one record and no available disk, so a second record
    // or a blank disk already counts as a change.
    if (!disList || disList->next || availableDiskList) {
        dpmTraceVrbl << "DPM::diskPackChanged: " << "PHYSICAL CONFIGURATION HAS CHANGED" << std::endl;
        changed = true;
    } else {
        // This refers into disList, so the lists may be cleared only after the last comparison.
        const DIS& found = *disList->diskInfo;
        if (found.globalDis.packId != diskInfo.globalDis.packId ||
            found.globalDis.generation != diskInfo.globalDis.generation) {
            dpmTraceVrbl << "DPM::diskPackChanged: " << "DISK PACK ID CHANGED, new ID = "
                         << hexId(found.globalDis.packId, found.globalDis.generation) << ", old ID = "
                         << hexId(diskInfo.globalDis.packId, diskInfo.globalDis.generation) << std::endl;
            changed = true;
        }
        // Stops at the first difference. Iterations must be equal, so 41 or 43 on disk against 42
        // in memory is a change, and so is a matching record found in another slot.
        for (uint16_t ld = 0; ld < MaxLogicalDisks && !changed; ++ld) {
            DIS::LogicalDiskContainer* mine = diskInfo.logicalDisk[ld];
            if (!mine)
                continue;
            const DIS::LogicalDiskContainer* theirs = found.logicalDisk[ld];
            if (!theirs) {
                dpmTraceVrbl << "DPM::diskPackChanged: " << "LD #" << ld
                             << " wasn't found in on-disk DIS => PACK CHANGED." << std::endl;
                changed = true;
            } else if (theirs->iteration() != mine->iteration()) {
                dpmTraceVrbl << "DPM::diskPackChanged: " << "LD #" << ld
                             << " doesn't match in-core copy iteration in/out " << mine->iteration() << "/"
                             << theirs->iteration() << std::endl;
                changed = true;
            } else if (theirs->slot != mine->slot) {
                dpmTraceVrbl << "DPM::diskPackChanged: " << "LD #" << ld << " has moved from slot " << mine->slot
                             << " to slot " << theirs->slot << " NOT ALLOWING THIS CHANGE!" << std::endl;
                changed = true;
            } else if (theirs->hasFlags(dis::DIS_NEEDS_REPAIR)) {
                // Takes over the bits of the bad copies found by discovery and marks both the disk
                // and the pack, while `changed` stays false.
                mine->setFlags((theirs->flags() & dis::DIS_BAD_MASK) | dis::DIS_NEEDS_REPAIR);
                diskInfo.flags |= dis::DIS_NEEDS_REPAIR;
            }
        }
    }
    clearDiscoveryLists();
    dpmTraceVrbl << "<<<< DPM::diskPackChanged: " << (changed ? "PACK CHANGED" : "PACK NOT CHANGED") << std::endl;
    return changed;
}
