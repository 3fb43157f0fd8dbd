#ifndef OVU_MGMT_HAMANAGER_H
#define OVU_MGMT_HAMANAGER_H

#include <atomic>
#include <cstdint>

#include "include/StatusCode.h"
#include "util/EventManager.h"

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

    // ---- rebuild flag ----
    // Registers doRebuild for eRebuild, once.
    void Initialize();
    // eRebuild: a datum with bit 0x8000 says a rebuild started, any other that it ended.
    static void doRebuild(EVENT_TYPE type, void* object, unsigned long datum, void* datumAsPointer);
    // Set while a relayout after a disk loss runs; read without a call.
    std::atomic<bool> mRebuildInProgress{false};
    // ---- end of rebuild flag ----

private:
    HAManager() = default;
    ~HAManager() = default;

    int16_t m_gmtOffsetMinutes = 0;  // as configured by the management host
    bool m_rebuildHandlerAdded = false;
};

#endif
