#ifndef OVU_MGMT_HAMANAGER_H
#define OVU_MGMT_HAMANAGER_H

#include <cstdint>

#include "include/StatusCode.h"

// The management protocol manager singleton. So far only the time-zone offset
// that the fatal assertion report prints and the platform's name.
class HAManager {
public:
    static HAManager* GetInstance();

    HAManager(const HAManager&) = delete;
    HAManager& operator=(const HAManager&) = delete;

    // The offset of local time from GMT as "+1h0m" or "-5h30m", no line end.
    void PrintGMTOffset();

    // Sets *name to the name of the platform this firmware is built for.
    StatusCode GetPlatformName(char const** name) const;

    int16_t GetGMTOffset() const { return m_gmtOffsetMinutes; }
    void SetGMTOffset(int16_t minutes) { m_gmtOffsetMinutes = minutes; }

private:
    HAManager() = default;
    ~HAManager() = default;

    int16_t m_gmtOffsetMinutes = 0;  // as configured by the management host
};

#endif
