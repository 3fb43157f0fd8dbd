// The firmware upload: the host's image in pieces, its header checked against
// the platform, header and data written to the flash device "fl0".

#include "mgmt/HAMUploads.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "host/HostRequest.h"
#include "include/SystemState.h"
#include "mgmt/HAMPageBytes.h"
#include "mgmt/HAMTraces.h"
#include "mgmt/HAManager.h"
#include "mgmt/RequestParams.h"
#include "pack/EventLogManager.h"
#include "util/ConsoleCommand.h"
#include "util/HexDump.h"

std::atomic<uint32_t> IgnoreFirmwarePlatform{0};

using hampage::be32;

namespace {

constexpr uint8_t kCancel = 0x40;
constexpr uint8_t kFirstSequence = 0x20;
constexpr uint32_t kFirstBlockDump = 308;
// The image file: total length, then the header (its length word first).
constexpr uint32_t kVersionAt = 16;
constexpr uint32_t kPlatformAt = 20;

void dump(const uint8_t* data, uint32_t length)
{
    if (hostAppTraceVRBHData.IsTracing())
        byteDump(data, length, hostAppTraceVRBHData);
}

int ignoreFirmwarePlatformCommand(int argc, char** argv, std::ostream& out)
{
    if (argc < 2) {
        out << "ignoreFirmwarePlatformCommand called with invalid parameters ..." << std::endl;
        out << "valid syntax: ovu ignoreFirmwarePlatform mode -- 0 = do test, 1 = ignore test" << std::endl;
        return -1;
    }
    IgnoreFirmwarePlatform.store(std::strtoul(argv[1], nullptr, 10) != 0 ? 1 : 0);
    return 0;
}

ConsoleCommand ignoreFirmwarePlatform(
    "ignoreFirmwarePlatform",
    "Command to turn off (or on) the testing for a matching platform type, when flashing a new firmware image",
    ignoreFirmwarePlatformCommand);

} // namespace

int flashUpgrade::imageBegin()
{
    close();
    fd = ovuOpen(OVU_FLASH_DEVICE, OVU_O_RDWR);
    if (fd < 0) {
        fd = -1;
        return -1;
    }
    return ovuIoctl(fd, OVU_IOCTL_FLASH_BEGIN, intptr_t(0));
}

int flashUpgrade::sendHeader(const char* data, int length)
{
    return fd < 0 ? -1 : int(ovuWrite(fd, data, size_t(length)));
}

int flashUpgrade::sendDataChunk(const char* data, int length)
{
    return fd < 0 ? -1 : int(ovuWrite(fd, data, size_t(length)));
}

int flashUpgrade::dataComplete()
{
    if (fd < 0)
        return -1;
    const int rc = ovuIoctl(fd, OVU_IOCTL_FLASH_COMPLETE, intptr_t(0));
    close();
    return rc;
}

int flashUpgrade::abortFlashUpgrade()
{
    return fd < 0 ? -1 : ovuIoctl(fd, OVU_IOCTL_FLASH_ABORT, intptr_t(0));
}

void flashUpgrade::close()
{
    if (fd >= 0)
        ovuClose(fd);
    fd = -1;
}

void Firmware::endUpload(bool abort)
{
    if (abort)
        flash.abortFlashUpgrade();
    flash.close();
    uploadInProgress = false;
    uploadComplete = false;
}

StatusCode Firmware::installFirmware(ClientRequest& request, const uint8_t* cdb)
{
    const uint32_t length = uint32_t(cdb[7]) << 8 | cdb[8];
    const uint8_t flags = cdb[6];
    if (flags & kCancel) {
        transactionId = 0;
        if (uploadInProgress)
            endUpload(true);
        tracef(hostAppTraceVRBMFlow, "exit installFirmware, request CANCELled\n");
        return StatusCode::Success;
    }
    std::vector<uint8_t> data;
    mgmtparams::gather(request, 0, data);
    // A block longer than what came with it would be read past its data.
    if (length == 0 || data.empty() || length > data.size()) {
        transactionId = 0;
        if (uploadInProgress)
            endUpload(true);
        HAM_ERROR("exit installFirmware, bad params  length=%u sent=%zu", length, data.size());
        return StatusCode::BadCommand;
    }
    if (uploadInProgress && (flags & kFirstSequence)) {
        tracef(hostAppTraceVRBMFlow,
               "installFirmware, FSEQ during upload, abandoning old upload and resyncing on new one\n");
        transactionId = 0;
        if (flash.abortFlashUpgrade() != 0) {
            endUpload(false);
            HAM_ERROR("exit installFirmware, abortFlashUpgrade failed!");
            return StatusCode::BadCommand;
        }
        endUpload(false);
    }
    if (cdb[4] != transactionId && !(flags & kFirstSequence)) {
        HAM_ERROR("installFirmware, bad trans and !FSEQ, ignoeinignoeing");
        return StatusCode::BadCommand;
    }
    if (flags & kFirstSequence) {
        transactionId = cdb[4];
        return firstBlock(data.data(), length);
    }
    return dataBlock(data.data(), length);
}

StatusCode Firmware::firstBlock(const uint8_t* data, uint32_t length)
{
    uploadComplete = false;
    uploadInProgress = true;
    dump(data, std::min(length, kFirstBlockDump));
    // The header's fields are read only when the block holds them.
    const uint32_t total = length >= 4 ? be32(data) : 0;
    const uint32_t headerLength = length >= 8 ? be32(data + 4) : 0;
    const uint64_t headerEnd = 4 + uint64_t(headerLength);
    const bool named = headerEnd > kPlatformAt && headerEnd <= length &&
                       std::memchr(data + kPlatformAt, 0, size_t(headerEnd - kPlatformAt)) != nullptr;
    if (!named || total < headerLength) {
        HAM_ERROR("exit installFirmware, bad len in header = %u", headerLength);
        endUpload(false);
        return StatusCode::BadCommand;
    }
    imageSize = total - headerLength;
    bytesSeen = 0;
    const uint32_t version = be32(data + kVersionAt);
    const char* platform = reinterpret_cast<const char*>(data + kPlatformAt);
    const std::string event =
        "HAM: upgrading firmware to " + std::to_string(version >> 16) + "." + std::to_string(version & 0xFFFF);
    coutTrace << "HAM: Upload platform is: " << platform << std::endl;

    uint32_t type = 0;
    const char* running = nullptr;
    StatusCode typed = HAManager::GetInstance()->GetPlatformType(type);
    if (typed == StatusCode::Success)
        typed = HAManager::GetInstance()->GetPlatformName(&running);
    if (typed != StatusCode::Success || running == nullptr) {
        HAM_ERROR("HAM: Upgrade could not proceed as we cannot find our platform type");
        endUpload(false);
        return typed != StatusCode::Success ? typed : StatusCode::InternalError;
    }
    // The platform table's entry of the running type is the running platform's name.
    if (IgnoreFirmwarePlatform.load() == 0 && std::strcmp(platform, running) != 0) {
        coutTrace << "HAM: Invalid firmware download " << platform << " for this platform " << running << std::endl;
        endUpload(false);
        return StatusCode::BadCommand;
    }
    tracef(hostAppTraceVRBLFlow, "HAM: Running platform is: %u\n", type);
    if (EventLogManager* log = SystemState::GetInstance()->pEventLog)
        log->PostEvent(event.c_str());
    if (flash.imageBegin() < 0) {
        endUpload(false);
        HAM_ERROR("exit installFirmware, failed to begin image");
        return StatusCode::BadCommand;
    }
    if (flash.sendHeader(reinterpret_cast<const char*>(data + 4), int(headerLength)) < 0) {
        endUpload(false);
        HAM_ERROR("exit installFirmware, failed to send header");
        return StatusCode::BadCommand;
    }
    tracef(hostAppTraceVRBMFlow, "exit installFirmware, header processed, headersize=%u imagesize=%u\n",
           headerLength, imageSize);
    return StatusCode::Success;
}

StatusCode Firmware::dataBlock(const uint8_t* data, uint32_t length)
{
    if (!uploadInProgress) {
        tracef(hostAppTraceVRBMFlow, "exit installFirmware, extraneous block ignored\n");
        return StatusCode::Success;
    }
    dump(data, std::min<uint32_t>(length, 16));
    if (length > 16)
        dump(data + length - 16, 16);
    if (flash.sendDataChunk(reinterpret_cast<const char*>(data), int(length)) < 0) {
        endUpload(false);
        HAM_ERROR("exit installFirmware, failed to send data chunk");
        return StatusCode::BadCommand;
    }
    bytesSeen += length;
    if (bytesSeen == imageSize) {
        if (flash.dataComplete() < 0) {
            endUpload(false);
            HAM_ERROR("exit installFirmware, failed dataComplete");
            return StatusCode::BadCommand;
        }
        HAManager& ham = *HAManager::GetInstance();
        ham.firmwareInstalled.store(true);
        ham.rebootOnLinkDown.store(true);
        uploadInProgress = false;
        uploadComplete = true;
    }
    tracef(hostAppTraceVRBMFlow, "exit installFirmware, size=%u seen=%u\n", imageSize, bytesSeen);
    return StatusCode::Success;
}

StatusCode Firmware::getFirmwareStatus(ClientRequest& request, const uint8_t*)
{
    uint8_t* reply = HAManager::GetInstance()->takeReplyBlocks(request, HAManager::kReplyBlockBytes);
    reply[0] = uploadComplete ? 1 : 0;
    tracef(hostAppTraceVRBMFlow, uploadComplete ? "getFirmwareStatus status = complete\n"
                                                : "getFirmwareStatus status = not complete\n");
    // A status request ends an unfinished upload; the device goes with it.
    if (uploadInProgress)
        flash.close();
    uploadComplete = false;
    uploadInProgress = false;
    request.resid = HAManager::kReplyBlockBytes - 1;
    return StatusCode::Success;
}
