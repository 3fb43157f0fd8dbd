// The zone table's consistency check: one copy re-read from its disk and
// compared with the table in memory. It reports every finding to the caller's
// stream and never writes; the caller decides whether to rebuild the copy.

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <ostream>
#include <vector>

#include "include/AssertReport.h"
#include "include/DrivePackInfo.h"
#include "pack/DiskPackManager.h"
#include "platform/CRC.h"
#include "util/IOTracker.h"
#include "zone/RecoveryBlock.h"
#include "zone/RegionManager.h"
#include "zone/ZoneTable.h"
#include "zone/ZoneTableInternal.h"
#include "zone/ZoneTrace.h"

using Entry = ZoneTable::ZoneTableEntry;
using zonetable::nameOf;

namespace {

// readCached takes its length in sectors, so each length handed to it is divided by this: a full
// window of 4096 bytes goes out as 8.
constexpr uint32_t kSector = 512;
constexpr uint32_t kWindowBytes = 4096;

void reportPair(std::ostream& out, uint32_t zone, const char* what, const Entry& memory, const Entry& disk)
{
    out << "ZoneTableEntry read from disk different to memory copy for Zone " << zone << " (" << what << ")"
        << std::endl;
    out << "Memory copy:" << std::endl << memory;
    out << "  Disk copy:" << std::endl << disk;
}

}  // namespace

StatusCode ZoneTable::ConsistencyCheck(unsigned int copy, std::ostream& out, bool skipRecoveryBlocks)
{
    IOTracker iot(IOTracker::READ_ONLY);
    uint16_t ld = 0;
    uint32_t region = 0;
    getCopyLocation(copy, ld, region);  // any other copy number looks at disk 0, region 0

    std::vector<uint16_t> present;
    DiskPackManager::GetInstance()->getAvailableDiskList(present, iot);
    if (std::find(present.begin(), present.end(), ld) == present.end()) {
        ZT_ERROR("Copy of the ZIS is on missing disk %u\n", unsigned(ld));
        out << "Copy of the ZIS is on missing disk " << ld << std::endl;
        return StatusCode::BadMetadata;
    }
    out << "Checking copy #" << copy << " ZIS @ location: Disk=" << ld << ", Region=" << region << ", Offset=" << 0
        << std::endl;

    uint8_t block[kWindowBytes];
    StatusCode sc = readCached(ld, region, 0, kWindowBytes / kSector, block, iot);
    // A failed read is returned with the code it came with, so the caller can see why the copy
    // could not be read; wrong contents give BadMetadata instead.
    if (sc != StatusCode::Success) {
        ZT_ERROR("Error during cache lookup of ZIS - %s\n", nameOf(sc));
        return sc;
    }
    if (!ValidateZIS(reinterpret_cast<ZoneInfoStructureHeader*>(block))) {
        ZT_ERROR("ZIS invalid\n");
        out << "ZIS read from disk invalid" << std::endl;
        return StatusCode::BadMetadata;
    }

    ZISFields h;
    if (!ParseZIS(block, h)) {
        ZT_ERROR("Unsupported ZIS version number = %u\n", unsigned(h.version));
        out << "ZIS read from disk is a version unsupported by the ConsistencyCheck code" << std::endl;
        return StatusCode::BadMetadata;
    }
    // The fields in the order they are compared; a version without a field skips it.
    const bool tertiary = h.hasTertiary;
    const bool generation = h.version >= 5;
    struct Field
    {
        bool compared;
        uint32_t memory;
        uint32_t disk;
        // Ends with the bracket that the message opens, so the text reads as one parenthesis, as
        // in (table offset).
        const char* what;
        bool showValues;
    };
    const Field fields[] = {
        {true, mCopies[0].ld, h.ld[0], "primary disk)", false},
        {true, mCopies[1].ld, h.ld[1], "secondary disk)", false},
        {tertiary, mCopies[2].ld, h.ld[2], "tertiary disk)", false},
        {true, mCopies[0].region, h.region[0], "primary Region)", false},
        {true, mCopies[1].region, h.region[1], "secondary Region)", false},
        {tertiary, mCopies[2].region, h.region[2], "tertiary Region)", false},
        {true, mTableOffset, h.tableOffset, "table offset)", false},
        {true, mEntryCount, h.entryCount, "number of Zones)", tertiary},
        {generation, mGeneration, h.generation, "generation number)", false},
        {tertiary, mOptions, h.options, "option flags)", false},
    };
    // The first difference ends the check. The table walk below relies on this: it uses the
    // in-memory offset and entry count for the disk copy, which holds only once both are known to
    // agree.
    for (const Field& f : fields) {
        if (!f.compared || f.memory == f.disk)
            continue;
        out << "ZIS read from disk different to memory copy (" << f.what << std::endl;
        if (f.showValues)
            out << "Memory value = " << f.memory << ", disk value = " << f.disk << std::endl;
        return StatusCode::BadMetadata;
    }

    out << "Checking ZoneTable copy #" << copy << std::endl;
    const uint32_t regionSize = SystemDrivePackInfo.mRegionSize;
    // Recovery blocks lie in the zones' own regions, not in the copy, so they are read while
    // checking copy 0 and the other copies skip the extra reads.
    const bool readBlocks =
        !skipRecoveryBlocks && copy == 0 && RegionManager::GetInstance()->recoverySpace();
    // The pack id is asked for once, and only when blocks will be read, since every block is
    // compared with the same id.
    const DiskPackId packId = readBlocks ? DiskPackManager::GetInstance()->getDiskPackId(iot) : DiskPackId();

    uint32_t windowStart = 0;  // byte of the copy's region where the window starts
    uint32_t windowBytes = 0;  // 0: nothing read yet
    for (uint32_t zone = 0; zone < mEntryCount; ++zone) {
        // Worked out in 64 bits so that a large zone number times the record size cannot wrap
        // before it is compared with the window's end.
        const uint64_t at = uint64_t(mTableOffset) + uint64_t(zone) * Entry::RecordSize;
        // A record is used only when it lies wholly in the window. One that would cross the end
        // makes a new window start at its own sector, so no record is pieced together from two
        // reads.
        if (windowBytes == 0 || at + Entry::RecordSize > uint64_t(windowStart) + windowBytes) {
            // A record at byte 4000 that runs past 4096 gives 4000 / 512 * 512 = 3584, and is then
            // found at 4000 - 3584 = 416 in the block.
            windowStart = uint32_t(at / kSector * kSector);
            // The last records of a full region are read from a shorter window
            // rather than past the region's end.
            windowBytes = kWindowBytes;
            // With a region of 1048576 bytes and a window start of 1046528, 2048 bytes are left,
            // so 4 sectors are read in place of 8. A start at or past the region's end gives 0
            // rather than a wrapped difference.
            const uint64_t left = regionSize > windowStart ? (regionSize - windowStart) / kSector * kSector : 0;
            if (left < windowBytes && at + Entry::RecordSize <= uint64_t(regionSize))
                windowBytes = uint32_t(left);
            sc = readCached(ld, region, windowStart, windowBytes / kSector, block, iot);
            if (sc != StatusCode::Success) {
                ZT_ERROR("Error during cache lookup of ZoneTable segment - %s\n", nameOf(sc));
                return sc;
            }
        }
        Entry disk;
        std::memcpy(static_cast<void*>(&disk), block + (at - windowStart), Entry::RecordSize);

        if (!disk.HasFlag(Entry::InUse)) {
            // Only a zone that neither side uses is passed over: a copy that
            // missed the record of a zone in use is as stale as one that
            // differs in it.
            Entry memory;
            // A failed raw lookup counts as not in use, so the zone is passed over without a
            // finding.
            if (RawLookupZone(zone, memory) == StatusCode::Success && memory.HasFlag(Entry::InUse)) {
                reportPair(out, zone, "in use", memory, disk);
                return StatusCode::BadMetadata;
            }
            continue;
        }
        // The record names its own zone, so one written at the wrong place is caught here, before
        // the memory entry is looked up.
        if (disk.ZoneNumber.get() != zone) {
            out << "ZoneTableEntry read from disk not at correct offset for Zone " << zone << " (Zone number)"
                << std::endl;
            out << "Offset in table indicates zone number: " << zone << std::endl;
            out << " Disk copy:" << std::endl << disk;
            return StatusCode::BadMetadata;
        }
        Entry memory;
        memory.Redundancy = Entry::RedundancyNotSet;
        uint32_t number = zone;
        sc = LookupZone(number, memory);
        if (sc != StatusCode::Success) {
            out << "Lookup of Zone " << zone << " failed" << std::endl;
            return sc;
        }
        // The type is compared before the slots because it decides how many there are: the count
        // below comes from the memory entry and holds for the disk record only once both types
        // agree.
        if (disk.Redundancy.get() != memory.Redundancy.get()) {
            reportPair(out, zone, "redundancy", memory, disk);
            return StatusCode::BadMetadata;
        }
        // The disk record's number already equals zone here, so a difference means that the lookup
        // gave back an entry with another number.
        if (disk.ZoneNumber.get() != memory.ZoneNumber.get()) {
            reportPair(out, zone, "Zone number", memory, disk);
            return StatusCode::BadMetadata;
        }
        const uint32_t slots = std::min(memory.GetRegionCount(), Entry::MaxSlots);
        for (uint32_t i = 0; i < slots; ++i) {
            const uint16_t slotDisk = memory.LogicalDisk[i].get();
            const uint32_t slotRegion = memory.RegionNumber[i].get();
            if (disk.LogicalDisk[i].get() != slotDisk) {
                reportPair(out, zone, "logicaldisk", memory, disk);
                return StatusCode::BadMetadata;
            }
            if (disk.RegionNumber[i].get() != slotRegion) {
                reportPair(out, zone, "Region", memory, disk);
                return StatusCode::BadMetadata;
            }
            // Region 0 marks an empty slot. It has been compared like the others, but there is no
            // region to ask the region manager about and no recovery block to read.
            if (slotRegion == 0)
                continue;
            // Only a clear answer of unallocated is a finding; when the query itself fails, the
            // slot passes.
            bool allocated = true;
            if (RegionManager::GetInstance()->IsAllocated(slotDisk, slotRegion, allocated, iot) ==
                    StatusCode::Success &&
                !allocated) {
                out << "ZoneTableEntry using Region LD:" << slotDisk << " RN:" << slotRegion
                    << " which RM reports as unallocated" << std::endl;
                return StatusCode::BadMetadata;
            }
            if (readBlocks)
                checkRecoveryBlock(out, zone, i, disk, packId, iot);
        }
    }
    // Reached only when no comparison failed. Apart from InUse, the flags are not compared with
    // memory, nor is the timestamp, so a pass says nothing about them.
    out << "All checks passed OK for copy #" << copy << " ZIS/ZoneTable" << std::endl;
    return StatusCode::Success;
}

// Findings here are reported and do not fail the check: the blocks only
// mirror the table, which is what the check is about.
void ZoneTable::checkRecoveryBlock(std::ostream& out, uint32_t zone, uint32_t slot, const ZoneTableEntry& record,
                                   const DiskPackId& packId, IOTracker& iot) const
{
    const uint16_t ld = record.LogicalDisk[slot].get();
    const uint32_t region = record.RegionNumber[slot].get();
    RecoveryBlock block;
    const StatusCode sc = RegionManager::GetInstance()->ReadRecoveryBlock(ld, region, block, iot);
    // A zone may have a slot on a disk that is absent, which is no error in the block, so nothing
    // is written.
    if (sc == StatusCode::DiskNotPresent)
        return;
    if (sc != StatusCode::Success) {
        out << "Unable to read RecoveryBlock for LD:" << ld << " RN:" << region << std::endl;
        return;
    }
    if (block.signature.get() != RecoveryBlock::Signature)
        return;
    // Starts a line with the block's location and hands back the stream, so each test adds only
    // what is wrong and the line end.
    auto finding = [&]() -> std::ostream& { return out << "RecoveryBlock for LD:" << ld << " RN:" << region; };
    const uint32_t computed = block.computeCRC();
    // A bad checksum does not stop the rest: the fields are still compared, so one damaged block
    // can give several lines.
    if (computed != block.crc.get()) {
        // std::hex stays set on a stream, so without restoring the flags the later numbers, here
        // and in the caller, would come out in hexadecimal.
        const std::ios_base::fmtflags saved = out.flags();
        finding() << " Checksum validation FAILED (expected = " << std::hex << block.crc.get()
                  << ", actual = " << computed << ")" << std::endl;
        out.flags(saved);
    }
    const DiskPackId blockId(block.packId[0].get(), block.packId[1].get());
    if (blockId != packId)
        finding() << " reports DiskPackID " << blockId << " rather than " << packId << std::endl;
    if (block.logicalDisk.get() != ld)
        finding() << " reports LogicalDisk " << block.logicalDisk.get() << " rather than " << ld << std::endl;
    const uint32_t regionSize = SystemDrivePackInfo.mRegionSize;
    if (block.regionSize.get() != regionSize)
        finding() << " reports RegionSize " << block.regionSize.get() << " rather than " << regionSize << std::endl;
    if (block.regionType.get() != RecoveryBlock::ZONE)
        finding() << " reports region type " << block.regionType.get() << " rather than " << 1 << std::endl;
    if (block.zis.zoneNumber.get() != zone)
        finding() << " reports Zone " << block.zis.zoneNumber.get() << " rather than " << zone << std::endl;
    if (block.zis.arrayIndex.get() != slot)
        finding() << " reports index " << block.zis.arrayIndex.get() << " rather than " << slot << std::endl;
    if (block.zis.zoneFlags.get() != record.Flags.get())
        finding() << " reports mismatched flags" << std::endl;
    if (block.zis.redundancyType.get() != record.Redundancy.get())
        finding() << " reports redundancy " << block.zis.redundancyType.get() << " rather than "
                  << record.Redundancy.get() << std::endl;
}

