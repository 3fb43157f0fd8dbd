// The cluster manager's console words. Each is registered here and only here.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ios>
#include <ostream>

#include "cat/ClusterManager.h"
#include "platform/OSWrappers.h"
#include "util/ConsoleCommand.h"
#include "util/ExtendingLockObject.h"
#include "util/IOTracker.h"
#include "util/Trace.h"
#include "sim/platform.h"

namespace {

// Most clusters one "allocclusters" chunk asks for.
constexpr unsigned long kAllocChunk = 128;
// Cluster numbers the state words accept, 1 to this.
constexpr unsigned long kMaxConsoleCluster = 80640;

// A whole word as an unsigned number: base 10, or 0 for a C literal
// (decimal, "0x" hexadecimal, leading "0" octal). False for anything else.
bool parseUnsigned(const char* word, int base, uint64_t& value)
{
    // strtoull would accept a leading minus and wrap it, turning "-1" into the largest 64-bit
    // value, so a sign is refused before the call. A null or empty word is refused here too.
    if (word == nullptr || *word == '\0' || *word == '-' || *word == '+')
        return false;
    char* end = nullptr;
    // strtoull reports overflow only through errno and leaves errno alone on success, so an old
    // error has to be cleared first.
    errno = 0;
    const unsigned long long v = std::strtoull(word, &end, base);
    // end == word means no digits were read, and a character left at end means trailing text. In
    // base 10 "0x10" stops at the x and is refused; in base 0 it gives 16, and "010" gives 8.
    if (errno != 0 || end == word || *end != '\0')
        return false;
    // value is written on success only; after a false return the caller's variable keeps what it
    // held.
    value = v;
    return true;
}

// The signed partner of parseUnsigned, with the base fixed at 0. A minus sign passes here, so the
// caller has to decide what a negative number means.
bool parseSigned(const char* word, long long& value)
{
    if (word == nullptr || *word == '\0')
        return false;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(word, &end, 0);
    if (errno != 0 || end == word || *end != '\0')
        return false;
    value = v;
    return true;
}

// Bits of one zone's own cluster bitmap: clusters past it belong to the next zone's.
uint64_t ownBitmapBits(ClusterManager& cm) { return uint64_t{cm.GetClusterBitmapManager().GetClusterBitmapSize()} * 8; }

int getClusterStateUsage(std::ostream& out)
{
    out << "getClusterStateCommand called with invalid parameters ..." << std::endl
        << "valid syntax: ovu getClusterState zone cluster [count]" << std::endl;
    return -1;
}

int addRunUsage(std::ostream& out)
{
    out << "Usage: addRun <ZoneNumber> <first Cluster> <last Cluster>" << std::endl;
    return -1;
}

int clearClusterStateUsage(std::ostream& out)
{
    out << "clearClusterStateCommand called with invalid parameters ..." << std::endl
        << "valid syntax: ovu setClusterState <zone> <cluster>" << std::endl;
    return -1;
}

} // namespace

int addCMZoneCommandHandler(int, char**, std::ostream&)
{
    ClusterManager::GetInstance()->RequestAddZone();
    return 0;
}

// Malformed words print the usage and return -1, while a well-formed cluster number out of range
// is reported and returns 0. The zone has no range check here; the status of GetClusterState
// decides. The optional count walks upward, so "1 100 3" asks about clusters 100, 101 and 102 of
// zone 1.
int getClusterStateCommand(int argc, char** argv, std::ostream& out)
{
    if (argc != 3 && argc != 4)
        return getClusterStateUsage(out);
    uint64_t zone = 0;
    uint64_t cluster = 0;
    if (!parseUnsigned(argv[1], 0, zone) || !parseUnsigned(argv[2], 0, cluster))
        return getClusterStateUsage(out);
    if (cluster == 0 || cluster > kMaxConsoleCluster) {
        out << "Invalid zone or cluster number value ignored: " << argv[1] << std::endl;
        return 0;
    }
    long long count = 1;
    if (argc == 4 && !parseSigned(argv[3], count))
        return getClusterStateUsage(out);
    // A negative count falls back to one cluster. A count of 0 is kept, so the loop doesn't run
    // and nothing is printed.
    if (count < 0)
        count = 1;

    ClusterManager* cm = ClusterManager::GetInstance();
    // A failed call (a zone not ours, the end of the zone's own bitmap) ends the list.
    for (long long i = 0; i < count; ++i) {
        const uint64_t c = cluster + static_cast<uint64_t>(i);
        IOTracker iot(IOTracker::READ_ONLY);
        bool allocated = false;
        const StatusCode s = cm->GetClusterState(zone, c, allocated, iot);
        if (s != StatusCode::Success) {
            out << "Unable to get the state of zone " << zone << " cluster " << c << ": " << s << std::endl;
            break;
        }
        // std::dec follows the hex copy at once because the base sticks to the stream; without it
        // the next pass would print its zone in hex. Cluster 26 shows as 26(0x1a).
        out << "Zone " << zone << " cluster " << c << "(0x" << std::hex << c << std::dec << ") "
            << " is " << (allocated ? "allocated" : "not allocated") << "." << std::endl;
    }
    return 0;
}

int getBitmapLocationCommand(int argc, char** argv, std::ostream& out)
{
    uint64_t zone = 0;
    if (argc != 2 || !parseUnsigned(argv[1], 10, zone)) {
        out << "getBitmapLocationCommand called with invalid parameters ..." << std::endl
            << "valid syntax: ovu getBitmapLocation zone" << std::endl;
        return -1;
    }
    ClusterManager::GetInstance()->GetBitmapLocation(zone, out);
    return 0;
}

int CMFragmentCommandHandler(int argc, char** argv, std::ostream& out)
{
    ClusterManager* cm = ClusterManager::GetInstance();
    uint64_t length = 0;
    // 0 would let an allocation run past its array; more than a zone means nothing.
    if (argc != 2 || !parseUnsigned(argv[1], 10, length) || length == 0 || length > cm->GetClustersPerZone()) {
        out << "Missing run length" << std::endl;
        return -1;
    }
    out << "Setting max ClusterRun length to " << length << std::endl;
    // The new limit lasts until the next pack load, which sets m_max_run_length back to a whole
    // zone's clusters.
    cm->m_max_run_length = static_cast<uint32_t>(length);
    return 0;
}

int CMParseCommandHandler(int, char**, std::ostream& out)
{
    out << "Forcing immediate ClusterManager parse run" << std::endl;
    // Not an initial scan, but a forced one, so the manager's thread runs it even when the pool is
    // full or no allocation calls were made since the last scan.
    ClusterManager::GetInstance()->InitiateBackgroundScan(false, true);
    return 0;
}

// Allocates in chunks of up to kAllocChunk clusters, each in its own transaction. Chunks already
// committed stay allocated when a later one fails, and the error text reports how many clusters
// that is. The runs handed back are not kept, so this word offers no way to free them again.
int allocclustersCommandHandler(int argc, char** argv, std::ostream& out)
{
    if (argc != 2 && argc != 3) {
        out << "allocclusters <amount> [GiB]" << std::endl;
        return -1;
    }
    uint64_t amount = 0;
    if (!parseUnsigned(argv[1], 0, amount)) {
        out << "allocclusters <amount> [GiB]" << std::endl;
        return -1;
    }
    if (amount == 0) {
        out << "You must specify more than zero clusters to allocate" << std::endl;
        return -1;
    }
    ClusterManager* cm = ClusterManager::GetInstance();
    uint64_t clusters = amount;
    if (argc == 3) {
        if (std::strcmp(argv[2], "GiB") != 0) {
            out << "Invalid last parameter - must be blank or 'GiB'" << std::endl;
            return -1;
        }
        const uint64_t perGiB = (uint64_t{1} << 30) / ClusterManager::kClusterSize;
        // The limit is tested by division so the product can't overflow. If a cluster were 1 MiB,
        // perGiB would be 1024: 4 GiB gives 4096 clusters, and anything above 4194303 GiB becomes
        // UINT32_MAX + 1, which the check below refuses.
        clusters = amount <= UINT32_MAX / perGiB ? amount * perGiB : uint64_t{UINT32_MAX} + 1;
    }
    // The totals the manager keeps are 32-bit.
    if (clusters > UINT32_MAX) {
        out << "allocclusters <amount> [GiB]" << std::endl;
        return -1;
    }
    if (argc == 3)
        out << "Request to allocate " << amount << "GiB of clusters" << std::endl;
    else
        out << "Request to allocate " << amount << " clusters" << std::endl;

    TaskPriorityScope priority(123);
    const uint64_t started = getTimeSecond();
    // One slot for each cluster of the largest chunk, so even 128 runs of a single cluster fit.
    // Each pass overwrites the runs of the one before.
    ClusterRun runs[kAllocChunk];
    uint64_t done = 0;
    while (done < clusters) {
        // A request for 300 clusters goes out as 128, 128 and 44. done never passes clusters, so
        // the unsigned subtraction can't wrap.
        const unsigned long chunk = static_cast<unsigned long>(std::min<uint64_t>(kAllocChunk, clusters - done));
        IOTracker iot(IOTracker::RW);
        unsigned long runCount = 0;
        StatusCode s = cm->AllocateClusters(chunk, 0, 0xFFFFFFFFul, runCount, runs, iot);
        if (s == StatusCode::Success)
            s = iot.commit();
        if (s != StatusCode::Success) {
            // The failed transaction still holds the locks it took.
            iot.commitIfDirty();
            out << "Error allocating clusters: " << s << std::endl
                << "Prior to this error we had already allocated " << done << std::endl;
            return -1;
        }
        done += chunk;
    }
    coutTrace << "Allocation completed in " << getTimeSecond() - started << " seconds" << std::endl;
    out << "Allocated " << done << " clusters successfully" << std::endl;
    return 0;
}

int addRunCommandHandler(int argc, char** argv, std::ostream& out)
{
    uint64_t zone = 0;
    uint64_t first = 0;
    uint64_t last = 0;
    if (argc != 4 || !parseUnsigned(argv[1], 10, zone) || !parseUnsigned(argv[2], 10, first) ||
        !parseUnsigned(argv[3], 10, last))
        return addRunUsage(out);
    ClusterManager* cm = ClusterManager::GetInstance();
    // The pool may only hold clusters of our own zones.
    bool owned = false;
    // Both ends are inclusive and count from 0: with 1000 clusters per zone, 0-999 passes and 1000
    // as the last cluster is refused. owned is looked at only after the bitmap lookup succeeded.
    if (first > last || last >= cm->GetClustersPerZone() ||
        cm->GetZoneSpaceBitmap().GetZoneBitmapState(zone, owned) != StatusCode::Success || !owned)
        return addRunUsage(out);
    out << "Adding run to free Cluster pool:" << zone << ":" << first << "-" << last << std::endl;
    // AddFreeRun changes the shared free pool, so the bucket lock is held exclusively from here
    // until the handler returns.
    ExtendingLockObject::ExclusiveLockInstance hold(&cm->GetBucketLock());
    cm->AddFreeRun(zone, first, last, true);
    return 0;
}

int clearClusterStateCommandHandler(int argc, char** argv, std::ostream& out)
{
    uint64_t zone = 0;
    uint64_t cluster = 0;
    if (argc != 3 || !parseUnsigned(argv[1], 0, zone) || !parseUnsigned(argv[2], 0, cluster))
        return clearClusterStateUsage(out);
    // One unsigned comparison covers both ends: 0 - 1 wraps to the largest value and is refused,
    // 80640 gives 80639 and passes, 80641 is refused.
    if (cluster - 1 > kMaxConsoleCluster - 1) {
        out << "Invalid zone or cluster number value ignored: " << argv[1] << std::endl;
        return 0;
    }
    ClusterManager* cm = ClusterManager::GetInstance();
    // A bit past the zone's own bitmap is the next zone's.
    if (cluster >= ownBitmapBits(*cm) || zone > UINT32_MAX)
        return clearClusterStateUsage(out);
    // The checks above bound both numbers, so neither cast to 32 bits can lose anything. The run
    // is one cluster long, and the false passed with it marks that cluster as free.
    ClusterRun run{static_cast<uint32_t>(zone), static_cast<uint32_t>(cluster), 1};
    IOTracker iot(IOTracker::RW);
    cm->SetClusterState(run, false, iot);
    iot.commit();
    out << "Zone " << zone << " cluster " << std::hex << cluster << std::dec << " set "
        << "no longer allocated (if it ever was, we didn't check)" << "." << std::endl;
    return 0;
}

namespace {

ConsoleCommand allocClustersCommand("allocclusters",
                                    "Allocate the specified number of clusters to pad out the system.\n\tAppend "
                                    "'GiB' to specify number of GiB to allocate rather than number of Clusters",
                                    allocclustersCommandHandler);
ConsoleCommand cmParseCommand("cmparse", "Initiate a background ClusterManager parse run", CMParseCommandHandler);
ConsoleCommand cmFragmentCommand("cmFragment", "Set the max ClusterRun length to be used", CMFragmentCommandHandler);
ConsoleCommand addRunCommand("addRun", "Add a new run to the CM preparsed pool", addRunCommandHandler);
// The object has the suffix Word because its handler is already called getBitmapLocationCommand.
// With the same name, the object would hide the handler inside its own initializer.
ConsoleCommand getBitmapLocationCommandWord("getBitmapLocation", "Command to get the offset of a zone bitmap in Z0",
                                            getBitmapLocationCommand);
ConsoleCommand getClusterStateCommandWord("getClusterState", "Command to get the state of a cluster in a zone",
                                          getClusterStateCommand);
ConsoleCommand clearClusterStateCommandWord("clearClusterState", "Clears the allocated state of a cluster",
                                            clearClusterStateCommandHandler);
ConsoleCommand addCMZoneCommand("addCMZone", "Adds a Zone to the CM free pool", addCMZoneCommandHandler);

} // namespace
