#include "disk/DiskLBAMetaDataTracker.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iomanip>

#include "buffers/CacheContexts.h"
#include "buffers/CacheTrackerObject.h"
#include "buffers/DataStore.h"
#include "buffers/DataWindow.h"
#include "buffers/MemoryPool.h"
#include "disk/DiskManager.h"
#include "mgmt/ConsoleNumber.h"
#include "sim/platform.h"
#include "include/SystemState.h"
#include "util/ConsoleCommand.h"
#include "util/HexDump.h"
#include "util/IOTracker.h"

Trace DLBATTraceEntry("dlbamdtracker", "vrbh", "entry", false);
Trace DLBATTraceExit("dlbamdtracker", "vrbh", "entry", false);
Trace DLBATTraceRead("dlbamdtracker", "vrbl", "read", false);
Trace DLBATTraceWrite("dlbamdtracker", "vrbl", "write", false);
Trace DLBATTraceError("dlbamdtracker", "error", "flow", true);

namespace {

constexpr const char* kSourceName = "DiskLBAMetaDataTracker";
constexpr uint32_t kMaxSlot = 4;

bool on(const Trace& t) { return Trace::IsEnabled() && t.IsTracing(); }

void lookupFailed(unsigned line)
{
    tracef(DLBATTraceError, "%s:%u Error during cache lookup\n", kSourceName, line);
}

void printUsage(std::ostream& out)
{
    out << "You must specify the physical disk, LBA & number of sectors.\n"
        << "Specify 'fromdisk' to skip the cache.\n"
        << "dmdump <PD> LBA [<numSectors>=1] [fromdisk]" << std::endl;
}

ConsoleCommand dmdumpCommand("dmdump", "read designated Disk, LBA, and numSectors",
                             dmdumpCommandHandler);

}  // namespace

DiskLBAMetaDataTracker::DiskLBAMetaDataTracker()
    : CacheRangeTracker("lDLBATLock", kPoolBlocks, kSectorSize)
{
    if (on(DLBATTraceEntry))
        DLBATTraceEntry << "<<DiskLBAMetaDataTracker\n";
}

DiskLBAMetaDataTracker::~DiskLBAMetaDataTracker()
{
    if (on(DLBATTraceEntry))
        DLBATTraceEntry << "<<~DiskLBAMetaDataTracker\n";
}

// A range the pool could never hold would end in a fatal assertion of the pool
// (or wait for ever with its own pieces locked): refuse it before locking.
// Ranges the base refuses keep the base's codes.
StatusCode DiskLBAMetaDataTracker::CheckPoolFit(uint16_t slot, uint64_t lba, uint32_t sectorCount)
{
    const StatusCode status = IsSetAndRangeValid(slot, lba, sectorCount);
    if (status == StatusCode::Success && sectorCount > mPool->GetNumEntries())
        return StatusCode::CACHE_InvalidLength;
    return status;
}

StatusCode DiskLBAMetaDataTracker::ReadThroughCache(void* buf, uint32_t sectorCount, uint16_t slot,
                                                    uint64_t lba, IOTracker& iot)
{
    if (on(DLBATTraceRead))
        DLBATTraceRead << "Reading data through cache from PhysicalDisk " << slot << " startSector "
                       << lba << " sectorCount " << sectorCount << std::endl;
    StatusCode status = CheckPoolFit(slot, lba, sectorCount);
    if (status != StatusCode::Success) {
        lookupFailed(__LINE__);
        return status;
    }
    CacheTrackerObject* cto = nullptr;
    status = LockAndLookupRange(slot, lba, sectorCount, cto, iot, 0);
    if (status != StatusCode::Success) {
        lookupFailed(__LINE__);
        return status;
    }
    CopyThroughWindow(cto->mWindow, static_cast<uint8_t*>(buf), GetElementSize() * sectorCount, false,
               DLBATTraceRead);
    if (on(DLBATTraceRead))
        DLBATTraceRead << "Unlocking data chunk in cache" << std::endl;
    UnlockRange(*cto);
    return status;
}

StatusCode DiskLBAMetaDataTracker::WriteThroughCache(void* buf, uint32_t sectorCount,
                                                     uint16_t slot, uint64_t lba, bool noRead,
                                                     IOTracker& iot)
{
    if (on(DLBATTraceWrite))
        DLBATTraceWrite << "Writing data through cache to PhysicalDisk " << slot << " startSector "
                        << lba << " sectorCount " << sectorCount << std::endl;
    const StatusCode fit = CheckPoolFit(slot, lba, sectorCount);
    if (fit != StatusCode::Success) {
        lookupFailed(__LINE__);
        return fit;
    }
    CacheTrackerObject* cto = nullptr;
    const StatusCode lookup = noRead ? LockAndLookupRangeNoRead(slot, lba, sectorCount, cto, iot, 0)
                                     : LockAndLookupRange(slot, lba, sectorCount, cto, iot, 0);
    if (lookup != StatusCode::Success) {
        lookupFailed(__LINE__);
        return lookup;
    }
    CopyThroughWindow(cto->mWindow, static_cast<uint8_t*>(buf), GetElementSize() * sectorCount, true,
               DLBATTraceWrite);
    const StatusCode status = WriteRange(*cto, iot);
    if (on(DLBATTraceWrite))
        DLBATTraceWrite << "Unlocking data chunk in cache" << std::endl;
    UnlockRange(*cto);
    return status;
}

StatusCode DiskLBAMetaDataTracker::ReadRangeNotPresent(uint32_t set, CacheRangeObject& cro,
                                                       IOTracker& iot, bool /*queued*/)
{
    static constexpr const char* kName = "DiskLBAMetaDataTracker::ReadRangeNotPresent";
    CROContext context("ReadRangeNotPresent(DiskLBAMetaData)", cro, this);
    if (on(DLBATTraceEntry))
        DLBATTraceEntry << kName << std::endl;

    const uint64_t start = cro.mStoredBase;
    const uint32_t count = cro.mStoredLength;
    if (on(DLBATTraceRead)) {
        DLBATTraceRead << "ReadRangeNotPresent: range [" << start << ", " << start + count
                       << ") not present\n";
        DLBATTraceRead << "ReadRangeNotPresent: PhysicalDisk=" << set << ", DLBA=" << start
                       << std::endl;
    }

    const StatusCode status = FillRangeFromPool(cro, [&](DataWindow& window) {
        return DiskManager::GetInstance()->ReadData(static_cast<uint16_t>(set), window, start, iot);
    });

    if (on(DLBATTraceExit))
        DLBATTraceExit << kName << std::endl;
    return status;
}

StatusCode DiskLBAMetaDataTracker::WriteBackRange(uint32_t set, uint64_t start, uint32_t count,
                                                  CacheTrackerObject& cto, IOTracker& iot)
{
    static constexpr const char* kName = "DiskLBAMetaDataTracker::WriteBackRange";
    CTOContext context("WriteBackRange(DiskLBAMetaData)", cto, this);
    if (on(DLBATTraceEntry))
        DLBATTraceEntry << kName << std::endl;
    if (on(DLBATTraceWrite)) {
        DLBATTraceWrite << "Write back range [" << start << "," << start + count - 1 << ")\n";
        DLBATTraceWrite << "WriteBackRange: PhysicalDisk=" << set
                        << ", PhysicalSectorAdress=" << start << std::endl;
    }

    // The journal gathers the sectors into the caller's transaction: the
    // copy shares its id and state, adds the journal flag and names the range
    // the journal keeps dirty until it has written it.
    IOTracker metaIOT(iot);
    metaIOT.setCacheReference(&cto);
    if (on(DLBATTraceWrite))
        DLBATTraceWrite << "Forking metaIOT for transaction id 0x" << std::hex << metaIOT.getID()
                        << std::dec << std::endl;
    metaIOT.setFlags(static_cast<uint8_t>(metaIOT.getFlags() | IOTracker::IOT_JOURNAL));
    const StatusCode status =
        DiskManager::GetInstance()->WriteData(static_cast<uint16_t>(set), cto.mWindow, start,
                                              metaIOT, 0);

    if (on(DLBATTraceExit))
        DLBATTraceExit << kName << std::endl;
    return status;
}

int dmdumpCommandHandler(int argc, char** argv, std::ostream& out)
{
    if (argc < 2 || argc > 5) {
        printUsage(out);
        return -1;
    }
    const unsigned long long slot = std::strtoull(argv[1], nullptr, 0);
    if (slot > kMaxSlot) {
        out << "dmdump: physical disk " << argv[1] << " out of range (0 to " << kMaxSlot << ")"
            << std::endl;
        return -1;
    }
    uint64_t lba = 0;
    if (argc > 2 && !consoleLbaArgument(argv[2], lba)) {
        printUsage(out);
        return -1;
    }
    unsigned long long count = 1;
    if (argc > 3)
        count = std::strtoull(argv[3], nullptr, 0);
    if (count > DiskLBAMetaDataTracker::kPoolBlocks) {
        out << "dmdump: at most " << DiskLBAMetaDataTracker::kPoolBlocks
            << " sectors (the cache's pool), not " << argv[3] << std::endl;
        return -1;
    }
    const bool fromDisk = argc > 4 && std::strncmp(argv[4], "fromdisk", 8) == 0;

    DiskLBAMetaDataTracker* cache = SystemState::GetInstance()->pDiskLBAMetaDataTracker;
    if (cache == nullptr) {
        out << "dmdump: the disk sector cache does not exist yet" << std::endl;
        return -1;
    }

    const uint32_t n = static_cast<uint32_t>(count);
    // A drive refuses sectors past its end, and its queue takes that for a
    // caller's fault that ends the process: a mistyped LBA must not.
    const uint64_t capacity = DiskManager::GetInstance()->GetDriveCapacity(static_cast<uint16_t>(slot));
    if (capacity != 0 && (lba >= capacity || n > capacity - lba)) {
        out << "dmdump: LBA " << lba << " count " << n << " is past the end of physical disk " << slot << " ("
            << capacity << " sectors)" << std::endl;
        return -1;
    }
    // An earlier dump leaves the console's stream in hex.
    out << std::dec << std::setfill(' ') << "Reading Physical Disk " << slot << " LBA " << HexPrint(lba, 3) << "-"
        << HexPrint(lba + n - 1, 3) << " (" << n << " sectors) "
        << (fromDisk ? "via cache (and invalidate) " : "via cache ") << std::endl;
    IOTracker iot(IOTracker::READ_ONLY);
    cache->dumpSectors(static_cast<uint32_t>(slot), lba, n, iot, fromDisk, out);
    return 0;
}
