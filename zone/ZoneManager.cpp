#include "zone/ZoneManager.h"

#include <ostream>
#include <string>

ZoneManager* ZoneManager::GetInstance()
{
    static ZoneManager instance;
    return &instance;
}

ZoneManager::ZoneManager()
{
    ErrorInjection& zt = mZoneTableErrorInjection;
    zt.declareAPIInjectionPoint("ZoneTable0.WriteFail", 0, "Writes to Zone Table (ZIS) 0 fail");
    zt.declareAPIInjectionPoint("ZoneTable1.WriteFail", 1, "Writes to Zone Table (ZIS) 1 fail");
    zt.declareAPIInjectionPoint("ZoneTable0.Bad", 2, "Forces the primary ZIS to be relocated");
    zt.declareAPIInjectionPoint("ZoneTable1.Bad", 3, "Forces the secondary ZIS to be relocated");
    zt.declareAPIInjectionPoint("ZoneTable0.WriteRangeFail", 4, "Calls to WriteRange on the Primary ZIS fail");
    zt.declareAPIInjectionPoint("ZoneTable1.WriteRangeFail", 5, "Calls to WriteRange on the Secondary ZIS fail");
    zt.declareAPIInjectionPoint("ZoneTable2.WriteFail", 6, "Writes to Zone Table (ZIS) 2 fail");

    mErrorInjection.declareAPIInjectionPoint("LoadDiskPack.BadMetadata", 0, "LDP fails with BadMetadata");
}

StatusCode ZoneManager::LoadDiskPack()
{
    bool fired = false;
    StatusCode sc = mErrorInjection.apiErrorInject(0, StatusCode::BadMetadata, fired);
    if (fired) {
        std::string name;
        std::string description;
        mErrorInjection.apiErrorName(0, name, description);
        mErrorInjection.getTrace() << "Injecting API Error: " << name << " " << description
                                   << " with StatusCode " << sc << std::endl;
        return sc;
    }
    return StatusCode::Success;
}

StatusCode ZoneManager::enableZoneTableAPIInjectionPoint(char* module, int argc, char** argv, std::ostream& out)
{
    return mZoneTableErrorInjection.enableAPIInjectionPoint(module, argc, argv, out);
}

bool ZoneManager::IsCriticalDisk(uint16_t ld, bool, IOTracker&)
{
    return ld < 32 && (m_critical.load() >> ld & 1) != 0;
}

bool ZoneManager::IsDoubleDegraded(IOTracker&)
{
    return m_doubleDegraded.load();
}
