#ifndef OVU_DISK_DISKMANAGER_H
#define OVU_DISK_DISKMANAGER_H

// The disk manager singleton. Only what the foundation reaches is here so far:
// the fatal assertion report's flush of every disk's write cache, and its
// error-injection table for the console's "dm" module.

#include "util/ManagerBase.h"

class DiskManager : public ManagerBase {
public:
    static constexpr int NumSlots = 5;

    static DiskManager* GetInstance();

    DiskManager(const DiskManager&) = delete;
    DiskManager& operator=(const DiskManager&) = delete;

    StatusCode Initialize() override { return StatusCode::Success; }
    StatusCode LoadDiskPack() override { return StatusCode::Success; }
    StatusCode UnloadDiskPack() override { return StatusCode::Success; }

    // Starts a write-cache flush of the disk of each slot past its request
    // queue, without waiting. Called with every other task suspended, so it
    // takes no lock and waits for nobody. Before initialisation it does nothing.
    void FlushAllDisksBypassQueue();

    bool IsInitialized() const { return m_initialized; }

private:
    DiskManager() = default;
    ~DiskManager() override = default;

    bool m_initialized = false;
};

#endif
