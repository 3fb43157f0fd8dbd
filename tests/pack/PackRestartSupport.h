// Cases that run the system's starts as child processes (fresh copies of the
// test binary) on one root shared through the environment, so that a restart
// is a new child on the same disk images and battery-backed files, while the
// parent reads and changes the images as files.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>

#include <unistd.h>

#include "host/HRManager.h"
#include "platform/CRC.h"
#include "sim/Nvram.h"
#include "sim/SataImage.h"
#include "sim/SataDriver.h"
#include "sim/SimControl.h"
#include "support/ConsoleText.h"
#include "support/SimRoot.h"
#include "support/SlowCalibration.h"
#include "system/DiskUtilizationDaemon.h"
#include "system/SystemManager.h"
#include "system/Watchdog.h"
#include "zone/LayoutManager.h"

namespace packtest {

// Whether the starts below load the thin-provisioning map; the pack and zone
// cases look at packs without it.
inline bool withMap = false;
// Whether a new pack gets the host's default LUN at the starts below; the map
// cases make their own LUNs on a pack that has none.
inline bool withDefaultLun = false;
// Whether the utilisation daemon moves the calendar on at the starts below: the
// calendar's saves keep the metadata journal and the stripe locks busy under the
// lower layers' cases, which wait for a clean journal or aim a fault at one lock.
inline bool withCalendarUpdates = false;
// Whether the daemon's passes run their housekeeping jobs (histories, drive
// health, disk flushes, the reboot reason) at the starts below: their disk
// commands and posts stay out of the lower layers' cases.
inline bool withHousekeeping = false;
// Whether the deadlock watchdog probes and judges at the starts below: at their
// fast clocks its four minutes are a moment in which a case may hold the CAT
// manager's or the zone table's lock, and its exclusive request every minute
// queues a case's other shared holders behind that hold.
inline bool withDeadlockJudging = false;
// The size the stand-in gives "/readbuffer" at the starts below.
inline size_t readBufferBytes = kSimReadBufferBytes;

// In the child: the whole start-up on root, the pack's cold start included;
// the clock runs fast so that the journal's idle spill comes soon. A step may
// run on the started stand-in before the start-up. A failed step ends the
// child (90 to 92). A restart that compares real-time clock readings with
// those of the earlier start runs at speed 1: the clock restarts at the
// machine's time.
inline void bootOnRoot(const char* root, bool clearDisk, const std::function<void()>& beforeStartUp,
                       double clockSpeed = 20)
{
    testsupport::removeTree(testsupport::processRoot());
    dup2(STDERR_FILENO, STDOUT_FILENO);
    sataDriverInstall();
    simNvramInstall();
    SimOptions o;
    o.clockSpeed = clockSpeed;
    o.readBufferBytes = readBufferBytes;
    if (!simStart(root, o))
        std::_Exit(90);
    HRManager::GetInstance()->defaultLunAtLoad = withDefaultLun;
    DiskUtilizationDaemon::GetInstance()->mCalendarUpdatesOn.store(withCalendarUpdates);
    DiskUtilizationDaemon::GetInstance()->mHousekeepingOn.store(withHousekeeping);
    DeadlockWatchdog::GetInstance()->mJudgingOn.store(withDeadlockJudging);
    if (beforeStartUp)
        beforeStartUp();
    SystemManager::GetInstance()->mapLoadEnabled = withMap;
    testsupport::calibrateIdleMonitorSlowly();
    if (!SystemManager::GetInstance()->Initialize(clearDisk, false, false, false))
        std::_Exit(91);
    // The repair that ends the pack load is over before the case goes on;
    // it may relay out the zones a case left degraded.
    if (!LayoutManager::GetInstance()->waitRepairIdle(900))
        std::_Exit(93);
}

// The same with a console line as the step.
inline void bootOnRoot(const char* root, bool clearDisk, const char* beforeStartUp = nullptr,
                       double clockSpeed = 20)
{
    bootOnRoot(
        root, clearDisk,
        [beforeStartUp] {
            if (beforeStartUp && testsupport::runConsoleLine(beforeStartUp) != 0)
                std::_Exit(92);
        },
        clockSpeed);
}

// The parent makes the root and names it in the environment variable; a
// death-test child finds it there and runs the body again up to its own case,
// so the parent's steps on the images must check m_child.
class SharedRootTest : public ::testing::Test
{
protected:
    SharedRootTest(const char* variable, const char* tag) : m_variable(variable), m_tag(tag) {}

    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        InitCRC();
        if (const char* inherited = std::getenv(m_variable)) {
            m_root = inherited;
            m_child = true;
            return;
        }
        m_root = testsupport::makeTempDir(m_tag);
        setenv(m_variable, m_root.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv(m_variable);
        testsupport::removeTree(m_root);
    }

    // Blank disks of `bytes` in the slots; the parent's step only.
    void createImages(std::initializer_list<unsigned> slots, uint64_t bytes)
    {
        if (m_child)
            return;
        for (unsigned slot : slots) {
            std::string error;
            ASSERT_TRUE(sataCreateImage(m_root, slot, bytes, error)) << error;
        }
    }
    std::string image(unsigned slot) const { return m_root + "/disks/slot" + std::to_string(slot) + ".img"; }

    std::string m_root;
    bool m_child = false;

private:
    const char* m_variable;
    const char* m_tag;
};

}  // namespace packtest
