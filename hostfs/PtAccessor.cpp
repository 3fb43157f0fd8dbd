#include "hostfs/PtAccessor.h"

#include <iomanip>

#include "util/Assert.h"
#include "util/Trace.h"

namespace {

// Keeps a stream's formatting across a dump.
class FormatKeeper
{
public:
    explicit FormatKeeper(std::ostream& os)
        : m_os(os), m_flags(os.flags()), m_precision(os.precision()), m_width(os.width()), m_fill(os.fill())
    {
        m_os << std::dec;
    }
    ~FormatKeeper()
    {
        m_os.flags(m_flags);
        m_os.precision(m_precision);
        m_os.width(m_width);
        m_os.fill(m_fill);
    }
    FormatKeeper(const FormatKeeper&) = delete;
    FormatKeeper& operator=(const FormatKeeper&) = delete;

private:
    std::ostream& m_os;
    std::ios_base::fmtflags m_flags;
    std::streamsize m_precision;
    std::streamsize m_width;
    char m_fill;
};

}  // namespace

// ---- MptAccessor ----

MptAccessor::MptAccessor(const Mpt& mpt) : currentMpt(mpt)
{
    SetPartitionInfo();
}

void MptAccessor::SetPartitionInfo()
{
    partitionsList.clear();
    numLogPartitions = 0;
    extendedRecordNum = 0;
    bool extendedSeen = false;
    for (uint32_t i = 0; i < priRecordStore.size(); ++i) {
        const MptRecord& r = priRecordStore[i];
        if (r.IsExtended()) {
            // The logical partitions take the extended record's place.
            extendedSeen = true;
            extendedRecordNum = i;
            for (uint32_t k = 0; k < logMptList.size(); ++k) {
                partitionsList.push_back({true, k});
                ++numLogPartitions;
            }
        } else if (r.IsPresent()) {
            partitionsList.push_back({false, i});
        }
    }
    // Logical tables live only while an extended record does.
    if (!extendedSeen)
        logMptList.clear();
}

bool MptAccessor::IsPartitionPresent(uint32_t partitionNum) const
{
    return partitionNum < partitionsList.size() && RecordOf(partitionsList[partitionNum]).IsPresent();
}

uint64_t MptAccessor::GetFirstBlockOfPartition(uint32_t partitionNum) const
{
    OVU_ASSERT(IsPartitionPresent(partitionNum));
    const ListElement& e = partitionsList[partitionNum];
    if (!e.logical)
        return priRecordStore[e.index].GetFirstBlockOfPartition();
    // Table k lies at the extended partition's start plus the previous
    // table's link offset; its partition starts that many blocks further. k
    // is the element's own chain position, so it stays inside the chain also
    // when a second extended record numbers the chain again.
    const uint32_t k = e.index;
    const uint64_t extendedStart = priRecordStore[extendedRecordNum].GetFirstBlockOfPartition();
    const uint64_t link = k == 0 ? 0 : logMptList[k - 1].GetFirstBlockOfPartition(1);
    return extendedStart + link + logMptList[k].GetFirstBlockOfPartition(0);
}

uint64_t MptAccessor::GetNumBlocksInPartition(uint32_t partitionNum) const
{
    OVU_ASSERT(IsPartitionPresent(partitionNum));
    return RecordOf(partitionsList[partitionNum]).GetNumBlocksInPartition();
}

PartitionType MptAccessor::GetPartitionType(uint32_t partitionNum) const
{
    if (!IsPartitionPresent(partitionNum))
        return PartitionType_None;
    return RecordOf(partitionsList[partitionNum]).GetPartitionType();
}

void MptAccessor::AddPriMptRecord(uint32_t priPartitionNum, const MptRecord& record)
{
    OVU_ASSERT_OP(priPartitionNum, <=, priRecordStore.size());
    priRecordStore.insert(priRecordStore.begin() + priPartitionNum, record);
    SetPartitionInfo();
}

void MptAccessor::UpdatePriMptRecord(uint32_t priPartitionNum, const MptRecord& record)
{
    OVU_ASSERT_OP(priPartitionNum, <, priRecordStore.size());
    priRecordStore[priPartitionNum] = record;
    SetPartitionInfo();
}

void MptAccessor::RemovePriMptRecord(uint32_t priPartitionNum)
{
    OVU_ASSERT_OP(priPartitionNum, <, priRecordStore.size());
    priRecordStore.erase(priRecordStore.begin() + priPartitionNum);
    SetPartitionInfo();
}

const MptRecord& MptAccessor::GetPriMptRecord(uint32_t priPartitionNum) const
{
    OVU_ASSERT_OP(priPartitionNum, <, priRecordStore.size());
    return priRecordStore[priPartitionNum];
}

void MptAccessor::AddLogMpt(const Mpt& mpt, uint32_t mptNum)
{
    if (mptNum >= logMptList.size()) {
        if (Trace::IsEnabled() && csTraceVrbmFlow.IsTracing())
            csTraceVrbmFlow << "AddLogMpt" << " to back of list\n";
        logMptList.push_back(mpt);
    } else {
        if (Trace::IsEnabled() && csTraceVrbmFlow.IsTracing())
            csTraceVrbmFlow << "AddLogMpt" << " at element " << mptNum << " of " << logMptList.size()
                            << " element list\n";
        logMptList.insert(logMptList.begin() + mptNum, mpt);
    }
    SetPartitionInfo();
}

void MptAccessor::UpdateLogMpt(const Mpt& mpt, uint32_t mptNum)
{
    OVU_ASSERT_OP(logMptList.size(), >, mptNum);
    logMptList[mptNum] = mpt;
    SetPartitionInfo();
}

void MptAccessor::RemoveLogMpt(uint32_t mptNum)
{
    OVU_ASSERT_OP(logMptList.size(), >, mptNum);
    logMptList.erase(logMptList.begin() + mptNum);
    SetPartitionInfo();
}

const Mpt& MptAccessor::GetLogMpt(uint32_t mptNum) const
{
    OVU_ASSERT_OP(logMptList.size(), >, mptNum);
    return logMptList[mptNum];
}

const MptRecord& MptAccessor::GetMptRecord(uint32_t partitionNum) const
{
    OVU_ASSERT_OP(partitionNum, <, partitionsList.size());
    return RecordOf(partitionsList[partitionNum]);
}

void MptAccessor::UpdateMpt(const Mpt& mpt)
{
    previousMpt = currentMpt;
    currentMpt = mpt;
}

uint64_t MptAccessor::GetFirstBlockOfMptPriPartition(uint32_t priPartitionNum) const
{
    if (priPartitionNum >= priRecordStore.size())
        return 0;
    return priRecordStore[priPartitionNum].GetFirstBlockOfPartition();
}

uint64_t MptAccessor::GetFirstBlockOfExtendedPartition() const
{
    return GetFirstBlockOfMptPriPartition(extendedRecordNum);
}

void MptAccessor::Dump(std::ostream& os) const
{
    FormatKeeper keep(os);
    os << "partition scheme is MBR -------------------------------\n";
    os << "listing all partitions -------------\n";
    for (uint32_t n = 0; n < partitionsList.size(); ++n) {
        const bool logical = extendedRecordNum <= n && n < extendedRecordNum + logMptList.size();
        os << "partition " << n << " is " << (logical ? "logical" : "primary") << "\n";
        RecordOf(partitionsList[n]).Dump(os);
    }
    os << "listing pri partitions --------------\n";
    for (uint32_t n = 0; n < priRecordStore.size(); ++n) {
        os << "pri partition " << n << "\n";
        priRecordStore[n].Dump(os);
    }
    os << "listing by table -------------------\n";
    os << "curr/latest MBR --------------\n";
    currentMpt.Dump(os);
    os << "prev MBR ---------------------\n";
    previousMpt.Dump(os);
    os << "logical partitions tables\n";
    for (uint32_t k = 0; k < logMptList.size(); ++k) {
        os << "logical " << k << " --------------\n";
        logMptList[k].Dump(os);
    }
}

// ---- GptAccessor ----

GptAccessor::GptAccessor(const GptHeader& gptHeader) : header(gptHeader) {}

GptAccessor::GptAccessor(const GptRecord& record)
{
    AddGptRecord(0, record);
}

// Whatever the header says, the model holds 128 entries in 32 blocks: a
// formatted header and an unknown one answer alike.
uint32_t GptAccessor::GetNumPartitions() const { return header.GetNumRecordsInTable(); }

uint32_t GptAccessor::GetNumBlocksInGpt() const { return header.GetNumBlocksInTable(); }

uint32_t GptAccessor::GetNumUserPartitions() const
{
    uint32_t n = 0;
    for (uint32_t p = 0; p < GptHeader::ExpectedNumRecords; ++p)
        if (recordStore.IsPresent(p) && !recordStore.Get(p).IsNullPartition() &&
            !recordStore.Get(p).IsSystemPartition())
            ++n;
    return n;
}

bool GptAccessor::IsPartitionPresent(uint32_t partitionNum) const
{
    return recordStore.IsPresent(partitionNum) && !recordStore.Get(partitionNum).IsNullPartition();
}

uint64_t GptAccessor::GetFirstBlockOfPartition(uint32_t partitionNum) const
{
    return IsPartitionPresent(partitionNum) ? recordStore.Get(partitionNum).GetFirstBlockOfPartition() : 0;
}

uint64_t GptAccessor::GetNumBlocksInPartition(uint32_t partitionNum) const
{
    return IsPartitionPresent(partitionNum) ? recordStore.Get(partitionNum).GetNumBlocksInPartition() : 0;
}

PartitionType GptAccessor::GetPartitionType(uint32_t partitionNum) const
{
    return IsPartitionPresent(partitionNum) ? recordStore.Get(partitionNum).GetPartitionType() : PartitionType_None;
}

bool GptAccessor::IsGptRecordPresent(uint32_t partitionNum) const
{
    OVU_ASSERT_OP(partitionNum, <, GptHeader::ExpectedNumRecords);
    return recordStore.IsPresent(partitionNum);
}

void GptAccessor::AddGptRecord(uint32_t partitionNum, const GptRecord& record)
{
    OVU_ASSERT_OP(partitionNum, <, GptHeader::ExpectedNumRecords);
    const uint32_t p = recordStore.FirstEmptyFrom(partitionNum);
    OVU_ASSERT_OP(p, <, GptHeader::ExpectedNumRecords);
    recordStore.Insert(partitionNum, p, record);
}

void GptAccessor::UpdateGptRecord(uint32_t partitionNum, const GptRecord& record)
{
    OVU_ASSERT(IsGptRecordPresent(partitionNum));
    recordStore.Get(partitionNum) = record;
}

void GptAccessor::RemoveGptRecord(uint32_t partitionNum, bool keepSlots)
{
    OVU_ASSERT(IsGptRecordPresent(partitionNum));
    recordStore.Remove(partitionNum, keepSlots);
}

const GptRecord& GptAccessor::GetGptRecord(uint32_t partitionNum) const
{
    OVU_ASSERT(IsGptRecordPresent(partitionNum));
    return recordStore.Get(partitionNum);
}

void GptAccessor::Dump(std::ostream& os) const
{
    FormatKeeper keep(os);
    os << "partition scheme is GPT ---------------------\n";
    os << "header ---\n";
    header.Dump(os);
    for (uint32_t n = 0; n < GptHeader::ExpectedNumRecords; ++n) {
        if (!recordStore.IsPresent(n))
            continue;
        os << "partition " << n << " ---\n";
        recordStore.Get(n).Dump(os);
    }
}

// ---- ApmAccessor ----

ApmAccessor::ApmAccessor(uint32_t partitionNum, const ApmRecord& record)
{
    AddApmRecord(partitionNum, record);
}

uint32_t ApmAccessor::GetNumPartitions() const
{
    return recordStore.IsPresent(0) ? recordStore.Get(0).GetBlocksInMap() : 0;
}

uint32_t ApmAccessor::GetNumUserPartitions() const
{
    uint32_t n = 0;
    for (uint32_t p = 0; p < ApmRecord::NumBlocksNormallyInMap; ++p)
        if (recordStore.IsPresent(p) && recordStore.Get(p).IsValidEntry() && !recordStore.Get(p).IsSystemPartition())
            ++n;
    return n;
}

bool ApmAccessor::IsPartitionPresent(uint32_t partitionNum) const
{
    return recordStore.IsPresent(partitionNum) && recordStore.Get(partitionNum).IsValidEntry() &&
           recordStore.Get(partitionNum).IsPartitionAllocated();
}

// Position, length and type are answered for any record held, valid or not.
uint64_t ApmAccessor::GetFirstBlockOfPartition(uint32_t partitionNum) const
{
    return recordStore.IsPresent(partitionNum) ? recordStore.Get(partitionNum).GetFirstBlockOfPartition() : 0;
}

uint64_t ApmAccessor::GetNumBlocksInPartition(uint32_t partitionNum) const
{
    return recordStore.IsPresent(partitionNum) ? recordStore.Get(partitionNum).GetNumBlocksInPartition() : 0;
}

PartitionType ApmAccessor::GetPartitionType(uint32_t partitionNum) const
{
    return recordStore.IsPresent(partitionNum) ? recordStore.Get(partitionNum).GetPartitionType() : PartitionType_None;
}

bool ApmAccessor::IsApmRecordPresent(uint32_t partitionNum) const
{
    OVU_ASSERT_OP(partitionNum, <, ApmRecord::NumBlocksNormallyInMap);
    return recordStore.IsPresent(partitionNum);
}

void ApmAccessor::AddApmRecord(uint32_t partitionNum, const ApmRecord& record)
{
    OVU_ASSERT_OP(partitionNum, <, ApmRecord::NumBlocksNormallyInMap);
    if (record.HasApmFormat())
        mapRecordNum = partitionNum;
    const uint32_t p = recordStore.FirstEmptyFrom(partitionNum);
    OVU_ASSERT_OP(p, <, ApmRecord::NumBlocksNormallyInMap);
    recordStore.Insert(partitionNum, p, record);
}

void ApmAccessor::UpdateApmRecord(uint32_t partitionNum, const ApmRecord& record)
{
    OVU_ASSERT(IsApmRecordPresent(partitionNum));
    if (record.HasApmFormat())
        mapRecordNum = partitionNum;
    recordStore.Get(partitionNum) = record;
}

void ApmAccessor::RemoveApmRecord(uint32_t partitionNum)
{
    OVU_ASSERT(IsApmRecordPresent(partitionNum));
    recordStore.Remove(partitionNum, false);
}

const ApmRecord& ApmAccessor::GetApmRecord(uint32_t partitionNum) const
{
    OVU_ASSERT(IsApmRecordPresent(partitionNum));
    return recordStore.Get(partitionNum);
}

void ApmAccessor::Dump(std::ostream& os) const
{
    FormatKeeper keep(os);
    os << "partition scheme is APM ------------\n";
    for (uint32_t n = 0; n < ApmRecord::NumBlocksNormallyInMap; ++n) {
        if (!recordStore.IsPresent(n))
            continue;
        os << "apm partition " << n << " ---\n";
        recordStore.Get(n).Dump(os);
    }
}
