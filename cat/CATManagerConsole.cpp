// The map's console words for looking at a LUN from the inside: "dumpclt"
// prints the CAT entries behind a run of host LBAs, "dumplba" reads host
// sectors the way a host read does. Each is registered here and only here.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

#include "buffers/DataWindow.h"
#include "cat/CATManager.h"
#include "cat/MapHostCache.h"
#include "host/HostRequest.h"
#include "hostfs/AlignmentManager.h"
#include "include/HexPrint.h"
#include "mgmt/ConsoleNumber.h"
#include "util/ConsoleCommand.h"
#include "util/HexDump.h"
#include "util/IOTracker.h"
#include "util/Trace.h"

// The map's detail, off unless asked for: a dump's copy steps go there, not
// to the console between the dump's own lines.
extern Trace CATMTraceVRBHFlow;

namespace {

constexpr uint32_t kSectorsPerCluster = 8;
// What "dumpclt" shows at most at once.
constexpr unsigned long kDumpCltLimit = 514;
// The entry buffer's room, in clusters: no count beyond it is read.
constexpr unsigned long kMostClusters = WriteCATEntries::kEntries;

// A count or LUN as strtoul reads it with base 0; false for anything else.
bool parseCount(const char* word, unsigned long& value)
{
    if (word == nullptr || *word == '\0' || *word == '-' || *word == '+')
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoul(word, &end, 0);
    return errno == 0 && end != word && *end == '\0';
}

bool packLoaded(std::ostream& out)
{
    if (CATManager::GetInstance()->isLoaded() && CATManager::GetInstance()->getHostCache() != nullptr)
        return true;
    out << "No disk pack loaded." << std::endl;
    return false;
}

// LUN and count within what the map and the entry buffer hold.
bool checkLunAndClusters(unsigned long lun, unsigned long clusters, std::ostream& out)
{
    if (lun >= CATLookupTable::MAX_LUNS) {
        out << "LUN " << lun << " out of range: LUNs are 0 to " << CATLookupTable::MAX_LUNS - 1 << std::endl;
        return false;
    }
    if (clusters == 0 || clusters > kMostClusters) {
        out << "Count out of range: 1 to " << kMostClusters << " clusters" << std::endl;
        return false;
    }
    return true;
}

int dumpCltUsage(std::ostream& out)
{
    out << "You must specify the LUN, LBA & number of clusters. Specify 'fromdisk' to skip the cache\n"
        << "dumpclt <LUN> <LBA> [<numClusters>=1] [<fromdisk>]" << std::endl;
    return -1;
}

int dumpLbaUsage(std::ostream& out)
{
    out << "You must specify the LUN, LBA & number of sectors.\n"
        << "Specify 'fromdisk' to skip the cache.\n"
        << "Specify 'adjust' to have the supplied LBA adjusted like a host LBA.\n"
        << "dumplba <LUN> <LBA> [<numSectors>=1] [fromdisk] [adjust]" << std::endl;
    return -1;
}

}  // namespace

int DumpCLTCommandHandler(int argc, char** argv, std::ostream& out)
{
    if (!packLoaded(out))
        return -1;
    if (argc < 3 || argc > 5)
        return dumpCltUsage(out);
    unsigned long lun = 0;
    unsigned long clusters = 1;
    uint64_t lba = 0;
    if (!parseCount(argv[1], lun) || !consoleLbaArgument(argv[2], lba) ||
        (argc > 3 && !parseCount(argv[3], clusters)))
        return dumpCltUsage(out);
    if (!checkLunAndClusters(lun, clusters, out))
        return -1;
    if (clusters > kDumpCltLimit) {
        out << "Too many clusters requested; limiting request to " << kDumpCltLimit << " clusters" << std::endl;
        clusters = kDumpCltLimit;
    }
    const bool fromDisk = argc > 4 && std::strncmp(argv[4], "fromdisk", 8) == 0;

    CATManager& catm = *CATManager::GetInstance();
    IOTracker tracker(IOTracker::READ_ONLY);
    std::unique_ptr<WriteCATEntries> buffer(new WriteCATEntries);
    CATEntries batch;
    batch.entryBuffer = buffer.get();
    catm.getLock().LockShared();
    const StatusCode rc = catm.getCATLookupTable().GetCATEntry(batch, uint32_t(lun), lba, uint32_t(clusters), tracker);
    if (rc != StatusCode::Success) {
        catm.getLock().LockRelease();
        out << "CLT Lookup failed : status code " << rc << std::endl;
        return 0;
    }
    out << "Reading CLT entries for LUN " << lun << " LBA " << HexPrint(lba, 3) << " - "
        << HexPrint(lba + clusters * kSectorsPerCluster - 1, 3) << " (" << clusters << " clusters) "
        << (fromDisk ? "via cache (and invalidate) " : "via cache ") << std::endl;
    for (unsigned long i = 0; i < clusters; ++i) {
        const CATEntry& e = batch.entry(uint32_t(i));
        const uint32_t hash = uint32_t(e.GetHashKey()) | (uint32_t(e.GetHashTick()) << 8);
        out << "LBA: " << HexPrint(lba + i * kSectorsPerCluster, 3) << " using cluster at zone " << e.GetZoneNumber()
            << " clusterNum " << HexPrint(e.GetClusterNumber(), 2) << " hash " << HexPrint(hash, 2) << " timestamp "
            << HexPrint(e.GetTimestamp(), 2) << std::endl;
    }
    catm.CATEntryComplete(batch, tracker, false);
    return 0;
}

int DumpLbaCommandHandler(int argc, char** argv, std::ostream& out)
{
    if (!packLoaded(out))
        return -1;
    if (argc < 3 || argc > 6)
        return dumpLbaUsage(out);
    unsigned long lun = 0;
    unsigned long sectors = 1;
    uint64_t lba = 0;
    if (!parseCount(argv[1], lun) || !consoleLbaArgument(argv[2], lba) ||
        (argc > 3 && !parseCount(argv[3], sectors)))
        return dumpLbaUsage(out);
    const bool fromDisk = argc > 4 && std::strncmp(argv[4], "fromdisk", 8) == 0;
    const bool adjust = (argc > 4 && std::strncmp(argv[4], "adjust", 6) == 0) ||
                        (argc > 5 && std::strncmp(argv[5], "adjust", 6) == 0);
    // The internal LBA the host's LBA lands on once its partition is aligned.
    if (adjust && lun < CATLookupTable::MAX_LUNS)
        lba = AlignmentManager::GetInstance()->GetAdjustedLba(uint32_t(lun), lba);
    // Counted in the clusters the sectors touch; a count past any room is
    // refused before the sum can wrap.
    const unsigned long clusters =
        sectors == 0 ? 0
        : sectors > kMostClusters * kSectorsPerCluster
            ? kMostClusters + 1
            : static_cast<unsigned long>(((lba % kSectorsPerCluster + sectors - 1) / kSectorsPerCluster) + 1);
    if (!checkLunAndClusters(lun, clusters, out))
        return -1;

    CATManager& catm = *CATManager::GetInstance();
    ClientRequest request;
    request.lun = uint32_t(lun);
    request.lba = lba;
    request.length = uint32_t(sectors);
    if (fromDisk)
        catm.getHostCache()->InvalidateRange(request.lun, lba, request.length, request.tracker);
    const StatusCode rc = catm.LockAndReadData(request);
    if (rc != StatusCode::Success) {
        out << "read failed : status code " << rc << std::endl;
        return 0;
    }
    out << "Reading LUN " << lun << " LBA " << HexPrint(lba, 3) << "-" << HexPrint(lba + sectors - 1, 3) << " ("
        << sectors << " sectors) " << (fromDisk ? "via cache (and invalidate) " : "via cache ") << std::endl;
    std::vector<uint8_t> flat(sectors * 512);
    CacheRangeTracker::CopyThroughWindow(request.dataWindow, flat.data(), uint32_t(flat.size()), false,
                                         CATMTraceVRBHFlow);
    request.dataWindow = DataWindow();
    byteDump(flat.data(), flat.size(), out);
    return 0;
}

ConsoleCommand dumpCLTAccessCommand("dumpclt", "read designated CLT entries from LUN, LBA and numClusters",
                                    DumpCLTCommandHandler);
ConsoleCommand dumpLbaAccessCommand("dumplba", "read designated LUN, LBA and numBlocks", DumpLbaCommandHandler);
