// A host write from the stand-in's in-process host on the fast path: its data
// staged in the journal partition as the kernel stages it, then the command
// put on the command ring.
#pragma once

#include <cstdint>
#include <vector>

#include "host/TargetDriverFormats.h"
#include "sim/HostLink.h"
#include "sim/platform.h"

namespace benchhost {

// False when the data could not be staged or the ring stayed full for waitTicks.
inline bool putWrite(uint64_t lba, const std::vector<uint8_t>& data, uint32_t transId, int waitTicks)
{
    SimTdCommand c{};
    c.flags = TD_FLAG_WRITE;
    c.lba = lba;
    c.numBlks = uint32_t(data.size() / 512);
    c.dataLen = uint32_t(data.size());
    c.transId = transId;
    c.buffer = simHostStageWriteData(data.data(), c.dataLen, waitTicks);
    if (c.buffer == 0)
        return false;
    for (int i = 0; i < waitTicks; ++i) {
        if (simHostPutCommand(c))
            return true;
        taskDelay(1);
    }
    return false;
}

} // namespace benchhost
