#ifndef OVU_ZONE_LAYOUTMANAGER_H
#define OVU_ZONE_LAYOUTMANAGER_H

// The layout manager as the zone manager sees it: the hand-over of failed
// regions for a background patch, the rebuild request, the relayout hooks of
// the write path and the flags others read. There is no repair or copy
// thread yet, so a patch request is kept in a list (which tests read), a
// rebuild request is counted, and no relayout ever runs unless a test says so.

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <vector>

#include "include/StatusCode.h"

class DataWindow;
class IOTracker;

class LayoutManager
{
public:
    static LayoutManager* GetInstance();

    // Copy dataCopy (0 the data, 1 and 2 the redundant copies or parity) of
    // zoneOffset failed: the region holding it is marked unusable and a patch
    // of {zone, zoneOffset, dataCopy} queued, unless a relayout is in
    // progress or no pack is loaded. Callers on the data path ignore the result.
    StatusCode InitiateBackgroundPatch(uint32_t zone, uint32_t zoneOffset, uint32_t dataCopy, IOTracker& iot);
    // Sets the restart flag and, with no relayout running and a pack loaded,
    // posts a rebuild request.
    void InitiateBackgroundRepair();
    // Returns once no relayout copy of zone overlaps the window's range; no
    // copy runs yet, and a write to zone 1 would never wait anyway.
    void AvoidRepairOverlap(uint32_t zone, uint32_t zoneOffset, DataWindow& window);
    // Mirrors a write into the relayout target when the zone is being relaid
    // out past that range; with no relayout there is nothing to do.
    StatusCode UpdateRepairData(uint32_t zone, uint32_t zoneOffset, DataWindow& window, IOTracker& iot);
    // One rebuild: protects the zone table copies, then gives the zone
    // manager its parallel IOs back when a failed transfer had taken them.
    StatusCode Rebuild(bool restart);

    bool relayoutInProgress() const { return m_relayoutInProgress.load(); }
    void setRelayoutInProgress(bool on) { m_relayoutInProgress.store(on); }
    // Set while the repair thread works (relayout, patch, rebuild).
    bool running() const { return m_running.load() != 0; }
    void setRunning(bool on) { m_running.store(on ? 1 : 0); }
    bool restartRequested() const { return m_restart.load(); }

    struct PatchRequest
    {
        uint32_t zone = 0;
        uint32_t zoneOffset = 0;
        uint32_t dataCopy = 0;
        friend bool operator==(const PatchRequest&, const PatchRequest&) = default;
    };
    // The patches queued so far, oldest first, and the rebuilds posted.
    std::vector<PatchRequest> patchRequests() const;
    uint32_t rebuildRequests() const { return m_rebuildRequests.load(); }
    // Forgets the queued patches, the rebuild count and the flags (tests).
    void reset();

private:
    LayoutManager() = default;

    mutable std::mutex m_lock;
    std::vector<PatchRequest> m_patches;  // guarded by m_lock
    std::atomic<uint32_t> m_rebuildRequests{0};
    std::atomic<bool> m_relayoutInProgress{false};
    std::atomic<bool> m_restart{false};
    std::atomic<uint8_t> m_running{0};
};

// "The LayoutManager is currently running" or "... idle".
std::ostream& operator<<(std::ostream& os, LayoutManager& lm);

#endif
