// Host I/O end to end against its peers, each in the same run on an array
// started in /dev/shm with the map and one LUN:
//   ours: commands of the stand-in's in-process host on the fast path (the
//     command ring), write data staged in the journal partition as the kernel
//     stages it, answers taken from the response ring and read data copied
//     out of the scatter-gather list;
//   vs_file: the same I/O by pwrite/pread on one file in /dev/shm;
//   vs_catm: the same I/O by CATManager::LockAndWriteData/LockAndReadData on
//     as many threads as commands in flight.
// BM_RandomWrite4K/<depth>: 4 KiB writes at random 4 KiB slots of 64 MiB,
//   depth 1 and 32 (IOPS, p99 latency in microseconds of ours; no_safe_pct:
//   writes that found no free safe tag and were answered after their disk
//   write; drive_flushes: flushes of all drives while ours ran, to the end of
//   the J1 drain).
// BM_SequentialWrite512K, BM_SequentialRead512K: 512 KiB pieces over 32 MiB
//   (MiB/s). "vs_<peer>" is our rate over the peer's.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "bench/BenchHostWrite.h"
#include "bench/BenchRoot.h"
#include "buffers/DataStore.h"
#include "cat/CATManager.h"
#include "disk/DiskManager.h"
#include "host/HRManager.h"
#include "host/HostRequest.h"
#include "host/J1Tag.h"
#include "host/TargetDriverFormats.h"
#include "sim/HostLink.h"
#include "system/SystemManager.h"

namespace {

using Clock = std::chrono::steady_clock;

// One slot is 8 blocks of 512 bytes, so the random area ends at block 16384 * 8 = 131072, which is
// 64 MiB. The sequential pieces begin exactly there and never overlap the random writes.
constexpr uint64_t kSlots = 16384;             // 4 KiB slots: 64 MiB
constexpr uint64_t kSequentialLba = kSlots * 8;  // the 512 KiB pieces follow
constexpr uint32_t kPieces = 64;               // 32 MiB
constexpr int kWait = 60000;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The array, the LUN and the peer's file, shared by all three benchmarks of this program. What one
// benchmark writes is still there for the next.
class Bench
{
public:
    // The static is built on the first call, so the array starts inside the first benchmark that
    // runs and its cost stays out of the timed sections. A failed start is remembered in m_ok and
    // not tried again.
    static Bench& get()
    {
        static Bench b;
        return b;
    }
    bool ok() const { return m_ok; }
    int fd() const { return m_fd; }

private:
    Bench()
    {
        m_root = benchroot::makeShmRoot("host");
        // The && matters: the media state is asked only once the array has started.
        m_ok = benchroot::startArrayWithMap(m_root, "bench_host", 2, 12ull << 30, 1) &&
               HRManager::GetInstance()->isMediaReady();
        if (!m_ok)
            std::fprintf(stderr, "bench_host: the host path did not start\n");
        // The file lies under the same shm root as the array's files, so both sides write to
        // memory. If the open fails, m_fd is -1 and the peer's first pwrite or pread reports the
        // failure.
        m_fd = ::open((m_root + "/peer.file").c_str(), O_RDWR | O_CREAT, 0600);
        // Registered after the start: exit handlers run in reverse order, so static objects whose
        // construction finished before this line are destroyed after the drain.
        std::atexit([] { SystemManager::GetInstance()->drainHostWrites(); });
    }
    benchroot::ShmRoot m_root;
    bool m_ok = false;
    int m_fd = -1;
};

// Since 4096 * 7 is a multiple of 256, i * 7 alone would make every 4 KiB block the same. Adding i
// / 4096 shifts each block by one: with seed 1, byte 0 is 131 and byte 4096 is 132.
std::vector<uint8_t> pattern(uint32_t bytes, uint32_t seed)
{
    std::vector<uint8_t> b(bytes);
    for (uint32_t i = 0; i < bytes; ++i)
        b[i] = uint8_t(seed * 131 + i * 7 + i / 4096);
    return b;
}

// ---- ours: the in-process host on the fast path ----

uint32_t gTransId = 0;

bool putWrite(uint64_t lba, const std::vector<uint8_t>& data, uint32_t transId)
{
    return benchhost::putWrite(lba, data, transId, kWait);
}

// Takes whichever answer comes next, not that of a given command; a caller with several in flight
// matches r.transId itself. A timeout and a nonzero status both count as failure.
bool takeAnswer(SimTdResponse& r) { return simHostTakeResponse(r, kWait) && r.status == 0; }

bool hostRead(uint64_t lba, uint32_t blocks, std::vector<uint8_t>& out)
{
    SimTdCommand c{};
    c.flags = TD_FLAG_READ;
    c.lba = lba;
    c.numBlks = blocks;
    c.dataLen = blocks * 512;
    // The counter needs no lock because only the benchmark's own thread sends commands; the pool
    // threads of onThreads run peers, which use no transaction ids.
    c.transId = ++gTransId;
    SimTdResponse r{};
    // The order is fixed: the data is copied out only after a good answer. The size check turns a
    // short transfer into a failure, as 1024 blocks must give 524288 bytes.
    return simHostPutCommand(c) && takeAnswer(r) && simHostCopySgData(out) && out.size() == size_t(blocks) * 512;
}

// ---- the CAT manager peer ----

bool catmWrite(uint64_t lba, const std::vector<uint8_t>& data)
{
    const uint32_t bytes = uint32_t(data.size());
    // Allocating and filling the store is part of each call, so it counts in the peer's time.
    DataStore* store = new DataStore(1, bytes);
    {
        DataWindow window(*store, 0, bytes);
        DataBuffer in{bytes, const_cast<uint8_t*>(data.data())};
        window.Write(in);
    }
    ClientRequest request;
    request.lba = lba;
    request.lun = 0;
    request.length = bytes / 512;
    request.writeData = store;
    const StatusCode rc = CATManager::GetInstance()->LockAndWriteData(request);
    // A pointer still set after the call means the reference is still held here and has to be
    // dropped; a cleared one must not be released again.
    if (request.writeData != nullptr)
        request.writeData->DecRef();
    return rc == StatusCode::Success;
}

bool catmRead(uint64_t lba, uint32_t blocks, std::vector<uint8_t>& out)
{
    ClientRequest request;
    request.lba = lba;
    request.lun = 0;
    request.length = blocks;
    const StatusCode rc = CATManager::GetInstance()->LockAndReadData(request);
    if (rc == StatusCode::Success) {
        out.resize(size_t(blocks) * 512);
        DataBuffer buffer{uint32_t(out.size()), out.data()};
        request.dataWindow.Read(buffer, 0, buffer.length);
    }
    // Commits on failure too, and only after the bytes have been copied out of the request's
    // window.
    request.tracker.commit();
    return rc == StatusCode::Success;
}

// Runs body(i) for i in [0, count) on `threads` threads; the elapsed time.
template <typename Body>
double onThreads(uint32_t threads, uint32_t count, Body body, std::atomic<bool>& failed)
{
    // Threads draw indices from one counter, so each index runs exactly once, in no fixed order
    // across threads. Every thread stops on its first index past the end: 32 threads over 8000
    // items leave the counter at 8032. A failure is recorded but does not stop the others. The
    // time includes starting and joining the threads.
    std::atomic<uint32_t> next{0};
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> pool;
    for (uint32_t t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (uint32_t i; (i = next.fetch_add(1)) < count;)
                if (!body(i))
                    failed = true;
        });
    for (std::thread& t : pool)
        t.join();
    return seconds(Clock::now() - start);
}

void BM_RandomWrite4K(benchmark::State& state)
{
    Bench& b = Bench::get();
    if (!b.ok()) {
        state.SkipWithError("no array");
        return;
    }
    const uint32_t depth = uint32_t(state.range(0));
    const uint32_t count = depth == 1 ? 2000 : 8000;
    // Seeding with the depth gives the same slots on every run, and all three contenders write
    // that one list. A slot may occur more than once.
    std::mt19937 random(depth);
    std::vector<uint64_t> slots(count);
    for (uint64_t& s : slots)
        s = random() % kSlots;
    const std::vector<uint8_t> data = pattern(4096, depth);
    for (auto _ : state) {
        // Ours, `depth` in flight.
        J1Tag* j1 = J1Tag::GetInstance();
        // These are running totals, so the run's share is the difference taken after the drain.
        const uint32_t small0 = j1->mSmallPackets, noTags0 = j1->mNoTags;
        const uint32_t flushes0 = DiskManager::GetInstance()->GetTiming(DiskManager::FlushDriveCacheTiming).count;
        std::map<uint32_t, Clock::time_point> sent;
        std::vector<double> latencies;
        bool failed = false;
        const Clock::time_point start = Clock::now();
        for (uint32_t i = 0; i < count && !failed; ++i) {
            // Keeps at most `depth` commands unanswered: with the window full, one answer must
            // come in before the next send. Answers may arrive out of order, so the send time is
            // looked up by id. After a failure the latencies no longer matter, as the run is
            // skipped.
            while (sent.size() >= depth && !failed) {
                SimTdResponse r{};
                failed = !takeAnswer(r);
                latencies.push_back(seconds(Clock::now() - sent[r.transId]) * 1e6);
                sent.erase(r.transId);
            }
            const uint32_t id = ++gTransId;
            // Stamped before the write is put, so the latency includes staging its data.
            sent[id] = Clock::now();
            // Testing failed first keeps an error from the loop above and sends nothing more.
            failed = failed || !putWrite(slots[i] * 8, data, id);
        }
        // Collects the last commands still in flight; without this their latencies and time would
        // be missing.
        while (!sent.empty() && !failed) {
            SimTdResponse r{};
            failed = !takeAnswer(r);
            latencies.push_back(seconds(Clock::now() - sent[r.transId]) * 1e6);
            sent.erase(r.transId);
        }
        // The clock stops at the last answer, before the J1 wait. That wait keeps leftover journal
        // work from running during the peers' timing.
        const double ours = seconds(Clock::now() - start);
        J1Tag::GetInstance()->WaitForJ1Empty(J1Tag::J1Empty);
        const uint32_t small = j1->mSmallPackets - small0, noTags = j1->mNoTags - noTags0;
        const uint32_t flushes =
            DiskManager::GetInstance()->GetTiming(DiskManager::FlushDriveCacheTiming).count - flushes0;

        // One flag serves both peers, since onThreads only ever sets it.
        std::atomic<bool> peerFailed{false};
        const double file = onThreads(depth, count, [&](uint32_t i) {
            return ::pwrite(b.fd(), data.data(), data.size(), off_t(slots[i] * 4096)) == ssize_t(data.size());
        }, peerFailed);
        const double catm = onThreads(depth, count, [&](uint32_t i) { return catmWrite(slots[i] * 8, data); },
                                      peerFailed);
        if (failed || peerFailed) {
            state.SkipWithError("a write failed");
            return;
        }
        std::sort(latencies.begin(), latencies.end());
        state.SetIterationTime(ours);
        state.counters["IOPS"] = count / ours;
        // With 2000 sorted samples this is index 1980, with 8000 it is 7920; the index stays below
        // the size for any non-empty list.
        state.counters["p99_us"] = latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100];
        // All sides do the same number of writes, so the ratio of rates is the inverse ratio of
        // times: 0.5 s for the file against 2 s for ours gives 0.25.
        state.counters["vs_file"] = file / ours;
        state.counters["vs_catm"] = catm / ours;
        state.counters["no_safe_pct"] = small != 0 ? 100.0 * noTags / small : 0;
        state.counters["drive_flushes"] = flushes;
    }
}
// A single iteration suffices, as it already holds thousands of writes. Manual time makes the
// reported time ours alone, without the peers and the drain.
BENCHMARK(BM_RandomWrite4K)->Arg(1)->Arg(32)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The 32 MiB's counters; false (the run skipped) when anything failed.
bool sequentialResult(benchmark::State& state, bool failed, double ours, double file, double catm)
{
    if (failed) {
        state.SkipWithError("an I/O failed");
        return false;
    }
    state.SetIterationTime(ours);
    // 64 pieces of half a MiB are 32 MiB, so 0.1 s gives 320 MiB/s.
    state.counters["MiB/s"] = kPieces * 0.5 / ours;
    state.counters["vs_file"] = file / ours;
    state.counters["vs_catm"] = catm / ours;
    return true;
}

void BM_SequentialWrite512K(benchmark::State& state)
{
    Bench& b = Bench::get();
    if (!b.ok()) {
        state.SkipWithError("no array");
        return;
    }
    // Built ahead of the loop so that generating the patterns is not timed.
    std::vector<std::vector<uint8_t>> pieces;
    for (uint32_t p = 0; p < kPieces; ++p)
        pieces.push_back(pattern(512 * 1024, p));
    for (auto _ : state) {
        bool failed = false;
        const Clock::time_point start = Clock::now();
        for (uint32_t p = 0; p < kPieces && !failed; ++p) {
            SimTdResponse r{};
            // One command in flight: each piece of 1024 blocks is answered before the next is
            // sent, which is why the peers below run on one thread.
            failed = !putWrite(kSequentialLba + p * 1024, pieces[p], ++gTransId) || !takeAnswer(r);
        }
        const double ours = seconds(Clock::now() - start);
        J1Tag::GetInstance()->WaitForJ1Empty(J1Tag::J1Empty);
        std::atomic<bool> peerFailed{false};
        const double file = onThreads(1, kPieces, [&](uint32_t p) {
            // The file offset mirrors the LUN's layout: piece 0 starts at 64 MiB, just past the
            // random slots.
            return ::pwrite(b.fd(), pieces[p].data(), pieces[p].size(), off_t((kSlots * 4096) + p * 524288)) ==
                   ssize_t(pieces[p].size());
        }, peerFailed);
        const double catm = onThreads(1, kPieces, [&](uint32_t p) {
            return catmWrite(kSequentialLba + p * 1024, pieces[p]);
        }, peerFailed);
        if (!sequentialResult(state, failed || peerFailed, ours, file, catm))
            return;
    }
}
BENCHMARK(BM_SequentialWrite512K)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Reads what BM_SequentialWrite512K left on the LUN and in the file, so that one has to run
// earlier in the same process, as the registration order arranges. Run alone, the pread would meet
// the end of the file and the benchmark would be skipped.
void BM_SequentialRead512K(benchmark::State& state)
{
    Bench& b = Bench::get();
    if (!b.ok()) {
        state.SkipWithError("no array");
        return;
    }
    for (auto _ : state) {
        std::vector<uint8_t> out;
        bool failed = false;
        const Clock::time_point start = Clock::now();
        for (uint32_t p = 0; p < kPieces && !failed; ++p)
            failed = !hostRead(kSequentialLba + p * 1024, 1024, out);
        const double ours = seconds(Clock::now() - start);
        std::atomic<bool> peerFailed{false};
        // One buffer is enough only because the file peer runs on a single thread; more threads
        // would read into the same memory.
        std::vector<uint8_t> buffer(512 * 1024);
        const double file = onThreads(1, kPieces, [&](uint32_t p) {
            return ::pread(b.fd(), buffer.data(), buffer.size(), off_t((kSlots * 4096) + p * 524288)) ==
                   ssize_t(buffer.size());
        }, peerFailed);
        const double catm = onThreads(1, kPieces, [&](uint32_t p) {
            std::vector<uint8_t> data;
            return catmRead(kSequentialLba + p * 1024, 1024, data);
        }, peerFailed);
        if (!sequentialResult(state, failed || peerFailed, ours, file, catm))
            return;
    }
}
BENCHMARK(BM_SequentialRead512K)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
