// LUN deletion: the LUN leaves the lookup table at once, and what the clean-up
// thread needs to find its clusters goes into a delete slot in the same
// transaction.

#include "cat/catlookuptable/LunDelete.h"

#include <cstring>
#include <ios>
#include <ostream>
#include <sstream>

#include "cat/CATManager.h"
#include "cat/Defragmenter.h"
#include "cat/MapHostCache.h"
#include "host/J1Tag.h"
#include "include/AssertReport.h"
#include "pack/EventLogManager.h"
#include "pack/J2Manager.h"
#include "platform/OSWrappers.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"
#include "reclaim/ClusterScavenger.h"
#include "include/SystemState.h"
#include "util/IOTracker.h"

namespace {

// Takes a LUN out of the lookup table and hands its old zone list, chunk map and size to a
// clean-up thread through a delete slot. deleteLun quiets host writes and cluster movers, picks a
// free slot and lets deleteLocked change table and slot together, or restore both if a write
// fails. LoadDiskPack creates the control record and the thread, and UnloadDiskPack stops the
// thread before freeing the record. eLunDelCtrlLock guards the record and is taken before the
// table's rCLTLock; threadCommand and wakeSem steer the thread.
constexpr const char* kSourceName = ovuSourceFile(__FILE__);

// A macro rather than a function, so that __LINE__ is the line of the error and expr may be a
// chain of << operands.
#define LD_ERROR(expr) (CLTTraceErrorFlow << kSourceName << ":" << __LINE__ << " " << expr << std::endl)

void post(const std::string& text)
{
    if (EventLogManager* log = SystemState::GetInstance()->pEventLog)
        log->PostEvent(text.c_str());
}

}  // namespace

LunDelete* LunDelete::GetInstance()
{
    static LunDelete instance;
    return &instance;
}

LunDelete::LunDelete() : eLunDelCtrlLock("eLunDelCtrlLock", 2) { perfAccumulator.Clear(); }

LunDelete::~LunDelete()
{
    if (initialised && ctrl != nullptr)
        ovuFree(ctrl);
}

// Forwards to the singleton, which works on the table it gets from CATManager.
StatusCode CATLookupTable::deleteLun(uint32_t lun, uint16_t uniqueId)
{
    return LunDelete::GetInstance()->deleteLun(lun, uniqueId);
}

// Runs a deletion from fence to wake-up. The order matters: the fence stops new writes, the
// journal drain settles the old ones, and only then are the cluster movers stopped and the table
// changed.
StatusCode LunDelete::deleteLun(uint32_t lun, uint16_t id)
{
    SystemState* sm = SystemState::GetInstance();
    // Must come first, as lun indexes mFences below.
    if (lun >= sm->getMaxLuns()) {
        LD_ERROR("Lun-Del:deleteLun: attempt to delete LUN > max, LUN = " << lun);
        return StatusCode::InvalidLun;
    }

    // From here to the end no host write is filed for the LUN: one filed after
    // the drain would lose its range with the LUN and never leave the J1.
    {
        LockObject::ExclusiveLockInstance hold(&lHostWriteFence);
        // A count rather than a flag: if two deletions of one LUN overlap, the fence stays up
        // until the second has ended too.
        mFences[lun].fetch_add(1, std::memory_order_seq_cst);
    }
    // Lowers the fence on each return from here on, including the one for a failed drain.
    struct FenceDown
    {
        std::atomic<uint32_t>& fence;
        ~FenceDown() { fence.fetch_sub(1, std::memory_order_seq_cst); }
    } fenceDown{mFences[lun]};

    // Every journalled host write on disk, and nothing moving clusters, before the LUN goes.
    const StatusCode drained = J1Tag::GetInstance()->WaitForJ1Empty(J1Tag::LunDelete);
    if (drained != StatusCode::Success) {
        // The safe copies of its writes are kept for a flush that did not
        // happen: a replay of them must find the LUN they were taken for.
        LD_ERROR("Lun-Del:deleteLun: the disks' flush failed, LUN " << lun << " refused: " << drained);
        return drained;
    }
    J2Manager::GetInstance()->forceFlush(false);
    ClusterScavenger* scavenger = ClusterScavenger::GetInstance();
    scavenger->Stop();
    // There is no return between here and the end of the function, so the scavenger and
    // defragmenter are set going again whatever the result.
    Defragmenter::GetInstance()->AbortAndPauseDefragmenter();

    StatusCode result = StatusCode::Success;
    {
        ExtendingLockObject::ExclusiveLockInstance ctrlHold(&eLunDelCtrlLock);
        if (!initialised) {
            // No pack loaded: there is no record to take the deletion.
            LD_ERROR("Lun-Del:deleteLun: no delete record loaded, LUN " << lun << " refused");
            result = StatusCode::DiskPackNotLoaded;
        } else if (ctrl->numPending >= MAX_DEL_LUNS) {
            LD_ERROR("Lun-Del:deleteLun: max deletes already in progress, " << ctrl->numPending << ", LUN " << lun
                                                                             << " refused");
            result = StatusCode::NoMoreLuns;
        } else {
            uint32_t slot = 0;
            // With numPending below the maximum there must be a free slot; the assertion checks
            // that count and flags agree.
            while (slot < MAX_DEL_LUNS && ctrl->pending[slot] != 0)
                ++slot;
            OVU_ASSERT_OP(slot, <, MAX_DEL_LUNS);
            if (MapHostCache* cache = sm->mapHostCache())
                cache->ClearSet(lun);
            CATLookupTable& t = CATManager::GetInstance()->getCATLookupTable();
            // Held across the whole of deleteLocked, so other holders of the lock see the LUN
            // either complete or gone.
            ReentrantLockObject::LockInstance cltHold(&t.rCLTLock);
            result = deleteLocked(t, lun, id, slot);
        }
    }
    Defragmenter::GetInstance()->clearPause();
    scavenger->Resume();
    return result;
}

// Checks the LUN, saves its data in the slot and clears it from the table; both locks are held by
// deleteLun. Up to the first change to the table an error simply returns; after that the in-memory
// state has to be put back.
StatusCode LunDelete::deleteLocked(CATLookupTable& t, uint32_t lun, uint16_t id, uint32_t slot)
{
    if (t.GetLunZoneCount(lun) == 0) {
        LD_ERROR("Lun-Del:deleteLun: LUN " << lun << " is not in use!");
        return StatusCode::InvalidLun;
    }
    const uint16_t stored = t.getLunIdentifier(lun);
    // A caller whose identifier does not match the one stored for this LUN number is refused
    // before anything has changed.
    if (stored != id) {
        LD_ERROR("Lun-Del:deleteLun: LUN " << lun << " ident mismatch, CLT = " << stored << " del = " << id);
        return StatusCode::LunIdMismatch;
    }
    // The chunk map lies directly behind the zone list, so one copy or clear of this length takes
    // both.
    const uint32_t blockBytes = 4 * t.catZonesPerLun + t.chunkMapSize;
    uint8_t* save = static_cast<uint8_t*>(ovuMemalign(32, ctrl->cltDataLength));
    if (save == nullptr) {
        LD_ERROR("Lun-Del:deleteLun: can't allocate buffer for delete");
        return StatusCode::OutOfSpace;
    }
    std::memset(save, 0, ctrl->cltDataLength);
    std::memcpy(save, t.zoneList[lun], blockBytes);

    // Written before the table changes. Until the slot is marked pending the clean-up does not
    // pick it, so a deletion that fails later leaves this data unused.
    StatusCode rc = writeCltData(slot, save);
    if (rc != StatusCode::Success) {
        LD_ERROR("Lun-Del:deleteLun: failed to save CLT data, aborting!");
        ovuFree(save);
        return rc;
    }

    uint8_t* lunRecord = t.record + CATLookupTable::kOffLunRecords + CATLookupTable::kLunRecordBytes * lun;
    // Copied before the count and size are cleared below: the clean-up needs the old values, and
    // so does the repair.
    std::memcpy(&ctrl->slots[slot], lunRecord, CATLookupTable::kLunRecordBytes);
    const uint64_t maxLba = t.GetMaxLBA(lun);
    // The upper half of the size is kept in its own array: a max LBA of 0x123456789 puts 1 here.
    ctrl->maxLbaHigh[slot] = uint32_t(maxLba >> 32);

    t.SetLunZoneCount(lun, 0);
    std::memset(t.zoneList[lun], 0, blockBytes);
    t.SetMaxLBA(lun, 0);
    ctrl->pending[slot] = 1;
    ctrl->numPending += 1;

    // Only the sectors of the LUN's block up to the end of its zone list are rewritten.
    const uint8_t* base = reinterpret_cast<const uint8_t*>(t.zoneList[0]);
    // Rounds the start of the LUN's list down to a sector. With 512-byte sectors, a list at byte
    // 1300 and a map at byte 1700, offset is 1024 and count is (1700 + 511 - 1024) / 512 = 2.
    const uint32_t offset =
        uint32_t(reinterpret_cast<const uint8_t*>(t.zoneList[lun]) - base) / SECTOR_SIZE * SECTOR_SIZE;
    const uint32_t count =
        (uint32_t(reinterpret_cast<const uint8_t*>(t.chunkMap[lun]) - base) + SECTOR_SIZE - 1 - offset) / SECTOR_SIZE;

    IOTracker iot(IOTracker::RW);
    // The table header, the zone list and the delete header go out under one tracker and are
    // committed together below. Each step runs only if the one before succeeded; failWriteForTest
    // replaces a write with an error.
    rc = failWriteForTest(1) ? StatusCode::WriteError : t.WriteCATZoneHeaderData(iot);
    if (rc != StatusCode::Success) {
        LD_ERROR("Lun-Del:deleteLun: failed to write CLT header, aborting!");
    } else {
        rc = failWriteForTest(2) ? StatusCode::WriteError
                                 : t.WriteCATZoneInfoData(t.record + SECTOR_SIZE + offset, count, iot);
        if (rc != StatusCode::Success) {
            LD_ERROR("Lun-Del:deleteLun: failed to write CLT zone list, aborting!");
        } else {
            rc = failWriteForTest(3) ? StatusCode::WriteError : writeHeaderData(iot);
            if (rc != StatusCode::Success)
                LD_ERROR("Lun-Del:deleteLun: failed to write LUN del header, aborting!");
        }
    }
    // Undoes the in-memory changes from the saved block and the slot. The zone count is read from
    // the slot before the slot is wiped.
    if (rc != StatusCode::Success) {
        CLTTraceAllInfo << "Lun-Del:deleteLun: repairing in-core CLT data for LUN " << lun << std::endl;
        std::memcpy(t.zoneList[lun], save, blockBytes);
        t.SetLunZoneCount(lun, ctrl->slots[slot].zoneCount);
        t.SetMaxLBA(lun, maxLba);
        ctrl->pending[slot] = 0;
        ctrl->numPending -= 1;
        std::memset(&ctrl->slots[slot], 0, sizeof ctrl->slots[slot]);
        ctrl->maxLbaHigh[slot] = 0;
        ovuFree(save);
        // Nothing of it is committed; the tracker lets its locks go.
        iot.lockRelease();
        return rc;
    }

    BitmapBlockUpdatesMonitor* monitor = BitmapBlockUpdatesMonitor::GetInstance();
    monitor->DeleteLUN(lun, iot);
    iot.commit();
    monitor->CompleteLunDelete(iot);

    std::ostringstream text;
    text << "LUN-DEL: LUN " << std::dec << lun << " with ID " << t.getLunIdentifier(lun) << " DELETED";
    post(text.str());
    mDeleted[lun].store(true, std::memory_order_release);

    // An exit an unload has asked for meanwhile stands.
    uint32_t cmd = threadCommand.load(std::memory_order_acquire);
    // A failed exchange reloads cmd, so an exit stored in between ends the loop instead of being
    // overwritten.
    while (cmd != CmdExit && !threadCommand.compare_exchange_weak(cmd, CmdWork, std::memory_order_acq_rel))
        ;
    semGive(wakeSem);
    ovuFree(save);
    return StatusCode::Success;
}

// Sets up the control record, semaphore and thread for a pack. The lookup table must be loaded
// already, since the deleted flags are derived from it.
void LunDelete::LoadDiskPack()
{
    // A second load without an unload between: the first one's thread goes first.
    if (ctrl != nullptr)
        UnloadDiskPack();
    // A deleted LUN keeps neither CAT zones nor blocks in the table.
    const CATLookupTable& t = CATManager::GetInstance()->getCATLookupTable();
    for (uint32_t l = 0; l < CATLookupTable::MAX_LUNS; ++l)
        mDeleted[l].store(t.record != nullptr && l < t.maxLuns && t.GetLunZoneCount(l) == 0 && t.GetMaxLBA(l) == 0,
                          std::memory_order_release);
    ctrl = static_cast<LunDeleteHeader*>(ovuMemalign(32, sizeof(LunDeleteHeader)));
    OVU_ASSERT_PTR(ctrl, !=, nullptr);
    std::memset(ctrl, 0, sizeof *ctrl);
    wakeSem = semBCreate(SEM_Q_PRIORITY, SEM_FULL);
    // The thread is started before the header has been read, so it is told to wait; the work
    // command follows once the record is filled.
    threadCommand.store(CmdWait, std::memory_order_release);
    int task = 0;
    if (vxworks_thread_create(&task, "LUNDelete", &::lunDelThreadEntry, static_cast<void*>(nullptr), 251) != 0) {
        LD_ERROR("LunDel::init: CAN'T CREATE CLUSTER RECOVERY THREAD");
        // A task id of 0 tells UnloadDiskPack that there is no thread to wait for.
        task = 0;
    }
    taskId.store(task, std::memory_order_release);
    {
        ExtendingLockObject::ExclusiveLockInstance hold(&eLunDelCtrlLock);
        initialised = true;
        readHeaderData();
    }
    threadCommand.store(CmdWork, std::memory_order_release);
    semGive(wakeSem);
}

// Stops the thread and frees what LoadDiskPack made. Without a loaded pack it does nothing, so a
// repeated call is harmless.
void LunDelete::UnloadDiskPack()
{
    if (ctrl == nullptr)
        return;
    // Set before the semaphore is given, so that the thread finds the exit command when it wakes.
    threadCommand.store(CmdExit, std::memory_order_release);
    semGive(wakeSem);
    const TASK_ID task = taskId.load(std::memory_order_acquire);
    if (task != 0) {
        // A quarter of a second in clock ticks, but at least 1: 60 ticks per second give 15, while
        // a rate of 3 would give 0 and a loop without a pause.
        const int poll = sysClkRateGet() / 4 > 0 ? sysClkRateGet() / 4 : 1;
        while (taskIdVerify(task) == OK && !taskIsSuspended(task))
            taskDelay(poll);
        taskDelete(task);
        taskId.store(0, std::memory_order_release);
    }
    // Only once the thread has stopped: a clean-up stopping between batches
    // may still write the header.
    {
        ExtendingLockObject::ExclusiveLockInstance hold(&eLunDelCtrlLock);
        // Lowered under the lock before the record is freed, so that deleteLun and Dump, which
        // test it under the same lock, do not touch a freed record.
        initialised = false;
    }
    semDelete(wakeSem);
    wakeSem = nullptr;
    ovuFree(ctrl);
    ctrl = nullptr;
    for (std::atomic<bool>& deleted : mDeleted)
        deleted.store(false, std::memory_order_release);
}

bool LunDelete::getSlotToCleanup(uint32_t& slot) { return getSlotToCleanup(slot, 0); }

// Finds the first pending slot whose bit in skip is clear. With slots 0, 1 and 2 pending and skip
// = 5 (bits 0 and 2), the result is slot 1. If there is none, slot is left as it was.
bool LunDelete::getSlotToCleanup(uint32_t& slot, uint16_t skip)
{
    ExtendingLockObject::ExclusiveLockInstance hold(&eLunDelCtrlLock);
    if (ctrl == nullptr || ctrl->numPending == 0)
        return false;
    uint32_t s = 0;
    while (s < MAX_DEL_LUNS && ctrl->pending[s] == 0)
        ++s;
    // Checked before skip is applied: a non-zero numPending must have a pending slot behind it,
    // whereas running out because of skip is a normal result.
    OVU_ASSERT_OP(s, <, MAX_DEL_LUNS);
    while (s < MAX_DEL_LUNS && (ctrl->pending[s] == 0 || ((skip >> s) & 1u) != 0))
        ++s;
    if (s >= MAX_DEL_LUNS)
        return false;
    slot = s;
    return true;
}

void LunDelete::PerfInfo(std::ostream& os, bool shortForm, bool reset)
{
    // A reset only clears the timings; nothing is printed.
    if (reset) {
        perfAccumulator.Clear();
        return;
    }
    os << "LunDelete scavenge loop timings: " << std::endl;
    perfAccumulator.Dump(os, !shortForm, 1);
}

std::ostream& LunDelete::Dump(std::ostream& os, bool)
{
    ExtendingLockObject::ExclusiveLockInstance hold(&eLunDelCtrlLock);
    if (!initialised) {
        os << "NOT INITIALISED, NO STATE" << std::endl;
        return os;
    }
    const std::ios::fmtflags flags = os.flags();
    os << std::dec << "version = " << ctrl->version << ", numPending = " << ctrl->numPending
       << ", cltDataLength = " << ctrl->cltDataLength << std::endl;
    if (ctrl->numPending != 0) {
        os << std::endl;
        for (uint32_t s = 0; s < MAX_DEL_LUNS; ++s) {
            if (ctrl->pending[s] == 0) {
                os << "delete slot " << s << " not in use" << std::endl;
                continue;
            }
            const uint64_t m = ctrl->maxLba(s);
            os << "delete slot " << s << " is in use recovering from LUN #" << ctrl->slots[s].lunNumber << " [ ";
            // m is the last LBA, so the size is m + 1 sectors: 2047 stands for 2048 sectors. A max
            // LBA of 0 is shown as size 0.
            SizeDumper(m == 0 ? 0 : (m + 1) * SECTOR_SIZE).dump(os, 2);
            os << " (0x" << std::hex << m << std::dec << " / " << m << " sectors) ]" << std::endl;
        }
    }
    // The hex and dec switches above would otherwise stay set on the caller's stream.
    os.flags(flags);
    return os;
}

// Builds a small table that can hold one LUN's block, always as LUN 0. The geometry must be
// computed first, because the record size depends on it, and the record allocated before pointers
// into it are set.
LunDelete::CLT::CLT()
{
    // The pack's geometry as the system's table has it, for one LUN only.
    ComputeGeometry();
    recordSize = SECTOR_SIZE + lunBlockSize;
    maxLuns = 1;
    AllocateRecord();
    // Other LUN numbers have no block in this short record, so their pointers are null.
    for (uint32_t l = 0; l < MAX_LUNS; ++l) {
        zoneList[l] = nullptr;
        chunkMap[l] = nullptr;
    }
    // The zone list, then the chunk map, directly behind the header sector: the same layout that
    // deleteLocked saves as one block.
    zoneList[0] = reinterpret_cast<uint32_t*>(record + SECTOR_SIZE);
    chunkMap[0] = reinterpret_cast<uint32_t*>(record + SECTOR_SIZE + 4 * catZonesPerLun);
    wr32(kOffLunCount, 1);
}

LunDelete::CLT::~CLT() = default;
