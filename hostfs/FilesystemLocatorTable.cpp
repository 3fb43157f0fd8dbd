#include "hostfs/FilesystemLocatorTable.h"

#include <algorithm>
#include <iomanip>

#include "cat/CATManager.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "hostfs/FilesystemManager.h"
#include "util/Assert.h"
#include "util/ConsoleCommand.h"
#include "util/Trace.h"

namespace {

// The highest LBAs as the checks report them.
uint64_t GetHlbaAsUintX(uint64_t lba) { return lba; }

uint64_t lastLba(const FltRecord& r) { return r.lbaRange.GetLastBlock(); }

bool partitionBelow(uint32_t a, uint32_t b) { return static_cast<int32_t>(a) < static_cast<int32_t>(b); }

template <class It>
std::pair<It, It> runOf(It first, It last, uint32_t partitionNum)
{
    const It lo = std::lower_bound(first, last, partitionNum,
                                   [](const FltRecord& r, uint32_t p) { return partitionBelow(r.partitionNum, p); });
    const It hi = std::upper_bound(lo, last, partitionNum,
                                   [](uint32_t p, const FltRecord& r) { return partitionBelow(p, r.partitionNum); });
    return {lo, hi};
}

bool tracing(const Trace& t) { return Trace::IsEnabled() && t.IsTracing(); }

int ShowFltCommandHandler(int, char**, std::ostream& out)
{
    DisplayFltDiagnostics(out);
    return 0;
}

int BltCommandHandler(int, char**, std::ostream& out)
{
    out << "this command is deprecated, please use 'ovu flt' instead\n";
    return 0;
}

}  // namespace

// ---- printing ----

std::ostream& operator<<(std::ostream& os, FltRecord::Role role)
{
    const char* text = "unrecognised";
    switch (role) {
    case FltRecord::Unassigned: text = "Unassigned"; break;
    case FltRecord::Block0Role: text = "Block0Role"; break;
    case FltRecord::ApmOrGptRole: text = "ApmOrGptRole"; break;
    case FltRecord::LogPartitionHeaderRole: text = "LogPartitionHeaderRole"; break;
    case FltRecord::PartitionBootSectorRole: text = "PartitionBootSectorRole"; break;
    case FltRecord::VolumeHeaderRole: text = "VolumeHeaderRole"; break;
    case FltRecord::PrimaryFatRole: text = "PrimaryFatRole"; break;
    case FltRecord::BitmapRecordRole: text = "BitmapRecordRole"; break;
    case FltRecord::Ext2VolRole: text = "Ext2/3 Vol Role"; break;
    case FltRecord::BitmapBlockRole: text = "BitmapBlock"; break;
    }
    const char fill = os.fill(' ');
    const std::ios_base::fmtflags flags = os.flags();
    os << std::left << std::setw(24) << text;
    os.flags(flags);
    os.fill(fill);
    return os;
}

std::ostream& operator<<(std::ostream& os, const FltRecord& r)
{
    const char fill = os.fill(' ');
    const std::ios_base::fmtflags flags = os.flags();
    const std::streamsize width = os.width();
    os << std::right << "LBA " << std::hex << std::setw(10) << r.lbaRange.start << " blocks " << std::setw(12)
       << r.lbaRange.numBlocks << " partition " << std::dec << std::setw(2) << static_cast<int32_t>(r.partitionNum)
       << " " << r.role << "\n";
    os.flags(flags);
    os.width(width);
    os.fill(fill);
    return os;
}

std::ostream& operator<<(std::ostream& os, const Flt& flt)
{
    for (const FltRecord& r : flt.records)
        os << r;
    const std::ios_base::fmtflags flags = os.flags();
    os << std::hex << "Highest LBA in table " << flt.highestLbaInTable << " highest meta record "
       << flt.highestLbaOfMetaRecord << " highest alloc record " << flt.highestLbaOfAllocRecord << "\n";
    os.flags(flags);
    return os;
}

// ---- the table ----

Flt::Flt(unsigned long l) : lun(static_cast<uint32_t>(l)) { LockAndReset(); }

void Flt::LockAndReset()
{
    lock.LockExclusive();
    resetRecords();
    lock.LockRelease();
}

void Flt::resetRecords()
{
    records.clear();
    highestLbaInTable = 0;
    highestLbaOfMetaRecord = 0;
    highestLbaOfAllocRecord = 0;
    Add(FltRecord(0, 1, FltRecord::LunLevelPartition, FltRecord::Block0Role));
    Add(FltRecord(1, 63, FltRecord::LunLevelPartition, FltRecord::ApmOrGptRole));
}

void Flt::Add(const FltRecord& record)
{
    const iterator pos = std::lower_bound(records.begin(), records.end(), record.lbaRange,
                                          [](const FltRecord& r, const LbaRange& range) { return r.lbaRange < range; });
    if (pos != records.end() && pos->lbaRange == record.lbaRange)
        return;
    const uint64_t last = lastLba(record);
    // Placed before the record it overlaps, it would stand before records that
    // end below it, and the highest LBA would no longer be the table's last.
    if (pos != records.end() && last > highestLbaInTable) {
        if (tracing(csTraceAllError))
            csTraceAllError << "Flt::Add: lun " << lun << " record at LBA " << record.lbaRange.start << " blocks "
                            << record.lbaRange.numBlocks << " " << record.role
                            << " overlaps a record and reaches past the table - not added" << std::endl;
        return;
    }
    records.insert(pos, record);
    highestLbaInTable = std::max(highestLbaInTable, last);
    if (IsAllocRecord(record))
        highestLbaOfAllocRecord = std::max(highestLbaOfAllocRecord, last);
    else
        highestLbaOfMetaRecord = std::max(highestLbaOfMetaRecord, last);
}

void Flt::Remove(iterator it)
{
    if (it == records.end())
        return;
    const uint64_t last = lastLba(*it);
    const auto rlast = records.rend();
    const auto before = std::make_reverse_iterator(it);  // the records before it, nearest first
    if (highestLbaInTable == last)
        highestLbaInTable = before == rlast ? 0 : lastLba(*before);
    if (highestLbaOfMetaRecord == last) {
        const auto i = std::find_if(before, rlast, IsMetaRecord);
        OVU_ASSERT(i != rlast);
        highestLbaOfMetaRecord = lastLba(*i);
    }
    if (highestLbaOfAllocRecord == last) {
        const auto i = std::find_if(before, rlast, IsAllocRecord);
        highestLbaOfAllocRecord = i == rlast ? 0 : lastLba(*i);
    }
    records.erase(it);
}

std::pair<Flt::iterator, Flt::iterator> Flt::partitionRun(unsigned int partitionNum)
{
    return runOf(records.begin(), records.end(), partitionNum);
}

std::pair<Flt::const_iterator, Flt::const_iterator> Flt::partitionRun(unsigned int partitionNum) const
{
    return runOf(records.cbegin(), records.cend(), partitionNum);
}

void Flt::RemoveByRoleAndPartition(FltRecord::Role role, unsigned int partitionNum)
{
    auto [it, end] = partitionRun(partitionNum);
    while (it != end) {
        const iterator next = std::next(it);
        if (it->role == role)
            Remove(it);
        it = next;
    }
}

void Flt::RemoveByPartition(unsigned int partitionNum, bool all)
{
    for (iterator it = records.begin(); it != records.end();) {
        const iterator next = std::next(it);
        if (it->partitionNum == partitionNum && (all || it->role != FltRecord::LogPartitionHeaderRole))
            Remove(it);
        it = next;
    }
}

void Flt::RemapByPartition(unsigned int oldPartitionNum, unsigned int newPartitionNum, bool moveHeaders)
{
    const bool trace = tracing(csTraceVrbmFlow);
    if (trace)
        csTraceVrbmFlow << "RemapByPartition" << " old p " << oldPartitionNum << " new p " << newPartitionNum
                        << std::endl;
    auto [it, end] = partitionRun(oldPartitionNum);
    for (; it != end; ++it) {
        if (!moveHeaders && it->role == FltRecord::LogPartitionHeaderRole)
            continue;
        if (trace)
            csTraceVrbmFlow << "moving record of role " << it->role << " from p " << oldPartitionNum << " to "
                            << newPartitionNum << std::endl;
        it->partitionNum = newPartitionNum;
    }
}

Flt::iterator Flt::FindFirstByRoleAndPartitionNum(FltRecord::Role role, unsigned int partitionNum)
{
    auto [first, last] = partitionRun(partitionNum);
    const iterator it = std::find_if(first, last, [role](const FltRecord& r) { return r.role == role; });
    return it == last ? records.end() : it;
}

Flt::const_iterator Flt::FindFirstByRoleAndPartitionNum(FltRecord::Role role, unsigned int partitionNum) const
{
    auto [first, last] = partitionRun(partitionNum);
    const const_iterator it = std::find_if(first, last, [role](const FltRecord& r) { return r.role == role; });
    return it == last ? records.end() : it;
}

Flt::const_iterator Flt::FindPartitionLowerBound(unsigned int partitionNum) const
{
    const const_iterator it = partitionRun(partitionNum).first;
    return it != records.end() && it->partitionNum == partitionNum ? it : records.end();
}

LbaRangesList Flt::FindLBAsByRoleAndPartitionNum(FltRecord::Role role, unsigned int partitionNum) const
{
    LbaRangesList result;
    const_iterator it = FindPartitionLowerBound(partitionNum);
    while (it != records.end() && it->partitionNum == partitionNum && it->role != role)
        ++it;
    if (it == records.end() || it->partitionNum != partitionNum)
        return result;
    for (; it != records.end() && it->role == role; ++it)
        result.push_back(it->lbaRange);
    return result;
}

FltRecordList Flt::findMatching(const LbaRange& range, bool alloc) const
{
    FltRecordList out;
    const uint64_t highest = alloc ? highestLbaOfAllocRecord : highestLbaOfMetaRecord;
    if (range.numBlocks == 0 || range.start > highest)
        return out;
    const auto first = std::lower_bound(records.begin(), records.end(), range,
                                        [](const FltRecord& r, const LbaRange& w) { return r.lbaRange < w; });
    const auto last = std::upper_bound(first, records.end(), range,
                                       [](const LbaRange& w, const FltRecord& r) { return w < r.lbaRange; });
    const uint64_t end = range.GetEnd();
    for (auto it = first; it != last; ++it) {
        if (it->isAlloc != alloc)
            continue;
        FltRecord copy = *it;
        const uint64_t start = std::max(copy.lbaRange.start, range.start);
        copy.lbaRange = LbaRange(start, std::min(copy.lbaRange.GetEnd(), end) - start);
        out.push_back(copy);
    }
    return out;
}

FltRecordList Flt::FindAllMatchingMetaRecords(const LbaRange& range) const
{
    OVU_ASSERT_OP(GetHlbaAsUintX(highestLbaOfMetaRecord), <=, GetHlbaAsUintX(highestLbaInTable));
    return findMatching(range, false);
}

FltRecordList Flt::FindAllMatchingAllocRecords(const LbaRange& range) const
{
    OVU_ASSERT_OP(GetHlbaAsUintX(highestLbaOfAllocRecord), <=, GetHlbaAsUintX(highestLbaInTable));
    FltRecordList out = findMatching(range, true);
    ReplaceExt2VolRecords(out);
    return out;
}

void Flt::ReplaceExt2VolRecords(FltRecordList& list) const
{
    for (auto it = list.begin(); it != list.end();) {
        if (it->role != FltRecord::Ext2VolRole) {
            ++it;
            continue;
        }
        LbaRange bitmap;
        if (!FilesystemManager::GetInstance()->IsExt2Bitmap(lun, it->partitionNum, it->lbaRange, bitmap)) {
            it = list.erase(it);
            continue;
        }
        if (tracing(csTraceVrbmFlow))
            csTraceVrbmFlow << "ReplaceExt2VolRecords" << " converting record to BitmapBlock role\n";
        it->lbaRange = bitmap;
        it->role = FltRecord::BitmapBlockRole;
        ++it;
    }
}

void Flt::LockAndModifyApmOrGptRecord(unsigned long oldVal, unsigned long newNumBlocks)
{
    lock.LockExclusive();
    iterator it = records.begin();
    OVU_ASSERT_OP(it->role, ==, FltRecord::Block0Role);
    ++it;
    OVU_ASSERT_OP(it->role, ==, FltRecord::ApmOrGptRole);
    OVU_ASSERT_OP(GetHlbaAsUintX(it->lbaRange.numBlocks), ==, oldVal);
    it->lbaRange.numBlocks = newNumBlocks;
    // The record starts at LBA 1: its old last LBA is its old length.
    if (highestLbaInTable == oldVal)
        highestLbaInTable = lastLba(*it);
    if (highestLbaOfMetaRecord == oldVal)
        highestLbaOfMetaRecord = lastLba(*it);
    lock.LockRelease();
}

// ---- the container ----

FltContainer* FltContainer::GetInstance()
{
    static ConsoleCommand fltCommand("flt", "show all current FLTs", ShowFltCommandHandler);
    static ConsoleCommand bltCommand("blt", "now deprecated", BltCommandHandler);
    static FltContainer instance;
    return &instance;
}

void FltContainer::LockAndAddFlt(unsigned long lun)
{
    auto fresh = std::make_unique<Flt>(lun);
    LockObject::ExclusiveLockInstance hold(&lock);
    flts[static_cast<uint32_t>(lun)] = std::move(fresh);
}

bool FltContainer::HasFlt(unsigned long lun) const { return flts.count(static_cast<uint32_t>(lun)) != 0; }

Flt* FltContainer::GetFlt(unsigned long lun)
{
    const auto it = flts.find(static_cast<uint32_t>(lun));
    return it == flts.end() ? nullptr : it->second.get();
}

bool FltContainer::IsLbaInFlt(unsigned long lun, unsigned int partitionNum, const uint64_t& lba,
                              FltRecord::Role role) const
{
    LockObject::ExclusiveLockInstance hold(&lock);
    const auto found = flts.find(static_cast<uint32_t>(lun));
    if (found == flts.end())
        return false;
    const Flt& flt = *found->second;
    flt.LockShared();
    const Flt::const_iterator it = flt.FindFirstByRoleAndPartitionNum(role, partitionNum);
    const bool at = it != flt.End() && it->lbaRange.start == lba;
    flt.LockRelease();
    return at;
}

void DisplayFltDiagnostics(std::ostream& out)
{
    FltContainer* container = FltContainer::GetInstance();
    CATLookupTable& clt = CATManager::GetInstance()->getCATLookupTable();
    container->LockShared();
    out << "showing FLTs for all active LUNs\n";
    const uint32_t luns = clt.record == nullptr ? 0 : std::min(clt.GetLunCount(), CATLookupTable::MAX_LUNS);
    for (uint32_t lun = 0; lun < luns; ++lun) {
        if (!clt.HasLunBeenUsed(lun) || !container->HasFlt(lun))
            continue;
        const Flt* flt = container->GetFlt(lun);
        out << "Lun " << std::dec << lun << "\n";
        flt->LockShared();
        out << *flt;
        flt->LockRelease();
    }
    out << "done\n";
    container->LockRelease();
}
