#include "cat/catlookuptable/LunDelete.h"

#include "sim/platform.h"

// The "LUNDelete" task. Until the clean-up runs, the thread only waits for
// work and leaves when told to.

void lunDelThreadEntry(void*) { LunDelete::GetInstance()->lunDelThreadEntry(); }

void LunDelete::lunDelThreadEntry()
{
    for (;;) {
        const uint32_t cmd = threadCommand.load(std::memory_order_acquire);
        if (cmd == CmdExit) {
            for (;;)
                taskSuspend(0);
        }
        if (cmd == CmdWork) {
            threadCommand.store(CmdWait, std::memory_order_release);
            continue;
        }
        semTake(wakeSem, WAIT_FOREVER);
    }
}
