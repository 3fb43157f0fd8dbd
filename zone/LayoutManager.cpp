#include "zone/LayoutManager.h"

#include <ostream>

#include "util/Trace.h"
#include "zone/ZoneManager.h"
#include "zone/ZoneTrace.h"

LayoutManager* LayoutManager::GetInstance()
{
    static LayoutManager instance;
    return &instance;
}

StatusCode LayoutManager::InitiateBackgroundPatch(uint32_t zone, uint32_t zoneOffset, uint32_t dataCopy, IOTracker& iot)
{
    if (m_relayoutInProgress.load() || !ZoneManager::GetInstance()->packLoaded())
        return StatusCode::Success;
    // A zone that cannot bear the loss keeps its region and gets no patch.
    const StatusCode sc = ZoneManager::GetInstance()->MarkRegionUnusable(zone, zoneOffset, dataCopy, iot);
    if (sc != StatusCode::Success)
        return sc;
    std::lock_guard<std::mutex> hold(m_lock);
    m_patches.push_back({zone, zoneOffset, dataCopy});
    return StatusCode::Success;
}

void LayoutManager::InitiateBackgroundRepair()
{
    m_restart.store(true);
    if (!m_relayoutInProgress.load() && ZoneManager::GetInstance()->packLoaded())
        m_rebuildRequests.fetch_add(1);
}

void LayoutManager::AvoidRepairOverlap(uint32_t, uint32_t, DataWindow&) {}

StatusCode LayoutManager::UpdateRepairData(uint32_t, uint32_t, DataWindow&, IOTracker&)
{
    return StatusCode::Success;
}

StatusCode LayoutManager::Rebuild(bool)
{
    m_restart.store(false);
    const StatusCode sc = ZoneManager::GetInstance()->GetZoneTable().ZoneTableProtected(nullptr);
    if (sc != StatusCode::Success)
        tracef(zoneTraceErrorFlow, "ZoneTableProtected failed - one or both copies bad, status=%s\n", sc.Dump().c_str());
    ZoneManager* zm = ZoneManager::GetInstance();
    if (!zm->parallelIOsAllowed()) {
        tracef(zoneTraceErrorFlow, "LM: Reenabling parallel IOs in the ZM\n");
        zm->setParallelIOsAllowed(true);
    }
    return StatusCode::Success;
}

std::vector<LayoutManager::PatchRequest> LayoutManager::patchRequests() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_patches;
}

void LayoutManager::reset()
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_patches.clear();
    m_rebuildRequests.store(0);
    m_relayoutInProgress.store(false);
    m_restart.store(false);
    m_running.store(0);
}

std::ostream& operator<<(std::ostream& os, LayoutManager& lm)
{
    return os << (lm.running() ? "The LayoutManager is currently running" : "The LayoutManager is currently idle");
}
