// Read-ahead of the host LBA cache: stand-ins that keep every stream idle
// (no element is handed out, no host read is served from a window).

#include "host/HostLbaTracker.h"

StatusCode HostLbaTracker::CalculateRequiredReadahead(uint32_t /*lun*/, uint64_t /*lba*/, uint32_t /*length*/,
                                                      _readahead_element& element)
{
    element.length = 0;
    return StatusCode::Success;
}

StatusCode HostLbaTracker::FindAvailableReadahead(DataWindow& /*out*/, uint32_t /*lun*/, uint64_t /*lba*/,
                                                  uint32_t /*length*/)
{
    return StatusCode::Success;
}

uint32_t HostLbaTracker::ReadAheadRange(_readahead_element& element, IOTracker& /*iot*/)
{
    return element.length;
}

StatusCode HostLbaTracker::CheckAndInvalidateReadAheadWindow(uint32_t /*lun*/, uint64_t /*lba*/, uint32_t /*length*/)
{
    return StatusCode::Success;
}

void HostLbaTracker::InvalidateReadAheadWindows()
{
    mReadAheadInvalidations.fetch_add(1);
}

void HostLbaTracker::DumpReadAheadWindowStats(std::ostream& /*out*/) {}

void HostLbaTracker::ClearReadAheadWindowStats(std::ostream& /*out*/) {}

void HostLbaTracker::ResetWindow(CacheAccessInfo& slot, uint32_t* reason)
{
    delete slot.completeWindow;
    slot.completeWindow = nullptr;
    if (reason != nullptr)
        ++*reason;
    slot.windowStart = slot.windowEnd = 0;
    slot.wgn = ++CacheAccessInfo::windowGenNumId;
    slot.operationStarted = slot.operationFinished = 0;
}

HLBATReadaheadContext::HLBATReadaheadContext(uint32_t lun, uint64_t lba, uint32_t length, uint64_t transId)
    : mLun(lun), mLba(lba), mLength(length), mTransId(transId)
{
    HLBATrackerDiagnosticsHandler.RegisterContext(this);
}

void HLBATReadaheadContext::DisplayContext(std::ostream& out)
{
    out << "CATManager::ReadAhead() context" << std::endl;
}
