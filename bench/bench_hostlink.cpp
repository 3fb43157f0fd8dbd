// The host target driver's stand-in against its peers, each pair in the same run:
//   BM_RingRoundTrip: a command put into the command ring by the kernel's side,
//     taken by a process thread that answers it in the response ring, and the
//     answer taken back; beside it the same exchange through two of the
//     stand-in's message queues. "vs_msgq" is the ring's rate over the queues'.
//   BM_KernelAllocator/<bytes>: the kernel allocator's allocate and free in the
//     journal-buffer partition, with up to 64 buffers live, beside malloc and free of
//     the same size. "vs_malloc" is our rate over malloc's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench/BenchRoot.h"
#include "sim/HostLink.h"
#include "sim/SimControl.h"
#include "sim/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

uint32_t load(uint32_t& w) { return std::atomic_ref<uint32_t>(w).load(std::memory_order_acquire); }
void store(uint32_t& w, uint32_t v) { std::atomic_ref<uint32_t>(w).store(v, std::memory_order_release); }

class Bench {
public:
    static Bench& get()
    {
        static Bench b;
        return b;
    }
    bool ok() const { return ok_; }
    ~Bench()
    {
        simStop();
    }

private:
    Bench()
    {
        root_ = benchroot::makeShmRoot("hostlink");
        ok_ = simStart(root_.c_str()) && simHostCommandRing() != nullptr;
        if (!ok_) std::fprintf(stderr, "bench_hostlink: cannot start the stand-in on %s\n", root_.c_str());
    }
    benchroot::ShmRoot root_;
    bool ok_ = false;
};

// The process's side: takes each command of the ring and answers it in the response ring.
void answerCommands(std::atomic<bool>& stop)
{
    SimCommandRing& ring = *simHostCommandRing();
    SimResponseRing& responses = *simHostResponseRing();
    SEM_ID commandSem = semOpen(kSimCommandSemName, SEM_TYPE_BINARY, 0, 0, 0);
    SEM_ID responseSem = semOpen(kSimResponseSemName, SEM_TYPE_BINARY, 0, 0, 0);
    while (!stop.load(std::memory_order_relaxed)) {
        if (load(ring.busy) && load(ring.insert) != ring.remove) store(ring.remove, (ring.remove + 1) % kSimRingSlots);
        if (load(ring.insert) == ring.remove) {
            store(ring.busy, 0);
            semTake(commandSem, 6);
            continue;
        }
        store(ring.busy, 1);
        const SimTdCommand& c = ring.slots[ring.remove];
        const uint32_t at = responses.insert;
        SimTdResponse& r = responses.slots[at];
        std::memset(&r, 0, sizeof r);
        r.transId = c.transId;
        responses.lengths[at] = sizeof r;
        store(responses.insert, (at + 1) % kSimRingSlots);
        semGive(responseSem);
    }
}

// The same exchange through two message queues.
void answerMessages(MSG_Q_ID in, MSG_Q_ID out, std::atomic<bool>& stop)
{
    SimTdCommand c;
    while (!stop.load(std::memory_order_relaxed)) {
        if (msgQReceive(in, reinterpret_cast<char*>(&c), sizeof c, 6) != sizeof c) continue;
        SimTdResponse r{};
        r.transId = c.transId;
        msgQSend(out, reinterpret_cast<const char*>(&r), sizeof r, WAIT_FOREVER, MSG_PRI_NORMAL);
    }
}

void BM_RingRoundTrip(benchmark::State& state)
{
    if (!Bench::get().ok()) {
        state.SkipWithError("no stand-in");
        return;
    }
    std::atomic<bool> stop{false};
    MSG_Q_ID toProcess = msgQCreate(kSimRingSlots, sizeof(SimTdCommand), MSG_Q_FIFO);
    MSG_Q_ID toKernel = msgQCreate(kSimRingSlots, sizeof(SimTdResponse), MSG_Q_FIFO);
    std::thread ringSide([&] { answerCommands(stop); });
    std::thread queueSide([&] { answerMessages(toProcess, toKernel, stop); });
    SimTdCommand c{};
    c.flags = kSimTdRead;
    SimTdResponse r;
    double ours = 0, peer = 0;
    for (auto _ : state) {
        ++c.transId;
        const auto t0 = Clock::now();
        const bool put = simHostPutCommand(c);
        const bool took = put && simHostTakeResponse(r, 600);
        const auto t1 = Clock::now();
        const bool sent = msgQSend(toProcess, reinterpret_cast<const char*>(&c), sizeof c, WAIT_FOREVER,
                                   MSG_PRI_NORMAL) == OK;
        SimTdResponse q;
        const bool got = sent && msgQReceive(toKernel, reinterpret_cast<char*>(&q), sizeof q, 600) == sizeof q;
        const auto t2 = Clock::now();
        if (!took || r.transId != c.transId || !got || q.transId != c.transId) {
            state.SkipWithError("a round trip lost its answer");
            break;
        }
        const double ring = std::chrono::duration<double>(t1 - t0).count();
        ours += ring;
        peer += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(ring);
    }
    stop = true;
    ringSide.join();
    queueSide.join();
    msgQDelete(toProcess);
    msgQDelete(toKernel);
    const double n = double(state.iterations());
    state.counters["round_trips_per_s"] = ours > 0 ? n / ours : 0;
    state.counters["msgq_round_trips_per_s"] = peer > 0 ? n / peer : 0;
    state.counters["vs_msgq"] = ours > 0 ? peer / ours : 0;
}
BENCHMARK(BM_RingRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_KernelAllocator(benchmark::State& state)
{
    if (!Bench::get().ok()) {
        state.SkipWithError("no stand-in");
        return;
    }
    constexpr uint32_t kJournalBytes = 0x1700200;
    const auto bytes = static_cast<uint32_t>(state.range(0));
    auto* partition = static_cast<uint8_t*>(ovuMemalign(512, kJournalBytes));
    WbAllocatorRegion* region = simHostAllocatorRegion();
    region->partition = ovuAddr32(partition);
    region->size = kJournalBytes;
    region->otherSide = 0;
    wbFormat(partition, kJournalBytes);

    // A small working set, as a journal of queued writes would hold: 64
    // buffers, or as many as half the partition holds.
    const size_t working = std::min<size_t>(64, (kJournalBytes / 512) / wbUnitsFor(bytes) / 2);
    std::vector<uint32_t> live(working, 0);
    std::vector<void*> heap(working, nullptr);
    size_t i = 0;
    double ours = 0, peer = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (live[i]) simHostFreeWriteBuffer(live[i], bytes);
        live[i] = simHostAllocateWriteBuffer(bytes, NO_WAIT);
        const auto t1 = Clock::now();
        std::free(heap[i]);
        heap[i] = std::malloc(bytes);
        benchmark::DoNotOptimize(heap[i]);
        const auto t2 = Clock::now();
        if (!live[i]) {
            state.SkipWithError("the partition ran out");
            break;
        }
        const double q = std::chrono::duration<double>(t1 - t0).count();
        ours += q;
        peer += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(q);
        i = (i + 1) % live.size();
    }
    for (size_t k = 0; k < live.size(); ++k) {
        if (live[k]) simHostFreeWriteBuffer(live[k], bytes);
        std::free(heap[k]);
    }
    region->partition = 0;
    ovuFree(partition);
    const double n = double(state.iterations());
    state.counters["pairs_per_s"] = ours > 0 ? n / ours : 0;
    state.counters["malloc_pairs_per_s"] = peer > 0 ? n / peer : 0;
    state.counters["vs_malloc"] = ours > 0 ? peer / ours : 0;
}
BENCHMARK(BM_KernelAllocator)->ArgName("bytes")->Arg(4096)->Arg(512 * 1024)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
