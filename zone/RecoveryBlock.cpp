// Recovery blocks: writing, reading and invalidating them, the owner record
// they carry, the recovery generation, and the console's raw scan for them.

#include "zone/RecoveryBlock.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <vector>

#include "buffers/DataWindow.h"
#include "pack/DIS.h"
#include "pack/DiskPackManager.h"
#include "platform/CRC.h"
#include "util/ConsoleCommand.h"
#include "util/IOTracker.h"
#include "zone/RegionManager.h"
#include "zone/ZoneTable.h"

namespace {

// The whole sector as stored: the checked record, then zeros.
struct RecoveryBlockSector
{
    // The record comes first, so with 512-byte sectors its 136 bytes are followed by 376 bytes of
    // rest. Reads and writes in the single-block operations move this struct as one sector.
    RecoveryBlock block;
    uint8_t rest[rm::SectorBytes - RecoveryBlock::CheckedBytes];
};
static_assert(sizeof(RecoveryBlockSector) == rm::SectorBytes);

// These offsets are the stored layout. owner fills 44-111, zoneNumber 112-115 and arrayIndex
// 116-117, which puts zoneFlags at 118 without alignment. Padding inserted by a field change would
// shift everything after it and make existing blocks unreadable, so the build stops instead.
static_assert(offsetof(RecoveryBlock, zis) == 44);
static_assert(offsetof(RecoveryBlock, zis.zoneFlags) == 118);
static_assert(offsetof(RecoveryBlock, zis.recoveryGeneration) == 128);

ConsoleCommand findRecoveryBlocksCommand(
    "findRecoveryBlocks", "Scans all available disks looking for RecoveryBlocks, optionally specify a RegionSize",
    &RegionManager::findRecoveryBlocksCommandHandler);

const char* ownerName(uint32_t kind)
{
    using O = RecoveryBlock::_ZISRecovery::_ZoneOwnership;
    switch (kind) {
    case O::None:
        return "None";
    case O::Z0IT:
        return "Z0IT";
    case O::CATM:
        return "CATM";
    case O::CM:
        return "CM";
    default:
        // A null result lets printBlock show the raw number of a kind it has no name for.
        return nullptr;
    }
}

// One found block, in the scan's format.
void printBlock(std::ostream& out, const RecoveryBlock& b, uint64_t lba)
{
    using O = RecoveryBlock::_ZISRecovery::_ZoneOwnership;
    // The size comes from the block itself and not from the scan's argument, so a scan without a
    // region size can still work out the region number.
    const uint32_t regionSize = b.regionSize;
    out << "RecoveryBlock : " << std::endl;
    out << " DiskPackID                : " << DiskPackId(b.packId[0], b.packId[1]) << std::endl;
    out << " LogicalDisk               : " << b.logicalDisk.get() << std::endl;
    out << " RegionSize                : " << regionSize << std::endl;
    // Each region is taken as its data sectors plus one padding sector. With 1048576-byte regions
    // the stride is 2048 + 1 = 2049, so a block at LBA 4097 gives 4097 / 2049 = 1. The + 1 also
    // keeps the divisor from being zero when a damaged block holds a size of 0.
    out << " RegionNumber(calculated)  : " << lba / (regionSize / rm::SectorBytes + 1) << std::endl;
    switch (b.regionType.get()) {
    case RecoveryBlock::ZIS:
        out << " Region Type               : ZIS" << std::endl;
        break;
    case RecoveryBlock::ZONE: {
        const RecoveryBlock::_ZISRecovery& z = b.zis;
        out << " Region Type               : ZONE" << std::endl;
        out << "  ZoneNumber               : " << z.zoneNumber.get() << std::endl;
        out << "  ArrayIndex               : " << z.arrayIndex.get() << std::endl;
        out << "  ZoneFlags                : not decoded yet" << std::endl;
        out << "  RedundancyType           : ";
        ZoneTable::ZoneTableEntry::DecodeRedundancyType(
            out, static_cast<ZoneTable::ZoneTableEntry::RedundancyType>(z.redundancyType.get()));
        out << std::endl;
        out << "  RecoveryGen#             : " << z.recoveryGeneration.get() << std::endl;
        const uint32_t kind = z.owner.ownerKind;
        const char* name = ownerName(kind);
        out << "  ZoneOwner                : ";
        if (name)
            out << name << std::endl;
        else
            out << "unknown (" << kind << ")" << std::endl;
        // index and lun are printed just for the kinds that use them; for None and CM the owner's
        // name is the whole output.
        if (kind == O::Z0IT)
            out << "   Z0IT Blob : Index#      : " << z.owner.index.get() << std::endl;
        if (kind == O::CATM) {
            out << "   CATM Blob : Index#      : " << z.owner.index.get() << std::endl;
            out << "   CATM Blob : LUN#        : " << z.owner.lun.get() << std::endl;
        }
        break;
    }
    case RecoveryBlock::RIS:
        out << " Region Type               : RIS" << std::endl;
        out << "  Next Metadata Region#    : " << b.ris.nextMetadataRegion.get() << std::endl;
        out << "  Next Userdata Region#    : " << b.ris.nextUserdataRegion.get() << std::endl;
        break;
    default:
        out << " Region Type               : unknown (" << b.regionType.get() << ")" << std::endl;
        break;
    }
    out << std::endl;
}

// Reads the stored block's sector; a failure is traced under the operation's name.
StatusCode readBlockSector(DiskPackManager* dpm, const char* name, uint16_t ld, uint32_t region, uint64_t lba,
                           RecoveryBlockSector& s, IOTracker& iot)
{
    uint64_t at = lba;
    const StatusCode sc = dpm->readThroughCache(&s, 1, ld, at, iot);
    // The trace names the calling operation, since several of them share this helper. The status
    // goes back unchanged and the caller decides what to leave untouched.
    if (sc != StatusCode::Success)
        rmTraceAllError << "<<<< RM::" << name << ": logicalDisk " << ld << " region " << region
                        << " : RecoveryBlock not readable" << std::endl;
    return sc;
}

}  // namespace

uint32_t RecoveryBlock::computeCRC() const
{
    // Working on a copy keeps the method const and lets it run on a block whose crc is already
    // filled in: the field counts as zero either way. That is why a stored CRC can be compared
    // directly with a fresh result.
    RecoveryBlock copy;
    std::memcpy(static_cast<void*>(&copy), this, sizeof copy);
    copy.crc = 0;
    // The hash runs over the bytes in stored order, reserved fields included, so a change to any
    // of the 136 bytes matters. The zeros after the record are not covered.
    return GetCRC(&copy, sizeof copy);
}

// The region-relative offset is in bytes: 2048 data sectors give 1048576, the byte just after the
// last data byte. The result is a recovery block's place only if the disk's regions have padding,
// which onRecoveryBlock tests before it calls this.
uint64_t RegionManager::recoveryBlockLBA(const LogicalDiskMap* map, uint32_t region)
{
    // The first sector past the region's data.
    return calcOnDiskLBA(map, region, map->metaData->regionSectors() * rm::SectorBytes);
}

// The checks every single-block operation makes before it touches the
// sector, under RMldMapLock (exclusive for the writers, until iot commits),
// then the operation on the block's LBA.
StatusCode RegionManager::onRecoveryBlock(
    const char* name, bool write, uint16_t ld, uint32_t region, IOTracker& iot,
    const std::function<StatusCode(const LogicalDiskMap*, uint64_t)>& op)
{
    // A failed exclusive lock returns at once because there is nothing to release. Past this point
    // every path must reach the release at the end, so the checks set rc instead of returning.
    if (write) {
        const StatusCode locked = RMldMapLock.LockExclusiveExtending(iot);
        if (locked != StatusCode::Success)
            return locked;
    } else {
        RMldMapLock.LockShared(iot);
    }
    rmTraceVrbmFlow << ">>>> RM::" << name << ": LD: " << ld << " RN: " << region << std::endl;
    StatusCode rc = StatusCode::Success;
    // The lookup comes after the lock, and op gets the map while the lock is still held. op should
    // not keep the pointer beyond its own run.
    const LogicalDiskMap* map = FindLogicalDisk(ld);
    if (!map) {
        rmTraceAllError << "<<<< RM::" << name << ": logicalDisk " << ld << " region " << region
                        << "Disk not present!" << std::endl;
        rc = StatusCode::DiskNotPresent;
    } else if (!mRecoverySpace || map->metaData->padding() == 0) {
        // The order of the checks matters: padding is read only from a map that exists, and an LBA
        // is computed only once padding is known and the region number is within the disk.
        rmTraceAllError << "<<<< RM::" << name << ": logicalDisk " << ld << " region " << region
                        << " : RecoveryBlock not available" << std::endl;
        rc = StatusCode::InternalError;
    } else if (region == 0 || region >= map->getRegionCount() ||
               recoveryBlockLBA(map, region) >= map->metaData->capacity) {
        // Region 0 holds the disk's own records, and the last, partial
        // region may have no padding sector on the disk.
        rmTraceAllError << "<<<< RM::" << name << ": logicalDisk " << ld << " region " << region
                        << " : no RecoveryBlock for this region" << std::endl;
        rc = StatusCode::RM_RegionNumberInvalid;
    } else {
        // op's status becomes the result of the whole operation, so a failed read or write inside
        // it reaches the caller unchanged.
        rc = op(map, recoveryBlockLBA(map, region));
    }
    // The release has to match the way the lock was taken. The writer's form takes no iot, since
    // the tracker was already tied to the lock when it was acquired.
    if (write)
        RMldMapLock.LockReleaseExtending();
    else
        RMldMapLock.LockRelease(iot);
    return rc;
}

StatusCode RegionManager::WriteRecoveryBlock(uint16_t ld, uint32_t region, RecoveryBlock::_RegionType type,
                                             RecoveryBlock::_ZISRecovery* zis, RecoveryBlock::_RISRecovery* ris,
                                             IOTracker& iot)
{
    // Tested before the lock, so a refused write neither waits for other users of the map nor ties
    // the lock to iot.
    if (!mReadWriteMode.load())
        return StatusCode::ReadOnlyMode;
    return onRecoveryBlock("WriteRecoveryBlock", true, ld, region, iot, [&](const LogicalDiskMap* map, uint64_t lba) {
        // Value initialisation zeroes rest and gives the fields their defaults, so parts not set
        // below reach the disk as defined bytes and not as stack contents.
        RecoveryBlockSector s{};
        RecoveryBlock& b = s.block;
        b.signature = RecoveryBlock::Signature;
        b.version = RecoveryBlock::CurrentVersion;
        const DiskPackId id = mDiskPackManager->getDiskPackId(iot);
        b.packId[0] = id.word[0];
        b.packId[1] = id.word[1];
        b.logicalDisk = ld;
        // Stored in bytes, while the metadata counts sectors: 2048 sectors become 1048576. The
        // scan divides this value again to find the region number.
        b.regionSize = map->metaData->regionSectors() * rm::SectorBytes;
        b.regionType = type;
        if (ris)
            b.ris = *ris;
        // Holds for a block without a zone record. When zis is given, the whole record is copied
        // over it and the caller's redundancy type wins.
        b.zis.redundancyType = RecoveryBlock::RedundancyNotSet;
        if (zis) {
            b.zis = *zis;
            // Must follow the copy, which would otherwise bring in the caller's generation. The
            // value is stable here because IncrementRecoveryGeneration changes it under the same
            // exclusive lock.
            b.zis.recoveryGeneration = mRecoveryGeneration;
        }
        b.crc = 0;
        // Comes last: a field set after this line would make the stored CRC wrong.
        b.crc = b.computeCRC();
        uint64_t at = lba;
        const StatusCode sc = mDiskPackManager->writeThroughCache(&s, 1, ld, at, iot);
        if (sc != StatusCode::Success)
            rmTraceAllError << "<<<< RM::WriteRecoveryBlock: Status: " << sc << std::endl;
        return sc;
    });
}

StatusCode RegionManager::ReadRecoveryBlock(uint16_t ld, uint32_t region, RecoveryBlock& out, IOTracker& iot)
{
    // The record is handed back as stored, without a look at signature or CRC. An invalidated
    // block therefore also reads with Success, and a caller that needs a valid one asks
    // crcMatches(). On failure out keeps its old contents.
    return onRecoveryBlock("ReadRecoveryBlock", false, ld, region, iot, [&](const LogicalDiskMap*, uint64_t lba) {
        RecoveryBlockSector s{};
        const StatusCode sc = readBlockSector(mDiskPackManager, "ReadRecoveryBlock", ld, region, lba, s, iot);
        if (sc == StatusCode::Success)
            std::memcpy(static_cast<void*>(&out), &s.block, sizeof out);
        return sc;
    });
}

// Reads the stored sector, lets change alter it and writes it back.
StatusCode RegionManager::rewriteRecoveryBlock(const char* name, uint16_t ld, uint32_t region, IOTracker& iot,
                                               const std::function<void(RecoveryBlock&)>& change)
{
    if (!mReadWriteMode.load())
        return StatusCode::ReadOnlyMode;
    // The read, the change and the write all happen under one exclusive lock, so no other writer
    // can slip in between and have its update overwritten by an older copy.
    return onRecoveryBlock(name, true, ld, region, iot, [&](const LogicalDiskMap*, uint64_t lba) {
        RecoveryBlockSector s{};
        StatusCode sc = readBlockSector(mDiskPackManager, name, ld, region, lba, s, iot);
        if (sc != StatusCode::Success)
            return sc;
        // The CRC is left to change on purpose of its contract: one caller recomputes it, another
        // stores zero. A new caller that alters fields has to set the CRC itself. A failed read
        // never gets here, so nothing is written over an unreadable sector.
        change(s.block);
        uint64_t at = lba;
        sc = mDiskPackManager->writeThroughCache(&s, 1, ld, at, iot);
        rmTraceVrbmFlow << "<<<< RM::" << name << ": Status: " << sc << std::endl;
        if (sc != StatusCode::Success)
            rmTraceAllError << "<<<< RM::" << name << ": Status: " << sc << std::endl;
        return sc;
    });
}

StatusCode RegionManager::InvalidateRecoveryBlock(uint16_t ld, uint32_t region, IOTracker& iot)
{
    // Signature and contents stay in place, so the raw scan still finds the block and normally
    // reports its checksum as FAILED with expected = 0.
    return rewriteRecoveryBlock("InvalidateRecoveryBlock", ld, region, iot, [](RecoveryBlock& b) { b.crc = 0; });
}

StatusCode RegionManager::SetZoneOwnership(uint16_t ld, uint32_t region,
                                           RecoveryBlock::_ZISRecovery::_ZoneOwnership& owner, IOTracker& iot)
{
    return rewriteRecoveryBlock("SetZoneOwnership", ld, region, iot, [&](RecoveryBlock& b) {
        // Only the 68 owner bytes are replaced. Zone number, array index and recovery generation
        // stay as the last WriteRecoveryBlock left them.
        b.zis.owner = owner;
        b.crc = 0;
        b.crc = b.computeCRC();
    });
}

StatusCode RegionManager::GetZoneOwnership(uint16_t ld, uint32_t region,
                                           RecoveryBlock::_ZISRecovery::_ZoneOwnership& owner, IOTracker& iot)
{
    // Needs read-write mode although it only reads, unlike ReadRecoveryBlock.
    if (!mReadWriteMode.load())
        return StatusCode::ReadOnlyMode;
    return onRecoveryBlock("GetZoneOwnership", false, ld, region, iot, [&](const LogicalDiskMap*, uint64_t lba) {
        RecoveryBlockSector s{};
        const StatusCode sc = readBlockSector(mDiskPackManager, "GetZoneOwnership", ld, region, lba, s, iot);
        // owner is assigned only after a successful read; on any error the caller's record is
        // unchanged.
        if (sc == StatusCode::Success)
            owner = s.block.zis.owner;
        return sc;
    });
}

void RegionManager::IncrementRecoveryGeneration(IOTracker& iot)
{
    // There is no status to return: if the lock cannot be had, the generation simply stays as it
    // was.
    if (RMldMapLock.LockExclusiveExtending(iot) != StatusCode::Success)
        return;
    // Raised once, before the loop, so all present disks get the same number. Blocks already on
    // disk keep the older generation until WriteRecoveryBlock writes them again.
    ++mRecoveryGeneration;
    for (uint16_t ld = 0; ld < rm::MaxLogicalDisks; ++ld) {
        LogicalDiskMap* map = FindLogicalDisk(ld);
        if (!map)
            continue;
        map->metaData->header.recoveryGeneration = mRecoveryGeneration;
        // The sector count of 0 asks for no bitmap sectors, since only the header changed. A disk
        // that fails is traced and the loop goes on, so the others still get the new number.
        if (WriteRMMD(map, 0, 0, iot) != StatusCode::Success)
            rmTraceAllError << "<<<< RM::IncrementRecoveryGeneration: " << ld
                            << " - error setting RecoveryGeneration number" << std::endl;
    }
    RMldMapLock.LockReleaseExtending();
}

StatusCode RegionManager::FindRecoveryBlocks(uint32_t regionSize) { return FindRecoveryBlocks(regionSize, std::cout); }

StatusCode RegionManager::FindRecoveryBlocks(uint32_t regionSize, std::ostream& out)
{
    rmTraceVrbmFlow << ">>>> RegionManager::FindRecoveryBlocks" << std::endl;
    // Without a region size neighbouring sectors are all candidates and are read 65536 / 512 = 128
    // at a time. With one, the next candidate lies a whole region away, so one sector per read is
    // enough.
    const uint32_t windowSectors = regionSize == 0 ? 65536 / rm::SectorBytes : 1;
    // Size 0 gives a step of 1, and 1048576 gives 2049: the data sectors plus the padding sector.
    // The 64-bit type keeps the LBA arithmetic from wrapping on large disks.
    const uint64_t step = uint64_t(regionSize / rm::SectorBytes) + 1;
    // The scan works from the disks alone: it uses neither the region maps nor RMldMapLock, so it
    // does not depend on readable region metadata.
    IOTracker iot(IOTracker::READ_ONLY);
    std::vector<uint16_t> lds;
    mDiskPackManager->getAvailableDiskList(lds, iot);
    std::vector<uint8_t> sectors(size_t(windowSectors) * rm::SectorBytes);
    for (uint16_t ld : lds) {
        uint64_t examined = 0;
        out << "FindRecoveryBlocks: Searching for RecoveryBlocks on LD#" << ld << std::endl;
        uint64_t capacity = 0;
        StatusCode sc = mDiskPackManager->getCapacity(ld, &capacity, iot);
        if (sc != StatusCode::Success) {
            rmTraceAllError << "FindRecoveryBlocks: Error getting disk capacity" << std::endl;
            // One failing disk ends the whole scan. What was found on earlier disks has already
            // been printed.
            return sc;
        }
        // Without a region size every sector is looked at, so only the
        // start of the disk, where the zone table copies are placed.
        const uint64_t limit = regionSize <= rm::SectorBytes ? capacity / 20 : capacity;
        // Starts at region 0's padding sector: with a step of 2049 the LBAs are 2048, 4097, 6146
        // and so on. With a step of 1 it starts at LBA 0.
        uint64_t lba = step - 1;
        // For a limit of 300 and a step of 1, the windows are 128, 128 and 44 sectors long, so no
        // read passes the limit.
        while (lba < limit) {
            // Whole windows where the scan looks at every sector; a short one at the limit.
            const uint32_t n = uint32_t(step == 1 && limit - lba < windowSectors ? limit - lba : windowSectors);
            DataWindow window(1, n * rm::SectorBytes, 0, n * rm::SectorBytes);
            // The read gets a copy, so the position of the scan is advanced by the sector loop
            // alone.
            uint64_t at = lba;
            sc = mDiskPackManager->readData(ld, window, at, iot);
            if (sc != StatusCode::Success) {
                rmTraceAllError << "FindRecoveryBlocks: Error reading from disk" << std::endl;
                return sc;
            }
            uint8_t* data = nullptr;
            uint32_t len = 0;
            size_t copied = 0;
            // The window may hand its data out in several pieces. Joining them lets each sector be
            // addressed by a simple offset, even where one spans two pieces.
            for (DataWindow::iterator it = window.begin(data, len); it != window.end(); it.GetNext(data, len)) {
                std::memcpy(sectors.data() + copied, data, len);
                copied += len;
            }
            // lba moves in the loop header so that the continue below still advances it. After the
            // last sector it already points at the start of the next window.
            for (uint32_t i = 0; i < n; ++i, lba += step) {
                // Counts examined sectors per disk, not LBAs, so a long scan shows progress at the
                // same rate for any step.
                if (++examined % 1000000 == 0)
                    out << "FindRecoveryBlocks: checking lba " << lba << std::endl;
                const uint8_t* sector = sectors.data() + size_t(i) * rm::SectorBytes;
                RecoveryBlock b;
                std::memcpy(static_cast<void*>(&b), sector, sizeof b);
                // A match is only a possible block, because user data can hold the same four
                // bytes. The checksum below tells the two apart.
                if (b.signature.get() != RecoveryBlock::Signature)
                    continue;
                out << "FindRecoveryBlocks: Found possible RecoveryBlock on LD#" << ld << " at LBA " << lba
                    << std::endl;
                // A failed checksum does not hide the block: it is still printed, which keeps
                // invalidated and damaged ones visible. "expected" is the stored value, "actual"
                // the recomputed one.
                const uint32_t stored = b.crc;
                const uint32_t computed = b.computeCRC();
                if (stored == computed)
                    out << "FindRecoveryBlocks: Checksum validation PASSED" << std::endl;
                else
                    out << "FindRecoveryBlocks: Checksum validation FAILED (expected = " << std::hex << stored
                        << ", actual = " << computed << std::dec << ")" << std::endl;
                out << "Found RecoveryBlock version " << b.version.get() << std::endl;
                // The field layout is known for this version only, so other versions are reported
                // by number and not decoded.
                if (b.version.get() == RecoveryBlock::CurrentVersion)
                    printBlock(out, b, lba);
                else
                    rmTraceAllError << "Unsupported RecoveryBlock version number = " << b.version.get()
                                    << std::endl;
            }
        }
    }
    // Success means that all disks were read to their limit, even if no block was found.
    return StatusCode::Success;
}

int RegionManager::findRecoveryBlocksCommandHandler(int argc, char** argv, std::ostream& os)
{
    uint32_t regionSize = 0;
    // With any other argument count the size stays 0 and the start of each disk is searched sector
    // by sector.
    if (argc == 2) {
        // strtoull sets errno only on an error, so an old value has to be cleared before the test
        // below.
        errno = 0;
        char* end = nullptr;
        // Base 0 follows the prefix: 1048576 and 0x100000 are the same size, while a leading 0
        // means octal.
        const unsigned long long value = std::strtoull(argv[1], &end, 0);
        // strtoull accepts a minus sign and wraps the value, hence the test for it. The others
        // catch text without digits, trailing characters as in "64k", overflow, and values that
        // the 32-bit cast would cut.
        if (argv[1][0] == '-' || end == argv[1] || *end != '\0' || errno != 0 || value > 0xFFFFFFFFull) {
            os << "findRecoveryBlocks: bad region size '" << argv[1] << "'" << std::endl;
            return -1;
        }
        regionSize = uint32_t(value);
        os << "Limiting search to the end of Regions of size " << regionSize << std::endl;
    }
    return GetInstance()->FindRecoveryBlocks(regionSize, os) == StatusCode::Success ? 0 : -1;
}
