// Patterns written over a zone and checked back, and a host writer that
// keeps writing a zone while a layout change runs under it, remembering what
// each of its places should hold.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LayoutTestSupport.h"
#include "RegionTestSupport.h"
#include "ZoneDataSupport.h"
#include "ZoneDataTestSupport.h"
#include "include/DrivePackInfo.h"
#include "util/IOTracker.h"
#include "zone/ZoneManager.h"

namespace zonewriter {

using Bytes = std::vector<uint8_t>;
using regiontest::check;
using zonedata::pattern;
using layouttest::readZone;
using layouttest::writeZone;

// What the host wrote where: a few ranges over the zone, one across a region
// row, and the last bytes of the zone.
inline std::map<uint32_t, Bytes> writePatterns(uint32_t zone)
{
    const uint32_t rs = SystemDrivePackInfo.GetRegionSize();
    const uint32_t zs = SystemDrivePackInfo.GetZoneSize();
    std::map<uint32_t, Bytes> model;
    const uint32_t offsets[] = {0, 50 * 4096 + 512, rs - 65536, 7 * rs + 12288, zs - 131072};
    uint32_t seed = zone * 100;
    for (uint32_t off : offsets) {
        model[off] = pattern(131072, ++seed);
        writeZone(zone, off, model[off]);
    }
    return model;
}

// The redundancy of every range of the model agrees with its data.
inline void verifyRanges(uint32_t zone, const std::map<uint32_t, Bytes>& model, const std::string& when)
{
    for (const auto& [off, bytes] : model) {
        IOTracker t(IOTracker::READ_ONLY);
        const StatusCode sc = ZoneManager::GetInstance()->LockAndVerifyRedundancy(zone, off, off + bytes.size(), nullptr, t);
        check(sc == StatusCode::Success, when + ": redundancy at " + std::to_string(off) + ": " + sc.Dump());
    }
}

inline void checkPatterns(uint32_t zone, const std::map<uint32_t, Bytes>& model, const std::string& when)
{
    for (const auto& [off, bytes] : model)
        check(readZone(zone, off, static_cast<uint32_t>(bytes.size())) == bytes,
              when + ": the bytes at " + std::to_string(off) + " read back");
    const Bytes zeros(65536, 0);
    check(readZone(zone, 3 * SystemDrivePackInfo.GetRegionSize(), 65536) == zeros,
          when + ": never written bytes read as zeros");
}

inline bool waitFor(const std::function<bool()>& cond, int seconds)
{
    for (int i = 0; i < seconds * 100; ++i) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A host writer over the whole zone, 8 KiB at a time in 64 places, until
// told to stop; it remembers what each place should hold.
class Writer
{
public:
    explicit Writer(uint32_t zone) : m_zone(zone), m_thread([this] { run(); }) {}
    ~Writer() { stop(); }
    void stop()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
    }
    uint32_t writes() const { return m_writes.load(); }
    void checkModel(const std::string& when)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        for (const auto& [off, bytes] : m_model)
            check(readZone(m_zone, off, kPiece) == bytes, when + ": the writer's bytes at " + std::to_string(off));
        verifyRanges(m_zone, m_model, when + ", the writer's places");
    }

private:
    static constexpr uint32_t kPiece = 8192;
    void run()
    {
        const uint32_t step = SystemDrivePackInfo.GetZoneSize() / 64 / 4096 * 4096;
        uint32_t seed = 1000;
        while (!m_stop.load()) {
            const uint32_t k = seed % 64;
            // Off the patterns' places and off writeVerifyZM's range.
            const uint32_t off = k * step + std::min<uint32_t>(1024 * 1024, step / 2);
            const Bytes b = pattern(kPiece, ++seed);
            writeZone(m_zone, off, b);
            {
                std::lock_guard<std::mutex> hold(m_lock);
                m_model[off] = b;
            }
            m_writes.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    uint32_t m_zone;
    std::atomic<bool> m_stop{false};
    std::atomic<uint32_t> m_writes{0};
    std::mutex m_lock;
    std::map<uint32_t, Bytes> m_model;
    std::thread m_thread;
};

}  // namespace zonewriter
