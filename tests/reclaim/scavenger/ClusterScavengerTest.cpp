// The cluster scavenger on a loaded pack: its task's stops, resumes, wake-ups
// and priority; the "scavenger" console word; the DST pass cluster by cluster
// over LUNs whose every cluster is mapped; a restart in the middle of a range;
// a partition the host deletes giving its space back. Every start is a child
// process on one shared root.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <map>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cat/MapWriteSupport.h"
#include "reclaim/HostBlocks.h"
#include "reclaim/PartitionTables.h"
#include "hostfs/FilesystemLocatorTable.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/MasterBootRecord.h"
#include "hostfs/PartitionManager.h"
#include "hostfs/VolumeFixtures.h"
#include "platform/FlashConfigData.h"
#include "reclaim/AllocatedSpaceTable.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"
#include "reclaim/ClusterScavenger.h"
#include "reclaim/DeallocatedSpaceTable.h"
#include "reclaim/OnDiskStore.h"
#include "support/ChildCheck.h"
#include "system/DiskUtilizationDaemon.h"

namespace {

using cattest::clt;
using testsupport::childCheck;
using Block = std::vector<uint8_t>;

constexpr uint64_t kLunClusters = 4096;  // 16 MiB a LUN
constexpr uint64_t kLunBlocks = kLunClusters * 8;
constexpr double kWait = 2000;  // seconds of the stand-in's fast clock: a failure guard

ClusterScavenger& cs() { return *ClusterScavenger::GetInstance(); }
DeallocatedSpaceTableContainer& dsts() { return *DeallocatedSpaceTableContainer::GetInstance(); }

std::string console(const std::string& line)
{
    std::string out;
    testsupport::runConsoleLine(line, &out);
    return out;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void writeClusters(uint32_t lun, uint64_t first, uint32_t n)
{
    std::unique_ptr<ClusterPlan> plan(mapwrite::planOf(false, {{first, n}}, lun));
    std::vector<uint8_t> data = mapwrite::pattern(first + 100000 * lun, 1, n);
    childCheck(mapwrite::writeThrough(*plan, data) == StatusCode::Success, "clusters written through the map");
}

void mapWholeLun(uint32_t lun)
{
    for (uint64_t c = 0; c < kLunClusters; c += 512)
        writeClusters(lun, c, 512);
}

// Blocks whose CAT entries one chunk of the lookup table holds.
uint64_t chunkBlocks() { return 8ull * CATLookupTable::numberOfSectorsPerChunk.load() * 73; }

// The map loaded and LUNs 0 to `luns - 1` made, each of kLunBlocks with its
// DST and a volume the file-system model knows; LUN 2, left unwritten, of
// a few chunks.
void boot(bool clearDisk, uint32_t luns, bool backgroundThreads = true)
{
    packtest::withMap = true;
    packtest::bootOnRoot(std::getenv(cattest::kRootVariable), clearDisk, [backgroundThreads] {
        FlashConfigData::GetInstance()->SetValueUint32("nobgthreads", backgroundThreads ? 0 : 1);
    });
    childCheck(SystemManager::GetInstance()->packLoaded.load() && cattest::catm().isLoaded(), "the map loaded");
    childCheck(cs().isLoaded(), "the scavenger loaded");
    for (uint32_t l = 0; l < luns; ++l) {
        if (clearDisk) {
            unsigned long lun = 0;
            IOTracker iot(IOTracker::RW);
            const uint64_t blocks = l == 2 ? std::max(kLunBlocks, 4 * chunkBlocks()) : kLunBlocks;
            childCheck(clt().createLun(lun, blocks - 1, uint16_t(100 + l), iot) == StatusCode::Success && lun == l,
                       "LUN " + std::to_string(l) + " created");
            iot.commit();
        }
        IOTracker iot(IOTracker::RW);
        dsts().LockAndAddDeallocatedSpaceTable(l, iot);
        iot.commit();
        FilesystemManager::GetInstance()->AddNtfsPartitionBootSector(l, 0, fixtures::ntfs());
    }
}

void addRange(uint32_t lun, uint64_t start, uint64_t count)
{
    IOTracker iot(IOTracker::RW);
    dsts().LockExtending(iot);
    DeallocatedSpaceTable* t = dsts().GetDeallocatedSpaceTable(lun);
    t->LockExtending(iot);
    t->AddLbaRange(LbaRange(start, count), iot);
    t->LockReleaseExtending();
    dsts().LockReleaseExtending();
    iot.commit();
}

std::string ranges(uint32_t lun)
{
    dsts().LockShared();
    std::ostringstream s;
    for (const LbaRange& r : dsts().GetDeallocatedSpaceTable(lun)->GetRanges())
        s << r.start << "+" << r.numBlocks << " ";
    dsts().LockRelease();
    return s.str();
}

// Which clusters [first, first + n) of the LUN map nothing: "x" unmapped, "." mapped.
std::string mapState(uint32_t lun, uint64_t first, uint32_t n)
{
    std::string s;
    for (const CATEntry& e : mapwrite::entries(first, n, lun))
        s += e.MapsNothing() ? 'x' : '.';
    return s;
}

bool waitUntil(const std::function<bool()>& f) { return testsupport::waitUntil(f, kWait); }

// ---- the DST pass ----

struct DstCase
{
    const char* name;
    uint32_t lun;
    uint64_t start, count;  // the range, relative to the case's base cluster
    unsigned passes;
    const char* dstAfter;   // the table's ranges after, relative, "" for empty
    const char* map;        // clusters base .. base + 16 after
    uint32_t reclaimed;     // clusters freed
};

void dstPassChild()
{
    boot(true, 3, false);
    mapWholeLun(0);
    mapWholeLun(1);
    childCheck(cs().isSuspended(), "the task held by the switch");
    const DstCase cases[] = {
        {"7 blocks: too small", 0, 0, 7, 1, "", "................", 0},
        {"12 from 5: head cut, then worked on from 8", 0, 5, 12, 1, "16+1 ", ".x..............", 1},
        {"12 from 5: its tail too small", 0, 5, 12, 2, "", ".x..............", 1},
        {"10 from 3: too small whole", 0, 3, 10, 1, "", "................", 0},
        {"aligned 3 clusters", 0, 8, 24, 1, "", ".xxx............", 3},
        {"unaligned end: its partial cluster kept", 1, 8, 28, 1, "32+4 ", ".xxx............", 3},
        {"unaligned end: tail settled as too small", 1, 8, 28, 2, "", ".xxx............", 3},
        {"unaligned both ends", 1, 3, 30, 2, "", ".xxx............", 3},
        {"1 MiB in two steps: first", 0, 0, 2048, 1, "1024+1024 ", "xxxxxxxxxxxxxxxx", 128},
        {"1 MiB in two steps: second", 0, 0, 2048, 2, "", "xxxxxxxxxxxxxxxx", 256},
    };
    uint64_t base = 0;
    for (const DstCase& c : cases) {
        base += 320;  // clusters: each case on its own mapped ground
        const uint64_t b = base * 8;
        const uint32_t before = cs().bootStat(ClusterScavenger::ClustersReclaimed);
        addRange(c.lun, b + c.start, c.count);
        for (unsigned i = 0; i < c.passes; ++i)
            cs().runDstPassForTest();
        std::ostringstream expected;
        for (const char* p = c.dstAfter; *p != '\0';) {
            char* end = nullptr;
            const unsigned long long s = std::strtoull(p, &end, 10);
            const unsigned long long n = std::strtoull(end + 1, &end, 10);
            expected << b + s << "+" << n << " ";
            p = end + 1;
        }
        childCheck(ranges(c.lun) == expected.str(), std::string(c.name) + ": DST " + ranges(c.lun));
        childCheck(mapState(c.lun, base, 16) == c.map, std::string(c.name) + ": map " + mapState(c.lun, base, 16));
        childCheck(cs().bootStat(ClusterScavenger::ClustersReclaimed) - before == c.reclaimed,
                   std::string(c.name) + ": reclaimed");
        // Nothing outside the range is touched: the clusters around it stay mapped.
        childCheck(mapState(c.lun, base - 1, 1) == "." && mapState(c.lun, base + 300, 1) == ".",
                   std::string(c.name) + ": neighbours kept");
        // The cases repeat their range on fresh ground; clear what is left.
        IOTracker iot(IOTracker::RW);
        dsts().GetDeallocatedSpaceTable(c.lun)->RemoveAll(iot);
        iot.commit();
    }

    // A LUN without a volume keeps its ranges.
    FilesystemManager::GetInstance()->Remove(1);
    addRange(1, 8 * 3000, 64);
    cs().runDstPassForTest();
    childCheck(ranges(1) == std::to_string(8 * 3000) + "+64 " && mapState(1, 3000, 8) == "........",
               "no volume: range kept " + ranges(1));

    // LUN 2 was never written: a range there is settled whole with nothing found.
    addRange(2, 800, 4000);
    childCheck(cs().runDstPassForTest() == ClusterScavenger::DidWork && ranges(2).empty(),
               "unmapped range settled " + ranges(2));
    // A run 64 blocks into a range: the gap goes, then the run is reclaimed.
    const uint64_t chunk = chunkBlocks() * 2;
    writeClusters(2, chunk / 8, 4);
    childCheck(mapState(2, chunk / 8, 4) == "....", "the run mapped");
    const uint32_t before = cs().bootStat(ClusterScavenger::ClustersReclaimed);
    addRange(2, chunk - 64, 64 + 32);
    cs().runDstPassForTest();
    childCheck(ranges(2).empty() && mapState(2, chunk / 8, 4) == "xxxx" &&
                   cs().bootStat(ClusterScavenger::ClustersReclaimed) - before == 4, "gap and run " + ranges(2) + " map " + mapState(2, chunk / 8 - 8, 16) + " chunk " + std::to_string(chunk));
    childCheck(cs().runDstPassForTest() == ClusterScavenger::NothingToDo, "nothing left to do");
    std::_Exit(0);
}

// ---- stop, resume, wake-up and priority ----

bool settledIdle()
{
    return waitUntil([] { return cs().isIdle(); });
}

void lifecycleChild()
{
    boot(true, 1);
    childCheck(settledIdle() && cs().IsPaused(), "idle and paused after the load");

    // Stop while idle: suspended with no pass in between.
    uint64_t cycles = cs().cycles();
    cs().Stop();
    childCheck(cs().isSuspended() && cs().IsPaused() && cs().cycles() == cycles, "stopped from idle, no pass");
    // Two stops, one resume: still suspended; the second resume lets it run.
    cs().Stop();
    cs().Resume();
    childCheck(cs().isSuspended() && cs().stopRequests() == 1, "one stop left");
    // Wake-ups while stopped collapse: at most one cycle beyond the resume's.
    for (int i = 0; i < 3; ++i)
        cs().WakeUp();
    cycles = cs().cycles();
    cs().Resume();
    childCheck(settledIdle() && waitUntil([&] { return cs().cycles() >= cycles + 1; }), "ran and idles again");
    taskDelay(120);
    childCheck(cs().isIdle() && cs().cycles() <= cycles + 2, "three wake-ups: one extra cycle at most");

    // Unloaded: stops are remembered once, a resume forgets them.
    childCheck(cs().UnloadDiskPack() == StatusCode::Success && !cs().isLoaded(), "unloaded");
    cs().Stop();
    cs().Stop();
    childCheck(cs().LoadDiskPack() == StatusCode::Success && cs().isSuspended() && cs().stopRequests() == 1,
               "stops before the load count once");
    cs().Resume();
    childCheck(settledIdle() && cs().stopRequests() == 0, "one resume restarts it");
    cs().UnloadDiskPack();
    cs().LoadDiskPack();
    childCheck(settledIdle() && cs().stopRequests() == 0, "the load took the early stops: the next one runs");
    cs().UnloadDiskPack();
    cs().Stop();
    cs().Resume();
    cs().LoadDiskPack();
    childCheck(settledIdle() && cs().stopRequests() == 0, "a stop and resume while unloaded leave it running");

    // A priority set while no task runs is the next task's.
    cs().UnloadDiskPack();
    cs().SetPriority(JobControlBlock::ELEVATED);
    cs().LoadDiskPack();
    childCheck(cs().GetPriority() == JobControlBlock::ELEVATED, "pending priority applied");
    cs().SetPriority(JobControlBlock::MINIMAL);
    // Stop raises to CRITICAL for its wait and puts the priority back.
    cs().Stop();
    childCheck(cs().GetPriority() == JobControlBlock::MINIMAL, "priority put back after the stop");
    cs().Resume();

    // An unload reaches a stopped task too.
    cs().Stop();
    childCheck(cs().UnloadDiskPack() == StatusCode::Success && cs().stopRequests() == 0, "unload clears the stops");
    childCheck(cs().LoadDiskPack() == StatusCode::Success && settledIdle(), "loaded again, running");
    std::_Exit(0);
}

// An unload while a Stop waits for a task held in mid-pass: the Stop gets
// its stop point and both return; a Stop after the unload waits for nothing.
void unloadDuringStopChild()
{
    boot(true, 1);
    childCheck(settledIdle(), "idle after the load");
    IOTracker iot(IOTracker::READ_ONLY);
    dsts().LockExtending(iot);
    const uint64_t cycles = cs().cycles();
    cs().WakeUp();
    childCheck(waitUntil([&] { return cs().cycles() > cycles && !cs().isIdle(); }), "the task in its pass");
    std::atomic<bool> stopped{false}, unloaded{false};
    std::thread stop([&] {
        cs().Stop();
        stopped.store(true);
    });
    childCheck(waitUntil([] { return cs().stopRequests() == 1; }), "the stop waits");
    std::thread unload([&] {
        cs().UnloadDiskPack();
        unloaded.store(true);
    });
    // Lets the unload reach the lock the waiting Stop holds; either order must end.
    taskDelay(30);
    dsts().LockReleaseExtending();
    iot.commit();
    const bool ended = waitUntil([&] { return stopped.load() && unloaded.load(); });
    childCheck(ended, std::string("stop ") + (stopped.load() ? "returned" : "hangs") + ", unload " +
                          (unloaded.load() ? "returned" : "hangs"));
    stop.join();
    unload.join();
    childCheck(!cs().isLoaded() && cs().stopRequests() == 0, "unloaded with no stop counted");
    cs().Stop();
    childCheck(cs().LoadDiskPack() == StatusCode::Success && cs().isSuspended() && cs().stopRequests() == 1,
               "the later stop is the next load's");
    cs().Resume();
    childCheck(settledIdle(), "running after the resume");
    std::_Exit(0);
}

// A loaded scavenger's resume with no stop outstanding is a fatal report.
void resumeBelowZeroChild()
{
    boot(true, 1);
    cs().Stop();
    cs().Resume();
    cs().Resume();
    std::_Exit(0);
}

void consoleChild()
{
    boot(true, 1);
    settledIdle();
    const struct
    {
        const char* line;
        const char* shows;
    } steps[] = {
        {"scavenger", "scavenger is active\n"},
        {"scavenger stop", "scavenger is stopped\n"},
        {"scavenger", "scavenger is suspended\nscavenger stop count is 1\n"},
        {"scavenger resume", "scavenger is resumed\n"},
        {"scavenger resume", "scavenger is not stopped\n"},
        {"scavenger", "scavenger is active\n"},
        {"scavenger stopx", "error in syntax:\nscavenger [ resume | stop | pri [ min | red | rel | nor | ele | cri ] ]\n"},
        {"scavenger stop now", "error in syntax:\n"},
        {"scavenger pri ele", "scavenger priority is ELEVATED\n"},
        {"scavenger prio", "scavenger priority is ELEVATED\n"},
        {"scavenger pri bogus", "specified priority is unrecognised\n"},
        {"scavenger pri", "scavenger priority is ELEVATED\n"},
        {"scavenger pri min x", "error in syntax:\n"},
        {"scavenger pri MINIMAL", "scavenger priority is MINIMAL \n"},
    };
    for (const auto& s : steps) {
        const std::string out = console(s.line);
        childCheck(has(out, s.shows), std::string(s.line) + ":\n" + out);
    }
    const std::string status = console("scavenger");
    childCheck(has(status, "showing current scavenger status:\nscavenger has started\n") &&
                   has(status, "clusters reclaimed since boot ") && has(status, "current tick8 is "),
               "the status display\n" + status);
    childCheck(cs().stopRequests() == 0 && !cs().isSuspended(), "the stray resume counted nothing");

    // Three stops at once: each returns with the task suspended.
    std::vector<std::thread> stops;
    std::atomic<int> stopped{0};
    for (int i = 0; i < 3; ++i)
        stops.emplace_back([&] {
            if (has(console("scavenger stop"), "scavenger is stopped\n") && cs().isSuspended())
                stopped.fetch_add(1);
        });
    for (std::thread& t : stops)
        t.join();
    childCheck(stopped.load() == 3 && cs().stopRequests() == 3, "three stops served");
    childCheck(has(console("scavenger"), "scavenger stop count is 3\n"), "count of three");
    for (int i = 0; i < 3; ++i)
        console("scavenger resume");
    childCheck(settledIdle() && has(console("scavenger resume"), "scavenger is not stopped"), "all resumed");

    // With no task, "pri" shows and sets the priority the next task starts with.
    cs().UnloadDiskPack();
    childCheck(has(console("scavenger pri rel"), "scavenger priority is RELAYOUT\n"), "pending priority set");
    cs().LoadDiskPack();
    childCheck(has(console("scavenger pri"), "scavenger priority is RELAYOUT\n"), "and applied at the load");

    // A perf dump after a reset: every counter and percentage zero.
    std::ostringstream reset, dump;
    cs().DumpPerfStats(reset, false, true);
    cs().DumpPerfStats(dump, true, false);
    childCheck(reset.str() == "resetting cs perf stats\n", "reset text");
    std::istringstream lines(dump.str().substr(dump.str().find("scavengings since last reset\n") + 29));
    std::string line;
    int rows = 0;
    while (std::getline(lines, line)) {
        ++rows;
        childCheck(line.size() == 78 && line.substr(70) == "       0", "zero row: '" + line + "'");
    }
    childCheck(rows == 19, "19 rows");
    std::_Exit(0);
}

void noBackgroundThreadsChild()
{
    boot(true, 1, false);
    childCheck(waitUntil([] { return cs().isSuspended(); }), "suspended by the switch");
    const uint64_t cycles = cs().cycles();
    cs().WakeUp();
    taskDelay(120);
    childCheck(cs().isSuspended() && cs().cycles() == cycles, "a wake-up does not move it");
    childCheck(has(console("scavenger stop"), "scavenger is stopped"), "stopped");
    console("scavenger resume");
    childCheck(waitUntil([&] { return cs().isSuspended() && cs().cycles() == cycles + 1; }),
               "one cycle after the resume, then suspended again");
    childCheck(cs().UnloadDiskPack() == StatusCode::Success, "an unload ends the held task");
    std::_Exit(0);
}

// A LUN deletion without a pack loaded pairs its stop and resume: the next
// load's scavenger runs.
void deletionWithoutPackChild()
{
    packtest::withMap = true;
    packtest::bootOnRoot(std::getenv(cattest::kRootVariable), true, [] {
        FlashConfigData::GetInstance()->SetValueUint32("nobgthreads", 0);
        childCheck(clt().deleteLun(0, 100) != StatusCode::Success, "the deletion refused");
        childCheck(!cs().isLoaded() && cs().stopCalls() == 1 && cs().resumeCalls() == 1,
                   "its stop and resume met no scavenger");
    });
    childCheck(cs().isLoaded() && settledIdle() && cs().stopRequests() == 0, "the scavenger runs after the load");
    std::_Exit(0);
}

// ---- a restart in mid-range ----

constexpr uint64_t kRestartRange = 1024 * 8;  // 1024 clusters from cluster 1024

// Three steps of the pass run, each committed; then the power goes.
void restartFirstChild()
{
    boot(true, 1);
    mapWholeLun(0);
    settledIdle();
    cs().Stop();
    addRange(0, 1024 * 8, kRestartRange);
    for (int i = 0; i < 3; ++i)
        cs().runDstPassForTest();
    const uint32_t freed = cs().bootStat(ClusterScavenger::ClustersReclaimed);
    childCheck(freed < 1024 && !ranges(0).empty(), "stopped in mid-range");
    mapwrite::keepNumber("freed", freed);
    std::raise(SIGKILL);
}

void restartSecondChild()
{
    const uint64_t freed = mapwrite::keptNumber("freed");
    boot(false, 0);
    OnDiskStore::RangeList stored;
    {
        IOTracker ro(IOTracker::READ_ONLY);
        childCheck(OnDiskStore::GetInstance()->ReadDstFromStore(0, stored, ro) == StatusCode::Success &&
                       stored.size() == 1,
                   "the stored DST");
    }
    childCheck(stored.front().start == (1024 + freed) * 8 && stored.front().numBlocks == kRestartRange - freed * 8,
               "it holds what was not settled");
    childCheck(mapState(0, 1024, uint32_t(freed)) == std::string(freed, 'x') &&
                   mapState(0, 1024 + freed, 1) == ".",
               "the freed clusters stayed free");
    IOTracker iot(IOTracker::RW);
    dsts().LockAndAddDeallocatedSpaceTable(0, iot);
    iot.commit();
    FilesystemManager::GetInstance()->AddNtfsPartitionBootSector(0, 0, fixtures::ntfs());
    cs().WakeUp();
    childCheck(waitUntil([] { return ranges(0).empty(); }), "the rest reclaimed after the restart");
    childCheck(mapState(0, 1024, 1024) == std::string(1024, 'x') && mapState(0, 1023, 1) == "." &&
                   mapState(0, 2048, 1) == ".",
               "exactly the range freed");
    std::_Exit(0);
}

// ---- a partition deleted by a table write ----

void tableWrite(const Block& b)
{
    BitmapBlockUpdatesMonitor& mon = *BitmapBlockUpdatesMonitor::GetInstance();
    LockObject::ExclusiveLockInstance hold(&mon.SerialisingLock());
    IOTracker iot(IOTracker::READ_ONLY);
    uint64_t lba = 0;
    mon.ParseBlock0Update(0, lba, b.data(), uint32_t(b.size()), iot);
    iot.commit();
}

uint64_t usedNow()
{
    console("capacity now");
    return DiskUtilizationDaemon::GetInstance()->capacityFigures().usedBytes;
}

void partitionDeletedChild()
{
    boot(true, 1);
    childCheck(PartitionManager::GetInstance()->LoadLuns(1) == StatusCode::Success, "partitions loaded");
    FltContainer::GetInstance()->LockAndAddFlt(0);
    settledIdle();
    const MptRecord keep(0x07, 2048, 8192);
    const MptRecord gone(0x07, 16384, 8192);
    tableWrite(hostblocks::mbr({keep, gone}));
    // A volume the model knows on the LUN, apart from the two partitions.
    FilesystemManager::GetInstance()->AddNtfsPartitionBootSector(0, 9, fixtures::ntfs());
    // The host fills both partitions.
    for (uint64_t c = 256; c < 3072; c += 512)
        writeClusters(0, c, 512);
    const uint64_t usedBefore = usedNow();
    const uint32_t before = cs().bootStat(ClusterScavenger::ClustersReclaimed);
    tableWrite(hostblocks::mbr({keep}));
    childCheck(waitUntil([] { return ranges(0).empty() && cs().isIdle(); }), "the deleted partition's range settled");
    const uint32_t freed = cs().bootStat(ClusterScavenger::ClustersReclaimed) - before;
    childCheck(freed == 1024 && mapState(0, 2048, 1024) == std::string(1024, 'x'),
               "its clusters freed: " + std::to_string(freed));
    childCheck(mapState(0, 256, 1024) == std::string(1024, '.'), "the kept partition's clusters stay");
    const uint64_t usedAfter = usedNow();
    childCheck(usedBefore - usedAfter == 1024ull * 4096,
               "capacity gives it back: " + std::to_string(usedBefore) + " -> " + std::to_string(usedAfter));
    std::_Exit(0);
}

// ---- logical partitions made where one was deleted ----

// The blocks [first, first + n) of the LUN as the host reads them.
Block readBlocks(uint64_t first, uint32_t n)
{
    Block b(n * 512ull);
    childCheck(LuAccessor(0).Read(DataBuffer{uint32_t(b.size()), b.data()}, first) == StatusCode::Success,
               "blocks read at " + std::to_string(first));
    return b;
}

// An EBR's table: its partition from `offset` blocks past it, and the link
// to the next one (0: none) as the extended partition's start sees it.
Block ebrBlock(uint64_t offset, uint64_t blocks, uint64_t next, uint64_t ext)
{
    const MptRecord part(0x83, uint32_t(offset), uint32_t(blocks));
    if (next == 0)
        return hostblocks::mbr({part});
    return hostblocks::mbr({part, MptRecord(0x05, uint32_t(next - ext), 2048)});
}

struct LogicalRow
{
    const char* name;
    const char* order;     // the changed EBRs as the host writes them: 'a', 'c', 'd', 'f'
    bool passAfterDelete;  // a DST pass runs once the first of them is parsed
};

// An MBR LUN with a primary partition and three logical ones, written
// through the host path; the second logical one is deleted (EBR a links
// past it to c) and two smaller ones are made in its place (c links to the
// new d, d to the new f). After the pass the new partitions and EBRs keep
// what the host wrote, and the deleted one's space between them is free.
void logicalInPlaceChild(const LogicalRow& row)
{
    boot(true, 1, false);
    childCheck(PartitionManager::GetInstance()->LoadLuns(1) == StatusCode::Success, "partitions loaded");
    FltContainer::GetInstance()->LockAndAddFlt(0);
    constexpr uint64_t ext = 6144, a = ext, b = 10368, c = 22784, d = 10496, f = 14720, pad = 128;
    const std::string where = std::string(row.name) + ": ";
    const auto fill = [](uint64_t first, uint64_t blocks) {
        for (uint64_t cl = first / 8; cl < (first + blocks) / 8; cl += 256)
            writeClusters(0, cl, uint32_t(std::min<uint64_t>(256, (first + blocks) / 8 - cl)));
    };
    ptables::safeHostWrite(0, hostblocks::mbr({MptRecord(0x83, 2048, 4096), MptRecord(0x05, ext, 26624)}));
    ptables::safeHostWrite(a, ebrBlock(pad, 4096, b, ext));
    ptables::safeHostWrite(b, ebrBlock(pad, 12288, c, ext));
    ptables::safeHostWrite(c, ebrBlock(pad, 4096, 0, ext));
    childCheck(ptables::partitions() == "0:2048+4096 1:6272+4096 2:10496+12288 3:22912+4096 ",
               where + "the first chain " + ptables::partitions());
    fill(b + pad, 12288);

    const std::map<char, std::pair<uint64_t, Block>> changed = {
        {'a', {a, ebrBlock(pad, 4096, c, ext)}},
        {'c', {c, ebrBlock(pad, 4096, d, ext)}},
        {'d', {d, ebrBlock(pad, 4096, f, ext)}},
        {'f', {f, ebrBlock(pad, 6144, 0, ext)}},
    };
    for (const char* o = row.order; *o != 0; ++o) {
        ptables::safeHostWrite(changed.at(*o).first, changed.at(*o).second);
        if (o == row.order && row.passAfterDelete) {
            childCheck(ranges(0) == "10496+12288 ", where + "deleted " + ranges(0));
            cs().runDstPassForTest();
        }
    }
    // The host fills the new partitions.
    fill(d + pad, 4096);
    fill(f + pad, 6144);
    for (int i = 0; i < 1000 && !ranges(0).empty(); ++i)
        cs().runDstPassForTest();
    childCheck(ranges(0).empty(), where + "the pass ends with " + ranges(0));

    for (const auto& [name, ebr] : changed) {
        const std::string at = "the EBR at " + std::to_string(ebr.first);
        childCheck(mapState(0, ebr.first / 8, 1) == ".", where + at + " mapped");
        childCheck(readBlocks(ebr.first, 1) == ebr.second, where + at + " reads back");
    }
    for (const auto& [first, blocks] : {std::pair{d + pad, 4096ull}, {f + pad, 6144ull}}) {
        const uint32_t n = uint32_t(blocks / 8);
        const std::string at = "the partition at " + std::to_string(first);
        childCheck(mapState(0, first / 8, n) == std::string(n, '.'), where + at + " mapped " + mapState(0, first / 8, n));
        childCheck(readBlocks(first, uint32_t(blocks)) == mapwrite::pattern(first / 8, 1, n), where + at + " reads back");
    }
    // Between and after them the deleted partition's space is free.
    childCheck(mapState(0, d / 8 + 1, 15) == std::string(15, 'x') && mapState(0, f / 8 + 1, 15) == std::string(15, 'x') &&
                   mapState(0, 20992 / 8, 224) == std::string(224, 'x'),
               where + "the gaps freed");
    childCheck(ptables::partitions() == "0:2048+4096 1:6272+4096 2:22912+4096 3:10624+4096 4:14848+6144 ",
               where + "the new chain " + ptables::partitions());
    std::_Exit(0);
}

class ClusterScavengerTest : public mapwrite::MapWriteTest
{
protected:
    ClusterScavengerTest() : MapWriteTest("scav") {}
};

TEST_F(ClusterScavengerTest, TheDstPassFreesExactlyTheWholeClustersInsideEachRange)
{
    EXPECT_EXIT(dstPassChild(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ClusterScavengerTest, StopsResumesWakeUpsAndPriorityFollowTheTask)
{
    EXPECT_EXIT(lifecycleChild(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ClusterScavengerTest, AnUnloadWhileAStopWaitsLetsBothReturn)
{
    EXPECT_EXIT(unloadDuringStopChild(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ClusterScavengerTest, AResumeWithoutAStopIsFatalWhileLoaded)
{
    EXPECT_DEATH(resumeBelowZeroChild(), "numStopRequests \\([0-9]+\\) asserted to be  >= 0");
}

TEST_F(ClusterScavengerTest, TheConsoleWordStopsResumesAndSetsThePriority)
{
    EXPECT_EXIT(consoleChild(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ClusterScavengerTest, WithBackgroundThreadsOffTheTaskStaysSuspended)
{
    EXPECT_EXIT(noBackgroundThreadsChild(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ClusterScavengerTest, ALunDeletionRefusedForWantOfAPackLeavesTheScavengerRunning)
{
    EXPECT_EXIT(deletionWithoutPackChild(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ClusterScavengerTest, AKillInMidRangeResumesFromTheStoredTable)
{
    EXPECT_EXIT(restartFirstChild(), ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EXIT(restartSecondChild(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ClusterScavengerTest, APartitionDeletedByATableWriteGivesItsSpaceBack)
{
    EXPECT_EXIT(partitionDeletedChild(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ClusterScavengerTest, LogicalPartitionsMadeInADeletedOnesPlaceKeepTheirData)
{
    const LogicalRow rows[] = {
        {"each EBR written before the link to it", "adfc", false},
        {"the deletion reclaimed before the new EBRs come", "adfc", true},
        {"each link written before its EBR", "acdf", false},
    };
    for (const LogicalRow& row : rows)
        EXPECT_EXIT(logicalInPlaceChild(row), ::testing::ExitedWithCode(0), "") << row.name;
}

}  // namespace
