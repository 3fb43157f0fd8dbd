// The map's console words that walk or patch the lookup table directly:
// "clearclt" makes sure a stretch of a LUN's CAT has zones and zeroed chunks,
// "listCLTRanges", "listContigLBAs" and "cltVerifyRedundancy" walk the written
// runs, and "writeclt" rewrites one entry as a repair tool. The walks take no
// CAT manager lock, so what they print is a snapshot.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <ostream>

#include "cat/CATManager.h"
#include "cat/ClusterManager.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "include/HexPrint.h"
#include "sim/platform.h"
#include "include/SystemState.h"
#include "util/ConsoleCommand.h"
#include "util/IOTracker.h"
#include "zone/ZoneManager.h"

namespace {

constexpr uint32_t kSectorsPerCluster = 8;
constexpr uint32_t kBatchClusters = 128;
constexpr uint64_t kNoEnd = ~uint64_t(0);
constexpr int kClearPriority = 120;
constexpr uint64_t kProgressSectors = 65536;

// A number in the C notation (decimal, 0x hexadecimal, leading 0 octal); false
// for anything but one whole non-negative number.
bool parseNumber(const char* word, uint64_t& value, int base = 0)
{
    if (word == nullptr || *word == '\0' || *word == '-' || *word == '+')
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(word, &end, base);
    return errno == 0 && end != word && *end == '\0';
}

void runLine(std::ostream& out, const ActiveCATEntries& run)
{
    out << "Initialized run: LUN: " << run.lun << ", startLba: 0x" << std::hex << run.startLba << ", length: 0x"
        << run.length << std::dec << std::endl;
}

// The runs of the table from LUN 0, LBA 0 on, each handed to visit.
template <typename Visit>
void forEachRun(CATLookupTable& clt, Visit visit)
{
    ActiveCATEntries cursor;
    IOTracker iot(IOTracker::READ_ONLY);
    while (clt.FindCATEntryRuns(cursor, kNoEnd, iot)) {
        if (!visit(cursor))
            break;
    }
    iot.commitIfDirty();
}

// The run's entries in batches of up to 128 clusters; visit(batch LBA, batch,
// count) returns false to end the walk. False when a batch could not be read.
template <typename Visit>
bool forEachBatch(CATLookupTable& clt, std::ostream& out, const ActiveCATEntries& run, Visit visit)
{
    std::unique_ptr<WriteCATEntries> buffer(new WriteCATEntries);
    const uint64_t end = run.startLba + run.length;
    for (uint64_t lba = run.startLba; lba < end;) {
        const uint32_t n = uint32_t(std::min<uint64_t>(kBatchClusters, (end - lba + 7) / kSectorsPerCluster));
        CATEntries batch;
        batch.entryBuffer = buffer.get();
        IOTracker iot(IOTracker::READ_ONLY);
        const StatusCode rc = clt.GetCATEntry(batch, run.lun, lba, n, iot);
        if (rc != StatusCode::Success) {
            out << "Error getting CATEntries: " << rc << std::endl;
            iot.commitIfDirty();
            return false;
        }
        const bool more = visit(lba, batch, n);
        clt.Complete(batch, iot, false);
        iot.commitIfDirty();
        if (!more)
            return true;
        lba = (lba & ~uint64_t(kSectorsPerCluster - 1)) + uint64_t(n) * kSectorsPerCluster;
    }
    return true;
}

bool packLoaded(std::ostream& out)
{
    if (SystemState::GetInstance()->packLoaded.load() && CATManager::GetInstance()->isLoaded())
        return true;
    out << "No disk pack loaded." << std::endl;
    return false;
}

int clearCltUsage(std::ostream& out)
{
    out << "You must specify the LUN, LBA & number of sectors\n"
        << "clearclt <LUN> <LBA> [<numSectors>=1]" << std::endl;
    return -1;
}

int usage(std::ostream& out, const char* word, const char* syntax, const char* more = nullptr)
{
    out << word << " called with invalid parameters ..." << std::endl << "valid syntax: ovu " << syntax << std::endl;
    if (more != nullptr)
        out << more << std::endl;
    return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// clearclt

int CATLookupTable::ClearCLTCommandHandler(int argc, char** argv, std::ostream& out)
{
    if (!packLoaded(out))
        return -1;
    if (argc != 3 && argc != 4)
        return clearCltUsage(out);
    uint64_t lun64 = 0;
    uint64_t lba = 0;
    uint64_t sectors = 1;
    if (!parseNumber(argv[1], lun64) || !parseNumber(argv[2], lba) || (argc == 4 && !parseNumber(argv[3], sectors)))
        return clearCltUsage(out);
    CATManager& catm = *CATManager::GetInstance();
    CATLookupTable& clt = catm.getCATLookupTable();
    // Only a LUN in use has a maximum LBA to limit the run by, and an LBA past
    // it would wrap the limited count into CAT zones without end.
    if (lun64 >= std::min(clt.GetLunCount(), MAX_LUNS) || clt.GetLunZoneCount(uint32_t(lun64)) == 0)
        return clearCltUsage(out);
    const uint32_t lun = uint32_t(lun64);
    const uint64_t m = clt.GetMaxLBA(lun);
    if (lba > m)
        return clearCltUsage(out);
    if (sectors > m - lba) {
        sectors = m - lba;
        out << "Too many sectors requested; limiting request to " << sectors << " sectors" << std::endl;
    }

    const uint64_t entryIndex = lba / clt.sectorsPerCluster;
    uint64_t slot = entryIndex / clt.catEntriesPerZone;
    const uint32_t inZone = uint32_t(entryIndex % clt.catEntriesPerZone);
    uint32_t first = inZone / clt.catEntriesPerSector;
    const uint32_t inSector = inZone % clt.catEntriesPerSector;
    uint64_t catSectors = (inSector + sectors / clt.sectorsPerCluster + clt.catEntriesPerSector - 1) /
                          clt.catEntriesPerSector;

    int oldPriority = 0;
    taskPriorityGet(0, &oldPriority);
    taskPrioritySet(0, kClearPriority);
    StatusCode rc = StatusCode::Success;
    if (catSectors > 0) {
        IOTracker iot(IOTracker::RW);
        catm.LockMapExclusive();
        clt.rCLTLock.Lock();
        while (catSectors > 0) {
            if (slot >= clt.catZonesPerLun) {
                rc = StatusCode::CLT_ZoneIndexOutOfRange;
                break;
            }
            const uint32_t s = uint32_t(slot);
            const uint32_t count = uint32_t(std::min<uint64_t>(catSectors, clt.sectorsPerZone - first));
            if (clt.zoneList[lun][s] == 0) {
                out << "Creating CLT zone " << s << std::endl;
                rc = clt.CreateCATZone(lun, s, iot);
                if (rc != StatusCode::Success)
                    break;
            }
            out << "Clearing CLT zone " << s << " from sector " << HexPrint(first, 2) << " to sector "
                << HexPrint(uint64_t(first) + count, 2) << std::endl;
            rc = clt.CleanCATZone(lun, s, first, count, iot);
            if (rc != StatusCode::Success)
                break;
            catSectors -= count;
            ++slot;
            first = 0;
        }
        iot.commit();
        clt.rCLTLock.LockRelease();
        catm.ReleaseMap();
        if (rc == StatusCode::Success)
            taskDelay(0);
    }
    taskPrioritySet(0, oldPriority);
    out << "CLT cleared. Status code " << rc << std::endl;
    return 0;
}

static ConsoleCommand clearCltCommand("clearclt",
                                      "ensure a section of the CLT has been initialized. Takes LUN, LBA and numSectors",
                                      CATLookupTable::ClearCLTCommandHandler);

// ---------------------------------------------------------------------------
// The CAT manager's walks and writeclt

void CATManager::ScanCLT(uint32_t lun, std::ostream& out, uint32_t zone, uint32_t cluster)
{
    forEachRun(mCLT, [&](const ActiveCATEntries& run) {
        if (lun != kAllLuns && run.lun != lun)
            return true;
        if (zone == 0) {
            runLine(out, run);
            return true;
        }
        return forEachBatch(mCLT, out, run, [&](uint64_t lba, CATEntries& batch, uint32_t n) {
            const uint64_t base = lba & ~uint64_t(kSectorsPerCluster - 1);
            for (uint32_t i = 0; i < n; ++i) {
                const CATEntry& e = batch.entry(i);
                if (e.GetZoneNumber() == zone && e.GetClusterNumber() == cluster)
                    out << "LBA " << HexPrint(base + uint64_t(kSectorsPerCluster) * i, 3) << " maps to Zone: " << zone
                        << " and Cluster: " << cluster << std::endl;
            }
            return true;
        });
    });
}

void CATManager::ScanCLTVerifyRedundancy(std::ostream& out)
{
    ZoneManager* zm = ZoneManager::GetInstance();
    ClusterManager* cm = ClusterManager::GetInstance();
    uint64_t walked = 0;
    forEachRun(mCLT, [&](const ActiveCATEntries& run) {
        out << std::endl;
        runLine(out, run);
        out.flush();
        return forEachBatch(mCLT, out, run, [&](uint64_t, CATEntries& batch, uint32_t n) {
            for (uint32_t i = 0; i < n; ++i) {
                const CATEntry& e = batch.entry(i);
                if (!e.MapsNothing()) {
                    const unsigned long offset = cm->LocateCluster(e.GetClusterNumber());
                    IOTracker iot(IOTracker::READ_ONLY);
                    const StatusCode rc =
                        zm->LockAndVerifyRedundancy(e.GetZoneNumber(), offset, offset + 4096, nullptr, iot);
                    iot.commitIfDirty();
                    if (rc != StatusCode::Success)
                        out << "Verify Redundancy failed for Zone " << e.GetZoneNumber() << " cluster "
                            << HexPrint(e.GetClusterNumber(), 2) << std::endl;
                }
                walked += kSectorsPerCluster;
                if (walked % kProgressSectors == 0) {
                    std::cout << "." << std::flush;
                }
            }
            return true;
        });
    });
    out << "CLT Verify Redundancy complete" << std::endl;
}

void CATManager::ScanContigLBAs(std::ostream& out, uint32_t lun, uint64_t lba, uint64_t sectors)
{
    const uint64_t limit = lba + sectors < lba ? kNoEnd : lba + sectors;
    uint64_t budget = sectors / kSectorsPerCluster + (sectors % kSectorsPerCluster != 0 ? 1 : 0);
    uint64_t pos = lba & ~uint64_t(kSectorsPerCluster - 1);
    bool started = false;   // a mapped cluster was found
    bool inStretch = false;
    uint64_t stretchStart = 0;
    uint64_t stretchClusters = 0;
    CATEntry last;
    auto endStretch = [&]() {
        if (!inStretch)
            return;
        const uint64_t stretchEnd = stretchStart + stretchClusters * kSectorsPerCluster;
        out << "Found LBA run : LBA " << HexPrint(stretchStart, 3) << " - " << HexPrint(stretchEnd, 3) << " ("
            << stretchClusters << " clusters)" << std::endl;
        inStretch = false;
    };
    auto spend = [&]() {
        if (budget > 0)
            --budget;
    };

    ActiveCATEntries cursor;
    cursor.lun = lun;
    cursor.startLba = pos;
    bool done = false;
    bool outOfBudget = false;
    IOTracker runIot(IOTracker::READ_ONLY);
    while (!done) {
        const bool found = mCLT.FindCATEntryRuns(cursor, kNoEnd, runIot);
        out << "findCatEntryRuns " << cursor.lun << " " << HexPrint(cursor.startLba, 3) << " " << cursor.length
            << std::endl;
        if (!found || cursor.lun != lun || cursor.startLba >= limit)
            break;
        if (cursor.startLba > pos) {
            const uint64_t skipped = (cursor.startLba - pos) / kSectorsPerCluster;
            if (skipped > budget) {
                outOfBudget = true;
                break;
            }
            budget -= skipped;
            pos = cursor.startLba;
        }
        ActiveCATEntries run = cursor;
        run.length = uint32_t(std::min<uint64_t>(run.length - (pos - run.startLba), run.length));
        run.startLba = pos;
        const bool read = forEachBatch(mCLT, out, run, [&](uint64_t batchLba, CATEntries& batch, uint32_t n) {
            const uint64_t base = batchLba & ~uint64_t(kSectorsPerCluster - 1);
            for (uint32_t i = 0; i < n; ++i) {
                const CATEntry& e = batch.entry(i);
                const uint64_t at = base + uint64_t(kSectorsPerCluster) * i;
                spend();
                if (e.MapsNothing()) {
                    endStretch();
                    if (!started && budget == 0) {
                        outOfBudget = true;
                        done = true;
                        return false;
                    }
                    continue;
                }
                if (inStretch && last.IsContiguous(e)) {
                    ++stretchClusters;
                } else {
                    endStretch();
                    inStretch = true;
                    stretchStart = at;
                    stretchClusters = 1;
                }
                started = true;
                last = e;
            }
            pos = base + uint64_t(kSectorsPerCluster) * n;
            if (started && budget == 0) {
                done = true;
                return false;
            }
            return true;
        });
        // The next run begins after unwritten chunks.
        endStretch();
        if (!read)
            break;
    }
    runIot.commitIfDirty();
    endStretch();
    if (!started && outOfBudget)
        out << "No clusters allocated in requested range" << std::endl;
}

StatusCode CATManager::WriteCLT(uint32_t lun, uint64_t lba, uint32_t zone, uint32_t cluster, uint8_t timestamp,
                                uint16_t hash)
{
    // The entry's fields cannot hold more; SetZoneNumber asserts on it.
    if (zone >= CATEntry::kZoneLimit || hash > 7)
        return StatusCode::CLT_InvalidRecord;
    std::unique_ptr<WriteCATEntries> buffer(new WriteCATEntries);
    CATEntries batch;
    batch.entryBuffer = buffer.get();
    LockMapExclusive();
    IOTracker iot(IOTracker::RW);
    unsigned long long at = lba;
    unsigned long count = 0;
    StatusCode rc = mCLT.ClusterRangeGet(lun, at, 1, batch, count, iot);
    if (rc != StatusCode::Success) {
        iot.commitIfDirty();
        ReleaseMap();
        return rc;
    }
    CATEntry& e = batch.entry(0);
    e.SetZoneNumber(zone);
    e.SetClusterNumber(cluster);
    e.SetTimestamp(timestamp);
    e.SetHashKey(uint8_t(hash));
    rc = mCLT.Complete(batch, iot, true);
    iot.commit();
    ReleaseMap();
    return rc;
}

// ---------------------------------------------------------------------------
// Console words

namespace {

int listCLTRangesCommand(int argc, char** argv, std::ostream& out)
{
    const int args = argc - 1;
    const char* syntax = "listCLTRanges [<LUN> [<Zone> <Cluster>]]";
    if (args != 0 && args != 1 && args != 3)
        return usage(out, "listCLTRanges", syntax);
    uint64_t lun = CATManager::kAllLuns;
    uint64_t zone = 0;
    uint64_t cluster = 0;
    if (args >= 1 && !parseNumber(argv[1], lun, 10))
        return usage(out, "listCLTRanges", syntax);
    if (args == 3 && (!parseNumber(argv[2], zone) || !parseNumber(argv[3], cluster)))
        return usage(out, "listCLTRanges", syntax);
    if (!packLoaded(out))
        return -1;
    CATManager::GetInstance()->ScanCLT(uint32_t(std::min<uint64_t>(lun, CATManager::kAllLuns)), out,
                                       uint32_t(std::min<uint64_t>(zone, UINT32_MAX)),
                                       uint32_t(std::min<uint64_t>(cluster, UINT32_MAX)));
    return 0;
}

int listContigLBAsCommand(int argc, char** argv, std::ostream& out)
{
    const int args = argc - 1;
    const char* syntax = "listContigLBAs <LUN> <LBA> [<Num Sectors>]";
    const char* more = "If <Num Sectors> is not specified, the length of the run from <LBA> will be shown";
    uint64_t lun = 0;
    uint64_t lba = 0;
    uint64_t sectors = 1;
    if ((args != 2 && args != 3) || !parseNumber(argv[1], lun, 10) || !parseNumber(argv[2], lba) ||
        (args == 3 && !parseNumber(argv[3], sectors)))
        return usage(out, "listContigLBAs", syntax, more);
    if (!packLoaded(out))
        return -1;
    CATManager::GetInstance()->ScanContigLBAs(out, uint32_t(std::min<uint64_t>(lun, UINT32_MAX)), lba, sectors);
    out << "listContigLBAs complete" << std::endl;
    return 0;
}

int cltVerifyRedundancyCommand(int argc, char**, std::ostream& out)
{
    if (argc != 1)
        return usage(out, "cltVerifyRedundancyCommand", "cltVerifyRedundancy");
    if (!packLoaded(out))
        return -1;
    CATManager::GetInstance()->ScanCLTVerifyRedundancy(coutTrace);
    return 0;
}

int writecltCommand(int argc, char** argv, std::ostream& out)
{
    const char* syntax = "writeclt <LUN> <LBA> <ZoneNumber> <ZoneOffset> <Hash> <Timestamp>";
    uint64_t lun = 0, lba = 0, zone = 0, cluster = 0, hash = 0, timestamp = 0;
    if (argc != 7 || !parseNumber(argv[1], lun, 10) || !parseNumber(argv[2], lba) || !parseNumber(argv[3], zone) ||
        !parseNumber(argv[4], cluster) || !parseNumber(argv[5], hash) || !parseNumber(argv[6], timestamp))
        return usage(out, "writeclt", syntax);
    // A zone or code the entry cannot hold is refused before anything is written.
    if (zone >= CATEntry::kZoneLimit || hash > 7)
        return usage(out, "writeclt", syntax);
    if (!packLoaded(out))
        return -1;
    (void)CATManager::GetInstance()->WriteCLT(uint32_t(std::min<uint64_t>(lun, UINT32_MAX)), lba, uint32_t(zone),
                                              uint32_t(cluster), uint8_t(timestamp), uint16_t(hash));
    out << "writeclt complete" << std::endl;
    return 0;
}

ConsoleCommand listCLTRangesConsole("listCLTRanges", "Command to list the CLT Ranges for each LUN",
                                    listCLTRangesCommand);
ConsoleCommand listContigLBAsConsole("listContigLBAs", "Command to list host LBA ranges that are contiguous on disk",
                                     listContigLBAsCommand);
ConsoleCommand cltVerifyRedundancyConsole("cltVerifyRedundancy", "Command to scan the CLT and verify redundancy",
                                          cltVerifyRedundancyCommand);
ConsoleCommand writecltConsole("writeclt", "Command to write the CLT entry of a host LBA cluster", writecltCommand);

}  // namespace
