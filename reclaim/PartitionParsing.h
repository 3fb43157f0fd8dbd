#ifndef OVU_RECLAIM_PARTITIONPARSING_H
#define OVU_RECLAIM_PARTITIONPARSING_H

// What the monitor's partition-table parsers share: trace lines, event-log
// texts, the locator-table holds and the space-table locks a parse takes.

#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "hostfs/ApplePartitionMap.h"
#include "hostfs/GuidPartitionTable.h"
#include "hostfs/MasterBootRecord.h"
#include "util/Trace.h"

class IOTracker;
class Flt;
class DeallocatedSpaceTable;

namespace partitionparsing {

// Writes the parts to t when tracing is on; nothing is formatted otherwise.
template <class... Parts>
void trace(Trace& t, Parts&&... parts)
{
    if (!Trace::IsEnabled() || !t.IsTracing())
        return;
    (t << ... << std::forward<Parts>(parts));
}

// "0x" and the value in hexadecimal, as the event texts show LBAs.
std::string hex(uint64_t value);

// Posts the text to the system event log (nothing while there is none).
void postEvent(const std::string& text);

template <class... Parts>
void post(Parts&&... parts)
{
    std::ostringstream s;
    (s << ... << std::forward<Parts>(parts));
    postEvent(s.str());
}

// The LUN's locator table under the container's lock (shared) and its own,
// exclusive or shared; flt is null when the LUN has none.
class FltHold
{
public:
    enum Mode { ContainerOnly, Shared, Exclusive };
    FltHold(uint32_t lun, Mode mode);
    ~FltHold();
    FltHold(const FltHold&) = delete;
    FltHold& operator=(const FltHold&) = delete;

    Flt* flt = nullptr;

private:
    Mode mMode;
};

// The LUNs whose block 0 announced blocks above 512 bytes: the scavenger
// stays stopped while any is here. Under the monitor's lock.
std::set<uint32_t>& lunsWithBigBlocks();

// The APM slots of a LUN whose entry stays in the map but whose partition a
// blank block removed: nothing of them is tracked any more. A renumbering
// moves a slot's mark with it. Under the monitor's lock.
std::set<uint32_t>& untrackedApmSlots(uint32_t lun);
void moveUntrackedApmSlot(uint32_t lun, uint32_t from, uint32_t to);

// After a scheme's partitions are gone: any locator record of a partition
// still in the LUN's table goes too, so that a new scheme starts from the
// two LUN-level records.
void dropPartitionRecords(uint32_t lun);

// The space-table extending locks a parse holds while it changes partitions,
// taken in the fixed order and given back in reverse.
class SharedStructureLocks
{
public:
    SharedStructureLocks(uint32_t lun, IOTracker& iot);
    ~SharedStructureLocks();
    SharedStructureLocks(const SharedStructureLocks&) = delete;
    SharedStructureLocks& operator=(const SharedStructureLocks&) = delete;

private:
    DeallocatedSpaceTable* mDst;
};

// ---- where a partition lies ----

// The type text of the record kind, as the events show it.
std::string typeText(const MptRecord& r);
std::string typeText(const GptRecord& r);
std::string typeText(const ApmRecord& r);

// The partition's first host LBA from its record's first block: an entry of
// an extended boot record counts from that record's LBA, looked up in flt
// (held by the caller, or null for a LUN without a table). Where that record
// is missing (an EBR the table could not take), the partition model's LBA:
// the partition's space is still tracked, but no records of it are placed.
enum class FirstLba
{
    Placeable,
    Unplaceable,
    Unknown,  // not in the model either; traced
};
FirstLba firstLbaOfPartition(Flt* flt, uint32_t lun, uint32_t partition, uint64_t recordFirst, bool logical,
                             uint64_t& first);

// A type code of a real entry: 1 to 7; anything else is the caller's fault.
void checkPartitionType(PartitionType t);

// Types other than none and other have a boot sector and a volume header.
inline bool isMetaPartitionType(PartitionType t) { return t != PartitionType_None && t != PartitionType_Other; }

// Whether a record at lba would lie inside the LUN's own records (block 0
// and the partition-map area): the table keeps a partition's records out of
// them, as its lookups by partition number rely on that order.
bool insideLunRecords(Flt& flt, uint64_t lba);

// Adds the boot-sector and volume-header records of a partition at p to the
// held table. False, traced, when p lies inside the LUN's own records.
bool addVolumeRecords(Flt& flt, uint32_t lun, uint32_t partition, uint64_t p);

}  // namespace partitionparsing

#endif
