// Host writes from several threads through the monitor while the LUN's
// locator table is replaced and resized beside them: the quick looks, the
// locked second looks and the parses see whole tables, and every write above
// the metadata leaves the serialising lock alone.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "buffers/DataStore.h"
#include "buffers/DataWindow.h"
#include "host/HostRequest.h"
#include "hostfs/FilesystemLocatorTable.h"
#include "reclaim/BitmapBlockUpdatesMonitor.h"

namespace {

constexpr uint32_t kLun = 5;

TEST(SnoopingConcurrencyTest, WritesPassWhileTheTableIsReplacedAndResized)
{
    BitmapBlockUpdatesMonitor& monitor = *BitmapBlockUpdatesMonitor::GetInstance();
    FltContainer& flts = *FltContainer::GetInstance();
    flts.LockAndAddFlt(kLun);
    monitor.DumpPerfStats(std::cout, false, true);
    std::atomic<uint32_t> parsed{0};
    monitor.setDispatchHookForTest([&parsed](const BitmapBlockUpdatesMonitor::Dispatch&) { parsed.fetch_add(1); });

    std::atomic<bool> stop{false};
    std::thread changer([&] {
        for (int i = 0; i < 3000; ++i) {
            flts.LockAndAddFlt(kLun);
            flts.LockShared();
            flts.GetFlt(kLun)->LockAndModifyApmOrGptRecord(63, 32);
            flts.GetFlt(kLun)->LockAndModifyApmOrGptRecord(32, 63);
            flts.LockRelease();
        }
        stop.store(true);
    });
    constexpr int kWriters = 4;
    std::vector<std::thread> writers;
    std::atomic<uint32_t> low{0};
    for (int t = 0; t < kWriters; ++t)
        writers.emplace_back([&, t] {
            DataStore* data = new DataStore(1, 64 * 512);
            for (uint32_t i = 0; !stop.load(); ++i) {
                ClientRequest w;
                w.lun = kLun;
                w.length = 8;
                // One write in 16 touches block 0.
                w.lba = (i % 16 == 0) ? 0 : 1000 + 8 * uint64_t(t);
                w.writeData = data;
                monitor.PartitionsCheckAndAdjust(w);
                w.writeData = nullptr;
                if (i % 16 == 0)
                    low.fetch_add(1);
            }
            data->DecRef();
        });
    changer.join();
    for (std::thread& w : writers)
        w.join();
    monitor.setDispatchHookForTest(nullptr);
    // Every write to block 0 is parsed as block 0 and the partition-table area behind it.
    EXPECT_EQ(parsed.load(), 2 * low.load());
    EXPECT_EQ(monitor.serialisingLockSamples(), low.load());
}

}  // namespace
