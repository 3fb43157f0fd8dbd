// What the layout manager's tests share: the eRebuild events delivered, and
// zone data written and read back as checks inside a child.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "RegionTestSupport.h"
#include "ZoneDataTestSupport.h"
#include "buffers/DataWindow.h"
#include "platform/OSWrappers.h"
#include "util/EventManager.h"
#include "util/IOTracker.h"
#include "zone/ZoneManager.h"

namespace layouttest {

// The data of every eRebuild event delivered since the last take; the
// handler goes in with EventManager's AddHandlerStart or AddHandlerEnd.
struct RebuildEventLog
{
    std::mutex lock;
    std::vector<unsigned long> data;
    static RebuildEventLog& get()
    {
        static RebuildEventLog* log = new RebuildEventLog;  // never destroyed: events may come until exit
        return *log;
    }
};

inline void noteRebuild(EVENT_TYPE, void*, unsigned long datum, void*)
{
    RebuildEventLog& log = RebuildEventLog::get();
    std::lock_guard<std::mutex> hold(log.lock);
    log.data.push_back(datum);
}

// Delivered on the event type's own thread: waits for `expected` of them, and
// a little longer for any beyond; hands them over.
inline std::vector<unsigned long> rebuildEvents(size_t expected = 0)
{
    RebuildEventLog& log = RebuildEventLog::get();
    // The event thread also runs the policy manager's handlers (an LED redraw
    // per event), so it may lag well behind under a sanitizer.
    for (int i = 0; i < 600 * 4; ++i) {
        {
            std::lock_guard<std::mutex> hold(log.lock);
            if (log.data.size() >= expected)
                break;
        }
        taskDelay(sysClkRateGet() / 4);
    }
    taskDelay(sysClkRateGet() / 4);
    std::lock_guard<std::mutex> hold(log.lock);
    std::vector<unsigned long> out;
    out.swap(log.data);
    return out;
}

// Every rebuild event posted so far, once delivered: a marker of our own (no
// rebuild bit: the handlers take it for "not rebuilding") is posted behind
// them and waited for, however far the event thread lags; what came after
// the marker stays for the next take.
inline std::vector<unsigned long> postedRebuildEvents()
{
    constexpr unsigned long kMarker = 0x0001;
    EventManager::GetInstance()->NewEvent(eRebuild, false, kMarker);
    for (int i = 0; i < 600 * 4; ++i) {
        {
            RebuildEventLog& log = RebuildEventLog::get();
            std::lock_guard<std::mutex> hold(log.lock);
            for (size_t k = 0; k < log.data.size(); ++k) {
                if (log.data[k] == kMarker) {
                    std::vector<unsigned long> out(log.data.begin(), log.data.begin() + static_cast<long>(k));
                    log.data.erase(log.data.begin(), log.data.begin() + static_cast<long>(k) + 1);
                    return out;
                }
            }
        }
        taskDelay(sysClkRateGet() / 4);
    }
    regiontest::childFail("the rebuild events were not delivered");
}

// Every rebuild event posted so far is delivered and dropped.
inline void drainRebuildEvents() { (void)postedRebuildEvents(); }

inline void writeZone(uint32_t zone, uint32_t offset, const std::vector<uint8_t>& b)
{
    std::unique_ptr<DataWindow> w = zonedatatest::windowOf(b);
    IOTracker t(IOTracker::RW);
    const StatusCode sc = ZoneManager::GetInstance()->WriteData(zone, offset, *w, t);
    regiontest::check(sc == StatusCode::Success && t.commitIfDirty() == StatusCode::Success,
                      "zone write: " + sc.Dump());
}

inline std::vector<uint8_t> readZone(uint32_t zone, uint32_t offset, uint32_t length)
{
    DataWindow w(length, 0, length);
    IOTracker t(IOTracker::READ_ONLY);
    const StatusCode sc = ZoneManager::GetInstance()->ReadData(zone, offset, w, t);
    regiontest::check(sc == StatusCode::Success, "zone read: " + sc.Dump());
    return zonedatatest::copyOut(w);
}

}  // namespace layouttest
