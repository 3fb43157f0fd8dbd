#include "mgmt/HAManager.h"

#include <cstdio>

namespace {

// Platform names by platform type; the firmware is built for type 3.
constexpr const char* kFirmwareTargets[] = {"Kestrun", "Pelinor", "Quarvell", "Vorlix", "Ombrelan", "Sarn", "Cindral"};
constexpr unsigned kPlatformType = 3;

} // namespace

HAManager* HAManager::GetInstance()
{
    static HAManager instance;
    return &instance;
}

void HAManager::PrintGMTOffset()
{
    // The sign is printed apart from the hours, so that offsets under an hour
    // west of GMT ("-0h30m") keep it.
    const int offset = m_gmtOffsetMinutes;
    const int magnitude = offset < 0 ? -offset : offset;
    std::printf("%s%dh%um", offset < 0 ? "-" : "+", magnitude / 60,
                static_cast<unsigned>(magnitude % 60));
}

StatusCode HAManager::GetPlatformName(char const** name) const
{
    if (name)
        *name = kFirmwareTargets[kPlatformType];
    return StatusCode::Success;
}

StatusCode HAManager::Initialize()
{
    if (!m_rebuildHandlerAdded) {
        m_rebuildHandlerAdded = true;
        EventManager::GetInstance()->AddHandlerEnd(eRebuild, this, doRebuild);
    }
    // Without it a management request is never answered, and the reads
    // behind its reply wait with it.
    return StartMgmtThread();
}

void HAManager::doRebuild(EVENT_TYPE, void* object, unsigned long datum, void*)
{
    HAManager* self = object ? static_cast<HAManager*>(object) : GetInstance();
    self->mRebuildInProgress.store((datum & 0x8000) != 0, std::memory_order_relaxed);
}
