// A disk request queue on one slot of the stand-in, with its worker thread,
// requests whose buffers the driver can reach, and the driver's operation log
// rendered as short words ("R100" a read at LBA 100, "W8" a write, "F" a
// flush, "S" the power-mode command of a spin-up, "X" a reset).
#pragma once

#include "sim/SataTestSupport.h"

#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "disk/DiskPowerMgr.h"
#include "disk/DiskQueue.h"
#include "disk/targetDrive.h"
#include "pack/ErrorMan.h"
#include "pack/EventLogManager.h"
#include "platform/OSWrappers.h"
#include "system/SystemManager.h"

namespace dqtest {

constexpr uint64_t MiB = 1 << 20;

// A request and what it owns: a scatter-gather list over one low buffer for
// the SGL transfers, a flat low buffer for the others.
struct TestRequest
{
    __DiskQReqStruct r{};
    std::unique_ptr<DiskSGL> sgl;
    std::unique_ptr<satatest::LowBuffer> data;
};

// std::cout (where traces go) into a string while it lives.
class CoutCapture
{
public:
    CoutCapture() : saved_(std::cout.rdbuf(sink_.rdbuf())) {}
    ~CoutCapture() { std::cout.rdbuf(saved_); }
    CoutCapture(const CoutCapture&) = delete;
    CoutCapture& operator=(const CoutCapture&) = delete;
    std::string text() const { return sink_.str(); }

private:
    std::ostringstream sink_;
    std::streambuf* saved_;
};

class DiskQueueFixture : public satatest::SataTest
{
protected:
    static constexpr uint16_t kSlot = 1;
    static constexpr int kWaitTicks = 60 * 20;

    void SetUp() override
    {
        SataTest::SetUp();
        withDisks({{kSlot, 64 * MiB}});
        InitDrives();
        ASSERT_GE(OpenDrive(kSlot), 0);
        SataDriver::instance().setOperationLogging(true);
        SataDriver::instance().clearOperationLog(kSlot);
        diskQueueReorder = true;
        ErrorPolicy::GetInstance()->ClearPendingErrors();
        // The power-cycle queue that a channel failure reaches; the monitor
        // that would switch the slot on again stays suspended.
        ASSERT_TRUE(DiskPowerManager::GetInstance()->Initialize());
        savedLog_ = SystemManager::GetInstance()->pEventLog;
        eventLog_ = std::make_unique<EventLogManager>();
        SystemManager::GetInstance()->pEventLog = eventLog_.get();
        done_ = semCCreate(SEM_Q_FIFO, 0);
        queue_ = std::make_unique<DiskQueue>();
        queue_->Initialize(kSlot);
        base_ = tick64Get() + 1000;
    }

    void TearDown() override
    {
        stopWorker();
        queue_.reset();
        requests_.clear();
        semDelete(done_);
        SystemManager::GetInstance()->pEventLog = savedLog_;
        diskQueueReorder = true;
        SataDriver::instance().setOperationLogging(false);
        for (uint16_t s = 0; s < TARGET_MAX_DRIVES; ++s)
            CloseDrive(s);
        SataTest::TearDown();
    }

    void startWorker()
    {
        char name[8] = "tDiskQ ";
        name[6] = char('0' + kSlot);
        ASSERT_EQ(vxworks_thread_create(
                      &worker_, name, +[](DiskQueue* q) { q->DoRequestLoop(); }, queue_.get(), 102),
                  0);
        workerRunning_ = true;
    }

    void stopWorker()
    {
        if (workerRunning_) {
            queue_->Shutdown();
            workerRunning_ = false;
        }
    }

    // A request of `op` with the fields every builder sets; completion on the
    // fixture's counting semaphore. Transfers get a buffer of count sectors
    // filled with `fill`, spin-ups a sector buffer.
    TestRequest& request(uint8_t op, uint64_t lba, uint32_t count, uint64_t tick, uint8_t fill = 0)
    {
        TestRequest& t = requests_.emplace_back();
        t.r.operation = op;
        t.r.status = StatusCode::Success;
        t.r.LBA = lba;
        t.r.count = count;
        t.r.partIndex = 0;
        t.r.partCount = 1;
        t.r.enqueueTick = tick;
        t.r.timeout = 20;
        t.r.sharedSemaphore = done_;
        const bool transfer = op >= DQ_WRITE && op <= DQ_READ_SGL;
        if (transfer || op == DQ_SPINUP) {
            const size_t bytes = size_t(transfer ? count : 1) * SATA_SECTOR_BYTES;
            t.data = std::make_unique<satatest::LowBuffer>(bytes ? bytes : SATA_SECTOR_BYTES);
            std::memset(t.data->data(), fill, t.data->size());
        }
        if (op == DQ_WRITE_SGL || op == DQ_READ_SGL) {
            t.sgl = std::make_unique<DiskSGL>();
            std::memset(&t.sgl->block, 0, sizeof t.sgl->block);
            t.sgl->block.entryCount = 1;
            t.sgl->block.entries[0].sectors = count;
            t.sgl->block.entries[0].address = t.data->addr();
            t.r.buffer = t.sgl.get();
        } else if (t.data) {
            t.r.buffer = t.data->data();
        }
        return t;
    }

    // Has the drive hold the next `op` command that touches `lba` for `ms`.
    static void slowSectorOnce(uint32_t op, uint64_t lba, uint32_t ms)
    {
        SataFault slow;
        slow.kind = SataFault::Delay;
        slow.op = op;
        slow.hasRange = true;
        slow.lba = lba;
        slow.count = 1;
        slow.delayMs = ms;
        slow.remaining = 1;
        std::string error;
        ASSERT_TRUE(SataDriver::instance().addFault(kSlot, slow, error)) << error;
    }

    // Waits for n completions on the fixture's semaphore.
    bool awaitDone(int n)
    {
        for (int i = 0; i < n; ++i)
            if (semTake(done_, kWaitTicks) != OK)
                return false;
        return true;
    }

    static std::vector<std::string> renderedLog()
    {
        std::vector<std::string> out;
        for (const SataOpRecord& r : SataDriver::instance().operationLog(kSlot)) {
            switch (r.op) {
            case SATA_OP_READ: out.push_back("R" + std::to_string(r.lba)); break;
            case SATA_OP_WRITE: out.push_back("W" + std::to_string(r.lba)); break;
            case SATA_OP_FLUSH: out.push_back("F"); break;
            case SATA_OP_IDLE: out.push_back("S"); break;
            case SATA_OP_RESET: out.push_back("X"); break;
            default: out.push_back("op" + std::to_string(r.op)); break;
            }
        }
        return out;
    }

    // The disk's sectors as the driver holds them.
    static std::vector<unsigned char> readSectors(uint64_t lba, uint32_t count)
    {
        satatest::LowBuffer b(size_t(count) * SATA_SECTOR_BYTES);
        EXPECT_EQ(ReadDrive(kSlot, b.data(), lba, count, 20), 0);
        return std::vector<unsigned char>(b.data(), b.data() + b.size());
    }

    uint64_t base_ = 0;   // an enqueue tick: the ages are what matters
    SEM_ID done_ = nullptr;
    std::unique_ptr<DiskQueue> queue_;
    std::deque<TestRequest> requests_;
    std::unique_ptr<EventLogManager> eventLog_;
    EventLogManager* savedLog_ = nullptr;
    int worker_ = -1;
    bool workerRunning_ = false;
};

} // namespace dqtest
