// Throughput of the XOR engine (system calls 0x1A4D and 0x1A50) beside memcpy of the same
// number of bytes, and beside ISA-L's xor_gen and pq_gen when it is installed. The window/
// section measures the same parity through the firmware's window operations (XORWindow,
// XOR2DWindow over DataWindows of 32 KiB pool blocks), beside memcpy of as many bytes.
//
// Bytes counted are source bytes, as the console's XOR rate counts them. Every result carries
// vs_memcpy: its bytes per second over those of memcpy of as many bytes, measured just before
// in the same run. Each case runs with its buffers sharing their offset modulo 4 KiB and with
// them staggered, since parity over buffers that alias in the cache sets can be far slower.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "buffers/DataWindow.h"
#include "buffers/MemoryBlock.h"
#include "buffers/XOREngine.h"
#include "sim/XorEngine.h"
#include "sim/platform.h"

#ifdef OVU_HAVE_ISAL
#include <isa-l/raid.h>
#endif

namespace {

enum class Placement { Shared, Staggered };

const char* placementName(Placement p)
{
    return p == Placement::Shared ? "shared" : "staggered";
}

constexpr size_t kPage = 4096;
constexpr uint32_t kStripeBlock = 4096;

size_t roundUp(size_t v, size_t to)
{
    return (v + to - 1) / to * to;
}

// count buffers of length bytes in one low-arena block: each starts on a page, or (staggered)
// a different number of cache lines past it.
class Buffers {
public:
    Buffers(unsigned count, size_t length, Placement placement)
    {
        const size_t stride = roundUp(length, kPage) + kPage;
        base_ = static_cast<uint8_t*>(ovuMemalign(kPage, stride * count));
        if (base_ == nullptr)
            return;
        std::memset(base_, 0x5A, stride * count);
        for (unsigned i = 0; i < count; ++i) {
            const size_t skew = placement == Placement::Staggered ? (i * 17 * 64) % kPage : 0;
            uint8_t* b = base_ + i * stride + skew;
            for (size_t j = 0; j < length; j += 64)
                b[j] = static_cast<uint8_t>(i * 31 + j);
            ptrs_.push_back(b);
        }
    }
    ~Buffers() { ovuFree(base_); }
    Buffers(const Buffers&) = delete;
    Buffers& operator=(const Buffers&) = delete;

    bool ok() const { return base_ != nullptr; }
    uint8_t* operator[](size_t i) const { return ptrs_[i]; }

private:
    uint8_t* base_ = nullptr;
    std::vector<uint8_t*> ptrs_;
};

// memcpy's bytes per second for (bytes, placement), from its benchmark in this run.
std::map<std::pair<size_t, Placement>, double>& memcpyRates()
{
    static std::map<std::pair<size_t, Placement>, double> rates;
    return rates;
}

using Clock = std::chrono::steady_clock;

double memcpyRate(size_t bytes, Placement placement)
{
    auto found = memcpyRates().find({bytes, placement});
    if (found != memcpyRates().end())
        return found->second;
    // Run without its own benchmark (a filter left it out): time it here.
    Buffers b(2, bytes, placement);
    if (!b.ok())
        return 0;
    size_t reps = 0;
    const auto t0 = Clock::now();
    double elapsed = 0;
    do {
        std::memcpy(b[1], b[0], bytes);
        benchmark::ClobberMemory();
        ++reps;
        elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    } while (elapsed < 0.2);
    const double rate = static_cast<double>(bytes) * static_cast<double>(reps) / elapsed;
    memcpyRates()[{bytes, placement}] = rate;
    return rate;
}

// Times a benchmark loop by the wall clock, as memcpy's rate is timed.
class LoopTimer {
public:
    LoopTimer() : start_(Clock::now()) {}
    double seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

private:
    Clock::time_point start_;
};

// Sets the byte counters of a finished loop over bytes per iteration.
void report(benchmark::State& state, const LoopTimer& timer, size_t bytes, Placement placement)
{
    const double elapsed = timer.seconds();
    const double total = static_cast<double>(bytes) * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(total));
    const double peer = memcpyRate(bytes, placement);
    if (peer > 0 && elapsed > 0)
        state.counters["vs_memcpy"] = total / elapsed / peer;
}

void BM_Memcpy(benchmark::State& state, size_t bytes, Placement placement)
{
    Buffers b(2, bytes, placement);
    if (!b.ok()) {
        state.SkipWithError("low arena exhausted");
        return;
    }
    LoopTimer timer;
    for (auto _ : state) {
        std::memcpy(b[1], b[0], bytes);
        benchmark::ClobberMemory();
    }
    const double elapsed = timer.seconds();
    if (elapsed > 0)
        memcpyRates()[{bytes, placement}] =
            static_cast<double>(bytes) * static_cast<double>(state.iterations()) / elapsed;
    report(state, timer, bytes, placement);
}

// Chained requests of XORs, each of at most 32 elements. The engine takes eight sources an
// element: a wider XOR is eight into the destination, then the destination and up to seven
// more, its passes kept in one request.
struct ChainRequests {
    struct Request {
        std::vector<uint32_t> counts, dests, lengths;
        std::vector<XorChainRow> rows;
    };
    std::vector<Request> requests;

    void add(const std::vector<uint8_t*>& sources, uint8_t* dest, uint32_t length)
    {
        const size_t passes = xorPassesOf(static_cast<uint32_t>(sources.size()));
        if (requests.empty() || requests.back().counts.size() + passes > kXorChainMaxElements)
            requests.emplace_back();
        Request& r = requests.back();
        const uint32_t d = ovuAddr32(dest);
        for (size_t next = 0; next < sources.size();) {
            XorChainRow row{};
            uint32_t k = 0;
            if (next > 0)
                row.source[k++] = d;
            while (k < kXorChainRowSources && next < sources.size())
                row.source[k++] = ovuAddr32(sources[next++]);
            r.rows.push_back(row);
            r.counts.push_back(k);
            r.dests.push_back(d);
            r.lengths.push_back(length);
        }
    }

    long submit() const
    {
        for (const Request& r : requests) {
            const long result =
                ovuSyscall(kXorChainedSyscall, static_cast<uint32_t>(r.counts.size()),
                           r.counts.data(), r.rows.data(), r.dests.data(), r.lengths.data());
            if (result != kXorDone)
                return result;
        }
        return kXorDone;
    }
};

// Row parity of n sources: one single request, or past eight sources one chained request of
// passes.
class RowRequest {
public:
    RowRequest(const std::vector<uint8_t*>& sources, uint8_t* dest, size_t length)
        : length_(static_cast<uint32_t>(length)), dest_(ovuAddr32(dest))
    {
        for (uint8_t* s : sources)
            addresses_.push_back(ovuAddr32(s));
        if (sources.size() > kXorEngineMaxSources)
            passes_.add(sources, dest, length_);
    }

    long submit() const
    {
        if (!passes_.requests.empty())
            return passes_.submit();
        return ovuSyscall(kXorSingleSyscall, static_cast<uint32_t>(addresses_.size()),
                          addresses_.data(), dest_, length_);
    }

private:
    uint32_t length_;
    uint32_t dest_;
    std::vector<uint32_t> addresses_;
    ChainRequests passes_;
};

void BM_RowParity(benchmark::State& state, unsigned n, size_t length, Placement placement)
{
    Buffers b(n + 1, length, placement);
    if (!b.ok()) {
        state.SkipWithError("low arena exhausted");
        return;
    }
    std::vector<uint8_t*> sources;
    for (unsigned i = 0; i < n; ++i)
        sources.push_back(b[i]);
    const RowRequest row(sources, b[n], length);
    LoopTimer timer;
    for (auto _ : state) {
        const long r = row.submit();
        if (r != kXorDone) {
            state.SkipWithError(xorEngineResultName(r));
            return;
        }
        benchmark::ClobberMemory();
    }
    report(state, timer, n * length, placement);
}

// The diagonal parity of a dual-parity stripe in chained requests: inputs are the n data
// columns and the row parity (m = n + 1), read as 4096-byte lines in groups of q = n lines;
// block g*q + k of the diagonal parity is the XOR over r < q of input (r + k) mod m, line
// g*q + r. The columns' length must be a whole number of groups.
bool buildDiagonal(ChainRequests& chain, const std::vector<uint8_t*>& in, uint8_t* diag,
                   size_t length)
{
    const unsigned m = static_cast<unsigned>(in.size());
    const unsigned q = m - 1;
    const size_t group = size_t{q} * kStripeBlock;
    if (q == 0 || length % group != 0)
        return false;
    for (size_t g = 0; g < length / group; ++g) {
        for (unsigned k = 0; k < q; ++k) {
            std::vector<uint8_t*> sources;
            for (unsigned r = 0; r < q; ++r)
                sources.push_back(in[(r + k) % m] + (g * q + r) * kStripeBlock);
            chain.add(sources, diag + (g * q + k) * kStripeBlock, kStripeBlock);
        }
    }
    return true;
}

// Two groups of lines per column: 32 KiB columns for four data columns.
size_t rdpLength(unsigned n)
{
    return size_t{2} * n * kStripeBlock;
}

// Row plus diagonal parity: the row request, then the diagonal's chained requests.
void BM_RowDiagonalParity(benchmark::State& state, unsigned n, Placement placement)
{
    const size_t length = rdpLength(n);
    Buffers b(n + 2, length, placement);
    if (!b.ok()) {
        state.SkipWithError("low arena exhausted");
        return;
    }
    std::vector<uint8_t*> inputs;
    for (unsigned i = 0; i < n; ++i)
        inputs.push_back(b[i]);
    const RowRequest row(inputs, b[n], length);
    inputs.push_back(b[n]);
    ChainRequests diagonal;
    if (!buildDiagonal(diagonal, inputs, b[n + 1], length)) {
        state.SkipWithError("columns are not whole groups of lines");
        return;
    }
    LoopTimer timer;
    for (auto _ : state) {
        long r = row.submit();
        if (r == kXorDone)
            r = diagonal.submit();
        if (r != kXorDone) {
            state.SkipWithError(xorEngineResultName(r));
            return;
        }
        benchmark::ClobberMemory();
    }
    report(state, timer, n * length, placement);
}

#ifdef OVU_HAVE_ISAL
void BM_IsalXorGen(benchmark::State& state, unsigned n, size_t length, Placement placement)
{
    Buffers b(n + 1, length, placement);
    if (!b.ok()) {
        state.SkipWithError("low arena exhausted");
        return;
    }
    std::vector<void*> array;
    for (unsigned i = 0; i <= n; ++i)
        array.push_back(b[i]);
    LoopTimer timer;
    for (auto _ : state) {
        if (xor_gen(static_cast<int>(n + 1), static_cast<int>(length), array.data()) != 0) {
            state.SkipWithError("xor_gen failed");
            return;
        }
        benchmark::ClobberMemory();
    }
    report(state, timer, n * length, placement);
}

void BM_IsalPqGen(benchmark::State& state, unsigned n, Placement placement)
{
    const size_t length = rdpLength(n);
    Buffers b(n + 2, length, placement);
    if (!b.ok()) {
        state.SkipWithError("low arena exhausted");
        return;
    }
    std::vector<void*> array;
    for (unsigned i = 0; i < n + 2; ++i)
        array.push_back(b[i]);
    LoopTimer timer;
    for (auto _ : state) {
        if (pq_gen(static_cast<int>(n + 2), static_cast<int>(length), array.data()) != 0) {
            state.SkipWithError("pq_gen failed");
            return;
        }
        benchmark::ClobberMemory();
    }
    report(state, timer, n * length, placement);
}
#endif

// Firmware level: n column windows over stores of 32 KiB pool blocks, as the zone layer
// hands them to the XOR engine, and their parity windows.
class ColumnWindows {
public:
    ColumnWindows(unsigned count, uint32_t length)
    {
        for (unsigned i = 0; i < count; ++i) {
            windows_.push_back(std::make_unique<DataWindow>(length, 0, length));
            std::vector<uint8_t> bytes(length, static_cast<uint8_t>(0x5A + i));
            DataBuffer buf{length, bytes.data()};
            windows_.back()->Write(buf);
            ptrs_.push_back(windows_.back().get());
        }
    }
    DataWindow** columns() { return ptrs_.data(); }
    DataWindow& operator[](size_t i) { return *ptrs_[i]; }

private:
    std::vector<std::unique_ptr<DataWindow>> windows_;
    std::vector<DataWindow*> ptrs_;
};

void CreatePools()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    ObjectPool<MemoryBlock>::CreatePool(512, nullptr);
    ObjectPool<DataStore>::CreatePool(256, nullptr);
    ObjectPool<DataWindow::DataPane>::CreatePool(4096, nullptr);
}

// Row parity of n windows through chained requests.
void BM_WindowRowParity(benchmark::State& state, unsigned n, uint32_t length)
{
    CreatePools();
    ColumnWindows w(n + 1, length);
    LoopTimer timer;
    for (auto _ : state) {
        const StatusCode status = XORWindow(w[n], w.columns(), n);
        if (status != StatusCode::Success) {
            state.SkipWithError(status.Dump().c_str());
            return;
        }
        benchmark::ClobberMemory();
    }
    report(state, timer, size_t{n} * length, Placement::Shared);
}

// Row plus diagonal parity of n windows: the diagonal windows are built anew each time.
void BM_WindowRowDiagonalParity(benchmark::State& state, unsigned n)
{
    CreatePools();
    const uint32_t length = static_cast<uint32_t>(rdpLength(n));
    ColumnWindows w(n + 2, length);
    LoopTimer timer;
    for (auto _ : state) {
        const StatusCode status = XOR2DWindow(w[n], w[n + 1], w.columns(), n, kStripeBlock);
        if (status != StatusCode::Success) {
            state.SkipWithError(status.Dump().c_str());
            return;
        }
        benchmark::ClobberMemory();
    }
    report(state, timer, size_t{n} * length, Placement::Shared);
}

std::string sizeName(size_t length)
{
    return length >= (size_t{1} << 20) ? std::to_string(length >> 20) + "MiB"
                                       : std::to_string(length >> 10) + "KiB";
}

void registerAll()
{
    const Placement placements[] = {Placement::Shared, Placement::Staggered};
    for (size_t length : {size_t{32768}, size_t{1} << 20}) {
        for (unsigned n : {2u, 3u, 4u, 8u, 10u}) {
            for (Placement p : placements) {
                const std::string head = "row/" + std::to_string(n) + "x" + sizeName(length) +
                                         "/" + placementName(p) + "/";
                benchmark::RegisterBenchmark((head + "memcpy").c_str(), BM_Memcpy, n * length, p)
                    ->UseRealTime();
                benchmark::RegisterBenchmark((head + "engine").c_str(), BM_RowParity, n, length, p)
                    ->UseRealTime();
#ifdef OVU_HAVE_ISAL
                benchmark::RegisterBenchmark((head + "isal_xor_gen").c_str(), BM_IsalXorGen, n,
                                             length, p)
                    ->UseRealTime();
#endif
            }
        }
    }
    for (unsigned n = 4; n <= 10; ++n) {
        for (Placement p : placements) {
            const std::string head = "row_diagonal/" + std::to_string(n) + "x" +
                                     sizeName(rdpLength(n)) + "/" + placementName(p) + "/";
            benchmark::RegisterBenchmark((head + "memcpy").c_str(), BM_Memcpy, n * rdpLength(n), p)
                ->UseRealTime();
            benchmark::RegisterBenchmark((head + "engine").c_str(), BM_RowDiagonalParity, n, p)
                ->UseRealTime();
#ifdef OVU_HAVE_ISAL
            benchmark::RegisterBenchmark((head + "isal_pq_gen").c_str(), BM_IsalPqGen, n, p)
                ->UseRealTime();
#endif
        }
    }

    // The firmware's window operations, each beside memcpy of the bytes it reads.
    for (size_t length : {size_t{32768}, size_t{1} << 20}) {
        for (unsigned n : {2u, 4u, 10u}) {
            const std::string head =
                "window/row/" + std::to_string(n) + "x" + sizeName(length) + "/";
            benchmark::RegisterBenchmark((head + "memcpy").c_str(), BM_Memcpy, n * length,
                                         Placement::Shared)
                ->UseRealTime();
            benchmark::RegisterBenchmark((head + "XORWindow").c_str(), BM_WindowRowParity, n,
                                         static_cast<uint32_t>(length))
                ->UseRealTime();
        }
    }
    for (unsigned n : {4u, 10u}) {
        const std::string head =
            "window/row_diagonal/" + std::to_string(n) + "x" + sizeName(rdpLength(n)) + "/";
        benchmark::RegisterBenchmark((head + "memcpy").c_str(), BM_Memcpy, n * rdpLength(n),
                                     Placement::Shared)
            ->UseRealTime();
        benchmark::RegisterBenchmark((head + "XOR2DWindow").c_str(), BM_WindowRowDiagonalParity, n)
            ->UseRealTime();
    }
}

}   // namespace

int main(int argc, char** argv)
{
    xorEngineInstall();
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
