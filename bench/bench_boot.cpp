// The start-up and the replay at pack load, on a root in /dev/shm:
// - the whole start-up on blank disks up to a loaded pack with the map and a
//   LUN, once, against the 600 s the pack load may take before it is called
//   stuck: "vs_limit" is 600 s over the time taken;
// - the replay of 256 safe tags of 4 KiB (the tag areas' load and both
//   phases, the drives' flush included) against pwrite of the same 1 MiB as
//   256 writes of 4 KiB to a file on the same tmpfs and one fdatasync, in the
//   same run: "vs_pwrite" is our rate over theirs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "BenchRoot.h"
#include "host/J1Tag.h"
#include "host/WriteJournal.h"
#include "pack/DIS.h"
#include "pack/DiskPackManager.h"
#include "platform/nvram.h"
#include "util/Trace.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kDiskBytes = 12ull << 30;
constexpr double kPackLoadLimitSeconds = 600;

struct Boot
{
    static constexpr const char* area = "boot";
    static inline double seconds = 0;
    static bool start(const std::string& root)
    {
        const Clock::time_point t0 = Clock::now();
        const bool ok = benchroot::startArrayWithMap(root, "bench_boot", 2, kDiskBytes, 1);
        seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        Trace::SetEnabled(false);
        return ok;
    }
};
using Array = benchroot::SharedArray<Boot>;

void BM_StartToPackLoaded(benchmark::State& state)
{
    Array& array = Array::get();
    if (!array.usable(state))
        return;
    for (auto _ : state)
        state.SetIterationTime(Boot::seconds);
    state.counters["vs_limit"] = Boot::seconds > 0 ? kPackLoadLimitSeconds / Boot::seconds : 0;
}
BENCHMARK(BM_StartToPackLoaded)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// 256 valid safe tags of 8 sectors each, a cluster apart, linked oldest
// first, in the loaded pack's name.
void plantSafeArea(uint32_t round)
{
    J1Tag* j1 = J1Tag::GetInstance();
    _wjtagheader* h = j1->pPsramTagHeader;
    uint8_t* buffers = nvram::GetInstance()->GetBuffer(NVRAM_ID_WJ_SECONDARY);
    std::vector<uint8_t> area(J1Tag::SAFE_AREA_BYTES, 0);
    auto* a = reinterpret_cast<_wjtagheader*>(area.data());
    a->signature = _wjtagheader::SIGNATURE;
    a->version = _wjtagheader::VERSION;
    a->mappedAt = ovuAddr32(h);
    a->maxTags = J1Tag::MAX_SAFE_TAGS;
    a->numAllocated = J1Tag::MAX_SAFE_TAGS;
    IOTracker iot(IOTracker::READ_ONLY);
    const DiskPackId id = DiskPackManager::GetInstance()->getDiskPackId(iot);
    const LE32 words[2] = {id.word[0], id.word[1]};
    std::memcpy(a->diskPackId, words, 8);
    auto link = [&](uint32_t slot) { return ovuAddr32(h) + uint32_t(sizeof(_wjtagheader) + sizeof(WJTAG) * slot); };
    for (uint32_t s = 0; s < J1Tag::MAX_SAFE_TAGS; ++s) {
        auto* t = reinterpret_cast<WJTAG*>(area.data() + sizeof(_wjtagheader) + sizeof(WJTAG) * s);
        t->marker = WJTAG::MARKER;
        t->lba = uint64_t(s) * 16;
        t->length = 8;
        t->transCount = s + 1;
        t->buffer = ovuAddr32(buffers + size_t(s) * WriteJournal::SAFE_BUFFER_BYTES);
        t->prev = s == 0 ? 0 : link(s - 1);
        t->next = s + 1 == J1Tag::MAX_SAFE_TAGS ? 0 : link(s + 1);
        a->allocBitmap[s / 32] = 0xFFFFFFFFu;
        std::memset(buffers + size_t(s) * WriteJournal::SAFE_BUFFER_BYTES, int(round + s), WriteJournal::SAFE_BUFFER_BYTES);
    }
    a->oldestTag = link(0);
    a->newestTag = link(J1Tag::MAX_SAFE_TAGS - 1);
    std::memcpy(h, area.data(), area.size());
}

void BM_Replay256SafeTags(benchmark::State& state)
{
    Array& array = Array::get();
    if (!array.usable(state))
        return;
    const std::string file = std::string("/dev/shm/ovu-bench-boot-pwrite-") + std::to_string(::getpid());
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        state.SkipWithError("cannot open the pwrite file");
        return;
    }
    std::vector<uint8_t> data(WriteJournal::SAFE_BUFFER_BYTES);
    double ours = 0, peer = 0;
    uint32_t round = 0;
    bool ok = true;
    for (auto _ : state) {
        plantSafeArea(++round);
        const Clock::time_point t0 = Clock::now();
        ok = J1Tag::GetInstance()->LoadDiskPack() == StatusCode::Success &&
             WriteJournal::GetInstance()->LoadDiskPack() == StatusCode::Success &&
             WriteJournal::GetInstance()->LoadDiskPack2() == StatusCode::Success && ok;
        const Clock::time_point t1 = Clock::now();
        for (uint32_t s = 0; s < J1Tag::MAX_SAFE_TAGS; ++s) {
            std::memset(data.data(), int(round + s), data.size());
            ok = ::pwrite(fd, data.data(), data.size(), off_t(s) * 16 * 512) == ssize_t(data.size()) && ok;
        }
        ok = ::fdatasync(fd) == 0 && ok;
        const Clock::time_point t2 = Clock::now();
        const double o = std::chrono::duration<double>(t1 - t0).count();
        ours += o;
        peer += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(o);
    }
    ::close(fd);
    ::unlink(file.c_str());
    if (!ok || J1Tag::GetInstance()->pSafeTagHeader->numAllocated != 0)
        state.SkipWithError("the replay did not complete");
    state.SetBytesProcessed(int64_t(state.iterations()) * J1Tag::MAX_SAFE_TAGS * WriteJournal::SAFE_BUFFER_BYTES);
    state.counters["vs_pwrite"] = ours > 0 ? peer / ours : 0;
}
BENCHMARK(BM_Replay256SafeTags)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
