#ifndef OVU_RECLAIM_SCAVENGERTICKER_H
#define OVU_RECLAIM_SCAVENGERTICKER_H

// Stand-in: reclaim/ScavengerTicker
// The scavenger ticker's 8-bit age tick, as the map stamps it into CAT
// entries. Until the ticker itself runs, the tick stands still unless a test
// sets it. Read without a lock by any task.

#include <atomic>
#include <cstdint>

#include "include/StatusCode.h"
#include "util/CountedPackLoad.h"

class ScavengerTicker : public CountedPackLoad
{
public:
    static ScavengerTicker* GetInstance();

    ScavengerTicker(const ScavengerTicker&) = delete;
    ScavengerTicker& operator=(const ScavengerTicker&) = delete;

    uint8_t tick8() const { return m_tick8.load(std::memory_order_relaxed); }
    void setTick8(uint8_t tick) { m_tick8.store(tick, std::memory_order_relaxed); }

    // The host link came up at a pack load; until the ticker runs, only counted.
    void HostLinkHasComeUp() { m_hostLinkUps.fetch_add(1, std::memory_order_relaxed); }
    uint32_t hostLinkUps() const { return m_hostLinkUps.load(std::memory_order_relaxed); }
    // The last host link went down; only counted as well.
    void HostLinkHasGoneDown() { m_hostLinkDowns.fetch_add(1, std::memory_order_relaxed); }
    uint32_t hostLinkDowns() const { return m_hostLinkDowns.load(std::memory_order_relaxed); }

private:
    ScavengerTicker() = default;
    ~ScavengerTicker() = default;

    std::atomic<uint8_t> m_tick8{0};
    std::atomic<uint32_t> m_hostLinkUps{0};
    std::atomic<uint32_t> m_hostLinkDowns{0};
};

#endif
