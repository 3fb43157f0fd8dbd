// A host write from the stand-in's in-process host on the fast path: its data
// staged in the journal partition as the kernel stages it, then the command
// put on the command ring.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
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

// Transaction ids of the in-process host's commands, one sequence per bench.
inline uint32_t nextTransId()
{
    static uint32_t id = 0;
    return ++id;
}

// n writes, write i of data(i) at lba(i), 32 in flight; the elapsed seconds,
// or a negative figure when any failed.
template <class LbaOf, class DataOf>
double writesInFlight(size_t n, LbaOf lba, DataOf data, int waitTicks)
{
    std::map<uint32_t, bool> sent;
    const auto start = std::chrono::steady_clock::now();
    auto settle = [&] {
        SimTdResponse r{};
        if (!simHostTakeResponse(r, waitTicks) || r.status != 0)
            return false;
        sent.erase(r.transId);
        return true;
    };
    for (size_t i = 0; i < n; ++i) {
        while (sent.size() >= 32)
            if (!settle())
                return -1;
        const uint32_t id = nextTransId();
        sent[id] = true;
        if (!putWrite(lba(i), data(i), id, waitTicks))
            return -1;
    }
    while (!sent.empty())
        if (!settle())
            return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// False when the 8 host blocks at lba do not read back as data.
inline bool readsBack(uint64_t lba, const std::vector<uint8_t>& data, int waitTicks)
{
    SimTdCommand c{};
    c.flags = TD_FLAG_READ;
    c.lba = lba;
    c.numBlks = 8;
    c.dataLen = 4096;
    c.transId = nextTransId();
    SimTdResponse r{};
    std::vector<uint8_t> out;
    return simHostPutCommand(c) && simHostTakeResponse(r, waitTicks) && r.status == 0 && simHostCopySgData(out) &&
           out == data;
}

} // namespace benchhost
