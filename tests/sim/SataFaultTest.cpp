/*
 * Drives the simulated SATA disks' fault injection by setting a fault on a slot, sending drive
 * commands through the slot device and checking the result codes and data that come back. The
 * fixture puts a 1 MiB image in slots 0 and 1, so one slot can carry faults while the other shows
 * they stay put. Faults mostly arrive as control-command text through fail(), which covers the
 * parser too; the refusal tests build SataFault values directly to reach simDiskFail()'s own
 * checks. Faults live in the running simulation and not in the images, so clearing them or
 * restarting brings back normal answers.
 */
#include "sim/SataTestSupport.h"

#include <chrono>
#include <vector>

#include "sim/SimDisks.h"

using satatest::LowBuffer;

namespace {

constexpr uint64_t MiB = 1 << 20;

class SataFaultTest : public satatest::SataTest
{
protected:
    void SetUp() override
    {
        SataTest::SetUp();
        withDisks({{0, MiB}, {1, MiB}});
    }

    // Splits and parses the spec as the tail of a "disk fail <slot>" command, then applies the
    // resulting request. The spec "clear" parses to a different verb, hence the two branches. A
    // failed ASSERT here marks the test as failed but returns from this helper only, so the
    // calling test runs on.
    void fail(unsigned slot, const std::string& spec)
    {
        std::vector<std::string> words;
        std::string error;
        ControlRequest r;
        ASSERT_TRUE(controlSplit("disk fail " + std::to_string(slot) + " " + spec, words, error)) << error;
        ASSERT_TRUE(controlParseRequest(words, r, error)) << error;
        if (r.verb == ControlRequest::ClearFaults)
            ASSERT_TRUE(simDiskClearFaults(rootPath(), slot, error)) << error;
        else
            ASSERT_TRUE(simDiskFail(rootPath(), slot, r.fault, error)) << error;
    }

    // The buffer must hold at least sectors * 512 bytes, since only its 32-bit address goes into
    // the command.
    uint32_t read(unsigned slot, uint64_t lba, uint32_t sectors, LowBuffer& buf)
    {
        return transfer(slot, SATA_OP_READ, lba, {{sectors, buf.addr()}});
    }
    uint32_t write(unsigned slot, uint64_t lba, uint32_t sectors, LowBuffer& buf)
    {
        return transfer(slot, SATA_OP_WRITE, lba, {{sectors, buf.addr()}});
    }
};

// Result faults: what each form answers on a sequence of commands.
TEST_F(SataFaultTest, ResultFaultsFireForTheirOperationRangeAndCount)
{
    // For reads and writes, lba is the start of an 8-sector transfer. Other operations use it in
    // the failure message only.
    struct Step { uint32_t op; uint64_t lba; uint32_t expect; };
    struct Case { const char* spec; std::vector<Step> steps; };
    // A fault with a range fires when the transfer overlaps it anywhere. With "lba 100 8" (sectors
    // 100 to 107), a read at 92 ends at 99 and passes, one at 93 reaches 100 and fails, one at 107
    // still touches the last sector, and 108 is clear. Without "once" or "times", the fault keeps
    // firing.
    const Case cases[] = {
        {"result 2 op read once",
         {{SATA_OP_READ, 0, 2}, {SATA_OP_READ, 0, 0}, {SATA_OP_WRITE, 0, 0}}},
        {"result 4 op write times 2",
         {{SATA_OP_READ, 0, 0}, {SATA_OP_WRITE, 0, 4}, {SATA_OP_WRITE, 0, 4}, {SATA_OP_WRITE, 0, 0}}},
        {"result 3 always",
         {{SATA_OP_READ, 0, 3}, {SATA_OP_WRITE, 9, 3}, {SATA_OP_FLUSH, 0, 3}, {SATA_OP_READ, 0, 3}}},
        {"result 2 op read lba 100 8",
         {{SATA_OP_READ, 92, 0}, {SATA_OP_READ, 93, 2}, {SATA_OP_READ, 107, 2}, {SATA_OP_READ, 108, 0},
          {SATA_OP_WRITE, 100, 0}}},
        {"result 2 lba 100 8 once",
         {{SATA_OP_WRITE, 104, 2}, {SATA_OP_READ, 104, 0}}},
        {"result 8 op flush",
         {{SATA_OP_READ, 0, 0}, {SATA_OP_FLUSH, 0, 8}}},
        {"result 99 op identify",
         {{SATA_OP_IDENTIFY, 0, 99}, {SATA_OP_SIZE, 0, 0}}},
    };
    LowBuffer buf(8 * 512);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        fail(0, c.spec);
        for (const Step& s : c.steps) {
            uint32_t got;
            if (s.op == SATA_OP_READ || s.op == SATA_OP_WRITE) {
                got = transfer(0, s.op, s.lba, {{8, buf.addr()}});
            } else {
                DriveCommandBlock b{};
                b.operation = s.op;
                b.entryCount = buf.addr();
                EXPECT_EQ(command(0, &b), OK);
                got = b.result;
            }
            EXPECT_EQ(got, s.expect) << "op " << s.op << " lba " << s.lba;
        }
        // Faults such as "always" never run out, so they would spill into the next case if left in
        // place.
        fail(0, "clear");
        // The other slot never saw any of it.
        EXPECT_EQ(read(1, 100, 8, buf), SATA_OK);
    }
}

TEST_F(SataFaultTest, ResultFaultOnASizeAnswersNoSize)
{
    fail(0, "result 5 op size times 1");
    DriveCommandBlock b{};
    EXPECT_EQ(simple(0, SATA_OP_SIZE, &b), SATA_CHANNEL_TIMEOUT);
    EXPECT_EQ(driveBlockLba(b), 0u);
    EXPECT_EQ(simple(0, SATA_OP_SIZE, &b), SATA_OK);
    // 1 MiB / 512 = 2048 sectors. The single-shot fault was used up by the first command, so the
    // size is reported again.
    EXPECT_EQ(driveBlockLba(b), 2048u);
}

TEST_F(SataFaultTest, DelayHoldsTheCommandAndBeyondTheTimeoutFailsIt)
{
    fail(0, "delay 150ms op read once");
    LowBuffer buf(512);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(read(0, 0, 1, buf), SATA_OK);
    // Only a lower bound is checked, so a slow host cannot fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));

    // A 1-second time-out against a 1.2-second delay: given up on.
    fail(0, "delay 1200 op write once");
    EXPECT_EQ(transfer(0, SATA_OP_WRITE, 0, {{1, buf.addr()}}, 1), SATA_ACCESS_TIMEOUT);
    EXPECT_EQ(transfer(0, SATA_OP_WRITE, 0, {{1, buf.addr()}}, 1), SATA_OK);
}

TEST_F(SataFaultTest, DeadDiskIsPresentButAnswersNoCommand)
{
    fail(1, "dead");
    DriveCommandBlock b{};
    EXPECT_EQ(simple(1, SATA_OP_PRESENCE, &b), SATA_OK);
    EXPECT_EQ(b.value, 1u) << "a dead disk still sits in its slot";
    LowBuffer buf(512);
    for (uint32_t op : {uint32_t(SATA_OP_SIZE), uint32_t(SATA_OP_RESET), uint32_t(SATA_OP_FLUSH),
                        uint32_t(SATA_OP_IDLE), uint32_t(SATA_OP_SMART_STATUS)})
        EXPECT_EQ(simple(1, op, &b), SATA_ACCESS_TIMEOUT) << "op " << op;
    EXPECT_EQ(read(1, 0, 1, buf), SATA_ACCESS_TIMEOUT);
    // Presence and configuration are answered without the drive, so a dead disk does not affect
    // them, unlike the commands above that time out.
    EXPECT_EQ(simple(1, SATA_OP_CONFIG), SATA_OK) << "the controller still answers";
    fail(1, "clear");
    EXPECT_EQ(read(1, 0, 1, buf), SATA_OK);
}

TEST_F(SataFaultTest, CorruptRangeGarblesReadsSilentlyAndOnlyThere)
{
    LowBuffer data(16 * 512);
    for (size_t i = 0; i < data.size(); ++i)
        data.data()[i] = static_cast<unsigned char>(i * 7);
    // The pattern is written before the fault is set, so the image holds good data for every later
    // comparison.
    ASSERT_EQ(write(0, 200, 16, data), SATA_OK);
    fail(0, "corrupt 204 4 seed 9");

    LowBuffer first(16 * 512), second(16 * 512);
    ASSERT_EQ(read(0, 200, 16, first), SATA_OK);
    ASSERT_EQ(read(0, 200, 16, second), SATA_OK);
    for (unsigned s = 0; s < 16; ++s) {
        SCOPED_TRACE(200 + s);
        // The read starts at sector 200, so the corrupt sectors 204 to 207 are indexes 4 to 7 of
        // the buffer. Both reads still report SATA_OK; only the bytes differ.
        const bool inRange = s >= 4 && s < 8;
        EXPECT_EQ(std::memcmp(first.data() + s * 512, data.data() + s * 512, 512) != 0, inRange);
    }
    EXPECT_EQ(std::memcmp(first.data(), second.data(), first.size()), 0) << "the same garbage every time";

    // The image itself holds the good data: clearing the fault shows it again.
    fail(0, "clear");
    ASSERT_EQ(read(0, 200, 16, first), SATA_OK);
    EXPECT_EQ(std::memcmp(first.data(), data.data(), data.size()), 0);
}

TEST_F(SataFaultTest, FaultsAreRefusedWhenTheyCannotApply)
{
    std::string error;
    SataFault f;
    f.kind = SataFault::Corrupt;
    // 2040 + 16 = 2056, which runs 8 sectors past the end although the start is valid.
    f.lba = 2040;
    f.count = 16;   // the disk has 2048 sectors
    EXPECT_FALSE(simDiskFail(rootPath(), 0, f, error));
    EXPECT_NE(error.find("beyond the disk"), std::string::npos) << error;
    // The range is valid from here on, which leaves the slot number as the reason for refusal.
    f.lba = 0;
    f.count = 1;
    EXPECT_FALSE(simDiskFail(rootPath(), 7, f, error));
    EXPECT_NE(error.find("no such slot"), std::string::npos) << error;
    f.kind = SataFault::Result;
    f.result = 2;
    // Identical faults are not merged: each takes a place until the set is full. The message
    // checked below spells out 16, so a change to MAX_FAULTS needs a change there as well.
    for (size_t i = 0; i < SataFaultSet::MAX_FAULTS; ++i)
        ASSERT_TRUE(simDiskFail(rootPath(), 0, f, error)) << error;
    EXPECT_FALSE(simDiskFail(rootPath(), 0, f, error));
    EXPECT_NE(error.find("at most 16"), std::string::npos) << error;
    ASSERT_TRUE(simDiskClearFaults(rootPath(), 0, error));
}

TEST_F(SataFaultTest, FaultsAreStateOfTheRunningArrayOnly)
{
    fail(0, "dead");
    restartSim();
    LowBuffer buf(512);
    EXPECT_EQ(read(0, 0, 1, buf), SATA_OK) << "a restart clears the faults";
    simStop();
    std::string error;
    SataFault f;
    f.kind = SataFault::Dead;
    EXPECT_FALSE(simDiskFail(rootPath(), 0, f, error));
    EXPECT_NE(error.find("not running"), std::string::npos) << error;
    restartSim();
}

} // namespace
