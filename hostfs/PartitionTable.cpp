#include "hostfs/PartitionTable.h"

#include <mutex>

namespace {

std::mutex gCallsLock;
std::vector<PartitionTableCall> gCalls;

}  // namespace

StatusCode CreatePartitionTable(uint32_t lun, bool protectiveGpt)
{
    std::lock_guard<std::mutex> g(gCallsLock);
    gCalls.push_back({lun, protectiveGpt});
    return StatusCode::Success;
}

std::vector<PartitionTableCall> partitionTableCalls()
{
    std::lock_guard<std::mutex> g(gCallsLock);
    return gCalls;
}

void clearPartitionTableCalls()
{
    std::lock_guard<std::mutex> g(gCallsLock);
    gCalls.clear();
}
