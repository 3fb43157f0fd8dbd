#include "reclaim/DeallocatedSpaceTable.h"

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "cat/CATManager.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "reclaim/ClusterScavenger.h"
#include "mgmt/ConsoleNumber.h"
#include "reclaim/OnDiskStore.h"
#include "util/ConsoleCommand.h"
#include "util/IOTracker.h"
#include "util/Trace.h"

namespace {

bool tracing(const Trace& t) { return Trace::IsEnabled() && t.IsTracing(); }

std::string lockName(uint32_t lun) { return "eDstLock" + std::to_string(lun); }

void listRanges(const LbaRangesList& ranges, std::ostream& out)
{
    for (const LbaRange& r : ranges)
        out << "LBA " << r.start << " numBlocks " << r.numBlocks << "\n";
}

void dstHelp(std::ostream& out)
{
    out << "ovu dst shows all current DSTs\n"
        << "ovu dst help shows this\n"
        << "ovu dst add <lun> <lba> <numblocks>\n"
        << "ovu dst rm <lun> <lba> <numblocks>\n";
}

int ShowDstCommandHandler(int argc, char** argv, std::ostream& out)
{
    DeallocatedSpaceTableContainer* c = DeallocatedSpaceTableContainer::GetInstance();
    out << std::dec;
    if (argc <= 1) {
        c->DisplayDstDiagnostics(out);
        return 0;
    }
    const std::string word = argv[1];
    if (word == "help") {
        dstHelp(out);
        return 0;
    }
    if (word != "add" && word != "rm")
        return 0;
    uint32_t n[3] = {};
    bool ok = argc >= 5;
    for (int i = 0; ok && i < 3; ++i)
        ok = ParseConsoleNumber32(argv[2 + i], n[i]);
    if (!ok) {
        dstHelp(out);
        return -1;
    }
    const uint32_t lun = n[0];
    const LbaRange range(n[1], n[2]);
    c->LockShared();
    DeallocatedSpaceTable* table = c->GetDeallocatedSpaceTable(lun);
    if (table == nullptr) {
        c->LockRelease();
        out << "lun " << lun << " not present\n";
        return -1;
    }
    const bool add = word == "add";
    out << (add ? "adding lba range " : "removing lba range ") << range.start << "-"
        << range.start + range.numBlocks - 1 << " to lun " << lun << "\n";
    {
        IOTracker iot(IOTracker::RW);
        if (table->LockExtending(iot) == StatusCode::Success) {
            if (add)
                table->AddLbaRange(range, iot);
            else
                table->RemoveLbaRange(range, iot);
            table->LockReleaseExtending();
        }
        iot.commit();
    }
    out << "DST:\n";
    listRanges(table->GetRanges(), out);
    c->LockRelease();
    return 0;
}

}  // namespace

// ---- one LUN's table ----

DeallocatedSpaceTable::DeallocatedSpaceTable(uint32_t lun)
    : eDstLock(lockName(lun).c_str()), mLun(lun), mStore(OnDiskStore::GetInstance()),
      mScavenger(ClusterScavenger::GetInstance())
{
}

// The list mirrors the store after every load: a table kept from an earlier
// pack load must not carry that pack's ranges into this one's store, where
// the scavenger would free live blocks behind them.
void DeallocatedSpaceTable::Initialise(IOTracker& iot)
{
    if (mStore->DstIsInUse(mLun)) {
        // A transaction that holds the table already (it made it) reads under its hold.
        const bool ours = eDstLock.isExtended() && eDstLock.getTransID() == iot.getID();
        if (!ours)
            eDstLock.LockExclusive();
        if (tracing(csTraceVrbmFlow))
            csTraceVrbmFlow << "DST::Initialise: reading dst from disk on lun " << mLun << "\n" << std::flush;
        mRanges.clear();
        ReadFromStore(mLun, iot);
        if (!ours)
            eDstLock.LockRelease();
        return;
    }
    iot.setRW();
    eDstLock.LockExclusiveExtending(iot);
    mRanges.clear();
    if (tracing(csTraceVrbmFlow))
        csTraceVrbmFlow << "DST:Initialise: creating dst at lun " << mLun << " and writing to disk\n" << std::flush;
    const StatusCode rc = mStore->AddDst(mLun, iot);
    if (rc != StatusCode::Success && tracing(csTraceAllError))
        csTraceAllError << "error adding Dst to disk at lun " << mLun << ": code " << rc << "\n" << std::flush;
    eDstLock.LockReleaseExtending();
}

void DeallocatedSpaceTable::Forget()
{
    ExtendingLockObject::ExclusiveLockInstance hold(&eDstLock);
    mRanges.clear();
    mOverflowTold = false;
}

void DeallocatedSpaceTable::store(IOTracker& iot)
{
    // The status is traced by WriteToStore; the list keeps the change.
    (void)WriteToStore(mLun, iot);
}

void DeallocatedSpaceTable::AddLbaRange(const LbaRange& range, IOTracker& iot)
{
    // An empty range adds nothing; the table is written all the same.
    if (range.numBlocks != 0)
        mRanges.insert(range);
    store(iot);
    mScavenger->WakeUp();
}

void DeallocatedSpaceTable::AddLbaRanges(const std::list<LbaRange>& ranges, IOTracker& iot)
{
    for (const LbaRange& r : ranges)
        if (r.numBlocks != 0)
            mRanges.insert(r);
    store(iot);
    mScavenger->WakeUp();
}

uint32_t DeallocatedSpaceTable::RemoveLbaRange(const LbaRange& range, IOTracker& iot)
{
    if (range.numBlocks == 0 || !mRanges.erase(range))
        return 2;
    store(iot);
    return 1;
}

uint32_t DeallocatedSpaceTable::RemoveAll(IOTracker& iot)
{
    if (mRanges.empty())
        return 2;
    mRanges.clear();
    store(iot);
    return 1;
}

StatusCode DeallocatedSpaceTable::ReadFromStore(uint32_t lun, IOTracker& iot)
{
    std::list<LbaRange> stored;
    const StatusCode rc = mStore->ReadDstFromStore(lun, stored, iot);
    if (rc != StatusCode::Success) {
        if (tracing(csTraceAllError))
            csTraceAllError << "error reading Dst from disk at lun " << lun << ": code " << rc << "\n" << std::flush;
        return rc;
    }
    for (const LbaRange& r : stored)
        mRanges.insert(r);
    return rc;
}

StatusCode DeallocatedSpaceTable::WriteToStore(uint32_t lun, IOTracker& iot) const
{
    iot.setRW();
    std::list<LbaRange> lowest;
    for (const LbaRange& r : mRanges) {
        if (lowest.size() == NumRecordsPerLun)
            break;
        lowest.push_back(r);
    }
    if (mRanges.size() > NumRecordsPerLun) {
        if (!mOverflowTold && tracing(csTraceAllError))
            csTraceAllError << "DST of lun " << lun << " holds more than " << NumRecordsPerLun << " ranges: only "
                            << NumRecordsPerLun << " stored\n" << std::flush;
        mOverflowTold = true;
    } else {
        mOverflowTold = false;
    }
    const StatusCode rc = mStore->WriteDstToStore(lun, lowest, iot);
    if (rc != StatusCode::Success && tracing(csTraceAllError))
        csTraceAllError << "error writing Dst to disk at lun " << lun << ": code " << rc << "\n" << std::flush;
    return rc;
}

// ---- the container ----

DeallocatedSpaceTableContainer* DeallocatedSpaceTableContainer::GetInstance()
{
    static DeallocatedSpaceTableContainer instance;
    return &instance;
}

DeallocatedSpaceTableContainer::DeallocatedSpaceTableContainer()
    : eDeallocatedSpaceTableContainerLock("eDeallocatedSpaceTableContainerLock"), mStore(OnDiskStore::GetInstance())
{
    static ConsoleCommand command("dst", "show all current DSTs", ShowDstCommandHandler);
}

DeallocatedSpaceTableContainer::~DeallocatedSpaceTableContainer()
{
    for (std::atomic<DeallocatedSpaceTable*>& t : mTables)
        delete t.exchange(nullptr);
}

bool DeallocatedSpaceTableContainer::DeallocatedSpaceTableIsEmpty(uint32_t lun)
{
    ExtendingLockObject::SharedLockInstance hold(&eDeallocatedSpaceTableContainerLock);
    const DeallocatedSpaceTable* t = GetDeallocatedSpaceTable(lun);
    return t == nullptr || t->TableIsEmpty();
}

void DeallocatedSpaceTableContainer::LockAndAddDeallocatedSpaceTable(uint32_t lun, IOTracker& iot)
{
    if (lun >= NumSupportedLuns) {
        if (tracing(csTraceAllError))
            csTraceAllError << "DSTC: no DST for lun " << lun << "\n" << std::flush;
        return;
    }
    if (eDeallocatedSpaceTableContainerLock.LockExclusiveExtending(iot) != StatusCode::Success)
        return;
    DeallocatedSpaceTable* t = mTables[lun].load(std::memory_order_relaxed);
    if (t == nullptr) {
        t = new DeallocatedSpaceTable(lun);
        mTables[lun].store(t, std::memory_order_release);
    }
    t->Initialise(iot);
    eDeallocatedSpaceTableContainerLock.LockReleaseExtending();
}

void DeallocatedSpaceTableContainer::EmptyTablesFrom(uint32_t lun)
{
    ExtendingLockObject::ExclusiveLockInstance hold(&eDeallocatedSpaceTableContainerLock);
    for (; lun < NumSupportedLuns; ++lun)
        if (DeallocatedSpaceTable* t = GetDeallocatedSpaceTable(lun))
            t->Forget();
}

void DeallocatedSpaceTableContainer::DisplayDstDiagnostics(std::ostream& out)
{
    // Only the lookup table's own question, which knows the LUN count under its
    // lock: the diagnostics also run while the map is not loaded.
    CATLookupTable& clt = CATManager::GetInstance()->getCATLookupTable();
    uint32_t used = 0;  // bit n: LUN n used
    for (uint32_t lun = 0; lun < NumSupportedLuns; ++lun)
        if (clt.HasLunBeenUsed(lun))
            used |= 1u << lun;
    ExtendingLockObject::SharedLockInstance hold(&eDeallocatedSpaceTableContainerLock);
    out << std::dec << "showing DSTs for all active LUNs\n";
    for (uint32_t lun = 0; lun < NumSupportedLuns; ++lun) {
        const DeallocatedSpaceTable* t = GetDeallocatedSpaceTable(lun);
        if ((used & 1u << lun) == 0 || t == nullptr)
            continue;
        out << "Lun " << lun << "\n";
        listRanges(t->GetRanges(), out);
    }
    out << "done\n";
}

void DisplayDstDiagnostics(std::ostream& out) { DeallocatedSpaceTableContainer::GetInstance()->DisplayDstDiagnostics(out); }
