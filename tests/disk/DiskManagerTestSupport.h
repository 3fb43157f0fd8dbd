// The disk manager on a stand-in root with images in chosen slots: the
// manager initialised once per process (its threads live as long as it), the
// pack loaded by each test and unloaded after it, the stand-ins it reports to
// emptied before each test.
#pragma once

#include "sim/SataTestSupport.h"

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "buffers/CacheTrackerObject.h"
#include "buffers/DataWindow.h"
#include "disk/DiskHotPlug.h"
#include "disk/DiskManager.h"
#include "disk/targetDrive.h"
#include "disk/DiskLBAMetaDataTracker.h"
#include "pack/DiskPackManager.h"
#include "pack/ErrorMan.h"
#include "pack/EventLogManager.h"
#include "sim/SimDisks.h"
#include "system/SystemManager.h"
#include "system/SystemPolicy.h"
#include "util/EventManager.h"
#include "util/IOTracker.h"

namespace dmtest {

constexpr uint64_t MiB = 1 << 20;
constexpr uint32_t kSector = 512;

// Write-backs go to the disk at once, not through the journal; slots in
// failSlots (and a tracker carrying an injected error) fail with MediaError.
class DirectCache : public DiskLBAMetaDataTracker
{
public:
    StatusCode WriteBackRange(uint32_t set, uint64_t start, uint32_t count, CacheTrackerObject& cto,
                              IOTracker& iot) override
    {
        IOTracker copy(iot);  // takes the injected error over, as the journalled copy does
        written.push_back({uint16_t(set), start});
        if (copy.injectError() || (failSlots >> set & 1) != 0)
            return StatusCode::MediaError;
        return DiskManager::GetInstance()->WriteData(uint16_t(set), cto.mWindow, start, 0);
    }

    uint32_t failSlots = 0;
    std::vector<std::pair<uint16_t, uint64_t>> written;
};

class DiskManagerFixture : public satatest::SataTest
{
protected:
    // The size retries of a disk that answers no size sleep a second each.
    SimOptions options() const override
    {
        SimOptions o;
        o.clockSpeed = 100;
        return o;
    }

    void SetUp() override
    {
        SataTest::SetUp();
        SataDriver::instance().setOperationLogging(true);  // the tests read what reached the drives
        static std::once_flag once;
        std::call_once(once, [] {
            EventManager::GetInstance()->Initialize();
            ASSERT_EQ(DiskManager::GetInstance()->Initialize(), StatusCode::Success);
            // The tests drive the hot-plug events themselves, and no pack is
            // loaded from these disks: the monitor and the cold start stay out.
            DiskHotPlug::GetInstance()->Shutdown();
            DiskPackManager::GetInstance()->setLoadLockedOut(true);
            // A hot-added disk's DIS is read through the disk sector cache, as start-up makes it.
            SystemManager* sm = SystemManager::GetInstance();
            if (!sm->pDiskLBAMetaDataTracker)
                sm->pDiskLBAMetaDataTracker = new DiskLBAMetaDataTracker;
        });
        ErrorPolicy::GetInstance()->ClearPendingErrors();
        SystemPolicy::GetInstance()->ResetSlotStatus();
        DiskPackManager::GetInstance()->clearHotPlugHistory();
        for (uint16_t s = 0; s < DiskManager::NumSlots; ++s)
            DiskPackManager::GetInstance()->setDiskUsable(s, true);
        SystemManager* sm = SystemManager::GetInstance();
        sm->diskReadOnly = false;
        sm->gt2TBSupport = true;
        savedLog_ = sm->pEventLog;
        eventLog_ = std::make_unique<EventLogManager>();
        sm->pEventLog = eventLog_.get();
    }

    void TearDown() override
    {
        if (dm->IsLoaded())
            dm->UnloadDiskPack();
        for (uint16_t s = 0; s < TARGET_MAX_DRIVES; ++s)
            CloseDrive(s);
        SystemManager::GetInstance()->pEventLog = savedLog_;
        SystemManager::GetInstance()->diskReadOnly = false;
        SataDriver::instance().setOperationLogging(false);
        SataTest::TearDown();
    }

    // Images in the slots, then the pack load; the drive logs start empty.
    void load(std::initializer_list<std::pair<unsigned, uint64_t>> disks)
    {
        withDisks(disks);
        ASSERT_EQ(dm->LoadDiskPack(false), StatusCode::Success);
        clearLogs();
    }

    static void clearLogs()
    {
        for (unsigned s = 0; s < SATA_SLOTS; ++s)
            SataDriver::instance().clearOperationLog(s);
    }

    void addFault(unsigned slot, const SataFault& f)
    {
        std::string error;
        ASSERT_TRUE(simDiskFail(rootPath(), slot, f, error)) << error;
    }

    static SataFault resultFault(uint32_t op, uint32_t result, int64_t times = SataFault::ALWAYS)
    {
        SataFault f;
        f.kind = SataFault::Result;
        f.op = op;
        f.result = result;
        f.remaining = times;
        return f;
    }

    // The slot's reads and writes as the driver saw them.
    static std::vector<SataOpRecord> transfers(unsigned slot)
    {
        std::vector<SataOpRecord> out;
        for (const SataOpRecord& r : SataDriver::instance().operationLog(slot))
            if (r.op == SATA_OP_READ || r.op == SATA_OP_WRITE)
                out.push_back(r);
        return out;
    }

    static size_t countOps(unsigned slot, uint32_t op)
    {
        size_t n = 0;
        for (const SataOpRecord& r : SataDriver::instance().operationLog(slot))
            n += r.op == op;
        return n;
    }

    // A window of `segments` blocks of `segmentBytes`, one segment each, every
    // byte `fill` plus its sector number.
    static std::unique_ptr<DataWindow> window(uint32_t segments, uint32_t segmentBytes, uint8_t fill = 0)
    {
        auto w = std::make_unique<DataWindow>(segments, segmentBytes, 0, segments * segmentBytes);
        uint8_t* data = nullptr;
        uint32_t len = 0;
        uint32_t at = 0;
        for (DataWindow::iterator it = w->begin(data, len); it != w->end(); it.GetNext(data, len))
            for (uint32_t i = 0; i < len; ++i, ++at)
                data[i] = uint8_t(fill + at / kSector);
        return w;
    }

    static std::vector<uint8_t> bytes(DataWindow& w)
    {
        std::vector<uint8_t> out;
        uint8_t* data = nullptr;
        uint32_t len = 0;
        for (DataWindow::iterator it = w.begin(data, len); it != w.end(); it.GetNext(data, len))
            out.insert(out.end(), data, data + len);
        return out;
    }

    // The sectors on the image, read past the disk manager.
    static std::vector<uint8_t> onDisk(unsigned slot, uint64_t lba, uint32_t sectors)
    {
        satatest::LowBuffer buf(size_t(sectors) * kSector);
        EXPECT_EQ(ReadDrive(uint16_t(slot), buf.data(), lba, sectors, 20), 0);
        return std::vector<uint8_t>(buf.data(), buf.data() + buf.size());
    }

    // Sectors onto the image, behind the driver's back.
    void writeImage(uint16_t slot, uint64_t lba, const std::vector<uint8_t>& bytes)
    {
        std::fstream f(sataImagePath(rootPath(), slot), std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(f.good());
        f.seekp(std::streamoff(lba * kSector));
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        ASSERT_TRUE(f.good());
    }

    static std::vector<ErrorPolicy::PendingError> reports() { return ErrorPolicy::GetInstance()->PendingErrors(); }

    DiskManager* dm = DiskManager::GetInstance();

    // Whether a text posted to the event log since SetUp holds `part`.
    bool posted(const std::string& part) const
    {
        for (const auto& e : eventLog_->PendingRecords())
            if (std::string(e.text).find(part) != std::string::npos)
                return true;
        return false;
    }

private:
    EventLogManager* savedLog_ = nullptr;
    std::unique_ptr<EventLogManager> eventLog_;
};

} // namespace dmtest
