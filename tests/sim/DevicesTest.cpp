/*
 * Exercises the sim's file and device layer: flash paths, flash files, devices added at run time
 * and the register device's timebase request. A path is either a registered device or a flash path
 * mapped under the root's rfa directory, and anything else is refused. Descriptors from ovuOpen
 * serve files and devices alike, and ioctl requests go to a handler registered for that code
 * before the device's general one. The timebase cases compare counter differences with real time
 * and with processor time burnt by the thread.
 */
#include <gtest/gtest.h>

#include <time.h>

#include <cstring>
#include <thread>

#include "sim/SimControl.h"
#include "sim/platform.h"
#include "support/SimRoot.h"

using testsupport::SimRootTest;

class Devices : public SimRootTest {};

TEST_F(Devices, FlashPathsMapIntoTheRootOrAreRefused)
{
    std::string rfa = rootPath() + "/rfa";
    // The prefix is case-sensitive and must end at a slash or at the end of the path, so /RFAX and
    // /rfa are refused. A bare name counts as relative to the flash root. Any climb with .. is
    // refused, even a/.. which would stay inside.
    struct Case {
        const char* in;
        const char* out;  // null: refused
    } cases[] = {
        {"/RFA/FlashConfigData", "/FlashConfigData"},
        {"/RFA/dir/./file", "/dir/file"},
        {"/RFA//x", "/x"},
        {"fl0", "/fl0"},
        {"diagLog", "/diagLog"},
        {"/RFA", ""},
        {"/RFA/../secret", nullptr},
        {"/RFA/a/../../b", nullptr},
        {"..", nullptr},
        {"a/..", nullptr},
        {"/etc/passwd", nullptr},
        {"/RFAX/file", nullptr},
        {"/rfa/file", nullptr},
        {"", nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.in);
        char out[512];
        bool ok = ovuMapPath(c.in, out, sizeof out);
        if (c.out) {
            ASSERT_TRUE(ok);
            EXPECT_EQ(std::string(out), rfa + c.out);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(errno, S_ioLib_BAD_PATH);
            EXPECT_EQ(ovuOpen(c.in, OVU_O_RDONLY), ERROR);
        }
    }
    // Eight bytes cannot hold the mapped path; the call must fail, not hand back a shortened path.
    char tiny[8];
    EXPECT_FALSE(ovuMapPath("/RFA/FlashConfigData", tiny, sizeof tiny));
    EXPECT_FALSE(ovuMapPath(nullptr, tiny, sizeof tiny));
}

TEST_F(Devices, FlashFilesReadWriteRemove)
{
    int fd = ovuOpen("/RFA/FlashConfigData", OVU_O_WRONLY | OVU_O_CREAT | OVU_O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ovuWrite(fd, "demomode 1\n", 11), 11);
    EXPECT_EQ(ovuClose(fd), OK);
    EXPECT_EQ(ovuClose(fd), ERROR);
    EXPECT_EQ(ovuFileSize("/RFA/FlashConfigData"), 11);
    fd = ovuOpen("/RFA/FlashConfigData", OVU_O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[32] = {};
    // The read asks for 32 bytes and gets the file's 11; the zeroed rest of the buffer ends the
    // string for the comparison below.
    EXPECT_EQ(ovuRead(fd, buf, sizeof buf), 11);
    EXPECT_STREQ(buf, "demomode 1\n");
    EXPECT_EQ(ovuIoctl(fd, 0x1234, 0), ERROR);
    EXPECT_EQ(errno, ENOTTY);
    ovuClose(fd);
    EXPECT_EQ(ovuRemove("/RFA/FlashConfigData"), OK);
    EXPECT_EQ(ovuOpen("/RFA/FlashConfigData", OVU_O_RDONLY), ERROR);
    // A valid path with no file gives ENOENT, unlike a refused path, which gives S_ioLib_BAD_PATH.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(ovuFileSize("/RFA/FlashConfigData"), ERROR);
    EXPECT_EQ(ovuRead(12345678, buf, 1), ERROR);  // not a descriptor of ours
    EXPECT_EQ(errno, EBADF);
}

TEST_F(Devices, ComponentsAddDevicesAndRequestCodes)
{
    int last = 0;
    // The handler holds a reference to the local above, so the device is unregistered before the
    // case returns. Only ioctl and write have handlers here, which is why the read below fails.
    ASSERT_TRUE(simRegisterDevice("/tDev0", SimDeviceOps{
        [&](int, int request, intptr_t) {
            last = request;
            return 7;
        },
        nullptr,
        [](int, const void*, size_t n) { return static_cast<long>(n); },
        nullptr, nullptr}));
    ASSERT_TRUE(simRegisterIoctl("/tDev0", 0x28, [](int, intptr_t arg) { return static_cast<int>(arg) + 1; }));
    int fd = ovuOpen("/tDev0", OVU_O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(simDevicePathOf(fd), "/tDev0");
    EXPECT_EQ(ovuIoctl(fd, 0x28, 41), 42);   // the request's own handler
    EXPECT_EQ(ovuIoctl(fd, 0x99, 0), 7);     // the device's general one
    // Still 0x99 and not 0x28: the request with its own handler did not pass through the general
    // one.
    EXPECT_EQ(last, 0x99);
    EXPECT_EQ(ovuWrite(fd, "abc", 3), 3);
    char b;
    EXPECT_EQ(ovuRead(fd, &b, 1), ERROR);
    EXPECT_EQ(ovuClose(fd), OK);

    // A request code added to the register device without touching it.
    ASSERT_TRUE(simRegisterIoctl(OVU_REGISTER_DEVICE, 0x4C454400, [](int, intptr_t) { return 3; }));
    int reg = ovuOpen(OVU_REGISTER_DEVICE, OVU_O_RDWR);
    ASSERT_GE(reg, 0);
    EXPECT_EQ(ovuIoctl(reg, 0x4C454400, 0), 3);
    // The neighbouring code has no handler, so adding one code does not open others on the device.
    EXPECT_EQ(ovuIoctl(reg, 0x4C454401, 0), ERROR);
    EXPECT_EQ(errno, ENOTTY);
    ovuClose(reg);
    EXPECT_TRUE(simUnregisterDevice("/tDev0"));
    EXPECT_EQ(ovuOpen("/tDev0", OVU_O_RDWR), ERROR);  // now a refused absolute path
}

TEST_F(Devices, DeviceDescriptorsOutliveARestart)
{
    int reg = ovuOpen(OVU_REGISTER_DEVICE, OVU_O_RDWR);
    ASSERT_GE(reg, 0);
    // The descriptor is opened before the restart and used after it, without a new open.
    restartSim();
    TimebaseRequestBlock b{};
    EXPECT_EQ(ovuIoctl(reg, OVU_IOCTL_TIMEBASE, &b), OK);
    ovuClose(reg);
}

namespace {
// Clears the block before each request, so a value read afterwards cannot be left over from the
// previous call.
long ioctlTimebase(int fd, uint32_t sub, uint32_t task, TimebaseRequestBlock& b)
{
    b = TimebaseRequestBlock{};
    b.subCommand = sub;
    b.taskId = task;
    return ovuIoctl(fd, OVU_IOCTL_TIMEBASE, &b);
}
int64_t threadCpuNs()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
// Burns ms of this thread's processor time, however busy the machine is.
void spin(int ms)
{
    // The end is set in processor time, so time spent descheduled does not count towards it.
    int64_t end = threadCpuNs() + int64_t(ms) * 1000000;
    volatile unsigned x = 0;
    while (threadCpuNs() < end) x = x + 1;
}
}  // namespace

TEST_F(Devices, TimebaseRequestSubCommands)
{
    int fd = ovuOpen(OVU_REGISTER_DEVICE, OVU_O_RDWR);
    ASSERT_GE(fd, 0);
    TimebaseRequestBlock b;
    ASSERT_EQ(ioctlTimebase(fd, 0, 0, b), OK);
    EXPECT_EQ(b.frequency, OVU_TIMEBASE_FREQUENCY);
    uint64_t c0 = b.value;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(ioctlTimebase(fd, 0, 0, b), OK);
    // A hundredth of the frequency is 10 ms of counts.
    EXPECT_GE(b.value - c0, OVU_TIMEBASE_FREQUENCY / 100);  // at least 10 ms of counter

    ASSERT_EQ(ioctlTimebase(fd, 1, 0, b), OK);
    EXPECT_EQ(b.frequency, OVU_TIMEBASE_FREQUENCY);

    // On-processor time: the caller's own grows while it computes, a sleeping task's does not.
    SEM_ID go = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    // Blocking on the semaphore keeps the task alive but off the processor. The 20 ms pause lets
    // it start and block before its first count is read.
    TASK_ID sleeper = taskSpawnFunction("tSleeper", 100, 0, 65536, [go] { semTake(go, WAIT_FOREVER); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(ioctlTimebase(fd, 4, 0, b), OK);
    uint64_t mine0 = b.value;
    ASSERT_EQ(ioctlTimebase(fd, 4, static_cast<uint32_t>(sleeper), b), OK);
    uint64_t theirs0 = b.value;
    spin(30);
    // Task 0 and the caller's own id name the same count, so this reading can be set against the
    // earlier one.
    ASSERT_EQ(ioctlTimebase(fd, 4, static_cast<uint32_t>(taskIdSelf()), b), OK);
    EXPECT_GE(b.value - mine0, OVU_TIMEBASE_FREQUENCY / 100 * 3);  // the 30 ms
    EXPECT_LT(b.value - mine0, OVU_TIMEBASE_FREQUENCY);
    ASSERT_EQ(ioctlTimebase(fd, 4, static_cast<uint32_t>(sleeper), b), OK);
    // The sleeper may gain less than 10 ms while the caller burns 30.
    EXPECT_LT(b.value - theirs0, OVU_TIMEBASE_FREQUENCY / 100);

    ASSERT_EQ(ioctlTimebase(fd, 3, 0, b), OK);  // restart the caller's count
    ASSERT_EQ(ioctlTimebase(fd, 4, 0, b), OK);
    // Without the restart the count would be at least 30 ms above the first reading; it must now
    // be less than 10 ms above it.
    EXPECT_LT(b.value, mine0 + OVU_TIMEBASE_FREQUENCY / 100);

    ASSERT_EQ(ioctlTimebase(fd, 2, 0, b), OK);  // off: reads give 0
    ASSERT_EQ(ioctlTimebase(fd, 4, 0, b), OK);
    EXPECT_EQ(b.value, 0u);
    ASSERT_EQ(ioctlTimebase(fd, 1, 0, b), OK);

    // An unknown task, an unknown sub-command and a null block are each refused.
    EXPECT_EQ(ioctlTimebase(fd, 4, 0x7ffffff0, b), ERROR);
    EXPECT_EQ(ioctlTimebase(fd, 9, 0, b), ERROR);
    EXPECT_EQ(ovuIoctl(fd, OVU_IOCTL_TIMEBASE, intptr_t(0)), ERROR);
    // Wakes the sleeper so that its task can end before the semaphore is deleted.
    semGive(go);
    semDelete(go);
    ovuClose(fd);
}
