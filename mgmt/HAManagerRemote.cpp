// The remote console operations: the locked diagnostics and, in the lab, a
// host's console command, run on the debug request server through one proxy
// whose output the host collects over as many requests as it takes.

#include "mgmt/HAManager.h"

#include <cstring>
#include <string>
#include <vector>

#include "mgmt/HAMTraces.h"
#include "mgmt/HAMUploads.h"
#include "mgmt/RequestParams.h"
#include "platform/FlashConfigData.h"
#include "util/Assert.h"
#include "util/ConsoleCommand.h"
#include "util/HexDump.h"

namespace {

constexpr const char* kDashes = "-----------------------------------------\n\n";
constexpr const char* kLockedDiagsLine = "lockeddiags buffered";
constexpr size_t kDumpBytes = 32;

// Host commands run only in the lab, and only where the setting allows them.
bool hostCommandAllowed()
{
    if (!InLabMode()) {
        HAM_ERROR("HAM: Error: Host command not allowed, not in Lab Mode.");
        return false;
    }
    uint32_t allowed = 0;
    FlashConfigData::GetInstance()->GetValueUint32(FlashConfigData::AllowHostCommand, allowed);
    if (allowed != 1) {
        HAM_ERROR("HAM: Error: Host command not allowed, allowhostcommand is not 1.");
        return false;
    }
    return true;
}

} // namespace

void HAManager::closeProxy()
{
    if (debugProxy)
        debugProxy->closeQueues();
    debugProxy.reset();
}

StatusCode HAManager::openProxy(const char* line, const char* initFailure, bool console)
{
    debugProxy = std::make_unique<DebugProxy>();
    const StatusCode init = debugProxy->Init(0);
    if (init != StatusCode::Success) {
        if (console)
            coutTrace << initFailure << std::endl;
        else
            HAM_ERROR("%s", initFailure);
        closeProxy();
        return init;
    }
    // Without the request on its way no output would ever come.
    if (debugProxy->sendRequest(line) != OK) {
        HAM_ERROR("HAM: DebugProxy::sendRequest failed, the debug request queue is busy");
        closeProxy();
        return StatusCode::InternalError;
    }
    return StatusCode::Success;
}

StatusCode HAManager::lockedDiagnostics(ClientRequest& request, const uint8_t* cdb)
{
    tracef(hostAppTraceVRBLFlow, "\n--------- OVU_SYSOPID_DO_OVU_LOCKEDDIAGS ----------\n");
    if (!debugProxy) {
        coutTrace << "HAM: new DebugProxy." << std::endl;
        const StatusCode opened = openProxy(kLockedDiagsLine, "Failed to init DebugProxy.", true);
        if (opened != StatusCode::Success)
            return opened;
    }
    const StatusCode result = debugProxy->passData(request, cdb, true);
    if (result != StatusCode::Success)
        HAM_ERROR("HAM: DebugProxy::passData error!");
    tracef(hostAppTraceVRBHFlow, "Out of passData, bDoneFlag = %d\n", debugProxy->done ? 1 : 0);
    if (debugProxy->done || result != StatusCode::Success) {
        closeProxy();
        tracef(hostAppTraceVRBLFlow, "HAM: OVU_SYSOPID_DO_OVU_LOCKEDDIAGS done.\n%s", kDashes);
    }
    if (diagnosticsUpload)
        diagnosticsUpload->noDiagsReported = false;
    return result;
}

StatusCode HAManager::runOvuCommand(ClientRequest& request, const uint8_t* cdb)
{
    tracef(hostAppTraceVRBLFlow, "\n--------- OVU_SYSOPID_RUN_OVU_COMMAND ----------\n");
    if (!hostCommandAllowed())
        return StatusCode::InternalError;
    if (!debugProxy) {
        tracef(hostAppTraceVRBHFlow, "HAM: RunOvuCommand: new DebugProxy.\n");
        std::vector<uint8_t> p;
        mgmtparams::gather(request, debugmsg::CommandLineBytes, p);
        p.back() = 0;
        const char* line = reinterpret_cast<const char*>(p.data());
        // What is traced of the line keeps a command's secret out.
        const std::string shown = ConsoleCommand::RedactedLine(line);
        tracef(hostAppTraceVRBMFlow, "Data Buffer Dump\n");
        if (hostAppTraceVRBMFlow.IsTracing())
            byteDump(shown.c_str(), std::min(kDumpBytes, shown.size() + 1), hostAppTraceVRBMFlow);
        tracef(hostAppTraceVRBLFlow, "RunOvuCommand: %s\n", shown.c_str());
        const StatusCode opened = openProxy(line, "RunOvuCommand: Failed to init DebugProxy.", false);
        std::fill(p.begin(), p.end(), 0);
        if (opened != StatusCode::Success)
            return opened;
    }
    const StatusCode result = debugProxy->passData(request, cdb, false);
    if (result != StatusCode::Success)
        HAM_ERROR("HAM: RunOvuCommand: DebugProxy::passData error!");
    tracef(hostAppTraceVRBHFlow, "RunOvuCommand: Out of passData, bDoneFlag = %d\n", debugProxy->done ? 1 : 0);
    if (debugProxy->done || result != StatusCode::Success) {
        closeProxy();
        tracef(hostAppTraceVRBHFlow, "HAM: RunOvuCommand: delete DebugProxy.\n");
        tracef(hostAppTraceVRBLFlow, "HAM: OVU_SYSOPID_RUN_OVU_COMMAND done.\n%s", kDashes);
    }
    return result;
}
