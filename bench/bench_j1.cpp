// The J1 on a root in /dev/shm:
// - filing one new write (SetupTag) behind 1, 64, 1024 or 4095 queued streams
//   that it does not continue, so that every head is compared;
// - gathering a set of 64 streams (Coalesce);
// - the safe copy of a 4 KiB write: memcpy32 of the data into its PSRAM safe
//   buffer and the tag's buffer and marker into the image and the PSRAM copy,
//   beside memcpy of 4 KiB into the same safe buffer in the same run;
//   "vs_memcpy" is our rate over memcpy's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchRoot.h"
#include "buffers/DataStore.h"
#include "host/HostLbaTracker.h"
#include "host/HostRequest.h"
#include "host/J1Tag.h"
#include "host/TopEnd.h"
#include "pack/Memcpy32.h"
#include "platform/nvram.h"
#include "sim/Nvram.h"
#include "sim/SimControl.h"
#include "util/Trace.h"

namespace {

class Bench
{
public:
    static Bench& get()
    {
        static Bench b;
        return b;
    }

    bool ok() const { return ok_; }
    unsigned char* safeBuffers() const { return safeBuffers_; }


private:
    Bench()
    {
        root_ = benchroot::makeShmRoot("j1");
        simNvramInstall();
        if (!simStart(root_.c_str()) || nvram::GetInstance()->Initialize(false) != StatusCode::Success) {
            std::fprintf(stderr, "bench_j1: cannot start the stand-in on %s\n", root_.c_str());
            return;
        }
        Trace::SetEnabled(false);
        safeBuffers_ = nvram::GetInstance()->GetBuffer(NVRAM_ID_WJ_SECONDARY);
        ok_ = safeBuffers_ != nullptr && reset();
    }

public:
    // An empty J1 in asynchronous mode.
    static bool reset()
    {
        J1Tag* j1 = J1Tag::GetInstance();
        TopEnd::GetInstance()->clearOneAtATime();
        if (j1->Initialize(false) != StatusCode::Success || j1->LoadDiskPack() != StatusCode::Success)
            return false;
        // The load keeps what the areas hold for the journal's replay; the
        // cases start from none.
        J1Tag::resetTagCache(j1->pTagHeader, J1Tag::MAX_TAGS);
        j1->resetSafeArea();
        return true;
    }

private:
    benchroot::ShmRoot root_;
    unsigned char* safeBuffers_ = nullptr;
    bool ok_ = false;
};

// Requests of 8 sectors, each with its store, reused across iterations.
struct Writes
{
    explicit Writes(uint32_t count) : requests(count)
    {
        for (uint32_t i = 0; i < count; ++i) {
            ClientRequest& r = requests[i];
            r.lba = uint64_t(i) * 16;  // a cluster apart: never one stream
            r.length = 8;
            r.flags = ClientRequest::FLAG_VALID | ClientRequest::FLAG_WRITE;
            r.writeData = new DataStore(1, 8 * 512);
        }
    }
    ~Writes()
    {
        for (ClientRequest& r : requests)
            r.writeData->DecRef();
    }
    std::vector<ClientRequest> requests;
};

// Takes t out of the queue again as if it had never come.
void forget(J1Tag* j1, WJTAG* t)
{
    j1->lTagListMutex.LockExclusive();
    j1->UnhookTag(j1->pTagHeader, t);
    j1->mNumTags -= 1;
    j1->mNumStreams -= 1;
    j1->mNumUnsafeTags -= t->safeTag == 0 ? 1 : 0;
    j1->mUsedCapacity -= t->length * 512;
    j1->lTagListMutex.LockRelease();
    j1->FreeTag(t);
}

void BM_SetupTag(benchmark::State& state)
{
    Bench& bench = Bench::get();
    if (!bench.ok() || !Bench::reset()) {
        state.SkipWithError("stand-in not available");
        return;
    }
    J1Tag* j1 = J1Tag::GetInstance();
    const uint32_t queued = std::min<uint32_t>(uint32_t(state.range(0)), J1Tag::MAX_TAGS - 1);
    Writes writes(queued + 1);
    for (uint32_t i = 0; i < queued; ++i)
        if (j1->SetupTag(writes.requests[i], i, nullptr) == nullptr) {
            state.SkipWithError("SetupTag failed");
            return;
        }
    ClientRequest& next = writes.requests[queued];
    for (auto _ : state) {
        WJTAG* t = j1->SetupTag(next, queued, nullptr);
        state.PauseTiming();
        forget(j1, t);
        state.ResumeTiming();
    }
    Bench::reset();
}
BENCHMARK(BM_SetupTag)->ArgName("streams")->Arg(1)->Arg(64)->Arg(1024)->Arg(4096)->Unit(benchmark::kMicrosecond);

void BM_Coalesce64(benchmark::State& state)
{
    Bench& bench = Bench::get();
    if (!bench.ok()) {
        state.SkipWithError("stand-in not available");
        return;
    }
    J1Tag* j1 = J1Tag::GetInstance();
    Writes writes(PostWriteElem::kMaxTags);
    auto pwe = std::make_unique<PostWriteElem>();
    for (auto _ : state) {
        state.PauseTiming();
        Bench::reset();
        j1->mMaxSets = 0;
        for (uint32_t i = 0; i < PostWriteElem::kMaxTags; ++i)
            j1->SetupTag(writes.requests[i], i, nullptr);
        j1->WakeWorker(true);
        state.ResumeTiming();
        j1->Coalesce(*pwe, 4096);
        benchmark::DoNotOptimize(pwe->numTags);
    }
    if (pwe->numTags != PostWriteElem::kMaxTags)
        state.SkipWithError("the set did not hold 64 streams");
    Bench::reset();
    j1->mMaxSets = 8;
}
BENCHMARK(BM_Coalesce64)->Unit(benchmark::kMicrosecond);

void BM_SafeCopyVsMemcpy(benchmark::State& state)
{
    Bench& bench = Bench::get();
    if (!bench.ok() || !Bench::reset()) {
        state.SkipWithError("stand-in not available");
        return;
    }
    J1Tag* j1 = J1Tag::GetInstance();
    ClientRequest request;
    request.length = 8;
    request.flags = ClientRequest::FLAG_VALID | ClientRequest::FLAG_WRITE;
    WJTAG* image = j1->SetupPsramTag(request, 1);
    if (image == nullptr) {
        state.SkipWithError("no safe tag");
        return;
    }
    WJTAG* psram = j1->psramTwin(image);
    unsigned char* buffer = bench.safeBuffers();
    std::vector<unsigned char> source(J1Tag::SAFE_BUFFER_BYTES, 0x6B);
    double ours = 0;
    double peer = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        memcpy32(buffer, source.data(), J1Tag::SAFE_BUFFER_BYTES);
        image->buffer = ovuAddr32(buffer);
        image->marker = WJTAG::MARKER;
        memcpy32(psram, image, sizeof(WJTAG));
        benchmark::ClobberMemory();
        const auto t1 = std::chrono::steady_clock::now();
        std::memcpy(buffer, source.data(), J1Tag::SAFE_BUFFER_BYTES);
        benchmark::ClobberMemory();
        const auto t2 = std::chrono::steady_clock::now();
        const double o = std::chrono::duration<double>(t1 - t0).count();
        ours += o;
        peer += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(o);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * J1Tag::SAFE_BUFFER_BYTES);
    state.counters["vs_memcpy"] = ours > 0 ? peer / ours : 0;
    Bench::reset();
}
BENCHMARK(BM_SafeCopyVsMemcpy)->UseManualTime()->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
