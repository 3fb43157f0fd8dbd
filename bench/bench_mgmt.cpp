// The management server as a host reaches it: the firmware process build/ovu
// on disk images in /dev/shm, one libiscsi session on loopback.
//   BM_Inquiry: INQUIRY round trips, answered by the stand-in's target alone.
//   BM_ProtocolVersion, BM_ConfigInfo: mode-sense reads of those pages, which
//     go through the host link to "tMgmt" and back. "vs_inquiry" is the page
//     rate over INQUIRY's in the same run.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchRoot.h"

#if __has_include(<iscsi/iscsi.h>)
extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}
#define OVU_HAVE_LIBISCSI 1
#endif

namespace {

#ifdef OVU_HAVE_LIBISCSI

constexpr const char* kTarget = "iqn.2026-01.org.ovu:array";

// The array process and one logged-in session, for the whole run.
struct Array
{
    std::string root;
    pid_t child = -1;
    iscsi_context* ctx = nullptr;
    std::string error;

    Array()
    {
        root = benchroot::makeShmRoot("mgmt");
        for (unsigned slot : {0u, 1u}) {
            if (!sataCreateImage(root, slot, 8ull << 30, error))
                return;
        }
        char self[4096] = {};
        if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
            error = "no own path";
            return;
        }
        const std::string ovu = std::filesystem::path(self).parent_path().parent_path() / "ovu";
        child = fork();
        if (child == 0) {
            setpgid(0, 0);
            setenv("OVU_ISCSI_PORT", "0", 1);
            execl("/bin/sh", "sh", "-c", ("sleep 100000 | exec " + ovu + " --root " + root + " >" + root + ".log 2>&1").c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        // The portal opens once the pack has loaded.
        for (int i = 0; i < 1200 && ctx == nullptr; ++i) {
            unsigned port = 0;
            std::ifstream f(root + "/kernel/iscsi-port");
            if (f >> port) {
                iscsi_context* c = iscsi_create_context("iqn.2026-01.org.ovu:bench-mgmt");
                iscsi_set_targetname(c, kTarget);
                iscsi_set_session_type(c, ISCSI_SESSION_NORMAL);
                iscsi_set_header_digest(c, ISCSI_HEADER_DIGEST_NONE);
                if (iscsi_full_connect_sync(c, ("127.0.0.1:" + std::to_string(port)).c_str(), 0) == 0)
                    ctx = c;
                else
                    iscsi_destroy_context(c);
            }
            if (ctx == nullptr)
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        if (ctx == nullptr)
            error = "the array never let a login in (see " + root + ".log)";
    }

    ~Array()
    {
        if (ctx) {
            iscsi_logout_sync(ctx);
            iscsi_destroy_context(ctx);
        }
        if (child > 0) {
            kill(-child, SIGKILL);
            kill(child, SIGKILL);
            int status = 0;
            waitpid(child, &status, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
        std::filesystem::remove(root + ".log", ec);
    }
};

Array& array()
{
    static Array a;
    return a;
}

double gInquirySeconds = 0;  // per round trip, from BM_Inquiry

// One command's round trip; the answer's byte count, -1 when it failed.
int roundTrip(std::vector<uint8_t> cdb, uint32_t length)
{
    scsi_task* task = scsi_create_task(int(cdb.size()), cdb.data(), SCSI_XFER_READ, int(length));
    scsi_task* done = iscsi_scsi_command_sync(array().ctx, 0, task, nullptr);
    const int got = done && done->status == SCSI_STATUS_GOOD ? done->datain.size : -1;
    scsi_free_scsi_task(task);
    return got;
}

void measure(benchmark::State& state, const std::vector<uint8_t>& cdb, uint32_t length, int want, bool isInquiry)
{
    if (array().ctx == nullptr) {
        state.SkipWithError(array().error.c_str());
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    int64_t n = 0;
    for (auto _ : state) {
        if (roundTrip(cdb, length) != want) {
            state.SkipWithError("a wrong answer");
            return;
        }
        ++n;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double each = n ? seconds / double(n) : 0;
    state.counters["per_second"] = each > 0 ? 1.0 / each : 0;
    if (isInquiry)
        gInquirySeconds = each;
    else if (gInquirySeconds > 0 && each > 0)
        state.counters["vs_inquiry"] = gInquirySeconds / each;
}

void BM_Inquiry(benchmark::State& state) { measure(state, {0x12, 0, 0, 0, 36, 0}, 36, 36, true); }
void BM_ProtocolVersion(benchmark::State& state)
{
    measure(state, {0x5A, 0, 0, 0x06, 0, 0, 0, 0x04, 0x00, 0}, 1024, 6, false);
}
void BM_ConfigInfo(benchmark::State& state)
{
    measure(state, {0x5A, 0, 0, 0x01, 0, 0, 0, 0x04, 0x00, 0}, 1024, 28, false);
}

BENCHMARK(BM_Inquiry)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_ProtocolVersion)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_ConfigInfo)->Iterations(2000)->UseRealTime();

#else

void BM_Skipped(benchmark::State& state) { state.SkipWithError("built without libiscsi-dev"); }
BENCHMARK(BM_Skipped);

#endif

}  // namespace

BENCHMARK_MAIN();
