// The "LUNDelete" thread: woken by its semaphore, it acts on the command word
// (0 exit, 1 wait, 2 work) and cleans up the pending delete slots lowest
// first, picking up deletions recorded meanwhile in the same pass.

#include <ostream>

#include "cat/catlookuptable/CATLookupTable.h"
#include "cat/catlookuptable/LunDelete.h"
#include "include/AssertReport.h"
#include "platform/OSWrappers.h"
#include "include/SystemState.h"
#include "system/scheduler/Sched.h"
#include "util/DebugStream.h"
#include "util/ExtendingLockObject.h"
#include "util/Statistics.h"

namespace {

constexpr const char* kSourceName = ovuSourceFile(__FILE__);

// Between two attempts at a slot whose payload could not be read.
constexpr int kRetryPauseSeconds = 30;

bool stillPending(LunDelete& d, uint32_t slot)
{
    ExtendingLockObject::ExclusiveLockInstance hold(&d.eLunDelCtrlLock);
    return d.ctrl != nullptr && d.ctrl->pending[slot] != 0;
}

}  // namespace

void lunDelThreadEntry(void*) { LunDelete::GetInstance()->lunDelThreadEntry(); }

void LunDelete::lunDelThreadEntry()
{
    if (!SystemState::GetInstance()->allowBgThreads) {
        CLTTraceAllInfo << "suspending LUNDelete task because no BG threads allowed" << std::endl;
        taskSuspend(0);
    }
    // Made only once the thread may run: an unload deletes a held thread
    // where it stands, and would leave its job registered with the scheduler.
    JobControlBlock* job = new JobControlBlock(JobControlBlock::RELAYOUT, "LUNDelete");
    job->pause();
    // Slots whose payload could not be read: the others go first, and these
    // are tried again after a pause rather than at once in a loop.
    uint16_t deferred = 0;
    for (;;) {
        uint32_t cmd = threadCommand.load();
        if (cmd == CmdExit) {
            CLTTraceAllInfo << "Lun-del: recovery thread exiting" << std::endl;
            job->resume();
            delete job;
            for (;;)
                taskSuspend(0);
        }
        if (cmd == CmdWork) {
            // An exit asked for meanwhile is not overwritten.
            uint32_t expected = CmdWork;
            threadCommand.compare_exchange_strong(expected, CmdWait);
            uint32_t slot = 0;
            while (!exitRequested() && getSlotToCleanup(slot, deferred)) {
                CLTTraceAllInfo << "Lun-del: recovery thread processing deleted LUN from slot " << slot << std::endl;
                cleanupLun(slot, job);
                // Still pending without an exit: its payload could not be read.
                if (!exitRequested() && stillPending(*this, slot))
                    deferred = uint16_t(deferred | (1u << slot));
            }
            continue;
        }
        if (cmd != CmdWait) {
            CLTTraceErrorFlow << kSourceName << ":" << __LINE__ << " "
                              << "Lun-del: unknown cmd = %d" << cmd << std::endl;
            // Taken as wait: the command only ever holds 0, 1 or 2.
            threadCommand.compare_exchange_strong(cmd, CmdWait);
            continue;
        }
        if (deferred == 0) {
            semTake(wakeSem, WAIT_FOREVER);
            continue;
        }
        // Woken early by new work or an exit, the command says which; after
        // the pause the deferred slots are tried again.
        if (semTake(wakeSem, kRetryPauseSeconds * sysClkRateGet()) != OK) {
            deferred = 0;
            uint32_t waiting = CmdWait;
            threadCommand.compare_exchange_strong(waiting, CmdWork);
        }
    }
}
