// The diagnostics upload: one stream of a format line, the crash diagnostics
// file and the console log, handed to the host in the reply blocks of as many
// requests as it takes; scrambled after the format line when "encryptdiag" is on.

#include "mgmt/HAMUploads.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "buffers/DataStore.h"
#include "host/HostRequest.h"
#include "mgmt/HAMTraces.h"
#include "mgmt/HAManager.h"
#include "platform/FlashConfigData.h"
#include "util/HexDump.h"

namespace {

constexpr uint8_t kCancel = 0x40;
constexpr uint32_t kBlock = HAManager::kReplyBlockBytes;

std::mutex gKeyLock;
diagscramble::Key gKey = diagscramble::DefaultKey;
uint32_t gState = diagscramble::DefaultKey.seed;
bool gKeyRead = false;

} // namespace

namespace diagkey {

diagscramble::Key current()
{
    diagscramble::Key k = diagscramble::DefaultKey;
    FlashConfigData* settings = FlashConfigData::GetInstance();
    settings->GetValueUint32(diagscramble::MultiplierSetting, k.multiplier);
    settings->GetValueUint32(diagscramble::IncrementSetting, k.increment);
    settings->GetValueUint32(diagscramble::SeedSetting, k.seed);
    return k;
}

void reset()
{
    const diagscramble::Key k = current();
    std::lock_guard<std::mutex> g(gKeyLock);
    gKey = k;
    gState = k.seed;
    gKeyRead = true;
}

void scramble(uint8_t* bytes, size_t n)
{
    // Before any upload the state starts at the seed of the settings' key.
    bool read;
    {
        std::lock_guard<std::mutex> g(gKeyLock);
        read = gKeyRead;
    }
    if (!read)
        reset();
    std::lock_guard<std::mutex> g(gKeyLock);
    diagscramble::scramble(bytes, n, gState, gKey);
}

} // namespace diagkey

void Diagnostics::closeFiles()
{
    if (crashFd >= 0)
        ovuClose(crashFd);
    if (logFd >= 0)
        ovuClose(logFd);
    crashFd = logFd = currentFd = -1;
}

StatusCode Diagnostics::uploadDiagnostics(ClientRequest& request, const uint8_t* cdb)
{
    HAManager& ham = *HAManager::GetInstance();
    const uint32_t length = uint32_t(cdb[7]) << 8 | cdb[8];
    if (cdb[6] & kCancel) {
        closeFiles();
        transactionId = 0;
        tracef(hostAppTraceVRBMFlow, "exit upLoadDiagnostics because of CANCEL\n");
        return StatusCode::BadCommand;
    }
    if (cdb[4] != transactionId) {
        closeFiles();
        transactionId = cdb[4];
        tracef(hostAppTraceVRBMFlow, "upLoadDiagnostics: Closing files due to new transId reception\n");
    }
    if (currentFd < 0) {
        if (crashFd < 0)
            crashFd = ovuOpen(CrashFile, OVU_O_RDONLY);
        if (logFd < 0)
            logFd = ovuOpen(OVU_DIAGLOG_DEVICE, OVU_O_RDONLY);
        if (crashFd < 0 || logFd < 0) {
            HAM_ERROR("upLoadDiagnostics: cannot open %s", crashFd < 0 ? CrashFile : OVU_DIAGLOG_DEVICE);
            closeFiles();
            uint8_t* reply = ham.takeReplyBlocks(request, kBlock);
            if (!noDiagsReported) {
                std::memset(reply, '.', kBlock);
                request.resid = 0;
                noDiagsReported = true;
            } else {
                static const char text[] =
                    "\n\nNo crash, in memory or Lx diags available - unable to open any of the log files!\n\n";
                std::memcpy(reply, text, sizeof text);
                request.resid = kBlock - uint32_t(sizeof text - 1);
            }
            return StatusCode::Success;
        }
        tracef(hostAppTraceVRBMFlow, "upLoadDiagnostics: Starting diag upload for transId=%u\n",
               unsigned(transactionId));
        currentFd = crashFd;
        diagkey::reset();
        headerPending = true;
        // Fixed for the whole stream: its first line tells the host how to read every byte after it.
        encrypt = ham.bEncryptDiag.load();
    } else {
        tracef(hostAppTraceVRBMFlow, "upLoadDiagnostics: Continuing diag upload for transId=%u\n",
               unsigned(transactionId));
    }
    const uint32_t blocks = std::min<uint32_t>((length + kBlock - 1) / kBlock, HAManager::kReplyBlocks);
    const uint32_t window = blocks * kBlock;
    DataStore* store = blocks == 0 ? nullptr : ham.takeReplyStore(request, window);
    int n = store == nullptr ? 0 : readDiagnostics(store, length);
    if (n < 0) {
        const char* text = noDiagsReported ? "Still no diags yet!"
                                           : "No diags available as yet or the TFFS device has problems!\n";
        noDiagsReported = true;
        const size_t bytes = std::strlen(text);
        std::memcpy(store->mStore.front().pValue->pBlock, text, bytes);
        n = int(bytes);
        tracef(hostAppTraceVRBMFlow, "uploadDiagnostics: No diags available as yet!\n");
    } else {
        noDiagsReported = false;
    }
    request.resid = window - uint32_t(n);
    if (store != nullptr && hostAppTraceVRBHData.IsTracing())
        byteDump(store->mStore.front().pValue->pBlock, kBlock, hostAppTraceVRBHData);
    tracef(hostAppTraceVRBMFlow, "exit uploadDiagnostics\n");
    return StatusCode::Success;
}

int Diagnostics::readDiagnostics(DataStore* store, unsigned long)
{
    int total = 0;
    for (DataBlock& b : store->mStore) {
        uint8_t* block = b.pValue->pBlock;
        uint32_t filled = 0;
        if (headerPending) {
            const char* header = encrypt ? diagscramble::EncryptedHeader : diagscramble::PlainHeader;
            filled = uint32_t(std::strlen(header));
            std::memcpy(block, header, filled);
            headerPending = false;
            total += int(filled);
        }
        bool finished = false;
        while (filled < kBlock) {
            const long got = ovuRead(currentFd, block + filled, kBlock - filled);
            if (got < 0) {
                HAM_ERROR("exit readDiagnostics, error, readSize=%ld", got);
                return int(got);
            }
            if (encrypt)
                diagkey::scramble(block + filled, size_t(got));
            filled += uint32_t(got);
            total += int(got);
            if (got == 0) {
                // This file has ended: the log follows the crash file.
                if (currentFd == logFd) {
                    finished = true;
                    break;
                }
                currentFd = logFd;
            }
        }
        if (finished) {
            closeFiles();
            tracef(hostAppTraceVRBMFlow, "FINISHED READING DIAGS for transId=%u\n", unsigned(transactionId));
            return total;
        }
    }
    return total;
}
