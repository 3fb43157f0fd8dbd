#ifndef OVU_PACK_DISKPACKMANAGER_H
#define OVU_PACK_DISKPACKMANAGER_H

// The disk pack manager singleton. So far only what the foundation and the
// disk manager reach: its own error-injection table ("dpm"), that of the disk
// information store it holds ("dis": one I/O point per logical disk 0 to 15
// whose DIS write fails), and the hot-plug intake. With no pack to join yet,
// every inserted disk is usable and a hot-plug change only is noted.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "util/ManagerBase.h"

class DiskPackManager : public ManagerBase
{
public:
    static DiskPackManager* GetInstance();

    StatusCode Initialize() override { return StatusCode::Success; }
    StatusCode LoadDiskPack() override { return StatusCode::Success; }
    StatusCode UnloadDiskPack() override { return StatusCode::Success; }

    ErrorInjection& getDISErrorInjection() { return mDISErrorInjection; }

    enum hotOperation : int { ADD = 0, REMOVE = 1, EXPUNGE = 2, POWER_CYCLE = 3 };

    // May the disk inserted in the slot join?
    bool isDiskUsable(uint16_t slot);
    // Applies a membership change of one slot.
    void hotPlug(uint16_t slot, hotOperation op);

    // For the tests: the answer of isDiskUsable, and the changes seen so far.
    void setDiskUsable(uint16_t slot, bool usable);
    std::vector<std::pair<uint16_t, hotOperation>> hotPlugHistory();
    void clearHotPlugHistory();

private:
    DiskPackManager();
    ~DiskPackManager() override = default;

    // The disk information store's points, until the store itself is here.
    ErrorInjection mDISErrorInjection;

    std::atomic<uint32_t> m_unusable{0};   // bit per slot
    std::mutex m_historyLock;              // guards m_hotPlugHistory
    std::vector<std::pair<uint16_t, hotOperation>> m_hotPlugHistory;
};

#endif
