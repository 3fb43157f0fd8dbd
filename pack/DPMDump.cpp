// The disk pack manager's diagnostic tools: the pack dump, the external
// consistency check against the records on the disks, and "stressDisks".

#include "pack/DiskPackManager.h"

#include <cstddef>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <vector>

#include "buffers/DataWindow.h"
#include "disk/DiskManager.h"
#include "platform/OSWrappers.h"
#include "util/ConsoleCommand.h"
#include "util/DiagnosticHandler.h"
#include "util/IOTracker.h"
#include "zone/ZoneManager.h"

using namespace dis;

namespace {

constexpr uint32_t kStressWindowBytes = 65536;
// 65536 / 512 gives 128 sectors per read.
constexpr uint32_t kStressWindowSectors = kStressWindowBytes / 512;
// Big disks are drawn from below their last 33,554,433 sectors.
constexpr uint64_t kStressTailSectors = uint64_t(kStressWindowBytes) * 512 + 1;

// Puts m_loadFailureReason into words for Dump. During a cold start, 1 is set when discovery finds
// no disk, 3 when the second stage fails and 4 for conflicting or unknown records, while
// packViable sets 5 to 8 for its refusals. A successful load stores 0.
const char* loadFailureText(uint32_t reason)
{
    switch (reason) {
    case 0: return "PACK IS LOADED ... WTF!";
    case 1: return "OF NO SPECIFIC ERROR";
    case 2: return "UNKNOWN METADATA VERSION";
    case 3: return "METADATA BAD (SOMEONE'S LDP FAILED)";
    case 4: return "CONFLICTING DISK PACKS";
    case 5: return "ONE OR MORE CRITICAL DISKS MISSING";
    case 6: return "READ-ONLY LOAD FAILURE (COULDN'T CHECK CRITICAL DISKS";
    case 7: return "TOO MANY DISKS ARE MISSING";
    case 8: return "DISK PACK NOT COMPATIBLE WITH THIS PLATFORM";
    default: return "UNKNOWN REASON!";
    }
}

// Sets the repair mark at both levels, on the disk and on the pack, and names all three copies as
// bad. Nothing is written here; externalConsistencyCheck calls checkDisRepair once it has gone
// through the lists. The caller holds globalDISLock exclusively.
void markAllCopiesBad(DIS& pack, DIS::LogicalDiskContainer& c)
{
    c.setFlags(DIS0_BAD | DIS1_BAD | DIS2_BAD | DIS_NEEDS_REPAIR);
    pack.flags |= DIS_NEEDS_REPAIR;
}

const char* const kCheck = "DPM::externalConsistencyCheck: ";

// The draw of one read: below the last 33,554,433 sectors of a big disk; on a smaller one
// anywhere the whole window fits, or nothing when even that does not.
bool stressLba(uint64_t capacity, uint32_t seed, uint64_t& lba)
{
    // The comparison is strict, so the modulus below is at least 1 and the division cannot be by
    // zero.
    if (capacity > kStressTailSectors) {
        lba = uint64_t(seed) % (capacity - kStressTailSectors);
        return true;
    }
    if (capacity < kStressWindowSectors)
        return false;
    // The +1 makes the last fitting start reachable. A disk of 1000 sectors has 873 starts, 0 to
    // 872, and 872 + 128 is exactly 1000; a disk of 128 sectors can only start at 0.
    lba = uint64_t(seed) % (capacity - kStressWindowSectors + 1);
    return true;
}

// Reads one random window from each disk per pass until the time is used up, then prints the
// average time per read. The clock is looked at between passes, so a pass once begun is finished
// even if it runs over. A failing capacity query or read ends the command with -1 and no summary.
int stressDisksHandler(int argc, char** argv, std::ostream& out)
{
    if (argc != 2) {
        out << "Syntax: stressDisks <duration in minutes>" << std::endl;
        return -1;
    }
    DiskPackManager* dpm = DiskPackManager::GetInstance();
    // Minutes become seconds. Text that is not a number gives 0, so no pass is run and no rate is
    // printed.
    const uint64_t budget = std::strtoull(argv[1], nullptr, 10) * 60;
    const uint64_t start = getTimeSecond();
    uint32_t seed = uint32_t(start);
    // One window is reused for all reads, and the data in it is not looked at.
    DataWindow window(kStressWindowBytes, 0, kStressWindowBytes);
    IOTracker tracker(IOTracker::READ_ONLY);
    std::vector<uint16_t> disks;
    dpm->getAvailableDiskList(disks, tracker);
    uint64_t passes = 0;
    // Without a disk there is nothing to read: no spinning for the budget.
    while (!disks.empty() && getTimeSecond() - start < budget) {
        for (uint16_t ld : disks) {
            uint64_t capacity = 0;
            if (dpm->getCapacity(ld, &capacity, tracker) != StatusCode::Success)
                return -1;
            // Moves on for each disk, not once per pass, so disks of equal size are read at
            // different places. The 32-bit arithmetic wraps around, which is well defined for
            // unsigned values.
            seed = seed * 1664525u + 1013904223u;
            uint64_t lba = 0;
            if (!stressLba(capacity, seed, lba))
                continue;
            if (dpm->readData(ld, window, lba, tracker) != StatusCode::Success)
                return -1;
        }
        ++passes;
    }
    const uint64_t n = disks.size();
    out << "Disk stress complete, performed " << passes << " operations on each of the " << n << " disks";
    // Integer arithmetic needs two forms. 4 disks with 300 passes in 60 seconds make 1200
    // operations, 20 a second and 50 ms each. 2 disks with 10 passes make 20 operations, which
    // rounds to 0 a second, so the second form computes 60000 / 20 = 3000 ms. The test for a zero
    // budget avoids a division by zero.
    const uint64_t operations = n * passes;
    const uint64_t perSecond = budget == 0 ? 0 : operations / budget;
    if (perSecond != 0)
        out << " at " << 1000 / perSecond << " ms per operation";
    else if (operations != 0)
        out << " at " << budget * 1000 / operations << " ms per operation";   // slower than one a second
    out << std::endl;
    return 0;
}

void DiskPackManagerDiags(std::ostream& out)
{
    out << "Diags for Disk Pack Manager" << std::endl << std::endl;
    DiskPackManager::GetInstance()->Dump(out, true);
}

ConsoleCommand stressDisksCommand("stressDisks",
                                  "Perform random reads on all the available disks, for the specified number of minutes",
                                  stressDisksHandler);
DiagnosticHandler diskPackManagerDiagnostics(DiskPackManagerDiags, "DiskPackManager", 95);

} // namespace

// Prints the pack state in two parts: first the counts and lists, obtained through getters that
// take a tracker, then the translation tables and the master DIS under an exclusive globalDISLock.
// Before the commit point the contents of diskInfo are still being chosen, so the function returns
// with a message instead; `verbose` adds the full record.
std::ostream& DiskPackManager::Dump(std::ostream& out, bool verbose)
{
    if (!diskPackLoaded && !diskPackLoading) {
        out << "DISK PACK IS NOT LOADED, DPM HAS NO STATE" << std::endl;
        out << "NOT LOADED BECAUSE " << loadFailureText(m_loadFailureReason) << std::endl;
        return out;
    }
    if (!diskPackLoaded) {
        if (!loadPastCommitPoint) {
            out << "DISK PACK IS LOADING AND HAS NOT PASSED THE COMMIT POINT, DPM HAS NO STATE" << std::endl;
            return out;
        }
        out << "DISK PACK IS LOADING, COMMIT POINT PASSED, STATE VALID" << std::endl;
    }
    out << std::endl;
    out << "globl DIS offset = " << offsetof(Sector, global) << ", local DIS offset = " << offsetof(Sector, local)
        << ", max Logical Disks = " << MaxLogicalDisks << std::endl;
    out << std::endl;

    IOTracker tracker(IOTracker::READ_ONLY);
    const DiskPackId id = getDiskPackId(tracker);
    uint32_t generation = 0;
    {
        // The inner block ends the shared hold as soon as the generation is copied; the exclusive
        // lock on the same object is requested further down.
        ExtendingLockObject::SharedLockInstance hold(&diskInfo.globalDISLock, tracker);
        generation = diskInfo.globalDis.generation;
    }
    out << "Disk Pack Id\t\t\t: " << id << "/" << generation << std::endl;
    out << "Number of logical disks\t\t: " << getNumberOfLogicalDisks(tracker) << std::endl;
    out << "Number of available disks\t: " << getNumberOfAvailableDisks(tracker) << std::endl;
    const uint32_t missing = getNumberOfMissingDisks(tracker);
    out << "Number of missing disks\t\t: " << missing << std::endl;
    out << "Number of critical disks\t: " << getNumberOfCriticalDisks(tracker) << std::endl;
    // Copied once, so that the test and the list below work on the same value even if the cached
    // map is updated meanwhile.
    const uint32_t critical = m_criticalDiskBitmap;
    if (critical != 0) {
        out << "Cached critical LD list\t\t:";
        for (uint16_t ld = 0; ld < MaxLogicalDisks; ++ld)
            if (critical >> ld & 1)
                out << " " << ld;
        out << std::endl;
    }
    if (missing != 0) {
        std::vector<uint16_t> list;
        getMissingDiskList(list, tracker);
        out << "Missing logical disk list\t:";
        for (uint16_t ld : list)
            out << " " << ld;
        out << std::endl;
    }
    std::vector<uint16_t> members;
    getTotalDiskList(members, tracker);
    // Asks ZoneManager afresh for each member, so the answers can be compared with the cached list
    // printed above.
    out << "Critical Disk identification\t:" << std::endl;
    for (uint16_t ld : members)
        out << " -> Logical " << ld << " is deemed "
            << (ZoneManager::GetInstance()->IsCriticalDisk(ld, false, tracker) ? "" : "Non") << "Critical"
            << " by ZM " << std::endl;

    // Held through both tables, the resync data and the master DIS, so that they all show the same
    // moment.
    diskInfo.globalDISLock.LockExclusive();
    out << "Logical To Physical Translation\t:" << std::endl;
    for (uint16_t ld = 0; ld < MaxLogicalDisks; ++ld)
        if (const DIS::LogicalDiskContainer* c = diskInfo.logicalDisk[ld])
            out << " -> Logical " << ld << " corresponds to physical " << c->slot << std::endl;
    out << "Physical To Logical Translation\t:" << std::endl;
    // There is no table from slot to logical disk, so the reverse view is found by searching the
    // containers for each slot.
    for (uint16_t slot = 0; slot < DiskManager::NumSlots; ++slot)
        for (uint16_t ld = 0; ld < MaxLogicalDisks; ++ld)
            if (const DIS::LogicalDiskContainer* c = diskInfo.logicalDisk[ld]; c && c->slot == slot)
                out << " -> Physical " << slot << " corresponds to logical " << ld << std::endl;
    // A flush time of 0 stands for no stored entry.
    if (m_resync.lastFlushTime == 0) {
        out << "No stored resync disk info" << std::endl;
    } else {
        out << "Stored resync disk info:" << std::endl;
        out << " Last removed WWN = " << m_resync.lastRemovedWWN << std::endl;
        out << " Last removed LD  = " << m_resync.lastRemovedLd << std::endl;
        out << " Last flush time  = " << m_resync.lastFlushTime << std::endl;
        if (m_resync.available)
            out << " Resync available, new LD = " << m_resync.newLd << std::endl;
    }
    if (verbose) {
        out << std::endl << "Master DIS" << std::endl << "----------" << std::endl;
        diskInfo.print(out);
    }
    diskInfo.globalDISLock.LockRelease();
    return out;
}

// Takes a non-const reference because Dump is not a const method: it locks globalDISLock.
std::ostream& operator<<(std::ostream& out, DiskPackManager& dpm)
{
    return dpm.Dump(out, true);
}

// Compares the records on the disks with the loaded pack and has the differences repaired from
// memory, so it is more than a read-only check. Locks are taken in the same order as in
// doColdStart, lDPMhotPlug before globalDISLock. Differences are written to `out` or flagged in
// diskInfo; the return value stays Success, and the one error is a pack that is not loaded.
StatusCode DiskPackManager::externalConsistencyCheck(std::ostream& out)
{
    if (!diskPackLoaded) {
        dpmTraceError << "DPM::externalConsistencyCheck:" << "DISK PACK NOT LOADED" << std::endl;
        return StatusCode::DiskPackNotLoaded;
    }
    lDPMhotPlug.LockExclusive();
    diskInfo.globalDISLock.LockExclusive();
    clearDiscoveryLists();
    discoverAllDisRecords(DiskManager::GetInstance()->GetDiskWWNMap(), false);

    while (DISList* e = disList) {
        disList = e->next;
        DIS& found = *e->diskInfo;
        // Both id and generation must match, so an older record of this very pack goes to the
        // branch for stale ones.
        const bool loadedPack = found.globalDis.packId == diskInfo.globalDis.packId &&
                                found.globalDis.generation == diskInfo.globalDis.generation;
        if (loadedPack) {
            dpmTraceVrbm << kCheck << "found loaded pack with ID " << found.globalDis.packId << std::endl;
            for (uint16_t ld = 0; ld < MaxLogicalDisks; ++ld) {
                DIS::LogicalDiskContainer* mine = diskInfo.logicalDisk[ld];
                if (!mine)
                    continue;
                const DIS::LogicalDiskContainer* theirs = found.logicalDisk[ld];
                if (!theirs) {
                    out << kCheck << "LD #" << ld << " wasn't found on disk, repairing" << std::endl;
                    out << kCheck << "found DIS:" << std::endl;
                    found.print(out);
                    // The in-memory record is taken as the right one, so a member whose record is
                    // missing or has another iteration gets all three copies marked for repair.
                    markAllCopiesBad(diskInfo, *mine);
                } else if (theirs->iteration() != mine->iteration()) {
                    out << kCheck << "LD #" << ld << " doesn't match in-core copy iteration in/out "
                        << mine->iteration() << "/" << theirs->iteration() << std::endl;
                    markAllCopiesBad(diskInfo, *mine);
                } else if (theirs->hasFlags(DIS_NEEDS_REPAIR)) {
                    mine->setFlags((theirs->flags() & DIS_BAD_MASK) | DIS_NEEDS_REPAIR);
                    diskInfo.flags |= DIS_NEEDS_REPAIR;
                }
            }
        } else {
            dpmTraceVrbm << kCheck << "found unloaded DIS with ID " << found.globalDis.packId << std::endl;
            for (const DIS::LogicalDiskContainer* theirs : found.logicalDisk) {
                if (!theirs)
                    continue;
                // Matched by slot, since a logical number from another record says nothing about
                // this pack. A disk that belongs to a live member should not carry a foreign
                // record, whereas expunged members are left alone.
                DIS::LogicalDiskContainer* mine = diskInfo.containerInSlot(theirs->slot);
                if (mine && !mine->hasFlags(DIS_EXPUNGED)) {
                    out << kCheck << "stale DIS on disk in slot " << theirs->slot << ", repairing" << std::endl;
                    markAllCopiesBad(diskInfo, *mine);
                }
            }
        }
        delete e;
    }
    while (AvailableDiskList* e = availableDiskList) {
        availableDiskList = e->next;
        // An available disk in the slot of a live member has no usable record of this pack, so it
        // is marked for repair too. The slot is read before the entry is deleted below.
        DIS::LogicalDiskContainer* mine = diskInfo.containerInSlot(e->container->slot);
        if (mine && !mine->hasFlags(DIS_EXPUNGED)) {
            out << kCheck << "stale local DIS on disk in slot " << e->container->slot << ", repairing" << std::endl;
            markAllCopiesBad(diskInfo, *mine);
        }
        delete e;
    }
    // Released before checkDisRepair acts on the flags set above; lDPMhotPlug stays held until the
    // repair call returns.
    diskInfo.globalDISLock.LockRelease();
    checkDisRepair();
    lDPMhotPlug.LockRelease();
    dpmTraceVrbm << "<<<< DPM::externalConsistencyCheck: " << StatusCode(StatusCode::Success) << std::endl;
    return StatusCode::Success;
}
