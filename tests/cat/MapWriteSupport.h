// The map's write and reclaim cases: a loaded pack with the map and one LUN,
// entries read and set past the code under test, the data of a write plan put
// into its runs as the host path does, and cluster states from the bitmaps.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CATTestSupport.h"
#include "ClusterManagerTestAccess.h"
#include "buffers/DataStore.h"
#include "buffers/DataWindow.h"
#include "cat/ClusterManager.h"
#include "host/HostLbaTracker.h"
#include "reclaim/ScavengerTicker.h"
#include "sim/SimDisks.h"
#include "support/ConsoleText.h"
#include "zone/ZoneManager.h"

namespace mapwrite {

using cattest::catm;
using cattest::clt;
using testsupport::childCheck;
using testsupport::childFail;
using A = ClusterManagerTestAccess;

// Room for the zone table, a CAT zone and the cluster manager's zones (sparse).
constexpr uint64_t kDiskBytes = 12ull << 30;
constexpr uint32_t kLun = 0;
constexpr uint32_t kCluster = 4096;

inline ClusterManager& cm() { return *ClusterManager::GetInstance(); }
inline void setTick(uint8_t t) { ScavengerTicker::GetInstance()->setTick8(t); }
inline uint8_t tick() { return ScavengerTicker::GetInstance()->tick8(); }
inline HostLbaTracker& hlbat() { return *catm().getHostLbaTracker(); }

// A pack with the map loaded, LUN kLun of one CAT-zone slot, the cluster
// manager's background work held off.
inline void bootWithLun(bool clearDisk)
{
    packtest::withMap = true;
    cattest::boot(clearDisk);
    childCheck(catm().isLoaded(), "the map loaded");
    for (int i = 0; i < 60000 && !(cm().InitialScanDone() && !cm().ParserRunning()); ++i)
        taskDelay(1);
    childCheck(cm().InitialScanDone(), "the initial scan ended");
    A::parseRequested() = true;
    A::addZonePending() = true;
    CATLookupTable& t = clt();
    if (clearDisk) {
        t.SetLunZoneCount(kLun, 1);
        t.SetMaxLBA(kLun, uint64_t(t.catEntriesPerZone) * 8 - 1 - 128);
        IOTracker iot(IOTracker::RW);
        childCheck(t.WriteCATZoneHeaderData(iot) == StatusCode::Success, "LUN header written");
        iot.commit();
    }
    t.lbaLimit[kLun] = t.GetMaxLBA(kLun) + 128;
}

// Entries of clusters [first, first + n) of the LUN as they stand.
inline std::vector<CATEntry> entries(uint64_t firstCluster, uint32_t n, uint32_t lun = kLun)
{
    WriteCATEntries* buffer = new WriteCATEntries;
    CATEntries e;
    e.entryBuffer = buffer;
    IOTracker iot(IOTracker::READ_ONLY);
    LockObject::ExclusiveLockInstance hold(&catm().getLock());
    childCheck(clt().GetCATEntry(e, lun, firstCluster * 8, n, iot) == StatusCode::Success, "entries read");
    std::vector<CATEntry> out(buffer->entries, buffer->entries + n);
    clt().Complete(e, iot, false);
    delete buffer;
    return out;
}

// Entries written as given, past the map's own rules.
inline void setEntries(uint64_t firstCluster, const std::vector<CATEntry>& values)
{
    WriteCATEntries* buffer = new WriteCATEntries;
    CATEntries e;
    e.entryBuffer = buffer;
    IOTracker iot(IOTracker::RW);
    LockObject::ExclusiveLockInstance hold(&catm().getLock());
    const uint32_t n = uint32_t(values.size());
    childCheck(clt().GetCATEntry(e, kLun, firstCluster * 8, n, iot) == StatusCode::Success, "entries read");
    for (uint32_t i = 0; i < n; ++i)
        e.entry(i) = values[i];
    childCheck(clt().Complete(e, iot, true) == StatusCode::Success, "entries written");
    iot.commit();
    delete buffer;
}

inline CATEntry entryOf(uint32_t zone, uint32_t cluster, uint8_t code, uint8_t written)
{
    CATEntry e;
    e.SetZoneNumber(zone);
    e.SetClusterNumber(cluster);
    e.SetHashKey(code);
    e.SetTimestamp(written);
    return e;
}

inline bool allocated(uint32_t zone, uint32_t cluster)
{
    bool state = false;
    IOTracker iot(IOTracker::READ_ONLY);
    childCheck(cm().GetClusterState(zone, cluster, state, iot) == StatusCode::Success, "cluster state");
    iot.commitIfDirty();
    return state;
}

// Whether every cluster the entries map is in the given state.
inline bool allInState(const std::vector<CATEntry>& es, bool state)
{
    for (const CATEntry& e : es)
        if (!e.MapsNothing() && allocated(e.GetZoneNumber(), e.GetClusterNumber()) != state)
            return false;
    return true;
}

// The bytes written for host cluster c in round r.
inline std::vector<uint8_t> pattern(uint64_t c, uint32_t round, uint32_t clusters = 1)
{
    std::vector<uint8_t> b(size_t(clusters) * kCluster);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = uint8_t((c + i / kCluster) * 31 + round * 7 + (i % kCluster % 251));
    return b;
}

// `bytes` bytes of write n at place `where`: n in the first four bytes and
// the rest a pattern of both, so that what is read back names its write.
inline std::vector<uint8_t> numbered(uint32_t n, uint64_t where, size_t bytes)
{
    std::vector<uint8_t> b(bytes);
    for (size_t i = 0; i + 8 <= bytes; i += 8) {
        const uint64_t w = (uint64_t(n) << 40) ^ (where << 16) ^ (uint64_t(i) * 0x9E3779B97F4A7C15ull);
        std::memcpy(b.data() + i, &w, 8);
    }
    std::memcpy(b.data(), &n, 4);
    return b;
}

// One sector of write n at lba, and the sectors of a write of n sectors
// from lba, each numbered for its own place.
inline std::vector<uint8_t> numberedSector(uint32_t n, uint64_t lba) { return numbered(n, lba, 512); }

inline std::vector<uint8_t> numberedSectors(uint32_t n, uint64_t lba, uint32_t sectors)
{
    std::vector<uint8_t> out;
    for (uint32_t s = 0; s < sectors; ++s) {
        const std::vector<uint8_t> b = numberedSector(n, lba + s);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// Through a buffer of the platform's arena, as the disks need.
inline StatusCode zoneIO(bool write, uint32_t zone, uint32_t cluster, uint8_t* data, uint32_t bytes)
{
    uint8_t* arena = static_cast<uint8_t*>(ovuMemalign(32, bytes));
    if (write)
        std::memcpy(arena, data, bytes);
    DataStore* store = new DataStore(arena, bytes);
    DataWindow window(*store, 0, bytes);
    store->DecRef();
    IOTracker iot(IOTracker::RW);
    const unsigned long offset = cm().LocateCluster(cluster);
    const StatusCode rc = write ? ZoneManager::GetInstance()->WriteData(zone, offset, window, iot)
                                : ZoneManager::GetInstance()->ReadData(zone, uint32_t(offset), window, iot);
    iot.commitIfDirty();
    if (!write)
        std::memcpy(data, arena, bytes);
    ovuFree(arena);
    return rc;
}

// The plan's runs written with `data`, cut run by run as the host path cuts the set's window.
inline StatusCode writeRuns(const ClusterPlan& plan, std::vector<uint8_t>& data)
{
    size_t at = 0;
    for (unsigned long r = 0; r < plan.numRuns; ++r) {
        const ClusterRun& run = plan.runs[r];
        const uint32_t bytes = run.numberOfClusters * kCluster;
        childCheck(at + bytes <= data.size(), "data for every run");
        const StatusCode rc = zoneIO(true, run.ZoneNumber, run.ClusterNumber, data.data() + at, bytes);
        if (rc != StatusCode::Success)
            return rc;
        at += bytes;
    }
    childCheck(at == data.size(), "the runs take all the data");
    return StatusCode::Success;
}

// What the map gives for host cluster c: its mapped data, or zeros.
inline std::vector<uint8_t> readCluster(uint64_t c, uint32_t lun = kLun)
{
    const CATEntry e = entries(c, 1, lun)[0];
    std::vector<uint8_t> b(kCluster, 0);
    if (!e.MapsNothing())
        childCheck(zoneIO(false, e.GetZoneNumber(), e.GetClusterNumber(), b.data(), kCluster) == StatusCode::Success,
                   "cluster read");
    return b;
}

// The whole write as the host path does it, in its three steps.
inline StatusCode writeThrough(ClusterPlan& plan, std::vector<uint8_t>& data)
{
    StatusCode rc;
    {
        LockObject::ExclusiveLockInstance hold(&catm().getLock());
        rc = plan.inPlace ? clt().ClusterRangeCheck(plan) : clt().ClusterRangePopulate(plan);
    }
    if (rc != StatusCode::Success)
        return rc;
    rc = writeRuns(plan, data);
    if (rc != StatusCode::Success) {
        clt().ClusterRangeAbandon(plan);
        return rc;
    }
    LockObject::ExclusiveLockInstance hold(&catm().getLock());
    return clt().ClusterRangeMap(plan);
}

// The zone manager's stripe locking fails once, for the next task that locks
// a stripe: the step under test, unless a background task takes the one
// firing first, which the caller sees as the step's success and repeats on
// fresh clusters. Not through the console: the event log's write of the
// command took the firing first often enough to use up the caller's tries.
inline void failNextStripeLock()
{
    cattest::settle();
    std::string out;
    childCheck(testsupport::setApiInjection(ZoneManager::GetInstance()->getErrorInjection(), "zm",
                                            "enable LockStripe.LockFail until 1", &out),
               "enable: " + out);
}

// Every write of both disks answers a media error from now on.
inline void failEveryWrite()
{
    SataFault f;
    f.kind = SataFault::Result;
    f.op = SATA_OP_WRITE;
    f.result = SATA_MEDIA_ERROR;
    std::string error;
    for (unsigned slot : {0u, 1u})
        childCheck(simDiskFail(std::getenv(cattest::kRootVariable), slot, f, error), error);
}

// A number kept on the shared root for the start after a restart.
inline void keepNumber(const char* name, uint64_t value)
{
    std::FILE* f = std::fopen((std::string(std::getenv(cattest::kRootVariable)) + "/" + name).c_str(), "w");
    childCheck(f != nullptr, "kept number");
    std::fprintf(f, "%llu\n", static_cast<unsigned long long>(value));
    std::fclose(f);
}
inline uint64_t keptNumber(const char* name)
{
    std::FILE* f = std::fopen((std::string(std::getenv(cattest::kRootVariable)) + "/" + name).c_str(), "r");
    childCheck(f != nullptr, "kept number");
    unsigned long long value = 0;
    childCheck(std::fscanf(f, "%llu", &value) == 1, "kept number read");
    std::fclose(f);
    return value;
}

// A plan of whole clusters: one entry per (first cluster, count).
inline ClusterPlan* planOf(bool inPlace, const std::vector<std::pair<uint64_t, uint32_t>>& ranges,
                           uint32_t lun = kLun)
{
    ClusterPlan* plan = new ClusterPlan;
    plan->reset(inPlace);
    for (const auto& [first, count] : ranges)
        plan->add(lun, first * 8, count * 8);
    return plan;
}

// "metacheck" reports on the console trace, not to the command's stream.
inline std::string metacheck(const std::string& word)
{
    testsupport::ConsoleCapture capture;
    testsupport::runConsoleLine("metacheck " + word);
    return testsupport::untimed(capture.text());
}

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The hex digits after `label` in text.
inline std::string hexAfter(const std::string& text, const std::string& label, size_t digits)
{
    const size_t at = text.find(label);
    childCheck(at != std::string::npos && at + label.size() + digits <= text.size(), "'" + label + "' in: " + text);
    const std::string v = text.substr(at + label.size(), digits);
    childCheck(v.find_first_not_of("0123456789abcdef") == std::string::npos, "hex digits after " + label);
    return v;
}

// The two counts of the external check's summary, as printed.
inline void summaryCounts(const std::string& text, std::string& clt, std::string& cm)
{
    clt = hexAfter(text, "Allocated entries in CLT: 0x", 8);
    cm = hexAfter(text, "Allocated clusters in CM: 0x", 16);
}

// A store of the platform's memory holding `bytes`.
inline DataStore* storeOf(const std::vector<uint8_t>& bytes)
{
    DataStore* store = new DataStore(1, uint32_t(bytes.size()));
    uint8_t* data = nullptr;
    uint32_t len = 0;
    store->begin(0, data, len);
    std::memcpy(data, bytes.data(), bytes.size());
    return store;
}

// A write set of whole-cluster entries from the host data of each, locked as
// the write dispatcher locks it.
struct WriteSet
{
    explicit WriteSet(const std::vector<std::pair<uint64_t, uint32_t>>& ranges, uint32_t round)
    {
        pwe.iot = &iot;
        for (const auto& [firstCluster, clusters] : ranges) {
            PostWriteElem::Entry& e = pwe.entries[pwe.numTags];
            e.lun = kLun;
            e.lba = firstCluster * 8;
            e.length = clusters * 8;
            e.request = &requests[pwe.numTags];
            e.request->status = StatusCode::Success;
            e.iot = &iot;
            data.push_back(pattern(firstCluster, round, clusters));
            childCheck(hlbat().AddRange(kLun, e.lba, e.length, *storeOf(data.back()), iot) == StatusCode::Success,
                       "set data cached");
            pwe.totalLength += e.length;
            ++pwe.numTags;
        }
    }
    StatusCode write()
    {
        childCheck(hlbat().LockRangeMultiple(pwe, 3) == StatusCode::Success, "set locked");
        const StatusCode rc = catm().WriteData(pwe);
        for (uint32_t i = 0; i < pwe.numTags; ++i)
            hlbat().InvalidateRange(kLun, pwe.entries[i].lba, pwe.entries[i].length, iot);
        return rc;
    }

    IOTracker iot{IOTracker::RW};
    PostWriteElem pwe;
    ClientRequest requests[PostWriteElem::kMaxTags];
    std::vector<std::vector<uint8_t>> data;
};

// A range the host LBA cache holds for the LUN: its own bounds and those of
// the data it stores (0, 0 without data).
struct CachedRange
{
    uint64_t base, length, storedBase, storedLength;
};

inline std::vector<CachedRange> cachedRanges(uint32_t lun = kLun)
{
    HostLbaTracker& cache = hlbat();
    std::vector<CachedRange> out;
    cache.mLock.LockExclusive();
    CacheRangeTracker::CROList* set = cache.FindSet(lun);
    for (auto it = set->begin(); it != set->end(); ++it) {
        const bool data = it->mStore != nullptr;
        out.push_back({it->mRangeBase, it->mRangeLength, data ? it->mStoredBase : 0, data ? it->mStoredLength : 0});
    }
    cache.mLock.LockRelease();
    return out;
}

class MapWriteTest : public packtest::SharedRootTest
{
protected:
    explicit MapWriteTest(const char* tag) : SharedRootTest(cattest::kRootVariable, tag) {}
    void SetUp() override
    {
        SharedRootTest::SetUp();
        createImages({0u, 1u}, kDiskBytes);
    }
};

}  // namespace mapwrite
