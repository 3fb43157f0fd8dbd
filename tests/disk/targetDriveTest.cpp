/*
 * Runs the slot-based drive interface (opening, sizing, identifying, transferring, hot plug)
 * against a simulated SATA driver. The fixture puts disks in slots 0, 2 and 4 and fills the global
 * slot map with InitDrives before a test body runs. Where a test needs a reply the simulated disks
 * do not give, a FakeDevice answers the command blocks, either under a driver's device name or
 * under a new name that renameSlot puts in the map. The slot map, adapter count, debug stream and
 * hot-plug queue are globals, so tests that change them depend on teardown, the next setup or
 * their own last lines to put them right.
 */
#include "sim/SataTestSupport.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "disk/DiskIdentifier.h"
#include "disk/targetDrive.h"
#include "sim/SimControl.h"
#include "sim/SimDisks.h"
#include "util/DebugStream.h"

using satatest::LowBuffer;

namespace {

// Interface sizes are in 512-byte sectors, so the 1 MiB disk in slot 0 must read as 2048.
constexpr uint64_t MiB = 1 << 20;

// A device of our own in place of one of the driver's, answering drive
// command blocks with `answer`; the driver's device comes back afterwards.
class FakeDevice
{
public:
    // The callable is copied into the registered handler, but whatever it captures by reference is
    // not, so those locals must outlive this object.
    FakeDevice(const char* path, std::function<int(DriveCommandBlock&)> answer) : path_(path)
    {
        SimDeviceOps ops;
        ops.ioctl = [answer](int, int request, intptr_t arg) {
            if (request != SATA_DRIVE_COMMAND)
                return int(ERROR);
            return answer(*reinterpret_cast<DriveCommandBlock*>(arg));
        };
        EXPECT_TRUE(simRegisterDevice(path, ops));
    }
    ~FakeDevice()
    {
        // The driver's own slot device for this name, if it is one.
        for (unsigned s = 0; s < SATA_SLOTS; ++s) {
            // A borrowed driver name must work again for later commands, so it gets a handler that
            // forwards to the driver under its slot number. A name the driver does not own is
            // simply unregistered.
            if (path_ == SataDriver::deviceName(s)) {
                SimDeviceOps ops;
                // The slot is captured by value because the handler goes on being called long
                // after this loop has ended.
                ops.ioctl = [s](int, int request, intptr_t arg) {
                    return SataDriver::instance().ioctl(s, request, arg);
                };
                simRegisterDevice(path_.c_str(), ops);
                return;
            }
        }
        simUnregisterDevice(path_.c_str());
    }

private:
    std::string path_;
};

class TargetDriveTest : public satatest::SataTest
{
protected:
    // Sleeps of a second take 10 ms.
    SimOptions options() const override
    {
        SimOptions o;
        o.clockSpeed = 100;
        return o;
    }
    void SetUp() override
    {
        SataTest::SetUp();
        withDisks({{0, MiB}, {2, 2 * MiB}, {4, 3 * MiB}});
        // The 5 is the drive count the controller reports, not the three disks present: empty
        // slots are mapped too.
        ASSERT_EQ(InitDrives(), 5);
    }
    void TearDown() override
    {
        // The queue, callback and handles sit in globals that outlast the fixture, so they are
        // released while the simulation is still up. Closing a slot that was never opened returns
        // 0, so the loop needs no check.
        ShutdownHotPlug();
        for (uint16_t s = 0; s < TARGET_MAX_DRIVES; ++s)
            CloseDrive(s);
        SataTest::TearDown();
    }
    // Points a slot's map entry at another device name.
    static void renameSlot(uint16_t slot, const char* name)
    {
        // Only the name changes. A slot that already holds a handle goes on returning it from
        // OpenDrive, so rename before the first open.
        std::snprintf(sata_device_map[slot].deviceName, sizeof sata_device_map[slot].deviceName, "%s", name);
    }
};

TEST_F(TargetDriveTest, InitDrivesMapsTheControllersDrivesToSlots)
{
    // Adapter 0's drives run backwards through its device names, drive 0 being /sata03 and drive 3
    // /sata00, while adapter 1's drive 0 is /sata10. Slots follow the drive order, not the name
    // order.
    const char* names[] = {"/sata03", "/sata02", "/sata01", "/sata00", "/sata10"};
    const int adapters[] = {0, 0, 0, 0, 1};
    const int drives[] = {0, 1, 2, 3, 0};
    for (uint16_t s = 0; s < TARGET_MAX_DRIVES; ++s) {
        SCOPED_TRACE(s);
        EXPECT_STREQ(sata_device_map[s].deviceName, names[s]);
        EXPECT_EQ(sata_device_map[s].adapterId, adapters[s]);
        EXPECT_EQ(sata_device_map[s].driveId, drives[s]);
        EXPECT_EQ(sata_device_map[s].handle, -1);
        // Starts at a value no mapping yields, so a call that returned 0 without storing a slot
        // would be noticed.
        uint16_t slot = 99;
        EXPECT_EQ(MapToDriveNumber(uint16_t(adapters[s]), uint16_t(drives[s]), &slot), 0);
        EXPECT_EQ(slot, s);
    }
    EXPECT_EQ(targetNumberOfAdapters, 2);
    uint16_t slot = 0;
    EXPECT_EQ(MapToDriveNumber(1, 1, &slot), -1);
    // A failed lookup still writes its output: 5, one past the last slot, which the other calls
    // refuse as out of range.
    EXPECT_EQ(slot, 5);
    // Adapter 0 contributes 0x5 for drives 0 and 2, and adapter 1's single bit moves up by four
    // places to 0x10.
    EXPECT_EQ(GetDriveUsageBitmap(), 0x15u);   // slots 0, 2 and 4
}

// The controller's reply as a fake driver gives it.
struct ConfigCase
{
    const char* name;
    uint32_t adapters;
    // Serves both as the total the fake reports and as the value InitDrives must return, even when
    // it exceeds the slots.
    uint32_t drives;
    std::vector<uint32_t> perAdapter;
    std::vector<std::string> names;   // expected map names, "" for no entry
};

TEST_F(TargetDriveTest, ControllerConfigurationsOfEveryShapeFillTheMapWithinTheBlock)
{
    // The map takes drives adapter by adapter until it is full or the names run out. Six drives on
    // adapter 0 fill four slots, since that adapter has only four names, and the fifth slot stays
    // empty. A count of 0xFFFFFFFF is taken as no drives, so adapter 1's drive moves up to slot 0.
    const ConfigCase cases[] = {
        {"four and one", 2, 5, {4, 1}, {"/sata03", "/sata02", "/sata01", "/sata00", "/sata10"}},
        {"beyond the fifth", 3, 6, {4, 1, 1}, {"/sata03", "/sata02", "/sata01", "/sata00", "/sata10"}},
        {"one per adapter", 3, 3, {1, 1, 1}, {"/sata03", "/sata10", "/sata20", "", ""}},
        {"six on adapter 0", 1, 6, {6}, {"/sata03", "/sata02", "/sata01", "/sata00", ""}},
        {"absurd adapter count", 0x7FFFFFFF, 0, {}, {"", "", "", "", ""}},
        {"negative drive count", 2, 1, {0xFFFFFFFF, 1}, {"/sata10", "", "", "", ""}},
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.name);
        // InitDrives puts its configuration query to /sata00, hence this name. The fake lives for
        // one pass of the loop, so the driver's device is back before the next case.
        FakeDevice fake("/sata00", [&](DriveCommandBlock& b) {
            if (b.operation == SATA_OP_CONFIG) {
                b.reply = c.adapters;
                b.value = c.drives;
                // The per-adapter counts are consecutive 4-byte words from offset 28, so adapter
                // 1's count is at 32.
                for (size_t a = 0; a < c.perAdapter.size(); ++a)
                    setDriveBlockWord(b, uint32_t(28 + 4 * a), c.perAdapter[a]);
            }
            b.result = 0;
            return 0;
        });
        // Blanked first so that any name found afterwards was written by this InitDrives call and
        // not left by an earlier one.
        for (auto& e : sata_device_map)
            e.deviceName[0] = 0;
        EXPECT_EQ(InitDrives(), int32_t(c.drives));
        for (uint16_t s = 0; s < TARGET_MAX_DRIVES; ++s)
            EXPECT_STREQ(sata_device_map[s].deviceName, c.names[s].c_str()) << "slot " << s;
    }
    // The last fake is gone by now, so this refills the map and adapter count from the driver
    // itself.
    InitDrives();
}

TEST_F(TargetDriveTest, UsageBitmapShiftsEachAdapterByTheDrivesBeforeIt)
{
    FakeDevice fake("/sata00", [&](DriveCommandBlock& b) {
        if (b.operation == SATA_OP_CONFIG) {
            b.reply = 2;
            setDriveBlockWord(b, 28, 4);
            setDriveBlockWord(b, 32, 1);
        } else if (b.operation == SATA_OP_USAGE_BITMAP) {
            // The usage words start at offset 32, one per adapter. With four drives on adapter 0,
            // adapter 1's word shifts by 4: 0xB | (0x1 << 4) = 0x1B.
            setDriveBlockWord(b, 32, 0xB);
            setDriveBlockWord(b, 36, 0x1);
            setDriveBlockWord(b, 40, 0xFF);   // a third adapter is not provided for
        }
        b.result = 0;
        return 0;
    });
    // Claims a third adapter so that its 0xFF is within the count and must still be left out of
    // the result.
    targetNumberOfAdapters = 3;
    EXPECT_EQ(GetDriveUsageBitmap(), 0x1Bu);
    targetNumberOfAdapters = 0;
    EXPECT_EQ(GetDriveUsageBitmap(), 0u);
    targetNumberOfAdapters = 2;
}

TEST_F(TargetDriveTest, SizesOfPresentAbsentAndUnreachableDrives)
{
    EXPECT_EQ(GetDriveSize(0), 2048u);
    EXPECT_EQ(GetDriveSize(4), 6144u);
    // Slot 2 is opened beforehand to show that sizing a drive uses an existing handle and does not
    // close it.
    ASSERT_GE(OpenDrive(2), 0);
    EXPECT_EQ(GetDriveSize(2), 4096u);
    EXPECT_GE(CheckDriveValid(2), 0) << "the open handle stays open";

    // An empty slot never reports a size: 15 tries, one reset, then 0.
    const unsigned long t0 = tickGet();
    EXPECT_EQ(GetDriveSize(1), 0u);
    // The tries are spaced by sleeps, so at 60 ticks a second at least 13 seconds of simulated
    // time, 780 ticks, must pass. At this clock speed that is about 130 ms.
    EXPECT_GE(tickGet() - t0, 13u * 60u);

    // A device that cannot be opened has no size (not all ones), nor does a slot out of range.
    renameSlot(3, "/nodev");
    EXPECT_EQ(GetDriveSize(3), 0u);
    EXPECT_EQ(GetDriveSize(5), 0u);
    EXPECT_EQ(GetDriveSize(0xFFFF), 0u);
}

TEST_F(TargetDriveTest, DriveThatAnswersOnTheTwelfthAttemptReturnsItsSizeAfterAReset)
{
    std::string error;
    SataFault sizeFails;
    sizeFails.kind = SataFault::Result;
    sizeFails.op = SATA_OP_SIZE;
    sizeFails.result = SATA_NOT_PRESENT;
    // Eleven size commands fail and use the fault up, so the twelfth reaches the disk.
    sizeFails.remaining = 11;
    ASSERT_TRUE(simDiskFail(rootPath(), 2, sizeFails, error)) << error;
    // This second fault acts as a detector: it disappears only if a reset command is really sent,
    // which the empty fault list shows at the end.
    SataFault resetSeen = sizeFails;   // consumed by the one reset
    resetSeen.op = SATA_OP_RESET;
    resetSeen.result = SATA_ERROR_RECOVERED;
    resetSeen.remaining = 1;
    ASSERT_TRUE(simDiskFail(rootPath(), 2, resetSeen, error)) << error;
    EXPECT_EQ(GetDriveSize(2), 4096u);
    EXPECT_TRUE(SataDriver::instance().status(2).faults.empty()) << "11 failed sizes and one reset";
}

TEST_F(TargetDriveTest, IdentityComesBackInReadingOrder)
{
    // Each buffer has one byte more than its field and starts zeroed, because the call fills the
    // full field width and adds no terminator.
    char model[41] = {}, revision[9] = {}, serial[21] = {};
    ASSERT_EQ(GetIdentityOfDrive(2, model, revision, serial, 20), 0);
    SataSlotStatus st = SataDriver::instance().status(2);
    // Short texts are filled with spaces to the field width. The text must not be longer than n,
    // or the unsigned subtraction wraps.
    auto padded = [](std::string s, size_t n) { return s + std::string(n - s.size(), ' '); };
    EXPECT_EQ(std::string(model, 40), padded(st.identity.model, 40));
    EXPECT_EQ(std::string(revision, 8), padded(st.identity.revision, 8));
    EXPECT_EQ(std::string(serial, 20), padded(st.identity.serial, 20));

    DiskIdentifier a, b;
    a.Initialise(model, revision, serial);
    b.Initialise(model, revision, serial);
    EXPECT_EQ(a, b);

    // A failed call must leave the caller's buffer alone, so the filler has to survive.
    char untouched[41];
    std::memset(untouched, 'x', sizeof untouched);
    EXPECT_EQ(GetIdentityOfDrive(1, untouched, revision, serial, 20), -1) << "empty slot";
    EXPECT_EQ(untouched[0], 'x');
    EXPECT_EQ(GetIdentityOfDrive(9, model, revision, serial, 20), -1);
    EXPECT_EQ(GetIdentityOfDrive(2, nullptr, revision, serial, 20), -1);

    uint16_t w[6];
    ASSERT_EQ(GetDriveFeatures(0, &w[0], &w[1], &w[2], &w[3], &w[4], &w[5], 20), 0);
    EXPECT_NE(w[1] & 0x0400, 0) << "word 83: 48-bit addresses";
    EXPECT_EQ(GetDriveFeatures(3, &w[0], &w[1], &w[2], &w[3], &w[4], &w[5], 20), -1);
}

TEST_F(TargetDriveTest, IdentifyFieldsAreSwappedAndEndAtTheirFirstNul)
{
    FakeDevice fake("/satafk", [](DriveCommandBlock& b) {
        // For this command the block's entryCount holds the 32-bit address of the page to fill,
        // not a number of entries.
        unsigned char* page = ovuPtr32As<unsigned char>(b.entryCount);
        std::memcpy(page + 54, "BADCFE", 6);          // model
        // The field is cut at the NUL in device order, before the bytes are swapped: "V1" becomes
        // "1V" and the rest is zero. Swapping first would bring X in front of the NUL and give
        // "1VX".
        std::memcpy(page + 46, "V1\0XYZ12", 8);       // revision, with a NUL inside
        std::memset(page + 20, 'S', 20);              // serial fills its field
        b.result = 0;
        return 0;
    });
    renameSlot(3, "/satafk");
    char model[40], revision[8], serial[20];
    // Filler shows that the 34 bytes after the short model are written as NULs and not just
    // skipped.
    std::memset(model, 'x', sizeof model);
    ASSERT_EQ(GetIdentityOfDrive(3, model, revision, serial, 20), 0);
    EXPECT_EQ(std::string(model, 6), "ABCDEF");
    EXPECT_EQ(std::string(model + 6, 34), std::string(34, '\0'));
    EXPECT_EQ(std::string(revision, 8), std::string("1V\0\0\0\0\0\0", 8));
    EXPECT_EQ(std::string(serial, 20), std::string(20, 'S'));
}

TEST_F(TargetDriveTest, TransfersThroughOneBufferAndThroughScatterGatherLists)
{
    LowBuffer out(8 * 512), in(8 * 512);
    for (size_t i = 0; i < out.size(); ++i)
        out.data()[i] = static_cast<unsigned char>(i * 13 + 1);

    DiskSGL* w = new DiskSGL;
    std::memset(&w->block, 0, sizeof w->block);
    // The entries' sector counts, 3 + 5, add up to the 8 sectors requested, and the second address
    // starts where the first entry ends.
    w->block.entryCount = 2;
    w->block.entries[0] = {3, out.addr()};
    w->block.entries[1] = {5, out.addr() + 3 * 512};
    EXPECT_EQ(WriteSGLDrive(0, &w->block, 100, 8, 20), 0);
    // The call fills in the operation and start sector in the caller's own block, so both can be
    // read back from it.
    EXPECT_EQ(w->block.operation, uint32_t(SATA_OP_WRITE));
    EXPECT_EQ(driveBlockLba(w->block), 100u);
    delete w;

    EXPECT_EQ(ReadDrive(0, in.data(), 100, 8, 20), 0);
    EXPECT_EQ(std::memcmp(in.data(), out.data(), out.size()), 0);

    DiskSGL* r = new DiskSGL;
    std::memset(&r->block, 0, sizeof r->block);
    r->block.entryCount = 1;
    r->block.entries[0] = {2, in.addr()};
    std::memset(in.data(), 0, in.size());
    // Sector 106 lies 6 sectors into the range written at 100, hence the 6 * 512 offset in the
    // comparison.
    EXPECT_EQ(ReadSGLDrive(0, &r->block, 106, 2, 20), 0);
    EXPECT_EQ(std::memcmp(in.data(), out.data() + 6 * 512, 2 * 512), 0);
    // Raw driver results come back as they are.
    EXPECT_EQ(ReadSGLDrive(0, &r->block, 2047, 2, 20), int(SATA_BAD_LBA));
    EXPECT_EQ(ReadSGLDrive(1, &r->block, 0, 2, 20), int(SATA_NOT_PRESENT));
    // Calls the interface itself turns down, for a bad slot or a null block, give -1 and not a
    // driver code.
    EXPECT_EQ(ReadSGLDrive(7, &r->block, 0, 2, 20), -1);
    EXPECT_EQ(ReadSGLDrive(0, nullptr, 0, 2, 20), -1);
    delete r;

    EXPECT_EQ(WriteDrive(0, out.data(), 0, 1, 20), -1) << "the flat write is obsolete";
    EXPECT_EQ(FlushDriveWriteCache(0, 20), 0);
    EXPECT_EQ(FlushDriveWriteCache(1, 20), int(SATA_NOT_PRESENT));
}

TEST_F(TargetDriveTest, ResultsOfTheSmallOperations)
{
    // Three answers: 1 for a drive, 0 for an empty slot and -1 when the question could not be put.
    EXPECT_EQ(CheckDrivePresent(0), 1);
    EXPECT_EQ(CheckDrivePresent(1), 0);
    EXPECT_EQ(CheckDrivePresent(5), -1);
    EXPECT_EQ(ResetDrive(0), 0);
    // A reset turns the driver's result into a plain -1, whereas the power mode call below passes
    // the raw code on.
    EXPECT_EQ(ResetDrive(1), -1);
    EXPECT_EQ(SetDrivePowerMode(0, 14), 0);
    EXPECT_EQ(SetDrivePowerMode(0, 13), 0);
    EXPECT_EQ(SetDrivePowerMode(0, 11), -1) << "only the two power modes go out as operation codes";
    EXPECT_EQ(SetDrivePowerMode(1, 13), int(SATA_NOT_PRESENT));
    EXPECT_EQ(SetSMARTOps(0, 1), 0);
    EXPECT_EQ(ReadSMARTStatus(0), 0);
    uint8_t page[512] = {};   // not in low memory: the interface bounces it
    EXPECT_EQ(ReadSMARTAttributes(0, page), 0);
    EXPECT_EQ(page[0], 16);
    EXPECT_EQ(ReadSMARTAttributes(0, nullptr), -1);
    EXPECT_EQ(SetSMARTOps(0, 0), 0);
    EXPECT_EQ(probeAllDisks(), 0);

    drainHotPlug();
    EXPECT_EQ(SlotPowerSwitch(4, 0), 0);
    EXPECT_EQ(CheckDrivePresent(4), 0);
    EXPECT_EQ(SlotPowerSwitch(4, 1), 0);
    EXPECT_EQ(CheckDrivePresent(4), 1);
    EXPECT_EQ(SlotPowerSwitch(4, 2), -1);
    EXPECT_EQ(SlotPowerSwitch(5, 1), -1);

    std::string error;
    SataFault smartFails;
    smartFails.kind = SataFault::Result;
    smartFails.op = SATA_OP_SMART_STATUS;
    smartFails.result = 1;   // no condition the system knows: still a failure
    ASSERT_TRUE(simDiskFail(rootPath(), 0, smartFails, error)) << error;
    EXPECT_EQ(ReadSMARTStatus(0), -1);
}

// The interface prints its texts as they are, each on a line of its own.
TEST_F(TargetDriveTest, PrintsItsPlainTexts)
{
    FILE* saved = dbgStream;
    FILE* dbg = std::tmpfile();
    ASSERT_NE(dbg, nullptr);
    dbgStream = dbg;
    uint16_t slot = 0;
    const struct
    {
        std::function<void()> action;
        const char* text;
    } cases[] = {
        {[&] { MapToDriveNumber(7, 9, &slot); }, "MapToDriveNumber: mapping from adapterID 7, driveID 9 failed\n"},
        {[] { ResetDrive(2); }, "ResetDrive 2\n"},
        {[] { GetDriveUsageBitmap(); }, "GetDriveUsageBitmap\n"},
        {[] { WriteDrive(0, nullptr, 0, 1, 20); }, "*** OBSOLETE INTERFACE targetDrive/WriteDrive CALLED *** \n"},
        {[] { ShutdownHotPlug(); }, "ShutdownHotPlug\n"},
    };
    for (const auto& c : cases) {
        // Rewinding and truncating leaves only the current action's text in the file. The flush
        // and second rewind are needed before reading, as a C stream may not go straight from
        // writing to reading.
        std::rewind(dbg);
        ASSERT_EQ(ftruncate(fileno(dbg), 0), 0);
        c.action();
        std::fflush(dbg);
        std::rewind(dbg);
        char text[256] = {};
        const size_t n = std::fread(text, 1, sizeof text - 1, dbg);
        EXPECT_EQ(std::string(text, n), c.text);
    }
    // Restored before the file is closed, or later debug output would go to a closed stream.
    dbgStream = saved;
    std::fclose(dbg);
}

TEST_F(TargetDriveTest, RefusedIoctlIsAFailureNotASuccess)
{
    // The handler fails without touching the block, so callers must check the ioctl's return value
    // and not rely on the result field alone.
    FakeDevice fake("/satafk", [](DriveCommandBlock&) { return int(ERROR); });
    renameSlot(3, "/satafk");
    EXPECT_EQ(FlushDriveWriteCache(3, 20), -1);
    EXPECT_EQ(ResetDrive(3), -1);
    EXPECT_EQ(CheckDrivePresent(3), -1);
    EXPECT_EQ(GetDriveSize(3), 0u);
    char m[40], r[8], s[20];
    EXPECT_EQ(GetIdentityOfDrive(3, m, r, s, 20), -1);
}

TEST_F(TargetDriveTest, OpenAndCloseKeepOneHandlePerSlot)
{
    EXPECT_LT(CheckDriveValid(0), 0);
    int fd = OpenDrive(0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(OpenDrive(0), fd);
    EXPECT_EQ(CheckDriveValid(0), fd);
    // Opens are not counted: one close ends the handle although the slot was opened twice.
    EXPECT_EQ(CloseDrive(0), 0);
    EXPECT_LT(CheckDriveValid(0), 0);
    EXPECT_EQ(CloseDrive(0), 0);

    renameSlot(1, "/nodev");
    EXPECT_LT(OpenDrive(1), 0);
    EXPECT_EQ(CheckDriveValid(1), -1);
    EXPECT_EQ(OpenDrive(TARGET_MAX_DRIVES), -1);
    EXPECT_EQ(CheckDriveValid(TARGET_MAX_DRIVES), -1);

    // Racing opens of one slot leave one handle, not a leaked second one.
    std::vector<std::thread> openers;
    std::atomic<int> distinct{0};
    std::atomic<int> first{-1};
    for (int i = 0; i < 4; ++i)
        openers.emplace_back([&] {
            int h = OpenDrive(2);
            int expected = -1;
            // The first thread to finish stores its handle. For the others the exchange fails and
            // loads that stored handle into expected, so any different handle is counted.
            if (!first.compare_exchange_strong(expected, h) && expected != h)
                ++distinct;
        });
    for (auto& t : openers)
        t.join();
    EXPECT_EQ(distinct, 0);
    EXPECT_EQ(CheckDriveValid(2), first);
}

std::atomic<int> callbackCalls{0};
void countCallback()
{
    ++callbackCalls;
}

TEST_F(TargetDriveTest, SetupHotPlugDrainsTheQueueAndReportsAnOverTemperature)
{
    // SetupHotPlug's return value depends on what is queued, so earlier messages must go first.
    drainHotPlug();
    EXPECT_EQ(SetupHotPlug(countCallback), 0) << "nothing queued";
    ShutdownHotPlug();

    SataDriver::instance().postHotPlug(SATA_HP_DISK_INSERTED, 0, 1);
    SataDriver::instance().postHotPlug(SATA_HP_OVER_TEMP, 0, 0);
    // Setup consumes both waiting messages and returns 1 because one of them is an
    // over-temperature. Nothing is kept for a later mvCheckHotPlug.
    EXPECT_EQ(SetupHotPlug(countCallback), 1);
    SataHotPlugMessage m;
    EXPECT_FALSE(nextHotPlug(m)) << "both drained";
    EXPECT_NE(HotPlugMsgQueue.load(), nullptr);
    EXPECT_EQ(ShutdownHotPlug(), 0);
    EXPECT_EQ(HotPlugMsgQueue.load(), nullptr);
    EXPECT_EQ(hplugcallback.load(), nullptr);

    SataDriver::instance().postHotPlug(SATA_HP_DISK_INSERTED, 0, 1);
    EXPECT_EQ(SetupHotPlug(countCallback), 0) << "an insertion is no over-temperature";
}

TEST_F(TargetDriveTest, CheckHotPlugDeliversAMessageAndCallsBackWhileWaiting)
{
    drainHotPlug();
    ASSERT_EQ(SetupHotPlug(countCallback), 0);
    callbackCalls = 0;
    // The message must be posted after SetupHotPlug, which would otherwise drain it. The 100 ms
    // delay is about 600 ticks, or some twelve time-outs in which the callback can run.
    std::thread poster([] {
        // Several 50-tick receive time-outs pass first (a tick is 1/6000 s here).
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        SataDriver::instance().postHotPlug(SATA_HP_DISK_REMOVED, 1, 0);
    });
    uint32_t message[3] = {9, 9, 9};
    mvCheckHotPlug(message);
    poster.join();
    EXPECT_EQ(message[0], uint32_t(SATA_HP_DISK_REMOVED));
    EXPECT_EQ(message[1], 1u);
    EXPECT_EQ(message[2], 0u);
    EXPECT_GT(callbackCalls, 0);
    uint16_t slot;
    // The message's last two words are an adapter and a drive, which map straight to a slot:
    // adapter 1, drive 0 is slot 4.
    EXPECT_EQ(MapToDriveNumber(uint16_t(message[1]), uint16_t(message[2]), &slot), 0);
    EXPECT_EQ(slot, 4);
}

TEST_F(TargetDriveTest, WithoutAQueueTheHotPlugWaitSuspendsItsTask)
{
    ASSERT_EQ(msgQUnlink(SATA_HOTPLUG_QUEUE), OK);
    // Setup returns 0 even without a queue, so the missing queue shows only in the null
    // HotPlugMsgQueue.
    EXPECT_EQ(SetupHotPlug(countCallback), 0);
    EXPECT_EQ(HotPlugMsgQueue.load(), nullptr);
    // The wait never returns in this state, so it runs in a task of its own; called directly, it
    // would hang the test.
    TASK_ID t = taskSpawnFunction("tHotPlugT", 119, VX_FP_TASK, 64 * 1024, [] {
        uint32_t message[3];
        mvCheckHotPlug(message);
    });
    ASSERT_NE(t, ERROR);
    bool suspended = false;
    // Polls for about two seconds at most, since the task needs time to start and reach its
    // suspension.
    for (int i = 0; i < 2000 && !suspended; ++i) {
        suspended = taskIsSuspended(t);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(suspended);
    taskDelete(t);
    restartSim(options());   // the driver makes its queue again
}

} // namespace
