#include "host/USBHostRequest.h"

#include "host/HRManager.h"

Trace hrmTraceVrblFlow("hrm", "vrbl", "flow", false);
Trace hrmTraceVrbhFlow("hrm", "vrbh", "flow", false);
Trace hrmTraceSuperHigh("hrm", "superhigh", "flow", false);
Trace hrmTraceAllWarn("hrm", "all", "warn", true);
Trace hrmTraceAllInfo("hrm", "all", "info", true);
Trace hrmTraceVRBLSizes("hrm", "vrbl", "sizes", false);

USBHostRequest::USBHostRequest()
    : readSampler(&HRManager::GetInstance()->readClientReqPerfAccumulator, "Long HRM Read detected, duration = ",
                  LONG_REQUEST_US),
      mgmtSampler(&HRManager::GetInstance()->mgmtClientReqPerfAccumulator, "Long HRM Mgmt detected, duration = ",
                  LONG_REQUEST_US)
{
}

USBHostRequest::~USBHostRequest() = default;

void USBHostRequest::protoResponse() {}
void USBHostRequest::protoRelease() {}
void USBHostRequest::protoFastPathResponse(bool) {}
void USBHostRequest::rxDataCmd() {}
void USBHostRequest::rxCmd() {}
bool USBHostRequest::lunInRange(uint32_t) { return true; }
USBHostRequest::Refusal USBHostRequest::checkWrite(uint32_t, uint32_t, uint32_t) { return Refusal::None; }
uint8_t* USBHostRequest::writeBufferAddress(uint32_t) { return nullptr; }
const char* USBHostRequest::kindName() const { return "READ"; }
void USBHostRequest::buildSgList(const char*) {}
void USBHostRequest::emptyWindow() {}
void USBHostRequest::refuse(Refusal, const char*) {}
void USBHostRequest::rxSlowIo(const TD_COMMAND_BLOCK&) {}
void USBHostRequest::rxSlowInPlace(const TD_COMMAND_BLOCK&, uint32_t) {}
void usbCleanUpLastRead(const char*) {}
bool usbAbandonLastRead() { return false; }
