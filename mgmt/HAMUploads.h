#ifndef OVU_MGMT_HAMUPLOADS_H
#define OVU_MGMT_HAMUPLOADS_H

// The management server's transfers that span several requests of the host:
// the firmware upload to the flash device "fl0", the diagnostics upload, and
// the remote console that runs a command line on the debug request server and
// hands its output back in the host's reply buffers. All run on "tMgmt".

#include <atomic>
#include <cstdint>
#include <string>

#include "include/DiagScramble.h"
#include "include/StatusCode.h"
#include "mgmt/DebugMessages.h"
#include "sim/platform.h"

struct ClientRequest;
class DataStore;

// The device writer of a firmware upload: one descriptor of "fl0", -1 when
// none is open. Each step answers the platform call's result, or -1 without
// a call when no descriptor is open.
class flashUpgrade
{
public:
    ~flashUpgrade() { close(); }
    int imageBegin();
    int sendHeader(const char* data, int length);
    int sendDataChunk(const char* data, int length);
    // Completes the image and closes the device.
    int dataComplete();
    int abortFlashUpgrade();
    // Lets the device go; the flash drops an image it was not told is complete.
    void close();
    bool isOpen() const { return fd >= 0; }

private:
    int fd = -1;
};

class Firmware
{
public:
    explicit Firmware(uint8_t transaction) : transactionId(transaction) {}

    StatusCode installFirmware(ClientRequest& request, const uint8_t* cdb);
    StatusCode getFirmwareStatus(ClientRequest& request, const uint8_t* cdb);

    uint8_t transactionId;
    bool uploadInProgress = false;
    bool uploadComplete = false;
    uint32_t imageSize = 0;
    uint32_t bytesSeen = 0;
    flashUpgrade flash;

private:
    // No upload is in progress any more and the device is let go; `abort`
    // tells the device first that the image is abandoned.
    void endUpload(bool abort);
    StatusCode firstBlock(const uint8_t* data, uint32_t length);
    StatusCode dataBlock(const uint8_t* data, uint32_t length);
};

// Nonzero: the platform name of an upload is not compared ("ignoreFirmwarePlatform").
extern std::atomic<uint32_t> IgnoreFirmwarePlatform;

// The keystream of the diagnostics, one state for the whole process: the
// diagnostics upload restarts it, the locked-diagnostics output carries it on.
namespace diagkey {
// The key as the settings give it.
diagscramble::Key current();
// Back to the seed, with the key read afresh from the settings.
void reset();
void scramble(uint8_t* bytes, size_t n);
}  // namespace diagkey

class Diagnostics
{
public:
    static constexpr const char* CrashFile = "/RFA/TDCrashDiag";

    explicit Diagnostics(uint8_t transaction) : transactionId(transaction) {}
    ~Diagnostics() { closeFiles(); }

    StatusCode uploadDiagnostics(ClientRequest& request, const uint8_t* cdb);
    // Fills every block of store with the next bytes of the stream until it
    // ends; the bytes placed, or a failed read's negative result.
    int readDiagnostics(DataStore* store, unsigned long length);

    uint8_t transactionId;
    bool noDiagsReported = false;
    int crashFd = -1;
    int logFd = -1;
    int currentFd = -1;  // -1: no upload running

private:
    void closeFiles();
    bool headerPending = false;
    bool encrypt = false;
};

// One exchange of the remote console: a command line sent to the debug request
// server in reply mode, its output collected and handed out in the 1024-byte
// reply blocks of the host's requests.
class DebugProxy
{
public:
    StatusCode Init(int mode);
    // The send's result (OK or ERROR).
    int sendRequest(const char* line);
    StatusCode passData(ClientRequest& request, const uint8_t* cdb, bool lockedDiags);
    // Closes whichever queue is open.
    void closeQueues();

    bool done = false;
    MSG_Q_ID requestQueue = nullptr;
    MSG_Q_ID replyQueue = nullptr;

private:
    debugmsg::DebugRequest request{};
    debugmsg::DebugReply reply{};
    uint32_t pendingAt = 0;
    uint32_t pending = 0;
    bool outputComplete = false;
    bool sendEmptyBuffer = false;
    uint64_t total = 0;
    int mode = 0;
    // The timeout notice stands in for output that did not come.
    void takeTimeoutNotice();
};

#endif
