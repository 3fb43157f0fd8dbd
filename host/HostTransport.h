#ifndef OVU_HOST_HOSTTRANSPORT_H
#define OVU_HOST_HOSTTRANSPORT_H

// The one link between the process and the kernel's host target driver: the
// driver's two message queues and two shared regions, the two receive threads,
// the slow-path responses and the system calls that switch the host link and
// the media on and off and publish LUN sizes and the serial number. The
// records exchanged are in host/TargetDriverFormats.h.

#include <cstdint>
#include <ostream>
#include <string>

#include "host/TargetDriverFormats.h"
#include "include/StatusCode.h"
#include "sim/platform.h"
#include "util/Trace.h"

class USBHostRequest;

// The host request manager's traces, which the transport writes to.
extern Trace hrmTraceVrbmFlow;
extern Trace hrmTraceAllError;

class USBTransport
{
public:
    // The singleton; the first call maps "/usbSgList" and "/usbCmdResp",
    // which the target driver has made (fatal when either is missing).
    static USBTransport* GetInstance();

    virtual ~USBTransport();
    USBTransport(const USBTransport&) = delete;
    USBTransport& operator=(const USBTransport&) = delete;

    // Opens the driver's queues, starts the two receive threads, makes the
    // response ring's lock and counts one registered transport. InitFailed on
    // a second call, a queue that cannot be opened or a thread that cannot start.
    StatusCode Initialize();

    // A slow-path response on "/tdFromRtpQ"; a failed send is fatal.
    void sendResponse(tdCmdResp* response);

    // 0x1A41; InternalError when the call fails.
    StatusCode rtpState(rtpEnableState state, uint32_t arg);
    StatusCode transportEnable(bool allow);
    StatusCode forceTransportEnable(bool allow);
    StatusCode fakeTransportEnable(bool allow);
    // 0x1A47; InternalError when the call fails.
    StatusCode setTransportState(transportStateCmd command);
    StatusCode transportInactive();
    // Media visible (allow) or not. With a host link up the link is bounced
    // first: disabled, five seconds, counted down, enabled.
    StatusCode mediaAccess(bool allow);
    StatusCode serSerial(uint32_t number);
    // NoMoreLuns for a LUN at or above the system's maximum (no call made).
    StatusCode setMaxLba(uint8_t lun, uint64_t maxLba);
    // Declares the LUN (0x1A40) and sets its size (0x1A49); InternalError for
    // a LUN out of range or a failed call.
    StatusCode setMaxLun(uint8_t lun, uint64_t maxLba);
    // The device serial number, at most len bytes with the last one NUL;
    // BufferTooSmall for no buffer or a len below 1.
    StatusCode getSerialNum(char* buf, int len);
    StatusCode getBattBootState(bool& state);
    // Whether an eSATA host link is up; true when the kernel cannot tell.
    bool isEsataUp();
    // Hands a fast-path write's journal buffer back to the kernel (0x1A45).
    int freeWriteBuffer(uint8_t* buf, uint32_t len);
    void profileShow(std::ostream& os);

    static std::string interfaceTypeName(uint8_t code);

    // ---- state shared with the transport's host requests ----
    // Fields in this order; lastRead, the scatter-gather list and each answer
    // are guarded by transportLock.
    MSG_Q_ID toRtpQ = nullptr;      // "/tdToRtpQ": slow-path commands
    MSG_Q_ID fromRtpQ = nullptr;    // "/tdFromRtpQ": slow-path responses and payload notices
    uint8_t initialised = 0;
    USBHostRequest* lastRead = nullptr;  // the read whose data the driver may still move
    TdSgList* sgLoc = nullptr;
    uint8_t synced[16];             // left unused: the top end keeps the per-LUN flags, both paths' writes clear them
    UsbCommandRing* sharedReqQLoc = nullptr;
    UsbResponseRing* sharedResponseQ = nullptr;
    SEM_ID transportLock = nullptr;  // binary, full when free; taken before nothing, after the ring lock
    // The receive threads, ended with the transport at process exit.
    TASK_ID rxThread = 0;            // "USBtxShim"
    TASK_ID rxDataThread = 0;        // "USBtxData"

private:
    USBTransport();
};

// The receive threads' entries ("USBtxShim": slow path, "USBtxData": fast path).
int usbTxThreadEntry(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                     _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t);
int usbTxFastPathThreadEntry(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                             _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t);

// ---- the process's side of the two rings ----

// Hands back the command held since the last call, then gives the next one in
// place (true) or clears busy and gives null when the ring is empty (false).
// One caller only: the fast-path receive thread.
bool UsbQueueGetNextRequest(UsbCommandRing* ring, TD_COMMAND_BLOCK** block);
// Takes the ring's lock and gives the slot to fill; false (lock given back,
// slot null) when the ring is full or the lock cannot be taken. On true the
// lock stays held until the finish or the abort below.
bool UsbQueueGetNextResponseInsertPoint(UsbResponseRing* ring, tdCmdResp** slot);
// Publishes the slot with its length and gives the lock; the caller then
// gives "/responsesem".
bool UsbQueueFinishResponseInsert(UsbResponseRing* ring, uint32_t length);
// Gives the lock without publishing the slot.
void UsbQueueAbortResponseInsert(UsbResponseRing* ring);

#endif
