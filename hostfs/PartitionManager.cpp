#include "hostfs/PartitionManager.h"

#include <algorithm>

#include "cat/CATManager.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "util/Assert.h"
#include "util/ConsoleCommand.h"

// The checks of a scheme-specific operation, in the operation itself so that
// a report names it.
#define PM_CHECK_SCHEME(lun, scheme)                           \
    do {                                                       \
        OVU_ASSERT_OP(store.size(), >, lun);                   \
        OVU_ASSERT_PTR(store[lun], !=, 0);                     \
        OVU_ASSERT_OP(store[lun]->GetScheme(), ==, scheme);    \
    } while (0)

#define PM_MBR(lun, a)    \
    PM_CHECK_SCHEME(lun, PartitionScheme_Mpt); \
    MptAccessor& a = static_cast<MptAccessor&>(*store[lun])

namespace {

using Exclusive = LockObject::ExclusiveLockInstance;
using Shared = LockObject::SharedLockInstance;

}  // namespace

PartitionManager* PartitionManager::GetInstance()
{
    static ConsoleCommand command("partitions", "display the partition table", ShowPartitionsCommandHandler);
    static PartitionManager instance;
    return &instance;
}

PartitionManager::PartitionManager() : lock("lPartitionMLock") {}

PartitionManager::~PartitionManager()
{
    Clear();
}

void PartitionManager::Clear()
{
    for (AbstractPtAccessor* a : store)
        delete a;
    store.clear();
}

StatusCode PartitionManager::LoadDiskPack()
{
    CATLookupTable& clt = CATManager::GetInstance()->getCATLookupTable();
    const uint32_t luns = clt.record == nullptr ? 0 : std::min(clt.GetLunCount(), CATLookupTable::MAX_LUNS);
    return LoadLuns(luns);
}

StatusCode PartitionManager::LoadLuns(uint32_t lunCount)
{
    Exclusive hold(&lock);
    // A later pack load in the same process (after an unload, or after a
    // failed later step) starts from nothing: an accessor left from the last
    // one would make the next scheme creation on its LUN fail its check.
    Clear();
    store.assign(lunCount, nullptr);
    return StatusCode::Success;
}

// ---- schemes ----

AbstractPtAccessor*& PartitionManager::EmptySlot(uint32_t lun)
{
    OVU_ASSERT_OP(store.size(), >, lun);
    OVU_ASSERT_PTR(store[lun], ==, 0);
    return store[lun];
}

void PartitionManager::AddMpt(uint32_t lun, const Mpt& mpt)
{
    Exclusive hold(&lock);
    EmptySlot(lun) = new MptAccessor(mpt);
}

void PartitionManager::AddGpt(uint32_t lun, const GptHeader& header)
{
    Exclusive hold(&lock);
    EmptySlot(lun) = new GptAccessor(header);
}

void PartitionManager::AddGpt(uint32_t lun, const GptRecord& record)
{
    Exclusive hold(&lock);
    EmptySlot(lun) = new GptAccessor(record);
}

void PartitionManager::AddApm(uint32_t lun, uint32_t n, const ApmRecord& record)
{
    Exclusive hold(&lock);
    EmptySlot(lun) = new ApmAccessor(n, record);
}

void PartitionManager::Remove(uint32_t lun)
{
    Exclusive hold(&lock);
    OVU_ASSERT_OP(store.size(), >, lun);
    delete store[lun];
    store[lun] = nullptr;
}

void PartitionManager::RemoveMpt(uint32_t lun)
{
    Exclusive hold(&lock);
    PM_CHECK_SCHEME(lun, PartitionScheme_Mpt);
    delete store[lun];
    store[lun] = nullptr;
}

void PartitionManager::RemoveGpt(uint32_t lun)
{
    Exclusive hold(&lock);
    PM_CHECK_SCHEME(lun, PartitionScheme_Gpt);
    delete store[lun];
    store[lun] = nullptr;
}

void PartitionManager::RemoveApm(uint32_t lun)
{
    Exclusive hold(&lock);
    PM_CHECK_SCHEME(lun, PartitionScheme_Apm);
    delete store[lun];
    store[lun] = nullptr;
}

// ---- generic queries ----

PartitionScheme PartitionManager::GetPartitionScheme(uint32_t lun)
{
    Shared hold(&lock);
    const AbstractPtAccessor* a = Find(lun);
    return a != nullptr ? a->GetScheme() : PartitionScheme_NoScheme;
}

uint32_t PartitionManager::GetNumPartitions(uint32_t lun)
{
    Shared hold(&lock);
    const AbstractPtAccessor* a = Find(lun);
    return a != nullptr ? a->GetNumPartitions() : 0;
}

uint32_t PartitionManager::NumPartitionsLocked() const
{
    uint32_t total = 0;
    for (const AbstractPtAccessor* a : store)
        if (a != nullptr)
            total += a->GetNumPartitions();
    return total;
}

uint32_t PartitionManager::GetNumPartitions()
{
    Shared hold(&lock);
    return NumPartitionsLocked();
}

uint32_t PartitionManager::GetNumUserPartitions(uint32_t lun)
{
    Shared hold(&lock);
    const AbstractPtAccessor* a = Find(lun);
    return a != nullptr ? a->GetNumUserPartitions() : 0;
}

bool PartitionManager::IsPartitionPresent(uint32_t lun, uint32_t partitionNum)
{
    Shared hold(&lock);
    const AbstractPtAccessor* a = Find(lun);
    return a != nullptr && a->IsPartitionPresent(partitionNum);
}

bool PartitionManager::IsExtendedPartitionPresent(uint32_t lun)
{
    Shared hold(&lock);
    const AbstractPtAccessor* a = Find(lun);
    return a != nullptr && a->IsExtendedPartitionPresent();
}

uint64_t PartitionManager::GetFirstBlockOfPartition(uint32_t lun, uint32_t partitionNum)
{
    Shared hold(&lock);
    const AbstractPtAccessor* a = Find(lun);
    return a != nullptr ? a->GetFirstBlockOfPartition(partitionNum) : 0;
}

uint64_t PartitionManager::GetNumBlocksInPartition(uint32_t lun, uint32_t partitionNum)
{
    Shared hold(&lock);
    const AbstractPtAccessor* a = Find(lun);
    return a != nullptr ? a->GetNumBlocksInPartition(partitionNum) : 0;
}

PartitionType PartitionManager::GetPartitionType(uint32_t lun, uint32_t partitionNum)
{
    Shared hold(&lock);
    const AbstractPtAccessor* a = Find(lun);
    return a != nullptr ? a->GetPartitionType(partitionNum) : PartitionType_None;
}

bool PartitionManager::IsApmRecordPresent(uint32_t lun, uint32_t n)
{
    Shared hold(&lock);
    const AbstractPtAccessor* a = Find(lun);
    if (a == nullptr || a->GetScheme() != PartitionScheme_Apm)
        return false;
    return static_cast<const ApmAccessor*>(a)->IsApmRecordPresent(n);
}

// ---- MBR ----

const Mpt& PartitionManager::GetMpt(uint32_t lun)
{
    Exclusive hold(&lock);
    PM_MBR(lun, a);
    return a.GetCurrentMpt();
}

void PartitionManager::UpdateMpt(uint32_t lun, const Mpt& mpt)
{
    Exclusive hold(&lock);
    PM_MBR(lun, a);
    a.UpdateMpt(mpt);
}

uint32_t PartitionManager::GetNumMptPriPartitions(uint32_t lun)
{
    Exclusive hold(&lock);
    PM_MBR(lun, a);
    return a.GetNumPriRecords();
}

bool PartitionManager::IsMptPriPartitionPresent(uint32_t lun, uint32_t n)
{
    Exclusive hold(&lock);
    PM_MBR(lun, a);
    return n < a.GetNumPriRecords() && a.GetPriMptRecord(n).IsPresent();
}

const MptRecord& PartitionManager::GetPriMptRecord(uint32_t lun, uint32_t n)
{
    Exclusive hold(&lock);
    PM_MBR(lun, a);
    return a.GetPriMptRecord(n);
}

uint64_t PartitionManager::GetFirstBlockOfMptPriPartition(uint32_t lun, uint32_t n)
{
    Exclusive hold(&lock);
    PM_MBR(lun, a);
    return a.GetFirstBlockOfMptPriPartition(n);
}

uint32_t PartitionManager::GetPartitionNumFromMptPri(uint32_t lun, uint32_t n)
{
    Exclusive hold(&lock);
    PM_MBR(lun, a);
    // The logical partitions take the extended record's place.
    if (a.GetNumLogPartitions() == 0 || n <= a.GetExtendedRecordNum())
        return n;
    return n + a.GetNumLogMpts() - 1;
}

void PartitionManager::AddPriMptRecord(uint32_t lun, uint32_t n, const MptRecord& record)
{
    Exclusive hold(&lock);
    PM_MBR(lun, a);
    a.AddPriMptRecord(n, record);
}

void PartitionManager::UpdatePriMptRecord(uint32_t lun, uint32_t n, const MptRecord& record)
{
    Exclusive hold(&lock);
    PM_MBR(lun, a);
    a.UpdatePriMptRecord(n, record);
}

void PartitionManager::RemovePriMptRecord(uint32_t lun, uint32_t n)
{
    Exclusive hold(&lock);
    PM_MBR(lun, a);
    a.RemovePriMptRecord(n);
}

uint32_t PartitionManager::GetNumLogMpts(uint32_t lun)
{
    Exclusive hold(&lock);
    PM_MBR(lun, a);
    return a.GetNumLogMpts();
}

bool PartitionManager::IsLogMptPresent(uint32_t lun, uint32_t mptNum)
{
    Exclusive hold(&lock);
    PM_MBR(lun, a);
    return mptNum < a.GetNumLogMpts();
}

const Mpt& PartitionManager::GetLogMpt(uint32_t lun, uint32_t mptNum)
{
    Exclusive hold(&lock);
    PM_MBR(lun, a);
    return a.GetLogMpt(mptNum);
}

void PartitionManager::AddLogMpt(uint32_t lun, const Mpt& mpt, uint32_t mptNum)
{
    Exclusive hold(&lock);
    PM_MBR(lun, a);
    a.AddLogMpt(mpt, mptNum);
}

void PartitionManager::UpdateLogMpt(uint32_t lun, const Mpt& mpt, uint32_t mptNum)
{
    Exclusive hold(&lock);
    PM_MBR(lun, a);
    a.UpdateLogMpt(mpt, mptNum);
}

void PartitionManager::RemoveLogMpt(uint32_t lun, uint32_t mptNum)
{
    Exclusive hold(&lock);
    PM_MBR(lun, a);
    a.RemoveLogMpt(mptNum);
}

uint32_t PartitionManager::GetNumOfFirstLogPartition(uint32_t lun)
{
    Exclusive hold(&lock);
    PM_MBR(lun, a);
    return a.GetExtendedRecordNum();
}

uint32_t PartitionManager::GetNumLogPartitions(uint32_t lun)
{
    Exclusive hold(&lock);
    PM_MBR(lun, a);
    return a.GetNumLogPartitions();
}

uint64_t PartitionManager::GetFirstBlockOfExtendedPartition(uint32_t lun)
{
    Exclusive hold(&lock);
    PM_MBR(lun, a);
    return a.GetFirstBlockOfExtendedPartition();
}

const MptRecord& PartitionManager::GetMptRecord(uint32_t lun, uint32_t partitionNum)
{
    Exclusive hold(&lock);
    PM_MBR(lun, a);
    return a.GetMptRecord(partitionNum);
}

// ---- GPT ----

#define PM_GPT(lun, a)    \
    PM_CHECK_SCHEME(lun, PartitionScheme_Gpt); \
    GptAccessor& a = static_cast<GptAccessor&>(*store[lun])

const GptHeader& PartitionManager::GetGptHeader(uint32_t lun)
{
    Exclusive hold(&lock);
    PM_GPT(lun, a);
    return a.GetGptHeader();
}

void PartitionManager::UpdateGptHeader(uint32_t lun, const GptHeader& header)
{
    Exclusive hold(&lock);
    PM_GPT(lun, a);
    a.UpdateGptHeader(header);
}

uint32_t PartitionManager::GetNumBlocksInGpt(uint32_t lun)
{
    Exclusive hold(&lock);
    PM_GPT(lun, a);
    return a.GetNumBlocksInGpt();
}

const GptRecord& PartitionManager::GetGptRecord(uint32_t lun, uint32_t n)
{
    Exclusive hold(&lock);
    PM_GPT(lun, a);
    return a.GetGptRecord(n);
}

void PartitionManager::AddGptRecord(uint32_t lun, uint32_t n, const GptRecord& record)
{
    Exclusive hold(&lock);
    PM_GPT(lun, a);
    a.AddGptRecord(n, record);
}

void PartitionManager::UpdateGptRecord(uint32_t lun, uint32_t n, const GptRecord& record)
{
    Exclusive hold(&lock);
    PM_GPT(lun, a);
    a.UpdateGptRecord(n, record);
}

void PartitionManager::RemoveGptRecord(uint32_t lun, uint32_t n, bool keepSlots)
{
    Exclusive hold(&lock);
    PM_GPT(lun, a);
    a.RemoveGptRecord(n, keepSlots);
}

// ---- APM ----

#define PM_APM(lun, a)    \
    PM_CHECK_SCHEME(lun, PartitionScheme_Apm); \
    ApmAccessor& a = static_cast<ApmAccessor&>(*store[lun])

const ApmRecord& PartitionManager::GetApmRecord(uint32_t lun, uint32_t n)
{
    Exclusive hold(&lock);
    PM_APM(lun, a);
    return a.GetApmRecord(n);
}

void PartitionManager::AddApmRecord(uint32_t lun, uint32_t n, const ApmRecord& record)
{
    Exclusive hold(&lock);
    PM_APM(lun, a);
    a.AddApmRecord(n, record);
}

void PartitionManager::UpdateApmRecord(uint32_t lun, uint32_t n, const ApmRecord& record)
{
    Exclusive hold(&lock);
    PM_APM(lun, a);
    a.UpdateApmRecord(n, record);
}

void PartitionManager::RemoveApmRecord(uint32_t lun, uint32_t n)
{
    Exclusive hold(&lock);
    PM_APM(lun, a);
    a.RemoveApmRecord(n);
}

uint32_t PartitionManager::GetNumBlocksInApm(uint32_t lun)
{
    Exclusive hold(&lock);
    PM_APM(lun, a);
    // The map entry's slot may have emptied under a removal.
    const uint32_t map = a.GetMapRecordNum();
    if (map == ApmAccessor::NullPartitionNum || !a.IsApmRecordPresent(map))
        return 0;
    return a.GetApmRecord(map).GetNumBlocksInPartition();
}

// ---- diagnostics ----

void PartitionManager::Dump(std::ostream& os)
{
    Shared hold(&lock);
    const std::ios_base::fmtflags flags = os.flags();
    os << std::dec << "host partition data\n";
    os << "total number of partitions known " << NumPartitionsLocked() << "\n";
    for (uint32_t lun = 0; lun < store.size(); ++lun) {
        if (store[lun] == nullptr)
            continue;
        os << "lun " << lun << "\n";
        os << "number of user partitions " << store[lun]->GetNumUserPartitions() << "\n";
        store[lun]->Dump(os);
    }
    os.flags(flags);
}

void DisplayPartitions(std::ostream& os)
{
    os << "showing all partition tables\n";
    PartitionManager::GetInstance()->Dump(os);
    os << "done\n";
}

int ShowPartitionsCommandHandler(int /*argc*/, char** /*argv*/, std::ostream& os)
{
    DisplayPartitions(os);
    return 0;
}
