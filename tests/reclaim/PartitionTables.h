// Partition tables as the host writes them, the parsers as the monitor
// calls them, and what the models hold, as text: shared by the cases of the
// table parsers and of the pack load.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cat/MapWriteSupport.h"
#include "cat/CATManager.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "buffers/DataStore.h"
#include "buffers/DataWindow.h"
#include "host/HostRequest.h"
#include "host/LuAccessor.h"
#include "hostfs/AlignmentManager.h"
#include "hostfs/FilesystemLocatorTable.h"
#include "hostfs/PartitionManager.h"
#include "reclaim/AllocatedSpaceTable.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"
#include "reclaim/ClusterScavenger.h"
#include "reclaim/DeallocatedSpaceTable.h"
#include "HostBlocks.h"
#include "ParsingLun.h"
#include "support/ChildCheck.h"
#include "util/IOTracker.h"

namespace ptables {

using mapwrite::kLun;
using parsinglun::ast;
using parsinglun::fltRecords;
using parsinglun::freshLun;
using testsupport::childCheck;
using testsupport::postedCount;

using hostblocks::apm;
using hostblocks::apmBlock;
using hostblocks::Block;
using hostblocks::descriptor;
using hostblocks::gptBlock;
using hostblocks::mbr;

inline BitmapBlockUpdatesMonitor& mon() { return *BitmapBlockUpdatesMonitor::GetInstance(); }
inline PartitionManager& pm() { return *PartitionManager::GetInstance(); }
inline AlignmentManager& am() { return *AlignmentManager::GetInstance(); }

// ---- blocks as the host writes them ----

inline constexpr uint64_t kLastLba = 0x200000;  // of the GPT headers

inline Block gptHeader()
{
    Block entries(GptHeader::ExpectedNumRecords * sizeof(GptRecord), 0);
    const GptHeader h(LE64(kLastLba), entries.data(), entries.size());
    Block b(512);
    std::memcpy(b.data(), &h, sizeof h);
    return b;
}

inline GptRecord gpt(const Guid& type, uint64_t first, uint64_t last)
{
    return GptRecord(type, LE64(first), LE64(last), u"part");
}
inline GptRecord data(uint64_t first, uint64_t last) { return gpt(GptRecord::CommonDataGuid, first, last); }
inline GptRecord efi(uint64_t first, uint64_t last) { return gpt(GptRecord::EfiSysGuid, first, last); }
inline GptRecord none()
{
    GptRecord r;
    std::memset(static_cast<void*>(&r), 0, sizeof r);
    return r;
}

// ---- the parsers, as the monitor calls them ----

// Under the serialising lock and one read-only transaction, committed after.
inline void withTracker(const std::function<void(IOTracker&)>& f)
{
    LockObject::ExclusiveLockInstance hold(&mon().SerialisingLock());
    IOTracker iot(IOTracker::READ_ONLY);
    f(iot);
    iot.commit();
}

inline void block0(const Block& b)
{
    withTracker([&](IOTracker& iot) {
        uint64_t lba = 0;
        mon().ParseBlock0Update(kLun, lba, b.data(), uint32_t(b.size()), iot);
    });
}

// Blocks from lba on, as one role-2 record.
inline void area(uint64_t lba, const Block& b)
{
    withTracker([&](IOTracker& iot) {
        uint64_t first = lba;
        uint64_t count = b.size() / 512;
        mon().ParseApmOrGptUpdate(kLun, first, count, b.data(), uint32_t(b.size()), iot);
    });
}

inline void ebrWrite(uint32_t partition, uint64_t lba, const Block& b)
{
    withTracker([&](IOTracker& iot) {
        uint64_t at = lba;
        mon().ParseLogicalMptUpdate(kLun, partition, at, b.data(), uint32_t(b.size()), iot);
    });
}

// A block on the LUN where nothing is registered yet (no adjustment there).
inline void putOnLun(uint64_t lba, Block b)
{
    childCheck(LuAccessor(kLun).Write(DataBuffer{uint32_t(b.size()), b.data()}, lba) == StatusCode::Success,
               "block written to the LUN");
}

// ---- what the models hold ----

// "first+count" per partition number, "-" for an absent number.
inline std::string partitions()
{
    std::ostringstream s;
    const uint32_t n = pm().GetPartitionScheme(kLun) == PartitionScheme_Gpt ? 128 : pm().GetNumPartitions(kLun);
    std::string out;
    for (uint32_t p = 0; p < n; ++p) {
        if (!pm().IsPartitionPresent(kLun, p)) {
            if (pm().GetPartitionScheme(kLun) != PartitionScheme_Gpt)
                s << p << ":- ";
            continue;
        }
        s << p << ":" << pm().GetFirstBlockOfPartition(kLun, p) << "+" << pm().GetNumBlocksInPartition(kLun, p) << " ";
    }
    return s.str();
}

// "start+n:role/partition" per locator record, LUN-level ones as "L".
inline std::string flt()
{
    std::ostringstream s;
    for (const FltRecord& r : fltRecords()) {
        s << r.lbaRange.start << "+" << r.lbaRange.numBlocks << ":" << unsigned(r.role) << "/";
        if (r.partitionNum == FltRecord::LunLevelPartition)
            s << "L ";
        else
            s << r.partitionNum << " ";
    }
    return s.str();
}

inline uint64_t apmOrGptBlocks()
{
    for (const FltRecord& r : fltRecords())
        if (r.role == FltRecord::ApmOrGptRole)
            return r.lbaRange.numBlocks;
    return 0;
}

// "start:adjustment" per alignment record after the first.
inline std::string alignment()
{
    std::ostringstream s;
    const std::vector<AlignmentManager::AdjustmentRecord> rs = am().records(kLun);
    for (size_t i = 1; i < rs.size(); ++i)
        s << rs[i].lbaRange.start << ":" << rs[i].adjustment << " ";
    return s.str();
}

inline std::string dst()
{
    std::ostringstream s;
    DeallocatedSpaceTable* t = DeallocatedSpaceTableContainer::GetInstance()->GetDeallocatedSpaceTable(kLun);
    for (const LbaRange& r : t->GetRanges())
        s << r.start << "+" << r.numBlocks << " ";
    return s.str();
}

struct Expect
{
    std::string partitions;
    std::string alignment;
    std::string dst;
    uint64_t apmOrGpt;
};

inline void expect(const std::string& where, const Expect& e)
{
    childCheck(partitions() == e.partitions, where + ": partitions " + partitions());
    childCheck(alignment() == e.alignment, where + ": alignment " + alignment());
    childCheck(dst() == e.dst, where + ": DST " + dst());
    childCheck(apmOrGptBlocks() == e.apmOrGpt, where + ": ApmOrGpt record " + std::to_string(apmOrGptBlocks()));
}

inline constexpr uint8_t kNtfs = 0x07;
inline constexpr uint8_t kFat32 = 0x0C;
inline constexpr uint8_t kExt = 0x05;
inline constexpr uint8_t kLinux = 0x83;

// A host request over the blocks from lba; step is the monitor's look at it.
inline void hostRequest(uint64_t lba, const Block& bytes, const std::function<void(ClientRequest&)>& step)
{
    ClientRequest request;
    request.lun = kLun;
    request.lba = lba;
    request.length = uint32_t(bytes.size() / 512);
    request.flags = ClientRequest::FLAG_VALID | ClientRequest::FLAG_WRITE;
    request.writeData = new DataStore(1, uint32_t(bytes.size()));
    Block copy = bytes;
    DataBuffer flat{uint32_t(copy.size()), copy.data()};
    DataWindow(*request.writeData, 0, uint32_t(copy.size())).Write(flat);
    step(request);
    request.writeData->DecRef();
    request.writeData = nullptr;
}

// A host write as the top end hands it over: the blocks from lba, through
// the monitor's dispatch. Returns the internal LBA the request got.
inline uint64_t hostWrite(uint64_t lba, const Block& bytes)
{
    uint64_t internal = 0;
    hostRequest(lba, bytes, [&internal](ClientRequest& r) {
        mon().PartitionsCheckAndAdjust(r);
        internal = r.lba;
    });
    return internal;
}

// The whole host path of a write as the monitor meets it: parsed before it
// is journalled, written at its internal LBA, checked once it is safe.
inline void safeHostWrite(uint64_t lba, const Block& b)
{
    const uint64_t internal = hostWrite(lba, b);
    Block copy = b;
    childCheck(LuAccessor(kLun).Write(DataBuffer{uint32_t(copy.size()), copy.data()}, lba) == StatusCode::Success,
               "blocks at " + std::to_string(lba) + " written");
    ClientRequest safe;
    safe.lun = kLun;
    safe.lba = internal;
    safe.length = uint32_t(b.size() / 512);
    safe.flags = ClientRequest::FLAG_VALID | ClientRequest::FLAG_WRITE;
    mon().AllocBlockCheck(safe);
}

}  // namespace ptables
