#include "pack/J2Manager.h"

#include "util/HexDump.h"
#include "util/IOTracker.h"
#include "util/Trace.h"

Trace J2ManagerTraceError("J2Manager", "error", "all", true);
Trace J2ManagerTraceWarn("J2Manager", "warn", "all", false);

J2Manager* J2Manager::GetInstance()
{
    static J2Manager instance;
    return &instance;
}

StatusCode J2Manager::commit(IOTracker& iot)
{
    if (!isPackLoaded()) {
        if (Trace::IsEnabled() && J2ManagerTraceError.IsTracing())
            J2ManagerTraceError << "J2Manager::commit (IOTracker&): "
                                << "IGNORING COMMIT ON UNLOADED PACK (THIS IS A BUG SOMEWHERE)" << std::endl;
        return StatusCode::DiskPackNotLoaded;
    }
    iot.addCommitRequest();
    if (isReadOnly()) {
        iot.lockRelease();
        return StatusCode::Success;
    }
    // No atomic set is ever opened yet, so none is found for this id.
    StatusCode result = StatusCode::Success;
    if (iot.isRW()) {
        if (Trace::IsEnabled() && J2ManagerTraceError.IsTracing())
            J2ManagerTraceError << "J2Manager::commit (IOTracker& ): UNKNOWN TRANSACTION on RW tracker "
                                << HexPrint(reinterpret_cast<uintptr_t>(&iot), 3) << " id " << iot.getID()
                                << " task " << HexPrint(iot.getCreatingTask(), 2) << std::endl;
        result = StatusCode::UnknownTransaction;
    } else if (Trace::IsEnabled() && J2ManagerTraceWarn.IsTracing()) {
        J2ManagerTraceWarn << "J2Manager::commit (IOTracker &): commit on READ_ONLY tracker "
                           << HexPrint(reinterpret_cast<uintptr_t>(&iot), 3) << " id " << iot.getID() << std::endl;
    }
    iot.lockRelease();
    return result;
}

StatusCode J2Manager::flush(IOTracker& /*iot*/) { return StatusCode::UnknownTransaction; }

StatusCode J2Manager::addClid(IOTracker& /*iot*/, void* /*clid*/)
{
    if (Trace::IsEnabled() && J2ManagerTraceError.IsTracing())
        J2ManagerTraceError << "J2Manager::addClid: NOT FOUND!" << std::endl;
    return StatusCode::UnknownTransaction;
}

StatusCode J2Manager::getMaxPayloadNeeded(const IOTracker& iot, uint32_t& bytes)
{
    bytes = 0;
    if (Trace::IsEnabled() && J2ManagerTraceError.IsTracing())
        J2ManagerTraceError << "J2::getMaxPayloadNeeded: transaction " << iot.getID() << " not found" << std::endl;
    return StatusCode::NotFound;
}

StatusCode J2Manager::startSoft()
{
    m_startSoftCalls.fetch_add(1);
    return StatusCode::Success;
}

void J2Manager::hotPlug(uint16_t /*slot*/, int /*op*/)
{
    m_hotPlugCalls.fetch_add(1);
}

StatusCode J2Manager::writeData(uint16_t /*slot*/, DataWindow& /*window*/, uint64_t /*lba*/, IOTracker& /*iot*/)
{
    m_writeDataCalls.fetch_add(1);
    return StatusCode::DiskNotPresent;
}
