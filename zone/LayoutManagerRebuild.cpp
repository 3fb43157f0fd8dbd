// The rebuild passes and the handling of disks that arrive and leave.
#include <ostream>

#include "system/DiskUtilizationDaemon.h"
#include "util/EventManager.h"
#include "util/Trace.h"
#include "zone/LayoutManager.h"
#include "zone/LayoutManagerInternal.h"
#include "zone/ZoneManager.h"

void LayoutManager::LogicalDiskAdded(unsigned short&) {}

void LayoutManager::LogicalDiskRemoved(unsigned short&) {}

StatusCode LayoutManager::Rebuild(bool)
{
    setRunning(true);
    m_restart.store(0);
    const StatusCode sc = ZoneManager::GetInstance()->GetZoneTable().ZoneTableProtected(nullptr);
    if (sc != StatusCode::Success)
        LM_ERROR("ZoneTableProtected failed - one or both copies bad, status=%s\n", sc.Dump().c_str());
    // The end of every rebuild stops the slots flashing that a removed disk started.
    EventManager::GetInstance()->NewEvent(eRebuild, false, RebuildEnded);
    ZoneManager* zm = ZoneManager::GetInstance();
    if (!zm->parallelIOsAllowed()) {
        coutTrace << "LM: Reenabling parallel IOs in the ZM" << std::endl;
        zm->setParallelIOsAllowed(true);
    }
    setRunning(false);
    return StatusCode::Success;
}

void LayoutManager::RebuildDegraded() {}

bool LayoutManager::CapacityIsRed()
{
    return false;
}

bool LayoutManager::RefreshedCapacityIsRed()
{
    return false;
}

std::string LayoutManager::DurationText(uint64_t microseconds)
{
    return std::to_string(microseconds) + "us";
}
