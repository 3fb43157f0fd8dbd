// The lookup table's external consistency check over a LUN with 1 GiB mapped,
// beside reading the same CAT sectors with ZoneManager::ReadData alone, in the
// same run, on a pack of two disk images in tmpfs (/dev/shm).
//
// The map is filled through the first and third sections of in-place writes
// (no host data written): 262144 clusters allocated by the cluster manager
// and mapped. Ours: externalConsistencyCheck, every entry of every used chunk
// checked against the zone and cluster managers, with its pause of one tick
// every 20 sectors. Peer: the used chunks' sectors read one at a time with
// ZoneManager::ReadData. Counters: entries/s of both and "vs_zoneread" = our
// rate over the peer's (what the check costs over its I/O).
//
// The console's views of the same map, each line run through the console
// registry as the debug server runs it: "dumpclt" over the mapped range in
// steps of 514 clusters beside ZoneManager::ReadData of the CAT sectors each
// step covers (vs_zoneread); "metacheck ext catm" beside the used chunks'
// sectors read as above (vs_zoneread); "dumplba" of 1 MiB of random data
// beside LuAccessor::Read of that range (vs_luread). The dumps are checked:
// every entry line present, the bytes shown those the peer read.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "BenchRoot.h"
#include "buffers/DataWindow.h"
#include "cat/CATManager.h"
#include "cat/catlookuptable/CATLookupTable.h"
#include "host/LuAccessor.h"
#include "system/SystemManager.h"
#include "util/ConsoleCommand.h"
#include "util/HexDump.h"
#include "util/IOTracker.h"
#include "zone/ZoneManager.h"

namespace {

constexpr unsigned kDisks = 2;
constexpr uint64_t kDiskBytes = 16ull << 30;
constexpr uint64_t kMappedClusters = (1ull << 30) / 4096;

using Clock = std::chrono::steady_clock;

CATManager& catm() { return *CATManager::GetInstance(); }
CATLookupTable& clt() { return catm().getCATLookupTable(); }

// Starts the program's array; false when it cannot be measured on.
struct Prepare
{
    static constexpr const char* area = "metacheck";
    static bool start(const std::string& root)
    {
        if (!benchroot::startArrayWithMap(root, "bench_metacheck", kDisks, kDiskBytes, 1))
            return false;
        CATLookupTable& t = clt();
        // The clusters mapped in place, 512 at a time, without their data.
        ClusterPlan* plan = new ClusterPlan;
        for (uint64_t c = 0; c < kMappedClusters; c += 512) {
            plan->reset(true);
            plan->add(0, c * 8, 512 * 8);
            LockObject::ExclusiveLockInstance hold(&catm().getLock());
            if (t.ClusterRangeCheck(*plan) != StatusCode::Success || t.ClusterRangeMap(*plan) != StatusCode::Success) {
                std::fprintf(stderr, "bench_metacheck: mapping cluster %llu failed\n", (unsigned long long)c);
                delete plan;
                return false;
            }
        }
        delete plan;
        return true;
    }
};
using Bench = benchroot::SharedArray<Prepare>;

// The used chunks' sectors of LUN 0's first CAT zone, read one by one.
uint64_t readUsedSectors(double& seconds)
{
    CATLookupTable& t = clt();
    const uint32_t zone = t.zoneList[0][0];
    const uint32_t cpz = CATLookupTable::chunksPerZone.load();
    const uint32_t spc = CATLookupTable::numberOfSectorsPerChunk.load();
    uint64_t sectors = 0;
    const auto start = Clock::now();
    for (uint32_t k = 0; k < cpz; ++k) {
        if (!t.IsChunkUsed(0, k))
            continue;
        const uint32_t first = k * spc;
        const uint32_t count = k == cpz - 1 ? t.sectorsPerZone - first : spc;
        for (uint32_t s = 0; s < count; ++s) {
            DataWindow window(512, 0, 512);
            IOTracker iot(IOTracker::READ_ONLY);
            (void)ZoneManager::GetInstance()->ReadData(zone, (first + s) * 512, window, iot);
            iot.commitIfDirty();
            ++sectors;
        }
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return sectors;
}

// Units per second of ours and of the peer, and ours over the peer's as `ratio`.
void setRates(benchmark::State& state, double units, double ours, double peer, const char* unit, const char* peerUnit,
              const char* ratio)
{
    const double n = units * double(state.iterations());
    state.counters[unit] = ours > 0 ? n / ours : 0;
    state.counters[peerUnit] = peer > 0 ? n / peer : 0;
    state.counters[ratio] = ours > 0 && peer > 0 ? (n / ours) / (n / peer) : 0;
}

// A check of the map, timed (check(seconds) is false when it failed, with
// its reason), beside the used chunks' sectors read alone.
template <class Check>
void checkBesideZoneReads(benchmark::State& state, Check check)
{
    if (!Bench::get().usable(state))
        return;
    double ours = 0, peer = 0;
    uint64_t entries = 0;
    for (auto _ : state) {
        double q = 0;
        std::string failure;
        if (!check(q, failure)) {
            state.SkipWithError(failure.c_str());
            return;
        }
        double p = 0;
        entries = readUsedSectors(p) * clt().catEntriesPerSector;
        ours += q;
        peer += p;
        state.SetIterationTime(q);
    }
    setRates(state, double(entries), ours, peer, "entries_per_s", "zoneread_entries_per_s", "vs_zoneread");
}

void BM_ExternalCheck(benchmark::State& state)
{
    checkBesideZoneReads(state, [](double& seconds, std::string& failure) {
        std::ostringstream out;
        const auto start = Clock::now();
        const StatusCode rc = clt().externalConsistencyCheck(out);
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        failure = "the check failed";
        return rc == StatusCode::Success;
    });
}
BENCHMARK(BM_ExternalCheck)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);


// Lines of text that start with prefix.
size_t linesStarting(const std::string& text, const char* prefix)
{
    size_t n = 0;
    const size_t len = std::strlen(prefix);
    for (size_t at = 0; at < text.size();) {
        if (text.compare(at, len, prefix) == 0)
            ++n;
        const size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            break;
        at = nl + 1;
    }
    return n;
}

constexpr uint32_t kDumpStep = 514;

// The CAT sectors that hold the entries of clusters [first, first + n), in one read.
bool readEntrySectors(uint64_t first, uint32_t n)
{
    CATLookupTable& t = clt();
    const uint32_t perSector = t.catEntriesPerSector;
    const uint32_t sector = uint32_t(first / perSector);
    const uint32_t sectors = uint32_t((first % perSector + n + perSector - 1) / perSector);
    DataWindow window(sectors * 512, 0, sectors * 512);
    IOTracker iot(IOTracker::READ_ONLY);
    const StatusCode rc = ZoneManager::GetInstance()->ReadData(t.zoneList[0][0], uint64_t(sector) * 512, window, iot);
    iot.commitIfDirty();
    return rc == StatusCode::Success;
}

void BM_DumpClt(benchmark::State& state)
{
    if (!Bench::get().usable(state))
        return;
    double ours = 0, peer = 0;
    for (auto _ : state) {
        uint64_t lines = 0;
        double q = 0;
        for (uint64_t c = 0; c < kMappedClusters; c += kDumpStep) {
            const uint32_t n = uint32_t(std::min<uint64_t>(kDumpStep, kMappedClusters - c));
            const std::string line = "dumpclt 0 " + std::to_string(c * 8) + " " + std::to_string(n);
            std::ostringstream out;
            const auto start = Clock::now();
            const int rc = ConsoleCommand::ExecuteCommandLine(line.c_str(), out);
            q += std::chrono::duration<double>(Clock::now() - start).count();
            const std::string text = out.str();
            if (rc != 0 || text.find("CLT Lookup failed") != std::string::npos) {
                state.SkipWithError(("dumpclt failed: " + text.substr(0, 200)).c_str());
                return;
            }
            lines += linesStarting(text, "LBA: ");
        }
        if (lines != kMappedClusters) {
            state.SkipWithError("dumpclt left out entries");
            return;
        }
        const auto start = Clock::now();
        for (uint64_t c = 0; c < kMappedClusters; c += kDumpStep) {
            if (!readEntrySectors(c, uint32_t(std::min<uint64_t>(kDumpStep, kMappedClusters - c)))) {
                state.SkipWithError("the zone read failed");
                return;
            }
        }
        const double p = std::chrono::duration<double>(Clock::now() - start).count();
        ours += q;
        peer += p;
        state.SetIterationTime(q);
    }
    setRates(state, double(kMappedClusters), ours, peer, "entries_per_s", "zoneread_entries_per_s", "vs_zoneread");
}
BENCHMARK(BM_DumpClt)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// What the process writes to its standard output while it lives (the
// console report of "metacheck"), kept in a file instead.
class StdoutToFile
{
public:
    StdoutToFile() : m_file(std::tmpfile())
    {
        std::fflush(stdout);
        m_saved = dup(STDOUT_FILENO);
        dup2(fileno(m_file), STDOUT_FILENO);
    }
    ~StdoutToFile()
    {
        if (m_saved >= 0) {
            restore();
        }
        std::fclose(m_file);
    }
    std::string text()
    {
        restore();
        std::string out;
        std::rewind(m_file);
        char buffer[4096];
        for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, m_file)) > 0;)
            out.append(buffer, got);
        return out;
    }

private:
    void restore()
    {
        if (m_saved < 0)
            return;
        std::cout.flush();
        std::fflush(stdout);
        dup2(m_saved, STDOUT_FILENO);
        close(m_saved);
        m_saved = -1;
    }
    std::FILE* m_file;
    int m_saved = -1;
};

void BM_MetacheckExtCatm(benchmark::State& state)
{
    checkBesideZoneReads(state, [](double& seconds, std::string& failure) {
        std::ostringstream out;
        std::string report;
        int rc = 0;
        {
            StdoutToFile console;
            const auto start = Clock::now();
            rc = ConsoleCommand::ExecuteCommandLine("metacheck ext catm", out);
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
            report = console.text();
        }
        failure = "metacheck failed: " + report.substr(0, 300);
        return rc == 0 && report.find("CatManager:\n") != std::string::npos &&
               report.find("All checks passed.") != std::string::npos;
    });
}
BENCHMARK(BM_MetacheckExtCatm)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

constexpr uint32_t kDumpBytes = 1u << 20;

void BM_DumpLba(benchmark::State& state)
{
    if (!Bench::get().usable(state))
        return;
    // 1 MiB of random bytes at LBA 0, through the host path.
    std::vector<uint8_t> data(kDumpBytes);
    std::mt19937_64 random(7);
    for (size_t i = 0; i < data.size(); i += 8) {
        const uint64_t v = random();
        std::memcpy(&data[i], &v, 8);
    }
    if (LuAccessor(0).Write(DataBuffer{kDumpBytes, data.data()}, 0) != StatusCode::Success) {
        state.SkipWithError("the random data could not be written");
        return;
    }
    std::ostringstream expected;
    byteDump(data.data(), data.size(), expected);
    const std::string line = "dumplba 0 0 " + std::to_string(kDumpBytes / 512);
    double ours = 0, peer = 0;
    for (auto _ : state) {
        std::ostringstream out;
        auto start = Clock::now();
        const int rc = ConsoleCommand::ExecuteCommandLine(line.c_str(), out);
        const double q = std::chrono::duration<double>(Clock::now() - start).count();
        if (rc != 0 || out.str().find(expected.str()) == std::string::npos) {
            state.SkipWithError(("dumplba showed other bytes: " + out.str().substr(0, 200)).c_str());
            return;
        }
        std::vector<uint8_t> read(kDumpBytes);
        start = Clock::now();
        const StatusCode rd = LuAccessor(0).Read(DataBuffer{kDumpBytes, read.data()}, 0);
        const double p = std::chrono::duration<double>(Clock::now() - start).count();
        if (rd != StatusCode::Success || read != data) {
            state.SkipWithError("LuAccessor::Read gave other bytes");
            return;
        }
        ours += q;
        peer += p;
        state.SetIterationTime(q);
    }
    setRates(state, double(kDumpBytes), ours, peer, "bytes_per_s", "luread_bytes_per_s", "vs_luread");
}
BENCHMARK(BM_DumpLba)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
