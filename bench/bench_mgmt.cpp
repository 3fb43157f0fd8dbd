// The management server as a host reaches it: the firmware process build/ovu
// on disk images in /dev/shm, one libiscsi session on loopback.
//   BM_Inquiry: INQUIRY round trips, answered by the stand-in's target alone.
//   BM_ProtocolVersion, BM_ConfigInfo: mode-sense reads of those pages, which
//     go through the host link to "tMgmt" and back. "vs_inquiry" is the page
//     rate over INQUIRY's in the same run.
//   BM_SlotInfo, BM_StatusInfo, BM_LunInfo2, BM_DiskPackInfo: the slot,
//     status, per-LUN and disk-pack pages of the loaded pack, their frames
//     checked, each with "vs_inquiry" of the same run. The disk-pack page is
//     far behind the others (about 0.01 of INQUIRY's rate, 3 ms a read with
//     three members): it reads every disk's own pack record from the disk,
//     under the pack manager's hot-plug lock, rather than the loaded pack's
//     copy in memory, which is what it is there to show.
//   BM_Read10, BM_GuiData: 32 KiB from LUN 0 by READ(10), and 64 sectors of
//     the host-application data store by its system operation, both checked
//     against what was written before; "vs_read10" is the store's rate over
//     READ(10)'s in the same run.
//   BM_Write10, BM_ChapPage: 1 KiB to LUN 0 by WRITE(10), read back and
//     checked at the end, and the CHAP page (a record write through the zone
//     metadata cache, a new random secret each time; at the end a CHAP login
//     proves the last one and the one before fails); "vs_write10" is the page's
//     rate over WRITE(10)'s in the same run.
//   BM_AdminLogin: the administrator login page with the right password; its
//     cost is the password verifier's (a deliberately slow salted hash, 10,000
//     rounds), so "vs_inquiry" is small on purpose.
//   BM_Write10Bulk, BM_FirmwareUpload: 16 MiB of random bytes to LUN 0 by
//     WRITE(10) in 32 KiB pieces, and the same bytes as a firmware image's
//     data in 32 KiB pieces (then its status, and the flash's image compared);
//     "vs_write10" is the upload's rate over WRITE(10)'s.
//   BM_Read10Bulk, BM_DiagsUpload, BM_RemoteConsole: 16 MiB back from LUN 0
//     by READ(10) in 32 KiB reads; the diagnostics stream of a 16 MiB crash
//     file (checked against it); and 1 MiB of console output of a lab array's
//     host command (its text checked). "vs_read10" is each one's rate over
//     READ(10)'s of as many bytes.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchRoot.h"
#include "include/CredentialScramble.h"
#include "mgmtpages/MgmtAccess.h"

// Set by CMake when both the libiscsi header and library are found.
#ifdef OVU_HAVE_LIBISCSI
extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}
#endif

namespace {

#ifdef OVU_HAVE_LIBISCSI

constexpr const char* kTarget = "iqn.2026-01.org.ovu:array";

constexpr size_t kBigBytes = 16u << 20;

std::vector<uint8_t> randomBytes(uint32_t seed, size_t n)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> b(n);
    for (uint8_t& x : b)
        x = uint8_t(random());
    return b;
}

const std::vector<uint8_t>& crashDiag()
{
    static const std::vector<uint8_t> b = randomBytes(21, kBigBytes);
    return b;
}

// The array process and one logged-in session, for the whole run.
struct Array
{
    std::string root;
    pid_t child = -1;
    iscsi_context* ctx = nullptr;
    unsigned port = 0;  // of the portal, once logged in
    std::string error;

    Array()
    {
        root = benchroot::makeShmRoot("mgmt");
        // Under 2 GiB free the array slows every write that takes new clusters to
        // one at a time, seconds apart: two 8 GiB disks left just short of it.
        for (unsigned slot : {0u, 1u}) {
            if (!sataCreateImage(root, slot, 16ull << 30, error))
                return;
        }
        // The diagnostics to upload, and the host commands a lab array allows.
        std::filesystem::create_directories(root + "/rfa");
        std::ofstream(root + "/rfa/FlashConfigData") << "encryptdiag 0\nallowhostcommand 1\n";
        std::ofstream(root + "/rfa/TDCrashDiag", std::ios::binary)
            .write(reinterpret_cast<const char*>(crashDiag().data()), std::streamsize(crashDiag().size()));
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
            setenv("OVU_LAB_MODE", "1", 1);
            execl("/bin/sh", "sh", "-c", ("sleep 100000 | exec " + ovu + " --root " + root + " >" + root + ".log 2>&1").c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        // The portal opens once the pack has loaded.
        for (int i = 0; i < 1200 && ctx == nullptr; ++i) {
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
double gRead10Seconds = 0;   // from BM_Read10

constexpr uint32_t kBulkBytes = 32 * 1024;

// One command's round trip: the answer's bytes in got, false when it failed.
// A command with out data sends it instead of reading.
bool roundTrip(std::vector<uint8_t> cdb, uint32_t length, std::vector<uint8_t>* got,
               std::vector<uint8_t> out = {})
{
    const bool write = !out.empty();
    scsi_task* task = scsi_create_task(int(cdb.size()), cdb.data(), write ? SCSI_XFER_WRITE : SCSI_XFER_READ,
                                       int(write ? out.size() : length));
    iscsi_data data{};
    data.size = out.size();
    data.data = out.data();
    scsi_task* done = iscsi_scsi_command_sync(array().ctx, 0, task, write ? &data : nullptr);
    const bool ok = done && done->status == SCSI_STATUS_GOOD;
    if (ok && got != nullptr)
        got->assign(done->datain.data, done->datain.data + done->datain.size);
    scsi_free_scsi_task(task);
    return ok;
}

// The bytes written to LUN 0 and to the data store before they are read.
std::vector<uint8_t> pattern(uint8_t seed)
{
    std::vector<uint8_t> b(kBulkBytes);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = uint8_t(i * 131 + seed + (i >> 9));
    return b;
}

enum class Against { Nothing, Inquiry, Read10 };

// want: the answer's bytes (compared whole), or only its size when check is false.
void measure(benchmark::State& state, const std::vector<uint8_t>& cdb, uint32_t length,
             const std::vector<uint8_t>& want, bool check, double* mine, Against against,
             const std::vector<uint8_t>& head = {})
{
    if (array().ctx == nullptr) {
        state.SkipWithError(array().error.c_str());
        return;
    }
    std::vector<uint8_t> got;
    const auto start = std::chrono::steady_clock::now();
    int64_t n = 0;
    for (auto _ : state) {
        if (!roundTrip(cdb, length, &got) || got.size() != want.size() || (check && got != want) ||
            !std::equal(head.begin(), head.end(), got.begin())) {
            state.SkipWithError("a wrong answer");
            return;
        }
        ++n;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double each = n ? seconds / double(n) : 0;
    state.counters["per_second"] = each > 0 ? 1.0 / each : 0;
    if (mine != nullptr)
        *mine = each;
    const double other = against == Against::Inquiry ? gInquirySeconds : against == Against::Read10 ? gRead10Seconds : 0;
    if (other > 0 && each > 0)
        state.counters[against == Against::Inquiry ? "vs_inquiry" : "vs_read10"] = other / each;
}

void BM_Inquiry(benchmark::State& state)
{
    measure(state, {0x12, 0, 0, 0, 36, 0}, 36, std::vector<uint8_t>(36), false, &gInquirySeconds, Against::Nothing);
}
void BM_ProtocolVersion(benchmark::State& state)
{
    measure(state, {0x5A, 0, 0, 0x06, 0, 0, 0, 0x04, 0x00, 0}, 1024, std::vector<uint8_t>(6), false, nullptr,
            Against::Inquiry);
}
void BM_ConfigInfo(benchmark::State& state)
{
    measure(state, {0x5A, 0, 0, 0x01, 0, 0, 0, 0x04, 0x00, 0}, 1024, std::vector<uint8_t>(28), false, nullptr,
            Against::Inquiry);
}

// A page of the loaded pack: its size and frame (7A, the answer's code, the length).
void pageOfThePack(benchmark::State& state, uint8_t code, uint32_t size, uint8_t answer)
{
    measure(state, {0x5A, 0, 0, code, 0, 0, 0, 0x04, 0x00, 0}, 1024, std::vector<uint8_t>(size), false, nullptr,
            Against::Inquiry, {0x7A, answer, uint8_t((size - 4) >> 8), uint8_t(size - 4)});
}
void BM_SlotInfo(benchmark::State& state) { pageOfThePack(state, 0x03, 365, 0x03); }
void BM_StatusInfo(benchmark::State& state) { pageOfThePack(state, 0x09, 16, 0x09); }
void BM_LunInfo2(benchmark::State& state) { pageOfThePack(state, 0x07, 309, 0x04); }
void BM_DiskPackInfo(benchmark::State& state) { pageOfThePack(state, 0x11, 290, 0x11); }

// 64 blocks at LBA 0 of LUN 0.
void BM_Read10(benchmark::State& state)
{
    if (array().ctx != nullptr &&
        !roundTrip({0x2A, 0, 0, 0, 0, 0, 0, 0, 64, 0}, 0, nullptr, pattern(1))) {
        state.SkipWithError("WRITE(10) to LUN 0 failed");
        return;
    }
    measure(state, {0x28, 0, 0, 0, 0, 0, 0, 0, 64, 0}, kBulkBytes, pattern(1), true, &gRead10Seconds,
            Against::Nothing);
}

// 64 sectors from sector 0 of the store: byte 7 holds twice the count.
void BM_GuiData(benchmark::State& state)
{
    if (array().ctx != nullptr && !roundTrip({0xEA, 0x10, 0, 0x16, 0, 0, 0, 128, 0, 0}, 0, nullptr, pattern(2))) {
        state.SkipWithError("the data store write failed");
        return;
    }
    measure(state, {0xEA, 0x10, 0, 0x15, 0, 0, 0, 128, 0, 0}, kBulkBytes, pattern(2), true, nullptr,
            Against::Read10);
}

// Seconds of one run of work over the benchmark's iterations, as `each`,
// with `counter` set to other / each; false when a run failed.
template <class Work>
bool timeLoop(benchmark::State& state, Work work, const char* failure, double* mine, double other,
              const char* counter, double& each)
{
    each = 0;
    if (array().ctx == nullptr) {
        state.SkipWithError(array().error.c_str());
        return false;
    }
    const auto start = std::chrono::steady_clock::now();
    int64_t n = 0;
    for (auto _ : state) {
        if (!work()) {
            state.SkipWithError(failure);
            return false;
        }
        ++n;
    }
    each = n ? std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / double(n) : 0;
    if (mine != nullptr)
        *mine = each;
    if (other > 0 && each > 0)
        state.counters[counter] = other / each;
    return true;
}

// The round trips of commands that send data, each iteration's data from
// next(); false when one failed.
template <class Next>
bool measureSends(benchmark::State& state, const std::vector<uint8_t>& cdb, Next next, double* mine, double other,
                  const char* counter)
{
    double each = 0;
    const bool ran = timeLoop(
        state, [&] { return roundTrip(cdb, 0, nullptr, next()); }, "a command refused", mine, other, counter, each);
    if (ran)
        state.counters["per_second"] = each > 0 ? 1.0 / each : 0;
    return ran;
}

double gWrite10Seconds = 0;  // from BM_Write10

std::vector<uint8_t> randomBytes(std::mt19937& random, size_t n)
{
    std::vector<uint8_t> b(n);
    for (uint8_t& x : b)
        x = uint8_t(random());
    return b;
}

// Two blocks at LBA 128 of LUN 0, new random bytes each time; the last read back.
void BM_Write10(benchmark::State& state)
{
    std::mt19937 random(7);
    std::vector<uint8_t> last;
    const bool ran = measureSends(
        state, {0x2A, 0, 0, 0, 0, 128, 0, 0, 2, 0},
        [&] {
            last = randomBytes(random, 1024);
            return last;
        },
        &gWrite10Seconds, 0, "");
    std::vector<uint8_t> back;
    if (ran && (!roundTrip({0x28, 0, 0, 0, 0, 128, 0, 0, 2, 0}, 1024, &back) || back != last))
        state.SkipWithError("the last write did not read back");
}

std::string randomSecret(std::mt19937& random)
{
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string s(12, 'x');
    for (char& c : s)
        c = kChars[random() % (sizeof kChars - 1)];
    return s;
}

// The CHAP page for LUN 1, as the management tool builds it.
std::vector<uint8_t> chapData(const std::string& secret)
{
    mgmtops::Command c;
    std::string why;
    mgmtaccess::chap(1, secret, scramble::DefaultKey, c, why);
    return c.params;
}

// Whether a CHAP login with the secret is let in.
bool chapLoginWith(const std::string& secret)
{
    iscsi_context* c = iscsi_create_context("iqn.2026-01.org.ovu:bench-mgmt-chap");
    iscsi_set_targetname(c, kTarget);
    iscsi_set_session_type(c, ISCSI_SESSION_NORMAL);
    iscsi_set_header_digest(c, ISCSI_HEADER_DIGEST_NONE);
    iscsi_set_initiator_username_pwd(c, "bench", secret.c_str());
    const bool in = iscsi_full_connect_sync(c, ("127.0.0.1:" + std::to_string(array().port)).c_str(), 0) == 0;
    if (in)
        iscsi_logout_sync(c);
    iscsi_destroy_context(c);
    return in;
}

void BM_ChapPage(benchmark::State& state)
{
    std::mt19937 random(11);
    std::string last, before;
    const bool ran = measureSends(
        state, {0x55, 0, 0, 0x0A, 0, 0, 0, 0, 23, 0},
        [&] {
            before = last;
            last = randomSecret(random);
            return chapData(last);
        },
        nullptr, gWrite10Seconds, "vs_write10");
    if (ran && (!chapLoginWith(last) || (!before.empty() && chapLoginWith(before))))
        state.SkipWithError("the target does not check the last secret written");
    // LUN 1 open again for the benchmarks after this one.
    roundTrip({0x55, 0, 0, 0x0A, 0, 0, 0, 0, 23, 0}, 0, nullptr, chapData(""));
}

// The account and login pages' data, as the management tool builds it.
std::vector<uint8_t> accountData(const std::string& user, const std::string& password)
{
    mgmtops::Command c;
    std::string why;
    mgmtaccess::account(mgmtaccess::LoginPage, user, password, scramble::DefaultKey, c, why);
    return c.params;
}

void BM_AdminLogin(benchmark::State& state)
{
    const std::vector<uint8_t> account = accountData("benchadmin", "Bench-Passw0rd-1");
    if (array().ctx != nullptr && !roundTrip({0x55, 0, 0, 0x12, 0, 0, 0, 0, 167, 0}, 0, nullptr, account)) {
        state.SkipWithError("the account could not be set");
        return;
    }
    measureSends(
        state, {0x55, 0, 0, 0x14, 0, 0, 0, 0, 167, 0}, [&] { return account; }, nullptr, gInquirySeconds,
        "vs_inquiry");
    // A wrong password is refused: the page checks what it is sent.
    if (array().ctx != nullptr &&
        roundTrip({0x55, 0, 0, 0x14, 0, 0, 0, 0, 167, 0}, 0, nullptr, accountData("benchadmin", "wrong")))
        state.SkipWithError("a wrong password was let in");
}

// ---- bulk transfers ----

const std::vector<uint8_t>& bigData()
{
    static const std::vector<uint8_t> b = randomBytes(17, kBigBytes);
    return b;
}

double gBulkWriteSeconds = 0;
double gBulkReadSeconds = 0;

// Seconds of one run of work, over the benchmark's iterations; false when it failed.
template <class Work>
bool timeRuns(benchmark::State& state, Work work, double* mine, double other, const char* counter, double mib = 16)
{
    double each = 0;
    const bool ran = timeLoop(state, work, "a wrong answer", mine, other, counter, each);
    if (ran)
        state.counters["MiB_per_second"] = each > 0 ? mib / each : 0;
    return ran;
}

std::vector<uint8_t> cdb10(uint8_t op, uint32_t lba, uint16_t blocks)
{
    return {op, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0,
            uint8_t(blocks >> 8), uint8_t(blocks), 0};
}

constexpr uint32_t kBulkLba = 4096;

void BM_Write10Bulk(benchmark::State& state)
{
    const std::vector<uint8_t>& data = bigData();
    timeRuns(
        state,
        [&] {
            for (size_t at = 0; at < data.size(); at += kBulkBytes)
                if (!roundTrip(cdb10(0x2A, kBulkLba + uint32_t(at / 512), 64), 0, nullptr,
                               std::vector<uint8_t>(data.begin() + long(at), data.begin() + long(at + kBulkBytes))))
                    return false;
            return true;
        },
        &gBulkWriteSeconds, 0, "");
}

// Reads count bytes back from the bulk area; false when they differ from want.
bool readBulk(size_t count, const std::vector<uint8_t>& want)
{
    std::vector<uint8_t> got;
    for (size_t at = 0; at < count; at += kBulkBytes) {
        const size_t n = std::min<size_t>(kBulkBytes, count - at);
        if (!roundTrip(cdb10(0x28, kBulkLba + uint32_t(at / 512), uint16_t((n + 511) / 512)), uint32_t((n + 511) / 512 * 512),
                       &got) ||
            !std::equal(want.begin() + long(at), want.begin() + long(at + n), got.begin()))
            return false;
    }
    return true;
}

void BM_Read10Bulk(benchmark::State& state)
{
    timeRuns(state, [] { return readBulk(kBigBytes, bigData()); }, &gBulkReadSeconds, 0, "");
}

void BM_FirmwareUpload(benchmark::State& state)
{
    // The image: its length word, a 64-byte header naming the platform, the data.
    std::vector<uint8_t> head(68, 0);
    const uint32_t total = uint32_t(64 + kBigBytes);
    for (int i = 0; i < 4; ++i) {
        head[size_t(i)] = uint8_t(total >> (24 - 8 * i));
        head[size_t(4 + i)] = uint8_t(64u >> (24 - 8 * i));
    }
    std::memcpy(&head[20], "Vorlix", 6);
    const std::vector<uint8_t>& data = bigData();
    uint8_t transaction = 0;
    timeRuns(
        state,
        [&] {
            transaction = uint8_t(transaction % 250 + 1);
            if (!roundTrip({0xEA, 0x10, 0, 0x70, transaction, 0, 0x20, 0, 68, 0}, 0, nullptr, head))
                return false;
            for (size_t at = 0; at < data.size(); at += kBulkBytes)
                if (!roundTrip({0xEA, 0x10, 0, 0x70, transaction, 0, 0, uint8_t(kBulkBytes >> 8), 0, 0}, 0, nullptr,
                               std::vector<uint8_t>(data.begin() + long(at), data.begin() + long(at + kBulkBytes))))
                    return false;
            std::vector<uint8_t> status;
            return roundTrip({0xEA, 0x10, 0, 0x71, 0, 0, 0, 4, 0, 0}, 1024, &status) && status.size() == 1 &&
                   status[0] == 1;
        },
        nullptr, gBulkWriteSeconds, "vs_write10");
    std::ifstream in(array().root + "/rfa/fl0", std::ios::binary);
    const std::vector<uint8_t> flashed{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (flashed.size() != 64 + data.size() || !std::equal(data.begin(), data.end(), flashed.begin() + 64))
        state.SkipWithError("the flash does not hold the image");
}

// The replies of a transfer until one is shorter than the window.
bool collect(const std::vector<uint8_t>& cdb, std::vector<uint8_t>& stream, size_t most)
{
    stream.clear();
    std::vector<uint8_t> got;
    while (stream.size() <= most) {
        if (!roundTrip(cdb, 32768, &got))
            return false;
        stream.insert(stream.end(), got.begin(), got.end());
        if (got.size() < 32768)
            return true;
    }
    return false;
}

void BM_DiagsUpload(benchmark::State& state)
{
    const std::string header = "Merivanthold Unencrypted Data File Format\n";
    uint8_t transaction = 0;
    std::vector<uint8_t> stream;
    timeRuns(
        state,
        [&] {
            transaction = uint8_t(transaction % 250 + 1);
            return collect({0xEA, 0x10, 0, 0x04, transaction, 0, 0, 0x80, 0, 0}, stream, 64u << 20) &&
                   stream.size() > header.size() + kBigBytes &&
                   std::equal(header.begin(), header.end(), stream.begin()) &&
                   std::equal(crashDiag().begin(), crashDiag().end(), stream.begin() + long(header.size()));
        },
        nullptr, gBulkReadSeconds, "vs_read10");
}

// "help" on a lab array's remote console, exchange after exchange until 1 MiB
// of its output has come.
void BM_RemoteConsole(benchmark::State& state)
{
    const std::string line = "help";
    const std::vector<uint8_t> params(line.c_str(), line.c_str() + line.size() + 1);
    std::vector<uint8_t> out;
    timeRuns(
        state,
        [&] {
            for (size_t total = 0; total < (1u << 20);) {
                if (!roundTrip({0xEA, 0x10, 0, 0x0A, 0, 0, 0, 0, 0, 0}, 0, nullptr, params) ||
                    !collect({0xEA, 0x10, 0, 0x0A, 0, 0, 0, 0x80, 0, 0}, out, 1u << 20) ||
                    std::string(out.begin(), out.end()).find("End of command list") == std::string::npos)
                    return false;
                total += out.size();
            }
            return true;
        },
        nullptr, gBulkReadSeconds / 16, "vs_read10", 1);
}

BENCHMARK(BM_Inquiry)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_ProtocolVersion)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_ConfigInfo)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_SlotInfo)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_StatusInfo)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_LunInfo2)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_DiskPackInfo)->Iterations(500)->UseRealTime();
BENCHMARK(BM_Read10)->Iterations(1000)->UseRealTime();
BENCHMARK(BM_GuiData)->Iterations(1000)->UseRealTime();
BENCHMARK(BM_Write10)->Iterations(1000)->UseRealTime();
BENCHMARK(BM_ChapPage)->Iterations(1000)->UseRealTime();
BENCHMARK(BM_AdminLogin)->Iterations(200)->UseRealTime();
BENCHMARK(BM_Write10Bulk)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Read10Bulk)->Iterations(5)->UseRealTime();
BENCHMARK(BM_DiagsUpload)->Iterations(5)->UseRealTime();
BENCHMARK(BM_RemoteConsole)->Iterations(1)->UseRealTime();
// Last: a completed upload reboots the array when the session ends.
BENCHMARK(BM_FirmwareUpload)->Iterations(5)->UseRealTime();

#else

void BM_Skipped(benchmark::State& state) { state.SkipWithError("built without libiscsi-dev"); }
BENCHMARK(BM_Skipped);

#endif

}  // namespace

BENCHMARK_MAIN();
