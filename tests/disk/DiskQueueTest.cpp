#include "disk/DiskQueueTestSupport.h"

#include <algorithm>
#include <map>
#include <thread>

#include "support/ConsoleText.h"
#include "util/ConsoleCommand.h"

using dqtest::DiskQueueFixture;
using dqtest::TestRequest;

namespace {

// One request of a case: kind 'r' SGL read (priority 1), 'w' SGL write
// (priority 0), 'f' flush, 's' spin-up, 'x' reset; its LBA and sectors; its
// enqueue tick relative to the case's base.
struct Push
{
    char kind;
    uint64_t lba = 0;
    uint32_t count = 8;
    int tick = 0;
};

struct ReorderCase
{
    const char* name;
    bool reorder;
    uint64_t head;                  // current position when the pushes arrive (0: fresh queue)
    std::vector<Push> pushes;
    std::vector<std::string> order; // what reached the drive, in order
    // Under the queue's own limits: transfers of 256 sectors and more go to
    // the drive together, in no fixed order among themselves.
    bool defaultLimits = false;
};

// The order with each run of transfers sorted: what a batch leaves fixed.
std::vector<std::string> batchOrder(std::vector<std::string> order)
{
    auto transfer = [](const std::string& s) { return !s.empty() && (s[0] == 'R' || s[0] == 'W'); };
    for (auto it = order.begin(); it != order.end();) {
        auto end = std::find_if_not(it, order.end(), transfer);
        std::sort(it, end);
        it = end == order.end() ? end : end + 1;
    }
    return order;
}

class DiskQueueReorderTest : public DiskQueueFixture
{
protected:
    uint8_t opOf(char kind)
    {
        switch (kind) {
        case 'r': return DQ_READ_SGL;
        case 'w': return DQ_WRITE_SGL;
        case 'f': return DQ_FLUSH;
        case 's': return DQ_SPINUP;
        default: return DQ_RESET;
        }
    }

    // Holds the worker in a slow read at `head` so that the pushes queue up
    // behind a known current position.
    void holdWorkerAt(uint64_t head)
    {
        slowSectorOnce(SATA_OP_READ, head, 400);
        TestRequest& h = request(DQ_READ_SGL, head, 1, base_ - 100);
        ASSERT_EQ(queue_->PushToQNoWait(1, &h.r), 1);
        startWorker();
        // Taken: the depth no longer counts it.
        for (int i = 0; i < 3000 && queue_->GetDiskQueueDepth() != 0; ++i)
            taskDelay(1);
        ASSERT_EQ(queue_->GetDiskQueueDepth(), 0);
    }

    void run(const ReorderCase& c)
    {
        // The drive's log then shows the order the queue took them in.
        if (!c.defaultLimits)
            queue_->SetCommandsInFlight(1);
        diskQueueReorder = c.reorder;
        int expected = 0;
        if (c.head != 0) {
            holdWorkerAt(c.head);
            ++expected;
        }
        // What each read must see, and the disk's final content: the writes
        // in arrival order, whatever order they reached the disk in.
        std::map<uint64_t, uint8_t> model;
        std::vector<std::pair<TestRequest*, std::vector<uint8_t>>> reads;
        uint8_t fill = 1;
        for (const Push& p : c.pushes) {
            const uint8_t op = opOf(p.kind);
            const bool transfer = op == DQ_READ_SGL || op == DQ_WRITE_SGL;
            TestRequest& t = request(op, transfer ? p.lba : 0, transfer ? p.count : 0, base_ + p.tick,
                                     op == DQ_WRITE_SGL ? fill : 0);
            if (op == DQ_WRITE_SGL) {
                for (uint32_t s = 0; s < p.count; ++s)
                    model[p.lba + s] = fill;
                ++fill;
            } else if (op == DQ_READ_SGL) {
                std::vector<uint8_t> sees;
                for (uint32_t s = 0; s < p.count; ++s)
                    sees.push_back(model.count(p.lba + s) ? model[p.lba + s] : 0);
                reads.emplace_back(&t, sees);
            }
            ASSERT_EQ(queue_->PushToQNoWait(p.kind == 'r' ? 1 : 0, &t.r), 1);
            ++expected;
        }
        if (c.head == 0)
            startWorker();
        ASSERT_TRUE(awaitDone(expected));

        std::vector<std::string> order = c.order;
        if (c.head != 0)
            order.insert(order.begin(), "R" + std::to_string(c.head));
        // Switched off, one command at a time: the order stays exact.
        if (c.defaultLimits && c.reorder)
            EXPECT_EQ(batchOrder(renderedLog()), batchOrder(order));
        else
            EXPECT_EQ(renderedLog(), order);
        for (const TestRequest& t : requests_)
            EXPECT_EQ(t.r.status, StatusCode::Success);
        for (auto& [t, sees] : reads) {
            for (size_t s = 0; s < sees.size(); ++s)
                EXPECT_EQ(t->data->data()[s * SATA_SECTOR_BYTES], sees[s])
                    << "read at " << t->r.LBA << " sector " << s;
        }
        for (auto [lba, value] : model)
            EXPECT_EQ(readSectors(lba, 1)[0], value) << "sector " << lba;
        EXPECT_EQ(queue_->GetDiskQueueDepth(), 0);
    }
};

TEST_F(DiskQueueReorderTest, RequestsReachTheDriveInTheOrderTheRulesGive)
{
    const ReorderCase cases[] = {
        // Age and kind limits of moving ahead.
        {"a young write passes a farther write but not the read behind it", true, 0,
         {{'r', 0}, {'w', 1000}, {'w', 100, 8, 1}},
         {"R0", "W100", "W1000"}},
        {"a write six ticks younger than the newest stays at the end", true, 0,
         {{'r', 0}, {'w', 1000}, {'w', 100, 8, 6}},
         {"R0", "W1000", "W100"}},
        {"a write never passes a newest read", true, 0,
         {{'r', 5000}, {'w', 10, 8, 1}},
         {"R5000", "W10"}},
        {"an urgent read passes every young write and is served next", true, 0,
         {{'w', 1000}, {'w', 2000}, {'w', 3000}, {'r', 9000, 8, 2}},
         {"R9000", "W1000", "W2000", "W3000"}},
        {"an urgent read three ticks late stays at the end", true, 0,
         {{'w', 1000}, {'w', 2000}, {'w', 3000}, {'r', 9000, 8, 3}},
         {"W1000", "W2000", "W3000", "R9000"}},
        {"an urgent read stops in front of a write older than five ticks", true, 0,
         {{'w', 1000, 8, -6}, {'w', 2000}, {'w', 3000}, {'r', 9000, 8, 1}},
         {"W1000", "R9000", "W2000", "W3000"}},
        {"an urgent read passes a farther read", true, 0,
         {{'r', 5000}, {'r', 100, 8, 1}},
         {"R100", "R5000"}},
        // Strict arrival order when switched off.
        {"no reordering: the young write stays behind", false, 0,
         {{'r', 0}, {'w', 1000}, {'w', 100, 8, 1}},
         {"R0", "W1000", "W100"}},
        {"no reordering: the urgent read waits its turn", false, 0,
         {{'w', 1000}, {'w', 2000}, {'w', 3000}, {'r', 9000, 8, 2}},
         {"W1000", "W2000", "W3000", "R9000"}},
        // Barriers.
        {"a write passes a write but not the flush before it", true, 0,
         {{'w', 5000}, {'f'}, {'w', 1000}, {'w', 100, 8, 1}},
         {"W5000", "F", "W100", "W1000"}},
        {"a flush never passes the writes it follows", true, 0,
         {{'w', 5000}, {'f', 0, 0, 1}},
         {"W5000", "F"}},
        {"an urgent read never passes a reset", true, 0,
         {{'w', 5000}, {'x'}, {'r', 100, 8, 1}},
         {"W5000", "X", "R100"}},
        {"an urgent read never passes a spin-up", true, 0,
         {{'w', 9000}, {'s'}, {'r', 100, 8, 1}},
         {"W9000", "S", "R0", "R100"}},
        // Overlapping ranges keep their arrival order.
        {"a nearer write does not pass the write it overlaps", true, 0,
         {{'w', 1000, 100}, {'w', 990, 20, 1}},
         {"W1000", "W990"}},
        {"an urgent read does not pass the write it overlaps", true, 0,
         {{'w', 1000, 100}, {'r', 990, 20, 1}},
         {"W1000", "R990"}},
        {"an urgent read passes a write but stops at an older overlapping one", true, 10000,
         {{'w', 5000}, {'w', 3000}, {'r', 4990, 20, 1}},
         {"W5000", "R4990", "W3000"}},
        {"a write passes a write but stops at an older overlapping one", true, 10000,
         {{'w', 5000}, {'w', 3000}, {'w', 5004, 8, 1}},
         {"W5000", "W5004", "W3000"}},
        {"an urgent read stops at an overlapping read", true, 0,
         {{'r', 5000}, {'w', 3000}, {'r', 4990, 20, 1}},
         {"R5000", "R4990", "W3000"}},
        // Batches of large transfers under the default limits.
        {"large transfers of other sectors go together", true, 0,
         {{'w', 0, 256}, {'w', 1000, 256}, {'r', 2000, 256}, {'w', 3000, 256}},
         {"R2000", "W0", "W1000", "W3000"}, true},
        {"no reordering: large transfers still go one at a time in arrival order", false, 0,
         {{'w', 3000, 256}, {'w', 0, 256}, {'r', 2000, 256}, {'w', 1000, 256}},
         {"W3000", "W0", "R2000", "W1000"}, true},
        {"a flush ends a batch of large transfers", true, 0,
         {{'w', 0, 256}, {'w', 1000, 256}, {'f'}, {'w', 2000, 256}, {'w', 3000, 256}},
         {"W0", "W1000", "F", "W2000", "W3000"}, true},
        {"a reset ends a batch of large transfers", true, 0,
         {{'w', 0, 256}, {'w', 1000, 256}, {'x'}, {'w', 2000, 256}},
         {"W0", "W1000", "X", "W2000"}, true},
        {"a spin-up ends a batch of large transfers", true, 0,
         {{'w', 5000, 256}, {'w', 1000, 256}, {'s'}, {'w', 2000, 256}},
         {"W1000", "W5000", "S", "R0", "W2000"}, true},
    };
    for (const ReorderCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        run(c);
    }
}

TEST_F(DiskQueueReorderTest, SwitchedOffFromTheConsoleEveryRequestRunsInArrivalOrder)
{
    std::ostringstream out;
    ASSERT_EQ(ConsoleCommand::ExecuteCommandLine("queueReorder off", out), 0);
    ASSERT_FALSE(diskQueueReorder);

    // Far and near, reads and writes, all within the age limits: with the
    // switch on most of them would move.
    const uint64_t lbas[] = {9000, 10, 8000, 20, 7000, 30, 6000, 40, 5000, 50, 4000, 60};
    std::vector<std::string> arrival;
    int n = 0;
    for (uint64_t lba : lbas) {
        const bool read = (n % 3) == 1;
        TestRequest& t = request(read ? DQ_READ_SGL : DQ_WRITE_SGL, lba, 8, base_ + n % 2, 7);
        ASSERT_EQ(queue_->PushToQNoWait(read ? 1 : 0, &t.r), 1);
        arrival.push_back((read ? "R" : "W") + std::to_string(lba));
        ++n;
    }
    EXPECT_EQ(queue_->GetDiskQueueDepth(), n);
    startWorker();
    ASSERT_TRUE(awaitDone(n));
    EXPECT_EQ(renderedLog(), arrival);
}

TEST_F(DiskQueueFixture, QueueReorderConsoleCommand)
{
    struct Case
    {
        const char* line;
        const char* output;
        int result;
        bool after;
    };
    const Case cases[] = {
        {"queueReorder", "Disk queue reordering is currently ON\n", 0, true},
        {"queueReorder off", "Disk queue reordering is now OFF\n", 0, false},
        {"queueReorder", "Disk queue reordering is currently OFF\n", 0, false},
        {"queueReorder on", "Disk queue reordering is now ON\n", 0, true},
        {"queueReorder sideways", "Unknown parameters: Usage = queueReorder [on|off]\n", -1, true},
        {"queueReorder off now", "", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string text;
        EXPECT_EQ(testsupport::runConsoleLine(c.line, &text), c.result);
        EXPECT_EQ(text, c.output);
        EXPECT_EQ(diskQueueReorder.load(), c.after);
    }
    bool registered = false;
    for (const ConsoleCommand* cmd : ConsoleCommandRegistry())
        if (cmd->Word() == "queueReorder") {
            registered = true;
            EXPECT_EQ(cmd->Help(), "[on|off] When enabled, the disks queues are reordered to minimize head seeks");
        }
    EXPECT_TRUE(registered);
}

TEST_F(DiskQueueFixture, DepthCountsQueuedRequestsAndTheMaximumRestartsWhenRead)
{
    for (int i = 0; i < 3; ++i) {
        TestRequest& t = request(DQ_WRITE_SGL, 100 + 10 * i, 8, base_);
        ASSERT_EQ(queue_->PushToQNoWait(0, &t.r), 1);
    }
    EXPECT_EQ(queue_->GetDiskQueueDepth(), 3);
    EXPECT_EQ(queue_->GetDiskQueueMaxDepth(), 3u);
    EXPECT_EQ(queue_->GetDiskQueueMaxDepth(), 0u);
    TestRequest& t = request(DQ_WRITE_SGL, 200, 8, base_);
    ASSERT_EQ(queue_->PushToQNoWait(0, &t.r), 1);
    EXPECT_EQ(queue_->GetDiskQueueMaxDepth(), 4u);

    startWorker();
    ASSERT_TRUE(awaitDone(4));
    EXPECT_EQ(queue_->GetDiskQueueDepth(), 0);
    EXPECT_EQ(queue_->GetDiskQueueMaxDepth(), 0u);
}

TEST_F(DiskQueueFixture, BusyPercentageMeasuresThePeriodSinceTheLastReading)
{
    startWorker();
    for (int i = 0; i < 20; ++i) {
        TestRequest& t = request(DQ_WRITE_SGL, 64 * uint64_t(i), 64, tick64Get());
        ASSERT_EQ(queue_->PushToQNoWait(0, &t.r), 1);
        ASSERT_TRUE(awaitDone(1));
    }
    // The worker has gone back to waiting: nothing more is measured.
    for (int i = 0; i < 10000 && !taskIsPended(worker_); ++i)
        taskDelay(1);
    ASSERT_TRUE(taskIsPended(worker_));
    EXPECT_LE(queue_->GetDiskBusyPercentage(), 100u);
    EXPECT_EQ(queue_->GetDiskBusyPercentage(), 0u);
}

TEST_F(DiskQueueFixture, CompletionsHeldBackInABusyQueueAreSignalledWithoutWaitingForItToEmpty)
{
    // 64 quick writes, one that the drive holds for a while, eight more.
    constexpr int kQuick = 64;
    const uint64_t slowLba = 8 * kQuick;
    slowSectorOnce(SATA_OP_WRITE, slowLba, 600);
    diskQueueReorder = false;
    for (int i = 0; i < kQuick + 1 + 8; ++i) {
        TestRequest& t = request(DQ_WRITE_SGL, 8 * uint64_t(i), 8, base_);
        ASSERT_EQ(queue_->PushToQNoWait(0, &t.r), 1);
    }
    startWorker();
    // Half of the quick ones are signalled while the slow write is still on
    // the drive (the driver logs a command once it ends).
    ASSERT_TRUE(awaitDone(kQuick / 2));
    const std::vector<std::string> log = renderedLog();
    EXPECT_EQ(std::find(log.begin(), log.end(), "W" + std::to_string(slowLba)), log.end());
    EXPECT_GE(queue_->GetDiskQueueDepth(), 8);
    ASSERT_TRUE(awaitDone(kQuick / 2 + 1 + 8));
    EXPECT_EQ(semTake(done_, NO_WAIT), ERROR);
    for (const TestRequest& t : requests_)
        EXPECT_EQ(t.r.status, StatusCode::Success);
}

TEST_F(DiskQueueFixture, ShortTransfersAreSignalledBeforeALongOneTakenAfterThemReachesTheDrive)
{
    // Quick writes, then a long read that the drive holds: the writes'
    // callers must not wait for it, and it is signalled after them.
    constexpr int kQuick = 8;
    constexpr uint64_t longLba = 5000;
    slowSectorOnce(SATA_OP_READ, longLba, 3000);
    diskQueueReorder = false;
    for (int i = 0; i < kQuick; ++i) {
        TestRequest& t = request(DQ_WRITE_SGL, 8 * uint64_t(i), 8, base_);
        ASSERT_EQ(queue_->PushToQNoWait(0, &t.r), 1);
    }
    TestRequest& held = request(DQ_READ_SGL, longLba, DiskQueue::MinSectorsInFlight, base_);
    ASSERT_EQ(queue_->PushToQNoWait(1, &held.r), 1);
    startWorker();
    ASSERT_TRUE(awaitDone(kQuick));
    // The driver logs a command once it ends: the long read is still held.
    const std::vector<std::string> log = renderedLog();
    EXPECT_EQ(std::find(log.begin(), log.end(), "R" + std::to_string(longLba)), log.end());
    ASSERT_TRUE(awaitDone(1));
    for (const TestRequest& t : requests_)
        EXPECT_EQ(t.r.status, StatusCode::Success);
}

TEST_F(DiskQueueFixture, TransfersOfOtherSectorsGoToTheDriveBesideASlowOneAndAreSignalledAfterIt)
{
    // A read the drive holds, two reads of other sectors, a write over the
    // held one's sectors that must wait for it, and a read of what it wrote.
    constexpr uint32_t n = DiskQueue::MinSectorsInFlight;
    slowSectorOnce(SATA_OP_READ, 100, 3000);
    TestRequest& slow = request(DQ_READ_SGL, 100, n, base_);
    TestRequest& other = request(DQ_READ_SGL, 5000, n, base_);
    TestRequest& third = request(DQ_READ_SGL, 9000, n, base_);
    TestRequest& over = request(DQ_WRITE_SGL, 104, n, base_, 0x5A);
    TestRequest& after = request(DQ_READ_SGL, 104, n, base_);
    SEM_ID first = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    slow.r.sharedSemaphore = first;
    for (TestRequest* t : {&slow, &other, &third, &over, &after})
        ASSERT_EQ(queue_->PushToQNoWait(0, &t->r), 1);
    startWorker();
    // The other two reads end on the drive while the slow one is held, and
    // are not signalled before it.
    for (int i = 0; i < kWaitTicks && renderedLog().size() < 2; ++i)
        taskDelay(1);
    std::vector<std::string> log = renderedLog();
    std::sort(log.begin(), log.end());
    EXPECT_EQ(log, (std::vector<std::string>{"R5000", "R9000"}));
    EXPECT_EQ(semTake(done_, NO_WAIT), ERROR);
    ASSERT_EQ(semTake(first, kWaitTicks), OK);
    ASSERT_TRUE(awaitDone(4));
    semDelete(first);
    // The write went to the drive after the read it overlaps, and the read
    // after it saw its bytes.
    log = renderedLog();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(log.begin() + 2, log.end()),
              (std::vector<std::string>{"R100", "W104", "R104"}));
    EXPECT_EQ(after.data->data()[0], 0x5A);
    for (TestRequest* t : {&slow, &other, &third, &over, &after})
        EXPECT_EQ(t->r.status, StatusCode::Success);
}

TEST_F(DiskQueueFixture, SynchronousPushWaitsForTheOutcome)
{
    startWorker();
    SEM_ID own = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    TestRequest& w = request(DQ_WRITE_SGL, 300, 4, tick64Get(), 0x5A);
    w.r.sharedSemaphore = nullptr;
    w.r.ownSemaphore = own;
    SEM_ID stray = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    w.r.semaphoreRef = &stray;   // cleared: the wait is on the own semaphore
    EXPECT_EQ(queue_->PushToQ(0, &w.r), 1);
    EXPECT_EQ(w.r.status, StatusCode::Success);
    EXPECT_EQ(w.r.semaphoreRef, nullptr);
    EXPECT_EQ(readSectors(300, 4), std::vector<unsigned char>(4 * SATA_SECTOR_BYTES, 0x5A));

    TestRequest& orphan = request(DQ_READ_SGL, 300, 4, tick64Get());
    orphan.r.sharedSemaphore = nullptr;
    EXPECT_EQ(queue_->PushToQ(1, &orphan.r), 0);
    EXPECT_EQ(orphan.r.status, StatusCode::InternalError);
    EXPECT_EQ(queue_->GetDiskQueueDepth(), 0);
    semDelete(own);
    semDelete(stray);
}

// What the worker makes of requests that never reach the drive, or reach it
// with nothing wrong.
TEST_F(DiskQueueFixture, OutcomesOfRequestsThatNeedNoErrorMapping)
{
    struct Case
    {
        const char* name;
        uint8_t op;
        bool deviceOpen;
        StatusCode status;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"read", DQ_READ_SGL, true, StatusCode::Success, {"R40"}},
        {"flat read", DQ_READ, true, StatusCode::Success, {"R40"}},
        {"write", DQ_WRITE_SGL, true, StatusCode::Success, {"W40"}},
        {"obsolete flat write fails", DQ_WRITE, true, StatusCode::DiskError, {}},
        {"flush", DQ_FLUSH, true, StatusCode::Success, {"F"}},
        {"spin-up reads the first sector", DQ_SPINUP, true, StatusCode::Success, {"S", "R0"}},
        {"reset", DQ_RESET, true, StatusCode::Success, {"X"}},
        {"abort", DQ_ABORT, true, StatusCode::DiskNotPresent, {}},
        {"unknown operation", 9, true, StatusCode::BadCommand, {}},
        {"read with the device file closed", DQ_READ_SGL, false, StatusCode::DiskNotPresent, {}},
        {"write with the device file closed", DQ_WRITE_SGL, false, StatusCode::DiskNotPresent, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (!c.deviceOpen)
            CloseDrive(kSlot);
        TestRequest& t = request(c.op, 40, 2, tick64Get());
        t.r.status = StatusCode::LastStatusCode;
        startWorker();
        ASSERT_EQ(queue_->PushToQNoWait(0, &t.r), 1);
        ASSERT_TRUE(awaitDone(1));
        EXPECT_EQ(t.r.status, c.status);
        EXPECT_EQ(renderedLog(), c.log);
        EXPECT_TRUE(ErrorPolicy::GetInstance()->PendingErrors().empty());
    }
}

class DiskQueueTimeoutTest : public DiskQueueFixture
{
protected:
    // Ten ticks of the stand-in's clock per real tick.
    SimOptions options() const override
    {
        SimOptions o;
        o.clockSpeed = 10;
        return o;
    }
};

TEST_F(DiskQueueTimeoutTest, OnlyShortTimeoutRequestsThatWaitedTooLongAreDropped)
{
    struct Case
    {
        const char* name;
        uint32_t timeout;
        uint64_t waitedSeconds;
        uint16_t retries;
        StatusCode status;
    };
    const Case cases[] = {
        {"short time-out, waited 8 s", 5, 8, 0, StatusCode::DM_QueueTimeout},
        {"short time-out, waited 1 s", 5, 1, 0, StatusCode::Success},
        {"driver time-out of 20 s, waited 10 s", 20, 10, 0, StatusCode::Success},
        {"short time-out on a retry", 5, 8, 1, StatusCode::Success},
    };
    // The clock must be far enough on for the enqueue ticks to lie behind it.
    while (tick64Get() < 12 * uint64_t(sysClkRateGet()))
        taskDelay(10);
    startWorker();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SataDriver::instance().clearOperationLog(kSlot);
        TestRequest& t = request(DQ_READ_SGL, 80, 1, tick64Get() - c.waitedSeconds * uint64_t(sysClkRateGet()));
        t.r.timeout = c.timeout;
        t.r.retryCount = c.retries;
        ASSERT_EQ(queue_->PushToQNoWait(1, &t.r), 1);
        ASSERT_TRUE(awaitDone(1));
        EXPECT_EQ(t.r.status, c.status);
        EXPECT_EQ(renderedLog().size(), c.status == StatusCode::Success ? 1u : 0u);
    }
}

// A slot device that runs a hook inside every drive command, on the caller's
// thread, before the stand-in driver answers it.
class HookedSlotDevice
{
public:
    HookedSlotDevice(uint16_t slot, std::function<void()> hook) : slot_(slot)
    {
        SimDeviceOps ops;
        ops.ioctl = [slot, hook](int, int request, intptr_t arg) {
            hook();
            return SataDriver::instance().ioctl(slot, request, arg);
        };
        simRegisterDevice(SataDriver::deviceName(slot), ops);
    }
    ~HookedSlotDevice()
    {
        SimDeviceOps ops;
        const uint16_t slot = slot_;
        ops.ioctl = [slot](int, int request, intptr_t arg) { return SataDriver::instance().ioctl(slot, request, arg); };
        simRegisterDevice(SataDriver::deviceName(slot), ops);
    }

private:
    uint16_t slot_;
};

TEST_F(DiskQueueFixture, ShutdownRunsWhatIsQueuedAndRefusesNewRequests)
{
    // A request pushed from inside the drain (the worker holds the queue lock
    // then) must be refused, not queued behind a worker that is stopping.
    TestRequest& late = request(DQ_WRITE_SGL, 900, 1, base_);
    late.r.status = StatusCode::Success;
    std::atomic<int> refusals{0};
    std::atomic<bool> armed{false};
    DiskQueue* q = queue_.get();
    {
        HookedSlotDevice hooked(kSlot, [&] {
            if (armed.exchange(false)) {
                if (q->PushToQNoWait(0, &late.r) == 0 && late.r.status == StatusCode::DiskNotPresent)
                    ++refusals;
            }
        });
        CloseDrive(kSlot);
        ASSERT_GE(OpenDrive(kSlot), 0);

        for (int i = 0; i < 5; ++i) {
            TestRequest& t = request(DQ_WRITE_SGL, 100 * uint64_t(i + 1), 8, base_, uint8_t(i + 1));
            t.r.status = StatusCode::LastStatusCode;
            ASSERT_EQ(queue_->PushToQNoWait(0, &t.r), 1);
        }
        diskQueueReorder = false;
        armed = true;
        // The stop request is set before the worker starts, so that its first
        // pass finds it and drains all five.
        std::thread stopper([q] { q->Shutdown(); });
        taskDelay(sysClkRateGet() / 5);
        startWorker();
        stopper.join();
        workerRunning_ = false;
    }
    EXPECT_TRUE(awaitDone(5));
    for (const TestRequest& t : requests_) {
        if (&t != &late) {
            EXPECT_EQ(t.r.status, StatusCode::Success);
        }
    }
    EXPECT_EQ(renderedLog().size(), 5u);
    EXPECT_EQ(refusals.load(), 1);
    EXPECT_EQ(semTake(done_, NO_WAIT), ERROR);   // the refused request is never signalled
}

TEST_F(DiskQueueFixture, PerfInfoPrintsTheSixFiguresAndClearsThem)
{
    startWorker();
    TestRequest& w = request(DQ_WRITE_SGL, 1000, 8, tick64Get());
    TestRequest& r = request(DQ_READ_SGL, 1000, 8, tick64Get());
    TestRequest& f = request(DQ_FLUSH, 0, 0, tick64Get());
    for (TestRequest* t : {&w, &r, &f}) {
        ASSERT_EQ(queue_->PushToQNoWait(0, &t->r), 1);
        ASSERT_TRUE(awaitDone(1));
    }
    std::ostringstream out;
    queue_->PerfInfo(out, true, false);
    const std::string text = out.str();
    const char* titles[] = {"DiskQueue ReadDataSG timings:", "DiskQueue WriteDataSG timings:",
                            "DiskQueue FlushCache timings:", "DiskQueue seek distances:",
                            "DiskQueue priority skip distances:", "DiskQueue size on add:"};
    size_t at = 0;
    for (const char* title : titles) {
        const size_t found = text.find(title, at);
        ASSERT_NE(found, std::string::npos) << title << "\n" << text;
        at = found;
    }
    // One sample each for the timings; the skip distances have none.
    EXPECT_NE(text.find("DiskQueue ReadDataSG timings:\n Samples=       1"), std::string::npos) << text;
    EXPECT_NE(text.find("DiskQueue priority skip distances:\n(no samples)"), std::string::npos) << text;

    std::ostringstream cleared;
    queue_->PerfInfo(cleared, true, true);
    EXPECT_EQ(cleared.str(), "");
    queue_->PerfInfo(cleared, true, false);
    size_t none = 0;
    for (size_t p = cleared.str().find("(no samples)"); p != std::string::npos;
         p = cleared.str().find("(no samples)", p + 1))
        ++none;
    EXPECT_EQ(none, 6u);
}

} // namespace
