// Control of the platform stand-in, for tests, the process entry and the other
// sim components (slot devices, LEDs, XOR engine...). Not for firmware code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/platform.h"

// 2016 blocks of 32 KiB for cached data and eight more above them.
constexpr size_t kSimReadBufferBytes = 66322432;

struct SimOptions {
    double clockSpeed = 1.0;  // tick clock and real-time clock run this many times real time
    bool labMode = false;     // answer of system call 0x1A52
    uint32_t platformCode = 3;  // answer of system call 0x1A51
    // Size of "/readbuffer", the host cache's region, which the board makes
    // at every start (a test may make it too small).
    size_t readBufferBytes = kSimReadBufferBytes;
};

// Starts the stand-in on a root folder: rootPath, else $OVU_ROOT, else
// ./ovu-root. Creates the folder with disks/, nvram/, rfa/ and kernel/ when
// missing, loads the last reboot reason kept by the previous run, counts the
// boot, restarts the tick clock at 0 and runs the start hooks. A start while
// running stops first (see simStop), so it is a restart. Returns false
// (with a message on stderr) when the root cannot be made.
bool simStart(const char* rootPath = nullptr, const SimOptions& options = SimOptions());
// The root a start without a path uses: $OVU_ROOT, else ./ovu-root.
std::string simDefaultRoot();

// One process per root: <root>/ovu.lock, locked exclusively by the process
// that owns the root and naming it. simLockRoot takes it for the rest of the
// process (the process entry does, before simStart); simRootLockTake takes it
// for a while (ovuctl while it changes the files of a root). Both make the
// root folder when it is missing, touch nothing in it when another process
// holds it, and then fail with "root <dir> is in use by process <pid>".
bool simLockRoot(const std::string& root, std::string& error);
int simRootLockTake(const std::string& root, std::string& error);  // the lock's descriptor, or -1
bool simRootLockHeld();  // whether this process took its root with simLockRoot
void simRootLockRelease(int lock);

// Unmaps every shared-data region, closes the open flash files, ends the halt
// and forgets the root. Tasks run on (process-wide singletons keep theirs
// across a test's restart); devices, their open descriptors and the system
// calls registered by components stay as they are.
void simStop();
bool simRunning();

const std::string& simRootPath();           // empty when not started
std::string simRootSubPath(const char* rel); // <root>/<rel>

// Clock speed: the factor by which the tick clock (and the virtual real-time
// clock) runs faster than real time. Waits already in progress follow a change.
void simSetClockSpeed(double factor);
double simClockSpeed();

// Kernel state kept across restarts under <root>/kernel/.
std::string simLastRebootReason();           // what the previous run stored (read at start)
void simSetLastRebootReason(const char* text); // as system call 0x1A4A does, for the next start
std::string simStoredRebootReason();         // what this run has stored so far
unsigned simBootCount();                     // 1 on a fresh root, +1 per start
bool simWvLogging();                         // last value given to system call 0x1A44
void simSetLabMode(bool on);
bool simLabMode();
void simSetPlatformCode(uint32_t code);
// The device's serial number (system call 0x1A48), kept in <root>/kernel/serialNumber
// and made at the first start of a root; empty (the file removed): the kernel has none.
void simSetSerialNumber(const char* text);
std::string simSerialNumber();
// Whether the backup battery was on at boot (system call 0x1A4C); on at every start.
void simSetBattBootState(bool on);
bool simBattBootState();
// The seconds system call 0x1A53 last copied from the real-time clock; -1 before any copy.
int64_t simHardwareClock();

// Ends the halt of taskHaltOthers so that parked tasks run on (tests only).
void simUnhaltTasks();

// Devices. A device is found by its path in ovuOpen; requests are served by a
// handler registered for that request code, else by the device's own ioctl
// handler, else fail with errno ENOTTY. Registering a request code on a path
// that has no device yet creates the device.
struct SimDeviceOps {
    std::function<int(int fd, int request, intptr_t arg)> ioctl;
    std::function<long(int fd, void* buffer, size_t nBytes)> read;
    std::function<long(int fd, const void* buffer, size_t nBytes)> write;
    std::function<void(int fd)> open;   // optional, after the descriptor is made
    std::function<void(int fd)> close;  // optional, before the descriptor goes
};
bool simRegisterDevice(const char* path, SimDeviceOps ops);  // replaces the ops of an existing one
bool simRegisterIoctl(const char* path, int request, std::function<int(int fd, intptr_t arg)> handler);
// Watches every request on the device at `path` (whoever serves it): the
// observer runs after the request, with its result, on the requesting thread.
bool simObserveIoctl(const char* path, std::function<void(int fd, int request, intptr_t arg, int result)> observer);
bool simUnregisterDevice(const char* path);
std::string simDevicePathOf(int fd);   // empty for a file or a closed descriptor

// System calls: a later registration of the same number replaces the earlier.
typedef std::function<long(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t)> SimSyscall;
void simRegisterSyscall(int number, SimSyscall fn);
void simUnregisterSyscall(int number);

// System-call faults and records, for tests; both end at the next simStart.
// simFailSyscall: the next `count` calls of `number` fail with ERROR and errno
// `err` without reaching the call's handler (count < 0: every call until
// simFailSyscall(number, 0)).
void simFailSyscall(int number, int count, int err = EIO);
// simRecordSyscall: from now on every call of `number` (failed ones too) is kept
// with its argument words, in call order, until recording is turned off.
struct SimSyscallCall {
    int number;
    intptr_t args[6];
    bool failed;
};
void simRecordSyscall(int number, bool on);
std::vector<SimSyscallCall> simSyscallCalls();
std::vector<SimSyscallCall> simSyscallCalls(int number);  // the calls of one number
void simClearSyscallCalls();

// Start hooks: run by every simStart after the root is ready, in order of
// registration (a component registers once per process, e.g. from its own
// setup function or a static registrar that the link keeps).
// Runs last when the stand-in itself ends the process: the error facility, the
// power-management unit's power off, the board restart (tests clean up their root).
void simSetFatalExitHook(void (*hook)());
// Ends the process with status once its run is over: the console streams
// flushed, no static destructor run (tasks that still trace would find
// their objects gone).
[[noreturn]] void simEndProcess(int status);

// Creation faults, for tests: the next `count` semaphore creations fail
// (errno S_memLib_NOT_ENOUGH_MEMORY), the next `count` task spawns fail
// (the same errno), the next `count` opens of the device at `path` fail
// (S_ioLib_NO_DEVICE). A count of 0 ends the fault.
void simFailSemaphoreCreates(int count);
void simFailTaskSpawns(int count);
void simFailDeviceOpens(const char* path, int count);
void simAddStartHook(const char* name, std::function<void()> hook);
// Stop hooks: run by simStop before the shared-data regions are unmapped, so
// that a component lets go of the pointers its own threads use. A hook runs
// under the stand-in's lock and may call nothing of this header.
void simAddStopHook(const char* name, std::function<void()> hook);

// Whether priority 255 runs in the idle scheduling class (on by default). Off,
// tasks at 255 keep the normal class from their next call on: a test that must
// see idle-time work run on a fully loaded machine, where that class may get no
// processor at all for minutes.
void simSetIdleClass(bool on);

// Shared-data regions, seen from outside the firmware.
std::string simRegionPath(const char* regionName);  // backing file; empty for a bad name
bool simRegionExists(const char* regionName);
// Creates a region of size bytes (zero-filled) when absent, as the kernel does
// for its own regions before the firmware starts.
bool simCreateRegion(const char* regionName, size_t size);
// Sets every byte of the region's file (and so of a live mapping) to value:
// 0x55 for memory whose battery ran out, 0 to clear it.
bool simFillRegion(const char* regionName, uint8_t value);
// The fixed address the region has (or would get) under this root; 0 when unknown.
uintptr_t simRegionAddress(const char* regionName);

// The heap peak memInfoGet reports as maxBytesAlloc: from now on `bytes`
// whatever the heap holds; 0 goes back to the measured peak.
void simSetHeapPeak(unsigned long bytes);
// Clears of the console's memory buffer ("diagLog0", request 0x3000) in this
// run; a start resets the count.
unsigned simDiagLog0Clears();
// The firmware flash's requests in this run, in order (a start clears them).
struct SimFlashRequest {
    enum Kind { Open, Ioctl, Write, Close } kind;
    int request;   // of an ioctl
    size_t bytes;  // of a write
    int result;
};
std::vector<SimFlashRequest> simFlashRequests();
void simClearFlashRequests();
// What the header of a flash image (as the firmware writes it to "fl0") says;
// false for an image the flash would refuse.
struct SimFirmwareInfo {
    uint32_t headerBytes = 0;
    uint64_t imageBytes = 0;
    uint16_t major = 0;
    uint16_t minor = 0;
    std::string platform;
};
bool simFirmwareImageInfo(const std::vector<uint8_t>& image, SimFirmwareInfo& info);
// Timers armed now (ovuTimerSettime), of every clock.
unsigned simTimersArmed();
