#ifndef OVU_SYSTEM_SYSTEMPOLICY_H
#define OVU_SYSTEM_SYSTEMPOLICY_H

// The system policy manager, as far as the disk layer reaches it so far: the
// slot status behind the slot LEDs and the enclosure's over-temperature
// indication. The LEDs themselves are not driven yet.

#include <atomic>
#include <cstdint>

#include "include/StatusCode.h"
#include "util/EventManager.h"

class SystemPolicy
{
public:
    static constexpr uint16_t NumSlots = 5;

    // Slot status bits.
    static constexpr uint32_t SlotMounted = 1;
    static constexpr uint32_t SlotBadDisk = 2;
    static constexpr uint32_t SlotRebuilding = 4;

    static SystemPolicy* GetInstance();

    SystemPolicy(const SystemPolicy&) = delete;
    SystemPolicy& operator=(const SystemPolicy&) = delete;

    // Start-up, before any pack is loaded: fills the disk error policy's limits.
    void Initialize();

    // Marks the slot's disk failed; always Success.
    StatusCode DiskFail(uint16_t slot);
    // Clears the slot's mounted, bad-disk and rebuilding bits.
    void RemoveDisk(uint16_t slot);
    // The slot's disk joined the pack: mounted, no longer bad.
    void DiskMounted(uint16_t slot);
    // The slot's disk was expunged: failed, no longer mounted or rebuilding.
    void ExpungeDisk(uint16_t slot);
    void SetLEDOverTemp(bool on) { m_overTemp.store(on); }
    // No valid disk set is present (a pack load gave up).
    void help()
    {
        m_noValidDiskSet.store(true);
        m_systemState.store(StateNoValidDiskSet);
    }
    // The pack's disk set is loaded: a state without a valid set becomes valid.
    void DiskSetLoaded()
    {
        m_noValidDiskSet.store(false);
        m_diskSetLoaded.store(true);
        uint32_t expected = StateNoValidDiskSet;
        m_systemState.compare_exchange_strong(expected, StateValidDiskSet);
    }
    bool NoValidDiskSet() const { return m_noValidDiskSet.load(); }

    uint32_t SlotStatus(uint16_t slot) const;
    bool OverTemp() const { return m_overTemp.load(); }
    // DiskFail calls for the slot since start (or the last reset), for the tests.
    uint32_t DiskFailCalls(uint16_t slot) const;
    void ResetSlotStatus();

    // ---- start-up and pack load (a stand-in until the policy manager is written) ----
    // The system state behind the LEDs: 0 booting, 1 no valid disk set,
    // 2 valid disk set.
    static constexpr uint32_t StateBooting = 0;
    static constexpr uint32_t StateNoValidDiskSet = 1;
    static constexpr uint32_t StateValidDiskSet = 2;
    // The second stage of the pack load: nothing to load yet; Success.
    StatusCode LoadDiskPack();
    // The tear-down: every slot status cleared; the disk set stays loaded.
    StatusCode UnloadDiskPack();
    // End of start-up: state 2 with a loaded disk set, else 1 (also when
    // drives are present but none is ready).
    void SystemInitialized();
    uint32_t SystemState() const { return m_systemState.load(); }
    bool DiskSetIsLoaded() const { return m_diskSetLoaded.load(); }
    // ---- end of start-up and pack load ----

    // ---- rebuild in progress ----
    // Set by an eRebuild whose datum has bit 0x8000, cleared by any other;
    // read without a call by the user-data scrub.
    std::atomic<bool> mRebuildInProgress{false};
    // Registers RebuildEvent for eRebuild, once; after the event manager's Initialize.
    void WatchRebuilds();
    static void RebuildEvent(EVENT_TYPE type, void* object, unsigned long datum, void*);
    // ---- end of rebuild in progress ----

private:
    SystemPolicy() = default;
    ~SystemPolicy() = default;

    std::atomic<uint32_t> m_slotStatus[NumSlots] = {};
    std::atomic<uint32_t> m_diskFailCalls[NumSlots] = {};
    std::atomic<bool> m_overTemp{false};
    std::atomic<bool> m_noValidDiskSet{false};
    std::atomic<uint32_t> m_systemState{StateBooting};
    std::atomic<bool> m_diskSetLoaded{false};
};

#endif
