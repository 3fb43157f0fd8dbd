// The allocation-bitmap pass on volumes made by the host's own tools: files
// the host deletes give their clusters back, and a cluster the host uses is
// never freed. Every case is a child process on one shared root; the images
// live in its folder on /dev/shm. The host's blocks reach LUN 0 as the host
// path would bring them (parsed, written, checked once safe); the age clock
// is the ticker's test setting, which no host link moves here.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cat/MapWriteSupport.h"
#include "hostfs/FilesystemManager.h"
#include "hostfs/HostTools.h"
#include "hostfs/PartitionManager.h"
#include "platform/FlashConfigData.h"
#include "reclaim/AbubContainer.h"
#include "reclaim/AllocBlockUpdatesBitmap.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"
#include "reclaim/ClusterScavenger.h"
#include "reclaim/PartitionTables.h"
#include "support/ChildCheck.h"
#include "system/DiskUtilizationDaemon.h"

namespace {

using cattest::clt;
using testsupport::childCheck;
using Bytes = std::vector<uint8_t>;
using Hook = ClusterScavenger::BitmapHookPoint;
using View = ClusterScavenger::BitmapStepView;

constexpr uint64_t kStart = 2048;  // partition 1's first block
constexpr double kWait = 2000;     // seconds of the stand-in's fast clock: a failure guard

ClusterScavenger& cs() { return *ClusterScavenger::GetInstance(); }
AbubContainer& abubs() { return *AbubContainer::GetInstance(); }
uint32_t reclaimed() { return cs().bootStat(ClusterScavenger::ClustersReclaimed); }
uint32_t spared() { return cs().bootStat(ClusterScavenger::NotReclaimedTimestamp); }
// A child's end: a death test's child may have made a scratch folder of its own.
[[noreturn]] void finish();

bool waitUntil(const std::function<bool()>& f) { return testsupport::waitUntil(f, kWait); }
std::string folder() { return std::getenv(cattest::kRootVariable); }
// The images' folder, on /dev/shm where it can be: made by the test, removed after its children.
std::string& scratch()
{
    static std::string path;
    return path;
}
// The process that made the scratch folder: only it removes it.
pid_t& scratchOwner()
{
    static pid_t pid = 0;
    return pid;
}

// The map loaded, the scavenger's task stopped (the cases run the pass
// themselves unless they resume it) and LUN 0 of `blocks` made.
void boot(uint64_t blocks)
{
    packtest::withMap = true;
    packtest::bootOnRoot(folder().c_str(), true,
                         [] { FlashConfigData::GetInstance()->SetValueUint32("nobgthreads", 0); });
    childCheck(cattest::catm().isLoaded() && cs().isLoaded(), "the map and the scavenger loaded");
    unsigned long lun = 0;
    IOTracker iot(IOTracker::RW);
    childCheck(clt().createLun(lun, blocks - 1, 100, iot) == StatusCode::Success && lun == 0, "LUN 0 made");
    iot.commit();
    cs().Stop();
    mapwrite::setTick(10);
}

Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const Bytes& b)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

constexpr size_t kPiece = 64 * 1024;

// Straight onto the LUN, as written data under the alignment table.
void put(uint64_t lba, const uint8_t* data, size_t bytes)
{
    Bytes copy(data, data + bytes);
    childCheck(LuAccessor(0).Write(DataBuffer{uint32_t(bytes), copy.data()}, lba) == StatusCode::Success,
               "blocks at " + std::to_string(lba) + " written");
}

Bytes readLun(uint64_t lba, size_t bytes)
{
    Bytes b(bytes);
    for (size_t off = 0; off < bytes; off += kPiece) {
        const size_t n = std::min(kPiece, bytes - off);
        childCheck(LuAccessor(0).Read(DataBuffer{uint32_t(n), b.data() + off}, lba + off / 512) == StatusCode::Success,
                   "blocks at " + std::to_string(lba + off / 512) + " read");
    }
    return b;
}

bool zero(const uint8_t* p, size_t n)
{
    return std::all_of(p, p + n, [](uint8_t c) { return c == 0; });
}

// The image's written pieces onto the LUN, then the pack's host models loaded
// from them as at a pack load (the volumes' ABUBs all flagged).
void loadModels()
{
    childCheck(BitmapBlockUpdatesMonitor::GetInstance()->LoadDiskPack() == StatusCode::Success,
               "the host models loaded");
}

void loadImage(const Bytes& image)
{
    for (size_t off = 0; off < image.size(); off += kPiece) {
        const size_t n = std::min(kPiece, image.size() - off);
        if (!zero(image.data() + off, n))
            put(off / 512, image.data() + off, n);
    }
    loadModels();
}

// An image file's pieces in order: visit(first block, data, bytes).
template <class Visit>
void forPieces(const std::string& path, Visit visit)
{
    std::ifstream in(path, std::ios::binary);
    Bytes b(kPiece);
    for (uint64_t lba = 0;;) {
        in.read(reinterpret_cast<char*>(b.data()), std::streamsize(kPiece));
        const size_t n = size_t(in.gcount());
        if (n == 0)
            return;
        visit(lba, b.data(), n);
        lba += n / 512;
    }
}

void loadImageFile(const std::string& path)
{
    forPieces(path, [](uint64_t lba, const uint8_t* p, size_t n) {
        if (!zero(p, n))
            put(lba, p, n);
    });
    loadModels();
}

// The blocks in which the files differ, each run of them (at most a piece's)
// written through the host path; the runs' count.
unsigned writeChanged(const std::string& beforePath, const std::string& afterPath)
{
    std::ifstream before(beforePath, std::ios::binary);
    unsigned runs = 0;
    Bytes old(kPiece);
    forPieces(afterPath, [&](uint64_t lba, const uint8_t* p, size_t n) {
        before.read(reinterpret_cast<char*>(old.data()), std::streamsize(n));
        const size_t blocks = n / 512;
        const auto differs = [&](size_t i) { return !std::equal(p + i * 512, p + (i + 1) * 512, old.data() + i * 512); };
        for (size_t b = 0; b < blocks;) {
            if (!differs(b)) {
                ++b;
                continue;
            }
            size_t e = b + 1;
            while (e < blocks && differs(e))
                ++e;
            ptables::safeHostWrite(lba + b, Bytes(p + b * 512, p + e * 512));
            ++runs;
            b = e;
        }
    });
    return runs;
}

// Cluster c of the LUN: "x" unmapped, "." mapped.
std::string mapState(uint64_t first, uint32_t n)
{
    std::string s;
    for (uint32_t done = 0; done < n;) {
        const uint32_t k = std::min<uint32_t>(n - done, 512);
        for (const CATEntry& e : mapwrite::entries(first + done, k))
            s += e.MapsNothing() ? 'x' : '.';
        done += k;
    }
    return s;
}

bool flagged(uint32_t partition, uint64_t lba)
{
    abubs().LockShared();
    bool set = false;
    if (abubs().HasAbubNoLock(0, partition)) {
        const Abub& a = abubs().GetAbub(0, partition);
        const uint32_t offset = a.GetOffsetInRangeFromLba(lba);
        set = offset != LbaRangesList::LbaNotInThisRange && a.GetBitmap() != nullptr &&
              a.GetBitmap()->TestBit(a.Block2Bit(offset));
    }
    abubs().LockRelease();
    return set;
}

// Calls until one finds nothing to do; false when that never comes.
bool passUntilIdle()
{
    for (int i = 0; i < 10000; ++i)
        if (cs().runBitmapPassForTest() == ClusterScavenger::NothingToDo)
            return true;
    return false;
}

uint64_t usedNow()
{
    testsupport::runConsoleLine("capacity now", nullptr);
    return DiskUtilizationDaemon::GetInstance()->capacityFigures().usedBytes;
}

[[noreturn]] void finish()
{
    std::error_code ec;
    if (scratchOwner() == getpid())
        std::filesystem::remove_all(scratch(), ec);
    std::_Exit(0);
}

// ---- the hook ----

// What the cases' hooks see and do; the pass calls them on its own task.
struct HookState
{
    std::mutex lock;
    std::function<void(Hook, const View&)> action;
};
HookState& hookState()
{
    static HookState s;
    return s;
}
void onHook(Hook point, const View& v)
{
    std::function<void(Hook, const View&)> action;
    {
        std::lock_guard<std::mutex> g(hookState().lock);
        action = hookState().action;
    }
    if (action)
        action(point, v);
}
void setHook(std::function<void(Hook, const View&)> action)
{
    {
        std::lock_guard<std::mutex> g(hookState().lock);
        hookState().action = std::move(action);
    }
    cs().setBitmapHookForTest(hookState().action ? &onHook : nullptr);
}

// ---- an ext3 volume of one group, its block bitmap written by the cases ----

// mkfs.ext3 -b 4096 on 16 MiB: one group of 4096 blocks, its block bitmap in
// block 2; blocks from kFirstFree on are free.
constexpr uint32_t kUnits = 4096;
constexpr uint32_t kFirstFree = 1300;
constexpr uint64_t kFsBlocks = kUnits * 8;
constexpr uint64_t kBitmapLba = kStart + 2 * 8;  // the bitmap's first 512 bytes: units 0-4095

uint64_t clusterOf(uint32_t unit) { return kStart / 8 + unit; }

struct Ext3Volume
{
    Bytes image;   // the LUN's blocks as the host made them
    Bytes bitmap;  // the 512 bytes at kBitmapLba, as mkfs left them

    // The bitmap with the units of [first, end) ranges free, all others used.
    Bytes withFree(const std::vector<std::pair<uint32_t, uint32_t>>& free) const
    {
        Bytes b(bitmap.size(), 0xFF);
        for (const auto& [first, end] : free)
            for (uint32_t u = first; u < end; ++u)
                b[u / 8] &= uint8_t(~(1u << (u % 8)));
        return b;
    }
};

// The volume at kStart in a partition of partitionBlocks, on a LUN of lunBlocks.
Ext3Volume ext3Volume(uint64_t lunBlocks, uint64_t partitionBlocks)
{
    const std::string part = scratch() + "/ext3.part";
    const std::string made = makeVolume(part, kStart, kFsBlocks, Volume::Ext3);
    childCheck(made.empty(), "mkfs.ext3: " + made);
    Ext3Volume v;
    v.image.assign(lunBlocks * 512, 0);
    const Bytes table = hostblocks::mbr({MptRecord(0x83, uint32_t(kStart), uint32_t(partitionBlocks))});
    std::copy(table.begin(), table.end(), v.image.begin());
    const Bytes fs = readFile(part);
    std::filesystem::remove(part);
    const size_t room = std::min(fs.size(), v.image.size() - kStart * 512);
    std::copy(fs.begin(), fs.begin() + room, v.image.begin() + kStart * 512);
    v.bitmap.assign(v.image.begin() + kBitmapLba * 512, v.image.begin() + (kBitmapLba + 1) * 512);
    for (uint32_t u = kFirstFree; u < kUnits; ++u)
        childCheck((v.bitmap[u / 8] >> (u % 8) & 1) == 0, "mkfs left unit " + std::to_string(u) + " free");
    return v;
}

// A cluster's data: its number and the tick it was written at.
Bytes clusterData(uint64_t cluster, uint8_t tick)
{
    Bytes b(4096);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = uint8_t(cluster * 7 + i / 512 + tick);
    return b;
}

void writeUnits(uint32_t first, uint32_t end)
{
    for (uint32_t u = first; u < end; ++u)
        put(clusterOf(u) * 8, clusterData(clusterOf(u), mapwrite::tick()).data(), 4096);
}

// Every unmapped cluster of the data area written again.
void remapDataArea(uint32_t end = kUnits)
{
    const std::string s = mapState(clusterOf(kFirstFree), end - kFirstFree);
    for (uint32_t i = 0; i < s.size(); ++i)
        if (s[i] == 'x')
            writeUnits(kFirstFree + i, kFirstFree + i + 1);
}

// Loaded, its first pass over the all-flagged ABUB done on an empty data
// area, then every data cluster written at tick 10.
Ext3Volume loadedExt3(uint64_t lunBlocks, uint64_t partitionBlocks)
{
    boot(lunBlocks);
    Ext3Volume v = ext3Volume(lunBlocks, partitionBlocks);
    loadImage(v.image);
    childCheck(FilesystemManager::GetInstance()->IsExt2Volume(0, 0) && abubs().HasAbub(0, 0),
               "the volume and its ABUB known");
    childCheck(passUntilIdle() && !flagged(0, kBitmapLba), "the first pass done");
    const uint64_t lunClusters = lunBlocks / 8;
    remapDataArea(uint32_t(std::min<uint64_t>(kUnits, lunClusters - kStart / 8)));
    return v;
}

using Units = std::vector<std::pair<uint32_t, uint32_t>>;

// What the map should hold over the data area: "x" for the given ranges.
std::string expectedMap(const Units& unmapped, uint32_t end = kUnits)
{
    std::string s(end - kFirstFree, '.');
    for (const auto& [first, last] : unmapped)
        for (uint32_t u = first; u < last; ++u)
            s[u - kFirstFree] = 'x';
    return s;
}

// Where each search of the bitmap block started, "*" after a fresh read.
std::string& searches()
{
    static std::string s;
    return s;
}
// The clock moves on by ticksOn right after each fresh read of the block.
void recordSearches(uint8_t ticksOn = 0)
{
    searches().clear();
    setHook([ticksOn](Hook point, const View& v) {
        if (point != Hook::BlockSearch || v.block != kBitmapLba)
            return;
        searches() += std::to_string(v.unitIndex) + (v.freshRead ? "* " : " ");
        if (v.freshRead && ticksOn != 0)
            mapwrite::setTick(uint8_t(mapwrite::tick() + ticksOn));
    });
}

// Units [first, end) written again `age` ticks before the block is read.
struct Rewrite
{
    uint32_t first, end;
    uint8_t age;
};

struct EdgeCase
{
    const char* name;
    Units free;                  // free in the bitmap the host writes
    std::vector<Rewrite> fresh;  // written again after that
    bool write;                  // false: the host writes nothing, the clock moves on 6
    Units unmapped;              // after one call
    bool flagKept;
    uint32_t spared;             // counted as not reclaimed due to timestamp
    const char* starts;          // the block's searches, "" unchecked
    uint8_t ticksAfterRead;      // the clock's move between the read and the reclaim
};

// The rows in order on one loaded volume; each row's call sees what the
// earlier ones left (the clock, the map, the block's flag).
template <size_t N>
void runEdgeRows(const Ext3Volume& v, const EdgeCase (&cases)[N])
{
    uint8_t tick = 20;
    for (const EdgeCase& c : cases) {
        const std::string name = c.name;
        if (c.write) {
            tick = uint8_t(tick + 10);
            mapwrite::setTick(uint8_t(tick - 10));
            remapDataArea();
            mapwrite::setTick(tick);
            ptables::safeHostWrite(kBitmapLba, v.withFree(c.free));
            for (const Rewrite& r : c.fresh) {
                mapwrite::setTick(uint8_t(tick - r.age));
                writeUnits(r.first, r.end);
            }
            mapwrite::setTick(tick);
        } else {
            tick = uint8_t(tick + 6);
            mapwrite::setTick(tick);
        }
        childCheck(flagged(0, kBitmapLba), name + ": the block flagged");
        const uint32_t before = reclaimed(), spareBefore = spared();
        const std::string mapBefore = mapState(clusterOf(kFirstFree), kUnits - kFirstFree);
        recordSearches(c.ticksAfterRead);
        childCheck(cs().runBitmapPassForTest() == ClusterScavenger::DidWork, name + ": the call did work");
        setHook(nullptr);
        tick = mapwrite::tick();
        const std::string map = mapState(clusterOf(kFirstFree), kUnits - kFirstFree);
        childCheck(map == expectedMap(c.unmapped), name + ": map " + map);
        uint32_t freed = 0;
        for (size_t i = 0; i < map.size(); ++i)
            freed += map[i] == 'x' && mapBefore[i] == '.';
        childCheck(reclaimed() - before == freed, name + ": counted as reclaimed");
        childCheck(spared() - spareBefore == c.spared, name + ": spared " + std::to_string(spared() - spareBefore));
        childCheck(flagged(0, kBitmapLba) == c.flagKept, name + ": the flag");
        childCheck(*c.starts == '\0' || searches() == c.starts, name + ": searches " + searches());
    }
}

void edgeCasesChild()
{
    const Ext3Volume v = loadedExt3(kStart + kFsBlocks + 2048, kFsBlocks);
    const EdgeCase cases[] = {
        {"a single free cluster between used ones is freed", {{2000, 2001}}, {}, true, {{2000, 2001}}, false, 0,
         "0* 2001 ", 0},
        {"200 free units: 128 in one step, the rest in the next", {{2100, 2300}}, {}, true, {{2100, 2300}}, false,
         0, "0* 2228 2300 ", 0},
        {"the block's last units", {{4000, 4096}}, {}, true, {{4000, 4096}}, false, 0, "0* 4096 ", 0},
        {"two runs, two steps", {{3000, 3003}, {3500, 3502}}, {}, true, {{3000, 3003}, {3500, 3502}}, false, 0,
         "0* 3003 3502 ", 0},
        {"a block with a spared cluster keeps its flag", {{2400, 2410}}, {{2405, 2410, 0}}, true, {{2400, 2405}},
         true, 5, "0* 2410 ", 0},
        {"6 ticks on, the next call frees the rest and clears the flag", {{2400, 2410}}, {}, false, {{2400, 2410}},
         false, 0, "0* 2410 ", 0},
        {"written 5 ticks before the read: freed; 4 ticks before: spared", {{2600, 2610}},
         {{2600, 2605, 5}, {2605, 2610, 4}}, true, {{2600, 2605}}, true, 5, "0* 2610 ", 0},
        {"the clock moving on after the read ages nothing written before it", {{2700, 2710}},
         {{2700, 2705, 5}, {2705, 2710, 4}}, true, {{2700, 2705}}, true, 5, "0* 2710 ", 3},
        {"a used bitmap frees nothing", {}, {}, true, {}, false, 0, "0* ", 0},
    };
    runEdgeRows(v, cases);
    // The clusters past the volume's data area were never the pass's.
    childCheck(mapState(clusterOf(kUnits), 8) == "xxxxxxxx", "nothing beyond the volume touched");
    finish();
}

// The host shrinks the partition under its volume, whose bitmap still holds
// units past the new end: only whole clusters inside the partition are freed.
void shrunkPartitionChild()
{
    const Ext3Volume v = loadedExt3(kStart + kFsBlocks + 2048, kFsBlocks);
    constexpr uint64_t kShrunk = kFsBlocks - 20;  // ends 4 blocks into unit 4093
    ptables::safeHostWrite(0, hostblocks::mbr({MptRecord(0x83, uint32_t(kStart), uint32_t(kShrunk))}));
    childCheck(PartitionManager::GetInstance()->GetNumBlocksInPartition(0, 0) == kShrunk &&
                   FilesystemManager::GetInstance()->IsExt2Volume(0, 0) && abubs().HasAbub(0, 0),
               "the partition shrunk, its volume and ABUB kept");
    const EdgeCase cases[] = {
        {"a run past the partition's end is cut to its whole clusters inside", {{4090, 4096}}, {}, true,
         {{4090, 4093}}, false, 0, "0* 4096 ", 0},
        {"a run with fewer than 8 blocks inside the partition ends the block's search", {{4050, 4051}, {4093, 4096}},
         {}, true, {{4050, 4051}}, false, 0, "0* 4051 ", 0},
        {"a run wholly past the partition's end frees nothing", {{4094, 4096}}, {}, true, {}, false, 0, "0* ", 0},
    };
    runEdgeRows(v, cases);
    finish();
}

// (3) The host rewrites the block between two steps: the next step reads it
// again and searches it from its first unit.
void rewrittenBetweenStepsChild()
{
    const Ext3Volume v = loadedExt3(kStart + kFsBlocks + 2048, kFsBlocks);
    mapwrite::setTick(30);
    ptables::safeHostWrite(kBitmapLba, v.withFree({{2100, 2300}}));
    searches().clear();
    bool rewritten = false;
    const uint64_t reads = cs().bitmapBlockReads();
    setHook([&](Hook point, const View& view) {
        if (view.block != kBitmapLba)
            return;
        if (point == Hook::BlockSearch)
            searches() += std::to_string(view.unitIndex) + (view.freshRead ? "* " : " ");
        // After the first run's step: the host frees unit 1800 as well.
        if (point == Hook::StepDone && !rewritten) {
            rewritten = true;
            ptables::safeHostWrite(kBitmapLba, v.withFree({{1800, 1801}, {2100, 2300}}));
        }
    });
    childCheck(passUntilIdle(), "the pass ends");
    setHook(nullptr);
    childCheck(searches() == "0* 0* 1801 2228 2300 ", "read again and searched from unit 0: " + searches());
    childCheck(cs().bitmapBlockReads() - reads == 2, "two reads of the block");
    childCheck(mapState(clusterOf(1800), 1) == "x" && mapState(clusterOf(2100), 200) == std::string(200, 'x'),
               "the unit freed before the position is freed too");
    childCheck(!flagged(0, kBitmapLba), "the block handed back");
    finish();
}

// (2) A cluster the host allocates and writes after the block was read is
// spared; once the host's rewritten bitmap is read, it is never freed.
void writtenAfterTheReadChild()
{
    const Ext3Volume v = loadedExt3(kStart + kFsBlocks + 2048, kFsBlocks);
    mapwrite::setTick(30);
    ptables::safeHostWrite(kBitmapLba, v.withFree({{2500, 2510}}));
    const uint32_t spareBefore = spared();
    setHook([](Hook point, const View& view) {
        if (point == Hook::BlockSearch && view.block == kBitmapLba && view.freshRead)
            writeUnits(2505, 2506);
    });
    cs().runBitmapPassForTest();
    setHook(nullptr);
    childCheck(mapState(clusterOf(2500), 10) == "xxxxx.xxxx", "the written cluster spared: " +
                                                                  mapState(clusterOf(2500), 10));
    childCheck(spared() - spareBefore == 1 && flagged(0, kBitmapLba), "counted, the flag kept");
    const Bytes written = clusterData(clusterOf(2505), 30);
    // The host's bitmap, the cluster now used; long after.
    Bytes used = v.withFree({{2500, 2505}, {2506, 2510}});
    ptables::safeHostWrite(kBitmapLba, used);
    mapwrite::setTick(60);
    childCheck(passUntilIdle(), "the pass ends");
    childCheck(mapState(clusterOf(2505), 1) == "." && readLun(clusterOf(2505) * 8, 4096) == written,
               "the host's cluster never freed");
    childCheck(!flagged(0, kBitmapLba) && spared() - spareBefore == 1, "handed back, nothing more spared");
    finish();
}

// A stop asked for while the pass runs on its task: it returns after the step.
void stopDuringThePassChild()
{
    const Ext3Volume v = loadedExt3(kStart + kFsBlocks + 2048, kFsBlocks);
    mapwrite::setTick(30);
    ptables::safeHostWrite(kBitmapLba, v.withFree({{1400, 1500}, {1600, 1700}, {1800, 1900}}));
    std::atomic<int> steps{0};
    setHook([&](Hook point, const View&) {
        if (point != Hook::StepDone || steps.fetch_add(1) != 0)
            return;
        // The first step done: held until the stop is asked for.
        waitUntil([] { return cs().stopRequests() > 0; });
    });
    const uint32_t checked = cs().bootStat(ClusterScavenger::BlocksChecked);
    std::thread stop([&steps] {
        waitUntil([&steps] { return steps.load() > 0; });
        cs().Stop();
    });
    cs().Resume();
    stop.join();
    setHook(nullptr);
    childCheck(cs().isSuspended() && steps.load() == 1, "stopped after one step: " + std::to_string(steps.load()));
    childCheck(cs().bootStat(ClusterScavenger::BlocksChecked) - checked == 1, "one step's block counted");
    childCheck(mapState(clusterOf(1400), 100) == std::string(100, 'x') &&
                   mapState(clusterOf(1600), 100) == std::string(100, '.'),
               "the first run freed, the next not yet");
    cs().Resume();
    childCheck(waitUntil([] { return cs().isIdle(); }) && mapState(clusterOf(1800), 100) == std::string(100, 'x'),
               "resumed, the rest freed");
    finish();
}

// A reclaim that fails (the volume claims blocks past the LUN's end) ends
// the partition for the call; the block keeps its flag for the next one.
void failedReclaimChild()
{
    // The LUN ends one cluster before the volume does.
    const Ext3Volume v = loadedExt3(kStart + kFsBlocks - 8, kFsBlocks);
    // The map refuses ranges past the LUN's last block.
    clt().lbaLimit[0] = kStart + kFsBlocks - 8 - 1;
    mapwrite::setTick(30);
    ptables::safeHostWrite(kBitmapLba, v.withFree({{4080, 4096}}));
    for (int call = 0; call < 3; ++call) {
        recordSearches();
        childCheck(cs().runBitmapPassForTest() == ClusterScavenger::DidWork, "each call tries");
        childCheck(searches() == "0* ", "one step, then the partition ends: " + searches());
        childCheck(flagged(0, kBitmapLba), "the flag kept");
    }
    setHook(nullptr);
    childCheck(mapState(clusterOf(4080), 15) == std::string(15, '.'), "nothing freed");
    // The host uses those units again: the block is handed back.
    ptables::safeHostWrite(kBitmapLba, v.withFree({}));
    childCheck(passUntilIdle() && !flagged(0, kBitmapLba), "handed back once nothing fails");
    finish();
}

// (1) A seeded host makes and deletes files over the free space while the
// task runs: data first, then its bitmap. Every cluster the host's bitmap
// holds at the end reads back as written; every free one is freed.
void concurrentHostChild()
{
    const Ext3Volume v = loadedExt3(kStart + kFsBlocks + 2048, kFsBlocks);
    const uint32_t seed = uint32_t(std::random_device{}());
    std::fprintf(stderr, "host writer seed %u\n", seed);
    std::mt19937 rng(seed);
    uint8_t tick = 30;
    mapwrite::setTick(tick);
    // The host's own view: used units and what it wrote to them.
    std::vector<bool> used(kUnits, false);
    std::vector<Bytes> data(kUnits);
    std::vector<std::pair<uint32_t, uint32_t>> files;
    const auto bitmap = [&] {
        Units free;
        for (uint32_t u = kFirstFree; u < kUnits; ++u)
            if (!used[u])
                free.push_back({u, u + 1});
        return v.withFree(free);
    };
    ptables::safeHostWrite(kBitmapLba, bitmap());
    cs().Resume();
    for (int step = 0; step < 300; ++step) {
        if (!files.empty() && rng() % 3 == 0) {
            const size_t i = rng() % files.size();
            for (uint32_t u = files[i].first; u < files[i].second; ++u)
                used[u] = false;
            files.erase(files.begin() + long(i));
        } else {
            const uint32_t length = 1 + rng() % 24;
            const uint32_t first = kFirstFree + rng() % (kUnits - kFirstFree - length);
            bool fits = true;
            for (uint32_t u = first; u < first + length; ++u)
                fits = fits && !used[u];
            if (!fits)
                continue;
            for (uint32_t u = first; u < first + length; ++u) {
                data[u].resize(4096);
                for (uint8_t& b : data[u])
                    b = uint8_t(rng());
                put(clusterOf(u) * 8, data[u].data(), 4096);
                used[u] = true;
            }
            files.push_back({first, first + length});
        }
        ptables::safeHostWrite(kBitmapLba, bitmap());
        if (step % 20 == 19)
            mapwrite::setTick(++tick);
    }
    mapwrite::setTick(uint8_t(tick + 10));
    cs().WakeUp();
    childCheck(waitUntil([] { return cs().isIdle() && !flagged(0, kBitmapLba); }), "the task settles");
    const std::string map = mapState(clusterOf(kFirstFree), kUnits - kFirstFree);
    for (uint32_t u = kFirstFree; u < kUnits; ++u) {
        if (used[u])
            childCheck(map[u - kFirstFree] == '.' && readLun(clusterOf(u) * 8, 4096) == data[u],
                       "seed " + std::to_string(seed) + ": used unit " + std::to_string(u) + " as written");
        else
            childCheck(map[u - kFirstFree] == 'x', "seed " + std::to_string(seed) + ": free unit " +
                                                       std::to_string(u) + " freed");
    }
    finish();
}

// ---- whole volumes: files deleted by the host's tools ----

struct VolumeCase
{
    const char* name;
    Volume kind;
    unsigned fatBlocks;  // FAT32 cluster size
    bool gpt;
    bool reclaims;       // false: host clusters under 4 KiB, nothing freed
};

// Partition 1 holds the case's volume, partition 2 an ext3 whose files stay.
// The host's tools take a FAT32 of fewer than 65525 clusters for a FAT16.
struct Layout
{
    uint64_t part1, part2Start, part2, lunBlocks;
    explicit Layout(const VolumeCase& c)
        : part1(c.kind == Volume::Fat32 ? (uint64_t(c.fatBlocks) * 66000 + 8192) / 2048 * 2048 : 65536),
          part2Start(kStart + part1), part2(32768), lunBlocks(part2Start + part2 + 2048)
    {
    }
};

constexpr uint64_t kFileBytes = 22ull << 20;  // of the case's volume, about 70 % of 32 MiB

struct HostFile
{
    std::string name;
    std::string local;
    size_t bytes;
};

// Random files of seeded sizes, `total` bytes together, in the scratch folder.
std::vector<HostFile> makeFiles(const std::string& tag, uint64_t total, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<HostFile> files;
    for (uint64_t made = 0; made < total;) {
        const std::string name = tag + std::to_string(files.size());
        HostFile f{name, scratch() + "/" + name, 100000 + rng() % 900000};
        Bytes b(f.bytes);
        for (uint8_t& c : b)
            c = uint8_t(rng());
        writeFile(f.local, b);
        made += f.bytes;
        files.push_back(f);
    }
    return files;
}

std::string tool(const std::string& command)
{
    const std::string out = run(command);
    return out.find("(exit") == std::string::npos ? "" : command + ": " + out;
}

std::string copyIn(Volume kind, const std::string& part, const std::vector<HostFile>& files)
{
    std::string script;
    for (const HostFile& f : files) {
        if (kind == Volume::Ext3)
            script += "write " + f.local + " " + f.name + "\n";
        else if (kind == Volume::Fat32) {
            if (const std::string e = tool("mcopy -i '" + part + "' '" + f.local + "' ::" + f.name); !e.empty())
                return e;
        } else if (const std::string e = tool("ntfscp -f '" + part + "' '" + f.local + "' " + f.name); !e.empty())
            return e;
    }
    if (kind != Volume::Ext3)
        return "";
    writeFile(part + ".cmd", Bytes(script.begin(), script.end()));
    return tool("debugfs -w -f '" + part + ".cmd' '" + part + "'");
}

// Every other file deleted as the host's tools do it; NTFS made again, all gone.
std::string deleteHalf(Volume kind, const std::string& part, const std::vector<HostFile>& files)
{
    if (kind == Volume::Ntfs)
        return tool("mkntfs -F -Q -q -p " + std::to_string(kStart) + " -H 255 -S 63 '" + part + "'");
    std::string script, names;
    for (size_t i = 0; i < files.size(); i += 2) {
        script += "rm " + files[i].name + "\n";
        names += " ::" + files[i].name;
    }
    if (kind == Volume::Fat32)
        return tool("mdel -i '" + part + "'" + names);
    writeFile(part + ".cmd", Bytes(script.begin(), script.end()));
    return tool("debugfs -w -f '" + part + ".cmd' '" + part + "'");
}

std::string digestOf(const std::string& path) { return run("sha256sum < '" + path + "'"); }

// The file as the volume in the image holds it, copied out by the host's tools.
std::string fileOut(Volume kind, const std::string& part, const std::string& name)
{
    const std::string out = scratch() + "/out";
    std::filesystem::remove(out);
    if (kind == Volume::Ext3)
        run("debugfs -R 'dump " + name + " " + out + "' '" + part + "'");
    else
        run("mcopy -n -i '" + part + "' ::" + name + " '" + out + "'");
    return digestOf(out);
}

void volumeChild(const VolumeCase& c)
{
    const std::string name = c.name;
    const Layout l(c);
    boot(l.lunBlocks);
    const std::string lunImage = scratch() + "/lun.img", before = scratch() + "/before.img",
                      part1 = scratch() + "/p1.img", part2 = scratch() + "/p2.img";
    childCheck(makeImage(lunImage, l.lunBlocks * 512).empty(), "the LUN's image");
    const std::string type1 = c.kind == Volume::Ext3 ? "83" : c.kind == Volume::Fat32 ? "c" : "7";
    const std::string table =
        c.gpt ? sgdisk(lunImage, "-n 1:" + std::to_string(kStart) + ":" + std::to_string(l.part2Start - 1) +
                                     " -t 1:0700 -n 2:" + std::to_string(l.part2Start) + ":" +
                                     std::to_string(l.part2Start + l.part2 - 1) + " -t 2:0700")
              : sfdisk(lunImage, "label: dos\nstart=" + std::to_string(kStart) + ", size=" + std::to_string(l.part1) +
                                     ", type=" + type1 + "\nstart=" + std::to_string(l.part2Start) +
                                     ", size=" + std::to_string(l.part2) + ", type=83\n");
    childCheck(table.empty(), name + ": table " + table);
    childCheck(makeVolume(part1, kStart, l.part1, c.kind, c.fatBlocks).empty() &&
                   makeVolume(part2, l.part2Start, l.part2, Volume::Ext3).empty(),
               name + ": volumes made");
    const std::vector<HostFile> files = makeFiles("f", kFileBytes, 7);
    const std::vector<HostFile> kept = makeFiles("k", l.part2 * 512 / 2, 8);
    const std::string filled = copyIn(c.kind, part1, files) + copyIn(Volume::Ext3, part2, kept);
    childCheck(filled.empty(), name + ": filled: " + filled);
    childCheck(placeVolume(lunImage, part1, kStart).empty() && placeVolume(lunImage, part2, l.part2Start).empty() &&
                   tool("cp --sparse=always '" + lunImage + "' '" + before + "'").empty(),
               name + ": placed");
    loadImageFile(lunImage);
    childCheck(FilesystemManager::GetInstance()->HasVolume(0, 0) && FilesystemManager::GetInstance()->HasVolume(0, 1),
               name + ": both volumes known");
    // The pieces written whole mapped free clusters too: the first pass, ten ticks on, frees those.
    mapwrite::setTick(20);
    childCheck(passUntilIdle(), name + ": the first pass over the loaded volumes ends");
    const uint64_t used = usedNow();
    const std::string mapBefore = mapState(0, uint32_t(l.lunBlocks / 8));
    const uint32_t reclaimedBefore = reclaimed();

    childCheck(deleteHalf(c.kind, part1, files).empty(), name + ": files deleted");
    childCheck(placeVolume(lunImage, part1, kStart, false).empty(), name + ": placed again");
    childCheck(writeChanged(before, lunImage) > 0, name + ": the changed blocks written");
    uint64_t deleted = 0;
    for (size_t i = 0; i < files.size(); i += c.kind == Volume::Ntfs ? 1 : 2)
        deleted += (files[i].bytes + 4095) / 4096;
    childCheck(passUntilIdle(), name + ": the pass ends");
    const uint64_t freed = reclaimed() - reclaimedBefore;
    const std::string mapAfter = mapState(0, uint32_t(l.lunBlocks / 8));
    const uint64_t usedAfter = usedNow();
    uint64_t went = 0;
    for (size_t i = 0; i < mapAfter.size(); ++i)
        went += mapBefore[i] == '.' && mapAfter[i] == 'x';
    const auto mapped = [](const std::string& m) { return int64_t(std::count(m.begin(), m.end(), '.')); };
    const std::string figures = name + ": deleted " + std::to_string(deleted) + " freed " + std::to_string(freed) +
                                " unmapped " + std::to_string(went) + " used " + std::to_string(used) + " -> " +
                                std::to_string(usedAfter);
    if (c.reclaims)
        childCheck(freed * 10 >= deleted * 9, figures);
    else
        childCheck(freed == 0, figures);
    // The figures follow the map: every cluster counted was one the map let go.
    childCheck(freed == went && int64_t(used) - int64_t(usedAfter) == (mapped(mapBefore) - mapped(mapAfter)) * 4096,
               figures);

    // Read back: the table and partition 2 as the host wrote them, partition 1 clean with its files.
    std::ofstream back(part1, std::ios::binary | std::ios::trunc);
    forPieces(lunImage, [&](uint64_t lba, const uint8_t* p, size_t n) {
        const Bytes got = readLun(lba, n);
        if (lba >= kStart && lba < l.part2Start)
            back.write(reinterpret_cast<const char*>(got.data()), std::streamsize(n));
        else
            childCheck(std::equal(got.begin(), got.end(), p), name + ": blocks at " + std::to_string(lba) +
                                                                    " as the host wrote them");
    });
    back.close();
    const std::string check = c.kind == Volume::Ext3    ? tool("e2fsck -fn '" + part1 + "'")
                              : c.kind == Volume::Fat32 ? tool("fsck.vfat -n '" + part1 + "'")
                                                        : tool("ntfsfix -n '" + part1 + "'");
    childCheck(check.empty(), name + ": clean: " + check);
    if (c.kind != Volume::Ntfs)
        for (size_t i = 1; i < files.size(); i += 2)
            childCheck(fileOut(c.kind, part1, files[i].name) == digestOf(files[i].local),
                       name + ": " + files[i].name + " as written");
    finish();
}

class BitmapPassTest : public mapwrite::MapWriteTest
{
protected:
    BitmapPassTest() : MapWriteTest("bitmap") {}
    void SetUp() override
    {
        if (const std::string missing = testsupport::missingProgram({"mkfs.ext3", "debugfs"}); !missing.empty())
            GTEST_SKIP() << missing << " not installed";
        MapWriteTest::SetUp();
        mScratch = std::make_unique<testsupport::ScratchDir>("bitmap");
        scratch() = mScratch->path();
        scratchOwner() = getpid();
    }
    std::unique_ptr<testsupport::ScratchDir> mScratch;
};

TEST_F(BitmapPassTest, TheEdgeCasesOfOneBlockFreeExactlyTheWholeClustersOfItsFreeRuns)
{
    EXPECT_EXIT(edgeCasesChild(), ::testing::ExitedWithCode(0), "");
}

TEST_F(BitmapPassTest, ARunPastAShrunkPartitionsEndFreesOnlyTheWholeClustersInsideIt)
{
    EXPECT_EXIT(shrunkPartitionChild(), ::testing::ExitedWithCode(0), "");
}

TEST_F(BitmapPassTest, ABlockRewrittenBetweenTwoStepsIsReadAgainAndSearchedFromItsStart)
{
    EXPECT_EXIT(rewrittenBetweenStepsChild(), ::testing::ExitedWithCode(0), "");
}

TEST_F(BitmapPassTest, AClusterWrittenAfterTheBlockWasReadIsSparedAndNeverFreed)
{
    EXPECT_EXIT(writtenAfterTheReadChild(), ::testing::ExitedWithCode(0), "");
}

TEST_F(BitmapPassTest, AStopDuringThePassReturnsAfterTheCurrentStep)
{
    EXPECT_EXIT(stopDuringThePassChild(), ::testing::ExitedWithCode(0), "");
}

TEST_F(BitmapPassTest, AFailedReclaimEndsThePartitionForTheCallAndKeepsTheFlag)
{
    EXPECT_EXIT(failedReclaimChild(), ::testing::ExitedWithCode(0), "");
}

TEST_F(BitmapPassTest, AHostWritingFilesMeanwhileKeepsEveryClusterItUses)
{
    EXPECT_EXIT(concurrentHostChild(), ::testing::ExitedWithCode(0), "");
}

TEST_F(BitmapPassTest, FilesDeletedByTheHostGiveTheirClustersBack)
{
    if (const std::string missing =
            testsupport::missingProgram({"mkfs.vfat", "mcopy", "mdel", "fsck.vfat", "mkntfs", "ntfscp", "ntfsfix",
                                         "e2fsck", "sfdisk", "sgdisk", "sha256sum"});
        !missing.empty())
        GTEST_SKIP() << missing << " not installed";
    const VolumeCase cases[] = {
        {"ext3 on an MBR", Volume::Ext3, 8, false, true},
        {"ext3 on a GPT", Volume::Ext3, 8, true, true},
        {"FAT32 on a GPT", Volume::Fat32, 8, true, true},
        {"FAT32 on an MBR", Volume::Fat32, 8, false, true},
        {"NTFS on an MBR", Volume::Ntfs, 8, false, true},
        {"NTFS on a GPT", Volume::Ntfs, 8, true, true},
        {"FAT32 of 2 KiB clusters", Volume::Fat32, 4, false, false},
    };
    for (const VolumeCase& c : cases)
        EXPECT_EXIT(volumeChild(c), ::testing::ExitedWithCode(0), "") << c.name;
}

}  // namespace
