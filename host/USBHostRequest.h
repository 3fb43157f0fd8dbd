#ifndef OVU_HOST_USBHOSTREQUEST_H
#define OVU_HOST_USBHOSTREQUEST_H

// The host request of the target-driver transport: one object per command the
// kernel's target driver hands over. The two receive threads fill one from the
// next command and stage it (or carry the command out at once); the host I/O
// path answers and releases it through protoResponse and protoRelease, which
// send the answer to the driver (fast path: the response ring; slow path:
// "/tdFromRtpQ") and decide when the object may go.
//
// A read keeps its data window after its answer: the driver moves the data by
// address, so the read stays alive as the transport's last read until a later
// command releases it (USBTransport::lastRead, under the transport lock).

#include <cstdint>

#include "host/HostRequest.h"
#include "include/ObjectPool.h"
#include "util/Statistics.h"
#include "util/Trace.h"

struct TD_COMMAND_BLOCK;

// The request manager's traces of module "hrm" (defined with the transport).
extern Trace hrmTraceVrblFlow;
extern Trace hrmTraceVrbmFlow;
extern Trace hrmTraceVrbhFlow;
extern Trace hrmTraceSuperHigh;
extern Trace hrmTraceAllWarn;
extern Trace hrmTraceAllError;
extern Trace hrmTraceAllInfo;
extern Trace hrmTraceVRBLSizes;

class USBHostRequest : public HostRequest, public ObjectPool<USBHostRequest>
{
public:
    // Entries of the pool start-up makes; the heap serves beyond them.
    static constexpr uint32_t POOL_ENTRIES = 4000;
    // Requests slower than this from arrival to answer are reported.
    static constexpr uint32_t LONG_REQUEST_US = 3000000;

    USBHostRequest();
    ~USBHostRequest() override;

    // The answer, through HRManager::putResponse or directly for a request
    // refused here.
    void protoResponse() override;
    // The host I/O path is done with the request.
    void protoRelease() override;
    // Writes a fast-path answer into the response ring; onArrival for a write
    // answered as it arrives.
    void protoFastPathResponse(bool onArrival);

    // Receives and dispatches the next fast-path command (the command ring).
    void rxDataCmd();
    // Receives and dispatches the next slow-path command ("/tdToRtpQ").
    void rxCmd();

    // ---- receipt checks ----
    // Why a command is answered at receipt instead of staged: InternalError,
    // but DiskNotReady for a write to a LUN that is being deleted or is gone.
    enum class Refusal { None, BadLun, WriteLength, WriteBuffer, LunDeleted };
    // A read or write (or cache synchronisation) for a LUN the system has no
    // room for.
    static bool lunInRange(uint32_t lun);
    // A write's dataLen must be its blocks in bytes and its buffer, with the
    // block header 512 bytes before it, must lie in the data area of the
    // published journal partition. Buffer is the kernel's address.
    static Refusal checkWrite(uint32_t dataLen, uint32_t numBlks, uint32_t buffer);
    // The process's pointer for a buffer address the kernel handed over; null
    // outside the published partition.
    static uint8_t* writeBufferAddress(uint32_t buffer);
    // Answers a command refused at receipt with the refusal's status.
    void refuse(Refusal why, const char* caller);
    // ---- end of receipt checks ----

    // Empties the data window (its data goes back to the cache or pool).
    void emptyWindow();

    // The target driver's transaction number, returned in every answer.
    uint32_t transId = 0;
    ManualPerfSamplerLimitForced readSampler;
    ManualPerfSamplerLimitForced mgmtSampler;
    // A window of more segments than the scatter-gather list holds is copied
    // here and listed as one element; freed with the request.
    uint8_t* sgCopy = nullptr;
    uint32_t sgCopyBytes = 0;

private:
    // The request's kind in traces: "READ", "WRITE" or "MGMT".
    const char* kindName() const;
    // Fills the scatter-gather list from the data window; under the transport lock.
    void buildSgList(const char* caller);
    // The slow path's I/O: read, write or management (steps after the table).
    void rxSlowIo(const TD_COMMAND_BLOCK& cmd);
    // The slow path's commands carried out in place; called with the transport
    // lock held, which it gives.
    void rxSlowInPlace(const TD_COMMAND_BLOCK& cmd, uint32_t kind);
};

// The receive threads' loops ("USBtxShim": slow path, "USBtxData": fast path)
// are usbTxThreadEntry and usbTxFastPathThreadEntry (host/HostTransport.h).

// Releasing the transport's last read when a new command arrives; called with
// the transport lock held. Clean-up (a read, write or management command came):
// an answered read is deleted unless held, a held one is left to its holder;
// a read not answered yet stays the last read, the host path still has it.
// Abandon (an abort or a link drop): answers true when the last read had to be
// marked abandoned (not answered yet, or still held).
void usbCleanUpLastRead(const char* caller);
bool usbAbandonLastRead();

#endif
