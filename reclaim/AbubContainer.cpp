/*
 * Holds the Abub bitmaps of the host volumes in a map keyed by LUN and partition, keeps their
 * memory within a budget and serves the "abub" console command. A pack load runs in three steps:
 * LoadDiskPack lists the store's records as unloaded, the adds strike off the ones they take over,
 * and RemoveUnloadedRecords deletes the rest from the store. LunInUse and LunNotInUse count the
 * users of a LUN and load or page its bitmaps at the first and last one. A single lock guards the
 * map, the lists and the byte counts; the add, remove and remap methods do not take it, so their
 * caller must hold it. Removed bitmaps are parked under their transaction's IOTracker until
 * LockAndEraseAbubs is called with the same one.
 */
#include "reclaim/AbubContainer.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "cat/CATManager.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/PartitionManager.h"
#include "reclaim/AbubStore.h"
#include "reclaim/AllocBlockUpdatesBitmap.h"
#include "util/Assert.h"
#include "util/ConsoleCommand.h"
#include "util/IOTracker.h"
#include "util/Trace.h"

namespace {

using Exclusive = ExtendingLockObject::ExclusiveLockInstance;
using Shared = ExtendingLockObject::SharedLockInstance;

bool tracing(const Trace& t) { return Trace::IsEnabled() && t.IsTracing(); }

// Key 0x00030002 stands for LUN 3, partition 2.
uint32_t lunOf(uint32_t key) { return key >> 16; }
uint32_t partitionOf(uint32_t key) { return key & 0xFFFF; }

// The estimate used to decide whether a bitmap fits the budget. What is then counted is the figure
// MakeBitmapLoaded returns, which need not be the same.
uint32_t bytesOfMap(const Abub& a) { return a.NumBlocks2NumBits(a.GetNumBlocksInRange()) / 8; }

// The LUNs the diagnostics walk: those of the map's lookup table.
uint32_t lunsOfPack()
{
    CATLookupTable& clt = CATManager::GetInstance()->getCATLookupTable();
    // Without a table record there are no LUNs to walk; the cap keeps the walk within the table's
    // limit.
    return clt.record == nullptr ? 0 : std::min(clt.GetLunCount(), CATLookupTable::MAX_LUNS);
}

// Declared ahead because GetInstance registers it, while its definition needs the helpers at the
// end.
int AbubCommandHandler(int argc, char** argv, std::ostream& out);

int BbubCommandHandler(int, char**, std::ostream& out)
{
    out << "this command is deprecated, use 'ovu abub' instead\n";
    return 0;
}

}  // namespace

AbubContainer* AbubContainer::GetInstance()
{
    // The commands are built on the first call, together with the container, so they do not exist
    // before something has asked for it.
    static ConsoleCommand abubCommand("abub", "display current ABUBs", AbubCommandHandler);
    static ConsoleCommand bbubCommand("bbub", "deprecated command", BbubCommandHandler);
    static AbubContainer instance;
    return &instance;
}

AbubContainer::AbubContainer() : lock("eAbubContainerLock") {}

AbubStore& AbubContainer::store() { return AbubStore::Current(); }

// ---- adds ----

bool AbubContainer::refuseTaken(uint32_t lun, uint32_t partitionNum) const
{
    // The caller already holds the lock. The adds return 0 for a place that is taken, the same
    // value as for a bitmap found in the store, so the result alone does not tell the two apart.
    if (!HasAbubNoLock(lun, partitionNum))
        return false;
    if (tracing(csTraceAllError))
        csTraceAllError << "unexpected CS: trying to add abub to container where we already have one\n";
    return true;
}

uint32_t AbubContainer::add(const char* what, std::unique_ptr<Abub> abub, bool flagAll, IOTracker& iot)
{
    const uint32_t lun = abub->GetLun();
    const uint32_t partitionNum = abub->GetPartition();
    const uint32_t key = MakeLunPartitionHash(lun, partitionNum);
    if (tracing(csTraceVrbmFlow))
        csTraceVrbmFlow << "AbubContainer::" << what << " adding lun " << lun << " partition " << partitionNum
                        << " to list\n";
    // Struck off before Initialise and whatever its outcome, so that RemoveUnloadedRecords does
    // not delete the record of a bitmap that is now in use.
    unloadedRecords.remove(key);
    // The reference stays good after the move, since only ownership passes to the map and the
    // object keeps its address.
    Abub& a = *abub;
    abubsMap[key] = std::move(abub);
    // Initialise sizes the activity counters to the map before it reads the bits.
    const uint32_t r = a.Initialise(BitmapBase::OpType_Loaded, flagAll, iot);
    // The bitmap stays in the map for all three outcomes. 2 marks the store as suspect and 0
    // records the key as found, both for the check in RemoveUnloadedRecords; the caller sees 0 for
    // found and 1 for anything else. No bytes are counted here, as only loadWithinBudget adds to
    // loadedBytes.
    if (r == 2) {
        possibleStoreCorruption = true;
        return 1;
    }
    if (r == 0) {
        abubsFoundInStore.push_back(key);
        return 0;
    }
    return 1;
}

uint32_t AbubContainer::AddEbub(uint32_t lun, uint32_t partitionNum, uint32_t numBlocks, bool flagAll,
                                IOTracker& iot)
{
    if (refuseTaken(lun, partitionNum))
        return 0;
    return add("AddEbub", std::make_unique<Ebub>(lun, partitionNum, numBlocks), flagAll, iot);
}

uint32_t AbubContainer::AddFcub(uint32_t lun, uint32_t partitionNum, const LbaRangesList& fatRanges,
                                uint32_t blocksPerBit, bool flagAll, IOTracker& iot)
{
    if (refuseTaken(lun, partitionNum))
        return 0;
    return add("AddFcub", std::make_unique<Fcub>(lun, partitionNum, blocksPerBit, fatRanges), flagAll, iot);
}

uint32_t AbubContainer::AddBbub(uint32_t lun, uint32_t partitionNum, const LbaRangesList& bitmapRanges,
                                bool flagAll, IOTracker& iot)
{
    if (refuseTaken(lun, partitionNum))
        return 0;
    return add("AddBbub", std::make_unique<Bbub>(lun, partitionNum, bitmapRanges), flagAll, iot);
}

// ---- lookups ----

Abub& AbubContainer::GetAbub(uint32_t lun, uint32_t partitionNum)
{
    // The caller must hold the lock and know that the bitmap exists, usually from HasAbubNoLock
    // under the same hold. The reference is good only while that hold keeps the bitmap from being
    // removed.
    const auto it = abubsMap.find(MakeLunPartitionHash(lun, partitionNum));
    OVU_ASSERT(abubsMap.find( MakeLunPartitionHash(lun,partitionNum) ) != abubsMap.end());
    return *it->second;
}

bool AbubContainer::HasAbub(uint32_t lun, uint32_t partitionNum) const
{
    // The lock is released on return, so the answer can be out of date by the time it is used. A
    // caller that goes on to GetAbub has to hold the lock itself and use HasAbubNoLock.
    Shared hold(&lock);
    return HasAbubNoLock(lun, partitionNum);
}

bool AbubContainer::HasAbubNoLock(uint32_t lun, uint32_t partitionNum) const
{
    return abubsMap.count(MakeLunPartitionHash(lun, partitionNum)) != 0;
}

// ---- removal and renumbering ----

void AbubContainer::removeLocked(std::unordered_map<uint32_t, std::unique_ptr<Abub>>::iterator it, IOTracker& iot)
{
    Abub* abub = it->second.get();
    abub->Destroy(iot);
    // The waiting set and the byte counts are keyed by raw pointer, so both have to forget the
    // bitmap before it can be freed.
    abubsWaitingToLoad.erase(abub);
    const auto counted = countedBytes.find(abub);
    if (counted != countedBytes.end()) {
        // The min keeps the unsigned total from wrapping below 0.
        loadedBytes -= std::min(loadedBytes, counted->second);
        countedBytes.erase(counted);
    }
    // The object outlives its removal from the map, because the transaction that destroyed it is
    // still open. The tracker's address is the key under which LockAndEraseAbubs later finds it.
    abubsToErase.emplace(&iot, std::move(it->second));
    // The map's pointer is null after the move, so this drops the key and frees no bitmap.
    abubsMap.erase(it);
}

void AbubContainer::RemoveAbub(uint32_t lun, uint32_t partitionNum, IOTracker& iot)
{
    const auto it = abubsMap.find(MakeLunPartitionHash(lun, partitionNum));
    if (it != abubsMap.end())
        removeLocked(it, iot);
}

void AbubContainer::RemoveAllAbubs(uint32_t lun, IOTracker& iot)
{
    // The keys are a copy, so removeLocked can erase from the map during the loop.
    for (uint32_t key : keysOfLun(lun))
        removeLocked(abubsMap.find(key), iot);
}

void AbubContainer::RemapAbub(uint32_t lun, uint32_t fromPartition, uint32_t toPartition, IOTracker& iot)
{
    const auto it = abubsMap.find(MakeLunPartitionHash(lun, fromPartition));
    if (it == abubsMap.end())
        return;
    std::unique_ptr<Abub> abub = std::move(it->second);
    // The old key goes before the new slot is looked up, so a remap to the same number finds an
    // empty slot and puts the bitmap back.
    abubsMap.erase(it);
    abub->Remap(toPartition, iot);
    // A bitmap already at the new number is replaced; its bytes go with it.
    std::unique_ptr<Abub>& slot = abubsMap[MakeLunPartitionHash(lun, toPartition)];
    // The bitmap in the way is freed by the assignment below and not parked in abubsToErase, so
    // the pointers to it must go first. The moved bitmap keeps its address, and with it its place
    // in the waiting set and its counted bytes.
    if (slot != nullptr) {
        abubsWaitingToLoad.erase(slot.get());
        const auto counted = countedBytes.find(slot.get());
        if (counted != countedBytes.end()) {
            loadedBytes -= std::min(loadedBytes, counted->second);
            countedBytes.erase(counted);
        }
    }
    slot = std::move(abub);
}

void AbubContainer::LockAndEraseAbubs(const IOTracker& iot)
{
    // Takes the lock itself, so the caller must have released it. The tracker has to be the very
    // object the removal was given, because its address is compared and not its contents.
    Exclusive hold(&lock);
    abubsToErase.erase(&iot);
}

// ---- pack load ----

StatusCode AbubContainer::LoadDiskPack()
{
    if (tracing(csTraceVrbmFlow))
        csTraceVrbmFlow << "AbubContainer::LDP \n";
    // Held for the whole load, so no one sees a cleared map next to a half-read list. The LUN use
    // counts and the bitmaps parked for erasing are not reset here.
    Exclusive hold(&lock);
    // A second load in the process starts with no bitmap of the first: each
    // volume found adds its own again from the store. The store is left as it is.
    abubsMap.clear();
    abubsWaitingToLoad.clear();
    countedBytes.clear();
    loadedBytes = 0;
    // What the adds of this load find decides the rescan below, not an earlier load's.
    possibleStoreCorruption = false;
    abubsFoundInStore.clear();
    unloadedRecords.clear();
    // Starts at ~0u and is handed back to GetNextAbub on each round, so it carries the position of
    // the walk and must not be changed in the loop.
    uint32_t index = ~0u, lun = 0, partition = 0;
    while (store().GetNextAbub(index, lun, partition)) {
        if (tracing(csTraceVrbmFlow))
            csTraceVrbmFlow << "AbubContainer::LDP adding lun " << lun << " partition " << partition
                            << " to unloaded records list\n";
        unloadedRecords.push_back(MakeLunPartitionHash(lun, partition));
    }
    return StatusCode::Success;
}

// Call it after the adds of a load: a record whose volume has not been added by then is deleted
// from the store.
StatusCode AbubContainer::RemoveUnloadedRecords(IOTracker& iot)
{
    if (tracing(csTraceVrbmFlow))
        csTraceVrbmFlow << "AbubContainer::" << "RemoveUnloadedRecords" << "\n";
    Exclusive hold(&lock);
    // When the store is to be left alone nothing is written to it: the list is dropped and the
    // flag below is neither looked at nor cleared.
    if (leaveStore.load()) {
        unloadedRecords.clear();
        return StatusCode::Success;
    }
    if (store().IsBug3708FlagSet()) {
        const bool all = possibleStoreCorruption;
        // Suspected corruption covers all bitmaps found in the store. Otherwise it depends on the
        // last one found: with keys 0x00000001 and then 0x00010001 the last is on LUN 1, so only
        // 0x00010001 has its bits set; had the last been on LUN 0, none would.
        const bool lunOne = !all && !abubsFoundInStore.empty() && lunOf(abubsFoundInStore.back()) == 1;
        if (all || lunOne) {
            // The tracker is switched to read-write only once there is something to change; the
            // removal loop below does the same.
            iot.setRW();
            for (uint32_t key : abubsFoundInStore) {
                if (lunOne && lunOf(key) != 1)
                    continue;
                // A bitmap can have been removed or remapped since it was added, so its key may no
                // longer be in the map.
                const auto it = abubsMap.find(key);
                if (it == abubsMap.end())
                    continue;
                if (tracing(csTraceAllError))
                    csTraceAllError << "setting all bits in ABUB lun " << lunOf(key) << " partition "
                                    << partitionOf(key) << "\n";
                it->second->SetAllFlags(iot);
            }
        }
        // Cleared even when no bitmap needed its bits set, so the check is not repeated at the
        // next load. A failure is traced and does not change the returned status.
        const StatusCode rc = store().ClearBug3708Flag(iot);
        if (rc != StatusCode::Success && tracing(csTraceAllError))
            csTraceAllError << "RemoveUnloadedRecords" << " couldnt clear bug 3708 flag, status " << rc << "\n";
    }
    StatusCode result = StatusCode::Success;
    for (uint32_t key : unloadedRecords) {
        iot.setRW();
        if (tracing(csTraceVrbmFlow))
            csTraceVrbmFlow << "AbubContainer::" << "RemoveUnloadedRecords" << " removing Abub for lun " << lunOf(key)
                            << " partition " << partitionOf(key) << "\n";
        const StatusCode rc = store().RemoveAbub(lunOf(key), partitionOf(key), iot);
        // One failed removal does not stop the others; the first failure is what the caller gets.
        if (rc != StatusCode::Success && result == StatusCode::Success)
            result = rc;
    }
    // Emptied even after failures, so a second call does not try them again; the next LoadDiskPack
    // reads the list afresh from the store.
    unloadedRecords.clear();
    return result;
}

// ---- host use ----

void AbubContainer::LunInUse(uint32_t lun)
{
    if (lun >= MaxLuns)
        return;
    Exclusive hold(&lock);
    // Users nest: the first one loads the LUN's bitmaps and later ones only raise the count.
    if (++lunUseStatus[lun] == 1)
        LoadAbubs(lun);
}

void AbubContainer::LunNotInUse(uint32_t lun)
{
    if (lun >= MaxLuns)
        return;
    Exclusive hold(&lock);
    const int32_t count = --lunUseStatus[lun];
    if (count < 0) {
        if (tracing(csTraceAllError))
            csTraceAllError << "AbubContainer::" << "LunNotInUse" << "lunUseStatus gone -ve on lun " << lun
                            << std::endl;
        // Back to 0, so that the next LunInUse counts to 1 and loads; left at -1 it would reach 0
        // and load nothing.
        lunUseStatus[lun] = 0;
    } else if (count == 0) {
        UnloadAbubs(lun);
    }
}

void AbubContainer::LunUseReset(uint32_t lun)
{
    if (lun >= MaxLuns)
        return;
    Exclusive hold(&lock);
    // Only the count is reset. The bitmaps stay loaded and counted, and the next LunInUse runs
    // LoadAbubs again.
    lunUseStatus[lun] = 0;
}

bool AbubContainer::loadWithinBudget(Abub& abub)
{
    // Reaching the budget exactly is already too much: with a budget of 100 and 60 loaded, a
    // bitmap of 39 bytes is loaded and one of 40 has to wait.
    if (loadedBytes + bytesOfMap(abub) >= LoadBudgetBytes)
        return false;
    const int32_t moved = abub.MakeBitmapLoaded();
    // With nothing moved there is nothing to count, yet the result is still true, because the
    // bitmap does not have to wait. The share is kept per bitmap so that paging or removing it
    // takes off exactly what was added, even if its size has changed since.
    if (moved > 0) {
        loadedBytes += uint32_t(moved);
        countedBytes[&abub] += uint32_t(moved);
    }
    return true;
}

void AbubContainer::LoadAbubs(uint32_t lun)
{
    if (tracing(csTraceAllError))
        csTraceAllError << "LoadAbubs" << " lun " << lun << "\n";
    // Keys come in ascending order, so when the budget runs short the lower partitions are tried
    // first. A later, smaller bitmap can still fit after a larger one was put on the waiting set.
    for (uint32_t key : keysOfLun(lun)) {
        Abub& abub = *abubsMap[key];
        if (!loadWithinBudget(abub))
            abubsWaitingToLoad.insert(&abub);
    }
}

void AbubContainer::UnloadAbubs(uint32_t lun)
{
    if (tracing(csTraceAllError))
        csTraceAllError << "UnloadAbubs" << " lun " << lun << "\n";
    for (uint32_t key : keysOfLun(lun)) {
        Abub* abub = abubsMap[key].get();
        // A bitmap that was still waiting just leaves the set; it is not paged and no bytes are
        // taken off.
        if (abubsWaitingToLoad.erase(abub) != 0)
            continue;
        (void)abub->MakeBitmapPaged();
        const auto counted = countedBytes.find(abub);
        if (counted != countedBytes.end()) {
            loadedBytes -= std::min(loadedBytes, counted->second);
            countedBytes.erase(counted);
        }
    }
    // At or over the budget even an empty bitmap would be refused, so the walk is skipped.
    if (loadedBytes >= LoadBudgetBytes)
        return;
    // Hands the freed bytes to bitmaps of other LUNs; this LUN's own left the waiting set above.
    // One that does not fit stays, and the walk goes on to those after it.
    for (auto it = abubsWaitingToLoad.begin(); it != abubsWaitingToLoad.end();)
        it = loadWithinBudget(**it) ? abubsWaitingToLoad.erase(it) : std::next(it);
}

std::vector<uint32_t> AbubContainer::keysOfLun(uint32_t lun) const
{
    std::vector<uint32_t> keys;
    for (const auto& e : abubsMap)
        if (lunOf(e.first) == lun)
            keys.push_back(e.first);
    // The map has no order of its own; sorting makes loading and removal run the same way each
    // time.
    std::sort(keys.begin(), keys.end());
    return keys;
}

// ---- diagnostics ----

void AbubContainer::dumpOne(std::ostream& out, uint32_t lun, uint32_t partitionNum, const Abub& abub) const
{
    out << "Lun " << std::dec << lun << " partition " << partitionNum << "-----" << std::endl;
    abub.Dump(out);
}

void AbubContainer::Dump(std::ostream& out) const
{
    out << "showing all current ABUBs\n";
    Shared hold(&lock);
    // Walks the LUNs and partitions the host side knows, not the map, so a bitmap without a
    // matching partition is not listed here. The two-number form of the command still shows it.
    const uint32_t luns = lunsOfPack();
    for (uint32_t lun = 0; lun < luns; ++lun) {
        const uint32_t partitions = PartitionManager::GetInstance()->GetNumPartitions(lun);
        for (uint32_t p = 0; p < partitions; ++p) {
            const auto it = abubsMap.find(MakeLunPartitionHash(lun, p));
            if (it != abubsMap.end())
                dumpOne(out, lun, p, *it->second);
        }
    }
    // Rounded up to whole KiB, so 1025 bytes show as 2; the 64-bit sum cannot wrap.
    out << "end of list\n"
        << "Bytes of memory consumed by fully loaded ABUBs: " << std::dec << (uint64_t(loadedBytes) + 1023) / 1024
        << " KiB\n"
        << abubsWaitingToLoad.size() << " ABUBs waiting to be loaded:" << "\n";
    for (const Abub* abub : abubsWaitingToLoad)
        abub->DumpMini(out);
    out << "In use LUNs: ";
    for (uint32_t lun = 0; lun < MaxLuns; ++lun)
        if (lunUseStatus[lun] != 0)
            out << lun << ", ";
    out << "\n";
}

void AbubContainer::Dump(std::ostream& out, uint32_t lun, uint32_t partitionNum) const
{
    Shared hold(&lock);
    // Prints nothing when there is no such bitmap.
    const auto it = abubsMap.find(MakeLunPartitionHash(lun, partitionNum));
    if (it != abubsMap.end())
        dumpOne(out, lun, partitionNum, *it->second);
}

void AbubContainer::ValidateAllAbubs(std::ostream& out)
{
    const uint32_t luns = lunsOfPack();
    for (uint32_t lun = 0; lun < luns; ++lun) {
        const uint32_t partitions = PartitionManager::GetInstance()->GetNumPartitions(lun);
        for (uint32_t p = 0; p < partitions; ++p) {
            const auto it = abubsMap.find(MakeLunPartitionHash(lun, p));
            if (it == abubsMap.end())
                continue;
            out << "Checking Abub at lun " << std::dec << lun << " partition " << p << ":" << std::endl;
            it->second->Validate(out, true);
        }
    }
    out << "done\n";
}

void DisplayAbubDiagnostics(std::ostream& out) { AbubContainer::GetInstance()->Dump(out); }

int32_t AbubContainer::lunUseCount(uint32_t lun)
{
    if (lun >= MaxLuns)
        return 0;
    Shared hold(&lock);
    return lunUseStatus[lun];
}

uint32_t AbubContainer::loadedBytesForTest()
{
    Shared hold(&lock);
    return loadedBytes;
}

size_t AbubContainer::waitingForTest()
{
    Shared hold(&lock);
    return abubsWaitingToLoad.size();
}

size_t AbubContainer::erasingForTest()
{
    Shared hold(&lock);
    return abubsToErase.size();
}

std::vector<uint32_t> AbubContainer::unloadedRecordsForTest()
{
    Shared hold(&lock);
    // A copy made under the lock, so the caller's list does not change with later loads.
    return {unloadedRecords.begin(), unloadedRecords.end()};
}

// ---- the "abub" command ----

namespace {

const char* const kAbubUsage =
    "\"ovu abub\" will dump all ABUBs pertaining to real host volumes.\n"
    "\"ovu abub <lun> <partition>\" will dump a specific ABUB\n"
    "\"ovu abub validate\" checks every ABUB against its store\n"
    "\"ovu abub <command> <lun> <partition> [args]\" where command is one of:\n"
    "  loaded, paged, delete, clearallbits, setallbits: take no further args\n"
    "  resize takes 1 more arg: the new size (in bits)\n"
    "  clearbit takes 1 more arg: the bit\n"
    "  setbits takes 2 more args: the first bit and the number of bits\n"
    "create takes 4 args: a LUN, a partition, a size (in bits), and an ABUB type\n"
    "ABUB types are bbub, fcub, ebub. bitmap types are paged and loaded\n"
    "validate takes no additional args\n"
    "setbits is meant only for ABUBs made with create; such ABUBs are deleted at the next start\n"
    "when no matching host volume is found\n";

// The (LUN, partition) words of a sub-command; false, with the reason, for
// numbers the container has no place for.
bool lunAndPartition(char** argv, uint32_t& lun, uint32_t& partition, std::ostream& out)
{
    // Base 0 takes decimal, 0x for hexadecimal and a leading 0 for octal, so "010" is 8. A word
    // that is not a number reads as 0.
    const long l = std::strtol(argv[0], nullptr, 0);
    const long p = std::strtol(argv[1], nullptr, 0);
    // The partition has to fit the low 16 bits of the key and the LUN has to index lunUseStatus.
    // On false the outputs are left untouched.
    if (l < 0 || l >= long(AbubContainer::MaxLuns) || p < 0 || p > 0xFFFF) {
        out << "lun " << argv[0] << " partition " << argv[1] << " out of range\n";
        return false;
    }
    lun = uint32_t(l);
    partition = uint32_t(p);
    return true;
}

uint32_t number(const char* word) { return uint32_t(std::strtoul(word, nullptr, 0)); }

// Under a plain shared hold of the container, in a read-write transaction of
// its own, committed at the end.
template <class Change>
void changeBits(uint32_t lun, uint32_t partition, Change change)
{
    AbubContainer* c = AbubContainer::GetInstance();
    IOTracker iot(IOTracker::RW);
    c->LockShared();
    // The shared hold keeps the bitmap from being removed while it changes, and the NoLock test
    // avoids taking the lock twice. When the bitmap does not exist nothing is changed and nothing
    // is printed; the empty transaction is still committed.
    if (c->HasAbubNoLock(lun, partition))
        change(c->GetAbub(lun, partition), iot);
    c->LockRelease();
    (void)iot.commit();
}

// Under the container's lock held exclusively for a transaction of its own.
template <class Change>
void changeContainer(Change change)
{
    AbubContainer* c = AbubContainer::GetInstance();
    IOTracker iot(IOTracker::RW);
    c->LockExtending(iot);
    change(*c, iot);
    c->LockReleaseExtending();
    (void)iot.commit();
    // Comes after the release because it takes the lock itself, and after the commit because the
    // transaction is then done with what was removed. Without this call a deleted bitmap would
    // stay parked in abubsToErase.
    c->LockAndEraseAbubs(iot);
}

int abubOnOne(const std::string& what, uint32_t lun, uint32_t partition, std::ostream& out)
{
    if (what == "loaded" || what == "paged") {
        out << "switching bitmap type for lun " << lun << " partition " << partition << "\n";
        changeBits(lun, partition, [&](Abub& a, IOTracker&) {
            (void)(what == "loaded" ? a.MakeBitmapLoaded() : a.MakeBitmapPaged());
        });
    } else if (what == "delete") {
        out << "deleting abub for lun " << lun << " partition " << partition << "\n";
        // Deleting changes the map and so needs the exclusive hold; the other sub-commands change
        // a bitmap that stays where it is, for which changeBits is enough.
        changeContainer([&](AbubContainer& c, IOTracker& iot) { c.RemoveAbub(lun, partition, iot); });
    } else if (what == "clearallbits") {
        out << "clearing all the bits in the abub of lun " << lun << " partition " << partition << "\n";
        changeBits(lun, partition, [](Abub& a, IOTracker& iot) { a.ClearAllFlags(iot); });
    } else if (what == "setallbits") {
        out << "setting all the bits in the abub of lun " << lun << " partition " << partition << "\n";
        changeBits(lun, partition, [](Abub& a, IOTracker& iot) { a.SetAllFlags(iot); });
    } else {
        out << kAbubUsage;
    }
    return 0;
}

int abubWithOneArg(const std::string& what, uint32_t lun, uint32_t partition, uint32_t n, std::ostream& out)
{
    if (what == "resize") {
        out << "extending abub for lun " << lun << " partition " << partition << " to " << n << " bits\n";
        changeBits(lun, partition, [n](Abub& a, IOTracker& iot) {
            // The subtype string decides the cast: an Ebub takes the number as it is, and any
            // other bitmap is treated as a Cabub and given a single range that starts at LBA 63.
            if (a.GetSubTypeStr() == "Ebub")
                static_cast<Ebub&>(a).LockAndUpdate(n, iot);
            else
                static_cast<Cabub&>(a).LockAndUpdateBlock2BitMapping(LbaRangesList(1, LbaRange(63, n)), iot);
        });
    } else if (what == "clearbit") {
        out << "clearing bit " << n << " in abub for lun " << lun << " partition " << partition << "\n";
        changeBits(lun, partition, [n](Abub& a, IOTracker& iot) {
            // The bitmap's own lock is taken inside the shared hold on the container; keep that
            // order, container first and bitmap second.
            a.LockExtending(iot);
            (void)a.ClearFlag(n, iot);
            a.LockReleaseExtending();
        });
    } else {
        out << kAbubUsage;
    }
    return 0;
}

int abubCreate(uint32_t lun, uint32_t partition, uint32_t size, const std::string& type, std::ostream& out)
{
    // Checked before anything is printed or created, so the last branch in the lambda below can
    // only mean ebub.
    if (type != "bbub" && type != "fcub" && type != "ebub") {
        out << "abub type " << type << " not recognised\n";
        return 0;
    }
    // An Ext2/3 bitmap is found through the volume: without one there is nothing to build it on.
    if (type == "ebub" &&
        FilesystemManager::GetInstance()->GetVolumeFormat(lun, partition) != FilesystemManager::FsFormat_Ext2) {
        out << "no Ext2/3 volume at lun " << lun << " partition " << partition << "\n";
        return 0;
    }
    out << "creating abub at lun " << lun << " partition " << partition << " of size " << size
        << " bits and type " << type << "\n";
    const LbaRangesList range(1, LbaRange(63, size));
    // Adding changes the map, hence the exclusive hold. If the place is taken the add leaves the
    // old bitmap alone, and the command's output does not say so because the result is dropped.
    changeContainer([&](AbubContainer& c, IOTracker& iot) {
        if (type == "bbub")
            (void)c.AddBbub(lun, partition, range, false, iot);
        else if (type == "fcub")
            (void)c.AddFcub(lun, partition, range, 64, false, iot);
        else
            (void)c.AddEbub(lun, partition, size * 8, false, iot);
    });
    return 0;
}

int AbubCommandHandler(int argc, char** argv, std::ostream& out)
{
    AbubContainer* c = AbubContainer::GetInstance();
    uint32_t lun = 0, partition = 0;
    // Stays empty when the command has no arguments, so argv[1] is not read then.
    const std::string what = argc > 1 ? argv[1] : "";
    // The count includes the command word: "abub 0 1" is 3 words with the numbers from argv[1],
    // while "abub delete 0 1" is 4 with the numbers from argv[2]. All paths return 0, and errors
    // show only as text.
    switch (argc) {
    case 1:
        c->Dump(out);
        return 0;
    case 2:
        if (what == "validate")
            c->ValidateAllAbubs(out);
        else
            out << kAbubUsage;
        return 0;
    case 3:
        if (lunAndPartition(argv + 1, lun, partition, out))
            c->Dump(out, lun, partition);
        return 0;
    case 4:
        if (lunAndPartition(argv + 2, lun, partition, out))
            return abubOnOne(what, lun, partition, out);
        return 0;
    case 5:
        if (lunAndPartition(argv + 2, lun, partition, out))
            return abubWithOneArg(what, lun, partition, number(argv[4]), out);
        return 0;
    case 6:
        // The name is checked before the numbers, so an unknown command gets the usage text and
        // not a range message.
        if (what != "create" && what != "setbits") {
            out << kAbubUsage;
            return 0;
        }
        if (!lunAndPartition(argv + 2, lun, partition, out))
            return 0;
        if (what == "create")
            return abubCreate(lun, partition, number(argv[4]), argv[5], out);
        {
            const uint32_t offset = number(argv[4]);
            const uint32_t count = number(argv[5]);
            // Shows an inclusive range: offset 8 and count 4 print as 8-11. The sum is widened to
            // 64 bits so a large offset does not wrap.
            out << "setting bits " << offset << "-" << uint64_t(offset) + count - 1 << " in abub for lun " << lun
                << " partition " << partition << "\n";
            // The offset is counted from LBA 63, where the ranges made by create begin, so offset
            // 0 is LBA 63 and offset 8 is LBA 71.
            changeBits(lun, partition, [&](Abub& a, IOTracker& iot) {
                a.FlagUpdatesAtLbaRange(LbaRange(uint64_t(offset) + 63, count), iot);
            });
        }
        return 0;
    default:
        out << kAbubUsage;
        return 0;
    }
}

}  // namespace
