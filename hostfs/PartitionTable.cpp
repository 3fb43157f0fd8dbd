#include "hostfs/PartitionTable.h"

#include <mutex>

namespace {

std::mutex gCallsLock;
std::vector<PartitionTableCall> gCalls;
std::vector<FormatWriterCall> gWriterCalls;
StatusCode gMbrResult = StatusCode::Success;
StatusCode gGptResult = StatusCode::Success;
StatusCode gFatResult = StatusCode::Success;

}  // namespace

StatusCode CreatePartitionTable(uint32_t lun, bool protectiveGpt)
{
    std::lock_guard<std::mutex> g(gCallsLock);
    gCalls.push_back({lun, protectiveGpt});
    gWriterCalls.push_back({"mbr", lun, 0, ""});
    return gMbrResult;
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

StatusCode CreatePartitionGPT(uint32_t lun, uint32_t whichOS)
{
    std::lock_guard<std::mutex> g(gCallsLock);
    gWriterCalls.push_back({"gpt", lun, whichOS, ""});
    return gGptResult;
}

StatusCode FormatFAT32(uint32_t lun, uint8_t*, uint32_t, const char* label)
{
    std::lock_guard<std::mutex> g(gCallsLock);
    gWriterCalls.push_back({"fat32", lun, 0, label});
    return gFatResult;
}

std::vector<FormatWriterCall> formatWriterCalls()
{
    std::lock_guard<std::mutex> g(gCallsLock);
    return gWriterCalls;
}

void setFormatWriterResults(StatusCode mbr, StatusCode gpt, StatusCode fat32)
{
    std::lock_guard<std::mutex> g(gCallsLock);
    gMbrResult = mbr;
    gGptResult = gpt;
    gFatResult = fat32;
    gWriterCalls.clear();
}
